// The abstract table data file: byte access to the file through a client
// storage with whole-buffer encryption, the record-id counter, the index-name
// list and the schema block (the table's encrypted definition).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/crypto/mkCrypt.h"
#include "engine/storage/index/QvlTreeBase.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/session/QvlServices.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;
using platform::rtl::StringView;

// Page size of the data files this unit creates.
inline constexpr int32_t kQvlDataFilePageSize = 4096;
// The schema block ends on a multiple of this, with at least one unit of slack.
inline constexpr int64_t kQvlSchemaBlockAlign = 8192;
// Signature of the schema block: 40 letters with fixed marks.
inline constexpr int16_t kQvlSignatureLength = 40;
// Stored password field: Int16 length and room for 40 UTF-16 characters.
inline constexpr int32_t kQvlStoredPasswordChars = 40;
// Column counts a schema block may hold.
inline constexpr int32_t kQvlMaxColumns = 1000;
// Wide index-name list: Int16 count and 50 entries of 90 bytes (Int16 length
// and at most 44 characters).
inline constexpr int32_t kQvlMaxIndexNames = 50;
inline constexpr int32_t kQvlWideIndexNameSlot = 90;
inline constexpr int32_t kQvlMaxIndexNameChars = 44;
inline constexpr int32_t kQvlWideIndexNamesSize = 2 + kQvlMaxIndexNames * kQvlWideIndexNameSlot;

// Appends little-endian fields to a byte buffer (headers and schema bodies are
// built in memory and written in one piece).
class TQvlHeaderWriter {
 public:
  void Int8(uint8_t v) { FBytes.push_back(v); }
  void Int16(int16_t v);
  void Int32(int32_t v);
  void UInt32(uint32_t v) { Int32(static_cast<int32_t>(v)); }
  void Double(double v);
  void Zeros(size_t n) { FBytes.insert(FBytes.end(), n, 0); }
  void Bytes(const void* p, size_t n);
  // Int16 character count and UTF-16LE code units; longer than 32767 raises 134.
  void WideStr16(StringView s);
  // Int16 byte count and the bytes.
  void AnsiStr16(std::string_view s);
  // Length byte and n bytes (text cut to n, rest zero).
  void ShortStr(std::string_view s, size_t n);
  size_t Size() const { return FBytes.size(); }
  std::vector<uint8_t>& Data() { return FBytes; }

 private:
  std::vector<uint8_t> FBytes;
};

// Reads little-endian fields from a byte buffer; any read past its end
// raises EQvlEngine 134, so a damaged length cannot carry a reader away.
class TQvlHeaderReader {
 public:
  TQvlHeaderReader(const uint8_t* data, size_t size) : FData(data), FSize(size) {}
  uint8_t Int8();
  int16_t Int16();
  int32_t Int32();
  // A length-prefixed UTF-16 string; a negative length raises 134.
  String WideStr16();
  void Skip(size_t n);
  const uint8_t* Take(size_t n);
  size_t Position() const { return FPos; }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

// Raises EQvlEngine 134 (table header corrupt).
[[noreturn]] void RaiseCorruptHeader();

// Abstract base of the heap and B+ tree data files. Used by one base table
// under its locks; it has no lock of its own.
class TQvlDataFile {
 public:
  // Storage is owned (closed and freed with the data file).
  TQvlDataFile(TQvlServices* Services, std::unique_ptr<TQvlClientStorage> Storage);
  virtual ~TQvlDataFile();
  TQvlDataFile(const TQvlDataFile&) = delete;
  TQvlDataFile& operator=(const TQvlDataFile&) = delete;

  // Whether a record can be removed from the middle (else only the last).
  virtual bool GetCanDelete() const = 0;
  virtual bool GetIsOpen() const = 0;
  // Bytes occupied.
  virtual int64_t GetStorageSize() const = 0;
  virtual int32_t GetRecordCount() const = 0;
  virtual int32_t GetIndexNamesOffset() const = 0;
  virtual int32_t GetIndexNamesSize() const { return kQvlWideIndexNamesSize; }
  // 0 where the format keeps no count.
  virtual int32_t GetRecordCountOffset() const = 0;
  virtual int32_t GetNextRecordIdOffset() const = 0;

