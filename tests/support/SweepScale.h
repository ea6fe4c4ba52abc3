// How much of a sweep a run takes: every point with QVL_LONG_TESTS set, a
// sample by default, and a thinner sample in sanitizer builds, whose
// processes run several times slower (and whose forks, which every kill
// sweep makes per point, slower still). The release build takes the
// default sample, so CI still meets every point it did; the sanitizer
// build meets a spread of them on the same code paths.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qvl_test {

// Whether the long forms of the sweeps run (QVL_LONG_TESTS).
inline bool LongTests() { return std::getenv("QVL_LONG_TESTS") != nullptr; }

// The share of a default sweep a sanitizer build runs: one point in so many.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int32_t kSanitizerShare = 4;
#else
inline constexpr int32_t kSanitizerShare = 1;
#endif

// The step of a sweep that meets every point by default: 1, or
// kSanitizerShare in a sanitizer build unless the long form runs.
inline int32_t SweepStride() { return LongTests() ? 1 : kSanitizerShare; }

// A default count of a sweep's points (or seeds, or cases) for this build:
// Count, or its share in a sanitizer build, at least Least.
inline int32_t SweepCount(int32_t Count, int32_t Least = 1) {
  if (LongTests()) return Count;
  const int32_t share = Count / kSanitizerShare;
  return share > Least ? share : (Count < Least ? Count : Least);
}

// The points 1..Count of a sweep that meets every point by default: all of
// them, or in a sanitizer build the first and last two (where logs begin and
// end) and every kSanitizerShare-th between.
inline std::vector<int32_t> SweepPoints(int32_t Count) {
  std::vector<int32_t> points;
  const int32_t stride = SweepStride();
  for (int32_t at = 1; at <= Count; ++at)
    if (at <= 2 || at > Count - 2 || at % stride == 0) points.push_back(at);
  return points;
}

}  // namespace qvl_test
