// The background thread of an open catalog: every 5 ms it lets each base
// table in the catalog's slots give back lock-file locks that have been idle
// for 10 ms. Stopping wakes it at once; the pass under way is finished first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace engine {

class TQvlCatalog;

// Pause between two passes (ms).
inline constexpr uint32_t kQvlUnlockPauseMs = 5;

class TQvlUnlockThread {
 public:
  // Created suspended; the catalog is not owned and must outlive the thread.
  explicit TQvlUnlockThread(TQvlCatalog& Catalog);
  TQvlUnlockThread(const TQvlUnlockThread&) = delete;
  TQvlUnlockThread& operator=(const TQvlUnlockThread&) = delete;
  // Terminates and waits.
  ~TQvlUnlockThread();

  void Start();
  // Asks the thread to end and wakes it; does not wait.
  void Terminate();
  // Waits until the thread has ended (returns at once when never started).
  void WaitFor();
  bool Terminated() const;
  // Passes run so far (for tests).
  uint64_t Passes() const;

 private:
  void Execute();

  TQvlCatalog& FCatalog;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  bool FTerminated = false;
  uint64_t FPasses = 0;
  std::thread FThread;
};

}  // namespace engine
