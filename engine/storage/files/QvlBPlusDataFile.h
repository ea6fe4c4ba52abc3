// The B+ tree table data file: records kept whole as the items of a B+ tree
// ordered by their record id (the first Int32 of each record), after the
// header, the index-name list and the schema block.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/files/QvlDataFile.h"
#include "engine/storage/index/QvlBPlusTree.h"

namespace engine {

// Magic number at the start of every B+ tree data file (20012002).
inline constexpr int32_t kQvlBPlusMagic = 0x01315BE2;
// Header layout: magic, level, next record id, encryption byte, tree header.
inline constexpr int32_t kQvlBPlusTreeHeaderOffset = 11;
inline constexpr int32_t kQvlBPlusIndexNamesOffset = 33;
inline constexpr int32_t kQvlBPlusSchemaOffset = kQvlBPlusIndexNamesOffset + kQvlWideIndexNamesSize;
// Largest record a tree of the largest page size takes as one item.
inline constexpr int32_t kQvlBPlusMaxRecordSize = 8176;

class TQvlBPlusDataFile : public TQvlDataFile {
 public:
  TQvlBPlusDataFile(TQvlServices* Services, std::unique_ptr<TQvlClientStorage> Storage);
  ~TQvlBPlusDataFile() override;

  // The tree page size for records of RecordSize bytes: the smallest of
  // 4096, 8192, 16384 and 32768 whose pages take such a record as an item;
  // 0 when none does.
  static int32_t TreePageSizeFor(int32_t RecordSize);

  bool GetCanDelete() const override { return true; }
  bool GetIsOpen() const override { return FTree->IsOpen(); }
  // Bytes of the file: tree page size times the page count kept in the tree
  // header, which counts the pages of the header region too.
  int64_t GetStorageSize() const override;
  int32_t GetRecordCount() const override;
  int32_t GetIndexNamesOffset() const override { return kQvlBPlusIndexNamesOffset; }
  int32_t GetRecordCountOffset() const override { return 0; }
  int32_t GetNextRecordIdOffset() const override { return 6; }

  // Errors raise EQvlEngine (134 wrong magic, level or tree header, 38
  // credentials, 2) after the file is closed.
  int16_t Open(bool ReadOnly, bool Exclusive, TmkCryptor* Cryptor, int32_t& Capacity,
               String& CollationName, TQvlNamedDefs* Types, TQvlColumnDefs* ColumnDefs,
               TQvlNamedDefs* CheckDefs, TQvlNamedDefs* KeyDefs,
               TQvlNamedDefs* ForeignKeyDefs) override;
  // The first column must be a record id (117, result -9999); records
  // larger than kQvlBPlusMaxRecordSize give 117. A failure leaves no file.
  int16_t NewFile(int16_t Level, TmkCryptor* Cryptor, int32_t Capacity,
                  const String& CollationName, const TQvlNamedDefs* Types,
                  const TQvlColumnDefs* ColumnDefs, const TQvlNamedDefs* CheckDefs,
                  const TQvlNamedDefs* KeyDefs, const TQvlNamedDefs* ForeignKeyDefs) override;
  int16_t Close() override;
  // Removes every record; the header region stays.
  int16_t Clear() override;
  int16_t Truncate() override { return 0; }
  // Writes the pages and sizes the file to the tree's page count.
  int16_t Flush() override;
  void Undo() override;
  void Invalidate() override;
  void UpdateDir() override;
  bool CanAppend() const override { return true; }
  // Record ids, or -19 when there is none. Next and previous raise
  // EQvlEngine 95 when the ids found do not grow along the walk (a damaged
  // tree), so that a walk by id always ends.
  int32_t GetFirstRecordNo() const override;
  int32_t GetNextRecordNo(int32_t RecNo) const override;
  int32_t GetPrevRecordNo(int32_t RecNo) const override;
  int32_t GetLastRecordNo() const override;
  // Delivers the record with id RecNo or, when there is none, the one with
  // the next greater id; -19 when no record has an id at or above RecNo.
  int16_t ReadRecord(int32_t RecNo, void* Buffer) override;
  // The record with id RecNo only; -19 (the buffer untouched) when none.
  int16_t ReadStoredRecord(int32_t RecNo, void* Buffer) override;
  // Removes record RecNo and stores Buffer under the id it holds; an id
  // that another stored record has is refused (30) and nothing changes.
  int16_t WriteRecord(int32_t RecNo, const void* Buffer) override;
  // Stores the record; returns its id (its first Int32), or -30 when a
  // record with that id is stored already.
  int32_t InsertRecord(const void* RecBuffer) override;
  // -19 when no record has id RecNo.
  int16_t DeleteRecord(int32_t RecNo) override;
  int16_t ReadIndexNames() override { return ReadWideIndexNames(); }
  int16_t WriteIndexNames() override { return WriteWideIndexNames(); }
  void DeleteIndexName(TQvlIndexNo) override {}

  // The first page number the tree may use: the pages before it hold the
  // header, the index-name list and the schema block.
  int32_t FirstTreePage() const { return FFirstTreePage; }
  TQvlBPlusTree& Tree() const { return *FTree; }

 private:
  // An item whose record id is RecNo, for searches.
  const void* Probe(int32_t RecNo) const;
  // Whether a record with id RecNo is stored; when it is, FTempItemPtr holds it.
  bool IsStored(int32_t RecNo) const;
  // Number of pages of PageSize the header region up to SchemaEnd takes.
  static int32_t HeaderPages(int64_t SchemaEnd, int32_t PageSize);
  // Checks the tree header against the header region (134 when it reaches
  // into it or does not fit the record size).
  void CheckTreeHeader();
  // Sets the tree header of an empty tree whose pages start at FFirstTreePage.
  void WriteEmptyTreeHeader();
  void AbandonNewFile() noexcept;

  std::unique_ptr<TQvlBPlusTree> FTree;
  // Record buffers of FRecordSize bytes: found items and search probes.
  mutable std::vector<uint8_t> FTempItemPtr;
  mutable std::vector<uint8_t> FProbe;
  int64_t FSchemaEnd = 0;
  int32_t FFirstTreePage = 0;
};

}  // namespace engine
