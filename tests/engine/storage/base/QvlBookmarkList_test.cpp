// Bookmark lists: holes and trailing holes, capacity rules, searching,
// sorting, bit-array transfers and the side index under deletions.

#include "engine/storage/base/QvlBookmarkList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "engine/storage/base/QvlBitArray.h"
#include "platform/rtl/Exception.h"

namespace engine {
namespace {

// Reads all slots in order, holes included, so a test can compare positions as well as values; a
// hole shows up as 0.
std::vector<int32_t> Slots(const TQvlBookmarkList& list) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < list.Size(); ++i) out.push_back(list[i]);
  return out;
}

TEST(QvlBookmarkList, HolesAndTrailingHoles) {
  TQvlBookmarkList list;
  for (int32_t r : {5, 3, 9}) list.Append(r);
  // 9 sits in the last slot, so its deletion leaves no hole and Size falls along with Count.
  list.Delete(9);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Size(), 2);
  // 5 sits in slot 0 with a live entry behind it. The slot has to stay, so that 3 keeps its
  // position, and Size remains 2 while Count drops to 1.
  list.Delete(5);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Size(), 2);
  EXPECT_EQ(Slots(list), (std::vector<int32_t>{0, 3}));
  // The two searches count differently: FindSequence counts live entries before the match, Find
  // gives the raw slot. Here 3 is live entry 0 but lies in slot 1.
  EXPECT_EQ(list.FindSequence(3), 0);
  EXPECT_EQ(list.Find(3), 1);
  EXPECT_EQ(list.FindFirst(), 1);
  EXPECT_EQ(list.FindLast(), 1);
  list.Sort();
  EXPECT_EQ(Slots(list), (std::vector<int32_t>{3}));
  // The -1 values are markers. After Sort one entry is left, so WriteTo may touch out[0] and must
  // leave out[1] alone.
  int32_t out[2] = {-1, -1};
  list.WriteTo(out);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], -1);
}

TEST(QvlBookmarkList, FindRefusesNonRecordNumbers) {
  TQvlBookmarkList list;
  list.Append(1);
  list.Append(0);   // not an entry
  list.Append(-4);  // not an entry
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Size(), 1);
  EXPECT_EQ(list.Find(0), -1);
  EXPECT_EQ(list.Find(-1), -1);
  EXPECT_EQ(list.Find(2), -1);
  EXPECT_EQ(list.FindSequence(2), -1);
}

TEST(QvlBookmarkList, CapacityRules) {
  TQvlBookmarkList list(10);
  EXPECT_EQ(list.Capacity(), 1024);  // a list without capacity gets 1024
  list.SetCapacity(500);             // not above: ignored
  EXPECT_EQ(list.Capacity(), 1024);
  list.SetCapacity(3000);
  EXPECT_EQ(list.Capacity(), 3000);
  TQvlBookmarkList empty;
  EXPECT_EQ(empty.Capacity(), 0);
  empty.Append(1);
  EXPECT_EQ(empty.Capacity(), 1024);
  // Entry 1025 is the first that does not fit into 1024 slots and raises the capacity to 2048.
  for (int32_t r = 2; r <= 1025; ++r) empty.Append(r);
  EXPECT_EQ(empty.Capacity(), 2048);
  empty.Shrink();
  EXPECT_EQ(empty.Capacity(), 1025);
  // Clear drops the entries but keeps the memory, so the capacity stays at the 1025 that Shrink
  // left.
  empty.Clear();
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_EQ(empty.Size(), 0);
  EXPECT_EQ(empty.Capacity(), 1025);
}

