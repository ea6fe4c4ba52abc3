// Opening and closing relations in the catalog's slots: the fallbacks of
// TryOpenTable (read-only, password prompt), the link tables a table needs,
// the in-use test and the passes that close what nothing uses.
#include <typeinfo>
#include <vector>

#include "engine/storage/base/mkDelCompat.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/files/QvlLocks.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlAliasRelation.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Random.h"

namespace engine {

namespace os = platform::os;
using platform::rtl::FormatArgs;
using platform::rtl::IntToStr;
using platform::rtl::SameText;

namespace {

// Characters of the buffer handed to the password callback.
constexpr size_t kPasswordBufferChars = 256;

bool IsSystemName(const String& Name) {
  return Name.size() >= 4 && SameText(StringView(Name).substr(0, 4), u"sys_");
}

// Every statement's aliases pass here when it closes them: an alias's name
// is read in place.
bool HasSystemName(TQvlRelation& Relation) {
  if (typeid(Relation) == typeid(TQvlVirtualRelation))
    return IsSystemName(static_cast<const TQvlVirtualRelation&>(Relation).AliasName());
  return IsSystemName(Relation.Name());
}

// The folder of a table's file with a trailing delimiter; empty when the
// name has none.
String TableDirectory(TQvlRelation& Relation) {
  const auto* table = dynamic_cast<const TQvlBaseTable*>(&Relation);
  if (table == nullptr) return String();
  const String path = os::NormalizePath(table->FileName());
  return os::ExtractFilePath(path);
}

}  // namespace

uint16_t TQvlCatalog::AdjustRights(uint16_t Rights, bool Internal) const {
  uint16_t rights = Rights;
  if (!Internal && FReadOnly) rights &= static_cast<uint16_t>(~kQvlRightsAccess);
  if (FExclusive) rights |= kQvlRightExclusiveDb;
  if (FDeepFlush) rights |= kQvlRightDeepFlush;
  if (FSharedReadOnly && (rights & kQvlRightsAccess) == 0) {
    rights |= kQvlRightSharedReadOnlyDb;
  } else {
    rights &= static_cast<uint16_t>(~kQvlRightSharedReadOnlyDb);
  }
  return rights;
}

String TQvlCatalog::ResolveTablePath(const String& StoragePath) const {
  if (!os::ExtractFileExt(os::ExtractFileName(os::NormalizePath(StoragePath))).empty()) return StoragePath;
  TmkFileSystem* fs = FServices->DetermineFileSystem(ExtractFileDirCompat(StoragePath));
  if (fs != nullptr && fs->FileExists(StoragePath + u".dat")) return StoragePath + u".dat";
  return StoragePath + u".qvlt";
}

void TQvlCatalog::CloseNewRelations(const TQvlRltnIdxSet& Before) {
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    if (SlotOf(i) != nullptr && !RltnIdxInSet(Before, i)) CloseRelation(i, false, true);
  }
}

int16_t RecordFailure(TQvlServices& Services, const std::exception_ptr& Failure) {
  try {
    std::rethrow_exception(Failure);
  } catch (const EQvlEngine& e) {
    return Services.SetLastError(e);
  } catch (const platform::rtl::Exception& e) {
    return Services.SetLastError(kMsgException, e.Message());
  } catch (const std::exception& e) {
    return Services.SetLastError(kMsgException, platform::rtl::Utf8ToString(e.what()));
  }
}

// A damaged file (a container error while reading it) fails the open like
// any other error: what it opened is closed again.
int16_t TQvlCatalog::OpenTable(const String& StoragePath, const String& Key, uint16_t Rights, bool WithRelTables,
                               bool Force, bool Internal) {
  const TQvlRltnIdxSet before = GetCurrentRltnSet();
  try {
    return OpenTableSteps(StoragePath, Key, Rights, WithRelTables, Force, Internal);
  } catch (const std::exception&) {
    const int16_t result = RecordFailure(*FServices, std::current_exception());
    try {
      CloseNewRelations(before);
    } catch (const std::exception&) {
      // The first failure is the one reported.
    }
    return result;
  }
}

