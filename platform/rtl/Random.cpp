// The library's random generator, guarded by a mutex because every thread
// of the library draws from the same sequence.
#include "platform/rtl/Random.h"

#include <mutex>
#include <random>

namespace platform::rtl {

namespace {

struct TRandomState {
  std::mutex Lock;
  std::mt19937 Engine{std::random_device{}()};
};

TRandomState& State() {
  static TRandomState state;
  return state;
}

}  // namespace

int32_t Random(int32_t range) {
  if (range <= 0) return 0;
  TRandomState& s = State();
  const std::lock_guard lock(s.Lock);
  return std::uniform_int_distribution<int32_t>(0, range - 1)(s.Engine);
}

double RandomFloat() {
  TRandomState& s = State();
  const std::lock_guard lock(s.Lock);
  // 32 random bits scaled into [0, 1); never reaches 1.
  return static_cast<double>(s.Engine()) / 4294967296.0;
}

void RandSeed(uint32_t seed) {
  TRandomState& s = State();
  const std::lock_guard lock(s.Lock);
  s.Engine.seed(seed);
}

void Randomize() {
  TRandomState& s = State();
  const std::lock_guard lock(s.Lock);
  s.Engine.seed(std::random_device{}());
}

}  // namespace platform::rtl
