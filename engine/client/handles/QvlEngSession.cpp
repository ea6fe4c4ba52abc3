// The handle interface's session and database functions: creating and
// deleting sessions, opening, closing and creating databases,
// transactions and the session's last error.
#include <algorithm>
#include <array>
#include <filesystem>
#include <climits>
#include <cstdint>
#include <memory>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngFrame.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/StringList.h"
#include "engine/tables/relation/QvlSession.h"

namespace engine {

namespace {

// Answers the local branches give in place of the engine's own result codes. Where a branch calls
// the remote session's matching function, that function's answer goes back to the caller
// untranslated.
constexpr int16_t kQvlCannotCreateSession = -53;
constexpr int16_t kQvlCannotCreateDatabase = -54;
constexpr int16_t kQvlDatabaseNotFound = -58;
constexpr int16_t kQvlTransactionFailed = -63;
constexpr int16_t kQvlOutOfMemory = -2;
constexpr int16_t kQvlCannotOpenTable = -1;
constexpr int16_t kQvlWrongPassword = -12;
constexpr int16_t kQvlCannotDeleteTable = -51;
// A single bit above the four that make up kQvlRightsAll. Rights of 271 (256 + 15) ask for full
// rights and exclusive use; rights of 15 skip the exclusive check in QvlSessOpenTable.
constexpr uint16_t kQvlRightExclusive = 256;
constexpr int16_t kQvlRightsAll = 15;

// The local session under a handle whose class is 1.
TQvlLocalSession& LocalSession(int16_t SessHdl) { return *GetLocalSessionByHdl(SessHdl); }

// The interface's guard for the work of a session function.
template <typename TResult = int16_t, typename TBody>
TResult GuardedSession(int16_t SessHdl, TBody&& Body) {
  // TResult cannot be deduced from the arguments, so callers with an int32_t answer
  // (QvlSessGetTableNames, QvlSessCheckTable) have to name it. The others get the int16_t default.
  return QvlGuard<TResult>([SessHdl] { return SessHdl; }, std::forward<TBody>(Body));
}

// The session frame: Local(session) for a local session, Remote(session)
// for a remote one, else -105; inside the guard.
template <typename TLocal, typename TRemote>
int16_t OnSession(int16_t SessHdl, TLocal&& Local, TRemote&& Remote) {
  // The handle is classified before either lookup is dereferenced, so a handle of neither kind
  // never reaches Local or Remote. Both callables must return something that converts to int16_t,
  // since the lambda has one fixed answer type.
  return GuardedSession(SessHdl, [&]() -> int16_t {
    switch (ClassifySessionHdl(SessHdl)) {
      case kQvlHdlLocal:
        return Local(LocalSession(SessHdl));
      case kQvlHdlRemote:
        return Remote(*GetRemoteSession(SessHdl));
      default:
        return kQvlInvalidSessionHdl;
    }
  });
}

// As OnSession, but a session without an open database is invalid too.
template <typename TLocal, typename TRemote>
int16_t OnOpenSession(int16_t SessHdl, TLocal&& Local, TRemote&& Remote) {
  // The open check has to run first, because OnSession by itself accepts a registered session with
  // no database. OnSession then enters the guard again for the same handle, so the guard is nested
  // here and must keep allowing that.
  return GuardedSession(SessHdl, [&]() -> int16_t {
    if (!GlobalSessionList().ValidSessionHdl(SessHdl)) return kQvlInvalidSessionHdl;
    return OnSession(SessHdl, Local, Remote);
  });
}

// Fits the Remote parameter of the session frames, for functions that have no remote counterpart.
// The caller gets whatever code NotYetImplemented returns.
int16_t NotOffered(TQvlRemoteSession& Session) { return Session.NotYetImplemented(); }

// Statements first: a statement's result relations live in the catalog
// the cursors also use. Both lists match by the session kept with each
// handle, so the objects of other sessions' threads are never read.
void CloseHandlesOf(int16_t SessHdl) {
  // Both callers run this while the session still exists and before its database is closed or the
  // session is deleted. Cursors are built on a reference to the session, so they have to go first.
  DeleteStatementsOfSession(SessHdl);
  FreeTableCursorsOf(SessHdl);
}

// A commit needs only a registered session (without a database there is
// nothing to commit); a rollback needs an open database.
int16_t EndTransaction(int16_t SessHdl, bool Commit) {
  // A negative catalog result becomes -63; zero and positive results both become 0, so the caller
  // sees no other detail of the outcome.
  const auto local = [Commit](TQvlLocalSession& Session) -> int16_t {
    return Session.Catalog()->EndTransaction(Commit) < 0 ? kQvlTransactionFailed : int16_t{0};
  };
  const auto remote = [Commit](TQvlRemoteSession& Session) {
    return Commit ? Session.QvlSessEndTransaction() : Session.QvlSessCancelTransaction();
  };
  // With no open database, a commit still reaches the catalog through OnSession, while a rollback
  // is answered with kQvlInvalidSessionHdl before either lambda runs.
  return Commit ? OnSession(SessHdl, local, remote) : OnOpenSession(SessHdl, local, remote);
}

// The answer of a table opening as the interface gives it; any exception
// becomes last error 123 and -102.
template <typename TOpen>
int16_t MapTableOpening(TQvlLocalSession& Session, TOpen&& Open) {
  TQvlServices& services = *Session.Services();
  try {
    const int16_t rc = Open();
    // A positive answer is the relation's index within this session's catalog. It is combined with
    // the session handle, so that a later call given only the relation handle can recover both
    // parts, as QvlSessCheckTable does.
    if (rc > 0) return TRelationList::CalcRltnHdl(Session.Handle(), static_cast<TQvlRltnIdx>(rc));
    if (rc == -94) return kQvlOutOfMemory;
    if (rc == -38) return kQvlWrongPassword;
    // Takes in zero as well as the remaining negative codes. So -94 gives -2, -38 gives -12, and
    // both 0 and -5 give -1.
    return kQvlCannotOpenTable;
  } catch (const platform::rtl::Exception& e) {
    services.SetLastError(kMsgException, {e.Message()});
  } catch (const std::exception& e) {
    services.SetLastError(kMsgException, {platform::rtl::Utf8ToString(e.what())});
  }
  // Reached only after one of the handlers has recorded its message, since each path through the
  // try block returns.
  return kQvlUnexpectedFailure;
}

}  // namespace

// Returns a handle of 1 or more, or a negative code. The guard is given 0 because no session
// exists yet. An '@' anywhere in Location selects a remote session built from that text; without
// one the session is local, and its database path comes later through QvlSessOpenDb.
int16_t QvlCreateSession(const char16_t* Location) {
  return GuardedSession(0, [&]() -> int16_t {
    const String location = InText(Location);
    std::unique_ptr<TQvlSession> owned;
    if (location.find(u'@') != String::npos) {
      owned = std::make_unique<TQvlRemoteSession>(location);
    } else {
      owned = std::make_unique<TQvlLocalSession>();
    }
    // Ownership moves into the list on the next step, so this plain pointer is kept for
    // Initialize. It must not be used until the handle has been checked, because a session the
    // list refused is already freed.
    TQvlSession* session = owned.get();
    // The list frees a session it cannot take.
    const int16_t hdl = GlobalSessionList().AddSession(std::move(owned));
    if (hdl < 1) return kQvlCannotCreateSession;
    // Preset so that an exception from Initialize is answered with -53. A start that is refused
    // without raising overwrites it, and its own negative code goes back to the caller.
    int16_t rc = kQvlCannotCreateSession;
    try {
      rc = session->Initialize(hdl);
    } catch (...) {
      // Answered below like a refused start.
    }
    if (rc < 0) {
      // Not left registered half-made under a handle nobody learns.
      GlobalSessionList().DeleteSession(hdl);
      return rc;
    }
    // Initialize counts as successful at zero or above; its value is dropped and the handle is
    // returned instead.
    return hdl;
  });
}

// Ends the session's dependents first and then removes it from the list. For a remote session that
// means telling the server, whose returned code is not passed on; for a local one it means closing
// its statements and cursors.
int16_t QvlSessDelete(int16_t SessHdl) {
  return GuardedSession(SessHdl, [&]() -> int16_t {
    const int16_t kind = ClassifySessionHdl(SessHdl);
    if (kind == kQvlHdlInvalid) return kQvlInvalidSessionHdl;
    try {
      if (kind == kQvlHdlRemote) GetRemoteSession(SessHdl)->QvlSessDelete();
      if (kind == kQvlHdlLocal) CloseHandlesOf(SessHdl);
    } catch (...) {
      // The session goes whatever its handles' or its server's end raised.
      GlobalSessionList().DeleteSession(SessHdl);
      // Rethrown only after the removal, so the guard still sees the error. A caller who gets a
      // failure from this step must treat the handle as gone and not retry with it.
      throw;
    }
    GlobalSessionList().DeleteSession(SessHdl);
    return 0;
  });
}

// The two branches use different arguments. A remote session already has its location from
// QvlCreateSession, so it is sent the user name, password and attributes; a local one takes the
// location, password, cache size and attribute bits into its catalog.
int16_t QvlSessOpenDb(int16_t SessHdl, const char16_t* Location, const char16_t* UserName,
                      const char16_t* Password, int32_t CacheSize, uint16_t Attributes) {
  return OnSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        TQvlServices& services = *Session.Services();
        // An open database stays as it is (its relations stand on its file
        // systems): the open cannot be made, and the reason is recorded.
        try {
          // Has to come before the catalog setters below, since those would otherwise change the
          // location and key under a database that is in use. It signals an open database by
          // raising.
          Session.CheckClosed(TQvlLocalSession::TQvlClosedOnly::coOpen);
        } catch (const platform::rtl::Exception& e) {
          services.SetLastError(kMsgException, {e.Message()});
          return kQvlCannotCreateSession;
        }
        // A relative location raises in the catalog.
        return GuardedCall<int16_t>(services, kQvlCannotCreateSession, [&]() -> int16_t {
          TQvlCatalog& catalog = *Session.Catalog();
          // OpenDb takes no arguments, so location, key, modes and cache size must all be on the
          // catalog before it runs. The attribute bits are tested independently and may be
          // combined.
          catalog.SetLocation(InText(Location));
          catalog.SetKey(InText(Password));
          catalog.SetExclusive((Attributes & kQvlOpenExclusive) != 0);
          catalog.SetReadOnly((Attributes & kQvlOpenReadOnly) != 0);
          catalog.SetDeepFlush((Attributes & kQvlOpenDeepFlush) != 0);
          catalog.SetSharedReadOnly((Attributes & kQvlOpenSharedReadOnly) != 0);
          catalog.SetCacheSize(CacheSize);
          const int16_t rc = Session.OpenDb();
          if (rc == 0) return 0;
          // Both -37 and -38 are reported as -58, so the caller cannot tell them apart here,
          // whereas a table opening turns -38 into -12. Other nonzero results, positive ones
          // included, become -53.
          return rc == -37 || rc == -38 ? kQvlDatabaseNotFound : kQvlCannotCreateSession;
        });
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlSessOpenDb(UserName, Password, Attributes); });
}

