// The table cursor: construction, navigation, field and record access,
// editing and chunked long values, each answered in the handle-based
// interface's result codes.
#include "engine/tables/access/QvlCursor.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/schema/QvlLanguageServices.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/catalog/QvlAdlModel.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"

namespace engine {

namespace {

// GetRecord and SetRecord treat columns of these types as holding a block index in the record, and
// InitSetBlob accepts chunked writes for them alone.
bool IsLongColumnType(int16_t Type) {
  return Type == kQvlTypeMemo || Type == kQvlTypeBlob || Type == kQvlTypeWideMemo;
}


// Removes the link model's temporary static links and restores its primary
// relation at scope exit.
class TTemporaryLinks {
 public:
  // The primary relation is read here, so the guard has to be constructed before SetPrimaryRltnIdx
  // is called; otherwise the destructor would put back the new value instead of the former one.
  explicit TTemporaryLinks(TQvlAdlModel& Model) : FModel(Model), FPrimary(Model.PrimaryRltnIdx()) {}
  ~TTemporaryLinks() {
    FModel.RemoveTemporaryStaticLinks();
    FModel.SetPrimaryRltnIdx(FPrimary);
  }
  // A copy would run the cleanup twice, and the second run could undo links set up after the
  // first.
  TTemporaryLinks(const TTemporaryLinks&) = delete;
  TTemporaryLinks& operator=(const TTemporaryLinks&) = delete;

