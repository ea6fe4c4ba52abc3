// Engine text helpers. Number texts use the invariant "." and are converted
// to 8-bit text as plain ASCII; prefixed wide strings are read and written
// byte by byte in little-endian order.

#include "engine/storage/base/QvlTextUtils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/rtl/Format.h"
#include "platform/rtl/Math.h"

namespace engine {

namespace {

// Converts text and numbers to and from the engine's notations, in free functions that keep no
// state between calls. Results are returned as new strings or go into strings and buffers the
// caller supplies, and the helpers in the unnamed namespace hold the rules that several functions
// share. Fixed-decimal numbers start in FixedDot and are then grouped or padded as text, both
// short-string paddings cut through CutToPrintable, and prefixed wide strings pass through
// ReadWord and WriteWord. The two item readers advance a position the caller owns, so a list is
// read by repeating the call with the same Pos until it returns false.
constexpr StringView kBraceOpeners = u"([{'\"";
constexpr size_t kShortStrMax = 255;
// FormatNumberAnsi clamps to this limit and the next, and MostFormattedNumberLength computes from
// both, so a change here moves the text and the promised length together.
constexpr int32_t kMaxNumberDecimals = 11;
constexpr int32_t kMaxNumberWidth = 80;

// Some names differ only in case (193 is Aacute, 225 is aacute), so their spelling must stay
// exact.
constexpr std::array<std::pair<uint8_t, const char16_t*>, 51> kHtmlEntities{{
    {34, u"quot"},    {38, u"amp"},     {60, u"lt"},      {62, u"gt"},      {162, u"cent"},
    {169, u"copy"},   {192, u"Agrave"}, {193, u"Aacute"}, {194, u"Acirc"},  {196, u"Auml"},
    {197, u"Aring"},  {198, u"AElig"},  {200, u"Egrave"}, {201, u"Eacute"}, {202, u"Ecirc"},
    {204, u"Igrave"}, {205, u"Iacute"}, {206, u"Icirc"},  {209, u"Ntilde"}, {210, u"Ograve"},
    {211, u"Oacute"}, {212, u"Ocirc"},  {214, u"Ouml"},   {216, u"Oslash"}, {217, u"Ugrave"},
    {218, u"Uacute"}, {219, u"Ucirc"},  {220, u"Uuml"},   {223, u"szlig"},  {224, u"agrave"},
    {225, u"aacute"}, {226, u"acirc"},  {228, u"auml"},   {229, u"aring"},  {230, u"aelig"},
    {232, u"egrave"}, {233, u"eacute"}, {234, u"ecirc"},  {236, u"igrave"}, {237, u"iacute"},
    {238, u"icirc"},  {241, u"ntilde"}, {242, u"ograve"}, {243, u"oacute"}, {244, u"ocirc"},
    {246, u"ouml"},   {248, u"oslash"}, {249, u"ugrave"}, {250, u"uacute"}, {251, u"ucirc"},
    {252, u"uuml"},
}};

constexpr std::array<const char16_t*, 10> kDigitWords{
    u"zero", u"one", u"two", u"three", u"four", u"five", u"six", u"seven", u"eight", u"nine"};

const char16_t* HtmlEntityName(char16_t C) {
  for (const auto& [code, name] : kHtmlEntities)
    if (code == C) return name;
  return nullptr;
}

// Only the tail of S is upper-cased, so Suffix must be passed in upper case: "_as" at the end of S
// matches "_AS".
bool EndsWithUpper(StringView S, StringView Suffix) {
  if (S.size() < Suffix.size()) return false;
  const StringView tail = S.substr(S.size() - Suffix.size());
  for (size_t i = 0; i < tail.size(); ++i)
    if (platform::rtl::UpCase(tail[i]) != Suffix[i]) return false;
  return true;
}

bool IsQuote(char16_t C) { return C == u'\'' || C == u'"'; }

// Optional sign and decimal digits within Int32; false otherwise.
bool ParseInt32(StringView S, int32_t& Value) {
  size_t i = 0;
  bool negative = false;
  if (i < S.size() && (S[i] == u'-' || S[i] == u'+')) negative = S[i++] == u'-';
  // An empty text or a lone sign is no number. Value is left untouched whenever the result is
  // false.
  if (i == S.size()) return false;
  int64_t v = 0;
  for (; i < S.size(); ++i) {
    if (S[i] < u'0' || S[i] > u'9') return false;
    v = v * 10 + (S[i] - u'0');
    // Checking after each digit stops a long run of digits before the 64-bit value can overflow.
    // The bound is one above INT32_MAX so that "-2147483648" gets through; the range test after
    // the sign is applied turns away "2147483648".
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  Value = static_cast<int32_t>(v);
  return true;
}

size_t PrintableCount(std::string_view S) {
  return static_cast<size_t>(std::count_if(S.begin(), S.end(), IsPrintableAnsiChar));
}

// S cut from the end until at most N printable characters remain; Missing
// gets the number of printable characters still lacking.
AnsiString CutToPrintable(std::string_view S, int32_t N, size_t& Missing) {
  const size_t limit = static_cast<size_t>(std::clamp<int32_t>(N, 0, kShortStrMax));
  AnsiString s(S.substr(0, kShortStrMax));
  size_t printable = PrintableCount(s);
  // Codes below 32 take up bytes but do not count, and they are removed only when a surplus
  // printable character stands before them. With N = 2, "ab", code 1, "c" loses just the "c" and
  // keeps three bytes.
  while (printable > limit) {
    if (IsPrintableAnsiChar(s.back())) --printable;
    s.pop_back();
  }
  // The loop has brought printable down to limit or less, so the subtraction cannot wrap. The
  // second bound keeps the padded text within 255 bytes: 245 printable characters and 10 control
  // codes with N = 255 leave no room, so Missing is 0 and not 10.
  Missing = std::min(limit - printable, kShortStrMax - s.size());
  return s;
}

AnsiString AsciiOf(StringView S) {
  AnsiString out;
  out.reserve(S.size());
  for (const char16_t c : S) out += static_cast<char>(c < 128 ? c : u'?');
  return out;
}

// Fixed notation with Decimals decimals and "." (the run-time library's
// rounding: half away from zero on 15 significant digits).
AnsiString FixedDot(double Value, int32_t Decimals) {
  return AsciiOf(platform::rtl::FloatToStrF(Value, Decimals, InvariantFormatSettings()));
}

// Combining single bytes means P needs no alignment and the host's byte order does not matter.
uint16_t ReadWord(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }

void WriteWord(uint8_t* P, uint16_t V) {
  P[0] = static_cast<uint8_t>(V & 0xFF);
  P[1] = static_cast<uint8_t>(V >> 8);
}

// A negative MaxLen becomes 0 before the cast, which would otherwise turn it into a huge size and
// lift the limit.
size_t ClampedCount(size_t Count, int32_t MaxLen) {
  return std::min(Count, static_cast<size_t>(std::max(MaxLen, 0)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Collations and characters

bool ParseCollationName(StringView Name, int32_t& Locale, TStrCmpOptions& Flags) {
  String name(Name.empty() ? StringView(kBuiltInLocaleName) : Name);
  Flags = {};
  if (name == kBuiltInLocaleName) {
    Locale = kBuiltInLocale;
    Flags = {scoLigatureSensitive, scoAccentSensitive};
    return true;
  }
  // Suffixes are cut from the end, so the accent suffix has to be tested before the case suffix.
  // "Danish_cs_ai" loses "_ai", then "_cs", and looks up "Danish" as case-sensitive and
  // accent-insensitive.
  if (EndsWithUpper(name, u"_AS")) {
    name.resize(name.size() - 3);
    Flags = Flags + TStrCmpOptions{scoAccentSensitive};
  } else if (EndsWithUpper(name, u"_AI")) {
    name.resize(name.size() - 3);
  } else {
    // Without a suffix, accents count; a missing case suffix below leaves case ignored.
    Flags = Flags + TStrCmpOptions{scoAccentSensitive};
  }
  if (EndsWithUpper(name, u"_CS")) {
    name.resize(name.size() - 3);
    Flags = Flags + TStrCmpOptions{scoCaseSensitive};
  } else if (EndsWithUpper(name, u"_CI")) {
    name.resize(name.size() - 3);
  }
  Locale = LocaleIdOfName(name);
  // Flags and Locale have been overwritten even when the name turns out to be unknown.
  return Locale != 0;
}

// Where char is signed, codes from 128 up are negative and would fail the comparison without the
// cast.
bool IsPrintableAnsiChar(char C) { return static_cast<uint8_t>(C) >= 32; }

bool IsDigitAnsi(char C) { return C >= '0' && C <= '9'; }

bool IsLetterChar(char16_t C) {
  const char16_t u = UpCaseLatin1W(C);
  return (u >= u'A' && u <= u'Z') || u == u'\u00C4' || u == u'\u00D6' || u == u'\u00DC' ||
         u == u'\u00DF';
}

// ---------------------------------------------------------------------------
// Quoting and matching

String QuoteExprString(StringView S) {
  // This opening apostrophe is provisional: the first quote character found may still change it.
  String out(1, u'\'');
  size_t literalStart = 0;
  char16_t open = u'\'';
  char16_t previousQuote = 0;
  for (const char16_t c : S) {
    if (!IsQuote(c)) {
      out += c;
      continue;
    }
    if (previousQuote == 0) {
      if (c == u'\'') open = u'"';
      out[literalStart] = open;
    } else if (c != previousQuote) {
      out += open;
      out += u'+';
      // A literal holds one kind of quote and is enclosed in the other, so nothing needs escaping.
      // For a'b"c the first literal becomes "a'b" and the second '"c', giving "a'b"+'"c'.
      open = c == u'\'' ? u'"' : u'\'';
      literalStart = out.size();
      out += open;
    }
    out += c;
    previousQuote = c;
  }
  out += open;
  return out;
}

bool MatchWildcards(StringView Text, StringView Pattern) {
  if (Pattern.empty()) return true;
  // Greedy match with one remembered star: O(Text x Pattern) at worst.
  size_t t = 0, p = 0;
  size_t starP = StringView::npos, starT = 0;
  while (t < Text.size()) {
    // The star is tested first, so a "*" in Pattern is a wildcard even where Text also has a "*".
    if (p < Pattern.size() && Pattern[p] == u'*') {
      starP = p++;
      starT = t;
    } else if (p < Pattern.size() &&
               (Pattern[p] == u'?' || UpCaseLatin1W(Pattern[p]) == UpCaseLatin1W(Text[t]))) {
      ++p;
      ++t;
    } else if (starP != StringView::npos) {
      // On a mismatch the last star takes one more character and matching resumes just behind it.
      // For "abcb" against "*b", the first "b" matches too early; the star then grows over "abc"
      // and the final "b" fits. Earlier stars need no retry, as the latest one can absorb whatever
      // they could.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < Pattern.size() && Pattern[p] == u'*') ++p;
  // Text is used up here, so what remains of Pattern may only be stars, which match nothing; this
  // is also how an empty Text matches "*".
  return p == Pattern.size();
}

// ---------------------------------------------------------------------------
// Items of definition texts

bool ExtractBracedListItem(StringView S, int& Pos, String& Item) {
  if (ExtractNextNestedItem(S, u',', kBraceOpeners, Item, Pos) != 1) return false;
  // The size test keeps a lone brace from being treated as a pair. "{a,b},c" gives "a,b" first,
  // because the comma inside the braces does not split.
  if (Item.size() > 1 && Item.front() == u'{' && Item.back() == u'}')
    Item = Item.substr(1, Item.size() - 2);
  return true;
}

bool ExtractIndexFieldSpec(StringView S, int& Pos, String& Item, int32_t& Length,
                           bool& Descending) {
  Length = 0;
  Descending = false;
  if (ExtractNextNestedItem(S, u',', kBraceOpeners, Item, Pos) != 1) return false;
  // The parts come off from the outside in: sign, length suffix, "$", then braces. "-$Name:20"
  // becomes "Name" with Descending true and Length 20.
  if (!Item.empty() && Item.front() == u'-') {
    Descending = true;
    Item.erase(0, 1);
  }
  const size_t colon = Item.rfind(u':');
  const size_t closingBrace = Item.rfind(u'}');
  // The last colon decides. In "{a:b}" it lies before the closing brace and belongs to the item;
  // in "{a:b}:20" it lies behind, so Length is 20 and the item "a:b".
  const bool insideBraces =
      !Item.empty() && Item.front() == u'{' && closingBrace != String::npos && colon < closingBrace;
  if (colon != String::npos && !insideBraces) {
    int32_t n = 0;
    // The suffix is removed even if it is not a number: "Name:x" gives "Name" with Length 0.
    Length = ParseInt32(StringView(Item).substr(colon + 1), n) ? n : 0;
    Item.erase(colon);
  }
  if (Item.size() > 1 && Item.front() == u'$') Item.erase(0, 1);
  if (Item.size() > 1 && Item.front() == u'{') Item = Item.substr(1, Item.size() - 2);
  return true;
}

// ---------------------------------------------------------------------------
// Padding and numbers

AnsiString PadRightShortStr(std::string_view S, int32_t N, char Fill) {
  size_t missing = 0;
  AnsiString s = CutToPrintable(S, N, missing);
  s.append(missing, Fill);
  return s;
}

AnsiString PadLeftShortStr(std::string_view S, int32_t N, char Fill) {
  size_t missing = 0;
  const AnsiString s = CutToPrintable(S, N, missing);
  return AnsiString(missing, Fill) + s;
}

AnsiString FitLeftAnsi(std::string_view S, int32_t Count, char Fill) {
  const size_t count = static_cast<size_t>(std::max(Count, 0));
  if (S.size() >= count) return AnsiString(S.substr(0, count));
  if (Fill == 0) return AnsiString(S);
  return AnsiString(count - S.size(), Fill) + AnsiString(S);
}

AnsiString FloatToAnsiStr(int32_t Scale, double Value) {
  if (Scale < 0) return AsciiOf(FloatToStrDot(Value));
  return FixedDot(Value, Scale);
}

// The terminator is written even when MaxLen is 0 or negative, so Buf needs at least one byte.
void FloatToAnsiBuf(char* Buf, int32_t MaxLen, double Value) {
  const AnsiString text = FixedDot(Value, 15);
  const size_t n = ClampedCount(text.size(), MaxLen);
  std::memcpy(Buf, text.data(), n);
  Buf[n] = 0;
}

// Thousands separators: from the decimal position, step back three
// characters while more than three characters precede; each time the
// character just before the new position is a digit, the separator goes in
// there. (So 1234 gives 1,234 and -123 stays -123.)
void FormatNumberAnsi(int32_t Width, int32_t Decimals, char DecimalChar, AnsiString& S,
                      char ThousandsSeparator, char Fill, double Value) {
  const int32_t decimals = std::clamp(Decimals, 0, kMaxNumberDecimals);
  S = FixedDot(Value, decimals);
  // The position is taken before DecimalChar replaces the point, so grouping works with whatever
  // character is chosen.
  const size_t point = S.find('.');
  if (decimals > 0 && point != AnsiString::npos) S[point] = DecimalChar;
  if (ThousandsSeparator != 0) {
    const size_t end = point == AnsiString::npos ? S.size() : point;
    const bool plainNumber =
        std::all_of(S.begin() + (S[0] == '-' ? 1 : 0), S.begin() + static_cast<std::ptrdiff_t>(end),
                    IsDigitAnsi);
    // Working from right to left leaves the positions still to be visited unmoved by an insertion:
    // 1234567 becomes 1234,567 and then 1,234,567. Texts with anything but digits before the
    // point, such as an exponent, are not grouped.
    for (size_t i = end; plainNumber && i > 3;) {
      i -= 3;
      if (IsDigitAnsi(S[i - 1])) S.insert(i, 1, ThousandsSeparator);
    }
  }
  const int32_t width = std::clamp(Width, 0, kMaxNumberWidth);
  // FitLeftAnsi cuts longer texts, so it is called only for shorter ones; a number wider than
  // Width keeps all its digits.
  if (S.size() < static_cast<size_t>(width)) S = FitLeftAnsi(S, width, Fill);
}

int32_t MostFormattedNumberLength(int32_t Width) {
  // Fixed digits only below 10^15 (at most 16 digits and 5 separators
  // after rounding), a sign, the point and the decimals; larger values take
  // the shorter general form.
  constexpr int32_t kLongestNumber = 1 + 16 + 5 + 1 + kMaxNumberDecimals;
  // The sum is 34, so Width 10 gives 34, 50 gives 50 and 100 gives 80.
  return std::max(kLongestNumber, std::clamp(Width, 0, kMaxNumberWidth));
}

int32_t RoundClamped(double Value) {
  constexpr double kMax = 2147483647.0;
  // NaN fails every comparison and would reach the integer cast, where the result is undefined, so
  // it is caught by name.
  if (std::isnan(Value) || Value > kMax) return INT32_MAX;
  if (Value < -kMax) return -INT32_MAX;
  return static_cast<int32_t>(std::clamp(platform::rtl::RoundHalfEven(Value), -kMax, kMax));
}

int32_t PercentStep(int32_t Count) {
  const int32_t step = Count / 100;
  // The result is never 0 and can serve as a divisor: 99 gives 1, 250 gives 2.
  return step == 0 ? 1 : step;
}

String DigitsToWords(int32_t N) {
  // N is widened before it is negated, since the lowest Int32 has no positive counterpart in 32
  // bits.
  const String digits = platform::rtl::UIntToStr(
      static_cast<uint64_t>(N < 0 ? -static_cast<int64_t>(N) : static_cast<int64_t>(N)));
  String out;
  for (const char16_t d : digits) {
    if (!out.empty()) out += u'*';
    out += kDigitWords[static_cast<size_t>(d - u'0')];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Strings

String FillWithPattern(StringView S, StringView Pattern, int32_t Count) {
  String out(S);
  if (Pattern.empty()) return out;
  // The pattern starts afresh behind S, whatever the length of S: "ab" filled with "xyz" to 6
  // gives "abxyzx".
  for (size_t k = 0; out.size() < static_cast<size_t>(std::max(Count, 0)); ++k)
    out += Pattern[k % Pattern.size()];
  return out;
}

String TrimLeftChar(StringView S, char16_t C) {
  const size_t first = S.find_first_not_of(C);
  return first == StringView::npos ? String() : String(S.substr(first));
}

String TrimRightChar(StringView S, char16_t C) {
  const size_t last = S.find_last_not_of(C);
  return last == StringView::npos ? String() : String(S.substr(0, last + 1));
}

void ReplaceAllStr(String& S, StringView Pattern, StringView Replacement) {
  if (Pattern.empty()) return;
  String out;
  size_t from = 0;
  for (size_t at = S.find(Pattern); at != String::npos; at = S.find(Pattern, from)) {
    out.append(S, from, at - from);
    out += Replacement;
    from = at + Pattern.size();
  }
  out.append(S, from, String::npos);
  // S is replaced only now, so Pattern and Replacement may be views into S itself.
  S = std::move(out);
}

void EncodeHtmlEntities(String& S, StringView Allowed) {
  String out;
  out.reserve(S.size());
  for (const char16_t c : S) {
    // Allowed is consulted before the entity table, so listing "&" there keeps existing entities
    // intact; otherwise "&amp;" becomes "&amp;amp;".
    if (c >= 256 || Allowed.find(c) != StringView::npos) {
      out += c;
    } else if (const char16_t* name = HtmlEntityName(c)) {
      out += u'&';
      out += name;
      out += u';';
    } else if (c >= 128) {
      out += u"&#" + platform::rtl::IntToStr(c) + u";";
    } else {
      out += c;
    }
  }
  S = std::move(out);
}

void TransliterateUmlauts(AnsiString& S) {
  AnsiString out;
  out.reserve(S.size());
  for (const char c : S) {
    // The labels lie above 127, so a signed char would not match them without the cast.
    switch (static_cast<uint8_t>(c)) {
      case 0xC4: case 0xE4: out += "AE"; break;
      case 0xD6: case 0xF6: out += "OE"; break;
      case 0xDC: case 0xFC: out += "UE"; break;
      case 0xDF: out += "SS"; break;
      case '-': break;
      default: out += c; break;
    }
  }
  S = std::move(out);
}

// ---------------------------------------------------------------------------
// Word-length-prefixed UTF-16 strings

uint16_t PrefixedWideLength(const void* P) {
  return P == nullptr ? 0 : ReadWord(static_cast<const uint8_t*>(P));
}

String PrefixedWideToString(const void* P) {
  const uint16_t n = PrefixedWideLength(P);
  // Returning here also covers a null P, which must not reach the pointer arithmetic below.
  if (n == 0) return {};
  String out(n, u'\0');
  const auto* chars = static_cast<const uint8_t*>(P) + 2;
  for (size_t i = 0; i < n; ++i) out[i] = ReadWord(chars + 2 * i);
  return out;
}

void* StringToPrefixedWide(void* Dest, StringView S, int32_t MaxLen) {
  // The count field has 16 bits; a larger count would be stored truncated and no longer agree with
  // the characters.
  const size_t n = std::min(ClampedCount(S.size(), MaxLen),
                            static_cast<size_t>(kMaxPrefixedWideChars));
  auto* p = static_cast<uint8_t*>(Dest);
  WriteWord(p, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) WriteWord(p + 2 + 2 * i, S[i]);
  return Dest;
}

char16_t* PrefixedWideToPWideChar(char16_t* Dest, const void* Src, int32_t MaxLen) {
  const size_t n = ClampedCount(PrefixedWideLength(Src), MaxLen);
  for (size_t i = 0; i < n; ++i) Dest[i] = ReadWord(static_cast<const uint8_t*>(Src) + 2 + 2 * i);
  Dest[n] = 0;
  return Dest;
}

void CopyPrefixedWide(void* Dest, const void* Src) {
  // Src must point to a real count, as its two bytes are copied even for an empty string.
  std::memmove(Dest, Src, 2 + 2 * static_cast<size_t>(PrefixedWideLength(Src)));
}

void CopyPrefixedWideMax(void* Dest, const void* Src, int32_t MaxLen) {
  const size_t n = ClampedCount(PrefixedWideLength(Src), MaxLen);
  // The count is written last: if the blocks overlap, writing it first could overwrite source
  // characters not yet moved.
  std::memmove(static_cast<uint8_t*>(Dest) + 2, static_cast<const uint8_t*>(Src) + 2, 2 * n);
  WriteWord(static_cast<uint8_t*>(Dest), static_cast<uint16_t>(n));
}

}  // namespace engine
