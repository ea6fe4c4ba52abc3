// Lends each group's running values to the aggregates while they fold the
// group's rows; the group of the last row stays lent until another comes.
#include "engine/sql/plan/QvlGroupFolds.h"

#include <utility>

namespace engine {

bool TQvlGroupFolds::Reset(std::vector<TQvlFunction*> Functions) {
  Clear();
  FFunctions = std::move(Functions);
  FAggregates.clear();
  for (TQvlFunction* function : FFunctions) {
    if (!function->IsAggregation()) continue;
    auto* standard = dynamic_cast<TSqlStdFunction*>(function);
    if (standard == nullptr) return false;
    FAggregates.push_back(standard);
  }
  return true;
}

void TQvlGroupFolds::LendTo(int32_t Group) {
  TQvlRunningValues* values = FValues.data() + static_cast<size_t>(Group) * FAggregates.size();
  for (TSqlStdFunction* aggregate : FAggregates) aggregate->LendRunningValues(values++);
  FLent = Group;
}

bool TQvlGroupFolds::Add() {
  const size_t size = (static_cast<size_t>(FCount) + 1) * FAggregates.size();
  if (size * sizeof(TQvlRunningValues) > kQvlMaxGroupPassBytes) return false;
  // Growing moves every group's values: the new group's are lent anew.
  FValues.resize(size);
  LendTo(FCount++);
  for (TSqlStdFunction* aggregate : FAggregates) aggregate->ResetRunningValues();
  return true;
}

bool TQvlGroupFolds::Fold(int32_t Group, bool New) {
  if (New) {
    if (Group != FCount || !Add()) return false;
  } else if (Group != FLent) {
    LendTo(Group);
  }
  for (TQvlFunction* function : FFunctions) function->CalcAggregations();
  return true;
}

void TQvlGroupFolds::Lend(int32_t Group) { LendTo(Group); }

void TQvlGroupFolds::Settle() {
  if (FLent < 0) return;
  for (TSqlStdFunction* aggregate : FAggregates) aggregate->LendRunningValues(nullptr);
  FLent = -1;
}

void TQvlGroupFolds::Clear() {
  Settle();
  FValues.clear();
  FCount = 0;
}

}  // namespace engine
