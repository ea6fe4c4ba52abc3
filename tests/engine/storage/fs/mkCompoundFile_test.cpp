// The compound container as a file system: tiles, allocation, resizing,
// directories and their error codes, damaged containers, and sharing between
// users and processes (children are forked and report by exit code).
#include "engine/storage/fs/mkCompoundFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/engine/storage/fs/HexFixture.h"
#include "tests/engine/storage/fs/mkCompoundFileTestSupport.h"
#include "tests/support/ChildProcess.h"

using namespace engine;
using platform::rtl::EInOutError;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

namespace {

using namespace compound_test;

// Gives the shared container fixture a name of its own in this file's anonymous namespace, so the
// suite name belongs to this translation unit. Its helpers are used with three flags in a fixed
// order: whether the container object may be shared within the process, read only, and exclusive.
class CompoundTest : public TCompoundFixture {};

}  // namespace

// ---------------------------------------------------------------------------
// Format on disk

TEST_F(CompoundTest, NewContainerIsGoldenAndShowsAnEmptyRoot) {
  auto fs = Make();
  fs->NewFile();
  // Compared before Open, so the image is the work of NewFile alone.
  EXPECT_EQ(RawFile(), LoadHexFixture("new_container.hex"));
  fs->Open();
  // An empty root already holds one unused entry of 109 bytes. The first file created takes that
  // entry, so the directory does not grow for it.
  EXPECT_EQ(RootSize(*fs), 109);
  EXPECT_EQ(fs->PageCount(), 2);
  EXPECT_EQ(fs->FreePagesCount(), 0);
  EXPECT_TRUE(FindAll(*fs, u"\\*").empty());
  EXPECT_EQ(fs->GetLastError(), 0);
  fs->Close();
  // 8301 is one full tile of 8192 bytes plus the single 109-byte root entry; the second tile is
  // not padded to its full length.
  EXPECT_EQ(RawSize(), 8301);  // opening and closing writes nothing
}

TEST_F(CompoundTest, TwoFilesAndAFreedTileMatchTheGoldenImage) {
  auto fs = CreateAndOpen();
  // One write lock over the whole creation keeps the lock thread out, so the
  // flush that allocates the tiles happens at one known point.
  ASSERT_TRUE(fs->BeginWrite());
  const int32_t a = WriteFile(*fs, u"\\alpha.dat", Bytes(100, 'A'));
  const int32_t b = WriteFile(*fs, u"\\beta.dat", Bytes(100, 'B'));
  const int32_t c = WriteFile(*fs, u"\\gamma.dat", Bytes(100, 'C'));
  fs->EndWrite();
  fs->CloseFile(a);
  fs->CloseFile(b);
  fs->CloseFile(c);
  EXPECT_EQ(fs->GetFirstPageNo(u"\\gamma.dat"), 2);  // flushed from the last registered file
  EXPECT_EQ(fs->GetFirstPageNo(u"\\alpha.dat"), 4);
  // Beta's tile 3 lies between gamma's tile 2 and alpha's tile 4. It cannot be cut off the end of
  // the container, so it becomes the head of the free list.
  ASSERT_TRUE(fs->DeleteFile(u"\\beta.dat"));
  EXPECT_EQ(fs->FreePagesCount(), 1);
  EXPECT_EQ(fs->GetFreeListPage(), 3);
  fs->Close();

  std::vector<uint8_t> image = RawFile();
  // Five tiles of 8192 bytes: header, root directory, gamma, the freed tile and alpha.
  ASSERT_EQ(image.size(), 40960u);
  // Entries 0 and 2 are alpha and gamma. Their time stamps differ from run to run, so they are
  // checked for a sensible range and then zeroed before the comparison. Entry 1, freed with beta,
  // is compared as it stands.
  for (int entry : {0, 2}) {
    for (int field : {89, 97}) {
      // The root directory starts at tile 1, which is byte 8192. For entry 2 and field 97 this
      // gives 8192 + 218 + 97 = 8507.
      const int32_t at = 8192 + entry * 109 + field;
      const double t = GetLEDouble(image.data(), at);
      EXPECT_GT(t, 36526.0);  // after 2000-01-01
      // Counted in days like the lower bound, 73000 falls late in 2099.
      EXPECT_LT(t, 73000.0);
      PutLEDouble(image.data(), at, 0.0);
    }
  }
  EXPECT_EQ(image, LoadHexFixture("two_files_one_free_tile.hex"));
}

// ---------------------------------------------------------------------------
// Reading, writing, growing and shrinking

TEST_F(CompoundTest, WritesAcrossTileBoundariesReadBackInAnyPieces) {
  auto fs = CreateAndOpen();
  // 20000 bytes fill two tiles (16384 bytes) and 3616 bytes of a third.
  const std::vector<uint8_t> data = Pattern(20000);
  const int32_t h = WriteFile(*fs, u"\\f", data);
  std::vector<uint8_t> back(data.size());
  // 3001 does not divide the tile size, so the pieces start at changing offsets and some straddle
  // two tiles: the third covers bytes 6002 to 9002 and crosses 8192. The seventh and last starts
  // at 18006 and is cut to 1994 bytes.
  for (size_t pos = 0; pos < back.size(); pos += 3001) {
    const auto n = static_cast<int32_t>(std::min<size_t>(3001, back.size() - pos));
    ASSERT_EQ(fs->FileRead(h, static_cast<int64_t>(pos), back.data() + pos, n), n);
  }
  EXPECT_EQ(back, data);
  fs->CloseFile(h);
  fs->Close();

  // Closing the last user drops the container object, so from here on the data come from the OS
  // file and not from tiles left in memory.
  fs->Open();
  const int32_t r = fs->OpenFile(u"\\f", fmOpenRead | fmShareDenyNone);
  EXPECT_EQ(ReadAll(*fs, r), data);
  int32_t tiles = 0;
  // A successor of -1 ends the chain, and so does a first tile of -1 for a file that owns none.
  for (int32_t t = fs->GetFirstPageNo(u"\\f"); t >= 0; t = fs->GetSuccessorPage(t)) ++tiles;
  EXPECT_EQ(tiles, 3);
}

TEST_F(CompoundTest, WritesOnlyWithinOrAtTheEndOfAFile) {
  auto fs = CreateAndOpen();
  const int32_t h = fs->CreateFile(u"\\f");
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Writing at 5 into an empty file would leave a gap. The call reports 0 bytes written, not -1,
  // and leaves the size alone.
  EXPECT_EQ(fs->FileWrite(h, 5, ten, 10), 0);
  EXPECT_EQ(fs->GetFileSize(h), 0);
  EXPECT_EQ(fs->FileWrite(h, 0, ten, 10), 10);
  EXPECT_EQ(fs->GetFileSize(h), 10);
  uint8_t buf[10] = {};
  EXPECT_EQ(fs->FileRead(h, 10, buf, 10), 0);   // at the size
  EXPECT_EQ(fs->FileRead(h, 11, buf, 10), 0);   // beyond it
  EXPECT_EQ(fs->FileRead(h, -1, buf, 10), 0);
  // From offset 4 of a 10-byte file only 6 bytes are left, so the count returned is smaller than
  // the count asked for.
  EXPECT_EQ(fs->FileRead(h, 4, buf, 10), 6);    // cut at the size
  EXPECT_TRUE(fs->EndOfFile(h, 10));
  EXPECT_FALSE(fs->EndOfFile(h, 9));
}

TEST_F(CompoundTest, ASecondTileIsAllocatedWhenTheFirstIsCommitted) {
  auto fs = CreateAndOpen();
  ASSERT_TRUE(fs->BeginWrite());
  // Exactly one tile's worth of data, so the next byte has to open a second tile.
  const int32_t h = WriteFile(*fs, u"\\f", Bytes(8192, 1));
  EXPECT_EQ(fs->PageCount(), 2);  // nothing allocated yet
  const uint8_t one = 2;
  EXPECT_EQ(fs->FileWrite(h, 8192, &one, 1), 1);
  EXPECT_EQ(fs->PageCount(), 3);  // the full tile was committed and got its tile
  fs->EndWrite();
  fs->CloseFile(h);
  // The second tile, holding a single byte, got its number in the flush after the write lock
  // ended: header, root and two data tiles make four.
  EXPECT_EQ(fs->PageCount(), 4);
  const int32_t first = fs->GetFirstPageNo(u"\\f");
  EXPECT_EQ(first, 2);
  EXPECT_EQ(fs->GetSuccessorPage(first), 3);
  EXPECT_EQ(fs->GetSuccessorPage(3), -1);
}

