// The aggregation pass over index entries or records: compiled once per
// execution from the plan's condition and the query's functions, then run
// as one loop over the entries of the index pages, or over the records the
// accessor steps to when the entries do not hold every column. A grouped
// pass folds each row into its group's accumulators instead.
#include "engine/sql/plan/QvlKeyAggregatePass.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "engine/sql/plan/QvlIntegerGroups.h"
#include "engine/sql/plan/QvlQueryExecPlan.h"
#include "engine/sql/plan/QvlResultRows.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/sql/tree/QvlSqlStdFunction.h"
#include "engine/sql/tree/QvlSqlSubQueryComparison.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/types/QvlIntegerType.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/access/QvlAccessor.h"

namespace engine {

namespace {

// Columns one pass reads at most; a query reading more takes the plan's pass.
constexpr size_t kMaxColumns = 8;

// A column image in the entries.
struct TColumn {
  int32_t At = 0;
  TQvlIntegerImage Image;
};

// A comparison of the condition: column, operand (or members) and truth by
// order code.
struct TTest {
  size_t Column = 0;
  int64_t Operand = 0;
  const TQvlSqlSubQueryComparison* Members = nullptr;
  std::array<bool, 4> Holds{};
};

// A LIKE of the condition over a text column of the records: where the
// column lies, and a reference to it in the row at hand.
struct TLike {
  int32_t At = 0;
  TQvlFixedLikeTest Test;
  TQvlDataValue Field;
};

// An aggregate and what the pass keeps for it; Column < 0: a literal.
struct TFold {
  TSqlStdFunction* Function = nullptr;
  int32_t Column = -1;
  bool CountsEveryRow = false;
  TQvlFoldKind Kind = TQvlFoldKind::fkCount;
  TQvlIntegerFold State;
};

class TKeyAggregateProgram {
 public:
  // FromEntries: the columns are read from the index entries, else from
  // the records.
  TKeyAggregateProgram(TQvlAccessor& Accessor, bool FromEntries) : FAccessor(Accessor), FFromEntries(FromEntries) {}

  // False when the condition or a function is not of the pass's forms.
  bool Compile(TQvlSearchCondition* Condition, const std::vector<TQvlFunction*>& Functions) {
    return CompileCondition(Condition) && CompileFunctions(Functions);
  }

  // The rows of Count entries Stride bytes apart; false once the groups
  // outgrew their bound (the pass is given up).
  bool FoldEntries(const uint8_t* Entries, int Count, int Stride, TQvlResultRows& Rows) {
    for (int i = 0; i < Count; ++i) {
      const uint8_t* entry = Entries + static_cast<ptrdiff_t>(i) * Stride;
      FoldRow(entry, TmkMemory::ReadInt32(entry, 0), Rows);
    }
    return !FFull;
  }

  // The rows of Count records Stride bytes apart, from record FirstRecNo on.
  bool FoldRecords(const uint8_t* Records, int Count, int Stride, int32_t FirstRecNo, TQvlResultRows& Rows) {
    for (int i = 0; i < Count; ++i)
      FoldRow(Records + static_cast<ptrdiff_t>(i) * Stride, FirstRecNo + i, Rows);
    return !FFull;
  }
  // The groups outgrew their bound.
  bool Full() const { return FFull; }

  // The row of record RecordNo, whose columns Image holds.
  void FoldRow(const uint8_t* Image, int32_t RecordNo, TQvlResultRows& Rows) {
    std::array<int64_t, kMaxColumns> values{};
    std::array<bool, kMaxColumns> nulls{};
    for (size_t c = 0; c < FColumns.size(); ++c)
      nulls[c] = !ReadIntegerImage(FColumns[c].Image, Image + FColumns[c].At, values[c]);
    if (!Holds(values, nulls)) return;
    for (const std::unique_ptr<TLike>& like : FLikes)
      if (!LikeHolds(*like, Image)) return;
    if (FGroups != nullptr) return FoldGroupRow(values, nulls, RecordNo, Rows);
    Rows.Append(&RecordNo);
    for (TFold& fold : FFolds) Add(fold, fold.State, values, nulls);
  }

  // Groups the rows by Keys' columns into Groups, their folds kept per
  // group; FirstRows: each group's first row becomes a row of Rows. False
  // when a key is not of the pass's forms.
  // Earliest: the rows come in another order than the plan's record order;
  // each group keeps its lowest record number instead (no row is appended).
  // Bounded: a pass whose groups outgrow their bound is given up.
  bool CompileGroups(const std::vector<const TQvlSimpleFactor*>& Keys, bool FirstRows, TQvlIntegerGroups& Groups,
                     bool Earliest = false, bool Bounded = false) {
    if (Keys.empty() || Keys.size() > TQvlIntegerGroups::kMaxKeys) return false;
    for (const TQvlSimpleFactor* key : Keys) {
      const int32_t column = key != nullptr ? ColumnOf(*key) : -1;
      if (column < 0) return false;
      FKeyColumns.push_back(static_cast<size_t>(column));
    }
    std::vector<TSqlStdFunction*> functions;
    for (const TFold& fold : FFolds) functions.push_back(fold.Function);
    Groups.Reset(Keys.size(), std::move(functions));
    FGroups = &Groups;
    FFirstRows = FirstRows;
    FEarliest = Earliest;
    FBounded = Bounded;
    return true;
  }

