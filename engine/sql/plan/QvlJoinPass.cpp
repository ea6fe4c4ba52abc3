// The index join's pass in batches: its tests compiled once per pass from
// the join and search conditions (their operands are the pass's), then one
// loop over the outer rows in the plan's order. The inner index is searched
// under the fill's read lock.
#include "engine/sql/plan/QvlJoinPass.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sql/plan/QvlQueryExecPlan.h"
#include "engine/sql/plan/QvlResultRows.h"
#include "engine/sql/plan/QvlRowBatch.h"
#include "engine/sql/plan/QvlTestProgram.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/storage/base/QvlSorter.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "engine/storage/types/QvlIntegerType.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/storage/session/QvlServices.h"
#include "engine/tables/catalog/QvlCatalog.h"

namespace engine {

namespace {

// See SetKeyJoinBatchRows.
std::atomic<size_t> BatchRowsSet{0};

// The bytes [From, To) of a relation's records that the rows hand on.
struct TQvlRecordSpan {
  int32_t From = 0;
  int32_t To = 0;
};

// The level of the inner key column InnerFieldNo; null when none.
const TQvlKeyJoinLevel* LevelOf(const TQvlKeyJoin& Join, int16_t InnerFieldNo) {
  for (const TQvlKeyJoinLevel& level : Join.Levels)
    if (level.InnerFieldNo == InnerFieldNo) return &level;
  return nullptr;
}

// The tests of inner columns outside the key, made on each partner's
// record: those of the join condition (a partner failing one is none, so
// a left row may be left without partner) and those of the search
// condition (a pair failing one is no row, and its outer row is not left
// without partner for it).
struct TInnerTests {
  TQvlFixedTests On;
  TQvlFixedTests Where;
  bool Any() const { return !On.Empty() || !Where.Empty(); }
};

// The search condition's tests on the outer index entries (FromEntries) or
// records: of an outer column, and of an inner key column, which is tested
// on the outer column its level copies, since the two are equal in every
// row with a partner; of a level of one value it must pass that value (see
// ValuePasses). A row without partner has NULL there, which such a test
// must reject: InnerTested is set, and the pass then delivers no such rows.
// Tests of other inner columns are left to TInnerPlacer; one that fails for
// NULL sets InnerTested too.
class TOuterPlacer final : public TQvlTestPlacer {
 public:
  TOuterPlacer(const TQvlKeyJoin& Join, bool FromEntries) : FJoin(Join), FFromEntries(FromEntries) {}
  bool InnerTested() const { return FInnerTested; }

  TPlace Place(const TQvlFixedIntegerTest& Fixed, TQvlFixedTest& Test) override {
    TQvlAccessor& outer = *FJoin.Outer;
    if (Fixed.Column->Accessor() == &outer) {
      const bool placed = FFromEntries ? Fixed.Column->KeyIntegerColumn(Test.At, Test.Image) : Fixed.RecordOffset >= 0;
      return placed ? TPlace::Here : TPlace::Refuse;
    }
    const bool inner = Fixed.Column->Accessor() == FJoin.Inner;
    const TQvlKeyJoinLevel* level = inner ? LevelOf(FJoin, Fixed.Column->FieldNo()) : nullptr;
    if (inner && level == nullptr) {
      if (!Fixed.Holds[kQvlCompareNull]) FInnerTested = true;
      return TPlace::Skip;
    }
    if (level == nullptr || Fixed.Holds[kQvlCompareNull]) return TPlace::Refuse;
    FInnerTested = true;
    if (level->Value != nullptr) return level->ValuePasses(Fixed) ? TPlace::Skip : TPlace::Refuse;
    if (!level->Copy.Recode && !level->Copy.ImageNull) return TPlace::Refuse;
    Test.FieldNo = level->OuterFieldNo;
    Test.At = FFromEntries ? outer.KeyColumnOffset(level->OuterFieldNo) : level->OuterPosition;
    Test.Image = level->Copy.Source;
    return Test.At >= 0 ? TPlace::Here : TPlace::Refuse;
  }

 private:
  const TQvlKeyJoin& FJoin;
  bool FFromEntries;
  bool FInnerTested = false;
};

// Tests of inner columns on the partners' records: of columns outside the
// key (InKeyToo: of key columns as well); other columns are left to
// another placer.
class TInnerPlacer final : public TQvlTestPlacer {
 public:
  TInnerPlacer(const TQvlKeyJoin& Join, bool InKeyToo) : FJoin(Join), FInKeyToo(InKeyToo) {}
  TPlace Place(const TQvlFixedIntegerTest& Fixed, TQvlFixedTest&) override {
    if (Fixed.Column->Accessor() != FJoin.Inner) return FInKeyToo ? TPlace::Refuse : TPlace::Skip;
    if (!FInKeyToo && LevelOf(FJoin, Fixed.Column->FieldNo()) != nullptr) return TPlace::Skip;
    return Fixed.RecordOffset >= 0 ? TPlace::Here : TPlace::Refuse;
  }

 private:
  const TQvlKeyJoin& FJoin;
  bool FInKeyToo;
};

// Factors (Condition's one AND term, or Factors) as fixed tests Placer
// places; false when any is none.
template <class TFactors>
bool CompileFixed(const TFactors& Factors, TQvlTestPlacer& Placer, TQvlFixedTests& Tests) {
  TQvlTestProgram program;
  return program.Compile(Factors, TQvlTestOptions(), Placer) && program.FixedTests(Tests);
}

// Room for records that is filled before it is read: it is not cleared,
// and it is kept for the next use.
class TRecordRoom {
 public:
  // At least Size bytes; what they held before is not kept.
  uint8_t* Room(size_t Size) {
    if (Size > FCapacity) {
      FData.reset();
      FData = std::make_unique_for_overwrite<uint8_t[]>(Size);
      FCapacity = Size;
    }
    return FData.get();
  }
  uint8_t* Data() const { return FData.get(); }
  size_t Capacity() const { return FCapacity; }

