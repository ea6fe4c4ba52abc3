// The base table's own lock calls as a scope guard: the End call runs at
// scope exit when the Begin (or Wait) call it was given succeeded.
#pragma once

#include "engine/tables/table/QvlBaseTable.h"

namespace engine {

class TTableLockGuard {
 public:
  TTableLockGuard(TQvlBaseTable& Table, int16_t (TQvlBaseTable::*End)()) : FTable(Table), FEnd(End) {}
  ~TTableLockGuard() {
    if (FHeld) (FTable.*FEnd)();
  }
  TTableLockGuard(const TTableLockGuard&) = delete;
  TTableLockGuard& operator=(const TTableLockGuard&) = delete;
  // Passes Result on; a success is held until scope exit.
  int16_t Take(int16_t Result) {
    FHeld = Result >= 0;
    return Result;
  }

 private:
  TQvlBaseTable& FTable;
  int16_t (TQvlBaseTable::*FEnd)();
  bool FHeld = false;
};

}  // namespace engine