// Closes the database but leaves the session registered, so the same handle can be given to
// QvlSessOpenDb again. No open database is required. Handles are closed before CloseDb because
// statements and cursors rest on the relations in the catalog.
int16_t QvlSessCloseDb(int16_t SessHdl) {
  return OnSession(
      SessHdl,
      [SessHdl](TQvlLocalSession& Session) -> int16_t {
        CloseHandlesOf(SessHdl);
        Session.CloseDb();
        return 0;
      },
      [](TQvlRemoteSession& Session) { return Session.QvlSessCloseDb(); });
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
          // Returns before the casts below, which would turn out-of-range numbers into enum values
          // without complaint. A DbType of 2, for example, gives -54 with no engine call and no
          // new last error.
          return kQvlCannotCreateDatabase;
        }
        // The engine's own result is returned as it stands, unlike in QvlSessOpenDb; -54 is the
        // code supplied to GuardedCall for a failure it catches.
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
        // Same mapping as at the end of a transaction: below zero becomes -63, anything else 0.
        return Session.Catalog()->BeginTransaction() < 0 ? kQvlTransactionFailed : int16_t{0};
      },
      [](TQvlRemoteSession& Session) { return Session.QvlSessBeginTransaction(); });
}

int16_t QvlSessEndTransaction(int16_t SessHdl) { return EndTransaction(SessHdl, true); }

