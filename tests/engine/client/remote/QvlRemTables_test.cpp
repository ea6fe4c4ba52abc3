// The table, blob and statement functions of the handle interface on a
// local session and on a remote one ("db@.") whose test server answers by
// the same functions: the same answers, except where the remote forms
// differ (single marks are not offered, a binary parameter cannot cross).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlQuery.h"
#include "engine/client/handles/QvlEng.h"
#include "tests/engine/client/handles/HandleTestSupport.h"
#include "tests/support/ExceptionMessage.h"

namespace engine {
namespace {
namespace remote_tables {

using handles_test::THandleMode;

TQvlFieldSpec Field(const char16_t* Name, int16_t Type, int32_t Param = 0) {
  TQvlFieldSpec spec{};
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41, Name);
  spec.FldType = Type;
  spec.Param = Param;
  return spec;
}

class RemoteTablesTest : public handles_test::HandleDatabaseParamTest {
 protected:
  void SetUp() override {
    HandleDatabaseParamTest::SetUp();
    if (HasFatalFailure()) return;
    TQvlTableInfo info{};
    std::u16string(u"Items").copy(info.FileName, 256);
    std::u16string(u"Quorvel").copy(info.Language, 41);
    info.Level = 6;
    info.Capacity = 100;
    const std::vector<TQvlFieldSpec> fields = {Field(u"Name", kQvlTypeWideString, 20), Field(u"Menge", kQvlTypeLongInt),
                                               Field(u"Pic", kQvlTypeBlob)};
    ASSERT_EQ(QvlSessCreateTable(SessHdl, &info, nullptr, 3, fields.data(), 0, nullptr, 0, nullptr, 0, nullptr), 0);
    RltnHdl = QvlSessOpenTable(SessHdl, u"Items", nullptr, 15, 0, 0);
    ASSERT_GT(RltnHdl, 0);
    ASSERT_EQ(QvlRltnCreateIndex(RltnHdl, u"ByName", u"Name", true, 100, nullptr), 0);
    const char16_t* rows[] = {u"('e', 50)", u"('a', 10)", u"('d', 40)", u"('b', 20)", u"('c', 30)"};
    for (const char16_t* row : rows) ASSERT_GE(Sql(u"INSERT INTO Items (Name, Menge) VALUES " + String(row)), 0);
    Hdl = QvlTableCreate(RltnHdl, u"Items");
    ASSERT_GT(Hdl, 0);
    if (Remote()) {
      EXPECT_GE(Hdl, 65536) << "a handle of the remote session";
    }
  }

  void TearDown() override {
    if (Hdl > 0) QvlTableDelete(Hdl);
    HandleDatabaseParamTest::TearDown();
  }

  // Runs one statement; its execution answer.
  int32_t Sql(const String& Text) {
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    if (stmt <= 0) return stmt;
    int32_t rc = QvlStmtSetSqlText(stmt, Text.c_str());
    if (rc >= 0) rc = QvlStmtPrepare(stmt, 0);
    if (rc >= 0) rc = QvlStmtExecute(stmt);
    QvlStmtDelete(stmt);
    return rc;
  }

  int32_t Size() { return QvlTableGetRecordSize(Hdl); }

  std::vector<uint8_t> Record() {
    std::vector<uint8_t> record(static_cast<size_t>(std::max(Size(), 0)));
    int32_t recNo = 0;
    EXPECT_EQ(QvlTableGetRecord(Hdl, record.data(), Size(), &recNo), 0);
    return record;
  }

  // The rows in the current order by their Menge values.
  std::vector<int32_t> Rows() {
    std::vector<int32_t> values;
    if (QvlTableFirst(Hdl) < 1) return values;
    do {
      values.push_back(MengeOf(Record()));
    } while (QvlTableMoveBy(Hdl, 1) == 0);
    return values;
  }

