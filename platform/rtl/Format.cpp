// Format and float-to-text conversion with the run-time library's rules.
// Floats are turned into 15 significant decimal digits first and rounded
// half away from zero from there, so 0.25 with one decimal gives "0.3".
#include "platform/rtl/Format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/rtl/Exception.h"

namespace platform::rtl {

namespace {

// Significant decimal digits a double carries reliably.
constexpr int kFloatDigits = 15;
// Upper bounds for float precisions and for widths, keeping the output
// small on absurd input.
constexpr int kMaxPrecision = 64;
constexpr int64_t kMaxWidth = 1'000'000;

// value = 0.d1d2d3... * 10^Exponent; Digits has no trailing zeros; zero has
// no digits.
struct TDecimal {
  bool Negative = false;
  std::string Digits;
  int Exponent = 0;
};

// Expects a finite value, which the callers check first. 0.25 prints as "2.50000000000000e-01" and
// becomes Digits "25" with Exponent 0; 1234.5 becomes "12345" with Exponent 4.
TDecimal ToDecimal(double value) {
  TDecimal dec;
  dec.Negative = std::signbit(value);
  // "d.dddddddddddddde[+-]x", whatever the C locale says (to_chars never
  // looks at it; a UI library may have set a decimal comma).
  char buf[40] = {};
  // The last byte of the zeroed buffer is left out of the range, so the text stays terminated for
  // the scan and atoi below.
  std::to_chars(buf, buf + sizeof buf - 1, std::fabs(value), std::chars_format::scientific,
                kFloatDigits - 1);
  std::string digits;
  const char* p = buf;
  for (; *p && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') digits.push_back(*p);
  }
  const int exp10 = *p == 'e' ? std::atoi(p + 1) : 0;
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty()) {
    // Negative zero loses its sign here and prints as "0".
    dec.Negative = false;
    return dec;
  }
  dec.Digits = std::move(digits);
  // The printed form has one digit before the point, while TDecimal has none, so the exponent is
  // one higher.
  dec.Exponent = exp10 + 1;
  return dec;
}

// Keeps the first keep digits, rounding half away from zero.
void RoundDigits(TDecimal& dec, int keep) {
  // Nothing to drop; digits past the end read as zeros through DigitAt.
  if (keep >= static_cast<int>(dec.Digits.size())) return;
  if (keep < 0) {
    // The first digit lies at least one place below the last one kept, so the value rounds to
    // zero.
    dec.Digits.clear();
  } else {
    // With keep 0 the first digit alone decides: 0.05 at one decimal has Exponent -1 and Digits
    // "5", rounds up to "1" with Exponent 0 and prints as "0.1".
    const bool up = dec.Digits[static_cast<size_t>(keep)] >= '5';
    dec.Digits.resize(static_cast<size_t>(keep));
    if (up) {
      int i = keep - 1;
      // A nine that takes the carry would become a trailing zero, so it is removed and the carry
      // moves left.
      while (i >= 0 && dec.Digits[static_cast<size_t>(i)] == '9') {
        dec.Digits.pop_back();
        --i;
      }
      if (i < 0) {
        // The carry ran past the first digit: 9.99 at one decimal keeps "99", which turns into "1"
        // with Exponent 2, printed as "10.0".
        dec.Digits.assign(1, '1');
        ++dec.Exponent;
      } else {
        ++dec.Digits[static_cast<size_t>(i)];
      }
    }
  }
  while (!dec.Digits.empty() && dec.Digits.back() == '0') dec.Digits.pop_back();
  if (dec.Digits.empty()) {
    // A value rounded to nothing is plain zero without a sign: -0.001 at two decimals gives
    // "0.00".
    dec.Negative = false;
    dec.Exponent = 0;
  }
}

// Reads as zero on both sides of the stored digits, which lets the callers pad without range
// checks of their own.
char DigitAt(const TDecimal& dec, int index) {
  return index >= 0 && index < static_cast<int>(dec.Digits.size())
             ? dec.Digits[static_cast<size_t>(index)]
             : '0';
}

String NonFinite(double value) {
  if (std::isnan(value)) return u"NAN";
  return value < 0 ? u"-INF" : u"INF";
}

// Fixed notation with decimals digits after the separator; thousand
// separators when thousands is not zero. No sign.
String FixedDigits(const TDecimal& dec, int decimals, char16_t decimalSep, char16_t thousands) {
  String out;
  // A value below 1 still gets one digit before the separator; index -1 makes it a zero.
  const int intDigits = dec.Exponent > 0 ? dec.Exponent : 1;
  for (int i = 0; i < intDigits; ++i) {
    const int index = dec.Exponent > 0 ? i : -1;
    out.push_back(static_cast<char16_t>(DigitAt(dec, index)));
    const int left = intDigits - 1 - i;
    // left counts the integer digits still to come, so 1234567 gets separators with 6 and 3 left:
    // "1,234,567".
    if (thousands != 0 && left > 0 && left % 3 == 0) out.push_back(thousands);
  }
  if (decimals > 0) {
    out.push_back(decimalSep);
    for (int i = 0; i < decimals; ++i) {
      // A negative Exponent yields the leading zeros: 0.05 has Exponent -1, so the indexes -1 and
      // 0 read "0" and "5".
      out.push_back(static_cast<char16_t>(DigitAt(dec, dec.Exponent + i)));
    }
  }
  return out;
}

// Exponent 3 becomes "E+003" with alwaysSign and minDigits 3, and "E3" with false and 0.
String ExponentText(int exponent, bool alwaysSign, int minDigits) {
  String out(1, u'E');
  if (exponent < 0) {
    out.push_back(u'-');
  } else if (alwaysSign) {
    out.push_back(u'+');
  }
  String digits = AsciiToString(std::to_string(std::abs(exponent)));
  while (static_cast<int>(digits.size()) < minDigits) digits.insert(digits.begin(), u'0');
  return out + digits;
}

// Scientific notation with significant digits "d.ddd" and an "E+nnn"
// exponent (format %e). No sign.
String ScientificDigits(const TDecimal& dec, int significant, char16_t decimalSep) {
  String out(1, static_cast<char16_t>(DigitAt(dec, 0)));
  if (significant > 1) {
    out.push_back(decimalSep);
    for (int i = 1; i < significant; ++i) out.push_back(static_cast<char16_t>(DigitAt(dec, i)));
  }
  // Zero has no digits and its Exponent of 0 would give "E-001", hence the special case.
  const int exponent = dec.Digits.empty() ? 0 : dec.Exponent - 1;
  return out + ExponentText(exponent, true, 3);
}

// The shortest text with at most precision significant digits: fixed when
// the exponent allows, else "1.5E-7"-style. No sign.
String GeneralDigits(const TDecimal& dec, int precision, char16_t decimalSep) {
  if (dec.Digits.empty()) return u"0";
  const int count = static_cast<int>(dec.Digits.size());
  // 0.0001 has Exponent -3 and stays fixed, while 0.00001 has -4 and becomes "1E-5". On the large
  // side, more integer digits than precision would need made-up zeros.
  if (dec.Exponent > precision || dec.Exponent < -3) {
    String out(1, static_cast<char16_t>(dec.Digits[0]));
    if (count > 1) {
      out.push_back(decimalSep);
      for (int i = 1; i < count; ++i) out.push_back(static_cast<char16_t>(dec.Digits[static_cast<size_t>(i)]));
    }
    return out + ExponentText(dec.Exponent - 1, false, 0);
  }
  // Just enough decimals to show each stored digit: "12345" with Exponent 4 needs one and gives
  // "1234.5".
  const int decimals = count > dec.Exponent ? count - dec.Exponent : 0;
  return FixedDigits(dec, decimals, decimalSep, 0);
}

String WithSign(bool negative, String text) {
  if (negative) text.insert(text.begin(), u'-');
  return text;
}

String FormatFixed(double value, int decimals, char16_t decimalSep, char16_t thousands) {
  if (!std::isfinite(value)) return NonFinite(value);
  TDecimal dec = ToDecimal(value);
  // Exponent counts the integer digits, so the sum is the number of digits to keep. 1234.565 at
  // two decimals keeps 6 of its 7 digits and gives "1234.57".
  RoundDigits(dec, dec.Exponent + decimals);
  return WithSign(dec.Negative, FixedDigits(dec, decimals, decimalSep, thousands));
}

String FormatScientific(double value, int significant, char16_t decimalSep) {
  if (!std::isfinite(value)) return NonFinite(value);
  TDecimal dec = ToDecimal(value);
  // Precision counts all digits, not those after the separator: 1234.5 with 3 gives "1.23E+003".
  RoundDigits(dec, significant);
  return WithSign(dec.Negative, ScientificDigits(dec, significant, decimalSep));
}

String FormatGeneral(double value, int precision, char16_t decimalSep) {
  if (!std::isfinite(value)) return NonFinite(value);
  TDecimal dec = ToDecimal(value);
  // Rounding comes first because a carry can raise Exponent and so change the choice between fixed
  // and scientific.
  RoundDigits(dec, precision);
  return WithSign(dec.Negative, GeneralDigits(dec, precision, decimalSep));
}

// Money: the amount placed around the currency symbol as the settings say.
String FormatCurrency(double value, int decimals, const TFormatSettings& s) {
  if (!std::isfinite(value)) return NonFinite(value);
  TDecimal dec = ToDecimal(value);
  RoundDigits(dec, dec.Exponent + decimals);
  const String amount = FixedDigits(dec, decimals, s.DecimalSeparator, s.ThousandSeparator);
  const String& cur = s.CurrencyString;
  // The sign is tested after rounding, so an amount that rounds to zero uses the positive layout.
  if (!dec.Negative) {
    switch (s.CurrencyFormat) {
      case 0: return cur + amount;
      case 1: return amount + cur;
      case 2: return cur + u" " + amount;
      default: return amount + u" " + cur;
    }
  }
  switch (s.NegCurrFormat) {
    case 0: return u"(" + cur + amount + u")";
    case 1: return u"-" + cur + amount;
    case 2: return cur + u"-" + amount;
    case 3: return cur + amount + u"-";
    case 4: return u"(" + amount + cur + u")";
    case 5: return u"-" + amount + cur;
    case 6: return amount + u"-" + cur;
    case 7: return amount + cur + u"-";
    case 8: return u"-" + amount + u" " + cur;
    case 9: return u"-" + cur + u" " + amount;
    case 10: return amount + u" " + cur + u"-";
    case 11: return cur + u" " + amount + u"-";
    case 12: return cur + u" -" + amount;
    case 13: return amount + u"- " + cur;
    case 14: return u"(" + cur + u" " + amount + u")";
    default: return u"(" + amount + u" " + cur + u")";
  }
}

String HexDigits(uint64_t value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  String out;
  // The body runs at least once, so 0 gives "0" and not an empty text.
  do {
    out.insert(out.begin(), static_cast<char16_t>(kHex[value & 0xF]));
    value >>= 4;
  } while (value != 0);
  return out;
}

String Pad(String text, int width, bool left) {
  // Text that is too long is never cut, and a width of -1 (none given) adds nothing.
  if (static_cast<int>(text.size()) >= width) return text;
  const String blanks(static_cast<size_t>(width) - text.size(), u' ');
  return left ? text + blanks : blanks + text;
}

// Precision is a minimum number of digits here; longer numbers pass unchanged.
String ZeroPadDigits(String digits, int precision) {
  if (static_cast<int>(digits.size()) < precision) {
    digits.insert(digits.begin(), static_cast<size_t>(precision) - digits.size(), u'0');
  }
  return digits;
}

// Walks one format text, consuming arguments as its specifiers ask.
class TFormatter {
 public:
  // Only the view, the pointer and the settings reference are kept, so the caller's data must
  // outlive the call to Run. FPos and FNext are not reset, so one object serves one run.
  TFormatter(StringView format, const FormatArg* args, size_t count, const TFormatSettings& s)
      : FFormat(format), FArgs(args), FCount(count), FSettings(s) {}

