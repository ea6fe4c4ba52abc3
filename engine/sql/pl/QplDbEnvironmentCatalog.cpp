// Catalog look-ups of the compile environment: relations by name, their
// columns and the values of database enumerations.

#include "engine/sql/pl/QplDbEnvironment.h"

#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlRelation.h"

namespace engine {

// A relation number below 1 means that no relation has the name. RltnIdx takes the catalog's
// answer even when the result is false, so a caller must test the result before using it.
bool TQplDbEnvironment::FindCursor(StringView Name, TQvlRltnIdx& RltnIdx) const {
  if (FCatalog == nullptr) return false;
  RltnIdx = FCatalog->FindRltnIdx(String(Name));
  return RltnIdx >= 1;
}

bool TQplDbEnvironment::FindTableColumn(TQvlRltnIdx RltnIdx, StringView Name,
                                        const TQvlDataType*& ResultType,
                                        int32_t& ColumnNo) const {
  TQvlRelation* relation = FCatalog != nullptr ? FCatalog->GetRelation(RltnIdx) : nullptr;
  // A missing catalog and an unknown relation end alike, with both outputs untouched.
  if (relation == nullptr) return false;
  // ColumnNo is overwritten even when no column matches; ResultType is set only on success.
  ColumnNo = relation->FindColumn(String(Name), FCaseSensitive);
  if (ColumnNo < 1) return false;
  ResultType = relation->GetColumnDef(ColumnNo).DataType;
  return true;
}

bool TQplDbEnvironment::FindTableColumn(StringView Name, TQvlRltnIdx& RltnIdx,
                                        const TQvlDataType*& ResultType,
                                        int32_t& ColumnNo) const {
  if (FCatalog == nullptr) return false;
  // The catalog reports a 16-bit field number. It is widened into ColumnNo only after the checks,
  // so a failed look-up leaves ColumnNo and ResultType as they were.
  int16_t fieldNo = 0;
  if (!FCatalog->FindField(String(Name), FAvailableRltnIdxs, FCaseSensitive, RltnIdx, fieldNo))
    return false;
  TQvlRelation* relation = FCatalog->GetRelation(RltnIdx);
  if (relation == nullptr || fieldNo < 1) return false;
  ColumnNo = fieldNo;
  ResultType = relation->GetColumnDef(fieldNo).DataType;
  return true;
}

bool TQplDbEnvironment::FindDbEnumValue(StringView Name, int32_t& EnumValue) const {
  if (FCatalog == nullptr) return false;
  // Zero and negative values count as not found, yet they still reach EnumValue.
  EnumValue = FCatalog->GetEnumValue(String(Name), FAvailableRltnIdxs, FPrimaryRltnIdx);
  return EnumValue > 0;
}

}  // namespace engine
