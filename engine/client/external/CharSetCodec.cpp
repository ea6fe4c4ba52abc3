// Character-set conversion of external tables: 256-entry tables for the
// single-byte sets, ICU for UTF-8.
#include "engine/client/external/CharSetCodec.h"

#include <unicode/ustring.h>

#include "engine/storage/base/mkStrUtils.h"
#include "platform/rtl/String.h"

namespace engine {

namespace {

bool IsAscii(std::string_view Bytes) {
  for (const char c : Bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool IsAscii(StringView Text) {
  for (const char16_t c : Text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

TCharSetCodec::TCharSetCodec(TQvlCharSet CharSet) : FCharSet(CharSet) {
  if (FCharSet == tcsUtf8) return;
  // ANSI is the process's ANSI code page; OEM always meets 1252, the other
  // side of the 850 table.
  const int codePage = FCharSet == tcsOem ? platform::rtl::kCodePage1252 : 0;
  std::string bytes(256, '\0');
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    bytes[static_cast<size_t>(b)] = FCharSet == tcsOem ? OemToAnsiChar(c) : c;
  }
  // One character per byte in a single-byte code page; byte by byte should
  // the code page be anything else.
  const String all = platform::rtl::AnsiToString(bytes, codePage);
  for (size_t b = 0; b < 256; ++b) {
    if (all.size() == 256) {
      FDecode[b] = all[b];
      continue;
    }
    const String one = platform::rtl::AnsiToString(std::string_view(&bytes[b], 1), codePage);
    FDecode[b] = one.size() == 1 ? one[0] : u'?';
  }
  FEncode.assign(0x10000, 0);
  // Lowest byte first, so a character two bytes decode to encodes to the first.
  for (int b = 255; b >= 0; --b) FEncode[FDecode[static_cast<size_t>(b)]] = static_cast<uint8_t>(b);
}

void TCharSetCodec::Decode(std::string_view Bytes, String& Text) const {
  Text.resize(Bytes.size());
  if (FCharSet != tcsUtf8) {
    for (size_t i = 0; i < Bytes.size(); ++i)
      Text[i] = FDecode[static_cast<unsigned char>(Bytes[i])];
    return;
  }
  if (IsAscii(Bytes)) {
    for (size_t i = 0; i < Bytes.size(); ++i) Text[i] = static_cast<char16_t>(Bytes[i]);
    return;
  }
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(Text.data()), static_cast<int32_t>(Text.size()),
                       &length, Bytes.data(), static_cast<int32_t>(Bytes.size()), 0xFFFD, nullptr,
                       &status);
  Text.resize(U_FAILURE(status) ? 0 : static_cast<size_t>(length));
}

void TCharSetCodec::EncodeAppend(StringView Text, std::string& Bytes) const {
  if (FCharSet != tcsUtf8) {
    const size_t start = Bytes.size();
    Bytes.resize(start + Text.size());
    char* out = Bytes.data() + start;
    for (size_t i = 0; i < Text.size(); ++i) {
      const char16_t c = Text[i];
      const uint8_t b = FEncode[c];
      out[i] = (b != 0 || c == 0) ? static_cast<char>(b) : '?';
    }
    return;
  }
  if (IsAscii(Text)) {
    Bytes.append(Text.begin(), Text.end());
    return;
  }
  const size_t start = Bytes.size();
  Bytes.resize(start + Text.size() * 3);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(Bytes.data() + start, static_cast<int32_t>(Text.size() * 3), &length,
                     reinterpret_cast<const UChar*>(Text.data()), static_cast<int32_t>(Text.size()),
                     0xFFFD, nullptr, &status);
  Bytes.resize(U_FAILURE(status) ? start : start + static_cast<size_t>(length));
}

}  // namespace engine
