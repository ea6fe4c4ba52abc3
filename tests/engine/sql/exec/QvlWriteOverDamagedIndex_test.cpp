// Writes over a damaged index: UPDATE of the walked key and of other
// columns, DELETE, with and without a condition on the key, each over a copy
// of a good database whose primary or secondary index has one byte flipped
// in each of its pages. Every statement ends (a watchdog aborts a hang) with
// a clear error or with rows each changed at most once, only rows that
// qualified at its start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/sql/exec/QvlSqlLanguageServices.h"
#include "engine/sql/exec/QvlStatement.h"
#include "engine/tables/access/QvlAccessor.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"
#include "tests/support/DamageSweep.h"

namespace engine {
namespace damaged_index_write_test {

namespace fs = std::filesystem;
using platform::rtl::StringToUtf8;
using TImage = std::map<fs::path, std::vector<uint8_t>>;

constexpr int32_t kRows = 150;
// Pages are at least this long: one flipped byte per stretch of it reaches
// every page.
constexpr int64_t kStretch = 256;

// One row of t1: k, i1, m, s.
struct TRow {
  int64_t K = 0, I1 = 0, S = 0;
  std::string M;
};

// A statement of the class, with what it may do to one row: Changed tells
// whether After is the one change of Before it makes, Qualifies whether the
// row qualified at the statement's start. A deleted row has no After.
struct TWriteCase {
  const char16_t* Sql;
  bool (*Qualifies)(const TRow& Before);
  TRow (*Change)(TRow Before);
  bool Deletes;
};

bool All(const TRow&) { return true; }
bool KeyBelow120(const TRow& R) { return R.K < 120; }
bool SecondBelow50(const TRow& R) { return R.S < 50; }
TRow Same(TRow R) { return R; }
TRow IncI1(TRow R) { return ++R.I1, R; }
TRow MoveKey(TRow R) { return R.K += 1000, R; }
TRow MoveSecond(TRow R) { return R.S += 1000, R; }
TRow MarkX(TRow R) { return R.M = "x", R; }

const TWriteCase kCases[] = {
    {u"UPDATE t1 SET i1 = i1 + 1 WHERE k < 120", KeyBelow120, IncI1, false},
    {u"UPDATE t1 SET k = k + 1000 WHERE k < 120", KeyBelow120, MoveKey, false},
    {u"UPDATE t1 SET m = 'x' WHERE k < 200", All, MarkX, false},
    {u"UPDATE t1 SET s = s + 1000 WHERE s < 50", SecondBelow50, MoveSecond, false},
    {u"UPDATE t1 SET i1 = i1 + 1", All, IncI1, false},
    {u"UPDATE t1 SET k = k + 1000", All, MoveKey, false},
    {u"DELETE FROM t1 WHERE k < 120", KeyBelow120, Same, true},
    {u"DELETE FROM t1 WHERE s < 50", SecondBelow50, Same, true},
};

bool SameRow(const TRow& A, const TRow& B) { return A.K == B.K && A.I1 == B.I1 && A.S == B.S && A.M == B.M; }

TImage ReadImage(const fs::path& Dir) {
  TImage image;
  for (const auto& entry : fs::directory_iterator(Dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    image[entry.path()] = std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  return image;
}

// Lays Image down as the whole folder, Damage applied to file Damaged.
void WriteImage(const fs::path& Dir, const TImage& Image, const fs::path& Damaged, const qvl_test::TDamage& Damage) {
  for (const auto& entry : fs::directory_iterator(Dir))
    if (Image.count(entry.path()) == 0) fs::remove(entry.path());
  for (const auto& [path, bytes] : Image) {
    const std::vector<uint8_t> data = path == Damaged ? qvl_test::ApplyDamage(bytes, Damage) : bytes;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
}

// Every record of t1 by record number (no index is read), keyed by i1's
// identity column "id".
std::map<int64_t, TRow> ReadRows(catalog_test::TLocal& S, bool& Ok) {
  std::map<int64_t, TRow> rows;
  const int16_t idx = S.Catalog().TryOpenTable(u"t1", String(), kQvlRightsAccess, true, false);
  Ok = idx > 0;
  if (!Ok) return rows;
  TQvlAccessor accessor(S.Catalog().GetRelation(idx), u"Test");
  for (int16_t rc = accessor.First(); rc == 0; rc = accessor.Next()) {
    auto number = [&](int16_t Column) {
      String text;
      accessor.GetAsString(Column, text);
      return std::strtoll(StringToUtf8(text).c_str(), nullptr, 10);
    };
    String m;
    accessor.GetAsString(4, m);
    // A record twice (an insert repeated) fails the read.
    Ok = rows.emplace(number(1), TRow{number(2), number(3), number(5), StringToUtf8(m)}).second && Ok;
  }
  return rows;
}

class WriteOverDamagedIndex : public stmt_test::SessionsOnDatabaseTest {
 protected:
  void SetUp() override {
    SessionsOnDatabaseTest::SetUp();
    {
      catalog_test::TLocal s;
      ASSERT_EQ(s.Open(Db), 0) << s.LastError();
      Exec(s, u"CREATE TABLE t1 (id INTEGER NOT NULL, k INTEGER NOT NULL, i1 INTEGER, m VARCHAR(20), s INTEGER, "
              u"PRIMARY KEY (k))");
      Exec(s, u"CREATE INDEX BySecond ON t1 (s)");
      for (int32_t k = 1; k <= kRows; ++k) {
        const String row = platform::rtl::IntToStr(k);
        Exec(s, u"INSERT INTO t1 VALUES (" + row + u", " + row + u", 0, 'a', " +
                    platform::rtl::IntToStr(k * 7 % kRows) + u")");
      }
      bool ok = false;
      Start = ReadRows(s, ok);
      ASSERT_TRUE(ok && Start.size() == kRows) << s.LastError();
    }
    Image = ReadImage(StringToUtf8(Db));
  }

  static void Exec(catalog_test::TLocal& S, const String& Sql) {
    ASSERT_GE(RunOn(S, Sql), 0) << StringToUtf8(Sql) << ": " << S.LastError();
  }

  // Runs Case over the good image with Damage on file Damaged; a failure
  // names the case.
  // Whole: every qualifying row must change (the indexes are good).
  void RunCase(const TWriteCase& Case, const fs::path& Damaged, const qvl_test::TDamage& Damage, bool Whole = false) {
    WriteImage(StringToUtf8(Db), Image, Damaged, Damage);
    const std::string what = StringToUtf8(Case.Sql) + " over " + Damaged.filename().string() + " " +
                             qvl_test::Describe(Damage);
    catalog_test::TLocal s;
    if (s.Open(Db) != 0) return;  // the damage is found on opening: a clear error
    const int32_t rc = RunOn(s, Case.Sql);
    if (rc < 0) {
      EXPECT_FALSE(s.LastError().empty()) << what;
      return;
    }
    bool ok = false;
    const std::map<int64_t, TRow> after = ReadRows(s, ok);
    ASSERT_TRUE(ok) << what;
    for (const auto& [id, row] : after) ASSERT_EQ(Start.count(id), 1u) << what << ": row " << id << " added";
    int32_t changed = 0;
    for (const auto& [id, before] : Start) {
      const auto found = after.find(id);
      const bool gone = found == after.end();
      if (!gone && SameRow(found->second, before)) continue;
      ++changed;
      ASSERT_TRUE(Case.Qualifies(before)) << what << ": row " << id << " did not qualify";
      if (Case.Deletes) {
        ASSERT_TRUE(gone) << what << ": row " << id;
        continue;
      }
      ASSERT_FALSE(gone) << what << ": row " << id << " lost";
      EXPECT_TRUE(SameRow(found->second, Case.Change(before))) << what << ": row " << id << " changed more than once";
    }
    EXPECT_EQ(rc, changed) << what;
    const auto qualifying =
        std::count_if(Start.begin(), Start.end(), [&](const auto& R) { return Case.Qualifies(R.second); });
    if (Whole) {
      EXPECT_EQ(changed, qualifying) << what;
    }
  }

  std::map<int64_t, TRow> Start;
  TImage Image;
};

// The good database first: every statement gives its right answer.
TEST_F(WriteOverDamagedIndex, GoodIndexesGiveTheRightAnswer) {
  for (const TWriteCase& c : kCases) {
    const std::vector<uint8_t>& any = Image.begin()->second;
    RunCase(c, Image.begin()->first, {{0, {any.empty() ? uint8_t{0} : any[0]}}}, true);
  }
}

// A byte flipped at a seeded place in each stretch of the primary and of
// the secondary index; CI takes two seeds, QVL_LONG_TESTS eight.
TEST_F(WriteOverDamagedIndex, EveryStatementEndsOverAFlippedByteInEachPage) {
  const qvl_test::TDamageSweepSettings settings =
      qvl_test::ReadDamageSweepSettings(2026, std::getenv("QVL_LONG_TESTS") != nullptr ? 8 : 2);
  std::vector<fs::path> indexes;
  for (const auto& [path, bytes] : Image) {
    const std::string name = path.filename().string();
    if (name.rfind("t1!", 0) == 0 && path.extension() == ".qvli") indexes.push_back(path);
  }
  ASSERT_EQ(indexes.size(), 2u);
  qvl_test::TWatchdog watchdog;
  uint64_t step = 0;
  std::mt19937 rng = settings.Rng();
  for (int seed = 0; seed < settings.Cases; ++seed) {
    for (const fs::path& index : indexes) {
      const auto size = static_cast<int64_t>(Image[index].size());
      const std::vector<uint8_t>& good = Image[index];
      for (int64_t page = 0; page < size; page += kStretch) {
        // A byte in use (not zero) of the stretch: free space is zero.
        std::vector<int64_t> used;
        for (int64_t at = page; at < std::min(page + kStretch, size); ++at)
          if (good[static_cast<size_t>(at)] != 0) used.push_back(at);
        if (used.empty()) continue;
        const int64_t at = used[rng() % used.size()];
        const uint8_t flipped = good[static_cast<size_t>(at)] ^ static_cast<uint8_t>(1u << (rng() % 8));
        for (const TWriteCase& c : kCases) {
          watchdog.Step(++step);
          if (settings.Verbose) std::fprintf(stderr, "case %llu\n", static_cast<unsigned long long>(step));
          RunCase(c, index, {{at, {flipped}}});
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

}  // namespace damaged_index_write_test
}  // namespace engine
