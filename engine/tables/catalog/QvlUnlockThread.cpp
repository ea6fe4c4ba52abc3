// The catalog's unlock thread: a pass every 5 ms, woken at once to stop.
#include "engine/tables/catalog/QvlUnlockThread.h"

#include <chrono>

#include "engine/tables/catalog/QvlCatalog.h"
#include "platform/os/Thread.h"

namespace engine {

TQvlUnlockThread::TQvlUnlockThread(TQvlCatalog& Catalog) : FCatalog(Catalog) {}

TQvlUnlockThread::~TQvlUnlockThread() {
  Terminate();
  WaitFor();
}

void TQvlUnlockThread::Start() {
  std::lock_guard guard(FLock);
  // A second Start does nothing, and so does one after Terminate: FTerminated is never reset, so a
  // stopped object stays stopped.
  if (FThread.joinable() || FTerminated) return;
  FThread = std::thread([this] { Execute(); });
}

void TQvlUnlockThread::Terminate() {
  {
    std::lock_guard guard(FLock);
    FTerminated = true;
  }
  FWake.notify_all();
}

void TQvlUnlockThread::WaitFor() {
  // A thread cannot join itself, so a call from the pass returns without waiting.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

bool TQvlUnlockThread::Terminated() const {
  std::lock_guard guard(FLock);
  return FTerminated;
}

uint64_t TQvlUnlockThread::Passes() const {
  std::lock_guard guard(FLock);
  return FPasses;
}

void TQvlUnlockThread::Execute() {
  for (;;) {
    {
      std::unique_lock lock(FLock);
      // The wait releases FLock while it sleeps and tests the flag before sleeping, so a Terminate
      // ahead of the first wait ends the thread without a pass. The pass below runs without FLock,
      // so Terminate and Passes need not wait for it.
      if (FWake.wait_for(lock, std::chrono::milliseconds(kQvlUnlockPauseMs), [this] { return FTerminated; })) {
        return;
      }
    }
    try {
      FCatalog.CheckUnlockPass(platform::os::GetTickCount());
    } catch (...) {
      // A pass never ends the thread.
    }
    std::lock_guard guard(FLock);
    ++FPasses;
  }
}

}  // namespace engine