  // The kept values into the functions; the first failure goes to Error.
  void Apply(std::exception_ptr& Error) {
    for (TFold& fold : FFolds) {
      try {
        fold.Function->ApplyIntegerFold(fold.State);
      } catch (...) {
        Error = std::current_exception();
        return;
      }
    }
  }

 private:
  // The column's place among the columns read; -1 when the entries do not
  // hold it or the pass reads too many.
  int32_t ColumnOf(const TQvlSimpleFactor& Factor) {
    int32_t at = 0;
    TQvlIntegerImage image;
    if (Factor.Accessor() != &FAccessor) return -1;
    if (!(FFromEntries ? Factor.KeyIntegerColumn(at, image) : Factor.RecordIntegerColumn(at, image))) return -1;
    for (size_t c = 0; c < FColumns.size(); ++c)
      if (FColumns[c].At == at) return static_cast<int32_t>(c);
    if (FColumns.size() >= kMaxColumns) return -1;
    FColumns.push_back(TColumn{at, image});
    return static_cast<int32_t>(FColumns.size() - 1);
  }

  // One term of factors joined by AND, each a fixed integer test.
  bool CompileCondition(TQvlSearchCondition* Condition) {
    if (Condition == nullptr) return true;
    if (Condition->SearchCondition() != nullptr || Condition->BooleanTerm() == nullptr) return false;
    for (TQvlBooleanTerm* term = Condition->BooleanTerm(); term != nullptr; term = term->BooleanTerm()) {
      TQvlBooleanFactor* factor = term->BooleanFactor();
      if (factor == nullptr) return false;
      TQvlFixedIntegerTest test;
      if (!factor->FixedIntegerTest(test)) {
        if (!CompileLike(*factor)) return false;
        continue;
      }
      const int32_t column = ColumnOf(*test.Column);
      if (column < 0) return false;
      FTests.push_back(TTest{static_cast<size_t>(column), test.Operand, test.Members, test.Holds});
    }
    return true;
  }

  // A LIKE over a text column of the records.
  bool CompileLike(TQvlBooleanFactor& Factor) {
    if (FFromEntries) return false;
    auto like = std::make_unique<TLike>();
    if (!Factor.FixedLikeTest(like->Test) || like->Test.Column->Accessor() != &FAccessor ||
        !like->Test.Column->RecordColumn(like->At)) {
      return false;
    }
    like->Test.ColumnType->SetReference(like->Field, nullptr);
    FLikes.push_back(std::move(like));
    return true;
  }

  // The LIKE's truth for the record Image, as the factor's evaluation
  // matching the column in place gives it.
  static bool LikeHolds(TLike& Like, const uint8_t* Image) {
    Like.Field.DataPtr = const_cast<uint8_t*>(Image + Like.At);
    const TQvlStringType& type = *Like.Test.ColumnType;
    bool matches = false;
    if (Like.Test.Matcher != nullptr && !type.IsNullValue(Like.Field)) {
      int32_t length = 0;
      const uint8_t* chars = type.CharBytes(Like.Field, length);
      matches = Like.Test.Matcher->Matches(reinterpret_cast<const char*>(chars), length);
    }
    return matches != Like.Test.Negated;
  }

  // Every function an aggregate of the pass's forms, or one that folds
  // nothing row by row.
  bool CompileFunctions(const std::vector<TQvlFunction*>& Functions) {
    for (TQvlFunction* function : Functions) {
      if (!function->IsAggregation()) {
        // Neither kind of function folds anything when it is no aggregate.
        continue;
      }
      auto* standard = dynamic_cast<TSqlStdFunction*>(function);
      TFold fold;
      const TQvlSimpleFactor* column = nullptr;
      if (standard == nullptr || !standard->IntegerFoldKind(column, fold.CountsEveryRow, fold.Kind)) return false;
      fold.Function = standard;
      if (column != nullptr && (fold.Column = ColumnOf(*column)) < 0) return false;
      FFolds.push_back(fold);
    }
    return true;
  }

