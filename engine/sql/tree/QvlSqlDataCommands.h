// The statement nodes of INSERT, UPDATE and DELETE. They hold what the parser
// read; the write commands run them. The target table is the command's
// FTableName.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/tree/QvlSqlQuery.h"

namespace engine {

class TQvlSimpleFactor;

// Per assignment of INSERT or UPDATE, found once per preparation: the
// column's factor and, where the value is a lone parameter, the parameter's
// factor. A parameter already of the value's type is written into the
// column without the calculation's copy.
struct TQvlDirectAssignment {
  TQvlSimpleFactor* Column = nullptr;
  TQvlSimpleFactor* Parameter = nullptr;
};

class TQvlSqlInsertCommand final : public TQvlSqlCommand {
 public:
  explicit TQvlSqlInsertCommand(TQvlCatalog* Catalog);
  ~TQvlSqlInsertCommand() override;

  // The target table, then the source query's tables.
  String GetTableList() const override;
  String GetSqlText() const override;
  // The node, then the source query, or else every value.
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) override;
  // Optimises the source query.
  void Optimize() override;
  // Columns, values and the source query copied.
  std::unique_ptr<TQvlSqlCommand> CreateCopy() const override;
  // Without a column list, names the first columns of the target table
  // (as many as there are values and columns); then prepares the source
  // query, or each column and its value, the value typed by its column.
  void PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options,
                     const TQvlOuterReferenceCallback& OnOuterReference) override;
  void PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                     const TQvlOuterReferenceCallback& OnOuterReference) override;
  // Calculates each value that has a column and writes it into the column
  // of the current record.
  void ExecuteAssignment();
  // The source query becomes TABLE TableName; the previous one is handed
  // to the caller.
  std::unique_ptr<TQvlSqlQuery> ReplaceSourceQuery(const String& TableName);

  // A single column-name expression.
  void AddColumn(std::unique_ptr<TQvlExpression> Column);
  void AddValue(std::unique_ptr<TQvlExpression> Value);
  int32_t GetColumnCount() const { return static_cast<int32_t>(FColumns.size()); }
  int32_t GetValueCount() const { return static_cast<int32_t>(FValues.size()); }
  int32_t ColumnCount() const { return GetColumnCount(); }
  int32_t ValueCount() const { return GetValueCount(); }
  TQvlExpression* GetColumn(int32_t Index) const;
  // The name the column expression holds.
  String GetColumnName(int32_t Index) const;
  TQvlExpression* GetValue(int32_t Index) const;
  TQvlSqlQuery* SourceQuery() const { return FSourceQuery.get(); }
  void SetSourceQuery(std::unique_ptr<TQvlSqlQuery> Value);

 private:
  TQvlNodeList<std::unique_ptr<TQvlExpression>> FColumns;
  TQvlNodeList<std::unique_ptr<TQvlExpression>> FValues;
  std::unique_ptr<TQvlSqlQuery> FSourceQuery;
  std::vector<TQvlDirectAssignment> FDirect;
};

// Columns, and in parallel either an expression or a sub-query per column.
class TQvlSqlUpdateCommand final : public TQvlSqlCommand {
 public:
  explicit TQvlSqlUpdateCommand(TQvlCatalog* Catalog);
  ~TQvlSqlUpdateCommand() override;

  String GetSqlText() const override;
  // The node, every expression, the WHERE condition, every sub-query.
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) override;
  // Optimises the WHERE condition.
  void Optimize() override;
  // Columns, expressions, sub-queries and the WHERE condition copied.
  std::unique_ptr<TQvlSqlCommand> CreateCopy() const override;
  // Prepares each column and its expression, the expression typed by its
  // column; by now execution has replaced the sub-queries.
  void PreparePhase1(TQplContext* Context, TQvlPrepareOptions Options,
                     const TQvlOuterReferenceCallback& OnOuterReference) override;
  // Stores the context, prepares the WHERE condition and finds each
  // assignment's factors (see TQvlDirectAssignment).
  void PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                     const TQvlOuterReferenceCallback& OnOuterReference) override;
  bool CheckForOuterReference(TQvlSqlQuery* Source, const String& ColumnName,
                              std::unique_ptr<TQvlSqlVariable>& Variable) override;
  // Calculates each expression (a lone parameter of the expression's type
  // is taken as it is) and writes it into its column of the current
  // record, in column order.
  void ExecuteAssignment();
  // Frees the expression at Index and stores NewExpression there.
  void ReplaceExpression(int32_t Index, std::unique_ptr<TQvlExpression> NewExpression);
  // Hands the sub-query at Index to the caller and stores NewSubquery
  // (possibly none) there.
  std::unique_ptr<TQvlSqlQuery> ReplaceSubquery(int32_t Index,
                                                std::unique_ptr<TQvlSqlQuery> NewSubquery);

  void AddColumn(std::unique_ptr<TQvlExpression> Column);
  // Appends the expression and no sub-query.
  void AddExpression(std::unique_ptr<TQvlExpression> Expression);
  // Appends no expression and the sub-query.
  void AddSubQuery(std::unique_ptr<TQvlSqlQuery> SubQuery);
  TQvlExpression* GetColumn(int32_t Index) const;
  TQvlExpression* GetExpression(int32_t Index) const;
  TQvlSqlQuery* GetSubQuery(int32_t Index) const;
  int32_t GetColumnCount() const { return static_cast<int32_t>(FColumns.size()); }
  int32_t GetExpressionCount() const { return static_cast<int32_t>(FExpressions.size()); }
  int32_t GetSubQueryCount() const { return static_cast<int32_t>(FSubQueries.size()); }
  bool GetHasSubQueries() const;
  int32_t ColumnCount() const { return GetColumnCount(); }
  int32_t ExpressionCount() const { return GetExpressionCount(); }
  int32_t SubQueryCount() const { return GetSubQueryCount(); }
  bool HasSubQueries() const { return GetHasSubQueries(); }
  TQvlSearchCondition* SearchCondition() const { return FSearchCondition.get(); }
  void SetSearchCondition(std::unique_ptr<TQvlSearchCondition> Value);

 private:
  TQvlNodeList<std::unique_ptr<TQvlExpression>> FColumns;
  TQvlNodeList<std::unique_ptr<TQvlExpression>> FExpressions;  // none where a sub-query stands
  TQvlNodeList<std::unique_ptr<TQvlSqlQuery>> FSubQueries;     // none where an expression stands
  std::unique_ptr<TQvlSearchCondition> FSearchCondition;
  std::vector<TQvlDirectAssignment> FDirect;
};

class TQvlSqlDeleteCommand final : public TQvlSqlCommand {
 public:
  explicit TQvlSqlDeleteCommand(TQvlCatalog* Catalog);
  ~TQvlSqlDeleteCommand() override;

  String GetSqlText() const override;
  // The node, then the WHERE condition.
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) override;
  void Optimize() override;
  // The WHERE condition copied.
  std::unique_ptr<TQvlSqlCommand> CreateCopy() const override;
  // Stores the context and prepares the WHERE condition.
  void PreparePhase2(TQplContext* Context, TQvlPrepareOptions Options,
                     const TQvlOuterReferenceCallback& OnOuterReference) override;

  TQvlSearchCondition* SearchCondition() const { return FSearchCondition.get(); }
  void SetSearchCondition(std::unique_ptr<TQvlSearchCondition> Value);
  std::unique_ptr<TQvlSearchCondition> ExtractSearchCondition();

 private:
  std::unique_ptr<TQvlSearchCondition> FSearchCondition;
};

}  // namespace engine
