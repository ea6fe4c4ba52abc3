// Blob and memo files: the byte layout of headers and blocks, line breaks and
// terminators of memos, block reuse through the free list, the block list of
// the table check, the header checks at open, chains that run in a circle,
// and encrypted blocks.
#include "engine/storage/files/QvlBlobFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/base/mkMemory.h"
#include "engine/storage/crypto/mkCrypt.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "platform/os/TempDir.h"

namespace engine {
namespace {

constexpr int32_t kTile = 8192;

class BlobFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = platform::os::CreateUniqueTempDir(u"blobfile");
    FFs.SetBaseDirectory(FDir);
    FPm.RegisterClient(1, 4096);
  }
  void TearDown() override { platform::os::DeleteTree(FDir); }
  // A new compound container in the test's folder, opened.
  void OpenNewContainer(TmkCompoundFileIntf& Fs) const {
    Fs.SetFileName(FDir + u"db.qvld");
    Fs.NewFile();
    Fs.Open();
  }

  std::unique_ptr<TQvlClientStorage> Storage(const String& name, TmkFileSystem* fs = nullptr) {
    auto storage = std::make_unique<TQvlClientStorage>(FPm, fs ? fs : &FFs, 1, nullptr);
    storage->SetName(name);
    return storage;
  }
  std::unique_ptr<TQvlMemoFile> NewMemo(const String& name = u"t.qvlm", int16_t version = 6) {
    auto memo = std::make_unique<TQvlMemoFile>(Storage(name));
    memo->SetVersion(version);
    EXPECT_EQ(memo->NewFile(), 0);
    EXPECT_EQ(memo->Open(false, false), 0);
    return memo;
  }
  std::unique_ptr<TQvlBlobFile> NewBlob(int32_t blockSize, const String& name = u"t.qvlb",
                                        TQvlEncryption* encryption = nullptr, TmkFileSystem* fs = nullptr) {
    auto blob = std::make_unique<TQvlBlobFile>(Storage(name, fs));
    blob->SetEncryption(encryption);
    blob->SetBlockSize(blockSize);
    EXPECT_EQ(blob->NewFile(), 0);
    EXPECT_EQ(blob->Open(false, false), 0);
    return blob;
  }

  std::string Path(const String& name) const { return platform::rtl::StringToUtf8(FDir + name); }
  std::vector<uint8_t> FileBytes(const String& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Writes a little-endian Int32 into the file (which must be closed).
  void Patch(const String& name, int64_t offset, int32_t value) const {
    std::fstream f(Path(name), std::ios::binary | std::ios::in | std::ios::out);
    uint8_t b[4];
    TmkMemory::WriteInt32(b, 0, value);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(b), 4);
  }
  static int32_t Int32At(const std::vector<uint8_t>& bytes, size_t offset) {
    return TmkMemory::ReadInt32(bytes.data(), offset);
  }

  String FDir;
  TmkOSFileSystem FFs;
  TQvlPageManager FPm;
};

std::vector<int32_t> Chain(const TBlobBlockList& list, int32_t first) {
  std::vector<int32_t> blocks;
  for (int32_t n = first; n >= 1 && n <= static_cast<int32_t>(list.size()) && blocks.size() < 100;
       n = list[static_cast<size_t>(n - 1)].NextBlockNo)
    blocks.push_back(n);
  return blocks;
}

// ---------------------------------------------------------------------------
// Layout

TEST_F(BlobFileTest, NewFilesHoldOnlyTheirHeader) {
  NewMemo().reset();
  NewBlob(512).reset();
  for (const auto& [name, blockSize] :
       {std::pair<String, int32_t>{u"t.qvlm", 256}, std::pair<String, int32_t>{u"t.qvlb", 512}}) {
    const auto bytes = FileBytes(name);
    ASSERT_EQ(bytes.size(), size_t{kTile});
    EXPECT_EQ(Int32At(bytes, 0), 1);  // next block
    EXPECT_EQ(Int32At(bytes, 4), 0);  // last block
    EXPECT_EQ(Int32At(bytes, 8), blockSize);
    EXPECT_EQ(std::count(bytes.begin() + 12, bytes.end(), 0), kTile - 12);
  }
}

