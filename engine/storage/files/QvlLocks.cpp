// The lock file and the record-move journal. Every read-modify-write of the
// lock file happens under its mutex (an exclusive byte-range lock on bytes
// 0..3); a session's liveness is its lock on its slot's vital-sign byte, which
// the operating system drops when the process dies.
#include "engine/storage/files/QvlLocks.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/os/Thread.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/ScopeExit.h"

namespace engine {

namespace os = platform::os;
namespace rtl = platform::rtl;
using TLock = TQvlTableLockType;

namespace {

constexpr char16_t kReadAndWriteLocks[] = u"net file contains read and write locks";
constexpr char16_t kUpgradeAndWriteLocks[] = u"net file contains upgrade and write locks";

// Naps of the waits: the mutex from 50 us up to the wait unit, randomised,
// since its contenders collide; a table lock from 100 us up to 0.5 ms
// between peeks at the header, exactly: a peek takes no lock, and a
// randomised nap only lengthens the mean wait for a release (the attempts,
// every 2 to 6 ms, keep waiters out of step).
constexpr int32_t kFirstMutexNapUs = 50;
constexpr int32_t kFirstTableNapUs = 100;
constexpr int32_t kTableNapCapUs = 500;
// How often a waiting table lock looks for dead sessions that hold it.
constexpr std::chrono::milliseconds kDeadSessionCheckInterval{250};
// Header and own slot are read at once when the slot ends within this.
constexpr int64_t kOneReadLimit = 4096;

// Open mode of both files: read/write, shared with everybody (0x42).
constexpr int32_t kSharedReadWrite = fmOpenReadWrite | fmShareDenyNone;

int64_t SlotPos(int32_t index) { return kQvlLockHeaderSize + int64_t{index} * kQvlLockSlotSize; }
int64_t VitalPos(int32_t index) { return SlotPos(index) + kQvlLockSlotVitalOffset; }

// Whether a session asking for wanted waits until a session that waited
// before it for waited has had its turn. A reader passes readers and
// upgraders, which its lock does not keep out; an upgrader is on its way to
// the write lock, which keeps out every waiter, so it queues behind all.
bool QueuesBehind(TQvlTableLockType wanted, TQvlTableLockType waited) {
  if (waited == TQvlTableLockType::tltNone) return false;
  return wanted != TQvlTableLockType::tltRead || waited == TQvlTableLockType::tltWrite;
}

// Codes with which a creation or an open meets a file that another session
// is creating, deleting or has just created.
bool IsRaceCode(int32_t code) {
  return code == static_cast<int32_t>(os::kErrorFileExists) ||
         code == static_cast<int32_t>(os::kErrorAlreadyExists) ||
         code == static_cast<int32_t>(os::kErrorSharingViolation);
}

// Closes a raw handle of a file system on scope exit.
class THandleCloser {
 public:
  THandleCloser(TmkFileSystem& fileSystem, int32_t handle) : FFileSystem(fileSystem), FHandle(handle) {}
  THandleCloser(const THandleCloser&) = delete;
  THandleCloser& operator=(const THandleCloser&) = delete;
  ~THandleCloser() {
    try {
      FFileSystem.CloseFile(FHandle);
    } catch (...) {  // destructors never throw
    }
  }

 private:
  TmkFileSystem& FFileSystem;
  int32_t FHandle;
};

}  // namespace

// ---------------------------------------------------------------------------
// Header and slot layout

TQvlTableLockData TQvlTableLockData::Fresh() {
  TQvlTableLockData data;
  data.Tag = kQvlLockFileTag;
  data.Version = kQvlLockFileVersion;
  return data;
}

void TQvlTableLockData::Read(const uint8_t* buffer) {
  Tag = static_cast<uint32_t>(TmkMemory::ReadInt32(buffer, 0));
  Version = TmkMemory::ReadInt16(buffer, 4);
  ChangeCount = TmkMemory::ReadInt64(buffer, 6);
  IndexCount = TmkMemory::ReadInt16(buffer, 14);
  ReadLocks = TmkMemory::ReadInt16(buffer, 16);
  UpgradeLocks = TmkMemory::ReadInt16(buffer, 18);
  WriteLocks = TmkMemory::ReadInt16(buffer, 20);
  LockWaiters = TmkMemory::ReadInt16(buffer, 22);
  WriteWaiters = TmkMemory::ReadInt16(buffer, 24);
  ItemCount = TmkMemory::ReadInt16(buffer, 26);
  SessionCount = TmkMemory::ReadInt16(buffer, 28);
}

void TQvlTableLockData::Write(uint8_t* buffer) const {
  TmkMemory::WriteInt32(buffer, 0, static_cast<int32_t>(Tag));
  TmkMemory::WriteInt16(buffer, 4, Version);
  TmkMemory::WriteInt64(buffer, 6, ChangeCount);
  TmkMemory::WriteInt16(buffer, 14, IndexCount);
  TmkMemory::WriteInt16(buffer, 16, ReadLocks);
  TmkMemory::WriteInt16(buffer, 18, UpgradeLocks);
  TmkMemory::WriteInt16(buffer, 20, WriteLocks);
  TmkMemory::WriteInt16(buffer, 22, LockWaiters);
  TmkMemory::WriteInt16(buffer, 24, WriteWaiters);
  TmkMemory::WriteInt16(buffer, 26, ItemCount);
  TmkMemory::WriteInt16(buffer, 28, SessionCount);
}

void TQvlSessionLockData::Read(const uint8_t* buffer) {
  Id = TmkMemory::ReadInt64(buffer, 0);
  const size_t length = std::min<size_t>(buffer[8], kQvlLockNameLength);
  Name.assign(reinterpret_cast<const char*>(buffer + 9), length);
  TableLock = static_cast<TLock>(buffer[49]);
  DesiredLock = static_cast<TLock>(buffer[50]);
  EditRecNo = TmkMemory::ReadInt32(buffer, 51);
}

void TQvlSessionLockData::Write(uint8_t* buffer) const {
  std::memset(buffer, 0, kQvlLockSlotSize);
  TmkMemory::WriteInt64(buffer, 0, Id);
  const size_t length = std::min<size_t>(Name.size(), kQvlLockNameLength);
  buffer[8] = static_cast<uint8_t>(length);
  std::memcpy(buffer + 9, Name.data(), length);
  buffer[49] = static_cast<uint8_t>(TableLock);
  buffer[50] = static_cast<uint8_t>(DesiredLock);
  TmkMemory::WriteInt32(buffer, 51, EditRecNo);
  buffer[55] = VitalSign;
}

// ---------------------------------------------------------------------------
// The mutex as a scope: Enter on construction, Leave on destruction; Leave
// and Enter in between for waits outside the critical section.

class TQvlLockFileScope {
 public:
  explicit TQvlLockFileScope(TQvlLockFile& lockFile) : FLockFile(lockFile) {
    FLockFile.Enter();
    FEntered = true;
  }
  ~TQvlLockFileScope() {
    if (FEntered) FLockFile.Leave();
  }
  TQvlLockFileScope(const TQvlLockFileScope&) = delete;
  TQvlLockFileScope& operator=(const TQvlLockFileScope&) = delete;

