// Memos, wide memos and binary values of many megabytes written and read
// through the table functions, on a local session and on a remote one
// whose requests carry them in chunks: every size comes back whole, from
// the table and from a query's result, written by the session itself or by
// another one; never a value of another content with success. CI runs a
// memo and a binary value just above 16 MiB (under the sanitizers 1 MiB,
// written and read by the remote session only); QVL_LONG_TESTS runs 4 to 64
// MiB and the wide memo too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "tests/engine/client/handles/HandleTestSupport.h"

namespace engine {
namespace {
namespace remote_large_values {

using handles_test::THandleMode;

constexpr int32_t kMiB = 1024 * 1024;

bool LongRun() { return std::getenv("QVL_LONG_TESTS") != nullptr; }

// Under the sanitizers (many times slower) CI takes a shorter value, still
// many chunks long, through the remote session only.
bool Sampled() {
#if defined(__SANITIZE_ADDRESS__)
  return !LongRun();
#else
  return false;
#endif
}

// Above 16 MiB also in the data of a binary value, after its type word.
std::vector<int32_t> Sizes() {
  if (Sampled()) return {kMiB + 4};
#if !defined(__SANITIZE_ADDRESS__)
  if (LongRun()) return {4 * kMiB, 16 * kMiB, 16 * kMiB + 4, 32 * kMiB, 64 * kMiB};
#endif
  return {16 * kMiB + 4};
}

struct TLongColumn {
  const char16_t* Name;
  int16_t FieldNo;
  int16_t Type;
};
constexpr TLongColumn kLongColumns[] = {{u"Memo", 2, kQvlTypeMemo},
                                        {u"Bin", 3, kQvlTypeBlob},
                                        {u"WideMemo", 4, kQvlTypeWideMemo}};
// The wide memo travels as the others do: the long form only.
std::span<const TLongColumn> Columns() {
  return std::span(kLongColumns).first(LongRun() ? std::size(kLongColumns) : 2);
}

// Size bytes of a value of Column into Bytes: text bytes (never 0) for a
// memo, UTF-16 units (never 0) for a wide memo, any bytes for a binary
// value. Each a function of its place and the size, so that a shift or a
// lost chunk shows.
void FillValue(const TLongColumn& Column, int32_t Size, std::vector<uint8_t>& Bytes) {
  Bytes.resize(static_cast<size_t>(Size));
  for (size_t i = 0; i < Bytes.size(); ++i) {
    const size_t n = i + static_cast<size_t>(Size);
    switch (Column.Type) {
      case kQvlTypeMemo: Bytes[i] = static_cast<uint8_t>('a' + (n * 7 + n / 4099) % 26); break;
      case kQvlTypeWideMemo: Bytes[i] = static_cast<uint8_t>(i % 2 == 0 ? 'a' + (n / 2) % 26 : (n / 8191) % 3); break;
      default: Bytes[i] = static_cast<uint8_t>((n * 31 + n / 4096) % 256); break;
    }
  }
}

class RemoteLargeValuesTest : public handles_test::HandleDatabaseParamTest {
 protected:
  void SetUp() override {
    HandleDatabaseParamTest::SetUp();
    if (HasFatalFailure()) return;
    TQvlTableInfo info{};
    std::u16string(u"Big").copy(info.FileName, 256);
    std::u16string(u"Quorvel").copy(info.Language, 41);
    info.Level = 6;
    info.Capacity = 10;
    std::vector<TQvlFieldSpec> fields = {handles_test::Column(u"k", kQvlTypeLongInt)};
    for (const TLongColumn& column : kLongColumns) fields.push_back(handles_test::Column(column.Name, column.Type));
    ASSERT_EQ(QvlSessCreateTable(SessHdl, &info, nullptr, static_cast<int16_t>(fields.size()), fields.data(), 0,
                                 nullptr, 0, nullptr, 0, nullptr),
              0);
    const int16_t rltn = QvlSessOpenTable(SessHdl, u"Big", nullptr, 15, 0, 0);
    ASSERT_GT(rltn, 0);
    ASSERT_GE(handles_test::ExecSql(SessHdl, u"INSERT INTO Big (k) VALUES (1)"), 0);
    Hdl = QvlTableCreate(rltn, u"Big");
    ASSERT_GT(Hdl, 0);
  }

  void TearDown() override {
    if (Hdl > 0) QvlTableDelete(Hdl);
    HandleDatabaseParamTest::TearDown();
  }

