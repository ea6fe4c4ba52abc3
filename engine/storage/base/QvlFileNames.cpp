// File-name helpers over the platform's path functions.

#include "engine/storage/base/QvlFileNames.h"

#include "platform/os/Path.h"

namespace engine {

// Splitting normalizes the path, then cuts it at the folder's length and at the last dot;
// composing runs FileName through the same split, so any folder or extension it carries is
// dropped.
bool IsPlainFileExisting(StringView Name) {
  return !Name.empty() && platform::os::FileExists(Name);
}

void SplitFileName(StringView Path, String& Dir, String& BaseName, String& Ext) {
  const String path = platform::os::NormalizePath(Path);
  Dir = platform::os::ExtractFilePath(path);
  const String name = path.substr(Dir.size());
  // Only the name is searched, so a dot in a folder does not count; "x.tar.gz" gives "x.tar" and
  // ".gz".
  const size_t dot = name.rfind(u'.');
  if (dot == String::npos) {
    BaseName = name;
    Ext.clear();
  } else {
    BaseName = name.substr(0, dot);
    Ext = name.substr(dot);
  }
}

String ExtractFileBaseName(StringView Path) {
  String dir, base, ext;
  SplitFileName(Path, dir, base, ext);
  return base;
}

String ComposeFileName(StringView Dir, StringView FileName, StringView Ext) {
  String result;
  if (!Dir.empty()) result = platform::os::IncludeTrailingPathDelimiter(platform::os::NormalizePath(Dir));
  // Ext is appended unchanged, so the caller supplies its dot.
  return result + ExtractFileBaseName(FileName) + String(Ext);
}

}  // namespace engine
