// A base table's full-text indexes: creating, numbering, deleting, the
// searches the table answers, its file list, renaming and emptying, and an
// index kept current through random appends, replaces and deletes that
// equals a rebuild.
#include <random>

#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/relation/QvlSession.h"
#include "tests/engine/tables/fulltext/FTFixture.h"

namespace engine::fulltext_test {
namespace {

// The same number is used for the dictionary's own index, for its handle in the global list and
// for the name lookup. All three must agree, or an index would not find its dictionary.
constexpr TQvlRltnIdx kDictionaryIdx = 3;
using table_test::TKeyedTable;

// A folder with the dictionary "Words" (registered as the session's
// relation 3) and the table Docs: Title String(40), Body Memo, Code LongInt.
class BaseTableFullTextTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(6); }
  // The global list was given a bare pointer, so the handle is removed before the dictionary is
  // destroyed. Docs goes first because its indexes use the dictionary.
  void TearDown() override {
    Docs.reset();
    GlobalRelationList().RemoveRelation(TRelationList::CalcRltnHdl(1, kDictionaryIdx));
    Dictionary.reset();
  }

  // Can be called again within a test to change the level, so it first takes down what an earlier
  // call set up. The level is part of the file names, which keeps the files of both levels apart
  // in one folder.
  void Build(int16_t Level) {
    Docs.reset();
    if (Dictionary) GlobalRelationList().RemoveRelation(TRelationList::CalcRltnHdl(1, kDictionaryIdx));
    Dictionary = MakeDictionary(Session, u"Words" + platform::rtl::IntToStr(Level) + u".qvlt", Level);
    ASSERT_TRUE(Dictionary);
    Dictionary->SetRltnIdx(kDictionaryIdx);
    GlobalRelationList().SetRelation(TRelationList::CalcRltnHdl(1, kDictionaryIdx), Dictionary.get());
    // Any name but "Words", compared without regard to case, gives 0. The refusal test relies on
    // this for its "Missing" dictionary.
    Session.Services.OnFindRltnIdx = [](const String& Name) {
      return CompareTextBuiltIn(Name, u"Words") == 0 ? kDictionaryIdx : TQvlRltnIdx{0};
    };
    const String name = u"Docs" + platform::rtl::IntToStr(Level) + u".qvlt";
    auto table = Session.Table(name);
    table->SetLevel(Level);
    table->SetCapacity(1000);
    AddColumnOk(*table, u"Title", kQvlTypeString, 40);
    AddColumnOk(*table, u"Body", kQvlTypeMemo);
    AddColumnOk(*table, u"Code", kQvlTypeLongInt);
    ASSERT_EQ(table->NewFile(Session.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(table->Close(), 0);
    // The table that created the file is closed first, and the tests work on a second object that
    // reads its structure from the file.
    Docs = Session.Open(name);
    ASSERT_TRUE(Docs);
  }

  // Column 2 is not set here because the memo text travels separately as a blob. To change or keep
  // a Body, a caller has to deal with the blob list, not with this buffer.
  std::vector<uint8_t> Record(const String& Title, int32_t Code) {
    std::vector<uint8_t> record(static_cast<size_t>(Docs->RecordSize()));
    EXPECT_EQ(Docs->InitRecord(record.data(), false), 0);
    Docs->SetAnsiString(record.data(), 1, platform::rtl::StringToAnsi(Title), false);
    Docs->SetInt32(record.data(), 3, Code, false);
    return record;
  }
  int32_t Append(const String& Title, const String& Body, int32_t Code = 0) {
    TQvlBlobDataList blobs;
    // An empty Body adds no blob at all, rather than a blob of length zero. The 2 is the column
    // number of Body.
    if (!Body.empty()) blobs.push_back({2, platform::rtl::StringToAnsi(Body), String()});
    return Docs->AppendRecord(Record(Title, Code).data(), blobs);
  }
  int16_t Create(const String& Name, const String& Fields) {
    return Docs->NewFullTextIndex(Name, Fields, u"Words", String(), TQvlProgressFunc2(), nullptr);
  }
  // An empty column list searches all columns of the index. The hits come in ascending order. The
  // loop runs to the result's own maximum and not to the table's record count, because ids can be
  // higher than that count.
  TRecords Search(const String& Expr, const TQvlColumnNoList& Columns = {}) {
    TQvlFulltextResult result(0);
    const int16_t rc = Docs->SearchFullText(Columns, Expr, result, 1, TQvlProgressFunc());
    EXPECT_EQ(rc, 0) << StringToUtf8(Session.Services.LastErrorMsg());
    TRecords hits;
    for (int32_t r = 1; r <= result.MaxRecordCount(); ++r)
      if (result.IsIncluded(r)) hits.push_back(r);
    return hits;
  }
  std::string LastError() { return StringToUtf8(Session.Services.LastErrorMsg()); }

  // The handle tables, started before and stopped after everything else.
  struct TRelationUnits {
    TRelationUnits() { StartRelationUnits(); }
    ~TRelationUnits() { StopRelationUnits(); }
  } Units;
  TTableFolder Folder;
  // Members are built in the order of declaration and destroyed in reverse. The session needs the
  // folder's path, and both tables must be gone before the session, so this order has to stay.
  TSession Session{Folder.Dir, 1, 101};
  std::unique_ptr<TQvlBaseTable> Dictionary;
  std::unique_ptr<TQvlBaseTable> Docs;
};

TEST_F(BaseTableFullTextTest, AnIndexIsFilledFromTheRecordsAndKeptCurrent) {
  ASSERT_EQ(Append(u"red apple", u"a sweet fruit"), 1);
  ASSERT_EQ(Append(u"green pear", u"also sweet"), 2);
  ASSERT_EQ(Create(u"Text", u"Title, Body"), 1) << LastError();
  EXPECT_EQ(Docs->GetFullTextIndexCount(), 1);
  EXPECT_EQ(Docs->GetFullTextIndexNo(u"TEXT"), 1);
  EXPECT_EQ(Docs->GetFullTextIndexNo(u"Other"), 0);
  EXPECT_EQ(Search(u"sweet"), (TRecords{1, 2}));
  EXPECT_EQ(Search(u"sweet", {1}), (TRecords{}));
  EXPECT_EQ(Search(u"pear", {1}), (TRecords{2}));

  ASSERT_EQ(Append(u"yellow banana", u"sweet"), 3);
  // In these expressions a space means that both words are required, unlike in the keyword table
  // searches. "sweet" is in records 1, 2 and 3, and "-pear" takes out 2.
  EXPECT_EQ(Search(u"sweet -pear"), (TRecords{1, 3}));
  const auto old = Record(u"green pear", 0);
  // The old contents are passed along with the new ones. The blob list is empty, and the search
  // for "ripe sweet" still finds the record, so a replace without a blob keeps the words of the
  // Body.
  EXPECT_EQ(Docs->ReplaceRecord(Record(u"ripe pear", 0).data(), old.data(), {}, 2), 0) << LastError();
  EXPECT_EQ(Search(u"green"), (TRecords{}));
  EXPECT_EQ(Search(u"ripe sweet"), (TRecords{2}));
  // Deleting record 1 moves record 3 into its place.
  std::vector<uint8_t> first(static_cast<size_t>(Docs->RecordSize()));
  ASSERT_EQ(Docs->ReadRecord(1, first.data()), 0);
  EXPECT_EQ(Docs->DeleteRecord(first.data(), 1), 0) << LastError();
  EXPECT_EQ(Search(u"banana"), (TRecords{1}));
  EXPECT_EQ(Search(u"apple"), (TRecords{}));
  EXPECT_EQ(Search(u"sweet"), (TRecords{1, 2}));
}

TEST_F(BaseTableFullTextTest, CreationRefusalsLeaveNothingBehind) {
  ASSERT_EQ(Create(u"Text", u"Title"), 1) << LastError();
  EXPECT_EQ(Create(u"Text", u"Title"), -22);
  EXPECT_EQ(LastError(), "Index file \"" + StringToUtf8(Docs->CalcFullTextFileName(u"Text")) + "\" already exists");
  EXPECT_EQ(Create(u"Other", u"Title,Nope"), -14);
  EXPECT_EQ(LastError(), "\"Nope\" is not a data field");
  EXPECT_EQ(Docs->GetFullTextIndexCount(), 1);
  // The refused index must leave neither an entry in the count nor a file on disk.
  EXPECT_FALSE(Folder.Exists(u"Docs6!Other.qvlf"));
  EXPECT_EQ(Docs->NewFullTextIndex(u"X", u"Title", u"Missing", String(), TQvlProgressFunc2(), nullptr), -88);
  EXPECT_EQ(LastError(), "Table \"Missing\" not found");
  EXPECT_EQ(Docs->CreateFullTextIndex(u"Y", u"Nope", u"Words", String(), TQvlProgressFunc2(), nullptr), -18);
}

TEST_F(BaseTableFullTextTest, SearchesWithoutASuitableIndexAreRefused) {
  TQvlFulltextResult result(0);
  EXPECT_EQ(Docs->SearchFullText({1}, u"x", result, 1, TQvlProgressFunc()), -6);
  EXPECT_EQ(LastError(), "No suitable index found for \"Title\"");
  ASSERT_EQ(Create(u"Text", u"Title"), 1);
  // The index covers Title but not Code. One column outside the index is enough for a refusal, and
  // the message names all requested columns.
  EXPECT_EQ(Docs->SearchFullText({1, 3}, u"x", result, 1, TQvlProgressFunc()), -6);
  EXPECT_EQ(LastError(), "No suitable index found for \"Title,Code\"");
}

TEST_F(BaseTableFullTextTest, AtLevelFiveAColumnListIsRefused) {
  Build(5);
  ASSERT_EQ(Append(u"plain words", u""), 1);
  ASSERT_EQ(Create(u"Text", u"Title"), 1) << LastError();
  EXPECT_TRUE(Folder.Exists(u"Docs5!Text.ift"));
  TQvlFulltextResult result(0);
  EXPECT_EQ(Docs->SearchFullText({1}, u"plain", result, 1, TQvlProgressFunc()), -117);
  EXPECT_EQ(LastError(), "\"full-text search\" uses a feature that is not supported by tables of this level: "
                         "column-sensitivity");
  // The same index answers once no columns are named, so only the column list is refused at this
  // level, not the search.
  EXPECT_EQ(Search(u"plain"), (TRecords{1}));
}

TEST_F(BaseTableFullTextTest, DeletingAnIndexRenumbersTheOnesBehindIt) {
  ASSERT_EQ(Create(u"First", u"Title"), 1);
  ASSERT_EQ(Create(u"Second", u"Body"), 2);
  EXPECT_EQ(Docs->DeleteFulltextIndex(1), 0);
  EXPECT_EQ(Docs->GetFullTextIndexCount(), 1);
  EXPECT_EQ(Docs->GetFullTextIndexNo(u"Second"), 1);
  EXPECT_FALSE(Folder.Exists(u"Docs6!First.qvlf"));
  // The numbers stay without gaps: "Second" moved from 2 to 1, so the next index gets 2 again. A
  // number kept from before a deletion may therefore mean another index.
  EXPECT_EQ(Create(u"Third", u"Title"), 2);
}

TEST_F(BaseTableFullTextTest, FilesFollowTheTableThroughReopeningRenamingAndEmptying) {
  ASSERT_EQ(Append(u"north wind", u"cold"), 1);
  ASSERT_EQ(Create(u"Text", u"Title,Body"), 1);
  const auto names = Docs->GetFileNames();
  EXPECT_NE(std::find(names.begin(), names.end(), Docs->CalcFullTextFileName(u"Text")), names.end());

  // The data file lists the index: a reopened table finds it.
  ASSERT_EQ(Docs->Close(), 0);
  Docs = Session.Open(u"Docs6.qvlt");
  ASSERT_TRUE(Docs);
  EXPECT_EQ(Docs->GetFullTextIndexCount(), 1);
  EXPECT_EQ(Search(u"cold"), (TRecords{1}));

  ASSERT_EQ(Docs->Rename(u"Texts.qvlt"), 0) << LastError();
  EXPECT_TRUE(Folder.Exists(u"Texts!Text.qvlf"));
  EXPECT_FALSE(Folder.Exists(u"Docs6!Text.qvlf"));
  EXPECT_EQ(Search(u"wind"), (TRecords{1}));

  EXPECT_EQ(Docs->ClearDat(), 1);
  ASSERT_EQ(Append(u"south", u""), 1);
  // The new record has number 1 again, the number "north wind" had. Entries left over in the index
  // would make this search report record 1.
  EXPECT_EQ(Search(u"wind"), (TRecords{}));
  EXPECT_EQ(Search(u"south"), (TRecords{1}));
}

TEST_F(BaseTableFullTextTest, ATableKeyedByIdIsIndexedAndSearchedByItsIds) {
  {
    TKeyedTable table(Session.Services);
    table.SetFileName(u"Keyed.qvlt");
    table.SetLevel(6);
    table.SetCapacity(1000);
    table.AddIdColumn();
    AddColumnOk(table, u"Title", kQvlTypeString, 40);
    ASSERT_EQ(table.NewFile(Session.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(table.Close(), 0);
  }
  // Replaces the table made by SetUp. The block above has ended by now, so the object that created
  // the file is gone before it is opened again.
  Docs = Session.Open(u"Keyed.qvlt");
  ASSERT_TRUE(Docs);
  ASSERT_TRUE(Docs->DataFile()->GetCanDelete());
  std::vector<uint8_t> record(static_cast<size_t>(Docs->RecordSize()));
  for (const char16_t* title : {u"alpha", u"beta", u"gamma"}) {
    ASSERT_EQ(Docs->InitRecord(record.data(), true), 0) << LastError();
    Docs->SetAnsiString(record.data(), 2, platform::rtl::StringToAnsi(title), false);
    ASSERT_GT(Docs->AppendRecord(record.data(), {}), 0) << LastError();
  }
  ASSERT_EQ(Docs->ReadRecord(1, record.data()), 0);
  ASSERT_EQ(Docs->DeleteRecord(record.data(), 1), 0) << LastError();
  // Built from the records 2 and 3: each under its id, found above the count.
  ASSERT_EQ(Create(u"Text", u"Title"), 1) << LastError();
  EXPECT_EQ(Search(u"alpha"), (TRecords{}));
  EXPECT_EQ(Search(u"beta"), (TRecords{2}));
  EXPECT_EQ(Search(u"gamma"), (TRecords{3}));
}

// Every tree entry with its word text, record, count and mask.
std::vector<TFulltextEnv::TEntry> TreeEntries(TQvlFulltextIndex& Index) {
  std::vector<TFulltextEnv::TEntry> entries;
  // The buffer serves as input and output: FindFirst fills it with the first entry, and NextEntry
  // moves on from the entry it holds. For an empty tree the loop never starts and the list stays
  // empty.
  std::vector<uint8_t> e(static_cast<size_t>(Index.EntrySize()));
  bool ok = Index.Tree()->FindFirst(e.data(), static_cast<uint16_t>(e.size())) == kQvlTreeFound;
  while (ok) {
    entries.push_back({platform::rtl::IntToStr(TmkMemory::ReadInt32(e.data(), 4)), TmkMemory::ReadInt32(e.data(), 0),
                       Index.EntryCount(e.data()), Index.EntryMask(e.data())});
    ok = Index.NextEntry(e.data());
  }
  return entries;
}

TEST_F(BaseTableFullTextTest, RandomChangesKeepTheIndexEqualToARebuild) {
  // The fixed seed lets a run of the same program repeat the same changes, so a failure can be
  // reproduced.
  std::mt19937 rng(2026);
  std::vector<String> vocabulary;
  // 7919 and 100003 share no factor, so the 400 words are all different, but their numbers jump
  // about: 13 * 7919 = 102947 gives "w2944".
  for (int i = 0; i < 400; ++i) vocabulary.push_back(u"w" + platform::rtl::IntToStr(i * 7919 % 100003));
  const auto text = [&](int Words) {
    String t;
    for (int i = 0; i < Words; ++i) t += vocabulary[static_cast<size_t>(rng() % vocabulary.size())] + u" ";
    return t;
  };
  ASSERT_EQ(Create(u"Text", u"Title,Body"), 1);
  ASSERT_EQ(Docs->BeginWrite(true), 0);
  for (int32_t i = 0; i < 10000; ++i) ASSERT_GT(Append(text(3), text(static_cast<int>(rng() % 8))), 0);
  std::vector<uint8_t> record(static_cast<size_t>(Docs->RecordSize()));
  for (int32_t step = 0; step < 3000; ++step) {
    // The count is read anew in each step because appends and deletes change it. It cannot reach
    // 0, which would break the remainder below: 3000 steps can remove at most 3000 of the 10000
    // records.
    const int32_t count = Docs->RecordCount();
    const auto recNo = static_cast<int32_t>(1 + rng() % static_cast<uint32_t>(count));
    ASSERT_EQ(Docs->ReadRecord(recNo, record.data()), 0);
    switch (rng() % 3) {
      case 0:
        ASSERT_GT(Append(text(3), text(5)), 0) << LastError();
        break;
      case 1: {
        TQvlBlobDataList blobs;
        // Half of the replaces carry a new Body and the others pass no blob, so both ways of
        // updating the index are mixed.
        if (rng() % 2) blobs.push_back({2, platform::rtl::StringToAnsi(text(4)), String()});
        ASSERT_EQ(Docs->ReplaceRecord(Record(text(2), step).data(), record.data(), blobs, recNo), 0) << LastError();
        break;
      }
      default:
        ASSERT_EQ(Docs->DeleteRecord(record.data(), recNo), 0) << LastError();
    }
  }
  Docs->EndWrite();
  TQvlFulltextIndex& index = *Docs->GetFullTextIndex(1);
  // The entries are copied before the refresh, which fills the same index anew. The lower bound on
  // the size below keeps two empty lists from passing as equal.
  const auto kept = TreeEntries(index);
  ASSERT_EQ(Docs->RefreshFullTextIndex(1, TQvlProgressFunc2(), nullptr), 0) << LastError();
  const auto rebuilt = TreeEntries(index);
  EXPECT_GT(rebuilt.size(), 10000u);
  EXPECT_TRUE(kept == rebuilt) << kept.size() << " entries kept, " << rebuilt.size() << " after the rebuild";
}

TEST_F(BaseTableFullTextTest, ARebuildReportsItsProgressAndMergesInBatches) {
  ASSERT_EQ(Docs->BeginWrite(true), 0);
  // 12,000 distinct words: one merge in the middle, one at the end.
  for (int32_t i = 0; i < 1200; ++i) {
    String body;
    // Record i + 1 holds the words t(10 * i) to t(10 * i + 9). So "t5" is in record 1 and "t11999"
    // in record 1200, one from each end of the build.
    for (int k = 0; k < 10; ++k) body += u"t" + platform::rtl::IntToStr(i * 10 + k) + u" ";
    ASSERT_EQ(Append(u"", body), i + 1);
  }
  Docs->EndWrite();
  std::vector<std::pair<int32_t, int32_t>> calls;
  const auto progress = [&](int32_t Done, int32_t Total, void*) {
    calls.push_back({Done, Total});
    return int16_t{0};
  };
  ASSERT_EQ(Docs->NewFullTextIndex(u"Text", u"Body", u"Words", String(), progress, nullptr), 1) << LastError();
  // This must be an ASSERT: front() needs at least one call, and all_of would be true for an empty
  // list.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), (std::pair<int32_t, int32_t>{0, 1200}));
  EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](auto& c) { return c.second == 1200 && c.first <= 1200; }));
  EXPECT_EQ(Search(u"t11999"), (TRecords{1200}));
  EXPECT_EQ(Search(u"t5"), (TRecords{1}));
}

}  // namespace
}  // namespace engine::fulltext_test
