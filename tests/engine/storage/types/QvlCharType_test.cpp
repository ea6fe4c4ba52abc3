// The one-character type: layout by level, NULL, the empty value kept apart,
// limits, comparison and the text conversions.
#include "engine/storage/types/QvlCharType.h"

#include <gtest/gtest.h>

#include "engine/storage/types/QvlRecordFields.h"
#include "engine/storage/types/QvlStringType.h"
#include "tests/engine/storage/types/TypesTestUtil.h"

namespace engine {
namespace {

// The view spans just the one character at the parameter's address, so no terminator is needed and
// code 0 could be passed too. SetAnsiString has to copy the character, as C is gone when the value
// is returned.
TQvlDataValue CharValue(const TQvlDataType* Type, char C) {
  TQvlDataValue v;
  Type->SetAnsiString(v, std::string_view(&C, 1));
  return v;
}

TEST(TQvlCharType, LayoutNamesAndSizes) {
  const TQvlDataType* n6 = TQvlCharType::Obtain(true, 6);
  const TQvlDataType* n5 = TQvlCharType::Obtain(true, 5);
  const TQvlDataType* plain = TQvlCharType::Obtain(false, 6);
  EXPECT_EQ(n6->DataSize(), 2);
  EXPECT_EQ(plain->DataSize(), 1);
  EXPECT_EQ(n6->SqlName(), u"CHAR(1)");
  // Nullability is part of the SQL name, so error 47 below quotes "NOT NULL" with it.
  EXPECT_EQ(plain->SqlName(), u"CHAR(1) NOT NULL");
  EXPECT_EQ(n6->QplName(), u"String");
  // The null byte follows the character at every level, as in a record.
  const TQvlDataValue a = CharValue(n6, 'x');
  EXPECT_EQ(a.Data[0], 'x');
  // A null byte of 1 means that a character is present.
  EXPECT_EQ(a.Data[1], 1);
  const TQvlDataValue b = CharValue(n5, 'x');
  EXPECT_EQ(b.Data[0], 'x');
  EXPECT_EQ(b.Data[1], 1);
  // Code 0, and still not empty.
  EXPECT_EQ(a.ColumnType, 0);
  EXPECT_FALSE(TQvlDataType::IsEmpty(a));
}

TEST(TQvlCharType, NullDefaultsAndLimits) {
  const TQvlDataType* n = TQvlCharType::Obtain(true, 6);
  const TQvlDataType* plain = TQvlCharType::Obtain(false, 3);
  TQvlDataValue v;
  n->GetDefault(v);
  EXPECT_TRUE(n->IsNull(v));
  n->GetMaximum(v);
  // The greatest character is 0xFE, not 0xFF.
  EXPECT_EQ(n->GetAnsiString(v), "\xFE");
  TQvlDataValue d;
  plain->GetDefault(d);
  EXPECT_FALSE(plain->IsNull(d));
  // The default is one character with code 0. Comparing with "" would fail, as that has length 0.
  EXPECT_EQ(plain->GetAnsiString(d), std::string(1, '\0'));
  EXPECT_RAISES(plain->SetNull(d), "engine", 47, "\"CHAR(1) NOT NULL\" does not accept NULL values");
  TQvlDataValue e;
  n->SetAnsiString(e, std::string_view());
  // An empty view has no first character to take and reads back as code 0, whereas empty text
  // given to ConvertFromString below makes the value NULL.
  EXPECT_EQ(n->GetAnsiString(e), std::string(1, '\0'));
}

TEST(TQvlCharType, CompareUnsignedAndConvert) {
  const TQvlDataType* t = TQvlCharType::Obtain(true, 6);
  // Characters order as unsigned bytes: 0x61 is 97 and 0xE9 is 233. Read as signed, 0xE9 would be
  // -23 and sort before 'a'.
  EXPECT_EQ(TQvlDataType::Compare(CharValue(t, 'a'), CharValue(t, '\xE9'), t, t, {}),
            kQvlCompareLess);
  EXPECT_EQ(TQvlDataType::Compare(CharValue(t, 'a'), CharValue(t, 'a'), t, t, {}),
            kQvlCompareEqual);
  TQvlDataValue n;
  t->SetNull(n);
  EXPECT_EQ(TQvlDataType::Compare(n, CharValue(t, 'a'), t, t, {}), kQvlCompareNull);

  EXPECT_EQ(t->ConvertToString(CharValue(t, '\xE9')), u"\u00E9");
  EXPECT_EQ(t->ConvertToString(n), u"");
  TQvlDataValue v;
  t->ConvertFromString(v, u"\u00FC");
  EXPECT_EQ(t->GetAnsiString(v), "\xFC");
  t->ConvertFromString(v, u"");
  EXPECT_TRUE(t->IsNull(v));
  // Longer text is refused here, not cut to its first character as in the conversion from an ANSI
  // string type.
  EXPECT_RAISES(t->ConvertFromString(v, u"ab"), "convert", 0, "String too long");

  // From an ANSI string implicitly (its first character); to one explicitly.
  const TQvlDataType* str = TQvlStringType::Obtain(kQvlTypeString, true, 10, u"", 6);
  EXPECT_TRUE(TQvlDataType::CanConvert(str, t, false));
  EXPECT_FALSE(TQvlDataType::CanConvert(t, str, false));
  TQvlDataValue s;
  str->SetAnsiString(s, std::string_view("q"));
  TQvlDataValue c;
  TQvlDataType::Convert(s, c, str, t, false);
  EXPECT_EQ(t->GetAnsiString(c), "q");
  TQvlDataValue back;
  TQvlDataType::Convert(c, back, t, str, true);
  EXPECT_EQ(str->GetAnsiString(back), "q");
}

TEST(TQvlCharType, AReferenceReadsALevelSixRecordField) {
  // A nullable character field of a level-6 record written by the record
  // routines: the character, then its null byte.
  uint8_t record[4] = {0, 0, 0, 0};
  WriteRecordChar(record, 1, 2, true, 6, 'w', false);
  const TQvlDataType* t = TQvlCharType::Obtain(true, 6);
  TQvlDataValue r;
  t->SetReference(r, record + 1);
  EXPECT_FALSE(t->IsNull(r));
  EXPECT_EQ(t->GetAnsiString(r), "w");
  // SetNull through the reference writes the null byte into the record itself, which the record
  // routine then reads at offset 1.
  t->SetNull(r);
  EXPECT_TRUE(IsRecordFieldNull(record, kQvlTypeChar, 1, 2, true, 6));
}

TEST(TQvlCharType, ReferencesAndSuperTypes) {
  const TQvlDataType* t = TQvlCharType::Obtain(true, 5);
  uint8_t field[2] = {'z', 1};
  TQvlDataValue r;
  t->SetReference(r, field);
  EXPECT_EQ(t->GetAnsiString(r), "z");
  t->SetAnsiString(r, std::string_view("k"));
  EXPECT_EQ(field[0], 'k');
  TQvlDataValue c;
  t->CopyTo(r, c);
  // Copying a reference copies the pointer and not the character, so both values now share field,
  // which must outlive them.
  EXPECT_EQ(c.DataPtr, field);

  const TQvlDataType* plain = TQvlCharType::Obtain(false, 5);
  EXPECT_EQ(TQvlDataType::GetSuperType(plain, t), t);
  EXPECT_EQ(TQvlDataType::GetSuperType(t, plain), t);
  const TQvlDataType* str = TQvlStringType::Obtain(kQvlTypeString, true, 10, u"", 6);
  // A common type does not depend on an implicit conversion: the character type converts to a
  // string only explicitly, yet the string type is the answer.
  EXPECT_EQ(TQvlDataType::GetSuperType(t, str), str);
}

}  // namespace
}  // namespace engine
