// The handle interface's recalculation of a table's record-id counter, and
// answers of the relation functions that other tests leave out: full-text
// indexes that cannot be opened or deleted, cursors on a keyword table after
// the older full-text creation, link-table indexes rebuilt with all of a
// table's indexes, and which locations open as directory databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/storage/base/QvlCommon.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/client/handles/HandleTestSupport.h"

namespace engine {
namespace {
namespace relation_auto_inc {

using platform::rtl::IntToStr;

// Fills in the catalog arguments the fixtures here have in common, so a call differs in name and
// columns alone. The four null pointers before TRelFieldsMode include the named sort definitions;
// a table that needs an index from the start, such as Words further down, therefore goes to the
// catalog directly.
int16_t CreateTable(TQvlCatalog& Catalog, const String& Name, const TQvlColumnDefs& Columns) {
  return Catalog.CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, 10, Columns, nullptr, nullptr,
                             nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
}

// Items(Id, Name): Id is the record-id column.
class QvlEngAutoIncTest : public handles_test::HandleDatabaseTest {
 protected:
  // The base must run first, since it supplies the session handle and the catalog. A failed ASSERT
  // there leaves only the base's SetUp, so HasFatalFailure has to stop this one before it works
  // without a database.
  void SetUp() override {
    HandleDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    TQvlColumnDefs items;
    catalog_test::AddRecordId(items, u"Id");
    catalog_test::AddWide(items, u"Name", 20);
    ASSERT_EQ(CreateTable(Catalog(), u"Items", items), 0);
    // Opened with 15 as the rights argument; the test on missing write rights closes this handle
    // and opens the table again with 0 in that place.
    ItemsHdl = QvlSessOpenTable(SessHdl, u"Items", nullptr, 15, 0, 0);
    ASSERT_GT(ItemsHdl, 0);
  }

  // Looks the relation up on each call instead of keeping a pointer, because ItemsHdl can change
  // within a test. The cast to a reference throws std::bad_cast if the relation is not a base
  // table.
  TQvlBaseTable& Table(int16_t Hdl) { return dynamic_cast<TQvlBaseTable&>(*GlobalRelationList().GetRelation(Hdl)); }
  TQvlBaseTable& Items() { return Table(ItemsHdl); }

  // Appends an item with the next record id; its id.
  int32_t Add(const String& Name) {
    // The buffer takes its size from the open table, so the column widths can change without
    // touching this helper. The checks are EXPECT because a gtest ASSERT cannot be used in a
    // function that returns a value.
    std::vector<uint8_t> record(static_cast<size_t>(Items().GetRecordSize()), 0);
    EXPECT_EQ(Items().InitRecord(record.data(), true), 0);
    Items().SetWideString(record.data(), 2, Name, false);
    EXPECT_GT(Items().AppendRecord(record.data(), TQvlBlobDataList()), 0);
    int32_t id = 0;
    // The id is read back from the buffer after the append, so callers compare the number the
    // table really gave out. For the first record of a new table that is 1.
    Items().GetRecordId(record.data(), id);
    return id;
  }
  // Takes a record number, not an id; the two part ways as soon as a delete moves a record.
  // DeleteRecord wants the record's content as well as its number, hence the read before it.
  void Delete(int32_t RecNo) {
    std::vector<uint8_t> record(static_cast<size_t>(Items().GetRecordSize()), 0);
    ASSERT_EQ(Items().ReadRecord(RecNo, record.data()), 0);
    ASSERT_EQ(Items().DeleteRecord(record.data(), RecNo), 0);
  }
  // Sets the stored counter as a damaged or foreign header would hold it.
  void StoreCounter(int32_t Next) {
    // The counter is written between BeginWrite and EndWrite. The write itself is checked with
    // EXPECT, since an ASSERT would return at once and leave the write open.
    ASSERT_EQ(Items().BeginWrite(true), 0);
    EXPECT_EQ(Items().DataFile()->WriteNextRecordId(Next), 0);
    Items().EndWrite();
  }
  // The null text with length 0 asks for the code alone. Functions that answer a general failure
  // leave the precise reason here, in the session.
  int16_t LastErrorCode() {
    int16_t code = 0;
    EXPECT_EQ(QvlSessGetLastError(SessHdl, &code, nullptr, 0), 0);
    return code;
  }

