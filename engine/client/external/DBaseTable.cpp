// dBase reader and writer. Reading checks the header and the descriptors
// against the file before it trusts them; writing keeps posted records in
// memory and writes them in large pieces.
#include "engine/client/external/DBaseTable.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/base/QvlTextUtils.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/storage/types/QvlData.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace {

// Closes the descriptor list; reading stops at it even when the header leaves room for more
// descriptors.
constexpr uint8_t kHeaderEnd = 0x0D;
// Follows the last record of the table, and in the memo file both fills up the blocks and ends a
// text.
constexpr uint8_t kFileEnd = 0x1A;
// Post compares after adding a record, so the buffer can exceed this by up to one record before it
// is written.
constexpr size_t kPendingFlushSize = 64 * 1024;
constexpr int32_t kMaxUInt16 = 0xFFFF;

constexpr char16_t kCannotCreate[] = u"Cannot create dBase file \"%s\".";
constexpr char16_t kCannotOpen[] = u"Cannot open dBase file \"%s\".";
constexpr char16_t kCannotCopy[] = u"Cannot copy structure to dBase table %s.";
constexpr char16_t kCannotSet[] = u"Error while setting dBase field value.";
constexpr char16_t kCannotAppend[] = u"Error while appending to dBase file.";

// Failure codes arrive negative from the stream calls and positive from the system; the open and
// create errors report both as positive numbers.
int16_t Positive(int32_t Code) { return static_cast<int16_t>(Code < 0 ? -Code : Code); }

// Strips NUL bytes as well as blanks, since either may pad a field. The result is a view into the
// caller's bytes and must not outlive them.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

// Characters Index (1-based) to Index + Count - 1, cut to what S holds.
std::string Copy(std::string_view S, size_t Index, size_t Count) {
  // substr throws for a start beyond the end, so a date text that is too short has to be caught
  // here; it then gives empty or shorter parts.
  if (Index < 1 || Index > S.size()) return std::string();
  return std::string(S.substr(Index - 1, Count));
}

// Type letter, length and decimals of an engine column.
struct TDbfFieldShape {
  char Typ;
  int32_t Len;
  int32_t Dezimal;
};

// Maps the engine's column type to the field that holds its text. Len becomes both the step to the
// next field and a single descriptor byte, so it must stay within 1 to 255. False makes
// CopyQvlStructure refuse the whole table.
bool ShapeOf(const TQvlColumnDef& Column, TDbfFieldShape& Shape) {
  switch (Column.ColumnType()) {
    case 0: Shape = {'C', 1, 0}; return true;
    case 1:
    case 18: {
      const auto* text = dynamic_cast<const TQvlTextColumnDef*>(&Column);
      const int32_t maxLen = text ? text->MaxLen() : 0;
      Shape = {'C', std::clamp(maxLen, 1, kDbfMaxCharLength), 0};
      return true;
    }
    case 2: Shape = {'N', 6, 0}; return true;
    case 3: {
      const auto* number = dynamic_cast<const TQvlNumberColumnDef*>(&Column);
      const int32_t precision = number ? number->Precision() : 13;
      const int32_t scale = number ? number->Scale() : 0;
      // Two characters beyond the precision leave room for a sign and a decimal point: precision
      // 10 and scale 2 give a field of 12 with 2 decimals, while precision 14 is held at 15.
      Shape = {'N', std::min(precision + 2, 15), std::clamp(scale, 0, 15)};
      return true;
    }
    case 4: Shape = {'N', 3, 0}; return true;
    case 5: Shape = {'L', 1, 0}; return true;
    case 6:
    case 17: Shape = {'D', 8, 0}; return true;
    case 7:
    case 19: Shape = {'M', kDbfMemoFieldLength, 0}; return true;
    case 8: Shape = {'C', 40, 0}; return true;
    case 9:
    case 10: Shape = {'N', 10, 0}; return true;
    case 11: Shape = {'C', 9, 0}; return true;
    case 12: Shape = {'C', 255, 0}; return true;
    case 13: Shape = {'C', 5, 0}; return true;
    case 16: Shape = {'N', 11, 0}; return true;
    case 20: Shape = {'N', 20, 0}; return true;
    case 21: Shape = {'C', 38, 0}; return true;
    default: return false;
  }
}

