// The lock file that all sessions of all processes share for one table (table
// and record locks, waiters, change counter, index count), with liveness and
// mutual exclusion as OS byte-range locks, and the record-move journal beside
// it. The undo log has a unit of its own (QvlRedoLog.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/storage/fs/QvlStream.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;

// The table lock a session holds or waits for; one byte in the file.
enum class TQvlTableLockType : uint8_t { tltNone = 0, tltRead = 1, tltUpgrade = 2, tltWrite = 3 };

// Lock file layout (little-endian, packed).
inline constexpr uint32_t kQvlLockFileTag = 0x834BCF55;
inline constexpr int16_t kQvlLockFileVersion = 7;
inline constexpr int64_t kQvlLockHeaderSize = 30;
inline constexpr int64_t kQvlLockSlotSize = 56;
// A slot is read and written without its last byte, the vital sign, so that
// no session writes into a byte another session holds locked. Its owner alone
// writes it (255 at log-in), under the mutex, with the mark of each wait it
// registers: an older session never reads the byte, so the mark tells a
// session's waits apart without changing what the slot says to anybody.
inline constexpr int32_t kQvlLockSlotDataSize = 55;
inline constexpr int32_t kQvlLockSlotVitalOffset = 55;
inline constexpr int32_t kQvlLockNameLength = 40;
inline constexpr uint8_t kQvlVitalSign = 255;
// The file's cross-process mutex: bytes 0..3.
inline constexpr int64_t kQvlLockMutexStart = 0;
inline constexpr int64_t kQvlLockMutexLength = 4;
// Slot numbers are Int16 in the header.
inline constexpr int32_t kQvlMaxLockSlots = 32767;
// Record-move entries: ToRecNo, FromRecNo (Int32 each).
inline constexpr int64_t kQvlRecordMoveSize = 8;
// Entries of the usage report.
inline constexpr int32_t kQvlMaxUserInfo = 1000;

// Waiting: WaitRandom(unit) sleeps 2..6 ms with the default unit. A wait for
// a table lock or for the file's mutex gives up when WaitCount such sleeps
// would have passed on average (about 16 s); a wait for a file to open
// after WaitCount sleeps.
inline constexpr int32_t kQvlLockWaitUnit = 5;
inline constexpr int32_t kQvlLockWaitCount = 4000;
// A session's turn: a lock held this many wait units is given up to waiting
// sessions at the end of a use (the table's), however busy the session.
inline constexpr int32_t kQvlLockTurnUnits = 20;
struct TQvlLockTuning {
  int32_t WaitUnit = kQvlLockWaitUnit;
  int32_t WaitCount = kQvlLockWaitCount;
  // When set and true, a wait gives up at once, as if its budget were spent
  // (the session's waits were abandoned). Not owned; outlives the lock file.
  const std::atomic<bool>* Abandon = nullptr;
};

// The 30-byte header at offset 0.
struct TQvlTableLockData {
  uint32_t Tag = 0;
  int16_t Version = 0;
  int64_t ChangeCount = 0;
  int16_t IndexCount = 0;
  int16_t ReadLocks = 0;
  int16_t UpgradeLocks = 0;
  int16_t WriteLocks = 0;
  int16_t LockWaiters = 0;
  int16_t WriteWaiters = 0;
  int16_t ItemCount = 0;
  int16_t SessionCount = 0;

  // A new file's header: the tag, the version, all counts 0.
  static TQvlTableLockData Fresh();
  void Read(const uint8_t* buffer);
  void Write(uint8_t* buffer) const;
};

// Session slot i, 56 bytes at 30 + i * 56.
struct TQvlSessionLockData {
  int64_t Id = 0;   // 0 marks a free slot
  AnsiString Name;  // at most 40 characters, stored length-prefixed in 41 bytes
  TQvlTableLockType TableLock = TQvlTableLockType::tltNone;
  TQvlTableLockType DesiredLock = TQvlTableLockType::tltNone;
  int32_t EditRecNo = 0;
  uint8_t VitalSign = 0;  // 255 at log-in, then the mark of the owner's last wait

