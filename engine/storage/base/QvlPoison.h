// Memory that waits for reuse (kept heap blocks, an accessor's shelved
// buffers) is marked off limits while it waits: under the address sanitizer
// a read or write there is reported as a use after give-back, so sanitized
// runs take the same reuse path as the release build. Elsewhere the marks
// compile to nothing.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define QVL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVL_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(QVL_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace engine {

#if defined(QVL_ADDRESS_SANITIZER)
inline constexpr bool kQvlAddressSanitizer = true;
#else
inline constexpr bool kQvlAddressSanitizer = false;
#endif

// Size bytes from Begin wait for reuse: no one may touch them until
// UnpoisonMemory.
inline void PoisonMemory([[maybe_unused]] const void* Begin, [[maybe_unused]] std::size_t Size) noexcept {
#if defined(QVL_ADDRESS_SANITIZER)
  ASAN_POISON_MEMORY_REGION(Begin, Size);
#endif
}

// Size bytes from Begin are handed out again.
inline void UnpoisonMemory([[maybe_unused]] const void* Begin, [[maybe_unused]] std::size_t Size) noexcept {
#if defined(QVL_ADDRESS_SANITIZER)
  ASAN_UNPOISON_MEMORY_REGION(Begin, Size);
#endif
}

// Address is marked off limits (always false without the sanitizer).
inline bool IsPoisoned([[maybe_unused]] const void* Address) noexcept {
#if defined(QVL_ADDRESS_SANITIZER)
  return __asan_address_is_poisoned(Address) != 0;
#else
  return false;
#endif
}

}  // namespace engine
