// Table definition changes: restructuring a table (data, indexes, renamed
// columns, failures part-way), renaming tables with their files and catalog
// rows, copying records between relations and cloning a layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/fulltext/QvlFTIndex.h"
#include "engine/tables/relation/QvlFulltextResult.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/Path.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::catalog_test {
namespace {

using platform::rtl::FormatArgs;

// Fails RenameFile for the first call whose old and new file names Fails accepts.
class TFailingRenameFileSystem : public TmkOSFileSystem {
 public:
  // Hands a rename on to the base class unless the armed predicate accepts it. The predicate sees
  // bare file names without their folder, so a test can compare with "Items.qvlt" wherever the
  // database lies.
  bool RenameFile(const String& oldName, const String& newName) override {
    const String from = platform::os::ExtractFileName(oldName);
    const String to = platform::os::ExtractFileName(newName);
    // Fails is tested before it is called because calling an empty std::function throws; a fixture
    // that sets no predicate gets plain renames.
    if (Armed && Fails && Fails(from, to)) {
      // Disarmed by its first hit, so the renames that follow go through, among them those with
      // which a failed change puts the old files back. A predicate that stayed armed could refuse
      // these as well.
      Armed = false;
      ++Refused;
      SetLastError(5);
      return false;
    }
    return TmkOSFileSystem::RenameFile(oldName, newName);
  }
  std::function<bool(const String&, const String&)> Fails;
  bool Armed = false;
  // Counts the refusals. A test expects 1 to prove that the change really reached the step it
  // wanted to break, and sets the count back itself.
  int32_t Refused = 0;
};

// An open directory database (on a file system whose renames can be made
// to fail) with the table Items: Name WideString(20) uniquely indexed by
// ByName, Menge LongInt, and three records.
class DdlTest : public CatalogTest {
 protected:
  void SetUp() override { Start(TQvlManagementLevel::tmlUnmanaged); }

