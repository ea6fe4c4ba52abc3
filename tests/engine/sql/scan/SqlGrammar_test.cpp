// The SQL grammar: every statement kind parses to the expected tree (written
// by the test printer), the grammar's errors carry their exact code and text,
// and a text of several statements splits at its semicolons.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlFunction.h"
#include "engine/sql/tree/QvlSqlDefinitionCommands.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "tests/engine/sql/scan/SqlTreePrinter.h"

namespace engine {
namespace {

using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// Expects exactly one statement: a second one is reported as a failure, but the first is still
// returned. Parser errors pass through to the caller. The parser is destroyed on return, so the
// tree must not depend on it.
std::unique_ptr<TQvlSqlCommand> Parse(const std::string& Text) {
  TSqlParser parser;
  parser.SetStatementText(Utf8ToString(Text));
  auto command = parser.ParseFirstStatement(nullptr);
  EXPECT_EQ(parser.ParseNextStatement(nullptr), nullptr) << Text;
  return command;
}

// Turns a parser error into text such as "error 56: ...", so that a table of expected trees can
// also hold rows that must fail. Exceptions of other types leave the function and fail the test.
std::string Tree(const std::string& Text) {
  try {
    return PrintTree(*Parse(Text));
  } catch (const ESqlParser& e) {
    return "error " + std::to_string(e.Code()) + ": " + StringToUtf8(e.Message());
  }
}

// The fields are filled by position in ParseError, so their order must match the two return lists
// there.
struct TParseError {
  // Stays 0 when the text parsed; the nesting and chain tests use that as their sign of success.
  int Code = 0;
  std::string Message;
  // The token found when the error is an unexpected token, otherwise the error's own description.
  std::string Found;
  std::string Line;
  // Row and Column count from 1; 0 is left only when there was no error.
  int Row = 0;
  int Column = 0;
};

// The handler for the unexpected token must come first. That class derives from ESqlParser, so in
// the other order the general handler would take it and Found would hold the description instead
// of the token.
TParseError ParseError(const std::string& Text) {
  try {
    Parse(Text);
  } catch (const EQvlSqlUnexpectedToken& e) {
    return {e.Code(), StringToUtf8(e.Message()), StringToUtf8(e.TokenFound()),
            StringToUtf8(e.ErrorLine()), e.ErrorLineNo(), e.ErrorCharNo()};
  } catch (const ESqlParser& e) {
    return {e.Code(), StringToUtf8(e.Message()), StringToUtf8(e.Desc()),
            StringToUtf8(e.ErrorLine()), e.ErrorLineNo(), e.ErrorCharNo()};
  }
  // Reached only when nothing was thrown: Code is 0 and the texts are empty.
  return {};
}

struct TTreeCase {
  const char* Text;
  const char* Tree;
};

// Uses EXPECT, so one wrong row does not hide the rows after it. Tree returns a std::string, which
// makes the comparison one of contents and not of pointers.
void ExpectTrees(const std::vector<TTreeCase>& Cases) {
  for (const TTreeCase& c : Cases) EXPECT_EQ(Tree(c.Text), c.Tree) << c.Text;
}

// ---------------------------------------------------------------------------
// Queries

TEST(SqlGrammar, Queries) {
  // Lists accept a stray comma at their start, as in "SELECT , a, b FROM , t, u". INTERSECT binds
  // tighter than UNION: "a INTERSECT b UNION c" groups a with b first. UNION and EXCEPT share a
  // level and nest to the right, so "a UNION ALL b EXCEPT c" becomes a UNION ALL (b EXCEPT c).
  // Joins nest to the right as well unless parentheses say otherwise, which is why in "a JOIN b
  // JOIN c ON .. ON .." the first ON belongs to the inner join of b and c. Names in CORRESPONDING
  // BY lose their table: t.y is kept as y.
  ExpectTrees({
      {"SELECT a FROM t", "Q(SELECT col:a FROM t)"},
      {"SELECT * FROM t", "Q(SELECT * FROM t)"},
      {"SELECT t.* , x AS [Total] FROM t", "Q(SELECT t.*, col:x AS Total FROM t)"},
      {"SELECT a b, c AS 'd', e f.g FROM t", "Q(SELECT col:a AS b, col:c AS d, col:e AS f.g FROM t)"},
      {"SELECT TOP 5 DISTINCT a FROM t", "Q(SELECT TOP 5 DISTINCT col:a FROM t)"},
      {"SELECT , a, b FROM , t, u", "Q(SELECT col:a, col:b FROM t, u)"},
      {"SELECT a FROM t AS x, u y, [v w] \"z\"", "Q(SELECT col:a FROM t x, u y, v w z)"},
      {"SELECT a FROM t WHERE b = 1 GROUP BY , a, c HAVING COUNT(*) > 1",
       "Q(SELECT col:a FROM t WHERE col:b = lit:1/20 GROUP BY col:a, col:c "
       "HAVING COUNT(lit:1/16) > lit:1/20)"},
      {"SELECT a FROM t ORDER BY , a, 2 DESC, t.b ASC, c DESCENDING",
       "Q(SELECT col:a FROM t ORDER BY a, 2 DESC, t.b, c DESC)"},
      {"SELECT * FROM a JOIN b ON a.x = b.x UNION SELECT * FROM c",
       "Q((SELECT * FROM (a INNER b ON col:a.x = col:b.x) UNION SELECT * FROM c))"},
      {"SELECT * FROM a UNION ALL SELECT * FROM b EXCEPT SELECT * FROM c",
       "Q((SELECT * FROM a UNION ALL (SELECT * FROM b EXCEPT SELECT * FROM c)))"},
      {"SELECT * FROM a INTERSECT SELECT * FROM b UNION SELECT * FROM c",
       "Q(((SELECT * FROM a INTERSECT SELECT * FROM b) UNION SELECT * FROM c))"},
      {"TABLE a UNION CORRESPONDING BY (x, t.y) TABLE b INTERSECT ALL CORRESPONDING TABLE c",
       "Q((TABLE a UNION CORRESPONDING(x,y) (TABLE b INTERSECT ALL TABLE c)))"},
      {"(SELECT a FROM t) UNION (TABLE u)", "Q(((SELECT col:a FROM t) UNION (TABLE u)))"},
      // The right side of a join carries a chain of its own.
      {"SELECT * FROM a CROSS JOIN b LEFT OUTER JOIN c ON c.x = a.x",
       "Q(SELECT * FROM (a CROSS (b LEFT c ON col:c.x = col:a.x)))"},
      {"SELECT * FROM (a CROSS JOIN b) LEFT OUTER JOIN c ON c.x = a.x",
       "Q(SELECT * FROM ((a CROSS b) LEFT c ON col:c.x = col:a.x))"},
      {"SELECT * FROM a JOIN b JOIN c ON x ON y",
       "error 56: \"=\" expected but \"ON\" found"},
      {"SELECT * FROM a JOIN b JOIN c ON x = 1 ON y = 2",
       "Q(SELECT * FROM (a INNER (b INNER c ON col:x = lit:1/20) ON col:y = lit:2/20))"},
      {"SELECT * FROM (a RIGHT JOIN b ON p = q) FULL JOIN c ON r = s",
       "Q(SELECT * FROM ((a RIGHT b ON col:p = col:q) FULL c ON col:r = col:s))"},
      {"SELECT * FROM a INNER JOIN b ON (x = 1)",
       "Q(SELECT * FROM (a INNER b ON col:x = lit:1/20))"},
      {"SELECT a FROM t;", "Q(SELECT col:a FROM t)"},
  });
}

// ---------------------------------------------------------------------------
// Expressions

TEST(SqlGrammar, Expressions) {
  // Sums nest to the right, and the parser turns the signs after a minus so that the value stays
  // the same: 10 - 4 + 3 becomes 10 - (4 - 3), which is 9 either way, and a - b - c becomes a - (b
  // + c). Several spellings end in one node: LTRIM is a leading TRIM, NOW is CURRENT_TIME and ||
  // prints as +. "CASE a WHEN 1" is rewritten to "WHEN a = 1", so later stages see a single form
  // of CASE. A table name given as a file path shrinks to the bare name, c:\data\kunden.dat to
  // kunden.
  ExpectTrees({
      {"SELECT 10 - 4 + 3 FROM t", "Q(SELECT (lit:10/20 - (lit:4/20 - lit:3/20)) FROM t)"},
      {"SELECT a - b - c FROM t", "Q(SELECT (col:a - (col:b + col:c)) FROM t)"},
      {"SELECT a - b + c - d FROM t", "Q(SELECT (col:a - (col:b - (col:c - col:d))) FROM t)"},
      {"SELECT 2 + 3 * 4 FROM t", "Q(SELECT (lit:2/20 + (lit:3/20 * lit:4/20)) FROM t)"},
      {"SELECT 8 / 2 * 2 FROM t", "Q(SELECT (lit:8/20 / (lit:2/20 * lit:2/20)) FROM t)"},
      {"SELECT a DIV b MOD c % d FROM t", "Q(SELECT (col:a DIV (col:b MOD (col:c MOD col:d))) FROM t)"},
      {"SELECT -(-1), +a FROM t", "Q(SELECT -[-lit:1/20], +col:a FROM t)"},
      {"SELECT 'x' || 'y' FROM t", "Q(SELECT (lit:x/1 + lit:y/1) FROM t)"},
      {"SELECT 'x\xE2\x82\xAC' FROM t", "Q(SELECT lit:x\xE2\x82\xAC/18 FROM t)"},
      {"SELECT TRUE, false, 1.5 FROM t", "Q(SELECT lit:TRUE/5, lit:false/5, lit:1.5/3 FROM t)"},
      {"SELECT :p, [MAX], t.a, [c:\\data\\kunden.dat].Name, \"x.dat\".y FROM t",
       "Q(SELECT :p, col:MAX, col:t.a, col:kunden.Name, col:x.y FROM t)"},
      {"SELECT DATE '2023-05-12', TIME '12:30', TIMESTAMP '2023-05-12 12:30' FROM t",
       "Q(SELECT lit:2023-05-12/6, lit:12:30/13, lit:2023-05-12 12:30/17 FROM t)"},
      {"SELECT COUNT(*), COUNT, COUNT(a), MAX(b), NOW, TODAY FROM t",
       "Q(SELECT COUNT(lit:1/16), COUNT(), COUNT(col:a), MAX(col:b), CURRENT_TIME(), CURRENT_DATE() FROM t)"},
      {"SELECT ROUND(a, 2), STR(a, 1, 2), LTRIM(a, 'x') FROM t",
       "Q(SELECT ROUND(col:a, lit:2/20), STR(col:a, lit:1/20, lit:2/20), "
       "TRIM_LEADING(col:a, lit:x/1) FROM t)"},
      {"SELECT CAST(a AS VARCHAR(10)) FROM t", "Q(SELECT CAST<VARCHAR>(col:a) FROM t)"},
      {"SELECT EXTRACT(Year FROM d), EXTRACT(weekdayname FROM d) FROM t",
       "Q(SELECT EXTRACT_YEAR(col:d), EXTRACT_WEEKDAYNAME(col:d) FROM t)"},
      {"SELECT SUBSTRING(a FROM 2), SUBSTRING(a FROM 2 FOR 3) FROM t",
       "Q(SELECT SUBSTRING(col:a, lit:2/20), SUBSTRING(col:a, lit:2/20, lit:3/20) FROM t)"},
      {"SELECT TRIM(a), TRIM(LEADING 'x' FROM a), TRIM(TRAILING FROM a) FROM t",
       "Q(SELECT TRIM_BOTH(col:a, lit: /18), TRIM_LEADING(col:a, lit:x/1), "
       "TRIM_TRAILING(col:a, lit: /18) FROM t)"},
      {"SELECT CURRENTRECORDID(t) FROM t", "Q(SELECT CURRENTRECORDID(col:t) FROM t)"},
      {"SELECT CASE WHEN a = 1 THEN 'x' WHEN b THEN 2 END FROM t",
       "error 56: \"=\" expected but \"THEN\" found"},
      {"SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END FROM t",
       "Q(SELECT CASE(WHEN col:a = lit:1/20 THEN lit:x/1; ELSE lit:y/1) FROM t)"},
      {"SELECT -CASE a WHEN 1 THEN 2 WHEN 3 THEN 4 END FROM t",
       "Q(SELECT -CASE(WHEN col:a = lit:1/20 THEN lit:2/20; WHEN col:a = lit:3/20 THEN lit:4/20) "
       "FROM t)"},
  });
}

// ---------------------------------------------------------------------------
// Conditions

TEST(SqlGrammar, Conditions) {
  // AND binds tighter than OR, and NOT covers only the next predicate or parenthesis: "NOT (a = 1
  // OR b = 2) AND c <> 3" negates the braces and leaves c alone. A parenthesis after WHERE can
  // open an expression or a condition, and only what follows decides: "(a + 1) > 2" gives square
  // brackets, "((a = 1))" gives two pairs of braces. Chains of AND nest to the right. The negated
  // forms NOT LIKE, NOT IN and NOT BETWEEN print with NOT in front of the whole predicate, and !=
  // becomes <>.
  ExpectTrees({
      {"SELECT a FROM t WHERE a = 1 OR b < 2 AND c >= 3",
       "Q(SELECT col:a FROM t WHERE (col:a = lit:1/20 OR (col:b < lit:2/20 AND col:c >= lit:3/20)))"},
      {"SELECT a FROM t WHERE NOT (a = 1 OR b = 2) AND c <> 3",
       "Q(SELECT col:a FROM t WHERE (NOT {(col:a = lit:1/20 OR col:b = lit:2/20)} AND col:c <> lit:3/20))"},
      {"SELECT a FROM t WHERE (a + 1) > 2", "Q(SELECT col:a FROM t WHERE [(col:a + lit:1/20)] > lit:2/20)"},
      {"SELECT a FROM t WHERE NOT (a + 1) > 2",
       "Q(SELECT col:a FROM t WHERE NOT [(col:a + lit:1/20)] > lit:2/20)"},
      {"SELECT a FROM t WHERE (CASE WHEN a = 1 THEN 1 END) > 0",
       "Q(SELECT col:a FROM t WHERE [CASE(WHEN col:a = lit:1/20 THEN lit:1/20)] > lit:0/20)"},
      {"SELECT a FROM t WHERE ((a = 1))", "Q(SELECT col:a FROM t WHERE {{col:a = lit:1/20}})"},
      {"SELECT a FROM t WHERE x NOT LIKE 'a%' ESCAPE '!' AND y HAS 'z' AND z != 1",
       "Q(SELECT col:a FROM t WHERE (NOT col:x LIKE lit:a%/1 ESCAPE '!' AND "
       "(col:y HAS lit:z/1 AND col:z <> lit:1/20)))"},
      {"SELECT a FROM t WHERE x NOT BETWEEN 1 AND 2 AND y IS NULL AND z IS NOT NUMERIC",
       "Q(SELECT col:a FROM t WHERE (NOT col:x BETWEEN lit:1/20 AND lit:2/20 AND "
       "(col:y IS NULL AND col:z IS NOT NULL)))"},
      {"SELECT a FROM t WHERE x IN (1, 2, 3) AND y NOT IN (SELECT b FROM u)",
       "Q(SELECT col:a FROM t WHERE (col:x IN (lit:1/20, lit:2/20, lit:3/20) AND "
       "NOT col:y IN Q(SELECT col:b FROM u)))"},
      {"SELECT a FROM t WHERE x = ANY (SELECT b FROM u) AND y > ALL (SELECT c FROM v)",
       "Q(SELECT col:a FROM t WHERE (col:x = ANY Q(SELECT col:b FROM u) AND "
       "col:y > ALL Q(SELECT col:c FROM v)))"},
      {"SELECT a FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE u.a = t.a)",
       "Q(SELECT col:a FROM t WHERE NOT EXISTS Q(SELECT * FROM u WHERE col:u.a = col:t.a))"},
      {"SELECT a FROM t WHERE CONTAINS('x' IN *) AND NOT CONTAINS(:p IN a, u.b, u.*, )",
       "Q(SELECT col:a FROM t WHERE (CONTAINS(lit:x/1 IN :'') AND "
       "NOT CONTAINS(:p IN u:'a','b','','')))"},
  });
}

// ---------------------------------------------------------------------------
// Writing statements

TEST(SqlGrammar, WritingStatements) {
  // A missing column list prints as empty parentheses, and only a list that was given limits the
  // number of values: two values without a list pass here, while three values for (a, b) are error
  // 150 in the Errors test. VALUES may stand before a SELECT and is then ignored, and VALUES at
  // the end of the text gives an empty list. In UPDATE, a parenthesis right after the equals sign
  // must hold a query.
  ExpectTrees({
      {"INSERT INTO t (a, b) VALUES (1, 'x')", "INSERT t (col:a, col:b) VALUES (lit:1/20, lit:x/1)"},
      {"INSERT INTO t VALUES (1)", "INSERT t () VALUES (lit:1/20)"},
      {"INSERT INTO t VALUES (, 1, 2)", "INSERT t () VALUES (lit:1/20, lit:2/20)"},
      {"INSERT INTO t (a) VALUES SELECT b FROM u", "INSERT t (col:a) Q(SELECT col:b FROM u)"},
      {"INSERT INTO t (a) SELECT b FROM u", "INSERT t (col:a) Q(SELECT col:b FROM u)"},
      {"INSERT INTO t SELECT b FROM u", "INSERT t () Q(SELECT col:b FROM u)"},
      {"INSERT INTO t (a) VALUES", "INSERT t (col:a) VALUES ()"},
      {"UPDATE t SET a = a + 1, b = (SELECT MAX(c) FROM u) WHERE d = :p",
       "UPDATE t SET col:a = (col:a + lit:1/20), col:b = Q(SELECT MAX(col:c) FROM u) "
       "WHERE col:d = :p"},
      {"DELETE FROM t", "DELETE t"},
      {"DELETE FROM t WHERE a IS NULL", "DELETE t WHERE col:a IS NULL"},
  });
}

// ---------------------------------------------------------------------------
// Definition statements

TEST(SqlGrammar, DefinitionStatements) {
  // CREATE TABLE without a LEVEL prints level6, but ALTER TABLE prints level0 unless it names one,
  // so an unchanged level can be told apart. The exclamation mark after enc1 likewise appears only
  // where ALTER has an ENCRYPTION clause. Changes print as old name -> new column: '' -> c adds,
  // 'd' -> - drops, 'e' -> f renames. The output is grouped by kind and not by source order: a
  // CHECK written before a FOREIGN KEY prints after it, and a dropped constraint comes before an
  // added one. Commas between the changes of an ALTER may be left out, as between index columns.
  ExpectTrees({
      {"CREATE TABLE t ()", "CREATE TABLE t level6 enc0 ()"},
      {"CREATE TABLE t LEVEL 4 COLLATE German PASSWORD 'pw' ENCRYPTION Blowfish "
       "(a INTEGER NOT NULL, b VARCHAR(20) COLLATE x, c DOUBLE PRECISION, d DECIMAL(2), "
       "e TIME, f TIME(3), g AUTOINC('[Name], [First]', 5) UNIQUE, h LINK(u), "
       "i ENUM(Red, Green), j WCHAR(5) DEFAULT 'x', k INTEGER SET a + 1, [DATE] DATE)",
       "CREATE TABLE t level4 enc5 key'pw' collate German (a INTEGER p0 NOT NULL, "
       "b VARCHAR(20) p0 'x', c DECIMAL p4, d DECIMAL p2, e TIME p0, f TIME p3, "
       "g AUTOINC p5 '[Name], [First]', h LINK p0 'u', i ENUM p0 'Red,Green', "
       "j WCHAR(5) p0 DEFAULT lit:x/1, k INTEGER p0 SET (col:a + lit:1/20), DATE DATE p0)"},
      {"CREATE TABLE t (a AUTOINC, b AUTOINC(7) NOT NULL)",
       "CREATE TABLE t level6 enc0 (a AUTOINC p1 NOT NULL, b AUTOINC p7 NOT NULL)"},
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a), CONSTRAINT u1 UNIQUE (b, c), "
       "CONSTRAINT c1 CHECK (a > 0), FOREIGN KEY (a) REFERENCES p (x) ON DELETE CASCADE "
       "ON UPDATE NO ACTION)",
       "CREATE TABLE t level6 enc0 (a INTEGER p0); PRIMARY (a); UNIQUE u1(b,c); "
       "FOREIGN (a) -> p(x) del3 upd0; CHECK c1 col:a > lit:0/20"},
      {"ALTER TABLE t ADD c INTEGER, DROP d, RENAME e TO f",
       "ALTER TABLE t level0 enc1; '' -> c INTEGER p0; 'd' -> -; 'e' -> f NONE p0"},
      {"ALTER TABLE t ENCRYPTION None ADD CONSTRAINT k1 PRIMARY KEY (a) MODIFY COLUMN b BIGINT "
       "DROP CONSTRAINT k2",
       "ALTER TABLE t level0 enc1!; 'b' -> b BIGINT p0; DROP CONSTRAINT k2; PRIMARY k1(a)"},
      {"ALTER TABLE t LEVEL 6", "ALTER TABLE t level6 enc1"},
      {"CREATE INDEX i ON t (a, b DESC c)", "CREATE INDEX i ON t (a, b DESC, c)"},
      {"CREATE UNIQUE INDEX i ON t ()", "CREATE UNIQUE INDEX i ON t ()"},
      {"CREATE FULLTEXTINDEX f ON t (a, b) DICTIONARY d CREATE UPDATE separators ' ,'",
       "CREATE FULLTEXTINDEX f ON t (a,b) DICTIONARY d CREATE UPDATE separators ' ,'"},
      {"CREATE FULLTEXTINDEX f ON t () DICTIONARY d", "CREATE FULLTEXTINDEX f ON t () DICTIONARY d"},
      {"UPDATE INDEX t.*", "UPDATE INDEX t.*"},
      {"UPDATE FULLTEXTINDEX t.f", "UPDATE FULLTEXTINDEX t.f"},
      {"DROP TABLE t", "DROP t"},
      {"DROP INDEX t.i", "DROP t.i"},
      {"DROP FULLTEXTINDEX t.f", "DROP t.f"},
  });
}

