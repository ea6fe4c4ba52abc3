// Link-time fallbacks of the data-function operations that a call node uses.
// The registry of data functions defines the real ones next to its
// descriptor class and they take precedence; without a registry no
// descriptor can exist, so these are never reached in a working program.
#include "engine/sql/tree/QvlFunction.h"
#include "engine/storage/base/QvlMessages.h"

namespace engine::data_func {

namespace {
[[noreturn]] void NoRegistry() { RaiseEngineError(kInternalEngineError, u""); }
}  // namespace

[[gnu::weak]] String Name(const TQvlDataFunc&) { NoRegistry(); }
[[gnu::weak]] int32_t MinParameters(const TQvlDataFunc&) { NoRegistry(); }
[[gnu::weak]] int32_t MaxParameters(const TQvlDataFunc&) { NoRegistry(); }
[[gnu::weak]] int16_t ParameterColumnType(const TQvlDataFunc&, int32_t) { NoRegistry(); }
[[gnu::weak]] const TQvlDataType* CalcResultType(const TQvlDataFunc&, const TQvlDataType* const*,
                                                 int32_t) {
  NoRegistry();
}
[[gnu::weak]] void Calculate(const TQvlDataFunc&, const TQvlDataValue* const*,
                             const TQvlDataType* const*, int32_t, const TQvlDataType*,
                             TQvlDataValue&) {
  NoRegistry();
}

}  // namespace engine::data_func
