// The key join pass: compiled once per execution from the plan's join and
// search condition, then one loop over the outer rows in the plan's order.
// The inner index is searched by the inline order of its key, under the
// fill's read lock.
#include "engine/sql/plan/QvlJoinPass.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/sql/plan/QvlQueryExecPlan.h"
#include "engine/sql/plan/QvlResultRows.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "engine/storage/types/QvlIntegerType.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"

namespace engine {

namespace {

// A comparison of the condition: where the column's image lies in the
// outer records, how it reads, the operand and the truth by order code.
struct TOuterTest {
  int32_t At = 0;
  TQvlIntegerImage Image;
  int64_t Operand = 0;
  std::array<bool, 4> Holds{};
};

// One term of factors joined by AND, each a fixed integer test of a column
// of the outer index entries (FromEntries) or records; false for any other
// condition.
bool CompileOuterTests(TQvlSearchCondition* Condition, const TQvlAccessor& Outer, bool FromEntries,
                       std::vector<TOuterTest>& Tests) {
  if (Condition == nullptr) return true;
  if (Condition->SearchCondition() != nullptr || Condition->BooleanTerm() == nullptr) return false;
  for (TQvlBooleanTerm* term = Condition->BooleanTerm(); term != nullptr; term = term->BooleanTerm()) {
    TQvlBooleanFactor* factor = term->BooleanFactor();
    TQvlFixedIntegerTest fixed;
    if (factor == nullptr || !factor->FixedIntegerTest(fixed) || fixed.Members != nullptr ||
        fixed.Column->Accessor() != &Outer) {
      return false;
    }
    TOuterTest test;
    if (!(FromEntries ? fixed.Column->KeyIntegerColumn(test.At, test.Image)
                      : fixed.Column->RecordIntegerColumn(test.At, test.Image))) {
      return false;
    }
    test.Operand = fixed.Operand;
    test.Holds = fixed.Holds;
    Tests.push_back(test);
  }
  return true;
}

bool OuterHolds(const std::vector<TOuterTest>& Tests, const uint8_t* Record) {
  for (const TOuterTest& test : Tests) {
    int64_t value = 0;
    int32_t order = kQvlCompareNull;
    if (ReadIntegerImage(test.Image, Record + test.At, value))
      order = value < test.Operand ? kQvlCompareLess : value > test.Operand ? kQvlCompareGreater : kQvlCompareEqual;
    if (!test.Holds[static_cast<size_t>(order)]) return false;
  }
  return true;
}

// The inner index searched by one key at a time: the outer column's bytes
// go into a key record, its entry of the lowest record number is the probe,
// the tree's lean search by the index's inline order finds the first entry
// at or after it, and the steps over the entries of the same key follow
// (none for an index that holds each key once).
class TInnerSearch {
 public:
  TInnerSearch(const TQvlKeyJoin& Join, TQvlRelation& Relation, TQvlIndexFile& File, const TQvlInt32KeyOrder& Order)
      : FJoin(Join),
        FRelation(Relation),
        FFile(File),
        FOrder(Order),
        FUnique(File.MustBeUnique()),
        FKeyRecord(static_cast<size_t>(std::max(Relation.GetRecordSize(), Join.InnerPosition + Join.Size)), 0),
        FProbe(static_cast<size_t>(File.IndSize()) + sizeof(int32_t), 0),
        FEntry(FProbe.size(), 0) {
    TQvlDataType::InitValue(FReference);
  }
  ~TInnerSearch() { FJoin.Type->DoneValue(FReference); }
  TInnerSearch(const TInnerSearch&) = delete;
  TInnerSearch& operator=(const TInnerSearch&) = delete;

  // The record numbers of the entries whose key is the column Field (the
  // outer record's bytes) to Visit, in index order: none for a NULL; 0, or
  // below 0 when the key could not be built or the index read (recorded).
  template <class TVisit>
  int16_t Partners(const uint8_t* Field, const TVisit& Visit) {
    FJoin.Type->SetReference(FReference, const_cast<uint8_t*>(Field));
    if (FJoin.Type->IsNull(FReference)) return 0;
    std::memcpy(FKeyRecord.data() + FJoin.InnerPosition, Field, static_cast<size_t>(FJoin.Size));
    // A key that cannot be built is a failure, not a row without partners.
    if (const int16_t rc = FRelation.CalcIndexInfo(FKeyRecord.data(), *FFile.IndexDef(), 1, FProbe.data()); rc < 0)
      return rc;
    std::memcpy(FEntry.data(), FProbe.data(), FEntry.size());
    int16_t rc = FFile.SearchByInt32Order(FOrder, FEntry.data());
    while (rc == 0 && CompareInt32Levels(FOrder, FEntry.data(), FProbe.data()) == 0) {
      Visit(LoadInt32Key(FEntry.data()));
      if (FUnique) return 0;
      rc = FFile.Naechster_Index(FEntry.data());
    }
    // Past the last entry the tree answers none (or "not stored" for an
    // empty one): no more partners.
    return rc < -1 ? rc : int16_t{0};
  }

