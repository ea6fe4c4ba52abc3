// Consumers of a pass that fold its rows into a query's aggregates.
#include "engine/sql/plan/QvlFoldSinks.h"

#include <algorithm>
#include <array>

#include "engine/sql/plan/QvlIntegerGroups.h"
#include "engine/sql/plan/QvlResultRows.h"
#include "engine/sql/tree/QvlExpression.h"

namespace engine {

// ---------------------------------------------------------------- columns and folds

bool TQvlBatchFolds::Compile(const std::vector<TQvlFunction*>& Functions) {
  FFolds.clear();
  for (TQvlFunction* function : Functions) {
    // A function that is no aggregate folds nothing row by row.
    if (!function->IsAggregation()) continue;
    auto* standard = dynamic_cast<TSqlStdFunction*>(function);
    TQvlBatchFold fold;
    const TQvlSimpleFactor* column = nullptr;
    // The cast gives null for an aggregate of another class, and one such aggregate is enough to
    // refuse integer folding for the whole query. Folds gathered before it stay in FFolds, so the
    // list is usable only after a true result.
    if (standard == nullptr || !standard->IntegerFoldKind(column, fold.CountsEveryRow, fold.Kind)) return false;
    fold.Function = standard;
    if (column != nullptr && (fold.Column = AddColumn(column)) < 0) return false;
    FFolds.push_back(fold);
  }
  return true;
}

int32_t TQvlBatchFolds::AddColumn(const TQvlSimpleFactor* Column) {
  int32_t at = 0;
  TQvlIntegerImage image;
  if (Column == nullptr || Column->Accessor() == nullptr || !Column->RecordIntegerColumn(at, image)) return -1;
  // Columns are shared by accessor and field number: SUM(a), MIN(a), SUM(b) get places 0, 0 and 1.
  // The search precedes the limit check, so with 8 columns held an aggregate over one of them
  // still compiles and only a ninth distinct column is refused.
  for (size_t c = 0; c < FColumns.size(); ++c) {
    const TQvlSimpleFactor& held = *FColumns[c].Column;
    if (held.Accessor() == Column->Accessor() && held.FieldNo() == Column->FieldNo()) return static_cast<int32_t>(c);
  }
  if (FColumns.size() >= kMaxColumns) return -1;
  FColumns.push_back(TQvlBatchColumn{Column, -1, -1, image});
  return static_cast<int32_t>(FColumns.size() - 1);
}

void TQvlBatchFolds::Needs(TQvlPassNeeds& Needs) {
  bool all = true;
  for (TQvlBatchColumn& column : FColumns) {
    column.Slot = Needs.SlotOf(column.Column->Accessor());
    if (column.Slot >= 0) Needs.Add(column.Slot, column.Column->FieldNo());
    all = all && column.Slot >= 0;
  }
  // Integers are requested for all columns or none, in FColumns order, because Read finds row I's
  // values at I * FColumns.size(): with 3 columns, row 2 starts at 6, and a list lacking one
  // column would shift the values after it.
  if (!all) return;
  for (const TQvlBatchColumn& column : FColumns) Needs.Integers.emplace_back(column.Slot, column.Column->FieldNo());
}

bool TQvlBatchFolds::Locate(const TQvlRowBatch& Batch) {
  for (TQvlBatchColumn& column : FColumns) {
    const bool held = column.Slot >= 0 && column.Slot < Batch.Width();
    column.At = held ? Batch.FieldOffset(column.Slot, column.Column->FieldNo()) : -1;
    if (column.At < 0) return false;
  }
  return true;
}

std::vector<TSqlStdFunction*> TQvlBatchFolds::Functions() const {
  std::vector<TSqlStdFunction*> functions;
  functions.reserve(FFolds.size());
  for (const TQvlBatchFold& fold : FFolds) functions.push_back(fold.Function);
  return functions;
}

// ---------------------------------------------------------------- one group

TQvlFoldSink::TQvlFoldSink(std::vector<TQvlFunction*> Functions) : FFunctions(std::move(Functions)) {
  FIntegers = FFolds.Compile(FFunctions);
}

void TQvlFoldSink::Needs(TQvlPassNeeds& Needs) {
  FLocated = false;
  FLast.clear();
  FError = nullptr;
  if (FIntegers) {
    FFolds.Needs(Needs);
    FStates.assign(FFolds.Folds().size(), TQvlIntegerFold{});
    Needs.Scan = true;
  } else {
    Needs.Placed = true;
  }
}

bool TQvlFoldSink::Take(const TQvlRowBatch& Batch) {
  if (Batch.Count() == 0) return true;
  // The row is copied because Finish, which emits it, gets no batch. Each non-empty batch
  // overwrites the copy, so the last one wins.
  FLast.assign(Batch.Row(Batch.Count() - 1), Batch.Row(Batch.Count() - 1) + Batch.Width());
  if (FIntegers && !FLocated) FLocated = FFolds.Locate(Batch);
  if (FIntegers && FLocated) {
    TQvlBatchFolds::TRoom room;
    const int32_t count = Batch.Count();
    for (int32_t i = 0; i < count; ++i) {
      const int64_t* values = nullptr;
      const bool* nulls = nullptr;
      FFolds.Read(Batch, i, room, values, nulls);
      FFolds.Add(values, nulls, FStates.data());
    }
    return true;
  }
  // Row by row on the placed rows; the first failure is kept and the rest
  // of the pass folds nothing more, as folding while finding would do.
  for (int32_t i = 0; i < Batch.Count() && !FError; ++i) {
    // The functions read their arguments from the accessors, so the row has to be placed before
    // they are called.
    Batch.Place(i);
    try {
      for (TQvlFunction* function : FFunctions) function->CalcAggregations();
    } catch (...) {
      FError = std::current_exception();
    }
  }
  // True even after a failure: the pass runs on, and FLast still ends up at its last row.
  return true;
}

void TQvlFoldSink::Finish(TQvlResultRows& Rows, std::exception_ptr& Error) {
  // A pass without rows never sets FLocated, so no fold is applied and the functions keep their
  // reset state.
  if (FIntegers && FLocated && !FError) {
    for (size_t f = 0; f < FStates.size(); ++f) {
      try {
        FFolds.Folds()[f].Function->ApplyIntegerFold(FStates[f]);
      } catch (...) {
        FError = std::current_exception();
        break;
      }
    }
  }
  if (!FLast.empty()) Rows.Append(FLast.data());
  // An error the caller already holds came first and is not replaced.
  if (FError && !Error) Error = FError;
}

// ---------------------------------------------------------------- integer groups

TQvlIntegerGroupSink::TQvlIntegerGroupSink(const std::vector<const TQvlSimpleFactor*>& Keys,
                                           const std::vector<TQvlFunction*>& Functions, bool FirstRows,
                                           TQvlIntegerGroups& Groups, TQvlResultRows& Rows)
    : FFirstRows(FirstRows), FGroups(Groups), FRows(Rows) {
  // Compile runs before the keys are added, so aggregate columns take the first places and a key
  // that is also aggregated reuses its place: GROUP BY a with SUM(b), MAX(a) reads b at 0 and a at
  // 1, and FKeys holds 1.
  FReady = !Keys.empty() && Keys.size() <= TQvlIntegerGroups::kMaxKeys && FFolds.Compile(Functions);
  for (size_t k = 0; k < Keys.size() && FReady; ++k) {
    const int32_t column = FFolds.AddColumn(Keys[k]);
    // All keys must share one accessor because Take identifies a row by a single record number.
    FReady = column >= 0 && (k == 0 || Keys[k]->Accessor() == Keys[0]->Accessor());
    FKeys.push_back(column);
  }
}

void TQvlIntegerGroupSink::Needs(TQvlPassNeeds& Needs) {
  // The functions are passed in fold order, so Add can index a group's states by the fold's
  // position.
  FGroups.Reset(FKeys.size(), FFolds.Functions());
  FLocated = false;
  FEarliest = false;
  FGaveUp = false;
  FFolds.Needs(Needs);
  Needs.Scan = true;
  Needs.Earliest = FFirstRows && FFolds.Folds().empty();
}

bool TQvlIntegerGroupSink::Take(const TQvlRowBatch& Batch) {
  if (!FLocated) {
    if (!FFolds.Locate(Batch) || Batch.Width() != 1) {
      FGaveUp = true;
      return false;
    }
    FLocated = true;
    // Out of plan order, the first row met need not be the one to keep, so appending waits until
    // Finish, when every group's lowest record number is known.
    FEarliest = !Batch.InPlanOrder();
  }
  TQvlBatchFolds::TRoom room;
  std::array<int64_t, TQvlIntegerGroups::kMaxKeys> keys{};
  std::array<bool, TQvlIntegerGroups::kMaxKeys> keyNulls{};
  const int32_t count = Batch.Count();
  for (int32_t i = 0; i < count; ++i) {
    const int32_t recordNo = Batch.Row(i)[0];
    const int64_t* values = nullptr;
    const bool* nulls = nullptr;
    FFolds.Read(Batch, i, room, values, nulls);
    for (size_t k = 0; k < FKeys.size(); ++k) {
      keys[k] = values[static_cast<size_t>(FKeys[k])];
      keyNulls[k] = nulls[static_cast<size_t>(FKeys[k])];
    }
    bool made = false;
    const int32_t group = FGroups.Find(keys.data(), keyNulls.data(), recordNo, made);
    // A grouping's groups are bounded: the fill's other roads take more.
    if (made && !FFirstRows && FGroups.Full()) {
      // Rows already folded stay in FGroups, so after giving up the groups are incomplete and the
      // caller has to check GaveUp before using them.
      FGaveUp = true;
      return false;
    }
    if (FEarliest) {
      FGroups.KeepEarliest(group, recordNo);
    } else if (made && FFirstRows) {
      FRows.Append(&recordNo);
    }
    FFolds.Add(values, nulls, FGroups.Folds(group));
  }
  return true;
}

void TQvlIntegerGroupSink::Finish() {
  // In plan order Take has already appended the first rows, and after giving up the record numbers
  // cover only part of the pass.
  if (!FEarliest || FGaveUp) return;
  std::vector<int32_t> firsts(static_cast<size_t>(FGroups.Count()));
  for (int32_t group = 0; group < FGroups.Count(); ++group)
    firsts[static_cast<size_t>(group)] = FGroups.FirstRecordNo(group);
  // Groups are numbered as they were met, so their records can be out of order: firsts of 7, 3, 5
  // are appended as 3, 5, 7.
  std::sort(firsts.begin(), firsts.end());
  for (const int32_t recordNo : firsts) FRows.Append(&recordNo);
}

}  // namespace engine
