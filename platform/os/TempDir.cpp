// The private per-user temporary folder (mode 0700, owned by us, never a
// link), unique folders inside it, and tree deletion that never leaves the
// tree through a symbolic link.
#include "platform/os/TempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/os/File.h"
#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"

namespace platform::os {

using platform::rtl::EInOutError;
using platform::rtl::Utf8ToString;

namespace {

constexpr const char* kProduct = "quorvel";
constexpr mode_t kPrivateMode = 0700;

[[noreturn]] void RaiseUnsafe(const std::string& dir, uint32_t code) {
  throw EInOutError(platform::rtl::Format(u"Cannot use the temporary folder \"%s\". %s",
                                          {Utf8ToString(dir), SysErrorMessage(code)}),
                    static_cast<int>(code));
}

std::string TempBase() {
  const char* env = std::getenv("TMPDIR");
  std::string base = env != nullptr && env[0] == '/' ? env : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

String GetPrivateTempDir() {
  const std::string dir = TempBase() + "/" + kProduct + "-" + std::to_string(::geteuid());
  const bool created = ::mkdir(dir.c_str(), kPrivateMode) == 0;
  if (!created && errno != EEXIST) RaiseUnsafe(dir, MapErrno(errno));
  // Whether new or found, it must be our own real folder, closed to others.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) RaiseUnsafe(dir, errno == ELOOP || errno == ENOTDIR ? kErrorAccessDenied : MapErrno(errno));
  if (created) ::fchmod(fd, kPrivateMode);  // whatever the umask took away
  struct stat st {};
  const bool safe = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                    (st.st_mode & 07777) == kPrivateMode;
  ::close(fd);
  if (!safe) RaiseUnsafe(dir, kErrorAccessDenied);
  return Utf8ToString(dir) + u'/';
}

String CreateUniqueTempDir(StringView prefix) {
  if (prefix.find(u'/') != StringView::npos || prefix.find(u'\\') != StringView::npos) {
    throw EInOutError(u"Invalid temporary folder prefix", static_cast<int>(kErrorInvalidName));
  }
  std::string templ = ToSysPath(GetPrivateTempDir() + String(prefix)) + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) RaiseUnsafe(templ, MapErrno(errno));
  return Utf8ToString(templ) + u'/';
}

bool DeleteTree(StringView path) {
  const String dir = ExcludeTrailingPathDelimiter(NormalizePath(path));
  if (dir.empty() || dir == u"/" || dir.front() != u'/') {
    SetLastOSError(kErrorBadPathName);
    return false;
  }
  const std::string sys = ToSysPath(dir);
  struct stat st {};
  if (::lstat(sys.c_str(), &st) != 0) {
    SetLastOSErrorForPath(errno, dir);
    return false;
  }
  // A link (or a single file) is removed itself, never what it points to.
  if (!S_ISDIR(st.st_mode)) return DeleteFile(dir);
  TDeleteFailure failure;
  if (!DeleteFolderContents(dir, TDeleteContentsOptions{}, failure)) return false;
  if (::rmdir(sys.c_str()) != 0) return SetLastOSErrorFromErrno(errno), false;
  SetLastOSError(kErrorSuccess);
  return true;
}

}  // namespace platform::os
