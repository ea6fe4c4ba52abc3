// The undo log, written forwards and read backwards through the back-length
// that ends each entry: its start and the versions it is read in, the
// actions, their rollback, and a torn tail's end. The page images a log keeps
// are in QvlRedoJournal.cpp.
#include "engine/storage/files/QvlRedoLog.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <utility>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/files/QvlDataFile.h"
#include "engine/storage/files/QvlRedoLogReader.h"
#include "platform/os/OsError.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/ScopeExit.h"

namespace engine {

namespace rtl = platform::rtl;

namespace {

// The log is this session's alone: read/write, nobody else may open it.
constexpr int32_t kLogOpenMode = fmOpenReadWrite | fmShareExclusive;
// The owner lock: an exclusive byte-range lock on the magic, held while the
// log is open, which the operating system drops when the owner dies.
constexpr int64_t kOwnerLockStart = 0;
constexpr int64_t kOwnerLockLength = 4;

// Held actions go into the file once they fill this many bytes.
constexpr size_t kHeldLimit = 256 * 1024;

// The key stream of an enciphered payload is made in pieces of this many
// bytes, each of blocks of kKeyBlock bytes (a whole number of cipher blocks
// of every method) that name the log's salt, the place of the bytes they
// cover and the block's number: no two blocks of a log's stream are made
// from the same bytes, so no two payloads share a stream, however short or
// alike. Salt and place lead, so that the first cipher block of each piece
// (whose chain starts afresh) differs too when a method's blocks are of
// 8 bytes.
constexpr size_t kKeyBlock = 16;
constexpr size_t kKeyPiece = 32768;


// The bytes of a sealed journal entry before its check: kind, number, salt
// and the end.
constexpr size_t kJournalBody = kQvlRedoLogEntryHead + 12;

void PutJournalBody(uint8_t* Body, int32_t Version, uint32_t Salt, int64_t End) {
  TmkMemory::WriteUInt8(Body, 0, kKindJournal);
  TmkMemory::WriteInt32(Body, 1, Version);
  TmkMemory::StoreLE<uint32_t>(Body, kQvlRedoLogEntryHead, Salt);
  TmkMemory::WriteInt64(Body, kQvlRedoLogEntryHead + 4, End);
}

// The start of a sealed log: header and journal entry.
std::vector<uint8_t> SealedStart(int32_t Version, uint32_t Salt, int64_t End) {
  std::vector<uint8_t> start(static_cast<size_t>(kSealedStartSize), 0);
  TmkMemory::WriteInt32(start.data(), 0, static_cast<int32_t>(kQvlRedoLogMagic));
  uint8_t* const entry = start.data() + kQvlRedoLogHeaderSize;
  PutJournalBody(entry, Version, Salt, End);
  TmkMemory::StoreLE<uint32_t>(entry, kJournalBody, EntryCheck(Salt, kQvlRedoLogHeaderSize, entry, kJournalBody));
  TmkMemory::WriteInt32(entry, kJournalBody + kQvlRedoLogCheckSize,
                        static_cast<int32_t>(kJournalBody + kQvlRedoLogCheckSize));
  return start;
}

// The start of a log of version 1, as earlier versions wrote it.
std::vector<uint8_t> FormerStart() {
  std::vector<uint8_t> start(static_cast<size_t>(kQvlRedoLogHeaderSize + kQvlRedoLogFormerJournalEntrySize), 0);
  TmkMemory::WriteInt32(start.data(), 0, static_cast<int32_t>(kQvlRedoLogMagic));
  TmkMemory::WriteUInt8(start.data(), kQvlRedoLogHeaderSize, kKindJournal);
  TmkMemory::WriteInt32(start.data(), kQvlRedoLogHeaderSize + 1, kQvlRedoLogFormerJournalVersion);
  TmkMemory::WriteInt32(start.data(), kQvlRedoLogHeaderSize + kQvlRedoLogEntryHead, kQvlRedoLogEntryHead);
  return start;
}

// Whether the file's first bytes begin a log of version 1: the header with
// its second word 0 and the journal entry whole. Such a log never holds a
// rollback's mark (its actions are undone without one), so a marked start
// is no start of it.
bool BeginsFormerLog(const std::vector<uint8_t>& Start) {
  const std::vector<uint8_t> former = FormerStart();
  return Start.size() >= former.size() && std::equal(former.begin(), former.end(), Start.begin());
}

// Whether the file's first bytes begin a sealed log (as far as they go past
// the header and the journal entry's kind).
bool BeginsSealedLog(const std::vector<uint8_t>& Start) {
  if (Start.size() <= kQvlRedoLogHeaderSize + 1 || TmkMemory::LoadLE<uint32_t>(Start.data(), 0) != kQvlRedoLogMagic ||
      TmkMemory::ReadInt32(Start.data(), 4) != 0 || Start[kQvlRedoLogHeaderSize] != kKindJournal) {
    return false;
  }
  const size_t present = std::min<size_t>(4, Start.size() - kQvlRedoLogHeaderSize - 1);
  return std::ranges::any_of(kQvlRedoLogSealedVersions, [&](int32_t Version) {
    uint8_t version[4];
    TmkMemory::WriteInt32(version, 0, Version);
    return std::memcmp(Start.data() + kQvlRedoLogHeaderSize + 1, version, present) == 0;
  });
}

// Whether the file's first bytes are the start of a sealed log whose header
// word, kind or version was changed: its journal entry's check still holds
// for the start as it was written, of either version.
bool IsAlteredSealedStart(const std::vector<uint8_t>& Start) {
  if (Start.size() < static_cast<size_t>(kSealedStartSize) ||
      TmkMemory::LoadLE<uint32_t>(Start.data(), 0) != kQvlRedoLogMagic) {
    return false;
  }
  const uint8_t* const entry = Start.data() + kQvlRedoLogHeaderSize;
  const uint32_t salt = TmkMemory::LoadLE<uint32_t>(entry, kQvlRedoLogEntryHead);
  return std::ranges::any_of(kQvlRedoLogSealedVersions, [&](int32_t Version) {
    uint8_t body[kJournalBody];
    PutJournalBody(body, Version, salt, TmkMemory::ReadInt64(entry, kQvlRedoLogEntryHead + 4));
    return TmkMemory::LoadLE<uint32_t>(entry, kJournalBody) ==
           EntryCheck(salt, kQvlRedoLogHeaderSize, body, kJournalBody);
  });
}

// A table's name as a table entry holds it.
String EntryName(const String& Table) { return Table.substr(0, static_cast<size_t>(kLogNameUnits)); }

// A salt of the log: its checks are the log's own.
uint32_t NewSalt() {
  return (static_cast<uint32_t>(rtl::Random(0x10000)) << 16) | static_cast<uint32_t>(rtl::Random(0x10000));
}

}  // namespace

TQvlRedoLog::TQvlRedoLog(TmkFileSystem& FileSystem, const String& TableName, int16_t TableLevel, bool IsRel,
                         int32_t RecordSize)
    : FLogFile(std::make_unique<TmkFileSystemQvlStream>(FileSystem)),
      FRecordSize(std::max(RecordSize, 0)),
      FLastActionRecBuffer(static_cast<size_t>(std::max(RecordSize, 0))),
      FFileSystem(&FileSystem),
      FFileName(RedoLogFileName(TableName, TableLevel, IsRel)),
      FWriteAhead(std::make_shared<TWriteAhead>(this)) {}

TQvlRedoLog::~TQvlRedoLog() {
  try {
    Close();
  } catch (...) {  // destructors never throw
  }
  // A storage that still holds the link finds no log behind it.
  std::lock_guard lock(FWriteAhead->Lock);
  FWriteAhead->Log = nullptr;
}

void TQvlRedoLog::SetEncryption(std::unique_ptr<TQvlEncryption> Encryption) {
  FEncryption = Encryption && Encryption->ChangesData() ? std::move(Encryption) : nullptr;
}

// As the record-move file: the extension follows the whole base name.
String TQvlRedoLog::RedoLogFileName(const String& TableName, int16_t TableLevel, bool IsRel) {
  if (TableLevel >= 6) return TableName + u".qvlr";
  return TableName + (IsRel ? u".rtr" : u".tra");
}

int16_t TQvlRedoLog::Fail(int16_t Result) {
  FLastError = Result;
  return Result;
}

bool TQvlRedoLog::TakeOwnerLock() {
  // A file system without exclusive files keeps no byte-range locks of
  // its own (a container's ranges are its whole-file locks).
  if (!FFileSystem->SupportsExclusiveFiles()) return true;
  return FLogFile->LockRange(kOwnerLockStart, kOwnerLockLength, true);
}

void TQvlRedoLog::Reclaim() {
  if (!FOwned || FLogFile->IsOpen()) return;
  if (FLogFile->Reset(FFileName, kLogOpenMode) < 0 || !TakeOwnerLock()) {
    FLogFile->Close();
    if (FFileSystem->SupportsExclusiveFiles()) FOwned = false;
  }
}

int16_t TQvlRedoLog::ReadAt(int64_t Pos, void* Data, int32_t Count) {
  if (!OwnedNow()) return Fail(static_cast<int16_t>(-kQvlStreamOpenFailed));
  if (const int16_t result = WritePending(); result < 0) return result;
  const int16_t result = FLogFile->ReadNBytes(Count, Data, false, Pos);
  if (result < 0) {
    Reclaim();
    return Fail(result);
  }
  return 0;
}

int16_t TQvlRedoLog::WriteAt(int64_t Pos, const void* Data, int32_t Count) {
  if (!OwnedNow()) return Fail(static_cast<int16_t>(-kQvlStreamOpenFailed));
  FUnsynced = true;
  const int16_t result = FLogFile->WriteNBytes(Count, Data, false, Pos);
  if (result < 0) {
    Reclaim();
    return Fail(result);
  }
  return 0;
}

int16_t TQvlRedoLog::CutAt(int64_t Pos) {
  if (!OwnedNow()) return Fail(static_cast<int16_t>(-kQvlStreamOpenFailed));
  if (const int16_t result = WritePending(); result < 0) return result;
  // A sealed log's end comes down before its file does (a durable log's on
  // the disk first): a kill or a power loss between the two leaves entries
  // past the end, which Open drops, never an end past the file, which reads
  // as damage.
  if (Sealed() && Pos >= FStartSize) {
    FUnwrittenEnd = 0;
    if (const int16_t result = WriteEnd(Pos); result < 0) return Fail(result);
    FUnsynced = true;
    if (const int16_t result = SyncLog(); result < 0) return result;
  }
  FUnsynced = true;
  const int16_t result = FLogFile->Cut(Pos);
  if (result < 0) {
    Reclaim();
    return Fail(result);
  }
  FEnd = Pos;
  return 0;
}

int16_t TQvlRedoLog::FlushLog() {
  if (!OwnedNow()) return Fail(static_cast<int16_t>(-kQvlStreamOpenFailed));
  const int16_t result = FLogFile->Flush();
  if (result < 0) {
    Reclaim();
    return Fail(result);
  }
  return 0;
}

int16_t TQvlRedoLog::SyncLog() {
  if (!FDurable || (!FUnsynced && FFolderSynced && !Unfinished())) return 0;
  if (!OwnedNow()) return Fail(static_cast<int16_t>(-kQvlStreamOpenFailed));
  const auto sync = [this] {
    const int16_t result = FLogFile->Sync(!FFolderSynced);
    if (result < 0) {
      Reclaim();
      return Fail(result);
    }
    FUnsynced = false;
    FFolderSynced = true;
    return int16_t{0};
  };
  if (const int16_t result = sync(); result < 0 || !Unfinished()) return result;
  for (const auto& [pos, kind] : FUnmarked) {
    if (const int16_t result = WriteAt(pos, &kind, 1); result < 0) return result;
  }
  FUnmarked.clear();
  if (FUnwrittenEnd != 0) {
    if (const int16_t result = WriteEnd(FUnwrittenEnd); result < 0) return Fail(result);
    FUnwrittenEnd = 0;
  }
  return sync();
}

int16_t TQvlRedoLog::WriteAheadOf(const std::vector<TQvlClientStorage*>& Storages) {
  {
    std::lock_guard lock(FWriteAhead->Lock);
    FDeferSync = true;
  }
  int16_t result = 0;
  try {
    for (TQvlClientStorage* storage : Storages) storage->WriteAhead();
  } catch (const std::exception&) {
    result = FLastError != 0 ? FLastError : static_cast<int16_t>(-kQvlStreamWriteFailed);
  }
  std::lock_guard lock(FWriteAhead->Lock);
  FDeferSync = false;
  if (result < 0) return result;
  return SyncLog();
}

int16_t TQvlRedoLog::NewFile(bool Journaled) {
  Close();
  FLastError = 0;
  FVersion = 0;
  FSalt = Journaled ? NewSalt() : 0;
  // Only the writer reads such a log's actions back: the recovery of a log
  // left on the disk puts its page images back.
  FEnciphered = Journaled && FEncryption != nullptr;
  FJournalFiles.clear();
  {
    std::lock_guard lock(FWriteAhead->Lock);
    FGuardedFiles.clear();
  }
  // A new file's entry in its folder is not on the disk yet.
  FFolderSynced = false;
  FUnsynced = true;
  if (const int16_t result = FLogFile->Rewrite(FFileName, kLogOpenMode, 0); result < 0) return Fail(result);
  if (!TakeOwnerLock()) {
    FLogFile->Close();
    return Fail(static_cast<int16_t>(-kQvlStreamLocked));
  }
  FOwned = true;
  FVersion = Journaled ? kQvlRedoLogJournalVersion : 0;
  FStartSize = 0;
  std::vector<uint8_t> start(static_cast<size_t>(kQvlRedoLogHeaderSize), 0);
  TmkMemory::WriteInt32(start.data(), 0, static_cast<int32_t>(kQvlRedoLogMagic));
  if (Journaled) {
    const std::vector<uint8_t> table = TableEntry();
    start = SealedStart(FVersion, FSalt, kSealedStartSize + static_cast<int64_t>(table.size()));
    start.insert(start.end(), table.begin(), table.end());
  }
  // One write: a log made but not written holds nothing to undo (see Open).
  if (const int16_t result = WriteAt(0, start.data(), static_cast<int32_t>(start.size())); result < 0) {
    Close();
    FVersion = 0;
    return result;
  }
  FBegun = true;
  FReadBack = false;
  FPosition = FEnd = FStartSize = static_cast<int64_t>(start.size());
  return 0;
}

std::vector<uint8_t> TQvlRedoLog::TableEntry() const {
  const String name = EntryName(FTie.Table);
  std::vector<uint8_t> payload(kQvlRedoLogTableHead + name.size() * sizeof(char16_t));
  TmkMemory::StoreLE<uint64_t>(payload.data(), 0, FTie.Identity);
  TmkMemory::WriteInt32(payload.data(), 8, static_cast<int32_t>(name.size()));
  if (!name.empty()) std::memcpy(payload.data() + kQvlRedoLogTableHead, name.data(), name.size() * sizeof(char16_t));
  std::vector<uint8_t> entry;
  PutEntry(entry, TQvlTableActionKind::takTable, 0, payload.data(), payload.size());
  Seal(entry, kSealedStartSize);
  return entry;
}

int16_t TQvlRedoLog::Open() {
  Close();
  FLastError = 0;
  FBegun = false;
  FVersion = 0;
  FSalt = 0;
  FStartSize = 0;
  FFoundForeign = false;
  FFoundOtherTable = false;
  // A log from the disk is read as its writer wrote it: its actions are
  // never read back but by a rollback of an earlier version's log.
  FEnciphered = false;
  FJournalFiles.clear();
  if (const int16_t result = FLogFile->Reset(FFileName, kLogOpenMode); result < 0) return Fail(result);
  if (!TakeOwnerLock()) {
    FLogFile->Close();
    return Fail(static_cast<int16_t>(-kQvlStreamLocked));
  }
  FOwned = true;
  const int64_t size = FLogFile->Size();
  if (size < 0) {
    Close();
    return Fail(static_cast<int16_t>(size));
  }
  // A leftover log may not be all on the disk.
  FFolderSynced = false;
  FUnsynced = true;
  std::vector<uint8_t> header(static_cast<size_t>(std::min<int64_t>(size, kSealedStartSize)), 0);
  if (!header.empty()) {
    if (const int16_t result = ReadAt(0, header.data(), static_cast<int32_t>(header.size())); result < 0) {
      Close();
      return result;
    }
  }
  if (!BeginsSealedLog(header) && IsAlteredSealedStart(header)) {
    Close();
    return Fail(kQvlRedoLogDamaged);
  }
  if (BeginsSealedLog(header)) {
    if (const int16_t result = OpenSealed(header, size); result < 0) {
      Close();
      return Fail(result);
    }
    return 0;
  }
  // Earlier versions' logs: version 1, or without images.
  const std::vector<uint8_t> fresh = FormerStart();
  const int32_t got = static_cast<int32_t>(std::min(header.size(), fresh.size()));
  header.resize(static_cast<size_t>(got));
  // A start cut short (or none): the owner died while creating the log,
  // which then holds nothing to undo. A header alone is a log without
  // entries; one with the journal entry begun keeps page images.
  const bool cutShort = got < static_cast<int32_t>(fresh.size()) && size == got &&
                        (got == 0 || std::memcmp(header.data(), fresh.data(), static_cast<size_t>(got)) == 0);
  if (cutShort && got != kQvlRedoLogHeaderSize) {
    const int32_t length = got < kQvlRedoLogHeaderSize ? static_cast<int32_t>(kQvlRedoLogHeaderSize)
                                                        : static_cast<int32_t>(fresh.size());
    if (const int16_t result = WriteAt(0, fresh.data(), length); result < 0) {
      Close();
      return result;
    }
    FVersion = length > kQvlRedoLogHeaderSize ? kQvlRedoLogFormerJournalVersion : 0;
    FPosition = FEnd = length;
    return 0;
  }
  if (got < 4 || std::memcmp(header.data(), fresh.data(), 4) != 0) {
    Close();
    FFoundForeign = true;
    return Fail(kQvlRedoLogForeign);
  }
  // The second word is 0, or a mark that a rollback left (never positive).
  const int32_t word = TmkMemory::ReadInt32(header.data(), 4);
  if (word > 0) {
    Close();
    return Fail(kQvlRedoLogDamaged);
  }
  // The journal entry follows the header whole: the log keeps page images,
  // and whatever does not follow it whole was never relied on.
  int64_t end = size;
  if (BeginsFormerLog(header)) {
    FVersion = kQvlRedoLogFormerJournalVersion;
    end = JournalEnd(size);
    if (end < size && CutAt(end) < 0) {
      const int16_t result = FLastError;
      Close();
      return Fail(result);
    }
    FPosition = FEnd = end;
    return 0;
  }
  if (!ChainIsSound(size)) {
    end = SoundEnd(size);
    // The torn action is garbage: it goes, so that nothing reads it later.
    if (end < 0 || CutAt(end) < 0) {
      const int16_t result = end < 0 ? kQvlRedoLogDamaged : FLastError;
      Close();
      return Fail(result);
    }
  }
  FPosition = FEnd = end;
  if (!LoadMoveMark(word, end)) {
    const int16_t result = FLastError != 0 ? FLastError : kQvlRedoLogDamaged;
    Close();
    return Fail(result);
  }
  return 0;
}

bool TQvlRedoLog::IsFormerLogOf(IQvlLogFiles& Files, bool& Judged) {
  Judged = false;
  if (FLogFile->IsOpen() || !FHeld.empty()) return false;
  if (FLogFile->Reset(FFileName, fmOpenRead | fmShareDenyNone) < 0) {
    Judged = platform::os::IsMissingFileError(FFileSystem->GetLastError());
    return false;
  }
  // Read as a log this object holds; nothing is written.
  FOwned = true;
  const platform::rtl::TScopeExit closed([this] {
    FLogFile->Close();
    FOwned = false;
    FVersion = 0;
    FPosition = FEnd = 0;
    FLastError = 0;
  });
  const std::vector<uint8_t> fresh = FormerStart();
  const int64_t size = FLogFile->Size();
  if (size < 0) return false;
  Judged = true;
  if (size < static_cast<int64_t>(fresh.size())) return false;
  Judged = false;
  std::vector<uint8_t> start(fresh.size(), 0);
  if (ReadAt(0, start.data(), static_cast<int32_t>(start.size())) < 0) return false;
  Judged = true;
  if (!BeginsFormerLog(start)) return false;
  FVersion = kQvlRedoLogFormerJournalVersion;
  FEnd = JournalEnd(size);
  return NamesOnlyFilesOf(Files);
}

// A start cut short is damage: the start goes into the file in one write,
// before anything else, and the file is made empty. Past the end that the
// journal entry records lies what was being written when its writer died:
// it goes.
int16_t TQvlRedoLog::OpenSealed(const std::vector<uint8_t>& Start, int64_t Size) {
  if (Start.size() < static_cast<size_t>(kSealedStartSize)) return kQvlRedoLogDamaged;
  const uint8_t* const entry = Start.data() + kQvlRedoLogHeaderSize;
  const int32_t version = TmkMemory::ReadInt32(entry, 1);
  const uint32_t salt = TmkMemory::LoadLE<uint32_t>(entry, kQvlRedoLogEntryHead);
  const int64_t end = TmkMemory::ReadInt64(entry, kQvlRedoLogEntryHead + 4);
  if (!TQvlRedoLog::IsSealedVersion(version) ||
      TmkMemory::ReadInt32(entry, kJournalBody + kQvlRedoLogCheckSize) !=
          static_cast<int32_t>(kJournalBody + kQvlRedoLogCheckSize) ||
      TmkMemory::LoadLE<uint32_t>(entry, kJournalBody) != EntryCheck(salt, kQvlRedoLogHeaderSize, entry, kJournalBody)) {
    return kQvlRedoLogDamaged;
  }
  FVersion = version;
  FSalt = salt;
  // Whose log it is, before anything else is read or written.
  TQvlLogTie tie;
  const int64_t startSize = version == kQvlRedoLogJournalVersion ? ReadTableEntry(Size, tie) : kSealedStartSize;
  FFoundOtherTable = startSize >= 0 && version == kQvlRedoLogJournalVersion &&
                     (tie.Identity != FTie.Identity || !platform::rtl::SameText(tie.Table, EntryName(FTie.Table)));
  if (startSize < 0 || FFoundOtherTable) {
    FVersion = 0;
    return FLastError != 0 ? FLastError : kQvlRedoLogDamaged;
  }
  FStartSize = startSize;
  if (end < FStartSize || end > Size || !IsSoundUpTo(end)) {
    FVersion = 0;
    return FLastError != 0 ? FLastError : kQvlRedoLogDamaged;
  }
  if (end < Size && CutAt(end) < 0) return FLastError;
  FPosition = FEnd = end;
  return 0;
}

int64_t TQvlRedoLog::ReadTableEntry(int64_t Size, TQvlLogTie& Tie) {
  constexpr int64_t start = kSealedStartSize;
  uint8_t head[kQvlRedoLogEntryHead + kQvlRedoLogTableHead];
  if (Size < start + static_cast<int64_t>(sizeof(head)) || ReadAt(start, head, sizeof(head)) < 0) return -1;
  const int64_t length = HeadLength(kKindTable, start);
  uint8_t word[4];
  if (head[0] != kKindTable || TmkMemory::ReadInt32(head, 1) != 0 || length < 0 ||
      length > Size - start - kQvlRedoLogBackLength || ReadAt(start + length, word, 4) < 0 ||
      TmkMemory::ReadInt32(word, 0) != length || !IsSealed(start, static_cast<int32_t>(length))) {
    return -1;
  }
  const auto units = static_cast<size_t>(TmkMemory::ReadInt32(head, kQvlRedoLogEntryHead + 8));
  Tie.Identity = TmkMemory::LoadLE<uint64_t>(head, kQvlRedoLogEntryHead);
  Tie.Table.assign(units, u'\0');
  if (units > 0 && ReadAt(start + static_cast<int64_t>(sizeof(head)), Tie.Table.data(),
                          static_cast<int32_t>(units * sizeof(char16_t))) < 0) {
    return -1;
  }
  return start + length + kQvlRedoLogBackLength;
}

int16_t TQvlRedoLog::WriteMoveMark(int64_t End) {
  uint8_t word[4];
  TmkMemory::WriteInt32(word, 0, static_cast<int32_t>(-End));
  return WriteAt(4, word, 4);
}

// A mark is followed by saved records (update entries, each with its blob
// entries, up to the end of the file) while the undo it belongs to runs;
// before the first of them was written whole and after the action was cut
// off the log it names an end that nothing follows any more, and it is
// dropped.
bool TQvlRedoLog::LoadMoveMark(int32_t Word, int64_t Size) {
  FMovedEnd = 0;
  FSavedEnd = 0;
  FSaved.clear();
  if (Word == 0) return true;
  const int64_t markEnd = -static_cast<int64_t>(Word);
  if (markEnd >= Size) return WriteMoveMark(0) == 0;
  std::vector<TEntry> entries;
  for (int64_t end = Size; end > markEnd;) {
    TEntry entry;
    if (EntryBefore(end, entry) != TStep::stEntry || entry.Start < markEnd) return false;
    entries.push_back(entry);
    end = entry.Start;
  }
  std::reverse(entries.begin(), entries.end());
  for (const TEntry& entry : entries) {
    const int64_t payloadPos = entry.Start + kQvlRedoLogEntryHead;
    if (entry.Kind == kKindUpdate) {
      TSaved saved;
      saved.Number = entry.Number;
      saved.Image.resize(static_cast<size_t>(FRecordSize));
      if (FRecordSize > 0 && ReadAt(payloadPos, saved.Image.data(), FRecordSize) < 0) return false;
      FSaved.push_back(std::move(saved));
      continue;
    }
    if (!IsBlobKind(entry.Kind) || FSaved.empty()) return false;
    if (!ReadBlobEntry(entry, FSaved.back().Blobs)) return false;
  }
  FMovedEnd = markEnd;
  FSavedEnd = Size;
  FPosition = markEnd;
  return true;
}

int16_t TQvlRedoLog::SaveRecords(int64_t End, const std::vector<int32_t>& Numbers,
                                 const std::vector<const std::vector<uint8_t>*>& Images,
                                 const std::vector<const TQvlBlobDataList*>& Blobs) {
  if (FMovedEnd != End) {
    FSaved.clear();
    if (const int16_t result = WriteMoveMark(End); result < 0) return result;
    FMovedEnd = End;
    FSavedEnd = End;
  }
  // One record with its blob entries at a time: a kill leaves at most the
  // last of them torn, which Open drops.
  for (size_t i = 0; i < Numbers.size(); ++i) {
    std::vector<uint8_t> buffer;
    PutActionEntry(buffer, FSavedEnd, TQvlTableActionKind::takUpdate, Numbers[i], Images[i]->data(),
                   static_cast<size_t>(FRecordSize));
    if (Blobs[i] != nullptr) PutBlobEntries(buffer, FSavedEnd, *Blobs[i]);
    if (const int16_t result = WriteAction(FSavedEnd, buffer); result < 0) return result;
    FSavedEnd += static_cast<int64_t>(buffer.size());
    FSaved.push_back({Numbers[i], *Images[i], Blobs[i] != nullptr ? *Blobs[i] : TQvlBlobDataList()});
  }
  return 0;
}

const std::vector<uint8_t>* TQvlRedoLog::SavedImage(int32_t Number, size_t From) const {
  for (size_t i = FSaved.size(); i-- > From;) {
    if (FSaved[i].Number == Number) return &FSaved[i].Image;
  }
  return nullptr;
}

int16_t TQvlRedoLog::PutSaved(IQvlRollbackTable& Table, std::vector<uint8_t>& Current, int32_t Number, size_t From) {
  const std::vector<uint8_t>* image = SavedImage(Number, From);
  if (image == nullptr) return 0;
  if (const int16_t result = Table.ReadRecord(Number, Current.data()); result < 0) return result;
  if (Current == *image) return 0;
  return Table.WriteRecordImage(Number, image->data());
}

void TQvlRedoLog::Close() {
  {
    // Held actions go into the file as they would have without holding.
    std::lock_guard lock(FWriteAhead->Lock);
    if (!FHeld.empty() && OwnedNow()) WriteHeld();
    FHeld.clear();
  }
  FLogFile->Close();  // closing the handle gives back the owner lock
  FOwned = false;
}

// Only a log that this object holds is deleted: the name may be that of a
// log another session started.
int16_t TQvlRedoLog::Erase() {
  FLastError = 0;
  if (!OwnedNow()) return Fail(static_cast<int16_t>(-kQvlStreamOpenFailed));
  std::vector<uint8_t> held;
  {
    // Committed: what is held never needs to reach the file, unless the
    // cut fails and the log is undone after all.
    std::lock_guard lock(FWriteAhead->Lock);
    held.swap(FHeld);
  }
  // The runs the cut takes away need no finishing.
  FUnmarked.clear();
  FUnwrittenEnd = 0;
  // Emptied on the disk, the log undoes nothing after a power loss either:
  // a durable log's decision is made there. One that never reached the
  // disk guarded no page written.
  int16_t result = CutAt(kQvlRedoLogHeaderSize);
  if (result == 0 && FFolderSynced) result = SyncLog();
  if (result < 0) {
    std::lock_guard lock(FWriteAhead->Lock);
    FHeld.swap(held);
    return result;
  }
  FPosition = kQvlRedoLogHeaderSize;
  // Nothing is undone from here on: pages no longer need images.
  FVersion = 0;
  FJournalFiles.clear();
  Close();
  if (const int16_t result = FLogFile->Erase(); result < 0) return Fail(result);
  return 0;
}

bool TQvlRedoLog::IsOwnerAlive() {
  TmkFileSystemQvlStream probe(*FFileSystem);
  if (probe.Reset(FFileName, fmOpenReadWrite | fmShareDenyNone) < 0) {
    // Missing: nobody owns it. Any other refusal (the owner's exclusive
    // open) means a live owner.
    const int32_t code = FFileSystem->GetLastError();
    return !platform::os::IsMissingFileError(code) && FFileSystem->FileExists(FFileName);
  }
  if (!FFileSystem->SupportsExclusiveFiles()) return false;
  return probe.IsRangeLocked(kOwnerLockStart, kOwnerLockLength);
}

// ---- Writing

void TQvlRedoLog::PutEntry(std::vector<uint8_t>& Buffer, TQvlTableActionKind Kind, int32_t Number,
                           const void* Payload, size_t Size) const {
  const size_t start = Buffer.size();
  const size_t length = kQvlRedoLogEntryHead + Size + static_cast<size_t>(CheckSize());
  Buffer.resize(start + length + kQvlRedoLogBackLength);
  uint8_t* const entry = Buffer.data() + start;
  TmkMemory::WriteUInt8(entry, 0, static_cast<uint8_t>(Kind));
  TmkMemory::WriteInt32(entry, 1, Number);
  if (Size > 0) std::memcpy(entry + kQvlRedoLogEntryHead, Payload, Size);
  TmkMemory::WriteInt32(entry, length, static_cast<int32_t>(length));
}

void TQvlRedoLog::PutActionEntry(std::vector<uint8_t>& Buffer, int64_t BufferPos, TQvlTableActionKind Kind,
                                 int32_t Number, const void* Payload, size_t Size) {
  const size_t start = Buffer.size();
  PutEntry(Buffer, Kind, Number, Payload, Size);
  Encipher(Buffer.data() + start + kQvlRedoLogEntryHead, Size, BufferPos + static_cast<int64_t>(start));
}

void TQvlRedoLog::PutBlobEntries(std::vector<uint8_t>& Buffer, int64_t BufferPos, const TQvlBlobDataList& List) {
  for (const TQvlBlobData& blob : List) {
    if (blob.FieldNo <= 0) continue;
    if (!blob.WideData.empty())
      PutActionEntry(Buffer, BufferPos, TQvlTableActionKind::takWideMemo, blob.FieldNo, blob.WideData.data(),
                     blob.WideData.size() * sizeof(char16_t));
    else
      PutActionEntry(Buffer, BufferPos, TQvlTableActionKind::takBlob, blob.FieldNo, blob.AnsiData.data(),
                     blob.AnsiData.size());
  }
}

// The payload is XORed with the table's encryption of blocks that name the
// log, the entry and the block: a stream cipher over the table's own key
// and method. The encryption of the payload itself would give equal bytes
// for equal beginnings, and a block cipher's short tail the same stream
// for every short value.
void TQvlRedoLog::XorKeyStream(uint8_t* Data, size_t Size, int64_t EntryStart) {
  uint32_t block = 0;
  for (size_t done = 0; done < Size;) {
    const size_t part = std::min(kKeyPiece, Size - done);
    const size_t length = (part + kKeyBlock - 1) / kKeyBlock * kKeyBlock;
    FKeyStream.resize(length);
    for (size_t at = 0; at < length; at += kKeyBlock, ++block) {
      TmkMemory::StoreLE<uint32_t>(FKeyStream.data(), at, FSalt);
      TmkMemory::WriteInt64(FKeyStream.data(), at + 4, EntryStart + static_cast<int64_t>(done + at));
      TmkMemory::StoreLE<uint32_t>(FKeyStream.data(), at + 12, block);
    }
    FEncryption->EncryptBlock(FKeyStream.data(), static_cast<int32_t>(length));
    for (size_t i = 0; i < part; ++i) Data[done + i] ^= FKeyStream[i];
    done += part;
  }
}

int16_t TQvlRedoLog::WriteImage(int64_t EntryStart, const uint8_t* Image) {
  if (!FEnciphered) return WriteAt(EntryStart + kQvlRedoLogEntryHead, Image, FRecordSize);
  std::vector<uint8_t> stored(Image, Image + FRecordSize);
  Encipher(stored.data(), stored.size(), EntryStart);
  return WriteAt(EntryStart + kQvlRedoLogEntryHead, stored.data(), FRecordSize);
}

void TQvlRedoLog::Seal(std::vector<uint8_t>& Buffer, int64_t Pos) const {
  if (!Sealed()) return;
  for (size_t end = Buffer.size(); end > 0;) {
    const auto length = static_cast<size_t>(TmkMemory::ReadInt32(Buffer.data(), end - kQvlRedoLogBackLength));
    const size_t start = end - kQvlRedoLogBackLength - length;
    const size_t body = length - kQvlRedoLogCheckSize;
    TmkMemory::StoreLE<uint32_t>(Buffer.data(), start + body,
                                 EntryCheck(FSalt, Pos + static_cast<int64_t>(start), Buffer.data() + start, body));
    end = start;
  }
}

bool TQvlRedoLog::IsSealed(int64_t Start, int32_t Length) {
  const int64_t body = Length - kQvlRedoLogCheckSize;
  if (body < kQvlRedoLogEntryHead) return false;
  TQvlEntryCheck check(FSalt, Start);
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(body, 65536)));
  for (int64_t done = 0; done < body;) {
    const auto part = static_cast<int32_t>(std::min<int64_t>(body - done, static_cast<int64_t>(chunk.size())));
    if (ReadAt(Start + done, chunk.data(), part) < 0) return false;
    check.Add(chunk.data(), static_cast<size_t>(part));
    done += part;
  }
  uint8_t stored[kQvlRedoLogCheckSize];
  return ReadAt(Start + body, stored, kQvlRedoLogCheckSize) >= 0 &&
         TmkMemory::LoadLE<uint32_t>(stored, 0) == check.Value();
}

