// The session list and the single owner of the engine's handle tables.
#include "engine/tables/relation/QvlSession.h"

#include <stdexcept>

#include "engine/tables/relation/QvlRelationList.h"

namespace engine {

TSessionList::~TSessionList() {
  std::lock_guard guard(FCriticalSection);
  // Sessions are uninitialized in place, and the list is cleared after the loop, so a session that
  // looks up another one by handle during its end still finds it.
  for (auto& session : FSessions) {
    if (!session) continue;
    try {
      session->Uninitialize();
    } catch (...) {
      // A destructor must not throw; the session is freed all the same.
    }
  }
  FSessions.clear();
}

int16_t TSessionList::AddSession(std::unique_ptr<TQvlSession> Session) {
  std::lock_guard guard(FCriticalSection);
  // Emptied slots are filled before the list grows, which keeps handles small and lets the limit
  // below count slots that are really taken.
  for (size_t i = 0; i < FSessions.size(); ++i) {
    if (!FSessions[i]) {
      FSessions[i] = std::move(Session);
      return static_cast<int16_t>(i + 1);
    }
  }
  if (FSessions.size() >= static_cast<size_t>(kMaxSessions)) return -1;
  FSessions.push_back(std::move(Session));
  return static_cast<int16_t>(FSessions.size());
}

void TSessionList::DeleteSession(int16_t SessHdl) {
  std::lock_guard guard(FCriticalSection);
  // ExistsSessionHdl locks again on the same thread; this works because the mutex is recursive.
  if (!ExistsSessionHdl(SessHdl)) return;
  auto& slot = FSessions[static_cast<size_t>(SessHdl - 1)];
  // The slot is emptied whatever the session's end raises.
  struct TEmpty {
    decltype(slot)& Slot;
    ~TEmpty() { Slot.reset(); }
  } empty{slot};
  // The session is still in its slot while it ends, so its handle stays valid for code that
  // Uninitialize calls. The slot is emptied afterwards, still under the lock, because "empty" is
  // destroyed before "guard".
  slot->Uninitialize();
}

TQvlSession* TSessionList::GetSession(int16_t SessHdl) {
  std::lock_guard guard(FCriticalSection);
  if (SessHdl < 1 || static_cast<size_t>(SessHdl) > FSessions.size()) return nullptr;
  return FSessions[static_cast<size_t>(SessHdl - 1)].get();
}

bool TSessionList::ExistsSessionHdl(int16_t SessHdl) {
  std::lock_guard guard(FCriticalSection);
  return GetSession(SessHdl) != nullptr;
}

bool TSessionList::ValidSessionHdl(int16_t SessHdl) {
  std::lock_guard guard(FCriticalSection);
  // Holding the lock across both calls keeps the session from being deleted between the test and
  // the use of the pointer.
  return ExistsSessionHdl(SessHdl) && GetSession(SessHdl)->IsOpen();
}

int32_t TSessionList::Count() {
  std::lock_guard guard(FCriticalSection);
  return static_cast<int32_t>(FSessions.size());
}

void TSessionList::ForEachSession(const std::function<void(int16_t, TQvlSession&)>& Visit) {
  std::lock_guard guard(FCriticalSection);
  for (size_t i = 0; i < FSessions.size(); ++i)
    if (FSessions[i]) Visit(static_cast<int16_t>(i + 1), *FSessions[i]);
}

namespace {

// The engine's handle tables, made and freed together in a fixed order.
class TRelationUnits {
 public:
  void Start() {
    std::lock_guard guard(FLock);
    // Nested starts just raise the count; the lists of the first start stay in use.
    if (FStarts++ > 0) return;
    FRelations = std::make_unique<TRelationList>();
    FSessions = std::make_unique<TSessionList>();
  }

  void Stop() {
    std::lock_guard guard(FLock);
    // A stop without a matching start is ignored, and the count cannot fall below 0.
    if (FStarts == 0 || --FStarts > 0) return;
    FSessions.reset();
    FRelations.reset();
  }

  // Takes no lock, so a caller must hold a start of its own for as long as it uses the returned
  // reference.
  TRelationList& Relations() {
    if (!FRelations) throw std::logic_error("relation list used before start-up");
    return *FRelations;
  }

  TSessionList& Sessions() {
    if (!FSessions) throw std::logic_error("session list used before start-up");
    return *FSessions;
  }

 private:
  std::mutex FLock;
  int32_t FStarts = 0;
  std::unique_ptr<TRelationList> FRelations;
  std::unique_ptr<TSessionList> FSessions;
};

// constinit makes the compiler reject a run-time initialization, so the object is ready before
// other static objects run their constructors.
constinit TRelationUnits gUnits;

}  // namespace

void StartRelationUnits() { gUnits.Start(); }
void StopRelationUnits() { gUnits.Stop(); }
TRelationList& GlobalRelationList() { return gUnits.Relations(); }
TSessionList& GlobalSessionList() { return gUnits.Sessions(); }

bool SessionHdlExists(int16_t SessHdl) { return GlobalSessionList().ExistsSessionHdl(SessHdl); }
TQvlSession* GetSessionByHdl(int16_t SessHdl) { return GlobalSessionList().GetSession(SessHdl); }
bool IsValidSessionHdl(int16_t SessHdl) { return GlobalSessionList().ValidSessionHdl(SessHdl); }

}  // namespace engine
