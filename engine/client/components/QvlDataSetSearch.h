// Texts that the data sets' searches hand to the engine: a value written as
// a literal of the condition language for one field, and the splitting of
// assignment lists at separators that stand outside quotes.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/client/components/QvlDataTypes.h"
#include "platform/rtl/String.h"
#include "platform/rtl/Variant.h"

namespace engine::components {

// Value as a literal for a field of type DataType (Precision: the time
// precision 1 to 4 of a time field, else unused). The value is converted to
// the field's type first, so that nothing but a literal can come out: texts,
// enumerations, links, relations and GUIDs in single quotes with inner
// quotes doubled; numbers in digits with "." as decimal separator; Booleans
// "True"/"False"; dates "dd.mm.yyyy", times "hh:nn:ss.zzz" (cut to the
// precision), time stamps "dd.mm.yyyy_hh:nn:ss.zzz". A value that does not
// convert (text for an integer field, a null) and blob or unknown field
// types raise platform::rtl::EConvertError.
platform::rtl::String QvlFieldLiteral(TQvlDataType DataType, int32_t Precision,
                                      const platform::rtl::Variant& Value);

// Text split at every Separator that stands outside single and double
// quotes; the pieces keep their quotes and blanks. An empty text gives no
// piece.
std::vector<platform::rtl::String> SplitOutsideQuotes(platform::rtl::StringView Text, char16_t Separator);

}  // namespace engine::components
