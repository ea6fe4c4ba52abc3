// Deleting a database that another session has open, of this process or
// of another, through a local and a remote session: refused with the
// in-use code before anything is deleted, the holder goes on working, and
// once it has closed the deletion takes everything.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "engine/client/handles/QvlEng.h"
#include "tests/engine/client/handles/HandleTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace engine {
namespace {

using handles_test::ExecSql;
using handles_test::LastErrorCode;
using handles_test::LastErrorText;
using handles_test::QueryRows;

enum class TKind { Folder, SingleFile };
enum class THolder { TableOpen, DatabaseOnly, ResultTable, OtherProcess };
using TCase = std::tuple<TKind, THolder, bool /* remote */>;

// A session of this process holding the database as the case says; it
// goes on working while it holds, and lets go when freed.
class THolding {
 public:
  THolding(const String& Location, THolder How) {
    FSession = QvlCreateSession(Location.find(u'@') != String::npos ? Location.c_str() : nullptr);
    Opened = FSession > 0 && QvlSessOpenDb(FSession, Location.c_str(), nullptr, nullptr, 40960, 0) == 0;
    if (!Opened) return;
    if (How == THolder::TableOpen) Opened = QvlSessOpenTable(FSession, u"Orders", nullptr, 15, 0, 0) > 0;
    if (How == THolder::ResultTable) {
      FStmt = QvlSessCreateStatement(FSession);
      Opened = FStmt > 0 && QvlStmtSetSqlText(FStmt, u"SELECT * FROM Orders") == 0 &&
               QvlStmtPrepare(FStmt, 0) == 0 && QvlStmtExecute(FStmt) >= 0 &&
               QvlStmtCreateResultTableHdl(FStmt) > 0;
    }
  }
  THolding(const THolding&) = delete;
  THolding& operator=(const THolding&) = delete;
  ~THolding() {
    if (FSession > 0) QvlSessDelete(FSession);
  }

  // Inserts a row and answers the row count then.
  int32_t Insert(int32_t Key) const {
    const String sql = u"INSERT INTO Orders VALUES (" + platform::rtl::IntToStr(Key) + u")";
    if (ExecSql(FSession, sql.c_str()) < 0) return -1;
    return QueryRows(FSession, u"SELECT * FROM Orders");
  }

  bool Opened = false;

 private:
  int16_t FSession = 0;
  int32_t FStmt = 0;
};

class QvlEngDeleteInUseTest : public ::testing::TestWithParam<TCase>, protected handles_test::TFolderDatabase {
 protected:
  TKind Kind() const { return std::get<0>(GetParam()); }
  THolder Holder() const { return std::get<1>(GetParam()); }
  bool Remote() const { return std::get<2>(GetParam()); }

  // Where a session of this process opens the database, locally or on the
  // server (whose root is the folder).
  String Location() const { return Remote() ? String(u"db@.") : Db; }

  void StartServer() {
    Server = handles_test::StartTestServer(Folder.Dir);
    ASSERT_NE(Server, nullptr);
  }

  // The database with a table "Orders" of one row, made here and closed.
  void CreateDatabase() {
    ASSERT_TRUE(handles_test::MakeDatabase(Db, Kind() == TKind::SingleFile,
                                           {u"CREATE TABLE Orders (k INTEGER)", u"INSERT INTO Orders VALUES (1)"}));
  }

  // Every file and folder below the test's folder but the server's pipes.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    const std::filesystem::path root = Folder.Path(String());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const std::string name = std::filesystem::relative(entry.path(), root).string();
      if (name.rfind("pipes", 0) != 0) names.insert(name + (entry.is_directory() ? "/" : ""));
    }
    return names;
  }

  // The deleting session: 0 or the refusal, with the last error's code and text.
  int16_t Delete(int16_t& Code, std::string& Text) {
    const int16_t hdl = QvlCreateSession(Remote() ? u"db@." : nullptr);
    EXPECT_GT(hdl, 0);
    const int16_t result = QvlSessDeleteDatabase(hdl, Location().c_str(), nullptr);
    Code = LastErrorCode(hdl);
    Text = LastErrorText(hdl);
    QvlSessDelete(hdl);
    return result;
  }

};

// The child opens the database of the folder with Orders open, tells,
// inserts a row once let go, and closes.
int HoldInChild(TSteppedChild::TSteps& Steps, const String& Db) {
  if (!Steps.Wait()) return 10;
  THolding holding(Db, THolder::TableOpen);
  if (!holding.Opened) return 11;
  if (!Steps.Tell() || !Steps.Wait()) return 12;
  return holding.Insert(2) == 2 ? 0 : 13;
}

TEST_P(QvlEngDeleteInUseTest, IsRefusedWhileHeldAndTakesEverythingAfterwards) {
  // Forked before anything here opens a database (and starts its threads).
  std::unique_ptr<TSteppedChild> child;
  if (Holder() == THolder::OtherProcess) {
    child = std::make_unique<TSteppedChild>([this](TSteppedChild::TSteps& Steps) { return HoldInChild(Steps, Db); });
  }
  if (Remote()) StartServer();
  if (HasFatalFailure()) return;
  CreateDatabase();
  if (HasFatalFailure()) return;

  std::unique_ptr<THolding> holding;
  if (child) {
    ASSERT_TRUE(child->Next());
    ASSERT_TRUE(child->AwaitChild()) << "the child holds the database";
  } else {
    // A session beside the deleting one: on the server for a remote case.
    holding = std::make_unique<THolding>(Location(), Holder());
    ASSERT_TRUE(holding->Opened);
  }
  const std::set<std::string> before = Files();

  int16_t code = 0;
  std::string text;
  EXPECT_EQ(Delete(code, text), -51);
  EXPECT_EQ(code, -130);
  EXPECT_EQ(text, "The file is in use by another user");
  const std::set<std::string> after = Files();
  for (const std::string& name : before) EXPECT_TRUE(after.count(name)) << name << " was deleted";

  if (child) {
    ASSERT_TRUE(child->Next());
    EXPECT_EQ(child->Finish(), 0) << "the child went on working and closed";
  } else {
    EXPECT_EQ(holding->Insert(2), 2) << "the holder goes on working";
    holding.reset();
  }
  ASSERT_EQ(Delete(code, text), 0) << text;
  const std::set<std::string> left = Files();
  const std::set<std::string> expected =
      Kind() == TKind::Folder ? std::set<std::string>{"db/"} : std::set<std::string>{};
  EXPECT_EQ(left, expected) << "the folder of a folder database stays, empty";
}

std::string CaseName(const ::testing::TestParamInfo<TCase>& Info) {
  static const char* const kHolders[] = {"TableOpen", "DatabaseOnly", "ResultTable", "OtherProcess"};
  return std::string(std::get<0>(Info.param) == TKind::Folder ? "Folder" : "SingleFile") + "_" +
         kHolders[static_cast<int>(std::get<1>(Info.param))] + "_" + (std::get<2>(Info.param) ? "Remote" : "Local");
}

INSTANTIATE_TEST_SUITE_P(EveryHolder, QvlEngDeleteInUseTest,
                         ::testing::Combine(::testing::Values(TKind::Folder, TKind::SingleFile),
                                            ::testing::Values(THolder::TableOpen, THolder::DatabaseOnly,
                                                              THolder::ResultTable, THolder::OtherProcess),
                                            ::testing::Bool()),
                         CaseName);

}  // namespace
}  // namespace engine
