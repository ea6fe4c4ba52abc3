// OS errors in Windows numbering, which the engine's formats and tests use,
// with short English texts; a per-thread "last OS error".
#pragma once

#include <cstdint>

#include "platform/rtl/String.h"

namespace platform::os {

using platform::rtl::String;

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorNoMoreFiles = 18;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorReadFault = 30;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorLockViolation = 33;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorHandleDiskFull = 39;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorNotLocked = 158;
inline constexpr uint32_t kErrorBadPathName = 161;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorCantResolveFilename = 1921;
inline constexpr uint32_t kErrorDirectory = 267;

// Whether code says that a file or the folder that should hold it does not
// exist.
inline bool IsMissingFileError(int32_t code) {
  return code == static_cast<int32_t>(kErrorFileNotFound) || code == static_cast<int32_t>(kErrorPathNotFound);
}

// errno -> Windows error number (ENOENT 2, EACCES 5, EBADF 6, EEXIST 80, ...).
uint32_t MapErrno(int err);
// Short English text of a Windows error number ("The system cannot find the
// file specified."); unknown numbers give "System error %d".
String SysErrorMessage(uint32_t code);

// The calling thread's last OS error (GetLastError / SetLastError).
uint32_t GetLastOSError();
void SetLastOSError(uint32_t code);
// Sets the last OS error from errno and returns it.
uint32_t SetLastOSErrorFromErrno(int err);
// The same for a failed call on path: ENOENT gives 3 instead of 2 when the
// folder that should hold path does not exist.
uint32_t SetLastOSErrorForPath(int err, platform::rtl::StringView path);

}  // namespace platform::os
