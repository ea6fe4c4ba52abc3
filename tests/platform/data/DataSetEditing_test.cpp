// Editing through the data set: edit and post or cancel, insert and append,
// CheckBrowseMode both ways, deletes, one-step records, and the German
// messages for required, read-only and non-editing writes.
#include <gtest/gtest.h>

#include "platform/rtl/Exception.h"
#include "tests/platform/data/MemDataSet.h"

namespace platform::data::test {
namespace {

// Runs a small data set through edit, insert, append, delete and refresh and checks what the
// current row, the state and the events show afterwards. The helper here turns an exception into
// its message, so a refused write can be compared as text, and a call that goes through yields a
// marker string instead. One fixture has five rows and records post and cancel events; a second
// has thirty rows behind a link with ten buffers, where inserting shifts the visible window. Two
// tests without a fixture cover the state range and the temporary state.
String MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const platform::rtl::Exception& e) {
    return e.Message();
  }
  return u"<no exception>";
}

// The cursor stands on row 1 when a test begins, so MoveBy(2) leads to row 3. Qty equals the row
// number, which lets the tests tell rows apart after a move.
class Editing : public ::testing::Test {
 protected:
  // The two flags after the size are required and read-only: Name must have a value, ID refuses
  // writes.
  TMemDataSet ds{{{u"ID", TFieldType::ftInteger, 0, false, true},
                  {u"Name", TFieldType::ftString, 10, true},
                  {u"Qty", TFieldType::ftInteger}}};
  std::vector<String> events;

  void SetUp() override {
    int32_t next = 1;
    ds.AddRows(5, [&](TDataSet& d) {
      // The read-only ID is filled in key-editing state only in real data
      // sets; here the rows are prepared before the column turns read-only.
      d.FieldByName(u"Name").SetAsString(u"Zeile " + platform::rtl::IntToStr(next));
      d.FieldByName(u"Qty").SetAsInteger(next++);
    });
    // Attached after the rows are in place, so events holds only what the test itself causes.
    ds.AfterPost = [this](TDataSet&) { events.push_back(u"AfterPost"); };
    ds.AfterCancel = [this](TDataSet&) { events.push_back(u"AfterCancel"); };
  }
  TField& Name() { return ds.FieldByName(u"Name"); }
  TField& Qty() { return ds.FieldByName(u"Qty"); }
};

TEST_F(Editing, EditPostKeepsTheValue) {
  ds.MoveBy(2);
  ds.Edit();
  EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
  Name().SetAsString(u"Neu");
  EXPECT_TRUE(ds.Modified());
  ds.Post();
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Name().AsString(), u"Neu");
  // Leaving the row and coming back shows that the value was stored and not just left in the edit
  // buffer.
  ds.First();
  ds.MoveBy(2);
  EXPECT_EQ(Name().AsString(), u"Neu");
  EXPECT_EQ(ds.RecordCount(), 5);
}

TEST_F(Editing, EditCancelRestoresTheValue) {
  ds.Edit();
  Name().SetAsString(u"Verworfen");
  ds.Cancel();
  EXPECT_EQ(Name().AsString(), u"Zeile 1");
  EXPECT_EQ(events, (std::vector<String>{u"AfterCancel"}));
}

TEST_F(Editing, InsertGoesBeforeTheCurrentRowAsInsertedBuffer) {
  ds.MoveBy(2);  // row 3
  ds.Insert();
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  EXPECT_EQ(ds.ActiveFlag(), TBookmarkFlag::bfInserted);
  EXPECT_TRUE(Name().IsNull());
  Name().SetAsString(u"Eingefügt");
  ds.Post();
  EXPECT_EQ(Name().AsString(), u"Eingefügt");
  // The new row takes number 3 and pushes the old row 3 to number 4, where Next finds it with Qty
  // 3.
  EXPECT_EQ(ds.RecNo(), 3);
  ds.Next();
  EXPECT_EQ(Qty().AsInteger(), 3);
  EXPECT_EQ(ds.RecordCount(), 6);
}

