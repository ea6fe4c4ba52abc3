// Maintenance of an open database: a backup of every table's files into a
// new directory or single database file under read locks, compaction of a
// single database file, and table checks into a "CheckResults" table.
#include <algorithm>
#include <memory>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkUtils.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/Path.h"
#include "platform/rtl/Exception.h"

namespace engine {

namespace os = platform::os;
using platform::rtl::FormatArgs;

namespace {

constexpr int16_t kCompressFailed = -100;
// Bytes moved per read and write of a backup copy.
constexpr int32_t kCopyBufferSize = 1048576;
// A source file is opened for reading, shared with every other opener.
constexpr int32_t kSourceOpenMode = fmOpenRead | fmShareDenyNone;

constexpr char16_t kCheckResultsName[] = u"CheckResults";
constexpr int16_t kCheckResultsLevel = 6;
constexpr uint32_t kNullable = kQvlColNullable;

// The target of a backup: a file system that is closed (and a container
// file released) however the backup ends.
class TBackupTarget {
 public:
  TBackupTarget() = default;
  TBackupTarget(const TBackupTarget&) = delete;
  TBackupTarget& operator=(const TBackupTarget&) = delete;
  ~TBackupTarget() {
    try {
      if (FFileSystem) FFileSystem->Close();
    } catch (...) {
      // Closing a target that failed to open must not hide the first error.
    }
  }

  // A new directory BackupPath with its missing parents.
  void MakeDirectory(const String& BackupPath) {
    if (os::DirectoryExists(BackupPath) || os::FileExists(BackupPath)) {
      throw EQvlEngine(kMsgFileExists, FormatArgs{BackupPath});
    }
    if (!ForceDirectoryTree(BackupPath)) throw EQvlEngine(kMsgFileWriteError, FormatArgs{BackupPath});
    auto fileSystem = std::make_unique<TmkOSFileSystem>();
    fileSystem->SetBaseDirectory(os::IncludeTrailingPathDelimiter(os::NormalizePath(BackupPath)));
    FFileSystem = std::move(fileSystem);
    FFileSystem->Open();
  }

  // A new single database file BackupPath (".qvld" added without an
  // extension); its folder is made with its missing parents.
  void MakeSingleFile(const String& BackupPath) {
    String path = os::NormalizePath(BackupPath);
    if (os::ExtractFileExt(os::ExtractFileName(path)).empty()) path += kQvlDatabaseExt;
    if (os::FileExists(path) || os::DirectoryExists(path)) {
      throw EQvlEngine(kMsgFileExists, FormatArgs{path});
    }
    const String dir = os::ExtractFileDir(path);
    if (!dir.empty() && !ForceDirectoryTree(dir)) throw EQvlEngine(kMsgFileWriteError, FormatArgs{path});
    auto container = std::make_unique<TmkCompoundFileIntf>();
    container->SetFileName(path);
    container->SetPageSize(kQvlNewDatabasePageSize);
    container->SetSharedAccess(false);
    container->NewFile();
    FFileSystem = std::move(container);
    FFileSystem->Open();
  }

  TmkFileSystem& FileSystem() const { return *FFileSystem; }

 private:
  std::unique_ptr<TmkFileSystem> FFileSystem;
};

// Copies SourceName of Source into a new file of the same name (without
// its folder) in Target. A copy that fails takes its unfinished target file
// with it, so that only whole copies stay.
void CopyTableFile(TmkFileSystem& Source, const String& SourceName, TmkFileSystem& Target) {
  const String targetName = os::ExtractFileName(os::NormalizePath(SourceName));
  const int32_t targetHandle = Target.CreateFile(targetName);
  if (!TmkFileSystem::IsValidHandle(targetHandle)) throw EQvlEngine(kMsgFileWriteError, FormatArgs{SourceName});
  auto target = TmkFileSystemStream::CreateFromHandle(targetHandle, Target);
  try {
    const int32_t sourceHandle = Source.OpenFile(SourceName, kSourceOpenMode);
    if (!TmkFileSystem::IsValidHandle(sourceHandle)) throw EQvlEngine(kMsgFileReadError, FormatArgs{SourceName});
    const auto source = TmkFileSystemStream::CreateFromHandle(sourceHandle, Source);
    const int64_t size = Source.GetFileSize(sourceHandle);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::clamp<int64_t>(size, 0, kCopyBufferSize)));
    for (int64_t done = 0; done < size;) {
      const auto chunk = static_cast<int32_t>(std::min<int64_t>(size - done, kCopyBufferSize));
      source->ReadBuffer(buffer.data(), chunk);
      target->WriteBuffer(buffer.data(), chunk);
      done += chunk;
    }
  } catch (...) {
    target.reset();
    Target.DeleteFile(targetName);
    throw;
  }
}

