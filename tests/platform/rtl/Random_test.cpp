// The library's random numbers: ranges and repeatable seeds.
#include "platform/rtl/Random.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::rtl {
namespace {

// Checks that a seed makes the draws repeatable and that they stay inside their half-open ranges.
// One RandSeed call covers both Random and RandomFloat, so the replay draws in the same order.
std::vector<int32_t> Draw(int n, int32_t range) {
  std::vector<int32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(Random(range));
  return out;
}

TEST(Random, SeedRepeatsTheSequence) {
  RandSeed(42);
  const std::vector<int32_t> first = Draw(50, 1000);
  const double f1 = RandomFloat();
  RandSeed(42);
  EXPECT_EQ(Draw(50, 1000), first);
  EXPECT_EQ(RandomFloat(), f1);
  RandSeed(43);
  EXPECT_NE(Draw(50, 1000), first);
}

TEST(Random, StaysInRange) {
  RandSeed(7);
  bool sawTop = false;
  for (int i = 0; i < 2000; ++i) {
    const int32_t r = Random(3);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 3);
    // Without this, a generator that never reached the top value 2 would pass.
    sawTop = sawTop || r == 2;
    const double f = RandomFloat();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  EXPECT_TRUE(sawTop);
  // An empty or negative range gives 0.
  EXPECT_EQ(Random(0), 0);
  EXPECT_EQ(Random(-5), 0);
  EXPECT_EQ(Random(1), 0);
}

}  // namespace
}  // namespace platform::rtl
