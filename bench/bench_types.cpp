// Record field decoding and encoding: 10M fields (5M nullable LongInt and 5M
// nullable VARCHAR(20) fields of level-6 records) through the field readers
// and writers, against SQLite decoding the same values from a table scan
// (sqlite3_column_int64 / sqlite3_column_text) in this process. Prints ns per
// field for each side and, last, the decoding ratio (ours / SQLite).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/types/QvlRecordFields.h"

namespace {

constexpr size_t kRecords = 1'000'000;
constexpr int kPasses = 5;  // 5 passes x 1M records x 2 fields = 10M fields
constexpr size_t kFields = kRecords * 2 * kPasses;
constexpr int16_t kLevel = 6;
// Record layout: nullable LongInt (null byte + 4), nullable VARCHAR(20)
// (null byte + length byte + 20).
constexpr int32_t kIntOffset = 0;
constexpr int32_t kIntSize = 5;
constexpr int32_t kTextOffset = 5;
constexpr int32_t kTextSize = 22;
// Both fields lie back to back without padding: 5 + 22 = 27, so record i starts at byte i * 27. A
// change to a field's size must be carried into the offsets after it and into this sum.
constexpr size_t kRecordSize = 27;

// One source row, which both sides encode from. Int and Text hold generated values even when their
// null flag is set, so a reader must test the flag first.
struct Row {
  bool IntNull;
  int32_t Int;
  bool TextNull;
  std::string Text;
};

// Built on the first call and unchanged afterwards, from a fixed seed, so each run works on the
// same data. The SQLite side binds pointers into these strings, which relies on the vector staying
// in place.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = [] {
    std::mt19937 rng(20261213);
    std::vector<Row> v(kRecords);
    for (Row& r : v) {
      r.IntNull = rng() % 10 == 0;
      r.Int = static_cast<int32_t>(rng());
      r.TextNull = rng() % 10 == 0;
      // Lengths run from 0 to 20, so the longest text just fills the VARCHAR(20) field and empty
      // texts occur too.
      const size_t len = rng() % 21;
      for (size_t i = 0; i < len; ++i) r.Text.push_back(static_cast<char>('a' + rng() % 26));
    }
    return v;
  }();
  return rows;
}

// One shared buffer of 27 MB, zero-filled until EncodeOnce writes it; decoding is meaningful only
// after that.
std::vector<uint8_t>& Records() {
  static std::vector<uint8_t> records(kRecords * kRecordSize);
  return records;
}

// --- Ours -------------------------------------------------------------------

void EncodeOnce() {
  const std::vector<Row>& rows = Rows();
  uint8_t* base = Records().data();
  for (size_t i = 0; i < kRecords; ++i) {
    uint8_t* rec = base + i * kRecordSize;
    const Row& r = rows[i];
    engine::WriteRecordInt32(rec, kIntOffset, kIntSize, true, kLevel, r.Int, r.IntNull);
    engine::WriteRecordAnsiString(rec, kTextOffset, kTextSize, true, kLevel, r.Text, r.TextNull);
  }
  // Makes the compiler treat the written records as observed, so that it can't drop the stores as
  // unused.
  benchmark::ClobberMemory();
}

// Folds each non-null field into a sum that can be compared with SQLite's. A text adds its length
// and first byte, so "abc" adds 3 + 97 = 100, which also forces a read of the text itself; an
// empty text adds 0.
int64_t DecodeOnce() {
  const uint8_t* base = Records().data();
  int64_t check = 0;
  for (size_t i = 0; i < kRecords; ++i) {
    const uint8_t* rec = base + i * kRecordSize;
    int32_t number = 0;
    if (engine::ReadRecordInt32(rec, kIntOffset, kIntSize, true, kLevel, number)) check += number;
    int32_t len = 0;
    const char* text = nullptr;
    if (engine::GetRecordAnsiStringPtr(rec, kTextOffset, kTextSize, true, kLevel, len, text))
      check += len + (len > 0 ? text[0] : 0);
  }
  return check;
}

// --- SQLite -----------------------------------------------------------------

struct Sqlite {
  sqlite3* Db = nullptr;
  sqlite3_stmt* Scan = nullptr;

