// Lends each group's running values to the aggregates while they fold the
// group's rows; the group of the last row stays lent until another comes.
#include "engine/sql/plan/QvlGroupFolds.h"

#include <utility>

namespace engine {

namespace {

// Bytes the groups' values may take; more gives the pass up.
constexpr size_t kMaxFoldBytes = size_t{64} << 20;

}  // namespace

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

void TQvlGroupFolds::Exchange(int32_t Group) {
  TQvlRunningValues* values = FValues.data() + static_cast<size_t>(Group) * FAggregates.size();
  for (TSqlStdFunction* aggregate : FAggregates) aggregate->SwapRunningValues(*values++);
}

bool TQvlGroupFolds::Fold(int32_t Group, bool New) {
  if (Group != FResident) {
    if (FResident >= 0) Exchange(FResident);
    if (New) {
      if ((FValues.size() + FAggregates.size()) * sizeof(TQvlRunningValues) > kMaxFoldBytes) return false;
      FValues.resize(FValues.size() + FAggregates.size());
      // The functions' values (those of the group just put back, emptied)
      // become a fresh group's.
      for (TSqlStdFunction* aggregate : FAggregates) aggregate->ResetAggregations();
    } else {
      Exchange(Group);
    }
    FResident = Group;
  }
  for (TQvlFunction* function : FFunctions) function->CalcAggregations();
  return true;
}

void TQvlGroupFolds::Settle() {
  if (FResident >= 0) Exchange(FResident);
  FResident = -1;
}

void TQvlGroupFolds::Lend(int32_t Group) { Exchange(Group); }

void TQvlGroupFolds::Clear() {
  FValues.clear();
  FResident = -1;
}

}  // namespace engine
