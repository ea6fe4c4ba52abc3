// Hostile callers of the handle interface, on a local session and through
// the test server: every exported function called with nil pointers,
// values out of range and values of the wrong type answers a result code
// and never raises; parameter types the engine does not know are refused by
// name; a NULL value a parameter cannot take is an error, not an exception.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>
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

// The code is compared as a 32-bit number and not narrowed first. Gaps in the list such as 8, 14
// and 15 count as unknown.
bool IsKnownParamType(int32_t Code) {
  return std::find(kKnownParamTypes.begin(), kKnownParamTypes.end(), Code) != kKnownParamTypes.end();
}

// The handles a hostile call gets: valid ones of the test's session, and
// invalid ones of every kind.
struct THandles {
  // The members start at 0, which is no valid handle of any kind, until RunHostileCalls fills
  // them.
  int16_t Sess = 0;
  int16_t Rltn = 0;
  int32_t Table = 0;
  int32_t Stmt = 0;
};

using TCall = std::function<int32_t(const THandles&)>;
struct TCase {
  // Shown in failure messages and used as the key for skipping a call, so a renamed case has to be
  // renamed in the skip set as well.
  std::string Name;
  TCall Call;
};

// Declared here because the table of calls is defined further down, after the first tests.
std::vector<TCase> HostileCalls();

class QvlEngHostileCallsTest : public handles_test::HandleDatabaseParamTest {
 protected:
  void SetUp() override {
    HandleDatabaseParamTest::SetUp();
    // An ASSERT that fails in the base class returns only from the base class's SetUp. Without
    // this line the statements below would run on a session that was not set up.
    if (HasFatalFailure()) return;
    // The rows have the keys 1, 2 and 3, so the update with k < 3 touches exactly two. The blob
    // column b stays NULL in all of them.
    for (const char16_t* sql : {u"CREATE TABLE t4 (k INTEGER NOT NULL, s1 VARCHAR(10), b LONGVARBINARY, PRIMARY KEY (k))",
                                u"INSERT INTO t4 (k, s1) VALUES (1, 'a')", u"INSERT INTO t4 (k, s1) VALUES (2, 'b')",
                                u"INSERT INTO t4 (k, s1) VALUES (3, 'c')"}) {
      ASSERT_GE(handles_test::ExecSql(SessHdl, sql), 0) << platform::rtl::StringToUtf8(sql) << ": " << LastErrorText();
    }
    Rltn = OpenT4();
    ASSERT_GT(Rltn, 0) << LastErrorText();
  }

  // The relation handle of t4, opened when the statements left it closed.
  int16_t OpenT4() {
    // Looks for an open relation first, so that the table is opened only when the lookup gives no
    // handle.
    const int16_t found = QvlSessFindRltnHdl(SessHdl, u"t4");
    return found > 0 ? found : QvlSessOpenTable(SessHdl, u"t4", nullptr, 15, 0, 0);
  }


  // A statement with the text of the update (or Sql) and the parameter p
  // declared with Type.
  int32_t UpdateWithParam(int16_t Type, int32_t* AddResult = nullptr,
                          const char16_t* Sql = u"UPDATE t4 SET s1 = 'u' WHERE k < :p") {
    // The caller has to delete the statement. It is returned even when the parameter was refused;
    // that result reaches the caller only through AddResult.
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    EXPECT_GT(stmt, 0);
    EXPECT_EQ(QvlStmtSetSqlText(stmt, Sql), 0);
    const int16_t added = QvlStmtAddParam(stmt, u"p", Type, 0);
    if (AddResult != nullptr) *AddResult = added;
    return stmt;
  }

  // The length passed is one less than the buffer, which leaves room for the terminator.
  std::string LastErrorText() {
    int16_t code = 0;
    char16_t text[512] = {};
    QvlSessGetLastError(SessHdl, &code, text, 511);
    return platform::rtl::StringToUtf8(text);
  }

  // The session still answers: its table is there and reads.
  bool Answers() {
    if (QvlSessExistsTable(SessHdl, u"t4") != 1) return false;
    // A new table handle on Rltn is part of the check: if a call has closed the relation, Rltn
    // must be renewed before Answers is asked.
    const int32_t table = QvlTableCreate(Rltn, u"t4");
    if (table <= 0) return false;
    const bool reads = QvlTableGetRowCount(table) >= 0;
    // The delete stands on the left of &&, so the handle is released even when reading failed.
    return QvlTableDelete(table) == 0 && reads;
  }

  // Each hostile call but those named in Skip, on fresh handles of the
  // session: Run makes the call; afterwards the session answers on (the
  // call may have closed the relation).
  void RunHostileCalls(const std::function<void(const TCase&, const THandles&)>& Run,
                       const std::set<std::string>& Skip = {});

  // Not constant over a test: RunHostileCalls replaces it after a call that closed the relation.
  int16_t Rltn = 0;
};

INSTANTIATE_TEST_SUITE_P(Modes, QvlEngHostileCallsTest,
                         ::testing::Values(handles_test::THandleMode::Local, handles_test::THandleMode::Remote),
                         handles_test::ModeName);