int16_t TQvlRedoLog::WriteEnd(int64_t End) {
  uint8_t body[kJournalBody];
  PutJournalBody(body, FVersion, FSalt, End);
  uint8_t tail[8 + kQvlRedoLogCheckSize];
  TmkMemory::WriteInt64(tail, 0, End);
  TmkMemory::StoreLE<uint32_t>(tail, 8, EntryCheck(FSalt, kQvlRedoLogHeaderSize, body, kJournalBody));
  return WriteAt(kQvlRedoLogEndPos, tail, static_cast<int32_t>(sizeof(tail)));
}

// The entries of an action join the held ones; held actions go out in one
// transfer, so that a process that dies while writing leaves at most this
// run of actions torn, which Open drops: none of the pages they protect
// can have been written before the run was whole.
int16_t TQvlRedoLog::AppendAction(TQvlTableActionKind Kind, int32_t RecordNo, const uint8_t* RecBuffer,
                                  const TQvlBlobDataList& List) {
  FLastError = 0;
  if (!OwnedNow()) return Fail(static_cast<int16_t>(-kQvlStreamOpenFailed));
  std::lock_guard lock(FWriteAhead->Lock);
  std::vector<uint8_t>& buffer = FHeld;
  if (buffer.empty()) {
    FHeldPos = FPosition;
    // The run's length goes in front when it is written.
    if (Journaled()) {
      const int32_t length = 0;
      PutEntry(buffer, TQvlTableActionKind::takRun, 0, &length, sizeof(length));
      FPosition += static_cast<int64_t>(buffer.size());
    }
  }
  const size_t before = buffer.size();
  const size_t imageSize = Kind == TQvlTableActionKind::takInsert ? 0 : static_cast<size_t>(FRecordSize);
  PutActionEntry(buffer, FHeldPos, Kind, RecordNo, RecBuffer, imageSize);
  if (Kind != TQvlTableActionKind::takInsert) PutBlobEntries(buffer, FHeldPos, List);
  const auto added = static_cast<int64_t>(buffer.size() - before);
  if (buffer.size() >= kHeldLimit) {
    if (const int16_t result = WriteHeld(); result < 0) {
      // This action goes again; the ones before it stay held.
      buffer.resize(before);
      return result;
    }
  }
  FPosition += added;
  return 0;
}

