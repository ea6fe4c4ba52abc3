// A boolean factor that compares a value with the rows of a sub-query (IN,
// ANY, SOME, ALL) or tests that the sub-query has rows (EXISTS). Comparisons
// that no index of the sub-result can answer are rewritten as EXISTS over a
// sub-query filtered by the comparison.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/tree/QvlSearchCondition.h"

namespace engine {

class IQvlSubQueryResult;
class TQvlCatalog;
class TQvlRelation;
class TQvlSqlQuery;

class TQvlSqlSubQueryComparison final : public TQvlBooleanFactor {
 public:
  static constexpr TNodeClass kNodeClass = TNodeClass::SubQueryComparison;
  TNodeClass NodeClass() const override { return kNodeClass; }
  // All clear, no index (-1).
  TQvlSqlSubQueryComparison();
  ~TQvlSqlSubQueryComparison() override;

  bool IsAll() const { return FIsAll; }
  void SetIsAll(bool Value) { FIsAll = Value; }
  // The sub-query; it stays known after execution took it over.
  TQvlSqlQuery* SubQuery() const { return FSubQueryRef; }
  void SetSubQuery(std::unique_ptr<TQvlSqlQuery> Value);
  std::unique_ptr<TQvlSqlQuery> ExtractSubQuery();
  TQvlRelation* SubResultSet() const { return FSubResultSet; }
  // The query-result form of the sub-result; none for a plain relation.
  IQvlSubQueryResult* SubResult() const { return FSubResult; }
  int32_t SubResultSetIndexNo() const { return FSubResultSetIndexNo; }

  // Binds the relation of that name (the sub-query's result) found in the
  // catalog; a query result is also bound as such.
  void ReplaceSubSelect(TQvlCatalog* Catalog, const String& TableName);
  // Binds a query result directly (its relation, when it is one, too).
  void SetSubResult(IQvlSubQueryResult* Result);

  std::unique_ptr<TQvlBooleanFactor> CreateCopy() const override;
  String SqlText() const override;
  String EasyText() const override { return u"NOT YET IMPLEMENTED"; }
  // = ANY and = SOME become IN; an IN sub-query is ordered by its first
  // column (187 for TOP with ORDER BY).
  void Normalize() override;
  // Chooses the look-up index or rewrites the comparison as EXISTS. A
  // comparison that nothing has bound to a sub-result is refused (187).
  void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
               const TQvlOuterReferenceCallback& OuterReferenceCallback) override;
  void ReplaceAlias(StringView Alias, StringView InternalName) override;
  // IN of a bare integer column and a sub-result of integers in its own
  // order, as a membership test (the sub-query is computed first when it
  // must be, as the first row's evaluation would).
  bool FixedIntegerTest(TQvlFixedIntegerTest& Test) override;
  // The sub-result's integers read by FixedIntegerTest hold Value.
  bool HasOwnOrderInteger(int64_t Value) const;

 protected:
  // Computes a sub-query whose outer values changed first.
  TQvlTruthValue EvaluateOwn(TQvlRltnIdxSet& Scratch) override;

 private:
  void RewriteAsExists();
  int32_t SubResultCount();
  bool FindInOwnOrder(const TQvlDataValue& Value, const TQvlDataType* Type);
  // Reads the sub-result's integers in its own order once per version of
  // its rows; false when its column and Type do not compare as integers.
  bool ReadOwnOrderIntegers(const TQvlDataType* Type);
  bool FindInIndex(const TQvlDataValue& Value, const TQvlDataType* Type);
  bool InByIntegers(TQvlTruthValue& Truth);

  bool FIsAll = false;
  std::unique_ptr<TQvlSqlQuery> FSubQuery;
  TQvlSqlQuery* FSubQueryRef = nullptr;      // FSubQuery, or the executor's after extraction
  TQvlRelation* FSubResultSet = nullptr;     // not owned
  IQvlSubQueryResult* FSubResult = nullptr;  // not owned
  int32_t FSubResultSetIndexNo = -1;
  // The sub-result's integer column in its own order, read once per version
  // of its rows for the binary searches of IN.
  std::vector<int64_t> FOwnOrderNumbers;
  std::vector<uint8_t> FOwnOrderNulls;
  uint64_t FOwnOrderVersion = 0;
  // The operand type they were read for.
  const TQvlDataType* FOwnOrderType = nullptr;
  // The left operand of IN over a sub-result in its own order, compiled
  // once per Prepare when it is an integer expression.
  TQvlIntegerProgram FInLeftProgram;
};

// Refuses (187) the sub-query comparisons and full-text predicates of a tree
// that no execution binds: select lists, ON conditions, filters and
// calculations. Statement preparation calls it for those places.
void QvlRefuseUnboundPredicates(TQvlSearchCondition& Condition);
void QvlRefuseUnboundPredicates(TQvlExpression& Expression);

}  // namespace engine
