// A rolled-back transaction over a table with a full-text index: the index
// finds what it found before (the words of the memos the transaction wrote
// are gone, also where the dictionary keeps them for other records, and
// those it replaced or deleted are back), and the dictionary
// holds the words it held before, none of the transaction's own. A
// process that writes in a transaction after another process grew the
// index keeps it whole.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/support/ChildProcess.h"

#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/relation/QvlFulltextResult.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::catalog_test {
namespace {

constexpr int16_t kTitle = 1;
constexpr int16_t kBody = 2;

// A folder database with the dictionary Words (opened first, so that it
// comes first in slot order) and Docs (Title, memo Body) with a full-text
// index over both, holding "alpha" with the memo "old words" and "beta"
// with "more text".
class FullTextTransactionTest : public CatalogTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, Folder.Dir + u"db",
                                        TQvlManagementLevel::tmlUnmanaged, TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(Folder.Dir + u"db"), 0) << S.LastError();
    TQvlColumnDefs words;
    AddWide(words, u"Word", 40);
    AddRecordId(words, u"Id");
    ASSERT_EQ(Cat().CreateTable(u"Words", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, words, nullptr,
                                nullptr, nullptr, nullptr, TRelFieldsMode::rfmNone, nullptr),
              0)
        << S.LastError();
    TQvlColumnDefs docs;
    AddWide(docs, u"Title", 20);
    docs.Add(TQvlColumnDef::CreateColumnDef(u"Body", TQvlDataType::GetDataType(kQvlTypeMemo, false, 6), 0));
    ASSERT_EQ(Cat().CreateTable(u"Docs", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, docs, nullptr,
                                nullptr, nullptr, nullptr, TRelFieldsMode::rfmNone, nullptr),
              0)
        << S.LastError();
    const int16_t wordsIdx = Cat().TryOpenTable(u"Words", String(), kQvlRightsAccess, true, false);
    ASSERT_GT(wordsIdx, 0) << S.LastError();
    Words = dynamic_cast<TQvlBaseTable*>(Cat().GetRelation(wordsIdx));
    ASSERT_GE(Words->CreateUserIndex(u"ByWord", u"Word", false, 0, TQvlProgressFunc()), 0) << S.LastError();
    const int16_t docsIdx = Cat().TryOpenTable(u"Docs", String(), kQvlRightsAccess, true, false);
    ASSERT_GT(docsIdx, wordsIdx) << S.LastError();
    Docs = dynamic_cast<TQvlBaseTable*>(Cat().GetRelation(docsIdx));
    Acc = Cat().GetAccessor(docsIdx);
    ASSERT_EQ(Docs->CreateFullTextIndex(u"Text", u"Title,Body", u"Words", String(), TQvlProgressFunc2(), nullptr), 0)
        << S.LastError();
    ASSERT_EQ(Add(u"alpha", "old words"), 0);
    ASSERT_EQ(Add(u"beta", "more text"), 0);
  }

 public:
  TQvlCatalog& Cat() { return S.Catalog(); }
  int16_t Add(const String& Title, const AnsiString& Body) {
    if (const int16_t rc = Acc->Append(); rc != 0) return rc;
    Acc->SetAsStringW(kTitle, Title, false);
    if (const int16_t rc = Acc->SetMemo(kBody, Body); rc != 0) return rc;
    return Acc->Post();
  }
  int16_t SetBody(int32_t RecNo, const AnsiString& Body) {
    if (const int16_t rc = Acc->GotoRecord(RecNo); rc != 0) return rc;
    if (const int16_t rc = Acc->Edit(); rc != 0) return rc;
    if (const int16_t rc = Acc->SetMemo(kBody, Body); rc != 0) return rc;
    return Acc->Post();
  }
  int16_t Remove(int32_t RecNo) {
    if (const int16_t rc = Acc->GotoRecord(RecNo); rc != 0) return rc;
    return Acc->DeleteRecord();
  }
  // The records a search finds, as "1 2".
  std::string Found(const String& Word) {
    TQvlFulltextResult result(0);
    if (Docs->SearchFullText({}, Word, result, 1, TQvlProgressFunc()) != 0) return "fails: " + S.LastError();
    std::string hits;
    for (int32_t r = 1; r <= result.MaxRecordCount(); ++r)
      if (result.IsIncluded(r)) hits += (hits.empty() ? "" : " ") + std::to_string(r);
    return hits;
  }
  // The dictionary's words in record order, as "alpha old ...".
  std::string Dictionary() {
    std::string words;
    std::vector<uint8_t> record(static_cast<size_t>(Words->RecordSize()));
    for (int32_t r = 1; r <= Words->RecordCount(); ++r) {
      String word;
      if (Words->ReadRecord(r, record.data()) != 0) return "unreadable";
      Words->GetAsStringW(record.data(), 1, word);
      words += (words.empty() ? "" : " ") + StringToUtf8(word);
    }
    return words;
  }

  TLocal S;
  TQvlBaseTable* Words = nullptr;
  TQvlBaseTable* Docs = nullptr;
  TQvlAccessor* Acc = nullptr;
};

