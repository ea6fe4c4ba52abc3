// The table cursor: navigation and its result codes, sort orders, access
// paths and user ranges, editing with its confirm and cancel codes, record
// and long-value transfer, and what a deletion does to the marks.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/engine/tables/access/CursorFixture.h"

namespace engine::cursor_core_test {
namespace {

// ---------------------------------------------------------------------------
// Navigation

TEST_F(CursorTest, NavigationWalksTheRecordsAndAnswersTheInterfaceCodes) {
  auto c = NewCursor();
  // These are the Menge values of records 1 to 5 in record order; the tests below use them to
  // recognise records.
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{30, 10, 50, 20, 40}));
  EXPECT_EQ(c->Next(), kCurNoRecord) << "past the end";
  EXPECT_EQ(c->First(), kCurFound);
  // From record 1, three steps on lead to 4 and one back to 3. Five back from there would pass the
  // start, which answers no record.
  EXPECT_EQ(c->MoveBy(3), kCurOk);
  EXPECT_EQ(c->GetRecordNo(), 4);
  EXPECT_EQ(c->MoveBy(-1), kCurOk);
  EXPECT_EQ(c->GetPhysicalRecordNo(), 3);
  EXPECT_EQ(c->MoveBy(-5), kCurNoRecord);
  EXPECT_EQ(c->Last(), kCurFound);
  EXPECT_EQ(c->GetRecordNo(), 5);
  EXPECT_EQ(c->RecordCount(), 5);
  EXPECT_EQ(c->RowCount(), 5);
  EXPECT_EQ(c->IsSequenced(), 1);
}

TEST_F(CursorTest, FirstOnAnEmptyViewAnswersNoRecordAndLastAlsoRecordsMessage19) {
  auto c = NewCursor();
  const std::vector<uint8_t> lower = RecordWith(1000);
  const std::vector<uint8_t> upper = RecordWith(2000);
  ASSERT_EQ(c->SetAccess(u"ByMenge", false), kCurOk);
  // The highest Menge is 50, so the range 1000 to 2000 holds nothing. Setting an empty range still
  // succeeds; it shows only when the cursor is moved.
  ASSERT_EQ(c->SetUserRange(lower.data(), upper.data(), 0, 0), kCurOk);
  // Cleared so that the 0 read after First can only mean that First recorded no message.
  S.Services().ClearLastError();
  EXPECT_EQ(c->First(), kCurNoRecord);
  EXPECT_EQ(S.Services().LastErrorCode(), 0) << "First records nothing";
  EXPECT_EQ(c->Last(), kCurNoRecord);
  EXPECT_EQ(S.Services().LastErrorCode(), 19);
  EXPECT_EQ(S.LastError(), "Record not found");
}

TEST_F(CursorTest, SetRecordNoGoesOnlyToRecordsOfTheView) {
  auto c = NewCursor();
  EXPECT_EQ(c->SetRecordNo(3), 3);
  EXPECT_EQ(MengeOf(*c), 50);
  // Of the negative numbers tried, -1 has a meaning of its own: it puts the cursor before the
  // first record and answers 0, not the number. -2 is refused like any missing record.
  EXPECT_EQ(c->SetRecordNo(-2), kCurNoRecord);
  EXPECT_EQ(c->SetRecordNo(9), kCurNoRecord);
  EXPECT_EQ(c->GetRecordNo(), 3) << "a refused record leaves the cursor in place";
  EXPECT_EQ(c->SetRecordNo(-1), 0);
  EXPECT_EQ(c->GetRecordNo(), -1) << "before the first record";
  EXPECT_EQ(c->Next(), kCurOk);
  EXPECT_EQ(c->GetRecordNo(), 1);

  // Menge 20..40 on the index: records 1 (30), 4 (20) and 5 (40).
  ASSERT_EQ(c->SetAccess(u"ByMenge", false), kCurOk);
  const std::vector<uint8_t> lower = RecordWith(20);
  const std::vector<uint8_t> upper = RecordWith(40);
  ASSERT_EQ(c->SetUserRange(lower.data(), upper.data(), 0, 0), kCurOk);
  EXPECT_EQ(c->GetRecordNo(), 4) << "the range moves to its first record";
  EXPECT_EQ(c->SetRecordNo(5), 5);
  EXPECT_EQ(c->SetRecordNo(2), kCurNoRecord) << "Menge 10 lies outside the range";
  EXPECT_EQ(c->SetRecordNo(3), kCurNoRecord) << "Menge 50 lies outside the range";
  EXPECT_EQ(c->GetRecordNo(), 5);
  // With the range gone, record 2 (Menge 10), refused above, can be reached again.
  c->ClearUserRange();
  EXPECT_EQ(c->GetRecordNo(), 5) << "clearing the range does not move";
  EXPECT_EQ(c->SetRecordNo(2), 2);
}

