// The nodes of a query: the query with its ORDER BY list, the right-leaning
// chains of set operations (UNION/EXCEPT over INTERSECT), the primitives (a
// select expression, TABLE t, or a parenthesised table expression), the
// select list, the FROM list with its binary join trees, and the sort
// items. A node owns every child it holds; setters take ownership.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/sql/tree/QvlSqlCommand.h"
#include "platform/rtl/StringList.h"

namespace engine {

class TQvlExpression;
class TQvlSearchCondition;
class TQvlBooleanFactor;
class TQvlRelation;
class TQvlSqlTableExpression;
class TQvlSqlTableSimplePrimitive;
class TQvlSqlSelectExpression;

using platform::rtl::TStringList;

enum class TQvlJoinType : uint8_t {
  tjtNone,
  tjtCrossJoin,
  tjtInnerJoin,
  tjtLeftOuterJoin,
  tjtRightOuterJoin,
  tjtFullOuterJoin,
};

// ---------------------------------------------------------------------------
// Sort items (ORDER BY columns and index columns)

class TQvlSqlSortSpecification {
 public:
  TQvlSqlSortSpecification() = default;
  TQvlSqlSortSpecification(String ColumnNameOrIdx, bool Asc)
      : FColumnNameOrIdx(std::move(ColumnNameOrIdx)), FAsc(Asc) {}
  virtual ~TQvlSqlSortSpecification() = default;
  virtual std::unique_ptr<TQvlSqlSortSpecification> CreateCopy() const;

  const String& ColumnNameOrIdx() const { return FColumnNameOrIdx; }
  void SetColumnNameOrIdx(String Value) { FColumnNameOrIdx = std::move(Value); }
  bool Asc() const { return FAsc; }
  void SetAsc(bool Value) { FAsc = Value; }
  // [name], then " DESC" when descending.
  String GetSqlText() const;
  // "-" when descending, then ${name}.
  String GetEasyText() const;
  // A name "Alias.x" (exact, case-sensitive) becomes "InternalName.x".
  void ReplaceAlias(StringView Alias, StringView InternalName);

 private:
  String FColumnNameOrIdx;  // a column name, alias.column, or a 1-based position
  bool FAsc = true;
};

class TQvlSqlSortSpecificationList {
 public:
  void Add(std::unique_ptr<TQvlSqlSortSpecification> Item);
  void Clear() { FSortSpecifications.clear(); }
  int32_t GetCount() const { return static_cast<int32_t>(FSortSpecifications.size()); }
  int32_t Count() const { return GetCount(); }
  TQvlSqlSortSpecification* GetItem(int32_t Index) const;
  void DeleteAt(int32_t Index);
  // Hands the item to the caller.
  std::unique_ptr<TQvlSqlSortSpecification> RemoveAt(int32_t Index);
  // Copies of Source's items in place of its own.
  void CopyFrom(const TQvlSqlSortSpecificationList& Source);
  // Append the items joined by ", " to Text (with a separator first when
  // Text is not empty).
  void GetSqlText(String& Text) const;
  void GetQvlText(String& Text) const;

 private:
  TQvlNodeList<std::unique_ptr<TQvlSqlSortSpecification>> FSortSpecifications;
};

// ---------------------------------------------------------------------------
// Table references (the FROM list)

class TQvlSqlTableReference : public TQvlSyntaxNode {
 public:
  // A plain reference whose alias is the table name.
  explicit TQvlSqlTableReference(String TableName);
  ~TQvlSqlTableReference() override;
  TQvlSqlTableReference(const TQvlSqlTableReference&) = delete;
  TQvlSqlTableReference& operator=(const TQvlSqlTableReference&) = delete;
  // A deep copy (both sides and the ON condition).
  std::unique_ptr<TQvlSqlTableReference> CreateCopy() const;

