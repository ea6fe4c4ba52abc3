// The running values of a grouping's aggregates for every group at once:
// a pass that meets the groups' rows in any order folds each row into its
// group's values, lent to the functions while they fold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/sql/tree/QvlSqlStdFunction.h"

namespace engine {

// Bytes a pass that keeps every group while it reads the rows may take for
// one kind of what it keeps; a pass that needs more gives up, and the
// sorted fill, which keeps no key of all rows at once, takes the rows.
inline constexpr size_t kQvlMaxGroupPassBytes = size_t{64} << 20;

class TQvlGroupFolds {
 public:
  TQvlGroupFolds() = default;
  TQvlGroupFolds(const TQvlGroupFolds&) = delete;
  TQvlGroupFolds& operator=(const TQvlGroupFolds&) = delete;
  // The functions get their own values back.
  ~TQvlGroupFolds() { Settle(); }

  // Takes the functions of the select list and HAVING (all of them are fed
  // every row, as the row-by-row folding feeds them); no group yet. False
  // when an aggregate keeps its running values otherwise (the folds are
  // unusable then).
  bool Reset(std::vector<TQvlFunction*> Functions);
  // Folds the current row into Group's values; New: Group is met first
  // (groups are numbered from 0 in the order they are met). A failure of a
  // function propagates. False when the groups' values would take more
  // memory than a pass may keep.
  bool Fold(int32_t Group, bool New);
  // Room for Groups groups in all (a pass that knows them beforehand).
  void Reserve(int32_t Groups) { FValues.reserve(static_cast<size_t>(Groups) * FAggregates.size()); }
  // A group after the last, its values fresh from a reset and lent to the
  // functions (for a pass that sets them itself). False as for Fold.
  bool Add();
  // The functions read Group's values: as after folding its rows alone.
  void Lend(int32_t Group);
  // The functions fold into and read their own values again.
  void Settle();
  // Drops every group's values.
  void Clear();

 private:
  void LendTo(int32_t Group);

  std::vector<TQvlFunction*> FFunctions;
  std::vector<TSqlStdFunction*> FAggregates;
  // Per group, one entry per aggregate.
  std::vector<TQvlRunningValues> FValues;
  int32_t FCount = 0;
  // The group whose values the functions hold; -1: their own.
  int32_t FLent = -1;
};

}  // namespace engine
