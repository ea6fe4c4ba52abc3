// The catalog's life cycle, its slots and the lookups by name and index.
// Opening and closing relations: QvlCatalogOpen.cpp; creating and deleting
// tables: QvlCatalogTables.cpp; the accessor set: QvlAccessorSet.cpp.
#include "engine/tables/catalog/QvlCatalog.h"

#include <algorithm>
#include <set>
#include <typeinfo>
#include <vector>

#include "engine/storage/base/mkDelCompat.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlUnlockThread.h"
#include "engine/tables/relation/QvlAliasRelation.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/relation/QvlRelationLocks.h"
#include "engine/tables/relation/QvlSession.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace os = platform::os;
using platform::rtl::FormatArgs;
using platform::rtl::SameText;
using platform::rtl::Trim;

namespace {

bool StartsText(StringView Prefix, StringView Text) {
  return Text.size() >= Prefix.size() && SameText(Text.substr(0, Prefix.size()), Prefix);
}

// The standard name of a table name: the name itself when it has neither a
// folder nor an extension, as nearly every name a statement looks up.
StringView StdNameOf(const String& Name) {
  // One separator or dot anywhere is enough to need the full conversion. Otherwise the result is a
  // view of Name itself, so the caller's string must outlive it.
  for (const char16_t c : Name) {
    if (c == u'/' || c == u'\\' || c == u'.') return TQvlRelation::StdTableNameView(Name);
  }
  return Name;
}

}  // namespace

TQvlCatalog::TQvlCatalog(TQvlServices& Services)
    : FServices(&Services),
      FRelations(kQvlCatalogSlots),
      FAccessorSet(std::make_unique<TQvlAccessorSet>(this, true)) {}

