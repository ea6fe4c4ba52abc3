// The process-wide page manager: registered file systems, the storages shared
// by all sessions, one tile cache with a common memory limit and recycled page
// buffers, per-tile encryption; client storages and page sites on top of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/storage/fs/mkFileSystem.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/OwnedMutex.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;

class TmkLog;
class TmkCryptor;
class TQvlEncryption;
class TQvlPageManager;
class TQvlStorage;
class TQvlClientStorage;
class TQvlStoragePageSite;

using platform::rtl::Exception;
QVL_DECLARE_EXCEPTION(EQvlPageManager, Exception);
QVL_DECLARE_EXCEPTION(EQvlPMStorageNotFound, EQvlPageManager);
QVL_DECLARE_EXCEPTION(EQvlPMStorageAccessDenied, EQvlPageManager);

// What a flush of a storage is about to do to its file: the byte ranges of
// the pages it writes and the size it gives the file.
struct TQvlPendingWrite {
  TmkFileSystem* FileSystem = nullptr;
  int32_t FileHdl = -1;
  // The storage's file name in FileSystem.
  const String* FileName = nullptr;
  // The unit of the file's pages (and of its encryption).
  int32_t TileSize = 0;
  // The size the file gets before the pages are written; -1 when it stays.
  int64_t NewSize = -1;
  // [start, end) in bytes, one range per page written.
  std::vector<std::pair<int64_t, int64_t>> Ranges;
  // Something was written to the file since this process last synced it:
  // its present content may not be on the disk yet.
  bool Unsynced = false;
};

// What must reach its own file before any modified page of a storage is
// written: the undo log of a table whose pages those are. Registered with
// the storage by a weak reference, so that a log that is gone drops out.
class IQvlWriteAhead {
 public:
  virtual ~IQvlWriteAhead() = default;
  // Writes (and hands to the file system) what is still held back, and
  // whatever it must keep of the file's present content before Write
  // changes it; false when that failed, and the pages must then stay
  // unwritten.
  virtual bool WriteAhead(const TQvlPendingWrite& Write) = 0;
};

// 1-based storage handle; 0 means none.
using TQvlStorageHdl = int32_t;

// Free page buffers are kept in size classes of this granularity.
inline constexpr int32_t kQvlSizeClassBytes = 8192;
// Open modes of storage files.
inline constexpr int32_t kQvlModeExclusiveRead = fmShareExclusive | fmOpenRead;         // 16
inline constexpr int32_t kQvlModeExclusiveReadWrite = fmShareExclusive | fmOpenReadWrite;  // 18
inline constexpr int32_t kQvlModeSharedRead = fmShareDenyNone | fmOpenRead;              // 64
inline constexpr int32_t kQvlModeSharedReadWrite = fmShareDenyNone | fmOpenReadWrite;     // 66
// Subsystem text of the page manager's log entries.
inline constexpr char16_t kQvlPageManagerLogSource[] = u"Page Manager";

// Buffers of one size class (kQvlSizeClassBytes) for cached pages, carved
// from 2 MiB blocks that the system may back with huge pages, so that a new
// tile does not pay a memory fault of its own. A buffer given back is taken
// again by the next page; a block whose buffers are all back goes back to
// the system. Used under the page-manager lock.
class TQvlPageBufferPool {
 public:
  TQvlPageBufferPool() = default;
  TQvlPageBufferPool(const TQvlPageBufferPool&) = delete;
  TQvlPageBufferPool& operator=(const TQvlPageBufferPool&) = delete;
  // A buffer of kQvlSizeClassBytes; its bytes are undefined unless zeroed
  // is set (a buffer never handed out before: the system gave it zeroed).
  uint8_t* Take(bool* zeroed = nullptr);
  void Give(uint8_t* buffer);

