// Backups of an open database into a directory or a single database file,
// compaction of a single database file, and table checks into the
// "CheckResults" table.
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "platform/os/Path.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::catalog_test {
namespace {

using platform::rtl::IntToStr;

// One record of a test table: Name, Menge and (for Notes) the memo.
struct TRecord {
  String Name;
  // Fill stores the record number here, so a wrong value shows which record a row was really read
  // from.
  int32_t Menge = 0;
  // Stays empty for a table with fewer than three columns, because Records does not read a memo
  // there.
  AnsiString Memo;
  bool operator==(const TRecord&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup when a comparison of records fails.
// It prints the memo's size instead of its content, which reaches 500 bytes in Notes.
void PrintTo(const TRecord& R, std::ostream* Out) {
  *Out << "{" << StringToUtf8(R.Name) << ", " << R.Menge << ", " << R.Memo.size() << " memo bytes}";
}

class MaintenanceTest : public CatalogTest {
 protected:
  TQvlCatalog& Cat() { return S.Catalog(); }

  // Orders (with the index ByName), Kunden and Notes (with a memo column)
  // in a new database at Location, each with a few records.
  void MakeDatabase(TQvlDatabaseType Type, const String& Location) {
    // A failing ASSERT leaves only this method, not the test that called it, so the later steps of
    // the test would then run on a half-built database.
    ASSERT_EQ(S.Session->CreateDatabase(Type, Location, TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(Location), 0) << S.LastError();
    ASSERT_EQ(CreateOrders(Cat(), u"Orders"), 0) << S.LastError();
    ASSERT_EQ(CreateOrders(Cat(), u"Kunden"), 0) << S.LastError();
    TQvlColumnDefs notes;
    AddWide(notes, u"Name", 20);
    AddLongInt(notes, u"Menge");
    notes.Add(TQvlColumnDef::CreateColumnDef(u"Notiz", TQvlDataType::GetDataType(kQvlTypeMemo, false, 6), 0));
    ASSERT_EQ(Cat().CreateTable(u"Notes", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, notes, nullptr,
                                nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
              0)
        << S.LastError();
    Fill(u"Orders", 40, false);
    Fill(u"Kunden", 7, false);
    Fill(u"Notes", 5, true);
    TQvlBaseTable* orders = Table(u"Orders");
    // Built after Fill, so the index has to take in the 40 records that are already stored.
    ASSERT_GE(orders->CreateUserIndex(u"ByName", u"Name", false, 0, TQvlProgressFunc()), 0) << S.LastError();
  }

  // Opens the table, or finds it when the session already has it open, so tests can ask by name
  // again and again. A null Session means the fixture's own. Returns null, with a failure
  // recorded, when the open gives no positive index, and null as well when the relation is not a
  // TQvlBaseTable.
  TQvlBaseTable* Table(const String& Name, TLocal* Session = nullptr) {
    TLocal& s = Session != nullptr ? *Session : S;
    const int16_t idx = s.Catalog().TryOpenTable(Name, String(), kQvlRightsAccess, true, false);
    EXPECT_GT(idx, 0) << s.LastError();
    return idx > 0 ? dynamic_cast<TQvlBaseTable*>(s.Catalog().GetRelation(idx)) : nullptr;
  }

  // Expects an empty table. Names count down while Menge counts up: with Count 40, record 1 is
  // "Orders39" with Menge 1 and record 40 is "Orders0" with Menge 40. The order by name therefore
  // differs from the record order.
  void Fill(const String& Name, int32_t Count, bool WithMemo) {
    TQvlBaseTable* table = Table(Name);
    ASSERT_NE(table, nullptr);
    std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
    for (int32_t r = 1; r <= Count; ++r) {
      ASSERT_EQ(table->InitRecord(record.data(), false), 0);
      ASSERT_EQ(table->SetAsStringW(record.data(), 1, Name + IntToStr(Count - r), false), 0);
      table->SetInt32(record.data(), 2, r, false);
      TQvlBlobDataList blobs;
      // Each memo has its own length and letter, so swapped memos cannot compare equal: record 1
      // gets 100 times 'b', record 5 gets 500 times 'f'.
      if (WithMemo) blobs.push_back({3, AnsiString(static_cast<size_t>(100 * r), static_cast<char>('a' + r)), String()});
      // AppendRecord returns the number of the new record, which equals r only if the table was
      // empty at the start.
      ASSERT_EQ(table->AppendRecord(record.data(), blobs), r) << S.LastError();
    }
  }

  // Reads the whole table into memory in record order. Record numbers start at 1. The result stays
  // usable after the table is closed, which the compression test relies on.
  std::vector<TRecord> Records(TQvlBaseTable& Table) {
    std::vector<TRecord> records;
    std::vector<uint8_t> buffer(static_cast<size_t>(Table.RecordSize()));
    for (int32_t r = 1; r <= Table.GetRecordCount(); ++r) {
      EXPECT_EQ(Table.ReadRecord(r, buffer.data()), 0);
      TRecord record;
      Table.GetAsStringW(buffer.data(), 1, record.Name);
      Table.GetInt32(buffer.data(), 2, record.Menge);
      // The qualified name calls the TQvlRelation version directly, whatever the derived class
      // declares under that name.
      if (Table.ColumnCount() >= 3) Table.TQvlRelation::ReadMemoString(buffer.data(), 3, record.Memo, -1, false);
      records.push_back(record);
    }
    return records;
  }

  // The names of the files in a folder.
  std::set<std::string> FilesIn(const String& Dir) {
    // A sorted set, since directory_iterator returns the entries in no specified order.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(StringToUtf8(Dir))) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // The code and message of the engine error Fn raises; 0 when none.
  template <class F>
  std::pair<int16_t, std::string> Raised(F&& Fn) {
    // BackupDatabase reports errors by raising them, not by a result code. Exceptions of other
    // types pass through and fail the test.
    try {
      Fn();
    } catch (const EQvlEngine& e) {
      return {e.Code(), e.what()};
    }
    return {0, {}};
  }

  // Walks all slots and passes over the empty ones. Backup tests call it after success and after
  // failure, because an error in mid-copy must also give back the read locks.
  void ExpectNoLocks() {
    for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
      if (TQvlRelation* relation = Cat().GetRelation(i)) {
        EXPECT_EQ(relation->CountReadLocks(), 0) << i;
      }
    }
  }

  TLocal S;
};

// ---------------------------------------------------------------------------
// Backup

TEST_F(MaintenanceTest, ASingleFileBackupOpensWithTheSameTables) {
  MakeDatabase(TQvlDatabaseType::dbtDbDirectory, Folder.Dir + u"shop");
  // The test has not made the folders "save" and "deep", so the backup has to create them itself.
  Cat().BackupDatabase(TQvlDatabaseType::dbtSingleFile, Folder.Dir + u"save/deep/backup");
  ExpectNoLocks();
  ASSERT_TRUE(Folder.Exists(u"save/deep/backup.qvld")) << "the extension is added";

  // A second session opens the copy while the first still holds the source, so both can be
  // compared table by table.
  TLocal copy;
  ASSERT_EQ(copy.Open(Folder.Dir + u"save/deep/backup.qvld"), 0) << copy.LastError();
  for (const String name : {u"Orders", u"Kunden", u"Notes"}) {
    SCOPED_TRACE(StringToUtf8(name));
    TQvlBaseTable* source = Table(name);
    TQvlBaseTable* saved = Table(name, &copy);
    ASSERT_TRUE(source && saved);
    EXPECT_EQ(Records(*saved), Records(*source));
    // Without this, two empty tables would pass the comparison above.
    EXPECT_GT(saved->GetRecordCount(), 0);
  }
  TQvlBaseTable* orders = Table(u"Orders", &copy);
  const int16_t slot = orders->DecodeAccessName(u"ByName");
  ASSERT_GE(slot, 0) << "the index file came along";
  auto entry = std::make_unique<TQvlLongIndexInfo>();
  ASSERT_EQ(orders->FindFirstIndexInfo(static_cast<TQvlIndexNo>(slot), entry->Item.data()), 0);
  // Fill gave record 40 the name "Orders0" (40 - 40 = 0), so the first entry of the index must
  // refer to record 40.
  EXPECT_EQ(entry->DateiVerweis(), 40) << "Orders0 sorts first";

  const String path = Folder.Dir + u"save/deep/backup.qvld";
  // The target is again named without its extension, yet the message must show the full name of
  // the file that is in the way.
  const auto again = Raised([&] { Cat().BackupDatabase(TQvlDatabaseType::dbtSingleFile, Folder.Dir + u"save/deep/backup"); });
  EXPECT_EQ(again.first, 72);
  EXPECT_EQ(again.second, "File or directory \"" + StringToUtf8(path) + "\" already exists");
  ExpectNoLocks();
}

TEST_F(MaintenanceTest, ADirectoryBackupOfASingleFileSkipsTemporaryTables) {
  MakeDatabase(TQvlDatabaseType::dbtSingleFile, Folder.Dir + u"shop.qvld");
  TQvlColumnDefs columns;
  AddWide(columns, u"Wert", 10);
  // Stays open during the backup, so the backup meets a temporary relation in the catalog and has
  // to pass over it.
  const int16_t temp = Cat().CreateAndOpenTempTable(u"Result", columns);
  ASSERT_GT(temp, 0) << S.LastError();
  const String tempFile =
      platform::os::ExtractFileName(dynamic_cast<TQvlBaseTable*>(Cat().GetRelation(temp))->FileName());

  Cat().BackupDatabase(TQvlDatabaseType::dbtDbDirectory, Folder.Dir + u"copy");
  ExpectNoLocks();
  const std::set<std::string> files = FilesIn(Folder.Dir + u"copy");
  // The exact set is compared, so one stray file fails the test. An index has a file of its own,
  // named table, "!", index; the memos of Notes are in a .qvlm file.
  EXPECT_EQ(files, (std::set<std::string>{"Orders.qvlt", "Orders!ByName.qvli", "Kunden.qvlt", "Notes.qvlt",
                                          "Notes.qvlm"}))
      << "nothing of " << StringToUtf8(tempFile);

  TLocal copy;
  ASSERT_EQ(copy.Open(Folder.Dir + u"copy"), 0) << copy.LastError();
  TQvlBaseTable* notes = Table(u"Notes", &copy);
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(Records(*notes), Records(*Table(u"Notes")));

  EXPECT_EQ(Raised([&] { Cat().BackupDatabase(TQvlDatabaseType::dbtDbDirectory, Folder.Dir + u"copy"); }).first,
            72);
}

TEST_F(MaintenanceTest, AFailedBackupKeepsWhatWasCopiedAndNamesTheFile) {
  MakeDatabase(TQvlDatabaseType::dbtDbDirectory, Folder.Dir + u"shop");
  // The memo file disappears under the open table: it can no longer be
  // opened by name.
  const String memo = Folder.Dir + u"shop/Notes.qvlm";
  // remove returns false if there was no such file, so this also proves that the memo file existed
  // under this name.
  ASSERT_TRUE(std::filesystem::remove(StringToUtf8(memo)));
  const auto failed = Raised([&] { Cat().BackupDatabase(TQvlDatabaseType::dbtDbDirectory, Folder.Dir + u"copy"); });
  EXPECT_EQ(failed.first, 2);
  EXPECT_NE(failed.second.find("Notes.qvlm"), std::string::npos) << failed.second;
  ExpectNoLocks();
  const std::set<std::string> files = FilesIn(Folder.Dir + u"copy");
  // Nothing is rolled back: the tables copied so far stay, and so does Notes.qvlt, whose memo file
  // could not be copied. A caller cannot take the folder's existence as a sign of a complete
  // backup.
  EXPECT_TRUE(files.contains("Orders.qvlt") && files.contains("Kunden.qvlt") && files.contains("Notes.qvlt"));
  EXPECT_FALSE(files.contains("Notes.qvlm"));
}

// ---------------------------------------------------------------------------
// Compression

TEST_F(MaintenanceTest, CompressionShrinksASingleFileAndKeepsEveryTable) {
  MakeDatabase(TQvlDatabaseType::dbtSingleFile, Folder.Dir + u"shop.qvld");
  ASSERT_EQ(CreateOrders(Cat(), u"Big"), 0);
  // Big has to be large, as its deletion must leave more than ten free pages for the compression
  // to remove.
  Fill(u"Big", 3000, false);
  ASSERT_EQ(Table(u"Big")->Flush(false), 0);
  // A table written after Big keeps Big's tiles away from the file's end.
  ASSERT_EQ(CreateOrders(Cat(), u"Late"), 0);
  Fill(u"Late", 300, false);
  ASSERT_EQ(Table(u"Late")->Flush(false), 0);
  // The contents are taken before the deletion and the compression. Big is left out because it is
  // about to be deleted.
  std::vector<std::vector<TRecord>> before;
  for (const String name : {u"Orders", u"Kunden", u"Notes", u"Late"}) before.push_back(Records(*Table(name)));
  ASSERT_EQ(Cat().DeleteTable(u"Big", String(), TRelFieldsMode::rfmAll, {}), 0) << S.LastError();
  // In a single file database the data file system is the container itself. The pointer is used
  // again after CompressDatabase, so the test relies on this object outliving the compression.
  auto* container = dynamic_cast<TmkCompoundFileIntf*>(S.Services().DataFileSystem());
  ASSERT_NE(container, nullptr);
  const int32_t pagesBefore = container->PageCount();
  ASSERT_GT(container->FreePagesCount(), 10) << "the deleted table left free tiles";

  EXPECT_EQ(Cat().CompressDatabase(), 0) << S.LastError();
  EXPECT_EQ(container->FreePagesCount(), 0);
  EXPECT_LT(container->PageCount(), pagesBefore);
  // The file may hold no more than its pages of 8192 bytes: 100 pages allow 819200 bytes. The cast
  // widens the count first, so the product cannot overflow 32 bits.
  EXPECT_LE(std::filesystem::file_size(Folder.Path(u"shop.qvld")),
            static_cast<uintmax_t>(container->PageCount()) * 8192u);
  // Runs along with the name list, which must keep the same order as the list that filled
  // "before".
  size_t n = 0;
  for (const String name : {u"Orders", u"Kunden", u"Notes", u"Late"}) {
    SCOPED_TRACE(StringToUtf8(name));
    // Asked for by name again rather than kept from before, since the compression may have closed
    // the relations.
    TQvlBaseTable* table = Table(name);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(Records(*table), before[n++]);
  }
}

TEST_F(MaintenanceTest, CompressionOfADirectoryDatabaseDoesNothing) {
  MakeDatabase(TQvlDatabaseType::dbtDbDirectory, Folder.Dir + u"shop");
  // The slot is remembered because a closed table would no longer be found under it.
  const int16_t orders = Cat().FindRltnIdx(u"Orders");
  ASSERT_GT(orders, 0);
  EXPECT_EQ(Cat().CompressDatabase(), 0);
  EXPECT_EQ(Cat().FindRltnIdx(u"Orders"), orders) << "no relation was closed";
}

TEST_F(MaintenanceTest, ATableInUseMakesCompressionFailWith100) {
  MakeDatabase(TQvlDatabaseType::dbtSingleFile, Folder.Dir + u"shop.qvld");
  TLocal other;
  ASSERT_EQ(other.Open(Folder.Dir + u"shop.qvld"), 0) << other.LastError();
  // The other session keeps Orders open until the end of the test, which is what blocks the
  // compression.
  ASSERT_NE(Table(u"Orders", &other), nullptr);
  EXPECT_EQ(Cat().CompressDatabase(), -100);
  // The result and the stored error differ: the call returns -100, while the services keep code 3
  // with the name of the file.
  EXPECT_EQ(S.Services().LastErrorCode(), 3);
  EXPECT_NE(StringToUtf8(S.Services().LastErrorMsg()).find("shop.qvld"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Checks

class CheckTableTest : public MaintenanceTest {
 protected:
  // As this runs in SetUp, a fatal failure in MakeDatabase keeps GoogleTest from running the test
  // body.
  void SetUp() override { MakeDatabase(TQvlDatabaseType::dbtDbDirectory, Folder.Dir + u"shop"); }

  // One row of the result table, with the members in the order of its columns 1 to 5.
  struct TRow {
    String Table;
    String ObjectType;
    String Object;
    int Severity = 0;
    String Text;
    bool operator==(const TRow&) const = default;
  };

  // Results is the relation index that CheckTable returned. A missing table gives an empty list,
  // which looks like "nothing found", so the failure is recorded first.
  std::vector<TRow> Rows(int16_t Results) {
    auto* table = dynamic_cast<TQvlBaseTable*>(Cat().GetRelation(Results));
    EXPECT_NE(table, nullptr);
    std::vector<TRow> rows;
    if (table == nullptr) return rows;
    std::vector<uint8_t> buffer(static_cast<size_t>(table->RecordSize()));
    for (int32_t r = 1; r <= table->GetRecordCount(); ++r) {
      EXPECT_EQ(table->ReadRecord(r, buffer.data()), 0);
      TRow row;
      uint8_t value = 0;
      table->GetAsStringW(buffer.data(), 1, row.Table);
      // The column holds a number; GetEnumString turns it into the text the tests compare.
      table->GetUInt8(buffer.data(), 2, value);
      row.ObjectType = table->GetEnumString(2, value);
      table->GetAsStringW(buffer.data(), 3, row.Object);
      table->GetUInt8(buffer.data(), 4, value);
      row.Severity = value;
      table->GetAsStringW(buffer.data(), 5, row.Text);
      rows.push_back(row);
    }
    return rows;
  }

  // Record 2 of Notes takes over record 1's memo chain.
  void ShareMemoChain() {
    // Works on the raw records of the data file, because the memo column there holds a block
    // number instead of the memo itself. Copying that number makes both records point to one
    // chain.
    TQvlBaseTable* notes = Table(u"Notes");
    std::vector<uint8_t> first(static_cast<size_t>(notes->RecordSize()));
    std::vector<uint8_t> second(first.size());
    ASSERT_EQ(notes->BeginWrite(true), 0);
    ASSERT_EQ(notes->DataFile()->ReadRecord(1, first.data()), 0);
    ASSERT_EQ(notes->DataFile()->ReadRecord(2, second.data()), 0);
    int32_t block = 0;
    notes->GetBlockIdx(first.data(), 3, block);
    notes->SetBlockIdx(second.data(), 3, block);
    ASSERT_EQ(notes->DataFile()->WriteRecord(2, second.data()), 0);
    notes->EndWrite();
    ASSERT_EQ(notes->Flush(false), 0);
  }
};

TEST_F(CheckTableTest, AnUnusedIndexGivesZeroAndNoResultTable) {
  // The open tables fill the slots without a gap, so a result table would have to raise the
  // highest index.
  const TQvlRltnIdx highest = Cat().MaxRltnIdx();
  EXPECT_EQ(Cat().CheckTable(200, TQvlProgressFunc()), 0);
  EXPECT_EQ(Cat().MaxRltnIdx(), highest);
}

TEST_F(CheckTableTest, CheckingEveryRelationOfAHealthyDatabaseFindsNothing) {
  // Index 0 asks for all relations; another number asks for that relation alone.
  const int16_t results = Cat().CheckTable(0, TQvlProgressFunc());
  ASSERT_GT(results, 0) << S.LastError();
  TQvlRelation* table = Cat().GetRelation(results);
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->Temporary);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the name open.
  EXPECT_EQ(StringToUtf8(table->Name()).rfind("CheckResults_", 0), 0u) << StringToUtf8(table->Name());
  EXPECT_EQ(table->ColumnCount(), 5);
  EXPECT_EQ(Rows(results), std::vector<TRow>{});
}

TEST_F(CheckTableTest, ADamagedTableGivesItsRows) {
  ShareMemoChain();
  const String notes = Table(u"Notes")->StdName();
  // The finding names record 2, not record 1: the block counts as used twice when the second
  // record refers to it.
  const TRow usedTwice{notes, u"Blob", u"Memo", 2, u"Record 2, field Notiz - Block is used twice."};

  const int16_t one = Cat().CheckTable(Cat().FindRltnIdx(u"Notes"), TQvlProgressFunc());
  ASSERT_GT(one, 0) << S.LastError();
  EXPECT_EQ(Rows(one), std::vector<TRow>{usedTwice});

  // The first result table is still open, so this check must write its rows to a new one.
  const int16_t all = Cat().CheckTable(0, TQvlProgressFunc());
  ASSERT_GT(all, 0) << S.LastError();
  EXPECT_NE(all, one);
  EXPECT_EQ(Rows(all), std::vector<TRow>{usedTwice});

  // A progress function that returns a nonzero value asks the check to stop.
  const TQvlProgressFunc stop = [](int32_t, int32_t) -> int16_t { return 1; };
  const int16_t stopped = Cat().CheckTable(Cat().FindRltnIdx(u"Notes"), stop);
  ASSERT_GT(stopped, 0);
  // Stopping is no error: the call still gives a result table, with the rows found so far and a
  // closing row of severity 0.
  EXPECT_EQ(Rows(stopped), (std::vector<TRow>{usedTwice, {notes, u"Blob", u"Memo", 0, u"user terminated table analysis"}}));
}

}  // namespace
}  // namespace engine::catalog_test
