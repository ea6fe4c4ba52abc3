// Shared pieces of the seeded damage sweeps: the settings a run reads from
// its environment, the damage applied to a good image, and a watchdog that
// turns a hanging case into a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/SweepScale.h"

namespace qvl_test {

// QVL_DAMAGE_SEED and QVL_DAMAGE_CASES widen a sweep by hand;
// QVL_DAMAGE_VERBOSE prints every case before it runs.
struct TDamageSweepSettings {
  uint32_t Seed;
  int Cases;
  bool Verbose;
  std::mt19937 Rng() const { return std::mt19937(Seed); }
};

// Sanitizer builds run a share of a sweep's default cases (the same seed, so
// the first ones): the release build runs every case.
inline TDamageSweepSettings ReadDamageSweepSettings(uint32_t defaultSeed, int defaultCases) {
  const char* seedText = std::getenv("QVL_DAMAGE_SEED");
  const char* casesText = std::getenv("QVL_DAMAGE_CASES");
  const int cases = defaultCases / kSanitizerShare;
  return {seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : defaultSeed,
          casesText ? std::atoi(casesText) : (cases > 0 ? cases : 1),
          std::getenv("QVL_DAMAGE_VERBOSE") != nullptr};
}

// One change to a good image: bytes written at an offset, or (Bytes empty)
// the file cut to Offset bytes.
struct TPoke {
  int64_t Offset = 0;
  std::vector<uint8_t> Bytes;
};
using TDamage = std::vector<TPoke>;

// The damage as a line for a failure message.
inline std::string Describe(const TDamage& damage) {
  std::ostringstream out;
  for (const TPoke& p : damage) {
    if (p.Bytes.empty()) {
      out << "{cut at " << p.Offset << "} ";
      continue;
    }
    out << "{" << p.Offset << ",";
    for (uint8_t b : p.Bytes) out << " 0x" << std::hex << int{b} << std::dec;
    out << "} ";
  }
  return out.str();
}

// A value's width low bytes, little-endian.
inline std::vector<uint8_t> LE(int64_t value, int width) {
  std::vector<uint8_t> b(static_cast<size_t>(width));
  for (int i = 0; i < width; ++i)
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  return b;
}

// The good image with the damage applied; pokes past its end are dropped.
inline std::vector<uint8_t> ApplyDamage(const std::vector<uint8_t>& good, const TDamage& damage) {
  std::vector<uint8_t> bytes = good;
  for (const TPoke& p : damage) {
    if (p.Bytes.empty()) {
      if (static_cast<size_t>(p.Offset) < bytes.size()) bytes.resize(static_cast<size_t>(p.Offset));
      continue;
    }
    for (size_t i = 0; i < p.Bytes.size() && static_cast<size_t>(p.Offset) + i < bytes.size(); ++i)
      bytes[static_cast<size_t>(p.Offset) + i] = p.Bytes[i];
  }
  return bytes;
}

// Aborts the program when one case runs for a minute: a hang is a failure of
// the sweep, not a test that never ends. Step() marks each new case.
class TWatchdog {
 public:
  TWatchdog()
      : FThread([this](std::stop_token stop) {
          uint64_t seen = ~uint64_t{0};
          while (!stop.stop_requested()) {
            for (int i = 0; i < 600 && !stop.stop_requested(); ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (stop.stop_requested()) return;
            const uint64_t now = FProgress.load();
            if (now == seen) {
              std::fprintf(stderr, "damage sweep hangs in case %llu\n",
                           static_cast<unsigned long long>(now));
              std::abort();
            }
            seen = now;
          }
        }) {}
  void Step(uint64_t n) { FProgress.store(n); }

 private:
  std::atomic<uint64_t> FProgress{0};
  std::jthread FThread;
};

}  // namespace qvl_test
