// The process-wide page manager and its storages: file-system registry,
// storage sharing, the tile cache with size-class free lists, the reserve
// step that keeps the cache near its limit, and per-tile encryption.
#include "engine/storage/pages/QvlPageMan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <unordered_set>

#include <sys/mman.h>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/crypto/mkCrypt.h"
#include "engine/storage/fs/mkMemoryFileSystem.h"
#include "engine/storage/session/mkLog.h"
#include "platform/rtl/Assert.h"
#include "platform/rtl/Format.h"

namespace engine {

using platform::rtl::Format;
using platform::rtl::SameText;

namespace {

constexpr int32_t kMinBuckets = 64;
constexpr int16_t kSeverityInfo = 1;
constexpr int16_t kSeverityWarning = 2;
constexpr int16_t kSeverityError = 3;

int32_t SizeClassOf(int32_t memorySize) { return memorySize / kQvlSizeClassBytes; }

// Applies the storage encryption to each whole tile of [data, data + bytes).
void CryptBlocks(TQvlEncryption* encryption, uint8_t* data, int32_t bytes, int32_t tileSize,
                 bool encrypt) {
  for (int32_t offset = 0; offset + tileSize <= bytes; offset += tileSize) {
    if (encrypt)
      encryption->EncryptBlock(data + offset, tileSize);
    else
      encryption->DecryptBlock(data + offset, tileSize);
  }
}

constexpr size_t kPoolBlockBytes = size_t{2} << 20;

// A zero-filled buffer of its own, outside the pool.
TQvlPageBuffer ZeroedBuffer(int32_t size) {
  return TQvlPageBuffer(new uint8_t[static_cast<size_t>(size)](), TQvlPageBufferRelease{});
}

// A buffer for a page of the manager: from the pool for the pooled size
// (its bytes undefined unless zeroed is set; every new page is filled
// before use), else zeroed.
TQvlPageBuffer PageBuffer(TQvlPageManager* pageManager, int32_t size, bool& zeroed) {
  zeroed = true;
  if (!pageManager || size != kQvlSizeClassBytes) return ZeroedBuffer(size);
  TQvlPageBufferPool& pool = pageManager->BufferPool();
  return TQvlPageBuffer(pool.Take(&zeroed), TQvlPageBufferRelease{&pool});
}

// A block of kPoolBlockBytes at an address that is a multiple of its size,
// mapped fresh (zero) from the system; null when none is left.
uint8_t* MapBlock() {
  void* const mapped = mmap(nullptr, 2 * kPoolBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kPoolBlockBytes - 1) & ~uintptr_t{kPoolBlockBytes - 1};
  if (aligned > start) munmap(mapped, aligned - start);
  const uintptr_t tail = aligned + kPoolBlockBytes;
  const uintptr_t end = start + 2 * kPoolBlockBytes;
  if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
  return reinterpret_cast<uint8_t*>(aligned);
}

}  // namespace

// ---------------------------------------------------------------------------
// TQvlPageBufferPool

void TQvlPageBufferPool::TBlockFree::operator()(uint8_t* block) const { munmap(block, kPoolBlockBytes); }

uint8_t* TQvlPageBufferPool::Take(bool* zeroed) {
  if (FFree.empty() && FUnused.empty()) {
    uint8_t* const block = MapBlock();
    if (!block) throw std::bad_alloc();
    FBlocks[reinterpret_cast<uintptr_t>(block)].Memory.reset(block);
    // A hint only: without huge pages the block is used as it is.
    (void)madvise(block, kPoolBlockBytes, MADV_HUGEPAGE);
    constexpr size_t perBlock = kPoolBlockBytes / kQvlSizeClassBytes;
    FUnused.reserve(FUnused.size() + perBlock);
    for (size_t i = perBlock; i-- > 0;) FUnused.push_back(block + i * kQvlSizeClassBytes);
  }
  std::vector<uint8_t*>& from = FFree.empty() ? FUnused : FFree;
  if (zeroed) *zeroed = &from == &FUnused;
  uint8_t* buffer = from.back();
  from.pop_back();
  ++FBlocks[reinterpret_cast<uintptr_t>(buffer) & ~uintptr_t{kPoolBlockBytes - 1}].Taken;
  return buffer;
}

void TQvlPageBufferPool::Give(uint8_t* buffer) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(buffer) & ~uintptr_t{kPoolBlockBytes - 1};
  const auto block = FBlocks.find(base);
  FFree.push_back(buffer);
  if (block == FBlocks.end() || --block->second.Taken > 0) return;
  const auto inBlock = [base](const uint8_t* b) {
    return (reinterpret_cast<uintptr_t>(b) & ~uintptr_t{kPoolBlockBytes - 1}) == base;
  };
  std::erase_if(FFree, inBlock);
  std::erase_if(FUnused, inBlock);
  FBlocks.erase(block);
}

// ---------------------------------------------------------------------------
// TQvlStoragePage

TQvlStoragePage::TQvlStoragePage(TQvlPageManager* pageManager, int32_t memorySize)
    : FPageManager(pageManager), FMemorySize(memorySize) {
  FMemory = PageBuffer(pageManager, memorySize, FZeroed);
}

TQvlPageBuffer TQvlStoragePage::Enlarge(int32_t newSize) {
  TQvlPageBuffer memory = ZeroedBuffer(newSize);
  std::memcpy(memory.get(), FMemory.get(), static_cast<size_t>(FMemorySize));
  FMemorySize = newSize;
  FZeroed = false;
  return std::exchange(FMemory, std::move(memory));
}

// ---------------------------------------------------------------------------
// TQvlPageIndex

TQvlPageIndex::TQvlPageIndex(size_t expected) {
  size_t capacity = 128;
  while (capacity < expected * 2) capacity *= 2;
  Rehash(capacity);
}

// Fibonacci hashing spreads consecutive tile numbers over the table.
size_t TQvlPageIndex::Home(int32_t tileNo) const {
  return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(tileNo)) *
                              0x9E3779B97F4A7C15ull) >> FShift);
}

TQvlStoragePage* TQvlPageIndex::Find(int32_t tileNo, int32_t* memorySize) const {
  for (size_t i = Home(tileNo);; i = (i + 1) & FMask) {
    const TSlot& slot = FSlots[i];
    if (!slot.Page) return nullptr;
    if (slot.TileNo == tileNo) {
      if (memorySize) *memorySize = slot.MemorySize;
      return slot.Page;
    }
  }
}

void TQvlPageIndex::Insert(int32_t tileNo, int32_t memorySize, TQvlStoragePage* page) {
  if ((FCount + 1) * 2 > FSlots.size()) Rehash(FSlots.size() * 2);
  for (size_t i = Home(tileNo);; i = (i + 1) & FMask) {
    TSlot& slot = FSlots[i];
    if (!slot.Page) {
      slot = {tileNo, memorySize, page};
      ++FCount;
      return;
    }
    if (slot.TileNo == tileNo) {
      slot.MemorySize = memorySize;
      slot.Page = page;
      return;
    }
  }
}

// Removal shifts later entries of the probe run back, so lookups never need
// tombstones.
void TQvlPageIndex::Erase(int32_t tileNo, const TQvlStoragePage* page) {
  size_t hole = Home(tileNo);
  for (;; hole = (hole + 1) & FMask) {
    if (!FSlots[hole].Page) return;
    if (FSlots[hole].TileNo == tileNo) break;
  }
  if (FSlots[hole].Page != page) return;
  for (size_t j = (hole + 1) & FMask; FSlots[j].Page; j = (j + 1) & FMask) {
    const size_t home = Home(FSlots[j].TileNo);
    // The entry at j may move to the hole unless its home lies in (hole, j].
    const bool homeBetween = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!homeBetween) {
      FSlots[hole] = FSlots[j];
      hole = j;
    }
  }
  FSlots[hole] = TSlot{0, 0, nullptr};
  --FCount;
}

void TQvlPageIndex::Rehash(size_t capacity) {
  std::vector<TSlot> old = std::move(FSlots);
  FSlots.assign(capacity, TSlot{0, 0, nullptr});
  FMask = capacity - 1;
  FShift = 64 - std::countr_zero(capacity);
  FCount = 0;
  for (const TSlot& slot : old)
    if (slot.Page) Insert(slot.TileNo, slot.MemorySize, slot.Page);
}

// ---------------------------------------------------------------------------
// TQvlStorage

TQvlStorage::TQvlStorage(String name, TmkFileSystem* fileSystem, int32_t fileHdl,
                         std::unique_ptr<TQvlEncryption> encryption, bool readOnly, bool exclusive)
    : FName(std::move(name)),
      FFileSystem(fileSystem),
      FReadOnly(readOnly),
      FExclusive(exclusive),
      FFileHdl(fileHdl),
      FEncryption(std::move(encryption)),
      FTileSize(fileSystem->GetPageSize()),
      FCachedPages(0) {
  if (FEncryption && FEncryption->ChangesData()) FScrambler = FEncryption.get();
  ReadTileCount();
  FBucketCount = std::max(kMinBuckets, TileCount() / 10);
}

TQvlStorage::~TQvlStorage() = default;