TEST_F(CursorTest, SequenceNumbersFollowTheOrder) {
  auto c = NewCursor();
  ASSERT_EQ(c->SetIndex(u"ByMenge", false), kCurOk);
  // A sequence number is a place in the current order, not a record number: place 2 by Menge is
  // the value 20, which is record 4. Valid places run from 1 to 5.
  EXPECT_EQ(c->SetSequenceNo(2), 2);
  EXPECT_EQ(MengeOf(*c), 20);
  EXPECT_EQ(c->GetSequenceNo(), 2);
  EXPECT_EQ(c->SetSequenceNo(6), kCurNoRecord) << "beyond the view";
  EXPECT_EQ(c->SetSequenceNo(0), kCurNoRecord);
  EXPECT_EQ(MengeOf(*c), 20) << "a refused place leaves the cursor where it was";
  EXPECT_EQ(c->SetSequenceNo(5), 5);
  EXPECT_EQ(MengeOf(*c), 50);
}

// ---------------------------------------------------------------------------
// Sort order, access path and user range

TEST_F(CursorTest, SetIndexOrdersByTheIndexForwardsAndBackwards) {
  auto c = NewCursor();
  EXPECT_EQ(c->SetIndex(u"ByMenge", false), kCurOk);
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{10, 20, 30, 40, 50}));
  // The second argument turns the order round on the same index.
  EXPECT_EQ(c->SetIndex(u"ByMenge", true), kCurOk);
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{50, 40, 30, 20, 10}));
  EXPECT_EQ(c->SetIndex(u"NoSuchIndex", false), kCurNoIndex);
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{50, 40, 30, 20, 10})) << "a refused index changes nothing";
  // An empty name takes the sort order off and returns to record order, unlike an unknown name,
  // which is refused.
  EXPECT_EQ(c->SetIndex(String(), false), kCurOk);
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{30, 10, 50, 20, 40}));
}

TEST_F(CursorTest, SetIndexKeepsTheCurrentRecord) {
  auto c = NewCursor();
  ASSERT_EQ(c->SetRecordNo(4), 4);
  ASSERT_EQ(c->SetIndex(u"ByMenge", false), kCurOk);
  EXPECT_EQ(c->GetRecordNo(), 4);
  // Record 4 has Menge 20. In index order 30 follows it; in record order it would be 40, so the
  // step shows which order is in force.
  EXPECT_EQ(c->Next(), kCurOk);
  EXPECT_EQ(MengeOf(*c), 30) << "the walk goes on in index order";
}

TEST_F(CursorTest, SetSortOrderFindsOrCreatesAnIndex) {
  auto c = NewCursor();
  EXPECT_EQ(c->SetSortOrder(u"Name"), kCurOk) << "an index on Name is created";
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{30, 10, 50, 20, 40}));
  EXPECT_EQ(c->SetSortOrder(u"Menge"), kCurOk);
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{10, 20, 30, 40, 50}));
  // A column that does not exist makes the order itself invalid, a different code from the
  // kCurNoIndex that SetIndex gives for an unknown index name.
  EXPECT_EQ(c->SetSortOrder(u"NoSuchColumn"), kCurInvalidIndexDef);
  EXPECT_EQ(c->SetSortOrder(String()), kCurOk);
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{30, 10, 50, 20, 40}));
}

