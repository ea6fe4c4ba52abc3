// The local session: its life cycle, opening a directory or single-file
// database through the page manager's registry of file systems, and
// creating and deleting databases.
#include "engine/tables/catalog/QvlLocSess.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "engine/storage/base/mkDelCompat.h"
#include "engine/storage/base/mkUtils.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/tables/catalog/QvlEngineUnits.h"
#include "engine/tables/fulltext/QvlFTIndex.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/File.h"
#include "platform/os/Path.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace os = platform::os;
using platform::rtl::FormatArgs;
using platform::rtl::IntToStr;
using platform::rtl::SameText;

namespace {

// Subsystem text of the container's repair entries in the engine log.
constexpr char16_t kCompoundLogSource[] = u"Compound File";

// The control file of a directory database: the folder's last component
// with the extension ".qvld", inside the folder.
String ControlFileName(const String& Location) {
  const String dir = os::ExcludeTrailingPathDelimiter(os::NormalizePath(Location));
  return os::IncludeTrailingPathDelimiter(dir) + os::ChangeFileExt(os::ExtractFileName(dir), kQvlDatabaseExt);
}

}  // namespace

TQvlLocalSession::TQvlLocalSession() = default;

TQvlLocalSession::~TQvlLocalSession() = default;

bool TQvlLocalSession::GetIsOpen() { return FServices != nullptr && FServices->DataFileSystem() != nullptr; }

int16_t TQvlLocalSession::Initialize(int16_t SessionHdl) {
  SetConnectionId(-1);
  FHandle = SessionHdl;
  FServices = std::make_unique<TQvlServices>(SessionHdl);
  FServices->SetCancelFlag(&CtrlU);
  if (FServices->PrivateDir().empty()) FServices->SetPrivateDir(String());
  FServices->OnCreateCalculation = [this](TQvlExpressionSyntax Kind, const String& Source) {
    return CreateSessionCalculation(Kind, Source);
  };
  FServices->OnCreateCondition = [this](TQvlExpressionSyntax Kind, const String& Source) {
    return CreateSessionCondition(Kind, Source);
  };
  FServices->OnFindRltnIdx = [this](const String& TableName) {
    return FCatalog ? FCatalog->FindRltnIdx(TableName) : TQvlRltnIdx{0};
  };
  FServices->OnCalcRltnHdl = [this](TQvlRltnIdx RltnIdx) {
    return FCatalog ? int32_t{FCatalog->CalcRltnHdl(RltnIdx)} : int32_t{0};
  };
  FServices->OnOpenTable = [this](const String& TableName, uint16_t Rights) {
    return FCatalog ? FCatalog->TryOpenTable(TableName, String(), Rights, true, false) : int16_t{0};
  };
  const int32_t station = DrawStationId();
  FServices->SetStationId(station);
  FServices->SetStationName(IntToStr(station));
  SetConnectionId(station);
  FServices->SetLogLevel(0);
  if (IQvlLanguageServices* language = LanguageServices()) {
    FProgram = language->CreateProgram();
    FMachine = language->CreateMachine();
    FCompiler = language->CreateCompiler(nullptr);
    FInterpreter = language->CreateInterpreter();
    FInterpreter->SetCancelSource(FServices.get());
  }
  FCatalog = std::make_unique<TQvlCatalog>(*FServices);
  return 0;
}

int32_t TQvlLocalSession::DrawStationId() const {
  // Fresh entropy on every draw: two processes forked from one parent (or
  // seeded alike) must not draw the same number.
  std::random_device device;
  std::uniform_int_distribution<int32_t> draw(0, 2147483646);
  // Under the list's lock, by the sessions' own ids: another thread may be
  // creating, changing or ending its session meanwhile.
  std::set<int32_t> taken;
  GlobalSessionList().ForEachSession([&](int16_t, TQvlSession& Session) {
    if (&Session != this && dynamic_cast<const TQvlLocalSession*>(&Session) != nullptr)
      taken.insert(Session.ConnectionId());
  });
  int32_t station = 0;
  while (station == 0 || taken.count(station) > 0) station = draw(device);
  return station;
}

