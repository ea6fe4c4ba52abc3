// Every negative answer of a table function leaves its reason as the
// session's last error: a table of failing calls, made on every kind of
// table handle (a base table, a link table, and query results of each
// cursor type over a whole table and over a selection).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/tables/access/QvlCursor.h"
#include "tests/engine/client/handles/HandleTestSupport.h"
#include "tests/engine/tables/access/CursorFixture.h"

namespace engine {
namespace {
namespace eng_last_error {

// A call on a table handle and what it is about.
struct TTableCall {
  // Names the call in the failure messages, since a failed check inside the loops would otherwise
  // not tell which entry of the table it was.
  const char* What;
  // Takes the table handle and returns the function's own result. The test reads a result below
  // zero as a failure and zero or more as success.
  std::function<int32_t(int32_t)> Call;
};

// A kind of table handle and the handle.
struct THandleKind {
  std::string Name;
  // Handles() expects every handle to be above zero, so the default of 0 stands for no handle.
  int32_t Hdl = 0;
};

// The fixture gives each test a fresh table Orders with three rows and an index ByName, open under
// OrdersRltn. The session and the catalog come from the base class. Tests make their own table
// handles, because the one that fills the rows is deleted again in SetUp.
class QvlEngLastErrorTest : public handles_test::HandleDatabaseTest {
 protected:
  void SetUp() override {
    HandleDatabaseTest::SetUp();
    // An ASSERT that fails in the base SetUp only leaves that function, so without this check the
    // lines below would run without a usable session.
    if (HasFatalFailure()) return;
    ASSERT_EQ(catalog_test::CreateOrders(Catalog(), u"Orders"), 0);
    OrdersRltn = QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0);
    ASSERT_GT(OrdersRltn, 0);
    // Several calls of the first test name ByName, so the index has to exist before a handle is
    // made.
    ASSERT_EQ(QvlRltnCreateIndex(OrdersRltn, u"ByName", u"Name", true, 100, nullptr), 0);
    const int32_t hdl = QvlTableCreate(OrdersRltn, u"Orders");
    ASSERT_GT(hdl, 0);
    TQvlCursor& cursor = *GetCursorOfTableHdl(hdl);
    // The amounts matter to the selection in Handles(): "Menge > 10" leaves out a with its 10 and
    // keeps b and c, so the selection differs from the whole table and still has a first row.
    const std::pair<const char16_t*, int32_t> rows[] = {{u"a", 10}, {u"b", 20}, {u"c", 30}};
    for (const auto& [name, menge] : rows) ASSERT_EQ(cursor_core_test::AppendOrder(cursor, name, menge), 0);
    ASSERT_EQ(QvlTableDelete(hdl), 0);
  }