 private:
  std::unique_ptr<uint8_t[]> FData;
  size_t FCapacity = 0;
};

// Positions 0..Count-1 in the order of their record numbers (NumberAt of a
// position; numbers are 1 or more), equal numbers in position order: each
// packed with its number above it, so that plain integers are sorted. Many
// are sorted by the digits of their numbers (Scratch is work room): the
// positions come in order, and each pass keeps the order of equal digits.
template <class TNumberAt>
void SortByRecordNumber(size_t Count, const TNumberAt& NumberAt, std::vector<uint64_t>& Order,
                        std::vector<uint64_t>& Scratch) {
  constexpr size_t kDigitBits = 11;
  constexpr size_t kRadixFrom = 1024;
  Order.resize(Count);
  uint32_t highest = 0;
  for (size_t i = 0; i < Count; ++i) {
    const auto number = static_cast<uint32_t>(NumberAt(i));
    highest = std::max(highest, number);
    Order[i] = uint64_t{number} << 32 | i;
  }
  if (Count < kRadixFrom) {
    std::sort(Order.begin(), Order.end());
    return;
  }
  Scratch.resize(Count);
  constexpr size_t kDigits = size_t{1} << kDigitBits;
  std::array<size_t, kDigits> starts{};
  for (size_t shift = 32; shift < 32 + static_cast<size_t>(std::bit_width(highest)); shift += kDigitBits) {
    const auto digit = [shift](uint64_t Packed) { return static_cast<size_t>(Packed >> shift) & (kDigits - 1); };
    starts.fill(0);
    for (const uint64_t packed : Order) ++starts[digit(packed)];
    size_t at = 0;
    for (size_t& start : starts) at += std::exchange(start, at);
    for (const uint64_t packed : Order) Scratch[starts[digit(packed)]++] = packed;
    Order.swap(Scratch);
  }
}
inline uint32_t PositionOf(uint64_t Packed) { return static_cast<uint32_t>(Packed); }
inline uint32_t NumberOf(uint64_t Packed) { return static_cast<uint32_t>(Packed >> 32); }

// Bytes apart of which a walk over records goes on in one: a gap of fewer
// records than fill them loads no page that holds none of the records.
constexpr size_t kWalkGapBytes = 4096;

// The records of Order (record numbers with positions, in number order) to
// Visit(Position, Record), where the relation walks its records in place
// from the cached pages, else each read into room of its own; a record that
// could not be read goes to Failed(Position) instead. Close numbers are
// walked together.
template <class TVisit, class TFailed>
void VisitInRecordOrder(TQvlRelation& Relation, const std::vector<uint64_t>& Order, const TVisit& Visit,
                        const TFailed& Failed) {
  const size_t size = static_cast<size_t>(std::max(Relation.GetRecordSize(), 1));
  const uint64_t gap = std::max<size_t>(kWalkGapBytes / size, 1);
  std::vector<uint8_t> room;
  for (size_t at = 0; at < Order.size();) {
    size_t end = at + 1;
    while (end < Order.size() && NumberOf(Order[end]) - NumberOf(Order[end - 1]) < gap) ++end;
    size_t next = at;
    const int16_t walked =
        Relation.ScanRecords(static_cast<int32_t>(NumberOf(Order[at])), static_cast<int32_t>(NumberOf(Order[end - 1])),
                             [&](const uint8_t* Records, int Count, int Stride, int32_t First) {
                               const int64_t past = int64_t{First} + Count;
                               const auto at = [&](size_t I) {
                                 return Records + (int64_t{NumberOf(Order[I])} - First) * Stride;
                               };
                               for (; next < end && int64_t{NumberOf(Order[next])} < past; ++next) {
                                 // The records lie apart: the next one's bytes
                                 // are asked for while this one is taken.
                                 if (next + 1 < end && int64_t{NumberOf(Order[next + 1])} < past)
                                   __builtin_prefetch(at(next + 1));
                                 Visit(PositionOf(Order[next]), at(next));
                               }
                               return true;
                             });
    // Records not walked so, or left by a failed walk, are read one by one:
    // each failure is the record's own, as reading row by row finds it.
    if (walked != 0 || next < end) {
      room.resize(size);
      for (; next < end; ++next) {
        if (Relation.ReadRecord(static_cast<int32_t>(NumberOf(Order[next])), room.data()) < 0)
          Failed(PositionOf(Order[next]));
        else
          Visit(PositionOf(Order[next]), room.data());
      }
    }
    at = end;
  }
}

// The bytes of a span of records, one slot per record, in Room (kept from
// batch to batch).
class TRecordSlices {
 public:
  // Records of Size bytes, of which Span is kept (nothing without one).
  TRecordSlices(size_t Size, const TQvlRecordSpan* Span, TRecordRoom& Room)
      : FRoom(Room),
        FFrom(Span != nullptr ? std::min(static_cast<size_t>(std::max(Span->From, 0)), Size) : 0),
        FWidth(Span != nullptr ? std::clamp(static_cast<size_t>(std::max(Span->To, 0)), FFrom, Size) - FFrom : 0) {}

  // Bytes kept of a record.
  size_t Width() const { return FWidth; }
  // Room for Count records; what it held before is not kept.
  void Reserve(size_t Count) {
    if (FWidth > 0) FRoom.Room(Count * FWidth);
  }
  // Keeps the span of Record in slot Slot (below the count reserved).
  void Put(size_t Slot, const uint8_t* Record) {
    if (FWidth > 0) std::memcpy(FRoom.Data() + Slot * FWidth, Record + FFrom, FWidth);
  }
  // The span kept of slot Slot (it starts at the record's byte From());
  // null when nothing is kept.
  const uint8_t* Slice(size_t Slot) const { return FWidth > 0 ? FRoom.Data() + Slot * FWidth : nullptr; }
  int32_t From() const { return static_cast<int32_t>(FFrom); }

