// The keyword-table full-text scheme: the line scanner (words, HTML tags and
// entities), the word tree's rules, a build of the dictionary and relation
// tables through the catalog, and search expressions over a small table.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/base/QvlBitArray.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/tables/fulltext/QvlFullText.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/relation/QvlSession.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::catalog_test {
namespace {

using TRecordSet = std::set<int32_t>;

std::string Utf8(const String& S) { return StringToUtf8(S); }

// The words of a scanner's tree with their record counts.
std::vector<std::pair<std::string, int32_t>> WordsOf(const TFullTextScanner& Scanner) {
  std::vector<std::pair<std::string, int32_t>> words;
  for (const auto& [key, entry] : Scanner.Words()) words.emplace_back(Utf8(entry.Word), entry.Anzahl);
  return words;
}

// ---- The line scanner and the word tree (no tables needed) ----

class ScannerTest : public CatalogTest {
 protected:
  // All fields go through one scanner, so a tag left open in one field is still open in the next,
  // although ClearWord runs before each. The words come back in the order of the tree with their
  // stored spelling, and a word met twice appears once.
  std::vector<std::string> Words(uint16_t Mode, std::initializer_list<const char16_t*> Fields,
                                 const String& Extended = String()) {
    std::vector<std::string> words;
    TFullTextScanner scanner(S.Services(), 0, 0, 0);
    scanner.SetModus(Mode);
    scanner.SetExtendedChars(Extended);
    for (const char16_t* field : Fields) {
      scanner.ClearWord();
      scanner.ScanLine(field, 7, 1, true);
    }
    for (const auto& [key, entry] : scanner.Words()) words.push_back(Utf8(entry.Word));
    return words;
  }

  TLocal S;
};

// The expected lists are in the tree's order, not the order of the text: "Fisch&amp;Chips" gives
// "Chips" before "Fisch". Case and accents do not decide the order, so "Mühle" and "Öl" come
// before "und".
TEST_F(ScannerTest, EntitiesFoldInHtmlMode) {
  struct Case {
    const char16_t* Text;
    std::vector<std::string> Words;
  };
  const Case cases[] = {
      // A letter entity continues the word; amp ends it.
      {u"K&Auml;se", {"KÄse"}},
      {u"Fisch&amp;Chips", {"Chips", "Fisch"}},
      {u"&Ouml;l und M&uuml;hle", {"Mühle", "Öl", "und"}},
      {u"Sm&oslash;rrebr&oslash;d", {"Smørrebrød"}},
      {u"Se&ntilde;or", {"Señor"}},
      {u"C&aelig;sar", {"Cæsar"}},
      {u"Stra&szlig;e", {"Straße"}},
      {u"caf&eacute; cr&egrave;me p&acirc;te", {"café", "crème", "pâte"}},
      {u"&Aring;se", {"Åse"}},
      // "trade" is a letter by code; copy, quot, nbsp and unknown names end the word.
      {u"Brand&trade;X", {"Brand™X"}},
      {u"a&copy;b c&quot;d e&nbsp;f g&xyz;h", {"a", "b", "c", "d", "e", "f", "g", "h"}},
      // An entity name before any word starts one.
      {u"&Uuml;ber", {"Über"}},
      // Tags are skipped; text between tags is read.
      {u"<p class=\"x\">Hallo</p> <b>Welt</b>", {"Hallo", "Welt"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Words(kFtModeHtml, {c.Text}), c.Words) << Utf8(c.Text);
  }
}

TEST_F(ScannerTest, WithoutHtmlModeAmpersandsAndTagsSeparateWords) {
  // The characters &, ; and < > are plain separators here, so the text falls into K, Auml, se and
  // b. With kFtModeHtml the same entity would be folded and give "KÄse", and the tag would be
  // skipped.
  EXPECT_EQ(Words(0, {u"K&Auml;se <b>"}), (std::vector<std::string>{"Auml", "b", "K", "se"}));
}

TEST_F(ScannerTest, ATagGoesOnInTheNextFieldAndAWordEndsWithItsField) {
  // The second field starts inside the tag, so "zwei" is skipped up to the closing bracket and
  // only "drei" is read. If the tag state were reset between fields, "zwei" would turn up as a
  // word.
  EXPECT_EQ(Words(kFtModeHtml, {u"eins <a href=", u"\"zwei\"> drei"}), (std::vector<std::string>{"drei", "eins"}));
  // A word interrupted by an unfinished entity at the end of the field is kept.
  EXPECT_EQ(Words(kFtModeHtml, {u"vier&Auml", u"fuenf"}), (std::vector<std::string>{"fuenf", "vier"}));
}

TEST_F(ScannerTest, LettersAndExtendedCharacters) {
  // Without extended characters the digits, the hyphen and the underscore all end a word, so
  // "R2-D2" leaves only R and D. With the set given in the next check only the hyphen still
  // splits, and "take_off" stays whole.
  EXPECT_EQ(Words(0, {u"R2-D2 take_off"}), (std::vector<std::string>{"D", "off", "R", "take"}));
  EXPECT_EQ(Words(0, {u"R2-D2 take_off"}, u"_0123456789"), (std::vector<std::string>{"D2", "R2", "take_off"}));
  // Codes above 255 are letters; the multiplication sign is not.
  EXPECT_EQ(Words(0, {u"\u03B1\u03B2\u00D7\u00E9t\u00E9"}), (std::vector<std::string>{"été", "αβ"}));
  // Code 352 lies above 255. Codes 215 and 247 are the multiplication and division signs, which
  // sit among the accented Latin letters, so a plain range check over that block would wrongly
  // accept them.
  EXPECT_TRUE(IsKeywordLetter(u'\u0160'));
  EXPECT_TRUE(IsKeywordLetter(181));
  EXPECT_FALSE(IsKeywordLetter(215));
  EXPECT_FALSE(IsKeywordLetter(247));
  EXPECT_FALSE(IsKeywordLetter(u'1'));
}

TEST_F(ScannerTest, WordsDifferingInCaseOrAccentsAreOneWordWithTheFirstSpelling) {
  TFullTextScanner scanner(S.Services(), 0, 0, 0);
  scanner.ScanLine(u"Haus HAUS haus", 1, 1, true);
  scanner.ClearWord();
  // "Häus" folds into "Haus" and brings it to two records, while the three spellings of the first
  // line counted as one. "Hauß" is not folded into it and stays a second word with one record.
  scanner.ScanLine(u"Hauß Häus", 2, 2, true);
  const auto words = WordsOf(scanner);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], (std::pair<std::string, int32_t>{"Haus", 2}));
  EXPECT_EQ(words[1].second, 1);
}

