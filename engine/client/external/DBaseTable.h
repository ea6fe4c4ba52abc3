// dBase tables as external tables: reads dBase III and IV files with dBase
// or FoxPro memo files, writes dBase III files with a dBase memo file. The
// table file goes through an engine file system, the memo file through the
// operating system; every field is exchanged as text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/client/external/CharSetCodec.h"
#include "engine/client/external/ExternalTable.h"
#include "engine/storage/fs/QvlStream.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "platform/os/File.h"

namespace engine {

class TQvlColumnDefs;

// Versions (header byte 0).
inline constexpr uint8_t kDbfVersion3 = 3;
inline constexpr uint8_t kDbfVersion3Memo = 131;
inline constexpr uint8_t kDbfVersion4Memo = 139;
inline constexpr uint8_t kDbfVersionFoxProMemo = 245;
// Error code of a file that is no dBase file we read (or a damaged one).
inline constexpr int16_t kDbfErrorUnknownFormat = 200;
inline constexpr int32_t kDbfHeaderSize = 32;
inline constexpr int32_t kDbfDescriptorSize = 32;
inline constexpr int32_t kDbtBlockSize = 512;
inline constexpr int32_t kMemoBlockHeaderSize = 8;
inline constexpr int32_t kDbfMaxCharLength = 255;
inline constexpr int32_t kDbfMemoFieldLength = 10;

// The file header (the first 32 bytes, little-endian).
struct TDbfHeader {
  uint8_t Version = 0;
  uint8_t Jahr = 0;
  uint8_t Monat = 0;
  uint8_t Tag = 0;
  int32_t Anzahl = 0;    // records
  uint16_t Offset = 0;   // header length, descriptors and 0D included
  uint16_t RecSize = 0;  // record length, deletion byte included
  uint16_t RecZahl = 0;  // columns (in memory only; written as 0)
};

// One field descriptor.
struct TDbfColumnDefinition {
  std::array<char, 11> LabelString{};
  char Typ = 'C';
  int32_t RecOfs = 0;  // offset in the record; the first field at 1
  uint8_t Len = 0;
  uint8_t Dezimal = 0;
};

// The open file's state.
struct TDBaseFile {
  String FileName;
  std::unique_ptr<TmkFileSystemQvlStream> m_f;
  platform::os::TFileHandle MemoFile;
  bool MemoOffen = false;
  bool IsDBT = true;
  int32_t CurrentMemoBlockNo = 1;
  int32_t MemoBlockSize = kDbtBlockSize;
  uint16_t DBFRec = 0;
  TDbfHeader Struktur;
  std::vector<TDbfColumnDefinition> Labels;
  std::vector<uint8_t> E;  // the record buffer, RecSize bytes
};

class TDBaseTable : public TExternalTable {
 public:
  // FileSystem is not owned and must outlive the table.
  explicit TDBaseTable(TmkFileSystem& FileSystem);
  ~TDBaseTable() override;

  // A name without extension gets ".dbf".
  void SetTableName(const String& Value) override;
  // The structure of the first ColumnCount columns (all for 0 or more than
  // there are), before Open for writing. A record or header that does not
  // fit 16 bits raises ETable "Cannot copy structure to dBase table %s.".
  void CopyQvlStructure(const TQvlColumnDefs& Columns, int32_t ColumnCount);

  // Creates (writing) or opens and checks (reading) the file; ETable
  // "Cannot create dBase file ..." / "Cannot open dBase file ..." with the
  // code (200 for an unknown version or a header that disagrees with the file).
  void Open() override;
  // Writes what is buffered (writing) and closes both files.
  void Close() override;
  void First() override;
  void Next() override;
  bool Eof() override { return FEof; }
  void Append() override;
  void SetFieldString(int32_t ColumnIdx, const String& Str) override;
  // Buffers the record; the file gets it at Flush or Close at the latest.
  void Post() override;
  String GetFieldString(int32_t ColumnIdx) override;
  int32_t GetColumnCount() override { return static_cast<int32_t>(FDBaseFile.Labels.size()); }
  // The stored name up to its first zero byte.
  String GetColumnName(int32_t Index) override;
  int16_t GetColumnType(int32_t Index) override;
  int32_t GetColumnWidth(int32_t Index) override;
  int64_t GetSize() override;
  int64_t GetPosition() override;
  // Writes the buffered records, the record count, the end mark and the
  // memo file's next free block.
  void Flush() override;
  void AddColumn(const String&, int16_t, int32_t) override {}

  TQvlCharSet CharSet() const { return FCharSet; }
  void SetCharSet(TQvlCharSet Value) { FCharSet = Value; }

 private:
  void OpenForReading();
  void CreateForWriting();
  void OpenMemoForReading();
  // Reads record FRecordNo; Eof when it is not there.
  void ReadRecord();
  std::string ReadMemo(int64_t BlockNo);
  void WriteMemo(const std::string& Bytes, uint8_t* Field);
  const TDbfColumnDefinition& Label(int32_t Index) const;
  [[noreturn]] void FailOpen(int32_t Code);
  void CloseFiles() noexcept;

  TmkFileSystem* FFileSystem;
  TDBaseFile FDBaseFile;
  int32_t FRecordNo = 0;
  bool FEof = true;
  bool FOpen = false;
  bool FStructureSet = false;
  TQvlCharSet FCharSet = tcsAnsi;
  TCharSetCodec FCodec{tcsAnsi};
  std::vector<uint8_t> FPending;  // posted records not yet in the file
  int64_t FPendingStart = 0;      // file offset of FPending's first byte
  int64_t FMemoSize = 0;          // memo file size when reading
};

}  // namespace engine
