// A rolled-back transaction over a table with a full-text index: the index
// finds what it found before (the words of the memos the transaction wrote
// are gone, also where the dictionary keeps them for other records, and
// those it replaced or deleted are back), and the dictionary
// holds the words it held before, none of the transaction's own.
#include <gtest/gtest.h>

#include <functional>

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

}  // namespace
}  // namespace engine::catalog_test