 private:
  TRecordRoom& FRoom;
  const size_t FFrom;
  const size_t FWidth;
};

template <class T>
size_t HeldBytes(const std::vector<T>& List) {
  return List.capacity() * sizeof(T);
}
inline size_t HeldBytes(const std::vector<bool>& List) { return List.capacity() / 8; }

// The inner index searched by one key at a time: the outer columns' bytes
// go into a key record, its entry of the lowest record number is the probe,
// a search finds the first entry at or after it, and the steps over the
// entries of the same key follow (none for an index that holds each key
// once). An index whose levels are all Int32 parts is searched by its
// inline order (and a key of one such level ordered as one number); any
// other by the relation's own comparison of entries, its probes ordered by
// byte keys where the index has them (see TQvlRelation::ByteKeyLayout).
class TInnerSearch {
 public:
  TInnerSearch(const TQvlKeyJoin& Join, TQvlRelation& Relation, TQvlIndexFile& File, const TQvlInt32KeyOrder& Order)
      : FJoin(Join),
        FRelation(Relation),
        FFile(File),
        FDef(*File.IndexDef()),
        FOrder(Order),
        FNumbered(Order.Count == 1),
        FUnique(File.MustBeUnique()),
        FKeyRecord(KeyRecordSize(Join, Relation), 0),
        FProbeSize(static_cast<size_t>(File.IndSize()) + sizeof(int32_t)),
        FEntry(FProbeSize, 0) {
    // The levels of one value are written once.
    for (const TQvlKeyJoinLevel& level : Join.Levels) {
      if (level.Value == nullptr) {
        FColumnLevels.push_back(level);
      } else if (!level.Copy.PutValue(*level.Value, FKeyRecord.data() + level.InnerPosition)) {
        FReady = false;
      }
    }
    // Short byte keys only: each outer row of a batch keeps room for one.
    if (Order.Count == 0 && Relation.ByteKeyLayout(FDef, FLayout) && FLayout.MaxSize <= kMaxByteKeySize)
      FByteKeySize = static_cast<size_t>(FLayout.MaxSize) + sizeof(uint16_t);
  }
  TInnerSearch(const TInnerSearch&) = delete;
  TInnerSearch& operator=(const TInnerSearch&) = delete;

  // False when a level's value has no key (NULL, beyond its column's
  // range): the pass is left to the plan.
  bool Ready() const { return FReady && !FColumnLevels.empty(); }
  // Bytes of a probe (see MakeProbe).
  size_t ProbeSize() const { return FProbeSize; }
  // Bytes of the room for a probe's byte key (its length, then the key); 0
  // when the probes have none.
  size_t ByteKeySize() const { return FByteKeySize; }
  // Keys are ordered by OrderNumber alone.
  bool Numbered() const { return FNumbered; }

  // The probe of the outer record Record into Probe (ProbeSize bytes): the
  // entry of the key with the lowest record number, and with ByteKeySize
  // its byte key into ByteKey (length 0: none, for a text with a character
  // that weighs nothing). 1; 0 when a column is NULL (no partners then);
  // below 0 when the key could not be built (recorded), a failure rather
  // than a row without partners.
  int16_t MakeProbe(const uint8_t* Record, uint8_t* Probe, uint8_t* ByteKey) {
    for (const TQvlKeyJoinLevel& level : FColumnLevels)
      if (!Put(level, Record)) return 0;
    const int16_t rc = FRelation.CalcIndexInfo(FKeyRecord.data(), FDef, 1, Probe);
    if (rc < 0) return rc;
    if (FByteKeySize > 0) {
      const int32_t length = TQvlRelation::WriteByteKey(FLayout, FKeyRecord.data(), ByteKey + sizeof(uint16_t));
      TmkMemory::WriteInt16(ByteKey, 0, static_cast<int16_t>(std::max(length, 0)));
    }
    return 1;
  }

  // Numbered: the place of a keyed probe's key in the index order as one
  // number (a probe is made for a non-NULL key only): keys sort as their
  // numbers do, and equal keys have equal numbers. 0 otherwise.
  int64_t OrderNumber(const uint8_t* Probe) const {
    if (!FNumbered) return 0;
    const TQvlInt32KeyOrder::TLevel& level = FOrder.Levels[0];
    const uint8_t* at = Probe + level.At;
    int64_t number = 0;
    if (!level.NullByte)
      number = LoadInt32Key(at);
    else
      number = at[0] == 0 ? int64_t{INT32_MIN} - 1 : int64_t{LoadInt32Key(at + 1)};
    return level.Descending ? -number : number;
  }

  // Three-way comparison of two probes' keys in the index order.
  int Compare(const uint8_t* X, const uint8_t* Y) {
    if (FOrder.Count > 0) return CompareInt32Levels(FOrder, X, Y);
    if (FRelation.IsSameIndexKey(X, Y, FDef)) return 0;
    bool unique = true;
    return FRelation.IndexLess(X, Y, 0, unique, FDef) ? -1 : 1;
  }

  // Probes come in ascending key order from here on (see Partners).
  void Restart() {
    FPast = false;
    FPastAll = false;
  }

  // The record numbers of the entries whose key is Probe's to Visit, in
  // index order; 0, or below 0 when the index could not be read (recorded).
  // Since Restart the probes' keys must ascend: where the last one's walk
  // ended on the first entry past its key, that entry answers without a
  // search when its key is the probe's or lies beyond it.
  template <class TVisit>
  int16_t Partners(const uint8_t* Probe, const TVisit& Visit) {
    if (FOrder.Count > 0) return PartnersByOrder(Probe, Visit);
    const auto same = [&] { return FRelation.IsSameIndexKey(FEntry.data(), Probe, FDef); };
    const int past = FromPast(Probe);
    if (past > 0) return 0;
    int16_t found = 0;
    if (past < 0) {
      std::memcpy(FEntry.data(), Probe, FEntry.size());
      found = FRelation.SearchIndexInfo(FJoin.IndexNo, FEntry.data());
    }
    return Steps(found, Visit, same);
  }
  // Partners of an index with an inline order.
  template <class TVisit>
  int16_t PartnersByOrder(const uint8_t* Probe, const TVisit& Visit) {
    const auto same = [&] { return CompareInt32Levels(FOrder, FEntry.data(), Probe) == 0; };
    const int past = FromPast(Probe);
    if (past > 0) return 0;
    int16_t found = 0;
    if (past < 0) {
      std::memcpy(FEntry.data(), Probe, FEntry.size());
      found = FFile.SearchByInt32Order(FOrder, FEntry.data());
    }
    return Steps(found, Visit, same);
  }

 private:
  // Room for the key columns of the inner records.
  static size_t KeyRecordSize(const TQvlKeyJoin& Join, TQvlRelation& Relation) {
    int32_t size = Relation.GetRecordSize();
    for (const TQvlKeyJoinLevel& level : Join.Levels) size = std::max(size, level.InnerPosition + level.Copy.Size);
    return static_cast<size_t>(size);
  }

  // Level's column of the outer record Record into the key record; false
  // for a NULL.
  bool Put(const TQvlKeyJoinLevel& Level, const uint8_t* Record) {
    return Level.Copy.Put(Record + Level.OuterPosition, FKeyRecord.data() + Level.InnerPosition);
  }