 private:
  const TQvlKeyJoin& FJoin;
  TQvlRelation& FRelation;
  TQvlIndexFile& FFile;
  const TQvlInt32KeyOrder FOrder;
  const bool FUnique;
  std::vector<uint8_t> FKeyRecord;
  std::vector<uint8_t> FProbe;
  std::vector<uint8_t> FEntry;
  TQvlDataValue FReference;
};

}  // namespace

bool RunKeyJoinPass(IQvlQueryExecutionPlan& Plan, const TQvlAccessorSet& Accessors, TQvlResultRows& Rows,
                    const TQvlJoinRowVisitor* Visit) {
  auto* plan = dynamic_cast<TQvlQueryExecutionPlan*>(&Plan);
  TQvlKeyJoin join;
  if (plan == nullptr || Rows.Width() != 2 || Accessors.AccessorCount() != 2 || !plan->KeyJoin(join)) return false;
  TQvlAccessor& outer = *join.Outer;
  const size_t outerAt = Accessors.GetAccessorAt(0) == &outer ? 0 : 1;
  if (Accessors.GetAccessorAt(static_cast<int32_t>(outerAt)) != &outer ||
      Accessors.GetAccessorAt(static_cast<int32_t>(1 - outerAt)) != join.Inner ||
      outer.EditState() != TQvlEditState::esBrowse || join.Inner->EditState() != TQvlEditState::esBrowse ||
      join.Inner->IsFiltered() || join.Inner->FullTextResult() != nullptr) {
    // The inner rows are found in its index, not by its accessor's steps:
    // a filter or full-text result of the accessor would be passed over.
    return false;
  }
  std::vector<TOuterTest> entryTests;
  std::vector<TOuterTest> recordTests;
  const bool fromEntries = CompileOuterTests(plan->SearchCondition(), outer, true, entryTests);
  if (!CompileOuterTests(plan->SearchCondition(), outer, false, recordTests)) return false;
  TQvlRelation& inner = *join.Inner->Relation();
  TQvlInt32KeyOrder order;
  if (!inner.CheckIndexOpen(join.IndexNo, false) || !inner.GetInt32KeyOrder(join.IndexNo, order) || order.Count != 1)
    return false;
  TQvlIndexFile& file = *inner.GetIndexFile(join.IndexNo);
  if (file.IndexDef() == nullptr || file.IndexDef()->LevelCount != 1) return false;
  TInnerSearch search(join, inner, file, order);
  std::array<int32_t, 2> row{};
  const size_t innerAt = 1 - outerAt;
  // The visitor's records: the outer one as the pass has it, the inner one
  // read into a buffer of its own.
  std::array<const uint8_t*, 2> records{};
  std::vector<uint8_t> innerRecord(Visit != nullptr ? static_cast<size_t>(std::max(inner.GetRecordSize(), 1)) : 0);
  const auto visit = [&](const uint8_t* Outer, int32_t InnerNo) {
    if (Visit == nullptr) return;
    records[outerAt] = Outer;
    records[innerAt] = nullptr;
    bool read = true;
    if (InnerNo > 0) {
      read = inner.ReadRecord(InnerNo, innerRecord.data()) >= 0;
      records[innerAt] = innerRecord.data();
    }
    if (!read) records = {};
    (*Visit)(records, read);
  };
  // The rows of one outer record that passed the condition; false when the
  // inner index could not be read.
  const auto join1 = [&](int32_t RecordNo, const uint8_t* Record) {
    row[outerAt] = RecordNo;
    bool partnered = false;
    const int16_t rc = search.Partners(Record + join.OuterPosition, [&](int32_t InnerNo) {
      row[innerAt] = InnerNo;
      Rows.Append(row.data());
      visit(Record, InnerNo);
      partnered = true;
    });
    if (rc < 0) return false;
    if (!partnered && join.LeftOuter) {
      row[innerAt] = -1;
      Rows.Append(row.data());
      visit(Record, -1);
    }
    return true;
  };
  // Over an index path the condition is tested on the entries, and only the
  // records of those that pass are read; a failed walk or read ends the
  // pass where it failed, as a failed step ends the plan's.
  if (fromEntries) {
    std::vector<int32_t> passed;
    const int16_t walked = outer.WalkPath([&](const uint8_t* Entries, int Count, int Stride) {
      for (int i = 0; i < Count; ++i) {
        const uint8_t* entry = Entries + static_cast<ptrdiff_t>(i) * Stride;
        if (OuterHolds(entryTests, entry)) passed.push_back(TmkMemory::ReadInt32(entry, 0));
      }
      return true;
    });
    if (walked != 1) {
      TQvlRelation& relation = *outer.Relation();
      std::vector<uint8_t> record(static_cast<size_t>(std::max(relation.GetRecordSize(), 1)));
      for (const int32_t recordNo : passed)
        if (relation.ReadRecord(recordNo, record.data()) < 0 || !join1(recordNo, record.data())) break;
      return true;
    }
  }
  // The accessor's own steps, each record tested in place.
  while (outer.RecordNo() != 0 && outer.Next() == 0) {
    const uint8_t* record = outer.RecordPtr();
    if (record != nullptr && OuterHolds(recordTests, record) && !join1(outer.RecordNo(), record)) break;
  }
  return true;
}

}  // namespace engine
