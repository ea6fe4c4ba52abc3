// Sleeping that a stop request ends, ids and the tick count's wrap-around.
#include "platform/os/Thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace platform::os {
namespace {

TEST(Thread, SleepUnlessStopped) {
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(SleepUnlessStopped(stopped.get_token(), 60'000));  // returns at once
  std::stop_source running;
  EXPECT_TRUE(SleepUnlessStopped(running.get_token(), 1));
  std::jthread worker([](std::stop_token stop) { EXPECT_FALSE(SleepUnlessStopped(stop, 60'000)); });
  worker.request_stop();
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
