// The run-time library's pseudo-random numbers: one Mersenne Twister for the
// library, seeded from the system's entropy source; tests can fix the seed.
#pragma once

#include <cstdint>

namespace platform::rtl {

// A number in [0, range); 0 when range <= 0.
int32_t Random(int32_t range);
// A number in [0, 1).
double RandomFloat();
// Restarts the sequence from seed, so that runs repeat.
void RandSeed(uint32_t seed);
// Reseeds from the system's entropy source.
void Randomize();

}  // namespace platform::rtl