TEST_F(CompoundTest, GrowingAndShrinkingMoveTilesAndTheContainerSize) {
  auto fs = CreateAndOpen();
  fs->CloseFile(WriteFile(*fs, u"\\keep", Bytes(100, 'k')));  // closing flushes: tile 2
  const int32_t keep = fs->OpenFile(u"\\keep", fmOpenReadWrite);
  const int32_t h = WriteFile(*fs, u"\\f", Bytes(100, 'f'));
  // 24577 bytes are one byte more than three tiles, so the file needs four.
  fs->SetFileSize(h, 3 * 8192 + 1);  // grows by allocation
  EXPECT_EQ(fs->GetFileSize(h), 3 * 8192 + 1);
  const int32_t count = fs->PageCount();
  // Header and root, one tile of \keep and four of \f make 7, and the OS file has to be exactly 7
  // * 8192 = 57344 bytes long.
  EXPECT_EQ(count, 2 + 1 + 4);
  EXPECT_EQ(RawSize(), int64_t{count} * 8192);
  std::vector<uint8_t> head(100);
  EXPECT_EQ(fs->FileRead(h, 0, head.data(), 100), 100);
  EXPECT_EQ(head, Bytes(100, 'f'));

  // The file owns the container's last tiles: cutting it shortens the OS file.
  fs->SetFileSize(h, 100);
  // 100 bytes fit in one tile, so three of the four are given back. They are the last ones of the
  // container and leave it at once instead of joining the free list.
  EXPECT_EQ(fs->PageCount(), count - 3);
  EXPECT_EQ(RawSize(), int64_t{count - 3} * 8192);
  EXPECT_EQ(fs->FreePagesCount(), 0);
  EXPECT_EQ(fs->FileRead(h, 0, head.data(), 100), 100);
  EXPECT_EQ(head, Bytes(100, 'f'));

  // Tiles freed in the middle go to the free list and are taken first.
  fs->SetFileSize(keep, 0);
  // The tile of \keep lies in front of the one \f still owns, so the container cannot be shortened
  // past it and the tile is kept as free.
  EXPECT_EQ(fs->FreePagesCount(), 1);
  const int32_t before = fs->PageCount();
  const int32_t g = WriteFile(*fs, u"\\g", Bytes(10, 'g'));
  fs->CloseFile(g);
  // The new file took the free tile, so the container did not grow.
  EXPECT_EQ(fs->PageCount(), before);
  EXPECT_EQ(fs->FreePagesCount(), 0);
}

TEST_F(CompoundTest, SequentialGrowthKeepsChainsConsistent) {
  auto fs = CreateAndOpen();
  // Enough tiles for the allocation table to need a second master tile.
  const int32_t h = fs->CreateFile(u"\\big");
  std::vector<uint8_t> piece(8192);
  const int32_t tiles = 2100;
  for (int32_t i = 0; i < tiles; ++i) {
    // The fill value wraps at 256, but neighbouring tiles still differ, so a chain shifted by one
    // tile shows up in the reads below.
    std::fill(piece.begin(), piece.end(), static_cast<uint8_t>(i));
    ASSERT_EQ(fs->FileWrite(h, int64_t{i} * 8192, piece.data(), 8192), 8192);
  }
  fs->CloseFile(h);
  fs->Close();
  fs->Open();
  const int32_t r = fs->OpenFile(u"\\big", fmOpenRead);
  // Reads backwards from tile 2099 in steps of 97, so the chain is not simply followed from one
  // tile to the next.
  for (int32_t i = tiles - 1; i >= 0; i -= 97) {
    ASSERT_EQ(fs->FileRead(r, int64_t{i} * 8192, piece.data(), 8192), 8192);
    ASSERT_EQ(piece[0], static_cast<uint8_t>(i));
    ASSERT_EQ(piece[8191], static_cast<uint8_t>(i));
  }
  EXPECT_EQ(fs->PageCount(), 2 + 1 + tiles);  // one extra master tile
}

TEST_F(CompoundTest, ResizingAFileWithAPendingNewTileKeepsItsData) {
  auto fs = CreateAndOpen();
  ASSERT_TRUE(fs->BeginWrite());
  const int32_t h = WriteFile(*fs, u"\\f", Bytes(100, 'p'));  // its tile is not allocated yet
  // The resize meets a tile that exists only in memory. That tile has to become the first of the
  // chain; allocating a fresh one in its place would lose the 100 bytes.
  fs->SetFileSize(h, 20000);
  fs->EndWrite();
  std::vector<uint8_t> head(100);
  EXPECT_EQ(fs->FileRead(h, 0, head.data(), 100), 100);
  EXPECT_EQ(head, Bytes(100, 'p'));
  fs->CloseFile(h);
  fs->Close();
  fs->Open();
  int32_t tiles = 0;
  // Counts the chain after reopening. Three tiles here and five in the whole container show that
  // no tile was allocated twice or left without an owner.
  for (int32_t t = fs->GetFirstPageNo(u"\\f"); t >= 0; t = fs->GetSuccessorPage(t)) ++tiles;
  EXPECT_EQ(tiles, 3);
  EXPECT_EQ(fs->PageCount(), 5);
  const int32_t r = fs->OpenFile(u"\\f", fmOpenRead);
  EXPECT_EQ(fs->GetFileSize(r), 20000);
  EXPECT_EQ(fs->FileRead(r, 0, head.data(), 100), 100);
  EXPECT_EQ(head, Bytes(100, 'p'));
}

// Tiles taken from the free list, and the rest of a file's last tile, hold
// what earlier files or an earlier, longer state left there. A file that
// grows shows zeros in every byte never written, as an OS file does.
TEST_F(CompoundTest, BytesNeverWrittenReadAsZeros) {
  auto fs = CreateAndOpen();
  fs->CloseFile(WriteFile(*fs, u"\\secret", Bytes(3 * 8192, 's')));
  fs->CloseFile(WriteFile(*fs, u"\\keep", Bytes(10, 'k')));  // after it: its tiles stay inside
  ASSERT_TRUE(fs->DeleteFile(u"\\secret"));
  ASSERT_EQ(fs->FreePagesCount(), 3);
  // One way of bringing a file to a size it then grows from. After prepare has run, the bytes from
  // writtenBytes up to grownSize were not written by anyone and must read as zeros.
  struct Case {
    const char* what;
    std::function<void(int32_t)> prepare;  // on an open, empty file
    int64_t grownSize;
    int64_t writtenBytes;  // at the start of the file
  };
  // Only the first byte is 'x', the others are zero, because the initialiser names a single
  // element. The case that uses it compares just the bytes behind what was written.
  const uint8_t x[8192] = {'x'};
  const Case cases[] = {
      {"tiles from the free list", [&](int32_t) {}, 3 * 8192, 0},
      {"the rest of a tile cut short earlier",
       [&](int32_t h) {
         // Leaves 8092 bytes of 'w' in the tile behind the new end at 100. Growing to 8242 bytes
         // brings them back into the file, so they have to be cleared.
         std::vector<uint8_t> full(8192, 'w');
         fs->FileWrite(h, 0, full.data(), 8192);
         fs->SetFileSize(h, 100);
       },
       8192 + 50, 100},
      {"a new tile after a full one",
       [&](int32_t h) {
         // One full tile and 10 bytes of a second. Growing to 16391 bytes must clear the rest of
         // the second tile and add a third for the last 7 bytes.
         fs->FileWrite(h, 0, x, 8192);
         fs->FileWrite(h, 8192, x, 10);
       },
       2 * 8192 + 7, 8192 + 10},
  };
  for (const Case& c : cases) {
    const int32_t h = fs->CreateFile(u"\\grown");
    c.prepare(h);
    fs->SetFileSize(h, c.grownSize);
    const std::vector<uint8_t> all = ReadAll(*fs, h);
    ASSERT_EQ(static_cast<int64_t>(all.size()), c.grownSize) << c.what;
    // Compares just the part behind the written bytes: with 8202 written and 16391 in total, the
    // last 8189 bytes are expected to be zero.
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + c.writtenBytes, all.end()),
              Bytes(static_cast<size_t>(c.grownSize - c.writtenBytes), 0))
        << c.what;
    fs->CloseFile(h);
    // Deleting the file gives its tiles back, so the next case again starts with \grown missing
    // and with used tiles available.
    ASSERT_TRUE(fs->DeleteFile(u"\\grown"));
  }
}

