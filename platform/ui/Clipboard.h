// The system clipboard through Qt: plain text and further formats by name,
// each added beside the formats already there.
#pragma once

#include <QByteArray>
#include <QString>

#include "platform/rtl/String.h"

namespace platform::ui {

using platform::rtl::String;
using platform::rtl::StringView;

// Removes every format.
void ClearClipboard();
// Puts plain text beside the other formats.
void SetClipboardText(StringView text);
// Puts HTML as "text/html" (what Linux programs read) beside the other formats.
void SetClipboardHtml(StringView html);
// Puts bytes under a format name ("HTML Format") beside the other formats.
void AddClipboardFormat(const QString& format, const QByteArray& bytes);

String ClipboardText();
// The bytes under a format name; empty when the clipboard lacks it.
QByteArray ClipboardFormat(const QString& format);
bool ClipboardHasFormat(const QString& format);

}  // namespace platform::ui
