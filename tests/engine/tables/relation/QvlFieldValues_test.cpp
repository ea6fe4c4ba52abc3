// Field text and values of a relation: text parsing, range refusals, the
// NULL, Link and Enum rules of PutValue, Link look-ups and the client's
// column description.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "TestRelation.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/types/QvlRecordFields.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/relation/QvlSession.h"

namespace engine::relation_test {
namespace {

// A value of Type holding an integer, a double, a text or NULL.
class TValue {
 public:
  // InitValue has to run before a value is set or released, since the destructor calls DoneValue
  // in every case. FType is only borrowed.
  explicit TValue(const TQvlDataType* Type) : FType(Type) { TQvlDataType::InitValue(FValue); }
  ~TValue() { FType->DoneValue(FValue); }
  // A copy would share what FValue holds and release it a second time. Deleting the copy also
  // rules out moves, which is why the makers below return a unique_ptr.
  TValue(const TValue&) = delete;
  TValue& operator=(const TValue&) = delete;
  static std::unique_ptr<TValue> Int(int64_t v) {
    auto r = std::make_unique<TValue>(TQvlDataType::GetDataType(kQvlTypeInt64, true, int16_t{6}));
    r->FType->SetInteger(r->FValue, v);
    return r;
  }
  static std::unique_ptr<TValue> Float(double v) {
    auto r = std::make_unique<TValue>(TQvlDataType::GetDataType(kQvlTypeFloat, true, int16_t{6}));
    r->FType->SetDouble(r->FValue, v);
    return r;
  }
  static std::unique_ptr<TValue> Text(const String& v) {
    auto r = std::make_unique<TValue>(TQvlDataType::GetDataType(kQvlTypeWideString, true, int32_t{202}, int16_t{6}));
    r->FType->SetWideString(r->FValue, v);
    return r;
  }
  static std::unique_ptr<TValue> Null() {
    // Uses the type made for NULL rather than a nullable number type, so the value tells the
    // receiving column nothing about its kind.
    auto r = std::make_unique<TValue>(TQvlDataType::GetNullType(6));
    r->FType->SetNull(r->FValue);
    return r;
  }
  const TQvlDataType& Type() const { return *FType; }
  const TQvlDataValue& Value() const { return FValue; }

 private:
  const TQvlDataType* FType;
  TQvlDataValue FValue;
};

class FieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FR.AddColumn(u"Flag", kQvlTypeBoolean, kQvlColNullable);        // 1
    FR.AddColumn(u"Day", kQvlTypeDate, kQvlColNullable);             // 2
    FR.AddColumn(u"Small", kQvlTypeInt16);                           // 3
    FR.AddColumn(u"Tiny", kQvlTypeByte);                             // 4
    FR.AddColumn(u"Count", kQvlTypeLongInt);                         // 5
    FR.AddColumnDef(std::make_unique<TQvlEnumColumnDef>(u"Level", u"Low,Medium,High", 0, 6));  // 6
    // The same names as Level, but nullable, so the two columns show how an empty text is treated
    // with and without NULL.
    FR.AddColumnDef(std::make_unique<TQvlEnumColumnDef>(u"Mood", u"Low,Medium,High", kQvlColNullable, 6));  // 7
    FR.AddColumn(u"Notes", kQvlTypeMemo);                            // 8
    FR.AddColumn(u"Total", kQvlTypeLongInt, kQvlColNullable);        // 9
    FR.AddColumn(u"Letter", kQvlTypeChar);                           // 10
    FR.AddColumn(u"Large", kQvlTypeInt64, kQvlColNullable);          // 11
    ASSERT_EQ(FR.Open(false), 0);
    // Filled with a pattern instead of zeros, so that a field counts as NULL or 0 only after a
    // test has written it.
    FBuf.assign(static_cast<size_t>(FR.RecordSize()), 0xEE);
  }

  TQvlServices FServices{1};
  TTestRelation FR{FServices};
  std::vector<uint8_t> FBuf;
};