// A column name as the descriptor holds it: ANSI, umlauts spelt out, at
// most 10 characters, upper case.
std::array<char, 11> LabelOf(const String& Name) {
  AnsiString s = platform::rtl::StringToAnsi(Name);
  // Spelling out umlauts can lengthen the name, so it has to come before the cut to 10. The array
  // starts zeroed, which leaves at least one NUL behind the name.
  TransliterateUmlauts(s);
  if (s.size() > 10) s.resize(10);
  std::array<char, 11> label{};
  for (size_t i = 0; i < s.size(); ++i) label[i] = UpCaseLatin1A(s[i]);
  return label;
}

// The descriptor's 32 bytes.
std::array<uint8_t, kDbfDescriptorSize> DescriptorBytes(const TDbfColumnDefinition& d) {
  // Bytes not set here stay 0. The record offset at byte 12 is written for other readers;
  // OpenForReading works the offsets out from the lengths instead.
  std::array<uint8_t, kDbfDescriptorSize> b{};
  std::memcpy(b.data(), d.LabelString.data(), d.LabelString.size());
  b[11] = static_cast<uint8_t>(d.Typ);
  TmkMemory::WriteInt32(b.data(), 12, d.RecOfs);
  b[16] = d.Len;
  b[17] = d.Dezimal;
  return b;
}

std::array<uint8_t, kDbfHeaderSize> HeaderBytes(const TDbfHeader& h) {
  std::array<uint8_t, kDbfHeaderSize> b{};
  b[0] = h.Version;
  b[1] = h.Jahr;
  b[2] = h.Monat;
  b[3] = h.Tag;
  TmkMemory::WriteInt32(b.data(), 4, h.Anzahl);
  // The casts keep the 16 bits unchanged: 40000 is stored as -25536, and the reader's cast to
  // uint16_t turns it back into 40000.
  TmkMemory::WriteInt16(b.data(), 8, static_cast<int16_t>(h.Offset));
  TmkMemory::WriteInt16(b.data(), 10, static_cast<int16_t>(h.RecSize));
  return b;
}

}  // namespace

TDBaseTable::TDBaseTable(TmkFileSystem& FileSystem) : FFileSystem(&FileSystem) {}

TDBaseTable::~TDBaseTable() {
  // An exception leaving a destructor would end the process, so a failed last flush is lost here.
  // Callers that must know whether the records reached the file call Close themselves.
  try {
    Close();
  } catch (...) {
  }
}

void TDBaseTable::SetTableName(const String& Value) {
  FTableName = AddDefaultExtension(Value, u".dbf");
}

// Builds header and descriptors in memory for a later Open in writing mode. Call it while the
// table is closed: Open first closes an open table, and that clears the labels set here.
void TDBaseTable::CopyQvlStructure(const TQvlColumnDefs& Columns, int32_t ColumnCount) {
  TDBaseFile& f = FDBaseFile;
  f.Struktur = TDbfHeader{};
  f.Labels.clear();
  // Zero, a negative count or one above the number of columns means all columns.
  if (ColumnCount <= 0 || ColumnCount > Columns.Count()) ColumnCount = Columns.Count();
  bool hasMemo = false;
  // Byte 0 of a record is the deletion flag, so fields start at 1. Fields of 10 and 6 characters
  // get offsets 1 and 11 and make a record of 17 bytes.
  int32_t recSize = 1;
  for (int32_t i = 0; i < ColumnCount; ++i) {
    const TQvlColumnDef& column = *Columns.GetColumnDef(i);
    TDbfFieldShape shape{};
    if (!ShapeOf(column, shape)) throw ETable::CreateFmt(kCannotCopy, {FTableName}, 0);
    TDbfColumnDefinition d;
    d.LabelString = LabelOf(column.Name);
    d.Typ = shape.Typ;
    d.RecOfs = recSize;
    d.Len = static_cast<uint8_t>(shape.Len);
    d.Dezimal = static_cast<uint8_t>(shape.Dezimal);
    hasMemo = hasMemo || shape.Typ == 'M';
    recSize += shape.Len;
    f.Labels.push_back(d);
  }
  // The header, one descriptor per column and the end byte: with 32 bytes for each of the first
  // two, 3 columns give 129. Both this offset and the record size are 16-bit values in the header,
  // hence the check that follows.
  const int32_t offset = kDbfHeaderSize * (ColumnCount + 1) + 1;
  if (offset > kMaxUInt16 || recSize > kMaxUInt16) {
    f.Labels.clear();
    throw ETable::CreateFmt(kCannotCopy, {FTableName}, 0);
  }
  f.Struktur.Version = hasMemo ? kDbfVersion3Memo : kDbfVersion3;
  // The header's date is constant, not the day of writing.
  f.Struktur.Jahr = 90;
  f.Struktur.Monat = 6;
  f.Struktur.Tag = 26;
  f.Struktur.Offset = static_cast<uint16_t>(offset);
  f.Struktur.RecSize = static_cast<uint16_t>(recSize);
  f.Struktur.RecZahl = static_cast<uint16_t>(ColumnCount);
  f.DBFRec = static_cast<uint16_t>(ColumnCount);
  FStructureSet = true;
}