int16_t QvlSessCancelTransaction(int16_t SessHdl) { return EndTransaction(SessHdl, false); }

int16_t QvlSessInTransaction(int16_t SessHdl) {
  return OnOpenSession(
      SessHdl,
      [](TQvlLocalSession& Session) -> int16_t {
        // The isolation level doubles as the transaction flag: every level other than tilNone
        // answers 1. Negative answers mean an invalid handle or a failure, so callers should
        // compare with 1 rather than test for nonzero.
        return Session.Services()->GetIsolationLevel() != TQvlIsolationLevel::tilNone ? 1 : 0;
      },
      NotOffered);
}

int16_t QvlSessGetLastError(int16_t SessHdl, int16_t* ErrCode, char16_t* ErrMsg, int16_t MaxLen) {
  // Needs no open database, so the reason for a failed QvlSessOpenDb can still be read.
  return OnSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        const TQvlServices& services = *Session.Services();
        // The sign is flipped on the way out: a stored 123 reaches the caller as -123. A null
        // ErrCode skips the number only; the message is still written.
        if (ErrCode != nullptr) *ErrCode = static_cast<int16_t>(-services.LastErrorCode());
        OutText(services.LastErrorMsg(), ErrMsg, MaxLen);
        return 0;
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlSessGetLastError(ErrCode, ErrMsg, MaxLen); });
}

