// The sorter: callback order, stability, reading back, nesting through
// InitSort/ExitSort and the value stack, wide strings and large items.

#include "engine/storage/base/QvlSorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace engine {
namespace {

struct Item {
  int32_t Key;
  int32_t Seq;
};

bool KeyLess(const void* x, const void* y, int32_t, void*) {
  Item a, b;
  std::memcpy(&a, x, sizeof a);
  std::memcpy(&b, y, sizeof b);
  return a.Key < b.Key;
}

std::vector<Item> Drain(TQvlSorter& sorter) {
  std::vector<Item> out;
  Item item{};
  while (sorter.FromSort(&item) == static_cast<int32_t>(sizeof item)) out.push_back(item);
  return out;
}

TEST(QvlSorter, SortsByCallbackThenEnds) {
  TQvlStack stack;
  TQvlSorter sorter(stack);
  EXPECT_EQ(sorter.SortReserve, 20000);
  sorter.InitSort();
  for (const int32_t k : {30, 10, 20}) {
    const Item item{k, 0};
    sorter.ToSort(&item, sizeof item);
  }
  sorter.SortStart(KeyLess, 0);
  EXPECT_FALSE(sorter.SortEmpty());
  Item item{};
  for (const int32_t k : {10, 20, 30}) {
    EXPECT_EQ(sorter.FromSort(&item), 8);
    EXPECT_EQ(item.Key, k);
  }
  EXPECT_TRUE(sorter.SortEmpty());
  EXPECT_FALSE(sorter.SortError);
  EXPECT_EQ(sorter.FromSort(&item), -1);
  EXPECT_TRUE(sorter.SortError);
  sorter.ToStart();
  EXPECT_EQ(sorter.FromSort(&item), 8);
  EXPECT_EQ(item.Key, 10);
  sorter.ExitSort();
}

TEST(QvlSorter, EqualItemsKeepTheirOrder) {
  TQvlStack stack;
  TQvlSorter sorter(stack);
  sorter.InitSort();
  const int32_t keys[] = {3, 1, 3, 2, 1, 3, 2, 1, 1, 3, 2, 2, 1};
  int32_t seq = 0;
  for (const int32_t k : keys) {
    const Item item{k, seq++};
    sorter.ToSort(&item, sizeof item);
  }
  sorter.SortStart(KeyLess, 0);
  const std::vector<Item> out = Drain(sorter);
  ASSERT_EQ(out.size(), std::size(keys));
  for (size_t i = 1; i < out.size(); ++i) {
    ASSERT_LE(out[i - 1].Key, out[i].Key);
    if (out[i - 1].Key == out[i].Key) {
      EXPECT_LT(out[i - 1].Seq, out[i].Seq) << i;
    }
  }
  sorter.ExitSort();
}

TEST(QvlSorter, NestedSortsKeepTheirItemsApart) {
  TQvlStack stack;
  TQvlSorter sorter(stack);
  int outerVar = 0;
  sorter.InitSort();
  sorter.InitSortVar(&outerVar);
  for (const int32_t k : {5, 4, 6}) {
    const Item item{k, 0};
    sorter.ToSort(&item, sizeof item);
  }
  sorter.SortStart(KeyLess, 0);
  Item item{};
  ASSERT_EQ(sorter.FromSort(&item), 8);
  EXPECT_EQ(item.Key, 4);

  // An inner sort in the middle of reading the outer one, also stable. The
  // outer state goes onto the value stack: list, SortVar, SortError on top.
  const TQvlStackPosition before = stack.GetStackPosition();
  sorter.InitSort();
  EXPECT_EQ(stack.StackGetTopSize(), 1);
  ASSERT_NE(stack.GetStackPosition(), nullptr);
  EXPECT_EQ(stack.GetStackPosition()->Next->Size, static_cast<int32_t>(sizeof(void*)));
  EXPECT_EQ(stack.GetStackPosition()->Next->Next->Next.get(), before);
  EXPECT_TRUE(sorter.SortEmpty());
  EXPECT_NE(sorter.SortVar, &outerVar);
  for (const int32_t k : {2, 1, 2, 1}) {
    const Item inner{k, static_cast<int32_t>(sorter.Count())};
    sorter.ToSort(&inner, sizeof inner);
  }
  sorter.SortStart(KeyLess, 0);
  const std::vector<Item> inner = Drain(sorter);
  ASSERT_EQ(inner.size(), 4u);
  EXPECT_EQ(inner[0].Seq, 1);
  EXPECT_EQ(inner[1].Seq, 3);
  EXPECT_EQ(inner[2].Seq, 0);
  EXPECT_EQ(inner[3].Seq, 2);
  EXPECT_TRUE(sorter.SortError);
  sorter.ExitSort();
  EXPECT_EQ(stack.GetStackPosition(), before);

  EXPECT_EQ(sorter.SortVar, &outerVar);
  EXPECT_FALSE(sorter.SortError);
  ASSERT_EQ(sorter.FromSort(&item), 8);
  EXPECT_EQ(item.Key, 5);
  ASSERT_EQ(sorter.FromSort(&item), 8);
  EXPECT_EQ(item.Key, 6);
  EXPECT_TRUE(sorter.SortEmpty());
  sorter.ExitSort();
}

// Values the caller pushes and pops inside a nested sort do not disturb it;
// a caller that unwinds the stack past the saved state still gets the
// enclosing sort back, and the stack is not popped below that point.
TEST(QvlSorter, NestingSurvivesTheCallersStackUse) {
  TQvlStack stack;
  TQvlSorter sorter(stack);
  const int32_t mark = 77;
  stack.Push(&mark, 4);
  const TQvlStackPosition base = stack.GetStackPosition();
  int outerVar = 0;
  sorter.InitSortVar(&outerVar);
  const Item outer{9, 0};
  sorter.ToSort(&outer, sizeof outer);

  sorter.InitSort();
  stack.PushStringW(u"caller");
  String text;
  stack.PopString(text);
  sorter.InitSort();  // two levels deep
  sorter.SortError = true;
  sorter.ExitSort();
  EXPECT_FALSE(sorter.SortError);
  sorter.ExitSort();
  EXPECT_EQ(stack.GetStackPosition(), base);
  EXPECT_EQ(sorter.SortVar, &outerVar);
  EXPECT_EQ(sorter.Count(), 1);

  sorter.InitSort();
  sorter.InitSort();
  stack.UnwindStack(base);  // an error handler throws the saved entries away
  stack.Push(&mark, 4);
  sorter.ExitSort();
  sorter.ExitSort();
  EXPECT_EQ(stack.StackGetTopSize(), 4);  // the caller's entry stays
  stack.Pop();
  EXPECT_EQ(stack.GetStackPosition(), base);
  EXPECT_EQ(sorter.SortVar, &outerVar);
  EXPECT_EQ(sorter.Count(), 1);
  sorter.ExitSort();  // no enclosing sort: clears only
  EXPECT_EQ(sorter.Count(), 0);
  EXPECT_EQ(stack.GetStackPosition(), base);
}

TEST(QvlSorter, OptionsAndSortVarReachTheCallback) {
  TQvlStack stack;
  TQvlSorter sorter(stack);
  sorter.InitSort();
  int var = 0;
  sorter.InitSortVar(&var);
  const Item a{1, 0}, b{2, 0};
  sorter.ToSort(&a, sizeof a);
  sorter.ToSort(&b, sizeof b);
  int calls = 0;
  sorter.SortStart(
      [&](const void* x, const void* y, int32_t options, void* sortVar) {
        ++calls;
        EXPECT_EQ(options, 42);
        EXPECT_EQ(sortVar, &var);
        return !KeyLess(x, y, options, sortVar) && KeyLess(y, x, options, sortVar);
      },
      42);
  EXPECT_GT(calls, 0);
  Item item{};
  sorter.FromSort(&item);
  EXPECT_EQ(item.Key, 2);
  sorter.ExitSort();
}

TEST(QvlSorter, WideStringsAndLargeItems) {
  TQvlStack stack;
  TQvlSorter sorter(stack);
  sorter.InitSort();
  sorter.WStrToSort(u"b\u00E9");
  sorter.WStrToSort(u"a");
  sorter.SortStart(
      [](const void* x, const void* y, int32_t, void*) {
        return static_cast<const uint8_t*>(x)[2] < static_cast<const uint8_t*>(y)[2];
      },
      0);
  String s;
  EXPECT_EQ(sorter.WStrFromSort(s), 4);
  EXPECT_EQ(s, u"a");
  EXPECT_EQ(sorter.WStrFromSort(s), 6);
  EXPECT_EQ(s, u"b\u00E9");
  EXPECT_EQ(sorter.WStrFromSort(s), -1);
  sorter.ClearSort();
  EXPECT_FALSE(sorter.SortError);

  // An item above 65,535 bytes keeps its full size.
  std::vector<uint8_t> big(70000, 0x5A), back(70000, 0);
  big.back() = 1;
  sorter.ToSort(big.data(), static_cast<int32_t>(big.size()));
  sorter.SortStart(KeyLess, 0);
  EXPECT_EQ(sorter.FromSort(back.data()), 70000);
  EXPECT_EQ(back, big);
  sorter.ExitSort();
}

// Items of several sizes (a switch away from one common size part-way,
// sizes that are no multiple of 4) sort stably by their first byte.
TEST(QvlSorter, MixedSizesSortStably) {
  TQvlStack stack;
  TQvlSorter sorter(stack);
  sorter.InitSort();
  struct In { uint8_t key; int32_t size; };
  const In items[] = {{3, 8}, {1, 8}, {3, 8}, {2, 5}, {1, 12}, {2, 8}, {1, 1}};
  uint8_t seq = 0;
  for (const In& in : items) {
    std::vector<uint8_t> bytes(static_cast<size_t>(in.size), 0);
    bytes[0] = in.key;
    if (in.size > 1) bytes[1] = seq;
    ++seq;
    sorter.ToSort(bytes.data(), in.size);
  }
  sorter.SortStart(
      [](const void* x, const void* y, int32_t, void*) {
        return *static_cast<const uint8_t*>(x) < *static_cast<const uint8_t*>(y);
      },
      0);
  const int32_t expectedSizes[] = {8, 12, 1, 5, 8, 8, 8};
  const uint8_t expectedKeys[] = {1, 1, 1, 2, 2, 3, 3};
  const int expectedSeq[] = {1, 4, -1, 3, 5, 0, 2};
  uint8_t dest[16];
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(sorter.FromSort(dest), expectedSizes[i]) << i;
    EXPECT_EQ(dest[0], expectedKeys[i]) << i;
    if (expectedSeq[i] >= 0) {
      EXPECT_EQ(dest[1], expectedSeq[i]) << i;
    }
  }
  EXPECT_EQ(sorter.FromSort(dest), -1);
  sorter.ExitSort();
}

