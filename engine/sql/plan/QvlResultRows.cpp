// Rows of a query result with a counting tree for positions after removals,
// a side index by first record number, and a temporary file for the rows
// beyond the memory bound.
#include "engine/sql/plan/QvlResultRows.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>

#include "engine/storage/base/QvlMessages.h"
#include "platform/os/TempDir.h"

namespace engine {

namespace {

// The name errors about the file give.
constexpr char16_t kFileName[] = u"(temporary file of result rows)";
// Rows the file is written and read in at most at a time.
constexpr size_t kMaxBlockBytes = size_t{128} << 10;

bool Transfer(int64_t Done, size_t Asked) { return Done == static_cast<int64_t>(Asked); }

// A file of its own in the private temporary folder, unlinked at once: it
// lasts as long as its handle, however the process ends.
platform::os::TFileHandle OpenRowsFile() {
  namespace os = platform::os;
  static std::atomic<uint32_t> files{0};
  String dir;
  try {
    dir = os::GetPrivateTempDir();
  } catch (const std::exception&) {
    return {};
  }
  const String stem = dir + u"QvlRows" + platform::rtl::IntToStr(static_cast<int64_t>(::getpid())) + u"_";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const String path = stem + platform::rtl::IntToStr(static_cast<int64_t>(files++)) + u".tmp";
    os::TFileHandle file = os::TFileHandle::Open(path, os::TFileAccess::faReadWrite, os::TShareMode::smExclusive,
                                                 os::TCreateDisposition::cdCreateNew, true);
    if (file.Valid()) {
      ::unlink(platform::rtl::StringToUtf8(path).c_str());
      return file;
    }
  }
  return {};
}

}  // namespace

void TQvlResultRows::Reset(int32_t Width) {
  FWidth = std::max(Width, 1);
  FSlots = 0;
  FLive = 0;
  FNumbers.clear();
  FAlive.clear();
  FTree.clear();
  FByFirst.clear();
  FIndexed = false;
  FMemoryRows = static_cast<int32_t>(
      std::clamp<size_t>(FMemoryBound / RowBytes(), 1, std::numeric_limits<int32_t>::max()));
  FFileFrom = std::numeric_limits<int32_t>::max();
  FBlocksWritten = 0;
  FFile.reset();
  FTail = {};
  FBlock = {};
  FBlockNo = -1;
  // A bound far below its old room gives the room back.
  if (FNumbers.capacity() > static_cast<size_t>(FMemoryRows) * FWidth) FNumbers.shrink_to_fit();
  SetFastSlots();
}

void TQvlResultRows::SetFastSlots() {
  FFastSlots = FTree.empty() && !FIndexed
                   ? static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(FMemoryRows),
                                                           FNumbers.capacity() / static_cast<size_t>(FWidth)))
                   : 0;
}

size_t TQvlResultRows::BytesHeld() const {
  // The side index: a node per entry and a pointer per bucket.
  const size_t index = FByFirst.size() * (sizeof(std::pair<const int32_t, int32_t>) + 2 * sizeof(void*)) +
                       FByFirst.bucket_count() * sizeof(void*);
  return (FNumbers.capacity() + FTail.capacity() + FBlock.capacity() + FTree.capacity()) * sizeof(int32_t) +
         FAlive.capacity() + index;
}

void TQvlResultRows::Reserve(int32_t Rows) {
  if (Rows <= 0 || FSlots >= FFileFrom) return;
  const auto rows = static_cast<size_t>(std::min(Rows, FMemoryRows - FSlots));
  FNumbers.reserve(FNumbers.size() + rows * static_cast<size_t>(FWidth));
  SetFastSlots();
}

void TQvlResultRows::AppendRow(const int32_t* Numbers) {
  const int32_t slot = FSlots;
  // Row numbers are 32-bit: a result holds fewer rows than that.
  if (slot == std::numeric_limits<int32_t>::max()) throw EQvlEngine(kMsgOutOfMemory, platform::rtl::FormatArgs{});
  if (slot >= FMemoryRows && slot < FFileFrom) StartFile(slot);
  if (slot < FFileFrom) {
    // Growing stops at the bound: no doubling past it.
    const size_t needed = FNumbers.size() + static_cast<size_t>(FWidth);
    if (needed > FNumbers.capacity())
      FNumbers.reserve(std::min(std::max(needed, FNumbers.capacity() * 2),
                                static_cast<size_t>(FMemoryRows) * static_cast<size_t>(FWidth)));
    FNumbers.insert(FNumbers.end(), Numbers, Numbers + FWidth);
    SetFastSlots();
  } else {
    AppendToFile(Numbers);
  }
  ++FSlots;
  ++FLive;
  if (!FAlive.empty()) FAlive.push_back(1);
  if (!FTree.empty()) {
    if (static_cast<size_t>(FSlots) >= FTree.size()) {
      BuildTree();
    } else {
      TreeAdd(slot, 1);
    }
  }
  if (FIndexed) FByFirst.emplace(Numbers[0], slot);
}