  bool IsJoinedTable() const { return FIsJoinedTable; }
  void SetIsJoinedTable(bool Value) { FIsJoinedTable = Value; }
  const String& TableName() const { return FTableName; }
  void SetTableName(String Value) { FTableName = std::move(Value); }
  const String& TableAlias() const { return FTableAlias; }
  void SetTableAlias(String Value) { FTableAlias = std::move(Value); }
  TQvlJoinType JoinType() const { return FJoinType; }
  void SetJoinType(TQvlJoinType Value) { FJoinType = Value; }
  TQvlSqlTableReference* SqlTableReferenceLeft() const { return FSqlTableReferenceLeft.get(); }
  TQvlSqlTableReference* SqlTableReferenceRight() const { return FSqlTableReferenceRight.get(); }
  void SetTableReferenceLeft(std::unique_ptr<TQvlSqlTableReference> Value);
  void SetTableReferenceRight(std::unique_ptr<TQvlSqlTableReference> Value);
  // The ON condition; none for a plain reference and for CROSS JOIN.
  TQvlSearchCondition* JoinCondition() const { return FSearchCondition.get(); }
  void SetJoinCondition(std::unique_ptr<TQvlSearchCondition> Value);
  std::unique_ptr<TQvlSearchCondition> ExtractJoinCondition();

  // The bound relation's standard name, else the table name.
  const String& GetInternalName() const;
  void SetInternalName(String Value) { FInternalName = std::move(Value); }

  String GetTableList() const;
  String GetTableAliasList() const;
  String GetInternalNameList() const;
  // Either side of a join, or the table name, internal name or alias.
  bool ContainsTableName(StringView TableName) const;
  // Exchanges the sides; LEFT OUTER and RIGHT OUTER turn into each other.
  void Swap();
  String GetSqlText() const;
  // The link text of a join between tables: the internal name of a plain
  // reference; for a join the left text, ",", then both sides of its
  // single equality, each as join letter, table name and "[side]". Raises
  // 56 for another operator and 151 when a side involves not exactly one
  // table.
  String GetEasyText() const;
  String EasyText() const { return GetEasyText(); }
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor);
  // Passes the pair to both sides and the ON condition.
  void ReplaceAlias(StringView Alias, StringView InternalName);
  // A join prepares its sides and then its ON condition (no outer
  // references); a plain reference has nothing to prepare.
  void PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options);
  void PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options);
  // The plain reference numbered SequenceNo (left before right, depth
  // first, counting on from Counter); none when the tree has fewer.
  TQvlSqlTableReference* FindBySequenceNo(int32_t SequenceNo, int32_t& Counter);

 private:
  bool FIsJoinedTable = false;
  String FTableName;
  String FTableAlias;
  String FInternalName;
  TQvlJoinType FJoinType = TQvlJoinType::tjtNone;
  std::unique_ptr<TQvlSqlTableReference> FSqlTableReferenceLeft;
  std::unique_ptr<TQvlSqlTableReference> FSqlTableReferenceRight;
  std::unique_ptr<TQvlSearchCondition> FSearchCondition;
};

class TQvlSqlTableReferenceList {
 public:
  TQvlSqlTableReferenceList();
  ~TQvlSqlTableReferenceList();
  void Add(std::unique_ptr<TQvlSqlTableReference> Item);
  // Copies of Source's references in place of its own.
  void CopyFrom(const TQvlSqlTableReferenceList& Source);
  void Clear();
  int32_t GetCount() const { return static_cast<int32_t>(FTableReferences.size()); }
  int32_t Count() const { return GetCount(); }
  TQvlSqlTableReference* GetItem(int32_t Index) const;
  String GetTableList() const;
  String GetAliasList() const;
  String GetInternalNameList() const;
  // Numbers the plain references of all trees from 0, left before right,
  // depth first; none when there is no such number.
  TQvlSqlTableReference* FindTableReferenceBySequenceNo(int32_t SequenceNo) const;
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor);

 private:
  TQvlNodeList<std::unique_ptr<TQvlSqlTableReference>> FTableReferences;
};

// ---------------------------------------------------------------------------
// Table primitives

class TQvlSqlTablePrimitive : public TQvlSyntaxNode {
 public:
  TQvlSqlTablePrimitive() = default;
  ~TQvlSqlTablePrimitive() override = default;
  TQvlSqlTablePrimitive(const TQvlSqlTablePrimitive&) = delete;
  TQvlSqlTablePrimitive& operator=(const TQvlSqlTablePrimitive&) = delete;

