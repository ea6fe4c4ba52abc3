// The page images of an undo log: what a guarded file held before the
// transaction first overwrote it, saved ahead of the write, put back by the
// recovery of a log whose owner died, and the rollback of the records of a
// log whose pages the images cover.
#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <memory>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/files/QvlLocks.h"
#include "engine/storage/files/QvlRedoLogReader.h"
#include "platform/os/OsError.h"

namespace engine {

namespace {

// One page entry covers at most this many bytes.
constexpr int64_t kImageRunBytes = int64_t{256} * 1024;

int16_t Failed(int32_t Code) { return static_cast<int16_t>(-Code); }

// Appends one entry of kind, number and a payload of two parts.
void PutImageEntry(std::vector<uint8_t>& Buffer, uint8_t Kind, int32_t Number, int64_t Value, int32_t Count,
                   const void* Data, size_t Size) {
  // The payload is copied once, never zero-filled first.
  const size_t length = kQvlRedoLogEntryHead + kQvlRedoLogImageHead + Size;
  uint8_t head[kQvlRedoLogEntryHead + kQvlRedoLogImageHead] = {};
  TmkMemory::WriteUInt8(head, 0, Kind);
  TmkMemory::WriteInt32(head, 1, Number);
  TmkMemory::WriteInt64(head, kQvlRedoLogEntryHead, Value);
  TmkMemory::WriteInt32(head, kQvlRedoLogEntryHead + 8, Count);
  uint8_t back[kQvlRedoLogBackLength] = {};
  TmkMemory::WriteInt32(back, 0, static_cast<int32_t>(length));
  Buffer.insert(Buffer.end(), std::begin(head), std::end(head));
  const auto* data = static_cast<const uint8_t*>(Data);
  if (Size > 0) Buffer.insert(Buffer.end(), data, data + Size);
  Buffer.insert(Buffer.end(), std::begin(back), std::end(back));
}

// A file that RestorePages writes to: an open storage, or a handle of its own.
class TRestoreTarget {
 public:
  TRestoreTarget(TmkFileSystem& FileSystem, String Name, int64_t OldSize)
      : FFileSystem(FileSystem), FName(std::move(Name)), FOldSize(OldSize) {}
  ~TRestoreTarget() {
    if (FHandle >= 0) {
      try {
        FFileSystem.CloseFile(FHandle);
      } catch (...) {  // destructors never throw
      }
    }
  }
  TRestoreTarget(const TRestoreTarget&) = delete;
  TRestoreTarget& operator=(const TRestoreTarget&) = delete;

  const String& Name() const { return FName; }
  // False when the file cannot be reached; Missing then tells a file that
  // is not there (nothing to put back).
  bool Reach(const TQvlRedoLog::TQvlStorageOf& StorageOf, bool& Missing) {
    Missing = false;
    if (StorageOf) FStorage = StorageOf(FName);
    if (FStorage != nullptr && FStorage->IsOpen()) return true;
    FStorage = nullptr;
    FHandle = FFileSystem.OpenFile(FName, fmOpenReadWrite | fmShareDenyNone);
    if (FHandle >= 0) return true;
    const int32_t code = FFileSystem.GetLastError();
    Missing = code == static_cast<int32_t>(platform::os::kErrorFileNotFound) ||
              code == static_cast<int32_t>(platform::os::kErrorPathNotFound);
    return false;
  }
  bool Write(int64_t Pos, const std::vector<uint8_t>& Data) {
    const auto count = static_cast<int32_t>(Data.size());
    if (FStorage != nullptr) return FStorage->WriteDirect(Pos, Data.data(), count) == count;
    return FFileSystem.FileWrite(FHandle, Pos, Data.data(), count) == count;
  }
  // Durable: onto the disk too.
  bool Finish(bool Durable) {
    if (FStorage != nullptr) {
      if (!FStorage->SetFileSizeDirect(FOldSize)) return false;
      if (Durable) FStorage->Sync();
      return true;
    }
    if (FFileSystem.GetFileSize(FHandle) != FOldSize) FFileSystem.SetFileSize(FHandle, FOldSize);
    return Durable ? FFileSystem.SyncFile(FHandle) : FFileSystem.FlushFile(FHandle);
  }
  bool Reached() const { return FStorage != nullptr || FHandle >= 0; }

