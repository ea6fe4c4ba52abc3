// Tests of the page B-tree: the header and page layouts per version, root
// splits at order n, borrowing and merging, navigation results, sequence
// numbers, the free list by version, page-size choice and the refusals of
// bad input and damaged files.
#include "engine/storage/index/QvlBTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "TreeTestSupport.h"
#include "engine/storage/base/QvlMessages.h"
#include "platform/rtl/String.h"

namespace engine::tree_test {
namespace {

using platform::rtl::StringToUtf8;

constexpr int32_t kKey = 20;

// A 20-byte key holding N big-endian in its first four bytes.
std::vector<uint8_t> Key(uint32_t n, int32_t size = kKey) {
  std::vector<uint8_t> k(static_cast<size_t>(size), 0);
  for (int i = 0; i < 4; ++i) k[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return k;
}

uint32_t KeyNo(const std::vector<uint8_t>& k) {
  return (uint32_t{k[0]} << 24) | (uint32_t{k[1]} << 16) | (uint32_t{k[2]} << 8) | k[3];
}

class BTreeTest : public TreeStorageTest {
 protected:
  // A new tree of kKey-byte keys, header at offset 6 (index files from
  // version 4) or 0 (older ones).
  std::unique_ptr<TQvlBTree> MakeTree(uint16_t version, int32_t pageSize = 4096,
                                      int32_t keySize = kKey) {
    FKeySize = keySize;
    FStorage.reset();
    FStorage = NewStorage(u"tree.qvli", pageSize);
    auto tree = std::make_unique<TQvlBTree>(*FStorage, version, version >= 4 ? 6 : 0, FixedLess);
    tree->SetItemSize(static_cast<uint16_t>(keySize));
    tree->New(pageSize, &FKeySize);
    EXPECT_EQ(tree->TreeError(), 0);
    return tree;
  }

  std::unique_ptr<TQvlBTree> Reopen(std::unique_ptr<TQvlBTree> tree, uint16_t openVersion = 0) {
    const uint16_t version = openVersion ? openVersion : tree->GetVersion();
    const auto offset = tree->GetOffset();
    tree->Flush();
    tree.reset();
    FStorage.reset();
    FStorage = OpenStorage(u"tree.qvli");
    auto again = std::make_unique<TQvlBTree>(*FStorage, version, offset, FixedLess);
    again->Open(&FKeySize);
    EXPECT_EQ(again->TreeError(), 0);
    return again;
  }

  static void Put(TQvlBTree& tree, uint32_t n) {
    const auto k = Key(n, tree.KeySize());
    ASSERT_TRUE(tree.Insert(k.data(), static_cast<uint16_t>(k.size()))) << n;
  }

  // Header values at the tree's offset, read through a page site.
  int32_t HeaderField(TQvlBTree& tree, int32_t v3Offset, int32_t v4Offset) {
    auto page = FStorage->ReadPage(0);
    if (tree.GetVersion() <= 3) return page->ReadInt16(tree.GetOffset() + v3Offset);
    return v4Offset == 10 || v4Offset == 18 || v4Offset == 0 ? page->ReadInt32(tree.GetOffset() + v4Offset)
                                                             : page->ReadInt16(tree.GetOffset() + v4Offset);
  }
  int32_t PageCount(TQvlBTree& tree) { return HeaderField(tree, 8, 10); }

  // Item count and, for version 4 on, p0 of a tree page.
  int32_t PageItems(int32_t page, uint16_t version = 6) {
    return FStorage->ReadPage(page)->ReadInt16(version <= 3 ? 2 : 4);
  }
  int32_t PageP0(int32_t page, uint16_t version = 6) {
    auto site = FStorage->ReadPage(page);
    return version <= 3 ? site->ReadInt16(0) : site->ReadInt32(0);
  }

  std::vector<uint32_t> Walk(TQvlBTree& tree) {
    std::vector<uint32_t> out;
    std::vector<uint8_t> k(tree.KeySize());
    for (int16_t r = tree.FindFirst(k.data(), tree.KeySize()); r == 0;
         r = tree.FindNext(k.data(), k.data(), tree.KeySize()))
      out.push_back(KeyNo(k));
    return out;
  }

  int32_t FKeySize = kKey;
  std::unique_ptr<TQvlClientStorage> FStorage;
};

TEST_F(BTreeTest, NewWritesTheHeaderOfItsVersion) {
  struct Case {
    uint16_t version;
    std::vector<uint8_t> header;
    int32_t freeHeadOffset;  // -1: none kept
  };
  const Case cases[] = {
      // page size, key size, item size, height, page count, order, capacity
      {1, {0x00, 0x10, 20, 0, 22, 0, 0, 0, 0, 0, 93, 0, 186, 0}, -1},
      {3, {0x00, 0x10, 20, 0, 22, 0, 0, 0, 0, 0, 93, 0, 186, 0}, 4094},
      // Int32 page size, key, item, height, Int32 page count, order, capacity, Int32 free head
      {6, {0x00, 0x10, 0, 0, 20, 0, 24, 0, 0, 0, 0, 0, 0, 0, 85, 0, 170, 0, 0, 0, 0, 0}, 24},
  };
  for (const Case& c : cases) {
    auto tree = MakeTree(c.version);
    const int32_t offset = tree->GetOffset();
    {
      auto page0 = FStorage->ReadPage(0);
      page0->WriteInt16(c.version == 3 ? 4094 : 4094, 0x7777);  // overwritten only by version 3
    }
    tree->New(4096, &FKeySize);
    tree->Flush();
    tree.reset();
    FStorage.reset();
    const auto file = ReadFile(u"tree.qvli");
    ASSERT_EQ(file.size(), 8192u) << c.version;
    const std::vector<uint8_t> header(file.begin() + offset, file.begin() + offset + static_cast<int>(c.header.size()));
    EXPECT_EQ(header, c.header) << "version " << c.version;
    if (c.freeHeadOffset == 4094) {
      EXPECT_EQ(file[4094], 0);
      EXPECT_EQ(file[4095], 0);
    } else if (c.freeHeadOffset < 0) {
      EXPECT_EQ(file[4094], 0x77) << "no free list below version 3";
    }
  }
}

TEST_F(BTreeTest, HeaderSizeAndCapacityByVersion) {
  auto v1 = MakeTree(1);
  EXPECT_EQ(v1->GetHeaderSize(), 14);
  EXPECT_EQ(v1->CalcCapacity(), 186 * 65535);
  v1.reset();
  auto v6 = MakeTree(6);
  EXPECT_EQ(v6->GetHeaderSize(), 24);
  EXPECT_EQ(v6->CalcCapacity(), INT32_MAX);
  // An upper bound: the storage's pages (two 4096-byte pages in one tile)
  // times the page capacity.
  EXPECT_EQ(v6->GetItemCount(), 2 * 170);
}

TEST_F(BTreeTest, CalcPageSizeFollowsItemsPerPageAndCapacity) {
  struct Case {
    uint16_t version, keySize;
    int32_t capacity, pageSize;
  };
  const Case cases[] = {
      {6, 40, 1000, 4096},       // 93 items per page
      {6, 200, 1000, 8192},      // 20 items per 4096-byte page are fewer than 39
      {6, 5000, 10, 262144},     // a page must hold one item, then 39
      {3, 20, 2000000, 4096},    // 186 * 65535 >= 4,000,000
      {3, 20, 7000000, 8192},    // 186 * 65535 < 14,000,000
      {3, 20, 100000000, 16384}, // the version's largest page ends the doubling
      {6, 60000, 1, 4194304},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TQvlBTree::CalcPageSize(c.version, c.keySize, c.capacity), c.pageSize)
        << c.version << "/" << c.keySize << "/" << c.capacity;
}

TEST_F(BTreeTest, NewRefusesPageSizesAndOrdersOutsideTheLimits) {
  FStorage = NewStorage(u"tree.qvli");
  struct Case {
    uint16_t version, keySize;
    int32_t pageSize;
  };
  const Case cases[] = {{6, 20, 128}, {3, 20, 32768}, {6, 20, 3000}, {6, 3000, 4096}, {6, 0, 4096}, {7, 20, 4096}};
  for (const Case& c : cases) {
    TQvlBTree tree(*FStorage, c.version, 6, FixedLess);
    tree.SetItemSize(c.keySize);
    tree.New(c.pageSize, &FKeySize);
    EXPECT_EQ(tree.TreeError(), 98) << c.version << "/" << c.keySize << "/" << c.pageSize;
    EXPECT_FALSE(tree.IsOpen());
  }
}

TEST_F(BTreeTest, The171stKeySplitsTheRootIntoTwoLeavesOf85) {
  auto tree = MakeTree(6);
  ASSERT_EQ(tree->Order(), 85);
  ASSERT_EQ(tree->PageCapacity(), 170);
  for (uint32_t n = 1; n <= 170; ++n) Put(*tree, n);
  EXPECT_EQ(tree->GetHeight(), 1);
  EXPECT_EQ(PageItems(1), 170);
  Put(*tree, 171);
  EXPECT_EQ(tree->GetHeight(), 2);
  EXPECT_EQ(PageCount(*tree), 3);
  EXPECT_EQ(PageItems(1), 1);
  const int32_t left = PageP0(1);
  const int32_t right = FStorage->ReadPage(1)->ReadInt32(6);
  EXPECT_EQ(PageItems(left), 85);
  EXPECT_EQ(PageItems(right), 85);
  // The 86th key went up; the leaves keep 1..85 and 87..171.
  std::vector<uint8_t> k(kKey);
  FStorage->ReadPage(1)->CopyTo(10, k.data(), 0, kKey);
  EXPECT_EQ(KeyNo(k), 86u);
  auto walk = Walk(*tree);
  ASSERT_EQ(walk.size(), 171u);
  EXPECT_TRUE(std::is_sorted(walk.begin(), walk.end()));
}

TEST_F(BTreeTest, AnEqualKeyIsNotInsertedAgain) {
  auto tree = MakeTree(6);
  for (uint32_t n : {5u, 3u, 9u}) Put(*tree, n);
  const auto k = Key(3);
  EXPECT_FALSE(tree->Insert(k.data(), kKey));
  int32_t count = 0, wrong = 0;
  tree->Check(count, wrong);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(wrong, 0);
}

TEST_F(BTreeTest, DeletingBorrowsFromARichSiblingThenMergesBackToOneLevel) {
  auto tree = MakeTree(6);
  for (uint32_t n = 1; n <= 171; ++n) Put(*tree, n);
  const int32_t left = PageP0(1);
  const int32_t right = FStorage->ReadPage(1)->ReadInt32(6);
  Put(*tree, 172);  // the right leaf now has 86 keys
  auto k = Key(1);
  ASSERT_TRUE(tree->Delete(k.data()));  // left falls to 84: borrow one through the root
  EXPECT_EQ(PageItems(left), 85);
  EXPECT_EQ(PageItems(right), 85);
  std::vector<uint8_t> sep(kKey);
  FStorage->ReadPage(1)->CopyTo(10, sep.data(), 0, kKey);
  EXPECT_EQ(KeyNo(sep), 87u);
  k = Key(2);
  ASSERT_TRUE(tree->Delete(k.data()));  // 84 + 85 < 170: merge under the root
  EXPECT_EQ(tree->GetHeight(), 1);
  EXPECT_EQ(PageItems(1), 170);
  EXPECT_EQ(Walk(*tree).front(), 3u);
  EXPECT_FALSE(tree->Delete(k.data()));
}

// A scan that changes the tree between its steps: keys inserted and deleted
// around the scan's position and elsewhere split, borrow, merge and free
// pages, and every step's successor must still be the model's. Find,
// FindFirst and FindNext go on from the leaf they read last while the key
// is still there; this catches a leaf trusted after it changed.
TEST_F(BTreeTest, ScanStepsFollowChangesBetweenThem) {
  for (const uint16_t version : {uint16_t{2}, uint16_t{6}}) {
    auto tree = MakeTree(version, 1024);
    std::set<uint32_t> model;
    std::mt19937 rng(version);
    auto change = [&](uint32_t k, bool insert) {
      auto key = Key(k);
      if (insert)
        EXPECT_EQ(tree->Insert(key.data(), kKey), model.insert(k).second) << k;
      else
        EXPECT_EQ(tree->Delete(key.data()), model.erase(k) == 1) << k;
    };
    for (int n = 0; n < 3000; ++n) change(static_cast<uint32_t>(rng() % 20000), true);
    std::vector<uint8_t> out(kKey);
    int steps = 0;
    for (int16_t r = tree->FindFirst(out.data(), kKey); r == 0; ++steps) {
      const uint32_t at = KeyNo(out);
      ASSERT_TRUE(model.count(at)) << at;
      // Changes before the next step: near the position and anywhere.
      for (int c = 0; c < 3; ++c) {
        const uint32_t k = rng() % 4 == 0 ? static_cast<uint32_t>(rng() % 20000) : at + 1 + static_cast<uint32_t>(rng() % 40);
        // The scan's own key stays: FindNext answers "not stored" for a
        // key that is gone.
        if (k != at) change(k, rng() % 2 == 0);
      }
      const auto next = model.upper_bound(at);
      auto probe = Key(at);
      r = tree->FindNext(probe.data(), out.data(), kKey);
      if (next == model.end()) {
        EXPECT_NE(r, 0) << at;
        break;
      }
      ASSERT_EQ(r, 0) << at;
      ASSERT_EQ(KeyNo(out), *next) << "after " << at << ", step " << steps;
      // Now and then a Find elsewhere, as a join's probe does, then back.
      if (steps % 50 == 0) {
        auto elsewhere = Key(static_cast<uint32_t>(rng() % 20000));
        const auto found = model.lower_bound(KeyNo(elsewhere));
        if (found != model.end()) {
          ASSERT_EQ(tree->Find(elsewhere.data(), out.data(), kKey), 0);
          ASSERT_EQ(KeyNo(out), *found);
        }
        auto back = Key(*next);
        ASSERT_EQ(tree->Find(back.data(), out.data(), kKey), 0);
        ASSERT_EQ(KeyNo(out), *next);
      }
    }
    EXPECT_GT(steps, 1000);
    int32_t items = 0;
    int32_t wrong = 0;
    tree->Check(items, wrong);
    EXPECT_EQ(items, static_cast<int32_t>(model.size()));
    EXPECT_EQ(wrong, 0);
  }
}

// A step from a key that the order finds equal to the stored one but whose
// bytes differ (bytes the order ignores) goes on from the same place.
TEST_F(BTreeTest, ScanStepsFromAKeyEqualInOrderButNotInBytes) {
  auto tree = MakeTree(6, 1024);
  for (uint32_t n = 1; n <= 500; ++n) Put(*tree, n * 2);
  // From here on the order reads only the number in the first four bytes.
  FKeySize = 4;
  std::vector<uint8_t> out(kKey);
  ASSERT_EQ(tree->FindFirst(out.data(), kKey), 0);
  uint32_t expected = 2;
  for (;;) {
    ASSERT_EQ(KeyNo(out), expected);
    auto probe = out;
    std::fill(probe.begin() + 4, probe.end(), uint8_t{0xFF});
    const int16_t r = tree->FindNext(probe.data(), out.data(), kKey);
    if (expected == 1000) {
      EXPECT_NE(r, 0);
      break;
    }
    ASSERT_EQ(r, 0) << expected;
    expected += 2;
  }
}

TEST_F(BTreeTest, NavigationResults) {
  auto tree = MakeTree(6);
  std::vector<uint8_t> out(kKey);
  EXPECT_EQ(tree->FindFirst(out.data(), kKey), 1);
  EXPECT_EQ(tree->FindLast(out.data(), kKey), 1);
  auto probe = Key(10);
  EXPECT_EQ(tree->Find(probe.data(), out.data(), kKey), -1) << "empty tree";
  for (uint32_t n = 10; n <= 4000; n += 10) Put(*tree, n);
  ASSERT_GE(tree->GetHeight(), 2);
  struct Case {
    uint32_t probe;
    int16_t find, next, prev;
    uint32_t found, succ, pred;
  };
  const Case cases[] = {
      {10, 0, 0, 1, 10, 20, 0},          // the first key
      {4000, 0, 1, 0, 4000, 0, 3990},    // the largest key has no successor
      {15, 0, -1, -1, 20, 0, 0},         // not stored: Find gives the next greater
      {5, 0, -1, -1, 10, 0, 0},
      {4005, 1, -1, -1, 0, 0, 0},        // nothing greater
  };
  for (const Case& c : cases) {
    probe = Key(c.probe);
    EXPECT_EQ(tree->Find(probe.data(), out.data(), kKey), c.find) << c.probe;
    if (c.find == 0) {
      EXPECT_EQ(KeyNo(out), c.found) << c.probe;
    }
    EXPECT_EQ(tree->FindNext(probe.data(), out.data(), kKey), c.next) << c.probe;
    if (c.next == 0) {
      EXPECT_EQ(KeyNo(out), c.succ) << c.probe;
    }
    EXPECT_EQ(tree->FindPrev(probe.data(), out.data(), kKey), c.prev) << c.probe;
    if (c.prev == 0) {
      EXPECT_EQ(KeyNo(out), c.pred) << c.probe;
    }
  }
  // Every key's successor and predecessor, across page boundaries.
  for (uint32_t n = 10; n < 4000; n += 10) {
    probe = Key(n);
    ASSERT_EQ(tree->FindNext(probe.data(), out.data(), kKey), 0);
    ASSERT_EQ(KeyNo(out), n + 10);
    probe = Key(n + 10);
    ASSERT_EQ(tree->FindPrev(probe.data(), out.data(), kKey), 0);
    ASSERT_EQ(KeyNo(out), n);
  }
  // Probe and result may share one buffer.
  auto shared = Key(25);
  EXPECT_EQ(tree->Find(shared.data(), shared.data(), kKey), 0);
  EXPECT_EQ(KeyNo(shared), 30u);
  EXPECT_EQ(tree->FindLast(out.data(), kKey), 0);
  EXPECT_EQ(KeyNo(out), 4000u);
}

TEST_F(BTreeTest, SequenceNumbersAreExactUpToAThousandPages) {
  auto tree = MakeTree(6);
  auto probe = Key(1);
  EXPECT_EQ(tree->CalcItemSequenceNo(probe.data()), 0) << "no pages";
  for (uint32_t n = 2; n <= 20000; n += 2) Put(*tree, n);
  ASSERT_LE(PageCount(*tree), 1000);
  const std::pair<uint32_t, int32_t> cases[] = {{2, 1}, {1, 1}, {3, 1}, {4, 2}, {5, 2}, {1000, 500},
                                                {20000, 10000}, {30000, 10000}};
  for (const auto& [n, seq] : cases) {
    probe = Key(n);
    EXPECT_EQ(tree->CalcItemSequenceNo(probe.data()), seq) << n;
  }
}

TEST_F(BTreeTest, SequenceNumbersAreEstimatedAboveAThousandPages) {
  auto tree = MakeTree(6, 512);  // order 10: many pages for few keys
  for (uint32_t n = 1; n <= 20000; ++n) Put(*tree, n);
  const int32_t pages = PageCount(*tree);
  ASSERT_GT(pages, 1000);
  const auto first = Key(0);
  EXPECT_EQ(tree->CalcItemSequenceNo(first.data()), 1);
  // The estimate grows with the root position and is pages * 1.5 * n * r / m + 1.
  auto root = FStorage->ReadPage(1);
  const int m = root->ReadInt16(4);
  std::vector<uint8_t> sep(kKey);
  root->CopyTo(6 + 4, sep.data(), 0, kKey);
  const double expected = pages * 1.5 * tree->Order() * 1 / m;
  EXPECT_EQ(tree->CalcItemSequenceNo(sep.data()), static_cast<int32_t>(std::nearbyint(expected)) + 1);
}

// Deleted pages go on the free list from version 3 on and are taken again;
// versions 1 and 2 keep no list and only append.
TEST_F(BTreeTest, FreedPagesAreReusedFromVersion3On) {
  for (uint16_t version : {1, 2, 3, 4, 6}) {
    auto tree = MakeTree(version, 512);
    for (uint32_t n = 1; n <= 3000; ++n) Put(*tree, n);
    for (uint32_t n = 1; n <= 2500; ++n) {
      const auto k = Key(n);
      ASSERT_TRUE(tree->Delete(k.data()));
    }
    const int32_t before = PageCount(*tree);
    for (uint32_t n = 5001; n <= 7500; ++n) Put(*tree, n);
    const int32_t after = PageCount(*tree);
    if (version >= 3) {
      EXPECT_EQ(after, before) << "version " << version << " takes freed pages first";
    } else {
      EXPECT_GT(after, before + 100) << "version " << version << " only appends";
    }
    int32_t count = 0, wrong = 0;
    tree->Check(count, wrong);
    EXPECT_EQ(count, 3000);
    EXPECT_EQ(wrong, 0);
    tree.reset();
    FStorage.reset();
  }
}

TEST_F(BTreeTest, AFreedPageLinksThePreviousHead) {
  auto tree = MakeTree(6);
  for (uint32_t n = 1; n <= 171; ++n) Put(*tree, n);
  const int32_t left = PageP0(1);
  const int32_t right = FStorage->ReadPage(1)->ReadInt32(6);
  const auto k = Key(1);
  ASSERT_TRUE(tree->Delete(k.data()));
  // 84 + 85 keys and the separator merge into the left leaf and free the right one; the empty
  // root then takes the left leaf's keys and frees it too. Each freed page
  // has no items and p0 = minus the previous head.
  EXPECT_EQ(tree->GetHeight(), 1);
  EXPECT_EQ(PageItems(1), 170) << "84 + the separator + 85";
  EXPECT_EQ(HeaderField(*tree, 0, 18), left);
  EXPECT_EQ(PageItems(left), 0);
  EXPECT_EQ(PageP0(left), -right);
  EXPECT_EQ(PageItems(right), 0);
  EXPECT_EQ(PageP0(right), 0);
  // The next split takes the head first.
  for (uint32_t n = 172; n <= 173; ++n) Put(*tree, n);
  EXPECT_EQ(HeaderField(*tree, 0, 18), 0);
  EXPECT_EQ(PageCount(*tree), 3);
}

TEST_F(BTreeTest, ContentSurvivesFlushAndReopen) {
  auto tree = MakeTree(6);
  for (uint32_t n = 1; n <= 1000; ++n) Put(*tree, n * 7 % 1009);
  tree = Reopen(std::move(tree));
  auto walk = Walk(*tree);
  ASSERT_EQ(walk.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(walk.begin(), walk.end()));
}

// One step of a tree workload: insert (with its expected answer) or delete.
struct TTreeStep {
  bool Delete = false;
  uint32_t N = 0;
};

// Ascending runs into gaps of an existing tree (within leaves, at their ends,
// across splits), equal keys, keys out of order and deletions in between.
std::vector<TTreeStep> SequentialWorkload() {
  std::vector<TTreeStep> steps;
  for (uint32_t n = 1; n <= 3000; ++n) steps.push_back({false, n * 10});
  for (uint32_t w = 0; w < 300; ++w)
    for (uint32_t j = 1; j <= 9; j += (w % 3) + 1) steps.push_back({false, w * 100 + j});
  for (uint32_t n = 0; n < 3000; n += 37) steps.push_back({false, n * 10});
  for (uint32_t n = 29990; n > 29000; n -= 7) steps.push_back({false, n + 3});
  for (uint32_t n = 500; n < 900; ++n) {
    steps.push_back({n % 50 == 0, n * 10});
    steps.push_back({false, n * 10 + 5});
  }
  for (uint32_t n = 40000; n < 46000; ++n) steps.push_back({false, n});
  return steps;
}

// Page images of page 0 .. the page count of the tree, after a flush.
std::vector<std::vector<uint8_t>> PageImages(TQvlClientStorage& storage, TQvlBTree& tree, int32_t pages) {
  tree.Flush();
  std::vector<std::vector<uint8_t>> images;
  for (int32_t page = 0; page <= pages; ++page) {
    std::vector<uint8_t> bytes(static_cast<size_t>(tree.GetPageSize()));
    storage.ReadPage(page)->CopyTo(0, bytes.data(), 0, static_cast<int32_t>(bytes.size()));
    images.push_back(std::move(bytes));
  }
  return images;
}

TEST_F(BTreeTest, SequentialInsertsGiveTheSamePagesAndAnswersAsSearchedOnes) {
  const auto steps = SequentialWorkload();
  std::vector<bool> plainAnswers;
  std::vector<std::vector<uint8_t>> plainPages;
  for (const bool sequential : {false, true}) {
    auto tree = MakeTree(6, 1024);
    if (sequential) tree->BeginSequentialInserts();
    std::vector<bool> answers;
    for (const TTreeStep& step : steps) {
      const auto k = Key(step.N);
      if (step.Delete)
        answers.push_back(tree->Delete(k.data()));
      else
        answers.push_back(tree->Insert(k.data(), static_cast<uint16_t>(k.size())));
      if (step.N % 97 == 0) {
        std::vector<uint8_t> found(kKey);
        tree->Find(k.data(), found.data(), kKey);
      }
    }
    if (sequential) tree->EndSequentialInserts();
    int32_t items = 0;
    int32_t wrong = 0;
    tree->Check(items, wrong);
    EXPECT_EQ(wrong, 0);
    const int32_t pages = PageCount(*tree);
    auto images = PageImages(*FStorage, *tree, pages);
    if (!sequential) {
      plainAnswers = answers;
      plainPages = std::move(images);
      EXPECT_GT(pages, 100);
      continue;
    }
    EXPECT_EQ(answers, plainAnswers);
    ASSERT_EQ(images.size(), plainPages.size());
    for (size_t page = 0; page < images.size(); ++page) EXPECT_EQ(images[page], plainPages[page]) << page;
  }
}

TEST_F(BTreeTest, AVersion3FileOpensAsVersion1AndKeepsItsItems) {
  auto tree = MakeTree(3);
  for (uint32_t n = 1; n <= 500; ++n) Put(*tree, n);
  tree = Reopen(std::move(tree), 1);
  EXPECT_EQ(tree->GetVersion(), 1);
  EXPECT_EQ(Walk(*tree).size(), 500u);
}

TEST_F(BTreeTest, ClearEmptiesTheTreeAndFlushShrinksTheFile) {
  auto tree = MakeTree(6);
  for (uint32_t n = 1; n <= 3000; ++n) Put(*tree, n);
  tree->Flush();
  EXPECT_GT(FStorage->GetSize(), 8192);
  tree->Clear();
  EXPECT_EQ(tree->GetHeight(), 0);
  tree->Flush();
  EXPECT_EQ(FStorage->GetSize(), 8192);
  std::vector<uint8_t> out(kKey);
  EXPECT_EQ(tree->FindFirst(out.data(), kKey), 1);
  Put(*tree, 1);
  EXPECT_EQ(Walk(*tree), std::vector<uint32_t>{1});
}

TEST_F(BTreeTest, UndoDropsUnflushedChanges) {
  auto tree = MakeTree(6);
  for (uint32_t n = 1; n <= 100; ++n) Put(*tree, n);
  tree->Flush();
  for (uint32_t n = 101; n <= 600; ++n) Put(*tree, n);
  tree->Undo();
  EXPECT_EQ(Walk(*tree).size(), 100u);
  int32_t count = 0, wrong = 0;
  tree->Check(count, wrong);
  EXPECT_EQ(count, 100);
}

TEST_F(BTreeTest, UserDataFollowsTheHeader) {
  auto tree = MakeTree(6);
  const uint8_t data[] = {1, 2, 3, 4};
  tree->WriteUserData(3, data, 4);
  uint8_t back[4] = {};
  tree->ReadUserData(3, back, 4);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(data, data + 4));
  EXPECT_EQ(FStorage->ReadPage(0)->ReadInt8(6 + 24 + 3), 1);
}

TEST_F(BTreeTest, TooLargeItemsAndTooSmallBuffersAreRefused) {
  auto tree = MakeTree(6);
  const std::vector<uint8_t> big(kKey + 1, 1);
  try {
    tree->Insert(big.data(), static_cast<uint16_t>(big.size()));
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 11);
    EXPECT_EQ(StringToUtf8(e.Message()), "Index data too large: tree.qvli");
  }
  Put(*tree, 1);
  std::vector<uint8_t> out(kKey);
  try {
    tree->FindFirst(out.data(), kKey - 1);
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 91);
  }
  // A short item is completed with zero bytes.
  const uint8_t shortKey[] = {0, 0, 0, 2};
  ASSERT_TRUE(tree->Insert(shortKey, 4));
  EXPECT_EQ(Walk(*tree), (std::vector<uint32_t>{1, 2}));
}

