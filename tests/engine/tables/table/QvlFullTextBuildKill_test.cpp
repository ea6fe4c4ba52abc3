// A full-text index built outside a transaction over enough distinct words
// that its dictionary's data and index files are both written, in a folder
// and in a single-file database: killed at its writes (the first and last
// write of every file it writes and a spread of the others by default,
// every write with QVL_LONG_TESTS), and cut at its syncs under secure
// flush. The next process must find no index or the whole index (every
// record found by its words), a clean check of the table and of the
// dictionary, and make the next change: the index again when it is not
// there, else a record whose new words the index finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/engine/tables/table/KillSweepSupport.h"
#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/PowerCutSweep.h"
#include "tests/support/PowerCut.h"

namespace engine::table_test {
namespace {
namespace fulltext_build_kill {

using catalog_test::AddRecordId;
using catalog_test::AddWide;
using catalog_test::TFolder;
using catalog_test::TLocal;
using platform::rtl::IntToStr;
using platform::rtl::StringToUtf8;

constexpr int kChildSeconds = 60;
constexpr int32_t kRecords = 300;
#if defined(__SANITIZE_ADDRESS__)
constexpr int32_t kEnds = 1;
constexpr int32_t kMiddle = 2;
#else
constexpr int32_t kEnds = 2;
constexpr int32_t kMiddle = 6;
#endif
const char16_t kIndex[] = u"Notes";
const char16_t kAbsent[] = u"no index";
const char16_t kWhole[] = u"whole index";

// Record N's text: three words no other record has.
String TextOf(int32_t N) {
  const String n = IntToStr(N);
  return u"alpha" + n + u" beta" + n + u" gamma" + n;
}

int16_t CreateTable(TLocal& S, const String& Name, const TQvlColumnDefs& Columns) {
  return S.Catalog().CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, 1000, Columns, nullptr,
                                 nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
}

// Appends a record of Text to Items; 0 or the failure.
int16_t Append(TLocal& S, const String& Text) {
  TQvlAccessor& acc = *S.Catalog().GetAccessor(S.Catalog().FindRltnIdx(u"Items"));
  if (const int16_t rc = acc.Append(); rc != 0) return rc;
  acc.SetAsStringW(1, Text, false);
  return acc.Post();
}

// The dictionary Words (with its index ByWord) and Items with kRecords
// records, no full-text index yet. 0 or the failing step.
int CreateDatabase(const String& Db, bool SingleFile) {
  TQvlEngineScope engine;
  TLocal s;
  if (catalog_test::CreateAndOpenDatabase(s, Db, SingleFile) != 0) return 1;
  TQvlColumnDefs words;
  AddWide(words, u"Word", 40);
  AddRecordId(words, u"Id");
  TQvlColumnDefs items;
  AddWide(items, u"Name", 80);
  if (CreateTable(s, u"Words", words) != 0 || CreateTable(s, u"Items", items) != 0) return 2;
  TQvlBaseTable* dictionary = OpenTable(s, u"Words");
  if (dictionary == nullptr || OpenTable(s, u"Items") == nullptr) return 3;
  if (dictionary->CreateUserIndex(u"ByWord", u"Word", false, 0, TQvlProgressFunc()) < 0) return 4;
  for (int32_t n = 1; n <= kRecords; ++n)
    if (Append(s, TextOf(n)) != 0) return 5;
  s.Session->CloseDb();
  return 0;
}

// The build under test: 0 or the failure.
int16_t Build(TLocal& S) {
  TQvlBaseTable* items = OpenTable(S, u"Items");
  if (OpenTable(S, u"Words") == nullptr || items == nullptr) return -1;
  return items->CreateFullTextIndex(kIndex, u"Name", u"Words", String(), TQvlProgressFunc2(), nullptr);
}

// The records a search for Word finds, as "1 2".
std::string Found(TLocal& S, TQvlBaseTable& Items, const String& Word) {
  TQvlFulltextResult result(0);
  if (Items.SearchFullText({}, Word, result, 1, TQvlProgressFunc()) != 0) return "fails: " + S.LastError();
  std::string hits;
  for (int32_t r = 1; r <= result.MaxRecordCount(); ++r)
    if (result.IsIncluded(r)) hits += (hits.empty() ? "" : " ") + std::to_string(r);
  return hits;
}

// What the index holds: kAbsent, kWhole when every record is found by each
// of its words, else the problems go to Problems.
std::string IndexState(TLocal& S, TQvlBaseTable& Items, std::vector<std::string>& Problems) {
  if (Items.GetFullTextIndexNo(kIndex) <= 0) return StringToUtf8(kAbsent);
  for (int32_t n = 1; n <= Items.RecordCount(); ++n) {
    const String n16 = IntToStr(n);
    for (const String& word : {u"alpha" + n16, u"gamma" + n16}) {
      const std::string found = Found(S, Items, word);
      if (found != std::to_string(n)) Problems.push_back(StringToUtf8(word) + " finds \"" + found + "\"");
    }
  }
  return StringToUtf8(kWhole);
}

// A fresh process: what it finds (written to SeenFile with its problems),
// the check of both tables, the next change and the check after it.
int LookFresh(const String& Db, const String& SeenFile) {
  TQvlEngineScope engine;
  TLocal s;
  TSeen seen;
  const auto save = [&] {
    Save(seen, SeenFile);
    return 0;
  };
  if (!OpenToLook(s, Db, seen, SeenFile)) return 0;
  TQvlBaseTable* items = OpenTable(s, u"Items");
  TQvlBaseTable* words = OpenTable(s, u"Words");
  if (items == nullptr || words == nullptr) {
    seen.Problems.push_back("a table does not open: " + s.LastError());
    return save();
  }
  seen.Image.push_back(IndexState(s, *items, seen.Problems));
  CheckFindings(s, {items, words}, "", seen.Problems);
  if (seen.Image.front() == StringToUtf8(kAbsent)) {
    if (Build(s) != 0) seen.Problems.push_back("the index cannot be made then: " + s.LastError());
  } else if (Append(s, u"delta next") != 0) {
    seen.Problems.push_back("a record cannot be added then: " + s.LastError());
  } else if (Found(s, *items, u"delta") != std::to_string(kRecords + 1)) {
    seen.Problems.push_back("the added record is not found: " + Found(s, *items, u"delta"));
  }
  CheckFindings(s, {items, words}, "after the next change: ", seen.Problems);
  return save();
}

// The build killed at its KillAt-th write (0: never; then the files it
// wrote, one line a write, go to WritesFile).
int RunVictim(const String& Db, bool SingleFile, int32_t KillAt, const String& WritesFile) {
  TWriteCounter counter(KillAt);
  std::vector<std::string> written;
  if (KillAt == 0) {
    counter.KillWhen = [&written](const String& File, int64_t) {
      written.push_back(StringToUtf8(platform::os::ExtractFileName(File)));
      return false;
    };
  }
  TQvlEngineScope engine;
  TLocal s;
  CountFolderWrites(Db, SingleFile, counter);
  if (s.Open(Db) != 0) return 10;
  CountContainerWrites(s.Services(), counter);
  if (OpenTable(s, u"Items") == nullptr || OpenTable(s, u"Words") == nullptr) return 11;
  counter.Start();
  if (Build(s) != 0) return 12;
  counter.Stop();
  if (KillAt == 0) {
    std::ofstream out(StringToUtf8(WritesFile));
    for (const std::string& file : written) out << file << '\n';
  }
  return 0;
}

// The build with secure flush, its data files recorded from its start.
int RunRecorded(const String& Db, bool SingleFile, const String& Root, const String& Snapshot,
                const String& OpsFile) {
  TQvlEngineScope engine;
  TLocal s;
  test_support::TPowerCutRecorder* recorder = OpenRecordedDb(s, Db, SingleFile, Root);
  if (recorder == nullptr || OpenTable(s, u"Items") == nullptr || OpenTable(s, u"Words") == nullptr) return 10;
  recorder->Start(StringToUtf8(Snapshot));
  if (Build(s) != 0) return 11;
  recorder->Stop(StringToUtf8(OpsFile));
  return 0;
}

// The kill points: a spread of 1..Writes (every one in the long form) and
// the first and last write of every file named in Files (one a write).
std::vector<int32_t> KillPoints(const std::vector<std::string>& Files, int32_t Writes) {
  std::vector<int32_t> spread = SamplePoints(Writes, kEnds, kMiddle);
  std::set<int32_t> points(spread.begin(), spread.end());
  std::map<std::string, std::pair<int32_t, int32_t>> span;
  for (size_t i = 0; i < Files.size(); ++i) {
    const auto at = static_cast<int32_t>(i + 1);
    auto [it, fresh] = span.try_emplace(Files[i], at, at);
    if (!fresh) it->second.second = at;
  }
  for (const auto& [file, firstLast] : span) {
    if (file.empty()) continue;
    points.insert(firstLast.first);
    points.insert(firstLast.second);
  }
  return {points.begin(), points.end()};
}

class FullTextBuildKillTest : public ::testing::TestWithParam<bool> {
 protected:
  bool SingleFile() const { return GetParam(); }
  String Db() const { return Folder.Dir + u"db/" + (SingleFile() ? u"shop.qvld" : u"shop"); }
  String Spare(const String& Name) const { return Folder.Dir + u"spare/" + Name; }
  std::filesystem::path Files() const { return StringToUtf8(Folder.Dir + u"db"); }
  std::filesystem::path Saved() const { return StringToUtf8(Folder.Dir + u"spare/db"); }
  void Restore() {
    std::filesystem::remove_all(Files());
    std::filesystem::copy(Saved(), Files(), std::filesystem::copy_options::recursive);
  }
  // A fresh process's view of the files as they are.
  TSeen Look() {
    const String seenFile = Spare(u"seen.txt");
    std::filesystem::remove(StringToUtf8(seenFile));
    const String db = Db();
    const int code = RunChildWithin(kChildSeconds, [&] { return LookFresh(db, seenFile); });
    TSeen seen = Load(seenFile);
    if (code != 0) seen.Problems.push_back("the fresh process ends with " + std::to_string(code));
    return seen;
  }
  void Expect(const TSeen& Seen, bool Answered, const std::string& Where) {
    EXPECT_EQ(Seen.Problems, std::vector<std::string>{}) << Where;
    const std::vector<std::string> whole{StringToUtf8(kWhole)}, absent{StringToUtf8(kAbsent)};
    if (Answered) {
      EXPECT_EQ(Seen.Image, whole) << Where << ": the build answered";
    } else {
      EXPECT_TRUE(Seen.Image == whole || Seen.Image == absent) << Where << ":" << Lines(Seen.Image);
    }
  }