TEST_F(CompoundTest, ClosedHandlesAreReused) {
  auto fs = CreateAndOpen();
  fs->CloseFile(WriteFile(*fs, u"\\f", Bytes(10, 'f')));
  for (int i = 0; i < 100; ++i) {
    const int32_t h = fs->OpenFile(u"\\f", fmOpenRead);
    // Numbers start at 32; 31 is refused as invalid elsewhere in this suite. Getting the same
    // number in each round shows that closing frees the slot and the table does not grow.
    ASSERT_EQ(h, 32) << "round " << i;
    fs->CloseFile(h);
  }
  const int32_t a = fs->OpenFile(u"\\f", fmOpenRead);
  const int32_t b = fs->OpenFile(u"\\f", fmOpenReadWrite);
  EXPECT_EQ(b, 33);
  fs->CloseFile(a);
  const int32_t c = fs->OpenFile(u"\\f", fmOpenRead);
  EXPECT_EQ(c, 32);  // the lowest free slot
  const uint8_t one = 1;
  EXPECT_EQ(fs->FileWrite(c, 0, &one, 1), -1);  // the reused slot has the new handle's access
  EXPECT_EQ(fs->GetLastError(), 5);
  EXPECT_EQ(fs->FileWrite(b, 0, &one, 1), 1);
  // Two handles on one file share its contents: the byte written through b is read through c.
  EXPECT_EQ(ReadAll(*fs, c)[0], 1);
  // Closing an unknown handle does not raise; it leaves error code 6 to be fetched.
  fs->CloseFile(99);  // never opened
  EXPECT_EQ(fs->GetLastError(), 6);
}

// The container's own cache keeps a bounded number of clean tiles; the page
// manager above it keeps the pages that matter. Changed tiles stay until
// they are written.
TEST_F(CompoundTest, TheTileCacheStaysBoundedAndKeepsEveryChange) {
  // Must stay well above kmkCleanTileCacheLimit. With fewer tiles than the limit the upper bound
  // checked below would hold without a tile being dropped.
  constexpr int32_t kTiles = 2500;
  auto fs = CreateAndOpen();
  {
    const int32_t h = fs->CreateFile(u"\\big");
    std::vector<uint8_t> tile(8192);
    for (int32_t i = 0; i < kTiles; ++i) {
      std::fill(tile.begin(), tile.end(), static_cast<uint8_t>(i));
      ASSERT_EQ(fs->FileWrite(h, int64_t{i} * 8192, tile.data(), 8192), 8192);
    }
    fs->CloseFile(h);
  }
  const int32_t h = fs->OpenFile(u"\\big", fmOpenReadWrite);
  // 5000 bytes do not line up with the tiles, so many reads need two tiles at once. The 2500 tiles
  // hold 20480000 bytes, which makes exactly 4096 full reads.
  std::vector<uint8_t> piece(5000);
  for (int64_t pos = 0; pos < int64_t{kTiles} * 8192; pos += 5000)
    ASSERT_GT(fs->FileRead(h, pos, piece.data(), 5000), 0);
  EXPECT_LE(fs->Impl()->CachedTileCount(), kmkCleanTileCacheLimit + 4);
  // Under one write lock every tile is changed a little: none may be lost.
  ASSERT_TRUE(fs->BeginWrite());
  for (int32_t i = 0; i < kTiles; ++i) {
    // Differs from the tile's fill value i, so the final check can tell a lost change (byte 100
    // still i) from a lost tile (byte 0 wrong).
    const uint8_t mark = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(fs->FileWrite(h, int64_t{i} * 8192 + 100, &mark, 1), 1);
  }
  for (int64_t pos = 0; pos < int64_t{kTiles} * 8192; pos += 5000)
    ASSERT_GT(fs->FileRead(h, pos, piece.data(), 5000), 0);
  // The reading pass above puts pressure on the cache while all 2500 tiles are changed and
  // unwritten. The count may therefore exceed the limit for clean tiles, and must not fall below
  // 2500.
  EXPECT_GE(fs->Impl()->CachedTileCount(), static_cast<size_t>(kTiles));
  fs->EndWrite();
  fs->CloseFile(h);
  fs->Close();
  // Reopening makes the last loop check what reached the OS file rather than what the cache held.
  fs->Open();
  const int32_t r = fs->OpenFile(u"\\big", fmOpenRead);
  std::vector<uint8_t> tile(8192);
  for (int32_t i = 0; i < kTiles; ++i) {
    ASSERT_EQ(fs->FileRead(r, int64_t{i} * 8192, tile.data(), 8192), 8192);
    ASSERT_EQ(tile[0], static_cast<uint8_t>(i)) << i;
    ASSERT_EQ(tile[100], static_cast<uint8_t>(i + 1)) << i;
  }
}

TEST_F(CompoundTest, CreatingAnExistingClosedFileEmptiesIt) {
  auto fs = CreateAndOpen();
  fs->CloseFile(WriteFile(*fs, u"\\f", Bytes(9000, 'x')));
  // Names are matched without regard to case, so this finds the existing entry instead of adding a
  // second one.
  const int32_t h = fs->CreateFile(u"\\F");
  ASSERT_GE(h, 0);
  EXPECT_EQ(fs->GetFileSize(h), 0);
  fs->CloseFile(h);
  // 9000 bytes took two tiles; emptying the file gave both back and shortened the container to
  // header and root.
  EXPECT_EQ(fs->PageCount(), 2);
  // The entry keeps its old spelling: creating \F over \f does not rename it.
  EXPECT_EQ(FindAll(*fs, u"\\*"), (std::set<std::string>{"f"}));
}

TEST_F(CompoundTest, ClosingAFileUnderAHeldWriteLockKeepsItsData) {
  auto fs = CreateAndOpen();
  ASSERT_TRUE(fs->BeginWrite());  // e.g. a storage that keeps its lock
  // The handle is gone before the lock ends and the tiles are written, so the pending data and the
  // entry's size must outlive it.
  fs->CloseFile(WriteFile(*fs, u"\\f", Bytes(100, 'w')));
  fs->EndWrite();
  fs->Close();
  fs->Open();
  const int32_t h = fs->OpenFile(u"\\f", fmOpenRead);
  EXPECT_EQ(ReadAll(*fs, h), Bytes(100, 'w'));
}

TEST_F(CompoundTest, AFlushWritesEntriesOfFilesRegisteredBeforeTheirDirectory) {
  auto fs = CreateAndOpen();
  // Opened first so that it is registered before the directory object and leaves a slot in front
  // of it when closed.
  const int32_t p = fs->CreateFile(u"\\p");
  ASSERT_TRUE(fs->CreateDir(u"\\d"));
  FindAll(*fs, u"\\d\\*");  // the directory object is registered after p
  fs->CloseFile(p);             // p's slot in the list is free again ...
  const int32_t h = WriteFile(*fs, u"\\d\\f", Bytes(100, 'f'));  // ... and the file takes it
  // The first container stays open and \d\f is not closed yet, so the second object depends on
  // this flush alone.
  ASSERT_TRUE(WaitIdle(*fs));
  // Another container object reads only what reached the file.
  auto other = Make(false);
  // This object is not shared, so it has its own cache and cannot see what the first one holds in
  // memory.
  other->Open();
  const int32_t r = other->OpenFile(u"\\d\\f", fmOpenRead);
  EXPECT_EQ(ReadAll(*other, r), Bytes(100, 'f'));
  other->Close();
  fs->CloseFile(h);
}

// ---------------------------------------------------------------------------
// Directories, names and error codes