TQvlStoragePage* TQvlStorage::FindPage(int32_t tileNo) const { return FCachedPages.Find(tileNo); }

TQvlStoragePage* TQvlStorage::AddPage(TQvlStoragePagePtr page) {
  TQvlStoragePage* result = page.get();
  result->FPosition = FPages.size();
  FPages.push_back(std::move(page));
  if (!result->IsStale()) FCachedPages.Insert(result->FTileNo, result->FMemorySize, result);
  return result;
}

// The last page moves into the place of the page taken out.
TQvlStoragePagePtr TQvlStorage::TakeOut(size_t pos) {
  TQvlStoragePagePtr result = std::move(FPages[pos]);
  if (pos + 1 != FPages.size()) {
    FPages[pos] = std::move(FPages.back());
    FPages[pos]->FPosition = pos;
  }
  FPages.pop_back();
  return result;
}

TQvlStoragePagePtr TQvlStorage::RemovePage(TQvlStoragePage* page) {
  const size_t pos = page->FPosition;
  if (pos >= FPages.size() || FPages[pos].get() != page) return nullptr;
  FCachedPages.Erase(page->FTileNo, page);
  if (page->IsModified()) std::erase(FModified, page);
  return TakeOut(pos);
}

void TQvlStorage::Revalidate(TQvlStoragePage* page) {
  if (!page->IsStale()) FCachedPages.Insert(page->FTileNo, page->FMemorySize, page);
}

void TQvlStorage::MarkModified(TQvlStoragePage* page) {
  if (page->ClientHdl() == 0) FModified.push_back(page);
}

void TQvlStorage::ForEachPage(const TQvlPageCallback& callback,
                              std::vector<TQvlStoragePagePtr>& takenOut) {
  const size_t firstTaken = takenOut.size();
  for (size_t pos = 0; pos < FPages.size();) {
    TQvlStoragePage* page = FPages[pos].get();
    const bool remove = callback(*page);
    if (remove || page->IsStale()) FCachedPages.Erase(page->FTileNo, page);
    if (remove)
      takenOut.push_back(TakeOut(pos));  // the last page moved to pos
    else
      ++pos;
  }
  // Pages taken out still exist (in takenOut), so their client handles can be
  // read; one pass over the modified list drops them and the clean ones.
  std::unordered_set<const TQvlStoragePage*> gone;
  for (size_t i = firstTaken; i < takenOut.size(); ++i)
    if (takenOut[i]->IsModified()) gone.insert(takenOut[i].get());
  std::erase_if(FModified, [&gone](const TQvlStoragePage* p) {
    return p->ClientHdl() <= 0 || gone.contains(p);
  });
}

void TQvlStorage::ReadTileCount() {
  const int64_t size = FFileSystem->GetFileSize(FFileHdl);
  const int64_t tiles = size <= 0 ? 0 : (size + FTileSize - 1) / FTileSize;
  FTileCount.store(static_cast<int32_t>(std::min<int64_t>(tiles, INT32_MAX)), std::memory_order_relaxed);
  FSizeChanged = false;
}

int32_t TQvlStorage::TilesPerPageFor(int32_t pageSize) const {
  return FTileSize >= pageSize ? 1 : pageSize / FTileSize;
}

std::vector<TQvlStoragePage*> TQvlStorage::ModifiedPages() const {
  return {FModified.rbegin(), FModified.rend()};
}

bool TQvlStorage::WritesBackOnDrop() const {
  if (!FPrivateFile || FReadOnly) return false;
  return std::all_of(FWriteAheads.begin(), FWriteAheads.end(),
                     [](const std::weak_ptr<IQvlWriteAhead>& entry) { return entry.expired(); });
}

// ---------------------------------------------------------------------------
// TQvlPageManager

TQvlPageManager::TQvlPageManager() = default;

// Storages still open are freed without touching their file systems, which
// may be gone already; a registered file system closes its files when freed.
TQvlPageManager::~TQvlPageManager() {
  FTileCaches.clear();
  FStorages.clear();
  FFileSystems.clear();
}

void TQvlPageManager::SetLog(TmkLog* log) {
  std::lock_guard lock(FCriticalSection);
  FLog = log;
}

void TQvlPageManager::Log(int16_t severity, const String& message) {
  // The message is passed as an argument so that a "%" in a file name stays as it is.
  if (FLog) FLog->Log(severity, kQvlPageManagerLogSource, u"%s", {message});
}

void TQvlPageManager::RaiseError(const String& context, const String& text) {
  Log(kSeverityError, context);
  throw EQvlPageManager(context + u": " + text);
}

void TQvlPageManager::RegisterClient(int32_t /*clientHdl*/, int32_t cacheSize) {
  std::lock_guard lock(FCriticalSection);
  FCacheLimit += int64_t{cacheSize} * 1024;
}

void TQvlPageManager::UnregisterClient(int32_t /*clientHdl*/, int32_t cacheSize) {
  std::lock_guard lock(FCriticalSection);
  FCacheLimit = std::max<int64_t>(0, FCacheLimit - int64_t{cacheSize} * 1024);
  FReserveAgainAt = 0;
  ReserveStep();
}

bool TQvlPageManager::AddFileSystem(const String& name, std::unique_ptr<TmkFileSystem> fileSystem) {
  std::lock_guard lock(FCriticalSection);
  for (const auto& entry : FFileSystems)
    if (SameText(entry->FName, name)) return false;
  auto entry = std::make_unique<TQvlFileSystemEntry>();
  entry->FName = name;
  entry->FFileSystem = std::move(fileSystem);
  FFileSystems.push_back(std::move(entry));
  return true;
}

TmkFileSystem* TQvlPageManager::GetFileSystem(const String& name) {
  std::lock_guard lock(FCriticalSection);
  for (const auto& entry : FFileSystems) {
    if (SameText(entry->FName, name)) {
      ++entry->FReferenceCounter;
      return entry->FFileSystem.get();
    }
  }
  return nullptr;
}

void TQvlPageManager::ReleaseFileSystem(TmkFileSystem* fileSystem) {
  std::lock_guard lock(FCriticalSection);
  const auto it = std::find_if(FFileSystems.begin(), FFileSystems.end(), [&](const auto& entry) {
    return entry->FFileSystem.get() == fileSystem;
  });
  if (it == FFileSystems.end()) {
    const String dir = fileSystem ? fileSystem->GetBaseDirectory() : String();
    RaiseError(u"Releasing file system", Format(u"File system \"%s\" not fond", {dir}));
  }
  if (--(*it)->FReferenceCounter <= 0) {
    // The entry goes whatever closing raises.
    const auto entry = std::move(*it);
    FFileSystems.erase(it);
    entry->FFileSystem->Close();
  }
}

TQvlStorage* TQvlPageManager::StorageOf(TQvlStorageHdl storageHdl) const {
  if (storageHdl < 1 || storageHdl > static_cast<int32_t>(FStorages.size()) ||
      !FStorages[static_cast<size_t>(storageHdl - 1)])
    throw EQvlPageManager(Format(u"Invalid storage handle %d", {storageHdl}));
  return FStorages[static_cast<size_t>(storageHdl - 1)].get();
}

// --- free pages ------------------------------------------------------------

TQvlStoragePagePtr TQvlPageManager::GetPage(int32_t size) {
  QVL_ASSERT(LockHeld());
  const auto sizeClass = static_cast<size_t>(SizeClassOf(size));
  TQvlStoragePagePtr page;
  if (sizeClass < FTileCaches.size() && !FTileCaches[sizeClass].empty()) {
    page = std::move(FTileCaches[sizeClass].back());
    FTileCaches[sizeClass].pop_back();
    if (page->FMemorySize != size) {
      // A class may hold buffers of slightly different sizes (tile sizes
      // other than 8192); keep the accounting exact.
      FCacheSize += size - page->FMemorySize;
      page->FMemory = PageBuffer(this, size, page->FZeroed);
      page->FMemorySize = size;
    }
  } else {
    page = std::make_unique<TQvlStoragePage>(this, size);
    FCacheSize += size;
  }
  QVL_ASSERT(page->ClientHdl() == 0);  // new, or cleared by GiveUpPage
  page->FUses = 0;
  return page;
}

void TQvlPageManager::GiveUpPage(TQvlStoragePagePtr page) {
  QVL_ASSERT(LockHeld());
  page->SetClientHdl(0);
  page->FZeroed = false;
  page->FStorageHdl = 0;
  page->FTileNo = 0;
  page->FLocks = 0;
  const auto sizeClass = static_cast<size_t>(SizeClassOf(page->FMemorySize));
  if (FTileCaches.size() <= sizeClass) FTileCaches.resize(sizeClass + 1);
  FTileCaches[sizeClass].push_back(std::move(page));
}

void TQvlPageManager::FreePages(std::vector<TQvlStoragePagePtr>& pages) {
  QVL_ASSERT(LockHeld());
  for (auto& page : pages) GiveUpPage(std::move(page));
  pages.clear();
}

void TQvlPageManager::DropPage(TQvlStorage& storage, TQvlStoragePage* page) {
  QVL_ASSERT(LockHeld());
  QVL_ASSERT(page->FLocks == 0);  // no site holds a page that leaves the cache
  if (TQvlStoragePagePtr owned = storage.RemovePage(page)) GiveUpPage(std::move(owned));
}

