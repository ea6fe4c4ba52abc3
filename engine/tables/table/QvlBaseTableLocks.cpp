// The base table's locks: nested per-session counters over the one lock the
// session holds in the lock file, taken when a counter rises above what is
// held and given back lazily (10 ms after the last use, by the unlock
// thread), record edit locks, the refresh after other sessions' changes,
// flushing, and the recovery of a dead session's transaction.

#include <cmath>

#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/files/QvlCommitRecord.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/storage/fs/mkMemoryFileSystem.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "engine/tables/table/QvlTableLockGuard.h"
#include "platform/os/Path.h"
#include "platform/os/Thread.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/ScopeExit.h"

namespace engine {

namespace os = platform::os;
using platform::rtl::FormatArgs;
using platform::rtl::TScopeExit;
using L = TQvlTableLockType;

namespace {

int Rank(L Lock) { return static_cast<int>(Lock); }

// Whether this end of a lock is one of the rare early releases (odds 1 in
// kQvlEarlyReleaseOdds). Instead of a draw at every end, the thread draws how
// many ends pass until the next early one (geometrically distributed), which
// gives every end the same independent odds at a fraction of the cost.
bool EarlyReleaseDrawn() {
  thread_local int64_t endsToGo = -1;
  if (endsToGo < 0) {
    const double keep = std::log1p(-1.0 / kQvlEarlyReleaseOdds);
    const double draw = std::floor(std::log1p(-platform::rtl::RandomFloat()) / keep);
    endsToGo = draw < 1e12 ? static_cast<int64_t>(draw) : int64_t{1000000000000};
  }
  return endsToGo-- == 0;
}

// Rollback of the undo log through the table's own record operations.
class TRollbackAdapter : public IQvlRollbackTable {
 public:
  explicit TRollbackAdapter(TQvlBaseTable& Table) : FTable(Table) {}
  int32_t GetRecordCount() override { return FTable.GetRecordCount(); }
  bool KeepsRecordNumbers() override { return FTable.DataFile() && FTable.DataFile()->GetCanDelete(); }
  int32_t RecordNumberOf(const uint8_t* RecBuffer) override {
    int32_t id = 0;
    FTable.GetRecordId(RecBuffer, id);
    return id;
  }
  int16_t ReadRecord(int32_t RecNo, uint8_t* RecBuffer) override { return FTable.ReadRecord(RecNo, RecBuffer); }
  int32_t AppendRecord(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs) override {
    return FTable.AppendRecord(RecBuffer, Blobs);
  }
  int16_t ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer, const TQvlBlobDataList& Blobs,
                        int32_t RecNo) override {
    return FTable.ReplaceRecord(RecBuffer, OrigRecBuffer, Blobs, RecNo);
  }
  int16_t DeleteRecord(const uint8_t* RecBuffer, int32_t RecNo) override {
    return FTable.DeleteRecord(RecBuffer, RecNo);
  }
  void CopyBlobBlockIndexes(const uint8_t* Source, uint8_t* Dest) override {
    ForBlobColumns([&](int16_t FieldNo) {
      int32_t block = 0;
      FTable.GetBlockIdx(Source, FieldNo, block);
      FTable.SetBlockIdx(Dest, FieldNo, block);
    });
  }
  void ClearBlobBlockIndexes(uint8_t* RecBuffer) override {
    ForBlobColumns([&](int16_t FieldNo) { FTable.SetBlockIdx(RecBuffer, FieldNo, 0); });
  }
  int16_t FlushUndo(TQvlTableActionKind Kind) override {
    return FTable.FlushUndoStep(Kind == TQvlTableActionKind::takInsert);
  }
  int16_t ReadBlobs(const uint8_t* RecBuffer, TQvlBlobDataList& Blobs) override {
    return FTable.ReadBlobContents(RecBuffer, Blobs);
  }
  int16_t WriteRecordImage(int32_t RecNo, const uint8_t* RecBuffer) override {
    return FTable.RestoreRecordImage(RecNo, RecBuffer);
  }
  int16_t FinishUndo() override { return FTable.FinishUndo(); }

 private:
  template <class F>
  void ForBlobColumns(F&& Fn) {
    for (int32_t i = 1; i <= FTable.ColumnCount(); ++i) {
      const int16_t type = FTable.GetDataType(i);
      if (type == kQvlTypeMemo || type == kQvlTypeBlob || type == kQvlTypeWideMemo) Fn(static_cast<int16_t>(i));
    }
  }
  TQvlBaseTable& FTable;
};

}  // namespace

// ---------------------------------------------------------------- the table's critical section

void TQvlBaseTable::EnterLocking() {
  FLockingMutex.Enter();
  ++FLockingMutexCounter;
}

void TQvlBaseTable::LeaveLocking() {
  --FLockingMutexCounter;
  FLockingMutex.Leave();
}

bool TQvlBaseTable::TryEnterLocking() {
  if (!FLockingMutex.TryEnter()) return false;
  ++FLockingMutexCounter;
  return true;
}


bool TQvlBaseTable::UsesLockFile() const {
  return (FRights & (kQvlRightExclusiveDb | kQvlRightSharedReadOnlyDb)) == 0;
}

bool TQvlBaseTable::KeepsPagesInCache() const {
  return Temporary && !FLockFile && dynamic_cast<const TmkMemoryFileSystem*>(GetFileSystem()) != nullptr;
}

TQvlTableLockType TQvlBaseTable::NeededLock() const {
  if (FWriteLocks > 0) return L::tltWrite;
  if (FUpgradeLocks > 0) return L::tltUpgrade;
  if (FReadLocks > 0) return L::tltRead;
  return L::tltNone;
}

// Brings the lock-file lock down to what the counters need; never raises it.
void TQvlBaseTable::ReleaseToNeed() {
  const L needed = NeededLock();
  const L held = FUnlockAction.load();
  if (Rank(needed) >= Rank(held)) return;
  if (held == L::tltWrite) Flush(false);
  // The lock reads as given back before it goes: a row read that skips its
  // own lock while the table keeps one must not see it kept once another
  // session could take it.
  FUnlockAction.store(needed);
  try {
    if (FLockFile) FLockFile->UnlockTable(held, needed);
  } catch (...) {
    FUnlockAction.store(held);
    throw;
  }
}

bool TQvlBaseTable::SharedWithOthers() {
  if (!FLockFile) return false;
  // The unlock thread reads the header anew when it gives a lock back.
  TLockingScope locking(*this);
  return FLockFile->SessionCount() > 1;
}

bool TQvlBaseTable::IsTableChanged() {
  if (!FLockFile) return false;
  return FLockFile->TableChangeCount() > FLockFile->SessionChangeCount() ||
         GetLastIndexNo() - GetFirstIndexNo() + 1 < FLockFile->TableIndexCount();
}

void TQvlBaseTable::RefreshIfChanged(bool Changed) {
  if (Changed && FLockFile) {
    UpdateTable(FLockFile->TableChangeCount(), FLockFile->TableRecordCount(), FLockFile->TableIndexCount());
  }
}

void TQvlBaseTable::ArmUnlock() {
  FUnlockTime.store(os::GetTickCount());
  FUnlockActive.store(true);
}

// ---------------------------------------------------------------- begin


int16_t TQvlBaseTable::BeginRead(bool Wait) {
  TLockingScope locking(*this);
  bool changed = false;
  if (FReadLocks == 0 && FUpgradeLocks == 0 && FWriteLocks == 0 && FUnlockAction.load() == L::tltNone) {
    if (FLockFile) {
      try {
        if (!FLockFile->LockTable(L::tltNone, L::tltRead, !Wait)) return FServices->SetLastError(kMsgTableLocked, {StdName()});
      } catch (const EQvlEngine& e) {
        return FServices->SetLastError(e);
      }
      changed = IsTableChanged();
    }
    FUnlockAction.store(L::tltRead);
    if (changed) return CountedAfterRecovery(FReadLocks);
  }
  return Counted(FReadLocks, changed);
}

int16_t TQvlBaseTable::CountedAfterRecovery(int32_t& Counter) {
  // The recovery works on the files as the others left them. Until it
  // succeeds, every lock finds the table changed and tries again.
  const int64_t seen = FLockFile->SessionChangeCount();
  const L held = FUnlockAction.load();
  int16_t rc = 0;
  try {
    RefreshCounted(Counter);
    rc = RecoverLeftLog();
  } catch (const EQvlEngine& e) {
    rc = FServices->SetLastError(e);
  }
  if (rc < 0) {
    FLockFile->SetSessionChangeCount(seen);
    ReleaseToNeed();
    return rc;
  }
  const bool raised = FUnlockAction.load() != held;
  const int16_t result = Counted(Counter, false);
  // A recovery leaves the write lock: the lock goes back to what is needed.
  if (raised) ReleaseToNeed();
  return result;
}