  // The Menge column's Int32 at its place in the record.
  int32_t MengeOf(const std::vector<uint8_t>& Record) {
    TQvlFieldSpec spec{};
    if (QvlTableGetFieldSpec(Hdl, 2, &spec) != 0) return -1;
    const int16_t position = spec.InternalPosition;
    int32_t value = 0;
    if (position < 0 || static_cast<size_t>(position) + 4 > Record.size()) return -1;
    std::memcpy(&value, Record.data() + position, 4);
    return value;
  }

  int16_t RltnHdl = 0;
  int32_t Hdl = 0;
};

TEST_P(RemoteTablesTest, PositionsCountsAndSchema) {
  EXPECT_EQ(QvlTableGetRowCount(Hdl), 5);
  EXPECT_EQ(QvlTableFirst(Hdl), 1);
  EXPECT_EQ(QvlTableGetRecNo(Hdl), 1);
  EXPECT_EQ(QvlTableMoveBy(Hdl, 2), 0);
  EXPECT_EQ(QvlTableGetRecNo(Hdl), 3);
  EXPECT_EQ(QvlTableSetRecNo(Hdl, 5), 5);
  EXPECT_EQ(QvlTableGetNumFields(Hdl), 3);
  EXPECT_EQ(QvlTableGetFieldNo(Hdl, u"Menge"), 2);
  EXPECT_EQ(QvlTableGetFieldNo(Hdl, u"Items.Menge"), 0);
  EXPECT_EQ(QvlTableGetDataType(Hdl, 2), kQvlTypeLongInt);
  EXPECT_EQ(QvlTableGetDataType(Hdl, 9), -10) << "unknown column";
  EXPECT_EQ(QvlTableCanModify(Hdl), 1);
  TQvlFieldSpec spec{};
  EXPECT_EQ(QvlTableGetFieldSpec(Hdl, 1, &spec), 0);
  EXPECT_EQ(FieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41), u"Name");
  TQvlFieldSpec specs[3] = {};
  EXPECT_EQ(QvlTableGetFieldSpecs(Hdl, specs, 3), 0);
  EXPECT_EQ(FieldSpecText(specs[2], offsetof(TQvlFieldSpec, Name), 41), u"Pic");
  char16_t name[8] = {};
  EXPECT_EQ(QvlTableGetAccess(Hdl, name, 3), 0);
  EXPECT_EQ(std::u16string(name), u"Num");
  EXPECT_EQ(QvlTableGetRltnName(Hdl, name, 7, false), 0);
  EXPECT_EQ(std::u16string(name), u"Items");
  EXPECT_EQ(QvlTableGetRltnHdl(Hdl), RltnHdl);
}

// The functions that fill a caller's array or record answer alike on both
// sessions, for every size of the array (nil, too small by one or more,
// exactly right, larger): the code, and which elements were written.
TEST_P(RemoteTablesTest, CallersArraysAreAnsweredAndFilledAsLocally) {
  constexpr int16_t kMark = 4711;
  const int16_t count = QvlTableGetNumFields(Hdl);
  ASSERT_EQ(count, 3);
  for (int16_t size = -1; size <= count + 2; ++size) {
    SCOPED_TRACE("array of " + std::to_string(size));
    std::vector<TQvlFieldSpec> specs(static_cast<size_t>(std::max<int16_t>(size, 0)) + 1);
    for (TQvlFieldSpec& spec : specs) spec.No = kMark;
    const int16_t rc = QvlTableGetFieldSpecs(Hdl, size < 0 ? nullptr : specs.data(), std::max<int16_t>(size, 0));
    const bool fits = size >= count;
    EXPECT_EQ(rc, fits ? 0 : -103);
    for (size_t i = 0; i < specs.size(); ++i) {
      const bool written = fits && i < static_cast<size_t>(count);
      EXPECT_EQ(int16_t{specs[i].No}, written ? static_cast<int16_t>(i + 1) : kMark) << "element " << i;
    }
  }
  // One spec: nil is too small whatever the field; an unknown field is
  // answered and leaves the spec.
  TQvlFieldSpec spec{};
  spec.No = kMark;
  EXPECT_EQ(QvlTableGetFieldSpec(Hdl, 2, nullptr), -103);
  EXPECT_EQ(QvlTableGetFieldSpec(Hdl, 99, nullptr), -103);
  EXPECT_LT(QvlTableGetFieldSpec(Hdl, 99, &spec), 0);
  EXPECT_EQ(int16_t{spec.No}, kMark);
  EXPECT_EQ(QvlTableGetFieldSpec(Hdl, 2, &spec), 0);
  EXPECT_EQ(int16_t{spec.No}, 2);
  // The usage record: nil is too small.
  EXPECT_EQ(QvlTableGetUsage(Hdl, nullptr), -103);
  auto usage = std::make_unique<TQvlTableUsage>();
  EXPECT_EQ(QvlTableGetUsage(Hdl, usage.get()), 0);
  EXPECT_GE(usage->UserCount, 1);
}

TEST_P(RemoteTablesTest, RecordsIndexesRangesAndSearching) {
  EXPECT_EQ(Rows(), (std::vector<int32_t>{50, 10, 40, 20, 30}));
  ASSERT_EQ(QvlTableSetIndex(Hdl, u"ByName", false), 0);
  EXPECT_EQ(Rows(), (std::vector<int32_t>{10, 20, 30, 40, 50}));
  // A range from the records of b and d.
  ASSERT_EQ(QvlTableFirst(Hdl), 1);
  ASSERT_EQ(QvlTableMoveBy(Hdl, 1), 0);
  const std::vector<uint8_t> lower = Record();
  ASSERT_EQ(QvlTableMoveBy(Hdl, 2), 0);
  const std::vector<uint8_t> upper = Record();
  ASSERT_EQ(QvlTableSetRange(Hdl, lower.data(), upper.data(), Size(), 1, 1), 0);
  EXPECT_EQ(Rows(), (std::vector<int32_t>{20, 30, 40}));
  EXPECT_EQ(QvlTableSetRange(Hdl, lower.data(), upper.data(), Size() - 1, 1, 1), -103);
  EXPECT_EQ(QvlTableClearRange(Hdl), 0);
  // Locating by the key record of d.
  bool exact = true;
  EXPECT_GT(QvlTableLocateRec2(Hdl, u"ByName", upper.data(), 1, &exact), 0);
  EXPECT_TRUE(exact);
  EXPECT_EQ(MengeOf(Record()), 40);
  EXPECT_EQ(QvlTableLocateRec3(Hdl, u"Menge = 20", 0), 1);
  // A filter, and one that does not compile.
  EXPECT_EQ(QvlTableSetSQLFilter(Hdl, u"Menge > 25", 0, false), 0);
  EXPECT_EQ(QvlTableSetSQLFilter(Hdl, u"Menge >", 0, false), -44);
  EXPECT_EQ(QvlTableSetSQLFilter(Hdl, u"", 0, false), 0);
  // A record copied into a new one, and a buffer too small.
  ASSERT_EQ(QvlTableSetIndex(Hdl, u"", false), 0);
  ASSERT_EQ(QvlTableFirst(Hdl), 1);
  std::vector<uint8_t> copy = Record();
  std::vector<uint8_t> small(4);
  int32_t recNo = 0;
  EXPECT_EQ(QvlTableGetRecord(Hdl, small.data(), 4, &recNo), -103);
  EXPECT_EQ(QvlTableEdit(Hdl), 0);
  const int32_t menge = 77;
  TQvlFieldSpec spec{};
  ASSERT_EQ(QvlTableGetFieldSpec(Hdl, 2, &spec), 0);
  std::memcpy(copy.data() + spec.InternalPosition, &menge, 4);
  EXPECT_EQ(QvlTableSetRecord(Hdl, copy.data(), Size()), 0);
  EXPECT_EQ(QvlTableEditConfirm(Hdl), 0);
  EXPECT_EQ(Rows(), (std::vector<int32_t>{77, 10, 40, 20, 30}));
  EXPECT_EQ(QvlTableSetRecNo(Hdl, 2), 2);
  EXPECT_EQ(QvlTableDeleteRecord(Hdl), 0);
  EXPECT_EQ(QvlTableGetRowCount(Hdl), 4);
}

TEST_P(RemoteTablesTest, MarksAndLocks) {
  // Single marks are not offered by a remote session.
  EXPECT_EQ(QvlTableAddMark(Hdl, 2), Remote() ? -107 : 0);
  EXPECT_EQ(QvlTableIsMarked(Hdl, 2), Remote() ? 0 : 1);
  EXPECT_EQ(QvlTableUnmark(Hdl), 0);
  EXPECT_EQ(QvlTableIsMarked(Hdl, 2), 0);
  EXPECT_EQ(QvlTableLock(Hdl, 1, 0), 0);
  EXPECT_EQ(QvlTableUnlock(Hdl, 1), 0);
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, nullptr, 1, 2), 0);
  EXPECT_EQ(QvlTableCompareBookmarks(Hdl, nullptr, 2, 2), 1);
}