TEST_F(FieldTest, BooleanTextIsJaOrTrueExactly) {
  // Upper and lower case matter. Text that does not match is no error: the call still returns 0
  // and false is stored.
  const std::pair<const char*, uint8_t> cases[] = {{"Ja", 1}, {"True", 1}, {"true", 0}, {"ja", 0}, {"Nein", 0}};
  for (const auto& [text, stored] : cases) {
    ASSERT_EQ(FR.SetAsStringA(FBuf.data(), 1, text, false), 0);
    // Starts at 9, which no case expects, so a read that left v alone would show up.
    uint8_t v = 9;
    EXPECT_TRUE(FR.GetUInt8(FBuf.data(), 1, v));
    EXPECT_EQ(v, stored) << text;
  }
  AnsiString s;
  FR.SetAsStringA(FBuf.data(), 1, "True", false);
  EXPECT_EQ(FR.GetAsStringA(FBuf.data(), 1, s), 1);
  EXPECT_EQ(s, "True");
  FR.SetAsStringA(FBuf.data(), 1, "", false);  // no text: NULL
  EXPECT_EQ(FR.GetAsStringA(FBuf.data(), 1, s), 0);
  EXPECT_EQ(s, "");
}

// No text writes NULL into a nullable LongInt or Int64 column, a number
// keeps its value and other text is refused with 55.
TEST_F(FieldTest, NoTextIsNullForEveryNumberColumn) {
  struct TCase {
    int16_t Field;
    const char* Text;
    int16_t Result;
    const char* ReadBack;
  };
  // The cases share one buffer and run in order: the refused text in the last one must leave the
  // -9000000000 written just before it. That number does not fit into 32 bits, so it also shows
  // that the full Int64 width is parsed.
  const TCase cases[] = {{9, "31", 0, "31"},  {9, "", 0, ""},  {11, "", 0, ""},
                         {11, "-9000000000", 0, "-9000000000"}, {11, "zwölf", -55, "-9000000000"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Field) + " '" + c.Text + "'");
    EXPECT_EQ(FR.SetAsStringA(FBuf.data(), c.Field, c.Text, false), c.Result);
    AnsiString s = "old";
    // The old text makes sure that reading a NULL clears the string. The result is 1 when there is
    // a text and 0 for NULL.
    EXPECT_EQ(FR.GetAsStringA(FBuf.data(), c.Field, s), *c.ReadBack ? 1 : 0);
    EXPECT_EQ(s, c.ReadBack);  // empty: NULL, where 0 would read "0"
  }
}

TEST_F(FieldTest, ADateAfterNoonMovesToTheNextDay) {
  // The time is rounded to whole days: 13:00 lies past the middle of the day and gives the first
  // of January, while 11:00 further down stays on the 31st.
  ASSERT_EQ(FR.SetAsStringA(FBuf.data(), 2, "31.12.2020 13:00", false), 0);
  AnsiString s;
  EXPECT_EQ(FR.GetAsStringA(FBuf.data(), 2, s), 1);
  EXPECT_EQ(s, "01.01.2021");
  ASSERT_EQ(FR.SetAsStringA(FBuf.data(), 2, "31.12.2020 11:00", false), 0);
  FR.GetAsStringA(FBuf.data(), 2, s);
  EXPECT_EQ(s, "31.12.2020");
  // Compared with the buffer after the refused text, to show that a failed conversion writes no
  // byte at all.
  const std::vector<uint8_t> before = FBuf;
  EXPECT_EQ(FR.SetAsStringA(FBuf.data(), 2, "gestern", false), -55);
  EXPECT_EQ(FBuf, before);
}

TEST_F(FieldTest, TextThatDoesNotConvertGives55) {
  const std::vector<uint8_t> before = FBuf;
  EXPECT_EQ(FR.SetAsStringA(FBuf.data(), 6, "Huge", false), -55);
  // The function returns the code negated, -55, while the services keep it as the positive 55.
  EXPECT_EQ(FServices.LastErrorCode(), 55);
  EXPECT_EQ(FServices.LastErrorMsg(), u"Number expected");
  EXPECT_EQ(FR.SetAsStringA(FBuf.data(), 3, "zwölf", false), -55);
  EXPECT_EQ(FBuf, before);
  ASSERT_EQ(FR.SetAsStringA(FBuf.data(), 6, "High", false), 0);
  AnsiString s;
  FR.GetAsStringA(FBuf.data(), 6, s);
  EXPECT_EQ(s, "High");
  // A fraction is rounded for an integer column, not refused.
  ASSERT_EQ(FR.SetAsStringA(FBuf.data(), 3, "41.5", false), 0);  // halves to even
  int16_t v = 0;
  FR.GetInt16(FBuf.data(), 3, v);
  EXPECT_EQ(v, 42);
}

