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
  std::vector<Rows> RunEach(const String& Sql, const std::vector<std::vector<int64_t>>& Runs) {
    TQvlStatement statement(&Catalog());
    std::vector<Rows> results;
    const size_t count = Runs.empty() ? 0 : Runs.front().size();
    EXPECT_GE(statement.SetText(Sql), 0) << LastError();
    for (size_t i = 1; i <= count; ++i) EXPECT_GE(statement.AddParameter(Name(i), 0, 0), 0);
    if (statement.Prepare() < 0) return {{"error: " + LastError()}};
    const TQvlDataType* type = TQvlDataType::GetDataType(kQvlTypeInt64, true, 6);
    for (const std::vector<int64_t>& values : Runs) {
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
      results.push_back(ResultRows(statement));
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

}  // namespace repeated_query_test
}  // namespace
}  // namespace engine
