// The undo log of a table's running transaction: its file format, what it
// asks of its table, and TQvlRedoLog, which writes it forwards and reads it
// back. The page images it keeps are written and put back in QvlRedoJournal.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/crypto/mkCrypt.h"
#include "engine/storage/fs/QvlStream.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;

// What an undo-log entry describes; one byte in the file.
enum class TQvlTableActionKind : uint8_t {
  takInsert = 0,
  takUpdate = 1,
  takDelete = 2,
  takBlob = 3,      // 8-bit content of a memo or blob column
  takWideMemo = 4,  // UTF-16 content of a wide-memo column
  // Entries of a log that keeps page images (never an action's kind).
  takJournal = 5,   // the log keeps page images; number: the format's version
  takFileSize = 6,  // a file's size before the transaction first changed it
  takPage = 7,      // bytes of a file before the transaction first changed them
  takRun = 8,       // the length of the actions written after it in one go
  takTable = 9,     // the table the log belongs to (after the journal entry)
};

// Undo log layout (little-endian): an 8-byte header (magic, then 0, which
// read backwards is the back-length that ends the log; a rollback under way
// may keep a negative mark there), then entries of kind (1), number
// (Int32), payload, back-length (Int32 = 5 + payload size).
//
// A log that keeps page images (NewFile(true)) has a journal entry first
// (kind 5, number: the format's version). Before a page of a guarded file is
// first overwritten while the transaction runs, the file's bytes there, as
// stored (cipher text stays cipher text), go into the log and reach its
// file system: for each file once a file entry (kind 6, number: the file's
// number in the log from 1), then page entries (kind 7, number: the file's
// number; payload Int64 offset, Int32 count, count bytes). Bytes past the
// file's old size need no image: the file is cut back to it. Putting every
// image back and cutting every file to its size gives the files as they
// were when the log began. The actions of such a log go into the file in
// runs, each after a run entry (kind 8, number 0, payload Int32: the bytes
// of the run's entries that follow), so that the log can be read forwards
// without reading an action.
//
// Version 3, the one written: every entry is sealed: between its payload
// and its back-length lies a check (UInt32), the CRC-32 of the log's salt
// (UInt32), the entry's position in the file (Int64) and its kind, number
// and payload; the back-length then counts the check too (5 + payload
// size + 4). The journal entry's payload is the salt (a random UInt32 of
// the log) and the end (Int64) of the entries written whole: a run of
// entries goes into the file first, then the end that takes it in (the
// end and the check of the journal entry, 12 bytes at offset 17, in one
// write). What lies past the end was being written when its writer died,
// and no page it would have covered was written; a file shorter than its
// end was cut and is damaged. The table entry follows the journal entry
// and ties the log to its table (kind 9, number 0, payload UInt64: the
// identity of the table's data file, Int32 n, then n UTF-16 units: the
// table's name): a log is undone only on the table it names whose data
// file has that identity, so that a log carried beside another table is
// refused like a damaged one, while a folder or container moved, copied or
// renamed keeps its logs. A file entry names the file by kind, never by
// path (payload Int64 size, Int32 n, UInt8 kind: TQvlLogFileKind, then n
// UTF-16 units: the name of the index for the index kinds, none for the
// others); the table resolves it to its own file.
//
// The actions of a log with page images that this version begins for a
// table stored encrypted reach the file only enciphered: the payload of
// every update, delete, blob and wide-memo entry is XORed with a key stream
// that the table's own encryption makes of the log's salt and the entry's
// place (see Encipher in the .cpp). Nothing in the log's structure
// changes, its checks are over the bytes as stored, and an opener without
// the key reads and checks the log as before: the page images that put
// the files back are the files' own bytes (cipher text already), and only
// the session that wrote the actions reads them back.
//
// Version 2, written by earlier versions and still read: as version 3
// without the table entry; such a log is its table's by its file name alone.
//
// Version 1, written by earlier versions and still read: no checks and no
// end; a file entry's payload is Int64 size, Int32 n and the file's path
// as n UTF-16 units, of which only the file name counts and must be one of
// the table's own files; every run is written with 0xFF for its first byte,
// which a second write then sets: a run that does not begin with a valid
// kind was never finished. A log without a journal entry keeps no images
// and is undone by its actions alone.
inline constexpr uint32_t kQvlRedoLogMagic = 0xE0D0C0B0;
inline constexpr int64_t kQvlRedoLogHeaderSize = 8;
inline constexpr int32_t kQvlRedoLogEntryHead = 5;   // kind and number
inline constexpr int32_t kQvlRedoLogBackLength = 4;  // the trailing back-length
inline constexpr int32_t kQvlRedoLogCheckSize = 4;   // the check of a sealed entry
// The version a journal entry names, and the entry's size; the versions of
// logs that earlier versions wrote.
inline constexpr int32_t kQvlRedoLogJournalVersion = 3;
inline constexpr int32_t kQvlRedoLogSealedVersion = 2;
inline constexpr int32_t kQvlRedoLogFormerJournalVersion = 1;
// The versions whose entries are sealed.
inline constexpr std::array<int32_t, 2> kQvlRedoLogSealedVersions = {kQvlRedoLogSealedVersion,
                                                                      kQvlRedoLogJournalVersion};
