// Fields handed out in fixed forms (binary, Int32, Double, 8-bit and wide
// text) and column values taken from index entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "TestRelation.h"
#include "engine/storage/base/QvlDateTime.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/types/QvlRecordFields.h"

namespace engine::relation_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes I32(int32_t v) {
  Bytes b(4);
  TmkMemory::WriteInt32(b.data(), 0, v);
  return b;
}
Bytes Dbl(double v) {
  Bytes b(8);
  TmkMemory::WriteDouble(b.data(), 0, v);
  return b;
}
// Expected image of a zero-terminated 8-bit text: "Ab" gives three bytes.
Bytes Z(std::string_view s) {
  Bytes b;
  for (char c : s) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0);
  return b;
}
// Expected image of a text with its length in the first byte. The cast limits this helper to 255
// characters.
Bytes Short(std::string_view s) {
  Bytes b{static_cast<uint8_t>(s.size())};
  for (char c : s) b.push_back(static_cast<uint8_t>(c));
  return b;
}
// Writes each UTF-16 unit low byte first and ends with a two-byte zero, so "Ha" becomes six bytes.
Bytes WZ(std::u16string_view s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}
// Takes the zero-terminated form, drops the two terminator bytes and puts a two-byte length in
// front. The length counts characters, not bytes, and its high byte is fixed at 0, so the helper
// suits texts of up to 255 characters.
Bytes WPrefixed(std::u16string_view s) {
  Bytes b = WZ(s);
  b.pop_back();
  b.pop_back();
  b.insert(b.begin(), {static_cast<uint8_t>(s.size()), uint8_t{0}});
  return b;
}

// The values are column numbers, counted from 1 in the order in which SetUp adds the columns. A
// column inserted there needs its name at the same place here, or the cases below read the wrong
// field.
enum : int16_t {
  kWord = 1, kCount, kHits, kLetter, kName, kFlag, kDay, kBig, kPrice, kNotes, kPic, kWhen, kOwner, kStamp
};