  // Builds the fixture at a chosen management level, so that a derived fixture can call it in
  // place of SetUp. It returns void because the ASSERT macros leave the function with a plain
  // return.
  void Start(TQvlManagementLevel Level) {
    Db = Folder.Dir + u"shop";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, Db, Level, TQvlEncryptionMethod::temNone,
                                        String()),
              0);
    // Registered after the database is created and before it is opened, so the session that opens
    // it works through the file system whose renames can fail.
    auto fs = std::make_unique<TFailingRenameFileSystem>();
    fs->SetBaseDirectory(Db);
    // The raw pointer has to be taken before the move below, which leaves fs empty.
    Fs = fs.get();
    ASSERT_TRUE(GetPageManager().AddFileSystem(Db, std::move(fs)));
    ASSERT_EQ(S.Open(Db), 0) << S.LastError();
    TQvlColumnDefs columns;
    AddWide(columns, u"Name", 20);
    AddLongInt(columns, u"Menge");
    TQvlNamedDefs indexes;
    // The first flag makes the index unique. The restructure test checks that it stays so, and the
    // transfer test needs the same kind of index to get duplicates.
    indexes.Add(std::make_unique<TQvlSortDef>(u"ByName", u"Name", true, false));
    ASSERT_EQ(Cat().CreateTable(u"Items", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, columns, nullptr,
                                nullptr, nullptr, &indexes, TRelFieldsMode::rfmAll, nullptr),
              0)
        << S.LastError();
    Idx = Cat().TryOpenTable(u"Items", String(), kQvlRightsAccess, true, false);
    ASSERT_GT(Idx, 0) << S.LastError();
    // Deliberately not in alphabetical order: by record the rows read Bolt, Axle, Cog, by ByName
    // they read Axle, Bolt, Cog. The expected texts therefore also show that the index was used.
    for (const auto& [name, menge] : {std::pair{u"Bolt", 5}, {u"Axle", 7}, {u"Cog", 9}}) Put(Idx, name, menge);
  }

  TQvlCatalog& Cat() { return S.Catalog(); }
  // Null when the relation is not a TQvlBaseTable. The parameter hides the fixture's field Idx, so
  // the caller has to pass the index it means.
  TQvlBaseTable* Table(int16_t Idx) { return dynamic_cast<TQvlBaseTable*>(Cat().GetRelation(Idx)); }

  // Writes by column number, not by name, so it also serves Items after Name became Title, and
  // other tables with text in column 1 and a number in column 2.
  void Put(int16_t AtIdx, const String& Name, int32_t Menge) {
    TQvlAccessor* a = Cat().GetAccessor(AtIdx);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->Append(), 0) << S.LastError();
    ASSERT_EQ(a->SetAsStringW(1, Name, false), 0) << S.LastError();
    a->WriteInt32(2, Menge, false);
    ASSERT_EQ(a->Post(), 0) << S.LastError();
  }

  // "name=menge" of every record in the order of index ByName (or record order).
  std::string Rows(int16_t AtIdx, bool ByName = true) {
    // A missing accessor or index comes back as text instead of a failed assertion, so the
    // comparison in the test prints the reason.
    TQvlAccessor* a = Cat().GetAccessor(AtIdx);
    if (a == nullptr) return "no accessor";
    if (ByName) {
      const int16_t no = Table(AtIdx)->DecodeAccessName(u"ByName");
      if (no < 0) return "no index ByName";
      // The access set here decides the order in which First and Next walk, so it must come before
      // the loop.
      a->SetAccess(no, false);
    } else {
      a->SetAccess(kNativeSortNo, false);
    }
    std::string rows;
    // Any result but 0 ends the walk, so a failed read shows up as rows missing from the text.
    for (int16_t rc = a->First(); rc == 0; rc = a->Next()) {
      String name;
      int32_t menge = 0;
      a->GetAsString(1, name);
      a->ReadInt32(2, menge);
      rows += StringToUtf8(name) + "=" + std::to_string(menge) + " ";
    }
    return rows;
  }

  // The dictionary table Words (Word WideString(40), Id, index ByWord), open.
  void CreateWords() {
    TQvlColumnDefs words;
    AddWide(words, u"Word", 40);
    AddRecordId(words, u"Id");
    TQvlNamedDefs byWord;
    // Not unique, unlike ByName of Items.
    byWord.Add(std::make_unique<TQvlSortDef>(u"ByWord", u"Word", false, false));
    ASSERT_EQ(Cat().CreateTable(u"Words", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, words, nullptr,
                                nullptr, nullptr, &byWord, TRelFieldsMode::rfmAll, nullptr),
              0)
        << S.LastError();
    // The dictionary stays open afterwards; the tests that follow name it when they create the
    // full-text index of Items.
    ASSERT_GT(Cat().TryOpenTable(u"Words", String(), kQvlRightsAccess, true, false), 0) << S.LastError();
  }

  // The number of records a full-text search of the table at AtIdx finds.
  int32_t Hits(int16_t AtIdx, const String& Expr) {
    TQvlFulltextResult result(0);
    const int16_t rc = Table(AtIdx)->SearchFullText({}, Expr, result, 1, TQvlProgressFunc());
    // A negative code is returned as it is. It can't equal an expected number of hits, so a failed
    // search is not taken for one that found nothing.
    if (rc < 0) return rc;
    int32_t hits = 0;
    // Record numbers start at 1 and the upper bound is included.
    for (int32_t r = 1; r <= result.MaxRecordCount(); ++r) hits += result.IsIncluded(r) ? 1 : 0;
    return hits;
  }

  // The names in the database folder that begin with "~".
  std::string TemporaryFiles() {
    // A directory is listed in no fixed order; the set sorts the names so that the text can be
    // compared. "~Items.qvlt" comes before "~~Items.qvlt" because "I" sorts before "~".
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(Folder.Path(u"shop"))) {
      const std::string name = entry.path().filename().string();
      // The lock files and the write-back log of a table that is open are not
      // what a change left: the log goes when the unlock thread writes it back.
      const std::string ext = entry.path().extension().string();
      if (!name.empty() && name[0] == '~' && ext != ".qvll" && ext != ".qvlv" && ext != ".qvlr") found.insert(name);
    }
    std::string names;
    for (const std::string& name : found) names += name + " ";
    return names;
  }

  // Items restructured to Title WideString(30), Menge LongInt, Note
  // WideString(10); Name goes to Title and Menge to Menge.
  int16_t AlterItems() {
    // Pair k of the transfer vector lies in the slots k and kPairs + k, and Size counts the pairs,
    // not the slots. Here pair 0 joins column 1 with column 1 and pair 1 joins 2 with 2. Columns
    // are matched by number, so the new name Title does not disturb the copy; Note, column 3, is
    // in no pair and gets no old data.
    TQvlColumnDefs columns;
    AddWide(columns, u"Title", 30);
    AddLongInt(columns, u"Menge");
    AddWide(columns, u"Note", 10);
    TQvlTransferVector transfer;
    transfer.Size = 2;
    transfer.FieldNos[0] = 1;
    transfer.FieldNos[TQvlTransferVector::kPairs] = 1;
    transfer.FieldNos[1] = 2;
    transfer.FieldNos[TQvlTransferVector::kPairs + 1] = 2;
    return Cat().AlterTable(Idx, String(), TQvlEncryptionMethod::temNone, String(), 6, 100, columns, nullptr, nullptr,
                            nullptr, transfer, nullptr);
  }

  // The path of the database folder, kept so that a test can close the database and open it again.
  String Db;
  TLocal S;
  // Not owned: it points to the file system handed to the page manager in Start.
  TFailingRenameFileSystem* Fs = nullptr;
  // Relation index of Items. AlterItems and most checks go through it, so a test that closes and
  // reopens the table has to store the new index here.
  int16_t Idx = 0;
};