int16_t TQvlRedoLog::WriteHeld() {
  if (FHeld.empty()) return 0;
  const size_t runEntry = kQvlRedoLogEntryHead + 4 + static_cast<size_t>(CheckSize()) + kQvlRedoLogBackLength;
  if (Journaled() && FHeld[0] == kKindRun && FHeld.size() >= runEntry)
    TmkMemory::WriteInt32(FHeld.data(), kQvlRedoLogEntryHead, static_cast<int32_t>(FHeld.size() - runEntry));
  if (const int16_t result = WriteAction(FHeldPos, FHeld); result < 0) return result;
  FHeld.clear();
  return 0;
}

// A durable log's runs are finished too: whatever reads the log finds them
// whole.
int16_t TQvlRedoLog::WritePending() {
  std::lock_guard lock(FWriteAhead->Lock);
  if (const int16_t result = WriteHeld(); result < 0) return result;
  return Unfinished() ? SyncLog() : int16_t{0};
}

bool TQvlRedoLog::TWriteAhead::WriteAhead(const TQvlPendingWrite& Write) {
  std::lock_guard lock(Lock);
  if (Log == nullptr) return true;
  // Pages whose undo could not reach the log stay out of the file.
  if (!Log->OwnedNow()) return Log->FHeld.empty() && !Log->Journaled();
  return Log->WriteHeld() == 0 && Log->Journal(Write) == 0 && (Log->FDeferSync || Log->SyncLog() == 0);
}