  // What the last walk's end tells of Probe, whose key lies past the last
  // probe's: 0 its first entry is in place, 1 it has none (the end stays
  // where it is), -1 nothing (it must be searched).
  int FromPast(const uint8_t* Probe) {
    if (FPastAll) return 1;
    if (!FPast) return -1;
    const int c = Compare(FEntry.data(), Probe);
    return c < 0 ? -1 : c == 0 ? 0 : 1;
  }

  // From the search's answer Found on: the entries while Same holds.
  template <class TVisit, class TSame>
  int16_t Steps(int16_t Found, const TVisit& Visit, const TSame& Same) {
    int16_t rc = Found;
    // A search finds the first entry at or after the probe, so the walk
    // ends on the first entry past its key (unless it stops on a unique
    // index's entry of the key).
    FPast = false;
    while (rc == 0 && Same()) {
      Visit(LoadInt32Key(FEntry.data()));
      if (FUnique) return 0;
      rc = FFile.Naechster_Index(FEntry.data());
    }
    // Past the last entry the tree answers none (or "not stored" for an
    // empty one): no more partners, for this key and those after it.
    FPast = rc == 0;
    FPastAll = rc > 0 || rc == -1;
    return rc < -1 ? rc : int16_t{0};
  }

  static constexpr int32_t kMaxByteKeySize = 256;

  const TQvlKeyJoin& FJoin;
  TQvlRelation& FRelation;
  TQvlIndexFile& FFile;
  const TQvlSortDef& FDef;
  const TQvlInt32KeyOrder FOrder;
  const bool FNumbered;
  const bool FUnique;
  // The levels copied from the outer records.
  std::vector<TQvlKeyJoinLevel> FColumnLevels;
  bool FReady = true;
  std::vector<uint8_t> FKeyRecord;
  size_t FProbeSize;
  std::vector<uint8_t> FEntry;
  TQvlRelation::TByteKeyLayout FLayout;
  size_t FByteKeySize = 0;
  // FEntry is the first entry past the last probe's key (FPast), or none
  // is (FPastAll).
  bool FPast = false;
  bool FPastAll = false;
};

// Outer rows that passed the condition, joined together: their probes go
// into the inner index in key order, so the searches walk the index
// forward, and the partners' records are read by record number, so the
// reads walk the inner table forward, instead of one search and one read
// at random per row. The rows are appended (and visited) in the outer
// order all the same.
class TProbeBatch {
 public:
  // Of the outer records OuterSpan is handed on (none without it); the
  // partners' records are read from InnerTable when it is given (for
  // InnerSpan, handed on, or for Tests).
  // The lists lie in a room borrowed from Shelf for the batch's life.
  TProbeBatch(TQvlRoomShelf& Shelf, TInnerSearch& Search, TQvlRowBatch& Out, TQvlRowSink& Sink, size_t OuterAt,
              bool LeftOuter, TQvlRelation& OuterTable, const TQvlRecordSpan* OuterSpan, TQvlRelation* InnerTable,
              const TQvlRecordSpan* InnerSpan, const TInnerTests& Tests, size_t BatchRows)
      : FShelf(Shelf),
        FSearch(Search),
        FOut(Out),
        FSink(Sink),
        FOuterAt(OuterAt),
        FLeftOuter(LeftOuter),
        FInnerTable(InnerTable),
        FTests(Tests),
        FRoom(Shelf.Take<TRoom>()),
        FOuterSlices(RecordSize(&OuterTable), OuterSpan, FRoom->OuterSlices),
        FInnerSlices(RecordSize(InnerTable), InnerTable != nullptr ? InnerSpan : nullptr, FRoom->InnerSlices),
        FCapacity(BatchRows > 0 ? BatchRows
                                : std::clamp<size_t>(kBatchBytes / (FOuterSlices.Width() + FInnerSlices.Width() +
                                                                    Search.ProbeSize() + 16),
                                                     kMinBatchRows, kMaxBatchRows)),
        FOuterNos(FRoom->OuterNos),
        FProbes(FRoom->Probes),
        FKeyed(FRoom->Keyed),
        FPairs(FRoom->Pairs),
        FKeyOrder(FRoom->KeyOrder),
        FRowStarts(FRoom->RowStarts),
        FPlaced(FRoom->Placed),
        FInnerOrder(FRoom->InnerOrder),
        FInnerRead(FRoom->InnerRead),
        FPairSlot(FRoom->PairSlot) {}
  ~TProbeBatch() { FShelf.Give(std::move(FRoom)); }
  TProbeBatch(const TProbeBatch&) = delete;
  TProbeBatch& operator=(const TProbeBatch&) = delete;

  // Lists of the walk that feeds the batch, kept with its own.
  std::vector<int32_t>& Passed() { return FRoom->Passed; }
  std::vector<uint64_t>& Order() { return FRoom->Order; }
  std::vector<uint64_t>& Scratch() { return FRoom->Scratch; }

  // Outer rows the batch takes before it must be finished.
  size_t Capacity() const { return FCapacity; }

  // Takes one outer row after those taken; true when the batch is full and
  // must be finished.
  bool Add(int32_t RecordNo, const uint8_t* Record) {
    const size_t row = FOuterNos.size();
    Open(row + 1);
    Place(row, RecordNo, Record);
    return FOuterNos.size() >= FCapacity;
  }

  // Room for Count outer rows (at most Capacity), each to be set by Place.
  void Open(size_t Count) {
    // A batch's room is taken at once: no growing copies of its records.
    if (FOuterNos.empty()) Reserve();
    FOuterNos.resize(Count);
    FProbes.resize(Count * FSearch.ProbeSize());
    FKeyed.resize(Count);
  }

  // Sets outer row Row (below the count opened): its record is copied
  // (the span visited), so Record need not stay where it is.
  void Place(size_t Row, int32_t RecordNo, const uint8_t* Record) {
    FOuterNos[Row] = RecordNo;
    const int16_t keyed = FSearch.MakeProbe(Record, FProbes.data() + Row * FSearch.ProbeSize(), ByteKeyOf(Row));
    FKeyed[Row] = keyed > 0;
    if (keyed < 0) FUnkeyedAt = std::min(FUnkeyedAt, Row);
    FOuterSlices.Put(Row, Record);
  }

  // Keeps the first Count rows opened.
  void Keep(size_t Count) {
    if (Count >= FOuterNos.size()) return;
    FOuterNos.resize(Count);
    FProbes.resize(Count * FSearch.ProbeSize());
    FKeyed.resize(Count);
  }

