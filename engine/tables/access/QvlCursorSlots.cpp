// The process-wide table of local table handles: slots 1..65535 holding
// cursors. Every claim and every release of a slot happens under the table's
// one lock, so two threads never receive the same handle; looking a handle
// up reads the slot without the lock. Each slot keeps the session handle of
// its cursor, so that finding a session's handles, or the session of any
// handle, never reads a cursor that another thread may be freeing.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <exception>
#include <vector>

#include "engine/storage/base/mkUtils.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "platform/rtl/Assert.h"

namespace engine {

namespace {

class TQvlCursorTable {
 public:
  TQvlCursorTable()
      : FCursors(static_cast<size_t>(kQvlMaxLocalTableHdl)),
        FOwned(static_cast<size_t>(kQvlMaxLocalTableHdl)),
        FSessions(static_cast<size_t>(kQvlMaxLocalTableHdl)),
        FClaimed((static_cast<size_t>(kQvlMaxLocalTableHdl) + 63) / 64, 0) {}

  // Claims the first free slot: its handle, or 0 when every slot is taken.
  // A word of 64 claim bits at a time from the lowest word that may have a
  // free one, so opening every handle in turn stays linear. Caller holds
  // the lock.
  int32_t ClaimFirstFree() {
    QVL_ASSERT(Lock.HeldByThisThread());
    for (size_t w = FFirstFreeWord; w < FClaimed.size(); ++w) {
      if (FClaimed[w] == ~uint64_t{0}) continue;
      const auto bit = static_cast<size_t>(std::countr_one(FClaimed[w]));
      const size_t slot = w * 64 + bit;
      if (slot >= static_cast<size_t>(kQvlMaxLocalTableHdl)) break;
      FClaimed[w] |= uint64_t{1} << bit;
      FFirstFreeWord = w;
      return static_cast<int32_t>(slot) + 1;
    }
    FFirstFreeWord = FClaimed.size();
    return 0;
  }

  TQvlCursor* Cursor(int32_t Handle) const {
    if (Handle < 1 || Handle > kQvlMaxLocalTableHdl) return nullptr;
    return FCursors[Slot(Handle)].load(std::memory_order_acquire);
  }

  // The session handle kept with slot Handle: 0 for a free slot.
  int16_t Session(int32_t Handle) const {
    if (Handle < 1 || Handle > kQvlMaxLocalTableHdl) return 0;
    return FSessions[Slot(Handle)].load(std::memory_order_acquire);
  }

  // Fills claimed slot Handle. Caller holds the lock.
  void Fill(int32_t Handle, TQvlCursor* Cursor, std::unique_ptr<TQvlCursor> Owned) {
    QVL_ASSERT(Lock.HeldByThisThread());
    QVL_ASSERT(Handle >= 1 && Handle <= kQvlMaxLocalTableHdl);
    FOwned[Slot(Handle)] = std::move(Owned);
    FSessions[Slot(Handle)].store(TRelationList::GetSessionHandle(Cursor->DFNo()), std::memory_order_release);
    FCursors[Slot(Handle)].store(Cursor, std::memory_order_release);
  }

  // Empties slot Handle and hands back what the table owned there. Caller
  // holds the lock.
  std::unique_ptr<TQvlCursor> Empty(int32_t Handle) {
    QVL_ASSERT(Lock.HeldByThisThread());
    QVL_ASSERT(Handle >= 1 && Handle <= kQvlMaxLocalTableHdl);
    FCursors[Slot(Handle)].store(nullptr, std::memory_order_release);
    FSessions[Slot(Handle)].store(0, std::memory_order_release);
    FClaimed[Slot(Handle) / 64] &= ~(uint64_t{1} << (Slot(Handle) % 64));
    FFirstFreeWord = std::min(FFirstFreeWord, Slot(Handle) / 64);
    return std::move(FOwned[Slot(Handle)]);
  }

  bool Owns(int32_t Handle, const TQvlCursor* Cursor) const { return FOwned[Slot(Handle)].get() == Cursor; }

  // Calls Visit(handle) for every claimed slot, lowest first, 64 claim bits
  // at a time. Caller holds the lock.
  template <typename TVisit>
  void ForEachClaimed(TVisit&& Visit) const {
    QVL_ASSERT(Lock.HeldByThisThread());
    for (size_t w = 0; w < FClaimed.size(); ++w) {
      for (uint64_t bits = FClaimed[w]; bits != 0; bits &= bits - 1)
        Visit(static_cast<int32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))) + 1);
    }
  }

  // Guards FClaimed, FOwned and every store into FCursors.
  TmkCriticalSection Lock;

 private:
  static size_t Slot(int32_t Handle) { return static_cast<size_t>(Handle - 1); }

  std::vector<std::atomic<TQvlCursor*>> FCursors;
  std::vector<std::unique_ptr<TQvlCursor>> FOwned;
  // The session of each filled slot, set and cleared with the cursor.
  std::vector<std::atomic<int16_t>> FSessions;
  // Claim bits, 64 slots a word; no word below FFirstFreeWord has a free slot.
  std::vector<uint64_t> FClaimed;
  size_t FFirstFreeWord = 0;
};

// The unit's state, made by CursorUnitStartup and freed by CursorUnitShutdown.
std::unique_ptr<TQvlCursorTable> GCursorTable;

TQvlCursorTable& Table() {
  if (!GCursorTable) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  return *GCursorTable;
}

