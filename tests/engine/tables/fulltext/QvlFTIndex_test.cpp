// The full-text index file and its keyword buffer: page images of levels 3,
// 5 and 6, the definition read back, entry layouts, the merge rules of the
// buffer, settings refused with their texts, and a seeded damage sweep.
#include <filesystem>

#include "platform/rtl/Exception.h"
#include "tests/engine/tables/fulltext/FTFixture.h"
#include "tests/support/DamageSweep.h"

namespace engine::fulltext_test {
namespace {

using TEntries = std::vector<TFulltextEnv::TEntry>;

// A file that cannot be opened gives an empty vector rather than an error, so a missing file shows
// up later, as a failed comparison or size check.
std::vector<uint8_t> FileBytes(const TFulltextEnv& Env, const String& Name) {
  std::ifstream in(StringToUtf8(Env.Folder.Dir + Name), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Truncating matters when the new image is shorter: no tail of the former file stays behind it.
// The stream closes on return, so an index opened afterwards finds the bytes written out.
void WriteFileBytes(const TFulltextEnv& Env, const String& Name, const std::vector<uint8_t>& Bytes) {
  std::ofstream out(StringToUtf8(Env.Folder.Dir + Name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// Returned as std::string so that EXPECT_EQ compares the text; two plain char pointers would be
// compared by address.
std::string MessageOf(const std::exception& E) { return E.what(); }

// ---------------------------------------------------------------------------
// File

TEST(FulltextIndexFile, PagesOfLevelsThreeFiveAndSixMatchTheirImages) {
  for (const int16_t level : {3, 5, 6}) {
    SCOPED_TRACE(level);
    TFulltextEnv env(level, {2, 5});
    ASSERT_TRUE(env.Dictionary);
    env.Index->StartScan();
    env.Index->InsertStrings(Values({{2, u"alpha delta alpha"}}), 1);
    env.Merge();
    // Flush and Close come before FileBytes, which reads the file through a stream of its own and
    // knows nothing of pages still held in memory.
    env.Index->Flush();
    env.Index->Close();
    EXPECT_EQ(FileBytes(env, u"Docs!Body.qvlf"), LoadHexFixture("level" + std::to_string(level) + "_index.hex"));
  }
}

TEST(FulltextIndexFile, OpeningReadsTheDefinitionBack) {
  TFulltextEnv env(6, {3, 1});
  env.Index->SetSeparators(u";\t ");
  env.Index->SetAutoInsert(false);
  env.Index->Flush();
  env.Index->Close();
  // A second index object on the same file: the columns, separators and auto-insert flag set above
  // can reach it only through what was written there.
  auto index = MakeIndex(env.Session, u"Docs!Body.qvlf", 6);
  index->Open();
  EXPECT_TRUE(index->IsOpen());
  EXPECT_EQ(index->Columns(), (std::vector<int16_t>{3, 1}));
  // The tab given above is missing here because it belongs to the control set, which Separators()
  // leaves out.
  EXPECT_EQ(index->Separators(), u"; ");
  EXPECT_EQ(index->DictionaryName(), u"Words");
  EXPECT_FALSE(index->AutoInsert());
  EXPECT_EQ(index->Version(), 6);
  EXPECT_TRUE(index->IncludesColumn(1));
  EXPECT_FALSE(index->IncludesColumn(2));
  EXPECT_TRUE(index->IncludesColumn(3));
  // Mask bits follow the position in the index's column list, not the column number. With the list
  // {3, 1}, column 3 is bit 0 and column 1 is bit 1, so {1} gives 2 and {3, 1} gives 1 + 2 = 3.
  EXPECT_EQ(index->CalcColumnMask({1}), 2);
  EXPECT_EQ(index->CalcColumnMask({3, 1}), 3);
}

TEST(FulltextIndexFile, AFileThatCannotBeReadLeavesTheIndexClosedWithError28) {
  TFulltextEnv env(6);
  auto index = MakeIndex(env.Session, u"Docs!Missing.qvlf", 6);
  try {
    index->Open();
    FAIL() << "opened";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 28);
    EXPECT_EQ(MessageOf(e), "Inconsistent definition for index \"Docs!Missing.qvlf\"");
  }
  // The failed Open must leave no half-open state behind: the object still reports itself closed
  // after the exception.
  EXPECT_FALSE(index->IsOpen());
}

TEST(FulltextIndexFile, EntrySizeShrinksWithTheColumnCount) {
  struct TCase {
    int16_t Level;
    int16_t Columns;
    int32_t Size;
  };
  // The level 6 cases stand on both sides of each step: 8 and 9 columns, 16 and 17, 32 and 33. The
  // level 5 case stays at 10 bytes even with 40 columns.
  for (const TCase& c : {TCase{6, 1, 10}, TCase{6, 8, 10}, TCase{6, 9, 12}, TCase{6, 16, 12}, TCase{6, 17, 14},
                         TCase{6, 32, 14}, TCase{6, 33, 18}, TCase{6, 64, 18}, TCase{5, 40, 10}, TCase{3, 2, 10}}) {
    SCOPED_TRACE(testing::Message() << "level " << c.Level << ", " << c.Columns << " columns");
    TFulltextEnv env(c.Level, {1});
    std::vector<int16_t> columns;
    for (int16_t i = 1; i <= c.Columns; ++i) columns.push_back(i);
    // Replaces the single column the index was created with; the entry size has to follow the new
    // list.
    env.Index->SetColumns(columns);
    EXPECT_EQ(env.Index->EntrySize(), c.Size);
  }
}

TEST(FulltextIndexFile, SettingsALevelCannotHoldAreRefusedWithTheirTexts) {
  TFulltextEnv env(5);
  try {
    env.Index->SetSeparators(u";");
    FAIL() << "accepted";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 117);
    EXPECT_EQ(MessageOf(e),
              "\"Body\" uses a feature that is not supported by tables of this level: Configurable separators");
  }
  // One more than the limit of 64. The entries all name column 1, so it is the length of the list
  // that goes too far, not a column number.
  std::vector<int16_t> columns(65, 1);
  try {
    env.Index->SetColumns(columns);
    FAIL() << "accepted";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 117);
    EXPECT_EQ(MessageOf(e),
              "\"Body\" uses a feature that is not supported by tables of this level: Full-text > 64 columns");
  }
  // The refused call has changed nothing: the level's fixed set is still in force.
  EXPECT_EQ(env.Index->Separators(), kQvlFulltextSeparatorsV5);
}

TEST(FulltextIndexFile, ConfiguredSeparatorsFollowTheControlSetOnce) {
  TFulltextEnv env(6);
  EXPECT_EQ(String(kQvlFulltextControlSeparators).size() + String(kQvlFulltextSeparatorsV6Printable).size(), 73u);
  EXPECT_EQ(String(kQvlFulltextSeparatorsV5).size(), 34u);
  EXPECT_EQ(env.Index->Separators(), kQvlFulltextSeparatorsV6Printable);
  env.Index->SetSeparators(u"\t\u0001;;x");
  EXPECT_EQ(env.Index->Separators(), u";x");
  EXPECT_EQ(env.Index->SeparatorsW(), String(kQvlFulltextControlSeparators) + u";x");
  // Words now end only at the new set.
  env.Load({Values({{1, u"one two;three\tfour"}})});
  // A space no longer ends a word, so "one" exists only inside the word "one two". The semicolon
  // still separates because it was configured, the tab because it is a control separator.
  EXPECT_EQ(env.Hits(u"one", 1), (TRecords{}));
  EXPECT_EQ(env.Hits(u"three", 1), (TRecords{1}));
  EXPECT_EQ(env.Dictionary->RecordCount(), 3) << "\"one two\", three, four";
}

TEST(FulltextIndexFile, ADictionaryWithoutWordIndexIsRefused) {
  TTableFolder folder;
  TSession session(folder.Dir, 1, 101);
  {
    // The block lets go of the table before it is opened again below. It gets a Word column but no
    // index on it, which is what the dictionary must refuse.
    auto table = session.Table(u"Plain.qvlt");
    table->SetLevel(6);
    AddColumnOk(*table, u"Word", kQvlTypeString, 40);
    ASSERT_EQ(table->NewFile(session.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(table->Close(), 0);
  }
  auto table = session.Open(u"Plain.qvlt");
  ASSERT_TRUE(table);
  try {
    // The check sits in the constructor, so no dictionary object comes into being over such a
    // table.
    TQvlRelationDictionary dictionary(*table);
    FAIL() << "accepted";
  } catch (const platform::rtl::Exception& e) {
    EXPECT_EQ(MessageOf(e), "Full-text index needs index on keyword column in dictionary table");
  }
}

// ---------------------------------------------------------------------------
// Buffer and merge

TEST(FulltextMerge, WordChangesReachTheTreeAsCountsAndColumnMasks) {
  TFulltextEnv env(6);
  env.Load({Values({{1, u"red red blue"}, {2, u"red"}}), Values({{2, u"blue"}})});
  // An entry reads word, record, count, column mask. In record 1 "red" comes twice in column 1 and
  // once in column 2: count 3, mask 1 + 2 = 3. Entries are listed by word, then by record.
  EXPECT_EQ(env.Entries(), (TEntries{{u"blue", 1, 1, 1}, {u"blue", 2, 1, 2}, {u"red", 1, 3, 3}}));

  // Removing red from column 2 keeps column 1's bit; removing the last blue
  // of record 1 deletes its entry.
  env.Index->UpdateStrings(Values({{1, u"red red blue"}, {2, u"red"}}), Values({{1, u"red red"}, {2, u"green"}}), 1);
  env.Merge();
  EXPECT_EQ(env.Entries(),
            (TEntries{{u"blue", 2, 1, 2}, {u"green", 1, 1, 2}, {u"red", 1, 2, 1}}));

  // Removal works from the text it is given, so this must be what the update left in record 1.
  // Record 2's entry for "blue" is not touched.
  env.Index->RemoveStrings(Values({{1, u"red red"}, {2, u"green"}}), 1);
  env.Merge();
  EXPECT_EQ(env.Entries(), (TEntries{{u"blue", 2, 1, 2}}));
}

TEST(FulltextMerge, AWordRemovedAndAddedAgainLeavesItsEntryUntouched) {
  TFulltextEnv env(6);
  env.Load({Values({{1, u"sun sun moon"}})});
  const TEntries before = env.Entries();
  // One of the two "sun" is taken out and put back before the merge, a net change of 0. The entry
  // must keep count 2 and its column bit, as if nothing had been buffered.
  env.Index->RemoveStrings(Values({{1, u"sun"}}), 1);
  env.Index->InsertStrings(Values({{1, u"sun"}}), 1);
  env.Merge();
  EXPECT_EQ(env.Entries(), before);
}

TEST(FulltextMerge, ChangesOfOneRecordApplyInTheOrderTheyCame) {
  TFulltextEnv env(6);
  env.Index->StartScan();
  env.Index->InsertStrings(Values({{1, u"kiwi"}}), 5);
  env.Index->InsertStrings(Values({{1, u"kiwi"}}), 6);
  // The removal for record 5 arrives after an insertion for record 6, so the two changes of record
  // 5 are not neighbours. They must still cancel out, leaving record 6 alone.
  env.Index->RemoveStrings(Values({{1, u"kiwi"}}), 5);
  env.Merge();
  EXPECT_EQ(env.Entries(), (TEntries{{u"kiwi", 6, 1, 1}}));
}

TEST(FulltextMerge, CountsAreLimitedByTheirWidth) {
  String many;
  for (int i = 0; i < 300; ++i) many += u"tick ";
  struct TCase {
    int16_t Level;
    int16_t Columns;
    int32_t Count;
  };
  // The same 300 occurrences read as 255 with 2 columns at level 6 but as 300 with 9 columns,
  // whose larger entries have room for a wider count.
  for (const TCase& c : {TCase{6, 2, 255}, TCase{6, 9, 300}, TCase{5, 2, 255}}) {
    SCOPED_TRACE(c.Level);
    std::vector<int16_t> columns;
    for (int16_t i = 1; i <= c.Columns; ++i) columns.push_back(i);
    TFulltextEnv env(c.Level, columns);
    env.Load({TQvlBlobDataList{{1, AnsiString(), many}}});
    // Fatal on purpose: the next line indexes element 0, which must exist.
    ASSERT_EQ(env.Entries().size(), 1u);
    EXPECT_EQ(env.Entries()[0].Count, c.Count);
  }
  // Level 5 stores the real count and reads at most 255.
  TFulltextEnv env(5);
  env.Load({TQvlBlobDataList{{1, AnsiString(), many}}});
  // Ten bytes is a whole level 5 entry. Its last two, at offset 8, hold the count as a 16-bit
  // number; no column mask is stored, so EntryMask answers with all columns.
  std::vector<uint8_t> e(10);
  ASSERT_EQ(env.Index->Tree()->FindFirst(e.data(), 10), kQvlTreeFound);
  EXPECT_EQ(TmkMemory::ReadInt16(e.data(), 8), 300);
  EXPECT_EQ(env.Index->EntryMask(e.data()), kQvlAllColumns);
}

// 8-bit text is split byte by byte while it is ASCII; a word met in it and
// in wide text is one buffered word, and text with other bytes takes the
// code-page road to the same words.
TEST(FulltextMerge, AnsiAndWideTextOfAWordMeetInOneEntry) {
  TFulltextEnv env(6);
  env.Index->StartScan();
  // "pine" comes twice in the 8-bit text and once in the wide text, giving count 3 and mask 3;
  // "oak" comes once in each, giving count 2 and mask 3.
  const TQvlBlobDataList first{{1, AnsiString("  pine,oak. pine;"), String()}, {2, AnsiString(), String(u"oak pine")}};
  env.Index->InsertStrings(first, 1);
  EXPECT_EQ(env.Index->GetCurrentWordCount(), 2);
  // The \xB0 bytes act as separators around "pine", so \xE9 brings the one new word and the count
  // rises from 2 to 3. A hex escape runs on over following hex digits; here p, a space or the
  // closing quote ends it.
  const TQvlBlobDataList second{{2, AnsiString("oak \xB0pine\xB0 fir\xE9"), String()}};
  env.Index->InsertStrings(second, 2);
  EXPECT_EQ(env.Index->GetCurrentWordCount(), 3);
  env.Merge();
  // The expected word goes through the platform's own conversion, so it does not depend on
  // spelling out the wide character for \xE9.
  const String fir = platform::rtl::AnsiToString("fir\xE9");
  EXPECT_EQ(env.Entries(), (TEntries{{fir, 2, 1, 2}, {u"oak", 1, 2, 3}, {u"oak", 2, 1, 2}, {u"pine", 1, 3, 3},
                                     {u"pine", 2, 1, 2}}));
}

TEST(FulltextMerge, TheWordCountCountsEachBufferedWordOnce) {
  TFulltextEnv env(6);
  env.Index->StartScan();
  env.Index->InsertStrings(Values({{1, u"a b a"}}), 1);
  EXPECT_EQ(env.Index->GetCurrentWordCount(), 2);
  // A word that is only removed takes a place in the buffer as well, since the merge has to look
  // for its entry.
  env.Index->RemoveStrings(Values({{1, u"c"}}), 2);
  EXPECT_EQ(env.Index->GetCurrentWordCount(), 3);
  // Starting a scan throws away what is buffered, without merging it.
  env.Index->StartScan();
  EXPECT_EQ(env.Index->GetCurrentWordCount(), 0);
  env.Index->InsertStrings(Values({{1, u"d"}}), 1);
  EXPECT_EQ(env.Index->GetCurrentWordCount(), 1);
}

// The frequency counts the records that mention a word; a word above the
// limit forgets what it had, and only what comes after counts.
TEST(FulltextMerge, FrequentWordsForgetTheirReferencesUpToThen) {
  TFulltextEnv env(6);
  env.Index->StartScan();
  env.Index->InsertStrings(Values({{1, u"oak elm oak"}}), 1);
  env.Index->InsertStrings(Values({{1, u"oak"}}), 2);
  env.Index->InsertStrings(Values({{1, u"oak elm"}}), 3);
  // "oak" is mentioned by records 1, 2 and 3, which is above 2, so its references go; its repeat
  // in record 1 does not count twice. "elm" is in exactly two records and stays. Record 4 then
  // starts "oak" afresh.
  env.Index->EliminateFrequentWords(2);
  env.Index->InsertStrings(Values({{1, u"oak"}}), 4);
  env.Merge();
  EXPECT_EQ(env.Entries(), (TEntries{{u"elm", 1, 1, 1}, {u"elm", 3, 1, 1}, {u"oak", 4, 1, 1}}));
}

// New words reach the dictionary shorter ones first, then by their code
// units, whatever order they came in; a word met again in a later merge
// keeps its id.
TEST(FulltextMerge, NewWordsAreAppendedInWordOrder) {
  TFulltextEnv env(6);
  env.Load({Values({{1, u"pear fig apple"}}), Values({{1, u"Plum fig"}})});
  env.Load({Values({{1, u"date fig"}})});
  std::vector<String> stored;
  std::vector<uint8_t> record(static_cast<size_t>(env.Dictionary->RecordSize()));
  for (int32_t r = 1; r <= env.Dictionary->RecordCount(); ++r) {
    ASSERT_EQ(env.Dictionary->ReadRecord(r, record.data()), 0);
    String word;
    env.Dictionary->GetAsStringW(record.data(), 1, word);
    stored.push_back(word);
  }
  // Within the first merge "fig" is shortest, "Plum" precedes "pear" because P has the lower code
  // unit, and "apple" is longest. "date" is shorter than "apple" but came in a later merge, so it
  // stands at the end.
  EXPECT_EQ(stored, (std::vector<String>{u"fig", u"Plum", u"pear", u"apple", u"date"}));
  EXPECT_EQ(env.Hits(u"fig", 2), (TRecords{1, 2}));
}

TEST(FulltextMerge, WithoutAutoInsertUnknownWordsAreNotIndexed) {
  TFulltextEnv env(6);
  env.Load({Values({{1, u"apple"}})});
  // Switched off only after "apple" has reached the dictionary: the known word still gets an entry
  // for record 2, while "pear" gets neither a dictionary record nor an entry.
  env.Index->SetAutoInsert(false);
  env.Index->StartScan();
  env.Index->InsertStrings(Values({{1, u"apple pear"}}), 2);
  env.Merge();
  EXPECT_EQ(env.Dictionary->RecordCount(), 1);
  EXPECT_EQ(env.Entries(), (TEntries{{u"apple", 1, 1, 1}, {u"apple", 2, 1, 1}}));
}

TEST(FulltextMerge, TheWordIdIsTheDictionaryRecordId) {
  TFulltextEnv env(6);
  // Records 1 and 2 of the dictionary get ids 1 and 2; deleting record 1
  // moves "delta" (id 2) to record number 1.
  env.Load({Values({{1, u"alpha delta"}})});
  std::vector<uint8_t> record(static_cast<size_t>(env.Dictionary->RecordSize()));
  ASSERT_EQ(env.Dictionary->ReadRecord(1, record.data()), 0);
  ASSERT_EQ(env.Dictionary->DeleteRecord(record.data(), 1), 0) << StringToUtf8(env.Session.Services.LastErrorMsg());
  EXPECT_EQ(env.Hits(u"delta", 1), (TRecords{1}));
  EXPECT_EQ(env.Listed(u"delta", 1), (TRecords{1}));
  // A new word gets a new id; delta's entries still meet delta.
  env.Load({Values({{1, u"delta gamma"}})});
  // "gamma" is appended as dictionary record number 2, the number "delta" had when its first entry
  // was written. Number and id now differ, so mixing them up would join the two words.
  EXPECT_EQ(env.Hits(u"gamma", 1), (TRecords{1}));
  EXPECT_EQ(env.Hits(u"delta", 1), (TRecords{1}));
}

// A dictionary whose locks are refused.
class TRefusingDictionary : public TQvlFulltextDictionary {
 public:
  bool IsWide() const override { return true; }
  int32_t LocaleId() const override { return kBuiltInLocale; }
  TStrCmpOptions CompareOptions() const override { return {}; }
  int32_t MaxWordLength() const override { return 40; }
  // A negative status is a failure. The merge turns it into an EQvlEngine whose code has the sign
  // dropped: -9999 becomes 9999.
  int16_t BeginMerge() override { return -9999; }
  void EndMerge() override {}
  int16_t BeginSearch() override { return -9999; }
  void EndSearch() override {}
  int32_t Lookup(const String&) override { return 0; }
  int32_t Append(const String&) override { return 0; }
  bool NextWord(const String&, int32_t, const String&, String&, int32_t&, int32_t&) override { return false; }
  int16_t Clear() override { return 0; }
};

TEST(FulltextMerge, AMergeWithoutTheDictionaryLockKeepsTheBuffer) {
  TFulltextEnv env(6);
  env.Index->SetDictionary(std::make_unique<TRefusingDictionary>());
  env.Index->StartScan();
  env.Index->InsertStrings(Values({{1, u"x y"}}), 1);
  try {
    env.Merge();
    FAIL() << "merged";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 9999);
  }
  // Both words are still buffered, so the lock has to be obtained before anything is taken out of
  // the buffer; the changes are not lost with the failed merge.
  EXPECT_EQ(env.Index->GetCurrentWordCount(), 2);
}

TEST(FulltextMerge, ProgressIsReportedEveryHundredWords) {
  TFulltextEnv env(6);
  env.Index->StartScan();
  String text;
  for (int i = 0; i < 250; ++i) text += u"w" + platform::rtl::IntToStr(i) + u" ";
  env.Index->InsertStrings(TQvlBlobDataList{{1, AnsiString(), text}}, 1);
  std::vector<std::pair<int32_t, int32_t>> calls;
  int param = 0;
  env.Index->ApplyScan(
      [&](int32_t Done, int32_t Total, void* Param) {
        EXPECT_EQ(Param, &param);
        calls.push_back({Done, Total});
        return int16_t{0};
      },
      &param, 10, 60, 500);
  // Progress runs from 10 to 60 over 250 words: after 100 words 10 + 50 * 100 / 250 = 30, after
  // 200 words 50. The total of 500 is passed through as given, and the last 50 words bring no
  // call.
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{30, 500}, {50, 500}}));
  EXPECT_EQ(env.Hits(u"w249", 1), (TRecords{1}));
}

// ---------------------------------------------------------------------------
// Damage

class FulltextDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<TQvlBlobDataList> docs;
    for (int32_t r = 1; r <= 400; ++r) {
      String text;
      // The remainder gives at most 97 different words, w0 to w96. The twelve of one record are
      // all different, because 97 is prime, so 400 records yield 4800 entries. Odd records go to
      // column 2, even ones to column 1.
      for (int32_t w = 0; w < 12; ++w) text += u"w" + platform::rtl::IntToStr((r * 7 + w * 13) % 97) + u" ";
      docs.push_back(TQvlBlobDataList{{1 + r % 2, AnsiString(), text}});
    }
    Env.Load(docs);
    Env.Index->Flush();
    // The index stays closed from here on: Run rewrites the file and opens it through an index
    // object of its own.
    Env.Index->Close();
    Good = FileBytes(Env, kName);
    // The tree must span several pages, since RandomDamage draws a page from 1 to pages - 1 and an
    // empty range would break the draw.
    ASSERT_GT(Good.size(), 4u * kQvlFulltextPageSize);
  }