TEST(QvlSorter, ManyItemsSortStably) {
  TQvlStack stack;
  TQvlSorter sorter(stack);
  sorter.InitSort();
  uint32_t x = 12345;
  for (int32_t i = 0; i < 100000; ++i) {
    x = x * 1103515245u + 12345u;
    const Item item{static_cast<int32_t>((x >> 16) % 1000), i};
    sorter.ToSort(&item, sizeof item);
  }
  sorter.SortStart(KeyLess, 0);
  const std::vector<Item> out = Drain(sorter);
  ASSERT_EQ(out.size(), 100000u);
  for (size_t i = 1; i < out.size(); ++i) {
    ASSERT_TRUE(out[i - 1].Key < out[i].Key ||
                (out[i - 1].Key == out[i].Key && out[i - 1].Seq < out[i].Seq));
  }
  sorter.ExitSort();
}


// Byte keys sort as memcmp orders them: keys sharing long beginnings (past
// many eight-byte words), of lengths around eight, runs small and large,
// and bytes of every value; each ends in its own number, so none begins
// with another.
TEST(QvlSorter, ByteKeysSortInByteOrder) {
  uint32_t seed = 7;
  const auto next = [&seed](uint32_t Below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % Below;
  };
  for (const size_t count : {size_t{0}, size_t{1}, size_t{5}, size_t{13}, size_t{300}, size_t{3000}}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> keys;
    std::vector<TQvlImageItem> items;
    const std::vector<uint8_t> stems[] = {{}, std::vector<uint8_t>(9, 0x41), std::vector<uint8_t>(300, 0x7F)};
    for (size_t n = 0; n < count; ++n) {
      std::vector<uint8_t> key = stems[next(3)];
      for (uint32_t i = next(12); i > 0; --i) key.push_back(static_cast<uint8_t>(next(2) == 0 ? next(256) : 0x41));
      for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<uint8_t>(n >> shift));
      items.push_back(TQvlImageItem{0, static_cast<uint32_t>(keys.size()), static_cast<int32_t>(key.size())});
      keys.insert(keys.end(), key.begin(), key.end());
    }
    std::vector<TQvlImageItem> expected = items;
    std::sort(expected.begin(), expected.end(), [&](const TQvlImageItem& X, const TQvlImageItem& Y) {
      return std::lexicographical_compare(keys.begin() + X.Offset, keys.begin() + X.Offset + X.Length,
                                          keys.begin() + Y.Offset, keys.begin() + Y.Offset + Y.Length);
    });
    SortByteKeys(keys.data(), items.data(), items.size());
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].Offset, expected[i].Offset) << i;
  }
}

