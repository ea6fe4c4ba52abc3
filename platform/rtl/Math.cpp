// Banker's rounding on doubles, computed from floor so that the current
// rounding mode of the FPU plays no part.
#include "platform/rtl/Math.h"

#include <cmath>

#include "platform/rtl/Exception.h"

namespace platform::rtl {

double RoundHalfEven(double value) {
  if (!std::isfinite(value)) return value;
  const double lower = std::floor(value);
  const double fraction = value - lower;  // exact for doubles
  if (fraction > 0.5) return lower + 1;
  if (fraction < 0.5) return lower;
  return std::fmod(lower, 2.0) == 0 ? lower : lower + 1;
}

int64_t Round(double value) {
  const double rounded = RoundHalfEven(value);
  // [-2^63, 2^63): every double in it converts exactly.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(rounded >= -kLimit && rounded < kLimit)) {
    throw EInvalidOp(u"Invalid floating point operation");
  }
  return static_cast<int64_t>(rounded);
}

}  // namespace platform::rtl
