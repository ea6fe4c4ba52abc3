// Table functions of the handle interface over a table with a unique index:
// handle slots, editing, filters, marks, ranges, locating, bookmark
// comparison, buffer sizes, locks of another process and link tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/storage/files/QvlLocks.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "platform/os/Thread.h"
#include "tests/engine/client/handles/HandleTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace engine {
namespace {
namespace eng_table {

// Drives table handles through the exported functions, on a two-column table whose Name is
// uniquely indexed and whose Menge is not. Rows travel as raw buffers laid out by the relation:
// OrderRecord fills one, QvlTableSetRecord passes it between an append or edit and its confirm,
// and Menge and Walk read it back. The handle's current position, access order, filter, range and
// marks carry over from call to call, so the order of steps within a test matters. The last test
// leaves the fixture and uses a second process for lock conflicts.
constexpr int16_t kName = 1;
constexpr int16_t kMenge = 2;

// A record buffer of the relation with both columns set.
std::vector<uint8_t> OrderRecord(TQvlRelation& Relation, const String& Name, int32_t Menge) {
  // InitRecord runs before the setters so that they work on an initialised record. Range and
  // locate tests pass a dummy Name or Menge when the index in question covers just the other
  // column.
  std::vector<uint8_t> record(static_cast<size_t>(Relation.RecordSize()), 0);
  Relation.InitRecord(record.data(), false);
  Relation.SetWideString(record.data(), kName, Name, false);
  Relation.SetInt32(record.data(), kMenge, Menge, false);
  return record;
}

class QvlEngTableTest : public handles_test::HandleDatabaseTest {
 protected:
  void SetUp() override {
    HandleDatabaseTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so without this check the
    // lines below would run on a session that may not exist.
    if (HasFatalFailure()) return;
    ASSERT_EQ(catalog_test::CreateOrders(Catalog(), u"Orders"), 0);
    RltnHdl = QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0);
    ASSERT_GT(RltnHdl, 0);
    // ByName is the unique index that refuses the second "a" in the append test.
    ASSERT_EQ(QvlRltnCreateIndex(RltnHdl, u"ByName", u"Name", true, 100, nullptr), 0);
    ASSERT_EQ(QvlRltnCreateIndex(RltnHdl, u"ByMenge", u"Menge", false, 100, nullptr), 0);
    Hdl = QvlTableCreate(RltnHdl, u"Orders");
    ASSERT_GT(Hdl, 0);
  }

  void TearDown() override {
    // Hdl is 0 when SetUp stopped early or when a test has already deleted the handle itself.
    if (Hdl > 0) QvlTableDelete(Hdl);
  }

  TQvlRelation& Rel() { return *GlobalRelationList().GetRelation(RltnHdl); }
  // Passed as the length of buffers that OrderRecord sized by the relation, so the two sizes have
  // to agree.
  int32_t Size() { return QvlTableGetRecordSize(Hdl); }

  // The first failing step's code is returned. A failed confirm leaves the append pending until
  // QvlTableAppendCancel, as the duplicate test shows, so a caller that goes on after a failure
  // has to cancel.
  int16_t Append(const String& Name, int32_t Menge) {
    if (const int16_t rc = QvlTableAppend(Hdl); rc != 0) return rc;
    const std::vector<uint8_t> record = OrderRecord(Rel(), Name, Menge);
    if (const int16_t rc = QvlTableSetRecord(Hdl, record.data(), Size()); rc != 0) return rc;
    return QvlTableAppendConfirm(Hdl);
  }

  // Record numbers 1..5: e 50, a 10, d 40, b 20, c 30.
  void AppendFive() {
    // The rows are appended out of order, so record order (50, 10, 40, 20, 30) differs from index
    // order and a test can see which one is in use.
    ASSERT_EQ(Append(u"e", 50), 0);
    ASSERT_EQ(Append(u"a", 10), 0);
    ASSERT_EQ(Append(u"d", 40), 0);
    ASSERT_EQ(Append(u"b", 20), 0);
    ASSERT_EQ(Append(u"c", 30), 0);
  }

  // Reads the current row; -1 stands for a failed read and is not used as an amount in these
  // tests.
  int32_t Menge() {
    std::vector<uint8_t> record(static_cast<size_t>(Size()));
    int32_t recNo = 0;
    if (QvlTableGetRecord(Hdl, record.data(), Size(), &recNo) != 0) return -1;
    int32_t value = -1;
    Rel().GetInt32(record.data(), kMenge, value);
    return value;
  }

