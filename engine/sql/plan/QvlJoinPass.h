// The pass of a join of two relations whose inner one is reached by one
// key per outer row, made of one or more columns (see TQvlKeyJoin),
// and whose search condition compares integer columns of the outer relation
// (or inner key columns, tested on the outer ones they equal) with values
// that stay the same for the pass: one loop over the outer rows that tests
// the condition on each record's bytes in place and, for a row that
// passes, finds its partners with one search of the inner index (or none,
// where the last key's walk ended on or past them) and the steps over the
// entries of the same key, handing the rows on as record numbers. Fixed
// tests of other inner integer columns, in the join or the search
// condition, are made on each partner's record as the pass reads it.
#pragma once

#include <cstddef>

namespace engine {

class IQvlQueryExecutionPlan;
class TQvlAccessorSet;
class TQvlRowSink;
struct TQvlPassNeeds;

// Makes the pass of Plan (just reset) itself when it can: every row the
// plan's pass would deliver, in the same order, handed to Sink in batches,
// its record numbers placed as Accessors orders the relations (a left row
// without partner has -1 for the inner relation, as the plan leaves it), and
// of each relation whose fields Needs reads the bytes of those fields (null
// where the record could not be read). For a sink that places the rows, they
// are all found first and then handed on, the accessors on record order.
// False when the pass cannot be made so (nothing was read or handed on).
// The outer rows are joined in batches (see SetKeyJoinBatchRows).
bool RunKeyJoinPass(IQvlQueryExecutionPlan& Plan, const TQvlAccessorSet& Accessors, const TQvlPassNeeds& Needs,
                    TQvlRowSink& Sink);

// Outer rows the key join pass joins together, process-wide; 0 (the
// default): as many as some 32 MB of their records and probes hold. Tests
// set a few rows to cross batch ends.
void SetKeyJoinBatchRows(size_t Rows);

}  // namespace engine
