// errno translated into Windows error numbers, their English texts, and the
// per-thread last error that failing file functions leave behind.
#include "platform/os/OsError.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/os/Path.h"

namespace platform::os {

namespace {
// Keeps one last-error number per thread and translates errno values into it. A failing call
// passes its errno to one of the two SetLastOSErrorFrom/ForPath functions, which map it through
// MapErrno and store the result; GetLastOSError reads it back and SysErrorMessage turns it into
// text. The number stays until the same thread stores another, so it says something only right
// after a reported failure.
thread_local uint32_t tLastError = kErrorSuccess;
}  // namespace

// Several errno values share one Windows number, so the mapping cannot be reversed. An existing
// target gives 80 here, not 183; a caller that wants 183 has to set it itself.
uint32_t MapErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    // A path component that is no folder counts as a missing path (3), not as a missing file (2).
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EEXIST: return kErrorFileExists;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EAGAIN: return kErrorLockViolation;  // EWOULDBLOCK too: refused locks
    case EINVAL: return kErrorInvalidParameter;
    case EXDEV: return kErrorNotSameDevice;
    case EBUSY: return kErrorSharingViolation;
    case ELOOP: return kErrorCantResolveFilename;
    case EIO: return kErrorGenFailure;
    case ENOSYS:
    case EOPNOTSUPP: return kErrorNotSupported;
    // Unlisted values end in the same general failure as EIO, so an unknown errno never looks like
    // success.
    default: return kErrorGenFailure;
  }
}

String SysErrorMessage(uint32_t code) {
  switch (code) {
    case kErrorSuccess: return u"The operation completed successfully.";
    case kErrorInvalidFunction: return u"Incorrect function.";
    case kErrorFileNotFound: return u"The system cannot find the file specified.";
    case kErrorPathNotFound: return u"The system cannot find the path specified.";
    case kErrorTooManyOpenFiles: return u"The system cannot open the file.";
    case kErrorAccessDenied: return u"Access is denied.";
    case kErrorInvalidHandle: return u"The handle is invalid.";
    case kErrorNotEnoughMemory: return u"Not enough storage is available to process this command.";
    case kErrorNotSameDevice: return u"The system cannot move the file to a different disk drive.";
    case kErrorNoMoreFiles: return u"There are no more files.";
    case kErrorWriteFault: return u"The system cannot write to the specified device.";
    case kErrorReadFault: return u"The system cannot read from the specified device.";
    case kErrorGenFailure: return u"A device attached to the system is not functioning.";
    case kErrorSharingViolation:
      return u"The process cannot access the file because it is being used by another process.";
    case kErrorLockViolation:
      return u"The process cannot access the file because another process has locked a portion of the file.";
    case kErrorHandleEof: return u"Reached the end of the file.";
    case kErrorHandleDiskFull: return u"The disk is full.";
    case kErrorNotSupported: return u"The request is not supported.";
    case kErrorFileExists: return u"The file exists.";
    case kErrorInvalidParameter: return u"The parameter is incorrect.";
    case kErrorDiskFull: return u"There is not enough space on the disk.";
    case kErrorInvalidName: return u"The filename, directory name, or volume label syntax is incorrect.";
    case kErrorDirNotEmpty: return u"The directory is not empty.";
    case kErrorNotLocked: return u"The segment is already unlocked.";
    case kErrorBadPathName: return u"The specified path is invalid.";
    case kErrorAlreadyExists: return u"Cannot create a file when that file already exists.";
    case kErrorFilenameExcedRange: return u"The filename or extension is too long.";
    case kErrorDirectory: return u"The directory name is invalid.";
    case kErrorCantResolveFilename: return u"The name of the file cannot be resolved by the system.";
    // An unknown number still appears in the text: 5000 gives "System error 5000".
    default: return u"System error " + platform::rtl::AsciiToString(std::to_string(code));
  }
}

uint32_t GetLastOSError() { return tLastError; }

void SetLastOSError(uint32_t code) { tLastError = code; }

uint32_t SetLastOSErrorFromErrno(int err) {
  tLastError = MapErrno(err);
  return tLastError;
}

// Takes the errno value as an argument because the stat below may change errno itself. Only ENOENT
// needs the extra look at the disk; other values are stored as MapErrno gives them.
uint32_t SetLastOSErrorForPath(int err, platform::rtl::StringView path) {
  uint32_t code = MapErrno(err);
  if (err == ENOENT) {
    // The trailing delimiter goes first, or the folder found would be the path itself:
    // "/data/logs/" becomes "/data/logs", whose folder is "/data".
    const String dir = ExtractFileDir(ExcludeTrailingPathDelimiter(NormalizePath(path)));
    struct stat st {};
    // A bare name has no folder part and keeps error 2. stat follows links, so a link to a folder
    // counts as a folder.
    if (!dir.empty() && (::stat(ToSysPath(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      code = kErrorPathNotFound;
    }
  }
  tLastError = code;
  return code;
}

}  // namespace platform::os
