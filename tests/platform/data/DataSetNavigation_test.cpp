// The buffer ring over 1,000 rows: walking both ways, MoveBy, bookmarks,
// the scroll distance a 10-buffer link sees, centring, and a ring that turns
// without allocating.
#include <gtest/gtest.h>

#include "tests/platform/data/MemDataSet.h"

namespace platform::data::test {
namespace {

// A link that records what the data set tells it.
class TRecordingLink : public TDataLink {
 public:
  std::vector<int32_t> Scrolls;
  int32_t Changes = 0;
  int32_t Records = 0;
  int32_t ActiveChanges = 0;

 protected:
  void DataSetScrolled(int32_t distance) override { Scrolls.push_back(distance); }
  void DataSetChanged() override { ++Changes; }
  void RecordChanged(TField*) override { ++Records; }
  void ActiveChanged() override { ++ActiveChanges; }
};

class Navigation : public ::testing::Test {
 protected:
  TMemDataSet ds{{{u"ID", TFieldType::ftInteger}, {u"Name", TFieldType::ftString, 10}}};
  void SetUp() override {
    int32_t next = 1;
    ds.AddRows(1000, [&](TDataSet& d) { d.FieldByName(u"ID").SetAsInteger(next++); });
  }
  int32_t Id() { return ds.FieldByName(u"ID").AsInteger(); }
};

TEST_F(Navigation, ForwardToEofVisitsEveryRowOnce) {
  ds.First();
  EXPECT_TRUE(ds.Bof());
  std::vector<int32_t> seen;
  while (!ds.Eof()) {
    seen.push_back(Id());
    ds.Next();
  }
  ASSERT_EQ(seen.size(), 1000u);
  for (int32_t i = 0; i < 1000; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i + 1);
  EXPECT_EQ(Id(), 1000);  // the last row stays active at EOF
  EXPECT_EQ(ds.MoveBy(5), 0);
}

TEST_F(Navigation, BackwardFromTheEnd) {
  ds.Last();
  EXPECT_TRUE(ds.Eof());
  int32_t expected = 1000;
  while (!ds.Bof()) {
    ASSERT_EQ(Id(), expected);
    --expected;
    ds.Prior();
  }
  EXPECT_EQ(expected, 0);
  EXPECT_EQ(Id(), 1);
}

TEST_F(Navigation, MoveByFiftyBothWaysAndAtTheEdges) {
  ds.First();
  EXPECT_EQ(ds.MoveBy(50), 50);
  EXPECT_EQ(Id(), 51);
  EXPECT_EQ(ds.MoveBy(50), 50);
  EXPECT_EQ(Id(), 101);
  EXPECT_EQ(ds.MoveBy(-50), -50);
  EXPECT_EQ(Id(), 51);
  EXPECT_EQ(ds.MoveBy(-50), -50);
  EXPECT_EQ(Id(), 1);
  EXPECT_FALSE(ds.Bof());
  EXPECT_EQ(ds.MoveBy(-50), 0);  // nothing before the first row
  EXPECT_TRUE(ds.Bof());
  ds.Last();
  EXPECT_EQ(ds.MoveBy(-49), -49);
  EXPECT_EQ(Id(), 951);
  EXPECT_EQ(ds.MoveBy(60), 49);
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(Id(), 1000);
  EXPECT_EQ(ds.RecNo(), 1000);
}

TEST_F(Navigation, BookmarksReturnToTheirRow) {
  ds.First();
  ds.MoveBy(499);
  const TBookmark mark = ds.GetBookmark();
  ASSERT_EQ(mark.size(), 4u);
  EXPECT_TRUE(ds.BookmarkValid(mark.data()));
  ds.First();
  const TBookmark first = ds.GetBookmark();
  ds.GotoBookmark(mark);
  EXPECT_EQ(Id(), 500);
  EXPECT_EQ(ds.CompareBookmarks(mark.data(), mark.data()), 0);
  EXPECT_EQ(ds.CompareBookmarks(nullptr, mark.data()), 1);
  EXPECT_EQ(ds.CompareBookmarks(mark.data(), nullptr), -1);
  EXPECT_NE(ds.CompareBookmarks(first.data(), mark.data()), 0);
  ds.MoveBy(10);
  ds.Delete();  // row 510 goes; its neighbours stay reachable
  const int32_t gone = 9999;
  EXPECT_FALSE(ds.BookmarkValid(&gone));
  ds.GotoBookmark(first);
  EXPECT_EQ(Id(), 1);
  // A bookmark of another size is refused before the cursor reads it.
  EXPECT_THROW(ds.GotoBookmark(TBookmark{1, 2}), EDatabaseError);
  EXPECT_EQ(Id(), 1);
}

TEST_F(Navigation, TenBufferLinkGetsTheScrollDistance) {
  TDataSource source;
  TRecordingLink link;
  link.SetBufferCount(10);
  link.SetDataSource(&source);
  source.SetDataSet(&ds);
  EXPECT_EQ(link.ActiveChanges, 1);
  ASSERT_EQ(ds.BufferCount(), 10);
  ds.First();
  EXPECT_EQ(link.RecordCount(), 10);
  link.Scrolls.clear();
  ds.MoveBy(15);  // 9 steps inside the window, then 6 rows scroll in
  ds.MoveBy(-3);  // inside the window
  ds.MoveBy(-10); // 6 steps to the top, then 4 rows scroll in above
  EXPECT_EQ(link.Scrolls, (std::vector<int32_t>{6, 0, -4}));
  EXPECT_EQ(Id(), 3);
  EXPECT_EQ(link.ActiveRecord(), 0);
  ds.MoveBy(4);
  EXPECT_EQ(link.ActiveRecord(), 4);
  // A thousand steps forward turn the ring; no buffer is allocated again.
  const int32_t allocs = ds.AllocCount();
  while (!ds.Eof()) ds.Next();
  EXPECT_EQ(ds.AllocCount(), allocs);
  EXPECT_EQ(link.ActiveRecord(), 9);
  link.SetDataSource(nullptr);
  EXPECT_EQ(ds.BufferCount(), 1);
  EXPECT_EQ(Id(), 1000);
}

TEST_F(Navigation, CenteringPutsTheRecordInTheMiddleBuffer) {
  TDataSource source;
  TRecordingLink link;
  link.SetBufferCount(10);
  link.SetDataSource(&source);
  source.SetDataSet(&ds);
  ds.First();
  ds.MoveBy(499);
  const TBookmark mark = ds.GetBookmark();
  ds.First();
  ds.GotoBookmark(mark);  // exact and centred
  EXPECT_EQ(Id(), 500);
  EXPECT_EQ(ds.ActiveRecord(), 4);
  EXPECT_EQ(link.ActiveRecord(), 4);
  link.Scrolls.clear();
  ds.MoveBy(-4);  // rows 496..499 are already buffered
  EXPECT_EQ(Id(), 496);
  ds.MoveBy(5);   // rows 501..505 too
  EXPECT_EQ(Id(), 501);
  EXPECT_EQ(link.Scrolls, (std::vector<int32_t>{0, 0}));
  // Centring near the top keeps what exists before the record.
  ds.First();
  ds.Next();
  ds.UpdateCursorPos();
  ds.Resync(rmCenter);
  EXPECT_EQ(Id(), 2);
  EXPECT_EQ(ds.ActiveRecord(), 1);
}

TEST_F(Navigation, ShrinkingTheRingKeepsTheActiveRecord) {
  TDataSource source;
  TRecordingLink big;
  big.SetBufferCount(10);
  big.SetDataSource(&source);
  source.SetDataSet(&ds);
  ds.First();
  ds.MoveBy(8);
  EXPECT_EQ(ds.ActiveRecord(), 8);
  big.SetBufferCount(3);
  EXPECT_EQ(ds.BufferCount(), 3);
  EXPECT_EQ(ds.ActiveRecord(), 2);
  EXPECT_EQ(Id(), 9);
  ds.Next();
  EXPECT_EQ(Id(), 10);
  ds.MoveBy(-3);
  EXPECT_EQ(Id(), 7);
}

TEST(NavigationEmpty, EmptyDataSetIsBofAndEof) {
  TMemDataSet ds({{u"ID", TFieldType::ftInteger}});
  ds.Open();
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_TRUE(ds.Bof());
  EXPECT_TRUE(ds.Eof());
  ds.Next();
  ds.Last();
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_TRUE(ds.GetBookmark().empty());
  EXPECT_TRUE(ds.FieldByName(u"ID").IsNull());
  ds.Close();
  EXPECT_THROW(ds.First(), EDatabaseError);
}

}  // namespace
}  // namespace platform::data::test
