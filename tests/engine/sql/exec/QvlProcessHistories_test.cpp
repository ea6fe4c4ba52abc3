// Processes side by side see only states that existed. A seeded generator
// runs two to four real processes on one table with a memo, a blob, a
// secondary and a full-text index, in both database kinds: writers (in
// transactions, some rolled back; outside transactions, one statement at a
// time; definition changes) and readers (SQL selects of every row, of one
// row and by a full-text condition; index walks with a cursor, made anew or
// kept open). Each row's state carries its version in every column, memo and
// blob included, so that a mix of versions shows. The writers log in shared
// memory when each of their changes began and ended and whether it was
// committed; every answer a reader gets is checked against the states that
// log says existed while the reader read, and at the end the table holds
// the last committed state and its check is clean. Processes wait for what
// the others reached (a shared counter of changes), never for time.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/sql/exec/QvlStatement.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace engine {
namespace {
namespace histories {

using platform::rtl::IntToStr;
using platform::rtl::StringToUtf8;

// ---------------------------------------------------------------- settings

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool LongRun() { return std::getenv("QVL_LONG_TESTS") != nullptr; }

// Cases of the sweep and how long the writers of one case write.
int32_t CaseCount() {
  if (const char* text = std::getenv("QVL_HISTORY_CASES")) return std::max(1, std::atoi(text));
  return LongRun() ? 24 : kSanitized ? 2 : 4;
}
std::chrono::milliseconds WriteTime() {
  if (const char* text = std::getenv("QVL_HISTORY_MS")) return std::chrono::milliseconds(std::max(1, std::atoi(text)));
  return std::chrono::milliseconds(LongRun() ? 6000 : kSanitized ? 600 : 700);
}
uint32_t SweepSeed() {
  const char* text = std::getenv("QVL_HISTORY_SEED");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 2311u;
}

// ---------------------------------------------------------------- rows

constexpr int32_t kMaxProcesses = 4;
constexpr int32_t kKeysPerWriter = 10;
constexpr int32_t kMaxChanges = 6000;

// The state of row K after the change G of its writer (0: as made): every
// column names both, the memo holds "alpha" exactly when (K + G) mod 3 is 0.
int32_t ValueOf(int32_t K, int32_t G) { return K * 100000 + G; }
std::string TextOf(int32_t K, int32_t G) { return "s" + std::to_string(K) + "_" + std::to_string(G); }
std::string MemoOf(int32_t K, int32_t G) {
  std::string memo = "m" + std::to_string(K) + "_" + std::to_string(G);
  const int32_t words = 12 + (K * 7 + G) % 40;
  for (int32_t i = 0; i < words; ++i) memo += " x" + std::to_string(K) + "_" + std::to_string(G) + "_" + std::to_string(i);
  if ((K + G) % 3 == 0) memo += " alpha";
  return memo;
}
std::string BlobOf(int32_t K, int32_t G) {
  std::string blob;
  const int32_t parts = 4 + (K + G * 3) % 30;
  for (int32_t i = 0; i < parts; ++i) blob += "b" + std::to_string(K) + "_" + std::to_string(G) + ";";
  return blob;
}
bool HoldsAlpha(int32_t K, int32_t G) { return (K + G) % 3 == 0; }

// ---------------------------------------------------------------- roles

enum class TRole : uint8_t { InTransactions, OutsideTransactions, Definitions, Selects, Walks, KeptWalks };
bool IsWriter(TRole Role) { return Role == TRole::InTransactions || Role == TRole::OutsideTransactions; }
const char* RoleName(TRole Role) {
  switch (Role) {
    case TRole::InTransactions: return "writer in transactions";
    case TRole::OutsideTransactions: return "writer outside transactions";
    case TRole::Definitions: return "definition changes";
    case TRole::Selects: return "SQL reader";
    case TRole::Walks: return "index walks";
    case TRole::KeptWalks: return "kept cursor";
  }
  return "?";
}

// ---------------------------------------------------------------- the shared log

// One change of a writer: the change counter's value before it began and
// after it ended (0 while running), and whether it was committed (1) or
// rolled back (2).
struct TChangeLog {
  std::atomic<int64_t> Began;
  std::atomic<int64_t> Ended;
  std::atomic<int32_t> Outcome;
};

struct THistory {
  // Moves at every change's begin and end.
  std::atomic<int64_t> Counter;
  std::atomic<int32_t> WritersDone;
  // Readers that have not given an answer yet: the writers write on until
  // each has.
  std::atomic<int32_t> ReadersWaiting;
  // Per writer (by writer number): its last change number logged.
  std::atomic<int32_t> Last[kMaxProcesses];
  TChangeLog Log[kMaxProcesses][kMaxChanges];
  // Per process: answers checked, and the first finding.
  std::atomic<int32_t> Answers[kMaxProcesses];
  std::atomic<int32_t> Findings[kMaxProcesses];
  char First[kMaxProcesses][512];
};

// Shared memory for a T, kept across fork.
template <class T>
class TShared {
 public:
  TShared() {
    void* memory = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) Data = new (memory) T{};
  }
  ~TShared() {
    if (Data != nullptr) munmap(Data, sizeof(T));
  }
  TShared(const TShared&) = delete;
  TShared& operator=(const TShared&) = delete;
  T* Data = nullptr;
};

// ---------------------------------------------------------------- what a writer does

// The keys of writer W of Writers (from 1): W + 1, W + 1 + Writers, ...
int32_t KeyOf(int32_t W, int32_t Writers, int32_t I) { return 1 + W + Writers * I; }
int32_t OwnerOf(int32_t K, int32_t Writers) { return (K - 1) % Writers; }

using TRowStates = std::map<int32_t, int32_t>;  // key -> version

// What change G of writer W does to its rows from State: insert a row not
// there, update or delete one there; in a transaction up to three rows,
// outside one a single row. The same for the writer and for the readers
// that replay its log.
struct TOp {
  enum { Insert, Update, Delete } Kind;
  int32_t Key;
};
std::vector<TOp> PlanOf(uint32_t Seed, int32_t W, int32_t Writers, int32_t G, bool InTransaction,
                        const TRowStates& State) {
  std::mt19937 rng(Seed * 7919u + static_cast<uint32_t>(W) * 104729u + static_cast<uint32_t>(G));
  const int32_t count = InTransaction ? 1 + static_cast<int32_t>(rng() % 3) : 1;
  std::vector<TOp> ops;
  std::set<int32_t> taken;
  for (int32_t n = 0; n < count; ++n) {
    const int32_t key = KeyOf(W, Writers, static_cast<int32_t>(rng() % kKeysPerWriter));
    if (!taken.insert(key).second) continue;
    if (State.count(key) == 0) {
      ops.push_back({TOp::Insert, key});
    } else {
      ops.push_back({rng() % 4 == 0 ? TOp::Delete : TOp::Update, key});
    }
  }
  return ops;
}

void Apply(TRowStates& State, const std::vector<TOp>& Ops, int32_t G) {
  for (const TOp& op : Ops) {
    if (op.Kind == TOp::Delete) {
      State.erase(op.Key);
    } else {
      State[op.Key] = G;
    }
  }
}

// The rows every writer starts with: every other key, as made.
TRowStates InitialRows(int32_t W, int32_t Writers) {
  TRowStates rows;
  for (int32_t i = 0; i < kKeysPerWriter; i += 2) rows[KeyOf(W, Writers, i)] = 0;
  return rows;
}

String Quoted(const std::string& Text) { return u"'" + platform::rtl::Utf8ToString(Text) + u"'"; }

String StatementOf(const TOp& Op, int32_t G) {
  const String k = IntToStr(Op.Key);
  switch (Op.Kind) {
    case TOp::Insert:
      return u"INSERT INTO w (k, v, s, m, b) VALUES (" + k + u", " + IntToStr(ValueOf(Op.Key, G)) + u", " +
             Quoted(TextOf(Op.Key, G)) + u", " + Quoted(MemoOf(Op.Key, G)) + u", " + Quoted(BlobOf(Op.Key, G)) + u")";
    case TOp::Update:
      return u"UPDATE w SET v = " + IntToStr(ValueOf(Op.Key, G)) + u", s = " + Quoted(TextOf(Op.Key, G)) +
             u", m = " + Quoted(MemoOf(Op.Key, G)) + u", b = " + Quoted(BlobOf(Op.Key, G)) + u" WHERE k = " + k;
    case TOp::Delete:
      return u"DELETE FROM w WHERE k = " + k;
  }
  return String();
}

int32_t RunSql(catalog_test::TLocal& S, const String& Text) {
  TQvlStatement statement(&S.Catalog());
  if (const int16_t rc = statement.SetText(Text); rc < 0) return rc;
  if (const int16_t rc = statement.Prepare(); rc < 0) return rc;
  return statement.Execute();
}

// ---------------------------------------------------------------- a run

struct TRun {
  String Db;
  bool SingleFile = false;
  uint32_t Seed = 0;
  std::vector<TRole> Roles;
  THistory* History = nullptr;
  // Writer number of each process (-1: not a writer).
  std::vector<int32_t> WriterNo;
  int32_t Writers = 0;
  std::chrono::milliseconds WriteTime{0};
};

void Note(const TRun& Run, int32_t P, const std::string& Finding) {
  THistory& h = *Run.History;
  if (h.Findings[P].fetch_add(1) == 0) {
    std::snprintf(h.First[P], sizeof(h.First[P]), "%s", Finding.c_str());
  }
}

int Writer(const TRun& Run, int32_t P) {
  THistory& h = *Run.History;
  const int32_t w = Run.WriterNo[static_cast<size_t>(P)];
  const bool inTransactions = Run.Roles[static_cast<size_t>(P)] == TRole::InTransactions;
  TQvlEngineScope engine;
  TQvlSqlScope sql;
  catalog_test::TLocal s;
  if (s.Open(Run.Db) != 0) return 10;
  TRowStates rows = InitialRows(w, Run.Writers);
  std::mt19937 choice(Run.Seed * 31u + static_cast<uint32_t>(w));
  const auto end = std::chrono::steady_clock::now() + Run.WriteTime;
  int code = 0;
  const auto giveUp = end + std::chrono::seconds(30);
  for (int32_t g = 1; g < kMaxChanges; ++g) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= giveUp || (now >= end && h.ReadersWaiting.load() == 0)) break;
    const std::vector<TOp> ops = PlanOf(Run.Seed, w, Run.Writers, g, inTransactions, rows);
    TChangeLog& log = h.Log[w][g];
    log.Began.store(h.Counter.fetch_add(1) + 1);
    h.Last[w].store(g);
    bool commit = true;
    if (inTransactions && s.Catalog().BeginTransaction() != 0) {
      code = 11;
    }
    for (const TOp& op : ops) {
      if (code != 0) break;
      if (RunSql(s, StatementOf(op, g)) != 1) {
        std::fprintf(stderr, "writer %d change %d: %s\n", w, g, s.LastError().c_str());
        code = 12;
      }
    }
    if (inTransactions) {
      commit = code == 0 && choice() % 5 != 0;
      if (s.Catalog().EndTransaction(commit) != 0 && code == 0) code = 13;
    }
    log.Outcome.store(commit && code == 0 ? 1 : 2);
    log.Ended.store(h.Counter.fetch_add(1) + 1);
    if (code != 0) break;
    if (commit) Apply(rows, ops, g);
  }
  h.WritersDone.fetch_add(1);
  return code;
}