  // Whether field FieldNo on Table's current row reads as Value (a binary
  // value's type word first, as it was given) with success.
  bool ReadsAs(int32_t Table, const TLongColumn& Column, int16_t FieldNo, const std::vector<uint8_t>& Value) {
    uint16_t type = 0;
    const int32_t size = QvlTableInitGetBlob(Table, FieldNo, -1, &type);
    const size_t head = Column.Type == kQvlTypeBlob ? 2 : 0;
    EXPECT_EQ(int64_t{size}, static_cast<int64_t>(Value.size() - head));
    if (size < 0 || static_cast<size_t>(size) + head != Value.size()) return false;
    if (head != 0 && (Value[0] != (type & 0xFF) || Value[1] != type >> 8)) return false;
    // The buffer is used again (its pages are there already); what it held
    // before is another value, which a read that gives nothing leaves.
    FBack.resize(Value.size());
    const int16_t rc = size > 0 ? QvlTablePerformGetBlob(Table, FBack.data(), size) : int16_t{0};
    EXPECT_EQ(rc, 0);
    return rc == 0 && std::equal(FBack.begin(), FBack.begin() + size, Value.begin() + static_cast<std::ptrdiff_t>(head));
  }

  // Whether the column reads as Value through the result of a query.
  bool QueryReadsAs(const TLongColumn& Column, const std::vector<uint8_t>& Value) {
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    const String sql = u"SELECT " + String(Column.Name) + u" FROM Big WHERE k = 1";
    bool equal = false;
    if (QvlStmtSetSqlText(stmt, sql.c_str()) == 0 && QvlStmtPrepare(stmt, 0) == 0 && QvlStmtExecute(stmt) >= 0) {
      const int32_t table = QvlStmtCreateResultTableHdl(stmt);
      if (table > 0 && QvlTableFirst(table) == 1) equal = ReadsAs(table, Column, 1, Value);
      if (table > 0) QvlTableDelete(table);
    }
    QvlStmtDelete(stmt);
    return equal;
  }

  // Sets field FieldNo of row 1 to Value through Table (Size bytes; none
  // and 0 empty it): the first failing answer, else 0.
  static int16_t Write(int32_t Table, int16_t FieldNo, const void* Value, int32_t Size) {
    int16_t rc = QvlTableFirst(Table) == 1 ? QvlTableEdit(Table) : int16_t{-1};
    if (rc == 0) rc = QvlTableSetBlob(Table, FieldNo, Value, Size);
    if (rc == 0) return QvlTableEditConfirm(Table);
    QvlTableEditCancel(Table);
    return rc;
  }

  // Every column and size: a value written by Writer (a table handle on
  // Big), then read back through this session's handle and a query.
  void RoundTrip(const std::function<int16_t(int16_t FieldNo, const void* Value, int32_t Size)>& Writer) {
    for (const int32_t size : Sizes()) {
      for (const TLongColumn& column : Columns()) {
        SCOPED_TRACE(platform::rtl::StringToUtf8(column.Name) + ", " + std::to_string(size) + " bytes");
        FillValue(column, size, FValue);
        ASSERT_EQ(Writer(column.FieldNo, FValue.data(), size), 0);
        QvlTableRefresh(Hdl, true);
        ASSERT_EQ(QvlTableFirst(Hdl), 1);
        EXPECT_TRUE(ReadsAs(Hdl, column, column.FieldNo, FValue));
        EXPECT_TRUE(QueryReadsAs(column, FValue));
        // The space goes back before the next value.
        ASSERT_EQ(Writer(column.FieldNo, nullptr, 0), 0);
      }
    }
  }

  int32_t Hdl = 0;
  // The value written and the one read, kept from case to case.
  std::vector<uint8_t> FValue;
  std::vector<uint8_t> FBack;
};

TEST_P(RemoteLargeValuesTest, ValuesOfManyMegabytesComeBackWhole) {
  if (Sampled() && !Remote()) GTEST_SKIP() << "the local session's large values: the release run";
  RoundTrip([this](int16_t FieldNo, const void* Value, int32_t Size) { return Write(Hdl, FieldNo, Value, Size); });
}

// Written by a local session of the same database: the reading session
// gets what that one wrote. (Read by a local session it is the case above
// again: that one runs only in the long form.)
TEST_P(RemoteLargeValuesTest, ValuesAnotherSessionWroteComeBackWhole) {
  if (!Remote() && !LongRun()) GTEST_SKIP() << "local reading: see above";
  if (Sampled()) GTEST_SKIP() << "the same transfers as above: the release run";
  const int16_t writer = QvlCreateSession(nullptr);
  ASSERT_GT(writer, 0);
  ASSERT_EQ(QvlSessOpenDb(writer, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
  const int16_t rltn = QvlSessOpenTable(writer, u"Big", nullptr, 15, 0, 0);
  ASSERT_GT(rltn, 0);
  const int32_t table = QvlTableCreate(rltn, u"Big");
  ASSERT_GT(table, 0);
  RoundTrip([table](int16_t FieldNo, const void* Value, int32_t Size) { return Write(table, FieldNo, Value, Size); });
  QvlTableDelete(table);
  QvlSessDelete(writer);
}

INSTANTIATE_TEST_SUITE_P(LocalAndRemote, RemoteLargeValuesTest,
                         ::testing::Values(THandleMode::Local, THandleMode::Remote), handles_test::ModeName);

}  // namespace remote_large_values
}  // namespace
}  // namespace engine