 private:
  struct TBlockFree {
    void operator()(uint8_t* block) const;
  };
  struct TBlock {
    std::unique_ptr<uint8_t, TBlockFree> Memory;
    int32_t Taken = 0;
  };
  // Blocks by their (aligned) address.
  std::unordered_map<uintptr_t, TBlock> FBlocks;
  // Buffers given back, taken first (their memory is already mapped in).
  std::vector<uint8_t*> FFree;
  // Buffers of new blocks never handed out yet: still zero.
  std::vector<uint8_t*> FUnused;
};

// Gives a page buffer back to its pool, or frees it when it has none.
struct TQvlPageBufferRelease {
  TQvlPageBufferPool* Pool = nullptr;
  void operator()(uint8_t* buffer) const {
    if (Pool)
      Pool->Give(buffer);
    else
      delete[] buffer;
  }
};
using TQvlPageBuffer = std::unique_ptr<uint8_t[], TQvlPageBufferRelease>;

// One cached page: k consecutive tiles of a storage, always plain (decrypted)
// data. Client handle 0: clean; > 0: modified by that client; -1: stale.
class TQvlStoragePage {
 public:
  explicit TQvlStoragePage(TQvlPageManager* pageManager, int32_t memorySize);
  TQvlStoragePage(const TQvlStoragePage&) = delete;
  TQvlStoragePage& operator=(const TQvlStoragePage&) = delete;

  uint8_t* Memory() const { return FMemory.get(); }
  int32_t MemorySize() const { return FMemorySize; }
  int32_t ClientHdl() const { return FClientHdl.load(std::memory_order_relaxed); }
  bool IsStale() const { return ClientHdl() < 0; }
  bool IsModified() const { return ClientHdl() > 0; }
  uint32_t StorageHdl() const { return FStorageHdl; }
  int32_t TileNo() const { return FTileNo; }
  int32_t Locks() const { return FLocks; }
  // Times the page was found in the cache since it was loaded or last aged
  // (at most kMaxUses): the cache gives up the least used pages first.
  int32_t Uses() const { return FUses; }
  static constexpr uint8_t kMaxUses = 3;
  // The page manager's load count when the page was last loaded or found.
  uint64_t UsedAt() const { return FUsedAt; }
  TQvlPageManager* PageManager() const { return FPageManager; }
  // Changed only under the page-manager lock.
  void SetClientHdl(int32_t value) { FClientHdl.store(value, std::memory_order_relaxed); }

 private:
  friend class TQvlPageManager;
  friend class TQvlStorage;
  friend class TQvlClientStorage;
  friend class TQvlStoragePageSite;

  // Grows the buffer to newSize bytes; the new part is zero. Returns the
  // old buffer, so that a caller can undo the growth.
  TQvlPageBuffer Enlarge(int32_t newSize);
  // True when the buffer is known to be zero (and was never used).
  bool TakeZeroed() { return std::exchange(FZeroed, false); }

  TQvlPageManager* FPageManager;
  TQvlPageBuffer FMemory;
  // Read by page sites without the page-manager lock, written under it.
  std::atomic<int32_t> FClientHdl{0};
  uint32_t FStorageHdl = 0;
  int32_t FTileNo = 0;
  int32_t FMemorySize = 0;
  int32_t FLocks = 0;
  uint8_t FUses = 0;
  uint64_t FUsedAt = 0;
  size_t FPosition = 0;  // index in its storage's page list
  bool FZeroed = false;
};

using TQvlStoragePagePtr = std::unique_ptr<TQvlStoragePage>;

// The valid page of each first tile: open addressing with linear probing over
// a flat slot array, so a lookup touches one or two cache lines however many
// pages a storage holds. Grows as the cache of its storage grows.
class TQvlPageIndex {
 public:
  explicit TQvlPageIndex(size_t expected);
  // The page of tileNo (null when none) and, when asked, its memory size.
  TQvlStoragePage* Find(int32_t tileNo, int32_t* memorySize = nullptr) const;
  // Enters or replaces the page of tileNo.
  void Insert(int32_t tileNo, int32_t memorySize, TQvlStoragePage* page);
  // Removes the entry of tileNo when it is page.
  void Erase(int32_t tileNo, const TQvlStoragePage* page);
  size_t Count() const { return FCount; }