  int16_t ItemsHdl = 0;
};

// Records 5 and 4 are deleted from the end, so no other record moves and record numbers still
// equal ids. Ids 1 to 3 remain, and the recalculation sets 3 + 1 = 4, below the old 6. Id 4 is
// then given out again although a deleted record once had it.
TEST_F(QvlEngAutoIncTest, TheCounterFollowsTheHighestIdInUse) {
  for (int32_t n = 1; n <= 5; ++n) ASSERT_EQ(Add(u"I" + IntToStr(n)), n);
  EXPECT_EQ(Items().ReadNextRecordId(), 6);
  Delete(5);
  Delete(4);
  EXPECT_EQ(Items().ReadNextRecordId(), 6) << "deletes leave the counter";
  EXPECT_EQ(QvlRltnRecalcAutoInc(ItemsHdl), 0);
  EXPECT_EQ(Items().ReadNextRecordId(), 4);
  EXPECT_EQ(Add(u"Next"), 4);
}

// With ids 1 to 3 stored and the counter at 2, the next append would repeat id 2. The
// recalculation has to raise the counter as well as lower it: 3 + 1 = 4.
TEST_F(QvlEngAutoIncTest, ACounterBehindTheIdsMovesPastThem) {
  for (int32_t n = 1; n <= 3; ++n) ASSERT_EQ(Add(u"I" + IntToStr(n)), n);
  // StoreCounter's own ASSERT ends just that helper; the wrapper carries the failure over and ends
  // the test.
  ASSERT_NO_FATAL_FAILURE(StoreCounter(2));
  ASSERT_EQ(Items().ReadNextRecordId(), 2);
  EXPECT_EQ(QvlRltnRecalcAutoInc(ItemsHdl), 0);
  EXPECT_EQ(Items().ReadNextRecordId(), 4);
  EXPECT_EQ(Add(u"Next"), 4) << "no id is handed out twice";
}

TEST_F(QvlEngAutoIncTest, TheHighestIdCountsNotTheLastRecord) {
  ASSERT_EQ(Add(u"A"), 1);
  ASSERT_EQ(Add(u"B"), 2);
  ASSERT_EQ(Add(u"C"), 3);
  // The delete moves record 3 (id 3) into place 1: the last record holds id 2.
  Delete(1);
  // Without this the counter would still be 4 from the three appends, and a recalculation that did
  // nothing would pass. Taking the id of the last record would give 2 + 1 = 3, an id already in
  // use; the highest id 3 gives 4.
  ASSERT_NO_FATAL_FAILURE(StoreCounter(1));
  EXPECT_EQ(QvlRltnRecalcAutoInc(ItemsHdl), 0);
  EXPECT_EQ(Items().ReadNextRecordId(), 4);
}

// Both cases answer 0, so having nothing to calculate is no error. In the empty table the counter
// keeps 10 and does not fall back to 1, which leaves ids given out earlier unused.
TEST_F(QvlEngAutoIncTest, WithoutRecordsOrWithoutARecordIdTheCounterStays) {
  ASSERT_NO_FATAL_FAILURE(StoreCounter(10));
  EXPECT_EQ(QvlRltnRecalcAutoInc(ItemsHdl), 0);
  EXPECT_EQ(Items().ReadNextRecordId(), 10);

  ASSERT_EQ(catalog_test::CreateOrders(Catalog(), u"Orders"), 0);
  const int16_t orders = QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0);
  ASSERT_GT(orders, 0);
  // The value is compared with itself before the call, so the test does not depend on what a table
  // without a record id keeps in that place.
  const int32_t before = Table(orders).ReadNextRecordId();
  EXPECT_EQ(QvlRltnRecalcAutoInc(orders), 0);
  EXPECT_EQ(Table(orders).ReadNextRecordId(), before);
}

// The function answers the general -100, and the reason, -160, has to be fetched from the session.
// The handle is closed first so that the table opens anew with rights 0.
TEST_F(QvlEngAutoIncTest, ATableWithoutWriteRightsAnswersTheEngineFailure) {
  ASSERT_EQ(Add(u"A"), 1);
  ASSERT_EQ(QvlRltnClose(ItemsHdl), 0);
  ItemsHdl = QvlSessOpenTable(SessHdl, u"Items", nullptr, 0, 0, 0);
  ASSERT_GT(ItemsHdl, 0);
  EXPECT_EQ(QvlRltnRecalcAutoInc(ItemsHdl), -100);
  EXPECT_EQ(LastErrorCode(), -160);
}

// Covers zero, a negative number and a well-formed handle that belongs to a session number this
// test never opened. The sum is cast back because SessHdl + 1 is computed as int.
TEST_F(QvlEngAutoIncTest, InvalidHandles) {
  EXPECT_EQ(QvlRltnRecalcAutoInc(0), -17);
  EXPECT_EQ(QvlRltnRecalcAutoInc(-3), -17);
  EXPECT_EQ(QvlRltnRecalcAutoInc(TRelationList::CalcRltnHdl(static_cast<int16_t>(SessHdl + 1), 1)), -17);
}

// Docs(Id, Title, Body, Kw) with the relation column Kw to the keyword table
// Dict(Word, Id), which already holds two words.
class QvlEngKeywordCursorTest : public handles_test::HandleDatabaseTest {
 protected:
  // Dict is created before Docs, whose column Kw refers to it by name. Word is column 1 of Dict
  // and Id column 2, the reverse of the other tables, which matters for the column numbers passed
  // to Add.
  void SetUp() override {
    HandleDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    TQvlColumnDefs dict;
    catalog_test::AddWide(dict, u"Word", 30);
    dict.Add(std::make_unique<TQvlRecordIdColumnDef>(u"Id", TQvlDataType::GetDataType(kQvlTypeRecordId, false, 6),
                                                     0, u"Word"));
    ASSERT_EQ(CreateTable(Catalog(), u"Dict", dict), 0);
    TQvlColumnDefs docs;
    catalog_test::AddRecordId(docs, u"Id");
    catalog_test::AddWide(docs, u"Title", 60);
    catalog_test::AddWide(docs, u"Body", 200);
    catalog_test::AddRelation(docs, u"Kw", u"Dict");
    ASSERT_EQ(CreateTable(Catalog(), u"Docs", docs), 0);
    DocsHdl = QvlSessOpenTable(SessHdl, u"Docs", nullptr, 15, 1, 0);
    ASSERT_GT(DocsHdl, 0);
    // Dict is not opened by name anywhere in this fixture. Its handle can be looked up once Docs
    // is open with 1 as the fifth argument, where the simpler tables pass 0.
    DictHdl = QvlSessFindRltnHdl(SessHdl, u"Dict");
    ASSERT_GT(DictHdl, 0);
    // Neither word occurs in a document. If the index creation kept old rows, the table would end
    // with 9 rows instead of 7, so these two show whether it was emptied.
    ASSERT_NO_FATAL_FAILURE(Add(DictHdl, {{1, u"zulu"}}));
    ASSERT_NO_FATAL_FAILURE(Add(DictHdl, {{1, u"yankee"}}));
    ASSERT_NO_FATAL_FAILURE(Add(DocsHdl, {{2, u"Apple pie"}, {3, u"apple banana"}}));
    ASSERT_NO_FATAL_FAILURE(Add(DocsHdl, {{2, u"Banana bread"}, {3, u"banana cherry"}}));
    ASSERT_NO_FATAL_FAILURE(Add(DocsHdl, {{2, u"Cherry tart"}, {3, u"cherry date apple"}}));
  }
  // The cursors were built on this test's session and are reached through global handles, so they
  // are released here while the fixture still exists.
  void TearDown() override {
    for (const int32_t hdl : Handles) FreeTableCursor(hdl);
  }

