// The alias relation: a second name for an open relation of the same
// session, with its own record buffer and listeners; everything else goes to
// the base relation, whose notifications it relays to its own listeners.
#pragma once

#include <vector>

#include "engine/tables/relation/QvlRelation.h"

namespace engine {

class TQvlVirtualRelation final : public TQvlRelation, public IRelationListener {
 public:
  // Registers itself as a listener of BaseRelation, which must outlive it.
  TQvlVirtualRelation(TQvlServices& Services, const String& Name, TQvlRelation& BaseRelation);
  // Leaves the base relation's listeners (unless kept aside).
  ~TQvlVirtualRelation() override;

  TQvlRelation& BaseRelation() const { return *FBaseRelation; }

  // ---- Kept between statements ----
  // Put aside by its catalog when its statement closes it: it leaves the
  // base relation's listeners, so the base is not held by it.
  void PutAside();
  // Taken again for a new statement under Name: it joins the base's
  // listeners with a zeroed record buffer and no flags of its last use.
  void TakeBack(const String& Name);
  // The base still has the columns (the same definitions, unchanged),
  // rights and system indexes the snapshot was taken from; false once the
  // base's structure changed. The base must still be alive.
  bool MatchesBase() const;

  // ---- Answered by the alias ----
  bool GetActive() const override { return FIsOpen; }
  String GetName() override { return FName; }
  String GetFullName() override { return FName; }
  // The name without a copy.
  const String& AliasName() const noexcept { return FName; }
  // Snapshot of the base's columns and index numbers.
  int16_t DoOpen(bool Force) override;
  int16_t Close() override;
  int16_t Setup(bool Force) override;
  // -82: an alias has no indexes of its own.
  int16_t InitIndex(const String& IndexName, const TQvlSortDef& IndexDef) override;

