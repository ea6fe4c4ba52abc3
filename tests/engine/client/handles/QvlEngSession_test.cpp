// Session and database functions of the handle interface: registering
// sessions up to the limit, opening, creating and closing databases,
// transactions, last errors, handles that die with their session, sessions
// without a database, and renaming a table held open elsewhere.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "platform/os/Thread.h"
#include "tests/engine/client/handles/HandleTestSupport.h"
#include "tests/engine/tables/access/CursorFixture.h"
#include "tests/support/ChildProcess.h"

namespace engine {
namespace {

using catalog_test::TFolder;

// Gives the cases an engine library and a folder of their own, and helpers that prepare a local
// session with one table. Sessions a case leaves behind are freed when Library shuts down, so many
// cases do not delete theirs.
class QvlEngSessionTest : public ::testing::Test {
 protected:
  // The code is fetched in each call and handed on only if the caller passes a place for it. The
  // text is limited to 500 characters in a zeroed buffer of 512.
  std::u16string LastError(int16_t SessHdl, int16_t* Code = nullptr) {
    char16_t buffer[512] = {};
    int16_t code = 0;
    EXPECT_EQ(QvlSessGetLastError(SessHdl, &code, buffer, 500), 0);
    if (Code != nullptr) *Code = code;
    return buffer;
  }

  // A session with a fresh directory database "Orders" open: its handle.
  int16_t SessionWithOrders(const String& Db) {
    // The steps use EXPECT because the function returns a value. A failed step is reported, but
    // the following ones still run.
    const int16_t hdl = QvlCreateSession(u"");
    EXPECT_GT(hdl, 0);
    EXPECT_EQ(QvlSessCreateDatabase(hdl, 0, Db.c_str(), 0, 1, nullptr), 0);
    EXPECT_EQ(QvlSessOpenDb(hdl, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
    TQvlLocalSession* session = GetLocalSessionByHdl(hdl);
    EXPECT_EQ(catalog_test::CreateOrders(*session->Catalog(), u"Orders"), 0);
    return hdl;
  }

  // A table handle on "Orders" of the session.
  int32_t OpenOrders(int16_t SessHdl) {
    TQvlLocalSession* session = GetLocalSessionByHdl(SessHdl);
    // A positive answer is the relation index within the session, which the cursor needs in place
    // of a handle.
    const int16_t idx = session->Catalog()->TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
    EXPECT_GT(idx, 0);
    // The table handle is assigned first and passed to the function, which builds the cursor with
    // it. The cursor thus knows its own handle from the start.
    return CreateTableCursor([&](int32_t Hdl) {
      return std::make_unique<TQvlCursor>(Hdl, *session, static_cast<TQvlRltnIdx>(idx), u"Orders");
    });
  }

  // The folder goes last: the library's shut-down still closes databases in it.
  TFolder Folder;
  TQvlEngineLibraryScope Library;
};

TEST_F(QvlEngSessionTest, AHundredSessionsAndNoMore) {
  // Handles are given out from 1 upwards without gaps, so the loop counter is the expected handle.
  for (int16_t i = 1; i <= 100; ++i) ASSERT_EQ(QvlCreateSession(nullptr), i);
  EXPECT_EQ(QvlCreateSession(u""), -53);
  // Deleting one session in the middle opens a single gap at 40. A second deletion finds no
  // session there, and the next creation must fill the gap instead of failing at the limit.
  EXPECT_EQ(QvlSessDelete(40), 0);
  EXPECT_EQ(QvlSessDelete(40), -105);
  EXPECT_EQ(QvlCreateSession(u""), 40) << "the freed handle is taken again";
  // With all places taken again, a remote location gives the same -53 as a local one, not the -106
  // of a failed connection.
  EXPECT_EQ(QvlCreateSession(u"db@server"), -53);
  // The library's shut-down frees the sessions left (LSan watches).
}

TEST_F(QvlEngSessionTest, ALocationWithAnAtConnectsToItsServer) {
  const std::string dir = platform::rtl::StringToUtf8(Folder.Dir);
  const std::string pipes = dir + "pipes";
  const std::string log = dir + "server.log";
  ASSERT_EQ(::mkdir(pipes.c_str(), 0700), 0);
  ::setenv("QVL_PIPE_FOLDER", pipes.c_str(), 1);
  {
    TTestServerProcess server(QVL_TEST_SERVER, {"--pipe-folder", pipes, "--server", ".", "--root", dir + "root",
                                                "--log", log});
    ASSERT_TRUE(server.Ready());
    const int16_t hdl = QvlCreateSession(u"sales/db@.");
    ASSERT_EQ(hdl, 1);
    // The session classes are 1 for local, 2 for remote and -1 for none. The location after the at
    // sign, here a dot, has to match the server name the process was started with.
    EXPECT_EQ(ClassifySessionHdl(hdl), 2);
    EXPECT_EQ(QvlSessDelete(hdl), 0);
    // The server is stopped before its log is read, and its block ends before another server takes
    // the same name in the same pipe folder.
    server.Stop();
  }
  const auto lines = ReadLogLines(log);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "session 1 path sales/db versions 8200 8200"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "request 1003 6"), lines.end()) << "deleted on the server too";

