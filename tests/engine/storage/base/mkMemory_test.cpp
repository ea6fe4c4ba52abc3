// Typed buffer access: byte order at unaligned offsets, the 48-bit real, GUID
// layout, the string forms with their length rules and bounded reads, Base64.
#include "engine/storage/base/mkMemory.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "platform/rtl/Exception.h"

namespace engine {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns a copy of n bytes; the range must lie inside the vector, as nothing is checked here.
Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

TEST(TmkMemory, IntegersAreLittleEndianAtAnyOffset) {
  // The fill value makes a stray write visible. The fields follow each other without gaps, at 1,
  // 3, 7, 15 and 16, so a value written too wide would damage its neighbour or one of the border
  // bytes 0 and 17.
  Bytes b(32, 0xEE);
  TmkMemory::WriteInt16(b.data(), 1, -2);
  TmkMemory::WriteInt32(b.data(), 3, 0x01020304);
  TmkMemory::WriteInt64(b.data(), 7, 0x0102030405060708LL);
  TmkMemory::WriteInt8(b.data(), 15, -5);
  TmkMemory::WriteUInt8(b.data(), 16, 250);
  EXPECT_EQ(Slice(b, 1, 2), (Bytes{0xFE, 0xFF}));
  EXPECT_EQ(Slice(b, 3, 4), (Bytes{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(Slice(b, 7, 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(b[0], 0xEE);
  EXPECT_EQ(b[17], 0xEE);
  EXPECT_EQ(TmkMemory::ReadInt16(b.data(), 1), -2);
  EXPECT_EQ(TmkMemory::ReadInt32(b.data(), 3), 0x01020304);
  EXPECT_EQ(TmkMemory::ReadInt64(b.data(), 7), 0x0102030405060708LL);
  EXPECT_EQ(TmkMemory::ReadInt8(b.data(), 15), -5);
  EXPECT_EQ(TmkMemory::ReadUInt8(b.data(), 16), 250);
  // The same byte read without a sign: 256 - 5 = 251.
  EXPECT_EQ(TmkMemory::ReadUInt8(b.data(), 15), 251);

  TmkMemory::WriteDouble(b.data(), 19, 1.0);
  // The double 1.0 has the bit pattern 3FF0000000000000 in hexadecimal, stored low byte first like
  // the integers.
  EXPECT_EQ(Slice(b, 19, 8), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(TmkMemory::ReadDouble(b.data(), 19), 1.0);
}

TEST(TmkMemory, Real48Vectors) {
  struct Case {
    double value;
    std::array<uint8_t, 6> bytes;
  };
  // The first byte is the exponent, with 0x81 for values from 1 up to 2. The top bit of the last
  // byte is the sign, and the bits below it begin the fraction, whose leading one is not stored.
  // So 10 is 1.25 times 2 to the power 3: the exponent is 0x81 + 3 = 0x84, and the quarter is 0x20
  // out of 0x80.
  const Case cases[] = {
      {0.0, {0, 0, 0, 0, 0, 0}},
      {1.0, {0x81, 0, 0, 0, 0, 0}},
      {-1.0, {0x81, 0, 0, 0, 0, 0x80}},
      {0.5, {0x80, 0, 0, 0, 0, 0}},
      {2.0, {0x82, 0, 0, 0, 0, 0}},
      {3.0, {0x82, 0, 0, 0, 0, 0x40}},
      {10.0, {0x84, 0, 0, 0, 0, 0x20}},
      {-10.0, {0x84, 0, 0, 0, 0, 0xA0}},
      {0.1, {0x7D, 0xCD, 0xCC, 0xCC, 0xCC, 0x4C}},
      {100.0, {0x87, 0, 0, 0, 0, 0x48}},
  };
  for (const Case& c : cases) {
    // One byte more than the value needs, so that writing at offset 1 tests an odd address and
    // leaves a marker in front.
    std::array<uint8_t, 7> b{};
    b.fill(0x55);
    TmkMemory::WriteReal48(b.data(), 1, c.value);
    EXPECT_EQ(b[0], 0x55);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(b[i + 1], c.bytes[i]) << c.value << " byte " << i;
    const double back = TmkMemory::ReadReal48(c.bytes.data(), 0);
    // The fraction has 39 bits, fewer than a double, so 0.1 comes back slightly changed. For zero
    // the tolerance is itself zero and the match must be exact.
    EXPECT_NEAR(back, c.value, std::fabs(c.value) * 1e-11) << c.value;
  }
  // Exactly representable values survive the round trip.
  for (const double v : {1.5, -123.25, 1e10, 65536.0, 1.0 / 1024}) {
    std::array<uint8_t, 6> b{};
    TmkMemory::WriteReal48(b.data(), 0, v);
    EXPECT_EQ(TmkMemory::ReadReal48(b.data(), 0), v);
  }
  // Exponent 0 means zero whatever the fraction bytes hold.
  const std::array<uint8_t, 6> zero{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(TmkMemory::ReadReal48(zero.data(), 0), 0.0);
}

TEST(TmkMemory, Real48Limits) {
  std::array<uint8_t, 6> b{};
  // Nonzero bytes beforehand show that a value too small is really stored as zeros. Too small is
  // silent, whereas too large, infinite or NaN raises an error.
  b.fill(0x11);
  TmkMemory::WriteReal48(b.data(), 0, 1e-50);  // below the smallest exponent
  EXPECT_EQ(b, (std::array<uint8_t, 6>{}));
  EXPECT_THROW(TmkMemory::WriteReal48(b.data(), 0, 1e300), platform::rtl::EConvertError);
  EXPECT_THROW(TmkMemory::WriteReal48(b.data(), 0, INFINITY), platform::rtl::EConvertError);
  EXPECT_THROW(TmkMemory::WriteReal48(b.data(), 0, NAN), platform::rtl::EConvertError);
  // The largest value: exponent 255, all fraction bits set.
  const std::array<uint8_t, 6> largest{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  const double max = TmkMemory::ReadReal48(largest.data(), 0);
  EXPECT_NEAR(max, 1.7014118346e38, 1e28);
  // Writing the largest value back must not round it up into the overflow error.
  TmkMemory::WriteReal48(b.data(), 0, max);
  EXPECT_EQ(b, largest);
}

TEST(TmkMemory, GuidLayout) {
  TGUID g;
  g.D1 = 0x11223344;
  g.D2 = 0x5566;
  g.D3 = 0x7788;
  g.D4 = {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
  Bytes b(17, 0);
  // The first three fields are stored low byte first, while the eight bytes of D4 keep their
  // order.
  TmkMemory::WriteGuid(b.data(), 1, g);
  EXPECT_EQ(Slice(b, 1, 16), (Bytes{0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 0x99, 0xAA,
                                    0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}));
  EXPECT_EQ(TmkMemory::ReadGuid(b.data(), 1), g);
}

TEST(TmkMemory, BytePrefixedStrings) {
  Bytes b(300, 0);
  // A MaxLen of -1 sets no limit of its own, but the length byte does: 255 characters are stored,
  // the last at index 255, and index 256 stays untouched.
  TmkMemory::WriteBPAnsiString(b.data(), 0, -1, std::string(300, 'x'));
  EXPECT_EQ(b[0], 255);
  EXPECT_EQ(b[255], 'x');
  EXPECT_EQ(b[256], 0);
  EXPECT_EQ(TmkMemory::ReadBPAnsiString(b.data(), 0), std::string(255, 'x'));
  // A MaxLen above 255 cannot widen the length byte.
  Bytes wide(300, 0);
  TmkMemory::WriteBPAnsiString(wide.data(), 0, 300, std::string(300, 'y'));
  EXPECT_EQ(wide[0], 255);
  EXPECT_EQ(wide[256], 0);
  EXPECT_EQ(TmkMemory::ReadBPAnsiString(wide.data(), 0), std::string(255, 'y'));
  TmkMemory::WriteBPAnsiString(b.data(), 10, 3, "abcdef");
  // The text is cut to three characters, and the x behind them is left from the first write: the
  // rest of the field is not cleared.
  EXPECT_EQ(Slice(b, 10, 5), (Bytes{3, 'a', 'b', 'c', 'x'}));
  TmkMemory::WriteBPAnsiString(b.data(), 20, 10, "");
  EXPECT_EQ(TmkMemory::ReadBPAnsiString(b.data(), 20), "");
}

TEST(TmkMemory, WordPrefixedStrings) {
  Bytes b(64, 0);
  // The length takes two bytes, low byte first, so the text starts at offset 3.
  TmkMemory::WriteWPAnsiString(b.data(), 1, -1, "hello");
  EXPECT_EQ(Slice(b, 1, 3), (Bytes{5, 0, 'h'}));
  EXPECT_EQ(TmkMemory::ReadWPAnsiString(b.data(), 1), "hello");
  TmkMemory::WriteWPAnsiString(b.data(), 1, 2, "hello");
  EXPECT_EQ(TmkMemory::ReadWPAnsiString(b.data(), 1), "he");

  TmkMemory::WriteInt16(b.data(), 1, -1);  // a negative length reads as empty
  EXPECT_EQ(TmkMemory::ReadWPAnsiString(b.data(), 1), "");
  // The wide reader treats the same negative length word as empty too.
  EXPECT_EQ(TmkMemory::ReadWPWideString(b.data(), 1), u"");

  TmkMemory::WriteWPWideString(b.data(), 3, -1, u"\u00E4\u20AC");
  // The length counts characters, so two of them are followed by four bytes.
  EXPECT_EQ(Slice(b, 3, 6), (Bytes{2, 0, 0xE4, 0x00, 0xAC, 0x20}));
  EXPECT_EQ(TmkMemory::ReadWPWideString(b.data(), 3), u"\u00E4\u20AC");
  TmkMemory::WriteWPWideString(b.data(), 3, 1, u"abc");
  EXPECT_EQ(TmkMemory::ReadWPWideString(b.data(), 3), u"a");

  // Longer than the reader's largest length: cut to 32767, still readable.
  Bytes big(70000, 0);
  TmkMemory::WriteWPAnsiString(big.data(), 0, -1, std::string(40000, 'q'));
  // 32767 is the largest positive 16-bit length. Stored uncut, 40000 would read back as -25536 and
  // so as an empty string.
  EXPECT_EQ(TmkMemory::ReadWPAnsiString(big.data(), 0).size(), 32767u);
}

TEST(TmkMemory, ZeroTerminatedStrings) {
  Bytes b(16, 0xAA);
  TmkMemory::WriteZTWideString(b.data(), 0, 3, u"abcde");
  // The limit does not include the terminator: three characters and a two-byte zero take eight
  // bytes, and the ninth is unchanged.
  EXPECT_EQ(Slice(b, 0, 9), (Bytes{'a', 0, 'b', 0, 'c', 0, 0, 0, 0xAA}));
  EXPECT_EQ(TmkMemory::ReadZTWideString(b.data(), 0), u"abc");

  b.assign(16, 0xAA);
  TmkMemory::WriteZTAnsiString(b.data(), 2, 4, "xy");
  // Text shorter than the limit is written with its terminator and no padding.
  EXPECT_EQ(Slice(b, 2, 4), (Bytes{'x', 'y', 0, 0xAA}));
  EXPECT_EQ(TmkMemory::ReadZTAnsiString(b.data(), 2), "xy");
  // A limit of 0 still writes the terminator, so the old text is gone.
  TmkMemory::WriteZTAnsiString(b.data(), 2, 0, "xy");
  EXPECT_EQ(TmkMemory::ReadZTAnsiString(b.data(), 2), "");
}

TEST(TmkMemory, BoundedReadsRefuseStringsPastTheBuffer) {
  Bytes b = {4, 'a', 'b', 'c', 'd'};
  AnsiString a;
  String w;
  // The length byte plus four characters needs exactly the five bytes given; with a size of 4 the
  // same string is refused.
  EXPECT_TRUE(TmkMemory::TryReadBPAnsiString(b.data(), 0, 5, a));
  EXPECT_EQ(a, "abcd");
  EXPECT_FALSE(TmkMemory::TryReadBPAnsiString(b.data(), 0, 4, a));
  EXPECT_FALSE(TmkMemory::TryReadBPAnsiString(b.data(), 5, 5, a));
  // Adding the length byte to this offset would wrap around to 0, so the check must not rely on
  // the plain sum.
  EXPECT_FALSE(TmkMemory::TryReadBPAnsiString(b.data(), SIZE_MAX, 5, a));

  b = {3, 0, 'a', 'b', 'c'};
  EXPECT_TRUE(TmkMemory::TryReadWPAnsiString(b.data(), 0, 5, a));
  EXPECT_EQ(a, "abc");
  EXPECT_FALSE(TmkMemory::TryReadWPAnsiString(b.data(), 0, 4, a));
  // Only one byte is left at offset 4, too few for the length word itself.
  EXPECT_FALSE(TmkMemory::TryReadWPAnsiString(b.data(), 4, 5, a));
  b = {2, 0, 'a', 0, 'b'};
  // Two wide characters need 2 + 4 = 6 bytes, one more than there are.
  EXPECT_FALSE(TmkMemory::TryReadWPWideString(b.data(), 0, 5, w));
  b.push_back(0);
  EXPECT_TRUE(TmkMemory::TryReadWPWideString(b.data(), 0, 6, w));
  EXPECT_EQ(w, u"ab");
  b = {0xFF, 0xFF};  // negative length: empty, and it fits
  EXPECT_TRUE(TmkMemory::TryReadWPWideString(b.data(), 0, 2, w));
  EXPECT_EQ(w, u"");

  b = {'a', 'b', 'c'};
  // Without a zero inside the given size the search must stop at the end and report failure.
  EXPECT_FALSE(TmkMemory::TryReadZTAnsiString(b.data(), 0, 3, a));
  b.push_back(0);
  EXPECT_TRUE(TmkMemory::TryReadZTAnsiString(b.data(), 0, 4, a));
  EXPECT_EQ(a, "abc");
  EXPECT_FALSE(TmkMemory::TryReadZTAnsiString(b.data(), 4, 4, a));

  b = {'a', 0, 'b', 0, 0};  // the terminator's second byte lies outside
  EXPECT_FALSE(TmkMemory::TryReadZTWideString(b.data(), 0, 5, w));
  b.push_back(0);
  EXPECT_TRUE(TmkMemory::TryReadZTWideString(b.data(), 0, 6, w));
  EXPECT_EQ(w, u"ab");

  // The arguments are size, offset and count: 6 + 4 just reaches 10. An offset beyond the size
  // fails even for a count of 0, and in the last case 2 + SIZE_MAX would wrap to 1 and wrongly
  // seem to fit.
  EXPECT_TRUE(TmkMemory::InBounds(10, 6, 4));
  EXPECT_FALSE(TmkMemory::InBounds(10, 6, 5));
  EXPECT_FALSE(TmkMemory::InBounds(10, 11, 0));
  EXPECT_FALSE(TmkMemory::InBounds(10, 2, SIZE_MAX));
}

TEST(TmkMemory, BlocksCopyAndFill) {
  TmkMemoryBlock block = TmkMemory::AllocMemory(8, true);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(block[i], 0);
  // Offset 2 and count 3 cover bytes 2 to 4, so 1 and 5 must keep their zeros.
  TmkMemory::Fill(block.get(), 2, 3, 0x7E);
  EXPECT_EQ(block[1], 0);
  EXPECT_EQ(block[2], 0x7E);
  EXPECT_EQ(block[4], 0x7E);
  EXPECT_EQ(block[5], 0);
  // The block variable is updated in place and the old content survives the growth.
  TmkMemory::ReallocMemory(block, 1024);
  EXPECT_EQ(block[4], 0x7E);

  // Overlapping copy.
  const std::array<uint8_t, 6> src{1, 2, 3, 4, 5, 6};
  std::copy(src.begin(), src.end(), block.get());
  // Bytes 0 to 3 go to 2 to 5 of the same block. Copying upwards byte by byte would read values it
  // had just overwritten and give 1, 2, 1, 2, 1, 2.
  TmkMemory::Copy(block.get(), 0, block.get(), 2, 4);
  EXPECT_EQ(Bytes(block.get(), block.get() + 6), (Bytes{1, 2, 1, 2, 3, 4}));

  Bytes dst(4, 0);
  // The span knows its size: three bytes from index 3 are exactly the rest, while from index 4
  // only two are left and the copy is refused.
  TmkMemory::Copy(std::span<const uint8_t>(src), 3, dst.data(), 3);
  EXPECT_EQ(dst, (Bytes{4, 5, 6, 0}));
  EXPECT_THROW(TmkMemory::Copy(std::span<const uint8_t>(src), 4, dst.data(), 3),
               platform::rtl::EArgumentException);
  TmkMemory::FreeMemory(block);
  EXPECT_EQ(block, nullptr);
}

TEST(Base64, Vectors) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  // Three bytes become four characters; one byte left over gives two padding signs, two give one.
  // The last row passes its length explicitly because the text holds a zero byte that would
  // otherwise end it.
  const Case cases[] = {{"", ""},          {"a", "YQ=="},        {"ab", "YWI="},
                        {"abc", "YWJj"},   {"abcd", "YWJjZA=="}, {"foobar", "Zm9vYmFy"},
                        {std::string("\xFF\xFE\x00", 3), "//4A"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64EncodeAnsi(c.plain), c.encoded);
    EXPECT_EQ(Base64DecodeAnsi(c.encoded), c.plain) << c.encoded;
  }
  // Wide text is encoded as its UTF-16 bytes, low byte first: A is 0x41 0x00, two bytes and hence
  // one padding sign.
  EXPECT_EQ(Base64EncodeWide(u"A"), "QQA=");
  EXPECT_EQ(Base64DecodeWide("QQA="), u"A");
  EXPECT_EQ(Base64DecodeWide(Base64EncodeWide(u"\u00E4\u20AC")), u"\u00E4\u20AC");
}

TEST(Base64, BufferForms) {
  char text[8] = {};
  const uint8_t data[] = {'a', 'b'};
  // The result is the number of characters written, with no terminator counted.
  EXPECT_EQ(Base64EncodeBuf(data, text, 2), 4u);
  EXPECT_EQ(std::string(text, 4), "YWI=");
  uint8_t out[8] = {};
  EXPECT_EQ(Base64DecodeBuf("YWI", out, 3), 0u);  // fewer than 4 characters
  // Ten characters hold two full groups. The first gives three bytes and the padded second gives
  // one, which makes 4.
  EXPECT_EQ(Base64DecodeBuf("YWJjYQ==xx", out, 10), 4u);  // 2 groups; the rest ignored
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "abca");
  // Characters outside the alphabet are not checked, and do no harm.
  EXPECT_EQ(Base64DecodeBuf("\x80\xFF!*", out, 4), 3u);
}

}  // namespace
}  // namespace engine