TEST_F(DdlTest, AlterTableKeepsDataAndIndexesAndRewritesARenamedColumn) {
  // Taken before the change, to be compared with the handle the same index gives afterwards.
  const int32_t hdl = Cat().CalcRltnHdl(Idx);
  ASSERT_EQ(AlterItems(), 0) << S.LastError();
  // Fetched after the change, so that the checks do not rest on a table pointer from before it.
  TQvlBaseTable* items = Table(Idx);
  ASSERT_NE(items, nullptr);
  EXPECT_TRUE(items->Active());
  EXPECT_EQ(items->Name(), u"Items");
  EXPECT_EQ(Cat().CalcRltnHdl(Idx), hdl) << "the table keeps its relation index";
  ASSERT_EQ(items->ColumnCount(), 3);
  EXPECT_EQ(items->GetFieldName(1), u"Title");
  EXPECT_EQ(items->GetFieldName(3), u"Note");
  EXPECT_EQ(Rows(Idx), "Axle=7 Bolt=5 Cog=9 ");
  const int16_t byName = items->DecodeAccessName(u"ByName");
  ASSERT_GE(byName, 0);
  EXPECT_TRUE(items->GetIndexFile(static_cast<TQvlIndexNo>(byName))->Unique());
  // The index was defined over Name. Its specification must now say Title, since pair 0 carries
  // column 1 over to column 1.
  EXPECT_EQ(StringToUtf8(items->GetIndexSpecification(static_cast<TQvlIndexNo>(byName), true, false, 0, false)),
            "Title");
  EXPECT_EQ(TemporaryFiles(), "");
  EXPECT_TRUE(Folder.Exists(u"shop/Items.qvlt"));
  EXPECT_TRUE(Folder.Exists(u"shop/Items!ByName.qvli"));
  // A row written after the change, with Note left unset; it must turn up in ByName order behind
  // Cog.
  Put(Idx, u"Dowel", 1);
  EXPECT_EQ(Rows(Idx), "Axle=7 Bolt=5 Cog=9 Dowel=1 ") << "the index is kept up after the change";
}

TEST_F(DdlTest, AlterTableRebuildsFullTextIndexesOverTheNewColumnNames) {
  CreateWords();
  // Created when the three records are already there, so the words of existing rows are indexed
  // too.
  ASSERT_EQ(Table(Idx)->CreateFullTextIndex(u"Text", u"Name", u"Words", String(), TQvlProgressFunc2(), nullptr), 0)
      << S.LastError();

  ASSERT_EQ(AlterItems(), 0) << S.LastError();
  TQvlBaseTable* items = Table(Idx);
  ASSERT_EQ(items->GetFullTextIndexCount(), 1);
  // Full-text indexes are counted from 1. The index is made sure to be open before its name and
  // columns are read.
  ASSERT_TRUE(items->CheckFullTextIndexOpen(1)) << S.LastError();
  EXPECT_EQ(items->GetFullTextIndex(1)->Name(), u"Text");
  EXPECT_EQ(items->GetFullTextIndex(1)->Columns(), std::vector<int16_t>{1}) << "over Title, once Name";
  // The record holds "Cog" and the search asks for "cog": a hit shows both that the index was
  // filled again and that case does not matter.
  EXPECT_EQ(Hits(Idx, u"cog"), 1) << S.LastError();
  EXPECT_EQ(TemporaryFiles(), "");
}

TEST_F(DdlTest, ATableReopenedAloneOpensItsDictionaryToKeepItsFullTextIndexCurrent) {
  CreateWords();
  ASSERT_EQ(Table(Idx)->CreateFullTextIndex(u"Text", u"Name", u"Words", String(), TQvlProgressFunc2(), nullptr), 0)
      << S.LastError();
  // Closing the whole database also closes Words, which CreateWords had left open.
  ASSERT_EQ(S.Session->CloseDb(), 0);
  ASSERT_EQ(S.Open(Db), 0) << S.LastError();
  Idx = Cat().TryOpenTable(u"Items", String(), kQvlRightsAccess, false, false);
  ASSERT_GT(Idx, 0) << S.LastError();
  // FindRltnIdx gives 0 for a table that is not open. Without this check the one after Put would
  // prove nothing, as Words might have been open all along.
  ASSERT_EQ(Cat().FindRltnIdx(u"Words"), 0) << "the table is open alone";
  Put(Idx, u"Gear", 4);
  EXPECT_GT(Cat().FindRltnIdx(u"Words"), 0) << "the dictionary was opened for the write";
  EXPECT_EQ(Hits(Idx, u"gear"), 1) << S.LastError();
  // "gear" was written after reopening and "cog" before closing, so the two searches together show
  // that the index gained a word and lost none of its old hits for "cog".
  EXPECT_EQ(Hits(Idx, u"cog"), 1) << S.LastError();
}