// "a", CR LF, "b" is stored as a, 13, b and a terminator in one block whose
// next field is -1; line feeds and lone carriage returns are stored alike.
TEST_F(BlobFileTest, MemoLineBreaksAreOneByteAndTheTextIsTerminated) {
  for (const char* text : {"a\r\nb", "a\nb", "a\rb"}) {
    auto memo = NewMemo();
    ASSERT_EQ(memo->WriteString(0, text), 1) << text;
    memo->Flush();
    memo.reset();
    const auto bytes = FileBytes(u"t.qvlm");
    EXPECT_EQ(Int32At(bytes, 0), 2);
    EXPECT_EQ(Int32At(bytes, 4), 1);
    const std::vector<uint8_t> block(bytes.begin() + 256, bytes.begin() + 512);
    std::vector<uint8_t> expected(256, 0);
    TmkMemory::WriteInt32(expected.data(), 0, -1);
    expected[4] = 'a';
    expected[5] = 13;
    expected[6] = 'b';
    EXPECT_EQ(block, expected) << text;
  }
  auto memo = std::make_unique<TQvlMemoFile>(Storage(u"t.qvlm"));
  ASSERT_EQ(memo->Open(false, false), 0);
  AnsiString back;
  EXPECT_EQ(memo->ReadString(1, back), 0);
  EXPECT_EQ(back, "a\r\nb");
  EXPECT_EQ(memo->ReadMemo(1, back, -1, true), 0);
  EXPECT_EQ(back, "a b");
  EXPECT_EQ(memo->CalcMemoLength(1), 4);
  EXPECT_EQ(memo->CalcMemoLength(0), 0);
}

TEST_F(BlobFileTest, MemoFillingItsBlocksPutsTheTerminatorInOneMore) {
  auto memo = NewMemo();
  const AnsiString text(252, 'x');
  ASSERT_EQ(memo->WriteString(0, text), 1);
  memo->Flush();
  TBlobBlockList list;
  int32_t count = 0, freeHead = 0;
  ASSERT_EQ(memo->CreateBlockList(list, count, freeHead), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0].NextBlockNo, 2);
  EXPECT_FALSE(list[0].IsLast);
  EXPECT_EQ(list[1].NextBlockNo, -1);
  EXPECT_TRUE(list[1].IsLast);
  EXPECT_EQ(list[0].BlobSize, -1);
  EXPECT_EQ(freeHead, 3);
  AnsiString back;
  EXPECT_EQ(memo->ReadString(1, back), 0);
  EXPECT_EQ(back, text);
  const auto bytes = FileBytes(u"t.qvlm");
  EXPECT_EQ(bytes[2 * 256 + 4], 0);
  EXPECT_EQ(Int32At(bytes, 2 * 256), -1);
}

TEST_F(BlobFileTest, MemoLimitsNeverSplitALineBreak) {
  auto memo = NewMemo();
  ASSERT_EQ(memo->WriteString(0, "ab\r\ncd"), 1);
  struct Case {
    int32_t maxLen;
    bool supress;
    const char* text;
  };
  const Case cases[] = {{-1, false, "ab\r\ncd"}, {0, false, ""},     {2, false, "ab"},
                        {3, false, "ab"},        {4, false, "ab\r\n"}, {5, false, "ab\r\nc"},
                        {3, true, "ab "},        {100, true, "ab cd"}};
  for (const Case& c : cases) {
    AnsiString back = "old";
    EXPECT_EQ(memo->ReadMemo(1, back, c.maxLen, c.supress), 0);
    EXPECT_EQ(back, c.text) << c.maxLen << " " << c.supress;
  }
}

