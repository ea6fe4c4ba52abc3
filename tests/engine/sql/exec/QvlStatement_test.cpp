// The statement object over real tables: parse errors, parameters, the
// execution frame with its locks, and SELECT from text: index ranges, order,
// joins, names and refusals.
#include "engine/sql/scan/SqlParser.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine {
namespace {

using stmt_test::Rows;
using stmt_test::StatementTest;
using stmt_test::StringToUtf8;

TEST_F(StatementTest, ExecuteBeforePrepareIsRefusedWithoutLocks) {
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT Name FROM Orders"), 0) << LastError();
  // A parsed statement is not yet a prepared one: Execute answers -46 until a Prepare has
  // succeeded.
  EXPECT_EQ(statement.Execute(), -46);
  // A failed preparation leaves the statement unprepared too.
  ASSERT_EQ(statement.SetText(u"SELECT Name FROM Missing"), 0);
  // The text was accepted although the table does not exist, because the table name is only
  // resolved by Prepare.
  EXPECT_LT(statement.Prepare(), 0);
  EXPECT_FALSE(statement.IsPrepared());
  EXPECT_EQ(statement.Execute(), -46);
}

TEST_F(StatementTest, ParseErrorInSecondStatementKeepsTheFirst) {
  TQvlStatement statement(&Catalog());
  // The first statement is complete before the faulty one begins. SetText returns the error, yet
  // the command already parsed stays in the list.
  EXPECT_EQ(statement.SetText(u"SELECT Name FROM Orders;\nSELECT FROM WHERE"), -59);
  EXPECT_EQ(statement.Commands().CommandCount(), 1);
  // Rows are counted from 1 over the whole text and not per statement, so the error after the line
  // break is in row 2.
  EXPECT_EQ(statement.LastErrorRow(), 2);
  EXPECT_GT(statement.LastErrorCol(), 0);
}

TEST_F(StatementTest, ParameterDeclaredTwiceIsRefused) {
  TQvlStatement statement(&Catalog());
  EXPECT_EQ(statement.AddParameter(u"p", 16, 0), 0);
  EXPECT_EQ(statement.AddParameter(u"p", 16, 0), -71);
  // The refused second declaration must not leave another entry behind in the list.
  EXPECT_EQ(statement.Parameters()->Count(), 1);
}

TEST_F(StatementTest, ParameterValueThatDoesNotConvertGivesConversionError) {
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.AddParameter(u"p", 16, 0), 0);
  // The value is passed as text with its length. A known parameter with an unusable text gives
  // -100, while an unknown name gives -43 below, so a caller can tell the two apart.
  EXPECT_EQ(statement.SetParamValue(u"p", u"abc", 3), -100);
  EXPECT_EQ(Services().LastErrorCode(), 46);
  EXPECT_EQ(statement.SetParamValue(u"nope", u"1", 1), -43);
  EXPECT_EQ(Services().LastErrorCode(), 50);
}

// Every text a typed parameter cannot take is a conversion error with its
// cause, whichever layer refused it; never "unknown parameter".
TEST_F(StatementTest, ATextATypedParameterCannotTakeIsAConversionErrorWithItsCause) {
  // One refused text: the type number given to AddParameter, the text to bind, and the error code
  // and message that must be recorded for it.
  struct TCase {
    int8_t Type;
    const char16_t* Text;
    int16_t Code;
    const char* Message;
  };
  const TCase cases[] = {
      {16, u"abc", 46, "\"abc\" is not a valid number"},
      {6, u"x", 137, "\"x\" is not a valid date"},
      {5, u"x", 44, "Type mismatch: \"x\"->Boolean"},
  };
  for (const TCase& c : cases) {
    // Each case has its own statement, so the same parameter name can be declared again with
    // another type.
    TQvlStatement statement(&Catalog());
    ASSERT_EQ(statement.AddParameter(u"p", c.Type, 0), 0);
    const String text(c.Text);
    EXPECT_EQ(statement.SetParamValue(u"p", text.c_str(), static_cast<int32_t>(text.size())), -100) << c.Message;
    EXPECT_EQ(Services().LastErrorCode(), c.Code) << c.Message;
    EXPECT_EQ(LastError(), c.Message);
  }
}

// A name bound again is found by its text as the list found it: another
// case of the same name reaches the same parameter, a name unknown at first
// is found once declared, and each parameter keeps its own value.
TEST_F(StatementTest, ParameterNamesBoundAgainReachTheirParameters) {
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.AddParameter(u"lo", 16, 0), 0);
  // The first round binds hi before it is declared and gets -43; the second round binds it again
  // and must succeed. A failed lookup may therefore not be remembered as final.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(statement.SetParamValue(u"lo", u"1", 1), 0);
    // LO replaces the 1 just bound to lo, so the parameter at position 0 ends with 2 and no
    // further parameter is created.
    EXPECT_EQ(statement.SetParamValue(u"LO", u"2", 1), 0);
    EXPECT_EQ(statement.SetParamValue(u"hi", u"3", 1), round == 0 ? -43 : 0);
    if (round == 0) {
      ASSERT_EQ(statement.AddParameter(u"hi", 16, 0), 0);
    }
  }
  TQvlDataValue value;
  statement.Parameters()->GetVariable(0)->GetValue(value);
  EXPECT_EQ(statement.Parameters()->GetVariable(0)->DataType()->GetInteger(value), 2);
  statement.Parameters()->GetVariable(1)->GetValue(value);
  EXPECT_EQ(statement.Parameters()->GetVariable(1)->DataType()->GetInteger(value), 3);
  EXPECT_EQ(statement.Parameters()->Count(), 2);
}

