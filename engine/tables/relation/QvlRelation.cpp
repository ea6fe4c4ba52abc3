// The relation base: opening and closing, listener dispatch, column access
// and the on-demand opening, rebuilding and removal of indexes.
#include "engine/tables/relation/QvlRelation.h"

#include <algorithm>

#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "engine/tables/relation/QvlRelationList.h"

namespace engine {

namespace {

// Rights bit that lets a relation manage user indexes.
constexpr uint16_t kRightManageIndexes = 8;

// The kinds the relation keeps up by itself: OpenIndexFile rebuilds them when opening fails in
// certain ways, and CheckIndexRemovable refuses to give them up on request.
bool IsAutomaticKind(TQvlIndexKind Kind) {
  return Kind == TQvlIndexKind::tikAdl || Kind == TQvlIndexKind::tikConstraint;
}

}  // namespace

TQvlRelation::TQvlRelation(TQvlServices& Services)
    : FServices(&Services), FColumnDefs(std::make_unique<TQvlColumnDefs>()) {}

TQvlRelation::~TQvlRelation() = default;

// ---- Virtual operations with a base behaviour ----

void TQvlRelation::ClearSchema() {
  FColumnDefs->Clear();
  FHasMemo = false;
  FHasBlob = false;
  FRecordIdFieldNo = 0;
}

String TQvlRelation::GetFileDirectory(TQvlIndexKind) { return String(); }

TQvlEncryption* TQvlRelation::GetEncryption() { return nullptr; }

void TQvlRelation::NotifyIndexRemoved(TQvlIndexNo) {}

void TQvlRelation::ColumnDefsChanged() {
  // Starts from nothing, so a dropped column leaves no flag behind. With several record-id columns
  // the last one's number would stand; a wide memo counts as blob, not memo.
  FCalculationPurposes = TQvlCalculationPurposes();
  FHasMemo = false;
  FHasBlob = false;
  FRecordIdFieldNo = 0;
  for (int32_t i = 1; i <= ColumnCount(); ++i) {
    const TQvlColumnDef& def = GetColumnDef(i);
    FCalculationPurposes = FCalculationPurposes + def.CalculationPurposes();
    switch (def.ColumnType()) {
      case kQvlTypeRecordId: FRecordIdFieldNo = static_cast<int16_t>(i); break;
      case kQvlTypeMemo: FHasMemo = true; break;
      case kQvlTypeBlob:
      case kQvlTypeWideMemo: FHasBlob = true; break;
      default: break;
    }
  }
}

int16_t TQvlRelation::DoClose() { return 0; }

int16_t TQvlRelation::GetFirstIndexNo() { return 0; }

int16_t TQvlRelation::GetLastIndexNo() { return FLastIndexNo; }

// Numbers start at 0: FLastIndexNo 3 means 4 indexes, and the initial -1 means none.
int16_t TQvlRelation::GetIndexCount() { return static_cast<int16_t>(FLastIndexNo + 1); }

void TQvlRelation::IndexAdded() {}

TmkFileSystem* TQvlRelation::GetIndexFileSystem(TQvlIndexKind) { return FServices->LockFileSystem(); }

bool TQvlRelation::IsSameTableName(const String& /*TableName*/, StringView StdName) {
  return CompareTextBuiltIn(FStdName, StdName) == 0;
}

int16_t TQvlRelation::OpenForTranslate() {
  FStdName = CalcStdTableName(FullName());
  return 0;
}

int16_t TQvlRelation::Setup(bool) {
  const int32_t count = GetConstraintCount();
  for (int32_t i = 0; i < count; ++i) {
    TQvlCheckDef* check = GetConstraint(i);
    if (check == nullptr || check->Condition() == nullptr) continue;
    try {
      check->Condition()->Prepare(TQvlRltnIdxSet(), FRltnIdx, TQvlPrepareOptions());
    } catch (const EQvlEngine&) {
      // A constraint that does not compile must not keep the others out.
    }
  }
  return 0;
}

int16_t TQvlRelation::Close() {
  // A refused DoClose leaves the schema and the record buffer in place, since both are still
  // needed while the relation stays open.
  const int16_t result = DoClose();
  if (result != 0) return result;
  ClearSchema();
  FreeRecBuffer();
  return 0;
}

int16_t TQvlRelation::CloseForTranslate() { return 0; }

int16_t TQvlRelation::FindColumn(StringView S, bool CaseSensitive) {
  for (int32_t i = 1; i <= ColumnCount(); ++i) {
    const String& name = GetColumnDef(i).Name;
    if (CaseSensitive ? name == S : CompareTextBuiltIn(name, S) == 0) return static_cast<int16_t>(i);
  }
  return 0;
}

String TQvlRelation::CalcRelTableFileName(const String& RelFieldName) {
  return CalcRelTableFileName(FStdName, RelFieldName, Level());
}

String TQvlRelation::GetPhysicalColumnName(int16_t AFieldNo) { return GetFieldName(AFieldNo); }

uint8_t* TQvlRelation::GetIndexWorkInfo(TQvlSortNo AccessId, int32_t WorkInfoIndex) {
  const auto indexNo = static_cast<TQvlIndexNo>(AccessId);
  // Throws unless the index file exists and is open, which is why the pointer below is used
  // without a null test.
  CheckIndexOpen(indexNo);
  return GetIndexFile(indexNo)->GetWorkInfo(WorkInfoIndex);
}

int16_t TQvlRelation::GetNativeSortInfo(int32_t, uint8_t*) { return -187; }

int16_t TQvlRelation::ReplaceRecord(const uint8_t*, const uint8_t*, const TQvlBlobDataList&, int32_t) {
  return 0;
}

TQvlSortNo TQvlRelation::FindIndex(const TQvlSortDef& IndexDef, TQvlIndexFindOptions Options, bool& Reverse) {
  if (Options.Contains(TQvlIndexFindOption::tifoIncludeSpecial) &&
      GetNativeSortDef().Covers(IndexDef, !Options.Contains(TQvlIndexFindOption::tifoNoReverse), Reverse)) {
    return kNativeSortNo;
  }
  return -1;
}

// ---- Properties ----

String TQvlRelation::IdIndexExpression() const {
  if (FRecordIdFieldNo <= 0) return String();
  const auto* def = dynamic_cast<const TQvlRecordIdColumnDef*>(&GetColumnDef(FRecordIdFieldNo));
  return def ? def->IndexSpec : String();
}

bool TQvlRelation::IdUnique() const {
  // The first test guards the second: without a record-id column FRecordIdFieldNo is 0, which is
  // no valid column number.
  return FRecordIdFieldNo > 0 && (GetColumnDef(FRecordIdFieldNo).Options & kQvlColUniqueIdInfo) != 0;
}

// ---- Opening and handles ----

int16_t TQvlRelation::Open(bool Force) {
  IsRelFile = false;
  const int16_t result = DoOpen(Force);
  // DoOpen may have built part of the schema before failing; Close clears it. The caller gets
  // DoOpen's error, whatever Close returns.
  if (result < 0) {
    Close();
    return result;
  }
  // Mostly unchanged since the relation was named: no new string then.
  const String fullName = FullName();
  if (const StringView stdName = StdTableNameView(fullName); stdName != FStdName) FStdName = String(stdName);
  // Link targets compare by standard name.
  for (int32_t i = 1; i <= ColumnCount(); ++i) {
    if (auto* adl = dynamic_cast<TQvlAdlColumnDef*>(&GetColumnDef(i))) {
      adl->LinkedTable = CalcStdTableName(adl->LinkedTable);
    }
  }
  return result;
}

int16_t TQvlRelation::GetRltnHdl() const { return TRelationList::CalcRltnHdl(FServices->SessionHdl(), FRltnIdx); }

int16_t TQvlRelation::ActivateEditLocks(bool Value) {
  FUseEditLocks = Value;
  return 0;
}

void TQvlRelation::AllocRecBuffer(int32_t Size) {
  // A size of 0 or less gives an empty array, not a null pointer. The new bytes are zeroed, and
  // the old buffer is freed, so pointers taken from RecBuffer before the call are dead.
  FRecBuffer = std::make_unique<uint8_t[]>(static_cast<size_t>(Size > 0 ? Size : 0));
}

// ---- Listeners ----

void TQvlRelation::EnableNotifications(bool Enabled) {
  // Disabling nests: after two calls with false, the first true lowers the count from 2 to 1 in
  // silence and the second reaches 0 and sends the notice. Events in between are dropped, not
  // queued, so that one notice has to cover them.
  if (!Enabled) {
    ++FNotificationDisableCount;
    return;
  }
  // A surplus true is ignored; a count below 0 would swallow a later disabling.
  if (FNotificationDisableCount <= 0) return;
  if (--FNotificationDisableCount == 0) NotifyRelationChanged();
}

void TQvlRelation::AddAccessor(IRelationListener* Accessor) { FClientAccessors.push_back(Accessor); }

// Searched from the newest: accessors mostly close in the reverse order of
// opening, so closing many stays linear instead of quadratic.
void TQvlRelation::RemoveAccessor(IRelationListener* Accessor) {
  const auto it = std::find(FClientAccessors.rbegin(), FClientAccessors.rend(), Accessor);
  // A reverse iterator's base lies one element further on, hence the step: for the newest of four,
  // base() is the end and next(it).base() is index 3. One registration goes per call, so a
  // listener added twice has to be removed twice.
  if (it != FClientAccessors.rend()) FClientAccessors.erase(std::next(it).base());
}

IRelationListener* TQvlRelation::GetAccessor(int32_t Index) const {
  return FClientAccessors.at(static_cast<size_t>(Index));
}

// Listeners are read by position and the bound is checked on every step, so
// a listener that leaves during the call cannot make the loop read freed
// memory; one added during the call is told in the same round.
template <class F>
void TQvlRelation::Dispatch(F&& Call) {
  if (FNotificationDisableCount > 0) return;
  for (size_t i = 0; i < FClientAccessors.size(); ++i) Call(*FClientAccessors[i]);
}

void TQvlRelation::NotifyClients(int32_t DeletedRecordNo, int32_t MovedRecordNo) {
  Dispatch([&](IRelationListener& l) { l.ListenerRecordDeleted(DeletedRecordNo, MovedRecordNo); });
}

void TQvlRelation::NotifyRecordChanged(int32_t RecordNo) {
  Dispatch([&](IRelationListener& l) { l.ListenerRecordChanged(RecordNo); });
}

void TQvlRelation::NotifyRelationChanged() {
  Dispatch([](IRelationListener& l) { l.ListenerRelationChanged(); });
}

void TQvlRelation::NotifyRelationEmptied() {
  Dispatch([](IRelationListener& l) { l.ListenerRelationEmptied(); });
}

// ---- Columns ----

TQvlColumnDef& TQvlRelation::GetColumnDef(int32_t ColumnNo) const {
  return *FColumnDefs->GetColumnDef(ColumnNo - 1);
}

int16_t TQvlRelation::GetDataType(int32_t FieldNo) const { return GetColumnDef(FieldNo).DataType->ColumnType(); }

String TQvlRelation::GetFieldName(int32_t FieldNo) const { return GetColumnDef(FieldNo).Name; }

int32_t TQvlRelation::GetFieldPos(int32_t FieldNo) const { return GetColumnDef(FieldNo).Position; }

int32_t TQvlRelation::GetFieldSize(int32_t FieldNo) const { return GetColumnDef(FieldNo).Size; }

bool TQvlRelation::GetHasNullByte(int32_t FieldNo) const { return GetColumnDef(FieldNo).HasNullByte(); }

bool TQvlRelation::GetCalculated(int32_t FieldNo) const {
  return (GetColumnDef(FieldNo).Options & kQvlColComputed) != 0;
}

bool TQvlRelation::IsOptionSet(int32_t FieldNo, uint16_t Option) const {
  return (GetColumnDef(FieldNo).Options & Option) != 0;
}

String TQvlRelation::GetLinkedTableName(int32_t FieldNo) const {
  const TQvlColumnDef& def = GetColumnDef(FieldNo);
  if (def.ColumnType() != kQvlTypeLink && def.ColumnType() != kQvlTypeRelation) return String();
  const auto* adl = dynamic_cast<const TQvlAdlColumnDef*>(&def);
  return adl ? adl->LinkedTable : String();
}

bool TQvlRelation::HasCalculationPurpose(const TQvlCalculationPurposes& Purposes) const {
  return !(FCalculationPurposes * Purposes).Empty();
}

// ---- Errors ----

EQvlEngine TQvlRelation::CreateEngineError(int16_t Code, platform::rtl::FormatArgs Args) {
  return EQvlEngine(Code, Args);
}

EQvlEngine TQvlRelation::CreateInternalError() { return EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{}); }

