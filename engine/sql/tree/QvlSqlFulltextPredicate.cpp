// Full-text predicate nodes: construction, search columns and SQL text.
#include "engine/sql/tree/QvlSqlFulltextPredicate.h"

namespace engine {

TQvlSqlFulltextPredicate::TQvlSqlFulltextPredicate() {
  FComparisonOperator = TQvlComparisonOperator::tcoContains;
}

TQvlSqlFulltextPredicate::~TQvlSqlFulltextPredicate() = default;

void TQvlSqlFulltextPredicate::AddSearchColumn(String TableName, String ColumnName) {
  FFullTextTable = std::move(TableName);
  FSearchColumnNames.Add(std::move(ColumnName));
}

String TQvlSqlFulltextPredicate::SqlText() const {
  return u"CONTAINS(" + (FExpressionLeft ? FExpressionLeft->SqlText() : String()) + u" IN " +
         FFullTextTable + u")";
}

}  // namespace engine
