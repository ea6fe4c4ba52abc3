// Tests of the B+ tree: header and slotted-page layouts, equal items, the
// fill limits of merging, freeing pages, leaf links, the largest item, splits
// of pages with small and large items, sequence numbers and the refusals of
// damaged files.
#include "engine/storage/index/QvlBPlusTree.h"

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

// Page size handed to New by the fixture. Page n starts at byte n * 4096 of the file, and the
// tests use that both to read pages and to place damage.
constexpr int32_t kPage = 4096;

// 24-byte items: a big-endian number, then filler.
std::vector<uint8_t> Item(uint32_t n) {
  std::vector<uint8_t> item(24, 0x5A);
  // The most significant byte comes first, so memcmp order is number order: 255 is 00 00 00 FF and
  // sorts before 256, which is 00 00 01 00.
  for (int i = 0; i < 4; ++i) item[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return item;
}

uint32_t ItemNo(const uint8_t* item) {
  return (uint32_t{item[0]} << 24) | (uint32_t{item[1]} << 16) | (uint32_t{item[2]} << 8) | item[3];
}

// Compares whole items, filler included, so two items with one number and different fillers are
// different keys here.
bool Less24(const void* x, const void* y, void*, TVglOptions, void*) { return std::memcmp(x, y, 24) < 0; }

// Items ordered by their first byte only: equal items differ in the rest.
bool FirstByteLess(const void* x, const void* y, void*, TVglOptions, void*) {
  return *static_cast<const uint8_t*>(x) < *static_cast<const uint8_t*>(y);
}

// Fixture that looks at a tree from two sides: through its own methods, and through the raw pages
// of the storage beneath it. The raw side lets a test check links, slots and header fields that
// the tree's methods do not report.
class BPlusTreeTest : public TreeStorageTest {
 protected:
  // Releases the previous storage before creating the file again under the same name. The returned
  // tree works on *FStorage, so a test that gives up the storage early has to reset the tree
  // first.
  std::unique_ptr<TQvlBPlusTree> MakeTree(TVglFun less = Less24) {
    FStorage.reset();
    FStorage = NewStorage(u"bplus.qvli");
    auto tree = std::make_unique<TQvlBPlusTree>(*FStorage, 6, 6, std::move(less));
    tree->New(kPage, nullptr);
    return tree;
  }

  static void Put(TQvlBPlusTree& tree, uint32_t n) {
    const auto item = Item(n);
    // A fatal assertion in a helper leaves just the helper: the test is marked as failed, but the
    // caller's loop goes on.
    ASSERT_TRUE(tree.Insert(item.data(), 24));
  }
  static bool Remove(TQvlBPlusTree& tree, uint32_t n) {
    const auto item = Item(n);
    return tree.Delete(item.data());
  }

  // Reads a header field from page 0. The header begins at byte 6 and field is an offset within
  // it: 0 page count, 4 height (two bytes wide), 6 root, 10 free head, 14 page size, 18 item
  // count.
  int32_t Header(int32_t field, int width = 4) {
    auto page = FStorage->ReadPage(0);
    return width == 2 ? page->ReadInt16(6 + field) : page->ReadInt32(6 + field);
  }
  int32_t Root() { return Header(6); }
  // The last two bytes of a page hold its item count.
  int32_t Items(int32_t page) { return FStorage->ReadPage(page)->ReadInt16(kPage - 2); }

  // The leaves from the leftmost one by their next links, checking that each
  // names its predecessor as previous.
  std::vector<int32_t> LeafChain(int height) {
    int32_t page = Root();
    // An inner page begins with the number of its first child, so height - 1 steps lead from the
    // root to the leftmost leaf. At height 1 the root is itself the leaf and no step is taken.
    for (int level = 0; level < height - 1; ++level) page = FStorage->ReadPage(page)->ReadInt32(0);
    std::vector<int32_t> leaves;
    int32_t prev = 0;
    // Page number 0 ends the chain, since page 0 holds the header. The limit on the count stops
    // the loop if damaged links form a cycle.
    while (page != 0 && leaves.size() < 100000) {
      auto site = FStorage->ReadPage(page);
      EXPECT_EQ(site->ReadInt32(0), prev) << "previous link of " << page;
      leaves.push_back(page);
      prev = page;
      page = site->ReadInt32(4);
    }
    return leaves;
  }

  std::vector<uint32_t> Walk(TQvlBPlusTree& tree) {
    std::vector<uint32_t> out;
    std::vector<uint8_t> buf(24);
    // The buffer is search key and result at once, so each step continues from the item just
    // found. A result other than 0 ends the walk, so a failed search shows up as a list that is
    // too short. Items must be 24 bytes long.
    for (int16_t r = tree.FindFirst(buf.data(), 24); r == 0; r = tree.FindNext(buf.data(), buf.data(), 24))
      out.push_back(ItemNo(buf.data()));
    return out;
  }

  // Owned by the fixture and therefore destroyed after a tree held in a test's local variable,
  // which still refers to it.
  std::unique_ptr<TQvlClientStorage> FStorage;
};

TEST_F(BPlusTreeTest, NewWritesTheHeaderAndFlushesIt) {
  auto tree = MakeTree();
  EXPECT_EQ(tree->GetVersion(), 6);
  EXPECT_EQ(tree->GetHeaderSize(), 22);
  EXPECT_EQ(tree->GetSize(), 0);
  EXPECT_EQ(tree->CalcCapacity(), INT32_MAX);
  EXPECT_EQ(TQvlBPlusTree::CalcPageSize(6, 500, 1000000), 4096);
  // Tree and storage are given up, in this order, before the file is read from outside. The test
  // makes no Flush call of its own.
  tree.reset();
  FStorage.reset();
  const auto file = ReadFile(u"bplus.qvli");
  // Bytes 6 to 27 are compared below; a shorter file would put the iterators past its end.
  ASSERT_GE(file.size(), 28u);
  // page count 1, height 0, root 0, free head 0, page size 4096, item count 0
  const std::vector<uint8_t> expected = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0};
  // Numbers are stored low byte first: the page size 4096 is 00 10 00 00 at header offset 14,
  // which is file bytes 20 to 23.
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 6, file.begin() + 28), expected);
}

