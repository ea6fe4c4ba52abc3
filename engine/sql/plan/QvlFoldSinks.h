// Consumers of a pass that fold its rows into a query's aggregates instead
// of keeping every row: one group of all rows, or groups by integer key
// columns (a grouping's, or the first rows a DISTINCT keeps). Integer
// columns are read from the batches' bytes as the slots' formats lay them
// out; other aggregates fold the rows placed on the accessors.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <vector>

#include "engine/sql/plan/QvlRowBatch.h"
#include "engine/sql/tree/QvlSqlStdFunction.h"
#include "engine/storage/types/QvlIntegerType.h"

namespace engine {

class TQvlIntegerGroups;
class TQvlResultRows;
class TQvlSimpleFactor;

// An integer column read from the batches' bytes, and where it lies there.
struct TQvlBatchColumn {
  const TQvlSimpleFactor* Column = nullptr;
  int32_t Slot = -1;
  int32_t At = -1;
  TQvlIntegerImage Image;
};

// An aggregate folded as integers; Column < 0: no column (COUNT(*), or a
// literal).
struct TQvlBatchFold {
  TSqlStdFunction* Function = nullptr;
  int32_t Column = -1;
  bool CountsEveryRow = false;
  TQvlFoldKind Kind = TQvlFoldKind::fkCount;
};

// The integer columns and folds of a query over the batches of a pass.
class TQvlBatchFolds {
 public:
  // Columns a pass reads at most.
  static constexpr size_t kMaxColumns = 8;
  // A row's values read from a batch's bytes.
  struct TRoom {
    std::array<int64_t, kMaxColumns> Values{};
    std::array<bool, kMaxColumns> Nulls{};
  };

  // False when an aggregate of Functions is not folded as integers, or a
  // column it reads is no integer column of the query's relations.
  bool Compile(const std::vector<TQvlFunction*>& Functions);
  // The column's place among those read; -1 when it is no integer column
  // of the query's relations.
  int32_t AddColumn(const TQvlSimpleFactor* Column);
  // Adds the columns read to Needs, with their slots, and as integers
  // where every one is of the plan's relations.
  void Needs(TQvlPassNeeds& Needs);
  // Where the columns lie in Batch's bytes (fixed for a pass); false when
  // the bytes do not hold one.
  bool Locate(const TQvlRowBatch& Batch);
  // Row I's values, and Nulls true where a column is NULL (or its
  // relation has no row there): those the batch's producer handed, else
  // read from its bytes into Room.
  // (Both run once a row of a long pass: inlined into its loop.)
  [[gnu::always_inline]] void Read(const TQvlRowBatch& Batch, int32_t I, TRoom& Room, const int64_t*& Values,
                                   const bool*& Nulls) const {
    if (Batch.Integers() != nullptr) {
      const size_t at = static_cast<size_t>(I) * FColumns.size();
      Values = Batch.Integers() + at;
      Nulls = Batch.IntegerNulls() + at;
      return;
    }
    for (size_t c = 0; c < FColumns.size(); ++c) {
      const TQvlBatchColumn& column = FColumns[c];
      const uint8_t* bytes = Batch.Row(I)[column.Slot] > 0 ? Batch.Bytes(I, column.Slot) : nullptr;
      Room.Nulls[c] = bytes == nullptr || !ReadIntegerImage(column.Image, bytes + column.At, Room.Values[c]);
    }
    Values = Room.Values.data();
    Nulls = Room.Nulls.data();
  }
  // Folds a row's values into States (one per fold).
  [[gnu::always_inline]] void Add(const int64_t* Values, const bool* Nulls, TQvlIntegerFold* States) const {
    const TQvlBatchFold* folds = FFolds.data();
    const size_t count = FFolds.size();
    for (size_t f = 0; f < count; ++f) {
      const TQvlBatchFold& fold = folds[f];
      const bool column = fold.Column >= 0;
      FoldValue(fold, States[f], column ? Values[fold.Column] : 0, column && Nulls[fold.Column]);
    }
  }
  const std::vector<TQvlBatchFold>& Folds() const { return FFolds; }
  size_t ColumnCount() const { return FColumns.size(); }
  // The functions the folds go into, in order.
  std::vector<TSqlStdFunction*> Functions() const;

