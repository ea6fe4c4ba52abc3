// QVL_ASSERT checks a state the code relies on: a lock held, a page pinned,
// a count in range. Active in debug and sanitizer builds; under NDEBUG
// (release) it compiles to nothing and its condition is not evaluated.
// A failed assertion is a program fault, not bad input: bad input still gets
// its error code or exception.
#pragma once

namespace platform::rtl {

// Writes the failed condition and where it sits to stderr, then aborts.
[[noreturn]] void AssertionFailed(const char* Condition, const char* File, int Line,
                                  const char* Function) noexcept;

}  // namespace platform::rtl

#ifdef NDEBUG
// Unevaluated, so names used only in assertions stay "used".
#define QVL_ASSERT(Condition) static_cast<void>(sizeof(static_cast<bool>(Condition)))
#else
#define QVL_ASSERT(Condition)                  \
  (static_cast<bool>(Condition) ? static_cast<void>(0) \
                                : ::platform::rtl::AssertionFailed(#Condition, __FILE__, __LINE__, __func__))
#endif
