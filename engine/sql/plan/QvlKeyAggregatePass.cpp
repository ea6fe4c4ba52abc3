// The walk of one relation's plain pass: its condition compiled once per
// pass, then tested as one loop over the entries of the index pages, or over
// the records in place or as the accessor steps to them when the entries do
// not hold every column; the rows that pass go to the consumer a run at a
// time.
#include "engine/sql/plan/QvlKeyAggregatePass.h"

#include <algorithm>
#include <cstdint>

#include "engine/sql/plan/QvlQueryExecPlan.h"
#include "engine/sql/plan/QvlRowBatch.h"
#include "engine/sql/plan/QvlTestProgram.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/storage/base/mkMemory.h"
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
  TWalkPlacer placer(Accessor, FromEntries);
  return Program.Compile(Condition, options, placer);
}

// Whether the index path of Accessor holds every field Needs reads in its
// entries.
bool EntriesHold(TQvlAccessor& Accessor, const TQvlPassNeeds& Needs) {
  return std::all_of(Needs.Fields.begin(), Needs.Fields.end(),
                     [&](const auto& Field) { return Accessor.KeyColumnOffset(Field.second) >= 0; });
}

// The entries Count entries Stride bytes apart that Program passes into
// Batch (null Program: all), then to Sink; what Sink answers.
bool TakeEntries(const uint8_t* Entries, int Count, int Stride, const TQvlTestProgram* Program, TQvlRowBatch& Batch,
                 TQvlRowSink& Sink) {
  Batch.Clear();
  Batch.Reserve(static_cast<size_t>(Count));
  for (int i = 0; i < Count; ++i) {
    const uint8_t* entry = Entries + static_cast<ptrdiff_t>(i) * Stride;
    if (Program == nullptr || Program->Holds(entry)) Batch.Add(TmkMemory::ReadInt32(entry, 0), entry);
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
  TQvlTestProgram entries;
  if (!Needs.Records && CompileWalk(plan->SearchCondition(), *accessor, true, entries) &&
      EntriesHold(*accessor, Needs)) {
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
  TQvlTestProgram records;
  if (!CompileWalk(plan->SearchCondition(), *accessor, false, records)) return false;
  batch.SetFormat(0, TQvlSlotFormat{TQvlSlotBytes::Record, 0});
  const int16_t walked = accessor->WalkRecords([&](const uint8_t* Records, int Count, int Stride, int32_t FirstRecNo) {
    batch.Clear();
    batch.Reserve(static_cast<size_t>(Count));
    for (int i = 0; i < Count; ++i) {
      const uint8_t* record = Records + static_cast<ptrdiff_t>(i) * Stride;
      if (records.Holds(record)) batch.Add(FirstRecNo + i, record);
    }
    return batch.Count() == 0 || Sink.Take(batch);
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
