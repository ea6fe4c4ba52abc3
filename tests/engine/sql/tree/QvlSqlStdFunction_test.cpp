// The standard functions and the data functions through SQL text: value and
// type per case, the errors with their codes and texts, the aggregates'
// running values, every id's SQL and native text, LIKE bounds, CAST and
// CURRENTRECORDID on a real table.
#include "engine/sql/tree/QvlSqlStdFunction.h"

#include <gtest/gtest.h>

#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/tree/QvlSqlCommand.h"
#include "engine/storage/base/QvlMessages.h"
#include "platform/rtl/Exception.h"
#include "tests/engine/sql/tree/SqlFuncTestSupport.h"
#include "tests/engine/sql/tree/TreeBuilder.h"
#include "tests/engine/sql/tree/TreeTableFixture.h"

namespace engine {
namespace {

using namespace tree_test;
using namespace func_test;
using enum TFunctionId;

// GoogleTest builds a new fixture object for each test, so the scope object is constructed before
// the test body runs and destroyed after it.
class StdFunctionTest : public ::testing::Test {
 protected:
  TDataFuncScope Registry;
};

struct TValueCase {
  const char16_t* Sql;
  // Text appears in single quotes and a null as a bare NULL, which keeps an empty string and a
  // null distinguishable in the comparison.
  const char16_t* Value;  // as Show writes it
  // Checked apart from the value because equal values can differ in type: EXTRACT(YEAR FROM ...)
  // and Year(...) both give 2023, the first as kQvlTypeLongInt and the second as kQvlTypeInt16.
  int16_t ColumnType;
  // Expected true in each row of the table, even where the arguments are plain literals.
  bool Nullable;
};

// Arithmetic outside a function's domain gives NULL, not an error: LOG(0), SQRT(-1), and also
// CEILING(3000000000.5) and FLOOR(-2147483649), whose results do not fit 32 bits although their
// type is a float. ROUND(1250, -2) shows the tie rule on hundreds: 12.5 goes to the even 12, hence
// 1200. CAST('x' AS INTEGER) likewise yields NULL.
TEST_F(StdFunctionTest, ValuesAndTypes) {
  // Some text rules need a closer look. Scan counts overlapping matches, so 'aa' occurs 3 times in
  // 'aaaa'. The trim argument is a set of characters: 'xy' strips every x from 'axxx'. FILLSTR
  // repeats its pattern and cuts it at the target length, 'ab' plus '-=-' making 5, and never
  // shortens a longer text. STR pads only when given a fill character: '***2,5' is three fillers
  // plus three characters for width 6. DIGITSTR ignores sign and fraction, so -205.7 spells 2, 0,
  // 5.
  const TValueCase cases[] = {
      // Rounding halves to even; a negative place count rounds to tens.
      {u"ROUND(2.5, 0)", u"2", kQvlTypeFloat, true},
      {u"ROUND(3.5, 0)", u"4", kQvlTypeFloat, true},
      {u"ROUND(-2.5, 0)", u"-2", kQvlTypeFloat, true},
      {u"ROUND(0.125, 2)", u"0.12", kQvlTypeFloat, true},
      {u"ROUND(1234, -2)", u"1200", kQvlTypeFloat, true},
      {u"ROUND(1250, -2)", u"1200", kQvlTypeFloat, true},
      {u"ROUND(NULL, 2)", u"NULL", kQvlTypeFloat, true},
      // Substrings: positions from 1, empty outside the text.
      {u"SUBSTRING('abc' FROM 0 FOR 2)", u"''", kQvlTypeString, true},
      {u"SUBSTRING('abc' FROM 2)", u"'bc'", kQvlTypeString, true},
      {u"SUBSTRING('abcdef' FROM 3)", u"'cdef'", kQvlTypeString, true},
      {u"SUBSTRING('abcdef' FROM 2 FOR 3)", u"'bcd'", kQvlTypeString, true},
      {u"SUBSTRING('abc' FROM 4)", u"''", kQvlTypeString, true},
      {u"SUBSTRING('abc' FROM 2 FOR 9)", u"'bc'", kQvlTypeString, true},
      {u"SUBSTRING('\u0101\u0102\u0103' FROM 2 FOR 1)", u"'\u0102'", kQvlTypeWideString, true},
      // Trimming.
      {u"TRIM(TRAILING FROM '   ')", u"''", kQvlTypeString, true},
      {u"TRIM(BOTH FROM '  x  ')", u"'x'", kQvlTypeString, true},
      {u"TRIM(LEADING 'x' FROM 'xxaxx')", u"'axx'", kQvlTypeString, true},
      {u"TRIM(BOTH 'x' FROM 'xxaxx')", u"'a'", kQvlTypeString, true},
      {u"TRIM(TRAILING 'xy' FROM 'axxx')", u"'a'", kQvlTypeString, true},
      {u"LTRIM('xxa', 'x')", u"'a'", kQvlTypeString, true},
      {u"RTRIM('a  ')", u"'a'", kQvlTypeString, true},
      // Searching and slicing.
      {u"Scan('aa', 'aaaa')", u"3", kQvlTypeLongInt, true},
      {u"Scan('', 'aaaa')", u"0", kQvlTypeLongInt, true},
      {u"Pos('b', 'abc')", u"2", kQvlTypeLongInt, true},
      {u"Pos('z', 'abc')", u"0", kQvlTypeLongInt, true},
      {u"Ascii('A')", u"65", kQvlTypeLongInt, true},
      {u"Ascii('')", u"NULL", kQvlTypeLongInt, true},
      {u"LeftStr('abcdef', 2)", u"'ab'", kQvlTypeString, true},
      {u"LeftStr('ab', 5)", u"'ab'", kQvlTypeString, true},
      {u"RightStr('abcdef', 2)", u"'ef'", kQvlTypeString, true},
      {u"RightStr('abcdef', -1)", u"''", kQvlTypeString, true},
      {u"UPPER('abc')", u"'ABC'", kQvlTypeString, true},
      {u"LOWER('ABC')", u"'abc'", kQvlTypeString, true},
      {u"CHAR_LENGTH('abcd')", u"4", kQvlTypeLongInt, true},
      {u"LENGTH('ab')", u"2", kQvlTypeLongInt, true},
      {u"CHR(65)", u"'A'", kQvlTypeWideString, true},
      {u"EXCHANGE('abcabc', 'b', 'xy')", u"'axycaxyc'", kQvlTypeString, true},
      {u"FILLSTR('ab', '-=', 5)", u"'ab-=-'", kQvlTypeString, true},
      {u"FILLSTR('ab', '', 5)", u"'ab'", kQvlTypeString, true},
      {u"FILLSTR('abcdef', 'x', 3)", u"'abcdef'", kQvlTypeString, true},
      {u"NTIMES('ab', 3)", u"'ababab'", kQvlTypeString, true},
      {u"NTIMES('ab', 0)", u"''", kQvlTypeString, true},
      // Numbers as text.
      {u"DIGITSTR(120)", u"'one*two*zero'", kQvlTypeString, true},
      {u"DIGITSTR(-205.7)", u"'two*zero*five'", kQvlTypeString, true},
      {u"STR(3.14159, 8, 2)", u"'3.14'", kQvlTypeString, true},
      {u"STR(3.14159, 8, 2, '', ' ')", u"'    3.14'", kQvlTypeString, true},
      {u"STR(1234567.891, 0, 2, ',')", u"'1,234,567.89'", kQvlTypeString, true},
      {u"STR(2.5, 6, 1, '', '*', ',')", u"'***2,5'", kQvlTypeString, true},
      {u"STR(2.5, 6, 1, '', '', ',')", u"'2,5'", kQvlTypeString, true},
      {u"REALVAL('3.25')", u"3.25", kQvlTypeFloat, true},
      // Mathematics and its NULL results.
      {u"LOG(0)", u"NULL", kQvlTypeFloat, true},
      {u"LOG(1)", u"0", kQvlTypeFloat, true},
      {u"SQRT(-1)", u"NULL", kQvlTypeFloat, true},
      {u"SQRT(16)", u"4", kQvlTypeFloat, true},
      {u"CEILING(3000000000.5)", u"NULL", kQvlTypeFloat, true},
      {u"CEILING(-1.5)", u"-1", kQvlTypeFloat, true},
      {u"FLOOR(-1.5)", u"-2", kQvlTypeFloat, true},
      {u"FLOOR(-2147483649)", u"NULL", kQvlTypeFloat, true},
      {u"ABS(-2.5)", u"2.5", kQvlTypeFloat, true},
      {u"EXP(0)", u"1", kQvlTypeFloat, true},
      {u"FRAC(-2.75)", u"-0.75", kQvlTypeFloat, true},
      {u"INT(-2.7)", u"-2", kQvlTypeFloat, true},
      {u"Sin(0)", u"0", kQvlTypeFloat, true},
      {u"Sin(NULL)", u"NULL", kQvlTypeFloat, true},
      {u"Cos(0)", u"1", kQvlTypeFloat, true},
      {u"ArcTan(0)", u"0", kQvlTypeFloat, true},
      {u"RANDOM(1)", u"0", kQvlTypeInt64, true},
      // Conversions.
      {u"CAST('x' AS INTEGER)", u"NULL", kQvlTypeLongInt, true},
      {u"CAST('12' AS INTEGER)", u"12", kQvlTypeLongInt, true},
      {u"CAST(12 AS VARCHAR(5))", u"'12'", kQvlTypeString, true},
      // Dates and times.
      {u"EXTRACT(YEAR FROM DATE '2023-03-15')", u"2023", kQvlTypeLongInt, true},
      {u"EXTRACT(MONTH FROM DATE '2023-03-15')", u"3", kQvlTypeLongInt, true},
      {u"EXTRACT(DAY FROM DATE '2023-03-15')", u"15", kQvlTypeLongInt, true},
      {u"EXTRACT(WEEK FROM DATE '2023-03-15')", u"11", kQvlTypeLongInt, true},
      {u"EXTRACT(WEEKDAY FROM DATE '2023-03-15')", u"3", kQvlTypeLongInt, true},
      {u"EXTRACT(WEEKDAY FROM DATE '2023-03-13')", u"1", kQvlTypeLongInt, true},
      {u"EXTRACT(HOUR FROM TIMESTAMP '2023-03-15 13:45:30.250')", u"13", kQvlTypeLongInt, true},
      {u"EXTRACT(MINUTE FROM TIMESTAMP '2023-03-15 13:45:30.250')", u"45", kQvlTypeLongInt, true},
      {u"EXTRACT(SECOND FROM TIMESTAMP '2023-03-15 13:45:30.250')", u"30", kQvlTypeLongInt, true},
      {u"EXTRACT(MILLISECOND FROM TIMESTAMP '2023-03-15 13:45:30.250')", u"250", kQvlTypeLongInt,
       true},
      {u"EXTRACT(HOUR FROM TIME '07:08:09')", u"7", kQvlTypeLongInt, true},
      {u"Year(DATE '2023-03-15')", u"2023", kQvlTypeInt16, true},
      {u"Month(DATE '2023-03-15')", u"3", kQvlTypeByte, true},
      {u"Day(TIMESTAMP '2023-03-15 10:00:00')", u"15", kQvlTypeByte, true},
      {u"Week(DATE '2023-03-15')", u"11", kQvlTypeByte, true},
      {u"WeekDayNo(DATE '2023-03-15')", u"3", kQvlTypeByte, true},
      {u"Hour(TIMESTAMP '2023-03-15 13:45:30.250')", u"13", kQvlTypeByte, true},
      {u"Minute(TIME '13:45:30')", u"45", kQvlTypeByte, true},
      {u"Second(TIMESTAMP '2023-03-15 13:45:30.250')", u"30", kQvlTypeByte, true},
      {u"Millisecond(TIMESTAMP '2023-03-15 13:45:30.250')", u"250", kQvlTypeInt16, true},
      {u"DateStr(MakeDate(2023, 2, 28))", u"'28.02.2023'", kQvlTypeString, true},
      {u"TimeStr(MakeTime(10, 20, 30))", u"'10:20:30'", kQvlTypeString, true},
      {u"TimeStr(MakeTime(10, 20), 2)", u"'10:20'", kQvlTypeString, true},
      {u"TimeStr(MakeTime(10, 20, 30, 5), 7)", u"'10:20:30.005'", kQvlTypeString, true},
      {u"TimeStr(TIME '10:20:30', NULL)", u"NULL", kQvlTypeString, true},
      {u"DateTimeStr(MakeDateTime(2023, 3, 15, 10, 20), 2)", u"'15.03.2023_10:20'",
       kQvlTypeString, true},
      {u"DateTimeStr(CombineDateTime(DATE '2023-03-15', TIME '10:20:30'))",
       u"'15.03.2023_10:20:30'", kQvlTypeString, true},
  };
  for (const TValueCase& c : cases) {
    // Adds the SQL text to any failure reported inside the loop body, which the bare value
    // comparisons would not show.
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Sql));
    auto e = Prepared(c.Sql);
    // Fatal, since the type is dereferenced further down.
    ASSERT_NE(e->DataType(), nullptr);
    EXPECT_EQ(ValueOf(*e), c.Value);
    EXPECT_EQ(e->DataType()->ColumnType(), c.ColumnType);
    EXPECT_EQ(e->DataType()->Nullable(), c.Nullable);
  }
}

