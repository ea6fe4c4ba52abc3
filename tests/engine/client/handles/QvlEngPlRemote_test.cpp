// Remote sessions and their table handles at the procedural-language,
// export and import functions: a condition is compiled on the server
// (request 1030), so a data set's replacing works on a remote database; an
// expression, the exports other than to an engine table and the imports are
// not offered here (-107); the export to an engine table goes to the server
// (none here: -106); evaluation and procedures exist only for local
// sessions, so a remote session is an invalid one for them (-105).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "engine/client/components/QuorvelError.h"
#include "engine/client/components/QvlDataSetTable.h"
#include "engine/client/components/QvlDatabase.h"
#include "engine/client/external/ExternalTable.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/tables/relation/QvlSession.h"
#include "platform/data/Fields.h"
#include "platform/rtl/Variant.h"
#include "tests/engine/client/handles/HandleTestSupport.h"

namespace engine {
namespace {

TEST(QvlEngPlRemoteTest, RemoteSessionsAndHandlesAreAnsweredWithoutTheServer) {
  TQvlEngineLibraryScope library;
  const int16_t remote = GlobalSessionList().AddSession(std::make_unique<TQvlRemoteSession>(u"db@nowhere"));
  ASSERT_GT(remote, 0);
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(QvlSessTokenize(remote, 0, {}, buffer.data(), u"1", 64), -107);
  EXPECT_EQ(QvlSessTokenizeSelection(remote, {}, 0, buffer.data(), u"1 = 1", 64), -106)
      << "sent to the server, which is not there";
  EXPECT_EQ(QvlEvaluateExpression(remote, 0, {}, 16, buffer.data(), buffer.data(), 64), -105);
  const std::vector<int32_t> hdls = {remote * 65536 + 1};
  EXPECT_EQ(QvlExecuteProcedure(remote, 0, hdls, u"m", u"p", 0), -105);

  const int32_t table = remote * 65536 + 7;
  const std::vector<int16_t> map = {1};
  int32_t problems = 3;
  EXPECT_EQ(QvlTableExportToQvl(table, u"T", map, nullptr, nullptr), -106);
  EXPECT_EQ(QvlTableExportToText(table, u"t.txt", 0, ';', false, tcsUtf8, map, nullptr, nullptr), -107);
  EXPECT_EQ(QvlTableExportToXml(table, u"t.xml", map, nullptr, nullptr), -107);
  EXPECT_EQ(QvlTableExportToDBase(table, u"t.dbf", tcsAnsi, map, nullptr, nullptr), -107);
  EXPECT_EQ(QvlTableImportFromQvl(table, u"T", 0, 0, TQvlBatchMode::tbmAppend, map, nullptr, false, false, nullptr,
                                  &problems),
            -107);
  EXPECT_EQ(QvlTableImportFromText(table, u"t.txt", TQvlBatchMode::tbmAppend, 0, ';', false, tcsUtf8, map, nullptr,
                                   false, false, nullptr, &problems),
            -107);
  EXPECT_EQ(QvlTableImportFromDBase(table, u"t.dbf", TQvlBatchMode::tbmAppend, tcsAnsi, map, nullptr, false, false,
                                    nullptr, &problems),
            -107);
  EXPECT_EQ(problems, 3);
}

// A remote database "db" on the test server with a table Nums of the values
// 10 to 50, written through a database component of its own.
class QvlEngPlOnServerTest : public handles_test::HandleDatabaseTest {
 protected:
  bool Remote() const override { return true; }

  void SetUp() override {
    HandleDatabaseTest::SetUp();
    Database.SetDatabaseName(u"RemoteDb");
    Database.SetLocation(u"db@.");
    Database.Open();
    Database.Execute(u"CREATE TABLE Nums (a INTEGER)");
    for (const char16_t* value : {u"10", u"20", u"30", u"40", u"50"})
      Database.Execute(String(u"INSERT INTO Nums (a) VALUES (") + value + u")");
  }