  void Leave() {
    FEntered = false;
    FLockFile.Leave();
  }
  void Enter() {
    FLockFile.Enter();
    FEntered = true;
  }
  bool Entered() const { return FEntered; }

 private:
  TQvlLockFile& FLockFile;
  bool FEntered = false;
};

// ---------------------------------------------------------------------------
// TQvlLockFile

TQvlLockFile::TQvlLockFile(TmkFileSystem& fileSystem, TQvlLockTuning tuning)
    : FFileSystem(&fileSystem), FTuning(tuning), FWaitMark(static_cast<uint8_t>(rtl::Random(256))) {}

TQvlLockFile::~TQvlLockFile() {
  try {
    LogOut();
  } catch (...) {  // destructors never throw; closing the file gave back every lock
  }
}

String TQvlLockFile::LockFileName(const String& baseFileName, int16_t tableLevel, bool isRelTable) {
  if (tableLevel >= 6) return baseFileName + u".qvll";
  return baseFileName + (isRelTable ? u".rnt" : u".net");
}

// The base name has no extension of its own: a dot in it (a database
// "school.2026") belongs to the name, which every table keeps whole.
String TQvlLockFile::MoveFileName(const String& baseFileName, int16_t tableLevel, bool isRelTable) {
  if (tableLevel >= 6) return baseFileName + u".qvlv";
  return baseFileName + (isRelTable ? u".rmv" : u".mov");
}

void TQvlLockFile::WaitRandom() const {
  const int32_t unit = std::max(FTuning.WaitUnit, 1);
  os::Sleep(static_cast<uint32_t>(rtl::Random(unit) + unit / 2));
}

std::chrono::steady_clock::duration TQvlLockFile::WaitBudget() const {
  const int32_t unit = std::max(FTuning.WaitUnit, 1);
  const double averageMs = (unit - 1) / 2.0 + unit / 2;
  return std::chrono::microseconds(static_cast<int64_t>(std::max(FTuning.WaitCount, 0) * averageMs * 1000));
}

void TQvlLockFile::Nap(int32_t& napUs, int32_t capUs, bool randomised) {
  std::this_thread::sleep_for(std::chrono::microseconds(randomised ? napUs / 2 + rtl::Random(napUs) : napUs));
  napUs = std::min(napUs * 2, std::max(capUs, 1));
}

// ---- file access

int64_t TQvlLockFile::FileSize() {
  try {
    return FFileSystem->GetFileSize(FNetFile->Handle());
  } catch (const std::exception&) {
    throw EQvlEngine(kMsgFileReadError, FNetFileName);
  }
}

void TQvlLockFile::ReadAt(int64_t pos, void* buffer, int32_t count) {
  FNetFile->Seek(pos, rtl::TSeekOrigin::soBeginning);
  if (FNetFile->Read(buffer, count) != count) throw EQvlEngine(kMsgFileReadError, FNetFileName);
}

void TQvlLockFile::WriteAt(int64_t pos, const void* buffer, int32_t count) {
  FNetFile->Seek(pos, rtl::TSeekOrigin::soBeginning);
  if (FNetFile->Write(buffer, count) != count) {
    FPrefix.clear();
    throw EQvlEngine(kMsgFileWriteError, FNetFileName);
  }
  // Keep the prefix equal to the file.
  const int64_t prefixSize = static_cast<int64_t>(FPrefix.size());
  if (pos < prefixSize) {
    const int64_t n = std::min<int64_t>(count, prefixSize - pos);
    std::memcpy(FPrefix.data() + pos, buffer, static_cast<size_t>(n));
  }
}

// A header that is cut short or counts a negative number of slots is damage
// that no recount can mend.
void TQvlLockFile::ReadHeader() {
  uint8_t buffer[kQvlLockHeaderSize];
  FNetFile->Seek(0, rtl::TSeekOrigin::soBeginning);
  ParseHeader(buffer, FNetFile->Read(buffer, static_cast<int32_t>(kQvlLockHeaderSize)));
}

void TQvlLockFile::ParseHeader(const uint8_t* buffer, int32_t got) {
  if (got < 0) throw EQvlEngine(kMsgFileReadError, FNetFileName);
  if (got < kQvlLockHeaderSize) throw EQvlEngine(kMsgInvalidLockFile, FNetFileName);
  FTableLockData.Read(buffer);
  if (FTableLockData.ItemCount < 0) throw EQvlEngine(kMsgInvalidLockFile, FNetFileName);
}

// One read for both when the own slot lies near the start of the file, as
// it mostly does; true when the own slot was read.
bool TQvlLockFile::ReadHeaderAndOwnSlot() {
  if (FSessionDataPos < 0) {
    ReadHeader();
    return false;
  }
  // The prefix takes in the own vital-sign byte, which a wait writes with it.
  const int64_t end = SlotPos(FSessionDataPos) + kQvlLockSlotSize;
  if (end > kOneReadLimit) {
    ReadHeader();
    return ReadSlot(FSessionDataPos, FSessionLockData);
  }
  uint8_t buffer[kOneReadLimit];
  FNetFile->Seek(0, rtl::TSeekOrigin::soBeginning);
  const int32_t got = FNetFile->Read(buffer, static_cast<int32_t>(end));
  ParseHeader(buffer, got);
  if (got < end) return false;
  FSessionLockData.Read(buffer + SlotPos(FSessionDataPos));
  FPrefix.assign(buffer, buffer + end);
  return true;
}

void TQvlLockFile::WriteOwnSlotAndHeader(bool withMark) {
  const int64_t slotPos = FSessionDataPos >= 0 ? SlotPos(FSessionDataPos) : -1;
  const int32_t slotBytes = withMark ? static_cast<int32_t>(kQvlLockSlotSize) : kQvlLockSlotDataSize;
  uint8_t slot[kQvlLockSlotSize];
  FSessionLockData.Write(slot);
  if (slotPos < 0 || slotPos + slotBytes > static_cast<int64_t>(FPrefix.size())) {
    if (slotPos >= 0) WriteAt(slotPos, slot, slotBytes);
    WriteHeader();
    return;
  }
  std::vector<uint8_t> bytes = FPrefix;
  std::memcpy(bytes.data() + slotPos, slot, static_cast<size_t>(slotBytes));
  FTableLockData.Write(bytes.data());
  WriteAt(0, bytes.data(), static_cast<int32_t>(slotPos + slotBytes));
}

void TQvlLockFile::WriteHeader() {
  uint8_t buffer[kQvlLockHeaderSize];
  FTableLockData.Write(buffer);
  WriteAt(0, buffer, static_cast<int32_t>(kQvlLockHeaderSize));
}

bool TQvlLockFile::ReadSlot(int32_t index, TQvlSessionLockData& slot) {
  uint8_t buffer[kQvlLockSlotSize] = {};
  FNetFile->Seek(SlotPos(index), rtl::TSeekOrigin::soBeginning);
  const int32_t got = FNetFile->Read(buffer, kQvlLockSlotDataSize);
  if (got < 0) throw EQvlEngine(kMsgFileReadError, FNetFileName);
  if (got != kQvlLockSlotDataSize) return false;
  slot.Read(buffer);
  return true;
}

void TQvlLockFile::WriteSlot(int32_t index, const TQvlSessionLockData& slot) {
  uint8_t buffer[kQvlLockSlotSize];
  slot.Write(buffer);
  WriteAt(SlotPos(index), buffer, kQvlLockSlotDataSize);
}

int32_t TQvlLockFile::SlotsInFile() {
  const int64_t size = FileSize();
  if (size < kQvlLockHeaderSize) return 0;
  return static_cast<int32_t>(std::min<int64_t>((size - kQvlLockHeaderSize) / kQvlLockSlotSize, kQvlMaxLockSlots));
}

// Counts that no set of slots can produce, or that leave out this session
// or the lock it holds; a recount replaces them.
bool TQvlLockFile::CountsOutOfRange() const {
  const TQvlTableLockData& h = FTableLockData;
  const int16_t n = h.ItemCount;
  const auto outside = [](int16_t value, int16_t high) { return value < 0 || value > high; };
  if (outside(h.ReadLocks, n) || outside(h.UpgradeLocks, 1) || outside(h.WriteLocks, 1) ||
      outside(h.LockWaiters, n) || outside(h.WriteWaiters, h.LockWaiters) || outside(h.SessionCount, n))
    return true;
  if (FSessionDataPos < 0) return false;
  switch (FTableLock) {
    case TLock::tltRead:
      if (h.ReadLocks < 1) return true;
      break;
    case TLock::tltUpgrade:
      if (h.UpgradeLocks < 1) return true;
      break;
    case TLock::tltWrite:
      if (h.WriteLocks < 1) return true;
      break;
    default:
      break;
  }
  return h.SessionCount < 1;
}

// ---- the mutex

// The mutex is held for microseconds at a time: retry soon, then less often,
// so that a waiter neither waits a whole wait unit for a short section nor
// polls a long one (exclusive use) at a high rate.
void TQvlLockFile::AcquireMutex() {
  if (FNetFile->LockRange(kQvlLockMutexStart, kQvlLockMutexLength, true)) return;
  const auto deadline = std::chrono::steady_clock::now() + WaitBudget();
  int32_t napUs = kFirstMutexNapUs;
  for (;;) {
    Nap(napUs, std::max(FTuning.WaitUnit, 1) * 1000, true);
    if (FNetFile->LockRange(kQvlLockMutexStart, kQvlLockMutexLength, true)) return;
    if (std::chrono::steady_clock::now() >= deadline) throw EQvlEngine(kMsgTimeout, rtl::FormatArgs{});
  }
}

void TQvlLockFile::ReleaseMutex() {
  FNetFile->UnlockRange(kQvlLockMutexStart, kQvlLockMutexLength, true);
}

void TQvlLockFile::Enter() {
  if (FEntered > 0) {
    ++FEntered;
    return;
  }
  if (!FNetFile) throw EQvlEngine(kMsgLoginError, u"not logged in");
  AcquireMutex();
  FEntered = 1;
  try {
    const bool ownSlotRead = ReadHeaderAndOwnSlot();
    // The own slot was cut away, left out of the count or overwritten: the
    // file no longer knows this session.
    if (FSessionDataPos >= 0 &&
        (FSessionDataPos >= FTableLockData.ItemCount || !ownSlotRead || FSessionLockData.Id != FSessionId))
      throw EQvlEngine(kMsgInvalidLockFile, FNetFileName);
    // This session knows best which table lock it holds.
    bool recount = false;
    if (FSessionDataPos >= 0 && FSessionLockData.TableLock != FTableLock) {
      FSessionLockData.TableLock = FTableLock;
      WriteOwnSlot();
      recount = true;
    }
    if (FPendingWait != TLock::tltNone) TakeBackWait();
    if (recount || CountsOutOfRange()) CheckSessions();
  } catch (...) {
    FEntered = 0;
    FPrefix.clear();
    ReleaseMutex();
    throw;
  }
}

void TQvlLockFile::Leave() {
  if (FEntered <= 0) return;
  if (--FEntered == 0) {
    FPrefix.clear();
    ReleaseMutex();
  }
}

// ---- log-in and log-out

void TQvlLockFile::LogIn(const String& baseFileName, int16_t tableLevel, bool isRelTable) {
  LogOut();
  // Id 0 marks a free slot: such a session would share its slot with the next one.
  if (FSessionId == 0) throw EQvlEngine(kMsgInvalidConnectionId, rtl::FormatArgs{});
  FNetFileName = LockFileName(baseFileName, tableLevel, isRelTable);
  FMovFileName = MoveFileName(baseFileName, tableLevel, isRelTable);
  OpenNetFile();  // returns inside the mutex
  try {
    if (FTableLockData.Tag != kQvlLockFileTag || FTableLockData.Version != kQvlLockFileVersion)
      throw EQvlEngine(kMsgInvalidLockFile, FNetFileName);
    TakeSlot();
    SetTableLock(TLock::tltNone);
    FChangeCount = 0;
    FMovePos = 0;
    Leave();
  } catch (...) {
    CloseFiles(false);  // closing gives back the mutex; the file stays
    throw;
  }
  try {
    OpenMovFile();
  } catch (...) {
    LogOut();
    throw;
  }
}

// Opens the lock file shared, creating it when it is missing, and enters the
// mutex. A file shorter than its header has a creator that died before it
// wrote one, or one that has not taken the mutex yet: every header is written
// under the mutex and only into such a file, so completing it here is safe.
void TQvlLockFile::OpenNetFile() {
  String lastError;
  bool wait = false;
  for (int32_t attempt = 0;; ++attempt) {
    if (attempt > FTuning.WaitCount) throw EQvlEngine(kMsgLoginError, lastError);
    if (wait) WaitRandom();
    wait = true;
    try {
      FNetFile = std::make_unique<TmkFileSystemStream>(FNetFileName, kSharedReadWrite, *FFileSystem);
    } catch (const rtl::EFOpenError& e) {
      const int32_t code = FFileSystem->GetLastError();
      lastError = e.Message();
      if (os::IsMissingFileError(code)) {
        wait = !CreateNetFile();
        continue;
      }
      if (IsRaceCode(code)) continue;  // being created or deleted: try again
      throw EQvlEngine(kMsgLoginError, lastError);
    }
    try {
      AcquireMutex();
    } catch (...) {
      FNetFile.reset();
      throw;
    }
    FEntered = 1;
    try {
      if (FileSize() < kQvlLockHeaderSize) {
        FTableLockData = TQvlTableLockData::Fresh();
        WriteHeader();
      }
      ReadHeader();
    } catch (...) {
      CloseFiles(false);
      throw;
    }
    return;
  }
}

// O_EXCL: a creation never empties a file that a racing session made (and
// is perhaps using); it then opens that one. True when this call made it.
bool TQvlLockFile::CreateNetFile() {
  FFileSystem->ForcePath(os::ExtractFilePath(FNetFileName));
  const int32_t handle = FFileSystem->CreateNewFile(FNetFileName);
  if (!TmkFileSystem::IsValidHandle(handle)) {
    if (IsRaceCode(FFileSystem->GetLastError())) return false;
    throw EQvlEngine(kMsgNoWriteAccess, FNetFileName);
  }
  THandleCloser closer(*FFileSystem, handle);
  // Without the mutex an opener holds it and completes the header itself.
  if (FFileSystem->LockFile(handle, kQvlLockMutexStart, kQvlLockMutexStart + kQvlLockMutexLength, true) != 1)
    return true;
  bool written = false;
  try {
    written = FFileSystem->GetFileSize(handle) >= kQvlLockHeaderSize;
    if (!written) {
      uint8_t buffer[kQvlLockHeaderSize];
      TQvlTableLockData::Fresh().Write(buffer);
      written = FFileSystem->FileWrite(handle, 0, buffer, static_cast<int32_t>(kQvlLockHeaderSize)) ==
                kQvlLockHeaderSize;
    }
  } catch (const std::exception&) {
    written = false;
  }
  FFileSystem->UnlockFile(handle, kQvlLockMutexStart, kQvlLockMutexStart + kQvlLockMutexLength, true);
  if (!written) throw EQvlEngine(kMsgNoWriteAccess, FNetFileName);
  return true;
}

// Under the mutex: the first free slot or a new one at the end. The vital
// sign is locked before the slot is written, so that a slot which only looks
// free (a damaged file) is never taken from a live session.
void TQvlLockFile::TakeSlot() {
  CheckSessions();
  TQvlTableLockData& h = FTableLockData;
  int32_t index = -1;
  TQvlSessionLockData slot;
  for (int32_t i = 0; index < 0; ++i) {
    if (i >= kQvlMaxLockSlots) throw EQvlEngine(kMsgCapacityReached, FNetFileName);
    if (i < h.ItemCount && ReadSlot(i, slot) && slot.Id != 0) continue;
    if (FNetFile->LockRange(VitalPos(i), 1, true)) index = i;
  }
  try {
    FSessionLockData = TQvlSessionLockData{};
    FSessionLockData.Id = FSessionId;
    FSessionLockData.Name = rtl::StringToAnsi(FSessionName).substr(0, kQvlLockNameLength);
    FSessionLockData.VitalSign = kQvlVitalSign;
    uint8_t buffer[kQvlLockSlotSize];
    FSessionLockData.Write(buffer);
    WriteAt(SlotPos(index), buffer, static_cast<int32_t>(kQvlLockSlotSize));
    const bool skipped = index > h.ItemCount;
    if (index >= h.ItemCount) h.ItemCount = static_cast<int16_t>(index + 1);
    ++h.SessionCount;
    WriteHeader();
    FSessionDataPos = index;
    // Slots beyond the count whose vital signs are held belong to live
    // sessions that the count had lost: count them again.
    if (skipped) CheckSessions();
  } catch (...) {
    FSessionDataPos = -1;
    FNetFile->UnlockRange(VitalPos(index), 1, true);
    throw;
  }
}

// The journal is opened with O_EXCL creation, so a late creator never empties
// what another session has appended; only moves added from now on are read.
void TQvlLockFile::OpenMovFile() {
  FMovFile = std::make_unique<TmkFileSystemQvlStream>(*FFileSystem);
  for (int32_t attempt = 0;; ++attempt) {
    const int32_t created = FFileSystem->CreateNewFile(FMovFileName);
    if (TmkFileSystem::IsValidHandle(created)) {
      FFileSystem->CloseFile(created);
    } else if (!IsRaceCode(FFileSystem->GetLastError())) {
      throw EQvlEngine(kMsgNoWriteAccess, FMovFileName);
    }
    if (FMovFile->Reset(FMovFileName, kSharedReadWrite) == 0) break;
    const int32_t code = FFileSystem->GetLastError();
    // Missing again or held by a deleting session: it is about to go; retry.
    if ((!os::IsMissingFileError(code) && !IsRaceCode(code)) || attempt >= FTuning.WaitCount)
      throw EQvlEngine(kMsgLoginError, rtl::Format(u"Cannot open file \"%s\"", {FMovFileName}));
    WaitRandom();
  }
  const int64_t size = FMovFile->Size();
  if (size < 0) throw EQvlEngine(kMsgFileReadError, FMovFileName);
  FMovePos = size;
  FMoveEnd = -1;
}

// The last session out deletes the journal under the mutex and then the lock
// file. The file system refuses to delete a file that another handle has
// open (it takes an exclusive share lock to delete), so a session that opened
// the lock file meanwhile keeps it; an opener never gets a deleted file, since
// opening re-checks the file's identity after taking its share lock.
void TQvlLockFile::LogOut() {
  // A transaction still open here is undone by whoever opens its log.
  DropTransactionMoves();
  if (!FNetFile) {
    FMovFile.reset();
    FPendingMoves.clear();
    return;
  }
  bool last = false;
  std::exception_ptr failure;
  // Moves kept under a write lock that was not given back still go out
  // while the slot is held.
  try {
    WriteRecordMoves();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    TQvlLockFileScope scope(*this);
    TQvlTableLockData& h = FTableLockData;
    if (FSessionDataPos >= 0) {
      FNetFile->UnlockRange(VitalPos(FSessionDataPos), 1, true);
      WriteSlot(FSessionDataPos, TQvlSessionLockData{});
      FSessionDataPos = -1;
      FSessionLockData = TQvlSessionLockData{};
      --h.SessionCount;
      WriteHeader();
    }
    try {
      CheckSessions();
    } catch (const EQvlEngine&) {
      // Live slots that disagree: others are there, so nothing is deleted.
    }
    last = h.SessionCount <= 0;
    if (last && FMovFile) {
      FMovFile->Close();
      FMovFile->Erase();
    }
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  CloseFiles(last);
  if (failure) std::rethrow_exception(failure);
}

void TQvlLockFile::CloseFiles(bool deleteThem) {
  if (FMovFile) FMovFile->Close();
  FMovFile.reset();
  FPendingMoves.clear();
  FTransactionMoves = kNoTransaction;
  FTransactionSwitches.clear();
  FNetFile.reset();  // closing gives back the mutex and the vital sign
  FEntered = 0;
  FSessionDataPos = -1;
  FSessionLockData = TQvlSessionLockData{};
  FKeptEditRecNo = 0;
  SetTableLock(TLock::tltNone);
  FPendingWait = TLock::tltNone;
  FAhead.clear();
  if (deleteThem) FFileSystem->DeleteFile(FNetFileName);  // refused while another handle has it open
}

// ---- dead sessions and the recount

bool TQvlLockFile::CheckSessions() {
  TQvlTableLockData& h = FTableLockData;
  bool removed = false;
  bool cut = false;
  bool changedByDead = false;
  int16_t sessions = 0, readers = 0, upgraders = 0, writers = 0, waiters = 0, writeWaiters = 0;
  const int64_t size = FileSize();
  TQvlSessionLockData slot;
  for (int32_t i = 0; i < h.ItemCount; ++i) {
    if (size < SlotPos(i + 1)) {
      // The slot array is cut short: keep the whole slots.
      h.ItemCount = static_cast<int16_t>(size < kQvlLockHeaderSize ? 0 : (size - kQvlLockHeaderSize) / kQvlLockSlotSize);
      try {
        FFileSystem->SetFileSize(FNetFile->Handle(), SlotPos(h.ItemCount));
      } catch (const std::exception&) {
        throw EQvlEngine(kMsgFileWriteError, FNetFileName);
      }
      cut = true;
      break;
    }
    if (!ReadSlot(i, slot) || slot.Id == 0) continue;
    const bool live = i == FSessionDataPos || FNetFile->IsRangeLocked(VitalPos(i), 1);
    if (!live) {
      // A session that died holding the upgrade or write lock may have
      // written pages without counting the change, which its release would
      // have done: count it, so every session drops its cached pages.
      if (slot.TableLock == TLock::tltUpgrade || slot.TableLock == TLock::tltWrite) {
        ++h.ChangeCount;
        changedByDead = true;
      }
      WriteSlot(i, TQvlSessionLockData{});
      removed = true;
      continue;
    }
    ++sessions;
    if (slot.DesiredLock != TLock::tltNone) {
      ++waiters;
      if (slot.DesiredLock == TLock::tltWrite) ++writeWaiters;
    }
    switch (slot.TableLock) {
      case TLock::tltRead:
        if (writers > 0) throw EQvlEngine(kMsgNetworkError, kReadAndWriteLocks);
        ++readers;
        break;
      case TLock::tltUpgrade:
        if (upgraders > 0 || writers > 0) throw EQvlEngine(kMsgNetworkError, kUpgradeAndWriteLocks);
        ++upgraders;
        break;
      case TLock::tltWrite:
        if (readers > 0 || upgraders > 0 || writers > 0) throw EQvlEngine(kMsgNetworkError, kReadAndWriteLocks);
        ++writers;
        break;
      default:
        break;
    }
  }
  if (cut || changedByDead || h.ReadLocks != readers || h.UpgradeLocks != upgraders || h.WriteLocks != writers ||
      h.LockWaiters != waiters || h.WriteWaiters != writeWaiters || h.SessionCount != sessions) {
    h.ReadLocks = readers;
    h.UpgradeLocks = upgraders;
    h.WriteLocks = writers;
    h.LockWaiters = waiters;
    h.WriteWaiters = writeWaiters;
    h.SessionCount = sessions;
    WriteHeader();
  }
  if (removed && OnHijack) OnHijack();
  return removed;
}

// ---- table locks

void TQvlLockFile::IncrementChangeCount() {
  ++FTableLockData.ChangeCount;
  FChangeCount = FTableLockData.ChangeCount;
}

void TQvlLockFile::ReleaseOwnLock(TLock lock) {
  // The change count that tells the others to read the moves goes out after
  // them; a failure leaves the lock held and the moves kept.
  if (lock == TLock::tltWrite) WriteRecordMoves();
  TQvlTableLockData& h = FTableLockData;
  if (lock == TLock::tltWrite && FKeptEditRecNo != 0) {
    // The kept claim goes to the own slot, which the caller writes with the
    // lock's release, before any other session may claim a record.
    FSessionLockData.EditRecNo = FKeptEditRecNo;
    FKeptEditRecNo = 0;
  }
  switch (lock) {
    case TLock::tltRead:
      if (h.ReadLocks > 0) --h.ReadLocks;
      break;
    case TLock::tltUpgrade:
      h.UpgradeLocks = 0;
      IncrementChangeCount();
      break;
    case TLock::tltWrite:
      h.WriteLocks = 0;
      IncrementChangeCount();
      break;
    default:
      return;
  }
  FSessionLockData.TableLock = TLock::tltNone;
  SetTableLock(TLock::tltNone);
}

void TQvlLockFile::TakeOwnLock(TLock lock) {
  TQvlTableLockData& h = FTableLockData;
  switch (lock) {
    case TLock::tltRead:
      ++h.ReadLocks;
      break;
    case TLock::tltUpgrade:
      h.UpgradeLocks = 1;
      break;
    case TLock::tltWrite:
      h.WriteLocks = 1;
      break;
    default:
      break;
  }
  FSessionLockData.TableLock = lock;
}

bool TQvlLockFile::CanGrant(const TQvlTableLockData& h, TLock fromLock, TLock toLock) {
  const int32_t held = h.ReadLocks + h.UpgradeLocks + h.WriteLocks;
  switch (toLock) {
    case TLock::tltRead:
      return h.WriteLocks == 0 && (fromLock == TLock::tltNone || h.WriteWaiters == 0);
    case TLock::tltUpgrade:
      if (fromLock == TLock::tltNone) return h.UpgradeLocks == 0 && h.WriteLocks == 0;
      return fromLock == TLock::tltRead && h.UpgradeLocks + h.WriteLocks == 0;
    case TLock::tltWrite:
      if (fromLock == TLock::tltNone) return held == 0;
      return (fromLock == TLock::tltRead || fromLock == TLock::tltUpgrade) && held <= 1;
    default:
      return false;
  }
}

// One attempt on the fresh header. A read lock taken from a held read or
// upgrade lock gives that lock back first, so no count is left behind.
bool TQvlLockFile::TryLockTable(TLock fromLock, TLock toLock) {
  if (!CanGrant(FTableLockData, fromLock, toLock)) return false;
  if (!AheadServed()) return false;
  ReleaseOwnLock(fromLock);
  TakeOwnLock(toLock);
  return true;
}

// The recovery of a dead session (OnHijack) runs inside the wait and may
// take this session's lock and keep it. The wait then goes on from the lock
// the session holds now; one at least as strong as wanted is brought down to
// it, or the session would wait for itself.
bool TQvlLockFile::TryAfterHijack(TLock& fromLock, TLock toLock) {
  const TLock own = FSessionLockData.TableLock;
  if (own != fromLock && static_cast<int32_t>(own) >= static_cast<int32_t>(toLock)) {
    ReleaseOwnLock(own);
    TakeOwnLock(toLock);
    return true;
  }
  fromLock = own;
  // A wait that holds a lock now queues behind nobody.
  if (fromLock != TLock::tltNone) FAhead.clear();
  return TryLockTable(fromLock, toLock);
}

bool TQvlLockFile::PeekHeader(TQvlTableLockData& header) {
  uint8_t buffer[kQvlLockHeaderSize];
  FNetFile->Seek(0, rtl::TSeekOrigin::soBeginning);
  if (FNetFile->Read(buffer, static_cast<int32_t>(kQvlLockHeaderSize)) != kQvlLockHeaderSize) return false;
  header.Read(buffer);
  return true;
}

void TQvlLockFile::TakeBackWait() {
  TQvlTableLockData& h = FTableLockData;
  const TLock desired = FPendingWait != TLock::tltNone ? FPendingWait : FSessionLockData.DesiredLock;
  FSessionLockData.DesiredLock = TLock::tltNone;
  if (h.LockWaiters > 0) --h.LockWaiters;
  if (desired == TLock::tltWrite && h.WriteWaiters > 0) --h.WriteWaiters;
  WriteOwnSlotAndHeader();
  FPendingWait = TLock::tltNone;
}

std::vector<uint8_t> TQvlLockFile::ReadSlots(int32_t count) {
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max(count, 0)) * kQvlLockSlotSize);
  if (bytes.empty()) return bytes;
  FNetFile->Seek(kQvlLockHeaderSize, rtl::TSeekOrigin::soBeginning);
  const int32_t got = FNetFile->Read(bytes.data(), static_cast<int32_t>(bytes.size()));
  if (got < 0) throw EQvlEngine(kMsgFileReadError, FNetFileName);
  bytes.resize(static_cast<size_t>(got) - static_cast<size_t>(got) % kQvlLockSlotSize);
  return bytes;
}

