// The undo log of a table in a single-file database belongs to the
// container whatever its file is called: a container copied or renamed
// after a writer was killed inside a transaction undoes that transaction
// under its new name, a commit made there stays when the container gets its
// old name back, and a log an earlier version named after the container's
// file is undone too; two such logs of one table are refused, since none of
// them can be told to be the newest.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "tests/engine/tables/table/DatabaseFiles.h"
#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace engine::table_test {
namespace {
namespace log_names {

constexpr int16_t kMenge = 2;
constexpr int16_t kNotiz = 3;

// Record RecNo gets Menge and the memo Memo; false when that fails.
bool Change(TQvlBaseTable& Table, int32_t RecNo, int32_t Menge, const std::string& Memo) {
  std::vector<uint8_t> before(static_cast<size_t>(Table.RecordSize()));
  if (Table.ReadRecord(RecNo, before.data()) != 0) return false;
  std::vector<uint8_t> after = before;
  Table.SetInt32(after.data(), kMenge, Menge, false);
  return Table.ReplaceRecord(after.data(), before.data(), {{kNotiz, Memo, String()}}, RecNo) == 0;
}

// A writer in the container Container that changes, appends and deletes in
// a transaction, has the pages written and is killed.
int DieInATransaction(const String& Dir, const String& Container) {
  TKillSession session(Dir, true, 2, 202, Container);
  auto table = session.Open();
  if (!table) return 10;
  session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  if (!Change(*table, 1, 901, "dead one") || !Change(*table, 4, 904, "dead four")) return 11;
  const std::vector<uint8_t> added = OrderRecord(*table, u"dead", 999);
  if (table->AppendRecord(added.data(), {{kNotiz, "dead added", String()}}) <= 0) return 12;
  std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
  if (table->ReadRecord(3, record.data()) != 0 || table->DeleteRecord(record.data(), 3) != 0) return 13;
  if (table->Flush(false) != 0) return 14;
  raise(SIGKILL);
  return 15;
}

class LogNamesTest : public ::testing::Test {
 protected:
  void SetUp() override { Before = CreateOrders(Folder.Dir, 6, 0, true); }
  void Rename(const String& From, const String& To) {
    std::filesystem::rename(StringToUtf8(Folder.Dir + From), StringToUtf8(Folder.Dir + To));
  }
  // The undo logs in the container.
  std::vector<String> Logs(const String& Container) {
    TDatabaseFiles files(Folder.Dir, Container);
    std::vector<String> logs;
    for (const String& name : files.Names())
      if (name.size() > 5 && name.substr(name.size() - 5) == u".qvlr") logs.push_back(name);
    return logs;
  }

  TTableFolder Folder;
  TTableImage Before;
};

TEST_F(LogNamesTest, ARenamedContainerUndoesItsDeadTransactionAndKeepsLaterCommitsWhenRenamedBack) {
  TForkedChild killed([&] { return DieInATransaction(Folder.Dir, u"Shop.qvldb"); });
  ASSERT_EQ(killed.Run(), 92);
  Rename(u"Shop.qvldb", u"Schule.2026.qvldb");
  TTableImage committed;
  {
    TKillSession session(Folder.Dir, true, 1, 101, u"Schule.2026.qvldb");
    auto table = session.Open();
    ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
    EXPECT_EQ(ImageOf(*table), Before);
    session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
    ASSERT_TRUE(Change(*table, 2, 502, "committed"));
    session.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
    ASSERT_EQ(table->Flush(false), 0);
    ASSERT_EQ(table->CommitModifications(), 0);
    while (table->CountWriteLocks() > 0) table->EndWrite();
    committed = ImageOf(*table);
    ASSERT_NE(committed, Before);
    ASSERT_EQ(table->Close(), 0);
  }
  EXPECT_EQ(Logs(u"Schule.2026.qvldb"), std::vector<String>{});
  Rename(u"Schule.2026.qvldb", u"Shop.qvldb");
  TKillSession session(Folder.Dir, true, 1, 101);
  auto table = session.Open();
  ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
  EXPECT_EQ(ImageOf(*table), committed) << "the commit stays";
}

// A log named after the container's file as an earlier version did (here
// with another name than the container has now) is undone and goes.
TEST_F(LogNamesTest, ALogOfTheFormerNamingIsUndoneWhateverTheContainerIsCalled) {
  TForkedChild killed([&] { return DieInATransaction(Folder.Dir, u"Shop.qvldb"); });
  ASSERT_EQ(killed.Run(), 92);
  {
    TDatabaseFiles files(Folder.Dir, u"Shop.qvldb");
    ASSERT_TRUE(files.Rename(u"Orders.qvlr", u"Shop!Orders.qvlr"));
  }
  Rename(u"Shop.qvldb", u"Kopie.qvldb");
  {
    TKillSession session(Folder.Dir, true, 1, 101, u"Kopie.qvldb");
    auto table = session.Open();
    ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
    EXPECT_EQ(ImageOf(*table), Before);
    ASSERT_EQ(table->Close(), 0);
  }
  EXPECT_EQ(Logs(u"Kopie.qvldb"), std::vector<String>{});
}

// Two logs of the former naming: the container was used under two names
// by a version that saw only one of them. Neither is applied, the table is
// not opened, and the error names both.
TEST_F(LogNamesTest, TwoLogsOfOneTableAreRefused) {
  TForkedChild killed([&] { return DieInATransaction(Folder.Dir, u"Shop.qvldb"); });
  ASSERT_EQ(killed.Run(), 92);
  Bytes data;
  {
    TDatabaseFiles files(Folder.Dir, u"Shop.qvldb");
    const Bytes log = files.Read(u"Orders.qvlr");
    files.Write(u"Alt!Orders.qvlr", log);
    ASSERT_TRUE(files.Rename(u"Orders.qvlr", u"Shop!Orders.qvlr"));
    data = files.Read(u"Orders.qvlt");
  }
  {
    TKillSession session(Folder.Dir, true, 1, 101);
    EXPECT_FALSE(session.Open());
    EXPECT_EQ(session.Services.LastErrorCode(), 52);
    const std::string message = StringToUtf8(session.Services.LastErrorMsg());
    EXPECT_NE(message.find("Alt!Orders.qvlr"), std::string::npos) << message;
    EXPECT_NE(message.find("Shop!Orders.qvlr"), std::string::npos) << message;
  }
  TDatabaseFiles files(Folder.Dir, u"Shop.qvldb");
  EXPECT_TRUE(files.Read(u"Orders.qvlt") == data) << "nothing is applied";
  EXPECT_TRUE(files.Exists(u"Alt!Orders.qvlr") && files.Exists(u"Shop!Orders.qvlr"));
}

}  // namespace log_names
}  // namespace
}  // namespace engine::table_test
