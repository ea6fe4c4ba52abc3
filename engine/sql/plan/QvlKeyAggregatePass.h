// The walk of one relation's plain pass whose condition compares only
// integer columns with values fixed for the pass, or also matches bare 8-bit
// text columns of the records with LIKE in the built-in collation: the
// condition's comparisons become integer tests fixed for the pass, its LIKEs
// matchers of a pattern split once, and the rows are taken from the index
// pages in runs when the entries hold every column read, else from the
// records in place in runs, or those the accessor steps to.
#pragma once

namespace engine {

class IQvlQueryExecutionPlan;
class TQvlAccessorSet;
class TQvlRowSink;
struct TQvlPassNeeds;

// Makes the pass of Plan (just reset) itself when it is one relation's plain
// pass (see TQvlQueryExecutionPlan::PlainPassAccessor) whose condition the
// walk can test: every entry or record of the path that makes the condition
// true is handed to Sink, in batches of the runs walked, over the index
// entries when they hold every column the condition and Needs read, else
// over the records. With Needs.Earliest and no condition over a path in
// record order, an index holding every field Needs reads is walked instead
// (its batches are not in the plan's order). False when the pass cannot be
// made so (nothing was read; the plan is as reset).
bool RunPlainWalk(IQvlQueryExecutionPlan& Plan, const TQvlAccessorSet& Accessors, const TQvlPassNeeds& Needs,
                  TQvlRowSink& Sink);

}  // namespace engine
