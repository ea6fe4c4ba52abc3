// The hits of a full-text search over a relation: one bit per record number,
// with the searched columns and the search text. Results combine with each
// other and with filter bit arrays and fill bookmark lists.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/base/QvlBitArray.h"
#include "platform/rtl/String.h"

namespace engine {

class TQvlBookmarkList;

// Column numbers (1-based) of a relation.
using TQvlColumnArray = std::vector<int16_t>;

class TQvlFulltextResult {
 public:
  // No columns, empty search text, MaxRecordCount clear bits that do not
  // grow by themselves.
  explicit TQvlFulltextResult(int32_t MaxRecordCount);
  TQvlFulltextResult(const TQvlColumnArray& Columns, const platform::rtl::String& SearchExpression,
                     int32_t MaxRecordCount);
  TQvlFulltextResult(const TQvlFulltextResult&) = delete;
  TQvlFulltextResult& operator=(const TQvlFulltextResult&) = delete;
  ~TQvlFulltextResult() = default;

  // Columns and search text of Source and an independent copy of its hits.
  static std::unique_ptr<TQvlFulltextResult> CreateCopy(const TQvlFulltextResult& Source);
  std::unique_ptr<TQvlFulltextResult> Clone() const { return CreateCopy(*this); }

  TQvlColumnArray Columns() const { return FColumns; }
  const platform::rtl::String& SearchExpression() const { return FSearchText; }
  int32_t MaxRecordCount() const { return FHitList->Length(); }
  // Grows the hit bytes with zeros; never drops bytes, so hits beyond a
  // lowered count stay visible to IsIncluded.
  void SetMaxRecordCount(int32_t Value) { FHitList->SetLength(Value); }
  const TQvlBitArray& HitList() const { return *FHitList; }

  void Clear();
  // Every record 1..MaxRecordCount is a hit.
  void Fill();
  // Record numbers are 1 or more. Numbers above MaxRecordCount are ignored;
  // relevance is not kept. Result 0.
  int32_t AppendReference(int32_t RecordNo, int8_t Relevance);
  void RemoveReference(int32_t RecordNo);
  bool IsIncluded(int32_t RecordNo) const;
  // The result keeps no ranking.
  int8_t GetRelevance(int32_t /*Index*/) const { return 0; }

  // This := this op Other over the bytes both have; bytes beyond stay.
  void AndFTResult(const TQvlFulltextResult& Other);
  void OrFTResult(const TQvlFulltextResult& Other);
  void OrNotFTResult(const TQvlFulltextResult& Other);
  void IntersectWithBitArray(const TQvlBitArray& BitArray);
  // Copies the bytes both have.
  void CopyFromBitArray(const TQvlBitArray& BitArray);

  // Mode 1: the list becomes the hits, ascending. Mode 2: each hit is
  // toggled. Mode 3: the hits are removed. Mode 6: entries that are no hit
  // are removed. Any other mode changes nothing.
  void ApplyToBookmarks(TQvlBookmarkList& Bookmarks, int16_t Mode) const;

 private:
  TQvlColumnArray FColumns;
  platform::rtl::String FSearchText;
  std::unique_ptr<TQvlBitArray> FHitList;
};

}  // namespace engine
