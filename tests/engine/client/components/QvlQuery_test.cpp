// The query component: the value texts its parameters travel as, the
// numbering of "?" marks, and queries on a real directory database (result
// kinds, parse errors, statements without a result, detail queries, and
// the database component's Execute).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/client/components/QuorvelError.h"
#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/components/QvlQuery.h"
#include "engine/client/handles/QvlEng.h"
#include "platform/data/DataLinks.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/FormatSettings.h"
#include "tests/support/ExceptionMessage.h"
#include "tests/support/TempFolder.h"

namespace engine::components {
namespace {
namespace query_test {

using platform::data::TDataSource;
using platform::data::TFieldType;
using platform::data::TParam;
using platform::data::TParams;
using platform::rtl::Variant;
using test_support::MessageOf;

// ---- Parameter value texts ----

struct TValueCase {
  const char* Label;
  TFieldType DataType;
  Variant Value;
  String Text;
  // Counts characters for texts and bytes for blobs. It is -1 for null, which sets null apart from
  // a text of length 0.
  int32_t Size;
};

// A date value counts days, with the time as the fraction: 45000.25 is 15.03.2023 at 06:00. An
// ftDateTime with day 0 travels as a time alone, one without a fraction as a date alone, and the
// combined form joins both with "_" and leaves the month unpadded, which gives 9 + 1 + 12 = 22
// characters. ftTime and ftDate take their part whatever the value holds.
TEST(QvlQueryParamValue, TextsAndSizesByValueType) {
  const std::vector<TValueCase> cases = {
      {"time of day 0", TFieldType::ftDateTime, Variant::FromDate(0.5), u"12:00:00.000", 12},
      {"whole day", TFieldType::ftDateTime, Variant::FromDate(45000.0), u"15.03.2023", 10},
      {"day and time", TFieldType::ftDateTime, Variant::FromDate(45000.25), u"15.3.2023_06:00:00.000", 22},
      {"milliseconds", TFieldType::ftDateTime, Variant::FromDate(45000.0 + 1234.0 / 86400000.0),
       u"15.3.2023_00:00:01.234", 22},
      {"ftTime takes the time", TFieldType::ftTime, Variant::FromDate(45000.25), u"06:00:00.000", 12},
      {"ftDate takes the date", TFieldType::ftDate, Variant::FromDate(45000.25), u"15.03.2023", 10},
      {"integer", TFieldType::ftInteger, Variant(int32_t{-42}), u"-42", 3},
      {"small integer", TFieldType::ftSmallint, Variant(int16_t{7}), u"7", 1},
      {"byte", TFieldType::ftByte, Variant(uint8_t{200}), u"200", 3},
      {"64-bit", TFieldType::ftLargeint, Variant(int64_t{1} << 40), u"1099511627776", 13},
      {"double", TFieldType::ftFloat, Variant(2.5), u"2.5", 3},
      {"currency", TFieldType::ftCurrency, Variant::FromCurrency(12.25), u"12.25", 5},
      {"Boolean", TFieldType::ftBoolean, Variant(true), u"true", 4},
      {"text", TFieldType::ftString, Variant(String(u"Köln")), u"Köln", 4},
      {"null", TFieldType::ftString, Variant::Null(), u"", -1},
  };
  // The engine reads numbers with a point whatever the process's separator.
  platform::rtl::FormatSettings().DecimalSeparator = u',';
  for (const TValueCase& c : cases) {
    TParams params;
    TParam& param = params.CreateParam(c.DataType, u"p", platform::data::TParamType::ptInput);
    if (c.Value.IsNull()) param.Clear();
    else param.SetValue(c.Value);
    const TQvlParamValue value = QvlParamValue(param);
    EXPECT_EQ(value.Text, c.Text) << c.Label;
    EXPECT_EQ(value.Size, c.Size) << c.Label;
  }
}

TEST(QvlQueryParamValue, BlobTravelsBehindAZeroHeaderWord) {
  TParams params;
  TParam& param = params.CreateParam(TFieldType::ftBlob, u"b", platform::data::TParamType::ptInput);
  param.SetAsBlob({0x01, 0x02, 0x03});
  const TQvlParamValue value = QvlParamValue(param);
  // Three data bytes plus the two of the header word make 5. ASSERT is used because the next lines
  // read that many bytes.
  ASSERT_EQ(value.Size, 5);
  // For a blob the string is only a container for raw bytes, so Size and not the string's length
  // says how much of it counts.
  const auto* bytes = reinterpret_cast<const uint8_t*>(value.Text.data());
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x02, 0x03}));
  // A failure message shows the blob as its length, not as its bytes.
  EXPECT_EQ(QvlParamValueDisplay(param, value), u"3 bytes");
}

