// Variant: each tag keeps its type and gives its German text; unsigned tags
// stay apart from Integer; null differs from empty; bad conversions raise.
#include "platform/rtl/Variant.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/rtl/Exception.h"

namespace platform::rtl {
namespace {

// Pins down how a Variant reports its type, turns into text, compares and converts. The tests
// build values through constructors or the From functions, then read them back through the As
// methods, where a conversion that cannot be done raises EConvertError. Text and number parsing
// depend on the global FormatSettings object, so the fixture saves it, sets the German settings
// before each test and restores it afterwards. A test may therefore change the global settings
// freely.
class VariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSaved = FormatSettings();
    FormatSettings() = TFormatSettings::German();
  }
  void TearDown() override { FormatSettings() = FSaved; }

 private:
  TFormatSettings FSaved;
};

TEST_F(VariantTest, EachTagKeepsItsTypeAndGermanText) {
  // Dates count in days, with the time of day as the fraction: adding 0.5 gives 12:00, and 0.75
  // alone gives 18:00.
  const TDateTime march15 = static_cast<TDateTime>(DaysFromCivil(2023, 3, 15));
  struct Case {
    Variant Value;
    TVarType Type;
    const char16_t* Text;
  };
  // The braced fixed-width types pick the constructor and with it the expected tag. The float 0.1f
  // must read 0,1 and not the longer digits it has once widened to double. A date without a
  // fraction shows no time, and a fraction without a day shows no date.
  const Case cases[] = {
      {Variant(int16_t{-7}), TVarType::varSmallint, u"-7"},
      {Variant(int32_t{123456}), TVarType::varInteger, u"123456"},
      {Variant(int8_t{-8}), TVarType::varShortInt, u"-8"},
      {Variant(uint8_t{200}), TVarType::varByte, u"200"},
      {Variant(uint16_t{65535}), TVarType::varWord, u"65535"},
      {Variant(uint32_t{4000000000u}), TVarType::varLongWord, u"4000000000"},
      {Variant(int64_t{-9000000000}), TVarType::varInt64, u"-9000000000"},
      {Variant(uint64_t{18446744073709551615u}), TVarType::varUInt64, u"18446744073709551615"},
      {Variant(1.5f), TVarType::varSingle, u"1,5"},
      {Variant(0.1f), TVarType::varSingle, u"0,1"},
      {Variant(1.5), TVarType::varDouble, u"1,5"},
      {Variant::FromCurrency(1234.5), TVarType::varCurrency, u"1234,5"},
      {Variant::FromDate(march15), TVarType::varDate, u"15.03.2023"},
      {Variant::FromDate(march15 + 0.5), TVarType::varDate, u"15.03.2023 12:00:00"},
      {Variant::FromDate(0.75), TVarType::varDate, u"18:00:00"},
      {Variant(true), TVarType::varBoolean, u"True"},
      {Variant(false), TVarType::varBoolean, u"False"},
      {Variant::FromAnsi("M\xFC" "ller"), TVarType::varString, u"Müller"},
      {Variant::FromOleStr(u"Öl"), TVarType::varOleStr, u"Öl"},
      {Variant(String(u"Straße")), TVarType::varUString, u"Straße"},
      {Variant::FromBytes({'a', 'b'}), TVarType::varByteArray, u"ab"},
      {Variant(), TVarType::varEmpty, u""},
  };
  for (const Case& c : cases) {
    // Names the case by its expected text, since the two checks below do not say which row failed.
    SCOPED_TRACE(StringToUtf8(c.Text));
    EXPECT_EQ(c.Value.VarType(), c.Type);
    EXPECT_EQ(c.Value.AsString(), c.Text);
  }
}

TEST_F(VariantTest, TextsFollowTheSettingsObject) {
  TFormatSettings settings = TFormatSettings::Invariant();
  // German settings are still in force globally, so the missing comma shows that the passed
  // settings win.
  EXPECT_EQ(Variant(2.25).AsString(settings).find(u','), String::npos);
  // Changes the global object itself; the next two lines show that both writing and parsing a
  // number follow it.
  FormatSettings().DecimalSeparator = u'.';
  EXPECT_EQ(Variant(2.25).AsString(), u"2.25");
  EXPECT_DOUBLE_EQ(Variant(String(u"2.25")).AsDouble(), 2.25);
}

TEST_F(VariantTest, UnsignedTagsStayApartFromInteger) {
  EXPECT_NE(Variant(uint16_t{1}).VarType(), Variant(int32_t{1}).VarType());
  EXPECT_NE(Variant(uint32_t{1}).VarType(), Variant(int32_t{1}).VarType());
  EXPECT_NE(Variant(uint8_t{1}).VarType(), Variant(int16_t{1}).VarType());
  EXPECT_EQ(Variant(1).VarType(), TVarType::varInteger);
  // 4000000000 is above the int32_t maximum of 2147483647, so a detour through a signed 32-bit
  // value would come out negative.
  EXPECT_EQ(Variant(uint32_t{4000000000u}).AsInt64(), 4000000000);
  // Same value, different tags: still equal as values.
  EXPECT_TRUE(Variant(uint16_t{5}) == Variant(5));
}

