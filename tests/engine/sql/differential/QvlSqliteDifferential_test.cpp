// Random statements run on our engine and on SQLite over the same rows:
// queries with joins, grouping, DISTINCT, set operations, nested IN, NOT IN
// and EXISTS sub-queries, comparisons with ANY, SOME and ALL of a
// sub-query (SQLite gets the EXISTS forms they stand for) and ORDER BY, signed columns and expressions,
// parameters of every integer width compared with columns of every integer
// width (values beyond the narrower ranges included), statements that name
// a table more than once, read as a user reads them (the handle interface's
// result table, each statement prepared, run and read, unprepared, prepared
// and run again; every third statement without parameters through the query
// component, which frees its statement before the rows are read), and
// writes (prepared twice, run once) with sub-queries whose tables are
// compared afterwards. Rows are stored out of key order and hold NULLs. The
// statements keep to the SQL both engines must answer
// alike: an IN whose left value may be NULL, and a LIKE (false over NULL
// here), stand only where unknown and false act the same; sub-query columns
// hold no NULL; a sub-query reads columns of the query right around it
// only; an UPDATE assigns one column an integer value; no division;
// strings of lower-case letters; no value is negated or summed past its
// type's range (a negated smallest value of its type is refused here).
#include "tests/engine/sql/differential/DifferentialSupport.h"

namespace engine {
namespace {
namespace sqlite_differential {

class SqliteDifferential : public SqliteDifferentialBase {};

TEST_P(SqliteDifferential, RandomStatementsAgreeWithSqlite) {
  ASSERT_TRUE(FOurs->Ok());
  TGenerator generator(GetParam());
  Setup(generator);
  for (const char* table : {"SELECT k, x, s FROM a", "SELECT k, y FROM b", "SELECT k, s2, i4, b8 FROM c"})
    Compare({table, table, {}, {}, false});
  ASSERT_EQ(FDifferences, 0);
  constexpr int kStatements = 200;
  for (int i = 0; i < kStatements && FDifferences < 5; ++i) {
    const TStatement statement = generator.Chance(15) ? generator.Write() : generator.Query();
    const bool disabled = std::any_of(statement.Shapes.begin(), statement.Shapes.end(),
                                      [](TShape Shape) { return kDisabledShapes.count(Shape) > 0; });
    if (disabled) continue;
    const int before = FDifferences;
    Compare(statement);
    // A write that went apart makes every later comparison meaningless.
    if (statement.IsWrite && FDifferences > before) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SqliteDifferential, ::testing::ValuesIn(DifferentialSeeds()));

}  // namespace sqlite_differential
}  // namespace
}  // namespace engine
