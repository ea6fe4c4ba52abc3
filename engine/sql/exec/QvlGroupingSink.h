// What a grouping query does with the rows of its intermediate result while
// the fill finds them: one group of all rows folded as they come (no GROUP
// BY), the groups of a GROUP BY folded by their integer keys or by the sort
// key, or the first row of each key a DISTINCT keeps. The rows it keeps are
// those the grouping or DISTINCT then reads; what it cannot take it leaves
// to the fill, which keeps every row.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "engine/sql/plan/QvlGroupFolds.h"
#include "engine/sql/plan/QvlIntegerGroups.h"
#include "engine/sql/plan/QvlResultSet.h"

namespace engine {

class TQvlFunction;
class TQvlSimpleFactor;
class TQvlSqlSelectExpression;

class TQvlGroupingSink final : public TQvlRowGrouping {
 public:
  // Select: the grouping query, outliving the sink. Sorted: the
  // intermediate rows have a sort order (the GROUP BY's). OuterReferences:
  // the query reads values of an outer query, which only the plan's own
  // steps update row by row.
  TQvlGroupingSink(TQvlSqlSelectExpression& Select, bool Sorted, bool OuterReferences);

  // Whether the rows of Select make groups with aggregates (an aggregated
  // select element or a GROUP BY); otherwise they are a DISTINCT's rows.
  static bool Groups(const TQvlSqlSelectExpression& Select);

  // Whether the rows make groups with aggregates (a grouping); otherwise
  // they are a DISTINCT's rows.
  bool Grouped() const { return FGrouped; }
  // The functions of the select list and HAVING, in the order a walk of
  // their trees meets them.
  const std::vector<TQvlFunction*>& Functions() const { return FFunctions; }

  bool TakePass(const TQvlPlanPass& Pass, TQvlResultRows& Rows, bool Sorted) override;
  bool FoldsByKey() const override { return FFolded; }
  bool FoldRow(int32_t Group, bool New) override;

  // ---- For emitting the groups kept (see TQvlResultSet::RowGroup) ----
  // The first failure of folding the rows, raised again.
  void RaiseFailure() const;
  // The functions read Group's values: as after folding its rows alone.
  void Lend(int32_t Group);
  // The functions fold into and read their own values again.
  void Settle() { FFolds.Settle(); }
  // The functions' own values fresh, as a walk of their trees resetting
  // them leaves them.
  void ResetFunctions() const;

 private:
  enum class TKind : uint8_t { OneGroup, Groups, Distinct };
  bool FoldOneGroup(const TQvlPlanPass& Pass, TQvlResultRows& Rows);
  bool KeepFirstRows(const TQvlPlanPass& Pass, TQvlResultRows& Rows);
  bool FoldIntegerGroups(const TQvlPlanPass& Pass, TQvlResultRows& Rows);

  TKind FKind = TKind::Distinct;
  bool FGrouped = false;
  bool FOuterReferences = false;
  std::vector<TQvlFunction*> FFunctions;
  // The keys as bare integer columns of one relation; empty when they are
  // not.
  std::vector<const TQvlSimpleFactor*> FKeys;
  TQvlIntegerGroups FGroups;
  // Every group's running values, while a pass meets the groups' rows.
  TQvlGroupFolds FFolds;
  bool FFolded = false;
  std::exception_ptr FFailure;
};

}  // namespace engine
