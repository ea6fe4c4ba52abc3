// The pass of a join of two relations whose inner one is reached by one
// integer key per outer row (see TQvlKeyJoin) and whose search condition
// compares integer columns of the outer relation with values that stay the
// same for the pass: one loop over the outer rows that tests the condition
// on each record's bytes in place and, for a row that passes, finds its
// partners with one search of the inner index and the steps over the
// entries of the same key, appending the rows as record numbers.
#pragma once

namespace engine {

class IQvlQueryExecutionPlan;
class TQvlAccessorSet;
class TQvlResultRows;

// Makes the pass of Plan (just reset) itself when it can: every row the
// plan's pass would deliver becomes a row of Rows, in the same order, its
// record numbers placed as Accessors orders the relations (a left row
// without partner has -1 for the inner relation, as the plan leaves it).
// False when the pass cannot be made so (nothing was read or appended).
bool RunKeyJoinPass(IQvlQueryExecutionPlan& Plan, const TQvlAccessorSet& Accessors, TQvlResultRows& Rows);

}  // namespace engine