  TTestServerProcess other(QVL_TEST_SERVER, {"--pipe-folder", pipes, "--server", ".", "--root", dir, "--version",
                                             "8100"});
  ASSERT_TRUE(other.Ready());
  // The first server logged version 8200 for this client, while this one is started with 8100. The
  // creation has to fail and also give back the session number, which the next line checks by
  // getting 1 again.
  EXPECT_EQ(QvlCreateSession(u"db@."), -202) << "another interface version";
  EXPECT_EQ(QvlCreateSession(nullptr), 1) << "no session was left behind";
}

TEST_F(QvlEngSessionTest, ARemoteSessionThatCannotConnectIsNotLeftRegistered) {
  // The folder is named but not created, so there is nothing to connect to.
  const std::string pipes = platform::rtl::StringToUtf8(Folder.Dir) + "nowhere";
  ::setenv("QVL_PIPE_FOLDER", pipes.c_str(), 1);
  EXPECT_EQ(QvlCreateSession(u"db@."), -106) << "no server";
  EXPECT_EQ(QvlCreateSession(u"db@bad/name"), -106) << "a name that leaves the pipe folder";
  EXPECT_EQ(QvlCreateSession(nullptr), 1) << "no session was left behind";
}

TEST_F(QvlEngSessionTest, OpeningALocationWithoutADatabaseAnswersDatabaseNotFound) {
  const int16_t hdl = QvlCreateSession(u"");
  // A missing folder and a missing database file both give -58. An unregistered session number is
  // noticed before the location matters and gives -105.
  EXPECT_EQ(QvlSessOpenDb(hdl, (Folder.Dir + u"missing/deeper").c_str(), nullptr, nullptr, 40960, 0), -58);
  EXPECT_EQ(QvlSessOpenDb(hdl, (Folder.Dir + u"missing.qvld").c_str(), nullptr, nullptr, 40960, 0), -58);
  EXPECT_EQ(QvlSessOpenDb(7, Folder.Dir.c_str(), nullptr, nullptr, 40960, 0), -105);
  // The session is registered but has no open database, which a transaction answers with the same
  // -105 as an unknown session.
  EXPECT_EQ(QvlSessBeginTransaction(hdl), -105) << "no database open";
}

TEST_F(QvlEngSessionTest, CreatingADatabaseAndItsFailures) {
  const int16_t hdl = QvlCreateSession(u"");
  const String db = Folder.Dir + u"sales";
  // Type 1 makes a single file and adds the extension to the name, so "sales" becomes sales.qvld.
  // Creating it a second time is refused, so an existing database is not overwritten.
  EXPECT_EQ(QvlSessCreateDatabase(hdl, 1, db.c_str(), 0, 1, nullptr), 0);
  EXPECT_TRUE(Folder.Exists(u"sales.qvld"));
  EXPECT_EQ(QvlSessCreateDatabase(hdl, 1, db.c_str(), 0, 1, nullptr), -54);
  // Accepted values are 0 and 1 in both places. The neighbours -1 and 2 are tried in one argument
  // at a time, with the other one valid.
  for (const int16_t bad : {int16_t{-1}, int16_t{2}}) {
    EXPECT_EQ(QvlSessCreateDatabase(hdl, bad, (Folder.Dir + u"x").c_str(), 0, 1, nullptr), -54) << bad;
    EXPECT_EQ(QvlSessCreateDatabase(hdl, 0, (Folder.Dir + u"x").c_str(), bad, 1, nullptr), -54) << bad;
  }
  EXPECT_EQ(QvlSessCreateDatabase(hdl, 0, (Folder.Dir + u"x").c_str(), 0, 99, nullptr), -54);
  EXPECT_EQ(QvlSessCreateDatabase(0, 1, db.c_str(), 0, 1, nullptr), -105);
  // The location is given without the extension; the open must still find the single file, which
  // the catalog then confirms.
  EXPECT_EQ(QvlSessOpenDb(hdl, db.c_str(), nullptr, nullptr, 40960, 0), 0);
  EXPECT_TRUE(GetLocalSessionByHdl(hdl)->Catalog()->IsSingleFile());
}

// A relative location or name is refused with a code and the engine's
// message, never an exception, and nothing is made on the way.
TEST_F(QvlEngSessionTest, RelativeLocationsAreRefusedWithACode) {
  const int16_t hdl = QvlCreateSession(u"");
  // Each function has its own result for the same mistake: -53 for opening, -54 for creating and
  // -51 for deleting. The last error behind them is the same, so the loop checks it in one place.
  // std::function lets lambdas of different types stand in one array.
  struct TCase {
    const char* What;
    std::function<int16_t()> Call;
    int16_t Expected;
  };
  const TCase cases[] = {
      {"open", [&] { return QvlSessOpenDb(hdl, u"relative-db/sub", nullptr, nullptr, 40960, 0); }, -53},
      {"open a bare name", [&] { return QvlSessOpenDb(hdl, u"relative-db", nullptr, nullptr, 40960, 0); }, -53},
      {"create a folder", [&] { return QvlSessCreateDatabase(hdl, 0, u"relative-db/sub", 0, 1, nullptr); }, -54},
      {"create a file", [&] { return QvlSessCreateDatabase(hdl, 1, u"relative-db/sub", 0, 1, nullptr); }, -54},
      {"create managed", [&] { return QvlSessCreateDatabase(hdl, 0, u"relative-db/sub", 1, 1, nullptr); }, -54},
      {"delete", [&] { return QvlSessDeleteDatabase(hdl, u"relative-db/sub", nullptr); }, -51},
  };
  for (const TCase& c : cases) {
    // Without clearing, the message of the case before would satisfy the check even if this call
    // left none.
    GetLocalSessionByHdl(hdl)->Services()->ClearLastError();
    EXPECT_EQ(c.Call(), c.Expected) << c.What;
    int16_t code = 0;
    EXPECT_NE(LastError(hdl, &code).find(u"Using a relative file path is not allowed"), std::u16string::npos)
        << c.What;
    EXPECT_EQ(code, -191) << c.What;
  }
  // A relative name would be resolved against the working directory of the test process, so that
  // is where a stray folder would show up.
  EXPECT_FALSE(std::filesystem::exists("relative-db")) << "no folder is left behind";
  EXPECT_FALSE(GetLocalSessionByHdl(hdl)->GetIsOpen());
  EXPECT_EQ(QvlSessCreateDatabase(hdl, 0, (Folder.Dir + u"db").c_str(), 0, 1, nullptr), 0) << "the session still works";
}

// A server whose root is a relative path hands its relative locations to
// the engine: the requests answer codes and the connection stays.
TEST_F(QvlEngSessionTest, ARemoteRelativeLocationAnswersACodeAndKeepsTheConnection) {
  const std::string dir = platform::rtl::StringToUtf8(Folder.Dir);
  const std::string pipes = dir + "pipes";
  ASSERT_EQ(::mkdir(pipes.c_str(), 0700), 0);
  ::setenv("QVL_PIPE_FOLDER", pipes.c_str(), 1);
  // Writes the test folder as seen from the working directory, so the root does not begin with a
  // slash. The server puts client locations below this root, and they stay relative.
  const std::string root = std::filesystem::relative(dir, std::filesystem::current_path()).string() + "/root";
  ASSERT_EQ(root.front() != '/', true);
  TTestServerProcess server(QVL_TEST_SERVER, {"--pipe-folder", pipes, "--server", ".", "--root", root});
  ASSERT_TRUE(server.Ready());
  const int16_t hdl = QvlCreateSession(u"db@.");
  ASSERT_GT(hdl, 0);
  EXPECT_EQ(QvlSessCreateDatabase(hdl, 0, u"db", 0, 1, nullptr), -54);
  int16_t code = 0;
  EXPECT_NE(LastError(hdl, &code).find(u"Using a relative file path is not allowed"), std::u16string::npos);
  EXPECT_EQ(code, -191);
  EXPECT_FALSE(Folder.Exists(u"root/db")) << "no folder is left behind";
  // The second and third failing requests go over the same connection. Their proper codes show
  // that the earlier refusal did not end it.
  EXPECT_EQ(QvlSessOpenDb(hdl, u"db@.", nullptr, nullptr, 40960, 0), -53);
  EXPECT_NE(LastError(hdl, &code).find(u"Using a relative file path is not allowed"), std::u16string::npos);
  EXPECT_EQ(code, -191) << "the connection still answers";
  EXPECT_EQ(QvlSessDeleteDatabase(hdl, u"db", nullptr), -51);
  EXPECT_EQ(QvlSessDelete(hdl), 0);
}

TEST_F(QvlEngSessionTest, TransactionsAndTheirFailure) {
  const int16_t hdl = SessionWithOrders(Folder.Dir + u"db");
  EXPECT_EQ(QvlSessInTransaction(hdl), 0);
  EXPECT_EQ(QvlSessBeginTransaction(hdl), 0);
  EXPECT_EQ(QvlSessInTransaction(hdl), 1);
  // Transactions do not nest: a second begin is refused with -63 and leaves the first one running,
  // so the end that follows still succeeds.
  EXPECT_EQ(QvlSessBeginTransaction(hdl), -63) << "one is running";
  EXPECT_EQ(QvlSessEndTransaction(hdl), 0);
  EXPECT_EQ(QvlSessInTransaction(hdl), 0);
  EXPECT_EQ(QvlSessInTransaction(0), -105);
  EXPECT_EQ(QvlSessBeginTransaction(hdl), 0);
  EXPECT_EQ(QvlSessCancelTransaction(hdl), 0);
  EXPECT_EQ(QvlSessEndTransaction(99), -105);
}

TEST_F(QvlEngSessionTest, TheLastErrorComesBackNegated) {
  const int16_t hdl = QvlCreateSession(u"");
  // The error is stored as 35 and read back as -35, so callers of the handle interface see
  // negative codes throughout.
  GetLocalSessionByHdl(hdl)->Services()->SetLastError(35, platform::rtl::FormatArgs{u"T"});
  int16_t code = 0;
  const std::u16string text = LastError(hdl, &code);
  EXPECT_EQ(code, -35);
  EXPECT_FALSE(text.empty());
  // Filled with a visible character, so a cut text without a terminator would run on into it. With
  // length 3, the fourth place must be set to zero.
  char16_t cut[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
  // A caller that wants just the text may pass a null code pointer.
  EXPECT_EQ(QvlSessGetLastError(hdl, nullptr, cut, 3), 0);
  EXPECT_EQ(std::u16string(cut), text.substr(0, 3));
  EXPECT_EQ(QvlSessGetLastError(55, &code, cut, 3), -105);
}

TEST_F(QvlEngSessionTest, ClosingOrDeletingASessionInvalidatesItsTableHandles) {
  const int16_t a = SessionWithOrders(Folder.Dir + u"a");
  const int16_t b = SessionWithOrders(Folder.Dir + u"b");
  // The handles of the two sessions are opened in turn, a, b, a. Closing a must find both of its
  // handles and leave the one between them alone.
  const int32_t ta = OpenOrders(a);
  const int32_t tb = OpenOrders(b);
  const int32_t ta2 = OpenOrders(a);
  ASSERT_EQ(ClassifyTableHdl(ta), 1);
  ASSERT_EQ(ClassifyTableHdl(ta2), 1);

  // Closing the database ends the table handles but keeps the session number; deleting the
  // session, tried with b below, ends both.
  EXPECT_EQ(QvlSessCloseDb(a), 0);
  EXPECT_EQ(ClassifyTableHdl(ta), -1);
  EXPECT_EQ(ClassifyTableHdl(ta2), -1);
  // Both branches answer 0, so the -101 can only come from the dispatcher refusing the dead
  // handle.
  const auto reached = [](auto&) -> int16_t { return 0; };
  EXPECT_EQ((DispatchTableHdl<int16_t>(ta, reached, reached)), -101);
  EXPECT_EQ(ClassifyTableHdl(tb), 1) << "another session's handle stays";
  EXPECT_EQ(ClassifySessionHdl(a), 1) << "the session stays registered";

  EXPECT_EQ(QvlSessDelete(b), 0);
  EXPECT_EQ(ClassifyTableHdl(tb), -1);
  EXPECT_EQ(ClassifySessionHdl(b), -1);
  EXPECT_EQ(QvlSessCloseDb(b), -105);
}

TEST_F(QvlEngSessionTest, TablesOfADatabaseByName) {
  const int16_t hdl = SessionWithOrders(Folder.Dir + u"db");
  // A second table is needed so that the list of names contains a separator.
  ASSERT_EQ(catalog_test::CreateOrders(*GetLocalSessionByHdl(hdl)->Catalog(), u"Kunden"), 0);
  EXPECT_EQ(QvlSessExistsTable(hdl, u"Orders"), 1);
  EXPECT_EQ(QvlSessExistsTable(hdl, u"Nowhere"), 0);

  const int16_t rltnHdl = QvlSessOpenTable(hdl, u"Orders", nullptr, 15, 0, 0);
  ASSERT_GT(rltnHdl, 0);
  EXPECT_EQ(TRelationList::GetSessionHandle(rltnHdl), hdl);
  EXPECT_EQ(ClassifyRltnHdl(rltnHdl), 1);
  EXPECT_EQ(QvlSessFindRltnHdl(hdl, u"Orders"), rltnHdl);
  EXPECT_EQ(QvlSessFindRltnHdl(hdl, u"Nowhere"), 0);
  EXPECT_EQ(QvlSessOpenTable(hdl, u"Nowhere", nullptr, 15, 0, 0), -1);

  // The length alone, then the text with ";" between the names.
  char16_t untouched[4] = {u'x', 0, 0, 0};
  // Length 0 asks for the size alone and leaves the buffer as it is. A caller can use this to size
  // the buffer before fetching the text.
  const int32_t length = QvlSessGetTableNames(hdl, untouched, 0);
  EXPECT_EQ(std::u16string(untouched), u"x");
  char16_t names[256] = {};
  EXPECT_EQ(QvlSessGetTableNames(hdl, names, 255), length);
  const std::u16string text = names;
  EXPECT_EQ(static_cast<int32_t>(text.size()), length);
  EXPECT_NE(text.find(u"Orders"), std::u16string::npos) << platform::rtl::StringToUtf8(text);
  EXPECT_NE(text.find(u"Kunden"), std::u16string::npos);
  EXPECT_NE(text.find(u';'), std::u16string::npos);
  EXPECT_EQ(text.find(u','), std::u16string::npos);
  char16_t cut[8] = {};
  // The return value is the length of the whole list even when the text is cut, so a result above
  // the buffer length tells the caller that something is missing.
  EXPECT_EQ(QvlSessGetTableNames(hdl, cut, 3), length);
  EXPECT_EQ(std::u16string(cut), text.substr(0, 3));

  EXPECT_EQ(QvlSessIsSingleFile(hdl), 0);
  // The first deletion succeeds and removes the name; the second finds no table and gives -51.
  EXPECT_EQ(QvlSessDeleteTable(hdl, u"Kunden", nullptr), 0);
  EXPECT_EQ(QvlSessExistsTable(hdl, u"Kunden"), 0);
  EXPECT_EQ(QvlSessDeleteTable(hdl, u"Kunden", nullptr), -51);
  EXPECT_EQ(QvlSessCloseUnneededTables(hdl), 0);

  ASSERT_EQ(QvlSessCloseDb(hdl), 0);
  // The calls in the braces all run before the loop starts, so the loop only compares their
  // results. The session is still registered here; it is the closed database that makes each of
  // them answer -105.
  for (const int16_t rc : {QvlSessOpenTable(hdl, u"Orders", nullptr, 15, 0, 0), QvlSessIsSingleFile(hdl),
                           QvlSessDeleteTable(hdl, u"Orders", nullptr), QvlSessCompressDatabase(hdl),
                           QvlSessSetSystemSettings(hdl, 4096, 512), QvlSessGetIsolationLevel(hdl),
                           QvlSessAddTable(hdl, u"Orders")}) {
    EXPECT_EQ(rc, -105) << "a closed database is never reached";
  }
  EXPECT_EQ(QvlSessGetTableNames(hdl, names, 255), -105);
}

TEST_F(QvlEngSessionTest, BackupAndDeletionOfADatabase) {
  const String db = Folder.Dir + u"db";
  const int16_t hdl = SessionWithOrders(db);
  const String backup = Folder.Dir + u"copy";
  // The source is a directory database and the backup type is 1, so the copy becomes a single file
  // with the extension added. Type 5 is not accepted and gives -100.
  EXPECT_EQ(QvlSessBackupDatabase(hdl, 1, backup.c_str()), 0);
  EXPECT_TRUE(Folder.Exists(u"copy.qvld"));
  EXPECT_EQ(QvlSessBackupDatabase(hdl, 5, backup.c_str()), -100);
  // A session holds one database at a time, so the source is closed before the copy is opened. The
  // copy is closed again for the same reason: deleting is refused while a database is open.
  ASSERT_EQ(QvlSessCloseDb(hdl), 0);
  EXPECT_EQ(QvlSessOpenDb(hdl, (backup + u".qvld").c_str(), nullptr, nullptr, 40960, 0), 0);
  EXPECT_EQ(QvlSessExistsTable(hdl, u"Orders"), 1);
  EXPECT_EQ(QvlSessIsSingleFile(hdl), 1);
  ASSERT_EQ(QvlSessCloseDb(hdl), 0);
  EXPECT_EQ(QvlSessDeleteDatabase(hdl, db.c_str(), nullptr), 0);
  EXPECT_FALSE(Folder.Exists(u"db/Orders.qvlt"));
}

TEST_F(QvlEngSessionTest, SettingsGoToTheSessionsServices) {
  const int16_t hdl = SessionWithOrders(Folder.Dir + u"db");
  // The settings are read from the services of the same session, so each value is checked where it
  // takes effect and not through another handle function.
  TQvlServices& services = *GetLocalSessionByHdl(hdl)->Services();
  EXPECT_EQ(QvlSessSetSettings(hdl, true, true, true, 1234), 0);
  EXPECT_TRUE(services.CaseSensitive());
  EXPECT_TRUE(services.AutoCreateIndexes());
  EXPECT_EQ(services.LockingTimeout(), 1234);
  EXPECT_EQ(QvlSessSetSystemSettings(hdl, 8192, 1024), 0);
  EXPECT_EQ(services.DefIndPageSize, 8192);
  EXPECT_EQ(services.DefBlobBlockSize, 1024);
  EXPECT_EQ(QvlSessSetLogLevel(hdl, 2), 0);
  EXPECT_EQ(services.LogLevel(), 2);
  // The log goes to the user's private folder: closed and removed again.
  EXPECT_EQ(QvlSessSetLogLevel(hdl, 0), 0);
  // Level 0 has closed the log by now, so the file can be removed and the test leaves nothing in
  // the user's folder.
  std::filesystem::remove(platform::rtl::StringToUtf8(services.LogFileName(1)));
  EXPECT_EQ(QvlSessGetIsolationLevel(hdl), static_cast<int16_t>(services.GetIsolationLevel()));
  // Starts with a visible character, so the empty result proves that the call wrote a terminator.
  char16_t line[16] = {u'#', 0};
  EXPECT_EQ(QvlSessGetLastErrorPos(hdl, line, 15), 0);
  EXPECT_EQ(std::u16string(line), u"");
  // Handle numbers run from 1 to 100, so 0, 101 and -3 lie below, above and in the negative range.
  for (const int16_t rc : {QvlSessSetSettings(0, true, true, true, 1), QvlSessSetLogLevel(101, 1),
                           QvlSessGetLastErrorPos(-3, line, 15)}) {
    EXPECT_EQ(rc, -105);
  }
}

TEST_F(QvlEngSessionTest, NetworkParametersAndTheirDefaults) {
  const int16_t hdl = QvlCreateSession(u"");
  TQvlNetParams params;
  // The structure is filled with a byte that is neither zero nor a default. A field the call
  // forgets would show as rubbish instead of passing as empty.
  std::fill(reinterpret_cast<char*>(&params), reinterpret_cast<char*>(&params) + sizeof(params), 0x7f);
  ASSERT_EQ(QvlSessGetDefaultNetParams(hdl, &params), 0);
  EXPECT_EQ(std::u16string(params.NetDirs), u"AUTO");
  EXPECT_EQ(std::u16string(params.PrivateDir), u"");
  EXPECT_EQ(std::u16string(params.StationName), u"Undefined");
  EXPECT_EQ(std::u16string(params.ReadOnlyDirs), u"");
  // The number is not fixed, so only its upper bound is checked: 2147483646 is one below the
  // largest signed 32-bit value.
  EXPECT_LE(params.StationNo, 2147483646u);
  EXPECT_EQ(params.ServerTimeout, 20000);

  const String privateDir = Folder.Dir + u"private";
  // The extra character copies the terminator, because the field still has its fill or default
  // content behind the text.
  std::copy_n(privateDir.c_str(), privateDir.size() + 1, params.PrivateDir);
  params.StationNo = 77;
  // A name without its terminator is read up to the field's end only.
  std::fill(std::begin(params.StationName), std::end(params.StationName), u'S');
  ASSERT_EQ(QvlSessSetNetParams(hdl, &params), 0);
  TQvlLocalSession& session = *GetLocalSessionByHdl(hdl);
  EXPECT_EQ(session.Services()->StationId(), 77);
  EXPECT_EQ(session.ConnectionId(), 77);
  // The name filled all 41 characters of its field without a terminator. Reading further would
  // have added characters from the next field.
  EXPECT_EQ(session.Services()->StationName(), String(41, u'S'));
  EXPECT_EQ(session.Services()->NetDrv(), u"AUTO");
  ASSERT_TRUE(Folder.Exists(u"private"));
  // The private folder is created by the call and must be open to its owner alone. The mask keeps
  // the nine permission bits and leaves special bits out of the comparison.
  EXPECT_EQ(std::filesystem::status(Folder.Path(u"private")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(QvlSessSetNetParams(0, &params), -105);
  EXPECT_EQ(QvlSessGetDefaultNetParams(0, &params), -105);
}

TEST_F(QvlEngSessionTest, DatabaseInfoChecksAndPasswords) {
  const int16_t hdl = SessionWithOrders(Folder.Dir + u"db");
  // Both fields start at -1, a value the checks below reject, so they pass only if the call fills
  // them.
  TQvlDatabaseInfo info{-1, -1};
  ASSERT_EQ(QvlSessGetDbInfo(hdl, &info), 0);
  EXPECT_EQ(info.ManagementLevel, 0);
  EXPECT_GE(info.EncryptionMethod, 0);
  EXPECT_EQ(QvlSessRegisterModifications(hdl), 0);

  // The check returns a table handle on its findings. No rows means no findings, so the row count
  // is the result to look at.
  const int32_t check = QvlSessCheckTable(hdl, 0, nullptr);
  ASSERT_GT(check, 0);
  EXPECT_EQ(ClassifyTableHdl(check), 1);
  EXPECT_EQ(GetCursorOfTableHdl(check)->Relation().RecordCount(), 0) << "a healthy database yields no rows";
  // The relation belongs to another session number than the one asked, which gives the relation
  // code -17. An unknown session itself gives -105.
  EXPECT_EQ(QvlSessCheckTable(hdl, TRelationList::CalcRltnHdl(static_cast<int16_t>(hdl + 1), 1), nullptr), -17);
  EXPECT_EQ(QvlSessCheckTable(99, 0, nullptr), -105);

  // The callback captures nothing, so its counter must be static. It is set to 0 separately
  // because a static keeps its value when the test is repeated in one process.
  static int32_t asked = 0;
  asked = 0;
  ASSERT_EQ(QvlSessSetPasswordCallback(hdl, [](int16_t, const char16_t* Table, char16_t* Key, int16_t MaxLen) {
              ++asked;
              EXPECT_EQ(std::u16string(Table), u"Secret");
              EXPECT_EQ(MaxLen, 256);
              // Copies three characters, the two of the password and the terminator. MaxLen leaves
              // room for 256.
              std::copy_n(u"pw", 3, Key);
              return true;
            }),
            0);
  String key;
  TQvlServices& services = *GetLocalSessionByHdl(hdl)->Services();
  // The services hold their own callback, which fills a string. The session function puts the
  // caller's plain function behind it, and a null pointer empties it again.
  ASSERT_TRUE(services.PasswordCallback);
  EXPECT_TRUE(services.PasswordCallback(hdl, u"Secret", key));
  EXPECT_EQ(key, u"pw");
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(QvlSessSetPasswordCallback(hdl, nullptr), 0);
  EXPECT_FALSE(services.PasswordCallback);
}

// ---------------------------------------------------------------------------
// The same calls on a local session and on a remote one ("db@.") through
// the test server: the same answers, except where a remote session answers
// by itself.

class QvlEngSessionBothTest : public handles_test::HandleDatabaseParamTest {
 protected:
  // Returns the code of the creation, because one case expects it to fail on a name already taken.
  int16_t CreatePlainTable(const char16_t* Name) {
    TQvlTableInfo info{};
    std::u16string(Name).copy(info.FileName, 256);
    info.Level = 6;
    info.Capacity = 10;
    TQvlFieldSpec field{};
    SetFieldSpecText(field, offsetof(TQvlFieldSpec, Name), 41, u"Code");
    field.FldType = kQvlTypeLongInt;
    return QvlSessCreateTable(SessHdl, &info, nullptr, 1, &field, 0, nullptr, 0, nullptr, 0, nullptr);
  }
  // A path as the session's side names it: the server takes names below
  // its root, which is this test's folder.
  String Named(const char16_t* Name) const { return Remote() ? String(Name) : Folder.Dir + Name; }
};

TEST_P(QvlEngSessionBothTest, TablesByName) {
  ASSERT_EQ(CreatePlainTable(u"Orders"), 0);
  ASSERT_EQ(CreatePlainTable(u"Kunden"), 0);
  EXPECT_EQ(QvlSessExistsTable(SessHdl, u"Orders"), 1);
  EXPECT_EQ(QvlSessExistsTable(SessHdl, u"Nowhere"), 0);
  EXPECT_EQ(QvlSessIsSingleFile(SessHdl), 0);

  const int16_t rltnHdl = QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0);
  ASSERT_GT(rltnHdl, 0);
  // A server has its own numbering, so a handle it returns must be translated before it carries
  // the session number of this process.
  EXPECT_EQ(TRelationList::GetSessionHandle(rltnHdl), SessHdl) << "in this session's numbering";
  EXPECT_EQ(ClassifyRltnHdl(rltnHdl), Remote() ? 2 : 1);
  EXPECT_EQ(QvlSessFindRltnHdl(SessHdl, u"Orders"), rltnHdl);
  EXPECT_EQ(QvlSessFindRltnHdl(SessHdl, u"Nowhere"), 0);
  EXPECT_EQ(QvlSessOpenTable(SessHdl, u"Nowhere", nullptr, 15, 0, 0), -1);
  // Adding a table opens it too: the handle returned is the one a lookup by name finds afterwards.
  const int16_t added = QvlSessAddTable(SessHdl, u"Kunden");
  EXPECT_GT(added, 0);
  EXPECT_EQ(QvlSessFindRltnHdl(SessHdl, u"Kunden"), added);

  char16_t untouched[4] = {u'x', 0, 0, 0};
  const int32_t length = QvlSessGetTableNames(SessHdl, untouched, 0);
  EXPECT_EQ(std::u16string(untouched), u"x");
  char16_t names[256] = {};
  EXPECT_EQ(QvlSessGetTableNames(SessHdl, names, 255), length);
  EXPECT_EQ(static_cast<int32_t>(std::u16string(names).size()), length);
  EXPECT_NE(std::u16string(names).find(u';'), std::u16string::npos);
  char16_t cut[8] = {};
  // The length has to come from the full list on the server's side as well, not from the three
  // characters that are delivered.
  EXPECT_EQ(QvlSessGetTableNames(SessHdl, cut, 3), length) << "the whole length, the text cut";
  EXPECT_EQ(std::u16string(cut), std::u16string(names).substr(0, 3));

  // The relation was opened by adding the table, so it is closed before the table is deleted.
  EXPECT_EQ(QvlRltnClose(QvlSessFindRltnHdl(SessHdl, u"Kunden")), 0);
  EXPECT_EQ(QvlSessDeleteTable(SessHdl, u"Kunden", nullptr), 0);
  EXPECT_EQ(QvlSessExistsTable(SessHdl, u"Kunden"), 0);
  EXPECT_EQ(QvlSessDeleteTable(SessHdl, u"Kunden", nullptr), -51);
  EXPECT_EQ(QvlSessCloseUnneededTables(SessHdl), 0);

  const int32_t check = QvlSessCheckTable(SessHdl, 0, nullptr);
  ASSERT_GT(check, 0);
  EXPECT_EQ(ClassifyTableHdl(check), Remote() ? 2 : 1);
  if (Remote()) {
    // Table handles of a remote session are the session number times 65536 plus a number of the
    // server. For session 1 they lie between 65536 and 131071, so the division gives the session
    // back.
    EXPECT_EQ(check / 65536, SessHdl) << "a server's table handle carries this session";
  }

  ASSERT_EQ(QvlSessCloseDb(SessHdl), 0);
  // All calls in the list run first, on the closed database. A remote session has to refuse them
  // with the same code as a local one.
  for (const int16_t rc : {QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0), QvlSessIsSingleFile(SessHdl),
                           QvlSessBeginTransaction(SessHdl), QvlSessAddTable(SessHdl, u"Orders")}) {
    EXPECT_EQ(rc, -105) << "a closed database is never reached";
  }
  EXPECT_EQ(QvlSessGetTableNames(SessHdl, names, 255), -105);
}

TEST_P(QvlEngSessionBothTest, TransactionsSettingsAndTheLocalOnlyAnswers) {
  ASSERT_EQ(CreatePlainTable(u"Orders"), 0);
  EXPECT_EQ(QvlSessBeginTransaction(SessHdl), 0);
  // The one difference in the transaction functions: a remote session answers -107 without asking,
  // so a caller cannot use this to learn the state there.
  EXPECT_EQ(QvlSessInTransaction(SessHdl), Remote() ? -107 : 1) << "no request asks a server";
  EXPECT_EQ(QvlSessBeginTransaction(SessHdl), -63) << "one is running";
  EXPECT_EQ(QvlSessEndTransaction(SessHdl), 0);
  EXPECT_EQ(QvlSessBeginTransaction(SessHdl), 0);
  EXPECT_EQ(QvlSessCancelTransaction(SessHdl), 0);

  EXPECT_EQ(QvlSessSetSettings(SessHdl, true, true, true, 1234), 0);
  EXPECT_EQ(QvlSessSetSystemSettings(SessHdl, 8192, 1024), 0);
  EXPECT_EQ(QvlSessSetLogLevel(SessHdl, 2), 0);
  // The log file of a local session can be closed and removed from here. For a remote session
  // there is no local services object that names it.
  if (!Remote()) {
    EXPECT_EQ(QvlSessSetLogLevel(SessHdl, 0), 0);
    std::filesystem::remove(platform::rtl::StringToUtf8(GetLocalSessionByHdl(SessHdl)->Services()->LogFileName(1)));
  }
  EXPECT_EQ(QvlSessRegisterModifications(SessHdl), 0);
  EXPECT_EQ(QvlSessSetPasswordCallback(SessHdl, nullptr), 0);
  if (Remote()) {
    EXPECT_EQ(QvlSessGetIsolationLevel(SessHdl), -105) << "local sessions only";
  } else {
    EXPECT_GE(QvlSessGetIsolationLevel(SessHdl), 0);
  }

  TQvlDatabaseInfo info{-1, -1};
  ASSERT_EQ(QvlSessGetDbInfo(SessHdl, &info), 0);
  EXPECT_EQ(info.ManagementLevel, 0);
  EXPECT_GE(info.EncryptionMethod, 0);

  TQvlNetParams params{};
  // The defaults are fetched first and only the private folder is changed, so the other fields go
  // back as valid values.
  ASSERT_EQ(QvlSessGetDefaultNetParams(SessHdl, &params), 0);
  EXPECT_EQ(std::u16string(params.NetDirs), u"AUTO");
  EXPECT_EQ(std::u16string(params.StationName), u"Undefined");
  EXPECT_EQ(params.ServerTimeout, 20000);
  const String privateDir = Named(u"private");
  std::copy_n(privateDir.c_str(), privateDir.size() + 1, params.PrivateDir);
  ASSERT_EQ(QvlSessSetNetParams(SessHdl, &params), 0);
  // Both modes lead to the same folder: locally the full path was passed, remotely a name below
  // the server's root, which is the test folder.
  EXPECT_EQ(std::filesystem::status(Folder.Path(u"private")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  EXPECT_EQ(QvlSessBackupDatabase(SessHdl, 1, Named(u"copy").c_str()), 0);
  EXPECT_TRUE(Folder.Exists(u"copy.qvld"));
  EXPECT_EQ(QvlSessBackupDatabase(SessHdl, 5, Named(u"copy2").c_str()), -100);

  // A failing call leaves its reason as the session's last error.
  EXPECT_EQ(CreatePlainTable(u"Orders"), -14);
  int16_t code = 0;
  // The table exists since the start of the case, so the refused second creation is the source of
  // this error. Code and text must both arrive, also from a server.
  char16_t text[256] = {};
  EXPECT_EQ(QvlSessGetLastError(SessHdl, &code, text, 250), 0);
  EXPECT_LT(code, 0);
  EXPECT_FALSE(std::u16string(text).empty());
  char16_t line[16] = {u'#', 0};
  EXPECT_GE(QvlSessGetLastErrorPos(SessHdl, line, 15), 0);
}

// A session with an open database refuses to open or delete another one:
// its open relations stand on its file systems. An open answers the code of
// an open that could not be made, a deletion the engine's failure; both
// leave the reason. Closing it afterwards must not touch freed ones (a
// remote session's server must survive it).
TEST_P(QvlEngSessionBothTest, AnOpenSessionRefusesToOpenOrDeleteADatabase) {
  ASSERT_EQ(CreatePlainTable(u"Orders"), 0);
  // An open relation is what makes the refusals matter, because it depends on the database that a
  // second open or a deletion would replace.
  ASSERT_GT(QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0), 0);
  ASSERT_EQ(QvlSessCreateDatabase(SessHdl, 0, Named(u"other").c_str(), 0, 1, nullptr), -102);
  struct TCase {
    const char* What;
    std::function<int16_t()> Call;
    int16_t Result;
    std::u16string Text;
  };
  const String other = Named(u"other");
  // Deleting must be refused because the session is open, before the location is looked at; a
  // missing database would otherwise give another reason.
  const String plain = Named(u"plain");  // no such folder, no extension
  const String own = Named(u"db");
  const std::u16string openRefusal = u"Session must not be open to open a database.";
  const std::u16string deleteRefusal = u"Session must not be open to delete a database.";
  const TCase cases[] = {
      {"open another",
       [&] { return QvlSessOpenDb(SessHdl, Remote() ? u"db@." : other.c_str(), nullptr, nullptr, 40960, 0); }, -53,
       openRefusal},
      {"open the same",
       [&] { return QvlSessOpenDb(SessHdl, Remote() ? u"db@." : Db.c_str(), nullptr, nullptr, 40960, 0); }, -53,
       openRefusal},
      {"delete another", [&] { return QvlSessDeleteDatabase(SessHdl, plain.c_str(), nullptr); }, -102, deleteRefusal},
      {"delete its own", [&] { return QvlSessDeleteDatabase(SessHdl, own.c_str(), nullptr); }, -102, deleteRefusal},
  };
  // The results differ, -53 for opening and -102 for deleting, but the stored error is -123 in
  // each case. The text tells the two operations apart.
  for (const TCase& c : cases) {
    EXPECT_EQ(c.Call(), c.Result) << c.What;
    int16_t code = 0;
    char16_t text[256] = {};
    ASSERT_EQ(QvlSessGetLastError(SessHdl, &code, text, 250), 0);
    EXPECT_EQ(code, -123) << c.What;
    EXPECT_NE(std::u16string(text).find(c.Text), std::u16string::npos) << c.What;
  }
  EXPECT_FALSE(Folder.Exists(u"plain.qvld"));
  // After the four refusals the table is still listed, its handle can be found and its records can
  // be counted, so the relation was not closed on the way.
  EXPECT_EQ(QvlSessExistsTable(SessHdl, u"Orders"), 1) << "the database stays open and whole";
  const int16_t rltnHdl = QvlSessFindRltnHdl(SessHdl, u"Orders");
  EXPECT_GT(rltnHdl, 0);
  EXPECT_EQ(QvlRltnRecordCount(rltnHdl), 0);
  ASSERT_EQ(QvlSessDelete(SessHdl), 0);
  // The old number is no longer valid. Clearing it keeps the teardown from using a deleted session
  // if a check fails before the new one is stored.
  SessHdl = 0;
  // The server (or this process) still serves a new session on the same database.
  const int16_t again = QvlCreateSession(Remote() ? u"db@." : nullptr);
  ASSERT_GT(again, 0);
  EXPECT_EQ(QvlSessOpenDb(again, Remote() ? u"db@." : Db.c_str(), nullptr, nullptr, 40960, 0), 0);
  EXPECT_EQ(QvlSessExistsTable(again, u"Orders"), 1);
  // Hands the new session to the fixture, which cleans up SessHdl.
  SessHdl = again;
}

// A registered session without an open database: the functions that need
// only the registration answer what they give on a catalog without tables,
// whether the session never opened a database or closed it again.
TEST_P(QvlEngSessionBothTest, ARegisteredSessionWithoutADatabaseAnswersItsFunctions) {
  // The table makes the zeros below meaningful: it exists on disk, yet a session without an open
  // database must not see it.
  ASSERT_EQ(CreatePlainTable(u"Orders"), 0);
  ASSERT_GT(QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0), 0);
  ASSERT_EQ(QvlSessCloseDb(SessHdl), 0);
  // The second session never opens a database. Both ways of having none are sent through the same
  // table of calls.
  const int16_t fresh = QvlCreateSession(Remote() ? u"db@." : nullptr);
  ASSERT_GT(fresh, 0);
  struct TCase {
    const char* What;
    std::function<int16_t(int16_t)> Call;
    int16_t Result;
  };
  TQvlDatabaseInfo info{-1, -1};
  const TCase cases[] = {
      {"ExistsTable", [](int16_t Hdl) { return QvlSessExistsTable(Hdl, u"Orders"); }, 0},
      {"FindRltnHdl", [](int16_t Hdl) { return QvlSessFindRltnHdl(Hdl, u"Orders"); }, 0},
      {"GetDbInfo", [&](int16_t Hdl) { return QvlSessGetDbInfo(Hdl, &info); }, 0},
      {"RemoveTable", [](int16_t Hdl) { return QvlSessRemoveTable(Hdl, u"Orders"); }, 0},
      {"CloseUnneededTables", [](int16_t Hdl) { return QvlSessCloseUnneededTables(Hdl); }, 0},
      {"RegisterModifications", [](int16_t Hdl) { return QvlSessRegisterModifications(Hdl); }, 0},
      {"EndTransaction", [](int16_t Hdl) { return QvlSessEndTransaction(Hdl); }, 0},
  };
  for (const int16_t hdl : {SessHdl, fresh}) {
    // Reset for each session, so the second one cannot pass with the values the first one
    // received.
    info = {-1, -1};
    for (const TCase& c : cases) {
      EXPECT_EQ(c.Call(hdl), c.Result) << c.What << (hdl == fresh ? " never opened" : " closed");
    }
    EXPECT_EQ(info.ManagementLevel, 0) << "not managed";
    EXPECT_EQ(info.EncryptionMethod, static_cast<int16_t>(TQvlEncryptionMethod::temNone));
    // Without a database these stay refused as an invalid session.
    EXPECT_EQ(QvlSessBeginTransaction(hdl), -105);
    EXPECT_EQ(QvlSessCancelTransaction(hdl), -105);
  }
  // Nothing was removed or forgotten: the table is there when opened again.
  ASSERT_EQ(QvlSessOpenDb(SessHdl, Remote() ? u"db@." : Db.c_str(), nullptr, nullptr, 40960, 0), 0);
  // Removing the table was among the calls without a database and answered 0. That it is still
  // found shows that the call did not reach the files.
  EXPECT_EQ(QvlSessExistsTable(SessHdl, u"Orders"), 1);
  EXPECT_GT(QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0), 0);
  EXPECT_EQ(QvlSessDelete(fresh), 0);
}

INSTANTIATE_TEST_SUITE_P(LocalAndRemote, QvlEngSessionBothTest,
                         ::testing::Values(handles_test::THandleMode::Local, handles_test::THandleMode::Remote),
                         handles_test::ModeName);

// ---------------------------------------------------------------------------
// Renaming a table that another session holds open, in a directory and in
// a single-file database.

enum class TRenameHolder { OtherSession, OtherProcess };

// One combination of database type and holder. The type is passed unchanged to the creation of the
// database.
struct TRenameCase {
  int16_t DbType;  // 0 directory, 1 single file
  TRenameHolder Holder;
};

// Joins both parts into one word, such as DirectoryOtherSession, because test names may contain
// just letters, digits and underscores and must be unique within the suite.
std::string RenameCaseName(const ::testing::TestParamInfo<TRenameCase>& Info) {
  return std::string(Info.param.DbType == 0 ? "Directory" : "SingleFile") +
         (Info.param.Holder == TRenameHolder::OtherSession ? "OtherSession" : "OtherProcess");
}

// Opens the database Db and its table "Orders" with a table handle; 0 or
// where it failed.
int OpenOrdersOf(const String& Db, int16_t& SessHdl, int16_t& RltnHdl, int32_t& TableHdl) {
  // The number tells the step that failed: 1 for session or database, 2 for the table, 3 for the
  // table handle. What was opened before a failure stays open and is left in the output arguments
  // for the caller.
  SessHdl = QvlCreateSession(nullptr);
  if (SessHdl <= 0 || QvlSessOpenDb(SessHdl, Db.c_str(), nullptr, nullptr, 40960, 0) != 0) return 1;
  RltnHdl = QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0);
  if (RltnHdl <= 0) return 2;
  TableHdl = QvlTableCreate(RltnHdl, u"Holder");
  return TableHdl > 0 ? 0 : 3;
}

// Another process that holds "Orders" open until told, then closes it.
int HoldOrdersOpen(const String& Db, const String& Dir) {
  // The library belongs to the child alone and is started after the fork.
  TQvlEngineLibraryScope library;
  int16_t sess = 0;
  int16_t rltn = 0;
  int32_t hdl = 0;
  if (const int failed = OpenOrdersOf(Db, sess, rltn, hdl); failed != 0) return failed;
  // The two processes talk through files in the test folder. This one tells the parent that the
  // table is held; the parent answers with "release".
  std::ofstream(platform::rtl::StringToUtf8(Dir + u"opened")) << "1";
  const std::string release = platform::rtl::StringToUtf8(Dir + u"release");
  // Waits at most 3000 times 10 ms, about 30 seconds, so the child ends by itself if the parent
  // fails before it writes the file.
  for (int i = 0; i < 3000 && !std::filesystem::exists(release); ++i) platform::os::Sleep(10);
  // Closed in the reverse order of opening: table handle, relation, session.
  QvlTableDelete(hdl);
  QvlRltnClose(rltn);
  QvlSessDelete(sess);
  return 0;
}

class QvlEngRenameTest : public ::testing::TestWithParam<TRenameCase> {
 protected:
  std::u16string LastError(int16_t SessHdl, int16_t& Code) {
    char16_t buffer[512] = {};
    EXPECT_EQ(QvlSessGetLastError(SessHdl, &Code, buffer, 500), 0);
    return buffer;
  }

