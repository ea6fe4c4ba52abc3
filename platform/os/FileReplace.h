// Small POSIX file helpers for settings files that are changed in place by
// several processes: a descriptor guard, whole-file reads and writes, and the
// replacement of a file by a complete new one (temporary file, fsync,
// rename), so a reader or a killed writer never sees half a file.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::os {

// Owns a file descriptor (-1: none).
class TFd {
 public:
  explicit TFd(int fd = -1) : FFd(fd) {}
  ~TFd() { Reset(-1); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  void Reset(int fd);
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }

 private:
  int FFd;
};

// Reads a regular file's bytes from fd; false with errno set when it cannot
// be read, is no regular file (EISDIR) or is larger than maxSize (EFBIG).
bool ReadWholeFile(int fd, off_t maxSize, std::string& bytes);
// Writes every byte; false with errno set on failure.
bool WriteWholeFile(int fd, const std::string& bytes);
// Replaces the file name by one holding bytes with the given mode; false
// with errno set on failure, and then the old file stands unchanged.
bool ReplaceFileContents(const std::string& name, const std::string& bytes, mode_t mode);

}  // namespace platform::os
