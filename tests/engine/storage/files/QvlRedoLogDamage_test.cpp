// Damaged undo logs: a seeded sweep pokes random and extreme values into the
// kinds, numbers and back-lengths of a log with every kind of entry (or cuts
// it short, or marks its last action torn), then opens it and rolls it back
// on a small table. Each outcome must be a result code, never an exception,
// a crash, a hang, a sanitizer report or a log that grows.
// QVL_DAMAGE_SEED and QVL_DAMAGE_CASES widen or repeat a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/files/QvlRedoLog.h"
#include "platform/os/TempDir.h"
#include "tests/engine/storage/files/QvlRedoLogTable.h"
#include "tests/support/DamageSweep.h"

namespace engine::redotest {
namespace {

namespace os = platform::os;
using platform::rtl::StringToUtf8;
using qvl_test::TDamage;
using qvl_test::TPoke;

class QvlRedoLogDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = os::CreateUniqueTempDir(u"qvlredolog-damage");
    FTableName = FDir + u"orders";  // the undo log's base name
    FLogPath = StringToUtf8(FDir + u"orders.qvlr");
    for (int32_t i = 1; i <= 6; ++i) FTable.Insert(100 + i, i, "memo " + std::to_string(i), u"wide");
    TmkOSFileSystem fs;
    TQvlRedoLog log(fs, FTableName, 6, false, kRecordSize);
    ASSERT_EQ(log.NewFile(), 0);
    FTable.Log = &log;
    const std::string memo = "changed";
    const std::u16string wide = u"";
    FTable.Update(2, 20, &memo, &wide);
    FTable.Insert(107, 7, "seven", u"sieben");
    FTable.Delete(3);
    FTable.Delete(6);
    FTable.Log = nullptr;
    log.Close();
    std::ifstream in(FLogPath, std::ios::binary);
    FImage = Bytes(std::istreambuf_iterator<char>(in), {});
    FindFields();
  }
  void TearDown() override { os::DeleteTree(FDir); }

  // Offsets of every entry's kind, number and back-length.
  void FindFields() {
    int64_t end = static_cast<int64_t>(FImage.size());
    while (end > kQvlRedoLogHeaderSize) {
      const int32_t length = TmkMemory::ReadInt32(FImage.data(), static_cast<size_t>(end - 4));
      const int64_t start = end - 4 - length;
      FFields.insert(FFields.end(), {start, start + 1, end - 4});
      if (FImage[static_cast<size_t>(start)] < static_cast<uint8_t>(TQvlTableActionKind::takBlob))
        FActions.push_back(start);
      end = start;
    }
    FFields.insert(FFields.end(), {0, 4});
  }

  TDamage Damage(std::mt19937& rng) const {
    static const int64_t kValues[] = {0, 1, 2, 3, 4, 5, 6, 7, 0xFF, -1, 16, 21, 22, 999, 1000, 1001,
                                      0x7FFFFFFF, -0x7FFFFFFF - 1};
    TDamage damage;
    const auto size = static_cast<uint32_t>(FImage.size());
    switch (rng() % 8) {
      case 0:  // the file cut anywhere
        damage.push_back({static_cast<int64_t>(rng() % size), {}});
        return damage;
      case 1: {  // an action marked torn, cut anywhere after its start
        const int64_t start = FActions[rng() % FActions.size()];
        damage.push_back({start, {kQvlRedoLogTornMark}});
        damage.push_back({start + 1 + static_cast<int64_t>(rng() % (size - start)), {}});
        return damage;
      }
      default:
        break;
    }
    const int count = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < count; ++i) {
      const int64_t value = kValues[rng() % std::size(kValues)];
      if (rng() % 6 == 0) {
        damage.push_back({static_cast<int64_t>(rng() % size), {static_cast<uint8_t>(rng())}});
        continue;
      }
      const int64_t field = FFields[rng() % FFields.size()];
      // Kinds are one byte, numbers and back-lengths four.
      const bool isKind = std::find(FFields.begin(), FFields.end(), field + 1) != FFields.end() &&
                          field != 0 && field + 1 != 4;
      damage.push_back({field, qvl_test::LE(value, isKind ? 1 : 4)});
    }
    return damage;
  }

  String FDir, FTableName;
  std::string FLogPath;
  TFakeTable FTable;  // as the transaction left it
  Bytes FImage;
  std::vector<int64_t> FFields;
  std::vector<int64_t> FActions;  // starts of the record entries
};