  // There is no library member here, unlike in the other fixtures: it would start before the test
  // body and thus before the fork.
  TFolder Folder;
  const String Db = Folder.Dir + u"db";
};

TEST_P(QvlEngRenameTest, ATableOpenElsewhereIsRefusedByNameAndRenamedOnceClosed) {
  const bool process = GetParam().Holder == TRenameHolder::OtherProcess;
  // The child is forked before this process starts any thread.
  TForkedChild child([&] { return HoldOrdersOpen(Db, Folder.Dir); });
  // Started after the child object exists, so the fork does not copy a running engine.
  TQvlEngineLibraryScope library;
  const int16_t sess = QvlCreateSession(nullptr);
  ASSERT_GT(sess, 0);
  ASSERT_EQ(QvlSessCreateDatabase(sess, GetParam().DbType, Db.c_str(), 0, 1, nullptr), 0);
  ASSERT_EQ(QvlSessOpenDb(sess, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
  ASSERT_EQ(catalog_test::CreateOrders(*GetLocalSessionByHdl(sess)->Catalog(), u"Orders"), 0);
  // This session has the table open too: it stays open here after the refusal.
  const int16_t own = QvlSessOpenTable(sess, u"Orders", nullptr, 15, 0, 0);
  ASSERT_GT(own, 0);

  int16_t other = 0;
  int16_t otherRltn = 0;
  int32_t otherHdl = 0;
  int childResult = -1;
  std::thread runner;
  if (process) {
    // Running the child blocks until it ends, so it gets a thread while this one goes on with the
    // rename. childResult may be read only after the join below.
    runner = std::thread([&] { childResult = child.Run(); });
    const std::string opened = platform::rtl::StringToUtf8(Folder.Dir + u"opened");
    // Waits up to 1000 times 10 ms, about 10 seconds, for the sign of the child. EXPECT lets the
    // case continue to the join; leaving with a joinable thread would terminate the process.
    for (int i = 0; i < 1000 && !std::filesystem::exists(opened); ++i) platform::os::Sleep(10);
    EXPECT_TRUE(std::filesystem::exists(opened)) << "the other process holds the table";
  } else {
    ASSERT_EQ(OpenOrdersOf(Db, other, otherRltn, otherHdl), 0);
  }

  // Refused with the table open here and, once closed here, with it not
  // open here (it is opened for the rename and closed again).
  int16_t code = 0;
  // In the second pass the table is closed here first, so the rename has to open it itself. Both
  // passes must give the same refusal and leave the same state as before.
  for (const bool openHere : {true, false}) {
    SCOPED_TRACE(openHere ? "open here" : "not open here");
    if (!openHere) {
      ASSERT_EQ(QvlRltnClose(own), 0);
    }
    // The call returns the general failure -100, and the last error tells the real reason, -103
    // with the name of the table.
    EXPECT_EQ(QvlSessRenameTable(sess, u"Orders", u"Kunden", nullptr), -100);
    EXPECT_EQ(LastError(sess, code), u"Table \"Orders\" is still in use by this or another application");
    EXPECT_EQ(code, -103);
    EXPECT_EQ(QvlSessExistsTable(sess, u"Orders"), 1);
    EXPECT_EQ(QvlSessExistsTable(sess, u"Kunden"), 0);
    // The comparison works in both directions: a table open here must keep its handle, and one
    // that was not open must not be left open by the failed attempt.
    EXPECT_EQ(QvlSessFindRltnHdl(sess, u"Orders") > 0, openHere) << "open here as before";
  }
  if (!process) {
    // The table is empty, so moving to its first row gives -11 and not the code of a dead handle.
    EXPECT_EQ(QvlTableFirst(otherHdl), -11) << "the other session reads on";
    // The table handle and the relation are closed, but the other session keeps the database open.
    // That must be enough for the rename to succeed.
    EXPECT_EQ(QvlTableDelete(otherHdl), 0);
    EXPECT_EQ(QvlRltnClose(otherRltn), 0);
  } else {
    std::ofstream(platform::rtl::StringToUtf8(Folder.Dir + u"release")) << "1";
    // The join waits for the child to close everything and makes its result readable. A result of
    // 1 to 3 would name the step at which it failed to open the table.
    runner.join();
    EXPECT_EQ(childResult, 0);
  }

  EXPECT_EQ(QvlSessRenameTable(sess, u"Orders", u"Kunden", nullptr), 0)
      << platform::rtl::StringToUtf8(LastError(sess, code));
  EXPECT_EQ(QvlSessExistsTable(sess, u"Orders"), 0);
  EXPECT_EQ(QvlSessExistsTable(sess, u"Kunden"), 1);
  // The renamed table is opened and counted, so the success covers the table itself and not just
  // its name in the catalog.
  const int16_t renamed = QvlSessOpenTable(sess, u"Kunden", nullptr, 15, 0, 0);
  ASSERT_GT(renamed, 0);
  EXPECT_EQ(QvlRltnRecordCount(renamed), 0);
  // Only the variant with a second session has set this; for the other process it is still 0.
  if (other > 0) {
    EXPECT_EQ(QvlSessDelete(other), 0);
  }
  EXPECT_EQ(QvlSessDelete(sess), 0);
}

// Both database types are combined with both holders, because the refusal has to work across
// sessions of one process as well as between processes.
INSTANTIATE_TEST_SUITE_P(Holders, QvlEngRenameTest,
                         ::testing::Values(TRenameCase{0, TRenameHolder::OtherSession},
                                           TRenameCase{1, TRenameHolder::OtherSession},
                                           TRenameCase{0, TRenameHolder::OtherProcess},
                                           TRenameCase{1, TRenameHolder::OtherProcess}),
                         RenameCaseName);

}  // namespace
}  // namespace engine
