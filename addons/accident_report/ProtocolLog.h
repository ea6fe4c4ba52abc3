// The protocol memo of the main form: lines are added and painted at once,
// since the request that follows blocks the user-interface thread.
#pragma once

#include "platform/rtl/String.h"

class QPlainTextEdit;

namespace brenvard {

using platform::rtl::String;
using platform::rtl::StringView;

// Adds text as the memo's last line (line breaks in it start further lines)
// and repaints the memo synchronously: paint events only, no input, no
// timers, no queued calls run meanwhile.
void AddProtocolLine(QPlainTextEdit& memo, StringView text);
// Replaces the memo's whole text and repaints it the same way.
void SetProtocolText(QPlainTextEdit& memo, StringView text);

}  // namespace brenvard
