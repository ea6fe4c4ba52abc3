// String tools of the framework: cleaning texts, German umlauts to ASCII,
// random texts, and a case-insensitive comparer for string dictionaries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rtl/String.h"

namespace framework {

using platform::rtl::String;
using platform::rtl::StringView;

class TStringTools {
 public:
  TStringTools() = delete;

  // Every character of s not in allowedChars becomes aReplaceWith.
  static String CleanUpString(StringView s, char16_t aReplaceWith, StringView allowedChars);
  // Umlauts and "ß" spelt out, accents dropped ("é" -> "e"), anything else
  // outside ASCII becomes "?".
  static String NormalizeToASCII(StringView s);
  // len characters drawn uniformly from charSet with the library's generator;
  // empty for len <= 0 or an empty charSet.
  static String RandomString(int32_t len, StringView charSet);
};

// Equality and hash on the upper-case forms; serves as both Hash and KeyEqual
// of an unordered map keyed by String.
class TStringDictionaryIgnoreCaseComparer {
 public:
  using is_transparent = void;

  static bool Equals(StringView Left, StringView Right);
  static size_t GetHashCode(StringView Value);

  bool operator()(StringView Left, StringView Right) const { return Equals(Left, Right); }
  size_t operator()(StringView Value) const { return GetHashCode(Value); }
};

}  // namespace framework