 private:
  struct TSlot {
    int32_t TileNo;
    int32_t MemorySize;
    TQvlStoragePage* Page;  // null: empty slot
  };
  size_t Home(int32_t tileNo) const;
  void Rehash(size_t capacity);

  std::vector<TSlot> FSlots;
  size_t FMask = 0;
  int FShift = 0;
  size_t FCount = 0;
};

// One open file, shared by every client storage that opened it. All members
// are used under the page-manager lock.
class TQvlStorage {
 public:
  // A callback of ForEachPage: true takes the page out of the hash table.
  using TQvlPageCallback = std::function<bool(TQvlStoragePage&)>;

  TQvlStorage(String name, TmkFileSystem* fileSystem, int32_t fileHdl,
              std::unique_ptr<TQvlEncryption> encryption, bool readOnly, bool exclusive);
  ~TQvlStorage();
  TQvlStorage(const TQvlStorage&) = delete;
  TQvlStorage& operator=(const TQvlStorage&) = delete;

  // The valid (not stale) cached page whose first tile is tileNo, or null.
  TQvlStoragePage* FindPage(int32_t tileNo) const;
  // Enters a page at the end of its tile's chain.
  TQvlStoragePage* AddPage(TQvlStoragePagePtr page);
  // Takes a page out of the hash table (and the modified list).
  TQvlStoragePagePtr RemovePage(TQvlStoragePage* page);
  // Makes a page that was stale findable again (it was reloaded).
  void Revalidate(TQvlStoragePage* page);
  // Puts a clean page at the front of the modified list; others stay as they are.
  void MarkModified(TQvlStoragePage* page);
  // Passes every cached page to callback; the pages it takes out are
  // appended to takenOut. Afterwards the modified list keeps only pages
  // whose client handle is above 0.
  void ForEachPage(const TQvlPageCallback& callback, std::vector<TQvlStoragePagePtr>& takenOut);
  // Tile count := ceiling(file size / tile size).
  void ReadTileCount();
  // Tiles in one page of the storage's page size (1 when a tile holds a page).
  int32_t TilesPerPage() const { return TilesPerPageFor(FPageSize); }
  int32_t TilesPerPageFor(int32_t pageSize) const;
  int32_t TileSize() const { return FTileSize; }
  // The file lives in this process's memory and no other reader shares it
  // (a private temporary table's): its changed pages that must leave the
  // cache are written to it first, unless a write-ahead guards them.
  bool WritesBackOnDrop() const;

  const String& Name() const { return FName; }
  TmkFileSystem* FileSystem() const { return FFileSystem; }
  bool ReadOnly() const { return FReadOnly; }
  bool Exclusive() const { return FExclusive; }
  int32_t FileHdl() const { return FFileHdl; }
  // The encryption that changes the tiles' bytes; null when none does (a
  // storage opened with a cryptor of no encryption keeps its cryptor's
  // object for the comparison of later openings).
  TQvlEncryption* Encryption() const { return FScrambler; }
  // Read without the page-manager lock by the client storages' size
  // queries; written under it.
  int32_t TileCount() const { return FTileCount.load(std::memory_order_relaxed); }
  // A count set here (the storage grew or was cut) is given to the file at
  // the next flush; one read from the file is not.
  void SetTileCount(int32_t value) {
    FTileCount.store(value, std::memory_order_relaxed);
    FSizeChanged = true;
  }
  bool SizeChanged() const { return FSizeChanged; }
  void SizeWritten() { FSizeChanged = false; }
  // Something was written to the file (pages, a size, bytes put back)
  // since it was last synced by this process.
  bool Unsynced() const { return FUnsynced; }
  void SetUnsynced(bool value) { FUnsynced = value; }
  int32_t PageSize() const { return FPageSize; }
  void SetPageSize(int32_t value) { FPageSize = value; }
  int32_t RefCounter() const { return FRefCounter; }
  // Bucket count the lookup was sized for at open: max(64, tiles div 10).
  int32_t HashBucketCount() const { return FBucketCount; }
  size_t CachedPageCount() const { return FPages.size(); }
  // Modified pages, the most recently modified first.
  std::vector<TQvlStoragePage*> ModifiedPages() const;
  // Counts every event that may change what the cached pages show; see
  // TQvlClientStorage::ChangeCount.
  uint64_t ChangeCount() const { return FChangeCount.load(std::memory_order_relaxed); }
  void CountChange() { FChangeCount.fetch_add(1, std::memory_order_relaxed); }

