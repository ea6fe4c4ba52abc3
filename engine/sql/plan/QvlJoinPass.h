// The index join: a join of two relations whose inner one is reached by one
// key per outer row, made of one or more columns (see TQvlKeyJoin), which
// the planner makes of such a join when it builds the plan. Row by row it
// is the nested loop it replaces (the inner leaf's range is the outer
// row's key). Asked for a whole pass, when its outer side is a plain pass
// of a leaf and the search condition compares integer columns of the
// outer relation (or inner key columns, tested on the outer ones they
// equal) with values that stay the same for the pass, it joins the outer
// rows in batches: one loop over the outer rows tests the condition on
// each entry or record in place, the batch's keys are searched in the
// inner index in key order (where the last key's walk ended on or past
// them, with no search), and the partners' records are read in record
// order, each tested by the fixed tests of inner integer columns of the
// join and search conditions; the rows go on as record numbers in the
// plan's order.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/sql/plan/QvlQueryExecPlan.h"

namespace engine {

class TQvlAccessorSet;
class TQvlRowSink;
struct TQvlPassNeeds;

class TQvlIndexJoinNode final : public TQvlQueryOperatorNode {
 public:
  // Left is a leaf over Key.Outer, Right one over Key.Inner whose range is
  // Key's levels, and SearchCondition the join's (Key's equalities and
  // Key.OtherFactors).
  TQvlIndexJoinNode(TQvlQueryExecutionPlan& Plan, std::unique_ptr<TQvlQueryExecNode> Left,
                    std::unique_ptr<TQvlQueryExecNode> Right, TQvlJoinType Operator,
                    TQvlSearchCondition* SearchCondition, TQvlKeyJoin Key);
  ~TQvlIndexJoinNode() override;

  // A copy of the plan (see TQvlQueryExecutionPlan::CreateCopy) keeps no
  // leaf's range: the copy of this node is the nested loop it stands for.

  // The pass joined in batches, when it can be made so: every row the
  // plan's steps would deliver, in the same order, handed to Sink in
  // batches, a left row without partner with -1 for the inner relation, as
  // the steps leave it, and of each relation whose fields Needs reads the
  // bytes of those fields (null where the record could not be read). For a
  // sink that places the rows, they are all found first and then handed
  // on, the accessors on record order.
  bool DrainPass(const TQvlAccessorSet& Accessors, const TQvlPassNeeds& Needs, TQvlRowSink& Sink) override;

 private:
  const TQvlKeyJoin FKey;
};

// Outer rows an index join joins together, process-wide, for tests only;
// 0 (the default): as many as some 32 MB of their records and probes hold.
// Tests set a few rows to cross batch ends.
void SetKeyJoinBatchRows(size_t Rows);

}  // namespace engine