// Changes of the table's definition while the others read and write:
// indexes and a full-text index made and dropped again, each once every
// writer made a change since the one before. A change refused while
// another session holds the table is no finding.
int DefinitionChanger(const TRun& Run, int32_t P) {
  THistory& h = *Run.History;
  TQvlEngineScope engine;
  TQvlSqlScope sql;
  catalog_test::TLocal s;
  if (s.Open(Run.Db) != 0) return 10;
  const String steps[] = {u"CREATE INDEX ByV ON w (v)", u"CREATE FULLTEXTINDEX F2 ON w (s, m) DICTIONARY D",
                          u"DROP INDEX w.ByV", u"DROP FULLTEXTINDEX w.F2"};
  int32_t done = 0;
  const auto writersMoved = [&h, &Run](const std::vector<int32_t>& Since) {
    for (int32_t w = 0; w < Run.Writers; ++w)
      if (h.Last[w].load() <= Since[static_cast<size_t>(w)]) return false;
    return true;
  };
  std::vector<int32_t> since(static_cast<size_t>(Run.Writers));
  for (size_t i = 0; h.WritersDone.load() < Run.Writers; ++i) {
    if (RunSql(s, steps[i % std::size(steps)]) >= 0) ++done;
    h.Answers[P].fetch_add(1);
    for (int32_t w = 0; w < Run.Writers; ++w) since[static_cast<size_t>(w)] = h.Last[w].load();
    while (h.WritersDone.load() < Run.Writers && !writersMoved(since)) sched_yield();
  }
  (void)done;
  return 0;
}

