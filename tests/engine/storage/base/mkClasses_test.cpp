// Tests of the raw-item containers (growable array, stack, cursor list) and
// the buffered file stream.
#include "engine/storage/base/mkClasses.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/FileStream.h"
#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Exception.h"
#include "tests/support/ExceptionMessage.h"

namespace engine {
namespace {

using platform::rtl::String;
using platform::rtl::TSeekOrigin;

using test_support::MessageOf;

// A raw record as the engine keeps them: fixed size, copied byte for byte.
struct TRec {
  // CompareKeys looks at the key alone; the tag tells records with equal keys apart and matters
  // when raw bytes are compared.
  int32_t Key;
  char Tag;
};

TRec Rec(int32_t key, char tag = ' ') {
  TRec r{};
  r.Key = key;
  r.Tag = tag;
  return r;
}

// Reads through the copying access, so a bad index raises the list error here as well.
int32_t KeyAt(const TDynArray& a, int32_t i) {
  TRec r{};
  a.GetItem(i, &r);
  return r.Key;
}

// Comparing the returned vector checks the count, the order and the stored bytes in one step.
std::vector<int32_t> Keys(const TDynArray& a) {
  std::vector<int32_t> keys;
  for (int32_t i = 0; i < a.Count(); ++i) keys.push_back(KeyAt(a, i));
  return keys;
}

// Items arrive as untyped addresses, so they are copied into locals rather than read in place,
// which would rely on their alignment. The keys are compared instead of subtracted because a
// difference of two 32-bit keys can overflow.
int32_t CompareKeys(const void* a, const void* b) {
  TRec x{};
  TRec y{};
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x.Key < y.Key ? -1 : (x.Key > y.Key ? 1 : 0);
}

// ---------------------------------------------------------------------------
// TDynArray

TEST(TDynArray, CapacityDoublesFromOne) {
  TDynArray a(1, sizeof(TRec));
  EXPECT_EQ(a.Capacity(), 1);
  EXPECT_TRUE(a.AutoSize());
  EXPECT_EQ(a.SortOrder(), TDynArraySortOrder::dasoNone);
  for (int32_t i = 0; i < 5; ++i) {
    const int32_t index = a.Append();
    EXPECT_EQ(index, i);
    const TRec r = Rec(i * 10);
    // Append only makes room and returns the index; the caller fills in the bytes. The address is
    // asked for after each Append because growing can move the items.
    std::memcpy(a.GetItemAddr(index), &r, sizeof r);
  }
  // Five items take the capacity through 1, 2, 4 and 8.
  EXPECT_EQ(a.Capacity(), 8);
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{0, 10, 20, 30, 40}));
}

TEST(TDynArray, CapacityBelowOneCountsAsOne) {
  TDynArray a(0, 4);
  EXPECT_EQ(a.Capacity(), 1);
  a.Append();
  a.Append();
  EXPECT_EQ(a.Capacity(), 2);
  // An item size of zero is refused by the constructor.
  EXPECT_THROW(TDynArray(1, 0), platform::rtl::EListError);
}

TEST(TDynArray, DeleteMovesTheFollowingItemsDown) {
  TDynArray a(4, sizeof(TRec));
  for (int32_t k : {1, 2, 3}) {
    const TRec r = Rec(k);
    a.Insert(&r);
  }
  a.Delete(0);
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{2, 3}));
  // Index 1 is now the last item, so here there is nothing to move down.
  a.Delete(1);
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{2}));
}

TEST(TDynArray, InsertAtAndPutItem) {
  TDynArray a(1, sizeof(TRec));
  const TRec one = Rec(1);
  const TRec three = Rec(3);
  const TRec two = Rec(2);
  const TRec zero = Rec(0);
  // An index equal to the count appends, first at 0 in the empty array and then at 1. The two
  // inserts after that shift the items behind them up.
  a.InsertAt(0, &one);
  a.InsertAt(1, &three);
  a.InsertAt(1, &two);
  a.InsertAt(0, &zero);
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{0, 1, 2, 3}));
  const TRec nine = Rec(9);
  a.PutItem(2, &nine);
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{0, 1, 9, 3}));
  // An item of the array itself may be inserted even when the array grows.
  EXPECT_EQ(a.Capacity(), 4);
  // The array is full, so this insert has to grow it and shift the items as well. After the shift
  // the old slot 3 would hold key 9, so the bytes must be secured before that for key 3 to arrive
  // in front.
  a.InsertAt(0, a.GetItemAddr(3));
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{3, 0, 1, 9, 3}));
}