TEST_F(DdlTest, AFailedAlterTableLeavesTheOldTableIntactAndOpen) {
  struct TCase {
    const char* What;
    std::function<bool(const String&, const String&)> Fails;
  };
  const TCase cases[] = {
      {"hiding the old table", [](const String& From, const String& To) {
         return From == u"Items.qvlt" && To == u"Items.qvlt~";
       }},
      {"setting the old files aside", [](const String& From, const String& To) {
         return From == u"Items.qvlt~" && To.starts_with(u"~~");
       }},
      {"putting the new table in place", [](const String& From, const String&) {
         // Names set aside begin with "~" as well, so the second test is needed: "~Items.qvlt" is
         // accepted, "~~Items.qvlt" is not.
         return From.starts_with(u"~") && !From.starts_with(u"~~");
       }},
      {"putting the new index in place", [](const String& From, const String&) {
         return From == u"~Items!ByName.qvli";
       }},
  };
  // The cases share one table. Each starts from what the one before left, so a table damaged by
  // one failure would also upset the cases after it.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const int32_t hdl = Cat().CalcRltnHdl(Idx);
    Fs->Fails = c.Fails;
    Fs->Armed = true;
    EXPECT_LT(AlterItems(), 0);
    // Exactly one refusal: the error came from the rename the case picked, not from something
    // earlier.
    EXPECT_EQ(Fs->Refused, 1);
    Fs->Refused = 0;
    // Needed when no rename matched: the predicate would otherwise stay armed into the next case.
    Fs->Armed = false;
    TQvlBaseTable* items = Table(Idx);
    ASSERT_NE(items, nullptr);
    EXPECT_TRUE(items->Active());
    EXPECT_EQ(items->Name(), u"Items");
    EXPECT_EQ(Cat().CalcRltnHdl(Idx), hdl);
    ASSERT_EQ(items->ColumnCount(), 2);
    EXPECT_EQ(items->GetFieldName(1), u"Name");
    // Compared under the mask: every bit of kQvlRightsAccess must be there again, and further bits
    // do no harm.
    EXPECT_EQ(items->Rights() & kQvlRightsAccess, kQvlRightsAccess);
    EXPECT_EQ(Rows(Idx), "Axle=7 Bolt=5 Cog=9 ");
    EXPECT_EQ(TemporaryFiles(), "");
  }
  // Once the file system works again the change goes through.
  ASSERT_EQ(AlterItems(), 0) << S.LastError();
  EXPECT_EQ(Rows(Idx), "Axle=7 Bolt=5 Cog=9 ");
}

// Tables a user named like the restructure's own names are the user's: the
// restructure builds and sets aside under other names and leaves them be.
TEST_F(DdlTest, AlterTableLeavesTablesOfItsWorkingNamesAlone) {
  // Both tables stay open and hold one record, so the restructure meets names that are in use on
  // disk and in the catalog.
  for (const char16_t* name : {u"~Items", u"~~Items"}) {
    ASSERT_EQ(CreateOrders(Cat(), name), 0) << S.LastError();
    const int16_t other = Cat().TryOpenTable(name, String(), kQvlRightsAccess, true, false);
    ASSERT_GT(other, 0) << S.LastError();
    Put(other, u"Kept", 1);
  }
  ASSERT_EQ(AlterItems(), 0) << S.LastError();
  EXPECT_EQ(Rows(Idx), "Axle=7 Bolt=5 Cog=9 ");
  // Exactly the two data files of the user's tables: anything more would be a working file left
  // behind, anything less a table that was overwritten or removed.
  EXPECT_EQ(TemporaryFiles(), "~Items.qvlt ~~Items.qvlt ");
  for (const char16_t* name : {u"~Items", u"~~Items"}) {
    const TQvlRltnIdx other = Cat().FindRltnIdx(name);
    ASSERT_GT(other, 0);
    // Read in record order, so the check does not depend on these tables having an index ByName.
    EXPECT_EQ(Rows(other, false), "Kept=1 ");
  }
}

TEST_F(DdlTest, AlterTableRefusesATableWithoutTheRestructureRight) {
  // Rights are given when a table is opened, so it has to be closed before it can be opened with
  // fewer.
  ASSERT_EQ(Cat().TryCloseRelation(Idx, true, true), 0);
  Idx = Cat().TryOpenTable(u"Items", String(), 1 | 2 | 4, true, false);
  ASSERT_GT(Idx, 0);
  // The result is the negated number of the message: -66 goes with message 66, which is filled
  // with the table name.
  EXPECT_EQ(AlterItems(), -66);
  EXPECT_EQ(S.LastError(), Message(66, {String(u"Items")}));
  EXPECT_EQ(Rows(Idx), "Axle=7 Bolt=5 Cog=9 ");
}