// Relations can be placed while the catalog is closed, and Close returns at once then, so the
// slots are emptied here again. Each slot has its own try, so one failure does not keep the others
// from being freed.
TQvlCatalog::~TQvlCatalog() {
  try {
    Close();
  } catch (...) {
    // A destructor must not throw; the slots are emptied below all the same.
  }
  DropKeptAliases(nullptr);
  FAccessorSet->Clear();
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    if (SlotOf(i) == nullptr) continue;
    try {
      FreeRelation(i);
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------- lifecycle

void TQvlCatalog::Open() {
  if (IsOpen()) return;
  // The lock must exist before the first table is placed: PlaceRelation, TakeRelation, AddRelation
  // and FreeRelation lock it only when they find one.
  FRelationListSync = std::make_unique<std::recursive_mutex>();
  FManagementLevel = TQvlManagementLevel::tmlUnmanaged;
  try {
    TmkFileSystem* fs = FServices->DataFileSystem();
    // Both files must exist with the same extension. A tables file in .qvlt beside a columns file
    // in .dat does not make the catalog managed.
    auto bothExist = [&](const String& Ext) {
      return fs != nullptr && fs->FileExists(String(kQvlUserTablesName) + Ext) &&
             fs->FileExists(String(kQvlUserColumnsName) + Ext);
    };
    if (bothExist(u".qvlt") || bothExist(u".dat")) {
      // This table is opened before the others because Key, DbEncryptionMethod and GetTableNames
      // read it from slot 1.
      if (TryOpenTable(kQvlUserTablesName, FKey, kQvlRightsAccess, true, false) < 0) {
        throw EQvlEngine(kInternalEngineError, FormatArgs{});
      }
      // The level changes between the two opens on purpose: Key() gives an empty string for an
      // open catalog that is not managed, and the key of slot 1 once it is. The columns table is
      // thus opened with the key of the table just opened.
      FManagementLevel = TQvlManagementLevel::tmlManaged;
      if (OpenTable(kQvlUserColumnsName, Key(), kQvlRightsAccess, true, false, false) < 0) {
        throw EQvlEngine(kInternalEngineError, FormatArgs{});
      }
      OpenAllTables();
    }
    GetPageManager().RegisterClient(Handle(), FCacheSize);
  } catch (...) {
    // A catalog that failed to open is left closed and empty, so that the
    // session can open it again.
    CloseRelations(GetCurrentRltnSet());
    FAccessorSet->Clear();
    for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
      if (SlotOf(i) != nullptr) FreeRelation(i);
    }
    // Dropped only after the slots are empty, since FreeRelation takes this lock while it works.
    FRelationListSync.reset();
    FManagementLevel = TQvlManagementLevel::tmlUnmanaged;
    throw;
  }
  // Started last, outside the try, so the thread meets only a fully opened catalog and the failure
  // path above has no thread to stop.
  FUnlockThread = std::make_unique<TQvlUnlockThread>(*this);
  FUnlockThread->Start();
}

void TQvlCatalog::Close() {
  if (!IsOpen()) return;
  // The thread was given this catalog, so it is stopped and waited for before the tables and the
  // lock it could meet are taken away.
  if (FUnlockThread) {
    FUnlockThread->Terminate();
    FUnlockThread->WaitFor();
    FUnlockThread.reset();
  }
  // The catalog is closed whatever closing a table raises; that is raised
  // at the end.
  std::exception_ptr failure;
  try {
    // Runs first among the table steps, while the relations are still in their slots.
    UndoBeforeClosing();
  } catch (...) {
    failure = std::current_exception();
  }
  DropKeptAliases(nullptr);
  try {
    CloseRelations(GetCurrentRltnSet());
  } catch (...) {
    // Only the first failure is kept. If undoing and closing both throw, the caller sees the one
    // from undoing.
    if (!failure) failure = std::current_exception();
  }
  try {
    DropResultTablePool();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  try {
    if (FServices->DataFileSystem() != nullptr) GetPageManager().UnregisterClient(Handle(), FCacheSize);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // From here on FreeRelation finds no lock and runs unguarded, which is possible because the
  // unlock thread has already ended.
  FRelationListSync.reset();
  ClearStaticLinks();
  FAccessorSet->Clear();
  // Relations still in use are freed with the slots; none may stay in the
  // process-wide relation list.
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    if (SlotOf(i) != nullptr) FreeRelation(i);
  }
  FManagementLevel = TQvlManagementLevel::tmlUnmanaged;
  // Raised only now, when the slots are empty and the level is reset, so the caller catches it
  // with the catalog already closed.
  if (failure) std::rethrow_exception(failure);
}

void TQvlCatalog::CheckUnlockPass(uint32_t Ticks) {
  // No lock means the catalog is closed and there is nothing to check. Close ends the unlock
  // thread before it drops the lock.
  std::recursive_mutex* sync = FRelationListSync.get();
  if (sync == nullptr) return;
  std::lock_guard guard(*sync);
  // The next index is looked up afresh at each step, so the loop holds no iterator into the sorted
  // list while the tables run their own code.
  for (TQvlRltnIdx i = NextPlacedRltnIdx(0); i != 0; i = NextPlacedRltnIdx(i)) {
    auto* table = dynamic_cast<TQvlBaseTable*>(SlotOf(i));
    if (table == nullptr) continue;
    try {
      table->CheckUnlock(Ticks);
    } catch (...) {
      // One table's failure never ends the pass.
    }
  }
}

// ---------------------------------------------------------------- settings

void TQvlCatalog::SetLocation(const String& Value) {
  // A blank location is accepted unchecked. Any other needs an absolute folder part: "data/db" has
  // the relative folder "data" and is refused. The throw comes before the assignment, so the old
  // location stays.
  if (!Trim(Value).empty()) {
    const String dir = ExtractFileDirCompat(Value);
    if (dir.empty() || IsRelativePathCompat(dir)) throw EQvlEngine(kMsgInvalidDatabaseName, {Value});
  }
  FLocation = Value;
}

// A closed catalog answers with the key that was set, an open unmanaged one with an empty string,
// and a managed one with the key of the table in slot 1, or the set key when that slot holds no
// base table.
String TQvlCatalog::Key() const {
  if (!IsOpen()) return FKey;
  if (FManagementLevel != TQvlManagementLevel::tmlManaged) return String();
  const auto* first = dynamic_cast<const TQvlBaseTable*>(SlotOf(1));
  return first != nullptr ? first->GetKey() : FKey;
}

bool TQvlCatalog::IsSingleFile() const {
  // The cast of a null file system is null too, so a catalog without one counts as not
  // single-file.
  return dynamic_cast<TmkCompoundFileIntf*>(FServices->DataFileSystem()) != nullptr;
}

int32_t TQvlCatalog::RelationCount() const {
  int32_t count = 0;
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    // Counts the handles known to the process-wide list, not the filled slots. PlaceRelation and
    // TakeRelation keep the two in step.
    if (GlobalRelationList().IsValidRltnHdl(CalcRltnHdl(i))) ++count;
  }
  return count;
}

TQvlRltnIdx TQvlCatalog::MaxRltnIdx() const {
  // Searched from the top, so gaps do not matter: with slots 1 and 5 filled the result is 5, not
  // 2.
  for (TQvlRltnIdx i = kMaxRltnIdx; i >= 1; --i) {
    if (SlotOf(i) != nullptr) return i;
  }
  return 0;
}

TQvlEncryptionMethod TQvlCatalog::DbEncryptionMethod() const {
  if (FManagementLevel != TQvlManagementLevel::tmlManaged) return TQvlEncryptionMethod::temNone;
  const auto* first = dynamic_cast<const TQvlBaseTable*>(SlotOf(1));
  if (first == nullptr) return TQvlEncryptionMethod::temNone;
  const TQvlEncryptionMethod method = first->GetEncryptionMethod();
  // The default method is reported as none, so callers never receive temDefault.
  return method == TQvlEncryptionMethod::temDefault ? TQvlEncryptionMethod::temNone : method;
}

int16_t TQvlCatalog::CalcRltnHdl(TQvlRltnIdx RltnIdx) const { return TRelationList::CalcRltnHdl(Handle(), RltnIdx); }

TQvlRltnIdx TQvlCatalog::GetRltnIdx(int16_t RltnHdl) const { return TRelationList::GetRltnIdx(RltnHdl); }

bool TQvlCatalog::IsTableNameEqual(const String& Name1, const String& Name2) {
  return TQvlRelation::CalcStdTableName(Name1) == TQvlRelation::CalcStdTableName(Name2);
}

// ---------------------------------------------------------------- slots

TQvlRelation* TQvlCatalog::SlotOf(TQvlRltnIdx RltnIdx) const {
  // Relation indexes start at 1 and the vector at 0, so index 1 is element 0. Index 0, which the
  // lookups return for "not found", gives null here.
  if (RltnIdx < 1 || RltnIdx > kQvlCatalogSlots) return nullptr;
  return FRelations[static_cast<size_t>(RltnIdx - 1)].get();
}

void TQvlCatalog::PlaceRelation(TQvlRltnIdx RltnIdx, std::unique_ptr<TQvlRelation> Relation) {
  // The guard stays empty when the catalog has no lock. The mutex is recursive because AddRelation
  // and FreeRelation already hold it when they come here or to TakeRelation.
  std::unique_lock<std::recursive_mutex> guard;
  if (FRelationListSync) guard = std::unique_lock(*FRelationListSync);
  // Kept as a raw pointer because Relation is empty after the move below, while the global list
  // still needs the address.
  TQvlRelation* relation = Relation.get();
  relation->SetRltnIdx(RltnIdx);
  // Must come before the assignment to the slot, which deletes the old relation; afterwards its
  // address could no longer be used to find its aliases.
  if (const TQvlRelation* old = SlotOf(RltnIdx); old != nullptr && old != relation) DropKeptAliases(old);
  FRelations[static_cast<size_t>(RltnIdx - 1)] = std::move(Relation);
  // Keeps the list sorted and free of duplicates: in 1, 2, 4 index 3 goes in before 4, while
  // placing 2 again inserts nothing. The searches by bound and GetFreeRltnIdx depend on this
  // order.
  if (const auto at = std::lower_bound(FPlacedRltnIdxs.begin(), FPlacedRltnIdxs.end(), RltnIdx);
      at == FPlacedRltnIdxs.end() || *at != RltnIdx) {
    FPlacedRltnIdxs.insert(at, RltnIdx);
  }
  IncludeRltnIdx(FLegalFiles, RltnIdx);
  // The list gets only a raw pointer; the slot owns the relation. TakeRelation therefore has to
  // remove the entry before the relation can be freed.
  GlobalRelationList().SetRelation(CalcRltnHdl(RltnIdx), relation);
}

// Undoes PlaceRelation and hands ownership to the caller, leaving the slot null. RltnIdx must lie
// within the slots, as the vector is indexed without a check at the end.
std::unique_ptr<TQvlRelation> TQvlCatalog::TakeRelation(TQvlRltnIdx RltnIdx) {
  std::unique_lock<std::recursive_mutex> guard;
  if (FRelationListSync) guard = std::unique_lock(*FRelationListSync);
  GlobalRelationList().RemoveRelation(CalcRltnHdl(RltnIdx));
  DropKeptAliases(SlotOf(RltnIdx));
  ExcludeRltnIdx(FLegalFiles, RltnIdx);
  if (const auto at = std::lower_bound(FPlacedRltnIdxs.begin(), FPlacedRltnIdxs.end(), RltnIdx);
      at != FPlacedRltnIdxs.end() && *at == RltnIdx) {
    FPlacedRltnIdxs.erase(at);
  }
  return std::move(FRelations[static_cast<size_t>(RltnIdx - 1)]);
}

// Returns the new index, or the result of SetLastError when the catalog is full. Relation is taken
// over either way: on failure it is freed on return.
int16_t TQvlCatalog::AddRelation(std::unique_ptr<TQvlRelation> Relation) {
  std::unique_lock<std::recursive_mutex> guard;
  if (FRelationListSync) guard = std::unique_lock(*FRelationListSync);
  TQvlRltnIdx idx = GetFreeRltnIdx();
  if (idx == 0) {
    // Closing happens only when no index is free, in two rounds. The second, with the first flag
    // off, runs only if the first round freed nothing.
    CloseUnneededTables(true, false);
    idx = GetFreeRltnIdx();
  }
  if (idx == 0) {
    CloseUnneededTables(false, false);
    idx = GetFreeRltnIdx();
  }
  if (idx == 0) return FServices->SetLastError(kMsgTooManyTables, FormatArgs{});
  PlaceRelation(idx, std::move(Relation));
  CheckFiles(1);
  AddDefaultAccessor(idx, kQvlSessionDefaultTag, false);
  return idx;
}

void TQvlCatalog::FreeRelation(TQvlRltnIdx RltnIdx) {
  if (SlotOf(RltnIdx) == nullptr) return;
  std::unique_lock<std::recursive_mutex> guard;
  if (FRelationListSync) guard = std::unique_lock(*FRelationListSync);
  // The accessor leaves the relation before the relation is freed.
  FAccessorSet->DeleteAccessor(RltnIdx);
  // Taken out of the slot and the global list first, so that neither leads to the relation while
  // its destructor runs.
  std::unique_ptr<TQvlRelation> relation = TakeRelation(RltnIdx);
  relation.reset();
  // Freed indexes are handed out again by GetFreeRltnIdx; a link left behind would then apply to
  // an unrelated relation.
  DeleteStaticLinks(RltnIdx);
}

TQvlRelation* TQvlCatalog::GetRelation(TQvlRltnIdx RltnIdx) const { return SlotOf(RltnIdx); }

bool TQvlCatalog::IsValidRltnIdx(TQvlRltnIdx RltnIdx) const { return SlotOf(RltnIdx) != nullptr; }

bool TQvlCatalog::IsActiveRltnIdx(TQvlRltnIdx RltnIdx) const {
  const TQvlRelation* relation = SlotOf(RltnIdx);
  return relation != nullptr && relation->Active();
}

TQvlRltnIdx TQvlCatalog::NextPlacedRltnIdx(TQvlRltnIdx After) const {
  // After need not be placed itself, so a loop can go on even if its current relation was removed.
  // With 1, 3, 7 placed, 0 gives 1, 3 gives 7, and 7 gives 0, which ends the loop.
  const auto at = std::upper_bound(FPlacedRltnIdxs.begin(), FPlacedRltnIdxs.end(), After);
  return at != FPlacedRltnIdxs.end() && *at <= kMaxRltnIdx ? *at : TQvlRltnIdx{0};
}

std::span<const TQvlRltnIdx> TQvlCatalog::PlacedRltnIdxs() const {
  // The span points into the sorted list, so placing or taking a relation invalidates it. Loops
  // that may do either should step with NextPlacedRltnIdx instead.
  const auto end = std::upper_bound(FPlacedRltnIdxs.begin(), FPlacedRltnIdxs.end(), kMaxRltnIdx);
  return {FPlacedRltnIdxs.begin(), end};
}

TQvlRltnIdx TQvlCatalog::GetFreeRltnIdx() const {
  // The placed indexes are sorted: the first gap in 1, 2, ... is free.
  TQvlRltnIdx expected = 1;
  for (const TQvlRltnIdx placed : FPlacedRltnIdxs) {
    // With 1, 2, 4 placed, the count stops at 3, the first gap. With 1, 2, 3 placed, the loop runs
    // out and 4 is the result.
    if (placed != expected) break;
    ++expected;
  }
  return expected <= kMaxRltnIdx ? expected : TQvlRltnIdx{0};
}

TQvlRltnIdxSet TQvlCatalog::GetCurrentRltnSet() const {
  TQvlRltnIdxSet set;
  for (TQvlRltnIdx i = NextPlacedRltnIdx(0); i != 0; i = NextPlacedRltnIdx(i)) IncludeRltnIdx(set, i);
  return set;
}

TQvlRltnIdx TQvlCatalog::FindRltnIdx(const String& RelationName) const {
  // A set with all bits on, so that no relation is filtered out.
  return FindRltnIdx(RelationName, TQvlRltnIdxSet().set());
}

TQvlRltnIdx TQvlCatalog::FindRltnIdx(const String& RelationName, const TQvlRltnIdxSet& Among) const {
  // Worked out once before the loop instead of once per relation compared.
  const StringView stdName = StdNameOf(RelationName);
  // Every name of a statement is looked up here, and every qualified column
  // among the few relations of its context.
  for (const TQvlRltnIdx i : PlacedRltnIdxs()) {
    // The indexes ascend, so if several relations match, the lowest index wins.
    if (RltnIdxInSet(Among, i) && SlotOf(i)->IsSameTableName(RelationName, stdName)) return i;
  }
  return 0;
}

TQvlRelation* TQvlCatalog::FindRelation(const String& RelationName) const { return SlotOf(FindRltnIdx(RelationName)); }

TQvlAccessor* TQvlCatalog::GetAccessor(TQvlRltnIdx RltnIdx) const { return FAccessorSet->GetAccessor(RltnIdx); }

int32_t TQvlCatalog::CountVirtualRelations(TQvlRltnIdx RltnIdx) const {
  const TQvlRelation* base = SlotOf(RltnIdx);
  if (base == nullptr) return 0;
  int32_t count = 0;
  // Asked for every relation a statement closes: the type is compared
  // exactly (the class is final).
  for (const TQvlRltnIdx i : PlacedRltnIdxs()) {
    const TQvlRelation* relation = SlotOf(i);
    if (typeid(*relation) != typeid(TQvlVirtualRelation)) continue;
    // Compares addresses, so only virtual relations built on this very object count. The exact
    // type test above is what makes the static cast valid.
    if (&static_cast<const TQvlVirtualRelation*>(relation)->BaseRelation() == base) ++count;
  }
  return count;
}

// ---------------------------------------------------------------- names and files

void TQvlCatalog::GetTableNames(platform::rtl::TStringList& TableNames) {
  TmkFileSystem* fs = FServices->DataFileSystem();
  // What a dead change left is finished or undone first, and a managed
  // catalog's rows follow the files it left.
  if (fs != nullptr) FinishLeftRestructures(*fs);
  if (fs != nullptr && FManagementLevel == TQvlManagementLevel::tmlManaged) FinishRowsChanges(*fs);
  if (FManagementLevel == TQvlManagementLevel::tmlManaged) {
    TQvlRelation* tables = SlotOf(1);
    // A managed catalog without an open table in slot 1 adds no names and does not fall back to
    // the files.
    if (tables == nullptr || !tables->Active()) return;
    // Held until the function returns, so it covers the whole walk over the records. If the lock
    // fails, no names are added.
    const TRelationReadLock readLock(*tables);
    if (readLock.Result() < 0) return;
    std::vector<uint8_t> record(static_cast<size_t>(tables->RecordSize()));
    for (int32_t recNo = tables->GetFirstRecordNo(); recNo > 0; recNo = tables->GetNextRecordNo(recNo)) {
      // A record that cannot be read is skipped and the walk goes on with the next one.
      if (tables->ReadRecord(recNo, record.data()) < 0) continue;
      String name;
      tables->GetAsStringW(record.data(), 1, name);
      name = Trim(name);
      // Names read from a file never lead out of the database.
      if (!name.empty() && IsPlainTableName(name)) TableNames.Add(name);
    }
    return;
  }
  if (fs == nullptr) return;
  for (const String& file : TableFilesIn(*fs)) {
    // Without management the names come from the files themselves, leaving out those that start
    // with "sys_".
    if (!StartsText(u"sys_", file)) TableNames.Add(TQvlRelation::CalcStdTableName(file));
  }
}

std::vector<String> TQvlCatalog::TableFilesIn(TmkFileSystem& Fs) {
  std::vector<String> files;
  TmkFindFileRec rec;
  rec.ExcludeAttr = faDirectory;
  for (bool found = Fs.FindFirstFile(u"*.*", 0, rec); found; found = Fs.FindNextFile(rec)) {
    const String ext = os::ExtractFileExt(rec.Name);
    const bool data = SameText(ext, u".dat") || SameText(ext, u".qvlt") || SameText(ext, u".rel");
    // The mask lets many kinds of file through, so the extension decides here. Directories are
    // tested for again besides being excluded in the search.
    if ((rec.Attr & faDirectory) == 0 && data) files.push_back(rec.Name);
  }
  Fs.FindFileClose(rec);
  return files;
}

bool TQvlCatalog::ExistsTable(const String& TablePath) const {
  TmkFileSystem* fs = FServices->DetermineFileSystem(ExtractFileDirCompat(TablePath));
  if (fs == nullptr) return false;
  // A path with an extension is tested exactly as given. Without one either table extension will
  // do: "orders" exists if orders.qvlt or orders.dat does.
  if (!os::ExtractFileExt(os::ExtractFileName(os::NormalizePath(TablePath))).empty()) return fs->FileExists(TablePath);
  return fs->FileExists(TablePath + u".qvlt") || fs->FileExists(TablePath + u".dat");
}

bool TQvlCatalog::IsPlainTableName(const String& Name) {
  // The two dot names contain no separator and would pass the test below, yet they stand for
  // folders, so they are refused separately.
  if (Name.empty() || Name == u"." || Name == u"..") return false;
  return Name.find(u'/') == String::npos && Name.find(u'\\') == String::npos;
}

// RltnIdx and FieldNo are written only on success; after false they keep the caller's values.
bool TQvlCatalog::FindField(const String& FieldName, const TQvlRltnIdxSet& RltnIdxSet, bool CaseSensitive,
                            TQvlRltnIdx& RltnIdx, int16_t& FieldNo) const {
  const size_t dot = FieldName.find(u'.');
  if (dot == String::npos) {
    for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
      TQvlRelation* relation = SlotOf(i);
      if (relation == nullptr || !RltnIdxInSet(RltnIdxSet, i)) continue;
      const int16_t no = relation->FindColumn(FieldName, CaseSensitive);
      // The first hit wins: a column name found in several allowed relations resolves to the
      // lowest index, and no ambiguity is reported.
      if (no > 0) {
        RltnIdx = i;
        FieldNo = no;
        return true;
      }
    }
    return false;
  }
  // Split at the first dot: "Orders.Total.x" looks for column "Total.x" in relation "Orders". The
  // relation must be in RltnIdxSet as well.
  const TQvlRltnIdx idx = FindRltnIdx(FieldName.substr(0, dot), RltnIdxSet);
  if (idx == 0) return false;
  const int16_t no = SlotOf(idx)->FindColumn(StringView(FieldName).substr(dot + 1), CaseSensitive);
  if (no <= 0) return false;
  RltnIdx = idx;
  FieldNo = no;
  return true;
}

