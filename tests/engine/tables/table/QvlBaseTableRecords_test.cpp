// Record writing of the base table: refused appends leave nothing behind,
// a failing index takes back the keys already written, a delete moves the
// last record into the hole with its keys, listeners, move entry and edit
// lock, and a transaction's appends and memo updates roll back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "tests/engine/tables/table/TableFixture.h"
#include "tests/support/ChildProcess.h"

namespace engine::table_test {
namespace {

using platform::rtl::StringToAnsi;
using TDeletes = std::vector<std::pair<int32_t, int32_t>>;

// Keyed.qvlt: the id column, a String(20) "Name" and, WithMore, a LongInt
// "Menge" and a memo "Notiz"; closed again.
void CreateKeyedTable(TSession& Session, bool WithMore) {
  // The id column comes first, so the numbers are Name 2, Menge 3 and Notiz 4, one higher than in
  // Orders.qvlt. Code that fills records by column number must not mix the two layouts.
  TKeyedTable table(Session.Services);
  table.SetFileName(u"Keyed.qvlt");
  table.SetLevel(6);
  table.SetCapacity(1000);
  table.AddIdColumn();
  AddColumnOk(table, u"Name", kQvlTypeString, 20);
  if (WithMore) {
    AddColumnOk(table, u"Menge", kQvlTypeLongInt);
    AddColumnOk(table, u"Notiz", kQvlTypeMemo);
  }
  ASSERT_EQ(table.NewFile(Session.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(table.Close(), 0);
}

// The helpers below assume the layout of Orders.qvlt: Name is column 1, Menge column 2 and the
// memo column 3. They do not fit Keyed.qvlt, whose tests build their records themselves.
class BaseTableRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::rtl::RandSeed(21);
    CreateOrders(A, u"Orders.qvlt", true);
  }

  // A record image with Name and Menge.
  std::vector<uint8_t> Record(TQvlBaseTable& Table, const String& Name, int32_t Menge) {
    std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
    EXPECT_EQ(Table.InitRecord(record.data(), false), 0);
    Table.SetAnsiString(record.data(), 1, StringToAnsi(Name), false);
    Table.SetInt32(record.data(), 2, Menge, false);
    return record;
  }
  // Returns what AppendRecord returns: the new record number, or a negative code. An empty Memo
  // passes no blob entry at all. The temporary image lives until the call has returned, so handing
  // over its data pointer is fine.
  int32_t Append(TQvlBaseTable& Table, const String& Name, int32_t Menge, const AnsiString& Memo = AnsiString()) {
    TQvlBlobDataList blobs;
    if (!Memo.empty()) blobs.push_back({3, Memo, String()});
    return Table.AppendRecord(Record(Table, Name, Menge).data(), blobs);
  }
  // Reads through the table rather than from an image the test holds, so the answer reflects what
  // is stored. A failed read is reported but does not stop the test.
  String NameOf(TQvlBaseTable& Table, int32_t RecNo) {
    std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
    EXPECT_EQ(Table.ReadRecord(RecNo, record.data()), 0);
    String name;
    Table.GetAsStringW(record.data(), 1, name);
    return name;
  }
  AnsiString MemoOf(TQvlBaseTable& Table, int32_t RecNo) {
    std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
    EXPECT_EQ(Table.ReadRecord(RecNo, record.data()), 0);
    AnsiString memo;
    // The qualified name calls the version of TQvlRelation directly, whatever TQvlBaseTable
    // declares under that name.
    EXPECT_GE(Table.TQvlRelation::ReadMemoString(record.data(), 3, memo, -1, false), 0);
    return memo;
  }
  // A failed creation is reported together with the session's last message, since the code alone
  // says little.
  TQvlIndexNo Index(TQvlBaseTable& Table, const String& Name, const String& Spec, bool Unique) {
    const int16_t slot = Table.CreateUserIndex(Name, Spec, Unique, 0, TQvlProgressFunc());
    EXPECT_GE(slot, 0) << StringToUtf8(Table.Services().LastErrorMsg());
    return static_cast<TQvlIndexNo>(slot);
  }
  int32_t Entries(TQvlBaseTable& Table, TQvlIndexNo IndexNo) { return Table.GetIndexFile(IndexNo)->ItemCount(); }
  // The record number the index holds for the record with Name and Menge.
  int32_t Located(TQvlBaseTable& Table, TQvlIndexNo IndexNo, const String& Name, int32_t Menge) {
    // LocateRecord is called under a read lock. The result is 0 when the index holds no such key,
    // which the tests use to show that a key is gone. Name and Menge both go into the image, so
    // one helper serves indexes on either column.
    EXPECT_EQ(Table.BeginRead(true), 0);
    const int32_t recNo = Table.LocateRecord(Record(Table, Name, Menge).data(), IndexNo);
    Table.EndRead();
    return recNo;
  }
  // Record i is named "R" plus i and has Menge i, so number, name and amount can be told from one
  // another's value. The indexes exist before the first append, so the keys get there through
  // record writing and not through building an index. Returns null if the table does not open;
  // callers check that.
  std::unique_ptr<TQvlBaseTable> TenRecords(TQvlIndexNo& ByName, TQvlIndexNo& ByMenge) {
    auto table = A.Open(u"Orders.qvlt");
    if (!table) return nullptr;
    ByName = Index(*table, u"ByName", u"Name", true);
    ByMenge = Index(*table, u"ByMenge", u"Menge", false);
    for (int32_t i = 1; i <= 10; ++i) EXPECT_EQ(Append(*table, u"R" + platform::rtl::IntToStr(i), i), i);
    return table;
  }

  void CreateKeyed(bool WithMore) { CreateKeyedTable(A, WithMore); }

  // Declared before the sessions so that the folder outlives them. Session B is there for the
  // tests that need a second user of the same files.
  TTableFolder Folder;
  TSession A{Folder.Dir, 1, 101};
  TSession B{Folder.Dir, 2, 102};
};

TEST_F(BaseTableRecordsTest, ADuplicateKeyIsRefusedWithoutATrace) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  const TQvlIndexNo byName = Index(*table, u"ByName", u"Name", true);
  const TQvlIndexNo byMenge = Index(*table, u"ByMenge", u"Menge", false);
  ASSERT_EQ(Append(*table, u"Anna", 1, "first"), 1);
  // The memo figures below are taken after a flush, as the state the refused append must leave
  // unchanged.
  ASSERT_EQ(table->Flush(false), 0);
  const int64_t memoSize = table->GetMemoStorageSize();
  const int32_t memoBlock = table->Memo()->NextBlock();