int32_t TQvlPageManager::FreePageCount(int32_t sizeClass) const {
  const auto index = static_cast<size_t>(sizeClass);
  return index < FTileCaches.size() ? static_cast<int32_t>(FTileCaches[index].size()) : 0;
}

// Trimming frees the upper half of the fullest size class (the smallest on a
// tie) until the cache is below 70% of the limit or no free page is left, so
// that the next loads do not have to trim again at once.
void TQvlPageManager::TrimFreeLists() {
  QVL_ASSERT(LockHeld());
  while (FCacheSize * 10 >= FCacheLimit * 7) {
    size_t best = 0;
    for (size_t k = 1; k < FTileCaches.size(); ++k)
      if (FTileCaches[k].size() > FTileCaches[best].size()) best = k;
    if (FTileCaches.empty() || FTileCaches[best].empty()) return;
    auto& list = FTileCaches[best];
    const size_t keep = list.size() / 2;
    while (list.size() > keep) {
      FCacheSize -= list.back()->FMemorySize;
      list.pop_back();
    }
  }
}

// Reserve step, before every load and new tile: when the cache is at or over
// its limit, trim the free lists; if that is not enough, give up pages that
// no site holds, the least used first, until the cache is down to three
// quarters of its limit: clean pages, and the changed pages of storages
// whose files live in this process's memory (private temporary tables),
// which are written to those files first. Pages read once (a scan's) go
// before pages found again and again (an index's upper nodes, the hot
// records of a probe), so a scan does not push out what a probe beside it
// keeps using. The load goes on even when the cache stays over the limit.
//
// Among the pages of the last use class that gives way, only as many go as
// are needed, and the ones loaded last go first (but for the very last few,
// which their readers may want again at once): a pass over a file larger
// than the cache then keeps the part it read first, which the next pass
// finds again, instead of each pass pushing out what the next one needs
// first. A page left unused for several cache-fulls of loads goes before
// all of them, so that what is no longer used does not stay for ever.
//
// One walk over the cached pages recounts the cache, ages the pages' uses
// and lists the pages that may go; only those are then sorted and given
// up. A step that could not bring the cache under its limit (the pages in
// use or changed) is not walked again until the cache has grown by a
// quarter of the limit since, so that loads beside such pages do not each
// pay a walk over all of them.
void TQvlPageManager::ReserveStep() {
  QVL_ASSERT(LockHeld());
  if (FCacheSize < FCacheLimit) {
    FReserveAgainAt = 0;
    return;
  }
  TrimFreeLists();
  if (FCacheSize < FCacheLimit || FCacheSize < FReserveAgainAt) return;
  std::vector<TDropCandidate> candidates;
  int64_t cached = 0;
  ListDropCandidates(candidates, cached);
  int64_t free = 0;
  for (const auto& list : FTileCaches)
    for (const auto& page : list) free += page->FMemorySize;
  FCacheSize = cached + free;
  // The cheapest first: fewest uses, then as ranked; stale pages always go.
  std::sort(candidates.begin(), candidates.end(), [](const TDropCandidate& a, const TDropCandidate& b) {
    return a.Order != b.Order ? a.Order < b.Order : a.Key < b.Key;
  });
  const int64_t target = FCacheLimit * 3 / 4;
  int64_t kept = FCacheSize;
  size_t taken = 0;
  while (taken < candidates.size() && (candidates[taken].Stale || kept > target)) {
    kept -= candidates[taken].Page->FMemorySize;
    ++taken;
  }
  candidates.resize(taken);
  GiveUpCandidates(candidates);
  TrimFreeLists();
  FReserveAgainAt = 0;
  if (FCacheSize >= FCacheLimit) {
    FReserveAgainAt = FCacheSize + FCacheLimit / 4;
    Log(kSeverityWarning,
        Format(u"Cache size is over limit (%d) but cannot be reduced", {FCacheLimit}));
  }
}

void TQvlPageManager::ListDropCandidates(std::vector<TDropCandidate>& Candidates, int64_t& Cached) {
  // Loads counted in cache-fulls of the smallest page size.
  const uint64_t pagesInLimit = static_cast<uint64_t>(std::max<int64_t>(FCacheLimit / kQvlSizeClassBytes, 1));
  const uint64_t idle = 4 * pagesInLimit;
  const uint64_t fresh = pagesInLimit / 16;
  Cached = 0;
  for (const auto& storage : FStorages) {
    if (!storage) continue;
    FPagesWalked += storage->FPages.size();
    const bool writesBack = storage->WritesBackOnDrop();
    const int32_t pageSize = storage->FTileSize * storage->TilesPerPage();
    for (const auto& page : storage->FPages) {
      Cached += page->FMemorySize;
      const uint8_t uses = page->FUses;
      // A page once used again and again but no longer loses its place in time.
      page->FUses = static_cast<uint8_t>(uses / 2);
      if (page->FLocks != 0) continue;
      if (page->IsModified() && (!writesBack || page->FMemorySize < pageSize)) continue;
      // A stale page no site holds can never be touched again.
      if (page->IsStale()) {
        Candidates.push_back({0, 0, true, page.get(), storage.get()});
        continue;
      }
      // Ranks within a use class: idle pages, the oldest first; then the
      // others, the newest first, the freshest last.
      const uint64_t age = FLoadClock - std::min(page->FUsedAt, FLoadClock);
      const int rank = age > idle ? 0 : age < fresh ? 2 : 1;
      Candidates.push_back({uses * 4 + rank, rank == 0 ? page->FUsedAt : age, false, page.get(), storage.get()});
    }
  }
}

void TQvlPageManager::GiveUpCandidates(std::vector<TDropCandidate>& Candidates) {
  // Changed pages are written to their files first, storage by storage; a
  // page whose write failed stays changed and cached.
  std::stable_sort(Candidates.begin(), Candidates.end(),
                   [](const TDropCandidate& a, const TDropCandidate& b) { return a.Storage < b.Storage; });
  for (size_t first = 0; first < Candidates.size();) {
    TQvlStorage& storage = *Candidates[first].Storage;
    size_t end = first;
    while (end < Candidates.size() && Candidates[end].Storage == &storage) ++end;
    bool written = false;
    for (size_t i = first; i < end; ++i) {
      TQvlStoragePage& page = *Candidates[i].Page;
      if (page.IsModified()) written = WritePageBack(storage, page) || written;
    }
    if (written) std::erase_if(storage.FModified, [](const TQvlStoragePage* page) { return !page->IsModified(); });
    for (size_t i = first; i < end; ++i) {
      TQvlStoragePage* page = Candidates[i].Page;
      if (!page->IsModified()) DropPage(storage, page);
    }
    first = end;
  }
}

bool TQvlPageManager::WritePageBack(TQvlStorage& storage, TQvlStoragePage& page) {
  const uint8_t* data = page.FMemory.get();
  if (storage.FScrambler) {
    // The cached page stays plain: a copy is encrypted.
    FWriteBackScratch.assign(data, data + page.FMemorySize);
    CryptBlocks(storage.FScrambler, FWriteBackScratch.data(), page.FMemorySize, storage.FTileSize, true);
    data = FWriteBackScratch.data();
  }
  const int64_t pos = int64_t{page.FTileNo} * storage.FTileSize;
  if (storage.FFileSystem->FileWrite(storage.FFileHdl, pos, data, page.FMemorySize) != page.FMemorySize) return false;
  page.SetClientHdl(0);
  return true;
}

// --- tiles -------------------------------------------------------------------

int32_t TQvlPageManager::ReadPageData(TQvlStorage& storage, TQvlStoragePage& page, int32_t offset) {
  QVL_ASSERT(LockHeld());
  QVL_ASSERT(offset >= 0 && offset <= page.FMemorySize);
  const int64_t pos = int64_t{page.FTileNo} * storage.FTileSize + offset;
  const int32_t count = page.FMemorySize - offset;
  const int32_t read =
      storage.FFileSystem->FileRead(storage.FFileHdl, pos, page.FMemory.get() + offset, count);
  if (read >= 0) FinishRead(storage, page, offset, count, read);
  return read;
}

void TQvlPageManager::FinishRead(TQvlStorage& storage, TQvlStoragePage& page, int32_t offset, int32_t count,
                                 int32_t read) {
  const int32_t tileSize = storage.FTileSize;
  // Tiles past the end of the file are new, empty tiles.
  std::memset(page.FMemory.get() + offset + read, 0, static_cast<size_t>(count - read));
  if (storage.FScrambler) {
    const int32_t tilesRead = (read + tileSize - 1) / tileSize;
    CryptBlocks(storage.FScrambler, page.FMemory.get() + offset, tilesRead * tileSize,
                tileSize, false);
  }
}

namespace {

// Pages read ahead at most in one transfer (with the page asked for).
constexpr int32_t kMaxReadAhead = 15;

}  // namespace

int32_t TQvlStorage::Follow(int32_t tileNo, int32_t tileCount) {
  if (tileNo == FNextTile) {
    FOnward = std::min(FOnward + 1, kMaxReadAhead);
    FNextTile = tileNo + tileCount;
  } else if (tileNo != FNextTile - tileCount) {
    // The same page again leaves the pass as it is; any other ends it.
    FOnward = 0;
    FNextTile = tileNo + tileCount;
  }
  return FOnward;
}