TEST_F(Editing, CancelledInsertLeavesNoRow) {
  ds.MoveBy(1);
  ds.Insert();
  Name().SetAsString(u"Weg");
  ds.Cancel();
  EXPECT_EQ(ds.RecordCount(), 5);
  EXPECT_EQ(Qty().AsInteger(), 2);
  ds.Append();
  // An appended record carries bfEOF where an inserted one carries bfInserted. Cancelling it
  // leaves the cursor on the last row, 5, not on row 2 where Append was called.
  EXPECT_EQ(ds.ActiveFlag(), TBookmarkFlag::bfEOF);
  ds.Cancel();
  EXPECT_EQ(Qty().AsInteger(), 5);
}

TEST_F(Editing, CheckBrowseModePostsModifiedAndCancelsUnmodified) {
  ds.Edit();
  Qty().SetAsInteger(42);
  ds.CheckBrowseMode();
  EXPECT_EQ(events, (std::vector<String>{u"AfterPost"}));
  EXPECT_EQ(Qty().AsInteger(), 42);
  events.clear();
  ds.Edit();
  // No field was written since Edit, so there is nothing to post and the same call cancels.
  ds.CheckBrowseMode();
  EXPECT_EQ(events, (std::vector<String>{u"AfterCancel"}));
  // An appended record whose fields nobody touched goes away.
  ds.Append();
  ds.CheckBrowseMode();
  EXPECT_EQ(ds.RecordCount(), 5);
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
}

TEST_F(Editing, NavigationPostsAPendingEdit) {
  ds.Edit();
  Qty().SetAsInteger(7);
  // Leaving the row posts first; Prior then returns to it and finds the 7.
  ds.Next();
  ds.Prior();
  EXPECT_EQ(Qty().AsInteger(), 7);
}

TEST_F(Editing, DeletingTheLastRow) {
  ds.Last();
  ds.Delete();
  EXPECT_EQ(ds.RecordCount(), 4);
  // The cursor falls back to row 4, the new last row. Eof stays false there until a Next finds no
  // further row.
  EXPECT_EQ(Qty().AsInteger(), 4);
  EXPECT_FALSE(ds.Eof());
  ds.Next();
  EXPECT_TRUE(ds.Eof());
  while (!ds.IsEmpty()) ds.Delete();
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_TRUE(ds.Bof());
  // The data set has no name here, so the message comes without a prefix.
  EXPECT_EQ(MessageOf([&] { ds.Delete(); }), u"Diese Aktion ist bei leerer Datenmenge nicht möglich");
  ds.Append();
  Name().SetAsString(u"Wieder");
  ds.Post();
  EXPECT_EQ(ds.RecordCount(), 1);
  EXPECT_FALSE(ds.IsEmpty());
}

TEST_F(Editing, AppendRecordAndInsertRecordInOneStep) {
  // Values are given in field order: ID, Name, Qty. The read-only ID gets an unassigned Variant
  // and the call still succeeds, whereas Variant::Null() below makes Qty null.
  ds.AppendRecord({Variant(), Variant(u"Ende"), Variant(int32_t{99})});
  EXPECT_EQ(Name().AsString(), u"Ende");
  EXPECT_EQ(ds.RecNo(), 6);
  ds.First();
  ds.InsertRecord({Variant(), Variant(u"Anfang"), Variant::Null()});
  EXPECT_EQ(ds.RecNo(), 1);
  EXPECT_TRUE(Qty().IsNull());
  EXPECT_EQ(ds.RecordCount(), 7);
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
}

