// Byte layout of the compound container: header, directory entries, the new
// container image and the entry-name rules.
#include "engine/storage/fs/mkCompoundFileFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/engine/storage/fs/HexFixture.h"

using namespace engine;

// Pins the on-disk bytes of the container by comparing encoder output with literal bytes or a
// stored image, so an accidental layout change fails here. Decoding is then checked mostly by
// round trip, and the name and size helpers by small tables of cases. The tests share no state and
// need no container file. The image below is 8301 bytes: one 8192-byte tile plus 109 bytes, the
// length of one directory entry.
TEST(CompoundFormat, NewContainerMatchesGoldenImage) {
  const std::vector<uint8_t> image = NewContainerImage();
  EXPECT_EQ(image.size(), 8301u);
  EXPECT_EQ(image, LoadHexFixture("new_container.hex"));
}

TEST(CompoundFormat, HeaderFieldsAtTheirOffsets) {
  TmkCompoundHeader h;
  h.TileCount = 0x01020304;
  h.RootDirSize = 218;
  h.FreeListHead = 7;
  h.ChangeCounter = -2;
  uint8_t buf[kmkHeaderSize];
  EncodeHeader(h, buf);
  // Literal bytes catch a mistake made alike in the encoder and the decoder, which the round trip
  // below would let through. Integers are little-endian: 0x01020304 is stored as 4, 3, 2, 1, and
  // -2 as FE FF FF FF.
  const uint8_t expected[kmkHeaderSize] = {0x81, 0x75, 0xE4, 0x39, 1, 0, 0, 0, 0x00, 0x20, 0, 0, 4, 3, 2, 1,
                                           218,  0,    0,    0,    7, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(buf, expected, kmkHeaderSize));
  EXPECT_EQ(DecodeHeader(buf), h);
}

TEST(CompoundFormat, DirectoryEntryLayout) {
  TmkDirEntry e;
  e.Name = "Orders.qvlt";
  e.Flags = kmkEntryFlagDirectory;
  e.Size = 0x0102030405060708;
  // Both values are exact in binary, so the bytes are fixed and the round trip can compare for
  // equality.
  e.Created = 1.5;
  e.Modified = -2.25;
  e.FirstTile = 0x11223344;
  uint8_t buf[kmkDirEntrySize];
  // The filler shows that the encoder itself zeroes the rest of the name field; stale bytes would
  // otherwise reach the disk.
  std::memset(buf, 0xAA, sizeof buf);
  EncodeDirEntry(e, buf);
  EXPECT_EQ(0, std::memcmp(buf, "Orders.qvlt", 11));
  for (int i = 11; i < 80; ++i) ASSERT_EQ(buf[i], 0) << i;
  EXPECT_EQ(buf[80], 1);
  const uint8_t size[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(0, std::memcmp(buf + 81, size, 8));
  const uint8_t created[8] = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F};  // 1.5
  EXPECT_EQ(0, std::memcmp(buf + 89, created, 8));
  const uint8_t modified[8] = {0, 0, 0, 0, 0, 0, 0x02, 0xC0};  // -2.25
  EXPECT_EQ(0, std::memcmp(buf + 97, modified, 8));
  const uint8_t first[4] = {0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(0, std::memcmp(buf + 105, first, 4));
  EXPECT_EQ(DecodeDirEntry(buf), e);
}

TEST(CompoundFormat, LongNamesKeepTheirFirst79Bytes) {
  TmkDirEntry e;
  e.Name = std::string(100, 'n');
  uint8_t buf[kmkDirEntrySize];
  EncodeDirEntry(e, buf);
  EXPECT_EQ(buf[79], 0);
  EXPECT_EQ(DecodeDirEntry(buf).Name, std::string(79, 'n'));
  // A damaged name field without a terminator still yields at most 79 bytes.
  std::memset(buf, 'x', 80);
  // The fill also overwrote the zero at byte 79, so the decoder has to stop by its own limit.
  EXPECT_EQ(DecodeDirEntry(buf).Name.size(), 79u);
}

TEST(CompoundFormat, ClearedEntry) {
  uint8_t buf[kmkDirEntrySize];
  EncodeDirEntry(ClearedDirEntry(), buf);
  for (int i = 0; i < 105; ++i) ASSERT_EQ(buf[i], 0) << i;
  // Little-endian 0x80000000, the lowest int32: zeroing the whole entry would not give the same
  // bytes.
  const uint8_t first[4] = {0, 0, 0, 0x80};
  EXPECT_EQ(0, std::memcmp(buf + 105, first, 4));
  EXPECT_TRUE(DecodeDirEntry(buf).IsFree());
}

TEST(CompoundFormat, EntryNamesAndPatterns) {
  struct Case {
    const char* name;
    const char* pattern;
    bool matches;
  };
  // In the last case 0xC4 and 0xE4 differ by 0x20, just as ASCII cases do, so folding by that bit
  // without a letter check would match them.
  const Case cases[] = {
      {"Orders.qvlt", "orders.QVLT", true},  // ASCII letters ignore case
      {"Orders.qvlt", "Orders", false},
      {"Orders.qvlt", "*", true},
      {"Orders.qvlt", "*.idx", true},        // "*" first matches every used entry
      {"Orders.qvlt", "O*", false},          // no other wildcards
      {"", "*", false},                      // a free entry never matches
      {"\xC4rger", "\xE4rger", false},      // only ASCII letters fold
  };
  for (const Case& c : cases) EXPECT_EQ(EntryMatchesPattern(c.name, c.pattern), c.matches) << c.name << " / " << c.pattern;
}

// Table entries take 4 bytes each from offset 1024, so entry 5 is at 1024 + 20 = 1044. Sizes round
// up to whole tiles: 1792 entries end at exactly 8192, and one more reaches 8196 and needs a
// second tile.
TEST(CompoundFormat, MasterTableArithmetic) {
  EXPECT_EQ(AllocEntryOffset(0), 1024);
  EXPECT_EQ(AllocEntryOffset(5), 1044);
  EXPECT_EQ(MasterFileSize(2), 1032);
  EXPECT_EQ(TilesForSize(0), 0);
  EXPECT_EQ(TilesForSize(8192), 1);
  EXPECT_EQ(TilesForSize(8193), 2);
  EXPECT_EQ(TilesForSize(MasterFileSize(1792)), 1);  // 1792 entries fill tile 0 behind the header area
  EXPECT_EQ(TilesForSize(MasterFileSize(1793)), 2);
}