// The expected name is computed with the engine's own day functions, so the test does not depend
// on the wording of the names. DayOfWeek has to agree with the EXTRACT form.
TEST_F(StdFunctionTest, WeekdayNameIsTheEngineDayName) {
  auto e = Prepared(u"EXTRACT(WEEKDAYNAME FROM DATE '2023-03-15')");
  EXPECT_EQ(ValueOf(*e), u"'" + DayNameOfDays(PackedDateToDays(PackDate(2023, 3, 15))) + u"'");
  EXPECT_EQ(e->DataType()->SqlName(), u"VARWCHAR(20)");
  EXPECT_EQ(ValueOf(*Prepared(u"DayOfWeek(DATE '2023-03-15')")), ValueOf(*e));
}

TEST_F(StdFunctionTest, CurrentDateAndTimeAreNotNull) {
  // These values change from run to run, so only their type and the absence of NULL are tested.
  for (const char16_t* sql : {u"CURRENT_DATE", u"CURRENT_TIME", u"CURRENT_TIMESTAMP"}) {
    auto e = Prepared(sql);
    EXPECT_FALSE(e->DataType()->Nullable());
    EXPECT_NE(ValueOf(*e), u"NULL");
  }
  // Both sides take the year from the current date, which avoids a fixed number in the test.
  EXPECT_EQ(ValueOf(*Prepared(u"EXTRACT(YEAR FROM CURRENT_DATE)")),
            platform::rtl::IntToStr(YearOfPackedDate(TodayPackedDate())));
}