struct TRolledBack {
  const char* Name;
  std::function<int16_t(FullTextTransactionTest&)> Change;
};

TEST_F(FullTextTransactionTest, ARollbackLeavesTheIndexAndTheDictionaryAsTheyWere) {
  const std::string dictionary = Dictionary();
  const char16_t* const searched[] = {u"old", u"words", u"more", u"text", u"new", u"fresh", u"gamma"};
  std::vector<std::string> before;
  for (const char16_t* word : searched) before.push_back(Found(word));
  ASSERT_EQ(before[0], "1");
  const TRolledBack cases[] = {
      {"a memo replaced", [](FullTextTransactionTest& T) { return T.SetBody(1, "more new words"); }},
      {"a record appended", [](FullTextTransactionTest& T) { return T.Add(u"gamma", "fresh text"); }},
      {"a record deleted", [](FullTextTransactionTest& T) { return T.Remove(1); }},
      {"appended, replaced and deleted",
       [](FullTextTransactionTest& T) {
         if (const int16_t rc = T.Add(u"gamma", "fresh words"); rc != 0) return rc;
         if (const int16_t rc = T.SetBody(2, "new text"); rc != 0) return rc;
         return T.Remove(1);
       }},
  };
  for (const TRolledBack& c : cases) {
    ASSERT_EQ(Cat().BeginTransaction(), 0) << c.Name;
    ASSERT_EQ(c.Change(*this), 0) << c.Name << ": " << S.LastError();
    ASSERT_EQ(Cat().EndTransaction(false), 0) << c.Name << ": " << S.LastError();
    for (size_t n = 0; n < std::size(searched); ++n)
      EXPECT_EQ(Found(searched[n]), before[n]) << c.Name << ": " << StringToUtf8(searched[n]);
    EXPECT_EQ(Dictionary(), dictionary) << c.Name;
  }
}

// ---------------------------------------------------------------- two processes

// Words (the dictionary, with its index on the word) and Docs (Title, memo
// Body) with the full-text index Text over both, in a new database.
int16_t CreateDocsDatabase(TLocal& S, const String& Db, bool SingleFile) {
  if (const int16_t rc = CreateAndOpenDatabase(S, Db, SingleFile); rc != 0) return rc;
  TQvlCatalog& cat = S.Catalog();
  TQvlColumnDefs words;
  AddWide(words, u"Word", 40);
  AddRecordId(words, u"Id");
  TQvlColumnDefs docs;
  AddWide(docs, u"Title", 20);
  docs.Add(TQvlColumnDef::CreateColumnDef(u"Body", TQvlDataType::GetDataType(kQvlTypeMemo, false, 6), 0));
  for (const auto& [name, columns] : {std::pair<const char16_t*, TQvlColumnDefs*>{u"Words", &words}, {u"Docs", &docs}}) {
    if (const int16_t rc = cat.CreateTable(name, String(), TQvlEncryptionMethod::temNone, String(), 6, 100, *columns,
                                           nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmNone, nullptr);
        rc != 0) {
      return rc;
    }
  }
  const int16_t wordsIdx = cat.TryOpenTable(u"Words", String(), kQvlRightsAccess, true, false);
  if (wordsIdx <= 0) return wordsIdx;
  auto* wordTable = dynamic_cast<TQvlBaseTable*>(cat.GetRelation(wordsIdx));
  if (const int16_t rc = wordTable->CreateUserIndex(u"ByWord", u"Word", false, 0, TQvlProgressFunc()); rc < 0)
    return rc;
  const int16_t docsIdx = cat.TryOpenTable(u"Docs", String(), kQvlRightsAccess, true, false);
  if (docsIdx <= 0) return docsIdx;
  return dynamic_cast<TQvlBaseTable*>(cat.GetRelation(docsIdx))
      ->CreateFullTextIndex(u"Text", u"Title,Body", u"Words", String(), TQvlProgressFunc2(), nullptr);
}

