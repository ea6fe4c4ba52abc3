// Index files against a model: random inserts and deletes of entries through
// the index file, over sessions that close and reopen the file, must keep the
// same entries in the same order and the same count as an ordered set (an
// entry equal to a stored one is stored once, in both kinds of tree).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>

#include "TreeTestSupport.h"
#include "engine/storage/index/QvlBPlusTree.h"
#include "engine/storage/index/QvlIndexFile.h"

namespace engine::tree_test {
namespace {
namespace index_model {

constexpr int16_t kKeyBytes = 21;  // a String level: length byte and 20 characters
constexpr int32_t kEntryBytes = 4 + kKeyBytes;

// Entries: Int32 record number, a length byte, the characters (zero-padded in
// fixed-size entries); ordered by the characters, then the record number.
bool EntryLess(const void* X, const void* Y, void*, TVglOptions, void* Param) {
  if (!TQvlIndexFile::DefinitionOf(Param)) return false;
  const auto* x = static_cast<const uint8_t*>(X);
  const auto* y = static_cast<const uint8_t*>(Y);
  const int nx = std::min<int>(x[4], kKeyBytes - 1);
  const int ny = std::min<int>(y[4], kKeyBytes - 1);
  int c = std::memcmp(x + 5, y + 5, static_cast<size_t>(std::min(nx, ny)));
  if (c == 0) c = nx - ny;
  if (c != 0) return c < 0;
  return TmkMemory::ReadInt32(x, 0) < TmkMemory::ReadInt32(y, 0);
}

using TModelEntry = std::pair<std::string, int32_t>;

// A whole entry buffer of kEntryBytes.
std::vector<uint8_t> Encode(const TModelEntry& e) {
  std::vector<uint8_t> b(kEntryBytes);
  TmkMemory::WriteInt32(b.data(), 0, e.second);
  b[4] = static_cast<uint8_t>(e.first.size());
  std::memcpy(b.data() + 5, e.first.data(), e.first.size());
  return b;
}

TModelEntry Decode(const std::vector<uint8_t>& b) {
  const size_t n = std::min<size_t>(b[4], kKeyBytes - 1);
  return {std::string(reinterpret_cast<const char*>(b.data() + 5), n), TmkMemory::ReadInt32(b.data(), 0)};
}

struct TKind {
  const char* Name;
  uint16_t Version;
  bool VarSize;  // from version 6: a B+ tree
};

class IndexFileModelTest : public TreeStorageTest, public testing::WithParamInterface<TKind> {
 protected:
  std::unique_ptr<TQvlIndexFile> MakeIndex() {
    auto index = std::make_unique<TQvlIndexFile>(FServices, GetParam().Version,
                                                 std::make_unique<TQvlClientStorage>(FPm, &FFs, 1, nullptr));
    index->SetName(u"Model");
    index->SetFileName(u"model.qvli");
    index->SetCompareFunction(EntryLess);
    index->SetOnError([](int16_t code, platform::rtl::FormatArgs) {
      ADD_FAILURE() << "index error " << code;
      return static_cast<int16_t>(-code);
    });
    return index;
  }

  std::unique_ptr<TQvlSortDef> Definition() const {
    auto def = std::make_unique<TQvlSortDef>(u"Model");
    def->Items[0] = TQvlSortDefItem{1, 2, kKeyBytes, false};
    def->LevelCount = 1;
    def->IsVarSize = GetParam().VarSize;
    def->SetSize(kEntryBytes);
    return def;
  }

  // The whole index in order, forwards and backwards, against the model.
  void CheckAgainstModel(TQvlIndexFile& index, std::mt19937& rng) {
    ASSERT_EQ(index.ItemCount(), static_cast<int32_t>(FModel.size()));
    std::vector<uint8_t> key(kEntryBytes);
    std::vector<TModelEntry> forward;
    for (int16_t r = index.Erster_Index(key.data()); r == 0; r = index.Naechster_Index(key.data())) {
      forward.push_back(Decode(key));
      ASSERT_LE(forward.size(), FModel.size());
    }
    EXPECT_TRUE(std::equal(forward.begin(), forward.end(), FModel.begin(), FModel.end()));
    std::vector<TModelEntry> backward;
    for (int16_t r = index.Letzter_Index(key.data()); r == 0; r = index.Vorheriger_Index(key.data())) {
      backward.push_back(Decode(key));
      ASSERT_LE(backward.size(), FModel.size());
    }
    EXPECT_TRUE(std::equal(backward.begin(), backward.end(), FModel.rbegin(), FModel.rend()));
    // A search delivers the smallest entry not below the probe.
    for (int i = 0; i < 50; ++i) {
      const TModelEntry probe = RandomEntry(rng);
      auto buffer = Encode(probe);
      const int16_t r = index.Suche_Index(buffer.data());
      const auto it = FModel.lower_bound(probe);
      if (it == FModel.end()) {
        EXPECT_NE(r, 0);
      } else {
        ASSERT_EQ(r, 0);
        EXPECT_EQ(Decode(buffer), *it);
      }
    }
  }

