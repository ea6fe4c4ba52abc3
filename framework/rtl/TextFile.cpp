// Reading whole text files with byte-order-mark detection.
#include "framework/rtl/TextFile.h"

#include <unicode/ustring.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/os/Path.h"

namespace framework {

namespace {

// The bytes as UTF-8 text; none when any sequence is not valid UTF-8.
std::optional<String> StrictUtf8ToString(std::string_view aBytes) {
  // ICU counts lengths in int32_t, so a longer input is turned away here and the caller falls back
  // to the code page.
  if (aBytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  // UTF-16 needs no more units than UTF-8 has bytes (one byte gives one unit, four bytes give
  // two), so this buffer suffices and is cut to length afterwards.
  String out(aBytes.size(), u'\0');
  int32_t length = 0;
  int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                       aBytes.data(), static_cast<int32_t>(aBytes.size()), 0xFFFD, &substitutions, &status);
  // ICU replaces malformed sequences and counts them; it does not fail. The count therefore
  // decides validity, and a U+FFFD really stored in the file is still accepted.
  if (U_FAILURE(status) || substitutions != 0) return std::nullopt;
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

String TextFileBytesToString(std::string_view aBytes, int aCodePage) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(aBytes[i]); };
  if (aBytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    return platform::rtl::Utf8ToString(aBytes.substr(3));
  }
  if (aBytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
    const bool littleEndian = byte(0) == 0xFF;
    String out;
    out.reserve((aBytes.size() - 2) / 2);
    // An odd last byte is dropped. With mark FF FE, the bytes 41 00 give lo 0x41 and hi 0x00, the
    // letter "A".
    for (size_t i = 2; i + 1 < aBytes.size(); i += 2) {
      const char16_t lo = littleEndian ? byte(i) : byte(i + 1);
      const char16_t hi = littleEndian ? byte(i + 1) : byte(i);
      out.push_back(static_cast<char16_t>(hi << 8 | lo));
    }
    return out;
  }
  if (std::optional<String> utf8 = StrictUtf8ToString(aBytes)) return std::move(*utf8);
  return platform::rtl::AnsiToString(aBytes, aCodePage);
}

bool ReadFileBytes(StringView aPath, std::string& aBytes) {
  std::ifstream in(platform::os::ToSysPath(aPath), std::ios::binary);
  if (!in) return false;
  // Replaces whatever aBytes held before; an empty file gives an empty string and true.
  aBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace framework