// ---------------------------------------------------------------- what a reader checks

// Row states a writer's log says existed, by replaying its committed
// changes: the state after each of them.
class TReplay {
 public:
  TReplay(const TRun& Run, int32_t W, bool InTransactions)
      : FRun(Run), FW(W), FInTransactions(InTransactions) {
    FStates.push_back({0, InitialRows(W, Run.Writers), false});
  }
  // Brings the replay up to the changes logged as ended.
  void Follow() {
    THistory& h = *FRun.History;
    while (FNext <= h.Last[FW].load()) {
      const TChangeLog& log = h.Log[FW][FNext];
      const int32_t outcome = log.Outcome.load();
      if (outcome == 0 || log.Ended.load() == 0) break;
      if (outcome == 1) {
        TRowStates rows = FStates.back().Rows;
        const std::vector<TOp> ops = PlanOf(FRun.Seed, FW, FRun.Writers, FNext, FInTransactions, rows);
        const bool deletes =
            std::any_of(ops.begin(), ops.end(), [](const TOp& Op) { return Op.Kind == TOp::Delete; });
        Apply(rows, ops, FNext);
        FStates.push_back({FNext, std::move(rows), deletes});
      }
      ++FNext;
    }
  }
  // The committed states that may have been the table's while the reader
  // read between counter values From and To: one whose change began by To
  // (a count is logged once the counter reached it) and whose successor had
  // not ended by From.
  std::vector<const TRowStates*> Candidates(int64_t From, int64_t To) const {
    const THistory& h = *FRun.History;
    std::vector<const TRowStates*> found;
    for (size_t i = 0; i < FStates.size(); ++i) {
      const int32_t g = FStates[i].G;
      if (g > 0 && h.Log[FW][g].Began.load() > To) break;
      if (i + 1 < FStates.size() && h.Log[FW][FStates[i + 1].G].Ended.load() <= From) continue;
      found.push_back(&FStates[i].Rows);
    }
    return found;
  }
  // Whether a committed change that deleted a row began by To and ended
  // after From.
  bool DeletedBetween(int64_t From, int64_t To) const {
    const THistory& h = *FRun.History;
    for (const TState& state : FStates) {
      if (state.G == 0 || !state.Deletes) continue;
      const TChangeLog& log = h.Log[FW][state.G];
      if (log.Began.load() <= To && log.Ended.load() > From) return true;
    }
    return false;
  }
  // Waits until every change that began by To has ended.
  void AwaitChangesBefore(int64_t To) {
    const THistory& h = *FRun.History;
    for (;;) {
      Follow();
      const int32_t last = h.Last[FW].load();
      if (FNext > last) return;
      const TChangeLog& log = h.Log[FW][FNext];
      if (log.Began.load() > To) return;
      sched_yield();
    }
  }

