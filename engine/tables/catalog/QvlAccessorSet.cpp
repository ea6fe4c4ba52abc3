// The accessor set: one accessor per relation index and the order of the
// indexes, as queries, cursors and programs evaluate against it; and the
// catalog's default accessors.
#include <cstring>

#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"

namespace engine {

namespace {

// Keeps accessors by relation index, with a separate order of those indexes, and supplies the
// catalog's default accessors. The accessor of relation n sits in FAccessors at n - 1, while the
// first FAccessorCount entries of FRltnIdxVector give the order, so both must change together.
// FPrimaryRltnIdx names the leading relation: the first accessor added sets it, and Populate
// overrides it. The set frees its accessors when cleared or destroyed, unless ForgetAll has
// released them to another set.
bool InRange(TQvlRltnIdx RltnIdx) { return RltnIdx >= 1 && RltnIdx <= kMaxRltnIdx; }

}  // namespace

TQvlAccessorSet::TQvlAccessorSet(TQvlCatalog* Catalog, bool IsDefault) : FCatalog(Catalog), FDefault(IsDefault) {}

// A null accessor, or one whose index is out of range, leaves the set empty, because AddAccessor
// ignores both.
std::unique_ptr<TQvlAccessorSet> TQvlAccessorSet::CreateWithAccessor(TQvlCatalog* Catalog,
                                                                     std::unique_ptr<TQvlAccessor> Accessor) {
  auto set = std::make_unique<TQvlAccessorSet>(Catalog, false);
  set->AddAccessor(std::move(Accessor));
  return set;
}

TQvlAccessorSet::~TQvlAccessorSet() { Clear(); }

TQvlAccessor* TQvlAccessorSet::PrimaryAccessor() const {
  return FPrimaryRltnIdx > 0 ? GetAccessor(FPrimaryRltnIdx) : nullptr;
}

int16_t TQvlAccessorSet::PrimaryRltnHdl() const {
  return FCatalog != nullptr ? FCatalog->CalcRltnHdl(FPrimaryRltnIdx) : int16_t{0};
}

TQvlRltnIdxSet TQvlAccessorSet::RltnIdxSet() const {
  TQvlRltnIdxSet set;
  for (int32_t i = 0; i < FAccessorCount; ++i) {
    if (InRange(FRltnIdxVector[static_cast<size_t>(i)])) IncludeRltnIdx(set, FRltnIdxVector[static_cast<size_t>(i)]);
  }
  return set;
}

void TQvlAccessorSet::AddAccessor(std::unique_ptr<TQvlAccessor> Accessor) {
  if (!Accessor) return;
  const TQvlRltnIdx idx = Accessor->RltnIdx();
  if (!InRange(idx)) return;
  if (FAccessorCount == 0) FPrimaryRltnIdx = idx;
  // Adding relation 5 to an empty set makes five slots, four of them null, which is why
  // GetAccessor can return null for a valid index.
  if (FAccessors.size() < static_cast<size_t>(idx)) FAccessors.resize(static_cast<size_t>(idx));
  FAccessors[static_cast<size_t>(idx - 1)] = std::move(Accessor);
  // The index is appended without a search for an earlier entry, so a relation already in the set
  // has to be deleted first, as AddDefaultAccessor does.
  if (FAccessorCount < kMaxRltnIdx) FRltnIdxVector[static_cast<size_t>(FAccessorCount++)] = idx;
}

void TQvlAccessorSet::DeleteAccessor(TQvlRltnIdx RltnIdx) { TakeAccessor(RltnIdx).reset(); }

// Closes the gap in the order, then moves the accessor out to the caller. With the order 3, 7, 2,
// taking 7 leaves 3, 2 and a count of 2. FAccessors keeps its size, so the other slots stay in
// place, and FPrimaryRltnIdx is not changed.
std::unique_ptr<TQvlAccessor> TQvlAccessorSet::TakeAccessor(TQvlRltnIdx RltnIdx) {
  if (!InRange(RltnIdx)) return nullptr;
  const int32_t pos = RltnPosFromRltnIdx(RltnIdx);
  if (pos < FAccessorCount) {
    for (int32_t i = pos; i + 1 < FAccessorCount; ++i) {
      FRltnIdxVector[static_cast<size_t>(i)] = FRltnIdxVector[static_cast<size_t>(i + 1)];
    }
    FRltnIdxVector[static_cast<size_t>(--FAccessorCount)] = 0;
  }
  if (static_cast<size_t>(RltnIdx) > FAccessors.size()) return nullptr;
  return std::move(FAccessors[static_cast<size_t>(RltnIdx - 1)]);
}

void TQvlAccessorSet::Clear() {
  for (auto& accessor : FAccessors) accessor.reset();
  FAccessors.clear();
  FAccessorCount = 0;
  FPrimaryRltnIdx = 0;
}

void TQvlAccessorSet::ForgetAll() {
  // The accessors belong to another set, which frees them.
  for (auto& accessor : FAccessors) static_cast<void>(accessor.release());
  FAccessors.clear();
  FAccessorCount = 0;
}

TQvlAccessor* TQvlAccessorSet::GetAccessor(TQvlRltnIdx RltnIdx) const {
  return RltnIdx >= 1 && static_cast<size_t>(RltnIdx) <= FAccessors.size()
             ? FAccessors[static_cast<size_t>(RltnIdx - 1)].get()
             : nullptr;
}

TQvlAccessor* TQvlAccessorSet::GetAccessorAt(int32_t Index) const {
  if (Index < 0 || Index >= FAccessorCount) return nullptr;
  return GetAccessor(FRltnIdxVector[static_cast<size_t>(Index)]);
}

void TQvlAccessorSet::Populate(TQvlRltnIdx PrimaryRltnIdx, const String& AccessorTag) {
  Clear();
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    if (FCatalog == nullptr || FCatalog->GetAccessor(i) == nullptr) continue;
    auto accessor = std::make_unique<TQvlAccessor>(FCatalog->GetRelation(i), AccessorTag);
    accessor->First();
    AddAccessor(std::move(accessor));
  }
  // Set after the loop, as the first AddAccessor has made its own relation the primary one.
  FPrimaryRltnIdx = PrimaryRltnIdx;
}

