// Relation operations of the base table that the record layer, the full-text
// indexes, the table check and the relation's index toolkit provide. Until
// those are in place each answers "not supported" (-187, nothing recorded)
// or the neutral value of its kind, so that a caller never mistakes it for
// work done.
#include "engine/tables/table/QvlBaseTable.h"

namespace engine {

namespace {
constexpr int16_t kNotSupported = -187;
}  // namespace

int32_t TQvlBaseTable::GetBlobLength(int16_t, int32_t) { return kNotSupported; }
int32_t TQvlBaseTable::GetMemoLength(int16_t, int32_t) { return kNotSupported; }
int16_t TQvlBaseTable::ReadMemoString(int16_t, int32_t, int32_t, bool, AnsiString&) { return kNotSupported; }
int16_t TQvlBaseTable::GetBlobType(int16_t, int32_t) { return kNotSupported; }
int16_t TQvlBaseTable::ReadBlobData(int16_t, int32_t, AnsiString&) { return kNotSupported; }
int16_t TQvlBaseTable::ReadBlobDataWide(int16_t, int32_t, String&) { return kNotSupported; }
int16_t TQvlBaseTable::Check(TQvlRelation*, const TQvlProgressFunc&) { return kNotSupported; }
int16_t TQvlBaseTable::GetBaseField(int16_t, String&, String&) { return kNotSupported; }
int16_t TQvlBaseTable::FindSortInfo(TQvlSortNo, const uint8_t*, uint8_t*) { return kNotSupported; }
int32_t TQvlBaseTable::GetFirstRecordNo() { return kNotSupported; }
int32_t TQvlBaseTable::GetNextRecordNo(int32_t) { return kNotSupported; }
int32_t TQvlBaseTable::GetPrevRecordNo(int32_t) { return kNotSupported; }
int32_t TQvlBaseTable::GetLastRecordNo() { return kNotSupported; }
int16_t TQvlBaseTable::SetAutoNum(const uint8_t*) { return kNotSupported; }
int16_t TQvlBaseTable::AdjustRecordId(const uint8_t*) { return kNotSupported; }
void TQvlBaseTable::CancelAutoNum(int32_t) {}
int16_t TQvlBaseTable::ReadRecord(int32_t, uint8_t*) { return kNotSupported; }
int16_t TQvlBaseTable::InitRecord(uint8_t*, bool) { return kNotSupported; }
int32_t TQvlBaseTable::AppendRecord(const uint8_t*, const TQvlBlobDataList&) { return kNotSupported; }
int16_t TQvlBaseTable::ReplaceRecord(const uint8_t*, const uint8_t*, const TQvlBlobDataList&, int32_t) {
  return kNotSupported;
}
int16_t TQvlBaseTable::DeleteRecord(const uint8_t*, int32_t) { return kNotSupported; }
int16_t TQvlBaseTable::BerechneFormeln(uint8_t*, const TQvlCalculationPurposes&) { return kNotSupported; }
int32_t TQvlBaseTable::ReadNextRecordId() { return kNotSupported; }
int16_t TQvlBaseTable::WriteMemoString(uint8_t*, int32_t, const AnsiString&) { return kNotSupported; }
int16_t TQvlBaseTable::WriteBlobData(uint8_t*, int32_t, const AnsiString&) { return kNotSupported; }
int16_t TQvlBaseTable::WriteBlobDataWide(uint8_t*, int32_t, const String&) { return kNotSupported; }
int16_t TQvlBaseTable::DoGetLinkString(int32_t, String&) { return kNotSupported; }
int16_t TQvlBaseTable::FindFtIndexNo(const TQvlColumnNoList&) { return -1; }
int16_t TQvlBaseTable::GetFullTextIndexNo(const String&) { return -1; }
int16_t TQvlBaseTable::SearchFullText(const TQvlColumnNoList&, const String&, TQvlFulltextResult&, int16_t,
                                      const TQvlProgressFunc&) {
  return kNotSupported;
}

// The index toolkit's operations. An index whose definition was read from
// its file is taken as it is.
bool TQvlBaseTable::CheckIndexDefinition(TQvlIndexNo IndexNo) {
  const TQvlIndexFile* file = GetIndexFile(IndexNo);
  return file != nullptr && file->IndexDef() != nullptr;
}
void TQvlBaseTable::FitIndexCalculationType(TQvlIndexNo) {}
std::unique_ptr<TQvlSortDef> TQvlBaseTable::CreateSysIndexDef(int32_t) { return nullptr; }
int16_t TQvlBaseTable::ErzeugeIndexFile(TQvlIndexNo, int32_t, const TQvlProgressFunc&, bool) { return kNotSupported; }
int32_t TQvlBaseTable::FindIdInfo(const String&, int16_t& MatchKind) {
  MatchKind = 0;
  return kNotSupported;
}
int16_t TQvlBaseTable::StringToIndex(TQvlIndexNo, const String&, uint8_t*, char16_t, int32_t) {
  return kNotSupported;
}
int16_t TQvlBaseTable::WriteIndexInfo(TQvlIndexNo, const uint8_t*, uint8_t*) { return kNotSupported; }
bool TQvlBaseTable::IsSameIndexInfo(TQvlIndexNo, const uint8_t*, const uint8_t*) { return false; }

// Index-entry navigation runs under a read lock around the relation's own.
int16_t TQvlBaseTable::FindFirstIndexInfo(TQvlIndexNo, uint8_t*) { return kNotSupported; }
int16_t TQvlBaseTable::FindNextIndexInfo(TQvlIndexNo, uint8_t*) { return kNotSupported; }
int16_t TQvlBaseTable::FindLastIndexInfo(TQvlIndexNo, uint8_t*) { return kNotSupported; }
int16_t TQvlBaseTable::FindPrevIndexInfo(TQvlIndexNo, uint8_t*) { return kNotSupported; }

}  // namespace engine