// A cursor taken out of its slot: closed, and freed when the table owned it.
struct TTakenCursor {
  TQvlCursor* Cursor = nullptr;
  std::unique_ptr<TQvlCursor> Owned;
};

// Closes the cursors outside the slot lock (closing takes table locks); a
// cursor that fails to close is still freed, and the others are closed.
void CloseTaken(std::vector<TTakenCursor>& Taken) {
  std::exception_ptr failure;
  for (TTakenCursor& taken : Taken) {
    try {
      taken.Cursor->Close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    taken.Owned.reset();
  }
  if (failure) std::rethrow_exception(failure);
}

// Takes a cursor out of slot Handle, closes it and frees it when the table
// owned it. False when the slot held no cursor.
bool TakeOutAndClose(TQvlCursorTable& CursorTable, int32_t Handle) {
  std::vector<TTakenCursor> taken(1);
  {
    const TmkCriticalSectionLock lock(CursorTable.Lock);
    taken.front().Cursor = CursorTable.Cursor(Handle);
    if (taken.front().Cursor == nullptr) return false;
    taken.front().Owned = CursorTable.Empty(Handle);
  }
  CloseTaken(taken);
  return true;
}

}  // namespace

void CursorUnitStartup() {
  if (!GCursorTable) GCursorTable = std::make_unique<TQvlCursorTable>();
}

void CursorUnitShutdown() {
  if (!GCursorTable) return;
  for (int32_t h = 1; h <= kQvlMaxLocalTableHdl; ++h) {
    try {
      TakeOutAndClose(*GCursorTable, h);
    } catch (const platform::rtl::Exception&) {
      // A cursor that fails to close is still freed; shut-down goes on.
    }
  }
  GCursorTable.reset();
}

bool IsValidTableHdl(int32_t Handle) { return GetCursorOfTableHdl(Handle) != nullptr; }

bool IsInvalidTableHdl(int32_t Handle) { return !IsValidTableHdl(Handle); }

TQvlCursor* GetCursorOfTableHdl(int32_t Handle) {
  return GCursorTable ? GCursorTable->Cursor(Handle) : nullptr;
}

int16_t GetSessionHdlOfTableHdl(int32_t Handle) {
  if (Handle > kQvlMaxLocalTableHdl) return static_cast<int16_t>(static_cast<uint32_t>(Handle) >> 16);
  return GCursorTable ? GCursorTable->Session(Handle) : int16_t{0};
}

TQvlLocalSession* GetLocalSessionOfTableHdl(int32_t Handle) {
  return GetLocalSessionByHdl(GetSessionHdlOfTableHdl(Handle));
}

int32_t CreateTableCursor(const TQvlCursorFactory& Make) {
  TQvlCursorTable& table = Table();
  int32_t handle = 0;
  {
    const TmkCriticalSectionLock lock(table.Lock);
    handle = table.ClaimFirstFree();
  }
  if (handle == 0) return kCurTableFull;
  std::unique_ptr<TQvlCursor> cursor;
  try {
    cursor = Make(handle);
    if (!cursor) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
    cursor->Open();
  } catch (...) {
    const TmkCriticalSectionLock lock(table.Lock);
    table.Empty(handle);
    throw;
  }
  // Entered only once open: no other thread sees a half-made cursor.
  const TmkCriticalSectionLock lock(table.Lock);
  TQvlCursor* raw = cursor.get();
  table.Fill(handle, raw, std::move(cursor));
  return handle;
}

int16_t FreeTableCursor(int32_t Handle) {
  if (!GCursorTable || Handle < 1 || Handle > kQvlMaxLocalTableHdl) return kCurInvalidTableHdl;
  return TakeOutAndClose(*GCursorTable, Handle) ? kCurOk : kCurInvalidTableHdl;
}

int32_t FreeTableCursorsOf(int16_t SessHdl) {
  if (!GCursorTable || SessHdl < 1) return 0;
  TQvlCursorTable& table = *GCursorTable;
  std::vector<TTakenCursor> taken;
  {
    // Matched and emptied under one hold of the lock: a slot that another
    // session fills meanwhile is never taken for this one.
    const TmkCriticalSectionLock lock(table.Lock);
    table.ForEachClaimed([&](int32_t h) {
      TQvlCursor* cursor = table.Cursor(h);
      if (cursor != nullptr && table.Session(h) == SessHdl) taken.push_back({cursor, table.Empty(h)});
    });
  }
  const auto count = static_cast<int32_t>(taken.size());
  CloseTaken(taken);
  return count;
}

// ---------------------------------------------------------------------------
// The cursor's own registration

int32_t TQvlCursor::RegisterHandle() {
  TQvlCursorTable& table = Table();
  const TmkCriticalSectionLock lock(table.Lock);
  if (table.Cursor(FTableHdl) == this) return FTableHdl;
  const int32_t handle = table.ClaimFirstFree();
  if (handle == 0) return 0;
  table.Fill(handle, this, nullptr);
  FTableHdl = handle;
  return handle;
}

void TQvlCursor::UnregisterHandle() {
  if (!GCursorTable || FTableHdl < 1 || FTableHdl > kQvlMaxLocalTableHdl) return;
  TQvlCursorTable& table = *GCursorTable;
  const TmkCriticalSectionLock lock(table.Lock);
  // A cursor the table owns leaves through FreeTableCursor.
  if (table.Cursor(FTableHdl) == this && !table.Owns(FTableHdl, this)) table.Empty(FTableHdl);
}

}  // namespace engine
