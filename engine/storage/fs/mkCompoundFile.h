// The file system inside a compound container: virtual files as chains of
// 8192-byte tiles with their caches, directories and tile allocation, the
// sharing between users, threads and processes (lock table, lock bytes, lock
// thread, the write mark and the repair after a dead writer), and
// maintenance (compaction, consistency check, export).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/storage/base/mkUtils.h"
#include "engine/storage/fs/mkCompoundFileFormat.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "platform/os/File.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::StringView;

// Structural faults of a container (damaged chains, failed tile writes,
// unbalanced lock calls).
class EmkCompoundFileError : public platform::rtl::Exception {
 public:
  explicit EmkCompoundFileError(String message, int16_t code = 0)
      : Exception(std::move(message)), FCode(code) {}
  static EmkCompoundFileError CreateQvlFmt(int16_t code, StringView msg,
                                           platform::rtl::FormatArgs args);
  int16_t Code() const { return FCode; }

 private:
  int16_t FCode;
};

// Receives each defect PerformCheck finds (and each step of a repair after
// an interrupted writer): the file path concerned and the message.
using TmkCompoundFileDefectEvent = std::function<void(const String& FilePath, const String& Msg)>;

// Clean tiles a container object keeps cached at most (changed tiles are
// never dropped): the page manager above keeps the pages that matter.
inline constexpr size_t kmkCleanTileCacheLimit = 1024;

enum TmkFilePageFlag : uint8_t {
  fpfUnused = 0x01,
  fpfNew = 0x02,  // tile not yet allocated
  fpfModified = 0x04,
  fpfLocked = 0x08,  // never given up by a commit (the header tile)
};
using TmkFilePageFlags = uint8_t;

class TmkCompoundFileImpl;
class TmkVirtualFile;

// One cached tile of a virtual file.
struct TmkTileSlot {
  int32_t TileNo = kmkFreeListEnd;  // negative: not yet allocated
  int64_t StartPos = INT64_MIN;     // file offset of the tile's first byte
  TmkFilePageFlags Flags = 0;
  std::unique_ptr<uint8_t[]> Data;  // kmkTileSize bytes
  uint64_t Age = 0;                 // place in the file's slot list: larger is newer
  TmkVirtualFile* Owner = nullptr;
  // Place in the container's list of clean tiles (oldest use first).
  std::list<TmkTileSlot*>::iterator CleanPos;
  bool InCleanList = false;
};

class TmkVirtualDirectory;
struct TmkCompoundFileRegistry;

// A virtual file: a tile chain and a size, with its cached tiles. Callers
// hold the container's critical section.
class TmkVirtualFile {
 public:
  TmkVirtualFile(TmkCompoundFileImpl& compoundFile, TmkVirtualDirectory* directory,
                 int32_t dirIndex, int32_t startPageNo, int64_t size);
  TmkVirtualFile(const TmkVirtualFile&) = delete;
  TmkVirtualFile& operator=(const TmkVirtualFile&) = delete;
  virtual ~TmkVirtualFile();

  // Bytes copied; 0 for a position outside the file.
  int32_t Read(void* data, int32_t count, int64_t pos);
  // count, or 0 for a position outside the file (files grow only at the end).
  int32_t Write(const void* data, int32_t count, int64_t pos);
  // Writes new and modified tiles; with release the unlocked slots are given up.
  void Commit(bool release);
  // Commits and stores first tile and size where the file is recorded.
  virtual void UpdateEntry();
  // Drops every cached tile, modified ones included.
  virtual void Discard();
  // Cuts or extends the chain to newSize bytes.
  void SetSize(int64_t newSize);
  int64_t GetSize();
  int32_t StartPageNo();
  bool HasPendingChanges() const;

  TmkVirtualDirectory* Directory() const { return FDirectory; }
  int32_t DirIndex() const { return FDirIndex; }
  int32_t RefCount() const { return FRefCount; }
  void AddRef() { ++FRefCount; }
  int32_t DecRef() { return --FRefCount; }
  // Nesting depth: 0 for the master file and the root directory.
  int32_t Depth() const;
  virtual bool IsDirectory() const { return false; }

 protected:
  friend class TmkCompoundFileImpl;

