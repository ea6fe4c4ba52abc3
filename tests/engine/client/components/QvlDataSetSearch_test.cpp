// Searches of the data sets: the literal writer (converted, quoted, never
// able to carry more than one value into a condition), the splitter of
// assignment lists, and the literals as the engine reads them back.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "engine/client/components/QvlDataSetSearch.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "platform/rtl/Exception.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::components {
namespace {
namespace data_set_search {

using platform::rtl::EConvertError;
using platform::rtl::StringToUtf8;
using platform::rtl::Variant;
using T = TQvlDataType;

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
constexpr double kTime = (13 * 3600 + 45 * 60 + 30.25) / 86400.0;

// ---------------------------------------------------------------------------
// The literal writer

struct TLiteralCase {
  T Type;
  int32_t Precision;
  Variant Value;
  const char16_t* Literal;
};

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
  EXPECT_EQ(SplitOutsideQuotes(u"", u','), L{});
  EXPECT_EQ(SplitOutsideQuotes(u"a", u','), L{u"a"});
  EXPECT_EQ(SplitOutsideQuotes(u"1, 'a,b', \"c,d\"", u','), (L{u"1", u" 'a,b'", u" \"c,d\""}));
  EXPECT_EQ(SplitOutsideQuotes(u"'it''s, here',x", u','), (L{u"'it''s, here'", u"x"}));
  EXPECT_EQ(SplitOutsideQuotes(u"\"a'b\",'c\"d'", u','), (L{u"\"a'b\"", u"'c\"d'"}));
  EXPECT_EQ(SplitOutsideQuotes(u"a,,b,", u','), (L{u"a", u"", u"b", u""}));
  EXPECT_EQ(SplitOutsideQuotes(u"'open, never closed", u','), L{u"'open, never closed"});
}

// ---------------------------------------------------------------------------
// A table with a column of each searchable type, filled through the engine.

class SearchTableTest : public ::testing::Test {
 protected:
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
        if (row[i] == nullptr) continue;
        ASSERT_EQ(cursor.SetFieldAsStringW(nullptr, kColumns[i], row[i]), 0) << i;
      }
      ASSERT_EQ(cursor.AppendConfirm(), 0);
    }
  }

  void TearDown() override {
    if (TableHdl > 0) QvlTableDelete(TableHdl);
    if (SessHdl > 0) QvlSessDelete(SessHdl);
  }

  static constexpr const char16_t* kColumns[] = {u"Name", u"Qty",  u"Kind", u"Price",
                                                 u"Done", u"Day",  u"At",   u"Stamp"};
  // Record i + 1 of the table; nullptr leaves a column null.
  static std::vector<std::vector<const char16_t*>> Rows() {
    return {
        {u"Alpha", u"10", u"red", u"1.5", u"True", u"15.03.2023", u"13:45:30", u"15.03.2023_13:45:30.250"},
        {u"O'Brien", u"20", u"green", u"2.25", u"False", u"16.03.2023", u"08:00:00", u"16.03.2023_08:00"},
        {u"alpine", u"30", u"blue", u"3", u"True", u"17.03.2023", u"23:59:59", u"17.03.2023_23:59:59.999"},
        {nullptr, u"40", u"red", nullptr, nullptr, nullptr, nullptr, nullptr},
    };
  }

  // The record number the handle finds for Condition; 0 for none.
  int32_t Find(const String& Condition, int16_t Mode = 5) {
    const int16_t rc = QvlTableLocateRec3(TableHdl, Condition.c_str(), Mode);
    if (rc < 0) return rc;
    return rc > 0 ? QvlTableGetRecNo(TableHdl) : 0;
  }

  catalog_test::TFolder Folder;
  TQvlEngineLibraryScope Library;
  const String Db = Folder.Dir + u"db";
  int16_t SessHdl = 0;
  int32_t TableHdl = 0;
};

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
    const String condition = u"$" + String(c.Column) + u"=" + QvlFieldLiteral(c.Type, c.Precision, c.Value);
    EXPECT_EQ(Find(condition), c.RecNo) << StringToUtf8(condition);
  }
}

TEST_F(SearchTableTest, AQuotedInjectionAttemptIsOneTextThatMatchesNothing) {
  EXPECT_EQ(Find(u"$Name=" + QvlFieldLiteral(T::dtWideString, 0, Variant(u"x' or 'a'='a"))), 0);
  EXPECT_EQ(Find(u"$Name=" + QvlFieldLiteral(T::dtWideString, 0, Variant(u"O'Brien"))), 2);
  // What writing the value as it came would have done.
  EXPECT_EQ(Find(u"$Name='x' or 'a'='a'"), 1);
  // The engine refuses a text that is no value of an enumeration.
  EXPECT_EQ(Find(u"Kind = " + QvlFieldLiteral(T::dtEnum, 0, Variant(u"x' or 'a'='a"))), -44);
  EXPECT_EQ(Find(u"Kind = " + QvlFieldLiteral(T::dtEnum, 0, Variant(u"green"))), 2);
}

}  // namespace data_set_search
}  // namespace
}  // namespace engine::components
