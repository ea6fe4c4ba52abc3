// Index trees against SQLite: 1M random 24-byte keys inserted (and written
// out), then looked up in random order, in the page B-tree, the B+ tree and a
// SQLite WITHOUT ROWID table with the key as primary key (inserts in one
// transaction, lookups in another). Prints every figure and, last,
// "ratio: X" = B+ tree insert+lookup CPU time / SQLite's (goal: at most 1.0).
// Arguments: [rounds] [btree|bplus|sqlite] (one side alone, for profiling).
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/fs/mkFileSystem.h"
#include "engine/storage/index/QvlBPlusTree.h"
#include "engine/storage/index/QvlBTree.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using platform::rtl::String;

constexpr size_t kKeyCount = 1'000'000;
constexpr int kKeySize = 24;
constexpr int32_t kPageSize = 4096;
// Both sides get the same cache: enough to hold the whole tree.
constexpr int32_t kCacheKB = 256 * 1024;
int kRounds = 3;

using TKey = std::array<uint8_t, kKeySize>;

// Seconds of one phase: on the clock and of process CPU time (user and
// system, so the writes are in it). The machine may be busy with other work,
// so the ratio is taken from CPU time.
struct TSpan {
  double Wall = 0;
  double Cpu = 0;
};

struct TTimes {
  TSpan Insert;  // inserts and the write-out
  TSpan Lookup;
  double TotalCpu() const { return Insert.Cpu + Lookup.Cpu; }
  double TotalWall() const { return Insert.Wall + Lookup.Wall; }
};

double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TSpan Seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = CpuNow();
  run();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), CpuNow() - cpu};
}

bool KeyLess(const void* X, const void* Y, void*, engine::TVglOptions, void*) {
  return std::memcmp(X, Y, kKeySize) < 0;
}

// One tree in a new file of its own; inserts every key, flushes, then finds
// every key in the lookup order.
TTimes RunTree(bool bplus, const String& dir, const std::vector<TKey>& keys,
               const std::vector<uint32_t>& order) {
  engine::TmkOSFileSystem fs;
  fs.SetBaseDirectory(dir);
  engine::TQvlPageManager pm;
  pm.RegisterClient(1, kCacheKB);
  TTimes times;
  {
    engine::TQvlClientStorage storage(pm, &fs, 1, nullptr);
    storage.SetName(bplus ? u"bplus.qvli" : u"btree.qvli");
    storage.SetPageSize(kPageSize);
    storage.NewStorage();
    std::unique_ptr<engine::TQvlTreeBase> tree;
    if (bplus) {
      tree = std::make_unique<engine::TQvlBPlusTree>(storage, 6, 6, KeyLess);
    } else {
      auto btree = std::make_unique<engine::TQvlBTree>(storage, 6, 6, KeyLess);
      btree->SetItemSize(kKeySize);
      tree = std::move(btree);
    }
    tree->New(kPageSize, nullptr);
    times.Insert = Seconds([&] {
      for (const TKey& key : keys) tree->Insert(key.data(), kKeySize);
      tree->Flush();
    });
    size_t found = 0;
    TKey out{};
    times.Lookup = Seconds([&] {
      for (uint32_t i : order)
        if (tree->Find(keys[i].data(), out.data(), kKeySize) == 0 && out == keys[i]) ++found;
    });
    if (found != keys.size()) {
      std::fprintf(stderr, "%s found %zu of %zu keys\n", bplus ? "B+ tree" : "B-tree", found, keys.size());
      std::exit(1);
    }
    tree->Close();
  }
  platform::os::DeleteTree(dir);
  return times;
}

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "SQLite: %s: %s\n", sql, error ? error : "?");
    std::exit(1);
  }
}

TTimes RunSqlite(const String& dir, const std::vector<TKey>& keys, const std::vector<uint32_t>& order) {
  const std::string path = platform::rtl::StringToUtf8(dir) + "keys.sqlite";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  Exec(db, "PRAGMA page_size=4096; PRAGMA cache_size=-262144; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  Exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY) WITHOUT ROWID");
  TTimes times;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(k) VALUES(?)", -1, &insert, nullptr);
  times.Insert = Seconds([&] {
    Exec(db, "BEGIN");
    for (const TKey& key : keys) {
      sqlite3_bind_blob(insert, 1, key.data(), kKeySize, SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) {
        std::fprintf(stderr, "SQLite insert failed\n");
        std::exit(1);
      }
      sqlite3_reset(insert);
    }
    Exec(db, "COMMIT");
  });
  sqlite3_finalize(insert);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT k FROM t WHERE k=?", -1, &select, nullptr);
  size_t found = 0;
  times.Lookup = Seconds([&] {
    Exec(db, "BEGIN");
    for (uint32_t i : order) {
      sqlite3_bind_blob(select, 1, keys[i].data(), kKeySize, SQLITE_STATIC);
      if (sqlite3_step(select) == SQLITE_ROW && sqlite3_column_bytes(select, 0) == kKeySize &&
          std::memcmp(sqlite3_column_blob(select, 0), keys[i].data(), kKeySize) == 0)
        ++found;
      sqlite3_reset(select);
    }
    Exec(db, "COMMIT");
  });
  sqlite3_finalize(select);
  sqlite3_close(db);
  if (found != keys.size()) {
    std::fprintf(stderr, "SQLite found %zu of %zu keys\n", found, keys.size());
    std::exit(1);
  }
  platform::os::DeleteTree(dir);
  return times;
}