// Only live waits count: a session that died while it waited holds nobody
// back, even before its slot is cleared.
void TQvlLockFile::QueueBehind(TLock toLock) {
  FAhead.clear();
  if (FTableLockData.LockWaiters <= 0) return;
  const std::vector<uint8_t> slots = ReadSlots(FTableLockData.ItemCount);
  const auto count = static_cast<int32_t>(slots.size() / kQvlLockSlotSize);
  TQvlSessionLockData slot;
  for (int32_t i = 0; i < count; ++i) {
    if (i == FSessionDataPos) continue;
    const uint8_t* bytes = slots.data() + static_cast<size_t>(i) * kQvlLockSlotSize;
    slot.Read(bytes);
    if (slot.Id == 0 || !QueuesBehind(toLock, slot.DesiredLock)) continue;
    if (!FNetFile->IsRangeLocked(VitalPos(i), 1)) continue;
    FAhead.push_back({i, slot.Id, slot.DesiredLock, bytes[kQvlLockSlotVitalOffset]});
  }
}

// A wait has ended once its slot no longer shows it: another session, no
// wait or another one (a new mark), or nobody alive behind the slot.
bool TQvlLockFile::AheadServed() {
  if (FAhead.empty()) return true;
  int32_t count = 0;
  for (const TAheadWait& wait : FAhead) count = std::max(count, wait.Slot + 1);
  const std::vector<uint8_t> slots = ReadSlots(count);
  TQvlSessionLockData slot;
  std::erase_if(FAhead, [&](const TAheadWait& wait) {
    const size_t at = static_cast<size_t>(wait.Slot) * kQvlLockSlotSize;
    if (at + kQvlLockSlotSize > slots.size()) return true;
    slot.Read(slots.data() + at);
    return slot.Id != wait.Id || slot.DesiredLock != wait.Desired ||
           slots[at + kQvlLockSlotVitalOffset] != wait.Mark || !FNetFile->IsRangeLocked(VitalPos(wait.Slot), 1);
  });
  return FAhead.empty();
}

