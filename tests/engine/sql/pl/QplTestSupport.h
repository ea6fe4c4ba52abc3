// Helpers shared by the language tests: the language's own value types,
// source text with CR LF line ends, and a plain member procedure.
#pragma once

#include <memory>
#include <string_view>

#include "engine/sql/pl/QplProcedure.h"
#include "engine/storage/types/QvlData.h"

namespace engine::pl_test {

inline const TQvlDataType* IntegerType() {
  return TQvlDataType::GetQuorvelPLDataType(kQvlTypeInt64);
}
inline const TQvlDataType* StringType() {
  return TQvlDataType::GetQuorvelPLDataType(kQvlTypeString);
}

// Source text as the editor stores it: CR LF line ends.
inline String Lines(std::u16string_view Text) {
  String out;
  for (const char16_t c : Text) {
    if (c == u'\n')
      out += u"\r\n";
    else
      out += c;
  }
  return out;
}

inline std::unique_ptr<TQplProcedure> Member(const char16_t* Name,
                                             TQplProcedureAttributes Attributes = {}) {
  return std::make_unique<TQplProcedure>(0, Name, nullptr, Attributes, u"");
}

}  // namespace engine::pl_test