// The best insert and the best lookup time of a few rounds, each round in a
// fresh folder.
TTimes Best(const std::function<TTimes(const String&)>& run) {
  TTimes best;
  const auto keep = [](TSpan& b, const TSpan& t, bool first) {
    if (first || t.Cpu < b.Cpu) b.Cpu = t.Cpu;
    if (first || t.Wall < b.Wall) b.Wall = t.Wall;
  };
  for (int round = 0; round < kRounds; ++round) {
    const TTimes t = run(platform::os::CreateUniqueTempDir(u"bench_trees"));
    keep(best.Insert, t.Insert, round == 0);
    keep(best.Lookup, t.Lookup, round == 0);
  }
  return best;
}

void Print(const char* name, const TTimes& t) {
  std::printf("  %-8s insert %6.3f s cpu (%6.3f s wall, %7.0f/s)   lookup %6.3f s cpu (%6.3f s wall, %7.0f/s)\n",
              name, t.Insert.Cpu, t.Insert.Wall, kKeyCount / t.Insert.Cpu, t.Lookup.Cpu, t.Lookup.Wall,
              kKeyCount / t.Lookup.Cpu);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kRounds = std::max(1, std::atoi(argv[1]));
  std::mt19937_64 rng(20260611);
  std::vector<TKey> keys(kKeyCount);
  for (TKey& key : keys)
    for (size_t i = 0; i < kKeySize; i += 8) {
      const uint64_t r = rng();
      std::memcpy(key.data() + i, &r, 8);
    }
  std::vector<uint32_t> order(kKeyCount);
  for (uint32_t i = 0; i < kKeyCount; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);

  std::printf("%zu random %d-byte keys inserted, then looked up in random order (best of %d rounds)\n",
              kKeyCount, kKeySize, kRounds);
  std::printf("Page size %d bytes and a %d MB cache on both sides. Durability: no sync and no rollback\n"
              "journal on either side: the trees are flushed through the OS cache (Flush), SQLite runs\n"
              "with synchronous=OFF and journal_mode=OFF and commits; insert times include that write.\n",
              kPageSize, kCacheKB / 1024);
  // A second argument runs one side alone (btree, bplus, sqlite), for profiling.
  const std::string only = argc > 2 ? argv[2] : "";
  const auto wanted = [&](const char* name) { return only.empty() || only == name; };
  TTimes btree, bplus, sqlite;
  if (wanted("btree")) btree = Best([&](const String& dir) { return RunTree(false, dir, keys, order); });
  if (wanted("bplus")) bplus = Best([&](const String& dir) { return RunTree(true, dir, keys, order); });
  if (wanted("sqlite")) sqlite = Best([&](const String& dir) { return RunSqlite(dir, keys, order); });
  if (!only.empty()) {
    Print(only.c_str(), only == "btree" ? btree : only == "bplus" ? bplus : sqlite);
    return 0;
  }
  Print("B-tree", btree);
  Print("B+ tree", bplus);
  Print("SQLite", sqlite);
  std::printf("Insert+lookup, CPU time: B-tree %.3f s, B+ tree %.3f s, SQLite %.3f s\n", btree.TotalCpu(),
              bplus.TotalCpu(), sqlite.TotalCpu());
  std::printf("Insert+lookup, wall time: B-tree %.3f s, B+ tree %.3f s, SQLite %.3f s (B+ tree / SQLite %.2f)\n",
              btree.TotalWall(), bplus.TotalWall(), sqlite.TotalWall(), bplus.TotalWall() / sqlite.TotalWall());
  std::printf("B-tree / SQLite (CPU time): %.2f\n", btree.TotalCpu() / sqlite.TotalCpu());
  std::printf("ratio: %.2f\n", bplus.TotalCpu() / sqlite.TotalCpu());
  return 0;
}