  TmkTileSlot& GetSlot(int64_t pos, bool forWrite);
  // A new slot: zero-filled for a tile not yet allocated (tileNo < 0),
  // else to be filled by LoadTile.
  TmkTileSlot& TakeSlot(int32_t tileNo, int64_t startPos);
  // Gives the slot up (it is freed).
  void UnuseSlot(TmkTileSlot& slot);
  void MarkModified(TmkTileSlot& slot);
  // Keeps the slot cached until the file object goes (the header tile).
  void LockSlot(TmkTileSlot& slot);
  void LoadTile(TmkTileSlot& slot);
  void CommitTile(TmkTileSlot& slot);
  // The tile of the index-th place of the chain (through the tile index).
  int32_t TileAt(int64_t index);
  // Tiles of the whole chain, walked to its end.
  const std::vector<int32_t>& WholeChain();
  // One more tile of the chain into the index, or FChainComplete at its end.
  void ExtendIndex();
  void DropTileIndex();
  // Reads size and first tile from the directory entry when unknown.
  void EnsureKnown();
  void DropSlotsFrom(int64_t tileIndex);

  TmkCompoundFileImpl& FCompoundFile;
  TmkVirtualDirectory* FDirectory;
  int32_t FDirIndex;
  int32_t FStartPageNo;
  int64_t FSize;  // negative: unknown, read from the entry when needed
  // Slots, owned by tile index; new and modified ones also by age
  // (committed from the oldest). Clean ones are also in the container's
  // list of clean tiles, which bounds their number.
  uint64_t FNextAge = 1;
  std::map<int64_t, std::unique_ptr<TmkTileSlot>> FPageSlotHashList;
  std::map<uint64_t, TmkTileSlot*> FDirtySlots;
  bool FCommitting = false;
  int32_t FRefCount = 0;
  // The chain as far as it is known: FTileIndex[i] is its i-th tile. Dropped
  // on discard; kept in step with allocation and cutting.
  std::vector<int32_t> FTileIndex;
  std::unordered_set<int32_t> FTileSet;  // the same tiles, to catch loops
  bool FChainComplete = false;  // FTileIndex ends at the chain's last tile
  bool FExtending = false;
};

// The master file: header area and allocation table, chain from tile 0.
class TmkMasterFile : public TmkVirtualFile {
 public:
  explicit TmkMasterFile(TmkCompoundFileImpl& compoundFile, int64_t size);
  void UpdateEntry() override;
  void Discard() override;
  // The tile that holds byte pos of the chain starting at startTileNo,
  // following the allocation table.
  int32_t CalcTileNo(int32_t startTileNo, int64_t pos);
};

// A directory: an array of 109-byte entries.
class TmkVirtualDirectory : public TmkVirtualFile {
 public:
  using TmkVirtualFile::TmkVirtualFile;
  bool IsDirectory() const override { return true; }
  void UpdateEntry() override;
  void Discard() override;

  int32_t EntryCount();
  TmkDirEntry ReadEntry(int32_t index);
  void WriteEntry(int32_t index, const TmkDirEntry& entry);
  // Index of the entry named name, -1 when there is none.
  int32_t FindEntry(const AnsiString& name);
  // Index of the first entry after 'after' that matches pattern, -1 when none.
  int32_t FindMatch(const AnsiString& pattern, int32_t after);
  // Stores entry in the first cleared slot or appends it; returns its index.
  int32_t AddEntry(const TmkDirEntry& entry);
  // True when some entry has a name.
  bool HasNamedEntries();
  bool IsRoot() const { return FDirectory == nullptr; }
};

enum class TmkPhysicalLockType { pltNone, pltRead, pltWrite };

// Read and write counts of one user; both -1 mark a free slot.
struct TmkLockCounts {
  int16_t ReadCount = -1;
  int16_t WriteCount = -1;
};

// Flushes and downgrades the container's OS lock every 50 ms when idle.
class TmkCompoundFileThread {
 public:
  explicit TmkCompoundFileThread(TmkCompoundFileImpl& compoundFile);
  ~TmkCompoundFileThread();
  // Stops the thread and waits for it; rethrows nothing.
  void StopAndWait();
  // The exception that ended the thread, if any.
  std::exception_ptr Failure() const { return FFailure; }