bool TQvlPageManager::ReadWithAhead(TQvlStorage& storage, TQvlStoragePage& page, int32_t ahead) {
  const int32_t size = page.FMemorySize;
  const int32_t tiles = size / storage.FTileSize;
  // The pages after it that are in the file and not cached, up to the
  // first that is, while the cache has room for them: no reserve step runs
  // while pages are on their way, outside the cache's count.
  std::vector<TQvlStoragePagePtr> more;
  for (int32_t j = 1; j <= ahead; ++j) {
    const int64_t tileNo = page.FTileNo + int64_t{j} * tiles;
    if (tileNo + tiles > storage.TileCount() || storage.FindPage(static_cast<int32_t>(tileNo))) break;
    if (FCacheSize + size > FCacheLimit) break;
    TQvlStoragePagePtr next = GetPage(size);
    next->TakeZeroed();
    next->FStorageHdl = page.FStorageHdl;
    next->FTileNo = static_cast<int32_t>(tileNo);
    more.push_back(std::move(next));
  }
  std::vector<TmkReadBuffer> buffers{{page.FMemory.get(), size}};
  for (const auto& next : more) buffers.push_back({next->FMemory.get(), size});
  const int64_t pos = int64_t{page.FTileNo} * storage.FTileSize;
  const int32_t read = storage.FFileSystem->FileReadScattered(storage.FFileHdl, pos, buffers);
  if (read < 0) {
    for (auto& next : more) GiveUpPage(std::move(next));
    return false;
  }
  FinishRead(storage, page, 0, size, std::min(read, size));
  for (size_t i = 0; i < more.size(); ++i) {
    const int64_t from = int64_t{size} * static_cast<int64_t>(i + 1);
    // A page the file ends before holds nothing: it is not kept.
    if (read <= from) {
      GiveUpPage(std::move(more[i]));
      continue;
    }
    FinishRead(storage, *more[i], 0, size, static_cast<int32_t>(std::min<int64_t>(read - from, size)));
    more[i]->FUsedAt = ++FLoadClock;
    storage.AddPage(std::move(more[i]));
  }
  return true;
}

TQvlStoragePage* TQvlPageManager::LoadTile(int32_t clientHdl, TQvlStorageHdl storageHdl,
                                           int32_t tileNo, int32_t tileCount) {
  (void)clientHdl;
  QVL_ASSERT(LockHeld());
  TQvlStorage& storage = *StorageOf(storageHdl);
  // A pass in file order reads the pages after this one with it, as many as
  // it has gone on so far (within a small part of the cache).
  const int64_t pagesInLimit = FCacheLimit / (int64_t{tileCount} * storage.FTileSize);
  const int32_t onward = storage.Follow(tileNo, tileCount);
  const int32_t ahead = onward >= 2 ? static_cast<int32_t>(std::min<int64_t>(onward, pagesInLimit / 32)) : 0;
  ReserveStep();
  TQvlStoragePagePtr page = GetPage(tileCount * storage.FTileSize);
  page->TakeZeroed();  // the file's bytes go in now
  page->FStorageHdl = static_cast<uint32_t>(storageHdl);
  page->FTileNo = tileNo;
  page->FUsedAt = ++FLoadClock;
  if ((ahead <= 0 || !ReadWithAhead(storage, *page, ahead)) && ReadPageData(storage, *page, 0) < 0) {
    FCacheSize -= page->FMemorySize;
    page.reset();
    RaiseError(u"Loading tile", u"Cannot read tile from storage");
  }
  return storage.AddPage(std::move(page));
}

TQvlStoragePage* TQvlPageManager::ReadStorageTile(int32_t clientHdl, TQvlStorageHdl storageHdl,
                                                  int32_t tileNo, int32_t tileCount) {
  std::lock_guard lock(FCriticalSection);
  return ReadStorageTileHeld(clientHdl, storageHdl, tileNo, tileCount);
}

TQvlStoragePage* TQvlPageManager::ReadStorageTileHeld(int32_t clientHdl, TQvlStorageHdl storageHdl,
                                                      int32_t tileNo, int32_t tileCount) {
  QVL_ASSERT(LockHeld());
  TQvlStorage& storage = *StorageOf(storageHdl);
  int32_t memorySize = 0;
  TQvlStoragePage* page = storage.FCachedPages.Find(tileNo, &memorySize);
  if (!page) return LoadTile(clientHdl, storageHdl, tileNo, tileCount);
  storage.Follow(tileNo, tileCount);
  if (page->FUses < TQvlStoragePage::kMaxUses) ++page->FUses;
  page->FUsedAt = FLoadClock;
  const int32_t wanted = tileCount * storage.FTileSize;
  if (memorySize < wanted) {
    // Enlarge and fill the missing tiles from the file, so the page never
    // shows bytes that do not belong to it.
    // A failed read gives the old buffer back: the cache stays as it was.
    const int32_t oldSize = page->FMemorySize;
    TQvlPageBuffer oldMemory = page->Enlarge(wanted);
    if (ReadPageData(storage, *page, oldSize) < 0) {
      page->FMemory = std::move(oldMemory);
      page->FMemorySize = oldSize;
      RaiseError(u"Loading tile", u"Cannot read tile from storage");
    }
    FCacheSize += wanted - oldSize;
    storage.FCachedPages.Insert(tileNo, page->FMemorySize, page);
  }
  return page;
}

TQvlStoragePage* TQvlPageManager::NewStorageTile(int32_t /*clientHdl*/, TQvlStorageHdl storageHdl,
                                                 int32_t tileNo, int32_t tileCount) {
  std::lock_guard lock(FCriticalSection);
  TQvlStorage& storage = *StorageOf(storageHdl);
  const int32_t size = tileCount * storage.FTileSize;
  // One valid page per tile: a page that is still cached for this tile
  // (a new page left clean past the end by an undo) is used again.
  TQvlStoragePage* page = storage.FindPage(tileNo);
  if (page && page->FMemorySize == size) {
    if (page->FLocks == 0 && !page->IsModified())
      std::memset(page->FMemory.get(), 0, static_cast<size_t>(size));
  } else {
    ReserveStep();
    TQvlStoragePagePtr fresh = GetPage(size);
    // Memory the system just gave is zero already; touching it twice costs.
    if (!fresh->TakeZeroed()) std::memset(fresh->FMemory.get(), 0, static_cast<size_t>(size));
    fresh->FStorageHdl = static_cast<uint32_t>(storageHdl);
    fresh->FTileNo = tileNo;
    fresh->FUsedAt = ++FLoadClock;
    page = storage.AddPage(std::move(fresh));
  }
  if (tileNo >= storage.TileCount()) storage.SetTileCount(tileNo + tileCount);
  return page;
}

void TQvlPageManager::ReloadTile(TQvlStoragePage* page) {
  QVL_ASSERT(LockHeld());
  TQvlStorage& storage = *StorageOf(static_cast<TQvlStorageHdl>(page->FStorageHdl));
  if (ReadPageData(storage, *page, 0) < 0)
    RaiseError(u"Reloading tile", u"Cannot read tile from storage");
  page->FUsedAt = FLoadClock;
  page->SetClientHdl(0);
  storage.Revalidate(page);
}

// --- storages ------------------------------------------------------------------

namespace {

// Changes one opening of a storage may count before its numbers would reach
// those of a later opening.
constexpr int kChangeCountBits = 40;

int32_t StorageMode(bool exclusive, bool readOnly) {
  if (exclusive) return readOnly ? kQvlModeExclusiveRead : kQvlModeExclusiveReadWrite;
  return readOnly ? kQvlModeSharedRead : kQvlModeSharedReadWrite;
}

}  // namespace

std::unique_ptr<TQvlStorage> TQvlPageManager::MakeStorage(TmkFileSystem* fileSystem,
                                                          const String& fileName, int32_t fileHdl,
                                                          TmkCryptor* cryptor, bool readOnly,
                                                          bool exclusive) {
  std::unique_ptr<TQvlEncryption> encryption;
  if (cryptor) encryption = cryptor->CreateEncryption();
  auto storage = std::make_unique<TQvlStorage>(fileName, fileSystem, fileHdl,
                                               std::move(encryption), readOnly, exclusive);
  storage->FRefCounter = 1;
  storage->FPrivateFile = dynamic_cast<const TmkMemoryFileSystem*>(fileSystem) != nullptr;
  storage->FChangeCount.store(++FOpenings << kChangeCountBits, std::memory_order_relaxed);
  return storage;
}

