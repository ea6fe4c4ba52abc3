// A container reached through a host file system that records its changes:
// every transfer of the container file goes through the host; a durable
// container has its write mark on the disk before anything the mark guards
// and clears it only once the session's writes are there; syncing a file in
// a container commits it and syncs the container file, and a container that
// is not durable syncs nothing unless asked. And the power-loss model the
// record feeds: what was synced stays, the rest as a choice keeps it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/fs/mkCompoundFileFormat.h"
#include "tests/engine/storage/fs/mkCompoundFileTestSupport.h"
#include "tests/support/PowerCut.h"

namespace compound_test {
namespace {

using test_support::TPowerCutChoice;
using test_support::TPowerCutKeep;
using test_support::TPowerCutOp;
using test_support::TPowerCutOpKind;
using test_support::TPowerCutRecorder;
using test_support::TPowerCutState;

class DurableContainerTest : public TCompoundFixture {
 protected:
  // The container opened through Host, a recorder of what reaches the disk.
  std::unique_ptr<TmkCompoundFileIntf> OpenRecorded(std::shared_ptr<TPowerCutRecorder>& Host, bool Durable) {
    auto fs = Make();
    Host = std::make_shared<TPowerCutRecorder>(FDir);
    fs->SetHostFileSystem(Host);
    fs->Open();
    if (Durable) fs->KeepDurable();
    return fs;
  }
  // The container of a state a power cut left.
  static std::unique_ptr<TmkCompoundFileIntf> OpenState(const std::string& State) {
    auto fs = std::make_unique<TmkCompoundFileIntf>();
    fs->SetFileName(Utf8ToString(State + "/db.qvld"));
    fs->Open();
    return fs;
  }
  // What writing 20,000 bytes to a new file and syncing it (Synced changes),
  // then closing the container makes the host do. The write lock held
  // meanwhile keeps the lock thread from ending the session earlier.
  std::vector<TPowerCutOp> Record(bool Durable) {
    Make()->NewFile();
    std::shared_ptr<TPowerCutRecorder> host;
    auto fs = OpenRecorded(host, Durable);
    const std::string snapshot = FDir + "-snapshot";
    host->Start(snapshot);
    EXPECT_TRUE(fs->BeginWrite());
    const int32_t file = fs->CreateFile(u"\\data.bin");
    EXPECT_GE(file, 0);
    const std::vector<uint8_t> bytes = Pattern(20000);
    EXPECT_EQ(fs->FileWrite(file, 0, bytes.data(), static_cast<int32_t>(bytes.size())), 20000);
    EXPECT_TRUE(fs->SyncFile(file));
    host->Stop(FDir + "-ops-synced");
    Synced = test_support::LoadPowerCutOps(FDir + "-ops-synced").size();
    host->Start(snapshot);
    fs->EndWrite();
    fs->CloseFile(file);
    fs->Close();
    host->Stop(FDir + "-ops");
    std::filesystem::remove_all(snapshot);
    std::vector<TPowerCutOp> ops = test_support::LoadPowerCutOps(FDir + "-ops-synced");
    for (TPowerCutOp& op : test_support::LoadPowerCutOps(FDir + "-ops")) ops.push_back(std::move(op));
    std::filesystem::remove(FDir + "-ops-synced");
    std::filesystem::remove(FDir + "-ops");
    return ops;
  }
  static bool IsMark(const TPowerCutOp& Op, bool Set) {
    return Op.Kind == TPowerCutOpKind::pcWrite && Op.Path == "db.qvld" &&
           (Set ? Op.Pos == kmkOfsChangeCounter && Op.Bytes.size() == 8 && Op.Bytes[4] != 0
                : Op.Pos == kmkOfsWriteMark && Op.Bytes == std::vector<uint8_t>(4, 0));
  }