  // Joins the rows taken and hands them on; false when the pass ends: the
  // sink stopped it, or the inner index could not be read (the rows before
  // the failing one are handed on, as the row by row pass would have).
  bool Finish() {
    const bool ok = Probe();
    ReadPartners();
    const bool more = HandOn();
    FOuterNos.clear();
    FProbes.clear();
    FKeyed.clear();
    FUnkeyedAt = SIZE_MAX;
    FPairs.clear();
    return ok && more;
  }

  // The spans handed on.
  int32_t OuterFrom() const { return FOuterSlices.From(); }
  int32_t InnerFrom() const { return FInnerSlices.From(); }

 private:
  // What became of an inner record read (see ReadPartners): it could not
  // be read, it passes the tests, or it fails one of the join condition or
  // one of the search condition.
  static constexpr uint8_t kUnread = 0;
  static constexpr uint8_t kPasses = 1;
  static constexpr uint8_t kFailsOn = 2;
  static constexpr uint8_t kFailsWhere = 3;

  // A partner: the batch row and the inner record number.
  struct TPair {
    uint32_t Row;
    int32_t InnerNo;
  };
  // A keyed row and its key's place in the index order.
  struct TKeyedRow {
    int64_t Number;
    uint32_t Row;
  };
  // The lists of a batch and of the walk that feeds it, kept from pass to
  // pass on the session's shelf.
  struct TRoom final : TQvlWorkRoom {
    std::vector<int32_t> Passed;
    std::vector<uint64_t> Order;
    std::vector<uint64_t> Scratch;
    TRecordRoom OuterSlices;
    TRecordRoom InnerSlices;
    std::vector<int32_t> OuterNos;
    std::vector<uint8_t> Probes;
    std::vector<bool> Keyed;
    std::vector<TPair> Pairs;
    std::vector<TKeyedRow> KeyOrder;
    std::vector<uint32_t> RowStarts;
    std::vector<TPair> Placed;
    std::vector<uint64_t> InnerOrder;
    std::vector<uint8_t> InnerRead;
    std::vector<uint32_t> PairSlot;

    size_t Bytes() const override {
      return HeldBytes(Passed) + HeldBytes(Order) + HeldBytes(Scratch) + OuterSlices.Capacity() + InnerSlices.Capacity() +
             HeldBytes(OuterNos) + HeldBytes(Probes) + HeldBytes(Keyed) + HeldBytes(Pairs) + HeldBytes(KeyOrder) +
             HeldBytes(RowStarts) + HeldBytes(Placed) + HeldBytes(InnerOrder) + HeldBytes(InnerRead) +
             HeldBytes(PairSlot);
    }
    void Clear() override {
      Passed.clear();
      Order.clear();
      Scratch.clear();
      OuterNos.clear();
      Probes.clear();
      Keyed.clear();
      Pairs.clear();
      KeyOrder.clear();
      RowStarts.clear();
      Placed.clear();
      InnerOrder.clear();
      InnerRead.clear();
      PairSlot.clear();
    }
  };
  static constexpr size_t kBatchBytes = size_t{32} << 20;
  static constexpr size_t kMinBatchRows = 256;
  static constexpr size_t kMaxBatchRows = size_t{1} << 18;

  static size_t RecordSize(TQvlRelation* Table) {
    return Table != nullptr ? static_cast<size_t>(std::max(Table->GetRecordSize(), 1)) : 0;
  }

  void Reserve() {
    FOuterNos.reserve(FCapacity);
    FProbes.reserve(FCapacity * FSearch.ProbeSize());
    FByteKeys.Room(FCapacity * FSearch.ByteKeySize());
    FKeyed.reserve(FCapacity);
    FKeyOrder.reserve(FCapacity);
    FOuterSlices.Reserve(FCapacity);
  }

  const uint8_t* ProbeOf(uint32_t Row) const { return FProbes.data() + size_t{Row} * FSearch.ProbeSize(); }
  uint8_t* ByteKeyOf(size_t Row) { return FByteKeys.Data() + Row * FSearch.ByteKeySize(); }
  // The byte key of a keyed row (every keyed row of the batch has one).
  std::string_view ByteKeyView(uint32_t Row) {
    const uint8_t* key = ByteKeyOf(Row);
    return {reinterpret_cast<const char*>(key + sizeof(uint16_t)), static_cast<uint16_t>(TmkMemory::ReadInt16(key, 0))};
  }
  bool ByByteKeys() const { return FAllByteKeys; }
  // Two keyed rows' keys are the same (their byte keys order as their
  // entries do: equal byte keys are equal keys).
  bool SameKey(uint32_t X, uint32_t Y) {
    if (ByByteKeys()) return ByteKeyView(X) == ByteKeyView(Y);
    return FSearch.Compare(ProbeOf(X), ProbeOf(Y)) == 0;
  }

  // The keyed rows in key order, each key's in row order.
  void SortKeyOrder() {
    FAllByteKeys = FSearch.ByteKeySize() > 0 && std::all_of(FKeyOrder.begin(), FKeyOrder.end(), [&](const TKeyedRow& R) {
                     return TmkMemory::ReadInt16(ByteKeyOf(R.Row), 0) != 0;
                   });
    if (FSearch.Numbered()) {
      std::sort(FKeyOrder.begin(), FKeyOrder.end(), [](const TKeyedRow& X, const TKeyedRow& Y) {
        return X.Number < Y.Number || (X.Number == Y.Number && X.Row < Y.Row);
      });
      return;
    }
    if (ByByteKeys()) {
      std::sort(FKeyOrder.begin(), FKeyOrder.end(), [&](const TKeyedRow& X, const TKeyedRow& Y) {
        const int c = ByteKeyView(X.Row).compare(ByteKeyView(Y.Row));
        return c < 0 || (c == 0 && X.Row < Y.Row);
      });
      return;
    }
    // The rows were taken in row order: a stable sort keeps it within a key.
    std::stable_sort(FKeyOrder.begin(), FKeyOrder.end(), [&](const TKeyedRow& X, const TKeyedRow& Y) {
      return FSearch.Compare(ProbeOf(X.Row), ProbeOf(Y.Row)) < 0;
    });
  }


