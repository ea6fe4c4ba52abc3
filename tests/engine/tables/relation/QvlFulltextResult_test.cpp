// Full-text hit sets: bounds of the hit list, combining, cloning and the
// transfer into bookmark lists.
#include "engine/tables/relation/QvlFulltextResult.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/storage/base/QvlBookmarkList.h"

namespace engine {
namespace {

// Walks the list with FindFirst and FindNext until the index turns negative and reads the record
// number at each stop. Tests compare this walk, so they do not depend on which slots the entries
// occupy.
std::vector<int32_t> Live(const TQvlBookmarkList& list) {
  std::vector<int32_t> out;
  for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) out.push_back(list[i]);
  return out;
}

void Fill(TQvlBookmarkList& list, std::initializer_list<int32_t> recs) {
  for (const int32_t r : recs) list.Append(r);
}

TEST(QvlFulltextResult, HitsBeyondTheCountAreIgnored) {
  TQvlFulltextResult result(100);
  // Record numbers count from 1, so 100 is the last one a set for 100 records takes. Both calls
  // return 0, which means the return value does not tell a taken hit from an ignored one;
  // IsIncluded does.
  EXPECT_EQ(result.AppendReference(100, 55), 0);
  EXPECT_EQ(result.AppendReference(101, 55), 0);
  EXPECT_TRUE(result.IsIncluded(100));
  EXPECT_FALSE(result.IsIncluded(101));
  EXPECT_EQ(result.GetRelevance(0), 0);
  EXPECT_EQ(result.GetRelevance(99), 0);
  result.RemoveReference(100);
  EXPECT_FALSE(result.IsIncluded(100));
  EXPECT_TRUE(result.Columns().empty());
  EXPECT_TRUE(result.SearchExpression().empty());
}

TEST(QvlFulltextResult, ColumnsAndTextAreKept) {
  TQvlFulltextResult result({2, 5}, u"Haus*", 10);
  EXPECT_EQ(result.Columns(), (TQvlColumnArray{2, 5}));
  EXPECT_EQ(result.SearchExpression(), u"Haus*");
  EXPECT_EQ(result.MaxRecordCount(), 10);
}

TEST(QvlFulltextResult, RaisingTheCountKeepsHitsLoweringLeavesTheBytes) {
  TQvlFulltextResult result(100);
  result.AppendReference(60, 0);
  result.SetMaxRecordCount(200);
  EXPECT_TRUE(result.IsIncluded(60));
  EXPECT_FALSE(result.IsIncluded(150));
  result.SetMaxRecordCount(50);
  EXPECT_EQ(result.MaxRecordCount(), 50);
  EXPECT_TRUE(result.IsIncluded(60));  // the bytes stay
  // Fill sets hits after the count was lowered to 50, while record 60 still answers as included.
  // The transfer must therefore stop at the count and not at the stored bytes, giving exactly 1 to
  // 50.
  result.Fill();
  TQvlBookmarkList list;
  result.ApplyToBookmarks(list, 1);
  const auto live = Live(list);
  ASSERT_EQ(live.size(), 50u);
  EXPECT_EQ(live.front(), 1);
  EXPECT_EQ(live.back(), 50);
}

struct TApplyCase {
  int16_t Mode;
  std::initializer_list<int32_t> Before;
  std::vector<int32_t> After;
};

TEST(QvlFulltextResult, ApplyToBookmarksModes) {
  // The hits are 5 and 7 in each case. Mode 1 replaces the list, mode 2 leaves the hit 7 that the
  // list lacked, mode 3 takes the hits out of the list, and mode 6 keeps what both have. Modes 4
  // and 0 leave the list as it was.
  const TApplyCase cases[] = {
      {1, {3, 5, 9}, {5, 7}},
      {2, {5}, {7}},
      {3, {3, 5, 9}, {3, 9}},
      {6, {3, 5, 9}, {5}},
      {4, {3, 5, 9}, {3, 5, 9}},
      {0, {3}, {3}},
  };
  for (const auto& c : cases) {
    TQvlFulltextResult result(10);
    result.AppendReference(5, 0);
    result.AppendReference(7, 0);
    TQvlBookmarkList list;
    Fill(list, c.Before);
    result.ApplyToBookmarks(list, c.Mode);
    EXPECT_EQ(Live(list), c.After) << "mode " << c.Mode;
  }
}

TEST(QvlFulltextResult, CombiningWorksOverTheCommonBytes) {
  TQvlFulltextResult a(32);
  TQvlFulltextResult b(32);
  a.AppendReference(1, 0);
  a.AppendReference(2, 0);
  b.AppendReference(2, 0);
  b.AppendReference(3, 0);
  // Combining changes the object it is called on, so both operations start from a clone and a
  // keeps its hits 1 and 2.
  auto andResult = a.Clone();
  andResult->AndFTResult(b);
  EXPECT_FALSE(andResult->IsIncluded(1));
  EXPECT_TRUE(andResult->IsIncluded(2));
  auto orResult = a.Clone();
  orResult->OrFTResult(b);
  EXPECT_TRUE(orResult->IsIncluded(3));
  EXPECT_TRUE(orResult->IsIncluded(1));

  // The other list covers the first byte only: bytes 2..4 of this list stay.
  TQvlFulltextResult shortOne(8);
  shortOne.Fill();
  TQvlFulltextResult longOne(32);
  longOne.AppendReference(20, 0);
  // Inverting the full first byte gives no hits for 1 to 8. Record 21 guards the rest: it would
  // become a hit if the bytes the short set lacks were taken as empty and then inverted.
  longOne.OrNotFTResult(shortOne);
  for (int32_t r = 1; r <= 8; ++r) EXPECT_FALSE(longOne.IsIncluded(r)) << r;
  EXPECT_TRUE(longOne.IsIncluded(20));
  EXPECT_FALSE(longOne.IsIncluded(21));
}

TEST(QvlFulltextResult, BitArraysNarrowAndReplaceTheHits) {
  TQvlFulltextResult result(16);
  result.Fill();
  TQvlBitArray filter(16, false);
  // Bits count from 0 and records from 1, so bit 3 stands for record 4 and bit 9 below for record
  // 10.
  filter.SetBit(3);
  result.IntersectWithBitArray(filter);
  EXPECT_TRUE(result.IsIncluded(4));
  EXPECT_FALSE(result.IsIncluded(5));
  TQvlBitArray other(16, false);
  other.SetBit(9);
  result.CopyFromBitArray(other);
  EXPECT_FALSE(result.IsIncluded(4));
  EXPECT_TRUE(result.IsIncluded(10));
}

TEST(QvlFulltextResult, CloneIsIndependent) {
  TQvlFulltextResult result({1}, u"x", 10);
  result.AppendReference(3, 0);
  auto clone = result.Clone();
  EXPECT_EQ(clone->Columns(), result.Columns());
  EXPECT_EQ(clone->SearchExpression(), u"x");
  clone->Clear();
  EXPECT_FALSE(clone->IsIncluded(3));
  EXPECT_TRUE(result.IsIncluded(3));
}

}  // namespace
}  // namespace engine