TEST_F(ScannerTest, ASecondOccurrenceInTheSameRecordAddsNone) {
  TFullTextScanner scanner(S.Services(), 0, 0, 0);
  // The second call differs only in case and names the same record, so it adds neither a key nor
  // bytes. The call for record 11, 2 adds both, which makes two occurrences under a single word.
  scanner.InsertWord(u"wort", 10, 1);
  scanner.InsertWord(u"Wort", 10, 1);
  scanner.InsertWord(u"wort", 11, 2);
  const TWordEntry& entry = scanner.Words().begin()->second;
  EXPECT_EQ(entry.Anzahl, 2);
  ASSERT_EQ(entry.Keys.size(), 2u);
  EXPECT_EQ(entry.Keys[0].RecNo, 1);
  EXPECT_EQ(entry.Keys[0].AutoNo, 10);
  EXPECT_EQ(entry.Keys[1].RecNo, 2);
  EXPECT_EQ(scanner.CollectedBytes(), 2 * kFtOccurrenceBytes);
  EXPECT_EQ(entry.A02, 1);
  EXPECT_TRUE(scanner.DictionaryModified());
}

TEST_F(ScannerTest, AWordPastTheCutDropsItsOccurrences) {
  TFullTextScanner scanner(S.Services(), 0, 0, 0);
  scanner.SetCut(2);
  // Records 1 to 3 raise the count to 3, one above the cut of 2. Records 4 and 5 then change
  // nothing, so the count of such a word is no longer its true number of records.
  for (int32_t r = 1; r <= 5; ++r) scanner.InsertWord(u"oft", r, r);
  const TWordEntry& entry = scanner.Words().begin()->second;
  // Counted up to one past the cut, then the list is dropped.
  EXPECT_EQ(entry.Anzahl, 3);
  EXPECT_TRUE(entry.Keys.empty());
}

TEST_F(ScannerTest, KnownWordsOnlySkipsNewWords) {
  // No dictionary was read into this scanner, so no word counts as known and the tree stays empty.
  EXPECT_TRUE(Words(kFtModeKnownWordsOnly, {u"neu und unbekannt"}).empty());
}