int16_t TQvlRelation::ReportError(int16_t Code, platform::rtl::FormatArgs Args) {
  FServices->SetLastError(Code, Args);
  return -9999;
}

// ---- Indexes ----

bool TQvlRelation::IsIndexLost(TQvlIndexNo IndexNo) {
  TQvlIndexFile* file = GetIndexFile(IndexNo);
  if (file == nullptr) return false;
  // Two marks count: the file's own and this relation's. The range test comes first because
  // bitset::test throws for a number above 50.
  return file->IsLost() || (IndexNo >= 0 && IndexNo <= kMaxIndexNo && FLostIndexes.test(static_cast<size_t>(IndexNo)));
}

void TQvlRelation::MarkIndexLost(TQvlIndexNo IndexNo, bool Lost) {
  if (IndexNo >= 0 && IndexNo <= kMaxIndexNo) FLostIndexes.set(static_cast<size_t>(IndexNo), Lost);
}

bool TQvlRelation::CheckIndexOpen(TQvlIndexNo IndexNo, bool /*CheckSize*/) {
  TQvlIndexFile* file = GetIndexFile(IndexNo);
  if (file == nullptr) return false;
  // Asked before every index step: an open index answers at once.
  if (file->IsOpen()) return true;
  OpenIndexFile(IndexNo);
  // Opening may have changed the slot, so the file is looked up again and judged by its open
  // state, not by the result code.
  file = GetIndexFile(IndexNo);
  return file != nullptr && file->IsOpen();
}