TEST_F(BTreeTest, ThePageLimitOfVersion1IsReportedAndLeavesTheTreeWhole) {
  auto tree = MakeTree(1, 256, 120);  // order 1: one or two keys a page
  ASSERT_EQ(tree->Order(), 1);
  uint32_t n = 0;
  try {
    for (n = 1; n < 100000; ++n) Put(*tree, n);
    FAIL() << "no limit";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 171);
    EXPECT_EQ(StringToUtf8(e.Message()), "The maximimum capacity for \"tree.qvli\" is reached");
  }
  EXPECT_LE(PageCount(*tree), 32766);
  int32_t count = 0, wrong = 0;
  tree->Check(count, wrong);
  EXPECT_EQ(count, static_cast<int32_t>(n - 1));
  EXPECT_EQ(wrong, 0);
}

// Header values beyond their bounds are refused on open (EQvlEngine 134).
TEST_F(BTreeTest, OpenRefusesHeaderValuesOutOfBounds) {
  auto tree = MakeTree(6);
  for (uint32_t n = 1; n <= 400; ++n) Put(*tree, n);
  tree->Flush();
  tree.reset();
  FStorage.reset();
  const auto good = ReadFile(u"tree.qvli");
  struct Case {
    const char* what;
    int32_t offset, width;
    int64_t value;
  };
  const Case cases[] = {
      {"page size 0", 6, 4, 0},          {"page size not a tile divisor", 6, 4, 3000},
      {"page size huge", 6, 4, 1 << 30}, {"key size 0", 10, 2, 0},
      {"item size", 12, 2, 30},          {"height beyond 30", 14, 2, 31},
      {"height negative", 14, 2, -1},    {"page count negative", 16, 4, -5},
      {"height above pages", 16, 4, 1},  {"order", 20, 2, 84},
      {"capacity", 22, 2, 171},          {"free head beyond pages", 24, 4, 1000},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    for (int i = 0; i < c.width; ++i) bytes[static_cast<size_t>(c.offset + i)] = static_cast<uint8_t>(c.value >> (8 * i));
    WriteFile(u"tree.qvli", bytes);
    auto storage = OpenStorage(u"tree.qvli");
    TQvlBTree damaged(*storage, 6, 6, FixedLess);
    try {
      damaged.Open(&FKeySize);
      damaged.GetHeight();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EQvlEngine& e) {
      EXPECT_EQ(e.Code(), 134) << c.what;
    }
    EXPECT_FALSE(damaged.IsOpen() && damaged.GetOffset() == 0) << c.what;
  }
}