 private:
  struct TState {
    int32_t G;
    TRowStates Rows;
    bool Deletes = false;
  };
  const TRun& FRun;
  int32_t FW;
  bool FInTransactions;
  std::vector<TState> FStates;
  int32_t FNext = 1;
};

// A row as a reader saw it: its key and version, from every column.
struct TSeenRow {
  int32_t Key = 0;
  int32_t Version = -1;
};

int32_t VersionAfter(const std::string& Text, const std::string& Prefix, int32_t K) {
  const std::string head = Prefix + std::to_string(K) + "_";
  if (Text.compare(0, head.size(), head) != 0) return -1;
  return std::atoi(Text.c_str() + head.size());
}

// The version every given column of row K shows, or a finding.
std::optional<TSeenRow> ReadRow(const std::vector<std::string>& Columns, std::string& Finding) {
  TSeenRow row;
  row.Key = std::atoi(Columns[0].c_str());
  const int32_t k = row.Key;
  std::vector<int32_t> versions;
  if (Columns.size() > 1) {
    const int64_t v = std::atoll(Columns[1].c_str());
    versions.push_back(v / 100000 == k ? static_cast<int32_t>(v % 100000) : -1);
  }
  if (Columns.size() > 2) versions.push_back(VersionAfter(Columns[2], "s", k));
  if (Columns.size() > 3) {
    const int32_t g = VersionAfter(Columns[3], "m", k);
    versions.push_back(g >= 0 && Columns[3] == MemoOf(k, g) ? g : -1);
  }
  if (Columns.size() > 4) {
    // The statement stores a text given for a blob as UTF-16.
    std::string blob = Columns[4];
    blob.erase(std::remove(blob.begin(), blob.end(), '\0'), blob.end());
    const int32_t g = VersionAfter(blob, "b", k);
    versions.push_back(g >= 0 && blob == BlobOf(k, g) ? g : -1);
  }
  row.Version = versions.empty() ? 0 : versions.front();
  for (const int32_t g : versions) {
    if (g < 0 || g != row.Version) {
      Finding = "row " + std::to_string(k) + " mixes versions:";
      for (const std::string& c : Columns) Finding += " [" + c.substr(0, 24) + "]";
      return std::nullopt;
    }
  }
  return row;
}

class TChecker {
 public:
  TChecker(const TRun& Run) : FRun(Run) {
    for (size_t p = 0; p < Run.Roles.size(); ++p) {
      if (Run.WriterNo[p] >= 0)
        FReplays.emplace_back(Run, Run.WriterNo[p], Run.Roles[p] == TRole::InTransactions);
    }
  }
  int64_t Now() const { return FRun.History->Counter.load(); }
  void Settle(int64_t To) {
    for (TReplay& r : FReplays) r.AwaitChangesBefore(To);
  }
  // A whole answer: for each writer, the rows of its keys that Wanted takes
  // (from the answer: all of its keys that Wanted would take in some state)
  // are those of one state that existed. Empty when it holds.
  std::string CheckAnswer(const std::vector<TSeenRow>& Rows, const std::function<bool(int32_t, int32_t)>& Wanted,
                          int64_t From, int64_t To) {
    Settle(To);
    std::map<int32_t, std::map<int32_t, int32_t>> byWriter;
    for (const TSeenRow& row : Rows) {
      auto& seen = byWriter[OwnerOf(row.Key, FRun.Writers)];
      if (!seen.emplace(row.Key, row.Version).second) return "row " + std::to_string(row.Key) + " twice";
    }
    for (int32_t w = 0; w < FRun.Writers; ++w) {
      const std::map<int32_t, int32_t>& seen = byWriter[w];
      bool any = false;
      for (const TRowStates* state : FReplays[static_cast<size_t>(w)].Candidates(From, To)) {
        std::map<int32_t, int32_t> wanted;
        for (const auto& [k, g] : *state)
          if (Wanted(k, g)) wanted.emplace(k, g);
        if (wanted == seen) {
          any = true;
          break;
        }
      }
      if (!any) {
        std::string rows;
        for (const auto& [k, g] : seen) rows += " " + std::to_string(k) + "@" + std::to_string(g);
        return "writer " + std::to_string(w) + "'s rows" + rows + " are no state between " + std::to_string(From) +
               " and " + std::to_string(To);
      }
    }
    return std::string();
  }
  // Whether some writer's committed change that deleted a row began by To
  // and ended after From.
  bool DeletedBetween(int64_t From, int64_t To) {
    Settle(To);
    return std::any_of(FReplays.begin(), FReplays.end(),
                       [From, To](const TReplay& R) { return R.DeletedBetween(From, To); });
  }
  // One row: a state its key had between From and To.
  std::string CheckRow(const TSeenRow& Row, int64_t From, int64_t To) {
    Settle(To);
    const int32_t w = OwnerOf(Row.Key, FRun.Writers);
    for (const TRowStates* state : FReplays[static_cast<size_t>(w)].Candidates(From, To)) {
      const auto it = state->find(Row.Key);
      if (it != state->end() && it->second == Row.Version) return std::string();
    }
    return "row " + std::to_string(Row.Key) + "@" + std::to_string(Row.Version) + " is no state between " +
           std::to_string(From) + " and " + std::to_string(To);
  }

