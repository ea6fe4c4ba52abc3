// Databases whose names have dots, spaces or letters beyond ASCII, in both
// kinds (a folder and a single file): every table keeps files of its own,
// so that a transaction over a table and the dictionary of its full-text
// index commits, one rolled back leaves both as they were, and the
// transaction of a writer killed inside it is undone by the next process.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/relation/QvlFulltextResult.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace engine::catalog_test {
namespace {
namespace names {


constexpr int16_t kName = 1;
constexpr int16_t kNotiz = 2;

struct TNamedDb {
  const char* Label;
  bool SingleFile;
  const char16_t* Name;
};

// The pupils and the words of their full-text index, with what a few
// searches find.
struct TState {
  int32_t Pupils = -1;
  int32_t Words = -1;
  std::string Found;
  bool operator==(const TState&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const TState& State) {
  return Out << State.Pupils << " pupils, " << State.Words << " words, found " << State.Found;
}

// The database with the dictionary Wörter (Word, Id; index ByWord) and
// Schüler (Name, memo Notiz) whose full-text index Text keeps its words in
// Wörter, with two pupils.
int16_t CreateSchool(TLocal& S, const String& Db, bool SingleFile) {
  if (const int16_t rc = CreateAndOpenDatabase(S, Db, SingleFile); rc != 0) return rc;
  TQvlCatalog& cat = S.Catalog();
  TQvlColumnDefs words;
  AddWide(words, u"Word", 40);
  AddRecordId(words, u"Id");
  if (const int16_t rc = cat.CreateTable(u"Wörter", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, words,
                                         nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmNone, nullptr);
      rc != 0)
    return rc;
  TQvlColumnDefs pupils;
  AddWide(pupils, u"Name", 20);
  pupils.Add(TQvlColumnDef::CreateColumnDef(u"Notiz", TQvlDataType::GetDataType(kQvlTypeMemo, false, 6), 0));
  if (const int16_t rc = cat.CreateTable(u"Schüler", String(), TQvlEncryptionMethod::temNone, String(), 6, 100,
                                         pupils, nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmNone, nullptr);
      rc != 0)
    return rc;
  const int16_t wordsIdx = cat.TryOpenTable(u"Wörter", String(), kQvlRightsAccess, true, false);
  const int16_t pupilsIdx = cat.TryOpenTable(u"Schüler", String(), kQvlRightsAccess, true, false);
  if (wordsIdx <= 0 || pupilsIdx <= 0) return -1;
  auto* dictionary = dynamic_cast<TQvlBaseTable*>(cat.GetRelation(wordsIdx));
  if (dictionary->CreateUserIndex(u"ByWord", u"Word", false, 0, TQvlProgressFunc()) < 0) return -2;
  auto* table = dynamic_cast<TQvlBaseTable*>(cat.GetRelation(pupilsIdx));
  if (const int16_t rc =
          table->CreateFullTextIndex(u"Text", u"Name,Notiz", u"Wörter", String(), TQvlProgressFunc2(), nullptr);
      rc != 0)
    return rc;
  TQvlAccessor& acc = *cat.GetAccessor(pupilsIdx);
  for (const auto& [name, notiz] : {std::pair<String, AnsiString>{u"Anna", "erste Notiz"}, {u"Bernd", "zweite"}}) {
    if (acc.Append() != 0) return -3;
    acc.SetAsStringW(kName, name, false);
    if (acc.SetMemo(kNotiz, notiz) != 0 || acc.Post() != 0) return -4;
  }
  return 0;
}

// Opens the database and both tables; the relation index of Schüler, or a
// negative code.
int16_t OpenSchool(TLocal& S, const String& Db) {
  if (const int16_t rc = S.Open(Db); rc != 0) return rc;
  if (S.Catalog().TryOpenTable(u"Wörter", String(), kQvlRightsAccess, true, false) <= 0) return -1;
  const int16_t idx = S.Catalog().TryOpenTable(u"Schüler", String(), kQvlRightsAccess, true, false);
  return idx > 0 ? idx : int16_t{-2};
}

// Count pupils named <Prefix><n> whose memo holds the word <Prefix>wort<n>.
int16_t AddPupils(TLocal& S, int16_t Idx, const std::string& Prefix, int32_t Count) {
  TQvlAccessor& acc = *S.Catalog().GetAccessor(Idx);
  for (int32_t n = 0; n < Count; ++n) {
    if (const int16_t rc = acc.Append(); rc != 0) return rc;
    acc.SetAsStringW(kName, platform::rtl::Utf8ToString(Prefix + std::to_string(n)), false);
    if (const int16_t rc = acc.SetMemo(kNotiz, Prefix + "wort" + std::to_string(n)); rc != 0) return rc;
    if (const int16_t rc = acc.Post(); rc != 0) return rc;
  }
  return 0;
}

TState StateOf(TLocal& S, int16_t Idx) {
  TState state;
  auto* pupils = dynamic_cast<TQvlBaseTable*>(S.Catalog().GetRelation(Idx));
  state.Pupils = pupils->GetRecordCount();
  const int16_t wordsIdx = S.Catalog().FindRltnIdx(u"Wörter");
  state.Words = wordsIdx > 0 ? S.Catalog().GetRelation(wordsIdx)->GetRecordCount() : -1;
  for (const char16_t* word : {u"erste", u"zweite", u"neu", u"awort39", u"bwort2", u"twort7"}) {
    TQvlFulltextResult result(0);
    state.Found += " " + StringToUtf8(word) + ":";
    if (pupils->SearchFullText({}, word, result, 1, TQvlProgressFunc()) != 0) {
      state.Found += "fails";
      continue;
    }
    for (int32_t r = 1; r <= result.MaxRecordCount(); ++r)
      if (result.IsIncluded(r)) state.Found += std::to_string(r) + ",";
  }
  return state;
}

class DatabaseNamesTest : public ::testing::TestWithParam<TNamedDb> {
 protected:
  String Db() const { return Folder.Dir + GetParam().Name + (GetParam().SingleFile ? u".qvld" : u""); }
  TFolder Folder;
};

TEST_P(DatabaseNamesTest, TransactionsOverATableAndItsDictionaryCommitRollBackAndRecover) {
  const String db = Db();
  // Dies inside a transaction whose pages reached the files.
  TForkedChild killed([&] {
    TQvlEngineScope engine;
    TLocal s;
    const int16_t idx = OpenSchool(s, db);
    if (idx <= 0) return 10;
    if (s.Catalog().BeginTransaction() != 0) return 11;
    if (AddPupils(s, idx, "t", 30) != 0) return 12;
    for (TQvlRltnIdx i = 1; i <= idx; ++i) {
      auto* table = dynamic_cast<TQvlBaseTable*>(s.Catalog().GetRelation(i));
      if (table != nullptr && table->Flush(false) != 0) return 13;
    }
    raise(SIGKILL);
    return 14;
  });
  TState committed;
  {
    TQvlEngineScope engine;
    TLocal s;
    ASSERT_EQ(CreateSchool(s, db, GetParam().SingleFile), 0) << s.LastError();
    const int16_t idx = s.Catalog().FindRltnIdx(u"Schüler");
    ASSERT_GT(idx, 0);
    ASSERT_EQ(s.Catalog().BeginTransaction(), 0);
    ASSERT_EQ(AddPupils(s, idx, "a", 40), 0) << s.LastError();
    ASSERT_EQ(s.Catalog().EndTransaction(true), 0) << s.LastError();
    committed = StateOf(s, idx);
    EXPECT_EQ(committed.Pupils, 42);
    EXPECT_EQ(committed.Found, " erste:1, zweite:2, neu: awort39:42, bwort2: twort7:");
    ASSERT_EQ(s.Catalog().BeginTransaction(), 0);
    ASSERT_EQ(AddPupils(s, idx, "b", 5), 0) << s.LastError();
    TQvlAccessor& acc = *s.Catalog().GetAccessor(idx);
    ASSERT_EQ(acc.GotoRecord(1), 0);
    ASSERT_EQ(acc.Edit(), 0);
    ASSERT_EQ(acc.SetMemo(kNotiz, "neu"), 0);
    ASSERT_EQ(acc.Post(), 0) << s.LastError();
    ASSERT_EQ(s.Catalog().EndTransaction(false), 0) << s.LastError();
    EXPECT_EQ(StateOf(s, idx), committed);
  }
  ASSERT_EQ(killed.Run(), 92);
  TQvlEngineScope engine;
  TLocal s;
  const int16_t idx = OpenSchool(s, db);
  ASSERT_GT(idx, 0) << s.LastError();
  EXPECT_EQ(StateOf(s, idx), committed);
  // The database goes on: a transaction over both tables commits.
  ASSERT_EQ(s.Catalog().BeginTransaction(), 0);
  ASSERT_EQ(AddPupils(s, idx, "n", 3), 0) << s.LastError();
  ASSERT_EQ(s.Catalog().EndTransaction(true), 0) << s.LastError();
  EXPECT_EQ(s.Catalog().GetRelation(idx)->GetRecordCount(), 45);
}

INSTANTIATE_TEST_SUITE_P(
    Names, DatabaseNamesTest,
    ::testing::Values(TNamedDb{"FolderDotted", false, u"school.2026"}, TNamedDb{"FileDotted", true, u"school.2026"},
                      TNamedDb{"FolderSpaced", false, u"Schule 2026 B"}, TNamedDb{"FileSpaced", true, u"Schule 2026 B"},
                      TNamedDb{"FolderLetters", false, u"Schüler Ämter.Łódź"},
                      TNamedDb{"FileLetters", true, u"Schüler Ämter.Łódź"}),
    [](const ::testing::TestParamInfo<TNamedDb>& Info) { return Info.param.Label; });

}  // namespace names
}  // namespace
}  // namespace engine::catalog_test
