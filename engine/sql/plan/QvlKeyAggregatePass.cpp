// The walk of one relation's plain pass: its condition compiled once per
// pass by the test compiler into steps on the bytes, then tested as one loop
// over the entries of the index pages, or over the records in place or as
// the accessor steps to them when the entries do not hold every column; the
// rows that pass go to the consumer a run at a time, with the integers it
// reads as numbers read once a row together with the condition's.
#include "engine/sql/plan/QvlKeyAggregatePass.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/plan/QvlQueryExecPlan.h"
#include "engine/sql/plan/QvlRowBatch.h"
#include "engine/sql/plan/QvlTestProgram.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/types/QvlIntegerType.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"

namespace engine {

namespace {

// Places the columns of the walk's program: in the index entries or in the
// records of the walked accessor.
class TWalkPlacer final : public TQvlTestPlacer {
 public:
  TWalkPlacer(TQvlAccessor& Accessor, bool FromEntries) : FAccessor(Accessor), FFromEntries(FromEntries) {}

  TPlace Place(const TQvlFixedIntegerTest& Fixed, TQvlFixedTest& Test) override {
    const TQvlSimpleFactor& column = *Fixed.Column;
    if (column.Accessor() != &FAccessor) return TPlace::Refuse;
    const bool placed =
        FFromEntries ? column.KeyIntegerColumn(Test.At, Test.Image) : column.RecordIntegerColumn(Test.At, Test.Image);
    return placed ? TPlace::Here : TPlace::Refuse;
  }
  // A text column is matched in the records only.
  TPlace PlaceLike(const TQvlFixedLikeTest& Like, int32_t& At) override {
    if (FFromEntries || Like.Column->Accessor() != &FAccessor || !Like.Column->RecordColumn(At)) return TPlace::Refuse;
    return TPlace::Here;
  }

 private:
  TQvlAccessor& FAccessor;
  bool FFromEntries;
};

// Condition as a program the walk of Accessor runs on its entries
// (FromEntries) or records; false when it is not all on those bytes.
bool CompileWalk(TQvlSearchCondition* Condition, TQvlAccessor& Accessor, bool FromEntries, TQvlTestProgram& Program) {
  TQvlTestOptions options;
  options.Members = true;
  options.Likes = true;
  options.Rows = true;
  TWalkPlacer placer(Accessor, FromEntries);
  return Program.Compile(Condition, options, placer) && Program.OnBytes();
}

// Whether the index path of Accessor holds every field Needs reads in its
// entries.
bool EntriesHold(TQvlAccessor& Accessor, const TQvlPassNeeds& Needs) {
  return std::all_of(Needs.Fields.begin(), Needs.Fields.end(),
                     [&](const auto& Field) { return Accessor.KeyColumnOffset(Field.second) >= 0; });
}

// The rows of a walk's runs that its program passes, handed on a run at a
// time, with the integers the consumer reads as numbers where the rows'
// bytes hold them all: read once a row with the program's own columns.
class TWalkRows {
 public:
  // Batch: its format set for the walk.
  TWalkRows(TQvlTestProgram& Program, TQvlRowBatch& Batch, const TQvlPassNeeds& Needs)
      : FProgram(Program), FBatch(Batch) {
    for (const auto& [slot, fieldNo] : Needs.Integers) {
      const int32_t at = slot == 0 ? Batch.FieldOffset(0, fieldNo) : -1;
      const auto* type = at >= 0 ? dynamic_cast<const TQvlIntegerType*>(Batch.Accessor(0)->GetDataType(fieldNo))
                                 : nullptr;
      const int32_t read = type != nullptr ? Program.AddRead(at, type->Image()) : -1;
      if (read < 0) {
        FReads.clear();
        return;
      }
      FReads.push_back(static_cast<size_t>(read));
    }
  }

