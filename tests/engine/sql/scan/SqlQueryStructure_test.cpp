// The query structure built by the parser: name lists of tables, aliases and
// internal names, Swap of joins, the numbering of plain references in nested
// joins, UsesTable, the triviality of set-operation operands, labels and the
// order in which a traversal meets the nodes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlSqlDataCommands.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "tests/engine/sql/scan/SqlTreePrinter.h"

namespace engine {
namespace {

using enum TQvlJoinType;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// The cast comes before the release, so exactly one smart pointer owns the query at a time:
// release gives up the command's hold and the returned pointer takes it over. The parser dies with
// this call, so the tests rely on the tree living on without it.
std::unique_ptr<TQvlSqlQuery> ParseQuery(const std::string& Text) {
  TSqlParser parser;
  parser.SetStatementText(Utf8ToString(Text));
  auto command = parser.ParseFirstStatement(nullptr);
  auto* query = dynamic_cast<TQvlSqlQuery*>(command.get());
  EXPECT_NE(query, nullptr);
  (void)command.release();
  return std::unique_ptr<TQvlSqlQuery>(query);
}

// Takes the left operand when the query is a set operation, since TableTerm of the outer
// expression holds that one. The reference cast throws std::bad_cast for a primitive that is no
// select, such as TABLE a. The result points into the query, which must therefore outlive it.
TQvlSqlSelectExpression& FirstSelect(const TQvlSqlQuery& Query) {
  return dynamic_cast<TQvlSqlSelectExpression&>(
      *Query.TableExpression()->TableTerm()->TablePrimitive());
}

std::string U8(const String& s) { return StringToUtf8(s); }

TEST(SqlQueryStructure, NameListsOfAliasedJoins) {
  auto q = ParseQuery("SELECT * FROM A a1 JOIN B ON a1.x = B.x, C AS c1");
  // The three tables cover an alias without AS, no alias and an alias with AS. B has none, so the
  // alias list below repeats its table name.
  EXPECT_EQ(U8(q->GetTableList()), "\"A\",\"B\",\"C\"");
  EXPECT_EQ(U8(q->GetAliasList()), "\"a1\",\"B\",\"c1\"");
  EXPECT_EQ(U8(q->GetInternalNameList()), U8(q->GetTableList()));
  // Once bound, the internal names stand in the table list.
  TQvlSqlTableReference& join = *FirstSelect(*q).TableReferenceList().GetItem(0);
  // Item 0 is the whole join, so its left side is the plain reference to A. Only that entry
  // changes in the two lists that follow; the alias a1 stays.
  join.SqlTableReferenceLeft()->SetInternalName(u"A_1234");
  EXPECT_EQ(U8(q->GetTableList()), "\"A_1234\",\"B\",\"C\"");
  EXPECT_EQ(U8(q->GetInternalNameList()), "\"A_1234\",\"B\",\"C\"");
  EXPECT_EQ(U8(q->GetAliasList()), "\"a1\",\"B\",\"c1\"");
}

TEST(SqlQueryStructure, NameListsOfSetOperationsAndPrimitives) {
  auto q = ParseQuery("SELECT * FROM a UNION TABLE b INTERSECT (SELECT * FROM c x)");
  // A parenthesised operand lists no table and an empty alias.
  EXPECT_EQ(U8(q->GetTableList()), "\"a\",\"b\"");
  // Three aliases stand against two tables, because the parenthesised operand adds an empty entry
  // here and nothing there. The two lists can't be paired by index in such a query.
  EXPECT_EQ(U8(q->GetAliasList()), "\"a\",\"b\",\"\"");
}

TEST(SqlQueryStructure, CommandsListTheirTargetTable) {
  TSqlParser parser;
  parser.SetStatementText(u"DELETE FROM t WHERE a = 1");
  auto del = parser.ParseFirstStatement(nullptr);
  EXPECT_EQ(U8(del->GetTableList()), "\"t\"");
  // A target without an alias gives an empty entry here, unlike B in the joined query above, which
  // repeats its name.
  EXPECT_EQ(U8(del->GetAliasList()), "\"\"");
  EXPECT_TRUE(del->UsesTable(u"t"));
  // A full path matches too: the directory and the extension don't count in the comparison, so
  // /data/t.qvlt stands for t.
  EXPECT_TRUE(del->UsesTable(u"/data/t.qvlt"));
  EXPECT_FALSE(del->UsesTable(u"u"));

  TSqlParser insert;
  insert.SetStatementText(u"INSERT INTO t SELECT a FROM u, v");
  // The target comes first, then the tables of the select that feeds it.
  EXPECT_EQ(U8(insert.ParseFirstStatement(nullptr)->GetTableList()), "\"t\",\"u\",\"v\"");
}

// Full-text factors are counted wherever the query's own conditions hold
// them (WHERE, HAVING, ON, nested conditions, every set operand); those of a
// sub-query belong to the sub-query.
TEST(SqlQueryStructure, FullTextSearchConditionCountCountsTheQuerysOwnFactors) {
  // Each number counts factors, not conditions: the third query has one WHERE and gives 2, one of
  // them under NOT inside parentheses. The last query contains two CONTAINS but gives 1, because
  // the one inside EXISTS belongs to the sub-query.
  const std::pair<const char*, int32_t> cases[] = {
      {"SELECT a FROM t WHERE b = 1", 0},
      {"SELECT a FROM t WHERE CONTAINS('x' IN *)", 1},
      {"SELECT a FROM t WHERE CONTAINS('x' IN *) AND (b = 1 OR NOT CONTAINS('y' IN t.a))", 2},
      {"SELECT a FROM t JOIN u ON t.a = u.a AND CONTAINS('x' IN u.*) WHERE CONTAINS('y' IN t.b)", 2},
      {"SELECT a FROM t GROUP BY a HAVING CONTAINS('x' IN a)", 1},
      {"SELECT a FROM t WHERE CONTAINS('x' IN *) UNION SELECT a FROM u WHERE CONTAINS('y' IN *)", 2},
      {"SELECT a FROM t WHERE a IN (SELECT a FROM u WHERE CONTAINS('y' IN *))", 0},
      {"SELECT a FROM t WHERE EXISTS (SELECT a FROM u WHERE CONTAINS('y' IN *)) AND CONTAINS('x' IN *)", 1},
  };
  for (const auto& [text, count] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseQuery(text)->FullTextSearchConditionCount(), count);
  }
}

TEST(SqlQueryStructure, SwapExchangesSidesAndOuterDirection) {
  // One join of each kind, separated by commas, so the select holds three references, each with a
  // join at its top.
  auto q = ParseQuery(
      "SELECT * FROM a LEFT JOIN b ON a.x = b.x, c INNER JOIN d ON c.y = d.y, "
      "e RIGHT OUTER JOIN f ON e.z = f.z");
  TQvlSqlTableReferenceList& refs = FirstSelect(*q).TableReferenceList();
  for (int32_t i = 0; i < refs.Count(); ++i) refs.GetItem(i)->Swap();
  // The direction has to turn with the sides to keep the meaning: a LEFT JOIN b returns the same
  // rows as b RIGHT JOIN a. An inner join is symmetric and keeps its type.
  EXPECT_EQ(refs.GetItem(0)->JoinType(), tjtRightOuterJoin);
  EXPECT_EQ(U8(refs.GetItem(0)->SqlTableReferenceLeft()->TableName()), "b");
  EXPECT_EQ(U8(refs.GetItem(0)->SqlTableReferenceRight()->TableName()), "a");
  EXPECT_EQ(refs.GetItem(1)->JoinType(), tjtInnerJoin);
  EXPECT_EQ(U8(refs.GetItem(1)->SqlTableReferenceLeft()->TableName()), "d");
  EXPECT_EQ(refs.GetItem(2)->JoinType(), tjtLeftOuterJoin);
  EXPECT_EQ(U8(refs.GetItem(2)->SqlTableReferenceLeft()->TableName()), "f");
  // The table list follows the swapped tree, not the order of the statement text.
  EXPECT_EQ(U8(q->GetTableList()), "\"b\",\"a\",\"d\",\"c\",\"f\",\"e\"");
}

TEST(SqlQueryStructure, SequenceNumbersRunDepthFirstThroughNestedJoins) {
  auto q = ParseQuery(
      "SELECT * FROM (a JOIN (b JOIN c ON p = q) ON r = s) LEFT JOIN d ON t = u, e, "
      "f CROSS JOIN g");
  const TQvlSqlTableReferenceList& refs = FirstSelect(*q).TableReferenceList();
  std::string order;
  // Seven tables take the numbers 0 to 6, so the eighth lookup finds nothing and adds the dash.
  // Joins take no number themselves: in a JOIN (b JOIN c) the tables get 0, 1 and 2.
  for (int32_t n = 0; n < 8; ++n) {
    const TQvlSqlTableReference* r = refs.FindTableReferenceBySequenceNo(n);
    order += r ? U8(r->TableName()) : "-";
  }
  EXPECT_EQ(order, "abcdefg-");
  EXPECT_EQ(refs.FindTableReferenceBySequenceNo(-1), nullptr);
}

TEST(SqlQueryStructure, UsesTableOnlyForOneSelect) {
  auto q = ParseQuery("SELECT * FROM kunden k JOIN orders ON k.id = orders.kid");
  EXPECT_TRUE(q->UsesTable(u"kunden"));
  EXPECT_TRUE(q->UsesTable(u"/db/kunden.qvlt"));
  // An alias matches as well as the table name, and the extension in the next check need not be
  // the one used for kunden.
  EXPECT_TRUE(q->UsesTable(u"k"));
  EXPECT_TRUE(q->UsesTable(u"orders.dat"));
  EXPECT_FALSE(q->UsesTable(u"x"));
  // A set operation answers false even for a table it reads, and so does the bare TABLE form
  // below; neither is a single select.
  auto u = ParseQuery("SELECT * FROM kunden UNION SELECT * FROM orders");
  EXPECT_FALSE(u->UsesTable(u"kunden"));
  auto t = ParseQuery("TABLE kunden");
  EXPECT_FALSE(t->UsesTable(u"kunden"));
}

TEST(SqlQueryStructure, TrivialOperandsAndSelects) {
  struct TCase {
    const char* Text;
    bool Trivial;
    bool Select;
    bool Primitive;
  };
  // Parentheses alone make the second case non-trivial, though it stays a primitive query. The two
  // set operations fail all three tests.
  const std::vector<TCase> cases = {
      {"TABLE a", true, false, true},
      {"(TABLE a)", false, false, true},
      {"SELECT * FROM a", false, true, true},
      {"TABLE a UNION TABLE b", false, false, false},
      {"TABLE a INTERSECT TABLE b", false, false, false},
  };
  for (const TCase& c : cases) {
    auto q = ParseQuery(c.Text);
    EXPECT_EQ(q->TableExpression()->IsTrivial(), c.Trivial) << c.Text;
    EXPECT_EQ(q->TableExpression()->IsSelect(), c.Select) << c.Text;
    EXPECT_EQ(q->IsPrimitiveQuery(), c.Primitive) << c.Text;
  }
  // INTERSECT binds tighter than UNION, so this reads as a UNION (b INTERSECT c). The outer term
  // is then just TABLE a, while the term of the nested expression holds the intersection.
  auto u = ParseQuery("TABLE a UNION TABLE b INTERSECT SELECT * FROM c");
  EXPECT_TRUE(u->TableExpression()->TableTerm()->IsTrivial());
  EXPECT_FALSE(u->TableExpression()->TableExpression()->TableTerm()->IsTrivial());
}

TEST(SqlQueryStructure, LabelsFollowTheirElements) {
  auto q = ParseQuery("SELECT a AS x, b, c z FROM t");
  TQvlSqlSelectExpression& s = FirstSelect(*q);
  // Reads the labels afresh at each call. The bar after every label makes an empty one visible: x,
  // none and z give "x||z|".
  const auto labels = [&s] {
    std::string text;
    for (size_t i = 0; i < s.LabelList().Count(); ++i) text += U8(s.LabelList()[i]) + "|";
    return text;
  };
  EXPECT_EQ(labels(), "x||z|");
  // This element is not part of the select, so giving it a label must leave the list as it was.
  TQvlSqlSelectElement stranger(u"t", nullptr);
  s.AddLabelForSelectElement(u"y", &stranger);
  EXPECT_EQ(labels(), "x||z|");
  // Labels b, which makes the list x, y, z. Removing element 0 then has to take x along, or the
  // remaining labels would sit one element too far on.
  s.AddLabelForSelectElement(u"y", s.GetSelectElement(1));
  auto removed = s.RemoveSelectElement(0);
  EXPECT_EQ(labels(), "y|z|");
  EXPECT_EQ(s.SelectElementCount(), 2);
  EXPECT_TRUE(removed->IsScalarExpression());
}

// A qualified asterisk is tried before an expression and the scanner goes
// back when it is none; a quoted table name with doubled quotes keeps its
// text across that, and so does a name read again as a column.
TEST(SqlQueryStructure, QuotedNamesSurviveTheQualifiedAsteriskAttempt) {
  // A doubled opening bracket stands for one bracket in the name, as a doubled quote does for one
  // quote. The first two elements are qualified asterisks; the last two begin with a quoted name
  // but turn out to be columns.
  auto q = ParseQuery("SELECT [x[[y].*, \"p\"\"q\".*, [a[[b].c, \"d\"\"e\" FROM t");
  TQvlSqlSelectExpression& s = FirstSelect(*q);
  ASSERT_EQ(s.SelectElementCount(), 4);
  EXPECT_EQ(U8(s.GetSelectElement(0)->TableName()), "x[y");
  EXPECT_EQ(U8(s.GetSelectElement(1)->TableName()), "p\"q");
  EXPECT_EQ(U8(s.GetSelectElement(2)->ScalarExpression()->SqlText()), "[a[b.c]");
  EXPECT_EQ(U8(s.GetSelectElement(3)->ScalarExpression()->SqlText()), "[d\"e]");
}

TEST(SqlQueryStructure, ReplaceUngroupedTableAndTableExpression) {
  auto q = ParseQuery("SELECT a FROM t, u WHERE a = 1");
  TQvlSqlSelectExpression& s = FirstSelect(*q);
  // The one new table replaces both t and u, and the WHERE condition goes with them.
  s.ReplaceUngroupedTable(u"tmp1");
  EXPECT_EQ(s.SearchCondition(), nullptr);
  EXPECT_EQ(U8(q->GetTableList()), "\"tmp1\"");

  auto p = ParseQuery("(SELECT a FROM t) UNION TABLE u");
  auto& simple = dynamic_cast<TQvlSqlTableSimplePrimitive&>(
      *p->TableExpression()->TableTerm()->TablePrimitive());
  // Hands back the select it replaced. What remains in the parentheses is a plain table, so the
  // operand becomes trivial and its name appears in the table list.
  auto inner = simple.ReplaceTableExpression(u"tmp2");
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->IsSelect());
  EXPECT_TRUE(simple.IsTrivial());
  EXPECT_EQ(U8(p->GetTableList()), "\"tmp2\",\"u\"");
}

