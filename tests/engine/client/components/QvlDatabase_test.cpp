// The database component on real directory and container databases:
// connecting, the open retry, duplicate and automatic names, the table-open
// routine with its password loop, transactions, table names and the list
// that the library's start-up makes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <vector>

#include "engine/client/components/QuorvelError.h"
#include "engine/client/components/QvlDataSetTable.h"
#include "engine/client/components/QvlDatabase.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/sql/pl/QPlProgram.h"
#include "engine/sql/pl/QplUnitList.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "platform/rtl/Format.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/support/ExceptionMessage.h"

namespace engine::components {
namespace {
namespace database_test {

using platform::rtl::EDatabaseError;
using platform::rtl::StringToUtf8;
using platform::rtl::TStringList;

using test_support::MessageOf;

// Drives the component against databases made on disk through the session functions, then checks
// handles, names, flags and error texts. Every test here has its own library scope and folder, but
// Db is only a path until MakeDatabase has run; tests call that first and then point a component
// at Db. Failures are compared as text, since MessageOf turns a thrown exception into its message.
class QvlDatabaseTest : public ::testing::Test {
 protected:
  // A database made through a session of its own; 0 when it was made.
  int16_t MakeDatabase(const String& Location, int16_t Type = 0) {
    // The session serves this one call. The result is stored before the session is deleted, so it
    // is released after a failed creation too.
    const int16_t session = QvlCreateSession(nullptr);
    const int16_t result = QvlSessCreateDatabase(session, Type, Location.c_str(), 0, 1, nullptr);
    QvlSessDelete(session);
    return result;
  }
  // A table with one wide-string column in the open database of Session.
  static int16_t MakeTable(int16_t Session, const char16_t* Name, const char16_t* Password = nullptr) {
    // Zeroed first because copy writes no terminator: the zero after each text comes from here,
    // and the members not set below stay 0.
    TQvlTableInfo info{};
    String(Name).copy(info.FileName, 256);
    String(u"Quorvel").copy(info.Language, 41);
    info.Level = 6;
    info.Capacity = 100;
    // Set only along with a password, so a table made without one keeps the zeroed method.
    if (Password != nullptr) info.EncryptionMethod = TQvlEncryptionMethod::temRijndael;
    TQvlFieldSpec field{};
    SetFieldSpecText(field, offsetof(TQvlFieldSpec, Name), 41, u"Text");
    field.FldType = kQvlTypeWideString;
    field.Param = 20;
    return QvlSessCreateTable(Session, &info, Password, 1, &field, 0, nullptr, 0, nullptr, 0, nullptr);
  }

  // Order matters: Db is built from Folder.Dir, so Folder must stand above it. Destruction runs in
  // reverse, so the library outlives the folder, the databases local to a test body and the
  // members of derived fixtures.
  TQvlEngineLibraryScope Library;
  catalog_test::TFolder Folder;
  const String Db = Folder.Dir + u"db";
};

// A database whose first opening answers "not found".
class TRetriedDatabase : public TQvlDatabase {
 public:
  // The attribute word of each opening attempt, in order. Its size doubles as the attempt counter.
  std::vector<uint16_t> Attributes;

 protected:
  // Only the second and later attempts reach the real opening. The word is recorded before the
  // size is tested, so size 1 means the first call, which answers -58 without touching the
  // database.
  int16_t OpenSessionDb(uint16_t AAttributes) override {
    Attributes.push_back(AAttributes);
    if (Attributes.size() == 1) return -58;
    return TQvlDatabase::OpenSessionDb(AAttributes);
  }
};

// A data set as far as the database component sees it.
class TNamedClient : public platform::data::TComponent, public IQvlDatabaseClient {
 public:
  const String& DatabaseName() const override { return FName; }
  void SetDatabaseName(StringView Value) override { FName = String(Value); }
  int32_t Handle() const override { return 0; }
  void ResyncAfterRefresh() override {}