// Files of a name without its data file are what a dead change left: they
// go before a new table takes the name. A dotted name that begins the
// same is another table's, and its files stay.
TEST_F(DdlTest, ANewTableClearsTheLeftoversOfItsOwnNameOnly) {
  // Closed first, because RenameTable opens a table again if it was open, and its files should be
  // closed while the new table is made.
  ASSERT_EQ(Cat().TryCloseRelation(Idx, true, true), 0) << S.LastError();
  // The new name contains dots and itself ends in the extension of a data file, so its files begin
  // with "Parts." just as "Parts.qvlt" does. A clean-up that compared only the beginning would
  // take them along.
  ASSERT_EQ(Cat().RenameTable(u"Items", u"Parts.Old.qvlt", String()), 0) << S.LastError();
  const std::filesystem::path dir = Folder.Path(u"shop");
  // Looks like an index file of a table Parts that has no data file. The temporary stream is
  // closed at the end of the statement, so the file is on disk before CreateTable runs.
  std::ofstream(dir / "Parts!Gone.qvli") << "left by a dead drop";
  TQvlColumnDefs columns;
  AddWide(columns, u"Name", 20);
  AddLongInt(columns, u"Menge");
  ASSERT_EQ(Cat().CreateTable(u"Parts", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, columns, nullptr,
                              nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
            0)
      << S.LastError();
  EXPECT_FALSE(std::filesystem::exists(dir / "Parts!Gone.qvli"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Parts.qvlt"));
  Idx = Cat().TryOpenTable(u"Parts.Old.qvlt", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(Idx, 0) << S.LastError();
  // Read through ByName, so the index of the dotted table has survived along with its data.
  EXPECT_EQ(Rows(Idx), "Axle=7 Bolt=5 Cog=9 ");
}

TEST_F(DdlTest, RenameTableRenamesEveryFileAndReopensTheTable) {
  ASSERT_EQ(Cat().RenameTable(u"Items", u"Parts", String()), 0) << S.LastError();
  EXPECT_FALSE(Folder.Exists(u"shop/Items.qvlt"));
  EXPECT_FALSE(Folder.Exists(u"shop/Items!ByName.qvli"));
  EXPECT_TRUE(Folder.Exists(u"shop/Parts.qvlt"));
  EXPECT_TRUE(Folder.Exists(u"shop/Parts!ByName.qvli"));
  EXPECT_EQ(Cat().FindRltnIdx(u"Items"), 0);
  const TQvlRltnIdx parts = Cat().FindRltnIdx(u"Parts");
  ASSERT_GT(parts, 0) << "it was open, so it is open again";
  // Reading in ByName order shows that the renamed index file was found and opened with the table.
  EXPECT_EQ(Rows(parts), "Axle=7 Bolt=5 Cog=9 ");
}

TEST_F(DdlTest, RenameTableTakesTheLinkTablesOfRelationColumnsAlong) {
  TQvlColumnDefs columns;
  AddRecordId(columns, u"Id");
  AddRelation(columns, u"Parts", u"Items");
  ASSERT_EQ(Cat().CreateTable(u"Kits", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, columns, nullptr,
                              nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
            0)
      << S.LastError();
  // CreateTable makes the link table itself, named after the table and the column: Kits and Parts
  // give "Kits!rel_Parts".
  ASSERT_TRUE(Folder.Exists(u"shop/Kits!rel_Parts.qvlt"));
  ASSERT_EQ(Cat().RenameTable(u"Kits", u"Sets", String()), 0) << S.LastError();
  EXPECT_TRUE(Folder.Exists(u"shop/Sets.qvlt"));
  EXPECT_TRUE(Folder.Exists(u"shop/Sets!rel_Parts.qvlt"));
  EXPECT_FALSE(Folder.Exists(u"shop/Kits.qvlt"));
  EXPECT_FALSE(Folder.Exists(u"shop/Kits!rel_Parts.qvlt"));
  EXPECT_EQ(Cat().FindRltnIdx(u"Sets"), 0) << "it was not open before, so it is closed again";
  EXPECT_GT(Cat().TryOpenTable(u"Sets", String(), kQvlRightsAccess, true, false), 0) << S.LastError();
}

// Kits (Id RecordId, Name WideString(20), Parts Relation to Items), open
// with its link table: kits 1 to 4, kit 4 deleted again (the next id is 5,
// past the highest stored one), and the links 1>1, 1>2, 3>3 and 4>1.
class RelationDdlTest : public DdlTest {
 protected:
  void SetUp() override {
    // Comes first because the column Parts refers to Items, which the base fixture creates.
    DdlTest::SetUp();
    ASSERT_EQ(CreateKits(u"Kits"), 0) << S.LastError();
    KitsIdx = Cat().TryOpenTable(u"Kits", String(), kQvlRightsAccess, true, false);
    ASSERT_GT(KitsIdx, 0) << S.LastError();
    for (const char16_t* name : {u"Small", u"Large", u"Spare", u"Gone"}) PutKit(KitsIdx, name);
    TQvlAccessor* kits = Cat().GetAccessor(KitsIdx);
    // Deleting the last kit uses up id 4: three records remain, but the next id is 5. Tests use
    // this gap to tell a counter that was carried over from one worked out from the highest id,
    // which would give 4.
    ASSERT_EQ(kits->Last(), 0);
    ASSERT_EQ(kits->DeleteRecord(), 0) << S.LastError();
    // The link 4>1 belongs to the deleted kit. It is written straight into the link table, so that
    // tests can see whether a copy drops links without an owner.
    for (const auto& [owner, related] : {std::pair{1, 1}, {1, 2}, {3, 3}, {4, 1}}) AddLink(u"Kits", owner, related);
  }

  int16_t CreateKits(const String& Name) {
    TQvlColumnDefs columns;
    AddRecordId(columns, u"Id");
    AddWide(columns, u"Name", 20);
    AddRelation(columns, u"Parts", u"Items");
    return Cat().CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, 100, columns, nullptr,
                             nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
  }
  void PutKit(int16_t AtIdx, const String& Name) {
    TQvlAccessor* a = Cat().GetAccessor(AtIdx);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->Append(), 0) << S.LastError();
    // Column 1 is the record id, which is left to the engine; the name is column 2.
    ASSERT_EQ(a->SetAsStringW(2, Name, false), 0) << S.LastError();
    ASSERT_EQ(a->Post(), 0) << S.LastError();
  }
  // The open link table of the Relation column Parts of Table.
  TQvlRelation* Links(const String& Table) { return Cat().GetRelation(Cat().FindRltnIdx(Table + u"!rel_Parts")); }
  void AddLink(const String& Table, int32_t Owner, int32_t Related) {
    TQvlRelation* links = Links(Table);
    ASSERT_NE(links, nullptr);
    // Links are written as raw records: the buffer must have the record size of the link table and
    // be initialised before the links are set. Column 1 holds the owner, column 2 the related
    // record.
    std::vector<uint8_t> record(static_cast<size_t>(links->RecordSize()));
    ASSERT_EQ(links->InitRecord(record.data(), false), 0);
    links->SetLink(record.data(), 1, Owner, false);
    links->SetLink(record.data(), 2, Related, false);
    ASSERT_GT(links->AppendRecord(record.data(), {}), 0) << S.LastError();
  }
  // "owner>related" of every link row of Table, in order.
  std::string LinkRows(const String& Table) {
    TQvlRelation* links = Links(Table);
    if (links == nullptr) return "no link table";
    std::vector<std::pair<int32_t, int32_t>> rows;
    std::vector<uint8_t> record(static_cast<size_t>(links->RecordSize()));
    for (int32_t n = links->GetFirstRecordNo(); n > 0; n = links->GetNextRecordNo(n)) {
      if (links->ReadRecord(n, record.data()) < 0) return "read error";
      int32_t owner = 0;
      int32_t related = 0;
      links->GetLink(record.data(), 1, owner);
      links->GetLink(record.data(), 2, related);
      rows.emplace_back(owner, related);
    }
    // Sorted by owner, then by related id, so that the text does not depend on where a copy placed
    // the rows.
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const auto& [owner, related] : rows) text += std::to_string(owner) + ">" + std::to_string(related) + " ";
    return text;
  }
  // "id:name" of every record of the table at AtIdx in record order.
  std::string Kits(int16_t AtIdx) {
    TQvlAccessor* a = Cat().GetAccessor(AtIdx);
    a->SetAccess(kNativeSortNo, false);
    std::string rows;
    for (int16_t rc = a->First(); rc == 0; rc = a->Next()) {
      String name;
      int32_t id = 0;
      a->GetAsString(2, name);
      // The id is read from the raw current record, so the accessor must stand on a record, as it
      // does inside the loop.
      Table(AtIdx)->GetRecordId(a->RecordPtr(), id);
      rows += std::to_string(id) + ":" + StringToUtf8(name) + " ";
    }
    return rows;
  }

  int16_t KitsIdx = 0;
};

TEST_F(RelationDdlTest, AlterTableKeepsTheLinksOfARelationColumn) {
  ASSERT_EQ(LinkRows(u"Kits"), "1>1 1>2 3>3 4>1 ");
  TQvlColumnDefs columns;
  AddRecordId(columns, u"Id");
  AddWide(columns, u"Title", 30);
  AddRelation(columns, u"Parts", u"Items");
  TQvlTransferVector transfer;
  transfer.Size = 2;
  // Pairs the columns 1 with 1 and 2 with 2. Parts, column 3, is left out of the vector, and yet
  // its links must be kept.
  for (int16_t k = 0; k < 2; ++k) {
    transfer.FieldNos[static_cast<size_t>(k)] = static_cast<int16_t>(k + 1);
    transfer.FieldNos[static_cast<size_t>(TQvlTransferVector::kPairs + k)] = static_cast<int16_t>(k + 1);
  }
  ASSERT_EQ(Cat().AlterTable(KitsIdx, String(), TQvlEncryptionMethod::temNone, String(), 6, 100, columns, nullptr,
                             nullptr, nullptr, transfer, nullptr),
            0)
      << S.LastError();
  EXPECT_EQ(Table(KitsIdx)->GetFieldName(2), u"Title");
  EXPECT_EQ(Kits(KitsIdx), "1:Small 2:Large 3:Spare ");
  EXPECT_EQ(TemporaryFiles(), "") << "no temporary or set-aside file is left";
  EXPECT_TRUE(Folder.Exists(u"shop/Kits!rel_Parts.qvlt"));
  // 4>1 is gone because kit 4 no longer exists; the other three links have their owners.
  EXPECT_EQ(LinkRows(u"Kits"), "1>1 1>2 3>3 ") << "the links of the records there, under the old name";
  // A cast to a reference throws if the column is of another type, so a lost Relation column fails
  // the test here.
  const auto& parts = dynamic_cast<const TQvlAdlColumnDef&>(Table(KitsIdx)->GetColumnDef(3));
  EXPECT_EQ(parts.LinkedRltnIdx, Cat().FindRltnIdx(u"Kits!rel_Parts")) << "open again as before";
  PutKit(KitsIdx, u"New");
  EXPECT_EQ(Kits(KitsIdx), "1:Small 2:Large 3:Spare 5:New ") << "id 4 was given out before";
  // A rename after the restructure shows that the rebuilt link table still follows its owner.
  ASSERT_EQ(Cat().RenameTable(u"Kits", u"Sets", String()), 0) << S.LastError();
  EXPECT_TRUE(Folder.Exists(u"shop/Sets!rel_Parts.qvlt"));
}

TEST_F(RelationDdlTest, TransferRelationCopiesTheLinksOfEachAppendedRecord) {
  for (const char16_t* name : {u"Ids", u"NewIds"}) {
    ASSERT_EQ(CreateKits(name), 0) << S.LastError();
  }
  const int16_t ids = Cat().TryOpenTable(u"Ids", String(), kQvlRightsAccess, true, false);
  const int16_t newIds = Cat().TryOpenTable(u"NewIds", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(ids, 0);
  ASSERT_GT(newIds, 0);
  // Takes id 1 in NewIds, so the copied kits get ids that differ from the source. In an empty
  // table they would be 1, 2, 3 again, and links copied without translation would look right.
  PutKit(newIds, u"Own");

  // With the ids: the same ids, the same links, and the next id past the source's.
  TQvlTransferVector vector;
  Cat().GetTakeOver(KitsIdx, ids, vector, true);
  ASSERT_EQ(Cat().TransferRelation(KitsIdx, ids, vector, nullptr, false, nullptr), 3) << S.LastError();
  EXPECT_EQ(Kits(ids), "1:Small 2:Large 3:Spare ");
  EXPECT_EQ(LinkRows(u"Ids"), "1>1 1>2 3>3 ");
  // The highest id copied is 3. A next id of 5 therefore comes from the source's counter.
  EXPECT_EQ(Table(ids)->ReadNextRecordId(), 5);
  EXPECT_EQ(Cat().FindRltnIdx(u"Items"), Idx);

  // Without them: new ids, each record's links under its new id.
  Cat().GetTakeOver(KitsIdx, newIds, vector, false);
  ASSERT_EQ(Cat().TransferRelation(KitsIdx, newIds, vector, nullptr, false, nullptr), 3) << S.LastError();
  // Small goes from id 1 to 2, Large from 2 to 3 and Spare from 3 to 4.
  EXPECT_EQ(Kits(newIds), "1:Own 2:Small 3:Large 4:Spare ");
  // Owners are translated, related ids are not: 1>1 and 1>2 become 2>1 and 2>2, and 3>3 becomes
  // 4>3.
  EXPECT_EQ(LinkRows(u"NewIds"), "2>1 2>2 4>3 ");
  EXPECT_EQ(LinkRows(u"Kits"), "1>1 1>2 3>3 4>1 ") << "the source keeps its rows";
}

TEST_F(RelationDdlTest, CanTransferFieldAsksTheExplicitConversion) {
  struct TCase {
    TQvlRltnIdx From;
    int16_t FromNo;
    TQvlRltnIdx To;
    int16_t ToNo;
    bool Can;
  };
  // Items: Name WideString, Menge LongInt; Kits: Id, Name WideString, Parts.
  const TCase cases[] = {{Idx, 1, KitsIdx, 2, true},  {KitsIdx, 2, Idx, 2, true},   {Idx, 3, KitsIdx, 2, false},
                         {Idx, 1, KitsIdx, 4, false}, {Idx, 1, 250, 1, false},      {Idx, 0, KitsIdx, 1, false}};
  // In the false cases a number is out of range: Items has no column 3, Kits no column 4, columns
  // start at 1, and the relation index 250 belongs to no table this fixture opens.
  for (const TCase& c : cases) {
    EXPECT_EQ(Cat().CanTransferField(c.From, c.FromNo, c.To, c.ToNo), c.Can)
        << c.From << "." << c.FromNo << " -> " << c.To << "." << c.ToNo;
  }
}

TEST_F(DdlTest, RenameTableToAnOpenNameGives35AndChangesNothing) {
  ASSERT_EQ(CreateOrders(Cat(), u"Orders"), 0) << S.LastError();
  ASSERT_GT(Cat().TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false), 0);
  EXPECT_EQ(Cat().RenameTable(u"Items", u"Orders", String()), -35);
  EXPECT_EQ(S.LastError(), Message(35, {String(u"Orders")}));
  EXPECT_TRUE(Folder.Exists(u"shop/Items.qvlt"));
  // The same relation index as before, so Items is still open where it was.
  EXPECT_EQ(Cat().FindRltnIdx(u"Items"), Idx);
  EXPECT_EQ(Rows(Idx), "Axle=7 Bolt=5 Cog=9 ");
}

// A managed database whose catalog tables list Items (entered as it was
// made) and Other.
class ManagedDdlTest : public DdlTest {
 protected:
  void SetUp() override {
    // Calls Start directly, because DdlTest::SetUp would create an unmanaged database. The catalog
    // tables are then the relations 1 and 2, to which the rows of Other are added.
    Start(TQvlManagementLevel::tmlManaged);
    AddRow(1, {u"Other", u"Other.qvlt"});
    AddRow(2, {u"Other", u"Name", u"18"});
  }
  void AddRow(int16_t AtIdx, std::initializer_list<const char16_t*> Values) {
    TQvlAccessor* a = Cat().GetAccessor(AtIdx);
    ASSERT_EQ(a->Append(), 0) << S.LastError();
    // The values fill the columns from 1 upwards in the order given, all as text; columns beyond
    // the list stay unset.
    int16_t no = 1;
    for (const char16_t* value : Values) ASSERT_EQ(a->SetAsStringW(no++, value, false), 0) << S.LastError();
    ASSERT_EQ(a->Post(), 0) << S.LastError();
  }
  // Column 1 of every row of the catalog table AtIdx.
  std::string Names(int16_t AtIdx) {
    TQvlAccessor* a = Cat().GetAccessor(AtIdx);
    a->SetAccess(kNativeSortNo, false);
    std::string names;
    for (int16_t rc = a->First(); rc == 0; rc = a->Next()) {
      String name;
      a->GetAsString(1, name);
      names += StringToUtf8(name) + " ";
    }
    return names;
  }
};

TEST_F(ManagedDdlTest, RenameTableRenamesTheCatalogRowsOnlyOnSuccess) {
  Fs->Fails = [](const String& From, const String&) { return From == u"Items.qvlt"; };
  Fs->Armed = true;
  EXPECT_LT(Cat().RenameTable(u"Items", u"Parts", String()), 0);
  EXPECT_EQ(Names(1), "Items Other ");
  // Items appears twice because this table has a row for each column, Name and Menge; Other was
  // entered with one.
  EXPECT_EQ(Names(2), "Items Items Other ");
  EXPECT_TRUE(Folder.Exists(u"shop/Items.qvlt"));

  // The predicate was disarmed by its hit, so this rename goes through. "items" in lower case must
  // find the table and its rows as well.
  ASSERT_EQ(Cat().RenameTable(u"items", u"Parts", String()), 0) << S.LastError();
  EXPECT_EQ(Names(1), "Parts Other ");
  EXPECT_EQ(Names(2), "Parts Parts Other ");
}

TEST_F(DdlTest, TransferRelationSkipsDuplicatesOnlyWhenAsked) {
  TQvlColumnDefs columns;
  AddWide(columns, u"Name", 20);
  AddLongInt(columns, u"Menge");
  TQvlNamedDefs indexes;
  indexes.Add(std::make_unique<TQvlSortDef>(u"ByName", u"Name", true, false));
  ASSERT_EQ(Cat().CreateTable(u"Stock", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, columns, nullptr,
                              nullptr, nullptr, &indexes, TRelFieldsMode::rfmAll, nullptr),
            0);
  const int16_t stock = Cat().TryOpenTable(u"Stock", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(stock, 0);
  // Clashes with Bolt=5 of the source on the unique index; the different amount shows which row
  // wins.
  Put(stock, u"Bolt", 1);
  TQvlTransferVector vector;
  Cat().GetTakeOver(Idx, stock, vector, false);
  ASSERT_EQ(vector.Size, 2);
  EXPECT_EQ(vector.FieldNos[0], 1);
  EXPECT_EQ(vector.FieldNos[TQvlTransferVector::kPairs + 1], 2);

  std::vector<std::pair<int32_t, int32_t>> progress;
  const TQvlProgressFunc watch = [&](int32_t Done, int32_t Total) -> int16_t {
    progress.emplace_back(Done, Total);
    return 0;
  };
  // Two records are added and one is skipped, which gives 3.
  EXPECT_EQ(Cat().TransferRelation(Idx, stock, vector, nullptr, true, watch), 3) << "a skipped duplicate counts";
  // Bolt keeps 1: the row already there is not overwritten by the duplicate.
  EXPECT_EQ(Rows(stock), "Axle=7 Bolt=1 Cog=9 ");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), std::make_pair(0, 3));
  EXPECT_EQ(progress.back(), std::make_pair(3, 3));

  // Without skipping, the first clash ends the transfer with an error. All three names are in
  // Stock by now, so no row can be added before it.
  EXPECT_EQ(Cat().TransferRelation(Idx, stock, vector, nullptr, false, nullptr), -30);
  EXPECT_EQ(Rows(stock), "Axle=7 Bolt=1 Cog=9 ");

  // A progress answer of 1 stops the transfer with result 0.
  const TQvlProgressFunc stop = [](int32_t Done, int32_t) -> int16_t { return Done >= 1 ? 1 : 0; };
  // Skipping stays on, so the duplicates do not end the run with -30. The call with 0 done is
  // answered with 0 and goes on, the first with at least 1 done stops it; a full run would have
  // returned 3.
  EXPECT_EQ(Cat().TransferRelation(Idx, stock, vector, nullptr, true, stop), 0);
}

TEST_F(DdlTest, CloneRelationCopiesTheColumnsButNoRecords) {
  ASSERT_EQ(Cat().CloneRelation(Idx, u"Copy", 0, 0), 0) << S.LastError();
  EXPECT_TRUE(Folder.Exists(u"shop/Copy.qvlt"));
  const int16_t copy = Cat().TryOpenTable(u"Copy", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(copy, 0) << S.LastError();
  ASSERT_EQ(Table(copy)->ColumnCount(), 2);
  EXPECT_EQ(Table(copy)->GetFieldName(1), u"Name");
  EXPECT_EQ(Table(copy)->GetDataType(2), kQvlTypeLongInt);
  EXPECT_EQ(Table(copy)->Level(), 6);
  EXPECT_EQ(Table(copy)->RecordCount(), 0);
  // Refused because Copy was opened above; the answer is the same as for renaming a table to an
  // open name.
  EXPECT_EQ(Cat().CloneRelation(Idx, u"Copy", 0, 0), -35) << "an open name";
}

}  // namespace
}  // namespace engine::catalog_test