  // Reads the first 55 bytes; a name length above 40 is cut to 40.
  void Read(const uint8_t* buffer);
  // Writes all 56 bytes.
  void Write(uint8_t* buffer) const;
};

// One user of the usage report. Fields keep the record alignment of the
// interface (the name's 256 bytes, then 4-byte integers).
struct TQvlUserInfo {
  uint8_t Name[256];   // length byte, then up to 255 ANSI characters
  int32_t Id;          // low 32 bits of the slot's Id
  bool Used;           // the slot's Id is not 0
  int32_t LockType;    // 0 none, 1 read, 2 upgrade, -1 write
  int32_t Reserved;    // always 0
  int32_t EditRecNo;
};
static_assert(offsetof(TQvlUserInfo, Id) == 256 && offsetof(TQvlUserInfo, Used) == 260 &&
              offsetof(TQvlUserInfo, LockType) == 264 && offsetof(TQvlUserInfo, Reserved) == 268 &&
              offsetof(TQvlUserInfo, EditRecNo) == 272 && sizeof(TQvlUserInfo) == 276);

// The usage report of GetLockInfo, handed to applications.
struct TQvlTableUsage {
  int32_t ItemCount;
  int32_t UserCount;
  int32_t ReadCount;
  int32_t UpgradeCount;
  int32_t WriteCount;
  int32_t WaitCount;
  int32_t WaitWriteCount;
  int32_t UpdateCount;
  TQvlUserInfo UserInfo[kQvlMaxUserInfo];
};
static_assert(offsetof(TQvlTableUsage, UserInfo) == 32 &&
              sizeof(TQvlTableUsage) == 32 + kQvlMaxUserInfo * sizeof(TQvlUserInfo));

// Raised after dead sessions were removed from the lock file.
using TQvlNetHijackEvent = std::function<void()>;

// One session's view of a table's lock file and record-move file. Created by
// the base table per open table; used by one thread at a time (the table's
// own critical section). Every operation that reads or changes the lock file
// runs under the file's mutex (bytes 0..3), which also orders two sessions of
// one process, since each object has a handle of its own. Such operations
// raise EQvlEngine 106 before LogIn, 108 when the mutex is not to be had
// within the wait budget and 185 when the file no longer knows this session.
class TQvlLockFile {
 public:
  // Touches no file. fileSystem is not owned and must outlive the object.
  explicit TQvlLockFile(TmkFileSystem& fileSystem, TQvlLockTuning tuning = {});
  // Logs out; never throws.
  ~TQvlLockFile();
  TQvlLockFile(const TQvlLockFile&) = delete;
  TQvlLockFile& operator=(const TQvlLockFile&) = delete;

  // Lock file: baseFileName + ".qvll" (level 6 and above), ".rnt" (link
  // table below 6) or ".net"; record-move file: baseFileName + ".qvlv",
  // ".rmv" or ".mov". The base name has no extension: every dot in it
  // stays.
  static String LockFileName(const String& baseFileName, int16_t tableLevel, bool isRelTable);
  static String MoveFileName(const String& baseFileName, int16_t tableLevel, bool isRelTable);

  // Opens or creates both files and takes a session slot. Raises EQvlEngine
  // 115 (cannot create), 106 (cannot open), 185 (foreign or damaged file),
  // 107 (SessionId 0), 171 (no slot left) or 108 (mutex not to be had).
  void LogIn(const String& baseFileName, int16_t tableLevel, bool isRelTable);
  // Frees the slot; the last session out deletes both files. Does nothing
  // when not logged in.
  void LogOut();