  // Opens the storage's file (opening the storage first when it is not open)
  // and reads header and schema into the lists. Cryptor is not owned and
  // must outlive the data file; its method is set from the file where the
  // format stores it. Errors raise EQvlEngine (124, 134, 38, 2) after the
  // file is closed.
  virtual int16_t Open(bool ReadOnly, bool Exclusive, TmkCryptor* Cryptor, int32_t& Capacity,
                       String& CollationName, TQvlNamedDefs* Types, TQvlColumnDefs* ColumnDefs,
                       TQvlNamedDefs* CheckDefs, TQvlNamedDefs* KeyDefs,
                       TQvlNamedDefs* ForeignKeyDefs) = 0;
  // Creates the file with its header; a failure leaves no file behind.
  virtual int16_t NewFile(int16_t Level, TmkCryptor* Cryptor, int32_t Capacity,
                          const String& CollationName, const TQvlNamedDefs* Types,
                          const TQvlColumnDefs* ColumnDefs, const TQvlNamedDefs* CheckDefs,
                          const TQvlNamedDefs* KeyDefs, const TQvlNamedDefs* ForeignKeyDefs) = 0;
  virtual int16_t Close();
  // Removes all records.
  virtual int16_t Clear() = 0;
  virtual int16_t Truncate() { return 0; }
  // Writes the modified pages; a page-manager failure gives -3 with last error 3.
  virtual int16_t Flush();
  // Drops the unflushed changes.
  virtual void Undo();
  // Drops cached state after another process changed the file.
  virtual void Invalidate() = 0;
  virtual void UpdateDir();
  virtual bool CanAppend() const = 0;
  // Record numbers, or -19 when there is none.
  virtual int32_t GetFirstRecordNo() const = 0;
  virtual int32_t GetNextRecordNo(int32_t RecNo) const = 0;
  virtual int32_t GetPrevRecordNo(int32_t RecNo) const = 0;
  virtual int32_t GetLastRecordNo() const = 0;
  // Buffers hold RecordSize() bytes.
  virtual int16_t ReadRecord(int32_t RecNo, void* Buffer) = 0;
  // Reads record RecNo itself, -19 when none has that number. A file keyed
  // by record id delivers the next greater record from ReadRecord: callers
  // that address one record read through this.
  virtual int16_t ReadStoredRecord(int32_t RecNo, void* Buffer) { return ReadRecord(RecNo, Buffer); }
  // The records First..Last in record order, handed to Visit in runs read
  // in place from the cached pages, until Visit returns false: the bytes
  // ReadRecord would copy. 0 when walked, 1 when the file's records are not
  // walked this way (read them one by one), below 0 an error (recorded).
  virtual int16_t ScanRecords(int32_t /*First*/, int32_t /*Last*/, const TQvlRecordRunVisitor& /*Visit*/) {
    return 1;
  }
  virtual int16_t WriteRecord(int32_t RecNo, const void* Buffer) = 0;
  // The new record number, or a negative result.
  virtual int32_t InsertRecord(const void* RecBuffer) = 0;
  virtual int16_t DeleteRecord(int32_t RecNo) = 0;
  virtual int16_t ReadIndexNames() = 0;
  // Names beyond the list's room are refused (67, 58) and nothing is written.
  virtual int16_t WriteIndexNames() = 0;
  // Removes entry IndexNo (1-based) from the list in memory.
  virtual void DeleteIndexName(TQvlIndexNo IndexNo) = 0;

  // The counter in the file: the id to use, the stored counter advanced.
  // Raises EQvlEngine 171 instead of wrapping past the largest id, and 2 or
  // 3 when the counter cannot be read or written.
  int32_t ObtainNewRecordId();
  // Gives RecordId back when it was the last one handed out. Returns 0.
  int16_t RevokeRecordId(int32_t RecordId);
  // Sets the cached counter only. Returns 0.
  int16_t SetNextRecordId(int32_t RecordId) {
    FNextRecordId = RecordId;
    return 0;
  }
  // Raises EQvlEngine 2 when the counter cannot be read.
  int32_t ReadNextRecordId();
  int16_t WriteNextRecordId(int32_t RecordId);

  bool IsOpen() const { return GetIsOpen(); }
  int16_t Version() const { return FLevel; }
  void SetVersion(int16_t Level) { FLevel = Level; }
  TmkFileSystem* FileSystem() const { return FStorage ? FStorage->FileSystem() : nullptr; }
  int32_t RecordCount() const { return GetRecordCount(); }
  int64_t StorageSize() const { return GetStorageSize(); }
  bool CanDelete() const { return GetCanDelete(); }
  const std::vector<String>& IndexNames() const { return FIndexNames; }
  std::vector<String>& IndexNames() { return FIndexNames; }
  uint16_t RecordSize() const { return FRecordSize; }
  int64_t RecordIdPosition() const { return FRecordIdPosition; }
  int32_t NextRecordId() const { return FNextRecordId; }
  TQvlClientStorage* Storage() const { return FStorage.get(); }
  // An identity of the file drawn when it was made (from its schema block's
  // signature): copies of the file share it, another file has another. 0
  // for a file without a schema block (heap levels 1 to 4) or not open.
  uint64_t Identity() const { return FIdentity; }

