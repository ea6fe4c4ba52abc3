// MD5 through the hash framework: RFC 1321 digests, state rules, string and
// stream input.

#include "engine/storage/crypto/QvlZyfmd5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/engine/storage/crypto/CryptoTestUtil.h"

namespace engine {
namespace {

using crypto_test::Bytes;
using crypto_test::ToHex;

// Runs one full Init, UpdateStr, Final cycle on its own object and returns the 16 digest bytes as
// 32 lower-case hex digits. The parameter is an AnsiString, so a caller can pass an explicit
// length and hash text that contains zero bytes.
std::string Md5Hex(const AnsiString& text) {
  TZyf_md5 hash;
  uint8_t digest[16];
  hash.Init();
  hash.UpdateStr(text);
  hash.Final(digest);
  return ToHex(digest, 16);
}

TEST(TZyf_md5, Rfc1321Digests) {
  struct Case {
    const char* text;
    const char* digest;
  };
  // The lengths matter as much as the texts. MD5 works on 64-byte blocks and appends at least one
  // padding byte and an 8-byte length: the 62-character text needs 62 + 1 + 8 = 71 bytes and so
  // spills into a second block, while the 80-digit text already fills more than one block by
  // itself. The empty text is made of padding alone.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Md5Hex(c.text), c.digest) << c.text;
}

TEST(TZyf_md5, Identity) {
  TZyf_md5 hash;
  EXPECT_EQ(hash.GetId(), 16);
  EXPECT_EQ(hash.GetAlgorithm(), u"MD5");
  // The size is in bits; 128 bits are the 16 bytes that the digest buffers in these tests hold.
  EXPECT_EQ(hash.GetHashSize(), 128);
  EXPECT_TRUE(hash.SelfTest());
}

TEST(TZyf_md5, FinalBurnsSoASecondFinalRaises) {
  TZyf_md5 hash;
  uint8_t digest[16];
  hash.Init();
  hash.Final(digest);
  EXPECT_FALSE(hash.Initialized());
  try {
    hash.Final(digest);
    // FAIL leaves the test by returning, not by throwing, so the handler below sees only what
    // Final raised.
    FAIL() << "no exception";
  } catch (const EZyf_hash& e) {
    EXPECT_EQ(e.Message(), u"Hash not initialized");
  }
}

TEST(TZyf_md5, UpdateWithoutInitRaises) {
  TZyf_md5 hash;
  EXPECT_THROW(hash.Update("x", 1), EZyf_hash);
  EXPECT_THROW(hash.UpdateStr(AnsiString("x")), EZyf_hash);
  EXPECT_THROW(hash.UpdateStr(String(u"x")), EZyf_hash);
  hash.Init();
  // Burn ends the hash just as Final does: the Init before it no longer counts, and the next
  // Update raises.
  hash.Burn();
  EXPECT_THROW(hash.Update("x", 1), EZyf_hash);
}

TEST(TZyf_md5, SplitUpdatesGiveTheSameDigest) {
  const Bytes data = crypto_test::Sample(1000);
  uint8_t whole[16];
  uint8_t split[16];
  TZyf_md5 hash;
  hash.Init();
  hash.Update(data.data(), 1000);
  hash.Final(whole);
  // Final has ended the first run, so the same object needs a new Init before it can hash again.
  hash.Init();
  // 1000 = 27 * 37 + 1, so there are 28 updates and the last one carries a single byte; std::min
  // keeps it inside the data. As 37 does not divide 64, pieces also cross the 64-byte block
  // limits, which exercises the buffering of partial blocks.
  for (size_t pos = 0; pos < data.size(); pos += 37) {
    hash.Update(data.data() + pos, static_cast<uint32_t>(std::min<size_t>(37, data.size() - pos)));
  }
  hash.Final(split);
  EXPECT_EQ(ToHex(whole, 16), ToHex(split, 16));
}

TEST(TZyf_md5, WideStringHashesUtf16LowByteFirst) {
  // "Aü€" as UTF-16LE: 41 00 FC 00 AC 20; a text longer than one internal
  // chunk checks that chunks join without gaps.
  const String texts[] = {u"A\u00fc\u20ac", String(300, u'\u20ac')};
  for (const String& text : texts) {
    Bytes le;
    // Splitting by shift and mask fixes the order whatever the byte order of the machine: U+20AC
    // gives AC, then 20. The 300-character text becomes 600 bytes.
    for (char16_t c : text) {
      le.push_back(static_cast<uint8_t>(c & 0xFF));
      le.push_back(static_cast<uint8_t>(c >> 8));
    }
    uint8_t expected[16];
    uint8_t actual[16];
    TZyf_md5 hash;
    hash.Init();
    hash.Update(le.data(), static_cast<uint32_t>(le.size()));
    hash.Final(expected);
    hash.Init();
    hash.UpdateStr(text);
    hash.Final(actual);
    EXPECT_EQ(ToHex(actual, 16), ToHex(expected, 16));
  }
  // The length 6 is needed because the bytes contain zeros; read as a C string the text would end
  // after "A". The narrow overload must hash these bytes as they stand and so agree with the wide
  // overload.
  EXPECT_EQ(Md5Hex(AnsiString("A\0\xFC\0\xAC\x20", 6)), [] {
    TZyf_md5 hash;
    uint8_t d[16];
    hash.Init();
    hash.UpdateStr(String(u"A\u00fc\u20ac"));
    hash.Final(d);
    return ToHex(d, 16);
  }());
}

// A read-only stream over a byte vector that hands out at most maxRead bytes
// per call, so that short reads are exercised.
class TTestStream : public platform::rtl::TStream {
 public:
  explicit TTestStream(Bytes data, int32_t maxRead = 1 << 30)
      : FData(std::move(data)), FMaxRead(maxRead) {}
  // Returns the smallest of the request, the bytes left and the cap. With a cap of 1000, a request
  // for 4096 bytes gets 1000. At the end n is 0 and FPos stays put; as n never exceeds the bytes
  // left, the subtraction cannot wrap.
  int32_t Read(void* buffer, int32_t count) override {
    const auto n = static_cast<int32_t>(
        std::min<size_t>({static_cast<size_t>(count), FData.size() - FPos, size_t(FMaxRead)}));
    std::memcpy(buffer, FData.data() + FPos, static_cast<size_t>(n));
    FPos += static_cast<size_t>(n);
    return n;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  // Moves nothing and only reports the read position, so the data can be read once, front to back.
  int64_t Seek(int64_t, platform::rtl::TSeekOrigin) override { return static_cast<int64_t>(FPos); }

 private:
  Bytes FData;
  size_t FPos = 0;
  int32_t FMaxRead;
};

TEST(TZyf_md5, UpdateStreamReadsAtMostSizeAndStopsAtTheEnd) {
  const Bytes data = crypto_test::Sample(20000);
  struct Case {
    uint32_t size;
    size_t hashed;
    int32_t maxRead;
  };
  // 9000 must stop at the size with data still left, and 50000 must stop at the end of the data
  // after 20000 bytes. The last case needs at least 20 reads of 1000 bytes, so a short read must
  // not be taken for the end of the stream.
  const Case cases[] = {{20000, 20000, 1 << 30}, {9000, 9000, 1 << 30}, {50000, 20000, 1 << 30},
                        {20000, 20000, 1000}};
  for (const Case& c : cases) {
    TTestStream stream(data, c.maxRead);
    uint8_t viaStream[16];
    uint8_t direct[16];
    TZyf_md5 hash;
    hash.Init();
    hash.UpdateStream(stream, c.size);
    hash.Final(viaStream);
    hash.Init();
    // The reference is a direct hash of the first c.hashed bytes, the part the stream is expected
    // to deliver.
    hash.Update(data.data(), static_cast<uint32_t>(c.hashed));
    hash.Final(direct);
    EXPECT_EQ(ToHex(viaStream, 16), ToHex(direct, 16)) << c.size << " " << c.maxRead;
  }
}

}  // namespace
}  // namespace engine
