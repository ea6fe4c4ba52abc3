// The report of a failed QVL_ASSERT.
#include "platform/rtl/Assert.h"

#include <cstdio>
#include <cstdlib>

namespace platform::rtl {

void AssertionFailed(const char* Condition, const char* File, int Line, const char* Function) noexcept {
  std::fprintf(stderr, "%s:%d: %s: assertion failed: %s\n", File, Line, Function, Condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform::rtl
