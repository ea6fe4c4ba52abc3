// The abstract statement node: every statement tree the SQL parser builds has
// a TQvlSqlCommand at its root. It holds the catalog the statement was parsed
// against, the target table of the writing and defining statements and the
// name lists through which execution binds tables.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/tree/QvlSyntaxNode.h"
#include "engine/storage/base/QvlMessages.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;
using platform::rtl::StringView;

class TQvlCatalog;
class TQplContext;

// The exception of the statement nodes' preparation: an engine message code
// and its arguments, as EQvlEngine.
class ESqlCommand : public EQvlEngine {
 public:
  using EQvlEngine::EQvlEngine;
};

// Name lists are comma texts of names in double quotes ("a","b").
String QuoteListName(StringView Name);
// Joins two name lists with ",", leaving out an empty one.
String JoinNameLists(const String& Left, const String& Right);
// Whether two table names give the same standard table name (the catalog's
// rule).
bool IsTableNameEqual(StringView Name1, StringView Name2);
// The column type code of ColumnName ("col", "table.col" or "{col}") in the
// first of Tables that has it, looked up in the catalog's open relations;
// ColumnType stays as it was when none has it.
void FindQvlColumnType(TQvlCatalog* Catalog, const std::vector<String>& Tables,
                       StringView ColumnName, int16_t& ColumnType);

class TQvlSqlCommand : public TQvlSyntaxNode {
 public:
  explicit TQvlSqlCommand(TQvlCatalog* Catalog);
  ~TQvlSqlCommand() override;
  TQvlSqlCommand(const TQvlSqlCommand&) = delete;
  TQvlSqlCommand& operator=(const TQvlSqlCommand&) = delete;

  // The target table in quotes.
  virtual String GetTableList() const;
  // Two quote characters: a command has no alias.
  virtual String GetAliasList() const;
  virtual String GetSqlText() const = 0;
  // Whether TableName names the target table.
  virtual bool UsesTable(StringView TableName) const;
  // Calls the visitor on this node, then walks the children.
  virtual void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor);
  // The column type of a column of the command's tables (the target table);
  // ColumnType is left as it is for an unknown column.
  virtual void GetQvlColumnType(StringView ColumnName, int16_t& ColumnType) const;

  TQvlCatalog* Catalog() const { return FCatalog; }
  const String& TableName() const { return FTableName; }
  void SetTableName(String Value) { FTableName = std::move(Value); }
  bool IsPrepared() const { return FIsPrepared; }
  TQplContext* Context() const { return FContext; }
  String TableList() const { return GetTableList(); }
  String AliasList() const { return GetAliasList(); }
  String SqlText() const { return GetSqlText(); }

 protected:
  TQvlCatalog* FCatalog;               // not owned
  TQplContext* FContext = nullptr;     // not owned
  String FTableName;
  bool FIsPrepared = false;
};

}  // namespace engine