  // Menge of every row from the first on.
  std::vector<int32_t> Walk() {
    std::vector<int32_t> values;
    // QvlTableFirst answers 1 when there is a row, while QvlTableMoveBy answers 0 for a successful
    // step, hence the two different comparisons. The walk moves the handle's position, so a test
    // that needs a certain row has to set it again afterwards.
    if (QvlTableFirst(Hdl) != 1) return values;
    do values.push_back(Menge());
    while (QvlTableMoveBy(Hdl, 1) == 0);
    return values;
  }

  int16_t LastErrorCode() {
    int16_t code = 0;
    // Null text with length 0 asks for the code alone.
    QvlSessGetLastError(SessHdl, &code, nullptr, 0);
    return code;
  }

  std::u16string LastErrorText() {
    int16_t code = 0;
    char16_t text[256] = {};
    QvlSessGetLastError(SessHdl, &code, text, 255);
    return text;
  }

  std::u16string Access(int16_t TextLen = 40) {
    // The buffer has 64 characters, so TextLen has to stay below that. A small value is used to
    // test that the name is cut.
    char16_t buffer[64] = {};
    EXPECT_EQ(QvlTableGetAccess(Hdl, buffer, TextLen), 0);
    return buffer;
  }

  int16_t RltnHdl = 0;
  int32_t Hdl = 0;
};

TEST_F(QvlEngTableTest, InvalidHandlesGetTheirFamilysCode) {
  // Covers zero, a negative number, unused handles in the local range and one beyond it: 70000 is
  // 1 * 65536 + 4464, the form in which a remote session's handles are numbered.
  for (const int32_t hdl : {0, -1, 65535, Hdl + 1, 70000}) {
    SCOPED_TRACE(hdl);
    EXPECT_EQ(QvlTableFirst(hdl), -101);
    EXPECT_EQ(QvlTableGetRecNo(hdl), -101);
    EXPECT_EQ(QvlTableDelete(hdl), -101);
    EXPECT_EQ(QvlTableLock(hdl, 1, 0), -101);
  }
  // A bad relation handle answers -17, unlike the -101 for a bad table handle.
  EXPECT_EQ(QvlTableCreate(0, u"x"), -17);
  EXPECT_EQ(QvlTableCreate(static_cast<int16_t>(RltnHdl + 1), u"x"), -17);
  // Only local handles take a change callback.
  EXPECT_EQ(QvlTableSetOnChange(70000, nullptr), -101);
  EXPECT_EQ(QvlTableSetOnChange(Hdl, nullptr), 0);
}

TEST_F(QvlEngTableTest, FirstAnswersOneNotTheRecordNumber) {
  // On an empty table both ends answer -11.
  EXPECT_EQ(QvlTableFirst(Hdl), -11);
  EXPECT_EQ(QvlTableLast(Hdl), -11);
  AppendFive();
  ASSERT_EQ(QvlTableSetIndex(Hdl, u"ByMenge", false), 0);
  EXPECT_EQ(QvlTableFirst(Hdl), 1);
  // By Menge the first row is 10, which is record 2, and the last is 50, record 1. The answer 1 of
  // the move itself says only that a row was found.
  EXPECT_EQ(QvlTableGetRecNo(Hdl), 2);
  EXPECT_EQ(QvlTableLast(Hdl), 1);
  EXPECT_EQ(QvlTableGetRecNo(Hdl), 1);
  EXPECT_EQ(QvlTableMoveBy(Hdl, 1), -11);
  EXPECT_EQ(QvlTableGetRowCount(Hdl), 5);
  EXPECT_EQ(QvlTableSetRecNo(Hdl, 4), 4);
  // Record 4 holds 20, the second smallest amount, so its place in the index order is 2.
  EXPECT_EQ(QvlTableGetSequenceNo(Hdl), 2);
  // Record 9 does not exist among five; the failed move leaves the handle on record 4.
  EXPECT_EQ(QvlTableSetRecNo(Hdl, 9), -11);
  EXPECT_EQ(QvlTableGetRecNo(Hdl), 4);
  EXPECT_EQ(QvlTableIsSequenced(Hdl), 1);
}

TEST_F(QvlEngTableTest, AppendEditCancelAndDeleteThroughTheHandle) {
  AppendFive();
  EXPECT_EQ(QvlTableGetRowCount(Hdl), 5);

  // A second "a" breaks the unique index: refused, the key error recorded.
  ASSERT_EQ(QvlTableAppend(Hdl), 0);
  const std::vector<uint8_t> duplicate = OrderRecord(Rel(), u"a", 99);
  ASSERT_EQ(QvlTableSetRecord(Hdl, duplicate.data(), Size()), 0);
  // The confirm answers a general -25, while the broken key is recorded as -30 with the column
  // named in the text.
  EXPECT_EQ(QvlTableAppendConfirm(Hdl), -25);
  EXPECT_EQ(LastErrorCode(), -30);
  EXPECT_EQ(LastErrorText(), u"Records must be unique with respect to \"Name\"");
  // The refused append is still pending and can be cancelled once; the second cancel finds nothing
  // pending and answers -57.
  EXPECT_EQ(QvlTableAppendCancel(Hdl), 0);
  EXPECT_EQ(QvlTableGetRowCount(Hdl), 5);
  EXPECT_EQ(QvlTableAppendCancel(Hdl), -57);

  ASSERT_EQ(QvlTableSetRecNo(Hdl, 3), 3);
  ASSERT_EQ(QvlTableEdit(Hdl), 0);
  // Name stays "d", so the unique index must not count the record as a duplicate of itself.
  const std::vector<uint8_t> changed = OrderRecord(Rel(), u"d", 44);
  ASSERT_EQ(QvlTableSetRecord(Hdl, changed.data(), Size()), 0);
  EXPECT_EQ(QvlTableEditConfirm(Hdl), 0);
  EXPECT_EQ(Menge(), 44);

  ASSERT_EQ(QvlTableEdit(Hdl), 0);
  const std::vector<uint8_t> dropped = OrderRecord(Rel(), u"d", 1);
  ASSERT_EQ(QvlTableSetRecord(Hdl, dropped.data(), Size()), 0);
  // The 1 was set in the pending edit only; after the cancel the row reads 44 again.
  EXPECT_EQ(QvlTableEditCancel(Hdl), 0);
  EXPECT_EQ(Menge(), 44);

  // Removes record 3, the current one. Record 5 with 30 takes its place, so record order becomes
  // 50, 10, 30, 20.
  EXPECT_EQ(QvlTableDeleteRecord(Hdl), 0);
  EXPECT_EQ(QvlTableGetRowCount(Hdl), 4);
  // The last record moved into the deleted one's place.
  EXPECT_EQ(Walk(), (std::vector<int32_t>{50, 10, 30, 20}));
}

TEST_F(QvlEngTableTest, ARecordBufferSmallerThanTheRecordIsRefused) {
  AppendFive();
  ASSERT_EQ(QvlTableFirst(Hdl), 1);
  // Eight spare bytes and the filler 0xEE show two things: a refused read leaves the buffer
  // untouched, and a successful one does not write past the record size.
  std::vector<uint8_t> record(static_cast<size_t>(Size()) + 8, 0xEE);
  int32_t recNo = 0;
  EXPECT_EQ(QvlTableGetRecord(Hdl, record.data(), Size() - 1, &recNo), -103);
  EXPECT_EQ(record[0], 0xEE);
  EXPECT_EQ(QvlTableGetRecord(Hdl, nullptr, Size(), &recNo), -103);
  EXPECT_EQ(QvlTableSetRecord(Hdl, record.data(), Size() - 1), -103);
  EXPECT_EQ(QvlTableGetRecord(Hdl, record.data(), Size(), &recNo), 0);
  EXPECT_EQ(recNo, 1);
  EXPECT_EQ(record[static_cast<size_t>(Size())], 0xEE);
}

TEST_F(QvlEngTableTest, SchemaAndAccessTexts) {
  EXPECT_EQ(QvlTableGetNumFields(Hdl), 2);
  EXPECT_EQ(QvlTableGetFieldNo(Hdl, u"Menge"), 2);
  // A name qualified with the table is answered with 0, just like an unknown one.
  EXPECT_EQ(QvlTableGetFieldNo(Hdl, u"Orders.Menge"), 0);
  EXPECT_EQ(QvlTableGetFieldNo(Hdl, u"Nothing"), 0);
  EXPECT_EQ(QvlTableGetRltnHdl(Hdl), RltnHdl);
  EXPECT_EQ(QvlTableGetRltnVersion(Hdl), 6);
  EXPECT_EQ(QvlTableCanModify(Hdl), 1);
  // The table has two columns, so number 3 is out of range.
  EXPECT_EQ(QvlTableGetDataType(Hdl, 3), -10);
  std::vector<TQvlFieldSpec> specs(2);
  // The count is the room in the caller's array; one entry for two columns is refused.
  EXPECT_EQ(QvlTableGetFieldSpecs(Hdl, specs.data(), 1), -103);
  EXPECT_EQ(QvlTableGetFieldSpecs(Hdl, specs.data(), 2), 0);
  char16_t name[32] = {};
  EXPECT_EQ(QvlTableGetRltnName(Hdl, name, 31, false), 0);
  EXPECT_EQ(std::u16string(name), u"Orders");

  const auto usage = std::make_unique<TQvlTableUsage>();
  EXPECT_EQ(QvlTableGetUsage(Hdl, usage.get()), 0);
  EXPECT_EQ(QvlTableGetUsage(Hdl, nullptr), -103);

  // Without an index the access is called "Nummer". After QvlTableSetIndex it carries the index
  // name, and length 3 cuts "ByMenge" to "ByM".
  EXPECT_EQ(Access(), u"Nummer");
  ASSERT_EQ(QvlTableSetIndex(Hdl, u"ByMenge", false), 0);
  EXPECT_EQ(Access(), u"ByMenge");
  EXPECT_EQ(Access(3), u"ByM");
  // The mark list is selected on the cursor itself, not through a handle function.
  ASSERT_EQ(GetCursorOfTableHdl(Hdl)->SetAccess(u"Markierung", true), 0);
  EXPECT_EQ(Access(), u"Markierung");
}

TEST_F(QvlEngTableTest, AFilterThatDoesNotCompileAnswers44) {
  AppendFive();
  EXPECT_EQ(QvlTableSetSQLFilter(Hdl, u"Menge >", 1, false), -44);
  EXPECT_NE(LastErrorCode(), 0);
  // The filter that did not compile is not applied; the five rows remain visible.
  EXPECT_EQ(Walk().size(), 5u);
  EXPECT_EQ(QvlTableSetSQLFilter(Hdl, u"Menge > 25", 1, false), 0);
  // Record order with 10 and 20 left out.
  EXPECT_EQ(Walk(), (std::vector<int32_t>{50, 40, 30}));
  EXPECT_EQ(QvlTableActivateFilter(Hdl, false), 0);
  EXPECT_EQ(Walk().size(), 5u);
  // Setting a filter after one was switched off makes it active again without a further call.
  EXPECT_EQ(QvlTableSetSQLFilter(Hdl, u"Menge > 25", 1, false), 0);
  EXPECT_EQ(Walk().size(), 3u);
  // No text removes the filter.
  EXPECT_EQ(QvlTableSetSQLFilter(Hdl, nullptr, 1, false), 0);
  EXPECT_EQ(Walk().size(), 5u);
}

TEST_F(QvlEngTableTest, MarksAreSetTestedVisitedAndCleared) {
  AppendFive();
  EXPECT_EQ(QvlTableAddMark(Hdl, 4), 0);
  EXPECT_EQ(QvlTableAddMark(Hdl, 2), 0);
  EXPECT_EQ(QvlTableIsMarked(Hdl, 2), 1);
  EXPECT_EQ(QvlTableIsMarked(Hdl, 3), 0);
  // Outside the records: the engine's failure, recorded.
  EXPECT_EQ(QvlTableAddMark(Hdl, 99), -100);
  EXPECT_EQ(LastErrorCode(), -19);

  // The call with true lands on record 2 although 4 was marked first, and the call with false goes
  // on to 4. In this access the marks are visited in record order.
  EXPECT_EQ(QvlTableGotoMark(Hdl, 1, true), 1);
  EXPECT_EQ(QvlTableGetRecNo(Hdl), 2);
  EXPECT_EQ(QvlTableGotoMark(Hdl, 1, false), 1);
  EXPECT_EQ(QvlTableGetRecNo(Hdl), 4);

  // Takes one mark away, so 4 is still marked until QvlTableUnmark clears the rest.
  EXPECT_EQ(QvlTableRemoveMark(Hdl, 2), 0);
  EXPECT_EQ(QvlTableIsMarked(Hdl, 2), 0);
  EXPECT_EQ(QvlTableUnmark(Hdl), 0);
  EXPECT_EQ(QvlTableIsMarked(Hdl, 4), 0);
}

TEST_F(QvlEngTableTest, ARangeOnTheCurrentIndexLimitsTheRows) {
  AppendFive();
  // Name is left empty because the range applies to ByMenge, which compares only the amount.
  const std::vector<uint8_t> lower = OrderRecord(Rel(), u"", 20);
  const std::vector<uint8_t> upper = OrderRecord(Rel(), u"", 40);
  ASSERT_EQ(QvlTableSetIndex(Hdl, u"ByMenge", false), 0);
  // A short record size or a missing bound is refused with -103 before a range is set.
  EXPECT_EQ(QvlTableSetRange(Hdl, lower.data(), upper.data(), Size() - 1, 0, 0), -103);
  EXPECT_EQ(QvlTableSetRange(Hdl, lower.data(), nullptr, Size(), 0, 0), -103);
  ASSERT_EQ(QvlTableSetRange(Hdl, lower.data(), upper.data(), Size(), 0, 0), 0);
  // Both bounds belong to the range: 20 and 40 are included. Clearing it keeps the index order, as
  // the next walk shows.
  EXPECT_EQ(Walk(), (std::vector<int32_t>{20, 30, 40}));
  EXPECT_EQ(QvlTableClearRange(Hdl), 0);
  EXPECT_EQ(Walk(), (std::vector<int32_t>{10, 20, 30, 40, 50}));
}

TEST_F(QvlEngTableTest, LocateByIndexAndByCondition) {
  AppendFive();
  const std::vector<uint8_t> c = OrderRecord(Rel(), u"c", 0);
  bool exact = true;
  // On success the answer is the record number, here 5 for "c", and the handle stands on that
  // record.
  EXPECT_EQ(QvlTableLocateRec2(Hdl, u"ByName", c.data(), 5, &exact), 5);
  EXPECT_TRUE(exact);
  EXPECT_EQ(QvlTableGetRecNo(Hdl), 5);

  const std::vector<uint8_t> cc = OrderRecord(Rel(), u"cc", 0);
  // Set to the opposite of the expected result or checked against it, the flag shows what the call
  // itself reports. "cc" sorts between "c" and "d", so the search stops at "d", record 3, and is
  // not exact.
  exact = false;
  EXPECT_EQ(QvlTableLocateRec2(Hdl, u"ByName", cc.data(), 1, &exact), 3);
  EXPECT_FALSE(exact);
  EXPECT_EQ(QvlTableLocateRec2(Hdl, u"Nowhere", c.data(), 1, &exact), -16);

  // Unlike the index search, the search by condition answers 1 for found and 0 for not found, and
  // the record number is asked for separately.
  EXPECT_EQ(QvlTableLocateRec3(Hdl, u"Menge = 40", 5), 1);
  EXPECT_EQ(QvlTableGetRecNo(Hdl), 3);
  EXPECT_EQ(QvlTableLocateRec3(Hdl, u"Menge = 41", 5), 0);
  EXPECT_EQ(QvlTableLocateRec3(Hdl, u"Menge =", 5), -44);
}

TEST_F(QvlEngTableTest, BookmarksCompareInEachAccessKind) {
  AppendFive();
  // Record-number order.
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, nullptr, 5, 9), 0);
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, nullptr, 9, 5), 2);
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, nullptr, 5, 5), 1);

  // Index order: record 1 (50) comes after record 2 (10); the position stays.
  ASSERT_EQ(QvlTableSetIndex(Hdl, u"ByMenge", false), 0);
  // Puts the handle on a known record, so the check after the comparisons can show that it was not
  // moved.
  ASSERT_EQ(QvlTableSetRecNo(Hdl, 3), 3);
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, u"", 1, 2), 2);
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, u"", 2, 1), 0);
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, u"", 4, 4), 1);
  // A named index is used in place of the current one: record 4 is "b" and record 5 is "c".
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, u"ByName", 4, 5), 0);
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, u"Nowhere", 4, 5), -16);
  // A record that does not exist counts as coming before an existing one, whichever side it is
  // passed on.
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, u"", 99, 1), 0);
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, u"", 1, 99), 2);
  EXPECT_EQ(QvlTableGetRecNo(Hdl), 3);

  // Mark-list order: the order the marks were set in.
  ASSERT_EQ(QvlTableAddMark(Hdl, 4), 0);
  ASSERT_EQ(QvlTableAddMark(Hdl, 2), 0);
  ASSERT_EQ(GetCursorOfTableHdl(Hdl)->SetAccess(u"Markierung", true), 0);
  // Record 4 was marked before record 2, so it comes first here although its number is higher.
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, nullptr, 4, 2), 0);
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, nullptr, 2, 4), 2);
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, nullptr, 2, 2), 1);
}

