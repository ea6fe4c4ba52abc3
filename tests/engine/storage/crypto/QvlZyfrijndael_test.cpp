// Rijndael (AES) through the framework: the published examples for the three
// key lengths, rounds by key size, zero padding of short keys, self test.

#include "engine/storage/crypto/QvlZyfrijndael.h"

#include <gtest/gtest.h>

#include "tests/engine/storage/crypto/CryptoTestUtil.h"

namespace engine {
namespace {

using crypto_test::Bytes;
using crypto_test::Hex;
using crypto_test::ToHex;

TEST(TZyf_rijndael, Identity) {
  TZyf_rijndael aes;
  EXPECT_EQ(aes.GetId(), 9);
  EXPECT_EQ(aes.GetAlgorithm(), u"Rijndael");
  // Both sizes are in bits: keys of up to 32 bytes and blocks of 16 bytes.
  EXPECT_EQ(aes.GetMaxKeySize(), 256);
  EXPECT_EQ(aes.GetBlockSize(), 128);
  // This is the mode of a new object. The tests below call the ECB methods directly, so they do
  // not depend on it.
  EXPECT_EQ(aes.CipherMode(), TZyf_ciphermode::cmCBC);
  EXPECT_TRUE(aes.SelfTest());
  EXPECT_FALSE(aes.Initialized());
}

TEST(TZyf_rijndael, PublishedExamples) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  // The keys are 16, 16, 24 and 32 bytes long. The last three entries share one plain text, so
  // only the key and its length make their answers differ.
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const Case& c : cases) {
    const Bytes key = Hex(c.key);
    TZyf_rijndael aes;
    aes.Init(key.data(), static_cast<uint32_t>(key.size() * 8), nullptr);
    Bytes block = Hex(c.plain);
    aes.EncryptECB(block.data(), block.data());
    EXPECT_EQ(ToHex(block), c.cipher) << c.key;
    // Decrypts the cipher text just written to the same buffer, which must bring back the plain
    // text.
    aes.DecryptECB(block.data(), block.data());
    EXPECT_EQ(ToHex(block), c.plain) << c.key;
  }
}

TEST(TZyf_rijndael, RoundsFollowTheKeySize) {
  struct Case {
    uint32_t bits;
    int32_t rounds;
  };
  // The cases sit on both sides of each step. 132 bits are still 16 whole bytes and keep 10
  // rounds; 136 bits are 17 bytes and move up to 12. In the same way 196 bits stay at 12 and 200
  // bits go to 14. Even 4 bits, less than one byte, get 10 rounds.
  const Case cases[] = {{4, 10},   {128, 10}, {132, 10}, {136, 12},
                        {192, 12}, {196, 12}, {200, 14}, {256, 14}};
  // 32 bytes cover the longest case, 256 bits.
  const Bytes key(32, 0xA5);
  for (const Case& c : cases) {
    TZyf_rijndael aes;
    aes.Init(key.data(), c.bits, nullptr);
    EXPECT_EQ(aes.Rounds(), c.rounds) << c.bits;
  }
}

TEST(TZyf_rijndael, ShortKeysAreZeroPadded) {
  struct Case {
    uint32_t bits;
    uint32_t paddedBits;
  };
  const Case cases[] = {{8, 128}, {64, 128}, {132, 128}, {160, 192}, {232, 256}};
  const Bytes key = crypto_test::Sample(32, 4);
  for (const Case& c : cases) {
    // Builds by hand the key that Init should form. For 160 bits that is 20 key bytes and 4 zeros,
    // used as a 192-bit key; for 132 bits it is 16 bytes with the 4 spare bits dropped and nothing
    // to pad.
    Bytes padded(c.paddedBits / 8, 0);
    std::copy(key.begin(), key.begin() + c.bits / 8, padded.begin());
    TZyf_rijndael shortKey;
    TZyf_rijndael fullKey;
    // The buffer holds further sample bytes after the first c.bits. Equal output below shows that
    // they are not used in place of the zeros.
    shortKey.Init(key.data(), c.bits, nullptr);
    fullKey.Init(padded.data(), c.paddedBits, nullptr);
    Bytes x = Hex("00112233445566778899aabbccddeeff");
    Bytes y = x;
    shortKey.EncryptECB(x.data(), x.data());
    fullKey.EncryptECB(y.data(), y.data());
    EXPECT_EQ(x, y) << c.bits;
  }
}

}  // namespace
}  // namespace engine