  virtual String GetTableList() const = 0;
  virtual String GetAliasList() const = 0;
  virtual String GetInternalNameList() const = 0;
  virtual const String& GetInternalName() const { return FInternalName; }
  // A deep copy.
  virtual std::unique_ptr<TQvlSqlTablePrimitive> CreateCopy() const = 0;
  // A primitive that names a table.
  virtual bool GetIsTrivial() const = 0;
  virtual void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) = 0;
  virtual String GetSqlText() const = 0;
  virtual void Optimize() {}
  virtual void PreparePhase1(TQplContext* /*Context*/, TQvlPrepareOptions /*Options*/,
                             const TQvlOuterReferenceCallback& /*OnOuterReference*/) {}
  virtual void PreparePhase2(TQplContext* /*Context*/, TQvlPrepareOptions /*Options*/,
                             const TQvlOuterReferenceCallback& /*OnOuterReference*/) {}
  // Replaces the aliases of the primitive's own tables by their internal
  // names; a simple primitive has none to replace.
  virtual void ReplaceAliases() {}
  // The primitive as one of its two classes, or null: one virtual call
  // where a dynamic_cast searches the class tree (asked several times by
  // every preparation).
  virtual TQvlSqlTableSimplePrimitive* AsSimplePrimitive() { return nullptr; }
  virtual TQvlSqlSelectExpression* AsSelectExpression() { return nullptr; }

  void SetInternalName(String Value) { FInternalName = std::move(Value); }
  const String& InternalName() const { return GetInternalName(); }
  bool IsTrivial() const { return GetIsTrivial(); }

 protected:
  String FInternalName;
};

// TABLE t, or a parenthesised table expression.
class TQvlSqlTableSimplePrimitive : public TQvlSqlTablePrimitive {
 public:
  explicit TQvlSqlTableSimplePrimitive(String TableName);
  ~TQvlSqlTableSimplePrimitive() override;

  String GetTableList() const override;
  String GetAliasList() const override;
  String GetInternalNameList() const override;
  // The internal name, else the table name.
  const String& GetInternalName() const override;
  std::unique_ptr<TQvlSqlTablePrimitive> CreateCopy() const override;
  bool GetIsTrivial() const override { return !FTableName.empty(); }
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) override;
  String GetSqlText() const override;
  // Optimises the nested table expression.
  void Optimize() override;
  TQvlSqlTableSimplePrimitive* AsSimplePrimitive() override { return this; }

  const String& TableName() const { return FTableName; }
  void SetTableName(String Value) { FTableName = std::move(Value); }
  // The alias, else the table name.
  String GetAliasName() const { return FAliasName.empty() ? FTableName : FAliasName; }
  String AliasName() const { return GetAliasName(); }
  void SetAliasName(String Value) { FAliasName = std::move(Value); }
  TQvlSqlTableExpression* TableExpression() const { return FTableExpression.get(); }
  void SetTableExpression(std::unique_ptr<TQvlSqlTableExpression> Value);
  // Hands the nested expression to the caller and becomes TABLE TableName.
  std::unique_ptr<TQvlSqlTableExpression> ReplaceTableExpression(String TableName);
  // Hands the nested expression to the caller and leaves none.
  std::unique_ptr<TQvlSqlTableExpression> ExtractTableExpression();

 private:
  String FTableName;
  String FAliasName;
  std::unique_ptr<TQvlSqlTableExpression> FTableExpression;
};

// An item of the select list: an expression, t.* or *.
class TQvlSqlSelectElement : public TQvlSyntaxNode {
 public:
  TQvlSqlSelectElement(String TableName, std::unique_ptr<TQvlExpression> ScalarExpression);
  ~TQvlSqlSelectElement() override;
  TQvlSqlSelectElement(const TQvlSqlSelectElement&) = delete;
  TQvlSqlSelectElement& operator=(const TQvlSqlSelectElement&) = delete;
  std::unique_ptr<TQvlSqlSelectElement> CreateCopy() const;

