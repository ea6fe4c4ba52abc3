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
#include "engine/storage/files/QvlRedoLog.h"
#include "engine/storage/files/QvlRedoLogReader.h"
#include "platform/os/OsError.h"
#include "platform/rtl/String.h"

namespace engine {

namespace {

int16_t Failed(int32_t Code) { return static_cast<int16_t>(-Code); }

// Appends one sealed entry of kind, number and a payload of Value, Count,
// Prefix (a file entry's kind byte) and Size bytes of Data; its check is
// filled in when it is written.
void PutImageEntry(std::vector<uint8_t>& Buffer, uint8_t Kind, int32_t Number, int64_t Value, int32_t Count,
                   const std::vector<uint8_t>& Prefix, const void* Data, size_t Size) {
  // The payload is copied once, never zero-filled first.
  const size_t length = kQvlRedoLogEntryHead + kQvlRedoLogImageHead + Prefix.size() + Size + kQvlRedoLogCheckSize;
  uint8_t head[kQvlRedoLogEntryHead + kQvlRedoLogImageHead] = {};
  TmkMemory::WriteUInt8(head, 0, Kind);
  TmkMemory::WriteInt32(head, 1, Number);
  TmkMemory::WriteInt64(head, kQvlRedoLogEntryHead, Value);
  TmkMemory::WriteInt32(head, kQvlRedoLogEntryHead + 8, Count);
  uint8_t tail[kQvlRedoLogCheckSize + kQvlRedoLogBackLength] = {};
  TmkMemory::WriteInt32(tail, kQvlRedoLogCheckSize, static_cast<int32_t>(length));
  Buffer.insert(Buffer.end(), std::begin(head), std::end(head));
  Buffer.insert(Buffer.end(), Prefix.begin(), Prefix.end());
  const auto* data = static_cast<const uint8_t*>(Data);
  if (Size > 0) Buffer.insert(Buffer.end(), data, data + Size);
  Buffer.insert(Buffer.end(), std::begin(tail), std::end(tail));
}

// A name a file entry may give an index: no path, nothing unprintable.
bool IsIndexName(const String& Name) {
  if (Name.empty() || Name.size() > static_cast<size_t>(kLogNameUnits) || Name == u"." || Name == u"..")
    return false;
  return std::none_of(Name.begin(), Name.end(),
                      [](char16_t c) { return c < u' ' || c == u'/' || c == u'\\' || c == u':' || c == 0x7F; });
}

// Whether Ranges cover every byte from From up to To.
bool Covers(std::vector<std::pair<int64_t, int64_t>> Ranges, int64_t From, int64_t To) {
  std::sort(Ranges.begin(), Ranges.end());
  int64_t covered = From;
  for (const auto& [start, end] : Ranges) {
    if (covered >= To) break;
    if (start > covered) return false;
    covered = std::max(covered, end);
  }
  return covered >= To;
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

  // False when the file cannot be reached; Missing then tells a file that
  // is not there (nothing to put back).
  bool Reach(TQvlClientStorage* Storage, bool& Missing) {
    Missing = false;
    if (Storage != nullptr && Storage->IsOpen()) {
      FStorage = Storage;
      return true;
    }
    FHandle = FFileSystem.OpenFile(FName, fmOpenReadWrite | fmShareDenyNone);
    if (FHandle >= 0) return true;
    const int32_t code = FFileSystem.GetLastError();
    Missing = platform::os::IsMissingFileError(code);
    return false;
  }
  // The file's size now; negative when it cannot be told.
  int64_t Size() {
    try {
      return FStorage != nullptr ? FStorage->FileSizeDirect() : FFileSystem.GetFileSize(FHandle);
    } catch (const std::exception&) {
      return -1;
    }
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
  const int64_t check = CheckSize();
  const bool sealed = Sealed();
  switch (Kind) {
    case kKindInsert:
      return kQvlRedoLogEntryHead + check;
    case kKindUpdate:
    case kKindDelete:
      return kQvlRedoLogEntryHead + FRecordSize + check;
    case kKindJournal:
      return kQvlRedoLogEntryHead + (sealed ? 12 : 0) + check;
    case kKindRun:
      return kQvlRedoLogEntryHead + 4 + check;
    case kKindTable: {
      if (FVersion != kQvlRedoLogJournalVersion) return -1;
      uint8_t count[4];
      if (ReadAt(Pos + kQvlRedoLogEntryHead + 8, count, 4) < 0) return -1;
      const int64_t n = TmkMemory::ReadInt32(count, 0);
      if (n < 0 || n > kLogNameUnits) return -1;
      return kQvlRedoLogEntryHead + kQvlRedoLogTableHead + 2 * n + check;
    }
    case kKindFileSize:
    case kKindPage: {
      uint8_t count[4];
      if (ReadAt(Pos + kQvlRedoLogEntryHead + 8, count, 4) < 0) return -1;
      const int64_t n = TmkMemory::ReadInt32(count, 0);
      if (n < 0) return -1;
      if (Kind == kKindFileSize) {
        if (n > (sealed ? kLogNameUnits : kLogPathUnits)) return -1;
        return kQvlRedoLogEntryHead + kQvlRedoLogImageHead + (sealed ? 1 : 0) + 2 * n + check;
      }
      if (sealed && (n == 0 || n > kImageRunBytes)) return -1;
      return kQvlRedoLogEntryHead + kQvlRedoLogImageHead + n + check;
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
  // A log of an earlier version is only read back: it takes no images.
  if (FVersion != kQvlRedoLogJournalVersion || Write.FileSystem == nullptr || Write.FileName == nullptr ||
      Write.TileSize <= 0) {
    return 0;
  }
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
    // A durable log names only a file that is on the disk as it is now:
    // one written since its last sync (made by a definition change and
    // filled, say) is synced first, with its folder entry. Otherwise a
    // power loss could keep the log, with the size and images it takes,
    // and lose what they describe.
    if (FDurable && Write.Unsynced &&
        (!Write.FileSystem->SyncFile(Write.FileHdl) || !Write.FileSystem->SyncFolder(*Write.FileName)))
      return Fail(Failed(kQvlStreamWriteFailed));
    // The first change of the file in the transaction: its size now is
    // the one to cut back to. The entry names the file as the table named
    // it to Guard: by kind, never by path.
    const auto guarded = std::find_if(FGuardedFiles.begin(), FGuardedFiles.end(), [&](const TGuardedFile& f) {
      return f.FileSystem == Write.FileSystem && f.Name == *Write.FileName;
    });
    if (guarded == FGuardedFiles.end() || guarded->File.Index.size() > static_cast<size_t>(kLogNameUnits))
      return Fail(Failed(kQvlStreamWriteFailed));
    added.FileSystem = Write.FileSystem;
    added.Name = *Write.FileName;
    added.File = guarded->File;
    added.Number = static_cast<int32_t>(FJournalFiles.size()) + 1;
    added.OldSize = diskSize;
    added.TileSize = Write.TileSize;
    added.Saved.assign(static_cast<size_t>((diskSize + Write.TileSize - 1) / Write.TileSize), false);
    const String& index = added.File.Index;
    PutImageEntry(buffer, kKindFileSize, added.Number, added.OldSize, static_cast<int32_t>(index.size()),
                  {static_cast<uint8_t>(added.File.Kind)}, index.data(), index.size() * sizeof(char16_t));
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
    room += kQvlRedoLogEntryHead + kQvlRedoLogImageHead + size + kQvlRedoLogCheckSize + kQvlRedoLogBackLength;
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
    PutImageEntry(buffer, kKindPage, target.Number, from, static_cast<int32_t>(size), {}, data.get(), size);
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

// The files and images of a log, as RestorePages checks them before it
// writes anything.
struct TQvlRedoLog::TRestorePlan {
  struct TFile {
    TQvlLogFile File;
    String Name;  // the table's file; empty when it has none such any more
    int64_t OldSize = 0;
    std::vector<std::pair<int64_t, int64_t>> Ranges;
    std::unique_ptr<TRestoreTarget> Target;
  };
  struct TPage {
    int32_t Number = 0;
    int64_t Offset = 0;
    int32_t Count = 0;
    int64_t DataPos = 0;
  };
  std::map<int32_t, TFile> Files;
  std::vector<TPage> Pages;  // the newest first
};

bool TQvlRedoLog::ReadImageFile(IQvlLogFiles& Files, const TEntry& Entry, TRestorePlan& Plan) {
  const int64_t payload = Entry.Start + kQvlRedoLogEntryHead;
  uint8_t head[kQvlRedoLogImageHead + 1];
  const bool sealed = Sealed();
  if (ReadAt(payload, head, kQvlRedoLogImageHead + (sealed ? 1 : 0)) < 0) return false;
  const int64_t oldSize = TmkMemory::ReadInt64(head, 0);
  const int32_t units = TmkMemory::ReadInt32(head, 8);
  if (Entry.Number <= 0 || oldSize < 0 || Plan.Files.contains(Entry.Number)) return false;
  String name(static_cast<size_t>(units), u'\0');
  const int64_t namePos = payload + kQvlRedoLogImageHead + (sealed ? 1 : 0);
  if (units > 0 && ReadAt(namePos, name.data(), units * static_cast<int32_t>(sizeof(char16_t))) < 0) return false;
  TQvlLogFile file;
  if (sealed) {
    const uint8_t kind = head[kQvlRedoLogImageHead];
    if (kind < static_cast<uint8_t>(TQvlLogFileKind::lfkData) || kind > static_cast<uint8_t>(TQvlLogFileKind::lfkFullText))
      return false;
    file.Kind = static_cast<TQvlLogFileKind>(kind);
    const bool indexed = file.Kind == TQvlLogFileKind::lfkIndex || file.Kind == TQvlLogFileKind::lfkFullText;
    if (indexed ? !IsIndexName(name) : !name.empty()) return false;
    file.Index = name;
  } else if (!Files.FileOfName(name, file)) {
    return false;
  }
  TRestorePlan::TFile planned;
  planned.File = file;
  planned.Name = Files.FileNameOf(file);
  planned.OldSize = oldSize;
  // Two entries for one file would give it two sizes.
  for (const auto& [number, other] : Plan.Files) {
    if (other.File == file || (!planned.Name.empty() && platform::rtl::SameText(other.Name, planned.Name))) return false;
  }
  Plan.Files.emplace(Entry.Number, std::move(planned));
  return true;
}

bool TQvlRedoLog::PlanRestore(IQvlLogFiles& Files, TRestorePlan& Plan) {
  for (int64_t end = FEnd;;) {
    TEntry entry;
    const TStep step = EntryBefore(end, entry);
    if (step == TStep::stStart) break;
    if (step == TStep::stDamaged) return false;
    if (entry.Kind == kKindPage) {
      uint8_t head[kQvlRedoLogImageHead];
      if (ReadAt(entry.Start + kQvlRedoLogEntryHead, head, kQvlRedoLogImageHead) < 0) return false;
      const TRestorePlan::TPage page{entry.Number, TmkMemory::ReadInt64(head, 0), TmkMemory::ReadInt32(head, 8),
                                     entry.Start + kQvlRedoLogEntryHead + kQvlRedoLogImageHead};
      if (page.Offset < 0 || page.Count <= 0 || page.Count > kImageRunBytes) return false;
      Plan.Pages.push_back(page);
    } else if (entry.Kind == kKindFileSize && !ReadImageFile(Files, entry, Plan)) {
      return false;
    }
    end = entry.Start;
  }
  // Every image within the old size of a file the log names.
  for (const TRestorePlan::TPage& page : Plan.Pages) {
    const auto file = Plan.Files.find(page.Number);
    if (file == Plan.Files.end() || page.Offset > file->second.OldSize - page.Count) return false;
    file->second.Ranges.emplace_back(page.Offset, page.Offset + page.Count);
  }
  return true;
}

bool TQvlRedoLog::NamesOnlyFilesOf(IQvlLogFiles& Files) {
  TRestorePlan plan;
  return PlanRestore(Files, plan);
}

int16_t TQvlRedoLog::RestorePages(IQvlLogFiles& Files) {
  FLastError = 0;
  if (!OwnedNow()) return Fail(Failed(kQvlStreamOpenFailed));
  if (const int16_t result = WritePending(); result < 0) return result;
  TRestorePlan plan;
  if (!PlanRestore(Files, plan)) return Fail(FLastError != 0 ? FLastError : kQvlRedoLogDamaged);
  try {
    for (auto& [number, file] : plan.Files) {
      // A file the table no longer has, or that is gone, has nothing to put back.
      if (file.Name.empty()) continue;
      file.Target = std::make_unique<TRestoreTarget>(*FFileSystem, file.Name, file.OldSize);
      bool missing = false;
      if (!file.Target->Reach(Files.StorageOf(file.File), missing)) {
        if (!missing) return Fail(Failed(kQvlStreamOpenFailed));
        continue;
      }
      // Whatever the file lost since the log began was saved before it was
      // lost: a size the images do not reach would grow it with nothing.
      const int64_t size = file.Target->Size();
      if (size < 0) return Fail(Failed(kQvlStreamShortRead));
      if (file.OldSize > size && !Covers(file.Ranges, size, file.OldSize)) return Fail(kQvlRedoLogDamaged);
    }
    std::vector<uint8_t> data;
    for (const TRestorePlan::TPage& page : plan.Pages) {
      const TRestorePlan::TFile& file = plan.Files.at(page.Number);
      if (!file.Target || !file.Target->Reached()) continue;
      data.resize(static_cast<size_t>(page.Count));
      if (ReadAt(page.DataPos, data.data(), page.Count) < 0) return FLastError;
      if (!file.Target->Write(page.Offset, data)) return Fail(Failed(kQvlStreamWriteFailed));
    }
    for (auto& [number, file] : plan.Files) {
      if (file.Target && file.Target->Reached() && !file.Target->Finish(FDurable))
        return Fail(Failed(kQvlStreamWriteFailed));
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
