// Private per-user folders: mode 0700 under $TMPDIR (default /tmp), created
// exclusively and checked for ownership, so no other user can plant files.
#pragma once

#include "platform/rtl/String.h"

namespace platform::os {

using platform::rtl::String;
using platform::rtl::StringView;

// "<tmp>/<product>-<uid>/" with a trailing "/"; created on first use.
// Raises EInOutError when it cannot be made safe.
String GetPrivateTempDir();
// A new, unique, empty folder inside the private folder (trailing "/").
String CreateUniqueTempDir(StringView prefix);

// Deletes a folder tree without following symbolic links (a link is
// unlinked). Refuses "", "/" and relative paths; a file that another handle
// holds open stays (32) and so does its folder, the rest goes.
bool DeleteTree(StringView path);

}  // namespace platform::os