TEST_F(FieldTest, NumbersOutsideTheColumnAreRefused) {
  struct TCase {
    int16_t Field;
    int64_t Value;
    int16_t Result;
  };
  // Each limit is tried from both sides: 32767 fits Small and 32768 does not, 255 fits Tiny and
  // 256 does not. The Boolean column takes 2 but refuses 256, so its limit is that of a byte, not
  // 0 and 1.
  const TCase cases[] = {{3, 32768, -81}, {3, -32769, -81}, {3, -32768, 0}, {3, 32767, 0},
                         {4, 255, 0},     {4, 256, -81},    {4, -1, -81},   {5, 2147483648LL, -81},
                         {5, -2147483648LL, 0}, {1, 2, 0}, {1, 256, -81}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Field) + " " + std::to_string(c.Value));
    // Taken anew for each case, because the accepted values before it have changed the buffer.
    std::vector<uint8_t> before = FBuf;
    const auto v = TValue::Int(c.Value);
    EXPECT_EQ(FR.SetValue(FBuf.data(), c.Field, v->Value(), v->Type()), c.Result);
    if (c.Result < 0) {
      EXPECT_EQ(FBuf, before);
      EXPECT_EQ(FServices.LastErrorCode(), 81);
    }
  }
  int16_t small = 0;
  FR.GetInt16(FBuf.data(), 3, small);
  // 32767 was the last value accepted for column 3; the cases after it write to other columns.
  EXPECT_EQ(small, 32767);
}