TEST_F(BPlusTreeTest, ALeafIsASlottedPage) {
  auto tree = MakeTree(FirstByteLess);
  const uint8_t a[] = {1, 2, 3, 4, 5}, b[] = {2, 9, 9}, c[] = {3, 7, 7, 7, 7, 7, 7};
  // Inserted as c, a, b, so that the order on the page has to come from the comparison and not
  // from the order of arrival.
  ASSERT_TRUE(tree->Insert(c, sizeof c));
  ASSERT_TRUE(tree->Insert(a, sizeof a));
  ASSERT_TRUE(tree->Insert(b, sizeof b));
  const int32_t leaf = Root();
  EXPECT_EQ(leaf, 1);
  EXPECT_EQ(Header(0), 2) << "page count";
  EXPECT_EQ(Header(4, 2), 1) << "height";
  EXPECT_EQ(Header(18), 3) << "item count";
  auto page = FStorage->ReadPage(leaf);
  // A leaf opens with two four-byte links, previous and next, so its items start at byte 8. Both
  // are 0 because there is no other leaf.
  EXPECT_EQ(page->ReadInt32(0), 0);
  EXPECT_EQ(page->ReadInt32(4), 0);
  EXPECT_EQ(page->ReadInt16(kPage - 2), 3);
  // Slots grow downwards from the count. The slot at kPage - 2 - 2 * i is where item i - 1 ends
  // and item i starts: 13, 16 and 23 for lengths 5, 3 and 7. The first item needs no slot for its
  // start, and the last slot marks the end of the used bytes.
  EXPECT_EQ(page->ReadInt16(kPage - 4), 8 + 5);
  EXPECT_EQ(page->ReadInt16(kPage - 6), 8 + 5 + 3);
  EXPECT_EQ(page->ReadInt16(kPage - 8), 8 + 5 + 3 + 7);
  std::vector<uint8_t> bytes(15);
  page->CopyTo(8, bytes.data(), 0, 15);
  // The items lie in sorted order without gaps, although the smallest was inserted second.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 2, 9, 9, 3, 7, 7, 7, 7, 7, 7}));
}

TEST_F(BPlusTreeTest, EqualItemsAreKeptTheNewOneAfter) {
  auto tree = MakeTree(FirstByteLess);
  for (uint8_t tag = 1; tag <= 3; ++tag) {
    const uint8_t item[] = {7, tag};
    ASSERT_TRUE(tree->Insert(item, 2));
  }
  const uint8_t other[] = {5, 0};
  ASSERT_TRUE(tree->Insert(other, 2));
  uint8_t buf[2] = {};
  std::vector<int> tags;
  // The limit of 10 ends the loop if FindNext were to return the same equal item again and again.
  for (int16_t r = tree->FindFirst(buf, 2); r == 0 && tags.size() < 10; r = tree->FindNext(buf, buf, 2))
    tags.push_back(buf[0] * 10 + buf[1]);
  // The successor of 5 is the first 7; FindNext from any equal item
  // continues after the last of them.
  EXPECT_EQ(tags, (std::vector<int>{50, 71}));
  int32_t count = 0, wrong = 0;
  // Check counts an item as wrong unless it sorts strictly after the one before it. In 5, 7, 7, 7
  // the last two fail that, hence 2 of 4.
  tree->Check(count, wrong);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(wrong, 2) << "equal items do not sort strictly after their predecessor";
  EXPECT_EQ(tree->GetItemCount(), 4);
}