TEST_F(CompoundTest, ADeletedEntryIsReusedAndTheDirectoryDoesNotGrow) {
  auto fs = CreateAndOpen();
  for (const char16_t* n : {u"\\a", u"\\b", u"\\c"}) fs->CloseFile(fs->CreateFile(n));
  // Three entries of 109 bytes. \a took the unused entry of the new root, otherwise the size would
  // be 436.
  EXPECT_EQ(RootSize(*fs), 327);
  ASSERT_TRUE(fs->DeleteFile(u"\\b"));
  fs->CloseFile(fs->CreateFile(u"\\d"));
  EXPECT_EQ(RootSize(*fs), 327);
  TmkFindFileRec rec;
  ASSERT_TRUE(fs->FindFirstFile(u"\\d", 0, rec));
  // Entries count from 0, so 1 is the place \b left behind.
  EXPECT_EQ(rec.DirIndex, 1);
}

TEST_F(CompoundTest, NamesAreCutTo79CharactersAndFoundWithoutCase) {
  auto fs = CreateAndOpen();
  const String longName = String(100, u'x');
  fs->CloseFile(fs->CreateFile(u"\\" + longName));
  // The 100-character name is stored as its first 79 characters without raising or setting a
  // failure here.
  EXPECT_EQ(FindAll(*fs, u"\\*"), (std::set<std::string>{std::string(79, 'x')}));
  fs->CloseFile(fs->CreateFile(u"\\Orders.QVLT"));
  const int32_t h = fs->OpenFile(u"/orders.qvlt", fmOpenRead);  // "/" is taken as "\"
  EXPECT_GE(h, 0);
}

TEST_F(CompoundTest, FindReportsEachEntryOnce) {
  auto fs = CreateAndOpen();
  ASSERT_TRUE(fs->CreateDir(u"\\sub"));
  ASSERT_TRUE(fs->CreateDir(u"\\sub\\deeper\\"));  // a trailing delimiter is dropped
  for (const char16_t* n : {u"\\one", u"\\two", u"\\three", u"\\sub\\x", u"\\sub\\y"})
    fs->CloseFile(fs->CreateFile(n));
  ASSERT_TRUE(fs->DeleteFile(u"\\two"));
  EXPECT_EQ(FindAll(*fs, u"\\*"), (std::set<std::string>{"one", "three", "sub/"}));
  // The mask *.* also matches names without a dot.
  EXPECT_EQ(FindAll(*fs, u"\\sub\\*.*"), (std::set<std::string>{"deeper/", "x", "y"}));
  EXPECT_EQ(FindAll(*fs, u"\\sub\\Y"), (std::set<std::string>{"y"}));
  EXPECT_TRUE(FindAll(*fs, u"\\sub\\deeper\\*").empty());
  TmkFindFileRec rec;
  ASSERT_TRUE(fs->FindFirstFile(u"\\sub\\DEEPER", 0, rec));
  EXPECT_EQ(Utf8(rec.Name), "deeper");
  EXPECT_EQ(rec.Attr, faDirectory);
  // The index is the place within the parent directory; \sub\deeper was the first entry made in
  // \sub.
  EXPECT_EQ(rec.DirIndex, 0);
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  // The time is packed as in a DOS directory entry: the top seven bits hold the years since 1980,
  // so 2024 is stored as 44. The year is compared in local time.
  EXPECT_EQ((static_cast<uint32_t>(rec.Time) >> 25) + 1980, static_cast<uint32_t>(local.tm_year + 1900));
  // A missing directory is an error with code 3, while a mask without a match in an existing
  // directory, as in the next search, returns false with code 0. Callers need the code to tell the
  // two apart.
  EXPECT_FALSE(fs->FindFirstFile(u"\\nothing\\*", 0, rec));
  EXPECT_EQ(fs->GetLastError(), 3);
  EXPECT_FALSE(fs->FindFirstFile(u"\\nomatch", 0, rec));
  EXPECT_EQ(fs->GetLastError(), 0);
  // The root has no entry of its own in a parent directory, so searching for it by name finds
  // nothing.
  EXPECT_FALSE(fs->FindFirstFile(u"\\", 0, rec));
  EXPECT_TRUE(fs->FileExists(u"\\sub\\x"));
  EXPECT_FALSE(fs->FileExists(u"\\sub"));
  EXPECT_TRUE(fs->DirectoryExists(u"\\sub\\deeper"));
}

TEST_F(CompoundTest, FailingOperationsGiveTheirCodesAndChangeNothing) {
  auto fs = CreateAndOpen();
  ASSERT_TRUE(fs->CreateDir(u"\\d"));
  // Kept open through the whole table: the cases that expect 32 rely on this handle.
  const int32_t open = WriteFile(*fs, u"\\d\\f", Bytes(50, 'f'));
  fs->CloseFile(WriteFile(*fs, u"\\g", Bytes(60, 'g')));
  // One refused call and the code it has to leave. The codes follow the well-known Windows ones: 2
  // file not found, 3 path not found, 5 access denied, 6 invalid handle, 32 sharing violation, 183
  // already exists.
  struct Case {
    const char* what;
    std::function<bool()> op;
    int32_t error;
  };
  TmkCompoundFileIntf& f = *fs;
  const Case cases[] = {
      {"CreateDir of an existing directory", [&] { return f.CreateDir(u"\\d"); }, 183},
      {"CreateDir over a file", [&] { return f.CreateDir(u"\\g"); }, 183},
      {"CreateDir in a missing parent", [&] { return f.CreateDir(u"\\missing\\x"); }, 3},
      {"CreateFile in a missing parent", [&] { return f.CreateFile(u"\\missing\\x") >= 0; }, 3},
      {"CreateFile of an open file", [&] { return f.CreateFile(u"\\d\\f") >= 0; }, 32},
      {"CreateFile over a directory", [&] { return f.CreateFile(u"\\d") >= 0; }, 5},
      {"OpenFile of a directory", [&] { return f.OpenFile(u"\\d", 64) >= 0; }, 2},
      {"OpenFile of a missing file", [&] { return f.OpenFile(u"\\nothing", 64) >= 0; }, 2},
      {"DeleteFile of an open file", [&] { return f.DeleteFile(u"\\d\\f"); }, 32},
      {"DeleteFile of a missing file", [&] { return f.DeleteFile(u"\\nothing"); }, 2},
      {"DeleteFile of a directory", [&] { return f.DeleteFile(u"\\d"); }, 5},
      {"RemoveDir of a directory with entries", [&] { return f.RemoveDir(u"\\d"); }, 2},
      {"RemoveDir of the root", [&] { return f.RemoveDir(u"\\"); }, 2},
      {"RemoveDir of a file", [&] { return f.RemoveDir(u"\\g"); }, 2},
      {"RenameFile into another directory", [&] { return f.RenameFile(u"\\g", u"\\d\\g"); }, 1},
      {"RenameFile of an open file", [&] { return f.RenameFile(u"\\d\\f", u"\\d\\f2"); }, 32},
      {"RenameFile of a directory with an open file", [&] { return f.RenameFile(u"\\d", u"\\e"); }, 32},
      {"RenameFile onto another entry", [&] { return f.RenameFile(u"\\g", u"\\d"); }, 183},
      {"RenameFile of a missing file", [&] { return f.RenameFile(u"\\nothing", u"\\x"); }, 2},
      {"FileRead on an invalid handle", [&] { uint8_t b; return f.FileRead(999, 0, &b, 1) >= 0; }, 6},
      {"FileRead on handle 31", [&] { uint8_t b; return f.FileRead(31, 0, &b, 1) >= 0; }, 6},
  };
  // The cases share one container and run in order, so a call that changed something despite
  // failing would upset later cases or the listings checked at the end.
  for (const Case& c : cases) {
    EXPECT_FALSE(c.op()) << c.what;
    EXPECT_EQ(f.GetLastError(), c.error) << c.what;
    // Reading the code clears it, so a caller has to fetch it once and keep it if it is needed
    // again.
    EXPECT_EQ(f.GetLastError(), 0) << "GetLastError resets: " << c.what;
  }
  EXPECT_EQ(FindAll(f, u"\\*"), (std::set<std::string>{"d/", "g"}));
  EXPECT_EQ(FindAll(f, u"\\d\\*"), (std::set<std::string>{"f"}));
  EXPECT_EQ(ReadAll(f, open), Bytes(50, 'f'));
}