  // Builds the definition of one stored column (shared by every header level).
  static std::unique_ptr<TQvlColumnDef> MakeColumnDef(const String& Name, int16_t ColumnType,
                                                      const String& TableCollation, int16_t Level,
                                                      const String& Extra, uint32_t Options,
                                                      int16_t ScaleOrPrecision, int16_t Size);

 protected:
  // Reads Len bytes at Offset, decrypted as one buffer when Decrypt. Failure
  // records error 2 with the file name and returns -2.
  int16_t ReadData(void* Dest, int32_t Len, bool Decrypt, int64_t Offset);
  // Writes Len bytes at Offset, encrypted as one buffer when Encrypt; the
  // caller's buffer is never changed. Failure returns -3.
  int16_t WriteData(const void* Source, int32_t Len, bool Encrypt, int64_t Offset);
  // Lets go of every page held for reading (FPage and the read slots).
  void UnloadPages();
  // Frees the read slots' sites (before FPage goes).
  void FreeReadSites() noexcept;
  // Records Code with Args as the session's last error; returns -Code.
  int16_t SetError(int16_t Code, platform::rtl::FormatArgs Args);
  // Creates the file (72 when it exists, 108 when a busy container left
  // that unanswered, 3 on failure) with 4096-byte pages.
  int16_t CreateNewStorage();
  // Index names in the wide form at GetIndexNamesOffset. Reading checks
  // the count and lengths (134); writing refuses what does not fit.
  int16_t ReadWideIndexNames();
  int16_t WriteWideIndexNames();
  // Reads or writes the schema block at Position and advances it past the
  // block. Errors raise EQvlEngine (134 corrupt, 38 credentials, 2, 3).
  void ReadSchemaBlock(int64_t& Position, int32_t& Capacity, TQvlNamedDefs* Types,
                       TQvlColumnDefs* ColumnDefs, TQvlNamedDefs* CheckDefs,
                       TQvlNamedDefs* KeyDefs, TQvlNamedDefs* ForeignKeyDefs,
                       String& CollationName);
  void WriteSchemaBlock(int64_t& Position, int32_t Capacity, const TQvlNamedDefs* Types,
                        const TQvlColumnDefs* ColumnDefs, const TQvlNamedDefs* CheckDefs,
                        const TQvlNamedDefs* KeyDefs, const TQvlNamedDefs* ForeignKeyDefs,
                        const String& CollationName);
  // Appends Def; a link to "@" is pointed at this table; a record-id column
  // sets RecordIdPosition.
  void AddColumnDef(TQvlColumnDefs& ColumnDefs, std::unique_ptr<TQvlColumnDef> Def);
  // This table's name: the file name without directory and without a
  // ".qvlt" or ".dat" extension.
  String TableName() const;
  const String& FileName() const { return FStorage->Name(); }
  // True when the file is open for reading only.
  bool StorageReadOnly() const;
  // The stored password text of the cryptor at this level (scrambled).
  String StoredPasswordForm() const;

  TQvlServices* FServices;
  int16_t FLevel = -1;
  std::unique_ptr<TQvlClientStorage> FStorage;
  std::unique_ptr<TQvlStoragePageSite> FPage;
  // The pages recently read, one site per slot picked by the page number:
  // reads of records spread over a few pages (an index walk, a join's inner
  // rows) find their page still held instead of attaching it anew each time.
  // Made on first use.
  static constexpr size_t kReadSlots = 16;
  std::array<std::unique_ptr<TQvlStoragePageSite>, kReadSlots> FReadSites;
  TmkCryptor* FCryptor = nullptr;
  std::vector<String> FIndexNames;
  int32_t FNextRecordId = 0;
  uint16_t FRecordSize = 0;
  int64_t FRecordIdPosition = 0;

 private:
  uint64_t FIdentity = 0;
  // Scratch buffer for encrypting a copy of the caller's data.
  std::vector<uint8_t> FCryptBuffer;
};

}  // namespace engine
