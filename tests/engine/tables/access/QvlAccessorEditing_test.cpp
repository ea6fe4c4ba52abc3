// Accessor editing: appends with reserved record ids, edits under the edit
// lock (contended within a process and across processes), posts against
// deleted records, rights, long values in chunks with refused chunks, and
// record copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/engine/tables/access/AccessorFixture.h"
#include "tests/support/ChildProcess.h"

namespace engine::access_test {
namespace {

// Drives accessors through append, edit, post, cancel, delete and chunked long values, checking
// return codes, edit states and error messages. The fixture gives each of its tests an Items table
// with the posted records eins, zwei and drei and one accessor on it; tests that need a rival open
// a second accessor on the same table. A change follows the order Append or Edit, setters, then
// Post or Cancel. The process test works without the fixture and synchronises with its child
// through two marker files. The column numbers here follow the order in which CreateItems adds the
// columns.
constexpr int16_t kNr = 1;
constexpr int16_t kName = 2;
constexpr int16_t kNotiz = 3;
constexpr int16_t kBild = 4;
constexpr int16_t kText = 5;

class AccessorEditingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateItems(A);
    Items = OpenTestTable(A, u"Items.qvlt");
    // Also catches a failed CreateItems: its own assertions only leave that helper, and
    // OpenTestTable returns null for a table that did not open.
    ASSERT_TRUE(Items);
    Acc = std::make_unique<TQvlAccessor>(Items.get(), u"edit");
    // The order fixes the record numbers the tests rely on: eins is 1, zwei 2, drei 3.
    for (const char16_t* name : {u"eins", u"zwei", u"drei"}) AppendItem(name);
  }
  // The accessor works on a plain pointer to the table, so it has to go first.
  void TearDown() override {
    Acc.reset();
    Items.reset();
  }
  // A failed assertion leaves only this helper; the calling test or SetUp continues.
  void AppendItem(const String& Name) {
    ASSERT_EQ(Acc->Append(), 0) << StringToUtf8(A.Services.LastErrorMsg());
    ASSERT_EQ(Acc->SetAsStringW(kName, Name, false), 0);
    ASSERT_EQ(Acc->Post(), 0) << StringToUtf8(A.Services.LastErrorMsg());
  }
  String LastError() const { return A.Services.LastErrorMsg(); }

  // Declared before the session, which is built from its path; members are destroyed in reverse,
  // so the folder goes last.
  TTableFolder Folder;
  TSession A{Folder.Dir, 1, 101};
  std::unique_ptr<TTestTable> Items;
  std::unique_ptr<TQvlAccessor> Acc;
};

TEST_F(AccessorEditingTest, AppendThenCancelGivesTheReservedIdBack) {
  // Gives Cancel a record to return to, other than the one the last append left current.
  ASSERT_EQ(Acc->GotoRecord(2), 0);
  const int32_t next = Items->ReadNextRecordId();
  ASSERT_EQ(Acc->Append(), 0);
  EXPECT_EQ(Acc->EditState(), TQvlEditState::esAppend);
  EXPECT_EQ(Acc->RecordNo(), 0);
  EXPECT_EQ(Acc->GetRecordId(), next);
  // The id is drawn by Append already, not by Post, which is why Cancel has something to give
  // back.
  EXPECT_EQ(Items->ReadNextRecordId(), next + 1);
  Acc->Cancel();
  EXPECT_EQ(Acc->EditState(), TQvlEditState::esBrowse);
  EXPECT_EQ(Items->ReadNextRecordId(), next) << "the id is given back";
  EXPECT_EQ(Acc->RecordNo(), 2) << "back on the record it was on";
  EXPECT_EQ(NameOf(*Acc), u"zwei");

  ASSERT_EQ(Acc->Append(), 0);
  EXPECT_EQ(Acc->GetRecordId(), next) << "the next append draws the same id";
  ASSERT_EQ(Acc->Post(), 0);
  // The cancelled append left no record behind, so the new one directly follows the three of the
  // fixture.
  EXPECT_EQ(Acc->RecordNo(), 4);
  EXPECT_EQ(Acc->GetRecordId(), next);
}

