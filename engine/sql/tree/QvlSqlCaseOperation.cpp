// CASE nodes: construction, copies, typing, calculation, traversal and texts.
#include "engine/sql/tree/QvlSqlCaseOperation.h"

#include <algorithm>

#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/sql/tree/QvlSqlCommand.h"

namespace engine {

namespace {
// A CASE is held as two parallel lists, in which condition i belongs to result i and a result
// beyond the last condition is the ELSE. Prepare settles one common type for the results, and
// Calculate then takes the first result whose condition is true and brings its value to the type
// of the node. The texts, copies and traversals walk the same two lists, so they rely on the same
// pairing by index.
constexpr int16_t kTypeMismatch = 44;
}

TQvlSqlCaseOperation::TQvlSqlCaseOperation() = default;

// Copies each condition and result in order, so the pairing and a trailing ELSE carry over and the
// copy owns its own trees.
TQvlSqlCaseOperation::TQvlSqlCaseOperation(const TQvlSqlCaseOperation& Source)
    : TQvlFactor(Source) {
  for (const auto& c : Source.FWhenConditions) FWhenConditions.push_back(c->CreateCopy());
  for (const auto& e : Source.FThenExpressions) FThenExpressions.push_back(e->CreateCopy());
}

TQvlSqlCaseOperation::~TQvlSqlCaseOperation() = default;

void TQvlSqlCaseOperation::AddWhenCondition(std::unique_ptr<TQvlSearchCondition> Condition) {
  FWhenConditions.push_back(std::move(Condition));
}

void TQvlSqlCaseOperation::AddThenExpression(std::unique_ptr<TQvlExpression> Expression) {
  FThenExpressions.push_back(std::move(Expression));
}

// An Index outside the list throws std::out_of_range; a negative one does too, as it becomes a
// huge size_t.
TQvlSearchCondition* TQvlSqlCaseOperation::GetWhenCondition(int32_t Index) const {
  return FWhenConditions.at(static_cast<size_t>(Index)).get();
}

TQvlExpression* TQvlSqlCaseOperation::GetThenExpression(int32_t Index) const {
  return FThenExpressions.at(static_cast<size_t>(Index)).get();
}

// With 2 conditions, a third result is the ELSE; with 2 results there is none.
TQvlExpression* TQvlSqlCaseOperation::ElseExpression() const {
  return FThenExpressions.size() > FWhenConditions.size() ? FThenExpressions.back().get()
                                                          : nullptr;
}

void TQvlSqlCaseOperation::Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                                   const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  BeginTyping();
  for (const auto& c : FWhenConditions) c->Prepare(Context, Options, OuterReferenceCallback);
  const TQvlDataType* type = nullptr;
  for (const auto& e : FThenExpressions) {
    e->Prepare(Context, Options, OuterReferenceCallback);
    // The first result that has a type starts the folding; untyped ones before it are passed over.
    if (type == nullptr) {
      type = e->DataType();
      continue;
    }
    const TQvlDataType* super = TQvlDataType::GetSuperType(type, e->DataType());
    if (super == nullptr) {
      const String to = e->DataType() ? e->DataType()->SqlName() : String();
      throw ESqlCommand(kTypeMismatch, StringView(type->SqlName() + u"->" + to));
    }
    type = super;
  }
  // The super type of two types may drop the NULL of one of them; the CASE
  // is NULL where its chosen expression is, and without ELSE where no WHEN
  // holds.
  const bool mayBeNull =
      ElseExpression() == nullptr ||
      std::any_of(FThenExpressions.begin(), FThenExpressions.end(),
                  [](const auto& e) { return e->DataType() && e->DataType()->Nullable(); });
  // If no result has a type, the node stays untyped, and null must not be dereferenced here.
  if (type != nullptr && mayBeNull) type = type->GetNullableType(true);
  FDataType = type;
  TypeSign();
}