TEST_P(RemoteTablesTest, BlobsOfEverySizeRoundTrip) {
  for (const int32_t size : {10000, 100 * 1024, 0, 5}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> blob(static_cast<size_t>(size));
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(size)) % 253);
    ASSERT_EQ(QvlTableFirst(Hdl), 1);
    ASSERT_EQ(QvlTableEdit(Hdl), 0);
    ASSERT_EQ(QvlTableSetBlob(Hdl, 3, blob.data(), size), 0);
    ASSERT_EQ(QvlTableEditConfirm(Hdl), 0);
    ASSERT_EQ(QvlTableFirst(Hdl), 1);
    // The first word of a stored value is its type; the data follow.
    const int32_t data = std::max(size - 2, 0);
    uint16_t type = 99;
    ASSERT_EQ(QvlTableInitGetBlob(Hdl, 3, 0, &type), data);
    if (size >= 2) {
      EXPECT_EQ(type, blob[0] | blob[1] << 8);
    }
    std::vector<uint8_t> back(static_cast<size_t>(data));
    // An empty value has nothing to read: the cursor refuses, while the
    // remote form only ends the transfer, which the server grants.
    ASSERT_EQ(QvlTablePerformGetBlob(Hdl, back.data(), data), data == 0 && !Remote() ? -100 : 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), blob.begin() + (size >= 2 ? 2 : 0)));
  }
}