int16_t QvlSessGetLastErrorPos(int16_t SessHdl, char16_t* ErrMsg, int16_t MaxLen) {
  return OnSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        const TQvlServices& services = *Session.Services();
        OutText(services.LastErrorLine(), ErrMsg, MaxLen);
        // The position itself is the return value, so it is limited to the int16_t range instead
        // of wrapping: 40000 comes back as 32767. The matching line of text goes out through
        // ErrMsg.
        return static_cast<int16_t>(std::clamp<int32_t>(services.LastErrorPos(), INT16_MIN, INT16_MAX));
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlSessGetLastErrorPos(ErrMsg, MaxLen); });
}

int16_t QvlSessDeleteDatabase(int16_t SessHdl, const char16_t* DbName, const char16_t* Key) {
  return OnSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        // The database is named by DbName, so the session need not have one open. A nonzero engine
        // result and a failure caught by GuardedCall lead to the same -51.
        return GuardedCall<int16_t>(*Session.Services(), kQvlCannotDeleteTable, [&]() -> int16_t {
          return Session.DeleteDatabase(InText(DbName), InText(Key)) != 0 ? kQvlCannotDeleteTable : int16_t{0};
        });
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlSessDeleteDatabase(DbName, Key); });
}

int16_t QvlSessBackupDatabase(int16_t SessHdl, int16_t DbType, const char16_t* BackupPath) {
  return OnOpenSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        // Checked ahead of the cast to TQvlDatabaseType, as in QvlSessCreateDatabase. Past this
        // point, the backup counts as done when BackupDatabase returns without raising.
        if (DbType < 0 || DbType > 1) return kQvlEngineFailure;
        return GuardedCall<int16_t>(*Session.Services(), kQvlEngineFailure, [&]() -> int16_t {
          Session.Catalog()->BackupDatabase(static_cast<TQvlDatabaseType>(DbType), InText(BackupPath));
          return 0;
        });
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlSessBackupDatabase(DbType, BackupPath); });
}

int16_t QvlSessCompressDatabase(int16_t SessHdl) {
  return OnOpenSession(
      SessHdl, [](TQvlLocalSession& Session) { return Session.Catalog()->CompressDatabase(); },
      [](TQvlRemoteSession& Session) { return Session.QvlSessCompressDatabase(); });
}

