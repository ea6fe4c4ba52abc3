// Block-cipher modes through Blowfish and Rijndael: published mode vectors,
// the partial-block tail rule, round trips of every length, the initial
// vector and counter rules, state errors, key sizes, string and stream forms.

#include "engine/storage/crypto/QvlZyfblockciphers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/storage/crypto/QvlZyfblowfish.h"
#include "engine/storage/crypto/QvlZyfmd5.h"
#include "engine/storage/crypto/QvlZyfrijndael.h"
#include "tests/engine/storage/crypto/CryptoTestUtil.h"

namespace engine {
namespace {

using crypto_test::Bytes;
using crypto_test::Hex;
using crypto_test::ToHex;
using M = TZyf_ciphermode;

using ModeFn = void (TZyf_blockcipher::*)(const void*, void*, uint32_t);

// Ties a mode value to the pair of methods that implement it directly, so a test can compare a
// direct call with Encrypt and Decrypt after SetCipherMode. The three members of a row must name
// the same mode.
struct ModeCase {
  const char* name;
  M mode;
  ModeFn encrypt;
  ModeFn decrypt;
};

const ModeCase kModes[] = {
    {"CBC", M::cmCBC, &TZyf_blockcipher::EncryptCBC, &TZyf_blockcipher::DecryptCBC},
    {"CFB8", M::cmCFB8bit, &TZyf_blockcipher::EncryptCFB8bit, &TZyf_blockcipher::DecryptCFB8bit},
    {"CFBblock", M::cmCFBblock, &TZyf_blockcipher::EncryptCFBblock,
     &TZyf_blockcipher::DecryptCFBblock},
    {"OFB", M::cmOFB, &TZyf_blockcipher::EncryptOFB, &TZyf_blockcipher::DecryptOFB},
    {"CTR", M::cmCTR, &TZyf_blockcipher::EncryptCTR, &TZyf_blockcipher::DecryptCTR},
};

// Holds a factory and not an instance, so that a test starts from a fresh, uninitialised cipher
// and no key or chaining state leaks from one test to another.
struct CipherCase {
  const char* name;
  std::function<std::unique_ptr<TZyf_blockcipher>()> make;
};

// The order matters: InvalidKeySizesRaise picks its cipher by index, 0 for Blowfish and 1 for
// Rijndael.
const CipherCase kCiphers[] = {
    {"Blowfish", [] { return std::make_unique<TZyf_blowfish>(); }},
    {"Rijndael", [] { return std::make_unique<TZyf_rijndael>(); }},
};

const Bytes kKey128 = Hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv = Hex("000102030405060708090a0b0c0d0e0f");
// 64 bytes, which is four Rijndael blocks. Tests with shorter inputs take a prefix of it.
const Bytes kPlain64 = Hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

// Init receives bare pointers and a key size in bits, so the iv passed here must hold a full
// 16-byte block.
std::unique_ptr<TZyf_rijndael> Aes(const Bytes& iv) {
  auto aes = std::make_unique<TZyf_rijndael>();
  aes->Init(kKey128.data(), 128, iv.data());
  return aes;
}

// Runs one mode method out of place. It does not call Reset, so the chaining value left by one
// call is the start of the next; callers that want to begin again from the initial vector must
// reset first.
Bytes Apply(TZyf_blockcipher& c, ModeFn fn, const Bytes& in) {
  Bytes out(in.size());
  (c.*fn)(in.data(), out.data(), static_cast<uint32_t>(in.size()));
  return out;
}

TEST(BlockCipherModes, AesPublishedModeVectors) {
  struct Case {
    const char* name;
    ModeFn encrypt;
    ModeFn decrypt;
    const char* iv;
    // Counted in bytes. A value of 18 means one full block plus a 2-byte tail.
    size_t length;
    const char* cipher;
  };
  const Case cases[] = {
      {"CBC", &TZyf_blockcipher::EncryptCBC, &TZyf_blockcipher::DecryptCBC,
       "000102030405060708090a0b0c0d0e0f", 64,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"CFBblock", &TZyf_blockcipher::EncryptCFBblock, &TZyf_blockcipher::DecryptCFBblock,
       "000102030405060708090a0b0c0d0e0f", 64,
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
       "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
      {"OFB", &TZyf_blockcipher::EncryptOFB, &TZyf_blockcipher::DecryptOFB,
       "000102030405060708090a0b0c0d0e0f", 64,
       "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
       "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
      {"CTR", &TZyf_blockcipher::EncryptCTR, &TZyf_blockcipher::DecryptCTR,
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", 64,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"CFB8", &TZyf_blockcipher::EncryptCFB8bit, &TZyf_blockcipher::DecryptCFB8bit,
       "000102030405060708090a0b0c0d0e0f", 18, "3b79424c9c0dd436bace9e0ed4586a4f32b9"},
      // The tail rule: the 2 bytes after the first block are XORed with E(C1).
      {"CBC tail", &TZyf_blockcipher::EncryptCBC, &TZyf_blockcipher::DecryptCBC,
       "000102030405060708090a0b0c0d0e0f", 18, "7649abac8119b246cee98e9b12e9197d58d8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes plain(kPlain64.begin(), kPlain64.begin() + static_cast<long>(c.length));
    const auto aes = Aes(Hex(c.iv));
    EXPECT_EQ(ToHex(Apply(*aes, c.encrypt, plain)), c.cipher);
    // Encryption has moved the chaining value on. Decryption has to start from the same initial
    // vector, or at least its first block would come out wrong.
    aes->Reset();
    EXPECT_EQ(ToHex(Apply(*aes, c.decrypt, Hex(c.cipher))), ToHex(plain));
  }
}

TEST(BlockCipherModes, BlowfishPublishedCbcVector) {
  TZyf_blowfish bf;
  const Bytes key = Hex("0123456789ABCDEFF0E1D2C3B4A59687");
  const Bytes iv = Hex("FEDCBA9876543210");
  bf.Init(key.data(), 128, iv.data());
  Bytes plain(32, 0);
  const char text[] = "7654321 Now is the time for ";
  // The text has 28 characters and sizeof adds the terminator, so 29 bytes are copied. The 3 zeros
  // left from the initialisation fill the buffer to 32 bytes, four whole Blowfish blocks, and the
  // tail rule does not come into play.
  std::memcpy(plain.data(), text, sizeof text);
  EXPECT_EQ(ToHex(Apply(bf, &TZyf_blockcipher::EncryptCBC, plain)),
            "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc");
}

TEST(BlockCipherModes, BlowfishCbcOf20BytesHasTwoBlocksAndAFourByteTail) {
  TZyf_blowfish bf;
  const Bytes key = crypto_test::Sample(16, 7);
  bf.Init(key.data(), 128, nullptr);
  const Bytes plain = crypto_test::Sample(20, 9);
  const Bytes cipher = Apply(bf, &TZyf_blockcipher::EncryptCBC, plain);

  // Expected by the definition, from single-block ECB calls.
  uint8_t cv[8];
  // No vector was given to Init, so the starting value has to be asked for. Reset must come before
  // GetIV, because the encryption above left a later chaining value in its place.
  bf.Reset();
  bf.GetIV(cv);
  Bytes expected(20);
  for (int b = 0; b < 2; ++b) {
    uint8_t block[8];
    for (int i = 0; i < 8; ++i) block[i] = plain[b * 8 + i] ^ cv[i];
    // The result goes straight into cv, which makes it both the cipher block stored below and the
    // chaining value for the next round.
    bf.EncryptECB(block, cv);
    std::memcpy(expected.data() + b * 8, cv, 8);
  }
  // cv holds the second cipher block here. Encrypting it once more gives the mask for the tail,
  // and its first 4 bytes are XORed with plain bytes 16 to 19.
  bf.EncryptECB(cv, cv);
  for (int i = 0; i < 4; ++i) expected[16 + i] = plain[16 + i] ^ cv[i];
  EXPECT_EQ(ToHex(cipher), ToHex(expected));

  bf.Reset();
  EXPECT_EQ(ToHex(Apply(bf, &TZyf_blockcipher::DecryptCBC, cipher)), ToHex(plain));
}

// Every mode of both ciphers restores buffers of every length 0..100, out of
// place and in place, and through Encrypt / Decrypt with CipherMode set.
TEST(BlockCipherModes, RoundTripEveryLengthUpTo100) {
  for (const CipherCase& cc : kCiphers) {
    for (const ModeCase& mc : kModes) {
      SCOPED_TRACE(std::string(cc.name) + " " + mc.name);
      auto c = cc.make();
      const Bytes key = crypto_test::Sample(16, 3);
      c->Init(key.data(), 128, nullptr);
      // With 8-byte and 16-byte blocks, this range covers the empty buffer, buffers shorter than a
      // block, exact multiples and every possible tail length of both ciphers.
      for (uint32_t n = 0; n <= 100; ++n) {
        // The seed changes with the length, so a buffer is not merely a prefix of the next one.
        const Bytes plain = crypto_test::Sample(n, n + 11);
        c->Reset();
        const Bytes cipher = Apply(*c, mc.encrypt, plain);
        // Very short buffers are left out: an empty one equals its ciphertext by definition, and a
        // single byte can match by chance about once in 256 keys or inputs.
        if (n >= 4) {
          EXPECT_NE(cipher, plain) << n;
        }
        c->Reset();
        // A fatal check, so the first bad length ends the test instead of repeating the failure
        // for the lengths after it.
        ASSERT_EQ(Apply(*c, mc.decrypt, cipher), plain) << "length " << n;

        // Input and output are now the same memory. A mode that needs an input block after writing
        // its output must save it first; CBC decryption, for instance, uses the cipher block it
        // has just overwritten as the next chaining value.
        Bytes inPlace = plain;
        c->Reset();
        ((*c).*mc.encrypt)(inPlace.data(), inPlace.data(), n);
        ASSERT_EQ(inPlace, cipher) << "in place, length " << n;
        c->Reset();
        ((*c).*mc.decrypt)(inPlace.data(), inPlace.data(), n);
        ASSERT_EQ(inPlace, plain) << "in place, length " << n;

        // From here on the general Encrypt and Decrypt have to choose the same algorithm as the
        // direct methods, so the output is compared with the ciphertext already obtained and not
        // just round-tripped.
        c->SetCipherMode(mc.mode);
        Bytes viaMode(n);
        c->Reset();
        c->Encrypt(plain.data(), viaMode.data(), n);
        ASSERT_EQ(viaMode, cipher) << "Encrypt, length " << n;
        c->Reset();
        c->Decrypt(cipher.data(), viaMode.data(), n);
        ASSERT_EQ(viaMode, plain) << "Decrypt, length " << n;
      }
    }
  }
}

// Encrypting in pieces of whole blocks continues the chain exactly.
TEST(BlockCipherModes, ChainContinuesAcrossCalls) {
  for (const CipherCase& cc : kCiphers) {
    for (const ModeCase& mc : kModes) {
      SCOPED_TRACE(std::string(cc.name) + " " + mc.name);
      auto c = cc.make();
      const Bytes key = crypto_test::Sample(16, 5);
      c->Init(key.data(), 128, nullptr);
      const Bytes plain = crypto_test::Sample(64, 2);
      const Bytes whole = Apply(*c, mc.encrypt, plain);
      c->Reset();
      // The split at 16 falls on a block boundary for both ciphers, after two Blowfish blocks or
      // one Rijndael block. A split inside a block would not have to match: in CTR mode, for
      // example, a partial block uses up a whole counter step.
      Bytes pieces(64);
      ((*c).*mc.encrypt)(plain.data(), pieces.data(), 16);
      ((*c).*mc.encrypt)(plain.data() + 16, pieces.data() + 16, 48);
      EXPECT_EQ(pieces, whole);
    }
  }
}

TEST(BlockCipherModes, ResetMakesTheNextEncryptionRepeat) {
  for (const CipherCase& cc : kCiphers) {
    auto c = cc.make();
    c->Init(kKey128.data(), 128, nullptr);
    // 40 bytes are five whole Blowfish blocks, but two Rijndael blocks and an 8-byte tail, so the
    // repeat is checked with and without a tail.
    const Bytes plain = crypto_test::Sample(40);
    const Bytes first = Apply(*c, &TZyf_blockcipher::EncryptCBC, plain);
    // There is no Reset before this call, so it starts from the chaining value left by the first
    // one and the same plaintext must give different output.
    const Bytes continued = Apply(*c, &TZyf_blockcipher::EncryptCBC, plain);
    EXPECT_NE(continued, first) << cc.name;
    c->Reset();
    EXPECT_EQ(Apply(*c, &TZyf_blockcipher::EncryptCBC, plain), first) << cc.name;
  }
}

TEST(BlockCipherModes, MissingInitialVectorIsTheEncryptedZeroBlock) {
  for (const CipherCase& cc : kCiphers) {
    auto c = cc.make();
    c->Init(kKey128.data(), 128, nullptr);
    // GetBlockSize counts bits, so it gives 8 bytes for Blowfish and 16 for Rijndael.
    const size_t n = static_cast<size_t>(c->GetBlockSize() / 8);
    Bytes zero(n, 0);
    Bytes encryptedZero(n);
    Bytes iv(n);
    // The expected vector comes from the key alone. Ciphers set up with the same key and no vector
    // therefore start alike, which other tests here rely on when they compare two instances.
    c->EncryptECB(zero.data(), encryptedZero.data());
    c->GetIV(iv.data());
    EXPECT_EQ(iv, encryptedZero) << cc.name;
  }
}

TEST(BlockCipherModes, SetIvCopiesAndResets) {
  auto aes = Aes(kIv);
  const Bytes block = crypto_test::Sample(16);
  Bytes out(16);
  aes->EncryptCBC(block.data(), out.data(), 16);
  Bytes cv(16);
  aes->GetIV(cv.data());
  EXPECT_EQ(cv, out);  // the chaining value is the last cipher block
  const Bytes newIv = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  aes->SetIV(newIv.data());
  // Read back with no Reset in between: SetIV itself must replace the chaining value left by the
  // encryption above.
  aes->GetIV(cv.data());
  EXPECT_EQ(cv, newIv);
}

TEST(BlockCipherModes, CounterIsBigEndianWithCarry) {
  struct Case {
    const char* iv;
    uint32_t bytes;
    const char* after;
  };
  // One step turns fe into ff. From ffff the carry runs through two bytes and gives 010000. 17
  // bytes need a second counter block, so the counter ends one higher, at 010001. A counter of all
  // ff bytes wraps to zero without an error.
  const Case cases[] = {
      {"000000000000000000000000000000fe", 16, "000000000000000000000000000000ff"},
      {"0000000000000000000000000000ffff", 16, "00000000000000000000000000010000"},
      {"0000000000000000000000000000ffff", 17, "00000000000000000000000000010001"},
      {"ffffffffffffffffffffffffffffffff", 16, "00000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    auto aes = Aes(Hex(c.iv));
    const Bytes plain(c.bytes, 0);
    // The output is dropped on purpose; what counts is the counter that GetIV returns afterwards.
    Apply(*aes, &TZyf_blockcipher::EncryptCTR, plain);
    Bytes cv(16);
    aes->GetIV(cv.data());
    EXPECT_EQ(ToHex(cv), c.after) << c.iv << " " << c.bytes;
  }
}

TEST(BlockCipherModes, OperationsOnAnUninitialisedCipherRaise) {
  for (const CipherCase& cc : kCiphers) {
    auto c = cc.make();
    uint8_t buf[16] = {};
    // Built once and run in both passes, as the lambdas hold c by reference. The CBC encryption
    // with size 0 shows that the state check must come before any shortcut for empty input.
    const std::function<void()> ops[] = {
        [&] { c->SetIV(buf); },
        [&] { c->GetIV(buf); },
        [&] { c->Reset(); },
        [&] { c->EncryptECB(buf, buf); },
        [&] { c->DecryptECB(buf, buf); },
        [&] { c->Encrypt(buf, buf, 16); },
        [&] { c->Decrypt(buf, buf, 16); },
        [&] { c->EncryptCBC(buf, buf, 0); },
        [&] { c->DecryptCBC(buf, buf, 16); },
        [&] { c->EncryptCFB8bit(buf, buf, 16); },
        [&] { c->DecryptCFB8bit(buf, buf, 16); },
        [&] { c->EncryptCFBblock(buf, buf, 16); },
        [&] { c->DecryptCFBblock(buf, buf, 16); },
        [&] { c->EncryptOFB(buf, buf, 16); },
        [&] { c->DecryptOFB(buf, buf, 16); },
        [&] { c->EncryptCTR(buf, buf, 16); },
        [&] { c->DecryptCTR(buf, buf, 16); },
    };
    for (int pass = 0; pass < 2; ++pass) {
      // Pass 0: never initialised; pass 1: initialised and then burnt.
      if (pass == 1) {
        // Burn must take the cipher back to a state in which the same operations are refused with
        // the same message as before the first Init.
        c->Init(kKey128.data(), 128, nullptr);
        c->Burn();
        EXPECT_FALSE(c->Initialized());
      }
      // Each operation has its own try block, so one that fails to raise is reported by its index
      // and the rest still run.
      for (size_t i = 0; i < std::size(ops); ++i) {
        try {
          ops[i]();
          ADD_FAILURE() << cc.name << " operation " << i << " did not raise";
        } catch (const EZyf_blockcipher& e) {
          EXPECT_EQ(e.Message(), u"Cipher not initialized") << cc.name << " operation " << i;
        }
      }
    }
  }
}

TEST(BlockCipherModes, InvalidKeySizesRaise) {
  struct Case {
    int cipher;  // index into kCiphers
    uint32_t bits;
    bool valid;
  };
  // Sizes are in bits. The accepted ones are multiples of 4 up to 448 for Blowfish and 256 for
  // Rijndael, so 452 and 260 are one step too far and 6 fits neither. The lower limits differ: 4
  // bits are refused by Blowfish but accepted by Rijndael.
  const Case cases[] = {
      {0, 0, false},   {0, 6, false},   {0, 512, false}, {0, 452, false}, {0, 4, false},
      {0, 8, true},    {0, 12, true},   {0, 448, true},  {1, 0, false},   {1, 6, false},
      {1, 260, false}, {1, 512, false}, {1, 4, true},    {1, 256, true},  {1, 132, true},
  };
  // 64 bytes cover the largest size in the table, 512 bits, so the pointer stays valid for the
  // whole stated length even in the refused cases.
  const Bytes key(64, 0x5A);
  for (const Case& c : cases) {
    auto cipher = kCiphers[c.cipher].make();
    SCOPED_TRACE(std::string(kCiphers[c.cipher].name) + " " + std::to_string(c.bits));
    if (c.valid) {
      EXPECT_NO_THROW(cipher->Init(key.data(), c.bits, nullptr));
      EXPECT_TRUE(cipher->Initialized());
    } else {
      try {
        cipher->Init(key.data(), c.bits, nullptr);
        ADD_FAILURE() << "no exception";
      } catch (const EZyf_cipher& e) {
        EXPECT_EQ(e.Message(), u"Invalid key size");
      }
      // A refused key must not leave a new cipher half set up; it still counts as uninitialised.
      EXPECT_FALSE(cipher->Initialized());
    }
  }
}

TEST(BlockCipherModes, ReinitBurnsTheOldKey) {
  TZyf_rijndael aes;
  const Bytes other(16, 0x33);
  aes.Init(other.data(), 128, nullptr);
  // Init on a cipher that already has a key must replace key, vector and chaining value
  // completely. Anything left of the first key would change the result, which has to equal the
  // first block of the published CBC vector.
  aes.Init(kKey128.data(), 128, kIv.data());
  EXPECT_EQ(ToHex(Apply(aes, &TZyf_blockcipher::EncryptCBC, Bytes(kPlain64.begin(), kPlain64.begin() + 16))),
            "7649abac8119b246cee98e9b12e9197d");
}

// The string forms use 8-bit CFB whatever the mode, carried as Base64.
TEST(BlockCipherModes, StringFormsUseCfb8AndBase64) {
  auto aes = Aes(kIv);
  // Set to a mode other than 8-bit CFB, so the expected strings would not match if the string
  // forms followed CipherMode.
  aes->SetCipherMode(M::cmCTR);
  // 13 bytes go in and 13 come out, since 8-bit CFB needs no padding. Base64 turns them into five
  // groups, the last holding one byte, hence the two equals signs.
  EXPECT_EQ(aes->EncryptString(AnsiString("Hello, world!")), "GL1oJTEdixPE+L2CQQ==");
  aes->Reset();
  EXPECT_EQ(aes->DecryptString(AnsiString("GL1oJTEdixPE+L2CQQ==")), "Hello, world!");
  aes->Reset();
  // The wide form encrypts UTF-16 code units. These 7 units are 14 bytes, so the last Base64 group
  // holds two bytes and ends in a single equals sign.
  EXPECT_EQ(aes->EncryptString(String(u"Hell\u00f6 \u20ac")), u"GNjQlZHPIjZ1n8PBx7s=");
  aes->Reset();
  EXPECT_EQ(aes->DecryptString(String(u"GNjQlZHPIjZ1n8PBx7s=")), u"Hell\u00f6 \u20ac");
  aes->Reset();
  EXPECT_EQ(aes->EncryptString(AnsiString()), "");
  EXPECT_EQ(aes->DecryptString(String()), u"");
  // Text that is not Base64 decodes to something without crashing.
  EXPECT_NO_THROW(aes->DecryptString(AnsiString("\x80\xff!?abc")));
  EXPECT_NO_THROW(aes->DecryptString(String(u"\u4e2d\u6587=====")));
}

// A cipher without blocks whose transform is the identity shows the plain
// Base64 of the base class's string forms.
class TIdentityCipher : public TZyf_cipher {
 public:
  int32_t GetId() const override { return 0; }
  String GetAlgorithm() const override { return u"Identity"; }
  int32_t GetMaxKeySize() const override { return 64; }
  bool SelfTest() const override { return true; }
  void Reset() override {}
  void Encrypt(const void* in, void* out, uint32_t size) override {
    // With size 0 the pointers may be null, which memmove does not allow even for no bytes.
    // memmove, unlike memcpy, also permits in and out to be the same buffer.
    if (size > 0) std::memmove(out, in, size);
  }
  void Decrypt(const void* in, void* out, uint32_t size) override {
    if (size > 0) std::memmove(out, in, size);
  }
};

TEST(CipherBase, StringFormsAreBase64OfTheTransformedBytes) {
  TIdentityCipher c;
  struct Case {
    const char* plain;
    const char* base64;
  };
  // The lengths cover the possible endings of Base64: one byte left over gives two equals signs,
  // two give one, and none gives no padding. The 16-byte text does the same after several full
  // groups.
  const Case cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
                        {"any carnal pleas", "YW55IGNhcm5hbCBwbGVhcw=="}};
  for (const Case& k : cases) {
    EXPECT_EQ(c.EncryptString(AnsiString(k.plain)), k.base64);
    EXPECT_EQ(c.DecryptString(AnsiString(k.base64)), k.plain);
  }
  // The code unit is stored low byte first, so "a" becomes the bytes 61 00 and encodes as YQA=
  // instead of YQ==.
  EXPECT_EQ(c.EncryptString(String(u"a")), u"YQA=");
  EXPECT_EQ(c.DecryptString(String(u"YQA=")), u"a");
  // A trailing incomplete group is ignored; an odd byte count drops the last byte.
  EXPECT_EQ(c.DecryptString(AnsiString("YWJjZA")), "abc");
  // Decodes to 61 62 63. The first two bytes form the code unit 6261, low byte first, and the 63
  // has no partner.
  EXPECT_EQ(c.DecryptString(String(u"YWJj")), u"\u6261");
}

TEST(CipherBase, InitStrKeysWithTheDigest) {
  for (const CipherCase& cc : kCiphers) {
    auto viaStr = cc.make();
    auto viaDigest = cc.make();
    viaStr->InitStr(AnsiString("abc"), &ZyfHashClass<TZyf_md5>);
    // The MD5 digest of "abc". Its 16 bytes are used directly as a 128-bit key, which is what
    // InitStr has to arrive at by itself.
    const Bytes digest = Hex("900150983cd24fb0d6963f7d28e17f72");
    viaDigest->Init(digest.data(), 128, nullptr);
    // 33 bytes leave a 1-byte tail with either block size, so the comparison covers whole blocks
    // and the tail.
    const Bytes plain = crypto_test::Sample(33);
    EXPECT_EQ(Apply(*viaStr, &TZyf_blockcipher::EncryptCBC, plain),
              Apply(*viaDigest, &TZyf_blockcipher::EncryptCBC, plain))
        << cc.name;

    // The wide form hashes UTF-16 code units: "ab" is 61 00 62 00.
    viaStr->InitStr(String(u"ab"), &ZyfHashClass<TZyf_md5>);
    // The length is given explicitly because the text contains zero bytes; read as a C string it
    // would end after the first letter. Both ciphers are keyed a second time here without a Burn
    // in between.
    viaDigest->InitStr(AnsiString("a\0b\0", 4), &ZyfHashClass<TZyf_md5>);
    EXPECT_EQ(Apply(*viaStr, &TZyf_blockcipher::EncryptCBC, plain),
              Apply(*viaDigest, &TZyf_blockcipher::EncryptCBC, plain))
        << cc.name;
  }
}

// A 512-bit "hash" whose digest is the bytes 0, 1, 2, ...; Init can be made
// to fail.
class TWideHash : public TZyf_hash {
 public:
  // Static because InitStr is given only a class reference and the test has no hash object to set
  // it on. It is shared by all tests in the program, so a test that sets it must clear it again.
  static inline bool failInit = false;
  int32_t GetId() const override { return 99; }
  String GetAlgorithm() const override { return u"Wide"; }
  int32_t GetHashSize() const override { return 512; }
  bool SelfTest() const override { return true; }
  void Init() override {
    if (failInit) throw EZyf_hash(u"boom");
    fInitialized = true;
  }
  void Final(void* digest) override {
    // Writes the full 64 bytes that GetHashSize announces, so the caller's buffer must be that
    // large even if it goes on to use fewer.
    for (int i = 0; i < 64; ++i) static_cast<uint8_t*>(digest)[i] = static_cast<uint8_t>(i);
    fInitialized = false;
  }
  void Burn() noexcept override { fInitialized = false; }
  // The input is ignored, so the digest, and with it the key, is the same for any passphrase.
  void Update(const void*, uint32_t) override {}
};

TEST(CipherBase, InitStrCutsTheDigestToTheMaximumKeySize) {
  TWideHash::failInit = false;
  TZyf_rijndael viaStr;
  viaStr.InitStr(AnsiString("x"), &ZyfHashClass<TWideHash>);
  // 14 rounds belong to a 256-bit key, which shows that the 512-bit digest was cut to the maximum
  // size and not refused.
  EXPECT_EQ(viaStr.Rounds(), 14);
  TZyf_rijndael direct;
  uint8_t key[32];
  // The first 32 digest bytes. Matching ciphertext below proves that the cut keeps the start of
  // the digest and drops the end.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  direct.Init(key, 256, nullptr);
  const Bytes plain = crypto_test::Sample(16);
  EXPECT_EQ(Apply(viaStr, &TZyf_blockcipher::EncryptCBC, plain),
            Apply(direct, &TZyf_blockcipher::EncryptCBC, plain));
}

TEST(CipherBase, InitStrFailureRaisesTheDigestMessage) {
  TWideHash::failInit = true;
  TZyf_blowfish bf;
  try {
    bf.InitStr(AnsiString("x"), &ZyfHashClass<TWideHash>);
    ADD_FAILURE() << "no exception";
  } catch (const EZyf_cipher& e) {
    // The hash fails with its own exception type and the text "boom". The caller must see neither,
    // but a cipher exception with this fixed message.
    EXPECT_EQ(e.Message(), u"Unable to allocate sufficient memory for hash digest");
  }
  // Cleared before the next check, so that the null class is the only cause of the exception
  // there, and so that later tests get a working hash.
  TWideHash::failInit = false;
  EXPECT_THROW(bf.InitStr(AnsiString("x"), nullptr), EZyf_cipher);
}

// A memory stream for the tests. Reads advance FPos from the start, while writes append to the end
// and leave FPos alone, so one object serves best as either a source or a target.
class TVectorStream : public platform::rtl::TStream {
 public:
  explicit TVectorStream(Bytes data = {}, int32_t maxRead = 1 << 30)
      : FData(std::move(data)), FMaxRead(maxRead) {}
  int32_t Read(void* buffer, int32_t count) override {
    // The smallest of the request, the bytes left and the read limit. FPos grows only by this
    // amount, so it can't pass the end and the subtraction can't wrap. At the end of the data the
    // result is 0.
    const auto n = static_cast<int32_t>(
        std::min<size_t>({size_t(count), FData.size() - FPos, size_t(FMaxRead)}));
    std::memcpy(buffer, FData.data() + FPos, size_t(n));
    FPos += size_t(n);
    return n;
  }
  int32_t Write(const void* buffer, int32_t count) override {
    const auto* p = static_cast<const uint8_t*>(buffer);
    FData.insert(FData.end(), p, p + count);
    return count;
  }
  // Ignores its arguments and reports the read position without moving it. A stream can't be
  // rewound, which is why the test below builds a new one for each direction.
  int64_t Seek(int64_t, platform::rtl::TSeekOrigin) override { return int64_t(FPos); }
  const Bytes& Data() const { return FData; }

 private:
  Bytes FData;
  size_t FPos = 0;
  int32_t FMaxRead;
};

TEST(CipherBase, StreamsTransformChunksAndReportBytesRead) {
  const Bytes plain = crypto_test::Sample(20000);
  auto aes = Aes(kIv);
  aes->SetCipherMode(M::cmCFBblock);
  // Encrypting everything in one call gives the reference. The stream form must match it however
  // it divides the data, so the chaining value has to carry over from chunk to chunk.
  const Bytes whole = Apply(*aes, &TZyf_blockcipher::EncryptCFBblock, plain);

  aes->Reset();
  TVectorStream in(plain);
  TVectorStream out;
  // The request is larger than the source, so the stream ends first and the result is the 20000
  // bytes read, not the 50000 asked for.
  EXPECT_EQ(aes->EncryptStream(in, out, 50000), 20000u);
  EXPECT_EQ(out.Data(), whole);

  aes->Reset();
  TVectorStream back(whole);
  TVectorStream restored;
  // Here the limit ends the work before the data does. 12345 is 771 blocks of 16 plus 9 bytes, so
  // it also stops inside a block. A CFB byte depends on no later ciphertext, so the result is
  // still an exact prefix of the plaintext.
  EXPECT_EQ(aes->DecryptStream(back, restored, 12345), 12345u);
  EXPECT_EQ(restored.Data(), Bytes(plain.begin(), plain.begin() + 12345));
}

}  // namespace
}  // namespace engine