TEST_F(FieldTest, RangeRefusalsNameTheValueTheTypeAndItsLimits) {
  struct TCase {
    bool Put;
    int16_t Field;
    int64_t Value;
    const char16_t* Message;
  };
  // Put chooses between PutValue and SetValue, which must report the same text. Column 9 is
  // nullable, yet its type name and limits are those of the plain Integer column 5.
  const TCase cases[] = {
      {false, 3, 32768, u"Value 32768 of type SmallInt exceeds the allowed range from -32768 to 32767"},
      {false, 4, -1, u"Value -1 of type Byte exceeds the allowed range from 0 to 255"},
      {false, 5, 2147483648LL, u"Value 2147483648 of type Integer exceeds the allowed range from -2147483648 to 2147483647"},
      {true, 3, 70000, u"Value 70000 of type SmallInt exceeds the allowed range from -32768 to 32767"},
      {true, 9, -2147483649LL, u"Value -2147483649 of type Integer exceeds the allowed range from -2147483648 to 2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Field) + " " + std::to_string(c.Value));
    const auto v = TValue::Int(c.Value);
    EXPECT_EQ(c.Put ? FR.PutValue(FBuf.data(), c.Field, v->Value(), v->Type())
                    : FR.SetValue(FBuf.data(), c.Field, v->Value(), v->Type()),
              -81);
    EXPECT_EQ(FServices.LastErrorCode(), 81);
    EXPECT_EQ(FServices.LastErrorMsg(), c.Message);
  }
}

TEST_F(FieldTest, PutValueNullRules) {
  const auto null = TValue::Null();
  // Column 5 is not nullable, so NULL is an error here, while column 9 accepts it below.
  EXPECT_EQ(FR.PutValue(FBuf.data(), 5, null->Value(), null->Type()), -47);
  EXPECT_EQ(FServices.LastErrorCode(), 47);
  // A nullable LongInt: the null byte becomes 0, the value bytes stay.
  const auto seven = TValue::Int(7);
  // A 7 is stored first, so that the value bytes have something recognisable to keep when NULL
  // follows.
  ASSERT_EQ(FR.PutValue(FBuf.data(), 9, seven->Value(), seven->Type()), 0);
  ASSERT_EQ(FR.PutValue(FBuf.data(), 9, null->Value(), null->Type()), 0);
  const TQvlColumnDef& total = FR.GetColumnDef(9);
  EXPECT_EQ(FBuf[static_cast<size_t>(total.Position)], 0);  // leading null byte at level 6
  // The null byte occupies Position itself, so the four value bytes begin one further on.
  EXPECT_EQ(TmkMemory::ReadInt32(FBuf.data(), static_cast<size_t>(total.Position + 1)), 7);
  // Memo columns take nothing.
  const std::vector<uint8_t> before = FBuf;
  EXPECT_EQ(FR.PutValue(FBuf.data(), 8, seven->Value(), seven->Type()), 0);
  EXPECT_EQ(FBuf, before);
}

TEST_F(FieldTest, PutValueEnumByName) {
  const auto medium = TValue::Text(u"Medium");
  // Success is reported as the number of the name, not as 0: names count from 1, so Medium is 2.
  // Callers must treat only negative results as failures.
  EXPECT_EQ(FR.PutValue(FBuf.data(), 6, medium->Value(), medium->Type()), 2);
  uint8_t v = 0;
  FR.GetUInt8(FBuf.data(), 6, v);
  EXPECT_EQ(v, 2);
  const auto huge = TValue::Text(u"Huge");
  // A name that is not in the list has its own code, 50, apart from the 47 for NULL in a column
  // that forbids it.
  EXPECT_EQ(FR.PutValue(FBuf.data(), 6, huge->Value(), huge->Type()), -50);
  EXPECT_EQ(FServices.LastErrorCode(), 50);
  const auto empty = TValue::Text(u"");
  // An empty text counts as NULL. Column 6 refuses it with 47, while the nullable column 7 takes
  // it and stores 0, the number that stands for no name.
  EXPECT_EQ(FR.PutValue(FBuf.data(), 6, empty->Value(), empty->Type()), -47);
  FR.GetUInt8(FBuf.data(), 7, v);
  EXPECT_EQ(FR.PutValue(FBuf.data(), 7, empty->Value(), empty->Type()), 0);
  FR.GetUInt8(FBuf.data(), 7, v);
  EXPECT_EQ(v, 0);
}

TEST_F(FieldTest, PutValueConvertsOrGives44) {
  const auto text = TValue::Text(u"123");
  ASSERT_EQ(FR.PutValue(FBuf.data(), 5, text->Value(), text->Type()), 0);
  int32_t v = 0;
  FR.GetInt32(FBuf.data(), 5, v);
  EXPECT_EQ(v, 123);
  const auto bad = TValue::Text(u"abc");
  // A text that is no number gives 44 here, where SetAsStringA gives 55 for the same kind of
  // failure.
  EXPECT_EQ(FR.PutValue(FBuf.data(), 5, bad->Value(), bad->Type()), -44);
  EXPECT_EQ(FServices.LastErrorCode(), 44);
  // The refused text must leave the 123 stored before.
  FR.GetInt32(FBuf.data(), 5, v);
  EXPECT_EQ(v, 123);
  const auto big = TValue::Int(70000);
  // 70000 converts well but does not fit the 16-bit column, so the range error 81 is reported and
  // not the conversion error 44.
  EXPECT_EQ(FR.PutValue(FBuf.data(), 3, big->Value(), big->Type()), -81);
}

TEST_F(FieldTest, TextOfEachKind) {
  FR.SetInt16(FBuf.data(), 3, -12, false);
  FR.SetUInt8(FBuf.data(), 6, 3, false);
  // A block index of 0 means that the memo is empty and reads as no text.
  FR.SetBlockIdx(FBuf.data(), 8, 0);
  const std::pair<int16_t, const char*> cases[] = {{3, "-12"}, {6, "High"}, {8, ""}};
  for (const auto& [field, text] : cases) {
    AnsiString s = "old";
    EXPECT_EQ(FR.GetAsStringA(FBuf.data(), field, s), *text ? 1 : 0) << field;
    EXPECT_EQ(s, text) << field;
  }
  // With any block index set the text is the word "Memo"; the index 5 points to no stored memo, so
  // the contents are not read for it.
  FR.SetBlockIdx(FBuf.data(), 8, 5);
  AnsiString s;
  EXPECT_EQ(FR.GetAsStringA(FBuf.data(), 8, s), 1);
  EXPECT_EQ(s, "Memo");
  String w = u"old";
  FR.SetLink(FBuf.data(), 9, 0, true);
  FR.SetInt32(FBuf.data(), 9, 0, true);
  EXPECT_EQ(FR.GetAsStringW(FBuf.data(), 9, w), 0);
  EXPECT_EQ(w, u"");
  FR.SetInt32(FBuf.data(), 9, 31, false);
  EXPECT_EQ(FR.GetAsStringW(FBuf.data(), 9, w), 1);
  EXPECT_EQ(w, u"31");
  // Names are numbered from 1, so 1 to 3 are valid. 0 and 4 lie just outside and give an empty
  // text, not an error.
  EXPECT_EQ(FR.GetEnumString(6, 2), u"Medium");
  EXPECT_EQ(FR.GetEnumString(6, 0), u"");
  EXPECT_EQ(FR.GetEnumString(6, 4), u"");
  EXPECT_EQ(FR.GetEnumValue(6, u"High"), 3);
  // 0 is the answer for an unknown name, which cannot be mixed up with a real one as those start
  // at 1.
  EXPECT_EQ(FR.GetEnumValue(6, u"Huge"), 0);
}

TEST_F(FieldTest, CharFields) {
  // A Char field holds exactly one character: an empty text becomes a blank, and "xyz" is cut to
  // its first letter without an error.
  FR.SetAnsiString(FBuf.data(), 10, "", false);
  AnsiString s;
  EXPECT_TRUE(FR.GetAnsiString(FBuf.data(), 10, s));
  EXPECT_EQ(s, " ");
  FR.SetAnsiString(FBuf.data(), 10, "xyz", false);
  FR.GetAnsiString(FBuf.data(), 10, s);
  EXPECT_EQ(s, "x");
}

TEST_F(FieldTest, RecordIdsWithoutARecordIdColumn) {
  // Starts at 5 to show that a failed read overwrites it: the caller gets the smallest int32
  // value, which cannot pass for the old id.
  int32_t id = 5;
  EXPECT_EQ(FR.GetRecordId(FBuf.data(), id), -1);
  EXPECT_EQ(id, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(FR.SetRecordId(FBuf.data(), 3), -1);
}

// ---- Link columns ----

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the relations are entered in the global list, and is undone by
    // StopRelationUnits at the end of TearDown.
    StartRelationUnits();
    // Cities keyed by name: Berlin (id 7) and Hamburg (id 8).
    FTarget.AddColumn(u"Name", kQvlTypeString, 0, 21);
    FTarget.AddColumn(u"Id", kQvlTypeRecordId);
    ASSERT_EQ(FTarget.Open(false), 0);
    FTarget.SetActive(true);
    // Needed so that a record made for an unknown name is really stored and can be read back.
    FTarget.KeepRecords = true;
    for (const auto& [name, id] : {std::pair<const char*, int32_t>{"Berlin", 7}, {"Hamburg", 8}}) {
      std::vector<uint8_t> rec(static_cast<size_t>(FTarget.RecordSize()), 0);
      FTarget.SetAnsiString(rec.data(), 1, name, false);
      // The ids are set by hand and leave NextId alone, so the first record appended by a look-up
      // gets 100. They also differ from the record numbers 1 and 2, so a mix-up of the two would
      // show.
      FTarget.SetRecordId(rec.data(), id);
      FTarget.Records.push_back(rec);
    }
    // Made after the records are in place, so that their names can be found through it.
    MakeIndex(FTarget, FFolder, FServices, 0, u"sys_Id", u"Name", TQvlIndexKind::tikAdl);
    // Only the second number is set: index 0 becomes the one that link look-ups by text go
    // through.
    FTarget.SetSystemIndexes(-1, 0, -1);
    // The 4 in the handle is what ties this entry to the City column, whose LinkedRltnIdx is set
    // to 4 below.
    GlobalRelationList().SetRelation(TRelationList::CalcRltnHdl(1, 4), &FTarget);
    auto link = std::make_unique<TQvlAdlColumnDef>(
        u"City", TQvlDataType::GetDataType(kQvlTypeLink, true, int16_t{6}), kQvlColNullable, u"Cities");
    link->LinkedRltnIdx = 4;
    FR.AddColumnDef(std::move(link));
    auto loose = std::make_unique<TQvlAdlColumnDef>(
        u"Loose", TQvlDataType::GetDataType(kQvlTypeLink, true, int16_t{6}), kQvlColNullable, u"Nowhere");
    // LinkedRltnIdx is left unset here, so this column has no table behind it and its look-ups end
    // in error 88.
    FR.AddColumnDef(std::move(loose));
    FR.AddColumn(u"Id", kQvlTypeRecordId);
    ASSERT_EQ(FR.Open(false), 0);
    FBuf.assign(static_cast<size_t>(FR.RecordSize()), 0);
  }
  void TearDown() override {
    // The global list was given a plain pointer to FTarget, which is destroyed with the fixture,
    // so the entry has to go first.
    GlobalRelationList().RemoveRelation(TRelationList::CalcRltnHdl(1, 4));
    StopRelationUnits();
  }
  int32_t Link() {
    // -1 differs from 0, the value of an empty link, so a read that did nothing would be noticed.
    int32_t v = -1;
    FR.GetLink(FBuf.data(), 1, v);
    return v;
  }

  TQvlServices FServices{1};
  TIndexFolder FFolder;
  TTestRelation FTarget{FServices, u"Cities"};
  TTestRelation FR{FServices};
  std::vector<uint8_t> FBuf;
};

