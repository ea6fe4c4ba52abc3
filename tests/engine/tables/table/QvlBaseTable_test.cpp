// The base table's structure: creating, opening and closing a table with its
// companion files, the wrong-key test on the first record, column checks,
// the data-file kind, renaming and emptying.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/storage/files/QvlBPlusDataFile.h"
#include "engine/storage/files/QvlHeapDataFile.h"
#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/TableFixture.h"

namespace engine::table_test {
namespace {

// The shared fixture gives each test a folder of its own and one session in it. Tests that need a
// second reader or writer build further sessions on Folder.Dir.
class BaseTableTest : public ::testing::Test {
 protected:
  // A fixed seed makes whatever draws from this generator repeat the same values from run to run.
  void SetUp() override { platform::rtl::RandSeed(11); }

  // A new level-Level table, not yet created.
  std::unique_ptr<TQvlBaseTable> Defining(int16_t Level) {
    // The extension follows the level: level 6 gives "Orders.qvlt", level 3 gives "Orders.dat".
    // Only the object exists after this; a test must still add columns and call NewFile to get
    // files on disk.
    auto table = A.Table(u"Orders" + String(Level >= 6 ? u".qvlt" : u".dat"));
    table->SetLevel(Level);
    return table;
  }

  TTableFolder Folder;
  // Declared after Folder because it is built from Folder.Dir. Members are destroyed in reverse
  // order, so the session also ends before the folder object does.
  TSession A{Folder.Dir, 1, 101};
};

TEST_F(BaseTableTest, ANewTableOpensWithItsColumnsAndLockFile) {
  CreateOrders(A, u"Orders.qvlt", true);
  EXPECT_TRUE(Folder.Exists(u"Orders.qvlt"));
  EXPECT_TRUE(Folder.Exists(u"Orders.qvlm"));
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->Active());
  EXPECT_EQ(table->Level(), 6);
  EXPECT_EQ(table->ColumnCount(), 3);
  EXPECT_EQ(table->Name(), u"Orders");
  EXPECT_EQ(table->FullName(), u"Orders.qvlt");
  EXPECT_EQ(table->StdName(), u"Orders");
  EXPECT_EQ(table->GetCapacity(), 1000);
  EXPECT_TRUE(table->HasMemo());
  EXPECT_NE(table->Memo(), nullptr);
  EXPECT_FALSE(table->IsRelFile);
  EXPECT_NE(dynamic_cast<TQvlHeapDataFile*>(table->DataFile()), nullptr);
  EXPECT_EQ(table->GetNativeSortDef().Name(), u"Table_Default");
  // The lock file exists only while the table is open. Creating the table leaves none behind, and
  // the close below removes it again because no other session holds the table.
  EXPECT_TRUE(Folder.Exists(u"Orders.qvll"));
  EXPECT_EQ(table->GetBlobBaseDir(1), Folder.Dir);
  EXPECT_EQ(table->Close(), 0);
  EXPECT_FALSE(table->Active());
  EXPECT_FALSE(Folder.Exists(u"Orders.qvll"));
  EXPECT_FALSE(Folder.Exists(u"Orders.qvlv"));
}

// The lock file takes the name the table file is stored under, not the case
// of the name a session opened it with: sessions that open one table as
// "Orders" and "ORDERS" at the same moment never create two lock files.
class LockFileNameTest : public ::testing::TestWithParam<bool> {};

TEST_P(LockFileNameTest, TheLockFileTakesTheStoredNameWhateverTheCaseOfTheOpen) {
  const bool singleFile = GetParam();
  TTableFolder folder;
  CreateOrders(folder.Dir, 1, 0, singleFile);
  // A fatal assertion inside a helper returns only from the helper, so this check stops the test
  // when the table could not be created.
  ASSERT_FALSE(HasFailure());
  TKillSession session(folder.Dir, singleFile, 1, 101);
  // Neither spelling matches the stored "Orders.qvlt", so a lock file named after the opening name
  // would show up in both rounds.
  for (const String name : {u"ORDERS.QVLT", u"orders.qvlt"}) {
    auto table = std::make_unique<TQvlBaseTable>(session.Services);
    table->SetFileName(name);
    table->SetRights(kQvlRightsAccess);
    ASSERT_EQ(table->Open(false), 0) << StringToUtf8(session.Services.LastErrorMsg());
    // The folder is listed instead of probed for one name: on a file system that ignores case, a
    // probe would also accept "ORDERS.qvll". Comparing with a one-element list checks the exact
    // spelling and that there is just one lock file. In a single-file database the name carries
    // the database as a prefix, "Shop!Orders.qvll".
    std::vector<std::string> lockFiles;
    for (const auto& entry : std::filesystem::directory_iterator(StringToUtf8(folder.Dir))) {
      if (entry.path().extension() == ".qvll") lockFiles.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(lockFiles, std::vector<std::string>{singleFile ? "Shop!Orders.qvll" : "Orders.qvll"})
        << StringToUtf8(name);
    // Closing removes the lock file, so the second round has to create its own and cannot pass on
    // what the first one left.
    EXPECT_EQ(table->Close(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, LockFileNameTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

TEST_F(BaseTableTest, AMissingDataFileIsReported) {
  auto table = A.Table(u"Nope.qvlt");
  EXPECT_EQ(table->Open(false), -37);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"File not found or access denied: \"Nope.qvlt\"");
  EXPECT_FALSE(Folder.Exists(u"Nope.qvll"));
}

TEST_F(BaseTableTest, AMissingMemoFileFailsTheOpenUnlessForced) {
  CreateOrders(A, u"Orders.qvlt", true);
  std::filesystem::remove(StringToUtf8(Folder.Dir + u"Orders.qvlm"));
  auto table = A.Table(u"Orders.qvlt");
  // Without force the missing companion file ends the open with -31 and leaves the table inactive.
  // The same object can then be opened with force; it works without a memo file, so Memo() is null
  // and callers must check it.
  EXPECT_EQ(table->Open(false), -31);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Cannot open memo file \"Orders.qvlm\"");
  EXPECT_FALSE(table->Active());
  EXPECT_FALSE(Folder.Exists(u"Orders.qvll")) << "a failed open leaves the lock file";
  EXPECT_EQ(table->Open(true), 0);
  EXPECT_EQ(table->Memo(), nullptr);
}

// No key is set anywhere in this test. The open judges the first record by whether its values are
// possible for the columns, so a damaged record gives the same -38 as a wrong key.
TEST_F(BaseTableTest, AFirstRecordWithImplausibleValuesMeansAWrongKey) {
  CreateOrders(A, u"Orders.qvlt");
  {
    auto table = A.Open(u"Orders.qvlt");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->BeginWrite(true), 0);
    // The buffer starts zero-filled, so the fields not set below stay all zero and only the name
    // column is implausible.
    std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
    const TQvlColumnDef& name = table->GetColumnDef(1);
    // The length byte follows the null byte, which leads the field at level 6.
    const size_t lengthAt = static_cast<size_t>(name.Position) + (name.HasNullByte() ? 1 : 0);
    if (name.HasNullByte()) record[static_cast<size_t>(name.Position)] = 1;
    record[lengthAt] = 200;  // beyond the 20 characters the column holds
    // The raw bytes go straight to the data file instead of through the table's own append, which
    // is how a length of 200 gets into a 20-character column.
    ASSERT_GT(table->DataFile()->InsertRecord(record.data()), 0);
    table->EndWrite();
    // The write is ended and flushed before the scope closes the table, so that the open below
    // meets the bad record in the file.
    ASSERT_EQ(table->Flush(false), 0);
  }
  auto table = A.Table(u"Orders.qvlt");
  EXPECT_EQ(table->Open(false), -38);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"The supplied user credentials are invalid");
  EXPECT_FALSE(Folder.Exists(u"Orders.qvll"));
}

// The counterpart to the test above: ordinary values, a negative number among them, must not be
// taken for a wrong key. The inner scope drops the first table, so the count of 2 comes from a
// fresh open.
TEST_F(BaseTableTest, PlausibleRecordsOpen) {
  CreateOrders(A, u"Orders.qvlt");
  {
    auto table = A.Open(u"Orders.qvlt");
    ASSERT_TRUE(table);
    AppendOrder(*table, u"Anna", 3);
    AppendOrder(*table, u"Bert", -4);
  }
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->RecordCount(), 2);
}

TEST_F(BaseTableTest, AnEncryptedTableWithAWrongKeyIsRefused) {
  CreateOrders(A, u"Orders.qvlt", false, 6, TQvlEncryptionMethod::temBlowfish, u"richtig");
  {
    auto table = A.Table(u"Orders.qvlt");
    table->SetKey(u"richtig");
    ASSERT_EQ(table->Open(false), 0) << StringToUtf8(A.Services.LastErrorMsg());
    // The key test looks at the first record, so the table needs one before a wrong key can be
    // noticed.
    AppendOrder(*table, u"Anna", 3);
  }
  auto table = A.Table(u"Orders.qvlt");
  table->SetKey(u"falsch");
  EXPECT_EQ(table->Open(false), -38);
  EXPECT_FALSE(table->Active());
}

// One AddColumn call with its expected outcome. A Code of 0 means the column is accepted; a
// negative Code means refusal, and only then is Message compared.
struct TColumnCase {
  // Becomes part of the test's name, so it must be unique in the list and made of letters, digits
  // and underscores.
  const char* Name;
  int16_t Level;
  String Column;
  int16_t Type;
  int32_t Size;
  uint32_t Options;
  // Its meaning depends on Type: a collation name for strings and memos, the comma-separated items
  // for an enum, the target table for a link.
  String Spec;
  String Formula;
  int16_t Code;
  String Message;
};

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class AddColumnTest : public BaseTableTest, public ::testing::WithParamInterface<TColumnCase> {};

TEST_P(AddColumnTest, RefusesWhatTheLevelCannotHold) {
  const TColumnCase& c = GetParam();
  auto table = Defining(c.Level);
  EXPECT_EQ(table->AddColumn(c.Column, c.Type, c.Size, c.Options, c.Spec, c.Formula), c.Code);
  // The table starts without columns, so a count of 0 proves that a refused column was not left
  // half added.
  if (c.Code < 0) {
    EXPECT_EQ(A.Services.LastErrorMsg(), c.Message);
    EXPECT_EQ(table->ColumnCount(), 0);
  } else {
    EXPECT_EQ(table->ColumnCount(), 1);
  }
}

// Starts with the closing quote: each case puts the opening quote and the column name in front, as
// in "\"1abc" + kNotAnIdentifier.
const String kNotAnIdentifier =
    u"\" is not a valid identifier (maximum length is 40 and column names for level 3 and below may not contain "
    u"spaces or other special characters)";
// Takes the quoted column name in front and the refused feature behind, for example "Collation" or
// "String length".
const String kNotAtLevel = u"\" uses a feature that is not supported by tables of this level: ";

// Several cases come in pairs around a limit: the umlaut name passes at level 6 and fails at level
// 3, and a 300-character string passes at level 4 and fails at level 3. The enum cases use 16
// items and an item of 21 characters. Code -117 goes with a feature the level lacks, and its
// message ends in that feature; other faults have codes of their own.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddColumnTest,
    ::testing::Values(
        TColumnCase{"DigitFirst", 6, u"1abc", kQvlTypeString, 10, 0, u"", u"", -173, u"\"1abc" + kNotAnIdentifier},
        TColumnCase{"UmlautAtLevel6", 6, u"Äpfel", kQvlTypeString, 10, 0, u"", u"", 0, u""},
        TColumnCase{"UmlautAtLevel3", 3, u"Äpfel", kQvlTypeString, 10, 0, u"", u"", -173, u"\"Äpfel" + kNotAnIdentifier},
        TColumnCase{"CollationAtLevel5", 5, u"Name", kQvlTypeString, 10, 0, u"Quorvel", u"", -117,
                    u"\"Name" + kNotAtLevel + u"Collation"},
        TColumnCase{"MemoCollationAtLevel5", 5, u"Notiz", kQvlTypeMemo, 0, 0, u"Quorvel", u"", -117,
                    u"\"Notiz" + kNotAtLevel + u"Collation"},
        TColumnCase{"UnknownCollation", 6, u"Name", kQvlTypeString, 10, 0, u"Klingon", u"", -138,
                    u"Collation \"Klingon\" does not exist"},
        TColumnCase{"LongIntAtLevel2", 2, u"Menge", kQvlTypeLongInt, 0, 0, u"", u"", -117,
                    u"\"Menge" + kNotAtLevel + u"Data type"},
        TColumnCase{"DefaultBelowLevel4", 3, u"Menge", kQvlTypeInt16, 0, 0, u"", u"5", -117,
                    u"\"Menge" + kNotAtLevel + u"Default value"},
        TColumnCase{"CalculatedMemo", 6, u"Notiz", kQvlTypeMemo, 0, 0, u"", u"'x'", -117,
                    u"\"Notiz" + kNotAtLevel + u"Default value"},
        TColumnCase{"ZeroLengthString", 6, u"Name", kQvlTypeString, 0, 0, u"", u"", -143,
                    u"Field size of field \"Name\" is zero"},
        TColumnCase{"String300AtLevel3", 3, u"Name", kQvlTypeString, 300, 0, u"", u"", -117,
                    u"\"Name" + kNotAtLevel + u"String length"},
        TColumnCase{"String300AtLevel4", 4, u"Name", kQvlTypeString, 300, 0, u"", u"", 0, u""},
        TColumnCase{"WideString16383", 6, u"Name", kQvlTypeWideString, 16383, 0, u"", u"", -117,
                    u"\"Name" + kNotAtLevel + u"String length"},
        TColumnCase{"SixteenEnumItemsAtLevel5", 5, u"Farbe", kQvlTypeEnum, 0, 0,
                    u"a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p", u"", -117, u"\"Farbe" + kNotAtLevel + u"Enum value count"},
        TColumnCase{"LongEnumItemAtLevel5", 5, u"Farbe", kQvlTypeEnum, 0, 0, u"rot,abcdefghijklmnopqrstu", u"",
                    -117, u"\"Farbe" + kNotAtLevel + u"Enum value length"},
        TColumnCase{"RecordIdStartZero", 6, u"Nr", kQvlTypeRecordId, 0, 0, u"", u"", -117,
                    u"\"Nr" + kNotAtLevel + u"Start value"},
        TColumnCase{"LinkWithoutTable", 6, u"Kunde", kQvlTypeLink, 0, 0, u"", u"", -65,
                    u"Table not found for L(NAME) or R(NAME)"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(BaseTableTest, LongEnumItemsFromLevel6AreInvalidIdentifiers) {
  auto table = Defining(6);
  // 41 characters, one more than an identifier may have. At level 6 an overlong item is thus
  // refused as an invalid identifier with -173, where level 5 answers -117 for its own, shorter
  // limit.
  const String item(41, u'x');
  EXPECT_EQ(table->AddColumn(u"Farbe", kQvlTypeEnum, 0, 0, u"rot," + item, u""), -173);
}

TEST_F(BaseTableTest, AnUnknownColumnTypeNamesTheColumn) {
  auto table = Defining(6);
  EXPECT_EQ(table->AddColumn(u"Odd", 99, 0, 0, u"", u""), -144);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Type of column, parameter or variable \"Odd\" is not known");
}

TEST_F(BaseTableTest, ColumnNamesAreUniqueIgnoringCase) {
  auto table = Defining(6);
  AddColumnOk(*table, u"Name", kQvlTypeString, 10);
  // The second column also has another type, so the name alone decides. The message quotes the
  // name as given in the refused call, not the one already in the table.
  EXPECT_EQ(table->AddColumn(u"NAME", kQvlTypeInt16, 0, 0, u"", u""), -71);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Duplicate identifier \"NAME\"");
}

TEST_F(BaseTableTest, ATableHasAtMostNineIndexedLinkColumns) {
  auto table = Defining(6);
  // No table "Kunden" is created here: adding a link needs the name of its target, not the target
  // itself. An empty name is what the LinkWithoutTable case refuses.
  for (int i = 1; i <= 9; ++i) AddColumnOk(*table, u"L" + platform::rtl::IntToStr(i), kQvlTypeLink, 0, 0, u"Kunden");
  EXPECT_EQ(table->AddColumn(u"L10", kQvlTypeLink, 0, 0, u"Kunden", u""), -73);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Table may have up to 9 indexed link fields");
  // The limit counts indexed links only, so a tenth link column is still accepted once option 0x40
  // takes it out of the index. It also shows that the refusal before it left the table usable.
  AddColumnOk(*table, u"Frei", kQvlTypeLink, 0, 0x40, u"Kunden");  // not indexed
}

TEST_F(BaseTableTest, TheThousandAndFirstColumnIsRefused) {
  auto table = Defining(6);
  // Byte columns keep the record far below 32 KB, so it is the column count that triggers -59. The
  // size limit returns the same code and is tested separately below.
  for (int i = 1; i <= 1000; ++i) AddColumnOk(*table, u"C" + platform::rtl::IntToStr(i), kQvlTypeByte);
  EXPECT_EQ(table->AddColumn(u"C1001", kQvlTypeByte, 0, 0, u"", u""), -59);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Number of columns exceeds 1000 or total record size larger than 32 KB");
}

TEST_F(BaseTableTest, RecordsReachingThirtyTwoKilobytesAreRefused) {
  auto table = Defining(6);
  AddColumnOk(*table, u"A", kQvlTypeString, 16000);
  AddColumnOk(*table, u"B", kQvlTypeString, 16000);
  // The two columns before it take about 32000 bytes, still under 32768; another 1000 would bring
  // the record to about 33000. With three columns the count limit plays no part.
  EXPECT_EQ(table->AddColumn(u"C", kQvlTypeString, 1000, 0, u"", u""), -59);
}

TEST_F(BaseTableTest, TimePrecisionFollowsTheLevel) {
  // Size is the requested precision, and 0 leaves it to the level: level 6 then stores 4 bytes,
  // level 3 stores 2. Level 6 accepts 1 and 7 as well, with fields of 2 and 4 bytes, while level 3
  // refuses 3. The last row's FieldSize is not compared, because its Code is negative.
  struct {
    int16_t Level;
    int32_t Size;
    int16_t Code;
    int16_t FieldSize;  // without null byte: 2 for precision 2, else 4
  } cases[] = {{6, 0, 0, 4}, {6, 1, 0, 2}, {6, 7, 0, 4}, {3, 0, 0, 2}, {3, 3, -117, 0}};
  for (const auto& c : cases) {
    auto table = Defining(c.Level);
    EXPECT_EQ(table->AddColumn(u"Zeit", kQvlTypeTime, c.Size, 0, u"", u""), c.Code) << c.Level << " " << c.Size;
    if (c.Code == 0) {
      EXPECT_EQ(table->GetFieldSize(1), c.FieldSize) << c.Level << " " << c.Size;
    }
  }
  auto table = Defining(6);
  ASSERT_EQ(table->AddColumn(u"Zeit", kQvlTypeTime, 0, 0, u"", u""), 0);
  // A 4-byte field does not tell which precision was chosen, so the column definition is asked.
  // Casting its address gives null on a mismatch, where casting the reference would throw.
  const auto* time = dynamic_cast<const TQvlTimeColumnDef*>(&table->GetColumnDef(1));
  ASSERT_NE(time, nullptr);
  EXPECT_EQ(time->Precision(), 3);
}

TEST_F(BaseTableTest, TheDefaultCollationIsStoredAsNone) {
  auto table = Defining(6);
  // A table with no collation set already reports "Quorvel", so setting that name explicitly
  // changes nothing a caller can see; "German" shows that another name does take effect.
  EXPECT_EQ(table->GetCollationName(), u"Quorvel");
  table->SetCollationName(u"Quorvel");
  EXPECT_EQ(table->GetCollationName(), u"Quorvel");
  table->SetCollationName(u"German");
  EXPECT_EQ(table->GetCollationName(), u"German");
}

// The record-id column "_XXX" is the catalog's own and no identifier a
// user may give, so the test puts it in place itself.
class TTreeTable : public TQvlBaseTable {
 public:
  using TQvlBaseTable::TQvlBaseTable;
  // Takes ownership of the column and skips the checks of AddColumn. ColumnDefsChanged has to
  // follow, since the list was changed directly and the table must be told.
  void AddSystemColumn(std::unique_ptr<TQvlColumnDef> Column) {
    FColumnDefs->Add(std::move(Column));
    ColumnDefsChanged();
  }
};

TEST_F(BaseTableTest, ARecordIdTableNamedXXXGetsABPlusTreeFile) {
  TTreeTable table(A.Services);
  table.SetFileName(u"Tree.qvlt");
  table.SetLevel(6);
  table.SetCapacity(100);
  // Added before "Name" so that it becomes field 1, which RecordIdFieldNo confirms after the
  // reopen.
  table.AddSystemColumn(std::make_unique<TQvlRecordIdColumnDef>(
      u"_XXX", TQvlDataType::GetDataType(kQvlTypeRecordId, false, int16_t{6}), 0, String()));
  AddColumnOk(table, u"Name", kQvlTypeString, 20);
  ASSERT_EQ(table.NewFile(A.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0)
      << StringToUtf8(A.Services.LastErrorMsg());
  EXPECT_NE(dynamic_cast<TQvlBPlusDataFile*>(table.DataFile()), nullptr);
  // A newly created table is held exclusively, so it must be closed before the session can open it
  // again.
  ASSERT_EQ(table.Close(), 0);
  auto opened = A.Open(u"Tree.qvlt");
  ASSERT_TRUE(opened);
  EXPECT_NE(dynamic_cast<TQvlBPlusDataFile*>(opened->DataFile()), nullptr) << "known by its magic";
  EXPECT_EQ(opened->RecordIdFieldNo(), 1);
}

// This table has a record-id column too, but named "Nr": the column type alone does not lead to a
// tree file.
TEST_F(BaseTableTest, OtherTablesGetAHeapFile) {
  TTreeTable table(A.Services);
  table.SetFileName(u"Heap.qvlt");
  table.SetLevel(6);
  table.AddSystemColumn(std::make_unique<TQvlRecordIdColumnDef>(
      u"Nr", TQvlDataType::GetDataType(kQvlTypeRecordId, false, int16_t{6}), 0, String()));
  ASSERT_EQ(table.NewFile(A.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
  EXPECT_NE(dynamic_cast<TQvlHeapDataFile*>(table.DataFile()), nullptr);
}

TEST_F(BaseTableTest, RenamingMovesTheDataAndMemoFiles) {
  CreateOrders(A, u"Orders.qvlt", true);
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  AppendOrder(*table, u"Anna", 3);
  // The new name is given without extension, and both files keep theirs. The table stays open
  // throughout, so its lock file has to change name as well: the old one is gone and a new one
  // stands beside the renamed files.
  EXPECT_EQ(table->Rename(u"Bestellungen"), 0) << StringToUtf8(A.Services.LastErrorMsg());
  EXPECT_TRUE(table->Active());
  EXPECT_EQ(table->Name(), u"Bestellungen");
  EXPECT_EQ(table->RecordCount(), 1);
  EXPECT_TRUE(Folder.Exists(u"Bestellungen.qvlt"));
  EXPECT_TRUE(Folder.Exists(u"Bestellungen.qvlm"));
  EXPECT_FALSE(Folder.Exists(u"Orders.qvlt"));
  EXPECT_FALSE(Folder.Exists(u"Orders.qvlm"));
  EXPECT_FALSE(Folder.Exists(u"Orders.qvll"));
  EXPECT_TRUE(Folder.Exists(u"Bestellungen.qvll"));
}

TEST_F(BaseTableTest, AFailedRenameIsReportedAndUndone) {
  CreateOrders(A, u"Orders.qvlt", true);
  // Occupies the name the memo file would move to, while the name for the data file stays free.
  // The rename therefore fails partway and has something to undo. The temporary stream closes at
  // the end of the statement, so the file is complete before the rename.
  std::ofstream(StringToUtf8(Folder.Dir + u"Neu.qvlm")) << "in the way";
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  AppendOrder(*table, u"Anna", 3);
  EXPECT_EQ(table->Rename(u"Neu"), -3);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Error while writing to file \"Orders.qvlm\"");
  EXPECT_TRUE(table->Active());
  EXPECT_EQ(table->Name(), u"Orders");
  EXPECT_EQ(table->RecordCount(), 1);
  EXPECT_TRUE(Folder.Exists(u"Orders.qvlt"));
  EXPECT_FALSE(Folder.Exists(u"Neu.qvlt")) << "the data file went back";
}

// Sessions that have the table open write to its files under its lock
// file: a rename beside them would move the files away under them. Two
// writers append in transactions of their own while a third session tries
// to rename the table: every attempt is refused and changes nothing, no
// write is lost, and once the writers are gone the rename goes through.
TEST_F(BaseTableTest, ARenameBesideWritersIsRefusedAndChangesNothing) {
  CreateOrders(A, u"Orders.qvlt", true);
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  constexpr int32_t kWrites = 40;
  // Counts the writers that have finished their attempt to open; go releases them to write, and
  // failed stops both writers and the rename loop early.
  std::atomic<int32_t> opened{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::mutex failureLock;
  std::string failure;
  // Writers report problems here and the main thread asserts on them after the joins. Only the
  // first failure is kept, as later ones may just follow from it; the mutex guards the text
  // because both threads may fail at once.
  const auto fail = [&](TSession& Session, const char* Step) {
    std::lock_guard lock(failureLock);
    if (failure.empty()) failure = std::string(Step) + ": " + StringToUtf8(Session.Services.LastErrorMsg());
    failed = true;
  };
  const auto write = [&](int16_t Hdl, int32_t Station) {
    // Each thread has its own session, with a handle and station that differ from those of the
    // fixture's session and of the other writer.
    TSession session(Folder.Dir, Hdl, Station);
    auto writer = session.Table(u"Orders.qvlt");
    if (writer->Open(false) != 0 || writer->Setup(false) != 0) {
      fail(session, "open");
      // A failed open is counted too, otherwise the main thread would wait forever for the second
      // writer.
      ++opened;
      return;
    }
    ++opened;
    // The first rename is tried while both writers have the table open.
    while (!go.load()) std::this_thread::yield();
    std::vector<uint8_t> record(static_cast<size_t>(writer->RecordSize()));
    for (int32_t n = 1; n <= kWrites && !failed; ++n) {
      // The isolation level is raised only around the append and set back whether or not it
      // worked. Commit and EndWrite then follow in that order, each only if the step before
      // succeeded.
      session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
      writer->InitRecord(record.data(), false);
      // Station 202 writes 202001 to 202040 and station 303 writes 303001 to 303040, so the two
      // writers never produce the same number.
      writer->SetInt32(record.data(), 2, Station * 1000 + n, false);
      const bool appended = writer->AppendRecord(record.data(), {}) > 0;
      session.Services.SetIsolationLevel(TQvlIsolationLevel::tilNone);
      if (!appended) {
        fail(session, "append");
      } else if (writer->CommitModifications() < 0) {
        fail(session, "commit");
      } else if (writer->EndWrite() != 0) {
        fail(session, "end of the write");
      }
    }
    if (writer->Close() != 0) fail(session, "close");
  };
  std::thread first(write, int16_t{2}, 202);
  std::thread second(write, int16_t{3}, 303);
  while (opened.load() < 2) std::this_thread::yield();
  int32_t refused = 0;
  // The first attempt is made unconditionally; after that the loop runs while another user besides
  // this session has the table open and no writer has failed.
  for (bool once = true; once || (!failed && table->NetUsers() > 1); once = false) {
    const int16_t rc = table->Rename(u"Bestellungen");
    // Set only after the first attempt, so that attempt meets two open tables whose writers are
    // still waiting.
    go = true;
    if (rc == 0) break;
    EXPECT_EQ(rc, -103);
    EXPECT_TRUE(table->Active());
    EXPECT_FALSE(Folder.Exists(u"Bestellungen.qvlt"));
    ++refused;
  }
  go = true;
  // Both joins must come before the fatal assertion: it returns from the test, and destroying a
  // thread that is still joinable terminates the program. After the joins the failure text can
  // also be read without the mutex.
  first.join();
  second.join();
  ASSERT_FALSE(failed) << "a writer failed at its " << failure;
  EXPECT_GT(refused, 0);
  EXPECT_EQ(A.Services.LastErrorMsg(), u"Table \"Orders\" is still in use by this or another application");
  EXPECT_EQ(table->Rename(u"Bestellungen"), 0) << StringToUtf8(A.Services.LastErrorMsg());
  // The records came from other sessions, so the count is taken inside a read section: 2 * 40 =
  // 80.
  ASSERT_EQ(table->BeginRead(true), 0);
  EXPECT_EQ(table->RecordCount(), 2 * kWrites) << "no write was lost";
  table->EndRead();
  EXPECT_TRUE(Folder.Exists(u"Bestellungen.qvlt"));
  EXPECT_FALSE(Folder.Exists(u"Orders.qvlt"));
}

TEST_F(BaseTableTest, ClearDatEmptiesTheTableAndTellsTheListeners) {
  CreateOrders(A, u"Orders.qvlt", true);
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  for (int i = 0; i < 3; ++i) AppendOrder(*table, u"Anna", i);
  TRecordingListener listener;
  table->AddAccessor(&listener);
  // Returns the number of records removed. The listener hears of the emptying once, not once per
  // record, and the call gives back its own write lock.
  EXPECT_EQ(table->ClearDat(), 3);
  EXPECT_EQ(table->RecordCount(), 0);
  EXPECT_EQ(listener.Emptied, 1);
  EXPECT_EQ(table->CountWriteLocks(), 0);
  // The listener is declared after the table and so is destroyed first; it must be removed before
  // that, or the table would keep a dangling pointer.
  table->RemoveAccessor(&listener);
}

TEST_F(BaseTableTest, NamesFilesAndAccessNames) {
  CreateOrders(A, u"Orders.qvlt", true);
  auto table = A.Open(u"Orders.qvlt");
  ASSERT_TRUE(table);
  const std::vector<String> files = table->GetFileNames();
  EXPECT_EQ(files, (std::vector<String>{u"Orders.qvlt", u"Orders.qvlm"}));
  // Case is ignored and a missing extension still matches, but a different extension or another
  // folder makes it a different table.
  EXPECT_TRUE(table->IsSameTableName(u"orders"));
  EXPECT_TRUE(table->IsSameTableName(u"ORDERS.qvlt"));
  EXPECT_FALSE(table->IsSameTableName(u"Orders.dat"));
  EXPECT_FALSE(table->IsSameTableName(u"/elsewhere/Orders"));
  EXPECT_EQ(table->DecodeAccessName(u"Markierung"), -2);
  EXPECT_EQ(table->DecodeAccessName(u"NUMMER"), -1);
  // The same -1 comes back for "NUMMER", so a caller cannot tell the two names apart by this
  // result.
  EXPECT_EQ(table->DecodeAccessName(u"Unbekannt"), -1);
  EXPECT_FALSE(table->HasRelTable(u"Orders!rel_Tags.qvlt"));
  EXPECT_FALSE(table->CanRealDelete());
}

TEST_F(BaseTableTest, DeepFlushWritesTheFilesThrough) {
  CreateOrders(A, u"Orders.qvlt", true);
  // Deep flushing is requested through the rights given at open; the Flush call itself looks the
  // same as without it.
  auto table = A.Open(u"Orders.qvlt", kQvlRightsAccess | kQvlRightDeepFlush);
  ASSERT_TRUE(table);
  AppendOrder(*table, u"Anna", 3);
  EXPECT_EQ(table->Flush(false), 0);
}

TEST_F(BaseTableTest, NewTablesAreExclusiveAndHaveNoLockFile) {
  auto table = Defining(6);
  AddColumnOk(*table, u"Name", kQvlTypeString, 20);
  // NewFile leaves the table open under its own rights. Nobody else can share it in that state, so
  // there is no lock file; sharing it takes a close and a normal open.
  ASSERT_EQ(table->NewFile(A.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(table->RightsWord(), kQvlNewFileRights);
  EXPECT_EQ(table->LockFile(), nullptr);
  EXPECT_FALSE(Folder.Exists(u"Orders.qvll"));
  EXPECT_TRUE(table->Active());
}

TEST_F(BaseTableTest, ACreationThatFailsLeavesNoFiles) {
  auto table = Defining(6);
  AddColumnOk(*table, u"Name", kQvlTypeString, 20);
  // The memo column makes the table need a memo file, which the folder created below then blocks.
  AddColumnOk(*table, u"Notiz", kQvlTypeMemo);
  // A folder where the memo file would go.
  std::filesystem::create_directory(StringToUtf8(Folder.Dir + u"Orders.qvlm"));
  // Any negative code will do; what counts is that the table ends up inactive and no data file
  // stays behind.
  EXPECT_LT(table->NewFile(A.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
  EXPECT_FALSE(table->Active());
  EXPECT_FALSE(Folder.Exists(u"Orders.qvlt"));
}

}  // namespace
}  // namespace engine::table_test
