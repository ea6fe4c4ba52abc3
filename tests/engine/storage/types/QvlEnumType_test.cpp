// Enumerations: items from a name list, the "Enum overflow" and conversion
// errors, defaults and limits (flags included), references, super types.
#include "engine/storage/types/QvlEnumType.h"

#include <gtest/gtest.h>

#include "engine/storage/types/QvlIntegerType.h"
#include "tests/engine/storage/types/TypesTestUtil.h"

namespace engine {
namespace {

using test::IntValue;

// The blank before Green is deliberate: names are trimmed, so the items are Red, Green and Blue
// with the values 1 to 3. The 0 means that the list uses no quote character.
const TQvlEnumType* Colours(bool Nullable = true, int16_t Level = 6) {
  return TQvlDataType::GetEnumType(Nullable, false, u"Red, Green,Blue", u',', 0, Level);
}

TEST(TQvlEnumType, ItemsFromANameListAreNumberedFromOne) {
  const TQvlEnumType* type = Colours();
  ASSERT_EQ(type->ItemCount(), 3);
  // GetEnumName and GetEnumValue take a position counted from 0, FindEnumName takes an item value.
  // Position 1 is therefore Green, while value 1 is Red.
  EXPECT_EQ(type->GetEnumName(1), u"Green");
  EXPECT_EQ(type->GetEnumValue(2), 3);
  EXPECT_EQ(type->FindEnumName(1), u"Red");
  // An unknown value yields an empty name and no error.
  EXPECT_EQ(type->FindEnumName(9), u"");
  EXPECT_EQ(type->FindEnumValue(u"BLUE"), 3);
  EXPECT_TRUE(type->HasEnumName(u"green"));
  EXPECT_FALSE(type->HasEnumName(u"Yellow"));
  EXPECT_EQ(type->Name(), u"");
  EXPECT_EQ(type->SqlName(), u"<enumeration>");
  EXPECT_EQ(type->DataSize(), 1);
  EXPECT_FALSE(type->HasNullByte());
  // The same items give the same instance, however the list was quoted or spaced.
  EXPECT_EQ(TQvlDataType::GetEnumType(true, false, u"'Red','Green','Blue'", u',', u'\'', 6), type);
}

TEST(TQvlEnumType, StringsConvertByItemName) {
  const TQvlEnumType* type = Colours();
  TQvlDataValue v;
  type->ConvertFromString(v, u"green");
  EXPECT_EQ(type->GetInteger(v), 2);
  // Lookup ignores case, but the text returned is the spelling from the item list.
  EXPECT_EQ(type->ConvertToString(v), u"Green");
  EXPECT_EQ(type->GetWideString(v), u"Green");
  EXPECT_RAISES(type->ConvertFromString(v, u"Yellow"), "convert", 0,
                "\"Yellow\" is not a valid enumeration value for <enumeration>.");
  type->ConvertFromString(v, u"");
  EXPECT_TRUE(type->IsNull(v));
  EXPECT_EQ(type->ConvertToString(v), u"");
}

TEST(TQvlEnumType, ValuesOutsideTheItemsRaise) {
  const TQvlEnumType* type = Colours();
  TQvlDataValue v;
  EXPECT_RAISES(type->SetInteger(v, 4), "plain", 0, "Enum overflow");
  // The check comes before the store, so a rejected value leaves v as empty as it was.
  EXPECT_TRUE(TQvlDataType::IsEmpty(v));
  const TQvlDataType* int16 = TQvlDataType::GetDataType(kQvlTypeInt16, false, 6);
  // The same kind of mistake is reported differently here: ConvertFrom raises a conversion error
  // that quotes the number, not the plain overflow of SetInteger.
  EXPECT_RAISES(type->ConvertFrom(v, IntValue(int16, 7), int16), "convert", 0,
                "\"7\" is not a valid enumeration value for <enumeration>.");
  type->ConvertFrom(v, IntValue(int16, 3), int16);
  EXPECT_EQ(type->GetInteger(v), 3);
  // Items 128 to 255 take the negative byte values; a 256th would take 0.
  String many;
  for (int i = 1; i <= 255; ++i) many += u"e" + platform::rtl::IntToStr(i) + u",";
  const TQvlEnumType* full = TQvlDataType::GetEnumType(true, false, many, u',', 0, 6);
  // The list ends with a separator, which does not count as another, empty item.
  EXPECT_EQ(full->ItemCount(), 255);
  // Position 127 holds item 128, which read as a signed byte is -128; item 255 likewise becomes
  // -1.
  EXPECT_EQ(full->GetEnumValue(127), -128);
  EXPECT_EQ(full->GetEnumValue(254), -1);
  TQvlDataValue last;
  full->ConvertFromString(last, u"e255");
  EXPECT_EQ(full->GetInteger(last), -1);
  EXPECT_EQ(full->ConvertToString(last), u"e255");
  EXPECT_RAISES(TQvlDataType::GetEnumType(true, false, many + u"e256", u',', 0, 6), "plain", 0,
                "Enum overflow");
}

TEST(TQvlEnumType, DefaultsAndLimits) {
  TQvlDataValue v;
  const TQvlEnumType* type = Colours(false, 6);
  type->GetDefault(v);
  EXPECT_EQ(type->GetInteger(v), 1);
  type->GetMaximum(v);
  EXPECT_EQ(type->GetInteger(v), 3);
  type->GetMinimum(v);
  EXPECT_EQ(type->GetInteger(v), 1);
  Colours(true, 6)->GetMinimum(v);
  // For a nullable type the minimum is NULL, whereas the type above that is not nullable starts at
  // its first item.
  EXPECT_TRUE(Colours(true, 6)->IsNull(v));

  const TQvlEnumItem flags[] = {{u"A", 1}, {u"B", 2}, {u"C", 4}};
  const TQvlEnumType* flagType = TQvlDataType::GetEnumType(false, true, flags, 6);
  flagType->GetMaximum(v);
  // Flags can be combined, so the maximum is 1 + 2 + 4 = 7 and not the largest single item.
  EXPECT_EQ(flagType->GetInteger(v), 7);
  const TQvlEnumItem withZero[] = {{u"None", 0}, {u"Some", 5}};
  TQvlDataValue w;
  TQvlDataType::GetEnumType(false, false, withZero, 6)->GetDefault(w);
  // With an item of value 0 in the list, the default is that item and not 1.
  EXPECT_EQ(TQvlDataType::GetEnumType(false, false, withZero, 6)->GetInteger(w), 0);
}

TEST(TQvlEnumType, NullAndReferences) {
  TQvlDataValue v;
  EXPECT_RAISES(Colours(false)->SetNull(v), "engine", 47, "\"\" does not accept NULL values");
  uint8_t field[1] = {2};
  const TQvlEnumType* type = Colours();
  type->SetReference(v, field);
  // The cast is needed because 0x8008 would be negative as a signed 16-bit number.
  EXPECT_EQ(static_cast<uint16_t>(v.ColumnType), 0x8008);
  EXPECT_EQ(type->GetInteger(v), 2);
  // An assigned value made a reference becomes one too.
  TQvlDataValue w;
  type->SetInteger(w, 1);
  type->SetReference(w, field);
  EXPECT_TRUE(w.IsReference());
  type->SetInteger(w, 3);
  EXPECT_EQ(field[0], 3);
  // Copying into a value that is already a reference changes the field behind it instead of
  // redirecting the reference.
  type->CopyTo(IntValue(type, 1), w);  // writes through
  EXPECT_EQ(field[0], 1);
  type->SetNull(w);
  // NULL is stored as byte 0, which is why the type needs no null byte and numbering starts at 1.
  EXPECT_EQ(field[0], 0);
}

TEST(TQvlEnumType, ConvertsToIntegersAndBetweenEnumerations) {
  const TQvlEnumType* type = Colours();
  const TQvlDataType* int16 = TQvlDataType::GetDataType(kQvlTypeInt16, false, 6);
  ASSERT_TRUE(TQvlDataType::CanConvert(type, int16, false));
  TQvlDataValue to;
  TQvlDataType::Convert(IntValue(type, 2), to, type, int16, false);
  EXPECT_EQ(int16->GetInteger(to), 2);

  const TQvlEnumType* level5 = Colours(false, 5);
  TQvlDataValue e;
  // Nullability and level differ between the two types, yet the item value 3 carries over
  // unchanged.
  TQvlDataType::Convert(IntValue(type, 3), e, type, level5, false);
  EXPECT_EQ(level5->GetInteger(e), 3);
}

TEST(TQvlEnumType, SuperTypeNeedsTheOthersLeadingNames) {
  const TQvlEnumType* rgb = Colours();
  const TQvlEnumType* more = TQvlDataType::GetEnumType(true, false, u"red,green,blue,black",
                                                       u',', 0, 6);
  const TQvlEnumType* other = TQvlDataType::GetEnumType(true, false, u"Red,Blue", u',', 0, 6);
  // The list of three is a leading part of the list of four, compared without regard to case, and
  // it is the result in either order. Red,Blue differs at the second name, so no super type
  // exists.
  EXPECT_EQ(TQvlDataType::GetSuperType(rgb, more), rgb);
  EXPECT_EQ(TQvlDataType::GetSuperType(more, rgb), rgb);
  EXPECT_EQ(TQvlDataType::GetSuperType(rgb, other), nullptr);
}

TEST(TQvlEnumType, DefaultNames) {
  EXPECT_EQ(TQvlEnumType::CalcDefaultEnumNames(3, u',', u'"'), u"\"Enum1\",\"Enum2\",\"Enum3\"");
  EXPECT_EQ(TQvlEnumType::CalcDefaultEnumNames(2, u';', 0), u"Enum1;Enum2");
  std::vector<String> names;
  // Quotes protect the separator: 'b,c' stays one name, and the quotes and the blank before them
  // are removed.
  TQvlEnumType::CalcEnumNames(u"a, 'b,c'", u',', u'\'', names);
  EXPECT_EQ(names, (std::vector<String>{u"a", u"b,c"}));
}

}  // namespace
}  // namespace engine