TEST_F(CursorTest, SetAccessChoosesThePathByName) {
  auto c = NewCursor();
  struct TCase {
    const char16_t* Name;
    bool SwitchMarks;
    int16_t Result;
    TQvlAccessType Path;
  };
  // The cases run on one cursor, so each starts from the path the one before left. Names match
  // whatever their case, and an empty name means the record number path. The marks path is refused
  // when SwitchMarks is false.
  const TCase cases[] = {
      {u"ByMenge", false, kCurOk, TQvlAccessType::tatIndex},
      {u"nUMMER", false, kCurOk, TQvlAccessType::tatRecordNo},
      {u"bymenge", false, kCurOk, TQvlAccessType::tatIndex},
      {u"", false, kCurOk, TQvlAccessType::tatRecordNo},
      {u"Markierung", false, kCurInvalidAccess, TQvlAccessType::tatRecordNo},
      {u"Unbekannt", false, kCurInvalidAccess, TQvlAccessType::tatRecordNo},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(t.Name));
    EXPECT_EQ(c->SetAccess(t.Name, t.SwitchMarks), t.Result);
    EXPECT_EQ(c->Accessor().AccessType(), t.Path);
    EXPECT_FALSE(c->Accessor().Reverse());
  }
}

TEST_F(CursorTest, SwitchingToTheMarksWalksThemAndLeavingGivesThemBack) {
  auto c = NewCursor();
  c->Marks().Append(3);
  c->Marks().Append(1);
  // With SwitchMarks true the cursor's own list and the accessor's path list change places, so the
  // marks become the path to walk. They are walked in list order, records 3 and 1, giving 50 and
  // 30.
  ASSERT_EQ(c->SetAccess(u"Markierung", true), kCurOk);
  EXPECT_EQ(c->Accessor().AccessType(), TQvlAccessType::tatBookmarks);
  EXPECT_EQ(c->CountMarks(), 0) << "the cursor's list is the former path list, cleared";
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{50, 30}));
  // Leaving with true swaps the lists back, order included. The path list is empty afterwards.
  ASSERT_EQ(c->SetAccess(u"Nummer", true), kCurOk);
  EXPECT_EQ(c->MarkList(), (std::vector<int32_t>{3, 1}));
  EXPECT_EQ(c->Accessor().Bookmarks().Count(), 0);
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{30, 10, 50, 20, 40}));
}

TEST_F(CursorTest, AUserRangeNeedsAnIndexPathAndCountsLevels) {
  auto c = NewCursor();
  // The bounds need not occur in the table: 15 and 45 enclose 20, 30 and 40.
  const std::vector<uint8_t> lower = RecordWith(15);
  const std::vector<uint8_t> upper = RecordWith(45);
  // On the record number path there is no key to compare with, so the range is refused until an
  // index path is chosen.
  EXPECT_EQ(c->SetUserRange(lower.data(), upper.data(), 0, 0), kCurInvalidAccess);
  ASSERT_EQ(c->SetAccess(u"ByMenge", false), kCurOk);
  EXPECT_EQ(c->SetUserRange(lower.data(), upper.data(), 0, 0), kCurOk);
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{20, 30, 40}));
  // The last two arguments are the level counts for the lower and upper bound; here 1 and 1 select
  // the same records as 0 and 0.
  EXPECT_EQ(c->SetUserRange(lower.data(), upper.data(), 1, 1), kCurOk);
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{20, 30, 40}));
  c->ClearUserRange();
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{10, 20, 30, 40, 50}));
}

// ---------------------------------------------------------------------------
// Editing

TEST_F(CursorTest, ConfirmAndCancelAnswerNotInEditModeOutsideTheirState) {
  auto c = NewCursor();
  ASSERT_EQ(c->First(), kCurFound);
  EXPECT_EQ(c->AppendConfirm(), kCurNotEditing);
  EXPECT_EQ(c->AppendCancel(), kCurNotEditing);
  // Browsing, editing and appending are separate states, and a confirm or cancel for the wrong one
  // changes nothing: the edit and the append below can still be cancelled properly after the
  // refused calls.
  EXPECT_EQ(c->EditConfirm(), kCurNotEditing);
  ASSERT_EQ(c->Edit(), kCurOk);
  EXPECT_EQ(c->AppendConfirm(), kCurNotEditing) << "an edit is not an append";
  EXPECT_EQ(c->AppendCancel(), kCurNotEditing);
  EXPECT_EQ(c->EditCancel(), kCurOk);
  ASSERT_EQ(c->Append(), kCurOk);
  EXPECT_EQ(c->EditConfirm(), kCurNotEditing) << "an append is not an edit";
  EXPECT_EQ(c->AppendCancel(), kCurOk);
  EXPECT_EQ(Rel().RecordCount(), 5);
}