  // The partners of every keyed row, searched in key order (rows of one key
  // share one search), then put in row order (each row's in index order).
  // A failed search keeps only the rows before it.
  bool Probe() {
    FKeyOrder.clear();
    for (size_t row = 0; row < FOuterNos.size(); ++row)
      if (FKeyed[row]) FKeyOrder.push_back(TKeyedRow{FSearch.OrderNumber(ProbeOf(static_cast<uint32_t>(row))),
                                                     static_cast<uint32_t>(row)});
    SortKeyOrder();
    // A row whose key could not be built fails as a failed search would.
    size_t failedAt = std::min(FUnkeyedAt, FOuterNos.size());
    failedAt = FSearch.Numbered() ? SearchKeys<true>(failedAt) : SearchKeys<false>(failedAt);
    const bool ok = failedAt == FOuterNos.size();
    if (!ok) {
      // The row by row pass would have stopped at the failing row.
      std::erase_if(FPairs, [&](const TPair& P) { return P.Row >= failedAt; });
      FOuterNos.resize(failedAt);
    }
    PlaceInRowOrder();
    return ok;
  }

  // The partners of the keyed rows before FailedAt, in key order; the row
  // whose search failed first, else FailedAt.
  template <bool Numbered>
  size_t SearchKeys(size_t FailedAt) {
    size_t failedAt = FailedAt;
    FSearch.Restart();
    // The last searched key and its partners' place in FPairs.
    bool searched = false;
    TKeyedRow last{};
    size_t lastFrom = 0;
    size_t lastTo = 0;
    for (const TKeyedRow& keyed : FKeyOrder) {
      const uint32_t row = keyed.Row;
      if (row >= failedAt) continue;
      if (searched && keyed.Number == last.Number && (Numbered || SameKey(row, last.Row))) {
        for (size_t i = lastFrom; i < lastTo; ++i) FPairs.push_back(TPair{row, FPairs[i].InnerNo});
        continue;
      }
      const size_t from = FPairs.size();
      const auto visit = [&](int32_t InnerNo) { FPairs.push_back(TPair{row, InnerNo}); };
      const int16_t rc = Numbered ? FSearch.PartnersByOrder(ProbeOf(row), visit) : FSearch.Partners(ProbeOf(row), visit);
      // The rows before a failing one are still searched.
      if (rc < 0) {
        failedAt = row;
        searched = false;
        continue;
      }
      searched = true;
      last = keyed;
      lastFrom = from;
      lastTo = FPairs.size();
    }
    return failedAt;
  }

  // The pairs in row order, each row's in the order found (a counting sort:
  // the rows are numbered densely).
  void PlaceInRowOrder() {
    FRowStarts.assign(FOuterNos.size() + 1, 0);
    for (const TPair& pair : FPairs) ++FRowStarts[pair.Row + 1];
    for (size_t row = 1; row < FRowStarts.size(); ++row) FRowStarts[row] += FRowStarts[row - 1];
    FPlaced.resize(FPairs.size());
    for (const TPair& pair : FPairs) FPlaced[FRowStarts[pair.Row]++] = pair;
    FPairs.swap(FPlaced);
  }

  // The partners' records, when visited or tested: each inner record read
  // once (rows of one key share it), in record number order.
  void ReadPartners() {
    if (FInnerTable == nullptr) return;
    SortByRecordNumber(FPairs.size(), [&](size_t Pair) { return FPairs[Pair].InnerNo; }, FInnerOrder, FRoom->Scratch);
    FPairSlot.resize(FPairs.size());
    // One slot per record number, in number order: the list becomes the
    // numbers with their slots.
    size_t slots = 0;
    for (size_t i = 0; i < FInnerOrder.size(); ++i) {
      const uint64_t packed = FInnerOrder[i];
      if (slots == 0 || NumberOf(packed) != NumberOf(FInnerOrder[slots - 1])) {
        FInnerOrder[slots] = uint64_t{NumberOf(packed)} << 32 | slots;
        ++slots;
      }
      FPairSlot[PositionOf(packed)] = static_cast<uint32_t>(slots - 1);
    }
    FInnerOrder.resize(slots);
    FInnerSlices.Reserve(slots);
    FInnerRead.assign(slots, kPasses);
    const bool tested = FTests.Any();
    VisitInRecordOrder(
        *FInnerTable, FInnerOrder,
        [&](size_t Slot, const uint8_t* Record) {
          FInnerSlices.Put(Slot, Record);
          if (!tested) return;
          if (!FTests.On.Holds(Record))
            FInnerRead[Slot] = kFailsOn;
          else if (!FTests.Where.Holds(Record))
            FInnerRead[Slot] = kFailsWhere;
        },
        [&](size_t Slot) { FInnerRead[Slot] = kUnread; });
  }

  // The batch's rows in outer order, each outer row's partners in index
  // order; false when the sink stopped them.
  bool HandOn() {
    const size_t innerAt = 1 - FOuterAt;
    FOut.Clear();
    FOut.Reserve(FPairs.size() + (FLeftOuter ? FOuterNos.size() : 0));
    std::array<int32_t, 2> row{};
    std::array<const uint8_t*, 2> bytes{};
    size_t pair = 0;
    for (size_t r = 0; r < FOuterNos.size(); ++r) {
      row[FOuterAt] = FOuterNos[r];
      const uint8_t* outerRecord = FOuterSlices.Slice(r);
      bool partnered = false;
      for (; pair < FPairs.size() && FPairs[pair].Row == r; ++pair) {
        const uint8_t state = FInnerTable == nullptr ? kPasses : FInnerRead[FPairSlot[pair]];
        if (state > kPasses) {
          // A partner failing a search condition's test still is one.
          partnered = partnered || state == kFailsWhere;
          continue;
        }
        partnered = true;
        row[innerAt] = FPairs[pair].InnerNo;
        // No bytes of either side when a record could not be read.
        const bool read = state != kUnread;
        bytes[FOuterAt] = read ? outerRecord : nullptr;
        bytes[innerAt] = read && FInnerTable != nullptr ? FInnerSlices.Slice(FPairSlot[pair]) : nullptr;
        FOut.Add(row.data(), bytes.data());
      }
      if (!partnered && FLeftOuter) {
        row[innerAt] = -1;
        bytes[FOuterAt] = outerRecord;
        bytes[innerAt] = nullptr;
        FOut.Add(row.data(), bytes.data());
      }
    }
    return FOut.Count() == 0 || FSink.Take(FOut);
  }

