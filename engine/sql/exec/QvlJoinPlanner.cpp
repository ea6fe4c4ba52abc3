// The join planner: units and their constraints from the FROM list, one
// greedy order by estimated rows, the plan's tree, the tests placed where
// their relations are joined, and the index ranges.
#include "engine/sql/exec/QvlJoinPlanner.h"

#include <algorithm>
#include <utility>

#include "engine/sql/plan/QvlJoinPass.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"

namespace engine {

namespace {

bool IsInnerOrCross(TQvlJoinType Type) {
  return Type == TQvlJoinType::tjtInnerJoin || Type == TQvlJoinType::tjtCrossJoin;
}

// The relation a leaf of the FROM list reads: its internal name is the
// standard name of one of the query's relations, spelt exactly so, found
// without a search of the catalog; any other name is looked up there.
TQvlRltnIdx LeafRltnIdx(const TQvlSqlTableReference& Leaf, const TQvlAccessorSet& Accessors,
                        const TQvlCatalog& Catalog) {
  const String& name = Leaf.GetInternalName();
  for (int32_t i = 0; i < Accessors.AccessorCount(); ++i) {
    const TQvlAccessor* accessor = Accessors.GetAccessorAt(i);
    if (accessor != nullptr && accessor->Relation()->StdName() == name) return accessor->RltnIdx();
  }
  return Catalog.FindRltnIdx(name);
}

int32_t ReferenceWeight(const TQvlSqlTableReference& Reference, const TQvlAccessorSet& Accessors,
                        const TQvlCatalog& Catalog, const TQvlTableRatingArray& Ratings) {
  if (Reference.IsJoinedTable())
    return ReferenceWeight(*Reference.SqlTableReferenceLeft(), Accessors, Catalog, Ratings) +
           ReferenceWeight(*Reference.SqlTableReferenceRight(), Accessors, Catalog, Ratings);
  const TQvlRltnIdx idx = LeafRltnIdx(Reference, Accessors, Catalog);
  int32_t weight = 0;
  for (const TQvlTableRating& rating : Ratings)
    if (rating.RltnIdx == idx)
      for (const TQvlFieldRating& field : rating.FieldRatings) weight += field.Rating;
  return weight;
}

// An outer join whose left operand weighs less than its right one (LEFT
// joins excepted), or a RIGHT join of equal weights, changes sides; a
// RIGHT join becomes a LEFT one then. Inner joins dissolve into the order.
void ExchangeOuterJoins(TQvlSqlTableReference& Reference, const TQvlAccessorSet& Accessors, const TQvlCatalog& Catalog,
                        const TQvlTableRatingArray& Ratings) {
  if (!Reference.IsJoinedTable()) return;
  ExchangeOuterJoins(*Reference.SqlTableReferenceLeft(), Accessors, Catalog, Ratings);
  ExchangeOuterJoins(*Reference.SqlTableReferenceRight(), Accessors, Catalog, Ratings);
  const TQvlJoinType type = Reference.JoinType();
  if (IsInnerOrCross(type)) return;
  const int32_t left = ReferenceWeight(*Reference.SqlTableReferenceLeft(), Accessors, Catalog, Ratings);
  const int32_t right = ReferenceWeight(*Reference.SqlTableReferenceRight(), Accessors, Catalog, Ratings);
  if ((left < right && type != TQvlJoinType::tjtLeftOuterJoin) ||
      (left == right && type == TQvlJoinType::tjtRightOuterJoin))
    Reference.Swap();
}

// Every join's ON condition rated for all its relations, as the exchange
// of an outer join's sides weighs them.
void RateEveryJoin(TQvlSqlTableReference& Reference, TQplContext* Context, TQvlTableRatingArray& Ratings) {
  if (!Reference.IsJoinedTable()) return;
  RateEveryJoin(*Reference.SqlTableReferenceLeft(), Context, Ratings);
  RateEveryJoin(*Reference.SqlTableReferenceRight(), Context, Ratings);
  if (Reference.JoinCondition() != nullptr)
    TQvlSqlCondition::CalculateFieldRatings(Reference.JoinCondition(), Context, Ratings);
}

bool HasRightOrFullJoin(const TQvlSqlTableReference& Reference) {
  if (!Reference.IsJoinedTable()) return false;
  return Reference.JoinType() == TQvlJoinType::tjtRightOuterJoin ||
         Reference.JoinType() == TQvlJoinType::tjtFullOuterJoin ||
         HasRightOrFullJoin(*Reference.SqlTableReferenceLeft()) ||
         HasRightOrFullJoin(*Reference.SqlTableReferenceRight());
}

const TQvlSortDef* RangeIndexDef(TQvlRelation& Relation, TQvlIndexNo IndexNo) {
  if (IndexNo < 0 || !Relation.CheckIndexOpen(IndexNo, false)) return nullptr;
  TQvlIndexFile* file = Relation.GetIndexFile(IndexNo);
  return file ? file->IndexDef() : nullptr;
}

// The join Join of two leaves is one TQvlKeyJoin describes: its inner leaf
// is reached by one key per outer row (see KeyOfOneRow), and its condition
// is one equality for each level copied from the outer row and further
// factors; fills Key when it is.
bool JoinedByOneKey(TQvlQueryOperatorNode& Join, TQvlKeyJoin& Key) {
  TQvlSearchCondition* condition = Join.SearchCondition();
  if ((Join.Operator() != TQvlJoinType::tjtInnerJoin && Join.Operator() != TQvlJoinType::tjtLeftOuterJoin) ||
      Join.IsLinked() || condition == nullptr || Join.HasMoreConditions() || condition->SearchCondition() != nullptr) {
    return false;
  }
  auto* left = dynamic_cast<TQvlQueryRelationNode*>(&Join.Left());
  auto* right = dynamic_cast<TQvlQueryRelationNode*>(&Join.Right());
  if (left == nullptr || right == nullptr || !right->KeyOfOneRow(Key) || Key.Outer != &left->Accessor()) return false;
  Key.OtherFactors.clear();
  std::vector<std::pair<const TQvlSimpleFactor*, const TQvlSimpleFactor*>> pairs;
  for (TQvlBooleanTerm* term = condition->BooleanTerm(); term != nullptr; term = term->BooleanTerm()) {
    std::pair<const TQvlSimpleFactor*, const TQvlSimpleFactor*> pair;
    if (term->BooleanFactor() == nullptr) return false;
    if (ColumnEquality(term->BooleanFactor(), pair.first, pair.second)) {
      pairs.push_back(pair);
    } else {
      Key.OtherFactors.push_back(term->BooleanFactor());
    }
  }
  const auto columnLevels = static_cast<size_t>(
      std::count_if(Key.Levels.begin(), Key.Levels.end(), [](const TQvlKeyJoinLevel& L) { return L.Value == nullptr; }));
  if (pairs.empty() || pairs.size() != columnLevels) return false;
  // Each equality is one column level's pair of columns, and each such
  // level has one: the key then makes them all true.
  std::vector<bool> matched(Key.Levels.size(), false);
  for (const auto& [a, b] : pairs) {
    bool found = false;
    for (size_t i = 0; i < Key.Levels.size() && !found; ++i) {
      const TQvlKeyJoinLevel& level = Key.Levels[i];
      found = !matched[i] && level.Value == nullptr &&
              ((ReadsColumn(*a, *Key.Outer, level.OuterFieldNo) && ReadsColumn(*b, *Key.Inner, level.InnerFieldNo)) ||
               (ReadsColumn(*b, *Key.Outer, level.OuterFieldNo) && ReadsColumn(*a, *Key.Inner, level.InnerFieldNo)));
      if (found) matched[i] = true;
    }
    if (!found) return false;
  }
  Key.LeftOuter = Join.Operator() == TQvlJoinType::tjtLeftOuterJoin;
  return true;
}

}  // namespace

TQvlJoinPlanner::TQvlJoinPlanner(TQvlCatalog& Catalog, TQvlAccessorSet& Accessors, TQplContext* Context)
    : FCatalog(Catalog), FAccessors(Accessors), FContext(Context) {}

std::unique_ptr<TQvlQueryExecutionPlan> TQvlJoinPlanner::Plan(TQvlSqlSelectExpression& Select,
                                                              TQvlSqlQuery* OuterReferences) {
  FPlan = std::make_unique<TQvlQueryExecutionPlan>(FCatalog);
  FPlan->SetSearchCondition(Select.SearchCondition());
  FPlan->OuterReferencesOf = OuterReferences;
  FRangeIndexNo = -1;
  FRatings.clear();
  FRatings.reserve(static_cast<size_t>(FAccessors.AccessorCount()));
  for (int32_t i = 0; i < FAccessors.AccessorCount(); ++i) {
    TQvlTableRating rating;
    rating.RltnIdx = FAccessors.GetAccessorAt(i)->RltnIdx();
    FRatings.push_back(std::move(rating));
  }
  TQvlSqlTableReferenceList& references = Select.TableReferenceList();
  TQvlSqlCondition::TRatingScope where;
  where.Rated.set();
  for (int32_t i = 0; i < references.Count(); ++i) where.NullPadded |= RateJoins(*references.GetItem(i));
  if (Select.SearchCondition() != nullptr)
    TQvlSqlCondition::CalculateFieldRatings(Select.SearchCondition(), FContext, FRatings, &where);
  // A RIGHT or FULL join changes sides by the weights of all its ON
  // condition's ratings, also those of the side it keeps, which narrow
  // nothing.
  const TQvlTableRatingArray* weights = &FRatings;
  TQvlTableRatingArray everyRating;
  bool rightOrFull = false;
  for (int32_t i = 0; i < references.Count() && !rightOrFull; ++i)
    rightOrFull = HasRightOrFullJoin(*references.GetItem(i));
  if (rightOrFull) {
    for (const TQvlTableRating& rating : FRatings) everyRating.push_back(TQvlTableRating{rating.RltnIdx, {}});
    for (int32_t i = 0; i < references.Count(); ++i) RateEveryJoin(*references.GetItem(i), FContext, everyRating);
    if (Select.SearchCondition() != nullptr)
      TQvlSqlCondition::CalculateFieldRatings(Select.SearchCondition(), FContext, everyRating);
    weights = &everyRating;
  }
  TLevel top;
  top.Units.reserve(static_cast<size_t>(FAccessors.AccessorCount()));
  for (int32_t i = 0; i < references.Count(); ++i) {
    ExchangeOuterJoins(*references.GetItem(i), FAccessors, FCatalog, *weights);
    Collect(*references.GetItem(i), true, top);
  }
  FPlan->BeginBuild(&FAccessors);
  const TQvlKeptList<size_t> order = Build(top);
  FPlan->EndBuild();
  // One relation keeps its condition whole (its leaf's walk tests it).
  if (order.size() > 1 || top.Units.front().RltnIdx <= 0) PlaceTests(top);
  SetRanges();
  PlanIndexJoin();
  return std::move(FPlan);
}

TQvlRltnIdxSet TQvlJoinPlanner::RelationsOf(const TQvlSqlTableReference& Reference) const {
  if (Reference.IsJoinedTable())
    return RelationsOf(*Reference.SqlTableReferenceLeft()) | RelationsOf(*Reference.SqlTableReferenceRight());
  TQvlRltnIdxSet set;
  IncludeRltnIdx(set, LeafRltnIdx(Reference, FAccessors, FCatalog));
  return set;
}

// An ON condition decides which rows of its join are partners: it narrows
// the relations of the join that it may leave without a row, an outer
// join's side that may lack one (a FULL join's none, each of whose rows
// comes out), never the side it keeps.
TQvlRltnIdxSet TQvlJoinPlanner::RateJoins(TQvlSqlTableReference& Reference) {
  if (!Reference.IsJoinedTable()) return {};
  const TQvlSqlTableReference& left = *Reference.SqlTableReferenceLeft();
  const TQvlSqlTableReference& right = *Reference.SqlTableReferenceRight();
  const TQvlRltnIdxSet leftPadded = RateJoins(*Reference.SqlTableReferenceLeft());
  const TQvlRltnIdxSet rightPadded = RateJoins(*Reference.SqlTableReferenceRight());
  TQvlSqlCondition::TRatingScope scope;
  TQvlRltnIdxSet padded = leftPadded | rightPadded;
  switch (Reference.JoinType()) {
    case TQvlJoinType::tjtLeftOuterJoin:
      scope.Rated = RelationsOf(right);
      scope.NullPadded = rightPadded;
      padded |= scope.Rated;
      break;
    case TQvlJoinType::tjtRightOuterJoin:
      scope.Rated = RelationsOf(left);
      scope.NullPadded = leftPadded;
      padded |= scope.Rated;
      break;
    case TQvlJoinType::tjtFullOuterJoin:
      padded = RelationsOf(Reference);
      break;
    default:
      scope.Rated = RelationsOf(Reference);
      scope.NullPadded = padded;
      break;
  }
  if (Reference.JoinCondition() != nullptr && scope.Rated.any())
    TQvlSqlCondition::CalculateFieldRatings(Reference.JoinCondition(), FContext, FRatings, &scope);
  return padded;
}

// Inner and cross joins dissolve into free units and conditions. In the FROM
// list a LEFT join's right operand becomes a unit after its left operand's
// relations; any other outer join, and an outer join inside a unit, is one
// unit joined as written.
void TQvlJoinPlanner::Collect(TQvlSqlTableReference& Reference, bool Top, TLevel& Level) {
  TUnit unit;
  if (!Reference.IsJoinedTable()) {
    unit.RltnIdx = LeafRltnIdx(Reference, FAccessors, FCatalog);
    IncludeRltnIdx(unit.Relations, unit.RltnIdx);
    Level.Units.push_back(unit);
    return;
  }
  const TQvlJoinType type = Reference.JoinType();
  if (IsInnerOrCross(type)) {
    Collect(*Reference.SqlTableReferenceLeft(), Top, Level);
    Collect(*Reference.SqlTableReferenceRight(), Top, Level);
    if (Reference.JoinCondition() != nullptr) {
      TCondition condition;
      condition.Condition = Reference.JoinCondition();
      Level.Conditions.push_back(condition);
    }
    return;
  }
  if (Top && type == TQvlJoinType::tjtLeftOuterJoin) {
    const size_t from = Level.Units.size();
    Collect(*Reference.SqlTableReferenceLeft(), Top, Level);
    for (size_t i = from; i < Level.Units.size(); ++i) unit.After |= Level.Units[i].Relations;
    TQvlSqlTableReference& right = *Reference.SqlTableReferenceRight();
    unit.Kind = TUnitKind::NullSupplying;
    unit.On = Reference.JoinCondition();
    unit.Relations = RelationsOf(right);
    if (right.IsJoinedTable()) {
      unit.Reference = &right;
    } else {
      unit.RltnIdx = LeafRltnIdx(right, FAccessors, FCatalog);
    }
  } else {
    unit.Kind = TUnitKind::Fixed;
    unit.Reference = &Reference;
    unit.Relations = RelationsOf(Reference);
  }
  Level.Units.push_back(unit);
}

TQvlSqlCondition::TRowEstimate TQvlJoinPlanner::EstimateRelation(TQvlRltnIdx RltnIdx,
                                                                 const TQvlRltnIdxSet& Bound) const {
  static const TQvlFieldRatingArray kNoRatings;
  const auto rating =
      std::find_if(FRatings.begin(), FRatings.end(), [&](const TQvlTableRating& R) { return R.RltnIdx == RltnIdx; });
  TQvlAccessor* accessor = FAccessors.GetAccessor(RltnIdx);
  if (accessor == nullptr) return {};
  return TQvlSqlCondition::EstimateRows(*accessor->Relation(),
                                        rating != FRatings.end() ? rating->FieldRatings : kNoRatings, Bound);
}

// A subtree is estimated as the product of its relations, nothing bound. A
// LEFT join's right side keeps each row at least once.
TQvlSqlCondition::TRowEstimate TQvlJoinPlanner::Estimate(const TUnit& Unit, const TQvlRltnIdxSet& Bound) const {
  TQvlSqlCondition::TRowEstimate estimate;
  if (Unit.RltnIdx > 0) {
    estimate = EstimateRelation(Unit.RltnIdx, Bound);
  } else {
    estimate.Read = 1;
    estimate.Kept = 1;
    for (TQvlRltnIdx idx = 1; idx <= kMaxRltnIdx; ++idx) {
      if (!RltnIdxInSet(Unit.Relations, idx)) continue;
      const TQvlSqlCondition::TRowEstimate part = EstimateRelation(idx, TQvlRltnIdxSet());
      estimate.Read *= part.Read;
      estimate.Kept *= part.Kept;
      estimate.Setup += part.Setup;
    }
  }
  if (Unit.Kind == TUnitKind::NullSupplying) estimate.Kept = std::max(estimate.Kept, 1.0);
  return estimate;
}

// From each unit that may come first, the next one is always the unit whose
// searches (one for each row joined so far) read the fewest rows, its join
// columns bound by the units before it, among those whose constraints are
// met; of these orders the one reading the fewest rows in all. Ties keep
// the written order. The earliest unit not yet ordered always meets its
// constraints, so each step finds one.
TQvlKeptList<size_t> TQvlJoinPlanner::Order(const TQvlKeptList<TUnit>& Units) const {
  const size_t count = Units.size();
  if (count == 1) return {0};
  TQvlKeptList<size_t> best;
  TQvlKeptList<size_t> order;
  TQvlKeptList<size_t> remaining;
  order.reserve(count);
  remaining.reserve(count);
  double bestCost = 0;
  for (size_t first = 0; first < count; ++first) {
    if (Units[first].After.any()) continue;
    remaining.clear();
    for (size_t i = 0; i < count; ++i) remaining.push_back(i);
    order.clear();
    TQvlRltnIdxSet bound;
    double rows = 1;
    double cost = 0;
    while (!remaining.empty()) {
      size_t next = remaining.size();
      TQvlSqlCondition::TRowEstimate chosen;
      double chosenCost = 0;
      for (size_t i = 0; i < remaining.size(); ++i) {
        const TUnit& unit = Units[remaining[i]];
        if (order.empty() ? remaining[i] != first : (unit.After & ~bound).any()) continue;
        const TQvlSqlCondition::TRowEstimate e = Estimate(unit, bound);
        const double stepCost = rows * e.Read + e.Setup;
        if (next == remaining.size() || stepCost < chosenCost || (stepCost == chosenCost && e.Kept < chosen.Kept)) {
          next = i;
          chosen = e;
          chosenCost = stepCost;
        }
      }
      cost += chosenCost;
      rows *= chosen.Kept;
      order.push_back(remaining[next]);
      bound |= Units[remaining[next]].Relations;
      remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(next));
    }
    if (best.empty() || cost < bestCost) {
      best = order;
      bestCost = cost;
    }
  }
  return best;
}

