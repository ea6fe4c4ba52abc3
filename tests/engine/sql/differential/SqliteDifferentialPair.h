// Our engine and SQLite side by side over the same rows: each statement is
// run on both and their answers compared, as a user reads them (see TOurs).
// The join classes' generator stands on this.
#pragma once

#include "tests/engine/sql/differential/DifferentialEngines.h"

namespace engine::join_differential {

using namespace engine::differential;

struct TStatement {
  std::string Ours;
  std::string Lite;
  // Result columns (0-based) that ORDER BY sorts by, in its order; the
  // rows' values in these columns must come in the same sequence.
  std::vector<int> OrderColumns;
  bool IsWrite = false;
  // Bound on both engines.
  std::vector<TParam> Params{};
};

// Our engine over a fresh database beside SQLite in memory, both fed the
// same statements: Compare reports (ADD_FAILURE) and counts every
// difference.
class TDifferentialPair {
 public:
  // Odd seeds sort in runs of three rows, even ones in the session's runs.
  // AfterWrite: the SELECTs whose rows must agree after each write.
  TDifferentialPair(uint32_t Seed, std::vector<std::string> AfterWrite)
      : FSeed(Seed), FAfterWrite(std::move(AfterWrite)) {}
  TDifferentialPair(const TDifferentialPair&) = delete;
  TDifferentialPair& operator=(const TDifferentialPair&) = delete;

  bool Ok() const { return FOurs->Ok(); }
  int Count() const { return FCount; }
  int Differences() const { return FDifferences; }

  // Runs Statements on both (tables and rows); false, with the failure
  // reported, when either refuses one.
  bool Setup(const std::vector<std::string>& Statements) {
    FSetup.insert(FSetup.end(), Statements.begin(), Statements.end());
    for (const std::string& sql : Statements) {
      std::string error;
      int changes = 0;
      if (!FLite.Run(sql, error, changes)) {
        ADD_FAILURE() << sql << ": SQLite: " << error;
        return false;
      }
      if (!FOurs->Run(sql, error, changes)) {
        ADD_FAILURE() << sql << ": ours: " << error;
        return false;
      }
    }
    return true;
  }

  // Runs Statement on both; a difference is reported and counted.
  void Compare(const TStatement& Statement) {
    std::string where;
    const TBothRuns runs = RunOnBoth(FLite, *FOurs, Statement.Lite, Statement.Ours, Statement.Params,
                                     Statement.OrderColumns, FCount++, FSeed, where);
    if (const std::string why = HowRunsDiffer(runs, Statement.IsWrite, Statement.OrderColumns); !why.empty()) {
      ADD_FAILURE() << where << Rows() << why;
      ++FDifferences;
    }
    // After a write the tables must agree too.
    if (Statement.IsWrite && runs.Lite && runs.Ours) {
      for (const std::string& table : FAfterWrite) Compare({table, table, {}, false});
    }
  }

 private:
  // The first difference of a seed shows the statements that made its
  // tables and rows.
  std::string Rows() const {
    if (FDifferences > 0) return {};
    std::string text = "  over:\n";
    for (const std::string& sql : FSetup) text += "    " + sql + ";\n";
    return text;
  }

  uint32_t FSeed;
  std::vector<std::string> FAfterWrite;
  std::vector<std::string> FSetup;
  catalog_test::TFolder FFolder;
  TQvlEngineLibraryScope FLibrary;
  std::unique_ptr<TOurs> FOurs = std::make_unique<TOurs>(FFolder.Dir + u"db", FSeed % 2 == 1 ? 3 : 0);
  TSqlite FLite;
  int FCount = 0;
  int FDifferences = 0;
};

}  // namespace engine::join_differential