bool TQvlLockFile::TurnIsDue() {
  if (!FNetFile || FTableLock == TLock::tltNone) return false;
  const auto turn = std::chrono::milliseconds(kQvlLockTurnUnits * std::max(FTuning.WaitUnit, 1));
  if (std::chrono::steady_clock::now() - FHeldSince < turn) return false;
  TQvlTableLockData peek;
  return PeekHeader(peek) && peek.LockWaiters > 0;
}

// The wait registers itself in the own slot and the header, with a new mark,
// so that the sessions asking after it queue behind it; every attempt is on
// a fresh header. Between attempts the waiter sleeps one WaitRandom, in naps
// after which it peeks at the file without the mutex: when the lock looks
// free for it it attempts at once. The peek is only a hint; the attempt
// decides.
bool TQvlLockFile::LockTable(TLock fromLock, TLock toLock, bool immediate) {
  // A recovery that OnHijack runs inside the wait may lock on its own.
  std::vector<TAheadWait> outer;
  outer.swap(FAhead);
  const rtl::TScopeExit restore([this, &outer] { FAhead.swap(outer); });
  TQvlLockFileScope scope(*this);
  // Not even an attempt at once passes those already waiting; nor does a
  // reader that would move up at once: it gives its read lock back and
  // queues instead (the table does so). A session that waits holding a lock,
  // or holds the upgrade lock, which no other session can hold, passes them:
  // they may wait for it.
  if (fromLock == TLock::tltNone || (fromLock == TLock::tltRead && immediate)) QueueBehind(toLock);
  bool granted = TryLockTable(fromLock, toLock);
  if (granted) {
    WriteOwnSlotAndHeader();
  } else if (!immediate) {
    TQvlTableLockData& h = FTableLockData;
    FSessionLockData.DesiredLock = toLock;
    FSessionLockData.VitalSign = ++FWaitMark;
    ++h.LockWaiters;
    if (toLock == TLock::tltWrite) ++h.WriteWaiters;
    WriteOwnSlotAndHeader(true);
    try {
      using Clock = std::chrono::steady_clock;
      const Clock::time_point deadline = Clock::now() + WaitBudget();
      // A session that died holding the lock is looked for now and then, not
      // only when the whole wait is over.
      Clock::time_point nextDeadCheck = Clock::now() + kDeadSessionCheckInterval;
      const int32_t unit = std::max(FTuning.WaitUnit, 1);
      while (!granted && Clock::now() < deadline && !Abandoned()) {
        scope.Leave();
        const Clock::time_point attemptAt =
            Clock::now() + std::chrono::milliseconds(rtl::Random(unit) + unit / 2);
        int32_t napUs = kFirstTableNapUs;
        TQvlTableLockData peek;
        while (Clock::now() < attemptAt) {
          Nap(napUs, kTableNapCapUs, false);
          if (PeekHeader(peek) && CanGrant(peek, fromLock, toLock) && AheadServed()) break;
        }
        scope.Enter();
        granted = TryLockTable(fromLock, toLock);
        if (!granted && Clock::now() >= nextDeadCheck) {
          nextDeadCheck = Clock::now() + kDeadSessionCheckInterval;
          if (CheckSessions()) granted = TryAfterHijack(fromLock, toLock);
        }
      }
      if (!granted && CheckSessions()) granted = TryAfterHijack(fromLock, toLock);
      TakeBackWait();  // also writes a granted lock to slot and header
    } catch (...) {
      // The wait must not stay in the file: withdraw it now or at the next Enter.
      FPendingWait = toLock;
      if (scope.Entered()) {
        try {
          TakeBackWait();
        } catch (...) {
        }
      }
      throw;
    }
  }
  if (granted) SetTableLock(toLock);
  return granted;
}