 private:
  friend class TQvlPageManager;
  friend class TQvlClientStorage;

  TQvlStoragePagePtr TakeOut(size_t pos);
  // Follows the pages asked for (found or loaded): the number of pages the
  // readers have gone on in file order up to this one.
  int32_t Follow(int32_t tileNo, int32_t tileCount);

  String FName;
  TmkFileSystem* FFileSystem;
  bool FReadOnly;
  bool FExclusive;
  int32_t FFileHdl;
  std::unique_ptr<TQvlEncryption> FEncryption;
  TQvlEncryption* FScrambler = nullptr;
  std::atomic<int32_t> FTileCount{0};
  // The tile count differs from the file's size by this process's doing.
  bool FSizeChanged = false;
  bool FUnsynced = false;
  // The file is in the memory file system (see WritesBackOnDrop).
  bool FPrivateFile = false;
  int32_t FPageSize = 0;
  int32_t FRefCounter = 0;
  int32_t FTileSize;
  int32_t FBucketCount = 64;
  // Every cached page (stale ones too, until dropped), and the valid page
  // of each first tile: there is at most one.
  std::vector<TQvlStoragePagePtr> FPages;
  TQvlPageIndex FCachedPages;
  // Modified list; the back is the head (most recent first).
  std::vector<TQvlStoragePage*> FModified;
  // Written ahead of every flush of this storage's pages.
  std::vector<std::weak_ptr<IQvlWriteAhead>> FWriteAheads;
  // Starts at a number of its own for each opening (set by the page
  // manager); page writes bump it without the page-manager lock.
  std::atomic<uint64_t> FChangeCount{0};
  // The pass of the readers: the tile that would continue it, and how many
  // pages it has gone on in file order.
  int32_t FNextTile = -1;
  int32_t FOnward = 0;
};

// The process-wide tile cache. Operations noted "lock held" expect the
// caller to hold CriticalSection(); the others take it themselves.
class TQvlPageManager {
 public:
  TQvlPageManager();
  ~TQvlPageManager();
  TQvlPageManager(const TQvlPageManager&) = delete;
  TQvlPageManager& operator=(const TQvlPageManager&) = delete;

  // Log that receives the page manager's entries; not owned, may be null.
  void SetLog(TmkLog* log);

  // The cache limit grows / falls by cacheSize kilobytes.
  void RegisterClient(int32_t clientHdl, int32_t cacheSize);
  void UnregisterClient(int32_t clientHdl, int32_t cacheSize);

  // Registers a file system under a name (case-insensitive) and takes it
  // over; false when the name is taken (fileSystem is then freed).
  bool AddFileSystem(const String& name, std::unique_ptr<TmkFileSystem> fileSystem);
  // The file system of that name with one more reference, or null.
  TmkFileSystem* GetFileSystem(const String& name);
  // Gives one reference back; the last one closes and frees the file system.
  void ReleaseFileSystem(TmkFileSystem* fileSystem);

  // The cached page whose first tile is tileNo, loaded when missing.
  TQvlStoragePage* ReadStorageTile(int32_t clientHdl, TQvlStorageHdl storageHdl, int32_t tileNo,
                                   int32_t tileCount);
  // The same for a caller that holds the lock (lock held).
  TQvlStoragePage* ReadStorageTileHeld(int32_t clientHdl, TQvlStorageHdl storageHdl, int32_t tileNo,
                                       int32_t tileCount);
  // A zero-filled page for tiles past the file (lock held).
  TQvlStoragePage* NewStorageTile(int32_t clientHdl, TQvlStorageHdl storageHdl, int32_t tileNo,
                                  int32_t tileCount);
  // Reopens the storage's file with its own mode (lock held).
  void UpdateStorageDir(TQvlStorageHdl storageHdl);