TEST_F(AccessorEditingTest, EditThenPostReplacesTheRecord) {
  ASSERT_EQ(Acc->GotoRecord(1), 0);
  ASSERT_EQ(Acc->Edit(), 0);
  EXPECT_TRUE(Acc->ListenerIsEditingRecord(1));
  ASSERT_EQ(Acc->SetAsStringW(kName, u"one", false), 0);
  EXPECT_EQ(Acc->Post(), 0) << StringToUtf8(LastError());
  EXPECT_FALSE(Acc->ListenerIsEditingRecord(1));
  // A second accessor shows what was stored, independent of what Acc still holds in its buffer.
  TQvlAccessor reader(Items.get(), u"reader");
  ASSERT_EQ(reader.GotoRecord(1), 0);
  EXPECT_EQ(NameOf(reader), u"one");
  EXPECT_EQ(Acc->Post(), kQvlNoRecord) << "nothing to post while browsing";
}

// Two accessors of one process compete for record 2. The table's EditChecks counter reveals the
// number of attempts, and the clock shows that the failing Edit really waited.
TEST_F(AccessorEditingTest, AContendedEditWaitsForTheLockingTimeout) {
  TQvlAccessor other(Items.get(), u"other");
  ASSERT_EQ(Acc->GotoRecord(2), 0);
  ASSERT_EQ(other.GotoRecord(2), 0);
  ASSERT_EQ(Acc->Edit(), 0);

  A.Services.SetLockingTimeout(0);
  Items->EditChecks = 0;
  EXPECT_EQ(other.Edit(), -105);
  EXPECT_EQ(Items->EditChecks, 1) << "a time-out of 0 makes exactly one attempt";
  EXPECT_EQ(other.EditState(), TQvlEditState::esBrowse);

  A.Services.SetLockingTimeout(250);
  // Drops the attempt counted in the first half, so that the next count stands for the 250 ms run
  // alone.
  Items->EditChecks = 0;
  const uint32_t start = platform::os::GetTickCount();
  EXPECT_EQ(other.Edit(), -105);
  EXPECT_GE(platform::os::TicksSince(start), 250u);
  // With a pause of 100 ms, attempts fall at about 0, 100 and 200 ms before 250 ms are over; hence
  // at least 3.
  EXPECT_GE(Items->EditChecks, 3) << "retried every 100 ms";

  // Giving up the edit frees the lock, so the same call that just failed now succeeds.
  Acc->Cancel();
  EXPECT_EQ(other.Edit(), 0);
  EXPECT_EQ(other.EditState(), TQvlEditState::esEdit);
}

// The child edits record 1 of Items, says so through a file and keeps the
// lock until the parent's file tells it to let go.
int HoldEditLock(const String& Dir) {
  TSession session(Dir, 2, 202);
  auto table = std::make_unique<TTestTable>(session.Services);
  table->SetFileName(u"Items.qvlt");
  table->SetRights(kQvlRightsAccess);
  // The child reports by exit value instead of assertions: 10 for a table that does not open, 11
  // for a failed edit, 0 for success. The parent checks for 0.
  if (table->Open(false) != 0 || table->Setup(false) != 0) return 10;
  TQvlAccessor acc(table.get(), u"child");
  if (acc.GotoRecord(1) != 0 || acc.Edit() != 0) return 11;
  // Written only once the lock is held, so the parent cannot start its attempt too early. The
  // temporary stream closes the file at the end of the statement.
  std::ofstream(StringToUtf8(Dir + u"locked")) << "1";
  const std::string release = StringToUtf8(Dir + u"release");
  // Bounded to 1000 waits of 10 ms, about 10 seconds, so the child ends even if the parent never
  // releases it.
  for (int i = 0; i < 1000 && !std::filesystem::exists(release); ++i) platform::os::Sleep(10);
  acc.Cancel();
  return 0;
}

