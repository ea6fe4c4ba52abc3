// String type speed on random German names, the string type's values
// referring to the name fields in place in record buffers (built-in
// collation), against SQLite's NOCASE collation of the same names:
//  - 1M compares in a loop (sqlite3_strnicmp in a loop);
//  - a sort of 65536 names, about 1M compares (SQLite: ORDER BY name COLLATE
//    NOCASE over a temp table; ours: std::sort through TQvlDataType::Compare).
// Prints both and, last, the ratio of the sort (ours / SQLite).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/types/QvlStringType.h"
#include "platform/rtl/String.h"

namespace {

using engine::String;
using engine::TQvlDataType;
using engine::TQvlDataValue;
using engine::TQvlStringType;

constexpr size_t kCompares = 1'000'000;
// A pool that stays in the cache, so that the compare code is measured
// rather than the memory system.
constexpr size_t kNames = 2'000;
constexpr int32_t kFieldLength = 60;
// Names sorted: about 1M compares.
constexpr size_t kSortNames = 65'536;

struct Corpus {
  std::vector<std::string> utf8;
  std::vector<std::string> ansi;  // Windows-1252
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
};

Corpus MakeCorpus(size_t Count, uint32_t Seed) {
  static const char* const kLast[] = {
      "Müller",  "Schmidt", "Schneider", "Fischer", "Weber",   "Meyer",      "Wagner",
      "Becker",  "Schulz",  "Hoffmann",  "Schäfer", "Koch",    "Bauer",      "Richter",
      "Klein",   "Wolf",    "Schröder",  "Neumann", "Schwarz", "Zimmermann", "Braun",
      "Krüger",  "Hofmann", "Hartmann",  "Lange",   "Schmitt", "Werner",     "Schmitz",
      "Krause",  "Meier",   "Lehmann",   "Köhler",  "Weiß",    "Jäger",      "Böhm",
      "Strauß",  "Groß",    "Fuß",       "Jürgens", "Öztürk",  "Dürr",       "Heß"};
  static const char* const kFirst[] = {
      "Jürgen", "Jörg",   "Günter", "Björn",   "Sören",  "Käthe",   "Hans",  "Peter",
      "Anna",   "Sabine", "Ursula", "Michael", "Thomas", "Andreas", "Maria", "Claudia",
      "Stefan", "Frank",  "Renée",  "José",    "Zoë",    "Marta",   "Lukas", "Lea"};
  std::mt19937 rng(Seed);
  Corpus c;
  for (size_t i = 0; i < Count; ++i) {
    std::string name = kLast[rng() % std::size(kLast)];
    if (rng() % 3 == 0) name += std::string("-") + kLast[rng() % std::size(kLast)];
    name += ", ";
    name += kFirst[rng() % std::size(kFirst)];
    if (rng() % 2 == 0) name += " " + std::string(1, static_cast<char>('A' + rng() % 26)) + ".";
    c.utf8.push_back(name);
    c.ansi.push_back(platform::rtl::StringToAnsi(platform::rtl::Utf8ToString(name), 1252));
  }
  for (size_t i = 0; i < kCompares; ++i)
    c.pairs.emplace_back(static_cast<uint32_t>(rng() % Count),
                         static_cast<uint32_t>(rng() % Count));
  return c;
}

// The names as fields of a nullable VARCHAR(60) column in level-6 records,
// and one value per record that refers to its field in place.
struct Records {
  const TQvlDataType* Type = nullptr;
  size_t RecordSize = 0;
  std::vector<uint8_t> Buffer;
  std::vector<TQvlDataValue> Values;
};

Records MakeRecords(const Corpus& c) {
  Records r;
  r.Type = TQvlStringType::Obtain(engine::kQvlTypeString, true, kFieldLength, u"", 6);
  const size_t recordSize = static_cast<size_t>(r.Type->DataSize()) + 8;
  r.RecordSize = recordSize;
  r.Buffer.assign(recordSize * c.ansi.size(), 0);
  r.Values.resize(c.ansi.size());
  for (size_t i = 0; i < c.ansi.size(); ++i) {
    // The field sits 8 bytes into its record, after other columns.
    r.Type->SetReference(r.Values[i], r.Buffer.data() + i * recordSize + 8);
    r.Type->SetAnsiString(r.Values[i], c.ansi[i]);
  }
  return r;
}

// 1M compares, in seconds; Sum keeps the work observable.
template <class TCompare>
double Seconds(const Corpus& c, TCompare&& Compare, int64_t& Sum) {
  const auto t0 = std::chrono::steady_clock::now();
  int64_t sum = 0;
  for (const auto& [a, b] : c.pairs) sum += Compare(a, b);
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  Sum += sum;
  return d.count();
}

// SQLite: ORDER BY name COLLATE NOCASE over a temp table of the names, all
// rows stepped through; seconds.
double SqliteSortSeconds(sqlite3* Db) {
  sqlite3_stmt* stmt = nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  sqlite3_prepare_v2(Db, "SELECT name FROM names ORDER BY name COLLATE NOCASE", -1, &stmt,
                     nullptr);
  size_t rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
  sqlite3_finalize(stmt);
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  if (rows != kSortNames) std::fprintf(stderr, "SQLite sorted %zu rows\n", rows);
  return d.count();
}

sqlite3* OpenSqliteNames(const Corpus& c) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TEMP TABLE names(name TEXT)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO names VALUES (?)", -1, &insert, nullptr);
  for (const std::string& name : c.utf8) {
    sqlite3_bind_text(insert, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

// Ours: the record numbers sorted by the names through the string type, as
// a sorter over record buffers does it (two values pointed at the two
// records' name fields for each compare); seconds. Compares counts the
// compares made.
double OurSortSeconds(const Records& R, std::vector<uint32_t>& Order, size_t& Compares) {
  for (uint32_t i = 0; i < Order.size(); ++i) Order[i] = i;
  size_t compares = 0;
  TQvlDataValue a;
  TQvlDataValue b;
  uint8_t* base = const_cast<uint8_t*>(R.Buffer.data()) + 8;
  const auto t0 = std::chrono::steady_clock::now();
  std::sort(Order.begin(), Order.end(), [&](uint32_t x, uint32_t y) {
    ++compares;
    R.Type->SetReference(a, base + x * R.RecordSize);
    R.Type->SetReference(b, base + y * R.RecordSize);
    return TQvlDataType::Compare(a, b, R.Type, R.Type, {}) == engine::kQvlCompareLess;
  });
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  Compares = compares;
  return d.count();
}

}  // namespace

int main() {
  const Corpus corpus = MakeCorpus(kNames, 20261213);
  const Records records = MakeRecords(corpus);

  const auto ours = [&](uint32_t a, uint32_t b) {
    return TQvlDataType::Compare(records.Values[a], records.Values[b], records.Type,
                                 records.Type, {});
  };
  const auto sqlite = [&](uint32_t a, uint32_t b) {
    const std::string& x = corpus.utf8[a];
    const std::string& y = corpus.utf8[b];
    return sqlite3_strnicmp(x.c_str(), y.c_str(), static_cast<int>(std::max(x.size(), y.size())));
  };

  int64_t sum = 0;
  // Rounds interleave the two so that load from other processes hits them
  // alike; each keeps its best round.
  constexpr int kRounds = 15;
  double best = 1e9;
  double peer = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    peer = std::min(peer, Seconds(corpus, sqlite, sum));
    best = std::min(best, Seconds(corpus, ours, sum));
  }
  std::printf("1M compares of random German names in a loop (best of %d rounds, checksum %lld):\n",
              kRounds, static_cast<long long>(sum));
  std::printf("  SQLite NOCASE, sqlite3_strnicmp       %8.1f ms\n", peer * 1e3);
  std::printf("  string type, built-in collation       %8.1f ms  loop ratio %.2f\n", best * 1e3,
              best / peer);

  // The sort.
  const Corpus sortCorpus = MakeCorpus(kSortNames, 4711);
  const Records sortRecords = MakeRecords(sortCorpus);
  sqlite3* db = OpenSqliteNames(sortCorpus);
  std::vector<uint32_t> order(kSortNames);
  size_t compares = 0;
  double sqliteSort = 1e9;
  double ourSort = 1e9;
  constexpr int kSortRounds = 7;
  for (int r = 0; r < kSortRounds; ++r) {
    sqliteSort = std::min(sqliteSort, SqliteSortSeconds(db));
    ourSort = std::min(ourSort, OurSortSeconds(sortRecords, order, compares));
  }
  sqlite3_close(db);
  for (size_t i = 1; i < order.size(); ++i)
    if (TQvlDataType::Compare(sortRecords.Values[order[i - 1]], sortRecords.Values[order[i]],
                              sortRecords.Type, sortRecords.Type, {}) == engine::kQvlCompareGreater) {
      std::fprintf(stderr, "not sorted at %zu\n", i);
      return 1;
    }
  std::printf("Sort of %zu random German names, %zu compares of ours (best of %d rounds):\n",
              kSortNames, compares, kSortRounds);
  std::printf("  SQLite ORDER BY name COLLATE NOCASE   %8.1f ms\n", sqliteSort * 1e3);
  std::printf("  std::sort through the string type     %8.1f ms\n", ourSort * 1e3);
  std::printf("ratio: %.2f\n", ourSort / sqliteSort);
  return 0;
}
