// The file stream: Delphi open modes mapped onto TFileHandle, with the
// run-time library's exceptions for files that cannot be created or opened.
#include "platform/os/FileStream.h"

#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"

namespace platform::os {

using platform::rtl::TSeekOrigin;

namespace {
constexpr uint16_t kShareMask = 0x00F0;
constexpr uint16_t kAccessMask = 0x0003;
}  // namespace

// Whole-file share locks know only "shared" and "exclusive". Compatibility
// mode (0) is exclusive, as on Windows; deny-write still lets other readers
// in, so it is shared (it cannot keep writers out).
TShareMode ShareModeOf(uint16_t mode) {
  const uint16_t share = mode & kShareMask;
  return share == fmShareDenyNone || share == fmShareDenyWrite ? TShareMode::smShared
                                                               : TShareMode::smExclusive;
}

TFileStream::TFileStream(StringView fileName, uint16_t mode) : FFileName(fileName) {
  if ((mode & fmCreate) == fmCreate) {
    FHandle = TFileHandle::Open(fileName, TFileAccess::faReadWrite, ShareModeOf(mode),
                                TCreateDisposition::cdCreateAlways);
    if (!FHandle.Valid()) {
      throw platform::rtl::EFCreateError(platform::rtl::Format(
          u"Cannot create file \"%s\". %s", {ExpandFileName(fileName), SysErrorMessage(GetLastOSError())}));
    }
    return;
  }
  const uint16_t accessBits = mode & kAccessMask;
  const TFileAccess access = accessBits == fmOpenWrite       ? TFileAccess::faWrite
                             : accessBits == fmOpenReadWrite ? TFileAccess::faReadWrite
                                                             : TFileAccess::faRead;
  if (accessBits == kAccessMask) SetLastOSError(kErrorInvalidParameter);
  if (accessBits != kAccessMask) {
    FHandle = TFileHandle::Open(fileName, access, ShareModeOf(mode), TCreateDisposition::cdOpenExisting);
  }
  if (!FHandle.Valid()) {
    throw platform::rtl::EFOpenError(platform::rtl::Format(
        u"Cannot open file \"%s\". %s", {ExpandFileName(fileName), SysErrorMessage(GetLastOSError())}));
  }
}

int32_t TFileStream::Read(void* buffer, int32_t count) {
  const int64_t n = FHandle.Read(buffer, count);
  return n < 0 ? 0 : static_cast<int32_t>(n);
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  const int64_t n = FHandle.Write(buffer, count);
  return n < 0 ? 0 : static_cast<int32_t>(n);
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  return FHandle.Seek(offset, static_cast<int>(origin));
}

int64_t TFileStream::GetSize() { return FHandle.Size(); }

void TFileStream::SetSize(int64_t newSize) {
  if (Seek(newSize, TSeekOrigin::soBeginning) < 0 || !FHandle.SetSize(newSize)) {
    const uint32_t code = GetLastOSError();
    throw platform::rtl::EOSError(
        platform::rtl::Format(u"System Error.  Code: %d.\r\n%s", {code, SysErrorMessage(code)}), code);
  }
}

}  // namespace platform::os