// Shared by the evaluation errors and the preparation errors; code and full message text must both
// match.
struct TErrorCase {
  const char16_t* Sql;
  int16_t Code;
  const char16_t* Message;
};

// The messages show which value was judged. NTIMES('ab', 10000000) reports the resulting length, 2
// * 10000000 = 20000000. With a count of 9223372036854775807 the doubled length no longer fits 64
// bits, and the report stays at that maximum instead of a wrapped number. MakeTime(25, 0) fills
// the omitted parts with 0, hence "25:0:0.0", and MakeDateTime with minute 61 complains about its
// time part only, under the time code 140.
TEST_F(StdFunctionTest, ErrorsCarryTheirCodeAndText) {
  const TErrorCase cases[] = {
      {u"MakeDate(2023, 2, 30)", 137, u"\"2023-2-30\" is not a valid date"},
      {u"MakeTime(25, 0)", 140, u"\"25:0:0.0\" is not a valid time"},
      {u"MakeDateTime(2023, 1, 1, 10, 61)", 140, u"\"10:61:0.0\" is not a valid time"},
      // Built texts are bounded before anything is allocated.
      {u"NTIMES('ab', 10000000)", 43, u"The value is outside the allowed range: \"20000000\""},
      {u"NTIMES('ab', 9223372036854775807)", 43,
       u"The value is outside the allowed range: \"9223372036854775807\""},
      {u"FILLSTR('a', 'b', 16777216)", 43, u"The value is outside the allowed range: \"16777216\""},
      {u"CHR(65536)", 43, u"The value is outside the allowed range: \"65536\""},
      {u"CHR(-1)", 43, u"The value is outside the allowed range: \"-1\""},
      {u"RANDOM(0)", 43, u"The value is outside the allowed range: \"0\""},
      {u"INT(1E30)", 81,
       u"Value 1E30 of type DOUBLE exceeds the allowed range from -9223372036854775808 to "
       u"9223372036854775807"},
  };
  for (const TErrorCase& c : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Sql));
    // Preparation and evaluation are both inside the try, so a case passes whichever of the two
    // raises the error.
    try {
      auto e = Prepared(c.Sql);
      ValueOf(*e);
      // Not fatal, so the remaining cases still run after one that raised nothing.
      ADD_FAILURE() << "no error";
    } catch (const EQvlEngine& error) {
      EXPECT_EQ(error.Code(), c.Code);
      EXPECT_EQ(error.Message(), c.Message);
    }
  }
  // Prepared stands outside EXPECT_THROW: preparing must succeed and the place count is rejected
  // on evaluation. The limit lies between 20, which is accepted, and 21. The exception comes from
  // the platform layer and has another class than those in the table, hence the separate check.
  auto round = Prepared(u"ROUND(1.5, 21)");
  EXPECT_THROW(ValueOf(*round), platform::rtl::EArgumentException);
  EXPECT_EQ(ValueOf(*Prepared(u"ROUND(1.5, 20)")), u"1.5");
}