TEST_F(LinkTest, NumbersRoundHalvesToEven) {
  // 2.5 goes down to 2 and 3.5 up to 4, both to the even neighbour; -1.5 becomes -2 by the same
  // rule.
  const std::pair<double, int32_t> cases[] = {{2.5, 2}, {3.5, 4}, {2.4, 2}, {-1.5, -2}};
  for (const auto& [d, id] : cases) {
    const auto v = TValue::Float(d);
    EXPECT_EQ(FR.PutValue(FBuf.data(), 1, v->Value(), v->Type()), 0);
    EXPECT_EQ(Link(), id) << d;
  }
  // The value needs more than 32 bits. A link column drops the upper part without an error,
  // whereas a LongInt column would refuse it with 81.
  const auto i = TValue::Int(0x100000005LL);
  EXPECT_EQ(FR.PutValue(FBuf.data(), 1, i->Value(), i->Type()), 0);
  EXPECT_EQ(Link(), 5);  // the low 32 bits
}

TEST_F(LinkTest, TextsFindOrAppendTheLinkedRecord) {
  // The result is the id of the record found, not its number: Berlin is record 1 but has id 7.
  EXPECT_EQ(FR.SetLinkFieldText(FBuf.data(), 1, u"Berlin"), 7);
  EXPECT_EQ(Link(), 7);
  // Not equal, but Hamburg follows it: that record is taken.
  EXPECT_EQ(FR.SetLinkFieldText(FBuf.data(), 1, u"Bonn"), 8);
  EXPECT_EQ(Link(), 8);
  // Greater than every key: a new record with the next id, named by the text.
  EXPECT_EQ(FR.SetLinkFieldText(FBuf.data(), 1, u"Zwickau"), 100);
  EXPECT_EQ(Link(), 100);
  // Three records prove that Berlin and Bonn were answered from existing ones and that only
  // Zwickau added one.
  ASSERT_EQ(FTarget.Records.size(), 3u);
  AnsiString name;
  FTarget.GetAnsiString(FTarget.Records[2].data(), 1, name);
  EXPECT_EQ(name, "Zwickau");
  // An empty text clears the link and neither searches nor appends.
  EXPECT_EQ(FR.SetLinkFieldText(FBuf.data(), 1, u""), 0);
  EXPECT_EQ(Link(), 0);
  EXPECT_EQ(FR.SetLinkFieldText(FBuf.data(), 2, u"x"), -88);
  EXPECT_EQ(FServices.LastErrorCode(), 88);
}