  bool GetIsScalarExpression() const { return FScalarExpression != nullptr; }
  bool GetIsQualifiedAsterisk() const { return !FTableName.empty(); }
  bool GetIsUnqualifiedAsterisk() const {
    return !GetIsScalarExpression() && !GetIsQualifiedAsterisk();
  }
  bool IsScalarExpression() const { return GetIsScalarExpression(); }
  bool IsQualifiedAsterisk() const { return GetIsQualifiedAsterisk(); }
  bool IsUnqualifiedAsterisk() const { return GetIsUnqualifiedAsterisk(); }
  const String& TableName() const { return FTableName; }
  TQvlExpression* ScalarExpression() const { return FScalarExpression.get(); }
  String GetSqlText() const;
  // Passes the pair to the expression; a qualified asterisk of Alias
  // (exact) gets InternalName.
  void ReplaceAlias(StringView Alias, StringView InternalName);

 private:
  String FTableName;
  std::unique_ptr<TQvlExpression> FScalarExpression;
};

// The labels of a select list, one per element (empty: no label).
class TQvlSqlLabelList {
 public:
  size_t Count() const { return FItems.size(); }
  const String& operator[](size_t Index) const { return FItems.at(Index); }

 private:
  friend class TQvlSqlSelectExpression;
  TQvlNodeList<String> FItems;
};

class TQvlSqlSelectExpression : public TQvlSqlTablePrimitive {
 public:
  explicit TQvlSqlSelectExpression(TQvlCatalog* Catalog);
  ~TQvlSqlSelectExpression() override;

  String GetTableList() const override { return FTableReferences.GetTableList(); }
  String GetAliasList() const override { return FTableReferences.GetAliasList(); }
  String GetInternalNameList() const override { return FTableReferences.GetInternalNameList(); }
  std::unique_ptr<TQvlSqlTablePrimitive> CreateCopy() const override;
  bool GetIsTrivial() const override { return false; }
  // The select elements' expressions, the FROM list, WHERE, HAVING.
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) override;
  String GetSqlText() const override;
  // Optimises the WHERE and HAVING conditions.
  void Optimize() override;
  // Types the select list without outer references (144 for an element
  // whose type stays unknown), then the FROM list.
  void PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options,
                     const TQvlOuterReferenceCallback& OnOuterReference) override;
  // The FROM list and its ON conditions without outer references, then
  // WHERE and HAVING with them.
  void PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                     const TQvlOuterReferenceCallback& OnOuterReference) override;
  // Every alias of the FROM list becomes its internal name.
  void ReplaceAliases() override;
  TQvlSqlSelectExpression* AsSelectExpression() override { return this; }
  // Nothing when both are equal (exact); else every part of the select
  // expression rewrites "Alias." to "InternalName.".
  void ReplaceAlias(StringView Alias, StringView InternalName);
  // The select expression of TABLE form, when it is SELECT * over one
  // plain reference with nothing else; none otherwise.
  std::unique_ptr<TQvlSqlTableSimplePrimitive> CreateTableForm() const;

  TQvlCatalog* Catalog() const { return FCatalog; }

  // Appends the element with an empty label.
  void AddSelectElement(std::unique_ptr<TQvlSqlSelectElement> Element);
  // Appends the element with its label.
  void AddSelectElement(std::unique_ptr<TQvlSqlSelectElement> Element, String Label);
  // Stores Label at Element's index; nothing when Element is not listed.
  void AddLabelForSelectElement(StringView Label, const TQvlSqlSelectElement* Element);
  // Takes the element out (its label goes too) and hands it over.
  std::unique_ptr<TQvlSqlSelectElement> RemoveSelectElement(int32_t Index);
  TQvlSqlSelectElement* GetSelectElement(int32_t Index) const;
  int32_t GetSelectElementCount() const { return static_cast<int32_t>(FSelectElements.size()); }
  int32_t SelectElementCount() const { return GetSelectElementCount(); }
  const TQvlSqlLabelList& LabelList() const { return FLabelList; }
  TQvlSqlTableReferenceList& TableReferenceList() { return FTableReferences; }
  const TQvlSqlTableReferenceList& TableReferenceList() const { return FTableReferences; }

  TQvlSearchCondition* SearchCondition() const { return FSearchCondition.get(); }
  void SetSearchCondition(std::unique_ptr<TQvlSearchCondition> Value);
  std::unique_ptr<TQvlSearchCondition> ExtractSearchCondition();
  TQvlSearchCondition* HavingCondition() const { return FHavingCondition.get(); }
  void SetHavingCondition(std::unique_ptr<TQvlSearchCondition> Value);
  std::unique_ptr<TQvlSearchCondition> ExtractHavingCondition();
  void DeleteHavingCondition();
  // Removes a factor from the WHERE condition; an emptied condition is freed.
  void DeleteFactor(const TQvlBooleanFactor* Factor);
  // The column type of a column of the FROM tables (see FindQvlColumnType).
  void GetQvlColumnType(StringView ColumnName, int16_t& ColumnType) const;
  // A GROUP BY expression, or an aggregated select element.
  bool GetIsAggregated() const;
  bool IsAggregated() const { return GetIsAggregated(); }

  void AddGroupByExpression(std::unique_ptr<TQvlExpression> Expression);
  TQvlExpression* GetGroupByExpression(int32_t Index) const;
  int32_t GetGroupByExpressionCount() const {
    return static_cast<int32_t>(FGroupByExpressions.size());
  }
  int32_t GroupByExpressionCount() const { return GetGroupByExpressionCount(); }

  // Frees the FROM list and the WHERE condition and puts one plain
  // reference to TableName in their place.
  void ReplaceUngroupedTable(String TableName);

  bool IsDistinct() const { return FDistinct; }
  void SetIsDistinct(bool Value) { FDistinct = Value; }
  // 0: no TOP.
  int32_t TopCount() const { return FTopCount; }
  void SetTopCount(int32_t Value) { FTopCount = Value; }

 private:
  TQvlCatalog* FCatalog;  // not owned
  TQvlNodeList<std::unique_ptr<TQvlSqlSelectElement>> FSelectElements;
  TQvlSqlLabelList FLabelList;
  TQvlSqlTableReferenceList FTableReferences;
  std::unique_ptr<TQvlSearchCondition> FSearchCondition;
  TQvlNodeList<std::unique_ptr<TQvlExpression>> FGroupByExpressions;
  std::unique_ptr<TQvlSearchCondition> FHavingCondition;
  bool FDistinct = false;
  int32_t FTopCount = 0;
};

