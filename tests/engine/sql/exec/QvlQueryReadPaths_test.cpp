// Query read paths that skip work: index ranges whose columns come from the
// index entries, IN look-ups in a sub-result read once per change of its
// rows, DISTINCT rows dropped before an append, and sorted results (equal
// keys keep the order the rows were found).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/sql/plan/QvlJoinPass.h"
#include "engine/sql/plan/QvlResultSet.h"
#include "engine/storage/base/QvlSorter.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlStringType.h"

#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine::stmt_test {
namespace {
namespace read_paths_test {

class QueryReadPathsTest : public StatementTest {
 protected:
  // Appends (Name, Number) to table Name.
  void Append(const String& Table, const String& Name, int32_t Number) {
    const TQvlRltnIdx idx = Catalog().FindRltnIdx(Table);
    ASSERT_GT(idx, 0);
    TQvlAccessor& accessor = *Catalog().GetAccessor(idx);
    ASSERT_EQ(accessor.Append(), 0);
    accessor.SetAsStringW(1, Name, false);
    accessor.WriteInt32(2, Number, false);
    ASSERT_GE(accessor.Post(), 0) << LastError();
  }
};

TEST_F(QueryReadPathsTest, IndexRangesGiveTheSameRowsAsScans) {
  struct Case {
    const char16_t* Sql;
    Rows Expected;
  };
  const Case cases[] = {
      {u"SELECT COUNT(*) AS n, SUM(Menge) AS s, MIN(Menge) AS lo, MAX(Menge) AS hi FROM Big "
       u"WHERE Menge >= 10 AND Menge < 20",
       {"10|145|10|19"}},
      {u"SELECT COUNT(*) AS n, AVG(Menge) AS m FROM Big WHERE Menge >= 990", {"10|994.5"}},
      {u"SELECT Name, Menge FROM Big WHERE Menge > 996 ORDER BY Menge DESC", {"n999|999", "n998|998", "n997|997"}},
      {u"SELECT COUNT(*) AS n FROM Big WHERE Menge >= 2000", {"0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Run(c.Sql), c.Expected);
  }
}

TEST_F(QueryReadPathsTest, InLooksUpIntegers) {
  struct Case {
    const char16_t* Sql;
    Rows Expected;
  };
  const Case cases[] = {
      {u"SELECT Name FROM Orders WHERE Menge IN (SELECT Nr FROM Kunden) ORDER BY Name", {"d", "e"}},
      {u"SELECT Name FROM Orders WHERE Menge NOT IN (SELECT Nr FROM Kunden) ORDER BY Name", {"a", "b", "c", "f"}},
      {u"SELECT COUNT(*) AS n FROM Big WHERE Menge IN (SELECT Menge FROM Orders)", {"5"}},
      {u"SELECT COUNT(*) AS n FROM Big WHERE Menge IN (SELECT Menge FROM Leer)", {"0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Run(c.Sql), c.Expected);
  }
}

TEST_F(QueryReadPathsTest, ARepeatedInSeesTheSubQuerysNewRows) {
  TQvlStatement statement(&Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT Name FROM Orders WHERE Menge IN (SELECT Nr FROM Kunden)"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << LastError();
  ASSERT_GE(statement.Execute(), 0) << LastError();
  Rows first = ResultRows(statement);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (Rows{"d", "e"}));
  Append(u"Kunden", u"v", 13);
  ASSERT_GE(statement.Execute(), 0) << LastError();
  Rows second = ResultRows(statement);
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (Rows{"a", "d", "e"}));
  statement.Unprepare();
}

TEST_F(QueryReadPathsTest, EqualSortKeysKeepTheOrderTheRowsWereFound) {
  EXPECT_EQ(Run(u"SELECT Name, Menge FROM Orders ORDER BY Menge"), (Rows{"d|1", "b|5", "c|5", "f|7", "e|9", "a|13"}));
  EXPECT_EQ(Run(u"SELECT Name, Menge FROM Orders ORDER BY Menge DESC"),
            (Rows{"a|13", "e|9", "f|7", "b|5", "c|5", "d|1"}));
  EXPECT_EQ(Run(u"SELECT Name, Menge FROM Leer ORDER BY Menge"), Rows{});
}

class SelectingTest : public SqlDatabaseTest {
 protected:
  // The rows of a query in record order.
  Rows Select(const String& Sql) {
    TQvlStatement statement(&S.Catalog());
    int32_t rc = statement.SetText(Sql);
    if (rc >= 0) rc = statement.Prepare();
    if (rc >= 0) rc = statement.Execute();
    if (rc < 0) return {"error " + std::to_string(rc) + ": " + S.LastError()};
    Rows rows = RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx()));
    statement.Unprepare();
    return rows;
  }

  struct TSortedCase {
    const char16_t* Sql;
    Rows Expected;
  };
  // The rows of each query, sorted, against the expected ones.
  void ExpectSortedRows(std::initializer_list<TSortedCase> Cases) {
    for (const TSortedCase& c : Cases) {
      SCOPED_TRACE(StringToUtf8(c.Sql));
      Rows rows = Select(c.Sql);
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, c.Expected);
    }
  }
};

// A table whose indexed column holds NULLs.
class NullReadPathsTest : public SelectingTest {
 protected:
  void SetUp() override {
    SelectingTest::SetUp();
    ASSERT_EQ(Run(u"CREATE TABLE Nums (a INTEGER NOT NULL, b INTEGER, PRIMARY KEY (a))"), 0) << S.LastError();
    ASSERT_EQ(Run(u"CREATE INDEX numsb ON Nums (b)"), 0) << S.LastError();
    for (const char16_t* row : {u"1, 5", u"2, NULL", u"3, 1", u"4, NULL", u"5, 7"})
      ASSERT_EQ(Run(String(u"INSERT INTO Nums (a, b) VALUES (") + row + u")"), 1) << S.LastError();
  }
};

TEST_F(NullReadPathsTest, IndexRangesInLookUpsAndDistinctWithNulls) {
  struct Case {
    const char16_t* Sql;
    Rows Expected;
  };
  const Case cases[] = {
      {u"SELECT COUNT(*) AS n, COUNT(b) AS m, SUM(b) AS s FROM Nums WHERE b < 6", {"2|2|6"}},
      {u"SELECT a, b FROM Nums WHERE b >= 1 ORDER BY a", {"1|5", "3|1", "5|7"}},
      {u"SELECT a FROM Nums WHERE a IN (SELECT b FROM Nums) ORDER BY a", {"1", "5"}},
      {u"SELECT a FROM Nums WHERE a NOT IN (SELECT b FROM Nums) ORDER BY a", {"2", "3", "4"}},
      // Distinct rows in the order they were found.
      {u"SELECT DISTINCT b FROM Nums", {"5", "", "1", "7"}},
      {u"SELECT DISTINCT b, a - a AS z FROM Nums", {"5|0", "|0", "1|0", "7|0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Select(c.Sql), c.Expected);
  }
}

// A CASE with a branch that may be NULL and one that may not reads NULL where
// the chosen branch is NULL, in either order of the branches.
TEST_F(NullReadPathsTest, CaseKeepsTheNullOfItsChosenBranch) {
  struct Case {
    const char16_t* Sql;
    Rows Expected;
  };
  const Case cases[] = {
      {u"SELECT a, CASE WHEN b IS NULL THEN b ELSE a END AS c FROM Nums ORDER BY a",
       {"1|1", "2|", "3|3", "4|", "5|5"}},
      {u"SELECT a, CASE WHEN b IS NOT NULL THEN a ELSE b END AS c FROM Nums ORDER BY a",
       {"1|1", "2|", "3|3", "4|", "5|5"}},
      {u"SELECT a, CASE a WHEN 2 THEN b ELSE a * 10 END AS c FROM Nums ORDER BY a",
       {"1|10", "2|", "3|30", "4|40", "5|50"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Select(c.Sql), c.Expected);
  }
}

// A bound beyond an indexed integer column's range keeps every row the
// comparison admits (converted into the column it would keep its low bits:
// 256 into a BYTE reads 0).
TEST_F(SelectingTest, IndexBoundsBeyondAnIntegerColumnsRangeKeepTheirRows) {
  ASSERT_EQ(Run(u"CREATE TABLE W (a INTEGER NOT NULL, y BYTE, s SMALLINT, i INTEGER, PRIMARY KEY (a))"), 0)
      << S.LastError();
  for (const char16_t* index : {u"CREATE INDEX wy ON W (y)", u"CREATE INDEX ws ON W (s DESC)", u"CREATE INDEX wi ON W (i)"})
    ASSERT_EQ(Run(index), 0) << S.LastError();
  for (const char16_t* row : {u"1, 200, -30000, -2000000000", u"2, 0, 0, 0", u"3, 100, 30000, 2000000000",
                              u"4, NULL, NULL, NULL"})
    ASSERT_EQ(Run(String(u"INSERT INTO W (a, y, s, i) VALUES (") + row + u")"), 1) << S.LastError();
  struct Case {
    const char16_t* Where;
    Rows Expected;
  };
  const Case cases[] = {
      {u"y < 256", {"1", "2", "3"}},
      {u"y < 300", {"1", "2", "3"}},
      {u"y < 256 + 0", {"1", "2", "3"}},
      {u"y < 300.5", {"1", "2", "3"}},
      {u"y > -1", {"1", "2", "3"}},
      {u"y >= 256", {}},
      {u"y = 256", {}},
      {u"y BETWEEN -5 AND 1000", {"1", "2", "3"}},
      {u"s < 40000", {"1", "2", "3"}},
      {u"s > -40000 AND s <= 0", {"1", "2"}},
      {u"s > 40000", {}},
      {u"i < 3000000000", {"1", "2", "3"}},
      {u"i >= -3000000000 AND i < 1", {"1", "2"}},
      {u"i > 3000000000", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Where));
    EXPECT_EQ(Select(String(u"SELECT a FROM W WHERE ") + c.Where + u" ORDER BY a"), c.Expected);
    EXPECT_EQ(Select(String(u"SELECT COUNT(*) AS n FROM W WHERE ") + c.Where),
              Rows{std::to_string(c.Expected.size())});
  }
}

// LIKE on a bare text column matches the row's text where the row holds
// it: under the column's own collation, for 8-bit and wide columns alike,
// NULL never matching, and a text changed by a statement read anew.
TEST_F(SelectingTest, LikeOnATextColumnFollowsItsCollation) {
  const char16_t* const patterns[] = {u"%five%", u"one%", u"%\u00e9 n%", u"%e n%", u"%ss%", u"stra_e", u"%"};
  struct Case {
    const char16_t* Column;
    Rows Counts;       // per pattern
    const char* After;  // "%five%" once row 8 reads "FIVE"
  };
  const Rows accentSensitive{"2", "2", "1", "1", "1", "1", "7"};
  const Rows caseSensitive{"1", "1", "2", "2", "1", "1", "7"};
  const Case cases[] = {
      {u"VARCHAR(30)", accentSensitive, "3"},
      {u"VARWCHAR(30)", accentSensitive, "3"},
      {u"VARCHAR(30) COLLATE Quorvel_CS_AI", caseSensitive, "1"},
      {u"VARWCHAR(30) COLLATE Quorvel_CS_AI", caseSensitive, "1"},
  };
  const char16_t* const texts[] = {u"'one hundred five'", u"'Five'",     u"NULL",     u"'caf\u00e9 noir'",
                                   u"'cafe noir'",        u"'stra\u00dfe'", u"'strasse'", u"'ONE'"};
  int32_t table = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Column));
    const String name = u"l" + platform::rtl::IntToStr(++table);
    ASSERT_EQ(Run(u"CREATE TABLE " + name + u" (k INTEGER NOT NULL, t " + c.Column + u", PRIMARY KEY (k))"), 0)
        << S.LastError();
    for (size_t i = 0; i < std::size(texts); ++i) {
      const String k = platform::rtl::IntToStr(static_cast<int32_t>(i + 1));
      ASSERT_EQ(Run(u"INSERT INTO " + name + u" (k, t) VALUES (" + k + u", " + texts[i] + u")"),
                1)
          << S.LastError();
    }
    for (size_t p = 0; p < std::size(patterns); ++p) {
      EXPECT_EQ(Select(u"SELECT COUNT(*) FROM " + name + u" WHERE t LIKE '" + patterns[p] + u"'"), Rows{c.Counts[p]})
          << StringToUtf8(patterns[p]);
    }
    ASSERT_EQ(Run(u"UPDATE " + name + u" SET t = 'FIVE' WHERE k = 8"), 1) << S.LastError();
    EXPECT_EQ(Select(u"SELECT COUNT(*) FROM " + name + u" WHERE t LIKE '%five%'"), Rows{c.After});
    EXPECT_EQ(Select(u"SELECT k FROM " + name + u" WHERE t LIKE 'stra_e' OR t LIKE 'c%'"), (Rows{"4", "5", "6"}));
  }
}

// A count whose condition matches a bare 8-bit text column with LIKE folds
// the records in one pass: every shape gives the count of the row-by-row
// pass (forced by a calculated comparison), with NOT, NULL texts and
// pattern, an escape, integer tests beside it, a pattern parameter changed
// between runs, and the shapes the pass leaves alone (wide text, a memo, an
// expression, two columns).
TEST_F(SelectingTest, CountedLikesGiveTheRowByRowCounts) {
  ASSERT_EQ(Run(u"CREATE TABLE L (k INTEGER NOT NULL, t VARCHAR(20), w VARWCHAR(20), m LONGVARCHAR, PRIMARY KEY (k))"),
            0)
      << S.LastError();
  const char16_t* const texts[] = {u"'one'",     u"'One two'", u"NULL",  u"'five'", u"'a%b'",
                                   u"'twenty five'", u"'ab'",      u"'onE'", u"''",     u"'x_five_'"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    const String k = platform::rtl::IntToStr(static_cast<int32_t>(i + 1));
    ASSERT_EQ(Run(u"INSERT INTO L (k, t, w, m) VALUES (" + k + u", " + texts[i] + u", " + texts[i] + u", " + texts[i] +
                  u")"),
              1)
        << S.LastError();
  }
  struct Case {
    const char16_t* Where;
    const char* Count;
  };
  const Case cases[] = {
      {u"t LIKE 'one%'", "3"},
      {u"t NOT LIKE 'one%'", "7"},
      {u"NOT t LIKE 'one%'", "7"},
      {u"t LIKE '%five%' AND k > 4", "2"},
      {u"k >= 2 AND t LIKE '%e' AND k < 9", "3"},
      {u"t LIKE 'a!%%' ESCAPE '!'", "1"},
      {u"t LIKE '_'", "0"},
      {u"t LIKE ''", "1"},
      {u"t LIKE '%' AND t LIKE '%w%'", "2"},
      {u"w LIKE 'one%'", "3"},
      {u"m LIKE 'one%'", "3"},
      {u"UPPER(t) LIKE 'ONE%'", "3"},
      {u"t LIKE w", "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Where));
    const String where = c.Where;
    EXPECT_EQ(Select(u"SELECT COUNT(*) FROM L WHERE " + where), Rows{c.Count});
    EXPECT_EQ(Select(u"SELECT COUNT(*) FROM L WHERE " + where + u" AND k + 0 > -1"), Rows{c.Count});
  }
  EXPECT_EQ(Select(u"SELECT COUNT(*) AS n, SUM(k) AS s FROM L WHERE t LIKE '%five%'"), Rows{"3|20"});

  // One prepared count, its pattern (8-bit or wide) bound anew for each run.
  TQvlStatement statement(&S.Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT COUNT(*) FROM L WHERE t LIKE :p"), 0);
  ASSERT_EQ(statement.AddParameter(u"p", 0, 0), 0);
  ASSERT_GE(statement.Prepare(), 0) << S.LastError();
  struct Bound {
    int16_t Type;  // 0: NULL
    const char16_t* Pattern;
    const char* Count;
  };
  const Bound runs[] = {{kQvlTypeString, u"one%", "3"},
                        {kQvlTypeString, u"%five%", "3"},
                        {0, u"", "0"},
                        {kQvlTypeWideString, u"%E", "4"},
                        {kQvlTypeString, u"%", "9"}};
  for (const Bound& run : runs) {
    SCOPED_TRACE(StringToUtf8(run.Pattern));
    TQvlDataValue value;
    const TQvlDataType* type =
        TQvlStringType::Obtain(run.Type == 0 ? kQvlTypeString : run.Type, true, 20, u"", static_cast<int16_t>(6));
    ASSERT_NE(type, nullptr);
    if (run.Type == 0)
      type->SetNull(value);
    else
      type->SetWideString(value, String(run.Pattern));
    ASSERT_EQ(statement.SetParamValue(u"p", value, type), 0);
    ASSERT_GE(statement.Execute(), 0) << S.LastError();
    EXPECT_EQ(RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx())), Rows{run.Count});
  }
  statement.Unprepare();
}

// Sorted results order texts as their column's collation compares them,
// whichever characters they hold: plain letters with long common
// beginnings, blanks, case, accents, a ligature, code 127 and NULL.
TEST_F(SelectingTest, SortedTextsFollowTheirCollation) {
  struct TRow {
    int32_t K;
    bool Null;
    std::string Text;  // Windows-1252
    int32_t N;
  };
  struct Case {
    const char16_t* Collation;
    TStrCmpOptions Flags;
    std::vector<std::string> Extra;
  };
  const Case cases[] = {
      {u"", {scoLigatureSensitive, scoAccentSensitive}, {}},
      {u"", {scoLigatureSensitive, scoAccentSensitive}, {"caf\xE9", "cafe", "\x7F" "a", "one\x7F"}},
      {u" COLLATE Quorvel_CS_AI", {scoCaseSensitive}, {"caf\xE9", "Cafe", "cafe", "caf\xC9s"}},
      {u" COLLATE Quorvel_CS_AI", {scoCaseSensitive}, {"stra\xDF" "e", "strasse", "Strasse"}},
  };
  const char* const words[] = {"one", "One", "one hundred", "one hundred twenty", "one hundred twenty one",
                               "one hundred Twenty", "seven", "sevenA", "sevena", "", " ", "^", "a^b", "a b", "zz",
                               "Z", "eleven thousand", "eleven thousand one", "eleven", "onehundre"};
  const int32_t wordCount = static_cast<int32_t>(std::size(words));
  int32_t table = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Collation) + " case " + std::to_string(table));
    const String name = u"s" + platform::rtl::IntToStr(++table);
    ASSERT_EQ(Run(u"CREATE TABLE " + name + u" (k INTEGER NOT NULL, t VARCHAR(60)" + c.Collation +
                  u", n INTEGER, PRIMARY KEY (k))"),
              0)
        << S.LastError();
    std::vector<TRow> rows;
    for (int32_t i = 0; i < 240; ++i) {
      std::string text = words[(i * 7) % wordCount];
      if (i % 3 != 0) text += std::string(" ") + words[(i * 5 + i / 20) % wordCount];
      rows.push_back({i + 1, i % 29 == 0, text, i % 4});
    }
    for (size_t e = 0; e < c.Extra.size(); ++e) rows[e * 37 + 6].Text = c.Extra[e];
    for (const TRow& row : rows) {
      String text;
      for (const char ch : row.Text) text += static_cast<char16_t>(static_cast<uint8_t>(ch));
      const String value = row.Null ? String(u"NULL") : u"'" + text + u"'";
      ASSERT_EQ(Run(u"INSERT INTO " + name + u" (k, t, n) VALUES (" + platform::rtl::IntToStr(row.K) + u", " + value +
                    u", " + platform::rtl::IntToStr(row.N) + u")"),
                1)
          << S.LastError();
    }
    // Three-way comparison of the texts, NULL first.
    const auto text = [&](const TRow& A, const TRow& B) {
      if (A.Null || B.Null) return static_cast<int>(B.Null) - static_cast<int>(A.Null);
      return CompareShortTextBuiltIn(A.Text, B.Text, c.Flags);
    };
    const auto sign = [](int32_t A, int32_t B) { return A < B ? -1 : (A > B ? 1 : 0); };
    struct Query {
      const char16_t* Order;
      std::function<int(const TRow&, const TRow&)> Compare;
    };
    const Query queries[] = {
        {u"t", [&](const TRow& A, const TRow& B) { return text(A, B); }},
        {u"t DESC", [&](const TRow& A, const TRow& B) { return -text(A, B); }},
        {u"t, n DESC", [&](const TRow& A, const TRow& B) { return text(A, B) != 0 ? text(A, B) : sign(B.N, A.N); }},
        {u"n, t", [&](const TRow& A, const TRow& B) { return A.N != B.N ? sign(A.N, B.N) : text(A, B); }},
    };
    for (const Query& query : queries) {
      SCOPED_TRACE(StringToUtf8(query.Order));
      std::vector<TRow> expected = rows;
      // Equal keys keep the order the rows were found in.
      std::stable_sort(expected.begin(), expected.end(),
                       [&](const TRow& A, const TRow& B) { return query.Compare(A, B) < 0; });
      Rows texts;
      for (const TRow& row : expected) {
        String text;
        for (const char ch : row.Null ? std::string() : row.Text) text += static_cast<char16_t>(static_cast<uint8_t>(ch));
        texts.push_back(std::to_string(row.K) + "|" + StringToUtf8(text) + "|" + std::to_string(row.N));
      }
      EXPECT_EQ(Select(u"SELECT k, t, n FROM " + name + u" ORDER BY " + query.Order), texts);
    }
  }
}

