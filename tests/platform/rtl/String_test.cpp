// Code pages byte for byte (1252 and the OEM 850, control bytes included),
// case mapping per code point and the strict integer parsing.
#include "platform/rtl/String.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/rtl/Exception.h"

namespace platform::rtl {
namespace {

// Checks text conversion between bytes and UTF-16, case mapping, integer parsing and quoting
// against literal results. The code page tests go both ways: a byte becomes one character, and
// that character must give the same byte back. The helper here supplies the 256 byte values in
// order, so a whole page can be compared in a single step. The default code page is shared state,
// which the test that changes it also puts back.
std::string AllBytes() {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  return all;
}

TEST(CodePages, KnownBytes) {
  struct Case {
    int CodePage;
    unsigned char Byte;
    char16_t Char;
  };
  const Case cases[] = {
      {1252, 0x1A, u'\x1A'}, {1252, 0x7F, u'\x7F'},  {1252, 0x80, u'€'},   {1252, 0x81, u'\x81'},
      {1252, 0x9F, u'Ÿ'},    {1252, 0xDF, u'ß'},     {1252, 0xE4, u'ä'},   {850, 0x1A, u'\x1A'},
      {850, 0x1C, u'\x1C'},  {850, 0x7F, u'\x7F'},   {850, 0x81, u'ü'},    {850, 0x84, u'ä'},
      {850, 0x8E, u'Ä'},     {850, 0xE1, u'ß'},      {850, 0xD5, u'ı'},    {850, 0xFF, u'\xA0'},
  };
  for (const Case& c : cases) {
    const std::string byte(1, static_cast<char>(c.Byte));
    // The int braces make a failure print the byte as a number instead of a raw character.
    EXPECT_EQ(AnsiToString(byte, c.CodePage), String(1, c.Char)) << c.CodePage << " " << int{c.Byte};
    EXPECT_EQ(StringToAnsi(String(1, c.Char), c.CodePage), byte) << c.CodePage << " " << int{c.Byte};
  }
}

TEST(CodePages, EveryByteRoundTrips) {
  for (const int codePage : {1252, 850}) {
    const String text = AnsiToString(AllBytes(), codePage);
    // One UTF-16 unit per byte is required, so control bytes may be neither dropped nor merged.
    ASSERT_EQ(text.size(), 256u) << codePage;
    EXPECT_EQ(StringToAnsi(text, codePage), AllBytes()) << codePage;
  }
}

TEST(CodePages, UnmappableCharactersBecomeQuestionMarks) {
  EXPECT_EQ(StringToAnsi(u"a€b", 850), "a?b");
  // The emoji takes two UTF-16 units, a surrogate pair, yet gives one question mark.
  EXPECT_EQ(StringToAnsi(u"x\U0001F600y", 850), "x?y");  // one per code point
  EXPECT_EQ(StringToAnsi(u"a\u0416b", 1252), "a?b");
}

TEST(CodePages, DefaultCodePageIsASetting) {
  const int saved = DefaultAnsiCodePage();
  EXPECT_EQ(saved, kCodePage1252);
  SetDefaultAnsiCodePage(kCodePageOem850);
  // Byte 0x84 tells the pages apart: ä in 850, a low quotation mark in 1252.
  EXPECT_EQ(AnsiToString("\x84"), u"ä");
  SetDefaultAnsiCodePage(saved);
  EXPECT_EQ(AnsiToString("\x84"), u"„");
}

TEST(CaseMapping, PerCodePoint) {
  EXPECT_EQ(UpperCase(u"straße äöü"), u"STRAßE ÄÖÜ");
  EXPECT_EQ(LowerCase(u"ÄÖÜ ABC"), u"äöü abc");
  EXPECT_EQ(UpCase(u'ß'), u'ß');
  EXPECT_TRUE(SameText(u"Orders", u"ORDERS"));
  // Mapping ß to SS would change the length, so ß stays as it is and the two spellings differ.
  EXPECT_FALSE(SameText(u"Straße", u"STRASSE"));
}

TEST(IntegerText, StrictParsing) {
  EXPECT_EQ(StrToInt(u" 42 "), 42);
  EXPECT_EQ(StrToInt64(u"$FF"), 255);
  EXPECT_EQ(StrToIntDef(u"4x", -1), -1);
  try {
    StrToInt(u"4x");
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'4x' is not a valid integer value");
  }
  EXPECT_EQ(IntToHex(255, 4), u"00FF");
}

TEST(QuotedText, SingleQuotesDoubledInside) {
  EXPECT_EQ(QuotedStr(u""), u"''");
  EXPECT_EQ(QuotedStr(u"O'Brien"), u"'O''Brien'");
  // The inner quote is doubled and two more enclose it, hence four.
  EXPECT_EQ(QuotedStr(u"'"), u"''''");
}

}  // namespace
}  // namespace platform::rtl
