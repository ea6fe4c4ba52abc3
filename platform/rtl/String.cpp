// UTF conversions, code pages (850 through a fixed table, the others through
// ICU converters), case mapping per code point and the small text routines
// of the run-time library.
#include "platform/rtl/String.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>

#include "platform/rtl/Exception.h"

namespace platform::rtl {

namespace {

// Converts text between UTF-16, UTF-8 and 8-bit code pages, parses and formats integers, and
// compares, trims and searches strings. An 8-bit conversion resolves page 0 through this setting,
// then takes one of three routes: the fixed 850 table, plain widening or narrowing when the text
// is all 7-bit, or an ICU converter opened for that one call. TryStrToInt64 does the parsing for
// the other StrTo functions, which add range checks and their own way of reporting bad text.
// UpCase likewise carries UpperCase and SameText. The setting is shared by all threads and
// therefore atomic.
std::atomic<int> gDefaultAnsiCodePage{kCodePage1252};

// The OEM code page 850 above 0x7F; below, every byte is its own character.
// A table of our own: the library's IBM converters swap 0x1A, 0x1C and 0x7F,
// which the system's OEM texts must keep as they are.
constexpr std::array<char16_t, 128> kOem850High{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

int ResolveCodePage(int codePage) { return codePage == 0 ? DefaultAnsiCodePage() : codePage; }

String Oem850ToString(std::string_view bytes) {
  String out;
  out.reserve(bytes.size());
  for (const char b : bytes) {
    // char may be signed, so without this cast a byte above 0x7F could turn into a negative index.
    // Byte 0x80 reads table entry 0 and byte 0xFF entry 127.
    const auto byte = static_cast<unsigned char>(b);
    out.push_back(byte < 0x80 ? static_cast<char16_t>(byte) : kOem850High[byte - 0x80]);
  }
  return out;
}

// Characters the code page cannot hold become '?', one per code point.
AnsiString StringToOem850(StringView text) {
  AnsiString out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // The reverse direction searches the same table, so both directions agree by construction; the
    // index found plus 0x80 is the byte.
    const auto* found = std::find(kOem850High.begin(), kOem850High.end(), c);
    if (found != kOem850High.end()) {
      out.push_back(static_cast<char>(0x80 + (found - kOem850High.begin())));
      continue;
    }
    out.push_back('?');
    const bool pair = c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                      text[i + 1] < 0xE000;
    // Skips the low half of a surrogate pair, which would otherwise add a second '?'. A lone
    // surrogate still gets one of its own.
    if (pair) ++i;
  }
  return out;
}

const char* IcuConverterName(int codePage) {
  switch (codePage) {
    case 850: return "ibm-850";
    case 437: return "ibm-437";
    case 1250: return "windows-1250";
    case 1251: return "windows-1251";
    case 1252: return "windows-1252";
    case 1253: return "windows-1253";
    case 1254: return "windows-1254";
    case 28591: return "ISO-8859-1";
    case 65001: return "UTF-8";
    default: return nullptr;
  }
}

struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterDeleter>;

ConverterPtr OpenConverter(int codePage) {
  if (codePage == 0) codePage = DefaultAnsiCodePage();
  const char* name = IcuConverterName(codePage);
  // Declared outside the if because name points into its buffer until ucnv_open has run. Page
  // 1257, for example, is tried as "windows-1257".
  std::string fallback;
  if (!name) {
    fallback = "windows-" + std::to_string(codePage);
    name = fallback.c_str();
  }
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr conv(ucnv_open(name, &status));
  if (U_FAILURE(status)) {
    throw EConvertError(u"No mapping for the Unicode character exists in the target multi-byte code page");
  }
  return conv;
}

// Every code page with a known converter but 437 (which swaps some control
// characters) maps the 7-bit range to itself, so pure ASCII needs no
// converter there (opening one costs more than most texts).
bool IsAsciiCompatible(int codePage) {
  const int resolved = ResolveCodePage(codePage);
  return resolved != 437 && IcuConverterName(resolved) != nullptr;
}

template <typename Char>
bool AllAscii(std::basic_string_view<Char> text) {
  // The cast makes a negative char a huge unsigned number, so bytes from 0x80 up fail the test
  // even where char is signed.
  return std::all_of(text.begin(), text.end(), [](Char c) { return static_cast<uint32_t>(c) < 0x80; });
}

}  // namespace

String Utf8ToString(std::string_view utf8) {
  if (utf8.empty()) return {};
  // One UTF-16 unit per input byte is enough: sequences of one to three bytes give one unit, four
  // bytes give a surrogate pair. A result that fills the buffer exactly only yields an ICU warning
  // for the absent terminator, which U_FAILURE does not count.
  String out(utf8.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                       &length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string StringToUtf8(StringView text) {
  if (text.empty()) return {};
  // Three bytes per unit is the worst case: a BMP character or a replaced lone surrogate needs up
  // to three, while a surrogate pair needs four for its two units.
  std::string out(text.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                     reinterpret_cast<const UChar*>(text.data()),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

String AsciiToString(std::string_view ascii) {
  String out;
  out.reserve(ascii.size());
  for (const char c : ascii) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

int DefaultAnsiCodePage() { return gDefaultAnsiCodePage.load(); }
void SetDefaultAnsiCodePage(int codePage) { gDefaultAnsiCodePage.store(codePage); }

// Empty input returns before the page is looked at. For other text, a page that ICU cannot open
// raises EConvertError even if the bytes are all ASCII, because the shortcut accepts just the
// pages listed in IcuConverterName. A conversion that fails later gives an empty string.
String AnsiToString(std::string_view bytes, int codePage) {
  if (bytes.empty()) return {};
  if (ResolveCodePage(codePage) == kCodePageOem850) return Oem850ToString(bytes);
  if (IsAsciiCompatible(codePage) && AllAscii(bytes)) return AsciiToString(bytes);
  const ConverterPtr conv = OpenConverter(codePage);
  String out(bytes.size() * 2 + 2, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(out.data()),
                    static_cast<int32_t>(out.size()), bytes.data(),
                    static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

AnsiString StringToAnsi(StringView text, int codePage) {
  if (text.empty()) return {};
  if (ResolveCodePage(codePage) == kCodePageOem850) return StringToOem850(text);
  if (IsAsciiCompatible(codePage) && AllAscii(text)) return AnsiString(text.begin(), text.end());
  const ConverterPtr conv = OpenConverter(codePage);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setSubstChars(conv.get(), "?", 1, &status);
  // ICU calls do nothing when handed a failed status. Clearing it lets the conversion run, with
  // the converter's own substitute, if the converter refused "?".
  status = U_ZERO_ERROR;
  AnsiString out(text.size() * 4 + 4, '\0');
  const int32_t length = ucnv_fromUChars(conv.get(), out.data(), static_cast<int32_t>(out.size()),
                                         reinterpret_cast<const UChar*>(text.data()),
                                         static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

String IntToStr(int64_t value) { return AsciiToString(std::to_string(value)); }
String UIntToStr(uint64_t value) { return AsciiToString(std::to_string(value)); }

String IntToHex(uint64_t value, int digits) {
  char buffer[32];
  // digits is a minimum width, so 255 gives "00FF" for 4 and "FF" for 1. The lower clamp matters
  // because printf reads a negative width as left alignment and would pad with blanks; 16 digits
  // plus the terminator fit the buffer.
  std::snprintf(buffer, sizeof buffer, "%0*llX", digits < 0 ? 0 : (digits > 16 ? 16 : digits),
                static_cast<unsigned long long>(value));
  return AsciiToString(buffer);
}

// Accepts blanks, an optional sign, an optional hex prefix and then at least one digit. value is
// written only on success, so callers keep their old content after a false result. Only U+0020 is
// skipped at the ends; a tab makes the text invalid, unlike in Trim.
bool TryStrToInt64(StringView text, int64_t& value) {
  size_t i = 0;
  size_t end = text.size();
  while (i < end && text[i] == u' ') ++i;
  while (end > i && text[end - 1] == u' ') --end;
  if (i == end) return false;
  bool negative = false;
  if (text[i] == u'+' || text[i] == u'-') {
    negative = text[i] == u'-';
    ++i;
  }
  unsigned base = 10;
  if (i < end && text[i] == u'$') {
    base = 16;
    ++i;
  } else if (i + 1 < end && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  // Catches a sign or prefix with nothing after it, such as "-", "$" or "0x".
  if (i == end) return false;
  uint64_t acc = 0;
  // The negative range reaches one further than the positive one: "-9223372036854775808" is
  // accepted, while the same digits without the sign are not.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < end; ++i) {
    const char16_t c = text[i];
    unsigned digit;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') digit = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    else return false;
    // Tests before multiplying, since acc * base + digit could wrap. For "9223372036854775808",
    // acc is 922337203685477580 when the last 8 arrives, and (limit - 8) / 10 is
    // 922337203685477579, so the text is rejected.
    if (acc > (limit - digit) / base) {
      if (base != 16) return false;
      // Hex literals may fill all 64 bits, as in the run-time library.
      if (acc > (UINT64_MAX - digit) / base) return false;
    }
    acc = acc * base + digit;
  }
  // Negating in unsigned arithmetic avoids signed overflow for -2^63. Hex that sets the top bit
  // comes out negative: "$FFFFFFFFFFFFFFFF" gives -1.
  value = negative ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return true;
}

int64_t StrToInt64(StringView text) {
  int64_t value = 0;
  if (!TryStrToInt64(text, value)) {
    throw EConvertError(u"'" + String(text) + u"' is not a valid integer value");
  }
  return value;
}

int32_t StrToInt(StringView text) {
  const int64_t value = StrToInt64(text);
  // The check is on the 64-bit value, so "$FFFFFFFF" is 4294967295 and raises here instead of
  // becoming -1.
  if (value < INT32_MIN || value > INT32_MAX) {
    throw EConvertError(u"'" + String(text) + u"' is not a valid integer value");
  }
  return static_cast<int32_t>(value);
}

int32_t StrToIntDef(StringView text, int32_t def) {
  int64_t value = 0;
  if (!TryStrToInt64(text, value) || value < INT32_MIN || value > INT32_MAX) return def;
  return static_cast<int32_t>(value);
}

char16_t UpCase(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  // Half of a surrogate pair has no case of its own, so characters beyond the BMP keep their case.
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const UChar32 up = u_toupper(c);
  // A mapping that would need two units is dropped. One unit in, one unit out is what lets
  // UpperCase work in place and SameText compare lengths first.
  return up <= 0xFFFF ? static_cast<char16_t>(up) : c;
}

namespace {
char16_t LowCase(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const UChar32 low = u_tolower(c);
  return low <= 0xFFFF ? static_cast<char16_t>(low) : c;
}
}  // namespace

String UpperCase(StringView text) {
  String out(text);
  for (auto& c : out) c = UpCase(c);
  return out;
}

String LowerCase(StringView text) {
  String out(text);
  for (auto& c : out) c = LowCase(c);
  return out;
}

bool SameText(StringView a, StringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpCase(a[i]) != UpCase(b[i])) return false;
  }
  return true;
}

namespace {
// Covers all control characters up to the blank, including tab, CR, LF and NUL, but not the
// no-break space U+00A0.
bool IsTrimmed(char16_t c) { return c <= u' '; }
}  // namespace

// For example, it's becomes 'it''s', and empty text becomes ''.
String QuotedStr(StringView text) {
  String out = u"'";
  for (const char16_t c : text) {
    out.push_back(c);
    if (c == u'\'') out.push_back(u'\'');
  }
  out.push_back(u'\'');
  return out;
}

String Trim(StringView text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && IsTrimmed(text[b])) ++b;
  while (e > b && IsTrimmed(text[e - 1])) --e;
  // For text made up of blanks alone, b has reached e, so the result is empty.
  return String(text.substr(b, e - b));
}

String TrimLeft(StringView text) {
  size_t b = 0;
  while (b < text.size() && IsTrimmed(text[b])) ++b;
  return String(text.substr(b));
}

String TrimRight(StringView text) {
  size_t e = text.size();
  while (e > 0 && IsTrimmed(text[e - 1])) --e;
  return String(text.substr(0, e));
}

size_t Pos(StringView sub, StringView text) {
  // An empty sub counts as absent; find would report a match at the start, which would come back
  // as 1.
  if (sub.empty()) return 0;
  const size_t at = text.find(sub);
  return at == StringView::npos ? 0 : at + 1;
}

}  // namespace platform::rtl
