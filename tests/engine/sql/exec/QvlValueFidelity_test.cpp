// A value never silently becomes another value: a minus before a column is
// kept wherever the column is read or compared, a parameter or literal
// beyond the range of the integer column it is compared with compares as
// itself, and date arithmetic beyond the calendar answers the range error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/sql/exec/QvlStatement.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine {
namespace {
namespace value_fidelity_test {

using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;
using stmt_test::Rows;

// A parameter: its declared column type (0: none) and its value's text.
struct TParam {
  int8_t Type;
  std::string Value;
};

// The result rows as the statement tests read them.
struct TResultReader : stmt_test::StatementTest {
  using StatementTest::ResultRows;
};

class ValueFidelity : public stmt_test::SqlDatabaseTest {
 protected:
  void Exec(const String& Text) { ASSERT_GE(Run(Text), 0) << StringToUtf8(Text) << ": " << S.LastError(); }

  // The rows of Sql in the result's order (its sort index, else record
  // order), or "error N: text"; Param binds :x.
  Rows Query(const String& Sql, const std::optional<TParam>& Param = std::nullopt) {
    TQvlStatement statement(&S.Catalog());
    int32_t rc = statement.SetText(Sql);
    const String value = Param ? Utf8ToString(Param->Value) : String();
    if (Param && rc >= 0) rc = statement.AddParameter(u"x", Param->Type, 0);
    if (rc >= 0) rc = statement.Prepare();
    if (Param && rc >= 0) rc = statement.SetParamValue(u"x", value.c_str(), static_cast<int32_t>(value.size()));
    if (rc >= 0) rc = statement.Execute();
    if (rc < 0) return {"error " + std::to_string(rc) + ": " + S.LastError()};
    return TResultReader::ResultRows(statement);
  }
  Rows Sorted(const String& Sql, const std::optional<TParam>& Param = std::nullopt) {
    Rows rows = Query(Sql, Param);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // T: a key, an indexed INTEGER, a BYTE and a text, one row of NULLs.
  void CreateT() {
    for (const char16_t* sql :
         {u"CREATE TABLE T (k INTEGER NOT NULL, Nr INTEGER, b BYTE, s VARCHAR(10), PRIMARY KEY (k))",
          u"CREATE INDEX tnr ON T (Nr)", u"INSERT INTO T (k, Nr, b, s) VALUES (1, 1, 5, 'a')",
          u"INSERT INTO T (k, Nr, b, s) VALUES (3, 9, 0, 'c')", u"INSERT INTO T (k, Nr, b, s) VALUES (2, 2, 200, 'b')",
          u"INSERT INTO T (k, Nr, b, s) VALUES (4, NULL, NULL, NULL)"}) {
      Exec(sql);
    }
  }
};

TEST_F(ValueFidelity, ASignedColumnIsAnExpressionWhereverItIsReadOrCompared) {
  CreateT();
  struct Case {
    const char16_t* Sql;
    Rows Expected;  // sorted
  };
  const Case cases[] = {
      {u"SELECT -Nr AS m FROM T", {"", "-1", "-2", "-9"}},
      {u"SELECT k, -Nr FROM T WHERE k = 3", {"3|-9"}},
      {u"SELECT -b AS m FROM T", {"", "-200", "-5", "0"}},
      {u"SELECT k FROM T WHERE -Nr = -2", {"2"}},
      {u"SELECT k FROM T WHERE -2 = -Nr", {"2"}},
      {u"SELECT k FROM T WHERE -Nr = 2", {}},
      {u"SELECT k FROM T WHERE -Nr < -1", {"2", "3"}},
      {u"SELECT k FROM T WHERE -Nr > 0", {}},
      {u"SELECT k FROM T WHERE -Nr <> 0", {"1", "2", "3"}},
      {u"SELECT k FROM T WHERE -Nr BETWEEN -5 AND -2", {"2"}},
      {u"SELECT k FROM T WHERE -Nr IN (-9, 1)", {"3"}},
      {u"SELECT k FROM T WHERE -k = -3", {"3"}},
      {u"SELECT k FROM T WHERE -k >= -2 AND Nr > 0", {"1", "2"}},
      {u"SELECT k FROM T WHERE -(-Nr) = 2", {"2"}},
      {u"SELECT k FROM T WHERE -b < -100", {"2"}},
      {u"SELECT MIN(-Nr) AS m, MAX(-b) AS x, SUM(-Nr) AS s FROM T", {"-9|0|-12"}},
      {u"SELECT -Nr AS m, COUNT(*) AS n FROM T GROUP BY -Nr", {"-1|1", "-2|1", "-9|1", "|1"}},
      {u"SELECT p.k FROM T p, T q WHERE -p.Nr = q.Nr - 11", {"2", "3"}},
      {u"SELECT p.k, q.k FROM T p INNER JOIN T q ON -p.k = q.Nr - 4", {"2|2", "3|1"}},
      {u"SELECT k FROM T WHERE -Nr IN (SELECT -q.Nr FROM T q WHERE q.k < 3)", {"1", "2"}},
      {u"SELECT k FROM T WHERE EXISTS (SELECT q.k FROM T q WHERE q.Nr = -(-T.Nr) AND q.k = 3)", {"3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Sorted(c.Sql), c.Expected);
  }
  // Ordered by a signed column: its negated values ascend.
  EXPECT_EQ(Query(u"SELECT k, -Nr AS m FROM T WHERE Nr IS NOT NULL ORDER BY 2"), (Rows{"3|-9", "2|-2", "1|-1"}));
  EXPECT_EQ(Query(u"SELECT k, -Nr AS m FROM T WHERE Nr IS NOT NULL ORDER BY m DESC"), (Rows{"1|-1", "2|-2", "3|-9"}));
}

// A minus before a text is refused as the other operators on texts are.
TEST_F(ValueFidelity, AMinusBeforeATextIsATypeMismatch) {
  CreateT();
  for (const char16_t* sql : {u"SELECT s * 2 AS x FROM T", u"SELECT -s AS x FROM T", u"SELECT -'a' AS x FROM T",
                              u"SELECT k FROM T WHERE -s = 'a'"}) {
    SCOPED_TRACE(StringToUtf8(sql));
    const Rows rows = Query(sql);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].starts_with("error -") && rows[0].ends_with(": Type mismatch: VARCHAR(10)->BigInt")) << rows[0];
  }
}

// Keys and columns of four integer widths, each indexed, and their
// negations, compared with parameters of every width (and none) and with
// literals, values beyond the narrower ranges included: numbers whose low
// bits are another row's value (263, 65543 and 4294967303 end like 7,
// 4294967297 like 1) find no row. The rows expected are worked out here.
TEST_F(ValueFidelity, ParametersAndLiteralsCompareAsThemselvesWithColumnsOfEveryWidth) {
  for (const char16_t* sql :
       {u"CREATE TABLE N (k INTEGER NOT NULL, c1 BYTE, c2 SMALLINT, c4 INTEGER, c8 BIGINT, PRIMARY KEY (k))",
        u"CREATE INDEX n1 ON N (c1)", u"CREATE INDEX n2 ON N (c2)", u"CREATE INDEX n4 ON N (c4)", u"CREATE INDEX n8 ON N (c8)",
        u"INSERT INTO N (k, c1, c2, c4, c8) VALUES (3, 255, 32767, 2147483647, 9000000000)",
        u"INSERT INTO N (k, c1, c2, c4, c8) VALUES (1, 7, 7, 7, 7)",
        u"INSERT INTO N (k, c1, c2, c4, c8) VALUES (5, NULL, NULL, NULL, NULL)",
        u"INSERT INTO N (k, c1, c2, c4, c8) VALUES (2, 0, -32767, -2147483647, -9000000000)",
        u"INSERT INTO N (k, c1, c2, c4, c8) VALUES (4, 1, 1, 1, 4294967297)"}) {
    Exec(sql);
  }
  struct TRow {
    int64_t K;
    std::optional<int64_t> C1, C2, C4, C8;
  };
  const TRow rows[] = {{1, 7, 7, 7, 7},
                       {2, 0, -32767, -2147483647, -9000000000LL},
                       {3, 255, 32767, 2147483647, 9000000000LL},
                       {4, 1, 1, 1, 4294967297LL},
                       {5, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  // A column, or its negation (an expression of the column's type).
  struct TColumn {
    const char* Name;
    std::optional<int64_t> TRow::*Value;
    bool Negated = false;
  };
  const TColumn columns[] = {{"c1", &TRow::C1},       {"c2", &TRow::C2},       {"c4", &TRow::C4},
                             {"c8", &TRow::C8},       {"-c1", &TRow::C1, true}, {"-c2", &TRow::C2, true},
                             {"-c4", &TRow::C4, true}};
  struct TOp {
    const char* Text;  // with x standing for the operand
    bool (*Holds)(int64_t Value, int64_t X);
  };
  const TOp ops[] = {
      {" = x", [](int64_t V, int64_t X) { return V == X; }},
      {" <> x", [](int64_t V, int64_t X) { return V != X; }},
      {" < x", [](int64_t V, int64_t X) { return V < X; }},
      {" >= x", [](int64_t V, int64_t X) { return V >= X; }},
      {" BETWEEN x AND 10000000000", [](int64_t V, int64_t X) { return X <= V && V <= 10000000000LL; }},
      {" IN (x, 99)", [](int64_t V, int64_t X) { return V == X || V == 99; }},
  };
  const std::vector<TParam> params = {
      {20, "65543"},      {20, "4294967303"}, {20, "4294967297"}, {20, "-4294967289"}, {20, "32768"},
      {20, "-32769"},     {20, "2147483648"}, {20, "-2147483649"}, {20, "7"},          {16, "65543"},
      {16, "-32769"},     {16, "7"},          {2, "7"},           {2, "-32768"},       {0, "65543"},
      {0, "4294967303"},  {0, "-2147483649"}, {0, "7"},          {20, "-65543"},      {0, "-4294967303"},
      {20, "263"},        {16, "263"},        {2, "263"},         {2, "-249"},         {4, "7"},
      {4, "255"},         {0, "263"},
  };
  const auto replaced = [](std::string Text, const std::string& With) {
    Text.replace(Text.find('x'), 1, With);
    return Text;
  };
  const auto expected = [&](const TColumn& Column, const TOp& Op, int64_t X) {
    Rows keys;
    for (const TRow& row : rows) {
      const std::optional<int64_t>& value = row.*Column.Value;
      if (value && Op.Holds(Column.Negated ? -*value : *value, X)) keys.push_back(std::to_string(row.K));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  for (const TColumn& column : columns) {
    for (const TOp& op : ops) {
      for (const TParam& param : params) {
        const std::string sql = "SELECT k FROM N WHERE " + std::string(column.Name) + replaced(op.Text, ":x");
        SCOPED_TRACE(sql + " with " + param.Value + " declared " + std::to_string(param.Type));
        EXPECT_EQ(Sorted(Utf8ToString(sql), param), expected(column, op, std::stoll(param.Value)));
      }
      for (const TParam& param : params) {
        if (param.Type != 20) continue;
        const std::string sql =
            "SELECT k FROM N WHERE " + std::string(column.Name) + replaced(op.Text, "(" + param.Value + ")");
        SCOPED_TRACE(sql);
        EXPECT_EQ(Sorted(Utf8ToString(sql)), expected(column, op, std::stoll(param.Value)));
      }
    }
  }
  // The key column, as a look-up of one key.
  EXPECT_EQ(Sorted(u"SELECT c4 FROM N WHERE k = :x", TParam{20, "4294967297"}), Rows{});
  EXPECT_EQ(Sorted(u"SELECT c4 FROM N WHERE k = :x", TParam{0, "4294967297"}), Rows{});
  EXPECT_EQ(Sorted(u"SELECT c4 FROM N WHERE k >= :x", TParam{20, "2147483648"}), Rows{});
  // Columns of two widths compared with each other.
  EXPECT_EQ(Sorted(u"SELECT p.k FROM N p INNER JOIN N q ON p.c4 = q.c8 WHERE q.k = 4"), Rows{});
  EXPECT_EQ(Sorted(u"SELECT p.k FROM N p WHERE p.c4 IN (SELECT q.c8 FROM N q WHERE q.c8 IS NOT NULL)"), Rows{"1"});
  EXPECT_EQ(Sorted(u"SELECT p.k FROM N p WHERE EXISTS (SELECT q.k FROM N q WHERE q.c2 = p.c8)"), Rows{"1"});
  for (const char16_t* distinct : {u"", u"DISTINCT "}) {
    const String from = String(distinct) + u"q.c2 FROM N q WHERE q.c2 IS NOT NULL)";
    EXPECT_EQ(Sorted(u"SELECT p.k FROM N p WHERE p.c8 IN (SELECT " + from), Rows{"1"});
    EXPECT_EQ(Sorted(u"SELECT p.k FROM N p WHERE (p.c4 + 0.4) IN (SELECT " + from), Rows{});
    EXPECT_EQ(Sorted(u"SELECT p.k FROM N p WHERE (p.c4 + 0) IN (SELECT " + from), (Rows{"1", "4"}));
    EXPECT_EQ(Sorted(u"SELECT p.k FROM N p WHERE -p.c4 IN (SELECT " + String(distinct) +
                     u"-q.c2 FROM N q WHERE q.c2 IS NOT NULL)"),
              (Rows{"1", "4"}));
  }
  // A parameter declared narrower than its value refuses it.
  EXPECT_EQ(Query(u"SELECT k FROM N WHERE c8 = :x", TParam{16, "4294967297"}),
            Rows{"error -100: Value 4294967297 of type Integer exceeds the allowed range from -2147483648 to "
                 "2147483647"});
}

// A parameter holding a value before the statement is prepared: compared
// with a narrower column it keeps its own type; written into one it is
// refused, not cut to the column's range.
TEST_F(ValueFidelity, AValueSetBeforePreparingIsNeitherCutNorCompareAsAnother) {
  Exec(u"CREATE TABLE a (k INTEGER NOT NULL, i INTEGER, PRIMARY KEY (k))");
  Exec(u"INSERT INTO a (k, i) VALUES (1, 1)");
  Exec(u"INSERT INTO a (k, i) VALUES (2, 5)");
  const auto early = [&](const String& Sql, int8_t Type) {
    TQvlStatement statement(&S.Catalog());
    const String value = u"4294967297";
    int32_t rc = statement.SetText(Sql);
    if (rc >= 0) rc = statement.AddParameter(u"x", Type, 0);
    if (rc >= 0) rc = statement.SetParamValue(u"x", value.c_str(), static_cast<int32_t>(value.size()));
    if (rc >= 0) rc = statement.Prepare();
    if (rc >= 0) rc = statement.Execute();
    if (rc < 0) return Rows{"error " + std::to_string(rc) + ": " + S.LastError()};
    return TResultReader::ResultRows(statement);
  };
  for (const int8_t type : {int8_t{0}, int8_t{20}}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(early(u"SELECT p.k FROM a p WHERE p.i = :x", type), Rows{});
    EXPECT_EQ(early(u"SELECT p.k FROM a p WHERE p.k < :x", type), (Rows{"1", "2"}));
    const Rows written = early(u"INSERT INTO a (k, i) VALUES (3, :x)", type);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find("error"), std::string::npos) << written[0];
  }
  EXPECT_EQ(Sorted(u"SELECT k, i FROM a"), (Rows{"1|1", "2|5"}));
}

// Date arithmetic beyond the calendar is the range error: a result column
// reads NULL with the error recorded as the row's, a WHERE whose bound sets
// up an index range fails.
TEST_F(ValueFidelity, DateArithmeticBeyondTheCalendarIsTheRangeError) {
  Exec(u"CREATE TABLE t1 (k INTEGER NOT NULL, dt DATE, ts TIMESTAMP, PRIMARY KEY (k))");
  Exec(u"CREATE INDEX t1dt ON t1 (dt)");
  Exec(u"INSERT INTO t1 (k, dt, ts) VALUES (1, DATE '2020-01-01', TIMESTAMP '2020-01-01_10:00:00')");
  const std::string date = " of type Date exceeds the allowed range from 01.01.0001 to 31.12.9999";
  struct Case {
    const char16_t* Sql;
    std::string Message;
  };
  const Case columns[] = {
      {u"SELECT (p.dt + 9223372036854775807) AS c FROM t1 p", "01.01.2020 + 9223372036854775807" + date},
      {u"SELECT (DATE '2020-01-01' - (-9223372036854775807 - 1)) AS c FROM t1 p",
       "01.01.2020 - -9223372036854775808" + date},
      {u"SELECT (p.ts + 200000000000000) AS c FROM t1 p",
       "01.01.2020_10:00:00.000 + 200000000000000 of type TimeStamp exceeds the allowed range from "
       "01.01.0001_00:00:00.000 to 31.12.9999_23:59:59.999"},
  };
  for (const Case& c : columns) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    EXPECT_EQ(Query(c.Sql), Rows{""});
    EXPECT_EQ(S.LastError(), "Value " + c.Message);
  }
  const Case conditions[] = {
      {u"SELECT p.k FROM t1 p WHERE p.dt > DATE '2020-01-01' + 9223372036854775807",
       "01.01.2020 + 9223372036854775807" + date},
      {u"SELECT p.k FROM t1 p WHERE p.dt BETWEEN DATE '2020-01-01' - 9223372036854775807 AND DATE '2021-01-01'",
       "01.01.2020 - 9223372036854775807" + date},
  };
  for (const Case& c : conditions) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    const Rows rows = Query(c.Sql);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].starts_with("error -") && rows[0].ends_with(c.Message)) << rows[0];
  }
  EXPECT_EQ(Query(u"SELECT p.k FROM t1 p WHERE p.dt > DATE '2020-01-01' - 737424"), Rows{"1"});
}

}  // namespace value_fidelity_test
}  // namespace
}  // namespace engine