  // Only the name collides; Menge 2 would be a new key in ByMenge. The memo of 3000 characters
  // makes a leftover block show up in the memo size or in the next free block.
  EXPECT_EQ(Append(*table, u"Anna", 2, AnsiString(3000, 'x')), -30);
  EXPECT_EQ(StringToUtf8(A.Services.LastErrorMsg()), "Records must be unique with respect to \"Name\"");
  EXPECT_EQ(table->RecordCount(), 1);
  EXPECT_EQ(Entries(*table, byName), 1);
  EXPECT_EQ(Entries(*table, byMenge), 1);
  EXPECT_EQ(table->GetMemoStorageSize(), memoSize);
  EXPECT_EQ(table->Memo()->NextBlock(), memoBlock);
  // A refused append must also give back the locks it took on its way.
  EXPECT_EQ(table->CountUpgradeLocks() + table->CountWriteLocks(), 0);

  // A replace into the other record's key is refused too; its own key is fine.
  EXPECT_EQ(Append(*table, u"Bert", 2), 2);
  const auto bert = Record(*table, u"Bert", 2);
  // The arguments are the new image, the old image, the memo changes and the record number. Anna's
  // key belongs to record 1, so record 2 may not take it.
  EXPECT_EQ(table->ReplaceRecord(Record(*table, u"Anna", 2).data(), bert.data(), {}, 2), -30);
  EXPECT_EQ(table->ReplaceRecord(Record(*table, u"Bert", 7).data(), bert.data(), {}, 2), 0);
  // Replacing moved the key in ByMenge: 7 now leads to record 2, and the old value 2 leads
  // nowhere.
  EXPECT_EQ(Located(*table, byMenge, u"Bert", 7), 2);
  EXPECT_EQ(Located(*table, byMenge, u"Bert", 2), 0);
  EXPECT_EQ(MemoOf(*table, 1), "first");
}

TEST_F(BaseTableRecordsTest, AFailingThirdIndexTakesBackTheKeysOfTheFirstTwo) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  // Four indexes put the failure in the middle: ByName and ByMenge already hold the new key when
  // ByBoth fails, and ByName2 must end up without it as well.
  const TQvlIndexNo first = Index(*table, u"ByName", u"Name", true);
  const TQvlIndexNo second = Index(*table, u"ByMenge", u"Menge", false);
  const TQvlIndexNo third = Index(*table, u"ByBoth", u"Menge,Name", false);
  const TQvlIndexNo fourth = Index(*table, u"ByName2", u"Name,Menge", false);
  ASSERT_EQ(Append(*table, u"Anna", 1), 1);
  ASSERT_EQ(table->Flush(false), 0);
  // The third index must read its pages from the file, which now fails.
  table->GetIndexFile(third)->Storage().Invalidate();
  A.Data->FailReads = true;
  const int32_t result = Append(*table, u"Bert", 2);
  // Reads are allowed again before anything is checked, because the checks themselves may need the
  // files.
  A.Data->FailReads = false;
  EXPECT_EQ(result, -4);
  EXPECT_EQ(StringToUtf8(A.Services.LastErrorMsg()), "Cannot insert into index \"ByBoth\"");
  EXPECT_EQ(table->RecordCount(), 1);
  EXPECT_EQ(Entries(*table, first), 1);
  EXPECT_EQ(Entries(*table, second), 1);
  EXPECT_EQ(Entries(*table, fourth), 1);
  // The counts alone could be right with the wrong key inside, so the key is looked up too.
  EXPECT_EQ(Located(*table, first, u"Bert", 2), 0);
  // ByName is unique: had Bert's key stayed there, this append would be refused as a duplicate.
  EXPECT_EQ(Append(*table, u"Bert", 2), 2) << "nothing of the failed append is in the way";
}

TEST_F(BaseTableRecordsTest, DeletingRecordThreeOfTenMovesRecordTenIntoItsPlace) {
  TQvlIndexNo byName = 0;
  TQvlIndexNo byMenge = 0;
  auto table = TenRecords(byName, byMenge);
  ASSERT_TRUE(table);
  // Flushed and released so that session B opens a table with all ten records in its files.
  ASSERT_EQ(table->Flush(false), 0);
  ReleaseIdle(*table);
  auto other = B.Open(u"Orders.qvlt");
  ASSERT_TRUE(other);
  TRecordingListener otherListener;
  other->AddAccessor(&otherListener);
  // B holds the edit lock on record 10, the one that the delete of record 3 is about to renumber.
  ASSERT_EQ(other->CheckEdit(10, nullptr), 0);
  ReleaseIdle(*other);

  TRecordingListener listener;
  table->AddAccessor(&listener);
  EXPECT_EQ(table->DeleteRecord(Record(*table, u"R3", 3).data(), 3), 0)
      << StringToUtf8(A.Services.LastErrorMsg());
  // The pair gives the deleted number and the number of the record that moved into it: 10 became
  // 3.
  EXPECT_EQ(listener.Deletes, (TDeletes{{3, 10}}));
  EXPECT_EQ(table->RecordCount(), 9);
  EXPECT_EQ(NameOf(*table, 3), u"R10");
  // Both indexes must lead to the new number for R10, and R3's key must be gone. Nine entries show
  // that R10 was renumbered and not entered twice.
  EXPECT_EQ(Located(*table, byName, u"R10", 10), 3);
  EXPECT_EQ(Located(*table, byMenge, u"R10", 10), 3);
  EXPECT_EQ(Located(*table, byName, u"R3", 3), 0);
  EXPECT_EQ(Entries(*table, byName), 9);
  TQvlTableUsage usage;
  ASSERT_EQ(table->GetUsage(usage), 0);
  // The lock was taken under number 10, so a user entry with 3 can only come from the delete
  // carrying it along.
  bool followed = false;
  for (int32_t i = 0; i < usage.UserCount; ++i) followed = followed || usage.UserInfo[static_cast<size_t>(i)].EditRecNo == 3;
  EXPECT_TRUE(followed) << "the edit lock on record 10 moved to 3";
  table->RemoveAccessor(&listener);
  ReleaseIdle(*table);

  // The other session remaps its position at its next lock.
  ASSERT_EQ(other->BeginRead(true), 0);
  EXPECT_EQ(otherListener.Deletes, (TDeletes{{3, 10}}));
  other->EndRead();
  // The edit is ended under the new number; 10 no longer exists.
  other->EndEdit(3);
  other->RemoveAccessor(&otherListener);
}