 private:
  const TRun& FRun;
  std::vector<TReplay> FReplays;
};

// The rows of a statement's result, every column as text.
int32_t SelectRows(catalog_test::TLocal& S, const String& Sql, std::vector<std::vector<std::string>>& Rows) {
  Rows.clear();
  TQvlStatement statement(&S.Catalog());
  int32_t rc = statement.SetText(Sql);
  if (rc >= 0) rc = statement.Prepare();
  if (rc >= 0) rc = statement.Execute();
  if (rc < 0) return rc;
  TQvlRelation* result = S.Catalog().GetRelation(statement.ResultRltnIdx());
  if (result == nullptr) return -1;
  TQvlAccessor accessor(result, u"Reader");
  for (int16_t step = accessor.First(); step >= 0; step = accessor.Next()) {
    std::vector<std::string> row;
    for (int16_t column = 1; column <= result->GetColumnCount(); ++column) {
      String text;
      accessor.GetAsString(column, text);
      row.push_back(StringToUtf8(text));
    }
    Rows.push_back(std::move(row));
  }
  return 0;
}

int SqlReader(const TRun& Run, int32_t P) {
  THistory& h = *Run.History;
  TQvlEngineScope engine;
  TQvlSqlScope sql;
  catalog_test::TLocal s;
  if (s.Open(Run.Db) != 0) return 10;
  TChecker checker(Run);
  std::mt19937 rng(Run.Seed + static_cast<uint32_t>(P));
  const int32_t keys = Run.Writers * kKeysPerWriter;
  std::vector<std::vector<std::string>> rows;
  while (h.WritersDone.load() < Run.Writers) {
    const int32_t kind = static_cast<int32_t>(rng() % 4);
    const int32_t key = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(keys));
    String text;
    std::function<bool(int32_t, int32_t)> wanted = [](int32_t, int32_t) { return true; };
    switch (kind) {
      case 0: text = u"SELECT k, v, s, m, b FROM w"; break;
      case 1:
        text = u"SELECT k, v, s, m, b FROM w WHERE k = " + IntToStr(key);
        wanted = [key](int32_t K, int32_t) { return K == key; };
        break;
      case 2:
        text = u"SELECT k, v FROM w WHERE CONTAINS('alpha' IN w.m)";
        wanted = [](int32_t K, int32_t G) { return HoldsAlpha(K, G); };
        break;
      default: text = u"SELECT k, v, s, m, b FROM w ORDER BY s"; break;
    }
    const int64_t from = checker.Now();
    if (SelectRows(s, text, rows) < 0) continue;
    const int64_t to = checker.Now();
    std::vector<TSeenRow> seen;
    std::string finding;
    for (const auto& row : rows) {
      const std::optional<TSeenRow> one = ReadRow(row, finding);
      if (!one) break;
      seen.push_back(*one);
    }
    if (finding.empty()) finding = checker.CheckAnswer(seen, wanted, from, to);
    if (!finding.empty()) Note(Run, P, StringToUtf8(text) + ": " + finding);
    if (h.Answers[P].fetch_add(1) == 0) h.ReadersWaiting.fetch_sub(1);
  }
  return 0;
}

// What one walk met, step by step: no state twice, except that a walk in
// record order may meet rows again after its cursor went back. Such a walk
// steps up the record numbers, but a delete moves the table's last record
// into the freed number and a cursor on the moved record follows it there
// (one on the deleted record stays on its number), so the records after it
// come again. Only a committed delete moves records: the moves of a
// rolled-back transaction never reach the others (its undo puts every
// record back at its number), so each step back needs a committed delete
// between the step before it and its own read.
class TWalkSteps {
 public:
  TWalkSteps(bool ByRecord, bool ByKey, int64_t Begun) : FByRecord(ByRecord), FByKey(ByKey), FCalled(Begun) {}
  // The row of the step the cursor made last, at record RecNo, read by
  // counter value Read; empty when it is no repeat the walk may make.
  std::string Met(const TSeenRow& Row, int32_t RecNo, int64_t Read) {
    FTrace += " " + std::to_string(Row.Key) + "@" + std::to_string(RecNo);
    if (FByRecord && RecNo <= FLastRecNo) FBacks.push_back({FSteps, FCalledBefore, Read, FLastRecNo, RecNo});
    FLastRecNo = RecNo;
    const size_t step = FSteps++;
    if (FByKey && !FKeys.insert(Row.Key).second) return "key " + std::to_string(Row.Key) + " twice in a walk";
    const auto [at, first] = FStates.try_emplace({Row.Key, Row.Version}, step);
    const bool wentBack = !FBacks.empty() && FBacks.back().Step > at->second;
    at->second = step;
    if (first || wentBack) return std::string();
    return "row " + std::to_string(Row.Key) + "@" + std::to_string(Row.Version) + " twice in a walk:" + FTrace;
  }
  // The cursor is about to step on, at counter value Now.
  void Stepping(int64_t Now) {
    FCalledBefore = FCalled;
    FCalled = Now;
  }
  // Each step back had a committed delete to make it.
  std::string CheckBacks(TChecker& Checker) const {
    for (const TBack& back : FBacks) {
      if (!Checker.DeletedBetween(back.From, back.To))
        return "went back from record " + std::to_string(back.FromRecNo) + " to " + std::to_string(back.ToRecNo) +
               " with no delete committed between " + std::to_string(back.From) + " and " +
               std::to_string(back.To) + ":" + FTrace;
    }
    return std::string();
  }