TEST(TDynArray, BadIndicesRaiseListError) {
  TDynArray a(2, sizeof(TRec));
  const TRec r = Rec(1);
  a.Insert(&r);
  TRec out{};
  // With one item the highest readable index is 0, and the message carries the index that was
  // asked for.
  EXPECT_EQ(MessageOf([&] { a.GetItem(1, &out); }), u"List index out of bounds (1)");
  EXPECT_EQ(MessageOf([&] { a.PutItem(-1, &r); }), u"List index out of bounds (-1)");
  EXPECT_EQ(MessageOf([&] { a.GetItemAddr(5); }), u"List index out of bounds (5)");
  EXPECT_EQ(MessageOf([&] { a.Delete(1); }), u"List index out of bounds (1)");
  // InsertAt would still accept 1, the count itself, so the first bad index is 2.
  EXPECT_EQ(MessageOf([&] { a.InsertAt(2, &r); }), u"List index out of bounds (2)");
  // Clear drops the items but keeps the room for them.
  a.Clear();
  EXPECT_EQ(a.Count(), 0);
  EXPECT_EQ(a.Capacity(), 2);
  EXPECT_EQ(MessageOf([&] { a.GetItemAddr(0); }), u"List index out of bounds (0)");
}

TEST(TDynArray, CapacitySetterIsExactButNeverBelowCount) {
  TDynArray a(1, sizeof(TRec));
  for (int32_t k : {1, 2, 3}) {
    const TRec r = Rec(k);
    a.Insert(&r);
  }
  a.SetCapacity(10);
  EXPECT_EQ(a.Capacity(), 10);
  // A request below the count is raised to the count, so shrinking cannot lose items.
  a.SetCapacity(1);
  EXPECT_EQ(a.Capacity(), 3);
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{1, 2, 3}));
  a.Clear();
  // An empty array may give up its whole buffer. Growth then has to start from 1, since doubling 0
  // would stay at 0.
  a.SetCapacity(0);
  EXPECT_EQ(a.Capacity(), 0);
  a.Append();
  EXPECT_EQ(a.Capacity(), 1);
}

TEST(TDynArray, WithoutAutoSizeAFullArrayRefuses) {
  TDynArray a(2, 1);
  a.SetAutoSize(false);
  a.Append();
  a.Append();
  // The refused Append must leave the count as it was.
  EXPECT_THROW(a.Append(), platform::rtl::EListError);
  EXPECT_EQ(a.Count(), 2);
}

TEST(TDynArray, IndexOfUsesCompareProcOrRawBytes) {
  TDynArray a(4, sizeof(TRec));
  for (int32_t k : {5, 7, 5}) {
    // The tags follow from the keys: 5 gives f and 7 gives h. The probe below has key 7 but tag x,
    // so it equals a stored item by key only.
    const TRec r = Rec(k, static_cast<char>('a' + k));
    a.Insert(&r);
  }
  const TRec probe = Rec(7, 'x');
  EXPECT_EQ(a.IndexOf(&probe), -1);  // raw bytes differ in the tag
  a.SetCompareProc(CompareKeys);
  // Once a comparison is set, it alone decides equality, and the first match is returned.
  EXPECT_EQ(a.IndexOf(&probe), 1);
  const TRec missing = Rec(6);
  EXPECT_EQ(a.IndexOf(&missing), -1);
}

