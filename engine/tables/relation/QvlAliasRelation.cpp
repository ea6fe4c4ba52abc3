// The alias relation: a snapshot of the base's schema, forwarding of every
// data, index and lock operation, and relaying of the base's notifications.
#include "engine/tables/relation/QvlAliasRelation.h"

#include <algorithm>
#include <cstring>

namespace engine {

// Lets a statement use an existing relation under another name without copying its records. The
// constructor stores the base's address and registers the alias as an accessor, so data calls
// travel down through FBaseRelation while the base's notifications travel up through the Listener
// methods to the alias's own listeners. DoOpen copies the column definitions and key numbers, and
// these stay as they were until it runs again. Between statements, PutAside detaches the alias and
// TakeBack attaches it under a possibly new name. MatchesBase tells whether the copied schema
// still agrees with the base. The base must outlive an alias that is registered with it.
TQvlVirtualRelation::TQvlVirtualRelation(TQvlServices& Services, const String& Name, TQvlRelation& BaseRelation)
    : TQvlRelation(Services), FName(Name), FBaseRelation(&BaseRelation) {
  FBaseRelation->AddAccessor(this);
}

// Deregisters only while FListening is set. After PutAside the flag is false, so an alias
// destroyed while set aside does not touch the base at all.
TQvlVirtualRelation::~TQvlVirtualRelation() {
  if (FListening) FBaseRelation->RemoveAccessor(this);
}

// Rebuilds the snapshot from the base's present state, so the base must already have its columns,
// index numbers and record size in place. The flag argument is ignored, and the result is 0 on
// each path through the function.
int16_t TQvlVirtualRelation::DoOpen(bool) {
  // Both lists are emptied first, so that opening again replaces the columns instead of adding
  // them a second time. They run in parallel: column i sits at position i - 1 of FBaseColumns.
  FColumnDefs->Clear();
  FBaseColumns.clear();
  for (int32_t i = 1; i <= FBaseRelation->ColumnCount(); ++i) {
    const TQvlColumnDef& column = FBaseRelation->GetColumnDef(i);
    // The alias owns a clone, so its definition can differ from the base's later on. The address
    // of the base's own definition is kept beside it purely as an identity mark for MatchesBase.
    FColumnDefs->Add(column.Clone());
    FBaseColumns.push_back(&column);
  }
  // These values are copied rather than asked for on demand. A later change in the base does not
  // reach them; it shows up as a mismatch in MatchesBase instead.
  FRights = FBaseRelation->Rights();
  FRecordIdFieldNo = FBaseRelation->RecordIdFieldNo();
  FIdIndexNo = FBaseRelation->IdIndexNo();
  FInrIndexNo = FBaseRelation->InrIndexNo();
  FPrimIndexNo = FBaseRelation->PrimIndexNo();
  // GetRecordSize is forwarded, so the alias's buffer gets the length of a base record. The buffer
  // belongs to the alias, and its contents are independent of what the base holds in its own.
  AllocRecBuffer(GetRecordSize());
  FIsOpen = true;
  return 0;
}

// The alias counts as closed only when the inherited Close returns 0; with another result FIsOpen
// stays true and the caller gets that result. Nothing here closes the base relation or ends the
// registration with it.
int16_t TQvlVirtualRelation::Close() {
  const int16_t result = TQvlRelation::Close();
  if (result == 0) FIsOpen = false;
  return result;
}

// There is nothing to create for an alias, because its structure comes from the base in DoOpen.
// The call therefore reports 0 without looking at its argument.
int16_t TQvlVirtualRelation::Setup(bool) { return 0; }

// ---- Kept between statements ----

void TQvlVirtualRelation::PutAside() {
  // The flag guards against a second removal, so calling PutAside twice is harmless and the
  // destructor later skips its own removal. While set aside, the alias is not registered and
  // relays nothing from the base. The column snapshot and the record buffer are kept for TakeBack.
  if (FListening) FBaseRelation->RemoveAccessor(this);
  FListening = false;
}

// Makes a set-aside alias usable for the next statement without running DoOpen again. It does not
// compare the schema itself, so whether the snapshot still fits has to be settled with
// MatchesBase.
void TQvlVirtualRelation::TakeBack(const String& Name) {
  // Registers only if PutAside has removed the alias before. Without the test, an alias that is
  // still listening would be added to the base a second time.
  if (!FListening) FBaseRelation->AddAccessor(this);
  FListening = true;
  // The standard name is derived from the name, so both must change together. With an unchanged
  // name the two are left alone.
  if (Name != FName) {
    FName = Name;
    SetStdName(CalcStdTableName(Name));
  }
  // These marks belong to the previous use of the alias. Left standing, they would make the next
  // statement treat it as a relation file, a linked table or a temporary one.
  IsRelFile = false;
  HasLinkField = false;
  Temporary = false;
  DirectLinkSet.reset();
  // Clears the field values left from the last statement. An alias without a buffer is skipped,
  // and a negative size becomes 0, since -1 cast to size_t would turn into an enormous length.
  if (RecBuffer() != nullptr) std::memset(RecBuffer(), 0, static_cast<size_t>(std::max<int32_t>(GetRecordSize(), 0)));
}

// Decides whether the snapshot taken by DoOpen can still be used. It answers true only if both
// relations are open, the copied numbers are equal and each column passes the checks below; the
// first difference ends the comparison. A single column with a calculation is enough for false,
// even when nothing has changed.
bool TQvlVirtualRelation::MatchesBase() const {
  TQvlRelation& base = *FBaseRelation;
  // The two count checks must come before the loop, which reads the base's columns, the alias's
  // columns and FBaseColumns with the same index. With equal counts, an i from 1 to ColumnCount()
  // is valid for all three.
  if (!FIsOpen || !base.Active() || base.ColumnCount() != ColumnCount() ||
      FBaseColumns.size() != static_cast<size_t>(ColumnCount()) || base.Rights() != FRights ||
      base.RecordIdFieldNo() != FRecordIdFieldNo || base.IdIndexNo() != FIdIndexNo ||
      base.InrIndexNo() != FInrIndexNo || base.PrimIndexNo() != FPrimIndexNo) {
    return false;
  }
  for (int32_t i = 1; i <= ColumnCount(); ++i) {
    const TQvlColumnDef& theirs = base.GetColumnDef(i);
    const TQvlColumnDef& ours = GetColumnDef(i);
    // A cloned calculation may keep what its last statement prepared.
    if (ours.Calculation() != nullptr) return false;
    // For i = 3 the stored address at position 2 is compared. It is never dereferenced, so it does
    // no harm if the base has since replaced that definition; a replacement at another address
    // counts as a mismatch even with equal contents. The attributes are compared as well, because
    // the base may have altered the same object in place.
    if (&theirs != FBaseColumns[static_cast<size_t>(i - 1)] || theirs.DataType != ours.DataType ||
        theirs.Position != ours.Position || theirs.Size != ours.Size || theirs.Options != ours.Options ||
        theirs.Name != ours.Name) {
      return false;
    }
  }
  return true;
}

// Ignores both arguments and answers -82 without reaching the base. Creating an index through the
// alias goes by way of NewIndex, which is forwarded.
int16_t TQvlVirtualRelation::InitIndex(const String&, const TQvlSortDef&) { return -82; }

// ---- Forwarding ----

bool TQvlVirtualRelation::GetReadOnly() { return FBaseRelation->GetReadOnly(); }
bool TQvlVirtualRelation::GetExclusive() { return FBaseRelation->GetExclusive(); }
int16_t TQvlVirtualRelation::GetLevel() { return FBaseRelation->GetLevel(); }
// Asked of the base on each call, not taken from the snapshot. DoOpen uses it to size the alias's
// buffer and TakeBack to clear it.
int32_t TQvlVirtualRelation::GetRecordSize() { return FBaseRelation->GetRecordSize(); }
int32_t TQvlVirtualRelation::GetRecordCount() { return FBaseRelation->GetRecordCount(); }
int32_t TQvlVirtualRelation::GetConstraintCount() { return FBaseRelation->GetConstraintCount(); }
// The pointer is the base's own, handed on without a copy, so the alias neither owns nor frees it.
// The same goes for GetIntegrityRule and GetIndexFile.
TQvlCheckDef* TQvlVirtualRelation::GetConstraint(int32_t Index) { return FBaseRelation->GetConstraint(Index); }
int32_t TQvlVirtualRelation::GetIntegrityRuleCount() { return FBaseRelation->GetIntegrityRuleCount(); }
TQvlForeignKeyDef* TQvlVirtualRelation::GetIntegrityRule(int32_t Index) {
  return FBaseRelation->GetIntegrityRule(Index);
}
int16_t TQvlVirtualRelation::GetFirstIndexNo() { return FBaseRelation->GetFirstIndexNo(); }
int16_t TQvlVirtualRelation::GetLastIndexNo() { return FBaseRelation->GetLastIndexNo(); }
int16_t TQvlVirtualRelation::GetIndexCount() { return FBaseRelation->GetIndexCount(); }
TQvlIndexFile* TQvlVirtualRelation::GetIndexFile(TQvlIndexNo IndexNo) { return FBaseRelation->GetIndexFile(IndexNo); }
// The alias keeps no lock state or count of its own. A lock begun here is held by the base
// relation, and must be ended by the matching End call, which also lands there.
int16_t TQvlVirtualRelation::BeginRead(bool Wait) { return FBaseRelation->BeginRead(Wait); }
bool TQvlVirtualRelation::ReadLockHeld() { return FBaseRelation->ReadLockHeld(); }
bool TQvlVirtualRelation::ReadLockKept() { return FBaseRelation->ReadLockKept(); }
int16_t TQvlVirtualRelation::BeginUpgrade(bool Wait) { return FBaseRelation->BeginUpgrade(Wait); }
int16_t TQvlVirtualRelation::BeginWrite(bool Wait) { return FBaseRelation->BeginWrite(Wait); }
int16_t TQvlVirtualRelation::BeginExclusive() { return FBaseRelation->BeginExclusive(); }
// The new index belongs to the base and is thereby reachable through the other aliases of it too.
// The index numbers copied by DoOpen are not refreshed here, nor by RemoveInd or MoveIndex; if the
// base's numbers shift, MatchesBase returns false.
int16_t TQvlVirtualRelation::NewIndex(const String& IndexName, const TQvlSortDef& IndexDef, int32_t Capacity,
                                      const TQvlProgressFunc& ProgFun) {
  return FBaseRelation->NewIndex(IndexName, IndexDef, Capacity, ProgFun);
}
void TQvlVirtualRelation::RemoveInd(TQvlIndexNo IndexNo) { FBaseRelation->RemoveInd(IndexNo); }
String TQvlVirtualRelation::CalcIndexFileName(const String& IndexName) {
  return FBaseRelation->CalcIndexFileName(IndexName);
}
void TQvlVirtualRelation::IndexAdded() { FBaseRelation->IndexAdded(); }
TmkFileSystem* TQvlVirtualRelation::GetIndexFileSystem(TQvlIndexKind Kind) {
  return FBaseRelation->GetIndexFileSystem(Kind);
}
int32_t TQvlVirtualRelation::GetBlobLength(int16_t FieldNo, int32_t BlockIdx) {
  return FBaseRelation->GetBlobLength(FieldNo, BlockIdx);
}
int32_t TQvlVirtualRelation::GetMemoLength(int16_t FieldNo, int32_t BlockIdx) {
  return FBaseRelation->GetMemoLength(FieldNo, BlockIdx);
}
int16_t TQvlVirtualRelation::ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                                            AnsiString& MemoStr) {
  return FBaseRelation->ReadMemoString(FieldNo, BlockIdx, MaxLen, SupressCrLf, MemoStr);
}
int16_t TQvlVirtualRelation::GetBlobType(int16_t FieldNo, int32_t BlockIdx) {
  return FBaseRelation->GetBlobType(FieldNo, BlockIdx);
}
int16_t TQvlVirtualRelation::ReadBlobData(int16_t FieldNo, int32_t BlockIdx, AnsiString& BlobData) {
  return FBaseRelation->ReadBlobData(FieldNo, BlockIdx, BlobData);
}
int16_t TQvlVirtualRelation::ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, String& BlobData) {
  return FBaseRelation->ReadBlobDataWide(FieldNo, BlockIdx, BlobData);
}
// Returns a reference into the base, not a copy, so it is valid no longer than the base keeps that
// definition.
const TQvlSortDef& TQvlVirtualRelation::GetNativeSortDef() { return FBaseRelation->GetNativeSortDef(); }
int16_t TQvlVirtualRelation::Check(TQvlRelation* ReportRelation, const TQvlProgressFunc& ProgFun) {
  return FBaseRelation->Check(ReportRelation, ProgFun);
}
bool TQvlVirtualRelation::CanRealDelete() { return FBaseRelation->CanRealDelete(); }
int32_t TQvlVirtualRelation::ClearDat() { return FBaseRelation->ClearDat(); }
int16_t TQvlVirtualRelation::Flush(bool NewFileSize) { return FBaseRelation->Flush(NewFileSize); }
void TQvlVirtualRelation::Undo() { FBaseRelation->Undo(); }
String TQvlVirtualRelation::GetBlobBaseDir(int16_t FieldNo) { return FBaseRelation->GetBlobBaseDir(FieldNo); }
int16_t TQvlVirtualRelation::GetBaseField(int16_t AFieldNo, String& TableName, String& ColumnName) {
  return FBaseRelation->GetBaseField(AFieldNo, TableName, ColumnName);
}
int32_t TQvlVirtualRelation::GetCapacity() { return FBaseRelation->GetCapacity(); }
void TQvlVirtualRelation::MoveIndex(TQvlIndexNo IndexNoFrom, TQvlIndexNo IndexNoTo) {
  FBaseRelation->MoveIndex(IndexNoFrom, IndexNoTo);
}
int16_t TQvlVirtualRelation::FindFirstIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) {
  return FBaseRelation->FindFirstIndexInfo(IndexNo, Value);
}
int16_t TQvlVirtualRelation::FindSortInfo(TQvlSortNo AccessId, const uint8_t* SearchInfo, uint8_t* FoundInfo) {
  return FBaseRelation->FindSortInfo(AccessId, SearchInfo, FoundInfo);
}
int16_t TQvlVirtualRelation::FindNextIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) {
  return FBaseRelation->FindNextIndexInfo(IndexNo, Value);
}
// Visit is passed on as it is, so the caller's visitor is run by the base directly and sees the
// base's keys without any translation.
int16_t TQvlVirtualRelation::ScanIndexRange(TQvlIndexNo IndexNo, const uint8_t* Lower, const uint8_t* Upper,
                                            const TQvlKeyRunVisitor& Visit) {
  return FBaseRelation->ScanIndexRange(IndexNo, Lower, Upper, Visit);
}
int16_t TQvlVirtualRelation::FindNextIndexInfoUpTo(TQvlIndexNo IndexNo, uint8_t* Value, const uint8_t* Upper,
                                                   bool& Beyond) {
  return FBaseRelation->FindNextIndexInfoUpTo(IndexNo, Value, Upper, Beyond);
}
int16_t TQvlVirtualRelation::SearchIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) {
  return FBaseRelation->SearchIndexInfo(IndexNo, Value);
}
// An Order obtained here describes the base's index. It can be given to SearchIndexInfoByOrder and
// FindNextIndexInfoByOrder of the alias with the same IndexNo, because all three reach the same
// base.
bool TQvlVirtualRelation::GetInt32KeyOrder(TQvlIndexNo IndexNo, TQvlInt32KeyOrder& Order) {
  return FBaseRelation->GetInt32KeyOrder(IndexNo, Order);
}
int16_t TQvlVirtualRelation::SearchIndexInfoByOrder(TQvlIndexNo IndexNo, const TQvlInt32KeyOrder& Order,
                                                    uint8_t* Value) {
  return FBaseRelation->SearchIndexInfoByOrder(IndexNo, Order, Value);
}
int16_t TQvlVirtualRelation::FindNextIndexInfoByOrder(TQvlIndexNo IndexNo, const TQvlInt32KeyOrder& Order,
                                                      uint8_t* Value, const uint8_t* Upper, bool& Beyond) {
  return FBaseRelation->FindNextIndexInfoByOrder(IndexNo, Order, Value, Upper, Beyond);
}
int16_t TQvlVirtualRelation::FindLastIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) {
  return FBaseRelation->FindLastIndexInfo(IndexNo, Value);
}
int16_t TQvlVirtualRelation::FindPrevIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) {
  return FBaseRelation->FindPrevIndexInfo(IndexNo, Value);
}
int32_t TQvlVirtualRelation::GetFirstRecordNo() { return FBaseRelation->GetFirstRecordNo(); }
// The caller supplies the position, and the alias remembers none. Record numbers are the base's
// own, so a number got from one of them is valid for the other.
int32_t TQvlVirtualRelation::GetNextRecordNo(int32_t RecNo) { return FBaseRelation->GetNextRecordNo(RecNo); }
int32_t TQvlVirtualRelation::GetPrevRecordNo(int32_t RecNo) { return FBaseRelation->GetPrevRecordNo(RecNo); }
int32_t TQvlVirtualRelation::GetLastRecordNo() { return FBaseRelation->GetLastRecordNo(); }
int16_t TQvlVirtualRelation::SetAutoNum(const uint8_t* RecBuffer) { return FBaseRelation->SetAutoNum(RecBuffer); }
int16_t TQvlVirtualRelation::AdjustRecordId(const uint8_t* RecBuffer) {
  return FBaseRelation->AdjustRecordId(RecBuffer);
}
void TQvlVirtualRelation::CancelAutoNum(int32_t RecordId) { FBaseRelation->CancelAutoNum(RecordId); }
// The parameter hides the inherited RecBuffer() here: the record goes into the caller's buffer,
// and the alias's own buffer is filled only if the caller passes it.
int16_t TQvlVirtualRelation::ReadRecord(int32_t RecNo, uint8_t* RecBuffer) {
  return FBaseRelation->ReadRecord(RecNo, RecBuffer);
}
int16_t TQvlVirtualRelation::ScanRecords(int32_t First, int32_t Last, const TQvlRecordRunVisitor& Visit) {
  return FBaseRelation->ScanRecords(First, Last, Visit);
}
int16_t TQvlVirtualRelation::InitRecord(uint8_t* RecBuffer, bool Preset) {
  return FBaseRelation->InitRecord(RecBuffer, Preset);
}
// The alias does not inform its own listeners about the write. They hear of a change through the
// Listener methods below, when the base reports it to the alias.
int32_t TQvlVirtualRelation::AppendRecord(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs) {
  return FBaseRelation->AppendRecord(RecBuffer, Blobs);
}
int16_t TQvlVirtualRelation::ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer,
                                           const TQvlBlobDataList& Blobs, int32_t RecNo) {
  return FBaseRelation->ReplaceRecord(RecBuffer, OrigRecBuffer, Blobs, RecNo);
}
int16_t TQvlVirtualRelation::DeleteRecord(const uint8_t* RecBuffer, int32_t RecNo) {
  return FBaseRelation->DeleteRecord(RecBuffer, RecNo);
}
int16_t TQvlVirtualRelation::BerechneFormeln(uint8_t* ARecordPtr, const TQvlCalculationPurposes& Purposes) {
  return FBaseRelation->BerechneFormeln(ARecordPtr, Purposes);
}
int32_t TQvlVirtualRelation::ReadNextRecordId() { return FBaseRelation->ReadNextRecordId(); }
int16_t TQvlVirtualRelation::WriteMemoString(uint8_t* ARecordPtr, int32_t FieldNo, const AnsiString& MemoStr) {
  return FBaseRelation->WriteMemoString(ARecordPtr, FieldNo, MemoStr);
}
int16_t TQvlVirtualRelation::WriteBlobData(uint8_t* ARecordPtr, int32_t FieldNo, const AnsiString& BlobData) {
  return FBaseRelation->WriteBlobData(ARecordPtr, FieldNo, BlobData);
}
int16_t TQvlVirtualRelation::WriteBlobDataWide(uint8_t* ARecordPtr, int32_t FieldNo, const String& BlobData) {
  return FBaseRelation->WriteBlobDataWide(ARecordPtr, FieldNo, BlobData);
}
int16_t TQvlVirtualRelation::DoGetLinkString(int32_t RecordId, String& Str) {
  return FBaseRelation->DoGetLinkString(RecordId, Str);
}
// Reverse is an output passed by reference, so the base sets the caller's variable directly. The
// sort number returned is one of the base's and is valid for the alias's forwarded index calls.
TQvlSortNo TQvlVirtualRelation::FindIndex(const TQvlSortDef& IndexDef, TQvlIndexFindOptions Options,
                                          bool& Reverse) {
  return FBaseRelation->FindIndex(IndexDef, Options, Reverse);
}
int16_t TQvlVirtualRelation::FindFtIndexNo(const TQvlColumnNoList& ColumnNos) {
  return FBaseRelation->FindFtIndexNo(ColumnNos);
}
String TQvlVirtualRelation::GetRealIndexName(const String& IndexName) {
  return FBaseRelation->GetRealIndexName(IndexName);
}
int16_t TQvlVirtualRelation::GetFullTextIndexNo(const String& IndexName) {
  return FBaseRelation->GetFullTextIndexNo(IndexName);
}
int16_t TQvlVirtualRelation::SearchFullText(const TQvlColumnNoList& Columns, const String& SearchExpression,
                                            TQvlFulltextResult& FulltextResult, int16_t Mode,
                                            const TQvlProgressFunc& ProgressFun) {
  return FBaseRelation->SearchFullText(Columns, SearchExpression, FulltextResult, Mode, ProgressFun);
}
int16_t TQvlVirtualRelation::NetUsers() { return FBaseRelation->NetUsers(); }
int16_t TQvlVirtualRelation::CountReadLocks() { return FBaseRelation->CountReadLocks(); }
int16_t TQvlVirtualRelation::CountWriteLocks() { return FBaseRelation->CountWriteLocks(); }
int16_t TQvlVirtualRelation::CheckUpdate() { return FBaseRelation->CheckUpdate(); }
int16_t TQvlVirtualRelation::EndRead() { return FBaseRelation->EndRead(); }
int16_t TQvlVirtualRelation::EndUpgrade() { return FBaseRelation->EndUpgrade(); }
int16_t TQvlVirtualRelation::EndWrite() { return FBaseRelation->EndWrite(); }
int16_t TQvlVirtualRelation::EndExclusive() { return FBaseRelation->EndExclusive(); }
int16_t TQvlVirtualRelation::CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) {
  return FBaseRelation->CheckEdit(RecordNo, ExcludedAccessor);
}
int16_t TQvlVirtualRelation::SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) {
  return FBaseRelation->SwitchEdit(RecNoFrom, RecNoTo);
}
int16_t TQvlVirtualRelation::EndEdit(int32_t RecordNo) { return FBaseRelation->EndEdit(RecordNo); }
void TQvlVirtualRelation::UpdateTable(int64_t TableChangeCount, int32_t RecordCount, int16_t IndexCount) {
  FBaseRelation->UpdateTable(TableChangeCount, RecordCount, IndexCount);
}