TQvlStorageHdl TQvlPageManager::OpenStorage(TmkFileSystem* fileSystem, const String& fileName,
                                            TmkCryptor* cryptor, bool exclusive, bool readOnly) {
  std::lock_guard lock(FCriticalSection);
  for (size_t i = 0; i < FStorages.size(); ++i) {
    TQvlStorage* storage = FStorages[i].get();
    if (!storage || storage->FFileSystem != fileSystem || !SameText(storage->FName, fileName))
      continue;
    if (exclusive || storage->FExclusive)
      throw EQvlPMStorageAccessDenied(Format(
          u"Cannot open storage \"%s\": May not be opened twice if one is exclusive", {fileName}));
    if (cryptor && !cryptor->Encryption()) cryptor->Initialize();
    const bool requestEncrypted = cryptor != nullptr;
    const bool storageEncrypted = storage->FEncryption != nullptr;
    if (requestEncrypted != storageEncrypted ||
        (cryptor && !cryptor->IsCorrectEncryption(storage->FEncryption.get())))
      throw EQvlPMStorageAccessDenied(u"Wrong encryption");
    ++storage->FRefCounter;
    return static_cast<TQvlStorageHdl>(i + 1);
  }
  if (!fileSystem->FileExists(fileName))
    throw EQvlPMStorageNotFound(Format(u"Storage \"%s\" not found", {fileName}));
  const int32_t fileHdl = fileSystem->OpenFile(fileName, StorageMode(exclusive, readOnly));
  if (!TmkFileSystem::IsValidHandle(fileHdl))
    throw EQvlPMStorageAccessDenied(
        Format(u"Cannot open storage \"%s\": %s",
               {fileName, TmkFileSystem::GetErrorMessage(fileSystem->GetLastError())}));
  std::unique_ptr<TQvlStorage> storage;
  try {
    storage = MakeStorage(fileSystem, fileName, fileHdl, cryptor, readOnly, exclusive);
  } catch (...) {
    fileSystem->CloseFile(fileHdl);
    throw;
  }
  FStorages.push_back(std::move(storage));
  Log(kSeverityInfo, Format(u"Storage \"%s\" opened.", {fileName}));
  return static_cast<TQvlStorageHdl>(FStorages.size());
}

TQvlStorageHdl TQvlPageManager::CreateStorage(TmkFileSystem* fileSystem, const String& fileName,
                                              TmkCryptor* cryptor) {
  std::lock_guard lock(FCriticalSection);
  const int32_t fileHdl = fileSystem->CreateFile(fileName);
  if (!TmkFileSystem::IsValidHandle(fileHdl))
    RaiseError(u"Cannot create storage " + fileName,
               u"Error " + platform::rtl::IntToStr(fileSystem->GetLastError()));
  std::unique_ptr<TQvlStorage> storage;
  try {
    storage = MakeStorage(fileSystem, fileName, fileHdl, cryptor, false, false);
  } catch (...) {
    fileSystem->CloseFile(fileHdl);
    throw;
  }
  for (size_t i = FStorages.size(); i > 0; --i) {
    if (!FStorages[i - 1]) {
      FStorages[i - 1] = std::move(storage);
      return static_cast<TQvlStorageHdl>(i);
    }
  }
  FStorages.push_back(std::move(storage));
  Log(kSeverityWarning,
      Format(u"There are %d open storages", {static_cast<int64_t>(FStorages.size())}));
  return static_cast<TQvlStorageHdl>(FStorages.size());
}

void TQvlPageManager::CloseStorage(TQvlStorageHdl storageHdl) {
  std::lock_guard lock(FCriticalSection);
  TQvlStorage& storage = *StorageOf(storageHdl);
  if (--storage.FRefCounter > 0) return;
  std::vector<TQvlStoragePagePtr> takenOut;
  storage.ForEachPage([](TQvlStoragePage&) { return true; }, takenOut);
  FreePages(takenOut);
  storage.FModified.clear();
  storage.FFileSystem->CloseFile(storage.FFileHdl);
  FStorages[static_cast<size_t>(storageHdl - 1)].reset();
}

void TQvlPageManager::UpdateStorageDir(TQvlStorageHdl storageHdl) {
  std::lock_guard lock(FCriticalSection);
  TQvlStorage& storage = *StorageOf(storageHdl);
  storage.FFileSystem->CloseFile(storage.FFileHdl);
  storage.FFileHdl =
      storage.FFileSystem->OpenFile(storage.FName, StorageMode(storage.FExclusive, storage.FReadOnly));
  if (!TmkFileSystem::IsValidHandle(storage.FFileHdl))
    throw EQvlPMStorageAccessDenied(Format(
        u"Cannot open storage \"%s\": %s",
        {storage.FName, TmkFileSystem::GetErrorMessage(storage.FFileSystem->GetLastError())}));
}

// ---------------------------------------------------------------------------
// TQvlClientStorage

namespace {

// Page sizes must either divide the tile size or be a multiple of it, so that
// a page never straddles a tile boundary inside one cached page.
bool IsValidPageSize(int32_t pageSize, int32_t tileSize) {
  if (pageSize <= 0 || tileSize <= 0) return false;
  return pageSize <= tileSize ? tileSize % pageSize == 0 : pageSize % tileSize == 0;
}

}  // namespace

TQvlClientStorage::TQvlClientStorage(TQvlPageManager& pageManager, TmkFileSystem* fileSystem,
                                     int32_t clientHdl, TmkCryptor* cryptor)
    : FPageManager(&pageManager),
      FFileSystem(fileSystem),
      FCryptor(cryptor),
      FPageManClientHdl(static_cast<uint32_t>(clientHdl)) {
  // Handle 0 would mark pages clean instead of modified, and they would never be written.
  if (clientHdl <= 0)
    throw EQvlPageManager(Format(u"Invalid client handle %d", {clientHdl}));
}

std::unique_ptr<TQvlClientStorage> TQvlClientStorage::CreateSibling(
    const TQvlClientStorage& storage) {
  return std::make_unique<TQvlClientStorage>(*storage.FPageManager, storage.FFileSystem,
                                             storage.ClientHdl(), nullptr);
}

TQvlClientStorage::~TQvlClientStorage() {
  try {
    Close();
  } catch (...) {
    // Destructors never throw; the storage reference is given back regardless.
  }
  for (TQvlStoragePageSite* site : FSites) site->FClientStorage = nullptr;
}

TQvlStorage& TQvlClientStorage::Storage() const { return *FPageManager->StorageOf(FStorageHdl); }

int32_t TQvlClientStorage::TileSize() const { return FFileSystem->GetPageSize(); }

void TQvlClientStorage::CheckPageSize(int32_t pageSize) const {
  if (!IsValidPageSize(pageSize, TileSize()))
    throw EQvlPageManager(Format(u"Invalid page size %d", {pageSize}));
}

void TQvlClientStorage::NewStorage() {
  std::lock_guard lock(FPageManager->CriticalSection());
  if (IsOpen()) Close();
  FStorageHdl = FPageManager->CreateStorage(FFileSystem, FName, FCryptor);
  FStorage = &Storage();
  if (FPageSize == 0) FPageSize = TileSize();
  Storage().SetPageSize(FPageSize);
  FChangeCounter = &Storage().FChangeCount;
  FWorkPage = std::make_unique<TQvlStoragePageSite>(*this);
}

void TQvlClientStorage::Open(bool readOnly, bool exclusive) {
  std::lock_guard lock(FPageManager->CriticalSection());
  if (IsOpen()) Close();
  FStorageHdl = FPageManager->OpenStorage(FFileSystem, FName, FCryptor, exclusive, readOnly);
  TQvlStorage& storage = Storage();
  FStorage = &storage;
  if (storage.PageSize() > 0) {
    FPageSize = storage.PageSize();
  } else {
    if (FPageSize == 0) FPageSize = TileSize();
    storage.SetPageSize(FPageSize);
  }
  FChangeCounter = &storage.FChangeCount;
  FWorkPage = std::make_unique<TQvlStoragePageSite>(*this);
}

void TQvlClientStorage::Close() {
  FWorkPage.reset();
  if (!IsOpen()) return;
  std::lock_guard lock(FPageManager->CriticalSection());
  for (TQvlStoragePageSite* site : FSites) site->UnloadPage();
  const TQvlStorageHdl hdl = FStorageHdl;
  FStorageHdl = 0;
  FStorage = nullptr;
  FChangeCounter = nullptr;
  FPageManager->CloseStorage(hdl);
}

void TQvlClientStorage::AddWriteAhead(const std::shared_ptr<IQvlWriteAhead>& writeAhead) {
  std::lock_guard lock(FPageManager->CriticalSection());
  auto& list = Storage().FWriteAheads;
  std::erase_if(list, [](const std::weak_ptr<IQvlWriteAhead>& entry) { return entry.expired(); });
  for (const auto& entry : list) {
    if (entry.lock() == writeAhead) return;
  }
  list.push_back(writeAhead);
}

// Whatever protects the storage's changes goes into its own file first, also
// ahead of a new file size (lock held).
void TQvlClientStorage::WriteAheadOf(TQvlStorage& storage, const std::vector<TQvlStoragePage*>& pages) {
  QVL_ASSERT(FPageManager->LockHeld());
  auto& list = storage.FWriteAheads;
  if (list.empty()) return;
  TQvlPendingWrite write;
  write.FileSystem = storage.FileSystem();
  write.FileHdl = storage.FileHdl();
  write.FileName = &storage.Name();
  write.TileSize = storage.TileSize();
  write.Unsynced = storage.Unsynced();
  if (!storage.ReadOnly() && storage.SizeChanged()) write.NewSize = int64_t{storage.TileCount()} * storage.TileSize();
  write.Ranges.reserve(pages.size());
  for (const TQvlStoragePage* page : pages) {
    const int64_t start = int64_t{page->TileNo()} * storage.TileSize();
    write.Ranges.emplace_back(start, start + page->MemorySize());
  }
  for (size_t i = 0; i < list.size();) {
    const std::shared_ptr<IQvlWriteAhead> writeAhead = list[i].lock();
    if (!writeAhead) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (!writeAhead->WriteAhead(write)) FPageManager->RaiseError(u"Saving tile", u"Cannot write the undo log");
    ++i;
  }
}

