// A statement's result read while another process changes its table shows
// the state the statement ran on: a row's values and its memo are of one
// version, the rows a full-text condition chose hold the word, and a full
// scan names each row once, whatever the other process writes between the
// statement and the reading of its rows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/sql/exec/QvlStatement.h"
#include "engine/tables/access/QvlAccessor.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace engine {
namespace {

using platform::rtl::IntToStr;
using platform::rtl::StringToUtf8;

constexpr int32_t kRows = 40;

// The text of version G of row K: its memo names both and holds "alpha"
// exactly when (K + G) mod 3 is 0.
String MemoOf(int32_t K, int32_t G) {
  String memo = u"m" + IntToStr(K) + u"_" + IntToStr(G);
  for (int32_t i = 0; i < 30; ++i) memo += u" w" + IntToStr(K) + u"_" + IntToStr(G) + u"_" + IntToStr(i);
  if ((K + G) % 3 == 0) memo += u" alpha";
  return memo;
}

String RowValues(int32_t K, int32_t G) {
  return IntToStr(K) + u", " + IntToStr(K * 1000 + G) + u", 's" + IntToStr(K) + u"_" + IntToStr(G) + u"', '" +
         MemoOf(K, G) + u"'";
}

int32_t RunSql(catalog_test::TLocal& S, const String& Text) {
  TQvlStatement statement(&S.Catalog());
  if (const int16_t rc = statement.SetText(Text); rc < 0) return rc;
  if (const int16_t rc = statement.Prepare(); rc < 0) return rc;
  return statement.Execute();
}

int16_t CreateRowsDatabase(catalog_test::TLocal& S, const String& Db, bool SingleFile) {
  if (const int16_t rc = catalog_test::CreateAndOpenDatabase(S, Db, SingleFile); rc != 0) return rc;
  const String statements[] = {
      u"CREATE TABLE w (k INTEGER NOT NULL, v INTEGER, s VARCHAR(40), m LONGVARCHAR, PRIMARY KEY (k))",
      u"CREATE TABLE D (word VARCHAR(40))", u"CREATE INDEX ByWord ON D (word)"};
  for (const String& text : statements)
    if (const int32_t rc = RunSql(S, text); rc < 0) return static_cast<int16_t>(rc);
  for (int32_t k = 1; k <= kRows; ++k)
    if (RunSql(S, u"INSERT INTO w (k, v, s, m) VALUES (" + RowValues(k, 0) + u")") != 1) return -1;
  const int32_t rc = RunSql(S, u"CREATE FULLTEXTINDEX F ON w (m) DICTIONARY D CREATE");
  return static_cast<int16_t>(std::min(rc, 0));
}

// What the other process does once the statement ran.
enum class TChange { UpdateEvery, DeleteAndInsert };

// The other process (no test macros): opens the table (so that it shares
// it), tells; once let go, changes the rows and tells again.
int ChangeRows(const String& Db, TChange Change, TSteppedChild::TSteps& Steps) {
  if (!Steps.Wait()) return 9;
  TQvlEngineScope engine;
  TQvlSqlScope sql;
  catalog_test::TLocal s;
  if (s.Open(Db) != 0) return 10;
  if (s.Catalog().TryOpenTable(u"w", String(), kQvlRightsAccess, true, false) <= 0) return 11;
  if (!Steps.Tell() || !Steps.Wait()) return 12;
  if (Change == TChange::UpdateEvery) {
    for (int32_t k = 1; k <= kRows; ++k) {
      if (RunSql(s, u"UPDATE w SET v = " + IntToStr(k * 1000 + 1) + u", s = 's" + IntToStr(k) + u"_1', m = '" +
                        MemoOf(k, 1) + u"' WHERE k = " + IntToStr(k)) != 1)
        return 13;
    }
  } else {
    // A deletion moves the last record into the hole it leaves.
    for (const int32_t k : {3, 10, 17})
      if (RunSql(s, u"DELETE FROM w WHERE k = " + IntToStr(k)) != 1) return 14;
    for (int32_t k = kRows + 1; k <= kRows + 5; ++k)
      if (RunSql(s, u"INSERT INTO w (k, v, s, m) VALUES (" + RowValues(k, 0) + u")") != 1) return 15;
  }
  return Steps.Tell() ? 0 : 16;
}

// A row of the result as read: its columns' texts.
using TRow = std::vector<std::string>;

struct TResultCase {
  const char* Name;
  const char16_t* Sql;
  TChange Change;
  // Rows read before the other process changes the table (the rest after).
  int32_t ReadBefore;
  // The rows the statement found, as the table held them then.
  std::function<std::vector<TRow>()> Expected;
};

std::vector<TRow> RowsOfVersion0(const std::function<bool(int32_t)>& Take, bool WithMemo) {
  std::vector<TRow> rows;
  for (int32_t k = 1; k <= kRows; ++k) {
    if (!Take(k)) continue;
    TRow row{std::to_string(k), std::to_string(k * 1000)};
    if (WithMemo) {
      row.push_back("s" + std::to_string(k) + "_0");
      row.push_back(StringToUtf8(MemoOf(k, 0)));
    }
    rows.push_back(row);
  }
  return rows;
}

const TResultCase kResultCases[] = {
    {"a row and its memo", u"SELECT k, v, s, m FROM w WHERE k = 7", TChange::UpdateEvery, 0,
     [] { return RowsOfVersion0([](int32_t K) { return K == 7; }, true); }},
    {"the rows a full-text condition chose", u"SELECT k, v FROM w WHERE CONTAINS('alpha' IN w.m)",
     TChange::UpdateEvery, 2, [] { return RowsOfVersion0([](int32_t K) { return K % 3 == 0; }, false); }},
    {"every row of a full scan, with memos", u"SELECT k, v, s, m FROM w", TChange::UpdateEvery, 5,
     [] { return RowsOfVersion0([](int32_t) { return true; }, true); }},
    {"a full scan beside deletions", u"SELECT k, v FROM w", TChange::DeleteAndInsert, 5,
     [] { return RowsOfVersion0([](int32_t) { return true; }, false); }},
    {"a sorted scan beside deletions", u"SELECT k, v FROM w ORDER BY v", TChange::DeleteAndInsert, 5,
     [] { return RowsOfVersion0([](int32_t) { return true; }, false); }},
};

class ResultsBesideWritersTest : public ::testing::TestWithParam<bool> {};

TEST_P(ResultsBesideWritersTest, AResultShowsTheStateItsStatementRanOn) {
  for (const TResultCase& c : kResultCases) {
    SCOPED_TRACE(c.Name);
    catalog_test::TFolder folder;
    const String db = folder.Dir + (GetParam() ? u"rows.qvld" : u"rows");
    const TChange change = c.Change;
    TSteppedChild other([&](TSteppedChild::TSteps& Steps) { return ChangeRows(db, change, Steps); });
    TQvlEngineScope engine;
    TQvlSqlScope sql;
    catalog_test::TLocal s;
    ASSERT_EQ(CreateRowsDatabase(s, db, GetParam()), 0) << s.LastError();
    ASSERT_TRUE(other.Next());
    ASSERT_TRUE(other.AwaitChild());

    TQvlStatement statement(&s.Catalog());
    ASSERT_GE(statement.SetText(c.Sql), 0) << s.LastError();
    ASSERT_GE(statement.Prepare(), 0) << s.LastError();
    ASSERT_GE(statement.Execute(), 0) << s.LastError();
    TQvlRelation* result = s.Catalog().GetRelation(statement.ResultRltnIdx());
    ASSERT_NE(result, nullptr);
    TQvlAccessor accessor(result, u"Reader");
    std::vector<TRow> rows;
    bool changed = false;
    const auto letOtherChange = [&] {
      if (changed) return;
      changed = true;
      ASSERT_TRUE(other.Next());
      ASSERT_TRUE(other.AwaitChild());
    };
    for (int16_t step = accessor.First(); step >= 0; step = accessor.Next()) {
      TRow row;
      for (int16_t column = 1; column <= result->GetColumnCount(); ++column) {
        // A row read half before and half after the change.
        if (static_cast<int32_t>(rows.size()) == c.ReadBefore && column == 2) letOtherChange();
        String text;
        accessor.GetAsString(column, text);
        row.push_back(StringToUtf8(text));
      }
      rows.push_back(row);
    }
    letOtherChange();
    EXPECT_EQ(rows, c.Expected());
    EXPECT_EQ(other.Finish(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ResultsBesideWritersTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

}  // namespace
}  // namespace engine