void TQvlRedoLog::Guard(TQvlClientStorage& Storage, const TQvlLogFile& File) {
  if (!Storage.IsOpen()) return;
  {
    // Not held while the storage takes the page manager's lock: a flush
    // holds that one when it comes to this link's.
    std::lock_guard lock(FWriteAhead->Lock);
    const auto known = std::find_if(FGuardedFiles.begin(), FGuardedFiles.end(), [&](const TGuardedFile& Guarded) {
      return Guarded.FileSystem == Storage.FileSystem() && Guarded.Name == Storage.Name();
    });
    if (known == FGuardedFiles.end()) FGuardedFiles.push_back({Storage.FileSystem(), Storage.Name(), File});
  }
  Storage.AddWriteAhead(FWriteAhead);
}

// Sealed (version 2 and 3), the entries go out whole and the journal entry's
// end then takes them in; otherwise they go out marked as torn, and the
// first kind byte, written alone, makes them whole. A process that dies in
// the first write leaves them outside the end, or the mark. A durable log
// has its entries on the disk before that end or byte is written (SyncLog
// writes it): a power loss may drop or tear any write not synced, and only
// entries the end takes in, or a run whose first byte is set, count. The
// entries are in the file before the call returns: the table's pages that
// they undo may be written at any time after that, and a file system that
// caches (a container's tiles) could otherwise write them first.
int16_t TQvlRedoLog::WriteAction(int64_t Pos, std::vector<uint8_t>& Buffer) {
  // Entries keep their back-lengths in 32 bits.
  if (Buffer.size() > static_cast<size_t>(INT32_MAX)) return Fail(static_cast<int16_t>(-kQvlStreamWriteFailed));
  // A durable log's start (and its folder entry) is on the disk before
  // anything follows it there: a power loss never leaves its entries behind
  // a start it lost.
  if (FDurable && !FFolderSynced) {
    if (const int16_t result = SyncLog(); result < 0) return result;
  }
  int16_t result = 0;
  const int64_t end = Pos + static_cast<int64_t>(Buffer.size());
  if (Sealed()) {
    Seal(Buffer, Pos);
    result = WriteAt(Pos, Buffer.data(), static_cast<int32_t>(Buffer.size()));
    if (result == 0 && FDurable) {
      FUnwrittenEnd = end;
    } else {
      if (result == 0) result = FlushLog();
      if (result == 0) result = WriteEnd(end);
      if (result == 0) result = FlushLog();
    }
  } else {
    const uint8_t kind = Buffer[0];
    Buffer[0] = kQvlRedoLogTornMark;
    result = WriteAt(Pos, Buffer.data(), static_cast<int32_t>(Buffer.size()));
    Buffer[0] = kind;
    if (result == 0 && FDurable && Journaled()) {
      FUnmarked.emplace_back(Pos, kind);
    } else {
      if (result == 0) result = WriteAt(Pos, &kind, 1);
      if (result == 0) result = FlushLog();
    }
  }
  if (result < 0) {
    // Whatever part of the action reached the file goes again; the end
    // stays where the file ends.
    if (Owned() && FLogFile->Cut(Pos) == 0 && Sealed()) WriteEnd(Pos);
    return Fail(result);
  }
  FEnd = std::max(FEnd, Pos + static_cast<int64_t>(Buffer.size()));
  return 0;
}