TEST(TDynArray, SortedModeKeepsOrderAndRefusesDuplicates) {
  TDynArray a(1, sizeof(TRec));
  // Sorted inserts find their place with this comparison, so it is set before the order is
  // switched on.
  a.SetCompareProc(CompareKeys);
  a.SetSortOrder(TDynArraySortOrder::dasoAscending);
  for (int32_t k : {5, 1, 9, 3}) {
    const TRec r = Rec(k);
    a.Insert(&r);
  }
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{1, 3, 5, 9}));
  int32_t index = -1;
  const TRec five = Rec(5);
  EXPECT_TRUE(a.FindItem(&five, index));
  EXPECT_EQ(index, 2);
  const TRec four = Rec(4);
  // On a miss the index is the place where the item would go: 4 belongs in front of the 5 at index
  // 2, the same number the hit gave.
  EXPECT_FALSE(a.FindItem(&four, index));
  EXPECT_EQ(index, 2);
  EXPECT_EQ(MessageOf([&] { a.Insert(&five); }), u"Duplicates not allowed.");
  EXPECT_EQ(a.Count(), 4);

  // With duplicates, an equal item goes after its equals.
  a.SetDuplicates(true);
  const TRec fiveB = Rec(5, 'b');
  // The equal key sits at index 2, so the new record lands at 3; its tag proves which of the two
  // is there.
  EXPECT_EQ(a.Insert(&fiveB), 3);
  TRec got{};
  a.GetItem(3, &got);
  EXPECT_EQ(got.Tag, 'b');

  // Switching to descending reorders what is there.
  a.SetSortOrder(TDynArraySortOrder::dasoDescending);
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{9, 5, 5, 3, 1}));
  const TRec seven = Rec(7);
  // The comparison itself is unchanged, so the array must apply the direction when it searches: 7
  // goes between 9 and 5.
  EXPECT_EQ(a.Insert(&seven), 1);
  EXPECT_EQ(Keys(a), (std::vector<int32_t>{9, 7, 5, 5, 3, 1}));
}

// ---------------------------------------------------------------------------
// TmkStack

TEST(TmkStack, PushWritesThroughTopPopRemoves) {
  TmkStack s(1, sizeof(int32_t));
  for (int32_t v : {10, 20, 30}) {
    // Push only adds a slot; the value is then written through Top, which has to be called again
    // after each Push.
    s.Push();
    std::memcpy(s.Top(), &v, sizeof v);
  }
  EXPECT_EQ(s.Count(), 3);
  EXPECT_EQ(s.Capacity(), 4);
  int32_t top = 0;
  std::memcpy(&top, s.Top(), sizeof top);
  EXPECT_EQ(top, 30);
  s.Pop();
  std::memcpy(&top, s.Top(), sizeof top);
  EXPECT_EQ(top, 20);
  s.Pop();
  s.Pop();
  // The top index is the count minus one, so an empty stack reports -1.
  EXPECT_EQ(MessageOf([&] { s.Pop(); }), u"List index out of bounds (-1)");
  EXPECT_EQ(MessageOf([&] { s.Top(); }), u"List index out of bounds (-1)");
}

// ---------------------------------------------------------------------------
// TDoubleLinkedList

std::string Contents(TDoubleLinkedList& list) {
  // The walk moves the cursor, so its position is kept and put back at the end. Callers can thus
  // check the contents in the middle of a test without disturbing the cursor they are testing. An
  // off-list cursor is restored too, because its position equals the count.
  const int32_t saved = list.Position();
  std::string out;
  list.First();
  // Data gives null once the cursor has run off the end, which ends the loop; on an empty list it
  // does so at once.
  while (list.Data() != nullptr) {
    out += *static_cast<const char*>(list.Data());
    list.Next();
  }
  list.SetPosition(saved);
  return out;
}

// Adds one item for each character behind the last one, wherever the cursor was, and leaves the
// cursor off the list.
void Append(TDoubleLinkedList& list, const std::string& items) {
  // Off the list, Insert appends.
  list.SetPosition(list.Count());
  // The address of a loop variable is enough, since the list keeps the bytes of the item and not
  // the pointer.
  for (char c : items) list.Insert(&c);
}

// The minus sign stands for a cursor off the list, so test items must not use it.
char Current(const TDoubleLinkedList& list) {
  return list.Data() != nullptr ? *static_cast<const char*>(list.Data()) : '-';
}