TEST_F(BPlusTreeTest, ABackwardWalkStepsPastEqualItemsOverSeveralLeaves) {
  // Enough equal 100-byte items to fill several leaves, between two others.
  auto tree = MakeTree(FirstByteLess);
  // An item of 100 bytes takes 102 with its slot, and 4086 bytes remain beside the links and the
  // count, so a leaf holds 40. The 202 items need at least six leaves.
  std::vector<uint8_t> item(100, 0);
  item[0] = 5;
  ASSERT_TRUE(tree->Insert(item.data(), 100));
  item[0] = 9;
  ASSERT_TRUE(tree->Insert(item.data(), 100));
  item[0] = 7;
  for (int i = 0; i < 200; ++i) {
    // The comparison ignores this byte; it makes the equal items distinguishable in their
    // contents.
    item[1] = static_cast<uint8_t>(i);
    ASSERT_TRUE(tree->Insert(item.data(), 100));
  }
  ASSERT_GT(tree->GetHeight(), 1);
  std::vector<uint8_t> buf(100);
  std::vector<int> firsts;
  for (int16_t r = tree->FindLast(buf.data(), 100); r == 0 && firsts.size() < 10;
       r = tree->FindPrev(buf.data(), buf.data(), 100))
    firsts.push_back(buf[0]);
  // From any of the equal items the predecessor is the item before all of
  // them, as FindNext's successor is the item after all of them.
  EXPECT_EQ(firsts, (std::vector<int>{9, 7, 5}));
  // Starts from a key equal to 200 stored items, so both searches have to leave the whole run,
  // across leaf boundaries, to reach 5 and 9.
  item[0] = 7;
  item[1] = 17;
  ASSERT_EQ(tree->FindPrev(item.data(), buf.data(), 100), 0);
  EXPECT_EQ(buf[0], 5);
  ASSERT_EQ(tree->FindNext(item.data(), buf.data(), 100), 0);
  EXPECT_EQ(buf[0], 9);
}

TEST_F(BPlusTreeTest, DeletingTheOnlyItemEmptiesTheTreeAndShrinksTheFile) {
  auto tree = MakeTree();
  Put(*tree, 1);
  tree->Flush();
  // Page 0 with the header, and one leaf as the root.
  EXPECT_EQ(Header(0), 2);
  ASSERT_TRUE(Remove(*tree, 1));
  EXPECT_EQ(tree->GetHeight(), 0);
  EXPECT_TRUE(tree->IsEmpty());
  EXPECT_EQ(Root(), 0);
  EXPECT_EQ(Header(0), 1) << "the freed last page leaves the file";
  EXPECT_EQ(tree->GetItemCount(), 0);
  EXPECT_FALSE(Remove(*tree, 1));
  EXPECT_EQ(tree->GetItemCount(), 0) << "the count moves only when an item was removed";
  std::vector<uint8_t> buf(24);
  // The searches report 1 when there is no item to return, and the sequence number 0 stands for an
  // item that is not stored.
  EXPECT_EQ(tree->FindFirst(buf.data(), 24), 1);
  EXPECT_EQ(tree->FindNext(buf.data(), buf.data(), 24), 1);
  EXPECT_EQ(tree->Find(buf.data(), buf.data(), 24), 1);
  EXPECT_EQ(tree->CalcItemSequenceNo(buf.data()), 0);
}

