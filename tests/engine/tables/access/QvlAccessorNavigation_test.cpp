// Accessor navigation: order and sequence numbers on every access path in
// both directions with and without bounds, the ends of the data, filters,
// deletions under the accessor, removed indexes and record counts.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/tables/access/AccessorFixture.h"

namespace engine::access_test {
namespace {

using TOrder = std::vector<int32_t>;

// Sets up a five-record orders table with an index on quantity and an accessor on it, then checks
// where navigation calls leave that accessor. Results are compared as record numbers: A to E are
// records 1 to 5, while the index visits 2, 4, 1, 5, 3, so a step along the wrong path shows up at
// once. The walk helpers collect record and sequence numbers until a step returns nonzero, and
// Filter wraps a test on the quantity into a condition for the current accessor. SetUp must have
// filled the table and index first, and the accessor must go before the table it points to.
class AccessorNavigationTest : public ::testing::Test {
 public:
  void SetUp() override {
    CreateOrders(A);
    Table = OpenTestTable(A, u"Orders.qvlt");
    ASSERT_TRUE(Table);
    // Quantities out of record order: the index visits 2, 4, 1, 5, 3.
    FillOrders(*Table, {{u"A", 30}, {u"B", 10}, {u"C", 50}, {u"D", 20}, {u"E", 40}});
    // A negative result is an error, so the slot is checked before it is narrowed to an index
    // number.
    const int16_t slot = Table->CreateUserIndex(u"ByMenge", u"Menge", false, 0, TQvlProgressFunc());
    ASSERT_GE(slot, 0) << StringToUtf8(A.Services.LastErrorMsg());
    ByMenge = static_cast<TQvlIndexNo>(slot);
    Acc = std::make_unique<TQvlAccessor>(Table.get(), u"nav");
  }
  void TearDown() override {
    // The accessor was built from a raw pointer to the table, so it is closed while the table
    // still exists.
    Acc.reset();
    Table.reset();
  }

  // Records from First through Next, with their sequence numbers.
  void WalkForward(TOrder& Records, TOrder& Sequence) {
    for (int16_t rc = Acc->First(); rc == 0; rc = Acc->Next()) {
      Records.push_back(Acc->RecordNo());
      Sequence.push_back(Acc->SequenceNo());
      // Stops after 21 entries. The table has five records in the tests that use this helper, so a
      // walk that fails to end gives a failed comparison instead of a hang.
      if (Records.size() > 20) break;
    }
  }
  void WalkBackward(TOrder& Records, TOrder& Sequence) {
    for (int16_t rc = Acc->Last(); rc == 0; rc = Acc->Prior()) {
      Records.push_back(Acc->RecordNo());
      Sequence.push_back(Acc->SequenceNo());
      if (Records.size() > 20) break;
    }
  }
  // The condition is tied to the accessor that Acc holds at the moment of the call. After Acc is
  // replaced, a filter has to be made anew. The quantity is read from the record bytes passed in,
  // not from the accessor's position.
  std::unique_ptr<TFuncCondition> Filter(std::function<bool(int32_t Menge)> Test) {
    TQvlRelation* relation = Table.get();
    return std::make_unique<TFuncCondition>(
        Acc.get(), [relation, Test](const uint8_t* Record) { return Test(MengeOf(*relation, Record)); });
  }