TEST_F(CursorTest, EditConfirmWritesAndEditCancelKeepsTheRecord) {
  auto c = NewCursor();
  ASSERT_EQ(c->SetRecordNo(2), 2);
  ASSERT_EQ(c->Edit(), kCurOk);
  // Both the relation and the record number have to match; the next two checks vary one at a time.
  EXPECT_TRUE(c->IsEditingRecord(Idx, 2));
  EXPECT_FALSE(c->IsEditingRecord(Idx, 3));
  EXPECT_FALSE(c->IsEditingRecord(Idx + 1, 2));
  // Unlike the path names of SetAccess, which ignore case, a column name in another case is
  // unknown.
  EXPECT_EQ(c->SetFieldAsStringW(nullptr, u"menge", u"11"), kCurUnknownColumn) << "column names match exactly";
  ASSERT_EQ(c->SetFieldAsStringW(nullptr, u"Menge", u"11"), kCurOk);
  EXPECT_EQ(c->EditCancel(), kCurOk);
  EXPECT_FALSE(c->IsEditingRecord(Idx, 2));
  // The 11 was written to the edit buffer only, so after the cancel the stored 10 shows again.
  EXPECT_EQ(MengeOf(*c), 10);

  ASSERT_EQ(c->Edit(), kCurOk);
  ASSERT_EQ(c->SetFieldAsString(nullptr, u"Menge", "12"), kCurOk);
  ASSERT_EQ(c->EditConfirm(), kCurOk);
  EXPECT_EQ(c->GetRecordNo(), 2);
  // A second cursor reads the record afresh, which shows that 12 was stored and is not just left
  // in the first cursor's buffer.
  auto other = NewCursor();
  ASSERT_EQ(other->SetRecordNo(2), 2);
  EXPECT_EQ(MengeOf(*other), 12);
}

TEST_F(CursorTest, AnAppendedRecordBecomesCurrentAndDeleteRemovesIt) {
  auto c = NewCursor();
  ASSERT_EQ(c->SetIndex(u"ByMenge", false), kCurOk);
  ASSERT_EQ(AppendOrder(*c, u"F", 25), kCurOk);
  EXPECT_EQ(c->GetRecordNo(), 6);
  // 25 falls between 20 and 30, so the next record in index order is 30. In record order nothing
  // would follow record 6.
  EXPECT_EQ(c->Next(), kCurOk);
  EXPECT_EQ(MengeOf(*c), 30) << "the new record stands at its place in the order";
  // The step above moved on to 30, so the cursor must return to the new record; DeleteRecord
  // removes the current one.
  ASSERT_EQ(c->SetRecordNo(6), 6);
  EXPECT_EQ(c->DeleteRecord(), kCurOk);
  EXPECT_EQ(Rel().RecordCount(), 5);
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{10, 20, 30, 40, 50}));
}

TEST_F(CursorTest, APostedRecordOutsideTheViewLeavesTheCursorOnAValidNeighbour) {
  auto c = NewCursor();
  ASSERT_EQ(c->SetAccess(u"ByMenge", false), kCurOk);
  const std::vector<uint8_t> lower = RecordWith(20);
  const std::vector<uint8_t> upper = RecordWith(40);
  ASSERT_EQ(c->SetUserRange(lower.data(), upper.data(), 0, 0), kCurOk);
  // The range limits what is shown, not what may be stored: the append succeeds and the table
  // grows to 6. The cursor cannot stay on a record outside its view, so it falls back to the
  // range's first, Menge 20.
  ASSERT_EQ(AppendOrder(*c, u"F", 99), kCurOk);
  EXPECT_TRUE(c->Accessor().IsValidRecord());
  EXPECT_EQ(MengeOf(*c), 20) << "no neighbour of Menge 99 lies in the range: the first record";
  EXPECT_EQ(Rel().RecordCount(), 6);

  // Record 4 holds 20, the lowest value of the range. Changed to 5 it drops out, and 30 becomes
  // the first record that is left.
  ASSERT_EQ(c->SetRecordNo(4), 4);
  ASSERT_EQ(c->Edit(), kCurOk);
  ASSERT_EQ(c->SetFieldAsStringW(nullptr, u"Menge", u"5"), kCurOk);
  ASSERT_EQ(c->EditConfirm(), kCurOk);
  EXPECT_TRUE(c->Accessor().IsValidRecord());
  EXPECT_EQ(MengeOf(*c), 30) << "the first record of the range";
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{30, 40}));
}