TEST_F(VariantTest, NullIsNotEmpty) {
  const Variant null = Variant::Null();
  const Variant empty;
  EXPECT_TRUE(null.IsNull());
  EXPECT_FALSE(null.IsEmpty());
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(empty.IsNull());
  EXPECT_TRUE(null.IsClear() && empty.IsClear());
  // Empty converts to nothing; null refuses to be a value.
  EXPECT_EQ(empty.AsInt64(), 0);
  EXPECT_EQ(empty.AsString(), u"");
  EXPECT_THROW(null.AsInt64(), EConvertError);
  EXPECT_THROW(null.AsString(), EConvertError);
  // VarToStr accepts null and gives empty text, where AsString raises.
  EXPECT_EQ(VarToStr(null), u"");
}

TEST_F(VariantTest, ComparesWithNulls) {
  EXPECT_EQ(Variant::Null().Compare(Variant::Null()), TVariantRelationship::vrEqual);
  // Null has no place in the order: against a value the answer is vrNotEqual from either side, not
  // less or greater.
  EXPECT_EQ(Variant::Null().Compare(Variant(0)), TVariantRelationship::vrNotEqual);
  EXPECT_EQ(Variant(0).Compare(Variant::Null()), TVariantRelationship::vrNotEqual);
  EXPECT_FALSE(Variant::Null() == Variant());
  EXPECT_TRUE(Variant::Null() == Variant::Null());
  EXPECT_EQ(Variant(1).Compare(Variant(2.5)), TVariantRelationship::vrLessThan);
  // Both operands have the same 64 bits set, so the comparison must respect signedness: the
  // unsigned maximum is greater than -1.
  EXPECT_EQ(Variant(uint64_t{18446744073709551615u}).Compare(Variant(int64_t{-1})),
            TVariantRelationship::vrGreaterThan);
  EXPECT_EQ(Variant(String(u"b")).Compare(Variant(String(u"a"))),
            TVariantRelationship::vrGreaterThan);
  // Text is not parsed for a comparison with a number, although AsInteger would accept it.
  EXPECT_FALSE(Variant(String(u"1")) == Variant(1));
}

TEST_F(VariantTest, ConversionsBetweenTags) {
  EXPECT_EQ(Variant(String(u" 42 ")).AsInteger(), 42);
  EXPECT_DOUBLE_EQ(Variant(String(u"1,5")).AsDouble(), 1.5);
  EXPECT_EQ(Variant(2.5).AsInt64(), 2);  // halves to even
  // Currency units are ten-thousandths: 1.23456 makes 12345.6 units, rounded to 12346.
  EXPECT_EQ(Variant::FromCurrency(1.23456).AsCurrencyUnits(), 12346);
  EXPECT_TRUE(Variant(String(u"true")).AsBoolean());
  EXPECT_DOUBLE_EQ(Variant(String(u"15.03.2023")).AsDateTime(),
                   static_cast<double>(DaysFromCivil(2023, 3, 15)));
  // Six hours are a quarter of a day, hence the added 0.25.
  EXPECT_DOUBLE_EQ(Variant(String(u"01.01.2000 06:00")).AsDateTime(),
                   static_cast<double>(DaysFromCivil(2000, 1, 1)) + 0.25);
  EXPECT_EQ(Variant::FromArray({Variant(1), Variant(String(u"x"))}).Items().size(), 2u);
}

TEST_F(VariantTest, BadConversionsRaise) {
  // A generic lambda, because the conversions passed in return different types.
  const auto raises = [](auto&& f) {
    EXPECT_THROW(f(), EConvertError);
  };
  raises([] { return Variant(String(u"abc")).AsInteger(); });
  raises([] { return Variant(String(u"1.5.")).AsDouble(); });
  raises([] { return Variant(String(u"vielleicht")).AsBoolean(); });
  // Out of range raises instead of wrapping: 3000000000 does not fit int32_t, the unsigned maximum
  // does not fit int64_t, and -1 has no unsigned value.
  raises([] { return Variant(int64_t{3'000'000'000}).AsInteger(); });
  raises([] { return Variant(uint64_t{18446744073709551615u}).AsInt64(); });
  raises([] { return Variant(-1).AsUInt64(); });
  raises([] { return Variant(1e300).AsInt64(); });
  // The text has the right shape but names no real day; the minute 61 below fails likewise.
  raises([] { return Variant(String(u"31.02.2023")).AsDateTime(); });
  raises([] { return Variant(String(u"12:61")).AsDateTime(); });
  raises([] { return Variant(true).AsDateTime(); });
  raises([] { return Variant::FromArray({}).AsString(); });
  // Items and Bytes do not wrap a plain number into a list of one; they raise for it.
  raises([] { return Variant(1).Items(); });
  raises([] { return Variant(1).Bytes(); });
}

}  // namespace
}  // namespace platform::rtl