// ---------------------------------------------------------------------------
// Errors

struct TErrorCase {
  const char* Text;
  // In these cases 56 is an unexpected token, 50 an unknown identifier, 25 a syntax error in an
  // expression and 150 a value list longer than its column list.
  int Code;
  // Compared character for character, quotes included, so a changed wording in the parser needs
  // the same change here.
  const char* Message;
};

TEST(SqlGrammar, Errors) {
  // Where several words would fit, the message names just one of them: "DROP VIEW" reports "TABLE"
  // although DROP INDEX parses too, and "ON INSERT" reports "DELETE" although ON UPDATE is
  // allowed. In CREATE TABLE a password and a cipher such as Blowfish need each other, so giving
  // one alone asks for the other.
  const std::vector<TErrorCase> cases = {
      {"CREATE TABLE t ENCRYPTION Blowfish (a INTEGER)", 56,
       "\"PASSWORD\" expected but \"(\" found"},
      {"CREATE TABLE t PASSWORD 'x' (a INTEGER)", 56, "\"ENCRYPTION\" expected but \"(\" found"},
      {"CREATE TABLE t ENCRYPTION Twofish PASSWORD 'x' (a INTEGER)", 50,
       "Unknown identifier \"Twofish\""},
      {"INSERT INTO t (a, b) VALUES (1, 2, 3)", 150,
       "The value list contains more items the the column list"},
      {"UPDATE t SET a = (b + 1)", 56, "\"SELECT\" expected but \"b\" found"},
      {"CREATE TABLE t (a INTEGER, FOREIGN KEY (a) REFERENCES p ON DELETE SET NULL)", 56,
       "\"CASCADE\" expected but \"SET\" found"},
      {"CREATE TABLE t (a INTEGER, FOREIGN KEY (a) REFERENCES p ON INSERT CASCADE)", 56,
       "\"DELETE\" expected but \"INSERT\" found"},
      {"SELECT DATE FROM t", 56, "\"<string>\" expected but \"FROM\" found"},
      {"SELECT - -1 FROM t", 56, "\"<identifier>\" expected but \"-\" found"},
      {"SELECT COUNT(a, b) FROM t", 56, "\")\" expected but \",\" found"},
      {"SELECT ROUND(a) FROM t", 56, "\",\" expected but \")\" found"},
      {"SELECT a FROM t WHERE a LIKE 'x%' ESCAPE '!!'", 25, "Syntax error in expression \"!!\""},
      {"SELECT TOP 1.5 a FROM t", 25, "Syntax error in expression \"1.5\""},
      {"SELECT TOP x a FROM t", 56, "\"<number>\" expected but \"x\" found"},
      {"SELECT EXTRACT(century FROM d) FROM t", 50, "Unknown identifier \"century\""},
      {"SELECT SUBSTRING(a FROM 1, 2) FROM t", 56, "\"FOR\" expected but \",\" found"},
      {"SELECT a FROM t;;", 56, "\"SELECT\" expected but \";\" found"},
      {"SELECT a FROM t u v", 56, "\"<end of statement>\" expected but \"v\" found"},
      {"SELECT a x. FROM t", 56, "\"<identifier>\" expected but \"FROM\" found"},
      {"SELECT a FROM t x.", 56, "\"<identifier>\" expected but \"<end of statement>\" found"},
      {"ALTER t", 56, "\"TABLE\" expected but \"t\" found"},
      {"CREATE VIEW v", 56, "\"TABLE\" expected but \"VIEW\" found"},
      {"CREATE UNIQUE KEY", 56, "\"INDEX\" expected but \"KEY\" found"},
      {"DROP VIEW v", 56, "\"TABLE\" expected but \"VIEW\" found"},
      {"CREATE TABLE t (CONSTRAINT c a)", 56, "\"PRIMARY\" expected but \"a\" found"},
      {"CREATE TABLE t (1)", 56, "\"<identifier>\" expected but \"1\" found"},
      {"CREATE TABLE t (a FOO)", 56, "\"<data type>\" expected but \"FOO\" found"},
      {"CREATE TABLE t (a VARCHAR)", 56, "\"(\" expected but \")\" found"},
      {"INSERT INTO t (a + 1) VALUES (1)", 56,
       "\"<name of table, index, column etc.>\" expected but \")\" found"},
      {"INSERT INTO t (a) x", 56, "\"VALUES\" expected but \"x\" found"},
      {"INSERT INTO t VALUES x", 56, "\"(\" expected but \"x\" found"},
      {"INSERT INTO t x", 56, "\"(\" expected but \"x\" found"},
      {"SELECT a FROM t WHERE a", 56, "\"=\" expected but \"<end of statement>\" found"},
      {"SELECT a | b FROM t", 45, "The character \"|\" is not allowed here"},
      {"SELECT a FROM t WHERE 1.2.3.4 = a", 41, "Expression not complete"},
  };
  for (const TErrorCase& c : cases) {
    // A text that parses by mistake gives code 0 and an empty message, so both checks below fail
    // for it.
    const TParseError e = ParseError(c.Text);
    EXPECT_EQ(e.Code, c.Code) << c.Text;
    EXPECT_EQ(e.Message, c.Message) << c.Text;
  }
}

