// The heap table data file of every table level: a header, then fixed-size
// records back to back, numbered 1..RecordCount. Levels 5 and 6 keep their
// definitions in the schema block; levels 1 to 4 have the old header with
// 8-bit column records. Only the last record can be removed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/files/QvlDataFile.h"

namespace engine {

// Magic number at the start of every heap data file.
inline constexpr uint32_t kQvlHeapMagic = 0xFF57AA64;
// Header size of levels 5 and 6 before the schema block.
inline constexpr int32_t kQvlNewHeaderSize = 4525;
// Capacity that tables of levels 1 to 3 read as (they store none).
inline constexpr int32_t kQvlOldDefaultCapacity = 10000000;
// Old column names: ShortStr[40]; enumeration items: ShortStr[20].
inline constexpr int32_t kQvlOldNameChars = 40;
inline constexpr int32_t kQvlOldEnumItemChars = 20;
// Old index-name entries: ShortStr[44].
inline constexpr int32_t kQvlShortIndexNameSlot = 45;
// Enumerations of old headers keep their item count in four bits.
inline constexpr int32_t kQvlOldMaxEnumItems = 15;

// Range bounds of one column of an old table (1-based column number).
struct TRangeBounds {
  int16_t B_Nr = 0;
  double B_von = 0;
  double B_bis = 0;
};

class TQvlHeapDataFile : public TQvlDataFile {
 public:
  using TQvlDataFile::TQvlDataFile;
  ~TQvlHeapDataFile() override;

  bool GetCanDelete() const override { return false; }
  bool GetIsOpen() const override { return FStorage && FStorage->IsOpen(); }
  int64_t GetStorageSize() const override;
  int32_t GetRecordCount() const override { return FFileSize; }
  int32_t GetIndexNamesOffset() const override;
  int32_t GetIndexNamesSize() const override;
  int32_t GetRecordCountOffset() const override;
  int32_t GetNextRecordIdOffset() const override;

  int16_t Open(bool ReadOnly, bool Exclusive, TmkCryptor* Cryptor, int32_t& Capacity,
               String& CollationName, TQvlNamedDefs* Types, TQvlColumnDefs* ColumnDefs,
               TQvlNamedDefs* CheckDefs, TQvlNamedDefs* KeyDefs,
               TQvlNamedDefs* ForeignKeyDefs) override;
  int16_t NewFile(int16_t Level, TmkCryptor* Cryptor, int32_t Capacity,
                  const String& CollationName, const TQvlNamedDefs* Types,
                  const TQvlColumnDefs* ColumnDefs, const TQvlNamedDefs* CheckDefs,
                  const TQvlNamedDefs* KeyDefs, const TQvlNamedDefs* ForeignKeyDefs) override;
  int16_t Close() override;
  int16_t Clear() override;
  void Invalidate() override;
  // Writes the cached pages; a grown record count goes into the file after
  // the records it counts.
  int16_t Flush() override;
  bool CanAppend() const override { return FFileSize < INT32_MAX; }
  int32_t GetFirstRecordNo() const override;
  int32_t GetNextRecordNo(int32_t RecNo) const override;
  int32_t GetPrevRecordNo(int32_t RecNo) const override;
  int32_t GetLastRecordNo() const override;
  // Record numbers outside 1..RecordCount give -19.
  int16_t ReadRecord(int32_t RecNo, void* Buffer) override;
  // Records lying whole in a page are handed in runs in place; one across
  // a page boundary is copied and handed alone. Encrypted records are not
  // walked this way.
  int16_t ScanRecords(int32_t First, int32_t Last, const TQvlRecordRunVisitor& Visit) override;
  // RecNo 1..RecordCount + 1; others give -3.
  int16_t WriteRecord(int32_t RecNo, const void* Buffer) override;
  int32_t InsertRecord(const void* RecBuffer) override;
  // Drops the last record whatever RecNo is (the base table has moved it).
  int16_t DeleteRecord(int32_t RecNo) override;
  int16_t ReadIndexNames() override;
  int16_t WriteIndexNames() override;
  void DeleteIndexName(TQvlIndexNo IndexNo) override;

