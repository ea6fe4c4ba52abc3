// Scope guards of a relation's read and upgrade locks, for callers above the
// relation that must give a granted lock back on every path.
#pragma once

#include "engine/tables/relation/QvlRelation.h"

namespace engine {

// The relation's read lock, given back at scope exit when it was granted.
// A session already holding it (a statement locks its tables for the whole
// run) neither takes nor gives back a nested one: the held lock stays until
// the holder's own end, which comes after this scope.
class TRelationReadLock {
 public:
  explicit TRelationReadLock(TQvlRelation& Relation)
      : FRelation(Relation), FNested(Relation.ReadLockHeld()), FResult(FNested ? 0 : Relation.WaitRead()) {}
  ~TRelationReadLock() {
    if (!FNested && FResult >= 0) FRelation.EndRead();
  }
  TRelationReadLock(const TRelationReadLock&) = delete;
  TRelationReadLock& operator=(const TRelationReadLock&) = delete;
  int16_t Result() const { return FResult; }

 private:
  TQvlRelation& FRelation;
  bool FNested;
  int16_t FResult;
};

// The relation's upgrade lock, given back at scope exit when it was granted.
class TRelationUpgradeLock {
 public:
  explicit TRelationUpgradeLock(TQvlRelation& Relation) : FRelation(Relation), FResult(Relation.WaitUpgrade()) {}
  ~TRelationUpgradeLock() {
    if (FResult >= 0) FRelation.EndUpgrade();
  }
  TRelationUpgradeLock(const TRelationUpgradeLock&) = delete;
  TRelationUpgradeLock& operator=(const TRelationUpgradeLock&) = delete;
  int16_t Result() const { return FResult; }

 private:
  TQvlRelation& FRelation;
  int16_t FResult;
};

}  // namespace engine