TEST(TDoubleLinkedList, InsertBeforeTheCursorAndDelete) {
  TDoubleLinkedList list(1);
  EXPECT_TRUE(list.Empty());
  Append(list, "ABC");
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Position(), 3);  // appending keeps the cursor off the list
  EXPECT_EQ(list.Data(), nullptr);

  list.SetPosition(1);
  EXPECT_EQ(Current(list), 'B');
  const char x = 'X';
  // The cursor stays on its item, not its number: B remains current and its position rises from 1
  // to 2.
  list.Insert(&x);
  EXPECT_EQ(Contents(list), "AXBC");
  EXPECT_EQ(Current(list), 'B');
  EXPECT_EQ(list.Position(), 2);

  // The cursor moves to the item after the deleted one, which takes over the same position.
  list.Delete();
  EXPECT_EQ(Contents(list), "AXC");
  EXPECT_EQ(Current(list), 'C');
  EXPECT_EQ(list.Position(), 2);

  // Deleting the last node runs the cursor off the list.
  list.Delete();
  EXPECT_EQ(Contents(list), "AX");
  EXPECT_EQ(list.Data(), nullptr);
  EXPECT_EQ(list.Position(), 2);
  list.Delete();  // off the list: nothing happens
  EXPECT_EQ(list.Count(), 2);

  // Inserting before the first node.
  list.First();
  const char z = 'Z';
  // At the front the rule is the same: A stays current and moves from position 0 to 1.
  list.Insert(&z);
  EXPECT_EQ(Contents(list), "ZAX");
  EXPECT_EQ(Current(list), 'A');
  EXPECT_EQ(list.Position(), 1);
  list.First();
  list.Delete();
  EXPECT_EQ(Contents(list), "AX");
  EXPECT_EQ(Current(list), 'A');
}

TEST(TDoubleLinkedList, NextAndPreviousRunOffAndWrap) {
  TDoubleLinkedList list(1);
  Append(list, "ABC");
  list.Last();
  EXPECT_EQ(Current(list), 'C');
  EXPECT_EQ(list.Position(), 2);
  // The place off the list lies between the last item and the first. With three items, Next goes
  // through 2, 3 and 0, and Previous through 0, 3 and 2.
  list.Next();
  EXPECT_EQ(list.Data(), nullptr);
  EXPECT_EQ(list.Position(), 3);
  list.Next();
  EXPECT_EQ(Current(list), 'A');
  EXPECT_EQ(list.Position(), 0);
  list.Previous();
  EXPECT_EQ(list.Data(), nullptr);
  EXPECT_EQ(list.Position(), 3);
  list.Previous();
  EXPECT_EQ(Current(list), 'C');
  EXPECT_EQ(list.Position(), 2);
}

TEST(TDoubleLinkedList, PositionSetter) {
  TDoubleLinkedList list(1);
  Append(list, "ABCDE");
  // All steps run on one list, so each starts where the one before it stopped. They cover moves in
  // both directions, moves to either end, and moves to and from position 5, which is the count and
  // means off the list.
  const struct {
    int32_t position;
    char current;
  } steps[] = {{2, 'C'}, {4, 'E'}, {1, 'B'}, {0, 'A'}, {3, 'D'},
               {5, '-'}, {2, 'C'}, {5, '-'}, {1, 'B'}};
  for (const auto& s : steps) {
    list.SetPosition(s.position);
    EXPECT_EQ(list.Position(), s.position);
    EXPECT_EQ(Current(list), s.current) << s.position;
  }
  // The count itself is still valid, so 6 is the first position refused at the upper end.
  EXPECT_THROW(list.SetPosition(6), platform::rtl::EListError);
  EXPECT_THROW(list.SetPosition(-1), platform::rtl::EListError);
}