  // Opens the damaged file, searches, merges and checks it. Empty when only
  // engine errors came, else the first other failure.
  std::string Run(const std::vector<uint8_t>& Bytes) {
    // The whole file is written anew for each run, so neither the damage nor the merge of an
    // earlier run carries over.
    WriteFileBytes(Env, kName, Bytes);
    auto index = MakeIndex(Env.Session, kName, 6);
    // The dictionary table is not damaged but is shared by the runs of a test: once a run has
    // appended "fresh", later ones find it there.
    index->SetDictionary(std::make_unique<TQvlRelationDictionary>(*Env.Dictionary));
    try {
      index->Open();
      TQvlFulltextResult result(400);
      index->Search(u"w1*", kQvlAllColumns, result);
      index->Search(u"w5 -w7", 1, result);
      TQvlBookmarkList list;
      index->Search(u"w3+w4 w2*", kQvlAllColumns, list, nullptr, 400);
      int32_t items = 0;
      int32_t wrong = 0;
      // The two counts are not looked at, because damage may well produce wrong items. What
      // matters is that the walk ends, normally or with an engine error.
      index->CheckTree(items, wrong);
      index->StartScan();
      index->InsertStrings(TQvlBlobDataList{{1, AnsiString(), u"w1 w2 fresh"}}, 3);
      index->ApplyScan(TQvlProgressFunc2(), nullptr, 0, 0, 0);
      index->Flush();
    } catch (const EQvlEngine&) {
      // This handler must precede the one for std::exception, which would catch engine errors too.
      // The steps after the throwing one are skipped, and the run still returns an empty text.
      ++EngineErrors;
    } catch (const std::exception& e) {
      return std::string("not an engine error: ") + e.what();
    }
    return {};
  }