TEST_F(Editing, GermanMessagesOfRefusedWrites) {
  EXPECT_EQ(MessageOf([&] { Name().SetAsString(u"x"); }),
            u"Datenmenge weder im Editier- noch im Einfügemodus");
  ds.Edit();
  EXPECT_EQ(MessageOf([&] { ds.FieldByName(u"ID").SetAsInteger(5); }),
            u"Feld 'ID' kann nicht verändert werden");
  Name().SetDisplayLabel(u"Bezeichnung");
  // A required field refuses Clear at once, in the middle of the edit. The message uses the
  // display label instead of the field name.
  EXPECT_EQ(MessageOf([&] { Name().Clear(); }), u"Feld 'Bezeichnung' muss einen Wert haben");
  ds.Cancel();
  ds.Append();
  Qty().SetAsInteger(1);
  // A required field that was not filled is found only at Post. The failed Post keeps the record
  // in dsInsert, so the Cancel below is needed before going on.
  EXPECT_EQ(MessageOf([&] { ds.Post(); }), u"Feld 'Bezeichnung' muss einen Wert haben");
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  ds.Cancel();
  // From here on, messages of the data set start with its name and a colon.
  ds.SetName(u"Kunden");
  ds.SetReadOnly(true);
  EXPECT_EQ(MessageOf([&] { ds.Edit(); }),
            u"Kunden: Eine Datenmenge, die nur zum Lesen ist, kann nicht geändert werden");
  EXPECT_EQ(MessageOf([&] { ds.Delete(); }),
            u"Kunden: Eine Datenmenge, die nur zum Lesen ist, kann nicht geändert werden");
  EXPECT_EQ(MessageOf([&] { ds.FieldByName(u"Preis"); }), u"Kunden: Feld 'Preis' nicht gefunden");
  EXPECT_EQ(MessageOf([&] { ds.Post(); }), u"Kunden: Datenmenge weder im Editier- noch im Einfügemodus");
}

TEST_F(Editing, PostErrorActions) {
  ds.Append();
  Qty().SetAsInteger(1);
  int32_t calls = 0;
  ds.OnPostError = [&](TDataSet&, EDatabaseError&, TDataAction& action) {
    // The first failure is mended and retried; the second aborts silently.
    if (++calls == 1) {
      // Name is the required field that made Post fail. Filling it before daRetry lets the second
      // attempt succeed; without it the handler would run again.
      Name().SetAsString(u"Ergänzt");
      action = TDataAction::daRetry;
    } else {
      action = TDataAction::daAbort;
    }
  };
  ds.Post();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Name().AsString(), u"Ergänzt");
  ds.Append();
  // Name is empty again in the new record, so the handler runs a second time and daAbort makes
  // Post end in EAbort.
  EXPECT_THROW(ds.Post(), platform::rtl::EAbort);
  EXPECT_EQ(calls, 2);
}

TEST_F(Editing, RefreshKeepsThePosition) {
  ds.MoveBy(3);
  ds.BeforeRefresh = [this](TDataSet&) { events.push_back(u"BeforeRefresh"); };
  ds.AfterRefresh = [this](TDataSet&) { events.push_back(u"AfterRefresh"); };
  ds.Edit();
  Qty().SetAsInteger(44);
  ds.Refresh();  // posts the pending edit first
  EXPECT_EQ(Qty().AsInteger(), 44);
  EXPECT_EQ(ds.RecNo(), 4);
  // AfterPost comes first, so the refreshed data already holds the 44.
  EXPECT_EQ(events, (std::vector<String>{u"AfterPost", u"BeforeRefresh", u"AfterRefresh"}));
}

TEST_F(Editing, DefaultExpressionAndNewRecordEvent) {
  // The inner quotes belong to the expression and mark a text literal; the field receives Vorgabe
  // without them.
  Name().SetDefaultExpression(u"'Vorgabe'");
  ds.OnNewRecord = [this](TDataSet&) { Qty().SetAsInteger(-1); };
  ds.Append();
  EXPECT_EQ(Name().AsString(), u"Vorgabe");
  EXPECT_EQ(Qty().AsInteger(), -1);
  // Values from the default and from OnNewRecord do not count as modifications. Post still stores
  // the record, with the required Name filled by its default.
  EXPECT_FALSE(ds.Modified());
  ds.Post();
  EXPECT_EQ(ds.RecordCount(), 6);
}

