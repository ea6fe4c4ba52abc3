// Table encryption: pinned tiles per method, the cryptor's rules, the
// correctness check between encryption objects, the fast scrambler, the key
// hash and stored-password scrambling.

#include "engine/storage/crypto/mkCrypt.h"

#include <gtest/gtest.h>

#include "tests/engine/storage/crypto/CryptoTestUtil.h"

namespace engine {
namespace {

using crypto_test::Bytes;
using crypto_test::Hex;
using crypto_test::ToHex;
using EM = TmkEncryptionMethod;

// A whole number of cipher blocks: 1024 of 16 bytes for Rijndael and 2048 of 8 bytes for Blowfish.
// Odd lengths have their own test.
constexpr size_t kTile = 8192;

// The plain tile the fixtures were made from (see make_fixtures.py).
Bytes PlainTile() {
  Bytes tile(kTile, 0);
  // The product alone would repeat every 256 bytes; the shifted term adds one for each 128 bytes,
  // so byte 0 is 0 but byte 256 is 2. The last 2192 bytes stay zero, which gives the tile a long
  // uniform tail. The fixtures depend on this formula, so any change here calls for new ones.
  for (size_t i = 0; i < 6000; ++i) tile[i] = static_cast<uint8_t>(i * 37 + (i >> 7));
  return tile;
}

// Returns null when the key does not suit the method. The caller owns the result, which outlives
// the local cryptor and so has to work without it.
std::unique_ptr<TQvlEncryption> Make(EM method, const String& key) {
  TmkCryptor cryptor;
  cryptor.SetEncryptionMethod(method);
  cryptor.SetKey(key);
  return cryptor.CreateEncryption();
}

struct TileCase {
  EM method;
  const char16_t* key;
};

// One entry for each method, each with a key it accepts: emClassic1 needs a number after the ";",
// emClassic5 takes text there. The last two keys contain characters outside ASCII, one of them
// above 0xFF, so the fixtures also pin how wide characters enter the key.
const TileCase kTileCases[] = {
    {EM::emNone, u""},
    {EM::emProtection, u"Secret"},
    {EM::emClassic1, u"Secret;123456789"},
    {EM::emClassic5, u"Secret;Hello world"},
    {EM::emFast, u"Fast pass phrase"},
    {EM::emBlowfish, u"Blowfish pass phrase \u00fc\u20ac"},
    {EM::emRijndael, u"Rijndael pass phrase \u00fc\u20ac"},
};

TEST(TableEncryption, TileOfEveryMethodMatchesItsFixture) {
  const Bytes plain = PlainTile();
  for (const TileCase& c : kTileCases) {
    const int method = static_cast<int>(c.method);
    SCOPED_TRACE(method);
    // The file name contains the numeric value of the method, so renumbering the enum would pair
    // methods with the wrong fixtures.
    const Bytes expected = crypto_test::ReadFixture("tile_method" + std::to_string(method) + ".bin");
    ASSERT_EQ(expected.size(), kTile);
    auto enc = Make(c.method, c.key);
    ASSERT_NE(enc, nullptr);
    Bytes tile = plain;
    enc->EncryptBlock(tile.data(), kTile);
    // Compares the first 32 bytes as hex to give a readable message on failure; the next line
    // compares the whole tile.
    EXPECT_EQ(ToHex(tile).substr(0, 64), ToHex(expected).substr(0, 64));
    EXPECT_EQ(tile, expected);
    enc->DecryptBlock(tile.data(), kTile);
    EXPECT_EQ(tile, plain);
  }
}

TEST(TableEncryption, NoneAndProtectionLeaveTilesUnchanged) {
  const Bytes plain = PlainTile();
  for (EM method : {EM::emNone, EM::emProtection}) {
    auto enc = Make(method, u"pw");
    Bytes tile = plain;
    enc->EncryptBlock(tile.data(), kTile);
    EXPECT_EQ(tile, plain);
    enc->DecryptBlock(tile.data(), kTile);
    EXPECT_EQ(tile, plain);
  }
}

// Every block starts again from the initial vector, so equal tiles have
// equal encrypted forms wherever they are and whatever came before.
TEST(TableEncryption, IdenticalTilesGiveIdenticalCiphertext) {
  for (const TileCase& c : kTileCases) {
    SCOPED_TRACE(static_cast<int>(c.method));
    auto enc = Make(c.method, c.key);
    Bytes first = PlainTile();
    Bytes other = crypto_test::Sample(kTile);
    Bytes second = PlainTile();
    enc->EncryptBlock(first.data(), kTile);
    // Different data goes through the same object between the two equal tiles. If any chaining
    // state were carried from call to call, the second tile would come out different from the
    // first.
    enc->EncryptBlock(other.data(), kTile);
    enc->EncryptBlock(second.data(), kTile);
    EXPECT_EQ(first, second);
  }
}

TEST(TableEncryption, OddBlockSizesRoundTrip) {
  for (const TileCase& c : kTileCases) {
    auto enc = Make(c.method, c.key);
    // The sizes lie below, on and above the 8-byte and 16-byte cipher blocks. Data is changed in
    // place and has no room to grow, so a tail shorter than one block must be handled within its
    // own length.
    for (int32_t size : {1, 7, 8, 15, 17, 100, 4000, 65535}) {
      const Bytes plain = crypto_test::Sample(size_t(size), uint32_t(size));
      Bytes data = plain;
      enc->EncryptBlock(data.data(), size);
      // The comparison relies on the enum order: emNone and emProtection, which change nothing,
      // come before emClassic1. Sizes below 8 are left out because a very short result can equal
      // its input by chance.
      if (c.method >= EM::emClassic1 && size >= 8) {
        EXPECT_NE(data, plain) << static_cast<int>(c.method) << " " << size;
      }
      enc->DecryptBlock(data.data(), size);
      EXPECT_EQ(data, plain) << static_cast<int>(c.method) << " " << size;
    }
    uint8_t untouched = 0x42;
    // The size is signed. Zero and negative sizes must return without touching the byte.
    enc->EncryptBlock(&untouched, 0);
    enc->DecryptBlock(&untouched, -5);
    EXPECT_EQ(untouched, 0x42);
  }
}

TEST(TmkCryptor, IsCorrectEncryption) {
  struct Case {
    EM ownMethod;
    const char16_t* ownKey;
    EM otherMethod;
    const char16_t* otherKey;
    bool correct;
  };
  const Case cases[] = {
      {EM::emRijndael, u"pass phrase", EM::emRijndael, u"pass phrase", true},
      {EM::emRijndael, u"pass phrase", EM::emRijndael, u"pass phrasE", false},
      {EM::emRijndael, u"pass phrase", EM::emRijndael, u"pass phrase ", false},
      {EM::emBlowfish, u"pass phrase", EM::emRijndael, u"pass phrase", false},
      {EM::emBlowfish, u"pass phrase", EM::emBlowfish, u"pass phrase", true},
      {EM::emBlowfish, u"pass phrase", EM::emBlowfish, u"Pass phrase", false},
      {EM::emFast, u"pass phrase", EM::emFast, u"pass phrase", true},
      {EM::emFast, u"pass phrase", EM::emFast, u"pass phrasf", false},
      {EM::emFast, u"pass phrase", EM::emRijndael, u"pass phrase", false},
      // The classic methods key the scrambler with the text after ";" only.
      {EM::emClassic1, u"alpha;123", EM::emClassic1, u"beta;123", true},
      {EM::emClassic1, u"alpha;123", EM::emClassic1, u"alpha;124", false},
      {EM::emClassic5, u"alpha;xyz", EM::emFast, u"xyz", true},
      {EM::emClassic5, u"alpha;xyz", EM::emClassic5, u"alpha;xyZ", false},
      // Unencrypted data: any pair of objects that leave data alone agree.
      {EM::emNone, u"", EM::emProtection, u"pw", true},
      {EM::emNone, u"", EM::emFast, u"pw", false},
      {EM::emRijndael, u"pw", EM::emNone, u"", false},
  };
  for (const Case& c : cases) {
    TmkCryptor cryptor;
    cryptor.SetEncryptionMethod(c.ownMethod);
    cryptor.SetKey(c.ownKey);
    // The cryptor compares with its own object, which exists only after Initialize. The other
    // object comes from a separate cryptor, so agreement has to come from method and key, not from
    // a shared object.
    ASSERT_TRUE(cryptor.Initialize());
    auto other = Make(c.otherMethod, c.otherKey);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(cryptor.IsCorrectEncryption(other.get()), c.correct)
        << static_cast<int>(c.ownMethod) << " " << platform::rtl::StringToUtf8(c.ownKey) << " / "
        << static_cast<int>(c.otherMethod) << " " << platform::rtl::StringToUtf8(c.otherKey);
  }
}

TEST(TmkCryptor, IsCorrectEncryptionWithoutObjectsIsFalse) {
  TmkCryptor cryptor;
  cryptor.SetEncryptionMethod(EM::emRijndael);
  cryptor.SetKey(u"pw");
  auto other = Make(EM::emRijndael, u"pw");
  EXPECT_FALSE(cryptor.IsCorrectEncryption(other.get()));  // not initialised
  ASSERT_TRUE(cryptor.Initialize());
  EXPECT_FALSE(cryptor.IsCorrectEncryption(nullptr));
  EXPECT_TRUE(cryptor.IsCorrectEncryption(other.get()));
  // The cryptor's own object also counts as a correct partner.
  EXPECT_TRUE(cryptor.IsCorrectEncryption(cryptor.Encryption()));
}

TEST(TmkCryptor, InitializeAndCreateEncryption) {
  struct Case {
    EM method;
    const char16_t* key;
    bool made;
  };
  // For emClassic1 the part after the ";", or the whole key if there is none, must be a number.
  // Spaces around it and a minus sign are accepted; "4x", an empty part and 99999999999, which
  // does not fit in 32 bits, are refused. Only emNone gets by with an empty key.
  const Case cases[] = {
      {EM::emNone, u"", true},          {EM::emProtection, u"", false},
      {EM::emProtection, u"pw", true},  {EM::emClassic1, u"", false},
      {EM::emClassic1, u"pw;42", true}, {EM::emClassic1, u"4711", true},
      {EM::emClassic1, u"pw; 42 ", true}, {EM::emClassic1, u"pw;-42", true},
      {EM::emClassic1, u"pw;4x", false}, {EM::emClassic1, u"pw;", false},
      {EM::emClassic1, u"pw", false},   {EM::emClassic1, u"pw;99999999999", false},
      {EM::emClassic5, u"pw;x", true},  {EM::emClassic5, u"", false},
      {EM::emFast, u"x", true},         {EM::emFast, u"", false},
      {EM::emBlowfish, u"", false},     {EM::emBlowfish, u"x", true},
      {EM::emRijndael, u"", false},     {EM::emRijndael, u"x", true},
  };
  for (const Case& c : cases) {
    TmkCryptor cryptor;
    cryptor.SetEncryptionMethod(c.method);
    cryptor.SetKey(c.key);
    const std::string what =
        std::to_string(static_cast<int>(c.method)) + " " + platform::rtl::StringToUtf8(c.key);
    // CreateEncryption hands a separate object to its caller, while Initialize stores one in the
    // cryptor. Both must accept and refuse the same keys, and a refused key leaves Encryption
    // null.
    EXPECT_EQ(cryptor.CreateEncryption() != nullptr, c.made) << what;
    EXPECT_EQ(cryptor.Initialize(), c.made) << what;
    EXPECT_EQ(cryptor.Encryption() != nullptr, c.made) << what;
    cryptor.Reset();
    EXPECT_EQ(cryptor.Encryption(), nullptr);
  }
}

TEST(TmkCryptor, ClassicNumberIsTheScramblerKey) {
  struct Case {
    const char16_t* key;
    uint32_t scramblerKey;
  };
  // A negative number is taken over as its 32-bit pattern, so -1 becomes 0xFFFFFFFF.
  const Case cases[] = {{u"Secret;123456789", 123456789u},
                        {u"4711", 4711u},
                        {u"pw;-1", 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    auto enc = Make(EM::emClassic1, c.key);
    ASSERT_NE(enc, nullptr);
    Bytes viaObject = crypto_test::Sample(300);
    Bytes direct = viaObject;
    enc->EncryptBlock(viaObject.data(), 300);
    // Scrambling a copy directly with the expected number shows that the object adds nothing of
    // its own, neither another key step nor a header.
    FastScramble(direct.data(), direct.size(), c.scramblerKey);
    EXPECT_EQ(viaObject, direct);
  }
  // The number is the text after the first ";".
  EXPECT_EQ(Make(EM::emClassic1, u"a;b;7"), nullptr);
}

TEST(TmkCryptor, GetPassword) {
  struct Case {
    EM method;
    const char16_t* key;
    const char16_t* password;
  };
  const Case cases[] = {
      {EM::emClassic1, u"geheimnisvolles;42", u"GEHEIMNISV"},
      {EM::emClassic1, u"ab;1", u"AB"},
      {EM::emClassic1, u"gr\u00fc\u00dfe;1;2", u"GR\u00dc\u00dfE"},
      {EM::emClassic1, u";1", u""},
      {EM::emProtection, u"averylongpassword", u"averylongp"},
      {EM::emProtection, u"short;1", u"short;1"},
      {EM::emNone, u"pw", u""},
      {EM::emClassic5, u"pw;x", u""},
      {EM::emFast, u"pw", u""},
      {EM::emBlowfish, u"pw", u""},
      {EM::emRijndael, u"pw", u""},
  };
  for (const Case& c : cases) {
    TmkCryptor cryptor;
    cryptor.SetEncryptionMethod(c.method);
    cryptor.SetKey(c.key);
    EXPECT_EQ(cryptor.GetPassword(), c.password) << platform::rtl::StringToUtf8(c.key);
  }
}

TEST(TmkCryptor, ClassicPasswordWithoutSemicolonRaises) {
  TmkCryptor cryptor;
  cryptor.SetEncryptionMethod(EM::emClassic1);
  // This key is good enough to create an emClassic1 object, as its number needs no ";". The
  // password does need one, so GetPassword raises.
  cryptor.SetKey(u"4711");
  try {
    cryptor.GetPassword();
    FAIL() << "no exception";
  } catch (const platform::rtl::Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid Key");
  }
}

TEST(TmkCryptor, PropertiesAndCanBeClassic) {
  TmkCryptor cryptor;
  EXPECT_EQ(cryptor.EncryptionMethod(), EM::emNone);
  EXPECT_EQ(cryptor.Key(), u"");
  EXPECT_FALSE(cryptor.CanBeClassic());
  cryptor.SetKey(u"pw;1");
  cryptor.SetEncryptionMethod(EM::emFast);
  // The method is emFast at this point, so CanBeClassic does not require a classic method to be
  // set.
  EXPECT_TRUE(cryptor.CanBeClassic());
  EXPECT_EQ(cryptor.Key(), u"pw;1");
  EXPECT_EQ(cryptor.EncryptionMethod(), EM::emFast);
  // Changing the settings leaves the object already made alone.
  ASSERT_TRUE(cryptor.Initialize());
  // The cryptor keeps ownership; the pointer is used only to check that the object stays the same
  // one.
  TQvlEncryption* made = cryptor.Encryption();
  cryptor.SetKey(u"other");
  EXPECT_EQ(cryptor.Encryption(), made);
}

TEST(FastScrambler, PinnedOutputs) {
  struct Case {
    const char* plain;
    uint32_t key;
    const char* scrambled;
  };
  // Fixed outputs catch a change that still round-trips but could no longer read data scrambled
  // before. The first case shows that zero bytes under key 0 are changed too, so key 0 does not
  // mean "no scrambling".
  const Case cases[] = {
      {"00000000000000000000000000000000", 0, "1b12eb7ca7eb99908f60622b82ffada6"},
      {"000102030405060708090a0b0c0d0e0f", 0x12345678, "83364c20c45e9fa2670d282f8d5c904f"},
  };
  for (const Case& c : cases) {
    Bytes data = Hex(c.plain);
    FastScramble(data.data(), data.size(), c.key);
    EXPECT_EQ(ToHex(data), c.scrambled);
    FastUnscramble(data.data(), data.size(), c.key);
    EXPECT_EQ(ToHex(data), c.plain);
  }
}

TEST(FastScrambler, RoundTripsEveryLengthAndATile) {
  // Lengths 1 to 3 leave a byte few neighbours or none to be mixed with, which tests the handling
  // at both ends of the buffer.
  for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(64), size_t(1000), kTile, size_t(65535)}) {
    const Bytes plain = crypto_test::Sample(n, uint32_t(n));
    Bytes data = plain;
    FastScramble(data.data(), n, 0xDEADBEEF);
    FastUnscramble(data.data(), n, 0xDEADBEEF);
    EXPECT_EQ(data, plain) << n;
  }
  FastScramble(nullptr, 0, 1);  // nothing to do
}

TEST(FastScrambler, OneChangedByteChangesBytesBeforeAndAfterIt) {
  const Bytes plain = PlainTile();
  Bytes a = plain;
  Bytes b = plain;
  // Flips one bit near the middle, with 4000 bytes before it and 4191 after it.
  b[4000] ^= 0x01;
  FastScramble(a.data(), kTile, 0x01020304);
  FastScramble(b.data(), kTile, 0x01020304);
  size_t before = 0;
  size_t after = 0;
  for (size_t i = 0; i < kTile; ++i) {
    // The changed byte itself is counted under after. Two unrelated bytes are equal about once in
    // 256 times, so a well-mixed tile gives roughly 3980 and 4170 differences; the limit of 3000
    // leaves ample room below that.
    if (a[i] != b[i]) (i < 4000 ? before : after) += 1;
  }
  EXPECT_GT(before, 3000u);
  EXPECT_GT(after, 3000u);
}

TEST(FastScrambler, KeysDiffer) {
  Bytes a = PlainTile();
  Bytes b = PlainTile();
  FastScramble(a.data(), kTile, 1);
  FastScramble(b.data(), kTile, 2);
  EXPECT_NE(a, b);
  // Unscrambling with the wrong key raises no error, it just yields other bytes. Noticing a wrong
  // key is left to the caller.
  FastUnscramble(a.data(), kTile, 2);
  EXPECT_NE(a, PlainTile());
}

TEST(HashKeyText, PinnedValues) {
  struct Case {
    const char16_t* text;
    uint32_t hash;
  };
  const Case cases[] = {
      {u"", 0x2F6B1D93u},
      {u"A", 0x265F583Bu},
      {u"AB", 0xFA4CBEB0u},
      {u"Fast pass phrase", 0x95E4A8F3u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashKeyText(c.text), c.hash) << platform::rtl::StringToUtf8(c.text);
  }
  // The same characters in another order must give another hash, so a plain sum would not do.
  EXPECT_NE(HashKeyText(u"AB"), HashKeyText(u"BA"));
  // U+20AC and U+00AC share the low byte AC. Different hashes show that the high byte of each
  // character counts as well.
  EXPECT_NE(HashKeyText(u"\u20ac"), HashKeyText(u"\u00ac"));
}

TEST(StoredPassword, ReversedAndInverted) {
  const String wide = ScrambleStoredPassword(String(u"ab"));
  // "a" is 0x0061 and inverts to 0xFF9E, "b" is 0x0062 and inverts to 0xFF9D; the reversal then
  // puts the "b" first. The narrow form below does the same with single bytes, giving 9D 9E.
  EXPECT_EQ(wide, String({static_cast<char16_t>(0xFF9D), static_cast<char16_t>(0xFF9E)}));
  // Reversing and inverting each undo themselves, so one function both scrambles and restores.
  EXPECT_EQ(ScrambleStoredPassword(wide), u"ab");

  const AnsiString ansi = ScrambleStoredPassword(AnsiString("ab"));
  EXPECT_EQ(ansi, AnsiString("\x9D\x9E"));
  EXPECT_EQ(ScrambleStoredPassword(ansi), "ab");

  EXPECT_EQ(ScrambleStoredPassword(String()), u"");
  EXPECT_EQ(ScrambleStoredPassword(AnsiString()), "");
  const String text = u"Gr\u00fc\u00dfe \u20ac 1234567890";
  EXPECT_EQ(ScrambleStoredPassword(text).size(), text.size());
  EXPECT_EQ(ScrambleStoredPassword(ScrambleStoredPassword(text)), text);
}

}  // namespace
}  // namespace engine