TEST(SqlQueryStructure, AggregationAndFactorDeletion) {
  // GROUP BY is enough without any aggregate function. The next query has no GROUP BY but a MAX
  // inside a sum, and ABS in the third does not aggregate.
  EXPECT_TRUE(FirstSelect(*ParseQuery("SELECT a FROM t GROUP BY a")).IsAggregated());
  EXPECT_TRUE(FirstSelect(*ParseQuery("SELECT 1 + MAX(a) FROM t")).IsAggregated());
  EXPECT_FALSE(FirstSelect(*ParseQuery("SELECT ABS(a) FROM t")).IsAggregated());

  auto q = ParseQuery("SELECT a FROM t WHERE a = 1 AND b = 2");
  TQvlSqlSelectExpression& s = FirstSelect(*q);
  // The first factor is fetched anew for each deletion: here it is a = 1, and afterwards b = 2 has
  // moved into its place. Deleting the last one removes the whole condition.
  s.DeleteFactor(s.SearchCondition()->BooleanTerm()->BooleanFactor());
  EXPECT_EQ(PrintTree(*q), "Q(SELECT col:a FROM t WHERE col:b = lit:2/20)");
  s.DeleteFactor(s.SearchCondition()->BooleanTerm()->BooleanFactor());
  EXPECT_EQ(s.SearchCondition(), nullptr);
}

