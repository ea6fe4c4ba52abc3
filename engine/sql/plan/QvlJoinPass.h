// The pass of a join of two relations whose inner one is reached by one
// key per outer row, made of one or more columns (see TQvlKeyJoin),
// and whose search condition compares integer columns of the outer relation
// (or inner key columns, tested on the outer ones they equal) with values
// that stay the same for the pass: one loop over the outer rows that tests
// the condition on each record's bytes in place and, for a row that
// passes, finds its partners with one search of the inner index (or none,
// where the last key's walk ended on or past them) and the steps over the
// entries of the same key, appending the rows as record numbers. Fixed
// tests of other inner integer columns, in the join or the search
// condition, are made on each partner's record as the pass reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace engine {

class IQvlQueryExecutionPlan;
class TQvlAccessorSet;
class TQvlResultRows;

// Gets each row the pass appends with its two records, placed as the
// accessor set orders the relations: null for the side of a left row
// without partner. Read is false when a record could not be read (both are
// null then).
using TQvlJoinRowVisitor = std::function<void(const std::array<const uint8_t*, 2>& Records, bool Read)>;

// The bytes [From, To) of a relation's records that a visitor reads.
struct TQvlRecordSpan {
  int32_t From = 0;
  int32_t To = 0;
};

// Makes the pass of Plan (just reset) itself when it can: every row the
// plan's pass would deliver becomes a row of Rows, in the same order, its
// record numbers placed as Accessors orders the relations (a left row
// without partner has -1 for the inner relation, as the plan leaves it).
// With Visit, each row's records are read and handed to it after its append;
// with Reads too, only the bytes of each side's span are kept for it (the
// others of the records it gets are undefined), placed as Accessors orders
// the relations. False when the pass cannot be made so (nothing was read or
// appended). The outer rows are joined in batches (see SetKeyJoinBatchRows).
bool RunKeyJoinPass(IQvlQueryExecutionPlan& Plan, const TQvlAccessorSet& Accessors, TQvlResultRows& Rows,
                    const TQvlJoinRowVisitor* Visit = nullptr, const std::array<TQvlRecordSpan, 2>* Reads = nullptr);

// Outer rows the key join pass joins together, process-wide; 0 (the
// default): as many as some 32 MB of their records and probes hold. Tests
// set a few rows to cross batch ends.
void SetKeyJoinBatchRows(size_t Rows);

}  // namespace engine