  // The order of these members matters. The session is built from the folder's directory, and
  // destruction runs in reverse, so the accessor goes before the table, the table before the
  // session and the folder last.
  TTableFolder Folder;
  TSession A{Folder.Dir, 1, 101};
  std::unique_ptr<TTestTable> Table;
  std::unique_ptr<TQvlAccessor> Acc;
  TQvlIndexNo ByMenge = -1;
};

enum class TPath { Records, Bookmarks, Index };
enum class TBound { None, Lower, Upper };

// Order holds the records as First and Next should give them, with direction and bound already
// applied. The backward walk is checked against the same list reversed.
struct TPathCase {
  const char* Name;
  TPath Path;
  bool Reverse;
  TBound Bound;
  TOrder Order;
};

// Takes the list by value, so the caller's expected order stays as it was.
TOrder Reversed(TOrder Order) {
  std::reverse(Order.begin(), Order.end());
  return Order;
}

// Record order 1..5; bookmarks 4, 1, 5, 2 (a range does not narrow a list,
// which is its own selection); the index by quantity 2, 4, 1, 5, 3. Lower
// bounds: record 2 and quantity 20; upper bounds: record 4 and quantity 40.
const std::vector<TPathCase> kPathCases = {
    {"RecordsForward", TPath::Records, false, TBound::None, {1, 2, 3, 4, 5}},
    {"RecordsForwardLower", TPath::Records, false, TBound::Lower, {2, 3, 4, 5}},
    {"RecordsForwardUpper", TPath::Records, false, TBound::Upper, {1, 2, 3, 4}},
    {"RecordsReverse", TPath::Records, true, TBound::None, {5, 4, 3, 2, 1}},
    {"RecordsReverseLower", TPath::Records, true, TBound::Lower, {5, 4, 3, 2}},
    {"RecordsReverseUpper", TPath::Records, true, TBound::Upper, {4, 3, 2, 1}},
    {"BookmarksForward", TPath::Bookmarks, false, TBound::None, {4, 1, 5, 2}},
    {"BookmarksForwardLower", TPath::Bookmarks, false, TBound::Lower, {4, 1, 5, 2}},
    {"BookmarksForwardUpper", TPath::Bookmarks, false, TBound::Upper, {4, 1, 5, 2}},
    {"BookmarksReverse", TPath::Bookmarks, true, TBound::None, {2, 5, 1, 4}},
    {"BookmarksReverseLower", TPath::Bookmarks, true, TBound::Lower, {2, 5, 1, 4}},
    {"BookmarksReverseUpper", TPath::Bookmarks, true, TBound::Upper, {2, 5, 1, 4}},
    {"IndexForward", TPath::Index, false, TBound::None, {2, 4, 1, 5, 3}},
    {"IndexForwardLower", TPath::Index, false, TBound::Lower, {4, 1, 5, 3}},
    {"IndexForwardUpper", TPath::Index, false, TBound::Upper, {2, 4, 1, 5}},
    {"IndexReverse", TPath::Index, true, TBound::None, {3, 5, 1, 4, 2}},
    {"IndexReverseLower", TPath::Index, true, TBound::Lower, {3, 5, 1, 4}},
    {"IndexReverseUpper", TPath::Index, true, TBound::Upper, {5, 1, 4, 2}},
};

// Runs each case forward, backward, from before the first record and, where the path is not
// narrowed, by direct jumps. Example IndexReverseUpper: the bound 40 leaves records 2, 4, 1, 5 of
// the index, read backwards as 5, 1, 4, 2, so n is 4 and the sequence numbers run from 1 to 4.
TEST_F(AccessorNavigationTest, EveryPathVisitsItsOrderWithSequenceNumbers) {
  for (const TPathCase& c : kPathCases) {
    SCOPED_TRACE(c.Name);
    // All cases share one accessor, so the path, range and bookmarks of the case before must be
    // gone. The bookmark cases expect just the four entries appended next.
    Acc->Reset();
    for (const int32_t recNo : {4, 1, 5, 2}) Acc->Bookmarks().Append(recNo);
    switch (c.Path) {
      case TPath::Records: Acc->SetAccess(kNativeSortNo, c.Reverse); break;
      case TPath::Bookmarks: Acc->SetAccess(kBookmarkSortNo, c.Reverse); break;
      case TPath::Index: Acc->SetAccess(ByMenge, c.Reverse); break;
    }
    // The same SetRange call serves all paths, but its text is read according to the path: a
    // quantity on the index, a record number in record order. Hence 20 and 40 for the one, 2 and 4
    // for the other.
    const bool index = c.Path == TPath::Index;
    if (c.Bound == TBound::Lower) {
      ASSERT_EQ(Acc->SetRange(ByMenge, index ? u"20" : u"2", u"", u','), 0);
    }
    if (c.Bound == TBound::Upper) {
      ASSERT_EQ(Acc->SetRange(ByMenge, u"", index ? u"40" : u"4", u','), 0);
    }
    const auto n = static_cast<int32_t>(c.Order.size());
    // Sequence numbers count places along the path from 1, whatever the direction or bound. With
    // the lower bound 20 on the index, records 4, 1, 5, 3 have the numbers 1, 2, 3, 4.
    TOrder ascending;
    for (int32_t i = 1; i <= n; ++i) ascending.push_back(i);

    TOrder records;
    TOrder sequence;
    WalkForward(records, sequence);
    EXPECT_EQ(records, c.Order);
    EXPECT_EQ(sequence, ascending);
    EXPECT_EQ(Acc->Next(), kQvlNoRecord);
    EXPECT_EQ(Acc->RecordNo(), c.Order.back()) << "the end leaves the accessor where it was";
    EXPECT_EQ(Acc->SequenceNo(), n);

    // The helpers append to the lists they are given, so both are emptied before the second walk.
    records.clear();
    sequence.clear();
    WalkBackward(records, sequence);
    EXPECT_EQ(records, Reversed(c.Order));
    EXPECT_EQ(sequence, Reversed(ascending));
    EXPECT_EQ(Acc->Prior(), kQvlNoRecord);
    EXPECT_EQ(Acc->RecordNo(), c.Order.front());
    // The count respects the bound: record order from 2 upwards gives 4, not 5.
    EXPECT_EQ(Acc->RecordCount(), n);

    // From before the first record, Next stands where First does and Prior
    // where Last does.
    Acc->ToBoT();
    ASSERT_EQ(Acc->Next(), 0);
    EXPECT_EQ(Acc->RecordNo(), c.Order.front());
    Acc->ToBoT();
    ASSERT_EQ(Acc->Prior(), 0);
    EXPECT_EQ(Acc->RecordNo(), c.Order.back());

    // A record reached directly knows its place on an unbounded path.
    if (c.Bound == TBound::None || c.Path == TPath::Bookmarks) {
      // Places start at 1 and the vector at 0, hence the place - 1. The two calls are inverse:
      // GotoRecord followed by SequenceNo turns a record into its place, and GotoSequenceNo turns
      // the place back into the record.
      for (int32_t place = 1; place <= n; ++place) {
        ASSERT_EQ(Acc->GotoRecord(c.Order[static_cast<size_t>(place - 1)]), 0);
        EXPECT_EQ(Acc->SequenceNo(), place) << "record " << c.Order[static_cast<size_t>(place - 1)];
        // Leaves the record first, so that GotoSequenceNo has to find it and cannot pass by
        // staying put.
        Acc->ToBoT();
        EXPECT_EQ(Acc->GotoSequenceNo(place), c.Order[static_cast<size_t>(place - 1)]);
      }
    }
  }
}

// Deleting record 2 moves E from 5 to 2, so the table reads A, E, C, D and Next from 2 reaches C
// on 3. The second delete then takes D on 4, where no record has to move, and three records
// remain.
TEST_F(AccessorNavigationTest, DeletingTheCurrentRecordKeepsThePlaceOnTheMovedRecord) {
  ASSERT_EQ(Acc->GotoRecord(2), 0);
  ASSERT_EQ(Acc->DeleteRecord(), 0) << StringToUtf8(A.Services.LastErrorMsg());
  EXPECT_EQ(Acc->RecordNo(), 2);
  EXPECT_EQ(NameOf(*Acc), u"E") << "the formerly last record moved into the hole";
  ASSERT_EQ(Acc->Next(), 0);
  EXPECT_EQ(NameOf(*Acc), u"C");

  // Deleting the last record (nothing moves) leaves the accessor on the new last.
  ASSERT_EQ(Acc->Last(), 0);
  ASSERT_EQ(Acc->DeleteRecord(), 0);
  EXPECT_EQ(Acc->RecordNo(), 3);
  EXPECT_EQ(Table->RecordCount(), 3);
}

// A delete puts another record under the accessor, so the loop steps on only when it keeps a
// record. Here the work happens on record 1: A goes and E moves in, then D, then C, then B with
// quantity 10, which stays. A Next after each delete would skip the record that had just moved in.
TEST_F(AccessorNavigationTest, ALoopThatDeletesWhileScanningSeesEveryRecord) {
  int16_t rc = Acc->First();
  while (rc == 0 && Acc->RecordNo() > 0) {
    if (MengeOf(*Table, Acc->RecordPtr()) > 15) {
      ASSERT_EQ(Acc->DeleteRecord(), 0);
      // A negative number means no record is left to stand on, so there is nothing more to test.
      if (Acc->RecordNo() < 0) break;
    } else {
      rc = Acc->Next();
    }
  }
  ASSERT_EQ(Table->RecordCount(), 1);
  ASSERT_EQ(Acc->First(), 0);
  EXPECT_EQ(NameOf(*Acc), u"B");
}

// Deleting D on record 4 moves E from 5 to 4. The index then reads B on 2, A on 1, E on 4, C on 3,
// so the key after 20 is A, and the next step finds E under its new number.
TEST_F(AccessorNavigationTest, DeletingOnTheIndexPathStandsOnTheNextKey) {
  Acc->SetAccess(ByMenge, false);
  ASSERT_EQ(Acc->LocateRecord(ByMenge, u"20", u','), 1);
  ASSERT_EQ(NameOf(*Acc), u"D");
  ASSERT_EQ(Acc->DeleteRecord(), 0);
  EXPECT_EQ(NameOf(*Acc), u"A");
  ASSERT_EQ(Acc->Next(), 0);
  EXPECT_EQ(NameOf(*Acc), u"E") << "the moved record keeps its place in the index";
  EXPECT_EQ(Acc->RecordNo(), 4);
}

// The list 5, 2, 3 loses the entry 2, and its entry 5 becomes 2, which leaves 2, 3. Find returns a
// position counted from 0, so the renumbered entry is still the first.
TEST_F(AccessorNavigationTest, BookmarksFollowDeletesAndMoves) {
  for (const int32_t recNo : {5, 2, 3}) Acc->Bookmarks().Append(recNo);
  Acc->SetAccess(kBookmarkSortNo, false);
  ASSERT_EQ(Acc->GotoRecord(2), 0);
  ASSERT_EQ(Acc->DeleteRecord(), 0);
  // Record 5 moved to 2; the deleted entry is gone and the next entry is current.
  EXPECT_EQ(Acc->RecordNo(), 3);
  EXPECT_EQ(Acc->Bookmarks().Count(), 2);
  EXPECT_EQ(Acc->Bookmarks().Find(2), 0) << "the moved record's entry is renumbered";
}

// One navigation case: what to do from a fresh accessor, the result and the
// position expected.
struct TEdgeCase {
  const char* Name;
  // Gets the fixture for its filters and index number, and the accessor to act on. The returned
  // value is compared with Result, so a case can also return an access type there.
  std::function<int16_t(AccessorNavigationTest&, TQvlAccessor&)> Act;
  int16_t Result;
  // -1 stands for no current record, 0 for the record being appended.
  int32_t RecordNo;
};

TEST_F(AccessorNavigationTest, EdgeCases) {
  // Builds the filter when the case runs, not when the list is made, because the loop below
  // replaces the accessor that Filter ties it to.
  auto rejectAll = [this] { return Filter([](int32_t) { return false; }); };
  const std::vector<TEdgeCase> cases = {
      {"ReverseFirstIsTheLastRecordWithSequenceOne",
       [](auto&, TQvlAccessor& a) {
         a.SetAccess(kNativeSortNo, true);
         const int16_t rc = a.First();
         // Folds the sequence number into the result: a wrong one turns a successful First into -1
         // and fails the case.
         return rc == 0 && a.SequenceNo() == 1 ? rc : int16_t{-1};
       },
       0, 5},
      {"FilterRejectingAllFirst",
       [&](auto&, TQvlAccessor& a) {
         a.SetFilter(rejectAll());
         return a.First();
       },
       kQvlNoRecord, -1},
      {"FilterRejectingAllNextFromAValidRecord",
       [&](auto&, TQvlAccessor& a) {
         a.GotoRecord(3);
         a.SetFilter(rejectAll());
         return a.Next();
       },
       kQvlNoRecord, 3},
      {"FilterOnTheIndexPath",
       [&](auto& t, TQvlAccessor& a) {
         // Along the index, quantities 10 and 20 are rejected and 30 is the first to pass, which
         // is record 1. In record order record 1 would come first as well, but without any
         // rejection before it.
         a.SetFilter(t.Filter([](int32_t m) { return m > 20; }));
         a.SetAccess(t.ByMenge, false);
         return a.First();
       },
       0, 1},
      {"FailingFilterEndsNextWithItsError",
       [&](auto& t, TQvlAccessor& a) {
         a.GotoRecord(1);
         // An engine exception thrown inside the filter does not leave Next. It comes back as the
         // negated error number, -44, and the accessor stays on record 1.
         a.SetFilter(t.Filter([](int32_t) -> bool { throw EQvlEngine(44, {u"x"}); }));
         return a.Next();
       },
       -44, 1},
      {"IndexUpperBoundBelowEveryKey",
       [](auto& t, TQvlAccessor& a) {
         a.SetAccess(t.ByMenge, false);
         a.SetRange(t.ByMenge, u"", u"5", u',');
         return a.First();
       },
       kQvlNoRecord, -1},
      {"IndexLowerBoundAboveEveryKeyLast",
       [](auto& t, TQvlAccessor& a) {
         a.SetAccess(t.ByMenge, false);
         a.SetRange(t.ByMenge, u"60", u"", u',');
         return a.Last();
       },
       kQvlNoRecord, -1},
      {"GotoRecordZeroWithoutAppend", [](auto&, TQvlAccessor& a) { return a.GotoRecord(0); }, kQvlNoRecord, -1},
      {"GotoRecordBeyondTheEnd", [](auto&, TQvlAccessor& a) { return a.GotoRecord(6); }, kQvlNoRecord, -1},
      {"GotoRecordZeroWhileAppending",
       [](auto&, TQvlAccessor& a) {
         a.GotoRecord(2);
         if (a.Append() != 0) return int16_t{-1};
         a.GotoRecord(2);
         const int16_t rc = a.GotoRecord(0);
         // While a record is being appended, number 0 can be reached and reports the sequence
         // number -2 instead of a place on the path.
         return rc == 0 && a.SequenceNo() == -2 ? rc : int16_t{-1};
       },
       0, 0},
      {"NextPastTheEndStandsOnTheAppendedRecord",
       [](auto&, TQvlAccessor& a) {
         a.Append();
         a.GotoRecord(5);
         return a.Next();
       },
       0, 0},
      {"SetAccessBookmarksWithIndexMinusOneIsRecordOrder",
       [](auto&, TQvlAccessor& a) {
         a.SetAccess(TQvlAccessType::tatBookmarks, -1, false);
         return static_cast<int16_t>(a.AccessType());
       },
       static_cast<int16_t>(TQvlAccessType::tatRecordNo), -1},
      {"SetAccessBookmarksWithIndexZeroIsBookmarkOrder",
       [](auto&, TQvlAccessor& a) {
         a.SetAccess(TQvlAccessType::tatBookmarks, 0, false);
         return static_cast<int16_t>(a.AccessType());
       },
       static_cast<int16_t>(TQvlAccessType::tatBookmarks), -1},
      {"MoveByZeroOnAValidRecord",
       [](auto&, TQvlAccessor& a) {
         a.GotoRecord(4);
         return a.MoveBy(0);
       },
       0, 4},
      {"MoveByThreeStopsAtTheEnd",
       [](auto&, TQvlAccessor& a) {
         a.GotoRecord(4);
         // Only one step is possible from record 4. The move reports that the records ran out but
         // keeps the progress made, so the accessor ends on 5.
         return a.MoveBy(3);
       },
       kQvlNoRecord, 5},
  };
  for (const TEdgeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh accessor per case drops the filter, range, path and position of the one before.
    Acc = std::make_unique<TQvlAccessor>(Table.get(), u"edge");
    EXPECT_EQ(c.Act(*this, *Acc), c.Result);
    EXPECT_EQ(Acc->RecordNo(), c.RecordNo);
  }
}

TEST_F(AccessorNavigationTest, AnEmptyRelationHasNoRecords) {
  table_test::CreateOrders(A, u"Empty.qvlt");
  auto empty = OpenTestTable(A, u"Empty.qvlt");
  ASSERT_TRUE(empty);
  TQvlAccessor acc(empty.get(), u"empty");
  for (const bool reverse : {false, true}) {
    acc.SetAccess(kNativeSortNo, reverse);
    EXPECT_EQ(acc.First(), kQvlNoRecord);
    EXPECT_EQ(acc.Last(), kQvlNoRecord);
    EXPECT_EQ(acc.Next(), kQvlNoRecord);
    EXPECT_EQ(acc.Prior(), kQvlNoRecord);
    EXPECT_EQ(acc.RecordNo(), -1);
    EXPECT_EQ(acc.RecordCount(), 0);
  }
}

// The listener is called directly and the index itself stays in the table, so only the accessor's
// own reaction is checked: it ignores a higher index, gives up its path for its own, and counts
// down by one for a lower.
TEST_F(AccessorNavigationTest, RemovingTheWalkedIndexFallsBackToRecordOrder) {
  Acc->SetAccess(ByMenge, false);
  ASSERT_EQ(Acc->First(), 0);
  EXPECT_EQ(Table->CheckIndexRemovable(ByMenge), -116) << "the accessor walks it";
  Acc->ListenerIndexRemoved(static_cast<TQvlIndexNo>(ByMenge + 1));
  EXPECT_EQ(Acc->CurrentIndexNo(), ByMenge) << "a higher index does not matter";
  Acc->ListenerIndexRemoved(ByMenge);
  EXPECT_EQ(Acc->AccessType(), TQvlAccessType::tatRecordNo);
  EXPECT_EQ(Acc->CurrentIndexNo(), kNoIndex);
  EXPECT_EQ(Acc->RecordNo(), 2) << "the position stays";

  Acc->SetAccess(ByMenge, false);
  Acc->ListenerIndexRemoved(static_cast<TQvlIndexNo>(ByMenge - 1));
  EXPECT_EQ(Acc->CurrentIndexNo(), ByMenge - 1) << "a lower index renumbers the path";
}

// Clearing the table must reach the accessor by itself: the callback runs once, the position
// becomes -1 and the bookmarks are dropped, since their record numbers no longer exist.
TEST_F(AccessorNavigationTest, AnEmptiedRelationSendsTheAccessorBeforeTheFirstRecord) {
  int emptied = 0;
  Acc->SetOnRelationEmptied([&] { ++emptied; });
  Acc->Bookmarks().Append(3);
  ASSERT_EQ(Acc->GotoRecord(3), 0);
  ASSERT_GE(Table->ClearDat(), 0);
  EXPECT_EQ(emptied, 1);
  EXPECT_EQ(Acc->RecordNo(), -1);
  EXPECT_EQ(Acc->Bookmarks().Count(), 0);
}

// Five records plus 9994 make 9999, still counted by walking, and quantities 30, 50 and 40 pass,
// giving 3. One more record makes 10000, and the filtered count is given as -1, meaning not
// determined. Without a filter the count is available at this size too.
TEST_F(AccessorNavigationTest, AFilteredCountWalksUpTo9999RecordsOnly) {
  std::vector<std::pair<String, int32_t>> more(9994, {u"X", 1});
  FillOrders(*Table, more);
  ASSERT_EQ(Table->RecordCount(), 9999);
  Acc->SetFilter(Filter([](int32_t m) { return m >= 30; }));
  ASSERT_EQ(Acc->GotoRecord(4), 0);
  EXPECT_EQ(Acc->RecordCount(), 3);
  EXPECT_EQ(Acc->RecordNo(), 4) << "counting puts the position back";
  FillOrders(*Table, {{u"Y", 1}});
  EXPECT_EQ(Acc->RecordCount(), -1);
  Acc->SetFilter(nullptr);
  EXPECT_EQ(Acc->RecordCount(), 10000);
}

TEST_F(AccessorNavigationTest, BookmarkOperationsWithAConditionEndOnRecordOrder) {
  auto above = [this](int32_t Limit) { return Filter([Limit](int32_t m) { return m > Limit; }); };
  TQvlBookmarkList list;
  // The reversed index runs 3, 5, 1, 4, 2, so the quantities above 25 are met as 50, 40, 30. The
  // bookmark call below leaves the accessor in forward record order, not on this path.
  Acc->SetAccess(ByMenge, true);
  Acc->AppendBookmarks(*above(25), nullptr, list);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Find(3), 0) << "appended in the walk's order: 3, 5, 1";
  EXPECT_EQ(Acc->AccessType(), TQvlAccessType::tatRecordNo);
  EXPECT_FALSE(Acc->Reverse());

