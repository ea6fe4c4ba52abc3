// The run-time library's rounding: halves go to the even neighbour, the same
// in every floating-point environment.
#pragma once

#include <cstdint>

namespace platform::rtl {

// Round: the nearest integer, a half to the even one (2.5 -> 2, 3.5 -> 4,
// -2.5 -> -2). NaN, infinities and values beyond Int64 raise EInvalidOp
// "Invalid floating point operation".
int64_t Round(double value);

// The same rounding kept as a double, for callers that clamp or scale the
// result themselves; NaN and infinities come back unchanged.
double RoundHalfEven(double value);

}  // namespace platform::rtl
