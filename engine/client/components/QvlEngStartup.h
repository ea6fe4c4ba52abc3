// Start-up and shut-down of the whole engine library: the start-up steps of
// its units in one fixed table, run once in order; shut-down runs their
// shut-down steps in the reverse order. A later start-up in the same
// process starts everything afresh.
#pragma once

#include <cstdint>
#include <span>

namespace engine {

// One unit's step: what it makes at start-up and frees at shut-down. Steps
// whose unit keeps nothing process-wide here, or whose work another step
// does, only count themselves.
struct TQvlStartupStep {
  int16_t No;
  const char16_t* Unit;
  void (*Startup)();
  void (*Shutdown)();
  // True while the step stands for a unit that is not built yet.
  bool Pending;
};

// The 25 steps in start-up order.
std::span<const TQvlStartupStep> QvlStartupSteps();

// Runs every start-up step; calls are counted and only the first one
// starts. When a step fails, the steps already run are shut down in reverse
// and the exception passes.
void QvlEngineStartup();
// The matching end; the last one runs every shut-down step in reverse.
// Sessions still registered are freed right after the cursors (step 18),
// while the language units they use still exist.
void QvlEngineShutdown();
// Steps whose start-up has run and whose shut-down has not (0 to 25).
int32_t QvlStartedSteps();

// Starts the engine library for a scope (tests, host programs).
class TQvlEngineLibraryScope {
 public:
  TQvlEngineLibraryScope() { QvlEngineStartup(); }
  ~TQvlEngineLibraryScope() { QvlEngineShutdown(); }
  TQvlEngineLibraryScope(const TQvlEngineLibraryScope&) = delete;
  TQvlEngineLibraryScope& operator=(const TQvlEngineLibraryScope&) = delete;
};

}  // namespace engine