  // Takes pairs of column number and text, with numbers starting at 1, so one helper serves both
  // Dict and Docs. Columns not listed keep what InitRecord put there.
  void Add(int16_t Hdl, const std::vector<std::pair<int16_t, String>>& Fields) {
    TQvlRelation& relation = *GlobalRelationList().GetRelation(Hdl);
    std::vector<uint8_t> record(static_cast<size_t>(relation.GetRecordSize()), 0);
    ASSERT_EQ(relation.InitRecord(record.data(), true), 0);
    for (const auto& [no, text] : Fields) relation.SetWideString(record.data(), no, text, false);
    ASSERT_GT(relation.AppendRecord(record.data(), TQvlBlobDataList()), 0);
  }
  // A table handle on the relation Hdl, standing on its last row.
  TQvlCursor& CursorAtLast(int16_t Hdl, const String& Name) {
    TQvlLocalSession& session = *GetLocalSessionByHdl(SessHdl);
    const TQvlRltnIdx idx = TRelationList::GetRltnIdx(Hdl);
    // CreateTableCursor picks the handle number and passes it to the lambda, which builds the
    // cursor with it. The handle goes into Handles before the cursor is used, so TearDown frees it
    // even if a later check fails. The returned reference is valid until then.
    const int32_t hdl = CreateTableCursor(
        [&](int32_t TableHdl) { return std::make_unique<TQvlCursor>(TableHdl, session, idx, Name); });
    EXPECT_GT(hdl, 0);
    Handles.push_back(hdl);
    TQvlCursor& cursor = *GetCursorOfTableHdl(hdl);
    EXPECT_EQ(cursor.Last(), 1);
    return cursor;
  }
  // The names are fixed arrays and copy writes no terminator; the zeros from the initial braces
  // end them.
  static TQvlFullTextDefinition Definition() {
    TQvlFullTextDefinition def{};
    std::u16string(u"Dict").copy(def.IndexTable, 45);
    std::u16string(u"Kw").copy(def.Relation, 41);
    // The field list is zero-separated and closed by a second zero: Title and its zero take 6
    // units, Body and its zero 5, and the literal's own terminator makes 12. A plain string
    // constructor would stop after Title.
    const std::u16string fields(u"Title\0Body\0", 12);
    fields.copy(def.FieldList, fields.size());
    def.IncludeNewWords = true;
    return def;
  }

