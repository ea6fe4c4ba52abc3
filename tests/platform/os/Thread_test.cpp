// Sleeping that a stop request ends, ids and the tick count's wrap-around.
#include "platform/os/Thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace platform::os {
namespace {

// Checks the interruptible sleep, tick subtraction, and process and thread ids. The sleep returns
// false when a stop request ends it and true when its time runs out.
TEST(Thread, SleepUnlessStopped) {
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(SleepUnlessStopped(stopped.get_token(), 60'000));  // returns at once
  std::stop_source running;
  EXPECT_TRUE(SleepUnlessStopped(running.get_token(), 1));
  std::jthread worker([](std::stop_token stop) { EXPECT_FALSE(SleepUnlessStopped(stop, 60'000)); });
  // The request may arrive before or during the sleep, and both must give false. The jthread
  // destructor then joins the worker.
  worker.request_stop();
}

TEST(Thread, TickDifferencesWrapAround) {
  struct Case {
    uint32_t Start;
    uint32_t Now;
    uint32_t Elapsed;
  };
  const Case cases[] = {
      {100, 350, 250},
      {0xFFFFFFF0u, 0x10u, 0x20u},
      {0xFFFFFFFFu, 0, 1},
      {5, 5, 0},
  };
  // In the second case 0x10 ticks lead up to the wrap and 0x10 follow it, giving 0x20.
  for (const Case& c : cases) EXPECT_EQ(TicksBetween(c.Start, c.Now), c.Elapsed) << c.Start;
}

TEST(Thread, TicksAndIds) {
  const uint32_t start = GetTickCount();
  EXPECT_LT(TicksSince(start), 60'000u);  // wrap-around arithmetic never goes "negative"
  EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(::getpid()));
  uint32_t other = CurrentThreadId();
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, CurrentThreadId());
}

}  // namespace
}  // namespace platform::os
