// Searches of the data sets: the literal writer (converted, quoted, never
// able to carry more than one value into a condition), the splitter of
// assignment lists, the literals as the engine reads them back, and the
// finds, locates, lookups, selections, replacements and expressions of a
// data set on a table with a column of each searchable type.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "engine/client/components/QuorvelError.h"
#include "engine/client/components/QvlDataSet.h"
#include "engine/client/components/QvlDataSetSearch.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "platform/rtl/Exception.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/support/ExceptionMessage.h"

namespace engine::components {
namespace {
namespace data_set_search {

using platform::rtl::EConvertError;
using platform::rtl::StringToUtf8;
using platform::rtl::Variant;
using T = TQvlDataType;

// Param depends on the column type: the table below passes 20 for its wide string, 2 for its float
// and 3 for its time. The numbers 41 and 2001 bound the two texts inside the spec.
TQvlFieldSpec Field(const char16_t* Name, int16_t Type, int32_t Param = 0, const char16_t* SelectOrLink = u"") {
  TQvlFieldSpec spec{};
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41, Name);
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, SelectOrLink), 2001, SelectOrLink);
  spec.FldType = Type;
  spec.Param = Param;
  spec.Options = 32;  // nullable
  return spec;
}

// 2023-03-15 13:45:30.250 as a date-time of the run-time library.
constexpr double kDay = 45000.0;  // 2023-03-15
// The time is a fraction of a day: 49530.25 seconds out of 86400. Adding it to kDay gives the full
// date-time.
constexpr double kTime = (13 * 3600 + 45 * 60 + 30.25) / 86400.0;

// ---------------------------------------------------------------------------
// The literal writer

struct TLiteralCase {
  T Type;
  // Matters for the time cases, where 1 stops after the hour, 2 after the minute, 3 after the
  // second and 4 after the milliseconds; 0 writes the milliseconds too.
  int32_t Precision;
  Variant Value;
  // The expected text; the cases that must raise leave it empty because it is not compared there.
  const char16_t* Literal;
};

// Text is quoted with inner quotes doubled, while numbers, booleans, dates and times are written
// bare. The large integer is 2^53 + 1, which a detour through a double would round to an even
// neighbour. A date literal drops the time part of its value.
TEST(QvlFieldLiteral, EveryTypeWritesItsLiteral) {
  const TLiteralCase cases[] = {
      {T::dtString, 0, Variant(u"abc"), u"'abc'"},
      {T::dtWideString, 0, Variant(u"O'Brien"), u"'O''Brien'"},
      {T::dtMemo, 0, Variant(u"''"), u"''''''"},
      {T::dtWideMemo, 0, Variant(u""), u"''"},
      {T::dtGuid, 0, Variant(u"{0}"), u"'{0}'"},
      {T::dtEnum, 0, Variant(u"x' or 'a'='a"), u"'x'' or ''a''=''a'"},
      {T::dtLink, 0, Variant(u"Smith, Ann"), u"'Smith, Ann'"},
      {T::dtString, 0, Variant(int32_t{12}), u"'12'"},
      {T::dtInteger, 0, Variant(int32_t{-42}), u"-42"},
      {T::dtInteger, 0, Variant(u" 17 "), u"17"},
      {T::dtSmallInt, 0, Variant(int16_t{7}), u"7"},
      {T::dtLargeInt, 0, Variant(9007199254740993LL), u"9007199254740993"},
      {T::dtAutoInc, 0, Variant(2.0), u"2"},
      {T::dtFloat, 0, Variant(1.5), u"1.5"},
      {T::dtFloat, 0, Variant(int32_t{3}), u"3"},
      {T::dtBoolean, 0, Variant(true), u"True"},
      {T::dtBoolean, 0, Variant(u"false"), u"False"},
      {T::dtDate, 0, Variant::FromDate(kDay + kTime), u"15.03.2023"},
      {T::dtDate, 0, Variant::FromDate(2.0), u"01.01.1900"},
      {T::dtTime, 1, Variant::FromDate(kTime), u"13"},
      {T::dtTime, 2, Variant::FromDate(kTime), u"13:45"},
      {T::dtTime, 3, Variant::FromDate(kTime), u"13:45:30"},
      {T::dtTime, 4, Variant::FromDate(kTime), u"13:45:30.250"},
      {T::dtTime, 0, Variant::FromDate(kDay + kTime), u"13:45:30.250"},
      {T::dtDateTime, 0, Variant::FromDate(kDay + kTime), u"15.03.2023_13:45:30.250"},
  };
  for (const TLiteralCase& c : cases) {
    EXPECT_EQ(QvlFieldLiteral(c.Type, c.Precision, c.Value), c.Literal) << StringToUtf8(c.Literal);
  }
}