TEST_P(QvlEngHostileCallsTest, UnknownParameterTypesAreRefusedByName) {
  std::vector<int32_t> codes;
  for (int32_t code = -130; code <= 130; ++code) codes.push_back(code);
  // Beyond the gapless range from -130 to 130 come codes that look known when cut to a byte: 256
  // would turn into 0 and 267 into 11, both in the list. The limits of int16_t are included.
  for (const int32_t code : {200, 255, 256, 267, 300, 1000, SHRT_MAX, SHRT_MIN, SHRT_MIN + 1}) codes.push_back(code);
  // Typed by the column it is compared with, and by nothing but itself;
  // a live result keeps a copy of the parameters.
  for (const char16_t* sql : {u"UPDATE t4 SET s1 = 'u' WHERE k < :p", u"SELECT k, :p AS v FROM t4",
                              u"SELECT k FROM t4 WHERE k < :p OR :p IS NULL"}) {
    // 270 codes, three texts and two cursor types make 1620 statements for each mode.
    for (const int16_t cursorType : {int16_t{0}, int16_t{2}}) {
      for (const int32_t code : codes) {
        SCOPED_TRACE(platform::rtl::StringToUtf8(sql) + " " + std::to_string(cursorType) + " " + std::to_string(code));
        int32_t added = 0;
        const int32_t stmt = UpdateWithParam(static_cast<int16_t>(code), &added, sql);
        if (IsKnownParamType(code)) {
          EXPECT_EQ(added, 0) << LastErrorText();
        } else {
          EXPECT_EQ(added, kQvlEngineFailure);
          // The message has to quote the refused code, for example "69" with its quotation marks;
          // without them the digits could match some other number.
          EXPECT_NE(LastErrorText().find("\"" + std::to_string(code) + "\""), std::string::npos) << LastErrorText();
        }
        // Run without a value: whatever the answer, it is one.
        if (QvlStmtPrepare(stmt, cursorType) == 0) QvlStmtExecute(stmt);
        EXPECT_EQ(QvlStmtDelete(stmt), 0);
      }
    }
  }
  EXPECT_TRUE(Answers());
}

TEST_P(QvlEngHostileCallsTest, ANullThatAParameterCannotTakeIsAnErrorAndTheStatementGoesOn) {
  // Declared untyped and as INTEGER: preparing gives it the type of the NOT
  // NULL column it is compared with.
  for (const int16_t type : {int16_t{0}, int16_t{16}}) {
    SCOPED_TRACE(type);
    const int32_t stmt = UpdateWithParam(type);
    ASSERT_EQ(QvlStmtPrepare(stmt, 0), 0) << LastErrorText();
    // A nil pointer with size -1 stands for NULL. Whether it is accepted is left open, but a
    // refusal must be a negative code with a text.
    const int16_t rc = QvlStmtSetParam(stmt, u"p", nullptr, -1);
    if (rc != 0) {
      EXPECT_LT(rc, 0);
      EXPECT_FALSE(LastErrorText().empty());
    }
    EXPECT_EQ(QvlStmtSetParam(stmt, u"p", u"3", 1), 0) << LastErrorText();
    // The refused or accepted NULL must not spoil the statement: the value 3 set after it selects
    // the keys 1 and 2. The second round gets 2 again, since the update changes only s1.
    EXPECT_EQ(QvlStmtExecute(stmt), 2) << LastErrorText();
    EXPECT_EQ(QvlStmtDelete(stmt), 0);
  }
  EXPECT_TRUE(Answers());
}

TEST_P(QvlEngHostileCallsTest, AnExportWithoutAFileNameIsRefusedAndWritesNothing) {
  const int32_t table = QvlTableCreate(Rltn, u"t4");
  ASSERT_GT(table, 0);
  const std::vector<int16_t> columns = {1, 2};
  // An empty name with an extension added would become a file such as ".txt" in the current
  // folder, which is where the last check of this test looks.
  const std::filesystem::path here = std::filesystem::current_path();
  // A remote session offers only the export into an engine table.
  const int32_t files = Remote() ? kQvlNotOnRemote : kQvlExportFailed;
  // The cast gives both entries one type; from a bare nullptr and a text the compiler could not
  // deduce the list's type.
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u""}) {
    EXPECT_EQ(QvlTableExportToText(table, name, '"', ';', true, tcsUtf8, columns, nullptr, nullptr), files);
    EXPECT_EQ(QvlTableExportToXml(table, name, columns, nullptr, nullptr), files);
    EXPECT_EQ(QvlTableExportToDBase(table, name, tcsAnsi, columns, nullptr, nullptr), files);
    // The export into an engine table exists in both modes, so the result is the same for both,
    // unlike that of the three above.
    EXPECT_EQ(QvlTableExportToQvl(table, name, columns, nullptr, nullptr), kQvlExportFailed);
    if (!Remote()) {
      EXPECT_EQ(LastErrorText(), "Invalid file name");
    }
  }
  for (const char* file : {".txt", ".xml", ".dbf", ".qvlt"}) EXPECT_FALSE(std::filesystem::exists(here / file)) << file;
  EXPECT_EQ(QvlTableDelete(table), 0);
}

