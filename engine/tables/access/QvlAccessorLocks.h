// Scope guards of the accessor: the relation's read and upgrade locks, and
// the return to record-number order after a bookmark operation.
#pragma once

#include "engine/tables/access/QvlAccessor.h"

namespace engine {

// The relation's read lock, given back at scope exit when it was granted.
class TAccessorReadLock {
 public:
  explicit TAccessorReadLock(TQvlRelation& Relation) : FRelation(Relation), FResult(Relation.WaitRead()) {}
  ~TAccessorReadLock() {
    if (FResult >= 0) FRelation.EndRead();
  }
  TAccessorReadLock(const TAccessorReadLock&) = delete;
  TAccessorReadLock& operator=(const TAccessorReadLock&) = delete;
  int16_t Result() const { return FResult; }

 private:
  TQvlRelation& FRelation;
  int16_t FResult;
};

// The relation's upgrade lock, given back at scope exit when it was granted.
class TAccessorUpgradeLock {
 public:
  explicit TAccessorUpgradeLock(TQvlRelation& Relation) : FRelation(Relation), FResult(Relation.WaitUpgrade()) {}
  ~TAccessorUpgradeLock() {
    if (FResult >= 0) FRelation.EndUpgrade();
  }
  TAccessorUpgradeLock(const TAccessorUpgradeLock&) = delete;
  TAccessorUpgradeLock& operator=(const TAccessorUpgradeLock&) = delete;
  int16_t Result() const { return FResult; }

 private:
  TQvlRelation& FRelation;
  int16_t FResult;
};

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
