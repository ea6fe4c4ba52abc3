// Named typed values of SQL statements and prepared calculations.

#include "engine/sql/pl/QvlSqlVariable.h"

#include <atomic>
#include <typeinfo>

#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlIntegerType.h"
#include "engine/storage/types/QvlStringType.h"

namespace engine {

uint64_t TQvlSqlVariable::NextStamp() {
  // Shared by the variables of every thread.
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

TQvlSqlVariable::TQvlSqlVariable(String Name, const TQvlDataType* DataType)
    : FName(std::move(Name)), FDataType(HoldingType(DataType)) {}

const TQvlDataType* TQvlSqlVariable::HoldingType(const TQvlDataType* DataType) {
  if (DataType == nullptr) return nullptr;
  const int16_t code = DataType->ColumnType();
  if (code == kQvlTypeRecordId || code == kQvlTypeLink)
    return TQvlDataType::GetDataType(kQvlTypeLongInt, true, DataType->Level());
  return DataType->Nullable() ? DataType : DataType->GetNullableType(true);
}

TQvlSqlVariable::~TQvlSqlVariable() { Clear(); }

std::unique_ptr<TQvlSqlVariable> TQvlSqlVariable::CreateCopy(const TQvlSqlVariable& Source) {
  return std::make_unique<TQvlSqlVariable>(Source.FName, Source.FDataType);
}

void TQvlSqlVariable::SetValue(const TQvlDataValue& Value, const TQvlDataType* DataType) {
  // A value of no type is none (an untyped parameter that was never given
  // one): the variable is left empty, so its use answers error 161.
  if (DataType == nullptr) {
    Clear();
    return;
  }
  if (!FDataType) FDataType = HoldingType(DataType);
  // Parameters arrive as text too (dates, times): the conversion is the
  // explicit one. It fills a fresh value so a failure keeps the old one.
  TQvlDataValue fresh;
  // A number or a text the type cannot hold is refused, never cut.
  if (DataType != FDataType) {
    CheckIntegerTarget(FDataType, Value, DataType);
    CheckTextFits(FDataType, Value, DataType);
  }
  if (DataType == FDataType)
    FDataType->Assign(fresh, Value, DataType);
  else if (ConvertsByItsType(DataType))
    FDataType->ConvertFrom(fresh, Value, DataType);
  else
    TQvlDataType::Convert(Value, fresh, DataType, FDataType, true);
  Clear();
  FValue = std::move(fresh);
  FStamp = NextStamp();
}

bool TQvlSqlVariable::HoldsInteger(int64_t Value, bool IsNull) const {
  if (!FDataType || !FValue.Assigned || typeid(*FDataType) != typeid(TQvlIntegerType)) return false;
  if (FDataType->IsNull(FValue)) return IsNull;
  return !IsNull && FDataType->GetInteger(FValue) == Value;
}

bool TQvlSqlVariable::SetInteger(int64_t Value, bool IsNull) {
  if (!FDataType || typeid(*FDataType) != typeid(TQvlIntegerType)) return false;
  const int16_t kind = FDataType->ColumnType();
  if (!IsNull && (Value < IntegerKindMinimum(kind) || Value > IntegerKindMaximum(kind))) return false;
  Clear();
  if (IsNull)
    FDataType->SetNull(FValue);
  else
    FDataType->SetInteger(FValue, Value);
  FStamp = NextStamp();
  return true;
}

// The general conversion asks the source first: an integer source that
// takes the target's values hands any integer kind (a NULL too) to the
// target's ConvertFrom, and a source that does not leaves the value to the
// target's ConvertFrom when the target takes the source's values.
bool TQvlSqlVariable::ConvertsByItsType(const TQvlDataType* From) {
  if (From == FDirectFrom && FDataType == FDirectTo) return true;
  const int16_t to = FDataType->ColumnType();
  if (!IsIntegerTypeCode(From->ColumnType()) || !IsIntegerTypeCode(to) || to == kQvlTypeFloat ||
      IsStringTypeCode(to) || typeid(*FDataType) != typeid(TQvlIntegerType)) {
    return false;
  }
  const bool direct = From->CanConvertFrom(FDataType, true) ? typeid(*From) == typeid(TQvlIntegerType)
                                                           : FDataType->CanConvertFrom(From, true);
  if (direct) {
    FDirectFrom = From;
    FDirectTo = FDataType;
  }
  return direct;
}

void TQvlSqlVariable::GetValue(TQvlDataValue& Value) const {
  if (!FDataType) return;
  FDataType->DoneValue(Value);
  FDataType->Assign(Value, FValue, FDataType);
}

void TQvlSqlVariable::GetValueAs(TQvlDataValue& Value, const TQvlDataType* DataType) const {
  if (!FDataType) return;
  if (DataType == FDataType)
    DataType->Assign(Value, FValue, FDataType);
  else
    TQvlDataType::Convert(FValue, Value, FDataType, DataType, true);
}

void TQvlSqlVariable::AssignValue(const TQvlSqlVariable& Variable) {
  if (Variable.FDataType) SetValue(Variable.FValue, Variable.FDataType);
}

void TQvlSqlVariable::SetDataType(const TQvlDataType* DataType) {
  Clear();
  FDataType = HoldingType(DataType);
  FStamp = NextStamp();
}

void TQvlSqlVariable::TakeLongerText(const TQvlDataType* Used) {
  const auto* own = dynamic_cast<const TQvlStringType*>(FDataType);
  const auto* used = dynamic_cast<const TQvlStringType*>(HoldingType(Used));
  if (own == nullptr || used == nullptr || own->IsUnbounded()) return;
  if (!used->IsUnbounded() && used->MaxLength() <= own->MaxLength()) return;
  // The value it holds fits the longer text as it is.
  TQvlOwnedValue kept(*used);
  const bool keep = FValue.Assigned;
  if (keep) TQvlDataType::Convert(FValue, kept.Value(), FDataType, used, true);
  SetDataType(used);
  if (keep) SetValue(kept.Value(), used);
}

void TQvlSqlVariable::SetNull() {
  if (FDataType) FDataType->SetNull(FValue);
  FStamp = NextStamp();
}

void TQvlSqlVariable::Clear() {
  if (FDataType) FDataType->DoneValue(FValue);
  TQvlDataType::InitValue(FValue);
  FStamp = NextStamp();
}

int16_t TQvlSqlVariable::ColumnType() const {
  return FDataType ? FDataType->ColumnType() : kQvlSqlVariableNoType;
}

std::unique_ptr<TQvlSqlVariableList> TQvlSqlVariableList::CreateCopy(const TQvlSqlVariableList& Source) {
  auto result = std::make_unique<TQvlSqlVariableList>();
  result->FVariables.reserve(Source.FVariables.size());
  for (const auto& variable : Source.FVariables) result->AddVariable(variable->Clone());
  return result;
}

TQvlSqlVariable* TQvlSqlVariableList::AddVariable(std::unique_ptr<TQvlSqlVariable> Variable) {
  // A statement declares its few parameters one by one: room for some at
  // once spares growing the list at each.
  constexpr size_t kFirstRoom = 4;
  if (FVariables.capacity() == 0) FVariables.reserve(kFirstRoom);
  FVariables.push_back(std::move(Variable));
  return FVariables.back().get();
}

TQvlSqlVariable* TQvlSqlVariableList::GetVariable(int32_t Index) const {
  if (Index < 0 || static_cast<size_t>(Index) >= FVariables.size()) return nullptr;
  return FVariables[static_cast<size_t>(Index)].get();
}

void TQvlSqlVariableList::TakeLongerTexts(const TQvlSqlVariableList& Uses) {
  for (const auto& variable : FVariables)
    if (const TQvlSqlVariable* use = Uses.FindVariable(variable->Name())) variable->TakeLongerText(use->DataType());
}

TQvlSqlVariable* TQvlSqlVariableList::FindVariable(StringView Name) const {
  for (const auto& variable : FVariables)
    if (CompareNamesBuiltIn(variable->Name(), Name) == 0) return variable.get();
  return nullptr;
}

}  // namespace engine