 private:
  TQvlAdlModel& FModel;
  TQvlRltnIdx FPrimary;
};

}  // namespace

// ---------------------------------------------------------------------------
// Conditions

TQvlCursorCondition::TQvlCursorCondition() = default;

// The explicit resets fix the order regardless of how the members are declared: the condition goes
// first, then its context, then the accessor set. ForgetAll has to run while the set still exists,
// and the set may be null.
TQvlCursorCondition::~TQvlCursorCondition() {
  Condition.reset();
  Context.reset();
  if (Accessors) Accessors->ForgetAll();
  Accessors.reset();
}

// ---------------------------------------------------------------------------
// Construction

TQvlCursor::TQvlCursor(int32_t ATableHdl, TQvlLocalSession& Session, TQvlRltnIdx RltnIdx, const String& Name)
    // The marks list grows on its first mark and the range keys come with
    // the first user range: 65,535 open cursors must fit in memory.
    : FUserBookmarks(std::make_unique<TQvlBookmarkList>()),
      FSession(&Session),
      FRltnIdx(RltnIdx),
      FTableHdl(ATableHdl) {
  TQvlCatalog& catalog = Catalog();
  FDFNo = catalog.CalcRltnHdl(RltnIdx);
  TQvlRelation* relation = catalog.Relations(RltnIdx);
  // Throwing from the constructor means ~TQvlCursor does not run, which matters because it
  // dereferences FAccessor, still null at this point. The marks list is released by its own smart
  // pointer.
  if (relation == nullptr) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  FAccessor = std::make_unique<TQvlAccessor>(relation, Name);
  ConnectEvents();
}

// The clone gets its own accessor, made from the source's, and an empty marks list of its own; the
// session is shared by pointer. Events are connected afresh because the source's handlers capture
// the source cursor and would report changes there.
TQvlCursor::TQvlCursor(TCloneTag, int32_t ATableHdl, const TQvlCursor& Source)
    : FUserBookmarks(std::make_unique<TQvlBookmarkList>()),
      FSession(Source.FSession),
      FRltnIdx(Source.FRltnIdx),
      FDFNo(Source.FDFNo),
      FAccessor(TQvlAccessor::CreateClone(*Source.FAccessor)),
      FTableHdl(ATableHdl),
      FBaseFiles(Source.FBaseFiles) {
  ConnectEvents();
}

std::unique_ptr<TQvlCursor> TQvlCursor::CreateClone(int32_t ATableHdl, const TQvlCursor& Source) {
  return std::make_unique<TQvlCursor>(TCloneTag{}, ATableHdl, Source);
}

TQvlCursor::~TQvlCursor() {
  UnregisterHandle();
  // The accessor's filter may stand in for a cursor condition, and the
  // conditions may read this cursor's accessor: filter, conditions, then
  // the accessor.
  FAccessor->SetFilter(nullptr);
  FActiveCondition.reset();
  FUserCondition.reset();
}

// The handlers capture this as a raw pointer. The cursor must therefore stay at its address for as
// long as the accessor can fire events.
void TQvlCursor::ConnectEvents() {
  FAccessor->SetOnRecordDeleted(
      [this](TQvlAccessor& Sender, int32_t Deleted, int32_t Moved) { RecordDeleted(Sender, Deleted, Moved); });
  FAccessor->SetOnRelationChanged([this] { RelationChanged(); });
  FAccessor->SetOnRelationEmptied([this] { RelationEmptied(); });
}

// Dereferenced without a check: the session must outlive the cursor and have a catalog whenever
// this is called.
TQvlCatalog& TQvlCursor::Catalog() const { return *FSession->Catalog(); }

TQvlRelation& TQvlCursor::Relation() const { return *FAccessor->Relation(); }

// ---------------------------------------------------------------------------
// Lifecycle

void TQvlCursor::Open() {
  // TableBrowseFiles ends up holding this relation alone, while FBaseFiles also takes in the
  // relations it links to directly. Both sets and the filter kind are reset before Rebuild runs.
  TableBrowseFiles.reset();
  TableBrowseFiles.set(FRltnIdx);
  FBaseFiles = Relation().DirectLinkSet;
  FBaseFiles.set(FRltnIdx);
  FActiveFilterKind = TQvlFilterKind::tfkNone;
  Rebuild();
}

void TQvlCursor::Close() {
  // A pending append or edit is cancelled, not posted, so a caller who wants to keep it must
  // confirm before closing.
  if (FAccessor->EditState() != TQvlEditState::esBrowse) FAccessor->Cancel();
  CloseFilters();
}

// ---------------------------------------------------------------------------
// The accessor's events

void TQvlCursor::RecordDeleted(TQvlAccessor& /*Sender*/, int32_t Deleted, int32_t Moved) {
  // The deleted record's mark goes before the moved one is renumbered. With Deleted 5 and Moved
  // 20, mark 5 is removed and mark 20 then becomes 5, as that record now carries number 5. In the
  // reverse order the renumbered mark would be the one at risk of removal. Moved is 0 when no
  // record changed its number.
  FUserBookmarks->Delete(Deleted);
  if (Moved != 0) {
    const int32_t slot = FUserBookmarks->Find(Moved);
    if (slot >= 0) FUserBookmarks->SetItem(slot, Deleted);
  }
  FDirtyFlag = true;
  // The callback is optional and runs last, so it finds the marks and the dirty flag already up to
  // date.
  if (FOnChangeProc) FOnChangeProc(Catalog().Handle(), FTableHdl, Deleted, Moved);
}

void TQvlCursor::RelationChanged() { FDirtyFlag = true; }

// Once the relation is empty, no marked record number refers to a record any more.
void TQvlCursor::RelationEmptied() { FUserBookmarks->Clear(); }

// ---------------------------------------------------------------------------
// Navigation

int16_t TQvlCursor::NavResult(int16_t Result, int16_t Success) {
  // The missing record is tested first so that it keeps its own code and is not reported as a read
  // error. Results of zero and above all become Success, which is kCurFound for First and Last but
  // kCurOk for MoveBy.
  if (Result == kQvlNoRecord) return kCurNoRecord;
  if (Result < 0) return kCurReadError;
  return Success;
}

int16_t TQvlCursor::First() {
  Refresh(true);
  return NavResult(FAccessor->First(), kCurFound);
}

int16_t TQvlCursor::Last() {
  Refresh(true);
  const int16_t rc = FAccessor->Last();
  // Unlike First, Last also records an error message when there is no record to stand on.
  if (rc == kQvlNoRecord) FAccessor->Services().SetLastError(kMsgRecordNotFound, platform::rtl::FormatArgs{});
  return NavResult(rc, kCurFound);
}

int16_t TQvlCursor::MoveBy(int32_t Delta) { return NavResult(FAccessor->MoveBy(Delta), kCurOk); }

// The value -1 is a request for the position before the first record and answers 0. Anything lower
// is refused without moving the cursor.
int32_t TQvlCursor::SetRecordNo(int32_t ARecordNo) {
  if (ARecordNo < -1) return kCurNoRecord;
  if (ARecordNo == -1) {
    FAccessor->ToBoT();
    return 0;
  }
  // Remembered before the jump, since the target can only be judged once the accessor stands on
  // it.
  const int32_t previous = FAccessor->RecordNo();
  // Reaching the record is not enough: the accessor must report a positive record number and the
  // record must be valid in the current view. A request for 0 thus cannot succeed as long as the
  // accessor reports 0 for it.
  if (FAccessor->GotoRecord(ARecordNo) >= 0 && FAccessor->RecordNo() > 0 && FAccessor->IsValidRecord())
    return ARecordNo;
  // A refused jump leaves the cursor where it was; if even the former record cannot be reached, it
  // ends before the first one.
  if (FAccessor->GotoRecord(previous) < 0) FAccessor->ToBoT();
  return kCurNoRecord;
}

int32_t TQvlCursor::SetSequenceNo(int32_t SequenceNo) {
  // A place beyond the view is refused before moving: a walk on an index
  // path would otherwise stop on the last record and answer success.
  const int32_t count = FAccessor->RecordCount();
  // A negative count means the size of the view is not known, so only the lower bound is enforced.
  // With a count of 10, place 11 is refused here; with a count of -1 it is passed on to
  // GotoSequenceNo.
  if (SequenceNo < 1 || (count >= 0 && SequenceNo > count)) return kCurNoRecord;
  const int32_t recNo = FAccessor->GotoSequenceNo(SequenceNo);
  // The record number only proves that the move worked; the answer is the requested place, not
  // that number.
  return recNo > 0 ? SequenceNo : kCurNoRecord;
}

int32_t TQvlCursor::GetSequenceNo() { return FAccessor->SequenceNo(); }

int32_t TQvlCursor::GetRecordNo() const { return FAccessor->RecordNo(); }

int32_t TQvlCursor::GetPhysicalRecordNo() const { return FAccessor->RecordNo(); }

// ---------------------------------------------------------------------------
// Fields and records

int32_t TQvlCursor::GetCountFields() const { return Relation().ColumnCount(); }

int32_t TQvlCursor::GetRecordSize() const { return Relation().RecordSize(); }

int16_t TQvlCursor::GetFieldSpec(int32_t AFieldNo, TQvlFieldSpec& AFieldSpec) const {
  // Field numbers start at 1, so the column count is itself a valid number and 0 is not.
  if (AFieldNo < 1 || AFieldNo > GetCountFields()) return kCurUnknownColumn;
  Relation().GetFieldSpec(AFieldNo, AFieldSpec);
  return kCurOk;
}

int16_t TQvlCursor::GetDataType(int32_t AFieldNo) const { return Relation().GetDataType(AFieldNo); }

String TQvlCursor::GetFieldName(int32_t AFieldNo) const { return Relation().GetFieldName(AFieldNo); }

String TQvlCursor::GetPhysicalColumnName(int32_t AFieldNo) const {
  return Relation().GetPhysicalColumnName(static_cast<int16_t>(AFieldNo));
}

int16_t TQvlCursor::GetBaseField(int16_t AFieldNo, String& TableName, String& ColumnName) const {
  return Relation().GetBaseField(AFieldNo, TableName, ColumnName);
}

int32_t TQvlCursor::GetEnumValue(int16_t AFieldNo, const String& AEnumStr) const {
  return Relation().GetEnumValue(AFieldNo, AEnumStr);
}

int16_t TQvlCursor::GetLinkInfo(int16_t FieldNo, int32_t RecordId, String& Str) const {
  // Every negative result becomes kCurUnknownColumn, whatever its cause in the relation.
  return Relation().GetLinkInfo(FieldNo, RecordId, Str) < 0 ? kCurUnknownColumn : kCurOk;
}

int16_t TQvlCursor::GetRecordField(const uint8_t* ARecordPtr, int32_t AFieldNo, int16_t ADataType, void* Buffer,
                                   int32_t BufferLength, int32_t& Indicator) {
  // A null record pointer selects the accessor's current record buffer.
  const uint8_t* record = ARecordPtr != nullptr ? ARecordPtr : FAccessor->RecordPtr();
  return Relation().GetRecordField(record, AFieldNo, ADataType, Buffer, BufferLength, Indicator);
}

uint8_t* TQvlCursor::GetRecordPtr() { return FAccessor->RecordPtr(); }

bool TQvlCursor::RecordFieldsEqual(const uint8_t* /*RecordPtr1*/, const uint8_t* /*RecordPtr2*/) const {
  return false;
}

// Any one of the three lowest bits is enough: rights of 0x04 answer true, rights of 0x08 alone
// answer false.
bool TQvlCursor::CanModify() const { return (Relation().Rights() & 0x07) != 0; }

int16_t TQvlCursor::GetRecord(uint8_t* ARecordPtr) {
  FAccessor->GetRecord(ARecordPtr);
  // The marking below concerns values written during an append or edit, so in browse state the
  // plain copy is the answer.
  if (FAccessor->EditState() == TQvlEditState::esBrowse) return kCurOk;
  TQvlRelation& relation = Relation();
  for (int16_t i = 1; i <= relation.ColumnCount(); ++i) {
    if (!IsLongColumnType(relation.GetDataType(i))) continue;
    int32_t block = 0;
    relation.GetBlockIdx(ARecordPtr, i, block);
    // A long value that has been set but not yet posted may have no block, and the copy would look
    // as if the column were empty. The index -1 marks such a column in the caller's copy only;
    // SetRecord turns it back into 0.
    if (block < 1 && FAccessor->HasPendingBlob(i)) relation.SetBlockIdx(ARecordPtr, i, -1);
  }
  return kCurOk;
}

int16_t TQvlCursor::SetRecord(const uint8_t* ARecordPtr) {
  FAccessor->SetRecord(ARecordPtr);
  TQvlRelation& relation = Relation();
  // The correction is made in the accessor's own buffer, because the caller's record is const and
  // has already been copied in.
  uint8_t* record = FAccessor->RecordPtr();
  for (int16_t i = 1; i <= relation.ColumnCount(); ++i) {
    if (!IsLongColumnType(relation.GetDataType(i))) continue;
    int32_t block = 0;
    relation.GetBlockIdx(record, i, block);
    // Removes the -1 that GetRecord puts in for pending values. A pending memo with block 0 goes
    // out as -1 and comes back as 0, so the marker does not stay in the record as a block index.
    if (block < 0) relation.SetBlockIdx(record, i, 0);
  }
  return kCurOk;
}

// Writes into the given record, or into the accessor's buffer when the pointer is null. A negative
// code from the relation is passed on unchanged, and formulas are then not recalculated.
int16_t TQvlCursor::SetFieldAsString(uint8_t* ARecordPtr, const String& AFieldName, const AnsiString& AString) {
  TQvlRelation& relation = Relation();
  const int16_t fieldNo = relation.FindColumn(AFieldName, true);
  if (fieldNo <= 0) return kCurUnknownColumn;
  uint8_t* record = ARecordPtr != nullptr ? ARecordPtr : FAccessor->RecordPtr();
  if (const int16_t rc = relation.SetAsStringA(record, fieldNo, AString, false); rc < 0) return rc;
  // Runs after the new value is in place so that calculated columns are worked out from it.
  relation.BerechneFormeln(record, {TQvlCalculationPurpose::clpUpdating});
  return kCurOk;
}

// The same sequence as SetFieldAsString, with the wide-string setter of the relation.
int16_t TQvlCursor::SetFieldAsStringW(uint8_t* ARecordPtr, const String& AFieldName, const String& AString) {
  TQvlRelation& relation = Relation();
  const int16_t fieldNo = relation.FindColumn(AFieldName, true);
  if (fieldNo <= 0) return kCurUnknownColumn;
  uint8_t* record = ARecordPtr != nullptr ? ARecordPtr : FAccessor->RecordPtr();
  if (const int16_t rc = relation.SetAsStringW(record, fieldNo, AString, false); rc < 0) return rc;
  relation.BerechneFormeln(record, {TQvlCalculationPurpose::clpUpdating});
  return kCurOk;
}

int32_t TQvlCursor::FindLinkedRecordId(int16_t FieldNo, const String& IdInfo, int16_t& MatchKind) {
  TQvlRelation& relation = Relation();
  // An out-of-range number gets type -1 without asking the relation, and then fails the type check
  // below like any column that is not a link.
  const int16_t type = FieldNo >= 1 && FieldNo <= relation.ColumnCount() ? relation.GetDataType(FieldNo) : int16_t{-1};
  if (type != kQvlTypeLink && type != kQvlTypeRelation) {
    relation.Services().SetLastError(kMsgInvalidParameterValue, {String(u"#") + platform::rtl::IntToStr(FieldNo)});
    return kCurUnknownColumn;
  }
  const auto* def = dynamic_cast<const TQvlAdlColumnDef*>(&relation.GetColumnDef(FieldNo));
  // The two column types keep their target in different members. A definition that is not a
  // TQvlAdlColumnDef falls back to relation index 0.
  const TQvlRltnIdx linked = def == nullptr ? TQvlRltnIdx{0}
                             : type == kQvlTypeLink ? def->LinkedRltnIdx
                                                    : def->RelatedRltnIdx;
  TQvlRelation* target = Catalog().Relations(linked);
  if (target == nullptr) {
    relation.Services().SetLastError(kMsgTableNotFound, {def == nullptr ? String() : def->LinkedTable});
    return -1;
  }
  const int32_t rc = target->FindIdInfo(IdInfo, MatchKind);
  return rc < 0 ? kCurNoRecord : rc;
}

// ---------------------------------------------------------------------------
// Editing

int16_t TQvlCursor::Append() { return FAccessor->Append() < 0 ? kCurCannotWrite : kCurOk; }

int16_t TQvlCursor::AppendDuplicate() { return FAccessor->AppendDuplicate() < 0 ? kCurCannotWrite : kCurOk; }

// Starts an append and copies the link fields from the master cursor's current record. If the
// master, the model or a usable link is absent, nothing is copied, but the new record stays open
// and the answer is still kCurOk.
int16_t TQvlCursor::AppendLinked(int32_t PrimaryHdl) {
  if (FAccessor->Append() < 0) return kCurCannotWrite;
  TQvlRelation& relation = Relation();
  uint8_t* record = FAccessor->RecordPtr();
  TQvlCursor* master = GetCursorOfTableHdl(PrimaryHdl);
  TQvlAdlModel* model = Catalog().AdlModel();
  if (master != nullptr && model != nullptr) {
    // Created before the model is touched, so the temporary link and the changed primary relation
    // are undone on every way out of this block, including an exception.
    const TTemporaryLinks restore(*model);
    if (!FStaticLink.empty()) model->AppendStaticLink(FStaticLink);
    const TQvlRltnIdx primary = master->RltnIdx();
    model->SetPrimaryRltnIdx(primary);
    const int32_t ownIndexNo = model->GetOwnLinkIndexNo(FRltnIdx);
    // Values are copied only if this relation's link index can be opened and the master is its
    // direct parent in the model. A relation reached through another table in between gets nothing
    // from the master.
    if (ownIndexNo >= 0 && relation.CheckIndexOpen(static_cast<TQvlIndexNo>(ownIndexNo), false) &&
        model->ParentRltnIdx(FRltnIdx) == primary) {
      const std::unique_ptr<TQvlSortDef> own = model->GetOwnLinkIndexVector(FRltnIdx);
      const std::unique_ptr<TQvlSortDef> parent = model->GetParentLinkIndexVector(FRltnIdx);
      TQvlRelation& parentRelation = master->Relation();
      const uint8_t* masterRecord = master->Accessor().RecordPtr();
      // Levels are paired by position. With three levels on this side and two on the parent's,
      // only the first two are filled.
      const int32_t levels = std::min(own->LevelCount, parent->LevelCount);
      for (int32_t n = 0; n < levels; ++n) {
        const int16_t ownField = own->Items[static_cast<size_t>(n)].FieldNo;
        const int16_t parentField = parent->Items[static_cast<size_t>(n)].FieldNo;
        // A level whose field number names no column is skipped on its own; the levels after it
        // are still copied.
        if (ownField < 1 || ownField > relation.ColumnCount()) continue;
        if (parentField < 1 || parentField > parentRelation.ColumnCount()) continue;
        // Read in the own column's type: the value is converted on the way.
        const TQvlDataType& type = *relation.GetColumnDef(ownField).DataType;
        TQvlOwnedValue value(type);
        parentRelation.GetValue(masterRecord, parentField, value.Value(), type);
        relation.SetValue(record, ownField, value.Value(), type);
      }
    }
  }
  // Comes after the link fields are filled, so formulas that depend on them see the master's
  // values.
  relation.BerechneFormeln(record, {TQvlCalculationPurpose::clpAppending, TQvlCalculationPurpose::clpUpdating});
  return kCurOk;
}

int16_t TQvlCursor::AppendWithIdInfo(const String& IdInfo) {
  if (FAccessor->Append() < 0) return kCurCannotWrite;
  TQvlRelation& relation = Relation();
  uint8_t* record = FAccessor->RecordPtr();
  const TQvlIndexNo idIndex = relation.IdIndexNo();
  // A negative number means there is no ID index, in which case the record is appended without key
  // values.
  if (idIndex >= 0 && relation.CheckIndexOpen(idIndex, false)) {
    TQvlLongIndexInfo key;
    // The text is split at commas into an index key, and the key's values go into the record only
    // if the conversion succeeded. Otherwise the record remains appended with its key columns as
    // Append left them.
    if (relation.StringToIndex(idIndex, IdInfo, 0, u',', key.Item.data()) >= 0)
      relation.WriteIndexInfo(idIndex, key.Item.data(), record);
  }
  relation.BerechneFormeln(record, {TQvlCalculationPurpose::clpAppending, TQvlCalculationPurpose::clpUpdating});
  return kCurOk;
}

// A posted record may no longer belong to the view, for instance when its key was edited out of
// the range. The cursor then tries the next record, the prior one and the first, and stands before
// the first record if none is valid.
void TQvlCursor::RevalidateAfterPost() {
  if (FAccessor->IsValidRecord()) return;
  // A step from a key outside the range can land outside it as well: each
  // stop is checked before it is kept.
  if (FAccessor->Next() == 0 && FAccessor->IsValidRecord()) return;
  if (FAccessor->Prior() == 0 && FAccessor->IsValidRecord()) return;
  if (FAccessor->First() == 0 && FAccessor->IsValidRecord()) return;
  FAccessor->ToBoT();
}

int16_t TQvlCursor::AppendConfirm() {
  if (FAccessor->EditState() != TQvlEditState::esAppend) return kCurNotEditing;
  if (FAccessor->Post() < 0) return kCurCannotWrite;
  // The filter lists are updated before the position is checked, and neither step runs when Post
  // fails. EditConfirm follows the same order but passes true.
  UpdateFilterLists(false);
  RevalidateAfterPost();
  return kCurOk;
}

int16_t TQvlCursor::AppendCancel() {
  if (FAccessor->EditState() != TQvlEditState::esAppend) return kCurNotEditing;
  FAccessor->Cancel();
  return kCurOk;
}

int16_t TQvlCursor::Edit() { return FAccessor->Edit() < 0 ? kCurNoTableAccess : kCurOk; }

int16_t TQvlCursor::EditConfirm() {
  if (FAccessor->EditState() != TQvlEditState::esEdit) return kCurNotEditing;
  if (FAccessor->Post() < 0) return kCurCannotWrite;
  UpdateFilterLists(true);
  RevalidateAfterPost();
  return kCurOk;
}

// Has no state check, unlike AppendCancel: it also cancels a pending append and answers kCurOk in
// browse state.
int16_t TQvlCursor::EditCancel() {
  FAccessor->Cancel();
  return kCurOk;
}

int16_t TQvlCursor::DeleteRecord() { return FAccessor->DeleteRecord() < 0 ? kCurCannotDelete : kCurOk; }

bool TQvlCursor::IsEditingRecord(TQvlRltnIdx ARltnIdx, int32_t ARecordNo) const {
  // Only an edit of an existing record counts; a record being appended answers false.
  return ARltnIdx == FRltnIdx && FAccessor->EditState() == TQvlEditState::esEdit &&
         FAccessor->RecordNo() == ARecordNo;
}

// ---------------------------------------------------------------------------
// Long values in chunks

int32_t TQvlCursor::InitGetBlob(int16_t FieldNo, int32_t MaxSize, uint16_t& BlobType) {
  // Cleared first so that a refused field number does not leave the caller with an old type.
  BlobType = 0;
  if (FieldNo < 1 || FieldNo > GetCountFields()) return kCurUnknownColumn;
  const int32_t rc = FAccessor->InitGetBlob(FieldNo, MaxSize, BlobType);
  return rc < 0 ? kCurEngineError : rc;
}

int16_t TQvlCursor::GetBlobChunk(int32_t Start, int32_t Size, void* Data) {
  return FAccessor->GetBlobChunk(Start, Size, Data) < 0 ? kCurEngineError : kCurOk;
}

// Reads the value as a single chunk from offset 0 and ends the transfer even if the read failed.
// InitGetBlob must have been called before.
int16_t TQvlCursor::PerformGetBlob(void* Blob, int32_t Size) {
  const int16_t rc = GetBlobChunk(0, Size, Blob);
  DoneGetBlob();
  return rc;
}

void TQvlCursor::DoneGetBlob() { FAccessor->DoneGetBlob(); }

int16_t TQvlCursor::InitSetBlob(int16_t FieldNo, int32_t Size) {
  if (FieldNo < 1 || FieldNo > GetCountFields()) return kCurUnknownColumn;
  // Long values can be written only while a record is being appended or edited.
  if (FAccessor->EditState() == TQvlEditState::esBrowse) return kCurNotEditing;
  const int16_t type = Relation().GetDataType(FieldNo);
  if (!IsLongColumnType(type)) return kCurUnknownColumn;
  // Wide memos consist of two-byte units, so an odd size would cut one in half: 6 bytes are
  // accepted, 5 are not.
  if (type == kQvlTypeWideMemo && Size % 2 != 0) return kCurUnknownColumn;
  return FAccessor->InitSetBlob(FieldNo, Size) < 0 ? kCurEngineError : kCurOk;
}

int16_t TQvlCursor::SetBlobChunk(int32_t Start, int32_t Size, const void* Data) {
  return FAccessor->SetBlobChunk(Start, Size, Data) < 0 ? kCurEngineError : kCurOk;
}

void TQvlCursor::DoneSetBlob() { FAccessor->DoneSetBlob(); }

int16_t TQvlCursor::SetBlob(int16_t FieldNo, const void* Blob, int32_t Size) {
  int16_t rc = InitSetBlob(FieldNo, Size);
  // With a size of 0 the call ends after InitSetBlob. Otherwise the transfer is closed even when
  // the chunk failed, and the chunk's result is what the caller gets.
  if (rc == kCurOk && Size >= 1) {
    rc = SetBlobChunk(0, Size, Blob);
    DoneSetBlob();
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Sort order, access path and user range

int16_t TQvlCursor::SetIndex(const String& IndexName, bool Reverse) {
  // An empty index name leaves the sorting empty, which stands for record-number order. A named
  // index must exist and be open before any member is changed.
  TQvlRelation& relation = Relation();
  String sorting;
  if (!IndexName.empty()) {
    const int16_t indexNo = relation.GetIndexNo(IndexName);
    if (indexNo < 0 || !relation.CheckIndexOpen(static_cast<TQvlIndexNo>(indexNo), false)) return kCurNoIndex;
    sorting = relation.GetIndexSpecification(static_cast<TQvlIndexNo>(indexNo), true, false, 0, Reverse);
  }
  // Asking again for the order already in force costs no rebuild.
  if (sorting == FSorting && IndexName == FSortIndexName && Reverse == FSortReverse) return kCurOk;
  // The members are switched before Rebuild because it builds the view from them; the old values
  // are kept for the way back.
  String oldSorting = std::exchange(FSorting, sorting);
  String oldIndexName = std::exchange(FSortIndexName, IndexName);
  const bool oldReverse = std::exchange(FSortReverse, Reverse);
  try {
    Rebuild();
  } catch (const EQvlEngine& e) {
    // The view stays on the order it had, and a second switch tries anew.
    FSorting = std::move(oldSorting);
    FSortIndexName = std::move(oldIndexName);
    FSortReverse = oldReverse;
    try {
      Rebuild();
    } catch (const EQvlEngine&) {
      // Nor can the old order be had again: record-number order.
      FSorting.clear();
      FSortIndexName.clear();
      try {
        Rebuild();
      } catch (const EQvlEngine&) {
      }
    }
    // Reports the first failure, the one that explains why the requested order was refused. Errors
    // from the fallback rebuilds are swallowed.
    return relation.Services().SetLastError(e);
  }
  return kCurOk;
}

int16_t TQvlCursor::SetSortOrder(const String& SortOrder) {
  if (SortOrder.empty()) return SetIndex(String(), false);
  TQvlRelation& relation = Relation();
  bool reverse = false;
  // The search may create an index if none fits. It can also settle on one that has to be read
  // backwards, which it reports through reverse and which SetIndex must be told.
  const TQvlSortNo found = relation.FindIndex(SortOrder, {TQvlIndexFindOption::tifoCreate}, reverse);
  if (found < 0) return kCurInvalidIndexDef;
  if (found == kNativeSortNo) return SetIndex(String(), false);
  TQvlIndexFile* file = relation.GetIndexFile(static_cast<TQvlIndexNo>(found));
  if (file == nullptr) return kCurInvalidIndexDef;
  if (const int16_t rc = SetIndex(file->Name(), reverse); rc < 0) return rc;
  return kCurOk;
}

int16_t TQvlCursor::SetAccess(const String& Name, bool SwitchMarks) {
  TQvlRelation& relation = Relation();
  // With a negative record count the requested name is not looked at: the ID index becomes the
  // path and the marks stay where they are.
  if (relation.RecordCount() < 0) {
    FAccessor->SetAccess(relation.IdIndexNo(), false);
    return kCurOk;
  }
  TQvlSortNo accessId = -1;
  // Two names are reserved: this one selects the marks, and "Nummer", like an empty name, selects
  // record-number order. Both are tested before the index names, so an index of either name cannot
  // be selected here.
  const bool toMarks = CompareNamesBuiltIn(Name, u"Markierung") == 0;
  if (Name.empty() || CompareNamesBuiltIn(Name, u"Nummer") == 0) {
    accessId = kNativeSortNo;
  } else if (toMarks) {
    // The marks can serve as a path only if the caller allows the lists to be exchanged.
    if (!SwitchMarks) return kCurInvalidAccess;
    accessId = kBookmarkSortNo;
  } else {
    // The first index with a matching name wins. A negative first number ends the loop at once,
    // and numbers without an index file are passed over.
    for (int16_t i = relation.FirstIndexNo(); i >= 0 && i <= relation.LastIndexNo(); ++i) {
      TQvlIndexFile* file = relation.GetIndexFile(static_cast<TQvlIndexNo>(i));
      if (file != nullptr && CompareNamesBuiltIn(file->Name(), Name) == 0) {
        accessId = i;
        break;
      }
    }
    if (accessId < 0) return kCurInvalidAccess;
  }
  // Read before SetAccess changes it. The lists are exchanged only on a real change to or from the
  // marks; exchanging them on a repeated request would take the marks out of the path again.
  const bool wasOnMarks = FAccessor->AccessType() == TQvlAccessType::tatBookmarks;
  if (SwitchMarks && toMarks && !wasOnMarks) {
    // The marks become the path list; the former path list is dropped.
    FUserBookmarks = FAccessor->ExchangeBookmarks(std::move(FUserBookmarks));
    FUserBookmarks->Clear();
  } else if (SwitchMarks && wasOnMarks && !toMarks) {
    // Leaving the marks: they come back from the path list.
    FUserBookmarks = FAccessor->ExchangeBookmarks(std::move(FUserBookmarks));
    FAccessor->Bookmarks().Clear();
  }
  // Follows the exchange so that the new path starts with the right list in place.
  FAccessor->SetAccess(accessId, false);
  return kCurOk;
}

int16_t TQvlCursor::SetUserRange(const uint8_t* RangeLower, const uint8_t* RangeUpper, int32_t FieldCountStart,
                                 int32_t FieldCountEnd) {
  // The bounds are index keys, so a range can be set only while the cursor moves along an index.
  if (FAccessor->AccessType() != TQvlAccessType::tatIndex) return kCurInvalidAccess;
  TQvlRelation& relation = Relation();
  const TQvlIndexNo indexNo = FAccessor->CurrentIndexNo();
  TQvlIndexFile* file = relation.GetIndexFile(indexNo);
  if (file == nullptr || file->IndexDef() == nullptr) return kCurInvalidAccess;
  const TQvlSortDef& def = *file->IndexDef();
  // A calculated index counts as a single level whatever its definition says. Counts that are
  // zero, negative or too large mean all levels: with three levels, 0 and 5 both become 3, while 2
  // stays 2.
  const int16_t levels = def.IsCalculated ? int16_t{1} : def.LevelCount;
  const auto clampLevels = [levels](int32_t Count) {
    return static_cast<int16_t>(Count <= 0 || Count > levels ? levels : Count);
  };
  if (!FUserRangeLower) FUserRangeLower = std::make_unique<TQvlLongIndexInfo>();
  if (!FUserRangeUpper) FUserRangeUpper = std::make_unique<TQvlLongIndexInfo>();
  // The buffers are reused from one range to the next, so bytes of an earlier, longer key must not
  // remain.
  FUserRangeLower->Item.fill(0);
  FUserRangeUpper->Item.fill(0);
  // The lower key is built with 1 and the upper one with the largest signed 32-bit number, so that
  // entries with equal column values lie between the bounds. The final flag of CompleteIndexInfo
  // tells the lower bound from the upper when levels beyond the given count are completed.
  relation.CalcIndexInfo(RangeLower, def, 1, FUserRangeLower->Item.data());
  relation.CompleteIndexInfo(FUserRangeLower->Item.data(), indexNo, clampLevels(FieldCountStart), false);
  relation.CalcIndexInfo(RangeUpper, def, 0x7FFFFFFF, FUserRangeUpper->Item.data());
  relation.CompleteIndexInfo(FUserRangeUpper->Item.data(), indexNo, clampLevels(FieldCountEnd), true);
  FAccessor->SetRange(indexNo, FUserRangeLower->Item.data(), FUserRangeUpper->Item.data());
  // The result is not looked at, so a range without records still answers kCurOk.
  FAccessor->First();
  return kCurOk;
}

// The key buffers stay allocated for the next range and only their reference is reset. Either may
// be null if no user range was ever set.
void TQvlCursor::ClearUserRange() {
  if (FUserRangeLower) FUserRangeLower->SetDateiVerweis(0);
  if (FUserRangeUpper) FUserRangeUpper->SetDateiVerweis(0);
  FAccessor->ClearRange();
}

// ---------------------------------------------------------------------------
// Catalog accessor hand-over

void TQvlCursor::AttachTable() {
  // Copies the state of the catalog's accessor for this relation into the cursor's own. Without
  // such an accessor the cursor stays as it is.
  TQvlAccessor* source = Catalog().Accessors(FRltnIdx);
  if (source != nullptr) FAccessor->TakeOver(*source, TQvlTakeOverMode::tomCopy);
}

void TQvlCursor::RestoreTable(TQvlAccessorSet& Context) {
  // The opposite direction to AttachTable, but into the accessor set that is passed in. A set
  // without an accessor for this relation is left alone.
  TQvlAccessor* target = Context.Accessors(FRltnIdx);
  if (target != nullptr) target->TakeOver(*FAccessor, TQvlTakeOverMode::tomCopy);
}

}  // namespace engine