void TQvlBaseTable::RefreshCounted(int32_t& Counter) {
  // The refresh reads under a lock of its own, whose end must not give
  // back the lock just taken: the count stands for that one meanwhile.
  ++Counter;
  const TScopeExit uncount([&Counter] { --Counter; });
  RefreshIfChanged(true);
}

int16_t TQvlBaseTable::Counted(int32_t& Counter, bool Changed) {
  ++Counter;
  if (!Changed) return 0;
  try {
    RefreshIfChanged(true);
    return 0;
  } catch (const EQvlEngine& e) {
    --Counter;
    ReleaseToNeed();
    return FServices->SetLastError(e);
  }
}

int16_t TQvlBaseTable::BeginUpgrade(bool Wait) {
  // A reader that waited for the upgrade while keeping its read lock would
  // deadlock with another reader doing the same.
  if (FReadLocks > 0 && FUpgradeLocks <= 0 && FWriteLocks <= 0) return FServices->SetLastError(kMsgTableLocked, {StdName()});
  TLockingScope locking(*this);
  bool changed = false;
  const L held = FUnlockAction.load();
  if (FUpgradeLocks == 0 && FWriteLocks == 0 && (held == L::tltNone || held == L::tltRead)) {
    if (FLockFile) {
      try {
        bool granted = false;
        if (Wait && held == L::tltRead) {
          granted = FLockFile->LockTable(L::tltRead, L::tltUpgrade, true);
          if (!granted) ReleaseToNeed();
        }
        if (!granted) {
          if (!Wait) return FServices->SetLastError(kMsgTableLocked, {StdName()});
          if (!FLockFile->LockTable(FUnlockAction.load(), L::tltUpgrade, false)) {
            return FServices->SetLastError(kMsgTableLocked, {StdName()});
          }
          changed = IsTableChanged();
        }
      } catch (const EQvlEngine& e) {
        return FServices->SetLastError(e);
      }
    }
    FUnlockAction.store(L::tltUpgrade);
  }
  return changed ? CountedAfterRecovery(FUpgradeLocks) : Counted(FUpgradeLocks, false);
}

int16_t TQvlBaseTable::BeginWrite(bool Wait) {
  // The unlock thread's flush may set the write error.
  TLockingScope locking(*this);
  if (FWriteError > 0) {
    const int16_t code = FWriteError;
    FWriteError = 0;
    return FServices->SetLastError(code, {FFileName});
  }
  if (FReadLocks > 0 && FUpgradeLocks <= 0 && FWriteLocks <= 0) return FServices->SetLastError(kMsgTableLocked, {StdName()});
  bool changed = false;
  if (FWriteLocks == 0) {
    if (Rank(FUnlockAction.load()) < Rank(L::tltWrite)) {
      if (FLockFile) {
        try {
          bool granted = false;
          if (FUnlockAction.load() == L::tltRead) {
            granted = FLockFile->LockTable(L::tltRead, L::tltWrite, true);
            if (!granted) ReleaseToNeed();
          }
          if (!granted) {
            if (!FLockFile->LockTable(FUnlockAction.load(), L::tltWrite, !Wait)) {
              return FServices->SetLastError(kMsgTableLocked, {StdName()});
            }
            changed = IsTableChanged();
          }
        } catch (const EQvlEngine& e) {
          return FServices->SetLastError(e);
        }
        FUnlockAction.store(L::tltWrite);
        // What the others wrote is taken in before anything is written: the
        // pages cached before are theirs no longer, and the writes below
        // (an undo log's start writes the files first) would put them back.
        const bool foreign = changed;
        if (changed) {
          try {
            RefreshCounted(FWriteLocks);
          } catch (const EQvlEngine& e) {
            ReleaseToNeed();
            return FServices->SetLastError(e);
          }
          changed = false;
        }
        // A dead session's log is found now, before anything is written over
        // it: a container's log has no owner lock, so always there; elsewhere
        // when others changed the table (the session that found it dead may
        // have died recovering it).
        TmkFileSystem* fs = GetFileSystem();
        if (foreign || (fs != nullptr && !fs->SupportsExclusiveFiles())) {
          if (const int16_t rc = RecoverLeftLog(); rc < 0) {
            ReleaseToNeed();
            return rc == -kMsgUnknownError ? rc : FServices->SetLastError(static_cast<int16_t>(-rc), {StdName()});
          }
        }
      }
      FUnlockAction.store(L::tltWrite);
    }
    // Only a granted write lock starts the transaction's undo log: the log's
    // file belongs to the one session that writes.
    if (const int16_t rc = StartUndoLog(); rc < 0) {
      ReleaseToNeed();
      return rc;
    }
  }
  return Counted(FWriteLocks, changed);
}

int16_t TQvlBaseTable::BeginExclusive() {
  TLockingScope locking(*this);
  bool changed = false;
  if (FExclusiveLocks == 0) {
    if (FLockFile) {
      try {
        if (!FLockFile->LockExclusive()) return FServices->SetLastError(kMsgTableInUse, {StdName()});
      } catch (const EQvlEngine& e) {
        return FServices->SetLastError(e);
      }
      changed = IsTableChanged();
    }
    DisarmUnlock();
    ReleaseToNeed();
  }
  const int16_t result = Counted(FExclusiveLocks, changed);
  if (result < 0 && FExclusiveLocks == 0 && FLockFile) {
    FLockFile->UnlockExclusive();
    ArmUnlock();
  }
  return result;
}

int16_t TQvlBaseTable::StartUndoLog() {
  if (FServices->GetIsolationLevel() == TQvlIsolationLevel::tilNone) return 0;
  return OpenUndoLog();
}

int16_t TQvlBaseTable::OpenUndoLog() {
  if (Temporary || FRedoLog) return 0;
  if (const int16_t rc = MakeUndoLog(FRedoLog, false); rc < 0 || !FRedoLog) return rc;
  // Other sessions hear of the change's moves only when it commits.
  if (FLockFile) FLockFile->BeginTransactionMoves();
  return 0;
}

int16_t TQvlBaseTable::MakeUndoLog(std::unique_ptr<TQvlRedoLog>& Log, bool WritingBack) {
  TmkFileSystem* fs = GetFileSystem();
  if (fs == nullptr) return 0;
  const String logName = TQvlRedoLog::RedoLogFileName(CalcUndoLogBaseName(), FLevel, IsRelFile);
  // A log left by another transaction is rolled back first and never
  // emptied: while it stays, this transaction cannot write.
  // A refused look-up must not let a new log be created over a dead one.
  if (FileMayExist(*fs, logName) || !FormerUndoLogBaseNames().empty()) {
    // A write-back never undoes another's log under the pages it still
    // has to write (the next write lock does): they wait for the next one.
    if (WritingBack) return FServices->SetLastError(kMsgTableLocked, {StdName()});
    // A log that stays because its rollback failed says why; a log refused
    // as damaged or doubtful has said so already.
    if (const int16_t rc = RecoverDeadSession(); rc < 0)
      return rc == -kMsgUnknownError ? rc : FServices->SetLastError(static_cast<int16_t>(-rc), {logName});
    if (FileMayExist(*fs, logName) || !FormerUndoLogBaseNames().empty())
      return FServices->SetLastError(kMsgTableLocked, {StdName()});
  }
  // A commit record left beside the name by a dead session never speaks
  // for the new log.
  // While it may stay, another table's new log could be taken for one of it.
  if (!TQvlCommitRecord::Settle(*fs, logName)) return FServices->SetLastError(kMsgFileWriteError, {logName});
  // The files hold the table as the transaction finds it: what the log's
  // page images give back.
  if (!WritingBack) {
    if (const int16_t rc = WritePages(); rc < 0) return rc;
  }
  auto log = std::make_unique<TQvlRedoLog>(*fs, CalcUndoLogBaseName(), FLevel, IsRelFile, GetRecordSize());
  log->SetDurable(DeepFlush());
  log->SetTie(UndoLogTie());
  // The records and contents a transaction logs are the table's: they go
  // into the log as encrypted as into its files. A write-back logs none.
  if (const TQvlEncryption* own = GetEncryption(); !WritingBack && own != nullptr && own->ChangesData())
    log->SetEncryption(FCryptor->CreateEncryption());
  const int16_t rc = log->NewFile(true);
  // A write lock without a working log could not be rolled back. What the
  // failed start left is this session's, never a dead one's to undo over
  // the pages it still has to write.
  if (rc < 0) {
    log.reset();
    fs->DeleteFile(logName);
    return FServices->SetLastError(kMsgFileWriteError, {logName});
  }
  Log = std::move(log);
  GuardFilesWith(*Log);
  return 0;
}