void TQvlLocalSession::Uninitialize() {
  if (FServices) CloseDb();
  FInterpreter.reset();
  FCompiler.reset();
  FProgram.reset();
  FMachine.reset();
  FCatalog.reset();
  FServices.reset();
}

// ---------------------------------------------------------------- open and close

void TQvlLocalSession::CheckClosed(TQvlClosedOnly Action) {
  if (!GetIsOpen()) return;
  switch (Action) {
    case TQvlClosedOnly::coCreate:
      throw platform::rtl::Exception(u"Session must not be open to create a new database.");
    case TQvlClosedOnly::coOpen:
      throw platform::rtl::Exception(u"Session must not be open to open a database.");
    case TQvlClosedOnly::coDelete:
      throw platform::rtl::Exception(u"Session must not be open to delete a database.");
  }
}

int16_t TQvlLocalSession::OpenDb() {
  CheckClosed(TQvlClosedOnly::coOpen);
  String location = FCatalog->Location();
  bool single = false;
  if (!location.empty() && os::FileExists(location)) {
    single = TmkCompoundFileIntf::IsCompoundFile(location);
    // Any other file inside a database folder (its control file too) opens the folder.
    if (!single) location = ExtractFileDirCompat(location);
  } else if (!location.empty() && !os::DirectoryExists(location)) {
    if (!os::ExtractFileExt(os::ExtractFileName(os::NormalizePath(location))).empty()) {
      return FServices->SetLastError(kMsgFileNotFound, {location});
    }
    location += kQvlDatabaseExt;
    single = true;
  }
  if (location != FCatalog->Location()) FCatalog->SetLocation(location);

  const uint32_t refusals = TmkCompoundFileImpl::LockRefusalsOfThisThread();
  int16_t result = TakeFileSystems(location, single);
  if (result == 0) {
    if (IQvlLanguageServices* language = LanguageServices()) {
      FDbEnvironment = language->CreateDbEnvironment(language->GetLanguageLibrary(), FCatalog.get());
      FDbContext = language->CreateContext(language->GetLanguageLibrary(), &FCatalog->AccessorSet());
    }
    try {
      FCatalog->Open();
    } catch (const EQvlEngine& e) {
      result = FServices->SetLastError(e);
    }
  }
  // A container that another process held beyond the bounded wait answered
  // none of what the open asked while it waited (a table may have seemed
  // missing): the database is in use, whatever the open made of it.
  if (result != -kMsgFileInUse && TmkCompoundFileImpl::LockRefusalsOfThisThread() != refusals) {
    if (result == 0) {
      try {
        FCatalog->Close();
      } catch (...) {
        // The open fails all the same.
      }
    }
    result = FServices->SetLastError(kMsgFileInUse, FormatArgs{});
  }
  if (result < 0) {
    FDbContext.reset();
    FDbEnvironment.reset();
    CloseServices();
  }
  return result;
}