TEST_F(LinkTest, PutValueReportsAFailedLookUp) {
  FTarget.SetSystemIndexes(-1, -1, -1);  // no record-id expression index
  const auto text = TValue::Text(u"Berlin");
  const auto seven = TValue::Int(7);
  // Sets the link to 7 first, so the 0 at the end shows that a failed look-up clears the column
  // instead of leaving the old link.
  ASSERT_EQ(FR.PutValue(FBuf.data(), 1, seven->Value(), seven->Type()), 0);
  EXPECT_EQ(FR.PutValue(FBuf.data(), 1, text->Value(), text->Type()), -64);
  EXPECT_EQ(Link(), 0);
}

TEST_F(LinkTest, LinkInfo) {
  String info;
  // The text comes from the linked relation's DoGetLinkString, which builds it from the id alone.
  EXPECT_EQ(FR.GetLinkInfo(1, 7, info), 0);
  EXPECT_EQ(info, u"Record 7");
  EXPECT_EQ(FR.GetLinkInfo(2, 7, info), -88);
  // Column 3 is the record id and no link at all, which gives another code than a link column
  // without a table.
  EXPECT_EQ(FR.GetLinkInfo(3, 7, info), -162);
}

TEST(QvlFieldSpec, CharIsReportedAsStringAndRangeBitIsCleared) {
  TQvlServices services(1);
  TTestRelation r(services);
  r.AddColumn(u"Letter", kQvlTypeChar, kQvlColRangeConstraint);
  ASSERT_EQ(r.Open(false), 0);
  TQvlFieldSpec spec{};
  // A value the conversion would not produce by itself, so the 1 found afterwards must have been
  // assigned.
  spec.Param = 77;
  r.GetFieldSpec(1, spec);
  EXPECT_EQ(int64_t{spec.No}, 1);
  // The name field takes 41 bytes, which leaves room for 40 characters and a terminator.
  EXPECT_EQ(FieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41), u"Letter");
  EXPECT_EQ(int64_t{spec.FldType}, 1);
  EXPECT_EQ(int64_t{spec.Param}, 1);
  // The client's description keeps the range bit, while the column's own options no longer carry
  // it once the call is done.
  EXPECT_EQ(uint32_t{spec.Options} & kQvlColRangeConstraint, kQvlColRangeConstraint);
  EXPECT_EQ(r.GetColumnDef(1).Options & kQvlColRangeConstraint, 0u);
  EXPECT_EQ(int64_t{spec.InternalSize}, r.GetColumnDef(1).Size);
}