  int16_t DocsHdl = 0;
  int16_t DictHdl = 0;
  std::vector<int32_t> Handles;
};

// Both cursors start on their last rows, 2 of 2 and 3 of 3, so staying put and going back to the
// first row give different numbers. Row 2 still exists among the 7 new ones; standing on 1 is
// therefore a real reset and not a position cut to the table's end.
TEST_F(QvlEngKeywordCursorTest, HandlesOnTheKeywordTableStandOnItsFirstRowAfterTheOlderCreation) {
  TQvlCursor& words = CursorAtLast(DictHdl, u"Dict");
  TQvlCursor& docs = CursorAtLast(DocsHdl, u"Docs");
  ASSERT_EQ(words.GetSequenceNo(), 2);
  ASSERT_EQ(docs.GetSequenceNo(), 3);
  TQvlFullTextDefinition def = Definition();
  ASSERT_EQ(QvlRltnCreateFullTextIndex(DocsHdl, &def, nullptr), 0);
  EXPECT_EQ(QvlRltnRecordCount(DictHdl), 7) << "the keyword table is filled anew";
  EXPECT_EQ(words.GetSequenceNo(), 1) << "the keyword table's handle sees its rows from the first";
  EXPECT_EQ(docs.GetSequenceNo(), 3) << "a handle on the indexed table stays where it was";
}

// T(Id, Teile) with the relation column Teile to Parts through the link
// table T!rel_Teile.
class QvlEngLinkIndexTest : public handles_test::HandleDatabaseTest {
 protected:
  // The link table is neither created nor opened by name here. It comes with the relation column
  // Teile and is found under its own name after T is opened with 1 as the fifth argument.
  void SetUp() override {
    HandleDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    TQvlColumnDefs parts;
    catalog_test::AddRecordId(parts, u"Id");
    catalog_test::AddWide(parts, u"Name", 20);
    ASSERT_EQ(CreateTable(Catalog(), u"Parts", parts), 0);
    TQvlColumnDefs t;
    catalog_test::AddRecordId(t, u"Id");
    catalog_test::AddRelation(t, u"Teile", u"Parts");
    ASSERT_EQ(CreateTable(Catalog(), u"T", t), 0);
    THdl = QvlSessOpenTable(SessHdl, u"T", nullptr, 15, 1, 0);
    ASSERT_GT(THdl, 0);
    const int16_t linkHdl = QvlSessFindRltnHdl(SessHdl, u"T!rel_Teile");
    ASSERT_GT(linkHdl, 0);
    // The pointer is borrowed from the global relation list and must not be deleted. The pointer
    // cast gives null for another kind of relation, which the next check catches.
    Link = dynamic_cast<TQvlBaseTable*>(GlobalRelationList().GetRelation(linkHdl));
    ASSERT_NE(Link, nullptr);
  }