  void SetUp() override {
    std::filesystem::create_directories(Files());
    std::filesystem::create_directories(StringToUtf8(Folder.Dir + u"spare"));
    const String db = Db();
    const bool singleFile = SingleFile();
    ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return CreateDatabase(db, singleFile); }), 0);
    std::filesystem::copy(Files(), Saved(), std::filesystem::copy_options::recursive);
  }

  TFolder Folder;
};

TEST_P(FullTextBuildKillTest, AKillAtAnyWriteLeavesNoIndexOrTheWholeOne) {
  const String db = Db(), writesFile = Spare(u"writes.txt");
  const bool singleFile = SingleFile();
  ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return RunVictim(db, singleFile, 0, writesFile); }), 0);
  std::vector<std::string> files;
  std::ifstream in(StringToUtf8(writesFile));
  for (std::string line; std::getline(in, line);) files.push_back(line);
  const auto writes = static_cast<int32_t>(files.size());
  if (!singleFile) {
    ASSERT_TRUE(std::count(files.begin(), files.end(), "Words.qvlt") > 0) << "the dictionary's data is written";
    ASSERT_TRUE(std::any_of(files.begin(), files.end(), [](const std::string& F) { return F.starts_with("Words!"); }))
        << "the dictionary's index is written";
  }
  ASSERT_GT(writes, 2);
  Expect(Look(), true, "unkilled");
  for (const int32_t at : KillPoints(files, writes)) {
    Restore();
    // A container's lock thread writes too: a run may end before the point.
    const int code = RunChildWithin(kChildSeconds, [&] { return RunVictim(db, singleFile, at, writesFile); });
    ASSERT_TRUE(code == kChildKilled || code == 0) << "killed at write " << at << " of " << writes << ": " << code;
    Expect(Look(), code == 0, "killed at write " + std::to_string(at) + " of " + std::to_string(writes));
  }
}

