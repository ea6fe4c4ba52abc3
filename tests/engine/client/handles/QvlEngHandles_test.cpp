// The statement list's positions: lowest free first, positions that never
// move, a full list, and claims and releases from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/client/handles/QvlEngHandles.h"

namespace engine {
namespace {

// Counts the living items, so that a lost or doubly freed one shows.
struct TItem {
  // The counter is held by reference and is touched again by the destructor, so it has to outlive
  // every item.
  explicit TItem(int32_t AValue, std::atomic<int32_t>& ALiving) : Value(AValue), Living(ALiving) { ++Living; }
  ~TItem() { --Living; }
  // A copy would lower the counter at its end without having raised it, so copying is ruled out.
  TItem(const TItem&) = delete;
  TItem& operator=(const TItem&) = delete;
  int32_t Value;
  std::atomic<int32_t>& Living;
};

class QvlHandleListTest : public ::testing::Test {
 protected:
  std::unique_ptr<TItem> Item(int32_t Value) { return std::make_unique<TItem>(Value, Living); }
  // A member of the fixture, so that it outlives the lists that the tests keep as local variables.
  // It is atomic because items are made and freed on several threads.
  std::atomic<int32_t> Living{0};
};

TEST_F(QvlHandleListTest, TheLowestFreePositionIsTakenAndPositionsNeverMove) {
  TQvlHandleList<TItem> list;
  for (int32_t i = 1; i <= 200; ++i) ASSERT_EQ(list.Add(Item(i)), i);
  // Freed as 5, 130, 70, but handed out again as 5, 70, 130: the lowest position counts, not the
  // order of release. With the gaps filled, the next one is 201.
  EXPECT_TRUE(list.Delete(5));
  EXPECT_TRUE(list.Delete(130));
  EXPECT_TRUE(list.Delete(70));
  EXPECT_FALSE(list.Delete(70)) << "an empty position";
  EXPECT_EQ(list.Get(5), nullptr);
  EXPECT_EQ(list.Get(6)->Value, 6) << "the others stay where they are";
  EXPECT_EQ(list.Get(200)->Value, 200);
  EXPECT_EQ(list.Add(Item(-1), 7), 5);
  EXPECT_EQ(list.Add(Item(-2), 7), 70);
  EXPECT_EQ(list.Add(Item(-3), 7), 130);
  EXPECT_EQ(list.Add(Item(-4), 7), 201);
  // Take empties the position and hands the item over without freeing it.
  auto taken = list.Take(201);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->Value, -4);
  EXPECT_EQ(list.Take(201), nullptr);
  // Positions run from 1 to 65535; numbers outside that range are answered as empty.
  for (const int32_t hdl : {0, -1, 65536, 70000}) {
    EXPECT_EQ(list.Get(hdl), nullptr) << hdl;
    EXPECT_FALSE(list.Delete(hdl)) << hdl;
  }
  // 200 added, 3 deleted, 4 added and 1 taken leave 200.
  EXPECT_EQ(list.Count(), 200);
  EXPECT_EQ(list.Owner(5), 7) << "the session is kept with the handle";
  EXPECT_EQ(list.Owner(6), 0);
  EXPECT_EQ(list.Owner(201), 0) << "an emptied position keeps no session";
  EXPECT_EQ(list.DeleteOwnedBy(8), 0);
  // Owner 7 was given to 5, 70, 130 and 201; the last has been taken out already, so 3 are freed.
  EXPECT_EQ(list.DeleteOwnedBy(7), 3);
  EXPECT_EQ(list.Count(), 197);
  // The item taken out belongs to the test and still counts as living until here.
  taken.reset();
  list.Clear();
  EXPECT_EQ(Living, 0);
}

TEST_F(QvlHandleListTest, AFullListRefusesAndFreesTheNewItem) {
  {
    TQvlHandleList<TItem> list;
    for (int32_t i = 1; i <= 65535; ++i) ASSERT_EQ(list.Add(Item(i)), i);
    // A full list answers 0, which is no valid position.
    EXPECT_EQ(list.Add(Item(0)), 0);
    EXPECT_EQ(Living, 65535) << "the refused item was freed";
    EXPECT_EQ(list.Get(65535)->Value, 65535);
    EXPECT_TRUE(list.Delete(40000));
    EXPECT_EQ(list.Add(Item(1)), 40000);
    EXPECT_EQ(list.Add(Item(2)), 0);
  }
  EXPECT_EQ(Living, 0) << "the list frees what it still holds";
}

TEST_F(QvlHandleListTest, ThreadsNeverShareAPositionNorLoseAnItem) {
  TQvlHandleList<TItem> list;
  constexpr int32_t kThreads = 8;
  constexpr int32_t kRounds = 3000;
  std::atomic<int32_t> failures{0};
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int32_t r = 0; r < kRounds; ++r) {
        // Every thread and round has its own number, from 0 to 23999. The second item gets -value
        // - 1, which is negative, so no two items of the test are equal and a mixed-up position
        // shows.
        const int32_t value = t * kRounds + r;
        const int32_t a = list.Add(Item(value));
        const int32_t b = list.Add(Item(-value - 1));
        // The handles are tested first, since the later parts read through the pointers they lead
        // to.
        if (a <= 0 || b <= 0 || list.Get(a) == nullptr || list.Get(a)->Value != value ||
            list.Get(b)->Value != -value - 1) {
          ++failures;
        }
        // One release takes the lock-free path first, the other a take.
        if (!list.Delete(a)) ++failures;
        auto item = list.Take(b);
        if (!item || item->Value != -value - 1) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(Living, 0);
  // Position 1 is free again, as it was in the new list.
  EXPECT_EQ(list.Add(Item(1)), 1) << "every position was given back";
}

}  // namespace
}  // namespace engine
