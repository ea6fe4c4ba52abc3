// The handle tables of the handle interface: the statement list, the
// lookups from table and statement handles to their sessions, and the
// dispatch every function does (local object, remote session or the
// family's invalid-handle result).
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/client/handles/QvlEng.h"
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
// stays valid until its object is deleted. A new object takes the lowest
// free position, found through a bitset of used positions; only that search
// takes the lock. Looking up and emptying a position are atomic and take no
// lock.
template <typename T>
class TQvlHandleList {
 public:
  static constexpr int32_t kCapacity = kQvlMaxLocalStmtHdl;

  TQvlHandleList() : FItems(std::make_unique<std::atomic<T*>[]>(kCapacity)) {}
  TQvlHandleList(const TQvlHandleList&) = delete;
  TQvlHandleList& operator=(const TQvlHandleList&) = delete;
  // Frees every object still in the list, lowest position first.
  ~TQvlHandleList() { Clear(); }

  // Enters Item at the lowest free position: its handle, or 0 when all
  // positions are in use (Item is then freed).
  int32_t Add(std::unique_ptr<T> Item) {
    std::lock_guard guard(FLock);
    // A release meanwhile may lower the search start; it is then kept.
    size_t start = FFirstFreeWord.load(std::memory_order_acquire);
    for (size_t w = start; w < kWords; ++w) {
      const uint64_t used = FUsed[w].load(std::memory_order_acquire);
      if (used == ~uint64_t{0}) continue;
      const size_t position = w * 64 + static_cast<size_t>(std::countr_one(used));
      if (position >= static_cast<size_t>(kCapacity)) break;
      // Only claimers set bits and they hold the lock; releases only clear.
      FUsed[w].fetch_or(uint64_t{1} << (position % 64), std::memory_order_acq_rel);
      FFirstFreeWord.compare_exchange_strong(start, w, std::memory_order_acq_rel);
      FItems[position].store(Item.release(), std::memory_order_release);
      return static_cast<int32_t>(position) + 1;
    }
    FFirstFreeWord.compare_exchange_strong(start, kWords, std::memory_order_acq_rel);
    return 0;
  }

  // The object under a handle; null for an empty position or a handle
  // outside 1..65,535.
  T* Get(int32_t Hdl) const {
    if (Hdl < 1 || Hdl > kCapacity) return nullptr;
    return FItems[static_cast<size_t>(Hdl - 1)].load(std::memory_order_acquire);
  }

  // Empties the position and hands its object over (null when it was
  // empty). Of two threads emptying one position, one gets the object.
  std::unique_ptr<T> Take(int32_t Hdl) {
    if (Hdl < 1 || Hdl > kCapacity) return nullptr;
    const auto position = static_cast<size_t>(Hdl - 1);
    std::unique_ptr<T> item(FItems[position].exchange(nullptr, std::memory_order_acq_rel));
    if (item) Release(position);
    return item;
  }

  // Empties the position and frees its object: false when it was empty.
  bool Delete(int32_t Hdl) { return Take(Hdl) != nullptr; }

  // Frees every object for which Match(object) holds; the number freed.
  template <typename TMatch>
  int32_t DeleteIf(TMatch&& Match) {
    int32_t count = 0;
    for (int32_t h = 1; h <= kCapacity; ++h) {
      const T* item = Get(h);
      if (item != nullptr && Match(*item) && Delete(h)) ++count;
    }
    return count;
  }

  // Frees every object, lowest position first.
  void Clear() {
    DeleteIf([](const T&) { return true; });
  }

  // Objects in the list.
  int32_t Count() const {
    int32_t count = 0;
    for (int32_t h = 1; h <= kCapacity; ++h) count += Get(h) != nullptr ? 1 : 0;
    return count;
  }

 private:
  static constexpr size_t kWords = (static_cast<size_t>(kCapacity) + 63) / 64;

  // Marks a position free again and lowers the search start to its word.
  void Release(size_t Position) {
    const size_t word = Position / 64;
    FUsed[word].fetch_and(~(uint64_t{1} << (Position % 64)), std::memory_order_acq_rel);
    size_t first = FFirstFreeWord.load(std::memory_order_acquire);
    while (word < first && !FFirstFreeWord.compare_exchange_weak(first, word, std::memory_order_acq_rel)) {
    }
  }

  std::unique_ptr<std::atomic<T*>[]> FItems;
  // Bit set: position claimed. Set under FLock, cleared without it.
  std::array<std::atomic<uint64_t>, kWords> FUsed{};
  // No word below this one has a free bit.
  std::atomic<size_t> FFirstFreeWord{0};
  std::mutex FLock;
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
// local one takes it from the statement's services; 0 when there is none.
int16_t GetSessionHdlOfStmtHdl(int32_t StmtHdl);

// The frame of a table function: Local(cursor) for a local handle,
// Remote(session) for a remote one (the handle goes on unchanged), else
// -101. The object is looked up once, so a handle emptied meanwhile is
// answered as invalid instead of being reached.
template <typename TResult, typename TLocal, typename TRemote>
TResult DispatchTableHdl(int32_t TableHdl, TLocal&& Local, TRemote&& Remote) {
  if (TableHdl >= kQvlFirstRemoteHdl) {
    TQvlRemoteSession* session = GetRemoteSessionOfHdl(TableHdl);
    return session != nullptr ? Remote(*session) : static_cast<TResult>(kQvlInvalidTableHdl);
  }
  TQvlCursor* cursor = GetCursorOfTableHdl(TableHdl);
  return cursor != nullptr ? Local(*cursor) : static_cast<TResult>(kQvlInvalidTableHdl);
}

// The frame of a statement function: Local(statement), Remote(session) or
// -104.
template <typename TResult, typename TLocal, typename TRemote>
TResult DispatchStmtHdl(int32_t StmtHdl, TLocal&& Local, TRemote&& Remote) {
  if (StmtHdl >= kQvlFirstRemoteHdl) {
    TQvlRemoteSession* session = GetRemoteSessionOfHdl(StmtHdl);
    return session != nullptr ? Remote(*session) : static_cast<TResult>(kQvlInvalidStmtHdl);
  }
  TQvlStatement* statement = GetStatementOfStmtHdl(StmtHdl);
  return statement != nullptr ? Local(*statement) : static_cast<TResult>(kQvlInvalidStmtHdl);
}

}  // namespace engine
