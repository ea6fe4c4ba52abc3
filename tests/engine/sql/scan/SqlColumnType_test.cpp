// Column types of a statement's tables, looked up through the catalog: plain,
// qualified and braced names over a real table, and unknown names that leave
// the caller's type alone.
#include <gtest/gtest.h>

#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "tests/engine/sql/tree/TreeTableFixture.h"

namespace engine {
namespace {

class SqlColumnTypeTest : public tree_test::TreeTableTest {
 protected:
  std::unique_ptr<TQvlSqlCommand> Parse(const String& Text) {
    TSqlParser parser;
    parser.SetStatementText(Text);
    return parser.ParseFirstStatement(&S.Catalog());
  }
};

TEST_F(SqlColumnTypeTest, NamesOfTheFromTables) {
  const auto command = Parse(u"SELECT * FROM T x");
  const auto& query = dynamic_cast<const TQvlSqlQuery&>(*command);
  const auto& select = dynamic_cast<const TQvlSqlSelectExpression&>(
      *query.TableExpression()->TableTerm()->TablePrimitive());
  struct TCase {
    const char16_t* Name;
    int16_t Type;
  };
  const TCase cases[] = {
      {u"A", kQvlTypeLongInt}, {u"c", kQvlTypeWideString}, {u"T.D", kQvlTypeDate},
      {u"{F}", kQvlTypeFloat}, {u"Z", -5},                 {u"U.A", -5},
  };
  for (const TCase& c : cases) {
    int16_t type = -5;
    select.GetQvlColumnType(c.Name, type);
    EXPECT_EQ(type, c.Type) << platform::rtl::StringToUtf8(c.Name);
  }
}

TEST_F(SqlColumnTypeTest, NamesOfTheTargetTable) {
  const auto command = Parse(u"DELETE FROM T WHERE A = 1");
  int16_t type = -5;
  command->GetQvlColumnType(u"B", type);
  EXPECT_EQ(type, kQvlTypeLongInt);
  type = -5;
  command->GetQvlColumnType(u"nope", type);
  EXPECT_EQ(type, -5);
}

}  // namespace
}  // namespace engine