// FAccessorCount stays as it is, so the first FAccessorCount entries must name the relations that
// are in the set.
void TQvlAccessorSet::SetOrder(const TQvlRltnIdxVector& RltnIdxVector) { FRltnIdxVector = RltnIdxVector; }

int32_t TQvlAccessorSet::RltnPosFromRltnIdx(TQvlRltnIdx RltnIdx) const {
  // Only the used entries: those past them may be left over from before a Clear.
  for (int32_t i = 0; i < FAccessorCount; ++i) {
    if (FRltnIdxVector[static_cast<size_t>(i)] == RltnIdx) return i;
  }
  return FAccessorCount;
}

void TQvlAccessorSet::Initialize() {
  if (FCatalog == nullptr) return;
  for (TQvlRltnIdx i = 1; static_cast<size_t>(i) <= FAccessors.size(); ++i) {
    TQvlAccessor* accessor = GetAccessor(i);
    TQvlAccessor* source = FCatalog->GetAccessor(i);
    // A set that holds the catalog's own accessor must not take it over from itself.
    if (accessor != nullptr && source != nullptr && accessor != source) {
      accessor->TakeOver(*source, TQvlTakeOverMode::tomCopy);
    }
  }
}

// Looks for the name in the set's own relations; a deep search then finds it among all legal
// relations and looks for a column of the set that is based on it. If the name is field 2 of
// relation 4, a column with BaseRltnIdx 4 and BaseFieldNo 2 matches, whatever its own name.
bool TQvlAccessorSet::FindField(const String& FieldName, bool DeepSearch, bool CaseSensitive, TQvlRltnIdx& RltnIdx,
                                int16_t& FieldNo) const {
  if (FCatalog == nullptr) return false;
  if (FCatalog->FindField(FieldName, RltnIdxSet(), CaseSensitive, RltnIdx, FieldNo)) return true;
  if (!DeepSearch) return false;
  TQvlRltnIdx foundIdx = 0;
  int16_t foundNo = 0;
  if (!FCatalog->FindField(FieldName, FCatalog->LegalFiles(), CaseSensitive, foundIdx, foundNo)) return false;
  // A column of the set's relations that comes from the column found.
  for (int32_t pos = 0; pos < FAccessorCount; ++pos) {
    const TQvlRltnIdx idx = FRltnIdxVector[static_cast<size_t>(pos)];
    TQvlRelation* relation = FCatalog->GetRelation(idx);
    if (relation == nullptr || GetAccessor(idx) == nullptr) continue;
    for (int32_t c = 1; c <= relation->ColumnCount(); ++c) {
      const TQvlColumnDef& column = relation->GetColumnDef(c);
      if (column.BaseRltnIdx == foundIdx && column.BaseFieldNo == foundNo) {
        RltnIdx = idx;
        FieldNo = static_cast<int16_t>(c);
        return true;
      }
    }
  }
  return false;
}

// PopEasyState takes everything back in exactly the reverse order. The set must hold the same
// accessors at both calls, or an accessor gets a Push or a Pop without its counterpart.
void TQvlAccessorSet::PushEasyState(TQvlStack& Stack) {
  Stack.Push(&FPrimaryRltnIdx, sizeof(FPrimaryRltnIdx));
  Stack.Push(FRltnIdxVector.Items.data(), static_cast<int32_t>(sizeof(TQvlRltnIdx) * FRltnIdxVector.Items.size()));
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    if (TQvlAccessor* accessor = GetAccessor(i)) accessor->Push();
  }
  Stack.Push(&FAccessorCount, sizeof(FAccessorCount));
}

void TQvlAccessorSet::PopEasyState(TQvlStack& Stack) {
  Stack.Pop(&FAccessorCount, sizeof(FAccessorCount));
  for (TQvlRltnIdx i = kMaxRltnIdx; i >= 1; --i) {
    if (TQvlAccessor* accessor = GetAccessor(i)) accessor->Pop();
  }
  Stack.Pop(FRltnIdxVector.Items.data(), static_cast<int32_t>(sizeof(TQvlRltnIdx) * FRltnIdxVector.Items.size()));
  Stack.Pop(&FPrimaryRltnIdx, sizeof(FPrimaryRltnIdx));
}

// ---------------------------------------------------------------- the catalog's default accessors

void TQvlCatalog::AddDefaultAccessor(TQvlRltnIdx RltnIdx, const String& Tag, bool MoveFirst) {
  TQvlRelation* relation = SlotOf(RltnIdx);
  if (relation == nullptr) return;
  // An unknown relation has returned above, so its accessor is not lost. Deleting first also takes
  // the index out of the order; the new accessor goes to the end.
  FAccessorSet->DeleteAccessor(RltnIdx);
  auto accessor = std::make_unique<TQvlAccessor>(relation, Tag);
  if (MoveFirst) accessor->First();
  FAccessorSet->AddAccessor(std::move(accessor));
}

}  // namespace engine