// A leaf takes 157 items of 24 bytes; the 158th splits it into 78 and 80
// items. A leaf of 47 items is 30 percent full and stays; at 46 (29 percent)
// it is merged with its right sibling, and the root gives way to the merged
// leaf.
TEST_F(BPlusTreeTest, ALeafUnder30PercentIsMergedWithItsRightSibling) {
  auto tree = MakeTree();
  // An item of 24 bytes takes 26 with its slot, and 157 * 26 = 4082 fits into the 4086 bytes left
  // beside the links and the count. One more would need 4108.
  for (uint32_t n = 1; n <= 157; ++n) Put(*tree, n);
  ASSERT_EQ(tree->GetHeight(), 1);
  Put(*tree, 158);
  ASSERT_EQ(tree->GetHeight(), 2);
  auto leaves = LeafChain(2);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(Items(leaves[0]), 78);
  EXPECT_EQ(Items(leaves[1]), 80);
  // Leaves 78 - 31 = 47 items. With the links and the count these use 47 * 26 + 10 = 1232 of 4096
  // bytes, just over 30 percent; 46 items use 1206, which is under it.
  for (uint32_t n = 1; n <= 31; ++n) ASSERT_TRUE(Remove(*tree, n));
  EXPECT_EQ(Items(leaves[0]), 47);
  EXPECT_EQ(tree->GetHeight(), 2) << "30 percent: left alone";
  ASSERT_TRUE(Remove(*tree, 32));
  EXPECT_EQ(tree->GetHeight(), 1) << "29 percent: merged, root collapsed";
  // 46 items of the left leaf and 80 of the right one.
  EXPECT_EQ(Items(Root()), 126);
  EXPECT_EQ(Header(0), 2) << "both freed pages were last pages";
  auto walk = Walk(*tree);
  EXPECT_EQ(walk.size(), 126u);
  EXPECT_EQ(walk.front(), 33u);
}

TEST_F(BPlusTreeTest, AFreedPageInsideTheFileGoesOnTheFreeListAndIsNotTaken) {
  auto tree = MakeTree();
  // Ascending inserts split the last leaf at the 158th and again at the 236th item, which gives
  // leaves of 78, 78 and 84 items.
  for (uint32_t n = 1; n <= 240; ++n) Put(*tree, n);
  auto leaves = LeafChain(2);
  ASSERT_EQ(leaves.size(), 3u);
  const int32_t pages = Header(0);
  // Emptying the first leaf merges it with the second, which is not the last page.
  uint32_t n = 1;
  while (LeafChain(2).size() == 3) ASSERT_TRUE(Remove(*tree, n++));
  // The header names the first free page, and that page's first four bytes name the next one. The
  // 0 there ends the list, as nothing was free before.
  EXPECT_EQ(Header(10), leaves[1]) << "free head";
  EXPECT_EQ(FStorage->ReadPage(leaves[1])->ReadInt32(0), 0) << "previous head";
  // A page in the middle cannot be cut off the file, so the count stays as it was.
  EXPECT_EQ(Header(0), pages);
  // These numbers exceed the stored ones and go to the last leaf. Its 84 items and the 200 new
  // ones do not fit on one page, so a split has to fetch a page while one is free.
  for (uint32_t m = 1000; m < 1200; ++m) Put(*tree, m);
  EXPECT_GT(Header(0), pages) << "new pages are appended";
  EXPECT_EQ(Header(10), leaves[1]);
}

TEST_F(BPlusTreeTest, LeafLinksFollowTheOrderAfterSplitsAndMerges) {
  auto tree = MakeTree();
  // The fixed seed repeats the same sequence of inserts and deletes on every run.
  std::mt19937 rng(7);
  std::set<uint32_t> model;
  for (int i = 0; i < 20000; ++i) {
    const uint32_t n = rng() % 30000;
    if (i % 3 == 2) {
      // Many of these numbers are not stored. Delete has to say so, and its answer is compared
      // with the model's.
      EXPECT_EQ(Remove(*tree, n), model.erase(n) > 0);
    } else if (model.insert(n).second) {
      // Inserted just when the model did not have it: the tree keeps equal items, which a set
      // cannot mirror.
      Put(*tree, n);
    }
  }
  const auto leaves = LeafChain(tree->GetHeight());
  std::vector<uint32_t> chained;
  for (int32_t leaf : leaves) {
    auto site = FStorage->ReadPage(leaf);
    const int count = site->ReadInt16(kPage - 2);
    for (int i = 0; i < count; ++i) {
      // The first item starts right after the links; the start of a later one is read from its
      // slot.
      const int start = i == 0 ? 8 : site->ReadInt16(kPage - 2 - 2 * i);
      chained.push_back(ItemNo(site->GetAddress(start)));
    }
  }
  // The model is checked against the raw pages and then against FindFirst and FindNext, so a
  // broken link and a broken search show up separately.
  EXPECT_EQ(chained, std::vector<uint32_t>(model.begin(), model.end()));
  EXPECT_EQ(Walk(*tree), chained);
}

