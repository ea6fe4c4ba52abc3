// Reading whole text files with byte-order-mark detection.
#include "framework/rtl/TextFile.h"

#include <fstream>
#include <iterator>

#include "platform/os/Path.h"

namespace framework {

String TextFileBytesToString(std::string_view aBytes, int aCodePage) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(aBytes[i]); };
  if (aBytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    return platform::rtl::Utf8ToString(aBytes.substr(3));
  }
  if (aBytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
    const bool littleEndian = byte(0) == 0xFF;
    String out;
    out.reserve((aBytes.size() - 2) / 2);
    for (size_t i = 2; i + 1 < aBytes.size(); i += 2) {
      const char16_t lo = littleEndian ? byte(i) : byte(i + 1);
      const char16_t hi = littleEndian ? byte(i + 1) : byte(i);
      out.push_back(static_cast<char16_t>(hi << 8 | lo));
    }
    return out;
  }
  return platform::rtl::AnsiToString(aBytes, aCodePage);
}

bool ReadFileBytes(StringView aPath, std::string& aBytes) {
  std::ifstream in(platform::os::ToSysPath(aPath), std::ios::binary);
  if (!in) return false;
  aBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace framework
