// Text between the system's UTF-16 strings and Qt's.
#pragma once

#include <QString>

#include "platform/rtl/String.h"

namespace platform::ui {

inline QString ToQString(rtl::StringView Text) {
  return QString::fromUtf16(Text.data(), static_cast<qsizetype>(Text.size()));
}

inline rtl::String FromQString(const QString& Text) { return Text.toStdU16String(); }

}  // namespace platform::ui