int32_t TQvlCatalog::GetEnumValue(const String& Name, const TQvlRltnIdxSet& AllowedRltnIdxs,
                                  TQvlRltnIdx PrimaryRltnIdx) const {
  auto search = [&](TQvlRltnIdx Idx) -> int32_t {
    TQvlRelation* relation = SlotOf(Idx);
    if (relation == nullptr) return 0;
    for (int32_t i = 1; i <= relation->ColumnCount(); ++i) {
      const auto* column = dynamic_cast<const TQvlEnumColumnDef*>(&relation->GetColumnDef(i));
      if (column == nullptr) continue;
      const int16_t value = column->GetEnumValue(Name);
      // Zero stands for "not found" throughout, so the search continues past it to the next enum
      // column.
      if (value > 0) return value;
    }
    return 0;
  };
  // The primary relation takes precedence and is searched even if AllowedRltnIdxs does not contain
  // it. The others follow in index order.
  if (PrimaryRltnIdx >= 1) {
    if (const int32_t value = search(PrimaryRltnIdx); value > 0) return value;
  }
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    if (!RltnIdxInSet(AllowedRltnIdxs, i)) continue;
    if (const int32_t value = search(i); value > 0) return value;
  }
  return 0;
}

String TQvlCatalog::TableBaseName(const String& StoragePath) {
  const String name = os::ExtractFileName(os::NormalizePath(StoragePath));
  const String ext = os::ExtractFileExt(name);
  // Cuts off as many characters as the extension has, dot included: "orders.qvlt" has 11, the
  // extension 5, which leaves the first 6, "orders".
  return name.substr(0, name.size() - ext.size());
}