TEST_F(CursorTest, AnUnknownColumnAnswersUnknownColumn) {
  auto c = NewCursor();
  ASSERT_EQ(c->Append(), kCurOk);
  EXPECT_EQ(c->SetFieldAsStringW(nullptr, u"Gibtsnicht", u"1"), kCurUnknownColumn);
  EXPECT_EQ(c->SetFieldAsString(nullptr, u"Gibtsnicht", "1"), kCurUnknownColumn);
  // A failed assignment does not end the append, so the cancel below still finds one to cancel.
  EXPECT_EQ(c->SetFieldAsStringW(nullptr, u"Menge", u"kein Wert"), -55) << "a text that does not convert";
  EXPECT_EQ(c->AppendCancel(), kCurOk);
}

TEST_F(CursorTest, AnEditLockHeldByAnotherSessionRefusesTheEdit) {
  TLocal other;
  ASSERT_EQ(other.Open(Db), 0) << other.LastError();
  const int16_t otherIdx = other.Catalog().TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(otherIdx, 0);
  // With no waiting time the refused edit answers at once instead of holding up the test.
  other.Services().SetLockingTimeout(0);
  auto mine = NewCursor();
  ASSERT_EQ(mine->SetRecordNo(1), 1);
  ASSERT_EQ(mine->Edit(), kCurOk);
  {
    // A cursor of its own session, so the two compete for the lock as separate users would. It is
    // gone at the end of the block, before the first cursor confirms.
    TTestCursor theirs(0, *other.Session, otherIdx, u"Other");
    theirs.Open();
    ASSERT_EQ(theirs.SetRecordNo(1), 1);
    EXPECT_EQ(theirs.Edit(), kCurNoTableAccess);
    ASSERT_EQ(theirs.SetRecordNo(2), 2);
    EXPECT_EQ(theirs.Edit(), kCurOk) << "only the record under edit is locked";
    EXPECT_EQ(theirs.EditCancel(), kCurOk);
  }
  // The refused attempt must not have disturbed the lock or the pending edit.
  EXPECT_EQ(mine->EditConfirm(), kCurOk);
}

// ---------------------------------------------------------------------------
// Records and long values

TEST_F(CursorTest, AWaitingLongValueShowsInTheRecordCopyAndIsStoredOnConfirm) {
  auto c = NewCursor();
  ASSERT_EQ(c->SetRecordNo(1), 1);
  const char16_t text[] = u"Notiz!";
  // Sizes are in bytes and leave out the closing zero: six characters make 12.
  const int32_t size = static_cast<int32_t>(sizeof(text) - sizeof(char16_t));
  EXPECT_EQ(c->InitSetBlob(kNotiz, size), kCurNotEditing) << "only while editing";
  ASSERT_EQ(c->Edit(), kCurOk);
  // The table has three columns, so 0 and 4 lie just outside on either side.
  EXPECT_EQ(c->InitSetBlob(0, size), kCurUnknownColumn);
  EXPECT_EQ(c->InitSetBlob(4, size), kCurUnknownColumn);
  EXPECT_EQ(c->InitSetBlob(kMenge, size), kCurUnknownColumn) << "not a long column";
  // Three bytes would be one and a half characters of two bytes each.
  EXPECT_EQ(c->InitSetBlob(kNotiz, 3), kCurUnknownColumn) << "a wide memo takes whole characters";
  ASSERT_EQ(c->SetBlob(kNotiz, text, size), kCurOk);

  std::vector<uint8_t> copy(static_cast<size_t>(c->GetRecordSize()));
  // The new text has not been stored yet, so the record has no block number for it. The copy
  // carries -1 in its place to tell the caller that a value is waiting.
  ASSERT_EQ(c->GetRecord(copy.data()), kCurOk);
  int32_t block = 0;
  Rel().GetBlockIdx(copy.data(), kNotiz, block);
  EXPECT_EQ(block, -1) << "a value waits to be stored";
  // Handing the copy back must not write the -1 into the record as if it were a block number; the
  // record keeps 0 until the confirm stores the text.
  ASSERT_EQ(c->SetRecord(copy.data()), kCurOk);
  Rel().GetBlockIdx(c->GetRecordPtr(), kNotiz, block);
  EXPECT_EQ(block, 0) << "the marker does not go back into the record";
  ASSERT_EQ(c->EditConfirm(), kCurOk);

  uint16_t type = 0;
  // The answer is the length in bytes, so the buffer below needs half as many characters.
  ASSERT_EQ(c->InitGetBlob(kNotiz, -1, type), size);
  std::vector<char16_t> back(static_cast<size_t>(size / 2), 0);
  ASSERT_EQ(c->PerformGetBlob(back.data(), size), kCurOk);
  EXPECT_EQ(String(back.begin(), back.end()), String(u"Notiz!"));
  EXPECT_EQ(c->InitGetBlob(0, -1, type), kCurUnknownColumn);
}