inline constexpr int64_t kQvlRedoLogJournalEntrySize =
    kQvlRedoLogEntryHead + 12 + kQvlRedoLogCheckSize + kQvlRedoLogBackLength;
inline constexpr int64_t kQvlRedoLogFormerJournalEntrySize = kQvlRedoLogEntryHead + kQvlRedoLogBackLength;
// Where the end and the check of the journal entry lie in the file.
inline constexpr int64_t kQvlRedoLogEndPos = kQvlRedoLogHeaderSize + kQvlRedoLogEntryHead + 4;
// Payload bytes of a file or page entry before its name or bytes, and of
// the table entry before the table's name.
inline constexpr int32_t kQvlRedoLogImageHead = 12;
inline constexpr int32_t kQvlRedoLogTableHead = 12;
// The first byte of an action of version 1 while it is being written.
inline constexpr uint8_t kQvlRedoLogTornMark = 0xFF;
// Results: Open of a file with another magic; a damaged log (the engine's
// corrupt-table message).
inline constexpr int16_t kQvlRedoLogForeign = -1;
inline constexpr int16_t kQvlRedoLogDamaged = -134;

// Which of its table's files a page image of the undo log belongs to; one
// byte in a file entry.
enum class TQvlLogFileKind : uint8_t { lfkData = 1, lfkMemo = 2, lfkBlob = 3, lfkIndex = 4, lfkFullText = 5 };

// A file of a table as its undo log names it: by kind, and for an index or
// a full-text index by that index's name.
struct TQvlLogFile {
  TQvlLogFileKind Kind = TQvlLogFileKind::lfkData;
  String Index;
  bool operator==(const TQvlLogFile&) const = default;
};

// What ties an undo log to its table: the table's name (compared without
// case) and an identity of its data file that the file's copies share and
// other files have not (TQvlDataFile::Identity). Names longer than a table
// entry holds count by their first kLogNameUnits units.
struct TQvlLogTie {
  String Table;
  uint64_t Identity = 0;
};

// How the table resolves the files its undo log names: a log can only ever
// reach files of its own table.
class IQvlLogFiles {
 public:
  virtual ~IQvlLogFiles() = default;
  // The table's file of that kind in the log's file system; empty when the
  // table has none such.
  virtual String FileNameOf(const TQvlLogFile& File) = 0;
  // Its open storage, or null (the file is then reached by its name).
  virtual TQvlClientStorage* StorageOf(const TQvlLogFile& File) = 0;
  // Which of the table's files a log of version 1 means by FileName (a
  // path: its directory is not used); false when it is none of them.
  virtual bool FileOfName(const String& FileName, TQvlLogFile& File) = 0;
};