TEST(SqlGrammar, ErrorsCarryThePositionOfTheOffendingToken) {
  // Two columns take two values, so the third value is the offending one. In the second line the 3
  // is the 15th character, counted from 1 at the V, which also shows that columns restart after a
  // line break.
  const TParseError e = ParseError("INSERT INTO t (a, b)\nVALUES (1, 2, 3)");
  EXPECT_EQ(e.Code, 150);
  EXPECT_EQ(e.Found, "3");
  EXPECT_EQ(e.Row, 2);
  EXPECT_EQ(e.Column, 15);
  // Just the line of the error, not the whole statement.
  EXPECT_EQ(e.Line, "VALUES (1, 2, 3)");
}

TEST(SqlGrammar, APasswordNeverShowsInAnError) {
  // The error arises behind the password, on the same line, so the line quoted in the error would
  // contain it. The mask has three stars for a password of six letters and so does not give away
  // the length.
  const TParseError e = ParseError("CREATE TABLE t PASSWORD 'geheim' (a INTEGER)");
  EXPECT_EQ(e.Message, "\"ENCRYPTION\" expected but \"(\" found");
  EXPECT_EQ(e.Line, "CREATE TABLE t PASSWORD '***' (a INTEGER)");
  // Only the string that follows PASSWORD is masked; the 'x' after it is an ordinary token and
  // stays readable.
  const TParseError f = ParseError("CREATE TABLE t PASSWORD 'geheim' 'x' (a INTEGER)");
  EXPECT_EQ(f.Line, "CREATE TABLE t PASSWORD '***' 'x' (a INTEGER)");
  // The second PASSWORD has no string and causes the error, yet the string of the first one must
  // still be hidden.
  const TParseError g = ParseError("ALTER TABLE t PASSWORD 'geheim' PASSWORD (a INTEGER)");
  EXPECT_EQ(g.Message, "\"<string>\" expected but \"(\" found");
  EXPECT_EQ(g.Line.find("geheim"), std::string::npos);
}