// The declared type is ftInteger, which is accepted with a signed value elsewhere. The refusal
// therefore depends on the type of the value held, not on the declaration.
TEST(QvlQueryParamValue, UnsignedIntegersAreRefused) {
  for (const Variant& v : {Variant(uint16_t{7}), Variant(uint32_t{7})}) {
    TParams params;
    TParam& param = params.CreateParam(TFieldType::ftInteger, u"w", platform::data::TParamType::ptInput);
    param.SetValue(v);
    EXPECT_EQ(MessageOf([&] { QvlParamValue(param); }), u"Unknown SQL parameter type.");
  }
}

TEST(QvlQueryParamValue, DeclaredEngineTypes) {
  EXPECT_EQ(QvlParamEngineType(TFieldType::ftString), 1);
  EXPECT_EQ(QvlParamEngineType(TFieldType::ftWord), 2);
  EXPECT_EQ(QvlParamEngineType(TFieldType::ftBCD), 3);
  EXPECT_EQ(QvlParamEngineType(TFieldType::ftParadoxOle), 11);
  EXPECT_EQ(QvlParamEngineType(TFieldType::ftDateTime), 17);
  EXPECT_EQ(QvlParamEngineType(TFieldType::ftGuid), 21);
  // A type without an engine number gives -99 and raises nothing.
  EXPECT_EQ(QvlParamEngineType(TFieldType::ftFixedChar), -99);
}

// ---- "?" marks ----

TEST(QvlQueryParamMarks, NumbersMarksOutsideQuotesAndBrackets) {
  struct TCase {
    String SQL;
    String Expected;
    int32_t Count;
  };
  // Marks inside single quotes, double quotes and brackets are left alone and use up no number, so
  // the first real mark is always :P0. In 'it''s ?' the doubled quote does not end the text, and
  // the mark after it still counts as quoted.
  const std::vector<TCase> cases = {
      {u"UPDATE t SET a=? WHERE b=?", u"UPDATE t SET a=:P0 WHERE b=:P1", 2},
      {u"SELECT '?' FROM t WHERE a=?", u"SELECT '?' FROM t WHERE a=:P0", 1},
      {u"SELECT [a?b] FROM \"t?\" WHERE c=?", u"SELECT [a?b] FROM \"t?\" WHERE c=:P0", 1},
      {u"SELECT 'it''s ?' FROM t WHERE a=?", u"SELECT 'it''s ?' FROM t WHERE a=:P0", 1},
      {u"SELECT 1", u"SELECT 1", 0},
  };
  for (const TCase& c : cases) {
    // Starting from -1 shows that the count is written even for a statement without marks.
    int32_t count = -1;
    EXPECT_EQ(QvlNumberParamMarks(c.SQL, count), c.Expected);
    EXPECT_EQ(count, c.Count);
  }
}

// ---- Queries on a database ----

class QvlQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This session serves only to create the database and is deleted before the component opens
    // it. The library is already running, because the Library member is built before SetUp is
    // called.
    const int16_t session = QvlCreateSession(nullptr);
    ASSERT_EQ(QvlSessCreateDatabase(session, 0, Db.c_str(), 0, 1, nullptr), 0);
    QvlSessDelete(session);
    Database = std::make_unique<TQvlDatabase>();
    // The queries find this component by the name set here, so MakeQuery has to use the same one.
    Database->SetDatabaseName(u"QueryDb");
    Database->SetLocation(Db);
    Database->Open();
    Database->Execute(u"CREATE TABLE Orders (Id INTEGER, Name VARCHAR(20), Menge INTEGER, Datum DATE)");
    // The tests below work with these three rows; the Menge values 5, 12 and 20 and the
    // consecutive dates decide which rows a condition keeps.
    Database->Execute(u"INSERT INTO Orders VALUES (1, 'Anna', 5, DATE'15.03.2023')");
    Database->Execute(u"INSERT INTO Orders VALUES (2, 'Bert', 12, DATE'16.03.2023')");
    Database->Execute(u"INSERT INTO Orders VALUES (3, 'Carla', 20, DATE'17.03.2023')");
  }

  std::unique_ptr<TQvlQuery> MakeQuery(StringView SQL) {
    auto query = std::make_unique<TQvlQuery>();
    query->SetDatabaseName(u"QueryDb");
    query->SetSQLW(SQL);
    return query;
  }

  // The values of a query's first field, from its first row on.
  static std::vector<String> Column(TQvlQuery& Query, StringView Field) {
    std::vector<String> values;
    // Going back to the first row makes the result independent of the current position, so the
    // same query can be read more than once.
    for (Query.First(); !Query.Eof(); Query.Next()) values.push_back(Query.FieldByName(Field).AsString());
    return values;
  }

  // The order of the members matters. Db is built from Folder, and destruction runs backwards: the
  // database component goes while the library is still started, then the library shuts down, and
  // the folder is removed last.
  test_support::TTempFolder Folder{u"qvl-query"};
  TQvlEngineLibraryScope Library;
  const String Db = Folder.Dir + u"/db";
  std::unique_ptr<TQvlDatabase> Database;
};