// What the rollback of an undo log needs of its table. The base table
// implements it with its ordinary record operations, run with checks,
// integrity rules and old-blob collection switched off and nothing logged.
class IQvlRollbackTable {
 public:
  virtual ~IQvlRollbackTable() = default;
  virtual int32_t GetRecordCount() = 0;
  // True when records are numbered by their ids (a delete leaves the other
  // records where they are); False for the heap file, where a delete moves
  // the last record into the hole.
  virtual bool KeepsRecordNumbers() { return false; }
  // The number a record of such a table has: the id its image holds.
  virtual int32_t RecordNumberOf(const uint8_t* RecBuffer) {
    (void)RecBuffer;
    return 0;
  }
  // 0 or a negative result.
  virtual int16_t ReadRecord(int32_t RecNo, uint8_t* RecBuffer) = 0;
  // The new record number or a negative result.
  virtual int32_t AppendRecord(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs) = 0;
  virtual int16_t ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer,
                                const TQvlBlobDataList& Blobs, int32_t RecNo) = 0;
  virtual int16_t DeleteRecord(const uint8_t* RecBuffer, int32_t RecNo) = 0;
  // Copies the block index of every memo, blob and wide-memo column (types
  // 7, 11, 19) from Source into Dest; the other bytes of Dest stay.
  virtual void CopyBlobBlockIndexes(const uint8_t* Source, uint8_t* Dest) = 0;
  // Sets the block index of every memo, blob and wide-memo column to 0.
  virtual void ClearBlobBlockIndexes(uint8_t* RecBuffer) = 0;
  // Puts the table's changed pages into its files once the undo of an
  // action of Kind is done, before the action leaves the log; 0 or a
  // negative result. Files derived from the records (indexes) go first, so
  // that undoing the action again after a kill in between finds them
  // already holding the restored keys; then, for an undone insert, the
  // records before the freed chains (a kill between leaks a chain instead
  // of freeing it twice), for the other kinds the chains before the
  // records that name them.
  virtual int16_t FlushUndo(TQvlTableActionKind Kind) {
    (void)Kind;
    return 0;
  }
  // The content of every memo, blob and wide-memo column of a record, as
  // the blob list of an append takes it; columns without content are left
  // out. 0 or a negative result.
  virtual int16_t ReadBlobs(const uint8_t* RecBuffer, TQvlBlobDataList& Blobs) {
    (void)RecBuffer;
    Blobs.clear();
    return 0;
  }
  // Puts the bytes of a record back as they are (record RecNo exists; its
  // keys and chains are in place already). 0 or a negative result.
  virtual int16_t WriteRecordImage(int32_t RecNo, const uint8_t* RecBuffer) {
    return ReplaceRecord(RecBuffer, RecBuffer, {}, RecNo);
  }
  // Once every action is undone and before the log goes: whatever the undo
  // left to do (the chains it set aside are freed) reaches the table's
  // files, so that a kill before the log is erased leaves it to the next
  // rollback. 0 or a negative result (the log then stays).
  virtual int16_t FinishUndo() { return 0; }
};

// The undo log of one table's running transaction: written forwards while
// the transaction changes the table, read backwards to roll it back. One
// session owns a log at a time: it has the file open exclusively and holds
// the owner lock (bytes 0..3) for as long as the object keeps it open, so a
// log whose owner died can be told from one in use. (A file system without
// exclusive files, the compound container, offers neither.) One thread per
// object.
class TQvlRedoLog {
 public:
  // Touches no file. FileSystem is not owned and must outlive the object.
  TQvlRedoLog(TmkFileSystem& FileSystem, const String& TableName, int16_t TableLevel, bool IsRel,
              int32_t RecordSize);
  // Closes the file; never throws.
  ~TQvlRedoLog();
  TQvlRedoLog(const TQvlRedoLog&) = delete;
  TQvlRedoLog& operator=(const TQvlRedoLog&) = delete;

  // TableName (the base name, without extension: every dot in it stays)
  // followed by ".qvlr" (level 6 and above), ".rtr" (link table below 6)
  // or ".tra".
  static String RedoLogFileName(const String& TableName, int16_t TableLevel, bool IsRel);