TEST(AccessorProcessTest, AnEditLockOfAnotherProcessIsHonouredUntilTheTimeout) {
  TTableFolder folder;
  TForkedChild child([&] { return HoldEditLock(folder.Dir); });
  TSession session(folder.Dir, 1, 101);
  CreateItems(session);
  auto items = OpenTestTable(session, u"Items.qvlt");
  ASSERT_TRUE(items);
  TQvlAccessor acc(items.get(), u"parent");
  // One record with default values is enough: the child needs a record 1 to lock.
  ASSERT_EQ(acc.Append(), 0);
  ASSERT_EQ(acc.Post(), 0);
  // The record must have left this process before the child opens the table and looks for it.
  ASSERT_EQ(items->Flush(false), 0);
  table_test::ReleaseIdle(*items);

  int childResult = -1;
  // Run delivers the child's result, which exists only after the release file is written below; on
  // this thread it would block the test.
  std::thread runner([&] { childResult = child.Run(); });
  const std::string locked = StringToUtf8(folder.Dir + u"locked");
  for (int i = 0; i < 1000 && !std::filesystem::exists(locked); ++i) platform::os::Sleep(10);
  ASSERT_TRUE(std::filesystem::exists(locked));

  session.Services.SetLockingTimeout(300);
  ASSERT_EQ(acc.GotoRecord(1), 0);
  const uint32_t start = platform::os::GetTickCount();
  EXPECT_EQ(acc.Edit(), -105);
  EXPECT_GE(platform::os::TicksSince(start), 300u);
  // At 100 ms between attempts, 300 ms leave room for at least three.
  EXPECT_GE(items->EditChecks, 3);
  std::ofstream(StringToUtf8(folder.Dir + u"release")) << "1";
  // Joining first makes childResult valid to read and ensures the child has cancelled its edit
  // before the next attempt.
  runner.join();
  EXPECT_EQ(childResult, 0);
  EXPECT_EQ(acc.Edit(), 0) << StringToUtf8(session.Services.LastErrorMsg());
  acc.Cancel();
}

// Shows both sides of edit locks: with them a rival cannot delete the record under edit, without
// them it can, and the editor finds out at Post.
TEST_F(AccessorEditingTest, PostAfterAnotherAccessorDeletedTheRecordIsRefused) {
  TQvlAccessor other(Items.get(), u"other");
  ASSERT_EQ(Acc->GotoRecord(3), 0);
  ASSERT_EQ(Acc->Edit(), 0);
  ASSERT_EQ(other.GotoRecord(3), 0);
  EXPECT_EQ(other.DeleteRecord(), -105);
  EXPECT_EQ(LastError(), u"Record is being edited by another user");
  EXPECT_EQ(other.RecordNo(), 3) << "a refused delete leaves the accessor on the record";
  // Without edit locks the record can go while it is edited.
  ASSERT_EQ(Items->ActivateEditLocks(false), 0);
  ASSERT_EQ(other.DeleteRecord(), 0);
  EXPECT_EQ(Acc->Post(), -19);
  EXPECT_EQ(LastError(), u"Record not found");
  // The refused post does not end the edit; the accessor stays in it until Cancel.
  EXPECT_EQ(Acc->EditState(), TQvlEditState::esEdit);
  Acc->Cancel();
  EXPECT_EQ(Acc->EditState(), TQvlEditState::esBrowse);
}

TEST_F(AccessorEditingTest, RightsAreChecked) {
  // Takes single bits out of the rights: without bit 1 Append is refused, without bit 2 Edit is.
  // Each refusal has its own code and message.
  Items->SetRights(kQvlRightsAccess & ~uint16_t{1});
  EXPECT_EQ(Acc->Append(), -34);
  EXPECT_EQ(LastError(), u"Permission to perform this operation not granted");
  Items->SetRights(kQvlRightsAccess & ~uint16_t{2});
  ASSERT_EQ(Acc->GotoRecord(1), 0);
  EXPECT_EQ(Acc->Edit(), -160);
  EXPECT_EQ(LastError(), u"Write permission for table Items is missing");
  EXPECT_EQ(Acc->EditState(), TQvlEditState::esBrowse);
}