TEST_P(FullTextBuildKillTest, ACutAtAnySyncLeavesNoIndexOrTheWholeOne) {
  const String db = Db(), root = Folder.Dir + u"db/";
  const String snapshot = Spare(u"cut-snapshot"), opsFile = Spare(u"cut-ops");
  const bool singleFile = SingleFile();
  ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return RunRecorded(db, singleFile, root, snapshot, opsFile); }), 0);
  Expect(Look(), true, "uncut");
  const std::vector<test_support::TPowerCutOp> ops = test_support::LoadPowerCutOps(StringToUtf8(opsFile));
  const std::vector<size_t> cuts = CutPoints(ops);
  ASSERT_GT(cuts.size(), 1u) << "secure flush syncs";
  for (const size_t cut : SampledCuts(cuts, kEnds, kMiddle + 4)) {
    for (const test_support::TPowerCutChoice& choice : CutChoices(cut)) {
      test_support::TPowerCutState::Build(StringToUtf8(snapshot), ops, cut, choice, Files());
      Expect(Look(), cut == ops.size(),
             "cut before change " + std::to_string(cut) + " of " + std::to_string(ops.size()) + " (" + choice.Name() +
                 ")");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FullTextBuildKillTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return std::string(Info.param ? "SingleFile" : "Folder");
                         });

}  // namespace fulltext_build_kill
}  // namespace
}  // namespace engine::table_test