int16_t QvlSessAddTable(int16_t SessHdl, const char16_t* TablePath) {
  return OnOpenSession(
      SessHdl,
      [&](TQvlLocalSession& Session) {
        return MapTableOpening(Session, [&] {
          // The rights here are 15, without the exclusive bit, which is why this function needs no
          // counterpart to the exclusive check in QvlSessOpenTable.
          return Session.Catalog()->AddTable(InText(TablePath), String(), kQvlRightsAll, false);
        });
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlSessAddTable(TablePath); });
}

int16_t QvlSessOpenTable(int16_t SessHdl, const char16_t* TableName, const char16_t* Key, uint16_t Rights,
                         int16_t WithRelTables, int16_t Force) {
  return OnOpenSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        TQvlCatalog& catalog = *Session.Catalog();
        TmkFileSystem* files = Session.Services()->DataFileSystem();
        // Exclusive use of a single table is granted if the whole catalog is already exclusive or
        // the data file system can open files exclusively. A missing file system counts as one
        // that cannot. Otherwise the request is refused with a recorded error before the catalog
        // is asked to open anything.
        if ((Rights & kQvlRightExclusive) != 0 && !catalog.Exclusive() &&
            (files == nullptr || !files->SupportsExclusiveFiles())) {
          Session.Services()->SetLastError(kMsgNotAtTableLevel, {InText(TableName), String(u"Exlusive")});
          return kQvlEngineFailure;
        }
        return MapTableOpening(Session, [&] { return catalog.AddTable(InText(TableName), InText(Key), Rights, Force != 0); });
      },
      [&](TQvlRemoteSession& Session) {
        return Session.QvlSessOpenTable(TableName, Key, Rights, WithRelTables, Force);
      });
}

int16_t QvlSessCloseUnneededTables(int16_t SessHdl) {
  return OnSession(
      SessHdl,
      [](TQvlLocalSession& Session) -> int16_t {
        Session.Catalog()->CloseUnneededTables(false, false);
        return 0;
      },
      [](TQvlRemoteSession& Session) { return Session.QvlSessCloseUnneededTables(); });
}

int16_t QvlSessDeleteTable(int16_t SessHdl, const char16_t* APathName, const char16_t* AKey) {
  return OnOpenSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        const int16_t rc = Session.Catalog()->DeleteTable(InText(APathName), InText(AKey), TRelFieldsMode::rfmAll, {});
        if (rc == 0) return 0;
        // Only -38 keeps a meaning of its own, as -12; every other nonzero result is reported as
        // -51.
        return rc == -38 ? kQvlWrongPassword : kQvlCannotDeleteTable;
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlSessDeleteTable(APathName, AKey); });
}

int16_t QvlSessExistsTable(int16_t SessHdl, const char16_t* TableName) {
  return OnSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        return Session.Catalog()->ExistsTable(InText(TableName)) ? int16_t{1} : int16_t{0};
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlSessExistsTable(TableName); });
}

int16_t QvlSessRemoveTable(int16_t SessHdl, const char16_t* TableName) {
  return OnSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        const int16_t rc = Session.Catalog()->RemoveTable(InText(TableName));
        // Negative codes are folded into one, while zero and positive results pass through
        // unchanged. QvlSessRenameTable maps its result the same way.
        return rc < 0 ? kQvlEngineFailure : rc;
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlSessRemoveTable(TableName); });
}

int16_t QvlSessRenameTable(int16_t SessHdl, const char16_t* OldTableName, const char16_t* NewTableName,
                           const char16_t* Key) {
  return OnOpenSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        const int16_t rc = Session.Catalog()->RenameTable(InText(OldTableName), InText(NewTableName), InText(Key));
        return rc < 0 ? kQvlEngineFailure : rc;
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlSessRenameTable(OldTableName, NewTableName, Key); });
}

