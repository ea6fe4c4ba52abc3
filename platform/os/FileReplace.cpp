// Descriptor guard, whole-file reads and writes, atomic file replacement.
#include "platform/os/FileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform::os {

// Closes descriptors for their owner, moves whole files through partial transfers, and swaps a
// file for a complete new one. ReplaceFileContents fills a temporary file through WriteWholeFile
// and renames it over the target only after every step before has succeeded.
void TFd::Reset(int fd) {
  if (FFd >= 0) ::close(FFd);
  FFd = fd;
}

bool ReadWholeFile(int fd, off_t maxSize, std::string& bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (st.st_size > maxSize) {
    errno = EFBIG;
    return false;
  }
  bytes.assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    // The explicit offset makes the read start at byte 0 wherever the descriptor's own position
    // stands.
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // shrunk meanwhile: replaced files are renamed, never truncated
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return true;
}

bool WriteWholeFile(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // no progress: give up rather than spin
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReplaceFileContents(const std::string& name, const std::string& bytes, mode_t mode) {
  // The temporary file lies in the target's folder, because rename cannot cross file systems.
  std::string tempName = name + ".XXXXXX";
  TFd temp(::mkostemp(tempName.data(), O_CLOEXEC));
  if (temp.Get() < 0) return false;
  // Data and mode are synced before the rename shows them under name. Release empties the guard,
  // which would otherwise close the same number again.
  const bool written = WriteWholeFile(temp.Get(), bytes) && ::fchmod(temp.Get(), mode) == 0 &&
                       ::fsync(temp.Get()) == 0 && ::close(temp.Release()) == 0 &&
                       ::rename(tempName.c_str(), name.c_str()) == 0;
  if (!written) {
    // unlink may overwrite errno, and the caller needs the first error.
    const int err = errno;
    ::unlink(tempName.c_str());
    errno = err;
  }
  return written;
}

}  // namespace platform::os