TEST_F(BPlusTreeTest, TheLargestItemIsAQuarterPageLessSomeRoom) {
  auto tree = MakeTree(FirstByteLess);
  EXPECT_EQ(tree->MaxItemSize(), 1008);
  const std::vector<uint8_t> big(1009, 9);
  try {
    tree->Insert(big.data(), 1009);
    // Reached when the oversized insert throws nothing.
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 11);
    EXPECT_EQ(StringToUtf8(e.Message()), "Index data too large: bplus.qvli");
  }
  // The refused insert must leave the count untouched.
  EXPECT_EQ(tree->GetItemCount(), 0);
  // Many largest items: every split leaves room on both sides.
  for (int i = 0; i < 200; ++i) {
    // As 7 is odd, i * 7 modulo 256 differs for the 200 values of i, and the keys arrive out of
    // order. Four such items use 4 * 1010 + 10 = 4050 bytes of a page; a fifth forces a split.
    std::vector<uint8_t> item(1008, static_cast<uint8_t>(i * 7));
    ASSERT_TRUE(tree->Insert(item.data(), 1008));
  }
  int32_t count = 0, wrong = 0;
  tree->Check(count, wrong);
  EXPECT_EQ(count, 200);
  std::vector<uint8_t> buf(1008);
  try {
    // The buffer is declared as 1000 bytes, 8 fewer than the item needs.
    tree->FindFirst(buf.data(), 1000);
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 91) << "an item larger than the buffer";
  }
}

// Many one-byte items and one large item: splitting at the middle of the
// item bytes would keep everything left and find no room for a second large
// item, so the split moves to where both halves fit.
TEST_F(BPlusTreeTest, SplitsFindRoomBesideManySmallItems) {
  auto tree = MakeTree(FirstByteLess);
  for (int i = 0; i < 800; ++i) {
    // Below 200, so the large items with first byte 0xFF sort after the small ones.
    const uint8_t small = static_cast<uint8_t>(i % 200);
    ASSERT_TRUE(tree->Insert(&small, 1));
  }
  std::vector<uint8_t> big(1000, 0xFF);
  // Still fits on one page: 800 * 3 bytes for the small items, 1002 for this one and 10 for links
  // and count make 3412. A second large item would bring that to 4414.
  ASSERT_TRUE(tree->Insert(big.data(), 1000));
  ASSERT_EQ(tree->GetHeight(), 1);
  // The comparison does not see this byte, so the second large item equals the first and must be
  // placed after it.
  big[1] = 1;
  ASSERT_TRUE(tree->Insert(big.data(), 1000));
  EXPECT_EQ(tree->GetHeight(), 2);
  int32_t count = 0, wrong = 0;
  tree->Check(count, wrong);
  EXPECT_EQ(count, 802);
  std::vector<uint8_t> last(1008);
  ASSERT_EQ(tree->FindLast(last.data(), 1008), 0);
  EXPECT_EQ(last[1], 1) << "the new one after the equal one";
}

TEST_F(BPlusTreeTest, NavigationAtTheEnds) {
  auto tree = MakeTree();
  for (uint32_t n = 10; n <= 5000; n += 10) Put(*tree, n);
  ASSERT_GE(tree->GetHeight(), 2);
  std::vector<uint8_t> buf(24);
  auto probe = Item(5000);
  // The results of a search: 0 for an item found, 1 for none in that direction, -1 when FindNext
  // starts from a key that is not stored. Find accepts a missing key and returns the next larger
  // item, as 15 gives 20.
  EXPECT_EQ(tree->FindNext(probe.data(), buf.data(), 24), 1);
  probe = Item(10);
  EXPECT_EQ(tree->FindPrev(probe.data(), buf.data(), 24), 1);
  probe = Item(15);
  EXPECT_EQ(tree->FindNext(probe.data(), buf.data(), 24), -1);
  EXPECT_EQ(tree->Find(probe.data(), buf.data(), 24), 0);
  EXPECT_EQ(ItemNo(buf.data()), 20u);
  probe = Item(6000);
  EXPECT_EQ(tree->Find(probe.data(), buf.data(), 24), 1);
  EXPECT_EQ(tree->FindLast(buf.data(), 24), 0);
  EXPECT_EQ(ItemNo(buf.data()), 5000u);
  // Every leaf boundary, both ways.
  for (uint32_t n = 10; n < 5000; n += 10) {
    probe = Item(n);
    ASSERT_EQ(tree->FindNext(probe.data(), buf.data(), 24), 0);
    ASSERT_EQ(ItemNo(buf.data()), n + 10);
    probe = Item(n + 10);
    ASSERT_EQ(tree->FindPrev(probe.data(), buf.data(), 24), 0);
    ASSERT_EQ(ItemNo(buf.data()), n);
  }
}