// Text that another writer stored: a line feed reads as a blank, byte 26
// ends the value, and the next field is read without its top four bits.
TEST_F(BlobFileTest, MemoReaderTakesForeignBytes) {
  auto memo = NewMemo();
  ASSERT_EQ(memo->WriteString(0, AnsiString(300, 'y')), 1);
  memo->Flush();
  memo.reset();
  Patch(u"t.qvlm", 256, 0x70000002);  // block 1 -> block 2 with high bits set
  {
    std::fstream f(Path(u"t.qvlm"), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(256 + 4);
    f.write("p\nq", 3);
    f.seekp(512 + 4);
    f.write("r\x1As", 3);
  }
  auto reopened = std::make_unique<TQvlMemoFile>(Storage(u"t.qvlm"));
  ASSERT_EQ(reopened->Open(false, false), 0);
  AnsiString back;
  EXPECT_EQ(reopened->ReadString(1, back), 0);
  EXPECT_EQ(back, "p q" + AnsiString(249, 'y') + "r");
}

// ---------------------------------------------------------------------------
// Free list and reuse

// Overwriting a value frees its chain first: a value of three blocks
// replaced by one of the same length takes the same blocks in the same order.
TEST_F(BlobFileTest, OverwriteReusesTheSameBlocksInOrder) {
  auto memo = NewMemo();
  const int32_t first = memo->WriteString(0, AnsiString(600, 'a'));
  ASSERT_EQ(first, 1);
  ASSERT_EQ(memo->WriteString(0, "other"), 4);
  ASSERT_EQ(memo->WriteString(first, AnsiString(600, 'b')), 1);
  EXPECT_EQ(memo->LastBlock(), 4);
  EXPECT_EQ(memo->NextBlock(), 5);
  TBlobBlockList list;
  int32_t count = 0, freeHead = 0;
  ASSERT_EQ(memo->CreateBlockList(list, count, freeHead), 0);
  EXPECT_EQ(Chain(list, 1), (std::vector<int32_t>{1, 2, 3}));
  AnsiString back;
  ASSERT_EQ(memo->ReadString(1, back), 0);
  EXPECT_EQ(back, AnsiString(600, 'b'));

  auto blob = NewBlob(512);
  std::vector<uint8_t> data(1500, 7);
  const int32_t b = blob->WriteData(0, data.data(), 1500);
  ASSERT_EQ(b, 1);
  data.assign(1500, 9);
  EXPECT_EQ(blob->WriteData(b, data.data(), 1500), 1);
  EXPECT_EQ(blob->LastBlock(), 3);
  AnsiString bytes;
  ASSERT_EQ(blob->ReadString(1, bytes), 0);
  EXPECT_EQ(bytes, AnsiString(1500, 9));
}

TEST_F(BlobFileTest, FreedChainsAreHandedOutBeforeTheFileGrows) {
  auto memo = NewMemo();
  const int32_t a = memo->WriteString(0, AnsiString(300, 'a'));  // blocks 1, 2
  const int32_t b = memo->WriteString(0, "b");                    // block 3
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 3);
  EXPECT_EQ(memo->Check(), 0);
  // An empty value frees the chain and stores nothing.
  EXPECT_EQ(memo->WriteString(a, ""), 0);
  EXPECT_EQ(memo->NextBlock(), 1);
  TBlobBlockList list;
  int32_t count = 0, freeHead = 0;
  ASSERT_EQ(memo->CreateBlockList(list, count, freeHead), 0);
  EXPECT_EQ(freeHead, 1);
  // The free list ends in the block after the last one.
  EXPECT_EQ(Chain(list, freeHead), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(list[1].NextBlockNo, 4);
  EXPECT_EQ(memo->Check(), 1);

  EXPECT_EQ(memo->WriteString(0, "c"), 1);
  EXPECT_EQ(memo->NextBlock(), 2);
  const int32_t d = memo->WriteString(0, AnsiString(300, 'd'));  // block 2, then appended 4
  EXPECT_EQ(d, 2);
  EXPECT_EQ(memo->LastBlock(), 4);
  EXPECT_EQ(memo->NextBlock(), 5);
  ASSERT_EQ(memo->CreateBlockList(list, count, freeHead), 0);
  EXPECT_EQ(Chain(list, d), (std::vector<int32_t>{2, 4}));
  AnsiString back;
  ASSERT_EQ(memo->ReadString(b, back), 0);
  EXPECT_EQ(back, "b");
  ASSERT_EQ(memo->ReadString(d, back), 0);
  EXPECT_EQ(back, AnsiString(300, 'd'));
}

// Chains written past the file's end while the free list holds blocks (as
// inside a transaction) move the list's end past them: the list never runs
// into a chain, also when another session changed the list meanwhile.
TEST_F(BlobFileTest, AppendingBesideTheFreeListMovesTheListsEndPastTheNewBlocks) {
  auto memo = NewMemo();
  ASSERT_EQ(memo->WriteString(0, AnsiString(300, 'a')), 1);  // blocks 1, 2
  ASSERT_EQ(memo->WriteString(0, "b"), 3);
  ASSERT_EQ(memo->WriteString(1, ""), 0);  // the free list 1, 2 ends in 4
  const auto freeList = [&] {
    TBlobBlockList list;
    int32_t count = 0, head = 0;
    EXPECT_EQ(memo->CreateBlockList(list, count, head), 0);
    std::vector<int32_t> blocks = Chain(list, head);
    // Its end: the next field of its last block.
    blocks.push_back(blocks.empty() ? head : list[static_cast<size_t>(blocks.back() - 1)].NextBlockNo);
    return blocks;
  };
  memo->SetAppendOnly(true);
  EXPECT_EQ(memo->WriteString(0, AnsiString(300, 'c')), 4);  // blocks 4, 5
  EXPECT_EQ(freeList(), (std::vector<int32_t>{1, 2, 6}));
  EXPECT_EQ(memo->WriteString(0, "d"), 6);
  EXPECT_EQ(freeList(), (std::vector<int32_t>{1, 2, 7}));

  // Another session takes the list's blocks and frees block 6 into the
  // empty list: the last block this one knew (2) is in a chain now.
  auto other = std::make_unique<TQvlMemoFile>(std::make_unique<TQvlClientStorage>(FPm, &FFs, 2, nullptr));
  other->Storage().SetName(u"t.qvlm");
  ASSERT_EQ(other->Open(false, false), 0);
  EXPECT_EQ(other->WriteString(0, AnsiString(300, 'e')), 1);  // blocks 1, 2
  EXPECT_EQ(other->WriteString(6, ""), 0);
  EXPECT_EQ(memo->WriteString(0, "f"), 7);
  EXPECT_EQ(freeList(), (std::vector<int32_t>{6, 8}));

  memo->SetAppendOnly(false);
  EXPECT_EQ(memo->WriteString(0, AnsiString(300, 'g')), 6);  // block 6, then 8
  EXPECT_EQ(memo->NextBlock(), 9);
  for (const auto& [block, text] : {std::pair<int32_t, AnsiString>{1, AnsiString(300, 'e')},
                                    {3, "b"}, {4, AnsiString(300, 'c')}, {6, AnsiString(300, 'g')}, {7, "f"}}) {
    AnsiString back;
    ASSERT_EQ(memo->ReadString(block, back), 0);
    EXPECT_EQ(back, text) << block;
  }
}

// Reused blocks are cleared: nothing of the old value shows after the new
// value's terminator.
TEST_F(BlobFileTest, ReusedBlocksCarryNothingOfTheOldValue) {
  auto memo = NewMemo();
  ASSERT_EQ(memo->WriteString(0, AnsiString(200, 's')), 1);
  ASSERT_EQ(memo->WriteString(1, "t"), 1);
  memo->Flush();
  const auto bytes = FileBytes(u"t.qvlm");
  EXPECT_EQ(std::count(bytes.begin() + 256 + 6, bytes.begin() + 512, 's'), 0);
}

// Tables below level 5 find a chain's end by the value itself; a last block
// whose next field is not -1 (as older writers left it) is freed all the same.
TEST_F(BlobFileTest, OldLevelsFindTheChainEndByTheValue) {
  for (const int16_t version : {int16_t{4}, int16_t{6}}) {
    auto memo = NewMemo(u"t.qvlm", version);
    ASSERT_EQ(memo->WriteString(0, AnsiString(300, 'm')), 1);
    memo->Flush();
    memo.reset();
    Patch(u"t.qvlm", 2 * 256, 0);  // the last block's next field
    auto reopened = std::make_unique<TQvlMemoFile>(Storage(u"t.qvlm"));
    reopened->SetVersion(version);
    ASSERT_EQ(reopened->Open(false, false), 0);
    if (version == 4) {
      EXPECT_EQ(reopened->WriteString(1, AnsiString(300, 'n')), 1);
      EXPECT_FALSE(reopened->Damaged());
    } else {
      EXPECT_EQ(reopened->WriteString(1, AnsiString(300, 'n')), kQvlMemoFileDamaged);
      EXPECT_TRUE(reopened->Damaged());
    }
  }
  auto blob = std::make_unique<TQvlBlobFile>(Storage(u"t.qvlb"));
  blob->SetVersion(4);
  blob->SetBlockSize(512);
  ASSERT_EQ(blob->NewFile(), 0);
  ASSERT_EQ(blob->Open(false, false), 0);
  const std::vector<uint8_t> data(504 + 508, 1);  // exactly two blocks
  ASSERT_EQ(blob->WriteData(0, data.data(), static_cast<int32_t>(data.size())), 1);
  blob->Flush();
  blob.reset();
  Patch(u"t.qvlb", 2 * 512, 77);
  auto old = std::make_unique<TQvlBlobFile>(Storage(u"t.qvlb"));
  old->SetVersion(4);
  ASSERT_EQ(old->Open(false, false), 0);
  EXPECT_EQ(old->WriteData(1, data.data(), 10), 1);
  EXPECT_EQ(old->NextBlock(), 2);
  TBlobBlockList list;
  int32_t count = 0, freeHead = 0;
  ASSERT_EQ(old->CreateBlockList(list, count, freeHead), 0);
  EXPECT_EQ(list[1].NextBlockNo, 3);  // the freed end points past the last block
}

// ---------------------------------------------------------------------------
// Blobs

TEST_F(BlobFileTest, BlobsOfEverySizeRoundTrip) {
  auto blob = NewBlob(512);
  for (const int32_t size : {1, 2, 503, 504, 505, 504 + 508, 504 + 509, 5000}) {
    std::vector<uint8_t> data(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + size);
    const int32_t first = blob->WriteData(0, data.data(), size);
    ASSERT_GT(first, 0) << size;
    EXPECT_EQ(blob->CalcBlobLength(first), size);
    AnsiString back;
    ASSERT_EQ(blob->ReadString(first, back), 0);
    EXPECT_EQ(back, AnsiString(data.begin(), data.end())) << size;
  }
  EXPECT_EQ(blob->WriteData(0, nullptr, 0), 0);
  EXPECT_EQ(blob->WriteData(0, nullptr, -1), kQvlBlockWriteError);
}

TEST_F(BlobFileTest, BlobTypeIsTheFirstTwoBytes) {
  auto blob = NewBlob(512);
  const uint8_t one[] = {9};
  const uint8_t ten[] = {5, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const int32_t a = blob->WriteData(0, one, 1);
  const int32_t b = blob->WriteData(0, ten, 10);
  EXPECT_EQ(blob->ReadBlobType(a), 0);
  EXPECT_EQ(blob->ReadBlobType(b), 5);
  EXPECT_EQ(blob->ReadBlobType(0), 0);
  EXPECT_EQ(blob->CalcBlobLength(b), 10);
  blob->Flush();
  const auto bytes = FileBytes(u"t.qvlb");
  EXPECT_EQ(Int32At(bytes, 2 * 512), -1);
  EXPECT_EQ(Int32At(bytes, 2 * 512 + 4), 10);
  EXPECT_EQ(bytes[2 * 512 + 8], 5);
  TBlobBlockList list;
  int32_t count = 0, freeHead = 0;
  ASSERT_EQ(blob->CreateBlockList(list, count, freeHead), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[1].BlobSize, 10);
  EXPECT_FALSE(list[1].IsLast);
}

// Data blocks are encrypted one by one; the header stays plain. Blocks above
// 65535 bytes are refused for an encrypted file.
TEST_F(BlobFileTest, EncryptedBlocksOnDiskPlainInMemory) {
  TmkCryptor cryptor;
  cryptor.SetEncryptionMethod(TmkEncryptionMethod::emBlowfish);
  cryptor.SetKey(u"geheim");
  const auto encryption = cryptor.CreateEncryption();
  auto blob = NewBlob(512, u"t.qvlb", encryption.get());
  const AnsiString value = "plain text that must not show on disk";
  ASSERT_EQ(blob->WriteString(0, value), 1);
  blob->Flush();
  const auto bytes = FileBytes(u"t.qvlb");
  EXPECT_EQ(Int32At(bytes, 0), 2);
  EXPECT_EQ(Int32At(bytes, 8), 512);
  const std::string disk(bytes.begin() + 512, bytes.begin() + 1024);
  EXPECT_EQ(disk.find("plain text"), std::string::npos);
  AnsiString back;
  ASSERT_EQ(blob->ReadString(1, back), 0);
  EXPECT_EQ(back, value);

  auto big = std::make_unique<TQvlBlobFile>(Storage(u"big.qvlb"));
  big->SetEncryption(encryption.get());
  big->SetBlockSize(65536);
  EXPECT_EQ(big->NewFile(), kQvlBlockWriteError);
  big->SetEncryption(nullptr);
  EXPECT_EQ(big->NewFile(), 0);
  big->SetEncryption(encryption.get());
  ASSERT_EQ(big->Open(false, false), 0);
  EXPECT_TRUE(big->Damaged());
}

// ---------------------------------------------------------------------------
// Header checks at open

TEST_F(BlobFileTest, HeaderValuesAreCheckedAtOpen) {
  struct Case {
    const char* what;
    int32_t offset;
    int32_t value;
    bool damaged;
    int32_t blockSize;
  };
  const Case cases[] = {
      {"block size 0 reads as 4096", 8, 0, false, 4096},
      {"block size 70000", 8, 70000, true, 70000},
      {"negative block size", 8, -512, true, -512},
      {"block size the cache cannot map", 8, 1000, true, 1000},
      {"block size too small for a blob", 8, 8, true, 8},
      {"free head is the header", 0, 0, true, 512},
      {"free head past the file", 0, 17, true, 512},
      {"free head at the file's end", 0, 16, false, 512},
      {"negative free head: none", 0, -5, false, 512},
      {"negative last block", 4, -1, true, 512},
  };
  for (const Case& c : cases) {
    NewBlob(512).reset();
    Patch(u"t.qvlb", c.offset, c.value);
    auto blob = std::make_unique<TQvlBlobFile>(Storage(u"t.qvlb"));
    ASSERT_EQ(blob->Open(false, false), 0) << c.what;
    EXPECT_EQ(blob->Damaged(), c.damaged) << c.what;
    EXPECT_EQ(blob->BlockSize(), c.blockSize) << c.what;
    const int32_t written = blob->WriteString(0, "x");
    if (c.damaged) {
      EXPECT_EQ(written, kQvlBlobFileDamaged) << c.what;
      AnsiString back;
      EXPECT_LE(blob->ReadString(1, back), 0) << c.what;
    } else {
      EXPECT_GT(written, 0) << c.what;
    }
  }
}

TEST_F(BlobFileTest, MemoFilesIgnoreTheHeadersBlockSize) {
  NewMemo().reset();
  Patch(u"t.qvlm", 8, 70000);
  auto memo = std::make_unique<TQvlMemoFile>(Storage(u"t.qvlm"));
  ASSERT_EQ(memo->Open(false, false), 0);
  EXPECT_FALSE(memo->Damaged());
  EXPECT_EQ(memo->BlockSize(), 256);
  EXPECT_EQ(memo->WriteString(0, "ok"), 1);
}

// A header that claims more blocks than the file holds: the block list says
// so, reads of the missing blocks fail, and no write stretches the file.
TEST_F(BlobFileTest, FileShorterThanTheHeaderSays) {
  NewMemo().reset();
  Patch(u"t.qvlm", 0, 41);
  Patch(u"t.qvlm", 4, 40);
  auto memo = std::make_unique<TQvlMemoFile>(Storage(u"t.qvlm"));
  ASSERT_EQ(memo->Open(false, false), 0);
  EXPECT_TRUE(memo->Damaged());  // the free head lies past the file
  memo.reset();
  NewMemo().reset();
  Patch(u"t.qvlm", 0, 3);
  Patch(u"t.qvlm", 4, 40);
  memo = std::make_unique<TQvlMemoFile>(Storage(u"t.qvlm"));
  ASSERT_EQ(memo->Open(false, false), 0);
  EXPECT_FALSE(memo->Damaged());
  TBlobBlockList list;
  int32_t count = 0, freeHead = 0;
  EXPECT_EQ(memo->CreateBlockList(list, count, freeHead), 1);
  EXPECT_EQ(count, 31);  // one tile of 256-byte blocks, less the header
  AnsiString back;
  EXPECT_EQ(memo->ReadString(35, back), kQvlBlockReadError);
  EXPECT_LT(memo->WriteString(0, AnsiString(3000, 'z')), 0);
  memo->Flush();
  memo.reset();
  EXPECT_EQ(FileBytes(u"t.qvlm").size(), size_t{kTile});
}

// ---------------------------------------------------------------------------
// Chains in a circle

TEST_F(BlobFileTest, CyclicChainsGiveTheDamageCode) {
  {
    auto memo = NewMemo();
    ASSERT_EQ(memo->WriteString(0, AnsiString(600, 'c')), 1);  // 1 -> 2 -> 3
    memo->Flush();
  }
  Patch(u"t.qvlm", 2 * 256, 1);  // 1 -> 2 -> 1, and neither block holds a terminator
  auto memo = std::make_unique<TQvlMemoFile>(Storage(u"t.qvlm"));
  ASSERT_EQ(memo->Open(false, false), 0);
  AnsiString back;
  EXPECT_EQ(memo->ReadString(1, back), kQvlMemoFileDamaged);
  EXPECT_EQ(back, "");
  EXPECT_EQ(memo->CalcMemoLength(1), kQvlMemoFileDamaged);
  EXPECT_TRUE(memo->Damaged());
  EXPECT_EQ(memo->WriteString(1, "x"), kQvlMemoFileDamaged);

  {
    auto blob = NewBlob(512);
    const std::vector<uint8_t> data(3000, 4);
    ASSERT_EQ(blob->WriteData(0, data.data(), 3000), 1);  // six blocks
    blob->Flush();
  }
  Patch(u"t.qvlb", 3 * 512, 2);  // 1 -> 2 -> 3 -> 2
  for (const int16_t version : {int16_t{4}, int16_t{6}}) {
    auto blob = std::make_unique<TQvlBlobFile>(Storage(u"t.qvlb"));
    blob->SetVersion(version);
    ASSERT_EQ(blob->Open(false, false), 0);
    EXPECT_EQ(blob->CalcBlobLength(1), 3000);
    EXPECT_EQ(blob->WriteData(1, "y", 1), kQvlBlobFileDamaged) << version;
    AnsiString bytes;
    EXPECT_EQ(blob->ReadString(1, bytes), kQvlBlobFileDamaged);
  }
}

TEST_F(BlobFileTest, CyclicFreeListsGiveTheDamageCode) {
  auto memo = NewMemo();
  ASSERT_EQ(memo->WriteString(0, AnsiString(600, 'f')), 1);
  ASSERT_EQ(memo->WriteString(1, ""), 0);  // free list 1 -> 2 -> 3 -> 4
  memo->Flush();
  memo.reset();
  Patch(u"t.qvlm", 3 * 256, 2);  // 1 -> 2 -> 3 -> 2
  memo = std::make_unique<TQvlMemoFile>(Storage(u"t.qvlm"));
  ASSERT_EQ(memo->Open(false, false), 0);
  EXPECT_EQ(memo->Check(), kQvlMemoFileDamaged);
  // A chain written from such a list would take block 2 twice.
  memo = std::make_unique<TQvlMemoFile>(Storage(u"t.qvlm"));
  ASSERT_EQ(memo->Open(false, false), 0);
  EXPECT_EQ(memo->WriteString(0, AnsiString(1200, 'g')), kQvlMemoFileDamaged);
}

// A free block whose successor lies outside the file's blocks ends the free
// list with the damage code; the next block to hand out is then the end.
TEST_F(BlobFileTest, BadFreeSuccessorMarksTheFileDamaged) {
  auto blob = NewBlob(512);
  const uint8_t data[] = {1, 2, 3};
  ASSERT_EQ(blob->WriteData(0, data, 3), 1);
  ASSERT_EQ(blob->WriteData(1, nullptr, 0), 0);
  blob->Flush();
  blob.reset();
  Patch(u"t.qvlb", 512, 99);
  blob = std::make_unique<TQvlBlobFile>(Storage(u"t.qvlb"));
  ASSERT_EQ(blob->Open(false, false), 0);
  EXPECT_EQ(blob->WriteData(0, data, 3), kQvlBlobFileDamaged);
  EXPECT_TRUE(blob->Damaged());
  EXPECT_EQ(blob->NextBlock(), 2);
}

// A size field larger than the file's blocks could hold is damage, found
// before anything is allocated for it, even when the header's last block
// number is as large as it can be.
TEST_F(BlobFileTest, SizeFieldsBeyondTheFileAreDamage) {
  {
    auto blob = NewBlob(512);
    const std::vector<uint8_t> data(600, 1);
    ASSERT_EQ(blob->WriteData(0, data.data(), 600), 1);
    blob->Flush();
  }
  Patch(u"t.qvlb", 4, kQvlMaxBlockNo);
  for (const int32_t size : {INT32_MAX, 16 * 508 + 1, -1}) {
    Patch(u"t.qvlb", 512 + 4, size);
    auto blob = std::make_unique<TQvlBlobFile>(Storage(u"t.qvlb"));
    ASSERT_EQ(blob->Open(false, false), 0);
    EXPECT_FALSE(blob->Damaged());
    AnsiString back;
    EXPECT_EQ(blob->ReadString(1, back), kQvlBlobFileDamaged) << size;
    EXPECT_EQ(blob->CalcBlobLength(1), kQvlBlobFileDamaged) << size;
    EXPECT_TRUE(blob->Damaged());
  }
}

// Block numbers past 0x0FFFFFFF are refused before the file grows; the file
// here is sparse.
TEST_F(BlobFileTest, BlockNumbersPastTheLimitAreRefused) {
  NewBlob(16).reset();
  {
    std::fstream f(Path(u"t.qvlb"), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(int64_t{kQvlMaxBlockNo + 1} * 16 - 1);
    f.put(0);
  }
  Patch(u"t.qvlb", 0, kQvlMaxBlockNo + 1);
  Patch(u"t.qvlb", 4, kQvlMaxBlockNo);
  auto blob = std::make_unique<TQvlBlobFile>(Storage(u"t.qvlb"));
  ASSERT_EQ(blob->Open(false, false), 0);
  EXPECT_FALSE(blob->Damaged());
  EXPECT_EQ(blob->WriteString(0, "x"), kQvlBlockFileTooLarge);
}

// ---------------------------------------------------------------------------
// Life cycle

TEST_F(BlobFileTest, UndoEmptyCopyAndAssign) {
  auto memo = NewMemo();
  ASSERT_EQ(memo->WriteString(0, "kept"), 1);
  memo->Flush();
  ASSERT_EQ(memo->WriteString(0, "dropped"), 2);
  EXPECT_EQ(memo->Undo(), 0);
  EXPECT_EQ(memo->LastBlock(), 1);
  EXPECT_EQ(memo->NextBlock(), 2);

  auto other = NewMemo(u"o.qvlm");
  EXPECT_EQ(other->CopyFrom(*memo, 1), 1);
  AnsiString back;
  ASSERT_EQ(other->ReadString(1, back), 0);
  EXPECT_EQ(back, "kept");

  EXPECT_EQ(memo->Empty(), 0);
  EXPECT_EQ(memo->LastBlock(), 0);
  EXPECT_EQ(memo->NextBlock(), 1);
  memo->Flush();
  EXPECT_EQ(FileBytes(u"t.qvlm").size(), size_t{kTile});
  EXPECT_EQ(memo->WriteString(0, "new"), 1);

  TQvlBlobFile copy(Storage(u"c.qvlb"));
  auto blob = NewBlob(1024);
  copy.Assign(*blob);
  EXPECT_EQ(copy.BlockSize(), 1024);
  EXPECT_FALSE(copy.FixedBlockSize());
  EXPECT_TRUE(other->FixedBlockSize());
}

// Two sessions of one process on one file: each sees the other's chains
// without waiting for an explicit update.
TEST_F(BlobFileTest, TwoSessionsShareTheFile) {
  NewMemo().reset();
  auto first = std::make_unique<TQvlMemoFile>(Storage(u"t.qvlm"));
  auto second = std::make_unique<TQvlMemoFile>(std::make_unique<TQvlClientStorage>(FPm, &FFs, 2, nullptr));
  second->Storage().SetName(u"t.qvlm");
  ASSERT_EQ(first->Open(false, false), 0);
  ASSERT_EQ(second->Open(false, false), 0);
  EXPECT_EQ(first->WriteString(0, "one"), 1);
  EXPECT_EQ(second->WriteString(0, "two"), 2);
  AnsiString back;
  ASSERT_EQ(first->ReadString(2, back), 0);
  EXPECT_EQ(back, "two");
}

TEST_F(BlobFileTest, FilesInsideACompoundContainer) {
  TmkCompoundFileIntf fs;
  OpenNewContainer(fs);
  {
    const auto blob = NewBlob(2048, u"t.qvlb", nullptr, &fs);
    const std::vector<uint8_t> data(10000, 3);
    ASSERT_EQ(blob->WriteData(0, data.data(), 10000), 1);
    blob->Flush();
  }
  {
    TQvlBlobFile blob(Storage(u"t.qvlb", &fs));
    ASSERT_EQ(blob.Open(false, false), 0);
    EXPECT_EQ(blob.BlockSize(), 2048);
    AnsiString back;
    ASSERT_EQ(blob.ReadString(1, back), 0);
    EXPECT_EQ(back, AnsiString(10000, 3));
  }
  fs.Close();
}

// A table's unlock thread flushes a blob file while the session's thread
// reads it. The flush holds the new header back until the blocks it adds
// are in the file; a read meanwhile must still find those blocks (the
// container's write hook lets the reader run inside the flush).
TEST_F(BlobFileTest, AReadDuringAFlushOnAnotherThreadFindsTheNewBlocks) {
  TmkCompoundFileIntf fs;
  OpenNewContainer(fs);
  {
    const auto blob = NewBlob(512, u"t.qvlb", nullptr, &fs);
    const AnsiString first(2000, 'a');
    const AnsiString second(2000, 'b');
    ASSERT_EQ(blob->WriteString(0, first), 1);
    blob->Flush();
    const int32_t block = blob->WriteString(0, second);
    ASSERT_GT(block, 1);
    std::future<std::pair<int16_t, AnsiString>> reader;
    fs.Impl()->SetWriteHook([&] {
      if (reader.valid()) return;
      reader = std::async(std::launch::async, [&] {
        AnsiString value;
        const int16_t rc = blob->ReadString(block, value);
        return std::pair{rc, value};
      });
      // A reader that has to wait for the flush is left waiting.
      reader.wait_for(std::chrono::milliseconds(300));
    });
    blob->Flush();
    fs.Impl()->SetWriteHook(nullptr);
    ASSERT_TRUE(reader.valid());
    const auto [rc, value] = reader.get();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(value == second);
    EXPECT_FALSE(blob->Damaged());
  }
  fs.Close();
}

}  // namespace
}  // namespace engine