  template <class TValues, class TNulls>
  bool Holds(const TValues& Values, const TNulls& Nulls) const {
    for (const TTest& test : FTests) {
      const int64_t value = Values[test.Column];
      int32_t order = kQvlCompareNull;
      if (Nulls[test.Column]) {
        order = kQvlCompareNull;
      } else if (test.Members != nullptr) {
        order = test.Members->HasOwnOrderInteger(value) ? kQvlCompareEqual : kQvlCompareLess;
      } else {
        order = value < test.Operand ? kQvlCompareLess : value > test.Operand ? kQvlCompareGreater : kQvlCompareEqual;
      }
      if (!test.Holds[static_cast<size_t>(order)]) return false;
    }
    return true;
  }

  template <class TValues, class TNulls>
  void FoldGroupRow(const TValues& Values, const TNulls& Nulls, int32_t RecordNo, TQvlResultRows& Rows) {
    std::array<int64_t, TQvlIntegerGroups::kMaxKeys> keys{};
    std::array<bool, TQvlIntegerGroups::kMaxKeys> keyNulls{};
    for (size_t k = 0; k < FKeyColumns.size(); ++k) {
      keys[k] = Values[FKeyColumns[k]];
      keyNulls[k] = Nulls[FKeyColumns[k]];
    }
    bool made = false;
    const int32_t group = FGroups->Find(keys.data(), keyNulls.data(), RecordNo, made);
    if (made && FBounded && FGroups->Full()) FFull = true;
    if (FEarliest) {
      FGroups->KeepEarliest(group, RecordNo);
    } else if (made && FFirstRows) {
      Rows.Append(&RecordNo);
    }
    TQvlIntegerFold* states = FGroups->Folds(group);
    for (size_t f = 0; f < FFolds.size(); ++f) Add(FFolds[f], states[f], Values, Nulls);
  }

  template <class TValues, class TNulls>
  static void Add(const TFold& Fold, TQvlIntegerFold& State, const TValues& Values, const TNulls& Nulls) {
    TQvlIntegerFold& state = State;
    if (Fold.Column < 0) {
      if (Fold.CountsEveryRow) ++state.Count;
      return;
    }
    if (Nulls[static_cast<size_t>(Fold.Column)]) return;
    const int64_t value = Values[static_cast<size_t>(Fold.Column)];
    const bool first = state.Count == 0;
    if (first) state.First = value;
    switch (Fold.Kind) {
      case TQvlFoldKind::fkCount:
        break;
      case TQvlFoldKind::fkSum:
        state.Sum += static_cast<uint64_t>(value);
        break;
      case TQvlFoldKind::fkFloatSum:
        // Value by value, in the order of the rows, as the running sum adds.
        state.FloatSum = first ? static_cast<double>(value) : state.FloatSum + static_cast<double>(value);
        break;
      case TQvlFoldKind::fkMin:
        if (first || value < state.Best) state.Best = value;
        break;
      case TQvlFoldKind::fkMax:
        if (first || value > state.Best) state.Best = value;
        break;
    }
    ++state.Count;
  }

