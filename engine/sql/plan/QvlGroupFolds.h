// The running values of a grouping's aggregates for every group at once:
// a pass that meets the groups' rows in any order folds each row into its
// group's values, lent to the functions while they fold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/sql/tree/QvlSqlStdFunction.h"

namespace engine {

class TQvlGroupFolds {
 public:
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
  // After the pass: every group's values back with the group (the
  // functions' own are left to a reset).
  void Settle();
  // Puts the group's values into the functions, which a reset has left
  // fresh: they read as after folding the group's rows alone. Groups are
  // lent once each, after Settle.
  void Lend(int32_t Group);
  // Drops every group's values.
  void Clear();

 private:
  // Exchanges the functions' running values with the group's.
  void Exchange(int32_t Group);

  std::vector<TQvlFunction*> FFunctions;
  std::vector<TSqlStdFunction*> FAggregates;
  // Per group, one entry per aggregate; the group whose values the
  // functions hold has empty ones.
  std::vector<TQvlRunningValues> FValues;
  int32_t FResident = -1;
};

}  // namespace engine