// Every entry of index IndexNo in order: exactly the table's records, each
// with the entry its record builds, ordered by Value and then record number.
template <class TValue>
void ExpectIndexMatchesTable(TQvlBaseTable& Table, TQvlIndexNo IndexNo, const std::function<TValue(const uint8_t*)>& Value) {
  // An ASSERT in here leaves only this function, so callers must check HasFatalFailure themselves.
  ASSERT_TRUE(Table.CheckIndexOpen(IndexNo, false));
  const TQvlSortDef& def = *Table.GetIndexFile(IndexNo)->IndexDef();
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  std::vector<uint8_t> expected(static_cast<size_t>(def.Size()));
  TQvlLongIndexInfo entry;
  int32_t seen = 0;
  std::pair<TValue, int32_t> previous{};
  ASSERT_EQ(Table.BeginRead(true), 0);
  // The loop ends on a nonzero code of whatever kind, an error as well as the end of the index.
  // The count compared after the loop catches a walk that stopped early.
  for (int16_t rc = Table.FindFirstIndexInfo(IndexNo, entry.Item.data()); rc == 0;
       rc = Table.FindNextIndexInfo(IndexNo, entry.Item.data())) {
    const int32_t recNo = entry.DateiVerweis();
    ASSERT_TRUE(recNo >= 1 && recNo <= Table.RecordCount()) << recNo;
    ASSERT_EQ(Table.ReadRecord(recNo, record.data()), 0);
    // Builds the entry anew from the stored record. The returned length covers the key without the
    // record reference, so the comparison adds kQvlIndexEntryRefSize; a right key with an outdated
    // record number fails here.
    const int16_t length = Table.CalcIndexInfo(record.data(), def, recNo, expected.data());
    ASSERT_GE(length, 0);
    ASSERT_EQ(std::memcmp(entry.Item.data(), expected.data(), static_cast<size_t>(length) + kQvlIndexEntryRefSize), 0)
        << "entry of record " << recNo;
    // Pairs compare by value first and by record number second. With equal names in records 5 and
    // 45, the entry of 5 must come first.
    const std::pair<TValue, int32_t> current{Value(record.data()), recNo};
    // Strictly ascending with as many entries as records: each record once.
    if (seen > 0) {
      ASSERT_LT(previous, current) << "entry " << seen;
    }
    previous = current;
    ++seen;
  }
  Table.EndRead();
  // Ascending order rules out repeats and the range check rules out strange numbers, so an equal
  // count means that no record is missing. The stored item count is checked separately, as it
  // could drift from the real entries.
  EXPECT_EQ(seen, Table.RecordCount());
  EXPECT_EQ(Table.GetIndexFile(IndexNo)->ItemCount(), Table.RecordCount());
}