  TQvlRoomShelf& FShelf;
  TInnerSearch& FSearch;
  TQvlRowBatch& FOut;
  TQvlRowSink& FSink;
  const size_t FOuterAt;
  const bool FLeftOuter;
  TQvlRelation* FInnerTable;
  const TInnerTests& FTests;
  // The lists below lie in it.
  std::unique_ptr<TRoom> FRoom;
  // The outer records' spans by row, the inner ones' by slot.
  TRecordSlices FOuterSlices;
  TRecordSlices FInnerSlices;
  const size_t FCapacity;
  std::vector<int32_t>& FOuterNos;
  std::vector<uint8_t>& FProbes;
  // The rows' byte keys (see TInnerSearch::ByteKeySize), by row, used when
  // every keyed row of the batch has one.
  TRecordRoom FByteKeys;
  bool FAllByteKeys = false;
  std::vector<bool>& FKeyed;
  // The first row whose key could not be built (SIZE_MAX: none).
  size_t FUnkeyedAt = SIZE_MAX;
  std::vector<TPair>& FPairs;
  // Work room of Probe, kept from batch to batch.
  std::vector<TKeyedRow>& FKeyOrder;
  std::vector<uint32_t>& FRowStarts;
  std::vector<TPair>& FPlaced;
  // The inner record numbers with their slots, what became of each record
  // read (kUnread ...), and each pair's slot.
  std::vector<uint64_t>& FInnerOrder;
  std::vector<uint8_t>& FInnerRead;
  std::vector<uint32_t>& FPairSlot;
};

// The outer rows of Numbers (record numbers in the index order of a walk)
// into Batch in that order, a batch at a time, their records read in record
// number order, so that the reads walk the table forward instead of jumping
// back for every key. A failed read ends the rows where it failed, as
// reading row by row would; so does Finish answering false.
template <class TFinish>
void ReadInRecordOrder(TQvlRelation& Relation, const std::vector<int32_t>& Numbers, TProbeBatch& Batch,
                       const TFinish& Finish) {
  const size_t chunk = Batch.Capacity();
  std::vector<uint64_t>& order = Batch.Order();
  for (size_t from = 0; from < Numbers.size(); from += chunk) {
    const size_t count = std::min(chunk, Numbers.size() - from);
    const int32_t* numbers = Numbers.data() + from;
    SortByRecordNumber(count, [&](size_t I) { return numbers[I]; }, order, Batch.Scratch());
    Batch.Open(count);
    size_t readable = count;
    VisitInRecordOrder(
        Relation, order,
        [&](size_t I, const uint8_t* Record) {
          if (I < readable) Batch.Place(I, numbers[I], Record);
        },
        [&](size_t I) { readable = std::min(readable, I); });
    Batch.Keep(readable);
    if (!Finish() || readable < count) return;
  }
}

// The rows of a pass kept, for a sink that places them after the pass.
class TRowsKept final : public TQvlRowSink {
 public:
  explicit TRowsKept(TQvlResultRows& Rows) : FRows(Rows) {}
  void Needs(TQvlPassNeeds&) override {}
  bool Take(const TQvlRowBatch& Batch) override {
    for (int32_t i = 0; i < Batch.Count(); ++i) FRows.Append(Batch.Row(i));
    return true;
  }