int16_t TQvlRedoLog::LogInsert(int32_t RecordNo) {
  return AppendAction(TQvlTableActionKind::takInsert, RecordNo, nullptr, {});
}

int16_t TQvlRedoLog::LogUpdate(int32_t RecordNo, const uint8_t* RecBuffer, const TQvlBlobDataList& BlobDataList) {
  return AppendAction(TQvlTableActionKind::takUpdate, RecordNo, RecBuffer, BlobDataList);
}

int16_t TQvlRedoLog::LogDelete(int32_t RecordNo, const uint8_t* RecBuffer, const TQvlBlobDataList& BlobData) {
  return AppendAction(TQvlTableActionKind::takDelete, RecordNo, RecBuffer, BlobData);
}

// ---- Reading back

TQvlRedoLog::TStep TQvlRedoLog::EntryBefore(int64_t End, TEntry& Entry) {
  if (End < kQvlRedoLogHeaderSize) return TStep::stDamaged;
  uint8_t word[4];
  if (ReadAt(End - kQvlRedoLogBackLength, word, 4) < 0) return TStep::stDamaged;
  const int32_t length = TmkMemory::ReadInt32(word, 0);
  if (End == kQvlRedoLogHeaderSize) return length <= 0 ? TStep::stStart : TStep::stDamaged;
  const int64_t start = End - kQvlRedoLogBackLength - length;
  if (length < kQvlRedoLogEntryHead + CheckSize() || start < kQvlRedoLogHeaderSize) return TStep::stDamaged;
  uint8_t head[kQvlRedoLogEntryHead];
  if (ReadAt(start, head, kQvlRedoLogEntryHead) < 0) return TStep::stDamaged;
  Entry = {start, length, TmkMemory::ReadUInt8(head, 0), TmkMemory::ReadInt32(head, 1)};
  const int32_t payload = PayloadOf(length);
  switch (Entry.Kind) {
    case kKindInsert:
      return payload == 0 && Entry.Number > 0 ? TStep::stEntry : TStep::stDamaged;
    case kKindUpdate:
    case kKindDelete:
      return payload == FRecordSize && Entry.Number > 0 ? TStep::stEntry : TStep::stDamaged;
    case kKindBlob:
      return Entry.Number > 0 && Entry.Number <= kQvlMaxColumns ? TStep::stEntry : TStep::stDamaged;
    case kKindWideMemo:
      return Entry.Number > 0 && Entry.Number <= kQvlMaxColumns && payload % 2 == 0 ? TStep::stEntry
                                                                                    : TStep::stDamaged;
    case kKindJournal:
      return payload == (Sealed() ? 12 : 0) && Entry.Number == FVersion && start == kQvlRedoLogHeaderSize
                 ? TStep::stEntry
                 : TStep::stDamaged;
    case kKindTable:
      return Entry.Number == 0 && start == kSealedStartSize && HeadLength(Entry.Kind, start) == length
                 ? TStep::stEntry
                 : TStep::stDamaged;
    case kKindFileSize:
    case kKindPage: {
      const int64_t head = HeadLength(Entry.Kind, start);
      return Entry.Number > 0 && head == length ? TStep::stEntry : TStep::stDamaged;
    }
    case kKindRun:
      return payload == 4 && Entry.Number == 0 ? TStep::stEntry : TStep::stDamaged;
    default:
      return TStep::stDamaged;
  }
}

