// The GUID family: text form round trips and malformed texts, value layout by
// level, NULL, limits, comparison and conversions.
#include "engine/storage/types/QvlGuidType.h"

#include <gtest/gtest.h>

#include <array>

#include "engine/storage/types/QvlStringType.h"
#include "tests/engine/storage/types/TypesTestUtil.h"

namespace engine {
namespace {

// Checks GUIDs first as text, then as stored column values. The text tests format and parse
// without any column type; the type tests store the same sample through nullable and non-nullable
// types at several levels and look at single bytes to find the null byte and the byte order. Later
// tests join both halves by converting a value to text and back. The sixteen sample bytes all
// differ, so a swapped or misplaced byte shows up.
const TGUID kSample{0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
constexpr char16_t kSampleText[] = u"{01234567-89AB-CDEF-FEDC-BA9876543210}";

TEST(GuidText, FormatsBracedUpperCase) {
  EXPECT_EQ(GuidToString(kSample), kSampleText);
  EXPECT_EQ(GuidToString(GetNullGuid()), u"{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(GuidToString(GetMaxGuid()), u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}");
}

TEST(GuidText, ParsesEitherCaseAndRoundTrips) {
  TGUID g;
  // Lower-case digits are accepted on input, although formatting gives upper case.
  ASSERT_TRUE(TryStringToGuid(u"{01234567-89ab-cdef-fedc-ba9876543210}", g));
  EXPECT_EQ(g, kSample);
  ASSERT_TRUE(TryStringToGuid(GuidToString(GetMaxGuid()), g));
  EXPECT_EQ(g, GetMaxGuid());
}

TEST(GuidText, RefusesMalformedTexts) {
  // Each text breaks the braced form in its own way. The one with the moved dash still has the
  // right 38 characters, so checking the length alone would let it pass.
  const char16_t* const bad[] = {
      u"",
      u"01234567-89AB-CDEF-FEDC-BA9876543210",      // no braces
      u"{01234567-89AB-CDEF-FEDC-BA9876543210",     // one brace
      u"{01234567-89AB-CDEF-FEDCBA9876543210-}",    // dash moved
      u"{0123456G-89AB-CDEF-FEDC-BA9876543210}",    // not hexadecimal
      u"{01234567-89AB-CDEF-FEDC-BA98765432100}",   // too long
      u"{ 1234567-89AB-CDEF-FEDC-BA9876543210}",    // blank
      u"{01234567_89AB-CDEF-FEDC-BA9876543210}",    // wrong separator
  };
  for (const char16_t* text : bad) {
    // The sample is set anew on each pass, so a parse that fails but has already written part of
    // its result is noticed.
    TGUID g = kSample;
    EXPECT_FALSE(TryStringToGuid(text, g)) << platform::rtl::StringToUtf8(text);
    EXPECT_EQ(g, kSample);  // untouched
  }
}

TEST(TQvlGuidType, SizesNamesAndNullBytePlace) {
  const TQvlDataType* l6 = TQvlGuidType::Obtain(true, 6);
  const TQvlDataType* l5 = TQvlGuidType::Obtain(true, 5);
  EXPECT_EQ(l6->DataSize(), 17);
  EXPECT_EQ(TQvlGuidType::Obtain(false, 6)->DataSize(), 16);
  EXPECT_EQ(l6->SqlName(), u"Guid");
  EXPECT_EQ(l6->QplName(), u"Guid");
  // The same arguments give the same object, which is what makes the pointer comparisons in these
  // tests valid.
  EXPECT_EQ(TQvlGuidType::Obtain(true, 6), l6);
  EXPECT_EQ(l6->GetNullableType(false), TQvlGuidType::Obtain(false, 6));
  EXPECT_EQ(l6->GetLevelType(5), l5);

  TQvlDataValue a;
  l6->SetGuid(a, kSample);
  EXPECT_EQ(a.Data[0], 1);     // null byte first at level 6
  EXPECT_EQ(a.Data[1], 0x67);  // D1 little-endian
  // The last eight bytes keep their order, so the final 0x10 lands at index 16: fifteen bytes
  // after the first value byte at index 1.
  EXPECT_EQ(a.Data[16], 0x10);
  TQvlDataValue b;
  l5->SetGuid(b, kSample);
  EXPECT_EQ(b.Data[0], 0x67);
  EXPECT_EQ(b.Data[16], 1);  // null byte last below
  EXPECT_EQ(l5->GetGuid(b), kSample);
}

TEST(TQvlGuidType, NullLimitsAndReferences) {
  const TQvlDataType* t = TQvlGuidType::Obtain(true, 6);
  TQvlDataValue v;
  t->SetNull(v);
  EXPECT_TRUE(t->IsNull(v));
  // The value is NULL at this point, so storing the maximum must also mark it as assigned.
  t->GetMaximum(v);
  EXPECT_EQ(t->GetGuid(v), GetMaxGuid());
  EXPECT_FALSE(t->IsNull(v));
  t->GetMinimum(v);
  EXPECT_TRUE(t->IsNull(v));
  TQvlDataValue m;
  // A type that cannot hold NULL falls back to the all-zero GUID as its minimum.
  TQvlGuidType::Obtain(false, 3)->GetMinimum(m);
  EXPECT_EQ(TQvlGuidType::Obtain(false, 3)->GetGuid(m), GetNullGuid());
  EXPECT_RAISES(TQvlGuidType::Obtain(false, 6)->SetNull(m), "engine", 47,
                "\"Guid\" does not accept NULL values");

  std::array<uint8_t, 20> record{};
  TQvlDataValue r;
  // The field starts at an odd offset inside the record, so nothing may depend on its alignment.
  t->SetReference(r, record.data() + 1);
  // A reference carries the top bit, 0x8000, in its column code. The cast is needed because the
  // signed code would be negative.
  EXPECT_EQ(static_cast<uint16_t>(r.ColumnType), 0x8015);
  t->SetGuid(r, kSample);
  EXPECT_EQ(record[1], 1);
  EXPECT_EQ(record[2], 0x67);
  TQvlDataValue copy;
  // Copying a reference shares the pointer and not the bytes, so the record must outlive the copy.
  t->CopyTo(r, copy);
  EXPECT_EQ(copy.DataPtr, record.data() + 1);
}

TEST(TQvlGuidType, CompareAndConvert) {
  const TQvlDataType* t = TQvlGuidType::Obtain(true, 6);
  const TQvlDataType* u = TQvlGuidType::Obtain(false, 5);
  TQvlDataValue a;
  TQvlDataValue b;
  t->SetGuid(a, kSample);
  u->SetGuid(b, GetMaxGuid());
  // The operands have different layouts, null byte first in one and last in the other, so each
  // must be read by its own type.
  EXPECT_EQ(TQvlDataType::Compare(a, b, t, u, {}), kQvlCompareLess);
  EXPECT_EQ(TQvlDataType::Compare(b, b, u, u, {}), kQvlCompareEqual);
  TQvlDataValue n;
  t->SetNull(n);
  EXPECT_EQ(TQvlDataType::Compare(a, n, t, t, {}), kQvlCompareNull);
  EXPECT_EQ(TQvlDataType::GetSuperType(t, u), t);

  // Through text, both ways.
  const TQvlDataType* str = TQvlStringType::Obtain(kQvlTypeString, true, 40, u"", 6);
  TQvlDataValue text;
  // The braced text takes 38 characters and fits the string type's 40.
  TQvlDataType::Convert(a, text, t, str, true);
  EXPECT_EQ(str->GetWideString(text), kSampleText);
  TQvlDataValue back;
  // The way back goes into the level 5 type without a null byte, so the layout changes while the
  // GUID stays the same.
  TQvlDataType::Convert(text, back, str, u, true);
  EXPECT_EQ(u->GetGuid(back), kSample);
}

TEST(TQvlGuidType, TextIntoAGuid) {
  const TQvlDataType* t = TQvlGuidType::Obtain(true, 6);
  TQvlDataValue v;
  // The all-zero GUID is an assigned value, not NULL.
  t->ConvertFromString(v, u"{00000000-0000-0000-0000-000000000000}");
  EXPECT_FALSE(t->IsNull(v));
  EXPECT_EQ(t->GetGuid(v), GetNullGuid());
  t->ConvertFromString(v, u"");
  EXPECT_TRUE(t->IsNull(v));
  EXPECT_RAISES(t->ConvertFromString(v, u"{not a guid}"), "engine", 44,
                "Type mismatch: String->Guid");
  // The failed conversion above has left the value NULL, and NULL gives an empty text.
  EXPECT_EQ(t->ConvertToString(v), u"");
}

}  // namespace
}  // namespace engine