  // The table this object's logs belong to: NewFile writes it into a log
  // that keeps page images, and Open refuses such a log of version 3 that
  // names another (see FoundOtherTable). Set before either.
  void SetTie(TQvlLogTie Tie) { FTie = std::move(Tie); }
  // The encryption of the table's files: the actions of the logs with page
  // images this object begins go into the file enciphered with it (a log
  // opened from the disk is read as its writer left it). None, or one that
  // leaves data as it is, keeps them as they are. Set before NewFile.
  void SetEncryption(std::unique_ptr<TQvlEncryption> Encryption);

  // Creates (empties) the log, opened read/write and exclusive, takes the
  // owner lock and writes the header; position 8. Journaled: the log keeps
  // page images too, its journal entry (version 3, a new salt) and its
  // table entry (the tie) follow the header. 0 or a negative result.
  int16_t NewFile(bool Journaled = false);
  // The log keeps page images of its guarded files.
  bool Journaled() const { return FVersion != 0; }
  // The version its journal entry names; 0 for a log without one.
  int32_t Version() const { return FVersion; }
  // Opens a leftover log read/write and exclusive and takes its owner lock;
  // position at its end (a torn last action, or what lies past the end a
  // sealed log records, is cut off). The stream's error when the file is
  // missing or open elsewhere (-1), -9 when a live session holds its owner
  // lock, -1 for another magic, -134 when damaged (a sealed log with an
  // entry whose check fails, that is shorter than its end or cut in its
  // start) or when it is a log of version 3 of another table than the tie
  // names; in each case there is nothing to roll back and the file is left
  // as it was.
  int16_t Open();
  // The last Open found a file that is no log of this kind (another magic).
  bool FoundForeign() const { return FFoundForeign; }
  // The last Open found a log of another table (-134 then, as for damage).
  bool FoundOtherTable() const { return FFoundOtherTable; }
  void Close();
  // Empties the log down to its header while still owning it, so that a
  // log that cannot be deleted never rolls anything back, then closes and
  // deletes the file. 0, or the result of the failed step; a log that this
  // object does not hold is left alone (-1).
  int16_t Erase();
  // True when a live session owns the log (it cannot be opened or its owner
  // lock cannot be taken); False when it is missing or its owner is gone.
  // Leaves this object's own state alone.
  bool IsOwnerAlive();

  // Append an entry at the position; 0, or the stream's negative error
  // (the position then stays where the failed entry began, and the file is
  // cut back there when possible). List entries with FieldNo <= 0 are skipped.
  // Actions are held in memory and go into the file together: when enough
  // have gathered, before any page of a guarded storage is written, before
  // the log is read, cut or closed, and on WritePending. Held actions die
  // with the process, but so do the pages they protect.
  int16_t LogInsert(int32_t RecordNo);
  int16_t LogUpdate(int32_t RecordNo, const uint8_t* RecBuffer, const TQvlBlobDataList& BlobDataList);
  int16_t LogDelete(int32_t RecordNo, const uint8_t* RecBuffer, const TQvlBlobDataList& BlobData);

  // Makes Storage write this log's held actions before any of its pages
  // (the write-ahead order a rollback after a crash relies on); File says
  // which of the table's files it is, as the log's images name it. The
  // storage drops the registration when the log is freed.
  void Guard(TQvlClientStorage& Storage, const TQvlLogFile& File);
  // A durable log survives a power loss: what it holds is on the disk
  // (with its folder entry, the first time) before a page it guards is
  // written, its emptying by Erase before Erase returns, and the files
  // RestorePages puts back before it returns.
  void SetDurable(bool Durable) { FDurable = Durable; }
  bool Durable() const { return FDurable; }
  // Writes ahead of the pages Flush would write now in every one of
  // Storages at once: a durable log is synced once for all of them (its
  // runs written first, then what finishes them). 0 or a negative result
  // (the pages must then stay unwritten).
  int16_t WriteAheadOf(const std::vector<TQvlClientStorage*>& Storages);
  // Writes the held actions and hands them to the file system; 0, or the
  // stream's negative error (the actions then stay held).
  int16_t WritePending();

