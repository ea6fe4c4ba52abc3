// The function node base: arguments, typing of untyped parameter arguments,
// constancy and aggregation tests, equality, traversal.
#include "engine/sql/tree/QvlFunction.h"

#include <typeinfo>

#include "engine/sql/pl/QvlDataFunc.h"
#include "engine/sql/tree/QvlSqlStdFunction.h"
#include "engine/sql/tree/QvlTreeAccess.h"
#include "engine/storage/base/QvlMessages.h"

namespace engine {

// Keeps a call's argument expressions in order and passes each tree operation on to them, while
// the function's own result comes from DoCalculate. Arguments are added first, then Prepare types
// them, and after that CalculateArguments can evaluate them row by row into their own ResultValue
// slots. The yes-or-no tests combine a property of the function itself with the same test on its
// arguments.
TQvlFunction::~TQvlFunction() = default;

// Errs towards true: a node of neither class below counts as varying, so a new function class does
// so until it gets a branch here.
bool QvlVariesByCall(const TQvlFunction& Function) {
  if (const auto* standard = dynamic_cast<const TSqlStdFunction*>(&Function)) {
    switch (standard->SqlFunction()) {
      case TFunctionId::sftRandom:
      case TFunctionId::sftCurrent_Date:
      case TFunctionId::sftCurrent_Time:
      case TFunctionId::sftCurrent_Timestamp:
        return true;
      default:
        return false;
    }
  }
  // A named function whose DataFunc is null can't be judged, so it counts as varying too.
  if (const auto* named = dynamic_cast<const TQuorvelPlFunction*>(&Function))
    return named->DataFunc() == nullptr || named->DataFunc()->Id() == TQvlDataFuncId::dfiNewGuid;
  return true;
}

TQvlFunction::TQvlFunction(const TQvlFunction& Source)
    : TQvlSyntaxNode(Source),
      FRaise(Source.FRaise),
      FDecimalChar(Source.FDecimalChar),
      FResultType(Source.FResultType) {
  FArgumentList.reserve(Source.FArgumentList.size());
  // Each argument is cloned because the list owns its expressions; preparing or calculating the
  // copy leaves the source's arguments alone.
  for (const auto& argument : Source.FArgumentList) FArgumentList.push_back(argument->Clone());
}

void TQvlFunction::AddArgument(std::unique_ptr<TQvlExpression> Expression) {
  FArgumentList.push_back(std::move(Expression));
}

void TQvlFunction::AddPreparedArgument(std::unique_ptr<TQvlExpression> Expression,
                                       TQplContext* Context, TQvlPrepareOptions Options,
                                       const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  Expression->Prepare(Context, Options, OuterReferenceCallback);
  AddArgument(std::move(Expression));
}

// An index outside the list gives nullptr instead of an error, so callers must test the result.
TQvlExpression* TQvlFunction::GetArgument(int32_t Index) const {
  if (Index < 0 || Index >= ArgumentCount()) return nullptr;
  return FArgumentList[static_cast<size_t>(Index)].get();
}

// A deterministic call without arguments is constant, as the loop finds nothing against it.
bool TQvlFunction::IsConstant() const {
  if (!IsDeterministic()) return false;
  for (const auto& argument : FArgumentList)
    if (!argument->IsConstant()) return false;
  return true;
}

bool TQvlFunction::IsAggregated() const {
  if (IsAggregation()) return true;
  for (const auto& argument : FArgumentList)
    if (argument->IsAggregated()) return true;
  return false;
}

bool TQvlFunction::IsSyntacticallyEqual(const TQvlFunction& Other) const {
  // The exact dynamic class must match, which also makes the same index valid in both lists below.
  if (typeid(*this) != typeid(Other) || ArgumentCount() != Other.ArgumentCount()) return false;
  for (int32_t i = 0; i < ArgumentCount(); ++i)
    if (!FArgumentList[i]->IsSyntacticallyEqual(*Other.FArgumentList[i])) return false;
  return true;
}

void TQvlFunction::Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                           const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  FDecimalChar = tree_access::CatalogDecimalChar(tree_access::ContextCatalog(Context));
  for (int32_t i = 0; i < ArgumentCount(); ++i) {
    TQvlExpression& argument = *FArgumentList[static_cast<size_t>(i)];
    argument.Prepare(Context, Options, OuterReferenceCallback);
    // An argument that got a type from its own Prepare is finished; the rest of the loop serves
    // untyped ones.
    if (argument.DataType()) continue;
    TQvlSimpleFactor* factor = argument.SimpleFactor();
    const String name = factor && factor->IsParam() ? factor->ParameterName() : argument.SqlText();
    const int16_t columnType = GetParameterColumnType(i);
    // Only a single simple factor can take the expected type, and a negative column type means
    // there is none to give.
    if (columnType < 0 || !factor)
      RaiseEngineError(kMsgTypeMismatch, u"Unknown parameter type: \"" + name + u"\"");
    factor->ChangeType(columnType, Options);
    // The second pass carries the factor's new type up into the argument's DataType.
    argument.Prepare(Context, Options, OuterReferenceCallback);
  }
}

void TQvlFunction::Calculate(TQvlDataValue& Result) {
  TQvlRltnIdxSet rltnIdxs;
  DoCalculate(Result, rltnIdxs);
}

bool TQvlFunction::CalculateArguments(TQvlRltnIdxSet& RltnIdxs) {
  for (const auto& argument : FArgumentList) {
    TQvlDataValue& value = argument->ResultValue();
    argument->Calculate(value, RltnIdxs);
    // Stops at the first NULL: if the second of three arguments is NULL, the third keeps its
    // earlier ResultValue and its relations are not added to RltnIdxs.
    if (argument->DataType() && argument->DataType()->IsNull(value)) return false;
  }
  return true;
}

String TQvlFunction::InvolvedTables() const {
  std::vector<String> names;
  for (const auto& argument : FArgumentList) names.push_back(argument->InvolvedTables());
  // Parts "T2" and "T1,T2" give "T1,T2".
  return JoinInvolvedTables(names);
}

void TQvlFunction::ConvertColumnsToOuterRefs() {
  for (const auto& argument : FArgumentList) argument->ConvertColumnsToOuterRefs();
}

void TQvlFunction::ReplaceAlias(StringView Alias, StringView InternalName) {
  for (const auto& argument : FArgumentList) argument->ReplaceAlias(Alias, InternalName);
}

void TQvlFunction::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  // The visitor sees the call before its arguments.
  Visitor.PerformOperation(*this);
  for (const auto& argument : FArgumentList) argument->TraverseDepthFirst(Visitor);
}

}  // namespace engine
