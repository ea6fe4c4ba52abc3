// The undo log of a table in a single-file database belongs to the
// container whatever its file is called: a container copied or renamed
// after a writer was killed inside a transaction undoes that transaction
// under its new name, a commit made there stays when the container gets its
// old name back, a table renamed is undone before, and a log an earlier
// version named after the container's file is undone too; two such logs of
// one table are refused, since none of them can be told to be the newest.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "tests/engine/tables/table/DatabaseFiles.h"
#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/UndoLogImage.h"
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

// A transaction that changes record 2 commits: the table goes on.
void CommitAChange(TKillSession& Session, TQvlBaseTable& Table) {
  Session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  ASSERT_TRUE(Change(Table, 2, 502, "committed"));
  Session.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
  ASSERT_EQ(Table.Flush(false), 0);
  ASSERT_EQ(Table.CommitModifications(), 0);
  while (Table.CountWriteLocks() > 0) Table.EndWrite();
}

// A writer of the table FileName in the container Container (or the folder)
// that changes, appends and deletes in a transaction, has the pages written
// and is killed.
int DieInATransaction(const String& Dir, const String& Container, bool SingleFile = true,
                      const String& FileName = u"Orders.qvlt") {
  TKillSession session(Dir, SingleFile, 2, 202, Container);
  auto table = session.Open(FileName);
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
    ASSERT_NO_FATAL_FAILURE(CommitAChange(session, *table));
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

// A table renamed after its writer died: the open that the rename needs
// undoes the dead transaction first, so that no log is left to the new name.
TEST_F(LogNamesTest, ATableRenamedAfterItsWriterDiedIsUndoneFirst) {
  TForkedChild killed([&] { return DieInATransaction(Folder.Dir, u"Shop.qvldb"); });
  ASSERT_EQ(killed.Run(), 92);
  {
    TKillSession session(Folder.Dir, true, 1, 101);
    auto table = session.Open();
    ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
    ASSERT_EQ(table->Rename(u"Bestellungen"), 0) << StringToUtf8(session.Services.LastErrorMsg());
    ASSERT_EQ(table->Close(), 0);
  }
  EXPECT_EQ(Logs(u"Shop.qvldb"), std::vector<String>{});
  TKillSession session(Folder.Dir, true, 1, 101);
  auto table = session.Open(u"Bestellungen.qvlt");
  ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
  EXPECT_EQ(ImageOf(*table), Before);
  ASSERT_NO_FATAL_FAILURE(CommitAChange(session, *table));
  ASSERT_EQ(table->Close(), 0);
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

// ---------------------------------------------------------------- the naming before

// Where the version before this one put a table's undo log, which it wrote
// in the form of version 1 (files named by path): it replaced the extension
// of "<folder><table>" (at a container's root "<container name>!<table>"),
// so that a dot in either name cut the log's name there.
struct TFormerName {
  const char* Label;
  bool SingleFile;
  const char16_t* Container;
  const char16_t* Table;
  const char16_t* Log;
};

class FormerLogNamesTest : public ::testing::TestWithParam<TFormerName> {
 protected:
  String Table() const { return GetParam().Table; }
  String Container() const { return GetParam().SingleFile ? String(GetParam().Container) : String(); }
  TTableImage Create(const String& Name, int32_t Records) {
    return CreateOrders(Folder.Dir, Records, 0, GetParam().SingleFile, GetParam().Container, Name + u".qvlt");
  }
  // A writer of the table Name killed inside its transaction.
  void Kill(const String& Name) {
    TForkedChild killed(
        [&] { return DieInATransaction(Folder.Dir, GetParam().Container, GetParam().SingleFile, Name + u".qvlt"); });
    ASSERT_EQ(killed.Run(), 92);
  }
  std::vector<String> Logs() {
    TDatabaseFiles files(Folder.Dir, Container());
    std::vector<String> logs;
    for (const String& name : files.Names())
      if (name.size() > 5 && name.substr(name.size() - 5) == u".qvlr") logs.push_back(name);
    return logs;
  }
  // The dead writer's log as the version before wrote it, where it put it.
  void TurnIntoTheFormerLog() {
    TDatabaseFiles files(Folder.Dir, Container());
    const String log = Table() + u".qvlr";
    ASSERT_TRUE(files.Exists(log));
    const String dir = GetParam().SingleFile ? String() : Folder.Dir;
    const String table = Table();
    const Bytes former = TUndoLogImage(files.Read(log)).Former([&](uint8_t Kind, const std::u16string& Index) {
      switch (Kind) {
        case 1: return dir + table + u".qvlt";
        case 2: return dir + table + u".qvlm";
        case 3: return dir + table + u".qvlb";
        case 4: return dir + table + u"!" + Index + u".qvli";
        default: return dir + table + u"!" + Index + u".qvlf";
      }
    });
    ASSERT_TRUE(files.Delete(log));
    files.Write(GetParam().Log, former);
  }

  TTableFolder Folder;
};

// The log is found under the name the version before gave it, undone, and
// goes.
TEST_P(FormerLogNamesTest, ALogLeftByTheVersionBeforeIsUndone) {
  const TTableImage before = Create(Table(), 6);
  ASSERT_NO_FATAL_FAILURE(Kill(Table()));
  ASSERT_NO_FATAL_FAILURE(TurnIntoTheFormerLog());
  ASSERT_EQ(Logs(), std::vector<String>{String(GetParam().Log)});
  {
    TKillSession session(Folder.Dir, GetParam().SingleFile, 1, 101, GetParam().Container);
    auto table = session.Open(Table() + u".qvlt");
    ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
    EXPECT_EQ(ImageOf(*table), before);
    // The table goes on: a transaction commits.
    ASSERT_NO_FATAL_FAILURE(CommitAChange(session, *table));
    EXPECT_NE(ImageOf(*table), before);
    ASSERT_EQ(table->Close(), 0);
  }
  EXPECT_EQ(Logs(), std::vector<String>{});
}

// The name the version before gave a dotted table's log is now another
// table's: that table's log (of this version) is never taken for it, and
// both tables go on.
TEST_P(FormerLogNamesTest, AnotherTablesLogUnderTheFormerNameIsLeftAlone) {
  const String cut = String(GetParam().Log).substr(0, std::char_traits<char16_t>::length(GetParam().Log) - 5);
  if (cut.find(u'!') != String::npos) GTEST_SKIP() << "no table has that log's name now";
  const TTableImage before = Create(Table(), 6);
  const TTableImage other = Create(cut, 4);
  ASSERT_NO_FATAL_FAILURE(Kill(cut));
  Bytes log;
  {
    TDatabaseFiles files(Folder.Dir, Container());
    log = files.Read(GetParam().Log);
    ASSERT_FALSE(log.empty());
  }
  {
    TKillSession session(Folder.Dir, GetParam().SingleFile, 1, 101, GetParam().Container);
    auto table = session.Open(Table() + u".qvlt");
    ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
    EXPECT_EQ(ImageOf(*table), before);
    ASSERT_NO_FATAL_FAILURE(CommitAChange(session, *table));
    ASSERT_EQ(table->Close(), 0);
  }
  {
    TDatabaseFiles files(Folder.Dir, Container());
    EXPECT_TRUE(files.Read(GetParam().Log) == log) << "the other table's log stays as it was";
  }
  TKillSession session(Folder.Dir, GetParam().SingleFile, 1, 101, GetParam().Container);
  auto table = session.Open(cut + u".qvlt");
  ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
  EXPECT_EQ(ImageOf(*table), other);
  ASSERT_EQ(table->Close(), 0);
  EXPECT_EQ(Logs(), std::vector<String>{});
}

INSTANTIATE_TEST_SUITE_P(
    Names, FormerLogNamesTest,
    ::testing::Values(TFormerName{"FolderDottedTable", false, u"", u"Orders.2026", u"Orders.qvlr"},
                      TFormerName{"FolderLetters", false, u"", u"Bestellungen Ämter.Łódź", u"Bestellungen Ämter.qvlr"},
                      TFormerName{"FileDottedTable", true, u"Shop.qvldb", u"Orders.2026", u"Shop!Orders.qvlr"},
                      TFormerName{"DottedFile", true, u"Schule.2026.qvldb", u"Orders", u"Schule.qvlr"},
                      TFormerName{"DottedFileAndTable", true, u"Schule.2026.qvldb", u"Orders.v2",
                                  u"Schule.2026!Orders.qvlr"}),
    [](const ::testing::TestParamInfo<TFormerName>& Info) { return Info.param.Label; });

}  // namespace log_names
}  // namespace
}  // namespace engine::table_test