// Unquoted types have no quotes to contain stray text, so the whole value must parse: a valid
// number or date followed by more text raises instead of being cut. Null, unassigned and infinite
// values raise as well, as does day 3000000, which lies past the year 9999.
TEST(QvlFieldLiteral, ValuesThatAreNoLiteralOfTheTypeRaise) {
  const TLiteralCase cases[] = {
      {T::dtInteger, 0, Variant(u"1 or 1=1"), u""},
      {T::dtLargeInt, 0, Variant(u"1) or (1=1"), u""},
      {T::dtFloat, 0, Variant(u"1.5 or 1=1"), u""},
      {T::dtFloat, 0, Variant(std::numeric_limits<double>::infinity()), u""},
      {T::dtBoolean, 0, Variant(u"True or 1=1"), u""},
      {T::dtDate, 0, Variant(u"15.03.2023 or 1=1"), u""},
      {T::dtDate, 0, Variant::FromDate(3000000.0), u""},
      {T::dtInteger, 0, Variant::Null(), u""},
      {T::dtString, 0, Variant(), u""},
      {T::dtBlob, 0, Variant(u"x"), u""},
      {T::dtUnknown, 0, Variant(int32_t{1}), u""},
  };
  for (const TLiteralCase& c : cases) {
    EXPECT_THROW(QvlFieldLiteral(c.Type, c.Precision, c.Value), EConvertError)
        << static_cast<int>(c.Type) << " " << StringToUtf8(platform::rtl::VarToStr(c.Value));
  }
}

// ---------------------------------------------------------------------------
// Splitting outside quotes

TEST(SplitOutsideQuotes, CommasInsideQuotesStayInTheirPiece) {
  using L = std::vector<String>;
  // An empty text gives no piece at all, whereas a text without a separator gives one.
  EXPECT_EQ(SplitOutsideQuotes(u"", u','), L{});
  EXPECT_EQ(SplitOutsideQuotes(u"a", u','), L{u"a"});
  // Pieces keep their quotes and the blanks after a comma, so trimming is left to the caller.
  EXPECT_EQ(SplitOutsideQuotes(u"1, 'a,b', \"c,d\"", u','), (L{u"1", u" 'a,b'", u" \"c,d\""}));
  // A doubled quote closes and reopens the quoted part, so the comma after it still counts as
  // quoted.
  EXPECT_EQ(SplitOutsideQuotes(u"'it''s, here',x", u','), (L{u"'it''s, here'", u"x"}));
  // Inside one kind of quote the other kind is plain text and does not end the piece.
  EXPECT_EQ(SplitOutsideQuotes(u"\"a'b\",'c\"d'", u','), (L{u"\"a'b\"", u"'c\"d'"}));
  // Neighbouring and trailing separators each add an empty piece, so three commas give four pieces
  // and positions are preserved.
  EXPECT_EQ(SplitOutsideQuotes(u"a,,b,", u','), (L{u"a", u"", u"b", u""}));
  // A quote that is never closed runs to the end of the text and hides the commas after it.
  EXPECT_EQ(SplitOutsideQuotes(u"'open, never closed", u','), L{u"'open, never closed"});
}

// ---------------------------------------------------------------------------
// A table with a column of each searchable type, filled through the engine.

