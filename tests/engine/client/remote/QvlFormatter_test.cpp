// The message formatter: the byte form of every field, reads that stay in
// step when a text is longer than the caller keeps, and short or damaged
// messages that fail with the formatter's error.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/client/remote/QvlNPipeComm.h"

using namespace engine;

namespace {

// Checks the message formatter over a memory stream, in both directions. Writing is checked by
// turning the stream's bytes into hex text with Hex and comparing it with a table; reading is
// checked on fields just written or on raw bytes placed by Load. The formatter works at the
// stream's current position, so a test that writes and then reads must first seek back to the
// start. Fields carry no type marks, so reads have to follow the order of the writes.
std::string Hex(const TmkMemoryStream& stream) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string text;
  for (int64_t i = 0; i < const_cast<TmkMemoryStream&>(stream).GetSize(); ++i) {
    if (!text.empty()) text += ' ';
    // High half first: 0xFE gives "FE", in upper case as the expected texts are written.
    text += kDigits[stream.Memory()[i] >> 4];
    text += kDigits[stream.Memory()[i] & 15];
  }
  return text;
}

// A stream holding Bytes, position 0.
void Load(TmkMemoryStream& stream, const std::vector<uint8_t>& bytes) {
  // Emptying the stream first keeps a longer earlier content from showing behind the new bytes.
  stream.SetSize(0);
  stream.Seek(0, platform::rtl::TSeekOrigin::soBeginning);
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  // Writing moved the position to the end; without this seek the first read would find nothing.
  stream.Seek(0, platform::rtl::TSeekOrigin::soBeginning);
}

struct TWriteCase {
  const char* Name;
  std::function<void(TQvlFormatter&)> Write;
  // Written just as Hex prints: two digits a byte, one space between, none at the ends.
  const char* Bytes;
};

}  // namespace

TEST(QvlFormatter, EveryFormHasItsBytes) {
  const char data[] = {'\x01', '\x02', '\x03'};
  // Numbers go lowest byte first, so 0x1234 is "34 12" and -106 is "96 FF FF FF". A length prefix
  // is an int32 that counts characters, not bytes: wide "ab" has the count 2 followed by four
  // bytes. A null text is written as an empty one, leaving just its terminator or a zero count.
  const std::vector<TWriteCase> cases = {
      {"bool true", [](TQvlFormatter& f) { f.WriteBool(true); }, "01"},
      {"bool false", [](TQvlFormatter& f) { f.WriteBool(false); }, "00"},
      {"byte", [](TQvlFormatter& f) { f.WriteByte(0xFE); }, "FE"},
      {"int16", [](TQvlFormatter& f) { f.WriteInt16(-2); }, "FE FF"},
      {"word", [](TQvlFormatter& f) { f.WriteWord(0x1234); }, "34 12"},
      {"int32", [](TQvlFormatter& f) { f.WriteInt32(-106); }, "96 FF FF FF"},
      {"int64", [](TQvlFormatter& f) { f.WriteInt64(0x0102030405060708); },
       "08 07 06 05 04 03 02 01"},
      {"zt wide", [](TQvlFormatter& f) { f.WriteZTWideString(u"Aä"); }, "41 00 E4 00 00 00"},
      {"zt wide nil", [](TQvlFormatter& f) { f.WriteZTWideString(static_cast<const char16_t*>(nullptr)); },
       "00 00"},
      {"pchar", [](TQvlFormatter& f) { f.WritePChar(u"db"); }, "64 00 62 00 00 00"},
      {"zt wide from ansi", [](TQvlFormatter& f) { f.WriteZTWideString("\xC4"); }, "C4 00 00 00"},
      {"lp wide", [](TQvlFormatter& f) { f.WriteLPWideString(u"ab"); }, "02 00 00 00 61 00 62 00"},
      {"lp wide nil", [](TQvlFormatter& f) { f.WriteLPWideString(static_cast<const char16_t*>(nullptr)); },
       "00 00 00 00"},
      {"lp string", [](TQvlFormatter& f) { f.WriteLPString(u"x"); }, "01 00 00 00 78 00"},
      {"lp ansi", [](TQvlFormatter& f) { f.WriteLPAnsiString("ab"); }, "02 00 00 00 61 62"},
      {"pansichar", [](TQvlFormatter& f) { f.WritePAnsiChar("ab"); }, "61 62 00"},
      {"pansichar nil", [](TQvlFormatter& f) { f.WritePAnsiChar(nullptr); }, "00"},
      {"lp data", [&](TQvlFormatter& f) { f.WriteLPData(data, 3); }, "03 00 00 00 01 02 03"},
      {"raw data", [&](TQvlFormatter& f) { f.WriteData(data, 3); }, "01 02 03"},
  };
  for (const auto& c : cases) {
    // A new stream for each case, so Hex shows the bytes of that one write.
    TmkMemoryStream stream;
    TQvlFormatter formatter(stream);
    c.Write(formatter);
    EXPECT_EQ(Hex(stream), c.Bytes) << c.Name;
  }
}

