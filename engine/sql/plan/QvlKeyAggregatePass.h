// The pass of an aggregation without GROUP BY over one relation whose
// condition and aggregates read only integer columns, or whose condition
// also matches bare 8-bit text columns of the records with LIKE in the
// built-in collation: the condition's comparisons become integer tests
// fixed for the pass, its LIKEs matchers of a pattern split once, the aggregates'
// running values are kept as plain integers and folded in once at the end,
// and the rows are taken from the index pages in runs when the entries hold
// every column read, else from the records the accessor steps to. The same
// pass serves a GROUP BY or DISTINCT over integer keys, folding each row
// into its group's accumulators.
#pragma once

#include <exception>
#include <vector>

namespace engine {

class IQvlQueryExecutionPlan;
class TQvlFunction;
class TQvlIntegerGroups;
class TQvlResultRows;
class TQvlSimpleFactor;

// Makes the pass of Plan (just reset) itself when it can: every entry or
// record of the plan's path whose integers make the plan's condition true
// becomes a row of Rows (its record number) and is folded into Functions
// (all those of the query, fresh from a reset), as the plan's pass with the
// functions' CalcAggregations for each row would do. A failure of the
// folding is kept in FoldError as the row-by-row folding would keep it.
// False when the pass cannot be made so (nothing was read or changed).
bool RunKeyAggregatePass(IQvlQueryExecutionPlan& Plan, const std::vector<TQvlFunction*>& Functions,
                         TQvlResultRows& Rows, std::exception_ptr& FoldError);

// The same pass grouping the rows by the integer columns Keys (at most
// TQvlIntegerGroups::kMaxKeys): each group's folds are kept in Groups (made
// anew), for the functions to take one group at a time. FirstRows: each
// group's first row becomes a row of Rows (what a DISTINCT over the keys
// keeps), else none does. False when the pass cannot be made so (nothing
// was read or changed), or, without FirstRows, when its groups outgrew what
// one pass may keep (the plan is to be reset then).
bool RunGroupAggregatePass(IQvlQueryExecutionPlan& Plan, const std::vector<const TQvlSimpleFactor*>& Keys,
                           const std::vector<TQvlFunction*>& Functions, bool FirstRows, TQvlResultRows& Rows,
                           TQvlIntegerGroups& Groups);

}  // namespace engine