TEST_F(AccessorEditingTest, WriteToZeroAppendsWhileBrowsing) {
  CreateOrders(A);
  auto orders = OpenTestTable(A, u"Orders.qvlt");
  ASSERT_TRUE(orders);
  FillOrders(*orders, {{u"A", 1}, {u"B", 2}});
  TQvlAccessor acc(orders.get(), u"writer");
  ASSERT_EQ(acc.GotoRecord(1), 0);
  // Target 0 means a new record: record 1's values are stored as record 3 and the accessor moves
  // there, so the name is still A.
  EXPECT_EQ(acc.WriteTo(0), 0) << StringToUtf8(LastError());
  EXPECT_EQ(orders->RecordCount(), 3);
  EXPECT_EQ(acc.EditState(), TQvlEditState::esBrowse);
  EXPECT_EQ(NameOf(acc), u"A");
  EXPECT_EQ(acc.RecordNo(), 3);
  ASSERT_EQ(acc.GotoRecord(2), 0);
  // An existing target is overwritten with the values of the current record, here 2.
  EXPECT_EQ(acc.WriteTo(1), 0) << "record 1 takes record 2's values";
  ASSERT_EQ(acc.GotoRecord(1), 0);
  EXPECT_EQ(NameOf(acc), u"B");
  // The table has three records, so 9 does not exist.
  EXPECT_EQ(acc.WriteTo(9), kQvlNoRecord);
}

// The record deleted is the one Acc stood on before its append. The notice of that deletion must
// neither move Acc nor end the append.
TEST_F(AccessorEditingTest, DeletingTheLastRecordWhileAppendingKeepsTheAppend) {
  TQvlAccessor other(Items.get(), u"other");
  ASSERT_EQ(Acc->Append(), 0);
  ASSERT_EQ(other.GotoRecord(3), 0);
  ASSERT_EQ(other.DeleteRecord(), 0);
  EXPECT_EQ(Acc->RecordNo(), 0);
  EXPECT_EQ(Acc->EditState(), TQvlEditState::esAppend);
  ASSERT_EQ(Acc->SetAsStringW(kName, u"vier", false), 0);
  EXPECT_EQ(Acc->Post(), 0);
  EXPECT_EQ(NameOf(*Acc), u"vier");
}

// ---------------------------------------------------------------- long values

TEST_F(AccessorEditingTest, LongValuesRoundTripThroughAPost) {
  ASSERT_EQ(Acc->GotoRecord(1), 0);
  ASSERT_EQ(Acc->Edit(), 0);
  ASSERT_EQ(Acc->SetMemo(kNotiz, "a memo text"), 0);
  // The first two bytes are the blob type, low byte first, so 07 00 reads as 7. The length is
  // given because the zero byte would end a plain literal, and the literal is split so that the
  // "b" is not read as part of the hex escape.
  ASSERT_EQ(Acc->SetBlob(kBild, AnsiString("\x07\x00" "bytes", 7)), 0);
  ASSERT_EQ(Acc->SetWideMemo(kText, u"zehn Zeich"), 0);
  EXPECT_TRUE(Acc->HasPendingBlob(kBild));
  EXPECT_EQ(Acc->GetBlobType(kBild), 7);
  // Sizes are in bytes: ten wide characters of two bytes each.
  EXPECT_EQ(Acc->GetBlobSize(kText), 20);
  ASSERT_EQ(Acc->Post(), 0) << StringToUtf8(LastError());

  TQvlAccessor reader(Items.get(), u"reader");
  ASSERT_EQ(reader.GotoRecord(1), 0);
  AnsiString memo;
  EXPECT_EQ(reader.GetMemo(kNotiz, memo, -1), 0);
  EXPECT_EQ(memo, "a memo text");
  EXPECT_EQ(reader.GetMemo(kNotiz, memo, 6), 0);
  EXPECT_EQ(memo, "a memo");
  AnsiString blob;
  EXPECT_EQ(reader.GetBlob(kBild, blob, -1), 0);
  EXPECT_EQ(blob, AnsiString("\x07\x00" "bytes", 7));
  EXPECT_EQ(reader.GetBlobType(kBild), 7);
  String text;
  // The limit of a wide memo counts characters, not bytes: 3 gives "zeh".
  EXPECT_EQ(reader.GetWideMemo(kText, text, 3), 0);
  EXPECT_EQ(text, u"zeh");
  EXPECT_EQ(reader.GetAsString(kNotiz, text), 1);
  EXPECT_EQ(text, u"a memo text");
  EXPECT_FALSE(reader.HasPendingBlob(kNotiz)) << "a read leaves no pending entry behind";

  // Filled beforehand so that an empty result proves GetBlob cleared it; record 2 never got a
  // blob.
  AnsiString empty = "x";
  ASSERT_EQ(reader.GotoRecord(2), 0);
  EXPECT_EQ(reader.GetBlob(kBild, empty, -1), 0);
  EXPECT_TRUE(empty.empty());
}