void TDBaseTable::Open() {
  // Without an open table this returns at once and leaves the labels from CopyQvlStructure in
  // place, which writing depends on.
  Close();
  // Built anew at each opening, so a changed character set takes effect with the next Open.
  FCodec = TCharSetCodec(FCharSet);
  FDBaseFile.FileName = FTableName;
  if (FWriting)
    CreateForWriting();
  else
    OpenForReading();
  // Set only after success. Both open paths release their files before they throw, so a failed
  // Open leaves the table closed.
  FOpen = true;
}

void TDBaseTable::CreateForWriting() {
  TDBaseFile& f = FDBaseFile;
  if (!FStructureSet) throw ETable::CreateFmt(kCannotCreate, {f.FileName}, 0);
  f.m_f = std::make_unique<TmkFileSystemQvlStream>(*FFileSystem);
  // The error code is an argument, so it is fetched before CloseFiles runs and closing cannot
  // replace it.
  const auto fail = [&](int32_t code) {
    CloseFiles();
    throw ETable::CreateFmt(kCannotCreate, {f.FileName}, Positive(code));
  };
  if (f.m_f->Rewrite(f.FileName, fmOpenReadWrite | fmShareExclusive, 0) < 0)
    fail(FFileSystem->GetLastError());
  // The header goes out with a count of 0; Flush later overwrites just the count at bytes 4 to 7.
  f.Struktur.Anzahl = 0;
  const auto header = HeaderBytes(f.Struktur);
  if (f.m_f->WriteNBytes(kDbfHeaderSize, header.data(), false, 0) < 0)
    fail(FFileSystem->GetLastError());
  // A version above 128 marks a table with memo fields; CopyQvlStructure chooses it when a column
  // has the type letter M.
  if (f.Struktur.Version > 128) {
    const String memoName = FFileSystem->ExpandFileName(platform::os::ChangeFileExt(f.FileName, u".dbt"));
    f.MemoFile = platform::os::TFileHandle::Open(memoName, platform::os::TFileAccess::faReadWrite,
                                                 platform::os::TShareMode::smExclusive,
                                                 platform::os::TCreateDisposition::cdCreateAlways);
    if (!f.MemoFile.Valid()) fail(static_cast<int32_t>(platform::os::GetLastOSError()));
    f.MemoOffen = true;
    f.IsDBT = true;
    f.MemoBlockSize = kDbtBlockSize;
    // Block 0 holds the number of the next free block, so texts begin at block 1. That leaves 0
    // free to mean "no memo" when a field is read.
    f.CurrentMemoBlockNo = 1;
    std::vector<uint8_t> block0(kDbtBlockSize, 0);
    TmkMemory::WriteInt32(block0.data(), 0, f.CurrentMemoBlockNo);
    if (f.MemoFile.WriteAt(block0.data(), kDbtBlockSize, 0) != kDbtBlockSize)
      fail(static_cast<int32_t>(platform::os::GetLastOSError()));
  }
  // The two extra bytes are the end of the header and the end of the file. The second lies where
  // the first record belongs and is overwritten when records are flushed.
  std::vector<uint8_t> descriptors(static_cast<size_t>(kDbfDescriptorSize) * f.Labels.size() + 2);
  for (size_t i = 0; i < f.Labels.size(); ++i) {
    const auto d = DescriptorBytes(f.Labels[i]);
    std::memcpy(descriptors.data() + i * kDbfDescriptorSize, d.data(), d.size());
  }
  descriptors[descriptors.size() - 2] = kHeaderEnd;
  descriptors[descriptors.size() - 1] = kFileEnd;
  if (f.m_f->WriteNBytes(static_cast<int32_t>(descriptors.size()), descriptors.data(), false,
                         kDbfHeaderSize) < 0)
    fail(FFileSystem->GetLastError());
  f.E.assign(f.Struktur.RecSize, ' ');
  FPending.clear();
  // FPendingStart is the file position of the first byte in FPending. It begins directly behind
  // the header and moves only when a flush has written the records.
  FPendingStart = f.Struktur.Offset;
  FRecordNo = 0;
  FEof = true;
}

