// Record reading and writing of the base table: append, replace and delete
// with their key, check and foreign-key tests, memo and blob chains, index
// upkeep, the heap's move of the last record into a hole, notifications,
// undo logging, automatic record ids and calculated columns. Records are
// addressed by their exact number: a file keyed by record id is never let
// hand over the record with the next greater id.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>

#include "engine/storage/base/QvlDateTime.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/tables/relation/QvlRelationLocks.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "engine/tables/table/QvlTableLockGuard.h"

namespace engine {

using platform::rtl::FormatArgs;

namespace {

// The packed date of year 1, month 1, day 1.
constexpr int32_t kFirstPackedDate = 545;

std::vector<uint8_t> CopyRecord(const uint8_t* RecBuffer, int32_t Size) {
  return std::vector<uint8_t>(RecBuffer, RecBuffer + Size);
}

// A record's copy that the operation may change; a record of common size is
// kept on the stack (no allocation per written row).
class TRecordCopy {
 public:
  TRecordCopy(const uint8_t* RecBuffer, int32_t Size) {
    const auto size = static_cast<size_t>(std::max(Size, 0));
    if (size <= FLocal.size()) {
      std::memcpy(FLocal.data(), RecBuffer, size);
      FData = FLocal.data();
    } else {
      FHeap.assign(RecBuffer, RecBuffer + size);
      FData = FHeap.data();
    }
  }
  TRecordCopy(const TRecordCopy&) = delete;
  TRecordCopy& operator=(const TRecordCopy&) = delete;
  uint8_t* data() { return FData; }

 private:
  std::array<uint8_t, 1024> FLocal;
  std::vector<uint8_t> FHeap;
  uint8_t* FData = nullptr;
};

}  // namespace

int32_t TQvlBaseTable::GetBlobLength(int16_t FieldNo, int32_t BlockIdx) {
  if (!FBlob) return FServices->SetLastError(kMsgFileReadError, {StdName()});
  const int16_t locked = BeginRead(true);
  if (locked < 0) return locked;
  const int32_t result = FBlob->CalcBlobLength(BlockIdx);
  EndRead();
  (void)FieldNo;
  return result < 0 ? FServices->SetLastError(static_cast<int16_t>(-result), {StdName()}) : result;
}

int32_t TQvlBaseTable::GetMemoLength(int16_t FieldNo, int32_t BlockIdx) {
  (void)FieldNo;
  if (!FMemo) return FServices->SetLastError(kMsgFileReadError, {StdName()});
  const int16_t locked = BeginRead(true);
  if (locked < 0) return locked;
  const int32_t result = FMemo->CalcMemoLength(BlockIdx);
  EndRead();
  return result < 0 ? FServices->SetLastError(static_cast<int16_t>(-result), {StdName()}) : result;
}

int16_t TQvlBaseTable::GetBlobType(int16_t FieldNo, int32_t BlockIdx) {
  (void)FieldNo;
  if (!FBlob) return FServices->SetLastError(kMsgFileReadError, {StdName()});
  const int16_t locked = BeginRead(true);
  if (locked < 0) return locked;
  const int16_t result = FBlob->ReadBlobType(BlockIdx);
  EndRead();
  return result;
}

int16_t TQvlBaseTable::ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                                      AnsiString& MemoStr) {
  (void)FieldNo;
  MemoStr.clear();
  if (!FMemo) return FServices->SetLastError(kMsgFileReadError, {StdName()});
  // Under the table's lock: the chain as the records that name it see it.
  const int16_t locked = BeginRead(true);
  if (locked < 0) return locked;
  const int16_t result = FMemo->ReadMemo(BlockIdx, MemoStr, MaxLen, SupressCrLf);
  EndRead();
  return result < 0 ? FServices->SetLastError(static_cast<int16_t>(-result), {StdName()}) : result;
}

int16_t TQvlBaseTable::ReadBlobData(int16_t FieldNo, int32_t BlockIdx, AnsiString& BlobData) {
  (void)FieldNo;
  BlobData.clear();
  if (!FBlob) return FServices->SetLastError(kMsgFileReadError, {StdName()});
  const int16_t locked = BeginRead(true);
  if (locked < 0) return locked;
  const int16_t result = FBlob->ReadString(BlockIdx, BlobData);
  EndRead();
  return result < 0 ? FServices->SetLastError(static_cast<int16_t>(-result), {StdName()}) : result;
}

int16_t TQvlBaseTable::ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, String& BlobData) {
  AnsiString bytes;
  const int16_t result = ReadBlobData(FieldNo, BlockIdx, bytes);
  if (result < 0) {
    BlobData = u"Error in Blob";
    return result;
  }
  BlobData.assign(bytes.size() / 2, u'\0');
  if (!BlobData.empty()) std::memcpy(BlobData.data(), bytes.data(), BlobData.size() * 2);
  return result;
}

int32_t TQvlBaseTable::ChainToWrite(TQvlBlockedBinaryFile& File, uint8_t* ARecordPtr, int32_t FieldNo) {
  int32_t block = 0;
  GetBlockIdx(ARecordPtr, static_cast<int16_t>(FieldNo), block);
  const bool keep = KeepsChains();
  // While an undo log is open (a transaction or its rollback) a value gets
  // a new chain and the old one is set aside until the log ends: the chain
  // a kill may leave the record in the files naming stays whole. The new
  // chain may take blocks that were free before the log began, whose
  // images the log keeps (the set-aside chains join the free list only
  // when it ends); a log without page images (one found from before) can
  // give back no block it reused, and its chains go past the file's end.
  File.SetAppendOnly(keep && !FRedoLog->Journaled());
  File.SetImagesKept(keep && FRedoLog->Journaled());
  if (!keep || block == 0) return block;
  std::vector<uint8_t> released(static_cast<size_t>(GetRecordSize()), 0);
  SetBlockIdx(released.data(), static_cast<int16_t>(FieldNo), block);
  FReleasedBlobs.push_back(std::move(released));
  SetBlockIdx(ARecordPtr, static_cast<int16_t>(FieldNo), 0);
  return 0;
}

int16_t TQvlBaseTable::WriteMemoString(uint8_t* ARecordPtr, int32_t FieldNo, const AnsiString& MemoStr) {
  if (!FMemo) return FServices->SetLastError(kMsgFileWriteError, {StdName()});
  const int32_t block = ChainToWrite(*FMemo, ARecordPtr, FieldNo);
  const int32_t result = FMemo->WriteString(block, MemoStr);
  FMemo->SetAppendOnly(false);
  FMemo->SetImagesKept(false);
  if (result < 0) return FServices->SetLastError(static_cast<int16_t>(-result), {StdName()});
  SetBlockIdx(ARecordPtr, static_cast<int16_t>(FieldNo), result);
  return static_cast<int16_t>(result > INT16_MAX ? 0 : result);
}