TEST(FoldEntityTest, NamesFoldAsTheirLetters) {
  struct Case {
    const char16_t* Name;
    char32_t Result;
  };
  // The first letter sets the case and the ending is matched in either case, so "OUML" gives 214.
  // A letter without its own accented form here falls back to itself, as "xuml" gives x. Two
  // results mean no letter: 0 for names such as "amp", and for an empty name, and kFtNoCharacter
  // for "Aolig".
  const Case cases[] = {
      {u"Auml", 196},  {u"auml", 228},  {u"OUML", 214},  {u"xuml", u'x'},   {u"Aring", 197},  {u"aring", 229},
      {u"Oslash", 216}, {u"cslash", 162}, {u"Ntilde", 209}, {u"AElig", 198},  {u"aelig", 230},  {u"szlig", 223},
      {u"Aolig", kFtNoCharacter}, {u"OElig", u'O'}, {u"Eacute", 201}, {u"uacute", 250}, {u"egrave", 232},
      {u"Icirc", 206}, {u"ycirc", u'y'}, {u"trade", 8482}, {u"amp", 0}, {u"lt", 0}, {u"nbsp", 0}, {u"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FoldEntity(c.Name), c.Result) << Utf8(c.Name);
}

// ---- Building through the catalog and searching ----

// Words(Word WideString(30), Id RecordId indexed on the word), and
// Docs(Id RecordId, Title, Body, Kw Relation to Words) with its link table.
class KeywordTableTest : public CatalogTest {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs on a database
  // that was not created or opened.
  void SetUp() override {
    Db = Folder.Dir + u"kw";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, Db, TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(Db), 0) << S.LastError();
  }
  // GoogleTest calls this even after a failed SetUp. The database is closed here while the members
  // of the fixture still exist, since their destructors run later.
  void TearDown() override { S.Session->CloseDb(); }

  TQvlCatalog& Cat() { return S.Catalog(); }

  // The dictionary Name; IdSpec is the record-id column's index text.
  void CreateDictionary(const String& Name, const String& IdSpec, bool Counting = false) {
    TQvlColumnDefs columns;
    AddWide(columns, u"Word", 30);
    // The count column goes between the word and the id. It is therefore column 2, where the
    // counting test reads it, and the id moves from column 2 to column 3.
    if (Counting) {
      columns.Add(TQvlColumnDef::CreateColumnDef(u"Anzahl", TQvlDataType::GetDataType(kQvlTypeInt16, false, 6), 0));
    }
    columns.Add(std::make_unique<TQvlRecordIdColumnDef>(
        u"Id", TQvlDataType::GetDataType(kQvlTypeRecordId, false, 6), 0, IdSpec));
    ASSERT_EQ(Create(Name, columns), 0) << S.LastError();
  }
  // The dictionary has to exist first, because the Kw column names it. The three indexes set here
  // are what Build, Search and the checks work on. A failing ASSERT leaves only this helper, not
  // the test that called it.
  void CreateDocs(const String& Dictionary) {
    TQvlColumnDefs docs;
    AddRecordId(docs, u"Id");
    AddWide(docs, u"Title", 60);
    AddWide(docs, u"Body", 200);
    AddRelation(docs, u"Kw", Dictionary);
    ASSERT_EQ(Create(u"Docs", docs), 0) << S.LastError();
    Docs = Cat().TryOpenTable(u"Docs", String(), kQvlRightsAccess, true, false);
    ASSERT_GT(Docs, 0) << S.LastError();
    // Columns count from 1: Id, Title, Body, Kw, so 4 is the relation column. The cast to a
    // reference throws std::bad_cast if the column is of another type. The link table has no name
    // here and is reached through this column definition.
    const auto& kw = dynamic_cast<const TQvlAdlColumnDef&>(Cat().GetRelation(Docs)->GetColumnDef(4));
    Rel = kw.LinkedRltnIdx;
    Dict = Cat().FindRltnIdx(Dictionary);
    ASSERT_GT(Rel, 0);
    ASSERT_GT(Dict, 0);
  }
  int16_t Create(const String& Name, const TQvlColumnDefs& Columns) {
    return Cat().CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, 100, Columns, nullptr,
                             nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
  }
  // Only columns 2 and 3 are filled here. The Kw links of the new record are not made by this
  // helper, so a document is found by a search only after the next Build.
  void AddDoc(const String& Title, const String& Body) {
    TQvlRelation& docs = *Cat().GetRelation(Docs);
    std::vector<uint8_t> record(static_cast<size_t>(docs.GetRecordSize()), 0);
    ASSERT_EQ(docs.InitRecord(record.data(), true), 0) << S.LastError();
    docs.SetWideString(record.data(), 2, Title, false);
    docs.SetWideString(record.data(), 3, Body, false);
    ASSERT_GT(docs.AppendRecord(record.data(), TQvlBlobDataList()), 0) << S.LastError();
  }
  // The usual corpus: record numbers 1..5.
  void AddCorpus() {
    // The expected hit sets of many tests rest on this order and these words. For example, "apple"
    // is in records 1 and 3, and "Applesauce" in record 5 is a word of its own that only a pattern
    // such as "app*" adds.
    AddDoc(u"Apple pie", u"apple banana");
    AddDoc(u"Banana bread", u"banana cherry");
    AddDoc(u"Cherry tart", u"cherry date apple");
    AddDoc(u"Date cake", u"date");
    AddDoc(u"Applesauce", u"elder");
  }
  // The three totals are output arguments and are overwritten by each build. Tests that need
  // another step or a progress function call CreateFullTextIndex directly, because this helper
  // fixes both.
  int16_t Build(uint16_t Mode = 0, int32_t Cut = 0, const String& Fields = u"Title, Body") {
    return Cat().CreateFullTextIndex(Docs, u"Kw", Fields, String(), 0, Cut, String(), Mode, 0, TQvlProgressFunc(),
                                     SizeRel, SizeDict, CountRead);
  }

 public:
  // Returns the number of records found or a negative code. It is public because ExpectSearches is
  // a free function and could not reach a protected member. The link table goes into the first
  // slot of files, and the other slots stay zero.
  int32_t Search(const String& Expression, TRecordSet& Hits, const String& Operators = String()) {
    TQvlBitArray marks(Cat().GetRelation(Docs)->GetRecordCount() + 1, false);
    TRelFiles files{};
    files[0] = Cat().CalcRltnHdl(Rel);
    const int32_t result = TFullTextScanner::Search(S.Services(), Docs, Dict, Expression, marks, 0, files,
                                                    Operators, u"_0123456789");
    Hits.clear();
    for (int32_t i = 0; i < marks.Length(); ++i) {
      // Bits count from 0 and records from 1, so bit 0 stands for record 1 and the hits are
      // shifted by one.
      if (marks.TestBit(i)) Hits.insert(i + 1);
    }
    return result;
  }

 protected:
  // The dictionary's words in record order.
  std::vector<std::string> DictionaryWords() {
    TQvlRelation& dict = *Cat().GetRelation(Dict);
    std::vector<uint8_t> record(static_cast<size_t>(dict.GetRecordSize()), 0);
    std::vector<std::string> words;
    for (int32_t r = 1; r <= dict.GetRecordCount(); ++r) {
      // EXPECT is used because ASSERT ends in a bare return, which does not compile in a function
      // that returns a value.
      EXPECT_EQ(dict.ReadRecord(r, record.data()), 0);
      String word;
      dict.GetWideString(record.data(), 1, word);
      words.push_back(Utf8(word));
    }
    return words;
  }

  String Db;
  TLocal S;
  // All three stay 0 until CreateDocs has run, and it asserts that each is above 0. Docs is the
  // data table, Rel the link table behind its Kw column and Dict the dictionary.
  TQvlRltnIdx Docs = 0;
  TQvlRltnIdx Rel = 0;
  TQvlRltnIdx Dict = 0;
  // SizeRel counts pairs of word and record, not single words in the text. SizeDict counts the
  // dictionary records written and CountRead the data records read.
  int32_t SizeRel = 0;
  int32_t SizeDict = 0;
  int32_t CountRead = 0;
};

struct TSearchCase {
  const char16_t* Expression;
  int32_t Result;
  TRecordSet Hits;
};

void ExpectSearches(KeywordTableTest& Test, std::initializer_list<TSearchCase> Cases) {
  for (const TSearchCase& c : Cases) {
    TRecordSet hits;
    EXPECT_EQ(Test.Search(c.Expression, hits), c.Result) << Utf8(c.Expression);
    // With an error code the hits are not compared, so the empty sets in such cases state nothing
    // about the marks.
    if (c.Result >= 0) {
      EXPECT_EQ(hits, c.Hits) << Utf8(c.Expression);
    }
  }
}

TEST_F(KeywordTableTest, ABuildFillsTheDictionaryAndTheRelationTable) {
  CreateDictionary(u"Words", u"Word");
  CreateDocs(u"Words");
  AddCorpus();
  // The five documents hold 18 words. Four of them repeat a word of their own record (apple,
  // banana, cherry and date), which leaves the 14 pairs checked below. The spelling kept is the
  // first one read: "Apple" from a title, but "banana" from the body of record 1.
  ASSERT_EQ(Build(), 0) << S.LastError();
  // Words in collation order; "apple" twice in record 1 and once in 3.
  EXPECT_EQ(DictionaryWords(),
            (std::vector<std::string>{"Apple", "Applesauce", "banana", "bread", "cake", "cherry", "date", "elder",
                                      "pie", "tart"}));
  EXPECT_EQ(SizeDict, 10);
  EXPECT_EQ(CountRead, 5);
  // apple 2, applesauce 1, banana 2, bread 1, cake 1, cherry 2, date 2, elder 1, pie 1, tart 1.
  EXPECT_EQ(SizeRel, 14);
  EXPECT_EQ(Cat().GetRelation(Rel)->GetRecordCount(), 14);
  // Every lock is given back.
  EXPECT_EQ(Cat().GetRelation(Dict)->CountWriteLocks(), 0);
  EXPECT_EQ(Cat().GetRelation(Rel)->CountWriteLocks(), 0);
  EXPECT_EQ(Cat().GetRelation(Docs)->CountReadLocks(), 0);
}

TEST_F(KeywordTableTest, SearchesCombineWordsIntoRecordSets) {
  CreateDictionary(u"Words", u"Word");
  CreateDocs(u"Words");
  AddCorpus();
  ASSERT_EQ(Build(), 0) << S.LastError();
  // The comma intersects, plus unites and minus removes. "(apple+banana),cherry" is {1, 2, 3} cut
  // with {2, 3}, which gives {2, 3}. An unknown word gives 0 and no error. A space is not an
  // operator, so a second word after it counts as text left over.
  ExpectSearches(*this, {
                            {u"apple", 2, {1, 3}},
                            {u"APPLE", 2, {1, 3}},
                            {u"apple,banana", 1, {1}},
                            {u"apple , cherry", 1, {3}},
                            {u"apple-banana", 1, {3}},
                            {u"cherry,-date", 1, {2}},
                            {u"apple+elder", 3, {1, 3, 5}},
                            {u"(apple+banana),cherry", 2, {2, 3}},
                            {u"date,(tart+cake)", 2, {3, 4}},
                            {u"app*", 3, {1, 3, 5}},
                            {u"*an*", 2, {1, 2}},
                            {u"d?te", 2, {3, 4}},
                            {u"*", 5, {1, 2, 3, 4, 5}},
                            {u"nothing", 0, {}},
                            {u"appl", 0, {}},
                            // An operator as the last character is not read.
                            {u"apple,", 2, {1, 3}},
                            {u"  apple  ", 2, {1, 3}},
                            {u"(apple", kFtMissingParenthesis, {}},
                            {u"apple banana cherry", kFtTextLeft, {}},
                            {u"apple banana", kFtTextLeft, {}},
                            {u"apple)", kFtTextLeft, {}},
                        });
  // Operators of three characters replace the default ones.
  TRecordSet hits;
  EXPECT_EQ(Search(u"apple&banana", hits, u"&|!"), 1);
  EXPECT_EQ(hits, (TRecordSet{1}));
  // The third operator binds to the word before it: "elder!apple" is {5}, and united with apple
  // {1, 3} it gives three records. Read strictly from left to right, the expression would leave
  // only {5}.
  EXPECT_EQ(Search(u"apple|elder!apple", hits, u"&|!"), 3);
  EXPECT_EQ(hits, (TRecordSet{1, 3, 5}));
}

// The search of tables below level 4, run here on the keyword tables of a
// level 6 table.
TEST_F(KeywordTableTest, TheTableSearchesItsKeywordTables) {
  CreateDictionary(u"Words", u"Word");
  CreateDocs(u"Words");
  AddCorpus();
  ASSERT_EQ(Build(), 0) << S.LastError();
  auto& docs = dynamic_cast<TQvlBaseTable&>(*Cat().GetRelation(Docs));
  TQvlFulltextResult result(docs.GetRecordCount() + 1);
  EXPECT_EQ(docs.SearchFullText3(u"kw", u"apple+elder", result, 1), 3) << S.LastError();
  TRecordSet hits;
  for (int32_t recNo = 1; recNo <= 5; ++recNo) {
    if (result.IsIncluded(recNo)) hits.insert(recNo);
  }
  EXPECT_EQ(hits, (TRecordSet{1, 3, 5}));
  // Mode 6 narrows what is there.
  EXPECT_EQ(docs.SearchFullText3(u"Kw", u"cherry", result, 6), 2);
  hits.clear();
  for (int32_t recNo = 1; recNo <= 5; ++recNo) {
    if (result.IsIncluded(recNo)) hits.insert(recNo);
  }
  EXPECT_EQ(hits, (TRecordSet{3}));
  EXPECT_EQ(docs.SearchFullText3(u"Kw", u"(apple", result, 1), kFtMissingParenthesis);
}

TEST_F(KeywordTableTest, WithCutThreeWordsInThreeRecordsAreLeftOut) {
  CreateDictionary(u"Words", u"Word");
  CreateDocs(u"Words");
  AddCorpus();
  AddDoc(u"Apple again", u"banana split");
  // The limit itself is already excluded: a word in exactly three records is dropped, and only
  // words in one or two records are stored.
  ASSERT_EQ(Build(0, 3), 0) << S.LastError();
  // apple (records 1, 3, 6) and banana (1, 2, 6) are out; cherry (2, 3) stays.
  const std::vector<std::string> words = DictionaryWords();
  EXPECT_EQ(std::count(words.begin(), words.end(), "Apple"), 0);
  EXPECT_EQ(std::count(words.begin(), words.end(), "banana"), 0);
  EXPECT_EQ(std::count(words.begin(), words.end(), "cherry"), 1);
  // A dropped word is searched like an unknown one and gives no hits and no error. In
  // "banana+cherry" only cherry contributes, so record 1 is missing although its text contains
  // "banana".
  ExpectSearches(*this, {{u"apple", 0, {}}, {u"banana+cherry", 2, {2, 3}}, {u"again", 1, {6}}});
}

TEST_F(KeywordTableTest, HtmlModeFoldsEntitiesIntoTheStoredWords) {
  CreateDictionary(u"Words", u"Word");
  CreateDocs(u"Words");
  AddDoc(u"<h1>K&Auml;se</h1>", u"Brot&amp;Butter");
  AddDoc(u"Kase", u"<i>Milch</i>");
  ASSERT_EQ(Build(kFtModeHtml), 0) << S.LastError();
  EXPECT_EQ(DictionaryWords(), (std::vector<std::string>{"Brot", "Butter", "KÄse", "Milch"}));
  // "KÄse" from record 1 and "Kase" from record 2 are one dictionary word, so either spelling
  // finds both records. The last search finds nothing because tag names never reach the dictionary
  // in this mode.
  ExpectSearches(*this, {{u"käse", 2, {1, 2}}, {u"butter", 1, {1}}, {u"h1+i", 0, {}}});
}

TEST_F(KeywordTableTest, ACountingDictionaryKeepsEachWordsRecordCount) {
  CreateDictionary(u"Words", u"Word", true);
  CreateDocs(u"Words");
  AddCorpus();
  ASSERT_EQ(Build(), 0) << S.LastError();
  TQvlRelation& dict = *Cat().GetRelation(Dict);
  std::vector<uint8_t> record(static_cast<size_t>(dict.GetRecordSize()), 0);
  // "Apple" is first in collation order and so has record number 1. The word occurs three times in
  // the corpus, twice of them in document 1, yet the stored count is 2 because it counts records.
  ASSERT_EQ(dict.ReadRecord(1, record.data()), 0);
  String word;
  int16_t count = 0;
  dict.GetWideString(record.data(), 1, word);
  ASSERT_TRUE(dict.GetInt16(record.data(), 2, count));
  EXPECT_EQ(Utf8(word), "Apple");
  EXPECT_EQ(count, 2);
}

TEST_F(KeywordTableTest, ExtendingWithNoNewWordKeepsTheDictionaryAndGivesTheLocksBack) {
  CreateDictionary(u"Words", u"Word");
  CreateDocs(u"Words");
  AddCorpus();
  ASSERT_EQ(Build(), 0) << S.LastError();
  const std::vector<std::string> before = DictionaryWords();
  // Mode 1 reads the dictionary; nothing new is found, so the build reports
  // -104 after writing the relation table again.
  EXPECT_EQ(Build(kFtModeExtend), kFtLocked);
  EXPECT_EQ(DictionaryWords(), before);
  // The count stays at 14 and does not double to 28, which shows that the second build replaces
  // the old links instead of adding to them.
  EXPECT_EQ(Cat().GetRelation(Rel)->GetRecordCount(), 14);
  EXPECT_EQ(Cat().GetRelation(Dict)->CountWriteLocks(), 0);
  EXPECT_EQ(Cat().GetRelation(Rel)->CountWriteLocks(), 0);
  EXPECT_EQ(Cat().GetRelation(Docs)->CountReadLocks(), 0);
  ExpectSearches(*this, {{u"apple,banana", 1, {1}}});

  // A new word extends the dictionary and keeps the old words' ids.
  AddDoc(u"Fig", u"apple");
  ASSERT_EQ(Build(kFtModeExtend), 0) << S.LastError();
  std::vector<std::string> after = before;
  // Position 8 lies between "elder" and "pie", so the list expects the new word in its place in
  // collation order and not at the end.
  after.insert(after.begin() + 8, "Fig");
  EXPECT_EQ(DictionaryWords(), after);
  ExpectSearches(*this, {{u"apple", 3, {1, 3, 6}}, {u"fig", 1, {6}}});
}

TEST_F(KeywordTableTest, IndexOnlyModeWithAFastDictionaryWritesKeysAlone) {
  // The index text has the id beside the word. A search can then take the id from the key, which
  // it must do in this mode because there is no dictionary record to read it from.
  CreateDictionary(u"Words", u"Word,Id");
  CreateDocs(u"Words");
  AddCorpus();
  ASSERT_EQ(Build(kFtModeIndexOnly), 0) << S.LastError();
  // Neither table has records; the indexes hold the words and occurrences.
  EXPECT_EQ(SizeRel, 14);
  // The two totals differ in this mode: SizeRel still counts the occurrences written as keys,
  // while SizeDict is 0 because no dictionary record is written.
  EXPECT_EQ(SizeDict, 0);
  EXPECT_EQ(Cat().GetRelation(Rel)->GetRecordCount(), 0);
  ExpectSearches(*this, {
                            {u"apple", 2, {1, 3}},
                            {u"apple-banana", 1, {3}},
                            {u"(apple+banana),cherry", 2, {2, 3}},
                            {u"app*", 3, {1, 3, 5}},
                        });
}

// A word of letters for n (digits are no word characters here).
String LetterWord(int32_t N) {
  // The number is written in base 26 with the lowest digit first: 0 gives "wa", 26 gives "wab" and
  // 1000 gives "wmmb" (12, 12, 1). The loop body runs once even for 0. N must not be negative, or
  // the remainder would lead below the letter a.
  String word;
  do {
    word += static_cast<char16_t>(u'a' + N % 26);
    N /= 26;
  } while (N > 0);
  return u"w" + word;
}

// Many keys pass through the bulk loading's direct and kept runs; small
// memory limits write the occurrences in many batches. Every variant gives
// the same hits.
TEST_F(KeywordTableTest, BulkLoadedAndBatchedBuildsFindWhatOneBatchFinds) {
  CreateDictionary(u"Words", u"Word,Id");
  CreateDocs(u"Words");
  constexpr int32_t kDocs = 300;
  for (int32_t d = 0; d < kDocs; ++d) {
    // A word of number n is in the title of record n + 1 and in the body of record n, so most
    // numbers have two hits. The third word repeats every seven documents, and "common" is in all
    // of them.
    AddDoc(LetterWord(d), LetterWord(d + 1) + u" " + LetterWord(d % 7 + 1000) + u" common");
  }
  const std::vector<const char16_t*> queries{u"wa", u"wb,common", u"wbmb", u"wmb*", u"common-wmb", u"wa+wb+wc", u"wmmb"};
  std::vector<std::pair<int32_t, TRecordSet>> reference;
  ASSERT_EQ(Build(), 0) << S.LastError();
  for (const char16_t* q : queries) {
    TRecordSet hits;
    const int32_t count = Search(q, hits);
    reference.emplace_back(count, hits);
  }
  EXPECT_EQ(reference[0].second, (TRecordSet{1}));
  EXPECT_EQ(reference[1].second, (TRecordSet{1, 2}));
  // "wmb" is number 38, found in records 38 and 39, so two of the 300 drop out. "wmmb" is number
  // 1000, used when d is a multiple of 7, which is 43 times: (300 + 6) / 7.
  EXPECT_EQ(reference[4].first, kDocs - 2);
  EXPECT_EQ(reference[6].first, (kDocs + 6) / 7);
  struct Variant {
    uint16_t Mode;
    int32_t Step;
  };
  for (const Variant v : {Variant{0, 64}, Variant{kFtModeIndexOnly, 0}, Variant{kFtModeIndexOnly, 64}}) {
    ASSERT_EQ(Cat().CreateFullTextIndex(Docs, u"Kw", u"Title, Body", String(), 0, 0, String(), v.Mode, v.Step,
                                        TQvlProgressFunc(), SizeRel, SizeDict, CountRead),
              0)
        << S.LastError();
    TQvlRelation& rel = *Cat().GetRelation(Rel);
    ASSERT_TRUE(rel.CheckIndexOpen(1, false));
    // Compares the keys in the index with the reported total, so a key lost or written twice
    // between batches is noticed even if no query touches it.
    EXPECT_EQ(rel.GetIndexFile(1)->ItemCount(), SizeRel) << v.Mode << "/" << v.Step;
    for (size_t i = 0; i < queries.size(); ++i) {
      TRecordSet hits;
      EXPECT_EQ(Search(queries[i], hits), reference[i].first) << Utf8(queries[i]) << " " << v.Mode << "/" << v.Step;
      EXPECT_EQ(hits, reference[i].second) << Utf8(queries[i]);
    }
  }
}

TEST_F(KeywordTableTest, BadArgumentsGiveTheirCodes) {
  CreateDictionary(u"Words", u"Word");
  CreateDocs(u"Words");
  AddCorpus();
  EXPECT_EQ(Build(0, 0, u"Title,Nope"), -50);
  EXPECT_EQ(S.LastError(), Utf8(FormatEngineMessage(50, {String(u"Nope")})));
  EXPECT_EQ(Cat().CreateFullTextIndex(Docs, u"Nope", u"Title", String(), 0, 0, String(), 0, 0, TQvlProgressFunc(),
                                      SizeRel, SizeDict, CountRead),
            -50);
  // A proper build comes first, so the errors below can only come from the arguments and not from
  // empty keyword tables.
  ASSERT_EQ(Build(), 0) << S.LastError();

  TQvlBitArray marks(10, false);
  TRelFiles files{};
  files[0] = Cat().CalcRltnHdl(Rel);
  // The relation table has no record id and cannot serve as dictionary.
  EXPECT_EQ(TFullTextScanner::Search(S.Services(), Docs, Rel, u"apple", marks, 0, files, String(), String()),
            kFtNoAutoIncrement);
  // The data table is not a relation table.
  files[1] = Cat().CalcRltnHdl(Docs);
  EXPECT_EQ(TFullTextScanner::Search(S.Services(), Docs, Dict, u"apple", marks, 0, files, String(), String()),
            -190);
  // The two escapes are the UTF-8 bytes of ü. The second one ends before the l because l is no
  // hexadecimal digit; a letter from a to f there would be read as part of the escape.
  EXPECT_EQ(S.LastError(), "Ung\xC3\xBCltige Relationstabelle");
}

TEST_F(KeywordTableTest, TheBuildReportsItsProgress) {
  CreateDictionary(u"Words", u"Word");
  CreateDocs(u"Words");
  AddCorpus();
  std::vector<std::pair<int32_t, int32_t>> calls;
  ASSERT_EQ(Cat().CreateFullTextIndex(Docs, u"Kw", u"Body", String(), 0, 0, String(), 0, 0,
                                      [&](int32_t Done, int32_t Total) -> int16_t {
                                        calls.emplace_back(Done, Total);
                                        return 0;
                                      },
                                      SizeRel, SizeDict, CountRead),
            0)
      << S.LastError();
  // Step 1 for five records: total 7; 0, each record, the count, total - step, total.
  const std::vector<std::pair<int32_t, int32_t>> expected{{0, 7}, {1, 7}, {2, 7}, {3, 7}, {4, 7},
                                                          {5, 7}, {5, 7}, {6, 7}, {7, 7}};
  // The whole list is compared, so order and repeats count too. The pair of 5 and 7 is expected
  // twice, once for the fifth record and once for the count.
  EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace engine::catalog_test