  // Writes the record count and sizes the storage to header plus records.
  int16_t StoreRecordCount();
  // The old index-name list (levels 1 to 4).
  int16_t ReadShortIndexNames();
  int16_t WriteShortIndexNames();

  // File offset of record 1 (the header size).
  int64_t FileOffset() const { return FFileOffset; }
  // Range bounds read from an old header; written by the old-header writer.
  const std::vector<TRangeBounds>& BerList() const { return FBerList; }
  std::vector<TRangeBounds>& BerList() { return FBerList; }

  // The index definition of a record-id column's index text over Columns:
  // empty, one calculated level ("(...)"), or levels by column name or number.
  std::unique_ptr<TQvlSortDef> MakeRecordIdSortDef(const String& IndexSpec,
                                                   const TQvlColumnDefs& Columns) const;

 private:
  int64_t RecordOffset(int32_t RecNo) const {
    return FFileOffset + int64_t{RecNo - 1} * FRecordSize;
  }
  // Reads one field of the old header at FFileOffset and advances it.
  void ReadHeader(void* Dest, int32_t Len);
  int16_t ReadHeaderInt16();
  int32_t ReadHeaderInt32();
  AnsiString ReadHeaderShortStr(int32_t MaxLen);
  AnsiString ReadHeaderAnsiStr16();
  String ReadHeaderWideStr16();

  void OpenNewHeader(TmkCryptor* Cryptor, int32_t& Capacity, String& CollationName,
                     TQvlNamedDefs* Types, TQvlColumnDefs& ColumnDefs, TQvlNamedDefs* CheckDefs,
                     TQvlNamedDefs* KeyDefs, TQvlNamedDefs* ForeignKeyDefs);
  void OpenOldHeader(TmkCryptor* Cryptor, int32_t& Capacity, String& CollationName,
                     TQvlColumnDefs& ColumnDefs, TQvlNamedDefs* CheckDefs, TQvlNamedDefs* KeyDefs,
                     TQvlNamedDefs* ForeignKeyDefs);
  void WriteNewHeader(int32_t Capacity, const String& CollationName,
                      const TQvlColumnDefs* ColumnDefs, const TQvlNamedDefs* CheckDefs,
                      const TQvlNamedDefs* KeyDefs, const TQvlNamedDefs* ForeignKeyDefs);
  void WriteOldHeader(int32_t Capacity, const String& CollationName,
                      const TQvlColumnDefs& ColumnDefs, const TQvlNamedDefs* CheckDefs,
                      const TQvlNamedDefs* KeyDefs, const TQvlNamedDefs* ForeignKeyDefs);
  // The password tag an old header stores for the cryptor (not yet scrambled).
  AnsiString OldPasswordTag() const;
  // Chooses the encryption from an old header's tag; raises 38 when refused.
  void AcceptOldPassword(TmkCryptor* Cryptor, const String& Tag);
  // Lowers a stored count that exceeds the records present; written back
  // unless the file is read-only.
  void RepairRecordCount(bool ReadOnly);
  // The record count that the file holds now, past the cache.
  int32_t StoredRecordCount();
  // Frees what a failed creation left and deletes the file.
  void AbandonNewFile() noexcept;

  int32_t FFileSize = 0;
  int64_t FFileOffset = 0;
  bool FHasRecordIdColumn = false;
  std::vector<TRangeBounds> FBerList;
  // Site on the first page for the record count.
  std::unique_ptr<TQvlStoragePageSite> FCountPage;
  // A record ScanRecords found across a page boundary.
  std::vector<uint8_t> FScanBuffer;
  // The count last read from or written to the file.
  int32_t FStoredCount = 0;
};

// Renames columns whose name repeats an earlier one to "name_k" (k = 2, 3,
// ...), the first such name no other column has, kept within 40 characters.
void MakeColumnNamesUnique(TQvlColumnDefs& ColumnDefs);

}  // namespace engine