int16_t QvlSessFindRltnHdl(int16_t SessHdl, const char16_t* Name) {
  return OnSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        const auto idx = static_cast<int16_t>(Session.Catalog()->FindRltnIdx(InText(Name)));
        // Only a positive index names a relation and can be turned into a handle. Zero or a
        // negative value is returned as found, so callers must treat anything below 1 as no
        // handle.
        return idx > 0 ? TRelationList::CalcRltnHdl(SessHdl, static_cast<TQvlRltnIdx>(idx)) : idx;
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlSessFindRltnHdl(Name); });
}

int32_t QvlSessGetTableNames(int16_t SessHdl, char16_t* TableNames, int32_t MaxLen) {
  return GuardedSession<int32_t>(SessHdl, [&]() -> int32_t {
    if (!GlobalSessionList().ValidSessionHdl(SessHdl)) return kQvlInvalidSessionHdl;
    // Everything that is not local is taken as remote here, which holds only because the validity
    // check above has already turned unusable handles away. Keep the two in this order.
    if (ClassifySessionHdl(SessHdl) != kQvlHdlLocal)
      return GetRemoteSession(SessHdl)->QvlSessGetTableNames(TableNames, MaxLen);
    platform::rtl::TStringList names;
    LocalSession(SessHdl).Catalog()->GetTableNames(names);
    const String text = names.CommaText();
    // With MaxLen of 0 or less nothing is written, but the length is still returned, so a caller
    // can ask for the size first and then call again with a buffer.
    if (MaxLen > 0) {
      String written = text;
      std::replace(written.begin(), written.end(), u',', u';');
      OutText(written, TableNames, MaxLen);
    }
    // The length of the full list, without a terminating zero, whatever MaxLen was. Tables A and
    // Bc give "A,Bc", are written as "A;Bc" and return 4; swapping one separator for another
    // leaves the length alone.
    return static_cast<int32_t>(text.size());
  });
}

int16_t QvlSessIsSingleFile(int16_t SessHdl) {
  return OnOpenSession(
      SessHdl,
      [](TQvlLocalSession& Session) -> int16_t { return Session.Catalog()->IsSingleFile() ? 1 : 0; },
      [](TQvlRemoteSession& Session) { return Session.QvlSessIsSingleFile(); });
}

int16_t QvlSessGetIsolationLevel(int16_t SessHdl) {
  return GuardedSession(SessHdl, [&]() -> int16_t {
    // A remote session is answered like an invalid handle, even when it is open, because the level
    // is read from the local services.
    if (!GlobalSessionList().ValidSessionHdl(SessHdl) || ClassifySessionHdl(SessHdl) != kQvlHdlLocal)
      return kQvlInvalidSessionHdl;
    return static_cast<int16_t>(LocalSession(SessHdl).Services()->GetIsolationLevel());
  });
}

int16_t QvlSessSetSettings(int16_t SessHdl, bool CaseSensitive, bool CaretSwitch, bool AutoCreateIndexes,
                           int32_t LockingTimeout) {
  // Works without an open database, so these settings can be made between QvlCreateSession and
  // QvlSessOpenDb. QvlSessSetSystemSettings, by contrast, requires one.
  return OnSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        TQvlServices& services = *Session.Services();
        services.SetCaseSensitive(CaseSensitive);
        services.SetLockingTimeout(LockingTimeout);
        services.SetAutoCreateIndexes(AutoCreateIndexes);
        return 0;
      },
      [&](TQvlRemoteSession& Session) {
        return Session.QvlSessSetSettings(CaseSensitive, CaretSwitch, AutoCreateIndexes, LockingTimeout);
      });
}

int16_t QvlSessSetSystemSettings(int16_t SessHdl, int32_t IndPageSize, int32_t BlobBlockSize) {
  return OnOpenSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        Session.Services()->DefIndPageSize = IndPageSize;
        Session.Services()->DefBlobBlockSize = BlobBlockSize;
        return 0;
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlSessSetSystemSettings(IndPageSize, BlobBlockSize); });
}

int16_t QvlSessSetLogLevel(int16_t SessHdl, int16_t Level) {
  return OnSession(
      SessHdl,
      [Level](TQvlLocalSession& Session) -> int16_t {
        Session.Services()->SetLogLevel(Level);
        return 0;
      },
      [](TQvlRemoteSession&) -> int16_t { return 0; });
}