int16_t TQvlCatalog::OpenTableSteps(const String& StoragePath, const String& Key, uint16_t Rights,
                                    bool WithRelTables, bool Force, bool Internal) {
  const TQvlRltnIdxSet before = GetCurrentRltnSet();
  TQvlRltnIdx idx = GetFreeRltnIdx();
  if (idx == 0) {
    CloseUnneededTables(false, false);
    idx = GetFreeRltnIdx();
  }
  if (idx == 0) return FServices->SetLastError(kMsgTooManyTables, FormatArgs{});
  const String name = TableBaseName(StoragePath);
  if (FindRltnIdx(name) > 0) return FServices->SetLastError(kMsgTableAlreadyOpen, {name});
  if (!IsWithinDatabase(StoragePath)) return FServices->SetLastError(kMsgFileNotFound, {name});

  const String path = ResolveTablePath(StoragePath);
  TmkFileSystem* fs = FServices->DetermineFileSystem(ExtractFileDirCompat(path));
  // A change that died moving the table's files is finished or undone first.
  if (fs != nullptr) {
    if (const int16_t rc = FinishLeftChanges(*fs, path); rc < 0) return rc;
  }
  if (fs == nullptr || !fs->FileExists(path)) {
    if (!IsSystemName(StoragePath) || FManagementLevel == TQvlManagementLevel::tmlManaged) {
      return FServices->SetLastError(kMsgFileNotFound, {name});
    }
    return OpenSystemTable(StoragePath);
  }

  auto owned = std::make_unique<TQvlBaseTable>(*FServices);
  TQvlBaseTable* table = owned.get();
  InstallIntegrityHooks(*table);
  PlaceRelation(idx, std::move(owned));
  uint16_t rights = AdjustRights(Rights, Internal);
  table->SetRights(rights);
  table->SetFileName(path);
  table->BuiltAside = !FAsideTables.empty() &&
                      FAsideTables.count(RecordKey(*fs, os::ExtractFilePath(path) + TableBaseName(path))) != 0;
  table->SetKey(Key.empty() ? this->Key() : Key);
  int16_t result = table->Open(Force);
  if (result == -115 && (rights & kQvlRightsAccess) != 0) {
    rights &= static_cast<uint16_t>(~kQvlRightsAccess);
    if (FSharedReadOnly) rights |= kQvlRightSharedReadOnlyDb;
    table->SetRights(rights);
    result = table->Open(Force);
  }
  if (result < 0) {
    FreeRelation(idx);
    return result;
  }
  if (WithRelTables) {
    const int16_t rel = OpenRelTables(idx);
    if (rel < 0 && !Force) {
      CloseNewRelations(before);
      return rel;
    }
  }
  AddDefaultAccessor(idx, kQvlSessionDefaultTag, true);
  const int16_t setup = table->Setup(Force);
  if (setup < 0 && !Force) {
    CloseNewRelations(before);
    return setup;
  }
  CheckFiles(1);
  return idx;
}

// A missing "sys_" table of an unmanaged database is generated.
int16_t TQvlCatalog::OpenSystemTable(const String& StoragePath) {
  return OpenNamedSystemTable(TableBaseName(StoragePath));
}

int16_t TQvlCatalog::TryOpenTable(const String& TableName, const String& Key, uint16_t Rights, bool WithRelTables,
                                  bool MustBeWritable) {
  if (const TQvlRltnIdx open = FindRltnIdx(TableName); open > 0) return open;
  uint16_t rights = Rights;
  int16_t result = OpenTable(TableName, Key, rights, WithRelTables, false, false);
  if (result == -37 && !MustBeWritable) {
    rights &= static_cast<uint16_t>(~kQvlRightsAccess);
    result = OpenTable(TableName, Key, rights, WithRelTables, false, false);
  }
  while (result == -38 && FServices->PasswordCallback) {
    // The callback gets a prefilled buffer; its text up to the first 0 is the key.
    String buffer(kPasswordBufferChars - 1, u'X');
    if (!FServices->PasswordCallback(Handle(), TableName, buffer)) {
      result = FServices->SetLastError(kMsgInvalidCredentials, FormatArgs{});
      break;
    }
    const size_t end = buffer.find(u'\0');
    if (end != String::npos) buffer.resize(end);
    result = OpenTable(TableName, buffer, rights, WithRelTables, false, false);
  }
  return result;
}

