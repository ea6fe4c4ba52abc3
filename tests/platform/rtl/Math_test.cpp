// Round: halves to even on both sides of zero, exact at the Int64 limits,
// EInvalidOp beyond them.
#include "platform/rtl/Math.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>

#include "platform/rtl/Exception.h"

namespace platform::rtl {
namespace {

// Checks Round, which returns a 64-bit integer and raises when the value does not fit, and
// RoundHalfEven, which returns a double and lets NaN and huge values through. Ties are the main
// concern, including one near 2^52, where doubles are half a unit apart.
TEST(Round, HalvesGoToEven) {
  struct Case {
    double Value;
    int64_t Rounded;
  };
  const Case cases[] = {
      {0.5, 0},   {1.5, 2},   {2.5, 2},    {3.5, 4},   {-0.5, 0},  {-1.5, -2}, {-2.5, -2},
      {2.4999, 2}, {2.5001, 3}, {-2.5001, -3}, {0.0, 0}, {-0.0, 0}, {7.0, 7},
      {4503599627370495.5, 4503599627370496},  // 2^52 - 0.5
      {9007199254740993.0, 9007199254740992},  // not representable: already whole
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(Round(c.Value), c.Rounded) << c.Value;
}

TEST(Round, IgnoresTheFloatingPointRoundingMode) {
  const int saved = std::fegetround();
  for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    std::fesetround(mode);
    // A rounding that followed the current mode would give 3 here under FE_UPWARD.
    EXPECT_EQ(Round(2.5), 2);
    EXPECT_EQ(Round(-3.5), -4);
    EXPECT_EQ(Round(2.4), 2);
  }
  // The mode outlives the test, so later floating-point work would inherit it.
  std::fesetround(saved);
}

TEST(Round, OutOfRangeRaisesInvalidOp) {
  // 9223372036854775808.0 is 2^63, one more than the largest Int64, whereas -2^63 still fits.
  for (const double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), 9223372036854775808.0, -1e19}) {
    try {
      (void)Round(v);
      ADD_FAILURE() << v;
    } catch (const EInvalidOp& e) {
      EXPECT_EQ(e.Message(), u"Invalid floating point operation");
    }
  }
  EXPECT_TRUE(std::isnan(RoundHalfEven(std::nan(""))));
  EXPECT_EQ(RoundHalfEven(1e300), 1e300);
}

}  // namespace
}  // namespace platform::rtl