void TQvlRelation::CheckIndexOpen(TQvlIndexNo IndexNo) {
  if (!CheckIndexOpen(IndexNo, false)) throw CreateInternalError();
}

// Opens under the read lock, then checks the definition and, for automatic indexes, rebuilds the
// file after certain errors. A failed definition check, a failed rebuild or an exception marks the
// index lost, so later calls stop at the lost test instead of trying the same file again; other
// open errors set no mark here. A successful rebuild clears the mark.
int16_t TQvlRelation::OpenIndexFile(TQvlIndexNo IndexNo) {
  TQvlIndexFile* file = GetIndexFile(IndexNo);
  if (file == nullptr) return FServices->SetLastError(kInternalEngineError, platform::rtl::FormatArgs{});
  if (file->IsOpen()) return 0;
  if (IsIndexLost(IndexNo)) return FServices->SetLastError(kMsgIndexCorrupt, {file->Name()});
  try {
    int16_t result = WaitRead();
    // A negative result means no lock was taken, so EndRead must not be called on this path; the
    // two early exits below do hold it and give it back.
    if (result < 0) return result;
    // Another path may have opened or lost it while this one waited.
    if (file->IsOpen()) {
      EndRead();
      return 0;
    }
    if (IsIndexLost(IndexNo)) {
      EndRead();
      return FServices->SetLastError(kMsgIndexCorrupt, {file->Name()});
    }
    result = file->Open();
    EndRead();
    // The expression is prepared first, so the definition check below sees its fitted result type.
    if (result == 0) PrepareIndexCalculation(*file);
    if (result == 0 && !CheckIndexDefinition(*file->IndexDef())) {
      file->Close(false);
      MarkIndexLost(IndexNo, true);
      result = FServices->SetLastError(kMsgInconsistentIndexDefinition, {file->Name()});
    }
    const bool automatic = IsAutomaticKind(file->Kind());
    bool rebuild = false;
    if (result == -28 && automatic) {
      // For -28 the definition itself is replaced by a fresh one derived from the index's name;
      // without one the old definition stays. The errors of the next branch rebuild from the
      // definition as it is.
      auto def = CreateSysIndexDef(GetSysIndexNoFromName(file->Name()));
      if (def) file->SetIndexDefinition(std::move(def));
      rebuild = true;
    } else if ((result == -37 || result == -2 || result == -1) && automatic) {
      rebuild = true;
    }
    if (rebuild) {
      const bool readOnly = file->ReadOnly();
      // The rebuild has to write the file, so the read-only flag is lifted meanwhile and restored
      // before the file is opened again.
      file->SetReadOnly(false);
      result = ErzeugeIndexFile(IndexNo, GetCapacity(), false, TQvlProgressFunc());
      file->SetReadOnly(readOnly);
      // The build leaves the new file closed: open it for the caller.
      if (result >= 0) {
        result = file->Open();
        if (result == 0) PrepareIndexCalculation(*file);
      }
      if (result < 0) {
        file->Close(false);
        MarkIndexLost(IndexNo, true);
      } else {
        MarkIndexLost(IndexNo, false);
      }
    }
    return result;
  } catch (const EQvlEngine& e) {
    // An exception counts as a broken index: the file is closed and barred, and the error becomes
    // a return code for callers that test results.
    file->Close(false);
    MarkIndexLost(IndexNo, true);
    return FServices->SetLastError(e);
  }
}