bool TQvlCatalog::IsWithinDatabase(const String& StoragePath) const {
  const String path = os::NormalizePath(StoragePath);
  size_t start = 0;
  // The bound includes path.size() so that an empty last part is visited too; after the last part
  // start becomes size + 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find(u'/', start);
    if (end == String::npos) end = path.size();
    // Only a whole part equal to ".." is refused: "a/../b" fails, while "a..b" passes.
    if (path.compare(start, end - start, u"..") == 0) return false;
    start = end + 1;
  }
  const String dir = os::ExcludeTrailingPathDelimiter(os::ExtractFilePath(path));
  if (dir.empty()) return true;
  auto same = [&](const String& Other) {
    const String other = os::ExcludeTrailingPathDelimiter(os::NormalizePath(Other));
    // An empty folder setting never matches. The comparison is for the folder itself, so a path in
    // a subfolder of it does not count as inside.
    return !other.empty() && CompareTextBuiltIn(dir, other) == 0;
  };
  // The container's root, the database folder and the private folder of
  // temporary tables.
  if (IsSingleFile()) {
    // The only slash must be the leading one: "/orders" lies in the root, while "/a/orders" is
    // left to the private folder test below.
    if (path.size() > 1 && path.rfind(u'/') == 0) return true;
  } else if (same(FLocation)) {
    return true;
  }
  return same(FServices->PrivateDir());
}

}  // namespace engine