 private:
  struct TBack {
    size_t Step;
    int64_t From;
    int64_t To;
    int32_t FromRecNo;
    int32_t ToRecNo;
  };
  bool FByRecord;
  bool FByKey;
  // Counter values before the cursor's last step and the one before it.
  int64_t FCalled;
  int64_t FCalledBefore = 0;
  int32_t FLastRecNo = 0;
  size_t FSteps = 0;
  std::set<int32_t> FKeys;
  // Each state met, with the step that met it last.
  std::map<std::pair<int32_t, int32_t>, size_t> FStates;
  std::vector<TBack> FBacks;
  std::string FTrace;
};

// Walks the table along an index with a cursor (a new one each time, or
// one kept open), each row read whole under the table's read lock: every
// row a state its key had during the walk, no state met twice (but see
// TWalkSteps for a walk in record order), and on the key's index no key
// twice.
int WalkReader(const TRun& Run, int32_t P, bool Kept) {
  THistory& h = *Run.History;
  TQvlEngineScope engine;
  catalog_test::TLocal s;
  if (s.Open(Run.Db) != 0) return 10;
  const int16_t idx = s.Catalog().TryOpenTable(u"w", String(), kQvlRightsAccess, true, false);
  if (idx <= 0) return 11;
  TQvlCursorUnitScope cursors;
  TChecker checker(Run);
  const String indexes[] = {u"", u"sys_Primary", u"ByS"};
  std::unique_ptr<TQvlCursor> kept;
  for (size_t round = 0; h.WritersDone.load() < Run.Writers; ++round) {
    std::unique_ptr<TQvlCursor> fresh;
    if (!Kept || !kept) {
      fresh = std::make_unique<TQvlCursor>(0, *s.Session, static_cast<TQvlRltnIdx>(idx), u"Walker");
      fresh->Open();
    }
    TQvlCursor& c = Kept ? *(kept ? kept : (kept = std::move(fresh))) : *fresh;
    const String& index = indexes[round % std::size(indexes)];
    if (index.empty() ? c.SetAccess(u"", false) < 0 : c.SetIndex(index, false) < 0) continue;
    TQvlRelation& table = c.Relation();
    const int64_t from = checker.Now();
    std::vector<TSeenRow> seen;
    std::string finding;
    TWalkSteps steps(index.empty(), index == u"sys_Primary", from);
    int16_t step = c.First();
    while (step >= 0 && finding.empty()) {
      if (table.WaitRead() < 0) break;
      std::vector<std::string> columns;
      for (int16_t column = 1; column <= table.GetColumnCount(); ++column) {
        String text;
        c.Accessor().GetAsString(column, text);
        columns.push_back(StringToUtf8(text));
      }
      const int32_t recNo = c.Accessor().RecordNo();
      table.EndRead();
      if (const std::optional<TSeenRow> row = ReadRow(columns, finding)) {
        finding = steps.Met(*row, recNo, checker.Now());
        seen.push_back(*row);
      }
      steps.Stepping(checker.Now());
      step = c.Next();
    }
    if (finding.empty() && step < 0 && step != kCurNoRecord)
      finding = "walk over \"" + StringToUtf8(index) + "\" ended with " + std::to_string(step) + ": " + s.LastError();
    const int64_t to = checker.Now();
    if (finding.empty()) finding = steps.CheckBacks(checker);
    for (size_t i = 0; i < seen.size() && finding.empty(); ++i) finding = checker.CheckRow(seen[i], from, to);
    if (!finding.empty())
      Note(Run, P, (Kept ? "kept cursor over \"" : "walk over \"") + StringToUtf8(index) + "\": " + finding);
    if (h.Answers[P].fetch_add(1) == 0) h.ReadersWaiting.fetch_sub(1);
    if (!Kept) fresh->Close();
  }
  if (kept) kept->Close();
  return 0;
}

int RunRole(const TRun& Run, int32_t P) {
  switch (Run.Roles[static_cast<size_t>(P)]) {
    case TRole::InTransactions:
    case TRole::OutsideTransactions: return Writer(Run, P);
    case TRole::Definitions: return DefinitionChanger(Run, P);
    case TRole::Selects: return SqlReader(Run, P);
    case TRole::Walks: return WalkReader(Run, P, false);
    case TRole::KeptWalks: return WalkReader(Run, P, true);
  }
  return 99;
}