void TQvlLockFile::UnlockTable(TLock fromLock, TLock toLock) {
  TQvlLockFileScope scope(*this);
  ReleaseOwnLock(fromLock);
  TakeOwnLock(toLock);
  WriteOwnSlotAndHeader();
  SetTableLock(toLock);
}

bool TQvlLockFile::UnlockTableIfRequired(TLock fromLock, TLock toLock) {
  TQvlLockFileScope scope(*this);
  if (FTableLockData.LockWaiters <= 0) return false;
  UnlockTable(fromLock, toLock);
  return true;
}

bool TQvlLockFile::LockExclusive() {
  Enter();
  bool alone = false;
  try {
    CheckSessions();
    alone = FTableLockData.SessionCount == 1;
  } catch (const std::exception&) {
    alone = false;
  }
  if (!alone) Leave();
  return alone;
}

void TQvlLockFile::UnlockExclusive() { Leave(); }

// ---- record locks

void TQvlLockFile::SetTableLock(TLock lock) {
  // Other sessions may append moves while this one holds no write lock.
  if (lock != TLock::tltWrite || FTableLock != TLock::tltWrite) FMoveEnd = -1;
  if (FTableLock == TLock::tltNone && lock != TLock::tltNone) FHeldSince = std::chrono::steady_clock::now();
  FTableLock = lock;
  FNoEditsUnderWrite = false;
}