  int16_t THdl = 0;
  TQvlBaseTable* Link = nullptr;
};

TEST_F(QvlEngLinkIndexTest, RefreshingAllIndexesRebuildsTheLinkTablesIndexes) {
  // Links (T id, Parts id): 1-1, 1-2, 2-1.
  for (const auto& [from, to] : {std::pair{1, 1}, std::pair{1, 2}, std::pair{2, 1}}) {
    // Column 1 takes the id from T and column 2 the id from Parts. Neither table gets a row, since
    // the test concerns the indexes over the link rows alone.
    std::vector<uint8_t> record(static_cast<size_t>(Link->GetRecordSize()), 0);
    ASSERT_EQ(Link->InitRecord(record.data(), false), 0);
    Link->SetInt32(record.data(), 1, from, false);
    Link->SetInt32(record.data(), 2, to, false);
    ASSERT_GT(Link->AppendRecord(record.data(), TQvlBlobDataList()), 0);
  }
  std::vector<TQvlIndexNo> indexes;
  // Counts in int32_t so that stepping past the last index number cannot wrap in a narrower type.
  // Numbers without a file, or whose index does not open, are passed over.
  for (int32_t n = Link->FirstIndexNo(); n <= Link->LastIndexNo(); ++n) {
    const auto no = static_cast<TQvlIndexNo>(n);
    if (Link->GetIndexFile(no) != nullptr && Link->CheckIndexOpen(no, false)) indexes.push_back(no);
  }
  // With an empty list the loops below would check nothing and the test would pass without
  // meaning.
  ASSERT_FALSE(indexes.empty());
  // Every index loses its first entry, as a damaged file would.
  for (const TQvlIndexNo no : indexes) {
    ASSERT_EQ(Link->GetIndexFile(no)->ItemCount(), 3);
    auto entry = std::make_unique<TQvlLongIndexInfo>();
    // The first entry is fetched before writing begins and then serves as the key for its own
    // removal, taking each index from 3 entries to 2 while the records stay complete.
    ASSERT_EQ(Link->FindFirstIndexInfo(no, entry->Item.data()), 0);
    ASSERT_EQ(Link->BeginWrite(true), 0);
    EXPECT_EQ(Link->GetIndexFile(no)->Loesche_Index(entry->Item.data()), 0);
    Link->EndWrite();
    ASSERT_EQ(Link->GetIndexFile(no)->ItemCount(), 2);
  }
  // The handle is T's, not the link table's, and the null name asks for all indexes. The link
  // table is reached through its owner.
  EXPECT_EQ(QvlRltnRefreshIndex(THdl, nullptr, nullptr), 0);
  for (const TQvlIndexNo no : indexes) {
    ASSERT_TRUE(Link->CheckIndexOpen(no, false));
    EXPECT_EQ(Link->GetIndexFile(no)->ItemCount(), 3) << "index " << int{no};
    // A count of 3 could also come from a doubled entry beside a missing one. Walking the index
    // and collecting the record references shows that records 1, 2 and 3 each occur once; they are
    // sorted first because an index returns them in key order.
    std::vector<int32_t> order;
    auto entry = std::make_unique<TQvlLongIndexInfo>();
    for (int16_t rc = Link->FindFirstIndexInfo(no, entry->Item.data()); rc == 0;
         rc = Link->FindNextIndexInfo(no, entry->Item.data())) {
      order.push_back(entry->DateiVerweis());
    }
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3})) << "index " << int{no};
  }
}