TEST_P(RemoteTablesTest, StatementsAndTheirResults) {
  const int32_t stmt = QvlSessCreateStatement(SessHdl);
  ASSERT_GT(stmt, 0);
  EXPECT_EQ(QvlStmtSetSqlText(stmt, u"SELECT Name, Menge FROM Items WHERE Menge >= :lo"), 0);
  EXPECT_EQ(QvlStmtAddParam(stmt, u"lo", 16, 0), 0);
  EXPECT_EQ(QvlStmtPrepare(stmt, 0), 0);
  EXPECT_EQ(QvlStmtSetParam(stmt, u"lo", u"30", 2), 0);
  // A binary value cannot cross to a server.
  const char16_t binary[3] = {0, 0x4241, 0};
  if (Remote()) {
    EXPECT_EQ(QvlStmtSetParam(stmt, u"lo", binary, 4), -107);
  }
  EXPECT_GE(QvlStmtExecute(stmt), 0);
  const int32_t result = QvlStmtCreateResultTableHdl(stmt);
  ASSERT_GT(result, 0);
  EXPECT_EQ(QvlTableGetRowCount(result), 3);
  EXPECT_EQ(QvlStmtUnprepare(stmt), 0);
  EXPECT_EQ(QvlStmtDelete(stmt), 0);
  EXPECT_EQ(QvlTableDelete(result), 0);
  EXPECT_EQ(QvlStmtDelete(stmt), -104) << "gone";

  const int32_t bad = QvlSessCreateStatement(SessHdl);
  EXPECT_EQ(QvlStmtSetSqlText(bad, u"SELECT Name FROM Items;\nSELECT FROM WHERE"), -59);
  int32_t row = 0;
  int32_t col = 0;
  EXPECT_EQ(QvlStmtGetErrorPos(bad, &row, &col), 0);
  EXPECT_EQ(row, 2);
  EXPECT_GT(col, 0);
  EXPECT_EQ(QvlStmtDelete(bad), 0);
}

