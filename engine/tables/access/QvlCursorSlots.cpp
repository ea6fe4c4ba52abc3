// The process-wide table of local table handles: slots 1..65535 holding
// cursors. Every claim and every release of a slot happens under the table's
// one lock, so two threads never receive the same handle; looking a handle
// up reads the slot without the lock. Each slot keeps the session handle of
// its cursor, so that finding a session's handles, or the session of any
// handle, never reads a cursor that another thread may be freeing.
#include <cstdint>
#include <exception>
#include <vector>

#include "engine/storage/base/QvlHandleSlots.h"
#include "engine/storage/base/mkUtils.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlRelationList.h"

namespace engine {

namespace {

// Slot h - 1 holds the cursor of table handle h.
using TQvlCursorTable = TQvlHandleSlots<TQvlCursor, kQvlMaxLocalTableHdl>;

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
    taken.front().Cursor = CursorTable.Get(Handle);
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
  return GCursorTable ? GCursorTable->Get(Handle) : nullptr;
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
    handle = table.Claim();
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
  const int16_t session = TRelationList::GetSessionHandle(cursor->DFNo());
  table.Fill(handle, std::move(cursor), session);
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
      TQvlCursor* cursor = table.Get(h);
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
  if (table.Get(FTableHdl) == this) return FTableHdl;
  const int32_t handle = table.Claim();
  if (handle == 0) return 0;
  table.FillUnowned(handle, this, TRelationList::GetSessionHandle(DFNo()));
  FTableHdl = handle;
  return handle;
}

void TQvlCursor::UnregisterHandle() {
  if (!GCursorTable || FTableHdl < 1 || FTableHdl > kQvlMaxLocalTableHdl) return;
  TQvlCursorTable& table = *GCursorTable;
  const TmkCriticalSectionLock lock(table.Lock);
  // A cursor the table owns leaves through FreeTableCursor.
  if (table.Get(FTableHdl) == this && !table.Owns(FTableHdl, this)) table.Empty(FTableHdl);
}

}  // namespace engine