// Pages to write that no other open's undo log guards already (a second
// open of the table in a transaction's process writes under that log).
bool TQvlBaseTable::NeedsWriteBackLog() {
  const std::vector<TQvlClientStorage*> storages = OpenStorages();
  if (std::any_of(storages.begin(), storages.end(), [](const TQvlClientStorage* Storage) { return Storage->IsGuarded(); }))
    return false;
  return std::any_of(storages.begin(), storages.end(),
                     [](const TQvlClientStorage* Storage) { return Storage->HasUnwrittenChanges(); });
}

int16_t TQvlBaseTable::BeginLoggedChange() {
  if (const int16_t rc = BeginWrite(true); rc < 0) return rc;
  // Inside a transaction BeginWrite has joined its log.
  if (FRedoLog || Temporary || KeepsPagesInCache() ||
      FServices->GetIsolationLevel() != TQvlIsolationLevel::tilNone) {
    return 0;
  }
  int16_t rc = 0;
  {
    TLockingScope locking(*this);
    rc = OpenUndoLog();
  }
  if (rc < 0) {
    EndWrite();
    return rc;
  }
  return FRedoLog ? int16_t{1} : int16_t{0};
}

int16_t TQvlBaseTable::EndLoggedChange(bool Logged, bool Keep) {
  if (!Logged || !FRedoLog) {
    // Without a log of its own the change is written lazily, as any other;
    // a transaction's log decides at the transaction's end.
    const int16_t result = Keep && !FRedoLog ? Flush(false) : int16_t{0};
    EndWrite();
    return result;
  }
  // Committed once the log is erased (or emptied: it then undoes nothing);
  // a failure before keeps the log, and the change is undone.
  const int16_t failure = Keep ? CommitModifications() : int16_t{0};
  if (Keep && failure >= 0) {
    EndWrite();
    return 0;
  }
  int16_t undone = 0;
  {
    TLockingScope locking(*this);
    undone = RestoreFromJournal();
    if (FLockFile) FLockFile->DropTransactionMoves();
  }
  if (undone < 0) return undone;
  EndWrite();
  return failure;
}

std::vector<TQvlClientStorage*> TQvlBaseTable::OpenStorages() {
  std::vector<TQvlClientStorage*> storages;
  if (FDataFile && FDataFile->Storage()) storages.push_back(FDataFile->Storage());
  if (FBlob && FBlob->IsOpen()) storages.push_back(&FBlob->Storage());
  if (FMemo && FMemo->IsOpen()) storages.push_back(&FMemo->Storage());
  for (const auto& file : FIndexFiles) {
    if (file && file->IsOpen()) storages.push_back(&file->Storage());
  }
  for (const auto& fullText : FFullTextIndexes) {
    if (fullText && fullText->IsOpen()) storages.push_back(&fullText->Storage());
  }
  return storages;
}

void TQvlBaseTable::GuardFilesWithUndoLog() {
  if (FRedoLog) GuardFilesWith(*FRedoLog);
}

void TQvlBaseTable::GuardFilesWith(TQvlRedoLog& Log) {
  using K = TQvlLogFileKind;
  if (FDataFile && FDataFile->Storage()) Log.Guard(*FDataFile->Storage(), {K::lfkData, String()});
  if (FBlob && FBlob->IsOpen()) Log.Guard(FBlob->Storage(), {K::lfkBlob, String()});
  if (FMemo && FMemo->IsOpen()) Log.Guard(FMemo->Storage(), {K::lfkMemo, String()});
  for (const auto& file : FIndexFiles) {
    if (file && file->IsOpen()) Log.Guard(file->Storage(), {K::lfkIndex, file->Name()});
  }
  for (const auto& fullText : FFullTextIndexes) {
    if (fullText && fullText->IsOpen()) Log.Guard(fullText->Storage(), {K::lfkFullText, fullText->Name()});
  }
}

// ---------------------------------------------------------------- the files an undo log names

namespace {

// A name without a path: no folder delimiter, nothing unprintable.
bool IsPlainFileName(const String& Name) {
  if (Name.empty() || Name == u"." || Name == u"..") return false;
  return std::none_of(Name.begin(), Name.end(),
                      [](char16_t c) { return c < u' ' || c == u'/' || c == u'\\' || c == u':' || c == 0x7F; });
}

// The files of a table as its undo log names them.
class TLogFilesOfTable : public IQvlLogFiles {
 public:
  explicit TLogFilesOfTable(TQvlBaseTable& Table) : FTable(Table) {}
  String FileNameOf(const TQvlLogFile& File) override { return FTable.UndoLogFileName(File); }
  TQvlClientStorage* StorageOf(const TQvlLogFile& File) override { return FTable.UndoLogStorage(File); }
  bool FileOfName(const String& FileName, TQvlLogFile& File) override {
    return FTable.UndoLogFileOf(FileName, File);
  }

 private:
  TQvlBaseTable& FTable;
};

}  // namespace

TQvlIndexFile* TQvlBaseTable::IndexFileNamed(const String& Name) const {
  for (const auto& file : FIndexFiles) {
    if (file && CompareTextBuiltIn(file->Name(), Name) == 0) return file.get();
  }
  return nullptr;
}

TQvlFulltextIndex* TQvlBaseTable::FullTextIndexNamed(const String& Name) const {
  for (const auto& fullText : FFullTextIndexes) {
    if (fullText && CompareTextBuiltIn(fullText->Name(), Name) == 0) return fullText.get();
  }
  return nullptr;
}

// An index the table knows has its file; one it does not know (yet: a
// system index opens after the recovery that may need it; or any more) is
// the table's by its name "<table>!<index>" from level 4 on, and below only
// when the data file lists it.
String TQvlBaseTable::UndoLogFileName(const TQvlLogFile& File) {
  const bool indexed = File.Kind == TQvlLogFileKind::lfkIndex || File.Kind == TQvlLogFileKind::lfkFullText;
  if (indexed != !File.Index.empty() || (indexed && !IsPlainFileName(File.Index))) return String();
  switch (File.Kind) {
    case TQvlLogFileKind::lfkData:
      return FDataFile ? FFileName : String();
    case TQvlLogFileKind::lfkMemo:
      return FMemo ? MemoFileName() : String();
    case TQvlLogFileKind::lfkBlob:
      return FBlob ? BlobFileName() : String();
    case TQvlLogFileKind::lfkIndex: {
      if (const TQvlIndexFile* file = IndexFileNamed(File.Index)) return file->FileName();
      if (FLevel >= 4) return CalcIndexFileName(File.Index);
      const bool listed = FDataFile && std::any_of(FDataFile->IndexNames().begin(), FDataFile->IndexNames().end(),
                                                   [&File](const String& Name) {
                                                     return CompareTextBuiltIn(os::ChangeFileExt(Name, u""), File.Index) == 0;
                                                   });
      return listed ? CalcIndexFileName(File.Index) : String();
    }
    case TQvlLogFileKind::lfkFullText: {
      if (const TQvlFulltextIndex* fullText = FullTextIndexNamed(File.Index)) return fullText->FileName();
      return CalcFullTextFileName(File.Index);
    }
  }
  return String();
}

TQvlClientStorage* TQvlBaseTable::UndoLogStorage(const TQvlLogFile& File) {
  TQvlClientStorage* storage = nullptr;
  switch (File.Kind) {
    case TQvlLogFileKind::lfkData:
      storage = FDataFile ? FDataFile->Storage() : nullptr;
      break;
    case TQvlLogFileKind::lfkMemo:
      storage = FMemo ? &FMemo->Storage() : nullptr;
      break;
    case TQvlLogFileKind::lfkBlob:
      storage = FBlob ? &FBlob->Storage() : nullptr;
      break;
    case TQvlLogFileKind::lfkIndex:
      if (const TQvlIndexFile* file = IndexFileNamed(File.Index)) storage = &file->Storage();
      break;
    case TQvlLogFileKind::lfkFullText:
      if (const TQvlFulltextIndex* fullText = FullTextIndexNamed(File.Index)) storage = &fullText->Storage();
      break;
  }
  return storage != nullptr && storage->IsOpen() ? storage : nullptr;
}