TEST_F(StatementTest, ParametersSelectRows) {
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT Name FROM Orders WHERE Menge >= :lo ORDER BY Name"), 0);
  ASSERT_EQ(statement.AddParameter(u"lo", 16, 0), 0);
  ASSERT_EQ(statement.Prepare(), 0) << LastError();
  ASSERT_EQ(statement.SetParamValue(u"lo", u"9", 1), 0);
  ASSERT_GE(statement.Execute(), 0) << LastError();
  EXPECT_EQ(ResultRows(statement), (Rows{"a", "e"}));
  // Only the value changes; the statement is not prepared again. A limit of 9 selects a (13) and e
  // (9), and a limit of 6 adds f (7).
  ASSERT_EQ(statement.SetParamValue(u"lo", u"6", 1), 0);
  ASSERT_GE(statement.Execute(), 0) << LastError();
  EXPECT_EQ(ResultRows(statement), (Rows{"a", "e", "f"}));
}

// A parameter compared with every row is read once per value: each new
// value (the same text again included) counts anew; BETWEEN's two bounds
// share one value holder and are read for every row.
TEST_F(StatementTest, AParameterComparedWithEveryRowIsReadAgainWhenItChanges) {
  // Prepares the text once and executes it for each set of values, returning one result per run.
  // With a fresh statement per run, a value kept from an earlier run could not show up.
  const auto run = [this](const String& Sql, const std::vector<std::vector<String>>& Runs) {
    TQvlStatement statement(&Catalog());
    std::vector<Rows> results;
    EXPECT_EQ(statement.SetText(Sql), 0);
    const std::vector<String> names{u"p", u"q"};
    // The first run decides how many parameters are declared, so every run in a list must give the
    // same number of values, and at most two.
    for (size_t i = 0; i < Runs.front().size(); ++i) EXPECT_EQ(statement.AddParameter(names[i], 0, 0), 0);
    if (statement.Prepare() < 0) return std::vector<Rows>{{"error: " + LastError()}};
    for (const std::vector<String>& values : Runs) {
      for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(statement.SetParamValue(names[i], values[i].c_str(), static_cast<int32_t>(values[i].size())), 0);
      }
      // A failed run adds its error text as a row and the loop goes on, so the results stay in
      // step with the runs and the comparison shows the message.
      if (statement.Execute() < 0) {
        results.push_back({"error: " + LastError()});
        continue;
      }
      results.push_back(ResultRows(statement));
    }
    return results;
  };
  // a% matches one name, % all six and z% none. The last two runs bind the same text, and both
  // must count 1 again.
  EXPECT_EQ(run(u"SELECT COUNT(*) FROM Orders WHERE Name LIKE :p", {{u"a%"}, {u"%"}, {u"z%"}, {u"a%"}, {u"a%"}}),
            (std::vector<Rows>{{"1"}, {"6"}, {"0"}, {"1"}, {"1"}}));
  // The names run from a to f, so three lie after c, one after e and five after a.
  EXPECT_EQ(run(u"SELECT COUNT(*) FROM Orders WHERE Name > :p", {{u"c"}, {u"e"}, {u"a"}}),
            (std::vector<Rows>{{"3"}, {"1"}, {"5"}}));
  // From 5 to 9 there are 5, 5, 7 and 9, and from 1 to 5 there are 1, 5 and 5. Going back to the
  // first bounds must give 4 again, which needs both bounds to be read anew.
  EXPECT_EQ(run(u"SELECT COUNT(*) FROM Orders WHERE Menge BETWEEN :p AND :q", {{u"5", u"9"}, {u"1", u"5"}, {u"5", u"9"}}),
            (std::vector<Rows>{{"4"}, {"3"}, {"4"}}));
}

TEST_F(StatementTest, WhereOnIndexedColumnReadsAnIndexRange) {
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT Name, Menge FROM Big WHERE Menge >= 100 AND Menge < 105"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << LastError();
  ASSERT_GE(statement.Execute(), 0) << LastError();
  // The lower limit is included and the upper one is not, so the values are 100 to 104.
  EXPECT_EQ(ResultRows(statement).size(), 5u);
  // The plan is looked at after the run, because its count of row accesses grows while rows are
  // read.
  auto* query = dynamic_cast<TQvlQuery*>(statement.Commands().GetCommand(0));
  ASSERT_NE(query, nullptr);
  ASSERT_NE(query->QueryPlan(), nullptr);
  // The range, not the whole table, was read.
  EXPECT_LT(query->QueryPlan()->RowAccessCount(), 50);
}

