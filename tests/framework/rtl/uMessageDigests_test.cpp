// SHA-1 digests: published vectors, the cp1252 form of texts, inputs beyond
// 256 MiB against sha1sum, and the state errors.
#include "framework/rtl/uMessageDigests.h"

#include <gtest/gtest.h>
#include <nettle/sha1.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/os/FileStream.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Stream.h"

namespace {

using framework::TSHA1;
using platform::rtl::String;
using platform::rtl::StringToUtf8;

std::string Hex(const String& s) { return StringToUtf8(s); }

// Feeds the data to TSHA1 in runs of at most piece bytes; 56 bytes with a piece of 37 go in as 37
// and then 19. The piece must be above zero or the loop would not advance. Empty data makes no
// Transform call, so Complete then works on a fresh object.
std::string DigestOf(const std::string& data, size_t piece) {
  TSHA1 sha;
  for (size_t at = 0; at < data.size(); at += piece)
    sha.Transform(data.data() + at, static_cast<int64_t>(std::min(piece, data.size() - at)));
  sha.Complete();
  return Hex(sha.HashValue());
}

// A null Digest marks an input without a literal digest; the test then computes the expected value
// with nettle.
struct TVector {
  std::string Input;
  const char* Digest;
};

TEST(TSHA1Test, PublishedVectorsInAnyPieces) {
  const TVector vectors[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      // Exactly 55, 56 and 64 bytes: the length field fits, just misses, fills a block.
      {std::string(55, 'x'), nullptr},
      {std::string(56, 'x'), nullptr},
      {std::string(64, 'x'), nullptr},
  };
  for (const TVector& v : vectors) {
    std::string expected;
    if (v.Digest) {
      expected = v.Digest;
    } else {
      sha1_ctx ctx;
      sha1_init(&ctx);
      sha1_update(&ctx, v.Input.size(), reinterpret_cast<const uint8_t*>(v.Input.data()));
      uint8_t d[SHA1_DIGEST_SIZE];
      sha1_digest(&ctx, sizeof d, d);
      // Two hex digits and the terminating zero that snprintf writes.
      char buf[3];
      for (uint8_t b : d) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        expected += buf;
      }
    }
    // 37 does not divide the 64-byte block, so its pieces straddle block borders. Size plus one
    // passes the whole input in a single call and is still 1 for the empty input, where a step of
    // zero would be useless.
    for (const size_t piece : {size_t{1}, size_t{37}, size_t{64}, size_t{1000}, v.Input.size() + 1})
      EXPECT_EQ(DigestOf(v.Input, piece), expected) << v.Input.size() << " bytes in pieces of " << piece;
  }
}