// ---------------------------------------------------------------------------
// Set operations

// Primitive as a select expression or a simple primitive; null for none or
// the other class.
inline TQvlSqlSelectExpression* SelectExpressionOf(TQvlSqlTablePrimitive* Primitive) {
  return Primitive != nullptr ? Primitive->AsSelectExpression() : nullptr;
}
inline TQvlSqlTableSimplePrimitive* SimplePrimitiveOf(TQvlSqlTablePrimitive* Primitive) {
  return Primitive != nullptr ? Primitive->AsSimplePrimitive() : nullptr;
}

// A primitive, then optionally INTERSECT and the next term.
class TQvlSqlTableTerm : public TQvlSyntaxNode {
 public:
  explicit TQvlSqlTableTerm(std::unique_ptr<TQvlSqlTablePrimitive> TablePrimitive);
  ~TQvlSqlTableTerm() override;
  TQvlSqlTableTerm(const TQvlSqlTableTerm&) = delete;
  TQvlSqlTableTerm& operator=(const TQvlSqlTableTerm&) = delete;
  // A deep copy of the chain from here.
  std::unique_ptr<TQvlSqlTableTerm> CreateCopy() const;

  TQvlSqlTablePrimitive* TablePrimitive() const { return FTablePrimitive.get(); }
  TQvlSqlTableTerm* TableTerm() const { return FTableTerm.get(); }
  void SetTableTerm(std::unique_ptr<TQvlSqlTableTerm> Value);
  std::unique_ptr<TQvlSqlTablePrimitive> ReplaceTablePrimitive(
      std::unique_ptr<TQvlSqlTablePrimitive> Value);
  std::unique_ptr<TQvlSqlTableTerm> ReplaceTableTerm(std::unique_ptr<TQvlSqlTableTerm> Value);
  bool WithDuplicates() const { return FAll; }
  void SetWithDuplicates(bool Value) { FAll = Value; }
  // None unless INTERSECT carries CORRESPONDING BY.
  TStringList* CorrespondingFields() const { return FCorrespondingFields.get(); }
  void AddCorrespondingFields();