TEST(QvlFieldSpec, LongNamesAreCutToForty) {
  TQvlColumnDef def(String(50, u'n'), TQvlDataType::GetDataType(kQvlTypeInt16, false, int16_t{6}), 0);
  TQvlFieldSpec spec{};
  spec.Param = 77;
  // Called without a relation, since the conversion needs only the definition, its number and the
  // level. The name of 50 letters comes back with 40.
  TQvlRelation::ConvertColumnDefToFieldSpec(3, def, 6, spec);
  EXPECT_EQ(FieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41), String(40, u'n'));
  EXPECT_EQ(int64_t{spec.Param}, 77);  // not assigned for Int16
}

TEST(QvlLinkTypes, Compatibility) {
  // The order of the arguments matters: 3 with 16 passes, 16 with 3 does not. Equal types are not
  // enough either, as 12 is refused even with itself, while 21 with 21 is accepted.
  EXPECT_TRUE(IsLinkTypeCompatible(3, 16));
  EXPECT_FALSE(IsLinkTypeCompatible(16, 3));
  EXPECT_FALSE(IsLinkTypeCompatible(3, 8));
  EXPECT_FALSE(IsLinkTypeCompatible(12, 12));
  EXPECT_TRUE(IsLinkTypeCompatible(0, 19));
  EXPECT_TRUE(IsLinkTypeCompatible(8, 20));
  EXPECT_TRUE(IsLinkTypeCompatible(21, 21));
  EXPECT_FALSE(IsLinkTypeCompatible(21, 1));
}

}  // namespace
}  // namespace engine::relation_test

namespace engine::relation_test {
namespace {

// Three tables work together here: the Parts column of FOrders stores nothing readable itself,
// FLinks holds one row per pair of owner id and part id, and FParts holds the named records that
// the items of a text are looked up in.
class RelationColumnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartRelationUnits();
    // Related table keyed by name: record 1 is "A" with id 7.
    FParts.AddColumn(u"Name", kQvlTypeString, 0, 17);
    FParts.AddColumn(u"Id", kQvlTypeRecordId);
    ASSERT_EQ(FParts.Open(false), 0);
    FParts.SetActive(true);
    FParts.KeepRecords = true;
    std::vector<uint8_t> rec(static_cast<size_t>(FParts.RecordSize()), 0);
    FParts.SetAnsiString(rec.data(), 1, "A", false);
    FParts.SetRecordId(rec.data(), 7);
    FParts.Records.push_back(rec);
    MakeIndex(FParts, FFolder, FServices, 0, u"sys_Id", u"Name", TQvlIndexKind::tikAdl);
    // Makes index 0 the one used to find a part by name, as in the link tests.
    FParts.SetSystemIndexes(-1, 0, -1);

    // Both columns are plain 4-byte integers without a null byte, so they lie at offsets 0 and 4,
    // where Pairs reads them.
    FLinks.AddColumn(u"Owner", kQvlTypeLongInt);
    FLinks.AddColumn(u"Part", kQvlTypeLongInt);
    ASSERT_EQ(FLinks.Open(false), 0);
    FLinks.SetActive(true);
    FLinks.KeepRecords = true;

    GlobalRelationList().SetRelation(TRelationList::CalcRltnHdl(1, 5), &FLinks);
    GlobalRelationList().SetRelation(TRelationList::CalcRltnHdl(1, 6), &FParts);
    auto column = std::make_unique<TQvlAdlColumnDef>(
        u"Parts", TQvlDataType::GetDataType(kQvlTypeRelation, false, int16_t{6}), 0, u"Parts");
    // The column needs both numbers: 5 leads to the table of pairs and 6 to the table of parts,
    // matching the handles registered above.
    column->LinkedRltnIdx = 5;
    column->RelatedRltnIdx = 6;
    FOrders.AddColumnDef(std::move(column));
    FOrders.AddColumn(u"Id", kQvlTypeRecordId);
    ASSERT_EQ(FOrders.Open(false), 0);
    // SetRelationFieldText takes no buffer, so the owner's id has to be in the relation's own
    // record buffer; 55 is the first half of each pair below.
    FOrders.SetRecordId(FOrders.RecBuffer(), 55);
  }
  void TearDown() override {
    // The list must give up its pointers before the fixture destroys the relations.
    GlobalRelationList().RemoveRelation(TRelationList::CalcRltnHdl(1, 5));
    GlobalRelationList().RemoveRelation(TRelationList::CalcRltnHdl(1, 6));
    StopRelationUnits();
  }
  std::vector<std::pair<int32_t, int32_t>> Pairs() {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const auto& r : FLinks.Records) out.emplace_back(TmkMemory::ReadInt32(r.data(), 0), TmkMemory::ReadInt32(r.data(), 4));
    return out;
  }

  TQvlServices FServices{1};
  TIndexFolder FFolder;
  TTestRelation FParts{FServices, u"Parts"};
  TTestRelation FLinks{FServices, u"Orders!rel_Parts"};
  TTestRelation FOrders{FServices, u"Orders"};
};

