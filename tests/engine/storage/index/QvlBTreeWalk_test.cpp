// Tests of the in-order walk of the page B-tree from a start key (every key
// from the first one not less than the start, in order, over leaves and inner
// pages of trees of several heights, stopping when the visitor says so) and
// of full leaves sharing items with their neighbours.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "TreeTestSupport.h"
#include "engine/storage/index/QvlBTree.h"

namespace engine::tree_test {
namespace {

constexpr int32_t kWalkKey = 12;

std::vector<uint8_t> WalkKey(uint32_t n) {
  std::vector<uint8_t> k(kWalkKey, 0);
  for (int i = 0; i < 4; ++i) k[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return k;
}

uint32_t WalkKeyNo(const uint8_t* k) {
  return (uint32_t{k[0]} << 24) | (uint32_t{k[1]} << 16) | (uint32_t{k[2]} << 8) | k[3];
}

class BTreeWalkTest : public TreeStorageTest {
 protected:
  // A tree of Keys in a file of its own, pages of PageSize bytes.
  std::unique_ptr<TQvlBTree> Build(const std::set<uint32_t>& Keys, int32_t PageSize, bool Share = false) {
    FStorages.push_back(NewStorage(u"walk" + platform::rtl::IntToStr(++FFiles) + u".qvli", PageSize));
    TQvlClientStorage* storage = FStorages.back().get();
    auto tree = std::make_unique<TQvlBTree>(*storage, 6, 6, FixedLess);
    tree->SetItemSize(kWalkKey);
    tree->New(PageSize, &FKeySize);
    tree->SetShareWithNeighbours(Share);
    for (const uint32_t n : Keys) {
      const auto k = WalkKey(n);
      EXPECT_TRUE(tree->Insert(k.data(), kWalkKey));
    }
    return tree;
  }

  std::vector<uint32_t> Walk(TQvlBTree& Tree, uint32_t From, size_t Limit = SIZE_MAX) {
    std::vector<uint32_t> seen;
    const auto k = WalkKey(From);
    Tree.ForEachFrom(k.data(), [&](const uint8_t* Key) {
      seen.push_back(WalkKeyNo(Key));
      return seen.size() < Limit;
    });
    return seen;
  }

  int32_t FKeySize = kWalkKey;
  int FFiles = 0;
  std::vector<std::unique_ptr<TQvlClientStorage>> FStorages;
};

TEST_F(BTreeWalkTest, VisitsEveryKeyFromTheStartInOrder) {
  // A single leaf, two levels and three or more levels (small pages).
  for (const int32_t count : {5, 400, 6000}) {
    std::set<uint32_t> keys;
    std::mt19937 rng(static_cast<uint32_t>(count));
    while (keys.size() < static_cast<size_t>(count)) keys.insert((rng() % 100000) * 2 + 2);
    auto tree = Build(keys, 1024);
    if (count == 6000) {
      EXPECT_GE(tree->GetHeight(), 3);
    }
    std::vector<uint32_t> starts = {0, 1, 300000};
    for (int i = 0; i < 200; ++i) {
      const uint32_t n = rng() % 200010;
      starts.push_back(n);
    }
    // Every stored key is also a start: some of them sit in inner pages.
    for (const uint32_t n : keys) starts.push_back(n);
    for (const uint32_t from : starts) {
      const std::vector<uint32_t> expected(keys.lower_bound(from), keys.end());
      ASSERT_EQ(Walk(*tree, from), expected) << count << " from " << from;
    }
  }
}

TEST_F(BTreeWalkTest, StopsWhenTheVisitorSaysSoAndAnEmptyTreeVisitsNothing) {
  std::set<uint32_t> keys;
  for (uint32_t n = 1; n <= 3000; ++n) keys.insert(n * 3);
  auto tree = Build(keys, 1024);
  EXPECT_EQ(Walk(*tree, 1000, 4), (std::vector<uint32_t>{1002, 1005, 1008, 1011}));
  EXPECT_EQ(Walk(*tree, 9000, 10), (std::vector<uint32_t>{9000}));
  tree.reset();
  auto empty = Build({}, 1024);
  EXPECT_TRUE(Walk(*empty, 0).empty());
}

// The walk in runs: the runs hold the keys the key-by-key walk visits, in
// the same order, each run's keys one stride apart in a page; a walk
// without a start key begins at the first key, and a run's visitor may stop
// the walk.
TEST_F(BTreeWalkTest, RunsHoldTheKeysInOrderFromTheStartOrTheFirstKey) {
  std::set<uint32_t> keys;
  std::mt19937 rng(11);
  while (keys.size() < 5000) keys.insert((rng() % 100000) * 2 + 2);
  auto tree = Build(keys, 1024);
  ASSERT_GE(tree->GetHeight(), 3);
  auto runsOf = [](TQvlBTree& Tree, const uint8_t* From, size_t StopAfterRuns, size_t& Runs) {
    std::vector<uint32_t> seen;
    Runs = 0;
    Tree.ForEachRunFrom(From, [&](const uint8_t* Keys, int Count, int Stride) {
      EXPECT_GE(Count, 1);
      EXPECT_GE(Stride, kWalkKey);
      for (int i = 0; i < Count; ++i) seen.push_back(WalkKeyNo(Keys + static_cast<ptrdiff_t>(i) * Stride));
      return ++Runs < StopAfterRuns;
    });
    return seen;
  };
  auto runs = [&](const uint8_t* From, size_t StopAfterRuns, size_t& Runs) {
    return runsOf(*tree, From, StopAfterRuns, Runs);
  };
  size_t count = 0;
  const std::vector<uint32_t> all(keys.begin(), keys.end());
  EXPECT_EQ(runs(nullptr, SIZE_MAX, count), all);
  // Far fewer runs than keys: the leaves come whole.
  EXPECT_LT(count * 4, keys.size());
  for (const uint32_t from : {uint32_t{0}, uint32_t{777}, *std::next(keys.begin(), 1234), uint32_t{300000}}) {
    const auto k = WalkKey(from);
    EXPECT_EQ(runs(k.data(), SIZE_MAX, count), Walk(*tree, from)) << from;
  }
  const std::vector<uint32_t> firstTwo = runs(nullptr, 2, count);
  EXPECT_EQ(count, 2U);
  ASSERT_FALSE(firstTwo.empty());
  EXPECT_EQ(firstTwo, std::vector<uint32_t>(all.begin(), all.begin() + static_cast<ptrdiff_t>(firstTwo.size())));
  tree.reset();
  auto empty = Build({}, 1024);
  EXPECT_TRUE(runsOf(*empty, nullptr, SIZE_MAX, count).empty());
  EXPECT_EQ(count, 0U);
}

// Runs of ascending keys per group, added round after round (as full-text
// entries arrive per word), then random deletions: both trees hold the same
// keys in order, the sharing one in fewer pages, and every page keeps at
// least n items (the deletions' merging and borrowing rely on it).
TEST_F(BTreeWalkTest, LeavesSharingWithNeighboursKeepTheKeysInFewerPages) {
  std::vector<uint32_t> order;
  for (uint32_t round = 0; round < 40; ++round)
    for (uint32_t group = 0; group < 60; ++group)
      for (uint32_t i = 0; i < 1 + group % 4; ++i) order.push_back(group * 100000 + round * 10 + i);
  // Ascending keys at the right end share with the left neighbour, random
  // ones with either.
  for (uint32_t n = 0; n < 3000; ++n) order.push_back(90000000 + n);
  std::mt19937 draw(3);
  for (uint32_t n = 0; n < 2000; ++n) order.push_back(95000000 + draw() % 1000000);
  std::mt19937 rng(7);
  std::vector<int32_t> pages;
  for (const bool share : {false, true}) {
    FStorages.push_back(NewStorage(u"share" + platform::rtl::IntToStr(share) + u".qvli", 1024));
    TQvlClientStorage& storage = *FStorages.back();
    TQvlBTree tree(storage, 6, 6, FixedLess);
    tree.SetItemSize(kWalkKey);
    tree.New(1024, &FKeySize);
    tree.SetShareWithNeighbours(share);
    tree.BeginSequentialInserts();
    std::set<uint32_t> keys;
    for (const uint32_t n : order) {
      const auto k = WalkKey(n);
      ASSERT_EQ(tree.Insert(k.data(), kWalkKey), keys.insert(n).second) << n;
    }
    tree.EndSequentialInserts();
    pages.push_back(storage.GetPageCount());
    std::vector<uint32_t> shuffled(keys.begin(), keys.end());
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (size_t i = 0; i < shuffled.size(); i += 2) {
      const auto k = WalkKey(shuffled[i]);
      ASSERT_TRUE(tree.Delete(k.data())) << shuffled[i];
      keys.erase(shuffled[i]);
    }
    int32_t items = 0;
    int32_t wrong = 0;
    tree.Check(items, wrong);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(items, static_cast<int32_t>(keys.size()));
    EXPECT_EQ(Walk(tree, 0), std::vector<uint32_t>(keys.begin(), keys.end()));
    // Item counts of every tree page but the root (page 1).
    tree.Flush();
    const int32_t n = tree.Order();
    for (int32_t page = 2; page < storage.GetPageCount(); ++page) {
      const int16_t count = storage.ReadPage(page)->ReadInt16(4);
      // 0: a freed page, or room past the last page.
      if (count != 0) {
        EXPECT_GE(count, n) << page;
      }
    }
  }
  EXPECT_LT(pages[1] * 4, pages[0] * 3);
}

}  // namespace
}  // namespace engine::tree_test