  // Opens a file as a storage, sharing one already open (lock held).
  TQvlStorageHdl OpenStorage(TmkFileSystem* fileSystem, const String& fileName, TmkCryptor* cryptor,
                             bool exclusive, bool readOnly);
  // Creates (or empties) a file and opens it as a storage (lock held).
  TQvlStorageHdl CreateStorage(TmkFileSystem* fileSystem, const String& fileName,
                               TmkCryptor* cryptor);
  // Gives one reference back; the last one drops the cached pages (also
  // unflushed ones) and closes the file (lock held).
  void CloseStorage(TQvlStorageHdl storageHdl);
  // The storage of a handle; raises EQvlPageManager for a closed or unknown handle.
  TQvlStorage* StorageOf(TQvlStorageHdl storageHdl) const;

  // Reloads a stale page from its file and makes it clean (lock held).
  void ReloadTile(TQvlStoragePage* page);
  // Takes a page out of its storage's hash table and keeps its buffer for
  // reuse (lock held).
  void DropPage(TQvlStorage& storage, TQvlStoragePage* page);
  // Puts pages taken out of a hash table on the free lists (lock held).
  void FreePages(std::vector<TQvlStoragePagePtr>& pages);

  platform::rtl::TOwnedRecursiveMutex& CriticalSection() { return FCriticalSection; }
  // True when the calling thread holds CriticalSection().
  bool LockHeld() const { return FCriticalSection.HeldByThisThread(); }
  // Buffers of new pages of one size class (lock held).
  TQvlPageBufferPool& BufferPool() { return FBufferPool; }

  int64_t CacheLimit() const { return FCacheLimit; }
  int64_t CacheSize() const { return FCacheSize; }
  // Free pages of one size class (memory size div 8192).
  int32_t FreePageCount(int32_t sizeClass) const;
  int32_t StorageSlotCount() const { return static_cast<int32_t>(FStorages.size()); }
  // Pages loaded so far, and cached pages the reserve steps have looked at
  // so far: together a measure of what keeping the limit costs a load.
  uint64_t LoadCount() const { return FLoadClock; }
  uint64_t PagesWalked() const { return FPagesWalked; }

  // Writes a log entry when a log is set.
  void Log(int16_t severity, const String& message);
  // Logs context at severity 3 and raises EQvlPageManager "context: text".
  [[noreturn]] void RaiseError(const String& context, const String& text);

 private:
  struct TQvlFileSystemEntry {
    String FName;
    std::unique_ptr<TmkFileSystem> FFileSystem;
    int32_t FReferenceCounter = 0;
  };

  TQvlStoragePagePtr GetPage(int32_t size);
  void GiveUpPage(TQvlStoragePagePtr page);
  TQvlStoragePage* LoadTile(int32_t clientHdl, TQvlStorageHdl storageHdl, int32_t tileNo,
                            int32_t tileCount);
  // Reads a page's tiles from the file; bytes past the end of the file are zero.
  int32_t ReadPageData(TQvlStorage& storage, TQvlStoragePage& page, int32_t offset);
  // Zero-fills what a read of count bytes at offset left and decrypts the
  // tiles it filled.
  void FinishRead(TQvlStorage& storage, TQvlStoragePage& page, int32_t offset, int32_t count, int32_t read);
  // Reads page, and after it up to ahead pages of its size that are not
  // cached, in one transfer; the pages read ahead enter the cache. False
  // (nothing entered) when the transfer failed.
  bool ReadWithAhead(TQvlStorage& storage, TQvlStoragePage& page, int32_t ahead);
  void ReserveStep();
  // A page the reserve step may give up, and its place in the order in
  // which pages give way (Order, then Key, the lowest first).
  struct TDropCandidate {
    int32_t Order;
    uint64_t Key;
    bool Stale;
    TQvlStoragePage* Page;
    TQvlStorage* Storage;
  };
  // One walk over the cached pages: the pages that may go, the bytes of all
  // cached pages, and the uses of every page halved.
  void ListDropCandidates(std::vector<TDropCandidate>& Candidates, int64_t& Cached);
  // Writes the changed candidates to their files, then gives up every
  // candidate that is clean.
  void GiveUpCandidates(std::vector<TDropCandidate>& Candidates);
  // Writes a changed page to its file and makes it clean; false (the page
  // stays changed) when the write failed.
  bool WritePageBack(TQvlStorage& storage, TQvlStoragePage& page);
  void TrimFreeLists();
  std::unique_ptr<TQvlStorage> MakeStorage(TmkFileSystem* fileSystem, const String& fileName,
                                           int32_t fileHdl, TmkCryptor* cryptor, bool readOnly,
                                           bool exclusive);

