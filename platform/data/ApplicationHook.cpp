// The process-wide exception hook of the data-set framework.
#include "platform/data/ApplicationHook.h"

namespace platform::data {

namespace {

// The one piece of process state of this library: who shows failures.
struct TApplicationState {
  TExceptionHandler Handler;
};

TApplicationState gApplication;

TApplicationState& State() { return gApplication; }

}  // namespace

void SetApplicationExceptionHandler(TExceptionHandler handler) { State().Handler = std::move(handler); }

void ApplicationHandleException() noexcept {
  const std::exception_ptr error = std::current_exception();
  if (!error || !State().Handler) return;
  try {
    State().Handler(error);
  } catch (...) {
    // A failing handler must not take the caller down.
  }
}

}  // namespace platform::data