void TQvlRelation::PrepareIndexCalculation(TQvlIndexFile& File) {
  const TQvlSortDef* def = File.IndexDef();
  if (def == nullptr || !def->IsCalculated || def->Calculation() == nullptr) return;
  def->Calculation()->Prepare(FRltnIdx, TQvlPrepareOptions());
  // Preparing settles the result type, which is then fitted to one an index can hold; the order
  // cannot be swapped.
  FitIndexCalculationType(*def->Calculation());
}

int16_t TQvlRelation::CheckIndexRemovable(TQvlIndexNo IndexNo) {
  TQvlIndexFile* file = GetIndexFile(IndexNo);
  const String name = file ? file->Name() : String();
  const bool automatic = file != nullptr && IsAutomaticKind(file->Kind());
  // Automatic indexes are refused whatever the rights. Otherwise bit value 8 is needed, except for
  // temporary indexes: rights 7 (7 & 8 = 0) refuse an ordinary index but let a temporary one
  // through to the usage test.
  if (automatic || ((FRights & kRightManageIndexes) == 0 && GetIndexKind(name) != TQvlIndexKind::tikTemporary)) {
    return FServices->SetLastError(kMsgPermissionDenied, platform::rtl::FormatArgs{});
  }
  return CheckIndexUnused(IndexNo);
}