// Deletes from the middle move the last record into the hole: its entries
// take the new record number in place where that keeps their order, and
// move where it does not (equal keys ordered by record number). Both trees,
// each with unique and with equal keys: the text key lies in a B+ tree, the
// integer key in a B-tree.
TEST_F(BaseTableRecordsTest, RecordsMovedByDeletesKeepEveryIndexInOrder) {
  struct TCase {
    const char16_t* File;
    bool NameUnique;
    // Distinct names or values of Menge (0: all distinct).
    int32_t Names;
    int32_t Menges;
  };
  // The first case has distinct names and seven values of Menge, about 171 records each. The
  // second turns it round: 40 names with 30 records each, and distinct values of Menge.
  for (const TCase& c : {TCase{u"Orders.qvlt", true, 0, 7}, TCase{u"Equal.qvlt", false, 40, 0}}) {
    SCOPED_TRACE(StringToUtf8(c.File));
    // SetUp made only Orders.qvlt, so the second table is created here.
    if (!c.NameUnique) CreateOrders(A, c.File, true);
    auto table = A.Open(c.File);
    ASSERT_TRUE(table);
    const TQvlIndexNo byName = Index(*table, u"ByName", u"Name", c.NameUnique);
    const TQvlIndexNo byMenge = Index(*table, u"ByMenge", u"Menge", !c.NameUnique);
    ASSERT_TRUE(table->CheckIndexOpen(byName, false) && table->CheckIndexOpen(byMenge, false));
    // Guards the premise of the test: if both keys were of the same kind, only one of the two
    // trees would be exercised.
    ASSERT_TRUE(table->GetIndexFile(byName)->IndexDef()->IsVarSize);
    ASSERT_FALSE(table->GetIndexFile(byMenge)->IndexDef()->IsVarSize);
    constexpr int32_t kRecords = 1200;
    // One write lock spans the 1200 appends instead of one being taken for each.
    ASSERT_EQ(table->BeginWrite(true), 0);
    for (int32_t i = 1; i <= kRecords; ++i) {
      // Distinct values ascend against the record numbers in runs.
      const int32_t spread = (i * 7919) % 1000003;
      const int32_t name = c.Names == 0 ? spread : i % c.Names;
      const int32_t menge = c.Menges == 0 ? spread : i % c.Menges;
      // The names are compared as text. Adding 100000 gives 40 names of the same length, K100000
      // to K100039, but distinct names can reach seven digits, so their order is not that of the
      // numbers.
      ASSERT_EQ(Append(*table, u"K" + platform::rtl::IntToStr(100000 + name), menge), i)
          << StringToUtf8(A.Services.LastErrorMsg());
    }
    table->EndWrite();
    // Typed as std::function because the template deduces TValue from the parameter, which it
    // could not do from a bare lambda.
    const std::function<String(const uint8_t*)> name = [&](const uint8_t* Record) {
      String value;
      table->GetAsStringW(Record, 1, value);
      return value;
    };
    const std::function<int32_t(const uint8_t*)> menge = [&](const uint8_t* Record) {
      int32_t value = 0;
      EXPECT_TRUE(table->GetInt32(Record, 2, value));
      return value;
    };
    std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
    for (int32_t k = 0; k < 150; ++k) {
      const int32_t count = table->RecordCount();
      // The result lies between 1 and count - 1, never on the last record, so each delete has to
      // move one. First round: count 1200, 1 + 400 % 1199 = 401. Second round: count 1199, 1 +
      // (389 + 399) % 1198 = 789.
      const int32_t recNo = 1 + (k * 389 + count / 3) % (count - 1);
      ASSERT_EQ(table->ReadRecord(recNo, record.data()), 0);
      ASSERT_EQ(table->DeleteRecord(record.data(), recNo), 0) << StringToUtf8(A.Services.LastErrorMsg());
      ASSERT_EQ(table->RecordCount(), count - 1);
      // Both indexes are walked after each delete, so a failure points at the delete that caused
      // it and not at one of the 150 before.
      ExpectIndexMatchesTable(*table, byName, name);
      ExpectIndexMatchesTable(*table, byMenge, menge);
      // Stops after the first broken index; going on would only repeat the failure for the
      // remaining rounds.
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(BaseTableRecordsTest, DeletingTheLastRecordMovesNothing) {
  TQvlIndexNo byName = 0;
  TQvlIndexNo byMenge = 0;
  auto table = TenRecords(byName, byMenge);
  ASSERT_TRUE(table);
  TRecordingListener listener;
  table->AddAccessor(&listener);
  EXPECT_EQ(table->DeleteRecord(Record(*table, u"R10", 10).data(), 10), 0);
  // The 0 in second place says that no record was moved: the last one leaves no hole.
  EXPECT_EQ(listener.Deletes, (TDeletes{{10, 0}}));
  EXPECT_EQ(table->RecordCount(), 9);
  EXPECT_EQ(Entries(*table, byMenge), 9);

  struct TCase {
    int32_t RecNo;
    int32_t Editing;
    int16_t Result;
  };
  // Nine records remain, so 0, -1 and the just deleted 10 are out of range. Record 4 exists, but
  // the listener reports it as being edited, which refuses the delete with a code of its own.
  for (const TCase& c : {TCase{0, 0, -19}, TCase{10, 0, -19}, TCase{-1, 0, -19}, TCase{4, 4, -105}}) {
    listener.Editing = c.Editing;
    EXPECT_EQ(table->DeleteRecord(Record(*table, u"R4", 4).data(), c.RecNo), c.Result) << c.RecNo;
  }
  // None of the refused deletes may have touched the table.
  EXPECT_EQ(table->RecordCount(), 9);
  table->RemoveAccessor(&listener);
}

TEST_F(BaseTableRecordsTest, AppendsRollBackNewestFirstAndMemosComeBack) {
  TQvlIndexNo byName = 0;
  TQvlIndexNo byMenge = 0;
  auto table = TenRecords(byName, byMenge);
  ASSERT_TRUE(table);
  // The first memo is written and flushed before the isolation level is set, so it belongs to the
  // state that the rollback has to restore.
  ASSERT_EQ(table->ReplaceRecord(Record(*table, u"R1", 1).data(), Record(*table, u"R1", 1).data(),
                                 {{3, "old text", String()}}, 1),
            0);
  ASSERT_EQ(table->Flush(false), 0);
  ReleaseIdle(*table);

  // From here on changes go to the undo log, which exists as soon as something has been written.
  A.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  TRecordingListener listener;
  table->AddAccessor(&listener);
  ASSERT_EQ(Append(*table, u"R11", 11, "memo 11"), 11);
  ASSERT_EQ(Append(*table, u"R12", 12), 12);
  std::vector<uint8_t> before(static_cast<size_t>(table->RecordSize()));
  ASSERT_EQ(table->ReadRecord(1, before.data()), 0);
  // Replace needs both images: before tells which keys to take out, after which to put in. Menge
  // goes from 1 to 100, so ByMenge changes while ByName keeps its key.
  auto after = before;
  table->SetInt32(after.data(), 2, 100, false);
  ASSERT_EQ(table->ReplaceRecord(after.data(), before.data(), {{3, "new text", String()}}, 1), 0);
  EXPECT_EQ(MemoOf(*table, 1), "new text");
  ASSERT_NE(table->RedoLog(), nullptr);

  ASSERT_EQ(table->UndoModifications(), 0) << StringToUtf8(A.Services.LastErrorMsg());
  // Undoing 12 before 11 means that the record being removed is the last one at that moment, so
  // nothing moves. The other way round, 12 would have to move into the place of 11.
  EXPECT_EQ(listener.Deletes, (TDeletes{{12, 0}, {11, 0}}));
  EXPECT_EQ(table->RecordCount(), 10);
  EXPECT_EQ(MemoOf(*table, 1), "old text");
  // The old key is back under record 1, and the key of the undone replace is gone.
  EXPECT_EQ(Located(*table, byMenge, u"R1", 1), 1);
  EXPECT_EQ(Located(*table, byMenge, u"R1", 100), 0);
  EXPECT_EQ(Entries(*table, byName), 10);
  EXPECT_FALSE(Folder.Exists(u"Orders.qvlr")) << "the log is gone once undone";
  table->RemoveAccessor(&listener);
  // Back to no isolation, so that closing the table at the end of the test runs outside a
  // transaction.
  A.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
}

// The log holds its actions until the pages go: a log that cannot be
// written then keeps every page of the table out of its files, and the
// transaction still rolls back whole once the log can be written again.
TEST_F(BaseTableRecordsTest, PagesWaitForAnUndoLogThatCannotBeWritten) {
  TQvlIndexNo byName = 0;
  TQvlIndexNo byMenge = 0;
  auto table = TenRecords(byName, byMenge);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->ReplaceRecord(Record(*table, u"R1", 1).data(), Record(*table, u"R1", 1).data(),
                                 {{3, "old text", String()}}, 1),
            0);
  // The state to return to, memo included, is in the files before the transaction starts.
  ASSERT_EQ(table->Flush(false), 0);
  A.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  // This append starts the log while writing still works; the failure is to hit a log that already
  // exists.
  ASSERT_EQ(Append(*table, u"R11", 11), 11);
  ASSERT_NE(table->RedoLog(), nullptr);
  std::vector<uint8_t> before(static_cast<size_t>(table->RecordSize()));
  ASSERT_EQ(table->ReadRecord(1, before.data()), 0);
  auto after = before;
  table->SetInt32(after.data(), 2, 100, false);

  A.Data->FailWrites = true;
  EXPECT_EQ(Append(*table, u"R12", 12, "memo"), 12) << "held in memory";
  // Like the append before it, the replace succeeds with writing switched off, as it only changes
  // pages in memory and adds to the log held there.
  EXPECT_EQ(table->ReplaceRecord(after.data(), before.data(), {{3, "new text", String()}}, 1), 0);
  EXPECT_EQ(table->Flush(false), -3) << "the log goes first and cannot";
  A.Data->FailWrites = false;
  // The failed flush lost nothing: the same call goes through once writing works again.
  EXPECT_EQ(table->Flush(false), 0) << "the log, then the pages";
  // The first write after a failed flush reports it once, which stops the
  // records' undo; the pages' images undo the rest, so a retry finds
  // nothing left.
  EXPECT_EQ(table->UndoModifications(), 0);
  EXPECT_EQ(table->RedoLog(), nullptr);
  // A second undo without a log is no error and changes nothing.
  ASSERT_EQ(table->UndoModifications(), 0);
  EXPECT_EQ(table->RecordCount(), 10);
  EXPECT_EQ(Entries(*table, byName), 10);
  // R12 was added while writing failed, and the replace of R1 fell in the same time; both must be
  // undone like the append of R11 before them.
  EXPECT_EQ(Located(*table, byName, u"R12", 12), 0);
  EXPECT_EQ(Located(*table, byMenge, u"R1", 1), 1);
  EXPECT_EQ(Located(*table, byMenge, u"R1", 100), 0);
  EXPECT_EQ(MemoOf(*table, 1), "old text");
  A.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
}

TEST_F(BaseTableRecordsTest, ATableKeyedByRecordIdNumbersAndDeletesByItsIds) {
  CreateKeyed(false);
  auto table = A.Open(u"Keyed.qvlt");
  ASSERT_TRUE(table);
  // The precondition for the rest: this kind of table can delete a record on the spot, without
  // filling the hole from the end.
  ASSERT_TRUE(table->DataFile()->GetCanDelete());
  const TQvlIndexNo byName = Index(*table, u"ByName", u"Name", true);
  std::vector<int32_t> ids;
  for (int32_t i = 1; i <= 5; ++i) {
    std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
    // With true the record gets its id here, before the append. GetRecordId reads it from the
    // image, and AppendRecord must return the same number.
    ASSERT_EQ(table->InitRecord(record.data(), true), 0) << StringToUtf8(A.Services.LastErrorMsg());
    table->SetAnsiString(record.data(), 2, StringToAnsi(u"K" + platform::rtl::IntToStr(i)), false);
    int32_t id = 0;
    table->GetRecordId(record.data(), id);
    EXPECT_EQ(table->AppendRecord(record.data(), {}), id) << "the record number is the id";
    ids.push_back(id);
  }
  TRecordingListener listener;
  table->AddAccessor(&listener);
  std::vector<uint8_t> third(static_cast<size_t>(table->RecordSize()));
  // The image is read back first because DeleteRecord wants the stored record along with its
  // number.
  ASSERT_EQ(table->ReadRecord(ids[2], third.data()), 0);
  EXPECT_EQ(table->DeleteRecord(third.data(), ids[2]), 0) << StringToUtf8(A.Services.LastErrorMsg());
  EXPECT_EQ(listener.Deletes, (TDeletes{{ids[2], 0}})) << "nothing moves";
  EXPECT_EQ(table->RecordCount(), 4);
  EXPECT_EQ(Entries(*table, byName), 4);
  // The gap stays a gap: the same id is refused the second time, although records with greater ids
  // exist.
  EXPECT_EQ(table->DeleteRecord(third.data(), ids[2]), -19) << "gone";
  std::vector<uint8_t> last(static_cast<size_t>(table->RecordSize()));
  // The greatest id is still valid with only four records left, so a record number must not be
  // checked against the record count here.
  ASSERT_EQ(table->ReadRecord(ids[4], last.data()), 0);
  EXPECT_EQ(table->DeleteRecord(last.data(), ids[4]), 0);
  table->RemoveAccessor(&listener);
}

// A delete or replace naming an id already gone must not reach the record
// with the next greater id: not its keys, not its memo chain.
TEST_F(BaseTableRecordsTest, ADeleteOfAGoneIdLeavesTheTableWhole) {
  CreateKeyed(true);
  // A second table that receives the findings of the table check at the end; no records in it
  // means no findings.
  CreateCheckReport(A, u"Report.qvlt");
  auto table = A.Open(u"Keyed.qvlt");
  auto report = A.Open(u"Report.qvlt");
  ASSERT_TRUE(table && report);
  const TQvlIndexNo byName = Index(*table, u"ByName", u"Name", true);
  // Name and Menge follow the id column here.
  const auto make = [&](const String& Name, int32_t Menge) {
    std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
    EXPECT_EQ(table->InitRecord(record.data(), true), 0);
    table->SetAnsiString(record.data(), 2, StringToAnsi(Name), false);
    table->SetInt32(record.data(), 3, Menge, false);
    return record;
  };
  std::vector<std::vector<uint8_t>> records;
  for (int32_t i = 1; i <= 3; ++i) {
    std::vector<uint8_t> record = make(u"K" + platform::rtl::IntToStr(i), i);
    // The memos are 600 times 'b', 'c' and 'd', so the text tells which record a chain belongs to.
    // The third one's 'd' is checked at the end.
    const int32_t recNo = table->AppendRecord(record.data(), {{4, AnsiString(600, static_cast<char>('a' + i)), String()}});
    ASSERT_GT(recNo, 0) << StringToUtf8(A.Services.LastErrorMsg());
    // Replaces the image built here by the stored one, which names the record's memo chain. The
    // wrong deletes below need exactly that reference to be dangerous.
    ASSERT_EQ(table->ReadRecord(recNo, record.data()), 0);
    records.push_back(std::move(record));
  }
  int32_t second = 0;
  int32_t third = 0;
  table->GetRecordId(records[1].data(), second);
  table->GetRecordId(records[2].data(), third);
  // Leaves a gap between the first and the third id; the calls below all aim at this gap.
  ASSERT_EQ(table->DeleteRecord(records[1].data(), second), 0) << StringToUtf8(A.Services.LastErrorMsg());

  std::vector<uint8_t> read(static_cast<size_t>(table->RecordSize()));
  EXPECT_EQ(table->ReadRecord(second, read.data()), -19) << "a gone id is not the next record";
  // The caller's buffer names the third record's chain; the id is the gone one.
  EXPECT_EQ(table->DeleteRecord(records[2].data(), second), -19);
  EXPECT_EQ(StringToUtf8(A.Services.LastErrorMsg()), "Record not found");
  std::vector<uint8_t> changed = records[2];
  table->SetInt32(changed.data(), 3, 9, false);
  // The same trap for replace: images of the third record, number of the gone one.
  EXPECT_EQ(table->ReplaceRecord(changed.data(), records[2].data(), {}, second), -19);

  EXPECT_EQ(table->RecordCount(), 2);
  EXPECT_EQ(Entries(*table, byName), 2);
  ASSERT_EQ(table->ReadRecord(third, read.data()), 0);
  // Compared byte for byte, so a changed Menge or a different memo reference would show as well as
  // a missing record.
  EXPECT_EQ(read, records[2]);
  AnsiString memo;
  EXPECT_GE(table->TQvlRelation::ReadMemoString(read.data(), 4, memo, -1, false), 0);
  EXPECT_EQ(memo, AnsiString(600, 'd'));
  // The check covers what the single comparisons above do not look at, such as damage elsewhere in
  // the table.
  EXPECT_EQ(table->Check(report.get(), TQvlProgressFunc()), 0);
  EXPECT_EQ(report->GetRecordCount(), 0) << "the table check finds nothing";
}

// A table keyed by record id whose records each carry a memo: how a
// transaction on it rolls back, in this session and as a dead session's log
// that the next opener finds.
class KeyedRollbackTest : public ::testing::TestWithParam<bool> {
 protected:
  // One record as the test compares it: the image without its memo chain,
  // and the memo's text.
  struct TStored {
    std::vector<uint8_t> Image;
    AnsiString Memo;
    // Compares both members, image bytes and memo text, and through it whole maps can be compared
    // with ==.
    bool operator==(const TStored&) const = default;
  };
  using TImage = std::map<int32_t, TStored>;

  // Returns an empty vector if the record cannot be initialised, which Transaction turns into a
  // code of its own. No gtest macros here, since the function also runs in the child process.
  static std::vector<uint8_t> NewRecord(TQvlBaseTable& Table, const String& Name, int32_t Menge) {
    std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
    if (Table.InitRecord(record.data(), true) < 0) return {};
    Table.SetAnsiString(record.data(), 2, StringToAnsi(Name), false);
    Table.SetInt32(record.data(), 3, Menge, false);
    return record;
  }
  static TImage ImageOf(TQvlBaseTable& Table) {
    TImage image;
    // Follows the ids from one record to the next instead of counting, because they may have gaps.
    for (int32_t id = Table.GetFirstRecordNo(); id > 0; id = Table.GetNextRecordNo(id)) {
      TStored stored{std::vector<uint8_t>(static_cast<size_t>(Table.RecordSize())), AnsiString()};
      EXPECT_EQ(Table.ReadRecord(id, stored.Image.data()), 0) << id;
      EXPECT_GE(Table.TQvlRelation::ReadMemoString(stored.Image.data(), 4, stored.Memo, -1, false), 0) << id;
      // The block number is cleared after the memo has been read through it. A rollback may store
      // the same text in other blocks, and that must not count as a difference.
      Table.SetBlockIdx(stored.Image.data(), 4, 0);
      image[id] = std::move(stored);
    }
    return image;
  }
  // The transaction: deletes the first record, appends one (its number
  // above the record count) and replaces the last one with a new memo.
  // 0, or where it failed.
  static int Transaction(TQvlBaseTable& Table, TQvlServices& Services) {
    // The level is left set on return; a caller that goes on using the session has to reset it.
    Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
    std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
    const int32_t first = Table.GetFirstRecordNo();
    // Each step has its own code from 20 to 26, because in the child process the exit code is all
    // that gets back to the test.
    if (first <= 0 || Table.ReadRecord(first, record.data()) != 0) return 20;
    if (Table.DeleteRecord(record.data(), first) != 0) return 21;
    const std::vector<uint8_t> added = NewRecord(Table, u"Neu", 99);
    if (added.empty()) return 22;
    const int32_t addedNo = Table.AppendRecord(added.data(), {{4, "neu", String()}});
    // Makes sure that the case is the intended one. With ids 1 to 3, the delete leaves two records
    // and the append makes it three, while the new id is 4. A rollback that took the record count
    // as the highest number would miss that record.
    if (addedNo <= Table.GetRecordCount()) return 23;
    // The neighbour before the new record is the last of the original ones, so the replace hits a
    // record that existed before the transaction.
    const int32_t last = Table.GetPrevRecordNo(addedNo);
    if (last <= 0 || Table.ReadRecord(last, record.data()) != 0) return 24;
    std::vector<uint8_t> changed = record;
    Table.SetInt32(changed.data(), 3, 1000, false);
    if (Table.ReplaceRecord(changed.data(), record.data(), {{4, "geändert", String()}}, last) != 0) return 25;
    // The flush brings log and changed pages into the files; otherwise the dead session would
    // leave nothing to roll back.
    return Table.Flush(false) == 0 ? 0 : 26;
  }
};

TEST_P(KeyedRollbackTest, ATransactionRollsBackToTheSameRecordsUnderTheirIds) {
  const bool deadSession = GetParam();
  TTableFolder folder;
  // The dead session: a process that ends inside its transaction.
  TForkedChild child([&] {
    // The child opens the table as a session with numbers of its own. Code 10 stands apart from
    // the codes of Transaction, so a failed opening can be told from a failed step.
    TSession session(folder.Dir, 2, 202);
    auto table = session.Table(u"Keyed.qvlt");
    if (table->Open(false) != 0 || table->Setup(false) != 0) return 10;
    if (const int code = Transaction(*table, session.Services); code != 0) return code;
    // Ends the process without running destructors: table and session are not closed, and the log
    // stays behind. Code 0 tells the parent that the transaction got through to its flush.
    std::_Exit(0);
  });
  TSession session(folder.Dir, 1, 101);
  CreateKeyedTable(session, true);
  CreateCheckReport(session, u"Report.qvlt");
  TImage before;
  TQvlIndexNo byName = 0;
  {
    auto table = session.Open(u"Keyed.qvlt");
    ASSERT_TRUE(table);
    const int16_t slot = table->CreateUserIndex(u"ByName", u"Name", true, 0, TQvlProgressFunc());
    ASSERT_GE(slot, 0);
    byName = static_cast<TQvlIndexNo>(slot);
    for (int32_t i = 1; i <= 3; ++i) {
      const auto record = NewRecord(*table, u"K" + platform::rtl::IntToStr(i), i);
      // Memos of 200, 400 and 600 characters with a letter each, so that swapped or shortened
      // texts are noticed.
      const AnsiString memo(static_cast<size_t>(200 * i), static_cast<char>('a' + i));
      ASSERT_GT(table->AppendRecord(record.data(), {{4, memo, String()}}), 0)
          << StringToUtf8(session.Services.LastErrorMsg());
    }
    // Taken before either kind of transaction, as the state that both have to come back to.
    before = ImageOf(*table);
    ASSERT_EQ(before.size(), 3u);
    // The live session undoes its own transaction before closing. In the other case the table is
    // closed unchanged and the child does the work.
    if (!deadSession) {
      ASSERT_EQ(Transaction(*table, session.Services), 0) << StringToUtf8(session.Services.LastErrorMsg());
      ASSERT_EQ(table->UndoModifications(), 0) << StringToUtf8(session.Services.LastErrorMsg());
      session.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
    }
    ASSERT_EQ(table->Close(), 0);
  }
  if (deadSession) {
    // Runs after the table has been created, filled and closed, as the child opens that very file.
    ASSERT_EQ(child.Run(), 0);
    // Checked before the next opening, which is what rolls back and removes the log. Without this
    // check a child that logged nothing would pass unnoticed.
    ASSERT_TRUE(folder.Exists(u"Keyed.qvlr")) << "the dead transaction's log";
  }
  auto table = session.Open(u"Keyed.qvlt");
  auto report = session.Open(u"Report.qvlt");
  ASSERT_TRUE(table && report);
  EXPECT_FALSE(folder.Exists(u"Keyed.qvlr")) << "undone and gone";
  EXPECT_TRUE(ImageOf(*table) == before) << "the same records under the same ids";
  EXPECT_EQ(table->RecordCount(), 3);
  for (const auto& [id, stored] : before) {
    ASSERT_EQ(table->BeginRead(true), 0);
    // The stored image has its memo reference cleared, which does no harm here: ByName is built
    // from the name alone.
    EXPECT_EQ(table->LocateRecord(stored.Image.data(), byName), id);
    table->EndRead();
  }
  ASSERT_NE(table->GetIndexFile(byName), nullptr);
  // Three entries, so the key of the added record "Neu" is gone and the one of the deleted record
  // is back.
  EXPECT_EQ(table->GetIndexFile(byName)->ItemCount(), 3);
  EXPECT_EQ(table->Check(report.get(), TQvlProgressFunc()), 0);
  EXPECT_EQ(report->GetRecordCount(), 0) << "the table check finds nothing";
}

// Runs the test once per kind of rollback and gives the two runs readable names in place of
// numbers.
INSTANTIATE_TEST_SUITE_P(Rollbacks, KeyedRollbackTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "DeadSession" : "ThisSession"; });

TEST_F(BaseTableRecordsTest, WithoutIsolationNothingIsLogged) {
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  ASSERT_EQ(Append(*table, u"Anna", 1, "x"), 1);
  // The isolation level is left as the session has it from the start, so neither a log object nor
  // a log file may come into being.
  EXPECT_EQ(table->RedoLog(), nullptr);
  EXPECT_FALSE(Folder.Exists(u"Orders.qvlr"));
}

TEST_F(BaseTableRecordsTest, InitRecordGivesDatesTheFirstDay) {
  auto table = A.Table(u"Dates.qvlt");
  table->SetLevel(6);
  AddColumnOk(*table, u"Tag", kQvlTypeDate);
  AddColumnOk(*table, u"Frei", kQvlTypeDate, 0, kQvlColNullable);
  AddColumnOk(*table, u"Zeit", kQvlTypeDateTime);
  ASSERT_EQ(table->NewFile(A.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
  // Filled with 0xAA so that zeros and dates found later must have been written by InitRecord and
  // cannot be left from a cleared buffer.
  std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()), 0xAA);
  ASSERT_EQ(table->InitRecord(record.data(), false), 0);
  int32_t day = 0;
  EXPECT_TRUE(table->GetInt32(record.data(), 1, day));
  EXPECT_EQ(day, 545);
  // The nullable field is compared as raw bytes over its whole size, so one byte of the filling
  // left over would fail.
  const auto pos = static_cast<size_t>(table->GetFieldPos(2));
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + static_cast<std::ptrdiff_t>(pos),
                                 record.begin() + static_cast<std::ptrdiff_t>(pos) + table->GetFieldSize(2)),
            std::vector<uint8_t>(static_cast<size_t>(table->GetFieldSize(2)), 0))
      << "a nullable date stays NULL";
  TQvlTimeStamp stamp;
  EXPECT_TRUE(table->GetTimeStamp(record.data(), 3, stamp));
  EXPECT_EQ(stamp, (TQvlTimeStamp{545, 0}));
  // The table has three date columns and none that numbers itself, so there is nothing to fill in
  // and a negative code comes back.
  EXPECT_EQ(table->SetAutoNum(record.data()), -64);
}

