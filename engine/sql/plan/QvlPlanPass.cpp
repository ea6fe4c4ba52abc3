// The pass over a plan, and the batches it hands on.
#include "engine/sql/plan/QvlPlanPass.h"

#include <algorithm>

#include "engine/sql/plan/QvlQueryExecPlan.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"

namespace engine {

// ---------------------------------------------------------------- batches

bool TQvlPassNeeds::Reads(int32_t Slot) const {
  // A slot for which this is false gets no format from StepRows.
  return std::any_of(Fields.begin(), Fields.end(), [Slot](const auto& Field) { return Field.first == Slot; });
}

// The slot is found by comparing pointers. A null Accessor, a missing set or an accessor outside
// the set gives -1.
int32_t TQvlPassNeeds::SlotOf(const TQvlAccessor* Accessor) const {
  for (int32_t slot = 0; Accessors != nullptr && Accessor != nullptr && slot < Accessors->AccessorCount(); ++slot)
    if (Accessors->GetAccessorAt(slot) == Accessor) return slot;
  return -1;
}

// The batch has at least one slot even without accessors, so a plan over no relation still hands
// on rows, each with a null accessor in slot 0. The formats go back to their default here, so
// SetFormat and SetPositioned belong after Start.
void TQvlRowBatch::Start(const TQvlAccessorSet* Accessors, bool InPlanOrder) {
  FWidth = Accessors != nullptr ? std::max(Accessors->AccessorCount(), 1) : 1;
  FAccessors.assign(static_cast<size_t>(FWidth), nullptr);
  for (int32_t slot = 0; Accessors != nullptr && slot < Accessors->AccessorCount(); ++slot)
    FAccessors[static_cast<size_t>(slot)] = Accessors->GetAccessorAt(slot);
  FFormats.assign(static_cast<size_t>(FWidth), TQvlSlotFormat{});
  FPositioned = false;
  FInPlanOrder = InPlanOrder;
  Clear();
}

void TQvlRowBatch::Reserve(size_t Rows) {
  FNumbers.reserve(Rows * static_cast<size_t>(FWidth));
  FBytes.reserve(Rows * static_cast<size_t>(FWidth));
}

// Where the field starts in the bytes the batch holds for Slot, or -1 when they do not hold it.
// For records, a column at Position 12 in bytes kept from 4 on is at 8, while one at Position 2
// lies before them and gives -1.
int32_t TQvlRowBatch::FieldOffset(int32_t Slot, int16_t FieldNo) const {
  TQvlAccessor* accessor = Accessor(Slot);
  const TQvlSlotFormat& format = Format(Slot);
  if (accessor == nullptr || format.Bytes == TQvlSlotBytes::None) return -1;
  if (format.Bytes == TQvlSlotBytes::Entry) return accessor->KeyColumnOffset(FieldNo);
  TQvlRelation& relation = *accessor->Relation();
  if (FieldNo < 1 || FieldNo > relation.GetColumnCount()) return -1;
  const int32_t at = relation.GetColumnDef(FieldNo).Position - format.From;
  return at >= 0 ? at : -1;
}

void TQvlRowBatch::Place(int32_t I) const {
  if (FPositioned) return;
  const int32_t* row = Row(I);
  for (int32_t slot = 0; slot < FWidth; ++slot) {
    TQvlAccessor* accessor = Accessor(slot);
    if (accessor == nullptr) continue;
    if (row[slot] > 0) {
      accessor->GotoRecord(row[slot]);
    } else {
      accessor->ToBoT();
    }
  }
}

// ---------------------------------------------------------------- the pass

void TQvlPlanPass::Drain(TQvlRowSink& Sink, int32_t MaxRows) const {
  // The plan is reset before DrainPass because the walk expects a plan just reset. When DrainPass
  // answers false nothing was handed on, so StepRows starts from the same state.
  FPlan.Reset();
  TQvlPassNeeds needs;
  needs.Accessors = FAccessors;
  Sink.Needs(needs);
  // The root's own passes take every row, and update no outer reference
  // for each.
  auto* plan = dynamic_cast<TQvlQueryExecutionPlan*>(&FPlan);
  if (plan != nullptr && FAccessors != nullptr && MaxRows <= 0 && !needs.Stepped &&
      plan->DrainPass(*FAccessors, needs, Sink)) {
    return;
  }
  StepRows(needs, Sink, MaxRows);
}

// A slot's fields come from the index entry the accessor stands on where a
// plain pass of one relation reads every one of them from its keys, else
// from the record.
void TQvlPlanPass::StepRows(const TQvlPassNeeds& Needs, TQvlRowSink& Sink, int32_t MaxRows) const {
  TQvlRowBatch& batch = FRoom;
  batch.Start(FAccessors);
  batch.SetPositioned(true);
  const auto* plan = dynamic_cast<const TQvlQueryExecutionPlan*>(&FPlan);
  TQvlAccessor* plain = plan != nullptr && batch.Width() == 1 ? plan->PlainPassAccessor() : nullptr;
  for (int32_t slot = 0; slot < batch.Width(); ++slot) {
    if (!Needs.Reads(slot)) continue;
    // Entries serve a slot only until one needed field is missing from the keys; the loop then
    // turns the whole slot to records.
    bool entries = !Needs.Records && plain != nullptr && plain == batch.Accessor(slot);
    for (const auto& [fieldSlot, fieldNo] : Needs.Fields)
      if (entries && fieldSlot == slot) entries = plain->KeyColumnOffset(fieldNo) >= 0;
    batch.SetFormat(slot, TQvlSlotFormat{entries ? TQvlSlotBytes::Entry : TQvlSlotBytes::Record, 0});
  }
  // The limit is tested before FindNext, so with MaxRows 2 the plan is asked for two rows and no
  // third one is searched for.
  for (int32_t rows = 0; (MaxRows <= 0 || rows < MaxRows) && FPlan.FindNext(); ++rows) {
    batch.Clear();
    for (int32_t slot = 0; slot < batch.Width(); ++slot) {
      TQvlAccessor* accessor = batch.Accessor(slot);
      const int32_t number = accessor != nullptr ? accessor->RecordNo() : 0;
      const TQvlSlotBytes format = batch.Format(slot).Bytes;
      // A row without a record keeps its number but gets null bytes, so that no pointer to an
      // earlier record is handed on.
      batch.Add(number, number <= 0 || format == TQvlSlotBytes::None ? nullptr
                        : format == TQvlSlotBytes::Entry               ? accessor->CurrentIndexInfoPtr()
                                                                       : accessor->RecordPtr());
    }
    if (!Sink.Take(batch)) return;
  }
}

}  // namespace engine
