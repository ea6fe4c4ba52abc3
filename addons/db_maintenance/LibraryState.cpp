// Start-up and shut-down of the maintenance add-on's state, in a fixed
// order: workers end first, then the progress window and its timer go, then
// the user-interface layer stops.
#include "addons/db_maintenance/LibraryState.h"

#include <QTimer>

#include "addons/db_maintenance/tools.h"
#include "addons/db_maintenance/ufoProgress.h"
#include "platform/rtl/Exception.h"
#include "platform/ui/UiApplication.h"

namespace tolmund {

namespace {

std::unique_ptr<TLibraryState> gState;

}  // namespace

TLibraryState::TLibraryState() = default;
TLibraryState::~TLibraryState() = default;

void StartUp() {
  if (gState) {
    ++gState->StartCount;
    return;
  }
  platform::ui::StartUp();
  try {
    auto state = std::make_unique<TLibraryState>();
    state->DelayedCalls = std::make_unique<TDelayedCalls>();
    state->StartCount = 1;
    gState = std::move(state);
  } catch (...) {
    platform::ui::ShutDown();
    throw;
  }
}

void ShutDown() {
  if (!gState || --gState->StartCount > 0) return;
  // Workers first: none may queue a call once the rest is gone.
  gState->DelayedCalls.reset();
  if (gState->ProgressAnimation) gState->ProgressAnimation->stop();
  HideProgress();
  auto state = std::move(gState);
  state.reset();
  platform::ui::ShutDown();
}

bool IsStarted() { return gState != nullptr; }

TLibraryState& State() {
  if (!gState) throw platform::rtl::EInvalidOperation(u"The maintenance add-on is not started");
  return *gState;
}

}  // namespace tolmund
