// The cursor's filters: static and incremental conditions in force and
// pending, the mark combinations, word filters, rebuilding and refreshing,
// and the lists kept current after posts.
#include "tests/engine/tables/access/CursorOpsFixture.h"

namespace engine::cursorops_test {
namespace {
namespace cursor_filters {

// Sets conditions and word lists on a cursor and compares the records it then shows, or the marks
// it then holds, with the expected ones. The last argument of SetUserSqlFilter and SetWordFilter
// chooses between a filter in force, which changes the view at once, and a pending one, which
// waits until ActivateFilter puts it in force. A pending static filter lives in the same mark list
// that AddMark fills, so the combination modes can subtract from it, intersect it or add to it.
// Posts and refreshes then have to keep these lists in step with the table.
constexpr auto kSql = TQvlExpressionSyntax::tesQuorvelSQL;
constexpr auto kPl = TQvlExpressionSyntax::tesQuorvelPL;

TEST_F(CursorOpsTest, AStaticFilterShowsTheSatisfyingRecordsInSortOrder) {
  FillFive();
  auto cursor = MakeCursor();
  // Mode 1 collects the satisfying records into a list. FillFive stores A 5, B 3, C 9, D 1 and E
  // 7, so Menge>4 leaves A, C and E, and sorting by Menge turns that into A 5, E 7, C 9.
  cursor->SetUserSqlFilter(u"Menge>4", kSql, 1, false);
  EXPECT_EQ(cursor->ActiveFilterKind(), TQvlFilterKind::tfkStatic);
  EXPECT_EQ(View(*cursor), "ACE");
  ASSERT_EQ(cursor->SetIndex(u"ByMenge", false), 0) << S.LastError();
  EXPECT_EQ(View(*cursor), "AEC");
  ASSERT_EQ(cursor->SetIndex(u"ByMenge", true), 0) << S.LastError();
  EXPECT_EQ(View(*cursor), "CEA");
  // SetRecordNo takes the record number in the table, not a position in the view.
  EXPECT_EQ(cursor->SetRecordNo(2), kCurNoRecord) << "B is outside the view";
}

TEST_F(CursorOpsTest, AnIncrementalFilterIsEvaluatedOnEveryRecordAndSurvivesASortChange) {
  FillFive();
  auto cursor = MakeCursor();
  // Mode 15 makes the filter incremental. A 5, B 3 and D 1 pass, and because no sorted list is
  // stored, a new index only changes the order in which they appear.
  cursor->SetUserSqlFilter(u"Menge<6", kPl, 15, false);
  EXPECT_EQ(cursor->ActiveFilterKind(), TQvlFilterKind::tfkIncremental);
  EXPECT_EQ(View(*cursor), "ABD");
  ASSERT_EQ(cursor->SetIndex(u"ByMenge", false), 0) << S.LastError();
  EXPECT_EQ(View(*cursor), "DBA") << "a rebuild keeps the filter in force";
  // Deactivating does not discard the filter: it becomes the pending one, so ActivateFilter can
  // restore it without the condition being given again.
  cursor->DeactivateFilter();
  EXPECT_EQ(View(*cursor), "DBAEC");
  EXPECT_EQ(cursor->ActivateFilter(), 0);
  EXPECT_EQ(View(*cursor), "DBA") << "the deactivated filter came back as the pending one";
}

TEST_F(CursorOpsTest, APendingStaticFilterFillsTheMarksUntilItIsActivated) {
  FillFive();
  auto cursor = MakeCursor();
  cursor->SetUserSqlFilter(u"Menge>4", kSql, 1, true);
  // Marks are record numbers: 1, 3 and 5 are A, C and E.
  EXPECT_EQ(Marks(*cursor), (std::vector<int32_t>{1, 3, 5}));
  EXPECT_EQ(View(*cursor), "ABCDE") << "the view is not filtered yet";
  EXPECT_EQ(cursor->ActivateFilter(), 0);
  EXPECT_EQ(View(*cursor), "ACE");
  EXPECT_EQ(cursor->CountMarks(), 0) << "the marks went over to the view";
}

TEST_F(CursorOpsTest, BackgroundModesCombineTheMarksWithTheCondition) {
  Fill({{u"anna", 1}, {u"ANNA", 2}, {u"bert", 3}, {u"Carl", 4}});
  struct TCase {
    const char16_t* Condition;
    int16_t Mode;
    std::vector<int32_t> Marks;
  };
  // Each case starts with the marks 1, 2, 3. Menge>1 holds for records 2, 3 and 4, so mode 3
  // leaves 1 and mode 6 leaves 2 and 3. Name=anna hits only record 1, but with bit 0x10 also
  // record 2, so that 3 remains. Menge>2 hits 3 and 4; 3 is already marked, so mode 7 appends just
  // 4.
  const TCase cases[] = {
      {u"Menge>1", 3, {1}},           // minus the satisfying records
      {u"Menge>1", 6, {2, 3}},        // intersected
      {u"Name=anna", 0x13, {3}},      // minus, compared without case
      {u"Name=anna", 3, {2, 3}},      // minus, compared with case
      {u"Menge>2", 7, {1, 2, 3, 4}},  // plus, without duplicates
  };
  for (const TCase& c : cases) {
    // A new cursor for each case keeps the marks of one case out of the next.
    auto cursor = MakeCursor();
    cursor->AddMark(1);
    cursor->AddMark(2);
    cursor->AddMark(3);
    cursor->SetUserSqlFilter(c.Condition, kSql, c.Mode, true);
    EXPECT_EQ(Marks(*cursor), c.Marks) << StringToUtf8(c.Condition) << " mode " << c.Mode;
  }
}

TEST_F(CursorOpsTest, AddingToTheMarksTakesOnlyRecordsTheViewAccepts) {
  FillFive();
  auto cursor = MakeCursor();
  cursor->SetUserSqlFilter(u"Menge<8", kSql, 15, false);
  // Menge>4 holds for A 5, C 9 and E 7, but the filter in force accepts only values below 8, so C
  // is not added to the empty mark list.
  cursor->SetUserSqlFilter(u"Menge>4", kSql, 7, true);
  EXPECT_EQ(Marks(*cursor), (std::vector<int32_t>{1, 5})) << "C (9) is outside the view";
}

TEST_F(CursorOpsTest, APendingIncrementalFilterTurnsIntoItsRecordsBeforeACombination) {
  FillFive();
  auto cursor = MakeCursor();
  cursor->SetUserSqlFilter(u"Menge>2", kSql, 15, true);
  // An incremental filter has no record list to subtract from, so its condition is first turned
  // into the records A, B, C and E. Mode 3 then takes away C 9 and E 7.
  cursor->SetUserSqlFilter(u"Menge>6", kSql, 3, true);
  EXPECT_EQ(Marks(*cursor), (std::vector<int32_t>{1, 2})) << "A 5 and B 3: above 2, not above 6";
  EXPECT_EQ(cursor->ActivateFilter(), 0);
  EXPECT_EQ(View(*cursor), "AB");
}

TEST_F(CursorOpsTest, ModeBitsBecomePreparationOptions) {
  FillFive();
  auto cursor = MakeCursor();
  using O = TQvlPrepareOption;
  // 0x71 is mode 1 with the bits 0x10, 0x20 and 0x40 added. The language double keeps the options
  // of the last preparation, which shows how the bits were translated; 0x11 further down leaves
  // only case-insensitive comparison.
  cursor->SetUserSqlFilter(u"Menge>4", kSql, 0x71, false);
  EXPECT_EQ(Language.LastOptions, (TQvlPrepareOptions{O::tpoCaseInsensitive, O::tpoUseJokers, O::tpoLocalFormats,
                                                      O::tpoNativeJokers}));
  cursor->SetUserSqlFilter(u"Menge>4", kSql, 0x11, true);
  EXPECT_EQ(Language.LastOptions, (TQvlPrepareOptions{O::tpoCaseInsensitive}));
  // 0x75 is mode 5 with the same three added bits, of which a locate passes on less than a filter
  // does.
  EXPECT_EQ(cursor->Locate(u"Menge>4", kSql, 0x75), kCurFound);
  EXPECT_EQ(Language.LastOptions, (TQvlPrepareOptions{O::tpoLocalFormats})) << "a locate takes local formats only";
}

TEST_F(CursorOpsTest, AnEditedRecordMovesToItsSortedPlaceInTheView) {
  FillFive();
  auto cursor = MakeCursor();
  ASSERT_EQ(cursor->SetIndex(u"ByMenge", false), 0);
  cursor->SetUserSqlFilter(u"Menge>4", kSql, 1, false);
  EXPECT_EQ(View(*cursor), "AEC");
  ASSERT_EQ(cursor->SetRecordNo(1), 1);
  ASSERT_EQ(cursor->Edit(), 0);
  // A goes from 5 to 8 and still satisfies the filter, so it stays in the view but now sorts
  // between E 7 and C 9.
  ASSERT_GE(cursor->Accessor().SetAsStringW(2, u"8", false), 0);
  ASSERT_EQ(cursor->EditConfirm(), 0) << S.LastError();
  EXPECT_EQ(View(*cursor), "EAC");
}

TEST_F(CursorOpsTest, ABadConditionRaisesAndLeavesTheFiltersAlone) {
  FillFive();
  auto cursor = MakeCursor();
  cursor->SetUserSqlFilter(u"Menge>4", kSql, 1, false);
  // The error has to come before the filter in force is replaced, otherwise the old view A, C, E
  // would be lost.
  EXPECT_THROW(cursor->SetUserSqlFilter(u"!", kSql, 1, false), EQvlEngine);
  EXPECT_EQ(View(*cursor), "ACE");
}

// The search's own error reaches the caller, not the internal error.
TEST_F(CursorOpsTest, AWordFilterWithoutAFullTextIndexRaisesTheSearchsError) {
  FillFive();
  auto cursor = MakeCursor();
  // The exception is caught by hand because its code and message are checked, not just its type;
  // FAIL covers the case that nothing is thrown.
  try {
    cursor->SetWordFilter(u"apple", 0, false);
    FAIL() << "no error";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 6);
    EXPECT_EQ(e.Message(), S.Services().LastErrorMsg());
  }
}

TEST_F(CursorOpsTest, UnknownModesAndForegroundCombinationsChangeNothing) {
  FillFive();
  auto cursor = MakeCursor();
  cursor->AddMark(2);
  // Modes 3, 6 and 7 combine with the marks and so work only on a pending filter; in the
  // foreground they are ignored. The mark on record 2 would give a combination away: mode 7, for
  // instance, would add 1, 3 and 5.
  for (const int16_t mode : {3, 6, 7}) cursor->SetUserSqlFilter(u"Menge>4", kSql, mode, false);
  cursor->SetUserSqlFilter(u"Menge>4", kSql, 9, true);
  EXPECT_EQ(View(*cursor), "ABCDE");
  EXPECT_EQ(Marks(*cursor), (std::vector<int32_t>{2}));
}

TEST_F(CursorOpsTest, CloseClearsBothFilters) {
  FillFive();
  auto cursor = MakeCursor();
  cursor->SetUserSqlFilter(u"Menge>4", kSql, 1, false);
  // One filter is now in force and another pending, so Close has both to clear.
  cursor->SetUserSqlFilter(u"Menge>8", kSql, 1, true);
  cursor->Close();
  EXPECT_EQ(cursor->ActiveFilterKind(), TQvlFilterKind::tfkNone);
  cursor->Open();
  EXPECT_EQ(View(*cursor), "ABCDE");
  // Activating with nothing pending answers 0 and leaves the view unfiltered.
  EXPECT_EQ(cursor->ActivateFilter(), 0);
  EXPECT_EQ(View(*cursor), "ABCDE") << "nothing was left pending";
}

TEST_F(CursorOpsTest, AnEditedRecordThatNoLongerSatisfiesLeavesTheViewAndANewOneJoins) {
  FillFive();
  auto cursor = MakeCursor();
  cursor->SetUserSqlFilter(u"Menge>4", kSql, 1, false);
  ASSERT_EQ(cursor->SetRecordNo(1), 1);
  ASSERT_EQ(cursor->Edit(), 0);
  // A drops from 5 to 2 and no longer satisfies Menge>4, so posting removes it from the list while
  // the cursor stands on it.
  ASSERT_GE(cursor->Accessor().SetAsStringW(2, u"2", false), 0);
  ASSERT_EQ(cursor->EditConfirm(), 0) << S.LastError();
  EXPECT_EQ(cursor->RecordNo(), 3) << "the cursor moved on to the next entry";
  EXPECT_EQ(View(*cursor), "CE");
  ASSERT_EQ(cursor->Append(), 0);
  ASSERT_GE(cursor->Accessor().SetAsStringW(1, u"F", false), 0);
  // F 8 satisfies the filter and is added when the append is confirmed; G 1 below is stored in the
  // table but stays out of the view.
  ASSERT_GE(cursor->Accessor().SetAsStringW(2, u"8", false), 0);
  ASSERT_EQ(cursor->AppendConfirm(), 0) << S.LastError();
  EXPECT_EQ(View(*cursor), "CEF");
  ASSERT_EQ(cursor->Append(), 0);
  ASSERT_GE(cursor->Accessor().SetAsStringW(1, u"G", false), 0);
  ASSERT_GE(cursor->Accessor().SetAsStringW(2, u"1", false), 0);
  ASSERT_EQ(cursor->AppendConfirm(), 0) << S.LastError();
  EXPECT_EQ(View(*cursor), "CEF") << "G does not satisfy the filter";
}

TEST_F(CursorOpsTest, APendingStaticFilterFollowsPostedRecords) {
  FillFive();
  auto cursor = MakeCursor();
  cursor->SetUserSqlFilter(u"Menge>4", kSql, 1, true);
  ASSERT_EQ(cursor->SetRecordNo(2), 2);
  ASSERT_EQ(cursor->Edit(), 0);
  ASSERT_GE(cursor->Accessor().SetAsStringW(2, u"6", false), 0);
  ASSERT_EQ(cursor->EditConfirm(), 0) << S.LastError();
  ASSERT_EQ(cursor->SetRecordNo(1), 1);
  ASSERT_EQ(cursor->Edit(), 0);
  ASSERT_GE(cursor->Accessor().SetAsStringW(2, u"0", false), 0);
  ASSERT_EQ(cursor->EditConfirm(), 0) << S.LastError();
  // The list starts as 1, 3, 5. B rises to 6 and is appended as 2, then A falls to 0 and 1 is
  // removed, which leaves 3, 5, 2 in order of arrival rather than by record number.
  EXPECT_EQ(Marks(*cursor), (std::vector<int32_t>{3, 5, 2}));
}

TEST_F(CursorOpsTest, RefreshRecollectsADirtyCursor) {
  FillFive();
  auto cursor = MakeCursor();
  cursor->SetUserSqlFilter(u"Menge>4", kSql, 1, false);
  EXPECT_EQ(cursor->Refresh(false), 0) << "nothing changed";
  // F is added without going through this cursor, so the stored list is out of date until Refresh
  // collects it again; the dirty flag reports this, and the refresh clears it.
  Fill({{u"F", 6}});
  EXPECT_TRUE(cursor->DirtyFlag());
  EXPECT_EQ(cursor->Refresh(true), 1);
  EXPECT_EQ(View(*cursor), "ACEF");
  EXPECT_FALSE(cursor->DirtyFlag());
}

TEST_F(CursorOpsTest, ARebuildKeepsActiveMarksAndFallsBackToTheFirstRecord) {
  FillFive();
  auto cursor = MakeCursor();
  cursor->AddMark(5);
  cursor->AddMark(2);
  cursor->AddMark(4);
  EXPECT_EQ(cursor->ActivateFilter(), 0);
  EXPECT_EQ(cursor->ActiveFilterKind(), TQvlFilterKind::tfkBookmarks);
  // Activated marks keep the order in which they were set, 5, 2, 4, and not the order of the
  // record numbers.
  EXPECT_EQ(View(*cursor), "EBD");
  ASSERT_EQ(cursor->SetRecordNo(2), 2);
  cursor->Rebuild();
  EXPECT_EQ(cursor->RecordNo(), 2) << "the remembered record is still in the view";
  EXPECT_EQ(View(*cursor), "EBD");
}

// ---------------------------------------------------------------- word filters

class CursorWordFilterTest : public CursorOpsTest {
 protected:
  // Prepares word search in steps that build on each other: the dictionary table Words is created
  // and opened, gets its index on Word, and the records are filled in before CreateFullTextIndex
  // runs over Name with Words as its dictionary.
  void SetUp() override {
    CursorOpsTest::SetUp();
    TQvlColumnDefs columns;
    catalog_test::AddWide(columns, u"Word", 40);
    catalog_test::AddRecordId(columns, u"Id");
    ASSERT_EQ(Cat().CreateTable(u"Words", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, columns, nullptr,
                                nullptr, nullptr, nullptr, TRelFieldsMode::rfmNone, nullptr),
              0)
        << S.LastError();
    const int16_t words = Cat().TryOpenTable(u"Words", String(), kQvlRightsAccess, true, false);
    ASSERT_GT(words, 0) << S.LastError();
    auto* dictionary = dynamic_cast<TQvlBaseTable*>(Cat().GetRelation(words));
    ASSERT_GE(dictionary->CreateUserIndex(u"ByWord", u"Word", false, 0, TQvlProgressFunc()), 0) << S.LastError();
    Fill({{u"red apple", 1}, {u"green apple", 2}, {u"red cherry", 3}, {u"plum", 4}});
    ASSERT_EQ(Table().CreateFullTextIndex(u"Text", u"Name", u"Words", String(), TQvlProgressFunc2(), nullptr), 0)
        << S.LastError();
  }
  // Lists the view as full names, each closed by a semicolon. A negative answer ends the loop,
  // which is also what First gives on an empty view.
  std::string Names(TQvlCursor& Cursor) {
    std::string names;
    for (int16_t rc = Cursor.First(); rc >= 0; rc = Cursor.Next()) names += StringToUtf8(NameOf(Cursor)) + ";";
    return names;
  }
};

TEST_F(CursorWordFilterTest, AWordFilterShowsTheHitsAndCombinesWithACondition) {
  auto cursor = MakeCursor();
  cursor->SetWordFilter(u"apple", 0, false);
  EXPECT_EQ(Names(*cursor), "red apple;green apple;");
  // The words stay in force beside the new condition: apple hits records 1 and 2, Menge>1 holds
  // for 2, 3 and 4, so only green apple remains.
  cursor->SetUserSqlFilter(u"Menge>1", kSql, 1, false);
  EXPECT_EQ(Names(*cursor), "green apple;") << "condition and words both hold";
  // red hits records 1 and 3, and the excluded apple takes 1 away again.
  cursor->SetWordFilter(u"-apple red", 0, false);
  EXPECT_EQ(Names(*cursor), "red cherry;") << "a leading exclusion";
}

TEST_F(CursorWordFilterTest, AnEmptyWordFilterGivesAnEmptyListUnlessAConditionIsSet) {
  auto cursor = MakeCursor();
  // An empty word list means no hits, not an unfiltered view.
  cursor->SetWordFilter(u"", 0, false);
  EXPECT_EQ(Names(*cursor), "");
  EXPECT_EQ(cursor->First(), kCurNoRecord);
  cursor->SetWordFilter(u"", 0, true);
  EXPECT_EQ(cursor->CountMarks(), 0);
  // Once a condition is set, the empty word list no longer restricts anything, and Menge>2 alone
  // selects records 3 and 4.
  cursor->SetUserSqlFilter(u"Menge>2", kSql, 1, false);
  EXPECT_EQ(Names(*cursor), "red cherry;plum;");
}

TEST_F(CursorWordFilterTest, APendingWordFilterFillsTheMarks) {
  auto cursor = MakeCursor();
  // The hits go into the marks as record numbers: red apple is 1 and red cherry is 3.
  cursor->SetWordFilter(u"red", 0, true);
  EXPECT_EQ(Marks(*cursor), (std::vector<int32_t>{1, 3}));
}

}  // namespace cursor_filters
}  // namespace
}  // namespace engine::cursorops_test
