// The handle interface's tables: the statement list and its owner, the
// classification of table and statement handles, and the lookups from
// handles to sessions.
#include "engine/client/handles/QvlEngHandles.h"

#include "engine/client/remote/QvlRemSess.h"
#include "engine/sql/exec/QvlStatement.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/relation/QvlSession.h"
#include "platform/rtl/Random.h"

namespace engine {

// The two constants are declared separately, so changing one alone stops the build here.
static_assert(kQvlEngVersion == kQvlInterfaceVersion, "a remote session speaks the interface's own version");

namespace {

// The handle interface's own state between its start-up and shut-down.
class TQvlEngUnit {
 public:
  // A repeated call changes nothing. The pointer is published last, with release order, so a
  // thread that reads it through Statements() sees a fully built list.
  void Startup() {
    if (FStmts) return;
    platform::rtl::Randomize();
    FStmts = std::make_unique<TQvlStmtList>();
    FStmtsPtr.store(FStmts.get(), std::memory_order_release);
  }

  // The pointer is cleared before the list is freed, so lookups made while statements are being
  // destroyed find no list.
  void Shutdown() {
    FStmtsPtr.store(nullptr, std::memory_order_release);
    // Frees every statement still in the list (they use their sessions,
    // which are freed later).
    FStmts.reset();
  }

  TQvlStmtList* Statements() const { return FStmtsPtr.load(std::memory_order_acquire); }

 private:
  // Owns the list; readers use the atomic pointer beside it, because a unique_ptr may not be read
  // while another thread sets it.
  std::unique_ptr<TQvlStmtList> FStmts;
  std::atomic<TQvlStmtList*> FStmtsPtr{nullptr};
};

// Constant initialization makes the unit usable before any dynamic initializer runs: lookups
// simply find no list.
constinit TQvlEngUnit gEngUnit;

int16_t ClassifyRemote(int32_t Hdl) {
  return GetRemoteSessionOfHdl(Hdl) != nullptr ? kQvlHdlRemote : kQvlHdlInvalid;
}

}  // namespace

void QvlEngUnitStartup() { gEngUnit.Startup(); }
void QvlEngUnitShutdown() { gEngUnit.Shutdown(); }

TQvlStmtList& GlobalStmtList() {
  TQvlStmtList* list = gEngUnit.Statements();
  if (list == nullptr) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  return *list;
}

// Handle 0 is what Add keeps for a statement entered without a session, so the test for a positive
// handle stops a call with 0 from freeing those.
int32_t DeleteStatementsOfSession(int16_t SessHdl) {
  TQvlStmtList* list = gEngUnit.Statements();
  if (list == nullptr) return 0;
  return SessHdl > 0 ? list->DeleteOwnedBy(SessHdl) : 0;
}

TQvlStatement* GetStatementOfStmtHdl(int32_t StmtHdl) {
  TQvlStmtList* list = gEngUnit.Statements();
  return list != nullptr ? list->Get(StmtHdl) : nullptr;
}

TQvlRemoteSession* GetRemoteSession(int16_t SessHdl) {
  return dynamic_cast<TQvlRemoteSession*>(GlobalSessionList().GetSession(SessHdl));
}

// For example 196613 is 3 x 65,536 + 5, so session 3 is looked up. Negative handles fail the first
// test too.
TQvlRemoteSession* GetRemoteSessionOfHdl(int32_t Hdl) {
  if (Hdl < kQvlFirstRemoteHdl) return nullptr;
  return GetRemoteSession(static_cast<int16_t>(Hdl / kQvlFirstRemoteHdl));
}

TQvlRemoteSession* GetRemoteSessionOfRltnHdl(int16_t RltnHdl) {
  return GetRemoteSession(TRelationList::GetSessionHandle(RltnHdl));
}

// For a remote handle this is pure arithmetic: the session number is returned even if no such
// session is registered.
int16_t GetSessionHdlOfStmtHdl(int32_t StmtHdl) {
  if (StmtHdl >= kQvlFirstRemoteHdl) return static_cast<int16_t>(StmtHdl / kQvlFirstRemoteHdl);
  const TQvlStmtList* list = gEngUnit.Statements();
  return list != nullptr ? list->Owner(StmtHdl) : int16_t{0};
}

// A remote handle is judged by its session alone; whether the table is open there is not asked.
int16_t ClassifyTableHdl(int32_t TableHdl) {
  if (TableHdl >= kQvlFirstRemoteHdl) return ClassifyRemote(TableHdl);
  return IsValidTableHdl(TableHdl) ? kQvlHdlLocal : kQvlHdlInvalid;
}

int16_t ClassifyStmtHdl(int32_t StmtHdl) {
  if (StmtHdl >= kQvlFirstRemoteHdl) return ClassifyRemote(StmtHdl);
  return GetStatementOfStmtHdl(StmtHdl) != nullptr ? kQvlHdlLocal : kQvlHdlInvalid;
}

}  // namespace engine
