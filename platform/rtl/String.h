// Text types of the system: UTF-16 strings in memory, 8-bit strings in an
// explicit code page, UTF-8 only at the boundaries to the OS and libraries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::rtl {

using String = std::u16string;
using StringView = std::u16string_view;
// Bytes in a single-byte code page (Windows-1252 unless said otherwise).
using AnsiString = std::string;

// UTF-8 <-> UTF-16. Invalid sequences become U+FFFD; never throws.
String Utf8ToString(std::string_view utf8);
std::string StringToUtf8(StringView text);

// Plain ASCII to String (for literals built at run time).
String AsciiToString(std::string_view ascii);

// Code page numbers used by the system.
inline constexpr int kCodePage1252 = 1252;
inline constexpr int kCodePageOem850 = 850;

// The process's "ANSI code page" (default 1252), a setting.
int DefaultAnsiCodePage();
void SetDefaultAnsiCodePage(int codePage);

// 8-bit text in a code page <-> UTF-16 (850 through a fixed table, others
// through ICU converters). Characters the code page cannot hold become '?'.
// codePage 0 means the default ANSI code page.
String AnsiToString(std::string_view bytes, int codePage = 0);
AnsiString StringToAnsi(StringView text, int codePage = 0);

// Integer and float to and from text (run-time library IntToStr & co.).
String IntToStr(int64_t value);
String UIntToStr(uint64_t value);
String IntToHex(uint64_t value, int digits);
// Strict: the whole text (blanks around allowed) must be a decimal integer,
// or "$"/"0x" hex; raises EConvertError "'%s' is not a valid integer value".
int64_t StrToInt64(StringView text);
int32_t StrToInt(StringView text);
bool TryStrToInt64(StringView text, int64_t& value);
int32_t StrToIntDef(StringView text, int32_t def);

// Case mapping per code point (ICU u_toupper / u_tolower); "ß" stays "ß".
String UpperCase(StringView text);
String LowerCase(StringView text);
char16_t UpCase(char16_t c);
bool SameText(StringView a, StringView b);

String Trim(StringView text);
// Text in single quotes, each inner single quote doubled (an SQL string literal).
String QuotedStr(StringView text);
String TrimLeft(StringView text);
String TrimRight(StringView text);

// 1-based position of sub in text, 0 when absent (run-time library Pos).
size_t Pos(StringView sub, StringView text);

}  // namespace platform::rtl
