// A re-entrant mutex that knows which thread holds it, so code that expects
// its caller to hold the lock can assert so. Usable with std::lock_guard and
// std::unique_lock like std::recursive_mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/rtl/Assert.h"

namespace platform::rtl {

class TOwnedRecursiveMutex {
 public:
  TOwnedRecursiveMutex() = default;
  TOwnedRecursiveMutex(const TOwnedRecursiveMutex&) = delete;
  TOwnedRecursiveMutex& operator=(const TOwnedRecursiveMutex&) = delete;

  void lock() {
    FMutex.lock();
    Entered();
  }
  bool try_lock() {
    if (!FMutex.try_lock()) return false;
    Entered();
    return true;
  }
  void unlock() {
    QVL_ASSERT(HeldByThisThread());
    if (--FDepth == 0) FOwner.store(std::thread::id(), std::memory_order_relaxed);
    FMutex.unlock();
  }

  // True when the calling thread holds the mutex. Only the owner ever stores
  // its own id, so the answer is exact for the calling thread.
  bool HeldByThisThread() const noexcept {
    return FOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  void Entered() {
    if (FDepth++ == 0) FOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }

  std::recursive_mutex FMutex;
  std::atomic<std::thread::id> FOwner{};
  int FDepth = 0;  // entries of the owner; touched only while held
};

}  // namespace platform::rtl