  // The Count rows Stride bytes apart from Rows, RecordNo(row, i) the
  // number of row i; what Sink answers.
  template <class TRecordNo>
  bool Take(const uint8_t* Rows, int Count, int Stride, const TRecordNo& RecordNo, TQvlRowSink& Sink) {
    const size_t width = FReads.size();
    const size_t room = static_cast<size_t>(Count) * width;
    if (FRoom < room) {
      FValues = std::make_unique<int64_t[]>(room);
      FNulls = std::make_unique<bool[]>(room);
      FRoom = room;
    }
    std::array<int64_t, TQvlTestProgram::kMaxReads> values;
    std::array<bool, TQvlTestProgram::kMaxReads> nulls;
    const size_t* reads = FReads.data();
    int64_t* keptValues = FValues.get();
    bool* keptNulls = FNulls.get();
    FBatch.Clear();
    FBatch.Reserve(static_cast<size_t>(Count));
    int32_t kept = 0;
    for (int i = 0; i < Count; ++i) {
      const uint8_t* row = Rows + static_cast<ptrdiff_t>(i) * Stride;
      if (!FProgram.Holds(row, values.data(), nulls.data())) continue;
      for (size_t k = 0; k < width; ++k) {
        *keptValues++ = values[reads[k]];
        *keptNulls++ = nulls[reads[k]];
      }
      FBatch.Add(RecordNo(row, i), row);
      ++kept;
    }
    if (kept == 0) return true;
    if (width > 0) FBatch.SetIntegers(FValues.get(), FNulls.get());
    return Sink.Take(FBatch);
  }

 private:
  TQvlTestProgram& FProgram;
  TQvlRowBatch& FBatch;
  // The places of the needs' Integers among the program's reads; none
  // when the rows' bytes do not hold them all.
  std::vector<size_t> FReads;
  // The integers handed with a batch: room for FRoom of them.
  std::unique_ptr<int64_t[]> FValues;
  std::unique_ptr<bool[]> FNulls;
  size_t FRoom = 0;
};

// An index entry's record number.
int32_t EntryRecordNo(const uint8_t* Entry, int) { return TmkMemory::ReadInt32(Entry, 0); }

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
    // No condition: every entry passes.
    TQvlTestProgram all;
    TWalkRows rows(all, batch, Needs);
    // A failed walk ends the pass where it failed, as a failed step does.
    if (Accessor.WalkPath([&](const uint8_t* Entries, int Count, int Stride) {
          return rows.Take(Entries, Count, Stride, EntryRecordNo, Sink);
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
  TQvlTestProgram entries;
  if (!Needs.Records && CompileWalk(plan->SearchCondition(), *accessor, true, entries) &&
      EntriesHold(*accessor, Needs)) {
    batch.SetFormat(0, TQvlSlotFormat{TQvlSlotBytes::Entry, 0});
    TWalkRows rows(entries, batch, Needs);
    // A failed walk ends the pass where it failed, as a failed step does.
    if (accessor->WalkPath([&](const uint8_t* Entries, int Count, int Stride) {
          return rows.Take(Entries, Count, Stride, EntryRecordNo, Sink);
        }) != 1)
      return true;
  }
  // The records in runs read in place from the data pages where the path
  // is the plain record order, else the accessor's own steps, each record's
  // columns read in place; a failed step ends the pass as it ends the plan's.
  TQvlTestProgram records;
  if (!CompileWalk(plan->SearchCondition(), *accessor, false, records)) return false;
  batch.SetFormat(0, TQvlSlotFormat{TQvlSlotBytes::Record, 0});
  TWalkRows rows(records, batch, Needs);
  const int16_t walked = accessor->WalkRecords([&](const uint8_t* Records, int Count, int Stride, int32_t FirstRecNo) {
    return rows.Take(Records, Count, Stride, [FirstRecNo](const uint8_t*, int I) { return FirstRecNo + I; }, Sink);
  });
  if (walked != 1) return true;
  batch.SetPositioned(true);
  while (accessor->RecordNo() != 0 && accessor->Next() == 0) {
    const uint8_t* record = accessor->RecordPtr();
    if (!records.Holds(record)) continue;
    batch.Clear();
    batch.Add(accessor->RecordNo(), record);
    if (!Sink.Take(batch)) break;
  }
  return true;
}

}  // namespace engine