TEST_F(CursorTest, FieldAccessForwardsToTheRelation) {
  auto c = NewCursor();
  EXPECT_EQ(c->GetCountFields(), 3);
  EXPECT_EQ(c->GetRecordSize(), Rel().RecordSize());
  EXPECT_EQ(c->GetDataType(kMenge), kQvlTypeLongInt);
  EXPECT_EQ(c->GetFieldName(kNotiz), String(u"Notiz"));
  EXPECT_TRUE(c->CanModify());
  // The answer is false even for a record compared with itself, so a caller must not take false as
  // proof that two records differ.
  EXPECT_FALSE(c->RecordFieldsEqual(c->GetRecordPtr(), c->GetRecordPtr()));
  TQvlFieldSpec spec{};
  EXPECT_EQ(c->GetFieldSpec(0, spec), kCurUnknownColumn);
  EXPECT_EQ(c->GetFieldSpec(4, spec), kCurUnknownColumn);
  EXPECT_EQ(c->GetFieldSpec(kMenge, spec), kCurOk);
  ASSERT_EQ(c->SetRecordNo(3), 3);
  int32_t value = 0;
  // Starts at a value that differs from the expected 1, so the check shows that the call really
  // wrote it.
  int32_t indicator = -1;
  // With a null record pointer the value comes from the cursor's current record, here record 3
  // with Menge 50.
  EXPECT_EQ(c->GetRecordField(nullptr, kMenge, 1, &value, sizeof(value), indicator), 0);
  EXPECT_EQ(value, 50);
  EXPECT_EQ(indicator, 1);
}

TEST_F(CursorTest, FindLinkedRecordIdRefusesAColumnThatLinksNothing) {
  auto c = NewCursor();
  int16_t match = 0;
  // Menge exists but refers to no other table, while 9 is no column at all; both get the same
  // code.
  EXPECT_EQ(c->FindLinkedRecordId(kMenge, u"1", match), kCurUnknownColumn);
  EXPECT_EQ(S.LastError(), "Parameter \"#2\" has an invalid value");
  EXPECT_EQ(c->FindLinkedRecordId(9, u"1", match), kCurUnknownColumn);
}

// ---------------------------------------------------------------------------
// Deletions, events and clones