TEST(SqlGrammar, CurrentRecordIdWantsATableName) {
  // Uses the parser directly because ParseError catches only ESqlParser, while this error is
  // expected as EParserError.
  TSqlParser parser;
  // The argument is a sum and not a plain name. The accepted form, CURRENTRECORDID(t), is among
  // the expression cases.
  parser.SetStatementText(u"SELECT CURRENTRECORDID(1 + a) FROM t");
  try {
    parser.ParseFirstStatement(nullptr);
    // Reached when no error came; without it the test would pass on a parser that accepts the sum.
    FAIL();
  } catch (const EParserError& e) {
    EXPECT_EQ(e.Message(), u"Argument to CurrentRecordId must be a table name literal");
  }
}

// ---------------------------------------------------------------------------
// Several statements, entry points

TEST(SqlGrammar, SplitsATextAtItsSemicolons) {
  TSqlParser parser;
  parser.SetStatementText(u"SELECT a FROM t; SELECT b FROM u");
  auto first = parser.ParseFirstStatement(nullptr);
  auto second = parser.ParseNextStatement(nullptr);
  // Printed only after the second parse, so the first tree has to stay valid while the parser
  // moves on.
  EXPECT_EQ(PrintTree(*first), "Q(SELECT col:a FROM t)");
  // ASSERT and not EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(PrintTree(*second), "Q(SELECT col:b FROM u)");
  EXPECT_EQ(parser.ParseNextStatement(nullptr), nullptr);

  // A semicolon at the very end closes the last statement and does not open an empty one, so the
  // third call returns null and throws nothing. Two semicolons in a row are an error, as the
  // Errors test shows.
  TSqlParser trailing;
  trailing.SetStatementText(u"DELETE FROM t; DROP TABLE u;");
  EXPECT_NE(trailing.ParseFirstStatement(nullptr), nullptr);
  EXPECT_NE(trailing.ParseNextStatement(nullptr), nullptr);
  EXPECT_EQ(trailing.ParseNextStatement(nullptr), nullptr);
}