TEST(QvlFormatter, ReadsWhatItWrote) {
  TmkMemoryStream stream;
  TQvlFormatter f(stream);
  f.WriteBool(true);
  // 200 and the word 65535 would come back negative if they were read as signed; -131077 does not
  // fit 16 bits, so a lost upper half would show.
  f.WriteByte(200);
  f.WriteInt16(-108);
  f.WriteWord(65535);
  f.WriteInt32(-131077);
  f.WriteInt64(-5);
  f.WriteZTWideString(u"zt");
  f.WriteLPWideString(u"lp");
  f.WriteLPAnsiString("an");
  f.WritePAnsiChar("pa");
  f.WriteLPData("xyz", 3);
  stream.Seek(0, platform::rtl::TSeekOrigin::soBeginning);
  EXPECT_TRUE(f.ReadBool());
  EXPECT_EQ(f.ReadByte(), 200);
  EXPECT_EQ(f.ReadInt16(), -108);
  EXPECT_EQ(f.ReadWord(), 65535);
  EXPECT_EQ(f.ReadInt32(), -131077);
  EXPECT_EQ(f.ReadInt64(), -5);
  EXPECT_EQ(f.GetPWideChar(), u"zt");
  EXPECT_EQ(f.ReadWideString(), u"lp");
  EXPECT_EQ(f.ReadAnsiString(), "an");
  EXPECT_EQ(f.GetPAnsiChar(), "pa");
  // ReadLPData adds no terminator; the zeros set here end the three bytes for the string
  // comparison.
  char data[8] = {};
  EXPECT_EQ(f.ReadLPData(data, 8), 3);
  EXPECT_STREQ(data, "xyz");
  // Each read took exactly what its write produced, so nothing is left over.
  EXPECT_EQ(stream.GetPosition(), stream.GetSize());
}

TEST(QvlFormatter, AnyNonZeroByteReadsAsTrue) {
  TmkMemoryStream stream;
  TQvlFormatter f(stream);
  // 2 rather than 1, so a reader that compares with 1 would fail.
  Load(stream, {0x00, 0x02});
  EXPECT_FALSE(f.ReadBool());
  EXPECT_TRUE(f.ReadBool());
}

// Count 10, MaxLen 4: four units and a zero; the next field follows.
TEST(QvlFormatter, LengthPrefixedTextLongerThanMaxLenKeepsTheNextFieldInStep) {
  TmkMemoryStream stream;
  TQvlFormatter f(stream);
  f.WriteLPWideString(u"abcdefghij");
  // A number follows each long field; it reads back correctly only if the part that was cut off
  // has been skipped.
  f.WriteInt16(1234);
  f.WriteLPAnsiString("abcdefghij");
  f.WriteInt16(5678);
  f.WriteLPData("abcdefghij", 10);
  f.WriteInt16(-1);
  stream.Seek(0, platform::rtl::TSeekOrigin::soBeginning);

  char16_t wide[5];
  // Filled with non-zero units, so the zero expected at index 4 must have been written by the
  // read. The buffer needs MaxLen + 1 units.
  std::memset(wide, 0xFF, sizeof(wide));
  f.ReadLPWideString(wide, 4);
  EXPECT_EQ(std::u16string(wide, 5), std::u16string(u"abcd\0", 5));
  // The text takes 20 bytes after its count: 8 were kept, and the other 12 must be passed over to
  // reach this number.
  EXPECT_EQ(f.ReadInt16(), 1234);

  char ansi[5];
  std::memset(ansi, 0x7F, sizeof(ansi));
  f.ReadLPAnsiString(ansi, 4);
  EXPECT_EQ(std::string(ansi, 5), std::string("abcd\0", 5));
  EXPECT_EQ(f.ReadInt16(), 5678);

  // Data gets no terminator, so the buffer is exactly MaxLen bytes. The result is the number of
  // bytes kept, 4, not the 10 in the message.
  uint8_t data[4] = {};
  EXPECT_EQ(f.ReadLPData(data, 4), 4);
  EXPECT_EQ(std::memcmp(data, "abcd", 4), 0);
  EXPECT_EQ(f.ReadInt16(), -1);
}

