// The groups a pass over a relation's rows finds by a tuple of integer
// columns: each group's aggregate folds and the record numbers of its first
// and last row, for a grouping or DISTINCT query that reads its rows'
// integers itself instead of sorting every row and reading it back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/sql/tree/QvlSqlStdFunction.h"

namespace engine {

class TQvlIntegerGroups {
 public:
  // Key columns a group tuple holds at most.
  static constexpr size_t kMaxKeys = 4;

  // Empties the groups; tuples get KeyCount values from now on, groups
  // FoldCount folds (the functions the folds go into, in order).
  void Reset(size_t KeyCount, std::vector<TSqlStdFunction*> Functions);
  size_t KeyCount() const { return FKeyCount; }
  int32_t Count() const { return static_cast<int32_t>(FLast.size()); }
  // The groups take more memory than one pass may keep.
  bool Full() const;

  // The group of the tuple (KeyCount values; a NULL one is its own value,
  // equal to every other NULL), made for the row RecordNo when new (New
  // tells); the row becomes the group's last.
  int32_t Find(const int64_t* Values, const bool* Nulls, int32_t RecordNo, bool& New);
  // The group's folds, one per function.
  TQvlIntegerFold* Folds(int32_t Group) { return FFolds.data() + static_cast<size_t>(Group) * FFunctions.size(); }
  int32_t LastRecordNo(int32_t Group) const { return FLast[static_cast<size_t>(Group)]; }
  // The lowest record number of the group's rows, for passes that keep it
  // (KeepEarliest); else the record number of the row that made it.
  int32_t FirstRecordNo(int32_t Group) const { return FFirst[static_cast<size_t>(Group)]; }
  void KeepEarliest(int32_t Group, int32_t RecordNo) {
    int32_t& first = FFirst[static_cast<size_t>(Group)];
    if (RecordNo < first) first = RecordNo;
  }
  // The groups in the order of their tuples: level by level, NULL before
  // every number, numbers ascending.
  std::vector<int32_t> InKeyOrder() const;
  // The group's folds into the functions, fresh from a reset; a failure of
  // a function propagates.
  void Apply(int32_t Group);

 private:
  struct TKey {
    std::array<int64_t, kMaxKeys> Values{};
    uint32_t Nulls = 0;
    bool operator==(const TKey& Other) const = default;
  };
  struct THash {
    size_t operator()(const TKey& Key) const;
  };
  int32_t Make(const TKey& Key, int32_t RecordNo);

  size_t FKeyCount = 0;
  std::vector<TSqlStdFunction*> FFunctions;
  std::vector<TKey> FKeys;
  std::vector<int32_t> FFirst;
  std::vector<int32_t> FLast;
  std::vector<TQvlIntegerFold> FFolds;
  // One key of small numbers finds its group by the number (-1: none yet).
  std::vector<int32_t> FDirect;
  std::unordered_map<TKey, int32_t, THash> FOthers;
};

}  // namespace engine
