// The bookmark list: an ordered list of record numbers with holes. Deleting
// an entry leaves a hole (a slot below 1) so that positions stay put; the
// last slot in use is never a hole.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

class TQvlBitArray;

class TQvlBookmarkList {
 public:
  static constexpr int32_t kInitialCapacity = 1024;

  explicit TQvlBookmarkList(int32_t Capacity = 0);
  TQvlBookmarkList(const TQvlBookmarkList&) = delete;
  TQvlBookmarkList& operator=(const TQvlBookmarkList&) = delete;
  ~TQvlBookmarkList();

  // Live entries.
  int32_t Count() const { return FCount; }
  // Slots in use (live entries and holes).
  int32_t Size() const { return FSize; }
  int32_t Capacity() const { return FCapacity; }
  // Values not above the capacity are ignored; a list without capacity gets
  // 1024 slots whatever was asked.
  void SetCapacity(int32_t Value);
  // Capacity := slots in use.
  void Shrink();

  // Record numbers below 1 are not entries and are ignored.
  void Append(int32_t RecNo);
  // Slots from Index (0..Size) move up; EListError for another Index.
  void InsertAt(int32_t Index, int32_t RecNo);

  // First slot holding RecNo; -1 for RecNo below 1 or when absent.
  int32_t Find(int32_t RecNo) const;
  // Number of live entries before the first slot holding RecNo; -1 if absent.
  int32_t FindSequence(int32_t RecNo) const;

  // A live slot becomes a hole; trailing holes leave the slots in use.
  // Out-of-range indexes and holes are ignored.
  void DeleteAt(int32_t Index);
  void Delete(int32_t RecNo);
  // Deletes RecNo when present, else appends it.
  void Flip(int32_t RecNo);

  // Live slots; -1 when none (or Index outside the slots in use).
  int32_t FindFirst() const;
  int32_t FindLast() const;
  int32_t FindNext(int32_t Index) const;
  int32_t FindPrev(int32_t Index) const;

  // Raw slot access (0..Size-1, else EListError). SetItem keeps Count and
  // the trailing-hole rule.
  int32_t GetItem(int32_t Index) const;
  void SetItem(int32_t Index, int32_t Value);
  int32_t operator[](int32_t Index) const { return GetItem(Index); }

  // Count and slots in use 0; the capacity stays.
  void Clear();
  // Removes the holes, keeping the order.
  void Compress();
  // Compress, then ascending order.
  void Sort();
  void CopyFrom(const TQvlBookmarkList& Other);
  // i + 1 for every set bit i below the array's length, ascending.
  void CopyFromBitArray(const TQvlBitArray& Bits);
  // Every live entry r whose bit r - 1 is clear becomes a hole.
  void IntersectWithBitArray(const TQvlBitArray& Bits);
  // The live entries in slot order as little-endian Int32 (4 * Count bytes).
  void WriteTo(void* Buffer) const;

 private:
  class TRecNoIndex;

  void Grow();
  void DropTrailingHoles();
  void InvalidateIndex();
  int32_t ScanFor(int32_t RecNo, int32_t From) const;

  int32_t FCount = 0;
  int32_t FSize = 0;
  int32_t FCapacity = 0;
  std::vector<int32_t> FData;
  // Built on demand by Find; absent or invalid after reordering operations.
  mutable std::unique_ptr<TRecNoIndex> FIndex;
};

}  // namespace engine
