// Tests of the page B-tree's batched sorted insertion (runs placed into one
// leaf with one move, searches that restart below the root after a miss)
// and of the inline order of keys made of two signed Int32 fields.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "TreeTestSupport.h"
#include "engine/storage/index/QvlBTree.h"

namespace engine::tree_test {
namespace {
namespace btree_run {

// 12-byte keys: Int32 second field at 0, Int32 first field at 4, 4 bytes
// of payload that take no part in the order.
constexpr uint16_t kRunKey = 12;
constexpr int32_t kPageSize = 512;

struct TRunKey {
  int32_t First;
  int32_t Second;
};

std::vector<uint8_t> RunKey(const TRunKey& K) {
  std::vector<uint8_t> k(kRunKey, 0);
  TmkMemory::WriteInt32(k.data(), 0, K.Second);
  TmkMemory::WriteInt32(k.data(), 4, K.First);
  TmkMemory::WriteInt32(k.data(), 8, K.First ^ K.Second);
  return k;
}

bool PairLessThrough(const void* X, const void* Y, void*, TVglOptions, void*) {
  const int32_t x1 = TmkMemory::ReadInt32(X, 4);
  const int32_t y1 = TmkMemory::ReadInt32(Y, 4);
  if (x1 != y1) return x1 < y1;
  return TmkMemory::ReadInt32(X, 0) < TmkMemory::ReadInt32(Y, 0);
}

// Rounds of ascending keys per group (groups of both signs, the second
// field growing round by round, as entries of a word arrive merge after
// merge), with keys already stored, a key twice in a row and keys out of
// order mixed in; every step also names whether a deletion or a search
// comes before it.
struct TRunStep {
  TRunKey Key;
  bool DeleteBefore = false;
  bool FindBefore = false;
};

std::vector<std::vector<TRunStep>> RunRounds() {
  std::vector<std::vector<TRunStep>> rounds;
  std::mt19937 rng(11);
  for (int32_t round = 0; round < 30; ++round) {
    std::vector<TRunStep> steps;
    for (int32_t group = -40; group < 80; group += 1 + static_cast<int32_t>(rng() % 3)) {
      const int32_t n = 1 + static_cast<int32_t>(rng() % 9);
      for (int32_t i = 0; i < n; ++i) steps.push_back({{group, round * 20 + i}});
      if (rng() % 7 == 0) steps.push_back({{group, round * 20 + n - 1}});
      if (round > 0 && rng() % 5 == 0) steps.push_back({{group, (round - 1) * 20}});
      if (rng() % 11 == 0) steps.push_back({{group, -1 - round}});
    }
    for (size_t i = 0; i < steps.size(); i += 37) steps[i].DeleteBefore = true;
    for (size_t i = 5; i < steps.size(); i += 23) steps[i].FindBefore = true;
    rounds.push_back(std::move(steps));
  }
  return rounds;
}

class BTreeRunTest : public TreeStorageTest {
 protected:
  std::unique_ptr<TQvlBTree> MakeTree(const String& Name, bool Share) {
    FStorages.push_back(NewStorage(Name, kPageSize));
    auto tree = std::make_unique<TQvlBTree>(*FStorages.back(), 6, 6, PairLessThrough);
    tree->SetItemSize(kRunKey);
    tree->New(kPageSize, nullptr);
    tree->SetShareWithNeighbours(Share);
    return tree;
  }

  std::vector<std::vector<uint8_t>> PageImages(TQvlBTree& Tree) {
    Tree.Flush();
    TQvlClientStorage& storage = *FStorages.back();
    std::vector<std::vector<uint8_t>> images;
    for (int32_t page = 0; page < storage.GetPageCount(); ++page) {
      std::vector<uint8_t> bytes(static_cast<size_t>(kPageSize));
      storage.ReadPage(page)->CopyTo(0, bytes.data(), 0, kPageSize);
      images.push_back(std::move(bytes));
    }
    return images;
  }