  String Run() {
    String out;
    out.reserve(FFormat.size() + 16);
    while (FPos < FFormat.size()) {
      const char16_t c = FFormat[FPos++];
      if (c != u'%') {
        out.push_back(c);
      } else if (FPos < FFormat.size() && FFormat[FPos] == u'%') {
        out.push_back(u'%');
        ++FPos;
      } else {
        out += Specifier();
      }
    }
    return out;
  }

 private:
  [[noreturn]] void Fail() const {
    throw EConvertError(u"Format '" + String(FFormat) + u"' invalid or incompatible with argument");
  }

  // Returns NUL at the end of the format, which matches none of the characters tested for, so the
  // parser needs no separate end checks.
  char16_t Peek() const { return FPos < FFormat.size() ? FFormat[FPos] : u'\0'; }

  const FormatArg::Value& NextArg() {
    // Also catches an explicit index beyond the arguments, since Specifier stores it unchecked.
    if (FNext >= FCount) Fail();
    return FArgs[FNext++].Get();
  }

  int64_t IntegerArg() {
    const FormatArg::Value& v = NextArg();
    if (const auto* i = std::get_if<int64_t>(&v)) return *i;
    if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
    Fail();
  }

  // Digits or "*"; -1 when neither is there.
  int Number() {
    if (Peek() == u'*') {
      ++FPos;
      const int64_t n = IntegerArg();
      // A negative "*" argument counts as 0; it does not switch to left alignment.
      return n < 0 ? 0 : static_cast<int>(std::min<int64_t>(n, kMaxWidth));
    }
    if (Peek() < u'0' || Peek() > u'9') return -1;
    int64_t n = 0;
    while (Peek() >= u'0' && Peek() <= u'9') {
      // Capped at each step, so a long run of digits cannot overflow n.
      n = std::min<int64_t>(n * 10 + (FFormat[FPos++] - u'0'), kMaxWidth);
    }
    return static_cast<int>(n);
  }

