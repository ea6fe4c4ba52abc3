// Long values given through SQL reach the long columns whole: every long
// column type, crossed with every way a value arrives (literals, joins,
// parameters of every type code, UPDATE, INSERT ... SELECT, a statement
// prepared once and run with growing values) and lengths around the limits
// of the bounded strings, on a local session (folder and single-file
// database) and a remote one; each value is read back equal and found by an
// equality with itself. A text that a bounded column or parameter cannot
// hold is refused with engine error 81 and nothing is written; a function's
// result and a compared parameter's text are taken whole. CI runs a sample
// of the lengths; QVL_LONG_TESTS runs them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "tests/engine/client/handles/HandleTestSupport.h"
#include "tests/support/SweepScale.h"

namespace engine {
namespace {
namespace eng_long_values {

using handles_test::THandleMode;

constexpr int16_t kCodeString = 1;
constexpr int16_t kCodeMemo = 7;
constexpr int16_t kCodeBlob = 11;
constexpr int16_t kCodeWideString = 18;
constexpr int16_t kCodeWideMemo = 19;
constexpr int16_t kCodeBinaryToo = 22;
constexpr int16_t kCodeUntyped = 0;
constexpr int16_t kCodeUntypedToo = -99;
// Engine error 81, "Value %s of type %s exceeds the allowed range ...".
constexpr int16_t kValueOutOfRange = 81;
constexpr int32_t kMillion = 1'000'000;
// The longest VARCHAR.
constexpr int32_t kLongestText = 32764;

bool LongRun() { return std::getenv("QVL_LONG_TESTS") != nullptr; }

// The lengths tried: around the longest VARWCHAR (16382) and VARCHAR (32764),
// 64 K and a million characters.
std::vector<int32_t> Lengths() {
  if (LongRun()) return {16381, 16382, 16383, 16384, 32763, 32764, 32765, 32766, 32767, 32768, 65536, kMillion};
  return {16383, 32765, 65536};
}

// A long column of table T and the characters its values take: 8-bit text,
// UTF-16 text, or bytes (given and read as pairs of bytes, one UTF-16 unit
// each, never 0 so that they pass as text too).
struct TColumn {
  const char16_t* Name;
  int16_t Type;
};
constexpr TColumn kMemo{u"m", kCodeMemo};
constexpr TColumn kWideMemo{u"w", kCodeWideMemo};
constexpr TColumn kBlob{u"b", kCodeBlob};
constexpr TColumn kColumns[] = {kMemo, kWideMemo, kBlob};

// A text of Length characters, each a function of its place, so that a cut,
// a shift or a lost character shows. Wide ones hold characters beyond
// Latin-1; every 97th is a quote, which a literal doubles.
String LongText(int32_t Length, bool Wide) {
  static constexpr char16_t kWide[] = {u'\u03A9', u'\u4E2D', u'\u00E9', u'\u20AC'};
  String text(static_cast<size_t>(Length), u' ');
  for (int32_t i = 0; i < Length; ++i) {
    char16_t c = static_cast<char16_t>(u'a' + (i * 7 + i / 26) % 26);
    if (i % 97 == 50) c = u'\'';
    if (Wide && i % 11 == 5) c = kWide[(i / 11) % 4];
    text[static_cast<size_t>(i)] = c;
  }
  return text;
}

String Quoted(const String& Text) {
  String quoted = u"'";
  for (const char16_t c : Text) {
    if (c == u'\'') quoted += u'\'';
    quoted += c;
  }
  return quoted + u"'";
}

String Num(int64_t Value) { return platform::rtl::IntToStr(Value); }

// How a value reaches its column.
enum class TWay {
  Literal,        // INSERT ... VALUES ('...')
  LiteralUpdate,  // UPDATE SET c = '...'
  LiteralJoin,    // INSERT ... VALUES ('head' || 'tail')
  ColumnJoin,     // the head stored, then UPDATE SET c = c || 'tail'
  Param,          // INSERT ... VALUES (:v)
  ParamUpdate,    // UPDATE SET c = :v
  ParamJoin,      // INSERT ... VALUES (:h || :t), both declared alike
  InsertSelect,   // stored in another table, then INSERT ... SELECT
};

// A parameter declared with the value's own length.
constexpr int32_t kSpecOfValue = -1;

struct TArrival {
  const char* Name;
  TWay Way;
  int16_t Code = 0;
  int32_t Spec = 0;
  // The value goes through an 8-bit type on its way.
  bool Narrow() const { return Way == TWay::ParamJoin && (Code == kCodeString || Code == kCodeMemo); }
  // Joins make texts: a binary column takes none.
  bool Text() const { return Way == TWay::LiteralJoin || Way == TWay::ColumnJoin || Way == TWay::ParamJoin; }
};

const std::vector<TArrival>& Arrivals() {
  static const std::vector<TArrival> arrivals = [] {
    std::vector<TArrival> list = {{"literal", TWay::Literal},
                                  {"literal update", TWay::LiteralUpdate},
                                  {"literal join", TWay::LiteralJoin},
                                  {"column join", TWay::ColumnJoin},
                                  {"insert select", TWay::InsertSelect}};
    struct TDecl {
      int16_t Code;
      int32_t Spec;
    };
    const TDecl direct[] = {{kCodeString, kSpecOfValue},  {kCodeString, 0},      {kCodeMemo, 0},
                            {kCodeWideString, kSpecOfValue}, {kCodeWideString, kMillion}, {kCodeWideMemo, 0},
                            {kCodeUntyped, 0},              {kCodeUntypedToo, 0},  {kCodeBlob, 0},
                            {kCodeBinaryToo, 0}};
    for (const TDecl& d : direct) {
      list.push_back({"parameter", TWay::Param, d.Code, d.Spec});
      list.push_back({"parameter update", TWay::ParamUpdate, d.Code, d.Spec});
    }
    const TDecl joined[] = {{kCodeString, kSpecOfValue}, {kCodeMemo, 0}, {kCodeWideString, kSpecOfValue},
                            {kCodeWideString, kMillion}, {kCodeWideMemo, 0}};
    for (const TDecl& d : joined) list.push_back({"parameter join", TWay::ParamJoin, d.Code, d.Spec});
    return list;
  }();
  return arrivals;
}

std::string CaseName(const TColumn& Column, const TArrival& Arrival, int32_t Length) {
  return platform::rtl::StringToUtf8(Column.Name) + ", " + Arrival.Name + " (type " + std::to_string(Arrival.Code) +
         ", size " + std::to_string(Arrival.Spec) + "), " + std::to_string(Length) + " characters";
}

class QvlEngLongValuesTest : public handles_test::HandleDatabaseParamTest {
 protected:
  void SetUp() override {
    HandleDatabaseParamTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char16_t* table : {u"T", u"Src"}) {
      ASSERT_EQ(Exec(u"CREATE TABLE " + String(table) +
                     u" (k INTEGER NOT NULL, m LONGVARCHAR, w LONGVARWCHAR, b LONGVARBINARY, PRIMARY KEY (k))"),
                0);
    }
  }

