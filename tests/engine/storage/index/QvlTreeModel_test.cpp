// Randomised model tests: 100,000 inserts (half of them right after a search)
// and deletes with fixed-size and variable-size keys into the B-tree (model:
// a set; an equal key is not stored twice) and the B+ tree (unique items of key and record number).
// After each phase, and across a flush and reopen, the tree's check, order,
// navigation and sequence numbers must equal the model's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "TreeTestSupport.h"
#include "engine/storage/index/QvlBPlusTree.h"
#include "engine/storage/index/QvlBTree.h"

namespace engine::tree_test {
namespace {

using TItem = std::vector<uint8_t>;


// How one configuration makes items and trees.
struct TConfig {
  const char* Name;
  bool BPlus;
  uint16_t Version;
  uint16_t BufferSize;  // result buffers; the B-tree's key size
  TVglFun Less;
  std::function<TItem(std::mt19937&, int32_t)> Make;  // (rng, serial number)
};

TVglFun FixedLessOf(size_t size) {
  return [size](const void* x, const void* y, void*, TVglOptions, void*) {
    return std::memcmp(x, y, size) < 0;
  };
}

struct TModelLess {
  const TVglFun* Less;
  bool operator()(const TItem& a, const TItem& b) const { return (*Less)(a.data(), b.data(), nullptr, 0, nullptr); }
};
using TModel = std::set<TItem, TModelLess>;

std::string RandomText(std::mt19937& rng, size_t length, char last) {
  std::string text(length, 'a');
  for (char& c : text) c = static_cast<char>('a' + rng() % static_cast<unsigned>(last - 'a' + 1));
  return text;
}

// B-tree keys of 20 bytes from a space small enough that keys repeat.
TItem BTreeFixedKey(std::mt19937& rng, int32_t) {
  const uint32_t n = rng() % 150000;
  TItem key(20);
  for (int i = 0; i < 4; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  for (size_t i = 4; i < key.size(); ++i) key[i] = static_cast<uint8_t>(n * 31 + i);
  return key;
}

// B-tree keys of variable length in 40-byte slots: short texts of three
// letters and a record number 0..3, so that equal keys come up.
TItem BTreeVarKey(std::mt19937& rng, int32_t) {
  const size_t length = rng() % 8;
  return VarKey(RandomText(rng, length, 'c'), static_cast<int32_t>(rng() % 4), 40);
}

// B+ tree items: a random 20-byte key and the serial number as record number
// (big-endian, so that bytewise order is key, then record number).
TItem BPlusFixedItem(std::mt19937& rng, int32_t serial) {
  TItem item(24);
  for (size_t i = 0; i < 20; ++i) item[i] = static_cast<uint8_t>(rng() % 4);  // long common prefixes
  for (int i = 0; i < 4; ++i) item[20 + static_cast<size_t>(i)] = static_cast<uint8_t>(serial >> (24 - 8 * i));
  return item;
}

// B+ tree items of 6 to 1006 bytes: mostly short, some long, a few near the
// largest item a 4096-byte page takes.
TItem BPlusVarItem(std::mt19937& rng, int32_t serial) {
  const unsigned pick = rng() % 100;
  const size_t length = pick < 85 ? rng() % 30 : pick < 97 ? 30 + rng() % 300 : 700 + rng() % 301;
  return VarKey(RandomText(rng, length, 'd'), serial);
}

class TreeModelTest : public TreeStorageTest {
 protected:
  std::unique_ptr<TQvlTreeBase> MakeTree(const TConfig& c) {
    if (c.BPlus) {
      auto tree = std::make_unique<TQvlBPlusTree>(*FStorage, c.Version, 6, c.Less);
      tree->New(4096, nullptr);
      return tree;
    }
    auto tree = std::make_unique<TQvlBTree>(*FStorage, c.Version, c.Version >= 4 ? 6 : 0, c.Less);
    tree->SetItemSize(c.BufferSize);
    tree->New(4096, nullptr);
    EXPECT_EQ(tree->TreeError(), 0);
    return tree;
  }

  std::unique_ptr<TQvlTreeBase> Reopen(const TConfig& c, std::unique_ptr<TQvlTreeBase> tree) {
    tree->Flush();
    const uint16_t offset = tree->GetOffset();
    tree.reset();
    FStorage.reset();
    FStorage = OpenStorage(u"model.qvli");
    std::unique_ptr<TQvlTreeBase> again;
    if (c.BPlus)
      again = std::make_unique<TQvlBPlusTree>(*FStorage, c.Version, offset, c.Less);
    else
      again = std::make_unique<TQvlBTree>(*FStorage, c.Version, offset, c.Less);
    again->Open(nullptr);
    return again;
  }

  // Everything the tree says equals the model.
  void Verify(const TConfig& c, TQvlTreeBase& tree, const TModel& model, std::mt19937& rng, const char* phase) {
    SCOPED_TRACE(std::string(c.Name) + ", " + phase);
    int32_t count = -1, wrong = -1;
    tree.Check(count, wrong);
    ASSERT_EQ(count, static_cast<int32_t>(model.size()));
    ASSERT_EQ(wrong, 0);
    if (c.BPlus) {
      EXPECT_EQ(tree.GetItemCount(), count);
    } else {
      EXPECT_GE(tree.GetItemCount(), count) << "an upper bound";
    }
    const std::vector<TItem> items(model.begin(), model.end());
    const uint16_t size = c.BufferSize;
    TItem buffer(size);
    const auto same = [&](const TItem& expected) {
      return std::equal(expected.begin(), expected.end(), buffer.begin());
    };
    // Forward and backward walks.
    size_t i = 0;
    for (int16_t r = tree.FindFirst(buffer.data(), size); r == 0; r = tree.FindNext(buffer.data(), buffer.data(), size)) {
      ASSERT_LT(i, items.size());
      ASSERT_TRUE(same(items[i])) << "forward item " << i;
      ++i;
    }
    ASSERT_EQ(i, items.size());
    for (int16_t r = tree.FindLast(buffer.data(), size); r == 0; r = tree.FindPrev(buffer.data(), buffer.data(), size)) {
      ASSERT_GT(i, 0u);
      --i;
      ASSERT_TRUE(same(items[i])) << "backward item " << i;
    }
    ASSERT_EQ(i, 0u);
    // Probes: stored items and new ones.
    const TModelLess less{&c.Less};
    const bool exactSequence = c.BPlus || tree.GetSize() / 4096 <= 1000;
    for (int p = 0; p < 400; ++p) {
      const bool stored = !items.empty() && p % 2 == 0;
      const TItem probe = stored ? items[rng() % items.size()] : c.Make(rng, -1 - p);
      TItem probeBuffer = probe;
      probeBuffer.resize(std::max<size_t>(probe.size(), size));
      const auto lower = std::lower_bound(items.begin(), items.end(), probe, less);
      const bool present = lower != items.end() && !less(probe, *lower);
      // Find: the equal item, else the next greater; 1 when there is none.
      const int16_t found = tree.Find(probeBuffer.data(), buffer.data(), size);
      if (lower == items.end()) {
        ASSERT_EQ(found, 1);
      } else {
        ASSERT_EQ(found, 0);
        ASSERT_TRUE(same(*lower));
      }
      const int16_t next = tree.FindNext(probeBuffer.data(), buffer.data(), size);
      const int16_t prev = tree.FindPrev(probeBuffer.data(), buffer.data(), size);
      if (c.BPlus && items.empty()) {
        ASSERT_EQ(next, 1) << "an empty B+ tree gives 1 everywhere";
        ASSERT_EQ(prev, 1);
      } else if (!present) {
        ASSERT_EQ(next, -1);
        ASSERT_EQ(prev, -1);
      } else {
        ASSERT_EQ(next, lower + 1 == items.end() ? 1 : 0);
        ASSERT_EQ(prev, lower == items.begin() ? 1 : 0);
      }
      if (!exactSequence) continue;
      const int32_t seq = tree.CalcItemSequenceNo(probeBuffer.data());
      if (c.BPlus) {
        ASSERT_EQ(seq, present ? static_cast<int32_t>(lower - items.begin()) + 1 : 0);
      } else {
        const auto upper = std::upper_bound(items.begin(), items.end(), probe, less);
        ASSERT_EQ(seq, std::max<int32_t>(1, static_cast<int32_t>(upper - items.begin())));
      }
    }
  }

  void Run(const TConfig& c) {
    FStorage = NewStorage(u"model.qvli");
    auto tree = MakeTree(c);
    // QVL_MODEL_SEED runs the same operations with other random choices.
    const char* seedText = std::getenv("QVL_MODEL_SEED");
    std::mt19937 rng(seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : 20260611u);
    TModel model(TModelLess{&c.Less});
    int32_t serial = 0;
    // 100,000 operations in three phases: grow, churn, shrink; the share of
    // inserts in per cent.
    const struct {
      const char* name;
      int operations;
      unsigned insertShare;
    } phases[] = {{"growing", 45000, 90}, {"churning", 30000, 50}, {"shrinking", 25000, 15}};
    int done = 0;
    for (const auto& phase : phases) {
      for (int op = 0; op < phase.operations; ++op) {
        if (rng() % 100 < phase.insertShare || model.empty()) {
          const TItem item = c.Make(rng, serial++);
          if (rng() % 2 == 0) {
            // A search first, as the check for an equal key makes one: for
            // the item itself, or for another, whose leaf must not take it.
            TItem probe = rng() % 4 == 0 ? c.Make(rng, -1) : item;
            probe.resize(std::max<size_t>(probe.size(), c.BufferSize));
            TItem found(std::max<size_t>(probe.size(), c.BufferSize));
            tree->Find(probe.data(), found.data(), c.BufferSize);
          }
          const bool fresh = model.insert(item).second;
          ASSERT_EQ(tree->Insert(item.data(), static_cast<uint16_t>(item.size())), fresh) << c.Name << " op " << done + op;
        } else {
          // A stored item near a random one, or one that is not stored.
          const TItem near = c.Make(rng, serial);
          auto it = model.lower_bound(near);
          if (it == model.end()) it = model.begin();
          const bool absent = rng() % 10 == 0;
          const TItem victim = absent ? near : *it;
          TItem buffer = victim;
          buffer.resize(std::max<size_t>(victim.size(), c.BufferSize));
          const bool stored = model.erase(victim) > 0;
          ASSERT_EQ(tree->Delete(buffer.data()), stored) << c.Name << " op " << done + op;
        }
      }
      done += phase.operations;
      // Enough items for three levels, so that splits and merges reach
      // inner pages.
      if (done == phases[0].operations) {
        EXPECT_GE(tree->GetHeight(), 3) << c.Name;
      }
      Verify(c, *tree, model, rng, phase.name);
      if (HasFatalFailure()) return;
      tree = Reopen(c, std::move(tree));
      Verify(c, *tree, model, rng, "reopened");
      if (HasFatalFailure()) return;
    }
    // Empty it completely: the tree is empty again and still works.
    for (const TItem& item : TModel(model)) {
      TItem buffer = item;
      buffer.resize(std::max<size_t>(item.size(), c.BufferSize));
      ASSERT_TRUE(tree->Delete(buffer.data()));
    }
    model.clear();
    Verify(c, *tree, model, rng, "emptied");
    if (c.BPlus) {
      EXPECT_EQ(tree->GetHeight(), 0);
    }
  }

  std::unique_ptr<TQvlClientStorage> FStorage;
};

TEST_F(TreeModelTest, BTreeVersion6FixedKeys) {
  Run({"B-tree v6 fixed", false, 6, 20, FixedLessOf(20), BTreeFixedKey});
}

TEST_F(TreeModelTest, BTreeVersion3FixedKeys) {
  Run({"B-tree v3 fixed", false, 3, 20, FixedLessOf(20), BTreeFixedKey});
}

TEST_F(TreeModelTest, BTreeVersion1FixedKeys) {
  Run({"B-tree v1 fixed", false, 1, 20, FixedLessOf(20), BTreeFixedKey});
}

TEST_F(TreeModelTest, BTreeVariableKeysInFixedSlots) {
  Run({"B-tree v6 variable", false, 6, 40, VarLess, BTreeVarKey});
}

TEST_F(TreeModelTest, BPlusTreeFixedItems) {
  Run({"B+ tree fixed", true, 6, 24, FixedLessOf(24), BPlusFixedItem});
}

TEST_F(TreeModelTest, BPlusTreeVariableItems) {
  Run({"B+ tree variable", true, 6, 1024, VarLess, BPlusVarItem});
}

}  // namespace
}  // namespace engine::tree_test