TEST_F(CompoundTest, RenameKeepsDataAndAllowsAChangeOfCase) {
  auto fs = CreateAndOpen();
  fs->CloseFile(WriteFile(*fs, u"\\old", Bytes(20, 'o')));
  ASSERT_TRUE(fs->RenameFile(u"\\old", u"\\new"));
  // The new name matches the old one without regard to case. It must count as the same entry, not
  // as a collision, which would give code 183.
  ASSERT_TRUE(fs->RenameFile(u"\\new", u"\\NEW"));
  EXPECT_EQ(FindAll(*fs, u"\\*"), (std::set<std::string>{"NEW"}));
  const int32_t h = fs->OpenFile(u"\\new", fmOpenRead);
  EXPECT_EQ(ReadAll(*fs, h), Bytes(20, 'o'));
}

TEST_F(CompoundTest, RemovedDirectoriesAndDeletedFilesDisappear) {
  auto fs = CreateAndOpen();
  ASSERT_TRUE(fs->CreateDir(u"\\d"));
  fs->CloseFile(WriteFile(*fs, u"\\d\\f", Bytes(9000, 'f')));
  // The file has to go first, because a directory that still has entries is refused.
  ASSERT_TRUE(fs->DeleteFile(u"\\d\\f"));
  ASSERT_TRUE(fs->RemoveDir(u"\\d\\"));
  EXPECT_TRUE(FindAll(*fs, u"\\*").empty());
  EXPECT_EQ(fs->PageCount(), 2);  // every tile given back and cut off
  EXPECT_EQ(RawSize(), 2 * 8192);
}

TEST_F(CompoundTest, AHandleKeepsTheAccessOfItsOpenMode) {
  auto fs = CreateAndOpen();
  fs->CloseFile(WriteFile(*fs, u"\\f", Bytes(10, 'a')));
  const int32_t r = fs->OpenFile(u"\\f", fmOpenRead | fmShareDenyNone);
  const uint8_t b = 'x';
  EXPECT_EQ(fs->FileWrite(r, 0, &b, 1), -1);
  EXPECT_EQ(fs->GetLastError(), 5);
  // SetFileSize is checked through the error code and the unchanged size; 5 is the same code a
  // refused write leaves.
  fs->SetFileSize(r, 0);
  EXPECT_EQ(fs->GetLastError(), 5);
  EXPECT_EQ(fs->GetFileSize(r), 10);
  const int32_t w = fs->OpenFile(u"\\f", fmOpenReadWrite | fmShareDenyNone);
  EXPECT_EQ(fs->FileWrite(w, 0, &b, 1), 1);
  EXPECT_NE(w, r);  // an open handle's number is not given out again
}

TEST_F(CompoundTest, ClosedOrReadOnlyContainersRaise) {
  // NewFile creates the container on disk but does not open it, so file operations on this object
  // still raise.
  auto fs = Make();
  fs->NewFile();
  const std::string notOpen = "Compound file \"" + FPath + "\" not open.";
  EXPECT_EQ(MessageOf<EInOutError>([&] { fs->CreateFile(u"\\x"); }), notOpen);
  EXPECT_EQ(MessageOf<EInOutError>([&] { fs->OpenFile(u"\\x", 0); }), notOpen);
  auto ro = Make(true, true);
  ro->Open();
  EXPECT_EQ(MessageOf<EInOutError>([&] { ro->CreateFile(u"\\x"); }),
            "Compound file \"" + FPath + "\" not open for writing.");
  // How the container is shared is settled at Open and cannot be changed while it is open.
  EXPECT_EQ(MessageOf<EInOutError>([&] { ro->SetSharedAccess(false); }), "Compound file is already open.");
  // On an open container a missing file is an ordinary failure: -1 and a code, no exception.
  EXPECT_EQ(ro->OpenFile(u"\\x", 0), -1);
  EXPECT_EQ(ro->GetLastError(), 2);
}

TEST_F(CompoundTest, ExpandFileNameAndFixedAnswers) {
  // No file name is set and nothing is opened: these answers do not depend on a container.
  TmkCompoundFileIntf fs;
  EXPECT_EQ(fs.ExpandFileName(u"a.dat"), u"\\a.dat");
  EXPECT_EQ(fs.ExpandFileName(u"\\x\\a.dat"), u"\\x\\a.dat");
  EXPECT_EQ(fs.GetBaseDirectory(), u"\\");
  EXPECT_EQ(fs.GetPageSize(), 8192);
  EXPECT_FALSE(fs.SupportsExclusiveFiles());
  EXPECT_EQ(fs.Clear(), 0);
}

// ---------------------------------------------------------------------------
// Recognition and damaged containers

TEST_F(CompoundTest, RecognisesContainersByTheirMagic) {
  EXPECT_TRUE(TmkCompoundFileIntf::IsCompoundFile(Path()));  // missing: the open reports it
  // One byte short of the four-byte magic, so the file cannot be recognised even though the three
  // bytes are right.
  std::ofstream(FPath, std::ios::binary).write("\x81\x75\xE4", 3);
  EXPECT_FALSE(TmkCompoundFileIntf::IsCompoundFile(Path()));
  std::ofstream(FPath, std::ios::binary).write("\x81\x75\xE4\x39", 4);
  EXPECT_TRUE(TmkCompoundFileIntf::IsCompoundFile(Path()));
  std::ofstream(FPath, std::ios::binary).write("\x81\x75\xE4\x38", 4);
  EXPECT_FALSE(TmkCompoundFileIntf::IsCompoundFile(Path()));
}

TEST_F(CompoundTest, HeadersThatCannotBeReadAreRefused) {
  const std::string invalid = "File " + FPath + " is not a valid Marvosk Compound file.";
  // One 32-bit header field overwritten at the given offset, and the text Open must raise, where
  // "no exception" stands for an Open that succeeds.
  struct Case {
    const char* what;
    int32_t offset;
    int32_t value;
    std::string message;
  };
  // The offsets are 0 for the magic, 4 for the version, 12 for the tile count, 16 for the root
  // size and 20 for the free list head. A new container has two tiles, so a count of 1 is too
  // small and a free list head of 9 points past the end.
  const Case cases[] = {
      {"bad magic", 0, 0x12345678, invalid},
      {"version 2", 4, 2, "Do not support Marvosk Compound file version 2 (" + FPath + ")."},
      {"version 0", 4, 0, "no exception"},
      {"version 1", 4, 1, "no exception"},
      {"tile count 1", 12, 1, invalid},
      {"tile count far too large", 12, 0x7FFFFFFF, invalid},
      {"root size not a multiple of 109", 16, 110, invalid},
      {"free list head past the end", 20, 9, invalid},
  };
  for (const Case& c : cases) {
    auto fs = Make(false);
    // Writes a new container for each case, so the poked field is the only thing wrong with it.
    fs->NewFile();
    PokeRaw32(c.offset, c.value);
    EXPECT_EQ(MessageOf<EInOutError>([&] { fs->Open(); }), c.message) << c.what;
    // An Open that raises must leave the object closed, and versions 0 and 1 must leave it open.
    EXPECT_EQ(fs->IsOpen(), c.message == "no exception") << c.what;
  }
  std::ofstream(FPath, std::ios::binary).write("\x81\x75\xE4\x39", 4);  // too short for a header
  auto fs = Make(false);
  EXPECT_EQ(MessageOf<EInOutError>([&] { fs->Open(); }), invalid);
}

