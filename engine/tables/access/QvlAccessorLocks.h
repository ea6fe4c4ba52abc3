// Scope guards of the accessor: the relation's read and upgrade locks, and
// the return to record-number order after a bookmark operation.
#pragma once

#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/relation/QvlRelationLocks.h"

namespace engine {

// Leaves the accessor on record-number order, not reversed, also when an
// exception passes.
class TRecordNoPathAtExit {
 public:
  explicit TRecordNoPathAtExit(TQvlAccessor& Accessor) : FAccessor(Accessor) {}
  ~TRecordNoPathAtExit() { FAccessor.SetAccess(kNativeSortNo, false); }
  TRecordNoPathAtExit(const TRecordNoPathAtExit&) = delete;
  TRecordNoPathAtExit& operator=(const TRecordNoPathAtExit&) = delete;

 private:
  TQvlAccessor& FAccessor;
};

}  // namespace engine
