// Full-text indexing against SQLite FTS5: 100,000 generated documents of
// about 50 words (a Zipf-like draw from 20,000 words) are indexed, then
// 1,000 queries run (500 two-word AND queries, 500 prefix queries), each
// counting its hits. Ours builds its index file and dictionary table through
// the keyword buffer, merged whenever it holds more than 10,000 words, and
// answers in the bit form; SQLite runs with synchronous=OFF in one
// transaction into a contentless FTS5 table (the index only, as ours keeps
// no document text). Neither syncs; both work on files in the same folder
// with the same page-cache budget.
#include <sqlite3.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/fs/mkFileSystem.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/tables/fulltext/QvlFTDictionary.h"
#include "engine/tables/fulltext/QvlFTIndex.h"
#include "engine/tables/relation/QvlFulltextResult.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using engine::String;
using TClock = std::chrono::steady_clock;

constexpr int32_t kDocs = 100000;
constexpr int32_t kWordsPerDoc = 50;
constexpr int32_t kVocabulary = 20000;
constexpr int32_t kQueries = 1000;
// Both get the same page cache, large enough for either index.
constexpr int32_t kCacheKb = 262144;

// Elapsed time by a steady clock, so waiting for files counts, unlike with processor time.
double Since(TClock::time_point From) { return std::chrono::duration<double>(TClock::now() - From).count(); }

// Input shared by both engines. Document d is stored under the id d + 1 on both sides, and the
// queries run in the same order.
struct TCorpus {
  std::vector<std::string> Words;
  std::vector<std::string> Docs;
  std::vector<std::string> Queries;
};

// The fixed seed makes the corpus repeatable with the same standard library. All draws come from
// one generator, so an added or removed draw changes everything generated after it.
TCorpus MakeCorpus() {
  TCorpus c;
  std::mt19937 rng(20261213u);
  std::uniform_int_distribution<int> letter(0, 25);
  std::uniform_int_distribution<int> length(3, 10);
  // Words have 3 to 10 letters. Duplicates are not filtered out, so the number of distinct words
  // can be below kVocabulary.
  for (int32_t i = 0; i < kVocabulary; ++i) {
    std::string w;
    const int n = length(rng);
    for (int k = 0; k < n; ++k) w.push_back(static_cast<char>('a' + letter(rng)));
    c.Words.push_back(w);
  }
  // Zipf-like ranks: weight 1 / (rank + 10).
  std::vector<double> weights(kVocabulary);
  // A word's index is its rank: word 0 weighs 0.1 and word 90 weighs 0.01, so the first is drawn
  // ten times as often.
  for (int32_t i = 0; i < kVocabulary; ++i) weights[static_cast<size_t>(i)] = 1.0 / (i + 10);
  std::discrete_distribution<int32_t> pick(weights.begin(), weights.end());
  std::uniform_int_distribution<int> docLength(40, 60);
  c.Docs.reserve(kDocs);
  for (int32_t d = 0; d < kDocs; ++d) {
    std::string text;
    const int n = docLength(rng);
    for (int k = 0; k < n; ++k) {
      if (k) text.push_back(' ');
      text += c.Words[static_cast<size_t>(pick(rng))];
    }
    c.Docs.push_back(std::move(text));
  }
  // Query words come from ranks 50 to 3000, which leaves out the most frequent words as well as
  // the long rare tail.
  std::uniform_int_distribution<int32_t> middle(50, 3000);
  for (int32_t q = 0; q < kQueries; ++q) {
    // Even numbers give two words separated by a space, which FTS5 reads as AND; odd numbers give
    // a prefix query.
    if (q % 2 == 0) {
      c.Queries.push_back(c.Words[static_cast<size_t>(middle(rng))] + " " + c.Words[static_cast<size_t>(middle(rng))]);
    } else {
      const std::string& w = c.Words[static_cast<size_t>(middle(rng))];
      // Every word has at least 3 letters, so the prefix is always three long: "abcde" becomes
      // "abc*".
      c.Queries.push_back(w.substr(0, 3) + "*");
    }
  }
  return c;
}

// Ok stays false unless a run gets to its end, so an early return reports failure by itself.
// Merges and MergeTime are filled only by RunOurs, and MergeTime is contained in Build.
struct TTimes {
  double Build = 0;
  double Query = 0;
  int64_t Hits = 0;
  int32_t Merges = 0;
  double MergeTime = 0;
  bool Ok = false;
};

