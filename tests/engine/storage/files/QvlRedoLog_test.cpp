// The undo log: its bytes, reading back, rollback on a small table (order,
// memo and wide-memo contents, deletes that moved a record), erasing,
// foreign and torn files, failed writes, and who may open a log.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/files/QvlRedoLog.h"
#include "platform/os/OsError.h"
#include "platform/os/TempDir.h"
#include "tests/engine/storage/files/QvlRedoLogTable.h"
#include "tests/support/ChildProcess.h"

namespace engine::redotest {
namespace {

namespace os = platform::os;
using platform::rtl::StringToUtf8;

Bytes Image(uint8_t first) {
  Bytes image(kRecordSize);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(first + i);
  return image;
}

Bytes Int32LE(int64_t value) {
  Bytes bytes(4);
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  return bytes;
}

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return bytes;
}

// Fails writes while armed, as a full disk would.
class TFailingFileSystem : public TmkOSFileSystem {
 public:
  // Gathered writes go through FileWrite one buffer at a time, so every
  // page write is seen here.
  bool FileWriteGathered(int32_t handle, int64_t pos, std::span<const TmkWriteBuffer> buffers) override {
    return TmkFileSystem::FileWriteGathered(handle, pos, buffers);
  }
  int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) override {
    if (FailWrites) {
      SetLastError(static_cast<int32_t>(os::kErrorDiskFull));
      return -1;
    }
    return TmkOSFileSystem::FileWrite(handle, pos, data, count);
  }
  bool FailWrites = false;
};

// Deletes files whoever has them open, as a file system without share
// modes would.
class TNoShareFileSystem : public TmkOSFileSystem {
 public:
  bool DeleteFile(const String& fileName) override {
    return std::filesystem::remove(StringToUtf8(ExpandFileName(fileName)));
  }
};

class QvlRedoLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = os::CreateUniqueTempDir(u"qvlredolog");
    FTable = FDir + u"orders";  // the undo log's base name
    FLogName = FDir + u"orders.qvlr";
  }
  void TearDown() override { os::DeleteTree(FDir); }

  std::unique_ptr<TQvlRedoLog> NewLog(TmkFileSystem& fs) {
    return std::make_unique<TQvlRedoLog>(fs, FTable, 6, false, kRecordSize);
  }
  Bytes FileBytes() const {
    std::ifstream in(StringToUtf8(FLogName), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void WriteFile(const Bytes& bytes) const {
    std::ofstream out(StringToUtf8(FLogName), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  bool LogExists() const { return std::filesystem::exists(StringToUtf8(FLogName)); }

  // Ten records with texts; the log started afterwards.
  void FillTen(TFakeTable& table) {
    for (int32_t i = 1; i <= 10; ++i)
      table.Insert(100 + i, i, "memo " + std::to_string(i), i % 2 ? u"wide \u00e4" : u"");
  }

  TmkOSFileSystem FFs;
  String FDir, FTable, FLogName;
};

TEST_F(QvlRedoLogTest, FileNameFollowsLevelAndLinkTable) {
  struct TCase {
    const char16_t* Table;
    int16_t Level;
    bool IsRel;
    const char16_t* Expected;
  };
  const TCase cases[] = {
      {u"/db/orders", 6, false, u"/db/orders.qvlr"},
      {u"/db/orders", 7, true, u"/db/orders.qvlr"},
      {u"/db/orders", 5, false, u"/db/orders.tra"},
      {u"/db/orders", 5, true, u"/db/orders.rtr"},
      {u"/db/file!orders", 4, false, u"/db/file!orders.tra"},
      // The whole base name stays: dots, spaces and letters of any script.
      {u"school.2026!orders", 6, false, u"school.2026!orders.qvlr"},
      {u"/db.v2/Schule 2026/Schüler.v2", 6, false, u"/db.v2/Schule 2026/Schüler.v2.qvlr"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TQvlRedoLog::RedoLogFileName(c.Table, c.Level, c.IsRel), String(c.Expected)) << StringToUtf8(c.Table);
}

// Header, an insert, an update with an 8-bit and a wide column (a list
// entry without column is skipped), a delete with an empty column.
TEST_F(QvlRedoLogTest, BytesOnDisk) {
  auto log = NewLog(FFs);
  ASSERT_EQ(log->NewFile(), 0);
  EXPECT_EQ(log->Position(), 8);
  ASSERT_EQ(log->LogInsert(11), 0);
  TQvlBlobDataList blobs(3);
  blobs[1] = {2, "ab", u""};
  blobs[2] = {3, "ignored", u"Z"};
  ASSERT_EQ(log->LogUpdate(3, Image(0).data(), blobs), 0);
  ASSERT_EQ(log->LogDelete(5, Image(0x40).data(), {{2, "", u""}}), 0);
  EXPECT_EQ(FileBytes(), FromHex("B0 C0 D0 E0 00 00 00 00")) << "the actions are held";
  ASSERT_EQ(log->WritePending(), 0);
  const Bytes expected = FromHex(
      "B0 C0 D0 E0 00 00 00 00 "
      "00 0B 00 00 00 05 00 00 00 "
      "01 03 00 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 15 00 00 00 "
      "03 02 00 00 00 61 62 07 00 00 00 "
      "04 03 00 00 00 5A 00 07 00 00 00 "
      "02 05 00 00 00 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 15 00 00 00 "
      "03 02 00 00 00 05 00 00 00");
  EXPECT_EQ(FileBytes(), expected);
  EXPECT_EQ(log->Position(), static_cast<int64_t>(expected.size()));
}

TEST_F(QvlRedoLogTest, ReadsActionsBackWithTheirColumns) {
  auto log = NewLog(FFs);
  ASSERT_EQ(log->NewFile(), 0);
  ASSERT_EQ(log->LogInsert(11), 0);
  ASSERT_EQ(log->LogUpdate(3, Image(0).data(), {{3, "", u"wide"}, {1, "narrow", u""}}), 0);
  ASSERT_EQ(log->LogDelete(5, Image(0x40).data(), {}), 0);

  ASSERT_TRUE(log->ReadPriorAction());
  EXPECT_EQ(log->LastActionKind(), TQvlTableActionKind::takDelete);
  EXPECT_EQ(log->LastActionRecordNo(), 5);
  EXPECT_EQ(Bytes(log->LastActionRecBuffer(), log->LastActionRecBuffer() + kRecordSize), Image(0x40));
  EXPECT_TRUE(log->LastActionBlobs().empty());

  ASSERT_TRUE(log->ReadPriorAction());
  EXPECT_EQ(log->LastActionKind(), TQvlTableActionKind::takUpdate);
  EXPECT_EQ(log->LastActionRecordNo(), 3);
  EXPECT_EQ(Bytes(log->LastActionRecBuffer(), log->LastActionRecBuffer() + kRecordSize), Image(0));
  const TQvlBlobDataList& blobs = log->LastActionBlobs();
  ASSERT_EQ(blobs.size(), 3u);
  EXPECT_EQ(blobs[0].FieldNo, 1);
  EXPECT_EQ(blobs[0].AnsiData, "narrow");
  EXPECT_EQ(blobs[1].FieldNo, 0);
  EXPECT_EQ(blobs[2].FieldNo, 3);
  EXPECT_EQ(blobs[2].WideData, u"wide");

  ASSERT_TRUE(log->ReadPriorAction());
  EXPECT_EQ(log->LastActionKind(), TQvlTableActionKind::takInsert);
  EXPECT_EQ(log->LastActionRecordNo(), 11);
  EXPECT_TRUE(log->LastActionBlobs().empty());
  EXPECT_FALSE(log->ReadPriorAction());
  EXPECT_EQ(log->LastError(), 0);
  EXPECT_EQ(log->Position(), 8);
}

TEST_F(QvlRedoLogTest, InsertsRollBackNewestFirst) {
  TFakeTable table;
  FillTen(table);
  const auto before = table.Rows();
  auto log = NewLog(FFs);
  ASSERT_EQ(log->NewFile(), 0);
  table.Log = log.get();
  EXPECT_EQ(table.Insert(111, 0, "", u""), 11);
  EXPECT_EQ(table.Insert(112, 0, "x", u""), 12);
  table.Log = nullptr;
  EXPECT_EQ(log->Rollback(table), 0);
  EXPECT_EQ(table.Journal, (std::vector<std::string>{"delete 12", "delete 11"}));
  EXPECT_EQ(table.Rows(), before);
  EXPECT_FALSE(LogExists());
}

// The number of a delete names at most the place after the last record
// (when it was the last one); any number beyond is damage, refused before
// anything is undone or rewritten. (An insert's record may be gone for good:
// appends held in the cache never reached the files.)
TEST_F(QvlRedoLogTest, ARecordNumberBeyondTheTableIsRefused) {
  struct TCase {
    const char* Name;
    std::function<void(TFakeTable&)> Change;
  };
  const TCase cases[] = {
      {"delete of the last record", [](TFakeTable& t) { t.Delete(10); }},
  };
  // The log's only action: its number follows the header and the kind.
  constexpr size_t kNumberAt = 8 + 1;
  for (const TCase& c : cases) {
    TFakeTable table;
    FillTen(table);
    auto log = NewLog(FFs);
    ASSERT_EQ(log->NewFile(), 0);
    table.Log = log.get();
    c.Change(table);
    table.Log = nullptr;
    log.reset();
    const Bytes good = FileBytes();
    for (const int32_t number : {13, 99, 0x10000B}) {
      SCOPED_TRACE(std::string(c.Name) + " numbered " + std::to_string(number));
      Bytes bad = good;
      for (size_t i = 0; i < 4; ++i) bad[kNumberAt + i] = static_cast<uint8_t>(number >> (8 * i));
      WriteFile(bad);
      TFakeTable copy = table;
      copy.Journal.clear();
      auto damaged = NewLog(FFs);
      ASSERT_EQ(damaged->Open(), 0);
      EXPECT_EQ(damaged->Rollback(copy), kQvlRedoLogDamaged);
      EXPECT_TRUE(copy.Journal.empty()) << "nothing is undone";
      EXPECT_EQ(copy.GetRecordCount(), table.GetRecordCount());
      damaged.reset();
      EXPECT_EQ(FileBytes(), bad) << "the log stays as it was";
    }
  }
}

// The old memo text goes back into the record's current chain.
TEST_F(QvlRedoLogTest, MemoUpdateRestoresTheOldTextInTheCurrentChain) {
  TFakeTable table;
  table.Insert(1, 1, "old text", u"old wide");
  auto log = NewLog(FFs);
  ASSERT_EQ(log->NewFile(), 0);
  table.Log = log.get();
  const std::string memo = "new text";
  table.Update(1, 2, &memo, nullptr);
  table.Log = nullptr;
  // The before image and one 8-bit entry for the memo column.
  EXPECT_EQ(log->Position(), 8 + (9 + kRecordSize) + (9 + 8));
  const int32_t chain = TmkMemory::ReadInt32(table.Records[0].data(), kMemoIndexAt);
  EXPECT_EQ(log->Rollback(table), 0);
  EXPECT_EQ(table.Rows(), (std::vector<TRow>{{1, 1, "old text", u"old wide"}}));
  EXPECT_EQ(TmkMemory::ReadInt32(table.Records[0].data(), kMemoIndexAt), chain);
  EXPECT_EQ(table.Journal, (std::vector<std::string>{"replace 1"}));
}

TEST_F(QvlRedoLogTest, BlobRestoredOnlyWhereItChanged) {
  TFakeTable table;
  table.Insert(1, 1, "one", u"");
  table.Insert(2, 2, "two", u"zwei");
  const auto before = table.Rows();
  auto log = NewLog(FFs);
  ASSERT_EQ(log->NewFile(), 0);
  table.Log = log.get();
  table.Update(1, 10, nullptr, nullptr);
  const std::u16string wide = u"deux";
  table.Update(2, 20, nullptr, &wide);
  table.Log = nullptr;
  EXPECT_EQ(log->Rollback(table), 0);
  EXPECT_EQ(table.Rows(), before);
}

// Deleting record 3 of 10 moved record 10 into its place.
TEST_F(QvlRedoLogTest, DeleteOfAMiddleRecordPutsBothRecordsBack) {
  TFakeTable table;
  FillTen(table);
  const auto before = table.Rows();
  auto log = NewLog(FFs);
  ASSERT_EQ(log->NewFile(), 0);
  table.Log = log.get();
  table.Delete(3);
  table.Log = nullptr;
  EXPECT_EQ(table.Rows()[2].Id, 110);
  EXPECT_EQ(log->Rollback(table), 10);
  EXPECT_EQ(table.Journal, (std::vector<std::string>{"replace 3", "append 110"}));
  EXPECT_EQ(table.Rows(), before);
}

TEST_F(QvlRedoLogTest, DeleteOfTheLastRecordAppendsItAgain) {
  TFakeTable table;
  FillTen(table);
  const auto before = table.Rows();
  auto log = NewLog(FFs);
  ASSERT_EQ(log->NewFile(), 0);
  table.Log = log.get();
  table.Delete(10);
  table.Log = nullptr;
  EXPECT_EQ(log->Rollback(table), 10);
  EXPECT_EQ(table.Journal, (std::vector<std::string>{"append 110"}));
  EXPECT_EQ(table.Rows(), before);
}

// The actions of a log with page images go into the file enciphered with
// the table's encryption, whatever its method: no record image or column
// content shows, a value shorter than a cipher block included, nor is any
// value stored as the table's block encryption alone would store it (the
// same stream for every short value). The writer reads them back and
// rolls them back. An encryption that leaves data as it is keeps them as
// they are.
TEST_F(QvlRedoLogTest, EncipheredActionsShowNothingAndRollBack) {
  const std::string secret = "Qx7Zebu";
  struct TMethod {
    const char* Name;
    std::function<std::unique_ptr<TQvlEncryption>()> Make;
  };
  const TMethod methods[] = {
      {"Rijndael", [] { return std::make_unique<TQvlRijndaelEncryption>(u"Geheim-7x"); }},
      {"Blowfish", [] { return std::make_unique<TQvlBlowfishEncryption>(u"Geheim-7x"); }},
      {"fast", [] { return std::make_unique<TQvlFastEncryption>(static_cast<int32_t>(HashKeyText(u"Geheim-7x"))); }},
      {"none", [] { return std::make_unique<TQvlNoEncryption>(); }},
  };
  for (const TMethod& method : methods) {
    SCOPED_TRACE(method.Name);
    const bool clear = std::string(method.Name) == "none";
    TFakeTable table;
    table.Insert(1, 1, secret + ": a memo of a few cipher blocks", u"Qx7Zebu wide");
    table.Insert(2, 2, secret, u"");
    table.Insert(3, 3, secret, u"");
    table.Insert(4, 4, "", u"");
    const auto before = table.Rows();
    const Bytes firstImage = table.Records[0];
    auto log = NewLog(FFs);
    log->SetEncryption(method.Make());
    ASSERT_EQ(log->NewFile(true), 0);
    table.Log = log.get();
    const std::string memo = "new";
    const std::u16string newWide = u"neu";
    table.Update(1, 10, &memo, &newWide);
    table.Delete(2);  // record 4 takes its place
    table.Delete(3);  // the last record
    table.Log = nullptr;
    ASSERT_EQ(log->WritePending(), 0);
    const Bytes file = FileBytes();
    const auto holds = [&](const Bytes& Part) {
      return std::search(file.begin(), file.end(), Part.begin(), Part.end()) != file.end();
    };
    std::u16string wide = u"Qx7Zebu";
    EXPECT_EQ(holds(Bytes(secret.begin(), secret.end())), clear);
    EXPECT_EQ(holds(Bytes(reinterpret_cast<const uint8_t*>(wide.data()),
                          reinterpret_cast<const uint8_t*>(wide.data() + wide.size()))),
              clear);
    EXPECT_EQ(holds(firstImage), clear);
    Bytes blockEncrypted(secret.begin(), secret.end());
    method.Make()->EncryptBlock(blockEncrypted.data(), static_cast<int32_t>(blockEncrypted.size()));
    EXPECT_EQ(holds(blockEncrypted), clear);
    EXPECT_GE(log->UndoActions(table), 0);
    EXPECT_EQ(table.Rows(), before);
    EXPECT_EQ(log->Erase(), 0);
  }
}

// A long value is enciphered with a stream that never repeats: a text of
// one letter would show a repeated stream as the same bytes at a fixed
// distance (the stream is made in pieces of 32 KiB, each chained afresh),
// under methods of 16-byte and of 8-byte blocks alike.
TEST_F(QvlRedoLogTest, ALongEncipheredValueRepeatsNoStream) {
  constexpr size_t kPiece = 32768;
  const std::pair<const char*, std::function<std::unique_ptr<TQvlEncryption>()>> methods[] = {
      {"Rijndael", [] { return std::make_unique<TQvlRijndaelEncryption>(u"Geheim-7x"); }},
      {"Blowfish", [] { return std::make_unique<TQvlBlowfishEncryption>(u"Geheim-7x"); }},
  };
  for (const auto& [name, make] : methods) {
    SCOPED_TRACE(name);
    TFakeTable table;
    table.Insert(1, 1, std::string(3 * kPiece + 100, 'x'), u"");
    auto log = NewLog(FFs);
    log->SetEncryption(make());
    ASSERT_EQ(log->NewFile(true), 0);
    table.Log = log.get();
    const std::string memo = "new";
    table.Update(1, 10, &memo, nullptr);
    table.Log = nullptr;
    ASSERT_EQ(log->WritePending(), 0);
    const Bytes file = FileBytes();
    ASSERT_GT(file.size(), 3 * kPiece);
    int32_t repeats = 0;
    for (size_t at = 0; at + kPiece + 8 <= file.size(); ++at) {
      const auto first = file.begin() + static_cast<std::ptrdiff_t>(at);
      if (std::all_of(first, first + 8, [&](uint8_t b) { return b == *first; })) continue;
      if (std::equal(first, first + 8, first + static_cast<std::ptrdiff_t>(kPiece))) ++repeats;
    }
    EXPECT_EQ(repeats, 0);
    EXPECT_EQ(log->Erase(), 0);
  }
}

TEST_F(QvlRedoLogTest, HeaderOnlyLogRollsBackNothingAndIsErased) {
  {
    auto writer = NewLog(FFs);
    ASSERT_EQ(writer->NewFile(), 0);
  }
  ASSERT_EQ(FileBytes(), FromHex("B0 C0 D0 E0 00 00 00 00"));
  TFakeTable table;
  auto log = NewLog(FFs);
  ASSERT_EQ(log->Open(), 0);
  EXPECT_EQ(log->Position(), 8);
  EXPECT_EQ(log->Rollback(table), 0);
  EXPECT_TRUE(table.Journal.empty());
  EXPECT_FALSE(LogExists());
}

TEST_F(QvlRedoLogTest, CommitErasesTheLog) {
  auto log = NewLog(FFs);
  ASSERT_EQ(log->NewFile(), 0);
  ASSERT_EQ(log->LogInsert(1), 0);
  EXPECT_EQ(log->Erase(), 0);
  EXPECT_FALSE(LogExists());
  EXPECT_FALSE(log->IsOpen());
}

TEST_F(QvlRedoLogTest, ForeignFileIsRefusedAndLeftAlone) {
  const Bytes foreign = FromHex("B1 C0 D0 E0 00 00 00 00 00 01 00 00 00 05 00 00 00");
  WriteFile(foreign);
  auto log = NewLog(FFs);
  EXPECT_EQ(log->Open(), kQvlRedoLogForeign);
  EXPECT_FALSE(log->IsOpen());
  EXPECT_EQ(FileBytes(), foreign);
}

TEST_F(QvlRedoLogTest, MissingLogCannotBeOpened) {
  auto log = NewLog(FFs);
  EXPECT_LT(log->Open(), 0);
  EXPECT_FALSE(log->IsOwnerAlive());
  EXPECT_FALSE(LogExists());
}

// A header cut short (the owner died creating the log) holds nothing to undo.
TEST_F(QvlRedoLogTest, ShortHeaderIsAnEmptyLog) {
  for (const char* hex : {"", "B0 C0", "B0 C0 D0 E0 00 00"}) {
    SCOPED_TRACE(hex);
    WriteFile(FromHex(hex));
    auto log = NewLog(FFs);
    ASSERT_EQ(log->Open(), 0);
    EXPECT_EQ(FileBytes(), FromHex("B0 C0 D0 E0 00 00 00 00"));
    TFakeTable table;
    EXPECT_EQ(log->Rollback(table), 0);
    EXPECT_FALSE(LogExists());
  }
}

TEST_F(QvlRedoLogTest, DamagedHeaderWordIsCorruption) {
  WriteFile(FromHex("B0 C0 D0 E0 01 00 00 00 00 01 00 00 00 05 00 00 00"));
  auto log = NewLog(FFs);
  EXPECT_EQ(log->Open(), kQvlRedoLogDamaged);
  EXPECT_TRUE(LogExists());
}

// A process that dies while writing an action leaves it marked; every cut
// inside the last action gives the log without it, and a rollback undoes
// exactly the actions before it.
TEST_F(QvlRedoLogTest, TornLastActionIsSkipped) {
  struct TCase {
    const char* Name;
    std::function<void(TFakeTable&)> Action;
  };
  const std::string memo = "changed memo";
  const std::u16string wide = u"changed wide";
  const TCase cases[] = {
      {"insert", [](TFakeTable& t) { t.Insert(200, 0, "m", u""); }},
      {"update with two columns", [&](TFakeTable& t) { t.Update(2, 7, &memo, &wide); }},
      {"delete", [](TFakeTable& t) { t.Delete(4); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeTable table;
    FillTen(table);
    const auto start = table.Rows();
    Bytes good, full;
    TFakeTable middle;
    {
      auto log = NewLog(FFs);
      ASSERT_EQ(log->NewFile(), 0);
      table.Log = log.get();
      table.Insert(300, 3, "first", u"");
      ASSERT_EQ(log->WritePending(), 0);
      good = FileBytes();
      middle = table;
      middle.Log = nullptr;
      c.Action(table);
      ASSERT_EQ(log->WritePending(), 0);
      full = FileBytes();
      log->Close();
    }
    for (size_t cut = good.size() + 1; cut < full.size(); ++cut) {
      SCOPED_TRACE(cut);
      Bytes torn(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
      torn[good.size()] = kQvlRedoLogTornMark;  // the first write's mark
      WriteFile(torn);
      auto log = NewLog(FFs);
      ASSERT_EQ(log->Open(), 0);
      EXPECT_EQ(log->Position(), static_cast<int64_t>(good.size()));
      EXPECT_EQ(FileBytes(), good);
      TFakeTable undo = middle;
      EXPECT_GE(log->Rollback(undo), 0);
      EXPECT_EQ(undo.Rows(), start);
    }
    // Zeros after the last whole action (the file grew, its data was lost).
    Bytes zeros = good;
    zeros.resize(full.size(), 0);
    WriteFile(zeros);
    auto log = NewLog(FFs);
    ASSERT_EQ(log->Open(), 0);
    EXPECT_EQ(log->Position(), static_cast<int64_t>(good.size()));
  }
}

TEST_F(QvlRedoLogTest, FailedWriteIsReportedAndLeavesNoTrace) {
  TFailingFileSystem fs;
  auto log = NewLog(fs);
  ASSERT_EQ(log->NewFile(), 0);
  ASSERT_EQ(log->LogInsert(1), 0);
  ASSERT_EQ(log->WritePending(), 0);
  const Bytes before = FileBytes();
  fs.FailWrites = true;
  EXPECT_EQ(log->LogInsert(2), 0) << "held";
  EXPECT_EQ(log->WritePending(), -kQvlStreamWriteFailed);
  EXPECT_EQ(log->LastError(), -kQvlStreamWriteFailed);
  EXPECT_EQ(log->WritePending(), -kQvlStreamWriteFailed) << "the action stays held";
  fs.FailWrites = false;
  EXPECT_EQ(FileBytes(), before);
  // The log is still this session's: reopened and locked again.
  EXPECT_TRUE(log->IsOpen());
  auto other = NewLog(FFs);
  EXPECT_TRUE(other->IsOwnerAlive());
  ASSERT_EQ(log->LogInsert(3), 0);
  ASSERT_TRUE(log->ReadPriorAction());
  EXPECT_EQ(log->LastActionRecordNo(), 3);
  ASSERT_TRUE(log->ReadPriorAction());
  EXPECT_EQ(log->LastActionRecordNo(), 2);
  ASSERT_TRUE(log->ReadPriorAction());
  EXPECT_EQ(log->LastActionRecordNo(), 1);
  EXPECT_FALSE(log->ReadPriorAction());
}

// A log that another session holds cannot be started: the writes say so.
TEST_F(QvlRedoLogTest, LogHeldByAnotherSessionCannotBeStarted) {
  auto owner = NewLog(FFs);
  ASSERT_EQ(owner->NewFile(), 0);
  ASSERT_EQ(owner->LogInsert(7), 0);
  TNoShareFileSystem fs2;
  auto second = NewLog(fs2);
  EXPECT_LT(second->NewFile(), 0);
  EXPECT_LT(second->LogInsert(8), 0);
  EXPECT_LT(second->LogDelete(8, Image(0).data(), {}), 0);
  EXPECT_FALSE(second->IsOpen());
  EXPECT_LT(second->Erase(), 0);
  EXPECT_TRUE(LogExists());
  ASSERT_TRUE(owner->ReadPriorAction());
  EXPECT_EQ(owner->LastActionRecordNo(), 7);
}

TEST_F(QvlRedoLogTest, OwnerInThisProcessKeepsTheLog) {
  auto owner = NewLog(FFs);
  ASSERT_EQ(owner->NewFile(), 0);
  ASSERT_EQ(owner->LogInsert(1), 0);
  auto other = NewLog(FFs);
  EXPECT_TRUE(other->IsOwnerAlive());
  EXPECT_LT(other->Open(), 0);
  owner->Close();
  EXPECT_FALSE(other->IsOwnerAlive());
  ASSERT_EQ(other->Open(), 0);
  EXPECT_EQ(other->Position(), 17);
  EXPECT_TRUE(owner->IsOwnerAlive());
}

TEST_F(QvlRedoLogTest, OwnerInAnotherProcess) {
  const String logTable = FTable;
  // Probes the parent's log: exit 1 when it finds a live owner.
  TForkedChild prober([logTable] {
    TmkOSFileSystem fs;
    TQvlRedoLog log(fs, logTable, 6, false, kRecordSize);
    return log.IsOwnerAlive() && log.Open() < 0 ? 1 : 0;
  });
  // Starts a log and dies with it.
  TForkedChild owner([logTable] {
    TmkOSFileSystem fs;
    TQvlRedoLog log(fs, logTable, 6, false, kRecordSize);
    if (log.NewFile() != 0 || log.LogInsert(4) != 0 || log.WritePending() != 0) return 3;
    raise(SIGKILL);
    return 4;
  });
  {
    auto mine = NewLog(FFs);
    ASSERT_EQ(mine->NewFile(), 0);
    EXPECT_EQ(prober.Run(), 1);
  }
  std::filesystem::remove(StringToUtf8(FLogName));
  EXPECT_EQ(owner.Run(), 92);
  auto log = NewLog(FFs);
  EXPECT_FALSE(log->IsOwnerAlive());
  ASSERT_EQ(log->Open(), 0);
  ASSERT_TRUE(log->ReadPriorAction());
  EXPECT_EQ(log->LastActionRecordNo(), 4);
}

// The header's second word left by a rollback that died while putting a
// moved record back: with the saved record after the last action the next
// rollback goes on; a mark without it is dropped; anything else is damage.
TEST_F(QvlRedoLogTest, LeftoverMoveMarks) {
  TFakeTable table;
  FillTen(table);
  const auto before = table.Rows();
  Bytes good;
  {
    auto log = NewLog(FFs);
    ASSERT_EQ(log->NewFile(), 0);
    table.Log = log.get();
    table.Delete(3);
    table.Log = nullptr;
    ASSERT_EQ(log->WritePending(), 0);
    good = FileBytes();
  }
  const auto size = static_cast<int64_t>(good.size());
  const auto withMark = [&](int64_t end, const Bytes& tail) {
    Bytes bytes = good;
    const Bytes mark = Int32LE(-end);
    std::copy(mark.begin(), mark.end(), bytes.begin() + 4);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  // The moved record (now at 3) saved as an update of record 10.
  Bytes saved = FromHex("01 0A 00 00 00");
  saved.insert(saved.end(), table.Records[2].begin(), table.Records[2].end());
  const Bytes back = Int32LE(5 + kRecordSize);
  saved.insert(saved.end(), back.begin(), back.end());
  Bytes tornSaved = saved;
  tornSaved[0] = kQvlRedoLogTornMark;
  tornSaved.resize(11);

  struct TCase {
    const char* Name;
    Bytes File;
    int16_t Open;
  };
  const TCase dropped[] = {
      {"mark before the record was saved", withMark(size, {}), 0},
      {"mark after the action was cut", withMark(size + 40, {}), 0},
      {"saved record torn", withMark(size, tornSaved), 0},
      {"an insert after the mark", withMark(size, FromHex("00 01 00 00 00 05 00 00 00")), kQvlRedoLogDamaged},
  };
  for (const TCase& c : dropped) {
    SCOPED_TRACE(c.Name);
    WriteFile(c.File);
    auto log = NewLog(FFs);
    ASSERT_EQ(log->Open(), c.Open);
    if (c.Open != 0) continue;
    EXPECT_EQ(FileBytes(), good);
    EXPECT_EQ(log->Position(), size);
  }

  WriteFile(withMark(size, saved));
  auto log = NewLog(FFs);
  ASSERT_EQ(log->Open(), 0);
  EXPECT_EQ(log->Position(), size);
  EXPECT_EQ(log->Rollback(table), 10);
  EXPECT_EQ(table.Journal, (std::vector<std::string>{"replace 3", "append 110"}));
  EXPECT_EQ(table.Rows(), before);
  EXPECT_FALSE(LogExists());
}

// A failing record operation stops the rollback and keeps what is left to
// undo; the next rollback, also of another process, goes on from there. In
// both kinds of log: a sealed one's end comes down with what the rollback
// cut off.
TEST_F(QvlRedoLogTest, FailedRollbackKeepsTheRestAndResumes) {
  for (const bool sealed : {false, true}) {
  SCOPED_TRACE(sealed ? "sealed" : "without images");
  TFakeTable table;
  FillTen(table);
  const auto before = table.Rows();
  {
    auto log = NewLog(FFs);
    ASSERT_EQ(log->NewFile(sealed), 0);
    table.Log = log.get();
    table.Insert(111, 0, "", u"");
    const std::string memo = "x";
    table.Update(2, 99, &memo, nullptr);
    table.Insert(112, 0, "", u"");
    table.Log = nullptr;
    table.FailAt = 2;
    EXPECT_EQ(log->Rollback(table), -3);
    EXPECT_EQ(table.Journal, (std::vector<std::string>{"delete 12"}));
  }
  EXPECT_TRUE(LogExists());
  table.FailAt = 0;
  auto log = NewLog(FFs);
  ASSERT_EQ(log->Open(), 0);
  EXPECT_EQ(log->Rollback(table), 0);
  EXPECT_EQ(table.Journal, (std::vector<std::string>{"delete 12", "replace 2", "delete 11"}));
  EXPECT_EQ(table.Rows(), before);
  EXPECT_FALSE(LogExists());
  }
}

// A restore that fails in a delete that had moved a record stops before
// the moved record is appended, so that nothing is there twice.
TEST_F(QvlRedoLogTest, FailedRestoreOfAMovedDeleteAppendsNothing) {
  TFakeTable table;
  FillTen(table);
  const auto before = table.Rows();
  auto log = NewLog(FFs);
  ASSERT_EQ(log->NewFile(), 0);
  table.Log = log.get();
  table.Delete(3);
  table.Log = nullptr;
  table.FailAt = 1;
  EXPECT_EQ(log->Rollback(table), -3);
  EXPECT_EQ(table.GetRecordCount(), 9);
  table.FailAt = 0;
  EXPECT_EQ(log->Rollback(table), 10);
  EXPECT_EQ(table.Rows(), before);
}

}  // namespace
}  // namespace engine::redotest
