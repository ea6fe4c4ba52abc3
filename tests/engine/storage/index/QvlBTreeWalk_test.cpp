// Tests of the in-order walk of the page B-tree from a start key: every key
// from the first one not less than the start, in order, over leaves and inner
// pages of trees of several heights, and stopping when the visitor says so.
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
  std::unique_ptr<TQvlBTree> Build(const std::set<uint32_t>& Keys, int32_t PageSize) {
    FStorages.push_back(NewStorage(u"walk" + platform::rtl::IntToStr(++FFiles) + u".qvli", PageSize));
    TQvlClientStorage* storage = FStorages.back().get();
    auto tree = std::make_unique<TQvlBTree>(*storage, 6, 6, FixedLess);
    tree->SetItemSize(kWalkKey);
    tree->New(PageSize, &FKeySize);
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

}  // namespace
}  // namespace engine::tree_test
