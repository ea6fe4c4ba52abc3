// Sub-query comparison nodes: construction, ownership and SQL text.
#include "engine/sql/tree/QvlSqlSubQueryComparison.h"

#include "engine/sql/tree/QvlSqlQuery.h"

namespace engine {

TQvlSqlSubQueryComparison::TQvlSqlSubQueryComparison() = default;
TQvlSqlSubQueryComparison::~TQvlSqlSubQueryComparison() = default;

void TQvlSqlSubQueryComparison::SetSubQuery(std::unique_ptr<TQvlSqlQuery> Value) {
  FSubQuery = std::move(Value);
}

std::unique_ptr<TQvlSqlQuery> TQvlSqlSubQueryComparison::ExtractSubQuery() {
  return std::move(FSubQuery);
}

// The copy shares the result relation and the index number; a sub-query
// belongs to one node only, so the copy has none.
std::unique_ptr<TQvlBooleanFactor> TQvlSqlSubQueryComparison::CreateCopy() const {
  auto copy = std::make_unique<TQvlSqlSubQueryComparison>();
  copy->FIsNot = FIsNot;
  copy->FComparisonOperator = FComparisonOperator;
  copy->FLikeEscapeChar = FLikeEscapeChar;
  if (FExpressionLeft) copy->FExpressionLeft = FExpressionLeft->CreateCopy();
  copy->FIsAll = FIsAll;
  copy->FSubResultSet = FSubResultSet;
  copy->FSubResultSetIndexNo = FSubResultSetIndexNo;
  return copy;
}

String TQvlSqlSubQueryComparison::SqlText() const {
  using enum TQvlComparisonOperator;
  const String sub =
      FSubQuery && FSubQuery->TableExpression() ? FSubQuery->TableExpression()->GetSqlText()
                                                : String();
  String text = FIsNot ? u"NOT " : u"";
  if (FComparisonOperator == tcoExists) return text + u"Exists(" + sub + u") ";
  if (FComparisonOperator == tcoIn)
    return text + (FExpressionLeft ? FExpressionLeft->SqlText() : String()) + u" IN (" + sub +
           u") ";
  return u"<NOT YET IMPLEMENTED>";
}

}  // namespace engine