void TQvlResultRows::StartFile(int32_t Slot) {
  auto file = std::make_unique<platform::os::TFileHandle>(OpenRowsFile());
  if (!file->Valid()) throw EQvlEngine(kMsgFileWriteError, {String(kFileName)});
  FFile = std::move(file);
  FFileFrom = Slot;
  // The blocks at hand take a small part of the bound.
  FBlockRows = static_cast<int32_t>(std::clamp<size_t>(
      std::min(FMemoryBound / 16, kMaxBlockBytes) / RowBytes(), 1, std::numeric_limits<int32_t>::max()));
  FTail.reserve(static_cast<size_t>(FBlockRows) * FWidth);
}

void TQvlResultRows::AppendToFile(const int32_t* Numbers) {
  FTail.insert(FTail.end(), Numbers, Numbers + FWidth);
  if (FTail.size() < static_cast<size_t>(FBlockRows) * FWidth) return;
  const int64_t pos = FBlocksWritten * FBlockRows * static_cast<int64_t>(RowBytes());
  if (!Transfer(FFile->WriteAt(FTail.data(), static_cast<int64_t>(FTail.size() * sizeof(int32_t)), pos),
                FTail.size() * sizeof(int32_t)))
    throw EQvlEngine(kMsgFileWriteError, {String(kFileName)});
  ++FBlocksWritten;
  FTail.clear();
}

const int32_t* TQvlResultRows::FileRow(int32_t Slot) const {
  const int64_t at = Slot - FFileFrom;
  const int64_t block = at / FBlockRows;
  const auto inBlock = static_cast<size_t>(at % FBlockRows) * FWidth;
  if (block == FBlocksWritten) return &FTail[inBlock];
  if (block != FBlockNo) {
    FBlock.resize(static_cast<size_t>(FBlockRows) * FWidth);
    FBlockNo = -1;
    const size_t bytes = FBlock.size() * sizeof(int32_t);
    if (!Transfer(FFile->ReadAt(FBlock.data(), static_cast<int64_t>(bytes), block * FBlockRows * static_cast<int64_t>(RowBytes())),
                  bytes))
      throw EQvlEngine(kMsgFileReadError, {String(kFileName)});
    FBlockNo = block;
  }
  return &FBlock[inBlock];
}

void TQvlResultRows::SetFirstNumber(int32_t Slot, int32_t Value) {
  if (Slot < FFileFrom) {
    FNumbers[static_cast<size_t>(Slot) * FWidth] = Value;
    return;
  }
  const int64_t at = Slot - FFileFrom;
  const int64_t block = at / FBlockRows;
  const auto inBlock = static_cast<size_t>(at % FBlockRows) * FWidth;
  if (block == FBlocksWritten) {
    FTail[inBlock] = Value;
    return;
  }
  if (!Transfer(FFile->WriteAt(&Value, sizeof(Value), at * static_cast<int64_t>(RowBytes())), sizeof(Value)))
    throw EQvlEngine(kMsgFileWriteError, {String(kFileName)});
  if (block == FBlockNo) FBlock[inBlock] = Value;
}

// The tree has a power of two above the slot count as its size, so that a
// descent finds the k-th live slot.
void TQvlResultRows::BuildTree() {
  const size_t size = std::bit_ceil(static_cast<size_t>(FSlots) + 1) * 2;
  FTree.assign(size, 0);
  for (int32_t slot = 0; slot < FSlots; ++slot) {
    if (!Alive(slot)) continue;
    for (size_t i = static_cast<size_t>(slot) + 1; i < FTree.size(); i += i & (~i + 1)) ++FTree[i];
  }
  SetFastSlots();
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
    if (Alive(slot)) FByFirst.emplace(SlotRow(slot)[0], slot);
  }
  FIndexed = true;
  SetFastSlots();
}

void TQvlResultRows::RemoveSlot(int32_t Slot) {
  if (FAlive.empty()) FAlive.assign(static_cast<size_t>(FSlots), 1);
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
    SetFirstNumber(slot, Deleted);
    FByFirst.emplace(Deleted, slot);
  }
}

std::vector<int32_t> TQvlResultRows::Snapshot() const {
  std::vector<int32_t> numbers;
  numbers.reserve(static_cast<size_t>(FLive) * FWidth);
  for (int32_t slot = 0; slot < FSlots; ++slot) {
    if (!Alive(slot)) continue;
    const int32_t* row = SlotRow(slot);
    numbers.insert(numbers.end(), row, row + FWidth);
  }
  return numbers;
}

}  // namespace engine
