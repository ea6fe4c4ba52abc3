// The handle interface's session and database functions: creating and
// deleting sessions, opening, closing and creating databases,
// transactions and the session's last error.
#include <memory>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngFrame.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlSession.h"

namespace engine {

namespace {

constexpr int16_t kQvlCannotCreateSession = -53;
constexpr int16_t kQvlCannotCreateDatabase = -54;
constexpr int16_t kQvlDatabaseNotFound = -58;
constexpr int16_t kQvlTransactionFailed = -63;

// The local session under a handle whose class is 1.
TQvlLocalSession& LocalSession(int16_t SessHdl) { return *GetLocalSessionByHdl(SessHdl); }

// The session frame: Local(session) for a local session, Remote(session)
// for a remote one, else -105.
template <typename TLocal, typename TRemote>
int16_t OnSession(int16_t SessHdl, TLocal&& Local, TRemote&& Remote) {
  switch (ClassifySessionHdl(SessHdl)) {
    case kQvlHdlLocal:
      return Local(LocalSession(SessHdl));
    case kQvlHdlRemote:
      return Remote(*GetRemoteSession(SessHdl));
    default:
      return kQvlInvalidSessionHdl;
  }
}

// As OnSession, but a session without an open database is invalid too.
template <typename TLocal, typename TRemote>
int16_t OnOpenSession(int16_t SessHdl, TLocal&& Local, TRemote&& Remote) {
  if (!GlobalSessionList().ValidSessionHdl(SessHdl)) return kQvlInvalidSessionHdl;
  return OnSession(SessHdl, Local, Remote);
}

int16_t NotOffered(TQvlRemoteSession& Session) { return Session.NotYetImplemented(); }

// Closes every table handle whose cursor belongs to the session.
void CloseTableHandlesOf(int16_t SessHdl) {
  for (int32_t hdl = 1; hdl <= kQvlMaxLocalTableHdl; ++hdl) {
    if (GetCursorOfTableHdl(hdl) != nullptr && GetSessionHdlOfTableHdl(hdl) == SessHdl) FreeTableCursor(hdl);
  }
}

// Statements first: a statement's result relations live in the catalog
// the cursors also use.
void CloseHandlesOf(int16_t SessHdl) {
  DeleteStatementsOfSession(SessHdl);
  CloseTableHandlesOf(SessHdl);
}

int16_t EndTransaction(int16_t SessHdl, bool Commit) {
  return OnOpenSession(
      SessHdl,
      [Commit](TQvlLocalSession& Session) -> int16_t {
        return Session.Catalog()->EndTransaction(Commit) < 0 ? kQvlTransactionFailed : int16_t{0};
      },
      NotOffered);
}

}  // namespace

int16_t QvlCreateSession(const char16_t* Location) {
  if (InText(Location).find(u'@') != String::npos) return kQvlCannotCreateSession;
  auto owned = std::make_unique<TQvlLocalSession>();
  TQvlLocalSession* session = owned.get();
  // The list frees a session it cannot take.
  const int16_t hdl = GlobalSessionList().AddSession(std::move(owned));
  if (hdl < 1) return kQvlCannotCreateSession;
  const int16_t rc = session->Initialize(hdl);
  if (rc < 0) {
    // Not left registered half-made under a handle nobody learns.
    GlobalSessionList().DeleteSession(hdl);
    return rc;
  }
  return hdl;
}

int16_t QvlSessDelete(int16_t SessHdl) {
  const int16_t kind = ClassifySessionHdl(SessHdl);
  if (kind == kQvlHdlInvalid) return kQvlInvalidSessionHdl;
  if (kind == kQvlHdlRemote) GetRemoteSession(SessHdl)->QvlSessDelete();
  if (kind == kQvlHdlLocal) CloseHandlesOf(SessHdl);
  GlobalSessionList().DeleteSession(SessHdl);
  return 0;
}

int16_t QvlSessOpenDb(int16_t SessHdl, const char16_t* Location, const char16_t* UserName,
                      const char16_t* Password, int32_t CacheSize, uint16_t Attributes) {
  return OnSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        TQvlCatalog& catalog = *Session.Catalog();
        catalog.SetLocation(InText(Location));
        catalog.SetKey(InText(Password));
        catalog.SetExclusive((Attributes & kQvlOpenExclusive) != 0);
        catalog.SetReadOnly((Attributes & kQvlOpenReadOnly) != 0);
        catalog.SetDeepFlush((Attributes & kQvlOpenDeepFlush) != 0);
        catalog.SetSharedReadOnly((Attributes & kQvlOpenSharedReadOnly) != 0);
        catalog.SetCacheSize(CacheSize);
        const int16_t rc = Session.OpenDb();
        if (rc == 0) return 0;
        return rc == -37 || rc == -38 ? kQvlDatabaseNotFound : kQvlCannotCreateSession;
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlSessOpenDb(UserName, Password, Attributes); });
}

int16_t QvlSessCloseDb(int16_t SessHdl) {
  return OnSession(
      SessHdl,
      [SessHdl](TQvlLocalSession& Session) -> int16_t {
        CloseHandlesOf(SessHdl);
        Session.CloseDb();
        return 0;
      },
      NotOffered);
}

int16_t QvlSessCreateDatabase(int16_t SessHdl, int16_t DbType, const char16_t* DbName, int16_t ManagementLevel,
                              int16_t SecurityLevel, const char16_t* Key) {
  return OnSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        TQvlServices& services = *Session.Services();
        // Values outside the known kinds are refused before reaching the engine.
        if (DbType < 0 || DbType > 1 || ManagementLevel < 0 || ManagementLevel > 1 || SecurityLevel < 0 ||
            SecurityLevel > static_cast<int16_t>(TQvlEncryptionMethod::temRijndael)) {
          return kQvlCannotCreateDatabase;
        }
        return GuardedCall<int16_t>(services, kQvlCannotCreateDatabase, [&]() -> int16_t {
          return Session.CreateDatabase(static_cast<TQvlDatabaseType>(DbType), InText(DbName),
                                        static_cast<TQvlManagementLevel>(ManagementLevel),
                                        static_cast<TQvlEncryptionMethod>(SecurityLevel), InText(Key));
        });
      },
      [&](TQvlRemoteSession& Session) {
        return Session.QvlSessCreateDatabase(DbType, DbName, ManagementLevel, SecurityLevel, Key);
      });
}

int16_t QvlSessBeginTransaction(int16_t SessHdl) {
  return OnOpenSession(
      SessHdl,
      [](TQvlLocalSession& Session) -> int16_t {
        return Session.Catalog()->BeginTransaction() < 0 ? kQvlTransactionFailed : int16_t{0};
      },
      NotOffered);
}

int16_t QvlSessEndTransaction(int16_t SessHdl) { return EndTransaction(SessHdl, true); }

int16_t QvlSessCancelTransaction(int16_t SessHdl) { return EndTransaction(SessHdl, false); }

int16_t QvlSessGetLastError(int16_t SessHdl, int16_t* ErrCode, char16_t* ErrMsg, int16_t MaxLen) {
  return OnSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        const TQvlServices& services = *Session.Services();
        if (ErrCode != nullptr) *ErrCode = static_cast<int16_t>(-services.LastErrorCode());
        OutText(services.LastErrorMsg(), ErrMsg, MaxLen);
        return 0;
      },
      NotOffered);
}

}  // namespace engine
