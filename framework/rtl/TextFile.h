// Whole text files as the run-time library reads them: a byte-order mark
// selects UTF-8 or UTF-16; a file without one is UTF-8 when its bytes are
// valid UTF-8 (the Linux system's text encoding), else 8-bit text in a code
// page (files written on the original platform).
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/String.h"

namespace framework {

using platform::rtl::String;
using platform::rtl::StringView;

// The file's bytes as text: after a UTF-8, UTF-16 LE or UTF-16 BE mark in
// that encoding (the mark dropped); without a mark as UTF-8 when the bytes
// are valid UTF-8, otherwise in aCodePage (0: the ANSI code page setting).
String TextFileBytesToString(std::string_view aBytes, int aCodePage = 0);
// The whole file's bytes; false when it cannot be opened or read.
bool ReadFileBytes(StringView aPath, std::string& aBytes);

}  // namespace framework