// Appends a document titled Title whose body holds the words Body.
int16_t AddDoc(TQvlAccessor& Acc, const String& Title, const AnsiString& Body) {
  if (const int16_t rc = Acc.Append(); rc != 0) return rc;
  Acc.SetAsStringW(kTitle, Title, false);
  if (const int16_t rc = Acc.SetMemo(kBody, Body); rc != 0) return rc;
  return Acc.Post();
}

AnsiString BodyOf(int32_t Doc) {
  AnsiString body;
  for (int32_t w = 0; w < 5; ++w) body += "w" + std::to_string(Doc * 5 + w) + " ";
  return body;
}

// The other process (no test macros): one document in a transaction, then,
// once let go again, a second one.
int WriteInTransactions(const String& Db, TSteppedChild::TSteps& Steps) {
  if (!Steps.Wait()) return 9;
  TQvlEngineScope engine;
  TLocal s;
  if (s.Open(Db) != 0) return 10;
  const int16_t idx = s.Catalog().TryOpenTable(u"Docs", String(), kQvlRightsAccess, true, false);
  if (idx <= 0) return 11;
  TQvlAccessor& acc = *s.Catalog().GetAccessor(static_cast<TQvlRltnIdx>(idx));
  for (int32_t round = 1; round <= 2; ++round) {
    if (round == 2 && !Steps.Wait()) return 12;
    if (s.Catalog().BeginTransaction() != 0) return 13;
    // As a statement writes: the write lock first.
    if (s.Catalog().GetRelation(idx)->WaitWrite() != 0) return 17;
    if (AddDoc(acc, u"other" + platform::rtl::IntToStr(round), "alpha beta " + BodyOf(100000 + round)) != 0) return 14;
    s.Catalog().GetRelation(idx)->EndWrite();
    if (s.Catalog().EndTransaction(true) != 0) return 15;
    if (!Steps.Tell()) return 16;
  }
  return 0;
}

// Who writes first: the session that made the index and keeps the table
// open, or a session that opened it afterwards.
struct TFullTextProcessCase {
  const char* Name;
  bool MakerWrites;
};
constexpr TFullTextProcessCase kFullTextProcessCases[] = {
    {"the session that made the index", true},
    {"a session that opened it afterwards", false},
};

class FullTextProcessesTest : public ::testing::TestWithParam<bool> {};

