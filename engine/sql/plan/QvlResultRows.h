// The rows of a query result: fixed-width tuples of record numbers, one per
// relation of the plan. Reading row k is constant time while no row was
// removed; after removals a counting tree finds it in O(log n). Rows are
// found by their first record number through a side index built on first
// use, so the base table's deletions cost no scan of the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace engine {

class TQvlResultRows {
 public:
  // Empties the store; rows get Width numbers from now on (at least 1).
  void Reset(int32_t Width);
  void Clear() { Reset(FWidth); }
  int32_t Width() const { return FWidth; }
  int32_t Count() const { return FLive; }
  // Room for Rows more rows without growing (growing copies into fresh memory).
  void Reserve(int32_t Rows);
  // Appends a row of Width numbers.
  void Append(const int32_t* Numbers);
  // The numbers of the row at Position (0-based among the live rows).
  const int32_t* Row(int32_t Position) const { return &FNumbers[static_cast<size_t>(SlotOf(Position)) * FWidth]; }
  // Removes every row whose first number is Deleted; a row whose first
  // number is Moved takes Deleted instead (the base table moved its last
  // record into the hole).
  void BaseRecordDeleted(int32_t Deleted, int32_t Moved);
  // The live rows' numbers, row after row.
  std::vector<int32_t> Snapshot() const;

 private:
  int32_t SlotOf(int32_t Position) const;
  void BuildTree();
  void TreeAdd(int32_t Slot, int32_t Delta);
  void BuildIndex();
  void RemoveSlot(int32_t Slot);

  int32_t FWidth = 1;
  int32_t FSlots = 0;
  int32_t FLive = 0;
  std::vector<int32_t> FNumbers;
  std::vector<uint8_t> FAlive;
  // Counting tree over FAlive; empty while no row was removed.
  std::vector<int32_t> FTree;
  // First record number to the slots of the live rows starting with it.
  std::unordered_multimap<int32_t, int32_t> FByFirst;
  bool FIndexed = false;
};

}  // namespace engine