// A shelf keeps small buffers for the next sort and lets large ones go.
TEST(QvlBufferShelf, KeepsSmallBuffersAndLetsLargeOnesGo) {
  TQvlBufferShelf<uint8_t> shelf;
  for (const size_t size : {size_t{1} << 20, TQvlBufferShelf<uint8_t>::kMaxKeptBytes, size_t{32} << 20}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> buffer;
    buffer.reserve(size);
    buffer.push_back(1);
    shelf.Give(std::move(buffer));
    const std::vector<uint8_t> taken = shelf.Take();
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(taken.capacity(), size <= (size_t{16} << 20) ? size : 0);
  }
}

// A room shelf lends the rooms given back, cleared, last first, keeps no
// more than it was made for, lets large rooms go and lends no room as
// another kind.
struct TTestRoom final : TQvlWorkRoom {
  int32_t Id = 0;
  int32_t Mark = 0;
  size_t Held = 0;
  size_t Bytes() const override { return Held; }
  void Clear() override { Mark = 0; }
};
struct TOtherRoom final : TQvlWorkRoom {
  size_t Bytes() const override { return 0; }
  void Clear() override {}
};

TEST(QvlRoomShelf, LendsClearedRoomsOfItsKindAndLetsLargeOnesGo) {
  TQvlRoomShelf shelf(2);
  const auto give = [&](int32_t Id, size_t Held) {
    auto room = std::make_unique<TTestRoom>();
    room->Id = Id;
    room->Mark = 7;
    room->Held = Held;
    shelf.Give(std::move(room));
  };
  give(1, 64);
  give(2, 64);
  give(3, 64);
  give(4, TQvlRoomShelf::kMaxKeptBytes + 1);
  EXPECT_NE(shelf.Take<TOtherRoom>(), nullptr);
  for (const int32_t id : {2, 1, 0}) {
    const auto room = shelf.Take<TTestRoom>();
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->Id, id);
    EXPECT_EQ(room->Mark, 0);
  }
}

}  // namespace
}  // namespace engine