TEST(TDoubleLinkedList, EmptyList) {
  TDoubleLinkedList list(4);
  list.First();
  // With no items, position 0 equals the count, so the cursor counts as off the list and all moves
  // leave it there.
  EXPECT_EQ(list.Position(), 0);
  EXPECT_EQ(list.Data(), nullptr);
  list.Last();
  EXPECT_EQ(list.Position(), 0);
  list.Next();
  list.Previous();
  EXPECT_EQ(list.Data(), nullptr);
  list.Sort([](const void*, const void*) { return false; });
  EXPECT_TRUE(list.Empty());
}

TEST(TDoubleLinkedList, ClearEmptiesEverything) {
  TDoubleLinkedList list(1);
  Append(list, "ABC");
  list.SetPosition(1);
  list.Clear();
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.Position(), 0);
  EXPECT_EQ(list.Data(), nullptr);
  // A cleared list must be usable again, not just empty.
  Append(list, "D");
  EXPECT_EQ(Contents(list), "D");
}

// The key decides the sort order; the tag numbers items with the same key in the order they were
// entered, so any swap among equals shows up.
struct TKeyed {
  char Key;
  char Tag;
};

TEST(TDoubleLinkedList, SortIsStable) {
  TDoubleLinkedList list(sizeof(TKeyed));
  const TKeyed items[] = {{'c', '1'}, {'a', '1'}, {'b', '1'}, {'a', '2'},
                          {'c', '2'}, {'b', '2'}, {'a', '3'}};
  for (const TKeyed& item : items) list.Insert(&item);
  // The cursor is moved off position 0 first, so that its reset by the sort can be seen.
  list.SetPosition(3);
  // True when the first item belongs after the second.
  list.Sort([](const void* x, const void* y) {
    // For equal keys the answer is false both ways round, so neither item is said to belong after
    // the other and they keep their order.
    return static_cast<const TKeyed*>(x)->Key > static_cast<const TKeyed*>(y)->Key;
  });
  EXPECT_EQ(list.Position(), 0);
  std::string order;
  for (list.First(); list.Data() != nullptr; list.Next()) {
    const auto* k = static_cast<const TKeyed*>(list.Data());
    order += k->Key;
    order += k->Tag;
  }
  EXPECT_EQ(order, "a1a2a3b1b2c1c2");
  // Links both ways are sound after the sort.
  std::string backwards;
  // Walking back from the end uses the other set of links, which a sort that relinks nodes could
  // leave wrong while the forward walk still looks right.
  for (list.Last(); list.Data() != nullptr; list.Previous())
    backwards += static_cast<const TKeyed*>(list.Data())->Key;
  EXPECT_EQ(backwards, "ccbbaaa");
}

TEST(TDoubleLinkedList, SortSurvivesAThrowingCompare) {
  TDoubleLinkedList list(1);
  Append(list, "EDCBA");
  int calls = 0;
  EXPECT_THROW(list.Sort([&calls](const void* x, const void* y) {
    // Sorting five items takes at least four comparisons, so the exception is certain to come, and
    // it comes in the middle of the work.
    if (++calls == 4) throw platform::rtl::EAbort(u"stop");
    return *static_cast<const char*>(x) > *static_cast<const char*>(y);
  }),
               platform::rtl::EAbort);
  EXPECT_EQ(list.Count(), 5);
  std::string contents = Contents(list);
  // The order after an aborted sort is not fixed, so the characters are sorted before comparing.
  // What counts is that no item is lost or doubled.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, "ABCDE");
}

TEST(TDoubleLinkedList, LongListIsFreedWithoutDeepRecursion) {
  TDoubleLinkedList list(1);
  const char c = 'x';
  // The real check is the destructor at the end of the test: freeing each node from within the
  // call for the one before would need a million nested calls.
  for (int i = 0; i < 1000000; ++i) list.Insert(&c);
  EXPECT_EQ(list.Count(), 1000000);
}

// ---------------------------------------------------------------------------
// TmkBufferedFileStream

class BufferedFileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = platform::os::CreateUniqueTempDir(u"mkClasses");
    FFile = FDir + u"data.bin";
    // The size spans more than two buffers of 4096 bytes and ends inside the third, so full and
    // partial buffers both occur.
    FContent.resize(10000);
    // Multiples of 7 taken modulo 256 repeat after 256 bytes, so data from the wrong buffer would
    // look right. The second term breaks that: byte 0 is 0, while byte 4096 is 28672 + 16 modulo
    // 256, which is 16.
    for (size_t i = 0; i < FContent.size(); ++i)
      FContent[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before a
    // test opens the file.
    std::ofstream(platform::os::ToSysPath(FFile), std::ios::binary)
        .write(FContent.data(), static_cast<std::streamsize>(FContent.size()));
  }
  void TearDown() override { platform::os::DeleteTree(FDir); }

  String FDir;
  String FFile;
  std::string FContent;
};

TEST_F(BufferedFileStreamTest, ReadsInPiecesThroughTheBuffer) {
  // The last argument gives the buffer size in units of 1024 bytes, so 4 means 4096.
  TmkBufferedFileStream s(FFile, platform::os::fmOpenRead | platform::os::fmShareDenyNone, 4);
  std::string got;
  std::vector<int32_t> pieces;
  char buf[3000];
  for (int i = 0; i < 5; ++i) {
    // Pieces of 3000 bytes do not line up with the buffer: the second one covers 3000 to 5999 and
    // crosses 4096. The fourth is short, and a read at the end gives 0 instead of an error.
    const int32_t n = s.Read(buf, 3000);
    pieces.push_back(n);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(pieces, (std::vector<int32_t>{3000, 3000, 3000, 1000, 0}));
  EXPECT_EQ(got, FContent);
  EXPECT_EQ(s.GetPosition(), 10000);
}

TEST_F(BufferedFileStreamTest, SeeksAndReadsAcrossBufferBoundaries) {
  TmkBufferedFileStream s(FFile, platform::os::fmOpenRead | platform::os::fmShareDenyNone, 4);
  // The steps share one stream, so relative seeks build on the step before: 4000 + 200 gives 4200,
  // then 4200 + 5000 - 100 gives 9100. The position column is the absolute result.
  const struct {
    int64_t offset;
    TSeekOrigin origin;
    int64_t position;
    int32_t count;
  } steps[] = {
      {4000, TSeekOrigin::soBeginning, 4000, 200},  // crosses 4096
      {0, TSeekOrigin::soCurrent, 4200, 5000},      // keeps the buffer, crosses two
      {-100, TSeekOrigin::soCurrent, 9100, 50},
      {-10, TSeekOrigin::soEnd, 9990, 100},  // short at the end
      {10, TSeekOrigin::soBeginning, 10, 8190},
      {8200, TSeekOrigin::soBeginning, 8200, 1},  // same position as the logical one
      {8201, TSeekOrigin::soBeginning, 8201, 1000},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(s.Seek(step.offset, step.origin), step.position);
    std::string buf(static_cast<size_t>(step.count), '\0');
    const int32_t n = s.Read(buf.data(), step.count);
    const int64_t expected = std::min<int64_t>(step.count, 10000 - step.position);
    // The checks below cut the buffer to this count, so a wrong count ends the test here.
    ASSERT_EQ(n, expected) << step.position;
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)),
              FContent.substr(static_cast<size_t>(step.position), static_cast<size_t>(n)))
        << step.position;
    EXPECT_EQ(s.GetPosition(), step.position + n);
  }
}

TEST_F(BufferedFileStreamTest, SeekingToTheEndAndBackKeepsReadsRight) {
  TmkBufferedFileStream s(FFile, platform::os::fmOpenRead | platform::os::fmShareDenyNone, 4);
  char buf[100];
  ASSERT_EQ(s.Read(buf, 100), 100);
  // Reposition the file to the logical position itself, then read past the
  // buffered bytes: the data must continue where it should.
  EXPECT_EQ(s.Seek(100, TSeekOrigin::soBeginning), 100);
  std::string rest(9900, '\0');
  EXPECT_EQ(s.Read(rest.data(), 9900), 9900);
  EXPECT_EQ(rest, FContent.substr(100));
  // The size is found through the end of the file and the position kept.
  EXPECT_EQ(s.Seek(50, TSeekOrigin::soBeginning), 50);
  EXPECT_EQ(s.GetSize(), 10000);
  EXPECT_EQ(s.GetPosition(), 50);
  ASSERT_EQ(s.Read(buf, 100), 100);
  EXPECT_EQ(std::string(buf, 100), FContent.substr(50, 100));
}