// Nothing is evaluated here, so the errors must already come up while the expression is being
// prepared. A function name without parentheses gets as far as preparation and is refused there
// with code 25. The CAST message names the source type first and the target second.
TEST_F(StdFunctionTest, PreparationErrors) {
  const TErrorCase cases[] = {
      // Written without parentheses: the parser builds them bare.
      {u"COUNT", 25, u"Syntax error in expression \"COUNT\""},
      {u"RANDOM", 25, u"Syntax error in expression \"RANDOM\""},
      {u"UPPER", 25, u"Syntax error in expression \"UPPER\""},
      {u"SUM", 25, u"Syntax error in expression \"SUM\""},
      {u"SUM('a')", 44, u"Type mismatch: AVG"},
      {u"CAST(DATE '2023-01-01' AS TIME)", 44, u"Type mismatch: Date->Time"},
  };
  for (const TErrorCase& c : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Sql));
    try {
      Prepared(c.Sql);
      ADD_FAILURE() << "no error";
    } catch (const EQvlEngine& error) {
      EXPECT_EQ(error.Code(), c.Code);
      EXPECT_EQ(error.Message(), c.Message);
    }
  }
  // MAX gives no hint of which type its argument should have, so an untyped parameter is refused.
  // This case needs a variable list and therefore stands outside the table.
  TQvlSqlVariableList variables;
  try {
    Prepared(u"MAX(:Q)", &variables);
    ADD_FAILURE() << "no error";
  } catch (const EQvlEngine& error) {
    EXPECT_EQ(error.Code(), 44);
    EXPECT_EQ(error.Message(), u"Type mismatch: Unknown parameter type: \"Q\"");
  }
}

// The list starts out empty; preparing enters the parameters and gives them the type the function
// expects at that position. Text positions become wide strings, lengths and counts 64-bit
// integers. The second expression uses other names on the same list, so its types cannot stem from
// the first.
TEST_F(StdFunctionTest, UntypedParametersTakeTheExpectedTypes) {
  TQvlSqlVariableList variables;
  auto e = Prepared(u"FILLSTR(:T, :P, :N)", &variables);
  EXPECT_EQ(variables.FindVariable(u"T")->DataType()->ColumnType(), kQvlTypeWideString);
  EXPECT_EQ(variables.FindVariable(u"P")->DataType()->ColumnType(), kQvlTypeWideString);
  EXPECT_EQ(variables.FindVariable(u"N")->DataType()->ColumnType(), kQvlTypeInt64);
  auto sub = Prepared(u"SUBSTRING(:S FROM :B FOR :C)", &variables);
  EXPECT_EQ(variables.FindVariable(u"S")->DataType()->ColumnType(), kQvlTypeWideString);
  EXPECT_EQ(variables.FindVariable(u"C")->DataType()->ColumnType(), kQvlTypeInt64);
}

// ---------------------------------------------------------------------------
// Aggregates over rows given through a parameter

class AggregateTest : public StdFunctionTest {
 protected:
  // The parameters get their types before any expression is prepared. Without that, MAX(:X) would
  // be refused as having an unknown parameter type.
  void SetUp() override {
    Integer = TQvlDataType::GetQuorvelPLDataType(kQvlTypeLongInt);
    Float = TQvlDataType::GetQuorvelPLDataType(kQvlTypeFloat);
    Variables.AddVariable(std::make_unique<TQvlSqlVariable>(u"X", Integer));
    Variables.AddVariable(std::make_unique<TQvlSqlVariable>(u"F", Float));
  }

  // Resets Sql's node, feeds the rows (nullopt: NULL) and returns the value.
  String Over(const char16_t* Sql, std::initializer_list<std::optional<double>> Rows) {
    // The node is prepared with the same list whose variables are changed below, which is how each
    // row's value reaches the aggregate.
    auto e = Prepared(Sql, &Variables);
    // Must come before the first row, so that the running values start from an empty group. With
    // no rows at all, the result is that of a fresh reset.
    e->ResetAggregations();
    // The parameter is picked from the SQL text itself: with :F the rows go to the float variable,
    // otherwise to X. COUNT(*) names neither, so its rows are fed through X, where the value does
    // not matter but each row still counts.
    const bool isFloat = String(Sql).find(u":F") != String::npos;
    TQvlSqlVariable* variable = Variables.FindVariable(isFloat ? u"F" : u"X");
    const TQvlDataType* type = variable->DataType();
    for (const auto& row : Rows) {
      TQvlDataValue v;
      if (!row)
        type->SetNull(v);
      else if (isFloat)
        type->SetDouble(v, *row);
      else
        type->SetInteger(v, static_cast<int64_t>(*row));
      // The order matters: the variable must hold the new value before CalcAggregations reads it.
      // The local value is already released by then, so nothing may depend on v after SetValue.
      variable->SetValue(v, type);
      type->DoneValue(v);
      e->CalcAggregations();
    }
    // Value and type name are joined so that one comparison covers both, as in "3 BigInt".
    return ValueOf(*e) + u" " + String(e->DataType()->SqlName());
  }