 private:
  void Execute(std::stop_token stop);

  TmkCompoundFileImpl& FCompoundFile;
  std::exception_ptr FFailure;
  std::jthread FThread;
};

// One open container file in the process, shared by its users (clients).
// Every table it keeps is guarded by its critical section.
class TmkCompoundFileImpl {
 public:
  TmkCompoundFileImpl(const String& fileName, bool readOnly, bool exclusive);
  TmkCompoundFileImpl(const TmkCompoundFileImpl&) = delete;
  TmkCompoundFileImpl& operator=(const TmkCompoundFileImpl&) = delete;
  ~TmkCompoundFileImpl();

  // Writes a new, empty container at fileName.
  static void NewFile(const String& fileName);

  // Opens the container file and reads its header; starts the lock thread.
  // A writable container left by an interrupted writer is repaired first
  // when the write lock can be had.
  void Open(int32_t clientHdl);
  // Stops the lock thread, flushes, gives the OS lock back and closes the file.
  void Close(int32_t clientHdl);
  bool IsOpen() const { return FHandle.Valid(); }
  const String& FileName() const { return FFileName; }
  bool ReadOnly() const { return FReadOnly; }
  bool Exclusive() const { return FExclusive; }
  // Open mode of the container file: 66, 2, 64 or 0 (read-write or read, shared or not).
  int32_t FileMode() const;
  // The header's tile count; 2 while no header is loaded.
  int32_t TileCount();
  // Length of the free list.
  int32_t FreePagesCount();
  // True when a file or directory object besides the master file and the root is registered.
  bool HasOpenFiles();
  // True when some file object has an open handle.
  bool HasOpenHandles();
  // Tiles cached by all file objects (clean ones are bounded by
  // kmkCleanTileCacheLimit).
  size_t CachedTileCount();
  // Device and inode of the open file (the process-wide registry's key).
  uint64_t Device() const { return FDevice; }
  uint64_t Inode() const { return FInode; }

  // Client handles: 1-based slots of the lock table.
  int32_t TakeClientHandle();
  // Frees the slot, giving back the logical locks the user still holds; the
  // caller is the thread that took them. True when it was the last slot in use.
  bool GiveBackClientHandle(int32_t clientHdl);
  // The user's receiver of repair reports (may be empty).
  void SetRepairEvent(int32_t clientHdl, TmkCompoundFileDefectEvent event);

  // Logical locks; a granted Begin keeps the critical section entered until
  // the matching End, which only that thread may call (another raises).
  bool BeginRead(int32_t clientHdl);
  bool BeginWrite(int32_t clientHdl);
  void EndRead(int32_t clientHdl);
  void EndWrite(int32_t clientHdl);
  TmkCriticalSection& CriticalSection() { return FCriticalSection; }
  TmkPhysicalLockType PhysicalLockType() const { return FPhysicalLockType; }
  int32_t LockPosition() const { return FLockPosition; }

  // Lock release step: downgrade an unused write lock (flushing every file),
  // give back an unused read lock. Caller holds the critical section.
  void ReleaseStep();

  // File and directory operations; 0 or a negated OS code (-2, -3, -32, -183, -1).
  int32_t CreateFile(int32_t clientHdl, const String& filePath, TmkVirtualFile** file);
  int32_t OpenFile(int32_t clientHdl, const String& filePath, TmkVirtualFile** file);
  int32_t CreateDir(int32_t clientHdl, const String& dirPath);
  int32_t RemoveDir(int32_t clientHdl, const String& dirPath);
  int32_t DeleteFile(int32_t clientHdl, const String& filePath);
  int32_t RenameFile(int32_t clientHdl, const String& oldName, const String& newName);
  // 1 found, 0 nothing matched, negative code.
  int32_t FindFirstFile(int32_t clientHdl, const String& path, int32_t attr,
                        TmkFindFileRec& findFileRec);
  int32_t FindNextFile(int32_t clientHdl, TmkFindFileRec& findFileRec);
  void FindFileClose(int32_t clientHdl, TmkFindFileRec& findFileRec);
  static String ExpandFileName(const String& fileName);
  // Drops a file object whose last handle was closed (runs the release step).
  void ReleaseFile(TmkVirtualFile& file);
  // Writes one file's cached changes to the container file at once, in an
  // order that a process killed between any two writes cannot break (see
  // the .cpp). Caller holds a write lock.
  void CommitFile(TmkVirtualFile& file);
  // CommitFile (FlushAll without a file), then the container synced, with
  // every entry written after the tiles it counts are on the disk: true
  // once synced.
  bool SyncThrough(TmkVirtualFile* file);
  // Writes the file's entry and each directory on the way up with theirs,
  // each followed by the allocation it took.
  void WriteEntryThrough(TmkVirtualFile& file);
  // First tile of a file, -1 when missing or not lockable.
  int32_t GetFirstPageNo(int32_t clientHdl, const String& filePath);
  int32_t GetFreeListPage();
  int32_t GetSuccessorPage(int32_t pageNo);
  void GetPageData(int32_t pageNo, std::vector<uint8_t>& data);