// Calls with nil pointers, values out of range and values of the wrong
// type, each on fresh handles; destroying calls come last in their family.
std::vector<TCase> HostileCalls() {
  // The lambdas capture nothing and run after this function has returned, so everything they point
  // to has to be static. The buffers start zeroed and are shared by all calls.
  static char16_t text[64];
  static uint8_t record[64];
  // One number that can be a column, one negative and one beyond the last column of t4.
  static int16_t columns[] = {1, -1, 99};
  static const int32_t tables[] = {0, -1, 70000};
  static TQvlFieldSpec field{};
  static TQvlTableInfo info{};
  static TQvlFullTextSearch search{};
  static TQvlFullTextDefinition definition{};
  static TQvlFullTextIndexSpec indexSpec{};
  static TQvlCheckSpec check{};
  static TQvlIntegrityRuleSpec rule{};
  using H = const THandles&;
  return {
      // ---- Statements ----
      {"SetSqlText nil", [](H h) { return QvlStmtSetSqlText(h.Stmt, nullptr); }},
      {"SetSqlText garbage", [](H h) { return QvlStmtSetSqlText(h.Stmt, u"SELECT ((( FROM :: WHERE ' "); }},
      {"SetSqlText two texts", [](H h) { return QvlStmtSetSqlText(h.Stmt, u"SELECT * FROM t4; DELETE FROM nowhere"); }},
      {"AddParam nil name", [](H h) { return QvlStmtAddParam(h.Stmt, nullptr, 16, 0); }},
      {"AddParam type 69", [](H h) { return QvlStmtAddParam(h.Stmt, u"q", 69, 0); }},
      {"AddParam type 99", [](H h) { return QvlStmtAddParam(h.Stmt, u"q", 99, 0); }},
      {"AddParam type 8", [](H h) { return QvlStmtAddParam(h.Stmt, u"q", 8, 0); }},
      {"AddParam huge spec", [](H h) { return QvlStmtAddParam(h.Stmt, u"q", 1, INT_MAX); }},
      {"AddParam negative spec", [](H h) { return QvlStmtAddParam(h.Stmt, u"q", 18, INT_MIN); }},
      {"AddParam twice", [](H h) { return QvlStmtAddParam(h.Stmt, u"p", 16, 0); }},
      {"SetParam nil name", [](H h) { return QvlStmtSetParam(h.Stmt, nullptr, u"1", 1); }},
      {"SetParam unknown name", [](H h) { return QvlStmtSetParam(h.Stmt, u"zz", u"1", 1); }},
      {"SetParam nil value", [](H h) { return QvlStmtSetParam(h.Stmt, u"p", nullptr, 5); }},
      {"SetParam NULL", [](H h) { return QvlStmtSetParam(h.Stmt, u"p", nullptr, -1); }},
      {"SetParam text on integer", [](H h) { return QvlStmtSetParam(h.Stmt, u"p", u"abc", 3); }},
      {"SetParam beyond integer", [](H h) { return QvlStmtSetParam(h.Stmt, u"p", u"99999999999999999999", 20); }},
      {"SetParam size -2", [](H h) { return QvlStmtSetParam(h.Stmt, u"p", u"1", -2); }},
      {"SetParam size INT_MIN", [](H h) { return QvlStmtSetParam(h.Stmt, u"p", u"1", INT_MIN); }},
      {"SetParam NULL then execute",
       [](H h) {
         // The result is dropped on purpose: whether the NULL is taken or refused, executing
         // afterwards has to answer.
         QvlStmtSetParam(h.Stmt, u"p", nullptr, -1);
         return QvlStmtExecute(h.Stmt);
       }},
      {"ClearParams then execute",
       [](H h) {
         // The statement was prepared with its parameter p, which is removed here before it is
         // executed.
         QvlStmtClearParams(h.Stmt);
         return QvlStmtExecute(h.Stmt);
       }},
      {"Prepare cursor type -1", [](H h) { return QvlStmtPrepare(h.Stmt, -1); }},
      {"Prepare cursor type 32767", [](H h) { return QvlStmtPrepare(h.Stmt, SHRT_MAX); }},
      {"Prepare twice",
       [](H h) {
         // RunHostileCalls has already prepared the statement with type 0, so this goes through
         // three cursor types without an unprepare between them.
         QvlStmtPrepare(h.Stmt, 2);
         return QvlStmtPrepare(h.Stmt, 1);
       }},
      {"Execute unprepared",
       [](H h) {
         QvlStmtUnprepare(h.Stmt);
         return QvlStmtExecute(h.Stmt);
       }},
      {"Execute twice",
       [](H h) {
         // The prepared statement has no value yet; with 2 set, the first execution is an ordinary
         // one and the second repeats it.
         QvlStmtSetParam(h.Stmt, u"p", u"2", 1);
         QvlStmtExecute(h.Stmt);
         return QvlStmtExecute(h.Stmt);
       }},
      {"Result of an update", [](H h) { return QvlStmtCreateResultTableHdl(h.Stmt); }},
      {"GetErrorPos nil", [](H h) { return QvlStmtGetErrorPos(h.Stmt, nullptr, nullptr); }},
      {"Unprepare twice",
       [](H h) {
         QvlStmtUnprepare(h.Stmt);
         return QvlStmtUnprepare(h.Stmt);
       }},
      {"SetSqlText after prepare", [](H h) { return QvlStmtSetSqlText(h.Stmt, u"SELECT k FROM t4 WHERE k > :p"); }},
      {"Delete twice",
       [](H h) {
         QvlStmtDelete(h.Stmt);
         // The handle is already gone here, and RunHostileCalls deletes it once more afterwards.
         return QvlStmtDelete(h.Stmt);
       }},
      {"Statement of session 0", [](H) { return QvlSessCreateStatement(0); }},
      {"Statement of session -1", [](H) { return QvlSessCreateStatement(-1); }},
      {"Statement handle INT_MIN", [](H) { return QvlStmtExecute(INT_MIN); }},
      {"Statement handle INT_MAX", [](H) { return QvlStmtSetParam(INT_MAX, u"p", u"1", 1); }},
      {"Statement handle of session 99", [](H) { return QvlStmtPrepare(99 * 65536 + 1, 0); }},

      // ---- Sessions ----
      {"OpenDb again", [](H h) { return QvlSessOpenDb(h.Sess, nullptr, nullptr, nullptr, -1, 0xFFFF); }},
      {"CreateDatabase nil", [](H h) { return QvlSessCreateDatabase(h.Sess, 0, nullptr, 0, 0, nullptr); }},
      {"CreateDatabase bad kinds", [](H h) { return QvlSessCreateDatabase(h.Sess, 9, u"x", -3, 99, nullptr); }},
      {"GetLastError nil", [](H h) { return QvlSessGetLastError(h.Sess, nullptr, nullptr, 100); }},
      {"GetLastError negative length", [](H h) { return QvlSessGetLastError(h.Sess, nullptr, text, -5); }},
      {"GetLastErrorPos nil", [](H h) { return QvlSessGetLastErrorPos(h.Sess, nullptr, SHRT_MAX); }},
      {"AddTable nil", [](H h) { return QvlSessAddTable(h.Sess, nullptr); }},
      {"OpenTable nil", [](H h) { return QvlSessOpenTable(h.Sess, nullptr, nullptr, 0xFFFF, -1, -1); }},
      {"DeleteTable nil", [](H h) { return QvlSessDeleteTable(h.Sess, nullptr, nullptr); }},
      {"ExistsTable nil", [](H h) { return QvlSessExistsTable(h.Sess, nullptr); }},
      {"RemoveTable nil", [](H h) { return QvlSessRemoveTable(h.Sess, nullptr); }},
      {"RenameTable nil", [](H h) { return QvlSessRenameTable(h.Sess, nullptr, nullptr, nullptr); }},
      {"FindRltnHdl nil", [](H h) { return QvlSessFindRltnHdl(h.Sess, nullptr); }},
      {"GetTableNames nil", [](H h) { return QvlSessGetTableNames(h.Sess, nullptr, 100); }},
      {"GetTableNames negative", [](H h) { return QvlSessGetTableNames(h.Sess, text, INT_MIN); }},
      {"SetSettings odd", [](H h) { return QvlSessSetSettings(h.Sess, true, true, true, INT_MIN); }},
      {"SetSystemSettings odd", [](H h) { return QvlSessSetSystemSettings(h.Sess, -1, INT_MAX); }},
      {"SetLogLevel odd", [](H h) { return QvlSessSetLogLevel(h.Sess, SHRT_MIN); }},
      {"CheckTable of another session", [](H h) { return QvlSessCheckTable(h.Sess, 25000, nullptr); }},
      {"GetDbInfo nil", [](H h) { return QvlSessGetDbInfo(h.Sess, nullptr); }},
      {"SetNetParams nil", [](H h) { return QvlSessSetNetParams(h.Sess, nullptr); }},
      {"SetNetParams unterminated",
       [](H h) {
         TQvlNetParams params{};
         // Both texts are filled to their last character, so there is no terminator inside them
         // and a reader has to stop at the size of the array.
         std::fill(std::begin(params.StationName), std::end(params.StationName), u'x');
         std::fill(std::begin(params.NetDirs), std::end(params.NetDirs), u'y');
         params.ServerTimeout = 20000;
         return QvlSessSetNetParams(h.Sess, &params);
       }},
      {"GetDefaultNetParams nil", [](H h) { return QvlSessGetDefaultNetParams(h.Sess, nullptr); }},
      {"GetIsolationLevel", [](H h) { return QvlSessGetIsolationLevel(h.Sess); }},
      {"End without begin", [](H h) { return QvlSessEndTransaction(h.Sess); }},
      {"Cancel without begin", [](H h) { return QvlSessCancelTransaction(h.Sess); }},
      {"Begin twice",
       [](H h) {
         QvlSessBeginTransaction(h.Sess);
         // The second begin is the one whose answer counts. The two cancels that follow leave no
         // transaction open for the next call, whether the second begin was accepted or not.
         const int16_t rc = QvlSessBeginTransaction(h.Sess);
         QvlSessCancelTransaction(h.Sess);
         QvlSessCancelTransaction(h.Sess);
         return rc;
       }},
      {"Session 0", [](H) { return QvlSessCloseDb(0); }},
      {"Session SHRT_MIN", [](H) { return QvlSessDelete(SHRT_MIN); }},
      {"Session 101", [](H) { return QvlSessGetLastError(101, nullptr, nullptr, 0); }},

      // ---- Relations ----
      {"GetName nil", [](H h) { return QvlRltnGetName(h.Rltn, nullptr, 10, true); }},
      {"GetName negative", [](H h) { return QvlRltnGetName(h.Rltn, text, -7, false); }},
      {"GetIndexNames nil", [](H h) { return QvlRltnGetIndexNames(h.Rltn, nullptr, 50); }},
      {"GetRealIndexName nil", [](H h) { return QvlRltnGetRealIndexName(h.Rltn, nullptr, nullptr, 50); }},
      {"GetCheckSpec -1", [](H h) { return QvlRltnGetCheckSpec(h.Rltn, -1, nullptr); }},
      {"GetCheckSpec nil", [](H h) { return QvlRltnGetCheckSpec(h.Rltn, 0, nullptr); }},
      {"GetIntegrityRuleSpec nil", [](H h) { return QvlRltnGetIntegrityRuleSpec(h.Rltn, 1, nullptr); }},
      {"GetIntegrityRuleSpec big", [](H h) { return QvlRltnGetIntegrityRuleSpec(h.Rltn, SHRT_MAX, &rule); }},
      {"GetTableInfo nil", [](H h) { return QvlRltnGetTableInfo(h.Rltn, nullptr); }},
      {"GetIndexDesc nil", [](H h) { return QvlRltnGetIndexDesc(h.Rltn, nullptr, nullptr, 30, true, true); }},
      {"CreateIndex nil", [](H h) { return QvlRltnCreateIndex(h.Rltn, nullptr, nullptr, true, -1, nullptr); }},
      {"CreateIndex bad text", [](H h) { return QvlRltnCreateIndex(h.Rltn, u"i", u"nope(", false, 0, nullptr); }},
      {"DeleteIndex nil", [](H h) { return QvlRltnDeleteIndex(h.Rltn, nullptr); }},
      {"RefreshIndex unknown", [](H h) { return QvlRltnRefreshIndex(h.Rltn, u"nope", nullptr); }},
      {"RecalcAutoInc", [](H h) { return QvlRltnRecalcAutoInc(h.Rltn); }},
      {"ActivateEditLocks", [](H h) { return QvlRltnActivateEditLocks(h.Rltn, true); }},
      {"GetRelationTableName nil", [](H h) { return QvlRltnGetRelationTableName(h.Rltn, nullptr, nullptr, 9); }},
      {"GetParentRltn nil", [](H h) { return QvlRltnGetParentRltn(h.Rltn, nullptr, nullptr, 5, 5); }},
      {"GetMasterLink nil", [](H h) { return QvlRltnGetMasterLink(h.Rltn, h.Rltn, nullptr, nullptr, 5, 5); }},
      {"FullTextIndexCount", [](H h) { return QvlRltnGetFullTextIndexCount(h.Rltn); }},
      {"FulltextIndexSpec nil", [](H h) { return QvlRltnGetFulltextIndexSpec(h.Rltn, 1, nullptr); }},
      {"FulltextIndexSpec 0", [](H h) { return QvlRltnGetFulltextIndexSpec(h.Rltn, 0, &indexSpec); }},
      {"CreateFullTextIndex2 nil",
       [](H h) { return QvlRltnCreateFullTextIndex2(h.Rltn, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"RefreshFullTextIndex nil", [](H h) { return QvlRltnRefreshFullTextIndex(h.Rltn, nullptr, nullptr, nullptr); }},
      {"DeleteFulltextIndex nil", [](H h) { return QvlRltnDeleteFulltextIndex(h.Rltn, nullptr); }},
      {"FullTextIndexGetIndexNames nil", [](H h) { return QvlRltnFullTextIndexGetIndexNames(h.Rltn, nullptr, 9); }},
      {"FullTextIndexGetRelationNames", [](H h) { return QvlRltnFullTextIndexGetRelationNames(h.Rltn, -1, text, 0); }},
      {"CreateFullTextIndex nil", [](H h) { return QvlRltnCreateFullTextIndex(h.Rltn, nullptr, nullptr); }},
      {"CreateFullTextIndex empty", [](H h) { return QvlRltnCreateFullTextIndex(h.Rltn, &definition, nullptr); }},
      {"CreateTable nil",
       [](H h) {
         // The counts promise 3 fields, 2, 1 and 1 further entries, while every array is nil.
         return QvlSessCreateTable(h.Sess, nullptr, nullptr, 3, nullptr, 2, nullptr, 1, nullptr, 1, nullptr);
       }},
      {"CreateTable negative counts",
       [](H h) { return QvlSessCreateTable(h.Sess, &info, nullptr, -1, &field, -5, nullptr, -1, &check, -1, &rule); }},
      {"Restructure nil",
       [](H h) {
         return QvlRltnRestructure(h.Rltn, nullptr, nullptr, 2, nullptr, 1, nullptr, 1, nullptr, 1, nullptr, nullptr);
       }},
      {"RecordCount", [](H h) { return QvlRltnRecordCount(h.Rltn); }},
      {"Relation handle SHRT_MIN", [](H) { return QvlRltnGetCheckCount(SHRT_MIN); }},
      {"Relation handle of session 100", [](H) { return QvlRltnRecordCount(25598); }},
      {"Close", [](H h) { return QvlRltnClose(h.Rltn); }},

      // ---- Tables ----
      {"TableCreate nil name", [](H h) { return QvlTableCreate(h.Rltn, nullptr); }},
      {"TableCreate relation 0", [](H) { return QvlTableCreate(0, u"x"); }},
      {"GetRecord nil", [](H h) { return QvlTableGetRecord(h.Table, nullptr, 1000, nullptr); }},
      {"GetRecord negative", [](H h) { return QvlTableGetRecord(h.Table, record, -1, nullptr); }},
      {"SetRecord nil", [](H h) { return QvlTableSetRecord(h.Table, nullptr, 1000); }},
      {"SetRecord short", [](H h) { return QvlTableSetRecord(h.Table, record, 3); }},
      {"GetFieldSpec 0", [](H h) { return QvlTableGetFieldSpec(h.Table, 0, &field); }},
      {"GetFieldSpec nil", [](H h) { return QvlTableGetFieldSpec(h.Table, 1, nullptr); }},
      {"GetFieldSpecs nil", [](H h) { return QvlTableGetFieldSpecs(h.Table, nullptr, 5); }},
      {"GetFieldSpecs negative", [](H h) { return QvlTableGetFieldSpecs(h.Table, &field, -1); }},
      {"GetDataType -1", [](H h) { return QvlTableGetDataType(h.Table, -1); }},
      {"GetEnumValue nil", [](H h) { return QvlTableGetEnumValue(h.Table, 99, nullptr); }},
      {"GetFieldNo nil", [](H h) { return QvlTableGetFieldNo(h.Table, nullptr); }},
      {"GetRltnName nil", [](H h) { return QvlTableGetRltnName(h.Table, nullptr, 20, true); }},
      {"GetUsage nil", [](H h) { return QvlTableGetUsage(h.Table, nullptr); }},
      {"GetAccess nil", [](H h) { return QvlTableGetAccess(h.Table, nullptr, -1); }},
      {"SetRecNo -5", [](H h) { return QvlTableSetRecNo(h.Table, -5); }},
      {"SetRecNo INT_MAX", [](H h) { return QvlTableSetRecNo(h.Table, INT_MAX); }},
      {"MoveBy INT_MIN", [](H h) { return QvlTableMoveBy(h.Table, INT_MIN); }},
      {"SetSequenceNo INT_MIN", [](H h) { return QvlTableSetSequenceNo(h.Table, INT_MIN); }},
      {"GotoMark", [](H h) { return QvlTableGotoMark(h.Table, INT_MAX, true); }},
      {"CompareBookmarks nil", [](H h) { return QvlTableCompareBookmarks(h.Table, nullptr, -1, INT_MAX); }},
      {"SetIndex nil", [](H h) { return QvlTableSetIndex(h.Table, nullptr, true); }},
      {"SetSortOrder nil", [](H h) { return QvlTableSetSortOrder(h.Table, nullptr); }},
      {"SetSortOrder garbage", [](H h) { return QvlTableSetSortOrder(h.Table, u"((,,"); }},
      {"SetRange nil", [](H h) { return QvlTableSetRange(h.Table, nullptr, nullptr, 1000, -1, 99); }},
      {"SetSQLFilter nil", [](H h) { return QvlTableSetSQLFilter(h.Table, nullptr, 99, true); }},
      {"SetSQLFilter garbage", [](H h) { return QvlTableSetSQLFilter(h.Table, u"k <<< 'x", 0, false); }},
      {"ActivateFilter", [](H h) { return QvlTableActivateFilter(h.Table, true); }},
      {"SetWordFilter nil", [](H h) { return QvlTableSetWordFilter(h.Table, nullptr, nullptr, 9); }},
      {"MarkFullText nil", [](H h) { return QvlTableMarkFullText(h.Table, nullptr, true, nullptr); }},
      {"MarkFullText empty", [](H h) { return QvlTableMarkFullText(h.Table, &search, false, nullptr); }},
      {"LocateRec2 nil", [](H h) { return QvlTableLocateRec2(h.Table, nullptr, nullptr, 5, nullptr); }},
      {"LocateRec3 nil", [](H h) { return QvlTableLocateRec3(h.Table, nullptr, 77); }},
      {"FindLinkedRecordId nil", [](H h) { return QvlTableFindLinkedRecordId(h.Table, 99, nullptr, nullptr); }},
      {"GetLinkInfo1 nil", [](H h) { return QvlTableGetLinkInfo1(h.Table, 2, 5, nullptr, 10); }},
      {"Link to nothing", [](H h) { return QvlTableLink(h.Table, 65535, -1, nullptr, nullptr); }},
      {"CheckReplacement nil", [](H h) { return QvlTableCheckReplacement(h.Table, nullptr); }},
      {"Replace nil", [](H h) { return QvlTableReplace(h.Table, nullptr, nullptr, nullptr, true); }},
      {"Marks out of range",
       [](H h) {
         // Only the last result is returned. The four calls before it are there to show that they
         // do not raise, and their numbers lie outside the three records.
         QvlTableAddMark(h.Table, -1);
         QvlTableRemoveMark(h.Table, INT_MAX);
         QvlTableIsMarked(h.Table, INT_MIN);
         QvlTableUnmark(h.Table);
         return QvlTableDeleteMarkedRecs(h.Table, nullptr, true);
       }},
      {"Lock odd", [](H h) { return QvlTableLock(h.Table, 7, -1); }},
      {"Unlock odd", [](H h) { return QvlTableUnlock(h.Table, 9); }},
      {"InitGetBlob nil", [](H h) { return QvlTableInitGetBlob(h.Table, 99, -1, nullptr); }},
      {"PerformGetBlob nil", [](H h) { return QvlTablePerformGetBlob(h.Table, nullptr, 100); }},
      {"SetBlob nil", [](H h) { return QvlTableSetBlob(h.Table, 3, nullptr, 100); }},
      {"SetBlob negative", [](H h) { return QvlTableSetBlob(h.Table, 3, record, -100); }},
      {"SetAutoNo -1", [](H h) { return QvlTableSetAutoNo(h.Table, -1); }},
      {"SetNextRecordId", [](H h) { return QvlTableSetNextRecordId(h.Table, 99, -1); }},
      {"ChangeRelEntry", [](H h) { return QvlTableChangeRelEntry(h.Table, -1, -1, -1); }},
      {"CreateRelTable nil", [](H h) { return QvlTableCreateRelTable(h.Table, nullptr, nullptr); }},
      {"AppendLinked to nothing", [](H h) { return QvlTableAppendLinked(h.Table, 65535); }},
      {"Edit without a record",
       [](H h) {
         // The table handle is new and has not been moved to a record.
         QvlTableEdit(h.Table);
         return QvlTableEditConfirm(h.Table);
       }},
      {"Append and confirm NULL key",
       [](H h) {
         QvlTableAppend(h.Table);
         // k is NOT NULL and gets no value. The answer is kept before the cancel, which ends the
         // append so that it does not carry over into the deletion of the handle.
         const int16_t rc = QvlTableAppendConfirm(h.Table);
         QvlTableAppendCancel(h.Table);
         return rc;
       }},
      {"DeleteRecord without a record", [](H h) { return QvlTableDeleteRecord(h.Table); }},
      {"SetOnChange nil", [](H h) { return QvlTableSetOnChange(h.Table, nullptr); }},
      {"Refresh", [](H h) { return QvlTableRefresh(h.Table, true); }},
      {"ExportToQvl nil", [](H h) { return QvlTableExportToQvl(h.Table, nullptr, columns, nullptr, nullptr); }},
      {"ExportToText nil",
       [](H h) {
         // C++ does not turn an integer into an enumeration by itself, so the odd character set
         // needs the cast. The same goes for the batch modes below.
         return QvlTableExportToText(h.Table, nullptr, '"', ';', true, static_cast<TQvlCharSet>(9), columns, nullptr,
                                     nullptr);
       }},
      {"ExportToDBase nil",
       [](H h) { return QvlTableExportToDBase(h.Table, nullptr, static_cast<TQvlCharSet>(7), columns, nullptr, nullptr); }},
      {"ExportToXml nil", [](H h) { return QvlTableExportToXml(h.Table, nullptr, columns, nullptr, nullptr); }},
      {"ImportFromQvl nil",
       [](H h) {
         return QvlTableImportFromQvl(h.Table, nullptr, 0, 0, static_cast<TQvlBatchMode>(99), columns, nullptr, false,
                                      true, nullptr, nullptr);
       }},
      {"ImportFromText nil",
       [](H h) {
         return QvlTableImportFromText(h.Table, nullptr, static_cast<TQvlBatchMode>(-1), '"', ';', true,
                                       static_cast<TQvlCharSet>(9), columns, nullptr, false, false, nullptr, nullptr);
       }},
      {"ImportFromDBase nil",
       [](H h) {
         return QvlTableImportFromDBase(h.Table, nullptr, static_cast<TQvlBatchMode>(3), static_cast<TQvlCharSet>(1),
                                        columns, nullptr, false, false, nullptr, nullptr);
       }},
      {"Table handle 0", [](H) { return QvlTableFirst(0); }},
      {"Table handle INT_MIN", [](H) { return QvlTableGetRecordSize(INT_MIN); }},
      {"Table handle of session 99", [](H) { return QvlTableLast(99 * 65536 + 3); }},
      {"TableDelete twice",
       [](H h) {
         // The first delete closes the handle, the second meets a position that is empty.
         QvlTableDelete(h.Table);
         return QvlTableDelete(h.Table);
       }},

      // ---- The procedural language ----
      {"Tokenize nil", [](H h) { return QvlSessTokenize(h.Sess, 0, {}, nullptr, nullptr, 100); }},
      {"Tokenize bad handles", [](H h) { return QvlSessTokenize(h.Sess, 0, tables, text, u"1+", 8); }},
      {"TokenizeSelection nil", [](H h) { return QvlSessTokenizeSelection(h.Sess, {}, 0, nullptr, nullptr, 100); }},
      {"EvaluateExpression nil",
       [](H h) { return QvlEvaluateExpression(h.Sess, 0, {}, 99, nullptr, nullptr, 8); }},
      {"EvaluateExpression garbage",
       [](H h) { return QvlEvaluateExpression(h.Sess, 0, {}, 16, record, record, sizeof(record)); }},
      {"ExecuteProcedure nil", [](H h) { return QvlExecuteProcedure(h.Sess, 0, {}, nullptr, nullptr, 7); }},
      {"ExecuteProcedure unknown",
       [](H h) {
         // A valid table handle, so that the call can fail only over the other arguments: the
         // parent -1, the unknown names and the value count.
         const int32_t table[] = {h.Table};
         return QvlExecuteProcedure(h.Sess, -1, table, u"nowhere", u"nothing", 1);
       }},
      {"Jobs", [](H h) { return QvlJobEvaluateSelection(h.Sess, -1, {}, nullptr); }},
  };
}

// Takes the calls one after another: new handles, the call, the release of the handles, then a
// check of the session. What a call does to its statement or table therefore cannot reach the next
// one; only the session and the relation are shared.
void QvlEngHostileCallsTest::RunHostileCalls(const std::function<void(const TCase&, const THandles&)>& Run,
                                             const std::set<std::string>& Skip) {
  for (const TCase& test : HostileCalls()) {
    // A name in Skip that matches no case has no effect, so the spelling has to agree exactly.
    if (Skip.count(test.Name) != 0) continue;
    SCOPED_TRACE(test.Name);
    THandles handles;
    handles.Sess = SessHdl;
    handles.Rltn = Rltn;
    handles.Table = QvlTableCreate(Rltn, u"t4");
    ASSERT_GT(handles.Table, 0);
    // The update is prepared with an integer parameter p that has no value yet. Several calls
    // build on exactly this state, such as setting p, executing or preparing again.
    handles.Stmt = UpdateWithParam(16);
    ASSERT_EQ(QvlStmtPrepare(handles.Stmt, 0), 0) << LastErrorText();
    Run(test, handles);
    // Neither delete is checked, because the call itself may have deleted the handle.
    QvlStmtDelete(handles.Stmt);
    QvlTableDelete(handles.Table);
    // A negative count is used as the sign that the relation handle is no longer valid, as after
    // the call "Close". The relation is opened again before Answers, which needs Rltn.
    if (QvlRltnGetCheckCount(Rltn) < 0) Rltn = OpenT4();
    // Stops at the first call after which the session no longer answers, since the later results
    // would say nothing about their own calls.
    ASSERT_TRUE(Answers());
  }
}

TEST_P(QvlEngHostileCallsTest, EveryFunctionAnswersHostileCallsWithACode) {
  RunHostileCalls([](const TCase& Test, const THandles& Handles) {
    // Caught here rather than left to the test framework, which would end the whole test. This way
    // the failure carries the call's name and the remaining calls still run. The result codes are
    // not looked at in this test.
    try {
      Test.Call(Handles);
    } catch (...) {
      ADD_FAILURE() << "an exception left the interface";
    }
  });
}

// Every failing call leaves a last error of its own, on both sessions:
// before each hostile call an unrelated failure plants its reason, and a
// call that answers a negative code must not leave that reason behind.
// Calls on handles of no session (or of a handle already closed) have no
// session whose last error they could set.
TEST_P(QvlEngHostileCallsTest, EveryFailureLeavesALastErrorOfItsOwn) {
  // These entries must repeat the names in HostileCalls letter for letter; an entry that does not
  // match lets its call run, and the planted reason would then count as a failure.
  const std::set<std::string> sessionless = {
      "Statement of session 0",  "Statement of session -1",  "Statement handle INT_MIN",
      "Statement handle INT_MAX", "Statement handle of session 99", "Delete twice",
      "Session 0",               "Session SHRT_MIN",         "Session 101",
      "Relation handle SHRT_MIN", "Relation handle of session 100", "TableCreate relation 0",
      "Table handle 0",          "Table handle INT_MIN",     "Table handle of session 99",
      "TableDelete twice"};
  int32_t failures = 0;
  RunHostileCalls(
      [&](const TCase& Test, const THandles& Handles) {
        // Plants the reason: no index called Planted exists, so the call fails and the name
        // appears in the last error. If this did not work, the check below would prove nothing,
        // which is why both lines are ASSERTs.
        ASSERT_EQ(QvlTableSetIndex(Handles.Table, u"Planted", false), -16);
        ASSERT_NE(LastErrorText().find("Planted"), std::string::npos) << LastErrorText();
        const int32_t result = Test.Call(Handles);
        // Only negative answers are failures. Zero, counts and positions owe no last error, so the
        // planted one may stay.
        if (result >= 0) return;
        ++failures;
        const std::string text = LastErrorText();
        // The planted name still being there means that the call failed without recording a
        // reason.
        EXPECT_EQ(text.find("Planted"), std::string::npos) << "answered " << result << ", last error: " << text;
        EXPECT_FALSE(text.empty()) << "answered " << result;
      },
      sessionless);
  // Keeps the test from passing without effect: if most calls began to succeed, hardly any last
  // error would have been checked.
  EXPECT_GT(failures, 80);
}

// A failure after an error with a place in a source (a compiler error)
// leaves no place of that one: its own has none.
TEST_P(QvlEngHostileCallsTest, AFailureLeavesNoPlaceOfAnEarlierError) {
  const int32_t stmt = QvlSessCreateStatement(SessHdl);
  ASSERT_GT(stmt, 0);
  // The operator * right after + cannot be compiled, which gives an error with a place in the
  // text.
  EXPECT_LT(QvlStmtSetSqlText(stmt, u"SELECT 1 +* 2 FROM t4"), 0);
  EXPECT_EQ(QvlStmtDelete(stmt), 0);
  char16_t line[128] = {};
  // The place is still known although the statement has been deleted, so it belongs to the
  // session. A positive result comes with the source line in the buffer.
  EXPECT_GT(QvlSessGetLastErrorPos(SessHdl, line, 127), 0);
  EXPECT_NE(line[0], u'\0');
  const int32_t table = QvlTableCreate(Rltn, u"t4");
  ASSERT_GT(table, 0);
  // A failure that has nothing to do with any source text. Its own last error must also remove the
  // place.
  EXPECT_EQ(QvlTableSetIndex(table, u"Nowhere", false), -16);
  EXPECT_EQ(QvlSessGetLastErrorPos(SessHdl, line, 127), 0);
  // line still held the text of the earlier error, so the call has to write the empty text even
  // when it answers 0.
  EXPECT_EQ(line[0], u'\0');
  EXPECT_EQ(QvlTableDelete(table), 0);
}

// A session whose database is not open answers -105 to what needs one; its
// last error names that cause, not an invalid handle nor an earlier failure.
TEST_P(QvlEngHostileCallsTest, ASessionWithoutADatabaseSaysSo) {
  // Its database is nowhere: opening it fails first.
  const String missing = Remote() ? String(u"missing@.") : Folder.Dir + u"missing";
  // A remote session is given its target when it is created, a local one gets nil here and names
  // the folder only in OpenDb.
  const int16_t bare = QvlCreateSession(Remote() ? missing.c_str() : nullptr);
  ASSERT_GT(bare, 0);
  // Static for the lambdas below, which capture nothing but need a table description and a buffer
  // to pass on.
  static TQvlTableInfo info{};
  static char16_t names[64];
  const std::vector<std::pair<std::string, std::function<int32_t(int16_t)>>> calls = {
      {"CreateStatement", [](int16_t S) { return QvlSessCreateStatement(S); }},
      {"BeginTransaction", [](int16_t S) { return QvlSessBeginTransaction(S); }},
      {"CancelTransaction", [](int16_t S) { return QvlSessCancelTransaction(S); }},
      {"GetTableNames", [](int16_t S) { return QvlSessGetTableNames(S, names, 63); }},
      {"IsSingleFile", [](int16_t S) { return QvlSessIsSingleFile(S); }},
      {"RenameTable", [](int16_t S) { return QvlSessRenameTable(S, u"a", u"b", nullptr); }},
      {"DeleteTable", [](int16_t S) { return QvlSessDeleteTable(S, u"a", nullptr); }},
      {"SetSystemSettings", [](int16_t S) { return QvlSessSetSystemSettings(S, 4096, 4096); }},
      {"CreateTable", [](int16_t S) {
         return QvlSessCreateTable(S, &info, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr);
       }},
      {"TokenizeSelection", [](int16_t S) { return QvlSessTokenizeSelection(S, {}, 0, names, u"1 = 1", 64); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // Repeated before every call, so that the last error holds the reason of the failed opening
    // each time. The text expected after the call then proves that the call wrote its own.
    EXPECT_EQ(QvlSessOpenDb(bare, missing.c_str(), nullptr, nullptr, 40960, 0), -58);
    EXPECT_FALSE(handles_test::LastErrorText(bare).empty());
    // The same code as for an invalid handle; only the text tells that the session exists but has
    // no open database.
    EXPECT_EQ(call(bare), kQvlInvalidSessionHdl);
    EXPECT_EQ(handles_test::LastErrorText(bare), "The session has no open database");
  }
  EXPECT_EQ(QvlSessDelete(bare), 0);
}

}  // namespace eng_hostile
}  // namespace
}  // namespace engine