// Writing counts offsets from the first type byte, reading from the first data byte. The same "he"
// is therefore written at 2 and read at 0.
TEST_F(AccessorEditingTest, BlobChunksAreOffsetByTheTypeBytes) {
  ASSERT_EQ(Acc->Append(), 0);
  ASSERT_EQ(Acc->InitSetBlob(kBild, 1), 0);
  ASSERT_EQ(Acc->SetBlobChunk(0, 1, "\x05"), 0);
  Acc->DoneSetBlob();
  EXPECT_EQ(Acc->GetBlobType(kBild), 0) << "a pending blob shorter than 2 bytes has type 0";
  ASSERT_EQ(Acc->InitSetBlob(kBild, 7), 0);
  const uint8_t type[2] = {3, 0};
  ASSERT_EQ(Acc->SetBlobChunk(0, 2, type), 0);
  // Chunks may arrive in any order: bytes 4 to 6 come before 2 and 3, and together with the type
  // they fill the announced 7.
  ASSERT_EQ(Acc->SetBlobChunk(4, 3, "llo"), 0);
  ASSERT_EQ(Acc->SetBlobChunk(2, 2, "he"), 0);
  Acc->DoneSetBlob();
  ASSERT_EQ(Acc->Post(), 0) << StringToUtf8(LastError());

  uint16_t blobType = 0;
  // Returns the size without the type: 7 bytes less 2.
  ASSERT_EQ(Acc->InitGetBlob(kBild, -1, blobType), 5);
  EXPECT_EQ(blobType, 3);
  char data[8] = {};
  ASSERT_EQ(Acc->GetBlobChunk(0, 5, data), 0);
  EXPECT_EQ(std::string(data, 5), "hello");
  // A start of -2 reaches back to the type bytes, so four bytes are 03 00 followed by "he".
  ASSERT_EQ(Acc->GetBlobChunk(-2, 4, data), 0);
  EXPECT_EQ(std::string(data, 4), std::string("\x03\x00he", 4));
  // Ends exactly at 3 + 2 = 5, the last range still accepted.
  ASSERT_EQ(Acc->GetBlobChunk(3, 2, data), 0);
  EXPECT_EQ(std::string(data, 2), "lo");
  Acc->DoneGetBlob();
}

// One refused chunk; Parameter is the argument the error message must name.
struct TChunkCase {
  const char* Name;
  int32_t Start;
  int32_t Size;
  const char* Parameter;
};

