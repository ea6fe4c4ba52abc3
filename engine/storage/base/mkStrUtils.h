// The engine's text primitives: locale comparison under the case/accent/ligature
// flags, the built-in collation (locale 512), SQL LIKE, case mapping, the 850/1252
// tables, number text with a fixed point, item lists, small string/buffer routines.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;
using platform::rtl::StringView;

// The index of the first differing byte of two words that differ.
template <class TWord>
inline int32_t FirstDifferingByte(TWord A, TWord B) {
  const TWord diff = A ^ B;
  return (std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff)) / 8;
}

// The first position from From on (below Common) where two byte strings
// differ, or Common; identical runs are passed eight or four bytes at a time.
inline int32_t NextByteDifference(const char* A, const char* B, int32_t From, int32_t Common) {
  int32_t k = From;
  for (; k + 8 <= Common; k += 8) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, A + k, 8);
    std::memcpy(&b, B + k, 8);
    if (a != b) return k + FirstDifferingByte(a, b);
  }
  if (k + 4 <= Common) {
    uint32_t a = 0;
    uint32_t b = 0;
    std::memcpy(&a, A + k, 4);
    std::memcpy(&b, B + k, 4);
    if (a != b) return k + FirstDifferingByte(a, b);
    k += 4;
  }
  while (k < Common && A[k] == B[k]) ++k;
  return k;
}

// ---------------------------------------------------------------------------
// Locales and compare options

// The engine's own collation; never reaches the operating system.
inline constexpr int32_t kBuiltInLocale = 512;
inline constexpr char16_t kBuiltInLocaleName[] = u"Quorvel";
// LOCALE_INVARIANT.
inline constexpr int32_t kInvariantLocale = 127;

enum TStrCmpOption : uint8_t {
  scoCaseSensitive = 0,
  scoLigatureSensitive = 1,
  scoAccentSensitive = 2,
};

// A set of TStrCmpOption kept in one byte (bit n = option n), as stored.
class TStrCmpOptions {
 public:
  constexpr TStrCmpOptions() = default;
  constexpr TStrCmpOptions(std::initializer_list<TStrCmpOption> options) {
    for (const TStrCmpOption o : options) FBits = static_cast<uint8_t>(FBits | Bit(o));
  }
  static constexpr TStrCmpOptions FromByte(uint8_t bits) {
    TStrCmpOptions s;
    s.FBits = static_cast<uint8_t>(bits & 7);
    return s;
  }
  constexpr uint8_t ToByte() const { return FBits; }
  constexpr bool Contains(TStrCmpOption o) const { return (FBits & Bit(o)) != 0; }
  constexpr TStrCmpOptions operator+(TStrCmpOptions other) const {
    return FromByte(static_cast<uint8_t>(FBits | other.FBits));
  }
  constexpr TStrCmpOptions operator-(TStrCmpOptions other) const {
    return FromByte(static_cast<uint8_t>(FBits & ~other.FBits));
  }
  constexpr bool operator==(const TStrCmpOptions&) const = default;

 private:
  static constexpr uint8_t Bit(TStrCmpOption o) { return static_cast<uint8_t>(1u << o); }
  uint8_t FBits = 0;
};

// The run-time library's format settings of the invariant locale with "."
// as decimal separator (used by FloatToStrDot).
const platform::rtl::TFormatSettings& InvariantFormatSettings();

// ---------------------------------------------------------------------------
// Locale comparison. Lengths count characters; a negative length means the
// buffer is zero-terminated and is measured first. Results are -1, 0 or 1.
// Locale 512 uses the built-in collation; other locales go through ICU and
// raise platform::rtl::Exception "Locale %d (%s) is not supported on this
// computer." when the locale is unknown.

int LocaleCompareBufA(const char* Buf1, const char* Buf2, int Len1, TStrCmpOptions Flags,
                      int32_t Locale, int Len2);
int LocaleCompareBufW(const char16_t* Buf1, const char16_t* Buf2, int Len1,
                      TStrCmpOptions Flags, int32_t Locale, int Len2);

// Compares the beginning of Text with Pattern; 0 when Pattern matches, and
// Consumed is then the number of Text characters that matched.
int LocalePrefixCompareA(const char* Text, const char* Pattern, int TextLen, int& Consumed,
                         TStrCmpOptions Flags, int32_t Locale, int PatternLen);
int LocalePrefixCompareW(const char16_t* Text, const char16_t* Pattern, int TextLen,
                         int& Consumed, TStrCmpOptions Flags, int32_t Locale, int PatternLen);

