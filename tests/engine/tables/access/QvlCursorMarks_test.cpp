// The cursor's marks: adding, removing, walking, sorting and deleting the
// marked records with progress and stop.
#include <utility>

#include "tests/engine/tables/access/CursorOpsFixture.h"

namespace engine::cursorops_test {
namespace {

// Marks keep the order in which they were added: adding 4 again leaves {4, 2}, neither listing it
// twice nor moving it to the end. A number outside the table's records, such as 6 or 0 with five
// records, throws instead of answering a code.
TEST_F(CursorOpsTest, MarksAreKeptOncePerRecordAndOnlyForRecordsOfTheTable) {
  FillFive();
  auto cursor = MakeCursor();
  cursor->AddMark(4);
  cursor->AddMark(2);
  cursor->AddMark(4);
  EXPECT_EQ(Marks(*cursor), (std::vector<int32_t>{4, 2}));
  EXPECT_THROW(cursor->AddMark(6), EQvlEngine);
  EXPECT_THROW(cursor->AddMark(0), EQvlEngine);
  // Asking is more lenient than adding: IsMarked(0) answers false where AddMark(0) throws.
  EXPECT_TRUE(cursor->IsMarked(2));
  EXPECT_FALSE(cursor->IsMarked(0));
  // ToggleMark answers 0 both when it takes a mark away (2) and when it sets one (5), so the
  // caller has to read the list to learn which happened.
  EXPECT_EQ(cursor->ToggleMark(2), 0);
  EXPECT_EQ(cursor->ToggleMark(5), 0);
  EXPECT_EQ(Marks(*cursor), (std::vector<int32_t>{4, 5}));
  cursor->RemoveMark(4);
  TQvlBookmarkList copy;
  cursor->GetMarks(copy);
  EXPECT_EQ(copy.Count(), 1);
  EXPECT_EQ(cursor->Unmark(), 0);
  EXPECT_EQ(cursor->CountMarks(), 0);
}

TEST_F(CursorOpsTest, SortMarksOrdersByTheGivenOrder) {
  FillFive();
  auto cursor = MakeCursor();
  // Record 4 stays unmarked to show that sorting brings in no further record. By Menge the table
  // runs D B A E C, which is 4 2 1 5 3, so the marks come out as 2, 1, 5, 3.
  for (const int32_t r : {1, 2, 3, 5}) cursor->AddMark(r);
  EXPECT_EQ(cursor->SortMarks(u"Menge"), 0);
  EXPECT_EQ(Marks(*cursor), (std::vector<int32_t>{2, 1, 5, 3}));
  // An order that cannot be used is answered with a code, not thrown, and the cursor can still
  // sort afterwards.
  EXPECT_EQ(cursor->SortMarks(u"Nonsense"), kCurEngineError);
  EXPECT_EQ(cursor->SortMarks(String()), 0);
  EXPECT_EQ(Marks(*cursor), (std::vector<int32_t>{1, 2, 3, 5})) << "an empty order sorts by number";
}

TEST_F(CursorOpsTest, GotoMarkWalksTheViewToTheMarkedRecords) {
  FillFive();
  auto cursor = MakeCursor();
  EXPECT_EQ(cursor->GotoMark(1, true), kCurNoRecord) << "no marks";
  ASSERT_EQ(cursor->SetIndex(u"ByMenge", false), 0);  // D B A E C
  cursor->AddMark(1);
  cursor->AddMark(3);
  // The first argument is the direction, 1 forward and -1 backward. The second says whether to
  // begin at that direction's starting end of the view or to go on from the current record. Marks
  // 1 and 3 are A and C, which the order D B A E C meets in that sequence.
  EXPECT_EQ(cursor->GotoMark(1, true), kCurFound);
  EXPECT_EQ(NameOf(*cursor), u"A");
  EXPECT_EQ(cursor->GotoMark(1, false), kCurFound);
  EXPECT_EQ(NameOf(*cursor), u"C");
  EXPECT_EQ(cursor->GotoMark(1, false), kCurNoRecord);
  // Starting again with true does not depend on where the failed step before it left the cursor.
  EXPECT_EQ(cursor->GotoMark(-1, true), kCurFound);
  EXPECT_EQ(NameOf(*cursor), u"C");
  EXPECT_EQ(cursor->GotoMark(-1, false), kCurFound);
  EXPECT_EQ(NameOf(*cursor), u"A");
}

TEST_F(CursorOpsTest, ExchangeMarksSwapsWithAnAccessorsList) {
  FillFive();
  auto cursor = MakeCursor();
  cursor->AddMark(3);
  TQvlAccessor& other = CatalogAccessor();
  // The accessor belongs to the catalog, so its list is emptied first to make the counts below
  // exact.
  other.Bookmarks().Clear();
  other.Bookmarks().Append(1);
  other.Bookmarks().Append(2);
  cursor->ExchangeMarks(other);
  EXPECT_EQ(Marks(*cursor), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(other.Bookmarks().Count(), 1);
  EXPECT_EQ(cursor->Mark(u"x", 0, TQvlProgressFunc()), 0);
}

TEST_F(CursorOpsTest, DeletingMarkedRecordsDeletesExactlyThoseRecords) {
  Fill({{u"A", 1}, {u"B", 2}, {u"C", 3}, {u"D", 4}, {u"E", 5}, {u"F", 6}});
  auto cursor = MakeCursor();
  // F (the last record) moves into A's place when A goes; its mark moves along.
  for (const int32_t r : {1, 6, 3}) cursor->AddMark(r);
  // Marks are worked off in list order, and the result depends on it. Deleting 1 moves F there (F
  // B C D E) and its mark 6 becomes 1; deleting F moves E there (E B C D); deleting 3 moves D
  // there, which leaves E B D.
  EXPECT_EQ(cursor->DeleteMarkedRecords(TQvlProgressFunc(), false), 0) << S.LastError();
  EXPECT_EQ(AllNames(), "EBD");
  EXPECT_EQ(cursor->CountMarks(), 0);
}

TEST_F(CursorOpsTest, AMarkListedTwiceNeverDeletesAnUnmarkedRecord) {
  Fill({{u"A", 1}, {u"B", 2}, {u"C", 3}, {u"D", 4}});
  auto cursor = MakeCursor();
  // Lists handed over from outside may hold a record twice.
  TQvlAccessor& other = CatalogAccessor();
  other.Bookmarks().Clear();
  // Deleting B moves D into place 2. If the second entry were still followed, it would hit D,
  // which nobody marked.
  other.Bookmarks().Append(2);
  other.Bookmarks().Append(2);
  cursor->ExchangeMarks(other);
  EXPECT_EQ(cursor->DeleteMarkedRecords(TQvlProgressFunc(), false), 0) << S.LastError();
  EXPECT_EQ(AllNames(), "ADC") << "only B is gone; D moved into its place";
}

TEST_F(CursorOpsTest, DeletionProgressComesBeforeTheMarkAndAnAnswerOfOneStops) {
  std::vector<std::pair<String, int32_t>> rows;
  for (int32_t i = 0; i < 1000; ++i) rows.emplace_back(u"R", i);
  Fill(rows);
  struct TCase {
    int32_t Marks;
    int32_t StopAt;  // the report (StopAt, Marks) answers 1
    int32_t Deleted;
    std::pair<int32_t, int32_t> FirstInside;
  };
  // The order of the cases matters: the first stops before its first deletion and leaves all 1000
  // rows for the second to mark. There the report for mark 10 comes before that record is deleted,
  // so 9 are gone. With 150 marks the second report is already for mark 1, with 1000 marks it is
  // for mark 10.
  const TCase cases[] = {{150, 1, 0, {1, 150}}, {1000, 10, 9, {10, 1000}}};
  for (const TCase& c : cases) {
    auto cursor = MakeCursor();
    for (int32_t r = 1; r <= c.Marks; ++r) cursor->AddMark(r);
    const int32_t before = Table().RecordCount();
    std::vector<std::pair<int32_t, int32_t>> reports;
    const auto progress = [&](int32_t Done, int32_t Total) -> int16_t {
      reports.emplace_back(Done, Total);
      return Done == c.StopAt ? 1 : 0;
    };
    // A run stopped by the callback still answers 0, so the caller tells a stop from a full run by
    // the marks that remain.
    EXPECT_EQ(cursor->DeleteMarkedRecords(progress, false), 0);
    EXPECT_EQ(before - Table().RecordCount(), c.Deleted);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0], std::make_pair(0, c.Marks));
    EXPECT_EQ(reports[1], c.FirstInside);
    EXPECT_EQ(reports.size(), 2u) << "the run stopped";
    EXPECT_EQ(cursor->CountMarks(), c.Marks - c.Deleted) << "the marks not reached stay";
  }
}

}  // namespace
}  // namespace engine::cursorops_test