TEST_F(BPlusTreeTest, SequenceNumbersFollowInsertsAndDeletes) {
  auto tree = MakeTree();
  // 10000 even numbers, so n stands at position n / 2, counted from 1.
  for (uint32_t n = 2; n <= 20000; n += 2) Put(*tree, n);
  auto probe = Item(1000);
  EXPECT_EQ(tree->CalcItemSequenceNo(probe.data()), 500);
  probe = Item(1001);
  EXPECT_EQ(tree->CalcItemSequenceNo(probe.data()), 0) << "not stored";
  // An insert and a delete in earlier leaves move the position.
  Put(*tree, 1);
  Put(*tree, 3);
  probe = Item(1000);
  // 1 and 3 now stand before it: 500 + 2.
  EXPECT_EQ(tree->CalcItemSequenceNo(probe.data()), 502);
  ASSERT_TRUE(Remove(*tree, 2));
  EXPECT_EQ(tree->CalcItemSequenceNo(probe.data()), 501);
  probe = Item(20000);
  EXPECT_EQ(tree->CalcItemSequenceNo(probe.data()), 10001);
  probe = Item(1);
  EXPECT_EQ(tree->CalcItemSequenceNo(probe.data()), 1);
  // Another session's change to the file is seen after Update.
  tree->Flush();
  {
    auto other = OpenStorage(u"bplus.qvli");
    TQvlBPlusTree second(*other, 6, 6, Less24);
    second.Open(nullptr);
    const auto zero = Item(0);
    ASSERT_TRUE(second.Insert(zero.data(), 24));
    // The new item 0 sorts before all others and raises every later position by one, from 501 to
    // 502 for 1000.
    second.Flush();
  }
  tree->Update();
  probe = Item(1000);
  EXPECT_EQ(tree->CalcItemSequenceNo(probe.data()), 502);
}

// Item n with another filler: items of one number sort by the filler.
std::vector<uint8_t> TaggedItem(uint32_t n, uint8_t tag) {
  auto item = Item(n);
  // The number in the first four bytes stays, so with Less24 these items lie between n - 1 and n +
  // 1, ordered by tag. Tag 0x5A would give Item(n) itself.
  std::fill(item.begin() + 4, item.end(), tag);
  return item;
}

// An insert beside the place the last search or delete found takes that
// place with a few comparisons instead of a descent; the order stays whole.
TEST_F(BPlusTreeTest, AnInsertBesideTheLastPlaceNeedsNoDescent) {
  // Declared before the tree, whose comparison refers to it, and so destroyed after it.
  int compares = 0;
  auto tree = MakeTree([&compares](const void* x, const void* y, void*, TVglOptions, void*) {
    ++compares;
    return std::memcmp(x, y, 24) < 0;
  });
  for (uint32_t n = 2; n <= 8000; n += 2) Put(*tree, n);
  ASSERT_GE(tree->GetHeight(), 2);
  std::vector<uint8_t> buf(24);
  auto probe = Item(1001);
  ASSERT_EQ(tree->Find(probe.data(), buf.data(), 24), 0);
  compares = 0;
  // The search for 1001 stopped at 1002, exactly where the new item belongs. Halving 4000 items
  // from the root would take about 12 comparisons, well above the limit of 3.
  Put(*tree, 1001);
  EXPECT_LE(compares, 3) << "an insert after the search for its key";
  compares = 0;
  ASSERT_TRUE(Remove(*tree, 1002));
  EXPECT_LE(compares, 4) << "the delete of the neighbour";
  compares = 0;
  Put(*tree, 1003);
  EXPECT_LE(compares, 3) << "the same key under another number where the deleted one stood";
  std::vector<uint32_t> expected;
  for (uint32_t n = 2; n <= 8000; n += 2) expected.push_back(n);
  // Both go in front of 1002, which is then erased: 1000, 1001, 1003, 1004. The position is looked
  // up again because the insert invalidates iterators.
  expected.insert(std::find(expected.begin(), expected.end(), 1002), {1001, 1003});
  expected.erase(std::find(expected.begin(), expected.end(), 1002));
  EXPECT_EQ(Walk(*tree), expected);
}

