// What the expression and condition trees need of a preparation context and
// its record accessors: finding a column by name, the column's type, reading
// and writing the current record's column value, the catalog and its
// decimal separator. Kept in one unit so the trees see one narrow interface.
#pragma once

#include <cstdint>

#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/types/QvlData.h"

namespace engine {

class TQplContext;
class TQvlAccessor;
class TQvlCatalog;

namespace tree_access {

// A column found in a context.
struct TColumnRef {
  TQvlAccessor* Accessor = nullptr;
  int16_t RltnPos = -1;
  int16_t FieldNo = 0;
};

// Looks Name (plain or table.column) up in the context's accessor set.
bool FindColumn(TQplContext* Context, const String& Name, TColumnRef& Ref);
// The type of the column as stored (its column definition's type).
const TQvlDataType* ColumnDataType(TQvlAccessor* Accessor, int16_t FieldNo);
// Whether the accessor's relation lies on an outer join's side that may have
// no partner row.
bool MayLackRow(const TQvlAccessor* Accessor);
// Whether the accessor stands on a row (not on a join row without a partner
// on its side).
bool OnRow(const TQvlAccessor* Accessor);
// The column of the accessor's current record into Value, in DataType.
void ReadColumn(TQvlAccessor* Accessor, int16_t FieldNo, TQvlDataValue& Value,
                const TQvlDataType* DataType);
// The column's bytes in the index entry the accessor stands on, laid out as
// the record holds them; nullptr when only a record read gives the column.
const uint8_t* KeyColumnBytes(TQvlAccessor* Accessor, int16_t FieldNo);
// The column's bytes in the accessor's current row where a read would take
// them, laid out as the record holds them; nullptr when it must be read.
const uint8_t* CurrentColumnBytes(TQvlAccessor* Accessor, int16_t FieldNo);
// The same for a column of fixed size known to lie at RecordOffset in the
// accessor's records.
const uint8_t* CurrentColumnBytesAt(TQvlAccessor* Accessor, int16_t FieldNo, int32_t RecordOffset);
// Where the column's bytes lie in each entry of the index path the accessor
// walks under key reads (from the entry's start); -1 when they do not.
int32_t KeyColumnOffset(TQvlAccessor* Accessor, int16_t FieldNo);
// Where the column's bytes lie in the accessor's records.
int32_t RecordColumnOffset(TQvlAccessor* Accessor, int16_t FieldNo);
// Writes Value into the column of the accessor's current record; 0 or a
// negative result. A text longer than a bounded string column holds raises
// engine error 81 and writes nothing.
int32_t WriteColumn(TQvlAccessor* Accessor, int16_t FieldNo, const TQvlDataValue& Value,
                    const TQvlDataType* DataType);
// The relation index of the accessor's relation; 0 without accessor.
TQvlRltnIdx AccessorRltnIdx(const TQvlAccessor* Accessor);
// The catalog of the context's accessor set; none without context.
TQvlCatalog* ContextCatalog(TQplContext* Context);
// The decimal separator of the catalog's services; "." without catalog.
char16_t CatalogDecimalChar(TQvlCatalog* Catalog);

// Standard functions: CURRENTRECORDID keeps the context's accessor set,
// finds its table there and reads the table's next record id.
}  // namespace tree_access
class TQvlAccessorSet;
namespace tree_access {
// The context's accessor set; none without context.
TQvlAccessorSet* ContextAccessors(TQplContext* Context);
// The relation index of the open table of that name in the accessor set's
// catalog; 0 when there is none.
TQvlRltnIdx FindTableRltnIdx(TQvlAccessorSet* Accessors, const String& TableName);
// The next record id of the relation at RltnIdx; raises 9999 when there is
// no such relation or it cannot be read.
int32_t ReadNextRecordId(TQvlAccessorSet* Accessors, TQvlRltnIdx RltnIdx);

}  // namespace tree_access
}  // namespace engine
