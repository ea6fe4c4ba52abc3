// The cursor's marks: a list of record numbers beside the view (also the
// records of a pending static filter), walked, sorted, exchanged and
// deleted as a whole. Membership tests go through the list's side index.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlRelationLocks.h"

namespace engine {

namespace {

constexpr int16_t kMsgRecordNotFound = 19;
constexpr int16_t kNoRecord = -19;

}  // namespace

void TQvlCursor::AddMark(int32_t RecNo) {
  if (RecNo < 1 || RecNo > Relation().RecordCount()) throw EQvlEngine(kMsgRecordNotFound, platform::rtl::FormatArgs{});
  if (FUserBookmarks->Find(RecNo) < 0) FUserBookmarks->Append(RecNo);
  FUserFilterKind = TQvlFilterKind::tfkBookmarks;
}

void TQvlCursor::RemoveMark(int32_t RecNo) {
  FUserBookmarks->Delete(RecNo);
  FUserFilterKind = TQvlFilterKind::tfkBookmarks;
}

int16_t TQvlCursor::ToggleMark(int32_t RecNo) {
  if (IsMarked(RecNo))
    RemoveMark(RecNo);
  else
    AddMark(RecNo);
  return 0;
}

bool TQvlCursor::IsMarked(int32_t RecNo) const { return RecNo > 0 && FUserBookmarks->Find(RecNo) >= 0; }

void TQvlCursor::ClearMarks() { FUserBookmarks->Clear(); }

int16_t TQvlCursor::Unmark() {
  ClearMarks();
  return 0;
}

int32_t TQvlCursor::GetMarks(int32_t* Buffer) const {
  if (Buffer != nullptr) FUserBookmarks->WriteTo(Buffer);
  return FUserBookmarks->Count();
}

void TQvlCursor::GetMarks(TQvlBookmarkList& Bookmarks) const { Bookmarks.CopyFrom(*FUserBookmarks); }

int16_t TQvlCursor::SortMarks(const String& SortOrder) {
  if (SortOrder.empty()) {
    FUserBookmarks->Sort();
    return kCurOk;
  }
  return Relation().SortBookmarks(SortOrder, *FUserBookmarks) < 0 ? kCurEngineError : kCurOk;
}

void TQvlCursor::ExchangeMarks(TQvlAccessor& Accessor) {
  FUserBookmarks = Accessor.ExchangeBookmarks(std::move(FUserBookmarks));
}

int32_t TQvlCursor::GotoMark(int32_t Delta, bool Restart) {
  if (FUserBookmarks->Count() == 0) return kCurNoRecord;
  const TRelationReadLock lock(Relation());
  if (lock.Result() < 0) return kCurNoTableAccess;
  const bool backwards = Delta < 0;
  int16_t rc = 0;
  if (Restart)
    rc = backwards ? FAccessor->Last() : FAccessor->First();
  else
    rc = backwards ? FAccessor->Prior() : FAccessor->Next();
  while (rc == 0 && !IsMarked(FAccessor->RecordNo())) rc = backwards ? FAccessor->Prior() : FAccessor->Next();
  return rc == 0 ? kCurFound : kCurNoRecord;
}

int16_t TQvlCursor::DeleteMarkedRecords(const TQvlProgressFunc& ProgressFunc, bool /*Transaction*/) {
  TQvlRelation& relation = Relation();
  if (relation.RecordCount() < 0) return kNoRecord;
  if (relation.WaitWrite() < 0) return kCurNoTableAccess;
  // A record listed twice would, after its first deletion, name the record
  // that moved into its place: each record is deleted once.
  TQvlBookmarkList unique(kQvlCursorListCapacity);
  for (int32_t slot = FUserBookmarks->FindFirst(); slot >= 0; slot = FUserBookmarks->FindNext(slot)) {
    const int32_t recNo = FUserBookmarks->GetItem(slot);
    if (unique.Find(recNo) < 0) unique.Append(recNo);
  }
  FUserBookmarks->CopyFrom(unique);
  const int32_t total = FUserBookmarks->Count();
  if (ProgressFunc) ProgressFunc(0, total);
  const int32_t step = std::max<int32_t>(1, total / 100);
  std::vector<uint8_t> record(static_cast<size_t>(relation.RecordSize()));
  int16_t result = 0;
  int32_t i = 0;
  // Deleting renumbers the marks through the accessor's notifications: the
  // slot of the deleted record becomes a hole, the moved record's mark takes
  // the deleted number in its own slot.
  for (int32_t slot = FUserBookmarks->FindFirst(); slot >= 0; slot = FUserBookmarks->FindNext(slot)) {
    ++i;
    if (i % step == 0 && ProgressFunc && ProgressFunc(i, total) == 1) break;
    const int32_t recNo = FUserBookmarks->GetItem(slot);
    result = relation.ReadRecord(recNo, record.data());
    if (result >= 0) result = relation.DeleteRecord(record.data(), recNo);
    if (result < 0) break;
    if (slot >= FUserBookmarks->Size()) break;
  }
  relation.EndWrite();
  return result < 0 ? result : 0;
}

int32_t TQvlCursor::Mark(const String& /*Expression*/, int16_t /*Mode*/, const TQvlProgressFunc& /*ProgressFunc*/) {
  // Marking by expression is not offered: nothing is marked.
  return 0;
}

}  // namespace engine
