// File-name helpers of the storage layer: splitting a path into folder, base
// name and extension, and composing one back. "/" separates; "\" in stored
// texts is accepted and comes back as "/".
#pragma once

#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;
using platform::rtl::StringView;

// The file exists and is not a folder (names resolve case-insensitively).
bool IsPlainFileExisting(StringView Name);

// Dir: the folder part with its trailing "/"; Ext: from the last "." of the
// file name on (dot included; empty when there is none); BaseName: the rest.
void SplitFileName(StringView Path, String& Dir, String& BaseName, String& Ext);
String ExtractFileBaseName(StringView Path);
// Dir with a trailing "/" (nothing when Dir is empty), the base name of
// FileName, then Ext.
String ComposeFileName(StringView Dir, StringView FileName, StringView Ext);

}  // namespace engine
