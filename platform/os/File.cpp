// TFileHandle and the file functions: share modes with flock on the open
// file description, byte-range locks with open-file-description locks plus a
// per-handle record of held ranges, and Windows-like refusals (32 for a file
// in use, 33 for a locked range, 158 for an unknown unlock, 183 for an
// existing rename target).
#include "platform/os/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/String.h"

namespace platform::os {

using platform::rtl::StringToUtf8;
using platform::rtl::UpperCase;
using platform::rtl::UpCase;
using platform::rtl::Utf8ToString;

namespace {

// How often an open is repeated when the file was replaced under it.
constexpr int kOpenRetries = 10;

// Closes a descriptor on scope exit unless released.
class TFdGuard {
 public:
  explicit TFdGuard(int fd) : FFd(fd) {}
  TFdGuard(const TFdGuard&) = delete;
  TFdGuard& operator=(const TFdGuard&) = delete;
  ~TFdGuard() {
    if (FFd >= 0) ::close(FFd);
  }
  int Get() const { return FFd; }
  int Release() { return std::exchange(FFd, -1); }
  void Reset(int fd) {
    if (FFd >= 0) ::close(FFd);
    FFd = fd;
  }

 private:
  int FFd;
};

int OpenRetryingEintr(const char* path, int flags, mode_t mode = 0666) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int FlockRetryingEintr(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool Fail(uint32_t code) {
  SetLastOSError(code);
  return false;
}

bool FailErrno(int err) {
  SetLastOSErrorFromErrno(err);
  return false;
}

double ToDateTime(const timespec& ts) {
  return platform::rtl::UnixTimeToDateTime(ts.tv_sec, ts.tv_nsec);
}

void FillEntry(const String& name, const struct stat& st, bool isLink, TDirEntry& entry) {
  entry.Name = name;
  entry.IsSymlink = isLink;
  entry.IsDirectory = S_ISDIR(st.st_mode);
  entry.Size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
  entry.ModifiedTime = ToDateTime(st.st_mtim);
}

// A byte range as fcntl takes it; false when it lies wholly beyond what
// off_t can address.
bool ToLockRange(uint64_t offset, uint64_t length, off_t& start, off_t& len) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (offset >= kMax) return false;
  const uint64_t end = length > kMax - offset ? kMax : offset + length;
  start = static_cast<off_t>(offset);
  len = static_cast<off_t>(end - offset);
  return true;
}

bool Overlaps(uint64_t aOffset, uint64_t aLength, uint64_t bOffset, uint64_t bLength) {
  if (aLength == 0 || bLength == 0) return false;
  const uint64_t aEnd = aLength > UINT64_MAX - aOffset ? UINT64_MAX : aOffset + aLength;
  const uint64_t bEnd = bLength > UINT64_MAX - bOffset ? UINT64_MAX : bOffset + bLength;
  return aOffset < bEnd && bOffset < aEnd;
}

// True when the file byFd describes (an open descriptor's fstat) is still
// the one at path (not deleted or replaced).
bool SameFile(const struct stat& byFd, const std::string& path) {
  struct stat byPath {};
  return ::stat(path.c_str(), &byPath) == 0 && byFd.st_dev == byPath.st_dev && byFd.st_ino == byPath.st_ino;
}

// Refuses with 32 when another descriptor holds the file name (relative to
// the folder dirFd, or AT_FDCWD) open with a share mode. probe keeps the
// exclusive flock until the caller is done.
bool ProbeNotInUse(int dirFd, const char* name, TFdGuard& probe) {
  int fd;
  do {
    fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return true;  // nothing we can open is held open through flock either
  probe.Reset(fd);
  if (FlockRetryingEintr(fd, LOCK_EX | LOCK_NB) != 0) {
    return Fail(errno == EWOULDBLOCK ? kErrorSharingViolation : MapErrno(errno));
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- TFileHandle

TFileHandle::TFileHandle(TFileHandle&& other) noexcept
    : FFd(std::exchange(other.FFd, -1)),
      FLockFd(std::exchange(other.FLockFd, -1)),
      FAccessMode(other.FAccessMode),
      FFileName(std::move(other.FFileName)),
      FLockedRanges(std::move(other.FLockedRanges)) {}

TFileHandle& TFileHandle::operator=(TFileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    FFd = std::exchange(other.FFd, -1);
    FLockFd = std::exchange(other.FLockFd, -1);
    FAccessMode = other.FAccessMode;
    FFileName = std::move(other.FFileName);
    FLockedRanges = std::move(other.FLockedRanges);
  }
  return *this;
}

TFileHandle::~TFileHandle() { Close(); }

void TFileHandle::Close() {
  if (FLockFd >= 0) ::close(FLockFd);
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  FLockFd = -1;
  FLockedRanges.clear();
}

TFileHandle TFileHandle::Open(StringView path, TFileAccess access, TShareMode share,
                              TCreateDisposition disposition, bool noFollow) {
  const String resolved = ResolvePath(path);
  const std::string sys = ToSysPath(resolved);
  if (sys.empty()) {
    SetLastOSError(kErrorPathNotFound);
    return {};
  }
  int flags = O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  flags |= access == TFileAccess::faRead ? O_RDONLY : access == TFileAccess::faWrite ? O_WRONLY : O_RDWR;
  const int lockOp = (share == TShareMode::smExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;

  uint32_t retryError = kErrorSharingViolation;
  for (int attempt = 0; attempt < kOpenRetries; ++attempt) {
    // Open without creating first, so that we know whether the file existed.
    bool created = false;
    int fd = -1;
    if (disposition != TCreateDisposition::cdCreateNew) fd = OpenRetryingEintr(sys.c_str(), flags);
    if (fd < 0 && (disposition == TCreateDisposition::cdCreateNew ||
                   (errno == ENOENT && disposition != TCreateDisposition::cdOpenExisting))) {
      fd = OpenRetryingEintr(sys.c_str(), flags | O_CREAT | O_EXCL);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST && disposition != TCreateDisposition::cdCreateNew) {
        retryError = kErrorFileExists;  // e.g. a dangling link in the way
        continue;
      }
    }
    if (fd < 0) {
      if (errno == ELOOP && noFollow) SetLastOSError(kErrorAccessDenied);
      else SetLastOSErrorForPath(errno, resolved);
      return {};
    }
    TFdGuard guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      SetLastOSError(kErrorAccessDenied);
      return {};
    }
    if (FlockRetryingEintr(fd, lockOp) != 0) {
      SetLastOSError(errno == EWOULDBLOCK ? kErrorSharingViolation : MapErrno(errno));
      return {};
    }
    if (!SameFile(st, sys)) {  // replaced or deleted while we opened it
      retryError = kErrorSharingViolation;
      continue;
    }
    if (disposition == TCreateDisposition::cdCreateAlways && !created && st.st_size != 0 &&
        ::ftruncate(fd, 0) != 0) {
      SetLastOSErrorFromErrno(errno);
      return {};
    }
    TFileHandle handle;
    handle.FFd = guard.Release();
    handle.FAccessMode = flags & O_ACCMODE;
    handle.FFileName = resolved;
    // As on Windows: "always" dispositions report whether the file existed.
    const bool always = disposition == TCreateDisposition::cdCreateAlways ||
                        disposition == TCreateDisposition::cdOpenAlways;
    SetLastOSError(always && !created ? kErrorAlreadyExists : kErrorSuccess);
    return handle;
  }
  SetLastOSError(retryError);
  return {};
}

int64_t TFileHandle::Read(void* buffer, int64_t count) {
  if (FFd < 0) return Fail(kErrorInvalidHandle), -1;
  if (count < 0) return Fail(kErrorInvalidParameter), -1;
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(FFd, out + done, static_cast<size_t>(std::min<int64_t>(count - done, SSIZE_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno(errno), -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t TFileHandle::Write(const void* buffer, int64_t count) {
  if (FFd < 0) return Fail(kErrorInvalidHandle), -1;
  if (count < 0) return Fail(kErrorInvalidParameter), -1;
  const auto* in = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(FFd, in + done, static_cast<size_t>(std::min<int64_t>(count - done, SSIZE_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno(errno), -1;
    if (n == 0) return Fail(kErrorWriteFault), -1;
    done += n;
  }
  return done;
}

int64_t TFileHandle::Seek(int64_t offset, int whence) {
  if (FFd < 0) return Fail(kErrorInvalidHandle), -1;
  const int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
  if (how < 0) return Fail(kErrorInvalidParameter), -1;
  const off_t pos = ::lseek(FFd, static_cast<off_t>(offset), how);
  if (pos < 0) return FailErrno(errno), -1;
  return pos;
}

int64_t TFileHandle::ReadAt(void* buffer, int64_t count, int64_t offset) {
  if (FFd < 0) return Fail(kErrorInvalidHandle), -1;
  if (count < 0 || offset < 0) return Fail(kErrorInvalidParameter), -1;
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(FFd, out + done, static_cast<size_t>(std::min<int64_t>(count - done, SSIZE_MAX)),
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno(errno), -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t TFileHandle::WriteAt(const void* buffer, int64_t count, int64_t offset) {
  if (FFd < 0) return Fail(kErrorInvalidHandle), -1;
  if (count < 0 || offset < 0) return Fail(kErrorInvalidParameter), -1;
  const auto* in = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(FFd, in + done, static_cast<size_t>(std::min<int64_t>(count - done, SSIZE_MAX)),
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno(errno), -1;
    if (n == 0) return Fail(kErrorWriteFault), -1;
    done += n;
  }
  return done;
}

namespace {

// After a transfer of n bytes of batch, which starts skip bytes into piece
// next: steps past what went, whole pieces, then into the first one left.
void StepPast(const std::vector<iovec>& batch, size_t n, size_t& next, size_t& skip) {
  for (const iovec& piece : batch) {
    if (n < piece.iov_len) {
      skip += n;
      return;
    }
    n -= piece.iov_len;
    ++next;
    skip = 0;
  }
}

}  // namespace

int64_t TFileHandle::ReadAtScattered(std::span<const TReadPiece> pieces, int64_t offset) {
  if (FFd < 0) return Fail(kErrorInvalidHandle), -1;
  if (offset < 0) return Fail(kErrorInvalidParameter), -1;
  std::vector<iovec> batch;
  batch.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  int64_t done = 0;
  size_t next = 0;
  // Bytes of pieces[next] that a short read has already filled.
  size_t skip = 0;
  while (next < pieces.size()) {
    batch.clear();
    for (size_t i = next; i < pieces.size() && batch.size() < static_cast<size_t>(IOV_MAX); ++i) {
      const size_t from = i == next ? skip : 0;
      batch.push_back({static_cast<char*>(pieces[i].Data) + from, pieces[i].Size - from});
    }
    const ssize_t n = ::preadv(FFd, batch.data(), static_cast<int>(batch.size()), static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno(errno), -1;
    if (n == 0) break;  // the end of the file
    done += n;
    StepPast(batch, static_cast<size_t>(n), next, skip);
  }
  return done;
}

bool TFileHandle::WriteAtGathered(std::span<const TWritePiece> pieces, int64_t offset) {
  if (FFd < 0) return Fail(kErrorInvalidHandle);
  if (offset < 0) return Fail(kErrorInvalidParameter);
  std::vector<iovec> batch;
  batch.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  size_t next = 0;
  // Bytes of pieces[next] that a short write has already put.
  size_t skip = 0;
  while (next < pieces.size()) {
    batch.clear();
    size_t bytes = 0;
    for (size_t i = next; i < pieces.size() && batch.size() < static_cast<size_t>(IOV_MAX); ++i) {
      const size_t from = i == next ? skip : 0;
      batch.push_back({const_cast<char*>(static_cast<const char*>(pieces[i].Data) + from), pieces[i].Size - from});
      bytes += pieces[i].Size - from;
    }
    if (bytes == 0) {
      next += batch.size();
      skip = 0;
      continue;
    }
    const ssize_t n = ::pwritev(FFd, batch.data(), static_cast<int>(batch.size()), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno(errno);
    if (n == 0) return Fail(kErrorWriteFault);
    offset += n;
    StepPast(batch, static_cast<size_t>(n), next, skip);
  }
  return true;
}

int64_t TFileHandle::Size() {
  if (FFd < 0) return Fail(kErrorInvalidHandle), -1;
  struct stat st {};
  if (::fstat(FFd, &st) != 0) return FailErrno(errno), -1;
  return st.st_size;
}

bool TFileHandle::SetSize(int64_t size) {
  if (FFd < 0) return Fail(kErrorInvalidHandle);
  if (size < 0) return Fail(kErrorInvalidParameter);
  int rc;
  do {
    rc = ::ftruncate(FFd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || FailErrno(errno);
}

bool TFileHandle::Flush() {
  if (FFd < 0) return Fail(kErrorInvalidHandle);
  return ::fsync(FFd) == 0 || FailErrno(errno);
}

bool TFileHandle::SyncData() {
  if (FFd < 0) return Fail(kErrorInvalidHandle);
  return ::fdatasync(FFd) == 0 || FailErrno(errno);
}

TFileHandle TFileHandle::Duplicate() const {
  TFileHandle copy;
  if (FFd < 0) {
    Fail(kErrorInvalidHandle);
    return copy;
  }
  copy.FFd = ::fcntl(FFd, F_DUPFD_CLOEXEC, 0);
  if (copy.FFd < 0) {
    FailErrno(errno);
    return copy;
  }
  copy.FAccessMode = FAccessMode;
  copy.FFileName = FFileName;
  return copy;
}

// fcntl places a write lock only through a descriptor open for writing. A
// handle opened for reading gets a read-write description of its own file
// for its locks; when the file cannot be opened so (the process may not
// write it) there is no descriptor for write locks.
int TFileHandle::LockFd() {
  if (FAccessMode != O_RDONLY) return FFd;
  if (FLockFd < 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(FFd);
    const int fd = OpenRetryingEintr(self.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    struct stat a {};
    struct stat b {};
    if (fd >= 0 && ::fstat(fd, &a) == 0 && ::fstat(FFd, &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
      FLockFd = fd;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  return FLockFd;
}

// Exclusive locks go through LockFd, shared ones through the handle's own
// descriptor, which must be able to read; both are recorded per handle.
bool TFileHandle::PlaceLock(uint64_t offset, uint64_t length, bool shared) {
  if (FFd < 0) return Fail(kErrorInvalidHandle);
  for (const TRange& held : FLockedRanges) {
    if (Overlaps(held.Offset, held.Length, offset, length)) return Fail(kErrorLockViolation);
  }
  if (length != 0) {
    struct flock fl {};
    if (!ToLockRange(offset, length, fl.l_start, fl.l_len)) return Fail(kErrorInvalidParameter);
    const bool readable = FAccessMode != O_WRONLY;
    const int fd = shared ? (readable ? FFd : -1) : LockFd();
    // Never a weaker lock than the one asked for.
    if (fd < 0) return Fail(kErrorAccessDenied);
    fl.l_type = shared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      return Fail(errno == EAGAIN || errno == EACCES ? kErrorLockViolation : MapErrno(errno));
    }
  }
  FLockedRanges.push_back({offset, length, shared});
  return true;
}

// Locks are exclusive, as Windows LockFile places them.
bool TFileHandle::LockRange(uint64_t offset, uint64_t length) { return PlaceLock(offset, length, false); }

bool TFileHandle::LockRangeShared(uint64_t offset, uint64_t length) { return PlaceLock(offset, length, true); }

bool TFileHandle::UnlockRange(uint64_t offset, uint64_t length) {
  if (FFd < 0) return Fail(kErrorInvalidHandle);
  const auto it = std::find_if(FLockedRanges.begin(), FLockedRanges.end(), [&](const TRange& r) {
    return r.Offset == offset && r.Length == length;
  });
  if (it == FLockedRanges.end()) return Fail(kErrorNotLocked);
  if (length != 0) {
    struct flock fl {};
    ToLockRange(offset, length, fl.l_start, fl.l_len);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    // The descriptor that placed the lock.
    const int fd = it->Shared ? FFd : LockFd();
    if (fd < 0) return Fail(kErrorAccessDenied);
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return FailErrno(errno);
  }
  FLockedRanges.erase(it);
  return true;
}

bool TFileHandle::IsRangeLockedByOther(uint64_t offset, uint64_t length) {
  if (FFd < 0 || length == 0) return false;
  struct flock fl {};
  if (!ToLockRange(offset, length, fl.l_start, fl.l_len)) return false;
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(FLockFd >= 0 ? FLockFd : FFd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// ---------------------------------------------------------- file functions

bool DeleteFile(StringView path) {
  const String resolved = ResolvePath(path);
  const std::string sys = ToSysPath(resolved);
  struct stat st {};
  if (::lstat(sys.c_str(), &st) != 0) {
    SetLastOSErrorForPath(errno, resolved);
    return false;
  }
  if (S_ISDIR(st.st_mode)) return Fail(kErrorAccessDenied);
  TFdGuard probe(-1);
  if (S_ISREG(st.st_mode) && !ProbeNotInUse(AT_FDCWD, sys.c_str(), probe)) return false;
  if (::unlink(sys.c_str()) != 0) {
    SetLastOSErrorForPath(errno, resolved);
    return false;
  }
  SetLastOSError(kErrorSuccess);
  return true;
}

bool RenameFile(StringView oldPath, StringView newPath) {
  const String oldResolved = ResolvePath(oldPath);
  String newResolved = ResolvePath(newPath);
  // A change of case only: the target resolves to the source itself.
  if (newResolved == oldResolved) {
    newResolved = ExtractFilePath(oldResolved) + ExtractFileName(NormalizePath(newPath));
  }
  const std::string oldSys = ToSysPath(oldResolved);
  const std::string newSys = ToSysPath(newResolved);
  struct stat st {};
  if (::lstat(oldSys.c_str(), &st) != 0) {
    SetLastOSErrorForPath(errno, oldResolved);
    return false;
  }
  if (oldSys == newSys) return Fail(kErrorAlreadyExists);
  struct stat target {};
  const bool targetExists = ::lstat(newSys.c_str(), &target) == 0;
  // Only a case-insensitive file system shows the source under the new name.
  const bool sameInode = targetExists && target.st_dev == st.st_dev && target.st_ino == st.st_ino;
  if (targetExists && !sameInode) return Fail(kErrorAlreadyExists);
  TFdGuard probe(-1);
  if (S_ISREG(st.st_mode) && !ProbeNotInUse(AT_FDCWD, oldSys.c_str(), probe)) return false;
  // Never replaces a target that appeared meanwhile.
  int rc = ::renameat2(AT_FDCWD, oldSys.c_str(), AT_FDCWD, newSys.c_str(),
                       sameInode ? 0 : RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL && !sameInode) rc = ::rename(oldSys.c_str(), newSys.c_str());
  if (rc != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) return Fail(kErrorAlreadyExists);
    SetLastOSErrorForPath(errno, newResolved);
    return false;
  }
  SetLastOSError(kErrorSuccess);
  return true;
}

bool CopyFileContents(StringView source, StringView dest, bool failIfExists) {
  TFileHandle in = TFileHandle::Open(source, TFileAccess::faRead, TShareMode::smShared,
                                     TCreateDisposition::cdOpenExisting);
  if (!in.Valid()) return false;
  TFileHandle out = TFileHandle::Open(
      dest, TFileAccess::faWrite, TShareMode::smExclusive,
      failIfExists ? TCreateDisposition::cdCreateNew : TCreateDisposition::cdCreateAlways);
  if (!out.Valid()) {
    if (GetLastOSError() == kErrorFileExists) SetLastOSError(kErrorFileExists);
    return false;
  }
  std::vector<char> block(256 * 1024);
  int64_t offset = 0;
  for (;;) {
    const int64_t n = in.ReadAt(block.data(), static_cast<int64_t>(block.size()), offset);
    if (n < 0) return false;
    if (n == 0) break;
    if (out.WriteAt(block.data(), n, offset) != n) return false;
    offset += n;
  }
  SetLastOSError(kErrorSuccess);
  return true;
}

bool CreateDir(StringView path) {
  const String resolved = ExcludeTrailingPathDelimiter(ResolvePath(path));
  if (resolved.empty()) return Fail(kErrorPathNotFound);
  if (::mkdir(ToSysPath(resolved).c_str(), 0777) != 0) {
    if (errno == EEXIST) return Fail(kErrorAlreadyExists);
    SetLastOSErrorForPath(errno, resolved);
    if (GetLastOSError() == kErrorFileNotFound) SetLastOSError(kErrorPathNotFound);
    return false;
  }
  return true;
}

bool RemoveDir(StringView path) {
  const String resolved = ExcludeTrailingPathDelimiter(ResolvePath(path));
  if (resolved.empty()) return Fail(kErrorPathNotFound);
  if (::rmdir(ToSysPath(resolved).c_str()) != 0) {
    if (errno == ENOTDIR) return Fail(kErrorDirectory);
    SetLastOSErrorForPath(errno, resolved);
    return false;
  }
  return true;
}

bool ForceDirectories(StringView path) {
  const String dir = ExcludeTrailingPathDelimiter(ExpandFileName(path));
  if (dir.empty()) return Fail(kErrorPathNotFound);
  if (DirectoryExists(dir)) return true;
  const String parent = ExtractFileDir(dir);
  if (parent != dir && !ForceDirectories(parent)) return false;
  return CreateDir(dir) || DirectoryExists(dir);
}

namespace {

// State of one DeleteFolderContents walk.
struct TDeleteWalk {
  const TDeleteContentsOptions& Options;
  TDeleteFailure& Failure;
  bool Failed = false;

  // Records the first failure.
  void Fail(const String& path, bool isDirectory, uint32_t error) {
    if (Failed) return;
    Failure = {path, isDirectory, error};
    Failed = true;
  }
  bool Stopped() const { return Failed && Options.StopAtFirstFailure; }
};

bool DeleteEntriesAt(int dirFd, const String& path, TDeleteWalk& walk);

// Deletes the entry raw of the folder dirFd (full name path): a folder is
// emptied through its own descriptor and removed, anything else, a link
// included, is unlinked. Every step names the entry relative to dirFd, so
// an entry swapped for a link meanwhile is never followed.
void DeleteEntryAt(int dirFd, const std::string& raw, const String& path, TDeleteWalk& walk) {
  struct stat st {};
  if (::fstatat(dirFd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) walk.Fail(path, false, MapErrno(errno));  // gone meanwhile is fine
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!walk.Options.Recursive) return;
    if (walk.Options.SkipDotFolders && raw.starts_with('.')) return;
    int child;
    do {
      child = ::openat(dirFd, raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (child < 0 && errno == EINTR);
    // A folder that cannot be read is still removed when it is empty.
    if (child >= 0) {
      const TFdGuard guard(child);
      DeleteEntriesAt(child, path, walk);
      if (walk.Stopped()) return;
    }
    if (::unlinkat(dirFd, raw.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      walk.Fail(path, true, MapErrno(errno));
    }
    return;
  }
  TFdGuard probe(-1);
  if (S_ISREG(st.st_mode) && !ProbeNotInUse(dirFd, raw.c_str(), probe)) {
    walk.Fail(path, false, GetLastOSError());
    return;
  }
  if (::unlinkat(dirFd, raw.c_str(), 0) != 0 && errno != ENOENT) {
    walk.Fail(path, false, MapErrno(errno));
  }
}

// Deletes the entries of the folder open as dirFd, in byte order of their
// names; false (last error set) when the folder cannot be read.
bool DeleteEntriesAt(int dirFd, const String& path, TDeleteWalk& walk) {
  const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return FailErrno(errno);
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    const int err = errno;
    ::close(listFd);
    return FailErrno(err);
  }
  // The names first: the listing is not disturbed by entries going.
  std::vector<std::string> names;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
    while (const dirent* e = ::readdir(d)) {
      const std::string raw = e->d_name;
      if (raw != "." && raw != "..") names.push_back(raw);
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& raw : names) {
    DeleteEntryAt(dirFd, raw, path + u'/' + Utf8ToString(raw), walk);
    if (walk.Stopped()) break;
  }
  return true;
}

}  // namespace

bool DeleteFolderContents(StringView dir, const TDeleteContentsOptions& options,
                          TDeleteFailure& failure) {
  failure = {};
  const String normal = ExcludeTrailingPathDelimiter(NormalizePath(dir));
  if (normal.empty() || normal == u"/" || normal.front() != u'/') return Fail(kErrorBadPathName);
  const String resolved = ExcludeTrailingPathDelimiter(ResolvePath(normal));
  const int fd = OpenRetryingEintr(ToSysPath(resolved).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Fail(kErrorDirectory);
    SetLastOSErrorForPath(errno, resolved);
    if (GetLastOSError() == kErrorFileNotFound) SetLastOSError(kErrorPathNotFound);
    return false;
  }
  const TFdGuard guard(fd);
  TDeleteWalk walk{options, failure};
  if (!DeleteEntriesAt(fd, resolved, walk)) return false;
  if (walk.Failed) return Fail(failure.Error);
  SetLastOSError(kErrorSuccess);
  return true;
}

namespace {

// Matches name against mask from the given positions: "*" any run, "?" one
// character; case-insensitive.
bool MatchFrom(StringView name, size_t n, StringView mask, size_t m) {
  while (m < mask.size()) {
    const char16_t c = mask[m];
    if (c == u'*') {
      while (m < mask.size() && mask[m] == u'*') ++m;
      if (m == mask.size()) return true;
      for (size_t k = n; k <= name.size(); ++k) {
        if (MatchFrom(name, k, mask, m)) return true;
      }
      return false;
    }
    // A trailing ".*" also matches a name that has no extension.
    if (c == u'.' && n == name.size() && mask.substr(m) == u".*") return true;
    if (n == name.size()) return false;
    if (c != u'?' && UpCase(c) != UpCase(name[n])) return false;
    ++m;
    ++n;
  }
  return n == name.size();
}

}  // namespace

bool MatchesMask(StringView name, StringView mask) {
  if (mask.empty() || mask == u"*" || mask == u"*.*") return true;
  // "*." and "name." ask for names without an extension.
  if (mask.back() == u'.' && mask.size() > 1) {
    return name.find(u'.') == StringView::npos && MatchFrom(name, 0, mask.substr(0, mask.size() - 1), 0);
  }
  return MatchFrom(name, 0, mask, 0);
}

namespace {

// ListDirectory of a plain name (no wildcards, not "." or "..", no trailing
// "." asking for "no extension") in a folder of exact names: the entry of
// that very name or none, found without reading the folder. False when the
// search must read the folder.
bool ListExactName(const String& dir, StringView name, std::vector<TDirEntry>& entries) {
  if (name.empty() || name == u"." || name == u".." || name.back() == u'.' ||
      name.find_first_of(u"*?/") != StringView::npos || !IsExactNameFolder(dir)) {
    return false;
  }
  const String entryName(name);
  if (Utf8ToString(StringToUtf8(entryName)) != entryName) return false;
  struct stat st {};
  if (::lstat(ToSysPath(IncludeTrailingPathDelimiter(dir) + entryName).c_str(), &st) == 0) {
    TDirEntry entry;
    FillEntry(entryName, st, S_ISLNK(st.st_mode), entry);
    entries.push_back(std::move(entry));
  } else if (errno != ENOENT || ::stat(ToSysPath(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return false;  // the search reports what is wrong with the folder
  }
  SetLastOSError(kErrorSuccess);
  return true;
}

}  // namespace

bool ListDirectory(StringView dir, StringView pattern, std::vector<TDirEntry>& entries) {
  entries.clear();
  const String resolved = ResolvePath(dir);
  if (!resolved.empty() && ListExactName(resolved, pattern, entries)) return true;
  const std::string sys = ToSysPath(resolved.empty() ? String(u".") : resolved);
  const int fd = OpenRetryingEintr(sys.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SetLastOSErrorForPath(errno, resolved);
    if (GetLastOSError() == kErrorFileNotFound) SetLastOSError(kErrorPathNotFound);
    return false;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return FailErrno(err);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  while (const dirent* e = ::readdir(d)) {
    const std::string raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    const String name = Utf8ToString(raw);
    if (!MatchesMask(name, pattern)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    TDirEntry entry;
    FillEntry(name, st, S_ISLNK(st.st_mode), entry);
    entries.push_back(std::move(entry));
  }
  // A stable order, independent of the file system: by upper-case name.
  std::sort(entries.begin(), entries.end(), [](const TDirEntry& a, const TDirEntry& b) {
    const String ua = UpperCase(a.Name);
    const String ub = UpperCase(b.Name);
    return ua != ub ? ua < ub : a.Name < b.Name;
  });
  SetLastOSError(kErrorSuccess);
  return true;
}

bool GetFileInfo(StringView path, TDirEntry& info) {
  const String resolved = ResolvePath(path);
  const std::string sys = ToSysPath(resolved);
  struct stat linkStat {};
  if (::lstat(sys.c_str(), &linkStat) != 0) {
    SetLastOSErrorForPath(errno, resolved);
    return false;
  }
  struct stat st {};
  const bool isLink = S_ISLNK(linkStat.st_mode);
  if (!isLink || ::stat(sys.c_str(), &st) != 0) st = linkStat;  // a dangling link describes itself
  FillEntry(ExtractFileName(ExcludeTrailingPathDelimiter(resolved)), st, isLink, info);
  return true;
}

}  // namespace platform::os