  // Walks the allocation table and the directory tree under a read lock and
  // reports every defect; returns their number.
  int32_t PerformCheck(int32_t clientHdl, const TmkCompoundFileDefectEvent& onDefect);
  // Copies one file (or a directory's entries) to the OS file target.
  void ExportFile(int32_t clientHdl, const String& filePath, const String& target);
  // Exports every entry of mask's directory that matches its file part to
  // dirName followed by the entry's name; names that could leave dirName
  // are refused before anything is written.
  void ExportFiles(int32_t clientHdl, const String& mask, const String& dirName);

  // The OS file system through which the container file is read, written
  // and synced (a test's records what reaches the disk); set before Open.
  // Without one the container keeps one of its own.
  void SetHostFileSystem(std::shared_ptr<TmkOSFileSystem> host) { FHost = std::move(host); }
  // From now on the container's own structure survives a power loss: the
  // write mark is on the disk before the first write it guards, and it
  // goes only once every write of its session is there. Without it no
  // write of the container is synced unless a user asks (SyncFile).
  void KeepDurable() { FDurable.store(true); }
  // Forces everything written to the container file onto the disk.
  bool SyncContainer();
  // Before an entry or the allocation table names tiles written since the
  // last sync, while a sync is due (a durable container, or a flush asked to
  // sync): the tiles go to the disk first. A power loss otherwise could keep
  // an entry that counts a tile whose new content never arrived, and the
  // file would read what an earlier file left in that tile.
  void SyncTilesBeforeEntries();
  // SyncContainer for a durable container (raises when it fails); nothing
  // otherwise.
  void SyncIfDurable();

  // Called before every write to the container file (tests stop a writer
  // at a chosen write with it).
  void SetWriteHook(std::function<void()> hook) { FWriteHook = std::move(hook); }
  // Called while a physical lock is traded for another and none is held
  // (tests let another process write there).
  void SetLockGapHook(std::function<void()> hook) { FLockGapHook = std::move(hook); }
  // Asked before every logical lock a user requests; true refuses it as a
  // container held by another process too long does (tests).
  void SetLockRefusalHook(std::function<bool(bool write)> hook) { FLockRefusalHook = std::move(hook); }
  // How many waits of the calling thread for any container's lock bytes
  // ran out so far (with the requests a refusal hook refused): a caller
  // whose operation failed tells a container that stayed busy beyond the
  // bounded wait from a failing file.
  static uint32_t LockRefusalsOfThisThread();

 private:
  friend class TmkVirtualFile;
  friend class TmkMasterFile;
  friend class TmkVirtualDirectory;
  friend class TmkCompoundFileThread;