TEST(TSHA1Test, TextsHashTheirWindows1252Bytes) {
  // The middle case tells the encodings apart: in UTF-8 the same letter would be the two bytes C3
  // BC and give another digest.
  const std::pair<String, const char*> cases[] = {
      {u"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {u"ü", "ab461f6b8a6842a473257a2561c1fbdf91bdfe77"},  // the single byte FC
      {u"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const auto& [text, digest] : cases) {
    TSHA1 sha;
    sha.Clear();
    sha.TransformString(text);
    sha.Complete();
    EXPECT_EQ(Hex(sha.HashValue()), digest);
  }
}

TEST(TSHA1Test, StateErrorsAndReuse) {
  TSHA1 sha;
  EXPECT_EQ(sha.AsString(), u"SHA-1");
  EXPECT_EQ(sha.BlockSize(), 64);
  EXPECT_EQ(sha.DigestSize(), 20);
  // Asking for the digest before Complete must raise; reaching the next line means that it did
  // not.
  try {
    (void)sha.HashValue();
    ADD_FAILURE() << "no exception";
  } catch (const platform::rtl::Exception& e) {
    EXPECT_EQ(e.Message(), u"Message digest not complete.");
  }
  sha.TransformString(u"abc");
  sha.Complete();
  EXPECT_TRUE(sha.Completed());
  try {
    sha.Transform("x", 1);
    ADD_FAILURE() << "no exception";
  } catch (const platform::rtl::Exception& e) {
    EXPECT_EQ(e.Message(), u"Message digest already complete.");
  }
  // Clear lifts the completed state. The digest below is that of a single "abc", so nothing of the
  // first run may remain in the object.
  sha.Clear();
  EXPECT_FALSE(sha.Completed());
  sha.TransformString(u"abc");
  sha.Complete();
  EXPECT_EQ(Hex(sha.HashValue()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha.HashValueBytes().size(), 20u);
}

class TBadDigest : public framework::TMessageDigest {
 public:
  TBadDigest(int32_t block, int32_t digest) : TMessageDigest(block, digest) {}
  String AsString() const override { return u""; }
};

TEST(TSHA1Test, SizesBelowOneAreRefused) {
  // Each row breaks one size and keeps the other valid, so the message shows which check refused
  // it. Zero is the nearest refused value.
  const std::tuple<int32_t, int32_t, String> cases[] = {
      {0, 20, u"TMessageDigest.CreateInternal: BlockSize <= 0."},
      {64, -1, u"TMessageDigest.CreateInternal: DigestSize <= 0."},
  };
  for (const auto& [block, digest, text] : cases) {
    try {
      TBadDigest bad(block, digest);
      ADD_FAILURE() << "no exception";
    } catch (const framework::EAssertionFailed& e) {
      EXPECT_EQ(e.Message(), text);
    }
  }
}

// 300 MiB: past the 2^28 bytes at which a 32-bit bit count wraps.
TEST(TSHA1Test, StreamBeyond256MiBEqualsSha1sum) {
  const String dir = platform::os::CreateUniqueTempDir(u"sha1");
  const String file = dir + u"big.bin";
  {
    // The block ends the stream's life before the file is read back below.
    platform::os::TFileStream out(file, platform::os::fmCreate);
    // 300 chunks of 1048576 bytes make 314572800 bytes, or 2516582400 bits, which is more than a
    // signed 32-bit count can hold (2147483647).
    std::vector<uint8_t> chunk(1 << 20);
    // The start value must not be zero: the shifts and XORs below would then yield zero forever.
    // Being fixed, it gives the same file in each run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int mib = 0; mib < 300; ++mib) {
      for (uint8_t& b : chunk) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x);
      }
      out.WriteBuffer(chunk.data(), static_cast<int32_t>(chunk.size()));
    }
  }
  std::string reference;
  const std::string command = "sha1sum '" + StringToUtf8(file) + "'";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[128] = {};
    // The line starts with the 40 hex digits, followed by the file name. The zeroed buffer of 128
    // bytes keeps the copy of 40 in bounds for a shorter line too. Without any output the
    // reference stays empty and the nettle branch below takes over.
    if (std::fgets(buf, sizeof buf, pipe)) reference.assign(buf, 40);
    pclose(pipe);
  }
  if (reference.size() != 40 || reference.find(' ') != std::string::npos) {
    // Without sha1sum: nettle's complete SHA-1 over the same file.
    platform::os::TFileStream in(file, platform::os::fmOpenRead);
    sha1_ctx ctx;
    sha1_init(&ctx);
    std::vector<uint8_t> buf(1 << 16);
    for (int32_t n; (n = in.Read(buf.data(), static_cast<int32_t>(buf.size()))) > 0;)
      sha1_update(&ctx, static_cast<size_t>(n), buf.data());
    uint8_t d[SHA1_DIGEST_SIZE];
    sha1_digest(&ctx, sizeof d, d);
    reference.clear();
    char hex[3];
    for (uint8_t b : d) {
      std::snprintf(hex, sizeof hex, "%02x", b);
      reference += hex;
    }
  }
  TSHA1 sha;
  {
    platform::os::TFileStream in(file, platform::os::fmOpenRead);
    sha.TransformStream(in);
  }
  sha.Complete();
  platform::os::DeleteTree(dir);
  EXPECT_EQ(Hex(sha.HashValue()), reference);
}

}  // namespace