TEST_F(StatementTest, SelectTexts) {
  // A query and its rows in order. The columns of a row are joined by a bar, and a NULL from an
  // outer join shows as empty text.
  struct Case {
    const char16_t* Sql;
    Rows Expected;
  };
  // The joins depend on the values in both tables: Orders holds a 13, b 5, c 5, d 1, e 9 and f 7,
  // Kunden x 1, y 2 and z 9. Only 1 and 9 occur in both, so d meets x and e meets z. In the full
  // join the unmatched y sorts first, as its order name is NULL.
  const Case cases[] = {
      {u"SELECT Name, Menge FROM Orders ORDER BY Menge DESC, Name", {"a|13", "e|9", "f|7", "b|5", "c|5", "d|1"}},
      {u"SELECT Name, Menge * 2 AS Twice FROM Orders WHERE Menge = 5 ORDER BY Name", {"b|10", "c|10"}},
      {u"SELECT * FROM Kunden ORDER BY Name", {"x|1", "y|2", "z|9"}},
      {u"SELECT k.* FROM Kunden k ORDER BY Name", {"x|1", "y|2", "z|9"}},
      {u"SELECT TAB.* FROM \"KUNDEN\" TAB ORDER BY Name", {"x|1", "y|2", "z|9"}},
      {u"SELECT TAB.* FROM \"KUNDEN\" TAB WHERE TAB.Nr > 1 ORDER BY TAB.Name", {"y|2", "z|9"}},
      {u"SELECT k.*, o.Name FROM Kunden k JOIN Orders o ON (o.Menge = k.Nr) ORDER BY k.Name",
       {"x|1|d", "z|9|e"}},
      {u"SELECT k.Name FROM Kunden k WHERE k.Nr < 3 ORDER BY k.Name DESC", {"y", "x"}},
      {u"SELECT o.Name, k.Name FROM Orders o INNER JOIN Kunden k ON o.Menge = k.Nr ORDER BY o.Name",
       {"d|x", "e|z"}},
      {u"SELECT o.Name, k.Name FROM Kunden k LEFT OUTER JOIN Orders o ON o.Menge = k.Nr ORDER BY k.Name",
       {"d|x", "|y", "e|z"}},
      {u"SELECT o.Name, k.Name FROM Orders o RIGHT OUTER JOIN Kunden k ON o.Menge = k.Nr ORDER BY k.Name",
       {"d|x", "|y", "e|z"}},
      {u"SELECT o.Name, k.Name FROM Orders o FULL OUTER JOIN Kunden k ON o.Menge = k.Nr ORDER BY o.Name, k.Name",
       {"|y", "a|", "b|", "c|", "d|x", "e|z", "f|"}},
      {u"SELECT a.Name, b.Name FROM Kunden a, Kunden b WHERE a.Nr < b.Nr ORDER BY a.Name, b.Name",
       {"x|y", "x|z", "y|z"}},
      {u"SELECT Name FROM Orders WHERE Menge IN (SELECT Nr FROM Kunden) ORDER BY Name", {"d", "e"}},
      {u"SELECT Name FROM Orders o WHERE EXISTS (SELECT Nr FROM Kunden k WHERE k.Nr = o.Menge) ORDER BY Name",
       {"d", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Run(c.Sql), c.Expected);
  }
}

TEST_F(StatementTest, DuplicateResultNamesGetASuffix) {
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT o.Name, k.Name, Menge AS Name FROM Orders o, Kunden k WHERE o.Menge = k.Nr"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << LastError();
  // The result relation can be inspected after Prepare; the names are settled before any row is
  // read.
  TQvlRelation& result = *Catalog().GetRelation(statement.ResultRltnIdx());
  ASSERT_EQ(result.GetColumnCount(), 3);
  EXPECT_EQ(StringToUtf8(result.GetColumnDef(1).Name), "Name");
  EXPECT_EQ(StringToUtf8(result.GetColumnDef(2).Name), "Name_1");
  // A name written with AS gets a suffix like any other: only the first column to use a name keeps
  // it unchanged.
  EXPECT_EQ(StringToUtf8(result.GetColumnDef(3).Name), "Name_2");
}

TEST_F(StatementTest, LongDuplicateNamesAreCutToFortyCharacters) {
  const String label(40, u'L');
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT Name AS " + label + u", Menge AS " + label + u" FROM Orders"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << LastError();
  TQvlRelation& result = *Catalog().GetRelation(statement.ResultRltnIdx());
  // The suffix counts towards the limit of 40, so two letters are dropped: 38 letters and the two
  // characters of _1.
  EXPECT_EQ(result.GetColumnDef(2).Name, String(38, u'L') + u"_1");
}

// Names taken already are passed over, whatever spelling took them; a
// column repeated thousands of times gets its numbers in order (the names
// are given in time linear in the columns: 4,000 of them took minutes).
TEST_F(StatementTest, RepeatedNamesTakeTheNextFreeNumber) {
  // Returns the column names that Prepare gave to the result. Without a result relation the list
  // is empty, and the comparison with the expected names fails.
  auto namesOf = [&](const String& Sql) {
    TQvlStatement statement(&Catalog());
    std::vector<String> names;
    EXPECT_EQ(statement.SetText(Sql), 0);
    EXPECT_EQ(statement.Prepare(), 0) << LastError();
    if (TQvlRelation* result = Catalog().GetRelation(statement.ResultRltnIdx()))
      for (int32_t c = 1; c <= result->GetColumnCount(); ++c) names.push_back(result->GetColumnDef(c).Name);
    return names;
  };
  // The third column finds x taken by X and x_1 by the first column, so it becomes x_2. The fourth
  // asks for x_2 itself and becomes x_2_1. The last finds x, x_1 and x_2 taken and becomes x_3.
  EXPECT_EQ(namesOf(u"SELECT Menge AS x_1, Menge AS X, Name AS x, Menge AS x_2, Name AS x FROM Orders"),
            (std::vector<String>{u"x_1", u"X", u"x_2", u"x_2_1", u"x_3"}));
  constexpr int32_t kCopies = 4000;
  String sql = u"SELECT o.Menge";
  // Starts at 1 because the text already holds the first column.
  for (int32_t i = 1; i < kCopies; ++i) sql += u", o.Menge";
  const std::vector<String> names = namesOf(sql + u" FROM Orders o");
  ASSERT_EQ(names.size(), static_cast<size_t>(kCopies));
  // Position 0 keeps the plain name Menge, so the number in each later name equals its position,
  // up to Menge_3999.
  for (int32_t i = 1; i < kCopies; ++i) ASSERT_EQ(names[static_cast<size_t>(i)], u"Menge_" + platform::rtl::IntToStr(i));
}

// Preparing again gives what the first preparation gave: for a table named
// twice or more (its second alias relation takes a new name each time),
// for sub-queries and operands of set operations (split off into executors
// of their own), for a statement given as a tree, and for a text read with
// the compatibility setting it was first read with.
TEST_F(StatementTest, PreparingAgainGivesWhatTheFirstPreparationGave) {
  // Each query must return at least one row, since two empty results would agree without proving
  // anything. In the second case b and c meet a (5 + 8 = 13) and d meets e (1 + 8 = 9).
  const std::vector<String> cases = {
      u"SELECT p.Name, r.Name FROM Orders p JOIN Orders r ON r.Menge = p.Menge ORDER BY 1, 2",
      u"SELECT p.Name, q.Name FROM Orders p, Orders q WHERE q.Menge = p.Menge + 8 ORDER BY 1",
      u"SELECT p.Name, r.Name FROM Orders p LEFT OUTER JOIN Orders r ON r.Menge = p.Menge + 4 ORDER BY 1",
      u"SELECT a.Name FROM Orders a, Orders b, Orders c, Orders d WHERE a.Menge = b.Menge AND "
      u"b.Menge = c.Menge AND c.Menge = d.Menge AND a.Name <> d.Name ORDER BY 1",
      u"SELECT * FROM Kunden k, Orders o, Kunden m WHERE o.Menge = k.Nr AND m.Nr = k.Nr ORDER BY 2",
      u"SELECT Name FROM Orders WHERE Menge IN (SELECT Nr FROM Kunden) AND EXISTS (SELECT k.Nr FROM Kunden k "
      u"WHERE k.Nr > Menge) ORDER BY 1",
      u"SELECT Name FROM Orders WHERE Menge > 5 UNION SELECT k.Name FROM Kunden k, Kunden m WHERE m.Nr = k.Nr",
      u"SELECT Name FROM Orders EXCEPT SELECT Name FROM Orders WHERE Menge > 6",
      u"SELECT Menge, COUNT(*) AS n FROM Orders GROUP BY Menge HAVING COUNT(*) > 1",
  };
  // Prepares and runs a statement twice and returns both results. On failure it returns a single
  // entry with the error text, so callers check for two results before they compare.
  auto runTwice = [&](TQvlStatement& Statement) {
    std::vector<Rows> runs;
    for (int run = 0; run < 2; ++run) {
      // Also called before the first Prepare, so Unprepare has to accept a statement that is not
      // prepared. The last run is left prepared.
      Statement.Unprepare();
      if (Statement.Prepare() < 0 || Statement.Execute() < 0) return std::vector<Rows>{{"error: " + LastError()}};
      runs.push_back(ResultRows(Statement));
    }
    return runs;
  };
  for (const String& sql : cases) {
    SCOPED_TRACE(StringToUtf8(sql));
    TQvlStatement text(&Catalog());
    ASSERT_EQ(text.SetText(sql), 0) << LastError();
    const std::vector<Rows> fromText = runTwice(text);
    ASSERT_EQ(fromText.size(), 2u) << fromText[0][0];
    EXPECT_FALSE(fromText[0].empty());
    EXPECT_EQ(fromText[1], fromText[0]);
    // The same query again, this time parsed outside the statement, which then has no text of its
    // own to parse again and must prepare from the tree alone.
    TSqlParser parser;
    parser.SetStatementText(sql);
    std::unique_ptr<TQvlSqlCommand> tree = parser.ParseFirstStatement(&Catalog());
    ASSERT_NE(tree, nullptr);
    tree->Optimize();
    TQvlStatement given(&Catalog());
    // The tree now belongs to the statement, and the local pointer is null after the move.
    given.SetSqlCommand(std::move(tree));
    EXPECT_EQ(runTwice(given), fromText);
  }
  TQvlStatement compat(&Catalog());
  // The setting is on while the text is read, so the question mark becomes the parameter Param1.
  // It is switched off before the first Prepare; a new reading under the current setting would
  // treat the text differently.
  ASSERT_EQ(compat.SetCompat(1), 0);
  ASSERT_EQ(compat.SetText(u"SELECT Name FROM Orders WHERE Menge > ? AND Menge IN (SELECT Nr FROM Kunden)"), 0);
  ASSERT_EQ(compat.AddParameter(u"Param1", 16, 0), 0);
  ASSERT_EQ(compat.SetParamValue(u"Param1", u"1", 1), 0);
  ASSERT_EQ(compat.SetCompat(0), 0);
  const std::vector<Rows> odbc = runTwice(compat);
  ASSERT_EQ(odbc.size(), 2u) << odbc[0][0];
  // Menge must be above 1 and one of 1, 2 and 9, which leaves only e with 9.
  EXPECT_EQ(odbc[0], (Rows{"e"}));
  EXPECT_EQ(odbc[1], odbc[0]);
}

// A write given as a tree and prepared again writes as the first
// preparation did.
TEST_F(StatementTest, AWritePreparedAgainWritesAlike) {
  TSqlParser parser;
  // Adding 0 leaves the values as they are, so the second run finds the same rows as the first: d
  // with 1 and e with 9, hence two rows written each time.
  parser.SetStatementText(u"UPDATE Orders SET Menge = Menge + 0 WHERE Menge IN (SELECT k.Nr FROM Kunden k, "
                          u"Kunden m WHERE m.Nr = k.Nr)");
  TQvlStatement statement(&Catalog());
  statement.SetSqlCommand(parser.ParseFirstStatement(&Catalog()));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(statement.Prepare(), 0) << LastError();
    EXPECT_EQ(statement.Execute(), 2) << LastError();
    // Unprepare must leave the given tree usable, because the next round prepares the statement
    // from it again.
    statement.Unprepare();
  }
}