// The database may have moved since the log was written: its name counts,
// not its folder.
bool TQvlBaseTable::UndoLogFileOf(const String& FileName, TQvlLogFile& File) {
  const String name = os::ExtractFileName(FileName);
  const auto named = [&name](const String& Candidate) {
    return !Candidate.empty() && platform::rtl::SameText(os::ExtractFileName(Candidate), name);
  };
  using K = TQvlLogFileKind;
  for (const K kind : {K::lfkData, K::lfkMemo, K::lfkBlob}) {
    if (named(UndoLogFileName({kind, String()}))) {
      File = {kind, String()};
      return true;
    }
  }
  // "<table>!<index>" with the extension of an index or a full-text index.
  const String prefix = GetName() + u"!";
  const String ext = os::ExtractFileExt(name);
  if (name.size() > prefix.size() + ext.size() &&
      platform::rtl::SameText(StringView(name).substr(0, prefix.size()), prefix)) {
    const String index = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
    for (const K kind : {K::lfkIndex, K::lfkFullText}) {
      if (IsPlainFileName(index) && named(UndoLogFileName({kind, index}))) {
        File = {kind, index};
        return true;
      }
    }
  }
  for (const auto& file : FIndexFiles) {
    if (file && named(file->FileName())) {
      File = {K::lfkIndex, file->Name()};
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- end

// A lock given back while others wait is theirs first: the lock file lets
// them in before this session takes a lock again.
// An end never throws (scope guards end locks in their destructors): a
// write-out that fails keeps the lock, and a later end, the unlock thread or
// the close gives it back and reports the failure.
void TQvlBaseTable::FinishEnd(bool CounterAtZero, bool EarlyRelease) {
  // A rollback writes the table's pages only once its log covers them.
  const bool early = EarlyRelease && !FRollingBack;
  if (early) {
    try {
      if (CounterAtZero) {
        ReleaseToNeed();
      } else {
        Flush(false);
      }
    } catch (const std::exception&) {
      // Kept, as below.
    }
  }
  // The idle clock only matters to the unlock thread while it has something
  // to give back; a nested end keeps the lock it holds.
  if (Rank(NeededLock()) >= Rank(FUnlockAction.load())) return;
  const uint32_t now = os::GetTickCount();
  if (!early && !FRollingBack && LockIsAwaited(now)) {
    // A session that never idles would keep its lock past every lazy
    // release: once it had its turn, whoever waits gets it at the end of
    // a use.
    try {
      ReleaseToNeed();
    } catch (const std::exception&) {
      // The lock stays held; a later end or the unlock thread gives it back.
    }
  }
  if (Rank(NeededLock()) < Rank(FUnlockAction.load())) FUnlockTime.store(now);
}

// One look at the lock file's header per wait unit at most, and only once
// the lock was held for a turn: a table ended thousands of times a second
// reads it rarely. A table without a lock file is open exclusively or
// read-only: nobody waits for its locks.
bool TQvlBaseTable::LockIsAwaited(uint32_t Now) {
  if (!FLockFile || Now - FWaiterLookTime < static_cast<uint32_t>(kQvlLockWaitUnit)) return false;
  FWaiterLookTime = Now;
  return FLockFile->TurnIsDue();
}

int16_t TQvlBaseTable::EndRead() {
  TLockingScope locking(*this);
  if (FReadLocks > 0) {
    const bool keep = FLockFile && FReadLocks == 1 && FWriteLocks == 0 &&
                      FServices->GetIsolationLevel() == TQvlIsolationLevel::tilRepeatableRead;
    if (!keep) --FReadLocks;
  }
  // Only a lock that goes back is worth the nap and the idle clock: a nested
  // end gives nothing back.
  const bool released = NeededLock() == L::tltNone;
  const bool early = released && EarlyReleaseDrawn();
  if (released) FinishEnd(true, early);
  return 0;
}

int16_t TQvlBaseTable::EndUpgrade() {
  TLockingScope locking(*this);
  if (FUpgradeLocks > 0) {
    if (FLockFile && FUpgradeLocks == 1 && FWriteLocks == 0 &&
        FServices->GetIsolationLevel() == TQvlIsolationLevel::tilRepeatableRead) {
      ++FReadLocks;
    }
    --FUpgradeLocks;
  }
  const bool early = EarlyReleaseDrawn();
  FinishEnd(FUpgradeLocks == 0, early);
  return 0;
}

int16_t TQvlBaseTable::EndWrite() {
  TLockingScope locking(*this);
  if (FWriteLocks > 0) {
    bool falls = true;
    if (FLockFile && FWriteLocks == 1) {
      switch (FServices->GetIsolationLevel()) {
        case TQvlIsolationLevel::tilDirtyRead: ++FReadLocks; break;
        case TQvlIsolationLevel::tilReadCommited:
        case TQvlIsolationLevel::tilRepeatableRead: falls = false; break;
        default: break;
      }
    }
    if (falls) --FWriteLocks;
  }
  const bool early = EarlyReleaseDrawn();
  FinishEnd(FWriteLocks == 0, early);
  return 0;
}

int16_t TQvlBaseTable::EndExclusive() {
  TLockingScope locking(*this);
  if (FExclusiveLocks <= 0) return 0;
  if (FExclusiveLocks == 1) {
    // Never throws, as FinishEnd: what cannot be written out keeps the
    // table to this session until the close.
    try {
      Flush(false);
    } catch (const std::exception&) {
      return 0;
    }
    if (FLockFile) FLockFile->UnlockExclusive();
    ArmUnlock();
  }
  --FExclusiveLocks;
  return 0;
}

void TQvlBaseTable::CheckUnlock(uint32_t Ticks) {
  if (!FUnlockActive.load() || FUnlockAction.load() == L::tltNone) return;
  if (Ticks - FUnlockTime.load() < kQvlLazyReleaseMs) return;
  for (int32_t attempt = 1; attempt <= kQvlUnlockAttempts; ++attempt) {
    // Any error leaves the section free: the session's next lock waits for it.
    const TLockingScope locking(*this, std::try_to_lock);
    if (locking.Owns()) {
      try {
        ReleaseToNeed();
      } catch (const EQvlEngine&) {
        // The lock stays held; the next pass tries again.
      }
      // A lock still in use (its ends do not read the clock) is looked at
      // again after the idle time; its last end sets the clock anew.
      if (Rank(NeededLock()) >= Rank(FUnlockAction.load())) FUnlockTime.store(Ticks);
      return;
    }
    if (attempt < kQvlUnlockAttempts) os::Sleep(static_cast<uint32_t>(kQvlLockWaitUnit));
  }
}

// ---------------------------------------------------------------- refresh

int16_t TQvlBaseTable::CheckUpdate() {
  if (!FLockFile) return 0;
  TLockingScope locking(*this);
  if (!FLockFile->CheckUpdate()) return 0;
  UpdateTable(FLockFile->TableChangeCount(), FLockFile->TableRecordCount(), FLockFile->TableIndexCount());
  return 1;
}

void TQvlBaseTable::UpdateTable(int64_t TableChangeCount, int32_t, int16_t IndexCount) {
  if (!GetActive() || FUpdating) return;
  FUpdating = true;
  TTableLockGuard read(*this, &TQvlBaseTable::EndRead);
  const TScopeExit updated([this] { FUpdating = false; });
  if (read.Take(BeginRead(true)) < 0) return;
  ReloadFiles(IndexCount);
  if (FLockFile) {
    FLockFile->SetSessionChangeCount(TableChangeCount);
    int32_t from = 0, to = 0;
    while (FLockFile->ReadRecordMove(from, to)) {
      if (from <= 0 || to <= 0) {
        throw EQvlEngine(kMsgUnknownError, {platform::rtl::Format(u"record move %d to %d", {from, to})});
      }
      NotifyClients(to, from);
    }
  }
  NotifyRelationChanged();
}

void TQvlBaseTable::OpenNewIndexes() {
  if (!FDataFile) return;
  for (String& entry : FDataFile->IndexNames()) {
    const String ext = os::ExtractFileExt(entry);
    if (platform::rtl::SameText(ext, u".ift") || platform::rtl::SameText(ext, u".qvlf")) {
      const String bare = entry.substr(0, entry.size() - ext.size());
      if (GetFullTextIndexNo(bare) == 0) AddFullTextIndexObject(bare);
      continue;
    }
    const TQvlIndexKind kind = GetIndexKind(entry);
    if (kind != TQvlIndexKind::tikUser && kind != TQvlIndexKind::tikTemporary) continue;
    if (platform::rtl::SameText(ext, u".ind") || platform::rtl::SameText(ext, u".qvli")) {
      entry.resize(entry.size() - ext.size());
    }
    if (FindIndexByName(entry) < 0) InitIndexSlot(entry, nullptr);
  }
}

// ---------------------------------------------------------------- edit locks

int16_t TQvlBaseTable::CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) {
  if (!FUseEditLocks) {
    ++FEditLocks;
    return 0;
  }
  for (int32_t i = 0; i < GetCountAccessors(); ++i) {
    IRelationListener* listener = GetAccessor(i);
    if (listener != ExcludedAccessor && listener->ListenerIsEditingRecord(RecordNo)) {
      return FServices->SetLastError(kMsgRecordLocked, FormatArgs{});
    }
  }
  if (FLockFile) {
    if (FEditLocks > 0) {
      // One edit lock per table and session.
      if (FLockFile->GetLockedRecord() != RecordNo) return FServices->SetLastError(kMsgRecordLocked, FormatArgs{});
    } else {
      bool locked = false;
      try {
        TLockingScope locking(*this);
        locked = FLockFile->LockRecord(RecordNo);
      } catch (const EQvlEngine& e) {
        return FServices->SetLastError(e);
      }
      if (!locked) return FServices->SetLastError(kMsgRecordLocked, FormatArgs{});
    }
  }
  ++FEditLocks;
  return 0;
}

// What CheckEdit and EndEdit at once leave behind, without claiming the
// record in the lock file: 0 when nobody edits it, else 105.
int16_t TQvlBaseTable::CheckRecordFree(int32_t RecordNo) {
  if (!FUseEditLocks || !FLockFile || FEditLocks > 0) {
    if (const int16_t rc = CheckEdit(RecordNo, nullptr); rc < 0) return rc;
    return EndEdit(RecordNo);
  }
  for (int32_t i = 0; i < GetCountAccessors(); ++i) {
    if (GetAccessor(i)->ListenerIsEditingRecord(RecordNo)) return FServices->SetLastError(kMsgRecordLocked, FormatArgs{});
  }
  bool free = false;
  try {
    TLockingScope locking(*this);
    free = FLockFile->RecordIsFree(RecordNo);
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  return free ? 0 : FServices->SetLastError(kMsgRecordLocked, FormatArgs{});
}

int16_t TQvlBaseTable::EndEdit(int32_t RecordNo) {
  if (FEditLocks == 1 && FUseEditLocks && FLockFile) {
    TLockingScope locking(*this);
    FLockFile->UnlockRecord(RecordNo);
  }
  if (FEditLocks > 0) --FEditLocks;
  return 0;
}

int16_t TQvlBaseTable::SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) {
  if (!FLockFile) return 0;
  TLockingScope locking(*this);
  FLockFile->SwitchRecordLock(RecNoFrom, RecNoTo);
  return 0;
}

// ---------------------------------------------------------------- usage

int16_t TQvlBaseTable::NetUsers() {
  if (!FLockFile) return 0;
  TLockingScope locking(*this);
  FLockFile->ReadLockWaiters();  // re-reads the header
  return FLockFile->SessionCount();
}

int16_t TQvlBaseTable::GetUsage(TQvlTableUsage& TableUsage) {
  if (!FLockFile) {
    TableUsage.ItemCount = TableUsage.ReadCount = TableUsage.UpgradeCount = TableUsage.WriteCount = 0;
    TableUsage.WaitCount = TableUsage.WaitWriteCount = TableUsage.UpdateCount = 0;
    TableUsage.UserCount = 1;
    return 0;
  }
  TLockingScope locking(*this);
  FLockFile->GetLockInfo(TableUsage);
  return 0;
}

// ---------------------------------------------------------------- flush

void TQvlBaseTable::SyncFiles() {
  for (TQvlClientStorage* storage : OpenStorages()) storage->Sync();
}

int16_t TQvlBaseTable::SyncPages() {
  if (!DeepFlush() || !FDataFile || !FDataFile->IsOpen()) return 0;
  TLockingScope locking(*this);
  try {
    SyncFiles();
  } catch (const EQvlPageManager&) {
    FWriteError = 3;
    return FServices->SetLastError(kMsgFileWriteError, {FFileName});
  }
  return 0;
}

int16_t TQvlBaseTable::WriteThrough() {
  if (!GetActive() || GetReadOnly() || FRedoLog || KeepsPagesInCache()) return 0;
  if (const int16_t rc = WritePages(); rc < 0) return rc;
  TmkFileSystem* fs = GetFileSystem();
  if (!DeepFlush() || fs == nullptr) return 0;
  // The open files are synced; an index built and closed since is synced
  // by its name, and the files' entries in the folder go last.
  bool synced = true;
  const auto syncClosed = [&](bool Open, const String& FileName) {
    if (!Open && fs->FileExists(FileName)) synced = fs->SyncFileNamed(FileName) && synced;
  };
  for (const auto& file : FIndexFiles) {
    if (file) syncClosed(file->IsOpen(), file->FileName());
  }
  for (const auto& fullText : FFullTextIndexes) {
    if (fullText) syncClosed(fullText->IsOpen(), fullText->FileName());
  }
  if (synced && fs->SyncFolder(FFileName)) return 0;
  FWriteError = 3;
  return FServices->SetLastError(kMsgFileWriteError, {FFileName});
}

int16_t TQvlBaseTable::Flush(bool) { return KeepsPagesInCache() ? int16_t{0} : WritePages(); }

int16_t TQvlBaseTable::WritePages() {
  TLockingScope locking(*this);
  if (!FDataFile || !FDataFile->IsOpen()) return 0;
  // A file opened since the log began is written ahead too.
  GuardFilesWithUndoLog();
  // Changes that no undo log takes back stay in the files: their moves go
  // to the journal with them, where the others find them also when this
  // session dies before its write lock goes.
  const int16_t moves = FRedoLog ? int16_t{0} : WriteRecordMoves();
  // Outside a transaction the pages go out under an undo log of their own
  // that holds the images they overwrite, erased once they are all written
  // (with secure flush, synced): a process killed half way leaves the log,
  // and the next one puts the files back as the last write-back left them.
  // A table built aside needs none: a dead build goes whole. The
  // log is never the table's FRedoLog, which says that a transaction (or
  // a logged change) is open, also to the owner's thread while the unlock
  // thread writes back.
  std::unique_ptr<TQvlRedoLog> writeBack;
  if (!FRedoLog && !FRecoveringDeadLog && !Temporary && !GetReadOnly() && !BuiltAside &&
      NeedsWriteBackLog()) {
    if (const int16_t rc = MakeUndoLog(writeBack, true); rc < 0) {
      FWriteError = 3;
      return rc;
    }
  }
  TQvlRedoLog* const log = FRedoLog ? FRedoLog.get() : writeBack.get();
  const auto endJournal = [&](int16_t Result) {
    if (!writeBack) return Result;
    // Written whole: the log goes. Not: the images put the files back, and
    // the changes cached since the last write-back are lost with them.
    if (Result >= 0 && writeBack->Erase() >= 0) {
      writeBack.reset();
      return Result;
    }
    if (Result >= 0) Result = FServices->SetLastError(kMsgFileWriteError, {writeBack->FileName()});
    RestoreFromLog(*writeBack);
    writeBack.reset();
    FWriteError = 3;
    return Result;
  };
  // A durable log takes the undo of every file's pages at once, with one
  // sync for all of them, before any of them is written.
  if (log != nullptr && log->Durable() && log->WriteAheadOf(OpenStorages()) < 0) {
    FWriteError = 3;
    return endJournal(FServices->SetLastError(kMsgFileWriteError, {log->FileName()}));
  }
  try {
    // Chains before the records that name them: a record in the file never
    // names a chain that is not there (the chains a transaction frees stay
    // until it ends), and keys last (undoing a change finds its keys gone
    // or there, never half of a record).
    if (FBlob && FBlob->IsOpen()) FBlob->Flush();
    if (FMemo && FMemo->IsOpen()) FMemo->Flush();
    const int16_t result = FDataFile->Flush();
    for (const auto& file : FIndexFiles) {
      if (file && file->IsOpen()) file->Flush();
    }
    for (const auto& fullText : FFullTextIndexes) {
      if (fullText && fullText->IsOpen()) fullText->Flush();
    }
    const bool deep = (FRights & kQvlRightDeepFlush) != 0;
    if (deep || FFlushCounter >= kQvlFullFlushInterval) {
      FDataFile->UpdateDir();
      if (FBlob && FBlob->IsOpen()) FBlob->UpdateDir();
      if (FMemo && FMemo->IsOpen()) FMemo->UpdateDir();
      for (const auto& file : FIndexFiles) {
        if (file && file->IsOpen()) file->UpdateDir();
      }
      for (const auto& fullText : FFullTextIndexes) {
        if (fullText && fullText->IsOpen()) fullText->UpdateDir();
      }
      FFlushCounter = 0;
    } else {
      ++FFlushCounter;
    }
    // Reopening a file makes nothing durable on this system: a deep flush
    // syncs the files' data. A transaction's pages need the disk only
    // before its decision (its log covers them until then).
    if (deep && result >= 0 && !FRedoLog) SyncFiles();
    // A failure not yet reported by BeginWrite stays pending.
    if (result < 0) {
      FWriteError = 3;
      return endJournal(-3);
    }
    return endJournal(moves < 0 ? moves : result);
  } catch (const EQvlPageManager&) {
    FWriteError = 3;
    return endJournal(FServices->SetLastError(kMsgFileWriteError, {FFileName}));
  }
}

void TQvlBaseTable::KeepTransactionMoves() {
  if (!FLockFile) return;
  try {
    FLockFile->KeepTransactionMoves();
  } catch (const EQvlEngine& e) {
    // The moves stay for the release; the other sessions' edit locks stay
    // on the numbers their records had.
    FServices->SetLastError(e);
  }
}

int16_t TQvlBaseTable::WriteRecordMoves() {
  if (!FLockFile) return 0;
  try {
    FLockFile->WriteRecordMoves();
  } catch (const EQvlEngine& e) {
    FWriteError = 3;
    return FServices->SetLastError(e);
  }
  return 0;
}

// ---------------------------------------------------------------- lock-file session

void TQvlBaseTable::LockFileKind(int16_t& Level, bool& IsRel) const {
  const String ext = os::ExtractFileExt(FFileName);
  Level = 0;
  IsRel = false;
  if (platform::rtl::SameText(ext, u".qvlt")) {
    Level = 6;
  } else if (platform::rtl::SameText(ext, u".dat")) {
    Level = 2;
  } else if (platform::rtl::SameText(ext, u".rel")) {
    Level = 2;
    IsRel = true;
  }
}

std::unique_ptr<TQvlLockFile> TQvlBaseTable::JoinLockFile() {
  if (!UsesLockFile()) return nullptr;
  if (FServices->StationId() == 0) throw EQvlEngine(kMsgInvalidConnectionId, FormatArgs{});
  if (FServices->StationName().empty()) {
    FServices->SetStationName(platform::rtl::Format(u"Conn%d", {platform::rtl::Random(999) + 1}));
  }
  TmkFileSystem* lockFs = FServices->LockFileSystem() ? FServices->LockFileSystem() : FFileSystem;
  if (lockFs == nullptr) throw EQvlEngine(kMsgLoginError, FormatArgs{});
  // The session's waits end when they are abandoned (a server stopping).
  TQvlLockTuning tuning;
  tuning.Abandon = &FServices->WaitsAbandonedFlag();
  auto lockFile = std::make_unique<TQvlLockFile>(*lockFs, tuning);
  lockFile->SetSessionId(FServices->StationId());
  lockFile->SetSessionName(FServices->StationName());
  int16_t level = 0;
  bool isRel = false;
  LockFileKind(level, isRel);
  lockFile->LogIn(CalcLockFileBaseName(), level, isRel);
  return lockFile;
}

int16_t TQvlBaseTable::LogIntoLockFile() {
  try {
    auto lockFile = JoinLockFile();
    if (!lockFile) return 0;
    // Called inside the lock file's own calls: no lock is taken from there,
    // so only a session that holds the write lock recovers there; the others
    // find the table changed by the dead session and recover under the lock.
    lockFile->OnHijack = [this] { RecoverDeadSession(false); };
    FLockFile = std::move(lockFile);
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  return 0;
}

void TQvlBaseTable::LogOutOfLockFile() {
  if (!FLockFile) return;
  try {
    FLockFile->LogOut();
  } catch (const EQvlEngine&) {
    // The slot is freed by the next session that checks the file.
  }
  FLockFile.reset();
}

namespace {

String DatabaseFileBase(TmkFileSystem* DataFileSystem) {
  if (auto* container = dynamic_cast<TmkCompoundFileIntf*>(DataFileSystem)) {
    const String name = os::ExtractFileName(container->FileName());
    return name.substr(0, name.size() - os::ExtractFileExt(name).size());
  }
  return String();
}

}  // namespace

String TQvlBaseTable::CalcLockFileBaseName() {
  if (FServices->DatabaseType() == TQvlDatabaseType::dbtSingleFile && FServices->LockFileSystem() != nullptr) {
    return os::IncludeTrailingPathDelimiter(FServices->LockFileSystem()->GetBaseDirectory()) +
           DatabaseFileBase(FServices->DataFileSystem()) + u"!" + StoredName();
  }
  TmkFileSystem* fs = GetFileSystem();
  const String expanded = fs ? fs->ExpandFileName(FFileName) : FFileName;
  return os::ExtractFilePath(expanded) + StoredName();
}

String TQvlBaseTable::CalcUndoLogBaseName() { return GetFileDirectory(TQvlIndexKind::tikUser) + GetName(); }

TQvlLogTie TQvlBaseTable::UndoLogTie() { return {GetName(), FDataFile ? FDataFile->Identity() : 0}; }

std::vector<String> TQvlBaseTable::FormerUndoLogBaseNames() {
  std::vector<String> names;
  TmkFileSystem* fs = GetFileSystem();
  // The level, and with it the log's extension, is known once the data
  // file is open.
  if (FFormerLogsSettled || fs == nullptr || !GetActive()) return names;
  const String dir = GetFileDirectory(TQvlIndexKind::tikUser);
  const bool atRoot = dir.empty() || dir == u"/" || dir == u"\\";
  const bool inContainer = atRoot && FServices->DatabaseType() == TQvlDatabaseType::dbtSingleFile;
  const String log = TQvlRedoLog::RedoLogFileName(String(), FLevel, IsRelFile);
  // Earlier versions replaced the extension of "<directory><table>" (at a
  // container's root "<container name>!<table>"): a dot in the table's or
  // the container's name cut the log's name there, so that the name may be
  // another table's; such a log is this table's only when its files are.
  const String stem = os::ChangeFileExt(GetName(), String());
  const String current = os::ExtractFileName(TQvlRedoLog::RedoLogFileName(CalcUndoLogBaseName(), FLevel, IsRelFile));
  TLogFilesOfTable files(*this);
  bool answered = true;
  const auto add = [&](const String& Base, bool ByContent) {
    if (platform::rtl::SameText(os::ExtractFileName(Base + log), current)) return;
    if (ByContent) {
      TQvlRedoLog former(*fs, Base, FLevel, IsRelFile, GetRecordSize());
      bool judged = false;
      const bool ours = former.IsFormerLogOf(files, judged);
      answered = answered && judged;
      if (!ours) return;
    }
    names.push_back(Base);
  };
  if (!inContainer) {
    if (stem != GetName() && fs->FileExists(dir + stem + log)) add(dir + stem, true);
  } else {
    const String tail = u"!" + GetName() + log;
    const String cutTail = u"!" + stem + log;
    const String cutContainer = os::ChangeFileExt(DatabaseFileBase(FServices->DataFileSystem()) + u"!" + GetName(), log);
    const auto endsWith = [](const String& Name, const String& Tail) {
      return Name.size() > Tail.size() &&
             platform::rtl::SameText(StringView(Name).substr(Name.size() - Tail.size()), Tail);
    };
    TmkFindFileRec found;
    bool more = fs->FindFirstFile(u"*", 0, found);
    // A busy container refuses the search: no answer is not "none".
    answered = more || fs->GetLastError() == 0;
    std::vector<std::pair<String, bool>> candidates;
    for (; more; more = fs->FindNextFile(found)) {
      const String& name = found.Name;
      if ((found.Attr & 0x10) != 0) continue;
      const String base = name.substr(0, name.size() >= log.size() ? name.size() - log.size() : 0);
      if (endsWith(name, tail)) {
        candidates.emplace_back(base, false);
      } else if ((stem != GetName() && endsWith(name, cutTail)) ||
                 (cutContainer.find(u'!') == String::npos && platform::rtl::SameText(name, cutContainer))) {
        candidates.emplace_back(base, true);
      }
    }
    fs->FindFileClose(found);
    // Read once the search is closed.
    for (const auto& [base, byContent] : candidates) add(base, byContent);
  }
  if (names.empty() && answered) FFormerLogsSettled = true;
  return names;
}

int16_t TQvlBaseTable::LeftUndoLogBaseName(String& BaseName) {
  BaseName.clear();
  TmkFileSystem* fs = GetFileSystem();
  if (fs == nullptr) return 0;
  std::vector<String> names;
  const String current = CalcUndoLogBaseName();
  if (fs->FileExists(TQvlRedoLog::RedoLogFileName(current, FLevel, IsRelFile))) names.push_back(current);
  for (const String& former : FormerUndoLogBaseNames()) names.push_back(former);
  if (names.size() > 1) {
    String list;
    for (const String& name : names) {
      list += (list.empty() ? u"\"" : u", \"") + TQvlRedoLog::RedoLogFileName(name, FLevel, IsRelFile) + u"\"";
    }
    return FServices->SetLastError(
        kMsgUnknownError, {platform::rtl::Format(u"The undo logs %s of table \"%s\" were left by different "
                                                 u"sessions; none of them is applied",
                                                 {list, GetName()})});
  }
  if (!names.empty()) BaseName = names.front();
  return 0;
}

// ---------------------------------------------------------------- transactions

int16_t TQvlBaseTable::RecoverDeadSession(bool MayLock) {
  if (!GetActive() || FRollingBack || FRedoLog) return 0;
  TmkFileSystem* fs = GetFileSystem();
  if (fs == nullptr) return 0;
  String baseName;
  if (const int16_t rc = LeftUndoLogBaseName(baseName); rc < 0) return rc;
  if (baseName.empty()) return 0;
  auto log = std::make_unique<TQvlRedoLog>(*fs, baseName, FLevel, IsRelFile, GetRecordSize());
  log->SetDurable(DeepFlush());
  log->SetTie(UndoLogTie());
  if (!MayRecoverLog(*fs, *log, MayLock)) return 0;
  // Only a log whose owner is gone can be opened; one that is not whole,
  // or not a log at all, is not applied, and the table is not used.
  if (const int16_t opened = log->Open(); opened < 0) {
    return opened == kQvlRedoLogDamaged || log->FoundForeign()
               ? RefuseUndoLog(log->FileName(), false, log->FoundOtherTable())
               : 0;
  }
  // Its transaction was decided as committed: the log goes, nothing is undone.
  const TQvlCommitState state = TQvlCommitRecord::StateOf(*fs, log->FileName());
  if (state == TQvlCommitState::csDecided) {
    CommitDeadLog(*log);
    return 0;
  }
  // Undone or committed, it must be what the transaction's other logs are:
  // a busy container that hides its record leaves it for later.
  if (state == TQvlCommitState::csUnknown) return FServices->SetLastError(kMsgFileWriteError, {log->FileName()});
  if (state == TQvlCommitState::csDamaged) return RefuseUndoLog(TQvlCommitRecord::ListFileName(log->FileName()), true);
  if (log->Journaled()) {
    FRedoLog = std::move(log);
    FRecoveringDeadLog = true;
    const TScopeExit recovered([this] {
      FRecoveringDeadLog = false;
      FRedoLog.reset();
    });
    return RestoreFromJournal();
  }
  // The undo writes whole pages: pages cached before other sessions'
  // commits would carry their old records back into the files.
  ReloadBeforeRecovery();
  const TQvlIsolationLevel saved = FServices->GetIsolationLevel();
  FServices->SetIsolationLevel(TQvlIsolationLevel::tilNone);
  FRedoLog = std::move(log);
  FRecoveringDeadLog = true;
  // A dead session's log that fails to undo is left for the next open.
  const TScopeExit recovered([this, saved] {
    FRecoveringDeadLog = false;
    FRedoLog.reset();
    FServices->SetIsolationLevel(saved);
  });
  return std::min<int16_t>(UndoModifications(), 0);
}

namespace {

std::function<void()>& RecoveryLockHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void TQvlBaseTable::SetRecoveryLockHook(std::function<void()> Hook) { RecoveryLockHook() = std::move(Hook); }

std::function<void()>& TQvlBaseTable::CloseReleaseHook() {
  static std::function<void()> hook;
  return hook;
}

void TQvlBaseTable::SetCloseReleaseHook(std::function<void()> Hook) { CloseReleaseHook() = std::move(Hook); }

bool TQvlBaseTable::MayRecoverLog(TmkFileSystem& FileSystem, TQvlRedoLog& Log, bool MayLock) {
  if (!FLockFile) return true;
  if (FUnlockAction.load() == L::tltWrite) return true;
  if (!MayLock || !FileSystem.FileExists(Log.FileName())) return false;
  if (FileSystem.SupportsExclusiveFiles() && Log.IsOwnerAlive()) return false;
  return TakeWriteLockToRecover();
}

bool TQvlBaseTable::TakeWriteLockToRecover() {
  if (FUnlockAction.load() == L::tltWrite) return true;
  if (RecoveryLockHook()) RecoveryLockHook()();
  // As BeginWrite: a read lock held lazily is not kept while waiting.
  try {
    bool granted = FUnlockAction.load() == L::tltRead && FLockFile->LockTable(L::tltRead, L::tltWrite, true);
    if (!granted) {
      ReleaseToNeed();
      const L held = FUnlockAction.load();
      granted = FLockFile->LockTable(held, L::tltWrite, held != L::tltNone);
    }
    if (!granted) return false;
  } catch (const EQvlEngine&) {
    return false;
  }
  FUnlockAction.store(L::tltWrite);
  // The wait may have let other sessions grow or shrink the files: pages and
  // sizes read before it must not be flushed back when the lock goes.
  ReloadBeforeRecovery();
  return true;
}

int16_t TQvlBaseTable::RecoverLeftLog() {
  // A table whose files are not open yet (its open took the first read
  // lock) leaves the log to the recovery its open runs once they are.
  if (Temporary || FRedoLog || FRollingBack || !FLockFile || !GetActive()) return 0;
  TmkFileSystem* fs = GetFileSystem();
  if (fs == nullptr) return 0;
  String baseName;
  if (const int16_t rc = LeftUndoLogBaseName(baseName); rc < 0 || baseName.empty()) return rc;
  // Nobody else reads while the images go back.
  if (!TakeWriteLockToRecover()) return FServices->SetLastError(kMsgTableLocked, {StdName()});
  return RecoverDeadSession(false);
}

// The dead session's changes are in the files already (a commit flushes
// every table before it decides); the chains it set aside for the log are
// taken back, since no record names them any more. What that writes is in
// the files (with the deep-flush right, on the disk) before the log and the
// commit record that decide the commit go: a kill on the way leaves the
// next opener the same to do, from whatever part of it was written.
void TQvlBaseTable::CommitDeadLog(TQvlRedoLog& Log) {
  TmkFileSystem* fs = GetFileSystem();
  const String logName = Log.FileName();
  ReloadBeforeRecovery();
  // A log with page images was committed with its chains freed.
  if (!Log.Journaled()) {
    const TQvlIsolationLevel saved = FServices->GetIsolationLevel();
    FServices->SetIsolationLevel(TQvlIsolationLevel::tilNone);
    // The dead log stays until this is written: the write-back takes no log of its own.
    FRecoveringDeadLog = true;
    const TScopeExit restored([this, saved] {
      FServices->SetIsolationLevel(saved);
      FRecoveringDeadLog = false;
    });
    if (ReclaimChainBlocks() < 0 || WritePages() < 0 || SyncPages() < 0) return;
  }
  if (Log.Erase() < 0) return;
  TQvlCommitRecord::RemoveWhenDone(*fs, logName);
}

void TQvlBaseTable::ReloadBeforeRecovery() {
  if (!IsTableChanged()) return;
  // Unflushed pages of this session exist only under a write lock, and
  // then no other session can have changed the table.
  ReloadFiles(FLockFile ? FLockFile->TableIndexCount() : 0);
}

// Drops the cached pages of every file of the table and opens the indexes
// other sessions added (the lock file counts IndexCount).
void TQvlBaseTable::ReloadFiles(int32_t IndexCount) {
  FDataFile->Invalidate();
  if (static_cast<int32_t>(FDataFile->IndexNames().size()) < IndexCount && FDataFile->ReadIndexNames() >= 0) {
    OpenNewIndexes();
  }
  for (int32_t n = 0; n < kQvlIndexSlots; ++n) {
    if (FIndexFiles[static_cast<size_t>(n)] && CheckIndexOpen(static_cast<TQvlIndexNo>(n), false)) {
      FIndexFiles[static_cast<size_t>(n)]->Update();
    }
  }
  for (int16_t n = 1; n <= GetFullTextIndexCount(); ++n) {
    if (GetFullTextIndex(n) && CheckFullTextIndexOpen(n)) GetFullTextIndex(n)->Update();
  }
  if (FMemo && FMemo->IsOpen()) FMemo->Update();
  if (FBlob && FBlob->IsOpen()) FBlob->Update();
}

// The files derived from the records go first: undoing the action again
// after a kill finds them holding the restored keys already, which it
// neither removes nor adds twice. Then records and chains in the order
// that leaves a kill in between with a chain too many, never one too few.
int16_t TQvlBaseTable::FlushUndoStep(bool RecordsFirst) {
  TLockingScope locking(*this);
  if (!FDataFile || !FDataFile->IsOpen()) return 0;
  try {
    for (const auto& file : FIndexFiles) {
      if (file && file->IsOpen()) file->Flush();
    }
    for (const auto& fullText : FFullTextIndexes) {
      if (fullText && fullText->IsOpen()) fullText->Flush();
    }
    const auto flushChains = [this] {
      if (FBlob && FBlob->IsOpen()) FBlob->Flush();
      if (FMemo && FMemo->IsOpen()) FMemo->Flush();
    };
    if (!RecordsFirst) flushChains();
    const int16_t result = FDataFile->Flush();
    if (result < 0) return FServices->SetLastError(kMsgFileWriteError, {FFileName});
    if (RecordsFirst) flushChains();
    return 0;
  } catch (const EQvlPageManager&) {
    return FServices->SetLastError(kMsgFileWriteError, {FFileName});
  }
}

int16_t TQvlBaseTable::ReadBlobContents(const uint8_t* RecBuffer, TQvlBlobDataList& Blobs) {
  if (const int16_t rc = ReadOldBlobs(RecBuffer, false, Blobs, nullptr, false); rc < 0) return rc;
  for (TQvlBlobData& blob : Blobs) {
    int32_t block = 0;
    if (blob.FieldNo > 0) GetBlockIdx(RecBuffer, static_cast<int16_t>(blob.FieldNo), block);
    if (block == 0) blob.FieldNo = 0;
  }
  return 0;
}

int16_t TQvlBaseTable::RestoreRecordImage(int32_t RecNo, const uint8_t* RecBuffer) {
  if (!FDataFile) return FServices->SetLastError(kMsgRecordNotFound, {StdName()});
  if (RecNo < 1 || RecNo > GetRecordCount()) return FServices->SetLastError(kMsgRecordNotFound, {StdName()});
  TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
  if (const int16_t rc = write.Take(BeginWrite(true)); rc < 0) return rc;
  int16_t written = 0;
  try {
    written = FDataFile->WriteRecord(RecNo, RecBuffer);
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  if (written < 0) return FServices->SetLastError(static_cast<int16_t>(-written), {StdName()});
  NotifyRecordChanged(RecNo);
  return 0;
}

// The old chains are freed in the files while the log is still there: a
// kill before it is erased leaves the whole transaction to undo (and the
// next opener takes back what was freed halfway), a kill after it leaves
// nothing to do. The records naming the new chains reach the files first,
// so that no record there names a freed chain.
// A log that cannot be erased (a busy container) is committed all the same
// when a commit record decides it or its actions are already cut off: it
// stays for the next writer of the table to erase, and the result is 1.
// Otherwise it still holds the whole transaction and is kept open for the
// caller to undo: the result is then the failure.
int16_t TQvlBaseTable::CommitModifications(bool Decided) {
  int16_t result = 0;
  if (FRedoLog) {
    // Not in the files, the transaction is not committed: its log stays
    // for the caller to undo, unless a commit record decided it already.
    if (const int16_t rc = PrepareCommit(); rc < 0 && !Decided && FRedoLog->Journaled()) return rc;
    // Chains that could not be freed so are lost space, never a wrong record.
    FReleasedBlobs.clear();
    if (FRedoLog->Erase() < 0) {
      if (!Decided && FRedoLog->Position() > kQvlRedoLogHeaderSize)
        return FServices->SetLastError(kMsgFileWriteError, {FRedoLog->FileName()});
      result = 1;
    }
    FRedoLog.reset();
    // The moves are final now; the others find them also when this session
    // dies before its write lock goes. A failure keeps them for the release.
    KeepTransactionMoves();
    WriteRecordMoves();
  }
  FreeReleasedBlobs();
  return result;
}

int16_t TQvlBaseTable::FinishUndo() {
  FreeReleasedBlobs();
  if (FRecoveringDeadLog) ReclaimChainBlocks();
  TLockingScope locking(*this);
  try {
    if (FBlob && FBlob->IsOpen()) FBlob->Flush();
    if (FMemo && FMemo->IsOpen()) FMemo->Flush();
  } catch (const EQvlPageManager&) {
    return FServices->SetLastError(kMsgFileWriteError, {FFileName});
  }
  // What the undo wrote is on the disk before the log that covers it goes.
  return SyncPages();
}

// The frees go into the files with the records, covered by the log: a kill
// before the log is erased undoes them with the rest.
int16_t TQvlBaseTable::PrepareCommit() {
  if (!FReleasedBlobs.empty()) FreeReleasedBlobs();
  return FlushToDisk();
}

int16_t TQvlBaseTable::FlushToDisk() {
  if (const int16_t rc = WritePages(); rc < 0) return rc;
  return SyncPages();
}

int16_t TQvlBaseTable::RestoreFromJournal() {
  TLockingScope locking(*this);
  if (const int16_t rc = RestoreFromLog(*FRedoLog); rc < 0) return rc;
  FRedoLog.reset();
  return 0;
}

int16_t TQvlBaseTable::RestoreFromLog(TQvlRedoLog& Log) {
  TLockingScope locking(*this);
  // The cache holds what the images replace.
  Undo();
  FReleasedBlobs.clear();
  TLogFilesOfTable files(*this);
  const int16_t restored = Log.RestorePages(files);
  // A damaged log is found before anything is written.
  if (restored == kQvlRedoLogDamaged) return RefuseUndoLog(Log.FileName());
  // Also after a failure: part of the files may be put back. An index
  // found damaged on the files before the images went back (an opener
  // that looked before its recovery) is judged again on what they hold now.
  for (int32_t n = 0; n < kQvlIndexSlots; ++n) {
    TQvlIndexFile* file = FIndexFiles[static_cast<size_t>(n)].get();
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    if (file == nullptr || file->IsOpen() || !IsIndexLost(indexNo)) continue;
    MarkIndexLost(indexNo, false);
    if (file->IsLost() && file->Open() == 0) file->Close(false);
  }
  ReloadFiles(0);
  NotifyRelationChanged();
  if (restored < 0 || Log.Erase() < 0) return FServices->SetLastError(kMsgFileWriteError, {Log.FileName()});
  FWriteError = 0;
  return 0;
}

int16_t TQvlBaseTable::RefuseUndoLog(const String& FileName, bool CommitList, bool OtherTable) {
  const String text = CommitList ? u"The commit record \"%s\" of table \"%s\" is damaged: its undo log is neither "
                                   u"committed nor undone; the table cannot be used while it is there"
                      : OtherTable ? u"The undo log \"%s\" of table \"%s\" was written for another table and is not "
                                     u"applied; the table cannot be used while it is there"
                                   : u"The undo log \"%s\" of table \"%s\" is damaged and is not applied; the table "
                                     u"cannot be used while it is there";
  return FServices->SetLastError(kMsgUnknownError, {platform::rtl::Format(text, {FileName, GetName()})});
}

int16_t TQvlBaseTable::UndoModifications() {
  if (!FRedoLog) return 0;
  // Undone, the transaction's moves never reach the others, nor do the
  // moves of the undo itself: the table is numbered as they know it.
  if (FLockFile) FLockFile->BeginTransactionMoves();
  const TScopeExit dropMoves([this] {
    if (FLockFile) FLockFile->DropTransactionMoves();
  });
  if (FRedoLog->Journaled()) {
    // The records are undone once, on the pages as the session left them;
    // a log read back before, or found on disk, is undone by its images.
    if (!FRecoveringDeadLog && FRedoLog->MayUndoActions()) {
      FRollingBack = true;
      const TScopeExit rolledBack([this] { FRollingBack = false; });
      TRollbackAdapter table(*this);
      // The records' undo runs on the pages as the session left them; its
      // own writes have their images in the log too.
      if (FRedoLog->UndoActions(table) >= 0) {
        FreeReleasedBlobs();
        // The undone pages are on the disk before the log that undoes them goes.
        if (WritePages() >= 0 && SyncPages() >= 0 && FRedoLog->Erase() >= 0) {
          FRedoLog.reset();
          return 0;
        }
      }
    }
    // What the records' undo could not do, the images do.
    return RestoreFromJournal();
  }
  FRollingBack = true;
  const TScopeExit rolledBack([this] { FRollingBack = false; });
  TRollbackAdapter table(*this);
  // A rollback that fails keeps the actions still to undo in the log, and
  // the log open and owned: a retry resumes there, else the next open does.
  const int32_t result = FRedoLog->Rollback(table);
  if (result < 0) return static_cast<int16_t>(result);
  FRedoLog.reset();
  // The deleted records came back with chains of their own.
  FreeReleasedBlobs();
  return 0;
}

int16_t TQvlBaseTable::ResumeUndoModifications() {
  if (FRedoLog) return UndoModifications();
  TmkFileSystem* fs = GetFileSystem();
  if (!GetActive() || fs == nullptr) return 0;
  const String logName = TQvlRedoLog::RedoLogFileName(CalcUndoLogBaseName(), FLevel, IsRelFile);
  // A look-up a busy container refused leaves the undo pending: read as
  // "no log", it would give the table back with its changes not undone.
  switch (fs->LookUpFile(logName)) {
    case TmkFileSystem::TmkFileLookup::flMissing:
      return 0;
    case TmkFileSystem::TmkFileLookup::flUnanswered:
      return FServices->SetLastError(kMsgTimeout, FormatArgs{});
    case TmkFileSystem::TmkFileLookup::flFile:
      break;
  }
  auto log = std::make_unique<TQvlRedoLog>(*fs, CalcUndoLogBaseName(), FLevel, IsRelFile, GetRecordSize());
  log->SetDurable(DeepFlush());
  log->SetTie(UndoLogTie());
  if (const int16_t rc = log->Open(); rc < 0) return FServices->SetLastError(static_cast<int16_t>(-rc), {logName});
  FRedoLog = std::move(log);
  const int16_t result = FRedoLog->Journaled() ? RestoreFromJournal() : UndoModifications();
  if (result < 0) return FServices->SetLastError(static_cast<int16_t>(-result), {logName});
  return 0;
}

}  // namespace engine
