// The null type of the data types.
#include "engine/storage/types/QvlNullType.h"

namespace engine {

// Code and nullability are fixed here, so the level is all that tells one null type from another.
TQvlNullType::TQvlNullType(int16_t Level) : TQvlDataType(kQvlTypeNull, true, Level) {}

const TQvlDataType* TQvlNullType::Obtain(int16_t Level) {
  // The cache is searched first, and a type is made only when no entry has this code and level.
  // Handing over a unique_ptr gives the new object to the cache, so callers never delete the
  // pointer they get.
  return DataTypeCache().FindOrAdd(
      [&](const TQvlDataType& Type) {
        return Type.ColumnType() == kQvlTypeNull && Type.Level() == Level && Type.Nullable();
      },
      [&] { return std::make_unique<TQvlNullType>(Level); });
}

bool TQvlNullType::IsTypeOf(const TQvlDataValue& Value) const {
  return Value.ColumnType == kQvlTypeNull;
}

// No field bytes and no null byte: being NULL shows in the value's code alone.
int16_t TQvlNullType::GetDataSize() const { return 0; }
bool TQvlNullType::GetHasNullByte() const { return false; }
String TQvlNullType::GetSqlName() const { return u"<null type>"; }
String TQvlNullType::GetQplName() const { return u"<null type>"; }

// Always nullable: a non-nullable null type does not exist.
const TQvlDataType* TQvlNullType::GetNullableType(bool) const { return this; }

const TQvlDataType* TQvlNullType::GetLevelType(int16_t Level) const {
  // The cache is asked only when the level differs.
  return Level == this->Level() ? this : Obtain(Level);
}

void TQvlNullType::GetDefault(TQvlDataValue&) const {}
void TQvlNullType::GetMaximum(TQvlDataValue&) const {}
void TQvlNullType::GetMinimum(TQvlDataValue&) const {}
int32_t TQvlNullType::GetSize(const TQvlDataValue&) const { return 0; }

void TQvlNullType::CopyTo(const TQvlDataValue&, TQvlDataValue& OtherValue) const {
  SetNull(OtherValue);
}

void TQvlNullType::SetReference(TQvlDataValue&, void*) const {
  RaisePlain(u"Null type cannot be a reference.");
}

void TQvlNullType::SetReference(TQvlDataValue&, const TQvlDataValue&,
                                const TQvlDataType*) const {
  RaisePlain(u"Null type cannot be a reference.");
}

void TQvlNullType::Assign(TQvlDataValue& ThisValue, const TQvlDataValue&,
                          const TQvlDataType*) const {
  SetNull(ThisValue);
}

// True without a look at the value, even if that carries another code.
bool TQvlNullType::IsNull(const TQvlDataValue&) const { return true; }

void TQvlNullType::SetNull(TQvlDataValue& ThisValue) const { ThisValue.TakeCode(kQvlTypeNull); }

const TQvlDataType* TQvlNullType::GetSuperType(const TQvlDataType* OtherType) const {
  // Levels are not compared: of two null types, the one asked wins with its own level. Other
  // partners go to the base rule.
  if (OtherType->ColumnType() == kQvlTypeNull) return this;
  return TQvlDataType::GetSuperType(OtherType);
}

const TQvlDataType* TQvlNullType::GetResultDataType(TQvlDataUnaryOperator) const { return this; }

const TQvlDataType* TQvlNullType::GetResultDataTypeWith(TQvlDataBinaryOperator,
                                                        const TQvlDataType*,
                                                        const TQvlDataType*) const {
  return this;
}

void TQvlNullType::CalculateWith(TQvlDataBinaryOperator, const TQvlDataValue&,
                                 const TQvlDataValue&, TQvlDataValue& ResultValue,
                                 const TQvlDataType*, const TQvlDataType*,
                                 const TQvlDataType* ResultType) const {
  // ResultType may be of another kind, so it writes NULL in its own form. The operands are not
  // read, so a zero divisor beside a NULL raises nothing here.
  ResultType->SetNull(ResultValue);
}

void TQvlNullType::CalculateWith(TQvlDataUnaryOperator, TQvlDataValue& ThisValue,
                                 const TQvlDataValue&, const TQvlDataType*) const {
  // No result type is passed for one operand, so the value takes the null type's code.
  SetNull(ThisValue);
}

}  // namespace engine