  // Moves the own table lock from fromLock to toLock; waits (bounded by the
  // tuning) unless immediate. True when granted. A session that holds no
  // lock (or a read lock, asking at once) takes one only after the sessions
  // that waited before it for a lock that its own would keep out (see
  // QueueBehind), so that every waiter gets its turn however busy the others
  // are; one that waits holding a lock is queued behind nobody, since those
  // waiting may wait for that lock.
  bool LockTable(TQvlTableLockType fromLock, TQvlTableLockType toLock, bool immediate);
  // Lowers the own table lock without waiting.
  void UnlockTable(TQvlTableLockType fromLock, TQvlTableLockType toLock);
  // UnlockTable only when other sessions wait; true when it lowered the lock.
  bool UnlockTableIfRequired(TQvlTableLockType fromLock, TQvlTableLockType toLock);
  // Keeps the mutex (the table unusable for the others) when this is the
  // only live session; UnlockExclusive gives it back.
  bool LockExclusive();
  void UnlockExclusive();

  // Claims recordNo as this session's edit record; one retry. Under this
  // session's write lock, once no slot edits any record (see RecordIsFree),
  // the claim is kept here and written to the own slot only when the write
  // lock goes: nobody else can claim a record before.
  bool LockRecord(int32_t recordNo);
  // Clears the own edit record (the argument is not used).
  void UnlockRecord(int32_t recordNo);
  // Every live slot editing fromRecNo now edits toRecNo. Inside the
  // table's transaction (BeginTransactionMoves) the own edit lock moves at
  // once, the other slots' locks only with the transaction's moves when it
  // commits; this session sees them moved meanwhile.
  void SwitchRecordLock(int32_t fromRecNo, int32_t toRecNo);
  // Whether LockRecord would grant recordNo, without claiming it (same
  // retry). Under this session's write lock no session can claim a record,
  // so once no slot edits any record the answer holds until the lock goes.
  bool RecordIsFree(int32_t recordNo);
  // The own edit record as last read or written, or as kept.
  int32_t GetLockedRecord() const {
    return FKeptEditRecNo != 0 ? FKeptEditRecNo : FSessionLockData.EditRecNo;
  }

  // True when another session changed the table since SessionChangeCount.
  bool CheckUpdate();
  void WriteIndexCount(int16_t indexCount);
  int32_t ReadLockWaiters();
  // Whether this session has held its table lock for a turn (kQvlLockTurnUnits
  // wait units) and the header, read without the mutex, counts sessions
  // waiting for a table lock: a hint, false when it cannot be read.
  bool TurnIsDue();
  // Fills the report; raises EQvlEngine 171 for more than 1000 slots.
  void GetLockInfo(TQvlTableUsage& tableUsage);

  // Appends a move (the record fromRecNo is now toRecNo); called under the
  // table's write lock. While this session holds the write lock nobody else
  // reads the journal, so the move is kept here and written with the others
  // of the lock in one append when the lock goes (WriteRecordMoves), before
  // the change count tells the other sessions to read them. Without the
  // write lock it is written at once. Raises EQvlEngine 3 when the journal
  // cannot be written.
  void AddRecordMove(int32_t fromRecNo, int32_t toRecNo);
  // Appends the kept moves in one write. Raises EQvlEngine 3 when the
  // journal cannot be written; under the write lock the moves stay kept
  // for the next attempt.
  void WriteRecordMoves();
  // The next move not yet seen by this session; false when there is none.
  bool ReadRecordMove(int32_t& fromRecNo, int32_t& toRecNo);

  // The moves added from now on belong to the table's transaction, and so
  // do the other sessions' edit locks that they carry along: nothing
  // publishes them before KeepTransactionMoves (the commit) makes them
  // ordinary moves; DropTransactionMoves (a rollback, or the table closed
  // with its transaction open) forgets them, so that other sessions never
  // hear of moves that were undone. Nested calls keep the first start.
  void BeginTransactionMoves();
  // Carries the other sessions' edit locks along; the moves then go out
  // as moves kept under the write lock do. Raises EQvlEngine 3 (or the
  // mutex's 108) when the edit locks cannot be written.
  void KeepTransactionMoves();
  void DropTransactionMoves();