  // Header fields in the cached header tile.
  int32_t HeaderField(int32_t offset);
  void SetHeaderField(int32_t offset, int32_t value, bool markModified = true);
  void SetTileCount(int32_t count);
  // Tiles the container file holds, from its size; and the check that tile
  // tileNo is one of them (or appended since), so that a damaged tile count
  // or tile number never stretches the file.
  void NoteFileTiles();
  // Raises when the first bytes of tileNo lie beyond the container file.
  void CheckReadable(int32_t tileNo, int64_t bytes);
  void CheckWithinFile(int32_t tileNo);
  TmkMasterFile& Master();
  TmkVirtualDirectory& RootDir();
  // Allocation-table entry of a tile (checked against the tile count).
  int32_t Successor(int32_t tileNo);
  void SetSuccessor(int32_t tileNo, int32_t next);
  bool IsDataTile(int32_t tileNo);
  // Extends the chain ending at last (negative: empty chain, then last
  // receives the first new tile) by n tiles; returns the new last tile.
  int32_t Allocate(int32_t& last, int32_t n, std::vector<int32_t>* added);
  // Puts a cut-off chain in front of the free list.
  void FreeChain(const std::vector<int32_t>& tiles);
  // Takes the container's last tiles off the free list while they are free.
  void TrimFreeTail();
  void SetOSFileSize();
  // Writes zeros over the given tiles where the container file holds them,
  // so that a reused tile never shows what it held before.
  void ZeroTiles(const std::vector<int32_t>& tiles);
  void BuildFreeIndex();
  void DropFreeIndex() { FFreeIndexValid = false; FFreePrev.clear(); }
  // Refuses a header or entry whose values cannot describe this container.
  void CheckHeader(const TmkCompoundHeader& header, bool onOpen);
  void CheckEntry(const TmkDirEntry& entry, int32_t dirIndex);

  // Reading and writing the container file. Every write goes through
  // WriteContainer / SizeContainer, which set the write mark first; every
  // transfer through the host file system's handle.
  int64_t ReadAt(void* data, int64_t count, int64_t offset);
  bool WriteAt(const void* data, int64_t count, int64_t offset);
  // The container file's size, -1 when it cannot be told.
  int64_t FileSize();
  void CloseHostFile() noexcept;
  void ReadTileRaw(int32_t tileNo, uint8_t* data);
  void WriteContainer(const void* data, int64_t count, int64_t offset, int32_t tileNo, int32_t reportStart);
  bool SizeContainer(int64_t size);
  // Puts the session's change counter and the write mark on disk (once per
  // session), before its first write.
  void MarkDiskChanges();
  // Clears the write mark once every change of the session is on disk.
  void EndDiskChanges();
  // Rebuilds the allocation of a container whose write mark a dead writer
  // left set; caller holds the physical write lock. Reports to clientHdl.
  void RepairAllocation(int32_t clientHdl);
  // At opening: repairs when the mark is set and the write lock can be had.
  void RepairOnOpen(int32_t clientHdl);
  // For a reader that finds the mark set: trades its read lock for the write
  // lock, repairs and takes the read lock back. False when the read lock is
  // refused or the mark is still set (no lock or the read lock held then).
  bool RepairForReader(int32_t clientHdl);
  // Takes the read lock back for this process's readers after a lock was
  // given up, repairing what a writer that died meanwhile left; raises when
  // that cannot be done.
  void RetakeReadLock();
  void Report(int32_t clientHdl, const String& filePath, const String& msg);

  // The bounded list of clean cached tiles.
  void NoteClean(TmkTileSlot& slot);
  void ForgetClean(TmkTileSlot& slot);
  void TouchClean(TmkTileSlot& slot);
  // Gives up the least recently used clean tiles beyond the bound (never keep).
  void TrimCleanTiles(const TmkTileSlot* keep);

  // Path resolution.
  TmkVirtualDirectory* ResolveDirectory(const String& dirPath);
  TmkVirtualFile* ResolveFile(const String& filePath);
  TmkVirtualFile* FindRegistered(TmkVirtualDirectory* dir, int32_t dirIndex);
  TmkVirtualFile* RegisterEntry(TmkVirtualDirectory& dir, int32_t dirIndex, const TmkDirEntry& entry);
  int32_t Register(std::unique_ptr<TmkVirtualFile> file);
  bool IsRegistered(const TmkVirtualFile* file) const;
  bool IsDescendant(const TmkVirtualFile& file, const TmkVirtualFile& dir) const;
  // True when the object and, for a directory, every registered descendant
  // have no open handle.
  bool CanDrop(const TmkVirtualFile& file) const;
  // Unregisters the object (a directory with its descendants), writing any
  // change it still caches.
  void Drop(TmkVirtualFile& file);
  void DiscardAll();
  void FlushAll();
  void CheckOpen(bool forWriting);
  void ExportObject(TmkVirtualFile& file, const String& target);