  size_t Synced = 0;
};

TEST_F(DurableContainerTest, TheMarkIsOnTheDiskBeforeWhatItGuardsAndGoesOnlyAfterIt) {
  const std::vector<TPowerCutOp> ops = Record(true);
  ASSERT_GE(ops.size(), 4u);
  EXPECT_TRUE(IsMark(ops[0], true)) << "the session's first write";
  EXPECT_EQ(ops[1].Kind, TPowerCutOpKind::pcSyncFile);
  ASSERT_GT(Synced, 2u);
  EXPECT_EQ(ops[Synced - 1].Kind, TPowerCutOpKind::pcSyncFile) << "SyncFile ends with the container's sync";
  ASSERT_TRUE(IsMark(ops.back(), false)) << "the mark goes last";
  EXPECT_EQ(ops[ops.size() - 2].Kind, TPowerCutOpKind::pcSyncFile) << "after the session's writes reached the disk";
  for (const TPowerCutOp& op : ops) EXPECT_EQ(op.Path, "db.qvld") << "every change goes through the host";
}

TEST_F(DurableContainerTest, AContainerThatIsNotDurableSyncsOnlyWhenAsked) {
  const std::vector<TPowerCutOp> ops = Record(false);
  ASSERT_GT(Synced, 1u);
  // SyncFile's own: the file's tiles, then its entry.
  EXPECT_EQ(std::count_if(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(Synced),
                          [](const TPowerCutOp& Op) { return Op.IsSync(); }),
            2);
  EXPECT_EQ(ops[Synced - 1].Kind, TPowerCutOpKind::pcSyncFile);
  for (size_t i = Synced; i < ops.size(); ++i) EXPECT_FALSE(ops[i].IsSync()) << "change " << i;
  // Read back through a container of its own (the host's bytes are the file's).
  auto fs = Make();
  fs->Open();
  const int32_t file = fs->OpenFile(u"\\data.bin", fmOpenRead | fmShareDenyNone);
  ASSERT_GE(file, 0);
  std::vector<uint8_t> read(20000);
  EXPECT_EQ(fs->FileRead(file, 0, read.data(), 20000), 20000);
  EXPECT_EQ(read, Pattern(20000));
  fs->CloseFile(file);
  fs->Close();
}

// A durable container cuts a synced file, then gives the tiles it let go to
// a new file, and a power loss strikes before any change, or once all are
// made: whatever part of the unsynced writes the disk keeps, the file is
// whole at its old size or at its new one, never short of what its entry
// names nor sharing tiles with the new file.
TEST_F(DurableContainerTest, ACutFileIsWholeOldOrNewThroughAPowerLossWhileItsTilesServeAnother) {
  constexpr int32_t kOld = 40000, kNew = 5000;
  {
    auto fs = CreateAndOpen();
    ASSERT_TRUE(fs->BeginWrite());
    const int32_t file = fs->CreateFile(u"\\data.bin");
    const std::vector<uint8_t> bytes = Pattern(kOld);
    ASSERT_EQ(fs->FileWrite(file, 0, bytes.data(), kOld), kOld);
    fs->EndWrite();
    fs->CloseFile(file);
    fs->Close();
  }
  const std::string snapshot = FDir + "-snapshot", opsFile = FDir + "-ops", state = FDir + "-state";
  {
    std::shared_ptr<TPowerCutRecorder> host;
    auto fs = OpenRecorded(host, true);
    host->Start(snapshot);
    ASSERT_TRUE(fs->BeginWrite());
    const int32_t data = fs->OpenFile(u"\\data.bin", fmOpenReadWrite | fmShareDenyNone);
    ASSERT_GE(data, 0);
    fs->SetFileSize(data, kNew);
    const int32_t other = fs->CreateFile(u"\\other.bin");
    const std::vector<uint8_t> fill = Bytes(kOld, 0xEE);
    ASSERT_EQ(fs->FileWrite(other, 0, fill.data(), kOld), kOld);
    ASSERT_TRUE(fs->FlushFile(other));
    fs->EndWrite();
    fs->CloseFile(other);
    fs->CloseFile(data);
    fs->Close();
    host->Stop(opsFile);
  }
  const std::vector<TPowerCutOp> ops = test_support::LoadPowerCutOps(opsFile);
  const std::vector<uint8_t> pattern = Pattern(kOld);
  for (size_t at = 0; at <= ops.size(); ++at) {
    for (const TPowerCutChoice choice :
         {TPowerCutChoice{TPowerCutKeep::pkNone, 0}, TPowerCutChoice{TPowerCutKeep::pkAll, 0},
          TPowerCutChoice{TPowerCutKeep::pkSome, static_cast<uint32_t>(at)},
          TPowerCutChoice{TPowerCutKeep::pkSome, static_cast<uint32_t>(at + 1000)},
          TPowerCutChoice{TPowerCutKeep::pkTorn, static_cast<uint32_t>(at + 2000)}}) {
      TPowerCutState::Build(snapshot, ops, at, choice, state);
      auto fs = OpenState(state);
      const int32_t file = fs->OpenFile(u"\\data.bin", fmOpenRead | fmShareDenyNone);
      ASSERT_GE(file, 0) << at << " " << choice.Name();
      const int64_t size = fs->GetFileSize(file);
      EXPECT_TRUE(size == kOld || size == kNew) << "cut before change " << at << " (" << choice.Name() << "): " << size;
      std::vector<uint8_t> read(static_cast<size_t>(std::max<int64_t>(size, 0)));
      EXPECT_EQ(fs->FileRead(file, 0, read.data(), static_cast<int32_t>(read.size())), size);
      EXPECT_TRUE(std::equal(read.begin(), read.end(), pattern.begin()))
          << "cut before change " << at << " (" << choice.Name() << "): the bytes differ";
      fs->CloseFile(file);
      fs->Close();
    }
  }
  std::filesystem::remove_all(snapshot);
  std::filesystem::remove_all(state);
  std::filesystem::remove(opsFile);
}

// A file deleted and synced leaves its tiles to the next new file; that
// file is written and synced (alone, or with the whole container), durable
// container or not, and a power loss strikes before any change or once all
// are made: whatever part of the unsynced writes the disk keeps, the new
// file is missing, empty or whole, never with the deleted file's bytes
// under its entry.
TEST_F(DurableContainerTest, ANewFileNeverShowsTheBytesOfTheFileWhoseTilesItTook) {
  constexpr int32_t kSize = 20000;
  for (const bool durable : {false, true}) {
    for (const bool wholeContainer : {false, true}) {
      SCOPED_TRACE(std::string(durable ? "durable" : "not durable") + (wholeContainer ? ", folder synced" : ", file synced"));
      std::filesystem::remove_all(FDir);
      std::filesystem::create_directories(FDir);
      {
        auto fs = CreateAndOpen();
        ASSERT_TRUE(fs->BeginWrite());
        const int32_t file = fs->CreateFile(u"\\old.bin");
        const std::vector<uint8_t> old = Bytes(kSize, 0xEE);
        ASSERT_EQ(fs->FileWrite(file, 0, old.data(), kSize), kSize);
        fs->CloseFile(file);
        ASSERT_TRUE(fs->DeleteFile(u"\\old.bin"));
        ASSERT_TRUE(fs->SyncFolder(u"\\old.bin"));
        fs->EndWrite();
        fs->Close();
      }
      const std::string snapshot = FDir + "-snapshot", opsFile = FDir + "-ops", state = FDir + "-state";
      {
        std::shared_ptr<TPowerCutRecorder> host;
        auto fs = OpenRecorded(host, durable);
        host->Start(snapshot);
        ASSERT_TRUE(fs->BeginWrite());
        const int32_t file = fs->CreateFile(u"\\new.bin");
        const std::vector<uint8_t> bytes = Pattern(kSize);
        ASSERT_EQ(fs->FileWrite(file, 0, bytes.data(), kSize), kSize);
        ASSERT_TRUE(wholeContainer ? fs->SyncFolder(u"\\new.bin") : fs->SyncFile(file));
        host->Stop(opsFile);
        fs->EndWrite();
        fs->CloseFile(file);
        fs->Close();
      }
      const std::vector<TPowerCutOp> ops = test_support::LoadPowerCutOps(opsFile);
      const std::vector<uint8_t> pattern = Pattern(kSize);
      for (size_t at = 0; at <= ops.size(); ++at) {
        if (at < ops.size() && !ops[at].IsSync()) continue;
        for (const TPowerCutChoice choice :
             {TPowerCutChoice{TPowerCutKeep::pkNone, 0}, TPowerCutChoice{TPowerCutKeep::pkSome, static_cast<uint32_t>(at)},
              TPowerCutChoice{TPowerCutKeep::pkTorn, static_cast<uint32_t>(at + 1000)},
              TPowerCutChoice{TPowerCutKeep::pkTorn, static_cast<uint32_t>(at + 2000)}}) {
          TPowerCutState::Build(snapshot, ops, at, choice, state);
          auto fs = OpenState(state);
          const int32_t file = fs->OpenFile(u"\\new.bin", fmOpenRead | fmShareDenyNone);
          const std::string where = "cut before change " + std::to_string(at) + " of " + std::to_string(ops.size()) +
                                    " (" + choice.Name() + ")";
          if (file >= 0) {
            const int64_t size = fs->GetFileSize(file);
            EXPECT_TRUE(size == 0 || size == kSize) << where << ": " << size;
            std::vector<uint8_t> read(static_cast<size_t>(std::max<int64_t>(size, 0)));
            EXPECT_EQ(fs->FileRead(file, 0, read.data(), static_cast<int32_t>(read.size())), size) << where;
            EXPECT_TRUE(std::equal(read.begin(), read.end(), pattern.begin())) << where << ": the bytes differ";
            fs->CloseFile(file);
          }
          EXPECT_TRUE(file >= 0 || at < ops.size()) << where << ": synced, the file must be there";
          fs->Close();
        }
      }
      std::filesystem::remove_all(snapshot);
      std::filesystem::remove_all(state);
      std::filesystem::remove(opsFile);
    }
  }
}

// The model: a write synced stays; a created file whose folder was never
// synced is gone; of the rest a choice keeps none, all, or some, and a
// torn write whole sectors of it.
class PowerCutModelTest : public TCompoundFixture {
 protected:
  std::string Read(const std::string& Name) {
    std::ifstream in(FDir + "/state/" + Name, std::ios::binary);
    if (!in) return "(none)";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(PowerCutModelTest, WhatWasSyncedStaysAndTheRestAsTheChoiceKeepsIt) {
  std::filesystem::create_directories(FDir + "/snapshot");
  std::ofstream(FDir + "/snapshot/old.txt") << std::string(1024, 'o');
  const auto write = [](const std::string& Path, int64_t Pos, char Fill, size_t Size) {
    return TPowerCutOp{TPowerCutOpKind::pcWrite, Path, {}, Pos, std::vector<uint8_t>(Size, static_cast<uint8_t>(Fill))};
  };
  const std::vector<TPowerCutOp> ops = {
      write("old.txt", 0, 'a', 512),
      {TPowerCutOpKind::pcSyncFile, "old.txt", {}, 0, {}},
      {TPowerCutOpKind::pcCreate, "new.txt", {}, 0, {}},
      write("new.txt", 0, 'n', 10),
      {TPowerCutOpKind::pcSyncFile, "new.txt", {}, 0, {}},
      write("old.txt", 0, 'b', 1024),
  };
  const auto build = [&](size_t At, TPowerCutKeep Keep, uint32_t Seed = 0) {
    TPowerCutState::Build(FDir + "/snapshot", ops, At, TPowerCutChoice{Keep, Seed}, FDir + "/state");
  };
  build(ops.size(), TPowerCutKeep::pkNone);
  EXPECT_EQ(Read("old.txt"), std::string(512, 'a') + std::string(512, 'o'));
  EXPECT_EQ(Read("new.txt"), "(none)") << "its folder was never synced";
  build(ops.size(), TPowerCutKeep::pkAll);
  EXPECT_EQ(Read("old.txt"), std::string(1024, 'b'));
  EXPECT_EQ(Read("new.txt"), std::string(10, 'n'));
  build(1, TPowerCutKeep::pkNone);
  EXPECT_EQ(Read("old.txt"), std::string(1024, 'o')) << "cut before the sync";
  // A torn write keeps the sectors on one side of a boundary.
  bool tornSeen = false;
  for (uint32_t seed = 0; seed < 64 && !tornSeen; ++seed) {
    build(ops.size(), TPowerCutKeep::pkTorn, seed);
    const std::string old = Read("old.txt");
    ASSERT_EQ(old.size(), 1024u);
    const std::string first = old.substr(0, 512), second = old.substr(512);
    EXPECT_TRUE(first == std::string(512, 'a') || first == std::string(512, 'b')) << seed;
    EXPECT_TRUE(second == std::string(512, 'o') || second == std::string(512, 'b')) << seed;
    tornSeen = first != std::string(512, 'b') ? second == std::string(512, 'b') : second == std::string(512, 'o');
  }
  EXPECT_TRUE(tornSeen) << "some seed tears the last write";
}

}  // namespace
}  // namespace compound_test