  // A table handle of every kind, each on its first row.
  std::vector<THandleKind> Handles() {
    // The ASSERT macros need a function that returns void, so this one checks with EXPECT and
    // carries on after a failure. The result is eight handles: the base table, two queries in
    // three cursor types each, and the link table.
    std::vector<THandleKind> handles;
    handles.push_back({"base table", QvlTableCreate(OrdersRltn, u"Orders")});
    for (const char16_t* sql : {u"SELECT * FROM Orders", u"SELECT * FROM Orders WHERE Menge > 10"}) {
      for (const int16_t type : {int16_t{0}, int16_t{1}, int16_t{2}}) {
        const std::string name = "cursor type " + std::to_string(type) + " on " + platform::rtl::StringToUtf8(sql);
        const int32_t stmt = QvlSessCreateStatement(SessHdl);
        EXPECT_EQ(QvlStmtSetSqlText(stmt, sql), 0) << name;
        EXPECT_EQ(QvlStmtPrepare(stmt, type), 0) << name;
        // Any answer of zero or more counts as success here, unlike the two steps before, which
        // must answer exactly 0.
        EXPECT_GE(QvlStmtExecute(stmt), 0) << name;
        handles.push_back({name, QvlStmtCreateResultTableHdl(stmt)});
      }
    }
    // The links of a record of T (a Relation column to Orders), one link.
    TQvlColumnDefs columns;
    catalog_test::AddRecordId(columns, u"Id");
    catalog_test::AddRelation(columns, u"Teile", u"Orders");
    EXPECT_EQ(Catalog().CreateTable(u"T", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, columns, nullptr,
                                    nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
              0);
    const int32_t owner = QvlTableCreate(QvlSessOpenTable(SessHdl, u"T", nullptr, 15, 1, 0), u"T");
    // The record has to be appended and confirmed before the link table is made, because the links
    // belong to the record that the owner handle stands on.
    EXPECT_EQ(QvlTableAppend(owner), 0);
    EXPECT_EQ(QvlTableAppendConfirm(owner), 0);
    const int32_t links = QvlTableCreateRelTable(owner, nullptr, u"Teile");
    // The old record is given as 0, so nothing is replaced and a link to record 2 is added. The
    // refresh then has to answer 1.
    EXPECT_EQ(QvlTableChangeRelEntry(links, 1, 0, 2), 0);
    EXPECT_EQ(QvlTableRefresh(links, false), 1);
    // The link table must stay the last entry: the first test fetches it with kinds.back().
    handles.push_back({"link table", links});
    for (const THandleKind& kind : handles) {
      EXPECT_GT(kind.Hdl, 0) << kind.Name;
      // An answer of 1 shows that there is a row to stand on. An empty result would make calls
      // fail for want of a row and not for the reason their entry names.
      EXPECT_EQ(QvlTableFirst(kind.Hdl), 1) << kind.Name;
    }
    return handles;
  }

  // The last error is kept in the session's services, so clearing and reading it here acts on the
  // same state that the table functions write to.
  TQvlServices& Services() { return *GetLocalSessionByHdl(SessHdl)->Services(); }

  // The open Orders table, from which the tests make their handles. SetUp asserts that it is above
  // zero.
  int16_t OrdersRltn = 0;
};

TEST_F(QvlEngLastErrorTest, EveryNegativeAnswerLeavesItsMessage) {
  // One byte, always passed with a size of 1, is too short for a record of Orders. The lambdas
  // capture it by reference, which holds because they run only within this test.
  std::vector<uint8_t> small(1, 0);
  TQvlFieldSpec spec{};
  // Hides the output argument that QvlTableLocateRec2 takes, as only the result code matters to
  // the table of calls.
  const auto locate = [&](int32_t Hdl, const char16_t* Index, const void* Record) {
    bool exact = true;
    return QvlTableLocateRec2(Hdl, Index, Record, 1, &exact);
  };
  // Each call fails on some kinds at least; a call that succeeds on a kind
  // is not asked for a message there.
  const std::vector<TTableCall> calls = {
      {"SetIndex of an unknown index", [](int32_t H) { return QvlTableSetIndex(H, u"Nowhere", false); }},
      {"SetIndex ByName", [](int32_t H) { return QvlTableSetIndex(H, u"ByName", false); }},
      {"SetIndex sys_Primary", [](int32_t H) { return QvlTableSetIndex(H, u"sys_Primary", false); }},
      {"SetIndex sys_Inr", [](int32_t H) { return QvlTableSetIndex(H, u"sys_Inr", false); }},
      {"SetIndex sys_Id", [](int32_t H) { return QvlTableSetIndex(H, u"sys_Id", false); }},
      {"SetSortOrder of an unknown column", [](int32_t H) { return QvlTableSetSortOrder(H, u"Nowhere"); }},
      {"SetRange without keys", [](int32_t H) { return QvlTableSetRange(H, nullptr, nullptr, 0, 1, 1); }},
      {"GetRecord into a small buffer",
       [&](int32_t H) {
         int32_t recNo = 0;
         return QvlTableGetRecord(H, small.data(), 1, &recNo);
       }},
      {"SetRecord from a small buffer", [&](int32_t H) { return QvlTableSetRecord(H, small.data(), 1); }},
      {"GetFieldSpec without a record", [](int32_t H) { return QvlTableGetFieldSpec(H, 1, nullptr); }},
      {"GetFieldSpec of field 99", [&](int32_t H) { return QvlTableGetFieldSpec(H, 99, &spec); }},
      {"GetFieldSpecs without records", [](int32_t H) { return QvlTableGetFieldSpecs(H, nullptr, 0); }},
      {"GetDataType of field 99", [](int32_t H) { return QvlTableGetDataType(H, 99); }},
      {"GetEnumValue of field 99", [](int32_t H) { return QvlTableGetEnumValue(H, 99, u"x"); }},
      {"GetUsage without a record", [](int32_t H) { return QvlTableGetUsage(H, nullptr); }},
      {"SetRecNo 99", [](int32_t H) { return QvlTableSetRecNo(H, 99); }},
      {"SetSequenceNo 99", [](int32_t H) { return QvlTableSetSequenceNo(H, 99); }},
      {"MoveBy 99", [](int32_t H) { return QvlTableMoveBy(H, 99); }},
      {"GotoMark without marks", [](int32_t H) { return QvlTableGotoMark(H, 1, true); }},
      {"CompareBookmarks by an unknown index", [](int32_t H) { return QvlTableCompareBookmarks(H, u"Nowhere", 1, 2); }},
      {"CompareBookmarks by sys_Inr",
       [](int32_t H) {
         // The handle is first put on ByName, so that where this succeeds the comparison names
         // another index than the current one. The answer of this step is ignored; only the
         // comparison's is returned.
         QvlTableSetIndex(H, u"ByName", false);
         return QvlTableCompareBookmarks(H, u"sys_Inr", 1, 2);
       }},
      {"AppendConfirm without an append", [](int32_t H) { return QvlTableAppendConfirm(H); }},
      {"EditConfirm without an edit", [](int32_t H) { return QvlTableEditConfirm(H); }},
      {"SetNextRecordId", [](int32_t H) { return QvlTableSetNextRecordId(H, 1, 5); }},
      {"SetAutoNo", [](int32_t H) { return QvlTableSetAutoNo(H, 5); }},
      {"InitGetBlob of a text field",
       [](int32_t H) {
         uint16_t type = 0;
         return QvlTableInitGetBlob(H, 1, -1, &type);
       }},
      {"PerformGetBlob without InitGetBlob", [&](int32_t H) { return QvlTablePerformGetBlob(H, small.data(), 1); }},
      {"SetBlob without an edit", [&](int32_t H) { return QvlTableSetBlob(H, 1, small.data(), 1); }},
      {"SetSQLFilter of a broken condition", [](int32_t H) { return QvlTableSetSQLFilter(H, u"Name = ((", 0, false); }},
      {"MarkFullText without a search", [](int32_t H) { return QvlTableMarkFullText(H, nullptr, false, nullptr); }},
      {"LocateRec2 by an unknown index", [&](int32_t H) { return locate(H, u"Nowhere", small.data()); }},
      {"LocateRec2 by ByName without a record", [&](int32_t H) { return locate(H, u"ByName", nullptr); }},
      {"LocateRec2 by sys_Primary", [&](int32_t H) { return locate(H, u"sys_Primary", small.data()); }},
      {"LocateRec3 of a broken condition", [](int32_t H) { return QvlTableLocateRec3(H, u"Name = ((", 0); }},
      {"FindLinkedRecordId of a text field",
       [](int32_t H) {
         int16_t kind = 0;
         return QvlTableFindLinkedRecordId(H, 1, u"x", &kind);
       }},
      {"GetLinkInfo1 of a text field",
       [](int32_t H) {
         char16_t text[8] = {};
         return QvlTableGetLinkInfo1(H, 1, 1, text, 7);
       }},
      {"Link to an unknown master", [](int32_t H) { return QvlTableLink(H, 99, 1, u"Nowhere", nullptr); }},
      {"Replace by a broken condition",
       [](int32_t H) { return QvlTableReplace(H, u"Name = ((", u"Menge = 1", nullptr, false); }},
      {"CreateRelTable of an unknown column", [](int32_t H) { return QvlTableCreateRelTable(H, nullptr, u"Nowhere"); }},
      {"Edit after the last row",
       [](int32_t H) {
         // Going to the last row and one further leaves no row to edit. The answers of both moves
         // are ignored.
         QvlTableLast(H);
         QvlTableMoveBy(H, 1);
         return QvlTableEdit(H);
       }},
      {"AppendDuplicate", [](int32_t H) { return QvlTableAppendDuplicate(H); }},
  };
  // Messages are checked only for negative answers, so without this count the test would pass even
  // if no call failed.
  int32_t negatives = 0;
  // The handles are made once and shared by all calls, which is why each call has to be cleaned up
  // after.
  const std::vector<THandleKind> kinds = Handles();
  for (const THandleKind& kind : kinds) {
    for (const TTableCall& call : calls) {
      // Cleared before each call, so that a reason left by an earlier call or by the clean-up
      // below cannot pass for this one's.
      Services().ClearLastError();
      const int32_t rc = call.Call(kind.Hdl);
      if (rc < 0) {
        ++negatives;
        EXPECT_NE(Services().LastErrorCode(), 0) << kind.Name << ": " << call.What << " answered " << rc;
        EXPECT_FALSE(Services().LastErrorMsg().empty()) << kind.Name << ": " << call.What;
      }
      // Whatever a call started is given up, so that the next starts afresh.
      QvlTableAppendCancel(kind.Hdl);
      QvlTableEditCancel(kind.Hdl);
      // A null condition takes off a filter that a call may have set; going to the first row then
      // restores the position Handles() left.
      QvlTableSetSQLFilter(kind.Hdl, nullptr, 0, false);
      QvlTableFirst(kind.Hdl);
    }
  }
  // 41 calls on 8 kinds give 328 answers, so at most 77 of them may succeed. Adding or removing a
  // call or a kind shifts this balance.
  EXPECT_GT(negatives, 250) << "the calls fail on most kinds";

  // A link that is not there: the record is not found.
  const int32_t links = kinds.back().Hdl;
  Services().ClearLastError();
  // Only record 2 is linked, so there is no link to 8 that could be changed to 9. The result is
  // -11, while the services hold the engine's own code, 19.
  EXPECT_EQ(QvlTableChangeRelEntry(links, 1, 8, 9), -11);
  EXPECT_EQ(Services().LastErrorCode(), 19);
}

// A negative answer for which the engine recorded a reason keeps that
// reason; one without gets the text of its result, and an end of the rows
// is the engine's "Record not found".
TEST_F(QvlEngLastErrorTest, TheRecordedReasonStaysAndOtherwiseTheResultIsTheMessage) {
  const int32_t hdl = QvlTableCreate(OrdersRltn, u"Orders");
  ASSERT_GT(hdl, 0);
  int16_t code = 0;
  // The size passed below is 255, one less than the buffer, which leaves room for the terminating
  // zero.
  char16_t text[256] = {};
  // The result and the reason are separate numbers: the call answers -16, while the session
  // reports -36 with a text that names the index.
  EXPECT_EQ(QvlTableSetIndex(hdl, u"Nowhere", false), -16);
  // This has to be an ASSERT, since after a failed read code and text could still hold the values
  // of an earlier one.
  ASSERT_EQ(QvlSessGetLastError(SessHdl, &code, text, 255), 0);
  EXPECT_EQ(code, -36);
  EXPECT_EQ(std::u16string(text), u"Index \"Nowhere\" was not found or is invalid");

  // The error is not cleared in between, so reading -135 here also shows that a newer failure
  // replaces the older reason.
  EXPECT_EQ(QvlTableGetDataType(hdl, 99), -10);
  ASSERT_EQ(QvlSessGetLastError(SessHdl, &code, text, 255), 0);
  EXPECT_EQ(code, -135);
  EXPECT_EQ(std::u16string(text), u"Unknown table column");

  EXPECT_EQ(QvlTableLast(hdl), 1);
  EXPECT_EQ(QvlTableMoveBy(hdl, 1), -11);
  ASSERT_EQ(QvlSessGetLastError(SessHdl, &code, text, 255), 0);
  // The services hold this code as 19, as the link check in the test above shows; read through
  // QvlSessGetLastError it comes out negative.
  EXPECT_EQ(code, -19);
  EXPECT_EQ(std::u16string(text), u"Record not found");

  // A position is a value, not a failure: nothing is recorded for the
  // position of a handle on no row.
  ASSERT_EQ(catalog_test::CreateOrders(Catalog(), u"Leer"), 0);
  const int32_t fresh = QvlTableCreate(QvlSessOpenTable(SessHdl, u"Leer", nullptr, 15, 0, 0), u"Leer");
  // Needed because the "Record not found" of the move above is still recorded and would fail the
  // check for 0.
  Services().ClearLastError();
  // The -1 means no row. It is below zero like a failure, so a general rule that records a message
  // for every negative result must leave this function out.
  EXPECT_EQ(QvlTableGetRecNo(fresh), -1);
  EXPECT_EQ(Services().LastErrorCode(), 0);
  EXPECT_EQ(QvlTableDelete(fresh), 0);
  EXPECT_EQ(QvlTableDelete(hdl), 0);
}

}  // namespace eng_last_error
}  // namespace
}  // namespace engine
