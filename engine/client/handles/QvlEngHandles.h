// The handle tables of the handle interface: the statement list, the
// lookups from table and statement handles to their sessions, and the
// dispatch every function does (local object, remote session or the
// family's invalid-handle result).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngFrame.h"
#include "engine/storage/base/QvlHandleSlots.h"
#include "engine/tables/access/QvlCursor.h"

namespace engine {

class TQvlStatement;
class TQvlRemoteSession;

// Handles from here on belong to a remote session (session handle x 65,536
// + the server's own handle mod 65,536).
inline constexpr int32_t kQvlFirstRemoteHdl = 65536;
// Local statement handles are 1 to 65,535.
inline constexpr int32_t kQvlMaxLocalStmtHdl = 65535;

// A list of owned objects under handles 1 to 65,535 (the statement list).
// An object's handle is its position + 1; positions never move, so a handle
// stays valid until its object is deleted. Each position keeps, beside its
// object, the handle of the session the object belongs to, so that a
// session's objects are found without reading any object: another thread
// may be freeing its own. A new object takes the lowest free position.
// Filling and emptying a position take the lock; looking a handle up (its
// object or its session) is atomic and takes none.
template <typename T>
class TQvlHandleList {
 public:
  static constexpr int32_t kCapacity = kQvlMaxLocalStmtHdl;

  TQvlHandleList() = default;
  TQvlHandleList(const TQvlHandleList&) = delete;
  TQvlHandleList& operator=(const TQvlHandleList&) = delete;
  // Frees every object still in the list, lowest position first.
  ~TQvlHandleList() { Clear(); }

  // Enters Item at the lowest free position, kept with the session handle
  // Owner: its handle, or 0 when all positions are in use (Item is then
  // freed).
  int32_t Add(std::unique_ptr<T> Item, int16_t Owner = 0) {
    const TmkCriticalSectionLock lock(FSlots.Lock);
    const int32_t handle = FSlots.Claim();
    if (handle != 0) FSlots.Fill(handle, std::move(Item), Owner);
    return handle;
  }

  // The object under a handle; null for an empty position or a handle
  // outside 1..65,535. Only the thread of the object's session may use it.
  T* Get(int32_t Hdl) const { return FSlots.Get(Hdl); }

  // The session handle kept with a handle's object; 0 for an empty
  // position. Any thread may ask about any handle.
  int16_t Owner(int32_t Hdl) const { return FSlots.Session(Hdl); }

  // Empties the position and hands its object over (null when it was
  // empty). Of two threads emptying one position, one gets the object.
  std::unique_ptr<T> Take(int32_t Hdl) {
    if (!TSlots::InRange(Hdl)) return nullptr;
    const TmkCriticalSectionLock lock(FSlots.Lock);
    if (FSlots.Get(Hdl) == nullptr) return nullptr;
    return FSlots.Empty(Hdl);
  }

  // Empties the position and frees its object: false when it was empty.
  bool Delete(int32_t Hdl) { return Take(Hdl) != nullptr; }

  // Frees every object of session Owner (never another's, whatever other
  // threads fill or empty meanwhile): the number freed. The objects are
  // freed after the lock is given back, lowest position first.
  int32_t DeleteOwnedBy(int16_t Owner) {
    return TakeAll([Owner](int16_t Kept) { return Kept == Owner; });
  }

  // Frees every object, lowest position first.
  void Clear() {
    TakeAll([](int16_t) { return true; });
  }

  // Objects in the list.
  int32_t Count() const {
    int32_t count = 0;
    for (int32_t h = 1; h <= kCapacity; ++h) count += Get(h) != nullptr ? 1 : 0;
    return count;
  }

 private:
  using TSlots = TQvlHandleSlots<T, kCapacity>;