int16_t TQvlCatalog::AddTable(const String& TableFileName, const String& Key, uint16_t Rights, bool Force) {
  const int16_t result = OpenTable(TableFileName, Key, Rights, true, Force, false);
  if (result > 0) EnterCatalogRows(result);
  return result;
}

int16_t TQvlCatalog::OpenVirtualRelation(const String& Name, TQvlRelation& Base) {
  const TQvlRltnIdx idx = GetFreeRltnIdx();
  if (idx == 0) return FServices->SetLastError(kMsgTooManyTables, FormatArgs{});
  if (LendKeptAlias(Base, Name, idx)) return idx;
  auto alias = std::make_unique<TQvlVirtualRelation>(*FServices, Name, Base);
  InstallIntegrityHooks(*alias);
  const int16_t result = alias->Open(false);
  if (result < 0) return result;
  PlaceRelation(idx, std::move(alias));
  AddDefaultAccessor(idx, kQvlSessionDefaultTag, true);
  return idx;
}

// ---------------------------------------------------------------- kept aliases

namespace {

// Statements of a session name few tables: a few aliases per table cover a
// statement's joins and sub-queries.
constexpr size_t kKeptAliases = 16;

bool HasLinkColumns(const TQvlRelation& Relation) {
  for (int32_t c = 1; c <= Relation.ColumnCount(); ++c) {
    const int16_t type = Relation.GetDataType(c);
    if (type == kQvlTypeLink || type == kQvlTypeRelation) return true;
  }
  return false;
}

}  // namespace

TQvlCatalog::TKeptAlias::TKeptAlias(std::unique_ptr<TQvlVirtualRelation> KeptAlias,
                                    std::unique_ptr<TQvlAccessor> KeptAccessor) noexcept
    : Alias(std::move(KeptAlias)), Accessor(std::move(KeptAccessor)) {}

TQvlCatalog::TKeptAlias::TKeptAlias(TKeptAlias&& Other) noexcept = default;

TQvlCatalog::TKeptAlias& TQvlCatalog::TKeptAlias::operator=(TKeptAlias&& Other) noexcept {
  if (this == &Other) return *this;
  Accessor.reset();
  Alias = std::move(Other.Alias);
  Accessor = std::move(Other.Accessor);
  return *this;
}

// The members go in reverse order: the accessor before the alias.
TQvlCatalog::TKeptAlias::~TKeptAlias() = default;

bool TQvlCatalog::KeepAlias(TQvlRltnIdx RltnIdx) {
  TQvlRelation* relation = SlotOf(RltnIdx);
  if (relation == nullptr || typeid(*relation) != typeid(TQvlVirtualRelation)) return false;
  auto* alias = static_cast<TQvlVirtualRelation*>(relation);
  // Only the catalog's own accessor may still read it; an alias over a
  // statement's result goes with that result, and one with link columns
  // closes its link tables the usual way.
  const int32_t ownAccessors = FAccessorSet->GetAccessor(RltnIdx) != nullptr ? 1 : 0;
  if (!alias->Temporary || !alias->Active() || alias->GetCountAccessors() != ownAccessors ||
      alias->BaseRelation().Temporary || HasLinkColumns(*alias) || !alias->MatchesBase()) {
    return false;
  }
  std::unique_lock<std::recursive_mutex> guard;
  if (FRelationListSync) guard = std::unique_lock(*FRelationListSync);
  std::unique_ptr<TQvlAccessor> accessor = FAccessorSet->TakeAccessor(RltnIdx);
  std::unique_ptr<TQvlRelation> taken = TakeRelation(RltnIdx);
  DeleteStaticLinks(RltnIdx);
  guard = {};
  // An accessor someone gave a path, range or filter is not lent again.
  if (accessor != nullptr && (!accessor->IsPlain() || accessor->Tag() != kQvlSessionDefaultTag)) accessor.reset();
  alias->PutAside();
  if (FKeptAliases.size() >= kKeptAliases) FKeptAliases.erase(FKeptAliases.begin());
  FKeptAliases.emplace_back(std::unique_ptr<TQvlVirtualRelation>(static_cast<TQvlVirtualRelation*>(taken.release())),
                            std::move(accessor));
  return true;
}