// Forwards from the journal entry: file, page and run entries, each sealed,
// a run's actions with it; the last ends exactly at End.
bool TQvlRedoLog::IsSoundUpTo(int64_t End) {
  int64_t pos = FStartSize;
  while (pos < End) {
    uint8_t kind = 0;
    if (ReadAt(pos, &kind, 1) < 0) return false;
    if (kind != kKindFileSize && kind != kKindPage && kind != kKindRun) return false;
    const int64_t length = HeadLength(kind, pos);
    if (length < 0 || length > End - pos - kQvlRedoLogBackLength) return false;
    uint8_t word[4];
    if (ReadAt(pos + length, word, 4) < 0 || TmkMemory::ReadInt32(word, 0) != length) return false;
    if (!IsSealed(pos, static_cast<int32_t>(length))) return false;
    int64_t next = pos + length + kQvlRedoLogBackLength;
    if (kind == kKindRun) {
      if (ReadAt(pos + kQvlRedoLogEntryHead, word, 4) < 0) return false;
      // A rollback cuts the last run at an action's start (the end comes
      // down first): its entries up to the end are then the run.
      const int64_t run = TmkMemory::ReadInt32(word, 0);
      if (run < 0) return false;
      const int64_t runEnd = std::min(End, next + run);
      if (!RunIsSound(next, runEnd)) return false;
      next = runEnd;
    }
    pos = next;
  }
  return pos == End;
}

bool TQvlRedoLog::RunIsSound(int64_t Start, int64_t End) {
  bool blobsOpen = false;
  for (int64_t end = End; end > Start;) {
    TEntry entry;
    if (EntryBefore(end, entry) != TStep::stEntry || entry.Start < Start || entry.Kind > kKindWideMemo ||
        !IsSealed(entry.Start, entry.Length)) {
      return false;
    }
    if (IsBlobKind(entry.Kind))
      blobsOpen = true;
    else if (entry.Kind == kKindInsert && blobsOpen)
      return false;
    else
      blobsOpen = false;
    end = entry.Start;
  }
  return !blobsOpen;
}

// Blob entries belong to the update or delete entry before them.
bool TQvlRedoLog::ChainIsSound(int64_t End) {
  bool blobsOpen = false;
  for (int64_t end = End;;) {
    TEntry entry;
    switch (EntryBefore(end, entry)) {
      case TStep::stStart:
        return !blobsOpen;
      case TStep::stDamaged:
        return false;
      case TStep::stEntry:
        break;
    }
    if (IsBlobKind(entry.Kind))
      blobsOpen = true;
    else if ((entry.Kind == kKindInsert || IsJournalKind(entry.Kind)) && blobsOpen)
      return false;
    else
      blobsOpen = false;
    end = entry.Start;
  }
}