TEST_F(QvlRedoLogDamageTest, SweepGivesResultsNeverCrashes) {
  const qvl_test::TDamageSweepSettings settings = qvl_test::ReadDamageSweepSettings(20261213u, 600);
  std::mt19937 rng = settings.Rng();
  qvl_test::TWatchdog watchdog;
  int opened = 0, refused = 0;
  for (int n = 0; n < settings.Cases; ++n) {
    watchdog.Step(static_cast<uint64_t>(n));
    const TDamage damage = Damage(rng);
    if (settings.Verbose) std::fprintf(stderr, "case %d: %s\n", n, qvl_test::Describe(damage).c_str());
    SCOPED_TRACE(qvl_test::Describe(damage));
    const Bytes bytes = qvl_test::ApplyDamage(FImage, damage);
    {
      std::ofstream out(FLogPath, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    TmkOSFileSystem fs;
    TQvlRedoLog log(fs, FTableName, 6, false, kRecordSize);
    TFakeTable table = FTable;
    const int16_t result = log.Open();
    if (result != 0) {
      ++refused;
      EXPECT_TRUE(result == kQvlRedoLogForeign || result == kQvlRedoLogDamaged) << result;
      continue;
    }
    ++opened;
    EXPECT_LE(log.Position(), std::max<int64_t>(static_cast<int64_t>(bytes.size()), kQvlRedoLogHeaderSize));
    const int32_t undone = log.Rollback(table);
    EXPECT_TRUE(undone >= 0 || undone == kQvlRedoLogDamaged || undone == kRecordNotFound) << undone;
    // The rollback only undoes: it never makes the log longer, nor the table.
    if (std::filesystem::exists(FLogPath)) {
      EXPECT_LE(std::filesystem::file_size(FLogPath), bytes.size());
    }
    EXPECT_LE(table.GetRecordCount(), 8);
  }
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

// Every cut of the good log: inside the header it is an empty log; at an
// entry's end it opens with the entries before the cut; inside an entry it is damage (a writer that dies leaves
// its action marked, see the torn-action tests), unless only zeros follow
// the last whole entry.
TEST_F(QvlRedoLogDamageTest, EveryCutOpensAtAnEntryEndOrIsDamage) {
  std::vector<int64_t> ends = {kQvlRedoLogHeaderSize};
  for (size_t i = 2; i < FFields.size(); i += 3) ends.push_back(FFields[i] + 4);
  for (size_t cut = 0; cut < FImage.size(); ++cut) {
    SCOPED_TRACE(cut);
    {
      std::ofstream out(FLogPath, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(FImage.data()), static_cast<std::streamsize>(cut));
    }
    int64_t lastEnd = kQvlRedoLogHeaderSize;
    for (const int64_t end : ends)
      if (end <= static_cast<int64_t>(cut)) lastEnd = std::max(lastEnd, end);
    const bool zerosOnly = std::all_of(FImage.begin() + lastEnd, FImage.begin() + static_cast<std::ptrdiff_t>(cut),
                                       [](uint8_t b) { return b == 0; });
    TmkOSFileSystem fs;
    TQvlRedoLog log(fs, FTableName, 6, false, kRecordSize);
    const int16_t result = log.Open();
    if (cut <= static_cast<size_t>(kQvlRedoLogHeaderSize) || zerosOnly) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(log.Position(), cut <= 8 ? 8 : lastEnd);
    } else {
      EXPECT_EQ(result, kQvlRedoLogDamaged);
    }
  }
}

// A marked action that whole actions follow starts a run that its writer
// died writing (actions go out in runs): the log ends before it.
TEST_F(QvlRedoLogDamageTest, MarkedActionBeforeOthersStartsATornRun) {
  for (size_t i = 1; i < FActions.size(); ++i) {
    SCOPED_TRACE(FActions[i]);
    Bytes bytes = FImage;
    bytes[static_cast<size_t>(FActions[i])] = kQvlRedoLogTornMark;
    {
      std::ofstream out(FLogPath, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    TmkOSFileSystem fs;
    TQvlRedoLog log(fs, FTableName, 6, false, kRecordSize);
    EXPECT_EQ(log.Open(), 0);
    EXPECT_EQ(log.Position(), FActions[i]);
    EXPECT_EQ(std::filesystem::file_size(FLogPath), static_cast<uintmax_t>(FActions[i]));
  }
  // A byte that starts no entry after the marked action is damage.
  Bytes bytes = FImage;
  bytes[static_cast<size_t>(FActions[1])] = kQvlRedoLogTornMark;
  bytes[static_cast<size_t>(FActions[0])] = 0x77;
  {
    std::ofstream out(FLogPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  {
    TmkOSFileSystem fs;
    TQvlRedoLog log(fs, FTableName, 6, false, kRecordSize);
    EXPECT_EQ(log.Open(), kQvlRedoLogDamaged);
  }
  // The newest action marked: its writer died before the kind was set.
  bytes = FImage;
  bytes[static_cast<size_t>(FActions[0])] = kQvlRedoLogTornMark;
  {
    std::ofstream out(FLogPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  TmkOSFileSystem fs;
  TQvlRedoLog log(fs, FTableName, 6, false, kRecordSize);
  EXPECT_EQ(log.Open(), 0);
  EXPECT_EQ(log.Position(), FActions[0]);
}

}  // namespace
}  // namespace engine::redotest