TEST_F(QvlQueryTest, DatabaseExecuteAnswersTheRowCount) {
  // Menge 12 and 20 are above 10 and become 13 and 21, so the deletion below, with 13 as its lower
  // bound, also meets two rows.
  EXPECT_EQ(Database->Execute(u"UPDATE Orders SET Menge = Menge + 1 WHERE Menge > 10"), 2);
  TParams params;
  params.CreateParam(TFieldType::ftInteger, u"lo", platform::data::TParamType::ptInput).SetAsInteger(13);
  EXPECT_EQ(Database->Execute(u"DELETE FROM Orders WHERE Menge >= :lo", &params), 2);
}

TEST_F(QvlQueryTest, ParametersSelectRows) {
  auto query = MakeQuery(u"SELECT Name FROM Orders WHERE Menge >= :lo AND Datum <= :bis ORDER BY Name");
  // The parameters exist as soon as the text is set, before the query is prepared or opened.
  ASSERT_EQ(query->Params().Count(), 2);
  query->ParamByName(u"lo").SetAsInteger(10);
  // Bert and Carla have a Menge of at least 10, Anna and Bert a date up to the 16th; only Bert
  // meets both conditions.
  query->ParamByName(u"bis").SetAsDate(45001.0);  // 16.03.2023
  query->Open();
  EXPECT_EQ(Column(*query, u"Name"), (std::vector<String>{u"Bert"}));
}

TEST_F(QvlQueryTest, RequestLiveDecidesWhetherTheResultIsEditable) {
  // RequestLive is not touched here, so this also fixes its default: a query asks for an editable
  // result unless told otherwise.
  auto live = MakeQuery(u"SELECT * FROM Orders");
  live->Open();
  EXPECT_TRUE(live->CanModify());
  auto readOnly = MakeQuery(u"SELECT * FROM Orders");
  readOnly->SetRequestLive(false);
  readOnly->Open();
  EXPECT_FALSE(readOnly->CanModify());
}

TEST_F(QvlQueryTest, OpeningWithoutPrepareLeavesTheQueryUnprepared) {
  auto query = MakeQuery(u"SELECT * FROM Orders");
  query->Open();
  EXPECT_FALSE(query->Prepared());
  EXPECT_EQ(query->RecordCount(), 3);
  query->Close();
  query->Prepare();
  EXPECT_TRUE(query->Prepared());
  query->Open();
  EXPECT_TRUE(query->Prepared());
  // An explicit Prepare survives Open but not Close, so a caller that wants to reuse the prepared
  // statement has to call Prepare again.
  query->Close();
  EXPECT_FALSE(query->Prepared());
}

// A query opened without Prepare frees its statement once the result table
// exists: the result's calculated columns still read their values, in the
// order and under the conditions of the statement, and again after the
// data set goes back to its first row.
TEST_F(QvlQueryTest, CalculatedColumnsOutliveTheStatement) {
  struct TCase {
    const char16_t* SQL;
    std::vector<String> Values;
  };
  // Each value follows from the Menge values 5, 12 and 20: "Menge > 5" leaves out Anna and doubles
  // the others to 24 and 40, the join keeps Id 2 and 3, and the last case gives 20 * 3 = 60 with
  // the parameter set below.
  const std::vector<TCase> cases = {
      {u"SELECT Menge + 1 FROM Orders", {u"6", u"13", u"21"}},
      {u"SELECT UPPER(Name) FROM Orders", {u"ANNA", u"BERT", u"CARLA"}},
      {u"SELECT Menge + 1 FROM Orders ORDER BY 1 DESC", {u"21", u"13", u"6"}},
      {u"SELECT Menge * 2 FROM Orders WHERE Menge > 5", {u"24", u"40"}},
      {u"SELECT o.Name + '!' AS x FROM Orders o, Orders p WHERE o.Id = p.Id AND p.Menge > 10 ORDER BY 1",
       {u"Bert!", u"Carla!"}},
      {u"SELECT Id, Menge * :f FROM Orders WHERE Id = 3", {u"60"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.SQL));
    auto query = MakeQuery(c.SQL);
    if (query->Params().Count() > 0) query->ParamByName(u"f").SetAsInteger(3);
    query->Open();
    ASSERT_FALSE(query->Prepared());
    // The calculated column comes last in each case. Its name is read from the result, because
    // most of the statements do not give it one.
    const String field = query->Fields()[query->Fields().Count() - 1].FieldName();
    EXPECT_EQ(Column(*query, field), c.Values);
    // The second pass repeats the reading from the first row, when the statement has long been
    // freed.
    EXPECT_EQ(Column(*query, field), c.Values);
  }
}