  int32_t Exec(const String& Sql) { return handles_test::ExecSql(SessHdl, Sql.c_str()); }
  int32_t Rows(const String& Sql) { return handles_test::QueryRows(SessHdl, Sql.c_str()); }

  // A parameter of a statement: its name, declaration and value.
  struct TParam {
    const char16_t* Name;
    int16_t Code;
    int32_t Spec;
    String Value;
    int32_t Size;
  };

  // Prepares and runs Sql with the parameters set after preparing: the first
  // negative answer of a step, else the execution's (with CountRows the row
  // count of its result).
  int32_t Run(const String& Sql, const std::vector<TParam>& Params, bool CountRows = false) {
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    if (stmt <= 0) return stmt;
    int32_t rc = QvlStmtSetSqlText(stmt, Sql.c_str());
    for (const TParam& p : Params)
      if (rc == 0) rc = QvlStmtAddParam(stmt, p.Name, p.Code, p.Spec);
    if (rc == 0) rc = QvlStmtPrepare(stmt, 0);
    for (const TParam& p : Params)
      if (rc == 0) rc = QvlStmtSetParam(stmt, p.Name, p.Value.c_str(), p.Size);
    if (rc == 0) rc = QvlStmtExecute(stmt);
    if (CountRows && rc >= 0) {
      const int32_t table = QvlStmtCreateResultTableHdl(stmt);
      rc = table > 0 ? QvlTableGetRowCount(table) : table;
      if (table > 0) QvlTableDelete(table);
    }
    QvlStmtDelete(stmt);
    return rc;
  }
  // The rows of a query with parameters, or the first negative answer.
  int32_t Count(const String& Sql, const std::vector<TParam>& Params) { return Run(Sql, Params, true); }

  // The value of Column in the row of T with key Key, read through a query
  // result, as units (pairs of bytes for a binary column); none without
  // such a row or value.
  std::optional<String> Stored(const TColumn& Column, int32_t Key, const String& Table = u"T") {
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    const String sql = u"SELECT " + String(Column.Name) + u" FROM " + Table + u" WHERE k = " + Num(Key);
    std::optional<String> value;
    if (QvlStmtSetSqlText(stmt, sql.c_str()) == 0 && QvlStmtPrepare(stmt, 0) == 0 && QvlStmtExecute(stmt) >= 0) {
      const int32_t table = QvlStmtCreateResultTableHdl(stmt);
      if (table > 0 && QvlTableFirst(table) == 1) value = ReadLong(table, Column);
      if (table > 0) QvlTableDelete(table);
    }
    QvlStmtDelete(stmt);
    return value;
  }