int16_t TQvlLocalSession::TakeFileSystems(const String& Location, bool Single) {
  TQvlPageManager& pages = GetPageManager();
  const String osBase = Single ? String() : Location;
  TmkFileSystem* osFileSystem = pages.GetFileSystem(osBase);
  if (osFileSystem == nullptr) {
    auto made = std::make_unique<TmkOSFileSystem>();
    made->SetBaseDirectory(osBase);
    pages.AddFileSystem(osBase, std::move(made));
    osFileSystem = pages.GetFileSystem(osBase);
  }
  FServices->SetOSFileSystem(osFileSystem);

  TmkFileSystem* data = pages.GetFileSystem(Location);
  if (Single && data != nullptr) {
    // The container is open in this process already: shared only when
    // neither side wants it alone.
    auto* shared = dynamic_cast<TmkCompoundFileIntf*>(data);
    if (FCatalog->Exclusive() || (shared != nullptr && shared->Exclusive())) {
      pages.ReleaseFileSystem(data);
      CloseServices();
      return FServices->SetLastError(kMsgFileInUse, FormatArgs{});
    }
  }
  if (data == nullptr) {
    auto container = std::make_unique<TmkCompoundFileIntf>();
    container->SetFileName(Location);
    container->SetReadOnly(FCatalog->ReadOnly());
    container->SetExclusive(FCatalog->Exclusive());
    // Repairs after an interrupted writer go to the engine log of whichever
    // session of this handle is alive then (the container may outlive us).
    const int16_t handle = FHandle;
    container->SetOnRepair([handle](const String& FilePath, const String& Msg) {
      try {
        if (TQvlLocalSession* session = GetLocalSessionByHdl(handle); session && session->Services()) {
          session->Services()->LogMessage(1, kCompoundLogSource, FilePath + u": " + Msg);
        }
      } catch (...) {
        // Logging never fails an open.
      }
    });
    try {
      container->Open();
    } catch (...) {
      CloseServices();
      return FServices->SetLastError(kMsgFileNotFound, {Location});
    }
    pages.AddFileSystem(Location, std::move(container));
    data = pages.GetFileSystem(Location);
    if (data == nullptr) {
      CloseServices();
      return FServices->SetLastError(kMsgFileNotFound, {Location});
    }
  }
  // Secure flush needs a container whose own structure survives a power loss.
  if (auto* container = dynamic_cast<TmkCompoundFileIntf*>(data); container != nullptr && FCatalog->DeepFlush())
    container->KeepDurable();
  auto locks = std::make_unique<TmkOSFileSystem>();
  if (Single) {
    FServices->SetDatabaseType(TQvlDatabaseType::dbtSingleFile);
    locks->SetBaseDirectory(ExtractFileDirCompat(Location));
  } else {
    FServices->SetDatabaseType(TQvlDatabaseType::dbtDbDirectory);
    locks->SetBaseDirectory(Location);
  }
  FServices->SetSharedDataFileSystem(data);
  FServices->SetLockFileSystem(std::move(locks));
  if (!Single && HoldControlFile(Location) < 0) {
    CloseServices();
    return FServices->SetLastError(kMsgFileInUse, FormatArgs{});
  }
  return 0;
}

int16_t TQvlLocalSession::HoldControlFile(const String& Location) {
  if (Location.empty()) return 0;
  const String name = ControlFileName(Location);
  if (!os::FileExists(name)) {
    os::TFileHandle file = os::TFileHandle::Open(name, os::TFileAccess::faWrite, os::TShareMode::smShared,
                                                 os::TCreateDisposition::cdCreateNew);
    // A control file that cannot be made is skipped.
    if (file.Valid()) file.Write(kQvlControlFileText, sizeof(kQvlControlFileText) - 1);
  }
  // Every session holds it shared; only a deletion wants it alone.
  FControlFile = os::TFileHandle::Open(name, os::TFileAccess::faRead,
                                       FDeleting ? os::TShareMode::smExclusive : os::TShareMode::smShared,
                                       os::TCreateDisposition::cdOpenExisting);
  if (FControlFile.Valid() || os::GetLastOSError() != os::kErrorSharingViolation) return 0;
  return -kMsgFileInUse;
}

namespace {

// Runs Step; what it raises is kept as Failure unless one is kept already.
template <class TStep>
void RunStep(std::exception_ptr& Failure, const TStep& Step) {
  try {
    Step();
  } catch (...) {
    if (!Failure) Failure = std::current_exception();
  }
}

}  // namespace

// Every step runs whatever an earlier one raised (a damaged container fails
// its flushes), so that the database is closed after the first call; the
// first failure is reported by its result and the last error.
int16_t TQvlLocalSession::CloseDb() {
  std::exception_ptr failure;
  RunStep(failure, [this] { FDbContext.reset(); });
  RunStep(failure, [this] { FDbEnvironment.reset(); });
  RunStep(failure, [this] {
    if (FCatalog) FCatalog->Close();
  });
  RunStep(failure, [this] { CloseServices(); });
  if (!failure || !FServices) return 0;
  return RecordFailure(*FServices, failure);
}

