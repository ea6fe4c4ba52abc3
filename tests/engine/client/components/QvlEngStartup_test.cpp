// The engine library's start-up and shut-down: the step table, what exists
// right after start-up, and a shut-down with everything still open
// followed by a new start-up in the same process.
#include <gtest/gtest.h>

#include <memory>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngFrame.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/components/QvlEngStartup.h"
#include "tests/engine/tables/access/CursorFixture.h"

namespace engine {
namespace {
namespace startup {

using catalog_test::TFolder;
using cursor_core_test::AppendOrder;

// The call is told 200 characters while the zeroed buffer has 256, so the text is terminated even
// if all 200 are filled. The return value must be 0 for unknown codes too.
std::u16string ErrorMsg(int32_t Code) {
  char16_t buffer[256] = {};
  EXPECT_EQ(QvlGetErrorMsg(Code, buffer, 200), 0);
  return buffer;
}

// The count of started steps belongs to the whole process, so this test needs every earlier one to
// have shut the library down again; it expects 0 before it starts.
TEST(QvlEngStartupTest, TheStepTableRunsInOrderAndShutsDownInReverse) {
  const auto steps = QvlStartupSteps();
  ASSERT_EQ(steps.size(), 25u);
  for (size_t i = 0; i < steps.size(); ++i) {
    // Step numbers start at 1 and have no gaps, so the entry at index 20 checked below is step 21.
    EXPECT_EQ(steps[i].No, static_cast<int16_t>(i + 1));
    EXPECT_NE(steps[i].Startup, nullptr);
    EXPECT_NE(steps[i].Shutdown, nullptr);
    EXPECT_FALSE(steps[i].Pending) << "every unit is built: " << i + 1;
  }
  EXPECT_EQ(std::u16string(steps[20].Unit), u"QvlEng");
  EXPECT_EQ(QvlStartedSteps(), 0);
  {
    TQvlEngineLibraryScope library;
    EXPECT_EQ(QvlStartedSteps(), 25);
    {
      // Scopes nest: the inner one finds the library running and its end must not shut it down.
      // Only the end of the outer scope brings the count back to 0.
      TQvlEngineLibraryScope nested;
      EXPECT_EQ(QvlStartedSteps(), 25);
    }
    EXPECT_EQ(QvlStartedSteps(), 25) << "a nested end leaves the library started";
    EXPECT_EQ(ClassifyTableHdl(1), -1);
  }
  EXPECT_EQ(QvlStartedSteps(), 0);
  // After shut-down the accessor raises, whereas in a started library it returns a list that may
  // be empty.
  EXPECT_THROW(GlobalStmtList(), EQvlEngine) << "the statement list is gone";
}

TEST(QvlEngStartupTest, RightAfterStartUpTextsAndHandlesAreReady) {
  TQvlEngineLibraryScope library;
  for (const TEngErrorMsg& entry : EngErrorMsgs()) EXPECT_EQ(ErrorMsg(entry.Error), entry.Msg) << entry.Error;
  for (const int32_t unknown : {1, -4, -99}) EXPECT_EQ(ErrorMsg(unknown), u"Unknown error") << unknown;

  // ASSERT stops at the first wrong handle, so one fault does not print a failure for every handle
  // in the range.
  for (int32_t hdl = -1; hdl <= kQvlMaxLocalTableHdl; ++hdl) ASSERT_EQ(ClassifyTableHdl(hdl), -1) << hdl;
  for (const int32_t hdl : {0, -1, 1, 65535}) EXPECT_EQ(ClassifyStmtHdl(hdl), -1) << hdl;
  // Handles of a remote session whose session number holds none.
  EXPECT_EQ(ClassifyTableHdl(65536), -1);
  EXPECT_EQ(ClassifyStmtHdl(65536), -1);
  // This stands in for both targets of a dispatch. Being called is a failure in itself, and its
  // result 0 differs from the expected codes as well.
  const auto unreached = [](auto&) -> int16_t {
    ADD_FAILURE() << "no object may be reached";
    return 0;
  };
  // An unresolved table handle gives -101 and an unresolved statement handle -104, for a remote
  // number such as 65536 as well as for a local one such as 0 or 7.
  EXPECT_EQ((DispatchTableHdl<int16_t>(65536, unreached, unreached)), -101);
  EXPECT_EQ((DispatchStmtHdl<int16_t>(65536, unreached, unreached)), -104);
  EXPECT_EQ((DispatchTableHdl<int16_t>(0, unreached, unreached)), -101);
  EXPECT_EQ((DispatchStmtHdl<int16_t>(7, unreached, unreached)), -104);
  EXPECT_EQ(GlobalStmtList().Count(), 0);

  // A session can be registered: the first one gets handle 1.
  EXPECT_EQ(GlobalSessionList().AddSession(std::make_unique<TQvlLocalSession>()), 1);
}

// A local session registered in the session list, left open for shut-down.
TQvlLocalSession& NewSession() {
  auto owned = std::make_unique<TQvlLocalSession>();
  // The reference is taken before the pointer is moved into the list. Moving a unique_ptr leaves
  // the object where it is, so the reference holds until the list frees the session.
  TQvlLocalSession& session = *owned;
  const int16_t hdl = GlobalSessionList().AddSession(std::move(owned));
  EXPECT_GT(hdl, 0);
  // Initialize takes the handle that the list has just given out, so registration has to come
  // first.
  session.Initialize(hdl);
  return session;
}

int16_t OpenDb(TQvlLocalSession& Session, const String& Location) {
  Session.Catalog()->SetLocation(Location);
  return Session.OpenDb();
}

std::string LastError(TQvlLocalSession& Session) {
  return platform::rtl::StringToUtf8(Session.Services()->LastErrorMsg());
}

// Creates the database with "Orders" and opens a table handle on it.
int32_t CreateDbWithTableHandle(TQvlLocalSession& Session, TQvlDatabaseType Type, const String& Db) {
  // The checks in this helper are EXPECT, because the ASSERT macros work only in functions that
  // return void.
  EXPECT_EQ(Session.CreateDatabase(Type, Db, TQvlManagementLevel::tmlUnmanaged, TQvlEncryptionMethod::temNone,
                                   String()),
            0);
  EXPECT_EQ(OpenDb(Session, Db), 0) << LastError(Session);
  EXPECT_EQ(catalog_test::CreateOrders(*Session.Catalog(), u"Orders"), 0) << LastError(Session);
  const int16_t idx = Session.Catalog()->TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
  EXPECT_GT(idx, 0) << LastError(Session);
  // CreateTableCursor chooses the handle and passes it to the factory, since a cursor needs its
  // handle when it is built.
  return CreateTableCursor([&](int32_t Hdl) {
    return std::make_unique<TQvlCursor>(Hdl, Session, static_cast<TQvlRltnIdx>(idx), u"Orders");
  });
}

int32_t RowsIn(TQvlLocalSession& Session, const String& Db) {
  EXPECT_EQ(OpenDb(Session, Db), 0) << LastError(Session);
  const int16_t idx = Session.Catalog()->TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
  EXPECT_GT(idx, 0) << LastError(Session);
  // A failed open gives no usable relation index, so -1 is returned and the caller's comparison
  // fails without touching the catalog.
  return idx > 0 ? Session.Catalog()->Relations(static_cast<TQvlRltnIdx>(idx))->RecordCount() : -1;
}

TEST(QvlEngStartupTest, ShutDownFreesWhatIsStillOpenAndARestartFindsThePostedRows) {
  TFolder folder;
  const String dirDb = folder.Dir + u"dirdb";
  const String fileDb = folder.Dir + u"filedb";
  QvlEngineStartup();
  {
    // The sessions are held by reference inside this block only, so nothing can use them after the
    // shut-down has freed them.
    TQvlLocalSession& dir = NewSession();
    TQvlLocalSession& single = NewSession();
    const int32_t dirHdl = CreateDbWithTableHandle(dir, TQvlDatabaseType::dbtDbDirectory, dirDb);
    const int32_t fileHdl = CreateDbWithTableHandle(single, TQvlDatabaseType::dbtSingleFile, fileDb);
    ASSERT_EQ(dirHdl, 1);
    ASSERT_EQ(fileHdl, 2);
    EXPECT_EQ(ClassifyTableHdl(dirHdl), 1);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(AppendOrder(*GetCursorOfTableHdl(dirHdl), u"D", 10 + i), 0) << LastError(dir);
      ASSERT_EQ(AppendOrder(*GetCursorOfTableHdl(fileHdl), u"F", 20 + i), 0) << LastError(single);
    }
    // An edit under way is cancelled by the shut-down, not posted.
    ASSERT_EQ(GetCursorOfTableHdl(dirHdl)->Append(), 0);
  }
  QvlEngineShutdown();
  EXPECT_EQ(QvlStartedSteps(), 0);

  QvlEngineStartup();
  {
    EXPECT_EQ(ClassifyTableHdl(1), -1);
    EXPECT_EQ(ClassifyTableHdl(2), -1);
    TQvlLocalSession& again = NewSession();
    EXPECT_EQ(again.Services()->SessionHdl(), 1) << "the first session gets handle 1 again";
    // Three rows were posted to this table before the shut-down; had the open Append been posted
    // too, there would be four.
    EXPECT_EQ(RowsIn(again, dirDb), 3);
    // The session opens one database after the other, so the first is closed before the location
    // changes.
    ASSERT_EQ(again.CloseDb(), 0);
    // The database was created as "filedb"; here its location is given with the file's extension.
    EXPECT_EQ(RowsIn(again, fileDb + u".qvld"), 3);
  }
  QvlEngineShutdown();
}

}  // namespace startup
}  // namespace
}  // namespace engine