  // Declared first: the pages below give their buffers back to it.
  TQvlPageBufferPool FBufferPool;
  std::vector<std::unique_ptr<TQvlFileSystemEntry>> FFileSystems;
  std::vector<std::unique_ptr<TQvlStorage>> FStorages;
  std::vector<std::vector<TQvlStoragePagePtr>> FTileCaches;
  platform::rtl::TOwnedRecursiveMutex FCriticalSection;
  TmkLog* FLog = nullptr;
  // Bytes; 64-bit so that limits above 2 GB do not wrap.
  int64_t FCacheLimit = 0;
  int64_t FCacheSize = 0;
  // Openings of storages so far; each starts its change count above the
  // counts of those before.
  uint64_t FOpenings = 0;
  // Pages loaded so far: the clock of the pages' UsedAt.
  uint64_t FLoadClock = 0;
  uint64_t FPagesWalked = 0;
  // A reserve step that left the cache over its limit: the next one walks
  // the pages only once the cache has reached this size (0: at once).
  int64_t FReserveAgainAt = 0;
  // Room for an encrypted copy of a page written back.
  std::vector<uint8_t> FWriteBackScratch;
};

// The process-wide page manager, made on the first call (thread-safe).
TQvlPageManager& GetPageManager();
// Frees the process-wide page manager if it was made. The library's shut-down
// calls it after every client storage is closed and while the file systems'
// units still run; freeing it at exit instead is only a fallback.
void FinalizePageManager();

// One user's view of a file as an array of pages of its own size.
class TQvlClientStorage {
 public:
  // fileSystem and cryptor are not owned; cryptor null for a plain file.
  // clientHdl (> 0) marks the pages this storage modifies.
  TQvlClientStorage(TQvlPageManager& pageManager, TmkFileSystem* fileSystem, int32_t clientHdl,
                    TmkCryptor* cryptor);
  // A closed storage with the page manager, file system and client handle of
  // storage, without cryptor.
  static std::unique_ptr<TQvlClientStorage> CreateSibling(const TQvlClientStorage& storage);
  ~TQvlClientStorage();
  TQvlClientStorage(const TQvlClientStorage&) = delete;
  TQvlClientStorage& operator=(const TQvlClientStorage&) = delete;

  const String& Name() const { return FName; }
  // Set before Open or NewStorage.
  void SetName(const String& name) { FName = name; }

  void NewStorage();
  void Open(bool readOnly, bool exclusive);
  void Close();
  bool IsOpen() const { return FStorageHdl != 0; }

  // Writes every modified page of the storage (whoever modified it), each
  // registered write-ahead first; raises EQvlPageManager when one fails.
  void Flush();
  // Runs the registered write-aheads for what Flush would write now,
  // without writing it (a log that guards several files takes all their
  // pages' undo first); raises EQvlPageManager when one fails.
  void WriteAhead();
  // Forces what was written to the file onto the disk (see
  // TmkFileSystem::SyncFile); raises EQvlPageManager when it cannot.
  void Sync();
  // Whether Flush would write anything: a modified page or a size set.
  bool HasUnwrittenChanges() const;
  // Whether a write-ahead (an undo log) still guards the file's pages.
  bool IsGuarded() const;
  // Registers writeAhead with the open storage, shared by every client
  // storage of the file; it stays until it is freed.
  void AddWriteAhead(const std::shared_ptr<IQvlWriteAhead>& writeAhead);
  // Drops the unflushed changes of the storage.
  void Undo();
  // Drops cached pages another process may have changed.
  void Invalidate();
  void UpdateDir();