  Sqlite() {
    if (sqlite3_open(":memory:", &Db) != SQLITE_OK) std::abort();
    sqlite3_exec(Db, "CREATE TABLE t(i INTEGER, s TEXT)", nullptr, nullptr, nullptr);
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
    for (const Row& r : Rows()) {
      // sqlite3_reset keeps old bindings, so a NULL has to be bound explicitly, or the previous
      // row's value would be inserted again.
      if (r.IntNull)
        sqlite3_bind_null(insert, 1);
      else
        sqlite3_bind_int64(insert, 1, r.Int);
      if (r.TextNull)
        sqlite3_bind_null(insert, 2);
      else
        sqlite3_bind_text(insert, 2, r.Text.data(), static_cast<int>(r.Text.size()),
                          SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(Db, "SELECT i, s FROM t", -1, &Scan, nullptr);
  }
  ~Sqlite() {
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // one open.
    sqlite3_finalize(Scan);
    sqlite3_close(Db);
  }

  // Must build the same sum as the free DecodeOnce, term by term, because main compares the two.
  // The sum doesn't depend on the order of the rows.
  int64_t DecodeOnce() {
    int64_t check = 0;
    while (sqlite3_step(Scan) == SQLITE_ROW) {
      if (sqlite3_column_type(Scan, 0) != SQLITE_NULL) check += sqlite3_column_int64(Scan, 0);
      const unsigned char* text = sqlite3_column_text(Scan, 1);
      if (text) {
        // Asked after sqlite3_column_text, so the count is that of the UTF-8 text just returned.
        const int len = sqlite3_column_bytes(Scan, 1);
        check += len + (len > 0 ? text[0] : 0);
      }
    }
    // Rewinds the scan, so that the next call starts at the first row again.
    sqlite3_reset(Scan);
    return check;
  }
};

Sqlite& GetSqlite() {
  static Sqlite sqlite;
  return sqlite;
}

// --- Runs -------------------------------------------------------------------

void BM_OursEncode(benchmark::State& state) {
  for (auto _ : state) EncodeOnce();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords * 2));
}

void BM_OursDecode(benchmark::State& state) {
  // Fills the records outside the timed loop, as this benchmark may be run without the encoding
  // one.
  EncodeOnce();
  for (auto _ : state) benchmark::DoNotOptimize(DecodeOnce());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords * 2));
}

void BM_SqliteDecode(benchmark::State& state) {
  // The first call creates and fills the database, which therefore stays out of the timed loop.
  Sqlite& sqlite = GetSqlite();
  for (auto _ : state) benchmark::DoNotOptimize(sqlite.DecodeOnce());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords * 2));
}

BENCHMARK(BM_OursEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteDecode)->Unit(benchmark::kMillisecond);

// Nanoseconds per field of kPasses passes over all records.
template <class Fn>
double NsPerField(Fn fn) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int p = 0; p < kPasses; ++p) fn();
  const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - t0;
  // Divides by the fields of all passes together: 50 ms in total is 5e7 ns / 1e7 fields = 5 ns per
  // field.
  return d.count() / static_cast<double>(kFields);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Building the database also generates the rows, so neither cost falls into the rounds below.
  Sqlite& sqlite = GetSqlite();
  EncodeOnce();
  // Equal sums are required before anything is timed here, so the ratio compares decoders that
  // agree on the values.
  if (DecodeOnce() != sqlite.DecodeOnce()) {
    std::printf("decoded values differ\n");
    return 1;
  }
  // Rounds interleave the sides so that load from other processes hits them
  // alike; each keeps its best round.
  constexpr int kRounds = 7;
  double encode = 1e9, decode = 1e9, peer = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    encode = std::min(encode, NsPerField(EncodeOnce));
    decode = std::min(decode, NsPerField([] { benchmark::DoNotOptimize(DecodeOnce()); }));
    peer = std::min(peer, NsPerField([&] { benchmark::DoNotOptimize(sqlite.DecodeOnce()); }));
  }
  std::printf("\n10M fields (5M LongInt, 5M VARCHAR(20), 10%% NULL; best of %d rounds):\n",
              kRounds);
  std::printf("  ours, encode (field writers)                   %6.2f ns/field\n", encode);
  std::printf("  ours, decode (field readers, text in place)     %6.2f ns/field\n", decode);
  std::printf("  SQLite, decode (table scan, column_int64/text)  %6.2f ns/field\n", peer);
  // Below 1 means that our decoding took less time per field; encoding has no part in it.
  std::printf("ratio: %.3f\n", decode / peer);
  return 0;
}