int16_t CreateDatabase(catalog_test::TLocal& S, const TRun& Run) {
  if (const int16_t rc = S.Session->CreateDatabase(
          Run.SingleFile ? TQvlDatabaseType::dbtSingleFile : TQvlDatabaseType::dbtDbDirectory, Run.Db,
          TQvlManagementLevel::tmlUnmanaged, TQvlEncryptionMethod::temNone, String());
      rc != 0) {
    return rc;
  }
  if (const int16_t rc = S.Open(Run.Db); rc != 0) return rc;
  const String definitions[] = {
      u"CREATE TABLE w (k INTEGER NOT NULL, v INTEGER, s VARCHAR(40), m LONGVARCHAR, b LONGVARBINARY, "
      u"PRIMARY KEY (k))",
      u"CREATE INDEX ByS ON w (s)", u"CREATE TABLE D (word VARCHAR(40))", u"CREATE INDEX ByWord ON D (word)"};
  for (const String& text : definitions)
    if (const int32_t rc = RunSql(S, text); rc < 0) return static_cast<int16_t>(rc);
  for (int32_t w = 0; w < Run.Writers; ++w) {
    for (const auto& [k, g] : InitialRows(w, Run.Writers)) {
      if (RunSql(S, StatementOf({TOp::Insert, k}, g)) != 1) return -1;
    }
  }
  return static_cast<int16_t>(std::min(RunSql(S, u"CREATE FULLTEXTINDEX F ON w (m) DICTIONARY D CREATE"), 0));
}

// The roles of case N: two to four processes, a writer and a reader among
// them. QVL_HISTORY_ROLES names them instead, a letter each: T writes in
// transactions, O outside them, D changes definitions, S selects, W walks,
// K walks with a kept cursor.
std::vector<TRole> RolesOf(std::mt19937& Rng) {
  if (const char* text = std::getenv("QVL_HISTORY_ROLES")) {
    const std::string letters = "TODSWK";
    std::vector<TRole> roles;
    for (const char* c = text; *c != 0; ++c) {
      const size_t at = letters.find(*c);
      if (at != std::string::npos) roles.push_back(static_cast<TRole>(at));
    }
    return roles;
  }
  const int32_t count = 2 + static_cast<int32_t>(Rng() % 3);
  std::vector<TRole> roles;
  roles.push_back(Rng() % 2 == 0 ? TRole::InTransactions : TRole::OutsideTransactions);
  const TRole readers[] = {TRole::Selects, TRole::Walks, TRole::KeptWalks};
  roles.push_back(readers[Rng() % std::size(readers)]);
  const TRole any[] = {TRole::InTransactions, TRole::OutsideTransactions, TRole::Definitions,
                       TRole::Selects,        TRole::Walks,               TRole::KeptWalks};
  while (static_cast<int32_t>(roles.size()) < count) {
    const TRole role = any[Rng() % std::size(any)];
    // One process changes definitions at most.
    if (role == TRole::Definitions && std::count(roles.begin(), roles.end(), role) > 0) continue;
    roles.push_back(role);
  }
  return roles;
}

std::string Describe(const TRun& Run) {
  std::string text = Run.SingleFile ? "single file:" : "folder:";
  for (const TRole role : Run.Roles) text += std::string(" ") + RoleName(role) + ",";
  return text + " seed " + std::to_string(Run.Seed);
}

class ProcessHistoriesTest : public ::testing::TestWithParam<bool> {};