  int32_t GetPageSize() const { return FPageSize; }
  // Page sizes must divide the tile size or be a multiple of it.
  void SetPageSize(int32_t pageSize);
  int64_t GetSize();
  int32_t GetPageCount();
  // Sets the number of pages; the file changes at the next Flush.
  void SetPageCount(int32_t pageCount);
  bool GetReadOnly() const;
  bool GetExclusive() const;

  // Straight file access past the cache, without encryption; the result of
  // the file system is returned unchecked.
  int32_t ReadDirect(int64_t pos, void* buffer, int32_t size);
  int32_t WriteDirect(int64_t pos, const void* buffer, int32_t size);
  // Gives the file this size straight away and hands what the file system
  // holds of it to the underlying file (after bytes were put back with
  // WriteDirect); the cached pages must be invalidated afterwards. False
  // when the file system refused.
  bool SetFileSizeDirect(int64_t size);
  // The file's size as its file system has it now, past the cache.
  int64_t FileSizeDirect();

  std::unique_ptr<TQvlStoragePageSite> CreatePageSite();
  std::unique_ptr<TQvlStoragePageSite> ReadPage(int32_t pageNo);
  std::unique_ptr<TQvlStoragePageSite> NewPage(int32_t pageNo);

  TQvlPageManager& PageManager() const { return *FPageManager; }
  TmkFileSystem* FileSystem() const { return FFileSystem; }
  TmkCryptor* Cryptor() const { return FCryptor; }
  int32_t ClientHdl() const { return static_cast<int32_t>(FPageManClientHdl); }
  TQvlStorageHdl StorageHdl() const { return FStorageHdl; }
  int32_t ReadCount() const { return FReadCount; }
  // A number that changes whenever the cached contents of the open storage
  // may have changed, by any client: a page modified, changes undone, pages
  // dropped because another process may have changed them, the size or page
  // size set. Each opening of a file starts at a number no earlier opening
  // reached, so an unchanged number means unchanged contents. 0 while closed.
  uint64_t ChangeCount() const { return FChangeCounter ? FChangeCounter->load(std::memory_order_relaxed) : 0; }

 private:
  friend class TQvlStoragePageSite;

  // The shared storage (lock held).
  TQvlStorage& Storage() const;
  // The storage's file handle, looked up under the lock.
  int32_t FileHdl() const;
  int32_t TileSize() const;
  void CheckPageSize(int32_t pageSize) const;
  // Runs the storage's write-aheads before it writes pages and changes its
  // size; raises when one fails (lock held).
  void WriteAheadOf(TQvlStorage& storage, const std::vector<TQvlStoragePage*>& pages);

  TQvlPageManager* FPageManager;
  TmkFileSystem* FFileSystem;
  TmkCryptor* FCryptor;
  int32_t FPageSize = 0;
  uint32_t FPageManClientHdl;
  TQvlStorageHdl FStorageHdl = 0;
  // The shared storage while open: it stays where it is (the page manager
  // holds it by pointer) until the last client closes it, so size queries
  // reach it without the lock that guards the storage list.
  TQvlStorage* FStorage = nullptr;
  String FName;
  std::unique_ptr<TQvlStoragePageSite> FWorkPage;
  int32_t FReadCount = 0;
  // The shared storage's change count while open.
  std::atomic<uint64_t>* FChangeCounter = nullptr;
  // Live sites, so that closing lets their pages go and freeing the storage
  // leaves no site pointing at it.
  std::vector<TQvlStoragePageSite*> FSites;
};