void AddTextColumn(TQvlColumnDefs& Defs, const String& Name, int32_t Length, bool Nullable) {
  Defs.Add(TQvlColumnDef::CreateColumnDef(
      Name, TQvlDataType::GetStringType(kQvlTypeString, Nullable, Length, String(), kCheckResultsLevel),
      Nullable ? kNullable : 0));
}

// The columns of "CheckResults"; a relation's check fills the first five.
void BuildCheckResultColumns(TQvlColumnDefs& Defs) {
  AddTextColumn(Defs, u"TableName", 40, true);
  Defs.Add(std::make_unique<TQvlEnumColumnDef>(u"ObjectType", u"Meta,Table,Index,Blob", 0, kCheckResultsLevel));
  AddTextColumn(Defs, u"ObjectName", 40, true);
  Defs.Add(TQvlColumnDef::CreateColumnDef(
      u"Severity", TQvlDataType::GetDataType(kQvlTypeByte, false, kCheckResultsLevel), 0));
  AddTextColumn(Defs, u"Description", 255, false);
}

}  // namespace

void TQvlCatalog::BackupDatabase(TQvlDatabaseType DatabaseType, const String& BackupFilePath) {
  if (FManagementLevel == TQvlManagementLevel::tmlUnmanaged) OpenAllTables();
  const TQvlRltnIdxVector locked = FAccessorSet->RltnIdxVector();
  if (AcquireReadLocks(locked) < 0) throw EQvlEngine(kInternalEngineError, FormatArgs{});
  const TQvlRltnIdxSet lockedSet = FAccessorSet->RltnIdxSet();
  // Given back however the backup ends, after the target is closed.
  struct TReleaseLocks {
    TQvlCatalog& Catalog;
    const TQvlRltnIdxVector& Locked;
    ~TReleaseLocks() { Catalog.ReleaseReadLocks(Locked); }
  } release{*this, locked};

  TBackupTarget target;
  if (DatabaseType == TQvlDatabaseType::dbtSingleFile) {
    target.MakeSingleFile(BackupFilePath);
  } else {
    target.MakeDirectory(BackupFilePath);
  }
  TmkFileSystem* source = FServices->DataFileSystem();
  if (source == nullptr) throw EQvlEngine(kMsgFileReadError, FormatArgs{FLocation});
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    auto* table = dynamic_cast<TQvlBaseTable*>(SlotOf(i));
    if (table == nullptr || !table->GetActive() || table->Temporary) continue;
    // A table outside the default accessors is read-locked for its copy.
    const bool ownLock = !lockedSet.test(static_cast<size_t>(i));
    if (ownLock && table->BeginRead(true) < 0) throw EQvlEngine(kInternalEngineError, FormatArgs{});
    struct TEndRead {
      TQvlBaseTable* Table;
      ~TEndRead() {
        if (Table != nullptr) Table->EndRead();
      }
    } endRead{ownLock ? table : nullptr};
    // What this session wrote may still wait in the page cache.
    if (table->Flush(false) < 0) throw EQvlEngine(kMsgFileWriteError, FormatArgs{table->FileName()});
    for (const String& name : table->GetFileNames()) CopyTableFile(*source, name, target.FileSystem());
  }
}

int16_t TQvlCatalog::CompressDatabase() {
  auto* container = dynamic_cast<TmkCompoundFileIntf*>(FServices->DataFileSystem());
  if (container == nullptr) return 0;
  // The container is written anew, the undo logs inside it too.
  if (const int16_t rc = RefuseInTransaction(*FServices, u"compressing the database"); rc < 0) return rc;
  CloseUnneededTables(false, true);
  try {
    container->Compress();
  } catch (const EQvlEngine& e) {
    FServices->SetLastError(e);
    return kCompressFailed;
  } catch (const EmkCompoundFileError&) {
    FServices->SetLastError(kMsgFileWriteError, FormatArgs{container->FileName()});
    return kCompressFailed;
  } catch (const platform::rtl::EInOutError&) {
    FServices->SetLastError(kMsgFileWriteError, FormatArgs{container->FileName()});
    return kCompressFailed;
  }
  return 0;
}

int16_t TQvlCatalog::CheckTable(TQvlRltnIdx RltnIdx, const TQvlProgressFunc& ProgFun) {
  if (RltnIdx != 0 && SlotOf(RltnIdx) == nullptr) return 0;
  TQvlColumnDefs columns;
  BuildCheckResultColumns(columns);
  const int16_t results = CreateAndOpenTempTable(kCheckResultsName, columns);
  if (results < 0) return results;
  TQvlRelation* report = SlotOf(results);
  if (RltnIdx != 0) {
    SlotOf(RltnIdx)->Check(report, ProgFun);
    return results;
  }
  int16_t result = results;
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    // The result table does not check itself while it is being written.
    TQvlRelation* relation = SlotOf(i);
    if (relation == nullptr || i == results) continue;
    const int16_t checked = relation->Check(report, ProgFun);
    if (checked < 0) result = checked;
  }
  return result;
}

}  // namespace engine
