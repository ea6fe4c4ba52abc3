// Catalog look-ups of the compile environment (pending the catalog unit).

#include "engine/sql/pl/QplDbEnvironment.h"

namespace engine {

bool TQplDbEnvironment::FindCursor(StringView, TQvlRltnIdx&) const { return false; }
bool TQplDbEnvironment::FindTableColumn(TQvlRltnIdx, StringView, const TQvlDataType*&,
                                        int32_t&) const {
  return false;
}
bool TQplDbEnvironment::FindTableColumn(StringView, TQvlRltnIdx&, const TQvlDataType*&,
                                        int32_t&) const {
  return false;
}
bool TQplDbEnvironment::FindDbEnumValue(StringView, int32_t&) const { return false; }

}  // namespace engine