int16_t TQvlRelation::CheckIndexUnused(TQvlIndexNo IndexNo) {
  bool canRemove = true;
  // An inactive relation asks nobody. The listeners are called directly, not through Dispatch, so
  // the question also reaches them while notifications are disabled.
  if (Active()) {
    // Every listener is asked, also after one refused.
    for (size_t i = 0; i < FClientAccessors.size(); ++i) FClientAccessors[i]->ListenerCanRemoveIndex(IndexNo, canRemove);
  }
  if (canRemove) return 0;
  return FServices->SetLastError(kMsgIndexInUse, platform::rtl::FormatArgs{});
}

bool TQvlRelation::IsObsoleteIndex(TQvlIndexNo IndexNo) {
  TQvlIndexFile* file = GetIndexFile(IndexNo);
  if (file == nullptr) return false;
  switch (file->Kind()) {
    case TQvlIndexKind::tikTemporary: return CheckIndexRemovable(IndexNo) == 0;
    case TQvlIndexKind::tikAdl:
    case TQvlIndexKind::tikConstraint: return IsIndexLost(IndexNo);
    default: return false;
  }
}

bool TQvlRelation::DeleteObsoleteIndexes() {
  bool any = false;
  // A first look without the exclusive lock, stopping at the first hit, so that the lock is not
  // asked for when there is nothing to delete.
  for (int32_t n = FirstIndexNo(); n <= LastIndexNo() && !any; ++n) {
    any = IsObsoleteIndex(static_cast<TQvlIndexNo>(n));
  }
  if (!any) return false;
  if (CheckExclusive() < 0) return false;
  for (int32_t n = kMaxIndexNo; n >= 0; --n) {
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    // Tested again, since users and marks may have changed before the lock was held. Counting down
    // keeps the numbers still to be visited below the one just removed.
    if (!IsObsoleteIndex(indexNo)) continue;
    DeleteIndexFile(indexNo);
    NotifyIndexRemoved(indexNo);
  }
  EndExclusive();
  return true;
}

void TQvlRelation::DeleteIndexFile(TQvlIndexNo IndexNo) {
  TQvlIndexFile* file = GetIndexFile(IndexNo);
  if (file == nullptr) return;
  // Name and kind are copied now because the file object may be gone after RemoveInd, and both are
  // needed for the deletion at the end.
  const String fileName = file->FileName();
  const TQvlIndexKind kind = file->Kind();
  if (file->IsOpen()) {
    file->Undo();
    file->Close(false);
  }
  RemoveInd(IndexNo);
  // Otherwise the next index to take this number would start out as lost.
  MarkIndexLost(IndexNo, false);
  if (TmkFileSystem* fs = GetIndexFileSystem(kind)) DropIndexFile(*fs, fileName);
}

void TQvlRelation::DropIndexFile(TmkFileSystem& FileSystem, const String& FileName) { FileSystem.DeleteFile(FileName); }

uint8_t TQvlRelation::GetFreeIndexNo() {
  // Level 4 and above have numbers 0 to 49, lower levels 0 to 14. With 0, 1 and 3 taken the answer
  // is 2; 255 lies outside both ranges.
  const int32_t last = Level() >= 4 ? 49 : 14;
  for (int32_t n = 0; n <= last; ++n) {
    if (GetIndexFile(static_cast<TQvlIndexNo>(n)) == nullptr) return static_cast<uint8_t>(n);
  }
  return 255;
}

}  // namespace engine