// Always throws, so the code after a check in the opening methods can rely on that check having
// passed.
void TDBaseTable::FailOpen(int32_t Code) {
  const String name = FDBaseFile.FileName;
  CloseFiles();
  throw ETable::CreateFmt(kCannotOpen, {name}, Positive(Code));
}

void TDBaseTable::OpenForReading() {
  TDBaseFile& f = FDBaseFile;
  f.m_f = std::make_unique<TmkFileSystemQvlStream>(*FFileSystem);
  // Others may read the file while it is open here, but not write to it.
  if (int16_t r = f.m_f->Reset(f.FileName, fmOpenRead | fmShareDenyWrite); r < 0) FailOpen(r);
  const int64_t fileSize = f.m_f->Size();
  uint8_t header[12] = {};
  if (fileSize < 12) FailOpen(kDbfErrorUnknownFormat);
  if (int16_t r = f.m_f->ReadNBytes(12, header, false, 0); r < 0) FailOpen(r);
  TDbfHeader& h = f.Struktur;
  h.Version = header[0];
  h.Jahr = header[1];
  h.Monat = header[2];
  h.Tag = header[3];
  h.Anzahl = TmkMemory::ReadInt32(header, 4);
  h.Offset = static_cast<uint16_t>(TmkMemory::ReadInt16(header, 8));
  h.RecSize = static_cast<uint16_t>(TmkMemory::ReadInt16(header, 10));
  if (h.Version != kDbfVersion3 && h.Version != kDbfVersion3Memo && h.Version != kDbfVersion4Memo &&
      h.Version != kDbfVersionFoxProMemo)
    FailOpen(kDbfErrorUnknownFormat);
  // The descriptors must lie inside the file and the fields inside the record.
  if (h.Offset < kDbfHeaderSize + 1 || h.Offset > fileSize || h.RecSize < 1)
    FailOpen(kDbfErrorUnknownFormat);
  // The division drops the end byte: an offset of 129 gives (129 - 32) / 32 = 3. It is only an
  // upper limit, as the loop ends at the first 0D found in place of a name.
  const int32_t columns = (h.Offset - kDbfHeaderSize) / kDbfDescriptorSize;
  std::vector<uint8_t> descriptors(static_cast<size_t>(columns) * kDbfDescriptorSize);
  if (columns > 0) {
    if (int16_t r = f.m_f->ReadNBytes(static_cast<int32_t>(descriptors.size()), descriptors.data(),
                                      false, kDbfHeaderSize);
        r < 0)
      FailOpen(r);
  }
  int32_t recOfs = 1;
  bool hasMemo = false;
  for (int32_t i = 0; i < columns; ++i) {
    const uint8_t* d = descriptors.data() + static_cast<size_t>(i) * kDbfDescriptorSize;
    if (d[0] == kHeaderEnd) break;
    TDbfColumnDefinition label;
    std::memcpy(label.LabelString.data(), d, label.LabelString.size());
    label.Typ = static_cast<char>(d[11]);
    label.Len = d[16];
    label.Dezimal = d[17];
    label.RecOfs = recOfs;
    recOfs += label.Len;
    // Keeps each field inside the record buffer, which GetFieldString relies on when it takes its
    // view without a further check. With lengths 10 and 6 the sum reaches 17: a record size of 17
    // passes, 16 is refused.
    if (recOfs > h.RecSize) FailOpen(kDbfErrorUnknownFormat);
    hasMemo = hasMemo || label.Typ == 'M';
    f.Labels.push_back(label);
  }
  h.RecZahl = static_cast<uint16_t>(f.Labels.size());
  // Blanks make the fields read as empty until First has loaded a record.
  f.E.assign(h.RecSize, ' ');
  if (hasMemo) OpenMemoForReading();
  FRecordNo = 0;
  FEof = true;
}

