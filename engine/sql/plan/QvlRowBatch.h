// What a pass over a plan hands to its consumer: batches of rows, each row
// the record numbers of the plan's relations (its slots, in the order of the
// plan's accessor set) and, for the slots whose fields the consumer reads,
// the bytes the producer already has (a record or an index entry, laid out
// as stored). A consumer states what it reads (TQvlPassNeeds) and reads a
// slot by its format, whichever producer filled it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/storage/schema/QvlExpressions.h"

namespace engine {

class TQvlAccessor;
class TQvlAccessorSet;

enum class TQvlSlotBytes : uint8_t { None, Record, Entry };

// How a slot's bytes are laid out; fixed for a pass.
struct TQvlSlotFormat {
  TQvlSlotBytes Bytes = TQvlSlotBytes::None;
  // Record: the bytes start at this offset of the record (those before it
  // and past the fields asked for are not there).
  int32_t From = 0;
};

// What a consumer reads of a pass's rows.
struct TQvlPassNeeds {
  // The plan's accessors, in slot order (set by the pass before it asks).
  const TQvlAccessorSet* Accessors = nullptr;
  // (slot, field number) of every column read from the batches' bytes.
  std::vector<std::pair<int32_t, int16_t>> Fields;
  // Of those, the integer columns read as numbers: a producer that reads
  // them anyway may hand them decoded (TQvlRowBatch::Integers).
  std::vector<std::pair<int32_t, int16_t>> Integers;
  // Every row is placed (its accessors put on its records) to evaluate
  // expressions over them.
  bool Placed = false;
  // The rows are folded into expressions as they come, which may read
  // outer references: only the plan's own steps update those row by row.
  bool Stepped = false;
  // The bytes are wanted as the records hold them, not from index entries.
  bool Records = false;
  // Every row of a long pass is taken (folded or sorted): a walk of the
  // relation in runs pays for its preparation.
  bool Scan = false;
  // Of rows whose fields are equal only the one of the lowest record number
  // counts: the rows may come in another order than the plan's.
  bool Earliest = false;

  void Add(int32_t Slot, int16_t FieldNo) { Fields.emplace_back(Slot, FieldNo); }
  bool Reads(int32_t Slot) const;
  // The slot of Accessor; -1 when the plan reads none such.
  int32_t SlotOf(const TQvlAccessor* Accessor) const;
};

// Rows of a pass; valid while the consumer takes them (the bytes may point
// into pages or work room the producer reuses afterwards).
class TQvlRowBatch {
 public:
  // ---- Producer side ----
  // Rows of Accessors' relations from now on (one slot of no relation
  // without them), no bytes; InPlanOrder: the rows come in the order the
  // plan's steps find them.
  void Start(const TQvlAccessorSet* Accessors, bool InPlanOrder = true);
  void SetFormat(int32_t Slot, TQvlSlotFormat Format) { FFormats[static_cast<size_t>(Slot)] = Format; }
  // A batch of one row whose accessors stand on it.
  void SetPositioned(bool Value) { FPositioned = Value; }
  void Clear() {
    FNumbers.clear();
    FBytes.clear();
    FIntegers = nullptr;
  }
  // After the rows: row I's integers of the needs' Integers are at
  // Values + I * their count, Nulls alike (true: NULL); the producer
  // keeps them while the consumer takes the batch.
  void SetIntegers(const int64_t* Values, const bool* Nulls) {
    FIntegers = Values;
    FIntegerNulls = Nulls;
  }
  void Reserve(size_t Rows);
  // A row: Width() record numbers (0 or less: no row of that relation) and
  // as many byte pointers (null: none, or the record could not be read).
  void Add(const int32_t* Numbers, const uint8_t* const* Bytes) {
    FNumbers.insert(FNumbers.end(), Numbers, Numbers + FWidth);
    FBytes.insert(FBytes.end(), Bytes, Bytes + FWidth);
  }
  // The next slot of the row being added, slot by slot.
  void Add(int32_t Number, const uint8_t* Bytes) {
    FNumbers.push_back(Number);
    FBytes.push_back(Bytes);
  }

  // ---- Consumer side ----
  int32_t Width() const { return FWidth; }
  int32_t Count() const { return static_cast<int32_t>(FNumbers.size() / static_cast<size_t>(FWidth)); }
  const int32_t* Row(int32_t I) const { return &FNumbers[static_cast<size_t>(I) * static_cast<size_t>(FWidth)]; }
  const uint8_t* Bytes(int32_t I, int32_t Slot) const {
    return FBytes[static_cast<size_t>(I) * static_cast<size_t>(FWidth) + static_cast<size_t>(Slot)];
  }
  const TQvlSlotFormat& Format(int32_t Slot) const { return FFormats[static_cast<size_t>(Slot)]; }
  // The producer handed the integers of the needs' Integers decoded: row
  // I's, Count of them, are at Integers() + I * Count (else the bytes hold
  // them).
  const int64_t* Integers() const { return FIntegers; }
  const bool* IntegerNulls() const { return FIntegerNulls; }
  // Where column FieldNo of Slot lies in the slot's bytes; -1 when they do
  // not hold it.
  int32_t FieldOffset(int32_t Slot, int16_t FieldNo) const;
  TQvlAccessor* Accessor(int32_t Slot) const { return FAccessors[static_cast<size_t>(Slot)]; }
  bool Positioned() const { return FPositioned; }
  bool InPlanOrder() const { return FInPlanOrder; }
  // Puts the accessors on row I's records (before the first record where
  // it has none); nothing for a positioned batch.
  void Place(int32_t I) const;

 private:
  int32_t FWidth = 1;
  std::vector<TQvlAccessor*> FAccessors;
  std::vector<TQvlSlotFormat> FFormats;
  std::vector<int32_t> FNumbers;
  std::vector<const uint8_t*> FBytes;
  bool FPositioned = false;
  bool FInPlanOrder = true;
  const int64_t* FIntegers = nullptr;
  const bool* FIntegerNulls = nullptr;
};

// A consumer of a pass's rows.
class TQvlRowSink {
 public:
  virtual ~TQvlRowSink() = default;
  // Once per pass, after the plan's reset, before the first batch: what the
  // consumer reads of the rows (Needs comes empty).
  virtual void Needs(TQvlPassNeeds& Needs) = 0;
  // The next rows; false stops the pass (enough rows, or given up).
  virtual bool Take(const TQvlRowBatch& Batch) = 0;
};

}  // namespace engine
