// The catalog's transactions and its locks over many relations at once: a
// transaction is the session's isolation level, committed or undone table
// by table through each base table's undo log.
#include <algorithm>
#include <utility>
#include <vector>

#include "engine/storage/files/QvlCommitRecord.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/Path.h"

namespace engine {

namespace {

int16_t Begin(TQvlRelation& Relation, bool Write) { return Write ? Relation.WaitWrite() : Relation.WaitRead(); }
int16_t End(TQvlRelation& Relation, bool Write) { return Write ? Relation.EndWrite() : Relation.EndRead(); }

// The relation numbers of Set from From on, in ascending order, found word
// by word: a sub-query's result takes and ends its read locks once per outer
// row, mostly over one or two relations of the 254.
TQvlRltnIdx FirstIn(const TQvlRltnIdxSet& Set) {
  const size_t i = Set._Find_next(0);
  return i <= static_cast<size_t>(kMaxRltnIdx) ? static_cast<TQvlRltnIdx>(i) : 0;
}

// A failure to read or write a file: what a refused container lock causes.
bool IsFileFailure(int16_t Result) { return Result == -kMsgFileReadError || Result == -kMsgFileWriteError; }

TQvlRltnIdx NextIn(const TQvlRltnIdxSet& Set, TQvlRltnIdx After) {
  const size_t i = Set._Find_next(static_cast<size_t>(After));
  return i <= static_cast<size_t>(kMaxRltnIdx) ? static_cast<TQvlRltnIdx>(i) : 0;
}

// The tables in slot order, except that a full-text dictionary follows
// every table whose full-text index keeps its words there: undoing such a
// table removes its transaction's words from the index while the dictionary
// still knows them (undone first, the dictionary would lose them, and the
// index would append them again), and then the dictionary's own undo takes
// them out. A cycle of dictionaries keeps its slot order.
using TTableSlot = std::pair<TQvlRltnIdx, TQvlBaseTable*>;
std::vector<TQvlRltnIdx> DictionariesLast(std::vector<TTableSlot> Tables) {
  std::vector<TQvlRltnIdx> ordered;
  ordered.reserve(Tables.size());
  while (!Tables.empty()) {
    const auto fed = [&Tables](const TTableSlot& Dictionary) {
      return std::any_of(Tables.begin(), Tables.end(), [&Dictionary](const TTableSlot& Table) {
        return Table.second != Dictionary.second && Table.second->FeedsDictionary(*Dictionary.second);
      });
    };
    auto next = std::find_if_not(Tables.begin(), Tables.end(), fed);
    if (next == Tables.end()) next = Tables.begin();
    ordered.push_back(next->first);
    Tables.erase(next);
  }
  return ordered;
}

}  // namespace

int16_t TQvlCatalog::BeginTransaction() {
  if (FServices->GetIsolationLevel() != TQvlIsolationLevel::tilNone) {
    return FServices->SetLastError(kMsgTransactionRunning, platform::rtl::FormatArgs{});
  }
  // A table still waiting for its undo must not take new changes.
  if (const int16_t rc = RetryPendingUndos(); rc < 0) return rc;
  FServices->SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  return 0;
}

int16_t TQvlCatalog::EndTransaction(bool Commit) {
  if (FServices->GetIsolationLevel() == TQvlIsolationLevel::tilNone) return RetryPendingUndos();
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    TQvlRelation* relation = SlotOf(i);
    if (relation != nullptr && (relation->CountReadLocks() > 0 || relation->CountWriteLocks() > 1)) {
      return FServices->SetLastError(kMsgTableHasLocks, {relation->Name()});
    }
  }
  return FinishTransaction(Commit);
}

int16_t TQvlCatalog::UndoBeforeClosing() {
  int16_t result = 0;
  if (FServices->GetIsolationLevel() != TQvlIsolationLevel::tilNone) result = FinishTransaction(false);
  if (const int16_t rc = RetryPendingUndos(); rc < 0 && result == 0) result = rc;
  return result;
}