  // The long value of the first field of a table handle on its row.
  static String ReadLong(int32_t Table, const TColumn& Column) {
    uint16_t header = 0;
    const int32_t size = QvlTableInitGetBlob(Table, 1, -1, &header);
    std::vector<uint8_t> bytes;
    // A binary value's first two bytes come as its type word (0 for none;
    // the values here hold no zero unit).
    if (Column.Type == kCodeBlob && (size > 0 || header != 0)) {
      bytes = {static_cast<uint8_t>(header & 0xFF), static_cast<uint8_t>(header >> 8)};
    }
    const size_t at = bytes.size();
    bytes.resize(at + static_cast<size_t>(std::max(size, 0)));
    if (size > 0) {
      EXPECT_EQ(QvlTablePerformGetBlob(Table, bytes.data() + at, size), 0);
    }
    String text;
    if (Column.Type == kCodeMemo) {
      text.assign(bytes.begin(), bytes.end());
    } else {
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return text;
  }

  // The parameter size of Value for a column: bytes for a binary column
  // (after preparing, the parameter has the column's type), else characters.
  static int32_t SizeFor(const TColumn& Column, const String& Value) {
    return static_cast<int32_t>(Value.size()) * (Column.Type == kCodeBlob ? 2 : 1);
  }
  static int32_t SpecFor(const TArrival& Arrival, const String& Value) {
    return Arrival.Spec == kSpecOfValue ? static_cast<int32_t>(Value.size()) : Arrival.Spec;
  }

  // Stores Value in Column of the row Key of T (or Table) the way Arrival
  // says; the answer of the last statement.
  int32_t Deliver(const TColumn& Column, const TArrival& Arrival, int32_t Key, const String& Value) {
    const String c = Column.Name;
    const String k = Num(Key);
    const size_t half = Value.size() / 2;
    const String head = Value.substr(0, half);
    const String tail = Value.substr(half);
    switch (Arrival.Way) {
      case TWay::Literal:
        return Exec(u"INSERT INTO T (k, " + c + u") VALUES (" + k + u", " + Quoted(Value) + u")");
      case TWay::LiteralUpdate:
        if (const int32_t rc = Exec(u"INSERT INTO T (k) VALUES (" + k + u")"); rc < 0) return rc;
        return Exec(u"UPDATE T SET " + c + u" = " + Quoted(Value) + u" WHERE k = " + k);
      case TWay::LiteralJoin:
        return Exec(u"INSERT INTO T (k, " + c + u") VALUES (" + k + u", " + Quoted(head) + u" || " + Quoted(tail) + u")");
      case TWay::ColumnJoin:
        if (const int32_t rc = Run(u"INSERT INTO T (k, " + c + u") VALUES (" + k + u", :v)",
                                   {{u"v", kCodeWideMemo, 0, head, SizeFor(Column, head)}});
            rc < 0) {
          return rc;
        }
        return Exec(u"UPDATE T SET " + c + u" = " + c + u" || " + Quoted(tail) + u" WHERE k = " + k);
      case TWay::Param:
        return Run(u"INSERT INTO T (k, " + c + u") VALUES (" + k + u", :v)",
                   {{u"v", Arrival.Code, SpecFor(Arrival, Value), Value, SizeFor(Column, Value)}});
      case TWay::ParamUpdate:
        if (const int32_t rc = Exec(u"INSERT INTO T (k) VALUES (" + k + u")"); rc < 0) return rc;
        return Run(u"UPDATE T SET " + c + u" = :v WHERE k = " + k,
                   {{u"v", Arrival.Code, SpecFor(Arrival, Value), Value, SizeFor(Column, Value)}});
      case TWay::ParamJoin:
        return Run(u"INSERT INTO T (k, " + c + u") VALUES (" + k + u", :h || :t)",
                   {{u"h", Arrival.Code, SpecFor(Arrival, head), head, static_cast<int32_t>(head.size())},
                    {u"t", Arrival.Code, SpecFor(Arrival, tail), tail, static_cast<int32_t>(tail.size())}});
      case TWay::InsertSelect:
        if (const int32_t rc = Run(u"INSERT INTO Src (k, " + c + u") VALUES (" + k + u", :v)",
                                   {{u"v", kCodeWideMemo, 0, Value, SizeFor(Column, Value)}});
            rc < 0) {
          return rc;
        }
        return Exec(u"INSERT INTO T (k, " + c + u") SELECT k, " + c + u" FROM Src WHERE k = " + k);
    }
    return -1;
  }

  // Rows of T whose Column equals Value given as a wide memo parameter.
  int32_t RowsEqualTo(const TColumn& Column, const String& Value) {
    const int32_t stmt = QvlSessCreateStatement(SessHdl);
    const String sql = u"SELECT k FROM T WHERE " + String(Column.Name) + u" = :v";
    int32_t rc = QvlStmtSetSqlText(stmt, sql.c_str());
    if (rc == 0) rc = QvlStmtAddParam(stmt, u"v", kCodeWideMemo, 0);
    if (rc == 0) rc = QvlStmtPrepare(stmt, 0);
    if (rc == 0) rc = QvlStmtSetParam(stmt, u"v", Value.c_str(), static_cast<int32_t>(Value.size()));
    if (rc == 0) rc = QvlStmtExecute(stmt);
    if (rc >= 0) {
      const int32_t table = QvlStmtCreateResultTableHdl(stmt);
      rc = table > 0 ? QvlTableGetRowCount(table) : table;
      if (table > 0) QvlTableDelete(table);
    }
    QvlStmtDelete(stmt);
    return rc;
  }

  // A request longer than the remote transport carries (a million wide
  // characters and more) fails whole; the session goes on.
  bool TooLongForTheWire(int32_t Length) const { return Remote() && Length >= kMillion; }

  std::string LastError() { return handles_test::LastErrorText(SessHdl); }
};

// Every long column x every way a value arrives x every length: read back
// equal (length and content), and found by an equality with itself but not
// with itself one character short.
TEST_P(QvlEngLongValuesTest, EveryWayAValueArrivesKeepsItWhole) {
  int32_t key = 0;
  const std::vector<int32_t> lengths = Lengths();
  for (size_t at = 0; at < lengths.size(); ++at) {
    const int32_t length = lengths[at];
    // A sanitizer build takes each column and arrival at one of the lengths.
    size_t crossing = 0;
    for (const TColumn& column : kColumns) {
      for (const TArrival& arrival : Arrivals()) {
        if (column.Type == kCodeBlob && arrival.Text()) continue;
        if (qvl_test::SweepStride() > 1 && crossing++ % lengths.size() != at) continue;
        const std::string name = CaseName(column, arrival, length);
        SCOPED_TRACE(name);
        ++key;
        const String value = LongText(length, column.Type != kCodeMemo && !arrival.Narrow());
        const int32_t rc = Deliver(column, arrival, key, value);
        if (TooLongForTheWire(length)) {
          // Nothing of the value went out: no row holds any of it, and the
          // session still answers.
          EXPECT_LT(rc, 0);
          const std::optional<String> stored = Stored(column, key);
          EXPECT_TRUE(!stored || stored->empty());
          ASSERT_GE(Exec(u"DELETE FROM T WHERE k = " + Num(key)), 0) << LastError();
          continue;
        }
        ASSERT_GE(rc, 0) << LastError();
        const std::optional<String> stored = Stored(column, key);
        ASSERT_TRUE(stored.has_value());
        ASSERT_EQ(stored->size(), value.size());
        EXPECT_TRUE(*stored == value);
        if (column.Type != kCodeBlob) {
          EXPECT_EQ(RowsEqualTo(column, value), 1);
          EXPECT_EQ(RowsEqualTo(column, value.substr(0, value.size() - 1)), 0);
        }
        ASSERT_GE(Exec(u"DELETE FROM T"), 0) << LastError();
      }
    }
  }
}

// One statement prepared once and run with values growing past every limit
// (and back) stores each whole, for each long column and parameter type.
TEST_P(QvlEngLongValuesTest, AStatementPreparedOnceTakesGrowingValuesWhole) {
  std::vector<int32_t> lengths = {10, 16383, 32765, 65536, 100};
  if (LongRun() && !Remote()) lengths.insert(lengths.end() - 1, kMillion);
  const std::pair<int16_t, int32_t> declarations[] = {
      {kCodeWideMemo, 0}, {kCodeWideString, 10}, {kCodeMemo, 0}, {kCodeString, 10}, {kCodeUntyped, 0}};
  int32_t key = 0;
  for (const TColumn& column : kColumns) {
    for (const auto& [code, spec] : declarations) {
      SCOPED_TRACE(platform::rtl::StringToUtf8(column.Name) + " declared " + std::to_string(code));
      const int32_t stmt = QvlSessCreateStatement(SessHdl);
      const String sql = u"INSERT INTO T (k, " + String(column.Name) + u") VALUES (:k, :v)";
      ASSERT_EQ(QvlStmtSetSqlText(stmt, sql.c_str()), 0);
      ASSERT_EQ(QvlStmtAddParam(stmt, u"k", 16, 0), 0);
      ASSERT_EQ(QvlStmtAddParam(stmt, u"v", code, spec), 0);
      ASSERT_EQ(QvlStmtPrepare(stmt, 0), 0) << LastError();
      for (const int32_t length : lengths) {
        SCOPED_TRACE(length);
        const String value = LongText(length, column.Type != kCodeMemo);
        const String k = Num(++key);
        ASSERT_EQ(QvlStmtSetParam(stmt, u"k", k.c_str(), static_cast<int32_t>(k.size())), 0);
        ASSERT_EQ(QvlStmtSetParam(stmt, u"v", value.c_str(), SizeFor(column, value)), 0) << LastError();
        ASSERT_EQ(QvlStmtExecute(stmt), 1) << LastError();
        const std::optional<String> stored = Stored(column, key);
        ASSERT_TRUE(stored.has_value());
        ASSERT_EQ(stored->size(), value.size());
        EXPECT_TRUE(*stored == value);
      }
      EXPECT_EQ(QvlStmtDelete(stmt), 0);
    }
  }
}

// Upper case, sub-strings, lengths and joins of long values work on the
// whole value, in UPDATE SET and in WHERE.
TEST_P(QvlEngLongValuesTest, FunctionsOverLongValuesSeeThemWhole) {
  const int32_t length = 40000;
  const String value = LongText(length, false);
  String upper = value;
  for (char16_t& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  for (const TColumn& column : {kMemo, kWideMemo}) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(column.Name));
    const String c = column.Name;
    ASSERT_GE(Exec(u"DELETE FROM T"), 0);
    ASSERT_EQ(Run(u"INSERT INTO T (k, " + c + u") VALUES (1, :v)", {{u"v", kCodeWideMemo, 0, value, length}}), 1);
    EXPECT_EQ(Rows(u"SELECT k FROM T WHERE CHAR_LENGTH(" + c + u") = " + Num(length)), 1);
    EXPECT_EQ(Rows(u"SELECT k FROM T WHERE SUBSTRING(" + c + u" FROM " + Num(length - 2) + u") = " +
                   Quoted(value.substr(static_cast<size_t>(length - 3)))),
              1);
    ASSERT_EQ(Exec(u"UPDATE T SET " + c + u" = UPPER(" + c + u")"), 1) << LastError();
    EXPECT_TRUE(Stored(column, 1) == upper);
    ASSERT_EQ(Exec(u"UPDATE T SET " + c + u" = SUBSTRING(" + c + u" FROM 2) || " + c), 1) << LastError();
    EXPECT_TRUE(Stored(column, 1) == upper.substr(1) + upper);
  }
}

// Where a value cannot fit (a bounded column, a parameter declared shorter,
// a function's bounded result), every way it arrives is refused with engine
// error 81 and writes nothing; one character less fits and is stored whole.
TEST_P(QvlEngLongValuesTest, AValueThatCannotFitIsRefusedAndNothingIsWritten) {
  ASSERT_EQ(Exec(u"CREATE TABLE B (k INTEGER NOT NULL, s VARCHAR(10), v VARWCHAR(10), PRIMARY KEY (k))"), 0);
  ASSERT_EQ(Exec(u"CREATE TABLE BSrc (k INTEGER NOT NULL, s VARCHAR(20), v VARWCHAR(20), PRIMARY KEY (k))"), 0);
  // Each writes Text (which starts with "old") into column C, of row 1
  // (which holds "old") or of a new row.
  using TWrite = std::function<int32_t(const String& C, const String& Text)>;
  const std::vector<std::pair<const char*, TWrite>> writes = {
      {"literal update", [&](const String& C, const String& Text) { return Exec(u"UPDATE B SET " + C + u" = " + Quoted(Text)); }},
      {"literal insert",
       [&](const String& C, const String& Text) {
         return Exec(u"INSERT INTO B (k, " + C + u") VALUES (2, " + Quoted(Text) + u")");
       }},
      {"parameter update",
       [&](const String& C, const String& Text) {
         return Run(u"UPDATE B SET " + C + u" = :p", {{u"p", kCodeWideString, 0, Text, static_cast<int32_t>(Text.size())}});
       }},
      {"parameter declared as long as the column, joined",
       [&](const String& C, const String& Text) {
         const int16_t code = C == u"v" ? kCodeWideString : kCodeString;
         return Run(u"UPDATE B SET " + C + u" = :p || ''", {{u"p", code, 10, Text, static_cast<int32_t>(Text.size())}});
       }},
      {"join with the column",
       [&](const String& C, const String& Text) { return Exec(u"UPDATE B SET " + C + u" = " + C + u" || " + Quoted(Text.substr(3))); }},
      {"insert select",
       [&](const String& C, const String& Text) {
         if (const int32_t rc = Exec(u"INSERT INTO BSrc (k, " + C + u") VALUES (2, " + Quoted(Text) + u")"); rc < 0) return rc;
         return Exec(u"INSERT INTO B (k, " + C + u") SELECT k, " + C + u" FROM BSrc");
       }},
  };
  for (const char16_t* column : {u"s", u"v"}) {
    const String c = column;
    for (const auto& [name, write] : writes) {
      for (const int32_t length : {10, 11}) {
        SCOPED_TRACE(platform::rtl::StringToUtf8(c) + ", " + name + ", " + std::to_string(length));
        ASSERT_GE(Exec(u"DELETE FROM B"), 0);
        ASSERT_GE(Exec(u"DELETE FROM BSrc"), 0);
        ASSERT_EQ(Exec(u"INSERT INTO B (k, " + c + u") VALUES (1, 'old')"), 1);
        const String text = u"old" + LongText(length - 3, c == u"v");
        const int32_t rc = write(c, text);
        if (length == 10) {
          EXPECT_GE(rc, 0) << LastError();
          EXPECT_EQ(Rows(u"SELECT k FROM B WHERE " + c + u" = " + Quoted(text)), 1);
          continue;
        }
        EXPECT_LT(rc, 0);
        EXPECT_EQ(handles_test::LastErrorCode(SessHdl), -kValueOutOfRange) << LastError();
        EXPECT_EQ(Rows(u"SELECT k FROM B"), 1);
        EXPECT_EQ(Rows(u"SELECT k FROM B WHERE " + c + u" = 'old'"), 1);
      }
    }
  }
  // A function's result is typed to hold it: longer than 255 characters
  // (NTIMES is VARCHAR(255) while it fits) it still reaches a memo whole.
  String twice;
  for (int i = 0; i < 128; ++i) twice += u"ab";
  ASSERT_EQ(Exec(u"INSERT INTO T (k, m) VALUES (1, NTIMES('ab', 127))"), 1) << LastError();
  EXPECT_TRUE(Stored(kMemo, 1) == twice.substr(2));
  ASSERT_EQ(Exec(u"INSERT INTO T (k, m) VALUES (2, NTIMES('ab', 128))"), 1) << LastError();
  EXPECT_TRUE(Stored(kMemo, 2) == twice);
  ASSERT_GE(Exec(u"DELETE FROM T WHERE k = 2"), 0);
  // A query keeps what it calculates in bounded result columns (it holds no
  // calculated long column): a calculated text up to the longest string is
  // copied whole, a longer one is refused.
  for (const int32_t length : {kLongestText, kLongestText + 1}) {
    SCOPED_TRACE(length);
    ASSERT_GE(Exec(u"DELETE FROM T"), 0);
    ASSERT_GE(Exec(u"DELETE FROM Src"), 0);
    const String value = LongText(length - 1, false);
    ASSERT_EQ(Run(u"INSERT INTO Src (k, m) VALUES (1, :v)", {{u"v", kCodeWideMemo, 0, value, length - 1}}), 1);
    const int32_t rc = Exec(u"INSERT INTO T (k, m) SELECT k, m || '.' FROM Src");
    if (length == kLongestText) {
      EXPECT_EQ(rc, 1) << LastError();
      EXPECT_TRUE(Stored(kMemo, 1) == value + u".");
    } else {
      EXPECT_LT(rc, 0);
      EXPECT_EQ(handles_test::LastErrorCode(SessHdl), -kValueOutOfRange) << LastError();
      EXPECT_EQ(Rows(u"SELECT k FROM T"), 0);
    }
  }
}

// A million characters, as a literal or a parameter, reach a memo whole on
// a local session; a remote one cannot carry the request: it fails, nothing
// is written, and the session goes on.
TEST_P(QvlEngLongValuesTest, AMillionCharactersArriveWholeOrNotAtAll) {
  const TArrival arrivals[] = {{"literal", TWay::Literal},
                               {"parameter", TWay::Param, kCodeWideMemo, 0},
                               {"parameter", TWay::Param, kCodeWideString, kMillion}};
  int32_t key = 0;
  for (const TColumn& column : {kMemo, kWideMemo}) {
    for (const TArrival& arrival : arrivals) {
      SCOPED_TRACE(CaseName(column, arrival, kMillion));
      const String value = LongText(kMillion, column.Type == kCodeWideMemo);
      const int32_t rc = Deliver(column, arrival, ++key, value);
      if (Remote()) {
        EXPECT_LT(rc, 0);
        EXPECT_EQ(Rows(u"SELECT k FROM T"), 0);
        ASSERT_EQ(Exec(u"INSERT INTO T (k, m) VALUES (" + Num(key) + u", 'after')"), 1) << LastError();
        EXPECT_TRUE(Stored(kMemo, key) == u"after");
      } else {
        ASSERT_EQ(rc, 1) << LastError();
        EXPECT_TRUE(Stored(column, key) == value);
      }
      ASSERT_GE(Exec(u"DELETE FROM T"), 0);
    }
  }
}

// A text compared with a bounded column is compared whole: longer than the
// column, it equals no stored value that is its beginning, with or without
// an index on the column, as a parameter of every string type or a literal.
TEST_P(QvlEngLongValuesTest, ALongerTextComparedWithABoundedColumnIsNotCut) {
  ASSERT_EQ(Exec(u"CREATE TABLE S (k INTEGER NOT NULL, s VARCHAR(10), v VARWCHAR(10), PRIMARY KEY (k))"), 0);
  ASSERT_EQ(Exec(u"INSERT INTO S (k, s, v) VALUES (1, 'abcdefghij', 'abcdefghij')"), 1);
  ASSERT_EQ(Exec(u"INSERT INTO S (k, s, v) VALUES (2, 'abc', 'abc')"), 1);
  struct TCompare {
    const char16_t* Condition;
    const char16_t* Value;
    int32_t Rows;
  };
  const TCompare compares[] = {{u"= :p", u"abcdefghijX", 0},          {u"<> :p", u"abcdefghijX", 2},
                               {u">= :p", u"abcdefghijX", 0},         {u"< :p", u"abcdefghijX", 2},
                               {u"BETWEEN :p AND 'zz'", u"abcdefghijX", 0}, {u"IN (:p, 'x')", u"abcdefghijX", 0},
                               {u"LIKE :p", u"abcdefghij_", 0},      {u"LIKE :p", u"abcdefghij%", 1}};
  for (const bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_EQ(Exec(u"CREATE INDEX bys ON S (s)"), 0);
      ASSERT_EQ(Exec(u"CREATE INDEX byv ON S (v)"), 0);
    }
    for (const char16_t* column : {u"s", u"v"}) {
      for (const TCompare& compare : compares) {
        const String sql = u"SELECT k FROM S WHERE " + String(column) + u" " + compare.Condition;
        String literal = sql;
        literal.replace(literal.find(u":p"), 2, Quoted(compare.Value));
        SCOPED_TRACE(platform::rtl::StringToUtf8(literal) + (indexed ? ", indexed" : ""));
        EXPECT_EQ(Rows(literal), compare.Rows);
        for (const int16_t code : {kCodeString, kCodeWideString, kCodeUntyped}) {
          SCOPED_TRACE(code);
          const int32_t stmt = QvlSessCreateStatement(SessHdl);
          ASSERT_EQ(QvlStmtSetSqlText(stmt, sql.c_str()), 0);
          ASSERT_EQ(QvlStmtAddParam(stmt, u"p", code, 0), 0);
          ASSERT_EQ(QvlStmtPrepare(stmt, 0), 0) << LastError();
          ASSERT_EQ(QvlStmtSetParam(stmt, u"p", compare.Value, 11), 0) << LastError();
          ASSERT_GE(QvlStmtExecute(stmt), 0) << LastError();
          const int32_t table = QvlStmtCreateResultTableHdl(stmt);
          EXPECT_EQ(QvlTableGetRowCount(table), compare.Rows);
          QvlTableDelete(table);
          QvlStmtDelete(stmt);
        }
      }
    }
  }
}

// The texts of the function cases: a column's value, a literal, a count.
constexpr int32_t kCount = 30;

// Functions whose result may be longer than their arguments, or than the
// type their rule gives: each result reaches long and long enough columns
// whole, is found by comparing it with itself, and a column too short for
// it refuses it with error 81.
TEST_P(QvlEngLongValuesTest, AFunctionsResultIsTakenWhole) {
  ASSERT_EQ(Exec(u"CREATE TABLE A (k INTEGER NOT NULL, s VARCHAR(5), ws VARWCHAR(5), n INTEGER, f DOUBLE, "
                 u"PRIMARY KEY (k))"),
            0);
  // C holds A's values too, for UPDATE.
  ASSERT_EQ(Exec(u"CREATE TABLE C (k INTEGER NOT NULL, s VARCHAR(5), ws VARWCHAR(5), n INTEGER, f DOUBLE, "
                 u"m LONGVARCHAR, w LONGVARWCHAR, cs VARCHAR(2000), cws VARWCHAR(2000), short VARCHAR(10), "
                 u"PRIMARY KEY (k))"),
            0);
  ASSERT_EQ(Exec(u"INSERT INTO A (k, s, ws, n, f) VALUES (1, 'abcde', 'abcde', " + Num(kCount) + u", 1e50)"), 1);
  const auto repeat = [](const String& Text, int32_t Times) {
    String out;
    for (int32_t i = 0; i < Times; ++i) out += Text;
    return out;
  };
  const auto filled = [](String Text, const String& Pattern, int32_t Length) {
    for (size_t i = 0; Text.size() < static_cast<size_t>(Length); ++i) Text += Pattern[i % Pattern.size()];
    return Text;
  };
  // DIGITSTR's words for the digits of the double nearest 10^50.
  char digits[80];
  std::snprintf(digits, sizeof digits, "%.0f", 1e50);
  static const char16_t* const kWords[] = {u"zero", u"one", u"two",   u"three", u"four",
                                           u"five", u"six", u"seven", u"eight", u"nine"};
  String words;
  for (const char* p = digits; *p != 0; ++p) words += (words.empty() ? u"" : u"*") + String(kWords[*p - '0']);
  struct TCase {
    String Expression;
    String Expected;
  };
  const String tenA = repeat(u"a", 10);
  const std::vector<TCase> cases = {
      {u"EXCHANGE(s, 'a', '" + tenA + u"')", tenA + u"bcde"},
      {u"EXCHANGE(ws, 'a', '" + tenA + u"')", tenA + u"bcde"},
      {u"EXCHANGE(s, 'bcd', '" + tenA + u"')", u"a" + tenA + u"e"},
      {u"EXCHANGE('abab', 'b', s)", u"aabcdeaabcde"},
      {u"FILLSTR(s, 'x', " + Num(kCount) + u")", filled(u"abcde", u"x", kCount)},
      {u"FILLSTR(ws, 'xy', " + Num(kCount) + u")", filled(u"abcde", u"xy", kCount)},
      {u"FILLSTR('ab', 'x', " + Num(kCount) + u")", filled(u"ab", u"x", kCount)},
      {u"FILLSTR(s, 'x', n)", filled(u"abcde", u"x", kCount)},
      {u"NTIMES(s, 60)", repeat(u"abcde", 60)},
      {u"NTIMES(ws, n)", repeat(u"abcde", kCount)},
      {u"NTIMES('ab', 200)", repeat(u"ab", 200)},
      {u"STR(n, 60, 0, '', '*')", repeat(u"*", 58) + Num(kCount)},
      {u"DIGITSTR(f)", words},
  };
  int32_t key = 0;
  for (const TCase& c : cases) {
    for (const String column : {u"m", u"w", u"cs", u"cws"}) {
      SCOPED_TRACE(platform::rtl::StringToUtf8(c.Expression) + " into " + platform::rtl::StringToUtf8(column));
      ++key;
      ASSERT_EQ(Exec(u"INSERT INTO C (k, s, ws, n, f, " + column + u") SELECT " + Num(key) + u", s, ws, n, f, " +
                     c.Expression + u" FROM A"),
                1)
          << LastError();
      EXPECT_EQ(Rows(u"SELECT k FROM C WHERE k = " + Num(key) + u" AND " + column + u" = " + Quoted(c.Expected) +
                     u" AND CHAR_LENGTH(" + column + u") = " + Num(static_cast<int64_t>(c.Expected.size()))),
                1)
          << LastError();
      if (column == u"m" || column == u"w") {
        const std::optional<String> stored = Stored(column == u"m" ? kMemo : kWideMemo, key, u"C");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(platform::rtl::StringToUtf8(*stored), platform::rtl::StringToUtf8(c.Expected));
      }
    }
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Expression));
    ASSERT_EQ(Exec(u"UPDATE C SET w = " + c.Expression + u" WHERE k = " + Num(key - 1)), 1) << LastError();
    EXPECT_TRUE(Stored(kWideMemo, key - 1, u"C") == c.Expected);
    EXPECT_EQ(Rows(u"SELECT k FROM A WHERE " + c.Expression + u" = " + Quoted(c.Expected)), 1) << LastError();
    // A column too short for the result refuses it.
    EXPECT_LT(Exec(u"INSERT INTO C (k, short) SELECT 999, " + c.Expression + u" FROM A"), 0);
    EXPECT_EQ(handles_test::LastErrorCode(SessHdl), -kValueOutOfRange) << LastError();
    EXPECT_EQ(Rows(u"SELECT k FROM C WHERE k = 999"), 0);
  }
}

