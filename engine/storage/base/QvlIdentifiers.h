// Identifier rules for tables, indexes and columns: 1 to 39 letters (German
// umlauts included), digits, "-", "_" and "ß", beginning with a letter. The
// procedural-language scanner has its own rule.
#pragma once

#include <cstdint>

#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;
using platform::rtl::StringView;

inline constexpr int32_t kMaxIdentifierLength = 39;

// False for A..Z, a..z, Ä, Ö, Ü, ä, ö, ü; True for everything else (ß too).
bool IsNotIdentLetter(char16_t C);
// False for the letters above, digits, "-", "_" and "ß"; True otherwise.
bool IsBadIdentChar(char16_t C);
// 0 valid; 1 length not 1..39; 2 first character not a letter or a bad
// character.
int32_t CheckIdentifier(StringView Name);
// A first character that is not a letter becomes "A"; later characters are
// kept when allowed, a blank becomes "_", other bad characters are dropped.
// The length is not cut.
String ToValidIdentifier(StringView Name);

}  // namespace engine