int16_t TQvlCatalog::FinishTransaction(bool Commit) {
  // A container that stays busy beyond its bounded wait fails the steps
  // below as a file would; such a failure is reported as the time-out it is.
  const uint32_t refusals = TmkCompoundFileImpl::LockRefusalsOfThisThread();
  FServices->SetIsolationLevel(TQvlIsolationLevel::tilNone);
  std::vector<TTableSlot> active;
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    auto* table = dynamic_cast<TQvlBaseTable*>(SlotOf(i));
    if (table != nullptr && table->Active()) active.emplace_back(i, table);
  }
  const std::vector<TQvlRltnIdx> tables = DictionariesLast(std::move(active));
  int16_t result = 0;
  if (Commit) {
    result = DecideCommit(tables);
    // Nothing is decided: the transaction ends as a whole the other way.
    if (result < 0) Commit = false;
  }
  // The record may decide the commit after all: every log stays as it is
  // (whoever ends them later ends them all one way) until it is known gone.
  const bool unsettled = !FUnsettledLogs.empty();
  bool erased = true;
  // Every table is ended even after a failure: stopping at the first would
  // leave the others' changes and locks in place with no transaction left.
  for (const TQvlRltnIdx i : tables) {
    auto* table = static_cast<TQvlBaseTable*>(SlotOf(i));
    const bool wrote = table->RedoLog() != nullptr;
    if (unsettled && wrote) {
      FPendingUndos.push_back({i, table});
      continue;
    }
    int16_t rc = 0;
    bool undo = !Commit;
    if (Commit) {
      const bool decided =
          wrote && std::find(FCommitLogs.begin(), FCommitLogs.end(), table->RedoLog()->FileName()) != FCommitLogs.end();
      rc = table->CommitModifications(decided);
      // Committed, but its log stayed: the record must stay with it.
      if (rc > 0) erased = false;
      if (wrote && FOnCommitStep) FOnCommitStep();
      // Not decided and not erased: the log still holds the whole
      // transaction, which is undone now as a rollback would.
      undo = rc < 0;
    }
    if (undo) {
      int16_t undone = table->UndoModifications();
      if (undone >= 0 && wrote) undone = table->Flush(false);
      if (undone < 0) {
        if (rc >= 0) rc = undone;
        // Its log is still to be replayed: the table stays write-locked so
        // that no other session writes over what the replay would restore.
        if (table->CountWriteLocks() > 0) FPendingUndos.push_back({i, table});
      }
    }
    if (rc < 0 && result == 0) result = FServices->SetLastError(static_cast<int16_t>(-rc), {table->Name()});
  }
  if (Commit && erased && !FCommitLogs.empty()) TQvlCommitRecord::Remove(*FCommitFileSystem, FCommitLogs);
  FCommitLogs.clear();
  FCommitFileSystem = nullptr;
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    TQvlRelation* relation = SlotOf(i);
    if (relation == nullptr || relation->CountWriteLocks() <= 0 || IsPendingUndo(i)) continue;
    if (const int16_t rc = relation->EndWrite(); rc < 0 && result == 0) result = rc;
  }
  if (IsFileFailure(result) && TmkCompoundFileImpl::LockRefusalsOfThisThread() != refusals)
    result = FServices->SetLastError(kMsgTimeout, platform::rtl::FormatArgs{});
  return result;
}

// The changes of every table reach its files before any log goes (a process
// killed after its commit must not lose them with its cache), the chains
// the transaction set aside freed with them, while the logs can still undo
// the frees; then, when
// more than one table has a log, the commit record decides for all of them
// at once: a kill between two logs' erasing commits the rest at the next
// open instead of rolling it back. 0 or the failure (nothing is decided).
int16_t TQvlCatalog::DecideCommit(const std::vector<TQvlRltnIdx>& Tables) {
  FCommitLogs.clear();
  FCommitFileSystem = nullptr;
  for (const TQvlRltnIdx i : Tables) {
    auto* table = static_cast<TQvlBaseTable*>(SlotOf(i));
    if (table->RedoLog() == nullptr) continue;
    if (const int16_t rc = table->PrepareCommit(); rc < 0) {
      return FServices->SetLastError(static_cast<int16_t>(-rc), {table->Name()});
    }
    // The record lives with the logs; logs in another file system or folder
    // (a table of another database) cannot share it, since a list names
    // only logs beside it, and end on their own as before.
    TmkFileSystem* fs = table->GetFileSystem();
    if (fs == nullptr || (FCommitFileSystem != nullptr && fs != FCommitFileSystem)) continue;
    if (!FCommitLogs.empty() && !platform::rtl::SameText(platform::os::ExtractFilePath(table->RedoLog()->FileName()),
                                                         platform::os::ExtractFilePath(FCommitLogs.front()))) {
      continue;
    }
    FCommitFileSystem = fs;
    FCommitLogs.push_back(table->RedoLog()->FileName());
  }
  if (FCommitLogs.size() < 2) {
    FCommitLogs.clear();
    return 0;
  }
  const TQvlCommitState state = TQvlCommitRecord::Write(*FCommitFileSystem, FCommitLogs);
  if (state == TQvlCommitState::csDecided) return 0;
  const String name = TQvlCommitRecord::MarkFileName(FCommitLogs.front());
  if (state == TQvlCommitState::csUnknown) {
    FUnsettledLogs = FCommitLogs;
    FUnsettledFileSystem = FCommitFileSystem;
  }
  FCommitLogs.clear();
  return FServices->SetLastError(kMsgFileWriteError, {name});
}

int16_t TQvlCatalog::SettleFailedCommit() {
  if (FUnsettledLogs.empty()) return 0;
  if (!TQvlCommitRecord::Remove(*FUnsettledFileSystem, FUnsettledLogs)) {
    return FServices->SetLastError(kMsgFileWriteError, {TQvlCommitRecord::MarkFileName(FUnsettledLogs.front())});
  }
  FUnsettledLogs.clear();
  FUnsettledFileSystem = nullptr;
  return 0;
}