int32_t QvlSessCheckTable(int16_t SessHdl, int16_t RltnHdl, TQvlEngProgressFunc ProgFun) {
  return GuardedSession<int32_t>(SessHdl, [&]() -> int32_t {
    if (!GlobalSessionList().ValidSessionHdl(SessHdl)) return kQvlInvalidSessionHdl;
    // The progress callback is not passed on, so a remote check runs without reporting.
    if (ClassifySessionHdl(SessHdl) != kQvlHdlLocal) return GetRemoteSession(SessHdl)->QvlSessCheckTable(RltnHdl);
    // A relation of another session is no relation of this catalog.
    if (RltnHdl != 0 && TRelationList::GetSessionHandle(RltnHdl) != SessHdl) return kQvlInvalidRltnHdl;
    TQvlLocalSession& session = LocalSession(SessHdl);
    TQvlProgressFunc progress;
    // The plain function pointer is captured by value. With a null ProgFun the wrapper stays
    // empty, which CheckTable receives as no callback.
    if (ProgFun != nullptr) progress = [ProgFun](int32_t Done, int32_t Total) { return ProgFun(Done, Total); };
    // Handle 0 belongs to no session: it skips the ownership test above and is passed on as index
    // 0 instead of being decoded.
    const TQvlRltnIdx checked = RltnHdl == 0 ? TQvlRltnIdx{0} : TRelationList::GetRltnIdx(RltnHdl);
    const int16_t result = session.Catalog()->CheckTable(checked, progress);
    // A positive result is the index of the relation holding the findings, not a status. The
    // cursor opened on it below is what the caller receives, so a successful call returns a cursor
    // handle to read from.
    if (result <= 0) return kQvlEngineFailure;
    return CreateTableCursor([&](int32_t Hdl) {
      return std::make_unique<TQvlCursor>(Hdl, session, static_cast<TQvlRltnIdx>(result), u"CheckDatabase_Result");
    });
  });
}

int16_t QvlSessGetDbInfo(int16_t SessHdl, TQvlDatabaseInfo* DbInfo) {
  return OnSession(
      SessHdl,
      [DbInfo](TQvlLocalSession& Session) -> int16_t {
        // A null record is accepted and still answered with 0, so the call then does no more than
        // check the handle.
        if (DbInfo != nullptr) {
          DbInfo->ManagementLevel = static_cast<int16_t>(Session.Catalog()->DbManagementLevel());
          DbInfo->EncryptionMethod = static_cast<int16_t>(Session.Catalog()->DbEncryptionMethod());
        }
        return 0;
      },
      [DbInfo](TQvlRemoteSession& Session) { return Session.QvlSessGetDbInfo(DbInfo); });
}

int16_t QvlSessRegisterModifications(int16_t SessHdl) {
  return OnSession(
      SessHdl,
      [](TQvlLocalSession& Session) -> int16_t {
        int16_t changed = 0;
        // Every relation is asked, so each takes in what changed.
        for (int32_t idx = 1; idx <= 254; ++idx) {
          // Slots can be empty between used ones, so a null is skipped and does not end the loop.
          // Indexes start at 1, in line with the positive results that AddTable gives for a
          // relation.
          TQvlRelation* relation = Session.Catalog()->Relations(static_cast<TQvlRltnIdx>(idx));
          if (relation != nullptr && relation->CheckUpdate() == 1) changed = 1;
        }
        return changed;
      },
      [](TQvlRemoteSession&) -> int16_t { return 0; });
}

namespace {

// A field of a caller's record: up to its first zero, never past its end.
template <size_t N>
String RecordText(const char16_t (&Field)[N]) {
  // If the field holds no zero, find returns its end and all N characters are taken. A
  // four-character field with a, b, zero, x gives "ab". Taking the array by reference keeps N
  // known; a plain pointer would lose the bound.
  const char16_t* end = std::find(Field, Field + N, u'\0');
  return String(Field, end);
}

}  // namespace

