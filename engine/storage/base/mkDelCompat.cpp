// Compatibility path helpers: directory part of a path and the relative-path
// test, with "\" taken as "/".
#include "engine/storage/base/mkDelCompat.h"

#include "platform/os/Path.h"

namespace engine {

namespace {
constexpr char16_t kCompatDelim = u'/';
}  // namespace

String ExtractFileDirCompat(StringView path) {
  const String p = platform::os::NormalizePath(path);
  const size_t last = p.rfind(kCompatDelim);
  if (last == String::npos) return String();
  size_t len = last + 1;
  // Drop the trailing delimiter unless it is the first character (the root)
  // or directly follows another delimiter.
  if (last > 0 && p[last - 1] != kCompatDelim) len = last;
  return p.substr(0, len);
}

bool IsRelativePathCompat(StringView path) {
  return !path.empty() && path[0] != u'/' && path[0] != u'\\';
}

}  // namespace engine
