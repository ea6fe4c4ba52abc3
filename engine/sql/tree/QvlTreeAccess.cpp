// The context seam of the trees before record accessors exist: no context
// has columns.
#include "engine/sql/tree/QvlTreeAccess.h"

namespace engine::tree_access {

bool FindColumn(TQplContext*, const String&, TColumnRef&) { return false; }
const TQvlDataType* ColumnDataType(TQvlAccessor*, int16_t) { return nullptr; }
void ReadColumn(TQvlAccessor*, int16_t, TQvlDataValue& Value, const TQvlDataType*) {
  TQvlDataType::InitValue(Value);
}
int32_t WriteColumn(TQvlAccessor*, int16_t, const TQvlDataValue&, const TQvlDataType*) {
  return -kInternalEngineError;
}
TQvlRltnIdx AccessorRltnIdx(const TQvlAccessor*) { return 0; }
TQvlCatalog* ContextCatalog(TQplContext*) { return nullptr; }
char16_t CatalogDecimalChar(TQvlCatalog*) { return u'.'; }

}  // namespace engine::tree_access