// A keyword-table-like relation (word, count, link) plus one column of each
// other type, at a table level.
class RecordFieldTest : public ::testing::TestWithParam<int16_t> {
 protected:
  void SetUp() override {
    FR.AddColumn(u"Word", kQvlTypeWideString, kQvlColNullable, 42);
    FR.AddColumn(u"Count", kQvlTypeLongInt, kQvlColNullable);
    FR.AddColumn(u"Hits", kQvlTypeInt16);
    FR.AddColumn(u"Letter", kQvlTypeChar);
    FR.AddColumn(u"Name", kQvlTypeString, 0, 21);
    FR.AddColumn(u"Flag", kQvlTypeBoolean);
    FR.AddColumn(u"Day", kQvlTypeDate);
    FR.AddColumn(u"Big", kQvlTypeInt64);
    FR.AddColumn(u"Price", kQvlTypeFloat);
    FR.AddColumn(u"Notes", kQvlTypeMemo);
    FR.AddColumn(u"Pic", kQvlTypeBlob);
    FR.AddColumn(u"When", kQvlTypeTime);
    FR.AddColumn(u"Owner", kQvlTypeLink);
    FR.AddColumn(u"Stamp", kQvlTypeDateTime);
    ASSERT_EQ(FR.Open(false), 0);
    // The NULL cases further down need a null byte in Word and Count, so setup stops here if the
    // table level does not give them one.
    ASSERT_TRUE(FR.GetHasNullByte(kWord));
    ASSERT_TRUE(FR.GetHasNullByte(kCount));
    FBuf.assign(static_cast<size_t>(FR.RecordSize()), 0);
    uint8_t* b = FBuf.data();
    FR.SetWideString(b, kWord, u"Haus", false);
    FR.SetInt32(b, kCount, 1234, false);
    FR.SetInt16(b, kHits, -5, false);
    FR.SetAnsiString(b, kLetter, "x", false);
    FR.SetAnsiString(b, kName, "Abc", false);
    FR.SetBoolean(b, kFlag, true, false);
    FR.SetInt32(b, kDay, static_cast<int32_t>(PackDate(2020, 12, 31)), false);
    // The value is 2^32 + 5. Its low half alone is 5, which is what the Int32 form is expected to
    // hand out, while the text form gives the whole number 4294967301.
    FR.SetInt64(b, kBig, 0x1'0000'0005LL, false);
    FR.SetDouble(b, kPrice, 2.5, false);
    FR.SetBlockIdx(b, kNotes, 7);
    FR.SetBlockIdx(b, kPic, 3);
    FR.SetTicks(b, kWhen, 36'000'000'000LL, false);  // one hour
    FR.SetLink(b, kOwner, 42, false);
    // Noon on 31 December 1899. The Double form counts days from 30 December 1899 with the time as
    // a fraction, so this must come out as 1.5.
    FR.SetTimeStamp(b, kStamp, MakeTimeStamp(PackDate(1899, 12, 31), 43'200'000), false);
  }

  // Result, and the first bytes written and the indicator when it is 0.
  int16_t Get(int16_t FieldNo, int16_t GenericType, int32_t Length, Bytes& Out, int32_t& Indicator) {
    // The filler 0xCC differs from the zero bytes of terminators and NULL values, so a terminator
    // that was not written shows up in the comparison. The indicator starts at -1, which is
    // neither of the two values the cases expect.
    Out.assign(static_cast<size_t>(Length), 0xCC);
    Indicator = -1;
    return FR.GetRecordField(FBuf.data(), FieldNo, GenericType, Out.data(), Length, Indicator);
  }

  // FServices is declared before FR because members are constructed in declaration order and FR is
  // built with it. GetParam supplies the table level, so one set of expectations has to hold for
  // each level instantiated below.
  TQvlServices FServices{1};
  TTestRelation FR{FServices, u"Keywords", GetParam()};
  std::vector<uint8_t> FBuf;
};

TEST_P(RecordFieldTest, FormsByColumnType) {
  struct TCase {
    int16_t Field;
    int16_t Form;
    int32_t Length;
    int16_t Result;
    Bytes Expected;
    int32_t Indicator;
  };
  // The expected bytes show the forms: 0 the column's own layout, 1 Int32, 2 Double, 3
  // zero-terminated 8-bit text, 4 text behind a length byte, 5 wide zero-terminated text, 6 Int64.
  // A combination that is not offered, or a buffer too short for the form, gives -14. 8-bit texts
  // are cut to fit instead: with 3 bytes, form 3 gives "12" for 1234 and form 4 gives "Ha" for
  // "Haus".
  const TCase cases[] = {
      // Wide text: zero-terminated, cut to Length div 2 - 2 characters.
      {kWord, 5, 64, 0, WZ(u"Haus"), 1},
      {kWord, 5, 8, 0, WZ(u"Ha"), 1},
      {kWord, 5, 4, 0, WZ(u""), 1},
      {kWord, 5, 1, -14, {}, 1},
      {kWord, 0, 64, 0, WPrefixed(u"Haus"), 1},
      {kWord, 3, 64, 0, Z("Haus"), 1},
      {kWord, 4, 64, 0, Short("Haus"), 1},
      {kWord, 4, 3, 0, Short("Ha"), 1},
      {kWord, 1, 64, -14, {}, 1},
      {kWord, 2, 64, -14, {}, 1},
      // Int32 forms.
      {kCount, 1, 4, 0, I32(1234), 1},
      {kCount, 0, 4, 0, I32(1234), 1},
      {kCount, 3, 16, 0, Z("1234"), 1},
      {kCount, 3, 3, 0, Z("12"), 1},
      {kCount, 4, 16, 0, Short("1234"), 1},
      {kCount, 2, 8, -14, {}, 1},
      {kCount, 5, 16, -14, {}, 1},
      {kCount, 1, 2, -14, {}, 1},  // too short for an Int32
      {kHits, 0, 2, 0, {0xFB, 0xFF}, 1},
      {kHits, 1, 4, 0, I32(-5), 1},
      {kHits, 2, 8, 0, Dbl(-5), 1},
      {kHits, 3, 8, 0, Z("-5"), 1},
      {kLetter, 0, 1, 0, {'x'}, 1},
      {kLetter, 1, 4, 0, I32('x'), 1},
      {kLetter, 3, 2, 0, Z("x"), 1},
      {kLetter, 4, 2, 0, Short("x"), 1},
      {kLetter, 5, 6, 0, WZ(u"x"), 1},
      {kLetter, 5, 4, 0, WZ(u""), 1},
      {kLetter, 3, 1, -14, {}, 1},
      {kName, 0, 32, 0, Short("Abc"), 1},
      {kName, 3, 32, 0, Z("Abc"), 1},
      {kName, 3, 3, 0, Z("Ab"), 1},
      {kName, 4, 32, 0, Short("Abc"), 1},
      {kName, 1, 32, -14, {}, 1},
      {kFlag, 1, 4, 0, I32(1), 1},
      {kFlag, 2, 8, 0, Dbl(1), 1},
      {kFlag, 3, 8, 0, Z("True"), 1},
      {kDay, 1, 4, 0, I32(static_cast<int32_t>(PackDate(2020, 12, 31))), 1},
      {kDay, 2, 8, 0, Dbl(44196), 1},
      {kDay, 3, 16, 0, Z("31.12.2020"), 1},
      {kBig, 6, 8, 0, {5, 0, 0, 0, 1, 0, 0, 0}, 1},
      {kBig, 1, 4, 0, I32(5), 1},
      {kBig, 4, 16, 0, Short("4294967301"), 1},
      {kBig, 2, 8, -14, {}, 1},
      {kPrice, 2, 8, 0, Dbl(2.5), 1},
      {kPrice, 1, 4, -14, {}, 1},
      {kNotes, 1, 4, 0, I32(7), 1},
      {kNotes, 3, 8, 0, Z("Memo"), 1},
      {kPic, 4, 8, 0, Short("(BLOB)"), 1},
      {kPic, 3, 8, -14, {}, 1},
      {kWhen, 1, 4, 0, I32(3'600'000), 1},
      {kWhen, 2, 8, 0, Dbl(36'000'000'000.0 / 864'000'000'000.0), 1},
      {kOwner, 1, 4, 0, I32(42), 1},
      {kOwner, 4, 8, 0, Short("42"), 1},
      {kOwner, 3, 8, -14, {}, 1},
      {kOwner, 2, 8, -14, {}, 1},
      {kStamp, 2, 8, 0, Dbl(1.5), 1},
      {kCount, 7, 16, -14, {}, 1},
  };
  for (const TCase& c : cases) {
    Bytes out;
    int32_t indicator = 0;
    const int16_t result = Get(c.Field, c.Form, c.Length, out, indicator);
    SCOPED_TRACE(testing::Message() << "field " << c.Field << " form " << c.Form << " length " << c.Length);
    EXPECT_EQ(result, c.Result);
    // A refused form promises no output, so the indicator and the bytes listed in the -14 rows are
    // not compared.
    if (result != 0) continue;
    EXPECT_EQ(indicator, c.Indicator);
    // std::equal reads as many bytes from out as Expected holds, so this check keeps it inside the
    // buffer. Bytes behind the expected ones are not examined.
    ASSERT_LE(c.Expected.size(), out.size());
    EXPECT_TRUE(std::equal(c.Expected.begin(), c.Expected.end(), out.begin()));
  }
}

TEST_P(RecordFieldTest, NullFieldsGiveIndicatorZero) {
  uint8_t* b = FBuf.data();
  FR.SetWideString(b, kWord, u"", true);
  FR.SetInt32(b, kCount, 0, true);
  FR.SetBlockIdx(b, kNotes, 0);
  FR.SetBlockIdx(b, kPic, 0);
  FR.SetInt32(b, kDay, 0, false);
  // A single zero character is a column value without a NULL mark. The wide form reports it with
  // indicator 0, whereas the length-prefixed form reports an empty text with indicator 1.
  FR.SetAnsiString(b, kLetter, AnsiString(1, '\0'), false);
  struct TCase {
    int16_t Field;
    int16_t Form;
    int32_t Indicator;
    Bytes Expected;
  };
  // Rows with an empty Expected check the indicator alone, because comparing zero bytes succeeds.
  // The block columns still write something when they are empty: Notes gives 0 or an empty text,
  // and Pic gives "(Blob)" where a filled one gives "(BLOB)".
  const TCase cases[] = {
      {kWord, 5, 0, {}},
      {kCount, 1, 0, {}},
      {kNotes, 1, 0, I32(0)},
      {kNotes, 3, 0, Z("")},
      {kPic, 4, 0, Short("(Blob)")},
      {kDay, 2, 0, {}},
      {kDay, 1, 1, I32(0)},  // only the Double form reads date 0 as NULL
      {kLetter, 5, 0, WZ(u"")},
      {kLetter, 4, 1, Short("")},
  };
  for (const TCase& c : cases) {
    Bytes out;
    int32_t indicator = -1;
    SCOPED_TRACE(testing::Message() << "field " << c.Field << " form " << c.Form);
    // NULL is not an error: the call returns 0 and the indicator carries the information. A caller
    // that looks at the result alone cannot tell NULL from a value.
    ASSERT_EQ(Get(c.Field, c.Form, 32, out, indicator), 0);
    EXPECT_EQ(indicator, c.Indicator);
    EXPECT_TRUE(std::equal(c.Expected.begin(), c.Expected.end(), out.begin()));
  }
}

// Runs the suite at table levels 5 and 6 with the same expected bytes.
INSTANTIATE_TEST_SUITE_P(Levels, RecordFieldTest, ::testing::Values(int16_t{5}, int16_t{6}));

}  // namespace
}  // namespace engine::relation_test