int16_t TQvlCatalog::RetryPendingUndos() {
  if (const int16_t rc = SettleFailedCommit(); rc < 0) return rc;
  int16_t result = 0;
  std::vector<TPendingUndo> still;
  for (const TPendingUndo& pending : FPendingUndos) {
    // A table closed meanwhile gave its lock back; its next open replays the log.
    if (SlotOf(pending.RltnIdx) != pending.Table) continue;
    const int16_t rc = pending.Table->ResumeUndoModifications();
    if (rc < 0) {
      if (result == 0) result = rc;
      still.push_back(pending);
      continue;
    }
    if (pending.Table->CountWriteLocks() > 0) pending.Table->EndWrite();
  }
  FPendingUndos = std::move(still);
  return result;
}

bool TQvlCatalog::IsPendingUndo(TQvlRltnIdx RltnIdx) const {
  return std::any_of(FPendingUndos.begin(), FPendingUndos.end(),
                     [RltnIdx](const TPendingUndo& Pending) { return Pending.RltnIdx == RltnIdx; });
}

// ---------------------------------------------------------------- vectors

int16_t TQvlCatalog::AcquireLocks(const TQvlRltnIdxVector& Relations, bool Write) {
  for (int32_t n = 0; n < TQvlRltnIdxVector::kSize && Relations[static_cast<size_t>(n)] >= 0; ++n) {
    const TQvlRltnIdx idx = Relations[static_cast<size_t>(n)];
    if (idx == 0) continue;
    TQvlRelation* relation = GetRelation(idx);
    // An empty slot holds nothing to lock.
    if (relation == nullptr) continue;
    const int16_t rc = Begin(*relation, Write);
    if (rc >= 0) continue;
    for (int32_t m = 0; m < n; ++m) {
      const TQvlRltnIdx before = Relations[static_cast<size_t>(m)];
      if (TQvlRelation* taken = before != 0 ? GetRelation(before) : nullptr) End(*taken, Write);
    }
    return rc;
  }
  return 0;
}

int16_t TQvlCatalog::ReleaseLocks(const TQvlRltnIdxVector& Relations, bool Write) {
  for (int32_t n = 0; n < TQvlRltnIdxVector::kSize && Relations[static_cast<size_t>(n)] >= 0; ++n) {
    const TQvlRltnIdx idx = Relations[static_cast<size_t>(n)];
    if (TQvlRelation* relation = idx != 0 ? GetRelation(idx) : nullptr) End(*relation, Write);
  }
  return 0;
}

int16_t TQvlCatalog::AcquireReadLocks(const TQvlRltnIdxVector& Relations) { return AcquireLocks(Relations, false); }
int16_t TQvlCatalog::AcquireWriteLocks(const TQvlRltnIdxVector& Relations) { return AcquireLocks(Relations, true); }
int16_t TQvlCatalog::ReleaseReadLocks(const TQvlRltnIdxVector& Relations) { return ReleaseLocks(Relations, false); }
int16_t TQvlCatalog::ReleaseWriteLocks(const TQvlRltnIdxVector& Relations) { return ReleaseLocks(Relations, true); }

// ---------------------------------------------------------------- sets

int16_t TQvlCatalog::WaitFiles(const TQvlRltnIdxSet& Set, bool Write) {
  for (TQvlRltnIdx i = FirstIn(Set); i != 0; i = NextIn(Set, i)) {
    TQvlRelation* relation = GetRelation(i);
    // An empty slot holds nothing to lock.
    if (relation == nullptr) continue;
    const int16_t rc = Begin(*relation, Write);
    if (rc >= 0) continue;
    for (TQvlRltnIdx j = FirstIn(Set); j != 0 && j < i; j = NextIn(Set, j)) {
      if (TQvlRelation* taken = GetRelation(j)) End(*taken, Write);
    }
    return rc;
  }
  return 0;
}

int16_t TQvlCatalog::EndFiles(const TQvlRltnIdxSet& Set, bool Write) {
  for (TQvlRltnIdx i = FirstIn(Set); i != 0; i = NextIn(Set, i)) {
    TQvlRelation* relation = GetRelation(i);
    if (relation == nullptr) continue;
    if (const int16_t rc = End(*relation, Write); rc != 0) return rc;
  }
  return 0;
}

int16_t TQvlCatalog::WaitReadFiles(const TQvlRltnIdxSet& Set) { return WaitFiles(Set, false); }
int16_t TQvlCatalog::WaitWriteFiles(const TQvlRltnIdxSet& Set) { return WaitFiles(Set, true); }
int16_t TQvlCatalog::EndReadFiles(const TQvlRltnIdxSet& Set) { return EndFiles(Set, false); }
int16_t TQvlCatalog::EndWriteFiles(const TQvlRltnIdxSet& Set) { return EndFiles(Set, true); }

bool TQvlCatalog::TestFiles(const TQvlRltnIdxSet& Set) const {
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    if (Set.test(static_cast<size_t>(i)) && !FLegalFiles.test(static_cast<size_t>(i))) return false;
  }
  return true;
}

}  // namespace engine
