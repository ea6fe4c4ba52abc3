// Rows of a query result with a counting tree for positions after removals
// and a side index by first record number.
#include "engine/sql/plan/QvlResultRows.h"

#include <algorithm>
#include <bit>
#include <cstddef>

namespace engine {

void TQvlResultRows::Reset(int32_t Width) {
  FWidth = std::max(Width, 1);
  FSlots = 0;
  FLive = 0;
  FNumbers.clear();
  FAlive.clear();
  FTree.clear();
  FByFirst.clear();
  FIndexed = false;
}

void TQvlResultRows::Reserve(int32_t Rows) {
  if (Rows <= 0) return;
  FNumbers.reserve(FNumbers.size() + static_cast<size_t>(Rows) * static_cast<size_t>(FWidth));
  FAlive.reserve(FAlive.size() + static_cast<size_t>(Rows));
}

void TQvlResultRows::Append(const int32_t* Numbers) {
  const int32_t slot = FSlots++;
  FNumbers.insert(FNumbers.end(), Numbers, Numbers + FWidth);
  FAlive.push_back(1);
  ++FLive;
  if (!FTree.empty()) {
    if (static_cast<size_t>(FSlots) >= FTree.size()) {
      BuildTree();
    } else {
      TreeAdd(slot, 1);
    }
  }
  if (FIndexed) FByFirst.emplace(Numbers[0], slot);
}

// The tree has a power of two above the slot count as its size, so that a
// descent finds the k-th live slot.
void TQvlResultRows::BuildTree() {
  const size_t size = std::bit_ceil(static_cast<size_t>(FSlots) + 1) * 2;
  FTree.assign(size, 0);
  for (int32_t slot = 0; slot < FSlots; ++slot) {
    if (FAlive[static_cast<size_t>(slot)] == 0) continue;
    for (size_t i = static_cast<size_t>(slot) + 1; i < FTree.size(); i += i & (~i + 1)) ++FTree[i];
  }
}

void TQvlResultRows::TreeAdd(int32_t Slot, int32_t Delta) {
  for (size_t i = static_cast<size_t>(Slot) + 1; i < FTree.size(); i += i & (~i + 1)) FTree[i] += Delta;
}

int32_t TQvlResultRows::SlotOf(int32_t Position) const {
  if (FTree.empty()) return Position;
  // Descends to the largest prefix holding at most Position live slots.
  size_t index = 0;
  int32_t remaining = Position;
  for (size_t step = FTree.size() / 2; step > 0; step /= 2) {
    const size_t next = index + step;
    if (next < FTree.size() && FTree[next] <= remaining) {
      index = next;
      remaining -= FTree[next];
    }
  }
  return static_cast<int32_t>(index);
}

void TQvlResultRows::BuildIndex() {
  FByFirst.clear();
  FByFirst.reserve(static_cast<size_t>(FLive));
  for (int32_t slot = 0; slot < FSlots; ++slot) {
    if (FAlive[static_cast<size_t>(slot)] != 0) FByFirst.emplace(FNumbers[static_cast<size_t>(slot) * FWidth], slot);
  }
  FIndexed = true;
}

void TQvlResultRows::RemoveSlot(int32_t Slot) {
  if (FTree.empty()) BuildTree();
  FAlive[static_cast<size_t>(Slot)] = 0;
  TreeAdd(Slot, -1);
  --FLive;
}

void TQvlResultRows::BaseRecordDeleted(int32_t Deleted, int32_t Moved) {
  if (!FIndexed) BuildIndex();
  const auto [first, last] = FByFirst.equal_range(Deleted);
  for (auto it = first; it != last; ++it) RemoveSlot(it->second);
  FByFirst.erase(first, last);
  if (Moved == 0 || Moved == Deleted) return;
  const auto [from, to] = FByFirst.equal_range(Moved);
  std::vector<int32_t> slots;
  for (auto it = from; it != to; ++it) slots.push_back(it->second);
  FByFirst.erase(from, to);
  for (const int32_t slot : slots) {
    FNumbers[static_cast<size_t>(slot) * FWidth] = Deleted;
    FByFirst.emplace(Deleted, slot);
  }
}

std::vector<int32_t> TQvlResultRows::Snapshot() const {
  std::vector<int32_t> numbers;
  numbers.reserve(static_cast<size_t>(FLive) * FWidth);
  for (int32_t slot = 0; slot < FSlots; ++slot) {
    if (FAlive[static_cast<size_t>(slot)] == 0) continue;
    const auto begin = FNumbers.begin() + static_cast<std::ptrdiff_t>(slot) * FWidth;
    numbers.insert(numbers.end(), begin, begin + FWidth);
  }
  return numbers;
}

}  // namespace engine
