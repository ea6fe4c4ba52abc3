// Factors whose value changes from call to call (RANDOM) are tested on every
// candidate row, whatever the plan: placed in a join's leaves, under the cut
// that skips inner rows, or as an index range. The library's random numbers
// are seeded, so each case replays the draws it expects and compares.
#include <functional>

#include "platform/rtl/Random.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine {
namespace {

using stmt_test::StatementTest;
using stmt_test::StringToUtf8;

struct VaryingCase {
  const char16_t* Sql;
  // Candidate rows, each tested with one draw of Random(Range).
  int32_t Candidates;
  int32_t Range;
  // Whether the draw for candidate I lets it into the result.
  std::function<bool(int32_t I, int32_t Draw)> Kept;
};

class VaryingFactorsTest : public StatementTest {};

TEST_F(VaryingFactorsTest, RandomIsDrawnOncePerCandidateRow) {
  const auto zero = [](int32_t, int32_t Draw) { return Draw == 0; };
  const auto one = [](int32_t, int32_t Draw) { return Draw == 1; };
  const VaryingCase cases[] = {
      // A factor of no relation, placed in a join's leaves.
      {u"SELECT o.Name, k.Name FROM Orders o, Kunden k WHERE RANDOM(2) = 0", 18, 2, zero},
      {u"SELECT o.Name, k.Name, m.Name FROM Orders o, Kunden k, Kunden m WHERE RANDOM(2) = 0", 54, 2, zero},
      // A factor of one relation that still varies by row of the others
      // (each relation in turn, whichever the plan reads first).
      {u"SELECT o.Name, k.Name FROM Orders o, Kunden k WHERE o.Menge + RANDOM(2) > o.Menge", 18, 2, one},
      {u"SELECT o.Name, k.Name FROM Orders o, Kunden k WHERE k.Nr + RANDOM(2) > k.Nr", 18, 2, one},
      // Beside a factor that holds for every row.
      {u"SELECT o.Name, k.Name FROM Orders o, Kunden k WHERE o.Menge > 0 AND RANDOM(2) = 0", 18, 2, zero},
      // A condition not split into factors: the cut must not skip inner rows.
      {u"SELECT o.Name, k.Name FROM Orders o, Kunden k WHERE RANDOM(2) = 0 OR o.Menge < 0", 18, 2, zero},
      {u"SELECT o.Name, k.Name FROM Orders o, Kunden k WHERE o.Menge < 0 OR RANDOM(2) = 0", 18, 2, zero},
      {u"SELECT o.Name, k.Name FROM Orders o, Kunden k WHERE RANDOM(2) = 0 OR k.Nr < 0", 18, 2, zero},
      // A join condition.
      {u"SELECT o.Name, k.Name FROM Orders o JOIN Kunden k ON RANDOM(2) = 0", 18, 2, zero},
      // Compared with a column: no index range of one drawn value.
      {u"SELECT Name FROM Big WHERE Menge = RANDOM(1000)", 1000, 1000,
       [](int32_t I, int32_t Draw) { return Draw == I; }},
  };
  for (const VaryingCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    TQvlStatement statement(&Catalog());
    ASSERT_GE(statement.SetText(c.Sql), 0) << LastError();
    ASSERT_GE(statement.Prepare(), 0) << LastError();
    for (const uint32_t seed : {1u, 7u, 2024u}) {
      platform::rtl::RandSeed(seed);
      ASSERT_GE(statement.Execute(), 0) << LastError();
      const int32_t afterQuery = platform::rtl::Random(1 << 30);
      platform::rtl::RandSeed(seed);
      size_t kept = 0;
      for (int32_t i = 0; i < c.Candidates; ++i)
        if (c.Kept(i, platform::rtl::Random(c.Range))) ++kept;
      EXPECT_EQ(ResultRows(statement).size(), kept) << "seed " << seed;
      // No draw more, none fewer.
      EXPECT_EQ(afterQuery, platform::rtl::Random(1 << 30)) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace engine