// Conditions run in order and stop at the first true one; unknown counts as not true. With false,
// unknown, true, the third result is chosen, and a fourth condition is never evaluated. Only the
// chosen result is calculated.
void TQvlSqlCaseOperation::Calculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) {
  TQvlExpression* chosen = ElseExpression();
  // Each WHEN reports its own relations; the caller's gathers them all.
  TQvlRltnIdxSet whenReads;
  for (size_t i = 0; i < FWhenConditions.size() && i < FThenExpressions.size(); ++i) {
    const TQvlTruthValue truth = FWhenConditions[i]->DoEvaluate(whenReads);
    // Gathered before the test, because a condition that fails also decides which result is
    // chosen.
    RltnIdxs |= whenReads;
    if (truth == TQvlTruthValue::tvTrue) {
      chosen = FThenExpressions[i].get();
      break;
    }
  }
  TQvlDataType::InitValue(Result);
  const TQvlDataType* type = OperandType();
  if (type == nullptr) return;
  // No condition held and there is no ELSE, so the value is NULL.
  if (chosen == nullptr) {
    type->SetNull(Result);
    ApplySign(Result);
    return;
  }
  TQvlDataValue value;
  chosen->Calculate(value, RltnIdxs);
  // Types are compared by address; a result with any other type object goes through the
  // conversion.
  if (chosen->DataType() == type)
    Result = std::move(value);
  else
    type->ConvertFrom(Result, value, chosen->DataType());
  ApplySign(Result);
}

String TQvlSqlCaseOperation::InvolvedTables() const {
  String text;
  for (const auto& e : FThenExpressions) {
    const String tables = e->InvolvedTables();
    if (tables.empty()) continue;
    // A list that already ends in a comma gets no second one: "A," and "B" give "A,B".
    if (!text.empty() && text.back() != u',') text += u',';
    text += tables;
  }
  return text;
}

void TQvlSqlCaseOperation::ReplaceAlias(StringView Alias, StringView InternalName) {
  for (const auto& c : FWhenConditions) c->ReplaceAlias(Alias, InternalName);
  for (const auto& e : FThenExpressions) e->ReplaceAlias(Alias, InternalName);
}

String TQvlSqlCaseOperation::SqlText() const {
  String text = SignText() + u"CASE";
  for (size_t i = 0; i < FWhenConditions.size(); ++i) {
    text += u" WHEN " + FWhenConditions[i]->SqlText();
    if (i < FThenExpressions.size()) text += u" THEN " + FThenExpressions[i]->SqlText();
  }
  if (const TQvlExpression* e = ElseExpression()) text += u" ELSE " + e->SqlText();
  return text + u" END";
}

// Each WHEN opens a Choice inside the last argument of the one before. Conditions a, b with
// results x, y and ELSE z give Choice(Sel(a), x, Choice(Sel(b), y, z)).
String TQvlSqlCaseOperation::EasyText() const {
  String text = SignText();
  for (size_t i = 0; i < FWhenConditions.size(); ++i) {
    text += u"Choice(Sel(" + FWhenConditions[i]->EasyText() + u"), ";
    if (i < FThenExpressions.size()) text += FThenExpressions[i]->QplText();
    text += u", ";
  }
  const TQvlExpression* e = ElseExpression();
  text += e ? e->QplText() : String(u"NULL");
  // Closes one parenthesis for each Choice opened in the loop.
  text.append(FWhenConditions.size(), u')');
  return text;
}

std::unique_ptr<TQvlFactor> TQvlSqlCaseOperation::Clone() const {
  return std::unique_ptr<TQvlFactor>(new TQvlSqlCaseOperation(*this));
}

// The visitor sees this node before its children, then all conditions before the first result.
void TQvlSqlCaseOperation::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  for (const auto& c : FWhenConditions) c->TraverseDepthFirst(Visitor);
  for (const auto& e : FThenExpressions) e->TraverseDepthFirst(Visitor);
}

}  // namespace engine