// A run of actions is written with an invalid kind in its first byte, which
// the second write sets (see WriteAction), so the log of a process that died
// while writing ends with a run whose first action starts with that mark:
// record entries with their blob entries, the last one whole or cut short. Beyond the last entry that
// holds together there may be such an action, or zeros (a file that grew
// without its data reaching the disk); anything else is damage. Entries of
// 8-bit or wide content have no length in front, so the walk forwards takes
// the first place whose back-length fits.
int64_t TQvlRedoLog::SoundEnd(int64_t FileSize) {
  TQvlLogForwardReader reader(*FLogFile, FileSize);
  // The end of the entry at pos when it is whole with this length (of kind,
  // number and payload), else -1.
  const auto endWith = [&](int64_t pos, int64_t length) -> int64_t {
    uint8_t word[4];
    if (!reader.Get(pos + length, word, 4) || TmkMemory::ReadInt32(word, 0) != length) return -1;
    return pos + length + kQvlRedoLogBackLength;
  };
  const auto isWhole = [&](int64_t pos, int64_t next) {
    TEntry entry;
    return next >= 0 && EntryBefore(next, entry) == TStep::stEntry && entry.Start == pos;
  };
  // The end of a whole blob entry at pos, else -1.
  const auto blobEnd = [&](int64_t pos) -> int64_t {
    for (int64_t at = pos + kQvlRedoLogEntryHead; at + kQvlRedoLogBackLength <= FileSize; ++at) {
      uint8_t word[4];
      if (!reader.Get(at, word, 4)) break;
      if (TmkMemory::ReadInt32(word, 0) == at - pos && isWhole(pos, at + kQvlRedoLogBackLength))
        return at + kQvlRedoLogBackLength;
    }
    return -1;
  };
  const auto recordLength = [&](uint8_t kind) -> int64_t {
    return kQvlRedoLogEntryHead + (kind == kKindInsert ? 0 : FRecordSize);
  };
  // Whether the bytes from pos to the end are one marked run of actions.
  const auto isTornRun = [&](int64_t pos) {
    int64_t next = endWith(pos, recordLength(kKindInsert));
    if (next < 0) next = endWith(pos, recordLength(kKindUpdate));
    while (next >= 0 && next < FileSize) {
      uint8_t kind = 0;
      if (!reader.Get(next, &kind, 1)) return false;
      if (IsBlobKind(kind)) {
        next = blobEnd(next);
      } else if (kind == kKindInsert || IsImageKind(kind)) {
        const int64_t after = endWith(next, recordLength(kind));
        next = isWhole(next, after) ? after : -1;
      } else {
        return false;
      }
    }
    return true;
  };
  int64_t pos = kQvlRedoLogHeaderSize;
  for (;;) {
    uint8_t kind = 0;
    if (!reader.Get(pos, &kind, 1)) return -1;  // all entries hold together: damage elsewhere
    int64_t next = -1;
    if (kind == kKindInsert || IsImageKind(kind)) {
      next = endWith(pos, recordLength(kind));
      if (!isWhole(pos, next)) next = -1;
    } else if (IsBlobKind(kind)) {
      next = blobEnd(pos);
    }
    if (next >= 0) {
      pos = next;
      continue;
    }
    if (kind == kQvlRedoLogTornMark) return isTornRun(pos) ? pos : -1;
    for (int64_t at = pos; at < FileSize; ++at) {
      uint8_t byte = 0;
      if (!reader.Get(at, &byte, 1) || byte != 0) return -1;
    }
    return pos;
  }
}

// The column content of a blob or wide-memo entry into its place in Blobs.
bool TQvlRedoLog::ReadBlobEntry(const TEntry& Entry, TQvlBlobDataList& Blobs) {
  const int32_t payload = PayloadOf(Entry.Length);
  const int64_t payloadPos = Entry.Start + kQvlRedoLogEntryHead;
  if (Blobs.size() < static_cast<size_t>(Entry.Number)) Blobs.resize(static_cast<size_t>(Entry.Number));
  TQvlBlobData& blob = Blobs[static_cast<size_t>(Entry.Number - 1)];
  blob = TQvlBlobData{};
  blob.FieldNo = Entry.Number;
  if (payload <= 0) return true;
  void* data = nullptr;
  if (Entry.Kind == kKindBlob) {
    blob.AnsiData.resize(static_cast<size_t>(payload));
    data = blob.AnsiData.data();
  } else {
    blob.WideData.resize(static_cast<size_t>(payload / 2));
    data = blob.WideData.data();
  }
  if (ReadAt(payloadPos, data, payload) < 0) return false;
  Encipher(data, static_cast<size_t>(payload), Entry.Start);
  return true;
}

bool TQvlRedoLog::ReadPriorAction() {
  FLastError = 0;
  FLastActionBlobs.clear();
  for (;;) {
    TEntry entry;
    const TStep step = EntryBefore(FPosition, entry);
    if (step == TStep::stStart) {
      if (!FLastActionBlobs.empty()) Fail(kQvlRedoLogDamaged);  // blob entries without their record
      return false;
    }
    if (step == TStep::stDamaged) {
      if (FLastError == 0) Fail(kQvlRedoLogDamaged);
      return false;
    }
    const int64_t payloadPos = entry.Start + kQvlRedoLogEntryHead;
    if (IsBlobKind(entry.Kind)) {
      if (!ReadBlobEntry(entry, FLastActionBlobs)) return false;
      FPosition = entry.Start;
      continue;
    }
    if ((entry.Kind == kKindInsert || IsJournalKind(entry.Kind)) && !FLastActionBlobs.empty()) {
      Fail(kQvlRedoLogDamaged);
      return false;
    }
    // Page images serve recovery; an action read back is a record's.
    if (IsJournalKind(entry.Kind)) {
      FPosition = entry.Start;
      continue;
    }
    if (IsImageKind(entry.Kind) && FRecordSize > 0) {
      if (ReadAt(payloadPos, FLastActionRecBuffer.data(), FRecordSize) < 0) return false;
      Encipher(FLastActionRecBuffer.data(), FLastActionRecBuffer.size(), entry.Start);
    }
    FLastActionKind = static_cast<TQvlTableActionKind>(entry.Kind);
    FLastActionRecordNo = entry.Number;
    FPosition = entry.Start;
    return true;
  }
}

// ---- Rollback

int32_t TQvlRedoLog::Rollback(IQvlRollbackTable& Table) {
  FLastError = 0;
  if (!OwnedNow()) return Fail(static_cast<int16_t>(-kQvlStreamOpenFailed));
  std::vector<uint8_t> current(static_cast<size_t>(FRecordSize));
  int32_t result = 0;
  int64_t end0 = FPosition;
  for (;;) {
    const int64_t end = end0 = FPosition;
    if (!ReadPriorAction()) break;
    const int64_t start = FPosition;
    const TQvlTableActionKind kind = FLastActionKind;
    result = UndoAction(Table, current, end);
    if (result < 0) {
      // The log keeps this action and every one before it.
      FPosition = end;
      return result;
    }
    // A process that dies after the cut must find the undo in the table's
    // files: until they hold it, the action stays in the log.
    if (const int16_t flushed = Table.FlushUndo(kind); flushed < 0) {
      FPosition = end;
      return Fail(flushed);
    }
    // The cut takes a saved moved record along; its mark goes after it.
    int16_t cut = CutAt(start);
    if (cut == 0 && FMovedEnd != 0) {
      cut = WriteMoveMark(0);
      if (cut == 0) {
        FMovedEnd = 0;
        FSavedEnd = 0;
        FSaved.clear();
      }
    }
    if (cut < 0) {
      FPosition = end;
      return cut;
    }
  }
  if (FLastError != 0) {
    FPosition = end0;
    return FLastError;
  }
  if (const int16_t finished = Table.FinishUndo(); finished < 0) return Fail(finished);
  if (const int16_t erased = Erase(); erased < 0) return erased;
  return result;
}

