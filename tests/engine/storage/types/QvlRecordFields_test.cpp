// Record field bytes: hex images of every field kind at levels 1, 5 and 6
// with the null byte in its place, round trips through the readers, the
// code page of level-1 characters, lengths cut to the field, NULL by zero.
#include "engine/storage/types/QvlRecordFields.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/storage/types/QvlData.h"

namespace engine {
namespace {

// Checks the exact bytes that fields occupy inside a record, and that the readers undo what the
// writers did. Each field is placed between guard bytes, written, compared as a hex image and read
// back. Size is the whole field with its null byte, so the room left for a value depends on size,
// null byte and level together. The fixed-size kinds share one round trip over a set of layouts;
// times, characters, texts and kinds that are NULL when zero have tables of their own. The final
// cases call SetRecordFieldNull and IsRecordFieldNull, which need the type code.
constexpr int32_t kAt = 3;          // the field's offset in the test record
constexpr uint8_t kGuard = 0xEE;    // bytes around the field

// Renders Size bytes from Offset as two-digit upper-case pairs with blanks between them, so a
// mismatch prints the whole field. The caller keeps the range inside the record.
std::string Hex(const std::vector<uint8_t>& Record, int32_t Offset, int32_t Size) {
  std::string out;
  char two[4];
  for (int32_t i = 0; i < Size; ++i) {
    std::snprintf(two, sizeof two, "%02X", Record[static_cast<size_t>(Offset + i)]);
    if (i > 0) out += ' ';
    out += two;
  }
  return out;
}

// Makes a record filled with guard bytes, three on each side of the field. A 5-byte field gives 11
// bytes, with the field at indexes 3 to 7.
std::vector<uint8_t> Record(int32_t Size) {
  return std::vector<uint8_t>(static_cast<size_t>(kAt + Size + kAt), kGuard);
}

// Detects writes that spill over either edge. Size must be the one the record was made with,
// otherwise the second index would miss the guards or leave the vector.
void ExpectGuardsKept(const std::vector<uint8_t>& R, int32_t Size) {
  for (int32_t i = 0; i < kAt; ++i) {
    EXPECT_EQ(R[static_cast<size_t>(i)], kGuard);
    EXPECT_EQ(R[static_cast<size_t>(kAt + Size + i)], kGuard);
  }
}

// One layout to try. Hex is the expected image of the field alone, without the guards around it.
struct Case {
  int16_t Level;
  bool HasNullByte;
  bool IsNull;
  std::string Hex;
};

// The six places of a fixed-size value V: without null byte (levels 1 and
// 6), with the null byte last (levels 1 and 5), first (level 6), and NULL.
std::vector<Case> Places(const std::string& V) {
  // For the value 34 12 the level 6 image is 01 34 12. The NULL rows keep the value bytes and
  // differ in the null byte alone, so writing NULL still stores the value that was passed.
  return {{1, false, false, V},         {1, true, false, V + " 01"}, {5, true, false, V + " 01"},
          {5, true, true, V + " 00"},   {6, true, false, "01 " + V}, {6, true, true, "00 " + V},
          {6, false, false, V}};
}

// Writes Value as every case asks, checks the bytes, reads it back.
template <class T, class Writer, class Reader>
void RoundTrip(int16_t Code, int32_t Bytes, const T& Value, const std::string& ValueHex,
               Writer Write, Reader Read) {
  for (const Case& c : Places(ValueHex)) {
    SCOPED_TRACE(testing::Message() << "code " << Code << " level " << c.Level << " null byte "
                                    << c.HasNullByte << " NULL " << c.IsNull);
    // The null byte counts as part of the field size given to the writers and readers.
    const int32_t size = Bytes + (c.HasNullByte ? 1 : 0);
    std::vector<uint8_t> r = Record(size);
    Write(r.data(), kAt, size, c.HasNullByte, c.Level, Value, c.IsNull);
    EXPECT_EQ(Hex(r, kAt, size), c.Hex);
    ExpectGuardsKept(r, size);
    T back{};
    EXPECT_EQ(Read(r.data(), kAt, size, c.HasNullByte, c.Level, back), !c.IsNull);
    // The variable starts as T{}, so a reader that returns false must not have put the stored
    // value bytes into it.
    EXPECT_EQ(back, c.IsNull ? T{} : Value);
    EXPECT_EQ(IsRecordFieldNull(r.data(), Code, kAt, size, c.HasNullByte, c.Level), c.IsNull);
    if (c.HasNullByte && !c.IsNull) {
      // Turns an assigned field into NULL afterwards. Fields without a null byte are skipped,
      // because there the outcome depends on the kind.
      SetRecordFieldNull(r.data(), kAt, size, Code, true, c.Level);
      EXPECT_TRUE(IsRecordFieldNull(r.data(), Code, kAt, size, true, c.Level));
      EXPECT_FALSE(Read(r.data(), kAt, size, true, c.Level, back));
    }
  }
}

TEST(QvlRecordFields, FixedKindsAtEveryPlace) {
  // All values in this test are non-zero. RoundTrip starts from T{}, so a zero would pass even if
  // the reader stored nothing.
  RoundTrip<int16_t>(kQvlTypeInt16, 2, 0x1234, "34 12", WriteRecordInt16, ReadRecordInt16);
  RoundTrip<int16_t>(kQvlTypeInt16, 2, -2, "FE FF", WriteRecordInt16, ReadRecordInt16);
  RoundTrip<uint8_t>(kQvlTypeByte, 1, 0xAB, "AB", WriteRecordUInt8, ReadRecordUInt8);
  RoundTrip<uint8_t>(kQvlTypeBoolean, 1, 1, "01", WriteRecordUInt8, ReadRecordUInt8);
  RoundTrip<int32_t>(kQvlTypeLongInt, 4, 0x01020304, "04 03 02 01", WriteRecordInt32,
                     ReadRecordInt32);
  RoundTrip<int64_t>(kQvlTypeInt64, 8, -2, "FE FF FF FF FF FF FF FF", WriteRecordInt64,
                     ReadRecordInt64);
  // 1.0 has the bits 3F F0 followed by zeros, stored low byte first.
  RoundTrip<double>(kQvlTypeFloat, 8, 1.0, "00 00 00 00 00 00 F0 3F", WriteRecordDouble,
                    ReadRecordDouble);
  // The first three parts are stored low byte first, 01020304 as 04 03 02 01, while the last eight
  // bytes keep their order.
  const TGUID guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  RoundTrip<TGUID>(kQvlTypeGuid, 16, guid, "04 03 02 01 06 05 08 07 09 0A 0B 0C 0D 0E 0F 10",
                   WriteRecordGuid, ReadRecordGuid);
  // Time by milliseconds (4 or 5 bytes): 01:30:45 is 5 445 000 ms.
  RoundTrip<int64_t>(kQvlTypeTime, 4, 5445000 * kTicksPerMs, "88 15 53 00", WriteRecordTicks,
                     ReadRecordTicks);
  // Time stamp 2024-03-01 12:00.
  RoundTrip<TQvlTimeStamp>(kQvlTypeDateTime, 8, TQvlTimeStamp{PackDate(2024, 3, 1), 43200000},
                           "61 D0 0F 00 00 2E 93 02", WriteRecordTimeStamp, ReadRecordTimeStamp);
}

TEST(QvlRecordFields, TimeBySize) {
  const int64_t t = (90 * 60 + 45) * kTicksPerSecond + 1234;  // 01:30:45 and a bit
  // The value bytes decide the unit: 2 hold minutes, 4 milliseconds and 8 ticks. 01:30:45 is 90
  // minutes, 5A 00, and loses its seconds. In milliseconds the extra 1234 ticks are lost, since a
  // millisecond has 10000. Eight bytes keep everything: 54450001234 ticks.
  const struct {
    int32_t Size;
    bool HasNullByte;
    int16_t Level;
    std::string Hex;
    int64_t Back;
  } cases[] = {
      {2, false, 1, "5A 00", 90 * kTicksPerMinute},  // minutes only
      {3, true, 6, "01 5A 00", 90 * kTicksPerMinute},
      {3, true, 5, "5A 00 01", 90 * kTicksPerMinute},
      {5, true, 6, "01 88 15 53 00", 5445000 * kTicksPerMs},
      {8, false, 6, "52 15 79 AD 0C 00 00 00", t},
      {9, true, 5, "52 15 79 AD 0C 00 00 00 01", t},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Hex);
    std::vector<uint8_t> r = Record(c.Size);
    WriteRecordTicks(r.data(), kAt, c.Size, c.HasNullByte, c.Level, t, false);
    EXPECT_EQ(Hex(r, kAt, c.Size), c.Hex);
    // A time of -1 is not among the expected results, so a reader that stores nothing is caught.
    int64_t back = -1;
    EXPECT_TRUE(ReadRecordTicks(r.data(), kAt, c.Size, c.HasNullByte, c.Level, back));
    EXPECT_EQ(back, c.Back);
  }
  // Another size writes no value bytes and leaves the value read unchanged.
  std::vector<uint8_t> r = Record(6);
  WriteRecordTicks(r.data(), kAt, 6, false, 6, t, false);
  EXPECT_EQ(Hex(r, kAt, 6), "EE EE EE EE EE EE");
  int64_t back = 77;
  // The reader still answers true for a size it cannot interpret, so that result alone does not
  // prove that a time was read.
  EXPECT_TRUE(ReadRecordTicks(r.data(), kAt, 6, false, 6, back));
  EXPECT_EQ(back, 77);
}

TEST(QvlRecordFields, CharacterKeepsItsNullByteLastAndLevel1UsesCodePage850) {
  // The same character, E9, becomes 82 at level 1 and stays E9 at levels 5 and 6. Reading has to
  // reverse the mapping, since the value read is compared with the original.
  const struct {
    int16_t Level;
    int32_t Size;
    bool HasNullByte;
    char Value;
    bool IsNull;
    std::string Hex;
  } cases[] = {
      {1, 2, true, '\xE9', false, "82 01"},  // 1252 "é" is 850 code 130
      {1, 1, false, 'A', false, "41"},
      {5, 2, true, '\xE9', false, "E9 01"},
      {6, 2, true, 'A', false, "41 01"},  // last at level 6 too
      {6, 2, true, 'A', true, "41 00"},
      {6, 1, false, '\xE9', false, "E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Hex);
    std::vector<uint8_t> r = Record(c.Size);
    WriteRecordChar(r.data(), kAt, c.Size, c.HasNullByte, c.Level, c.Value, c.IsNull);
    EXPECT_EQ(Hex(r, kAt, c.Size), c.Hex);
    ExpectGuardsKept(r, c.Size);
    char back = 0;
    EXPECT_EQ(ReadRecordChar(r.data(), kAt, c.Size, c.HasNullByte, c.Level, back), !c.IsNull);
    EXPECT_EQ(back, c.Value);  // read whatever the null byte says
    EXPECT_EQ(IsRecordFieldNull(r.data(), kQvlTypeChar, kAt, c.Size, c.HasNullByte, c.Level),
              c.IsNull);
  }
  std::vector<uint8_t> r = Record(2);
  WriteRecordChar(r.data(), kAt, 2, true, 6, 'A', false);
  // The type code matters here: a character's null byte is last even at level 6. For another kind
  // the first byte would be cleared, which here is the letter.
  SetRecordFieldNull(r.data(), kAt, 2, kQvlTypeChar, true, 6);
  EXPECT_EQ(Hex(r, kAt, 2), "41 00");
}

TEST(QvlRecordFields, AnsiTextLayouts) {
  // A text field is a length byte, the characters and zero filling. Six bytes with a null byte
  // leave room for four characters, so abcdefg is cut to abcd. With a single byte for the value
  // there is no length: the byte is the character itself, and 0 stands for the empty text.
  const struct {
    int16_t Level;
    int32_t Size;
    bool HasNullByte;
    std::string Value;
    bool IsNull;
    std::string Hex;
    std::string Back;
  } cases[] = {
      {1, 5, false, "abc", false, "03 61 62 63 00", "abc"},
      {5, 6, true, "abc", false, "03 61 62 63 00 01", "abc"},
      {6, 6, true, "abc", false, "01 03 61 62 63 00", "abc"},
      {6, 6, true, "abcdefg", false, "01 04 61 62 63 64", "abcd"},  // cut to the field
      {5, 6, true, "abc", true, "03 61 62 63 00 00", ""},
      {5, 2, true, "xyz", false, "78 01", "x"},  // one character
      {6, 2, true, "", false, "01 00", ""},
      {1, 1, false, "q", false, "71", "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Hex);
    std::vector<uint8_t> r = Record(c.Size);
    WriteRecordAnsiString(r.data(), kAt, c.Size, c.HasNullByte, c.Level, c.Value, c.IsNull);
    EXPECT_EQ(Hex(r, kAt, c.Size), c.Hex);
    ExpectGuardsKept(r, c.Size);
    // The marker text shows that reading NULL leaves the caller's string as it was.
    AnsiString back = "untouched";
    EXPECT_EQ(ReadRecordAnsiString(r.data(), kAt, c.Size, c.HasNullByte, c.Level, back),
              !c.IsNull);
    EXPECT_EQ(back, c.IsNull ? "untouched" : c.Back);
    int32_t len = -1;
    const char* p = nullptr;
    if (!c.IsNull) {
      // This call gives a pointer into the record and a length instead of a copy. The text has no
      // guaranteed terminator, so the length must be used, and the record must stay alive.
      ASSERT_TRUE(GetRecordAnsiStringPtr(r.data(), kAt, c.Size, c.HasNullByte, c.Level, len, p));
      EXPECT_EQ(std::string(p, static_cast<size_t>(len)), c.Back);
    }
  }
}

TEST(QvlRecordFields, AnsiLengthPrefixWidthFollowsTheFieldSize) {
  // Nullable VARCHAR(255) at level 6: size 257, null byte, length, 255 chars.
  std::vector<uint8_t> r = Record(257);
  // 257 bytes less the null byte and one length byte leave 255, so the 300 characters are cut and
  // the length reads FF.
  WriteRecordAnsiString(r.data(), kAt, 257, true, 6, std::string(300, 'a'), false);
  EXPECT_EQ(Hex(r, kAt, 3), "01 FF 61");
  AnsiString back;
  ASSERT_TRUE(ReadRecordAnsiString(r.data(), kAt, 257, true, 6, back));
  EXPECT_EQ(back, std::string(255, 'a'));
  ExpectGuardsKept(r, 257);

  // Below level 6, size 258 (n = 257) takes a 2-byte length, 257 (n = 256) one.
  std::vector<uint8_t> wide = Record(258);
  // Two length bytes and the null byte leave 255 characters in this field. The null byte ends it,
  // at index 257.
  WriteRecordAnsiString(wide.data(), kAt, 258, true, 5, "abc", false);
  EXPECT_EQ(Hex(wide, kAt, 5), "03 00 61 62 63");
  EXPECT_EQ(wide[kAt + 257], 1);
  std::vector<uint8_t> narrow = Record(257);
  // One byte less, and the length shrinks to one byte, so the text starts at index 1 instead of 2.
  // Writer and reader must choose the width by the same rule.
  WriteRecordAnsiString(narrow.data(), kAt, 257, true, 5, "abc", false);
  EXPECT_EQ(Hex(narrow, kAt, 4), "03 61 62 63");
  EXPECT_EQ(narrow[kAt + 256], 1);
  ASSERT_TRUE(ReadRecordAnsiString(wide.data(), kAt, 258, true, 5, back));
  EXPECT_EQ(back, "abc");
}

TEST(QvlRecordFields, DamagedLengthsNeverReachPastTheField) {
  std::vector<uint8_t> r = Record(6);
  WriteRecordAnsiString(r.data(), kAt, 6, true, 6, "abcd", false);
  // Index 0 is the null byte, so the length sits at index 1. Reading has to cap it at four
  // characters, or it would run into the guards and beyond.
  r[kAt + 1] = 200;  // length byte beyond the field's room of 4
  AnsiString back;
  ASSERT_TRUE(ReadRecordAnsiString(r.data(), kAt, 6, true, 6, back));
  EXPECT_EQ(back, "abcd");

  std::vector<uint8_t> big = Record(300);
  WriteRecordAnsiString(big.data(), kAt, 300, false, 1, "x", false);
  big[kAt] = 0xFF;
  big[kAt + 1] = 0xFF;  // 65535 in a field of 298 characters
  // The two length bytes leave 298 of the 300 bytes for characters, and that is where the damaged
  // length is capped.
  ASSERT_TRUE(ReadRecordAnsiString(big.data(), kAt, 300, false, 1, back));
  EXPECT_EQ(back.size(), 298u);

  std::vector<uint8_t> w = Record(8);
  // Two length bytes leave six, enough for three 16-bit code units.
  WriteRecordWideString(w.data(), kAt, 8, false, 1, u"abc", false);
  String text;
  w[kAt] = 0x00;
  w[kAt + 1] = 0x7F;  // 32512 code units in a field of 3
  ASSERT_TRUE(ReadRecordWideString(w.data(), kAt, 8, false, 1, text));
  EXPECT_EQ(text, u"abc");
  // The length is now 0x8000, which is -32768 as a signed 16-bit number. It must not be turned
  // into a huge unsigned count.
  w[kAt + 1] = 0x80;  // negative: empty
  ASSERT_TRUE(ReadRecordWideString(w.data(), kAt, 8, false, 1, text));
  EXPECT_EQ(text, u"");
}

TEST(QvlRecordFields, WideTextLayouts) {
  // The length takes two bytes and counts code units, not bytes: ab has length 2 and fills four
  // bytes. Nine bytes less the null byte and the length leave six, so abcdef is cut to three
  // units.
  const struct {
    int16_t Level;
    int32_t Size;
    bool HasNullByte;
    String Value;
    bool IsNull;
    std::string Hex;
    String Back;
  } cases[] = {
      {1, 8, false, u"ab", false, "02 00 61 00 62 00 00 00", u"ab"},
      {5, 9, true, u"ab", false, "02 00 61 00 62 00 00 00 01", u"ab"},
      {6, 9, true, u"\u20AC", false, "01 01 00 AC 20 00 00 00 00", u"\u20AC"},
      {6, 9, true, u"abcdef", false, "01 03 00 61 00 62 00 63 00", u"abc"},
      {6, 9, true, u"ab", true, "00 02 00 61 00 62 00 00 00", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Hex);
    std::vector<uint8_t> r = Record(c.Size);
    WriteRecordWideString(r.data(), kAt, c.Size, c.HasNullByte, c.Level, c.Value, c.IsNull);
    EXPECT_EQ(Hex(r, kAt, c.Size), c.Hex);
    ExpectGuardsKept(r, c.Size);
    String back = u"untouched";
    EXPECT_EQ(ReadRecordWideString(r.data(), kAt, c.Size, c.HasNullByte, c.Level, back),
              !c.IsNull);
    EXPECT_EQ(back, c.IsNull ? u"untouched" : c.Back);
    int32_t len = -1;
    const uint8_t* p = nullptr;
    if (!c.IsNull) {
      ASSERT_TRUE(GetRecordWideStringPtr(r.data(), kAt, c.Size, c.HasNullByte, c.Level, len, p));
      EXPECT_EQ(len, static_cast<int32_t>(c.Back.size()));
      // The text follows the length, and at level 6 also the null byte. It can begin at an odd
      // offset, here 3 + 2 = 5, which is why the pointer is to bytes and not to 16-bit units.
      EXPECT_EQ(p, r.data() + kAt + (c.Level == 6 && c.HasNullByte ? 3 : 2));
    }
  }
}

TEST(QvlRecordFields, TimeStampOfZeroReadsAsNull) {
  std::vector<uint8_t> r = Record(9);
  TQvlTimeStamp back{1, 1};
  WriteRecordTimeStamp(r.data(), kAt, 8, false, 5, TQvlTimeStamp{}, false);
  // The stamp was written as assigned, yet with both halves 0 it cannot be told from NULL.
  EXPECT_FALSE(ReadRecordTimeStamp(r.data(), kAt, 8, false, 5, back));
  EXPECT_TRUE(IsRecordFieldNull(r.data(), kQvlTypeDateTime, kAt, 8, false, 5));
  // With a null byte that says assigned, (0, 0) still reads as NULL.
  WriteRecordTimeStamp(r.data(), kAt, 9, true, 6, TQvlTimeStamp{}, false);
  EXPECT_EQ(Hex(r, kAt, 9), "01 00 00 00 00 00 00 00 00");
  EXPECT_FALSE(ReadRecordTimeStamp(r.data(), kAt, 9, true, 6, back));
  // Writing NULL without a null byte writes both halves 0.
  WriteRecordTimeStamp(r.data(), kAt, 8, false, 1, TQvlTimeStamp{545, 1000}, true);
  EXPECT_EQ(Hex(r, kAt, 8), "00 00 00 00 00 00 00 00");
}

TEST(QvlRecordFields, LinksAndEnumerationsAreNullWhenZero) {
  std::vector<uint8_t> r = Record(4);
  // The null byte flag is true, but the field has just four bytes: for a link the flag makes zero
  // mean NULL, and no extra byte is stored.
  WriteRecordLink(r.data(), kAt, 4, true, 6, 5, false);
  EXPECT_EQ(Hex(r, kAt, 4), "05 00 00 00");
  int32_t id = 0;
  EXPECT_TRUE(ReadRecordLink(r.data(), kAt, 4, true, 6, id));
  EXPECT_EQ(id, 5);
  WriteRecordLink(r.data(), kAt, 4, true, 6, 5, true);
  EXPECT_EQ(Hex(r, kAt, 4), "00 00 00 00");
  EXPECT_FALSE(ReadRecordLink(r.data(), kAt, 4, true, 6, id));
  // The same zero bytes count as a value once the flag is false, so the caller must pass the flag
  // that belongs to the field.
  EXPECT_TRUE(ReadRecordLink(r.data(), kAt, 4, false, 6, id));

  std::vector<uint8_t> e = Record(1);
  WriteRecordUInt8(e.data(), kAt, 1, false, 6, 0, false);
  uint8_t item = 9;
  // The field is written with the plain byte writer, which has no objection to 0. It is the
  // enumeration reader that takes 0 for NULL.
  EXPECT_FALSE(ReadRecordEnum(e.data(), kAt, 1, false, 6, item));
  WriteRecordUInt8(e.data(), kAt, 1, false, 6, 2, false);
  EXPECT_TRUE(ReadRecordEnum(e.data(), kAt, 1, false, 6, item));
  EXPECT_EQ(item, 2);
}

TEST(QvlRecordFields, NullWithoutANullByteByCode) {
  // Testing for NULL and setting it follow different rules by code. Memo and blob kinds are NULL
  // when zero, yet SetRecordFieldNull leaves their bytes alone. The record id is the reverse: it
  // is set to zero but zero is not reported as NULL.
  const struct {
    int16_t Code;
    int32_t Size;
    bool NullWhenZero;
    bool SetNullWrites;
  } cases[] = {
      {kQvlTypeDate, 4, true, true},      {kQvlTypeMemo, 4, true, false},
      {kQvlTypeLink, 4, true, true},      {kQvlTypeBlob, 4, true, false},
      {kQvlTypeWideMemo, 4, true, false}, {kQvlTypeEnum, 1, true, true},
      {kQvlTypeDateTime, 8, true, true},  {kQvlTypeRecordId, 4, false, true},
      {kQvlTypeLongInt, 4, false, false}, {kQvlTypeFloat, 8, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    std::vector<uint8_t> r = Record(c.Size);
    // The non-zero filling makes a write of zeros visible, and shows that none of these kinds is
    // NULL while its bytes are set.
    std::fill(r.begin() + kAt, r.begin() + kAt + c.Size, 0x11);
    EXPECT_FALSE(IsRecordFieldNull(r.data(), c.Code, kAt, c.Size, false, 6));
    SetRecordFieldNull(r.data(), kAt, c.Size, c.Code, false, 6);
    EXPECT_EQ(Hex(r, kAt, 1), c.SetNullWrites ? "00" : "11");
    std::fill(r.begin() + kAt, r.begin() + kAt + c.Size, 0);
    EXPECT_EQ(IsRecordFieldNull(r.data(), c.Code, kAt, c.Size, false, 6), c.NullWhenZero);
    ExpectGuardsKept(r, c.Size);
  }
  // With a null byte only that byte changes.
  std::vector<uint8_t> r = Record(5);
  WriteRecordInt32(r.data(), kAt, 5, true, 5, 7, false);
  // The value 7 stays behind the cleared null byte. Without a null byte this kind would not be
  // changed at all, as its row in the table shows.
  SetRecordFieldNull(r.data(), kAt, 5, kQvlTypeLongInt, true, 5);
  EXPECT_EQ(Hex(r, kAt, 5), "07 00 00 00 00");
}

}  // namespace
}  // namespace engine