TEST_F(CursorTest, ADeletionLeavesTheMarksRenumbersTheMovedOneAndCallsBack) {
  auto c = NewCursor();
  // The callback reports the table handle, so the cursor needs a slot before it can be recognised
  // by it.
  c->RegisterHandle();
  struct TCall {
    int16_t Session;
    int32_t Table, Deleted, Moved;
  };
  std::vector<TCall> calls;
  c->SetOnChangeProc([&](int16_t Sess, int32_t Table, int32_t Deleted, int32_t Moved) {
    calls.push_back({Sess, Table, Deleted, Moved});
  });
  c->Marks().Append(2);
  c->Marks().Append(5);
  c->Marks().Append(3);
  ASSERT_EQ(c->SetRecordNo(2), 2);
  ASSERT_EQ(c->DeleteRecord(), kCurOk);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Session, S.Hdl);
  EXPECT_EQ(calls[0].Table, c->TableHdl());
  EXPECT_EQ(calls[0].Deleted, 2);
  EXPECT_TRUE(c->DirtyFlag());
  // Two outcomes are accepted. If the last record, 5, moved into place 2, its mark becomes 2 and
  // the list {2, 5, 3} turns into {2, 3}. If none moved, reported as 0, the mark on 2 simply goes,
  // leaving {5, 3}. Either way the order of the remaining marks is kept.
  if (calls[0].Moved == 5) {
    EXPECT_EQ(c->MarkList(), (std::vector<int32_t>{2, 3})) << "the moved record keeps its mark";
  } else {
    EXPECT_EQ(calls[0].Moved, 0);
    EXPECT_EQ(c->MarkList(), (std::vector<int32_t>{5, 3}));
  }
  // Moving to the first record refreshes the cursor, and that clears the flag the deletion set.
  EXPECT_EQ(c->First(), kCurFound);
  EXPECT_FALSE(c->DirtyFlag()) << "a refresh takes the change in";
}

TEST_F(CursorTest, EmptyingTheRelationClearsTheMarks) {
  auto c = NewCursor();
  c->Marks().Append(1);
  // The notice is sent directly and no record is deleted, so the cleared list is the work of the
  // notice alone.
  Rel().NotifyRelationEmptied();
  EXPECT_EQ(c->CountMarks(), 0);
  c->Marks().Append(1);
  // A general change sets the dirty flag but keeps the marks, because record 1 may still be there;
  // emptying the table leaves no record a mark could stand for.
  Rel().NotifyRelationChanged();
  EXPECT_TRUE(c->DirtyFlag());
  EXPECT_EQ(c->CountMarks(), 1);
}

TEST_F(CursorTest, AClonedCursorHasItsOwnEmptyMarksAndPosition) {
  auto c = NewCursor();
  c->Marks().Append(4);
  ASSERT_EQ(c->SetRecordNo(4), 4);
  // The clone shares the relation and its files but has to be opened before use. Walking it
  // afterwards must leave the original on record 4.
  std::unique_ptr<TQvlCursor> clone = TQvlCursor::CreateClone(0, *c);
  EXPECT_EQ(clone->RltnIdx(), c->RltnIdx());
  EXPECT_EQ(clone->DFNo(), c->DFNo());
  EXPECT_EQ(clone->BaseFiles(), c->BaseFiles());
  EXPECT_EQ(clone->CountMarks(), 0);
  clone->Open();
  EXPECT_EQ(Walk(*clone), (std::vector<int32_t>{30, 10, 50, 20, 40}));
  EXPECT_EQ(c->GetRecordNo(), 4);
}

TEST_F(CursorTest, AttachAndRestoreHandTheCatalogAccessorsPositionOver) {
  auto c = NewCursor();
  TQvlAccessor& shared = *S.Catalog().Accessors(Idx);
  ASSERT_EQ(shared.GotoRecord(3), 0);
  // Attaching copies the position of the catalog's shared accessor to the cursor, and RestoreTable
  // writes the cursor's position back. In between, moving to 5 affects just the cursor.
  c->AttachTable();
  EXPECT_EQ(c->GetRecordNo(), 3);
  ASSERT_EQ(c->SetRecordNo(5), 5);
  c->RestoreTable(S.Catalog().AccessorSet());
  EXPECT_EQ(shared.RecordNo(), 5);
}

TEST_F(CursorTest, CloseCancelsAnAppendUnderWay) {
  auto c = NewCursor();
  ASSERT_EQ(c->Append(), kCurOk);
  // Closing returns the accessor to browsing and drops the unposted record, so the count stays at
  // 5 with no AppendCancel by the caller.
  c->Close();
  EXPECT_EQ(c->Accessor().EditState(), TQvlEditState::esBrowse);
  EXPECT_EQ(Rel().RecordCount(), 5);
  EXPECT_EQ(c->ActiveFilterKind(), TQvlFilterKind::tfkNone);
}

}  // namespace
}  // namespace engine::cursor_core_test