TEST_F(StatementTest, RefusedSelects) {
  // Result is the code returned by the failing step, and Message the error code recorded by the
  // session.
  struct Case {
    const char16_t* Sql;
    int16_t Result;
    int16_t Message;
  };
  const Case cases[] = {
      {u"SELECT Name, COUNT(*) FROM Orders", -172, 172},
      {u"SELECT Name, Menge FROM Orders GROUP BY Name", -172, 172},
      {u"SELECT * FROM Orders ORDER BY x.Name", -50, 50},
      {u"SELECT q.* FROM Orders", -50, 50},
      {u"SELECT Name FROM Missing", -37, 37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    TQvlStatement statement(&Catalog());
    ASSERT_EQ(statement.SetText(c.Sql), 0) << LastError();
    // Clears what earlier steps recorded, so the code checked below comes from Prepare or Execute.
    Services().ClearLastError();
    int16_t rc = statement.Prepare();
    // A refusal may come from either step. Execute runs only after a successful Prepare, so the
    // code of a failed Prepare is not overwritten.
    if (rc >= 0) rc = static_cast<int16_t>(statement.Execute());
    EXPECT_EQ(rc, c.Result) << LastError();
    if (c.Message != 0) {
      EXPECT_EQ(Services().LastErrorCode(), c.Message);
    }
  }
}

// A sub-query the engine refuses is an error of the statement, never an
// exception out of it, wherever it is nested.
TEST_F(StatementTest, RefusedSubQueriesAreReportedNotRaised) {
  // The refused part is a sub-query with TOP. It stands in a SELECT, a DELETE, an INSERT and an
  // UPDATE, and in the UPDATE it lies two levels deep.
  for (const char16_t* sql : {
           u"SELECT Name FROM Orders WHERE Menge IN (SELECT TOP 2 Menge FROM Orders ORDER BY Menge)",
           u"DELETE FROM Orders WHERE Menge NOT IN (SELECT TOP 2 Menge FROM Orders ORDER BY Menge)",
           u"UPDATE Orders SET Menge = 1 WHERE Name IN (SELECT Name FROM Orders WHERE Menge IN "
           u"(SELECT TOP 1 Menge FROM Orders ORDER BY Menge))",
           u"INSERT INTO Leer SELECT * FROM Orders WHERE Menge IN (SELECT TOP 1 Menge FROM Orders ORDER BY Menge)",
       }) {
    SCOPED_TRACE(StringToUtf8(sql));
    TQvlStatement statement(&Catalog());
    Services().ClearLastError();
    // Declared outside the macro block so the result can still be checked afterwards. Each step
    // runs only if the one before it succeeded, so rc holds the first failure.
    int32_t rc = 0;
    EXPECT_NO_THROW({
      rc = statement.SetText(sql);
      if (rc >= 0) rc = statement.Prepare();
      if (rc >= 0) rc = statement.Execute();
    });
    EXPECT_LT(rc, 0);
    EXPECT_EQ(Services().LastErrorCode(), 187) << LastError();
  }
}

TEST_F(StatementTest, TableReferenceWithOrderUsesAnIndexOfTheTable) {
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.SetText(u"TABLE Orders ORDER BY Menge"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << LastError();
  ASSERT_GE(statement.Execute(), 0) << LastError();
  EXPECT_NE(statement.ResultIndexNo(), 255);
  // Column 2 is Menge. The value 5 occurs twice and both rows must appear, so the order may not
  // drop equal keys.
  EXPECT_EQ(ResultColumn(statement, 2), (Rows{"1", "5", "5", "7", "9", "13"}));
}

// A result set that fails to build after it took the query's accessors
// (here: more ORDER BY levels than a sort holds) is freed; the executor's
// context still reads live accessors until the statement is unprepared.
TEST_F(StatementTest, AResultSetThatFailsToBuildLeavesTheExecutorLiveAccessors) {
  String order;
  // The loop includes the limit itself and so writes kQvlMaxSortLevels + 1 levels, one more than a
  // sort can hold. Menge and Name alternate.
  for (int32_t i = 0; i <= kQvlMaxSortLevels; ++i) order += String(i > 0 ? u", " : u"") + (i % 2 ? u"Name" : u"Menge");
  for (const TQvlCursorType cursor : {TQvlCursorType::tctLiveResult, TQvlCursorType::tctStatic}) {
    SCOPED_TRACE(static_cast<int>(cursor));
    TQvlStatement statement(&Catalog());
    statement.SetRequestedCursorType(cursor);
    const String select = cursor == TQvlCursorType::tctStatic ? u"SELECT * FROM Orders" : u"SELECT Menge FROM Orders";
    ASSERT_GE(statement.SetText(select + u" ORDER BY " + order), 0);
    TQvlCommandList& commands = statement.Commands();
    // The test drives the command list directly and not through Prepare, so it sets the cursor
    // type on the queries as well.
    for (int32_t i = 0; i < commands.CommandCount(); ++i)
      if (auto* query = dynamic_cast<TQvlQuery*>(commands.GetCommand(i))) query->SetRequestedCursorType(cursor);
    ASSERT_GE(commands.SplitCommands(), 0);
    // Stopping at this step leaves the state right after the failure open to inspection, before
    // Unprepare tidies it up.
    EXPECT_LT(commands.SetupTables(nullptr), 0);
    const TQvlAccessorSet* accessors = commands.GetCommand(0)->Context()->Accessors();
    ASSERT_NE(accessors, nullptr);
    ASSERT_EQ(accessors->AccessorCount(), 1);
    // Reading the record count goes through the accessor to its relation, so the accessor must
    // still be alive. The six records are those of Orders.
    EXPECT_EQ(accessors->GetAccessorAt(0)->Relation()->GetRecordCount(), 6);
    // Unprepare has to work after a setup that failed halfway, with the accessors still held by
    // the context.
    statement.Unprepare();
  }
}

TEST_F(StatementTest, TwoStatementsReportTheLastQuery) {
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT Name FROM Orders; SELECT Name FROM Kunden ORDER BY Name"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << LastError();
  ASSERT_GE(statement.Execute(), 0) << LastError();
  // Both queries run, but the statement offers only the rows of the second one, from Kunden.
  EXPECT_EQ(ResultRows(statement), (Rows{"x", "y", "z"}));
}

TEST_F(StatementTest, WriteLockOfAnotherSessionGivesLockFailureAndLeavesNoLock) {
  // A second session on the same folder, so the lock it takes conflicts with this session's as
  // another user's would.
  catalog_test::TLocal other;
  ASSERT_EQ(other.Open(Folder.Dir), 0) << other.LastError();
  const int16_t otherIdx = other.Catalog().OpenTable(u"Kunden", String(), 15, false, false, false);
  ASSERT_GT(otherIdx, 0) << other.LastError();
  TQvlRelation& otherKunden = *other.Catalog().GetRelation(static_cast<TQvlRltnIdx>(otherIdx));
  ASSERT_GE(otherKunden.BeginWrite(false), 0);
  // Without waiting time the lock attempt fails at once, and the test does not hang on a lock that
  // its own thread holds.
  Services().SetLockingTimeout(0);
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT o.Name FROM Orders o, Kunden k WHERE o.Menge = k.Nr"), 0);
  // Prepare succeeds while the other session holds its write lock. The conflict shows up only in
  // Execute.
  ASSERT_EQ(statement.Prepare(), 0) << LastError();
  EXPECT_EQ(statement.Execute(), -47);
  otherKunden.EndWrite();
  // Nothing of ours stays locked.
  for (const char16_t* name : {u"Orders", u"Kunden"}) {
    TQvlRelation* relation = Catalog().FindRelation(name);
    ASSERT_NE(relation, nullptr);
    EXPECT_EQ(relation->CountReadLocks(), 0) << StringToUtf8(name);
    EXPECT_EQ(relation->CountWriteLocks(), 0) << StringToUtf8(name);
  }
  // The failed run leaves the statement prepared, so it runs without another Prepare once the lock
  // is gone.
  EXPECT_GE(statement.Execute(), 0) << LastError();
}

// A prepared statement's results go into the catalog when it first runs: a
// run that finds every slot taken fails with "too many tables" and keeps what its
// comparisons read, so that a run once slots are free again gives the rows.
TEST_F(StatementTest, ARunWithoutASlotForItsResultsFailsAndTheNextRunsWhole) {
  for (const char16_t* sql : {u"SELECT Name FROM Orders WHERE Menge IN (SELECT Menge FROM Orders WHERE Menge < 6)",
                              u"SELECT COUNT(*) AS n FROM Orders WHERE Menge IN (SELECT Menge FROM Orders WHERE Menge < 6)"}) {
    SCOPED_TRACE(StringToUtf8(sql));
    TQvlStatement statement(&Catalog());
    ASSERT_EQ(statement.SetText(sql), 0);
    ASSERT_EQ(statement.Prepare(), 0) << LastError();
    TQvlRelation* orders = Catalog().FindRelation(u"Orders");
    ASSERT_NE(orders, nullptr);
    std::vector<TQvlRltnIdx> taken;
    std::vector<std::unique_ptr<TQvlAccessor>> readers;
    // Read relations in every slot, also in those of relations no one needs.
    for (Catalog().CloseUnneededTables(false, false); Catalog().GetFreeRltnIdx() != 0;) {
      const int16_t idx = Catalog().OpenVirtualRelation(Catalog().CalcTemporaryTableName(u"Filler"), *orders);
      ASSERT_GT(idx, 0) << LastError();
      taken.push_back(idx);
      // The accessor keeps the filler in use, so the engine cannot close it to gain a slot for the
      // statement.
      readers.push_back(std::make_unique<TQvlAccessor>(Catalog().GetRelation(idx), u"Filler"));
    }
    EXPECT_EQ(statement.Execute(), -60);
    EXPECT_NE(LastError().find("Cannot open more than"), std::string::npos) << LastError();
    // The readers must go first, because each of them still refers to a relation that is closed
    // next.
    readers.clear();
    for (const TQvlRltnIdx idx : taken) EXPECT_EQ(Catalog().TryCloseRelation(idx, false, true), 0);
    // Runs again without a new Prepare, so whatever the failed run had set up or left undone must
    // still fit.
    ASSERT_GE(statement.Execute(), 0) << LastError();
    // SELECT and its blank take seven characters, so position 7 is the N of Name or the C of
    // COUNT. The values below 6 are 5, 5 and 1, which gives the rows b, c and d or the count 3.
    const Rows expected = sql[7] == u'N' ? Rows{"b", "c", "d"} : Rows{"3"};
    EXPECT_EQ(ResultRows(statement), expected);
  }
}

TEST_F(StatementTest, UnprepareReleasesTheRelationsOfTheQuery) {
  // Counted before the statement exists. The inner block also destroys the statement before the
  // second count, so nothing it holds can distort the comparison.
  const int32_t before = Catalog().RelationCount();
  {
    TQvlStatement statement(&Catalog());
    ASSERT_EQ(statement.SetText(u"SELECT o.Name FROM Orders o, Orders p WHERE o.Menge = p.Menge"), 0);
    ASSERT_EQ(statement.Prepare(), 0) << LastError();
    auto* query = dynamic_cast<TQvlQuery*>(statement.Commands().GetCommand(0));
    // Two references to one table read through two alias relations.
    EXPECT_EQ(query->UsedRelations().count(), 2u);
    // The query is run too, so that relations made for its results are among those to be released.
    ASSERT_GE(statement.Execute(), 0) << LastError();
    statement.Unprepare();
  }
  // An equal count means that both alias relations and the result relation have left the catalog.
  EXPECT_EQ(Catalog().RelationCount(), before);
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

using stmt_test::StatementTest;

TEST_F(StatementTest, LanguageStatementsRunWithTheProcedureVariables) {
  TQvlSqlVariableList variables;
  TQvlSqlVariable* limit =
      variables.AddVariable(std::make_unique<TQvlSqlVariable>(u"lo", TQvlDataType::GetDataType(16, true, 6)));
  TQvlDataValue value;
  limit->DataType()->SetInteger(value, 9);
  limit->SetValue(value, limit->DataType());
  // The name :lo is resolved from the variable list alone, as no parameter is declared here.
  // Success is shown by the absence of an exception, since the call is not asked for rows.
  EXPECT_NO_THROW(QvlRunSqlStatement(Catalog(), u"SELECT Name FROM Orders WHERE Menge >= :lo", variables));
  // A failure is raised with the internal code; the recorded error stays.
  try {
    QvlRunSqlStatement(Catalog(), u"SELECT Name FROM Missing", variables);
    ADD_FAILURE() << "no exception";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 9999);
    EXPECT_EQ(Services().LastErrorCode(), 37);
  }
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

using stmt_test::StatementTest;
using stmt_test::StringToUtf8;

// The plan text of a prepared select, relation names shortened to the
// table names.
std::string PlanText(TQvlStatement& Statement) {
  // Looks at the first command only, so the statement should consist of a single query.
  auto* query = dynamic_cast<TQvlQuery*>(Statement.Commands().GetCommand(0));
  // A text in place of a plan makes the comparison fail with a readable message and keeps the next
  // line from using a null pointer.
  if (query == nullptr || query->QueryPlan() == nullptr) return "<no plan>";
  std::string text = StringToUtf8(query->QueryPlan()->GetExpressionText());
  // Removes the eight letters of the prefix wherever they occur. The search starts again at the
  // beginning after each removal and ends when none is left.
  for (size_t at = text.find("AliasFor"); at != std::string::npos; at = text.find("AliasFor")) text.erase(at, 8);
  // Line breaks become blanks, so the expected plan can be written on one line, such as Orders LJ
  // Kunden.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n")) text.replace(at, 2, " ");
  return text;
}

TEST_F(StatementTest, JoinOrderFollowsTheWeights) {
  struct Case {
    const char16_t* Sql;
    const char* Plan;
  };
  // The condition k.Nr = 1 is what gives Kunden the greater weight. It moves Kunden to the front
  // in the inner join but must not do so in the left join, where a swap would change which
  // unmatched rows are kept.
  const Case cases[] = {
      // A LEFT OUTER JOIN keeps its sides even when the right one weighs more.
      {u"SELECT o.Name FROM Orders o LEFT OUTER JOIN Kunden k ON o.Menge = k.Nr WHERE k.Nr = 1",
       "Orders LJ Kunden"},
      // A RIGHT OUTER JOIN of equal weights becomes a LEFT OUTER JOIN.
      {u"SELECT o.Name FROM Kunden k RIGHT OUTER JOIN Orders o ON o.Menge = k.Nr", "Orders LJ Kunden"},
      // An inner join puts the heavier side first.
      {u"SELECT o.Name FROM Orders o INNER JOIN Kunden k ON o.Menge = k.Nr WHERE k.Nr = 1",
       "Kunden IJ Orders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    TQvlStatement statement(&Catalog());
    ASSERT_EQ(statement.SetText(c.Sql), 0);
    // The statement is never executed: the join order is already fixed when Prepare returns.
    ASSERT_EQ(statement.Prepare(), 0) << LastError();
    EXPECT_EQ(PlanText(statement), c.Plan);
  }
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

using stmt_test::StatementTest;

TEST_F(StatementTest, CorrelatedSubQueriesReadLockTheirTablesToo) {
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.SetText(
                u"SELECT Name FROM Orders o WHERE EXISTS (SELECT Nr FROM Kunden k WHERE k.Nr = o.Menge)"),
            0);
  ASSERT_EQ(statement.Prepare(), 0) << LastError();
  auto* query = dynamic_cast<TQvlQuery*>(statement.Commands().GetCommand(0));
  ASSERT_NE(query, nullptr);
  // The EXISTS query stays a command of its own below the outer one, so its tables are not found
  // by looking at the outer query alone.
  ASSERT_EQ(query->GetSubCommandCount(), 1);
  auto* sub = dynamic_cast<TQvlQuery*>(query->GetSubCommand(0));
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(sub->SqlQuery()->IsCorrelated());
  TQvlTouchedRelations touched;
  // Gathers the relations of the whole command list, split into those read and those written.
  statement.Commands().GetTouchedRelations(touched);
  // Relation indexes start at 1. Those the sub-query does not use are passed over, and each one it
  // does use must be in the read list.
  for (TQvlRltnIdx idx = 1; idx <= kMaxRltnIdx; ++idx) {
    if (!sub->UsedRelations().test(static_cast<size_t>(idx))) continue;
    EXPECT_GE(FindInRltnIdxVector(touched.ReadRelations, idx), 0) << idx;
  }
  // A SELECT writes to none of its tables, so no relation may be listed for writing.
  EXPECT_EQ(touched.WriteRltnCount, 0);
}

}  // namespace
}  // namespace engine