  // ---- Forwarded to the base relation ----
  bool GetReadOnly() override;
  bool GetExclusive() override;
  int16_t GetLevel() override;
  int32_t GetRecordSize() override;
  int32_t GetRecordCount() override;
  uint64_t DataChangeCount() const override { return FBaseRelation->DataChangeCount(); }
  bool SharedWithOthers() override { return FBaseRelation->SharedWithOthers(); }
  int32_t GetConstraintCount() override;
  TQvlCheckDef* GetConstraint(int32_t Index) override;
  int32_t GetIntegrityRuleCount() override;
  TQvlForeignKeyDef* GetIntegrityRule(int32_t Index) override;
  int16_t GetFirstIndexNo() override;
  int16_t GetLastIndexNo() override;
  int16_t GetIndexCount() override;
  TQvlIndexFile* GetIndexFile(TQvlIndexNo IndexNo) override;
  int16_t BeginRead(bool Wait) override;
  bool ReadLockHeld() override;
  bool ReadLockKept() override;
  int16_t BeginUpgrade(bool Wait) override;
  int16_t BeginWrite(bool Wait) override;
  int16_t BeginExclusive() override;
  int16_t NewIndex(const String& IndexName, const TQvlSortDef& IndexDef, int32_t Capacity,
                   const TQvlProgressFunc& ProgFun) override;
  void RemoveInd(TQvlIndexNo IndexNo) override;
  String CalcIndexFileName(const String& IndexName) override;
  void IndexAdded() override;
  TmkFileSystem* GetIndexFileSystem(TQvlIndexKind Kind) override;
  int32_t GetBlobLength(int16_t FieldNo, int32_t BlockIdx) override;
  int32_t GetMemoLength(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                         AnsiString& MemoStr) override;
  int16_t GetBlobType(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t ReadBlobData(int16_t FieldNo, int32_t BlockIdx, AnsiString& BlobData) override;
  int16_t ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, String& BlobData) override;
  const TQvlSortDef& GetNativeSortDef() override;
  int16_t Check(TQvlRelation* ReportRelation, const TQvlProgressFunc& ProgFun) override;
  bool CanRealDelete() override;
  int32_t ClearDat() override;
  int16_t Flush(bool NewFileSize) override;
  void Undo() override;
  String GetBlobBaseDir(int16_t FieldNo) override;
  int16_t GetBaseField(int16_t AFieldNo, String& TableName, String& ColumnName) override;
  int32_t GetCapacity() override;
  void MoveIndex(TQvlIndexNo IndexNoFrom, TQvlIndexNo IndexNoTo) override;
  int16_t FindFirstIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) override;
  int16_t FindSortInfo(TQvlSortNo AccessId, const uint8_t* SearchInfo, uint8_t* FoundInfo) override;
  int16_t FindNextIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) override;
  int16_t FindNextIndexInfoUpTo(TQvlIndexNo IndexNo, uint8_t* Value, const uint8_t* Upper, bool& Beyond) override;
  int16_t SearchIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) override;
  bool GetInt32KeyOrder(TQvlIndexNo IndexNo, TQvlInt32KeyOrder& Order) override;
  int16_t SearchIndexInfoByOrder(TQvlIndexNo IndexNo, const TQvlInt32KeyOrder& Order, uint8_t* Value) override;
  int16_t FindNextIndexInfoByOrder(TQvlIndexNo IndexNo, const TQvlInt32KeyOrder& Order, uint8_t* Value,
                                   const uint8_t* Upper, bool& Beyond) override;
  int16_t ScanIndexRange(TQvlIndexNo IndexNo, const uint8_t* Lower, const uint8_t* Upper,
                         const TQvlKeyRunVisitor& Visit) override;
  int16_t FindLastIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) override;
  int16_t FindPrevIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) override;
  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t RecNo) override;
  int32_t GetPrevRecordNo(int32_t RecNo) override;
  int32_t GetLastRecordNo() override;
  int16_t SetAutoNum(const uint8_t* RecBuffer) override;
  int16_t AdjustRecordId(const uint8_t* RecBuffer) override;
  void CancelAutoNum(int32_t RecordId) override;
  int16_t ReadRecord(int32_t RecNo, uint8_t* RecBuffer) override;
  int16_t ScanRecords(int32_t First, int32_t Last, const TQvlRecordRunVisitor& Visit) override;
  int16_t InitRecord(uint8_t* RecBuffer, bool Preset) override;
  int32_t AppendRecord(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs) override;
  int16_t ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer, const TQvlBlobDataList& Blobs,
                        int32_t RecNo) override;
  int16_t DeleteRecord(const uint8_t* RecBuffer, int32_t RecNo) override;
  int16_t BerechneFormeln(uint8_t* ARecordPtr, const TQvlCalculationPurposes& Purposes) override;
  int32_t ReadNextRecordId() override;
  int16_t WriteMemoString(uint8_t* ARecordPtr, int32_t FieldNo, const AnsiString& MemoStr) override;
  int16_t WriteBlobData(uint8_t* ARecordPtr, int32_t FieldNo, const AnsiString& BlobData) override;
  int16_t WriteBlobDataWide(uint8_t* ARecordPtr, int32_t FieldNo, const String& BlobData) override;
  int16_t DoGetLinkString(int32_t RecordId, String& Str) override;
  TQvlSortNo FindIndex(const TQvlSortDef& IndexDef, TQvlIndexFindOptions Options, bool& Reverse) override;
  using TQvlRelation::FindIndex;
  int16_t FindFtIndexNo(const TQvlColumnNoList& ColumnNos) override;
  String GetRealIndexName(const String& IndexName) override;
  int16_t GetFullTextIndexNo(const String& IndexName) override;
  int16_t SearchFullText(const TQvlColumnNoList& Columns, const String& SearchExpression,
                         TQvlFulltextResult& FulltextResult, int16_t Mode,
                         const TQvlProgressFunc& ProgressFun) override;
  int16_t NetUsers() override;
  int16_t CountReadLocks() override;
  int16_t CountWriteLocks() override;
  int16_t CheckUpdate() override;
  int16_t EndRead() override;
  int16_t EndUpgrade() override;
  int16_t EndWrite() override;
  int16_t EndExclusive() override;
  int16_t CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) override;
  int16_t SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) override;
  int16_t EndEdit(int32_t RecordNo) override;
  void UpdateTable(int64_t TableChangeCount, int32_t RecordCount, int16_t IndexCount) override;

  // ---- Listener of the base relation: relayed to the alias's listeners ----
  void GetListenerTag(String& Tag) override;
  void ListenerRecordDeleted(int32_t DeletedRecordNo, int32_t MovedRecordNo) override;
  void ListenerRecordChanged(int32_t RecordNo) override;
  void ListenerRelationChanged() override;
  void ListenerRelationEmptied() override;
  void ListenerCanRemoveIndex(TQvlIndexNo IndexNo, bool& CanRemove) override;
  void ListenerIndexRemoved(TQvlIndexNo IndexNo) override;
  // True as soon as one of the alias's listeners edits RecordNo.
  bool ListenerIsEditingRecord(int32_t RecordNo) override;

 private:
  bool FIsOpen = false;
  // Among the base relation's listeners (not while kept aside).
  bool FListening = true;
  String FName;
  TQvlRelation* FBaseRelation;
  // The base's column definitions the snapshot was cloned from.
  std::vector<const TQvlColumnDef*> FBaseColumns;
};

}  // namespace engine
