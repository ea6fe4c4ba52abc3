// The handle interface's statement functions: creating a statement in a
// session, giving it its text and parameters, preparing and executing it,
// opening its result as a table handle, and deleting it.
#include <cstdint>
#include <exception>
#include <memory>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngFrame.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/sql/exec/QvlStatement.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlSession.h"

namespace engine {

namespace {

constexpr int16_t kQvlOutOfHandles = -2;
constexpr int16_t kQvlNotPrepared = -64;
constexpr int16_t kQvlResultNotOpen = -1;  // "Cannot open table"
// A result index number with this bit set names no index.
constexpr uint8_t kQvlNoResultIndex = 0x80;

// The statement frame: Local(statement) for a local handle, Remote(session)
// for a remote one (the request of the same name); else -104.
template <typename TResult, typename TLocal, typename TRemote>
TResult OnStatement(int32_t StmtHdl, TLocal&& Local, TRemote&& Remote) {
  return DispatchStmtHdl<TResult>(StmtHdl, std::forward<TLocal>(Local), std::forward<TRemote>(Remote));
}

// Runs Body; any exception, the engine's too, becomes last error 123 with
// its message and -102.
template <typename TResult, typename TBody>
TResult RecordingAnyFailure(TQvlStatement& Statement, TBody&& Body) {
  TQvlServices& services = Statement.Catalog()->Services();
  try {
    return Body();
  } catch (const platform::rtl::Exception& e) {
    services.SetLastError(kMsgException, {e.Message()});
  } catch (const std::exception& e) {
    services.SetLastError(kMsgException, {platform::rtl::Utf8ToString(e.what())});
  }
  return static_cast<TResult>(kQvlUnexpectedFailure);
}

}  // namespace

int32_t QvlSessCreateStatement(int16_t SessHdl) {
  return QvlGuard<int32_t>([SessHdl] { return SessHdl; }, [&]() -> int32_t {
    switch (ClassifySessionHdl(SessHdl)) {
      case kQvlHdlLocal: {
        // A statement needs the catalog of an open database.
        TQvlLocalSession* session = GetLocalSessionByHdl(SessHdl);
        if (session == nullptr || session->Catalog() == nullptr || !GlobalSessionList().ValidSessionHdl(SessHdl))
          return kQvlInvalidSessionHdl;
        // The list finds the lowest free position and fills it under its own
        // lock, so two threads never receive one handle.
        const int32_t hdl = GlobalStmtList().Add(std::make_unique<TQvlStatement>(session->Catalog()), SessHdl);
        return hdl > 0 ? hdl : kQvlOutOfHandles;
      }
      case kQvlHdlRemote:
        return GetRemoteSession(SessHdl)->QvlSessCreateStatement();
      default:
        return kQvlInvalidSessionHdl;
    }
  });
}

int16_t QvlStmtSetSqlText(int32_t StmtHdl, const char16_t* SqlText) {
  return OnStatement<int16_t>(StmtHdl, [SqlText](TQvlStatement& Statement) {
    return RecordingAnyFailure<int16_t>(Statement, [&] { return Statement.SetText(InText(SqlText)); });
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlStmtSetSqlText(StmtHdl, SqlText); });
}

int16_t QvlStmtAddParam(int32_t StmtHdl, const char16_t* ParamName, int16_t ParamType, int32_t ParamSpec) {
  return OnStatement<int16_t>(StmtHdl, [&](TQvlStatement& Statement) {
    return Statement.AddParameter(InText(ParamName), ParamType, ParamSpec);
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlStmtAddParam(StmtHdl, ParamName, ParamType, ParamSpec); });
}

int16_t QvlStmtClearParams(int32_t StmtHdl) {
  return OnStatement<int16_t>(StmtHdl, [](TQvlStatement& Statement) -> int16_t {
    Statement.ClearParams();
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlStmtClearParams(StmtHdl); });
}

int16_t QvlStmtSetParam(int32_t StmtHdl, const char16_t* ParamName, const char16_t* ParamValue, int32_t ParamSize) {
  return OnStatement<int16_t>(StmtHdl, [&](TQvlStatement& Statement) {
    return Statement.SetParamValue(InText(ParamName), ParamValue, ParamSize);
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlStmtSetParam(StmtHdl, ParamName, ParamValue, ParamSize); });
}

int16_t QvlStmtPrepare(int32_t StmtHdl, int16_t CursorType) {
  return OnStatement<int16_t>(StmtHdl, [CursorType](TQvlStatement& Statement) -> int16_t {
    switch (CursorType) {
      case 0:
        Statement.SetRequestedCursorType(TQvlCursorType::tctStatic);
        break;
      case 1:
        Statement.SetRequestedCursorType(TQvlCursorType::tctKeySet);
        break;
      case 2:
        Statement.SetRequestedCursorType(TQvlCursorType::tctLiveResult);
        break;
      default:
        // Other values keep the type asked for before.
        break;
    }
    try {
      return Statement.Prepare() < 0 ? kQvlNotPrepared : int16_t{0};
    } catch (const platform::rtl::Exception&) {
      return kQvlUnexpectedFailure;
    } catch (const std::exception&) {
      return kQvlUnexpectedFailure;
    }
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlStmtPrepare(StmtHdl, CursorType); });
}

int32_t QvlStmtExecute(int32_t StmtHdl) {
  return OnStatement<int32_t>(StmtHdl, [](TQvlStatement& Statement) {
    return RecordingAnyFailure<int32_t>(Statement, [&] { return Statement.Execute(); });
  }, [&](TQvlRemoteSession& S) -> int32_t { return S.QvlStmtExecute(StmtHdl); });
}

int32_t QvlStmtCreateResultTableHdl(int32_t StmtHdl) {
  return OnStatement<int32_t>(StmtHdl, [](TQvlStatement& Statement) -> int32_t {
    // A result the catalog cannot take is no "no result" (0).
    const TQvlRltnIdx rltnIdx = Statement.ResultRltnIdx();
    if (rltnIdx < 0) return kQvlResultNotOpen;
    if (rltnIdx == 0) return 0;
    TQvlCatalog& catalog = *Statement.Catalog();
    const int32_t tableHdl = QvlTableCreate(catalog.CalcRltnHdl(rltnIdx), u"ResultTable");
    if (tableHdl < 1) return tableHdl;
    const uint8_t indexNo = Statement.ResultIndexNo();
    if ((indexNo & kQvlNoResultIndex) == 0) {
      // By the index's name, never by its text: the result's column names
      // need not read back as an index text. A result that cannot be read
      // in its order is not handed out.
      TQvlCursor& cursor = *GetCursorOfTableHdl(tableHdl);
      const TQvlIndexFile* file = cursor.Relation().GetIndexFile(static_cast<TQvlIndexNo>(indexNo));
      const int16_t rc = file != nullptr ? cursor.SetIndex(file->Name(), false) : kCurNoIndex;
      if (rc < 0) {
        QvlTableDelete(tableHdl);
        return rc;
      }
    }
    return tableHdl;
  }, [&](TQvlRemoteSession& S) -> int32_t { return S.QvlStmtCreateResultTableHdl(StmtHdl); });
}

int16_t QvlStmtGetErrorPos(int32_t StmtHdl, int32_t* Row, int32_t* Col) {
  return OnStatement<int16_t>(StmtHdl, [&](TQvlStatement& Statement) -> int16_t {
    if (Row != nullptr) *Row = Statement.LastErrorRow();
    if (Col != nullptr) *Col = Statement.LastErrorCol();
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlStmtGetErrorPos(StmtHdl, Row, Col); });
}

int16_t QvlStmtUnprepare(int32_t StmtHdl) {
  return OnStatement<int16_t>(StmtHdl, [](TQvlStatement& Statement) -> int16_t {
    Statement.Unprepare();
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlStmtUnprepare(StmtHdl); });
}

int16_t QvlStmtDelete(int32_t StmtHdl) {
  return OnStatement<int16_t>(StmtHdl, [StmtHdl](TQvlStatement&) -> int16_t {
    GlobalStmtList().Delete(StmtHdl);
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlStmtDelete(StmtHdl); });
}

}  // namespace engine