  // The step before a key: a deletion of a stored key or a search.
  static void Before(TQvlBTree& Tree, const TRunStep& Step, std::vector<bool>& Answers) {
    if (Step.DeleteBefore) {
      const auto k = RunKey({Step.Key.First, Step.Key.Second - 3});
      Answers.push_back(Tree.Delete(k.data()));
    }
    if (Step.FindBefore) {
      const auto k = RunKey({Step.Key.First + 1, 0});
      std::vector<uint8_t> found(kRunKey);
      Answers.push_back(Tree.Find(k.data(), found.data(), kRunKey) == kQvlTreeFound);
    }
  }

  std::vector<std::unique_ptr<TQvlClientStorage>> FStorages;
};

// Runs handed to InsertRun (the inline order on, sequential inserts on)
// leave the same pages and answers as one plain Insert per key through the
// comparison function; runs stop before deletions and searches.
TEST_F(BTreeRunTest, RunsGiveTheSamePagesAndAnswersAsOneInsertPerKey) {
  const auto rounds = RunRounds();
  for (const bool share : {false, true}) {
    auto plain = MakeTree(u"plain" + platform::rtl::IntToStr(share) + u".qvli", share);
    std::vector<bool> plainAnswers;
    for (const auto& steps : rounds) {
      for (const TRunStep& step : steps) {
        Before(*plain, step, plainAnswers);
        const auto k = RunKey(step.Key);
        plainAnswers.push_back(plain->Insert(k.data(), kRunKey));
      }
    }
    const auto plainPages = PageImages(*plain);
    EXPECT_GE(plain->GetHeight(), 3);

    auto runs = MakeTree(u"runs" + platform::rtl::IntToStr(share) + u".qvli", share);
    runs->SetInt32PairOrder(4, 0);
    std::vector<bool> runAnswers;
    int longest = 0;
    for (const auto& steps : rounds) {
      runs->BeginSequentialInserts();
      for (size_t i = 0; i < steps.size();) {
        Before(*runs, steps[i], runAnswers);
        size_t end = i + 1;
        while (end < steps.size() && !steps[end].DeleteBefore && !steps[end].FindBefore) ++end;
        std::vector<uint8_t> keys;
        for (size_t j = i; j < end; ++j) {
          const auto k = RunKey(steps[j].Key);
          keys.insert(keys.end(), k.begin(), k.end());
        }
        for (size_t at = 0; at < end - i;) {
          const int done = runs->InsertRun(keys.data() + at * kRunKey, static_cast<int>(end - i - at), kRunKey);
          longest = std::max(longest, done);
          for (int d = 0; d < done; ++d) runAnswers.push_back(true);
          if (done == 0) runAnswers.push_back(false);
          at += done == 0 ? 1 : static_cast<size_t>(done);
        }
        i = end;
      }
      runs->EndSequentialInserts();
    }
    EXPECT_GT(longest, 3);
    EXPECT_EQ(runAnswers, plainAnswers);
    int32_t items = 0;
    int32_t wrong = 0;
    runs->Check(items, wrong);
    EXPECT_EQ(wrong, 0);
    const auto runPages = PageImages(*runs);
    ASSERT_EQ(runPages.size(), plainPages.size());
    for (size_t page = 0; page < runPages.size(); ++page) EXPECT_EQ(runPages[page], plainPages[page]) << page;
  }
}

// A run of a single key, an empty run and a first key already stored.
TEST_F(BTreeRunTest, ShortRunsAndAStoredFirstKey) {
  auto tree = MakeTree(u"short.qvli", false);
  tree->SetInt32PairOrder(4, 0);
  tree->BeginSequentialInserts();
  const auto a = RunKey({1, 1});
  EXPECT_EQ(tree->InsertRun(a.data(), 0, kRunKey), 0);
  EXPECT_EQ(tree->InsertRun(a.data(), 1, kRunKey), 1);
  std::vector<uint8_t> keys = RunKey({1, 1});
  for (const int32_t n : {2, 3}) {
    const auto k = RunKey({1, n});
    keys.insert(keys.end(), k.begin(), k.end());
  }
  EXPECT_EQ(tree->InsertRun(keys.data(), 3, kRunKey), 0);
  EXPECT_EQ(tree->InsertRun(keys.data() + kRunKey, 2, kRunKey), 2);
  tree->EndSequentialInserts();
  int32_t items = 0;
  int32_t wrong = 0;
  tree->Check(items, wrong);
  EXPECT_EQ(items, 3);
  EXPECT_EQ(wrong, 0);
}

// Keys too short to hold both fields keep the comparison function: here it
// orders 6-byte keys from the largest down, which the two-field order read
// past the key's end would not.
bool DescendingLess(const void* X, const void* Y, void*, TVglOptions, void*) { return std::memcmp(X, Y, 6) > 0; }

TEST_F(BTreeRunTest, KeysTooShortForBothFieldsKeepTheComparisonFunction) {
  FStorages.push_back(NewStorage(u"short6.qvli", kPageSize));
  TQvlBTree tree(*FStorages.back(), 6, 6, DescendingLess);
  tree.SetItemSize(6);
  tree.SetInt32PairOrder(0, 4);
  tree.New(kPageSize, nullptr);
  for (uint8_t n = 1; n <= 200; ++n) {
    const std::vector<uint8_t> k = {n, 0, 0, 0, 0, static_cast<uint8_t>(200 - n)};
    ASSERT_TRUE(tree.Insert(k.data(), 6)) << int{n};
  }
  std::vector<uint8_t> first(6);
  ASSERT_EQ(tree.FindFirst(first.data(), 6), kQvlTreeFound);
  EXPECT_EQ(first[0], 200);
  int32_t items = 0;
  int32_t wrong = 0;
  tree.Check(items, wrong);
  EXPECT_EQ(items, 200);
  EXPECT_EQ(wrong, 0);
}

// An Int32 key order that reaches past the key keeps the comparison
// function too (searches by the order would read beyond the key and ascend).
TEST_F(BTreeRunTest, AnInt32KeyOrderPastTheKeyKeepsTheComparisonFunction) {
  FStorages.push_back(NewStorage(u"order6.qvli", kPageSize));
  TQvlBTree tree(*FStorages.back(), 6, 6, DescendingLess);
  tree.SetItemSize(6);
  tree.New(kPageSize, nullptr);
  for (uint8_t n = 1; n <= 200; ++n) {
    const std::vector<uint8_t> k = {n, 0, 0, 0, 0, static_cast<uint8_t>(200 - n)};
    ASSERT_TRUE(tree.Insert(k.data(), 6)) << int{n};
  }
  TQvlInt32KeyOrder order;
  order.Count = 1;
  order.Levels[0].At = 4;
  order.Size = 8;
  tree.SetInt32KeyOrder(&order);
  std::vector<uint8_t> found(6);
  ASSERT_EQ(tree.FindFirst(found.data(), 6), kQvlTreeFound);
  EXPECT_EQ(found[0], 200);
  const std::vector<uint8_t> probe = {150, 0, 0, 0, 0, 50};
  ASSERT_EQ(tree.Find(probe.data(), found.data(), 6), kQvlTreeFound);
  EXPECT_EQ(found, probe);
  tree.SetInt32KeyOrder(nullptr);
  int32_t items = 0;
  int32_t wrong = 0;
  tree.Check(items, wrong);
  EXPECT_EQ(items, 200);
  EXPECT_EQ(wrong, 0);
}

// A run merges past the keys stored between its keys in one leaf; a key
// equal to a stored one ends the run just before it.
TEST_F(BTreeRunTest, RunsMergePastStoredKeysAndStopAtAnEqualOne) {
  auto tree = MakeTree(u"merge.qvli", false);
  tree->SetInt32PairOrder(4, 0);
  const auto keysOf = [](std::initializer_list<int32_t> Seconds) {
    std::vector<uint8_t> keys;
    for (const int32_t n : Seconds) {
      const auto k = RunKey({1, n});
      keys.insert(keys.end(), k.begin(), k.end());
    }
    return keys;
  };
  for (const int32_t n : {10, 20, 30, 40}) {
    const auto k = RunKey({1, n});
    ASSERT_TRUE(tree->Insert(k.data(), kRunKey));
  }
  tree->BeginSequentialInserts();
  const auto spread = keysOf({5, 15, 25, 35, 45});
  EXPECT_EQ(tree->InsertRun(spread.data(), 5, kRunKey), 5);
  const auto stopped = keysOf({12, 20, 22});
  EXPECT_EQ(tree->InsertRun(stopped.data(), 3, kRunKey), 1);
  EXPECT_EQ(tree->InsertRun(stopped.data() + kRunKey, 2, kRunKey), 0);
  EXPECT_EQ(tree->InsertRun(stopped.data() + 2 * kRunKey, 1, kRunKey), 1);
  tree->EndSequentialInserts();

  std::vector<int32_t> stored;
  std::vector<uint8_t> key(kRunKey);
  for (int16_t res = tree->FindFirst(key.data(), kRunKey); res == kQvlTreeFound;
       res = tree->FindNext(key.data(), key.data(), kRunKey)) {
    stored.push_back(TmkMemory::ReadInt32(key.data(), 0));
    EXPECT_EQ(TmkMemory::ReadInt32(key.data(), 8), 1 ^ stored.back());
  }
  EXPECT_EQ(stored, (std::vector<int32_t>{5, 10, 12, 15, 20, 22, 25, 30, 35, 40, 45}));
}

// A search by an inline Int32 order gives what Find gives through the
// comparison function (key, answer and the step after it) for probes on,
// between, before and after the stored keys: one level ascending or
// descending (searched in place), two levels (searched as Find), an empty
// tree, and a key order that reaches past the key.
TEST_F(BTreeRunTest, SearchesByAnInt32OrderAnswerAsFind) {
  struct TCase {
    const char16_t* Name;
    int Levels;
    bool Descending;
    uint16_t OrderSize;
  };
  const TCase cases[] = {
      {u"find1.qvli", 1, false, 8}, {u"find2.qvli", 1, true, 8}, {u"find3.qvli", 2, false, 12},
      {u"find4.qvli", 1, false, 16}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Levels * 10 + (c.Descending ? 1 : 0) + c.OrderSize * 100);
    const TVglFun less = [c](const void* X, const void* Y, void*, TVglOptions, void*) {
      for (int level = 0; level < c.Levels; ++level) {
        const int32_t x = TmkMemory::ReadInt32(X, 4 + 4 * level);
        const int32_t y = TmkMemory::ReadInt32(Y, 4 + 4 * level);
        if (x != y) return c.Descending ? x > y : x < y;
      }
      return TmkMemory::ReadInt32(X, 0) < TmkMemory::ReadInt32(Y, 0);
    };
    FStorages.push_back(NewStorage(c.Name, kPageSize));
    TQvlBTree tree(*FStorages.back(), 6, 6, less);
    tree.SetItemSize(kRunKey);
    tree.New(kPageSize, nullptr);
    TQvlInt32KeyOrder order;
    order.Count = c.Levels;
    for (int level = 0; level < c.Levels; ++level) {
      order.Levels[static_cast<size_t>(level)].At = static_cast<uint16_t>(4 + 4 * level);
      order.Levels[static_cast<size_t>(level)].Descending = c.Descending;
    }
    order.Size = c.OrderSize;
    const auto probe = [](int32_t First, int32_t Second, int32_t RecordNo) {
      std::vector<uint8_t> k(kRunKey, 0);
      TmkMemory::WriteInt32(k.data(), 0, RecordNo);
      TmkMemory::WriteInt32(k.data(), 4, First);
      TmkMemory::WriteInt32(k.data(), 8, Second);
      return k;
    };
    std::vector<uint8_t> byFind(kRunKey);
    std::vector<uint8_t> byOrder(kRunKey);
    const auto empty = probe(5, 0, 1);
    EXPECT_EQ(tree.FindByInt32Order(empty.data(), order, byOrder.data(), kRunKey),
              tree.Find(empty.data(), byFind.data(), kRunKey));
    std::mt19937 rng(5);
    for (int32_t n = 0; n < 600; ++n) {
      // Values -300..300 in steps of 3, each held by several records.
      const int32_t first = 3 * static_cast<int32_t>(rng() % 201) - 300;
      const auto k = probe(first, static_cast<int32_t>(rng() % 3), 1 + static_cast<int32_t>(rng() % 50));
      tree.Insert(k.data(), kRunKey);
    }
    for (int32_t first = -310; first <= 310; ++first) {
      for (const int32_t recordNo : {1, 25, std::numeric_limits<int32_t>::max()}) {
        const auto k = probe(first, first & 1, recordNo);
        const int16_t expected = tree.Find(k.data(), byFind.data(), kRunKey);
        std::vector<uint8_t> nextByFind(kRunKey);
        const int16_t expectedNext = expected == kQvlTreeFound
                                         ? tree.FindNext(byFind.data(), nextByFind.data(), kRunKey)
                                         : kQvlTreeNone;
        const int16_t answer = tree.FindByInt32Order(k.data(), order, byOrder.data(), kRunKey);
        ASSERT_EQ(answer, expected) << first << " " << recordNo;
        if (expected != kQvlTreeFound) continue;
        ASSERT_EQ(byOrder, byFind) << first << " " << recordNo;
        std::vector<uint8_t> nextByOrder(kRunKey);
        ASSERT_EQ(tree.FindNext(byOrder.data(), nextByOrder.data(), kRunKey), expectedNext);
        if (expectedNext == kQvlTreeFound) {
          EXPECT_EQ(nextByOrder, nextByFind) << first;
        }
      }
    }
    // The key order is not left set: inserting goes on through the function.
    const auto last = probe(1000, 0, 1);
    EXPECT_TRUE(tree.Insert(last.data(), kRunKey));
    int32_t items = 0;
    int32_t wrong = 0;
    tree.Check(items, wrong);
    EXPECT_EQ(wrong, 0);
  }
}

// A full leaf with room on both sides passes items to its left neighbour,
// which takes them at its end, and leaves the right one untouched (that one
// would have to move all of its items to take them at its front).
TEST_F(BTreeRunTest, AFullLeafSharesWithItsLeftNeighbourFirst) {
  auto tree = MakeTree(u"left.qvli", false);
  for (int32_t i = 0; i < 90; ++i) {
    const auto k = RunKey({1, 100 * i});
    ASSERT_TRUE(tree->Insert(k.data(), kRunKey));
  }
  ASSERT_EQ(tree->GetHeight(), 2);
  const int capacity = tree->PageCapacity();
  constexpr size_t kPtr = 4;
  constexpr size_t kItems = 6;
  const size_t item = kPtr + kRunKey;
  const auto count = [](const std::vector<uint8_t>& Page) { return TmkMemory::ReadInt16(Page.data(), 4); };
  const auto child = [&](const std::vector<uint8_t>& Page, int I) {
    return I == 0 ? TmkMemory::ReadInt32(Page.data(), 0)
                  : TmkMemory::ReadInt32(Page.data(), static_cast<int>(kItems + (I - 1) * item));
  };
  auto pages = PageImages(*tree);
  ASSERT_GE(count(pages[1]), 2);
  const int32_t left = child(pages[1], 0);
  const int32_t middle = child(pages[1], 1);
  const int32_t right = child(pages[1], 2);
  // Fill the middle leaf between its keys up to its capacity.
  const std::vector<uint8_t> middlePage = pages[static_cast<size_t>(middle)];
  const int stored = count(middlePage);
  ASSERT_LT(count(pages[static_cast<size_t>(left)]), capacity - 2);
  ASSERT_LT(count(pages[static_cast<size_t>(right)]), capacity - 2);
  const int32_t low = TmkMemory::ReadInt32(middlePage.data(), static_cast<int>(kItems + kPtr));
  for (int n = 1; stored + n <= capacity; ++n) {
    const auto k = RunKey({1, low + n});
    ASSERT_TRUE(tree->Insert(k.data(), kRunKey));
  }
  pages = PageImages(*tree);
  ASSERT_EQ(count(pages[static_cast<size_t>(middle)]), capacity);
  const std::vector<uint8_t> rightBefore = pages[static_cast<size_t>(right)];
  const int leftBefore = count(pages[static_cast<size_t>(left)]);

  tree->SetShareWithNeighbours(true);
  const auto extra = RunKey({1, low + 50});
  ASSERT_TRUE(tree->Insert(extra.data(), kRunKey));
  pages = PageImages(*tree);
  EXPECT_GT(count(pages[static_cast<size_t>(left)]), leftBefore);
  EXPECT_EQ(pages[static_cast<size_t>(right)], rightBefore);
  int32_t items = 0;
  int32_t wrong = 0;
  tree->Check(items, wrong);
  EXPECT_EQ(items, 90 + capacity - stored + 1);
  EXPECT_EQ(wrong, 0);
}

}  // namespace btree_run
}  // namespace
}  // namespace engine::tree_test