  TModelEntry RandomEntry(std::mt19937& rng) const {
    std::uniform_int_distribution<int> len(0, kKeyBytes - 1);
    std::uniform_int_distribution<int> ch(0, 3);
    std::string text(static_cast<size_t>(len(rng)), 'a');
    for (char& c : text) c = static_cast<char>('a' + ch(rng));
    return {text, std::uniform_int_distribution<int32_t>(1, 400)(rng)};
  }

  TQvlServices FServices{1};
  std::set<TModelEntry> FModel;
};

TEST_P(IndexFileModelTest, RandomChangesKeepOrderAndCount) {
  const char* seedText = std::getenv("QVL_MODEL_SEED");
  std::mt19937 rng(seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : 20261213u);
  const bool bPlus = GetParam().VarSize && GetParam().Version >= 6;
  {
    auto index = MakeIndex();
    ASSERT_EQ(index->SetIndexDefinition(Definition()), 0);
    ASSERT_EQ(index->NewStorage(GetParam().Version, 4096), 0);
    ASSERT_EQ(dynamic_cast<TQvlBPlusTree*>(index->Tree()) != nullptr, bPlus);
    ASSERT_EQ(index->Flush(), 0);
    ASSERT_EQ(index->Close(false), 0);
  }
  for (int session = 0; session < 8; ++session) {
    SCOPED_TRACE(testing::Message() << "session " << session);
    auto index = MakeIndex();
    ASSERT_EQ(index->Open(), 0);
    // Sessions alternate between growing and shrinking the index.
    const int insertPercent = session % 2 == 0 ? 75 : 30;
    for (int op = 0; op < 1500; ++op) {
      if (std::uniform_int_distribution<int>(0, 99)(rng) < insertPercent) {
        const TModelEntry e = RandomEntry(rng);
        const auto buffer = Encode(e);
        const int32_t size = GetParam().VarSize ? 5 + static_cast<int32_t>(e.first.size()) : kEntryBytes;
        ASSERT_EQ(index->Add_Index(buffer.data(), size), 0);
        if (!FModel.contains(e)) FModel.insert(e);
      } else {
        // Half the deletes aim at a stored entry, the others at any entry.
        TModelEntry e = RandomEntry(rng);
        if (!FModel.empty() && rng() % 2 == 0) {
          auto it = FModel.begin();
          std::advance(it, static_cast<ptrdiff_t>(rng() % FModel.size()));
          e = *it;
        }
        const auto buffer = Encode(e);
        ASSERT_EQ(index->Loesche_Index(buffer.data()), 0);
        FModel.erase(e);
      }
    }
    CheckAgainstModel(*index, rng);
    if (HasFatalFailure()) return;
    ASSERT_EQ(index->Flush(), 0);
    ASSERT_EQ(index->Close(false), 0);
  }
  auto index = MakeIndex();
  ASSERT_EQ(index->Open(), 0);
  CheckAgainstModel(*index, rng);
  int32_t count = 0;
  int32_t wrong = 0;
  index->Tree()->Check(count, wrong);
  EXPECT_EQ(count, static_cast<int32_t>(FModel.size()));
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Trees, IndexFileModelTest,
                         testing::Values(TKind{"BTreeV6", 6, false}, TKind{"BTreeV3", 3, false},
                                         TKind{"BPlusTree", 6, true}),
                         [](const testing::TestParamInfo<TKind>& info) { return std::string(info.param.Name); });

}  // namespace index_model
}  // namespace
}  // namespace engine::tree_test