  // "%" [index ":"] ["-"] [width] ["." precision] type; the leading "%"
  // is already consumed.
  String Specifier() {
    // The first number may be an index or a width; only a following ":" tells. "%1:-8.3f" reads 1
    // as the index, then left alignment, width 8 and precision 3.
    int width = Number();
    if (Peek() == u':') {
      if (width < 0) Fail();
      // Later specifiers without an index go on from here: after "%1:d" the next one takes
      // argument 2.
      FNext = static_cast<size_t>(width);
      ++FPos;
      width = -1;
    }
    bool left = false;
    if (width < 0) {
      if (Peek() == u'-') {
        left = true;
        ++FPos;
      }
      width = Number();
    }
    int precision = -1;
    if (Peek() == u'.') {
      ++FPos;
      precision = Number();
      // A "." without a number means precision 0, unlike no "." at all, which stays -1 and selects
      // the default.
      if (precision < 0) precision = 0;
    }
    if (FPos >= FFormat.size()) Fail();
    const char16_t type = FFormat[FPos++];
    // Arguments given by "*" have been consumed by now, width before precision, so the value is
    // the one after them.
    return Pad(Convert(type, precision), width, left);
  }

  // Type letters work in either case with the same output; %x also gives upper-case digits.
  // Integers are not accepted for float types, nor floats for integer types: both raise
  // EConvertError.
  String Convert(char16_t type, int precision) {
    const FormatArg::Value& v = NextArg();
    switch (type) {
      case u'd': case u'D': return Decimal(v, precision);
      case u'u': case u'U': return Unsigned(v, precision);
      case u'x': case u'X': return Hex(v, precision);
      case u'e': case u'E': return FormatScientific(FloatArg(v), FloatPrecision(precision, kFloatDigits), FSettings.DecimalSeparator);
      case u'f': case u'F': return FormatFixed(FloatArg(v), Decimals(precision, 2), FSettings.DecimalSeparator, 0);
      case u'g': case u'G': return FormatGeneral(FloatArg(v), FloatPrecision(precision, kFloatDigits), FSettings.DecimalSeparator);
      case u'n': case u'N': return FormatFixed(FloatArg(v), Decimals(precision, 2), FSettings.DecimalSeparator, FSettings.ThousandSeparator);
      case u'm': case u'M': return FormatCurrency(FloatArg(v), Decimals(precision, FSettings.CurrencyDecimals), FSettings);
      case u'p': case u'P': return Pointer(v);
      case u's': case u'S': return Text(v, precision);
      default: Fail();
    }
  }

