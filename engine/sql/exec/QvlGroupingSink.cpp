// The grouping's work on the intermediate rows while the fill finds them.
#include "engine/sql/exec/QvlGroupingSink.h"

#include "engine/sql/exec/QvlStatement.h"
#include "engine/sql/plan/QvlFoldSinks.h"
#include "engine/sql/plan/QvlPlanPass.h"
#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlFunction.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/storage/base/mkStrUtils.h"

namespace engine {

namespace {

// Hands a sink the rows of the plan's own steps, one at a time with the
// accessors on them: they update the outer references row by row, and give
// a join's rows in the order the folds of a row-by-row pass took them.
class TSteppedRows final : public TQvlRowSink {
 public:
  explicit TSteppedRows(TQvlRowSink& Sink) : FSink(Sink) {}
  void Needs(TQvlPassNeeds& Needs) override {
    FSink.Needs(Needs);
    Needs.Stepped = true;
  }
  bool Take(const TQvlRowBatch& Batch) override { return FSink.Take(Batch); }

 private:
  TQvlRowSink& FSink;
};

// The bare columns the expressions are, in order; empty when one is not.
std::vector<const TQvlSimpleFactor*> BareColumns(const std::vector<TQvlExpression*>& Expressions) {
  std::vector<const TQvlSimpleFactor*> columns;
  for (TQvlExpression* expression : Expressions) {
    const TQvlSimpleFactor* factor = expression != nullptr ? expression->SimpleFactor() : nullptr;
    if (factor == nullptr || !expression->IsPlainColumn() || expression->DataType() == nullptr ||
        expression->DataType() != factor->DataType())
      return {};
    columns.push_back(factor);
  }
  return columns;
}

// The keys of Select's groups: for a GROUP BY, the plain select element of
// each group expression's text; for a DISTINCT, every select element.
std::vector<TQvlExpression*> KeyExpressions(TQvlSqlSelectExpression& Select, bool Distinct) {
  std::vector<TQvlExpression*> keys;
  for (int32_t g = 0; g < Select.GroupByExpressionCount(); ++g) {
    TQvlExpression* key = nullptr;
    for (int32_t i = 0; i < Select.SelectElementCount() && key == nullptr; ++i) {
      TQvlExpression* element = Select.GetSelectElement(i)->ScalarExpression();
      if (!element->IsAggregated() &&
          CompareTextBuiltIn(element->SqlText(), Select.GetGroupByExpression(g)->SqlText()) == 0)
        key = element;
    }
    keys.push_back(key);
  }
  for (int32_t i = 0; Distinct && i < Select.SelectElementCount(); ++i)
    keys.push_back(Select.GetSelectElement(i)->ScalarExpression());
  return keys;
}

}  // namespace

TQvlGroupingSink::TQvlGroupingSink(TQvlSqlSelectExpression& Select, bool Sorted, bool OuterReferences)
    : FOuterReferences(OuterReferences) {
  TQvlCollectFunctionsVisitor collect;
  for (int32_t i = 0; i < Select.SelectElementCount(); ++i)
    Select.GetSelectElement(i)->ScalarExpression()->TraverseDepthFirst(collect);
  if (Select.HavingCondition()) Select.HavingCondition()->TraverseDepthFirst(collect);
  FFunctions = std::move(collect.Functions);
  const bool groupBy = Select.GroupByExpressionCount() > 0;
  FGrouped = Groups(Select);
  if (!FGrouped) {
    FKind = TKind::Distinct;
  } else if (!groupBy && !Sorted) {
    FKind = TKind::OneGroup;
  } else {
    FKind = TKind::Groups;
  }
  // Every GROUP BY folds each row into its group's values as the fill
  // finds it, unless an aggregate keeps its running values otherwise.
  FFolded = FKind == TKind::Groups && groupBy && Sorted && FFolds.Reset(FFunctions);
  // Without outer references to update per row, a pass may group the rows
  // by their integers itself.
  if (FKind != TKind::OneGroup && !OuterReferences) FKeys = BareColumns(KeyExpressions(Select, !FGrouped));
}

bool TQvlGroupingSink::Groups(const TQvlSqlSelectExpression& Select) {
  if (Select.GroupByExpressionCount() > 0) return true;
  for (int32_t i = 0; i < Select.SelectElementCount(); ++i)
    if (Select.GetSelectElement(i)->ScalarExpression()->IsAggregated()) return true;
  return false;
}

bool TQvlGroupingSink::TakePass(const TQvlPlanPass& Pass, TQvlResultRows& Rows, bool Sorted) {
  FFailure = nullptr;
  switch (FKind) {
    case TKind::OneGroup: return !Sorted && FoldOneGroup(Pass, Rows);
    case TKind::Distinct: return !Sorted && KeepFirstRows(Pass, Rows);
    case TKind::Groups: return Sorted && FoldIntegerGroups(Pass, Rows);
  }
  return false;
}

// Every row belongs to the one group: the rows are folded as the plan finds
// them, in the order a pass over the unsorted intermediate rows would take,
// and the last row is the one the group's row is emitted on.
bool TQvlGroupingSink::FoldOneGroup(const TQvlPlanPass& Pass, TQvlResultRows& Rows) {
  ResetFunctions();
  TQvlFoldSink folds(FFunctions);
  if (FOuterReferences || Rows.Width() != 1) {
    TSteppedRows stepped(folds);
    Pass.Drain(stepped);
  } else {
    Pass.Drain(folds);
  }
  folds.Finish(Rows, FFailure);
  return true;
}

// A DISTINCT over integer columns of one relation keeps each key's first
// row as its only row, which is the row the general pass keeps of the
// key's equal rows.
bool TQvlGroupingSink::KeepFirstRows(const TQvlPlanPass& Pass, TQvlResultRows& Rows) {
  if (FKeys.empty() || Rows.Width() != 1) return false;
  TQvlIntegerGroupSink firsts(FKeys, {}, true, FGroups, Rows);
  if (!firsts.Ready()) return false;
  Pass.Drain(firsts);
  if (firsts.GaveUp()) return false;
  firsts.Finish();
  return true;
}

// A GROUP BY over integer columns of one relation: the groups' folds become
// their running values, each group's last row its row, in key order.
bool TQvlGroupingSink::FoldIntegerGroups(const TQvlPlanPass& Pass, TQvlResultRows& Rows) {
  if (!FFolded || FKeys.empty() || Rows.Width() != 1) return false;
  ResetFunctions();
  TQvlResultRows none;
  none.Reset(1);
  TQvlIntegerGroupSink grouped(FKeys, FFunctions, false, FGroups, none);
  if (!grouped.Ready()) return false;
  Pass.Drain(grouped);
  if (grouped.GaveUp()) return false;
  FFolds.Reserve(FGroups.Count());
  Rows.Reserve(FGroups.Count());
  try {
    for (const int32_t group : FGroups.InKeyOrder()) {
      if (!FFolds.Add()) break;
      FGroups.Apply(group);
      const int32_t last = FGroups.LastRecordNo(group);
      Rows.Append(&last);
    }
  } catch (...) {
    // The fill's other roads meet the failure again in order.
  }
  if (Rows.Count() == FGroups.Count()) return true;
  FFolds.Clear();
  return false;
}

bool TQvlGroupingSink::FoldRow(int32_t Group, bool New) {
  try {
    return FFolds.Fold(Group, New);
  } catch (...) {
    // The sorted rows meet the failure again in their order.
    return false;
  }
}

void TQvlGroupingSink::RaiseFailure() const {
  if (FFailure) std::rethrow_exception(FFailure);
}

void TQvlGroupingSink::Lend(int32_t Group) {
  // One group's values are the functions' own.
  if (FFolded) FFolds.Lend(Group);
}

void TQvlGroupingSink::ResetFunctions() const {
  for (TQvlFunction* function : FFunctions) function->ResetAggregations();
}

}  // namespace engine