  String GetTableList() const;
  String GetAliasList() const;
  String GetInternalNameList() const;
  bool GetIsTrivial() const;
  bool IsTrivial() const { return GetIsTrivial(); }
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor);
  String GetSqlText() const;
  // Replaces a plain SELECT * over one table by TABLE, then optimises the
  // primitive and the rest of the chain.
  void Optimize();
  void ReplaceAliases();
  void PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options,
                     const TQvlOuterReferenceCallback& OnOuterReference);
  void PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                     const TQvlOuterReferenceCallback& OnOuterReference);

 private:
  std::unique_ptr<TQvlSqlTablePrimitive> FTablePrimitive;
  std::unique_ptr<TQvlSqlTableTerm> FTableTerm;
  bool FAll = false;
  std::unique_ptr<TStringList> FCorrespondingFields;
};

// A term, then optionally UNION or EXCEPT and the next expression.
class TQvlSqlTableExpression : public TQvlSyntaxNode {
 public:
  explicit TQvlSqlTableExpression(std::unique_ptr<TQvlSqlTableTerm> TableTerm);
  ~TQvlSqlTableExpression() override;
  TQvlSqlTableExpression(const TQvlSqlTableExpression&) = delete;
  TQvlSqlTableExpression& operator=(const TQvlSqlTableExpression&) = delete;
  // A deep copy of the chain from here.
  std::unique_ptr<TQvlSqlTableExpression> CreateCopy() const;

  TQvlSqlTableTerm* TableTerm() const { return FTableTerm.get(); }
  TQvlSqlTableExpression* TableExpression() const { return FTableExpression.get(); }
  void SetTableExpression(std::unique_ptr<TQvlSqlTableExpression> Value);
  std::unique_ptr<TQvlSqlTableTerm> ReplaceTableTerm(std::unique_ptr<TQvlSqlTableTerm> Value);
  std::unique_ptr<TQvlSqlTableExpression> ReplaceTableExpression(
      std::unique_ptr<TQvlSqlTableExpression> Value);
  // UNION when true, EXCEPT when false; only with a next expression.
  bool IsUnion() const { return FIsUnion; }
  void SetIsUnion(bool Value) { FIsUnion = Value; }
  bool WithDuplicates() const { return FAll; }
  void SetWithDuplicates(bool Value) { FAll = Value; }
  TStringList* CorrespondingFields() const { return FCorrespondingFields.get(); }
  void AddCorrespondingFields();

  String GetTableList() const;
  String GetAliasList() const;
  String GetInternalNameList() const;
  String TableList() const { return GetTableList(); }
  String AliasList() const { return GetAliasList(); }
  String InternalNameList() const { return GetInternalNameList(); }
  bool GetIsTrivial() const;
  bool IsTrivial() const { return GetIsTrivial(); }
  // One select expression, no set operation.
  bool GetIsSelect() const;
  bool IsSelect() const { return GetIsSelect(); }
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor);
  String GetSqlText() const;
  // Takes over a parenthesised table expression standing alone, then
  // optimises the term chain and the rest of the chain.
  void Optimize();
  void ReplaceAliases();
  void PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options,
                     const TQvlOuterReferenceCallback& OnOuterReference);
  void PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                     const TQvlOuterReferenceCallback& OnOuterReference);

 private:
  std::unique_ptr<TQvlSqlTableTerm> FTableTerm;
  std::unique_ptr<TQvlSqlTableExpression> FTableExpression;
  bool FIsUnion = false;
  bool FAll = false;
  std::unique_ptr<TStringList> FCorrespondingFields;
};

// ---------------------------------------------------------------------------
// The query

class TQvlSqlQuery final : public TQvlSqlCommand {
 public:
  TQvlSqlQuery(TQvlCatalog* Catalog, TQvlSqlCommand* ParentCommand,
               std::unique_ptr<TQvlSqlTableExpression> TableExpression);
  ~TQvlSqlQuery() override;

