// The host's entries into the maintenance add-on: datacheck, xmlmerge and
// execsql, the only symbols of libtolmund.so. Each takes the host's window,
// a comma text of name=value entries and the address of a result byte.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rtl/String.h"
#include "platform/rtl/StringList.h"

namespace tolmund {

using platform::rtl::String;
using platform::rtl::StringView;

// The host's parameter text: entries separated by commas and, outside
// double quotes, by blanks; each entry name=value.
class TMaintenanceParams {
 public:
  explicit TMaintenanceParams(StringView aText);

  // The value of the first entry with that name (case ignored); empty when
  // there is none.
  String Value(StringView aName) const;
  // The values of the entries whose names begin with ":P" (case ignored), in
  // the order of the text; the digits after ":P" mean nothing.
  std::vector<String> StatementParameters() const;

 private:
  platform::rtl::TStringList FEntries;
};

// The work of the three exports, for a started library with the host's
// window set; exceptions pass to the caller.
void DataCheck(const TMaintenanceParams& aParams);
void XmlMerge(const TMaintenanceParams& aParams);
void ExecSql(const TMaintenanceParams& aParams);

using TExportBody = void (*)(const TMaintenanceParams&);

// The frame of every export: the result byte set to 0, the engine, the
// user-interface layer and the add-on's state started for the call (and
// every worker thread ended before it returns), aWindow as owner of every
// box, and any exception shown in an error box instead of reaching the host.
void RunExport(uintptr_t aWindow, const char16_t* aText, uint8_t* aResult, TExportBody aBody) noexcept;

}  // namespace tolmund

extern "C" {
__attribute__((visibility("default"))) void datacheck(uintptr_t window, const char16_t* text,
                                                      uint8_t* result) noexcept;
__attribute__((visibility("default"))) void xmlmerge(uintptr_t window, const char16_t* text,
                                                     uint8_t* result) noexcept;
__attribute__((visibility("default"))) void execsql(uintptr_t window, const char16_t* text,
                                                    uint8_t* result) noexcept;
}
