// The texts statement trees give back after parsing and optimising: SQL
// texts of queries and of INSERT, UPDATE and DELETE, QuorvelPL texts of sort
// lists, and the link texts of joins with their errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlSqlDataCommands.h"
#include "engine/sql/tree/QvlSqlQuery.h"

namespace engine {
namespace {
namespace sql_texts {

using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// Parses without a catalog, so the table and column names used in this file need not exist
// anywhere. Optimize runs on the tree before it is returned, and the texts therefore show the
// optimised form. The result is null if the parser finds no statement.
std::unique_ptr<TQvlSqlCommand> ParseOptimized(const std::string& Text) {
  TSqlParser parser;
  parser.SetStatementText(Utf8ToString(Text));
  auto command = parser.ParseFirstStatement(nullptr);
  if (command) command->Optimize();
  return command;
}

// The text must contain a statement, because the command is used without a null check.
std::string SqlTextOf(const std::string& Text) {
  return StringToUtf8(ParseOptimized(Text)->GetSqlText());
}

struct TTextCase {
  const char* Statement;
  const char* Text;
};

// Each failure prints the source statement, as the loop would otherwise not tell which entry went
// wrong.
void ExpectTexts(const std::initializer_list<TTextCase> Cases) {
  for (const TTextCase& c : Cases) EXPECT_EQ(SqlTextOf(c.Statement), c.Text) << c.Statement;
}

// Texts are compared character by character, so the brackets around column names, the spaces and
// the "\n\r" written with a join are all part of what is pinned. Code that changes the layout has
// to change these strings as well.
TEST(SqlTexts, Queries) {
  ExpectTexts({
      {"SELECT a, b Total FROM t", "SELECT [a], [b] Total FROM t"},
      {"SELECT TOP 5 DISTINCT a FROM t", "SELECT DISTINCT [a] FROM t"},
      {"SELECT t.*, a FROM t x", "SELECT t.*, [a] FROM t x"},
      {"SELECT a FROM t WHERE a > 1 GROUP BY a, b HAVING COUNT(*) > 2",
       "SELECT [a] FROM t WHERE [a] > 1 GROUP BY [a], [b] HAVING COUNT(*) > 2"},
      {"SELECT a FROM t ORDER BY 2 DESC, Name",
       "SELECT [a] FROM t ORDER BY [2] DESC, [Name]"},
      {"SELECT a FROM t UNION ALL SELECT b FROM u",
       "SELECT [a] FROM t UNION SELECT [b] FROM u"},
      {"SELECT a FROM t EXCEPT SELECT b FROM u INTERSECT SELECT c FROM v",
       "SELECT [a] FROM t EXCEPT SELECT [b] FROM u INTERSECT SELECT [c] FROM v"},
      {"SELECT a FROM t INNER JOIN u ON t.a = u.b",
       "SELECT [a] FROM t INNER JOIN u\n\rON ([t.a] = [u.b])"},
      {"SELECT a FROM t x LEFT OUTER JOIN u y ON x.a = y.b CROSS JOIN v",
       "SELECT [a] FROM t x LEFT OUTER JOIN u y\n\rON ([x.a] = [y.b]) CROSS JOIN v\n\r"},
  });
}

// A lone "SELECT *" from one table shrinks to TABLE, and an ORDER BY does not prevent that.
// DISTINCT, a second table, a join, WHERE, GROUP BY or "t.*" each keep the SELECT, since TABLE
// could not express them. Parentheses around a whole query are dropped, even when doubled, and
// each side of a UNION is shortened by itself.
TEST(SqlTexts, OptimizeFlattensAndUsesTheTableForm) {
  ExpectTexts({
      {"SELECT * FROM t", "TABLE t"},
      {"SELECT * FROM t x ORDER BY x.a", "TABLE t ORDER BY [x.a]"},
      {"(SELECT a FROM t UNION ALL SELECT b FROM u)", "SELECT [a] FROM t UNION SELECT [b] FROM u"},
      {"((SELECT * FROM t))", "TABLE t"},
      {"SELECT * FROM t UNION SELECT * FROM u", "TABLE t UNION TABLE u"},
      {"(SELECT * FROM t) UNION (SELECT a FROM u)", "(TABLE t)  UNION SELECT [a] FROM u"},
      {"SELECT DISTINCT * FROM t", "SELECT DISTINCT * FROM t"},
      {"SELECT * FROM t, u", "SELECT * FROM t, u"},
      {"SELECT * FROM t WHERE a = 1", "SELECT * FROM t WHERE [a] = 1"},
      {"SELECT * FROM t GROUP BY a", "SELECT * FROM t GROUP BY [a]"},
      {"SELECT t.* FROM t", "SELECT t.* FROM t"},
      {"SELECT * FROM t CROSS JOIN u", "SELECT * FROM t CROSS JOIN u\n\r"},
  });
}

// Column names of UPDATE and DELETE are bracketed, those in the column list of INSERT are not. The
// query feeding an INSERT is optimised too, so "SELECT * FROM u" arrives as "TABLE u".
TEST(SqlTexts, DataManipulation) {
  ExpectTexts({
      {"INSERT INTO t (a, b) VALUES (1, 2)", "INSERT INTO t (a, b)  VALUES(1, 2) "},
      {"INSERT INTO t VALUES (1, 'x')", "INSERT INTO t VALUES(1, 'x') "},
      {"INSERT INTO t (a) SELECT * FROM u", "INSERT INTO t (a)  TABLE u"},
      {"UPDATE t SET a = a + 1, b = 2 WHERE c IS NULL",
       "UPDATE t SET [a] = [a] + (1), [b] = 2 WHERE [c] IS NULL"},
      {"DELETE FROM t", "DELETE FROM t"},
      {"DELETE FROM t WHERE a < 3", "DELETE FROM t WHERE [a] < 3"},
  });
  // The texts of UPDATE and DELETE read back as the same statements.
  for (const char* statement : {"UPDATE t SET a = 2 WHERE c IS NULL", "DELETE FROM t WHERE a < 3"}) {
    // Feeds the produced text back in as a statement. The second pass must reproduce it exactly,
    // which shows that the bracketed names can be parsed and that the text has settled after one
    // round.
    const std::string text = SqlTextOf(statement);
    EXPECT_EQ(SqlTextOf(text), text) << statement;
  }
}

// Both languages leave an ascending entry unmarked. Descending is a minus before the name in
// QuorvelPL and DESC after it in SQL.
TEST(SqlTexts, SortListsInBothLanguages) {
  TQvlSqlSortSpecificationList list;
  list.Add(std::make_unique<TQvlSqlSortSpecification>(u"Name", true));
  list.Add(std::make_unique<TQvlSqlSortSpecification>(u"Date", false));
  String qvl;
  // Starts from an empty string, so no separator is written before the first entry.
  list.GetQvlText(qvl);
  EXPECT_EQ(qvl, u"${Name}, -${Date}");
  String sql;
  list.GetSqlText(sql);
  EXPECT_EQ(sql, u"[Name], [Date] DESC");
  // Appended to a given text with the separator first.
  String appended = u"x";
  list.GetSqlText(appended);
  EXPECT_EQ(appended, u"x, [Name], [Date] DESC");
}

// The first FROM reference of a parsed SELECT.
struct TFirstReference {
  // Owns the tree that Reference points into, so the two have to be kept together. Returning the
  // struct by value is fine, as moving the pointer does not move the tree.
  std::unique_ptr<TQvlSqlCommand> Command;
  // Stays null when the text is not a query, not a SELECT, or has no FROM reference.
  TQvlSqlTableReference* Reference = nullptr;
};

// Leaves out Optimize, unlike ParseOptimized. The reference is thus taken from the tree as parsed,
// where "SELECT * FROM A" has not been turned into its TABLE form.
TFirstReference FirstReference(const std::string& Text) {
  TFirstReference result;
  TSqlParser parser;
  parser.SetStatementText(Utf8ToString(Text));
  result.Command = parser.ParseFirstStatement(nullptr);
  auto* query = dynamic_cast<TQvlSqlQuery*>(result.Command.get());
  // Also covers a null command, since a dynamic_cast of a null pointer gives null.
  if (!query) return result;
  auto* select = dynamic_cast<TQvlSqlSelectExpression*>(
      query->TableExpression()->TableTerm()->TablePrimitive());
  if (select && select->TableReferenceList().Count() > 0)
    result.Reference = select->TableReferenceList().GetItem(0);
  return result;
}

struct TLinkCase {
  const char* Statement;
  const char* Text;    // the link text, or empty when an error is expected
  // 0 when a link text is expected and no error.
  int Code;            // the error's code
  const char* Message;
};

// A link text starts with the first table and adds one comma-separated part per join. The letter
// before both table names gives the kind: I, L, R or F for inner, left, right and full. Each side
// must name exactly one table: "A.x + B.x" has two and the constant 1 has none, so both fail with
// 151. Operators other than "=" fail with 56.
TEST(SqlTexts, JoinLinkTexts) {
  const TLinkCase cases[] = {
      {"SELECT * FROM A INNER JOIN B ON A.x = B.y", "A,IA[${A.x}]=IB[${B.y}]", 0, ""},
      // The sides are exchanged when the left one does not name the left table.
      {"SELECT * FROM A LEFT OUTER JOIN B ON B.y = A.x", "A,LA[${A.x}]=LB[${B.y}]", 0, ""},
      {"SELECT * FROM A RIGHT OUTER JOIN B ON A.x + 1 = B.y",
       "A,RA[(${A.x} + (1))]=RB[${B.y}]", 0, ""},
      // A chain: the left table is the right table of the left join.
      {"SELECT * FROM A INNER JOIN B ON A.x = B.y FULL OUTER JOIN C ON B.z = C.z",
       "A,IA[${A.x}]=IB[${B.y}],FB[${B.z}]=FC[${C.z}]", 0, ""},
      {"SELECT * FROM A INNER JOIN B ON A.x < B.y", "", 56, "\"=\" expected but \"<\" found"},
      {"SELECT * FROM A INNER JOIN B ON A.x + B.x = B.y", "", 151,
       "Equate join has exactly one table on each side of the ="},
      {"SELECT * FROM A INNER JOIN B ON A.x = 1", "", 151,
       "Equate join has exactly one table on each side of the ="},
      {"SELECT * FROM A", "A", 0, ""},
  };
  for (const TLinkCase& c : cases) {
    const TFirstReference first = FirstReference(c.Statement);
    // Stops the test here, because the reference is used right below.
    ASSERT_NE(first.Reference, nullptr) << c.Statement;
    try {
      EXPECT_EQ(StringToUtf8(first.Reference->GetEasyText()), c.Text) << c.Statement;
      // Reached only if GetEasyText did not throw, so an entry that expects an error fails here
      // when none comes.
      EXPECT_EQ(c.Code, 0) << c.Statement;
    } catch (const ESqlCommand& e) {
      // An unexpected error in an entry with code 0 fails on this comparison.
      EXPECT_EQ(e.Code(), c.Code) << c.Statement;
      EXPECT_EQ(StringToUtf8(e.Message()), c.Message) << c.Statement;
    }
  }
}

}  // namespace sql_texts
}  // namespace
}  // namespace engine