 private:
  // Folds Value (or nothing for a NULL) into State as the aggregate's
  // running values would take it.
  [[gnu::always_inline]] static void FoldValue(const TQvlBatchFold& Fold, TQvlIntegerFold& State, int64_t Value,
                                               bool Null) {
    if (Fold.Column < 0) {
      if (Fold.CountsEveryRow) ++State.Count;
      return;
    }
    if (Null) return;
    const bool first = State.Count == 0;
    if (first) State.First = Value;
    switch (Fold.Kind) {
      case TQvlFoldKind::fkCount:
        break;
      case TQvlFoldKind::fkSum:
        State.Sum += static_cast<uint64_t>(Value);
        break;
      case TQvlFoldKind::fkFloatSum:
        // Value by value, in the order of the rows, as the running sum adds.
        State.FloatSum = first ? static_cast<double>(Value) : State.FloatSum + static_cast<double>(Value);
        break;
      case TQvlFoldKind::fkMin:
        if (first || Value < State.Best) State.Best = Value;
        break;
      case TQvlFoldKind::fkMax:
        if (first || Value > State.Best) State.Best = Value;
        break;
    }
    ++State.Count;
  }

  std::vector<TQvlBatchColumn> FColumns;
  std::vector<TQvlBatchFold> FFolds;
};

// One group of all rows (an aggregation without GROUP BY). Functions: all
// those of the query, fresh from a reset; they fold integers read from the
// rows' bytes when every aggregate allows it, else each placed row.
class TQvlFoldSink final : public TQvlRowSink {
 public:
  explicit TQvlFoldSink(std::vector<TQvlFunction*> Functions);
  void Needs(TQvlPassNeeds& Needs) override;
  bool Take(const TQvlRowBatch& Batch) override;
  // After the pass: the integer folds into the functions; the pass's last
  // row (the one the group's row is emitted on) into Rows; the first
  // failure of the folding into Error, as folding row by row would keep it.
  void Finish(TQvlResultRows& Rows, std::exception_ptr& Error);

 private:
  std::vector<TQvlFunction*> FFunctions;
  TQvlBatchFolds FFolds;
  bool FIntegers = false;
  bool FLocated = false;
  std::vector<TQvlIntegerFold> FStates;
  std::vector<int32_t> FLast;
  std::exception_ptr FError;
};

// Groups by integer key columns of one relation: each group's folds are
// kept in Groups (made anew). FirstRows: each group's first row becomes a
// row of Rows (what a DISTINCT over the keys keeps: the first met in the
// plan's order, the earliest record where the rows come otherwise), else no
// row does and the pass is given up when its groups outgrow what one pass
// may keep.
class TQvlIntegerGroupSink final : public TQvlRowSink {
 public:
  // Keys: at most TQvlIntegerGroups::kMaxKeys; Functions: all of the query
  // (none for a DISTINCT).
  TQvlIntegerGroupSink(const std::vector<const TQvlSimpleFactor*>& Keys, const std::vector<TQvlFunction*>& Functions,
                       bool FirstRows, TQvlIntegerGroups& Groups, TQvlResultRows& Rows);
  // The keys and the functions are of the sink's forms.
  bool Ready() const { return FReady; }
  bool GaveUp() const { return FGaveUp; }
  void Needs(TQvlPassNeeds& Needs) override;
  bool Take(const TQvlRowBatch& Batch) override;
  // After the pass: the earliest rows of the groups, in record order.
  void Finish();

 private:
  TQvlBatchFolds FFolds;
  std::vector<int32_t> FKeys;
  bool FFirstRows;
  TQvlIntegerGroups& FGroups;
  TQvlResultRows& FRows;
  bool FReady = false;
  bool FLocated = false;
  bool FEarliest = false;
  bool FGaveUp = false;
};

}  // namespace engine
