// Sessions and the process-wide session list: a session handle is the
// session's slot in the list plus one; freed handles are reused, smallest
// first. Also the start-up and shut-down of the engine's two handle tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace engine {

class TRelationList;

// The abstract session: the local session and the client layer's remote
// session derive from it.
class TQvlSession {
 public:
  TQvlSession() = default;
  TQvlSession(const TQvlSession&) = delete;
  TQvlSession& operator=(const TQvlSession&) = delete;
  virtual ~TQvlSession() = default;

  // True while the session has a database open.
  virtual bool GetIsOpen() = 0;
  bool IsOpen() { return GetIsOpen(); }
  // Called once right after the session joined the list, with its handle;
  // a negative result is the result of creating the session.
  virtual int16_t Initialize(int16_t SessionHdl) = 0;
  // Releases everything the session holds; called just before it is freed.
  virtual void Uninitialize() = 0;

  // Read by other sessions' threads (a new session draws an id no other
  // session has), hence atomic.
  int32_t ConnectionId() const { return FConnectionId.load(std::memory_order_relaxed); }
  void SetConnectionId(int32_t Value) { FConnectionId.store(Value, std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> FConnectionId{0};
};

// Owns its sessions. Every operation holds a re-entrant lock; the lock does
// not guard a session after it was returned.
class TSessionList {
 public:
  static constexpr int32_t kMaxSessions = 100;

  TSessionList() = default;
  TSessionList(const TSessionList&) = delete;
  TSessionList& operator=(const TSessionList&) = delete;
  // Uninitializes every remaining session, in slot order, then frees them.
  ~TSessionList();

  // The new handle (the smallest free one), or -1 when 100 sessions exist;
  // on -1 the list keeps nothing and Session is freed.
  int16_t AddSession(std::unique_ptr<TQvlSession> Session);
  // Uninitializes and frees the session; an unknown handle changes nothing.
  void DeleteSession(int16_t SessHdl);
  // nullptr for an empty slot or an unknown handle.
  TQvlSession* GetSession(int16_t SessHdl);
  bool ExistsSessionHdl(int16_t SessHdl);
  // Exists and has a database open.
  bool ValidSessionHdl(int16_t SessHdl);
  // Slots, empty ones included.
  int32_t Count();
  // Calls Visit(handle, session) for every session, in slot order, under
  // the list's lock: none of them is freed meanwhile. Visit must not add or
  // delete sessions.
  void ForEachSession(const std::function<void(int16_t, TQvlSession&)>& Visit);

 private:
  std::recursive_mutex FCriticalSection;
  std::vector<std::unique_ptr<TQvlSession>> FSessions;
};

// Starts the engine's handle tables: the relation list, then the session
// list, on the first call only (calls are counted). Thread-safe.
void StartRelationUnits();
// The matching end; the last one frees the session list first (every
// remaining session is uninitialized while its relations are still
// registered), then the relation list.
void StopRelationUnits();

// The process-wide lists; StartRelationUnits must have run.
TRelationList& GlobalRelationList();
TSessionList& GlobalSessionList();

bool SessionHdlExists(int16_t SessHdl);
TQvlSession* GetSessionByHdl(int16_t SessHdl);
bool IsValidSessionHdl(int16_t SessHdl);

}  // namespace engine