  // Lives as long as the test, so one set of variables serves several calls of Over. Each row
  // overwrites the value left behind by the previous call.
  TQvlSqlVariableList Variables;
  const TQvlDataType* Integer = nullptr;
  const TQvlDataType* Float = nullptr;
};

TEST_F(AggregateTest, NoRowsOrOnlyNullsGiveNullAndCountZero) {
  using TRows = std::initializer_list<std::optional<double>>;
  // A group without rows and one with only nulls must be indistinguishable. SUM, AVG, MAX and MIN
  // answer NULL but keep their result type; COUNT answers 0.
  for (const auto& rows : {TRows{}, TRows{std::nullopt, std::nullopt}}) {
    EXPECT_EQ(Over(u"SUM(:X)", rows), u"NULL BigInt");
    EXPECT_EQ(Over(u"AVG(:X)", rows), u"NULL DOUBLE");
    EXPECT_EQ(Over(u"MAX(:X)", rows), u"NULL BigInt");
    EXPECT_EQ(Over(u"MIN(:X)", rows), u"NULL BigInt");
    EXPECT_EQ(Over(u"COUNT(:X)", rows), u"0 Integer");
  }
  // The star form counts rows and not values, so two null rows give 2 where COUNT(:X) gives 0.
  EXPECT_EQ(Over(u"COUNT(*)", {std::nullopt, std::nullopt}), u"2 Integer");
}

TEST_F(AggregateTest, NullRowsAreSkipped) {
  // The divisor is the number of values that are not null: (1 + 2) / 2 = 1.5, not 3 / 3 = 1.
  EXPECT_EQ(Over(u"AVG(:X)", {1, 2, std::nullopt}), u"1.5 DOUBLE");
  EXPECT_EQ(Over(u"SUM(:X)", {1, 2, std::nullopt}), u"3 BigInt");
  EXPECT_EQ(Over(u"COUNT(:X)", {1, 2, std::nullopt}), u"2 Integer");
  EXPECT_EQ(Over(u"COUNT(*)", {1, 2, std::nullopt}), u"3 Integer");
  // The null comes first here, so it must not remain as the starting value that later rows are
  // compared with.
  EXPECT_EQ(Over(u"MAX(:X)", {std::nullopt, 1, 7, 2}), u"7 BigInt");
  EXPECT_EQ(Over(u"MIN(:X)", {5, std::nullopt, 1, 7}), u"1 BigInt");
  // The sum of a float column stays DOUBLE, whereas the integer column is widened to BigInt.
  EXPECT_EQ(Over(u"SUM(:F)", {1.5, std::nullopt, 2.25}), u"3.75 DOUBLE");
  EXPECT_EQ(Over(u"AVG(:F)", {1.5, 2.5}), u"2 DOUBLE");
}

// One prepared node serves two groups. After 5 + 6 = 11 the reset must drop the old total: the
// next row gives 1 and not 12.
TEST_F(AggregateTest, ResetStartsAFreshGroup) {
  auto e = Prepared(u"SUM(:X)", &Variables);
  TQvlSqlVariable* x = Variables.FindVariable(u"X");
  // Does by hand what Over does for one row, because Over prepares a new node on each call and
  // could not show a reset in between.
  const auto feed = [&](int64_t value) {
    TQvlDataValue v;
    Integer->SetInteger(v, value);
    x->SetValue(v, Integer);
    e->CalcAggregations();
  };
  e->ResetAggregations();
  feed(5);
  feed(6);
  EXPECT_EQ(ValueOf(*e), u"11");
  e->ResetAggregations();
  feed(1);
  EXPECT_EQ(ValueOf(*e), u"1");
  EXPECT_TRUE(e->IsAggregated());
  // A scalar function must not be taken for an aggregate.
  EXPECT_FALSE(Prepared(u"UPPER('a')")->IsAggregated());
}

// ---------------------------------------------------------------------------
// Texts

std::unique_ptr<TQvlExpression> Node(std::unique_ptr<TQvlFunction> Function) {
  // Wraps a function node in a factor and that in an expression, since text, preparation and
  // evaluation are all requested from an expression. Ownership passes along with each move.
  auto factor = std::make_unique<TQvlSimpleFactor>();
  factor->SetSqlFunction(std::move(Function));
  return FromFactor(std::move(factor));
}

// Builds the node without parser or preparation, so the texts show exactly the arguments given
// here: columns a, b and c in that order.
std::unique_ptr<TQvlExpression> Std(TFunctionId Id, int Arguments) {
  auto function = std::make_unique<TSqlStdFunction>(Id);
  for (int i = 0; i < Arguments; ++i)
    function->AddArgument(i == 0 ? Col(u"a") : (i == 1 ? Col(u"b") : Col(u"c")));
  return Node(std::move(function));
}

struct TTextCase {
  TFunctionId Id;
  int Arguments;
  const char16_t* Sql;
  // The form returned by QplText, with columns written as ${a} instead of [a].
  const char16_t* Native;
};

