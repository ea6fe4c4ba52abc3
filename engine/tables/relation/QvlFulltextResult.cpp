// The full-text hit set: bit operations over the hit list and its transfer
// into bookmark lists.
#include "engine/tables/relation/QvlFulltextResult.h"

#include "engine/storage/base/QvlBookmarkList.h"

namespace engine {

using platform::rtl::String;

TQvlFulltextResult::TQvlFulltextResult(int32_t MaxRecordCount)
    : TQvlFulltextResult(TQvlColumnArray{}, String{}, MaxRecordCount) {}

TQvlFulltextResult::TQvlFulltextResult(const TQvlColumnArray& Columns, const String& SearchExpression,
                                       int32_t MaxRecordCount)
    : FColumns(Columns),
      FSearchText(SearchExpression),
      FHitList(std::make_unique<TQvlBitArray>(MaxRecordCount, false)) {}

std::unique_ptr<TQvlFulltextResult> TQvlFulltextResult::CreateCopy(const TQvlFulltextResult& Source) {
  // The size of 0 only avoids building a full hit list that the next line replaces.
  auto copy = std::make_unique<TQvlFulltextResult>(Source.FColumns, Source.FSearchText, 0);
  copy->FHitList = TQvlBitArray::CreateCopy(*Source.FHitList);
  return copy;
}

void TQvlFulltextResult::Clear() { FHitList->Clear(); }

void TQvlFulltextResult::Fill() { FHitList->Fill(); }

int32_t TQvlFulltextResult::AppendReference(int32_t RecordNo, int8_t /*Relevance*/) {
  // Record numbers start at 1 and bits at 0, so record 1 is bit 0. Numbers outside the list are
  // ignored, and the result is 0 either way.
  if (RecordNo >= 1 && RecordNo <= MaxRecordCount()) FHitList->SetBit(RecordNo - 1);
  return 0;
}

void TQvlFulltextResult::RemoveReference(int32_t RecordNo) {
  if (RecordNo >= 1 && RecordNo <= MaxRecordCount()) FHitList->ResetBit(RecordNo - 1);
}

bool TQvlFulltextResult::IsIncluded(int32_t RecordNo) const {
  // The lower bound is tested first because record 0 would ask for bit -1; the upper end is left
  // to TestBit.
  return RecordNo >= 1 && FHitList->TestBit(RecordNo - 1);
}

void TQvlFulltextResult::AndFTResult(const TQvlFulltextResult& Other) {
  // The result replaces this object's hits; Other stays unchanged.
  TQvlBitArray::AndBitArray(*FHitList, *Other.FHitList);
}

void TQvlFulltextResult::OrFTResult(const TQvlFulltextResult& Other) {
  TQvlBitArray::OrBitArray(*FHitList, *Other.FHitList);
}

void TQvlFulltextResult::OrNotFTResult(const TQvlFulltextResult& Other) {
  TQvlBitArray::OrNotBitArray(*FHitList, *Other.FHitList);
}

void TQvlFulltextResult::IntersectWithBitArray(const TQvlBitArray& BitArray) {
  TQvlBitArray::AndBitArray(*FHitList, BitArray);
}

void TQvlFulltextResult::CopyFromBitArray(const TQvlBitArray& BitArray) {
  TQvlBitArray::AssignBitArray(*FHitList, BitArray);
}

// With bookmarks {1, 2} and hits {2, 3}, mode 1 gives {2, 3}, mode 2 gives {1, 3}, mode 3 gives
// {1} and mode 6 gives {2}. Other modes change nothing. Except in mode 1, bookmarks beyond
// MaxRecordCount are not touched.
void TQvlFulltextResult::ApplyToBookmarks(TQvlBookmarkList& Bookmarks, int16_t Mode) const {
  if (Mode == 1) Bookmarks.Clear();
  const int32_t count = MaxRecordCount();
  for (int32_t r = 1; r <= count; ++r) {
    if (FHitList->TestBit(r - 1)) {
      switch (Mode) {
        case 1: Bookmarks.Append(r); break;
        case 2: Bookmarks.Flip(r); break;
        case 3: Bookmarks.Delete(r); break;
        default: break;
      }
    } else if (Mode == 6) {
      // Mode 6 works on the records that are not hits, which is why it stands outside the switch.
      Bookmarks.Delete(r);
    }
  }
}

}  // namespace engine