TEST_F(CompoundTest, DamagedChainsRaiseInsteadOfHanging) {
  // A container with one three-tile file in tiles 2, 3 and 4.
  {
    auto fs = CreateAndOpen();
    fs->CloseFile(WriteFile(*fs, u"\\f", Pattern(3 * 8192)));
  }
  const std::vector<uint8_t> good = RawFile();
  // Entry 0 starts at tile 1. Its last fields are the 8-byte size at 81, the times at 89 and 97
  // and the first tile at 105, which ends the entry at 109.
  const int32_t entryFirstTile = 8192 + 105;
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* message;
  };
  // The intact chain is 2, 3, 4, -1. Setting tile 3's successor to 2 closes a loop, 77 lies past
  // the container's five tiles, and -1 after tile 3 leaves two tiles for a three-tile file. The
  // little-endian size bytes with a 1 in the sixth place mean 2^40, and eight bytes of 0xFF mean
  // -1.
  const Case cases[] = {
      {"chain loops back", [&] { PokeRaw32(AllocEntryOffset(3), 2); },
       "Fatal compound file error: Tile chain starting at tile 2 loops at tile 2."},
      {"chain leads past the end", [&] { PokeRaw32(AllocEntryOffset(2), 77); },
       "Fatal compound file error: Tile chain starting at tile 2 leads from tile 2 to tile 77."},
      {"chain ends early", [&] { PokeRaw32(AllocEntryOffset(3), -1); },
       "Fatal compound file error: Tile chain starting at tile 2 is shorter than its file."},
      {"first tile past the end", [&] { PokeRaw32(entryFirstTile, 99); },
       "Fatal compound file error: Directory entry 0 is damaged."},
      {"size larger than the container", [&] { PokeRaw(8192 + 81, std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 0}); },
       "Fatal compound file error: Directory entry 0 is damaged."},
      {"negative size", [&] { PokeRaw(8192 + 81, Bytes(8, 0xFF)); },
       "Fatal compound file error: Directory entry 0 is damaged."},
      {"first tile is the header tile", [&] { PokeRaw32(entryFirstTile, 0); },
       "Fatal compound file error: Directory entry 0 is damaged."},
  };
  for (const Case& c : cases) {
    // Puts the intact image back first, so damage from an earlier case does not carry over.
    PokeRaw(0, good);
    c.damage();
    auto fs = Make(false);
    // Opening succeeds with these kinds of damage; they come to light when the file is opened or
    // read, so both calls are inside the checked lambda.
    fs->Open();
    EXPECT_EQ(MessageOf<EmkCompoundFileError>([&] {
                const int32_t h = fs->OpenFile(u"\\f", fmOpenRead);
                std::vector<uint8_t> all(3 * 8192);
                fs->FileRead(h, 0, all.data(), static_cast<int32_t>(all.size()));
              }),
              c.message)
        << c.what;
    fs->Close();
  }
}

TEST_F(CompoundTest, ADirectoryWithMoreEntriesThanCanBeCountedRaises) {
  {
    // The block ends the object's life before the raw file is changed, so nothing it still holds
    // can overwrite the damage.
    auto fs = CreateAndOpen();
    ASSERT_TRUE(fs->CreateDir(u"\\d"));
  }
  // A container that claims 100 million tiles and a directory of 2^32 + 5
  // entries (no tile is ever read for them).
  PokeRaw32(kmkOfsTileCount, 100000000);
  std::vector<uint8_t> size(8);
  // Cut to 32 bits, 2^32 + 5 entries would look like an ordinary directory of 5. The size, about
  // 468 billion bytes, still fits into the claimed 100 million tiles of 8192 bytes, so a check
  // against the container's size alone does not catch it.
  PutLE64(size.data(), 0, int64_t{kmkDirEntrySize} * ((int64_t{1} << 32) + 5));
  PokeRaw(8192 + 81, size);
  auto fs = Make(false);
  fs->Open();
  // The directory is empty and owns no tile yet, which is why the message names tile -1.
  EXPECT_EQ(MessageOf<EmkCompoundFileError>([&] { FindAll(*fs, u"\\d\\*"); }),
            "Fatal compound file error: Directory starting at tile -1 is damaged.");
}

TEST_F(CompoundTest, ADamagedFreeListRaisesOnAllocation) {
  {
    auto fs = CreateAndOpen();
    fs->CloseFile(WriteFile(*fs, u"\\a", Bytes(10, 'a')));
    fs->CloseFile(WriteFile(*fs, u"\\b", Bytes(10, 'b')));
    // Lies behind the other two, so deleting them puts their tiles on the free list instead of
    // shortening the container.
    fs->CloseFile(WriteFile(*fs, u"\\c", Bytes(10, 'c')));
    ASSERT_TRUE(fs->DeleteFile(u"\\a"));
    ASSERT_TRUE(fs->DeleteFile(u"\\b"));  // free list: b's tile, then a's
  }
  const int32_t head = GetLE32(RawAt(20, 4).data(), 0);
  // The allocation entry of a free tile names the next free tile, so this follows the list from
  // b's tile to a's.
  const int32_t second = GetLE32(RawAt(AllocEntryOffset(head), 4).data(), 0);
  PokeRaw32(AllocEntryOffset(second), head);  // the free list loops
  auto fs = Make(false);
  fs->Open();
  EXPECT_EQ(MessageOf<EmkCompoundFileError>([&] { fs->FreePagesCount(); }),
            "Fatal compound file error: The free list loops at tile " + std::to_string(head) + ".");
}

// ---------------------------------------------------------------------------
// Sharing inside one process

TEST_F(CompoundTest, UsersOfOneProcessShareOneContainerObject) {
  auto first = CreateAndOpen();
  auto second = Make();
  second->Open();
  EXPECT_EQ(first->Impl(), second->Impl());
  // Users are numbered from 1 within a container object; the 1 seen again at the end shows that
  // the object was made anew.
  EXPECT_EQ(first->ClientHdl(), 1);
  EXPECT_EQ(second->ClientHdl(), 2);
  first->CloseFile(WriteFile(*first, u"\\f", Bytes(5, 'f')));
  const int32_t h = second->OpenFile(u"\\f", fmOpenRead);
  EXPECT_EQ(ReadAll(*second, h), Bytes(5, 'f'));
  first->Close();
  // The container object stays open until its last user closes.
  EXPECT_TRUE(second->Impl()->IsOpen());
  second->Close();
  auto third = Make();
  third->Open();
  EXPECT_EQ(third->ClientHdl(), 1);  // a new container object
}

TEST_F(CompoundTest, TheSameFileUnderAnotherNameIsTheSameContainer) {
  auto first = CreateAndOpen();
  // A hard link gives the same file a second path, so comparing names would wrongly lead to two
  // container objects on one file.
  ASSERT_EQ(::link(FPath.c_str(), (FDir + "/alias.qvld").c_str()), 0);
  TmkCompoundFileIntf second;
  second.SetFileName(Utf8ToString(FDir + "/alias.qvld"));
  second.Open();
  EXPECT_EQ(second.Impl(), first->Impl());
  TmkCompoundFileIntf third;
  third.SetFileName(Utf8ToString(FDir + "/DB.QVLD"));  // found without regard to case
  third.Open();
  EXPECT_EQ(third.Impl(), first->Impl());
  // The copy has the same contents but is a different file, so it must not be matched by what is
  // in it.
  std::filesystem::copy_file(FPath, FDir + "/copy.qvld");
  TmkCompoundFileIntf fourth;
  fourth.SetFileName(Utf8ToString(FDir + "/copy.qvld"));
  fourth.Open();
  EXPECT_NE(fourth.Impl(), first->Impl());  // another file, another object
}

TEST_F(CompoundTest, ThreadsWithTheirOwnUsersWorkOnOneContainer) {
  auto owner = CreateAndOpen();
  std::vector<std::thread> threads;
  // Each thread changes only its own element and the vector is read after the joins, so the
  // counters need no lock.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own user object, while the container object behind the four is shared
      // with the owner.
      auto fs = Make();
      fs->Open();
      const String name = u"\\t" + Utf8ToString(std::to_string(t));
      const int32_t h = fs->CreateFile(name);
      // Forty pieces of 3000 bytes make 120000 bytes, or 15 tiles per thread, and many pieces
      // straddle two tiles.
      std::vector<uint8_t> piece(3000);
      for (int i = 0; i < 40; ++i) {
        // The values run from 0 to 159 over the four threads, so they fit a byte without
        // repeating. A piece that ended up in another thread's file would be noticed.
        std::fill(piece.begin(), piece.end(), static_cast<uint8_t>(t * 40 + i));
        if (fs->FileWrite(h, int64_t{i} * 3000, piece.data(), 3000) != 3000) ++failures[t];
        std::this_thread::yield();
      }
      for (int i = 0; i < 40; ++i) {
        if (fs->FileRead(h, int64_t{i} * 3000, piece.data(), 3000) != 3000 ||
            piece[2999] != static_cast<uint8_t>(t * 40 + i))
          ++failures[t];
      }
      fs->CloseFile(h);
      fs->Close();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_EQ(FindAll(*owner, u"\\*"), (std::set<std::string>{"t0", "t1", "t2", "t3"}));
}

