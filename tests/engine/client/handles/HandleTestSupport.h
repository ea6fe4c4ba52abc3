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
#include <vector>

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

// Starts the test server on a test's folder (FolderDir ends with "/"): its
// pipes in the folder's "pipes", its database root the folder, Extra
// switches after those; new remote sessions of this process look for its
// pipe there. Null when it did not start.
inline std::unique_ptr<TTestServerProcess> StartTestServer(const String& FolderDir,
                                                           const std::vector<std::string>& Extra = {}) {
  const std::string dir = platform::rtl::StringToUtf8(FolderDir);
  const std::string pipes = dir + "pipes";
  if (::mkdir(pipes.c_str(), 0700) != 0) return nullptr;
  std::vector<std::string> args{"--pipe-folder", pipes, "--server", ".", "--root", dir.substr(0, dir.size() - 1)};
  args.insert(args.end(), Extra.begin(), Extra.end());
  auto server = std::make_unique<TTestServerProcess>(QVL_TEST_SERVER, args);
  if (!server->Ready()) return nullptr;
  ::setenv("QVL_PIPE_FOLDER", pipes.c_str(), 1);
  return server;
}

// Creates a database at Location (one file or a folder), opens it and runs
// each statement in it; the first failure says which step and why.
inline ::testing::AssertionResult MakeDatabase(const String& Location, bool SingleFile,
                                               const std::vector<String>& Statements) {
  const int16_t hdl = QvlCreateSession(nullptr);
  if (hdl <= 0) return ::testing::AssertionFailure() << "no session: " << hdl;
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  if (QvlSessCreateDatabase(hdl, SingleFile ? 1 : 0, Location.c_str(), 0, 1, nullptr) != 0 ||
      QvlSessOpenDb(hdl, Location.c_str(), nullptr, nullptr, 40960, 0) != 0) {
    result = ::testing::AssertionFailure() << "not made: " << LastErrorText(hdl);
  }
  for (size_t i = 0; result && i < Statements.size(); ++i) {
    if (ExecSql(hdl, Statements[i].c_str()) < 0) {
      result = ::testing::AssertionFailure() << platform::rtl::StringToUtf8(Statements[i]) << ": "
                                             << LastErrorText(hdl);
    }
  }
  QvlSessDelete(hdl);
  return result;
}

// What a test of databases in its own folder keeps: the folder, the engine
// library, the database's name in the folder and the test server when one
// runs. The folder goes last: the library's shut-down still closes
// databases in it.
struct TFolderDatabase {
  catalog_test::TFolder Folder;
  TQvlEngineLibraryScope Library;
  const String Db = Folder.Dir + u"db";
  std::unique_ptr<TTestServerProcess> Server;
};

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
    Server = StartTestServer(Folder.Dir);
    ASSERT_NE(Server, nullptr);
  }
};

class HandleDatabaseTest : public THandleDatabase<::testing::Test> {};

class HandleDatabaseParamTest : public THandleDatabase<::testing::TestWithParam<THandleMode>> {
 protected:
  bool Remote() const override { return GetParam() == THandleMode::Remote; }
  bool SingleFile() const override { return GetParam() == THandleMode::LocalSingleFile; }
};

}  // namespace engine::handles_test
