// The abstract statement node: every statement tree the SQL parser builds has
// a TQvlSqlCommand at its root. It holds the catalog the statement was parsed
// against, the target table of the writing and defining statements and the
// name lists through which execution binds tables.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/tree/QvlSyntaxNode.h"
#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/types/QvlIntegerType.h"
#include "platform/rtl/String.h"

namespace engine {

class TQvlAccessor;

using platform::rtl::String;
using platform::rtl::StringView;

class TQvlCatalog;
class TQplContext;
class TQvlSqlQuery;
class TQvlSqlVariable;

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

// One value a sub-query takes from the statement around it: the column
// FieldNo of the outer relation RltnIdx, read by the sub-query through
// Variable. Neither the sub-query nor the variable is owned (the sub-query's
// result relation keeps the variable).
class TSqlOuterReference {
 public:
  TSqlOuterReference(TQvlSqlQuery* SubQuery, int16_t FieldNo, TQvlRltnIdx RltnIdx,
                     TQvlSqlVariable* Variable)
      : FSubQuery(SubQuery), FRltnIdx(RltnIdx), FFieldNo(FieldNo), FVariable(Variable) {}

  TQvlSqlQuery* SubQuery() const { return FSubQuery; }
  TQvlRltnIdx RltnIdx() const { return FRltnIdx; }
  int16_t FieldNo() const { return FFieldNo; }
  TQvlSqlVariable* Variable() const { return FVariable; }

  // How the column is read in place as an integer, worked out once per
  // accessor (Usable false: it is read as a value).
  struct TIntegerRead {
    const TQvlAccessor* Accessor = nullptr;
    bool Usable = false;
    int32_t RecordOffset = 0;
    TQvlIntegerImage Image;
  };
  TIntegerRead& IntegerRead() { return FIntegerRead; }

 private:
  TIntegerRead FIntegerRead;
  TQvlSqlQuery* FSubQuery;
  TQvlRltnIdx FRltnIdx;
  int16_t FFieldNo;
  TQvlSqlVariable* FVariable;
};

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
  // Rewrites the tree once after parsing; the base does nothing.
  virtual void Optimize();
  // A deep copy of a tree as parsed and optimised (preparation rewrites a
  // tree for good: aliases, sub-queries taken out, select lists expanded),
  // so that every preparation starts from the same tree. Expressions and
  // conditions are copied as their own copies make them. None where
  // preparing and running leave the tree as it was (the base: the
  // data-definition statements).
  virtual std::unique_ptr<TQvlSqlCommand> CreateCopy() const { return nullptr; }
  // Type-checks and binds once the tables are open; the base does nothing.
  virtual void PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options,
                             const TQvlOuterReferenceCallback& OnOuterReference);
  // Binds for running; the base marks the command prepared. Overrides store
  // the context, prepare their parts and end with the base.
  virtual void PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                             const TQvlOuterReferenceCallback& OnOuterReference);
  // Whether ColumnName, which Source cannot resolve, is a column of this
  // command's context (case-insensitive; "table.column" names the table).
  // True hands a new variable of the column's type to the caller and
  // records an outer reference; the base answers false.
  virtual bool CheckForOuterReference(TQvlSqlQuery* Source, const String& ColumnName,
                                      std::unique_ptr<TQvlSqlVariable>& Variable);
  // Reads every outer column from its accessor's current record; a value
  // that changed (or was never set) goes into the variable and marks the
  // sub-query for re-computation. Equal values, two NULLs included, leave
  // the sub-query alone.
  void UpdateOuterReferences();
  int32_t OuterReferenceCount() const { return static_cast<int32_t>(FOuterReferences.size()); }
  TSqlOuterReference* GetOuterReference(int32_t Index) const;

  TQvlCatalog* Catalog() const { return FCatalog; }
  const String& TableName() const { return FTableName; }
  void SetTableName(String Value) { FTableName = std::move(Value); }
  bool IsPrepared() const { return FIsPrepared; }
  TQplContext* Context() const { return FContext; }
  String TableList() const { return GetTableList(); }
  String AliasList() const { return GetAliasList(); }
  String SqlText() const { return GetSqlText(); }

 protected:
  // The copy of what every command holds of its own (the target table).
  void CopyCommandFrom(const TQvlSqlCommand& Source) { FTableName = Source.FTableName; }
  // The lookup of CheckForOuterReference for the query and UPDATE nodes.
  bool FindOuterReference(TQvlSqlQuery* Source, const String& ColumnName,
                          std::unique_ptr<TQvlSqlVariable>& Variable);

  TQvlCatalog* FCatalog;               // not owned
  TQplContext* FContext = nullptr;     // not owned
  String FTableName;
  bool FIsPrepared = false;
  std::vector<std::unique_ptr<TSqlOuterReference>> FOuterReferences;
};

}  // namespace engine