 private:
  TmkFileSystem& FFileSystem;
  String FName;
  int64_t FOldSize;
  TQvlClientStorage* FStorage = nullptr;
  int32_t FHandle = -1;
};

}  // namespace

int64_t TQvlRedoLog::HeadLength(uint8_t Kind, int64_t Pos) {
  switch (Kind) {
    case kKindInsert:
      return kQvlRedoLogEntryHead;
    case kKindUpdate:
    case kKindDelete:
      return kQvlRedoLogEntryHead + FRecordSize;
    case kKindJournal:
      return kQvlRedoLogEntryHead;
    case kKindRun:
      return kQvlRedoLogEntryHead + 4;
    case kKindFileSize:
    case kKindPage: {
      uint8_t count[4];
      if (ReadAt(Pos + kQvlRedoLogEntryHead + 8, count, 4) < 0) return -1;
      const int64_t n = TmkMemory::ReadInt32(count, 0);
      if (n < 0) return -1;
      return kQvlRedoLogEntryHead + kQvlRedoLogImageHead + (Kind == kKindFileSize ? 2 * n : n);
    }
    default:
      return -1;
  }
}

// Forwards from the journal entry, entry by entry, each checked by its
// back-length; a run of actions is passed over whole by its length (its
// first byte set says that it was finished). The first place that holds
// no such entry ends the log.
int64_t TQvlRedoLog::JournalEnd(int64_t FileSize) {
  if (WritePending() < 0) return kQvlRedoLogHeaderSize;
  TQvlLogForwardReader reader(*FLogFile, FileSize);
  int64_t pos = kQvlRedoLogHeaderSize;
  while (pos + kQvlRedoLogEntryHead + kQvlRedoLogBackLength <= FileSize) {
    uint8_t head[kQvlRedoLogEntryHead + 4];
    if (!reader.Get(pos, head, 1)) break;
    const uint8_t kind = head[0];
    if (!IsJournalKind(kind) || (kind == kKindJournal) != (pos == kQvlRedoLogHeaderSize)) break;
    const int64_t length = HeadLength(kind, pos);
    uint8_t word[4];
    if (length < 0 || !reader.Get(pos + length, word, 4) || TmkMemory::ReadInt32(word, 0) != length) break;
    int64_t next = pos + length + kQvlRedoLogBackLength;
    if (kind == kKindRun) {
      if (!reader.Get(pos, head, sizeof(head))) break;
      const int64_t run = TmkMemory::ReadInt32(head, kQvlRedoLogEntryHead);
      if (run < 0 || next + run > FileSize) break;
      next += run;
    }
    pos = next;
  }
  FLastError = 0;
  return pos;
}

int16_t TQvlRedoLog::Journal(const TQvlPendingWrite& Write) {
  if (!FJournaled || Write.FileSystem == nullptr || Write.FileName == nullptr || Write.TileSize <= 0) return 0;
  if (Write.Ranges.empty() && Write.NewSize < 0) return 0;
  std::vector<uint8_t> buffer;
  auto file = std::find_if(FJournalFiles.begin(), FJournalFiles.end(), [&](const TJournalFile& f) {
    return f.FileSystem == Write.FileSystem && f.Name == *Write.FileName;
  });
  int64_t diskSize = 0;
  try {
    diskSize = Write.FileSystem->GetFileSize(Write.FileHdl);
  } catch (const std::exception&) {
    diskSize = -1;
  }
  if (diskSize < 0) return Fail(Failed(kQvlStreamShortRead));
  const bool known = file != FJournalFiles.end();
  TJournalFile added;
  if (!known) {
    // The first change of the file in the transaction: its size now is
    // the one to cut back to.
    added.FileSystem = Write.FileSystem;
    added.Name = *Write.FileName;
    added.Number = static_cast<int32_t>(FJournalFiles.size()) + 1;
    added.OldSize = diskSize;
    added.TileSize = Write.TileSize;
    added.Saved.assign(static_cast<size_t>((diskSize + Write.TileSize - 1) / Write.TileSize), false);
    PutImageEntry(buffer, kKindFileSize, added.Number, added.OldSize, static_cast<int32_t>(added.Name.size()),
                  added.Name.data(), added.Name.size() * sizeof(char16_t));
  }
  TJournalFile& target = known ? *file : added;
  const int64_t tileSize = target.TileSize;
  // Bytes past the old size need no image; bytes the file lost since were
  // saved before it lost them.
  const int64_t limit = std::min(target.OldSize, diskSize);
  // Tiles marked saved by this call: unmarked again when the log cannot
  // take their images.
  std::vector<size_t> saved;
  const auto unmark = [&] {
    for (const size_t slot : saved) target.Saved[slot] = false;
  };
  // The runs of tiles without an image yet, as byte ranges of the file;
  // the entries' room is known before the first image is read.
  std::vector<std::pair<int64_t, int64_t>> runs;
  const auto collect = [&](int64_t start, int64_t end) {
    start = std::max<int64_t>(start, 0);
    end = std::min(end, limit);
    for (int64_t tile = start / tileSize; tile * tileSize < end;) {
      if (static_cast<size_t>(tile) >= target.Saved.size() || target.Saved[static_cast<size_t>(tile)]) {
        ++tile;
        continue;
      }
      const int64_t first = tile;
      while (tile * tileSize < end && static_cast<size_t>(tile) < target.Saved.size() &&
             !target.Saved[static_cast<size_t>(tile)] && (tile - first) * tileSize < kImageRunBytes) {
        saved.push_back(static_cast<size_t>(tile));
        target.Saved[static_cast<size_t>(tile)] = true;
        ++tile;
      }
      runs.emplace_back(first * tileSize, std::min(tile * tileSize, limit));
    }
  };
  for (const auto& [start, end] : Write.Ranges) collect(start, end);
  if (Write.NewSize >= 0 && Write.NewSize < diskSize) collect(Write.NewSize, diskSize);
  size_t room = buffer.size();
  size_t largest = 0;
  for (const auto& [from, to] : runs) {
    const auto size = static_cast<size_t>(to - from);
    room += kQvlRedoLogEntryHead + kQvlRedoLogImageHead + size + kQvlRedoLogBackLength;
    largest = std::max(largest, size);
  }
  buffer.reserve(room);
  // The images are read into memory that is not zero-filled first.
  const auto data = std::make_unique_for_overwrite<uint8_t[]>(largest);
  for (const auto& [from, to] : runs) {
    const auto size = static_cast<size_t>(to - from);
    int32_t read = -1;
    try {
      read = Write.FileSystem->FileRead(Write.FileHdl, from, data.get(), static_cast<int32_t>(size));
    } catch (const std::exception&) {
      read = -1;
    }
    if (read != static_cast<int32_t>(size)) {
      unmark();
      return Fail(Failed(kQvlStreamShortRead));
    }
    PutImageEntry(buffer, kKindPage, target.Number, from, static_cast<int32_t>(size), data.get(), size);
  }
  if (buffer.empty()) return 0;
  const int64_t at = FEnd;
  if (const int16_t result = WriteAction(at, buffer); result < 0) {
    unmark();
    return result;
  }
  // While the log is written forwards the position is its end.
  if (FPosition == at) FPosition = FEnd;
  if (!known) FJournalFiles.push_back(std::move(added));
  return 0;
}

int16_t TQvlRedoLog::RestorePages(const TQvlStorageOf& StorageOf) {
  FLastError = 0;
  if (!OwnedNow()) return Fail(Failed(kQvlStreamOpenFailed));
  if (const int16_t result = WritePending(); result < 0) return result;
  std::vector<TEntry> pages;
  std::map<int32_t, std::unique_ptr<TRestoreTarget>> files;
  for (int64_t end = FEnd;;) {
    TEntry entry;
    const TStep step = EntryBefore(end, entry);
    if (step == TStep::stStart) break;
    if (step == TStep::stDamaged) return Fail(FLastError != 0 ? FLastError : kQvlRedoLogDamaged);
    const int64_t payload = entry.Start + kQvlRedoLogEntryHead;
    if (entry.Kind == kKindPage) pages.push_back(entry);
    if (entry.Kind == kKindFileSize) {
      uint8_t head[kQvlRedoLogImageHead];
      if (ReadAt(payload, head, kQvlRedoLogImageHead) < 0) return FLastError;
      String name(static_cast<size_t>(TmkMemory::ReadInt32(head, 8)), u'\0');
      if (!name.empty() && ReadAt(payload + kQvlRedoLogImageHead, name.data(),
                                  static_cast<int32_t>(name.size() * sizeof(char16_t))) < 0)
        return FLastError;
      files[entry.Number] = std::make_unique<TRestoreTarget>(*FFileSystem, name, TmkMemory::ReadInt64(head, 0));
    }
    end = entry.Start;
  }
  try {
    for (auto& [number, file] : files) {
      bool missing = false;
      // A file that is gone has nothing to put back.
      if (!file->Reach(StorageOf, missing) && !missing) return Fail(Failed(kQvlStreamOpenFailed));
    }
    std::vector<uint8_t> data;
    for (const TEntry& entry : pages) {
      const auto file = files.find(entry.Number);
      if (file == files.end()) return Fail(kQvlRedoLogDamaged);
      if (!file->second->Reached()) continue;
      uint8_t head[kQvlRedoLogImageHead];
      const int64_t payload = entry.Start + kQvlRedoLogEntryHead;
      if (ReadAt(payload, head, kQvlRedoLogImageHead) < 0) return FLastError;
      data.resize(static_cast<size_t>(TmkMemory::ReadInt32(head, 8)));
      if (!data.empty() && ReadAt(payload + kQvlRedoLogImageHead, data.data(), static_cast<int32_t>(data.size())) < 0)
        return FLastError;
      if (!file->second->Write(TmkMemory::ReadInt64(head, 0), data)) return Fail(Failed(kQvlStreamWriteFailed));
    }
    for (auto& [number, file] : files) {
      if (file->Reached() && !file->Finish(FDurable)) return Fail(Failed(kQvlStreamWriteFailed));
    }
  } catch (const std::exception&) {
    return Fail(Failed(kQvlStreamWriteFailed));
  }
  return 0;
}

int32_t TQvlRedoLog::UndoActions(IQvlRollbackTable& Table) {
  FLastError = 0;
  if (!OwnedNow()) return Fail(Failed(kQvlStreamOpenFailed));
  if (const int16_t result = WritePending(); result < 0) return result;
  FReadBack = true;
  std::vector<uint8_t> current(static_cast<size_t>(FRecordSize));
  int32_t result = 0;
  FPosition = FEnd;
  while (result >= 0 && ReadPriorAction()) {
    result = Table.KeepsRecordNumbers() ? UndoKeyedAction(Table, current) : UndoHeapAction(Table, current);
  }
  const int16_t damaged = FLastError;
  FPosition = FEnd;
  if (result >= 0 && damaged != 0) return damaged;
  return result;
}

// As UndoAction, for a log whose pages the images cover: a delete of the
// last record appends it again; the delete of a record whose place the
// last one took (written by older versions as one entry) restores the
// record there and appends the moved one again.
int32_t TQvlRedoLog::UndoHeapAction(IQvlRollbackTable& Table, std::vector<uint8_t>& Current) {
  const int32_t recNo = FLastActionRecordNo;
  uint8_t* const image = FLastActionRecBuffer.data();
  const int32_t count = Table.GetRecordCount();
  switch (FLastActionKind) {
    case TQvlTableActionKind::takInsert:
      if (recNo > count) return Fail(kQvlRedoLogDamaged);
      if (const int16_t result = Table.ReadRecord(recNo, Current.data()); result < 0) return result;
      return Table.DeleteRecord(Current.data(), recNo);
    case TQvlTableActionKind::takUpdate:
      if (recNo > count) return Fail(kQvlRedoLogDamaged);
      if (const int16_t result = Table.ReadRecord(recNo, Current.data()); result < 0) return result;
      Table.CopyBlobBlockIndexes(Current.data(), image);
      return Table.ReplaceRecord(image, Current.data(), FLastActionBlobs, recNo);
    case TQvlTableActionKind::takDelete: {
      // The old chains were freed by the delete.
      Table.ClearBlobBlockIndexes(image);
      if (recNo == count + 1) return Table.AppendRecord(image, FLastActionBlobs);
      if (recNo > count) return Fail(kQvlRedoLogDamaged);
      if (const int16_t result = Table.ReadRecord(recNo, Current.data()); result < 0) return result;
      TQvlBlobDataList movedBlobs;
      if (const int16_t result = Table.ReadBlobs(Current.data(), movedBlobs); result < 0) return result;
      if (const int16_t result = Table.ReplaceRecord(image, Current.data(), FLastActionBlobs, recNo); result < 0)
        return result;
      Table.ClearBlobBlockIndexes(Current.data());
      return Table.AppendRecord(Current.data(), movedBlobs);
    }
    default:
      return Fail(kQvlRedoLogDamaged);
  }
}

}  // namespace engine