// Sorted rows of a table's own columns read as composed field by field,
// whether every column is a text or integer of its base column's type (the
// rows are written straight from the base fields) or not (a FLOAT column,
// a calculated one); the rows show the base table's later changes.
TEST_F(SelectingTest, SortedRowsOfPlainAndOtherColumnsReadTheirValues) {
  ASSERT_EQ(Run(u"CREATE TABLE w (k INTEGER NOT NULL, t VARCHAR(20), n INTEGER, g BIGINT, f FLOAT, PRIMARY KEY (k))"),
            0)
      << S.LastError();
  const char16_t* const rows[] = {
      u"1, 'pear', 5, 50000000000, 1.5",   u"2, NULL, NULL, NULL, NULL", u"3, 'apple', -7, -3, 2.5",
      u"4, '', 0, 0, 0",                   u"5, 'pear', NULL, 7, NULL",  u"6, 'apples and pears', 12, NULL, -1",
      u"7, 'Apple', 3, 9000000000, 4.25",
  };
  for (const char16_t* row : rows)
    ASSERT_EQ(Run(String(u"INSERT INTO w (k, t, n, g, f) VALUES (") + row + u")"), 1) << S.LastError();
  struct Case {
    const char16_t* Sql;
    Rows Expected;
  };
  const Case cases[] = {
      {u"SELECT t, n, g, k FROM w ORDER BY t, k",
       {"|||2", "|0|0|4", "apple|-7|-3|3", "Apple|3|9000000000|7", "apples and pears|12||6", "pear|5|50000000000|1",
        "pear||7|5"}},
      {u"SELECT k, t, n FROM w ORDER BY n DESC, t DESC",
       {"6|apples and pears|12", "1|pear|5", "7|Apple|3", "4||0", "3|apple|-7", "5|pear|", "2||"}},
      {u"SELECT g, k FROM w ORDER BY g", {"|2", "|6", "-3|3", "0|4", "7|5", "9000000000|7", "50000000000|1"}},
      {u"SELECT k, f, t FROM w ORDER BY t DESC, k",
       {"1|1.5|pear", "5||pear", "6|-1|apples and pears", "3|2.5|apple", "7|4.25|Apple", "4|0|", "2||"}},
      {u"SELECT k, n + 1 AS m, t FROM w ORDER BY t, k DESC",
       {"2||", "4|1|", "7|4|Apple", "3|-6|apple", "6|13|apples and pears", "5||pear", "1|6|pear"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Select(c.Sql), c.Expected);
  }
  // A kept result reads the base records' new values in its old order.
  TQvlStatement statement(&S.Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT t, n, k FROM w ORDER BY t, k"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
  ASSERT_GE(statement.Execute(), 0) << S.LastError();
  TQvlRelation* result = S.Catalog().GetRelation(statement.ResultRltnIdx());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(RowsOf(result), (Rows{"||2", "|0|4", "apple|-7|3", "Apple|3|7", "apples and pears|12|6", "pear|5|1",
                                  "pear||5"}));
  ASSERT_EQ(Run(u"UPDATE w SET t = 'zebra', n = NULL WHERE k = 3"), 1) << S.LastError();
  ASSERT_EQ(Run(u"UPDATE w SET t = NULL, n = 8 WHERE k = 1"), 1) << S.LastError();
  EXPECT_EQ(RowsOf(result), (Rows{"||2", "|0|4", "zebra||3", "Apple|3|7", "apples and pears|12|6", "|8|1",
                                  "pear||5"}));
  statement.Unprepare();
}

// Long texts that share most of their characters sort by every one of
// them, equal texts keeping the order they were found in: beginnings of
// 20 and of 1,100 equal characters (deeper than the sort splits by words),
// characters outside the plain ASCII range, lengths around eight.
// The rows of a set operation are copied into its result through their
// texts: a NULL of an integer expression or a BIGINT column stays NULL, also
// where the other operand's column is NOT NULL.
TEST_F(SelectingTest, SetOperationsKeepNullsOfIntegerExpressions) {
  ASSERT_EQ(Run(u"CREATE TABLE a (k INTEGER NOT NULL, x INTEGER, g BIGINT, PRIMARY KEY (k))"), 0) << S.LastError();
  for (const char16_t* row : {u"2, 5, 7", u"1, NULL, NULL", u"3, 4, 9000000000"})
    ASSERT_EQ(Run(String(u"INSERT INTO a (k, x, g) VALUES (") + row + u")"), 1) << S.LastError();
  ExpectSortedRows({
      {u"SELECT (p.x + 1) AS c FROM a p WHERE p.k = 2 UNION ALL SELECT (p.x + 1) AS c FROM a p WHERE p.k = 1",
       {"", "6"}},
      {u"SELECT p.g FROM a p WHERE p.k = 1 UNION ALL SELECT p.g FROM a p WHERE p.k > 1", {"", "7", "9000000000"}},
      {u"SELECT p.x * 2 AS c FROM a p UNION SELECT p.k - 1 AS c FROM a p", {"", "0", "1", "10", "2", "8"}},
      // The result column takes the first operand's NOT NULL column and the
      // second operand's NULLs.
      {u"SELECT p.k FROM a p WHERE p.k > 1 UNION SELECT p.x FROM a p", {"", "2", "3", "4", "5"}},
      {u"SELECT p.k AS c FROM a p WHERE p.k = 2 UNION ALL SELECT p.g AS c FROM a p WHERE p.k < 3", {"", "2", "7"}},
      {u"SELECT p.k FROM a p EXCEPT SELECT p.x FROM a p", {"1", "2", "3"}},
      {u"SELECT p.k AS c FROM a p INTERSECT SELECT p.x AS c FROM a p", {}},
  });
}

// EXCEPT and INTERSECT compare the rows of both operands in the result's
// column types: a BIGINT or DOUBLE expression against an INTEGER column.
TEST_F(SelectingTest, ExceptAndIntersectCompareOperandsOfOtherTypes) {
  ASSERT_EQ(Run(u"CREATE TABLE a (k INTEGER NOT NULL, x INTEGER, PRIMARY KEY (k))"), 0) << S.LastError();
  for (const char16_t* row : {u"2, 5", u"1, NULL", u"3, 4", u"4, 2"})
    ASSERT_EQ(Run(String(u"INSERT INTO a (k, x) VALUES (") + row + u")"), 1) << S.LastError();
  ExpectSortedRows({
      {u"SELECT p.k - 1 AS c FROM a p INTERSECT SELECT p.x FROM a p", {"2"}},
      {u"SELECT p.k - 1 AS c FROM a p INTERSECT SELECT p.k AS c FROM a p", {"1", "2", "3"}},
      {u"SELECT p.k + 1 AS c FROM a p EXCEPT SELECT p.x AS c FROM a p", {"3"}},
      {u"SELECT ABS(p.x) AS c FROM a p EXCEPT SELECT p.k AS c FROM a p", {"", "5"}},
      {u"SELECT p.x AS c FROM a p INTERSECT SELECT p.k + 1 AS c FROM a p", {"2", "4", "5"}},
      {u"SELECT p.x MOD 2 AS c FROM a p INTERSECT SELECT p.x - p.x AS c FROM a p", {"", "0"}},
      {u"SELECT p.k AS c FROM a p INTERSECT SELECT p.x AS c FROM a p", {"2", "4"}},
  });
}

// A sub-query that reads a column of an outer join's side without a
// partner sees NULL there, also for a NOT NULL column.
TEST_F(SelectingTest, SubQueriesReadNullsOfAnOuterJoinsMissingSide) {
  ASSERT_EQ(Run(u"CREATE TABLE a (k INTEGER NOT NULL, x INTEGER, PRIMARY KEY (k))"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE TABLE b (k INTEGER NOT NULL, y INTEGER, PRIMARY KEY (k))"), 0) << S.LastError();
  for (const char16_t* row : {u"2, 5", u"1, NULL", u"3, 4"})
    ASSERT_EQ(Run(String(u"INSERT INTO a (k, x) VALUES (") + row + u")"), 1) << S.LastError();
  for (const char16_t* row : {u"2, 1", u"1, NULL", u"3, 4"})
    ASSERT_EQ(Run(String(u"INSERT INTO b (k, y) VALUES (") + row + u")"), 1) << S.LastError();
  ExpectSortedRows({
      {u"SELECT q.k, p.k AS c FROM b q LEFT OUTER JOIN a p ON q.y = p.x "
       u"WHERE EXISTS (SELECT u.k FROM b u WHERE p.k IS NOT NULL)",
       {"3|3"}},
      {u"SELECT q.k, p.k AS c FROM b q LEFT OUTER JOIN a p ON q.y = p.x WHERE EXISTS (SELECT u.k FROM b u WHERE p.k IS NULL)",
       {"1|", "2|"}},
      {u"SELECT q.k FROM b q LEFT OUTER JOIN a p ON q.y = p.x WHERE NOT EXISTS (SELECT u.k FROM b u WHERE u.k < p.k)",
       {"1", "2"}},
      {u"SELECT p.k, q.k AS c FROM a p RIGHT OUTER JOIN b q ON p.k = q.y "
       u"WHERE q.k IN (SELECT u.k FROM b u WHERE u.k >= p.k)",
       {"1|2"}},
      {u"SELECT p.k, q.k AS c FROM a p RIGHT OUTER JOIN b q ON p.k = q.y "
       u"WHERE q.k NOT IN (SELECT u.k FROM b u WHERE u.k > p.k)",
       {"|1", "|3"}},
  });
}

// A correlated DISTINCT sub-query runs once per changed outer value; each
// run takes the index of the first instead of adding one.
TEST_F(SelectingTest, ACorrelatedDistinctSubQueryRunsForEveryOuterRow) {
  ASSERT_EQ(Run(u"CREATE TABLE a (k INTEGER NOT NULL, x INTEGER, PRIMARY KEY (k))"), 0) << S.LastError();
  Rows expected;
  for (int k = 1; k <= 300; ++k) {
    ASSERT_EQ(Run(u"INSERT INTO a (k, x) VALUES (" + platform::rtl::IntToStr(k) + u", " +
                  platform::rtl::IntToStr(k % 7) + u")"),
              1)
        << S.LastError();
    if (k % 7 != 0 && k % 7 <= k % 5) expected.push_back(std::to_string(k));
  }
  Rows rows = Select(u"SELECT p.k FROM a p WHERE p.x IN (SELECT DISTINCT u.x FROM a u WHERE u.x <= (p.k MOD 5) "
                     u"AND u.x > 0)");
  std::sort(rows.begin(), rows.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected);
}

TEST_F(SelectingTest, LongSharedBeginningsSortByEveryCharacter) {
  const std::string shortStem(20, 'm');
  const std::string longStem(1100, 'q');
  // An accented letter (or DEL) weighs nothing on its own under the
  // default collation: the table holding one sorts by whole comparisons.
  for (const bool accented : {false, true}) {
    SCOPED_TRACE(accented ? "accented" : "plain");
    const String table = accented ? u"lta" : u"ltp";
    ASSERT_EQ(Run(u"CREATE TABLE " + table + u" (k INTEGER NOT NULL, t VARCHAR(1200), PRIMARY KEY (k))"), 0)
        << S.LastError();
    std::vector<std::string> tails = {"b", "a", "", "ab", "a", "B", "zzzzzzzz", "zzzzzzz", "zzzzzzzza", "e", "E",
                                      "~", " ", "eeeeeeeeeeeeeeeeb", "eeeeeeeeeeeeeeeea"};
    // Texts that differ first at each of seventeen places.
    for (size_t same = 0; same <= 16; ++same) {
      tails.push_back(std::string(same, 'e') + "b");
      tails.push_back(std::string(same, 'e') + "a");
    }
    if (accented) tails.insert(tails.end(), {"\xE9", "\x7F"});
    struct TRow {
      int32_t K;
      std::string Text;
    };
    std::vector<TRow> rows;
    for (const std::string& stem : {shortStem, longStem}) {
      for (const std::string& tail : tails) rows.push_back({static_cast<int32_t>(rows.size()) + 1, stem + tail});
    }
    rows.push_back({static_cast<int32_t>(rows.size()) + 1, "abc"});
    for (const TRow& row : rows) {
      String text;
      for (const char ch : row.Text) text += static_cast<char16_t>(static_cast<uint8_t>(ch));
      ASSERT_EQ(Run(u"INSERT INTO " + table + u" (k, t) VALUES (" + platform::rtl::IntToStr(row.K) + u", '" + text +
                    u"')"),
                1)
          << S.LastError();
    }
    const TStrCmpOptions flags{scoLigatureSensitive, scoAccentSensitive};
    for (const bool descending : {false, true}) {
      SCOPED_TRACE(descending ? "DESC" : "ASC");
      std::vector<TRow> expected = rows;
      std::stable_sort(expected.begin(), expected.end(), [&](const TRow& A, const TRow& B) {
        const int c = CompareShortTextBuiltIn(A.Text, B.Text, flags);
        return descending ? c > 0 : c < 0;
      });
      Rows keys;
      for (const TRow& row : expected) keys.push_back(std::to_string(row.K));
      Rows selected = Select(u"SELECT k, t FROM " + table + u" ORDER BY t" + (descending ? u" DESC" : u""));
      for (std::string& row : selected) row = row.substr(0, row.find('|'));
      EXPECT_EQ(selected, keys);
    }
  }
}

// Rows of a table's own columns sort as the same rows with a calculated
// column beside them (which are composed and sorted entry by entry): texts
// sharing beginnings of 20 and 1,100 characters, differing only in case or
// by an accent, NULLs, integers at their limits, descending and two-level
// orders, TOP, a condition, another collation, after rows were deleted (the
// table's last records moved into the holes) and changed; the plain rows
// sorted in one run and in many small runs merged.
TEST_F(SelectingTest, PlainSortedRowsOrderAsComposedRowsDo) {
  for (const char16_t* collation : {u"", u" COLLATE Quorvel_CS_AI"}) {
    SCOPED_TRACE(StringToUtf8(collation));
    const String table = collation[0] == 0 ? String(u"pk1") : String(u"pk2");
    ASSERT_EQ(Run(u"CREATE TABLE " + table + u" (k INTEGER NOT NULL, t VARCHAR(1200)" + collation +
                  u", u VARCHAR(30), n INTEGER, PRIMARY KEY (k))"),
              0)
        << S.LastError();
    uint32_t seed = 12345;
    const auto next = [&seed](uint32_t Below) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % Below;
    };
    const std::string stems[] = {"", std::string(20, 'm'), std::string(1100, 'q'), "ninety nine thousand nine hundred "};
    const char* const words[] = {"apple", "Apple", "APPLE", "pear", "Pear", "ab", "a", "", "zz", "b c"};
    const char* const numbers[] = {"-2147483648", "2147483647", "-1", "0", "1", "NULL", "-2147483647", "2147483646"};
    for (int32_t k = 1; k <= 260; ++k) {
      std::string text = stems[next(4)];
      for (uint32_t i = next(12); i > 0; --i) text += "abAB e"[next(6)];
      const bool nullText = next(17) == 0;
      const std::string word = next(19) == 0 ? std::string("NULL") : "'" + std::string(words[next(10)]) + "'";
      const std::string number = next(3) == 0 ? std::to_string(static_cast<int32_t>(next(2000)) - 1000)
                                              : std::string(numbers[next(8)]);
      const std::string values = std::to_string(k) + ", " + (nullText ? std::string("NULL") : "'" + text + "'") +
                                 ", " + word + ", " + number;
      ASSERT_EQ(Run(u"INSERT INTO " + table + u" (k, t, u, n) VALUES (" + platform::rtl::Utf8ToString(values) + u")"),
                1)
          << S.LastError();
    }
    // Accents weigh nothing on their own under the default collation.
    ASSERT_EQ(Run(u"INSERT INTO " + table + u" (k, t, u, n) VALUES (300, 'caf\u00E9', 'caf\u00E9', 5)"), 1);
    ASSERT_EQ(Run(u"INSERT INTO " + table + u" (k, t, u, n) VALUES (301, 'cafe', 'cafe', 5)"), 1);
    const char16_t* const orders[] = {u"t",    u"t DESC", u"u",         u"u DESC, n", u"n",
                                      u"n DESC", u"u, t DESC", u"n, u", u"t, n DESC", u"n DESC, t"};
    const char16_t* const shapes[] = {u"", u" WHERE n > 0"};
    // The rows of the plain query, and of the one with a calculated column
    // (its last field dropped).
    const auto compare = [&](const String& Top, const String& Where, const String& Order) {
      SCOPED_TRACE(StringToUtf8(Top + Where + u" ORDER BY " + Order));
      const String columns = u"SELECT " + Top + u"k, t, u, n";
      TQvlSorter& sorter = S.Catalog().Services().Sorter();
      const size_t runRows = sorter.KeyRunRows;
      const Rows plain = Select(columns + u" FROM " + table + Where + u" ORDER BY " + Order);
      sorter.KeyRunRows = 3;
      const Rows merged = Select(columns + u" FROM " + table + Where + u" ORDER BY " + Order);
      sorter.KeyRunRows = runRows;
      Rows composed = Select(columns + u", k + 0 AS z FROM " + table + Where + u" ORDER BY " + Order);
      for (std::string& row : composed) row.erase(row.rfind('|'));
      EXPECT_EQ(plain, composed);
      EXPECT_EQ(merged, composed);
      EXPECT_FALSE(plain.empty());
    };
    for (const int pass : {0, 1}) {
      SCOPED_TRACE(pass == 0 ? "as inserted" : "after deletes");
      for (const char16_t* order : orders) {
        for (const char16_t* where : shapes) compare(u"", where, order);
      }
      compare(u"TOP 7 ", u"", u"u, n");
      ASSERT_GE(Run(u"DELETE FROM " + table + u" WHERE k < 40 AND n < 0"), 0) << S.LastError();
      ASSERT_GE(Run(u"UPDATE " + table + u" SET u = 'Apple', n = -2147483648 WHERE k > 200"), 0) << S.LastError();
    }
  }
}

// A sort order on the columns of an index of the one table is read along
// that index instead of sorting: the rows are those of the same table
// without indexes, sorted (equal keys and NULLs included, in both
// directions, with TOP, a condition, a range and after deletes). The index
// serves only where its levels are the order's, in its directions, and no
// range runs on another index.
TEST_F(SelectingTest, SortOrdersOnAnIndexsColumnsReadAlongIt) {
  ASSERT_EQ(Run(u"CREATE TABLE io (k INTEGER NOT NULL, b INTEGER, t VARCHAR(20), PRIMARY KEY (k))"), 0)
      << S.LastError();
  ASSERT_EQ(Run(u"CREATE TABLE iu (k INTEGER NOT NULL, b INTEGER, t VARCHAR(20))"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE INDEX iob ON io (b)"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE INDEX iot ON io (t)"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE INDEX iotb ON io (t, b)"), 0) << S.LastError();
  const char* const texts[] = {"'apple'", "'Apple'", "'pear'", "NULL", "'b'", "'APPLE'", "''"};
  std::mt19937 random(31);
  std::vector<int32_t> keys(120);
  std::iota(keys.begin(), keys.end(), 1);
  std::shuffle(keys.begin(), keys.end(), random);
  for (const int32_t k : keys) {
    const std::string b = k % 7 == 0 ? std::string("NULL") : std::to_string(static_cast<int32_t>(random() % 9) - 4);
    const std::string values = std::to_string(k) + ", " + b + ", " + texts[random() % 7];
    for (const char16_t* table : {u"io", u"iu"})
      ASSERT_EQ(Run(String(u"INSERT INTO ") + table + u" (k, b, t) VALUES (" + platform::rtl::Utf8ToString(values) +
                    u")"),
                1)
          << S.LastError();
  }
  // The unindexed table's text has its conditions on calculations: a
  // condition on a column would give it a temporary index.
  struct TCase {
    const char16_t* Select;
    const char16_t* Rest;
    const char16_t* UnindexedRest;
    bool AlongIndex;
  };
  const TCase cases[] = {
      {u"SELECT k, b, t FROM ", u" ORDER BY k", nullptr, true},
      {u"SELECT k, b, t FROM ", u" ORDER BY b", nullptr, true},
      {u"SELECT t, k FROM ", u" ORDER BY t", nullptr, true},
      {u"SELECT t, b, k FROM ", u" ORDER BY t, b", nullptr, true},
      {u"SELECT TOP 9 b, k FROM ", u" ORDER BY b", nullptr, true},
      {u"SELECT k, b FROM ", u" WHERE b + 0 > 0 ORDER BY b", nullptr, true},
      {u"SELECT k, b FROM ", u" WHERE k > 50 ORDER BY k", u" WHERE k + 0 > 50 ORDER BY k", true},
      {u"SELECT k, b FROM ", u" WHERE b > 0 ORDER BY b", u" WHERE b + 0 > 0 ORDER BY b", true},
      {u"SELECT k, b FROM ", u" WHERE k > 50 ORDER BY b", u" WHERE k + 0 > 50 ORDER BY b", false},
      {u"SELECT k, b, t FROM ", u" ORDER BY b DESC", nullptr, false},
      {u"SELECT k, b, t FROM ", u" ORDER BY t, b DESC", nullptr, false},
      {u"SELECT k, b, t FROM ", u" ORDER BY b, k", nullptr, false},
      {u"SELECT k, b + 1 AS c FROM ", u" ORDER BY c", nullptr, false},
  };
  // Whether the last select read its rows along an index, unknown (-1)
  // when its result is not a result set.
  const auto alongIndex = [&](const String& Sql, Rows& Selected) {
    TQvlStatement statement(&S.Catalog());
    int32_t rc = statement.SetText(Sql);
    if (rc >= 0) rc = statement.Prepare();
    if (rc >= 0) rc = statement.Execute();
    if (rc < 0) {
      Selected = {"error " + std::to_string(rc) + ": " + S.LastError()};
      return -1;
    }
    TQvlRelation* relation = S.Catalog().GetRelation(statement.ResultRltnIdx());
    Selected = RowsOf(relation);
    auto* result = dynamic_cast<TQvlResultSet*>(relation);
    const int along = result == nullptr ? -1 : result->RowsInSortOrder() ? 1 : 0;
    statement.Unprepare();
    return along;
  };
  for (const int pass : {0, 1}) {
    SCOPED_TRACE(pass == 0 ? "as inserted" : "after deletes");
    for (const TCase& c : cases) {
      SCOPED_TRACE(StringToUtf8(String(c.Select) + u"io" + c.Rest));
      Rows sorted;
      EXPECT_EQ(alongIndex(String(c.Select) + u"iu" + (c.UnindexedRest ? c.UnindexedRest : c.Rest), sorted), 0);
      Rows read;
      EXPECT_EQ(alongIndex(String(c.Select) + u"io" + c.Rest, read), c.AlongIndex ? 1 : 0);
      // Sorted rows of a range keep equal keys in the range's order.
      if (c.UnindexedRest != nullptr && !c.AlongIndex) {
        std::sort(read.begin(), read.end());
        std::sort(sorted.begin(), sorted.end());
      }
      EXPECT_EQ(read, sorted);
      EXPECT_FALSE(read.empty());
    }
    for (const char16_t* table : {u"io", u"iu"})
      ASSERT_GE(Run(String(u"DELETE FROM ") + table + u" WHERE k < 30 OR b = 2"), 0) << S.LastError();
  }
}

// Joins whose inner side is reached through a key range per outer row: a
// range on one key of a unique index ends after its entry; a non-unique
// index or a range over the leading level only goes on to every entry.
class JoinReadPathsTest : public SelectingTest {
 protected:
  void SetUp() override {
    SqlDatabaseTest::SetUp();
    const char16_t* const statements[] = {
        u"CREATE TABLE P (a INTEGER NOT NULL, c VARCHAR(10), PRIMARY KEY (a))",
        u"CREATE TABLE D (k INTEGER, v VARCHAR(10))",
        u"CREATE INDEX dk ON D (k)",
        u"CREATE TABLE M (x INTEGER NOT NULL, y INTEGER NOT NULL, PRIMARY KEY (x, y))",
        u"INSERT INTO P (a, c) VALUES (1, 'p1')",
        u"INSERT INTO P (a, c) VALUES (2, 'p2')",
        u"INSERT INTO P (a, c) VALUES (3, 'p3')",
        u"INSERT INTO D (k, v) VALUES (2, 'd2a')",
        u"INSERT INTO D (k, v) VALUES (2, 'd2b')",
        u"INSERT INTO D (k, v) VALUES (3, 'd3')",
        u"INSERT INTO D (k, v) VALUES (4, 'd4')",
        u"INSERT INTO D (k, v) VALUES (NULL, 'dn')",
        u"INSERT INTO M (x, y) VALUES (1, 10)",
        u"INSERT INTO M (x, y) VALUES (1, 11)",
        u"INSERT INTO M (x, y) VALUES (3, 30)",
    };
    for (const char16_t* sql : statements) ASSERT_GE(Run(sql), 0) << StringToUtf8(sql) << ": " << S.LastError();
  }
  // The rows of a query, sorted.
  Rows Select(const String& Sql) {
    Rows rows = SelectingTest::Select(Sql);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The rows of an executed statement's result as they read now, sorted.
  Rows SortedResult(TQvlStatement& Statement) {
    Rows rows = RowsOf(S.Catalog().GetRelation(Statement.ResultRltnIdx()));
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(JoinReadPathsTest, KeyRangesOfUniqueAndRepeatedKeysFindEveryPartner) {
  struct Case {
    const char16_t* Sql;
    Rows Expected;
  };
  const Case cases[] = {
      // The primary key: one partner at most.
      {u"SELECT d.v, p.c FROM D d INNER JOIN P p ON d.k = p.a", {"d2a|p2", "d2b|p2", "d3|p3"}},
      {u"SELECT d.v, p.c FROM D d LEFT OUTER JOIN P p ON d.k = p.a", {"d2a|p2", "d2b|p2", "d3|p3", "d4|", "dn|"}},
      {u"SELECT d.v, p.c FROM D d INNER JOIN P p ON d.k = p.a WHERE p.c <> 'p2'", {"d3|p3"}},
      // Integer comparisons read from either side's record, rows without
      // a partner and NULL keys among them.
      {u"SELECT d.v, p.c FROM D d INNER JOIN P p ON d.k = p.a WHERE p.a < 3", {"d2a|p2", "d2b|p2"}},
      {u"SELECT d.v, p.c FROM D d LEFT OUTER JOIN P p ON d.k = p.a WHERE d.k >= 3", {"d3|p3", "d4|"}},
      {u"SELECT d.v, p.c FROM D d LEFT OUTER JOIN P p ON d.k = p.a WHERE d.k <> 2", {"d3|p3", "d4|"}},
      {u"SELECT p.c, d.v FROM P p LEFT OUTER JOIN D d ON p.a = d.k WHERE d.k > 1", {"p2|d2a", "p2|d2b", "p3|d3"}},
      // A row without a partner shows NULL for every column of the missing
      // side, also for a NOT NULL column, in the condition and in results.
      {u"SELECT d.v, p.c FROM D d LEFT OUTER JOIN P p ON d.k = p.a WHERE p.a < 3", {"d2a|p2", "d2b|p2"}},
      {u"SELECT d.v, p.c FROM D d LEFT OUTER JOIN P p ON d.k = p.a WHERE p.a + 0 < 3", {"d2a|p2", "d2b|p2"}},
      {u"SELECT d.v, p.c FROM D d LEFT OUTER JOIN P p ON d.k = p.a WHERE p.a IS NULL", {"d4|", "dn|"}},
      {u"SELECT d.v, p.a FROM D d LEFT OUTER JOIN P p ON d.k = p.a WHERE p.c IS NULL", {"d4|", "dn|"}},
      {u"SELECT d.v, p.a + 1 FROM D d LEFT OUTER JOIN P p ON d.k = p.a", {"d2a|3", "d2b|3", "d3|4", "d4|", "dn|"}},
      {u"SELECT p.c, m.y FROM P p LEFT OUTER JOIN M m ON p.a = m.x WHERE m.y < 20", {"p1|10", "p1|11"}},
      {u"SELECT m.y, p.c FROM M m RIGHT OUTER JOIN P p ON m.x = p.a WHERE m.x IS NULL", {"|p2"}},
      // A repeated key: every partner.
      {u"SELECT p.c, d.v FROM P p INNER JOIN D d ON p.a = d.k", {"p2|d2a", "p2|d2b", "p3|d3"}},
      {u"SELECT p.c, d.v FROM P p LEFT OUTER JOIN D d ON p.a = d.k", {"p1|", "p2|d2a", "p2|d2b", "p3|d3"}},
      // A unique key of two levels bound on the first only.
      {u"SELECT p.c, m.y FROM P p INNER JOIN M m ON p.a = m.x", {"p1|10", "p1|11", "p3|30"}},
      {u"SELECT p.c, m.y FROM P p LEFT OUTER JOIN M m ON p.a = m.x", {"p1|10", "p1|11", "p2|", "p3|30"}},
      // Bound on both levels: one entry each.
      {u"SELECT m.x, m.y FROM M m INNER JOIN M n ON m.x = n.x AND m.y = n.y", {"1|10", "1|11", "3|30"}},
      // Filters of a chain's tables, a NULL key among the rows they test.
      {u"SELECT d.v, p.c FROM D d, P p WHERE d.k <> 2 AND p.a = 1", {"d3|p1", "d4|p1"}},
      {u"SELECT d.v, p.c, m.y FROM D d INNER JOIN P p ON d.k = p.a INNER JOIN M m ON m.x = p.a WHERE d.k < 4",
       {"d3|p3|30"}},
      // Point reads of a unique key.
      {u"SELECT c FROM P WHERE a = 2", {"p2"}},
      {u"SELECT c FROM P WHERE a = 7", {}},
      {u"SELECT y FROM M WHERE x = 1 AND y = 11", {"11"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Select(c.Sql), c.Expected);
  }
}

// The inner key is copied from the outer row only for integer columns of
// one type, and the ON equality is skipped only when it is that one
// comparison: other types, NULLs, further ON terms and expressions take the
// general path and give the same rows.
TEST_F(JoinReadPathsTest, CopiedJoinKeysKeepTheRowsOfEveryOtherShape) {
  const char16_t* const statements[] = {
      u"CREATE TABLE S (s SMALLINT, w VARCHAR(10))",
      u"CREATE TABLE B (g BIGINT NOT NULL, w VARCHAR(10))",
      u"CREATE TABLE T (n VARCHAR(10) NOT NULL, z INTEGER, PRIMARY KEY (n))",
      u"CREATE TABLE U (n VARCHAR(10))",
      u"INSERT INTO S (s, w) VALUES (1, 's1')",
      u"INSERT INTO S (s, w) VALUES (3, 's3')",
      u"INSERT INTO S (s, w) VALUES (NULL, 'sn')",
      u"INSERT INTO B (g, w) VALUES (2, 'b2')",
      u"INSERT INTO B (g, w) VALUES (5, 'b5')",
      u"INSERT INTO T (n, z) VALUES ('x', 1)",
      u"INSERT INTO T (n, z) VALUES ('y', 2)",
      u"INSERT INTO U (n) VALUES ('x')",
      u"INSERT INTO U (n) VALUES ('q')",
  };
  for (const char16_t* sql : statements) ASSERT_GE(Run(sql), 0) << StringToUtf8(sql) << ": " << S.LastError();
  struct Case {
    const char16_t* Sql;
    Rows Expected;
  };
  const Case cases[] = {
      // Integer columns of other types than the key's.
      {u"SELECT s.w, p.c FROM S s INNER JOIN P p ON s.s = p.a", {"s1|p1", "s3|p3"}},
      {u"SELECT s.w, p.c FROM S s LEFT OUTER JOIN P p ON s.s = p.a", {"s1|p1", "s3|p3", "sn|"}},
      {u"SELECT b.w, p.c FROM B b LEFT OUTER JOIN P p ON b.g = p.a", {"b2|p2", "b5|"}},
      // Integer columns that hold no NULL read into result columns that may.
      {u"SELECT b.g, p.a FROM B b LEFT OUTER JOIN P p ON b.g = p.a", {"2|2", "5|"}},
      {u"SELECT p.a, b.g FROM P p LEFT OUTER JOIN B b ON p.a = b.g", {"1|", "2|2", "3|"}},
      // The ON condition holds more than the key's equality.
      {u"SELECT d.v, p.c FROM D d INNER JOIN P p ON d.k = p.a AND p.c <> 'p2'", {"d3|p3"}},
      {u"SELECT d.v, p.c FROM D d LEFT OUTER JOIN P p ON d.k = p.a AND p.c <> 'p2'",
       {"d2a|", "d2b|", "d3|p3", "d4|", "dn|"}},
      {u"SELECT d.v, p.c FROM D d INNER JOIN P p ON d.k = p.a OR p.a = 1",
       {"d2a|p1", "d2a|p2", "d2b|p1", "d2b|p2", "d3|p1", "d3|p3", "d4|p1", "dn|p1"}},
      {u"SELECT d.v, p.c FROM D d INNER JOIN P p ON d.k + 0 = p.a", {"d2a|p2", "d2b|p2", "d3|p3"}},
      // The equality written the other way round, a WHERE on the inner side
      // and a second join.
      {u"SELECT d.v, p.c FROM D d INNER JOIN P p ON p.a = d.k", {"d2a|p2", "d2b|p2", "d3|p3"}},
      {u"SELECT d.v, p.c FROM D d INNER JOIN P p ON d.k = p.a WHERE p.a > 2", {"d3|p3"}},
      {u"SELECT d.v, p.c, m.y FROM D d INNER JOIN P p ON d.k = p.a INNER JOIN M m ON p.a = m.x", {"d3|p3|30"}},
      {u"SELECT d.v, p.c FROM P p RIGHT OUTER JOIN D d ON d.k = p.a", {"d2a|p2", "d2b|p2", "d3|p3", "d4|", "dn|"}},
      // Text keys.
      {u"SELECT u.n, t.z FROM U u INNER JOIN T t ON u.n = t.n", {"x|1"}},
      {u"SELECT u.n, t.z FROM U u LEFT OUTER JOIN T t ON u.n = t.n", {"q|", "x|1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Select(c.Sql), c.Expected);
  }
}

// Inner keys searched over index trees of several levels: negative and
// missing keys, keys beyond the last entry, repeated keys of a plain index,
// NULLs, a WHERE on either side and a two-level key bound whole give the
// rows a nested comparison of every pair gives.
TEST_F(JoinReadPathsTest, SearchedKeysOfDeepIndexesFindEveryPartner) {
  ASSERT_EQ(Run(u"CREATE TABLE Q (a INTEGER NOT NULL, b INTEGER NOT NULL, c INTEGER, PRIMARY KEY (a))"), 0)
      << S.LastError();
  ASSERT_EQ(Run(u"CREATE TABLE R (k INTEGER, j INTEGER, w INTEGER)"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE INDEX rk ON R (k)"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE INDEX rkj ON Q (b, a)"), 0) << S.LastError();
  struct TRow {
    int32_t K;
    bool Null;
    int32_t W;
  };
  std::vector<int32_t> keys;
  for (int32_t i = 0; i < 700; ++i) {
    const int32_t a = (i * 37) % 1400 - 700;
    keys.push_back(a);
    const String values = platform::rtl::IntToStr(a) + u", " + platform::rtl::IntToStr(a % 7) + u", " +
                          platform::rtl::IntToStr(i);
    ASSERT_EQ(Run(u"INSERT INTO Q (a, b, c) VALUES (" + values + u")"), 1) << S.LastError();
  }
  std::vector<TRow> rows;
  for (int32_t i = 0; i < 300; ++i) {
    const TRow row{(i * 53) % 1600 - 800, i % 29 == 0, i};
    rows.push_back(row);
    const String k = row.Null ? String(u"NULL") : platform::rtl::IntToStr(row.K);
    ASSERT_EQ(Run(u"INSERT INTO R (k, j, w) VALUES (" + k + u", " + platform::rtl::IntToStr(row.K % 7) + u", " +
                  platform::rtl::IntToStr(i) + u")"),
              1)
        << S.LastError();
  }
  const auto stored = [&](int32_t K) { return std::find(keys.begin(), keys.end(), K) != keys.end(); };
  const auto text = [](int32_t V) { return std::to_string(V); };
  Rows inner;
  Rows left;
  Rows whereInner;
  Rows byTwoLevels;
  Rows repeated;
  for (const TRow& row : rows) {
    const bool partner = !row.Null && stored(row.K);
    if (partner) {
      inner.push_back(text(row.W) + "|" + text(row.K));
      if (row.K > 100) whereInner.push_back(text(row.W) + "|" + text(row.K));
      byTwoLevels.push_back(text(row.W) + "|" + text(row.K));
    }
    left.push_back(text(row.W) + "|" + (partner ? text(row.K) : ""));
  }
  for (const int32_t a : keys) {
    for (const TRow& row : rows)
      if (!row.Null && row.K == a) repeated.push_back(text(a) + "|" + text(row.W));
  }
  std::sort(inner.begin(), inner.end());
  std::sort(left.begin(), left.end());
  std::sort(whereInner.begin(), whereInner.end());
  std::sort(byTwoLevels.begin(), byTwoLevels.end());
  std::sort(repeated.begin(), repeated.end());
  EXPECT_EQ(Select(u"SELECT r.w, q.a FROM R r INNER JOIN Q q ON r.k = q.a"), inner);
  EXPECT_EQ(Select(u"SELECT r.w, q.a FROM R r LEFT OUTER JOIN Q q ON r.k = q.a"), left);
  EXPECT_EQ(Select(u"SELECT r.w, q.a FROM R r INNER JOIN Q q ON r.k = q.a WHERE q.a > 100"), whereInner);
  EXPECT_EQ(Select(u"SELECT r.w, q.a FROM R r INNER JOIN Q q ON r.j = q.b AND r.k = q.a"), byTwoLevels);
  EXPECT_EQ(Select(u"SELECT q.a, r.w FROM Q q INNER JOIN R r ON q.a = r.k"), repeated);
}

// A prepared join run again reads the keys and partners as they are now.
TEST_F(JoinReadPathsTest, ARepeatedJoinSeesChangedKeysAndPartners) {
  TQvlStatement statement(&S.Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT d.v, p.c FROM D d LEFT OUTER JOIN P p ON d.k = p.a"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
  const auto rows = [&] { return SortedResult(statement); };
  ASSERT_GE(statement.Execute(), 0) << S.LastError();
  EXPECT_EQ(rows(), (Rows{"d2a|p2", "d2b|p2", "d3|p3", "d4|", "dn|"}));
  ASSERT_EQ(Run(u"INSERT INTO P (a, c) VALUES (4, 'p4')"), 1) << S.LastError();
  ASSERT_EQ(Run(u"UPDATE D SET k = 1 WHERE v = 'd3'"), 1) << S.LastError();
  ASSERT_EQ(Run(u"UPDATE D SET k = NULL WHERE v = 'd2b'"), 1) << S.LastError();
  ASSERT_GE(statement.Execute(), 0) << S.LastError();
  EXPECT_EQ(rows(), (Rows{"d2a|p2", "d2b|", "d3|p1", "d4|p4", "dn|"}));
  statement.Unprepare();
}

// A join by one integer key per outer row whose WHERE compares outer
// integer columns with fixed values runs as one pass over the outer rows;
// the same query with a WHERE that pass cannot test in place (a column plus
// 0) runs through the plan. Over random keys with NULLs on both sides,
// missing and repeated partners, negative keys, the integer limits and
// deleted rows, with parameters rebound between runs, both give the same
// rows in the same order. Other shapes keep the plan's pass.
TEST_F(JoinReadPathsTest, KeyJoinPassGivesThePlansRows) {
  ASSERT_EQ(Run(u"CREATE TABLE O (id INTEGER NOT NULL, k INTEGER, m INTEGER NOT NULL, b INTEGER)"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE TABLE I (a INTEGER NOT NULL, c VARCHAR(12), b INTEGER, PRIMARY KEY (a))"), 0)
      << S.LastError();
  ASSERT_EQ(Run(u"CREATE TABLE N (x INTEGER, c VARCHAR(12))"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE INDEX nx ON N (x)"), 0) << S.LastError();
  std::mt19937 random(4711);
  const auto pick = [&](int32_t Lo, int32_t Hi) { return std::uniform_int_distribution<int32_t>(Lo, Hi)(random); };
  const auto key = [&](bool Nullable) -> String {
    switch (pick(Nullable ? 0 : 1, 12)) {
      case 0: return u"NULL";
      case 1: return u"2147483647";
      case 2: return u"-2147483648";
      default: return platform::rtl::IntToStr(pick(-30, 30));
    }
  };
  for (int32_t i = 0; i < 400; ++i) {
    const String b = pick(0, 9) == 0 ? String(u"NULL") : platform::rtl::IntToStr(pick(-50, 50));
    ASSERT_EQ(Run(u"INSERT INTO O (id, k, m, b) VALUES (" + platform::rtl::IntToStr(i) + u", " + key(true) + u", " +
                  key(false) + u", " + b + u")"),
              1)
        << S.LastError();
  }
  for (int32_t a : {-2147483647 - 1, 2147483647}) {
    ASSERT_EQ(Run(u"INSERT INTO I (a, c) VALUES (" + platform::rtl::IntToStr(a) + u", 'lim')"), 1) << S.LastError();
  }
  // b: a column outside the key, NULL in every third row.
  for (int32_t a = -30; a <= 30; a += 2) {
    const String b = a % 3 == 0 ? String(u"NULL") : platform::rtl::IntToStr(a % 7);
    ASSERT_EQ(Run(u"INSERT INTO I (a, c, b) VALUES (" + platform::rtl::IntToStr(a) + u", 'i" +
                  platform::rtl::IntToStr(a) + u"', " + b + u")"),
              1)
        << S.LastError();
  }
  for (int32_t i = 0; i < 150; ++i) {
    ASSERT_EQ(Run(u"INSERT INTO N (x, c) VALUES (" + key(true) + u", 'n" + platform::rtl::IntToStr(i) + u"')"), 1)
        << S.LastError();
  }
  // An outer table read along a range of its key, its rows stored in
  // another order than the key's, and few join keys met by many rows.
  ASSERT_EQ(Run(u"CREATE TABLE R (id INTEGER NOT NULL, k INTEGER, b INTEGER, PRIMARY KEY (id))"), 0) << S.LastError();
  std::vector<int32_t> ids(400);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>(i) - 200;
  std::shuffle(ids.begin(), ids.end(), random);
  for (const int32_t id : ids) {
    ASSERT_EQ(Run(u"INSERT INTO R (id, k, b) VALUES (" + platform::rtl::IntToStr(id) + u", " + key(true) + u", " +
                  platform::rtl::IntToStr(pick(-50, 50)) + u")"),
              1)
        << S.LastError();
  }
  // Keys of other integer types and of several columns: an outer table Q,
  // inner tables with SMALLINT and BIGINT indexes (W), indexes of two
  // INTEGER levels and of a descending INTEGER and a SMALLINT level (V),
  // and a primary key of an INTEGER and a BIGINT (U). Few values, so that
  // most outer rows meet partners.
  for (const char16_t* sql : {u"CREATE TABLE Q (id INTEGER NOT NULL, s SMALLINT, g BIGINT, u INTEGER, v INTEGER, b INTEGER)",
                              u"CREATE TABLE W (s SMALLINT, g BIGINT, c VARCHAR(12))", u"CREATE INDEX ws ON W (s)",
                              u"CREATE INDEX wg ON W (g)",
                              u"CREATE TABLE V (u INTEGER, v INTEGER, s SMALLINT, c VARCHAR(12))",
                              u"CREATE INDEX vuv ON V (u, v)", u"CREATE INDEX vvs ON V (v DESC, s)",
                              u"CREATE TABLE U (u INTEGER NOT NULL, g BIGINT NOT NULL, c VARCHAR(12), PRIMARY KEY (u, g))"}) {
    ASSERT_EQ(Run(sql), 0) << StringToUtf8(sql) << ": " << S.LastError();
  }
  const auto small = [&](const char16_t* Low, const char16_t* High) -> String {
    switch (pick(0, 12)) {
      case 0: return u"NULL";
      case 1: return Low;
      case 2: return High;
      default: return platform::rtl::IntToStr(pick(-4, 4));
    }
  };
  const auto keys = [&] {
    return small(u"-32768", u"32767") + u", " + small(u"-8000000000", u"8000000000") + u", " +
           small(u"-2147483648", u"2147483647") + u", " + small(u"-2147483648", u"2147483647");
  };
  for (int32_t i = 0; i < 300; ++i) {
    ASSERT_EQ(Run(u"INSERT INTO Q (id, s, g, u, v, b) VALUES (" + platform::rtl::IntToStr(i) + u", " + keys() + u", " +
                  platform::rtl::IntToStr(pick(-50, 50)) + u")"),
              1)
        << S.LastError();
  }
  for (int32_t i = 0; i < 120; ++i) {
    const String tag = u", 'w" + platform::rtl::IntToStr(i) + u"')";
    const String k = keys();
    const size_t cut = k.find(u", ", k.find(u", ") + 2);
    ASSERT_EQ(Run(u"INSERT INTO W (s, g, c) VALUES (" + k.substr(0, cut) + tag), 1) << S.LastError();
    const String uv = k.substr(cut + 2);
    ASSERT_EQ(Run(u"INSERT INTO V (u, v, s, c) VALUES (" + uv + u", " + small(u"-32768", u"32767") + tag), 1)
        << S.LastError();
  }
  for (int32_t u = -4; u <= 4; ++u) {
    for (const int64_t g : {int64_t{-8000000000}, int64_t{-3}, int64_t{-1}, int64_t{0}, int64_t{2}, int64_t{4},
                            int64_t{8000000000}}) {
      if ((u + g) % 5 == 0) continue;
      ASSERT_EQ(Run(u"INSERT INTO U (u, g, c) VALUES (" + platform::rtl::IntToStr(u) + u", " +
                    platform::rtl::IntToStr(g) + u", 'u" + platform::rtl::IntToStr(u) + u"')"),
                1)
          << S.LastError();
    }
  }
  // Keys of other types: texts (short and long, in the default and in a
  // case-sensitive collation, a NOT NULL key column joined to a nullable
  // one), dates, times of day, timestamps and floats. The texts differ in
  // case, accents and trailing blanks, so that many are equal only under
  // their collation.
  for (const char16_t* sql :
       {u"CREATE TABLE TX (id INTEGER NOT NULL, t VARCHAR(12), l VARCHAR(100), s VARCHAR(12) COLLATE Quorvel_CS_AI, "
        u"d DATE, h TIME, e TIMESTAMP, f FLOAT, b INTEGER)",
        u"CREATE TABLE TY (t VARCHAR(12), l VARCHAR(100), s VARCHAR(12) COLLATE Quorvel_CS_AI, d DATE, h TIME, "
        u"e TIMESTAMP, f FLOAT, n VARCHAR(12) NOT NULL, c VARCHAR(12))",
        u"CREATE INDEX tyt ON TY (t)", u"CREATE INDEX tyl ON TY (l)", u"CREATE INDEX tys ON TY (s)",
        u"CREATE INDEX tyd ON TY (d DESC, t)", u"CREATE INDEX tyh ON TY (h)", u"CREATE INDEX tye ON TY (e)",
        u"CREATE INDEX tyf ON TY (f)", u"CREATE INDEX tyn ON TY (n)"}) {
    ASSERT_EQ(Run(sql), 0) << StringToUtf8(sql) << ": " << S.LastError();
  }
  const char16_t* const texts[] = {u"'abc'", u"'ABC'", u"'Abc'", u"'ab'", u"'ab '", u"'caf\u00E9'", u"'cafe'",
                                   u"'CAF\u00C9'", u"''", u"'zz'", u"'Zz'", u"'stra\u00DFe'", u"'strasse'"};
  const auto text = [&](bool Nullable) -> String {
    const int32_t at = pick(Nullable ? -1 : 0, static_cast<int32_t>(std::size(texts)) - 1);
    return at < 0 ? String(u"NULL") : String(texts[at]);
  };
  const auto longText = [&]() -> String {
    if (pick(0, 9) == 0) return u"NULL";
    String t = text(false);
    return t.size() > 2 ? t.substr(0, t.size() - 1) + u" and a text of some sixty characters, made longer'" : t;
  };
  const auto typed = [&](const char16_t* Kind, std::initializer_list<const char16_t*> Values) -> String {
    const int32_t at = pick(-1, static_cast<int32_t>(Values.size()) - 1);
    return at < 0 ? String(u"NULL") : String(Kind) + u" '" + Values.begin()[at] + u"'";
  };
  const auto otherKeys = [&] {
    return text(true) + u", " + longText() + u", " + text(true) + u", " +
           typed(u"DATE", {u"2023-01-05", u"1999-12-31", u"2024-02-29"}) + u", " +
           typed(u"TIME", {u"07:08:09", u"23:59:59", u"00:00:00"}) + u", " +
           typed(u"TIMESTAMP", {u"2023-03-15 13:45:30", u"2023-03-15 13:45:31", u"1970-01-01 00:00:00"}) + u", " +
           String(pick(0, 6) == 0 ? u"NULL" : pick(0, 1) == 0 ? u"0.5" : pick(0, 1) == 0 ? u"-1.25" : u"3");
  };
  for (int32_t i = 0; i < 300; ++i) {
    ASSERT_EQ(Run(u"INSERT INTO TX (id, t, l, s, d, h, e, f, b) VALUES (" + platform::rtl::IntToStr(i) + u", " +
                  otherKeys() + u", " + platform::rtl::IntToStr(pick(-50, 50)) + u")"),
              1)
        << S.LastError();
  }
  for (int32_t i = 0; i < 120; ++i) {
    ASSERT_EQ(Run(u"INSERT INTO TY (t, l, s, d, h, e, f, n, c) VALUES (" + otherKeys() + u", " + text(false) +
                  u", 'y" + platform::rtl::IntToStr(i) + u"')"),
              1)
        << S.LastError();
  }
  ASSERT_GT(Run(u"DELETE FROM O WHERE id >= 100 AND id < 130"), 0) << S.LastError();
  ASSERT_GT(Run(u"DELETE FROM I WHERE a >= 10 AND a < 16"), 0) << S.LastError();
  ASSERT_GT(Run(u"DELETE FROM N WHERE x = 4 OR x = -6"), 0) << S.LastError();

  // The rows of Sql for each run of values of :p and :q (sorted unless
  // Ordered: a WHERE the plan can narrow by an index reads the outer rows
  // in another order), and whether the plan delivered none of them itself
  // (the pass made them).
  struct TRuns {
    std::vector<Rows> Results;
    bool Passed = true;
  };
  const auto runs = [&](const String& Sql, const std::vector<std::pair<int32_t, int32_t>>& Values,
                        bool Ordered = false) {
    TRuns result;
    TQvlStatement statement(&S.Catalog());
    EXPECT_EQ(statement.SetText(Sql), 0);
    const bool two = Sql.find(u":q") != String::npos;
    if (Sql.find(u":p") != String::npos) {
      EXPECT_EQ(statement.AddParameter(u"p", 0, 0), 0);
    }
    if (two) {
      EXPECT_EQ(statement.AddParameter(u"q", 0, 0), 0);
    }
    if (statement.Prepare() < 0) return TRuns{{{"error: " + S.LastError()}}, false};
    for (const auto& [p, q] : Values) {
      if (Sql.find(u":p") != String::npos) {
        const String text = platform::rtl::IntToStr(p);
        EXPECT_EQ(statement.SetParamValue(u"p", text.c_str(), static_cast<int32_t>(text.size())), 0);
      }
      if (two) {
        const String text = platform::rtl::IntToStr(q);
        EXPECT_EQ(statement.SetParamValue(u"q", text.c_str(), static_cast<int32_t>(text.size())), 0);
      }
      if (statement.Execute() < 0) {
        result.Results.push_back({"error: " + S.LastError()});
        continue;
      }
      result.Results.push_back(RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx())));
      if (!Ordered) std::sort(result.Results.back().begin(), result.Results.back().end());
      auto* query = dynamic_cast<TQvlQuery*>(statement.Commands().GetCommand(0));
      if (query == nullptr || query->QueryPlan() == nullptr || query->QueryPlan()->RowAccessCount() != 0)
        result.Passed = false;
    }
    statement.Unprepare();
    return result;
  };
  const std::vector<std::pair<int32_t, int32_t>> values{{-1000, 1000}, {0, 20}, {1000, -1000}, {-20, 0}, {-1000, 1000}};
  struct Case {
    const char16_t* Fast;
    const char16_t* General;
  };
  const Case cases[] = {
      {u"SELECT o.id, i.c FROM O o INNER JOIN I i ON o.m = i.a WHERE o.b < :p",
       u"SELECT o.id, i.c FROM O o INNER JOIN I i ON o.m = i.a WHERE o.b + 0 < :p"},
      {u"SELECT o.id, i.c, i.a FROM O o LEFT OUTER JOIN I i ON o.m = i.a WHERE o.b < :p",
       u"SELECT o.id, i.c, i.a FROM O o LEFT OUTER JOIN I i ON o.m = i.a WHERE o.b + 0 < :p"},
      {u"SELECT i.c, o.id FROM O o INNER JOIN I i ON i.a = o.m WHERE o.b >= :p AND o.b < :q AND o.id <> 7",
       u"SELECT i.c, o.id FROM O o INNER JOIN I i ON i.a = o.m WHERE o.b + 0 >= :p AND o.b < :q AND o.id <> 7"},
      {u"SELECT o.id, n.c, n.x FROM O o INNER JOIN N n ON o.k = n.x WHERE o.b > :p",
       u"SELECT o.id, n.c, n.x FROM O o INNER JOIN N n ON o.k = n.x WHERE o.b + 0 > :p"},
      {u"SELECT o.id, o.k, n.c FROM O o LEFT OUTER JOIN N n ON o.k = n.x WHERE o.b <= :p OR o.b IS NULL",
       u"SELECT o.id, o.k, n.c FROM O o LEFT OUTER JOIN N n ON o.k = n.x WHERE o.b + 0 <= :p OR o.b IS NULL"},
      {u"SELECT o.id, n.c FROM O o LEFT OUTER JOIN N n ON o.k = n.x WHERE o.b <> :p",
       u"SELECT o.id, n.c FROM O o LEFT OUTER JOIN N n ON o.k = n.x WHERE o.b + 0 <> :p"},
      {u"SELECT o.id, n.c FROM O o LEFT OUTER JOIN N n ON o.k = n.x",
       u"SELECT o.id, n.c FROM O o LEFT OUTER JOIN N n ON o.k = n.x WHERE 0 = 0"},
      // A nullable outer column joined to a key column without NULLs.
      {u"SELECT o.id, o.k, i.c FROM O o INNER JOIN I i ON o.k = i.a WHERE o.b < :p",
       u"SELECT o.id, o.k, i.c FROM O o INNER JOIN I i ON o.k = i.a WHERE o.b + 0 < :p"},
      {u"SELECT o.id, o.k, i.c FROM O o LEFT OUTER JOIN I i ON i.a = o.k WHERE o.b >= :p",
       u"SELECT o.id, o.k, i.c FROM O o LEFT OUTER JOIN I i ON i.a = o.k WHERE o.b + 0 >= :p"},
      // An outer column without NULLs joined to a key column that admits them.
      {u"SELECT o.id, o.m, n.c FROM O o INNER JOIN N n ON o.m = n.x WHERE o.b < :p",
       u"SELECT o.id, o.m, n.c FROM O o INNER JOIN N n ON o.m = n.x WHERE o.b + 0 < :p"},
      {u"SELECT o.id, n.c, n.x FROM O o LEFT OUTER JOIN N n ON n.x = o.m WHERE o.b >= :p",
       u"SELECT o.id, n.c, n.x FROM O o LEFT OUTER JOIN N n ON n.x = o.m WHERE o.b + 0 >= :p"},
      // A right join is a left one the other way round; a WHERE on the
      // relation the plan reads first makes it the outer one.
      {u"SELECT o.id, i.c FROM I i RIGHT OUTER JOIN O o ON o.m = i.a",
       u"SELECT o.id, i.c FROM I i RIGHT OUTER JOIN O o ON o.m = i.a WHERE 0 = 0"},
      {u"SELECT o.id, i.c FROM O o INNER JOIN I i ON o.m = i.a WHERE i.a > :p",
       u"SELECT o.id, i.c FROM O o INNER JOIN I i ON o.m = i.a WHERE i.a + 0 > :p"},
      // The outer rows along a key range of R.
      {u"SELECT r.id, i.c FROM R r INNER JOIN I i ON r.k = i.a WHERE r.id < :p",
       u"SELECT r.id, i.c FROM R r INNER JOIN I i ON r.k = i.a WHERE r.id + 0 < :p"},
      {u"SELECT r.id, r.k, i.c FROM R r LEFT OUTER JOIN I i ON r.k = i.a WHERE r.id >= :p AND r.id < :q",
       u"SELECT r.id, r.k, i.c FROM R r LEFT OUTER JOIN I i ON r.k = i.a WHERE r.id + 0 >= :p AND r.id < :q"},
      {u"SELECT r.id, n.c FROM R r LEFT OUTER JOIN N n ON r.k = n.x WHERE r.id > :p",
       u"SELECT r.id, n.c FROM R r LEFT OUTER JOIN N n ON r.k = n.x WHERE r.id + 0 > :p"},
      // SMALLINT and BIGINT keys.
      {u"SELECT q.id, q.s, w.c FROM Q q INNER JOIN W w ON q.s = w.s WHERE q.b < :p",
       u"SELECT q.id, q.s, w.c FROM Q q INNER JOIN W w ON q.s = w.s WHERE q.b + 0 < :p"},
      {u"SELECT q.id, w.c, w.g FROM Q q LEFT OUTER JOIN W w ON w.g = q.g WHERE q.b >= :p",
       u"SELECT q.id, w.c, w.g FROM Q q LEFT OUTER JOIN W w ON w.g = q.g WHERE q.b + 0 >= :p"},
      // Keys of two columns, in either order of the equalities.
      {u"SELECT q.id, v.c FROM Q q INNER JOIN V v ON q.u = v.u AND q.v = v.v WHERE q.b < :p",
       u"SELECT q.id, v.c FROM Q q INNER JOIN V v ON q.u = v.u AND q.v = v.v WHERE q.b + 0 < :p"},
      {u"SELECT q.id, q.v, v.c FROM Q q LEFT OUTER JOIN V v ON v.s = q.s AND q.v = v.v WHERE q.b >= :p",
       u"SELECT q.id, q.v, v.c FROM Q q LEFT OUTER JOIN V v ON v.s = q.s AND q.v = v.v WHERE q.b + 0 >= :p"},
      {u"SELECT q.id, u.c FROM Q q LEFT OUTER JOIN U u ON q.g = u.g AND q.u = u.u WHERE q.b < :p",
       u"SELECT q.id, u.c FROM Q q LEFT OUTER JOIN U u ON q.g = u.g AND q.u = u.u WHERE q.b + 0 < :p"},
      // Tests of inner key columns, also of a left join (whose rows without
      // partner they reject).
      {u"SELECT o.id, n.c FROM O o INNER JOIN N n ON o.k = n.x WHERE o.b < :p AND n.x > :q",
       u"SELECT o.id, n.c FROM O o INNER JOIN N n ON o.k = n.x WHERE o.b < :p AND n.x + 0 > :q"},
      {u"SELECT o.id, n.c, n.x FROM O o LEFT OUTER JOIN N n ON o.k = n.x WHERE n.x <= :p",
       u"SELECT o.id, n.c, n.x FROM O o LEFT OUTER JOIN N n ON o.k = n.x WHERE n.x + 0 <= :p"},
      {u"SELECT r.id, i.c FROM R r LEFT OUTER JOIN I i ON r.k = i.a WHERE i.a <> :p AND r.id < :q",
       u"SELECT r.id, i.c FROM R r LEFT OUTER JOIN I i ON r.k = i.a WHERE i.a + 0 <> :p AND r.id < :q"},
      {u"SELECT q.id, v.c FROM Q q LEFT OUTER JOIN V v ON q.u = v.u AND q.v = v.v WHERE v.v >= :p AND q.b < :q",
       u"SELECT q.id, v.c FROM Q q LEFT OUTER JOIN V v ON q.u = v.u AND q.v = v.v WHERE v.v + 0 >= :p AND q.b < :q"},
      {u"SELECT q.id, w.c FROM Q q INNER JOIN W w ON q.s = w.s WHERE w.s < :p",
       u"SELECT q.id, w.c FROM Q q INNER JOIN W w ON q.s = w.s WHERE w.s + 0 < :p"},
      // Tests of inner columns outside the key (or of a key column, in the
      // ON), made on each partner's record: in the WHERE they drop the
      // joined row (and a left row without partner, unless the test holds
      // for NULL); in the ON of a left join a partner failing them is none.
      {u"SELECT o.id, i.c FROM O o INNER JOIN I i ON o.m = i.a WHERE i.b < :p AND o.b < :q",
       u"SELECT o.id, i.c FROM O o INNER JOIN I i ON o.m = i.a WHERE i.b + 0 < :p AND o.b < :q"},
      {u"SELECT o.id, i.c FROM O o INNER JOIN I i ON o.m = i.a AND i.b >= :p WHERE o.b >= :q",
       u"SELECT o.id, i.c FROM O o INNER JOIN I i ON o.m = i.a AND i.b + 0 >= :p WHERE o.b >= :q"},
      {u"SELECT o.id, i.c, i.b FROM O o LEFT OUTER JOIN I i ON o.m = i.a WHERE i.b <> :p AND o.b < :q",
       u"SELECT o.id, i.c, i.b FROM O o LEFT OUTER JOIN I i ON o.m = i.a WHERE i.b + 0 <> :p AND o.b < :q"},
      {u"SELECT o.id, i.c, i.b FROM O o LEFT OUTER JOIN I i ON o.m = i.a AND i.b > :p WHERE o.b < :q",
       u"SELECT o.id, i.c, i.b FROM O o LEFT OUTER JOIN I i ON o.m = i.a AND i.b + 0 > :p WHERE o.b < :q"},
      {u"SELECT o.id, i.c, i.b FROM O o LEFT OUTER JOIN I i ON o.k = i.a AND i.b <= :p WHERE o.b > :q",
       u"SELECT o.id, i.c, i.b FROM O o LEFT OUTER JOIN I i ON o.k = i.a AND i.b + 0 <= :p WHERE o.b > :q"},
      {u"SELECT o.id, n.c, n.x FROM O o LEFT OUTER JOIN N n ON o.k = n.x AND n.x < :p",
       u"SELECT o.id, n.c, n.x FROM O o LEFT OUTER JOIN N n ON o.k = n.x AND n.x + 0 < :p"},
      {u"SELECT r.id, i.c FROM R r LEFT OUTER JOIN I i ON r.k = i.a AND i.b = 2 WHERE i.b > :p AND r.id < :q",
       u"SELECT r.id, i.c FROM R r LEFT OUTER JOIN I i ON r.k = i.a AND i.b + 0 = 2 WHERE i.b + 0 > :p AND r.id < :q"},
      {u"SELECT o.id, i.c, i.b FROM O o LEFT OUTER JOIN I i ON o.m = i.a WHERE NOT (i.b > :p) AND o.b < :q",
       u"SELECT o.id, i.c, i.b FROM O o LEFT OUTER JOIN I i ON o.m = i.a WHERE NOT (i.b + 0 > :p) AND o.b < :q"},
      {u"SELECT q.id, w.c, w.g FROM Q q LEFT OUTER JOIN W w ON q.s = w.s AND w.g >= :p WHERE q.b < :q",
       u"SELECT q.id, w.c, w.g FROM Q q LEFT OUTER JOIN W w ON q.s = w.s AND w.g + 0 >= :p WHERE q.b < :q"},
      {u"SELECT q.id, v.c FROM Q q INNER JOIN V v ON q.u = v.u AND q.v = v.v WHERE v.s > :p AND q.b < :q",
       u"SELECT q.id, v.c FROM Q q INNER JOIN V v ON q.u = v.u AND q.v = v.v WHERE v.s + 0 > :p AND q.b < :q"},
      // A level of the key from a parameter that the join's test of its
      // column passes in some runs and not in others.
      {u"SELECT q.id, v.c FROM Q q INNER JOIN V v ON q.u = v.u AND v.v = :p AND v.v >= 0 WHERE q.b < :q",
       u"SELECT q.id, v.c FROM Q q INNER JOIN V v ON q.u = v.u AND v.v + 0 = :p AND v.v + 0 >= 0 WHERE q.b < :q"},
      // Sorted: the rows the pass makes are composed from the records it
      // read and sorted.
      {u"SELECT o.id, i.c FROM O o INNER JOIN I i ON o.m = i.a WHERE i.b < :p AND o.b < :q ORDER BY i.c, o.id",
       u"SELECT o.id, i.c FROM O o INNER JOIN I i ON o.m = i.a WHERE i.b + 0 < :p AND o.b < :q ORDER BY i.c, o.id"},
      {u"SELECT o.id, i.c, i.b FROM O o LEFT OUTER JOIN I i ON o.m = i.a AND i.b > :p WHERE o.b < :q "
       u"ORDER BY i.b DESC, o.id",
       u"SELECT o.id, i.c, i.b FROM O o LEFT OUTER JOIN I i ON o.m = i.a AND i.b + 0 > :p WHERE o.b < :q "
       u"ORDER BY i.b DESC, o.id"},
      {u"SELECT o.id, n.c, n.x FROM O o LEFT OUTER JOIN N n ON o.k = n.x WHERE o.b < :p ORDER BY n.c DESC, o.id",
       u"SELECT o.id, n.c, n.x FROM O o LEFT OUTER JOIN N n ON o.k = n.x WHERE o.b + 0 < :p ORDER BY n.c DESC, o.id"},
      // A key level of one value: a literal in the ON, a parameter in the
      // WHERE.
      {u"SELECT q.id, v.c FROM Q q LEFT OUTER JOIN V v ON q.u = v.u AND v.v = 2",
       u"SELECT q.id, v.c FROM Q q LEFT OUTER JOIN V v ON q.u = v.u AND v.v + 0 = 2"},
      {u"SELECT q.id, u.c FROM Q q INNER JOIN U u ON q.g = u.g WHERE u.u = :q",
       u"SELECT q.id, u.c FROM Q q INNER JOIN U u ON q.g = u.g WHERE u.u + 0 = :q"},
      // Text keys, equal under their collation; a key of a date and a text.
      {u"SELECT x.id, y.c FROM TX x INNER JOIN TY y ON x.t = y.t WHERE x.b < :p",
       u"SELECT x.id, y.c FROM TX x INNER JOIN TY y ON x.t = y.t AND y.c <> 'none' WHERE x.b < :p"},
      {u"SELECT x.id, x.t, y.c, y.t FROM TX x LEFT OUTER JOIN TY y ON y.t = x.t WHERE x.b >= :p",
       u"SELECT x.id, x.t, y.c, y.t FROM TX x LEFT OUTER JOIN TY y ON y.t = x.t AND y.c <> 'none' WHERE x.b >= :p"},
      {u"SELECT x.id, y.c FROM TX x LEFT OUTER JOIN TY y ON x.l = y.l WHERE x.b < :p",
       u"SELECT x.id, y.c FROM TX x LEFT OUTER JOIN TY y ON x.l = y.l AND y.c <> 'none' WHERE x.b < :p"},
      {u"SELECT x.id, y.c, y.s FROM TX x INNER JOIN TY y ON x.s = y.s WHERE x.b < :p",
       u"SELECT x.id, y.c, y.s FROM TX x INNER JOIN TY y ON x.s = y.s AND y.c <> 'none' WHERE x.b < :p"},
      {u"SELECT x.id, y.c, y.n FROM TX x LEFT OUTER JOIN TY y ON x.t = y.n WHERE x.b >= :p",
       u"SELECT x.id, y.c, y.n FROM TX x LEFT OUTER JOIN TY y ON x.t = y.n AND y.c <> 'none' WHERE x.b >= :p"},
      {u"SELECT y.c, z.c FROM TY y LEFT OUTER JOIN TY z ON y.n = z.t",
       u"SELECT y.c, z.c FROM TY y LEFT OUTER JOIN TY z ON y.n = z.t AND y.c <> 'none'"},
      {u"SELECT x.id, y.c FROM TX x INNER JOIN TY y ON x.d = y.d AND x.t = y.t WHERE x.b < :p",
       u"SELECT x.id, y.c FROM TX x INNER JOIN TY y ON x.d = y.d AND x.t = y.t AND y.c <> 'none' WHERE x.b < :p"},
      // Times of day, timestamps and floats.
      {u"SELECT x.id, y.c FROM TX x LEFT OUTER JOIN TY y ON x.h = y.h WHERE x.b < :p",
       u"SELECT x.id, y.c FROM TX x LEFT OUTER JOIN TY y ON x.h = y.h AND y.c <> 'none' WHERE x.b < :p"},
      {u"SELECT x.id, y.c FROM TX x INNER JOIN TY y ON y.e = x.e WHERE x.b >= :p",
       u"SELECT x.id, y.c FROM TX x INNER JOIN TY y ON y.e = x.e AND y.c <> 'none' WHERE x.b >= :p"},
      {u"SELECT x.id, y.c, y.f FROM TX x LEFT OUTER JOIN TY y ON x.f = y.f WHERE x.b < :p",
       u"SELECT x.id, y.c, y.f FROM TX x LEFT OUTER JOIN TY y ON x.f = y.f AND y.c <> 'none' WHERE x.b < :p"},
  };
  // The pass joins its outer rows in batches: all in one, and batches of
  // one and of seven rows, whose ends fall between partners of one key.
  struct TBatchRows {
    ~TBatchRows() { SetKeyJoinBatchRows(0); }
  } resetBatchRows;
  for (const size_t batchRows : {size_t{0}, size_t{1}, size_t{7}}) {
    SetKeyJoinBatchRows(batchRows);
    for (const Case& c : cases) {
      SCOPED_TRACE(StringToUtf8(c.Fast) + ", batches of " + std::to_string(batchRows));
      // Without a WHERE both read the outer rows in record order.
      const bool ordered = std::u16string_view(c.Fast).find(u"WHERE") == std::u16string_view::npos ||
                           std::u16string_view(c.Fast).find(u"ORDER BY") != std::u16string_view::npos;
      const TRuns fast = runs(c.Fast, values, ordered);
      const TRuns general = runs(c.General, values, ordered);
      EXPECT_EQ(fast.Results, general.Results);
      EXPECT_FALSE(general.Passed);
      // A WHERE with OR is no conjunction of fixed tests.
      EXPECT_EQ(fast.Passed, std::u16string_view(c.Fast).find(u" OR ") == std::u16string_view::npos);
      EXPECT_TRUE(std::any_of(fast.Results.begin(), fast.Results.end(), [](const Rows& R) { return !R.empty(); }));
    }
  }
  // Shapes the pass leaves to the plan: a further ON term, a WHERE the pass
  // cannot test, a full join, an expression key, three tables.
  const char16_t* const others[] = {
      u"SELECT o.id, i.c FROM O o INNER JOIN I i ON o.m = i.a AND i.c <> 'i2'",
      u"SELECT o.id, i.c FROM O o INNER JOIN I i ON o.m = i.a WHERE i.c <> 'i2'",
      u"SELECT o.id, i.c FROM O o FULL OUTER JOIN I i ON o.m = i.a",
      u"SELECT o.id, n.c FROM O o INNER JOIN N n ON o.k = n.x WHERE o.b < :p AND n.c <> 'n3'",
      u"SELECT o.id, i.c FROM O o INNER JOIN I i ON o.k + 0 = i.a",
      u"SELECT o.id, i.c, n.c FROM O o INNER JOIN I i ON o.m = i.a INNER JOIN N n ON i.a = n.x",
      // An equality no level of the index takes.
      u"SELECT q.id, v.c FROM Q q INNER JOIN V v ON q.u = v.u AND q.s = v.s",
      // Texts of two collations.
      u"SELECT x.id, y.c FROM TX x INNER JOIN TY y ON x.t = y.s",
  };
  for (const char16_t* sql : others) {
    SCOPED_TRACE(StringToUtf8(sql));
    const TRuns other = runs(sql, {{0, 0}});
    EXPECT_FALSE(other.Passed);
    EXPECT_FALSE(other.Results.front().empty());
  }
}

// A key range whose bounds are one value (an outer reference of a
// correlated sub-query, a parameter, a literal) is written straight into the
// key from the second range on: NULLs, numbers beyond the key column's
// range, nullable and wider key columns and changed values give the rows of
// the general road (the same comparison on an expression of the column).
// Three tables keyed alike (a = 1..200, stored in shuffled order), each
// with its own b, for chains of inner joins.
class JoinChainTest : public SelectingTest {
 protected:
  static constexpr int32_t kRows = 200;
  static int32_t B(int32_t Table, int32_t A) { return A * (Table == 1 ? 7 : Table == 2 ? 11 : 13) % 20; }

  void SetUp() override {
    SqlDatabaseTest::SetUp();
    for (const char16_t* sql : {u"CREATE TABLE s1 (a INTEGER NOT NULL, b INTEGER, c VARCHAR(20), PRIMARY KEY (a))",
                                u"CREATE TABLE s2 (a INTEGER NOT NULL, b INTEGER, c VARCHAR(20), PRIMARY KEY (a))",
                                u"CREATE TABLE s3 (a INTEGER NOT NULL, b INTEGER, c VARCHAR(20), PRIMARY KEY (a))",
                                u"CREATE INDEX s2b ON s2 (b)", u"CREATE INDEX s3b ON s3 (b)"}) {
      ASSERT_EQ(Run(sql), 0) << StringToUtf8(sql) << ": " << S.LastError();
    }
    std::mt19937 random(99);
    for (int32_t table = 1; table <= 3; ++table) {
      std::vector<int32_t> keys(kRows);
      std::iota(keys.begin(), keys.end(), 1);
      std::shuffle(keys.begin(), keys.end(), random);
      for (const int32_t a : keys) {
        const String text = u"INSERT INTO s" + platform::rtl::IntToStr(table) + u" (a, b, c) VALUES (" +
                            platform::rtl::IntToStr(a) + u", " + platform::rtl::IntToStr(B(table, a)) + u", 'c" +
                            platform::rtl::IntToStr(a) + u"')";
        ASSERT_EQ(Run(text), 1) << S.LastError();
      }
    }
  }

  // "a|s2.b|s3.c" for each key a that Keep takes, sorted.
  static Rows Expected(const std::function<bool(int32_t)>& Keep) {
    Rows rows;
    for (int32_t a = 1; a <= kRows; ++a)
      if (Keep(a)) rows.push_back(std::to_string(a) + "|" + std::to_string(B(2, a)) + "|c" + std::to_string(a));
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

// However a chain of inner joins on keys is written, it gives its rows, and
// each combination of rows the plan makes has passed the WHERE factors of
// its tables already (a filter of the first table is tested before any
// partner is searched, a range bounds the table it narrows): the plan
// hands on no combination the condition then drops.
TEST_F(JoinChainTest, ChainsOfInnerJoinsGiveTheirRowsTestingEachFactorEarly) {
  struct Case {
    const char16_t* Sql;
    Rows Expected;
    // Every combination the plan delivers is a row of the result.
    bool OnlyRows;
  };
  const auto range = [](int32_t A) { return A < 120 && B(3, A) >= 8; };
  const Case cases[] = {
      {u"SELECT x.a, y.b, z.c FROM s1 x INNER JOIN s2 y ON x.a = y.a INNER JOIN s3 z ON y.a = z.a "
       u"WHERE z.b >= 8 AND x.a < 120",
       Expected(range), true},
      {u"SELECT x.a, y.b, z.c FROM s3 z INNER JOIN s2 y ON z.a = y.a INNER JOIN s1 x ON y.a = x.a "
       u"WHERE z.b >= 8 AND x.a < 120",
       Expected(range), true},
      {u"SELECT x.a, y.b, z.c FROM s2 y INNER JOIN s1 x ON x.a = y.a INNER JOIN s3 z ON x.a = z.a "
       u"WHERE x.a < 120 AND z.b >= 8",
       Expected(range), true},
      {u"SELECT x.a, y.b, z.c FROM s1 x, s2 y, s3 z WHERE x.a = y.a AND y.a = z.a AND z.b >= 8 AND x.a < 120",
       Expected(range), true},
      {u"SELECT x.a, y.b, z.c FROM s1 x INNER JOIN s2 y ON x.a = y.a INNER JOIN s3 z ON y.a = z.a "
       u"WHERE x.b < 5 AND z.b >= 8",
       Expected([](int32_t A) { return B(1, A) < 5 && B(3, A) >= 8; }), true},
      {u"SELECT x.a, y.b, z.c FROM s1 x INNER JOIN s2 y ON x.a = y.a INNER JOIN s3 z ON y.a = z.a AND z.b < y.b "
       u"WHERE x.a > 150",
       Expected([](int32_t A) { return A > 150 && B(3, A) < B(2, A); }), true},
      // Two ON conditions completed by one table.
      {u"SELECT x.a, y.b, z.c FROM s1 x INNER JOIN s2 y ON x.a = y.a INNER JOIN s3 z ON z.c = y.c "
       u"WHERE x.a < 50 AND z.a = 5",
       Expected([](int32_t A) { return A == 5; }), true},
      // A WHERE with OR is tested on whole combinations.
      {u"SELECT x.a, y.b, z.c FROM s1 x INNER JOIN s2 y ON x.a = y.a INNER JOIN s3 z ON y.a = z.a "
       u"WHERE z.b >= 8 OR x.a < 3",
       Expected([](int32_t A) { return B(3, A) >= 8 || A < 3; }), false},
      // No partner anywhere.
      {u"SELECT x.a, y.b, z.c FROM s1 x INNER JOIN s2 y ON x.a = y.a INNER JOIN s3 z ON y.a = z.a WHERE x.a > 500",
       Rows{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    TQvlStatement statement(&S.Catalog());
    ASSERT_EQ(statement.SetText(c.Sql), 0) << S.LastError();
    ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
    ASSERT_GE(statement.Execute(), 0) << S.LastError();
    Rows rows = RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx()));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Expected);
    auto* query = dynamic_cast<TQvlQuery*>(statement.Commands().GetCommand(0));
    ASSERT_NE(query, nullptr);
    ASSERT_NE(query->QueryPlan(), nullptr);
    if (c.OnlyRows) {
      EXPECT_EQ(query->QueryPlan()->RowAccessCount(), static_cast<int64_t>(c.Expected.size()));
    }
    statement.Unprepare();
  }
}

TEST_F(JoinReadPathsTest, KeyRangesOfOneValueGiveTheRowsOfTheGeneralRoad) {
  const char16_t* const statements[] = {
      u"CREATE TABLE W (id INTEGER NOT NULL, s SMALLINT, g BIGINT, PRIMARY KEY (id))",
      u"CREATE INDEX ws ON W (s)",
      u"CREATE INDEX wg ON W (g)",
      u"CREATE TABLE X (a INTEGER NOT NULL, v INTEGER)",
  };
  for (const char16_t* sql : statements) ASSERT_EQ(Run(sql), 0) << StringToUtf8(sql) << ": " << S.LastError();
  const auto text = [](int64_t Value) { return platform::rtl::IntToStr(Value); };
  for (int64_t id = 1; id <= 60; ++id) {
    const String s = id % 7 == 0 ? String(u"NULL") : id == 11 ? String(u"32767") : id == 12 ? String(u"-32768")
                                                                                         : text(id % 13 - 6);
    const String g = id % 5 == 0 ? String(u"NULL") : text(id % 4 == 0 ? id * 1000000000 : id % 9);
    ASSERT_EQ(Run(u"INSERT INTO W (id, s, g) VALUES (" + text(id) + u", " + s + u", " + g + u")"), 1) << S.LastError();
  }
  for (const char16_t* row : {u"-8, 3", u"-6, NULL", u"0, 60", u"3, 61", u"5, 4", u"6, -6", u"40000, 7",
                              u"-40000, 8", u"2147483647, 21", u"32767, NULL", u"-32768, 12", u"4, 0"}) {
    ASSERT_EQ(Run(String(u"INSERT INTO X (a, v) VALUES (") + row + u")"), 1) << S.LastError();
  }
  struct Case {
    const char16_t* Fast;
    const char16_t* General;
  };
  const Case cases[] = {
      {u"SELECT x.a FROM X x WHERE EXISTS (SELECT w.id FROM W w WHERE w.s = x.a)",
       u"SELECT x.a FROM X x WHERE EXISTS (SELECT w.id FROM W w WHERE w.s + 0 = x.a)"},
      {u"SELECT x.a, x.v FROM X x WHERE EXISTS (SELECT w.id FROM W w WHERE w.id = x.v AND w.s < 3)",
       u"SELECT x.a, x.v FROM X x WHERE EXISTS (SELECT w.id FROM W w WHERE w.id + 0 = x.v AND w.s < 3)"},
      {u"SELECT x.a FROM X x WHERE NOT EXISTS (SELECT w.id FROM W w WHERE w.g = x.v)",
       u"SELECT x.a FROM X x WHERE NOT EXISTS (SELECT w.id FROM W w WHERE w.g + 0 = x.v)"},
      {u"SELECT x.a FROM X x WHERE x.v IN (SELECT w.id FROM W w WHERE w.s = x.a)",
       u"SELECT x.a FROM X x WHERE x.v IN (SELECT w.id FROM W w WHERE w.s + 0 = x.a)"},
      {u"SELECT w.id FROM W w WHERE w.s = 3", u"SELECT w.id FROM W w WHERE w.s + 0 = 3"},
      {u"SELECT w.id FROM W w WHERE w.s = -32768", u"SELECT w.id FROM W w WHERE w.s + 0 = -32768"},
      {u"SELECT w.id FROM W w WHERE w.g = 8000000000", u"SELECT w.id FROM W w WHERE w.g + 0 = 8000000000"},
      {u"SELECT x.a, w.id FROM X x INNER JOIN W w ON w.s = x.a WHERE w.g = 4",
       u"SELECT x.a, w.id FROM X x INNER JOIN W w ON w.s + 0 = x.a WHERE w.g + 0 = 4"},
      // Equalities the range was made from, with other factors beside them.
      {u"SELECT x.a FROM X x WHERE EXISTS (SELECT w.id FROM W w WHERE x.a = w.s AND w.g > 2)",
       u"SELECT x.a FROM X x WHERE EXISTS (SELECT w.id FROM W w WHERE x.a = w.s + 0 AND w.g > 2)"},
      {u"SELECT x.a FROM X x WHERE EXISTS (SELECT w.id FROM W w WHERE w.s = -x.a AND w.id < 40)",
       u"SELECT x.a FROM X x WHERE EXISTS (SELECT w.id FROM W w WHERE w.s + 0 = -x.a AND w.id < 40)"},
      {u"SELECT x.a, x.v FROM X x WHERE EXISTS (SELECT w.id FROM W w WHERE w.s = x.a AND w.g <> x.v)",
       u"SELECT x.a, x.v FROM X x WHERE EXISTS (SELECT w.id FROM W w WHERE w.s + 0 = x.a AND w.g + 0 <> x.v)"},
      {u"SELECT x.a FROM X x WHERE NOT EXISTS (SELECT w.id FROM W w WHERE w.id = x.v AND w.s <> x.a)",
       u"SELECT x.a FROM X x WHERE NOT EXISTS (SELECT w.id FROM W w WHERE w.id + 0 = x.v AND w.s <> x.a)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Fast));
    const Rows fast = Select(c.Fast);
    EXPECT_EQ(fast, Select(c.General));
    EXPECT_FALSE(fast.empty());
  }
  // One statement run again with other values: each run's range is its own.
  const auto runs = [&](const String& Sql) {
    std::vector<Rows> results;
    TQvlStatement statement(&S.Catalog());
    EXPECT_EQ(statement.SetText(Sql), 0);
    EXPECT_EQ(statement.AddParameter(u"p", 0, 0), 0);
    if (statement.Prepare() < 0) return std::vector<Rows>{{"error: " + S.LastError()}};
    for (const int64_t p : std::initializer_list<int64_t>{3, -6, 40000, 3, -40000, 0, 32767, 6, 4000000000, 4}) {
      const String value = text(p);
      EXPECT_EQ(statement.SetParamValue(u"p", value.c_str(), static_cast<int32_t>(value.size())), 0);
      if (statement.Execute() < 0) {
        results.push_back({"error: " + S.LastError()});
        continue;
      }
      results.push_back(SortedResult(statement));
    }
    statement.Unprepare();
    return results;
  };
  const Case parameterCases[] = {
      {u"SELECT w.id, w.g FROM W w WHERE w.s = :p", u"SELECT w.id, w.g FROM W w WHERE w.s + 0 = :p"},
      {u"SELECT w.id FROM W w WHERE w.g = :p", u"SELECT w.id FROM W w WHERE w.g + 0 = :p"},
      {u"SELECT w.s FROM W w WHERE w.id = :p", u"SELECT w.s FROM W w WHERE w.id + 0 = :p"},
      {u"SELECT w.id FROM W w WHERE w.s = :p AND w.g < 5", u"SELECT w.id FROM W w WHERE w.s + 0 = :p AND w.g < 5"},
      {u"SELECT x.a FROM X x WHERE EXISTS (SELECT w.id FROM W w WHERE w.s = x.a AND w.id > :p)",
       u"SELECT x.a FROM X x WHERE EXISTS (SELECT w.id FROM W w WHERE w.s + 0 = x.a AND w.id > :p)"},
  };
  for (const Case& c : parameterCases) {
    SCOPED_TRACE(StringToUtf8(c.Fast));
    EXPECT_EQ(runs(c.Fast), runs(c.General));
  }
}

// The rows of a key join keep images of their records from the pass; read
// again after a base row changed they show its new values, as rows composed
// from the base records do.
TEST_F(JoinReadPathsTest, KeyJoinRowsReadAgainShowChangedBaseRows) {
  const char16_t* const statements[] = {
      u"CREATE TABLE L (k INTEGER NOT NULL, v VARCHAR(10), n INTEGER)",
      u"CREATE TABLE K (a INTEGER NOT NULL, c VARCHAR(10), PRIMARY KEY (a))",
      u"INSERT INTO L (k, v, n) VALUES (1, 'l1', 10)",
      u"INSERT INTO L (k, v, n) VALUES (2, 'l2', NULL)",
      u"INSERT INTO L (k, v, n) VALUES (5, NULL, 50)",
      u"INSERT INTO K (a, c) VALUES (1, 'k1')",
      u"INSERT INTO K (a, c) VALUES (2, NULL)",
  };
  for (const char16_t* sql : statements) ASSERT_GE(Run(sql), 0) << StringToUtf8(sql) << ": " << S.LastError();
  TQvlStatement statement(&S.Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT l.v, k.c, k.a, l.n FROM L l LEFT OUTER JOIN K k ON l.k = k.a WHERE l.k < 9"), 0);
  ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
  const auto rows = [&] { return SortedResult(statement); };
  ASSERT_GE(statement.Execute(), 0) << S.LastError();
  auto* query = dynamic_cast<TQvlQuery*>(statement.Commands().GetCommand(0));
  ASSERT_NE(query, nullptr);
  ASSERT_NE(query->QueryPlan(), nullptr);
  EXPECT_EQ(query->QueryPlan()->RowAccessCount(), 0);
  const Rows first{"l1|k1|1|10", "l2||2|", "|||50"};
  EXPECT_EQ(rows(), first);
  EXPECT_EQ(rows(), first);
  ASSERT_EQ(Run(u"UPDATE K SET c = 'new' WHERE a = 2"), 1) << S.LastError();
  EXPECT_EQ(rows(), (Rows{"l1|k1|1|10", "l2|new|2|", "|||50"}));
  ASSERT_GE(statement.Execute(), 0) << S.LastError();
  ASSERT_EQ(Run(u"UPDATE L SET v = 'L1', n = NULL WHERE k = 1"), 1) << S.LastError();
  EXPECT_EQ(rows(), (Rows{"L1|k1|1|", "l2|new|2|", "|||50"}));
  statement.Unprepare();
}

// Sorted rows of a join keep images of their records from the fill; read
// again after a row of either relation changed, they show its new values.
TEST_F(JoinReadPathsTest, SortedJoinRowsReadAgainShowChangedBaseRows) {
  const char16_t* const statements[] = {
      u"CREATE TABLE L (k INTEGER NOT NULL, v VARCHAR(10), n INTEGER)",
      u"CREATE TABLE K (a INTEGER NOT NULL, b INTEGER, c VARCHAR(10), PRIMARY KEY (a))",
      u"INSERT INTO L (k, v, n) VALUES (1, 'l1', 10)",
      u"INSERT INTO L (k, v, n) VALUES (2, 'l2', NULL)",
      u"INSERT INTO L (k, v, n) VALUES (3, 'l3', 30)",
      u"INSERT INTO K (a, b, c) VALUES (1, 5, 'kb')",
      u"INSERT INTO K (a, b, c) VALUES (2, 5, 'ka')",
      u"INSERT INTO K (a, b, c) VALUES (3, 9, 'kc')",
  };
  for (const char16_t* sql : statements) ASSERT_GE(Run(sql), 0) << StringToUtf8(sql) << ": " << S.LastError();
  TQvlStatement statement(&S.Catalog());
  ASSERT_EQ(statement.SetText(u"SELECT l.v, k.c, l.n FROM L l INNER JOIN K k ON l.k = k.a WHERE k.b < 7 ORDER BY k.c"),
            0);
  ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
  const auto rows = [&] { return RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx())); };
  ASSERT_GE(statement.Execute(), 0) << S.LastError();
  const Rows first{"l2|ka|", "l1|kb|10"};
  EXPECT_EQ(rows(), first);
  EXPECT_EQ(rows(), first);
  ASSERT_EQ(Run(u"UPDATE K SET c = 'new' WHERE a = 2"), 1) << S.LastError();
  EXPECT_EQ(rows(), (Rows{"l2|new|", "l1|kb|10"}));
  ASSERT_GE(statement.Execute(), 0) << S.LastError();
  EXPECT_EQ(rows(), (Rows{"l1|kb|10", "l2|new|"}));
  ASSERT_EQ(Run(u"UPDATE L SET v = 'L1', n = NULL WHERE k = 1"), 1) << S.LastError();
  EXPECT_EQ(rows(), (Rows{"L1|kb|", "l2|new|"}));
  statement.Unprepare();
}

// A grouping over a join by one key groups the rows the key join pass finds,
// put on the accessors one by one: the groups and their folds are those of
// the general road, inner and left outer, over inner and outer columns.
TEST_F(JoinReadPathsTest, GroupingOverAKeyJoinGroupsThePassRows) {
  const char16_t* const statements[] = {
      u"CREATE TABLE L (id INTEGER NOT NULL, k INTEGER, n INTEGER, v VARCHAR(10), PRIMARY KEY (id))",
      u"CREATE TABLE K (a INTEGER NOT NULL, g INTEGER, c VARCHAR(10), PRIMARY KEY (a))",
  };
  for (const char16_t* sql : statements) ASSERT_GE(Run(sql), 0) << StringToUtf8(sql) << ": " << S.LastError();
  for (int32_t id = 1; id <= 60; ++id) {
    const String k = id % 13 == 0 ? String(u"NULL") : platform::rtl::IntToStr(id % 17);
    const String n = id % 7 == 0 ? String(u"NULL") : platform::rtl::IntToStr(id * 3);
    ASSERT_EQ(Run(u"INSERT INTO L (id, k, n, v) VALUES (" + platform::rtl::IntToStr(id) + u", " + k + u", " + n +
                  u", 'v" + platform::rtl::IntToStr(id % 5) + u"')"),
              1)
        << S.LastError();
  }
  for (int32_t a = 0; a < 12; ++a) {
    const String g = a % 5 == 0 ? String(u"NULL") : platform::rtl::IntToStr(a % 3);
    ASSERT_EQ(Run(u"INSERT INTO K (a, g, c) VALUES (" + platform::rtl::IntToStr(a) + u", " + g + u", 'c" +
                  platform::rtl::IntToStr(a % 4) + u"')"),
              1)
        << S.LastError();
  }
  const auto rows = [&](const String& Sql, bool& Passed) {
    TQvlStatement statement(&S.Catalog());
    EXPECT_EQ(statement.SetText(Sql), 0);
    if (statement.Prepare() < 0 || statement.Execute() < 0) return Rows{"error: " + S.LastError()};
    const Rows result = RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx()));
    auto* query = dynamic_cast<TQvlQuery*>(statement.Commands().GetCommand(0));
    Passed = query != nullptr && query->QueryPlan() != nullptr && query->QueryPlan()->RowAccessCount() == 0;
    statement.Unprepare();
    return result;
  };
  const char16_t* const heads[] = {
      u"SELECT k.g, COUNT(*) AS n, SUM(l.n) AS s, MAX(l.v) AS m FROM L l ",
      u"SELECT k.c, l.v, COUNT(k.a) AS n, MIN(l.id) AS i FROM L l ",
  };
  const char16_t* const tails[] = {u" GROUP BY k.g", u" GROUP BY k.c, l.v"};
  for (size_t h = 0; h < std::size(heads); ++h) {
    for (const char16_t* join : {u"INNER", u"LEFT OUTER"}) {
      const String select = heads[h] + String(join) + u" JOIN K k ON l.k = k.a WHERE ";
      SCOPED_TRACE(StringToUtf8(select));
      bool passed = false;
      bool general = true;
      const Rows fast = rows(select + u"l.id < 50" + tails[h], passed);
      const Rows slow = rows(select + u"l.id + 0 < 50" + tails[h], general);
      EXPECT_TRUE(passed);
      EXPECT_FALSE(general);
      EXPECT_GT(fast.size(), size_t{2});
      EXPECT_EQ(fast, slow);
    }
  }
}

// Outer rows along a key range spread over their table's records, more than
// are sorted apart by comparison, joined in one batch and in batches whose
// ends fall inside the records' order: the rows and their values are the
// general road's, in the index's order.
TEST_F(JoinReadPathsTest, ManyOuterRowsReadInRecordOrderGiveTheRowsOfTheGeneralRoad) {
  ASSERT_EQ(Run(u"CREATE TABLE G (id INTEGER NOT NULL, k INTEGER, w VARCHAR(30), PRIMARY KEY (id))"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE TABLE H (a INTEGER NOT NULL, c VARCHAR(12), PRIMARY KEY (a))"), 0) << S.LastError();
  std::mt19937 random(20261215);
  std::vector<int32_t> ids(2600);
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), random);
  ASSERT_GE(S.Catalog().BeginTransaction(), 0) << S.LastError();
  for (const int32_t id : ids) {
    const String k = id % 41 == 0 ? String(u"NULL") : platform::rtl::IntToStr(id % 53);
    ASSERT_EQ(Run(u"INSERT INTO G (id, k, w) VALUES (" + platform::rtl::IntToStr(id) + u", " + k + u", 'w" +
                  platform::rtl::IntToStr(id * 7) + u"')"),
              1)
        << S.LastError();
  }
  for (int32_t a = 0; a < 45; ++a) {
    ASSERT_EQ(Run(u"INSERT INTO H (a, c) VALUES (" + platform::rtl::IntToStr(a) + u", 'h" + platform::rtl::IntToStr(a) +
                  u"')"),
              1)
        << S.LastError();
  }
  ASSERT_GE(S.Catalog().EndTransaction(true), 0) << S.LastError();
  const auto rows = [&](const String& Sql, bool& Passed) {
    TQvlStatement statement(&S.Catalog());
    EXPECT_EQ(statement.SetText(Sql), 0);
    if (statement.Prepare() < 0 || statement.Execute() < 0) return Rows{"error: " + S.LastError()};
    const Rows result = RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx()));
    auto* query = dynamic_cast<TQvlQuery*>(statement.Commands().GetCommand(0));
    Passed = query != nullptr && query->QueryPlan() != nullptr && query->QueryPlan()->RowAccessCount() == 0;
    statement.Unprepare();
    return result;
  };
  struct TBatchRows {
    ~TBatchRows() { SetKeyJoinBatchRows(0); }
  } resetBatchRows;
  for (const size_t batchRows : {size_t{0}, size_t{1500}, size_t{999}}) {
    SetKeyJoinBatchRows(batchRows);
    for (const char16_t* join : {u"INNER", u"LEFT OUTER"}) {
      SCOPED_TRACE(StringToUtf8(join) + ", batches of " + std::to_string(batchRows));
      const String select = u"SELECT g.id, g.w, h.c, g.k FROM G g " + String(join) + u" JOIN H h ON g.k = h.a WHERE ";
      bool passed = false;
      bool general = true;
      const Rows fast = rows(select + u"g.id < 2400", passed);
      const Rows slow = rows(select + u"g.id + 0 < 2400", general);
      EXPECT_TRUE(passed);
      EXPECT_FALSE(general);
      EXPECT_GT(fast.size(), size_t{1500});
      // The general road reads the outer rows in record order.
      Rows sorted = fast;
      std::sort(sorted.begin(), sorted.end());
      Rows expected = slow;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(sorted, expected);
      // The pass reads them along the key: ids ascending.
      EXPECT_TRUE(std::is_sorted(fast.begin(), fast.end(), [](const std::string& X, const std::string& Y) {
        return std::stoi(X) < std::stoi(Y);
      }));
    }
  }
  // Passes of two sessions at once: the work room the passes share between
  // them is taken by one pass at a time, and each gives the same rows.
  bool passed = false;
  const String select = u"SELECT g.id, g.w, h.c, g.k FROM G g LEFT OUTER JOIN H h ON g.k = h.a WHERE g.id < 2400";
  const Rows expected = rows(select, passed);
  ASSERT_TRUE(passed);
  std::atomic<int32_t> mismatches = 0;
  const auto session = [&] {
    catalog_test::TLocal other;
    if (other.Open(Db) != 0) {
      ++mismatches;
      return;
    }
    for (int32_t i = 0; i < 20; ++i) {
      TQvlStatement statement(&other.Catalog());
      if (statement.SetText(select) < 0 || statement.Prepare() < 0 || statement.Execute() < 0 ||
          RowsOf(other.Catalog().GetRelation(statement.ResultRltnIdx())) != expected)
        ++mismatches;
      statement.Unprepare();
    }
  };
  std::thread first(session);
  std::thread second(session);
  first.join();
  second.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(JoinReadPathsTest, WritesThroughAUniqueKeyRangeTouchItsOneRow) {
  EXPECT_EQ(Run(u"UPDATE P SET a = 5 WHERE a = 2"), 1) << S.LastError();
  EXPECT_EQ(Run(u"DELETE FROM P WHERE a = 3"), 1) << S.LastError();
  EXPECT_EQ(Run(u"DELETE FROM P WHERE a = 3"), 0) << S.LastError();
  EXPECT_EQ(Select(u"SELECT a, c FROM P"), (Rows{"1|p1", "5|p2"}));
  EXPECT_EQ(Select(u"SELECT d.v, p.a FROM D d INNER JOIN P p ON d.k = p.a"), Rows{});
}

// Comparisons of the indexed column with parameters: integer parameters of
// any width are read straight from the variables and compared with the
// integers of the index entries; NULLs on either side and parameters of
// other types (compared through their values) give the same rows, and the
// aggregates that fold the index entries' integers in give the values of
// the general path.
TEST_F(NullReadPathsTest, ParameterComparisonsOfAnIndexedColumnWithNulls) {
  struct Param {
    int16_t Type;  // 0: NULL
    double Value;
  };
  struct Case {
    const char16_t* Sql;
    Param Lo;
    Param Hi;
    Rows Expected;
  };
  const Param null{0, 0};
  const Case cases[] = {
      {u"SELECT COUNT(*) AS n, SUM(a) AS s FROM Nums WHERE b >= :lo AND b < :hi", {kQvlTypeInt64, 1}, {kQvlTypeInt64, 7},
       {"2|4"}},
      {u"SELECT COUNT(*) AS n, SUM(a) AS s FROM Nums WHERE b >= :lo AND b < :hi", {kQvlTypeInt16, 5}, {kQvlTypeInt16, 8},
       {"2|6"}},
      {u"SELECT COUNT(*) AS n, SUM(a) AS s FROM Nums WHERE b >= :lo AND b < :hi", {kQvlTypeFloat, 0.5},
       {kQvlTypeFloat, 5.5}, {"2|4"}},
      {u"SELECT COUNT(*) AS n, SUM(a) AS s FROM Nums WHERE b >= :lo AND b < :hi", null, {kQvlTypeInt64, 7}, {"0|"}},
      {u"SELECT COUNT(*) AS n, SUM(a) AS s FROM Nums WHERE b > :lo AND b <= :hi", {kQvlTypeInt64, 1}, {kQvlTypeInt64, 7},
       {"2|6"}},
      {u"SELECT COUNT(*) AS n FROM Nums WHERE b = :lo OR b = :hi", {kQvlTypeInt64, 7}, null, {"1"}},
      {u"SELECT COUNT(*) AS n FROM Nums WHERE b <> :lo AND a > :hi", {kQvlTypeInt64, 5}, {kQvlTypeInt64, 0}, {"2"}},
      // Aggregates of the column the index entries hold, of a negated one
      // and of one only the records hold.
      {u"SELECT MIN(b) AS lo, MAX(b) AS hi, AVG(b) AS m, COUNT(b) AS c, SUM(b) AS s FROM Nums WHERE b >= :lo AND b < :hi",
       {kQvlTypeInt64, 1}, {kQvlTypeInt64, 6}, {"1|5|3|2|6"}},
      {u"SELECT MAX(-b) AS m, SUM(-b) AS s FROM Nums WHERE b >= :lo AND b < :hi", {kQvlTypeInt64, 1},
       {kQvlTypeInt64, 6}, {"-1|-6"}},
      {u"SELECT SUM(b) AS s, MAX(b) AS m, COUNT(b) AS c FROM Nums WHERE a >= :lo AND a < :hi", {kQvlTypeInt64, 1},
       {kQvlTypeInt64, 5}, {"6|5|2"}},
      {u"SELECT COUNT(*) AS n, COUNT(NULL) AS z, SUM(2) AS t, MAX(-3) AS m, AVG(1.5) AS f FROM Nums "
       u"WHERE b >= :lo AND b < :hi",
       {kQvlTypeInt64, 1}, {kQvlTypeInt64, 6}, {"2|0|4|-3|1.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    TQvlStatement statement(&S.Catalog());
    ASSERT_EQ(statement.SetText(c.Sql), 0);
    ASSERT_EQ(statement.AddParameter(u"lo", 0, 0), 0);
    ASSERT_EQ(statement.AddParameter(u"hi", 0, 0), 0);
    ASSERT_GE(statement.Prepare(), 0) << S.LastError();
    // Twice: the second run must not see the first one's values.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [name, param] : {std::pair{u"lo", c.Lo}, std::pair{u"hi", c.Hi}}) {
        TQvlDataValue value;
        const TQvlDataType* type =
            TQvlDataType::GetDataType(param.Type == 0 ? kQvlTypeInt64 : param.Type, true, static_cast<int16_t>(6));
        if (param.Type == 0) {
          type->SetNull(value);
        } else if (param.Type == kQvlTypeFloat) {
          type->SetDouble(value, param.Value);
        } else {
          type->SetInteger(value, static_cast<int64_t>(param.Value));
        }
        ASSERT_EQ(statement.SetParamValue(name, value, type), 0);
      }
      ASSERT_GE(statement.Execute(), 0) << S.LastError();
      EXPECT_EQ(RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx())), c.Expected);
    }
    statement.Unprepare();
  }
}

// Aggregations without GROUP BY over an index whose entries hold every
// column they read fold the entries straight from the index pages. Over
// several pages, NULLs, negative, 16- and 64-bit keys, a descending index
// and a second key level, and over the records when no index serves, each
// query gives what the same query gives with a calculated comparison added
// (which takes the row-by-row pass), and the integer aggregates match the
// rows counted here. Queries
// the entries cannot answer (OR, a text column, a Float operand, a column
// outside the aggregates) give their values too.
// An aggregation that walks the index pages while another session moves
// every row of the range back and forth in one statement each: every count
// and sum is the one before or after a whole statement, never a mix.
TEST_F(SelectingTest, AnIndexWalkSeesWholeStatementsOfAnotherSession) {
  ASSERT_EQ(Run(u"CREATE TABLE M (a INTEGER NOT NULL, b INTEGER, PRIMARY KEY (a))"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE INDEX mb ON M (b)"), 0) << S.LastError();
  constexpr int32_t kRows = 600;
  int64_t sum = 0;
  for (int32_t a = 1; a <= kRows; ++a) {
    const String b = platform::rtl::IntToStr(a % 50);
    sum += a % 50;
    ASSERT_EQ(Run(u"INSERT INTO M (a, b) VALUES (" + platform::rtl::IntToStr(a) + u", " + b + u")"), 1) << S.LastError();
  }
  std::thread writer([this] {
    catalog_test::TLocal other;
    if (other.Open(Db) != 0) return;
    for (int32_t i = 0; i < 40; ++i) {
      TQvlStatement statement(&other.Catalog());
      if (statement.SetText(i % 2 == 0 ? u"UPDATE M SET b = b + 1000" : u"UPDATE M SET b = b - 1000") < 0 ||
          statement.Prepare() < 0) {
        return;
      }
      // A refused lock leaves the rows as they were; the next one tries again.
      if (statement.Execute() < 0) --i;
      statement.Unprepare();
    }
  });
  const std::string before = std::to_string(kRows) + "|" + std::to_string(sum);
  const std::string after = std::to_string(kRows) + "|" + std::to_string(sum + int64_t{1000} * kRows);
  int32_t answered = 0;
  for (int32_t i = 0; i < 200; ++i) {
    const Rows rows = Select(u"SELECT COUNT(*) AS n, SUM(b) AS s FROM M WHERE b >= 0 AND b < 100000");
    if (rows.size() == 1 && rows[0].rfind("error", 0) == 0) continue;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0] == before || rows[0] == after) << rows[0];
    ++answered;
  }
  writer.join();
  EXPECT_GT(answered, 0);
  EXPECT_EQ(Select(u"SELECT COUNT(*) AS n, SUM(b) AS s FROM M WHERE b >= 0 AND b < 100000"), Rows{before});
}

// A kept sorted result reads another session's later change of a row:
// the table takes its lock again to read the rows and finds the change.
// A sorted and a joined result keep images of their rows and read them
// without a lock of their own while the table keeps its read lock; another
// session's change, made once that lock went back, shows when read again.
TEST_F(SelectingTest, AKeptSortedOrJoinedResultSeesAnotherSessionsChange) {
  ASSERT_EQ(Run(u"CREATE TABLE ks (k INTEGER NOT NULL, t VARCHAR(20), PRIMARY KEY (k))"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE TABLE kj (k INTEGER NOT NULL, v INTEGER, PRIMARY KEY (k))"), 0) << S.LastError();
  for (const char16_t* row : {u"1, 'pear'", u"2, 'apple'", u"3, 'fig'"})
    ASSERT_EQ(Run(String(u"INSERT INTO ks (k, t) VALUES (") + row + u")"), 1) << S.LastError();
  for (const char16_t* row : {u"1, 10", u"2, 20", u"3, 30"})
    ASSERT_EQ(Run(String(u"INSERT INTO kj (k, v) VALUES (") + row + u")"), 1) << S.LastError();
  struct TCase {
    const char16_t* Query;
    const char16_t* Update;
    Rows Before;
    Rows After;
  };
  const TCase cases[] = {
      {u"SELECT k, t FROM ks ORDER BY t", u"UPDATE ks SET t = 'zucchini' WHERE k = 3",
       {"2|apple", "3|fig", "1|pear"}, {"2|apple", "3|zucchini", "1|pear"}},
      {u"SELECT j.v, s.t FROM kj j INNER JOIN ks s ON j.k = s.k WHERE j.v < 100",
       u"UPDATE ks SET t = 'kiwi' WHERE k = 2", {"10|pear", "20|apple", "30|zucchini"},
       {"10|pear", "20|kiwi", "30|zucchini"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Query));
    TQvlStatement statement(&S.Catalog());
    ASSERT_EQ(statement.SetText(c.Query), 0);
    ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
    ASSERT_GE(statement.Execute(), 0) << S.LastError();
    TQvlRelation* result = S.Catalog().GetRelation(statement.ResultRltnIdx());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(RowsOf(result), c.Before);
    int32_t changed = -1;
    std::thread writer([this, &changed, &c] {
      catalog_test::TLocal other;
      if (other.Open(Db) != 0) return;
      // A refused lock (this session still keeps its read lock) is tried again.
      for (int32_t attempt = 0; attempt < 200 && changed < 0; ++attempt) {
        TQvlStatement update(&other.Catalog());
        if (update.SetText(c.Update) < 0 || update.Prepare() < 0) return;
        changed = update.Execute();
        update.Unprepare();
        if (changed < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    writer.join();
    ASSERT_EQ(changed, 1);
    EXPECT_EQ(RowsOf(result), c.After);
    statement.Unprepare();
  }
}

class KeyAggregateTest : public SelectingTest {
 protected:
  struct TRow {
    int32_t A;
    bool BNull;
    int32_t B;
    bool SNull;
    int32_t S;
    int64_t G;
  };
  void SetUp() override {
    SelectingTest::SetUp();
    ASSERT_EQ(Run(u"CREATE TABLE W (a INTEGER NOT NULL, b INTEGER, s SMALLINT, g BIGINT, t VARCHAR(10), "
                  u"PRIMARY KEY (a))"),
              0)
        << S.LastError();
    for (const char16_t* index : {u"CREATE INDEX wb ON W (b)", u"CREATE INDEX ws ON W (s DESC)",
                                  u"CREATE INDEX wg ON W (g, b)"})
      ASSERT_EQ(Run(index), 0) << S.LastError();
    for (int32_t i = 1; i <= 1200; ++i) {
      TRow row{i, i % 13 == 0, (i * 37) % 200, i % 17 == 0, (i * 11) % 50 - 25, int64_t{(i * i) % 1000} * 1000000007};
      Data.push_back(row);
      const String b = row.BNull ? String(u"NULL") : platform::rtl::IntToStr(row.B);
      const String s = row.SNull ? String(u"NULL") : platform::rtl::IntToStr(row.S);
      ASSERT_EQ(Run(u"INSERT INTO W (a, b, s, g, t) VALUES (" + platform::rtl::IntToStr(i) + u", " + b + u", " + s +
                    u", " + platform::rtl::IntToStr(row.G) + u", 'x" + platform::rtl::IntToStr(i % 7) + u"')"),
                1)
          << S.LastError();
    }
  }
  // "count|sum|min|max" of the non-NULL values Value gives for the rows
  // Holds takes, and the count of those rows first.
  template <class F, class V>
  std::string Expected(F Holds, V Value) const {
    int64_t rows = 0;
    int64_t count = 0;
    int64_t sum = 0;
    int64_t lo = 0;
    int64_t hi = 0;
    for (const TRow& row : Data) {
      if (!Holds(row)) continue;
      ++rows;
      int64_t v = 0;
      if (!Value(row, v)) continue;
      lo = count == 0 ? v : std::min(lo, v);
      hi = count == 0 ? v : std::max(hi, v);
      sum += v;
      ++count;
    }
    if (count == 0) return std::to_string(rows) + "|0|||";
    return std::to_string(rows) + "|" + std::to_string(count) + "|" + std::to_string(sum) + "|" + std::to_string(lo) +
           "|" + std::to_string(hi);
  }
  std::vector<TRow> Data;
};

TEST_F(KeyAggregateTest, FoldedEntriesGiveTheRowByRowValues) {
  const auto b = [](const TRow& R, int64_t& V) {
    V = R.B;
    return !R.BNull;
  };
  const auto s = [](const TRow& R, int64_t& V) {
    V = R.S;
    return !R.SNull;
  };
  const auto g = [](const TRow& R, int64_t& V) {
    V = R.G;
    return true;
  };
  struct Case {
    const char16_t* Column;
    const char16_t* Where;
    std::string Expected;
  };
  const Case cases[] = {
      {u"b", u"b >= 20 AND b < 150", Expected([](const TRow& R) { return !R.BNull && R.B >= 20 && R.B < 150; }, b)},
      {u"b", u"b = 74", Expected([](const TRow& R) { return !R.BNull && R.B == 74; }, b)},
      {u"b", u"b <> 74 AND b <= 30", Expected([](const TRow& R) { return !R.BNull && R.B != 74 && R.B <= 30; }, b)},
      {u"b", u"NOT (b < 50) AND b <= 120", Expected([](const TRow& R) { return !R.BNull && R.B >= 50 && R.B <= 120; }, b)},
      {u"b", u"b > 500", Expected([](const TRow&) { return false; }, b)},
      {u"b", u"b < NULL", Expected([](const TRow&) { return false; }, b)},
      {u"b", u"", Expected([](const TRow&) { return true; }, b)},
      {u"s", u"s > -10 AND s <= 12", Expected([](const TRow& R) { return !R.SNull && R.S > -10 && R.S <= 12; }, s)},
      {u"s", u"s < 0", Expected([](const TRow& R) { return !R.SNull && R.S < 0; }, s)},
      {u"g", u"g >= 5000000000 AND g < 600000000000 AND b <> 7",
       Expected([](const TRow& R) { return R.G >= 5000000000 && R.G < 600000000000 && !R.BNull && R.B != 7; }, g)},
      {u"b", u"g >= 5000000000 AND g < 600000000000",
       Expected([](const TRow& R) { return R.G >= 5000000000 && R.G < 600000000000; }, b)},
  };
  for (const Case& c : cases) {
    const String column = c.Column;
    const String where = *c.Where != 0 ? u" WHERE " + String(c.Where) : String();
    const String select = u"SELECT COUNT(*) AS n, COUNT(" + column + u") AS c, SUM(" + column + u") AS s, MIN(" +
                          column + u") AS lo, MAX(" + column + u") AS hi, AVG(" + column + u") AS m FROM W";
    SCOPED_TRACE(StringToUtf8(select + where));
    const Rows folded = Select(select + where);
    ASSERT_EQ(folded.size(), 1U) << (folded.empty() ? std::string() : folded[0]);
    EXPECT_EQ(folded[0].substr(0, folded[0].rfind('|')), c.Expected);
    // A calculated comparison makes the row-by-row pass run.
    const String rowByRow = select + (where.empty() ? String(u" WHERE ") : where + u" AND ") + u"a + 0 > -1";
    EXPECT_EQ(Select(rowByRow), folded);
  }
}

// IN and NOT IN of an integer sub-result (with NULLs on both sides) tested
// as membership in a pass give the row-by-row counts.
TEST_F(KeyAggregateTest, InSubQueriesGiveTheRowByRowCounts) {
  std::set<int64_t> members;
  for (const TRow& row : Data)
    if (row.A < 300 && !row.SNull) members.insert(row.S);
  int64_t in = 0;
  int64_t notIn = 0;
  for (const TRow& row : Data) {
    if (row.BNull) continue;
    ++(members.contains(row.B) ? in : notIn);
  }
  struct Case {
    const char16_t* Where;
    int64_t Expected;
  };
  const Case cases[] = {
      {u"b IN (SELECT s FROM W WHERE a < 300)", in},
      {u"b NOT IN (SELECT s FROM W WHERE a < 300)", notIn},
      {u"b IN (SELECT s FROM W WHERE a < 0)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Where));
    const String select = u"SELECT COUNT(*) AS n, SUM(b) AS s FROM W WHERE " + String(c.Where);
    const Rows rows = Select(select);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].substr(0, rows[0].find('|')), std::to_string(c.Expected));
    EXPECT_EQ(Select(select + u" AND a + 0 > -1"), rows);
  }
}

// Folds of several integer columns, read in another order than the
// condition's columns (some of them the same), with conditions of every form
// the pass tests (BETWEEN, LIKE, IN, NULL operands), over the records or the
// entries of an index, give the row-by-row values, for one group and for
// groups.
TEST_F(KeyAggregateTest, FoldsBesideTheTestsGiveTheRowByRowValues) {
  const char16_t* const wheres[] = {
      u"s <> 3 AND b <> 7",
      u"t LIKE '%3' AND s <> 0",
      u"g <> 0 AND b IN (SELECT s FROM W WHERE a < 300)",
      u"b NOT IN (SELECT s FROM W WHERE a < 300) AND t NOT LIKE '%1' AND a <> 500",
      u"b BETWEEN 20 AND 120",
      u"s BETWEEN -3 AND NULL",
      u"g BETWEEN 5000000000 AND 600000000000 AND b <> 8",
      u"NOT (b BETWEEN 20 AND 120)",
  };
  struct Query {
    const char16_t* Head;
    const char16_t* Tail;
  };
  const Query queries[] = {
      {u"SELECT COUNT(*) AS n, SUM(s) AS ss, MIN(b) AS lb, MAX(g) AS hg, COUNT(s) AS cs, SUM(a) AS sa FROM W WHERE ",
       u""},
      {u"SELECT s, COUNT(*) AS n, SUM(b) AS sb, MAX(a) AS ha, MIN(g) AS lg FROM W WHERE ", u" GROUP BY s"},
      {u"SELECT COUNT(*) AS n, SUM(b) AS sb, MAX(g) AS hg, MIN(b) AS lb FROM W WHERE ", u""},
  };
  for (const Query& query : queries) {
    for (const char16_t* where : wheres) {
      const String sql = String(query.Head) + where + query.Tail;
      SCOPED_TRACE(StringToUtf8(sql));
      Rows folded = Select(sql);
      ASSERT_TRUE(folded.empty() || folded[0].rfind("error", 0) != 0) << folded[0];
      // A factor with OR (true for every row) makes the row-by-row pass run.
      Rows expected = Select(String(query.Head) + u"(" + where + u") AND (a > 0 OR a < 0)" + query.Tail);
      std::sort(folded.begin(), folded.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(folded, expected);
    }
  }
}

TEST_F(KeyAggregateTest, QueriesTheEntriesCannotAnswerGiveTheirValues) {
  struct Case {
    const char16_t* Sql;
    const char16_t* Same;
  };
  const Case cases[] = {
      {u"SELECT COUNT(*) AS n, SUM(b) AS s FROM W WHERE b < 10 OR b > 190",
       u"SELECT COUNT(*) AS n, SUM(b) AS s FROM W WHERE NOT (b >= 10 AND b <= 190)"},
      {u"SELECT COUNT(*) AS n, MAX(b) AS m FROM W WHERE b < 20.5", u"SELECT COUNT(*) AS n, MAX(b) AS m FROM W WHERE b <= 20"},
      {u"SELECT COUNT(*) AS n, MIN(b) AS m FROM W WHERE b >= 100 AND t = 'x3'",
       u"SELECT COUNT(*) AS n, MIN(b) AS m FROM W WHERE b >= 100 AND a > 0 AND t = 'x3'"},
      {u"SELECT COUNT(*) AS n, SUM(b + 1) AS s FROM W WHERE b >= 100", u"SELECT COUNT(*) AS n, SUM(b) + COUNT(b) AS s FROM W WHERE b >= 100"},
      {u"SELECT COUNT(*) + 1 AS n, MAX(-b) AS m FROM W WHERE b >= 150", u"SELECT COUNT(*) + 1 AS n, -MIN(b) AS m FROM W WHERE b >= 150"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    const Rows rows = Select(c.Sql);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows, Select(c.Same));
  }
  // "rows|count|sum|min|max": the first and third field.
  const std::string expected = Expected([](const TRow& R) { return !R.BNull && (R.B < 10 || R.B > 190); },
                                        [](const TRow& R, int64_t& V) {
                                          V = R.B;
                                          return true;
                                        });
  const size_t first = expected.find('|');
  const size_t second = expected.find('|', first + 1);
  const size_t third = expected.find('|', second + 1);
  EXPECT_EQ(Select(cases[0].Sql),
            (Rows{expected.substr(0, first) + "|" + expected.substr(second + 1, third - second - 1)}));
}

// Groupings and DISTINCT over integer columns of one table, which the pass
// groups by the rows' integers itself, give the rows of the row-by-row
// grouping (a calculated comparison in WHERE makes that one run), in the
// same order: NULL groups, negative and 64-bit keys, several keys, a pass
// over a descending index, HAVING, TOP and ORDER BY.
TEST_F(KeyAggregateTest, IntegerGroupsGiveTheRowByRowGroups) {
  struct Case {
    const char16_t* Select;
    const char16_t* Where;
    const char16_t* Rest;
  };
  const Case cases[] = {
      {u"SELECT b, COUNT(*) AS n, SUM(a) AS sa, AVG(s) AS m, MIN(g) AS lo, MAX(s) AS hi, COUNT(s) AS c FROM W", u"",
       u"GROUP BY b"},
      {u"SELECT COUNT(*) AS n, b FROM W", u"", u"GROUP BY b"},
      {u"SELECT b, COUNT(*) AS n, SUM(a) AS sa FROM W", u"b >= 20 AND b < 150", u"GROUP BY b"},
      {u"SELECT b, COUNT(*) AS n FROM W", u"b >= 20 AND b < 150", u"GROUP BY b"},
      {u"SELECT s, COUNT(*) AS n, SUM(b) AS sb, AVG(b) AS m FROM W", u"s > -10", u"GROUP BY s"},
      {u"SELECT s, COUNT(*) AS n, MIN(a) AS lo FROM W", u"", u"GROUP BY s"},
      {u"SELECT g, COUNT(*) AS n, SUM(g) AS sg FROM W", u"", u"GROUP BY g"},
      {u"SELECT s, b, COUNT(*) AS n, MAX(a) AS hi FROM W", u"", u"GROUP BY s, b"},
      {u"SELECT b, s, COUNT(*) AS n FROM W", u"a < 400", u"GROUP BY s, b"},
      {u"SELECT b, COUNT(*) AS n, SUM(s) AS ss FROM W", u"", u"GROUP BY b HAVING COUNT(*) > 6"},
      {u"SELECT b, COUNT(*) AS n FROM W", u"", u"GROUP BY b HAVING SUM(a) > 4000 ORDER BY n DESC"},
      {u"SELECT TOP 5 b, COUNT(*) AS n FROM W", u"", u"GROUP BY b"},
      {u"SELECT TOP 5 b, COUNT(*) AS n FROM W", u"", u"GROUP BY b ORDER BY b DESC"},
      {u"SELECT b FROM W", u"", u"GROUP BY b"},
      {u"SELECT b, COUNT(*) AS n FROM W", u"b > 500", u"GROUP BY b"},
      {u"SELECT DISTINCT b FROM W", u"", u""},
      {u"SELECT DISTINCT s, b FROM W", u"b < 50", u""},
      {u"SELECT DISTINCT b FROM W", u"", u"ORDER BY b DESC"},
      {u"SELECT DISTINCT s FROM W", u"", u""},
      {u"SELECT DISTINCT g, b FROM W", u"", u""},
      {u"SELECT DISTINCT b, a FROM W", u"", u""},
  };
  for (const Case& c : cases) {
    const String where = *c.Where != 0 ? u" WHERE " + String(c.Where) : String();
    const String sql = String(c.Select) + where + u" " + c.Rest;
    SCOPED_TRACE(StringToUtf8(sql));
    const Rows grouped = Select(sql);
    ASSERT_FALSE(grouped.empty() && *c.Where == 0);
    ASSERT_TRUE(grouped.empty() || grouped[0].rfind("error", 0) != 0) << grouped[0];
    const String rowByRow = String(c.Select) + (where.empty() ? String(u" WHERE ") : where + u" AND ") +
                            u"a + 0 > -1 " + c.Rest;
    EXPECT_EQ(Select(rowByRow), grouped);
  }
}

// Sums that wrap on 64 bits, the same statement run again after a change of
// the rows, and shapes the pass does not take (a text key, a calculated key
// or aggregate) give their values.
TEST_F(KeyAggregateTest, GroupsOfEveryShapeGiveTheirValues) {
  ASSERT_EQ(Run(u"CREATE TABLE Big (k INTEGER, v BIGINT)"), 0) << S.LastError();
  for (const char16_t* row : {u"1, 9000000000000000000", u"1, 9000000000000000000", u"2, -5", u"NULL, 7",
                              u"1, 9000000000000000000", u"NULL, NULL"})
    ASSERT_EQ(Run(String(u"INSERT INTO Big (k, v) VALUES (") + row + u")"), 1) << S.LastError();
  const String wrapped = platform::rtl::IntToStr(static_cast<int64_t>(uint64_t{9000000000000000000} * 3));
  const std::string sum = StringToUtf8(wrapped);
  EXPECT_EQ(Select(u"SELECT k, COUNT(*) AS n, COUNT(v) AS c, SUM(v) AS s FROM Big GROUP BY k"),
            (Rows{"|2|1|7", "1|3|3|" + sum, "2|1|1|-5"}));
  EXPECT_EQ(Select(u"SELECT k, COUNT(*) AS n, COUNT(v) AS c, SUM(v) AS s FROM Big WHERE k + 0 > 0 GROUP BY k"),
            (Rows{"1|3|3|" + sum, "2|1|1|-5"}));
  EXPECT_EQ(Select(u"SELECT DISTINCT k FROM Big"), (Rows{"1", "2", ""}));

  TQvlStatement statement(&S.Catalog());
  ASSERT_GE(statement.SetText(u"SELECT k, SUM(v) AS s FROM Big GROUP BY k"), 0);
  ASSERT_GE(statement.Prepare(), 0) << S.LastError();
  ASSERT_GE(statement.Execute(), 0) << S.LastError();
  EXPECT_EQ(RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx())), (Rows{"|7", "1|" + sum, "2|-5"}));
  ASSERT_EQ(Run(u"UPDATE Big SET k = 2 WHERE v = 7"), 1) << S.LastError();
  ASSERT_GE(statement.Execute(), 0) << S.LastError();
  EXPECT_EQ(RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx())), (Rows{"|", "1|" + sum, "2|2"}));
  statement.Unprepare();

  // DISTINCT from an index's entries keeps the rows in record order, also
  // after a deletion moved records.
  ASSERT_EQ(Run(u"CREATE INDEX bigk ON Big (k)"), 0) << S.LastError();
  EXPECT_EQ(Select(u"SELECT DISTINCT k FROM Big"), (Rows{"1", "2", ""}));
  ASSERT_EQ(Run(u"DELETE FROM Big WHERE v = 9000000000000000000"), 3) << S.LastError();
  Rows distinct = Select(u"SELECT DISTINCT k FROM Big");
  ASSERT_EQ(distinct.size(), 2U);
  distinct.erase(std::find(distinct.begin(), distinct.end(), ""));
  EXPECT_EQ(distinct, Select(u"SELECT DISTINCT k FROM Big WHERE k + 0 > 0"));

  // Text keys, calculated keys and aggregates of calculations.
  std::map<std::string, int64_t> byText;
  std::map<int64_t, int64_t> byNext;
  int64_t nullB = 0;
  for (const TRow& row : Data) {
    ++byText["x" + std::to_string(row.A % 7)];
    if (row.BNull) {
      ++nullB;
    } else {
      byNext[row.B + 1] += 1;
    }
  }
  Rows texts;
  for (const auto& [text, count] : byText) texts.push_back(text + "|" + std::to_string(count));
  EXPECT_EQ(Select(u"SELECT t, COUNT(*) AS n FROM W GROUP BY t"), texts);
  const Rows next = Select(u"SELECT b + 1 AS k, COUNT(*) AS n FROM W GROUP BY b + 1");
  ASSERT_EQ(next.size(), byNext.size() + 1);
  EXPECT_EQ(next[0], "|" + std::to_string(nullB));
  EXPECT_EQ(next[1], std::to_string(byNext.begin()->first) + "|" + std::to_string(byNext.begin()->second));
  EXPECT_EQ(Select(u"SELECT b, SUM(a + 1) AS s FROM W GROUP BY b"),
            Select(u"SELECT b, SUM(a) + COUNT(a) AS s FROM W GROUP BY b"));

  // A grouped sub-query's rows.
  std::map<int64_t, int64_t> byB;
  for (const TRow& row : Data)
    if (!row.BNull) ++byB[row.B];
  int64_t inLarge = 0;
  for (const TRow& row : Data)
    if (!row.BNull && byB[row.B] > 5) ++inLarge;
  EXPECT_EQ(Select(u"SELECT COUNT(*) AS n FROM W WHERE b IN (SELECT b FROM W GROUP BY b HAVING COUNT(*) > 5)"),
            (Rows{std::to_string(inLarge)}));
}

// Groupings of text keys equal in the collation, of joins, of calculated
// keys and of correlated sub-queries fold their rows into the groups while
// the rows are found: each group shows its last row's key and the values
// a pass over its rows in found order gives (MIN and MAX of equal texts
// keep the first), also when run again after a change.
TEST_F(KeyAggregateTest, GroupsFoldedWhileFoundGiveTheirValues) {
  ASSERT_EQ(Run(u"CREATE TABLE T (k INTEGER NOT NULL, t VARCHAR(10), v INTEGER, PRIMARY KEY (k))"), 0)
      << S.LastError();
  for (const char16_t* row : {u"1, 'abc', 5", u"2, 'ABC', 7", u"3, 'b', NULL", u"4, NULL, 2", u"5, 'Abc', 1",
                              u"6, 'B', 4", u"7, NULL, NULL"})
    ASSERT_EQ(Run(String(u"INSERT INTO T (k, t, v) VALUES (") + row + u")"), 1) << S.LastError();
  struct Case {
    const char16_t* Sql;
    Rows Expected;
  };
  const Case cases[] = {
      {u"SELECT t, COUNT(*) AS n, SUM(v) AS s, MIN(t) AS lo, MAX(t) AS hi, AVG(v) AS m FROM T GROUP BY t",
       {"|2|2|||2", "Abc|3|13|abc|abc|4.33333333333333", "B|2|4|b|b|4"}},
      {u"SELECT t, COUNT(v) AS n FROM T GROUP BY t HAVING COUNT(*) > 2", {"Abc|3"}},
      {u"SELECT t, COUNT(*) AS n FROM T WHERE k < 0 GROUP BY t", {}},
      {u"SELECT TOP 2 t, COUNT(*) AS n FROM T GROUP BY t", {"|2", "Abc|3"}},
      {u"SELECT k MOD 3 AS r, MIN(t) AS lo, MAX(v) AS hi FROM T GROUP BY k MOD 3", {"0|b|4", "1|abc|5", "2|ABC|7"}},
      {u"SELECT x.t, COUNT(*) AS n, SUM(y.v) AS s FROM T x LEFT OUTER JOIN T y ON x.v = y.k GROUP BY x.t",
       {"|2|7", "Abc|3|6", "B|2|2"}},
      {u"SELECT COUNT(*) AS n FROM T o WHERE EXISTS (SELECT i.t, COUNT(*) AS c FROM T i WHERE i.k < o.k "
       u"GROUP BY i.t HAVING COUNT(*) > 1)",
       {"5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Select(c.Sql), c.Expected);
  }

  TQvlStatement statement(&S.Catalog());
  ASSERT_GE(statement.SetText(u"SELECT t, SUM(v) AS s FROM T GROUP BY t"), 0);
  ASSERT_GE(statement.Prepare(), 0) << S.LastError();
  ASSERT_GE(statement.Execute(), 0) << S.LastError();
  EXPECT_EQ(RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx())), (Rows{"|2", "Abc|13", "B|4"}));
  ASSERT_EQ(Run(u"UPDATE T SET t = 'b' WHERE k = 1"), 1) << S.LastError();
  ASSERT_GE(statement.Execute(), 0) << S.LastError();
  EXPECT_EQ(RowsOf(S.Catalog().GetRelation(statement.ResultRltnIdx())), (Rows{"|2", "Abc|8", "B|9"}));
  statement.Unprepare();
}

// Groups too many to keep while the rows are found (every row its own
// group, many aggregates each) are sorted instead, with the same values.
TEST_F(KeyAggregateTest, GroupsTooManyToFoldWhileFoundAreSorted) {
  const String sql =
      u"SELECT x.a * 100 + y.a AS k, COUNT(*) AS n, SUM(x.b) AS sb, MIN(x.s) AS lo, MAX(y.g) AS hi, "
      u"COUNT(x.b) AS cb, SUM(y.a) AS sa, MIN(x.t) AS lt, MAX(x.a) AS ha "
      u"FROM W x, W y WHERE y.a <= 60 GROUP BY x.a * 100 + y.a";
  const Rows rows = Select(sql);
  ASSERT_EQ(rows.size(), Data.size() * 60);
  size_t at = 0;
  const auto text = [](bool Null, int64_t Value) { return Null ? std::string() : std::to_string(Value); };
  for (const TRow& x : Data) {
    for (size_t j = 0; j < 60; ++j, ++at) {
      const TRow& y = Data[j];
      const std::string expected = std::to_string(x.A * 100 + y.A) + "|1|" + text(x.BNull, x.B) + "|" +
                                   text(x.SNull, x.S) + "|" + std::to_string(y.G) + "|" + (x.BNull ? "0" : "1") + "|" +
                                   std::to_string(y.A) + "|x" + std::to_string(x.A % 7) + "|" + std::to_string(x.A);
      ASSERT_EQ(rows[at], expected) << at;
    }
  }
}

}  // namespace read_paths_test
}  // namespace
}  // namespace engine::stmt_test