bool TQvlLockFile::TryLockRecord(int32_t recordNo, bool Take) {
  if (FTableLockData.WriteLocks != 0 && FTableLock != TLock::tltWrite) return false;
  TQvlSessionLockData slot;
  bool anyEdit = FSessionLockData.EditRecNo != 0;
  for (int32_t i = 0; i < FTableLockData.ItemCount; ++i) {
    if (i == FSessionDataPos) continue;
    if (!ReadSlot(i, slot)) {
      anyEdit = true;  // slots not read are not known to be free
      break;
    }
    const int32_t edited = slot.Id != 0 ? SwitchedRecord(slot.EditRecNo) : 0;
    if (edited != 0 && edited == recordNo) return false;
    if (edited != 0) anyEdit = true;
  }
  if (!Take) {
    FNoEditsUnderWrite = FTableLock == TLock::tltWrite && !anyEdit;
    return true;
  }
  FNoEditsUnderWrite = false;
  FKeptEditRecNo = 0;
  FSessionLockData.EditRecNo = recordNo;
  WriteOwnSlot();
  return true;
}

bool TQvlLockFile::RecordIsFree(int32_t recordNo) {
  if (FTableLock == TLock::tltWrite && FNoEditsUnderWrite) return true;
  TQvlLockFileScope scope(*this);
  if (TryLockRecord(recordNo, false)) return true;
  scope.Leave();
  WaitRandom();
  scope.Enter();
  if (TryLockRecord(recordNo, false)) return true;
  return CheckSessions() && TryLockRecord(recordNo, false);
}