  // Physical locks on the lock bytes: a read byte, or all of them. Each
  // waits within a bound (about 1.5 s), holding a waiting mark while it
  // waits. With queue set (no user of this process holds a logical lock,
  // so nobody waits for this one), the processes that wait already for a
  // lock that this one would keep out go first, for at most a turn: a
  // process that gives its lock up and asks again at once never takes it
  // from under their nose.
  bool TakePhysicalReadLock(bool queue);
  bool TakePhysicalWriteLock(bool queue);
  bool WaitPhysical(bool write, bool queue);
  // One attempt at a read byte (any of the ten) or at all the lock bytes.
  bool TryPhysical(bool write);
  bool LockReadByte(int32_t pos);
  // True when another process (or container object) waits for a lock that
  // one of this kind keeps out: a reader keeps writers out, a writer anybody.
  bool OthersWaitFor(bool write);
  // The waiting mark: a byte of the kind's range, -1 when none could be had.
  int32_t PlaceWaitMark(bool write);
  void RemoveWaitMark(int32_t byte);
  // Sleeps about napUs and lets the next nap be longer, up to a bound.
  void Nap(int32_t& napUs);
  void GiveBackPhysicalLock();
  // Called by the lock thread when it found the container busy: asks for
  // the turn once the physical lock has been held for one.
  void NoteBusyTick();
  // At the end of the last logical lock, once a turn is due: the physical
  // lock goes (as the release step gives it) when another process waits.
  void YieldTurn();
  // The refresh step; true when the write mark is set on disk.
  bool Refresh();
  TmkLockCounts& Counts(int32_t clientHdl);
  bool Begin(int32_t clientHdl, bool write);
  bool Grant(int32_t clientHdl, bool write);
  void End(int32_t clientHdl, bool write);
  void NoteGranted();
  void NoteReleased(int32_t count);
  bool AnyWriter(int32_t exceptClient);
  bool AnyUser(int32_t exceptClient);
  bool AnyReader();

  String FFileName;
  int32_t FTileSize = kmkTileSize;
  // The container file: its share mode, identity and lock bytes; the
  // transfers go through FHost's handle on the same open file.
  platform::os::TFileHandle FHandle;
  std::shared_ptr<TmkOSFileSystem> FHost;
  int32_t FHostFile = -1;
  std::atomic<bool> FDurable{false};
  // A synced flush is under way: entries wait for the tiles they count.
  bool FSyncing = false;
  // File or directory tiles written since the container was last synced.
  bool FTilesUnsynced = false;
  // Owning list: 0 the master file, 1 the root directory, then looked-up or
  // opened files; empty slots are reused.
  std::vector<std::unique_ptr<TmkVirtualFile>> FVirtualFiles;
  std::vector<TmkLockCounts> FLocks;
  std::vector<TmkCompoundFileDefectEvent> FRepairEvents;  // by client slot, as FLocks
  int32_t FLockPosition = kmkLockBytesStart;
  TmkPhysicalLockType FPhysicalLockType = TmkPhysicalLockType::pltNone;
  // Ranges held for the current physical lock.
  std::vector<std::pair<uint64_t, uint64_t>> FHeldRanges;
  // When the physical lock was taken (steady clock, in ns; 0 while none is
  // held), and the lock thread's request that it go at the end of the next
  // use, when another process waits: both read by the lock thread without
  // the critical section.
  std::atomic<int64_t> FHeldSinceNs{0};
  std::atomic<bool> FTurnDue{false};
  // The file cannot carry exclusive locks here (no write access): a reader
  // byte is locked shared, so readers beyond ten share bytes.
  bool FSharedReadBytes = false;
  bool FReadOnly;
  bool FExclusive;
  char16_t FDelimiter = u'\\';
  std::unique_ptr<TmkCompoundFileThread> FCompoundFileThread;
  TmkCriticalSection FCriticalSection;
  // Logical locks granted and not yet ended, and the thread that holds them
  // (it holds the critical section meanwhile). The count is guarded by the
  // section; the holder is read without it by End's thread check.
  int32_t FGrantedCount = 0;
  std::atomic<std::thread::id> FLockHolder{};
  TmkTileSlot* FHeaderSlot = nullptr;
  // Tiles the container file holds or that this object appended to it.
  int64_t FFileTiles = 0;
  // Free list index: tile -> predecessor in the list (kmkFreeListEnd for the head).
  std::unordered_map<int32_t, int32_t> FFreePrev;
  bool FFreeIndexValid = false;
  // Clean cached tiles of every file object, least recently used first.
  std::list<TmkTileSlot*> FCleanTiles;
  // The write mark is on disk for the current write session.
  bool FDiskChangesMarked = false;
  std::function<void()> FWriteHook;
  std::function<void()> FLockGapHook;
  std::function<bool(bool write)> FLockRefusalHook;
  uint64_t FDevice = 0;
  uint64_t FInode = 0;
  std::mt19937 FRandom;
  // Users that share this object through the process-wide list (guarded by
  // the list's own mutex); 0 for an object that is not in the list.
  int32_t FRegisteredUsers = 0;
  friend class TmkCompoundFileIntf;
  friend struct TmkCompoundFileRegistry;
};

