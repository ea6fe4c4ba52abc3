// A prepared statement run again gives what a statement prepared for that
// run alone gives: every write kind, and queries of every kind, with and
// without IN, EXISTS, quantified and scalar sub-queries, correlated or not,
// run three times with its parameter and the rows it reads changed between
// the runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/exec/QvlStatement.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/access/QvlAccessor.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine {
namespace {
namespace prepared_runs {

using platform::rtl::StringToUtf8;

// Two twin pairs of tables, {t} and {u}: the prepared statement writes into
// pt and pu, a statement made for each run into ft and fu; both pairs see
// the same changes.
class PreparedRuns : public stmt_test::SqlDatabaseTest {
 protected:
  // Puts the prefix before the letter between the braces, so "{t}" with prefix "p" becomes "pt"
  // and "{u}" with "f" becomes "fu". The caller's text stays as it was, which lets one template
  // serve both pairs.
  static String Twin(const String& Text, const char16_t* Prefix) {
    String text = Text;
    // The search goes on from the place just replaced. The new name holds no brace, so no place is
    // found twice and the loop ends.
    for (const char16_t* name : {u"{t}", u"{u}"})
      for (size_t at = text.find(name); at != String::npos; at = text.find(name, at))
        text.replace(at, 3, String(Prefix) + name[1]);
    return text;
  }

  // Both pairs must get the same statement, or later comparisons would show differences the
  // prepared statement did not cause. The ASSERT leaves only this helper: the failure is recorded,
  // but the calling test goes on.
  void OnBoth(const String& Text) {
    for (const char16_t* prefix : {u"p", u"f"}) {
      const String text = Twin(Text, prefix);
      ASSERT_GE(Run(text), 0) << StringToUtf8(text) << ": " << S.LastError();
    }
  }

  void CreateTwins() {
    // The result is not checked: in a test's first round there are no tables to drop. In later
    // rounds this removes what the last case wrote.
    for (const char16_t* table : {u"pt", u"pu", u"ft", u"fu"}) Run(u"DROP TABLE " + String(table));
    OnBoth(u"CREATE TABLE {t} (k INTEGER NOT NULL, x INTEGER, PRIMARY KEY (k))");
    OnBoth(u"CREATE TABLE {u} (k INTEGER NOT NULL, y INTEGER, PRIMARY KEY (k))");
    // The rows are stored out of key order, and key 3 holds NULL. Each row goes into both tables,
    // so at the start x and y are equal for equal keys.
    for (const char16_t* row : {u"(4, 2)", u"(1, 1)", u"(6, 5)", u"(3, NULL)", u"(2, 4)", u"(5, 3)"}) {
      OnBoth(u"INSERT INTO {t} (k, x) VALUES " + String(row));
      OnBoth(u"INSERT INTO {u} (k, y) VALUES " + String(row));
    }
  }