TEST_F(QvlQueryTest, SyntaxErrorGivesRowAndColumn) {
  auto query = MakeQuery(u"SELECT *\r\nFROMM Orders");
  try {
    query->Open();
    FAIL() << "no exception";
  } catch (const EQuorvelSQLError& e) {
    // The line break in the text puts FROMM in the second row, and rows count from 1. The column
    // is only checked to be set.
    EXPECT_EQ(e.ErrorRow(), 2);
    EXPECT_GE(e.ErrorCol(), 1);
  }
  EXPECT_FALSE(query->Active());
  EXPECT_FALSE(query->Prepared());
}

TEST_F(QvlQueryTest, OpeningAnUpdateRunsItThenRaisesNoResultSet) {
  auto query = MakeQuery(u"UPDATE Orders SET Menge = 0 WHERE Id = 1");
  try {
    query->Open();
    FAIL() << "no exception";
  } catch (const ENoResultSet& e) {
    // The exception carries the statement itself as its message.
    EXPECT_EQ(e.Message(), u"UPDATE Orders SET Menge = 0 WHERE Id = 1");
  }
  // The exception comes after the update has run: the count is already set, and a separate query
  // reads the new value.
  EXPECT_EQ(query->RowsAffected(), 1);
  auto check = MakeQuery(u"SELECT Menge FROM Orders WHERE Id = 1");
  check->Open();
  EXPECT_EQ(check->FieldByName(u"Menge").AsInteger(), 0);
}

TEST_F(QvlQueryTest, ExecSqlChecksTextAndState) {
  auto empty = MakeQuery(u"");
  // Without a component name the message stands alone; once the name is set, it is put in front
  // with a colon.
  EXPECT_EQ(MessageOf([&] { empty->ExecSQL(); }), u"The SQL statement contains no text");
  empty->SetName(u"Leer");
  EXPECT_EQ(MessageOf([&] { empty->Open(); }), u"Leer: The SQL statement contains no text");

  auto update = MakeQuery(u"UPDATE Orders SET Menge = :m WHERE Id = :id");
  update->ParamByName(u"m").SetAsInteger(99);
  update->ParamByName(u"id").SetAsInteger(2);
  update->ExecSQL();
  EXPECT_EQ(update->RowsAffected(), 1);
  // ExecSQL prepares the statement itself when needed and releases it afterwards, as Open does.
  EXPECT_FALSE(update->Prepared());
}

TEST_F(QvlQueryTest, FailedExecutionLeavesRowsAffectedMinusOne) {
  Database->Execute(u"CREATE TABLE Einmal (a INTEGER NOT NULL, PRIMARY KEY (a))");
  auto query = MakeQuery(u"INSERT INTO Einmal VALUES (1)");
  query->ExecSQL();
  EXPECT_EQ(query->RowsAffected(), 1);
  // The same insert now meets the primary key value 1 that is already there. The text is valid, so
  // the failure belongs to execution and not to preparation, which the message prefix tells apart.
  const String message = MessageOf([&] { query->ExecSQL(); });
  // rfind with position 0 tests only whether the message starts with the text; the rest comes from
  // the engine and is left open.
  EXPECT_EQ(message.rfind(u"Executing SQL statement: ", 0), 0u) << platform::rtl::StringToUtf8(message);
  // The 1 of the successful run must not remain, or a caller could take the failed run for one
  // that inserted a row.
  EXPECT_EQ(query->RowsAffected(), -1);
  // Nothing stays prepared after the failure.
  EXPECT_FALSE(query->Prepared());
  // A text that does not parse fails while preparing.
  auto missing = MakeQuery(u"INSERT INTO Missing VALUES (1)");
  EXPECT_EQ(MessageOf([&] { missing->ExecSQL(); }).rfind(u"Preparing SQL statement: ", 0), 0u);
}