  // Reads the action before the position, with its blob entries, into the
  // LastAction fields and moves the position to its start. False at the
  // start of the log and on a damaged log (LastError then says which).
  bool ReadPriorAction();

  // Undoes every action of the log on Table, newest first. Each undone
  // action leaves the log only after the table's files hold its undo
  // (Table.FlushUndo), so a rollback that fails or is killed keeps every
  // action whose undo may not be in the files yet; a later run (on a fresh
  // object after Open, or on this one) resumes there, and undoing an action
  // again is harmless whichever of its files were written. Erases the log
  // when all is undone (after Table.FinishUndo) and returns the last
  // operation's result (an append gives its record number, 0 for none); a
  // failure returns its negative result (-134 for a damaged log), keeping it.
  int32_t Rollback(IQvlRollbackTable& Table);

  // A log that keeps page images, rolled back on the table's records while
  // the table's pages are as its session left them: every action undone,
  // newest first, with the table's record operations. Nothing is cut off
  // the log and nothing is flushed on the way: the pages written meanwhile
  // have their images in the log, so that RestorePages still gives the old
  // files. The log stays; the position is its end again. Returns as Rollback.
  int32_t UndoActions(IQvlRollbackTable& Table);
  // This object began the log (NewFile) and has not read it back: its
  // actions can be undone on the pages its session holds.
  bool MayUndoActions() const { return FBegun && !FReadBack; }
  // A log that keeps page images: every image goes back into its file, the
  // newest first so that the oldest of a place stays, and every file gets
  // its size from before the transaction, handed to its file system. Files
  // are the table's own, as Files resolves the log's names; a file the table
  // no longer has is left out. Nothing is written before the whole log has
  // passed its checks: every file one of the table's, each at most once,
  // every image within its file's old size, and a file grown back only as
  // far as images cover it. The log stays as it is, so a run that is killed
  // can be run again to the same end. 0 or a negative result (-134 for a
  // damaged log).
  int16_t RestorePages(IQvlLogFiles& Files);
  // Whether the file is a log of version 1 that keeps page images and whose
  // files are all the table's, as Files resolves them: an earlier version
  // gave a table whose name has a dot the log name of another table, so
  // only its content tells whose it is. Read only, the owner lock left
  // alone; a log of another version or damaged is not, nor is one that
  // cannot be read (Judged then false: held by a live session, or refused
  // by a busy file system). Call on an object that holds no log.
  bool IsFormerLogOf(IQvlLogFiles& Files, bool& Judged);

  TQvlTableActionKind LastActionKind() const { return FLastActionKind; }
  int32_t LastActionRecordNo() const { return FLastActionRecordNo; }
  const uint8_t* LastActionRecBuffer() const { return FLastActionRecBuffer.data(); }
  const TQvlBlobDataList& LastActionBlobs() const { return FLastActionBlobs; }

  int64_t Position() const { return FPosition; }
  int32_t RecordSize() const { return FRecordSize; }
  const String& FileName() const { return FFileName; }
  bool IsOpen() const { return FLogFile->IsOpen(); }
  // 0, or the result of the last failed operation.
  int16_t LastError() const { return FLastError; }

 private:
  // One entry as read back: its start, kind and number; Length is the
  // back-length's value (kind, number, payload and, sealed, the check).
  struct TEntry {
    int64_t Start = 0;
    int32_t Length = 0;
    uint8_t Kind = 0;
    int32_t Number = 0;
  };
  enum class TStep { stEntry, stStart, stDamaged };