// Set bits of a hit list, eight bytes at a time (SQLite counts inside its
// engine; a call per byte would charge our side for the counting).
int64_t CountBits(const engine::TQvlBitArray& Bits) {
  const auto* data = Bits.Data();
  const auto bytes = static_cast<size_t>(Bits.MaxBytes());
  int64_t count = 0;
  size_t i = 0;
  // Takes whole 8-byte words; the loop after it counts the rest. 12,501 bytes make 1,562 words and
  // 5 single bytes. The memcpy avoids any demand on the data's alignment.
  for (; i + 8 <= bytes; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, data + i, 8);
    count += std::popcount(word);
  }
  // std::popcount accepts unsigned types only, hence the cast.
  for (; i < bytes; ++i) count += std::popcount(static_cast<uint8_t>(data[i]));
  return count;
}

// Creates the dictionary table, opens it again with an index on its words, builds the full-text
// index over the documents and then runs the queries. Only the last two stages are timed. Any
// failed step returns with Ok still false.
TTimes RunOurs(const String& Dir, const TCorpus& Corpus) {
  TTimes times;
  engine::TQvlServices services(1);
  // Data and lock files get separate file system objects on the same folder; each is moved into
  // services, which then owns it.
  auto data = std::make_unique<engine::TmkOSFileSystem>();
  data->SetBaseDirectory(Dir);
  services.SetDataFileSystem(std::move(data));
  auto locks = std::make_unique<engine::TmkOSFileSystem>();
  locks->SetBaseDirectory(Dir);
  services.SetLockFileSystem(std::move(locks));
  services.SetStationId(1);
  // Paired with UnregisterClient at the end, which takes the same two arguments.
  engine::GetPageManager().RegisterClient(1, kCacheKb);
  {
    // This object only creates the file and closes it; the next block opens the table through a
    // new one.
    engine::TQvlBaseTable creator(services);
    creator.SetFileName(u"Words.qvlt");
    creator.SetLevel(6);
    creator.SetCapacity(kVocabulary);
    creator.AddColumn(u"Word", engine::kQvlTypeString, 40, 0, String(), String());
    creator.AddColumn(u"Id", engine::kQvlTypeRecordId, 1, 0, String(), String());
    if (creator.NewFile(services.DataFileSystem(), nullptr, nullptr, nullptr) < 0) return times;
    creator.Close();
  }
  {
    // Declared before index, so it is destroyed after the index that works with it.
    engine::TQvlBaseTable dictionary(services);
    dictionary.SetFileName(u"Words.qvlt");
    dictionary.SetRights(engine::kQvlRightsAccess);
    if (dictionary.Open(false) < 0 || dictionary.Setup(false) < 0) return times;
    // Created while the table is still empty and before the clock starts, so setting it up isn't
    // part of Build; keeping it current during the inserts is.
    if (dictionary.CreateUserIndex(u"ByWord", u"Word", false, kVocabulary, engine::TQvlProgressFunc()) < 0)
      return times;
    auto storage = std::make_unique<engine::TQvlClientStorage>(engine::GetPageManager(), services.DataFileSystem(),
                                                               1, nullptr);
    engine::TQvlFulltextIndex index(u"Body", std::move(storage), 6);
    index.SetFileName(u"Docs!Body.qvlf");
    index.SetColumns({1});
    index.SetDictionaryName(u"Words");
    index.SetDictionary(std::make_unique<engine::TQvlRelationDictionary>(dictionary));

    auto start = TClock::now();
    index.NewFile();
    // One write span covers all inserts and merges and ends only after the last ApplyScan, much as
    // the SQLite side uses a single transaction.
    if (dictionary.BeginWrite(true) < 0) return times;
    index.StartScan();
    double mergeTime = 0;
    int merges = 0;
    engine::TQvlBlobDataList values(1);
    // Matches the column given to SetColumns above. The one-element list is reused, and only its
    // text changes from document to document.
    values[0].FieldNo = 1;
    for (int32_t d = 0; d < kDocs; ++d) {
      values[0].AnsiData = Corpus.Docs[static_cast<size_t>(d)];
      index.InsertStrings(values, d + 1);
      // Checked after each whole document, so the buffer can pass the limit by the words of the
      // last one.
      if (index.GetCurrentWordCount() > engine::kQvlFulltextMergeWords) {
        auto t = TClock::now();
        index.ApplyScan(engine::TQvlProgressFunc2(), nullptr, 0, 0, 0);
        mergeTime += Since(t);
        ++merges;
      }
    }
    // Merges what is left in the buffer below the limit; without it the last documents would be
    // missing from the index. It counts towards Build but not towards merges or mergeTime.
    index.ApplyScan(engine::TQvlProgressFunc2(), nullptr, 0, 0, 0);
    dictionary.EndWrite();
    // Both flushes come before the clock is read, so writing out the pages is part of Build.
    index.Flush();
    dictionary.Flush(false);
    times.Build = Since(start);
    times.Merges = merges;
    times.MergeTime = mergeTime;

    start = TClock::now();
    // One result object serves all queries, so its hits are counted right after each Search.
    engine::TQvlFulltextResult result(kDocs);
    for (const std::string& q : Corpus.Queries) {
      index.Search(platform::rtl::AnsiToString(q), engine::kQvlAllColumns, result);
      times.Hits += CountBits(result.HitList());
    }
    times.Query = Since(start);
    times.Ok = true;
    // The index closes before the dictionary table it uses, and both are gone before the client is
    // unregistered.
    index.Close();
    dictionary.Close();
  }
  engine::GetPageManager().UnregisterClient(1, kCacheKb);
  return times;
}