  qvl_test::TDamage RandomDamage(std::mt19937& Rng) const {
    // Gives 0 to n - 1, so n must be at least 1. The standard leaves the algorithm of the
    // distribution open, so one seed may yield other cases with another library.
    const auto pick = [&](int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(Rng); };
    const auto size = static_cast<int64_t>(Good.size());
    const int32_t pages = static_cast<int32_t>(size / kQvlFulltextPageSize);
    // Header fields of page 0 and the first bytes of each page.
    const int64_t fields[] = {0, 4, 6, 10, 12, 14, 16, 20, 22, 24, 30, 32, 36, 184, 191};
    qvl_test::TDamage damage;
    const int64_t pokes = 1 + pick(4);
    for (int64_t i = 0; i < pokes; ++i) {
      // Out of eight draws one gives an entry without bytes, two flip a bit, two overwrite a
      // header field and three hit a later page.
      const int64_t kind = pick(8);
      if (kind == 0) {
        damage.push_back({pick(size), {}});
      } else if (kind <= 2) {
        const int64_t at = pick(size);
        // Flipping one bit guarantees that the byte differs from the good one, which a random
        // value would not.
        damage.push_back({at, {static_cast<uint8_t>(Good[static_cast<size_t>(at)] ^ (1u << pick(8)))}});
      } else if (kind <= 4) {
        const int32_t values[] = {0, -1, 1, pages, pages + 1, INT32_MAX, INT32_MIN, 0x7FFF};
        // The width is 2 or 4 bytes. The order in which a compiler evaluates the two draws in the
        // LE call is unspecified, so it too can change the cases of a seed.
        damage.push_back({fields[pick(15)], qvl_test::LE(values[pick(8)], 2 + 2 * static_cast<int>(pick(2)))});
      } else {
        // A page header or an item's child pointer.
        const int64_t page = 1 + pick(pages - 1);
        // Kind 5 overwrites the first 4 bytes of the page; kinds 6 and 7 write 2 bytes at offset 4
        // to 43. Among the values, pages - 1 is the last page of the file and pages the first one
        // past its end.
        const int64_t at = page * kQvlFulltextPageSize + (kind == 5 ? 0 : 4 + pick(40));
        const int32_t values[] = {0, -1, 1, pages - 1, pages, 1000, INT16_MAX, 2};
        damage.push_back({at, qvl_test::LE(values[pick(8)], kind == 5 ? 4 : 2)});
      }
    }
    return damage;
  }