  // Takes, under one hold of the lock, every object whose kept session
  // Match accepts; they are freed when the taken list goes, after the lock.
  template <typename TMatch>
  int32_t TakeAll(TMatch&& Match) {
    std::vector<std::unique_ptr<T>> taken;
    {
      const TmkCriticalSectionLock lock(FSlots.Lock);
      FSlots.ForEachClaimed([&](int32_t Hdl) {
        if (Match(FSlots.Session(Hdl))) taken.push_back(FSlots.Empty(Hdl));
      });
    }
    return static_cast<int32_t>(taken.size());
  }

  TSlots FSlots;
};

using TQvlStmtList = TQvlHandleList<TQvlStatement>;

// The statement list of the started handle interface; throws the engine's
// 9999 before start-up and after shut-down.
TQvlStmtList& GlobalStmtList();
// The handle interface's own start-up and shut-down (the statement list).
void QvlEngUnitStartup();
void QvlEngUnitShutdown();
// Frees every statement of a session (its database is being closed).
int32_t DeleteStatementsOfSession(int16_t SessHdl);

// The statement of a local handle; null when there is none.
TQvlStatement* GetStatementOfStmtHdl(int32_t StmtHdl);
// The remote session registered under the session part of a table or
// statement handle (handle div 65,536); null for a local handle, no session
// or a local session.
TQvlRemoteSession* GetRemoteSessionOfHdl(int32_t Hdl);
// The remote session registered under session handle SessHdl, or null.
TQvlRemoteSession* GetRemoteSession(int16_t SessHdl);
// The remote session under the session part of a relation handle, or null.
TQvlRemoteSession* GetRemoteSessionOfRltnHdl(int16_t RltnHdl);
// The session handle of a statement handle: remote handles carry it; a
// local one is kept with the handle (the statement is not read, so any
// thread may ask about any handle); 0 when there is none.
int16_t GetSessionHdlOfStmtHdl(int32_t StmtHdl);

// The frame of the functions on table or statement handles: Local(object)
// for a local handle whose object Lookup finds, Remote(session) for a
// remote one (the handle goes on unchanged), else Invalid; all of it inside
// the interface's guard, which records a failure with the session SessionOf
// names. The object is looked up once, so a handle emptied meanwhile is
// answered as invalid instead of being reached.
template <typename TResult, typename TObject, typename TLocal, typename TRemote>
TResult DispatchHdl(int32_t Hdl, TObject* (*Lookup)(int32_t), int16_t (*SessionOf)(int32_t), int16_t Invalid,
                    TLocal&& Local, TRemote&& Remote, TQvlResultKind Kind = TQvlResultKind::Code) {
  return QvlGuard<TResult>([Hdl, SessionOf] { return SessionOf(Hdl); }, [&]() -> TResult {
    if (Hdl >= kQvlFirstRemoteHdl) {
      TQvlRemoteSession* session = GetRemoteSessionOfHdl(Hdl);
      return session != nullptr ? Remote(*session) : static_cast<TResult>(Invalid);
    }
    TObject* object = Lookup(Hdl);
    return object != nullptr ? Local(*object) : static_cast<TResult>(Invalid);
  }, Kind);
}

// The frame of a table function: Local(cursor), Remote(session) or -101.
template <typename TResult, typename TLocal, typename TRemote>
TResult DispatchTableHdl(int32_t TableHdl, TLocal&& Local, TRemote&& Remote,
                         TQvlResultKind Kind = TQvlResultKind::Code) {
  return DispatchHdl<TResult>(TableHdl, &GetCursorOfTableHdl, &GetSessionHdlOfTableHdl, kQvlInvalidTableHdl,
                              std::forward<TLocal>(Local), std::forward<TRemote>(Remote), Kind);
}

// The frame of a statement function: Local(statement), Remote(session) or
// -104.
template <typename TResult, typename TLocal, typename TRemote>
TResult DispatchStmtHdl(int32_t StmtHdl, TLocal&& Local, TRemote&& Remote) {
  return DispatchHdl<TResult>(StmtHdl, &GetStatementOfStmtHdl, &GetSessionHdlOfStmtHdl, kQvlInvalidStmtHdl,
                              std::forward<TLocal>(Local), std::forward<TRemote>(Remote));
}

}  // namespace engine