namespace engine::relation_test {
namespace {

// Compares the key bytes behind the four-byte record number, whose length comes from the
// definition found through Param. Byte order is not value order, but AddIndex leaves its indexes
// empty, so the tests here do not rely on this order.
bool KeyLess(const void* X, const void* Y, void*, TVglOptions, void* Param) {
  const TQvlSortDef* def = TQvlIndexFile::DefinitionOf(Param);
  const int c = std::memcmp(static_cast<const uint8_t*>(X) + 4, static_cast<const uint8_t*>(Y) + 4,
                            static_cast<size_t>(def->Size() - 4));
  return c < 0;
}

// Index entries over columns Code (LongInt), Small (Int16) and Maybe
// (nullable LongInt).
class IndexFieldTest : public ::testing::Test {
 protected:
  void Build(TTestRelation& R) {
    R.AddColumn(u"Code", kQvlTypeLongInt);
    R.AddColumn(u"Small", kQvlTypeInt16);
    R.AddColumn(u"Maybe", kQvlTypeLongInt, kQvlColNullable);
    ASSERT_EQ(R.Open(false), 0);
  }
  // An open index with Levels (column, size) and no entries.
  void AddIndex(TTestRelation& R, TQvlIndexNo No, std::vector<std::pair<int16_t, int16_t>> Levels,
                bool Calculated = false) {
    auto file = FFolder.Index(FServices, u"ix" + platform::rtl::IntToStr(No), TQvlIndexKind::tikUser,
                              u"ix" + platform::rtl::IntToStr(No) + u".qvli");
    auto def = std::make_unique<TQvlSortDef>(u"ix");
    // The entry size starts with the four bytes of the record number. The levels (1,2), (2,2),
    // (1,4) then add 8, which makes 12.
    int32_t size = 4;
    for (const auto& [field, bytes] : Levels) {
      // The data type comes from the column even when the level is given fewer bytes than the
      // column has. That is how a test makes a cut level whose type still looks right.
      def->Items[static_cast<size_t>(def->LevelCount++)] =
          TQvlSortDefItem{static_cast<uint8_t>(R.GetDataType(field)), field, bytes, false};
      size += bytes;
    }
    def->IsCalculated = Calculated;
    def->SetSize(size);
    ASSERT_EQ(file->SetIndexDefinition(std::move(def)), 0);
    file->SetCompareFunction(KeyLess);
    ASSERT_EQ(file->NewStorage(6, 4096), 0);
    R.AddIndex(No, std::move(file));
  }
  // Reads an integer column out of an index entry. The result is -999 both when the column was not
  // found and when its value is NULL, so callers check Found to tell the two apart.
  int64_t IntValue(TTestRelation& R, TQvlIndexNo No, const TQvlLongIndexInfo& Info, int16_t FieldNo, bool& Found) {
    const TQvlDataType& type = *R.GetColumnDef(FieldNo).DataType;
    TQvlDataValue value;
    // InitValue and DoneValue bracket the use of the value; DoneValue has to run on the not-found
    // path too, which is why the result is kept in a variable first.
    TQvlDataType::InitValue(value);
    Found = R.GetValueFromIndex(No, Info, FieldNo, value);
    const int64_t result = Found && !type.IsNull(value) ? type.GetInteger(value) : -999;
    type.DoneValue(value);
    return result;
  }