TEST_F(BaseTableRecordsTest, ReplaceNeedsTheWriteRight) {
  auto table = A.Open(u"Orders.qvlt", kQvlRightRead);
  ASSERT_TRUE(table);
  const auto record = Record(*table, u"Anna", 1);
  // The table is still empty, yet the answer is the missing right and not "Record not found": the
  // right is checked before the record number.
  EXPECT_EQ(table->ReplaceRecord(record.data(), record.data(), {}, 1), -160);
  EXPECT_EQ(StringToUtf8(A.Services.LastErrorMsg()), "Write permission for table Orders.qvlt is missing");
  EXPECT_EQ(table->AppendRecord(record.data(), {}), -160);
  // With Temporary set, the same append that was refused a line earlier goes through on the same
  // table object.
  table->Temporary = true;
  EXPECT_EQ(table->AppendRecord(record.data(), {}), 1) << "temporary tables append without the right";
}

}  // namespace
}  // namespace engine::table_test

namespace engine::table_test {
namespace {

// Column Target = Source * Mul + Add (NULL when Null), counting its runs.
class TLinearCalculation : public TQvlCalculation {
 public:
  // The calculation keeps a reference to the table to read its source column, so the table must
  // outlive it. Null makes it deliver NULL instead of the formula's value.
  TLinearCalculation(TQvlBaseTable& Table, int16_t Source, int32_t Mul, int32_t Add, bool Null = false)
      : TQvlCalculation(u"linear"), FTable(Table), FSource(Source), FMul(Mul), FAdd(Add), FNull(Null) {}
  TQvlExpressionSyntax GetKind() const override { return TQvlExpressionSyntax::tesQuorvelPL; }
  // A clone counts its runs from 0, so runs made by a clone do not appear in the counter of the
  // original.
  std::unique_ptr<TQvlCalculation> Clone() const override {
    return std::make_unique<TLinearCalculation>(FTable, FSource, FMul, FAdd, FNull);
  }
  // A NULL result comes in the type of the nullable column 4.
  void Prepare(TQvlRltnIdx, TQvlPrepareOptions) override {
    // Calculate writes its result through this type, so Prepare has to come first; Unprepare takes
    // the type away again.
    FResultType = FTable.GetColumnDef(FNull ? 4 : FSource).DataType;
  }
  void Unprepare() override { FResultType = nullptr; }
  bool IsSame(const TQvlCalculation&) const override { return false; }
  void Calculate(TQvlDataValue&) override {}
  void Calculate(TQvlRltnIdx, const uint8_t* RecBuffer, TQvlDataValue& CalcResult) override {
    ++Runs;
    // The value stays 0 if GetInt32 does not deliver one.
    int32_t value = 0;
    FTable.GetInt32(RecBuffer, FSource, value);
    if (FNull) {
      FResultType->SetNull(CalcResult);
    } else {
      // The product is formed in 64 bits, so large source values do not overflow before the type
      // takes them over.
      FResultType->SetInteger(CalcResult, int64_t{value} * FMul + FAdd);
    }
  }
  // Public so that a test can read it and set it back to 0 between two calculations.
  int Runs = 0;