// Start-up and shut-down of the process-wide list of shared containers. The
// library's shut-down calls Finalize after the page manager has closed every
// registered container.
void InitializeCompoundFiles();
void FinalizeCompoundFiles();

// Renames an OS file; false with the OS last error on failure.
using TmkRenameFunction = std::function<bool(const String& oldName, const String& newName)>;

// The TmkFileSystem of a single-file database. One object may be used by
// several threads: its handle table and last errors are guarded, and the
// last error is kept per thread, as the OS keeps it for the OS file system.
class TmkCompoundFileIntf : public TmkFileSystem {
 public:
  TmkCompoundFileIntf();
  ~TmkCompoundFileIntf() override;

  // True unless the file can be read and does not start with the magic.
  static bool IsCompoundFile(const String& fileName);
  // Creates a new container under FileName; needs no open object.
  void NewFile();
  bool HasOpenFiles();
  bool BeginRead();
  bool BeginWrite();
  void EndRead();
  void EndWrite();

  const String& FileName() const { return FFileName; }
  void SetFileName(const String& value) { FFileName = value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool value) { FExclusive = value; }
  bool SharedAccess() const { return FSharedAccess; }
  // Raises EInOutError while open.
  void SetSharedAccess(bool value);
  bool IsOpen() const { return FCompoundFileImpl != nullptr; }
  int32_t ClientHdl() const { return FClientHdl; }
  int32_t PageCount();
  int32_t FreePagesCount();
  // The shared container object (diagnostics and tests); null when closed.
  TmkCompoundFileImpl* Impl() const { return FCompoundFileImpl.get(); }
  // Tests: called with the container object of every container file this
  // process opens anew, before any user works on it (null: none).
  static void SetOpenHook(std::function<void(TmkCompoundFileImpl&)> Hook);
  // Receives the steps of a repair after an interrupted writer; set before
  // Open. Called inside the container's lock: it must not use this container.
  void SetOnRepair(TmkCompoundFileDefectEvent event) { FOnRepair = std::move(event); }
  // How Compress renames OS files (tests inject failures).
  void SetRenameFunction(TmkRenameFunction rename) { FRenameFile = std::move(rename); }

  int32_t GetFreeListPage();
  int32_t GetSuccessorPage(int32_t pageNo);
  int32_t GetFirstPageNo(const String& filePath);
  void GetPageData(int32_t pageNo, std::vector<uint8_t>& data);

  // Rewrites the container into a fresh file without free tiles; the
  // previous file stays under the backup name (base.bak.qvld). Raises with
  // open files; on failure nothing is lost and the container is open again.
  void Compress();
  // The files Compress makes beside a container: the new one it writes
  // (base.tmp.qvld) and the backup of the previous one (base.bak.qvld).
  static String CompressTempFileName(const String& fileName);
  static String CompressBackupFileName(const String& fileName);
  // Checks the closed container through a private, exclusive, read-only
  // object; returns the number of defects, each passed to onDefect.
  int32_t PerformCheck(const TmkCompoundFileDefectEvent& onDefect);
  void ExportFile(const String& filePath, const String& target);
  void ExportFiles(const String& mask, const String& dirName, bool recurse);

