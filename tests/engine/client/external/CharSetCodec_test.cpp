// Character sets of external tables: every byte survives the way to text and
// back in ANSI and OEM, and OEM meets code page 1252 exactly once.
#include <gtest/gtest.h>

#include <string>

#include "engine/client/external/CharSetCodec.h"

using namespace engine;

namespace {

TEST(CharSetCodec, EveryByteRoundTripsInSingleByteSets) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (const TQvlCharSet set : {tcsAnsi, tcsOem}) {
    const TCharSetCodec codec(set);
    EXPECT_EQ(codec.Encode(codec.Decode(all)), all) << int{set};
  }
}

TEST(CharSetCodec, OemGermanLettersAndUnknownCharacters) {
  const TCharSetCodec oem(tcsOem);
  EXPECT_EQ(oem.Encode(u"äöüÄÖÜß"), "\x84\x94\x81\x8E\x99\x9A\xE1");
  EXPECT_EQ(oem.Decode("\x84\x94\x81\x8E\x99\x9A\xE1"), u"äöüÄÖÜß");
  EXPECT_EQ(oem.Encode(u"Ω"), "?");
  const TCharSetCodec ansi(tcsAnsi);
  EXPECT_EQ(ansi.Encode(u"äΩ€"), "\xE4?\x80");
}

TEST(CharSetCodec, Utf8) {
  const TCharSetCodec utf8(tcsUtf8);
  EXPECT_EQ(utf8.Encode(u"Grüße Ω"), "Gr\xC3\xBC\xC3\x9F" "e \xCE\xA9");
  EXPECT_EQ(utf8.Decode("Gr\xC3\xBC\xC3\x9F" "e"), u"Grüße");
  EXPECT_EQ(utf8.Decode("a\xFF" "b"), u"a\xFFFD" "b");
}

}  // namespace