bool TQvlLockFile::LockRecord(int32_t recordNo) {
  const auto keep = [this, recordNo] {
    if (FTableLock != TLock::tltWrite || !FNoEditsUnderWrite || FSessionLockData.EditRecNo != 0) return false;
    FKeptEditRecNo = recordNo;
    return true;
  };
  if (keep()) return true;
  TQvlLockFileScope scope(*this);
  if (FTableLock == TLock::tltWrite && TryLockRecord(recordNo, false) && keep()) return true;
  if (TryLockRecord(recordNo)) return true;
  scope.Leave();
  WaitRandom();
  scope.Enter();
  if (TryLockRecord(recordNo)) return true;
  return CheckSessions() && TryLockRecord(recordNo);
}

void TQvlLockFile::UnlockRecord(int32_t) {
  if (FKeptEditRecNo != 0) {
    FKeptEditRecNo = 0;
    return;
  }
  TQvlLockFileScope scope(*this);
  FSessionLockData.EditRecNo = 0;
  WriteOwnSlot();
}

int32_t TQvlLockFile::SwitchedRecord(int32_t editRecNo) const {
  for (const auto& [from, to] : FTransactionSwitches) {
    if (editRecNo == from) editRecNo = to;
  }
  return editRecNo;
}

// Free slots are skipped (they must stay all zero), and so is record 0,
// which stands for no edit record: no session gains a lock it never took.
void TQvlLockFile::SwitchOtherSlots(const std::vector<std::pair<int32_t, int32_t>>& switches) {
  TQvlLockFileScope scope(*this);
  TQvlSessionLockData slot;
  for (int32_t i = 0; i < FTableLockData.ItemCount && ReadSlot(i, slot); ++i) {
    if (slot.Id == 0 || slot.EditRecNo == 0 || i == FSessionDataPos) continue;
    int32_t edited = slot.EditRecNo;
    for (const auto& [from, to] : switches) {
      if (edited == from) edited = to;
    }
    if (edited == slot.EditRecNo) continue;
    slot.EditRecNo = edited;
    WriteSlot(i, slot);
  }
}

// The own edit lock moves at once, with this session's accessors; a
// transaction's switches of the other slots wait for its commit: until
// then nobody else can claim a record, and a rollback must not leave
// another session's lock on a record it does not edit.
void TQvlLockFile::SwitchRecordLock(int32_t fromRecNo, int32_t toRecNo) {
  if (fromRecNo == 0) return;
  if (FKeptEditRecNo == fromRecNo) FKeptEditRecNo = toRecNo;
  if (FTableLock == TLock::tltWrite && FNoEditsUnderWrite) return;
  TQvlLockFileScope scope(*this);
  if (FSessionDataPos >= 0 && FSessionLockData.EditRecNo == fromRecNo) {
    FSessionLockData.EditRecNo = toRecNo;
    WriteOwnSlot();
  }
  if (FTransactionMoves == kNoTransaction) {
    SwitchOtherSlots({{fromRecNo, toRecNo}});
    return;
  }
  // Only a switch that moves a lock is kept: no slot can claim a record
  // before the transaction ends, so one that moves none never will.
  TQvlSessionLockData slot;
  for (int32_t i = 0; i < FTableLockData.ItemCount && ReadSlot(i, slot); ++i) {
    if (slot.Id == 0 || i == FSessionDataPos || SwitchedRecord(slot.EditRecNo) != fromRecNo) continue;
    FTransactionSwitches.emplace_back(fromRecNo, toRecNo);
    return;
  }
}