TEST_F(BTreeTest, AFileShorterThanTheHeaderSaysSetsTreeError2) {
  auto tree = MakeTree(6);
  for (uint32_t n = 1; n <= 2000; ++n) Put(*tree, n);
  tree->Flush();
  tree.reset();
  FStorage.reset();
  auto bytes = ReadFile(u"tree.qvli");
  bytes.resize(3 * 8192);
  WriteFile(u"tree.qvli", bytes);
  FStorage = OpenStorage(u"tree.qvli");
  TQvlBTree shortTree(*FStorage, 6, 6, FixedLess);
  shortTree.Open(&FKeySize);
  EXPECT_EQ(shortTree.TreeError(), 2);
  int32_t count = 0, wrong = 0;
  try {
    shortTree.Check(count, wrong);
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 95);
    EXPECT_EQ(StringToUtf8(e.Message()), "Index \"tree.qvli\" is corrupt and must be deleted");
  }
}

TEST_F(BTreeTest, DamagedPagesGiveTheCorruptIndexError) {
  auto tree = MakeTree(6);
  for (uint32_t n = 1; n <= 600; ++n) Put(*tree, n);
  tree->Flush();
  const int32_t leaf = PageP0(1);
  tree.reset();
  FStorage.reset();
  const auto good = ReadFile(u"tree.qvli");
  struct Case {
    const char* what;
    int64_t offset;
    int32_t value;
  };
  const Case cases[] = {
      {"item count above the capacity", int64_t{leaf} * 4096 + 4, 171},
      {"negative item count", int64_t{leaf} * 4096 + 4, -1},
      {"child beyond the file", 4096 + 0, 5000},
      {"child in a leaf", int64_t{leaf} * 4096 + 0, 2},
      {"child pointing at the root (a cycle)", 4096 + 0, 1},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    const int width = c.offset % 4096 == 4 ? 2 : 4;
    for (int i = 0; i < width; ++i) bytes[static_cast<size_t>(c.offset + i)] = static_cast<uint8_t>(c.value >> (8 * i));
    WriteFile(u"tree.qvli", bytes);
    FStorage = OpenStorage(u"tree.qvli");
    TQvlBTree damaged(*FStorage, 6, 6, FixedLess);
    damaged.Open(&FKeySize);
    int codes = 0;
    std::vector<uint8_t> out(kKey);
    const auto probe = Key(0);
    const auto run = [&](auto op) {
      try {
        op();
      } catch (const EQvlEngine& e) {
        EXPECT_EQ(e.Code(), 95) << c.what;
        ++codes;
      }
    };
    run([&] { damaged.FindFirst(out.data(), kKey); });
    run([&] { damaged.Find(probe.data(), out.data(), kKey); });
    run([&] {
      int32_t count = 0, wrong = 0;
      damaged.Check(count, wrong);
    });
    EXPECT_GT(codes, 0) << c.what;
    damaged.Close();
    FStorage.reset();
  }
}

