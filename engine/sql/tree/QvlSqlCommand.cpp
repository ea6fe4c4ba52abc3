// The abstract statement node and the name-list helpers of the statement tree.
#include "engine/sql/tree/QvlSqlCommand.h"

#include "platform/os/Path.h"

namespace engine {

namespace {

// The file-name part without a ".dat" or ".qvlt" extension.
String StdTableName(StringView Name) {
  String name = platform::os::ExtractFileName(Name);
  for (const StringView ext : {StringView(u".dat"), StringView(u".qvlt")}) {
    if (name.size() >= ext.size() &&
        platform::rtl::SameText(StringView(name).substr(name.size() - ext.size()), ext)) {
      name.resize(name.size() - ext.size());
      break;
    }
  }
  return name;
}

}  // namespace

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
  return platform::rtl::SameText(StdTableName(Name1), StdTableName(Name2));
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

}  // namespace engine