// The place kept from the last operation is not trusted once the file has
// changed: another session's splits there, or changes undone.
TEST_F(BPlusTreeTest, ThePlaceKeptIsDroppedWhenTheFileChanges) {
  auto tree = MakeTree();
  for (uint32_t n = 2; n <= 8000; n += 2) Put(*tree, n);
  tree->Flush();
  std::vector<uint8_t> buf(24);
  auto probe = Item(1001);
  // Makes the tree remember the place of 1001, which the other session then changes.
  ASSERT_EQ(tree->Find(probe.data(), buf.data(), 24), 0);
  std::set<std::vector<uint8_t>> model;
  for (uint32_t n = 2; n <= 8000; n += 2) model.insert(Item(n));
  {
    // Another session of this process fills the leaf (it splits) and takes
    // the neighbours away.
    auto other = OpenStorage(u"bplus.qvli");
    TQvlBPlusTree second(*other, 6, 6, Less24);
    second.Open(nullptr);
    // 249 items cannot fit in a leaf that holds 157, so the leaf must split.
    for (uint8_t tag = 1; tag < 250; ++tag) {
      const auto item = TaggedItem(1001, tag);
      ASSERT_TRUE(second.Insert(item.data(), 24));
      model.insert(item);
    }
    for (uint32_t n = 990; n <= 1012; n += 2) {
      const auto item = Item(n);
      ASSERT_TRUE(second.Delete(item.data()));
      model.erase(item);
    }
  }
  const auto own = TaggedItem(1001, 0);
  // The first tree gets no Update call here; the insert itself has to notice the change. Tag 0
  // sorts before the 249 others, at the edge of what the other session wrote.
  ASSERT_TRUE(tree->Insert(own.data(), 24));
  model.insert(own);
  // The first even number left after the removed range 990 to 1012.
  ASSERT_TRUE(Remove(*tree, 1014));
  model.erase(Item(1014));
  int32_t count = 0, wrong = 0;
  tree->Check(count, wrong);
  EXPECT_EQ(count, static_cast<int32_t>(model.size()));
  // None wrong means strictly ascending order, so an item put at an outdated place would be
  // noticed even if the count were right.
  EXPECT_EQ(wrong, 0);
  // Changes undone after a search: the next insert finds the flushed tree.
  tree->Flush();
  probe = Item(3001);
  ASSERT_EQ(tree->Find(probe.data(), buf.data(), 24), 0);
  // These inserts split pages and move the remembered place into a state that Undo discards. They
  // are left out of the model for that reason.
  for (uint8_t tag = 1; tag < 250; ++tag) {
    const auto item = TaggedItem(3001, tag);
    ASSERT_TRUE(tree->Insert(item.data(), 24));
  }
  tree->Undo();
  Put(*tree, 3001);
  model.insert(Item(3001));
  tree->Check(count, wrong);
  EXPECT_EQ(count, static_cast<int32_t>(model.size()));
  EXPECT_EQ(wrong, 0);
  std::vector<uint32_t> walked = Walk(*tree);
  std::vector<uint32_t> expected;
  // The tags are dropped, so 1001 appears 250 times in both lists.
  for (const auto& item : model) expected.push_back(ItemNo(item.data()));
  EXPECT_EQ(walked, expected);
}

TEST_F(BPlusTreeTest, ClearAndUndo) {
  auto tree = MakeTree();
  for (uint32_t n = 1; n <= 1000; ++n) Put(*tree, n);
  tree->Flush();
  for (uint32_t n = 1001; n <= 3000; ++n) Put(*tree, n);
  // Takes back the 2000 inserts made since the Flush, with the pages they added.
  tree->Undo();
  EXPECT_EQ(tree->GetItemCount(), 1000);
  EXPECT_EQ(Walk(*tree).size(), 1000u);
  tree->Clear();
  EXPECT_EQ(tree->GetItemCount(), 0);
  EXPECT_EQ(tree->GetHeight(), 0);
  tree->Flush();
  // Two pages' worth of bytes, although the tree is empty.
  EXPECT_EQ(FStorage->GetSize(), 8192);
  Put(*tree, 5);
  EXPECT_EQ(Walk(*tree), std::vector<uint32_t>{5});
}