  int64_t SessionId() const { return FSessionId; }
  void SetSessionId(int64_t value) { FSessionId = value; }
  const String& SessionName() const { return FSessionName; }
  void SetSessionName(const String& value) { FSessionName = value; }
  int64_t SessionChangeCount() const { return FChangeCount; }
  void SetSessionChangeCount(int64_t value) { FChangeCount = value; }
  TQvlTableLockType TableLock() const { return FTableLock; }
  // The header as last read or written (read right after an operation).
  int64_t TableChangeCount() const { return FTableLockData.ChangeCount; }
  int16_t TableIndexCount() const { return FTableLockData.IndexCount; }
  int16_t SessionCount() const { return FTableLockData.SessionCount; }
  // The lock file keeps no record count.
  int32_t TableRecordCount() const { return 0; }
  // Index of the own slot, -1 when not logged in.
  int32_t SessionDataPos() const { return FSessionDataPos; }
  const String& NetFileName() const { return FNetFileName; }
  const String& MovFileName() const { return FMovFileName; }

  TQvlNetHijackEvent OnHijack;

 private:
  friend class TQvlLockFileScope;

  // The mutex, nested; the outermost Enter re-reads header and own slot.
  void Enter();
  void Leave();
  // Retries with naps that grow from 50 us to the wait unit; raises 108
  // when the wait budget is used up.
  void AcquireMutex();
  void ReleaseMutex();
  void WaitRandom() const;
  // The time a wait may take: WaitCount average WaitRandom sleeps.
  std::chrono::steady_clock::duration WaitBudget() const;
  // True once the waits of this lock file's session were abandoned.
  bool Abandoned() const { return FTuning.Abandon != nullptr && FTuning.Abandon->load(std::memory_order_acquire); }
  // Sleeps napUs (randomised: 0.5 to 1.5 times napUs) and doubles napUs up
  // to capUs.
  static void Nap(int32_t& napUs, int32_t capUs, bool randomised);
  // Reads the header without the mutex, as a hint; false when it cannot.
  bool PeekHeader(TQvlTableLockData& header);
  // Whether the counts of that header allow a table lock. A read lock taken
  // from none leaves the waiting writers to the queue (see QueueBehind).
  static bool CanGrant(const TQvlTableLockData& h, TQvlTableLockType fromLock, TQvlTableLockType toLock);

  void ReadHeader();
  void ParseHeader(const uint8_t* buffer, int32_t got);
  bool ReadHeaderAndOwnSlot();
  void WriteHeader();
  // Slot data (55 bytes); false when the slot lies beyond the file's end.
  bool ReadSlot(int32_t index, TQvlSessionLockData& slot);
  void WriteSlot(int32_t index, const TQvlSessionLockData& slot);
  void WriteOwnSlot() { WriteSlot(FSessionDataPos, FSessionLockData); }
  // Own slot and header in one write when the slot lies in the prefix read
  // under the held mutex, else in two; withMark writes the vital-sign byte
  // too, which carries the mark of the own wait.
  void WriteOwnSlotAndHeader(bool withMark = false);
  // Slots that the header counts and the file holds.
  int32_t SlotsInFile();
  int64_t FileSize();
  void ReadAt(int64_t pos, void* buffer, int32_t count);
  void WriteAt(int64_t pos, const void* buffer, int32_t count);
  // True when the header's counts lie outside what the slots can give.
  bool CountsOutOfRange() const;

  bool CheckSessions();
  bool TryLockTable(TQvlTableLockType fromLock, TQvlTableLockType toLock);
  // TryLockTable after CheckSessions found the dead: fromLock follows what a
  // recovery run by OnHijack left this session holding.
  bool TryAfterHijack(TQvlTableLockType& fromLock, TQvlTableLockType toLock);
  // Claims recordNo when no other slot edits it; with Take false only looks.
  bool TryLockRecord(int32_t recordNo, bool Take = true);
  // An other slot's edit record as this session sees it: moved on by the
  // transaction's switches not yet written.
  int32_t SwitchedRecord(int32_t editRecNo) const;
  // Moves the other live slots' edit records by the switches (from, to),
  // in order.
  void SwitchOtherSlots(const std::vector<std::pair<int32_t, int32_t>>& switches);
  // The table lock this session holds from now on.
  void SetTableLock(TQvlTableLockType lock);
  void IncrementChangeCount();
  void ReleaseOwnLock(TQvlTableLockType lock);
  void TakeOwnLock(TQvlTableLockType lock);
  // Withdraws a registered wait (DesiredLock and the waiter counts).
  void TakeBackWait();

