// Hostile callers of the handle interface, on a local session and through
// the test server: parameter types the engine does not know are refused by
// name.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/external/ExternalTable.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "tests/engine/client/handles/HandleTestSupport.h"

namespace engine {
namespace {
namespace eng_hostile {

// The parameter type codes the engine declares a parameter with: the two
// untyped ones, the string, memo and binary kinds, and every code the data
// type system has a shared type for.
const std::vector<int16_t> kKnownParamTypes = {-99, -1, 0,  1,  2,  3,  4,  5,  6,  7,  9,
                                               10,  11, 12, 13, 16, 17, 18, 19, 20, 21, 22};

bool IsKnownParamType(int32_t Code) {
  return std::find(kKnownParamTypes.begin(), kKnownParamTypes.end(), Code) != kKnownParamTypes.end();
}

class QvlEngHostileCallsTest : public handles_test::HandleDatabaseParamTest {
 protected:
  void SetUp() override {
    HandleDatabaseParamTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char16_t* sql : {u"CREATE TABLE t4 (k INTEGER NOT NULL, s1 VARCHAR(10), b LONGVARBINARY, PRIMARY KEY (k))",
                                u"INSERT INTO t4 (k, s1) VALUES (1, 'a')", u"INSERT INTO t4 (k, s1) VALUES (2, 'b')",
                                u"INSERT INTO t4 (k, s1) VALUES (3, 'c')"}) {
      ASSERT_GE(Execute(sql), 0) << platform::rtl::StringToUtf8(sql) << ": " << LastErrorText();
    }
    Rltn = OpenT4();
    ASSERT_GT(Rltn, 0) << LastErrorText();
  }

  // The relation handle of t4, opened when the statements left it closed.
  int16_t OpenT4() {
    const int16_t found = QvlSessFindRltnHdl(SessHdl, u"t4");
    return found > 0 ? found : QvlSessOpenTable(SessHdl, u"t4", nullptr, 15, 0, 0);
  }

  // A statement run once: its result, the statement deleted.
  int32_t Execute(const char16_t* Sql) {
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    if (stmt <= 0) return stmt;
    int32_t rc = QvlStmtSetSqlText(stmt, Sql);
    if (rc >= 0) rc = QvlStmtPrepare(stmt, 0);
    if (rc >= 0) rc = QvlStmtExecute(stmt);
    QvlStmtDelete(stmt);
    return rc;
  }

  // A statement with the text of the update (or Sql) and the parameter p
  // declared with Type.
  int32_t UpdateWithParam(int16_t Type, int32_t* AddResult = nullptr,
                          const char16_t* Sql = u"UPDATE t4 SET s1 = 'u' WHERE k < :p") {
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    EXPECT_GT(stmt, 0);
    EXPECT_EQ(QvlStmtSetSqlText(stmt, Sql), 0);
    const int16_t added = QvlStmtAddParam(stmt, u"p", Type, 0);
    if (AddResult != nullptr) *AddResult = added;
    return stmt;
  }

  std::string LastErrorText() {
    int16_t code = 0;
    char16_t text[512] = {};
    QvlSessGetLastError(SessHdl, &code, text, 511);
    return platform::rtl::StringToUtf8(text);
  }

  // The session still answers: its table is there and reads.
  bool Answers() {
    if (QvlSessExistsTable(SessHdl, u"t4") != 1) return false;
    const int32_t table = QvlTableCreate(Rltn, u"t4");
    if (table <= 0) return false;
    const bool reads = QvlTableGetRowCount(table) >= 0;
    return QvlTableDelete(table) == 0 && reads;
  }

  int16_t Rltn = 0;
};

INSTANTIATE_TEST_SUITE_P(Modes, QvlEngHostileCallsTest,
                         ::testing::Values(handles_test::THandleMode::Local, handles_test::THandleMode::Remote),
                         handles_test::ModeName);

TEST_P(QvlEngHostileCallsTest, UnknownParameterTypesAreRefusedByName) {
  std::vector<int32_t> codes;
  for (int32_t code = -130; code <= 130; ++code) codes.push_back(code);
  for (const int32_t code : {200, 255, 256, 267, 300, 1000, SHRT_MAX, SHRT_MIN, SHRT_MIN + 1}) codes.push_back(code);
  // Typed by the column it is compared with, and by nothing but itself.
  for (const char16_t* sql : {u"UPDATE t4 SET s1 = 'u' WHERE k < :p", u"SELECT k, :p AS v FROM t4"}) {
    for (const int32_t code : codes) {
      SCOPED_TRACE(platform::rtl::StringToUtf8(sql) + " " + std::to_string(code));
      int32_t added = 0;
      const int32_t stmt = UpdateWithParam(static_cast<int16_t>(code), &added, sql);
      if (IsKnownParamType(code)) {
        EXPECT_EQ(added, 0) << LastErrorText();
      } else {
        EXPECT_EQ(added, kQvlEngineFailure);
        EXPECT_NE(LastErrorText().find("\"" + std::to_string(code) + "\""), std::string::npos) << LastErrorText();
      }
      // Run without a value: whatever the answer, it is one.
      if (QvlStmtPrepare(stmt, 0) == 0) QvlStmtExecute(stmt);
      EXPECT_EQ(QvlStmtDelete(stmt), 0);
    }
  }
  EXPECT_TRUE(Answers());
}

}  // namespace eng_hostile
}  // namespace
}  // namespace engine
