// The cursor's marks: a list of record numbers beside the view (also the
// records of a pending static filter), walked, sorted, exchanged and
// deleted as a whole. Membership tests go through the list's side index.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlRelationLocks.h"

namespace engine {

namespace {

constexpr int16_t kNoMarkedRecord = -19;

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

// Deleting renumbers marks: when record D goes, record M moves into its
// place, so a pending mark of M now means D. The run keeps its own map
// from record number to place in the run, fed by the accessor's deletion
// event, so each renumbering costs a lookup and not a scan of the list.
// The marks list itself is set aside for the run and gets back what was
// not deleted.
int16_t TQvlCursor::DeleteMarkedRecords(const TQvlProgressFunc& ProgressFunc, bool /*Transaction*/) {
  TQvlRelation& relation = Relation();
  if (relation.RecordCount() < 0) return kNoMarkedRecord;
  if (relation.WaitWrite() < 0) return kCurNoTableAccess;
  // A record listed twice is deleted once: a second deletion would hit the
  // record that moved into its place.
  std::vector<int32_t> run;
  std::unordered_map<int32_t, size_t> place;
  for (int32_t slot = FUserBookmarks->FindFirst(); slot >= 0; slot = FUserBookmarks->FindNext(slot)) {
    const int32_t recNo = FUserBookmarks->GetItem(slot);
    if (place.emplace(recNo, run.size()).second) run.push_back(recNo);
  }
  FUserBookmarks->Clear();
  const TQvlRecordDeletedEvent saved = FAccessor->OnRecordDeleted();
  FAccessor->SetOnRecordDeleted([&](TQvlAccessor& Sender, int32_t Deleted, int32_t Moved) {
    if (const auto it = place.find(Deleted); it != place.end()) {
      run[it->second] = 0;
      place.erase(it);
    }
    if (Moved != 0) {
      if (const auto it = place.find(Moved); it != place.end()) {
        const size_t at = it->second;
        place.erase(it);
        run[at] = Deleted;
        place[Deleted] = at;
      }
    }
    RecordDeleted(Sender, Deleted, Moved);
  });
  const auto total = static_cast<int32_t>(run.size());
  int16_t result = 0;
  try {
    if (ProgressFunc) ProgressFunc(0, total);
    const int32_t step = std::max<int32_t>(1, total / 100);
    std::vector<uint8_t> record(static_cast<size_t>(relation.RecordSize()));
    for (int32_t i = 1; i <= total; ++i) {
      if (i % step == 0 && ProgressFunc && ProgressFunc(i, total) == 1) break;
      const int32_t recNo = run[static_cast<size_t>(i - 1)];
      if (recNo <= 0) continue;
      result = relation.ReadRecord(recNo, record.data());
      if (result >= 0) result = relation.DeleteRecord(record.data(), recNo);
      if (result < 0) break;
    }
  } catch (...) {
    FAccessor->SetOnRecordDeleted(saved);
    for (const int32_t recNo : run) FUserBookmarks->Append(recNo);
    relation.EndWrite();
    throw;
  }
  FAccessor->SetOnRecordDeleted(saved);
  for (const int32_t recNo : run) FUserBookmarks->Append(recNo);
  relation.EndWrite();
  return result < 0 ? result : 0;
}

int32_t TQvlCursor::Mark(const String& /*Expression*/, int16_t /*Mode*/, const TQvlProgressFunc& /*ProgressFunc*/) {
  // Marking by expression is not offered: nothing is marked.
  return 0;
}

}  // namespace engine
