// Paths on Linux: "/" separates and is the root; "\" in stored texts is
// accepted and converted. Names resolve case-insensitively when the exact
// name does not exist, as the formats expect ("Orders" finds "orders.QVLT").
#pragma once

#include <string>

#include "platform/rtl/String.h"

namespace platform::os {

using platform::rtl::String;
using platform::rtl::StringView;

inline constexpr char16_t kPathDelim = u'/';

// Converts every "\" to "/".
String NormalizePath(StringView path);
// UTF-8 form of a normalised path, for system calls.
std::string ToSysPath(StringView path);

// The existing path that matches path component by component, exactly or
// else case-insensitively (per code point). Components that do not exist
// are kept as given, so the result also serves for creating a new file in
// an existing folder found in another case.
String ResolvePath(StringView path);

// Marks dir as a folder whose entries are always named exactly as they are
// looked up (the engine's private folder, where it names its own temporary
// files): a name missing there is missing, without a search of the folder
// for it in another case. Process-wide; folders below dir are not marked.
void AddExactNameFolder(StringView dir);
bool IsExactNameFolder(StringView dir);

bool FileExists(StringView path);       // a regular file (after resolution)
bool DirectoryExists(StringView path);  // a directory (after resolution)

String ExtractFileName(StringView path);
String ExtractFilePath(StringView path);  // with trailing delimiter
String ExtractFileDir(StringView path);   // without trailing delimiter
String ExtractFileExt(StringView path);   // with the dot
String ChangeFileExt(StringView path, StringView ext);
String IncludeTrailingPathDelimiter(StringView path);
String ExcludeTrailingPathDelimiter(StringView path);
// Absolute form against the current directory, with "." and ".." folded.
String ExpandFileName(StringView path);
// Whether path lies strictly below root once both are expanded: names taken
// from outside ("../x") must not lead out of the folder they are meant for.
bool IsPathInside(StringView root, StringView path);

}  // namespace platform::os