// A text parameter of every declaration, compared with every kind of text
// column by every operator, is taken whole at every length: it finds the
// rows it equals as an INSERT or UPDATE would write it, never refused for
// a length its declaration did not give.
TEST_P(QvlEngLongValuesTest, ATextParameterIsTakenAlikeWhereverItIsUsed) {
  ASSERT_EQ(Exec(u"CREATE TABLE P (k INTEGER NOT NULL, m LONGVARCHAR, w LONGVARWCHAR, s VARCHAR(300), "
                 u"v VARWCHAR(300), t VARCHAR(20000), PRIMARY KEY (k))"),
            0);
  std::vector<int32_t> lengths = {255, 256, 301, 20000};
  if (LongRun()) lengths = {1, 254, 255, 256, 300, 301, 1000, 4096, 16383, 16384, 20000};
  struct TColumnOf {
    const char16_t* Name;
    int32_t Capacity;
  };
  const TColumnOf columns[] = {{u"m", kMillion}, {u"w", kMillion}, {u"s", 300}, {u"v", 300}, {u"t", 20000}};
  // Row i holds the text of lengths[i] in every column that holds it.
  for (size_t i = 0; i < lengths.size(); ++i) {
    const String value = LongText(lengths[i], false);
    ASSERT_EQ(Exec(u"INSERT INTO P (k) VALUES (" + Num(static_cast<int64_t>(i) + 1) + u")"), 1);
    for (const TColumnOf& column : columns) {
      if (lengths[i] > column.Capacity) continue;
      ASSERT_EQ(Run(u"UPDATE P SET " + String(column.Name) + u" = :v WHERE k = " + Num(static_cast<int64_t>(i) + 1),
                    {{u"v", kCodeWideMemo, 0, value, lengths[i]}}),
                1)
          << LastError();
    }
  }
  struct TDecl {
    int16_t Code;
    int32_t Spec;
  };
  const TDecl declarations[] = {{kCodeUntyped, 0},     {kCodeUntypedToo, 0}, {kCodeString, 0}, {kCodeString, 10},
                                {kCodeString, 300},    {kCodeMemo, 0},       {kCodeWideString, 0},
                                {kCodeWideString, 10}, {kCodeWideMemo, 0}};
  struct TOperator {
    const char16_t* Condition;  // ":p" stands for the parameter
    bool Equal;                 // finds the equal row, else the others
  };
  const TOperator operators[] = {{u"{c} = :p", true}, {u":p = {c}", true}, {u"{c} LIKE :p", true},
                                 {u"{c} IN (:p, 'x')", true}, {u"{c} <> :p", false}};
#if defined(__SANITIZE_ADDRESS__)
  const bool sampled = !LongRun();
#else
  const bool sampled = false;
#endif
  size_t turn = 0;
  for (const TColumnOf& column : columns) {
    int32_t held = 0;
    for (const int32_t length : lengths) held += length <= column.Capacity ? 1 : 0;
    for (const TOperator& op : operators) {
      String sql = u"SELECT k FROM P WHERE " + String(op.Condition);
      sql.replace(sql.find(u"{c}"), 3, column.Name);
      for (const TDecl& decl : declarations) {
        // Under the sanitizers (many times slower) each case takes one of
        // the lengths, in turn; QVL_LONG_TESTS takes them all.
        const size_t pick = turn++ % lengths.size();
        for (size_t i = 0; i < lengths.size(); ++i) {
          if (sampled && i != pick) continue;
          const int32_t length = lengths[i];
          SCOPED_TRACE(platform::rtl::StringToUtf8(sql) + ", declared " + std::to_string(decl.Code) + " size " +
                       std::to_string(decl.Spec) + ", " + std::to_string(length) + " characters");
          const bool stored = length <= column.Capacity;
          const int32_t expected = op.Equal ? (stored ? 1 : 0) : held - (stored ? 1 : 0);
          EXPECT_EQ(Count(sql, {{u"p", decl.Code, decl.Spec, LongText(length, false), length}}), expected)
              << LastError();
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, QvlEngLongValuesTest,
                         ::testing::Values(THandleMode::Local, THandleMode::LocalSingleFile, THandleMode::Remote),
                         handles_test::ModeName);

}  // namespace eng_long_values
}  // namespace
}  // namespace engine