// Several ids have no direct native counterpart. SUBSTRING FROM becomes RightStr with a computed
// length: for 'abcdef' from 3 that is 6 - 3 + 1 = 4, hence 'cdef'; a third argument wraps this in
// LeftStr. The TRIM ids store the text first and the trim characters second, although SQL writes
// them the other way round. sftLen and sftChar_Length print alike, and the two LIKE ids print no
// name, just the argument list.
TEST_F(StdFunctionTest, EveryIdsSqlAndNativeText) {
  const TTextCase cases[] = {
      {sftMax, 1, u"MAX([a])", u"MAX(${a})"},
      {sftMin, 1, u"MIN([a])", u"MIN(${a})"},
      {sftMaxN, 1, u"MAXN([a], 2)", u"MAXN(${a}, 2)"},
      {sftMinN, 1, u"MINN([a], 2)", u"MINN(${a}, 2)"},
      {sftFirst, 1, u"FIRST([a])", u"FIRST(${a})"},
      {sftLast, 1, u"LAST([a])", u"LAST(${a})"},
      {sftAvg, 1, u"AVG([a])", u"AVG(${a})"},
      {sftSum, 1, u"SUM([a])", u"SUM(${a})"},
      {sftCeiling, 1, u"CEILING([a])", u"Ceil(${a})"},
      {sftCount, 1, u"COUNT([a])", u"COUNT(${a})"},
      {sftUpper, 1, u"UPPER([a])", u"UPPER(${a})"},
      {sftLower, 1, u"LOWER([a])", u"LOWER(${a})"},
      {sftExtractYear, 1, u"EXTRACT(YEAR FROM [a])", u"Year(${a})"},
      {sftExtractMonth, 1, u"EXTRACT(MONTH FROM [a])", u"Month(${a})"},
      {sftExtractDay, 1, u"EXTRACT(DAY FROM [a])", u"DAY(${a})"},
      {sftExtractWeekDay, 1, u"EXTRACT(WEEKDAY FROM [a])", u"WeekDayNo(${a})"},
      {sftExtractWeekDayName, 1, u"EXTRACT(WEEKDAYNAME FROM [a])", u"DayOfWeek(${a})"},
      {sftExtractHour, 1, u"EXTRACT(HOUR FROM [a])", u"Hour(${a})"},
      {sftExtractMillisecond, 1, u"EXTRACT(MILLISECOND FROM [a])", u"Millisecond(${a})"},
      {sftExtractMinute, 1, u"EXTRACT(MINUTE FROM [a])", u"Minute(${a})"},
      {sftExtractSecond, 1, u"EXTRACT(SECOND FROM [a])", u"Second(${a})"},
      {sftExtractWeek, 1, u"EXTRACT(WEEK FROM [a])", u"Week(${a})"},
      {sftFloor, 1, u"FLOOR([a])", u"Floor(${a})"},
      {sftFullTextRank, 2, u"FULLTEXTRANK([a], [b])", u"FullTextRank(${a}, ${b})"},
      {sftLog, 1, u"LOG([a])", u"Log(${a})"},
      {sftSubString, 2, u"SUBSTRING([a] FROM [b])", u"RightStr(${a}, Length(${a}) - ${b} + 1)"},
      {sftSubString, 3, u"SUBSTRING([a] FROM [b] FOR [c])",
       u"LeftStr(RightStr(${a}, Length(${a}) - ${b} + 1),${c})"},
      {sftTrimBoth, 2, u"TRIM(BOTH [b] FROM [a])", u"LTrim(RTrim(${a}, ${b}), ${b})"},
      {sftTrimLeading, 2, u"TRIM(LEADING [b] FROM [a])", u"LTrim(${a}, ${b})"},
      {sftTrimTrailing, 2, u"TRIM(TRAILING [b] FROM [a])", u"RTrim(${a}, ${b})"},
      {sftRealVal, 1, u"REALVAL([a])", u"RealVal(${a})"},
      {sftChr, 1, u"CHR([a])", u"Chr(${a})"},
      {sftLen, 1, u"CHAR_LENGTH([a])", u"Length(${a})"},
      {sftChar_Length, 1, u"CHAR_LENGTH([a])", u"Length(${a})"},
      {sftAbs, 1, u"ABS([a])", u"Abs(${a})"},
      {sftExp, 1, u"EXP([a])", u"Exp(${a})"},
      {sftFrac, 1, u"FRAC([a])", u"Frac(${a})"},
      {sftInt, 1, u"INT([a])", u"Int(${a})"},
      {sftRound, 2, u"ROUND([a], [b])", u"Round(${a}, ${b})"},
      {sftSqrt, 1, u"SQRT([a])", u"Sqrt(${a})"},
      {sftRandom, 1, u"RANDOM([a])", u"Random(${a})"},
      {sftLikeLower, 2, u"([a], [b])", u"(${a}, ${b})"},
      {sftLikeUpper, 2, u"([a], [b])", u"(${a}, ${b})"},
      {sftExchange, 3, u"EXCHANGE([a], [b], [c])", u"Exchange(${a}, ${b}, ${c})"},
      {sftFillStr, 3, u"FILLSTR([a], [b], [c])", u"FillStr(${a}, ${b}, ${c})"},
      {sftStr, 2, u"STR([a], [b])", u"Str(${a}, ${b})"},
      {sftDigitStr, 1, u"DIGITSTR([a])", u"DigitStr(${a})"},
      {sftNTimes, 2, u"NTIMES([a], [b])", u"NTimes(${a}, ${b})"},
      {sftCurrent_Date, 0, u"CURRENT_DATE", u"Today"},
      {sftCurrent_Time, 0, u"CURRENT_TIME", u"Now"},
      {sftCurrent_Timestamp, 0, u"CURRENT_TIMESTAMP", u"CombineDateTime(Today, Now)"},
  };
  for (const TTextCase& c : cases) {
    // The numeric id identifies the case, as no SQL statement is involved here.
    SCOPED_TRACE(static_cast<int>(c.Id));
    auto e = Std(c.Id, c.Arguments);
    EXPECT_EQ(e->SqlText(), c.Sql);
    EXPECT_EQ(e->QplText(), c.Native);
  }
  // COUNT(*) carries a literal.
  EXPECT_EQ(ParseSql(u"COUNT(*)")->SqlText(), u"COUNT(*)");
  // PICK, CAST and CURRENTRECORDID.
  auto pick = std::make_unique<TSqlPickFunction>();
  pick->AddArgument(Col(u"a"));
  // The condition is set apart from the argument list. SQL text introduces it with AT, the native
  // text with a comma as if it were a second argument.
  pick->SetPickCondition(Where(Cmp(Col(u"b"), TQvlComparisonOperator::tcoGreater, Int(1))));
  auto pickNode = Node(std::move(pick));
  EXPECT_EQ(pickNode->SqlText(), u"PICK([a] AT [b] > 1)");
  EXPECT_EQ(pickNode->QplText(), u"PICK(${a}, ${b} > 1)");
  auto cast = ParseSql(u"CAST(a AS VARCHAR(12))");
  EXPECT_EQ(cast->SqlText(), u"CAST([a] AS VARCHAR(12))");
  // The native text of a CAST contains the target type's native name, so the expected string is
  // read from the prepared expression's type. The literal 5 lets it be prepared without a table,
  // which the column in the case above would need.
  auto castPrepared = Prepared(u"CAST(5 AS VARCHAR(12))");
  EXPECT_EQ(castPrepared->QplText(), u"(5 AS " + castPrepared->DataType()->QplName() + u")");
  auto record = ParseSql(u"CURRENTRECORDID(T)");
  EXPECT_EQ(record->SqlText(), u"CURRENTRECORDID(T)");
  EXPECT_EQ(record->QplText(), u"CurrentRecordId(T)");
}