  // The rows of a table, sorted.
  std::vector<std::string> Sorted(const String& Name) {
    // A table that cannot be opened gives a single row with the error text, which then shows up in
    // the failed comparison.
    const int16_t idx = S.Catalog().TryOpenTable(Name, String(), kQvlRightsAccess, true, false);
    if (idx <= 0) return {"<not open: " + S.LastError() + ">"};
    std::vector<std::string> rows = RowsOf(S.Catalog().GetRelation(idx));
    // Sorted because only the contents count here: two twins may hold the same rows in another
    // record order.
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Sets :lo as a 64-bit integer, the type the parameter is declared with. The statement must
  // already have the parameter; 0 means the value was taken.
  static int16_t Bind(TQvlStatement& Statement, int64_t Value) {
    const TQvlDataType* integer = TQvlDataType::GetDataType(kQvlTypeInt64, true, 6);
    TQvlDataValue value;
    integer->SetInteger(value, Value);
    return Statement.SetParamValue(u"lo", value, integer);
  }

  // One run of Text with :lo = Lo: on the prepared statement, and on a
  // statement made for this run over the twins; both answers.
  std::pair<int32_t, int32_t> RunBoth(TQvlStatement& Prepared, const String& Text, int64_t Lo) {
    // The prepared statement is only bound and executed, not prepared again, since its reuse is
    // what the test is about. Its text must already name the p tables.
    int32_t prepared = Bind(Prepared, Lo);
    if (prepared == 0) prepared = Prepared.Execute();
    EXPECT_GE(prepared, 0) << S.LastError();
    TQvlStatement fresh(&S.Catalog());
    // Text still carries its placeholders and gets the f names here. With tables of its own, this
    // run does not see what the prepared statement has just written. The first negative code skips
    // the remaining steps and is returned.
    int32_t once = fresh.SetText(Twin(Text, u"f"));
    if (once >= 0) once = fresh.AddParameter(u"lo", kQvlTypeInt64, 0);
    if (once >= 0) once = fresh.Prepare();
    if (once >= 0) once = Bind(fresh, Lo);
    if (once >= 0) once = fresh.Execute();
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT.
    EXPECT_GE(once, 0) << S.LastError();
    return {prepared, once};
  }
};

TEST_F(PreparedRuns, EveryRunOfAPreparedWriteGivesWhatAFreshStatementGives) {
  // Inserted keys contain 100 * :lo, so each run fills its own range (101 and up, 201 and up, 301
  // and up) and does not collide with the primary keys of an earlier run.
  const char16_t* const writes[] = {
      u"UPDATE {t} SET x = x + 1 WHERE x >= :lo",
      u"UPDATE {t} SET x = x + 1 WHERE k IN (SELECT w.k FROM {u} w WHERE w.y >= :lo)",
      u"UPDATE {t} SET x = x + 1 WHERE k NOT IN (SELECT w.k FROM {u} w WHERE w.y >= :lo)",
      u"UPDATE {t} SET x = x + 1 WHERE k IN (SELECT w.y FROM {u} w WHERE w.y IS NOT NULL) AND x >= :lo",
      u"UPDATE {t} SET x = x + 1 WHERE EXISTS (SELECT w.k FROM {u} w WHERE w.k = {t}.k AND w.y >= :lo)",
      u"UPDATE {t} SET x = x + 1 WHERE NOT EXISTS (SELECT w.k FROM {u} w WHERE w.y - 5 > :lo) OR k = 1",
      u"UPDATE {t} SET x = x + 1 WHERE x < SOME (SELECT w.y FROM {u} w WHERE w.y >= :lo)",
      u"UPDATE {t} SET x = x + 1 WHERE k <= ALL (SELECT w.y FROM {u} w WHERE w.y >= :lo)",
      u"UPDATE {t} SET x = (SELECT MAX(w.y) AS m FROM {u} w WHERE w.k >= :lo) WHERE k > 2",
      u"UPDATE {t} SET x = (SELECT MAX(w.y) AS m FROM {u} w WHERE w.k = {t}.k) WHERE k >= :lo",
      u"UPDATE {t} SET x = (SELECT COUNT(*) AS n FROM {u} w WHERE w.y >= :lo) "
      u"WHERE k IN (SELECT w.k FROM {u} w WHERE w.y > 1)",
      u"DELETE FROM {t} WHERE x - 2 >= :lo",
      u"DELETE FROM {t} WHERE k IN (SELECT w.k FROM {u} w WHERE w.y = :lo)",
      u"DELETE FROM {t} WHERE EXISTS (SELECT w.k FROM {u} w WHERE w.k = {t}.k AND w.y = :lo)",
      u"DELETE FROM {t} WHERE x > ANY (SELECT w.y + :lo FROM {u} w)",
      u"INSERT INTO {u} (k, y) SELECT p.k + 100 * :lo, p.x FROM {t} p",
      u"INSERT INTO {u} (k, y) SELECT p.k + 100 * :lo, p.x FROM {t} p WHERE p.x >= :lo",
      u"INSERT INTO {u} (k, y) SELECT p.k + 100 * :lo, p.x FROM {t} p "
      u"WHERE p.k IN (SELECT w.k FROM {u} w WHERE w.y >= :lo)",
      u"INSERT INTO {u} (k, y) SELECT p.k + 100 * :lo, p.x FROM {t} p "
      u"WHERE EXISTS (SELECT w.k FROM {u} w WHERE w.k = p.k AND w.y >= :lo)",
      u"INSERT INTO {u} (k, y) SELECT MAX(p.k) + 100 * :lo, p.x FROM {t} p WHERE p.x IS NOT NULL GROUP BY p.x",
      u"INSERT INTO {u} (k, y) VALUES (100 * :lo, :lo)",
  };
  // Between the runs the rows the statements read change.
  const char16_t* const changes[] = {
      u"UPDATE {u} SET y = y + 1 WHERE k > 2",
      u"INSERT INTO {t} (k, x) VALUES (7, 3)",
  };
  for (const char16_t* write : writes) {
    SCOPED_TRACE(StringToUtf8(write));
    CreateTwins();
    TQvlStatement prepared(&S.Catalog());
    ASSERT_EQ(prepared.SetText(Twin(write, u"p")), 0) << S.LastError();
    ASSERT_EQ(prepared.AddParameter(u"lo", kQvlTypeInt64, 0), 0);
    ASSERT_EQ(prepared.Prepare(), 0) << S.LastError();
    // Counted over all three runs, since a single run may rightly change nothing. "x - 2 >= :lo"
    // deletes keys 2, 5 and 6 in run 1 (x of 4, 3 and 5) and finds no row in runs 2 and 3.
    int32_t changed = 0;
    for (int64_t run = 1; run <= 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      // The untouched template is passed, not the p text: RunBoth needs the placeholders to name
      // the f tables.
      const auto [ours, fresh] = RunBoth(prepared, write, run);
      EXPECT_EQ(ours, fresh);
      changed += fresh;
      // Both tables are compared, also the one the statement only reads, so a write to the wrong
      // table is noticed.
      EXPECT_EQ(Sorted(u"pt"), Sorted(u"ft"));
      EXPECT_EQ(Sorted(u"pu"), Sorted(u"fu"));
      // One change for each gap between runs: changes[0] after run 1, changes[1] after run 2. More
      // runs need more entries.
      if (run < 3) OnBoth(changes[run - 1]);
    }
    // Without a changed row, equal tables would prove nothing about the write.
    EXPECT_GT(changed, 0) << "the case changes no row";
    prepared.Unprepare();
  }
}

TEST_F(PreparedRuns, EveryRunOfAPreparedQueryGivesWhatAFreshStatementGives) {
  // The rows of a result, sorted: the orders are the handles' tests'.
  const auto rows = [this](TQvlStatement& Statement) {
    // Reads the relation the statement's last run left as its result, so it is called before the
    // statement is unprepared.
    std::vector<std::string> result = RowsOf(S.Catalog().GetRelation(Statement.ResultRltnIdx()));
    std::sort(result.begin(), result.end());
    return result;
  };
  // Some of these do not use :lo; for them only the changed rows tell the runs apart. The first
  // one gives keys 1, 2, 4, 5, 6 in run 1, then 2, 4, 5, 6, then 2, 5, 6; a sub-result kept from
  // an earlier run would show.
  const char16_t* const queries[] = {
      u"SELECT p.k FROM {t} p WHERE p.k IN (SELECT w.k FROM {u} w WHERE p.x >= :lo)",
      u"SELECT p.k FROM {t} p WHERE p.k IN (SELECT w.k FROM {u} w WHERE p.x >= :lo) ORDER BY 1 DESC",
      u"SELECT p.k, p.x FROM {t} p WHERE p.k NOT IN (SELECT w.k FROM {u} w WHERE w.y < p.x) ORDER BY 2, 1 DESC",
      u"SELECT p.k FROM {t} p WHERE p.k IN (SELECT w.y FROM {u} w WHERE w.y IS NOT NULL AND w.k <> p.k) "
      u"ORDER BY 1 DESC",
      u"SELECT p.k FROM {t} p WHERE EXISTS (SELECT w.k FROM {u} w WHERE w.k = p.k AND w.y >= :lo) ORDER BY 1 DESC",
      u"SELECT DISTINCT p.x FROM {t} p WHERE p.k IN (SELECT w.k FROM {u} w WHERE w.y >= p.x) ORDER BY 1 DESC",
      u"SELECT p.x, COUNT(*) AS n FROM {t} p WHERE p.k NOT IN (SELECT w.k FROM {u} w WHERE w.y < :lo) GROUP BY p.x",
      u"SELECT p.k FROM {t} p WHERE p.x < ALL (SELECT w.y FROM {u} w WHERE w.k > p.k) ORDER BY 1 DESC",
  };
  for (const char16_t* query : queries) {
    SCOPED_TRACE(StringToUtf8(query));
    CreateTwins();
    // Queries write nothing, so both statements can read the same p tables.
    const String text = Twin(query, u"p");
    TQvlStatement prepared(&S.Catalog());
    ASSERT_EQ(prepared.SetText(text), 0) << S.LastError();
    ASSERT_EQ(prepared.AddParameter(u"lo", kQvlTypeInt64, 0), 0);
    ASSERT_EQ(prepared.Prepare(), 0) << S.LastError();
    for (int64_t run = 1; run <= 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      ASSERT_EQ(Bind(prepared, run), 0);
      ASSERT_GE(prepared.Execute(), 0) << S.LastError();
      // Made anew in every run, after the latest change, so nothing from an earlier run can reach
      // its answer.
      TQvlStatement fresh(&S.Catalog());
      ASSERT_EQ(fresh.SetText(text), 0);
      ASSERT_EQ(fresh.AddParameter(u"lo", kQvlTypeInt64, 0), 0);
      ASSERT_EQ(fresh.Prepare(), 0) << S.LastError();
      ASSERT_EQ(Bind(fresh, run), 0);
      ASSERT_GE(fresh.Execute(), 0) << S.LastError();
      EXPECT_EQ(rows(prepared), rows(fresh));
      fresh.Unprepare();
      if (run == 1) OnBoth(u"UPDATE {u} SET y = y + 1 WHERE k > 2");
      // Key 7 has no partner in {u}: a lookup of w.k leaves it out with IN and keeps it with NOT
      // IN.
      if (run == 2) OnBoth(u"INSERT INTO {t} (k, x) VALUES (7, 3)");
    }
    prepared.Unprepare();
  }
}

}  // namespace prepared_runs
}  // namespace
}  // namespace engine
