// Prepared queries run again with new parameter values: aggregates of one
// group start afresh, grouping and DISTINCT tables hold only the new rows.
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine {
namespace {
namespace repeated_query_test {

using stmt_test::Rows;

class RepeatedQueryTest : public stmt_test::StatementTest {
 protected:
  // Sql prepared once with the parameters P1 .. Pn, then run once per set
  // of values: the rows of each run.
  // ReadEach false reads only the last run's rows: the runs before leave
  // their accessors where their passes did.
  std::vector<Rows> RunEach(const String& Sql, const std::vector<std::vector<int64_t>>& Runs, bool ReadEach = true) {
    TQvlStatement statement(&Catalog());
    std::vector<Rows> results;
    const size_t count = Runs.empty() ? 0 : Runs.front().size();
    EXPECT_GE(statement.SetText(Sql), 0) << LastError();
    for (size_t i = 1; i <= count; ++i) EXPECT_GE(statement.AddParameter(Name(i), 0, 0), 0);
    if (statement.Prepare() < 0) return {{"error: " + LastError()}};
    const TQvlDataType* type = TQvlDataType::GetDataType(kQvlTypeInt64, true, 6);
    for (size_t run = 0; run < Runs.size(); ++run) {
      const std::vector<int64_t>& values = Runs[run];
      for (size_t i = 0; i < values.size(); ++i) {
        TQvlDataValue value;
        type->SetInteger(value, values[i]);
        EXPECT_EQ(statement.SetParamValue(Name(i + 1), value, type), 0);
        type->DoneValue(value);
      }
      if (statement.Execute() < 0) {
        results.push_back({"error: " + LastError()});
        continue;
      }
      if (ReadEach || run + 1 == Runs.size()) results.push_back(ResultRows(statement));
    }
    statement.Unprepare();
    return results;
  }

 private:
  static String Name(size_t I) { return u"P" + platform::rtl::IntToStr(static_cast<int32_t>(I)); }
};

TEST_F(RepeatedQueryTest, OneGroupStartsAfreshEachRun) {
  EXPECT_EQ(RunEach(u"SELECT COUNT(*), MIN(Menge), MAX(Menge) FROM Orders WHERE Menge >= :P1", {{5}, {9}, {100}, {1}}),
            (std::vector<Rows>{{"5|5|13"}, {"2|9|13"}, {"0||"}, {"6|1|13"}}));
  // Through the index of Big: a range per run.
  EXPECT_EQ(RunEach(u"SELECT COUNT(*), SUM(Menge) FROM Big WHERE Menge >= :P1 AND Menge < :P2",
                    {{100, 200}, {990, 2000}, {5, 5}}),
            (std::vector<Rows>{{"100|14950"}, {"10|9945"}, {"0|"}}));
}

// The condition on Menge makes the plan read Orders in Menge order (d 1,
// b 5, c 5, f 7, e 9, a 13): FIRST and LAST take the rows in that order.
TEST_F(RepeatedQueryTest, FirstAndLastFollowThePlansOrder) {
  EXPECT_EQ(RunEach(u"SELECT FIRST(Name), LAST(Name), COUNT(*) FROM Orders WHERE Menge > :P1", {{0}, {6}}),
            (std::vector<Rows>{{"d|a|6"}, {"f|a|3"}}));
}

TEST_F(RepeatedQueryTest, GroupingTableHoldsOnlyTheNewGroups) {
  EXPECT_EQ(RunEach(u"SELECT Menge, COUNT(*) FROM Orders WHERE Menge >= :P1 GROUP BY Menge ORDER BY Menge",
                    {{5}, {9}, {100}, {1}}),
            (std::vector<Rows>{{"5|2", "7|1", "9|1", "13|1"}, {"9|1", "13|1"}, {}, {"1|1", "5|2", "7|1", "9|1", "13|1"}}));
}

TEST_F(RepeatedQueryTest, DistinctTableHoldsOnlyTheNewRows) {
  EXPECT_EQ(RunEach(u"SELECT DISTINCT Menge FROM Orders WHERE Menge >= :P1", {{1}, {7}, {100}, {5}}),
            (std::vector<Rows>{{"1", "5", "7", "9", "13"}, {"7", "9", "13"}, {}, {"5", "7", "9", "13"}}));
}

// Runs whose rows are not read in between: each pass finds the accessors
// on the index paths the one before left them on.
TEST_F(RepeatedQueryTest, RunsAgainBeforeReadingTheRows) {
  struct Case {
    String Sql;
    std::vector<std::vector<int64_t>> Runs;
    Rows Last;
  };
  const Case cases[] = {
      // A range of the index ByMenge per run.
      {u"SELECT Name, Menge FROM Big WHERE Menge >= :P1 AND Menge < :P2", {{100, 103}, {990, 992}, {5, 7}},
       {"n5|5", "n6|6"}},
      {u"SELECT COUNT(*), SUM(Menge) FROM Big WHERE Menge >= :P1 AND Menge < :P2", {{0, 1000}, {7, 9}, {500, 500}},
       {"0|"}},
      // Distinct values taken from the index's entries, then the records
      // in record order.
      {u"SELECT DISTINCT Menge FROM Big WHERE Menge < :P1", {{1000}, {3}}, {"0", "1", "2"}},
      {u"SELECT COUNT(*) FROM Big WHERE Menge = :P1", {{4}, {5000}, {999}}, {"1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunEach(c.Sql, c.Runs, false), std::vector<Rows>{c.Last}) << platform::rtl::StringToUtf8(c.Sql);
  }
  // Distinct values found from the entries of ByMenge, whose accessor then
  // reads the rows' records: the same values each run.
  TQvlStatement statement(&Catalog());
  ASSERT_GE(statement.SetText(u"SELECT DISTINCT Menge FROM Big"), 0) << LastError();
  ASSERT_GE(statement.Prepare(), 0) << LastError();
  for (int run = 0; run < 3; ++run) {
    ASSERT_GE(statement.Execute(), 0) << LastError();
    if (run == 1) continue;
    const Rows rows = ResultRows(statement);
    ASSERT_EQ(rows.size(), 1000u) << run;
    EXPECT_EQ(rows.front(), "0") << run;
    EXPECT_EQ(rows.back(), "999") << run;
  }
  statement.Unprepare();
}

}  // namespace repeated_query_test
}  // namespace
}  // namespace engine