// A condition is tested by the first join, from the one that completes its
// relations on, whose rows it may drop: not a LEFT join, whose condition
// decides partners only. None such: each whole combination tests it.
TQvlKeptList<size_t> TQvlJoinPlanner::Build(TLevel& Level) {
  const TQvlKeptList<size_t> order = Order(Level.Units);
  const size_t count = order.size();
  TQvlRltnIdxSet own;
  for (const TUnit& unit : Level.Units) own |= unit.Relations;
  for (TCondition& condition : Level.Conditions) {
    bool subQuery = false;
    condition.Reads = ReadRelations(*condition.Condition, subQuery) & own;
    // A sub-query may read every relation.
    if (subQuery) condition.Reads = own;
    size_t complete = 1;
    for (size_t k = 0; k < count; ++k)
      if ((Level.Units[order[k]].Relations & condition.Reads).any()) complete = std::max(complete, k);
    condition.At = count;
    for (size_t k = complete; k < count && condition.At == count; ++k)
      if (Level.Units[order[k]].Kind != TUnitKind::NullSupplying) condition.At = k;
  }
  std::vector<TQvlSearchCondition*> conditions;
  for (size_t k = 0; k < count; ++k) {
    const TUnit& unit = Level.Units[order[k]];
    PushUnit(unit);
    if (k == 0) continue;
    if (unit.Kind == TUnitKind::NullSupplying) {
      FPlan->AddOperator(TQvlJoinType::tjtLeftOuterJoin, unit.On);
      continue;
    }
    conditions.clear();
    for (const TCondition& condition : Level.Conditions)
      if (condition.At == k) conditions.push_back(condition.Condition);
    FPlan->AddOperator(conditions.empty() ? TQvlJoinType::tjtCrossJoin : TQvlJoinType::tjtInnerJoin, conditions);
  }
  return order;
}