  // Only record 3 with quantity 50 lies above 45, which leaves 5 and 1. Find gives a negative
  // number for a record not in the list.
  Acc->RemoveBookmarks(*above(45), list);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_LT(list.Find(3), 0);

  list.Append(2);
  // The list is now 5, 1, 2. Records 3 and 5 lie above 35, but 3 is not in the list, and
  // intersecting adds nothing, so only 5 remains.
  Acc->IntersectBookmarks(*above(35), list);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_GE(list.Find(5), 0);

  // A reference accessor judges the candidate's record, not its own.
  TQvlAccessor reference(Table.get(), u"reference");
  TQvlRelation* relation = Table.get();
  reference.SetFilter(std::make_unique<TFuncCondition>(
      &reference, [relation](const uint8_t* Record) { return MengeOf(*relation, Record) < 45; }));
  TQvlBookmarkList referenced;
  // Above 25 are records 3, 5 and 1. The reference filter rejects 3, whose quantity 50 is not
  // below 45, so two are appended although the reference accessor itself was never positioned.
  Acc->AppendBookmarks(*above(25), &reference, referenced);
  EXPECT_EQ(referenced.Count(), 2);
  EXPECT_LT(referenced.Find(3), 0);
}

TEST_F(AccessorNavigationTest, ALentBufferServesTheValuesUntilItGoesBack) {
  ASSERT_EQ(Acc->GotoRecord(3), 0);
  std::vector<uint8_t> outside(static_cast<size_t>(Table->RecordSize()));
  Table->InitRecord(outside.data(), false);
  Table->SetInt32(outside.data(), 2, 77, false);
  // Returns the accessor's own buffer, which has to be handed back below. The lent memory must
  // stay alive until then.
  uint8_t* own = Acc->SwitchRecBuffer(outside.data());
  const TQvlDataType& type = *Acc->GetDataType(2);
  int32_t menge = 0;
  EXPECT_TRUE(Acc->ReadInt32(2, menge));
  EXPECT_EQ(menge, 77);
  EXPECT_EQ(type.GetInteger(*Acc->GetField(2)), 77) << "the field values follow the lent buffer";
  Acc->UnswitchRecBuffer(own);
  EXPECT_FALSE(Acc->RecBufUpdated()) << "the own buffer is read again";
  EXPECT_EQ(MengeOf(*Table, Acc->RecordPtr()), 50);
  EXPECT_EQ(type.GetInteger(*Acc->GetField(2)), 50);
}

// The range 20 to 40 covers records 4, 1, 5, and Push happens on 1. After Pop, Next gives 5 and
// then ends. Without the restored range it would go on to record 3.
TEST_F(AccessorNavigationTest, PushAndPopRestoreThePathAndPosition) {
  Acc->SetAccess(ByMenge, false);
  ASSERT_EQ(Acc->SetRange(ByMenge, u"20", u"40", u','), 0);
  ASSERT_EQ(Acc->First(), 0);
  ASSERT_EQ(Acc->Next(), 0);
  Acc->Push();
  Acc->SetAccess(kNativeSortNo, false);
  ASSERT_EQ(Acc->Last(), 0);
  Acc->Pop();
  EXPECT_EQ(Acc->AccessType(), TQvlAccessType::tatIndex);
  EXPECT_EQ(Acc->RecordNo(), 1);
  EXPECT_TRUE(Acc->HasRange());
  ASSERT_EQ(Acc->Next(), 0);
  EXPECT_EQ(Acc->RecordNo(), 5);
  EXPECT_EQ(Acc->Next(), kQvlNoRecord);
}

// LocateRecord answers 1 for a hit and 0 for none, and a miss keeps the position. LocateRecord2
// returns the record number instead, or 0 when nothing fits.
TEST_F(AccessorNavigationTest, LocatingByKeyTextAndByKeyPrefix) {
  EXPECT_EQ(Acc->LocateRecord(ByMenge, u"50", u','), 1);
  EXPECT_EQ(Acc->RecordNo(), 3);
  EXPECT_EQ(Acc->LocateRecord(ByMenge, u"35", u','), 0);
  EXPECT_EQ(Acc->RecordNo(), 3);

  // The key buffer must have the size of the index's key, since StringToIndex writes the converted
  // key into it.
  std::vector<uint8_t> key(static_cast<size_t>(Table->GetIndexFile(ByMenge)->IndSize()));
  ASSERT_EQ(Table->StringToIndex(ByMenge, u"35", 0, u',', key.data()), 0);
  bool exact = false;
  EXPECT_EQ(Acc->LocateRecord2(ByMenge, key.data(), 1, exact), 5) << "the next key at or after 35";
  EXPECT_FALSE(exact);
  // Going in as true, the flag demands an equal key. No quantity is 35, so the record with 40 that
  // was accepted before is now refused.
  exact = true;
  EXPECT_EQ(Acc->LocateRecord2(ByMenge, key.data(), 1, exact), 0);
  EXPECT_EQ(Acc->RecordNo(), 5) << "a failed search leaves the position";
}

// Records 3 and 5 pass the filter. The search follows the other accessor's index order 2, 4, 1, 5,
// 3 and so meets 5 first, where record order would give 3. GotoRecord reaches record 1 although
// the filter rejects it.
TEST_F(AccessorNavigationTest, TheFirstCommonRecordOfTwoAccessors) {
  TQvlAccessor other(Table.get(), u"other");
  other.SetAccess(ByMenge, false);
  Acc->SetFilter(Filter([](int32_t m) { return m >= 40; }));
  ASSERT_EQ(Acc->GotoRecord(1), 0);
  EXPECT_TRUE(Acc->FindFirstCommonRecord(other, false));
  EXPECT_EQ(Acc->RecordNo(), 1) << "without Move the position stays";
  EXPECT_TRUE(Acc->FindFirstCommonRecord(other, true));
  EXPECT_EQ(Acc->RecordNo(), 5) << "quantity 40 comes first in the other's order";
}

// Changing record 1 from 30 to 45 turns the index order into 2, 4, 5, 1, 3. A step from the old
// key 30 would land on record 5, while a step from the new key lands on 3, and Prior returns to 1.
TEST_F(AccessorNavigationTest, AChangedKeyUnderTheAccessorIsTakenUpBeforeTheNextStep) {
  Acc->SetAccess(ByMenge, false);
  ASSERT_EQ(Acc->LocateRecord(ByMenge, u"30", u','), 1);
  TQvlAccessor other(Table.get(), u"other");
  ASSERT_EQ(other.GotoRecord(1), 0);
  ASSERT_EQ(other.Edit(), 0);
  other.WriteInt32(2, 45, false);
  ASSERT_EQ(other.Post(), 0) << StringToUtf8(A.Services.LastErrorMsg());
  ASSERT_EQ(Acc->Next(), 0) << "the step starts from the record's new key";
  EXPECT_EQ(Acc->RecordNo(), 3);
  ASSERT_EQ(Acc->Prior(), 0);
  EXPECT_EQ(Acc->RecordNo(), 1);
  EXPECT_EQ(MengeOf(*Table, Acc->RecordPtr()), 45);
}

TEST_F(AccessorNavigationTest, FieldValuesComeFromTheKeyWhenTheyCan) {
  Acc->SetAccess(ByMenge, false);
  ASSERT_EQ(Acc->First(), 0);
  const TQvlDataType& type = *Acc->GetDataType(2);
  TQvlDataValue value;
  EXPECT_EQ(Acc->GetFieldValue(0, 2, value), 0) << "taken from the key";
  EXPECT_EQ(type.GetInteger(value), 10);
  // The value is released before it is filled again by the next call.
  type.DoneValue(value);
  EXPECT_EQ(Acc->GetFieldValue(3, 2, value), 0) << "read from the record";
  EXPECT_EQ(type.GetInteger(value), 10);
  type.DoneValue(value);
  EXPECT_EQ(Acc->GetLongValue(2, value, type), -52);
}

// On a fresh accessor in record order the bound is read as a record number, so text that is no
// number is refused with -46. The failed call leaves no range behind.
TEST_F(AccessorNavigationTest, ARangeTextThatIsNoNumberIsRefused) {
  EXPECT_EQ(Acc->SetRange(kNoIndex, u"zwei", u"", u','), -46);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"\"zwei\" is not a valid number");
  EXPECT_FALSE(Acc->HasRange());
}