TEST_P(RemoteTablesTest, StatementsThatFailAndUpdatesWithoutResult) {
  const int32_t stmt = QvlSessCreateStatement(SessHdl);
  ASSERT_EQ(QvlStmtSetSqlText(stmt, u"SELECT Name FROM Nowhere"), 0);
  EXPECT_EQ(QvlStmtPrepare(stmt, 0), -64);
  EXPECT_EQ(QvlStmtExecute(stmt), -46);
  EXPECT_EQ(QvlStmtDelete(stmt), 0);

  const int32_t update = QvlSessCreateStatement(SessHdl);
  ASSERT_EQ(QvlStmtSetSqlText(update, u"UPDATE Items SET Menge = Menge + 1 WHERE Menge > 15"), 0);
  ASSERT_EQ(QvlStmtPrepare(update, 0), 0);
  EXPECT_EQ(QvlStmtExecute(update), 4);
  EXPECT_EQ(QvlStmtCreateResultTableHdl(update), 0);
  EXPECT_EQ(QvlStmtDelete(update), 0);
}

TEST_P(RemoteTablesTest, UnknownHandlesGetTheirFamilysCode) {
  // A handle the session never gave: the server answers for a remote one.
  const int32_t unknown = Remote() ? SessHdl * 65536 + 999 : 999;
  EXPECT_EQ(QvlTableFirst(unknown), -101);
  EXPECT_EQ(QvlTableGetRecordSize(unknown), -101);
  EXPECT_EQ(QvlTableSetBlob(unknown, 3, nullptr, 0), -101);
  EXPECT_EQ(QvlStmtExecute(unknown), -104);
  EXPECT_EQ(QvlStmtDelete(unknown), -104);
  EXPECT_EQ(QvlTableCreate(static_cast<int16_t>(RltnHdl + 50), u"T"), -17);
}

TEST_P(RemoteTablesTest, ExportToAnEngineTable) {
  // The server writes below its root; a local path names the same folder.
  const String target = Remote() ? String(u"db/Copy") : Db + u"/Copy";
  const int16_t columns[2] = {1, 2};
  EXPECT_EQ(QvlTableExportToQvl(Hdl, target.c_str(), columns, u"Menge > 15", nullptr), 4);
  // The other exports are not offered by a remote session.
  if (Remote()) {
    EXPECT_EQ(QvlTableExportToText(Hdl, u"x.txt", '"', ';', true, TQvlCharSet{}, {}, nullptr, nullptr), -107);
  }
}