// Follows the stages of RunOurs: the table is created and the insert prepared before the clock
// starts, then building and querying are timed separately.
TTimes RunSqlite(const std::string& Path, const TCorpus& Corpus) {
  TTimes times;
  sqlite3* db = nullptr;
  if (sqlite3_open(Path.c_str(), &db) != SQLITE_OK) return times;
  // A negative cache_size is a size in KiB, so -262144 gives the same budget as kCacheKb on our
  // side. The page size has to be set before the first table is created.
  if (sqlite3_exec(db, ("PRAGMA page_size=4096; PRAGMA synchronous=OFF; PRAGMA cache_size=-" + std::to_string(kCacheKb) +
                       "; PRAGMA journal_mode=DELETE"
                       // Contentless: like ours, it keeps the index only, not the texts.
                       "; CREATE VIRTUAL TABLE docs USING fts5(body, content='');")
                          .c_str(),
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::printf("SQLite: %s\n", sqlite3_errmsg(db));
    return times;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES(?, ?)", -1, &insert, nullptr);
  auto start = TClock::now();
  // Without this, each insert would be a transaction of its own. The COMMIT below lies within
  // Build.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int32_t d = 0; d < kDocs; ++d) {
    const std::string& text = Corpus.Docs[static_cast<size_t>(d)];
    sqlite3_bind_int(insert, 1, d + 1);
    // SQLITE_STATIC saves a copy: Corpus outlives the statement and isn't changed.
    sqlite3_bind_text(insert, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) return times;
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  times.Build = Since(start);
  sqlite3_finalize(insert);

  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM docs WHERE docs MATCH ?", -1, &query, nullptr);
  start = TClock::now();
  for (const std::string& q : Corpus.Queries) {
    sqlite3_bind_text(query, 1, q.c_str(), static_cast<int>(q.size()), SQLITE_STATIC);
    // count(*) yields one row even for no hits, so anything else is an error, such as a query FTS5
    // can't parse.
    if (sqlite3_step(query) != SQLITE_ROW) return times;
    times.Hits += sqlite3_column_int64(query, 0);
    sqlite3_reset(query);
  }
  times.Query = Since(start);
  sqlite3_finalize(query);
  times.Ok = true;
  sqlite3_close(db);
  return times;
}

}  // namespace

// Runs both engines one after the other on the same corpus. Returns 1 if a run failed or the hit
// counts differ, so that a fast but wrong result doesn't pass.
int main() {
  const TCorpus corpus = MakeCorpus();
  const String dir = platform::os::CreateUniqueTempDir(u"bench-fulltext");
  const TTimes ours = RunOurs(dir, corpus);
  const TTimes peer = RunSqlite(platform::rtl::StringToUtf8(dir) + "docs.db", corpus);
  // Comes before the check for failure, so the folder is removed in either case.
  platform::os::DeleteTree(dir);
  if (!ours.Ok || !peer.Ok) {
    std::printf("a run failed (ours %d, SQLite %d)\n", ours.Ok, peer.Ok);
    return 1;
  }
  std::printf("Like for like: SQLite FTS5 contentless (the index only, as ours), synchronous=OFF, one\n"
              "transaction; neither syncs; the same page-cache budget; hit counts compared (ours counted\n"
              "from the result's bit list a word at a time, as SQLite counts inside its engine)\n");
  std::printf("ours:   build %d documents %.3f s (%d merges of the keyword buffer, %.3f s), %d queries %.3f s, %lld hits\n",
              kDocs, ours.Build, ours.Merges, ours.MergeTime, kQueries, ours.Query, static_cast<long long>(ours.Hits));
  std::printf("SQLite: build %d documents %.3f s, %d queries %.3f s, %lld hits\n", kDocs, peer.Build, kQueries,
              peer.Query, static_cast<long long>(peer.Hits));
  if (ours.Hits != peer.Hits) std::printf("hit counts differ\n");
  // Build and query times are added before dividing: 3.0 + 0.5 s against 2.0 + 0.8 s gives 1.25.
  // The ratio is printed even if the hit counts differ.
  std::printf("ratio: %.2f\n", (ours.Build + ours.Query) / (peer.Build + peer.Query));
  return ours.Hits == peer.Hits ? 0 : 1;
}