TEST(States, EditRangeHoldsExactlyTheWritableStates) {
  using S = TDataSetState;
  const S inRange[] = {S::dsEdit, S::dsInsert, S::dsSetKey, S::dsCalcFields, S::dsFilter, S::dsNewValue};
  const S outside[] = {S::dsInactive, S::dsBrowse, S::dsBlockRead, S::dsInternalCalc, S::dsOpening};
  for (const S s : inRange) EXPECT_TRUE(InEditRange(s)) << static_cast<int>(s);
  for (const S s : outside) EXPECT_FALSE(InEditRange(s)) << static_cast<int>(s);
  // The numeric neighbours matter: dsNewValue is inside the range and dsBlockRead, one higher, is
  // outside.
  EXPECT_EQ(static_cast<int>(S::dsBlockRead), static_cast<int>(S::dsNewValue) + 1);
  EXPECT_EQ(static_cast<int>(S::dsInternalCalc), static_cast<int>(S::dsBlockRead) + 1);
}

TEST(States, TemporaryStateIsRestoredOnUnwinding) {
  TMemDataSet ds({{u"ID", TFieldType::ftInteger}});
  ds.Open();
  try {
    // The object lives inside the try block, so its destructor runs during unwinding, before the
    // check after the handler.
    TTempState state(ds, TDataSetState::dsCalcFields);
    EXPECT_EQ(ds.State(), TDataSetState::dsCalcFields);
    throw EDatabaseError(u"x");
  } catch (const EDatabaseError&) {
  }
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
}

}  // namespace
}  // namespace platform::data::test

namespace platform::data::test {
namespace {

// Inserts and appends in a full ring of 10 buffers: the buffers move around
// the inserted one and the cursor finds its way back on cancel.
class FullRing : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the link goes first, then the source, then the data
  // set they are attached to.
  TMemDataSet ds{{{u"Qty", TFieldType::ftInteger}}};
  TDataSource source;
  TDataLink link;
  void SetUp() override {
    int32_t next = 1;
    ds.AddRows(30, [&](TDataSet& d) { d.FieldByName(u"Qty").SetAsInteger(next++); });
    link.SetBufferCount(10);
    link.SetDataSource(&source);
    source.SetDataSet(&ds);
    ds.First();
  }
  int32_t Qty() { return ds.FieldByName(u"Qty").AsInteger(); }
};

TEST_F(FullRing, InsertInTheMiddleThenWalkAround) {
  ds.MoveBy(12);
  ds.Insert();
  ds.FieldByName(u"Qty").SetAsInteger(100);
  ds.Post();
  EXPECT_EQ(Qty(), 100);
  // The order is now 12, 100, 13. Prior reaches 12, and two steps on pass the 100 to 13.
  ds.Prior();
  EXPECT_EQ(Qty(), 12);
  ds.MoveBy(2);
  EXPECT_EQ(Qty(), 13);
  EXPECT_EQ(ds.RecordCount(), 31);
}

TEST_F(FullRing, CancelledInsertAtTheLastBufferFindsItsRowAgain) {
  ds.MoveBy(9);  // the last of the 10 buffers
  ASSERT_EQ(ds.ActiveRecord(), 9);
  ds.Insert();
  // Buffer indexes run from 0 to 9. The inserted record takes index 9 itself, since no buffer
  // follows it, and Cancel must bring row 10 back.
  EXPECT_EQ(ds.ActiveRecord(), 9);
  ds.Cancel();
  EXPECT_EQ(Qty(), 10);
  ds.Prior();
  EXPECT_EQ(Qty(), 9);
  ds.MoveBy(2);
  EXPECT_EQ(Qty(), 11);
}

TEST_F(FullRing, AppendShowsTheLastRowsBeforeTheNewOne) {
  ds.Append();
  // Append jumps from row 1 to the end: nine buffers hold earlier rows and the new record sits in
  // the tenth, index 9.
  EXPECT_EQ(ds.ActiveRecord(), 9);
  ds.FieldByName(u"Qty").SetAsInteger(31);
  ds.Post();
  EXPECT_EQ(Qty(), 31);
  ds.Prior();
  EXPECT_EQ(Qty(), 30);
  ds.Last();
  EXPECT_EQ(Qty(), 31);
  EXPECT_EQ(ds.RecordCount(), 31);
}

}  // namespace
}  // namespace platform::data::test