// The dBase memo file, else the FoxPro one; a table whose memo file is
// missing still opens (its memo fields read as empty).
void TDBaseTable::OpenMemoForReading() {
  TDBaseFile& f = FDBaseFile;
  // Set even if neither memo file is found, so test the handle, not this flag, before reading;
  // ReadMemo does so.
  f.MemoOffen = true;
  const String base = FFileSystem->ExpandFileName(f.FileName);
  // Removes the three letters of the extension but keeps the dot, so "a.dbf" leads to "a.DBT" and
  // then "a.FPT".
  const String stem = base.size() >= 3 ? base.substr(0, base.size() - 3) : String();
  const auto open = [&](const String& name) {
    return platform::os::TFileHandle::Open(name, platform::os::TFileAccess::faRead,
                                           platform::os::TShareMode::smShared,
                                           platform::os::TCreateDisposition::cdOpenExisting);
  };
  f.MemoFile = open(stem + u"DBT");
  if (f.MemoFile.Valid()) {
    f.IsDBT = true;
    f.MemoBlockSize = kDbtBlockSize;
  } else {
    f.MemoFile = open(stem + u"FPT");
    if (!f.MemoFile.Valid()) return;
    f.IsDBT = false;
    // FoxPro: the block size is the big-endian word at bytes 6 and 7.
    uint8_t header[8] = {};
    if (f.MemoFile.ReadAt(header, 8, 0) != 8) FailOpen(kDbfErrorUnknownFormat);
    // Bytes 02 and 00 give 512. Zero is refused because it would place each block at the start of
    // the file.
    f.MemoBlockSize = (int32_t{header[6]} << 8) | header[7];
    if (f.MemoBlockSize == 0) FailOpen(kDbfErrorUnknownFormat);
  }
  // The size is taken once and bounds the reads in ReadMemo; a failed query counts as an empty
  // file.
  FMemoSize = std::max<int64_t>(f.MemoFile.Size(), 0);
}

// Releases everything without writing, so pending records are dropped; Close flushes first. It
// also runs on half-opened tables, hence the test of the stream, and it leaves the file name for
// the error messages.
void TDBaseTable::CloseFiles() noexcept {
  TDBaseFile& f = FDBaseFile;
  if (f.m_f) f.m_f->Close();
  f.m_f.reset();
  f.MemoFile.Close();
  f.MemoOffen = false;
  f.Labels.clear();
  f.E.clear();
  FPending.clear();
  FOpen = false;
  FEof = true;
}

void TDBaseTable::Close() {
  if (!FOpen) return;
  if (FWriting) {
    // A failed flush must not leave the files open, so they are closed before the error goes on to
    // the caller.
    try {
      Flush();
    } catch (...) {
      CloseFiles();
      throw;
    }
  }
  CloseFiles();
}

