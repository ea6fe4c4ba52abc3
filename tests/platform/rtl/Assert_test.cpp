// The assertion macro (active without NDEBUG, compiled out with it) and the
// mutex that knows its owner, which "lock held" assertions rely on.
#include "platform/rtl/Assert.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/rtl/OwnedMutex.h"

namespace platform::rtl {
namespace {

TEST(Assert, HoldsQuietly) {
  int evaluated = 0;
  QVL_ASSERT(++evaluated == 1);
#ifdef NDEBUG
  EXPECT_EQ(evaluated, 0);  // compiled out: the condition never runs
#else
  EXPECT_EQ(evaluated, 1);
#endif
}

#ifndef NDEBUG
TEST(AssertDeathTest, FailureNamesTheConditionAndAborts) {
  const int pages = 2;
  EXPECT_DEATH(QVL_ASSERT(pages == 3), "assertion failed: pages == 3");
}
#endif

TEST(OwnedRecursiveMutex, KnowsWhetherThisThreadHoldsIt) {
  TOwnedRecursiveMutex mutex;
  EXPECT_FALSE(mutex.HeldByThisThread());
  {
    const std::lock_guard outer(mutex);
    EXPECT_TRUE(mutex.HeldByThisThread());
    {
      const std::lock_guard inner(mutex);  // re-entered
      EXPECT_TRUE(mutex.HeldByThisThread());
    }
    EXPECT_TRUE(mutex.HeldByThisThread());  // still held once
    bool heldThere = true;
    bool tookIt = true;
    std::thread other([&] {
      heldThere = mutex.HeldByThisThread();
      tookIt = mutex.try_lock();
    });
    other.join();
    EXPECT_FALSE(heldThere);
    EXPECT_FALSE(tookIt);
  }
  EXPECT_FALSE(mutex.HeldByThisThread());
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_TRUE(mutex.HeldByThisThread());
  mutex.unlock();
}

}  // namespace
}  // namespace platform::rtl
