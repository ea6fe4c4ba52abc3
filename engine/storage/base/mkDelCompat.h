// Small compatibility helpers that every engine unit uses: freeing an owned
// object through its reference, and the path tests the engine relies on in
// their exact form ("/" separates and is the root; "\" is accepted).
#pragma once

#include <memory>

#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;
using platform::rtl::StringView;

// Frees the object and leaves the reference empty (the reference is cleared
// before the object's destructor runs).
template <class T>
void FreeAndNilCompat(std::unique_ptr<T>& ref) noexcept {
  ref.reset();
}

// The part of path up to its last "/" ("\" counts as "/" and comes back as
// "/"). A trailing "/" is dropped unless it is the root or follows another
// "/": "/a/b.txt" -> "/a", "/b.txt" -> "/", "b.txt" -> "".
String ExtractFileDirCompat(StringView path);

// True for a non-empty path that does not start at the root.
bool IsRelativePathCompat(StringView path);

}  // namespace engine
