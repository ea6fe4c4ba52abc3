// The one owner of the maintenance add-on's process-wide state: the progress
// window with its animation timer and the workers of delayed calls. StartUp
// and ShutDown bracket its life; ShutDown ends every worker thread, so the
// library may be unloaded afterwards.
#pragma once

#include <memory>

class QTimer;

namespace tolmund {

class TfoProgress;
class TDelayedCalls;

struct TLibraryState {
  TLibraryState();
  ~TLibraryState();
  TLibraryState(const TLibraryState&) = delete;
  TLibraryState& operator=(const TLibraryState&) = delete;

  int StartCount = 0;
  // Workers of ExecuteDelayed and the receiver of their queued calls.
  std::unique_ptr<TDelayedCalls> DelayedCalls;
  // Steps the progress bar while an animation runs; made on first use.
  std::unique_ptr<QTimer> ProgressAnimation;
  // The progress window; none while it is not shown.
  std::unique_ptr<TfoProgress> ProgressForm;
};

// Starts the user-interface layer and the state; calls nest. UI thread only.
void StartUp();
// The last call stops and joins every worker (their pending calls are
// dropped), frees the progress window and stops the UI layer again.
void ShutDown();
bool IsStarted();
// Raises EInvalidOperation before StartUp.
TLibraryState& State();

}  // namespace tolmund