  TQvlAccessor& FAccessor;
  bool FFromEntries;
  std::vector<TColumn> FColumns;
  std::vector<TTest> FTests;
  std::vector<std::unique_ptr<TLike>> FLikes;
  std::vector<TFold> FFolds;
  // Grouped: the key columns' places, the groups, and whether each
  // group's first row becomes a row.
  std::vector<size_t> FKeyColumns;
  TQvlIntegerGroups* FGroups = nullptr;
  bool FFirstRows = false;
  bool FEarliest = false;
  bool FBounded = false;
  bool FFull = false;
};

}  // namespace

namespace {

// The pass of Plan's plain accessor by a program Compile made ready (false:
// not of its forms), over the index entries when they hold every column
// read, else over the records; Finish gets the program that read the rows.
// False when neither program could be made (nothing was read).
template <class TCompile, class TFinish>
bool RunProgram(IQvlQueryExecutionPlan& Plan, TQvlResultRows& Rows, const TCompile& Compile, const TFinish& Finish) {
  auto* plan = dynamic_cast<TQvlQueryExecutionPlan*>(&Plan);
  TQvlAccessor* accessor = plan != nullptr ? plan->PlainPassAccessor() : nullptr;
  if (accessor == nullptr || Rows.Width() != 1 || accessor->EditState() != TQvlEditState::esBrowse) return false;
  TKeyAggregateProgram entries(*accessor, true);
  if (Compile(entries, plan->SearchCondition())) {
    const int16_t rc = accessor->WalkPath([&](const uint8_t* Entries, int Count, int Stride) {
      return entries.FoldEntries(Entries, Count, Stride, Rows);
    });
    if (entries.Full()) return false;
    if (rc != 1) {
      // A failed walk ends the pass where it failed, as a failed step does.
      Finish(entries);
      return true;
    }
  }
  // The records in runs read in place from the data pages where the path
  // is the plain record order, else the accessor's own steps, each record's
  // columns read in place; a failed step ends the pass as it ends the plan's.
  TKeyAggregateProgram records(*accessor, false);
  if (!Compile(records, plan->SearchCondition())) return false;
  const int16_t walked = accessor->WalkRecords([&](const uint8_t* Records, int Count, int Stride, int32_t FirstRecNo) {
    return records.FoldRecords(Records, Count, Stride, FirstRecNo, Rows);
  });
  if (records.Full()) return false;
  if (walked != 1) {
    Finish(records);
    return true;
  }
  while (accessor->RecordNo() != 0 && accessor->Next() == 0 && !records.Full())
    records.FoldRow(accessor->RecordPtr(), accessor->RecordNo(), Rows);
  if (records.Full()) return false;
  Finish(records);
  return true;
}

}  // namespace

bool RunKeyAggregatePass(IQvlQueryExecutionPlan& Plan, const std::vector<TQvlFunction*>& Functions,
                         TQvlResultRows& Rows, std::exception_ptr& FoldError) {
  return RunProgram(
      Plan, Rows,
      [&](TKeyAggregateProgram& Program, TQvlSearchCondition* Condition) {
        return Program.Compile(Condition, Functions);
      },
      [&](TKeyAggregateProgram& Program) { Program.Apply(FoldError); });
}

namespace {

// The first rows of the groups of a pass in record order without condition,
// found from the entries of an index that holds every key: each group's
// lowest record number, appended in record order (the order the plan's pass
// would have met them in). False when no index serves (the accessor is put
// back before the first record of its record-order path; the plan is to be
// reset all the same).
bool RunEarliestRowsPass(IQvlQueryExecutionPlan& Plan, const std::vector<const TQvlSimpleFactor*>& Keys,
                         TQvlResultRows& Rows, TQvlIntegerGroups& Groups) {
  auto* plan = dynamic_cast<TQvlQueryExecutionPlan*>(&Plan);
  TQvlAccessor* accessor = plan != nullptr ? plan->PlainPassAccessor() : nullptr;
  if (accessor == nullptr || plan->SearchCondition() != nullptr || Rows.Width() != 1 || Rows.Count() != 0 ||
      accessor->EditState() != TQvlEditState::esBrowse || accessor->AccessType() != TQvlAccessType::tatRecordNo ||
      accessor->Reverse()) {
    return false;
  }
  TQvlRelation& relation = *accessor->Relation();
  for (TQvlIndexNo indexNo = 0; indexNo < relation.IndexCount(); ++indexNo) {
    if (!relation.CheckIndexOpen(indexNo, false)) continue;
    // The walk reads under the query's read lock and changes nothing: the
    // keys come from the entries.
    accessor->SetAccess(TQvlAccessType::tatIndex, indexNo, false);
    accessor->SetKeyReads(true);
    accessor->ToBoT();
    TKeyAggregateProgram entries(*accessor, true);
    if (!entries.Compile(nullptr, {}) || !entries.CompileGroups(Keys, true, Groups, true)) continue;
    const int16_t rc = accessor->WalkPath([&](const uint8_t* Entries, int Count, int Stride) {
      entries.FoldEntries(Entries, Count, Stride, Rows);
      return true;
    });
    if (rc == 1) continue;
    // A failed walk ends the pass where it failed, as a failed step does.
    std::vector<int32_t> firsts(static_cast<size_t>(Groups.Count()));
    for (int32_t group = 0; group < Groups.Count(); ++group) firsts[static_cast<size_t>(group)] = Groups.FirstRecordNo(group);
    std::sort(firsts.begin(), firsts.end());
    for (const int32_t recordNo : firsts) Rows.Append(&recordNo);
    return true;
  }
  // Back on the plan's path, before its first record.
  accessor->SetAccess(kNativeSortNo, false);
  accessor->ToBoT();
  return false;
}

}  // namespace

bool RunGroupAggregatePass(IQvlQueryExecutionPlan& Plan, const std::vector<const TQvlSimpleFactor*>& Keys,
                           const std::vector<TQvlFunction*>& Functions, bool FirstRows, TQvlResultRows& Rows,
                           TQvlIntegerGroups& Groups) {
  if (FirstRows && Functions.empty()) {
    if (RunEarliestRowsPass(Plan, Keys, Rows, Groups)) return true;
    Plan.Reset();
  }
  return RunProgram(
      Plan, Rows,
      [&](TKeyAggregateProgram& Program, TQvlSearchCondition* Condition) {
        // Groups of a grouping are bounded: the fill's other roads take
        // more. A DISTINCT's first rows are kept as found.
        return Program.Compile(Condition, Functions) && Program.CompileGroups(Keys, FirstRows, Groups, false, !FirstRows);
      },
      [](TKeyAggregateProgram&) {});
}

}  // namespace engine
