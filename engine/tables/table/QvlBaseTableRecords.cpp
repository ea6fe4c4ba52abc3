// Record reading and index-entry navigation of the base table, and the
// relation operations that the record-writing layer, the full-text indexes
// and the table check provide: until those are in place each of them
// answers "not supported" (-187, nothing recorded) or the neutral value of
// its kind, so that a caller never mistakes it for work done.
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
int16_t TQvlBaseTable::SetAutoNum(const uint8_t*) { return kNotSupported; }
int16_t TQvlBaseTable::AdjustRecordId(const uint8_t*) { return kNotSupported; }
void TQvlBaseTable::CancelAutoNum(int32_t) {}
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

// Record reading.
int32_t TQvlBaseTable::GetFirstRecordNo() { return FDataFile ? FDataFile->GetFirstRecordNo() : -19; }
int32_t TQvlBaseTable::GetNextRecordNo(int32_t RecNo) { return FDataFile ? FDataFile->GetNextRecordNo(RecNo) : -19; }
int32_t TQvlBaseTable::GetPrevRecordNo(int32_t RecNo) { return FDataFile ? FDataFile->GetPrevRecordNo(RecNo) : -19; }
int32_t TQvlBaseTable::GetLastRecordNo() { return FDataFile ? FDataFile->GetLastRecordNo() : -19; }

int16_t TQvlBaseTable::ReadRecord(int32_t RecNo, uint8_t* RecBuffer) {
  if (!FDataFile) return -19;
  const int16_t locked = BeginRead(true);
  if (locked < 0) return locked;
  const int16_t result = FDataFile->ReadRecord(RecNo, RecBuffer);
  EndRead();
  return result;
}

int16_t TQvlBaseTable::GetBaseField(int16_t AFieldNo, String& TableName, String& ColumnName) {
  TableName = StdName();
  ColumnName = GetFieldName(AFieldNo);
  return 0;
}

// Index-entry navigation runs under a read lock around the relation's own.
template <class F>
int16_t TQvlBaseTable::UnderReadLock(F&& Fn) {
  const int16_t locked = BeginRead(true);
  if (locked < 0) return locked;
  const int16_t result = Fn();
  EndRead();
  return result;
}

int16_t TQvlBaseTable::FindFirstIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) {
  return UnderReadLock([&] { return TQvlRelation::FindFirstIndexInfo(IndexNo, Value); });
}
int16_t TQvlBaseTable::FindNextIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) {
  return UnderReadLock([&] { return TQvlRelation::FindNextIndexInfo(IndexNo, Value); });
}
int16_t TQvlBaseTable::FindLastIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) {
  return UnderReadLock([&] { return TQvlRelation::FindLastIndexInfo(IndexNo, Value); });
}
int16_t TQvlBaseTable::FindPrevIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) {
  return UnderReadLock([&] { return TQvlRelation::FindPrevIndexInfo(IndexNo, Value); });
}

}  // namespace engine
