// The rows of a query result: fixed-width tuples of record numbers, one per
// relation of the plan. Reading row k is constant time while no row was
// removed; after removals a counting tree finds it in O(log n). Rows are
// found by their first record number through a side index built on first
// use, so the base table's deletions cost no scan of the rows. Rows beyond
// a memory bound go to a temporary file, so that a huge result costs disk
// rather than memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/os/File.h"

namespace engine {

class TQvlResultRows {
 public:
  TQvlResultRows() = default;
  TQvlResultRows(const TQvlResultRows&) = delete;
  TQvlResultRows& operator=(const TQvlResultRows&) = delete;

  // Empties the store; rows get Width numbers from now on (at least 1).
  void Reset(int32_t Width);
  void Clear() { Reset(FWidth); }
  // Bytes of record numbers kept in memory (at least one row's); the rows
  // beyond go to a temporary file. Takes effect at the next Reset or Clear.
  void SetMemoryBound(size_t Bytes) { FMemoryBound = Bytes; }
  // Bytes of memory the rows hold: their numbers in memory, the blocks of
  // the file's rows at hand, removal marks and the side index.
  size_t BytesHeld() const;
  // Whether rows went to the temporary file since the last Reset.
  bool Spilled() const { return FFile != nullptr; }
  int32_t Width() const { return FWidth; }
  int32_t Count() const { return FLive; }
  // Room for Rows more rows without growing (within the memory bound).
  void Reserve(int32_t Rows);
  // Appends a row of Width numbers. Raises EQvlEngine 3 when the temporary
  // file cannot be written, 99 for a row past the 2,147,483,647th.
  void Append(const int32_t* Numbers) {
    // The common case (passes append row after row): room in memory, no
    // row removed, no side index; one comparison decides it, and the
    // numbers go in one by one (a range insert is a call per row).
    if (FSlots < FFastSlots) {
      for (int32_t i = 0; i < FWidth; ++i) FNumbers.push_back(Numbers[i]);
      ++FSlots;
      ++FLive;
      return;
    }
    AppendRow(Numbers);
  }
  // The numbers of the row at Position (0-based among the live rows); valid
  // until the next call of a member. Raises EQvlEngine 2 when the
  // temporary file cannot be read.
  const int32_t* Row(int32_t Position) const {
    const int32_t slot = SlotOf(Position);
    return slot < FFileFrom ? &FNumbers[static_cast<size_t>(slot) * FWidth] : FileRow(slot);
  }
  // Removes every row whose first number is Deleted; a row whose first
  // number is Moved takes Deleted instead (the base table moved its last
  // record into the hole).
  void BaseRecordDeleted(int32_t Deleted, int32_t Moved);
  // The live rows' numbers, row after row.
  std::vector<int32_t> Snapshot() const;

 private:
  int32_t SlotOf(int32_t Position) const;
  bool Alive(int32_t Slot) const { return FAlive.empty() || FAlive[static_cast<size_t>(Slot)] != 0; }
  const int32_t* SlotRow(int32_t Slot) const {
    return Slot < FFileFrom ? &FNumbers[static_cast<size_t>(Slot) * FWidth] : FileRow(Slot);
  }
  // A row of the file: from the block being filled, else from the block
  // read last (reading its block first).
  const int32_t* FileRow(int32_t Slot) const;
  void AppendRow(const int32_t* Numbers);
  // Rows from Slot on go to the file.
  void StartFile(int32_t Slot);
  void AppendToFile(const int32_t* Numbers);
  void SetFirstNumber(int32_t Slot, int32_t Value);
  size_t RowBytes() const { return static_cast<size_t>(FWidth) * sizeof(int32_t); }
  void BuildTree();
  void TreeAdd(int32_t Slot, int32_t Delta);
  void BuildIndex();
  void RemoveSlot(int32_t Slot);
  // Sets FFastSlots from the room in memory and the side structures.
  void SetFastSlots();

  int32_t FWidth = 1;
  int32_t FSlots = 0;
  int32_t FLive = 0;
  size_t FMemoryBound = std::numeric_limits<size_t>::max();
  // Rows that stay in memory at most, from the bound.
  int32_t FMemoryRows = std::numeric_limits<int32_t>::max();
  // Slots below which Append only copies the numbers into FNumbers' room:
  // within the memory bound and the room reserved, while no row was removed
  // and there is no side index (0 otherwise).
  int32_t FFastSlots = 0;
  std::vector<int32_t> FNumbers;
  // Per slot, 0 once removed; empty while no row was removed.
  std::vector<uint8_t> FAlive;
  // Counting tree over FAlive; empty while no row was removed.
  std::vector<int32_t> FTree;
  // First record number to the slots of the live rows starting with it.
  std::unordered_multimap<int32_t, int32_t> FByFirst;
  bool FIndexed = false;
  // The rows from slot FFileFrom on are in the file, in blocks of
  // FBlockRows rows; the last block, not yet written, is FTail.
  int32_t FFileFrom = std::numeric_limits<int32_t>::max();
  int32_t FBlockRows = 1;
  int64_t FBlocksWritten = 0;
  std::unique_ptr<platform::os::TFileHandle> FFile;
  std::vector<int32_t> FTail;
  mutable std::vector<int32_t> FBlock;
  mutable int64_t FBlockNo = -1;
};

}  // namespace engine
