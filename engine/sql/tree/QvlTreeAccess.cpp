// The context seam of the trees: columns are found in the context's accessor
// set and read and written through the record accessors.
#include "engine/sql/tree/QvlTreeAccess.h"

#include "engine/sql/pl/QplContext.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"

namespace engine::tree_access {

namespace {
TQvlAccessorSet* AccessorSetOf(TQplContext* Context) {
  return Context ? Context->Accessors() : nullptr;
}

// The accessor of the set's relation that Name's table part names as the
// catalog would find it, without a search of the catalog's names: a name
// qualified by a relation's standard name spelt exactly so (as alias
// replacement writes it; the set's names differ in more than case), or a
// plain name in a set of one relation. Null where the catalog must search.
TQvlAccessor* DirectRelation(const TQvlAccessorSet& Accessors, const String& Name, size_t Dot) {
  const TQvlCatalog* catalog = Accessors.Catalog();
  if (catalog == nullptr) return nullptr;
  const StringView table = Dot == String::npos ? StringView() : StringView(Name).substr(0, Dot);
  if (Dot == String::npos && Accessors.AccessorCount() != 1) return nullptr;
  for (int32_t i = 0; i < Accessors.AccessorCount(); ++i) {
    TQvlAccessor* accessor = Accessors.GetAccessorAt(i);
    if (accessor == nullptr || catalog->GetRelation(accessor->RltnIdx()) != accessor->Relation()) continue;
    if (Dot == String::npos || accessor->Relation()->StdName() == table) return accessor;
  }
  return nullptr;
}

}  // namespace

bool FindColumn(TQplContext* Context, const String& Name, TColumnRef& Ref) {
  TQvlAccessorSet* accessors = AccessorSetOf(Context);
  if (!accessors) return false;
  TQvlRltnIdx rltnIdx = 0;
  int16_t fieldNo = 0;
  const size_t dot = Name.find(u'.');
  if (TQvlAccessor* direct = DirectRelation(*accessors, Name, dot)) {
    fieldNo = direct->Relation()->FindColumn(dot == String::npos ? StringView(Name) : StringView(Name).substr(dot + 1), false);
    if (fieldNo <= 0) return false;
    rltnIdx = direct->RltnIdx();
  } else if (!accessors->FindField(Name, false, false, rltnIdx, fieldNo)) {
    return false;
  }
  TQvlAccessor* accessor = accessors->GetAccessor(rltnIdx);
  if (!accessor) return false;
  Ref.Accessor = accessor;
  Ref.RltnPos = static_cast<int16_t>(accessors->RltnPosFromRltnIdx(rltnIdx));
  Ref.FieldNo = fieldNo;
  return true;
}

const TQvlDataType* ColumnDataType(TQvlAccessor* Accessor, int16_t FieldNo) {
  if (!Accessor) return nullptr;
  return Accessor->Relation()->GetColumnDef(FieldNo).DataType;
}

bool MayLackRow(const TQvlAccessor* Accessor) { return Accessor != nullptr && Accessor->MayLackRow(); }

bool OnRow(const TQvlAccessor* Accessor) { return Accessor != nullptr && Accessor->OnRow(); }

void ReadColumn(TQvlAccessor* Accessor, int16_t FieldNo, TQvlDataValue& Value,
                const TQvlDataType* DataType) {
  TQvlStringType::ClearKeepingBuffers(Value);
  if (!Accessor || !DataType) RaiseEngineError(kInternalEngineError, u"");
  // A join row without a partner on this side: every column is NULL, also
  // one declared NOT NULL (read in its nullable type).
  if (!Accessor->OnRow() && DataType->Nullable()) {
    DataType->SetNull(Value);
    return;
  }
  CheckEngineResultInternal(Accessor->GetValue(FieldNo, Value, *DataType));
}

const uint8_t* KeyColumnBytes(TQvlAccessor* Accessor, int16_t FieldNo) {
  if (!Accessor) return nullptr;
  try {
    return Accessor->KeyFieldBytes(FieldNo);
  } catch (const EQvlEngine&) {
    // The record read meets the same fault and reports it.
    return nullptr;
  }
}

const uint8_t* CurrentColumnBytes(TQvlAccessor* Accessor, int16_t FieldNo) {
  return Accessor ? Accessor->CurrentFieldBytes(FieldNo) : nullptr;
}

const uint8_t* CurrentColumnBytesAt(TQvlAccessor* Accessor, int16_t FieldNo, int32_t RecordOffset) {
  return Accessor->CurrentFieldBytesAt(FieldNo, RecordOffset);
}

int32_t WriteColumn(TQvlAccessor* Accessor, int16_t FieldNo, const TQvlDataValue& Value,
                    const TQvlDataType* DataType) {
  if (!Accessor || !DataType) return -kInternalEngineError;
  CheckTextFits(ColumnDataType(Accessor, FieldNo), Value, DataType);
  return Accessor->PutFieldValue(FieldNo, Value, *DataType);
}

int32_t KeyColumnOffset(TQvlAccessor* Accessor, int16_t FieldNo) {
  if (!Accessor) return -1;
  try {
    return Accessor->KeyColumnOffset(FieldNo);
  } catch (const EQvlEngine&) {
    return -1;
  }
}

int32_t RecordColumnOffset(TQvlAccessor* Accessor, int16_t FieldNo) {
  return Accessor->Relation()->GetColumnDef(FieldNo).Position;
}

TQvlRltnIdx AccessorRltnIdx(const TQvlAccessor* Accessor) {
  return Accessor ? Accessor->RltnIdx() : 0;
}

TQvlCatalog* ContextCatalog(TQplContext* Context) {
  TQvlAccessorSet* accessors = AccessorSetOf(Context);
  return accessors ? accessors->Catalog() : nullptr;
}

char16_t CatalogDecimalChar(TQvlCatalog* Catalog) {
  return Catalog ? Catalog->GetDecimalChar() : u'.';
}

// Standard functions: the table of CURRENTRECORDID and its next record id.
TQvlAccessorSet* ContextAccessors(TQplContext* Context) { return AccessorSetOf(Context); }

TQvlRltnIdx FindTableRltnIdx(TQvlAccessorSet* Accessors, const String& TableName) {
  TQvlCatalog* catalog = Accessors ? Accessors->Catalog() : nullptr;
  return catalog ? catalog->FindRltnIdx(TableName) : 0;
}

int32_t ReadNextRecordId(TQvlAccessorSet* Accessors, TQvlRltnIdx RltnIdx) {
  TQvlCatalog* catalog = Accessors ? Accessors->Catalog() : nullptr;
  TQvlRelation* relation = catalog ? catalog->GetRelation(RltnIdx) : nullptr;
  if (!relation) RaiseEngineError(kInternalEngineError, u"");
  // A negative answer is an error the relation has recorded.
  const int32_t next = relation->ReadNextRecordId();
  if (next < 0) RaiseEngineError(kInternalEngineError, u"");
  return next;
}

}  // namespace engine::tree_access