// Built-in collation, case- and accent-insensitive: the comparison of names
// of tables, columns, indexes, symbols and definitions. -1, 0 or 1.
int CompareTextBuiltIn(StringView S1, StringView S2);
int CompareNamesBuiltIn(StringView S1, StringView S2);
// The same for 8-bit (Windows-1252) short strings.
int CompareShortTextBuiltIn(std::string_view S1, std::string_view S2);
// The same with compare options (what the locale comparison of the built-in
// collation gives for texts without a closing zero).
int CompareShortTextBuiltIn(std::string_view S1, std::string_view S2, TStrCmpOptions Flags);
// The weight (1..255) the built-in collation under Flags gives an 8-bit code
// that is weighed on its own, so that texts of such codes compare as their
// weight sequences; 0 for a code that is not (0, 127, a ligature or an
// accent the options attend to).
uint8_t BuiltInPlainWeight(unsigned char C, TStrCmpOptions Flags);

// SQL LIKE. A zero EscapeChar, AnyStringChar or AnyChar means "none".
// Runs in O(TextLen x PatternLen) whatever the pattern.
bool MatchLikeW(const char16_t* Text, const char16_t* Pattern, int TextLen, char16_t EscapeChar,
                char16_t AnyStringChar, char16_t AnyChar, TStrCmpOptions Flags, int32_t Locale,
                int PatternLen);
bool MatchLikeA(const char* Text, const char* Pattern, int TextLen, char EscapeChar,
                char AnyStringChar, char AnyChar, TStrCmpOptions Flags, int32_t Locale,
                int PatternLen);

// SQL LIKE of many 8-bit texts against one pattern, split once: Matches
// answers as MatchLikeA with the same pattern, characters, flags and locale.
class TLikeMatcherA {
 public:
  TLikeMatcherA(std::string_view Pattern, char EscapeChar, char AnyStringChar, char AnyChar, TStrCmpOptions Flags,
                int32_t Locale);
  ~TLikeMatcherA();
  TLikeMatcherA(const TLikeMatcherA&) = delete;
  TLikeMatcherA& operator=(const TLikeMatcherA&) = delete;

  bool Matches(const char* Text, int TextLen) const;

 private:
  struct TCompiled;
  std::unique_ptr<TCompiled> F;
};

// ---------------------------------------------------------------------------
// Case mapping and folding

// a..z, à..ö, ø..þ to upper case; ÿ to Ÿ (0x9F in 8-bit, U+0178 wide).
char UpCaseLatin1A(char C);
char16_t UpCaseLatin1W(char16_t C);
// A..Z, À..Ö, Ø..Þ to lower case; Ÿ to ÿ.
char LowCaseLatin1A(char C);
char16_t LowCaseLatin1W(char16_t C);
// a..z only.
char16_t UpCaseAsciiW(char16_t C);

// Case mapping of SourceLen characters into Dest (DestLen characters).
// Returns the number of characters written; DestLen 0 asks for the size
// needed. A too small Dest raises platform::rtl::EOSError (122).
int UpperCaseBufA(char* Dest, const char* Source, int DestLen, int32_t Locale, int SourceLen);
int UpperCaseBufW(char16_t* Dest, const char16_t* Source, int DestLen, int32_t Locale,
                  int SourceLen);
int LowerCaseBufA(char* Dest, const char* Source, int DestLen, int32_t Locale, int SourceLen);
int LowerCaseBufW(char16_t* Dest, const char16_t* Source, int DestLen, int32_t Locale,
                  int SourceLen);

// Text with ligatures (æ, œ, ß, ĳ, ﬁ, ...) expanded; a plain copy under the
// built-in locale. SourceLen negative: zero-terminated.
AnsiString ExpandLigaturesA(const char* Source, int SourceLen, int32_t Locale);
String ExpandLigaturesW(const char16_t* Source, int SourceLen, int32_t Locale);

// UTF-16 to a code page, "?" for characters the code page cannot hold; a
// base character with nonspacing marks is precomposed first ("?" if it has
// no precomposed form). No best-fit replacements.
// Returns bytes written (DestLen 0: bytes needed). SourceLen negative:
// zero-terminated (the zero is not converted).
int WideToMultiByte(char* Dest, const char16_t* Source, int DestLen, int CodePage,
                    int SourceLen);

// True when each of the first N characters is below 256.
bool IsLatin1Text(const char16_t* Buffer, int N);

// ---------------------------------------------------------------------------
// Locale names

// 512 for "Quorvel", else the first operating-system locale whose English
// language name equals Name (case-insensitive); 0 when none.
int32_t LocaleIdOfName(StringView Name);
// "Quorvel" for 512, else the English language name (at most 8 characters),
// else empty.
String LocaleNameOf(int32_t Locale);
// 1252 for 512, else the locale's ANSI code page; 0 when unknown.
int CodePageOfLocale(int32_t Locale);

// ---------------------------------------------------------------------------
// Identifier characters

// After Latin-1 upper-casing: "-", digits, "@".."Z", "_", Ä, Ö, Ü, ß (so
// lower-case letters and ä, ö, ü pass too).
bool IsIdentCharA(char C);
bool IsIdentCharW(char16_t C);

// ---------------------------------------------------------------------------
// Code pages 850 (OEM) and 1252 (ANSI)

