// Variables, parameters and procedures of the procedural language.

#include "engine/sql/pl/QplProcedure.h"

#include "engine/sql/pl/QplClass.h"
#include "engine/storage/base/mkStrUtils.h"

namespace engine {

TQplVariable::TQplVariable(String Name, const TQvlDataType* DataType)
    : FName(std::move(Name)), FDataType(DataType) {
  // Runs even without a data type, so the storage is set up before InitLocalVariables or the
  // destructor hands it to DoneValue.
  TQvlDataType::InitValue(FDataValue);
}

TQplVariable::~TQplVariable() {
  if (FDataType) FDataType->DoneValue(FDataValue);
}

TQplParameter::TQplParameter(String Name, TQplPassType PassType, const TQvlDataType* DataType)
    : TQplVariable(std::move(Name), DataType), FPassType(PassType) {}

TQplProcedure::TQplProcedure(uint16_t Id, String Name, const TQvlDataType* ResultType,
                             TQplProcedureAttributes Attributes, String Description)
    : FId(Id),
      FName(std::move(Name)),
      FDescription(std::move(Description)),
      FResultType(ResultType),
      FAttributes(Attributes) {}

TQplProcedure::~TQplProcedure() {
  // Variables first: their values refer to the objects freed after them.
  FLocalVariables.clear();
  FParameters.clear();
  FCreatedObjects.clear();
}

namespace {

// Linear search shared by parameters and local variables; with duplicate names the lowest index
// wins.
template <class List>
int32_t FindByName(const List& Items, StringView Name) {
  for (size_t i = 0; i < Items.size(); ++i)
    if (CompareNamesBuiltIn(Items[i]->Name(), Name) == 0) return static_cast<int32_t>(i);
  return -1;
}

}  // namespace

int32_t TQplProcedure::FindParameter(StringView Name) const { return FindByName(FParameters, Name); }

int32_t TQplProcedure::FindLocalVariable(StringView Name) const {
  return FindByName(FLocalVariables, Name);
}

// The old parameters are destroyed here, so pointers obtained from GetParameter before the call
// dangle afterwards.
void TQplProcedure::SetParameters(TQplParameterList List) { FParameters = std::move(List); }

void TQplProcedure::SetMandatoryParamCount(int32_t Count) {
  // Works on the current list, so it must follow SetParameters. With three parameters and Count 1,
  // indexes 1 and 2 become optional; a negative Count acts as 0. Flags already set are not
  // cleared.
  for (int32_t i = Count < 0 ? 0 : Count; i < ParameterCount(); ++i) FParameters[i]->SetOptional(true);
}

String TQplProcedure::Signature() const {
  String result;
  for (const auto& parameter : FParameters) {
    // Each parameter adds at least a colon, so a non-empty result means that one came before.
    if (!result.empty()) result += u"; ";
    if (parameter->PassType() == tppOut || parameter->PassType() == tppInOut) result += u"var ";
    result += parameter->Name();
    result += u':';
    if (parameter->DataType()) result += parameter->DataType()->QplName();
  }
  return result;
}

void TQplProcedure::InitLocalVariables() {
  for (const auto& variable : FLocalVariables) {
    const TQvlDataType* type = variable->DataType();
    if (!type) continue;
    TQvlDataValue& value = *variable->GetDataValuePtr();
    if (const auto* arrayClass = dynamic_cast<const TQplArrayClass*>(type)) {
      // An array variable that already has an object keeps it, contents included, when this method
      // runs again.
      if (TQvlDataType::IsEmpty(value) || arrayClass->GetObject(value) == nullptr) {
        std::unique_ptr<TQplObject> made = arrayClass->CreateObject();
        // The variable gets a plain pointer; ownership moves to FCreatedObjects on the next line,
        // which leaves the object's address unchanged.
        arrayClass->SetObject(value, made.get());
        FCreatedObjects.push_back(std::move(made));
      }
      continue;
    }
    // Releases the value of an earlier run before the default overwrites it.
    type->DoneValue(value);
    type->GetDefault(value);
  }
}

void TQplProcedure::AddLocalVariable(std::unique_ptr<TQplVariable> Variable) {
  FLocalVariables.push_back(std::move(Variable));
}

// The procedure keeps ownership. An index of -1 gives null, so a failed FindParameter result can
// be passed straight in.
TQplParameter* TQplProcedure::GetParameter(int32_t Index) const {
  if (Index < 0 || Index >= ParameterCount()) return nullptr;
  return FParameters[Index].get();
}

TQplVariable* TQplProcedure::GetLocalVariable(int32_t Index) const {
  if (Index < 0 || Index >= LocalVariableCount()) return nullptr;
  return FLocalVariables[Index].get();
}

}  // namespace engine