TEST(SqlGrammar, OdbcParametersAreNumberedOnceAcrossABacktrack) {
  TSqlParser parser;
  parser.SetIsOdbcCompatible(true);
  // The first parenthesis turns out to hold a condition and the second an expression, which the
  // parser cannot know when it meets them. If a piece is read again after a wrong guess, its
  // question marks must not be counted again: the four get Param1 to Param4 in the order of the
  // text.
  parser.SetStatementText(u"SELECT a FROM t WHERE (? + 1 = 2 + ?) AND (? + 1) > ?");
  EXPECT_EQ(PrintTree(*parser.ParseFirstStatement(nullptr)),
            "Q(SELECT col:a FROM t WHERE ({(:Param1 + lit:1/20) = (lit:2/20 + :Param2)} AND "
            "[(:Param3 + lit:1/20)] > :Param4))");
}

// A data function node as the lookup makes it.
class TFakeDataFunction : public TQvlFunction {
 public:
  // The bodies are the least that the abstract base asks for. The tests parse and print such a
  // node but never calculate it, so the results carry no meaning.
  int16_t GetParameterColumnType(int32_t) const override { return 16; }
  void DoCalculate(TQvlDataValue&, TQvlRltnIdxSet&) override {}
  String EasyText() const override { return u""; }
  String SqlText() const override { return u""; }
  // Returns null, so a tree holding this node cannot be copied; use it only where nothing clones
  // the tree.
  std::unique_ptr<TQvlFunction> Clone() const override { return nullptr; }
  void ResetAggregations() override {}
  void CalcAggregations() override {}
};

