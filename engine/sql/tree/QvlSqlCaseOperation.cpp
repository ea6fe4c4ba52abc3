// CASE nodes: construction, copies, traversal and texts.
#include "engine/sql/tree/QvlSqlCaseOperation.h"

#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/sql/tree/QvlSqlCommand.h"

namespace engine {

namespace {
constexpr int16_t kFeatureNotSupported = 187;
}

TQvlSqlCaseOperation::TQvlSqlCaseOperation() = default;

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

TQvlSearchCondition* TQvlSqlCaseOperation::GetWhenCondition(int32_t Index) const {
  return FWhenConditions.at(static_cast<size_t>(Index)).get();
}

TQvlExpression* TQvlSqlCaseOperation::GetThenExpression(int32_t Index) const {
  return FThenExpressions.at(static_cast<size_t>(Index)).get();
}

TQvlExpression* TQvlSqlCaseOperation::ElseExpression() const {
  return FThenExpressions.size() > FWhenConditions.size() ? FThenExpressions.back().get()
                                                          : nullptr;
}

void TQvlSqlCaseOperation::Calculate(TQvlDataValue&, TQvlRltnIdxSet&) {
  throw ESqlCommand(kFeatureNotSupported, StringView(u"CASE"));
}

void TQvlSqlCaseOperation::Prepare(TQplContext*, TQvlPrepareOptions,
                                   const TQvlOuterReferenceCallback&) {
  throw ESqlCommand(kFeatureNotSupported, StringView(u"CASE"));
}

String TQvlSqlCaseOperation::SqlText() const {
  String text = u"CASE";
  for (size_t i = 0; i < FWhenConditions.size(); ++i) {
    text += u" WHEN " + FWhenConditions[i]->SqlText();
    if (i < FThenExpressions.size()) text += u" THEN " + FThenExpressions[i]->SqlText();
  }
  if (const TQvlExpression* e = ElseExpression()) text += u" ELSE " + e->SqlText();
  return text + u" END";
}

String TQvlSqlCaseOperation::EasyText() const {
  String text;
  for (size_t i = 0; i < FWhenConditions.size(); ++i) {
    text += u"Choice(Sel(" + FWhenConditions[i]->EasyText() + u"), ";
    if (i < FThenExpressions.size()) text += FThenExpressions[i]->QplText();
    text += u", ";
  }
  const TQvlExpression* e = ElseExpression();
  text += e ? e->QplText() : String(u"NULL");
  text.append(FWhenConditions.size(), u')');
  return text;
}

std::unique_ptr<TQvlFactor> TQvlSqlCaseOperation::Clone() const {
  return std::unique_ptr<TQvlFactor>(new TQvlSqlCaseOperation(*this));
}

void TQvlSqlCaseOperation::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  for (const auto& c : FWhenConditions) c->TraverseDepthFirst(Visitor);
  for (const auto& e : FThenExpressions) e->TraverseDepthFirst(Visitor);
}

}  // namespace engine
