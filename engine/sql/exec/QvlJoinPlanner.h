// The join planner of a SELECT: orders the relations of its FROM list by
// the rows they are estimated to give, builds the plan's tree of joins,
// places the tests of the WHERE and ON conditions in it, and gives each
// relation its index range. Outer joins constrain the order: a LEFT join's
// right operand comes after its left operand's relations, and a RIGHT join
// that stays one, or a FULL join, is joined as written.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/sql/plan/QplDatabase.h"
#include "engine/sql/plan/QvlQueryExecPlan.h"

namespace engine {

class TQplContext;
class TQvlAccessorSet;
class TQvlCatalog;
class TQvlSqlSelectExpression;
class TQvlSqlTableReference;

class TQvlJoinPlanner {
 public:
  // Catalog, the leaves' accessors and the context the conditions are
  // rated in: not owned, they outlive the planner.
  TQvlJoinPlanner(TQvlCatalog& Catalog, TQvlAccessorSet& Accessors, TQplContext* Context);
  TQvlJoinPlanner(const TQvlJoinPlanner&) = delete;
  TQvlJoinPlanner& operator=(const TQvlJoinPlanner&) = delete;

  // The plan of Select's FROM list and WHERE condition; outer joins of equal
  // weight may change sides in Select (a RIGHT join becomes a LEFT one).
  // OuterReferences: the query whose outer references each row updates.
  std::unique_ptr<TQvlQueryExecutionPlan> Plan(TQvlSqlSelectExpression& Select, TQvlSqlQuery* OuterReferences);
  // After Plan: the index of the last relation given a range; -1 for none.
  TQvlIndexNo RangeIndexNo() const { return FRangeIndexNo; }

 private:
  // A part of a FROM list that the order moves as one.
  enum class TUnitKind : uint8_t {
    // One relation joined by inner or cross joins.
    Free,
    // The right operand of a LEFT join, after its left operand's relations.
    NullSupplying,
    // A join kept as written (RIGHT, FULL, or an outer join inside a unit).
    Fixed,
  };
  struct TUnit {
    TUnitKind Kind = TUnitKind::Free;
    // The relation of a unit of one leaf; 0 for a subtree.
    TQvlRltnIdx RltnIdx = 0;
    // The subtree's reference (the LEFT join's right operand, the fixed join).
    TQvlSqlTableReference* Reference = nullptr;
    // A LEFT join's condition.
    TQvlSearchCondition* On = nullptr;
    TQvlRltnIdxSet Relations;
    // Relations that must be joined before it.
    TQvlRltnIdxSet After;
  };
  // An inner join's condition, tested where its relations are joined.
  struct TCondition {
    TQvlSearchCondition* Condition = nullptr;
    TQvlRltnIdxSet Reads;
    // Its place in the order; Units' size: each whole combination.
    size_t At = 0;
  };
  // The units of one list (the FROM list, or a subtree joined as one) and
  // the inner joins' conditions between them.
  struct TLevel {
    TQvlKeptList<TUnit> Units;
    TQvlKeptList<TCondition> Conditions;
  };

  // Rates the ON conditions of Reference's joins; the relations of
  // Reference that an outer join in it may join as a row of NULLs.
  TQvlRltnIdxSet RateJoins(TQvlSqlTableReference& Reference);
  void Collect(TQvlSqlTableReference& Reference, bool Top, TLevel& Level);
  TQvlRltnIdxSet RelationsOf(const TQvlSqlTableReference& Reference) const;
  TQvlSqlCondition::TRowEstimate Estimate(const TUnit& Unit, const TQvlRltnIdxSet& Bound) const;
  TQvlSqlCondition::TRowEstimate EstimateRelation(TQvlRltnIdx RltnIdx, const TQvlRltnIdxSet& Bound) const;
  // The order of Level's units that reads the fewest rows by the
  // estimates, each unit's constraints met.
  TQvlKeptList<size_t> Order(const TQvlKeptList<TUnit>& Units) const;
  // Orders Level, places its conditions and pushes its tree.
  TQvlKeptList<size_t> Build(TLevel& Level);
  // Pushes the tree of a reference joined as one unit.
  void BuildReference(TQvlSqlTableReference& Reference);
  void PushUnit(const TUnit& Unit);
  // Where the plan tests the WHERE condition's factors, and the inner
  // conditions Build left to the whole combination.
  void PlaceTests(const TLevel& Top);
  void SetRanges();
  void PlanIndexJoin();

  TQvlCatalog& FCatalog;
  TQvlAccessorSet& FAccessors;
  TQplContext* FContext;
  TQvlTableRatingArray FRatings;
  std::unique_ptr<TQvlQueryExecutionPlan> FPlan;
  TQvlIndexNo FRangeIndexNo = -1;
};

}  // namespace engine