TEST_F(BufferedFileStreamTest, FailedSeekLeavesTheStreamAtZero) {
  TmkBufferedFileStream s(FFile, platform::os::fmOpenRead | platform::os::fmShareDenyNone, 4);
  char buf[10];
  s.Read(buf, 10);
  // A seek before the start reports a negative value instead of raising an exception.
  EXPECT_LT(s.Seek(-50, TSeekOrigin::soBeginning), 0);
  EXPECT_EQ(s.GetPosition(), 0);
  // The next read must deliver the start of the file, matching the reported position.
  ASSERT_EQ(s.Read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), FContent.substr(0, 10));
}

TEST_F(BufferedFileStreamTest, WritesGoToTheFile) {
  const String name = FDir + u"out.bin";
  {
    // The inner scope destroys the writing stream, and so closes the file, before it is opened
    // again for reading.
    TmkBufferedFileStream s(name, platform::os::fmCreate, 1);
    EXPECT_EQ(s.Write("hello ", 6), 6);
    EXPECT_EQ(s.Write("world", 5), 5);
    EXPECT_EQ(s.GetPosition(), 11);
    // Writing no bytes is allowed and reports 0.
    EXPECT_EQ(s.Write("x", 0), 0);
  }
  TmkBufferedFileStream r(name, platform::os::fmOpenRead, 1);
  char buf[32] = {};
  EXPECT_EQ(r.Read(buf, 32), 11);
  EXPECT_EQ(std::string(buf, 11), "hello world");
}

TEST_F(BufferedFileStreamTest, WriteAfterReadLandsAtTheLogicalPosition) {
  TmkBufferedFileStream s(FFile, platform::os::fmOpenReadWrite, 4);
  char buf[10];
  ASSERT_EQ(s.Read(buf, 10), 10);  // the file itself is 4096 bytes ahead
  // The write belongs at offset 10, where the reader logically stands, and not at 4096, where the
  // file does. Two bytes later the position is 12.
  EXPECT_EQ(s.Write("ZZ", 2), 2);
  EXPECT_EQ(s.GetPosition(), 12);
  s.Seek(8, TSeekOrigin::soBeginning);
  // These are bytes 8 to 13 of the file: the new text is at index 2 and 3, and the old bytes on
  // both sides of it must be untouched.
  ASSERT_EQ(s.Read(buf, 6), 6);
  EXPECT_EQ(std::string(buf + 2, 2), "ZZ");
  EXPECT_EQ(buf[0], FContent[8]);
  EXPECT_EQ(buf[4], FContent[12]);
}

TEST_F(BufferedFileStreamTest, OpenAndCreateFailuresNameTheFileAndTheReason) {
  const String missing = FDir + u"missing.bin";
  const String reason = platform::os::SysErrorMessage(platform::os::kErrorFileNotFound);
  EXPECT_EQ(MessageOf([&] { TmkBufferedFileStream(missing, platform::os::fmOpenRead, 4); }),
            u"Cannot open file stream " + missing + u": " + reason + u".");
  EXPECT_THROW(TmkBufferedFileStream(missing, platform::os::fmOpenRead, 4),
               platform::rtl::EFOpenError);
  const String noDir = FDir + u"no/such/dir/x.bin";
  const String created =
      MessageOf([&] { TmkBufferedFileStream(noDir, platform::os::fmCreate, 4); });
  // Only the start of the message is compared, because the system's reason for a missing directory
  // is not fixed by this test.
  EXPECT_EQ(created.rfind(u"Cannot create file stream " + noDir + u": ", 0), 0u)
      << platform::rtl::StringToUtf8(created);
  EXPECT_THROW(TmkBufferedFileStream(noDir, platform::os::fmCreate, 4),
               platform::rtl::EFCreateError);
}

}  // namespace
}  // namespace engine