bool TQvlCatalog::LendKeptAlias(TQvlRelation& Base, const String& Name, TQvlRltnIdx RltnIdx) {
  // The newest first: its buffers are the likeliest still in the caches.
  for (size_t i = FKeptAliases.size(); i-- > 0;) {
    if (&FKeptAliases[i].Alias->BaseRelation() != &Base) continue;
    if (!FKeptAliases[i].Alias->MatchesBase()) {
      // The base's structure changed: every one kept over it goes.
      DropKeptAliases(&Base);
      return false;
    }
    TKeptAlias kept = std::move(FKeptAliases[i]);
    FKeptAliases.erase(FKeptAliases.begin() + static_cast<std::ptrdiff_t>(i));
    kept.Alias->TakeBack(Name);
    PlaceRelation(RltnIdx, std::move(kept.Alias));
    if (kept.Accessor == nullptr) {
      AddDefaultAccessor(RltnIdx, kQvlSessionDefaultTag, true);
      return true;
    }
    kept.Accessor->Renew();
    kept.Accessor->First();
    FAccessorSet->DeleteAccessor(RltnIdx);
    FAccessorSet->AddAccessor(std::move(kept.Accessor));
    return true;
  }
  return false;
}

void TQvlCatalog::DropKeptAliases(const TQvlRelation* Base) {
  if (FKeptAliases.empty()) return;
  std::erase_if(FKeptAliases, [Base](const TKeptAlias& Kept) {
    return Base == nullptr || &Kept.Alias->BaseRelation() == Base;
  });
}

int16_t TQvlCatalog::OpenRelTables(TQvlRltnIdx RltnIdx) {
  TQvlRelation* relation = SlotOf(RltnIdx);
  if (relation == nullptr) return 0;
  const String dir = TableDirectory(*relation);
  for (int32_t i = 1; i <= relation->ColumnCount(); ++i) {
    const int16_t type = relation->GetDataType(i);
    if (type == kQvlTypeLink) {
      const String linked = relation->GetLinkedTableName(i);
      // A stored name never leads out of the table's folder.
      if (linked.empty() || linked == u"@" || !IsPlainTableName(linked)) continue;
      if (FindRltnIdx(linked) == 0) OpenTable(dir + linked, String(), relation->Rights(), true, false, false);
    } else if (type == kQvlTypeRelation) {
      const String linkTable = relation->CalcRelTableFileName(relation->GetFieldName(i));
      if (!IsPlainTableName(linkTable)) return FServices->SetLastError(kMsgFileNotFound, {linkTable});
      if (FindRltnIdx(linkTable) > 0) continue;
      const int16_t result = OpenTable(dir + linkTable, String(), relation->Rights(), true, false, false);
      if (result < 0) return result;
    }
  }
  return 0;
}

void TQvlCatalog::OpenAllTables() {
  platform::rtl::TStringList names;
  GetTableNames(names);
  for (size_t i = 0; i < names.Count(); ++i) TryOpenTable(names[i], String(), kQvlRightsAccess, true, false);
}

String TQvlCatalog::CalcTemporaryTableName(String BaseName) const {
  if (FindRltnIdx(BaseName) == 0) return BaseName;
  String name;
  do {
    name = BaseName + IntToStr(platform::rtl::Random(2147483647));
  } while (FindRltnIdx(name) > 0);
  return name;
}

