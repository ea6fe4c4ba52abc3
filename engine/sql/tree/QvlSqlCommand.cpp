// The abstract statement node and the name-list helpers of the statement tree.
#include "engine/sql/tree/QvlSqlCommand.h"

#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlRelation.h"

namespace engine {


String QuoteListName(StringView Name) {
  String s;
  s.reserve(Name.size() + 2);
  s += u'"';
  s += Name;
  s += u'"';
  return s;
}

String JoinNameLists(const String& Left, const String& Right) {
  if (Left.empty()) return Right;
  if (Right.empty()) return Left;
  return Left + u"," + Right;
}

bool IsTableNameEqual(StringView Name1, StringView Name2) {
  return TQvlCatalog::IsTableNameEqual(String(Name1), String(Name2));
}

void FindQvlColumnType(TQvlCatalog* Catalog, const std::vector<String>& Tables,
                       StringView ColumnName, int16_t& ColumnType) {
  if (!Catalog) return;
  String table;
  String column(ColumnName);
  const size_t dot = column.find(u'.');
  if (!column.empty() && column.front() == u'{') {
    // {table.col} keeps its closing brace on the column part.
    if (dot != String::npos) {
      table = column.substr(1, dot - 1);
      column = column.substr(dot + 1);
    } else {
      column = column.substr(1, column.size() >= 2 && column.back() == u'}' ? column.size() - 2
                                                                            : column.size() - 1);
    }
  } else if (dot != String::npos) {
    table = column.substr(0, dot);
    column = column.substr(dot + 1);
  }
  for (const String& name : Tables) {
    if (!table.empty() && !IsTableNameEqual(table, name)) continue;
    TQvlRelation* relation = Catalog->GetRelation(Catalog->FindRltnIdx(name));
    if (!relation) continue;
    const int16_t fieldNo = relation->FindColumn(column, false);
    if (fieldNo > 0) {
      ColumnType = relation->GetDataType(fieldNo);
      return;
    }
  }
}

TQvlSqlCommand::TQvlSqlCommand(TQvlCatalog* Catalog) : FCatalog(Catalog) {}

TQvlSqlCommand::~TQvlSqlCommand() = default;

String TQvlSqlCommand::GetTableList() const { return QuoteListName(FTableName); }

String TQvlSqlCommand::GetAliasList() const { return u"\"\""; }

bool TQvlSqlCommand::UsesTable(StringView TableName) const {
  return IsTableNameEqual(TableName, FTableName);
}

void TQvlSqlCommand::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
}

void TQvlSqlCommand::GetQvlColumnType(StringView ColumnName, int16_t& ColumnType) const {
  FindQvlColumnType(FCatalog, {FTableName}, ColumnName, ColumnType);
}

}  // namespace engine