int16_t QvlSessSetNetParams(int16_t SessHdl, const TQvlNetParams* NetParams) {
  // Generic so that one lambda serves both session types. With null parameters the call changes
  // nothing but still goes through the frame, so a bad handle is reported and a good one answers
  // 0.
  const auto nothing = [](auto&) { return int16_t{0}; };
  if (NetParams == nullptr) return OnSession(SessHdl, nothing, nothing);
  return OnSession(
      SessHdl,
      [&](TQvlLocalSession& Session) -> int16_t {
        TQvlServices& services = *Session.Services();
        // One number serves as both station id and connection id, so the two stay equal after this
        // call.
        services.SetStationId(static_cast<int32_t>(NetParams->StationNo));
        Session.SetConnectionId(static_cast<int32_t>(NetParams->StationNo));
        services.SetStationName(RecordText(NetParams->StationName).substr(0, 41));
        services.SetGetCD(RecordText(NetParams->ReadOnlyDirs));
        services.SetNetDrv(RecordText(NetParams->NetDirs));
        services.SetPrivateDir(RecordText(NetParams->PrivateDir));
        // The private folder holds the session's temporary files: owner only.
        std::error_code failed;
        // Read back from the services, so the folder created is the one the session has on record.
        const std::filesystem::path dir = platform::rtl::StringToUtf8(services.PrivateDir());
        // create_directories answers true only when it made a new directory, so a folder that
        // already existed keeps its permissions. The error_code overloads report a file system
        // failure without raising, and the function's answer stays 0.
        if (std::filesystem::create_directories(dir, failed) && !failed)
          std::filesystem::permissions(dir, std::filesystem::perms::owner_all, failed);
        return 0;
      },
      [&](TQvlRemoteSession& Session) {
        Session.SetServerTimeout(NetParams->ServerTimeout);
        return Session.QvlSessSetNetParams(*NetParams);
      });
}

int16_t QvlSessGetDefaultNetParams(int16_t SessHdl, TQvlNetParams* NetParams) {
  // Only fills the caller's record; nothing changes on the session until the record is passed to
  // QvlSessSetNetParams.
  return OnSession(
      SessHdl,
      [NetParams](TQvlLocalSession&) -> int16_t {
        if (NetParams == nullptr) return 0;
        SetRecordText(NetParams->NetDirs, u"AUTO");
        SetRecordText(NetParams->PrivateDir, String());
        SetRecordText(NetParams->StationName, u"Undefined");
        SetRecordText(NetParams->ReadOnlyDirs, String());
        // The bound is the largest int32_t, so the number keeps its value when QvlSessSetNetParams
        // casts it to a signed id.
        NetParams->StationNo = static_cast<uint32_t>(platform::rtl::Random(2147483647));
        NetParams->ServerTimeout = 20000;
        return 0;
      },
      [NetParams](TQvlRemoteSession& Session) { return Session.QvlSessGetDefaultNetParams(NetParams); });
}

int16_t QvlSessSetPasswordCallback(int16_t SessHdl, TQvlEngPasswordFunc Callback) {
  return OnSession(
      SessHdl,
      [Callback](TQvlLocalSession& Session) -> int16_t {
        TQvlServices& services = *Session.Services();
        if (Callback == nullptr) {
          services.PasswordCallback = nullptr;
          return 0;
        }
        // The wrapper outlives this call, so it holds its own copy of the function pointer. When
        // the callback declines, Key is left untouched and false is returned.
        services.PasswordCallback = [Callback](int16_t Hdl, const String& TableName, String& Key) {
          // One element more than the 256 the callback is told about. The last is set to zero
          // afterwards, so even a buffer filled with 256 characters ends properly when the string
          // is built from it.
          std::array<char16_t, 257> buffer{};
          if (!Callback(Hdl, TableName.c_str(), buffer.data(), 256)) return false;
          buffer.back() = u'\0';
          Key = String(buffer.data());
          return true;
        };
        return 0;
      },
      [](TQvlRemoteSession&) -> int16_t { return 0; });
}

}  // namespace engine
