// Reading secret files: the checks run on the opened descriptor, so the file
// cannot be swapped between the check and the read.
#include "host/addonhost/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace addonhost {

namespace {

// Reads a small secret file whole into memory and splits such text into name/value pairs.
// ReadPrivateFile opens the file first, then checks type, owner, mode and size on the descriptor
// and reads only after that. A refusal throws, and TDescriptor closes the file on every way out.
constexpr off_t kMaxSecretFile = 1 << 20;

class TDescriptor {
 public:
  explicit TDescriptor(int fd) : FFd(fd) {}
  ~TDescriptor() {
    if (FFd >= 0) close(FFd);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return FFd; }

 private:
  int FFd;
};

}  // namespace

std::string ReadPrivateFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  TDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Get() < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    throw std::runtime_error(path + " is not a regular file");
  // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 and 0400 leave 0.
  if (info.st_uid != getuid() || (info.st_mode & 077) != 0)
    throw std::runtime_error(path + " must belong to this user and have mode 0600");
  if (info.st_size > kMaxSecretFile) throw std::runtime_error(path + " is too large");
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
    // Checked again while reading, since the file may grow after fstat reported its size.
    if (content.size() > static_cast<size_t>(kMaxSecretFile)) throw std::runtime_error(path + " is too large");
  }
  return content;
}

std::map<std::string, std::string> ParseNameValueLines(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Splits at the first "=", so "a=b=c" stores "b=c" under "a"; spaces around it are kept.
    values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

}  // namespace addonhost