 private:
  TQvlResultRows& FRows;
};

using TSpans = std::array<std::optional<TQvlRecordSpan>, 2>;

// The span of each side's records whose fields Needs reads.
TSpans SpansRead(const TQvlAccessorSet& Accessors, const TQvlPassNeeds& Needs) {
  TSpans spans;
  for (const auto& [slot, fieldNo] : Needs.Fields) {
    TQvlAccessor* accessor = slot == 0 || slot == 1 ? Accessors.GetAccessorAt(slot) : nullptr;
    if (accessor == nullptr || fieldNo < 1 || fieldNo > accessor->Relation()->GetColumnCount()) continue;
    const TQvlColumnDef& def = accessor->Relation()->GetColumnDef(fieldNo);
    std::optional<TQvlRecordSpan>& span = spans[static_cast<size_t>(slot)];
    span = span ? TQvlRecordSpan{std::min(span->From, def.Position), std::max(span->To, def.Position + def.Size)}
                : TQvlRecordSpan{def.Position, def.Position + def.Size};
  }
  return spans;
}

// Rows handed on at a time after a pass that kept them.
constexpr int32_t kKeptRowsBatch = 1024;

// Kept rows to Sink, for it to place them by their record numbers.
void HandOnKept(const TQvlResultRows& Kept, const TQvlAccessorSet& Accessors, TQvlRowSink& Sink) {
  for (int32_t slot = 0; slot < Accessors.AccessorCount(); ++slot) {
    TQvlAccessor& accessor = *Accessors.GetAccessorAt(slot);
    accessor.SetAccess(kNativeSortNo, false);
    accessor.Bookmarks().Clear();
  }
  TQvlRowBatch rows;
  rows.Start(&Accessors);
  const std::array<const uint8_t*, 2> none{};
  for (int32_t at = 0; at < Kept.Count();) {
    rows.Clear();
    for (const int32_t end = std::min(Kept.Count(), at + kKeptRowsBatch); at < end; ++at)
      rows.Add(Kept.Row(at), none.data());
    if (!Sink.Take(rows)) return;
  }
}

// The join condition's other factors as the tests a partner must pass in
// this pass: each a fixed test of an inner column, unless it is of a level
// of one value that passes it (then so does every partner); false when one
// is no such test.
bool PartnerFactors(const TQvlKeyJoin& Key, std::vector<TQvlBooleanFactor*>& Tests) {
  Tests.clear();
  for (TQvlBooleanFactor* factor : Key.OtherFactors) {
    TQvlFixedIntegerTest fixed;
    if (!factor->FixedIntegerTest(fixed)) return false;
    const auto passes = [&](const TQvlKeyJoinLevel& Level) {
      return ReadsColumn(*fixed.Column, *Key.Inner, Level.InnerFieldNo) && Level.ValuePasses(fixed);
    };
    if (std::any_of(Key.Levels.begin(), Key.Levels.end(), passes)) continue;
    if (fixed.Column->Accessor() != Key.Inner || fixed.Members != nullptr) return false;
    Tests.push_back(factor);
  }
  return true;
}

}  // namespace

void SetKeyJoinBatchRows(size_t Rows) { BatchRowsSet.store(Rows, std::memory_order_relaxed); }

TQvlIndexJoinNode::TQvlIndexJoinNode(TQvlQueryExecutionPlan& Plan, std::unique_ptr<TQvlQueryExecNode> Left,
                                     std::unique_ptr<TQvlQueryExecNode> Right, TQvlJoinType Operator,
                                     TQvlSearchCondition* SearchCondition, TQvlKeyJoin Key)
    : TQvlQueryOperatorNode(Plan, std::move(Left), std::move(Right), Operator, SearchCondition), FKey(std::move(Key)) {}

TQvlIndexJoinNode::~TQvlIndexJoinNode() = default;

bool TQvlIndexJoinNode::DrainPass(const TQvlAccessorSet& Accessors, const TQvlPassNeeds& Needs, TQvlRowSink& Sink) {
  const auto& outerLeaf = static_cast<const TQvlQueryRelationNode&>(Left());
  const auto& innerLeaf = static_cast<const TQvlQueryRelationNode&>(Right());
  TQvlAccessor& outer = *FKey.Outer;
  TQvlAccessor& innerAccessor = *FKey.Inner;
  const size_t outerAt = Accessors.GetAccessorAt(0) == &outer ? 0 : 1;
  // The outer rows are the outer accessor's own steps. The inner rows are
  // found in its index, not by its accessor's steps: a filter or full-text
  // result of the accessor would be passed over.
  if (Accessors.AccessorCount() != 2 || Accessors.GetAccessorAt(static_cast<int32_t>(outerAt)) != &outer ||
      Accessors.GetAccessorAt(static_cast<int32_t>(1 - outerAt)) != &innerAccessor || !outerLeaf.IsPlainPass() ||
      !innerLeaf.DeliversItsRange() || outer.EditState() != TQvlEditState::esBrowse ||
      innerAccessor.EditState() != TQvlEditState::esBrowse || innerAccessor.IsFiltered() ||
      innerAccessor.FullTextResult() != nullptr) {
    return false;
  }
  std::vector<TQvlBooleanFactor*> partnerFactors;
  if (!PartnerFactors(FKey, partnerFactors)) return false;
  TQvlSearchCondition* condition = FQueryExecPlan->SearchCondition();
  TQvlFixedTests entryTests;
  TQvlFixedTests recordTests;
  TInnerTests innerTests;
  TOuterPlacer onEntries(FKey, true);
  TOuterPlacer onRecords(FKey, false);
  TInnerPlacer where(FKey, false);
  TInnerPlacer on(FKey, true);
  const bool fromEntries = CompileFixed(condition, onEntries, entryTests);
  if (!CompileFixed(condition, onRecords, recordTests) || !CompileFixed(condition, where, innerTests.Where) ||
      !CompileFixed(partnerFactors, on, innerTests.On)) {
    return false;
  }
  // A left row without partner fails a test of an inner column.
  const bool leftOuter = FKey.LeftOuter && !onRecords.InnerTested();
  TQvlRelation& inner = *innerAccessor.Relation();
  if (!inner.CheckIndexOpen(FKey.IndexNo, false)) return false;
  TQvlIndexFile& file = *inner.GetIndexFile(FKey.IndexNo);
  const TQvlSortDef* def = file.IndexDef();
  if (def == nullptr || def->IsCalculated || static_cast<size_t>(def->LevelCount) != FKey.Levels.size()) return false;
  // Without an inline order the relation's comparison serves.
  TQvlInt32KeyOrder order;
  if (!inner.GetInt32KeyOrder(FKey.IndexNo, order) || order.Count != def->LevelCount) order = TQvlInt32KeyOrder();
  TInnerSearch search(FKey, inner, file, order);
  if (!search.Ready()) return false;
  // A sink that places the rows would move the accessors the pass reads
  // through: the rows are kept (without bytes) and handed on after it.
  TQvlResultRows kept;
  TRowsKept keep(kept);
  if (Needs.Placed) {
    kept.SetMemoryBound(outer.Services().Sorter().ResultRowBytes);
    kept.Reset(2);
  }
  const TSpans spans = Needs.Placed ? TSpans{} : SpansRead(Accessors, Needs);
  const std::optional<TQvlRecordSpan>& outerSpan = spans[outerAt];
  const std::optional<TQvlRecordSpan>& innerSpan = spans[1 - outerAt];
  TQvlRowBatch out;
  out.Start(&Accessors);
  TProbeBatch batch(outer.Services().JoinRooms(), search, out, Needs.Placed ? static_cast<TQvlRowSink&>(keep) : Sink, outerAt, leftOuter,
                    *outer.Relation(), outerSpan ? &*outerSpan : nullptr,
                    innerSpan || innerTests.Any() ? &inner : nullptr, innerSpan ? &*innerSpan : nullptr, innerTests,
                    BatchRowsSet.load(std::memory_order_relaxed));
  if (outerSpan) out.SetFormat(static_cast<int32_t>(outerAt), TQvlSlotFormat{TQvlSlotBytes::Record, batch.OuterFrom()});
  if (innerSpan)
    out.SetFormat(static_cast<int32_t>(1 - outerAt), TQvlSlotFormat{TQvlSlotBytes::Record, batch.InnerFrom()});
  // Over an index path the condition is tested on the entries, and only the
  // records of those that pass are read; a failed walk or read ends the
  // pass where it failed, as a failed step ends the plan's.
  int16_t walked = 1;
  if (fromEntries) {
    std::vector<int32_t>& passed = batch.Passed();
    walked = outer.WalkPath([&](const uint8_t* Entries, int Count, int Stride) {
      for (int i = 0; i < Count; ++i) {
        const uint8_t* entry = Entries + static_cast<ptrdiff_t>(i) * Stride;
        if (entryTests.Holds(entry)) passed.push_back(TmkMemory::ReadInt32(entry, 0));
      }
      return true;
    });
    if (walked != 1) ReadInRecordOrder(*outer.Relation(), passed, batch, [&] { return batch.Finish(); });
  }
  if (walked == 1) {
    // The accessor's own steps, each record tested in place.
    bool more = true;
    while (more && outer.RecordNo() != 0 && outer.Next() == 0) {
      const uint8_t* record = outer.RecordPtr();
      if (record != nullptr && recordTests.Holds(record) && batch.Add(outer.RecordNo(), record))
        more = batch.Finish();
    }
    if (more) batch.Finish();
  }
  if (Needs.Placed) HandOnKept(kept, Accessors, Sink);
  return true;
}

}  // namespace engine