  // The entry that ends at End, checked against the log's bounds and the
  // kind's payload size; stStart at the header.
  TStep EntryBefore(int64_t End, TEntry& Entry);
  // Walks the whole log back from End to the header; False when damaged.
  bool ChainIsSound(int64_t End);
  // The end of the actions that were written whole, for a log whose last
  // action is torn; -1 when the log is damaged elsewhere.
  int64_t SoundEnd(int64_t FileSize);
  // Lays out one entry at the end of Buffer, with room for the check when
  // the log is sealed (Seal fills it in).
  void PutEntry(std::vector<uint8_t>& Buffer, TQvlTableActionKind Kind, int32_t Number, const void* Payload,
                size_t Size) const;
  // The same for an entry that carries a record image or a column's
  // content, enciphered for its place: Buffer's first byte lies at BufferPos
  // in the file.
  void PutActionEntry(std::vector<uint8_t>& Buffer, int64_t BufferPos, TQvlTableActionKind Kind, int32_t Number,
                      const void* Payload, size_t Size);
  // An entry for the content of every column of List (those with FieldNo
  // <= 0 left out), each after the last.
  void PutBlobEntries(std::vector<uint8_t>& Buffer, int64_t BufferPos, const TQvlBlobDataList& List);
  // Enciphers or deciphers (the same XOR) Size bytes of the payload of the
  // entry that starts at EntryStart in the file, when the log's actions are
  // enciphered.
  void Encipher(void* Payload, size_t Size, int64_t EntryStart) {
    if (FEnciphered && Size > 0) XorKeyStream(static_cast<uint8_t*>(Payload), Size, EntryStart);
  }
  void XorKeyStream(uint8_t* Data, size_t Size, int64_t EntryStart);
  // Writes a record image into the payload of the entry at EntryStart.
  int16_t WriteImage(int64_t EntryStart, const uint8_t* Image);
  // Whether a journal entry of that version begins a sealed log (versions
  // 2 and 3): every entry checked, the end of those written whole recorded.
  static bool IsSealedVersion(int32_t Version) {
    for (const int32_t sealed : kQvlRedoLogSealedVersions) {
      if (Version == sealed) return true;
    }
    return false;
  }
  // This log is sealed; a log of version 1 or without images is not.
  bool Sealed() const { return IsSealedVersion(FVersion); }
  // Bytes of the check in this log's entries: 4 when sealed, else 0.
  int32_t CheckSize() const { return Sealed() ? kQvlRedoLogCheckSize : 0; }
  // The payload's size of an entry of that back-length.
  int32_t PayloadOf(int32_t Length) const { return Length - kQvlRedoLogEntryHead - CheckSize(); }
  // Fills in the check of every entry in Buffer, whose first byte will lie
  // at Pos in the file.
  void Seal(std::vector<uint8_t>& Buffer, int64_t Pos) const;
  // Whether the check of the entry at Start of that back-length holds.
  bool IsSealed(int64_t Start, int32_t Length);
  // Records End as the end of the entries written whole (sealed logs).
  int16_t WriteEnd(int64_t End);
  // Open's part for a log of version 2 or 3 whose start is Start (the
  // file's first bytes) and whose file is Size bytes long.
  int16_t OpenSealed(const std::vector<uint8_t>& Start, int64_t Size);
  // The table entry of a log of version 3, sealed, as it lies after the
  // journal entry; its end, or -1 when damaged, with the tie it names.
  int64_t ReadTableEntry(int64_t Size, TQvlLogTie& Tie);
  // The table entry that ties a new log to FTie.
  std::vector<uint8_t> TableEntry() const;
  // Walks a sealed log from its start to End, every entry checked and
  // sealed, every run's actions with it; False when damaged.
  bool IsSoundUpTo(int64_t End);
  // The actions of one run, from Start to End, walked back; False when
  // damaged.
  bool RunIsSound(int64_t Start, int64_t End);
  // What RestorePages reads of the log before it writes: the files, resolved
  // by the table, and the images. False when the log is damaged.
  struct TRestorePlan;
  bool PlanRestore(IQvlLogFiles& Files, TRestorePlan& Plan);
  // PlanRestore's checks alone.
  bool NamesOnlyFilesOf(IQvlLogFiles& Files);
  bool ReadImageFile(IQvlLogFiles& Files, const TEntry& Entry, TRestorePlan& Plan);
  // Writes the entries of one action at the position in one transfer.
  int16_t AppendAction(TQvlTableActionKind Kind, int32_t RecordNo, const uint8_t* RecBuffer,
                       const TQvlBlobDataList& List);
  // Writes the entries in Buffer at Pos, whole only once all are there.
  int16_t WriteAction(int64_t Pos, std::vector<uint8_t>& Buffer);
  // Undoes the action just read back; its entries start at the position
  // and end at End.
  int32_t UndoAction(IQvlRollbackTable& Table, std::vector<uint8_t>& Current, int64_t End);
  // The same for a table whose records keep their numbers: each action is
  // undone at its record's number.
  int32_t UndoKeyedAction(IQvlRollbackTable& Table, std::vector<uint8_t>& Current);
  // The action just read back, undone on a heap table without writing to
  // the log (see UndoActions).
  int32_t UndoHeapAction(IQvlRollbackTable& Table, std::vector<uint8_t>& Current);
  // Saves the file's bytes that Write overwrites or cuts off, as far as the
  // transaction has not saved them yet (link lock held). 0 or a negative result.
  int16_t Journal(const TQvlPendingWrite& Write);
  // The end of the entries written whole in a journaled log of FileSize
  // bytes: whatever follows was being written when its writer died, and
  // no page it would have covered was written yet.
  int64_t JournalEnd(int64_t FileSize);
  // The length (kind, number and payload) of the entry of that kind at
  // Pos as its head gives it, -1 when it has none (blob entries) or it
  // cannot be read.
  int64_t HeadLength(uint8_t Kind, int64_t Pos);
  // The delete of a record into whose place the last record had moved,
  // undone in steps that a later run can pick up (see the .cpp).
  int32_t UndoMovedDelete(IQvlRollbackTable& Table, std::vector<uint8_t>& Current, int64_t End);
  // The delete of the last record, its entry already turned into an update
  // of that number: appends the record again, or (after a kill) puts back
  // what the saved entries say it became.
  int32_t UndoLastDelete(IQvlRollbackTable& Table, std::vector<uint8_t>& Current, int64_t End);
  // The header's second word: 0, or minus the end of the action whose undo
  // saved records after it.
  int16_t WriteMoveMark(int64_t End);
  // Saves records after the action that ends at End (the mark set first
  // when none is), each an update entry with its blob entries; 0 or a
  // negative result.
  int16_t SaveRecords(int64_t End, const std::vector<int32_t>& Numbers,
                      const std::vector<const std::vector<uint8_t>*>& Images,
                      const std::vector<const TQvlBlobDataList*>& Blobs);
  // The last image of record Number saved at or after position From of
  // the saved list, or null.
  const std::vector<uint8_t>* SavedImage(int32_t Number, size_t From) const;
  // Writes that image to the table when the record does not hold it already.
  int16_t PutSaved(IQvlRollbackTable& Table, std::vector<uint8_t>& Current, int32_t Number, size_t From);
  // At Open: takes up the records saved after the marked action, or drops
  // a mark that no longer applies. Size is the file's size; False when the
  // log is damaged.
  bool LoadMoveMark(int32_t Word, int64_t Size);
  int16_t ReadAt(int64_t Pos, void* Data, int32_t Count);
  bool ReadBlobEntry(const TEntry& Entry, TQvlBlobDataList& Blobs);
  int16_t WriteAt(int64_t Pos, const void* Data, int32_t Count);
  // Cuts the file at Pos (the log then ends there).
  int16_t CutAt(int64_t Pos);
  // Puts what the file system still caches of the log into the file now,
  // ahead of any change of the table written later (a single-file database
  // holds both in one container with one cache).
  int16_t FlushLog();
  // A durable log: what was written since the last sync onto the disk,
  // its folder entry too the first time; then the first bytes of the runs
  // written since, and those onto the disk too.
  int16_t SyncLog();
  // After a failed transfer the stream has dropped its handle and with it
  // the owner lock: reopens the log and takes the lock again, or gives the
  // log up (every later operation then fails). A container has no owner
  // lock to lose: a log there that cannot be reopened now stays this
  // session's and is reopened at its next use.
  void Reclaim();
  bool TakeOwnerLock();
  bool Owned() const { return FOwned && FLogFile->IsOpen(); }
  // Owned, after reopening a log that a failed transfer closed.
  bool OwnedNow() {
    Reclaim();
    return Owned();
  }
  int16_t Fail(int16_t Result);