// Records the class of each node it meets.
class TOrderVisitor : public TQvlSyntaxNodeVisitor {
 public:
  std::vector<std::string> Seen;
  // The first matching cast decides the entry, and a node of any other class leaves none. The
  // constant true lets the traversal run on to the end of the query.
  bool PerformOperation(TQvlSyntaxNode& Node) override {
    if (dynamic_cast<TQvlSqlQuery*>(&Node)) Seen.push_back("query");
    else if (dynamic_cast<TQvlSqlTableExpression*>(&Node)) Seen.push_back("texpr");
    else if (dynamic_cast<TQvlSqlTableTerm*>(&Node)) Seen.push_back("tterm");
    else if (dynamic_cast<TQvlSqlSelectExpression*>(&Node)) Seen.push_back("select");
    else if (dynamic_cast<TQvlSqlTableSimplePrimitive*>(&Node)) Seen.push_back("simple");
    else if (dynamic_cast<TQvlSqlTableReference*>(&Node)) Seen.push_back("reference");
    else if (dynamic_cast<TQvlSearchCondition*>(&Node)) Seen.push_back("condition");
    else if (dynamic_cast<TQvlSimpleFactor*>(&Node))
      Seen.push_back("factor:" + StringToUtf8(static_cast<TQvlSimpleFactor&>(Node).ColumnNameOrLiteral()));
    else if (dynamic_cast<TQvlSqlUpdateCommand*>(&Node)) Seen.push_back("update");
    return true;
  }
};

TEST(SqlQueryStructure, TraversalOrder) {
  auto q = ParseQuery(
      "SELECT s FROM a JOIN b ON j = 1 WHERE w = 2 GROUP BY g HAVING h = 3 UNION (TABLE c)");
  TOrderVisitor v;
  q->TraverseDepthFirst(v);
  std::string seen;
  // Conditions are recorded but filtered out here, so the expected text shows only the structure
  // and the factors.
  for (const std::string& s : v.Seen)
    if (s.rfind("factor:", 0) == 0 || s == "query" || s == "texpr" || s == "tterm" ||
        s == "select" || s == "simple" || s == "reference")
      seen += s + " ";
  // The factors come in the order ON, WHERE, HAVING, with the column before its literal. The
  // grouping column g and the table references do not appear. The parenthesised TABLE c gives
  // "texpr tterm simple" twice, once for the parentheses and once for the table inside.
  EXPECT_EQ(seen,
            "query texpr tterm select factor:s factor:j factor:1 factor:w factor:2 factor:h "
            "factor:3 texpr tterm simple texpr tterm simple ");
}

}  // namespace
}  // namespace engine
