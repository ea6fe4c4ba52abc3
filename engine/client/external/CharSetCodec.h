// Field texts to and from the bytes of a text or dBase file in one of the
// character sets of external tables. OEM bytes go through the engine's
// 850/1252 table and code page 1252, once in each direction.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/client/external/ExternalTable.h"

namespace engine {

class TCharSetCodec {
 public:
  explicit TCharSetCodec(TQvlCharSet CharSet);

  TQvlCharSet CharSet() const { return FCharSet; }
  // Replaces Text by the characters of Bytes; malformed UTF-8 gives U+FFFD.
  void Decode(std::string_view Bytes, String& Text) const;
  String Decode(std::string_view Bytes) const {
    String text;
    Decode(Bytes, text);
    return text;
  }
  // Appends the bytes of Text; a character the code page lacks becomes "?".
  void EncodeAppend(StringView Text, std::string& Bytes) const;
  std::string Encode(StringView Text) const {
    std::string bytes;
    EncodeAppend(Text, bytes);
    return bytes;
  }

 private:
  TQvlCharSet FCharSet;
  // Single-byte sets: byte to character, and character to byte (0 where
  // the set has no byte for it, except for the character 0 itself).
  std::array<char16_t, 256> FDecode{};
  std::vector<uint8_t> FEncode;
};

}  // namespace engine
