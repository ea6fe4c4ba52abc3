// The walk of one relation's plain pass: its condition compiled once per
// pass, then tested as one loop over the entries of the index pages, or over
// the records in place or as the accessor steps to them when the entries do
// not hold every column; the rows that pass go to the consumer a run at a
// time.
#include "engine/sql/plan/QvlKeyAggregatePass.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "engine/sql/plan/QvlQueryExecPlan.h"
#include "engine/sql/plan/QvlRowBatch.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/sql/tree/QvlSqlSubQueryComparison.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/tables/catalog/QvlCatalog.h"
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

class TKeyAggregateProgram {
 public:
  // FromEntries: the columns are read from the index entries, else from
  // the records.
  TKeyAggregateProgram(TQvlAccessor& Accessor, bool FromEntries) : FAccessor(Accessor), FFromEntries(FromEntries) {}

  // False when the condition is not of the walk's forms.
  bool Compile(TQvlSearchCondition* Condition) { return CompileCondition(Condition); }

  // Whether the row whose columns Image holds makes the condition true.
  bool Passes(const uint8_t* Image) {
    std::array<int64_t, kMaxColumns> values{};
    std::array<bool, kMaxColumns> nulls{};
    for (size_t c = 0; c < FColumns.size(); ++c)
      nulls[c] = !ReadIntegerImage(FColumns[c].Image, Image + FColumns[c].At, values[c]);
    if (!Holds(values, nulls)) return false;
    for (const std::unique_ptr<TLike>& like : FLikes)
      if (!LikeHolds(*like, Image)) return false;
    return true;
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

  TQvlAccessor& FAccessor;
  bool FFromEntries;
  std::vector<TColumn> FColumns;
  std::vector<TTest> FTests;
  std::vector<std::unique_ptr<TLike>> FLikes;
};

// Whether the index path of Accessor holds every field Needs reads in its
// entries.
bool EntriesHold(TQvlAccessor& Accessor, const TQvlPassNeeds& Needs) {
  return std::all_of(Needs.Fields.begin(), Needs.Fields.end(),
                     [&](const auto& Field) { return Accessor.KeyColumnOffset(Field.second) >= 0; });
}

// The entries Count entries Stride bytes apart that Program passes into
// Batch (null Program: all), then to Sink; what Sink answers.
bool TakeEntries(const uint8_t* Entries, int Count, int Stride, TKeyAggregateProgram* Program, TQvlRowBatch& Batch,
                 TQvlRowSink& Sink) {
  Batch.Clear();
  Batch.Reserve(static_cast<size_t>(Count));
  for (int i = 0; i < Count; ++i) {
    const uint8_t* entry = Entries + static_cast<ptrdiff_t>(i) * Stride;
    if (Program == nullptr || Program->Passes(entry)) Batch.Add(TmkMemory::ReadInt32(entry, 0), entry);
  }
  return Batch.Count() == 0 || Sink.Take(Batch);
}

// The rows of a pass over the records of Accessor's relation in record
// order without condition, found from the entries of an index that holds
// every field Needs reads instead (the batches say they are not in the
// plan's order). False when no index serves (the accessor is put back
// before the first record of its record-order path; the plan is to be
// reset all the same).
bool WalkEarliestRows(TQvlAccessor& Accessor, const TQvlAccessorSet& Accessors, const TQvlPassNeeds& Needs,
                      TQvlRowSink& Sink) {
  if (Accessor.AccessType() != TQvlAccessType::tatRecordNo || Accessor.Reverse() || Needs.Fields.empty()) return false;
  TQvlRelation& relation = *Accessor.Relation();
  TQvlRowBatch batch;
  batch.Start(&Accessors, false);
  batch.SetFormat(0, TQvlSlotFormat{TQvlSlotBytes::Entry, 0});
  for (TQvlIndexNo indexNo = 0; indexNo < relation.IndexCount(); ++indexNo) {
    if (!relation.CheckIndexOpen(indexNo, false)) continue;
    // The walk reads under the query's read lock and changes nothing: the
    // fields come from the entries.
    Accessor.SetAccess(TQvlAccessType::tatIndex, indexNo, false);
    Accessor.SetKeyReads(true);
    Accessor.ToBoT();
    if (!EntriesHold(Accessor, Needs)) continue;
    // A failed walk ends the pass where it failed, as a failed step does.
    if (Accessor.WalkPath([&](const uint8_t* Entries, int Count, int Stride) {
          return TakeEntries(Entries, Count, Stride, nullptr, batch, Sink);
        }) != 1)
      return true;
  }
  // Back on the plan's path, before its first record.
  Accessor.SetAccess(kNativeSortNo, false);
  Accessor.ToBoT();
  return false;
}

}  // namespace

bool RunPlainWalk(IQvlQueryExecutionPlan& Plan, const TQvlAccessorSet& Accessors, const TQvlPassNeeds& Needs,
                  TQvlRowSink& Sink) {
  auto* plan = dynamic_cast<TQvlQueryExecutionPlan*>(&Plan);
  TQvlAccessor* accessor = plan != nullptr ? plan->PlainPassAccessor() : nullptr;
  if (accessor == nullptr || Accessors.AccessorCount() != 1 || accessor->EditState() != TQvlEditState::esBrowse)
    return false;
  if (Needs.Earliest && plan->SearchCondition() == nullptr) {
    if (WalkEarliestRows(*accessor, Accessors, Needs, Sink)) return true;
    Plan.Reset();
  }
  TQvlRowBatch batch;
  batch.Start(&Accessors);
  TKeyAggregateProgram entries(*accessor, true);
  if (!Needs.Records && entries.Compile(plan->SearchCondition()) && EntriesHold(*accessor, Needs)) {
    batch.SetFormat(0, TQvlSlotFormat{TQvlSlotBytes::Entry, 0});
    // A failed walk ends the pass where it failed, as a failed step does.
    if (accessor->WalkPath([&](const uint8_t* Entries, int Count, int Stride) {
          return TakeEntries(Entries, Count, Stride, &entries, batch, Sink);
        }) != 1)
      return true;
  }
  // The records in runs read in place from the data pages where the path
  // is the plain record order, else the accessor's own steps, each record's
  // columns read in place; a failed step ends the pass as it ends the plan's.
  TKeyAggregateProgram records(*accessor, false);
  if (!records.Compile(plan->SearchCondition())) return false;
  batch.SetFormat(0, TQvlSlotFormat{TQvlSlotBytes::Record, 0});
  const int16_t walked = accessor->WalkRecords([&](const uint8_t* Records, int Count, int Stride, int32_t FirstRecNo) {
    batch.Clear();
    batch.Reserve(static_cast<size_t>(Count));
    for (int i = 0; i < Count; ++i) {
      const uint8_t* record = Records + static_cast<ptrdiff_t>(i) * Stride;
      if (records.Passes(record)) batch.Add(FirstRecNo + i, record);
    }
    return batch.Count() == 0 || Sink.Take(batch);
  });
  if (walked != 1) return true;
  batch.SetPositioned(true);
  while (accessor->RecordNo() != 0 && accessor->Next() == 0) {
    const uint8_t* record = accessor->RecordPtr();
    if (!records.Passes(record)) continue;
    batch.Clear();
    batch.Add(accessor->RecordNo(), record);
    if (!Sink.Take(batch)) break;
  }
  return true;
}

}  // namespace engine