TEST_F(BPlusTreeTest, OpenRefusesHeaderValuesOutOfBounds) {
  auto tree = MakeTree();
  for (uint32_t n = 1; n <= 2000; ++n) Put(*tree, n);
  tree->Flush();
  tree.reset();
  FStorage.reset();
  const auto good = ReadFile(u"bplus.qvli");
  // Taken from the file's real length, so that pages + 1 is the smallest page count that reaches
  // beyond it.
  const int32_t pages = static_cast<int32_t>(good.size() / kPage);
  struct Case {
    const char* what;
    int32_t field, width;
    int32_t value;
  };
  const Case cases[] = {
      {"page count 0", 0, 4, 0},          {"page count beyond the file", 0, 4, pages + 1},
      {"page count negative", 0, 4, -1},  {"height negative", 4, 2, -1},
      {"height beyond 30", 4, 2, 31},     {"root 0", 6, 4, 0},
      {"root beyond pages", 6, 4, 5000},  {"free head beyond pages", 10, 4, 5000},
      {"page size 0", 14, 4, 0},          {"page size not a tile divisor", 14, 4, 3000},
      {"page size 64 K", 14, 4, 65536},   {"item count negative", 18, 4, -7},
  };
  for (const Case& c : cases) {
    // Starts again from the good bytes, so that one field is wrong per case and the error can be
    // put down to it.
    auto bytes = good;
    // Writes the value low byte first at the field's place after byte 6: 3000 for the page size
    // becomes B8 0B 00 00 at bytes 20 to 23. A height of -1 becomes FF FF.
    for (int i = 0; i < c.width; ++i) bytes[static_cast<size_t>(6 + c.field + i)] = static_cast<uint8_t>(c.value >> (8 * i));
    WriteFile(u"bplus.qvli", bytes);
    auto storage = OpenStorage(u"bplus.qvli");
    TQvlBPlusTree damaged(*storage, 6, 6, Less24);
    try {
      damaged.Open(nullptr);
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EQvlEngine& e) {
      EXPECT_EQ(e.Code(), 134) << c.what;
    }
    // A refused Open must not leave the tree half open.
    EXPECT_FALSE(damaged.IsOpen()) << c.what;
  }
}

TEST_F(BPlusTreeTest, DamagedPagesGiveTheCorruptIndexError) {
  auto tree = MakeTree();
  for (uint32_t n = 1; n <= 2000; ++n) Put(*tree, n);
  tree->Flush();
  // Root and leaves are read while the storage is still open; the offsets of the damage are
  // computed from them.
  const int32_t root = Root();
  const auto leaves = LeafChain(2);
  tree.reset();
  FStorage.reset();
  const auto good = ReadFile(u"bplus.qvli");
  // The second leaf, in the middle of the chain. The slot at kPage - 10 gives the start of its
  // fifth item, normally 8 + 4 * 24 = 104.
  const int64_t leaf = int64_t{leaves[1]} * kPage;
  const int64_t rootPage = int64_t{root} * kPage;
  struct Case {
    const char* what;
    int64_t offset;
    int width;
    int32_t value;
  };
  const Case cases[] = {
      {"item count beyond the page", leaf + kPage - 2, 2, 3000},
      {"negative item count", leaf + kPage - 2, 2, -2},
      {"slot beyond the items", leaf + kPage - 10, 2, 4000},
      {"slot inside the header", leaf + kPage - 10, 2, 2},
      {"child beyond the file", rootPage + 0, 4, 99999},
      {"child is page 0", rootPage + 0, 4, 0},
      {"child is the root itself (a cycle)", rootPage + 0, 4, root},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    for (int i = 0; i < c.width; ++i) bytes[static_cast<size_t>(c.offset + i)] = static_cast<uint8_t>(c.value >> (8 * i));
    WriteFile(u"bplus.qvli", bytes);
    FStorage = OpenStorage(u"bplus.qvli");
    TQvlBPlusTree damaged(*FStorage, 6, 6, Less24);
    // Succeeds, because the header is intact; the damage shows when an operation reads the page.
    damaged.Open(nullptr);
    int errors = 0;
    // Runs one operation and counts at most one error for it, as the exception ends the
    // operation's loop. Any error has to be the one for a corrupt index.
    const auto run = [&](auto op) {
      try {
        op();
      } catch (const EQvlEngine& e) {
        EXPECT_EQ(e.Code(), 95) << c.what;
        EXPECT_EQ(StringToUtf8(e.Message()), "Index \"bplus.qvli\" is corrupt and must be deleted");
        ++errors;
      }
    };
    std::vector<uint8_t> buf(24);
    run([&] {
      int32_t count = 0, wrong = 0;
      damaged.Check(count, wrong);
    });
    run([&] {
      // Steps of 7 are far smaller than a leaf, so the searches reach the leaves in turn, the
      // damaged one included.
      for (uint32_t n = 1; n <= 2000; n += 7) {
        const auto item = Item(n);
        damaged.Find(item.data(), buf.data(), 24);
      }
    });
    run([&] {
      for (uint32_t n = 3000; n <= 3300; ++n) Put(damaged, n);
    });
    // Check and the searches both meet the damage. The inserts go to the right end of the tree and
    // need not touch the damaged page, so two errors are enough.
    EXPECT_GE(errors, 2) << c.what;
    // The tree object lives until the end of the loop body, longer than the storage released next,
    // so it is closed first. The storage has to go before the next case rewrites the file.
    damaged.Close();
    FStorage.reset();
  }
}

}  // namespace
}  // namespace engine::tree_test
