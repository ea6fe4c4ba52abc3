// Blowfish through the framework: published known answers for fixed and
// variable key lengths, identity and self test.

#include "engine/storage/crypto/QvlZyfblowfish.h"

#include <gtest/gtest.h>

#include "tests/engine/storage/crypto/CryptoTestUtil.h"

namespace engine {
namespace {

using crypto_test::Bytes;
using crypto_test::Hex;
using crypto_test::ToHex;

TEST(TZyf_blowfish, Identity) {
  TZyf_blowfish bf;
  EXPECT_EQ(bf.GetId(), 5);
  EXPECT_EQ(bf.GetAlgorithm(), u"Blowfish");
  // Key and block sizes are reported in bits, so 448 means at most 56 key bytes and 64 means one
  // 8-byte block.
  EXPECT_EQ(bf.GetMaxKeySize(), 448);
  EXPECT_EQ(bf.GetBlockSize(), 64);
  EXPECT_EQ(bf.CipherMode(), TZyf_ciphermode::cmCBC);
  EXPECT_TRUE(bf.SelfTest());
  EXPECT_FALSE(bf.Initialized());  // SelfTest leaves this object alone
}

TEST(TZyf_blowfish, PublishedEcbVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  // Each plain text is 16 hex digits, exactly one 8-byte block, so every answer depends on the key
  // and that block alone.
  const Case cases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
      // Variable key lengths: prefixes of F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677.
      {"f0", "fedcba9876543210", "f9ad597c49db005e"},
      {"f0e1", "fedcba9876543210", "e91d21c1d961a6d6"},
      {"f0e1d2", "fedcba9876543210", "e9c2b70a1bc65cf3"},
      {"f0e1d2c3", "fedcba9876543210", "be1e639408640f05"},
      {"f0e1d2c3b4a5968778695a4b", "fedcba9876543210", "9409da87a90f6bf2"},
      {"f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677", "fedcba9876543210",
       "05044b62fa52d080"},
  };
  for (const Case& c : cases) {
    const Bytes key = Hex(c.key);
    // A new object for each key keeps the schedule of one case out of the next.
    TZyf_blowfish bf;
    // Init takes the key length in bits: "f0e1d2" is 3 bytes and is passed as 24.
    bf.Init(key.data(), static_cast<uint32_t>(key.size() * 8), nullptr);
    Bytes block = Hex(c.plain);
    // Input and output are the same buffer. The decryption below therefore starts from the cipher
    // text left here and has to follow it.
    bf.EncryptECB(block.data(), block.data());
    EXPECT_EQ(ToHex(block), c.cipher) << c.key;
    bf.DecryptECB(block.data(), block.data());
    EXPECT_EQ(ToHex(block), c.plain) << c.key;
  }
}

TEST(TZyf_blowfish, OddKeyBitsUseWholeBytesOnly) {
  // 12 bits use one key byte: the same schedule as an 8-bit key.
  const Bytes key = Hex("f0e1");
  TZyf_blowfish a;
  TZyf_blowfish b;
  // 12 / 8 gives one whole byte, f0. The four spare bits would come from e1 and must not reach the
  // schedule.
  a.Init(key.data(), 12, nullptr);
  b.Init(key.data(), 8, nullptr);
  Bytes x = Hex("fedcba9876543210");
  Bytes y = x;
  a.EncryptECB(x.data(), x.data());
  b.EncryptECB(y.data(), y.data());
  EXPECT_EQ(x, y);
  // The fixed value is the answer for the one-byte key f0 in PublishedEcbVectors. Without it the
  // test would also pass if both objects were wrong in the same way.
  EXPECT_EQ(ToHex(x), "f9ad597c49db005e");
}

}  // namespace
}  // namespace engine
