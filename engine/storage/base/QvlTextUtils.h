// Text routines that know engine conventions: collation names, expression
// quoting, wildcards, definition items, number formats, HTML entities,
// umlauts and the word-length-prefixed UTF-16 strings of wide fields.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/storage/base/mkStrUtils.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;
using platform::rtl::StringView;

// ---------------------------------------------------------------------------
// Collations and characters

// Name: an English language name, optionally followed by "_CI"/"_CS" and
// then "_AI"/"_AS" (any case); "Quorvel" or "" is the built-in collation.
// True when the locale is known.
bool ParseCollationName(StringView Name, int32_t& Locale, TStrCmpOptions& Flags);

// Codes 32..255.
bool IsPrintableAnsiChar(char C);
bool IsDigitAnsi(char C);
// After Latin-1 upper-casing: A..Z, Ä, Ö, Ü or ß.
bool IsLetterChar(char16_t C);

// ---------------------------------------------------------------------------
// Quoting and matching

// S as a literal of expression text: enclosed in apostrophes, or in double
// quotes when its first quote character is an apostrophe; a quote character
// of the other kind starts a new literal joined by "+". "" gives two
// apostrophes.
String QuoteExprString(StringView S);
// "*" any sequence, "?" one character, others equal under Latin-1
// upper-casing. An empty Pattern matches everything.
bool MatchWildcards(StringView Text, StringView Pattern);

// ---------------------------------------------------------------------------
// Items of definition texts (Pos is 1-based and advances past each item)

// The next item of a comma list (brackets, braces and quotes nest); an item
// of the form {...} loses its braces. True when an item was found.
bool ExtractBracedListItem(StringView S, int& Pos, String& Item);
// The next item of an index field list: "-" in front sets Descending, a
// suffix ":n" gives Length n (0 when absent or not a number), a leading "$"
// goes, and {...} loses its braces. A ":" inside braces is not a suffix.
bool ExtractIndexFieldSpec(StringView S, int& Pos, String& Item, int32_t& Length,
                           bool& Descending);

// ---------------------------------------------------------------------------
// Padding and numbers (8-bit text)

// S cut from the end to at most N printable characters (codes 32 and up),
// then Fill appended up to N printable characters; at most 255 characters.
AnsiString PadRightShortStr(std::string_view S, int32_t N, char Fill);
// The same with the fill in front.
AnsiString PadLeftShortStr(std::string_view S, int32_t N, char Fill);
// S cut to Count characters, or, when shorter and Fill is not zero, Fill
// characters put in front up to Count.
AnsiString FitLeftAnsi(std::string_view S, int32_t Count, char Fill);
// Negative Scale: the general form with "."; else Scale decimals and ".".
AnsiString FloatToAnsiStr(int32_t Scale, double Value);
// 15 decimals and "."; at most MaxLen characters and a zero into Buf
// (MaxLen + 1 bytes).
void FloatToAnsiBuf(char* Buf, int32_t MaxLen, double Value);
// Value with Decimals (at most 11) decimals and DecimalChar; with a
// ThousandsSeparator other than zero, groups of three integer digits are
// separated (never after a sign); padded on the left with Fill to Width (at
// most 80).
void FormatNumberAnsi(int32_t Width, int32_t Decimals, char DecimalChar, AnsiString& S,
                      char ThousandsSeparator, char Fill, double Value);
// The longest text FormatNumberAnsi gives with that Width, whatever the
// value and the other arguments.
int32_t MostFormattedNumberLength(int32_t Width);
// Nearest Int32, halves to even; NaN and values above 2147483647 give
// 2147483647, values below -2147483647 give -2147483647.
int32_t RoundClamped(double Value);
// Count div 100, at least 1.
int32_t PercentStep(int32_t Count);
// The digit words of |N| joined by "*" (-205 gives two*zero*five).
String DigitsToWords(int32_t N);

// ---------------------------------------------------------------------------
// Strings

// S lengthened to Count characters with Pattern repeated from its start; S
// is never cut; an empty Pattern leaves S as it is.
String FillWithPattern(StringView S, StringView Pattern, int32_t Count);
String TrimLeftChar(StringView S, char16_t C);
String TrimRightChar(StringView S, char16_t C);
// All occurrences, left to right, each search continuing after the inserted
// replacement; an empty Pattern changes nothing.
void ReplaceAllStr(String& S, StringView Pattern, StringView Replacement);
// Characters in Allowed and characters of 256 and above stay; the others
// become HTML entities ("&amp;", "&eacute;", "&#128;") where they have one.
void EncodeHtmlEntities(String& S, StringView Allowed);
// Windows-1252: Ä/ä "AE", Ö/ö "OE", Ü/ü "UE", ß "SS"; "-" dropped.
void TransliterateUmlauts(AnsiString& S);

// ---------------------------------------------------------------------------
// Word-length-prefixed UTF-16 strings: a little-endian 16-bit count, then
// that many UTF-16 little-endian characters, no terminator.

inline constexpr int32_t kMaxPrefixedWideChars = 65535;

// The count; 0 for nil.
uint16_t PrefixedWideLength(const void* P);
// "" for nil or count 0.
String PrefixedWideToString(const void* P);
// Writes n = min(Length(S), MaxLen, 65535) and the characters; returns Dest
// (2 + 2n bytes written).
void* StringToPrefixedWide(void* Dest, StringView S, int32_t MaxLen);
// min(count, MaxLen) characters and a zero (Dest holds MaxLen + 1); nil
// Src gives the empty text.
char16_t* PrefixedWideToPWideChar(char16_t* Dest, const void* Src, int32_t MaxLen);
// Count and characters (2 + 2 * count bytes).
void CopyPrefixedWide(void* Dest, const void* Src);
// min(count, MaxLen) characters with that count.
void CopyPrefixedWideMax(void* Dest, const void* Src, int32_t MaxLen);

}  // namespace engine