 private:
  // Differs from the names the tests give out, so a rename shows.
  String FName = u"Old";
};

TEST_F(QvlDatabaseTest, DirectoryAndContainerDatabasesConnect) {
  struct TCase {
    components::TQvlDatabaseType Type;
    const char16_t* Name;
  };
  // Both cases share one folder, so each needs a database name of its own.
  for (const TCase c : {TCase{components::TQvlDatabaseType::dbtDirectory, u"dir"}, TCase{components::TQvlDatabaseType::dbtSingleFile, u"one"}}) {
    TQvlDatabase database;
    database.SetLocation(Folder.Dir + c.Name);
    database.SetDatabaseType(c.Type);
    // Creating does not connect: the handle is still 0 afterwards and Open has to follow.
    database.CreateDatabase();
    EXPECT_EQ(database.Handle(), 0);
    // The type is read back from the session.
    database.SetDatabaseType(c.Type == components::TQvlDatabaseType::dbtDirectory ? components::TQvlDatabaseType::dbtSingleFile
                                                                       : components::TQvlDatabaseType::dbtDirectory);
    // Longer than the field on purpose. The first 41 characters end with the f of "forty", which
    // is the text expected from the session below.
    database.SetConnectionName(u"Station-with-a-name-far-longer-than-the-forty-one-characters-it-may-hold");
    database.Open();
    ASSERT_TRUE(database.Connected()) << StringToUtf8(c.Name);
    EXPECT_GT(database.Handle(), 0);
    EXPECT_EQ(database.DatabaseType(), c.Type);
    EXPECT_EQ(database.ServerTimeout(), 20000) << "0 takes the session's default";
    EXPECT_EQ(GetLocalSessionByHdl(database.Handle())->Services()->StationName(),
              u"Station-with-a-name-far-longer-than-the-f")
        << "cut to the 41 characters of its field";
    database.Close();
    EXPECT_FALSE(database.Connected());
    EXPECT_EQ(database.Handle(), 0);
  }
}

// Counterpart to the default of 20000 seen after opening with no timeout set: a value other than 0
// is kept through the opening.
TEST_F(QvlDatabaseTest, AGivenServerTimeoutStays) {
  ASSERT_EQ(MakeDatabase(Db), 0);
  TQvlDatabase database;
  database.SetLocation(Db);
  database.SetServerTimeout(1234);
  database.Open();
  EXPECT_EQ(database.ServerTimeout(), 1234);
}

// The first attempt passes 0 and gets -58; Open then tries once more with the read-only and
// exclusive bits. That attempt reaches the real database and succeeds, and the component takes
// over both flags although nobody set them.
TEST_F(QvlDatabaseTest, AnOpenAnsweredNotFoundIsRetriedReadOnlyAndExclusive) {
  ASSERT_EQ(MakeDatabase(Db), 0);
  TRetriedDatabase database;
  database.SetLocation(Db);
  database.Open();
  ASSERT_TRUE(database.Connected());
  EXPECT_EQ(database.Attributes, (std::vector<uint16_t>{0, kQvlOpenReadOnly | kQvlOpenExclusive}));
  EXPECT_TRUE(database.ReadOnly());
  EXPECT_TRUE(database.Exclusive());
}

// No database exists at this location, so the opening fails for good and throws. The location
// appears twice in the message: once from the context that Open puts in front, once from the
// engine's own text.
TEST_F(QvlDatabaseTest, AFailedOpenLeavesTheComponentDisconnected) {
  TQvlDatabase database;
  const String location = Folder.Dir + u"missing.abc";
  database.SetLocation(location);
  const String message = MessageOf([&] { database.Open(); });
  EXPECT_EQ(message, u"Opening database \"" + location + u"\": Database not found. File not found or access denied: \"" +
                         location + u"\"");
  EXPECT_FALSE(database.Connected());
  EXPECT_EQ(database.Handle(), 0);
  EXPECT_FALSE(database.ReadOnly()) << "changed only when the retry succeeds";
  EXPECT_FALSE(database.Exclusive());
}

TEST_F(QvlDatabaseTest, TwoConnectedComponentsNeverShareAName) {
  ASSERT_EQ(MakeDatabase(Db), 0);
  TQvlDatabase first;
  TQvlDatabase second;
  // The duplicate message quotes this component name, not the database name "Main" that the two
  // share.
  second.SetName(u"Second");
  // Sharing a name is accepted while both are disconnected; the check comes when the second one
  // opens.
  for (TQvlDatabase* database : {&first, &second}) {
    database->SetDatabaseName(u"Main");
    database->SetLocation(Db);
  }
  first.Open();
  EXPECT_EQ(MessageOf([&] { second.Open(); }), u"Duplicate database name: \"Second\"");
  EXPECT_FALSE(second.Connected());
  // A name that differs in case is another name.
  second.SetDatabaseName(u"MAIN");
  EXPECT_NO_THROW(second.Open());
}

// Components are found without being connected. "MAIN" finds the one called "Main"; once "main"
// exists as well, both match and the lookup throws instead of choosing one. This is looser than
// the duplicate check at opening, which tells names apart by case.
TEST_F(QvlDatabaseTest, NameLookupIsCaseInsensitiveAndRefusesTwoMatches) {
  TQvlDatabase first;
  first.SetDatabaseName(u"Main");
  EXPECT_EQ(TQvlDatabase::FindDatabase(u"MAIN"), &first);
  EXPECT_EQ(TQvlDatabase::FindDatabase(u"Other"), nullptr);
  TQvlDatabase second;
  second.SetDatabaseName(u"main");
  EXPECT_EQ(MessageOf([] { TQvlDatabase::FindDatabase(u"Main"); }), u"Database name \"Main\" is not unique");
}

// The component name is copied only while the database name is empty. The first SetName fills in
// "Orders"; the second finds it filled and leaves it.
TEST_F(QvlDatabaseTest, AnEmptyDatabaseNameTakesTheComponentName) {
  TQvlDatabase database;
  database.SetName(u"Orders");
  EXPECT_EQ(database.DatabaseName(), u"Orders");
  database.SetName(u"Renamed");
  EXPECT_EQ(database.DatabaseName(), u"Orders");
}

// The automatic name is the database name at that moment, an underscore and a number: "Db" becomes
// "Db_1" in the first form and "Db_2" in the second. An owner may hold only one session component
// while the flag is on, and this is checked from both sides: when a component is added and when
// the flag is set.
TEST_F(QvlDatabaseTest, AutomaticNamesNumberTheSessionsAndRenameTheOwnersDataSets) {
  platform::data::TComponent form;
  // The form owns what is created in it, so nothing here is deleted by hand.
  TQvlDatabase* database = TQvlDatabase::Create(form);
  database->SetName(u"Db");
  // Has to exist before the flag is set, because the switch renames the data sets it finds with
  // the same owner. The client starts as "Old", so it is reached through its owner and not through
  // a matching name.
  auto* client = platform::data::TComponent::CreateOwned<TNamedClient>(form);
  database->SetAutoDatabaseName(true);
  EXPECT_EQ(database->DatabaseName(), u"Db_1");
  EXPECT_EQ(client->DatabaseName(), u"Db_1");
  EXPECT_EQ(MessageOf([&] { TQvlDatabase::Create(form); }),
            u"Cannot add a session to the form or data-module while session 'Db' has AutoSessionName enabled");

  // A second owner, since the first one refuses another session while its flag is on.
  platform::data::TComponent other;
  TQvlDatabase* next = TQvlDatabase::Create(other);
  // Set directly this time, without a component name, to reach the same stem "Db".
  next->SetDatabaseName(u"Db");
  next->SetAutoDatabaseName(true);
  EXPECT_EQ(next->DatabaseName(), u"Db_2");
  next->SetAutoDatabaseName(false);
  EXPECT_EQ(next->DatabaseName(), u"Db_2") << "switching off only stores the flag";
  // Possible only because the flag was switched off above; with it on, this Create would throw as
  // it did for the first form.
  TQvlDatabase::Create(other)->SetName(u"Third");
  EXPECT_EQ(MessageOf([&] { next->SetAutoDatabaseName(true); }),
            u"Cannot enable AutoSessionName property with more than one session on a form or data-module");
}

// The three setters, creating and deleting all throw while connected, the last two with the text
// of the name change. The exclusive flag behaves differently: changing it closes the database, so
// it has to come last here.
TEST_F(QvlDatabaseTest, ConnectedComponentsRefuseNameLocationAndDirectoryChanges) {
  ASSERT_EQ(MakeDatabase(Db), 0);
  TQvlDatabase database;
  database.SetLocation(Db);
  database.Open();
  EXPECT_EQ(MessageOf([&] { database.SetDatabaseName(u"X"); }), u"Cannot change the database name when connected");
  EXPECT_EQ(MessageOf([&] { database.SetLocation(u"X"); }), u"Cannot change location while database is open");
  EXPECT_EQ(MessageOf([&] { database.SetPrivateDir(u"X"); }),
            u"Cannot change private directory while database is open");
  EXPECT_EQ(MessageOf([&] { database.CreateDatabase(); }), u"Cannot change the database name when connected");
  EXPECT_EQ(MessageOf([&] { database.DeleteDatabase(); }), u"Cannot change the database name when connected");
  database.SetExclusive(true);
  EXPECT_FALSE(database.Connected()) << "a changed exclusive flag closes first";
}

TEST_F(QvlDatabaseTest, Transactions) {
  ASSERT_EQ(MakeDatabase(Db), 0);
  TQvlDatabase database;
  // Asking is allowed without a connection and answers false, whereas starting a transaction
  // throws.
  EXPECT_FALSE(database.InTransaction());
  EXPECT_EQ(MessageOf([&] { database.StartTransaction(); }), u"Cannot perform this action on a disconnected database");
  database.SetLocation(Db);
  database.Open();
  database.StartTransaction();
  EXPECT_TRUE(database.InTransaction());
  database.Commit();
  EXPECT_FALSE(database.InTransaction());
  database.StartTransaction();
  database.Rollback();
  EXPECT_FALSE(database.InTransaction());
}

// The lowest four bits follow the rights asked for: none gives 0, tarAppend 1, tarEdit 2, tarIndex
// 8 and all of them F. tfmDefault means the database's own flush mode, while an explicit mode
// overrides it: once the component is set to tfmSecure, the default yields 0xFB in the high byte
// and tfmFast yields 0xF9. No connection is needed.
TEST_F(QvlDatabaseTest, RightsWords) {
  TQvlDatabase database;
  EXPECT_EQ(database.TableRights(false, 0, TQvlFlushMode::tfmDefault), 0xF8F0);
  EXPECT_EQ(database.TableRights(false, kAllAccessRights, TQvlFlushMode::tfmDefault), 0xF8FF);
  EXPECT_EQ(database.TableRights(true, tarEdit, TQvlFlushMode::tfmSecure), 0xFBF2);
  database.SetFlushMode(TQvlFlushMode::tfmSecure);
  database.SetExclusive(true);
  EXPECT_EQ(database.TableRights(false, tarAppend, TQvlFlushMode::tfmDefault), 0xFBF1);
  EXPECT_EQ(database.TableRights(false, tarIndex, TQvlFlushMode::tfmFast), 0xF9F8);
}

// Adds a database with one encrypted table, "Secret", and one open to all, "Plain". The component
// knows the location but is left closed, so each test decides what to set before opening.
class QvlDatabaseTableTest : public QvlDatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(MakeDatabase(Db), 0);
    const int16_t session = QvlCreateSession(nullptr);
    ASSERT_EQ(QvlSessOpenDb(session, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
    ASSERT_EQ(MakeTable(session, u"Secret", u"geheim"), 0);
    ASSERT_EQ(MakeTable(session, u"Plain"), 0);
    // The tables are made in a session that ends here; the component opens one of its own later.
    QvlSessDelete(session);
    Database.SetLocation(Db);
  }
  // The handler is process-wide and the tests' lambdas capture their locals by reference. Left in
  // place, it would be called in a later test with references to variables that are gone.
  void TearDown() override { SetQvlPasswordHandler({}); }

  TQvlDatabase Database;
};

// The connection is checked before the key: the closed database answers with the disconnected
// message. Once open, the wrong key fails at once, since no handler can supply another.
TEST_F(QvlDatabaseTableTest, AWrongKeyWithoutHandlerFailsInTheOpeningContext) {
  EXPECT_EQ(MessageOf([&] { Database.OpenTable(u"Secret", u"", false, kAllAccessRights, TQvlFlushMode::tfmDefault); }),
            u"Cannot perform this action on a disconnected database");
  Database.Open();
  const String message =
      MessageOf([&] { Database.OpenTable(u"Secret", u"falsch", false, kAllAccessRights, TQvlFlushMode::tfmDefault); });
  // Searching backwards from position 0 can match only there, so this tests the beginning and
  // leaves the rest of the engine's text free.
  EXPECT_EQ(message.rfind(u"Opening table \"Secret\": Wrong password. ", 0), 0u) << StringToUtf8(message);
  EXPECT_EQ(message.find(u"falsch"), String::npos) << "keys never enter messages";
}

// The empty key fails, the first call supplies "falsch", which fails too, and the second supplies
// "geheim", which opens the table: two calls. Before each call the key is emptied, so the handler
// cannot see the last attempt.
TEST_F(QvlDatabaseTableTest, OnPasswordAnsweringOnItsSecondCallOpensTheTable) {
  Database.Open();
  int calls = 0;
  Database.OnPassword = [&](TQvlDatabase* Sender, StringView TableName, String& Key, bool& Retry) {
    EXPECT_EQ(Sender, &Database);
    EXPECT_EQ(TableName, u"Secret");
    EXPECT_EQ(Key, u"") << "the wrong key is cleared first";
    Key = ++calls == 1 ? u"falsch" : u"geheim";
    // Asks the loop for another attempt with the new key.
    Retry = true;
  };
  const int16_t relation = Database.OpenTable(u"Secret", u"", false, kAllAccessRights, TQvlFlushMode::tfmDefault);
  EXPECT_GT(relation, 0);
  EXPECT_EQ(calls, 2);
  // An open relation is found, not opened again.
  EXPECT_EQ(Database.OpenTable(u"Secret", u"", false, kAllAccessRights, TQvlFlushMode::tfmDefault), relation);
  EXPECT_EQ(calls, 2);
}

// With OnPassword unset, the same loop turns to the process-wide handler. Its first answer is
// right, so it is asked once.
TEST_F(QvlDatabaseTableTest, TheProcessWideHandlerAnswersWhenTheComponentHasNone) {
  Database.Open();
  int calls = 0;
  SetQvlPasswordHandler([&](TQvlDatabase*, StringView, String& Key, bool& Retry) {
    ++calls;
    Key = u"geheim";
    Retry = true;
  });
  EXPECT_GT(Database.OpenTable(u"Secret", u"", false, kAllAccessRights, TQvlFlushMode::tfmDefault), 0);
  EXPECT_EQ(calls, 1);
}

// The engine asks the component of the session (Sender nil), else the
// process-wide handler; at most 80 characters of the key reach it.
TEST_F(QvlDatabaseTableTest, TheEnginesPasswordQuestionReachesTheSessionsComponent) {
  Database.Open();
  // Puts the question the way the engine does, through the session's services, so no table has to
  // be opened. The result says whether a key was given; the key comes back through the argument.
  const auto ask = [&](String& Key) {
    return GetLocalSessionByHdl(Database.Handle())->Services()->PasswordCallback(Database.Handle(), u"Secret", Key);
  };
  String key;
  EXPECT_FALSE(ask(key)) << "nobody answers";
  SetQvlPasswordHandler([](TQvlDatabase* Sender, StringView, String& Key, bool& Retry) {
    EXPECT_EQ(Sender, nullptr);
    Key = u"global";
    Retry = true;
  });
  EXPECT_TRUE(ask(key));
  EXPECT_EQ(key, u"global");
  // The process-wide handler is still set, so this also shows that the component's own goes first.
  // It sees an empty Key although the caller's variable still holds "global".
  Database.OnPassword = [](TQvlDatabase* Sender, StringView TableName, String& Key, bool& Retry) {
    EXPECT_EQ(Sender, nullptr);
    EXPECT_EQ(TableName, u"Secret");
    EXPECT_EQ(Key, u"");
    Key = String(100, u'k');
    Retry = true;
  };
  EXPECT_TRUE(ask(key));
  // 100 characters were given, 80 arrive.
  EXPECT_EQ(key, String(80, u'k'));
  Database.OnPassword = [](TQvlDatabase*, StringView, String& Key, bool&) { Key = u"ignored"; };
  EXPECT_FALSE(ask(key)) << "a handler that leaves Retry false gives no key";
}

// The handler runs without the component list locked: a handler that has
// a database opened on another thread (a dialog's worker) gets its answer.
TEST_F(QvlDatabaseTableTest, APasswordHandlerMayHaveADatabaseOpenedOnAnotherThread) {
  Database.Open();
  // Outlives the handler: a worker still waiting must not be joined inside it.
  std::future<bool> worker;
  // Stays false if the worker fails to finish in time or cannot connect.
  bool answered = false;
  SetQvlPasswordHandler([&](TQvlDatabase*, StringView, String& Key, bool& Retry) {
    // The launch policy forces a real thread; a deferred task would run inside get and prove
    // nothing about locking.
    worker = std::async(std::launch::async, [this] {
      TQvlDatabase second;
      // A name of its own keeps the duplicate check from refusing the opening.
      second.SetDatabaseName(u"Second");
      second.SetLocation(Db);
      second.Open();
      const bool connected = second.Connected();
      second.Close();
      return connected;
    });
    // The limit turns a deadlock into a failure: if the list were locked here, the worker would
    // wait for this handler and the handler for the worker. After 20 seconds the handler returns
    // regardless, the worker can go on, and the future joins it at the end of the test. get is
    // reached only when the result is ready, so it cannot block.
    answered = worker.wait_for(std::chrono::seconds(20)) == std::future_status::ready && worker.get();
    Key = u"geheim";
    Retry = true;
  });
  String key;
  EXPECT_TRUE(GetLocalSessionByHdl(Database.Handle())->Services()->PasswordCallback(Database.Handle(), u"Secret", key));
  EXPECT_TRUE(answered) << "the other thread could not open its database while the handler ran";
  EXPECT_EQ(key, u"geheim");
}

TEST_F(QvlDatabaseTableTest, TableSettingsApplyAtConnect) {
  // Stored while disconnected; opening the database applies it, which takes an open relation.
  // "Plain" needs no key, so no handler is involved.
  Database.TableDefs().AddTableDef(u"Plain").SetUseEditLocks(false);
  Database.Open();
  EXPECT_GT(QvlSessFindRltnHdl(Database.Handle(), u"Plain"), 0) << "opened at connect";
  // While connected, the setting can be changed directly, without reopening.
  EXPECT_NO_THROW(Database.TableDefs().Items(0).SetUseEditLocks(true));
}

TEST_F(QvlDatabaseTableTest, TableNames) {
  TStringList names;
  // Shows that the list is emptied before it is filled, even when there is nothing to add.
  names.Add(u"stale");
  Database.GetTableNames(names, true);
  EXPECT_EQ(names.Count(), 0u);
  EXPECT_FALSE(Database.Connected()) << "system tables never connect";
  Database.GetTableNames(names, false);
  // "Secret" was created first, so the names come in alphabetical order and not in order of
  // creation.
  EXPECT_EQ(names.CommaText(), u"Plain,Secret");
  EXPECT_FALSE(Database.Connected()) << "connected for the call only";
  Database.Open();
  EXPECT_EQ(Database.CreateTableNameList()->Count(), 2u);
  // A database that was already open stays open; only a connection made for the call is closed
  // after it.
  EXPECT_TRUE(Database.Connected());
}

TEST_F(QvlDatabaseTest, AListOfTableNamesIsNeverCut) {
  ASSERT_EQ(MakeDatabase(Db), 0);
  const int16_t session = QvlCreateSession(nullptr);
  ASSERT_EQ(QvlSessOpenDb(session, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
  const String stem(36, u'T');
  // The names alone take 120 * 40 = 4,800 characters.
  constexpr int kTables = 120;  // 120 names of 40 characters: past 4,095
  for (int i = 0; i < kTables; ++i) {
    // Four digits bring each name to 36 + 4 = 40 characters and make alphabetical order equal
    // numeric order, so the last entry must be number 119.
    const String name = stem + platform::rtl::Format(u"%.4d", {i});
    ASSERT_EQ(MakeTable(session, name.c_str()), 0) << i;
  }
  QvlSessDelete(session);
  TQvlDatabase database;
  database.SetLocation(Db);
  TStringList names;
  database.GetTableNames(names, false);
  ASSERT_EQ(names.Count(), static_cast<size_t>(kTables));
  EXPECT_EQ(names[kTables - 1], stem + u"0119");
}

TEST_F(QvlDatabaseTest, ProceduresAndPrograms) {
  ASSERT_EQ(MakeDatabase(Db), 0);
  TQvlDatabase database;
  database.SetLocation(Db);
  database.Open();
  // Starts with a value, so that the empty result below proves the failed call cleared it.
  platform::rtl::Variant out(int32_t{5});
  // The engine refuses a call without table handles.
  const String message = MessageOf([&] { database.ExecuteProcedure(u"Run", platform::rtl::Variant(), out); });
  EXPECT_EQ(message.rfind(u"Executing procedure \"Run\": ", 0), 0u) << StringToUtf8(message);
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_NO_THROW(database.LoadProgram(u"Anything"));
}

// The procedure walks a table that a data set has open in the same database. Its return value is
// empty, so the proof that it ran is the module variable n: of the rows a, b and c, two are
// greater than "a", hence 2.
TEST_F(QvlDatabaseTest, AProcedureThatReadsATableRunsWhileADataSetIsOpen) {
  ASSERT_EQ(MakeDatabase(Db), 0);
  TQvlDatabase database;
  database.SetDatabaseName(u"Procs");
  database.SetLocation(Db);
  database.Open();
  ASSERT_EQ(MakeTable(database.Handle(), u"Texts"), 0);
  for (const char16_t* text : {u"a", u"b", u"c"})
    database.Execute(String(u"INSERT INTO Texts ([Text]) VALUES ('") + text + u"')");
  TQvlLocalSession& session = *GetLocalSessionByHdl(database.Handle());
  TQplUnitList units;
  // Comes first only to push the counting procedure into the second module, so the call has to
  // search past the first.
  units.Add({u"first.qpl", u"", u"", u"procedure Other\r\nendproc;\r\n"});
  // n is declared outside the procedure and so keeps its value after the call, where the test can
  // read it.
  units.Add({u"counting.qpl", u"", u"", u"vardef n: integer;\r\nprocedure CountTexts\r\nn := 0;\r\n"
                                        u"for each from Texts where Text > \"a\" do\r\nn := n + 1;\r\nnext;\r\n"
                                        u"endproc;\r\n"});
  session.CompileProgram(units, u"", u"");
  // Finds its database through the name "Procs", which is why the component was given one.
  TQvlTable table;
  table.SetDatabaseName(u"Procs");
  table.SetTableName(u"Texts");
  table.Open();
  platform::rtl::Variant out(int32_t{5});
  database.ExecuteProcedure(u"CountTexts", platform::rtl::Variant(), out);
  EXPECT_TRUE(out.IsEmpty());
  // The session hands out its program under a more general type; the modules are reached through
  // the concrete one.
  auto* program = dynamic_cast<TQPlProgram*>(session.QplProgram());
  ASSERT_NE(program, nullptr);
  const engine::TQvlDataType& integer = *engine::TQvlDataType::GetQuorvelPLDataType(kQvlTypeInt64);
  // Modules and variables count from 0: module 1 is the second unit, variable 0 is n. The value is
  // read through the 64-bit integer type.
  EXPECT_EQ(integer.GetInteger(*program->GetModule(1)->GetVariable(0)->GetDataValuePtr()), 2)
      << "the procedure of the second module ran over the table's rows";
  // A program is loaded here, so the failure comes from looking up the procedure and its text
  // follows the usual context.
  const String missing = MessageOf([&] { database.ExecuteProcedure(u"Nowhere", platform::rtl::Variant(), out); });
  EXPECT_EQ(missing,
            u"Executing procedure \"Nowhere\": Error while executing program. Exception: Procedure \"Nowhere\" not found.")
      << StringToUtf8(missing);
}

TEST_F(QvlDatabaseTest, PropertyDescriptions) {
  TQvlDatabase database;
  // A null list is accepted and ignored.
  database.GetPropertyDescriptions(nullptr);
  TStringList lines;
  database.GetPropertyDescriptions(&lines);
  // Lines are checked by position, so adding or moving a property changes the expected count and
  // indexes.
  ASSERT_EQ(lines.Count(), 16u);
  EXPECT_EQ(lines[0], u"TQvlDataBase.AutoDatabaseName=X");
  EXPECT_EQ(lines[2], u"TQvlDataBase.DatabaseName=Name der Datenbank");
  EXPECT_EQ(lines[15], u"TQvlDataBase.OnPassword=X");
}

TEST_F(QvlDatabaseTest, TheListHoldsEveryComponentAndAnAutomaticOneFreesItself) {
  // Counts are compared with this value, so components that exist already do not matter.
  const int32_t before = QvlDatabaseCount();
  {
    TQvlDatabase database;
    EXPECT_EQ(QvlDatabaseCount(), before + 1);
  }
  EXPECT_EQ(QvlDatabaseCount(), before);
  TQvlDatabase* automatic = TQvlDatabase::CreateAutomatic(u"Auto");
  EXPECT_TRUE(automatic->Automatic());
  EXPECT_EQ(automatic->Location(), u"Auto");
  EXPECT_EQ(QvlDatabaseCount(), before + 1);
  platform::data::TComponent client;
  automatic->RegisterClient(&client);
  // The last client leaving frees the component; the pointer must not be used after this line.
  automatic->UnRegisterClient(&client);
  EXPECT_EQ(QvlDatabaseCount(), before) << "no data set remained";
  // Without a client nothing triggers that release, so this one is left to the library scope of
  // the fixture.
  TQvlDatabase::CreateAutomatic(u"Left");
  EXPECT_EQ(QvlDatabaseCount(), before + 1);
}

// Uses no fixture, because the library must start and end inside the test for the list to be seen
// after shutdown.
TEST(QvlDatabaseStartupTest, TheLastStartupStepMakesAndFreesTheList) {
  const auto steps = QvlStartupSteps();
  ASSERT_EQ(steps.size(), 25u);
  EXPECT_EQ(String(steps[24].Unit), u"QvlDataSet");
  EXPECT_FALSE(steps[24].Pending);
  {
    TQvlEngineLibraryScope library;
    // No client ever registers, so only the end of the list can free it.
    TQvlDatabase::CreateAutomatic(u"Left");
    EXPECT_EQ(QvlDatabaseCount(), 1);
  }
  // The automatic component went with the list.
  EXPECT_EQ(QvlDatabaseCount(), 0);
}

}  // namespace database_test
}  // namespace
}  // namespace engine::components
