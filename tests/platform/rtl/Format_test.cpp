// Format, FloatToStr and FloatToStrF: specifiers, widths, precisions,
// argument mismatches and the decimal separators of the settings.
#include "platform/rtl/Format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <vector>

#include "platform/rtl/Exception.h"

namespace platform::rtl {
namespace {

// Runs tables of format strings and numbers through the formatting functions and compares the
// text, or the error, with what is expected. Apply turns a FormatCase into the pointer and count
// that FormatV takes, and Utf8 makes both sides readable in gtest's failure output. The table
// tests pass their settings explicitly, so the process-wide settings do not affect them. Two tests
// change process-wide state, the global settings or the C locale, and put it back for the tests
// that follow.
struct FormatCase {
  const char16_t* Format;
  std::vector<FormatArg> Args;
  const char16_t* Expected;
};

std::string Utf8(StringView s) { return StringToUtf8(s); }

String Apply(const FormatCase& c, const TFormatSettings& s) {
  // For a case without arguments data() may be null, which goes with a count of 0.
  return FormatV(c.Format, c.Args.data(), c.Args.size(), s);
}

TEST(Format, InvariantTable) {
  const TFormatSettings inv = TFormatSettings::Invariant();
  // An index before the colon picks an argument, and the next plain specifier goes on from there:
  // "%1:s %0:s %s" takes b, a and then b again. A star takes its width or precision from the list
  // ahead of the value, so {4, 7} prints 7 in a field of 4. A width pads but does not cut, while a
  // precision on %s cuts.
  const std::vector<FormatCase> cases = {
      {u"plain", {}, u"plain"},
      {u"%s|%s", {u"a", String(u"bc")}, u"a|bc"},
      {u"%d", {42}, u"42"},
      {u"%d", {-7}, u"-7"},
      {u"%d", {int64_t{-9223372036854775807LL - 1}}, u"-9223372036854775808"},
      {u"%u", {42u}, u"42"},
      {u"%u", {-1}, u"4294967295"},
      {u"%x", {255}, u"FF"},
      {u"%X", {48879}, u"BEEF"},
      {u"%x", {-1}, u"FFFFFFFF"},
      {u"%.4x", {255}, u"00FF"},
      {u"%.2d", {5}, u"05"},
      {u"%.3d", {-5}, u"-005"},
      {u"%5.3d", {7}, u"  007"},
      {u"%5d|", {42}, u"   42|"},
      {u"%-5d|", {42}, u"42   |"},
      {u"%-5s|", {u"ab"}, u"ab   |"},
      {u"%5s|", {u"ab"}, u"   ab|"},
      {u"%.2s", {u"abcdef"}, u"ab"},
      {u"%1s", {u"abc"}, u"abc"},
      {u"100%%", {}, u"100%"},
      {u"%% %d", {3}, u"% 3"},
      {u"%1:s %0:s %s", {u"a", u"b"}, u"b a b"},
      {u"%0:s-%0:s", {u"x"}, u"x-x"},
      {u"%*d|", {4, 7}, u"   7|"},
      {u"%-*d|", {4, 7}, u"7   |"},
      {u"%.*f", {3, 1.5}, u"1.500"},
      {u"%5.1f", {3.14159}, u"  3.1"},
      {u"%f", {2.0}, u"2.00"},
      {u"%.0f", {2.5}, u"3"},
      {u"%.1f", {0.25}, u"0.3"},
      {u"%.2f", {2.675}, u"2.68"},
      {u"%.2f", {-0.001}, u"0.00"},
      {u"%.2f", {-1.005}, u"-1.01"},
      {u"%.1f", {9.96}, u"10.0"},
      {u"%f", {1e20}, u"100000000000000000000.00"},
      {u"%e", {1000.0}, u"1.00000000000000E+003"},
      {u"%e", {-0.00123}, u"-1.23000000000000E-003"},
      {u"%.3e", {1234.5}, u"1.23E+003"},
      {u"%e", {0.0}, u"0.00000000000000E+000"},
      {u"%g", {0.5}, u"0.5"},
      {u"%g", {1e20}, u"1E20"},
      {u"%g", {123456.0}, u"123456"},
      {u"%.3g", {123456.0}, u"1.23E5"},
      {u"%g", {0.00001}, u"1E-5"},
      {u"%g", {0.0001}, u"0.0001"},
      {u"%n", {1234567.891}, u"1,234,567.89"},
      {u"%.0n", {-999.5}, u"-1,000"},
      {u"%m", {12.5}, u"\u00A412.50"},
      {u"%m", {-12.5}, u"(\u00A412.50)"},
      {u"%s", {u'c'}, u"c"},
      {u"%d %d", {1, 2, 3}, u"1 2"},  // extra arguments are ignored
      {u"%p", {reinterpret_cast<const void*>(0xABC)}, u"0000000000000ABC"},
      {u"%f", {std::numeric_limits<double>::infinity()}, u"INF"},
  };
  // Rounding works on the decimal digits with halves away from zero: 2.675 gives 2.68 although the
  // nearest double lies slightly below it. A result that rounds to zero loses its minus sign. For
  // %e the precision counts all significant digits, so 1234.5 with .3 gives 1.23E+003.
  for (const FormatCase& c : cases) {
    EXPECT_EQ(Utf8(Apply(c, inv)), Utf8(c.Expected)) << Utf8(c.Format);
  }
}

TEST(Format, GermanSettingsUseCommaAndDot) {
  const TFormatSettings de = TFormatSettings::German();
  // Besides the separators, the settings decide how money looks: the currency sign follows the
  // amount and a negative one has a leading minus, where the invariant form uses parentheses.
  const std::vector<FormatCase> cases = {
      {u"%5.1f", {3.14159}, u"  3,1"},
      {u"%f", {-2.5}, u"-2,50"},
      {u"%n", {1234567.891}, u"1.234.567,89"},
      {u"%e", {1000.0}, u"1,00000000000000E+003"},
      {u"%g", {0.5}, u"0,5"},
      {u"%m", {1234.5}, u"1.234,50 \u20AC"},
      {u"%m", {-1234.5}, u"-1.234,50 \u20AC"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(Utf8(Apply(c, de)), Utf8(c.Expected)) << Utf8(c.Format);
  }
}

TEST(Format, MismatchRaisesConvertErrorWithTheFormat) {
  const TFormatSettings inv = TFormatSettings::Invariant();
  // Expected is null because this test reads only Format and Args. There is no conversion between
  // kinds: %f refuses the integer 1 as well as the text "1.5". Other rows run out of arguments,
  // end before the type letter, use an unknown letter or index past the list.
  const std::vector<FormatCase> cases = {
      {u"%d", {u"text"}, nullptr},
      {u"%d", {1.5}, nullptr},
      {u"%f", {1}, nullptr},
      {u"%f", {u"1.5"}, nullptr},
      {u"%s", {1}, nullptr},
      {u"%x", {1.0}, nullptr},
      {u"%p", {1}, nullptr},
      {u"%d %d", {1}, nullptr},
      {u"%s", {}, nullptr},
      {u"%*d", {u"w", 1}, nullptr},
      {u"%5", {1}, nullptr},
      {u"%k", {1}, nullptr},
      {u"%3:s", {u"a"}, nullptr},
  };
  for (const FormatCase& c : cases) {
    try {
      Apply(c, inv);
      ADD_FAILURE() << "no error for " << Utf8(c.Format);
    } catch (const EConvertError& e) {
      EXPECT_EQ(Utf8(e.Message()),
                "Format '" + Utf8(c.Format) + "' invalid or incompatible with argument");
    }
  }
}

TEST(Format, ProcessSettingsAreUsedByDefault) {
  TFormatSettings& global = FormatSettings();
  // FormatSettings returns a reference to shared state, so a copy is needed to restore it at the
  // end.
  const TFormatSettings saved = global;
  global.DecimalSeparator = u',';
  // 1.25 is exact in binary, so this is a true half and rounds up to 1,3.
  EXPECT_EQ(Format(u"%.1f", {1.25}), u"1,3");
  EXPECT_EQ(FloatToStr(0.5), u"0,5");
  global.DecimalSeparator = u'.';
  EXPECT_EQ(Format(u"%.1f", {1.25}), u"1.3");
  global = saved;
}

TEST(Format, IndependentOfTheCLocale) {
  const char* german = nullptr;
  // The same locale has different names on different systems. setlocale returns null for an
  // unknown name and leaves the locale as it was.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      german = name;
      break;
    }
  }
  if (german == nullptr) GTEST_SKIP() << "no German C locale installed";
  const TFormatSettings inv = TFormatSettings::Invariant();
  const String formatted = Format(u"%.2f", {1.25}, inv);
  const String general = FloatToStr(1234.5, inv);
  // LC_NUMERIC applies to the whole process, so it is reset before the checks. Both strings were
  // already made under the German locale.
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(Utf8(formatted), "1.25");
  EXPECT_EQ(Utf8(general), "1234.5");
}

TEST(FloatToStr, GeneralFifteenDigits) {
  const TFormatSettings inv = TFormatSettings::Invariant();
  const TFormatSettings de = TFormatSettings::German();
  struct Case {
    double Value;
    const char16_t* Invariant;
    const char16_t* German;
  };
  // Fifteen significant digits hide binary noise: 0.1 + 0.2 is about 0.30000000000000004 and
  // prints as 0.3. They also set the switch to exponent form: 123456789012345 has 15 digits and
  // stays plain, while 1e15 needs 16 and becomes 1E15.
  const Case cases[] = {
      {0.0, u"0", u"0"},
      {-0.0, u"0", u"0"},
      {1.0, u"1", u"1"},
      {-2.5, u"-2.5", u"-2,5"},
      {0.1 + 0.2, u"0.3", u"0,3"},
      {1.0 / 3.0, u"0.333333333333333", u"0,333333333333333"},
      {123456789012345.0, u"123456789012345", u"123456789012345"},
      {1e15, u"1E15", u"1E15"},
      {1e20, u"1E20", u"1E20"},
      {1.5e-7, u"1.5E-7", u"1,5E-7"},
      {-1.25e-300, u"-1.25E-300", u"-1,25E-300"},
      {0.001, u"0.001", u"0,001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(FloatToStr(c.Value, inv)), Utf8(c.Invariant)) << c.Value;
    EXPECT_EQ(Utf8(FloatToStr(c.Value, de)), Utf8(c.German)) << c.Value;
  }
}

TEST(FloatToStrF, FixedDigits) {
  const TFormatSettings de = TFormatSettings::German();
  EXPECT_EQ(FloatToStrF(3.14159, 2, de), u"3,14");
  EXPECT_EQ(FloatToStrF(-3.14159, 0, de), u"-3");
  EXPECT_EQ(FloatToStrF(0.5, 3, de), u"0,500");
  // Large values fall back to the exponent form here and ignore the digit count, unlike %f, which
  // writes 1e20 out in full.
  EXPECT_EQ(FloatToStrF(1e20, 2, de), u"1E20");
}

}  // namespace
}  // namespace platform::rtl
