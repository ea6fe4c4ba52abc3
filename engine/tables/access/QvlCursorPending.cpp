// Minimal forms of the cursor's filter, mark and link operations that the
// cursor's own operations call: the view without filters or links (sort
// order, user range, marks kept by hand). The full operations replace them.
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/catalog/QvlCatalog.h"

namespace engine {

// Re-establishes the cursor's view, reports changes to it and clears its filters, all through the
// one accessor FAccessor. Rebuild picks the index for FSorting, creating one if no exact match
// exists, then sets the user range, which applies just to index access, and last returns to the
// former record or else to the first. Refresh reports FDirtyFlag once as 1 and clears it, as
// Rebuild also does. While a static or marks filter is active the accessor holds the exchanged
// marks list, so CloseFilters fetches it back.
void TQvlCursor::Rebuild() {
  const int32_t current = FAccessor->RecordNo();
  FAccessor->Reset();
  TQvlRelation& relation = Relation();
  if (!FSorting.empty()) {
    bool reverse = false;
    TQvlSortNo found = relation.FindIndex(FSorting, {TQvlIndexFindOption::tifoExact}, reverse);
    if (found < 0) found = relation.FindIndex(FSorting, {TQvlIndexFindOption::tifoCreate}, reverse);
    if (found < 0) throw EQvlEngine(6, {FSorting});
    FAccessor->SetAccess(found, reverse);
  }
  if (FUserRangeLower->DateiVerweis() != 0 && FAccessor->AccessType() == TQvlAccessType::tatIndex) {
    FAccessor->SetRange(FAccessor->CurrentIndexNo(), FUserRangeLower->Item.data(), FUserRangeUpper->Item.data());
  } else {
    FAccessor->ClearRange();
  }
  FAccessor->First();
  if (current > 0 && FAccessor->GotoRecord(current) == 0 && FAccessor->IsValidRecord()) {
    FDirtyFlag = false;
    return;
  }
  if (FAccessor->First() < 0) FAccessor->ToBoT();
  FDirtyFlag = false;
}

int16_t TQvlCursor::Refresh(bool CheckNet) {
  if (CheckNet) {
    const TQvlRltnIdxSet files = TableBrowseFiles | FBaseFiles;
    for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
      if (!files.test(static_cast<size_t>(i))) continue;
      if (TQvlRelation* relation = Catalog().Relations(i); relation != nullptr) relation->CheckUpdate();
    }
    FAccessor->InvalidateRecBuf();
  }
  if (!FDirtyFlag) return 0;
  FDirtyFlag = false;
  return 1;
}

void TQvlCursor::CloseFilters() {
  // The marks are fetched back before FActiveFilterKind is reset, because this test reads it.
  if (FActiveFilterKind == TQvlFilterKind::tfkStatic || FActiveFilterKind == TQvlFilterKind::tfkBookmarks) {
    FUserBookmarks = FAccessor->ExchangeBookmarks(std::make_unique<TQvlBookmarkList>(kQvlCursorListCapacity));
  }
  FActiveFilterKind = TQvlFilterKind::tfkNone;
  FActiveCondition.reset();
  FActiveWordFilter.clear();
  FActiveWordFilterColumns.clear();
  FUserFilterKind = TQvlFilterKind::tfkNone;
  FUserCondition.reset();
  FUserWordFilter.clear();
  FUserWordFilterColumns.clear();
  FAccessor->SetFilter(nullptr);
  FAccessor->SetAccess(kNativeSortNo, false);
}

void TQvlCursor::UpdateFilterLists(bool IsEdit) {
  const int32_t recNo = FAccessor->RecordNo();
  // An edit adds no record to the view, and without a current record there is no number to list.
  if (IsEdit || recNo <= 0) return;
  if (FUserFilterKind == TQvlFilterKind::tfkBookmarks) FUserBookmarks->Append(recNo);
  if (FActiveFilterKind == TQvlFilterKind::tfkBookmarks) FAccessor->Bookmarks().Append(recNo);
}

}  // namespace engine