TEST(QvlFormatter, ZeroTerminatedTextIsCutToMaxLen) {
  TmkMemoryStream stream;
  TQvlFormatter f(stream);
  f.WriteZTWideString(u"abcdef");
  f.WriteInt16(7);
  f.WriteZTWideString(u"\u00C4rger");
  stream.Seek(0, platform::rtl::TSeekOrigin::soBeginning);
  char16_t text[4];
  // Three units and a zero fill the buffer. The read must still go on past "def" and its
  // terminator, or the next number would be taken from the text.
  f.ReadZTWideString(text, 3);
  EXPECT_EQ(std::u16string(text), u"abc");
  EXPECT_EQ(f.ReadInt16(), 7);
  char ansi[8];
  // The overload for a char buffer narrows each unit to one byte: U+00C4 becomes 0xC4.
  f.ReadZTWideString(ansi, 7);
  EXPECT_STREQ(ansi, "\xC4rger");
}

TEST(QvlFormatter, ShortAndDamagedFieldsRaiseTheFormattersError) {
  using Bytes = std::vector<uint8_t>;
  struct TCase {
    const char* Name;
    Bytes Data;
    std::function<void(TQvlFormatter&)> Read;
  };
  // The fixed-size fields are each one byte short. In "zt with a half unit" the last single 0 is
  // only half of a terminator. The count FF FF FF 7F is 2147483647, far more than the two bytes
  // behind it, and four FF bytes are -1; both must fail as a short message does.
  const std::vector<TCase> cases = {
      {"byte", {}, [](TQvlFormatter& f) { f.ReadByte(); }},
      {"int16", {1}, [](TQvlFormatter& f) { f.ReadInt16(); }},
      {"word", {1}, [](TQvlFormatter& f) { f.ReadWord(); }},
      {"int32", {1, 2, 3}, [](TQvlFormatter& f) { f.ReadInt32(); }},
      {"int64", {1, 2, 3, 4, 5, 6, 7}, [](TQvlFormatter& f) { f.ReadInt64(); }},
      {"unterminated zt", {0x61, 0, 0x62, 0}, [](TQvlFormatter& f) { f.GetPWideChar(); }},
      {"zt with a half unit", {0x61, 0, 0}, [](TQvlFormatter& f) { f.GetPWideChar(); }},
      {"unterminated zt into a buffer", {0x61, 0},
       [](TQvlFormatter& f) {
         char16_t b[4];
         f.ReadZTWideString(b, 3);
       }},
      {"unterminated ansi", {0x61, 0x62}, [](TQvlFormatter& f) { f.GetPAnsiChar(); }},
      {"lp count beyond the message", {0xFF, 0xFF, 0xFF, 0x7F, 0x61, 0},
       [](TQvlFormatter& f) { f.ReadWideString(); }},
      {"negative lp count", {0xFF, 0xFF, 0xFF, 0xFF}, [](TQvlFormatter& f) { f.ReadAnsiString(); }},
      {"lp wide cut", {3, 0, 0, 0, 0x61, 0, 0x62, 0},
       [](TQvlFormatter& f) {
         // The one unit wanted is there, but the count of 3 needs 6 bytes and only 4 follow. The
         // error must come from skipping the rest, not from the copy.
         char16_t b[2];
         f.ReadLPWideString(b, 1);
       }},
      {"lp data cut", {5, 0, 0, 0, 1, 2},
       [](TQvlFormatter& f) {
         // Larger than the count of 5, so it is the message that runs short and not the buffer.
         uint8_t b[8];
         f.ReadLPData(b, 8);
       }},
      {"raw data", {1, 2}, [](TQvlFormatter& f) {
         uint8_t b[3];
         f.ReadData(b, 3);
       }},
      {"skip", {1, 2}, [](TQvlFormatter& f) { f.Skip(3); }},
  };
  for (const auto& c : cases) {
    TmkMemoryStream stream;
    TQvlFormatter f(stream);
    Load(stream, c.Data);
    try {
      c.Read(f);
      // Records the failure without leaving the loop, so the remaining cases still run. An
      // exception of another type is not caught below and ends the whole test.
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const EQvlFormatter& e) {
      EXPECT_EQ(e.Message(), u"Formatter found end of stream") << c.Name;
    }
  }
}

TEST(QvlFormatter, ReadDataOfNoBytesReadsNothing) {
  TmkMemoryStream stream;
  TQvlFormatter f(stream);
  // The stream is empty and the pointer null, so reading even one byte would fail. A negative
  // count is treated as zero and gives 0, not an error.
  EXPECT_EQ(f.ReadData(nullptr, 0), 0);
  EXPECT_EQ(f.ReadData(nullptr, -4), 0);
}