// Orders with the full-text index Text over Name.
class QvlEngFullTextAnswerTest : public handles_test::HandleDatabaseTest {
 protected:
  // Words gets its ByWord index together with the table, so the catalog is called directly. The
  // handle from opening Words is checked but not kept, because the full-text creation names the
  // table.
  void SetUp() override {
    HandleDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(catalog_test::CreateOrders(Catalog(), u"Orders"), 0);
    TQvlColumnDefs words;
    catalog_test::AddWide(words, u"Word", 40);
    catalog_test::AddRecordId(words, u"Id");
    TQvlNamedDefs byWord;
    byWord.Add(std::make_unique<TQvlSortDef>(u"ByWord", u"Word", false, false));
    ASSERT_EQ(Catalog().CreateTable(u"Words", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, words,
                                    nullptr, nullptr, nullptr, &byWord, TRelFieldsMode::rfmAll, nullptr),
              0);
    OrdersHdl = QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0);
    ASSERT_GT(OrdersHdl, 0);
    ASSERT_GT(QvlSessOpenTable(SessHdl, u"Words", nullptr, 15, 0, 0), 0);
    ASSERT_EQ(QvlRltnCreateFullTextIndex2(OrdersHdl, u"Text", u"Name", u"Words", nullptr, nullptr, nullptr), 0);
  }
  // The full-text index's file in the database folder.
  std::filesystem::path FullTextFile() {
    // Finds the file by its name's parts, so the tests need not know its extension. An empty path
    // means there is no such file, which the deletion test uses as its proof.
    for (const auto& entry : std::filesystem::directory_iterator(Folder.Path(u"db"))) {
      const std::string name = entry.path().filename().string();
      if (name.find("Orders") == 0 && name.find("Text") != std::string::npos) return entry.path();
    }
    return {};
  }

  int16_t OrdersHdl = 0;
};

TEST_F(QvlEngFullTextAnswerTest, AnIndexThatCannotBeOpenedIsNamedButNotDescribed) {
  const std::filesystem::path file = FullTextFile();
  ASSERT_FALSE(file.empty());
  // The table is closed before its index file is overwritten, so the content is read anew at the
  // next opening. The inner block ends the stream's life, and with that the 600 bytes are on file
  // before the table opens again.
  ASSERT_EQ(QvlRltnClose(OrdersHdl), 0);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << std::string(600, 'x');
  }
  OrdersHdl = QvlSessOpenTable(SessHdl, u"Orders", nullptr, 15, 0, 0);
  ASSERT_GT(OrdersHdl, 0);
  ASSERT_EQ(QvlRltnGetFullTextIndexCount(OrdersHdl), 1);
  TQvlFullTextIndexSpec spec{};
  // The mark tells an untouched field from one that was emptied: the structure starts as zeros, so
  // an empty Fields would prove nothing. The call fails with -32 but has already filled in the
  // name.
  spec.Fields[0] = u'?';
  EXPECT_EQ(QvlRltnGetFulltextIndexSpec(OrdersHdl, 1, &spec), -32);
  EXPECT_EQ(std::u16string(spec.Name), u"Text");
  EXPECT_EQ(spec.Fields[0], u'?') << "nothing more is described";
}

