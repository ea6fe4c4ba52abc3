// The relation type of the data types.
#include "engine/storage/types/QvlRelationType.h"

namespace engine {

// Supplies the type object for relation-valued variables, whose values hold no bytes: the size is
// 0, the null test is false and the value operations leave their arguments untouched. Obtain hands
// out a cached instance for each pair of nullability and level. GetNullableType and GetLevelType
// go back through it when one of the two changes, so a derived type comes from the same cache.
TQvlRelationType::TQvlRelationType(bool Nullable, int16_t Level)
    : TQvlDataType(kQvlTypeRelation, Nullable, Level) {}

const TQvlDataType* TQvlRelationType::Obtain(bool Nullable, int16_t Level) {
  return DataTypeCache().FindOrAdd(
      [&](const TQvlDataType& Type) {
        // Nullability belongs to the key although no value is ever NULL.
        return Type.ColumnType() == kQvlTypeRelation && Type.Level() == Level &&
               Type.Nullable() == Nullable;
      },
      [&] { return std::make_unique<TQvlRelationType>(Nullable, Level); });
}

int16_t TQvlRelationType::GetDataSize() const { return 0; }
bool TQvlRelationType::GetHasNullByte() const { return false; }
String TQvlRelationType::GetSqlName() const { return u"Relation"; }
String TQvlRelationType::GetQplName() const { return u"Relation"; }

// The level is kept; asking for the present nullability returns this object without a cache
// lookup.
const TQvlDataType* TQvlRelationType::GetNullableType(bool Nullable) const {
  return Nullable == this->Nullable() ? this : Obtain(Nullable, Level());
}

const TQvlDataType* TQvlRelationType::GetLevelType(int16_t Level) const {
  return Level == this->Level() ? this : Obtain(Nullable(), Level);
}

void TQvlRelationType::GetDefault(TQvlDataValue&) const {}
void TQvlRelationType::GetMaximum(TQvlDataValue&) const {}
void TQvlRelationType::GetMinimum(TQvlDataValue&) const {}
void TQvlRelationType::CopyTo(const TQvlDataValue&, TQvlDataValue&) const {}
void TQvlRelationType::SetReference(TQvlDataValue&, void*) const {}
void TQvlRelationType::SetReference(TQvlDataValue&, const TQvlDataValue&,
                                    const TQvlDataType*) const {}
void TQvlRelationType::Assign(TQvlDataValue&, const TQvlDataValue&, const TQvlDataType*) const {}
void TQvlRelationType::SetNull(TQvlDataValue&) const {}
int32_t TQvlRelationType::GetSize(const TQvlDataValue&) const { return 0; }
bool TQvlRelationType::IsNull(const TQvlDataValue&) const { return false; }
const TQvlDataType* TQvlRelationType::GetSuperType(const TQvlDataType*) const { return nullptr; }

}  // namespace engine
