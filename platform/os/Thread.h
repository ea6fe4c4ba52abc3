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
// Milliseconds from tick count start to tick count now, across one
// wrap-around of the counter (0xFFFFFFF0 to 0x10 is 0x20).
inline uint32_t TicksBetween(uint32_t start, uint32_t now) { return now - start; }
// Milliseconds elapsed from start to now, wrap-around safe.
inline uint32_t TicksSince(uint32_t start) { return TicksBetween(start, GetTickCount()); }
void Sleep(uint32_t milliseconds);
// Sleeps in short steps until the time is up or stop is requested;
// returns false when stopped.
bool SleepUnlessStopped(std::stop_token stop, uint32_t milliseconds);

uint32_t CurrentThreadId();
uint32_t CurrentProcessId();

}  // namespace platform::os
