// A fresh directory database opened through the handle interface, for the
// tests of the relation, full-text and table-definition functions. The
// parametrised form runs a test twice: on a local session, and on a remote
// session ("db@.") whose test server answers with the same functions on
// the same folder; a test may add a local single-file database.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/support/pipeserver/TestServerProcess.h"

namespace engine::handles_test {

enum class THandleMode { Local, Remote, LocalSingleFile };

// A column description for the table creation of the handle interface.
inline TQvlFieldSpec Column(const char16_t* Name, int16_t Type, int32_t Param = 0,
                            const char16_t* SelectOrLink = u"") {
  TQvlFieldSpec spec{};
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41, Name);
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, SelectOrLink), 2001, SelectOrLink);
  spec.FldType = Type;
  spec.Param = Param;
  return spec;
}

// Prepares and runs Sql in the session (a static cursor): the execution's
// answer, or with Rows the row count of its result; a failing step's
// negative answer. The statement is deleted.
inline int32_t RunSql(int16_t SessHdl, const char16_t* Sql, bool Rows) {
  const int32_t stmt = QvlSessCreateStatement(SessHdl);
  if (stmt <= 0) return stmt;
  int32_t rc = QvlStmtSetSqlText(stmt, Sql);
  if (rc == 0) rc = QvlStmtPrepare(stmt, 0);
  if (rc == 0) rc = QvlStmtExecute(stmt);
  if (rc >= 0 && Rows) {
    const int32_t table = QvlStmtCreateResultTableHdl(stmt);
    rc = table > 0 ? QvlTableGetRowCount(table) : table;
    if (table > 0) QvlTableDelete(table);
  }
  QvlStmtDelete(stmt);
  return rc;
}
inline int32_t ExecSql(int16_t SessHdl, const char16_t* Sql) { return RunSql(SessHdl, Sql, false); }
inline int32_t QueryRows(int16_t SessHdl, const char16_t* Sql) { return RunSql(SessHdl, Sql, true); }

// The session's last error: its code (negative), and its text.
inline int16_t LastErrorCode(int16_t SessHdl) {
  int16_t code = 0;
  QvlSessGetLastError(SessHdl, &code, nullptr, 0);
  return code;
}
inline std::string LastErrorText(int16_t SessHdl) {
  int16_t code = 0;
  char16_t text[256] = {};
  QvlSessGetLastError(SessHdl, &code, text, 255);
  return platform::rtl::StringToUtf8(text);
}

inline std::string ModeName(const ::testing::TestParamInfo<THandleMode>& Info) {
  switch (Info.param) {
    case THandleMode::Local: return "Local";
    case THandleMode::Remote: return "Remote";
    case THandleMode::LocalSingleFile: return "LocalSingleFile";
  }
  return "?";
}

template <typename TBase>
class THandleDatabase : public TBase {
 protected:
  // True when the session is a remote one.
  virtual bool Remote() const { return false; }
  // True for a local single-file database (Db with ".qvld").
  virtual bool SingleFile() const { return false; }

  void SetUp() override {
    if (Remote()) StartServer();
    SessHdl = QvlCreateSession(Remote() ? u"db@." : nullptr);
    ASSERT_GT(SessHdl, 0);
    // The server takes names below its root, which is this folder.
    const String local = SingleFile() ? Db + u".qvld" : Db;
    const String name = Remote() ? String(u"db") : local;
    ASSERT_EQ(QvlSessCreateDatabase(SessHdl, SingleFile() ? 1 : 0, name.c_str(), 0, 1, nullptr), 0);
    ASSERT_EQ(QvlSessOpenDb(SessHdl, Remote() ? u"db@." : local.c_str(), nullptr, nullptr, 40960, 0), 0);
  }

  void TearDown() override {
    // The remote session says goodbye while its server still runs.
    if (Remote() && SessHdl > 0) QvlSessDelete(SessHdl);
    Server.reset();
  }

  // The local session's catalog (local mode only).
  TQvlCatalog& Catalog() { return *GetLocalSessionByHdl(SessHdl)->Catalog(); }

  // The folder goes last: the library's shut-down still closes databases in it.
  catalog_test::TFolder Folder;
  TQvlEngineLibraryScope Library;
  const String Db = Folder.Dir + u"db";
  int16_t SessHdl = 0;
  std::unique_ptr<TTestServerProcess> Server;

 private:
  void StartServer() {
    const std::string dir = platform::rtl::StringToUtf8(Folder.Dir);
    const std::string pipes = dir + "pipes";
    ASSERT_EQ(::mkdir(pipes.c_str(), 0700), 0);
    std::string root = dir;
    root.pop_back();
    Server = std::make_unique<TTestServerProcess>(
        QVL_TEST_SERVER, std::vector<std::string>{"--pipe-folder", pipes, "--server", ".", "--root", root});
    ASSERT_TRUE(Server->Ready());
    // New remote sessions look for the server's pipe there.
    ::setenv("QVL_PIPE_FOLDER", pipes.c_str(), 1);
  }
};

class HandleDatabaseTest : public THandleDatabase<::testing::Test> {};

class HandleDatabaseParamTest : public THandleDatabase<::testing::TestWithParam<THandleMode>> {
 protected:
  bool Remote() const override { return GetParam() == THandleMode::Remote; }
  bool SingleFile() const override { return GetParam() == THandleMode::LocalSingleFile; }
};

}  // namespace engine::handles_test