  TQvlServices FServices{1};
  TIndexFolder FFolder;
};

TEST_F(IndexFieldTest, LevelsAreFoundByColumnAndSize) {
  TTestRelation r(FServices, u"Codes", 6);
  Build(r);
  // Code cut to 2 bytes does not count as Code; it still moves the position.
  AddIndex(r, 1, {{1, 2}, {2, 2}, {1, 4}});
  struct TCase {
    int16_t Field;
    int16_t Level;
    int32_t Pos;
  };
  // Level numbers count from 1 and positions from 0, without the record number. Column 1 is found
  // at level 3 behind 2 + 2 bytes. Column 3 is missing, and the position then ends at 8, the sum
  // of the three level sizes.
  const TCase cases[] = {{1, 3, 4}, {2, 2, 2}, {3, -1, 8}};
  for (const TCase& c : cases) {
    int32_t pos = 77;
    EXPECT_EQ(r.FindIndexField(c.Field, 1, pos), c.Level) << c.Field;
    EXPECT_EQ(pos, c.Pos) << c.Field;
  }
  int32_t pos = 77;
  EXPECT_EQ(r.FindIndexField(1, 9, pos), -1);  // no such index
}

TEST_F(IndexFieldTest, ACalculatedIndexHasNoColumnLevels) {
  TTestRelation r(FServices, u"Codes", 6);
  Build(r);
  AddIndex(r, 1, {{1, 4}}, true);
  int32_t pos = 77;
  EXPECT_EQ(r.FindIndexField(1, 1, pos), -1);
  // Here the position is -1, unlike the plain miss in the test above, where it is the total length
  // of the levels.
  EXPECT_EQ(pos, -1);
  TQvlLongIndexInfo info;
  bool found = true;
  IntValue(r, 1, info, 1, found);
  EXPECT_FALSE(found);
}

TEST_F(IndexFieldTest, AValueIsTakenFromATwoLevelKey) {
  TTestRelation r(FServices, u"Codes", 6);
  Build(r);
  AddIndex(r, 2, {{1, 4}, {2, 2}});
  TQvlLongIndexInfo info;
  info.SetDateiVerweis(3);
  // The key is laid out by hand as the index defines it: Code in bytes 0 to 3, Small in bytes 4
  // and 5.
  TmkMemory::WriteInt32(info.Key(), 0, 70'000);
  TmkMemory::WriteInt16(info.Key(), 4, -12);
  bool found = false;
  EXPECT_EQ(IntValue(r, 2, info, 2, found), -12);
  EXPECT_TRUE(found);
  EXPECT_EQ(IntValue(r, 2, info, 1, found), 70'000);
  EXPECT_TRUE(found);
  IntValue(r, 2, info, 3, found);  // not a level of the index
  EXPECT_FALSE(found);
  IntValue(r, 5, info, 1, found);  // no such index
  EXPECT_FALSE(found);
}

TEST_F(IndexFieldTest, ALevelThreeColumnWithANullByteIsNotTaken) {
  TTestRelation r(FServices, u"Codes", 3);
  Build(r);
  ASSERT_TRUE(r.GetHasNullByte(3));
  const int16_t size = static_cast<int16_t>(r.GetFieldSize(3));
  // The nullable column comes first on purpose, so reading Code afterwards shows that the refused
  // level still counts with its full size when the position is worked out.
  AddIndex(r, 1, {{3, size}, {1, 4}});
  TQvlLongIndexInfo info;
  TmkMemory::WriteInt32(info.Key(), 0, 5);
  // The last byte of the field is set to 1 to mark a value as present. The refusal below is
  // therefore not caused by a NULL.
  info.Key()[size - 1] = 1;
  TmkMemory::WriteInt32(info.Key(), size, 9);
  bool found = true;
  IntValue(r, 1, info, 3, found);
  EXPECT_FALSE(found);
  EXPECT_EQ(IntValue(r, 1, info, 1, found), 9);  // a column without one is
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace engine::relation_test