char OemToAnsiChar(char C);
char AnsiToOemChar(char C);
void OemToAnsiShortStr(AnsiString& S);
void OemToAnsiStr(AnsiString& S);
void AnsiToOemStr(AnsiString& S);
void OemToAnsiPChar(char* S);
// Only characters below 256 are mapped.
void OemToAnsiWideStr(String& S);
void AnsiToOemWideStr(String& S);

// ---------------------------------------------------------------------------
// Positions, replacing, trimming (positions are 1-based; 0 = absent)

int CharPosFrom(char16_t C, StringView S, int Start);
int AnsiCharPosFrom(char C, std::string_view S, int Start);
// As AnsiCharPosFrom, but Length(S) + 1 when absent.
int AnsiCharScanFrom(char C, std::string_view S, int Start);
int PosFrom(StringView Sub, StringView S, int Offset);
int AnsiPosFrom(std::string_view Sub, std::string_view S, int Offset);
// Occurrences of Sub in S, overlapping ones included.
int CountSubStr(StringView Sub, StringView S);
int LastCharPos(char16_t C, StringView S);
void ReplaceChar(String& S, char16_t OldChar, char16_t NewChar);
// Zero-terminated buffer.
void ReplaceCharBuf(char16_t* Buf, char16_t OldChar, char16_t NewChar);
// Remove characters below 33.
AnsiString TrimAnsiStr(std::string_view S);
AnsiString TrimRightAnsiStr(std::string_view S);
// Count characters from Index (1-based); cut to what S holds.
AnsiString CopyAnsiChars(std::string_view Source, int Index, int Count);
String CopyWideChars(StringView Source, int Index, int Count);
// 1-based character index of (Line, Column); CR, LF and CR LF end a line;
// -1 when the line or the column does not exist.
int LineColumnToIndex(StringView Text, int Line, int Column);

// ---------------------------------------------------------------------------
// Items of separated lists. Pos is 1-based and advances past each item.

bool ExtractNextItem(StringView S, char16_t Separator, char16_t Quote, String& Item, int& Pos);
// 1 = item, 0 = end, -1 = unbalanced brackets.
int ExtractNextNestedItem(StringView S, char16_t Separator, StringView Openers, String& Item,
                          int& Pos);
void SplitItemsToList(StringView S, char16_t Separator, char16_t Quote,
                      std::vector<String>& List);
// Separator or Quote zero: none.
String JoinItems(const std::vector<String>& List, char16_t Separator, char16_t Quote);

// ---------------------------------------------------------------------------
// Numbers

// Whole numbers without decimals, else up to 15 significant digits without
// trailing zeros; never an exponent. Uses the process's decimal separator.
String FloatToPlainStr(double Value);
// Float to text with the invariant settings ("." separator).
String FloatToStrDot(double Value);
// Text with "." as decimal separator to Double; EConvertError
// "Invalid double: "%s"" on malformed text.
double StrToFloatDot(StringView S);
double AnsiStrToFloatDot(std::string_view S);
bool TryStrToFloatDot(StringView S, double& Value);
bool TryAnsiStrToFloatDot(std::string_view S, double& Value);
// Val-style parse; EConvertError "%s is not a valid floating point number".
double ValAnsiStrToFloat(std::string_view S);
bool TryShortStrToInt(std::string_view S, int32_t& Value);
bool TryTextToInt64(StringView S, int64_t& Value);
// Random letters a..z, length MinLen + Random(MaxLen - MinLen + 1), from the
// run-time library's generator (platform::rtl::Random).
String RandomLowerCaseStr(int MinLen, int MaxLen);
AnsiString RandomLowerCaseAnsiStr(int MinLen, int MaxLen);

// ---------------------------------------------------------------------------
// Zero-terminated wide buffers

int WideStrLen(const char16_t* S);
char16_t* WideStrCopy(char16_t* Dest, const char16_t* Source);
// At most MaxLen characters, then a zero.
char16_t* WideStrLCopy(char16_t* Dest, const char16_t* Source, int MaxLen);
bool IsEmptyWideBuf(const char16_t* S);
char16_t* StrToWideBuf(char16_t* Dest, StringView S);
char16_t* StrToWideBufMax(char16_t* Dest, StringView S, int MaxLen);
// Low bytes of up to MaxLen (at most 255) characters, stopping at a zero.
void WideBufToShortStr(AnsiString& Dest, const char16_t* Source, int MaxLen);
void StrToShortStr(AnsiString& Dest, StringView Source, int MaxLen);
// Low bytes of up to MaxLen characters, then a zero byte; returns Dest.
char* WideBufToAnsiBuf(char* Dest, const char16_t* Source, int MaxLen);
char* StrToAnsiBuf(char* Dest, StringView S);
char* StrToAnsiBufMax(char* Dest, StringView S, int MaxLen);

}  // namespace engine