TEST_F(CompoundTest, ExclusiveOrWritingRequestsAreNotGivenAnUnfitSharedObject) {
  auto reader = Make(true, true);
  reader->NewFile();
  reader->Open();
  auto writer = Make(true, false);
  // The object in use was opened for reading only. A writer cannot be attached to it and gets an
  // error instead of a share that would fail later.
  EXPECT_EQ(MessageOf<EInOutError>([&] { writer->Open(); }), "Cannot open file " + FPath + ".");
  auto exclusive = Make(true, true, true);
  EXPECT_EQ(MessageOf<EInOutError>([&] { exclusive->Open(); }), "Cannot open file " + FPath + ".");
  auto secondReader = Make(true, true);
  secondReader->Open();
  EXPECT_EQ(secondReader->Impl(), reader->Impl());
}

TEST_F(CompoundTest, AReadOnlyUserOfAWritableSharedObjectCannotWrite) {
  auto writer = CreateAndOpen();
  writer->CloseFile(WriteFile(*writer, u"\\f", Bytes(3, 'w')));
  auto reader = Make(true, true);
  reader->Open();
  EXPECT_EQ(reader->Impl(), writer->Impl());
  // Opening for writing succeeds although this user is read only; the refusal comes with the first
  // call that would change something. It is an exception, not the code 5 that a read-only handle
  // gives.
  const int32_t h = reader->OpenFile(u"\\f", fmOpenReadWrite | fmShareDenyNone);
  ASSERT_GE(h, 0);
  const std::string notForWriting = "Compound file \"" + FPath + "\" not open for writing.";
  const uint8_t x = 'x';
  EXPECT_EQ(MessageOf<EInOutError>([&] { reader->FileWrite(h, 0, &x, 1); }), notForWriting);
  EXPECT_EQ(MessageOf<EInOutError>([&] { reader->SetFileSize(h, 0); }), notForWriting);
  EXPECT_EQ(MessageOf<EInOutError>([&] { reader->CreateFile(u"\\g"); }), notForWriting);
  EXPECT_EQ(MessageOf<EInOutError>([&] { reader->LockFile(h, 0, 1, true); }), notForWriting);
  EXPECT_EQ(ReadAll(*reader, h), Bytes(3, 'w'));
  // An exclusive user cannot join an object that already has users, even one that is open for
  // writing.
  auto exclusive = Make(true, false, true);
  EXPECT_EQ(MessageOf<EInOutError>([&] { exclusive->Open(); }), "Cannot open file " + FPath + ".");
}