  String GetTableList() const override;
  String GetAliasList() const override;
  String GetSqlText() const override;
  // Only for a query of one select expression: whether a FROM reference
  // contains the name.
  bool UsesTable(StringView TableName) const override;
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) override;
  void Optimize() override;
  // The table expression and the ORDER BY list copied; no parent command,
  // result set or recalculation calls (execution gives them).
  std::unique_ptr<TQvlSqlCommand> CreateCopy() const override { return CopyQuery(); }
  std::unique_ptr<TQvlSqlQuery> CopyQuery() const;
  // Replaces the aliases, then prepares the table expression chain.
  void PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options,
                     const TQvlOuterReferenceCallback& OnOuterReference) override;
  // Stores the context, prepares the chain and marks the query for
  // re-computation.
  void PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                     const TQvlOuterReferenceCallback& OnOuterReference) override;
  bool CheckForOuterReference(TQvlSqlQuery* Source, const String& ColumnName,
                              std::unique_ptr<TQvlSqlVariable>& Variable) override;
  // The primitives' aliases, then the ORDER BY items by the aliases and
  // internal names of the whole table expression.
  void ReplaceAliases();
  // Whether an expression of the query itself (not of a nested sub-query)
  // reads an outer reference.
  bool IsCorrelated();
  bool MustRecalc() const { return FMustRecalc; }
  void OuterReferenceModified() { FMustRecalc = true; }
  // The result is fresh: the mark goes without running the recalculation.
  void ClearMustRecalc() { FMustRecalc = false; }
  // Runs OnRecalc and clears the mark.
  void Recalc();
  // Recomputes only whether the query has a row, where its executor can
  // tell that without a full run (OnRecalcFirstRow: its result then holds
  // the first row found, if any), and clears the mark; false, with nothing
  // done, where it cannot.
  bool RecalcFirstRow();

  String GetInternalNameList() const;
  // The full-text factors (CONTAINS) of the query's own conditions; those
  // of nested sub-queries are theirs.
  int32_t FullTextSearchConditionCount();
  // No set operation at either level.
  bool IsPrimitiveQuery() const;

  TQvlSqlTableExpression* TableExpression() const { return FTableExpression.get(); }
  void SetTableExpression(std::unique_ptr<TQvlSqlTableExpression> Value);
  TQvlSqlSortSpecificationList& SortOrder() { return FSortSpecificationList; }
  const TQvlSqlSortSpecificationList& SortOrder() const { return FSortSpecificationList; }
  TQvlSqlCommand* ParentCommand() const { return FParentCommand; }
  void SetParentCommand(TQvlSqlCommand* Value) { FParentCommand = Value; }
  TQvlRelation* ResultSet() const { return FResultSet; }
  void SetResultSet(TQvlRelation* Value) { FResultSet = Value; }
  const std::function<void()>& OnRecalc() const { return FOnRecalc; }
  void SetOnRecalc(std::function<void()> Value) { FOnRecalc = std::move(Value); }
  void SetOnRecalcFirstRow(std::function<bool()> Value) { FOnRecalcFirstRow = std::move(Value); }

 private:
  TQvlSqlCommand* FParentCommand;  // not owned
  std::unique_ptr<TQvlSqlTableExpression> FTableExpression;
  TQvlSqlSortSpecificationList FSortSpecificationList;
  TQvlRelation* FResultSet = nullptr;  // not owned
  std::function<void()> FOnRecalc;
  std::function<bool()> FOnRecalcFirstRow;
  bool FMustRecalc = false;
};

// Finds factors that read outer references; sub-query comparisons are not
// entered.
class TQvlCheckCorrelatedVisitor : public TQvlSyntaxNodeVisitor {
 public:
  bool PerformOperation(TQvlSyntaxNode& Node) override;
  bool IsCorrelated() const { return FIsCorrelated; }

 private:
  bool FIsCorrelated = false;
};

// Rewrites an outer alias in every search condition it visits.
class TQvlReplaceOuterAliasVisitor : public TQvlSyntaxNodeVisitor {
 public:
  TQvlReplaceOuterAliasVisitor(String AliasName, String InternalName)
      : FAliasName(std::move(AliasName)), FInternalName(std::move(InternalName)) {}
  bool PerformOperation(TQvlSyntaxNode& Node) override;

 private:
  String FAliasName;
  String FInternalName;
};

}  // namespace engine