  // The link that guarded storages hold: its lock guards the held actions
  // against a flush from another session's thread, and it forgets the log
  // when the log is freed.
  class TWriteAhead : public IQvlWriteAhead {
   public:
    explicit TWriteAhead(TQvlRedoLog* log) : Log(log) {}
    bool WriteAhead(const TQvlPendingWrite& Write) override;
    std::mutex Lock;
    TQvlRedoLog* Log;
  };
  // Writes the held actions at their place (link lock held).
  int16_t WriteHeld();

  std::unique_ptr<TmkFileSystemQvlStream> FLogFile;
  int32_t FRecordSize;
  int64_t FPosition = 0;
  TQvlTableActionKind FLastActionKind = TQvlTableActionKind::takInsert;
  int32_t FLastActionRecordNo = 0;
  std::vector<uint8_t> FLastActionRecBuffer;
  TQvlBlobDataList FLastActionBlobs;

  TmkFileSystem* FFileSystem;
  String FFileName;
  // NewFile or Open succeeded and the file is still this object's.
  bool FOwned = false;
  int16_t FLastError = 0;
  // Records saved after the log's last action (FMovedEnd, 0 when none, up
  // to FSavedEnd), in the order written: for a delete that had moved a
  // record, first that record as it was with its column contents, later
  // the records as the undo left them; for the delete of the last record,
  // the record as appended again.
  struct TSaved {
    int32_t Number = 0;
    std::vector<uint8_t> Image;
    TQvlBlobDataList Blobs;
  };
  int64_t FMovedEnd = 0;
  int64_t FSavedEnd = 0;
  std::vector<TSaved> FSaved;
  // Actions appended but not yet in the file: they start at FHeldPos and
  // end at FPosition.
  std::vector<uint8_t> FHeld;
  int64_t FHeldPos = 0;
  std::shared_ptr<TWriteAhead> FWriteAhead;
  // The end of what is in the file (held actions follow it).
  int64_t FEnd = 0;
  // The version of the log's journal entry (0: none) and its salt.
  int32_t FVersion = 0;
  uint32_t FSalt = 0;
  // A sealed log's start: header, journal entry and (version 3) table entry.
  int64_t FStartSize = 0;
  TQvlLogTie FTie;
  // The table's encryption (only one that changes data), whether the
  // actions of the log held now are enciphered with it, and the key
  // stream's room.
  std::unique_ptr<TQvlEncryption> FEncryption;
  bool FEnciphered = false;
  std::vector<uint8_t> FKeyStream;
  bool FFoundForeign = false;
  bool FFoundOtherTable = false;
  bool FDurable = false;
  // Written since the last sync; the folder entry synced.
  bool FUnsynced = false;
  bool FFolderSynced = false;
  // A durable log's runs written whole but for their first byte (still the
  // torn mark), with that byte; and a sealed log's end not yet written
  // (0: none). Both are written once the entries are on the disk
  // (SyncLog), which comes before any page they guard.
  std::vector<std::pair<int64_t, uint8_t>> FUnmarked;
  int64_t FUnwrittenEnd = 0;
  bool Unfinished() const { return !FUnmarked.empty() || FUnwrittenEnd != 0; }
  // WriteAheadOf runs: the write-aheads leave the sync to it.
  bool FDeferSync = false;
  bool FBegun = false;
  bool FReadBack = false;
  // The guarded storages' files, by file system and name, as the images
  // name them (link lock held).
  struct TGuardedFile {
    TmkFileSystem* FileSystem = nullptr;
    String Name;
    TQvlLogFile File;
  };
  std::vector<TGuardedFile> FGuardedFiles;
  // The files whose images the log keeps, each with the tiles saved so far.
  struct TJournalFile {
    TmkFileSystem* FileSystem = nullptr;
    String Name;
    TQvlLogFile File;
    int32_t Number = 0;
    int64_t OldSize = 0;
    int32_t TileSize = 0;
    std::vector<bool> Saved;
  };
  std::vector<TJournalFile> FJournalFiles;
};

}  // namespace engine