// The other process writes once and caches the index's pages; this process
// then grows the index past a page, so that its tree changes shape; the
// other process's next transaction must take that shape in before it
// writes anything. Every word either process wrote is found.
TEST_P(FullTextProcessesTest, TwoProcessesWritingInTransactionsFindEachOthersWords) {
  for (const TFullTextProcessCase& c : kFullTextProcessCases) {
    SCOPED_TRACE(c.Name);
    TFolder folder;
    const String db = folder.Dir + (GetParam() ? u"docs.qvld" : u"docs");
    TSteppedChild other([&](TSteppedChild::TSteps& Steps) { return WriteInTransactions(db, Steps); });
    TQvlEngineScope engine;
    auto maker = std::make_unique<TLocal>();
    ASSERT_EQ(CreateDocsDatabase(*maker, db, GetParam()), 0) << maker->LastError();
    std::unique_ptr<TLocal> later;
    if (!c.MakerWrites) {
      maker.reset();
      later = std::make_unique<TLocal>();
      ASSERT_EQ(later->Open(db), 0) << later->LastError();
      ASSERT_GT(later->Catalog().TryOpenTable(u"Docs", String(), kQvlRightsAccess, true, false), 0);
    }
    TLocal& s = c.MakerWrites ? *maker : *later;
    const TQvlRltnIdx idx = s.Catalog().FindRltnIdx(u"Docs");
    auto* docs = dynamic_cast<TQvlBaseTable*>(s.Catalog().GetRelation(idx));
    ASSERT_NE(docs, nullptr);
    TQvlAccessor& acc = *s.Catalog().GetAccessor(idx);
    ASSERT_EQ(AddDoc(acc, u"first", "alpha " + BodyOf(0)), 0) << s.LastError();
    ASSERT_TRUE(other.Next());
    ASSERT_TRUE(other.AwaitChild());
    constexpr int32_t kDocs = 400;
    for (int32_t d = 1; d <= kDocs; ++d) ASSERT_EQ(AddDoc(acc, u"mine", BodyOf(d)), 0) << s.LastError();
    ASSERT_TRUE(other.Next());
    ASSERT_TRUE(other.AwaitChild());
    EXPECT_EQ(other.Finish(), 0);

    ASSERT_EQ(docs->BeginRead(true), 0) << s.LastError();
    int32_t items = 0;
    int32_t wrong = 0;
    ASSERT_TRUE(docs->CheckFullTextIndexOpen(1));
    docs->GetFullTextIndex(1)->CheckTree(items, wrong);
    docs->EndRead();
    EXPECT_EQ(wrong, 0);
    // Every word of a document is one entry, the titles' words too.
    EXPECT_EQ(items, (1 + 6) + kDocs * (5 + 1) + 2 * (2 + 5 + 1));
    const auto found = [&](const String& Word) {
      TQvlFulltextResult result(0);
      if (docs->SearchFullText({}, Word, result, 1, TQvlProgressFunc()) != 0) return -1;
      int32_t hits = 0;
      for (int32_t r = 1; r <= result.MaxRecordCount(); ++r) hits += result.IsIncluded(r) ? 1 : 0;
      return hits;
    };
    EXPECT_EQ(found(u"mine"), kDocs);
    EXPECT_EQ(found(u"alpha"), 3);
    EXPECT_EQ(found(u"beta"), 2);
    for (int32_t d : {0, 1, kDocs / 2, kDocs, 100001, 100002}) {
      SCOPED_TRACE(d);
      EXPECT_EQ(found(u"w" + platform::rtl::IntToStr(d * 5 + 4)), 1);
    }
  }
}

// The other process (no test macros): one document holding "gamma".
int AddGamma(const String& Db) {
  TQvlEngineScope engine;
  TLocal s;
  if (s.Open(Db) != 0) return 10;
  const int16_t idx = s.Catalog().TryOpenTable(u"Docs", String(), kQvlRightsAccess, true, false);
  if (idx <= 0) return 11;
  return AddDoc(*s.Catalog().GetAccessor(static_cast<TQvlRltnIdx>(idx)), u"other", "gamma") == 0 ? 0 : 12;
}

// A search reads the index as the table's lock shows it: what another
// process added since this one last looked is found.
TEST_P(FullTextProcessesTest, ASearchFindsWhatAnotherProcessAddedSinceTheLastSearch) {
  TFolder folder;
  const String db = folder.Dir + (GetParam() ? u"docs.qvld" : u"docs");
  TForkedChild other([&] { return AddGamma(db); });
  TQvlEngineScope engine;
  TLocal s;
  ASSERT_EQ(CreateDocsDatabase(s, db, GetParam()), 0) << s.LastError();
  TQvlAccessor& acc = *s.Catalog().GetAccessor(s.Catalog().FindRltnIdx(u"Docs"));
  ASSERT_EQ(AddDoc(acc, u"first", "alpha gamma"), 0) << s.LastError();
  auto* docs = dynamic_cast<TQvlBaseTable*>(acc.Relation());
  const auto hits = [&] {
    TQvlFulltextResult result(0);
    if (docs->SearchFullText({}, u"gamma", result, 1, TQvlProgressFunc()) != 0) return std::string("fails");
    std::string found;
    for (int32_t r = 1; r <= result.MaxRecordCount(); ++r)
      if (result.IsIncluded(r)) found += (found.empty() ? "" : " ") + std::to_string(r);
    return found;
  };
  EXPECT_EQ(hits(), "1");
  ASSERT_EQ(other.Run(), 0);
  EXPECT_EQ(hits(), "1 2");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FullTextProcessesTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

}  // namespace
}  // namespace engine::catalog_test
