// Factors whose value changes from call to call (RANDOM) are tested on every
// candidate row, whatever the plan: placed in a join's leaves, under the cut
// that skips inner rows, or as an index range. The checks are bounds that a
// test on every row misses only with odds below 1e-20, while a test once per
// outer row (or a skip of the inner rows after a failure, or one drawn
// bound) fails them every time.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/rtl/Random.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine {
namespace {

using stmt_test::Rows;
using stmt_test::StatementTest;
using stmt_test::StringToUtf8;

class VaryingFactorsTest : public StatementTest {};

std::vector<std::string> Fields(const std::string& Row) {
  std::vector<std::string> fields(1);
  for (const char c : Row) {
    if (c == '|')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  return fields;
}

// Each of the result's rows combines one row of each relation (a column per
// relation names it); each combination was kept with odds 1/2.
TEST_F(VaryingFactorsTest, RandomIsTestedOnEveryCombination) {
  const char16_t* const cases[] = {
      // A factor of no relation, placed in a join's leaves.
      u"SELECT k.Nr, b.Menge FROM Kunden k, Big b WHERE RANDOM(2) = 0",
      u"SELECT k.Nr, o.Name, b.Menge FROM Kunden k, Orders o, Big b WHERE RANDOM(2) = 0",
      // Beside a factor that holds for every row.
      u"SELECT k.Nr, b.Menge FROM Kunden k, Big b WHERE b.Menge >= 0 AND RANDOM(2) = 0",
      // A factor of one relation that still varies by row of the other
      // (each relation in turn, whichever the plan reads first).
      u"SELECT k.Nr, b.Menge FROM Kunden k, Big b WHERE k.Nr + RANDOM(2) > k.Nr",
      u"SELECT k.Nr, b.Menge FROM Kunden k, Big b WHERE b.Menge + RANDOM(2) > b.Menge",
      // A condition not split into factors: the cut skips no inner row.
      u"SELECT k.Nr, b.Menge FROM Kunden k, Big b WHERE RANDOM(2) = 0 OR k.Nr < 0",
      u"SELECT k.Nr, b.Menge FROM Kunden k, Big b WHERE b.Menge < 0 OR RANDOM(2) = 0",
      // A join condition.
      u"SELECT k.Nr, b.Menge FROM Kunden k JOIN Big b ON RANDOM(2) = 0",
  };
  for (const char16_t* sql : cases) {
    SCOPED_TRACE(StringToUtf8(sql));
    platform::rtl::RandSeed(11);
    const Rows rows = Run(sql);
    if (rows.empty() || rows[0].starts_with("error")) {
      ADD_FAILURE() << (rows.empty() ? "no row" : rows[0]);
      continue;
    }
    const size_t relations = Fields(rows[0]).size();
    const double combinations = relations == 2 ? 3 * 1000 : 3 * 6 * 1000;
    // Ten standard deviations of the count of kept combinations.
    EXPECT_NEAR(static_cast<double>(rows.size()), combinations / 2, 10 * std::sqrt(combinations) / 2);
    // Of no relation are a row's combinations kept all or none.
    for (size_t r = 0; r < relations; ++r) {
      std::map<std::string, int> kept;
      for (const std::string& row : rows) ++kept[Fields(row)[r]];
      const int all = static_cast<int>(combinations) / (r == relations - 1 ? 1000 : r == 0 ? 3 : 6);
      EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [all](const auto& Row) { return Row.second != all; }))
          << "relation " << r;
    }
  }
}

// Row i of Big (Menge i) is kept when a draw from 0..999 is above i: about
// half the rows, never exactly the rows below one drawn value.
TEST_F(VaryingFactorsTest, RandomBoundsNoIndexRange) {
  platform::rtl::RandSeed(11);
  const Rows rows = Run(u"SELECT Menge FROM Big WHERE Menge < RANDOM(1000)");
  ASSERT_FALSE(rows.empty());
  std::set<int> kept;
  for (const std::string& row : rows) kept.insert(std::stoi(row));
  EXPECT_NEAR(static_cast<double>(kept.size()), 499.5, 10 * std::sqrt(1000.0 / 6));
  EXPECT_NE(*kept.rbegin() + 1, static_cast<int>(kept.size())) << "the rows below one drawn value";
}

}  // namespace
}  // namespace engine