TEST_F(CompoundTest, ClosingAUserGivesBackTheLocksItStillHolds) {
  auto a = CreateAndOpen();
  auto b = Make();
  b->Open();
  const int32_t h = WriteFile(*a, u"\\f", Bytes(10, 'a'));
  // The last argument asks for a write lock when true and a read lock when false. Both are held
  // here, so closing has two counts to give back.
  ASSERT_EQ(a->LockFile(h, 0, 1, true), 1);
  ASSERT_EQ(a->LockFile(h, 0, 1, false), 1);
  a->Close();  // without UnlockFile
  // Another thread gets into the container (bounded tries: the lock thread
  // may hold the section for a moment).
  TmkCriticalSection& cs = b->Impl()->CriticalSection();
  bool entered = false;
  std::thread([&] {
    for (int i = 0; i < 500 && !entered; ++i) {
      entered = cs.TryEnter();
      if (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Leaves on the thread that entered. The outer code reads the flag after the join, so it needs
    // no protection.
    if (entered) cs.Leave();
  }).join();
  ASSERT_TRUE(entered);
  const int32_t r = b->OpenFile(u"\\f", fmOpenRead);
  EXPECT_EQ(ReadAll(*b, r), Bytes(10, 'a'));
  uint8_t one = 0;
  EXPECT_EQ(b->FileWrite(b->CreateFile(u"\\g"), 0, &one, 1), 1);  // no write count of a is left
}

TEST_F(CompoundTest, AUsersReadLockKeepsOtherUsersFromWriting) {
  auto a = CreateAndOpen();
  auto b = Make();
  b->Open();
  const int32_t ha = WriteFile(*a, u"\\f", Bytes(4, 'a'));
  const int32_t hb = b->OpenFile(u"\\f", fmOpenReadWrite);
  // A read lock taken by one user holds back writes by the other users of the same object, so the
  // lock belongs to the user and not to the container object.
  ASSERT_EQ(a->LockFile(ha, 0, 1, false), 1);
  const uint8_t x = 'x';
  // A refused write gives -1 and a refused LockFile gives 0, both with code 32. Neither raises.
  EXPECT_EQ(b->FileWrite(hb, 0, &x, 1), -1);
  EXPECT_EQ(b->GetLastError(), 32);
  EXPECT_EQ(b->LockFile(hb, 0, 1, true), 0);
  EXPECT_EQ(b->GetLastError(), 32);
  uint8_t y = 0;
  EXPECT_EQ(b->FileRead(hb, 0, &y, 1), 1);  // reading is shared
  a->UnlockFile(ha, 0, 1, false);
  EXPECT_EQ(b->FileWrite(hb, 0, &x, 1), 1);
}

TEST_F(CompoundTest, UnbalancedEndCallsRaise) {
  auto fs = CreateAndOpen();
  EXPECT_EQ(MessageOf<EmkCompoundFileError>([&] { fs->EndRead(); }), "EndRead without BeginRead called.");
  EXPECT_EQ(MessageOf<EmkCompoundFileError>([&] { fs->EndWrite(); }), "EndWrite without BeginWrite called.");
  ASSERT_TRUE(fs->BeginRead());
  // The balanced pair brings the count back to zero, so the extra EndRead after it must raise
  // again.
  fs->EndRead();
  EXPECT_EQ(MessageOf<EmkCompoundFileError>([&] { fs->EndRead(); }), "EndRead without BeginRead called.");
}

TEST_F(CompoundTest, AnExclusiveContainerTakesNoOSLocksAndKeepsOthersOut) {
  auto fs = Make(false, false, true);
  fs->NewFile();
  fs->Open();
  ASSERT_TRUE(fs->BeginWrite());
  auto probe = platform::os::TFileHandle::Open(Path(), platform::os::TFileAccess::faRead,
                                               platform::os::TShareMode::smShared,
                                               platform::os::TCreateDisposition::cdOpenExisting);
  EXPECT_FALSE(probe.Valid());  // the exclusive open keeps every other open out
  const int fd = ::open(FPath.c_str(), O_RDWR | O_CLOEXEC);  // below the share modes
  // The zeroed structure matters: F_OFD_GETLK demands that l_pid is 0 and fails otherwise.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // The container's ten lock bytes are 768 to 777. Asking about a write lock on the whole range
  // would reveal a lock on any one of them.
  fl.l_start = 768;
  fl.l_len = 10;
  ASSERT_EQ(::fcntl(fd, F_OFD_GETLK, &fl), 0);
  // F_GETLK-style calls answer F_UNLCK when the requested lock could be placed, which means nobody
  // holds a conflicting one.
  EXPECT_EQ(fl.l_type, F_UNLCK);  // the write lock took no lock bytes
  ::close(fd);
  fs->EndWrite();
  auto other = Make(false);
  EXPECT_EQ(MessageOf<EInOutError>([&] { other->Open(); }), "Cannot open file " + FPath + ".");
}

// The read byte is given back before the ten are asked for; after a
// refusal a read byte is held again, and nothing more.
TEST_F(CompoundTest, ARefusedWriteLockLeavesTheReadLockHeld) {
  // Two container objects in one process exclude each other like processes.
  auto a = CreateAndOpen(false);
  auto b = Make(false);
  b->Open();
  ASSERT_TRUE(a->BeginRead());
  ASSERT_TRUE(b->BeginRead());
  // Each reader holds a byte of its own; with one common byte the ten-byte write lock could not
  // tell how many are left.
  EXPECT_NE(b->Impl()->LockPosition(), a->Impl()->LockPosition());
  EXPECT_FALSE(b->BeginWrite());  // a holds a lock byte: refused after the retries
  EXPECT_EQ(LockType(*b), TmkPhysicalLockType::pltRead);
  // Fetched after the refusal, because the read byte was given back and taken anew and need not be
  // the earlier one.
  const auto held = static_cast<uint64_t>(b->Impl()->LockPosition());
  const auto ofA = static_cast<uint64_t>(a->Impl()->LockPosition());
  EXPECT_NE(held, ofA);
  auto probe = platform::os::TFileHandle::Open(Path(), platform::os::TFileAccess::faReadWrite,
                                               platform::os::TShareMode::smShared,
                                               platform::os::TCreateDisposition::cdOpenExisting);
  // Checks the ten bytes one by one: exactly the two readers' bytes may be locked, so no part of
  // the refused write lock stayed behind.
  for (uint64_t byte = 768; byte < 778; ++byte)
    EXPECT_EQ(probe.IsRangeLockedByOther(byte, 1), byte == held || byte == ofA) << byte;
  a->EndRead();
  // EndRead does not free the OS lock at once; the write lock can be had once the object has gone
  // idle.
  ASSERT_TRUE(WaitIdle(*a));
  EXPECT_TRUE(b->BeginWrite());  // the write lock is granted now
  b->EndWrite();
  b->EndRead();
}

TEST_F(CompoundTest, AReaderIsRefusedWhileAnotherObjectHoldsTheWriteLock) {
  auto writer = CreateAndOpen(false);
  auto reader = Make(false);
  reader->Open();
  ASSERT_TRUE(writer->BeginWrite());
  EXPECT_FALSE(reader->BeginRead());  // after the retries
  // A refused BeginRead must leave no lock behind, and there is no EndRead to call for it.
  EXPECT_EQ(LockType(*reader), TmkPhysicalLockType::pltNone);
  writer->EndWrite();
  // As with a read lock, the OS lock may outlast EndWrite for a moment, so the reader waits for it
  // to go.
  ASSERT_TRUE(WaitIdle(*writer));
  EXPECT_TRUE(reader->BeginRead());
  reader->EndRead();
}

TEST_F(CompoundTest, WrittenDataReachTheFileShortlyAfterTheLastWrite) {
  auto fs = CreateAndOpen();
  const int32_t h = WriteFile(*fs, u"\\f", Bytes(10, 'q'));
  // Poll the container file until the lock thread has flushed (bounded).
  bool flushed = false;
  // At most 500 rounds of 10 ms, so a flush that does not happen fails the test after about five
  // seconds instead of hanging it.
  for (int i = 0; i < 500 && !flushed; ++i) {
    const int32_t first = GetLE32(RawAt(8192 + 105, 4).data(), 0);
    // Tiles 0 and 1 are the header and the root, so a data tile is at least 2. Testing this first
    // keeps the second read from using an offset taken from an entry that is not filled in yet.
    flushed = first >= 2 && RawAt(int64_t{first} * 8192, 10) == Bytes(10, 'q');
    if (!flushed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(WaitIdle(*fs));
  // Closed only now, since closing a file flushes too and would hide whether the data got out
  // without it.
  fs->CloseFile(h);
}

// ---------------------------------------------------------------------------
// Sharing between processes

TEST_F(CompoundTest, AWriterMakesOtherProcessesDiscardTheirCaches) {
  // Used inside the children, each of which opens a container object of its own with its own empty
  // cache.
  auto childOpen = [this] {
    auto child = Make(false);
    child->Open();
    return child;
  };
  // Both children are set up before this process opens the container and are released later by
  // Run. Exit code 2 means the read or write fell short, 3 means the wrong contents.
  TForkedChild reader([&] {
    auto child = childOpen();
    const int32_t ch = child->OpenFile(u"\\data", fmOpenRead);
    std::vector<uint8_t> v(100);
    if (child->FileRead(ch, 0, v.data(), 100) != 100) return 2;
    child->Close();
    // A fresh process has nothing cached, so it sees the 'Y' poked into the file.
    return v == Bytes(100, 'Y') ? 0 : 3;
  });
  TForkedChild writer([&] {
    auto child = childOpen();
    const int32_t ch = child->OpenFile(u"\\data", fmOpenReadWrite);
    const std::vector<uint8_t> z = Bytes(100, 'Z');
    if (child->FileWrite(ch, 0, z.data(), 100) != 100) return 2;
    child->Close();
    return 0;
  });

  auto fs = CreateAndOpen();
  fs->CloseFile(WriteFile(*fs, u"\\data", Bytes(100, 'X')));
  const int32_t h = fs->OpenFile(u"\\data", fmOpenRead | fmShareDenyNone);
  EXPECT_EQ(ReadAll(*fs, h), Bytes(100, 'X'));  // now cached
  ASSERT_TRUE(WaitIdle(*fs));
  const int32_t tile = fs->GetFirstPageNo(u"\\data");
  // GetFirstPageNo may take the lock again, so the object has to go idle a second time before the
  // raw file is changed.
  ASSERT_TRUE(WaitIdle(*fs));
  // Change the tile behind everyone's back; the change counter stays.
  PokeRaw(int64_t{tile} * 8192, Bytes(100, 'Y'));

  EXPECT_EQ(reader.Run(), 0);
  // The file now holds 'Y', so getting 'X' proves that the answer came from the cache.
  EXPECT_EQ(ReadAll(*fs, h), Bytes(100, 'X'));  // a reader changed nothing: caches kept
  ASSERT_TRUE(WaitIdle(*fs));

  EXPECT_EQ(writer.Run(), 0);
  // 'X' here would mean a stale cache and 'Y' would mean the writer's change was lost.
  EXPECT_EQ(ReadAll(*fs, h), Bytes(100, 'Z'));  // the counter changed: caches discarded
}

TEST_F(CompoundTest, TheEleventhReaderIsRefused) {
  // The children are forked while this process runs no other thread (see
  // TForkedChild); the container is opened here only after them.
  CreateAndOpen()->Close();
  // The children start only once the parent has opened: opening reads the
  // header under a reader byte of its own, which would compete with them.
  int start[2], ready[2], go[2];
  // No byte is sent through start or go. Closing the parent's write end gives the ten children end
  // of file together, so one close releases them all. The ready pipe carries one byte back from
  // each child.
  ASSERT_EQ(pipe(start), 0);
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 10; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // A child that kept its copy of a write end open would keep end of file from arriving, for
      // itself and for the others.
      close(start[1]);
      close(ready[0]);
      close(go[1]);
      char wait;
      while (read(start[0], &wait, 1) > 0) {
      }
      int code = 0;
      std::unique_ptr<TmkCompoundFileIntf> child;
      // Nothing may be thrown out of this block: the child is a copy of the test process and would
      // otherwise carry on with the test runner's code.
      try {
        child = Make(false);
        child->Open();
        code = child->BeginRead() ? 0 : 2;
      } catch (...) {
        code = 4;
      }
      // Every child reports, so the parent never waits for a dead one.
      const char byte = code == 0 ? 'r' : 'x';
      if (write(ready[1], &byte, 1) != 1) code = 3;
      // Holds the reader byte until the parent has made its own attempt and closes go.
      while (read(go[0], &wait, 1) > 0) {
      }
      try {
        if (code == 0) child->EndRead();
        if (child) child->Close();
      } catch (...) {
        code = 5;
      }
      // Leaves without running the destructors and exit handlers copied from the parent, which
      // would act on the test runner's state a second time.
      _exit(code);
    }
    children.push_back(pid);
  }
  close(start[0]);
  // Without this the parent itself would keep the ready pipe open, and its read loop would hang if
  // a child ended without reporting.
  close(ready[1]);
  close(go[0]);
  auto fs = Make();
  fs->Open();
  close(start[1]);
  std::string got;
  char byte;
  while (got.size() < 10 && read(ready[0], &byte, 1) == 1) got += byte;
  // Ten times 'r' means that the ten children hold a reader byte at the same moment, because none
  // lets go before go is closed.
  EXPECT_EQ(got, std::string(10, 'r'));
  EXPECT_FALSE(fs->BeginRead());  // all ten lock bytes are taken
  close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Requires a normal exit with code 0, so a child that crashed or failed while giving its lock
    // back is noticed as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(ready[0]);
  // The children have been waited for, so their lock bytes are free and the same user that was
  // refused before now gets one.
  EXPECT_TRUE(fs->BeginRead());
  fs->EndRead();
}