TEST_P(ProcessHistoriesTest, EveryAnswerIsAStateTheWritersLogged) {
  std::mt19937 sweep(SweepSeed() + (GetParam() ? 1u : 0u));
  for (int32_t n = 0; n < CaseCount(); ++n) {
    TRun run;
    run.SingleFile = GetParam();
    run.Seed = static_cast<uint32_t>(sweep());
    run.Roles = RolesOf(sweep);
    run.WriteTime = WriteTime();
    for (const TRole role : run.Roles) run.WriterNo.push_back(IsWriter(role) ? run.Writers++ : -1);
    SCOPED_TRACE(Describe(run));
    catalog_test::TFolder folder;
    run.Db = folder.Dir + (run.SingleFile ? u"history.qvld" : u"history");
    TShared<THistory> shared;
    ASSERT_NE(shared.Data, nullptr);
    run.History = shared.Data;
    for (const TRole role : run.Roles)
      if (!IsWriter(role) && role != TRole::Definitions) shared.Data->ReadersWaiting.fetch_add(1);
    // Every process forks before this one starts anything.
    std::vector<std::unique_ptr<TForkedChild>> processes;
    for (int32_t p = 0; p < static_cast<int32_t>(run.Roles.size()); ++p)
      processes.push_back(std::make_unique<TForkedChild>([&run, p] { return RunRole(run, p); }));
    {
      TQvlEngineScope engine;
      TQvlSqlScope sql;
      catalog_test::TLocal s;
      ASSERT_EQ(CreateDatabase(s, run), 0) << s.LastError();
    }
    std::vector<int> codes(processes.size(), -1);
    {
      std::vector<std::thread> runners;
      for (size_t p = 0; p < processes.size(); ++p) runners.emplace_back([&, p] { codes[p] = processes[p]->Run(); });
      for (std::thread& runner : runners) runner.join();
    }
    EXPECT_EQ(codes, std::vector<int>(processes.size(), 0));
    int32_t answers = 0;
    for (size_t p = 0; p < run.Roles.size(); ++p) {
      SCOPED_TRACE(RoleName(run.Roles[p]));
      EXPECT_EQ(shared.Data->Findings[p].load(), 0) << shared.Data->First[p];
      if (!IsWriter(run.Roles[p]) && run.Roles[p] != TRole::Definitions) answers += shared.Data->Answers[p].load();
    }
    EXPECT_GT(answers, 0);
    // The table holds the last committed state of every writer, and its
    // check is clean.
    TQvlEngineScope engine;
    TQvlSqlScope sql;
    catalog_test::TLocal s;
    ASSERT_EQ(s.Open(run.Db), 0) << s.LastError();
    std::vector<std::vector<std::string>> rows;
    ASSERT_EQ(SelectRows(s, u"SELECT k, v, s, m, b FROM w", rows), 0) << s.LastError();
    std::map<int32_t, int32_t> final;
    for (const auto& row : rows) {
      std::string finding;
      const std::optional<TSeenRow> one = ReadRow(row, finding);
      ASSERT_TRUE(one.has_value()) << finding;
      final[one->Key] = one->Version;
    }
    TChecker checker(run);
    std::map<int32_t, int32_t> expected;
    for (int32_t w = 0; w < run.Writers; ++w) {
      TReplay replay(run, w, run.Roles[static_cast<size_t>(std::find(run.WriterNo.begin(), run.WriterNo.end(), w) -
                                                           run.WriterNo.begin())] == TRole::InTransactions);
      replay.Follow();
      const std::vector<const TRowStates*> last = replay.Candidates(INT64_MAX, INT64_MAX);
      if (!last.empty()) expected.insert(last.back()->begin(), last.back()->end());
    }
    EXPECT_EQ(final, expected);
    const TQvlRltnIdx idx = s.Catalog().FindRltnIdx(u"w");
    ASSERT_GT(idx, 0);
    const int16_t report = s.Catalog().CheckTable(idx, TQvlProgressFunc());
    ASSERT_GT(report, 0) << s.LastError();
    TQvlAccessor findings(s.Catalog().GetRelation(static_cast<TQvlRltnIdx>(report)), u"Check");
    for (int16_t rc = findings.First(); rc == 0; rc = findings.Next()) {
      String object, text;
      findings.GetAsString(3, object);
      findings.GetAsString(5, text);
      ADD_FAILURE() << "check: " << StringToUtf8(object) << ": " << StringToUtf8(text);
    }
    std::printf("%s: %d answers\n", Describe(run).c_str(), answers);
  }
}

// The view TWalkSteps allows a walk in record order: a cursor on the
// table's last record follows it when another process's delete moves it
// into the freed number, and steps on from there over records it met.
TEST(RecordOrderWalkTest, ACursorFollowsItsRecordIntoTheNumberADeleteFreed) {
  catalog_test::TFolder folder;
  const String db = folder.Dir + u"walk";
  TForkedChild deleter([&db] {
    TQvlEngineScope engine;
    TQvlSqlScope sql;
    catalog_test::TLocal s;
    if (s.Open(db) != 0) return 10;
    return RunSql(s, u"DELETE FROM w WHERE k = 2") == 1 ? 0 : 11;
  });
  TQvlEngineScope engine;
  TQvlSqlScope sql;
  catalog_test::TLocal s;
  ASSERT_EQ(s.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db, TQvlManagementLevel::tmlUnmanaged,
                                      TQvlEncryptionMethod::temNone, String()),
            0);
  ASSERT_EQ(s.Open(db), 0) << s.LastError();
  ASSERT_GE(RunSql(s, u"CREATE TABLE w (k INTEGER NOT NULL, PRIMARY KEY (k))"), 0) << s.LastError();
  for (int32_t k = 1; k <= 5; ++k) ASSERT_EQ(RunSql(s, u"INSERT INTO w (k) VALUES (" + IntToStr(k) + u")"), 1);
  const int16_t idx = s.Catalog().TryOpenTable(u"w", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(idx, 0);
  TQvlCursorUnitScope cursors;
  TQvlCursor c(0, *s.Session, static_cast<TQvlRltnIdx>(idx), u"Walker");
  c.Open();
  ASSERT_GE(c.SetAccess(u"", false), 0);
  // Each row read under the table's read lock, which brings in the
  // others' changes, as WalkReader reads.
  TQvlRelation& table = c.Relation();
  const auto key = [&c, &table] {
    if (table.WaitRead() < 0) return std::string("?");
    String text;
    c.Accessor().GetAsString(1, text);
    const std::string seen = StringToUtf8(text) + "@" + std::to_string(c.Accessor().RecordNo());
    table.EndRead();
    return seen;
  };
  std::string walk = c.First() >= 0 ? key() : std::string();
  for (int32_t n = 0; n < 3; ++n) walk += c.Next() >= 0 ? " " + key() : std::string(" end");
  ASSERT_EQ(walk, "1@1 2@2 3@3 4@4");
  // The last record, 5, goes to number 2 while the cursor steps onto it.
  ASSERT_EQ(deleter.Run(), 0);
  for (int16_t step = c.Next(); step >= 0; step = c.Next()) walk += " " + key();
  EXPECT_EQ(walk, "1@1 2@2 3@3 4@4 5@2 3@3 4@4");
  c.Close();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProcessHistoriesTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

}  // namespace histories
}  // namespace
}  // namespace engine
