// Handle slots: the lowest free slot is claimed first up to the capacity
// (one that ends inside a word of claim bits), a claimed slot reads empty
// until it is filled, a slot hands back only an object it owns, and the
// slots free what they still own when they go.
#include "engine/storage/base/QvlHandleSlots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace engine {
namespace {

struct TSlotItem {
  explicit TSlotItem(int& ALiving) : Living(ALiving) { ++Living; }
  ~TSlotItem() { --Living; }
  TSlotItem(const TSlotItem&) = delete;
  TSlotItem& operator=(const TSlotItem&) = delete;
  int& Living;
};

TEST(QvlHandleSlots, LowestFreeFirstAndOnlyOwnedObjectsAreHandedBack) {
  constexpr int32_t kSlots = 130;
  int living = 0;
  std::vector<std::unique_ptr<TSlotItem>> unowned;
  {
    TQvlHandleSlots<TSlotItem, kSlots> slots;
    const TmkCriticalSectionLock lock(slots.Lock);
    for (int32_t h = 1; h <= kSlots; ++h) {
      ASSERT_EQ(slots.Claim(), h);
      EXPECT_EQ(slots.Get(h), nullptr) << "claimed, not yet filled";
      EXPECT_EQ(slots.Session(h), 0);
    }
    EXPECT_EQ(slots.Claim(), 0) << "full";
    EXPECT_EQ(slots.Get(kSlots + 1), nullptr);

    // Odd handles own their object, even ones only point at it.
    for (int32_t h = 1; h <= kSlots; ++h) {
      const auto session = static_cast<int16_t>(h % 7 + 1);
      if (h % 2 == 1) {
        slots.Fill(h, std::make_unique<TSlotItem>(living), session);
      } else {
        unowned.push_back(std::make_unique<TSlotItem>(living));
        slots.FillUnowned(h, unowned.back().get(), session);
      }
      EXPECT_EQ(slots.Session(h), session);
      EXPECT_EQ(slots.Owns(h, slots.Get(h)), h % 2 == 1);
    }
    EXPECT_EQ(living, kSlots);

    // Emptied slots are claimed again lowest first.
    for (const int32_t h : {129, 70, 5}) {
      TSlotItem* object = slots.Get(h);
      const std::unique_ptr<TSlotItem> handed = slots.Empty(h);
      EXPECT_EQ(handed.get(), h % 2 == 1 ? object : nullptr) << h;
      EXPECT_EQ(slots.Get(h), nullptr);
      EXPECT_EQ(slots.Session(h), 0);
    }
    EXPECT_EQ(living, kSlots - 2);
    std::vector<int32_t> visited;
    slots.ForEachClaimed([&](int32_t h) { visited.push_back(h); });
    EXPECT_EQ(visited.size(), static_cast<size_t>(kSlots - 3));
    EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));
    EXPECT_EQ(slots.Claim(), 5);
    EXPECT_EQ(slots.Claim(), 70);
    EXPECT_EQ(slots.Claim(), 129);
    EXPECT_EQ(slots.Claim(), 0);
  }
  // The slots freed the owned objects they still held, and only those.
  EXPECT_EQ(living, static_cast<int>(unowned.size()));
}

}  // namespace
}  // namespace engine