TEST(QvlBookmarkList, NavigationOverHoles) {
  TQvlBookmarkList list;
  for (int32_t r : {4, 8, 15, 16, 23}) list.Append(r);
  list.DeleteAt(0);
  list.DeleteAt(2);
  list.DeleteAt(2);  // already a hole: ignored
  list.DeleteAt(7);  // out of range: ignored
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(Slots(list), (std::vector<int32_t>{0, 8, 0, 16, 23}));
  EXPECT_EQ(list.FindFirst(), 1);
  EXPECT_EQ(list.FindNext(1), 3);
  // Slot 4 is the last one, so nothing follows it. Start positions outside the list, such as 5 and
  // -1 below, also end in -1.
  EXPECT_EQ(list.FindNext(4), -1);
  EXPECT_EQ(list.FindPrev(3), 1);
  EXPECT_EQ(list.FindPrev(1), -1);
  EXPECT_EQ(list.FindNext(5), -1);
  EXPECT_EQ(list.FindPrev(-1), -1);
  // The live entries are 8, 16 and 23, so 23 has sequence number 2 although it lies in slot 4.
  EXPECT_EQ(list.FindSequence(23), 2);
  list.DeleteAt(4);
  list.DeleteAt(3);  // trailing holes go: size 2
  EXPECT_EQ(list.Size(), 2);
  EXPECT_EQ(list.FindLast(), 1);
}

TEST(QvlBookmarkList, FlipInsertAndRawSlots) {
  TQvlBookmarkList list;
  // Flip appends a number that is absent and deletes one that is present. The second Flip(7)
  // therefore turns slot 0 into a hole, which stays because 9 follows it.
  list.Flip(7);
  list.Flip(9);
  list.Flip(7);
  EXPECT_EQ(Slots(list), (std::vector<int32_t>{0, 9}));
  // Inserting moves the later slots up, holes included: 9 goes from slot 1 to slot 2, and Find has
  // to report the new position.
  list.InsertAt(0, 2);
  EXPECT_EQ(Slots(list), (std::vector<int32_t>{2, 0, 9}));
  EXPECT_EQ(list.Find(9), 2);
  // The list has 3 slots here. Unlike DeleteAt, which ignores a bad position, InsertAt and GetItem
  // throw.
  EXPECT_THROW(list.InsertAt(5, 1), platform::rtl::EListError);
  EXPECT_THROW(list.GetItem(3), platform::rtl::EListError);
  // Writing a record number into the hole at slot 1 makes it live, so Count rises from 2 to 3.
  list.SetItem(1, 11);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Find(11), 1);
  // Writing 0 works like a deletion: Count falls, and because the slot is the last one Size
  // shrinks too.
  list.SetItem(2, 0);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Size(), 2);
}

TEST(QvlBookmarkList, CompressKeepsOrderSortAscends) {
  TQvlBookmarkList list;
  for (int32_t r : {9, 2, 7, 2, 5}) list.Append(r);
  // Slots are now 9, 0, 7, 2, 5. Compress closes the gap, so the remaining 2 moves from slot 3 to
  // slot 2.
  list.DeleteAt(1);
  list.Compress();
  EXPECT_EQ(Slots(list), (std::vector<int32_t>{9, 7, 2, 5}));
  EXPECT_EQ(list.Find(2), 2);
  list.Sort();
  EXPECT_EQ(Slots(list), (std::vector<int32_t>{2, 5, 7, 9}));
}

TEST(QvlBookmarkList, DuplicatesFindTheFirstLiveSlot) {
  TQvlBookmarkList list;
  for (int32_t r = 1; r <= 100; ++r) list.Append(r);
  // 50 now lies in slots 49, 100 and 101. Each Delete removes the first live one, and Find must
  // then move on to the next.
  list.Append(50);
  list.Append(50);
  EXPECT_EQ(list.Find(50), 49);
  list.Delete(50);
  EXPECT_EQ(list.Find(50), 100);
  list.Delete(50);
  EXPECT_EQ(list.Find(50), 101);
  list.Delete(50);
  EXPECT_EQ(list.Find(50), -1);
  // Slot 100 stayed as a hole while slot 101 was live. The last deletion makes both trailing, so
  // they go together; the hole in slot 49 remains inside the 100 slots.
  EXPECT_EQ(list.Size(), 100);
}