void TQvlJoinPlanner::PushUnit(const TUnit& Unit) {
  if (Unit.RltnIdx > 0) {
    FPlan->AddRelation(Unit.RltnIdx);
  } else if (Unit.Kind == TUnitKind::Fixed) {
    BuildReference(*Unit.Reference->SqlTableReferenceLeft());
    BuildReference(*Unit.Reference->SqlTableReferenceRight());
    FPlan->AddOperator(Unit.Reference->JoinType(), Unit.Reference->JoinCondition());
  } else {
    BuildReference(*Unit.Reference);
  }
}

void TQvlJoinPlanner::BuildReference(TQvlSqlTableReference& Reference) {
  TLevel level;
  Collect(Reference, false, level);
  Build(level);
}

// The leaves outside outer joins' units may test the WHERE factors; inner
// conditions no join could take are tested on each combination.
void TQvlJoinPlanner::PlaceTests(const TLevel& Top) {
  TQvlRltnIdxSet freeLeaves;
  std::vector<TQvlSearchCondition*> conditions;
  for (const TUnit& unit : Top.Units)
    if (unit.Kind == TUnitKind::Free) freeLeaves |= unit.Relations;
  for (const TCondition& condition : Top.Conditions)
    if (condition.At == Top.Units.size()) conditions.push_back(condition.Condition);
  FPlan->PlaceTests(freeLeaves, std::move(conditions));
}