TEST(SqlGrammar, RegisteredDataFunctions) {
  // Gives the tree or the error message as text. The return type is deduced, so both return
  // statements must yield the same type.
  const auto parse = [](const char16_t* Text) {
    TSqlParser parser;
    // The lookup answers true and fills Info for a name it knows. On false the parser goes on to
    // read the name as a column, which is how x ends up as col:x below.
    parser.SetDataFuncLookup([](StringView Name, TSqlDataFuncInfo& Info) {
      if (platform::rtl::SameText(Name, u"HexStr")) {
        // The least and the greatest number of arguments, then a factory that makes a new node for
        // each call in the statement. HexStr therefore takes one or two arguments, and the
        // lowercase hexstr below finds it as well.
        Info = {1, 2, [] { return std::make_unique<TFakeDataFunction>(); }};
        return true;
      }
      if (platform::rtl::SameText(Name, u"Pi")) {
        // With no arguments allowed, the name stands alone without parentheses, as Pi does below.
        Info = {0, 0, [] { return std::make_unique<TFakeDataFunction>(); }};
        return true;
      }
      return false;
    });
    parser.SetStatementText(Text);
    try {
      return PrintTree(*parser.ParseFirstStatement(nullptr));
    } catch (const ESqlParser& e) {
      return StringToUtf8(e.Message());
    }
  };
  EXPECT_EQ(parse(u"SELECT hexstr(a), HexStr(a, 4), Pi, x FROM t"),
            "Q(SELECT DATAFUNC(col:a), DATAFUNC(col:a, lit:4/20), DATAFUNC(), col:x FROM t)");
  // After the second argument the maximum is reached, so only a closing parenthesis fits.
  EXPECT_EQ(parse(u"SELECT HexStr(a, 4, 5) FROM t"), "\")\" expected but \",\" found");
  // At least one argument is required, so the bare name is not taken as a column but asks for its
  // parenthesis.
  EXPECT_EQ(parse(u"SELECT HexStr FROM t"), "\"(\" expected but \"FROM\" found");
  // A standard function name wins over a registered one; a quoted name is a column.
  EXPECT_EQ(parse(u"SELECT [HexStr] FROM t"), "Q(SELECT col:HexStr FROM t)");
}

