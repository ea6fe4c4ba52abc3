// A result larger than the session's allowance for result rows keeps the
// rows beyond it in a temporary file: its memory stays within the
// allowance, and every kind of query gives the same rows as with room for
// all of them.
#include <algorithm>

#include "engine/sql/plan/QvlResultSet.h"
#include "engine/storage/base/QvlSorter.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine {
namespace {

using stmt_test::Rows;
using stmt_test::StatementTest;
using stmt_test::StringToUtf8;

class LargeResultTest : public StatementTest {
 protected:
  static constexpr size_t kAllowance = 4096;

  void TearDown() override { Services().Sorter().ResultRowBytes = FDefault; }

  const size_t FDefault = Services().Sorter().ResultRowBytes;
};

TEST_F(LargeResultTest, RowsBeyondTheAllowanceGoToAFile) {
  struct Case {
    const char16_t* Sql;
    bool Ordered;
  };
  const Case cases[] = {
      {u"SELECT o.Name, k.Name, b.Menge FROM Orders o, Kunden k, Big b", false},
      {u"SELECT o.Name, b.Name FROM Orders o, Big b WHERE b.Menge > o.Menge * 100", false},
      {u"SELECT o.Name, b.Name FROM Orders o JOIN Big b ON b.Menge >= o.Menge LEFT JOIN Kunden k ON k.Nr = b.Menge",
       false},
      {u"SELECT b.Name, c.Menge FROM Big b JOIN Big c ON c.Menge = b.Menge", false},
      {u"SELECT o.Name, b.Menge FROM Orders o, Big b ORDER BY b.Menge DESC, o.Name", true},
      {u"SELECT DISTINCT b.Menge FROM Orders o, Big b WHERE b.Menge < 700", false},
      {u"SELECT o.Name, COUNT(*), MAX(b.Menge) FROM Orders o, Big b GROUP BY o.Name", true},
      {u"SELECT Name FROM Big WHERE Menge IN (SELECT b.Menge FROM Orders o, Big b WHERE b.Menge > 990)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    Services().Sorter().ResultRowBytes = FDefault;
    Rows expected = Run(c.Sql);
    ASSERT_GT(expected.size(), 1u);
    Services().Sorter().ResultRowBytes = kAllowance;
    Rows rows = Run(c.Sql);
    if (!c.Ordered) {
      std::sort(expected.begin(), expected.end());
      std::sort(rows.begin(), rows.end());
    }
    EXPECT_EQ(rows, expected);
  }

  // Held in memory: the allowance and a few blocks of the file's rows.
  TQvlStatement statement(&Catalog());
  ASSERT_GE(statement.SetText(cases[0].Sql), 0) << LastError();
  ASSERT_GE(statement.Prepare(), 0) << LastError();
  ASSERT_GE(statement.Execute(), 0) << LastError();
  const auto* result = dynamic_cast<TQvlResultSet*>(Catalog().GetRelation(statement.ResultRltnIdx()));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Rows().Count(), 6 * 3 * 1000);
  EXPECT_TRUE(result->Rows().Spilled());
  EXPECT_LE(result->Rows().BytesHeld(), 2 * kAllowance);
  EXPECT_EQ(ResultRows(statement).back(), "f|z|999");
}

}  // namespace
}  // namespace engine