int16_t TQvlCatalog::ReopenRelation(TQvlRltnIdx RltnIdx, bool Internal, bool Force) {
  TQvlRelation* relation = SlotOf(RltnIdx);
  if (relation == nullptr) return 0;
  const TQvlRltnIdxSet before = GetCurrentRltnSet();
  // Whatever rights a definition change gave it, a table of a catalog
  // with deep flush keeps it.
  if (FDeepFlush && dynamic_cast<TQvlBaseTable*>(relation) != nullptr)
    relation->SetRights(relation->Rights() | kQvlRightDeepFlush);
  int16_t result = relation->Open(Force);
  if (result < 0) return result;
  if (!Internal) AddDefaultAccessor(RltnIdx, kQvlCatalogTag, false);
  result = relation->Setup(Force);
  for (int32_t i = 1; result >= 0 && i <= relation->ColumnCount(); ++i) {
    const auto* column = dynamic_cast<const TQvlAdlColumnDef*>(&relation->GetColumnDef(i));
    if (column == nullptr || relation->GetDataType(i) != kQvlTypeRelation) continue;
    TQvlRelation* link = SlotOf(column->LinkedRltnIdx);
    if (link != nullptr && !link->Active()) result = link->Open(Force);
  }
  if (result < 0) {
    CloseNewRelations(before);
    return result;
  }
  CheckFiles(1);
  return 0;
}

// ---------------------------------------------------------------- closing

// The slot of the link table of Relation column ColumnNo; 0 when not open.
static TQvlRltnIdx LinkTableOf(const TQvlCatalog& Catalog, TQvlRelation& Relation, int32_t ColumnNo) {
  const auto* column = dynamic_cast<const TQvlAdlColumnDef*>(&Relation.GetColumnDef(ColumnNo));
  if (column != nullptr && Catalog.IsValidRltnIdx(column->LinkedRltnIdx)) return column->LinkedRltnIdx;
  return Catalog.FindRltnIdx(Relation.CalcRelTableFileName(Relation.GetFieldName(ColumnNo)));
}

bool TQvlCatalog::HoldsTransactionChanges(TQvlRltnIdx RltnIdx) const {
  const TQvlRelation* relation = SlotOf(RltnIdx);
  // Asked for every alias a statement closes: an alias (a final class) is
  // told apart by one type comparison, not a search of the class tree.
  if (relation == nullptr || typeid(*relation) == typeid(TQvlVirtualRelation)) return false;
  const auto* table = dynamic_cast<const TQvlBaseTable*>(relation);
  return table != nullptr && table->RedoLog() != nullptr;
}

int16_t TQvlCatalog::IsRelationInUse(TQvlRltnIdx RltnIdx) const {
  TQvlRelation* relation = SlotOf(RltnIdx);
  if (relation == nullptr) return 0;
  if (relation->GetCountAccessors() >= 2 || CountVirtualRelations(RltnIdx) > 0) return -175;
  if (HoldsTransactionChanges(RltnIdx)) return -175;
  for (const TQvlRltnIdx i : PlacedRltnIdxs()) {
    TQvlRelation* other = SlotOf(i);
    if (i == RltnIdx || !other->Active()) continue;
    for (int32_t c = 1; c <= other->ColumnCount(); ++c) {
      if (other->GetDataType(c) == kQvlTypeRelation && LinkTableOf(*this, *other, c) == RltnIdx) return -175;
    }
  }
  return 0;
}

int16_t TQvlCatalog::TryCloseRelation(TQvlRltnIdx RltnIdx, bool WithRelFields, bool Remove) {
  TQvlRelation* relation = SlotOf(RltnIdx);
  if (relation == nullptr) return 0;
  if (IsRelationInUse(RltnIdx) < 0) {
    CloseUnneededTables(true, false);
    if (IsRelationInUse(RltnIdx) < 0) return FServices->SetLastError(kMsgTableStillAccessed, {relation->Name()});
  }
  return CloseRelation(RltnIdx, WithRelFields, Remove);
}