// Accessors closed earlier leave their buffers to the next ones made: a new
// accessor still starts on a blank record without range or bookmarks.
TEST_F(AccessorNavigationTest, AnAccessorMadeAfterOthersClosedStartsBlank) {
  // Several rounds with four accessors each give later ones the chance to take over used buffers.
  // Each used accessor gets bookmarks, a path, a range and a position, so that anything left over
  // would show.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<TQvlAccessor>> used;
    for (int i = 0; i < 4; ++i) {
      auto acc = std::make_unique<TQvlAccessor>(Table.get(), u"used");
      for (const int32_t recNo : {4, 1}) acc->Bookmarks().Append(recNo);
      acc->SetAccess(ByMenge, false);
      ASSERT_EQ(acc->SetRange(ByMenge, u"20", u"40", u','), 0);
      ASSERT_EQ(acc->First(), 0);
      used.push_back(std::move(acc));
    }
    used.clear();
    TQvlAccessor fresh(Table.get(), u"fresh");
    EXPECT_EQ(fresh.Bookmarks().Count(), 0);
    EXPECT_FALSE(fresh.HasRange());
    EXPECT_EQ(fresh.RecordNo(), -1);
    const uint8_t* record = fresh.RecordPtr();
    const auto size = static_cast<size_t>(Table->RecordSize());
    // Each byte of the record must be zero, so the number of zero bytes has to equal the record
    // size.
    EXPECT_EQ(std::count(record, record + size, uint8_t{0}), static_cast<std::ptrdiff_t>(size));
    // No range is set here, so all five records must appear. A leftover range from 20 to 40 would
    // give only 4, 1, 5.
    fresh.SetAccess(ByMenge, false);
    TOrder records;
    for (int16_t rc = fresh.First(); rc == 0; rc = fresh.Next()) records.push_back(fresh.RecordNo());
    EXPECT_EQ(records, (TOrder{2, 4, 1, 5, 3}));
  }
}

}  // namespace
}  // namespace engine::access_test
