// The compound container's file system. Per-file tile indexes and a free-list
// index keep chain walks linear; users in a process share one container object,
// processes coordinate through lock bytes 768..777 and the change counter.
#include "engine/storage/fs/mkCompoundFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/rtl/Assert.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/ScopeExit.h"

namespace engine {

using platform::rtl::EInOutError;
using platform::rtl::Format;
using platform::rtl::FormatArgs;

namespace {

// A wait for the lock bytes gives up after this: what 100 passes of 10 to
// 19 ms took.
constexpr std::chrono::milliseconds kLockWait{1500};
// A process that asks afresh lets those that wait already go first for at
// most this.
constexpr std::chrono::milliseconds kWaitersTurn{100};
// A physical lock held this long by a busy process goes at the end of its
// next use when another process waits.
constexpr std::chrono::milliseconds kHolderTurn{50};
// Naps between the attempts of a wait: from 0.1 ms, doubling up to 2 ms.
constexpr int32_t kFirstNapUs = 100;
constexpr int32_t kLastNapUs = 2000;
// Rounds of repair a reader that takes its lock back tries before it gives up.
constexpr int32_t kMaxRepairAttempts = 5;
constexpr int32_t kLockThreadPeriodMs = 50;
constexpr int32_t kResultLockRefused = -32;
constexpr int32_t kResultNotFound = -2;
constexpr int32_t kResultPathNotFound = -3;
constexpr int32_t kResultAccessDenied = -5;
constexpr int32_t kResultAlreadyExists = -183;
constexpr int32_t kResultInvalidName = -123;
constexpr int32_t kResultDifferentDirs = -1;
constexpr int32_t kFirstHandle = 32;
constexpr int32_t kMaxPatternLength = 255;
// Larger files would need more tiles than an Int32 tile count can number.
constexpr int64_t kMaxVirtualFileSize = int64_t{(INT32_MAX - kmkHeaderAreaSize) / 4 - 16} * kmkTileSize;

// The steady clock in nanoseconds.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for lock bytes that ran out on this thread, by any container, and
// requests a refusal hook refused.
thread_local uint32_t tLockRefusals = 0;

[[noreturn]] void RaiseDamaged(StringView detail, FormatArgs args) {
  throw EmkCompoundFileError(u"Fatal compound file error: " + Format(detail, args));
}

// Paths inside the container use "\"; "/" from the platform's helpers is taken as "\".
String InnerPath(const String& path) {
  String p = path;
  std::replace(p.begin(), p.end(), u'/', u'\\');
  return p;
}

// The directory part of a path (the run-time library's ExtractFileDir on "\").
String ExtractDir(const String& path) {
  const size_t i = path.find_last_of(u'\\');
  if (i == String::npos) return String();
  size_t len = i + 1;
  if (i > 0 && path[i - 1] != u'\\') len = i;
  return path.substr(0, len);
}

String ExtractName(const String& path) {
  const size_t i = path.find_last_of(u'\\');
  return i == String::npos ? path : path.substr(i + 1);
}

String WithoutTrailingDelimiter(const String& path) {
  if (path.size() > 1 && path.back() == u'\\') return path.substr(0, path.size() - 1);
  return path;
}

AnsiString ToEntryName(const String& name) {
  AnsiString a = platform::rtl::StringToAnsi(name, 0);
  if (a.size() > static_cast<size_t>(kmkMaxEntryName)) a.resize(kmkMaxEntryName);
  return a;
}

// Holds a granted logical lock until the end of the scope.
class TLockScope {
 public:
  TLockScope(TmkCompoundFileImpl& impl, int32_t client, bool write)
      : FImpl(impl), FClient(client), FWrite(write) {
    FGranted = write ? impl.BeginWrite(client) : impl.BeginRead(client);
  }
  ~TLockScope() {
    if (!FGranted) return;
    try {
      FWrite ? FImpl.EndWrite(FClient) : FImpl.EndRead(FClient);
    } catch (...) {
    }
  }
  TLockScope(const TLockScope&) = delete;
  TLockScope& operator=(const TLockScope&) = delete;
  explicit operator bool() const { return FGranted; }

 private:
  TmkCompoundFileImpl& FImpl;
  int32_t FClient;
  bool FWrite;
  bool FGranted = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// Process-wide list of shared container objects, keyed by device and inode.

struct TmkCompoundFileRegistry {
  std::mutex Lock;
  std::vector<std::shared_ptr<TmkCompoundFileImpl>> Items;