  void TearDown() override {
    Database.Close();
    HandleDatabaseTest::TearDown();
  }

  // A table handle of the fixture's remote session on Nums.
  int32_t NumsHdl() {
    const int16_t rltn = QvlSessOpenTable(SessHdl, u"Nums", nullptr, 15, 0, 0);
    return rltn > 0 ? QvlTableCreate(rltn, u"Nums") : rltn;
  }

  components::TQvlDatabase Database;
};

TEST_F(QvlEngPlOnServerTest, AConditionIsCompiledOnTheServer) {
  const int32_t table = NumsHdl();
  ASSERT_GT(table, 65535) << "a remote table handle";
  const std::vector<int32_t> hdls = {table};
  std::vector<uint8_t> tokens(256, 0xEE);
  ASSERT_EQ(QvlSessTokenizeSelection(SessHdl, hdls, 0, tokens.data(), u"a > 20", 256), 0);
  int32_t length = 0;
  std::memcpy(&length, tokens.data(), sizeof length);
  EXPECT_GT(length, 0);
  EXPECT_LE(length + 4, 256);
  EXPECT_EQ(QvlSessTokenizeSelection(SessHdl, hdls, 0, tokens.data(), u"a >", 256), -100);
  EXPECT_EQ(QvlSessTokenizeSelection(SessHdl, hdls, 0, tokens.data(), u"a > 20", 4), -103);
  std::fill(tokens.begin(), tokens.end(), 0xEE);
  EXPECT_EQ(QvlSessTokenizeSelection(SessHdl, hdls, 0, tokens.data(), u"", 8), 0);
  EXPECT_EQ(tokens[0], 0);
  EXPECT_EQ(tokens[1], 0xEE) << "one zero byte";
  // A handle that is not the session's own is refused before anything is sent.
  const std::vector<int32_t> foreign = {table, 7};
  EXPECT_EQ(QvlSessTokenizeSelection(SessHdl, foreign, 0, tokens.data(), u"a > 1", 256), -101);
  EXPECT_EQ(QvlSessTokenize(SessHdl, 0, hdls, tokens.data(), u"a * 2", 256), -107) << "expressions stay local";
}

TEST_F(QvlEngPlOnServerTest, ADataSetReplacesOnARemoteDatabase) {
  components::TQvlTable table;
  table.SetDatabaseName(u"RemoteDb");
  table.SetTableName(u"Nums");
  table.Open();
  EXPECT_EQ(table.Replace(u"$a > 30", u"a", u"a + 100"), 2);
  std::vector<int32_t> values;
  for (table.First(); !table.Eof(); table.Next()) values.push_back(table.FieldByName(u"a").AsInteger());
  EXPECT_EQ(values, (std::vector<int32_t>{10, 20, 30, 140, 150}));
  EXPECT_THROW(table.Replace(u"$a >", u"a", u"1"), components::EQuorvelError);
  // Evaluating stays local.
  for (const std::function<void()>& evaluate : std::vector<std::function<void()>>{
           [&] { table.CalcExpression(u"a * 2"); }, [&] { table.IsConditionValid(u"$a > 1"); }}) {
    try {
      evaluate();
      ADD_FAILURE() << "evaluated on a remote session";
    } catch (const platform::rtl::Exception& e) {
      EXPECT_NE(e.Message().find(u"not supported by the remote server"), String::npos)
          << platform::rtl::StringToUtf8(e.Message());
    }
  }
}

TEST_F(QvlEngPlOnServerTest, AnExportWithoutColumnsLeavesTheServerRunning) {
  const int32_t table = NumsHdl();
  ASSERT_GT(table, 0);
  QvlTableExportToQvl(table, u"copy", {}, nullptr, nullptr);
  const std::vector<int32_t> hdls = {table};
  std::vector<uint8_t> tokens(256);
  EXPECT_EQ(QvlSessTokenizeSelection(SessHdl, hdls, 0, tokens.data(), u"a > 20", 256), 0) << "the server answers";
}

}  // namespace
}  // namespace engine