// Brings the files to a complete state: records, then their count, the end byte and the memo
// file's next free block. With the records first, the stored count does not include records that
// are still only in memory.
void TDBaseTable::Flush() {
  TDBaseFile& f = FDBaseFile;
  if (!FOpen || !FWriting || !f.m_f) return;
  const auto fail = [](int32_t code) { throw ETable(kCannotAppend, static_cast<int16_t>(code)); };
  if (!FPending.empty()) {
    if (int16_t r = f.m_f->WriteNBytes(static_cast<int32_t>(FPending.size()), FPending.data(), false,
                                       FPendingStart);
        r < 0)
      fail(r);
    // Position and buffer change only after a successful write; after a failure the same bytes
    // would go to the same place again.
    FPendingStart += static_cast<int64_t>(FPending.size());
    FPending.clear();
  }
  uint8_t count[4];
  TmkMemory::WriteInt32(count, 0, f.Struktur.Anzahl);
  if (int16_t r = f.m_f->WriteNBytes(4, count, false, 4); r < 0) fail(r);
  const uint8_t end = kFileEnd;
  // Written behind the last record without moving FPendingStart, so the next records overwrite it.
  if (int16_t r = f.m_f->WriteNBytes(1, &end, false, FPendingStart); r < 0) fail(r);
  if (f.MemoOffen) {
    uint8_t next[4];
    TmkMemory::WriteInt32(next, 0, f.CurrentMemoBlockNo);
    if (f.MemoFile.WriteAt(next, 4, 0) != 4) fail(-static_cast<int32_t>(platform::os::GetLastOSError()));
  }
}

void TDBaseTable::First() {
  FRecordNo = 1;
  ReadRecord();
}

void TDBaseTable::Next() {
  ++FRecordNo;
  ReadRecord();
}

void TDBaseTable::ReadRecord() {
  TDBaseFile& f = FDBaseFile;
  // Assumed first, so that each early return counts as the end of the table.
  FEof = true;
  if (!FOpen || FWriting || !f.m_f || FRecordNo < 1) return;
  // Records count from 1: with an offset of 129 and 17 bytes each, record 3 starts at 163. The
  // 64-bit product cannot overflow for large tables.
  const int64_t pos = int64_t{FRecordNo - 1} * f.Struktur.RecSize + f.Struktur.Offset;
  // The end is found by the read failing, not by the header's record count.
  FEof = f.m_f->ReadNBytes(f.Struktur.RecSize, f.E.data(), false, pos) < 0;
}

const TDbfColumnDefinition& TDBaseTable::Label(int32_t Index) const {
  if (Index < 0 || static_cast<size_t>(Index) >= FDBaseFile.Labels.size()) RaiseListIndexError(Index);
  return FDBaseFile.Labels[static_cast<size_t>(Index)];
}

String TDBaseTable::GetColumnName(int32_t Index) {
  const TDbfColumnDefinition& label = Label(Index);
  // A name ends at its first NUL; without one all 11 bytes belong to it.
  const auto* end = std::find(label.LabelString.begin(), label.LabelString.end(), '\0');
  return FCodec.Decode(std::string_view(label.LabelString.data(),
                                        static_cast<size_t>(end - label.LabelString.begin())));
}

int16_t TDBaseTable::GetColumnType(int32_t) {
  throw platform::rtl::Exception(u"TDBaseTable.GetColumnType is not implemented.");
}

int32_t TDBaseTable::GetColumnWidth(int32_t) {
  throw platform::rtl::Exception(u"TDBaseTable.GetColumnWidth is not implemented.");
}

int64_t TDBaseTable::GetSize() {
  if (!FDBaseFile.m_f) return 0;
  // Counts posted records still waiting in memory, so the size grows with Post and not just with
  // Flush.
  return std::max<int64_t>(FDBaseFile.m_f->Size(), 0) + static_cast<int64_t>(FPending.size());
}

int64_t TDBaseTable::GetPosition() {
  return int64_t{FDBaseFile.Struktur.RecSize} * FRecordNo + FDBaseFile.Struktur.Offset;
}