  static int Decimals(int precision, int def) { return precision < 0 ? def : std::min(precision, kMaxPrecision); }
  static int FloatPrecision(int precision, int def) {
    if (precision < 0) return def;
    // At least one significant digit is needed, so "%.0g" behaves like "%.1g".
    return std::clamp(precision, 1, kMaxPrecision);
  }

  double FloatArg(const FormatArg::Value& v) const {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    Fail();
  }

  String Decimal(const FormatArg::Value& v, int precision) const {
    if (const auto* i = std::get_if<int64_t>(&v)) {
      // Negated in unsigned arithmetic, because the lowest int64_t has no positive counterpart and
      // negating it directly would overflow.
      const uint64_t magnitude = *i < 0 ? 0 - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
      String digits = ZeroPadDigits(UIntToStr(magnitude), precision);
      // The sign comes after the zero padding and is not counted: -5 with precision 3 gives
      // "-005".
      return *i < 0 ? u"-" + digits : digits;
    }
    if (const auto* u = std::get_if<uint64_t>(&v)) return ZeroPadDigits(UIntToStr(*u), precision);
    Fail();
  }

  // Negative values are shown as the unsigned number of the same bits, 32
  // bits wide when they fit an Integer.
  uint64_t UnsignedArg(const FormatArg::Value& v) const {
    if (const auto* i = std::get_if<int64_t>(&v)) {
      // -1 becomes 4294967295, or "FFFFFFFF" in hex, while -2147483649 no longer fits and shows
      // all 64 bits.
      if (*i < 0 && *i >= INT32_MIN) return static_cast<uint32_t>(static_cast<int32_t>(*i));
      return static_cast<uint64_t>(*i);
    }
    if (const auto* u = std::get_if<uint64_t>(&v)) return *u;
    Fail();
  }