  static constexpr char16_t kName[] = u"Docs!Body.qvlf";
  TFulltextEnv Env{6};
  std::vector<uint8_t> Good;
  // Counts over all runs of one test; the fixture is built anew for each test, so it starts at 0.
  int EngineErrors = 0;
};

TEST_F(FulltextDamageTest, TheUndamagedFileWorks) {
  EXPECT_EQ(Run(Good), "");
  // Needed beside the check above, because Run also returns an empty text when an engine error
  // stopped it.
  EXPECT_EQ(EngineErrors, 0);
}

TEST_F(FulltextDamageTest, SeededSweepGivesOnlyEngineErrors) {
  qvl_test::TWatchdog watchdog;
  const qvl_test::TDamageSweepSettings settings = qvl_test::ReadDamageSweepSettings(20261215u, 300);
  std::mt19937 rng = settings.Rng();
  int failed = 0;
  // Ends after five failures, so that one broken spot does not flood the log.
  for (int i = 0; i < settings.Cases && failed < 5; ++i) {
    watchdog.Step(static_cast<uint64_t>(i) + 1);
    const qvl_test::TDamage damage = RandomDamage(rng);
    if (settings.Verbose) std::fprintf(stderr, "case %d: %s\n", i, qvl_test::Describe(damage).c_str());
    const std::string fault = Run(qvl_test::ApplyDamage(Good, damage));
    if (!fault.empty()) {
      ++failed;
      // Non-fatal, so the sweep goes on. Case number and damage are printed so that a failure can
      // be reproduced.
      ADD_FAILURE() << "case " << i << " " << qvl_test::Describe(damage) << "\n  " << fault;
    }
  }
  // Guards against a sweep whose damage goes unnoticed: with 300 cases at least 76 must end in an
  // engine error. A loop cut short by five failures can miss this mark as well.
  EXPECT_GT(EngineErrors, settings.Cases / 4);
}

}  // namespace
}  // namespace engine::fulltext_test