String TDBaseTable::GetFieldString(int32_t ColumnIdx) {
  const TDbfColumnDefinition& label = Label(ColumnIdx);
  const std::string_view raw(reinterpret_cast<const char*>(FDBaseFile.E.data()) + label.RecOfs,
                             label.Len);
  switch (label.Typ) {
    case 'C':
    case 'F':
    case 'N': return FCodec.Decode(TrimBlanks(raw));
    case 'D': {
      if (TrimBlanks(raw).empty()) return String();
      // Turns the stored 19991231 into 31.12.1999; SetFieldString does the reverse.
      return FCodec.Decode(Copy(raw, 7, 2) + "." + Copy(raw, 5, 2) + "." + Copy(raw, 1, 4));
    }
    case 'L': {
      const char c = raw.empty() ? ' ' : raw[0];
      // Accepts T and J in either case; anything else, a blank included, reads as False.
      return (c == 'T' || c == 't' || c == 'J' || c == 'j') ? u"True" : u"False";
    }
    case 'M': {
      int64_t block = 0;
      const std::string_view digits = TrimBlanks(raw);
      // More digits than a memo field holds point past any memo file.
      if (digits.size() > static_cast<size_t>(kDbfMemoFieldLength)) return String();
      for (const char c : digits) {
        if (c < '0' || c > '9') return String();
        // The length limit above keeps this sum, and its later product with the block size, well
        // within 64 bits.
        block = block * 10 + (c - '0');
      }
      if (block == 0) return String();
      return FCodec.Decode(ReadMemo(block));
    }
    default: return String();
  }
}

// The memo text from BlockNo on: up to a 0 or 1A byte, the length of the
// block header where the memo file has one, or the end of the file.
std::string TDBaseTable::ReadMemo(int64_t BlockNo) {
  TDBaseFile& f = FDBaseFile;
  std::string text;
  if (!f.MemoFile.Valid()) return text;
  int64_t pos = BlockNo * f.MemoBlockSize;
  if (pos >= FMemoSize) return text;
  int64_t limit = FMemoSize - pos;
  // Version 3 memo files store bare text, ended only by a 0 or 1A byte. The others put a header
  // with the text's length in front.
  const bool hasHeader = !f.IsDBT || f.Struktur.Version == kDbfVersion4Memo;
  if (hasHeader) {
    uint8_t header[kMemoBlockHeaderSize] = {};
    if (f.MemoFile.ReadAt(header, kMemoBlockHeaderSize, pos) != kMemoBlockHeaderSize) return text;
    // dBase IV keeps the length little-endian, FoxPro big-endian.
    const uint32_t length = f.IsDBT ? static_cast<uint32_t>(TmkMemory::ReadInt32(header, 4))
                                    : TmkMemory::ReadUInt32BE(header, 4);
    pos += kMemoBlockHeaderSize;
    // The smaller of the stated length and what the file still holds, so a wrong length cannot
    // lead past the end. A negative limit just skips the loop.
    limit = std::min<int64_t>(limit - kMemoBlockHeaderSize, length);
  }
  // Very small FoxPro blocks would otherwise mean a file access for every few bytes.
  std::vector<char> chunk(static_cast<size_t>(std::max(f.MemoBlockSize, kDbtBlockSize)));
  while (limit > 0) {
    const int64_t want = std::min<int64_t>(limit, static_cast<int64_t>(chunk.size()));
    const int64_t got = f.MemoFile.ReadAt(chunk.data(), want, pos);
    if (got <= 0) break;
    const char* end = std::find_if(chunk.data(), chunk.data() + got,
                                   [](char c) { return c == '\0' || c == static_cast<char>(kFileEnd); });
    text.append(chunk.data(), static_cast<size_t>(end - chunk.data()));
    // A terminator inside the chunk ends the text; otherwise reading goes on with the next chunk.
    if (end != chunk.data() + got) break;
    pos += got;
    limit -= got;
  }
  return text;
}

void TDBaseTable::Append() {
  if (!FOpen || !FWriting) throw ETable(u"Must be in writing mode to append", 0);
  // Only the deletion flag is reset. The fields keep the bytes of the previous record, so callers
  // set each one before Post.
  FDBaseFile.E[0] = ' ';
}