TEST(SqlGrammar, ExpressionConditionAndParameterEntries) {
  TSqlParser parser;
  parser.SetStatementText(u"a * (b - c) trailing");
  // ParseExpression reads from the current token, so the parser has to be started first; the
  // condition and parameter entries below are called without this step. The expression ends before
  // the word "trailing", and what is left over is not an error.
  parser.InitParsing(nullptr);
  EXPECT_EQ(PrintTree(*parser.ParseExpression()), "(col:a * [(col:b - col:c)])");

  TSqlParser condition;
  // The condition ends at the unmatched parenthesis and leaves it to the caller, so a condition
  // can be read out of a larger text.
  condition.SetStatementText(u"a = 1 AND NOT b IS NULL )");
  EXPECT_EQ(PrintTree(*condition.ParseCondition(nullptr)),
            "(col:a = lit:1/20 AND NOT col:b IS NULL)");

  TSqlParser parameter;
  // The sign is a node of its own around the literal 12, not part of the number.
  parameter.SetStatementText(u"-12");
  EXPECT_EQ(PrintTree(*parameter.ParseParameter()), "-lit:12/20");
}

TEST(SqlGrammar, NestingBeyondTheLimitIsASyntaxError) {
  // Writes open and close depth times around inner: depth 2 with "(", "1" and ")" gives "((1))".
  const auto nested = [](int depth, const std::string& open, const std::string& inner,
                         const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Each text drives a different recursion of the grammar: parentheses in expressions, conditions,
  // queries and table lists, NOT, subqueries, CASE, function calls and the right side of joins.
  // The last one alternates between conditions and CASE, so a limit kept for one rule alone could
  // miss it. A new recursive rule in the parser deserves a row here, since without a limit such a
  // text exhausts the stack and ends the whole test program.
  const std::vector<std::string> deep = {
      "SELECT " + nested(10000, "(", "1", ")") + " FROM t",
      "SELECT a FROM t WHERE " + nested(10000, "(", "a = 1", ")"),
      "SELECT a FROM t WHERE " + nested(10000, "NOT (", "a = 1", ")"),
      nested(10000, "(", "SELECT a FROM t", ")"),
      "SELECT a FROM t WHERE " + nested(10000, "a IN (SELECT b FROM u WHERE ", "c = 1", ")"),
      "SELECT " + nested(10000, "CASE WHEN a = 1 THEN ", "1", " END") + " FROM t",
      "SELECT " + nested(10000, "ABS(", "1", ")") + " FROM t",
      "SELECT a FROM " + nested(10000, "(", "t", ")"),
      "SELECT a FROM t" + nested(10000, " JOIN u", "", " ON a = b"),
      "SELECT a FROM t WHERE " + nested(10000, "(CASE WHEN (", "a = 1", ") THEN 1 END) > 0"),
  };
  for (const std::string& text : deep) {
    const TParseError e = ParseError(text);
    // Shows only the first 60 characters, because each text is at least 20000 long.
    EXPECT_EQ(e.Code, 25) << text.substr(0, 60);
  }
  // The limit itself still parses.
  EXPECT_EQ(ParseError("SELECT " + nested(200, "(", "1", ")") + " FROM t").Code, 0);
  // Each of these parentheses could open an expression or a condition. A parser that tried both
  // readings afresh at every level would double its work 200 times over and not finish.
  EXPECT_EQ(ParseError("SELECT a FROM t WHERE " + nested(200, "(", "a = 1", ")")).Code, 0);
}

TEST(SqlGrammar, LongChainsNeedNoStack) {
  // The 5000 links are far beyond the nesting limit, so a chain must not count as nesting. The
  // trees still lean to the right and become 5000 levels deep, and ParseError destroys them before
  // it returns, so both building and freeing them must manage without one stack frame too many.
  // Printing is left out here.
  std::string sum = "SELECT 1";
  std::string ors = "SELECT a FROM t WHERE a = 0";
  for (int i = 0; i < 5000; ++i) {
    sum += " + 1";
    ors += " OR a = 1";
  }
  EXPECT_EQ(ParseError(sum + " FROM t").Code, 0);
  EXPECT_EQ(ParseError(ors).Code, 0);
}

}  // namespace
}  // namespace engine