// A result record of 32,768 bytes or more cannot cross to a client: its
// size travels in 16 bits. The server answers an error that names the
// limit instead of a cut size, and refuses to read or write such a record
// the same way (even where the bytes would fit in a reply), and a query
// component that opens such a result says so; a record below the limit
// still travels whole. A local session has no such limit.
TEST_P(RemoteTablesTest, ResultRecordsOf32768BytesOrMoreAreRefusedByName) {
  ASSERT_GE(Sql(u"CREATE TABLE Wide (A VARCHAR(10000), B VARCHAR(10000))"), 0);
  ASSERT_EQ(Sql(u"INSERT INTO Wide (A, B) VALUES ('a', 'b')"), 1);
  const auto lastError = [&] {
    int16_t code = 0;
    char16_t text[256] = {};
    EXPECT_EQ(QvlSessGetLastError(SessHdl, &code, text, 250), 0);
    return std::u16string(text);
  };
  struct TCase {
    const char16_t* Query;
    int32_t MinSize;  // of the record, locally
  };
  const TCase cases[] = {
      {u"SELECT a.A, b.A AS C FROM Wide a, Wide b", 20000},
      {u"SELECT a.A, a.B, b.A AS C FROM Wide a, Wide b", 30000},
      {u"SELECT a.A, a.B, b.A AS C, b.B AS D FROM Wide a, Wide b", 40000},
      {u"SELECT a.A, a.B, b.A AS C, b.B AS D, c.A AS E, c.B AS F, d.A AS G FROM Wide a, Wide b, Wide c, Wide d",
       70000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Query));
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    EXPECT_EQ(QvlStmtSetSqlText(stmt, c.Query), 0);
    EXPECT_EQ(QvlStmtPrepare(stmt, 0), 0);
    EXPECT_GE(QvlStmtExecute(stmt), 0);
    const int32_t result = QvlStmtCreateResultTableHdl(stmt);
    ASSERT_GT(result, 0);
    ASSERT_EQ(QvlTableFirst(result), 1);
    const int32_t size = QvlTableGetRecordSize(result);
    std::vector<uint8_t> record(100000, 0xEE);
    int32_t recNo = 0;
    const int16_t read = QvlTableGetRecord(result, record.data(), static_cast<int32_t>(record.size()), &recNo);
    const bool crosses = !Remote() || c.MinSize < 32768;
    if (crosses) {
      EXPECT_GE(size, c.MinSize);
      EXPECT_EQ(read, 0);
      EXPECT_EQ(recNo, 1);
      // The record arrived, its texts in it, and nothing behind it.
      const auto end = record.begin() + std::max(size, 0);
      EXPECT_NE(std::find(record.begin(), end, 'a'), end);
      EXPECT_EQ(std::count(record.begin(), end, 0xEE), 0);
      EXPECT_EQ(record[static_cast<size_t>(std::max(size, 0))], 0xEE) << "nothing behind the record";
    } else {
      EXPECT_EQ(size, -100);
      EXPECT_NE(lastError().find(u"32767 bytes"), std::u16string::npos);
      EXPECT_EQ(read, -100);
      EXPECT_NE(lastError().find(u"32767 bytes"), std::u16string::npos);
      EXPECT_EQ(record[0], 0xEE) << "nothing written";
      EXPECT_EQ(QvlTableSetRecord(result, record.data(), static_cast<int32_t>(record.size())), -100);
      EXPECT_NE(lastError().find(u"32767 bytes"), std::u16string::npos);
    }
    QvlTableDelete(result);
    QvlStmtDelete(stmt);
  }
  if (!Remote()) return;

  components::TQvlDatabase database;
  database.SetDatabaseName(u"WideDb");
  database.SetLocation(u"db@.");
  database.Open();
  components::TQvlQuery query;
  query.SetDatabaseName(u"WideDb");
  query.SetSQLW(cases[2].Query);
  const String failure = test_support::MessageOf([&] { query.Open(); });
  EXPECT_NE(failure.find(u"32767 bytes"), String::npos) << platform::rtl::StringToUtf8(failure);
  EXPECT_FALSE(query.Active());
}

INSTANTIATE_TEST_SUITE_P(LocalAndRemote, RemoteTablesTest,
                         ::testing::Values(THandleMode::Local, THandleMode::Remote), handles_test::ModeName);

}  // namespace remote_tables
}  // namespace
}  // namespace engine