TEST(QvlBookmarkList, BitArrayTransfers) {
  TQvlBitArray bits(12, false);
  for (int i : {0, 3, 11}) bits.SetBit(i);
  bits.SetBit(15);  // beyond the length: not copied
  TQvlBookmarkList list;
  // Bit i stands for record number i + 1, so bits 0, 3 and 11 become 1, 4 and 12.
  list.CopyFromBitArray(bits);
  EXPECT_EQ(Slots(list), (std::vector<int32_t>{1, 4, 12}));

  TQvlBookmarkList other;
  for (int32_t r : {12, 5, 1, 30}) other.Append(r);
  // 5 asks for bit 4, which is clear, and becomes a hole. 30 asks for bit 29, beyond the 12 bits,
  // and vanishes as a trailing hole.
  other.IntersectWithBitArray(bits);
  EXPECT_EQ(Slots(other), (std::vector<int32_t>{12, 0, 1}));
  EXPECT_EQ(other.Count(), 2);
  TQvlBookmarkList copy;
  // CopyFrom takes over the live entries in order and leaves the holes behind.
  copy.CopyFrom(other);
  EXPECT_EQ(Slots(copy), (std::vector<int32_t>{12, 1}));
}

// Random deletions, flips and appends against a plain model of slots, with
// dense record numbers, sparse ones, and dense ones that turn sparse.
class SideIndex : public ::testing::TestWithParam<int> {};

// Maps a small counter to a record number. Kind 0 is dense, kind 1 spreads the numbers out, and
// the default kind jumps from 2399 to 1999997600 at n = 2400. The largest n used is 2500, so the
// results fit into 32 bits.
int32_t RecNoOf(int kind, int32_t n) {
  switch (kind) {
    case 0: return n;
    case 1: return n * 104729;
    default: return n < 2400 ? n : 2'000'000'000 - n;
  }
}

TEST_P(SideIndex, AgreesWithAModel) {
  const int kind = GetParam();
  // The fixed seed repeats the same sequence of operations on every run, so a failing step can be
  // reproduced.
  std::mt19937 random(7);
  TQvlBookmarkList list;
  std::vector<int32_t> model;
  // Finds the first matching slot, which is what Find promises for duplicates. The numbers
  // searched for are positive, so a hole cannot match.
  auto modelFind = [&](int32_t r) {
    const auto it = std::find(model.begin(), model.end(), r);
    return it == model.end() ? -1 : static_cast<int32_t>(it - model.begin());
  };
  // With 2000 entries in place from the start, the later steps, which draw n from 1 to 2500, meet
  // both present and absent numbers.
  for (int32_t n = 1; n <= 2000; ++n) {
    list.Append(RecNoOf(kind, n));
    model.push_back(RecNoOf(kind, n));
  }
  for (int step = 0; step < 20000; ++step) {
    const int32_t r = RecNoOf(kind, static_cast<int32_t>(random() % 2500) + 1);
    switch (random() % 4) {
      case 0:
      case 1: {
        const int32_t at = modelFind(r);
        if (at >= 0) model[static_cast<size_t>(at)] = 0;
        list.Delete(r);
        break;
      }
      case 2: {
        const int32_t at = modelFind(r);
        if (at >= 0)
          model[static_cast<size_t>(at)] = 0;
        else
          model.push_back(r);
        list.Flip(r);
        break;
      }
      // Appends even when r is already present, so duplicates build up and deletions have to
      // uncover the next live slot.
      default:
        model.push_back(r);
        list.Append(r);
        break;
    }
    while (!model.empty() && model.back() == 0) model.pop_back();
    // The model has dropped its trailing zeros just before, as the list does by itself. Checking
    // after each step stops the test at the first one that disagrees.
    ASSERT_EQ(list.Find(r), modelFind(r)) << step;
  }
  ASSERT_EQ(Slots(list), model);
  EXPECT_EQ(list.Count(), std::count_if(model.begin(), model.end(), [](int32_t v) { return v > 0; }));
}

INSTANTIATE_TEST_SUITE_P(RecordNumbers, SideIndex, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace engine