void TDBaseTable::SetFieldString(int32_t ColumnIdx, const String& Str) {
  const TDbfColumnDefinition& label = Label(ColumnIdx);
  if (!FOpen || !FWriting) throw ETable(kCannotSet, 0);
  uint8_t* field = FDBaseFile.E.data() + label.RecOfs;
  const size_t len = label.Len;
  const std::string bytes = FCodec.Encode(Str);
  // Cuts at the field's length and fills with blanks, so a long text cannot spill into the next
  // field and a short one leaves no old bytes.
  const auto put = [&](std::string_view s) {
    const size_t n = std::min(s.size(), len);
    std::memcpy(field, s.data(), n);
    std::memset(field + n, ' ', len - n);
  };
  switch (label.Typ) {
    case 'C': put(bytes); break;
    case 'D':
      if (bytes.empty())
        put("");
      else
        put(Copy(bytes, 7, 4) + Copy(bytes, 4, 2) + Copy(bytes, 1, 2));
      break;
    case 'L': {
      const char c = bytes.empty() ? ' ' : bytes[0];
      put((c == 'T' || c == 't' || c == 'J' || c == 'j') ? "T" : "F");
      break;
    }
    case 'N':
    case 'F': {
      const std::string_view s = TrimBlanks(bytes);
      if (s.empty()) {
        put("");
        break;
      }
      double value = 0;
      // Text that is no number is refused, not stored as 0; an empty text was already written as
      // blanks above.
      if (!TryAnsiStrToFloatDot(s, value)) throw ETable(kCannotSet, 0);
      AnsiString text;
      FormatNumberAnsi(static_cast<int32_t>(len), label.Dezimal, '.', text, 0, ' ', value);
      // A number wider than its field would run into the next one; one that
      // only an exponent can show is no dBase number.
      if (text.size() > len || text.find('E') != AnsiString::npos) throw ETable(kCannotSet, 0);
      put(text);
      break;
    }
    case 'M':
      if (bytes.empty())
        put("");
      else
        WriteMemo(bytes, field);
      break;
    default: put(""); break;
  }
}

// The text from the next free block on, followed by at least one 1A byte:
// a text that fills its blocks gets one more.
void TDBaseTable::WriteMemo(const std::string& Bytes, uint8_t* Field) {
  TDBaseFile& f = FDBaseFile;
  if (!f.MemoFile.Valid()) throw ETable(kCannotSet, 0);
  // With 512-byte blocks, 100 bytes take 1 block, while 512 bytes take 2 so that the 1A still has
  // a place.
  const int64_t blocks = static_cast<int64_t>(Bytes.size()) / f.MemoBlockSize + 1;
  // Keeps the next block number within 32 bits, and with it the number to at most 10 digits.
  if (blocks > INT32_MAX - f.CurrentMemoBlockNo) throw ETable(kCannotSet, 0);
  std::vector<uint8_t> data(static_cast<size_t>(blocks * f.MemoBlockSize), kFileEnd);
  std::memcpy(data.data(), Bytes.data(), Bytes.size());
  const int64_t pos = int64_t{f.CurrentMemoBlockNo} * f.MemoBlockSize;
  if (f.MemoFile.WriteAt(data.data(), static_cast<int64_t>(data.size()), pos) !=
      static_cast<int64_t>(data.size()))
    throw ETable(kCannotSet, static_cast<int16_t>(-static_cast<int32_t>(platform::os::GetLastOSError())));
  const std::string number = std::to_string(f.CurrentMemoBlockNo);
  std::memset(Field, ' ', kDbfMemoFieldLength);
  // The digits stand at the right end of the field with blanks before them; TrimBlanks removes
  // these on reading.
  std::memcpy(Field + kDbfMemoFieldLength - number.size(), number.data(), number.size());
  // Advanced only after the text is written, so a failed write leaves its blocks to the next memo.
  // Flush stores the new number in block 0.
  f.CurrentMemoBlockNo += static_cast<int32_t>(blocks);
}

void TDBaseTable::Post() {
  TDBaseFile& f = FDBaseFile;
  if (!FOpen || !FWriting) throw ETable(kCannotAppend, 0);
  ++f.Struktur.Anzahl;
  // The record is copied, so the buffer is free for the next one at once; the file may see it only
  // at a later Flush or at Close.
  FPending.insert(FPending.end(), f.E.begin(), f.E.end());
  if (FPending.size() >= kPendingFlushSize) Flush();
}

}  // namespace engine