class SearchTableTest : public ::testing::Test {
 protected:
  // Session, database, table and table handle are built in that order because each call needs the
  // handle or file of the one before. The rows then go in through the cursor behind the same
  // handle that the tests search.
  void SetUp() override {
    SessHdl = QvlCreateSession(nullptr);
    ASSERT_GT(SessHdl, 0);
    ASSERT_EQ(QvlSessCreateDatabase(SessHdl, 0, Db.c_str(), 0, 1, nullptr), 0);
    ASSERT_EQ(QvlSessOpenDb(SessHdl, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
    TQvlTableInfo info{};
    String(u"Items").copy(info.FileName, 256);
    String(u"Quorvel").copy(info.Language, 41);
    info.Level = 6;
    info.Capacity = 100;
    const std::vector<TQvlFieldSpec> fields = {
        Field(u"Name", kQvlTypeWideString, 20),   Field(u"Qty", kQvlTypeLongInt),
        Field(u"Kind", kQvlTypeEnum, 0, u"red,green,blue"), Field(u"Price", kQvlTypeFloat, 2),
        Field(u"Done", kQvlTypeBoolean),          Field(u"Day", kQvlTypeDate),
        Field(u"At", kQvlTypeTime, 3),            Field(u"Stamp", kQvlTypeDateTime),
    };
    ASSERT_EQ(QvlSessCreateTable(SessHdl, &info, nullptr, static_cast<int16_t>(fields.size()), fields.data(), 0,
                                 nullptr, 0, nullptr, 0, nullptr),
              0);
    const int16_t rltn = QvlSessOpenTable(SessHdl, u"Items", nullptr, 15, 0, 0);
    ASSERT_GT(rltn, 0);
    TableHdl = QvlTableCreate(rltn, u"Items");
    ASSERT_GT(TableHdl, 0);
    TQvlCursor& cursor = *GetCursorOfTableHdl(TableHdl);
    for (const auto& row : Rows()) {
      ASSERT_EQ(cursor.Append(), 0);
      for (size_t i = 0; i < row.size(); ++i) {
        // Skipped columns are never written and so stay null; in record 4 just Qty and Kind have a
        // value.
        if (row[i] == nullptr) continue;
        ASSERT_EQ(cursor.SetFieldAsStringW(nullptr, kColumns[i], row[i]), 0) << i;
      }
      // Rows are confirmed one by one in list order into a new table, so row i becomes record i +
      // 1, the number the tests expect.
      ASSERT_EQ(cursor.AppendConfirm(), 0);
    }
  }

  // The checks for a positive handle cover a setup that stopped early and the derived fixture,
  // which sets both to 0. The table handle goes before the session it was opened in.
  void TearDown() override {
    if (TableHdl > 0) QvlTableDelete(TableHdl);
    if (SessHdl > 0) QvlSessDelete(SessHdl);
  }

  // The order must match the positions inside a row, since both are read with the same index.
  static constexpr const char16_t* kColumns[] = {u"Name", u"Qty",  u"Kind", u"Price",
                                                 u"Done", u"Day",  u"At",   u"Stamp"};
  // Record i + 1 of the table; nullptr leaves a column null.
  static std::vector<std::vector<const char16_t*>> Rows() {
    // The tests lean on details here: red appears in records 1 and 4, two names differ from each
    // other after the same four letters, and record 4 alone has nulls.
    return {
        {u"Alpha", u"10", u"red", u"1.5", u"True", u"15.03.2023", u"13:45:30", u"15.03.2023_13:45:30.250"},
        {u"O'Brien", u"20", u"green", u"2.25", u"False", u"16.03.2023", u"08:00:00", u"16.03.2023_08:00"},
        {u"alpine", u"30", u"blue", u"3", u"True", u"17.03.2023", u"23:59:59", u"17.03.2023_23:59:59.999"},
        {nullptr, u"40", u"red", nullptr, nullptr, nullptr, nullptr, nullptr},
    };
  }

  // The record number the handle finds for Condition; 0 for none.
  int32_t Find(const String& Condition, int16_t Mode = 5) {
    // A negative result is an engine error and is passed on as it is, so a test can expect a code
    // such as -44. A positive result means a match, whose number is then read from the handle.
    const int16_t rc = QvlTableLocateRec3(TableHdl, Condition.c_str(), Mode);
    if (rc < 0) return rc;
    return rc > 0 ? QvlTableGetRecNo(TableHdl) : 0;
  }

  // Db is built from Folder.Dir, so Folder must stay declared before it. Being first, it is also
  // destroyed last.
  catalog_test::TFolder Folder;
  TQvlEngineLibraryScope Library;
  const String Db = Folder.Dir + u"db";
  int16_t SessHdl = 0;
  int32_t TableHdl = 0;
};

// Each value is written as a literal, put after a column name and searched, so writer and engine
// must agree on the format. The time carries a quarter second that record 1 lacks; precision 3
// leaves it out, and 13:45:30 matches.
TEST_F(SearchTableTest, TheEngineReadsEachLiteralAsTheValueItWasMadeFrom) {
  struct TCase {
    const char16_t* Column;
    T Type;
    int32_t Precision;
    Variant Value;
    int32_t RecNo;
  };
  const TCase cases[] = {
      {u"Name", T::dtWideString, 0, Variant(u"O'Brien"), 2},
      {u"Qty", T::dtInteger, 0, Variant(u"30"), 3},
      {u"Kind", T::dtEnum, 0, Variant(u"green"), 2},
      {u"Price", T::dtFloat, 2, Variant(2.25), 2},
      {u"Done", T::dtBoolean, 0, Variant(false), 2},
      {u"Day", T::dtDate, 0, Variant::FromDate(kDay + 2), 3},
      {u"At", T::dtTime, 3, Variant::FromDate(kTime), 1},
      {u"Stamp", T::dtDateTime, 0, Variant::FromDate(kDay + kTime), 1},
  };
  for (const TCase& c : cases) {
    // For the first case this builds $Name='O''Brien', which the engine reads back as the name
    // with one quote.
    const String condition = u"$" + String(c.Column) + u"=" + QvlFieldLiteral(c.Type, c.Precision, c.Value);
    EXPECT_EQ(Find(condition), c.RecNo) << StringToUtf8(condition);
  }
}

TEST_F(SearchTableTest, AQuotedInjectionAttemptIsOneTextThatMatchesNothing) {
  // The literal becomes 'x'' or ''a''=''a', a single text compared with the name, so no record
  // matches.
  EXPECT_EQ(Find(u"$Name=" + QvlFieldLiteral(T::dtWideString, 0, Variant(u"x' or 'a'='a"))), 0);
  EXPECT_EQ(Find(u"$Name=" + QvlFieldLiteral(T::dtWideString, 0, Variant(u"O'Brien"))), 2);
  // What writing the value as it came would have done.
  EXPECT_EQ(Find(u"$Name='x' or 'a'='a'"), 1);
  // The engine refuses a text that is no value of an enumeration.
  EXPECT_EQ(Find(u"Kind = " + QvlFieldLiteral(T::dtEnum, 0, Variant(u"x' or 'a'='a"))), -44);
  EXPECT_EQ(Find(u"Kind = " + QvlFieldLiteral(T::dtEnum, 0, Variant(u"green"))), 2);
}

// ---------------------------------------------------------------------------
// The searches of a data set on that table

// A data set on one table of the database in Folder.
class TSearchDataSet : public TQvlDataSet {
 public:
  explicit TSearchDataSet(String Table) : FTable(std::move(Table)) {}
  // The close must happen here, while this class is still whole: once the base destructor runs,
  // virtual calls no longer reach the overrides of this class.
  ~TSearchDataSet() override { CloseOnDestroy(); }
  using TQvlDataSet::FilterMode;
  int32_t HandleRecNo() const { return QvlTableGetRecNo(Handle()); }

 protected:
  // Opening takes two steps, a relation from the database and a table handle on it. Both results
  // go through Check under the same operation text, so a failure in either reads alike.
  void OpenTableHandle() override {
    const int16_t rltn = Database().OpenTableHandle(FTable, u"", false, 15);
    Check(rltn, u"Opening table");
    FHandle = QvlTableCreate(rltn, FTable.c_str());
    Check(FHandle, u"Opening table");
  }

 private:
  String FTable;
};

class DataSetSearchTest : public SearchTableTest {
 protected:
  // The base fixture fills the table, then its handles are closed so that the tests work through
  // the data set alone.
  void SetUp() override {
    SearchTableTest::SetUp();
    // A failed assertion in the base setup just returns from that function, so without this test
    // the code would go on with handles that were never opened.
    if (HasFatalFailure()) return;
    // The data set opens the database through a session of its own.
    QvlTableDelete(TableHdl);
    // Zero tells the base teardown that the handle is gone; otherwise it would delete it a second
    // time. The session below follows the same rule.
    TableHdl = 0;
    QvlSessDelete(SessHdl);
    SessHdl = 0;
    Data = std::make_unique<TSearchDataSet>(u"Items");
    // The path of the database serves directly as its name here, with no database component set up
    // in the fixture.
    Data->SetDatabaseName(Db);
    Data->Open();
  }
  void TearDown() override {
    // The data set closes before the base teardown and before the library and folder members go
    // away.
    Data.reset();
    SearchTableTest::TearDown();
  }

  // Qty identifies the record in these tests, since records 1 to 4 hold 10, 20, 30 and 40.
  int32_t Qty() { return Data->FieldByName(u"Qty").AsInteger(); }
  // The Qty of every record the data set shows, first to last.
  std::vector<int32_t> Shown() {
    std::vector<int32_t> values;
    // Walking moves the data set to its end, so a test that needs a position must set it again
    // afterwards.
    for (Data->First(); !Data->Eof(); Data->Next()) values.push_back(Qty());
    return values;
  }

  std::unique_ptr<TSearchDataSet> Data;
};

// The modes are made of bits on a base of 0x61: ignoring case adds 0x10, refusing partial compares
// takes 0x20 away, and the incremental method adds 0x0E. The last case combines them: 0x61 + 0x0E
// + 0x10 - 0x20 = 0x5F.
TEST_F(DataSetSearchTest, FilterModeFollowsMethodAndOptions) {
  using platform::data::foCaseInsensitive;
  using platform::data::foNoPartialCompare;
  struct TCase {
    TQvlFilterMethod Method;
    platform::data::TFilterOptions Options;
    uint16_t Mode;
  };
  const TCase cases[] = {
      {TQvlFilterMethod::tfeDefault, 0, 0x61},
      {TQvlFilterMethod::tfeAuto, 0, 0x61},
      {TQvlFilterMethod::tfeStatic, foCaseInsensitive, 0x71},
      {TQvlFilterMethod::tfeDefault, foNoPartialCompare, 0x41},
      {TQvlFilterMethod::tfeIncremental, 0, 0x6F},
      {TQvlFilterMethod::tfeIncremental, foCaseInsensitive | foNoPartialCompare, 0x5F},
  };
  for (const TCase& c : cases) {
    Data->SetFilterMethod(c.Method);
    EXPECT_EQ(Data->FilterMode(c.Options), c.Mode) << static_cast<int>(c.Method) << " " << int{c.Options};
  }
}

// The filter text selects 20 and 30 without hiding the other records. The finds must therefore
// move the handle under the filter and then put it back into the full, unfiltered order.
TEST_F(DataSetSearchTest, FindFirstOnAnUnfilteredDataSetHonoursTheFilterText) {
  Data->SetFilterText(u"$Qty > 15 and $Qty < 40");
  EXPECT_EQ(Shown(), (std::vector<int32_t>{10, 20, 30, 40})) << "not filtered: every record shows";
  EXPECT_TRUE(Data->FindFirst());
  EXPECT_EQ(Qty(), 20);
  EXPECT_TRUE(Data->FindNext());
  EXPECT_EQ(Qty(), 30);
  // A find that runs out of matches returns false and leaves the shown record alone.
  EXPECT_FALSE(Data->FindNext());
  EXPECT_EQ(Qty(), 30) << "the position is kept";
  EXPECT_TRUE(Data->FindLast());
  EXPECT_EQ(Qty(), 30);
  EXPECT_TRUE(Data->FindPrior());
  EXPECT_EQ(Qty(), 20);
  EXPECT_FALSE(Data->FindPrior());
  EXPECT_EQ(Qty(), 20);
  // Moving from 20 to 30 needs the handle back on the shown record, since the failed search before
  // it had moved on from there.
  Data->Next();
  EXPECT_EQ(Qty(), 30) << "the handle went back to the shown record";
}

// The incremental method comes first and last, so switching back to it after the other two is
// covered as well.
TEST_F(DataSetSearchTest, FindFirstWorksForEveryFilterMethod) {
  for (const TQvlFilterMethod method : {TQvlFilterMethod::tfeIncremental, TQvlFilterMethod::tfeStatic,
                                        TQvlFilterMethod::tfeDefault, TQvlFilterMethod::tfeIncremental}) {
    Data->SetFilterMethod(method);
    // Emptying the text first makes the next call a real change on each pass, although the
    // condition is the same.
    Data->SetFilterText(u"");
    Data->SetFilterText(u"$Qty > 25");
    EXPECT_TRUE(Data->FindFirst()) << static_cast<int>(method);
    EXPECT_EQ(Qty(), 30) << static_cast<int>(method);
    EXPECT_TRUE(Data->FindNext()) << static_cast<int>(method);
    EXPECT_EQ(Qty(), 40) << static_cast<int>(method);
  }
  // The loop ends on the last match, and turning the filter on now must show just the two records
  // of its text.
  Data->SetFiltered(true);
  EXPECT_EQ(Shown(), (std::vector<int32_t>{30, 40})) << "the searches left the filter as it was";
}

TEST_F(DataSetSearchTest, FindRecordWithoutFilterTextWalksEveryRecordAndAsksTheEvent) {
  // With neither a filter text nor an event yet, the search accepts whatever record comes first
  // from the end.
  EXPECT_TRUE(Data->FindLast());
  EXPECT_EQ(Qty(), 40);
  std::vector<int32_t> offered;
  // The event records what it is asked about and accepts multiples of 20, so 20 and 40 pass.
  Data->SetOnFilterRecord([&](platform::data::TDataSet& D, bool& Accept) {
    offered.push_back(D.FieldByName(u"Qty").AsInteger());
    Accept = D.FieldByName(u"Qty").AsInteger() % 20 == 0;
  });
  EXPECT_TRUE(Data->FindFirst());
  EXPECT_EQ(Qty(), 20);
  // The search stops at the first accepted record: 10 was refused, 20 accepted, and 30 and 40 were
  // not asked about.
  EXPECT_EQ(offered, (std::vector<int32_t>{10, 20}));
  EXPECT_TRUE(Data->FindNext());
  EXPECT_EQ(Qty(), 40);
  EXPECT_FALSE(Data->FindNext());
  EXPECT_EQ(Qty(), 40);
}

TEST_F(DataSetSearchTest, AStaleFilterReachesTheHandleOnlyWhenSearched) {
  // Standing on the second record makes a stray move visible, which the first record would hide.
  Data->Next();
  // A condition the engine refuses shows when it is handed over.
  EXPECT_NO_THROW(Data->SetFilterText(u"$Nothing > 1"));
  EXPECT_EQ(Qty(), 20) << "setting the text leaves the handle alone";
  // The 15 characters compared are the operation text up to its colon; the rest of the message
  // comes from the engine and is left open.
  EXPECT_EQ(test_support::MessageOf([&] { Data->FindFirst(); }).substr(0, 15), u"Setting filter:");
  // A new text replaces the refused one, so the earlier failure does not stick to the data set.
  Data->SetFilterText(u"$Qty = 40");
  EXPECT_TRUE(Data->FindFirst());
  EXPECT_EQ(Qty(), 40);
}

// With the filter active, first and last mean the ends of the filtered records 20, 30 and 40, not
// those of the table.
TEST_F(DataSetSearchTest, FilteredDataSetFindsAmongItsRecords) {
  Data->SetFilterText(u"$Qty >= 20");
  Data->SetFiltered(true);
  EXPECT_EQ(Shown(), (std::vector<int32_t>{20, 30, 40}));
  EXPECT_TRUE(Data->FindFirst());
  EXPECT_EQ(Qty(), 20);
  EXPECT_TRUE(Data->FindLast());
  EXPECT_EQ(Qty(), 40);
  EXPECT_TRUE(Data->FindPrior());
  EXPECT_EQ(Qty(), 30);
}

// Covers how the options change a match and how single values, nulls and value lists become
// conditions. Expected quantities name the record that must be reached.
TEST_F(DataSetSearchTest, LocateExactPartialCaseInsensitiveAndNull) {
  using platform::data::loCaseInsensitive;
  using platform::data::loPartialKey;
  EXPECT_TRUE(Data->Locate(u"Name", Variant(u"O'Brien"), 0));
  EXPECT_EQ(Qty(), 20);
  // Without the partial option the whole name must match, so the beginning of a name finds
  // nothing.
  EXPECT_FALSE(Data->Locate(u"Name", Variant(u"O'B"), 0));
  EXPECT_TRUE(Data->Locate(u"Name", Variant(u"O'B"), loPartialKey));
  EXPECT_EQ(Qty(), 20);
  EXPECT_TRUE(Data->Locate(u"Name", Variant(u"ALPINE"), loCaseInsensitive));
  EXPECT_EQ(Qty(), 30);
  // A null value looks for an empty column, and record 4 is the one without a name.
  EXPECT_TRUE(Data->Locate(u"Name", Variant::Null(), 0));
  EXPECT_EQ(Qty(), 40);
  // Field names are separated by semicolons and may carry blanks; the values are paired with them
  // by position, and both conditions must hold.
  EXPECT_TRUE(Data->Locate(u" Kind ; Qty", Variant::FromArray({Variant(u"red"), Variant(int32_t{10})}), 0));
  EXPECT_EQ(Qty(), 10);
  EXPECT_TRUE(Data->Locate(u"Day", Variant::FromDate(kDay + 1), 0));
  EXPECT_EQ(Qty(), 20);
  EXPECT_TRUE(Data->Locate(u"Price", Variant(3.0), 0));
  EXPECT_EQ(Qty(), 30);
  EXPECT_FALSE(Data->Locate(u"Name", Variant(u"Nobody"), 0));
  EXPECT_EQ(Qty(), 30) << "the position is kept";
  // The move from 30 to 40 shows that the failed search also returned the handle to the shown
  // record.
  Data->Next();
  EXPECT_EQ(Qty(), 40);
  // An unknown field raises, unlike a value that is simply not found.
  EXPECT_THROW(Data->Locate(u"Nope", Variant(int32_t{1}), 0), platform::rtl::EDatabaseError);
}

// Record 4 is shown first, so a condition that became true for the whole table would move the data
// set away from it. Text types turn the value into one quoted text, and a number raises during
// conversion before a search is made.
TEST_F(DataSetSearchTest, ValuesCannotWidenTheLocateCondition) {
  Data->Last();
  // The value is no entry of the enumeration, and Locate reports that as not found instead of
  // raising.
  EXPECT_FALSE(Data->Locate(u"Kind", Variant(u"x' or 'a'='a"), 0)) << "no enumeration value";
  EXPECT_FALSE(Data->Locate(u"Name", Variant(u"x' or 'a'='a"), 0));
  EXPECT_EQ(Qty(), 40);
  EXPECT_THROW(Data->Locate(u"Qty", Variant(u"1 or 1=1"), 0), EConvertError);
  EXPECT_EQ(Qty(), 40);
  EXPECT_TRUE(Data->Locate(u"Kind", Variant(u"green"), 0));
  EXPECT_EQ(Qty(), 20);
}

// Three conditions work together: the filter text drops 10, the event drops 30, and Locate adds
// its own for the length of the search. A match must pass all three.
TEST_F(DataSetSearchTest, LocateOnAFilteredDataSetWithAnEventAsksTheEvent) {
  Data->SetFilterText(u"$Qty > 10");
  Data->SetFiltered(true);
  Data->SetOnFilterRecord([](platform::data::TDataSet& D, bool& Accept) {
    Accept = D.FieldByName(u"Qty").AsInteger() != 30;
  });
  EXPECT_EQ(Shown(), (std::vector<int32_t>{20, 40}));
  EXPECT_FALSE(Data->Locate(u"Kind", Variant(u"blue"), 0)) << "refused by the event";
  EXPECT_TRUE(Data->Locate(u"Kind", Variant(u"red"), 0));
  EXPECT_EQ(Qty(), 40) << "record 1 is red too, but filtered out";
  ASSERT_TRUE(Data->Locate(u"Kind", Variant(u"green"), 0));
  EXPECT_EQ(Qty(), 20);
  // From 20 the next record is 40, because 30 is still refused by the event. A leftover condition
  // on green would end the data set here.
  Data->Next();
  ASSERT_FALSE(Data->Eof()) << "the rows after a locate are the filtered ones, not the condition's";
  EXPECT_EQ(Qty(), 40);
  EXPECT_EQ(Shown(), (std::vector<int32_t>{20, 40})) << "the data set's filter is unchanged";
}

TEST_F(DataSetSearchTest, LookupKeepsThePosition) {
  Data->First();
  Data->Next();
  // A single result field gives a plain value, while several give an array in the order in which
  // the fields are named.
  EXPECT_EQ(Data->Lookup(u"Name", Variant(u"alpine"), u"Qty").AsInteger(), 30);
  EXPECT_EQ(Qty(), 20);
  const Variant both = Data->Lookup(u"Qty", Variant(int32_t{10}), u"Name;Kind");
  ASSERT_EQ(both.Items().size(), 2u);
  EXPECT_EQ(both.Items()[0].AsString(), u"Alpha");
  EXPECT_EQ(both.Items()[1].AsString(), u"red");
  // No match gives Null rather than an exception, so a caller cannot tell it from a found record
  // whose field is null.
  EXPECT_TRUE(Data->Lookup(u"Qty", Variant(int32_t{99}), u"Name").IsNull());
  EXPECT_EQ(Qty(), 20);
  // The lookups visited other records, yet the move goes from 20 to 30 as if they had not
  // happened.
  Data->Next();
  EXPECT_EQ(Qty(), 30) << "browsing goes on from the shown record";
}

TEST_F(DataSetSearchTest, SelectionsMarkRecords) {
  // The number overloads work on record numbers, the text overloads on the records that satisfy a
  // condition.
  Data->AddToSelection(1);
  Data->AddToSelection(3);
  EXPECT_TRUE(Data->IsSelected(1));
  EXPECT_FALSE(Data->IsSelected(2));
  Data->RemoveFromSelection(1);
  EXPECT_FALSE(Data->IsSelected(1));
  Data->ClearSelection();
  EXPECT_FALSE(Data->IsSelected(3));
  // The set is built in steps: adding gives records 2, 3 and 4, intersecting leaves 2 and 3, and
  // removing 20 leaves record 3 alone.
  Data->AddToSelection(u"$Qty > 15");
  Data->IntersectSelection(u"$Qty < 35");
  Data->RemoveFromSelection(u"$Qty = 20");
  EXPECT_FALSE(Data->IsSelected(2));
  EXPECT_TRUE(Data->IsSelected(3));
  EXPECT_FALSE(Data->IsSelected(4));
  // Activating turns the marked set into the filter of the data set, which is why Filtered becomes
  // true without being set.
  Data->ActivateSelection();
  EXPECT_TRUE(Data->Filtered());
  EXPECT_EQ(Shown(), (std::vector<int32_t>{30}));
  EXPECT_THROW(Data->AddToSelection(u"$Qty >"), EQuorvelError);
}

TEST_F(DataSetSearchTest, ReplaceSplitsExpressionsOutsideQuotes) {
  // The comma inside the quotes does not split, so two fields meet two expressions. Quantities 30
  // and 40 become 130 and 140, and the result is the number of changed records.
  EXPECT_EQ(Data->Replace(u"$Qty > 25", u"Name,Qty", u"'a,b', Qty + 100"), 2);
  // Double quotes delimit a text as well; they are not stored as part of the value.
  EXPECT_EQ(Data->Replace(u"$Qty = 140", u"Name", u"\"c,d\""), 1);
  EXPECT_EQ(Shown(), (std::vector<int32_t>{10, 20, 130, 140})) << "the buffers show the new values";
  EXPECT_TRUE(Data->Locate(u"Qty", Variant(int32_t{130}), 0));
  EXPECT_EQ(Data->FieldByName(u"Name").AsString(), u"a,b");
  EXPECT_TRUE(Data->Locate(u"Qty", Variant(int32_t{140}), 0));
  EXPECT_EQ(Data->FieldByName(u"Name").AsString(), u"c,d");
  // Record 2 lies outside both conditions and must keep its old name.
  EXPECT_TRUE(Data->Locate(u"Qty", Variant(int32_t{20}), 0));
  EXPECT_EQ(Data->FieldByName(u"Name").AsString(), u"O'Brien");
  // The quoted comma leaves one expression for two fields, and the mismatch raises instead of
  // filling part of the fields.
  EXPECT_EQ(test_support::MessageOf([&] { Data->Replace(u"", u"Name,Qty", u"'a,b'"); }),
            u"Number of fields differs from number of expressions");
  EXPECT_THROW(Data->Replace(u"$Qty >", u"Name", u"'x'"), EQuorvelError);
}

// Runs on record 2 first and checks both the value and the variant type: whole numbers come back
// as 64-bit integers, floats as doubles, dates and times as date variants and booleans as
// booleans.
TEST_F(DataSetSearchTest, CalcExpressionGivesTheValueOfItsType) {
  Data->First();
  Data->Next();
  const Variant twice = Data->CalcExpression(u"Qty * 2");
  EXPECT_EQ(twice.VarType(), platform::rtl::TVarType::varInt64);
  EXPECT_EQ(twice.AsInt64(), 40);
  const Variant price = Data->CalcExpression(u"Price * 2");
  EXPECT_EQ(price.VarType(), platform::rtl::TVarType::varDouble);
  EXPECT_DOUBLE_EQ(price.AsDouble(), 4.5);
  const Variant day = Data->CalcExpression(u"Day");
  EXPECT_EQ(day.VarType(), platform::rtl::TVarType::varDate);
  EXPECT_DOUBLE_EQ(day.AsDouble(), kDay + 1);
  const Variant at = Data->CalcExpression(u"At");
  EXPECT_EQ(at.VarType(), platform::rtl::TVarType::varDate);
  // A time alone is a fraction of a day, so 08:00 gives 8 / 24. The tolerance absorbs the rounding
  // of that fraction.
  EXPECT_NEAR(at.AsDouble(), 8 / 24.0, 1e-9);
  const Variant stamp = Data->CalcExpression(u"Stamp");
  EXPECT_NEAR(stamp.AsDouble(), kDay + 1 + 8 / 24.0, 1e-9);
  EXPECT_EQ(Data->CalcExpression(u"Name").AsString(), u"O'Brien");
  const Variant done = Data->CalcExpression(u"Done");
  EXPECT_EQ(done.VarType(), platform::rtl::TVarType::varBoolean);
  EXPECT_FALSE(done.AsBoolean());
  Data->First();
  EXPECT_TRUE(Data->CalcExpression(u"Done").AsBoolean());
  EXPECT_EQ(Data->CalcExpression(u"Qty * 2").AsInt64(), 20) << "evaluated on the record shown";
  Data->Last();
  // Record 4 has no price, and a null column gives Null rather than zero.
  EXPECT_TRUE(Data->CalcExpression(u"Price").IsNull());
  // A malformed expression raises its own exception type, which callers can tell from a malformed
  // condition.
  EXPECT_THROW(Data->CalcExpression(u"Qty +"), EQuorvelExpressionError);
}

// Tests the shown record alone: 10 fails the condition and 20 meets it, without moving the data
// set. An empty condition holds, and a malformed one raises instead of counting as false.
TEST_F(DataSetSearchTest, IsConditionValidTellsWhetherTheCurrentRecordSatisfiesIt) {
  Data->First();
  EXPECT_FALSE(Data->IsConditionValid(u"$Qty > 15"));
  Data->Next();
  EXPECT_TRUE(Data->IsConditionValid(u"$Qty > 15"));
  EXPECT_TRUE(Data->IsConditionValid(u""));
  EXPECT_THROW(Data->IsConditionValid(u"$Qty >"), EQuorvelError);
}

// On a closed data set these calls raise the general database error, not the engine's, so the
// state is checked before the engine is asked.
TEST_F(DataSetSearchTest, SearchesRequireAnActiveDataSet) {
  Data->Close();
  EXPECT_THROW(Data->ClearSelection(), platform::rtl::EDatabaseError);
  EXPECT_THROW(Data->Replace(u"", u"Name", u"'x'"), platform::rtl::EDatabaseError);
  EXPECT_THROW(Data->CalcExpression(u"1"), platform::rtl::EDatabaseError);
}

}  // namespace data_set_search
}  // namespace
}  // namespace engine::components