 private:
  TQvlBaseTable& FTable;
  int16_t FSource;
  int32_t FMul;
  int32_t FAdd;
  bool FNull;
};

// The table is created without calculations and opened again; each test then attaches its own to
// columns B and C through Calculate.
class CalculatedColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = A.Table(u"Calc.qvlt");
    table->SetLevel(6);
    table->SetCapacity(1000);
    AddColumnOk(*table, u"A", kQvlTypeLongInt);
    AddColumnOk(*table, u"B", kQvlTypeLongInt);
    AddColumnOk(*table, u"C", kQvlTypeLongInt);
    AddColumnOk(*table, u"D", kQvlTypeLongInt, 0, kQvlColNullable);
    ASSERT_EQ(table->NewFile(A.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(table->Close(), 0);
    Table = A.Open(u"Calc.qvlt");
    ASSERT_TRUE(Table);
  }
  // B = C + 1 (it reads a column computed after it), C = A * 2.
  void Calculate(bool NullC = false) {
    auto b = std::make_unique<TLinearCalculation>(*Table, 3, 1, 1);
    auto c = std::make_unique<TLinearCalculation>(*Table, 1, 2, 0, NullC);
    // The plain pointers are taken before the columns take over ownership. They give the tests
    // access to the run counters and are valid as long as the columns keep these calculations.
    B = b.get();
    C = c.get();
    Table->GetColumnDef(2).SetCalculation(std::move(b));
    Table->GetColumnDef(2).Options |= kQvlColComputed;
    Table->GetColumnDef(3).SetCalculation(std::move(c));
    Table->GetColumnDef(3).Options |= kQvlColComputed;
    // Announces the changed definitions once both columns are complete, calculation as well as
    // kQvlColComputed.
    Table->ColumnDefsChanged();
  }
  int32_t Value(const std::vector<uint8_t>& Record, int16_t FieldNo) {
    int32_t v = 0;
    Table->GetInt32(Record.data(), FieldNo, v);
    return v;
  }

  TTableFolder Folder;
  TSession A{Folder.Dir, 1, 101};
  // Declared after the session and so destroyed before it. B and C point to objects that go with
  // the table.
  std::unique_ptr<TQvlBaseTable> Table;
  TLinearCalculation* B = nullptr;
  TLinearCalculation* C = nullptr;
};

TEST_F(CalculatedColumnsTest, AColumnReadingALaterOneSettlesInTheSecondPass) {
  Calculate();
  std::vector<uint8_t> record(static_cast<size_t>(Table->RecordSize()));
  ASSERT_EQ(Table->InitRecord(record.data(), false), 0);
  // With A = 5 the first pass works out B while C is not yet 10, and then sets C to 10. The second
  // pass sees the new C and gives B = 11.
  Table->SetInt32(record.data(), 1, 5, false);
  ASSERT_EQ(Table->BerechneFormeln(record.data(), {TQvlCalculationPurpose::clpUpdating}), 0);
  EXPECT_EQ(Value(record, 3), 10);
  EXPECT_EQ(Value(record, 2), 11);
  EXPECT_EQ(C->Runs, 4) << "once a pass changed something, as many passes as columns run";
  EXPECT_EQ(Table->CountReadLocks(), 0);

  // Settled values: the first pass changes nothing and is the only one.
  B->Runs = C->Runs = 0;
  // The record already holds 10 and 11, so the pass writes nothing new and no further one is
  // needed.
  ASSERT_EQ(Table->BerechneFormeln(record.data(), {TQvlCalculationPurpose::clpUpdating}), 0);
  EXPECT_EQ(C->Runs, 1);
  // Other purposes run nothing.
  ASSERT_EQ(Table->BerechneFormeln(record.data(), {TQvlCalculationPurpose::clpInitialization}), 0);
  EXPECT_EQ(C->Runs, 1);
}

TEST_F(CalculatedColumnsTest, ANullForAColumnWithoutNullsFails) {
  Calculate(true);
  std::vector<uint8_t> record(static_cast<size_t>(Table->RecordSize()));
  ASSERT_EQ(Table->InitRecord(record.data(), false), 0);
  // The NULL comes in the type of nullable column D but is meant for C, which was defined without
  // nulls. The calculation itself runs; storing its result is what fails, and the message names
  // the column.
  EXPECT_EQ(Table->BerechneFormeln(record.data(), {TQvlCalculationPurpose::clpUpdating}), -47);
  EXPECT_EQ(StringToUtf8(A.Services.LastErrorMsg()), "\"C\" does not accept NULL values");
}

}  // namespace
}  // namespace engine::table_test