// The OS file system with switchable read and write failures.
class TFailingFileSystem : public TmkOSFileSystem {
 public:
  int32_t FileRead(int32_t handle, int64_t pos, void* data, int32_t count) override {
    return FailReads ? -1 : TmkOSFileSystem::FileRead(handle, pos, data, count);
  }
  // Scattered reads go through FileRead one buffer at a time.
  int32_t FileReadScattered(int32_t handle, int64_t pos, std::span<const TmkReadBuffer> buffers) override {
    return TmkFileSystem::FileReadScattered(handle, pos, buffers);
  }
  // Gathered writes go through FileWrite one buffer at a time, so every
  // page write is seen here.
  bool FileWriteGathered(int32_t handle, int64_t pos, std::span<const TmkWriteBuffer> buffers) override {
    return TmkFileSystem::FileWriteGathered(handle, pos, buffers);
  }
  int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) override {
    return FailWrites ? -1 : TmkOSFileSystem::FileWrite(handle, pos, data, count);
  }
  bool FailReads = false;
  bool FailWrites = false;
};

// Pages that cannot be read or written are reported as the tree's own
// errors: the exception texts of each operation, TreeError 2 and 3.
TEST_F(BTreeTest, ReadAndWriteFailuresGiveTheTreesErrors) {
  TFailingFileSystem fs;
  fs.SetBaseDirectory(FDir);
  TQvlClientStorage storage(FPm, &fs, 1, nullptr);
  storage.SetName(u"failing.qvli");
  storage.SetPageSize(4096);
  storage.NewStorage();
  TQvlBTree tree(storage, 6, 6, FixedLess);
  tree.SetItemSize(kKey);
  tree.New(4096, &FKeySize);
  for (uint32_t n = 1; n <= 2000; ++n) Put(tree, n);
  tree.Flush();
  tree.Update();  // nothing cached any more
  ASSERT_EQ(tree.GetHeight(), 2);  // reads the tile of pages 0 and 1 (the root) again
  fs.FailReads = true;
  const auto k = Key(7);
  std::vector<uint8_t> out(kKey);
  const auto text = [](auto op) {
    try {
      op();
    } catch (const platform::rtl::Exception& e) {
      return StringToUtf8(e.Message());
    }
    return std::string("no error");
  };
  EXPECT_EQ(text([&] { tree.FindFirst(out.data(), kKey); }), "FindFirst");
  EXPECT_EQ(text([&] { tree.FindLast(out.data(), kKey); }), "FindLast");
  EXPECT_EQ(text([&] { tree.FindNext(k.data(), out.data(), kKey); }), "FindNext");
  EXPECT_EQ(text([&] { tree.FindPrev(k.data(), out.data(), kKey); }), "FindPrev");
  EXPECT_EQ(text([&] { tree.Insert(k.data(), kKey); }), "BTree error while searching start node for insertion");
  EXPECT_EQ(text([&] { tree.Delete(k.data()); }), "Cannot delete from index \"failing.qvli\"");
  EXPECT_EQ(tree.Find(k.data(), out.data(), kKey), -1);
  EXPECT_EQ(tree.TreeError(), 2);
  fs.FailReads = false;
  EXPECT_EQ(tree.Find(k.data(), out.data(), kKey), 0);
  EXPECT_EQ(tree.TreeError(), 0);
  const auto more = Key(5000);
  ASSERT_TRUE(tree.Insert(more.data(), kKey));
  fs.FailWrites = true;
  EXPECT_THROW(tree.Flush(), EQvlPageManager);
  EXPECT_EQ(tree.TreeError(), 3);
  fs.FailWrites = false;
  tree.Flush();
  EXPECT_EQ(tree.TreeError(), 0);
  tree.Close();
}

}  // namespace
}  // namespace engine::tree_test