// Gives back every file system whatever one of them raises, then raises
// the first failure.
void TQvlLocalSession::CloseServices() {
  if (!FServices) return;
  TQvlPageManager& pages = GetPageManager();
  std::exception_ptr failure;
  if (TmkFileSystem* data = FServices->DataFileSystem()) {
    FServices->SetSharedDataFileSystem(nullptr);
    RunStep(failure, [&] { pages.ReleaseFileSystem(data); });
  }
  if (TmkFileSystem* locks = FServices->LockFileSystem()) {
    RunStep(failure, [&] { locks->Close(); });
    FServices->SetLockFileSystem(nullptr);
  }
  if (TmkFileSystem* osFileSystem = FServices->OSFileSystem()) {
    FServices->SetOSFileSystem(nullptr);
    RunStep(failure, [&] { pages.ReleaseFileSystem(osFileSystem); });
  }
  FControlFile.Close();
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- create and delete

int16_t TQvlLocalSession::CreateDatabase(TQvlDatabaseType DatabaseType, const String& DatabaseName,
                                         TQvlManagementLevel ManagementLevel, TQvlEncryptionMethod EncryptionMethod,
                                         const String& Key) {
  CheckClosed(TQvlClosedOnly::coCreate);
  // The catalog takes the name as its location: a relative one is refused
  // before anything is made.
  FCatalog->SetLocation(DatabaseName);
  int16_t result = -54;
  if (DatabaseType == TQvlDatabaseType::dbtSingleFile) {
    String name = DatabaseName;
    if (os::ExtractFileExt(os::ExtractFileName(os::NormalizePath(name))).empty()) name += kQvlDatabaseExt;
    const String dir = os::ExtractFileDir(os::NormalizePath(name));
    if (!os::FileExists(name) && !os::DirectoryExists(name) && (dir.empty() || ForceDirectoryTree(dir))) {
      try {
        TmkCompoundFileIntf container;
        container.SetFileName(name);
        container.SetPageSize(kQvlNewDatabasePageSize);
        container.NewFile();
        result = 0;
      } catch (const platform::rtl::Exception&) {
        result = -54;
      }
    }
  } else {
    result = ForceDirectoryTree(DatabaseName) ? 0 : -54;
  }
  if (result != 0 || ManagementLevel != TQvlManagementLevel::tmlManaged) return result;
  // A step that fails is reported, not hidden.
  result = OpenDb();
  if (result != 0) return result;
  result = CreateCatalogTables(EncryptionMethod, Key);
  CloseDb();
  return result;
}

int16_t TQvlLocalSession::CreateCatalogTables(TQvlEncryptionMethod EncryptionMethod, const String& Key) {
  constexpr int16_t kLevel = 6;
  auto wide = [&](TQvlColumnDefs& Defs, const String& Name, int32_t Length, uint32_t Options = 0) {
    const TQvlStringType* type = TQvlDataType::GetStringType(kQvlTypeWideString, false, Length, String(), kLevel);
    auto column = TQvlColumnDef::CreateColumnDef(Name, type, 0);
    column->Options |= Options;
    Defs.Add(std::move(column));
  };
  auto plain = [&](TQvlColumnDefs& Defs, const String& Name, int16_t Type) {
    Defs.Add(TQvlColumnDef::CreateColumnDef(Name, TQvlDataType::GetDataType(Type, false, kLevel), 0));
  };
  TQvlColumnDefs tables;
  wide(tables, u"Name", 44);
  wide(tables, u"FileName", 255);
  wide(tables, u"Key", 40, 16);
  int16_t result = FCatalog->CreateTable(kQvlUserTablesName, String(), EncryptionMethod, Key, 0, 1000, tables,
                                         nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
  if (result != 0) return result;
  TQvlColumnDefs columns;
  wide(columns, u"Table", 44);
  wide(columns, u"Name", 40);
  plain(columns, u"DataType", kQvlTypeInt16);
  plain(columns, u"Param", kQvlTypeLongInt);
  wide(columns, u"SelectOfLink", 128);
  wide(columns, u"RangeOrFormula", 128);
  wide(columns, u"Default", 128);
  return FCatalog->CreateTable(kQvlUserColumnsName, String(), EncryptionMethod, Key, 0, 10000, columns, nullptr,
                               nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
}

namespace {

// True when another handle of any process holds the file at Path open.
bool HeldElsewhere(const String& Path) {
  if (!os::FileExists(Path)) return false;
  const os::TFileHandle probe = os::TFileHandle::Open(Path, os::TFileAccess::faRead, os::TShareMode::smExclusive,
                                                      os::TCreateDisposition::cdOpenExisting);
  return !probe.Valid() && os::GetLastOSError() == os::kErrorSharingViolation;
}

// Sets Flag for the lifetime of the guard.
class TFlagScope {
 public:
  explicit TFlagScope(bool& Flag) : FFlag(Flag) { FFlag = true; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;
  ~TFlagScope() { FFlag = false; }

 private:
  bool& FFlag;
};

}  // namespace

// Whether another session of any process has the database open is settled
// before anything goes: a single-file database is opened exclusively (this
// process's registry, the container's share mode for other processes), a
// directory takes its control file alone (every open holds it shared), and
// every table must open exclusively.
int16_t TQvlLocalSession::DeleteDatabase(const String& DatabasePath, const String& Key) {
  CheckClosed(TQvlClosedOnly::coDelete);
  FCatalog->SetLocation(DatabasePath);
  FCatalog->SetKey(Key);
  FCatalog->SetExclusive(true);
  FCatalog->SetReadOnly(false);
  FCatalog->SetDeepFlush(false);
  int16_t result = 0;
  {
    const TFlagScope deleting(FDeleting);
    result = OpenDb();
  }
  // A container that another process holds fails to open like a missing one.
  if (result == -kMsgFileNotFound && HeldElsewhere(FCatalog->Location()))
    result = FServices->SetLastError(kMsgFileInUse, FormatArgs{});
  if (result != 0) return result;
  result = OpenEveryTable(Key);
  if (result != 0) {
    const int16_t code = FServices->LastErrorCode();
    const String message = FServices->LastErrorMsg();
    // The table's refusal is the answer, whatever closing records.
    CloseDb();
    FServices->SetLastError(EQvlEngine::WithMessage(code, message));
    return result;
  }
  return DeleteOpenDatabase();
}

// Every table of the database, opened alone with the key (which opens the
// tables of their own key too). A table the key does not open, or one that
// another session holds, is one of the database's all the same: rather
// than leave it behind, nothing is deleted. A file that does not open as a
// table for another reason is no table of the database and stays.
int16_t TQvlLocalSession::OpenEveryTable(const String& Key) {
  platform::rtl::TStringList names;
  FCatalog->GetTableNames(names);
  // A catalog table without its partner is what a deletion of a managed
  // database killed half way left: the database's own, to go too.
  if (FCatalog->DbManagementLevel() == TQvlManagementLevel::tmlUnmanaged) {
    for (const char16_t* name : {kQvlUserTablesName, kQvlUserColumnsName}) {
      if (FCatalog->ExistsTable(name)) names.Add(name);
    }
  }
  for (size_t i = 0; i < names.Count(); ++i) {
    const int16_t opened = FCatalog->TryOpenTable(names[i], Key, kQvlRightsAccess, true, false);
    if (opened == -kMsgInvalidCredentials) return opened;
    if (opened < 0 && TableHeldElsewhere(names[i])) return FServices->SetLastError(kMsgFileInUse, FormatArgs{});
  }
  return 0;
}

// Whether a data file of the directory table Name is open elsewhere (a
// holder that does not hold the control file, such as one that could not
// make it). A container is held by its own exclusive open.
bool TQvlLocalSession::TableHeldElsewhere(const String& Name) const {
  TmkFileSystem* fs = FServices->DataFileSystem();
  if (fs == nullptr || FCatalog->IsSingleFile()) return false;
  return HeldElsewhere(fs->ExpandFileName(Name + u".qvlt")) || HeldElsewhere(fs->ExpandFileName(Name + u".dat"));
}

namespace {

// The relations the table in slot Idx needs to keep its promises: the
// dictionaries of its full-text indexes, the parents of its foreign keys,
// the link tables of its Relation columns and, in a managed database, the
// catalog tables (Hard); the tables its Link and Relation columns name
// (the others).
struct TNeeds {
  std::set<TQvlRltnIdx> Hard;
  std::set<TQvlRltnIdx> Others;
};

TNeeds NeedsOf(TQvlCatalog& Catalog, TQvlRltnIdx Idx) {
  TNeeds needs;
  auto* table = dynamic_cast<TQvlBaseTable*>(Catalog.GetRelation(Idx));
  if (table == nullptr) return needs;
  const auto add = [&](std::set<TQvlRltnIdx>& Set, const String& Name) {
    const TQvlRltnIdx found = Name.empty() ? TQvlRltnIdx{0} : Catalog.FindRltnIdx(Name);
    if (found > 0 && found != Idx) Set.insert(found);
  };
  // An index names its dictionary once it is open.
  for (int16_t n = 1; n <= table->GetFullTextIndexCount(); ++n) {
    const TQvlFulltextIndex* index = table->CheckFullTextIndexOpen(n) ? table->GetFullTextIndex(n) : nullptr;
    if (index != nullptr) add(needs.Hard, index->DictionaryName());
  }
  for (int32_t i = 0; i < table->GetIntegrityRuleCount(); ++i) {
    if (const TQvlForeignKeyDef* rule = table->GetIntegrityRule(i)) add(needs.Hard, rule->ParentTableName());
  }
  for (int32_t c = 1; c <= table->ColumnCount(); ++c) {
    const int16_t type = table->GetDataType(c);
    if (type == kQvlTypeRelation) add(needs.Hard, table->CalcRelTableFileName(table->GetFieldName(c)));
    const auto* column = dynamic_cast<const TQvlAdlColumnDef*>(&table->GetColumnDef(c));
    if (column != nullptr && (type == kQvlTypeRelation || type == kQvlTypeLink) && column->LinkedTable != u"@")
      add(needs.Others, column->LinkedTable);
  }
  if (Catalog.DbManagementLevel() == TQvlManagementLevel::tmlManaged && Idx > 2) needs.Hard.insert({1, 2});
  return needs;
}

// The open relations in the order of their deletion: one that no relation
// left needs first (among those, the highest slot), so that every table
// left after a kill in between keeps its promises; where they need each
// other, one that no relation left needs hard.
std::vector<TQvlRltnIdx> DeletionOrder(TQvlCatalog& Catalog) {
  std::vector<TQvlRltnIdx> left;
  for (TQvlRltnIdx i = Catalog.MaxRltnIdx(); i >= 1; --i) {
    if (Catalog.IsValidRltnIdx(i)) left.push_back(i);
  }
  std::map<TQvlRltnIdx, TNeeds> needs;
  for (const TQvlRltnIdx i : left) needs[i] = NeedsOf(Catalog, i);
  const auto neededBy = [&](TQvlRltnIdx Idx, bool HardOnly) {
    return std::any_of(left.begin(), left.end(), [&](TQvlRltnIdx Other) {
      const TNeeds& other = needs[Other];
      return Other != Idx && (other.Hard.contains(Idx) || (!HardOnly && other.Others.contains(Idx)));
    });
  };
  std::vector<TQvlRltnIdx> order;
  while (!left.empty()) {
    auto next = std::find_if(left.begin(), left.end(), [&](TQvlRltnIdx Idx) { return !neededBy(Idx, false); });
    if (next == left.end())
      next = std::find_if(left.begin(), left.end(), [&](TQvlRltnIdx Idx) { return !neededBy(Idx, true); });
    if (next == left.end()) next = left.begin();
    order.push_back(*next);
    left.erase(next);
  }
  return order;
}

// 0 when Path is gone; else the in-use or not-deleted refusal, recorded.
int16_t RemoveDatabaseFile(TQvlServices& Services, const String& Path) {
  if (!os::FileExists(Path) || os::DeleteFile(Path)) return 0;
  if (os::GetLastOSError() == os::kErrorSharingViolation) return Services.SetLastError(kMsgFileInUse, FormatArgs{});
  return Services.SetLastError(kMsgFileNotDeleted, {Path});
}

}  // namespace

int16_t TQvlLocalSession::DeleteOpenDatabase() {
  // Only the files of the database's own tables go, and its own control
  // and side files, never a file the engine did not make: a database
  // folder may be a user's folder (even the home folder) with documents of
  // their own beside the tables, whatever their names.
  std::vector<String> sideFiles;
  for (TQvlRltnIdx i = 1; i <= FCatalog->MaxRltnIdx(); ++i) {
    if (auto* table = dynamic_cast<TQvlBaseTable*>(FCatalog->GetRelation(i))) {
      const std::vector<String> files = table->GetSessionFileNames();
      sideFiles.insert(sideFiles.end(), files.begin(), files.end());
    }
  }
  int16_t result = 0;
  const int32_t passes = FCatalog->RelationCount();
  for (int32_t pass = 0; pass < passes && FCatalog->RelationCount() >= 1; ++pass) {
    for (const TQvlRltnIdx i : DeletionOrder(*FCatalog)) {
      if (FCatalog->IsValidRltnIdx(i)) result = FCatalog->DeleteTable(i, TRelFieldsMode::rfmAll, {}, true);
    }
  }
  if (result != 0) return result;
  const bool single = FCatalog->IsSingleFile();
  const String location = FCatalog->Location();
  // Closing gives the control file back, so that it can be deleted.
  result = CloseDb();
  if (result != 0) return result;
  const String own = single ? location : ControlFileName(location);
  if (single) {
    sideFiles.push_back(TmkCompoundFileIntf::CompressTempFileName(location));
    sideFiles.push_back(TmkCompoundFileIntf::CompressBackupFileName(location));
  }
  for (const String& path : sideFiles) {
    if (os::FileExists(path)) os::DeleteFile(path);
  }
  // The container or control file is the database itself: one that stays
  // (a session opened it meanwhile) is no deletion.
  return RemoveDatabaseFile(*FServices, own);
}

// ---------------------------------------------------------------- language

void TQvlLocalSession::CompileProgram(const TQplUnitList& UnitList, const String& SearchPath, const String&) {
  if (!FCompiler || !FProgram) throw platform::rtl::Exception(u"No procedural language is installed.");
  FProgram->Clear();
  if (FDbEnvironment) FDbEnvironment->SetAvailableRltnIdxs(FCatalog->LegalFiles());
  FCompiler->Compile(UnitList, SearchPath, FDbEnvironment.get(), *FProgram);
}

bool TQvlLocalSession::UserBreak() { return CtrlU.load(); }

std::unique_ptr<TQvlCalculation> TQvlLocalSession::CreateSessionCalculation(TQvlExpressionSyntax Kind,
                                                                           const String& Source) {
  IQvlLanguageServices* language = LanguageServices();
  if (language == nullptr) return nullptr;
  return language->CreateCalculation(Kind, Source, FInterpreter.get(), FCompiler.get(), FDbContext.get(),
                                     FDbEnvironment.get());
}

std::unique_ptr<TQvlCondition> TQvlLocalSession::CreateSessionCondition(TQvlExpressionSyntax Kind,
                                                                       const String& Source) {
  IQvlLanguageServices* language = LanguageServices();
  if (language == nullptr) return nullptr;
  return language->CreateCondition(Kind, Source, FInterpreter.get(), FCompiler.get(), FDbContext.get(),
                                   FDbEnvironment.get());
}

TQvlLocalSession* GetLocalSessionByHdl(int16_t SessHdl) {
  TQvlSession* session = GetSessionByHdl(SessHdl);
  if (session == nullptr) return nullptr;
  auto* local = dynamic_cast<TQvlLocalSession*>(session);
  if (local == nullptr) throw platform::rtl::EInvalidCast(u"Invalid class typecast");
  return local;
}

}  // namespace engine