// A chunk that does not lie inside the value is refused, whoever asks.
TEST_F(AccessorEditingTest, OutOfRangeChunksAreRefused) {
  // Leaves the accessor before the first record, so that Edit has nothing to work on.
  Acc->ToBoT();
  ASSERT_EQ(Acc->Edit(), kQvlNoRecord) << "no current record to edit";
  ASSERT_EQ(Acc->GotoRecord(1), 0);
  ASSERT_EQ(Acc->Edit(), 0);
  // Seven bytes with two for the type leave five of data, so reads may run from -2 up to 5.
  ASSERT_EQ(Acc->SetBlob(kBild, AnsiString("\x01\x00" "12345", 7)), 0);
  ASSERT_EQ(Acc->Post(), 0);
  // Start is judged before Size: 6 lies beyond 5 even with size 0, while 4 with size 2 has a valid
  // start but ends at 6. The extreme values show that start plus size must not be added in 32
  // bits, where 1 + 2147483647 overflows.
  const std::vector<TChunkCase> reads = {
      {"BeforeTheTypeBytes", -3, 1, "Start"},
      {"PastTheEnd", 6, 0, "Start"},
      {"TooLong", 0, 6, "Size"},
      {"TailTooLong", 4, 2, "Size"},
      {"NegativeSize", 0, -1, "Size"},
      {"HugeStart", 2147483647, 1, "Start"},
      {"HugeSize", 1, 2147483647, "Size"},
      {"MostNegativeStart", -2147483647 - 1, 1, "Start"},
  };
  uint16_t blobType = 0;
  // Far smaller than the huge sizes asked for, so a refusal has to come before any byte is copied.
  char data[16] = {};
  for (const TChunkCase& c : reads) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(Acc->InitGetBlob(kBild, -1, blobType), 5);
    EXPECT_EQ(Acc->GetBlobChunk(c.Start, c.Size, data), -49);
    EXPECT_EQ(StringToUtf8(LastError()), std::string("Parameter \"") + c.Parameter + "\" has an invalid value");
    EXPECT_EQ(Acc->GetBlobChunk(0, 5, data), 0) << "the transfer goes on";
    Acc->DoneGetBlob();
  }
  EXPECT_EQ(Acc->GetBlobChunk(0, 1, data), -168) << "no transfer under way";

  // Writes count from the type bytes, so here -1 is already outside. With 7 bytes announced, start
  // 8 is too far, and 4 + 4 = 8 is one byte too long.
  const std::vector<TChunkCase> writes = {
      {"NegativeStart", -1, 1, "Start"},
      {"PastTheAnnouncedSize", 8, 0, "Start"},
      {"BeyondTheAnnouncedSize", 4, 4, "Size"},
      {"HugeSize", 0, 2147483647, "Size"},
      {"NegativeSize", 0, -5, "Size"},
  };
  ASSERT_EQ(Acc->Edit(), 0);
  for (const TChunkCase& c : writes) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(Acc->InitSetBlob(kBild, 7), 0);
    EXPECT_EQ(Acc->SetBlobChunk(c.Start, c.Size, data), -49);
    EXPECT_EQ(StringToUtf8(LastError()), std::string("Parameter \"") + c.Parameter + "\" has an invalid value");
    Acc->DoneSetBlob();
  }
  EXPECT_EQ(Acc->InitSetBlob(kBild, -1), -49);
  // An announced size costs nothing until the data arrives.
  ASSERT_EQ(Acc->InitSetBlob(kBild, 2147483647), 0);
  // The size reported is that of the data received, not the announced one.
  EXPECT_EQ(Acc->GetBlobSize(kBild), 0);
  Acc->DoneSetBlob();
  // The same code as for a missing transfer, here because the column is a string; the message
  // tells them apart.
  EXPECT_EQ(Acc->InitSetBlob(kName, 4), -168);
  EXPECT_EQ(LastError(), u"Blob field expected");
  Acc->Cancel();
}

