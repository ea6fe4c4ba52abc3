// Export and import of table handles through external tables: the rows and
// texts written, condition, progress and cancel, the import modes over a
// keyed table, a refused value, kept record ids, a read-only table and the
// handle checks.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/client/external/ExternalTable.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngExport.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "tests/engine/client/handles/HandleTestSupport.h"

namespace engine {
namespace {
namespace export_import {

// The Options value that Field gives a column when its caller names none; the WithIds tables pass
// 0 for their record id column instead.
constexpr uint8_t kNullable = 32;

// Builds a column description from zeroed memory. The three texts are written through a member's
// offset and a size that belongs to that member, so an offset and the number beside it have to
// change together. The link and range texts are set empty.
TQvlFieldSpec Field(const char16_t* Name, int16_t Type, int32_t Param = 0, uint8_t Options = kNullable) {
  TQvlFieldSpec spec{};
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41, Name);
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, SelectOrLink), 2001, u"");
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, RangeOrFormula), 256, u"");
  spec.FldType = Type;
  spec.Param = Param;
  spec.Options = Options;
  return spec;
}

// std::u16string::copy writes no terminator, so both texts end properly only because info starts
// out zeroed. A name that used up the whole count would leave no zero behind it.
TQvlTableInfo Info(const char16_t* FileName) {
  TQvlTableInfo info{};
  std::u16string(FileName).copy(info.FileName, 256);
  std::u16string(u"Quorvel").copy(info.Language, 41);
  info.Level = 6;
  info.Capacity = 1000;
  return info;
}