  String Unsigned(const FormatArg::Value& v, int precision) const {
    return ZeroPadDigits(UIntToStr(UnsignedArg(v)), precision);
  }

  String Hex(const FormatArg::Value& v, int precision) const {
    return ZeroPadDigits(HexDigits(UnsignedArg(v)), precision);
  }

  String Pointer(const FormatArg::Value& v) const {
    if (const auto* p = std::get_if<const void*>(&v)) {
      // Padded to the full pointer size, 16 digits on a 64-bit platform; a precision in the format
      // has no effect.
      return ZeroPadDigits(HexDigits(reinterpret_cast<uintptr_t>(*p)), static_cast<int>(sizeof(void*) * 2));
    }
    Fail();
  }

  String Text(const FormatArg::Value& v, int precision) const {
    const auto* s = std::get_if<String>(&v);
    if (!s) Fail();
    // For strings the precision is a maximum length, counted in UTF-16 units.
    if (precision >= 0 && static_cast<size_t>(precision) < s->size()) return s->substr(0, static_cast<size_t>(precision));
    return *s;
  }

  StringView FFormat;
  const FormatArg* FArgs;
  size_t FCount;
  const TFormatSettings& FSettings;
  size_t FPos = 0;
  size_t FNext = 0;
};

}  // namespace

String FormatV(StringView format, const FormatArg* args, size_t count, const TFormatSettings& settings) {
  return TFormatter(format, args, count, settings).Run();
}

String Format(StringView format, FormatArgs args, const TFormatSettings& settings) {
  return FormatV(format, args.begin(), args.size(), settings);
}

String Format(StringView format, FormatArgs args) { return Format(format, args, FormatSettings()); }

String FloatToStr(double value, const TFormatSettings& settings) {
  return FormatGeneral(value, kFloatDigits, settings.DecimalSeparator);
}

String FloatToStr(double value) { return FloatToStr(value, FormatSettings()); }

String FloatToStrF(double value, int digits, const TFormatSettings& settings) {
  // From 1e15 on, the integer part has more than the 15 digits kept, so general notation takes
  // over: 1e15 gives "1E15". NaN and infinities pass on to FormatFixed, which names them.
  if (std::isfinite(value) && std::fabs(value) >= 1e15) return FloatToStr(value, settings);
  return FormatFixed(value, std::clamp(digits, 0, kMaxPrecision), settings.DecimalSeparator, 0);
}

}  // namespace platform::rtl
