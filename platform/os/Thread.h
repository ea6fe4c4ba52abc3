// Threads and timing: a stoppable thread on std::jthread, uint32 tick counts
// in milliseconds that wrap around, sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

namespace platform::os {

// Milliseconds from a steady clock, wrapping at 2^32 (GetTickCount).
uint32_t GetTickCount();
// Milliseconds elapsed from start to now, wrap-around safe.
inline uint32_t TicksSince(uint32_t start) { return GetTickCount() - start; }
void Sleep(uint32_t milliseconds);
// Sleeps in short steps until the time is up or stop is requested;
// returns false when stopped.
bool SleepUnlessStopped(std::stop_token stop, uint32_t milliseconds);

uint32_t CurrentThreadId();
uint32_t CurrentProcessId();

}  // namespace platform::os