  // The queue. A session that asks for a lock while holding none queues
  // behind the live sessions that wait, at that moment, for a lock that its
  // own would keep out, now or on the way up: a reader behind those waiting
  // to write, an upgrader or writer behind every waiter (FAhead). It is
  // granted only once each of them has stopped that wait: granted, given up,
  // or dead. Each wait is told from the same session's later ones by the mark
  // in its slot's vital-sign byte. Since every session queues only behind
  // waits older than its own, no two waits queue behind each other; and a
  // writer that arrives while readers hold the lock still keeps the readers
  // that come after it out. Fills FAhead (under the mutex).
  void QueueBehind(TQvlTableLockType toLock);
  // Drops from FAhead the waits that have ended; true when none is left.
  // Reads the slots, with or without the mutex (then as a hint).
  bool AheadServed();
  // The slots [0, count) as the file holds them now (whole slots, fewer at
  // the file's end).
  std::vector<uint8_t> ReadSlots(int32_t count);

  // LogIn steps.
  void OpenNetFile();
  bool CreateNetFile();
  void TakeSlot();
  void OpenMovFile();
  void CloseFiles(bool deleteThem);

  TmkFileSystem* FFileSystem;
  TQvlLockTuning FTuning;
  int64_t FSessionId = 0;
  String FSessionName;
  std::unique_ptr<TmkFileSystemStream> FNetFile;
  std::unique_ptr<TmkFileSystemQvlStream> FMovFile;
  int64_t FChangeCount = 0;
  TQvlTableLockData FTableLockData;
  TQvlTableLockType FTableLock = TQvlTableLockType::tltNone;
  // Seen under the mutex while this session held the write lock, which it
  // has held since: no slot edits a record.
  bool FNoEditsUnderWrite = false;
  // The own edit record claimed under the write lock and not yet written
  // to the own slot (0: none); giving up the write lock writes it.
  int32_t FKeptEditRecNo = 0;
  int32_t FSessionDataPos = -1;
  TQvlSessionLockData FSessionLockData;
  int64_t FMovePos = 0;
  // The move file's end as this session's last move left it, while the
  // session has held the write lock since (-1: unknown): nobody else appends
  // then, and the next move needs no size query.
  int64_t FMoveEnd = -1;
  // Moves added under the write lock, as their journal entries.
  std::vector<uint8_t> FPendingMoves;
  // Where the transaction's moves begin in FPendingMoves (kNoTransaction:
  // no transaction), and the edit-lock switches for the other slots that
  // its moves carry along, in order.
  static constexpr size_t kNoTransaction = SIZE_MAX;
  size_t FTransactionMoves = kNoTransaction;
  std::vector<std::pair<int32_t, int32_t>> FTransactionSwitches;
  int16_t FEntered = 0;
  // The file's first bytes as read and written while the mutex is held
  // (empty outside): what lies between the header and the own slot, so both
  // can go out in one write.
  std::vector<uint8_t> FPrefix;
  // A wait registered in the file that a failure left behind; withdrawn at
  // the next Enter.
  TQvlTableLockType FPendingWait = TQvlTableLockType::tltNone;
  // A wait that the own wait queues behind, as its slot showed it then.
  struct TAheadWait {
    int32_t Slot = 0;
    int64_t Id = 0;
    TQvlTableLockType Desired = TQvlTableLockType::tltNone;
    uint8_t Mark = 0;
  };
  std::vector<TAheadWait> FAhead;
  // The mark of the own last wait, in the vital-sign byte; the first one
  // drawn at random, so that a new session of the same station in the slot
  // its former one had is hardly ever taken for it.
  uint8_t FWaitMark;
  // When this session took a lock, holding none before.
  std::chrono::steady_clock::time_point FHeldSince;
  String FNetFileName;
  String FMovFileName;
};

}  // namespace engine