  String GetBaseDirectory() override { return u"\\"; }
  int32_t GetPageSize() override { return kmkTileSize; }
  void SetPageSize(int32_t value) override { FPageSize = value; }
  void SetLastError(int32_t code) override { SetError(code); }
  void Open() override;
  void Close() override;
  bool SupportsExclusiveFiles() override { return false; }
  // The calling thread's last error; reset to 0 by reading it.
  int32_t GetLastError() override;
  int32_t CreateFile(const String& filePath) override;
  int32_t OpenFile(const String& filePath, int32_t mode) override;
  int32_t FileRead(int32_t handle, int64_t pos, void* data, int32_t count) override;
  int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) override;
  int64_t GetFileSize(int32_t handle) override;
  // Cuts or extends the file (the container allocates the tiles).
  void SetFileSize(int32_t handle, int64_t size) override;
  bool EndOfFile(int32_t handle, int64_t pos) override;
  void CloseFile(int32_t handle) override;
  // Writes the file's cached tiles and what finds them in the container
  // now (see TmkCompoundFileImpl::CommitFile).
  bool FlushFile(int32_t handle) override;
  // FlushFile, then the container file onto the disk.
  bool SyncFile(int32_t handle) override;
  // Every cached change of the container (its folders' entries among
  // them), then the container file onto the disk.
  bool SyncFolder(const String& fileName) override;
  bool FlushFolder(const String& fileName) override;
  // See TmkCompoundFileImpl::SetHostFileSystem; set before Open. A user
  // that finds the container open already shares its host.
  void SetHostFileSystem(std::shared_ptr<TmkOSFileSystem> host) { FHost = std::move(host); }
  // See TmkCompoundFileImpl::KeepDurable; the container object keeps it
  // for every user.
  void KeepDurable();
  int32_t LockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) override;
  // Raises when called from a thread other than the one that locked.
  void UnlockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) override;
  bool CreateDir(const String& dirPath) override;
  bool RemoveDir(const String& dirPath) override;
  bool FindFirstFile(const String& path, int32_t attr, TmkFindFileRec& findFileRec) override;
  bool FindNextFile(TmkFindFileRec& findFileRec) override;
  void FindFileClose(TmkFindFileRec& findFileRec) override;
  bool DeleteFile(const String& fileName) override;
  int32_t Clear() override { return 0; }
  bool RenameFile(const String& oldName, const String& newName) override;
  String ExpandFileName(const String& fileName) override;

 private:
  // An open virtual file and the access its open mode allows.
  struct THandleSlot {
    TmkVirtualFile* File = nullptr;
    bool CanWrite = false;
  };

  void CheckOpen(bool forWriting);
  // FlushFolder's and SyncFolder's work: the container's cached directory
  // and files through to the OS, with Sync onto the disk too.
  bool FlushAll(bool Sync);
  std::shared_ptr<TmkCompoundFileImpl> FindShared(TmkCompoundFileRegistry& registry);
  // Copies the slot of an open handle; false with last error 6 otherwise.
  bool Lookup(int32_t handle, THandleSlot& slot);
  // Takes the lowest free handle.
  int32_t AddHandle(TmkVirtualFile* file, bool canWrite);
  bool Fail(int32_t result);
  void SetError(int32_t code);

  std::shared_ptr<TmkCompoundFileImpl> FCompoundFileImpl;
  int32_t FClientHdl = 0;
  bool FReadOnly = false;
  bool FExclusive = false;
  // Guards FFileHandles and FLastErrors; never held while waiting for the
  // container's critical section.
  std::mutex FSync;
  std::vector<THandleSlot> FFileHandles;  // handle h at index h - 32; closed slots are reused
  std::unordered_map<std::thread::id, int32_t> FLastErrors;
  char16_t FDelimiter = u'\\';
  int32_t FPageSize = kmkTileSize;
  String FFileName;
  bool FSharedAccess = true;
  TmkCompoundFileDefectEvent FOnRepair;
  TmkRenameFunction FRenameFile;
  std::shared_ptr<TmkOSFileSystem> FHost;
};

}  // namespace engine