// While the second session has Orders open, the deletion answers -48 and both the count and the
// file stay. Deleting that session closes its hold, and the same call then succeeds and removes
// the file.
TEST_F(QvlEngFullTextAnswerTest, AnIndexThatAnotherSessionUsesIsNotDeleted) {
  const int16_t other = QvlCreateSession(nullptr);
  ASSERT_GT(other, 0);
  ASSERT_EQ(QvlSessOpenDb(other, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
  ASSERT_GT(QvlSessOpenTable(other, u"Orders", nullptr, 15, 0, 0), 0);
  EXPECT_EQ(QvlRltnDeleteFulltextIndex(OrdersHdl, u"Text"), -48);
  EXPECT_EQ(QvlRltnGetFullTextIndexCount(OrdersHdl), 1) << "the index stays";
  EXPECT_FALSE(FullTextFile().empty());
  ASSERT_EQ(QvlSessDelete(other), 0);
  EXPECT_EQ(QvlRltnDeleteFulltextIndex(OrdersHdl, u"Text"), 0);
  EXPECT_EQ(QvlRltnGetFullTextIndexCount(OrdersHdl), 0);
  EXPECT_TRUE(FullTextFile().empty());
}

// What a location must be to open as a directory database: any existing
// folder (a database made by creation is an empty folder), while a
// location that does not exist opens nothing and creates nothing.
TEST(QvlEngDatabaseLocationTest, AnExistingFolderOpensAsADirectoryDatabase) {
  // This test has no fixture, so it keeps the engine library open itself; the scope must outlive
  // every session call below.
  TQvlEngineLibraryScope library;
  catalog_test::TFolder folder;
  std::filesystem::create_directory(folder.Path(u"empty"));
  const int16_t hdl = QvlCreateSession(nullptr);
  ASSERT_GT(hdl, 0);
  EXPECT_EQ(QvlSessOpenDb(hdl, (folder.Dir + u"empty").c_str(), nullptr, nullptr, 40960, 0), 0);
  // The folder was empty before the call, so opening does not require a control file but makes
  // one, named after the folder.
  EXPECT_TRUE(folder.Exists(u"empty/empty.qvld")) << "the control file marks the folder from now on";
  EXPECT_EQ(QvlSessIsSingleFile(hdl), 0);
  EXPECT_EQ(QvlSessCloseDb(hdl), 0);

  // The same session is used again after closing its database. The checks look for both a folder
  // and a control file, since a failed opening must leave neither behind.
  EXPECT_EQ(QvlSessOpenDb(hdl, (folder.Dir + u"missing").c_str(), nullptr, nullptr, 40960, 0), -58);
  EXPECT_FALSE(folder.Exists(u"missing"));
  EXPECT_FALSE(folder.Exists(u"missing.qvld"));
  // A name with an extension gets the same answer, so it is not taken as a request to create a
  // file.
  EXPECT_EQ(QvlSessOpenDb(hdl, (folder.Dir + u"missing.abc").c_str(), nullptr, nullptr, 40960, 0), -58);
  EXPECT_FALSE(folder.Exists(u"missing.abc"));
  EXPECT_EQ(QvlSessDelete(hdl), 0);
}

}  // namespace relation_auto_inc
}  // namespace
}  // namespace engine