// ---- header values

bool TQvlLockFile::CheckUpdate() {
  TQvlLockFileScope scope(*this);
  return FTableLockData.ChangeCount > FChangeCount;
}

void TQvlLockFile::WriteIndexCount(int16_t indexCount) {
  TQvlLockFileScope scope(*this);
  FTableLockData.IndexCount = indexCount;
  WriteHeader();
}

int32_t TQvlLockFile::ReadLockWaiters() {
  TQvlLockFileScope scope(*this);
  return FTableLockData.LockWaiters;
}

void TQvlLockFile::GetLockInfo(TQvlTableUsage& tableUsage) {
  std::memset(&tableUsage, 0, sizeof(tableUsage));
  TQvlLockFileScope scope(*this);
  const TQvlTableLockData& h = FTableLockData;
  const int32_t slots = std::min<int32_t>(h.ItemCount, SlotsInFile());
  if (slots > kQvlMaxUserInfo) throw EQvlEngine(kMsgCapacityReached, FNetFileName);
  tableUsage.ItemCount = h.ItemCount;
  tableUsage.UserCount = h.SessionCount;
  tableUsage.ReadCount = h.ReadLocks;
  tableUsage.UpgradeCount = h.UpgradeLocks;
  tableUsage.WriteCount = h.WriteLocks;
  tableUsage.WaitCount = h.LockWaiters;
  tableUsage.WaitWriteCount = h.WriteWaiters;
  tableUsage.UpdateCount = static_cast<int32_t>(static_cast<uint32_t>(h.ChangeCount));
  TQvlSessionLockData slot;
  for (int32_t i = 0; i < slots && ReadSlot(i, slot); ++i) {
    TQvlUserInfo& info = tableUsage.UserInfo[i];
    info.Name[0] = static_cast<uint8_t>(slot.Name.size());
    std::memcpy(info.Name + 1, slot.Name.data(), slot.Name.size());
    info.Id = static_cast<int32_t>(static_cast<uint32_t>(slot.Id));
    info.Used = slot.Id != 0;
    switch (slot.TableLock) {
      case TLock::tltRead: info.LockType = 1; break;
      case TLock::tltUpgrade: info.LockType = 2; break;
      case TLock::tltWrite: info.LockType = -1; break;
      default: info.LockType = 0; break;
    }
    info.Reserved = 0;
    info.EditRecNo = i == FSessionDataPos ? GetLockedRecord() : SwitchedRecord(slot.EditRecNo);
  }
}

// ---- record moves

void TQvlLockFile::AddRecordMove(int32_t fromRecNo, int32_t toRecNo) {
  if (!FMovFile) throw EQvlEngine(kMsgFileWriteError, FMovFileName);
  uint8_t entry[kQvlRecordMoveSize];
  TmkMemory::WriteInt32(entry, 0, toRecNo);
  TmkMemory::WriteInt32(entry, 4, fromRecNo);
  FPendingMoves.insert(FPendingMoves.end(), entry, entry + kQvlRecordMoveSize);
  if (FTableLock != TLock::tltWrite) WriteRecordMoves();
}

// One write, of whole entries, so that a reader never meets half an entry.
// A tail that is not a whole entry (a write that failed part way) was never
// read by anybody: it is written over. Under the write lock nobody else
// appends, so moves whose write failed are kept and go to the same place
// again; without it they are dropped. A running transaction's moves stay.
void TQvlLockFile::WriteRecordMoves() {
  const size_t ready = std::min(FPendingMoves.size(), FTransactionMoves);
  if (ready == 0) return;
  const bool underWrite = FTableLock == TLock::tltWrite;
  const auto dropReady = [this, ready] {
    FPendingMoves.erase(FPendingMoves.begin(), FPendingMoves.begin() + static_cast<std::ptrdiff_t>(ready));
    if (FTransactionMoves != kNoTransaction) FTransactionMoves -= ready;
  };
  if (!FMovFile) {
    if (!underWrite) dropReady();
    throw EQvlEngine(kMsgFileWriteError, FMovFileName);
  }
  int64_t end = underWrite && FMoveEnd >= 0 ? FMoveEnd : FMovFile->Size();
  if (end >= 0) end -= end % kQvlRecordMoveSize;
  const auto count = static_cast<int32_t>(ready);
  if (end < 0 || FMovFile->WriteNBytes(count, FPendingMoves.data(), false, end) != 0) {
    FMoveEnd = underWrite ? end : -1;
    if (!underWrite) dropReady();
    throw EQvlEngine(kMsgFileWriteError, FMovFileName);
  }
  dropReady();
  FMovePos = end + count;
  FMoveEnd = underWrite ? FMovePos : -1;
}

void TQvlLockFile::BeginTransactionMoves() {
  if (FTransactionMoves == kNoTransaction) FTransactionMoves = FPendingMoves.size();
}

// The switches go first: once the moves are read, the edit locks must
// already stand where the moved records do.
void TQvlLockFile::KeepTransactionMoves() {
  if (FTransactionMoves == kNoTransaction) return;
  FTransactionMoves = kNoTransaction;
  const std::vector<std::pair<int32_t, int32_t>> switches = std::move(FTransactionSwitches);
  FTransactionSwitches.clear();
  if (!switches.empty()) SwitchOtherSlots(switches);
}

void TQvlLockFile::DropTransactionMoves() {
  if (FTransactionMoves == kNoTransaction) return;
  FPendingMoves.resize(std::min(FPendingMoves.size(), FTransactionMoves));
  FTransactionSwitches.clear();
  FTransactionMoves = kNoTransaction;
}

// An entry that is not complete yet is not read.
bool TQvlLockFile::ReadRecordMove(int32_t& fromRecNo, int32_t& toRecNo) {
  if (!FMovFile) return false;
  const int64_t size = FMovFile->Size();
  if (size < 0) throw EQvlEngine(kMsgFileReadError, FMovFileName);
  if (FMovePos + kQvlRecordMoveSize > size) return false;
  uint8_t entry[kQvlRecordMoveSize];
  if (FMovFile->ReadNBytes(static_cast<int32_t>(kQvlRecordMoveSize), entry, false, FMovePos) != 0)
    throw EQvlEngine(kMsgFileReadError, FMovFileName);
  toRecNo = TmkMemory::ReadInt32(entry, 0);
  fromRecNo = TmkMemory::ReadInt32(entry, 4);
  FMovePos += kQvlRecordMoveSize;
  return true;
}

}  // namespace engine