int16_t TQvlBaseTable::WriteBlobData(uint8_t* ARecordPtr, int32_t FieldNo, const AnsiString& BlobData) {
  if (!FBlob) return FServices->SetLastError(kMsgFileWriteError, {StdName()});
  const int32_t block = ChainToWrite(*FBlob, ARecordPtr, FieldNo);
  const int32_t result = FBlob->WriteData(block, BlobData.data(), static_cast<int32_t>(BlobData.size()));
  FBlob->SetAppendOnly(false);
  FBlob->SetImagesKept(false);
  if (result < 0) return FServices->SetLastError(static_cast<int16_t>(-result), {StdName()});
  SetBlockIdx(ARecordPtr, static_cast<int16_t>(FieldNo), result);
  return static_cast<int16_t>(result > INT16_MAX ? 0 : result);
}

int16_t TQvlBaseTable::WriteBlobDataWide(uint8_t* ARecordPtr, int32_t FieldNo, const String& BlobData) {
  AnsiString bytes(BlobData.size() * 2, '\0');
  if (!bytes.empty()) std::memcpy(bytes.data(), BlobData.data(), bytes.size());
  return WriteBlobData(ARecordPtr, FieldNo, bytes);
}

// ---------------------------------------------------------------- record ids

int16_t TQvlBaseTable::SetAutoNum(const uint8_t* RecBuffer) {
  if (!HasAuto()) return FServices->SetLastError(kMsgNoRecordIdColumn, {StdName()});
  if ((FRights & kQvlRightRead) == 0) return FServices->SetLastError(kMsgNoWritePermission, {StdName()});
  TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
  if (const int16_t rc = write.Take(BeginWrite(true)); rc < 0) return rc;
  try {
    const int32_t id = FDataFile->ObtainNewRecordId();
    // The id goes into the caller's record buffer.
    SetRecordId(const_cast<uint8_t*>(RecBuffer), id);
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  return 0;
}

void TQvlBaseTable::CancelAutoNum(int32_t RecordId) {
  if (!HasAuto() || !FDataFile) return;
  TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
  if (write.Take(BeginWrite(true)) < 0) return;
  try {
    FDataFile->RevokeRecordId(RecordId);
  } catch (const EQvlEngine& e) {
    FServices->SetLastError(e);
  }
}

int16_t TQvlBaseTable::AdjustRecordId(const uint8_t* RecBuffer) {
  if (!HasAuto() || !FDataFile) return 0;
  int32_t id = 0;
  if (GetRecordId(RecBuffer, id) < 0 || id == INT32_MAX) return 0;
  try {
    if (id >= FDataFile->ReadNextRecordId()) FDataFile->WriteNextRecordId(id + 1);
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  return 0;
}

int32_t TQvlBaseTable::ReadNextRecordId() {
  if (!FDataFile) return FServices->SetLastError(kMsgFileReadError, {StdName()});
  try {
    return FDataFile->ReadNextRecordId();
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
}

// The record-number index holds (record number, record id) entries in id
// order: its last entry has the highest id in use.
int16_t TQvlBaseTable::RecalcAutoInc() {
  if (!FDataFile) return FServices->SetLastError(kMsgFileReadError, {StdName()});
  if (!HasAuto() || FInrIndexNo < 0 || GetIndexFile(FInrIndexNo) == nullptr) return 0;
  if (const int16_t rc = CheckWriteRight(false); rc < 0) return rc;
  TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
  if (const int16_t rc = write.Take(BeginWrite(true)); rc < 0) return rc;
  if (!CheckIndexOpen(FInrIndexNo, false)) return FServices->SetLastError(kMsgFileReadError, {GetIndexFile(FInrIndexNo)->Name()});
  TQvlIndexFile& file = *GetIndexFile(FInrIndexNo);
  if (file.IndSize() < 8) return FServices->SetLastError(kMsgUnknownTableVersion, {StdName()});
  // Entries are read into buffers of the longest entry.
  auto entry = std::make_unique<TQvlLongIndexInfo>();
  const int16_t found = TQvlRelation::FindLastIndexInfo(FInrIndexNo, entry->Item.data());
  if (found < 0) return found;
  if (found != 0) return 0;  // no records: the counter stays
  const int32_t highest = TmkMemory::ReadInt32(entry->Item.data(), 4);
  // An id of INT32_MAX leaves no next one: the counter stays.
  if (highest < 0 || highest == INT32_MAX) return 0;
  return SetNextRecordId(highest + 1);
}

int16_t TQvlBaseTable::SetNextRecordId(int32_t Value) {
  if (!FDataFile) return FServices->SetLastError(kMsgFileReadError, {StdName()});
  // New ids are read from the file's header: it changes under the write lock.
  TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
  if (const int16_t rc = write.Take(BeginWrite(true)); rc < 0) return rc;
  try {
    if (FDataFile->WriteNextRecordId(Value) < 0) return FServices->SetLastError(kMsgFileWriteError, {FFileName});
    FDataFile->SetNextRecordId(Value);
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  return 0;
}

int16_t TQvlBaseTable::InitRecord(uint8_t* RecBuffer, bool Preset) {
  std::memset(RecBuffer, 0, static_cast<size_t>(GetRecordSize()));
  for (int32_t i = 1; i <= ColumnCount(); ++i) {
    const TQvlColumnDef& def = GetColumnDef(i);
    if (def.Nullable()) continue;
    if (def.ColumnType() == kQvlTypeDate) {
      SetInt32(RecBuffer, static_cast<int16_t>(i), kFirstPackedDate, false);
    } else if (def.ColumnType() == kQvlTypeDateTime) {
      SetTimeStamp(RecBuffer, static_cast<int16_t>(i), TQvlTimeStamp{kFirstPackedDate, 0}, false);
    }
  }
  if (Preset && HasRecordId()) return SetAutoNum(RecBuffer);
  return 0;
}

int16_t TQvlBaseTable::DoGetLinkString(int32_t RecordId, String& Str) {
  Str.clear();
  TTableLockGuard read(*this, &TQvlBaseTable::EndRead);
  if (const int16_t rc = read.Take(BeginRead(true)); rc < 0) return rc;
  const int32_t recNo = FindRecordId(RecordId);
  if (recNo <= 0) return FServices->SetLastError(kMsgInvalidIndexSpec, {StdName()});
  uint8_t* buffer = RecBuffer();
  if (const int16_t rc = FDataFile->ReadStoredRecord(recNo, buffer); rc < 0) return rc;
  if (IdIndexNo() >= 0 && GetIndexFile(IdIndexNo()) != nullptr) IndString(buffer, IdIndexNo(), Str);
  return 0;
}

// ---------------------------------------------------------------- checks

int32_t TQvlBaseTable::ExpectedRecNo(const uint8_t* RecBuffer) {
  if (FDataFile->GetCanDelete()) {
    int32_t id = 0;
    GetRecordId(RecBuffer, id);
    return id;
  }
  return GetRecordCount() + 1;
}

int16_t TQvlBaseTable::CheckRecordStored(int32_t RecNo) {
  bool stored = RecNo >= 1;
  if (stored && FDataFile->GetCanDelete()) {
    // A read of an id not stored lands on the next greater one.
    std::vector<uint8_t> probe(static_cast<size_t>(GetRecordSize()));
    stored = FDataFile->ReadStoredRecord(RecNo, probe.data()) == 0;
  } else if (stored) {
    stored = RecNo <= GetRecordCount();
  }
  return stored ? 0 : FServices->SetLastError(kMsgRecordNotFound, {StdName()});
}

int16_t TQvlBaseTable::CheckWriteRight(bool Always) {
  if (FRollingBack || (Temporary && !Always)) return 0;
  if ((FRights & kQvlRightWrite) == 0) return FServices->SetLastError(kMsgNoWritePermission, {GetFullName()});
  return 0;
}

int16_t TQvlBaseTable::CheckUniqueKeys(const uint8_t* RecBuffer, int32_t RecNo, const uint8_t* OrigRecBuffer) {
  for (int32_t n = FirstIndexNo(); n <= LastIndexNo(); ++n) {
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    TQvlIndexFile* file = GetIndexFile(indexNo);
    if (file == nullptr) continue;
    if (!CheckIndexOpen(indexNo, false)) return FServices->SetLastError(kMsgIndexCorrupt, {file->Name()});
    file = GetIndexFile(indexNo);
    if (!file->MustBeUnique()) continue;
    const TQvlSortDef& def = *file->IndexDef();
    const auto size = static_cast<size_t>(file->IndSize());
    uint8_t* probe = file->GetWorkInfo(0);
    uint8_t* found = file->GetWorkInfo(1);
    std::memset(probe, 0, size);
    if (CalcIndexInfo(RecBuffer, def, RecNo, probe) < 0) return -9999;
    if (OrigRecBuffer != nullptr) {
      // An entry the record keeps byte for byte is the one the index holds
      // for it already: no other record can have its key.
      uint8_t* kept = file->GetWorkInfo(2);
      std::memset(kept, 0, size);
      if (CalcIndexInfo(OrigRecBuffer, def, RecNo, kept) >= 0 && std::memcmp(kept, probe, size) == 0) continue;
    }
    std::memcpy(found, probe, size);
    TmkMemory::WriteInt32(found, 0, 0);
    const int16_t result = SearchIndexInfo(indexNo, found);
    if (result < -1) return result;
    if (result == 0 && IsSameIndexInfo(probe, found, def) && TmkMemory::ReadInt32(found, 0) != RecNo) {
      return FServices->SetLastError(kMsgUniqueViolation, {CalcIndexSpecification(def, true, false, 0, false)});
    }
  }
  return 0;
}

int16_t TQvlBaseTable::CheckConstraints(const uint8_t* RecBuffer) {
  for (int32_t i = 0; i < FChecks.Count(); ++i) {
    TQvlCheckDef* check = GetConstraint(i);
    if (check == nullptr || check->Condition() == nullptr) continue;
    try {
      if (!check->Condition()->Evaluate(RltnIdx(), RecBuffer)) {
        return FServices->SetLastError(kMsgConstraintViolation, {check->Condition()->Source()});
      }
    } catch (const EQvlEngine& e) {
      return FServices->SetLastError(e);
    }
  }
  return 0;
}

int16_t TQvlBaseTable::CheckForeignKeys(const uint8_t* RecBuffer) {
  if (!OnCheckReferentialIntegrity) return 0;
  for (int32_t i = 0; i < FForeignKeyDefs.Count(); ++i) {
    const TQvlForeignKeyDef* rule = GetIntegrityRule(i);
    if (rule == nullptr) continue;
    const int16_t result = OnCheckReferentialIntegrity(*this, *rule, RecBuffer);
    if (result < 0) return result;
  }
  return 0;
}

int16_t TQvlBaseTable::RunIntegrityRules(const TExecuteReferentialIntegrityRulesEvent& Rules,
                                         const uint8_t* NewRecBuffer, const uint8_t* OrigRecBuffer, bool Before) {
  if (FRollingBack || !Rules) return 0;
  const int16_t result = Rules(*this, NewRecBuffer, OrigRecBuffer, Before);
  return result < 0 ? result : 0;
}

// ---------------------------------------------------------------- blobs

bool TQvlBaseTable::IsBlobColumn(int32_t FieldNo) const {
  if (FieldNo < 1 || FieldNo > ColumnCount()) return false;
  const int16_t type = GetDataType(FieldNo);
  return type == kQvlTypeMemo || type == kQvlTypeBlob || type == kQvlTypeWideMemo;
}

int16_t TQvlBaseTable::WriteBlobs(uint8_t* RecBuffer, const TQvlBlobDataList& Blobs) {
  for (const TQvlBlobData& blob : Blobs) {
    if (!IsBlobColumn(blob.FieldNo)) continue;
    int16_t result = 0;
    switch (GetDataType(blob.FieldNo)) {
      case kQvlTypeMemo: result = WriteMemoString(RecBuffer, blob.FieldNo, blob.AnsiData); break;
      case kQvlTypeBlob: result = WriteBlobData(RecBuffer, blob.FieldNo, blob.AnsiData); break;
      default: result = WriteBlobDataWide(RecBuffer, blob.FieldNo, blob.WideData); break;
    }
    if (result < 0) return result;
  }
  return 0;
}

int16_t TQvlBaseTable::FreeBlobs(uint8_t* RecBuffer) {
  for (int32_t i = 1; i <= ColumnCount(); ++i) {
    if (!IsBlobColumn(i)) continue;
    int32_t block = 0;
    GetBlockIdx(RecBuffer, static_cast<int16_t>(i), block);
    if (block == 0) continue;
    const int16_t result = GetDataType(i) == kQvlTypeMemo ? WriteMemoString(RecBuffer, i, AnsiString())
                                                          : WriteBlobData(RecBuffer, i, AnsiString());
    if (result < 0) return result;
  }
  return 0;
}

bool TQvlBaseTable::Logging() const {
  return !Temporary && !FRollingBack && FRedoLog && FServices->GetIsolationLevel() != TQvlIsolationLevel::tilNone;
}

// A rollback logs nothing, but its full-text indexes still lose the words
// of the contents it replaces or deletes.
bool TQvlBaseTable::NeedsOldBlobs(bool NoLog) const {
  return HasFullTextIndexes() || (!NoLog && !FRollingBack);
}

bool TQvlBaseTable::KeepsChains() const { return !Temporary && FRedoLog; }

int16_t TQvlBaseTable::ReleaseBlobs(uint8_t* RecBuffer) {
  if (!KeepsChains()) return FreeBlobs(RecBuffer);
  bool any = false;
  for (int32_t i = 1; i <= ColumnCount(); ++i) {
    if (!IsBlobColumn(i)) continue;
    int32_t block = 0;
    GetBlockIdx(RecBuffer, static_cast<int16_t>(i), block);
    any = any || block != 0;
  }
  if (!any) return 0;
  FReleasedBlobs.push_back(CopyRecord(RecBuffer, GetRecordSize()));
  for (int32_t i = 1; i <= ColumnCount(); ++i) {
    if (IsBlobColumn(i)) SetBlockIdx(RecBuffer, static_cast<int16_t>(i), 0);
  }
  return 0;
}

void TQvlBaseTable::FreeReleasedBlobs() {
  std::vector<std::vector<uint8_t>> released = std::move(FReleasedBlobs);
  FReleasedBlobs.clear();
  if (released.empty()) return;
  // The write lock taken here starts no undo log: the transaction is over.
  const TQvlIsolationLevel level = FServices->GetIsolationLevel();
  FServices->SetIsolationLevel(TQvlIsolationLevel::tilNone);
  {
    TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
    // A chain that cannot be freed now is lost space, never a wrong record.
    // The chains are freed in place, as no log may keep them any more.
    if (write.Take(BeginWrite(true)) >= 0) {
      for (const std::vector<uint8_t>& record : released) {
        for (int32_t i = 1; i <= ColumnCount(); ++i) {
          if (!IsBlobColumn(i)) continue;
          int32_t block = 0;
          GetBlockIdx(record.data(), static_cast<int16_t>(i), block);
          TQvlBlockedBinaryFile* file = GetDataType(i) == kQvlTypeMemo ? static_cast<TQvlBlockedBinaryFile*>(FMemo.get())
                                                                       : FBlob.get();
          if (block != 0 && file != nullptr) file->FreeBlockChain(block);
        }
      }
    }
  }
  FServices->SetIsolationLevel(level);
}

int16_t TQvlBaseTable::ReadOldBlobs(const uint8_t* Record, bool ForFullTextOnly, TQvlBlobDataList& Old,
                                    const TQvlBlobDataList* New, bool OnlyWritten) {
  const int32_t count = ColumnCount();
  Old.assign(static_cast<size_t>(count), TQvlBlobData{});
  // No full-text index is kept: a full-text-only collection needs nothing.
  if (ForFullTextOnly && !HasFullTextIndexes()) return 0;
  // Whether column I changes: every column, or those New writes (entries
  // naming no column of this table match none).
  auto changing = [&](int32_t I) {
    if (!OnlyWritten) return true;
    if (New == nullptr) return false;
    return std::any_of(New->begin(), New->end(), [I](const TQvlBlobData& Blob) { return Blob.FieldNo == I; });
  };
  for (int32_t i = 1; i <= count; ++i) {
    if (!IsBlobColumn(i) || !changing(i)) continue;
    TQvlBlobData& entry = Old[static_cast<size_t>(i - 1)];
    int32_t block = 0;
    GetBlockIdx(Record, static_cast<int16_t>(i), block);
    int16_t result = 0;
    switch (GetDataType(i)) {
      case kQvlTypeMemo:
        if (block != 0) {
          if (!FMemo) return FServices->SetLastError(kMsgFileReadError, {StdName()});
          result = FMemo->ReadString(block, entry.AnsiData);
        }
        break;
      case kQvlTypeBlob:
        if (block != 0) result = ReadBlobData(static_cast<int16_t>(i), block, entry.AnsiData);
        break;
      default:
        if (block != 0) result = ReadBlobDataWide(static_cast<int16_t>(i), block, entry.WideData);
        break;
    }
    if (result < 0) return result;
    entry.FieldNo = i;
  }
  return 0;
}

// ---------------------------------------------------------------- indexes

int16_t TQvlBaseTable::BuildKey(TQvlIndexNo IndexNo, const uint8_t* RecBuffer, int32_t RecNo,
                                std::vector<uint8_t>& Key, int32_t& KeySize) {
  TQvlIndexFile& file = *GetIndexFile(IndexNo);
  // CalcIndexInfo writes the whole entry: the record number, the key, zeros.
  Key.resize(static_cast<size_t>(file.IndSize()));
  const int16_t length = CalcIndexInfo(RecBuffer, *file.IndexDef(), RecNo, Key.data());
  if (length < 0) return length;
  // The entry is the record reference and the key.
  KeySize = length + kQvlIndexEntryRefSize;
  return 0;
}

int16_t TQvlBaseTable::AddEntry(TQvlIndexFile& File, const uint8_t* Entry, int32_t Size) {
  const TKeyLayoutPin pin(*this, File);
  return File.Add_Index(Entry, Size);
}

int16_t TQvlBaseTable::RemoveEntry(TQvlIndexFile& File, const uint8_t* Entry) {
  const TKeyLayoutPin pin(*this, File);
  return File.Loesche_Index(Entry);
}

int16_t TQvlBaseTable::InsertKey(TQvlIndexNo IndexNo, const uint8_t* RecBuffer, int32_t RecNo) {
  TQvlIndexFile* file = GetIndexFile(IndexNo);
  if (file == nullptr || !CheckIndexOpen(IndexNo, false)) return FServices->SetLastError(kMsgIndexInsertFailed, {file ? file->Name() : String()});
  file = GetIndexFile(IndexNo);
  // The key is built in the table's own buffer: no allocation per key.
  std::vector<uint8_t>& key = FKeyScratch;
  int32_t size = 0;
  if (BuildKey(IndexNo, RecBuffer, RecNo, key, size) < 0 || AddEntry(*file, key.data(), size) < 0) {
    return FServices->SetLastError(kMsgIndexInsertFailed, {file->Name()});
  }
  return 0;
}

int16_t TQvlBaseTable::RemoveKey(TQvlIndexNo IndexNo, const uint8_t* RecBuffer, int32_t RecNo) {
  TQvlIndexFile* file = GetIndexFile(IndexNo);
  if (file == nullptr || !CheckIndexOpen(IndexNo, false)) return FServices->SetLastError(kMsgIndexDeleteFailed, {file ? file->Name() : String()});
  file = GetIndexFile(IndexNo);
  // The key is built in the table's own buffer: no allocation per key.
  std::vector<uint8_t>& key = FKeyScratch;
  int32_t size = 0;
  if (BuildKey(IndexNo, RecBuffer, RecNo, key, size) < 0 || RemoveEntry(*file, key.data()) < 0) {
    return FServices->SetLastError(kMsgIndexDeleteFailed, {file->Name()});
  }
  return 0;
}

int16_t TQvlBaseTable::MoveKey(TQvlIndexNo IndexNo, const uint8_t* RecBuffer, int32_t From, int32_t To) {
  TQvlIndexFile* file = GetIndexFile(IndexNo);
  if (file == nullptr || !CheckIndexOpen(IndexNo, false)) return FServices->SetLastError(kMsgIndexDeleteFailed, {file ? file->Name() : String()});
  file = GetIndexFile(IndexNo);
  std::vector<uint8_t>& oldKey = FOldEntryScratch;
  std::vector<uint8_t>& newKey = FNewEntryScratch;
  int32_t oldSize = 0;
  int32_t newSize = 0;
  if (BuildKey(IndexNo, RecBuffer, From, oldKey, oldSize) < 0) {
    return FServices->SetLastError(kMsgIndexDeleteFailed, {file->Name()});
  }
  if (file->IndexDef()->IsCalculated) {
    // An expression may read more of the record than its columns.
    if (BuildKey(IndexNo, RecBuffer, To, newKey, newSize) < 0) {
      return FServices->SetLastError(kMsgIndexDeleteFailed, {file->Name()});
    }
  } else {
    // Keys of columns do not depend on the record number they point to.
    newKey = oldKey;
    newSize = oldSize;
    TmkMemory::WriteInt32(newKey.data(), 0, To);
  }
  // One pin for the whole move.
  const TKeyLayoutPin pin(*this, *file);
  const int16_t replaced = file->ReplaceInPlace(oldKey.data(), newKey.data(), newSize);
  if (replaced < 0) return FServices->SetLastError(kMsgIndexDeleteFailed, {file->Name()});
  if (replaced > 0) return 0;
  if (file->Loesche_Index(oldKey.data()) < 0) return FServices->SetLastError(kMsgIndexDeleteFailed, {file->Name()});
  if (file->Add_Index(newKey.data(), newSize) < 0) return FServices->SetLastError(kMsgIndexInsertFailed, {file->Name()});
  return 0;
}

void TQvlBaseTable::RemoveKeys(const uint8_t* RecBuffer, int32_t RecNo, int32_t First, int32_t Last) {
  for (int32_t n = First; n <= Last; ++n) {
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    if (GetIndexFile(indexNo) != nullptr) RemoveKey(indexNo, RecBuffer, RecNo);
  }
}

int16_t TQvlBaseTable::AddRecordToIndexes(const uint8_t* RecBuffer, int32_t RecNo) {
  for (int32_t n = FirstIndexNo(); n <= LastIndexNo(); ++n) {
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    if (GetIndexFile(indexNo) == nullptr) continue;
    if (const int16_t result = InsertKey(indexNo, RecBuffer, RecNo); result < 0) {
      RemoveKeys(RecBuffer, RecNo, FirstIndexNo(), n - 1);
      // The insert's error stands over any of the cleanup.
      FServices->SetLastError(kMsgIndexInsertFailed, {GetIndexFile(indexNo)->Name()});
      return result;
    }
  }
  return 0;
}

int16_t TQvlBaseTable::RemoveRecordFromIndexes(const uint8_t* RecBuffer, int32_t RecNo) {
  for (int32_t n = FirstIndexNo(); n <= LastIndexNo(); ++n) {
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    if (GetIndexFile(indexNo) == nullptr) continue;
    if (const int16_t result = RemoveKey(indexNo, RecBuffer, RecNo); result < 0) {
      // The keys already removed come back, so that the record stays whole.
      for (int32_t k = FirstIndexNo(); k < n; ++k) {
        if (GetIndexFile(static_cast<TQvlIndexNo>(k)) != nullptr) InsertKey(static_cast<TQvlIndexNo>(k), RecBuffer, RecNo);
      }
      FServices->SetLastError(kMsgIndexDeleteFailed, {GetIndexFile(indexNo)->Name()});
      return result;
    }
  }
  return 0;
}

int16_t TQvlBaseTable::ReplaceRecordToIndexes(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer, int32_t RecNo) {
  // Indexes whose key moved (by number), to be moved back on a failure.
  std::bitset<256> moved;
  auto restore = [&] {
    for (int32_t n = FirstIndexNo(); n <= LastIndexNo(); ++n) {
      const auto indexNo = static_cast<TQvlIndexNo>(n);
      if (!moved.test(static_cast<uint8_t>(indexNo))) continue;
      RemoveKey(indexNo, RecBuffer, RecNo);
      InsertKey(indexNo, OrigRecBuffer, RecNo);
    }
  };
  // The table's own buffers: no allocation per record.
  std::vector<uint8_t>& newKey = FNewEntryScratch;
  std::vector<uint8_t>& oldKey = FOldEntryScratch;
  for (int32_t n = FirstIndexNo(); n <= LastIndexNo(); ++n) {
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    TQvlIndexFile* file = GetIndexFile(indexNo);
    if (file == nullptr || !CheckIndexOpen(indexNo, false)) continue;
    file = GetIndexFile(indexNo);
    int32_t newSize = 0;
    int32_t oldSize = 0;
    if (BuildKey(indexNo, RecBuffer, RecNo, newKey, newSize) < 0) {
      restore();
      return FServices->SetLastError(kMsgIndexInsertFailed, {file->Name()});
    }
    if (BuildKey(indexNo, OrigRecBuffer, RecNo, oldKey, oldSize) < 0) {
      restore();
      return FServices->SetLastError(kMsgIndexDeleteFailed, {file->Name()});
    }
    if (newSize == oldSize && newKey == oldKey) continue;
    if (RemoveEntry(*file, oldKey.data()) < 0) {
      restore();
      return FServices->SetLastError(kMsgIndexDeleteFailed, {file->Name()});
    }
    if (AddEntry(*file, newKey.data(), newSize) < 0) {
      AddEntry(*file, oldKey.data(), oldSize);
      restore();
      return FServices->SetLastError(kMsgIndexInsertFailed, {file->Name()});
    }
    moved.set(static_cast<uint8_t>(indexNo));
  }
  return 0;
}

// ---------------------------------------------------------------- undo log

int16_t TQvlBaseTable::LogAction(TLogKind Kind, int32_t RecNo, const TQvlBlobDataList& Blobs,
                                 const uint8_t* RecBuffer) {
  if (Temporary || FRollingBack || FServices->GetIsolationLevel() == TQvlIsolationLevel::tilNone) return 0;
  if (!FRedoLog) return 0;
  int16_t result = 0;
  switch (Kind) {
    case TLogKind::lkInsert: result = FRedoLog->LogInsert(RecNo); break;
    case TLogKind::lkUpdate: result = FRedoLog->LogUpdate(RecNo, RecBuffer, Blobs); break;
    case TLogKind::lkDelete: result = FRedoLog->LogDelete(RecNo, RecBuffer, Blobs); break;
  }
  if (result < 0) return FServices->SetLastError(kMsgFileWriteError, {TQvlRedoLog::RedoLogFileName(CalcUndoLogBaseName(), FLevel, IsRelFile)});
  return 0;
}

// ---------------------------------------------------------------- append

int32_t TQvlBaseTable::AppendRecord(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs) {
  if (!FDataFile) return FServices->SetLastError(kMsgRecordNotFound, {StdName()});
  if (const int16_t rc = CheckWriteRight(false); rc < 0) return rc;
  TTableLockGuard upgrade(*this, &TQvlBaseTable::EndUpgrade);
  if (const int16_t rc = upgrade.Take(BeginUpgrade(true)); rc < 0) return rc;
  if (!FDataFile->CanAppend()) return FServices->SetLastError(kMsgCapacityReached, {GetFullName()});
  // A new record owns no chain yet: only the listed contents get one.
  TRecordCopy record(RecBuffer, GetRecordSize());
  for (int32_t i = 1; i <= ColumnCount(); ++i) {
    if (IsBlobColumn(i)) SetBlockIdx(record.data(), static_cast<int16_t>(i), 0);
  }
  const int32_t recNo = ExpectedRecNo(record.data());
  if (!FRollingBack) {
    if (const int16_t rc = CheckUniqueKeys(record.data(), recNo); rc < 0) return rc;
    if (const int16_t rc = CheckConstraints(record.data()); rc < 0) return rc;
    if (const int16_t rc = CheckForeignKeys(record.data()); rc < 0) return rc;
  }
  TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
  if (const int16_t rc = write.Take(BeginWrite(true)); rc < 0) return rc;
  if (const int16_t rc = WriteBlobs(record.data(), Blobs); rc < 0) {
    FreeBlobs(record.data());
    return rc;
  }
  if (const int16_t rc = AddRecordToIndexes(record.data(), recNo); rc < 0) {
    FreeBlobs(record.data());
    return rc;
  }
  InsertFullText(record.data(), Blobs, recNo);
  ApplyFullTextScans();
  int32_t inserted = 0;
  try {
    inserted = FDataFile->InsertRecord(record.data());
  } catch (const EQvlEngine& e) {
    inserted = FServices->SetLastError(e);
  }
  if (inserted < 0) {
    RemoveKeys(record.data(), recNo, FirstIndexNo(), LastIndexNo());
    // The full-text indexes took the words already: they go again.
    RemoveFullText(record.data(), Blobs, recNo);
    ApplyFullTextScans();
    FreeBlobs(record.data());
    return inserted;
  }
  NotifyRelationChanged();
  if (FOnRecordChange) FOnRecordChange(TQvlRecordChangeType::mtAppend, inserted);
  if (const int16_t rc = LogAction(TLogKind::lkInsert, inserted, TQvlBlobDataList(), nullptr); rc < 0) {
    // A change the log does not know could not be rolled back: take it out.
    RemoveKeys(record.data(), inserted, FirstIndexNo(), LastIndexNo());
    RemoveFullText(record.data(), Blobs, inserted);
    ApplyFullTextScans();
    FreeBlobs(record.data());
    FDataFile->DeleteRecord(inserted);
    NotifyClients(inserted, 0);
    FServices->SetLastError(static_cast<int16_t>(-rc), {TQvlRedoLog::RedoLogFileName(CalcUndoLogBaseName(), FLevel, IsRelFile)});
    return rc;
  }
  return inserted;
}

// ---------------------------------------------------------------- replace

int16_t TQvlBaseTable::ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer,
                                     const TQvlBlobDataList& Blobs, int32_t RecNo) {
  if (!FDataFile) return FServices->SetLastError(kMsgRecordNotFound, {StdName()});
  if (const int16_t rc = CheckWriteRight(true); rc < 0) return rc;
  TTableLockGuard upgrade(*this, &TQvlBaseTable::EndUpgrade);
  if (const int16_t rc = upgrade.Take(BeginUpgrade(true)); rc < 0) return rc;
  if (const int16_t rc = CheckRecordStored(RecNo); rc < 0) return rc;
  TRecordCopy record(RecBuffer, GetRecordSize());
  TRecordCopy original(OrigRecBuffer, GetRecordSize());
  // The record's chains stay its own: a new image never drops or borrows one.
  for (int32_t i = 1; i <= ColumnCount(); ++i) {
    if (!IsBlobColumn(i)) continue;
    int32_t block = 0;
    GetBlockIdx(original.data(), static_cast<int16_t>(i), block);
    SetBlockIdx(record.data(), static_cast<int16_t>(i), block);
  }
  if (!FRollingBack) {
    if (const int16_t rc = CheckUniqueKeys(record.data(), RecNo, original.data()); rc < 0) return rc;
    if (const int16_t rc = CheckConstraints(record.data()); rc < 0) return rc;
    if (const int16_t rc = CheckForeignKeys(record.data()); rc < 0) return rc;
    if (const int16_t rc = RunIntegrityRules(OnExecuteUpdateIntegrityRules, record.data(), original.data(), true);
        rc < 0) {
      return rc;
    }
  }
  const bool noLog = FServices->GetIsolationLevel() == TQvlIsolationLevel::tilNone;
  TQvlBlobDataList oldBlobs;
  if (NeedsOldBlobs(noLog)) {
    if (const int16_t rc = ReadOldBlobs(original.data(), noLog || FRollingBack, oldBlobs, &Blobs, true); rc < 0)
      return rc;
  }
  TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
  if (const int16_t rc = write.Take(BeginWrite(true)); rc < 0) return rc;
  UpdateFullText(original.data(), record.data(), RecNo, Blobs, oldBlobs);
  // The keys move first: a failure there leaves record and chains untouched.
  if (const int16_t rc = ReplaceRecordToIndexes(record.data(), original.data(), RecNo); rc < 0) {
    RestartFullTextScans();
    return rc;
  }
  // The chains set aside for the new values stay the record's until it is
  // written.
  const size_t released = FReleasedBlobs.size();
  int16_t written = WriteBlobs(record.data(), Blobs);
  if (written >= 0) {
    try {
      written = FDataFile->WriteRecord(RecNo, record.data());
    } catch (const EQvlEngine& e) {
      written = FServices->SetLastError(e);
    }
  }
  if (written < 0) {
    FReleasedBlobs.resize(released);
    RestartFullTextScans();
    ReplaceRecordToIndexes(original.data(), record.data(), RecNo);
    FServices->SetLastError(static_cast<int16_t>(-written), {StdName()});
    return written;
  }
  ApplyFullTextScans();
  NotifyRecordChanged(RecNo);
  if (FOnRecordChange) FOnRecordChange(TQvlRecordChangeType::mtEdit, RecNo);
  if (const int16_t rc = LogAction(TLogKind::lkUpdate, RecNo, oldBlobs, original.data()); rc < 0) {
    // A change the log does not know could not be rolled back: put the old
    // record, its keys and the old content of the written chains back.
    std::vector<uint8_t> restore = CopyRecord(original.data(), GetRecordSize());
    for (int32_t i = 1; i <= ColumnCount(); ++i) {
      if (!IsBlobColumn(i)) continue;
      int32_t block = 0;
      GetBlockIdx(record.data(), static_cast<int16_t>(i), block);
      SetBlockIdx(restore.data(), static_cast<int16_t>(i), block);
    }
    WriteBlobs(restore.data(), oldBlobs);
    FDataFile->WriteRecord(RecNo, restore.data());
    ReplaceRecordToIndexes(original.data(), record.data(), RecNo);
    NotifyRecordChanged(RecNo);
    FServices->SetLastError(static_cast<int16_t>(-rc), {TQvlRedoLog::RedoLogFileName(CalcUndoLogBaseName(), FLevel, IsRelFile)});
    return rc;
  }
  return RunIntegrityRules(OnExecuteUpdateIntegrityRules, record.data(), original.data(), false);
}

// ---------------------------------------------------------------- delete

int16_t TQvlBaseTable::DeleteMovingLast(const uint8_t* RecBuffer, int32_t RecNo, const TQvlBlobDataList& DeletedBlobs,
                                       std::vector<uint8_t>& Moved, TQvlBlobDataList& MovedBlobs) {
  const int32_t last = GetRecordCount();
  Moved.assign(static_cast<size_t>(GetRecordSize()), 0);
  if (const int16_t rc = FDataFile->ReadRecord(last, Moved.data()); rc < 0) return rc;
  for (int32_t n = FirstIndexNo(); n <= LastIndexNo(); ++n) {
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    if (GetIndexFile(indexNo) == nullptr) continue;
    if (const int16_t rc = MoveKey(indexNo, Moved.data(), last, RecNo); rc < 0) return rc;
  }
  const bool logging = Logging();
  if (const int16_t rc = ReadOldBlobs(Moved.data(), !logging, MovedBlobs, nullptr, false); rc < 0) return rc;
  UpdateFullText(RecBuffer, Moved.data(), RecNo, MovedBlobs, DeletedBlobs);
  RemoveFullText(Moved.data(), MovedBlobs, last);
  if (!logging) return FDataFile->WriteRecord(RecNo, Moved.data());
  // Inside a transaction the record takes copies of its chains: the last
  // record, which a kill may leave in the files, keeps its own.
  std::vector<uint8_t> copy = Moved;
  const size_t released = FReleasedBlobs.size();
  int16_t rc = ReleaseBlobs(copy.data());
  if (rc >= 0) rc = WriteBlobs(copy.data(), MovedBlobs);
  if (rc >= 0) rc = FDataFile->WriteRecord(RecNo, copy.data());
  // The last record keeps naming its chains when the move failed.
  if (rc < 0) FReleasedBlobs.resize(released);
  return rc;
}

int16_t TQvlBaseTable::DeleteRecord(const uint8_t* RecBuffer, int32_t RecNo) {
  if (!FDataFile) return FServices->SetLastError(kMsgRecordNotFound, {StdName()});
  if (const int16_t rc = CheckWriteRight(false); rc < 0) return rc;
  TTableLockGuard upgrade(*this, &TQvlBaseTable::EndUpgrade);
  if (const int16_t rc = upgrade.Take(BeginUpgrade(true)); rc < 0) return rc;
  const bool inPlace = FDataFile->GetCanDelete();
  std::vector<uint8_t> record = CopyRecord(RecBuffer, GetRecordSize());
  // Nothing of a record that is not there is touched: not its keys, not the
  // chains the caller's buffer names.
  if (const int16_t rc = CheckRecordStored(RecNo); rc < 0) return rc;
  if (const int16_t rc = CheckRecordFree(RecNo); rc < 0) return rc;
  const bool noLog = FServices->GetIsolationLevel() == TQvlIsolationLevel::tilNone;
  TQvlBlobDataList deletedBlobs;
  if (!FRollingBack) {
    if (const int16_t rc = RunIntegrityRules(OnExecuteDeleteIntegrityRules, nullptr, record.data(), true); rc < 0) {
      return rc;
    }
  }
  if (NeedsOldBlobs(noLog)) {
    if (const int16_t rc = ReadOldBlobs(record.data(), noLog || FRollingBack, deletedBlobs, nullptr, false); rc < 0)
      return rc;
  }
  TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
  if (const int16_t rc = write.Take(BeginWrite(true)); rc < 0) return rc;
  // The keys go first, so that a refused key leaves the record whole.
  if (const int16_t rc = RemoveRecordFromIndexes(record.data(), RecNo); rc < 0) return rc;
  if (const int16_t rc = ReleaseBlobs(record.data()); rc < 0) return rc;
  const int32_t count = GetRecordCount();
  int16_t result = 0;
  std::vector<uint8_t> moved;
  TQvlBlobDataList movedBlobs;
  if (!inPlace && RecNo < count) {
    result = DeleteMovingLast(record.data(), RecNo, deletedBlobs, moved, movedBlobs);
  } else if (HasFullTextIndexes()) {
    RemoveFullText(record.data(), deletedBlobs, RecNo);
  }
  if (result >= 0) {
    try {
      result = FDataFile->DeleteRecord(inPlace ? RecNo : count);
    } catch (const EQvlEngine& e) {
      result = FServices->SetLastError(e);
    }
  }
  if (result < 0) {
    RestartFullTextScans();
    return FServices->SetLastError(static_cast<int16_t>(-result), {StdName()});
  }
  if (HasFullTextIndexes()) ApplyFullTextScans();
  if (moved.empty()) {
    if (const int16_t rc = LogAction(TLogKind::lkDelete, RecNo, deletedBlobs, record.data()); rc < 0) return rc;
  } else {
    // The log sees the move as what it is in the files: the hole's record
    // changed, then the last record dropped. Each undoes on its own, in
    // whatever part of the move a kill left in the files.
    if (const int16_t rc = LogAction(TLogKind::lkUpdate, RecNo, deletedBlobs, record.data()); rc < 0) return rc;
    if (const int16_t rc = LogAction(TLogKind::lkDelete, count, movedBlobs, moved.data()); rc < 0) return rc;
  }
  const int16_t after = RunIntegrityRules(OnExecuteDeleteIntegrityRules, nullptr, record.data(), false);
  const int32_t after_count = GetRecordCount();
  const int32_t from = inPlace ? 0 : (RecNo <= after_count ? after_count + 1 : 0);
  NotifyClients(RecNo, from);
  if (FOnRecordChange) FOnRecordChange(TQvlRecordChangeType::mtDelete, RecNo);
  if (FLockFile && !inPlace) {
    if (after_count >= RecNo) SwitchEdit(after_count + 1, RecNo);
    try {
      FLockFile->AddRecordMove(after_count + 1, RecNo);
    } catch (const EQvlEngine& e) {
      return FServices->SetLastError(e);
    }
  }
  return after;
}

// ---------------------------------------------------------------- calculated columns

int16_t TQvlBaseTable::RunCalculationPasses(uint8_t* ARecordPtr, const TQvlCalculationPurposes& Purposes) {
  const int32_t count = ColumnCount();
  std::vector<uint8_t> previous = CopyRecord(ARecordPtr, GetRecordSize());
  bool changed = false;
  for (int32_t pass = 0; pass < count; ++pass) {
    for (int32_t i = 1; i <= count; ++i) {
      const TQvlColumnDef& def = GetColumnDef(i);
      TQvlCalculation* calc = def.Calculation();
      if (calc == nullptr || (def.CalculationPurposes() * Purposes).Empty()) continue;
      const TQvlDataType& type = *calc->ResultType();
      TQvlDataValue value;
      TQvlDataType::InitValue(value);
      int16_t result = 0;
      try {
        calc->Calculate(RltnIdx(), ARecordPtr, value);
        if (type.IsNull(value) && !def.Nullable()) {
          result = FServices->SetLastError(kMsgNullNotAllowed, {GetFieldName(i)});
        } else {
          result = PutValue(ARecordPtr, static_cast<int16_t>(i), value, type);
        }
      } catch (...) {
        type.DoneValue(value);
        throw;
      }
      type.DoneValue(value);
      if (result < 0) return result;
      String now;
      String before;
      GetAsStringW(ARecordPtr, static_cast<int16_t>(i), now);
      GetAsStringW(previous.data(), static_cast<int16_t>(i), before);
      if (now != before) changed = true;
    }
    if (!changed) break;
    std::memcpy(previous.data(), ARecordPtr, previous.size());
  }
  return 0;
}

int16_t TQvlBaseTable::BerechneFormeln(uint8_t* ARecordPtr, const TQvlCalculationPurposes& Purposes) {
  if (!HasCalculationPurpose(Purposes)) return 0;
  try {
    for (int32_t i = 1; i <= ColumnCount(); ++i) {
      const TQvlColumnDef& def = GetColumnDef(i);
      TQvlCalculation* calc = def.Calculation();
      if (calc == nullptr || (def.CalculationPurposes() * Purposes).Empty()) continue;
      calc->Unprepare();
      calc->Prepare(RltnIdx(), TQvlPrepareOptions());
      // The value is stored as an assignment stores it (a default '5' of an
      // integer column, a BIGINT result into an INTEGER column).
      const TQvlDataType* result = calc->ResultType();
      if (result == nullptr || !TQvlDataType::CanConvert(result, def.DataType, true)) {
        const String from = result ? result->SqlName() : String();
        return FServices->SetLastError(kMsgTypeMismatch, {from + u"->" + def.DataType->SqlName()});
      }
    }
    // Other tables a calculation reads are locked by the catalog; this
    // table's own data is read under its read lock.
    TTableLockGuard read(*this, &TQvlBaseTable::EndRead);
    if (FUpgradeLocks == 0 && FWriteLocks == 0) {
      if (const int16_t rc = read.Take(BeginRead(true)); rc < 0) return rc;
    }
    return RunCalculationPasses(ARecordPtr, Purposes);
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
}

// ---------------------------------------------------------------- reading

int32_t TQvlBaseTable::GetFirstRecordNo() { return FDataFile ? FDataFile->GetFirstRecordNo() : -19; }
int32_t TQvlBaseTable::GetNextRecordNo(int32_t RecNo) { return FDataFile ? FDataFile->GetNextRecordNo(RecNo) : -19; }
int32_t TQvlBaseTable::GetPrevRecordNo(int32_t RecNo) { return FDataFile ? FDataFile->GetPrevRecordNo(RecNo) : -19; }
int32_t TQvlBaseTable::GetLastRecordNo() { return FDataFile ? FDataFile->GetLastRecordNo() : -19; }

int16_t TQvlBaseTable::ReadRecord(int32_t RecNo, uint8_t* RecBuffer) {
  if (!FDataFile) return -19;
  // Under a held lock (a statement's, for its whole run) a nested begin and
  // end would change nothing but the counter.
  // Callers address one record: a file keyed by id must not hand them the
  // next greater one.
  if (ReadLockHeld()) return FDataFile->ReadStoredRecord(RecNo, RecBuffer);
  const int16_t locked = BeginRead(true);
  if (locked < 0) return locked;
  const int16_t result = FDataFile->ReadStoredRecord(RecNo, RecBuffer);
  EndRead();
  return result;
}

int16_t TQvlBaseTable::ScanRecords(int32_t First, int32_t Last, const TQvlRecordRunVisitor& Visit) {
  if (!FDataFile) return -19;
  const TRelationReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  return FDataFile->ScanRecords(First, Last, Visit);
}

int16_t TQvlBaseTable::GetBaseField(int16_t AFieldNo, String& TableName, String& ColumnName) {
  TableName = StdName();
  ColumnName = GetFieldName(AFieldNo);
  return 0;
}

// Index-entry navigation: the relation's own operation takes the read lock
// (through BeginRead); a second lock around it would only double the cost.
template <class F>
int16_t TQvlBaseTable::UnderReadLock(F&& Fn) {
  return Fn();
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