// An action whose undo was done but not yet cut off the log (the process
// died in between, perhaps while the table's files were being written) is
// met again: an insert whose record is gone is skipped, an update writes
// the same image again, and a delete puts back what the records saved
// after it say (see UndoLastDelete and UndoMovedDelete).
int32_t TQvlRedoLog::UndoAction(IQvlRollbackTable& Table, std::vector<uint8_t>& Current, int64_t End) {
  if (Table.KeepsRecordNumbers()) return UndoKeyedAction(Table, Current);
  const int32_t recNo = FLastActionRecordNo;
  uint8_t* const image = FLastActionRecBuffer.data();
  const int64_t start = FPosition;
  const bool saved = FMovedEnd == End;
  switch (FLastActionKind) {
    case TQvlTableActionKind::takInsert: {
      if (saved) return Fail(kQvlRedoLogDamaged);
      if (recNo > Table.GetRecordCount()) return 0;
      if (const int16_t result = Table.ReadRecord(recNo, Current.data()); result < 0) return result;
      return Table.DeleteRecord(Current.data(), recNo);
    }
    case TQvlTableActionKind::takUpdate: {
      const int32_t count = Table.GetRecordCount();
      if (saved || recNo == count + 1) return UndoLastDelete(Table, Current, End);
      if (recNo > count) return Fail(kQvlRedoLogDamaged);
      if (const int16_t result = Table.ReadRecord(recNo, Current.data()); result < 0) return result;
      Table.CopyBlobBlockIndexes(Current.data(), image);
      return Table.ReplaceRecord(image, Current.data(), FLastActionBlobs, recNo);
    }
    case TQvlTableActionKind::takDelete: {
      if (!saved && recNo > Table.GetRecordCount() + 1) return Fail(kQvlRedoLogDamaged);
      // A delete drops the last record. Its number still counted with the
      // record there as the log has it: the drop never reached the files.
      if (!saved && recNo <= Table.GetRecordCount()) {
        if (const int16_t result = Table.ReadRecord(recNo, Current.data()); result < 0) return result;
        std::vector<uint8_t> logged(image, image + FRecordSize);
        Table.CopyBlobBlockIndexes(Current.data(), logged.data());
        if (logged == Current) return 0;
      }
      // The old chains were freed by the delete.
      Table.ClearBlobBlockIndexes(image);
      if (!saved && recNo > Table.GetRecordCount()) {
        if (const int16_t result = WriteImage(start, image); result < 0) return result;
        if (const int16_t result = WriteAt(start, &kKindUpdate, 1); result < 0) return result;
        // The entry must read as an update before the appended record can
        // be in the table's file.
        if (const int16_t result = FlushLog(); result < 0) return result;
        return UndoLastDelete(Table, Current, End);
      }
      return UndoMovedDelete(Table, Current, End);
    }
    default:
      return Fail(kQvlRedoLogDamaged);
  }
}

// Records keyed by id: an undone insert deletes the record by its id, an
// undone update puts the logged image back at its id, and an undone delete
// appends the logged image, which takes its id again as its number. Met
// again after a kill, an insert whose record is gone and a delete whose
// record is back were undone already.
int32_t TQvlRedoLog::UndoKeyedAction(IQvlRollbackTable& Table, std::vector<uint8_t>& Current) {
  const int32_t recNo = FLastActionRecordNo;
  uint8_t* const image = FLastActionRecBuffer.data();
  // An image that another number holds would be put back in the wrong place.
  if (FLastActionKind != TQvlTableActionKind::takInsert && Table.RecordNumberOf(image) != recNo)
    return Fail(kQvlRedoLogDamaged);
  const int16_t read = Table.ReadRecord(recNo, Current.data());
  if (read < 0 && read != -kMsgRecordNotFound) return read;
  const bool stored = read == 0;
  switch (FLastActionKind) {
    case TQvlTableActionKind::takInsert:
      return stored ? Table.DeleteRecord(Current.data(), recNo) : 0;
    case TQvlTableActionKind::takUpdate:
      if (!stored) return read;
      Table.CopyBlobBlockIndexes(Current.data(), image);
      return Table.ReplaceRecord(image, Current.data(), FLastActionBlobs, recNo);
    case TQvlTableActionKind::takDelete: {
      if (stored) return 0;
      // The old chains were freed by the delete.
      Table.ClearBlobBlockIndexes(image);
      return Table.AppendRecord(image, FLastActionBlobs);
    }
    default:
      return Fail(kQvlRedoLogDamaged);
  }
}

// The deleted last record (n) is appended again, then saved after the
// action as it now is, chains included, before any of the table's pages
// can reach the files. A later run finds the table with n - 1 records (the
// records' file was not written: append again) or n records, whose pages
// may have been cut short by the kill: record n gets the saved bytes.
int32_t TQvlRedoLog::UndoLastDelete(IQvlRollbackTable& Table, std::vector<uint8_t>& Current, int64_t End) {
  const int32_t recNo = FLastActionRecordNo;
  const int32_t count = Table.GetRecordCount();
  if (FMovedEnd == End && count == recNo) {
    if (const int16_t result = PutSaved(Table, Current, recNo, 0); result < 0) return result;
    return recNo;
  }
  if (count != recNo - 1) return Fail(kQvlRedoLogDamaged);
  const int32_t appended = Table.AppendRecord(FLastActionRecBuffer.data(), FLastActionBlobs);
  if (appended < 0) return appended;
  if (End > INT32_MAX) return appended;  // the mark cannot name so late an end
  if (const int16_t result = Table.ReadRecord(appended, Current.data()); result < 0) return result;
  if (const int16_t result = SaveRecords(End, {appended}, {&Current}, {nullptr}); result < 0) return result;
  return appended;
}

// The last record (M) had been moved into the hole at n: the deleted
// record goes back to n, M back to the end (number A, the record count + 1)
// with chains of its own. First the header's second word is set to minus
// the action's end and M is saved after the action, with the content of
// its columns, as an update of A: restoring n writes the old contents into
// the chains M had. Once both steps are done, the two records are saved
// again as they now are. A later run finds the mark and goes on by the
// table's state: count A - 1 and n still holding M: restore n, append M;
// count A - 1: append M; count A: done, the two records put back from the
// later saves where a kill cut their pages short. A failing restore stops
// before M is appended, so M is never there twice.
int32_t TQvlRedoLog::UndoMovedDelete(IQvlRollbackTable& Table, std::vector<uint8_t>& Current, int64_t End) {
  const int32_t recNo = FLastActionRecordNo;
  uint8_t* const image = FLastActionRecBuffer.data();
  if (FMovedEnd != End) {
    if (const int16_t result = Table.ReadRecord(recNo, Current.data()); result < 0) return result;
    TQvlBlobDataList movedBlobs;
    if (const int16_t result = Table.ReadBlobs(Current.data(), movedBlobs); result < 0) return result;
    if (End > INT32_MAX) {
      // The mark cannot name so late an end: the two steps without it.
      if (const int16_t result = Table.ReplaceRecord(image, Current.data(), FLastActionBlobs, recNo); result < 0)
        return result;
      return Table.AppendRecord(Current.data(), movedBlobs);
    }
    const int32_t count = Table.GetRecordCount();
    if (const int16_t result = SaveRecords(End, {count + 1}, {&Current}, {&movedBlobs}); result < 0) return result;
  }
  if (FSaved.empty()) return Fail(kQvlRedoLogDamaged);
  const int32_t movedNo = FSaved.front().Number;
  const int32_t count = Table.GetRecordCount();
  if (count == movedNo) {
    // The first save holds M as it was: only the later ones count here.
    if (const int16_t result = PutSaved(Table, Current, recNo, 1); result < 0) return result;
    if (const int16_t result = PutSaved(Table, Current, movedNo, 1); result < 0) return result;
    return count;
  }
  if (count != movedNo - 1 || recNo >= movedNo) return Fail(kQvlRedoLogDamaged);
  const std::vector<uint8_t> moved = FSaved.front().Image;
  const TQvlBlobDataList movedBlobs = FSaved.front().Blobs;
  if (const int16_t result = Table.ReadRecord(recNo, Current.data()); result < 0) return result;
  if (Current == moved) {
    if (const int16_t result = Table.ReplaceRecord(image, Current.data(), FLastActionBlobs, recNo); result < 0)
      return result;
  }
  const int32_t appended = Table.AppendRecord(moved.data(), movedBlobs);
  if (appended < 0) return appended;
  std::vector<uint8_t> restored(static_cast<size_t>(FRecordSize));
  if (const int16_t result = Table.ReadRecord(recNo, restored.data()); result < 0) return result;
  if (const int16_t result = Table.ReadRecord(appended, Current.data()); result < 0) return result;
  if (const int16_t result = SaveRecords(End, {recNo, appended}, {&restored, &Current}, {nullptr, nullptr});
      result < 0)
    return result;
  return appended;
}

}  // namespace engine