// ---- Relaying ----
// Own listeners are read by position with the bound checked on every step,
// so one that leaves during the call does not break the loop.

void TQvlVirtualRelation::GetListenerTag(String& Tag) { Tag = u"VirtualRelation_" + StdName(); }

// Both record numbers are relayed unchanged, since the alias numbers its records exactly as the
// base does.
void TQvlVirtualRelation::ListenerRecordDeleted(int32_t DeletedRecordNo, int32_t MovedRecordNo) {
  for (int32_t i = 0; i < GetCountAccessors(); ++i) GetAccessor(i)->ListenerRecordDeleted(DeletedRecordNo, MovedRecordNo);
}

void TQvlVirtualRelation::ListenerRecordChanged(int32_t RecordNo) {
  for (int32_t i = 0; i < GetCountAccessors(); ++i) GetAccessor(i)->ListenerRecordChanged(RecordNo);
}

void TQvlVirtualRelation::ListenerRelationChanged() {
  for (int32_t i = 0; i < GetCountAccessors(); ++i) GetAccessor(i)->ListenerRelationChanged();
}

void TQvlVirtualRelation::ListenerRelationEmptied() {
  for (int32_t i = 0; i < GetCountAccessors(); ++i) GetAccessor(i)->ListenerRelationEmptied();
}

// One variable passes through all listeners by reference, and the loop does not stop when it turns
// false. The alias adds no verdict of its own, so without listeners CanRemove comes back as it was
// given.
void TQvlVirtualRelation::ListenerCanRemoveIndex(TQvlIndexNo IndexNo, bool& CanRemove) {
  for (int32_t i = 0; i < GetCountAccessors(); ++i) GetAccessor(i)->ListenerCanRemoveIndex(IndexNo, CanRemove);
}

void TQvlVirtualRelation::ListenerIndexRemoved(TQvlIndexNo IndexNo) {
  for (int32_t i = 0; i < GetCountAccessors(); ++i) GetAccessor(i)->ListenerIndexRemoved(IndexNo);
}

// Answers for the alias's listeners as a group, ending at the first that says yes: if the second
// of three is editing the record, the third is not asked. Without listeners the answer is false.
bool TQvlVirtualRelation::ListenerIsEditingRecord(int32_t RecordNo) {
  for (int32_t i = 0; i < GetCountAccessors(); ++i) {
    if (GetAccessor(i)->ListenerIsEditingRecord(RecordNo)) return true;
  }
  return false;
}

}  // namespace engine