// The inner leaf's range is set on the built tree, so a join of two leaves
// at the root whose inner leaf is reached by one key per row of the outer
// leaf, and whose join condition is that key's equalities and fixed tests of
// inner columns, becomes an index join after the ranges.
void TQvlJoinPlanner::PlanIndexJoin() {
  TQvlQueryOperatorNode* join = FPlan->Root() != nullptr ? FPlan->Root()->AsOperator() : nullptr;
  TQvlKeyJoin key;
  if (join == nullptr || FAccessors.AccessorCount() != 2 || !JoinedByOneKey(*join, key)) return;
  const TQvlJoinType type = join->Operator();
  TQvlSearchCondition* condition = join->SearchCondition();
  std::unique_ptr<TQvlQueryExecNode> left = join->TakeLeft();
  std::unique_ptr<TQvlQueryExecNode> right = join->TakeRight();
  FPlan->ReplaceRoot(
      std::make_unique<TQvlIndexJoinNode>(*FPlan, std::move(left), std::move(right), type, condition, std::move(key)));
}

// A rating through a relation that comes later in the plan cannot narrow;
// each relation's best index gets the range of its ratings.
void TQvlJoinPlanner::SetRanges() {
  for (TQvlTableRating& rating : FRatings) {
    const int32_t own = FPlan->GetRltnPos(rating.RltnIdx);
    for (TQvlFieldRating& field : rating.FieldRatings) {
      if (field.JoinedRltnIdx <= 0) continue;
      const int32_t joined = FPlan->GetRltnPos(field.JoinedRltnIdx);
      if (joined < 0 || joined >= own) {
        field.FieldNo = 0;
        field.Rating = 0;
      }
    }
  }
  for (TQvlTableRating& rating : FRatings) {
    TQvlAccessor* accessor = FAccessors.GetAccessor(rating.RltnIdx);
    if (accessor == nullptr) continue;
    TQvlRelation& relation = *accessor->Relation();
    bool reverse = false;
    const TQvlIndexNo indexNo = TQvlSqlCondition::FindBestIndex(relation, rating.FieldRatings, reverse);
    if (indexNo < 0) continue;
    const TQvlSortDef* def = RangeIndexDef(relation, indexNo);
    if (def == nullptr) continue;
    TQvlExpressionArray bounds;
    // The ratings are done with: their bounds move into the plan.
    TQvlSqlCondition::TakeIndexBounds(relation, *def, rating.FieldRatings, bounds);
    FPlan->SetIndexRange(rating.RltnIdx, indexNo, std::move(bounds));
    FRangeIndexNo = indexNo;
  }
}

}  // namespace engine