// Binary mode keeps every "\r\n" as written, which is why the expected texts can spell the line
// ends out. A path that cannot be opened gives an empty string as well.
std::string ReadFile(const String& Path) {
  std::ifstream in(platform::rtl::StringToUtf8(Path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary: it is destroyed at the end of the statement, which flushes and closes
// the file before an import opens it. Earlier contents are replaced, and binary mode leaves the
// line ends as given.
void WriteFile(const String& Path, const std::string& Text) {
  std::ofstream(platform::rtl::StringToUtf8(Path), std::ios::binary) << Text;
}

// The progress calls of the last transfer; the answer to give from the
// call numbered CancelAt (from 1) on.
struct TProgressLog {
  // Each pair is (Done, Total), in the order of the calls.
  std::vector<std::pair<int32_t, int32_t>> Calls;
  // 0 means that no call is answered with CancelAnswer.
  size_t CancelAt = 0;
  int16_t CancelAnswer = 1;
};
// The callback receives nothing but two numbers, so the log it writes to has to be global. SetUp
// empties it, because it outlives the single test.
TProgressLog gProgress;

// The call is recorded before it is compared, so it counts itself. With CancelAt = 3 the first two
// calls answer 0, and the third and all later ones answer CancelAnswer.
int16_t Progress(int32_t Done, int32_t Total) {
  gProgress.Calls.emplace_back(Done, Total);
  return gProgress.CancelAt != 0 && gProgress.Calls.size() >= gProgress.CancelAt ? gProgress.CancelAnswer : 0;
}

class QvlEngExportTest : public handles_test::HandleDatabaseTest {
 protected:
  void SetUp() override {
    HandleDatabaseTest::SetUp();
    // Assigning a fresh log also puts CancelAt back to 0 and CancelAnswer back to 1, which a test
    // before this one may have changed.
    gProgress = {};
  }

  // Creates and opens the table: a table handle on it.
  int32_t MakeTable(const char16_t* Name, const std::vector<TQvlFieldSpec>& Fields, uint16_t Rights = 15) {
    const TQvlTableInfo info = Info(Name);
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns a handle. After a failure the code still goes on to OpenTable.
    EXPECT_EQ(QvlSessCreateTable(SessHdl, &info, nullptr, static_cast<int16_t>(Fields.size()), Fields.data(), 0,
                                 nullptr, 0, nullptr, 0, nullptr),
              0)
        << LastError();
    return OpenTable(Name, Rights);
  }

  // Opens the relation first and then puts a cursor on it. The result is the table handle; the
  // relation handle stays behind in RltnHdl and is overwritten by the next call, so a test that
  // needs it must use it before opening another table.
  int32_t OpenTable(const char16_t* Name, uint16_t Rights = 15) {
    RltnHdl = QvlSessOpenTable(SessHdl, Name, nullptr, Rights, 0, 0);
    EXPECT_GT(RltnHdl, 0) << LastError();
    TQvlLocalSession& session = *GetLocalSessionByHdl(SessHdl);
    const TQvlRltnIdx idx = TRelationList::GetRltnIdx(RltnHdl);
    // CreateTableCursor passes the new table handle to this function, so the cursor is built
    // knowing its own number. The relation is given by its index, taken out of the relation handle
    // above.
    return CreateTableCursor([&](int32_t Hdl) { return std::make_unique<TQvlCursor>(Hdl, session, idx, Name); });
  }

  // The pointer is not checked, so the handle must belong to an open table.
  TQvlCursor& Cursor(int32_t TableHdl) { return *GetCursorOfTableHdl(TableHdl); }

  // Appends a row: (column, text) pairs; a blob column gets Blob.
  void AddRow(int32_t TableHdl, const std::vector<std::pair<const char16_t*, const char16_t*>>& Values,
              int16_t BlobField = 0, const std::string& Blob = {}) {
    TQvlCursor& cursor = Cursor(TableHdl);
    ASSERT_EQ(cursor.Append(), 0) << LastError();
    // Columns that are not named stay NULL: the row with only Code = b is exported as "b;;;". A
    // failing ASSERT here leaves AddRow but not the test that called it.
    for (const auto& [column, text] : Values)
      ASSERT_EQ(cursor.SetFieldAsStringW(nullptr, column, text), 0) << LastError();
    // Field numbers count from 1, so 0 can stand for a row without a blob.
    if (BlobField > 0) {
      ASSERT_EQ(cursor.SetBlob(BlobField, Blob.data(), static_cast<int32_t>(Blob.size())), 0);
    }
    ASSERT_EQ(cursor.AppendConfirm(), 0) << LastError();
  }

  // Every row's fields as text, "|" between fields, in record-number order.
  std::vector<std::u16string> Rows(int32_t TableHdl) {
    TQvlCursor& cursor = Cursor(TableHdl);
    std::vector<std::u16string> rows;
    // A negative answer ends the loop. On an empty table First already gives one, and the result
    // is an empty vector. The order is that of the cursor, so a test that has set an index must
    // switch it off before comparing by record number.
    for (int16_t rc = cursor.First(); rc >= 0; rc = cursor.Next()) {
      std::u16string row;
      for (int32_t f = 1; f <= cursor.GetCountFields(); ++f) {
        String text;
        cursor.Accessor().GetAsString(static_cast<int16_t>(f), text);
        // A NULL adds nothing between the bars, so a row with Code = c and no other values would
        // read "c|||".
        row += (f > 1 ? u"|" : u"") + text;
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Gives the code and the text together, such as "-114 ..." after a cancel, for use in failure
  // messages. The buffer is zeroed and larger than the length passed.
  std::string LastError() {
    char16_t text[256] = {};
    int16_t code = 0;
    QvlSessGetLastError(SessHdl, &code, text, 250);
    return std::to_string(code) + " " + platform::rtl::StringToUtf8(text);
  }
  int16_t LastErrorCode() {
    char16_t text[256] = {};
    int16_t code = 0;
    QvlSessGetLastError(SessHdl, &code, text, 250);
    return code;
  }

  // Code, Amount, Price and a blob Data.
  int32_t MakeItems() {
    // The five rows cover the cases an export has to tell apart: a and e have a blob, b has NULL
    // in every other column, d has quotes in its text and negative numbers.
    const int32_t hdl = MakeTable(u"Items", {Field(u"Code", kQvlTypeWideString, 10), Field(u"Amount", kQvlTypeLongInt),
                                             Field(u"Price", kQvlTypeFloat, 2), Field(u"Data", kQvlTypeBlob)});
    AddRow(hdl, {{u"Code", u"a"}, {u"Amount", u"1"}, {u"Price", u"1.5"}}, 4, "xyz");
    AddRow(hdl, {{u"Code", u"b"}});
    AddRow(hdl, {{u"Code", u"c"}, {u"Amount", u"3"}, {u"Price", u"2.25"}});
    AddRow(hdl, {{u"Code", u"d \"q\""}, {u"Amount", u"-4"}, {u"Price", u"-0.5"}});
    AddRow(hdl, {{u"Code", u"e"}, {u"Amount", u"5"}, {u"Price", u"10"}}, 4, "blob");
    return hdl;
  }

  // Set by the latest OpenTable; MakeKeyed needs it to create its index.
  int32_t RltnHdl = 0;
  const String Out = Folder.Dir + u"out.txt";
  // Maps the four columns of Items onto their own places. It is also passed for the two-column
  // table Keyed, where the entries beyond the last field have no effect on the result.
  const std::vector<int16_t> AllFour = {1, 2, 3, 4};
};

// With a quote character every value is quoted and a quote inside it is doubled, so d "q" becomes
// "d ""q""". A NULL is written as nothing at all, without quotes, and so is the blob column, even
// for rows a and e, which have a blob.
TEST_F(QvlEngExportTest, TextExportWritesEveryRowWithNullsNumbersAndAnEmptyBinary) {
  const int32_t hdl = MakeItems();
  EXPECT_EQ(QvlTableExportToText(hdl, Out.c_str(), '"', ';', false, tcsUtf8, AllFour, nullptr, Progress), 5)
      << LastError();
  EXPECT_EQ(ReadFile(Out),
            "\"a\";\"1\";\"1.5\";\r\n"
            "\"b\";;;\r\n"
            "\"c\";\"3\";\"2.25\";\r\n"
            "\"d \"\"q\"\"\";\"-4\";\"-0.5\";\r\n"
            "\"e\";\"5\";\"10\";\r\n");
  // Five rows make seven calls. The pair (5, 5) comes twice, once for the last row and once for
  // the closing call.
  const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}, {5, 5}};
  EXPECT_EQ(gProgress.Calls, expected) << "start, every row (step 1), and the end";
}

TEST_F(QvlEngExportTest, MapPlacesFieldsAndLeavesOutTheOthers) {
  const int32_t hdl = MakeItems();
  // Amount into the first column, Code into the second; a short map leaves
  // Price and Data out.
  const std::vector<int16_t> map = {2, 1};
  EXPECT_EQ(QvlTableExportToText(hdl, Out.c_str(), 0, ',', true, tcsUtf8, map, nullptr, nullptr), 5);
  const std::string text = ReadFile(Out);
  // Cuts the text after its second line end: the first "\r\n" is at 11, the search goes on from 13
  // and finds the next at 16, and 16 + 2 = 18 characters are compared.
  EXPECT_EQ(text.substr(0, text.find("\r\n", text.find("\r\n") + 2) + 2), "Code,Amount\r\n1,a\r\n")
      << "header in field order, values in the mapped columns";
}

TEST_F(QvlEngExportTest, ConditionSelectsRows) {
  const int32_t hdl = MakeItems();
  // Amount is 1, NULL, 3, -4 and 5 in the five rows. Only 3 and 5 pass; the NULL of row b does not
  // count as a match. The result is the number of rows written, not of rows read.
  EXPECT_EQ(QvlTableExportToText(hdl, Out.c_str(), 0, ';', false, tcsUtf8, AllFour, u"Amount > 2", nullptr), 2)
      << LastError();
  EXPECT_EQ(ReadFile(Out), "c;3;2.25;\r\ne;5;10;\r\n");
}

TEST_F(QvlEngExportTest, ABadConditionFailsWithTheCompilerError) {
  const int32_t hdl = MakeItems();
  EXPECT_EQ(QvlTableExportToText(hdl, Out.c_str(), 0, ';', false, tcsUtf8, AllFour, u"Nothing >", nullptr), -204);
  EXPECT_NE(LastErrorCode(), 0);
}

TEST_F(QvlEngExportTest, CancelAfterAStepKeepsTheRowsSoFar) {
  const int32_t hdl = MakeItems();
  gProgress.CancelAt = 3;  // the start, row 1, then row 2 answers 1
  // A cancelled export still answers its row count, here 2, and not a negative code. The last
  // error -114 is what tells it from a finished one. The last call stays (2, 5), as no closing
  // call follows.
  EXPECT_EQ(QvlTableExportToText(hdl, Out.c_str(), 0, ';', false, tcsUtf8, AllFour, nullptr, Progress), 2);
  EXPECT_EQ(LastErrorCode(), -114) << LastError();
  EXPECT_EQ(gProgress.Calls.back(), std::make_pair(2, 5));
  EXPECT_EQ(ReadFile(Out), "a;1;1.5;\r\nb;;;\r\n");
  EXPECT_FALSE(GetLocalSessionByHdl(SessHdl)->CtrlU.load()) << "the cancel flag is cleared";
}

TEST_F(QvlEngExportTest, AnswersOtherThanOneDoNotStopAnExport) {
  const int32_t hdl = MakeItems();
  gProgress.CancelAt = 1;
  // Every call from the first on answers 2, and all five rows are still written.
  gProgress.CancelAnswer = 2;
  EXPECT_EQ(QvlTableExportToText(hdl, Out.c_str(), 0, ';', false, tcsUtf8, AllFour, nullptr, Progress), 5);
}

TEST_F(QvlEngExportTest, EmptyTableWritesAnEmptyFile) {
  const int32_t hdl = MakeTable(u"Empty", {Field(u"Code", kQvlTypeWideString, 10)});
  const std::vector<int16_t> map = {1};
  EXPECT_EQ(QvlTableExportToText(hdl, Out.c_str(), 0, ';', false, tcsUtf8, map, nullptr, Progress), 0);
  EXPECT_EQ(ReadFile(Out), "");
  // Without rows only the opening and the closing call are left, both with a total of 0.
  const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 0}, {0, 0}};
  EXPECT_EQ(gProgress.Calls, expected);
}

TEST_F(QvlEngExportTest, XmlDeclaresAGuidAsTextOfWidth38) {
  const int32_t hdl = MakeTable(u"Keys", {Field(u"Id", kQvlTypeGuid), Field(u"N", kQvlTypeLongInt)});
  // Only N gets a value, because the column declarations are what is checked. The width 38 is that
  // of a GUID in braces: 32 digits, 4 hyphens and 2 braces.
  AddRow(hdl, {{u"N", u"7"}});
  const String xml = Folder.Dir + u"keys.xml";
  const std::vector<int16_t> map = {1, 2};
  EXPECT_EQ(QvlTableExportToXml(hdl, xml.c_str(), map, nullptr, nullptr), 1) << LastError();
  const std::string text = ReadFile(xml);
  EXPECT_NE(text.find("<FIELD attrname=\"Id\" fieldtype=\"string\" WIDTH=\"38\" />"), std::string::npos) << text;
  EXPECT_NE(text.find("<FIELD attrname=\"N\" fieldtype=\"i4\" />"), std::string::npos) << text;
}

TEST_F(QvlEngExportTest, EngineTableExportCopiesTheRows) {
  const int32_t hdl = MakeItems();
  EXPECT_EQ(QvlTableExportToQvl(hdl, u"Copy", AllFour, u"Amount >= 3", nullptr), 2) << LastError();
  const int32_t copy = OpenTable(u"Copy");
  EXPECT_EQ(Rows(copy), (std::vector<std::u16string>{u"c|3|2.25|", u"e|5|10|"}));
}

TEST_F(QvlEngExportTest, DBaseExportWritesItsRecords) {
  const int32_t hdl = MakeItems();
  const String dbf = Folder.Dir + u"items.dbf";
  EXPECT_EQ(QvlTableExportToDBase(hdl, dbf.c_str(), tcsAnsi, AllFour, nullptr, nullptr), 5) << LastError();
  const std::string bytes = ReadFile(dbf);
  // Guards the index below. In a dBase header the record count starts at byte 4 with its lowest
  // byte, so five records show as 5 there.
  ASSERT_GT(bytes.size(), 32u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[4]), 5) << "record count in the header";
}

TEST_F(QvlEngExportTest, HandlesAreChecked) {
  EXPECT_EQ(QvlTableExportToText(0, Out.c_str(), 0, ';', false, tcsUtf8, AllFour, nullptr, nullptr), -101);
  EXPECT_EQ(QvlTableExportToXml(77, Out.c_str(), AllFour, nullptr, nullptr), -101);
  // Any value other than what an import would write will do: it has to come back unchanged from
  // the refused call.
  int32_t problems = 5;
  EXPECT_EQ(QvlTableImportFromText(-1, Out.c_str(), TQvlBatchMode::tbmAppend, 0, ';', false, tcsUtf8, AllFour,
                                   nullptr, false, false, nullptr, &problems),
            -101);
  EXPECT_EQ(problems, 5) << "an invalid handle touches nothing";
  // 3 * 65536 + 1 = 196609 carries session 3 in its upper half and position 1 in its lower half.
  EXPECT_EQ(QvlTableExportToQvl(3 * 65536 + 1, u"X", AllFour, nullptr, nullptr), -101) << "no session there";
}

// ---- Import ----

class QvlEngImportTest : public QvlEngExportTest {
 protected:
  // Code (indexed) and Amount with rows a 1, b 2, c 3.
  int32_t MakeKeyed() {
    const int32_t hdl = MakeTable(u"Keyed", {Field(u"Code", kQvlTypeWideString, 10), Field(u"Amount", kQvlTypeLongInt)});
    // RltnHdl is the handle that MakeTable has just stored. The index exists before the first row
    // is added, and it accepts equal codes, since the append case below adds a second b.
    EXPECT_EQ(QvlRltnCreateIndex(static_cast<int16_t>(RltnHdl), u"ByCode", u"Code", false, 0, nullptr), 0)
        << LastError();
    AddRow(hdl, {{u"Code", u"a"}, {u"Amount", u"1"}});
    AddRow(hdl, {{u"Code", u"b"}, {u"Amount", u"2"}});
    AddRow(hdl, {{u"Code", u"c"}, {u"Amount", u"3"}});
    return hdl;
  }

  int32_t Import(int32_t TableHdl, TQvlBatchMode Mode, const std::string& Text, const char16_t* Condition = nullptr,
                 bool KeepIds = false, std::vector<int16_t> Map = {1, 2}) {
    WriteFile(In, Text);
    // -1 is no possible count, so a 0 found afterwards was written by the import itself.
    Problems = -1;
    return QvlTableImportFromText(TableHdl, In.c_str(), Mode, '"', ';', false, tcsUtf8, Map, Condition, false,
                                  KeepIds, Progress, &Problems);
  }

  const String In = Folder.Dir + u"in.txt";
  int32_t Problems = 0;
};

TEST_F(QvlEngImportTest, ModesOverAKeyedTable) {
  struct TCase {
    TQvlBatchMode Mode;
    int32_t Moved;
    std::vector<std::u16string> Rows;
  };
  // The file holds b;20 and d;40, and only b is in the table. Append adds both, leaving two rows
  // with b. Update changes b and passes over d. AppendUpdate changes b and adds d. Copy leaves
  // nothing but the two imported rows. Delete removes b and finds no d. Moved counts only the rows
  // that had an effect.
  const std::vector<TCase> cases = {
      {TQvlBatchMode::tbmAppend, 2, {u"a|1", u"b|2", u"c|3", u"b|20", u"d|40"}},
      {TQvlBatchMode::tbmUpdate, 1, {u"a|1", u"b|20", u"c|3"}},
      {TQvlBatchMode::tbmAppendUpdate, 2, {u"a|1", u"b|20", u"c|3", u"d|40"}},
      {TQvlBatchMode::tbmCopy, 2, {u"b|20", u"d|40"}},
      {TQvlBatchMode::tbmDelete, 1, {u"a|1", u"c|3"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Mode));
    const int32_t hdl = MakeKeyed();
    // Update and delete find their row through the active index.
    // UpdateInRecordNumberOrderLocatesNothing shows the outcome without this line.
    ASSERT_EQ(Cursor(hdl).SetIndex(u"ByCode", false), 0);
    EXPECT_EQ(Import(hdl, c.Mode, "b;20\r\nd;40\r\n"), c.Moved) << LastError();
    EXPECT_EQ(Problems, 0);
    // Back to record-number order, in which the expected rows are listed; by Code the appended
    // second b would come right after the first.
    ASSERT_EQ(Cursor(hdl).SetIndex(u"", false), 0);
    EXPECT_EQ(Rows(hdl), c.Rows);
    // The log keeps growing over the cases, so only its last entry says something about the
    // current one. A finished import closes with (100, 100), whatever its size was.
    EXPECT_EQ(gProgress.Calls.back(), std::make_pair(100, 100));
    // The next case creates Keyed anew, so the table has to go. Closing the database ends its use;
    // the delete that follows is refused until the database is open again.
    ASSERT_EQ(QvlSessCloseDb(SessHdl), 0);
    ASSERT_EQ(QvlSessDeleteTable(SessHdl, u"Keyed", nullptr), -105) << "closed";
    ASSERT_EQ(QvlSessOpenDb(SessHdl, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
    ASSERT_EQ(QvlSessDeleteTable(SessHdl, u"Keyed", nullptr), 0) << LastError();
  }
}

TEST_F(QvlEngImportTest, UpdateInRecordNumberOrderLocatesNothing) {
  const int32_t hdl = MakeKeyed();
  // No index has been set, so there is no key by which b could be found: nothing is counted and
  // nothing changes.
  EXPECT_EQ(Import(hdl, TQvlBatchMode::tbmUpdate, "b;20\r\n"), 0);
  EXPECT_EQ(Rows(hdl), (std::vector<std::u16string>{u"a|1", u"b|2", u"c|3"}));
}

TEST_F(QvlEngImportTest, ABadValueStopsWithOneProblemAndKeepsEarlierRows) {
  const int32_t hdl = MakeKeyed();
  // x;7 is stored, "seven" does not fit the integer column Amount, and z;9 is not reached. The
  // answer is the error code and not the count of 1 row already added.
  EXPECT_EQ(Import(hdl, TQvlBatchMode::tbmAppend, "x;7\r\ny;seven\r\nz;9\r\n"), -205);
  EXPECT_EQ(Problems, 1);
  EXPECT_NE(LastErrorCode(), 0) << "the field's error";
  EXPECT_EQ(Rows(hdl), (std::vector<std::u16string>{u"a|1", u"b|2", u"c|3", u"x|7"}));
  EXPECT_NE(gProgress.Calls.back(), std::make_pair(100, 100)) << "no closing call after an error";
}

TEST_F(QvlEngImportTest, ConditionFiltersImportedRows) {
  const int32_t hdl = MakeKeyed();
  // The condition is applied to the incoming rows: 7 and 9 pass, 8 does not, which makes 3 + 2 = 5
  // rows.
  EXPECT_EQ(Import(hdl, TQvlBatchMode::tbmAppend, "x;7\r\ny;8\r\nz;9\r\n", u"Amount <> 8"), 2) << LastError();
  EXPECT_EQ(Rows(hdl).size(), 5u);
}

TEST_F(QvlEngImportTest, CancelGivesMinus205With114) {
  const int32_t hdl = MakeKeyed();
  gProgress.CancelAt = 2;  // the start, then the first row answers 1
  // An import answers a cancel with an error code, whereas an export answers its row count. Row x
  // was stored before its progress call, so 3 + 1 = 4 rows remain.
  EXPECT_EQ(Import(hdl, TQvlBatchMode::tbmAppend, "x;7\r\ny;8\r\n"), -205);
  EXPECT_EQ(LastErrorCode(), -114);
  EXPECT_EQ(Rows(hdl).size(), 4u) << "the row before the cancel stays";
}

TEST_F(QvlEngImportTest, KeepIdsTakesTheIdsAndRecalculatesTheCounter) {
  const int32_t hdl =
      MakeTable(u"WithIds", {Field(u"Id", kQvlTypeRecordId, 1, 0), Field(u"Code", kQvlTypeWideString, 10)});
  AddRow(hdl, {{u"Code", u"first"}});
  // The table numbers its own first row 1. The import brings 10 and 20, and the counter then
  // follows the highest id, so the next row gets 21.
  EXPECT_EQ(Import(hdl, TQvlBatchMode::tbmAppend, "10;ten\r\n20;twenty\r\n", nullptr, true), 2) << LastError();
  AddRow(hdl, {{u"Code", u"new"}});
  EXPECT_EQ(Rows(hdl), (std::vector<std::u16string>{u"1|first", u"10|ten", u"20|twenty", u"21|new"}));
}

TEST_F(QvlEngImportTest, WithoutKeepIdsTheEngineNumbersTheRows) {
  const int32_t hdl =
      MakeTable(u"WithIds", {Field(u"Id", kQvlTypeRecordId, 1, 0), Field(u"Code", kQvlTypeWideString, 10)});
  // The same input without KeepIds: 10 and 20 are dropped, and the rows are numbered 1 and 2 from
  // the column's start value.
  EXPECT_EQ(Import(hdl, TQvlBatchMode::tbmAppend, "10;ten\r\n20;twenty\r\n"), 2) << LastError();
  EXPECT_EQ(Rows(hdl), (std::vector<std::u16string>{u"1|ten", u"2|twenty"}));
}

TEST_F(QvlEngImportTest, ReadOnlyTableRefusesWith34) {
  // Opened with rights 8 instead of 15. The refusal has its own result, -30, and is not the -205
  // of an import that failed on its way.
  const int32_t reader = MakeTable(u"Locked", {Field(u"Code", kQvlTypeWideString, 10)}, 8);
  EXPECT_EQ(Import(reader, TQvlBatchMode::tbmAppend, "x;1\r\n"), -30);
  EXPECT_EQ(LastErrorCode(), -34);
}

TEST_F(QvlEngImportTest, AMissingFileFailsWithMessageOne) {
  const int32_t hdl = MakeKeyed();
  // The folder "none" does not exist, so the source cannot be opened.
  const String missing = Folder.Dir + u"none/in.txt";
  int32_t problems = -1;
  EXPECT_EQ(QvlTableImportFromText(hdl, missing.c_str(), TQvlBatchMode::tbmAppend, 0, ';', false, tcsUtf8, AllFour,
                                   nullptr, false, false, nullptr, &problems),
            -205);
  EXPECT_EQ(LastErrorCode(), -1);
}

TEST_F(QvlEngImportTest, EngineTableRoundTrip) {
  const int32_t hdl = MakeKeyed();
  ASSERT_EQ(QvlTableExportToQvl(hdl, u"Saved", AllFour, nullptr, nullptr), 3) << LastError();
  // Target has the two columns in the opposite order, which the map {2, 1} makes up for. Of the
  // three saved rows the condition drops the one with Amount 1.
  const int32_t target = MakeTable(u"Target", {Field(u"Amount", kQvlTypeLongInt), Field(u"Code", kQvlTypeWideString, 10)});
  int32_t problems = -1;
  const std::vector<int16_t> map = {2, 1};
  EXPECT_EQ(QvlTableImportFromQvl(target, u"Saved", 0, 0, TQvlBatchMode::tbmAppend, map, u"Amount > 1", false,
                                  false, nullptr, &problems),
            2)
      << LastError();
  EXPECT_EQ(Rows(target), (std::vector<std::u16string>{u"2|b", u"3|c"}));
}


// Two rows of one text column that claim a size of 6,000,000,000 bytes,
// the second row starting at 3,000,000,000.
class TLargeSource final : public TFileTable {
 public:
  TLargeSource() { AddColumn(u"C", kQvlTypeWideString, 10); }
  int64_t GetSize() override { return 6000000000; }
  // The second row starts halfway through the claimed size; both numbers are beyond the int32
  // limit of 2,147,483,647.
  int64_t GetPosition() override { return FRow == 0 ? 0 : 3000000000; }
  String GetFieldString(int32_t) override { return FRow == 0 ? u"p" : u"q"; }
  void Open() override { FRow = 0; }
  void Close() override {}
  void First() override { FRow = 0; }
  void Next() override { ++FRow; }
  void Post() override {}
  void Flush() override {}
  // Two rows, at FRow 0 and 1; Next moves on to 2, where the source ends.
  bool Eof() override { return FRow >= 2; }

 private:
  int32_t FRow = 0;
};

TEST_F(QvlEngImportTest, SizesBeyondInt32AreHalvedWithTheirPositions) {
  const int32_t hdl = MakeKeyed();
  TLargeSource source;
  int32_t problems = -1;
  const std::vector<int16_t> map = {1};
  EXPECT_EQ(ImportRows(Cursor(hdl), source, TQvlBatchMode::tbmAppend, &problems, Progress, false, String(), map), 2);
  // 6,000,000,000 halved once is 3,000,000,000, still too large; halved again it is 1,500,000,000,
  // which fits. The position is halved as often: 3,000,000,000 becomes 750,000,000. The first two
  // pairs are the opening call and the row at position 0.
  const std::vector<std::pair<int32_t, int32_t>> expected = {
      {0, 1500000000}, {0, 1500000000}, {750000000, 1500000000}, {100, 100}};
  EXPECT_EQ(gProgress.Calls, expected);
}

// An AUTOINC column comes from its table without a start value: the copy
// numbers its rows from 1.
TEST_F(QvlEngExportTest, EngineTableExportTakesAnAutoIncColumn) {
  TQvlFieldSpec number = Field(u"Nr", kQvlTypeRecordId);
  // The first number the column gives out, so the source rows get 7 and 8. The copy has to differ
  // from that to show that it counts for itself.
  number.Param = 7;
  const int32_t hdl = MakeTable(u"Numbered", {number, Field(u"Name", kQvlTypeWideString, 10)});
  AddRow(hdl, {{u"Name", u"a"}});
  AddRow(hdl, {{u"Name", u"b"}});
  ASSERT_EQ(Rows(hdl), (std::vector<std::u16string>{u"7|a", u"8|b"}));
  ASSERT_EQ(QvlTableExportToQvl(hdl, u"NumberedCopy", std::vector<int16_t>{1, 2}, nullptr, nullptr), 2) << LastError();
  EXPECT_EQ(Rows(OpenTable(u"NumberedCopy")), (std::vector<std::u16string>{u"1|a", u"2|b"}));
}

}  // namespace export_import
}  // namespace
}  // namespace engine
