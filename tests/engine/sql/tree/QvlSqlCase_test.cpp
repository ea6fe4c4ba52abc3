// CASE over a real table: typing by the common super type, the choice of
// the branch, NULL without ELSE, the relations read, texts and the refusal
// of branches without a common type.
#include <gtest/gtest.h>

#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlSqlCaseOperation.h"
#include "tests/engine/sql/tree/TreeBuilder.h"
#include "tests/engine/sql/tree/TreeTableFixture.h"

namespace engine::tree_test {
namespace {

const TQvlOuterReferenceCallback kNone;

class CaseOnTable : public TreeTableTest {
 protected:
  void SetUp() override {
    TreeTableTest::SetUp();
    Append({5, 2, u"abc", std::nullopt, 1.5});
    First();
  }
  std::unique_ptr<TQvlExpression> Parse(const String& Text) {
    TSqlParser parser;
    parser.SetStatementText(Text);
    parser.InitParsing(&S.Catalog());
    auto e = parser.ParseExpression();
    parser.ParseEnd();
    return e;
  }
  TQvlSqlCaseOperation& CaseOf(TQvlExpression& E) {
    auto* node = dynamic_cast<TQvlSqlCaseOperation*>(E.SingleFactor());
    EXPECT_NE(node, nullptr);
    return *node;
  }
};

TEST_F(CaseOnTable, BranchesAndTheirResult) {
  struct TCase {
    const char16_t* Text;
    const char* Expected;  // "NULL" for a NULL result
    int16_t ColumnType;
  };
  const std::vector<TCase> cases = {
      {u"CASE WHEN 1 = 0 THEN 1 END", "NULL", kQvlTypeInt64},
      {u"CASE WHEN 1 = 0 THEN 1 ELSE 2 END", "2", kQvlTypeInt64},
      {u"CASE WHEN A > 1 THEN 1 ELSE 2.5 END", "1", kQvlTypeFloat},
      {u"CASE WHEN A > 9 THEN 1 ELSE 2.5 END", "2.5", kQvlTypeFloat},
      {u"CASE WHEN A < 0 THEN 'neg' WHEN A < 9 THEN 'small' ELSE 'big' END", "small",
       kQvlTypeString},
      // The first true WHEN wins; an unknown one does not select.
      {u"CASE WHEN A > NULL THEN 1 WHEN B = 2 THEN 2 WHEN A = 5 THEN 3 END", "2", kQvlTypeInt64},
      {u"CASE WHEN A = 5 THEN B * 10 END", "20", kQvlTypeInt64},
      // A sign before CASE applies to its result.
      {u"-CASE WHEN 1 = 1 THEN 2 END", "-2", kQvlTypeInt64},
      {u"+CASE WHEN 1 = 1 THEN 2 END", "2", kQvlTypeInt64},
      {u"-CASE WHEN A > 9 THEN 1 ELSE 2.5 END", "-2.5", kQvlTypeFloat},
      {u"-CASE WHEN 1 = 0 THEN 1 END", "NULL", kQvlTypeInt64},
      {u"3 * -CASE WHEN A = 5 THEN B END - 1", "-7", kQvlTypeInt64},
  };
  for (const TCase& c : cases) {
    auto e = Parse(c.Text);
    e->Prepare(Context.get(), {}, kNone);
    ASSERT_NE(e->DataType(), nullptr);
    EXPECT_EQ(e->DataType()->ColumnType(), c.ColumnType) << platform::rtl::StringToUtf8(c.Text);
    TQvlDataValue v;
    e->Calculate(v);
    const String text = e->DataType()->IsNull(v) ? String(u"NULL") : e->DataType()->ConvertToString(v);
    EXPECT_EQ(platform::rtl::StringToUtf8(text), c.Expected) << platform::rtl::StringToUtf8(c.Text);
  }
}

// A branch that may be NULL, or a missing ELSE, makes the CASE nullable,
// whichever branch comes first; a NULL branch value stays NULL.
TEST_F(CaseOnTable, BranchThatMayBeNullMakesTheCaseNullable) {
  struct TCase {
    const char16_t* Text;
    const char* Expected;  // "NULL" for a NULL result
  };
  const std::vector<TCase> cases = {
      {u"CASE WHEN D IS NULL THEN D ELSE CURRENT_DATE END", "NULL"},
      {u"CASE WHEN D IS NOT NULL THEN CURRENT_DATE ELSE D END", "NULL"},
      {u"CASE WHEN A = 5 THEN 7 ELSE A END", "7"},
      {u"CASE WHEN A = 5 THEN 7 END", "7"},
      {u"CASE WHEN A = 5 THEN NULL ELSE 7 END", "NULL"},
  };
  for (const TCase& c : cases) {
    auto e = Parse(c.Text);
    e->Prepare(Context.get(), {}, kNone);
    ASSERT_NE(e->DataType(), nullptr);
    EXPECT_TRUE(e->DataType()->Nullable()) << platform::rtl::StringToUtf8(c.Text);
    TQvlDataValue v;
    e->Calculate(v);
    const String text = e->DataType()->IsNull(v) ? String(u"NULL") : e->DataType()->ConvertToString(v);
    EXPECT_EQ(platform::rtl::StringToUtf8(text), c.Expected) << platform::rtl::StringToUtf8(c.Text);
  }
  // Branches that may not be NULL keep a type without NULL.
  auto e = Parse(u"CASE WHEN A = 5 THEN CURRENT_DATE ELSE CURRENT_DATE END");
  e->Prepare(Context.get(), {}, kNone);
  ASSERT_NE(e->DataType(), nullptr);
  EXPECT_FALSE(e->DataType()->Nullable());
}

TEST_F(CaseOnTable, BranchesWithoutCommonTypeAreRefused) {
  auto e = Parse(u"CASE WHEN A = 1 THEN 1 ELSE 'x' END");
  try {
    e->Prepare(Context.get(), {}, kNone);
    FAIL() << "no error";
  } catch (const EQvlEngine& err) {
    EXPECT_EQ(err.Code(), 44);
    const String message = err.Message();
    EXPECT_EQ(message.rfind(u"Type mismatch: ", 0), 0u) << platform::rtl::StringToUtf8(message);
    EXPECT_NE(message.find(u"->"), String::npos);
  }
}

TEST_F(CaseOnTable, RelationsTablesTextsAndCopies) {
  auto e = Parse(u"CASE WHEN A = 5 THEN T.B ELSE 0 END");
  e->Prepare(Context.get(), {}, kNone);
  TQvlDataValue v;
  TQvlRltnIdxSet read;
  e->Calculate(v, read);
  EXPECT_EQ(read, RltnIdxSetOf(RltnIdx));
  TQvlSqlCaseOperation& node = CaseOf(*e);
  // Only the THEN and ELSE expressions name tables.
  EXPECT_EQ(node.InvolvedTables(), u"T");
  EXPECT_EQ(e->SqlText(), u"CASE WHEN [A] = 5 THEN [T.B] ELSE 0 END");
  EXPECT_FALSE(node.IsSyntacticallyEqual(node));
  EXPECT_TRUE(node.IsCaseOperation());
  EXPECT_FALSE(node.IsConstant());
  auto copy = e->Clone();
  EXPECT_EQ(copy->SqlText(), e->SqlText());
  node.ReplaceAlias(u"T", u"Inner");
  EXPECT_EQ(e->SqlText(), u"CASE WHEN [A] = 5 THEN [Inner.B] ELSE 0 END");
}

// Both texts keep the sign, so a text parsed again gives the same value.
TEST_F(CaseOnTable, TextsKeepTheSign) {
  struct TCase {
    const char16_t* Text;
    const char16_t* Sql;
    const char16_t* Easy;
  };
  const TCase cases[] = {
      {u"-CASE WHEN A = 5 THEN B END", u"-CASE WHEN [A] = 5 THEN [B] END", u"-Choice(Sel(${A} = 5), ${B}, NULL)"},
      {u"+CASE WHEN A = 5 THEN B ELSE 1 END", u"+CASE WHEN [A] = 5 THEN [B] ELSE 1 END",
       u"+Choice(Sel(${A} = 5), ${B}, 1)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Text));
    auto e = Parse(c.Text);
    EXPECT_EQ(e->SqlText(), c.Sql);
    EXPECT_EQ(e->QplText(), c.Easy);
    EXPECT_EQ(e->Clone()->SqlText(), c.Sql);
    auto again = Parse(e->SqlText());
    e->Prepare(Context.get(), {}, kNone);
    again->Prepare(Context.get(), {}, kNone);
    TQvlDataValue first;
    TQvlDataValue second;
    e->Calculate(first);
    again->Calculate(second);
    EXPECT_EQ(e->DataType()->ConvertToString(first), again->DataType()->ConvertToString(second));
  }
}

}  // namespace
}  // namespace engine::tree_test
