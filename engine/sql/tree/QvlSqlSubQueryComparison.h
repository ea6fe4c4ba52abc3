// A boolean factor that compares a value with the rows of a sub-query (IN,
// ANY, SOME, ALL) or tests that the sub-query has rows (EXISTS).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/sql/tree/QvlSearchCondition.h"

namespace engine {

class TQvlRelation;
class TQvlSqlQuery;

class TQvlSqlSubQueryComparison final : public TQvlBooleanFactor {
 public:
  // All clear, no index (-1).
  TQvlSqlSubQueryComparison();
  ~TQvlSqlSubQueryComparison() override;

  bool IsAll() const { return FIsAll; }
  void SetIsAll(bool Value) { FIsAll = Value; }
  // The sub-query stays with the node until execution takes it over.
  TQvlSqlQuery* SubQuery() const { return FSubQuery.get(); }
  void SetSubQuery(std::unique_ptr<TQvlSqlQuery> Value);
  std::unique_ptr<TQvlSqlQuery> ExtractSubQuery();
  TQvlRelation* SubResultSet() const { return FSubResultSet; }
  int32_t SubResultSetIndexNo() const { return FSubResultSetIndexNo; }

  std::unique_ptr<TQvlBooleanFactor> CreateCopy() const override;
  String SqlText() const override;
  String EasyText() const override { return u"NOT YET IMPLEMENTED"; }

 private:
  bool FIsAll = false;
  std::unique_ptr<TQvlSqlQuery> FSubQuery;
  TQvlRelation* FSubResultSet = nullptr;  // not owned
  int32_t FSubResultSetIndexNo = -1;
};

}  // namespace engine