// A cursor on one page of a client storage, with typed access at offsets
// within the page. Reads and writes take no lock; attaching does. Closing the
// client storage unloads its sites; a site that outlives it raises on use.
class TQvlStoragePageSite {
 public:
  explicit TQvlStoragePageSite(TQvlClientStorage& clientStorage);
  ~TQvlStoragePageSite();
  TQvlStoragePageSite(const TQvlStoragePageSite&) = delete;
  TQvlStoragePageSite& operator=(const TQvlStoragePageSite&) = delete;

  // A new site on the same client storage.
  std::unique_ptr<TQvlStoragePageSite> CreateSibling();

  // Attaches pageNo as a new page (created past the end of the file).
  void InitPage(int32_t pageNo);
  // Attaches an existing page; raises for a number outside 0..PageCount-1.
  void LoadPage(int32_t pageNo);
  void UnloadPage();
  // Makes pageNo a modified copy of the current page; the old page stays.
  void MovePage(int32_t pageNo);
  // Marks the page modified by this site's client.
  void Modify();

  int32_t PageNo() const { return FPageNo; }
  TQvlStoragePage* StorageTile() const { return FStorageTile; }
  int32_t TileOffset() const { return FTileOffset; }

  // Typed access at offset bytes from the page start (little-endian). An
  // access outside the page raises EQvlEngine 134.
  int8_t ReadInt8(int32_t offset);
  int16_t ReadInt16(int32_t offset);
  int32_t ReadInt32(int32_t offset);
  void WriteInt8(int32_t offset, int8_t value);
  void WriteInt16(int32_t offset, int16_t value);
  void WriteInt32(int32_t offset, int32_t value);

  // Strings with an unsigned 16-bit length prefix (bytes or UTF-16 units).
  AnsiString ReadWPAnsiString(int32_t offset);
  String ReadWPWideString(int32_t offset);
  void WriteWPAnsiString(int32_t offset, const AnsiString& value);
  // Writes at offset and advances it past the string.
  void WriteWPAnsiString(const AnsiString& value, int32_t& offset);
  void WriteWPWideString(int32_t offset, const String& value);
  void WriteWPWideString(const String& value, int32_t& offset);

  // Moves count bytes within the page (ranges may overlap).
  void Copy(int32_t offsetFrom, int32_t offsetTo, int32_t count);
  void CopyFrom(const void* source, int32_t offsetFrom, int32_t offsetTo, int32_t count);
  void CopyFrom(TQvlStoragePageSite& source, int32_t offsetFrom, int32_t offsetTo, int32_t count);
  void CopyTo(int32_t offsetFrom, void* dest, int32_t offsetTo, int32_t count);

  // Address of the page byte at offset; valid while the page stays attached.
  uint8_t* GetAddress(int32_t offset);
  // [offset, offset + size) of page pageNo in place when this site holds that
  // page attached and current, as LoadPage would keep it; null when the page
  // must be loaded first.
  const uint8_t* HeldBytes(int32_t pageNo, int32_t offset, int32_t size) const;
  // The page's start. An attached, current page (every read of a tree step)
  // is answered here; the rest goes through the checks of GetAddress.
  uint8_t* GetMemory() {
    const TQvlStoragePage* page = FStorageTile;
    if (page != nullptr && !page->IsStale() && FClientStorage != nullptr && FTileOffset >= 0 &&
        FTileOffset <= page->MemorySize()) {
      return page->Memory() + FTileOffset;
    }
    return GetAddress(0);
  }
  int32_t GetPageSize() const { return Owner().GetPageSize(); }

 private:
  friend class TQvlClientStorage;

  void Attach(bool forNew);
  // Reattaches a stale page and checks that [offset, offset + size) lies
  // within the page; returns its address.
  uint8_t* Access(int32_t offset, int32_t size);
  void Detach();
  // The client storage; raises when it was freed before this site.
  TQvlClientStorage& Owner() const;

  TQvlClientStorage* FClientStorage;
  int32_t FPageNo = -1;
  int32_t FTileOffset = 0;
  TQvlStoragePage* FStorageTile = nullptr;
};

}  // namespace engine