namespace {

// A gathered write covers at most this many bytes (and IOV_MAX pages).
constexpr int64_t kFlushRunBytes = int64_t{8} << 20;
constexpr size_t kFlushRunPages = 1024;

int64_t PageStart(const TQvlStoragePage* page, int32_t tileSize) { return int64_t{page->TileNo()} * tileSize; }
int64_t PageEnd(const TQvlStoragePage* page, int32_t tileSize) {
  return PageStart(page, tileSize) + page->MemorySize();
}

// The modified pages of a list, each once, in the order of their places in
// the file: neighbours then go out in one gathered write. The undo log took
// the images of them all before the first is written, so the order within
// one file is free.
std::vector<TQvlStoragePage*> PagesToWrite(const std::vector<TQvlStoragePage*>& modified) {
  std::vector<TQvlStoragePage*> pages;
  pages.reserve(modified.size());
  for (TQvlStoragePage* page : modified)
    if (page->IsModified()) pages.push_back(page);
  std::sort(pages.begin(), pages.end(), [](const TQvlStoragePage* a, const TQvlStoragePage* b) {
    return a->TileNo() < b->TileNo() || (a->TileNo() == b->TileNo() && a < b);
  });
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

// The end of the run of pages from first on that lie next to each other in
// the file, within the limits of one gathered write.
size_t RunEnd(const std::vector<TQvlStoragePage*>& pages, size_t first, int32_t tileSize) {
  size_t end = first + 1;
  int64_t bytes = pages[first]->MemorySize();
  while (end < pages.size() && end - first < kFlushRunPages &&
         bytes + pages[end]->MemorySize() <= kFlushRunBytes &&
         PageEnd(pages[end - 1], tileSize) == PageStart(pages[end], tileSize)) {
    bytes += pages[end]->MemorySize();
    ++end;
  }
  return end;
}

}  // namespace

bool TQvlClientStorage::HasUnwrittenChanges() const {
  std::lock_guard lock(FPageManager->CriticalSection());
  const TQvlStorage& storage = Storage();
  return !storage.FModified.empty() || storage.SizeChanged();
}

bool TQvlClientStorage::IsGuarded() const {
  std::lock_guard lock(FPageManager->CriticalSection());
  const auto& list = Storage().FWriteAheads;
  return std::any_of(list.begin(), list.end(), [](const std::weak_ptr<IQvlWriteAhead>& entry) { return !entry.expired(); });
}

// Writes the modified pages in the order of the file; neighbours go out in
// one gathered write. Encryption works on a scratch copy: the cached page
// is shared and must stay plain for every reader.
void TQvlClientStorage::Flush() {
  std::lock_guard lock(FPageManager->CriticalSection());
  TQvlStorage& storage = Storage();
  const int32_t tileSize = storage.TileSize();
  auto& modified = storage.FModified;
  const std::vector<TQvlStoragePage*> pages = PagesToWrite(modified);
  WriteAheadOf(storage, pages);
  if (!pages.empty() || storage.SizeChanged()) storage.SetUnsynced(true);
  // Only a size this process set goes to the file: a count read before
  // another process grew the file would cut that growth off.
  if (!storage.ReadOnly() && storage.SizeChanged()) {
    try {
      FFileSystem->SetFileSize(storage.FileHdl(), int64_t{storage.TileCount()} * tileSize);
    } catch (const std::exception&) {
      // The size goes again with the next flush.
      FPageManager->RaiseError(u"Saving tile", u"Cannot write tile to storage");
    }
    storage.SizeWritten();
  }
  for (const TQvlStoragePage* page : pages)
    if (page->MemorySize() < FPageSize)
      FPageManager->RaiseError(u"Saving tile", u"Page is smaller than the page size");
  std::vector<uint8_t> scratch;
  std::vector<TmkWriteBuffer> buffers;
  for (size_t first = 0; first < pages.size();) {
    const size_t end = RunEnd(pages, first, tileSize);
    const std::span<TQvlStoragePage* const> run(pages.data() + first, end - first);
    buffers.clear();
    if (storage.Encryption()) {
      size_t bytes = 0;
      for (const TQvlStoragePage* page : run) bytes += static_cast<size_t>(page->MemorySize());
      scratch.resize(bytes);
      size_t offset = 0;
      for (const TQvlStoragePage* page : run) {
        std::memcpy(scratch.data() + offset, page->Memory(), static_cast<size_t>(page->MemorySize()));
        CryptBlocks(storage.Encryption(), scratch.data() + offset, page->MemorySize(), tileSize, true);
        offset += static_cast<size_t>(page->MemorySize());
      }
      buffers.push_back({scratch.data(), static_cast<int32_t>(bytes)});
    } else {
      for (const TQvlStoragePage* page : run) buffers.push_back({page->Memory(), page->MemorySize()});
    }
    if (!storage.FileSystem()->FileWriteGathered(storage.FileHdl(), PageStart(run.front(), tileSize), buffers)) {
      // What was written is clean; the rest stays listed for the next flush.
      std::erase_if(modified, [](const TQvlStoragePage* page) { return !page->IsModified(); });
      FPageManager->RaiseError(u"Saving tile", u"Cannot write tile to storage");
    }
    for (TQvlStoragePage* page : run) page->SetClientHdl(0);
    first = end;
  }
  modified.clear();
  // The pages go on into the file now: a file system that caches (a
  // container's tiles) would otherwise write the files of a table in an
  // order of its own, while recovery after a crash relies on the order in
  // which they are flushed (the undo log first, records before their keys).
  if (!pages.empty() && !storage.FileSystem()->FlushFile(storage.FileHdl()))
    FPageManager->RaiseError(u"Saving tile", u"Cannot write tile to storage");
}

void TQvlClientStorage::WriteAhead() {
  std::lock_guard lock(FPageManager->CriticalSection());
  TQvlStorage& storage = Storage();
  if (storage.FModified.empty() && !storage.SizeChanged()) return;
  WriteAheadOf(storage, PagesToWrite(storage.FModified));
}

// Nothing written since the last sync needs none: the files of a table
// synced at each step of a transaction's end cost nothing when clean.
void TQvlClientStorage::Sync() {
  int32_t handle = -1;
  {
    std::lock_guard lock(FPageManager->CriticalSection());
    TQvlStorage& storage = Storage();
    if (!storage.Unsynced()) return;
    storage.SetUnsynced(false);
    handle = storage.FileHdl();
  }
  if (FFileSystem->SyncFile(handle)) return;
  {
    std::lock_guard lock(FPageManager->CriticalSection());
    Storage().SetUnsynced(true);
  }
  FPageManager->RaiseError(u"Saving tile", u"Cannot write tile to disk");
}

void TQvlClientStorage::Undo() {
  std::lock_guard lock(FPageManager->CriticalSection());
  TQvlStorage& storage = Storage();
  std::vector<TQvlStoragePagePtr> takenOut;
  storage.ForEachPage(
      [](TQvlStoragePage& page) {
        if (!page.IsModified()) return false;
        if (page.Locks() > 0) {
          page.SetClientHdl(-1);
          return false;
        }
        page.SetClientHdl(0);
        return true;
      },
      takenOut);
  FPageManager->FreePages(takenOut);
  storage.FModified.clear();
  storage.ReadTileCount();
  storage.CountChange();
}

namespace {

// Invalidate callback: attached pages become stale, the others are dropped.
bool InvalidatePage(TQvlStoragePage& page) {
  if (page.Locks() > 0) {
    page.SetClientHdl(-1);
    return false;
  }
  return true;
}

}  // namespace

void TQvlClientStorage::Invalidate() {
  std::lock_guard lock(FPageManager->CriticalSection());
  TQvlStorage& storage = Storage();
  std::vector<TQvlStoragePagePtr> takenOut;
  storage.ForEachPage(InvalidatePage, takenOut);
  FPageManager->FreePages(takenOut);
  storage.ReadTileCount();
  storage.CountChange();
}

void TQvlClientStorage::UpdateDir() {
  std::lock_guard lock(FPageManager->CriticalSection());
  FPageManager->UpdateStorageDir(FStorageHdl);
  // The name may lead to another file now.
  Storage().CountChange();
}

void TQvlClientStorage::SetPageSize(int32_t pageSize) {
  CheckPageSize(pageSize);
  if (IsOpen()) {
    std::lock_guard lock(FPageManager->CriticalSection());
    TQvlStorage& storage = Storage();
    if (storage.TilesPerPageFor(pageSize) != storage.TilesPerPage()) {
      std::vector<TQvlStoragePagePtr> takenOut;
      storage.ForEachPage(InvalidatePage, takenOut);
      FPageManager->FreePages(takenOut);
    }
    storage.SetPageSize(pageSize);
    storage.CountChange();
  }
  FPageSize = pageSize;
}

int64_t TQvlClientStorage::GetSize() {
  if (!FStorage) return 0;
  return int64_t{FStorage->TileCount()} * FStorage->TileSize();
}

int32_t TQvlClientStorage::GetPageCount() {
  if (FPageSize <= 0) return 0;
  const int64_t size = GetSize();
  const int64_t count = size / FPageSize + (size % FPageSize != 0 ? 1 : 0);
  return static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
}

void TQvlClientStorage::SetPageCount(int32_t pageCount) {
  // Most calls (a record appended within the last page) change nothing:
  // they need no lock.
  if (FStorage && pageCount >= 0) {
    const int64_t tileSize = FStorage->TileSize();
    if ((int64_t{pageCount} * FPageSize + tileSize - 1) / tileSize == FStorage->TileCount()) return;
  }
  std::lock_guard lock(FPageManager->CriticalSection());
  TQvlStorage& storage = Storage();
  const int64_t tileSize = storage.TileSize();
  const int64_t tiles = (int64_t{pageCount} * FPageSize + tileSize - 1) / tileSize;
  if (pageCount < 0 || tiles > INT32_MAX)
    throw EQvlPageManager(Format(u"Invalid page count %d", {pageCount}));
  const auto newTileCount = static_cast<int32_t>(tiles);
  if (newTileCount == storage.TileCount()) return;
  storage.SetTileCount(newTileCount);
  storage.CountChange();
  if (FWorkPage) FWorkPage->UnloadPage();
  std::vector<TQvlStoragePagePtr> takenOut;
  storage.ForEachPage(
      [newTileCount](TQvlStoragePage& page) {
        if (page.TileNo() < newTileCount) return false;
        if (page.Locks() > 0 || page.IsModified()) {
          page.SetClientHdl(-1);
          return false;
        }
        return true;
      },
      takenOut);
  FPageManager->FreePages(takenOut);
}

// The modes are fixed while the storage is open.
bool TQvlClientStorage::GetReadOnly() const { return FStorage && FStorage->ReadOnly(); }

bool TQvlClientStorage::GetExclusive() const { return FStorage && FStorage->Exclusive(); }

int32_t TQvlClientStorage::FileHdl() const {
  std::lock_guard lock(FPageManager->CriticalSection());
  return Storage().FileHdl();
}

// The transfer itself runs without the lock.
int32_t TQvlClientStorage::ReadDirect(int64_t pos, void* buffer, int32_t size) {
  return FFileSystem->FileRead(FileHdl(), pos, buffer, size);
}

int32_t TQvlClientStorage::WriteDirect(int64_t pos, const void* buffer, int32_t size) {
  if (FChangeCounter) FChangeCounter->fetch_add(1, std::memory_order_relaxed);
  int32_t handle = -1;
  {
    std::lock_guard lock(FPageManager->CriticalSection());
    Storage().SetUnsynced(true);
    handle = Storage().FileHdl();
  }
  return FFileSystem->FileWrite(handle, pos, buffer, size);
}

bool TQvlClientStorage::SetFileSizeDirect(int64_t size) {
  std::lock_guard lock(FPageManager->CriticalSection());
  TQvlStorage& storage = Storage();
  try {
    if (FFileSystem->GetFileSize(storage.FileHdl()) != size) FFileSystem->SetFileSize(storage.FileHdl(), size);
  } catch (const std::exception&) {
    return false;
  }
  storage.SetUnsynced(true);
  storage.CountChange();
  return FFileSystem->FlushFile(storage.FileHdl());
}

int64_t TQvlClientStorage::FileSizeDirect() {
  std::lock_guard lock(FPageManager->CriticalSection());
  return FFileSystem->GetFileSize(Storage().FileHdl());
}

std::unique_ptr<TQvlStoragePageSite> TQvlClientStorage::CreatePageSite() {
  return std::make_unique<TQvlStoragePageSite>(*this);
}

std::unique_ptr<TQvlStoragePageSite> TQvlClientStorage::ReadPage(int32_t pageNo) {
  auto site = CreatePageSite();
  site->LoadPage(pageNo);
  return site;
}

std::unique_ptr<TQvlStoragePageSite> TQvlClientStorage::NewPage(int32_t pageNo) {
  auto site = CreatePageSite();
  site->InitPage(pageNo);
  return site;
}

// ---------------------------------------------------------------------------
// TQvlStoragePageSite

namespace {

// An offset or a length read from a damaged file points outside the page.
[[noreturn]] void RaiseOutOfPage() { throw EQvlEngine(kMsgUnknownTableVersion, {}); }

}  // namespace

TQvlStoragePageSite::TQvlStoragePageSite(TQvlClientStorage& clientStorage)
    : FClientStorage(&clientStorage) {
  clientStorage.FSites.push_back(this);
}

TQvlStoragePageSite::~TQvlStoragePageSite() {
  if (!FClientStorage) return;
  try {
    UnloadPage();
  } catch (...) {
    // Destructors never throw.
  }
  std::erase(FClientStorage->FSites, this);
}

TQvlClientStorage& TQvlStoragePageSite::Owner() const {
  if (!FClientStorage) throw EQvlPageManager(u"The client storage of the page site is gone");
  return *FClientStorage;
}

std::unique_ptr<TQvlStoragePageSite> TQvlStoragePageSite::CreateSibling() {
  return std::make_unique<TQvlStoragePageSite>(Owner());
}

void TQvlStoragePageSite::UnloadPage() {
  if (!FStorageTile) return;
  {
    std::lock_guard lock(Owner().PageManager().CriticalSection());
    QVL_ASSERT(FStorageTile->FLocks > 0);
    --FStorageTile->FLocks;
  }
  FStorageTile = nullptr;
  FPageNo = -1;
}

void TQvlStoragePageSite::InitPage(int32_t pageNo) {
  TQvlClientStorage& cs = Owner();
  if (pageNo < 0)
    cs.PageManager().RaiseError(
        Format(u"Loading page %d of storage \"%s\"", {pageNo, cs.Name()}), u"Page no is invalid");
  FPageNo = pageNo;
  Attach(true);
}

void TQvlStoragePageSite::LoadPage(int32_t pageNo) {
  TQvlClientStorage& cs = Owner();
  if (pageNo < 0 || pageNo >= cs.GetPageCount())
    cs.PageManager().RaiseError(
        Format(u"Loading page %d of storage \"%s\"", {pageNo, cs.Name()}), u"Page no is invalid");
  if (FStorageTile && pageNo == FPageNo && !FStorageTile->IsStale()) {
    const int32_t tileSize = cs.TileSize();
    const int32_t k = tileSize >= cs.FPageSize ? 1 : cs.FPageSize / tileSize;
    if (FStorageTile->MemorySize() == k * tileSize) return;
  }
  FPageNo = pageNo;
  Attach(false);
}

// Drops this site's hold on its page (lock held); the caller decides
// whether the page leaves the cache.
void TQvlStoragePageSite::Detach() {
  TQvlStoragePage* page = FStorageTile;
  QVL_ASSERT(Owner().PageManager().LockHeld());
  QVL_ASSERT(page != nullptr && page->FLocks > 0);  // this site pinned it
  FStorageTile = nullptr;
  --page->FLocks;
}

// Attaches the cached page that holds page FPageNo: k whole tiles when a
// page is larger than a tile, else the tile it shares with its neighbours at
// the page's offset. At most one valid cached page exists per tile.
void TQvlStoragePageSite::Attach(bool forNew) {
  TQvlClientStorage& cs = Owner();
  TQvlPageManager& pm = cs.PageManager();
  const int32_t tileSize = cs.TileSize();
  const int32_t pageSize = cs.FPageSize;
  const int32_t k = tileSize >= pageSize ? 1 : pageSize / tileSize;
  const int64_t start = int64_t{FPageNo} * pageSize;
  const int64_t firstTile64 = ((start / tileSize) / k) * k;
  if (firstTile64 + k > INT32_MAX)
    pm.RaiseError(Format(u"Loading page %d of storage \"%s\"", {FPageNo, cs.Name()}),
                  u"Page no is invalid");
  const auto firstTile = static_cast<int32_t>(firstTile64);
  const int32_t memorySize = k * tileSize;
  const int32_t tileOffset = tileSize >= pageSize ? static_cast<int32_t>(start % tileSize) : 0;
  TQvlStoragePage* page = FStorageTile;
  if (page && !page->IsStale() && page->TileNo() == firstTile &&
      page->MemorySize() == memorySize && FTileOffset == tileOffset)
    return;

  std::lock_guard lock(pm.CriticalSection());
  TQvlStorage& storage = cs.Storage();
  if (page && (page->TileNo() != firstTile || page->MemorySize() != memorySize)) {
    Detach();
    if (page->FLocks == 0 && (page->IsStale() || page->MemorySize() != memorySize))
      pm.DropPage(storage, page);
    page = nullptr;
  }
  if (page && page->IsStale()) {
    TQvlStoragePage* valid = storage.FindPage(firstTile);
    if (valid && valid->MemorySize() == memorySize) {
      // Another site already brought the tile back: share that page.
      Detach();
      if (page->FLocks == 0) pm.DropPage(storage, page);
      ++valid->FLocks;
      FStorageTile = valid;
    } else if (firstTile < storage.TileCount()) {
      pm.ReloadTile(page);
    } else {
      std::memset(page->Memory(), 0, static_cast<size_t>(page->MemorySize()));
      page->SetClientHdl(0);
      storage.Revalidate(page);
    }
    // A page past the end is new again: the file grows to hold it, as for a
    // new tile, or the next Flush would cut it off after writing it.
    if (firstTile >= storage.TileCount()) storage.SetTileCount(firstTile + k);
  }
  if (!FStorageTile) {
    TQvlStoragePage* fresh;
    if (firstTile < storage.TileCount()) {
      fresh = pm.ReadStorageTileHeld(cs.ClientHdl(), cs.FStorageHdl, firstTile, k);
      ++cs.FReadCount;
    } else {
      (void)forNew;  // past the end only new pages are attached; LoadPage checked reads
      fresh = pm.NewStorageTile(cs.ClientHdl(), cs.FStorageHdl, firstTile, k);
    }
    ++fresh->FLocks;
    FStorageTile = fresh;
  }
  FTileOffset = tileOffset;
}

void TQvlStoragePageSite::MovePage(int32_t pageNo) {
  if (pageNo == FPageNo) return;
  TQvlClientStorage& cs = Owner();
  std::lock_guard lock(cs.PageManager().CriticalSection());
  TQvlStoragePageSite& work = *cs.FWorkPage;
  work.LoadPage(FPageNo);
  InitPage(pageNo);
  const int32_t pageSize = cs.FPageSize;
  std::memmove(Access(0, pageSize), work.Access(0, pageSize), static_cast<size_t>(pageSize));
  Modify();
}

void TQvlStoragePageSite::Modify() {
  TQvlStoragePage* page = FStorageTile;
  if (!page) return;
  // Counted on every call: writers call Modify before each change.
  if (std::atomic<uint64_t>* counter = FClientStorage->FChangeCounter)
    counter->fetch_add(1, std::memory_order_relaxed);
  if (page->ClientHdl() != 0) return;
  // The modified list is shared by every session of the storage.
  std::lock_guard lock(FClientStorage->PageManager().CriticalSection());
  if (page->ClientHdl() != 0) return;
  FClientStorage->Storage().MarkModified(page);
  page->SetClientHdl(FClientStorage->ClientHdl());
}

uint8_t* TQvlStoragePageSite::Access(int32_t offset, int32_t size) {
  if (!FStorageTile) throw EQvlPageManager(u"No page loaded");
  if (FStorageTile->IsStale()) Attach(false);
  const int64_t end = int64_t{offset} + size;
  if (offset < 0 || size < 0 || end > Owner().FPageSize ||
      FTileOffset + end > FStorageTile->MemorySize())
    RaiseOutOfPage();
  return FStorageTile->Memory() + FTileOffset + offset;
}

uint8_t* TQvlStoragePageSite::GetAddress(int32_t offset) { return Access(offset, 0); }

const uint8_t* TQvlStoragePageSite::HeldBytes(int32_t pageNo, int32_t offset, int32_t size) const {
  const TQvlStoragePage* page = FStorageTile;
  const TQvlClientStorage* cs = FClientStorage;
  if (page == nullptr || cs == nullptr || pageNo != FPageNo || page->IsStale() || offset < 0 || size < 0) return nullptr;
  const int32_t tileSize = cs->TileSize();
  const int32_t pageSize = cs->FPageSize;
  const int32_t k = tileSize >= pageSize ? 1 : pageSize / tileSize;
  const int64_t end = int64_t{offset} + size;
  if (page->MemorySize() != k * tileSize || end > pageSize || FTileOffset + end > page->MemorySize()) return nullptr;
  return page->Memory() + FTileOffset + offset;
}

namespace {

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t CheckedLength(size_t length) {
  if (length > UINT16_MAX)
    throw platform::rtl::EArgumentException(u"String too long for a length-prefixed field");
  return static_cast<uint16_t>(length);
}

}  // namespace

int8_t TQvlStoragePageSite::ReadInt8(int32_t offset) {
  return static_cast<int8_t>(*Access(offset, 1));
}

int16_t TQvlStoragePageSite::ReadInt16(int32_t offset) {
  return static_cast<int16_t>(GetU16(Access(offset, 2)));
}

int32_t TQvlStoragePageSite::ReadInt32(int32_t offset) {
  return static_cast<int32_t>(GetU32(Access(offset, 4)));
}

void TQvlStoragePageSite::WriteInt8(int32_t offset, int8_t value) {
  *Access(offset, 1) = static_cast<uint8_t>(value);
  Modify();
}

void TQvlStoragePageSite::WriteInt16(int32_t offset, int16_t value) {
  PutU16(Access(offset, 2), static_cast<uint16_t>(value));
  Modify();
}

void TQvlStoragePageSite::WriteInt32(int32_t offset, int32_t value) {
  PutU32(Access(offset, 4), static_cast<uint32_t>(value));
  Modify();
}

AnsiString TQvlStoragePageSite::ReadWPAnsiString(int32_t offset) {
  const uint16_t length = GetU16(Access(offset, 2));
  const uint8_t* chars = Access(offset + 2, length);
  return AnsiString(reinterpret_cast<const char*>(chars), length);
}

String TQvlStoragePageSite::ReadWPWideString(int32_t offset) {
  const uint16_t length = GetU16(Access(offset, 2));
  const uint8_t* chars = Access(offset + 2, int32_t{length} * 2);
  String result(length, u'\0');
  for (size_t i = 0; i < length; ++i) result[i] = static_cast<char16_t>(GetU16(chars + 2 * i));
  return result;
}

void TQvlStoragePageSite::WriteWPAnsiString(int32_t offset, const AnsiString& value) {
  const uint16_t length = CheckedLength(value.size());
  // Both ranges are checked before anything is written; the prefix first,
  // so that offset + 2 cannot overflow.
  uint8_t* prefix = Access(offset, 2);
  uint8_t* chars = Access(offset + 2, length);
  PutU16(prefix, length);
  if (length > 0) std::memcpy(chars, value.data(), length);
  Modify();
}

void TQvlStoragePageSite::WriteWPAnsiString(const AnsiString& value, int32_t& offset) {
  WriteWPAnsiString(offset, value);
  offset += static_cast<int32_t>(value.size()) + 2;
}

void TQvlStoragePageSite::WriteWPWideString(int32_t offset, const String& value) {
  const uint16_t length = CheckedLength(value.size());
  uint8_t* prefix = Access(offset, 2);
  uint8_t* chars = Access(offset + 2, int32_t{length} * 2);
  PutU16(prefix, length);
  for (size_t i = 0; i < length; ++i) PutU16(chars + 2 * i, static_cast<uint16_t>(value[i]));
  Modify();
}

void TQvlStoragePageSite::WriteWPWideString(const String& value, int32_t& offset) {
  WriteWPWideString(offset, value);
  offset += static_cast<int32_t>(value.size()) * 2 + 2;
}

void TQvlStoragePageSite::Copy(int32_t offsetFrom, int32_t offsetTo, int32_t count) {
  const uint8_t* from = Access(offsetFrom, count);
  std::memmove(Access(offsetTo, count), from, static_cast<size_t>(count));
  Modify();
}

void TQvlStoragePageSite::CopyFrom(const void* source, int32_t offsetFrom, int32_t offsetTo,
                                   int32_t count) {
  std::memcpy(Access(offsetTo, count), static_cast<const uint8_t*>(source) + offsetFrom,
              static_cast<size_t>(count));
  Modify();
}

void TQvlStoragePageSite::CopyFrom(TQvlStoragePageSite& source, int32_t offsetFrom,
                                   int32_t offsetTo, int32_t count) {
  const uint8_t* from = source.Access(offsetFrom, count);
  // Both sites may look into the same cached tile.
  std::memmove(Access(offsetTo, count), from, static_cast<size_t>(count));
  Modify();
}

void TQvlStoragePageSite::CopyTo(int32_t offsetFrom, void* dest, int32_t offsetTo, int32_t count) {
  std::memcpy(static_cast<uint8_t*>(dest) + offsetTo, Access(offsetFrom, count),
              static_cast<size_t>(count));
}

// ---------------------------------------------------------------------------
// The process-wide instance

namespace {

// Constant-initialised, so no static-initialisation order is involved; a
// page manager still alive at exit is freed with the unit.
constinit std::mutex gPageManagerGuard;
constinit std::unique_ptr<TQvlPageManager> gPageManager;

}  // namespace

TQvlPageManager& GetPageManager() {
  std::lock_guard lock(gPageManagerGuard);
  if (!gPageManager) gPageManager = std::make_unique<TQvlPageManager>();
  return *gPageManager;
}

void FinalizePageManager() {
  std::unique_ptr<TQvlPageManager> owned;
  {
    std::lock_guard lock(gPageManagerGuard);
    owned = std::move(gPageManager);
  }
}

}  // namespace engine