int16_t TQvlCatalog::CloseRelation(TQvlRltnIdx RltnIdx, bool WithRelFields, bool Remove) {
  TQvlRelation* relation = SlotOf(RltnIdx);
  if (relation == nullptr) return 0;
  if (Remove && relation->Temporary && KeepAlias(RltnIdx)) {
    CheckFiles(1);
    return 0;
  }
  if (relation->Temporary && dynamic_cast<TQvlBaseTable*>(relation) != nullptr) {
    if (RecycleResultTable(RltnIdx)) return 0;
    return DeleteTable(RltnIdx, WithRelFields ? TRelFieldsMode::rfmAll : TRelFieldsMode::rfmNone, {}, true);
  }
  // The link tables are found while the columns are still known.
  std::vector<TQvlRltnIdx> linkTables;
  if (WithRelFields) {
    for (int32_t c = 1; c <= relation->ColumnCount(); ++c) {
      if (relation->GetDataType(c) != kQvlTypeRelation) continue;
      const TQvlRltnIdx link = LinkTableOf(*this, *relation, c);
      if (link > 0 && link != RltnIdx) linkTables.push_back(link);
    }
  }
  relation->Close();
  for (const TQvlRltnIdx link : linkTables) {
    if (SlotOf(link) != nullptr && IsRelationInUse(link) == 0) TryCloseRelation(link, WithRelFields, true);
  }
  if (Remove) FreeRelation(RltnIdx);
  CheckFiles(1);
  return 0;
}

void TQvlCatalog::CloseRelations(TQvlRltnIdxSet Relations) {
  for (int32_t pass = 0; pass < kMaxRltnIdx && !IsEmptyRltnIdxSet(Relations); ++pass) {
    for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
      if (!RltnIdxInSet(Relations, i)) continue;
      if (SlotOf(i) != nullptr) {
        TryCloseRelation(i, false, true);
      } else {
        ExcludeRltnIdx(Relations, i);
      }
    }
  }
  DropUnusedStaticLinks();
}

void TQvlCatalog::CloseUnneededTables(bool TemporaryOnly, bool IncludeSystem) {
  // A closing can free only a relation that was found in use: the sweep
  // goes again only when it closed one after passing such a relation.
  bool again = true;
  while (again) {
    bool closed = false;
    bool passedInUse = false;
    for (TQvlRltnIdx i = NextPlacedRltnIdx(0); i != 0; i = NextPlacedRltnIdx(i)) {
      TQvlRelation* relation = SlotOf(i);
      if (TemporaryOnly && !relation->Temporary) continue;
      if (!IncludeSystem && HasSystemName(*relation)) continue;
      // Not in use, as just asked: closed without asking again.
      if (IsRelationInUse(i) < 0) {
        passedInUse = true;
        continue;
      }
      CloseRelation(i, true, true);
      if (SlotOf(i) == nullptr) closed = true;
    }
    again = closed && passedInUse;
  }
}

int16_t TQvlCatalog::RemoveTable(const String& TableName) {
  const TQvlRltnIdx idx = FindRltnIdx(TableName);
  // It could not be closed: nothing is forgotten.
  if (idx != 0 && HoldsTransactionChanges(idx)) return FServices->SetLastError(kMsgTableStillAccessed, {TableName});
  // The table's rows go under a record of their own: its row first, so that
  // an opener after a kill takes its columns' rows too once it is gone.
  const auto* table = dynamic_cast<const TQvlBaseTable*>(SlotOf(idx));
  const String path = table != nullptr ? table->FileName() : ResolveTablePath(TableName);
  TmkFileSystem* fs = FServices->DetermineFileSystem(ExtractFileDirCompat(path));
  const bool recorded =
      (table == nullptr || !table->Temporary) && fs != nullptr && KeepsRowsRecord(path) && HasTableRow(TableName);
  std::unique_ptr<TQvlLockFile> session;
  if (recorded) {
    try {
      session = RestructureSession(path);
    } catch (const EQvlEngine& e) {
      return FServices->SetLastError(e);
    }
    if (const int16_t rc = BeginRowsChange(TRowsChange::rcRows, path, TableName); rc < 0) return rc;
  }
  DeleteCatalogRows(TableName);
  if (recorded) EndRowsChange(path);
  if (idx == 0) return 0;
  return TryCloseRelation(idx, true, true);
}

}  // namespace engine