// Preparing completes the argument list, and SqlText then shows the result, so texts taken before
// and after differ. An omitted FOR becomes -1, which stands for the rest of the string, and STR is
// filled up to six arguments. RTRIM reads back as TRIM(TRAILING ...), since both spellings end up
// as the same function.
TEST_F(StdFunctionTest, PreparationAddsTheImpliedArguments) {
  auto sub = Prepared(u"SUBSTRING('abcdef' FROM 3)");
  EXPECT_EQ(sub->SqlText(), u"SUBSTRING('abcdef' FROM 3 FOR -1)");
  EXPECT_EQ(ValueOf(*sub), u"'cdef'");
  auto str = Prepared(u"STR(2.5)");
  EXPECT_EQ(str->SqlText(), u"STR(2.5, 0, 0, '', '', '')");
  // STR with 0 places turns 2.5 into 3, unlike ROUND(2.5, 0), which gives the even 2.
  EXPECT_EQ(ValueOf(*str), u"'3'");
  auto trim = Prepared(u"RTRIM('a  ')");
  EXPECT_EQ(trim->SqlText(), u"TRIM(TRAILING '' FROM 'a  ')");
  EXPECT_EQ(Prepared(u"TRIM('  x  ')")->SqlText(), u"TRIM(BOTH ' ' FROM '  x  ')");
}

// UPPER(x) and LOWER(x) have identical arguments, so a comparison of arguments alone would call
// them equal. A clone must compare equal to its source.
TEST_F(StdFunctionTest, EqualityComparesTheFunctionId) {
  auto upper = ParseSql(u"UPPER(x)");
  EXPECT_FALSE(upper->IsSyntacticallyEqual(*ParseSql(u"LOWER(x)")));
  EXPECT_TRUE(upper->IsSyntacticallyEqual(*ParseSql(u"UPPER(x)")));
  auto copy = upper->Clone();
  EXPECT_TRUE(copy->IsSyntacticallyEqual(*upper));
}

// ---------------------------------------------------------------------------
// LIKE bounds

TEST_F(StdFunctionTest, LikeBounds) {
  struct TBoundCase {
    const char16_t* Pattern;
    // Null means that the function is given no second argument at all.
    const char16_t* Escape;
    // The literal text before the first unescaped wildcard. It is the whole lower bound and also
    // the beginning of the upper one.
    const char16_t* Lower;
  };
  // An escape character is dropped and the character after it is taken literally, even an ordinary
  // one. With backslash as escape, a\%b% gives a%b: the first percent sign is text and the second
  // ends the prefix. A pattern that starts with a wildcard has an empty prefix, and one without
  // wildcards is its own bound.
  const TBoundCase cases[] = {
      {u"ab%c", nullptr, u"ab"},  {u"a\\%b%", u"\\", u"a%b"}, {u"abc", nullptr, u"abc"},
      {u"_x", nullptr, u""},      {u"a\\_b_", u"\\", u"a_b"},  {u"%", u"\\", u""},
      // A doubled escape is the escape character itself; a lone one at the
      // end ends the prefix.
      {u"!!%", u"!", u"!"},       {u"a!!e_", u"!", u"a!e"},    {u"##b", u"#", u"#b"},
      {u"!b%", u"!", u"b"},       {u"ab!", u"!", u"ab"},
  };
  for (const TBoundCase& c : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Pattern));
    // Both bounds are computed for each pattern, so they are held to the same prefix.
    for (TFunctionId id : {sftLikeLower, sftLikeUpper}) {
      auto function = std::make_unique<TSqlStdFunction>(id);
      function->AddArgument(Str(c.Pattern));
      if (c.Escape) function->AddArgument(Str(c.Escape));
      auto e = Node(std::move(function));
      // The arguments are literals, so no table context is needed.
      e->Prepare(nullptr, {}, TQvlOuterReferenceCallback());
      TQvlDataValue v;
      e->Calculate(v);
      const auto* type = dynamic_cast<const TQvlStringType*>(e->DataType());
      // Fatal, because the value can only be read as text through its string type.
      ASSERT_NE(type, nullptr);
      const String text = type->GetWideString(v);
      if (id == sftLikeLower) {
        EXPECT_EQ(text, c.Lower);
      } else {
        // The lower bound followed by the type's maximum fill.
        ASSERT_GT(text.size(), String(c.Lower).size());
        // The upper bound must begin with the same prefix as the lower one; it differs only in
        // what follows.
        EXPECT_EQ(text.substr(0, String(c.Lower).size()), c.Lower);
        // Looks at the first fill character. The length assertion above is needed for this to mean
        // anything, since a standard string also reads u'\0' at its end position.
        EXPECT_EQ(text[String(c.Lower).size()], u'\0');
      }
    }
  }
}