  // The started registry; made here when the library's start-up did not.
  static TmkCompoundFileRegistry& Instance();
};

namespace {

// Constant-initialised, so no static-initialisation order is involved; the
// library's shut-down frees it (after the page manager), else the unit does.
constinit std::mutex gRegistryGuard;
constinit std::unique_ptr<TmkCompoundFileRegistry> gRegistry;

}  // namespace

TmkCompoundFileRegistry& TmkCompoundFileRegistry::Instance() {
  std::lock_guard guard(gRegistryGuard);
  if (!gRegistry) gRegistry = std::make_unique<TmkCompoundFileRegistry>();
  return *gRegistry;
}

void InitializeCompoundFiles() { TmkCompoundFileRegistry::Instance(); }

void FinalizeCompoundFiles() {
  std::unique_ptr<TmkCompoundFileRegistry> owned;
  {
    std::lock_guard guard(gRegistryGuard);
    owned = std::move(gRegistry);
  }
}

EmkCompoundFileError EmkCompoundFileError::CreateQvlFmt(int16_t code, StringView msg, FormatArgs args) {
  return EmkCompoundFileError(Format(msg, args), code);
}

// ---------------------------------------------------------------------------
// TmkVirtualFile

TmkVirtualFile::TmkVirtualFile(TmkCompoundFileImpl& compoundFile, TmkVirtualDirectory* directory,
                               int32_t dirIndex, int32_t startPageNo, int64_t size)
    : FCompoundFile(compoundFile),
      FDirectory(directory),
      FDirIndex(dirIndex),
      FStartPageNo(startPageNo),
      FSize(size) {}

TmkVirtualFile::~TmkVirtualFile() {
  for (auto& [index, slot] : FPageSlotHashList) FCompoundFile.ForgetClean(*slot);
}

int32_t TmkVirtualFile::Depth() const {
  int32_t depth = 0;
  for (const TmkVirtualFile* d = FDirectory; d; d = d->FDirectory) ++depth;
  return depth;
}

void TmkVirtualFile::EnsureKnown() {
  if (FSize >= 0 || !FDirectory) return;
  const TmkDirEntry entry = FDirectory->ReadEntry(FDirIndex);
  FCompoundFile.CheckEntry(entry, FDirIndex);
  if (entry.FirstTile != FStartPageNo) {
    FStartPageNo = entry.FirstTile;
    DropTileIndex();
  }
  FSize = entry.Size;
}

int64_t TmkVirtualFile::GetSize() {
  EnsureKnown();
  return FSize;
}

int32_t TmkVirtualFile::StartPageNo() {
  EnsureKnown();
  return FStartPageNo;
}

bool TmkVirtualFile::HasPendingChanges() const { return !FDirtySlots.empty(); }

void TmkVirtualFile::DropTileIndex() {
  FTileIndex.clear();
  FTileSet.clear();
  FChainComplete = false;
}

// Follows the chain one tile further, or marks it complete at its end. A
// successor outside the data tiles or a tile met twice is a damaged chain.
void TmkVirtualFile::ExtendIndex() {
  if (FExtending) RaiseDamaged(u"Tile chain starting at tile %d is damaged.", {FStartPageNo});
  FExtending = true;
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{FExtending};
  if (FTileIndex.empty()) {
    if (FStartPageNo < 0) {
      FChainComplete = true;
      return;
    }
    if (FStartPageNo >= FCompoundFile.TileCount())
      RaiseDamaged(u"Tile %d is beyond the end of the container (%d tiles).",
                   {FStartPageNo, FCompoundFile.TileCount()});
    FTileIndex.push_back(FStartPageNo);
    FTileSet.insert(FStartPageNo);
    return;
  }
  const int32_t last = FTileIndex.back();
  const int32_t next = FCompoundFile.Successor(last);
  if (next == kmkChainEnd) {
    FChainComplete = true;
    return;
  }
  if (!FCompoundFile.IsDataTile(next))
    RaiseDamaged(u"Tile chain starting at tile %d leads from tile %d to tile %d.",
                 {FStartPageNo, last, next});
  if (!FTileSet.insert(next).second)
    RaiseDamaged(u"Tile chain starting at tile %d loops at tile %d.", {FStartPageNo, next});
  FTileIndex.push_back(next);
}

int32_t TmkVirtualFile::TileAt(int64_t index) {
  while (static_cast<int64_t>(FTileIndex.size()) <= index) {
    if (FChainComplete)
      RaiseDamaged(u"Tile chain starting at tile %d is shorter than its file.", {FStartPageNo});
    ExtendIndex();
  }
  return FTileIndex[static_cast<size_t>(index)];
}

const std::vector<int32_t>& TmkVirtualFile::WholeChain() {
  while (!FChainComplete) ExtendIndex();
  return FTileIndex;
}

TmkTileSlot& TmkVirtualFile::TakeSlot(int32_t tileNo, int64_t startPos) {
  const int64_t index = startPos / kmkTileSize;
  if (const auto old = FPageSlotHashList.find(index); old != FPageSlotHashList.end()) UnuseSlot(*old->second);
  auto fresh = std::make_unique<TmkTileSlot>();
  // Tiles read from the container are filled completely by LoadTile; a tile
  // not yet allocated starts as zeros, so that no earlier content of the
  // buffer or the tile is ever written or read back.
  fresh->Data = tileNo >= 0 ? std::make_unique_for_overwrite<uint8_t[]>(kmkTileSize)
                            : std::make_unique<uint8_t[]>(kmkTileSize);
  fresh->TileNo = tileNo;
  fresh->StartPos = startPos;
  fresh->Flags = tileNo < 0 ? fpfNew : 0;
  fresh->Age = FNextAge++;
  fresh->Owner = this;
  TmkTileSlot& slot = *fresh;
  FPageSlotHashList[index] = std::move(fresh);
  if (slot.Flags & fpfNew) {
    FDirtySlots[slot.Age] = &slot;
  } else {
    FCompoundFile.NoteClean(slot);
    FCompoundFile.TrimCleanTiles(&slot);
  }
  return slot;
}

void TmkVirtualFile::UnuseSlot(TmkTileSlot& slot) {
  FDirtySlots.erase(slot.Age);
  FCompoundFile.ForgetClean(slot);
  const auto it = FPageSlotHashList.find(slot.StartPos / kmkTileSize);
  if (it != FPageSlotHashList.end() && it->second.get() == &slot) FPageSlotHashList.erase(it);
}

void TmkVirtualFile::MarkModified(TmkTileSlot& slot) {
  if (!(slot.Flags & (fpfNew | fpfModified))) {
    FDirtySlots[slot.Age] = &slot;
    FCompoundFile.ForgetClean(slot);
  }
  slot.Flags |= fpfModified;
}

void TmkVirtualFile::LockSlot(TmkTileSlot& slot) {
  slot.Flags |= fpfLocked;
  FCompoundFile.ForgetClean(slot);
}

void TmkVirtualFile::LoadTile(TmkTileSlot& slot) {
  FCompoundFile.CheckReadable(slot.TileNo, std::clamp<int64_t>(FSize - slot.StartPos, 0, kmkTileSize));
  FCompoundFile.ReadTileRaw(slot.TileNo, slot.Data.get());
}

void TmkVirtualFile::DropSlotsFrom(int64_t tileIndex) {
  std::vector<TmkTileSlot*> victims;
  for (auto it = FPageSlotHashList.lower_bound(tileIndex); it != FPageSlotHashList.end(); ++it)
    victims.push_back(it->second.get());
  for (TmkTileSlot* s : victims) UnuseSlot(*s);
}

TmkTileSlot& TmkVirtualFile::GetSlot(int64_t pos, bool forWrite) {
  EnsureKnown();
  if (pos == FSize && pos % kmkTileSize == 0) {
    if (!forWrite) throw EInOutError(u"Invalid file position.", 0);
    Commit(true);
    return TakeSlot(-1, pos);
  }
  const int64_t index = pos / kmkTileSize;
  const auto it = FPageSlotHashList.find(index);
  if (it != FPageSlotHashList.end()) {
    FCompoundFile.TouchClean(*it->second);
    return *it->second;
  }
  const int32_t tile = TileAt(index);
  TmkTileSlot& slot = TakeSlot(tile, index * kmkTileSize);
  LoadTile(slot);
  return slot;
}

int32_t TmkVirtualFile::Read(void* data, int32_t count, int64_t pos) {
  if (pos < 0 || count <= 0) return 0;
  EnsureKnown();
  if (pos > FSize) return 0;
  auto* out = static_cast<uint8_t*>(data);
  int32_t done = 0;
  while (done < count && pos < FSize) {
    const auto offset = static_cast<int32_t>(pos % kmkTileSize);
    const int64_t chunk = std::min<int64_t>({kmkTileSize - offset, count - done, FSize - pos});
    const int64_t index = pos / kmkTileSize;
    if (chunk == kmkTileSize && !FPageSlotHashList.contains(index)) {
      // A whole tile that is not cached goes straight to the caller: the same
      // bytes a slot would hold, without filling the cache with a copy.
      const int32_t tile = TileAt(index);
      FCompoundFile.CheckReadable(tile, kmkTileSize);
      FCompoundFile.ReadTileRaw(tile, out + done);
    } else {
      TmkTileSlot& slot = GetSlot(pos, false);
      std::memcpy(out + done, slot.Data.get() + offset, static_cast<size_t>(chunk));
    }
    done += static_cast<int32_t>(chunk);
    pos += chunk;
  }
  return done;
}

int32_t TmkVirtualFile::Write(const void* data, int32_t count, int64_t pos) {
  if (pos < 0 || count <= 0) return 0;
  EnsureKnown();
  if (pos > FSize) return 0;
  const auto* in = static_cast<const uint8_t*>(data);
  int32_t done = 0;
  while (done < count) {
    TmkTileSlot& slot = GetSlot(pos, true);
    const auto offset = static_cast<int32_t>(pos % kmkTileSize);
    const int32_t chunk = std::min(kmkTileSize - offset, count - done);
    std::memcpy(slot.Data.get() + offset, in + done, static_cast<size_t>(chunk));
    MarkModified(slot);
    done += chunk;
    pos += chunk;
    if (pos > FSize) FSize = pos;
  }
  return count;
}

void TmkVirtualFile::CommitTile(TmkTileSlot& slot) {
  if (FCompoundFile.FTileSize < kmkTileSize)
    throw EmkCompoundFileError(
        u"Fatal compound file error: Memory corruption on variable FTileSize detected.");
  if (slot.TileNo == 0 && slot.StartPos == 0 && slot.Data[0] == 0)
    throw EmkCompoundFileError(u"Fatal compound file error: Writing corrupted header tile.");
  int32_t reportStart = FStartPageNo;
  if (slot.Flags & fpfNew) {
    const std::vector<int32_t>& chain = WholeChain();
    // New tiles are only made at the end of the file, so the chain must end
    // just before this tile.
    if (static_cast<int64_t>(chain.size()) != slot.StartPos / kmkTileSize)
      RaiseDamaged(u"Tile chain starting at tile %d does not match its file size.", {FStartPageNo});
    int32_t first = chain.empty() ? kmkChainEnd : chain.back();
    reportStart = first;
    std::vector<int32_t> added;
    FCompoundFile.Allocate(first, 1, &added);
    if (FStartPageNo < 0) FStartPageNo = first;
    for (int32_t t : added) {
      FTileIndex.push_back(t);
      FTileSet.insert(t);
    }
    FChainComplete = true;
    slot.TileNo = added.back();
    slot.Flags &= static_cast<TmkFilePageFlags>(~fpfNew);
  }
  FCompoundFile.CheckWithinFile(slot.TileNo);
  slot.Flags &= static_cast<TmkFilePageFlags>(~fpfModified);
  FDirtySlots.erase(slot.Age);
  FCompoundFile.WriteContainer(slot.Data.get(), kmkTileSize, int64_t{slot.TileNo} * kmkTileSize, slot.TileNo,
                               reportStart);
  if (this != &FCompoundFile.Master()) FCompoundFile.FTilesUnsynced = true;
  FCompoundFile.NoteClean(slot);
}

void TmkVirtualFile::Commit(bool release) {
  const bool wasCommitting = FCommitting;
  FCommitting = true;
  struct TReset {
    bool& Flag;
    bool Value;
    ~TReset() { Flag = Value; }
  } reset{FCommitting, wasCommitting};
  // Committing a tile may allocate, which never dirties this file's slots
  // (except for the master file, whose second pass picks them up).
  std::vector<TmkTileSlot*> dirty;
  dirty.reserve(FDirtySlots.size());
  for (const auto& [age, slot] : FDirtySlots) dirty.push_back(slot);
  for (TmkTileSlot* slot : dirty)
    if (slot->Flags & (fpfNew | fpfModified)) CommitTile(*slot);
  if (release) {
    std::vector<TmkTileSlot*> inUse;
    for (const auto& [index, slot] : FPageSlotHashList)
      if (!(slot->Flags & fpfLocked)) inUse.push_back(slot.get());
    for (TmkTileSlot* slot : inUse) UnuseSlot(*slot);
  }
}

void TmkVirtualFile::UpdateEntry() {
  if (FSize < 0) return;  // unknown: untouched since it was last read
  if (!FCommitting) Commit(false);
  if (!FDirectory) return;
  TmkDirEntry entry = FDirectory->ReadEntry(FDirIndex);
  if (entry.FirstTile != FStartPageNo || entry.Size != FSize) {
    FCompoundFile.SyncTilesBeforeEntries();
    entry.FirstTile = FStartPageNo;
    entry.Size = FSize;
    entry.Modified = platform::rtl::Now();
    FDirectory->WriteEntry(FDirIndex, entry);
  }
}

void TmkVirtualFile::Discard() {
  std::vector<TmkTileSlot*> inUse;
  for (const auto& [index, slot] : FPageSlotHashList) inUse.push_back(slot.get());
  for (TmkTileSlot* slot : inUse) UnuseSlot(*slot);
  FDirtySlots.clear();
  DropTileIndex();
  if (FDirectory) FSize = -1;
}

void TmkVirtualFile::SetSize(int64_t newSize) {
  EnsureKnown();
  // Growing exposes the rest of the last tile: it reads as zeros, whatever
  // an earlier, longer state of the file left there.
  if (newSize > FSize && FSize % kmkTileSize != 0) {
    TmkTileSlot& last = GetSlot(FSize, true);
    const auto offset = static_cast<size_t>(FSize % kmkTileSize);
    std::memset(last.Data.get() + offset, 0, kmkTileSize - offset);
    MarkModified(last);
  }
  // Tiles waiting for allocation get theirs first, so that the chain below
  // matches the cached slots.
  Commit(false);
  const int64_t keep = TilesForSize(newSize);
  const std::vector<int32_t> chain = WholeChain();
  const bool cut = static_cast<int64_t>(chain.size()) > keep;
  // A cut reaches the entry before the table: an entry shorter than its
  // chain keeps every byte it names (the repair frees the rest), while a
  // chain cut first would leave the entry naming tiles that are free.
  if (newSize < FSize && FDirectory) {
    FSize = newSize;
    if (keep == 0) FStartPageNo = kmkChainEnd;
    FCompoundFile.WriteEntryThrough(*this);
    // Through a power loss too: the disk keeps any part of what was not
    // synced, and tiles freed (and taken by another file) while the old
    // entry still names them would lose that file's bytes.
    if (cut) FCompoundFile.SyncIfDurable();
  }
  DropSlotsFrom(keep);
  if (cut) {
    const std::vector<int32_t> rest(chain.begin() + keep, chain.end());
    if (keep > 0) FCompoundFile.SetSuccessor(chain[static_cast<size_t>(keep - 1)], kmkChainEnd);
    FCompoundFile.FreeChain(rest);
    FTileIndex.resize(static_cast<size_t>(keep));
    for (int32_t t : rest) FTileSet.erase(t);
    if (keep == 0) FStartPageNo = kmkChainEnd;
    FCompoundFile.TrimFreeTail();
  } else if (static_cast<int64_t>(chain.size()) < keep) {
    int32_t first = chain.empty() ? kmkChainEnd : chain.back();
    std::vector<int32_t> added;
    FCompoundFile.Allocate(first, static_cast<int32_t>(keep - static_cast<int64_t>(chain.size())), &added);
    // Tiles from the free list hold what their last file left.
    FCompoundFile.ZeroTiles(added);
    if (chain.empty()) FStartPageNo = first;
    for (int32_t t : added) {
      FTileIndex.push_back(t);
      FTileSet.insert(t);
    }
  }
  FChainComplete = true;
  // The container file grows before the table names its new tiles and
  // shrinks only after the table let its last tiles go.
  if (cut) {
    FCompoundFile.Master().UpdateEntry();
    FCompoundFile.SetOSFileSize();
  } else {
    FCompoundFile.SetOSFileSize();
    FCompoundFile.Master().UpdateEntry();
  }
  FSize = newSize;
  if (newSize == 0) FStartPageNo = kmkChainEnd;
  if (FDirectory) UpdateEntry();
  FCompoundFile.RootDir().UpdateEntry();
}

// ---------------------------------------------------------------------------
// TmkMasterFile

TmkMasterFile::TmkMasterFile(TmkCompoundFileImpl& compoundFile, int64_t size)
    : TmkVirtualFile(compoundFile, nullptr, -1, 0, size) {}

void TmkMasterFile::UpdateEntry() {
  // The first pass can change the allocation table again.
  Commit(false);
  Commit(false);
}

void TmkMasterFile::Discard() {
  FCompoundFile.FHeaderSlot = nullptr;
  TmkVirtualFile::Discard();
  TmkTileSlot& header = TakeSlot(0, 0);
  LoadTile(header);
  LockSlot(header);
  FCompoundFile.FHeaderSlot = &header;
  FCompoundFile.NoteFileTiles();
  FCompoundFile.CheckHeader(DecodeHeader(header.Data.get()), false);
  FSize = MasterFileSize(FCompoundFile.TileCount());
}

int32_t TmkMasterFile::CalcTileNo(int32_t startTileNo, int64_t pos) {
  const int32_t count = FCompoundFile.TileCount();
  int32_t tile = startTileNo;
  for (int64_t steps = pos / kmkTileSize; steps > 0; --steps) {
    if (tile < 0 || tile >= count || steps > count)
      RaiseDamaged(u"Tile chain starting at tile %d is damaged.", {startTileNo});
    tile = FCompoundFile.Successor(tile);
  }
  if (tile < 0 || tile >= count) RaiseDamaged(u"Tile chain starting at tile %d is damaged.", {startTileNo});
  return tile;
}

// ---------------------------------------------------------------------------
// TmkVirtualDirectory

void TmkVirtualDirectory::UpdateEntry() {
  if (!IsRoot()) {
    TmkVirtualFile::UpdateEntry();
    return;
  }
  Commit(false);
  if (FSize >= 0 && FCompoundFile.HeaderField(kmkOfsRootDirSize) != FSize) {
    FCompoundFile.SyncTilesBeforeEntries();
    FCompoundFile.SetHeaderField(kmkOfsRootDirSize, static_cast<int32_t>(FSize));
  }
}

void TmkVirtualDirectory::Discard() {
  TmkVirtualFile::Discard();
  if (IsRoot()) FSize = FCompoundFile.HeaderField(kmkOfsRootDirSize);
}

int32_t TmkVirtualDirectory::EntryCount() {
  const int64_t count = GetSize() / kmkDirEntrySize;
  if (count > INT32_MAX) RaiseDamaged(u"Directory starting at tile %d is damaged.", {FStartPageNo});
  return static_cast<int32_t>(count);
}

TmkDirEntry TmkVirtualDirectory::ReadEntry(int32_t index) {
  uint8_t buf[kmkDirEntrySize];
  if (index < 0 || Read(buf, kmkDirEntrySize, int64_t{index} * kmkDirEntrySize) != kmkDirEntrySize)
    RaiseDamaged(u"Directory entry %d cannot be read.", {index});
  return DecodeDirEntry(buf);
}

void TmkVirtualDirectory::WriteEntry(int32_t index, const TmkDirEntry& entry) {
  uint8_t buf[kmkDirEntrySize];
  EncodeDirEntry(entry, buf);
  if (Write(buf, kmkDirEntrySize, int64_t{index} * kmkDirEntrySize) != kmkDirEntrySize)
    RaiseDamaged(u"Directory entry %d cannot be written.", {index});
}

int32_t TmkVirtualDirectory::FindEntry(const AnsiString& name) {
  if (name.empty()) return -1;
  const int32_t n = EntryCount();
  for (int32_t i = 0; i < n; ++i) {
    const TmkDirEntry e = ReadEntry(i);
    if (!e.IsFree() && SameEntryName(e.Name, name)) return i;
  }
  return -1;
}

int32_t TmkVirtualDirectory::FindMatch(const AnsiString& pattern, int32_t after) {
  const int32_t n = EntryCount();
  for (int32_t i = std::max(after + 1, 0); i < n; ++i)
    if (EntryMatchesPattern(ReadEntry(i).Name, pattern)) return i;
  return -1;
}

int32_t TmkVirtualDirectory::AddEntry(const TmkDirEntry& entry) {
  const int32_t n = EntryCount();
  int32_t index = n;
  for (int32_t i = 0; i < n; ++i)
    if (ReadEntry(i).IsFree()) {
      index = i;
      break;
    }
  WriteEntry(index, entry);
  return index;
}

bool TmkVirtualDirectory::HasNamedEntries() {
  const int32_t n = EntryCount();
  for (int32_t i = 0; i < n; ++i)
    if (!ReadEntry(i).IsFree()) return true;
  return false;
}

// ---------------------------------------------------------------------------
// TmkCompoundFileThread

TmkCompoundFileThread::TmkCompoundFileThread(TmkCompoundFileImpl& compoundFile)
    : FCompoundFile(compoundFile), FThread([this](std::stop_token stop) { Execute(stop); }) {}

TmkCompoundFileThread::~TmkCompoundFileThread() { StopAndWait(); }

void TmkCompoundFileThread::StopAndWait() {
  if (!FThread.joinable()) return;
  FThread.request_stop();
  FThread.join();
}

void TmkCompoundFileThread::Execute(std::stop_token stop) {
  std::mutex sleepLock;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> guard(sleepLock);
  while (!stop.stop_requested()) {
    // Wakes at once when asked to stop.
    wake.wait_for(guard, stop, std::chrono::milliseconds(kLockThreadPeriodMs), [] { return false; });
    if (stop.stop_requested()) break;
    TmkCriticalSection& cs = FCompoundFile.CriticalSection();
    if (!cs.TryEnter()) {
      FCompoundFile.NoteBusyTick();
      continue;
    }
    try {
      FCompoundFile.ReleaseStep();
    } catch (...) {
      FFailure = std::current_exception();
      cs.Leave();
      return;
    }
    cs.Leave();
  }
}

// ---------------------------------------------------------------------------
// TmkCompoundFileImpl: state, header and allocation

TmkCompoundFileImpl::TmkCompoundFileImpl(const String& fileName, bool readOnly, bool exclusive)
    : FFileName(fileName), FReadOnly(readOnly), FExclusive(exclusive), FRandom(std::random_device{}()) {}

TmkCompoundFileImpl::~TmkCompoundFileImpl() {
  if (FCompoundFileThread) FCompoundFileThread->StopAndWait();
  if (IsOpen()) {
    try {
      Close(0);
    } catch (...) {
    }
  }
  // The file objects leave the list of clean tiles before it goes.
  FHeaderSlot = nullptr;
  FVirtualFiles.clear();
}

void TmkCompoundFileImpl::NewFile(const String& fileName) {
  using namespace platform::os;
  TFileHandle file = TFileHandle::Open(fileName, TFileAccess::faReadWrite, TShareMode::smExclusive,
                                       TCreateDisposition::cdCreateAlways);
  if (!file.Valid())
    throw EInOutError(Format(u"Cannot create file %s.", {fileName}), static_cast<int>(GetLastOSError()));
  const std::vector<uint8_t> image = NewContainerImage();
  if (file.WriteAt(image.data(), static_cast<int64_t>(image.size()), 0) != static_cast<int64_t>(image.size()))
    throw EInOutError(Format(u"Cannot create file %s.", {fileName}), static_cast<int>(GetLastOSError()));
}

int32_t TmkCompoundFileImpl::FileMode() const {
  return (FReadOnly ? fmOpenRead : fmOpenReadWrite) | (FExclusive ? 0 : fmShareDenyNone);
}

TmkMasterFile& TmkCompoundFileImpl::Master() { return static_cast<TmkMasterFile&>(*FVirtualFiles[0]); }

TmkVirtualDirectory& TmkCompoundFileImpl::RootDir() {
  return static_cast<TmkVirtualDirectory&>(*FVirtualFiles[1]);
}

int32_t TmkCompoundFileImpl::HeaderField(int32_t offset) { return GetLE32(FHeaderSlot->Data.get(), offset); }

void TmkCompoundFileImpl::SetHeaderField(int32_t offset, int32_t value, bool markModified) {
  PutLE32(FHeaderSlot->Data.get(), offset, value);
  if (markModified) Master().MarkModified(*FHeaderSlot);
}

int32_t TmkCompoundFileImpl::TileCount() { return FHeaderSlot ? HeaderField(kmkOfsTileCount) : 2; }

void TmkCompoundFileImpl::SetTileCount(int32_t count) {
  // Appending takes the tile after the last one the file holds.
  if (count > TileCount()) {
    CheckWithinFile(TileCount() - 1);
    FFileTiles = std::max<int64_t>(FFileTiles, count);
  }
  SetHeaderField(kmkOfsTileCount, count);
  Master().FSize = MasterFileSize(count);
}

void TmkCompoundFileImpl::NoteFileTiles() { FFileTiles = TilesForSize(std::max<int64_t>(0, FileSize())); }

void TmkCompoundFileImpl::CheckWithinFile(int32_t tileNo) {
  if (tileNo < FFileTiles) return;
  NoteFileTiles();  // the file may have grown through another process
  if (tileNo >= FFileTiles)
    RaiseDamaged(u"Tile %d lies beyond the end of the container file (%d tiles).",
                 {tileNo, static_cast<int32_t>(FFileTiles)});
}

// The bytes of a tile that a file holds must lie in the container file: what
// a container cut short lost is an error, not zeros.
void TmkCompoundFileImpl::CheckReadable(int32_t tileNo, int64_t bytes) {
  if (tileNo < FFileTiles - 1) return;
  const int64_t size = FileSize();
  if (int64_t{tileNo} * kmkTileSize + bytes > size)
    RaiseDamaged(u"Tile %d lies beyond the end of the container file (%d bytes).", {tileNo, size});
}

bool TmkCompoundFileImpl::IsDataTile(int32_t tileNo) { return tileNo >= 2 && tileNo < TileCount(); }

int32_t TmkCompoundFileImpl::Successor(int32_t tileNo) {
  if (tileNo < 0 || tileNo >= TileCount())
    RaiseDamaged(u"Tile %d is beyond the end of the container (%d tiles).", {tileNo, TileCount()});
  uint8_t buf[4];
  if (Master().Read(buf, 4, AllocEntryOffset(tileNo)) != 4)
    RaiseDamaged(u"The allocation table entry of tile %d cannot be read.", {tileNo});
  return GetLE32(buf, 0);
}

void TmkCompoundFileImpl::SetSuccessor(int32_t tileNo, int32_t next) {
  if (tileNo < 0 || tileNo >= TileCount())
    RaiseDamaged(u"Tile %d is beyond the end of the container (%d tiles).", {tileNo, TileCount()});
  uint8_t buf[4];
  PutLE32(buf, 0, next);
  if (Master().Write(buf, 4, AllocEntryOffset(tileNo)) != 4)
    RaiseDamaged(u"The allocation table entry of tile %d cannot be written.", {tileNo});
}

void TmkCompoundFileImpl::CheckHeader(const TmkCompoundHeader& header, bool onOpen) {
  const String invalid = Format(u"File %s is not a valid Marvosk Compound file.", {FFileName});
  if (header.Magic != kmkCompoundMagic) throw EInOutError(invalid, 0);
  if (onOpen && header.Version > kmkCompoundVersion)
    throw EInOutError(
        Format(u"Do not support Marvosk Compound file version %d (%s).", {header.Version, FFileName}), 0);
  // A header that cannot describe a container (the table would not fit the
  // Int32 range, the root directory not a whole number of entries or larger
  // than the container) is refused before anything is read through it.
  const bool countOk = header.TileCount >= 2 && header.TileCount <= (INT32_MAX - kmkHeaderAreaSize) / 4;
  const bool rootOk = header.RootDirSize >= 0 && header.RootDirSize % kmkDirEntrySize == 0 &&
                      TilesForSize(header.RootDirSize) <= header.TileCount;
  const bool freeOk = header.FreeListHead == kmkFreeListEnd ||
                      (header.FreeListHead >= 2 && header.FreeListHead < header.TileCount);
  if (!countOk || !rootOk || !freeOk) throw EInOutError(invalid, 0);
  // Nor is a file too short to hold the allocation table's first tile.
  if (onOpen && FileSize() < std::min<int64_t>(MasterFileSize(header.TileCount), kmkTileSize))
    throw EInOutError(invalid, 0);
}

void TmkCompoundFileImpl::CheckEntry(const TmkDirEntry& entry, int32_t dirIndex) {
  const int32_t count = TileCount();
  const bool sizeOk = entry.Size >= 0 && TilesForSize(entry.Size) <= count;
  const bool tileOk = entry.FirstTile == kmkChainEnd || IsDataTile(entry.FirstTile);
  if (!sizeOk || !tileOk) RaiseDamaged(u"Directory entry %d is damaged.", {dirIndex});
}

// Extends the chain that ends at 'last' by n tiles: first from the free list,
// then at the end of the container, growing the master chain ahead of the
// table so that the table's own new entries always have room.
int32_t TmkCompoundFileImpl::Allocate(int32_t& last, int32_t n, std::vector<int32_t>* added) {
  // The tile count and the table's offsets must stay within Int32.
  if (int64_t{TileCount()} + n + kmkTileSize / 4 > (INT32_MAX - kmkHeaderAreaSize) / 4)
    RaiseDamaged(u"Compound file %s is full.", {FFileName});
  int32_t current = last;
  auto link = [&](int32_t tile) {
    if (current < 0)
      last = tile;
    else
      SetSuccessor(current, tile);
    current = tile;
    if (added) added->push_back(tile);
  };
  while (n > 0 && HeaderField(kmkOfsFreeListHead) != kmkFreeListEnd) {
    const int32_t tile = HeaderField(kmkOfsFreeListHead);
    if (!IsDataTile(tile)) RaiseDamaged(u"The free list names tile %d.", {tile});
    const int32_t next = Successor(tile);
    if (next != kmkFreeListEnd && !IsDataTile(next))
      RaiseDamaged(u"The free list leads from tile %d to tile %d.", {tile, next});
    SetHeaderField(kmkOfsFreeListHead, next);
    if (FFreeIndexValid) {
      FFreePrev.erase(tile);
      if (next != kmkFreeListEnd) FFreePrev[next] = kmkFreeListEnd;
    }
    link(tile);
    --n;
  }
  if (n > 0) {
    TmkMasterFile& master = Master();
    const int64_t masterSize = master.FSize;
    if (TilesForSize(masterSize + 4 * (int64_t{n} + 1)) > TilesForSize(masterSize)) {
      const std::vector<int32_t>& masterChain = master.WholeChain();
      int32_t masterLast = masterChain.back();
      auto masterTiles = static_cast<int64_t>(masterChain.size());
      while (masterTiles * kmkTileSize < MasterFileSize(TileCount()) + 4 * (int64_t{n} + 2)) {
        const int32_t tile = TileCount();
        SetTileCount(tile + 1);
        SetSuccessor(masterLast, tile);
        master.FTileIndex.push_back(tile);
        master.FTileSet.insert(tile);
        masterLast = tile;
        ++masterTiles;
      }
      SetSuccessor(masterLast, kmkChainEnd);
    }
    for (; n > 0; --n) {
      const int32_t tile = TileCount();
      SetTileCount(tile + 1);
      link(tile);
    }
  }
  if (current >= 0) SetSuccessor(current, kmkChainEnd);
  return current;
}

void TmkCompoundFileImpl::BuildFreeIndex() {
  if (FFreeIndexValid) return;
  FFreePrev.clear();
  int32_t prev = kmkFreeListEnd;
  for (int32_t tile = HeaderField(kmkOfsFreeListHead); tile != kmkFreeListEnd;) {
    if (!IsDataTile(tile)) RaiseDamaged(u"The free list names tile %d.", {tile});
    if (!FFreePrev.emplace(tile, prev).second) RaiseDamaged(u"The free list loops at tile %d.", {tile});
    prev = tile;
    tile = Successor(tile);
  }
  FFreeIndexValid = true;
}

void TmkCompoundFileImpl::FreeChain(const std::vector<int32_t>& tiles) {
  if (tiles.empty()) return;
  const int32_t oldHead = HeaderField(kmkOfsFreeListHead);
  SetSuccessor(tiles.back(), oldHead);
  SetHeaderField(kmkOfsFreeListHead, tiles.front());
  if (!FFreeIndexValid) return;
  int32_t prev = kmkFreeListEnd;
  for (int32_t t : tiles) {
    FFreePrev[t] = prev;
    prev = t;
  }
  if (oldHead != kmkFreeListEnd) FFreePrev[oldHead] = tiles.back();
}

void TmkCompoundFileImpl::TrimFreeTail() {
  BuildFreeIndex();
  for (;;) {
    const int32_t last = TileCount() - 1;
    if (last < 2) break;
    const auto it = FFreePrev.find(last);
    if (it == FFreePrev.end()) break;
    const int32_t prev = it->second;
    const int32_t next = Successor(last);
    if (prev == kmkFreeListEnd) {
      SetHeaderField(kmkOfsFreeListHead, next);
    } else {
      SetSuccessor(prev, next);
      SetSuccessor(last, kmkFreeListEnd);
    }
    FFreePrev.erase(it);
    if (next != kmkFreeListEnd) FFreePrev[next] = prev;
    SetTileCount(last);
  }
}

void TmkCompoundFileImpl::SetOSFileSize() {
  CheckWithinFile(TileCount() - 1);
  if (!SizeContainer(int64_t{TileCount()} * kmkTileSize))
    RaiseDamaged(u"Cannot set the size of %s: %s",
                 {FFileName, platform::os::SysErrorMessage(platform::os::GetLastOSError())});
  FFileTiles = TileCount();
}

void TmkCompoundFileImpl::ZeroTiles(const std::vector<int32_t>& tiles) {
  if (tiles.empty()) return;
  // Tiles at or beyond the end of the container file read as zeros anyway.
  const int64_t held = TilesForSize(std::max<int64_t>(0, FileSize()));
  std::vector<int32_t> sorted;
  for (int32_t t : tiles)
    if (t < held) sorted.push_back(t);
  std::sort(sorted.begin(), sorted.end());
  constexpr int32_t kRun = 32;  // tiles per write
  const std::vector<uint8_t> zeros(static_cast<size_t>(kRun) * kmkTileSize, 0);
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i + 1;
    while (j < sorted.size() && j - i < kRun && sorted[j] == sorted[j - 1] + 1) ++j;
    const int64_t count = static_cast<int64_t>(j - i) * kmkTileSize;
    WriteContainer(zeros.data(), count, int64_t{sorted[i]} * kmkTileSize, sorted[i], sorted[i]);
    i = j;
  }
}

// ---------------------------------------------------------------------------
// Reading and writing the container file

void TmkCompoundFileImpl::ReadTileRaw(int32_t tileNo, uint8_t* data) {
  const int64_t base = int64_t{tileNo} * kmkTileSize;
  auto readPart = [&](int32_t from, int32_t to) {
    const int64_t got = std::max<int64_t>(0, ReadAt(data + from, to - from, base + from));
    // Bytes beyond the end of the container file read as zeros.
    std::memset(data + from + got, 0, static_cast<size_t>(to - from - got));
  };
  if (tileNo == 0) {
    // Bytes 768..1023 of tile 0 may be locked by other processes.
    readPart(0, kmkLockBytesStart);
    std::memset(data + kmkLockBytesStart, 0, kmkUnreadAreaEnd - kmkLockBytesStart);
    readPart(kmkUnreadAreaEnd, kmkTileSize);
  } else {
    readPart(0, kmkTileSize);
  }
}

int64_t TmkCompoundFileImpl::ReadAt(void* data, int64_t count, int64_t offset) {
  int64_t done = 0;
  while (done < count) {
    const auto chunk = static_cast<int32_t>(std::min<int64_t>(count - done, INT32_MAX));
    const int32_t got = FHost->FileRead(FHostFile, offset + done, static_cast<uint8_t*>(data) + done, chunk);
    if (got < 0) return -1;
    done += got;
    if (got < chunk) break;  // the end of the file
  }
  return done;
}

bool TmkCompoundFileImpl::WriteAt(const void* data, int64_t count, int64_t offset) {
  for (int64_t done = 0; done < count;) {
    const auto chunk = static_cast<int32_t>(std::min<int64_t>(count - done, INT32_MAX));
    if (FHost->FileWrite(FHostFile, offset + done, static_cast<const uint8_t*>(data) + done, chunk) != chunk)
      return false;
    done += chunk;
  }
  return true;
}

int64_t TmkCompoundFileImpl::FileSize() {
  try {
    return FHost->GetFileSize(FHostFile);
  } catch (const std::exception&) {
    return -1;
  }
}

bool TmkCompoundFileImpl::SyncContainer() {
  if (FHostFile >= 0 && !FHost->SyncFile(FHostFile)) return false;
  FTilesUnsynced = false;
  return true;
}

void TmkCompoundFileImpl::SyncTilesBeforeEntries() {
  if (!FTilesUnsynced || !(FSyncing || FDurable.load())) return;
  if (!SyncContainer())
    throw EmkCompoundFileError(Format(
        u"Fatal compound file error: Cannot commit page %d for file starting at page %d: %s",
        {0, 0, platform::os::SysErrorMessage(platform::os::GetLastOSError())}));
}

void TmkCompoundFileImpl::SyncIfDurable() {
  if (FDurable.load() && !SyncContainer())
    throw EmkCompoundFileError(Format(
        u"Fatal compound file error: Cannot commit page %d for file starting at page %d: %s",
        {0, 0, platform::os::SysErrorMessage(platform::os::GetLastOSError())}));
}

void TmkCompoundFileImpl::CloseHostFile() noexcept {
  if (FHostFile < 0) return;
  try {
    FHost->CloseFile(FHostFile);
  } catch (...) {  // the handle goes whatever happened
  }
  FHostFile = -1;
}

void TmkCompoundFileImpl::WriteContainer(const void* data, int64_t count, int64_t offset, int32_t tileNo,
                                         int32_t reportStart) {
  MarkDiskChanges();
  if (FWriteHook) FWriteHook();
  if (!WriteAt(data, count, offset))
    throw EmkCompoundFileError(Format(
        u"Fatal compound file error: Cannot commit page %d for file starting at page %d: %s",
        {tileNo, reportStart, platform::os::SysErrorMessage(platform::os::GetLastOSError())}));
}

// The host's file system grows files by writing only: a larger size is
// one zero byte written at its end.
bool TmkCompoundFileImpl::SizeContainer(int64_t size) {
  MarkDiskChanges();
  if (FWriteHook) FWriteHook();
  const int64_t current = FileSize();
  if (current < 0 || size < 0) return false;
  if (size > current) {
    const uint8_t zero = 0;
    return WriteAt(&zero, 1, size - 1);
  }
  try {
    FHost->SetFileSize(FHostFile, size);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The counter goes with the mark, so that every other process discards its
// caches once anything of this session may have reached the file. A
// durable container has the mark on the disk before anything it guards.
void TmkCompoundFileImpl::MarkDiskChanges() {
  if (FDiskChangesMarked || !FHeaderSlot) return;
  SetHeaderField(kmkOfsWriteMark, kmkWriteMarkSet, false);
  if (FWriteHook) FWriteHook();
  constexpr int32_t kBytes = kmkOfsWriteMark + 4 - kmkOfsChangeCounter;
  if (!WriteAt(FHeaderSlot->Data.get() + kmkOfsChangeCounter, kBytes, kmkOfsChangeCounter))
    throw EmkCompoundFileError(Format(
        u"Fatal compound file error: Cannot commit page %d for file starting at page %d: %s",
        {0, 0, platform::os::SysErrorMessage(platform::os::GetLastOSError())}));
  SyncIfDurable();
  FDiskChangesMarked = true;
}

// A durable container clears the mark only once every write it guarded is
// on the disk.
void TmkCompoundFileImpl::EndDiskChanges() {
  if (!FDiskChangesMarked) return;
  SyncIfDurable();
  SetHeaderField(kmkOfsWriteMark, 0, false);
  if (FWriteHook) FWriteHook();
  const uint8_t zero[4] = {};
  if (!WriteAt(zero, 4, kmkOfsWriteMark))
    throw EmkCompoundFileError(Format(
        u"Fatal compound file error: Cannot commit page %d for file starting at page %d: %s",
        {0, 0, platform::os::SysErrorMessage(platform::os::GetLastOSError())}));
  FDiskChangesMarked = false;
}

// ---------------------------------------------------------------------------
// The bounded cache of clean tiles

void TmkCompoundFileImpl::NoteClean(TmkTileSlot& slot) {
  if (slot.InCleanList || (slot.Flags & (fpfLocked | fpfNew | fpfModified))) return;
  slot.CleanPos = FCleanTiles.insert(FCleanTiles.end(), &slot);
  slot.InCleanList = true;
}

void TmkCompoundFileImpl::ForgetClean(TmkTileSlot& slot) {
  if (!slot.InCleanList) return;
  FCleanTiles.erase(slot.CleanPos);
  slot.InCleanList = false;
}

void TmkCompoundFileImpl::TouchClean(TmkTileSlot& slot) {
  if (slot.InCleanList) FCleanTiles.splice(FCleanTiles.end(), FCleanTiles, slot.CleanPos);
}

void TmkCompoundFileImpl::TrimCleanTiles(const TmkTileSlot* keep) {
  while (FCleanTiles.size() > kmkCleanTileCacheLimit) {
    TmkTileSlot* victim = FCleanTiles.front();
    if (victim == keep) victim = *std::next(FCleanTiles.begin());
    victim->Owner->UnuseSlot(*victim);
  }
}

size_t TmkCompoundFileImpl::CachedTileCount() {
  std::lock_guard<TmkCriticalSection> guard(FCriticalSection);
  size_t n = 0;
  for (const auto& f : FVirtualFiles)
    if (f) n += f->FPageSlotHashList.size();
  return n;
}

int32_t TmkCompoundFileImpl::FreePagesCount() {
  std::lock_guard<TmkCriticalSection> guard(FCriticalSection);
  if (!IsOpen()) return 0;
  BuildFreeIndex();
  return static_cast<int32_t>(FFreePrev.size());
}

bool TmkCompoundFileImpl::HasOpenFiles() {
  std::lock_guard<TmkCriticalSection> guard(FCriticalSection);
  for (size_t i = 2; i < FVirtualFiles.size(); ++i)
    if (FVirtualFiles[i]) return true;
  return false;
}

bool TmkCompoundFileImpl::HasOpenHandles() {
  std::lock_guard<TmkCriticalSection> guard(FCriticalSection);
  return std::any_of(FVirtualFiles.begin(), FVirtualFiles.end(),
                     [](const auto& f) { return f && f->RefCount() > 0; });
}

// ---------------------------------------------------------------------------
// Registered file objects and paths

int32_t TmkCompoundFileImpl::Register(std::unique_ptr<TmkVirtualFile> file) {
  for (size_t i = 2; i < FVirtualFiles.size(); ++i)
    if (!FVirtualFiles[i]) {
      FVirtualFiles[i] = std::move(file);
      return static_cast<int32_t>(i);
    }
  FVirtualFiles.push_back(std::move(file));
  return static_cast<int32_t>(FVirtualFiles.size() - 1);
}

bool TmkCompoundFileImpl::IsRegistered(const TmkVirtualFile* file) const {
  return file && std::any_of(FVirtualFiles.begin(), FVirtualFiles.end(),
                             [file](const auto& f) { return f.get() == file; });
}

TmkVirtualFile* TmkCompoundFileImpl::FindRegistered(TmkVirtualDirectory* dir, int32_t dirIndex) {
  for (size_t i = 2; i < FVirtualFiles.size(); ++i) {
    TmkVirtualFile* f = FVirtualFiles[i].get();
    if (f && f->FDirectory == dir && f->FDirIndex == dirIndex) return f;
  }
  return nullptr;
}

TmkVirtualFile* TmkCompoundFileImpl::RegisterEntry(TmkVirtualDirectory& dir, int32_t dirIndex,
                                                   const TmkDirEntry& entry) {
  CheckEntry(entry, dirIndex);
  std::unique_ptr<TmkVirtualFile> file;
  if (entry.IsDirectory())
    file = std::make_unique<TmkVirtualDirectory>(*this, &dir, dirIndex, entry.FirstTile, entry.Size);
  else
    file = std::make_unique<TmkVirtualFile>(*this, &dir, dirIndex, entry.FirstTile, entry.Size);
  TmkVirtualFile* result = file.get();
  Register(std::move(file));
  return result;
}

TmkVirtualDirectory* TmkCompoundFileImpl::ResolveDirectory(const String& dirPath) {
  const String path = WithoutTrailingDelimiter(dirPath);
  if (path.empty() || path == u"\\") return &RootDir();
  const String parentPath = ExtractDir(path);
  if (parentPath == path) throw EInOutError(Format(u"\"%s\" is an invalid directory name", {path}), 0);
  TmkVirtualDirectory* parent = ResolveDirectory(parentPath);
  if (!parent) return nullptr;
  const int32_t index = parent->FindEntry(ToEntryName(ExtractName(path)));
  if (index < 0) return nullptr;
  if (TmkVirtualFile* known = FindRegistered(parent, index))
    return known->IsDirectory() ? static_cast<TmkVirtualDirectory*>(known) : nullptr;
  const TmkDirEntry entry = parent->ReadEntry(index);
  if (!entry.IsDirectory()) return nullptr;
  return static_cast<TmkVirtualDirectory*>(RegisterEntry(*parent, index, entry));
}

TmkVirtualFile* TmkCompoundFileImpl::ResolveFile(const String& filePath) {
  if (filePath == u"\\") return &RootDir();
  TmkVirtualDirectory* dir = ResolveDirectory(ExtractDir(filePath));
  if (!dir) return nullptr;
  const AnsiString name = ToEntryName(ExtractName(filePath));
  const int32_t index = dir->FindEntry(name);
  if (index < 0) return nullptr;
  if (TmkVirtualFile* known = FindRegistered(dir, index)) return known;
  return RegisterEntry(*dir, index, dir->ReadEntry(index));
}

bool TmkCompoundFileImpl::IsDescendant(const TmkVirtualFile& file, const TmkVirtualFile& dir) const {
  for (const TmkVirtualFile* d = file.FDirectory; d; d = d->FDirectory)
    if (d == &dir) return true;
  return false;
}

bool TmkCompoundFileImpl::CanDrop(const TmkVirtualFile& file) const {
  if (file.FRefCount > 0) return false;
  if (!file.IsDirectory()) return true;
  for (const auto& f : FVirtualFiles)
    if (f && f->FRefCount > 0 && IsDescendant(*f, file)) return false;
  return true;
}

// Drops a closed object; a directory takes its registered (closed)
// descendants along, so that no object keeps a pointer to a dropped parent.
// Changes still cached are written first (they exist only under the write lock).
void TmkCompoundFileImpl::Drop(TmkVirtualFile& file) {
  std::vector<TmkVirtualFile*> victims;
  if (file.IsDirectory())
    for (const auto& f : FVirtualFiles)
      if (f && IsDescendant(*f, file)) victims.push_back(f.get());
  std::stable_sort(victims.begin(), victims.end(),
                   [](const TmkVirtualFile* a, const TmkVirtualFile* b) { return a->Depth() > b->Depth(); });
  victims.push_back(&file);
  for (TmkVirtualFile* v : victims) {
    if (v->HasPendingChanges()) v->UpdateEntry();
    for (size_t i = 2; i < FVirtualFiles.size(); ++i)
      if (FVirtualFiles[i].get() == v) FVirtualFiles[i].reset();
  }
}

String TmkCompoundFileImpl::ExpandFileName(const String& fileName) {
  const String path = InnerPath(fileName);
  if (path.find(u'\\') != String::npos) return path;
  return u"\\" + path;
}

// ---------------------------------------------------------------------------
// Open and close

void TmkCompoundFileImpl::CheckOpen(bool forWriting) {
  if (!IsOpen()) throw EInOutError(Format(u"Compound file \"%s\" not open.", {FFileName}), 0);
  if (forWriting && FReadOnly)
    throw EInOutError(Format(u"Compound file \"%s\" not open for writing.", {FFileName}), 0);
}

void TmkCompoundFileImpl::Open(int32_t clientHdl) {
  using namespace platform::os;
  FHandle = TFileHandle::Open(FFileName, FReadOnly ? TFileAccess::faRead : TFileAccess::faReadWrite,
                              FExclusive ? TShareMode::smExclusive : TShareMode::smShared,
                              TCreateDisposition::cdOpenExisting);
  if (!FHandle.Valid())
    throw EInOutError(Format(u"Cannot open file %s.", {FFileName}), static_cast<int>(GetLastOSError()));
  if (!FHost) FHost = std::make_shared<TmkOSFileSystem>();
  TFileHandle transfers = FHandle.Duplicate();
  if (!transfers.Valid()) {
    FHandle.Close();
    throw EInOutError(Format(u"Cannot open file %s.", {FFileName}), static_cast<int>(GetLastOSError()));
  }
  FHostFile = FHost->AdoptFile(std::move(transfers));
  try {
    struct stat st {};
    if (fstat(FHandle.Fd(), &st) == 0) {
      FDevice = static_cast<uint64_t>(st.st_dev);
      FInode = static_cast<uint64_t>(st.st_ino);
    }
    if (!TakePhysicalReadLock(true))
      throw EInOutError(Format(u"Cannot lock file %s.", {FFileName}), kErrorSharingViolation);
    uint8_t raw[kmkHeaderSize] = {};
    const int64_t got = ReadAt(raw, kmkHeaderSize, 0);
    TmkCompoundHeader header = DecodeHeader(raw);
    if (got != kmkHeaderSize) header.Magic = 0;
    CheckHeader(header, true);
    FVirtualFiles.clear();
    FVirtualFiles.push_back(std::make_unique<TmkMasterFile>(*this, MasterFileSize(header.TileCount)));
    TmkTileSlot& headerSlot = Master().TakeSlot(0, 0);
    Master().LoadTile(headerSlot);
    Master().LockSlot(headerSlot);
    FHeaderSlot = &headerSlot;
    NoteFileTiles();
    FVirtualFiles.push_back(
        std::make_unique<TmkVirtualDirectory>(*this, nullptr, -1, kmkRootDirTile, header.RootDirSize));
    const bool marked = HeaderField(kmkOfsWriteMark) != 0;
    GiveBackPhysicalLock();
    // A reader cannot repair; the next writer will.
    if (marked && !FReadOnly) RepairOnOpen(clientHdl);
    FCompoundFileThread = std::make_unique<TmkCompoundFileThread>(*this);
    std::this_thread::yield();
  } catch (...) {
    GiveBackPhysicalLock();
    FHeaderSlot = nullptr;
    FVirtualFiles.clear();
    CloseHostFile();
    FHandle.Close();
    throw;
  }
}

void TmkCompoundFileImpl::Close(int32_t clientHdl) {
  (void)clientHdl;
  if (!IsOpen()) return;
  std::exception_ptr failure;
  if (FCompoundFileThread) {
    FCompoundFileThread->StopAndWait();
    if (const std::exception_ptr threadFailure = FCompoundFileThread->Failure()) {
      try {
        std::rethrow_exception(threadFailure);
      } catch (const platform::rtl::Exception& e) {
        failure = std::make_exception_ptr(EmkCompoundFileError(e.Message()));
      } catch (const std::exception& e) {
        failure = std::make_exception_ptr(EmkCompoundFileError(platform::rtl::Utf8ToString(e.what())));
      }
    }
    FCompoundFileThread.reset();
  }
  {
    std::lock_guard<TmkCriticalSection> guard(FCriticalSection);
    try {
      ReleaseStep();
      if (FPhysicalLockType != TmkPhysicalLockType::pltNone && !failure)
        failure = std::make_exception_ptr(EInOutError(u"Closing compound file with active lock.", 0));
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    // The file is closed whatever happened, so that no descriptor or lock
    // outlives the object.
    GiveBackPhysicalLock();
    FHeaderSlot = nullptr;
    FVirtualFiles.clear();
    DropFreeIndex();
    FDiskChangesMarked = false;
    CloseHostFile();
    FHandle.Close();
  }
  if (failure) std::rethrow_exception(failure);
}

void TmkCompoundFileImpl::RepairOnOpen(int32_t clientHdl) {
  std::lock_guard<TmkCriticalSection> guard(FCriticalSection);
  if (!TakePhysicalWriteLock(true)) return;  // another process writes: it repairs
  FPhysicalLockType = TmkPhysicalLockType::pltWrite;
  struct TGiveBack {
    TmkCompoundFileImpl& Impl;
    ~TGiveBack() { Impl.GiveBackPhysicalLock(); }
  } giveBack{*this};
  if (Refresh()) RepairAllocation(clientHdl);
}

// Runs under this process's only lock, a physical read lock just taken on a
// marked container: trades it for the write lock, repairs and takes the read
// lock back. False when the write lock or the read lock after it is refused.
bool TmkCompoundFileImpl::RepairForReader(int32_t clientHdl) {
  GiveBackPhysicalLock();
  if (FLockGapHook) FLockGapHook();
  // Refused: another process holds a lock; the mark is looked at again below
  // (a writer among them repairs first).
  if (WaitPhysical(true, false)) {
    FPhysicalLockType = TmkPhysicalLockType::pltWrite;
    if (Refresh()) RepairAllocation(clientHdl);
    GiveBackPhysicalLock();
  }
  if (!TakePhysicalReadLock(false)) return false;
  FPhysicalLockType = TmkPhysicalLockType::pltRead;
  return !Refresh();
}

// While no lock was held, another process may have written and died: the
// read lock taken back for this process's readers is only kept on a
// container without the mark (a read-only object cannot repair and reads on).
void TmkCompoundFileImpl::RetakeReadLock() {
  if (!TakePhysicalReadLock(false)) throw EmkCompoundFileError(u"Could not downgrade compound file locking");
  FPhysicalLockType = TmkPhysicalLockType::pltRead;
  if (!Refresh() || FReadOnly) return;
  for (int32_t attempt = 0; attempt < kMaxRepairAttempts; ++attempt) {
    if (RepairForReader(0)) return;
  }
  GiveBackPhysicalLock();
  throw EmkCompoundFileError(
      Format(u"Fatal compound file error: %s was left by an interrupted writer and cannot be repaired now.",
             {FFileName}));
}

int32_t TmkCompoundFileImpl::TakeClientHandle() {
  std::lock_guard<TmkCriticalSection> guard(FCriticalSection);
  auto it = std::find_if(FLocks.begin(), FLocks.end(), [](const TmkLockCounts& c) { return c.ReadCount == -1; });
  if (it == FLocks.end()) {
    const size_t first = FLocks.size();
    FLocks.resize(first + 10);
    it = FLocks.begin() + static_cast<std::ptrdiff_t>(first);
  }
  it->ReadCount = 0;
  it->WriteCount = 0;
  FRepairEvents.resize(FLocks.size());
  const auto index = static_cast<size_t>(it - FLocks.begin());
  FRepairEvents[index] = nullptr;
  return static_cast<int32_t>(index) + 1;
}

void TmkCompoundFileImpl::SetRepairEvent(int32_t clientHdl, TmkCompoundFileDefectEvent event) {
  std::lock_guard<TmkCriticalSection> guard(FCriticalSection);
  if (clientHdl >= 1 && clientHdl <= static_cast<int32_t>(FRepairEvents.size()))
    FRepairEvents[static_cast<size_t>(clientHdl - 1)] = std::move(event);
}

void TmkCompoundFileImpl::Report(int32_t clientHdl, const String& filePath, const String& msg) {
  if (clientHdl < 1 || clientHdl > static_cast<int32_t>(FRepairEvents.size())) return;
  if (const auto& event = FRepairEvents[static_cast<size_t>(clientHdl - 1)]) event(filePath, msg);
}

bool TmkCompoundFileImpl::GiveBackClientHandle(int32_t clientHdl) {
  std::lock_guard<TmkCriticalSection> guard(FCriticalSection);
  if (clientHdl >= 1 && clientHdl <= static_cast<int32_t>(FLocks.size())) {
    TmkLockCounts& counts = FLocks[static_cast<size_t>(clientHdl - 1)];
    // Each lock the user still holds (LockFile without UnlockFile) keeps the
    // section entered; it is left once for each, or every other thread of
    // the process would be shut out of the container for good.
    const int32_t held = std::max(0, int32_t{counts.ReadCount}) + std::max(0, int32_t{counts.WriteCount});
    counts = TmkLockCounts{};
    FRepairEvents[static_cast<size_t>(clientHdl - 1)] = nullptr;
    NoteReleased(held);
    for (int32_t i = 0; i < held; ++i) FCriticalSection.Leave();
  }
  return std::all_of(FLocks.begin(), FLocks.end(), [](const TmkLockCounts& c) { return c.ReadCount == -1; });
}

// ---------------------------------------------------------------------------
// Locks

TmkLockCounts& TmkCompoundFileImpl::Counts(int32_t clientHdl) {
  if (clientHdl < 1 || clientHdl > static_cast<int32_t>(FLocks.size()) ||
      FLocks[static_cast<size_t>(clientHdl - 1)].ReadCount < 0)
    throw EmkCompoundFileError(Format(u"Invalid compound file client handle %d.", {clientHdl}));
  return FLocks[static_cast<size_t>(clientHdl - 1)];
}

bool TmkCompoundFileImpl::AnyWriter(int32_t exceptClient) {
  for (size_t i = 0; i < FLocks.size(); ++i)
    if (static_cast<int32_t>(i) + 1 != exceptClient && FLocks[i].WriteCount > 0) return true;
  return false;
}

bool TmkCompoundFileImpl::AnyReader() {
  return std::any_of(FLocks.begin(), FLocks.end(), [](const TmkLockCounts& c) { return c.ReadCount > 0; });
}

bool TmkCompoundFileImpl::AnyUser(int32_t exceptClient) {
  for (size_t i = 0; i < FLocks.size(); ++i)
    if (static_cast<int32_t>(i) + 1 != exceptClient && (FLocks[i].ReadCount > 0 || FLocks[i].WriteCount > 0))
      return true;
  return false;
}

bool TmkCompoundFileImpl::LockReadByte(int32_t pos) {
  const auto byte = static_cast<uint64_t>(pos);
  if (!FSharedReadBytes) {
    if (FHandle.LockRange(byte, 1)) return true;
    if (platform::os::GetLastOSError() != platform::os::kErrorAccessDenied) return false;
    // No exclusive lock on this file (no write access): a shared one still
    // keeps every writer out.
    FSharedReadBytes = true;
  }
  return FHandle.LockRangeShared(byte, 1);
}

bool TmkCompoundFileImpl::TakePhysicalReadLock(bool queue) { return WaitPhysical(false, queue); }

// Takes all ten lock bytes. A held read byte is given back first: waiting for
// the other bytes while keeping one would let two upgrading processes block
// each other until both give up. When the write lock is refused, the read
// lock is taken again if a user still counts on it.
bool TmkCompoundFileImpl::TakePhysicalWriteLock(bool queue) {
  if (FExclusive) return true;
  const bool hadRead = FPhysicalLockType == TmkPhysicalLockType::pltRead;
  if (hadRead) {
    GiveBackPhysicalLock();
    if (FLockGapHook) FLockGapHook();
  }
  if (WaitPhysical(true, queue)) return true;
  if (hadRead && AnyReader()) RetakeReadLock();
  return false;
}

// Every process that waits holds its mark, and every process that asks
// afresh lets the marked ones in first; a holder gives its lock up within
// about a turn (the lock thread when the container is idle, else YieldTurn),
// so a waiter is served in turn however busy the others are. Marks of a
// process that dies go with it.
bool TmkCompoundFileImpl::WaitPhysical(bool write, bool queue) {
  if (FExclusive) return true;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  int32_t napUs = kFirstNapUs;
  if (queue) {
    while (OthersWaitFor(write) && Clock::now() - start < kWaitersTurn) Nap(napUs);
  }
  const auto held = [this] {
    FHeldSinceNs.store(std::max<int64_t>(1, SteadyNs()));
    return true;
  };
  if (TryPhysical(write)) return held();
  const int32_t mark = PlaceWaitMark(write);
  const platform::rtl::TScopeExit unmark([this, mark] { RemoveWaitMark(mark); });
  napUs = kFirstNapUs;
  while (Clock::now() - start < kLockWait) {
    Nap(napUs);
    if (TryPhysical(write)) return held();
  }
  ++tLockRefusals;
  return false;
}

bool TmkCompoundFileImpl::TryPhysical(bool write) {
  if (write) {
    if (!FHandle.LockRange(kmkLockBytesStart, kmkLockBytesCount)) return false;
    FHeldRanges.assign(1, {kmkLockBytesStart, kmkLockBytesCount});
    FLockPosition = kmkLockBytesStart;
    return true;
  }
  for (int32_t i = 0; i < kmkLockBytesCount; ++i) {
    const int32_t pos = kmkLockBytesStart + (FLockPosition - kmkLockBytesStart + i) % kmkLockBytesCount;
    if (LockReadByte(pos)) {
      FLockPosition = pos;
      FHeldRanges.assign(1, {static_cast<uint64_t>(pos), 1});
      return true;
    }
  }
  return false;
}

bool TmkCompoundFileImpl::OthersWaitFor(bool write) {
  // The writers' range follows the readers'.
  return write ? FHandle.IsRangeLockedByOther(kmkReadWaitersStart, 2 * kmkWaiterBytes)
               : FHandle.IsRangeLockedByOther(kmkWriteWaitersStart, kmkWaiterBytes);
}

int32_t TmkCompoundFileImpl::PlaceWaitMark(bool write) {
  const int32_t start = write ? kmkWriteWaitersStart : kmkReadWaitersStart;
  const auto first = static_cast<int32_t>(FRandom() % kmkWaiterBytes);
  for (int32_t i = 0; i < kmkWaiterBytes; ++i) {
    const int32_t byte = start + (first + i) % kmkWaiterBytes;
    const auto at = static_cast<uint64_t>(byte);
    if (!FSharedReadBytes) {
      if (FHandle.LockRange(at, 1)) return byte;
      if (platform::os::GetLastOSError() != platform::os::kErrorAccessDenied) continue;
      // No exclusive lock on this file (no write access): marks are shared.
      FSharedReadBytes = true;
    }
    if (FHandle.LockRangeShared(at, 1)) return byte;
  }
  return -1;  // the range is full: the wait goes on unmarked
}

void TmkCompoundFileImpl::RemoveWaitMark(int32_t byte) {
  if (byte >= 0) FHandle.UnlockRange(static_cast<uint64_t>(byte), 1);
}

void TmkCompoundFileImpl::Nap(int32_t& napUs) {
  const auto us = static_cast<int32_t>(static_cast<uint32_t>(napUs) / 2 + FRandom() % static_cast<uint32_t>(napUs));
  std::this_thread::sleep_for(std::chrono::microseconds(us));
  napUs = std::min(napUs * 2, kLastNapUs);
}

void TmkCompoundFileImpl::NoteBusyTick() {
  const int64_t since = FHeldSinceNs.load();
  if (since == 0) return;
  if (std::chrono::nanoseconds(SteadyNs() - since) >= kHolderTurn) FTurnDue.store(true);
}

void TmkCompoundFileImpl::YieldTurn() {
  QVL_ASSERT(FCriticalSection.HeldByThisThread());
  FTurnDue.store(false);
  const bool holdsWrite = FPhysicalLockType == TmkPhysicalLockType::pltWrite;
  if (FPhysicalLockType == TmkPhysicalLockType::pltNone || !OthersWaitFor(holdsWrite)) return;
  try {
    ReleaseStep();
  } catch (...) {
    // The lock thread meets the failure again, and Close reports it.
  }
}

void TmkCompoundFileImpl::GiveBackPhysicalLock() {
  for (const auto& [offset, length] : FHeldRanges) FHandle.UnlockRange(offset, length);
  FHeldRanges.clear();
  FPhysicalLockType = TmkPhysicalLockType::pltNone;
  FHeldSinceNs.store(0);
  FTurnDue.store(false);
}

bool TmkCompoundFileImpl::Refresh() {
  uint8_t raw[8];
  if (ReadAt(raw, 8, kmkOfsChangeCounter) != 8) {
    DiscardAll();
    return false;
  }
  const int32_t counter = GetLE32(raw, 0);
  if (counter != HeaderField(kmkOfsChangeCounter)) {
    DiscardAll();
    SetHeaderField(kmkOfsChangeCounter, counter, false);
  }
  return GetLE32(raw, kmkOfsWriteMark - kmkOfsChangeCounter) != 0;
}

void TmkCompoundFileImpl::DiscardAll() {
  DropFreeIndex();
  for (size_t i = 2; i < FVirtualFiles.size(); ++i)
    if (FVirtualFiles[i]) FVirtualFiles[i]->Discard();
  Master().Discard();
  RootDir().Discard();
}

// Writes every cached change in the order CommitFile keeps for one file:
// the files' tiles, then the allocation table that links the new ones, then
// the entries, deeper directories first (their entries dirty their parents),
// each directory followed by the allocation it took. An entry thus never
// reaches the container ahead of the chain and the tile count it names, so a
// process killed in between leaves nothing the repair would have to cut.
void TmkCompoundFileImpl::FlushAll() {
  std::vector<TmkVirtualFile*> files;
  for (size_t i = FVirtualFiles.size(); i-- > 2;)
    if (FVirtualFiles[i]) files.push_back(FVirtualFiles[i].get());
  std::stable_sort(files.begin(), files.end(),
                   [](const TmkVirtualFile* a, const TmkVirtualFile* b) { return a->Depth() > b->Depth(); });
  for (TmkVirtualFile* f : files)
    if (!f->IsDirectory()) f->Commit(false);
  SyncTilesBeforeEntries();
  Master().UpdateEntry();
  for (TmkVirtualFile* f : files) {
    f->UpdateEntry();
    if (f->IsDirectory()) Master().UpdateEntry();
  }
  RootDir().UpdateEntry();
  Master().UpdateEntry();
}

// One file's changes at once, while the others keep theirs cached: the
// file's tiles go first, then the allocation table that links new ones, then
// each directory on the way up with its entry (the root's size in the
// header), each followed by the allocation it took: a kill at any point
// leaves the file as it was or with every change made. An undo log relies on
// it: its last entries must not vanish while the table changes they undo
// are already in the container.
void TmkCompoundFileImpl::CommitFile(TmkVirtualFile& file) {
  QVL_ASSERT(FCriticalSection.HeldByThisThread());
  QVL_ASSERT(FPhysicalLockType == TmkPhysicalLockType::pltWrite);
  file.Commit(false);
  SyncTilesBeforeEntries();
  Master().UpdateEntry();
  WriteEntryThrough(file);
}

bool TmkCompoundFileImpl::SyncThrough(TmkVirtualFile* file) {
  FSyncing = true;
  const platform::rtl::TScopeExit done([this] { FSyncing = false; });
  if (file != nullptr) {
    CommitFile(*file);
  } else {
    FlushAll();
  }
  return SyncContainer();
}

void TmkCompoundFileImpl::WriteEntryThrough(TmkVirtualFile& file) {
  for (TmkVirtualFile* f = &file; f != nullptr; f = f->Directory()) {
    f->UpdateEntry();
    Master().UpdateEntry();
  }
}

bool TmkCompoundFileImpl::BeginRead(int32_t clientHdl) { return Begin(clientHdl, false); }
bool TmkCompoundFileImpl::BeginWrite(int32_t clientHdl) { return Begin(clientHdl, true); }
void TmkCompoundFileImpl::EndRead(int32_t clientHdl) { End(clientHdl, false); }
void TmkCompoundFileImpl::EndWrite(int32_t clientHdl) { End(clientHdl, true); }

// A granted step keeps the critical section entered until the matching End;
// a refused or failed one leaves it.
bool TmkCompoundFileImpl::Begin(int32_t clientHdl, bool write) {
  if (FLockRefusalHook && FLockRefusalHook(write)) {
    ++tLockRefusals;
    return false;
  }
  FCriticalSection.Enter();
  bool granted = false;
  try {
    granted = Grant(clientHdl, write);
  } catch (...) {
    FCriticalSection.Leave();
    throw;
  }
  if (granted) {
    NoteGranted();
  } else {
    FCriticalSection.Leave();
  }
  return granted;
}

uint32_t TmkCompoundFileImpl::LockRefusalsOfThisThread() { return tLockRefusals; }

// The rules of BeginRead and BeginWrite, side by side.
bool TmkCompoundFileImpl::Grant(int32_t clientHdl, bool write) {
  TmkLockCounts& counts = Counts(clientHdl);
  int16_t& count = write ? counts.WriteCount : counts.ReadCount;
  // A user's own lock is extended (a writer may also read).
  const bool own = counts.WriteCount > 0 || (!write && counts.ReadCount > 0);
  if (own) return ++count, true;
  // A reader waits for no one but a writer; a writer for every other user.
  if (!IsOpen() || (write ? FReadOnly || AnyUser(clientHdl) : AnyWriter(0))) return false;
  const TmkPhysicalLockType wanted = write ? TmkPhysicalLockType::pltWrite : TmkPhysicalLockType::pltRead;
  if (FPhysicalLockType == wanted || FPhysicalLockType == TmkPhysicalLockType::pltWrite) return ++count, true;
  // Nobody of this process waits for a user's lock: it may queue.
  const bool queue = !AnyUser(0);
  if (!(write ? TakePhysicalWriteLock(queue) : TakePhysicalReadLock(queue))) return false;
  FPhysicalLockType = wanted;
  ++count;
  try {
    const bool marked = Refresh();
    // A writer that died while writing left the mark: the first writer
    // after it rebuilds the allocation before changing anything.
    if (write && marked) RepairAllocation(clientHdl);
    // Nor may a reader that can write read what it left (an entry may name
    // tiles that the table on disk does not count yet): it repairs first.
    if (!write && marked && !FReadOnly && !RepairForReader(clientHdl)) {
      --count;
      GiveBackPhysicalLock();
      return false;
    }
    if (write) {
      const auto counter = static_cast<uint32_t>(HeaderField(kmkOfsChangeCounter));
      SetHeaderField(kmkOfsChangeCounter, static_cast<int32_t>(counter + 1));
    }
  } catch (...) {
    --count;
    throw;
  }
  return true;
}

void TmkCompoundFileImpl::End(int32_t clientHdl, bool write) {
  // Granted locks keep the section entered by the thread that holds them;
  // any other thread would wait for it for ever.
  const std::thread::id holder = FLockHolder.load();
  if (holder != std::thread::id{} && holder != std::this_thread::get_id())
    throw EmkCompoundFileError(write ? u"EndWrite called from a thread that did not call BeginWrite."
                                     : u"EndRead called from a thread that did not call BeginRead.");
  std::lock_guard<TmkCriticalSection> guard(FCriticalSection);
  TmkLockCounts& counts = Counts(clientHdl);
  int16_t& count = write ? counts.WriteCount : counts.ReadCount;
  if (count <= 0)
    throw EmkCompoundFileError(write ? u"EndWrite without BeginWrite called." : u"EndRead without BeginRead called.");
  --count;
  NoteReleased(1);
  if (FGrantedCount == 0 && FTurnDue.load(std::memory_order_relaxed)) YieldTurn();
  FCriticalSection.Leave();  // the entry of the matching Begin
}

void TmkCompoundFileImpl::NoteGranted() {
  if (FGrantedCount++ == 0) FLockHolder.store(std::this_thread::get_id());
}

void TmkCompoundFileImpl::NoteReleased(int32_t count) {
  FGrantedCount -= count;
  if (FGrantedCount <= 0) {
    FGrantedCount = 0;
    FLockHolder.store(std::thread::id{});
  }
}

void TmkCompoundFileImpl::ReleaseStep() {
  QVL_ASSERT(FCriticalSection.HeldByThisThread());
  if (!IsOpen()) return;
  if (FPhysicalLockType == TmkPhysicalLockType::pltWrite && !AnyWriter(0)) {
    FlushAll();
    EndDiskChanges();
    Refresh();
    GiveBackPhysicalLock();
    if (AnyReader()) {
      if (FLockGapHook) FLockGapHook();
      RetakeReadLock();
    }
  }
  if (FPhysicalLockType == TmkPhysicalLockType::pltRead && !AnyUser(0)) GiveBackPhysicalLock();
}

// ---------------------------------------------------------------------------
// File and directory operations

int32_t TmkCompoundFileImpl::CreateFile(int32_t clientHdl, const String& filePath, TmkVirtualFile** file) {
  CheckOpen(true);
  TLockScope lock(*this, clientHdl, true);
  if (!lock) return kResultLockRefused;
  const String path = InnerPath(filePath);
  TmkVirtualFile* f = ResolveFile(path);
  if (f) {
    // Creating over a directory would cut its entries off.
    if (f->IsDirectory()) return kResultAccessDenied;
    if (f->RefCount() != 0) return kResultLockRefused;
    f->SetSize(0);
  } else {
    TmkVirtualDirectory* dir = ResolveDirectory(ExtractDir(path));
    if (!dir) return kResultPathNotFound;
    const String name = ExtractName(path);
    if (name.empty()) return kResultInvalidName;
    TmkDirEntry entry;
    entry.Name = ToEntryName(name);
    entry.Created = entry.Modified = platform::rtl::Now();
    const int32_t index = dir->AddEntry(entry);
    f = RegisterEntry(*dir, index, entry);
  }
  if (file) {
    f->AddRef();
    *file = f;
  }
  return 0;
}

int32_t TmkCompoundFileImpl::OpenFile(int32_t clientHdl, const String& filePath, TmkVirtualFile** file) {
  CheckOpen(false);
  TLockScope lock(*this, clientHdl, false);
  if (!lock) return kResultLockRefused;
  TmkVirtualFile* f = ResolveFile(InnerPath(filePath));
  if (!f || f->IsDirectory()) return kResultNotFound;
  f->AddRef();
  if (file) *file = f;
  return 0;
}

int32_t TmkCompoundFileImpl::CreateDir(int32_t clientHdl, const String& dirPath) {
  CheckOpen(true);
  TLockScope lock(*this, clientHdl, true);
  if (!lock) return kResultLockRefused;
  const String path = WithoutTrailingDelimiter(InnerPath(dirPath));
  const String name = ExtractName(path);
  if (name.empty()) return kResultAlreadyExists;  // the root
  TmkVirtualDirectory* parent = ResolveDirectory(ExtractDir(path));
  if (!parent) return kResultPathNotFound;
  const AnsiString entryName = ToEntryName(name);
  if (parent->FindEntry(entryName) >= 0) return kResultAlreadyExists;
  TmkDirEntry entry;
  entry.Name = entryName;
  entry.Flags = kmkEntryFlagDirectory;
  entry.Created = entry.Modified = platform::rtl::Now();
  parent->AddEntry(entry);
  return 0;
}

int32_t TmkCompoundFileImpl::RemoveDir(int32_t clientHdl, const String& dirPath) {
  CheckOpen(true);
  TLockScope lock(*this, clientHdl, true);
  if (!lock) return kResultLockRefused;
  const String path = WithoutTrailingDelimiter(InnerPath(dirPath));
  if (path.empty() || path == u"\\") return kResultNotFound;
  TmkVirtualFile* f = ResolveFile(path);
  if (!f || !f->IsDirectory() || !f->Directory()) return kResultNotFound;
  auto* dir = static_cast<TmkVirtualDirectory*>(f);
  if (dir->HasNamedEntries()) return kResultNotFound;
  if (!CanDrop(*dir)) return kResultLockRefused;
  dir->SetSize(0);
  TmkVirtualDirectory* parent = dir->Directory();
  const int32_t index = dir->DirIndex();
  Drop(*dir);
  parent->WriteEntry(index, ClearedDirEntry());
  return 0;
}

int32_t TmkCompoundFileImpl::DeleteFile(int32_t clientHdl, const String& filePath) {
  CheckOpen(true);
  TLockScope lock(*this, clientHdl, true);
  if (!lock) return kResultLockRefused;
  const String path = InnerPath(filePath);
  TmkVirtualFile* f = ResolveFile(path);
  if (!f) return kResultNotFound;
  // A directory is removed with RemoveDir, which checks that it is empty.
  if (f->IsDirectory()) return kResultAccessDenied;
  if (f->RefCount() != 0) return kResultLockRefused;
  f->SetSize(0);
  TmkVirtualDirectory* dir = f->Directory();
  Drop(*f);
  const int32_t index = dir->FindEntry(ToEntryName(ExtractName(path)));
  if (index < 0) throw EInOutError(Format(u"File %s not found.", {filePath}), platform::os::kErrorFileNotFound);
  dir->WriteEntry(index, ClearedDirEntry());
  return 0;
}

int32_t TmkCompoundFileImpl::RenameFile(int32_t clientHdl, const String& oldName, const String& newName) {
  CheckOpen(true);
  const String oldPath = InnerPath(oldName);
  const String newPath = InnerPath(newName);
  if (!platform::rtl::SameText(ExtractDir(oldPath), ExtractDir(newPath))) return kResultDifferentDirs;
  TLockScope lock(*this, clientHdl, true);
  if (!lock) return kResultLockRefused;
  TmkVirtualFile* f = ResolveFile(oldPath);
  if (!f || !f->Directory()) return kResultNotFound;
  if (!CanDrop(*f)) return kResultLockRefused;
  const String name = ExtractName(newPath);
  if (name.empty()) return kResultInvalidName;
  const AnsiString entryName = ToEntryName(name);
  TmkVirtualDirectory* dir = f->Directory();
  const int32_t index = f->DirIndex();
  // Never two entries of one name: renaming onto another entry is refused.
  const int32_t existing = dir->FindEntry(entryName);
  if (existing >= 0 && existing != index) return kResultAlreadyExists;
  Drop(*f);
  TmkDirEntry entry = dir->ReadEntry(index);
  entry.Name = entryName;
  dir->WriteEntry(index, entry);
  return 0;
}

namespace {
void FillFindRec(TmkFindFileRec& rec, TmkVirtualDirectory* dir, int32_t index, const TmkDirEntry& entry) {
  rec.Time = platform::rtl::DateTimeToFileDate(entry.Modified);
  rec.Size = entry.Size;
  rec.Attr = entry.IsDirectory() ? faDirectory : 0;
  rec.Name = platform::rtl::AnsiToString(entry.Name, 0);
  rec.DirIndex = index;
  rec.VirtDir = dir;
}
}  // namespace

int32_t TmkCompoundFileImpl::FindFirstFile(int32_t clientHdl, const String& path, int32_t attr,
                                           TmkFindFileRec& findFileRec) {
  CheckOpen(false);
  TLockScope lock(*this, clientHdl, false);
  if (!lock) return kResultLockRefused;
  const String p = InnerPath(path);
  findFileRec.VirtDir = nullptr;
  findFileRec.DirIndex = -1;
  if (p.empty() || p == u"\\") {
    if (!(attr & faDirectory)) return 0;
    findFileRec.Time = 0;
    findFileRec.Size = RootDir().GetSize();
    findFileRec.Attr = faDirectory;
    findFileRec.Name.clear();
    return 1;
  }
  TmkVirtualDirectory* dir = ResolveDirectory(ExtractDir(p));
  if (!dir) return kResultPathNotFound;
  const String pattern = ExtractName(p).substr(0, kMaxPatternLength);
  const int32_t index = dir->FindMatch(ToEntryName(pattern), -1);
  if (index < 0) return 0;
  FillFindRec(findFileRec, dir, index, dir->ReadEntry(index));
  findFileRec.PathPattern = pattern;
  return 1;
}

int32_t TmkCompoundFileImpl::FindNextFile(int32_t clientHdl, TmkFindFileRec& findFileRec) {
  CheckOpen(false);
  TLockScope lock(*this, clientHdl, false);
  if (!lock) return kResultLockRefused;
  // The directory object may have been dropped since the search began.
  if (!IsRegistered(findFileRec.VirtDir)) return 0;
  TmkVirtualDirectory* dir = findFileRec.VirtDir;
  const int32_t index = dir->FindMatch(ToEntryName(findFileRec.PathPattern), findFileRec.DirIndex);
  if (index < 0) return 0;
  FillFindRec(findFileRec, dir, index, dir->ReadEntry(index));
  return 1;
}

void TmkCompoundFileImpl::FindFileClose(int32_t clientHdl, TmkFindFileRec& findFileRec) {
  (void)clientHdl;
  findFileRec.VirtDir = nullptr;
}

void TmkCompoundFileImpl::ReleaseFile(TmkVirtualFile& file) {
  std::lock_guard<TmkCriticalSection> guard(FCriticalSection);
  if (file.DecRef() > 0) return;
  ReleaseStep();
  if (IsRegistered(&file) && CanDrop(file)) Drop(file);
}

int32_t TmkCompoundFileImpl::GetFirstPageNo(int32_t clientHdl, const String& filePath) {
  CheckOpen(false);
  TLockScope lock(*this, clientHdl, false);
  if (!lock) return -1;
  TmkVirtualFile* f = ResolveFile(InnerPath(filePath));
  return f ? f->StartPageNo() : -1;
}

int32_t TmkCompoundFileImpl::GetFreeListPage() {
  std::lock_guard<TmkCriticalSection> guard(FCriticalSection);
  CheckOpen(false);
  return HeaderField(kmkOfsFreeListHead);
}

int32_t TmkCompoundFileImpl::GetSuccessorPage(int32_t pageNo) {
  std::lock_guard<TmkCriticalSection> guard(FCriticalSection);
  CheckOpen(false);
  return Successor(pageNo);
}

void TmkCompoundFileImpl::GetPageData(int32_t pageNo, std::vector<uint8_t>& data) {
  std::lock_guard<TmkCriticalSection> guard(FCriticalSection);
  CheckOpen(false);
  data.assign(kmkTileSize, 0);
  ReadAt(data.data(), kmkTileSize, int64_t{pageNo} * kmkTileSize);
}

// ---------------------------------------------------------------------------
// Repair after an interrupted writer
//
// A writer that dies between two writes leaves part of its session on disk:
// a tile can be both in a chain and on the free list, a chain can run on
// past what its entry covers, an entry can name more than the table still
// chains. The write mark tells the next writer, which rebuilds the
// allocation from the directory tree as it is on disk: every chain is
// walked from its entry as far as its size needs and the table allows (a
// tile already claimed, on the free list on disk, outside the container or a
// header tile ends it), an entry is cut to the chain it got, and every tile
// no chain claims goes on a new free list in ascending order. A file thus
// keeps its bytes up to where its chain is certain; only what the dead
// session was writing can be cut. Everything is read and written straight
// through the file (the mark stays set until the end, so a repair that dies
// is done again), then every cache is dropped.

namespace {

struct TRepairMasterTile {
  int32_t Tile;
  std::vector<uint8_t> Data;
  bool Changed = false;
};

struct TRepairEntryFix {
  size_t Dir;     // index into the directories' tile lists
  int32_t Index;  // entry index in that directory
  TmkDirEntry Entry;
};

struct TRepairDir {
  String Path;  // with a trailing delimiter
  size_t Dir;
  int64_t Size;
};

}  // namespace

void TmkCompoundFileImpl::RepairAllocation(int32_t clientHdl) {
  QVL_ASSERT(FPhysicalLockType == TmkPhysicalLockType::pltWrite);
  // The mark is on disk already; this session's writes keep it there.
  FDiskChangesMarked = true;
  std::vector<TRepairMasterTile> master;
  master.push_back({0, std::vector<uint8_t>(kmkTileSize)});
  ReadTileRaw(0, master[0].Data.data());
  const TmkCompoundHeader header = DecodeHeader(master[0].Data.data());
  CheckHeader(header, false);
  auto entryOf = [&](int32_t tile, int32_t& value) {
    const int64_t pos = AllocEntryOffset(tile);
    const auto k = static_cast<size_t>(pos / kmkTileSize);
    if (k >= master.size()) return false;
    value = GetLE32(master[k].Data.data(), static_cast<int32_t>(pos % kmkTileSize));
    return true;
  };
  auto coverable = [&] {
    return static_cast<int32_t>((static_cast<int64_t>(master.size()) * kmkTileSize - kmkHeaderAreaSize) / 4);
  };

  // Tiles beyond the container file were never written: no chain can hold
  // them. The master chain is followed as far as it goes; a table that it
  // cannot hold is cut to what it holds.
  const int64_t fileTiles = TilesForSize(std::max<int64_t>(0, FileSize()));
  int32_t count = static_cast<int32_t>(std::clamp<int64_t>(fileTiles, 2, header.TileCount));
  const int64_t masterNeeded = TilesForSize(MasterFileSize(count));
  std::unordered_set<int32_t> masterSet{0};
  while (static_cast<int64_t>(master.size()) < masterNeeded) {
    int32_t next = 0;
    if (!entryOf(master.back().Tile, next) || next < 2 || next >= count || !masterSet.insert(next).second) break;
    master.push_back({next, std::vector<uint8_t>(kmkTileSize)});
    ReadTileRaw(next, master.back().Data.data());
  }
  if (static_cast<int64_t>(master.size()) < masterNeeded) count = std::min(count, coverable());
  while (master.size() > 1 && master.back().Tile >= count) {
    master.pop_back();
    count = std::min(count, coverable());
  }

  const auto n = static_cast<size_t>(count);
  std::vector<int32_t> oldEntry(n, kmkChainEnd);
  for (int32_t t = 0; t < count; ++t) entryOf(t, oldEntry[static_cast<size_t>(t)]);
  std::vector<int32_t> newEntry = oldEntry;
  std::vector<uint8_t> claimed(n, 0);
  auto link = [&](const std::vector<int32_t>& tiles) {
    for (size_t i = 0; i < tiles.size(); ++i)
      newEntry[static_cast<size_t>(tiles[i])] = i + 1 < tiles.size() ? tiles[i + 1] : kmkChainEnd;
  };
  auto linkMaster = [&] {
    std::vector<int32_t> tiles;
    for (const auto& m : master) tiles.push_back(m.Tile);
    link(tiles);
  };
  for (const auto& m : master) claimed[static_cast<size_t>(m.Tile)] = 1;
  claimed[kmkRootDirTile] = 1;
  linkMaster();
  // The free list on disk. A chain that runs into one of its tiles was
  // linked after the table was last written: its links from there on are
  // not on disk (the free list's are), so it ends there.
  std::vector<uint8_t> wasFree(n, 0);
  for (int32_t t = header.FreeListHead, steps = 0; t >= 2 && t < count && !wasFree[static_cast<size_t>(t)] &&
                                                   steps < count;
       t = oldEntry[static_cast<size_t>(t)], ++steps)
    wasFree[static_cast<size_t>(t)] = 1;
  // Claims the chain from first for at most want tiles.
  auto walk = [&](std::vector<int32_t>& tiles, int32_t first, int64_t want) {
    for (int32_t t = first; static_cast<int64_t>(tiles.size()) < want; t = oldEntry[static_cast<size_t>(t)]) {
      if (t < 2 || t >= count || claimed[static_cast<size_t>(t)] || wasFree[static_cast<size_t>(t)]) break;
      claimed[static_cast<size_t>(t)] = 1;
      tiles.push_back(t);
    }
  };
  // Gives back the tiles a shortened size no longer needs.
  auto keepFor = [&](std::vector<int32_t>& tiles, int64_t size) {
    const auto keep = static_cast<size_t>(TilesForSize(size));
    for (size_t i = keep; i < tiles.size(); ++i) claimed[static_cast<size_t>(tiles[i])] = 0;
    if (tiles.size() > keep) tiles.resize(keep);
    link(tiles);
  };

  // The root directory: tile 1 and its chain.
  std::vector<std::vector<int32_t>> dirTiles(1, std::vector<int32_t>{kmkRootDirTile});
  walk(dirTiles[0], oldEntry[kmkRootDirTile], std::min<int64_t>(TilesForSize(header.RootDirSize), count));
  int64_t rootSize = std::min<int64_t>(header.RootDirSize, static_cast<int64_t>(dirTiles[0].size()) * kmkTileSize);
  rootSize -= rootSize % kmkDirEntrySize;
  keepFor(dirTiles[0], std::max<int64_t>(rootSize, 1));

  std::vector<TRepairEntryFix> fixes;
  std::vector<std::pair<String, String>> entryReports;
  std::deque<TRepairDir> work{{u"\\", 0, rootSize}};
  while (!work.empty()) {
    const TRepairDir d = work.front();
    work.pop_front();
    const std::vector<int32_t> tiles = dirTiles[d.Dir];
    std::vector<uint8_t> bytes(tiles.size() * kmkTileSize);
    for (size_t i = 0; i < tiles.size(); ++i) ReadTileRaw(tiles[i], bytes.data() + i * kmkTileSize);
    const int64_t entries = d.Size / kmkDirEntrySize;
    for (int64_t i = 0; i < entries; ++i) {
      const TmkDirEntry e = DecodeDirEntry(bytes.data() + i * kmkDirEntrySize);
      if (e.IsFree()) continue;
      int64_t size = std::max<int64_t>(0, e.Size);
      std::vector<int32_t> chain;
      if (e.FirstTile != kmkChainEnd) walk(chain, e.FirstTile, std::min<int64_t>(TilesForSize(size), count));
      size = std::min(size, static_cast<int64_t>(chain.size()) * kmkTileSize);
      if (e.IsDirectory()) size -= size % kmkDirEntrySize;
      keepFor(chain, size);
      TmkDirEntry fixed = e;
      fixed.Size = size;
      fixed.FirstTile = chain.empty() ? kmkChainEnd : chain.front();
      const String path = d.Path + platform::rtl::AnsiToString(e.Name, 0);
      if (!(fixed == e)) {
        fixes.push_back({d.Dir, static_cast<int32_t>(i), fixed});
        entryReports.emplace_back(path, Format(u"Entry cut to %d bytes from tile %d (it recorded %d bytes from tile %d).",
                                               {fixed.Size, fixed.FirstTile, e.Size, e.FirstTile}));
      }
      if (e.IsDirectory() && !chain.empty()) {
        dirTiles.push_back(std::move(chain));
        work.push_back({path + u"\\", dirTiles.size() - 1, size});
      }
    }
  }

  // Free tiles at the end leave the container; so do master tiles that the
  // shorter table no longer needs.
  int32_t newCount = count;
  for (;;) {
    while (newCount > 2 && !claimed[static_cast<size_t>(newCount - 1)]) --newCount;
    const int64_t need = TilesForSize(MasterFileSize(newCount));
    if (static_cast<int64_t>(master.size()) <= need) break;
    while (static_cast<int64_t>(master.size()) > need) {
      claimed[static_cast<size_t>(master.back().Tile)] = 0;
      master.pop_back();
    }
    linkMaster();
  }

  std::vector<int32_t> freeTiles;
  int32_t orphans = 0;
  for (int32_t t = 2; t < newCount; ++t) {
    const auto i = static_cast<size_t>(t);
    if (claimed[i]) continue;
    freeTiles.push_back(t);
    if (!wasFree[i]) ++orphans;
  }
  for (size_t i = 0; i < freeTiles.size(); ++i)
    newEntry[static_cast<size_t>(freeTiles[i])] = i + 1 < freeTiles.size() ? freeTiles[i + 1] : kmkFreeListEnd;

  // The new header and table into the master tiles' images.
  uint8_t* head = master[0].Data.data();
  PutLE32(head, kmkOfsTileCount, newCount);
  PutLE32(head, kmkOfsRootDirSize, static_cast<int32_t>(rootSize));
  PutLE32(head, kmkOfsFreeListHead, freeTiles.empty() ? kmkFreeListEnd : freeTiles.front());
  PutLE32(head, kmkOfsChangeCounter, static_cast<int32_t>(static_cast<uint32_t>(header.ChangeCounter) + 1));
  PutLE32(head, kmkOfsWriteMark, kmkWriteMarkSet);
  master[0].Changed = true;
  for (int32_t t = 0; t < newCount; ++t) {
    const auto i = static_cast<size_t>(t);
    if (newEntry[i] == oldEntry[i]) continue;
    const int64_t pos = AllocEntryOffset(t);
    TRepairMasterTile& m = master[static_cast<size_t>(pos / kmkTileSize)];
    PutLE32(m.Data.data(), static_cast<int32_t>(pos % kmkTileSize), newEntry[i]);
    m.Changed = true;
  }

  for (const TRepairMasterTile& m : master) {
    if (!m.Changed) continue;
    const int64_t base = int64_t{m.Tile} * kmkTileSize;
    if (m.Tile == 0) {
      // The lock bytes stay untouched.
      WriteContainer(m.Data.data(), kmkLockBytesStart, 0, 0, 0);
      WriteContainer(m.Data.data() + kmkUnreadAreaEnd, kmkTileSize - kmkUnreadAreaEnd, kmkUnreadAreaEnd, 0, 0);
    } else {
      WriteContainer(m.Data.data(), kmkTileSize, base, m.Tile, 0);
    }
  }
  for (const TRepairEntryFix& fix : fixes) {
    uint8_t raw[kmkDirEntrySize];
    EncodeDirEntry(fix.Entry, raw);
    const std::vector<int32_t>& tiles = dirTiles[fix.Dir];
    // An entry may straddle two tiles of its directory.
    for (int64_t done = 0, pos = int64_t{fix.Index} * kmkDirEntrySize; done < kmkDirEntrySize;) {
      const int32_t tile = tiles[static_cast<size_t>(pos / kmkTileSize)];
      const int64_t offset = pos % kmkTileSize;
      const int64_t len = std::min<int64_t>(kmkDirEntrySize - done, kmkTileSize - offset);
      WriteContainer(raw + done, len, int64_t{tile} * kmkTileSize + offset, tile, tiles.front());
      done += len;
      pos += len;
    }
  }
  if (!SizeContainer(int64_t{newCount} * kmkTileSize))
    RaiseDamaged(u"Cannot set the size of %s: %s",
                 {FFileName, platform::os::SysErrorMessage(platform::os::GetLastOSError())});
  EndDiskChanges();
  DiscardAll();
  NoteFileTiles();

  Report(clientHdl, u"",
         Format(u"Compound file %s was left by an interrupted writer; its allocation was rebuilt.", {FFileName}));
  for (const auto& [path, msg] : entryReports) Report(clientHdl, path, msg);
  if (newCount != header.TileCount)
    Report(clientHdl, u"<FAT>", Format(u"Tile count changed from %d to %d.", {header.TileCount, newCount}));
  if (rootSize != header.RootDirSize)
    Report(clientHdl, u"\\",
           Format(u"Root directory cut from %d to %d bytes.", {header.RootDirSize, rootSize}));
  Report(clientHdl, u"<Free list>",
         Format(u"Free list rebuilt with %d tiles; %d tiles that no entry holds were freed.",
                {static_cast<int32_t>(freeTiles.size()), orphans}));
}

// ---------------------------------------------------------------------------
// Check and export

int32_t TmkCompoundFileImpl::PerformCheck(int32_t clientHdl, const TmkCompoundFileDefectEvent& onDefect) {
  CheckOpen(false);
  TLockScope lock(*this, clientHdl, false);
  if (!lock) throw EInOutError(Format(u"Cannot lock file %s.", {FFileName}), platform::os::kErrorSharingViolation);
  int32_t defects = 0;
  auto defect = [&](const String& path, const String& msg) {
    ++defects;
    if (onDefect) onDefect(path, msg);
  };
  const int32_t count = TileCount();
  // One row per tile: a count the file cannot hold is damage, not a table size.
  CheckWithinFile(count - 1);
  const auto n = static_cast<size_t>(count);
  auto at = [](int32_t t) { return static_cast<size_t>(t); };
  auto valid = [count](int32_t t) { return t >= 0 && t < count; };

  // Chains: successors from the table, each tile's predecessor the first
  // tile found to lead to it.
  std::vector<int32_t> succ(n, kmkChainEnd);
  std::vector<int32_t> pred(n, -1);
  std::vector<uint8_t> visited(n, 0);
  for (int32_t t = 0; t < count; ++t) {
    for (int32_t cur = t; !visited[at(cur)];) {
      const int32_t next = Successor(cur);
      succ[at(cur)] = next;
      visited[at(cur)] = 1;
      if (!valid(next) || pred[at(next)] != -1) break;
      pred[at(next)] = cur;
      cur = next;
    }
  }
  // Tiles of a chain, following only links that are the next tile's own predecessor link.
  auto chainLength = [&](int32_t start) {
    int64_t tiles = 1;
    for (int32_t cur = start; tiles < count;) {
      const int32_t next = succ[at(cur)];
      if (!valid(next) || pred[at(next)] != cur || next == start) break;
      cur = next;
      ++tiles;
    }
    return tiles;
  };

  // Owners: the header's own rows, then every directory entry's start tile.
  std::unordered_map<int32_t, String> owner;
  std::unordered_map<int32_t, int64_t> dirSize;
  owner[0] = u"<FAT>";
  dirSize[0] = MasterFileSize(count);
  owner[kmkRootDirTile] = u"\\";
  dirSize[kmkRootDirTile] = RootDir().GetSize();
  const int32_t freeHead = HeaderField(kmkOfsFreeListHead);
  if (valid(freeHead)) {
    owner[freeHead] = u"<Free list>";
    dirSize[freeHead] = 0;
  }
  struct TDir {
    String Path;
    int32_t First;
    int64_t Size;
  };
  std::vector<TDir> dirs{{u"\\", kmkRootDirTile, RootDir().GetSize()}};
  while (!dirs.empty()) {
    const TDir d = dirs.back();
    dirs.pop_back();
    // Only what the directory's own chain holds is read.
    if (d.First != kmkRootDirTile && pred[at(d.First)] != -1) continue;
    int64_t readable = std::min<int64_t>(d.Size, chainLength(d.First) * kmkTileSize);
    readable -= readable % kmkDirEntrySize;
    TmkVirtualDirectory dir(*this, nullptr, -1, d.First, readable);
    const int32_t entries = dir.EntryCount();
    for (int32_t i = 0; i < entries; ++i) {
      const TmkDirEntry e = dir.ReadEntry(i);
      if (e.IsFree() || e.FirstTile < 0) continue;
      const String path = d.Path + platform::rtl::AnsiToString(e.Name, 0) + (e.IsDirectory() ? u"\\" : u"");
      if (!valid(e.FirstTile)) {
        defect(path, Format(u"File starts at tile %d, beyond the end of the container (%d tiles).",
                            {e.FirstTile, count}));
        continue;
      }
      if (owner.contains(e.FirstTile)) {
        defect(u"", u"Two directory entries use the same start page.");
        continue;
      }
      owner[e.FirstTile] = path;
      dirSize[e.FirstTile] = e.Size;
      if (e.IsDirectory()) dirs.push_back({path, e.FirstTile, e.Size});
    }
  }
  const std::unordered_map<int32_t, String> entryOwners = owner;

  // Chain starts in order, then loops (tiles that every chain start misses),
  // each loop started at its lowest tile. Every tile learns its chain.
  std::vector<int32_t> chainOf(n, -1);
  std::vector<int32_t> starts;
  auto claim = [&](int32_t start) {
    chainOf[at(start)] = start;
    for (int32_t cur = start;;) {
      const int32_t next = succ[at(cur)];
      if (!valid(next) || pred[at(next)] != cur || chainOf[at(next)] != -1) break;
      chainOf[at(next)] = start;
      cur = next;
    }
    starts.push_back(start);
  };
  for (int32_t t = 0; t < count; ++t)
    if (pred[at(t)] == -1) claim(t);
  for (int32_t t = 0; t < count; ++t)
    if (chainOf[at(t)] == -1) claim(t);
  int32_t unassigned = 0;
  std::vector<uint8_t> named(starts.size(), 0);
  for (size_t i = 0; i < starts.size(); ++i)
    if (!owner.contains(starts[i])) {
      owner[starts[i]] = Format(u"<UnassignedFile%d>", {++unassigned});
      named[i] = 1;
    }
  auto ownerOf = [&](int32_t tile) { return owner[chainOf[at(tile)]]; };

  for (size_t i = 0; i < starts.size(); ++i) {
    const int32_t start = starts[i];
    const String name = owner[start];
    if (named[i])
      defect(name, Format(u"Tile chain starting at tile no %d has no corresponding directory entry.", {start}));
    int64_t length = kmkTileSize;
    for (int32_t cur = start;;) {
      const int32_t next = succ[at(cur)];
      if (!valid(next)) break;
      if (next == start) {
        defect(name, Format(u"Tile chain starting at tile no %d loops.", {start}));
        break;
      }
      if (pred[at(next)] != cur) {
        defect(name, Format(u"File shares tile %d with file %s.", {next, ownerOf(next)}));
        break;
      }
      cur = next;
      length += kmkTileSize;
    }
    if (start != freeHead) {
      const auto it = dirSize.find(start);
      const int64_t size = it == dirSize.end() ? -1 : it->second;
      if (size > length || size <= length - kmkTileSize)
        defect(name, Format(u"File size is different for directory (%d) and FAT (%d).", {size, length}));
    }
  }
  // Entries that start inside another file's chain (a loop's own start aside).
  for (const auto& [tile, path] : entryOwners)
    if (pred[at(tile)] != -1 && chainOf[at(tile)] != tile)
      defect(path, Format(u"File starts within file %s.", {ownerOf(tile)}));
  return defects;
}

void TmkCompoundFileImpl::ExportObject(TmkVirtualFile& file, const String& target) {
  using namespace platform::os;
  TFileHandle out = TFileHandle::Open(target, TFileAccess::faWrite, TShareMode::smExclusive,
                                      TCreateDisposition::cdCreateAlways);
  if (!out.Valid())
    throw EInOutError(Format(u"Cannot create file %s.", {target}), static_cast<int>(GetLastOSError()));
  const int64_t size = file.GetSize();
  std::vector<uint8_t> buffer(kmkTileSize);
  for (int64_t pos = 0; pos < size;) {
    const auto chunk = static_cast<int32_t>(std::min<int64_t>(kmkTileSize, size - pos));
    if (file.Read(buffer.data(), chunk, pos) != chunk)
      RaiseDamaged(u"Tile chain starting at tile %d is shorter than its file.", {file.StartPageNo()});
    if (out.WriteAt(buffer.data(), chunk, pos) != chunk)
      throw EInOutError(Format(u"Cannot write file %s.", {target}), static_cast<int>(GetLastOSError()));
    pos += chunk;
  }
}

void TmkCompoundFileImpl::ExportFile(int32_t clientHdl, const String& filePath, const String& target) {
  CheckOpen(false);
  TLockScope lock(*this, clientHdl, false);
  if (!lock) throw EInOutError(u"Sharing violation in export", platform::os::kErrorSharingViolation);
  TmkVirtualFile* file = ResolveFile(InnerPath(filePath));
  if (!file) throw EInOutError(Format(u"File %s not found.", {filePath}), platform::os::kErrorFileNotFound);
  ExportObject(*file, target);
}

namespace {
// A stored name that, joined to a folder, would name something outside it.
bool LeavesFolder(const String& name) {
  return name == u"." || name == u".." || name.find_first_of(u"\\/") != String::npos;
}
}  // namespace

void TmkCompoundFileImpl::ExportFiles(int32_t clientHdl, const String& mask, const String& dirName) {
  CheckOpen(false);
  TLockScope lock(*this, clientHdl, false);
  if (!lock) return;
  const String path = InnerPath(mask);
  const String dirPath = ExtractDir(path);
  TmkVirtualDirectory* dir = ResolveDirectory(dirPath);
  if (!dir) throw EInOutError(Format(u"Directory \"%s\" not found.", {dirPath}), platform::os::kErrorPathNotFound);
  const AnsiString pattern = ToEntryName(ExtractName(path).substr(0, kMaxPatternLength));
  std::vector<std::pair<int32_t, String>> matches;
  for (int32_t i = dir->FindMatch(pattern, -1); i >= 0; i = dir->FindMatch(pattern, i)) {
    const String name = platform::rtl::AnsiToString(dir->ReadEntry(i).Name, 0);
    // Checked before anything is written.
    if (LeavesFolder(name))
      throw EInOutError(Format(u"Cannot export \"%s\": the name is not a plain file name.", {name}),
                        platform::os::kErrorInvalidName);
    matches.emplace_back(i, name);
  }
  for (const auto& [index, name] : matches) {
    TmkVirtualFile* file = FindRegistered(dir, index);
    if (!file) file = RegisterEntry(*dir, index, dir->ReadEntry(index));
    ExportObject(*file, dirName + name);
  }
}

// ---------------------------------------------------------------------------
// TmkCompoundFileIntf

TmkCompoundFileIntf::TmkCompoundFileIntf() : FRenameFile([](const String& from, const String& to) {
  return platform::os::RenameFile(from, to);
}) {}

TmkCompoundFileIntf::~TmkCompoundFileIntf() {
  try {
    Close();
  } catch (...) {
  }
}

bool TmkCompoundFileIntf::IsCompoundFile(const String& fileName) {
  using namespace platform::os;
  TFileHandle file =
      TFileHandle::Open(fileName, TFileAccess::faRead, TShareMode::smShared, TCreateDisposition::cdOpenExisting);
  if (!file.Valid()) return true;  // the open that follows reports why
  uint8_t raw[4];
  return file.ReadAt(raw, 4, 0) == 4 && GetLE32(raw, 0) == kmkCompoundMagic;
}

void TmkCompoundFileIntf::NewFile() { TmkCompoundFileImpl::NewFile(FFileName); }

void TmkCompoundFileIntf::SetSharedAccess(bool value) {
  if (IsOpen()) throw EInOutError(u"Compound file is already open.", 0);
  FSharedAccess = value;
}

void TmkCompoundFileIntf::CheckOpen(bool forWriting) {
  if (!IsOpen()) throw EInOutError(Format(u"Compound file \"%s\" not open.", {FFileName}), 0);
  if (forWriting && FReadOnly)
    throw EInOutError(Format(u"Compound file \"%s\" not open for writing.", {FFileName}), 0);
}

std::shared_ptr<TmkCompoundFileImpl> TmkCompoundFileIntf::FindShared(TmkCompoundFileRegistry& registry) {
  struct stat st {};
  const std::string sysPath = platform::os::ToSysPath(platform::os::ResolvePath(FFileName));
  if (::stat(sysPath.c_str(), &st) != 0) return nullptr;
  for (const auto& impl : registry.Items)
    if (impl->Device() == static_cast<uint64_t>(st.st_dev) && impl->Inode() == static_cast<uint64_t>(st.st_ino))
      return impl;
  return nullptr;
}

namespace {

std::function<void(TmkCompoundFileImpl&)> gOpenHook;

}  // namespace

void TmkCompoundFileIntf::SetOpenHook(std::function<void(TmkCompoundFileImpl&)> Hook) { gOpenHook = std::move(Hook); }

void TmkCompoundFileIntf::Open() {
  if (IsOpen()) return;
  const bool exclusive = FExclusive || FPhysicallyExclusive;
  // A new container object gets its client handle before anyone can see it.
  auto impl = std::make_shared<TmkCompoundFileImpl>(FFileName, FReadOnly, exclusive);
  impl->SetHostFileSystem(FHost);
  const int32_t client = impl->TakeClientHandle();
  impl->SetRepairEvent(client, FOnRepair);
  std::shared_ptr<TmkCompoundFileImpl> shared;
  if (FSharedAccess) {
    // The list's mutex is never held while a container's critical section is
    // taken: that section may be held by a user for a while.
    auto& registry = TmkCompoundFileRegistry::Instance();
    std::lock_guard<std::mutex> guard(registry.Lock);
    shared = FindShared(registry);
    if (shared) {
      // An exclusive or writing user is never handed an object that cannot
      // give it that.
      if (exclusive || shared->Exclusive() || (!FReadOnly && shared->ReadOnly()))
        throw EInOutError(Format(u"Cannot open file %s.", {FFileName}), platform::os::kErrorSharingViolation);
      ++shared->FRegisteredUsers;
    } else {
      impl->Open(client);  // a failure leaves nothing open
      impl->FRegisteredUsers = 1;
      registry.Items.push_back(impl);
    }
  } else {
    impl->Open(client);
  }
  if (shared) {
    FClientHdl = shared->TakeClientHandle();
    shared->SetRepairEvent(FClientHdl, FOnRepair);
    FCompoundFileImpl = shared;
  } else {
    FClientHdl = client;
    FCompoundFileImpl = impl;
    if (gOpenHook) gOpenHook(*impl);
  }
  FPageSize = kmkTileSize;
}

void TmkCompoundFileIntf::Close() {
  if (!IsOpen()) return;
  std::shared_ptr<TmkCompoundFileImpl> impl = FCompoundFileImpl;
  std::exception_ptr failure;
  std::vector<THandleSlot> handles;
  {
    std::lock_guard<std::mutex> guard(FSync);
    handles.swap(FFileHandles);
  }
  for (THandleSlot& slot : handles) {
    if (!slot.File) continue;
    try {
      impl->ReleaseFile(*slot.File);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  const int32_t client = FClientHdl;
  FCompoundFileImpl.reset();
  FClientHdl = 0;
  bool last = impl->GiveBackClientHandle(client);
  if (FSharedAccess) {
    // A shared object is closed by its last user in the list, never while
    // another thread is about to take a client handle on it.
    auto& registry = TmkCompoundFileRegistry::Instance();
    std::lock_guard<std::mutex> guard(registry.Lock);
    last = --impl->FRegisteredUsers == 0;
    if (last) std::erase(registry.Items, impl);
  }
  if (last) {
    try {
      impl->Close(client);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void TmkCompoundFileIntf::SetError(int32_t code) {
  std::lock_guard<std::mutex> guard(FSync);
  if (code == 0)
    FLastErrors.erase(std::this_thread::get_id());
  else
    FLastErrors[std::this_thread::get_id()] = code;
}

int32_t TmkCompoundFileIntf::GetLastError() {
  std::lock_guard<std::mutex> guard(FSync);
  const auto it = FLastErrors.find(std::this_thread::get_id());
  if (it == FLastErrors.end()) return 0;
  const int32_t code = it->second;
  FLastErrors.erase(it);
  return code;
}

bool TmkCompoundFileIntf::Fail(int32_t result) {
  if (result >= 0) return true;
  SetError(-result);
  return false;
}

bool TmkCompoundFileIntf::Lookup(int32_t handle, THandleSlot& slot) {
  {
    std::lock_guard<std::mutex> guard(FSync);
    const int64_t index = int64_t{handle} - kFirstHandle;
    if (index >= 0 && index < static_cast<int64_t>(FFileHandles.size()) &&
        FFileHandles[static_cast<size_t>(index)].File) {
      slot = FFileHandles[static_cast<size_t>(index)];
      return true;
    }
  }
  SetError(platform::os::kErrorInvalidHandle);
  return false;
}

int32_t TmkCompoundFileIntf::AddHandle(TmkVirtualFile* file, bool canWrite) {
  std::lock_guard<std::mutex> guard(FSync);
  const auto free = std::find_if(FFileHandles.begin(), FFileHandles.end(), [](const THandleSlot& s) { return !s.File; });
  const auto index = static_cast<int32_t>(free - FFileHandles.begin());
  if (free == FFileHandles.end())
    FFileHandles.push_back(THandleSlot{file, canWrite});
  else
    *free = THandleSlot{file, canWrite};
  return index + kFirstHandle;
}

bool TmkCompoundFileIntf::HasOpenFiles() {
  CheckOpen(false);
  return FCompoundFileImpl->HasOpenFiles();
}

bool TmkCompoundFileIntf::BeginRead() {
  SetError(0);
  CheckOpen(false);
  return FCompoundFileImpl->BeginRead(FClientHdl);
}

bool TmkCompoundFileIntf::BeginWrite() {
  SetError(0);
  CheckOpen(true);
  return FCompoundFileImpl->BeginWrite(FClientHdl);
}

void TmkCompoundFileIntf::EndRead() {
  SetError(0);
  CheckOpen(false);
  FCompoundFileImpl->EndRead(FClientHdl);
}

void TmkCompoundFileIntf::EndWrite() {
  SetError(0);
  CheckOpen(false);
  FCompoundFileImpl->EndWrite(FClientHdl);
}

int32_t TmkCompoundFileIntf::PageCount() {
  CheckOpen(false);
  std::lock_guard<TmkCriticalSection> guard(FCompoundFileImpl->CriticalSection());
  return FCompoundFileImpl->TileCount();
}

int32_t TmkCompoundFileIntf::FreePagesCount() {
  CheckOpen(false);
  return FCompoundFileImpl->FreePagesCount();
}

int32_t TmkCompoundFileIntf::GetFreeListPage() {
  CheckOpen(false);
  return FCompoundFileImpl->GetFreeListPage();
}

int32_t TmkCompoundFileIntf::GetSuccessorPage(int32_t pageNo) {
  CheckOpen(false);
  return FCompoundFileImpl->GetSuccessorPage(pageNo);
}

int32_t TmkCompoundFileIntf::GetFirstPageNo(const String& filePath) {
  CheckOpen(false);
  return FCompoundFileImpl->GetFirstPageNo(FClientHdl, filePath);
}

void TmkCompoundFileIntf::GetPageData(int32_t pageNo, std::vector<uint8_t>& data) {
  CheckOpen(false);
  FCompoundFileImpl->GetPageData(pageNo, data);
}

int32_t TmkCompoundFileIntf::CreateFile(const String& filePath) {
  CheckOpen(true);
  TmkVirtualFile* file = nullptr;
  if (!Fail(FCompoundFileImpl->CreateFile(FClientHdl, filePath, &file))) return -1;
  return AddHandle(file, true);
}

int32_t TmkCompoundFileIntf::OpenFile(const String& filePath, int32_t mode) {
  CheckOpen(false);
  TmkVirtualFile* file = nullptr;
  if (!Fail(FCompoundFileImpl->OpenFile(FClientHdl, filePath, &file))) return -1;
  // The handle keeps the access its mode asked for.
  return AddHandle(file, (mode & 3) != fmOpenRead && !FReadOnly);
}

// The handle is looked up again once the lock is held: another thread may
// have closed it meanwhile, and a file object is only dropped inside the
// container's critical section, so the one found then stays valid.
int32_t TmkCompoundFileIntf::FileRead(int32_t handle, int64_t pos, void* data, int32_t count) {
  CheckOpen(false);
  THandleSlot slot;
  if (!Lookup(handle, slot)) return -1;
  TLockScope lock(*FCompoundFileImpl, FClientHdl, false);
  if (!lock) return Fail(kResultLockRefused), -1;
  if (!Lookup(handle, slot)) return -1;
  return slot.File->Read(data, count, pos);
}

int32_t TmkCompoundFileIntf::FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) {
  CheckOpen(true);
  THandleSlot slot;
  if (!Lookup(handle, slot)) return -1;
  if (!slot.CanWrite) return Fail(kResultAccessDenied), -1;
  TLockScope lock(*FCompoundFileImpl, FClientHdl, true);
  if (!lock) return Fail(kResultLockRefused), -1;
  if (!Lookup(handle, slot)) return -1;
  if (!slot.CanWrite) return Fail(kResultAccessDenied), -1;
  return slot.File->Write(data, count, pos);
}

int64_t TmkCompoundFileIntf::GetFileSize(int32_t handle) {
  CheckOpen(false);
  THandleSlot slot;
  if (!Lookup(handle, slot)) return -1;
  TLockScope lock(*FCompoundFileImpl, FClientHdl, false);
  if (!lock) return Fail(kResultLockRefused), -1;
  if (!Lookup(handle, slot)) return -1;
  return slot.File->GetSize();
}

void TmkCompoundFileIntf::SetFileSize(int32_t handle, int64_t size) {
  CheckOpen(true);
  THandleSlot slot;
  if (!Lookup(handle, slot)) return;
  if (!slot.CanWrite) {
    Fail(kResultAccessDenied);
    return;
  }
  if (size < 0 || size > kMaxVirtualFileSize) {
    SetError(platform::os::kErrorInvalidParameter);
    return;
  }
  TLockScope lock(*FCompoundFileImpl, FClientHdl, true);
  if (!lock) {
    // A busy container raises, as any file system whose size cannot be
    // set does: a refused cut taken for made would let an undo log that
    // is still whole count as emptied.
    Fail(kResultLockRefused);
    throw EInOutError(u"Cannot set end of of file", -kResultLockRefused);
  }
  if (!Lookup(handle, slot)) return;
  if (slot.File->GetSize() != size) slot.File->SetSize(size);
}

bool TmkCompoundFileIntf::EndOfFile(int32_t handle, int64_t pos) {
  CheckOpen(false);
  THandleSlot slot;
  if (!Lookup(handle, slot)) return true;
  TLockScope lock(*FCompoundFileImpl, FClientHdl, false);
  if (!lock) return Fail(kResultLockRefused), true;
  if (!Lookup(handle, slot)) return true;
  return pos >= slot.File->GetSize();
}

void TmkCompoundFileIntf::CloseFile(int32_t handle) {
  CheckOpen(false);
  TmkVirtualFile* file = nullptr;
  {
    std::lock_guard<std::mutex> guard(FSync);
    const int64_t index = int64_t{handle} - kFirstHandle;
    if (index >= 0 && index < static_cast<int64_t>(FFileHandles.size()))
      file = std::exchange(FFileHandles[static_cast<size_t>(index)].File, nullptr);
  }
  if (!file) {
    SetError(platform::os::kErrorInvalidHandle);
    return;
  }
  FCompoundFileImpl->ReleaseFile(*file);
}

bool TmkCompoundFileIntf::FlushFile(int32_t handle) {
  CheckOpen(false);
  THandleSlot slot;
  if (!Lookup(handle, slot)) return false;
  // Nothing can be cached for a handle that cannot write.
  if (!slot.CanWrite) return true;
  TLockScope lock(*FCompoundFileImpl, FClientHdl, true);
  if (!lock) return Fail(kResultLockRefused);
  if (!Lookup(handle, slot)) return false;
  FCompoundFileImpl->CommitFile(*slot.File);
  return true;
}

bool TmkCompoundFileIntf::SyncFile(int32_t handle) {
  CheckOpen(false);
  THandleSlot slot;
  if (!Lookup(handle, slot)) return false;
  // A user that cannot write has nothing cached to put on the disk.
  if (FReadOnly) return true;
  TLockScope lock(*FCompoundFileImpl, FClientHdl, true);
  if (!lock) return Fail(kResultLockRefused);
  if (!Lookup(handle, slot)) return false;
  if (FCompoundFileImpl->SyncThrough(slot.File)) return true;
  SetError(static_cast<int32_t>(platform::os::GetLastOSError()));
  return false;
}

bool TmkCompoundFileIntf::SyncFolder(const String& fileName) {
  (void)fileName;
  return FlushAll(true);
}

bool TmkCompoundFileIntf::FlushFolder(const String& fileName) {
  (void)fileName;
  return FlushAll(false);
}

bool TmkCompoundFileIntf::FlushAll(bool Sync) {
  CheckOpen(false);
  if (FReadOnly) return true;
  TLockScope lock(*FCompoundFileImpl, FClientHdl, true);
  if (!lock) return Fail(kResultLockRefused);
  if (!Sync) {
    FCompoundFileImpl->FlushAll();
    return true;
  }
  if (FCompoundFileImpl->SyncThrough(nullptr)) return true;
  SetError(static_cast<int32_t>(platform::os::GetLastOSError()));
  return false;
}

void TmkCompoundFileIntf::KeepDurable() {
  CheckOpen(false);
  FCompoundFileImpl->KeepDurable();
}

int32_t TmkCompoundFileIntf::LockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) {
  (void)startPos;
  (void)endPos;
  CheckOpen(writeLock);
  THandleSlot slot;
  if (!Lookup(handle, slot)) return -1;
  const bool granted =
      writeLock ? FCompoundFileImpl->BeginWrite(FClientHdl) : FCompoundFileImpl->BeginRead(FClientHdl);
  if (!granted) SetError(platform::os::kErrorSharingViolation);
  return granted ? 1 : 0;
}

void TmkCompoundFileIntf::UnlockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) {
  (void)startPos;
  (void)endPos;
  CheckOpen(false);
  THandleSlot slot;
  if (!Lookup(handle, slot)) return;
  writeLock ? FCompoundFileImpl->EndWrite(FClientHdl) : FCompoundFileImpl->EndRead(FClientHdl);
}

bool TmkCompoundFileIntf::CreateDir(const String& dirPath) {
  CheckOpen(true);
  return Fail(FCompoundFileImpl->CreateDir(FClientHdl, dirPath));
}

bool TmkCompoundFileIntf::RemoveDir(const String& dirPath) {
  CheckOpen(true);
  return Fail(FCompoundFileImpl->RemoveDir(FClientHdl, dirPath));
}

bool TmkCompoundFileIntf::FindFirstFile(const String& path, int32_t attr, TmkFindFileRec& findFileRec) {
  CheckOpen(false);
  const int32_t result = FCompoundFileImpl->FindFirstFile(FClientHdl, path, attr, findFileRec);
  SetError(result < 0 ? -result : 0);
  return result == 1;
}

bool TmkCompoundFileIntf::FindNextFile(TmkFindFileRec& findFileRec) {
  CheckOpen(false);
  const int32_t result = FCompoundFileImpl->FindNextFile(FClientHdl, findFileRec);
  SetError(result < 0 ? -result : 0);
  return result == 1;
}

void TmkCompoundFileIntf::FindFileClose(TmkFindFileRec& findFileRec) {
  SetError(0);
  if (IsOpen()) FCompoundFileImpl->FindFileClose(FClientHdl, findFileRec);
}

bool TmkCompoundFileIntf::DeleteFile(const String& fileName) {
  CheckOpen(true);
  return Fail(FCompoundFileImpl->DeleteFile(FClientHdl, fileName));
}

bool TmkCompoundFileIntf::RenameFile(const String& oldName, const String& newName) {
  CheckOpen(true);
  return Fail(FCompoundFileImpl->RenameFile(FClientHdl, oldName, newName));
}

String TmkCompoundFileIntf::ExpandFileName(const String& fileName) {
  return TmkCompoundFileImpl::ExpandFileName(fileName);
}

// ---------------------------------------------------------------------------
// Compaction, check and export

namespace {
// The container's name with a tag in front of its extension (base.qvld ->
// base.tmp.qvld); a name without extension gets the tag as its extension.
String WithTagBeforeExt(const String& fileName, StringView tag) {
  const String ext = platform::os::ExtractFileExt(fileName);
  return fileName.substr(0, fileName.size() - ext.size()) + String(tag) + ext;
}
}  // namespace

String TmkCompoundFileIntf::CompressTempFileName(const String& fileName) {
  return WithTagBeforeExt(fileName, u".tmp");
}

String TmkCompoundFileIntf::CompressBackupFileName(const String& fileName) {
  return WithTagBeforeExt(fileName, u".bak");
}

void TmkCompoundFileIntf::Compress() {
  CheckOpen(true);
  // Objects only looked up are no open files; handles are.
  if (FCompoundFileImpl->HasOpenHandles()) throw EmkCompoundFileError(u"Cannot compress with open files.");
  const String tmpName = CompressTempFileName(FFileName);
  const String bakName = CompressBackupFileName(FFileName);
  TmkCompoundFileIntf tmp;
  tmp.SetFileName(tmpName);
  tmp.SetSharedAccess(false);
  tmp.SetPhysicallyExclusive(true);
  tmp.SetPageSize(FPageSize);
  try {
    tmp.NewFile();
    tmp.Open();
    tmp.CopyFrom(*this, u"\\", u"\\");
    tmp.Close();
    platform::os::DeleteFile(bakName);  // a failure shows in the rename below
    Close();
    if (!FRenameFile(FFileName, bakName)) {
      Open();
      throw EmkCompoundFileError(Format(u"Cannot rename compound file \"%s\".", {bakName}));
    }
    if (!FRenameFile(tmpName, FFileName)) {
      // The previous file goes back under its own name and opens again;
      // should that fail too, it still lies whole under the backup name.
      if (FRenameFile(bakName, FFileName)) Open();
      throw EmkCompoundFileError(Format(u"Cannot rename compound file \"%s\".", {FFileName}));
    }
    Open();
  } catch (...) {
    try {
      tmp.Close();
    } catch (...) {
    }
    if (platform::os::FileExists(tmpName)) platform::os::DeleteFile(tmpName);
    throw;
  }
}

int32_t TmkCompoundFileIntf::PerformCheck(const TmkCompoundFileDefectEvent& onDefect) {
  if (IsOpen())
    throw EInOutError(Format(u"Compound file %s must not be open in order to perform check.", {FFileName}), 0);
  // Read-only, so that the check changes nothing (not even a repair).
  auto impl = std::make_unique<TmkCompoundFileImpl>(FFileName, true, true);
  const int32_t client = impl->TakeClientHandle();
  impl->Open(client);
  struct TCloser {
    TmkCompoundFileImpl& Impl;
    int32_t Client;
    ~TCloser() {
      try {
        Impl.GiveBackClientHandle(Client);
        Impl.Close(Client);
      } catch (...) {
      }
    }
  } closer{*impl, client};
  return impl->PerformCheck(client, onDefect);
}

void TmkCompoundFileIntf::ExportFile(const String& filePath, const String& target) {
  CheckOpen(false);
  FCompoundFileImpl->ExportFile(FClientHdl, filePath, target);
}

void TmkCompoundFileIntf::ExportFiles(const String& mask, const String& dirName, bool recurse) {
  (void)recurse;  // entries of subdirectories are not exported
  CheckOpen(false);
  FCompoundFileImpl->ExportFiles(FClientHdl, mask, dirName);
}

}  // namespace engine
