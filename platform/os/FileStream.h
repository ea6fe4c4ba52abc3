// TFileStream: the run-time library's file stream over a TFileHandle, opened
// with the Delphi mode constants (access | share, or fmCreate).
#pragma once

#include <cstdint>

#include "platform/os/File.h"
#include "platform/rtl/Stream.h"

namespace platform::os {

// Open modes: one access value or'ed with one share value; fmCreate creates
// (or empties) the file for reading and writing.
inline constexpr uint16_t fmCreate = 0xFF00;
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareCompat = 0x0000;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyRead = 0x0030;
inline constexpr uint16_t fmShareDenyNone = 0x0040;

// The share mode a Delphi mode asks for: exclusive for fmShareExclusive and
// fmShareDenyRead, shared otherwise (fmShareCompat included).
TShareMode ShareModeOf(uint16_t mode);

class TFileStream : public platform::rtl::TStream {
 public:
  // Raises EFCreateError "Cannot create file \"<name>\". <OS message>" or
  // EFOpenError "Cannot open file \"<name>\". <OS message>".
  TFileStream(StringView fileName, uint16_t mode);
  ~TFileStream() override = default;

  // Transfers at the stream position; 0 on an OS error.
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  // The new position, or -1 on an OS error.
  int64_t Seek(int64_t offset, platform::rtl::TSeekOrigin origin) override;
  int64_t GetSize() override;
  // Truncates or extends and moves the position to newSize; raises EOSError.
  void SetSize(int64_t newSize) override;

  const String& FileName() const { return FFileName; }
  TFileHandle& Handle() { return FHandle; }

 private:
  String FFileName;
  TFileHandle FHandle;
};

}  // namespace platform::os