// ---------------------------------------------------------------------------
// CURRENTRECORDID on a real table

class CurrentRecordIdTest : public TreeTableTest {
 protected:
  // Declared again because this fixture derives from the table fixture and not from
  // StdFunctionTest.
  TDataFuncScope Registry;

  // Unlike Prepared with bare SQL, this passes the fixture's context to Prepare, so table and
  // column names can be resolved. The callback for outer references is left empty.
  std::unique_ptr<TQvlExpression> PrepareHere(const String& Sql) {
    auto e = ParseSql(Sql);
    e->Prepare(Context.get(), {}, TQvlOuterReferenceCallback());
    return e;
  }
};

// A table without records gives 0 and not NULL, in keeping with a result type that is not
// nullable. Preparing leaves both texts unchanged.
TEST_F(CurrentRecordIdTest, EmptyNewTableIsZero) {
  auto e = PrepareHere(u"CURRENTRECORDID(T)");
  EXPECT_EQ(ValueOf(*e), u"0");
  EXPECT_EQ(e->DataType()->ColumnType(), kQvlTypeLongInt);
  EXPECT_FALSE(e->DataType()->Nullable());
  EXPECT_EQ(e->SqlText(), u"CURRENTRECORDID(T)");
  EXPECT_EQ(e->QplText(), u"CurrentRecordId(T)");
}

// The table is looked up during preparation, so the error comes before any value is requested.
TEST_F(CurrentRecordIdTest, UnknownTableIs88) {
  try {
    PrepareHere(u"CURRENTRECORDID(Nowhere)");
    FAIL();
  } catch (const EQvlEngine& error) {
    EXPECT_EQ(error.Code(), 88);
    EXPECT_EQ(error.Message(), u"Table \"Nowhere\" not found");
  }
}

// The expressions are prepared once, before the scan, and evaluated again on each record, so they
// must read the accessor's current row each time.
TEST_F(CurrentRecordIdTest, ColumnsOfTheTable) {
  Append({1, 2, u"abcdef", std::nullopt, 2.5});
  Append({std::nullopt, 4, u"xyz", std::nullopt, std::nullopt});
  auto upper = PrepareHere(u"UPPER(C)");
  auto sub = PrepareHere(u"SUBSTRING(C FROM 2 FOR 3)");
  auto round = PrepareHere(u"ROUND(F, 0)");
  std::vector<String> seen;
  // First and Next return 0 while there is a record; any other code ends the scan.
  for (int16_t r = Accessor().First(); r == 0; r = Accessor().Next())
    seen.push_back(ValueOf(*upper) + u"," + ValueOf(*sub) + u"," + ValueOf(*round));
  // In the first row 2.5 is rounded to the even 2. In the second, 'xyz' has just two characters
  // left from position 2, and the null in F passes through ROUND.
  EXPECT_EQ(seen, (std::vector<String>{u"'ABCDEF','bcd',2", u"'XYZ','yz',NULL"}));
}

// The expected extremes are placed on purpose relative to the scan: the minimum 'alpha' sits in
// the middle row, so another record is read after it has been stored.
TEST_F(CurrentRecordIdTest, AggregatesOverTableRowsKeepTheirOwnCopies) {
  Append({1, 2, u"beta", std::nullopt, 2.5});
  Append({std::nullopt, 4, u"alpha", std::nullopt, std::nullopt});
  Append({4, 6, u"gamma", std::nullopt, 1.0});
  auto max = PrepareHere(u"MAX(C)");
  auto min = PrepareHere(u"MIN(C)");
  auto avg = PrepareHere(u"AVG(A)");
  auto sum = PrepareHere(u"SUM(F)");
  auto count = PrepareHere(u"COUNT(A)");
  // Plain pointers for the loops below; the unique_ptrs above keep ownership.
  const std::vector<TQvlExpression*> all{max.get(), min.get(), avg.get(), sum.get(), count.get()};
  // Every aggregate is reset before the first record, then all of them are fed in a single pass.
  for (TQvlExpression* e : all) e->ResetAggregations();
  for (int16_t r = Accessor().First(); r == 0; r = Accessor().Next())
    for (TQvlExpression* e : all) e->CalcAggregations();
  // The accessor has moved on: the running texts must not point into its
  // record buffer.
  EXPECT_EQ(ValueOf(*max), u"'gamma'");
  EXPECT_EQ(ValueOf(*min), u"'alpha'");
  // Column A holds 1, NULL and 4: the average is 5 / 2 = 2.5, and COUNT(A) below gives 2 for three
  // records.
  EXPECT_EQ(ValueOf(*avg), u"2.5");
  EXPECT_EQ(ValueOf(*sum), u"3.5");
  EXPECT_EQ(ValueOf(*count), u"2");
}

}  // namespace
}  // namespace engine