TEST_F(QvlQueryTest, RefusedParameterValueNamesParameterAndValue) {
  auto query = MakeQuery(u"SELECT * FROM Orders WHERE Menge >= :lo");
  query->Params().Items(0).SetDataType(TFieldType::ftInteger);
  // The parameter accepts a text although it is declared as an integer; the refusal comes only
  // when the query is opened and the value is handed to the engine.
  query->Params().Items(0).SetValue(Variant(String(u"abc")));
  const String message = MessageOf([&] { query->Open(); });
  EXPECT_EQ(message.rfind(u"Cannot set parameter \"lo\" to \"abc\": ", 0), 0u) << platform::rtl::StringToUtf8(message);
  EXPECT_FALSE(query->Active());
  EXPECT_FALSE(query->Prepared());
}

TEST_F(QvlQueryTest, ChangingTheTextKeepsValuesOfSameNamedParameters) {
  auto query = MakeQuery(u"SELECT * FROM Orders WHERE Menge >= :lo");
  query->ParamByName(u"lo").SetAsInteger(10);
  // Setting a new text builds the parameter list again. Values are carried over by name, so lo
  // keeps 10 while hi is new.
  query->SetSQLW(u"SELECT * FROM Orders WHERE Menge >= :lo AND Id < :hi");
  ASSERT_EQ(query->Params().Count(), 2);
  EXPECT_EQ(query->ParamByName(u"lo").AsInteger(), 10);
  // Text returns the statement as the engine gets it, with a mark for each named parameter and a
  // line end added.
  EXPECT_EQ(query->Text(), u"SELECT * FROM Orders WHERE Menge >= ? AND Id < ?\r\n");
}

TEST_F(QvlQueryTest, ProviderExecutionNumbersMarksAndRestoresTheQuery) {
  auto query = MakeQuery(u"SELECT * FROM Orders");
  query->Open();
  TParams params;
  // The names a and b do not occur in the statement. Values go to the marks by position, so 77
  // becomes Menge and 3 selects the row.
  params.CreateParam(TFieldType::ftInteger, u"a", platform::data::TParamType::ptInput).SetAsInteger(77);
  params.CreateParam(TFieldType::ftInteger, u"b", platform::data::TParamType::ptInput).SetAsInteger(3);
  EXPECT_EQ(query->PSExecuteStatement(u"UPDATE Orders SET Menge=? WHERE Id=?", &params), 1);
  EXPECT_TRUE(query->Active());
  // The provider's statement ran through this query, yet its own text and its open state are as
  // before.
  EXPECT_EQ(query->SQLW(), u"SELECT * FROM Orders");
  // Fewer marks than parameters is refused before anything runs.
  query->SetName(u"Q");
  EXPECT_EQ(MessageOf([&] { query->PSExecuteStatement(u"UPDATE Orders SET Menge=?", &params); }),
            u"Q: The SQL statement has 1 parameter marks for 2 parameters");
  EXPECT_TRUE(query->Active());
}

TEST_F(QvlQueryTest, DetailQueryFollowsItsMaster) {
  auto master = MakeQuery(u"SELECT Id FROM Orders ORDER BY Id");
  master->Open();
  TDataSource source;
  source.SetDataSet(master.get());
  auto detail = MakeQuery(u"SELECT Name FROM Orders WHERE Id = :Id");
  // No value is set for :Id. It comes from the master's current row, from the field with the same
  // name.
  detail->SetDataSource(&source);
  detail->Open();
  EXPECT_EQ(detail->FieldByName(u"Name").AsString(), u"Anna");
  // Moving the master from Id 1 to Id 2 is enough to run the detail again; the test does not
  // reopen it.
  master->Next();
  EXPECT_EQ(detail->FieldByName(u"Name").AsString(), u"Bert");
  // A detail query may not be the master's source of itself.
  TDataSource own;
  own.SetDataSet(detail.get());
  detail->SetName(u"D");
  // The loop is refused when the property is set, since a detail that follows itself would have no
  // master row to start from.
  EXPECT_EQ(MessageOf([&] { detail->SetDataSource(&own); }),
            u"DataSource property of query D refers to a data source that is itself linked to D");
  // A removed data source is forgotten.
  auto gone = std::make_unique<TDataSource>();
  gone->SetDataSet(master.get());
  detail->SetDataSource(gone.get());
  // The detail holds only a reference to the source and does not own it, so it has to drop it when
  // the source is destroyed.
  gone.reset();
  EXPECT_EQ(detail->DataSource(), nullptr);
}

}  // namespace query_test
}  // namespace
}  // namespace engine::components
