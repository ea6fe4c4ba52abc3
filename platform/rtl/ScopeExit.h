// A clean-up that runs when its scope ends, however it ends: the end of a
// begin/end pair (a state saved and restored, a flag raised for a while)
// that has no guard class of its own.
#pragma once

#include <utility>

namespace platform::rtl {

template <class F>
class TScopeExit {
 public:
  explicit TScopeExit(F Action) : FAction(std::move(Action)) {}
  // The action runs while an exception may be unwinding: it must not throw.
  ~TScopeExit() { FAction(); }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  F FAction;
};

}  // namespace platform::rtl