TEST_F(RelationColumnTest, ItemsUpToAnEmptyOneAreLinked) {
  // The text is split at slashes, and blanks around an item do not count, so the leading spaces do
  // not keep "A" from being found.
  EXPECT_EQ(FOrders.SetRelationFieldText(1, u"  A / B//C"), 0);
  // A exists (id 7); B is made (id 100); C follows an empty item and is dropped.
  ASSERT_EQ(FParts.Records.size(), 2u);
  EXPECT_EQ(Pairs(), (std::vector<std::pair<int32_t, int32_t>>{{55, 7}, {55, 100}}));
}

TEST_F(RelationColumnTest, APairInTheLinkTablesIndexIsNotAddedTwice) {
  auto index = FFolder.Index(FServices, u"ByOwnerPart", TQvlIndexKind::tikUser, u"links!pairs.qvli");
  // The second and third items describe the pair, the owner in column 1 followed by the part in
  // column 2, each 4 bytes wide.
  auto def = std::make_unique<TQvlSortDef>(u"ByOwnerPart");
  def->Items[0] = TQvlSortDefItem{16, 1, 4, false};
  def->Items[1] = TQvlSortDefItem{16, 1, 4, false};
  def->Items[2] = TQvlSortDefItem{16, 2, 4, false};
  def->LevelCount = 3;
  def->SetSize(16);
  ASSERT_EQ(index->SetIndexDefinition(std::move(def)), 0);
  // Set before NewStorage and Add_Index, so that entries are ordered by the link table's own
  // comparison from the start.
  index->SetCompareFunction(FLinks.IndexCompareFunction());
  ASSERT_EQ(index->NewStorage(6, 4096), 0);
  // The entry holds 55 at offset 4 and 7 at offset 8, which is the pair that item A would produce.
  std::vector<uint8_t> entry(16, 0);
  TmkMemory::WriteInt32(entry.data(), 0, 1);
  TmkMemory::WriteInt32(entry.data(), 4, 55);
  TmkMemory::WriteInt32(entry.data(), 8, 7);
  ASSERT_EQ(index->Add_Index(entry.data(), 16), 0);
  // FLinks.Records stays empty, so the index alone can tell that the pair exists.
  FLinks.AddIndex(3, std::move(index));
  EXPECT_EQ(FOrders.SetRelationFieldText(1, u"A / B"), 0);
  // A is recognised and left out, while B is still appended with its new id: a known pair does not
  // end the run.
  EXPECT_EQ(Pairs(), (std::vector<std::pair<int32_t, int32_t>>{{55, 100}}));
}

TEST_F(RelationColumnTest, FailuresAreReported) {
  // Part A exists already, so the first append of this call is the one to the link table, and its
  // code must come back unchanged.
  FLinks.AppendResult = -160;
  EXPECT_EQ(FOrders.SetRelationFieldText(1, u"A"), -160);
  // Cleared so that the next failure can come only from the parts table.
  FLinks.AppendResult = 0;
  FParts.AppendResult = -30;
  // This name is unknown and needs a new part. When that fails, no pair may be written for it,
  // which the check for empty link records confirms.
  EXPECT_EQ(FOrders.SetRelationFieldText(1, u"Neu"), -30);
  EXPECT_TRUE(FLinks.Records.empty());
  // PutValue passes the result on.
  FParts.AppendResult = -30;
  const auto text = TValue::Text(u"Neu2");
  std::vector<uint8_t> buf(static_cast<size_t>(FOrders.RecordSize()), 0);
  // PutValue is given a separate buffer here, yet the failure to create the part comes back with
  // the same code as from the direct call.
  EXPECT_EQ(FOrders.PutValue(buf.data(), 1, text->Value(), text->Type()), -30);
}

}  // namespace
}  // namespace engine::relation_test
