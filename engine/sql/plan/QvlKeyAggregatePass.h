// The pass of an aggregation without GROUP BY over one relation whose
// condition and aggregates read only integer columns, or whose condition
// also matches bare 8-bit text columns of the records with LIKE in the
// built-in collation: the condition's comparisons become integer tests
// fixed for the pass, its LIKEs matchers of a pattern split once, the aggregates'
// running values are kept as plain integers and folded in once at the end,
// and the rows are taken from the index pages in runs when the entries hold
// every column read, else from the records the accessor steps to.
#pragma once

#include <exception>
#include <vector>

namespace engine {

class IQvlQueryExecutionPlan;
class TQvlFunction;
class TQvlResultRows;

// Makes the pass of Plan (just reset) itself when it can: every entry or
// record of the plan's path whose integers make the plan's condition true
// becomes a row of Rows (its record number) and is folded into Functions
// (all those of the query, fresh from a reset), as the plan's pass with the
// functions' CalcAggregations for each row would do. A failure of the
// folding is kept in FoldError as the row-by-row folding would keep it.
// False when the pass cannot be made so (nothing was read or changed).
bool RunKeyAggregatePass(IQvlQueryExecutionPlan& Plan, const std::vector<TQvlFunction*>& Functions,
                         TQvlResultRows& Rows, std::exception_ptr& FoldError);

}  // namespace engine
