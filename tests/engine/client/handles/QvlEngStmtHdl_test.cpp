// Statement handles of the started library: positions in the statement
// list, a deleted position, the session of a statement, and a shut-down
// with a statement, its result relation and a calculated column still open.
#include <gtest/gtest.h>

#include <memory>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/sql/exec/QvlStatement.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "tests/engine/tables/access/CursorFixture.h"

namespace engine {
namespace {
namespace stmt_hdl {

using catalog_test::TFolder;
using cursor_core_test::AppendOrder;

// The text is converted to UTF-8 because gtest's failure stream takes narrow strings, while the
// session's services hold the message in the library's own string type.
std::string LastError(TQvlLocalSession& Session) {
  return platform::rtl::StringToUtf8(Session.Services()->LastErrorMsg());
}

// A started library with one local session on a directory database whose
// "Orders" holds Menge 1, 2, 3; nothing is closed before the shut-down.
class QvlEngStmtHdlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QvlEngineStartup();
    auto owned = std::make_unique<TQvlLocalSession>();
    // The raw pointer is read before the move, since `owned` is null afterwards; Session stays a
    // non-owning pointer.
    Session = owned.get();
    SessHdl = GlobalSessionList().AddSession(std::move(owned));
    ASSERT_EQ(SessHdl, 1);
    Session->Initialize(SessHdl);
    ASSERT_EQ(Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, Db, TQvlManagementLevel::tmlUnmanaged,
                                      TQvlEncryptionMethod::temNone, String()),
              0);
    Session->Catalog()->SetLocation(Db);
    ASSERT_EQ(Session->OpenDb(), 0) << LastError(*Session);
    ASSERT_EQ(catalog_test::CreateOrders(*Session->Catalog(), u"Orders"), 0) << LastError(*Session);
    const int16_t idx = Session->Catalog()->TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
    ASSERT_GT(idx, 0);
    // The factory receives the handle chosen for the cursor, so the cursor is built knowing its
    // own number.
    TableHdl = CreateTableCursor([&](int32_t Hdl) {
      return std::make_unique<TQvlCursor>(Hdl, *Session, static_cast<TQvlRltnIdx>(idx), u"Orders");
    });
    ASSERT_EQ(TableHdl, 1);
    for (int32_t menge = 1; menge <= 3; ++menge)
      ASSERT_EQ(AppendOrder(*GetCursorOfTableHdl(TableHdl), u"N", menge), 0) << LastError(*Session);
  }

  // gtest calls this even when an ASSERT in SetUp failed. In the shut-down test it ends the second
  // start-up, not the first.
  void TearDown() override { QvlEngineShutdown(); }

  // A statement on the session's catalog, executed: its handle.
  int32_t AddQuery(const String& Text) {
    // EXPECT is used because ASSERT cannot return from a function with a result. A failed step
    // therefore doesn't stop the helper: the statement is still added and a handle comes back.
    auto statement = std::make_unique<TQvlStatement>(Session->Catalog());
    EXPECT_EQ(statement->SetText(Text), 0) << LastError(*Session);
    EXPECT_EQ(statement->Prepare(), 0) << LastError(*Session);
    EXPECT_GE(statement->Execute(), 0) << LastError(*Session);
    return GlobalStmtList().Add(std::move(statement), SessHdl);
  }

  TFolder Folder;
  // Db must stay below Folder: members are initialised in declaration order, and this initialiser
  // reads Folder.Dir.
  const String Db = Folder.Dir + u"db";
  TQvlLocalSession* Session = nullptr;
  int16_t SessHdl = 0;
  int32_t TableHdl = 0;
};

TEST_F(QvlEngStmtHdlTest, StatementHandlesArePositionsThatNeverMove) {
  const int32_t first = AddQuery(u"SELECT Name FROM Orders");
  const int32_t second = AddQuery(u"SELECT Menge FROM Orders");
  ASSERT_EQ(first, 1);
  ASSERT_EQ(second, 2);
  EXPECT_EQ(ClassifyStmtHdl(first), 1);
  EXPECT_EQ(ClassifyStmtHdl(3), -1) << "beyond the end of the list";
  EXPECT_EQ(GetSessionHdlOfStmtHdl(second), SessHdl);

  ASSERT_TRUE(GlobalStmtList().Delete(first));
  EXPECT_EQ(ClassifyStmtHdl(first), -1);
  // Both callbacks return 0, so -104 can only come from the dispatcher itself, which shows that
  // neither callback's answer was used.
  const auto reached = [](auto&) -> int16_t { return 0; };
  EXPECT_EQ((DispatchStmtHdl<int16_t>(first, reached, reached)), -104) << "a deleted position";
  EXPECT_EQ(ClassifyStmtHdl(second), 1) << "the other statement keeps its handle";
  EXPECT_EQ(AddQuery(u"SELECT Name FROM Orders"), 1) << "the lowest free position is taken again";

  // No statement was added under the next session handle, so the count is 0 and both statements
  // survive for the following call.
  EXPECT_EQ(DeleteStatementsOfSession(static_cast<int16_t>(SessHdl + 1)), 0);
  // The two are the statement that refilled position 1 and the one that stayed at position 2.
  EXPECT_EQ(DeleteStatementsOfSession(SessHdl), 2);
  EXPECT_EQ(ClassifyStmtHdl(1), -1);
  EXPECT_EQ(ClassifyStmtHdl(2), -1);
}

TEST_F(QvlEngStmtHdlTest, ShutDownWithAStatementItsResultAndACalculatedColumnOpen) {
  const int32_t hdl = AddQuery(u"SELECT Name, Menge * 2 AS Doppelt FROM Orders");
  ASSERT_EQ(hdl, 1);
  const TQvlRltnIdx result = GetStatementOfStmtHdl(hdl)->ResultRltnIdx();
  ASSERT_GT(result, 0);
  // The result index counts only within the session's catalog; combined with the session handle it
  // becomes a handle for the global relation list.
  const int16_t rltnHdl = TRelationList::CalcRltnHdl(SessHdl, result);
  EXPECT_EQ(ClassifyRltnHdl(rltnHdl), 1);
  EXPECT_EQ(GlobalRelationList().GetRelation(rltnHdl)->RecordCount(), 3);

  // Everything is still open; a new start-up finds the posted rows.
  QvlEngineShutdown();
  // From here on the test uses only saved numbers and Db, and reaches the catalog through a new
  // session instead of the Session pointer from SetUp.
  QvlEngineStartup();
  EXPECT_EQ(ClassifyStmtHdl(hdl), -1);
  EXPECT_EQ(ClassifyTableHdl(TableHdl), -1);
  const int16_t again = QvlCreateSession(nullptr);
  // Handle 1 is given out again, so the earlier session no longer holds its place in the list.
  ASSERT_EQ(again, 1);
  ASSERT_EQ(QvlSessOpenDb(again, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
  TQvlCatalog& catalog = *GetLocalSessionByHdl(again)->Catalog();
  const int16_t idx = catalog.TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(idx, 0);
  // The count comes from a newly opened catalog, so the three rows appended in SetUp must have
  // reached the directory although the test closed nothing itself.
  EXPECT_EQ(catalog.Relations(static_cast<TQvlRltnIdx>(idx))->RecordCount(), 3);
}

}  // namespace stmt_hdl
}  // namespace
}  // namespace engine