TEST_F(QvlEngTableTest, EmptyingNeedsTheRightToModify) {
  AppendFive();
  ASSERT_EQ(catalog_test::CreateOrders(Catalog(), u"Fixed"), 0);
  // Opened with 0 where the other tables get 15, which gives a handle that cannot modify and whose
  // emptying is refused.
  const int16_t fixed = QvlSessOpenTable(SessHdl, u"Fixed", nullptr, 0, 0, 0);
  ASSERT_GT(fixed, 0);
  const int32_t readOnly = QvlTableCreate(fixed, u"Fixed");
  ASSERT_GT(readOnly, 0);
  EXPECT_EQ(QvlTableCanModify(readOnly), 0);
  EXPECT_EQ(QvlTableEmpty(readOnly), -30);
  EXPECT_EQ(QvlTableDelete(readOnly), 0);

  EXPECT_EQ(QvlTableEmpty(Hdl), 0);
  EXPECT_EQ(QvlTableGetRowCount(Hdl), 0);
}

TEST_F(QvlEngTableTest, TheNextRecordIdIsTheOneSet) {
  TQvlColumnDefs columns;
  catalog_test::AddRecordId(columns, u"Id");
  catalog_test::AddWide(columns, u"Name", 20);
  ASSERT_EQ(Catalog().CreateTable(u"Ids", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, columns, nullptr,
                                  nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
            0);
  const int16_t rltn = QvlSessOpenTable(SessHdl, u"Ids", nullptr, 15, 0, 0);
  ASSERT_GT(rltn, 0);
  const int32_t ids = QvlTableCreate(rltn, u"Ids");
  ASSERT_GT(ids, 0);
  // Appended and confirmed without setting a record, since the test is about the id alone.
  ASSERT_EQ(QvlTableAppend(ids), 0);
  ASSERT_EQ(QvlTableAppendConfirm(ids), 0);
  EXPECT_EQ(QvlTableGetAutoNo(ids), 1);
  // Names column 1, the record-id column, and the id that the next appended record receives.
  EXPECT_EQ(QvlTableSetNextRecordId(ids, 1, 500), 0);
  ASSERT_EQ(QvlTableAppend(ids), 0);
  ASSERT_EQ(QvlTableAppendConfirm(ids), 0);
  EXPECT_EQ(QvlTableGetAutoNo(ids), 500);
  // A table without a record-id column has id 0.
  EXPECT_EQ(QvlTableGetAutoNo(Hdl), 0);
  // Setting the number is accepted with 0 even though this table has no record-id column.
  EXPECT_EQ(QvlTableSetAutoNo(Hdl, 3), 0);
  EXPECT_EQ(QvlTableDelete(ids), 0);
}

TEST_F(QvlEngTableTest, LinkEntriesAreAppendedReplacedAndDeleted) {
  TQvlColumnDefs columns;
  catalog_test::AddRecordId(columns, u"Id");
  catalog_test::AddWide(columns, u"Name", 20);
  catalog_test::AddRelation(columns, u"Teile", u"Orders");
  ASSERT_EQ(Catalog().CreateTable(u"T", String(), TQvlEncryptionMethod::temNone, String(), 6, 10, columns, nullptr,
                                  nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
            0);
  const int16_t rltn = QvlSessOpenTable(SessHdl, u"T", nullptr, 15, 1, 0);
  ASSERT_GT(rltn, 0);
  const int32_t t = QvlTableCreate(rltn, u"T");
  ASSERT_GT(t, 0);
  // Two rows, with ids 1 and 2, so links of one record can be told apart from those of the other.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(QvlTableAppend(t), 0);
    ASSERT_EQ(QvlTableAppendConfirm(t), 0);
  }
  ASSERT_EQ(QvlTableSetRecNo(t, 1), 1);
  ASSERT_EQ(QvlTableGetAutoNo(t), 1);

  // Name exists but is not a link column, and Nothing does not exist; both answer -10. The call on
  // Orders, which has no record-id column, answers -22.
  EXPECT_EQ(QvlTableCreateRelTable(t, nullptr, u"Name"), -10);
  EXPECT_EQ(QvlTableCreateRelTable(t, nullptr, u"Nothing"), -10);
  EXPECT_EQ(QvlTableCreateRelTable(Hdl, nullptr, u"Name"), -22);
  const int32_t links = QvlTableCreateRelTable(t, nullptr, u"Teile");
  ASSERT_GT(links, 0);
  EXPECT_EQ(GetCursorOfTableHdl(links)->Accessor().Tag(), u"RelTable_Access");
  EXPECT_EQ(GetCursorOfTableHdl(links)->PrimHdl(), t);
  EXPECT_EQ(QvlTableGetRowCount(links), 0);
  char16_t access[40] = {};
  ASSERT_EQ(QvlTableGetAccess(links, access, 39), 0);
  EXPECT_NE(std::u16string(access), u"Nummer");

  // Links of record 1 to 7 and 8, one of record 2 to 7.
  EXPECT_EQ(QvlTableChangeRelEntry(links, 1, 0, 7), 0);
  EXPECT_EQ(QvlTableChangeRelEntry(links, 1, -1, 8), 0);
  EXPECT_EQ(QvlTableChangeRelEntry(links, 2, 0, 7), 0);
  EXPECT_EQ(QvlTableChangeRelEntry(links, 1, 5, 5), 0);
  ASSERT_EQ(QvlTableRefresh(links, false), 1);
  // Three links are stored, but the handle belongs to record 1 and shows its two.
  EXPECT_EQ(QvlTableGetRowCount(links), 2);

  TQvlRelation& linkRel = GetCursorOfTableHdl(links)->Relation();
  const auto linkedIds = [&] {
    std::vector<int32_t> values;
    if (QvlTableFirst(links) != 1) return values;
    do {
      int32_t value = 0;
      linkRel.GetLink(GetCursorOfTableHdl(links)->GetRecordPtr(), 2, value);
      values.push_back(value);
    } while (QvlTableMoveBy(links, 1) == 0);
    // Sorted so that the comparison does not depend on the order in which link rows are stored.
    std::sort(values.begin(), values.end());
    return values;
  };
  EXPECT_EQ(linkedIds(), (std::vector<int32_t>{7, 8}));

  // Replaces target 7 by 9 for record 1, turning 7 and 8 into 8 and 9. The refresh comes before
  // the rows are read again.
  EXPECT_EQ(QvlTableChangeRelEntry(links, 1, 7, 9), 0);
  QvlTableRefresh(links, false);
  EXPECT_EQ(linkedIds(), (std::vector<int32_t>{8, 9}));
  EXPECT_EQ(QvlTableChangeRelEntry(links, 1, 8, 0), 0);
  QvlTableRefresh(links, false);
  EXPECT_EQ(linkedIds(), (std::vector<int32_t>{9}));
  // The link from 1 to 8 has just been deleted, and record 3 never had one; an old target that is
  // not found answers -11.
  EXPECT_EQ(QvlTableChangeRelEntry(links, 1, 8, 0), -11);
  EXPECT_EQ(QvlTableChangeRelEntry(links, 3, 7, 4), -11);
  // Counts the stored links of both records: 1 to 9 and 2 to 7. The changes to record 1 left the
  // link of record 2 alone.
  EXPECT_EQ(QvlRltnRecordCount(QvlTableGetRltnHdl(links)), 2);

  EXPECT_EQ(QvlTableDelete(links), 0);
  EXPECT_EQ(QvlTableDelete(t), 0);
}

TEST_F(QvlEngTableTest, EveryHandleCanBeOpenedAndAFreedOneComesBackFirst) {
  std::vector<int32_t> opened;
  opened.reserve(65535);
  opened.push_back(Hdl);
  // Handles are given out in rising order from 1, which the fixture's Hdl already holds, so the
  // loop starts at 2 and ends at the last possible one, 65535.
  for (int32_t i = 2; i <= 65535; ++i) {
    const int32_t hdl = QvlTableCreate(RltnHdl, u"Many");
    ASSERT_EQ(hdl, i);
    opened.push_back(hdl);
  }
  EXPECT_EQ(QvlTableCreate(RltnHdl, u"Many"), -2);
  // The handle is valid but the table is empty, so there is no current record: -1 and not -101.
  EXPECT_EQ(QvlTableGetRecNo(65535), -1);
  ASSERT_EQ(QvlTableDelete(7), 0);
  EXPECT_EQ(QvlTableFirst(7), -101);
  // The one free slot, 7, is reused, after which the next request is refused again.
  EXPECT_EQ(QvlTableCreate(RltnHdl, u"Again"), 7);
  EXPECT_EQ(QvlTableCreate(RltnHdl, u"Again"), -2);
  // The list still contains 7, now held by the table opened as "Again", so each deletion succeeds.
  for (const int32_t hdl : opened) ASSERT_EQ(QvlTableDelete(hdl), 0);
  // Keeps TearDown from deleting a handle that is already gone. For the same reason the handle
  // created next is deleted by hand.
  Hdl = 0;
  EXPECT_EQ(QvlTableCreate(RltnHdl, u"Again"), 1);
  EXPECT_EQ(QvlTableDelete(1), 0);
}

// A second process that holds a write lock on the table until told.
int HoldWriteLock(const String& Db, const String& Dir) {
  TQvlEngineLibraryScope library;
  const int16_t sess = QvlCreateSession(nullptr);
  // The results 1, 2 and 3 tell the parent at which stage the child stopped: database, table or
  // lock.
  if (sess <= 0 || QvlSessOpenDb(sess, Db.c_str(), nullptr, nullptr, 40960, 0) != 0) return 1;
  const int16_t rltn = QvlSessOpenTable(sess, u"Orders", nullptr, 15, 0, 0);
  if (rltn <= 0) return 2;
  const int32_t hdl = QvlTableCreate(rltn, u"Holder");
  if (hdl <= 0 || QvlTableLock(hdl, 2, 0) != 0) return 3;
  // Written only once the lock is held, because the parent takes this file as the sign to start
  // testing.
  std::ofstream(platform::rtl::StringToUtf8(Dir + u"locked")) << "1";
  const std::string release = platform::rtl::StringToUtf8(Dir + u"release");
  // Waits at most 3000 times 10 ms, about 30 seconds, so the child ends even if the parent never
  // writes the release file.
  for (int i = 0; i < 3000 && !std::filesystem::exists(release); ++i) platform::os::Sleep(10);
  QvlTableUnlock(hdl, 2);
  QvlTableDelete(hdl);
  QvlSessDelete(sess);
  return 0;
}

TEST(QvlEngTableLockTest, AnotherProcesssLockIsAnsweredAtOnce) {
  catalog_test::TFolder folder;
  const String db = folder.Dir + u"db";
  TForkedChild child([&] { return HoldWriteLock(db, folder.Dir); });
  TQvlEngineLibraryScope library;
  const int16_t sess = QvlCreateSession(nullptr);
  ASSERT_GT(sess, 0);
  ASSERT_EQ(QvlSessCreateDatabase(sess, 0, db.c_str(), 0, 1, nullptr), 0);
  ASSERT_EQ(QvlSessOpenDb(sess, db.c_str(), nullptr, nullptr, 40960, 0), 0);
  // The database and the table have to exist before the child runs, since it opens both and
  // creates neither.
  ASSERT_EQ(catalog_test::CreateOrders(*GetLocalSessionByHdl(sess)->Catalog(), u"Orders"), 0);
  const int16_t rltn = QvlSessOpenTable(sess, u"Orders", nullptr, 15, 0, 0);
  ASSERT_GT(rltn, 0);
  const int32_t hdl = QvlTableCreate(rltn, u"Waiter");
  ASSERT_GT(hdl, 0);

  int childResult = -1;
  // Run delivers the child's result, so it gets a thread of its own while this one tests the lock.
  // childResult is read only after the join.
  std::thread runner([&] { childResult = child.Run(); });
  const std::string locked = platform::rtl::StringToUtf8(folder.Dir + u"locked");
  for (int i = 0; i < 1000 && !std::filesystem::exists(locked); ++i) platform::os::Sleep(10);
  const bool childLocked = std::filesystem::exists(locked);
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still joinable,
  // which terminates the process. The release file and the join below have to be reached in any
  // case.
  EXPECT_TRUE(childLocked);
  if (childLocked) {
    // While the child holds lock kind 2, neither kind 2 nor kind 1 is granted to this process.
    EXPECT_EQ(QvlTableLock(hdl, 2, 0), -47);
    EXPECT_EQ(QvlTableLock(hdl, 1, 0), -47);
    // Nor can the table be emptied (after the table layer's own wait for
    // the lock): the relation's failure -104 is recorded as message 104.
    EXPECT_EQ(QvlTableEmpty(hdl), -100);
    int16_t code = 0;
    char16_t text[256] = {};
    QvlSessGetLastError(sess, &code, text, 255);
    EXPECT_EQ(code, -104);
    EXPECT_EQ(std::u16string(text), u"Table is locked by another session");
  }
  std::ofstream(platform::rtl::StringToUtf8(folder.Dir + u"release")) << "1";
  runner.join();
  EXPECT_EQ(childResult, 0);
  // With the child finished both kinds are granted. Each is released with its own kind before the
  // next is asked for.
  EXPECT_EQ(QvlTableLock(hdl, 2, 0), 0);
  EXPECT_EQ(QvlTableUnlock(hdl, 2), 0);
  EXPECT_EQ(QvlTableLock(hdl, 1, 0), 0);
  EXPECT_EQ(QvlTableUnlock(hdl, 1), 0);
  EXPECT_EQ(QvlTableDelete(hdl), 0);
  EXPECT_EQ(QvlSessDelete(sess), 0);
}

}  // namespace eng_table
}  // namespace
}  // namespace engine