TEST_F(AccessorEditingTest, AppendDuplicateCopiesColumnsAndLongValues) {
  ASSERT_EQ(Acc->GotoRecord(2), 0);
  ASSERT_EQ(Acc->Edit(), 0);
  ASSERT_EQ(Acc->SetMemo(kNotiz, "memo"), 0);
  ASSERT_EQ(Acc->SetBlob(kBild, AnsiString("\x02\x00" "xy", 4)), 0);
  ASSERT_EQ(Acc->Post(), 0);
  const int32_t sourceId = Acc->GetRecordId();
  ASSERT_EQ(Acc->AppendDuplicate(), 0) << StringToUtf8(LastError());
  ASSERT_EQ(Acc->Post(), 0) << StringToUtf8(LastError());
  EXPECT_EQ(NameOf(*Acc), u"zwei");
  // The record id is the one column not taken over: the copy draws an id of its own.
  EXPECT_NE(Acc->GetRecordId(), sourceId);
  AnsiString value;
  EXPECT_EQ(Acc->GetMemo(kNotiz, value, -1), 0);
  EXPECT_EQ(value, "memo");
  EXPECT_EQ(Acc->GetBlob(kBild, value, -1), 0);
  EXPECT_EQ(value, AnsiString("\x02\x00" "xy", 4));
}

TEST_F(AccessorEditingTest, AssignRecordFromRefusesIncompatibleTypes) {
  CreateOrders(A);
  auto orders = OpenTestTable(A, u"Orders.qvlt");
  ASSERT_TRUE(orders);
  TQvlAccessor source(orders.get(), u"source");
  ASSERT_EQ(source.Append(), 0);
  ASSERT_EQ(source.SetAsStringW(1, u"quelle", false), 0);
  ASSERT_EQ(source.SetAsStringW(2, u"17", false), 0);
  ASSERT_EQ(source.Post(), 0);

  TQvlTransferVector mapping;
  mapping.Size = 1;
  mapping.FieldNos[0] = 1;
  // The mapping holds source columns from index 0 and their targets from kPairs, so this pairs
  // Orders column 1 with Name.
  mapping.FieldNos[TQvlTransferVector::kPairs] = kName;
  ASSERT_EQ(Acc->Append(), 0);
  EXPECT_EQ(Acc->AssignRecordFrom(source, mapping, false), 0);
  EXPECT_EQ(NameOf(*Acc), u"quelle");
  // Only the source changes, to the integer Menge; the target is still the string column Name.
  mapping.FieldNos[0] = 2;
  const TQvlDataType* from = source.GetDataType(2);
  const TQvlDataType* to = Acc->GetDataType(kName);
  // Makes sure the type pair really is incompatible, or the refusal below would prove nothing.
  ASSERT_FALSE(to->CanConvertFrom(from, false));
  EXPECT_EQ(Acc->AssignRecordFrom(source, mapping, false), -44);
  EXPECT_EQ(LastError(), u"Type mismatch: " + from->QplName() + u"->" + to->QplName());
  EXPECT_EQ(Acc->TransferRecordFrom(source, mapping), 0) << "a transfer converts through text";
  EXPECT_EQ(NameOf(*Acc), u"17");
  Acc->Cancel();
}

TEST_F(AccessorEditingTest, TakeOverCopiesThePositionAndOnRequestThePath) {
  TQvlAccessor other(Items.get(), u"other");
  // With record 3 as the only mark, First in bookmark order lands on it.
  other.Bookmarks().Append(3);
  other.SetAccess(kBookmarkSortNo, false);
  ASSERT_EQ(other.First(), 0);
  // tomIgnore takes the position alone: Acc is on record 3 but walks by record number, not by the
  // other's marks.
  Acc->TakeOver(other, TQvlTakeOverMode::tomIgnore);
  EXPECT_EQ(Acc->RecordNo(), 3);
  EXPECT_EQ(Acc->AccessType(), TQvlAccessType::tatRecordNo);
  EXPECT_EQ(NameOf(*Acc), u"drei");
  // tomMove also hands over the access path and the marks themselves, so the other accessor is
  // left with none.
  Acc->TakeOver(other, TQvlTakeOverMode::tomMove);
  EXPECT_EQ(Acc->AccessType(), TQvlAccessType::tatBookmarks);
  EXPECT_EQ(Acc->Bookmarks().Count(), 1);
  EXPECT_EQ(other.Bookmarks().Count(), 0);
}

}  // namespace
}  // namespace engine::access_test
