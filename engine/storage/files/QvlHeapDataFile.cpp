// The heap table data file: record access by number, the record count and
// the storage size it implies, the header of levels 5 and 6, and the old
// header of levels 1 to 4 with its three column-record forms.
#include "engine/storage/files/QvlHeapDataFile.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <typeinfo>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/QvlTextUtils.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/base/mkStrUtils.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Random.h"

namespace engine {

using platform::rtl::AnsiToString;
using platform::rtl::Format;
using platform::rtl::StringToAnsi;
using platform::rtl::UpperCase;

namespace {

// The 46 bytes are two filler bytes, a length byte at 2, name characters from 3 to 42, then the
// size at 43, the extra value at 44, and the option code and type sharing byte 45. OpenOldHeader
// reads these offsets directly, so WriteOldHeader has to emit the same widths.
constexpr int32_t kOldRecordSize12 = 46;  // column record, levels 1 and 2
// Same start as the shorter record, but size and extra take two bytes each at 43 and 45, type and
// option code get a byte each at 47 and 48, and five zero bytes fill up to 54.
constexpr int32_t kOldRecordSize3 = 54;   // column record, level 3
constexpr int32_t kOldPasswordTagChars = 10;
constexpr int32_t kOldCalculationChars = 255;
constexpr int32_t kVerificationChars = 40;
// Positions count 16-bit characters, not bytes. They are doubled wherever they are used, so the
// record size lies at byte 14 and the column count at byte 62 of the 80-byte string.
constexpr int kVerificationRecordSizeAt = 7;
constexpr int kVerificationColumnCountAt = 31;
constexpr char16_t kCreationErrorText[] = u"Internal file creation error";
// The three tags stand in the header's password slot and name the encryption method instead of
// holding a password. OldPasswordTag writes them and AcceptOldPassword recognises them by exact
// comparison.
constexpr char kTagFast[] = "_en:qv_";
constexpr char kTagBlowfish[] = "_en:bf_";
constexpr char kTagRijndael[] = "_en:rj_";

[[noreturn]] void RaiseCreationError() { throw EQvlEngine(kMsgFileWriteError, {String(kCreationErrorText)}); }

// Option code of old column records: four bits.
uint8_t EncodeOptionCode(uint32_t options) {
  // Unique-id info has no place of its own in four bits, so it is expressed by setting the 8 bit
  // next to the three lowest options. DecodeOptionCode turns it back with the help of the column
  // type.
  if (options & kQvlColUniqueIdInfo) return static_cast<uint8_t>((options & 7) | 8);
  return static_cast<uint8_t>(options & 15);
}

// Rebuilds the option word from the four stored bits. Nullability is not stored in them: it is
// derived from the null-byte flag, or from a type that may be null at this level without needing
// such a byte.
uint32_t DecodeOptionCode(uint32_t code, int16_t type, int16_t level) {
  uint32_t options = code & 15;
  if ((options & kQvlColHasNullByte) ||
      (MayBeNullable(type, level) && !TypeNeedsNullByte(type, level)))
    options |= kQvlColNullable;
  // Record-id and link columns use the null-byte flag to carry unique-id info, so the flag is
  // exchanged here. This has to come after the nullable test above, which still needs the flag as
  // stored.
  if ((type == kQvlTypeRecordId || type == kQvlTypeLink) && (options & kQvlColHasNullByte))
    options = (options & ~kQvlColHasNullByte) | kQvlColUniqueIdInfo;
  return options;
}

// An old column name: its leading identifier characters and dots, without
// trailing underscores.
AnsiString TrimOldName(const AnsiString& text) {
  // The scan stops at the first foreign character, so the "(linked table)" part of a link column
  // falls away too. "Town__" becomes "Town"; a text that starts with a foreign character gives an
  // empty name, which the caller replaces.
  size_t n = 0;
  while (n < text.size() && (IsIdentCharA(text[n]) || text[n] == '.')) ++n;
  while (n > 0 && text[n - 1] == '_') --n;
  return text.substr(0, n);
}

// The text between the first "(" and the next ")".
AnsiString LinkedTableOf(const AnsiString& text) {
  // For "Town(Places)" open is 4 and close is 11, so six characters from position 5 are taken.
  // Without "(" the result is empty; without ")" everything after "(" is taken, which covers a
  // text cut off by its fixed field.
  const size_t open = text.find('(');
  if (open == AnsiString::npos) return AnsiString();
  const size_t close = text.find(')', open + 1);
  return text.substr(open + 1, close == AnsiString::npos ? AnsiString::npos : close - open - 1);
}

// Empty text gives no items rather than one empty item, so an enumeration without values counts as
// zero. Otherwise a trailing line feed does produce a last empty item: "a\n" gives "a" and "".
std::vector<String> SplitLines(const String& text) {
  std::vector<String> items;
  if (text.empty()) return items;
  size_t start = 0;
  for (;;) {
    const size_t lf = text.find(u'\n', start);
    items.push_back(text.substr(start, lf == String::npos ? String::npos : lf - start));
    if (lf == String::npos) break;
    start = lf + 1;
  }
  return items;
}

bool IsLinkType(int16_t type) { return type == kQvlTypeLink || type == kQvlTypeRelation; }

// One column as an old header stores it.
struct TOldColumn {
  AnsiString Text;  // name, for link types with "(linked table)"
  // Cut out of Text by LinkedTableOf for levels 1 to 3. Level 4 stores it as a separate string
  // after the options.
  AnsiString LinkedTable;
  int16_t Type = 0;
  int32_t StoredSize = 0;  // Size - 1
  int32_t Extra = 0;       // scale, item count or precision word
  // Already decoded to the current option flags, whichever form the header used.
  uint32_t Options = 0;
};

}  // namespace

// The call names the class because derived parts are already gone at this point. An exception
// leaving a destructor would end the program, so a failing close is swallowed.
TQvlHeapDataFile::~TQvlHeapDataFile() {
  try {
    TQvlHeapDataFile::Close();
  } catch (...) {
    // Destructors never throw.
  }
}

// ---------------------------------------------------------------- layout

int64_t TQvlHeapDataFile::GetStorageSize() const {
  // The count is widened before the multiplication, because a product of two 32-bit values could
  // overflow on a large table. The first record starts directly at FFileOffset, where the header
  // ends.
  return FFileOffset + int64_t{FFileSize} * FRecordSize;
}

// The names follow the fixed header values. At levels 1 to 3 the count (4 bytes), record size (2)
// and column count (2) lie in between, so level 1 gives 6 + 8 = 14. Level 4 adds the four-byte
// capacity, giving 10 + 12 = 22.
int32_t TQvlHeapDataFile::GetIndexNamesOffset() const {
  if (FLevel >= 1 && FLevel <= 3) return GetRecordCountOffset() + 8;
  if (FLevel == 4) return GetRecordCountOffset() + 12;
  if (FLevel == 5 || FLevel == 6) return 23;
  return 0;
}

// The whole room reserved for the names, including the two-byte count in front of the short form.
// It is fixed for each level, so names can be rewritten in place without moving what follows.
int32_t TQvlHeapDataFile::GetIndexNamesSize() const {
  switch (FLevel) {
    case 1:
      return 67;
    case 2:
    case 3:
      return 677;
    case 4:
      return 2252;
    case 5:
    case 6:
      return kQvlWideIndexNamesSize;
    default:
      return 0;
  }
}

// Magic and level take six bytes. Levels 3 and 4 put a four-byte collation field before the count,
// which gives 10, and levels 5 and 6 put the one-byte encryption method there, which gives 7.
int32_t TQvlHeapDataFile::GetRecordCountOffset() const {
  switch (FLevel) {
    case 1:
    case 2:
      return 6;
    case 3:
    case 4:
      return 10;
    case 5:
    case 6:
      return 7;
    default:
      return 0;
  }
}

// Returns 0 when the file keeps no counter. For old levels the result depends on FFileOffset being
// the final header length, so it holds only after the header has been read or written completely.
int32_t TQvlHeapDataFile::GetNextRecordIdOffset() const {
  // Old headers keep the counter (their last 4 bytes) only with a record-id column.
  if (FLevel >= 1 && FLevel <= 4) return FHasRecordIdColumn ? static_cast<int32_t>(FFileOffset - 4) : 0;
  // Past the count at 7 and one further 32-bit word at 11.
  if (FLevel == 5 || FLevel == 6) return 15;
  return 0;
}

// ---------------------------------------------------------------- records

int32_t TQvlHeapDataFile::GetFirstRecordNo() const { return FFileSize > 0 ? 1 : -19; }
// Records are numbered from 1 to FFileSize without gaps, so moving through them is plain
// arithmetic. The value -19 says there is no such record: with 10 records, 9 gives 10 and 10 gives
// -19.
int32_t TQvlHeapDataFile::GetNextRecordNo(int32_t RecNo) const {
  return RecNo < FFileSize ? RecNo + 1 : -19;
}
int32_t TQvlHeapDataFile::GetPrevRecordNo(int32_t RecNo) const {
  return RecNo >= 2 ? RecNo - 1 : -19;
}
int32_t TQvlHeapDataFile::GetLastRecordNo() const { return FFileSize > 0 ? FFileSize : -19; }

// The number is checked against the count in memory first, so nothing outside the current records
// is read even when the file still holds old bytes there.
int16_t TQvlHeapDataFile::ReadRecord(int32_t RecNo, void* Buffer) {
  if (RecNo < 1 || RecNo > FFileSize) return SetError(kMsgRecordNotFound, platform::rtl::FormatArgs{});
  return ReadData(Buffer, FRecordSize, true, RecordOffset(RecNo));
}

// Walks a range of records and hands them to the visitor in runs that lie in one page, directly
// from page memory where possible. Returns 0 when the walk ends or the visitor stops it, and 1
// when the data is encrypted and the caller has to read record by record.
int16_t TQvlHeapDataFile::ScanRecords(int32_t First, int32_t Last, const TQvlRecordRunVisitor& Visit) {
  // Records stored as they are read (no encryption, or a password only).
  if (const TQvlEncryption* encryption = FCryptor ? FCryptor->Encryption() : nullptr;
      encryption != nullptr && typeid(*encryption) != typeid(TQvlNoEncryption)) {
    // Nothing has been visited yet, so the caller can start its other way of reading from First.
    // The typeid comparison wants exactly TQvlNoEncryption; a class derived from it counts as
    // encryption here.
    return 1;
  }
  if (First > Last) return 0;
  // The record size is a divisor below, so zero has to be turned away together with numbers
  // outside the table.
  if (First < 1 || Last > FFileSize || FRecordSize == 0) return SetError(kMsgRecordNotFound, platform::rtl::FormatArgs{});
  const int32_t size = FRecordSize;
  // Kept in 64 bits so that adding the run length after a record near INT32_MAX cannot overflow
  // and keep the loop going.
  int64_t recNo = First;
  while (recNo <= Last) {
    const int64_t at = RecordOffset(static_cast<int32_t>(recNo));
    const uint8_t* records = nullptr;
    int32_t count = 1;
    try {
      if (!FPage) RaiseCorruptHeader();
      const int32_t pageSize = FStorage->GetPageSize();
      const int64_t pageNo = at / pageSize;
      if (pageNo > INT32_MAX) RaiseCorruptHeader();
      const auto inPage = static_cast<int32_t>(at % pageSize);
      // Counts the complete records from here to the page end. With 4096-byte pages, 100-byte
      // records and inPage 3850, 246 bytes are left and whole is 2. With inPage 4050 it is 0, and
      // the record is assembled below instead.
      const int32_t whole = (pageSize - inPage) / size;
      if (whole > 0) {
        // The run must not go past Last, even if the page holds more records.
        count = static_cast<int32_t>(std::min<int64_t>(whole, Last - recNo + 1));
        FPage->LoadPage(static_cast<int32_t>(pageNo));
        // Checks that the run's end lies within the page's memory too.
        FPage->GetAddress(inPage + count * size);
        // This points into the page itself, so the visitor must be done with the bytes when it
        // returns: the next run loads another page through the same site.
        records = FPage->GetAddress(inPage);
      }
    } catch (const std::exception&) {
      return SetError(kMsgFileReadError, {FileName()});
    }
    if (records == nullptr) {
      // A record across a page boundary is put together through the walk's
      // own site, which holds the page it starts in and goes on to the
      // next, where the walk goes on too.
      FScanBuffer.resize(static_cast<size_t>(size));
      try {
        const int32_t pageSize = FStorage->GetPageSize();
        // Copies one piece per page until the record is complete. A 100-byte record at offset 4050
        // of a 4096-byte page gives 46 bytes, then 54 from offset 0 of the next page. Records
        // longer than a page simply take more rounds.
        for (int32_t done = 0; done < size;) {
          const int64_t pos = at + done;
          const int64_t pageNo = pos / pageSize;
          if (pageNo > INT32_MAX) RaiseCorruptHeader();
          const auto inPage = static_cast<int32_t>(pos % pageSize);
          const int32_t piece = std::min(pageSize - inPage, size - done);
          FPage->LoadPage(static_cast<int32_t>(pageNo));
          FPage->CopyTo(inPage, FScanBuffer.data(), done, piece);
          done += piece;
        }
      } catch (const std::exception&) {
        return SetError(kMsgFileReadError, {FileName()});
      }
      // The buffer is reused for the next record that crosses a boundary, so its content is also
      // valid only during the visit.
      records = FScanBuffer.data();
    }
    // A stop wished by the visitor returns the same 0 as a finished walk. A caller that needs to
    // tell them apart has to note it in the visitor.
    if (!Visit(records, count, size, static_cast<int32_t>(recNo))) return 0;
    recNo += count;
  }
  return 0;
}

// Writing number FFileSize + 1 is allowed and stores the bytes, but does not make them a record.
// InsertRecord raises the count afterwards.
int16_t TQvlHeapDataFile::WriteRecord(int32_t RecNo, const void* Buffer) {
  // Beyond the next record would leave a gap of unwritten records.
  if (RecNo < 1 || int64_t{RecNo} > int64_t{FFileSize} + 1) return -3;
  return WriteData(Buffer, FRecordSize, true, RecordOffset(RecNo));
}

// Appends at the end and returns the new record's number, or a negative code. The bytes are
// written before the count is raised, so a failed write leaves the table as it was.
int32_t TQvlHeapDataFile::InsertRecord(const void* RecBuffer) {
  if (!CanAppend()) return SetError(kMsgCapacityReached, {TableName()});
  const int16_t rc = WriteRecord(FFileSize + 1, RecBuffer);
  if (rc < 0) return rc;
  ++FFileSize;
  const int16_t stored = StoreRecordCount();
  return stored < 0 ? stored : FFileSize;
}

// The count drops by one whatever number is passed, so it is the last record that goes: of 5
// records, number 5 falls outside the table. The bytes of records in the middle are not moved
// here.
int16_t TQvlHeapDataFile::DeleteRecord(int32_t /*RecNo*/) {
  if (FFileSize <= 0) return SetError(kMsgRecordNotFound, platform::rtl::FormatArgs{});
  --FFileSize;
  return StoreRecordCount();
}

// No record bytes are overwritten. The count of zero makes StoreRecordCount cut the storage back
// to the pages of the header.
int16_t TQvlHeapDataFile::Clear() {
  FFileSize = 0;
  return StoreRecordCount();
}

// Writes the cached count into the first page and then fits the number of pages to it, so count
// and storage size change together. Failures come back as -3, without an error text set here.
int16_t TQvlHeapDataFile::StoreRecordCount() {
  try {
    // The count lies in the first page, which every file has: a site of its
    // own keeps the record site where the records are written.
    if (!FCountPage) FCountPage = FStorage->CreatePageSite();
    FCountPage->LoadPage(0);
    FCountPage->WriteInt32(GetRecordCountOffset(), FFileSize);
  } catch (const std::exception&) {
    return -3;
  }
  try {
    const int64_t pageSize = FStorage->GetPageSize();
    // Rounds up to whole pages: a header of 1000 bytes and 50 records of 100 bytes make 6000
    // bytes, and (6000 + 4095) / 4096 gives 2 pages. One page is the least, because it holds the
    // count.
    const int64_t pages = std::max<int64_t>(1, (GetStorageSize() + pageSize - 1) / pageSize);
    if (pages > INT32_MAX) return -3;
    FStorage->SetPageCount(static_cast<int32_t>(pages));
  } catch (const std::exception&) {
    return -3;
  }
  return 0;
}

// Drops the cached pages first, so that the count read next is not the old cached one. If that
// read fails, the previous count stays in use.
void TQvlHeapDataFile::Invalidate() {
  FStorage->Invalidate();
  uint8_t raw[4];
  if (ReadData(raw, 4, false, GetRecordCountOffset()) == 0) {
    // A negative stored count is taken as an empty table, since the record navigation relies on a
    // count of at least zero.
    FFileSize = std::max(0, TmkMemory::ReadInt32(raw, 0));
    FStoredCount = FFileSize;
    // Passing true corrects only the count in memory. A refresh writes nothing to the file.
    RepairRecordCount(true);
  }
}

int32_t TQvlHeapDataFile::StoredRecordCount() {
  // An encrypted page cannot be read in part, and the count this object
  // wrote last may be older than another open's flush: unknown (-1), so the
  // flush keeps its pages' order as they come.
  if (FStorage->Cryptor() != nullptr) return -1;
  uint8_t raw[4];
  // Reads past the page cache to learn what the file itself holds. If the four bytes cannot be
  // had, the count last known to be stored takes their place.
  if (FStorage->ReadDirect(GetRecordCountOffset(), raw, 4) != 4) return FStoredCount;
  return TmkMemory::ReadInt32(raw, 0);
}

// The pages of one flush reach the file in any order. A count that reached
// it before the records it adds would make their stale bytes records, which
// the undo of their appends would then take for theirs: the file keeps the
// lower count until every page is written, then gets the grown one. Another
// open of the file that shares the pages may have grown the count: the one
// in the first page counts. With nothing to write, the file keeps its
// count: the cached one may be older than another process's deletes.
int16_t TQvlHeapDataFile::Flush() {
  // The ordering below needs an open, writable storage and a known level for the count's offset.
  // In other cases the base class decides what a flush means.
  if (!FStorage || !FStorage->IsOpen() || FLevel < 1 || StorageReadOnly()) return TQvlDataFile::Flush();
  try {
    if (!FStorage->HasUnwrittenChanges()) return 0;
    if (!FCountPage) FCountPage = FStorage->CreatePageSite();
    FCountPage->LoadPage(0);
    const int32_t offset = GetRecordCountOffset();
    const int32_t count = FCountPage->ReadInt32(offset);
    const int32_t stored = StoredRecordCount();
    // Needed only when the count has grown. With 10 in the file and 12 in the page, the first
    // flush writes the new records together with the count 10, and the second flush writes 12. An
    // unknown count of -1 or a count that shrank goes straight to the single flush.
    if (stored >= 0 && stored < count) {
      FCountPage->WriteInt32(offset, stored);
      // The cached count is the current one again whatever the flush does.
      try {
        FStorage->Flush();
      } catch (...) {
        // Without this the first page would keep the lower count after a failed flush, and the
        // appended records would vanish for everyone who shares the page.
        FCountPage->WriteInt32(offset, count);
        throw;
      }
      // The page is changed again by this, so the flush that follows has the grown count to write.
      FCountPage->WriteInt32(offset, count);
    }
    FStorage->Flush();
    // Set only after the last flush succeeded, because StoredRecordCount falls back on this value
    // as the file's content.
    FStoredCount = count;
  } catch (const EQvlPageManager&) {
    return SetError(kMsgFileWriteError, {FileName()});
  } catch (const std::exception&) {
    return SetError(kMsgFileWriteError, {FileName()});
  }
  return 0;
}

// Lowers the count to the records that really fit into the file's length, for example after an
// append that was cut short; it is never raised. When the file may not be written, only the count
// in memory is corrected.
void TQvlHeapDataFile::RepairRecordCount(bool ReadOnly) {
  if (FRecordSize == 0) return;
  // Only complete records count: with a 1000-byte header, 100-byte records and a file of 1550
  // bytes, 5 are present, so a stored count of 8 becomes 5. A file shorter than its header gives
  // 0.
  const int64_t present = std::max<int64_t>(0, (FStorage->GetSize() - FFileOffset) / FRecordSize);
  if (present >= FFileSize) return;
  FFileSize = static_cast<int32_t>(present);
  if (!ReadOnly && StoreRecordCount() < 0) throw EQvlEngine(kMsgFileWriteError, {FileName()});
}

// ---------------------------------------------------------------- index names

int16_t TQvlHeapDataFile::ReadIndexNames() {
  // Levels 1 to 4 keep names in fixed slots of single-byte text, levels 5 and 6 in the wide form.
  return FLevel < 5 ? ReadShortIndexNames() : ReadWideIndexNames();
}

int16_t TQvlHeapDataFile::WriteIndexNames() {
  return FLevel < 5 ? WriteShortIndexNames() : WriteWideIndexNames();
}

// Index numbers start at 1, and numbers outside the list are ignored. The names behind the deleted
// one move down by one, so their numbers change too. The file keeps the old list until
// WriteIndexNames runs.
void TQvlHeapDataFile::DeleteIndexName(TQvlIndexNo IndexNo) {
  if (IndexNo >= 1 && IndexNo <= static_cast<int32_t>(FIndexNames.size()))
    FIndexNames.erase(FIndexNames.begin() + (IndexNo - 1));
}

// Reads at computed offsets and leaves FFileOffset alone, which is why OpenOldHeader has to step
// over the names' room itself.
int16_t TQvlHeapDataFile::ReadShortIndexNames() {
  FIndexNames.clear();
  const int32_t base = GetIndexNamesOffset();
  uint8_t raw[2];
  int16_t rc = ReadData(raw, 2, false, base);
  if (rc < 0) return rc;
  const int16_t count = TmkMemory::ReadInt16(raw, 0);
  // A count above the number of slots would make the loop read into the column records that
  // follow. A negative count passes and gives an empty list.
  if (count > (GetIndexNamesSize() - 2) / kQvlShortIndexNameSlot) RaiseCorruptHeader();
  for (int16_t i = 0; i < count; ++i) {
    uint8_t entry[kQvlShortIndexNameSlot];
    rc = ReadData(entry, kQvlShortIndexNameSlot, false,
                  base + 2 + int64_t{kQvlShortIndexNameSlot} * i);
    if (rc < 0) return rc;
    // The slot's first byte is the text length. Limiting it keeps a damaged length from reading
    // past the local entry buffer.
    const size_t len = std::min<size_t>(entry[0], kQvlShortIndexNameSlot - 1);
    FIndexNames.push_back(AnsiToString(std::string_view(reinterpret_cast<char*>(entry + 1), len)));
  }
  return rc;
}

// All names are checked before anything is written, so a list that is too long or has an overlong
// name leaves the stored one unchanged.
int16_t TQvlHeapDataFile::WriteShortIndexNames() {
  const int32_t room = (GetIndexNamesSize() - 2) / kQvlShortIndexNameSlot;
  if (static_cast<int32_t>(FIndexNames.size()) > room)
    return SetError(kMsgTooManyIndexes, platform::rtl::FormatArgs{});
  for (const String& name : FIndexNames)
    if (StringToAnsi(name).size() > static_cast<size_t>(kQvlShortIndexNameSlot - 1))
      return SetError(kMsgInvalidTableName, {name});
  TQvlHeaderWriter w;
  w.Int16(static_cast<int16_t>(FIndexNames.size()));
  for (const String& name : FIndexNames) w.ShortStr(StringToAnsi(name), kQvlShortIndexNameSlot - 1);
  // Only the count and the used slots are written. Slots behind them keep their earlier bytes,
  // which the reader ignores because it goes by the count.
  return WriteData(w.Data().data(), static_cast<int32_t>(w.Size()), false, GetIndexNamesOffset());
}

// ---------------------------------------------------------------- open

int16_t TQvlHeapDataFile::Open(bool ReadOnly, bool Exclusive, TmkCryptor* Cryptor,
                               int32_t& Capacity, String& CollationName, TQvlNamedDefs* Types,
                               TQvlColumnDefs* ColumnDefs, TQvlNamedDefs* CheckDefs,
                               TQvlNamedDefs* KeyDefs, TQvlNamedDefs* ForeignKeyDefs) {
  // Returns 0 or throws; there is no error code for a bad header. Everything read from the file is
  // held in fields that are reset below, so the same object can be opened again.
  try {
    if (!FStorage->IsOpen()) {
      // A page size set earlier is respected, and the default applies only if none is known. It
      // has to be settled before the storage opens.
      if (FStorage->GetPageSize() == 0) FStorage->SetPageSize(kQvlDataFilePageSize);
      FStorage->Open(ReadOnly, Exclusive);
    }
    const bool readOnly = ReadOnly || StorageReadOnly();
    FPage = FStorage->CreatePageSite();
    // During opening this field is the read cursor that ReadHeader moves forward. When the header
    // is done, it stays as the position of the first record.
    FFileOffset = 0;
    FFileSize = 0;
    FRecordSize = 0;
    FRecordIdPosition = 0;
    FNextRecordId = 0;
    FBerList.clear();
    FHasRecordIdColumn = false;
    if (static_cast<uint32_t>(ReadHeaderInt32()) != kQvlHeapMagic)
      throw EQvlEngine(kMsgOldTableVersion, platform::rtl::FormatArgs{});
    const int16_t level = ReadHeaderInt16();
    if (level < 1 || level > 6) RaiseCorruptHeader();
    FLevel = level;
    // The definitions are needed even if the caller wants none, because checking and interpreting
    // the rest of an old header depends on them. They then live only until the end of this call.
    TQvlColumnDefs ownColumns;
    TQvlColumnDefs& columns = ColumnDefs ? *ColumnDefs : ownColumns;
    if (level >= 5)
      OpenNewHeader(Cryptor, Capacity, CollationName, Types, columns, CheckDefs, KeyDefs,
                    ForeignKeyDefs);
    else
      OpenOldHeader(Cryptor, Capacity, CollationName, columns, CheckDefs, KeyDefs,
                    ForeignKeyDefs);
    // Taken before the repair, since it stands for the count the file holds and not the corrected
    // one.
    FStoredCount = FFileSize;
    RepairRecordCount(readOnly);
  } catch (...) {
    // Leaves no half-opened object behind. Level -1 also keeps Flush from using header offsets,
    // and the original exception goes on to the caller.
    Close();
    FLevel = -1;
    throw;
  }
  return 0;
}

// The cursor moves only after a successful read, so the position always matches what has been
// consumed.
void TQvlHeapDataFile::ReadHeader(void* Dest, int32_t Len) {
  if (ReadData(Dest, Len, false, FFileOffset) < 0) throw EQvlEngine(kMsgFileReadError, {FileName()});
  FFileOffset += Len;
}

int16_t TQvlHeapDataFile::ReadHeaderInt16() {
  uint8_t raw[2];
  ReadHeader(raw, 2);
  return TmkMemory::ReadInt16(raw, 0);
}

int32_t TQvlHeapDataFile::ReadHeaderInt32() {
  uint8_t raw[4];
  ReadHeader(raw, 4);
  return TmkMemory::ReadInt32(raw, 0);
}

// The field takes MaxLen + 1 bytes whatever the text's length. With MaxLen 3, four bytes are
// consumed even for an empty string, which keeps the following fields in place. A larger length
// byte is cut to MaxLen.
AnsiString TQvlHeapDataFile::ReadHeaderShortStr(int32_t MaxLen) {
  std::vector<uint8_t> raw(static_cast<size_t>(MaxLen) + 1);
  ReadHeader(raw.data(), MaxLen + 1);
  const size_t len = std::min<size_t>(raw[0], static_cast<size_t>(MaxLen));
  return AnsiString(reinterpret_cast<const char*>(raw.data() + 1), len);
}

// Only as many bytes as the length says are stored, without padding. The length is signed, so a
// negative one has to be refused before it becomes a huge size.
AnsiString TQvlHeapDataFile::ReadHeaderAnsiStr16() {
  const int16_t len = ReadHeaderInt16();
  if (len < 0) RaiseCorruptHeader();
  AnsiString s(static_cast<size_t>(len), '\0');
  if (len > 0) ReadHeader(s.data(), len);
  return s;
}

// The length counts characters, so twice as many bytes follow: length 5 consumes 2 + 10 bytes.
String TQvlHeapDataFile::ReadHeaderWideStr16() {
  const int16_t len = ReadHeaderInt16();
  if (len < 0) RaiseCorruptHeader();
  std::vector<uint8_t> raw(static_cast<size_t>(len) * 2);
  if (len > 0) ReadHeader(raw.data(), len * 2);
  String s(static_cast<size_t>(len), u'\0');
  for (int16_t i = 0; i < len; ++i)
    s[i] = static_cast<char16_t>(static_cast<uint16_t>(TmkMemory::ReadInt16(raw.data(), i * 2)));
  return s;
}

// Reads the fixed front part in order, then jumps to the schema block. The cryptor is set up from
// the method byte at offset 6, so that byte must be readable before any key exists.
void TQvlHeapDataFile::OpenNewHeader(TmkCryptor* Cryptor, int32_t& Capacity,
                                     String& CollationName, TQvlNamedDefs* Types,
                                     TQvlColumnDefs& ColumnDefs, TQvlNamedDefs* CheckDefs,
                                     TQvlNamedDefs* KeyDefs, TQvlNamedDefs* ForeignKeyDefs) {
  uint8_t method = 0;
  ReadHeader(&method, 1);
  // Checked before the cast, so no value outside the enumeration reaches the conversion.
  if (method > static_cast<uint8_t>(TQvlEncryptionMethod::temRijndael)) RaiseCorruptHeader();
  if (!Cryptor) throw EQvlEngine(kMsgInvalidCredentials, {FileName()});
  // The file decides on the method and replaces whatever the caller's cryptor was set to. The
  // password remains the caller's.
  Cryptor->SetEncryptionMethod(ToMkEncryptionMethod(static_cast<TQvlEncryptionMethod>(method)));
  if (!Cryptor->Initialize()) throw EQvlEngine(kMsgInvalidCredentials, {FileName()});
  FCryptor = Cryptor;
  FFileSize = ReadHeaderInt32();
  if (FFileSize < 0) RaiseCorruptHeader();
  // Skips the word at offset 11, so that the counter is read from 15, where GetNextRecordIdOffset
  // places it.
  FFileOffset += 4;
  FNextRecordId = ReadHeaderInt32();
  const int16_t rc = ReadIndexNames();
  // The readers return negative codes while the exception takes the positive message number, hence
  // the sign change.
  if (rc < 0) throw EQvlEngine(static_cast<int16_t>(-rc), {FileName()});
  // The schema block starts at a fixed place behind the reserved names, independent of how many
  // names are in use.
  FFileOffset = kQvlNewHeaderSize;
  ReadSchemaBlock(FFileOffset, Capacity, Types, &ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs,
                  CollationName);
}

// An old header is a plain sequence without a directory, so each part has to be read to find the
// next one, even if the caller passed no list for it. The credentials are tested last, because the
// key check needs values from earlier parts.
void TQvlHeapDataFile::OpenOldHeader(TmkCryptor* Cryptor, int32_t& Capacity,
                                     String& CollationName, TQvlColumnDefs& ColumnDefs,
                                     TQvlNamedDefs* CheckDefs, TQvlNamedDefs* KeyDefs,
                                     TQvlNamedDefs* ForeignKeyDefs) {
  // 1, 2: table values.
  CollationName = FLevel >= 3 ? AnsiToString(ReadHeaderShortStr(3)) : String();
  FFileSize = ReadHeaderInt32();
  const int16_t recordSize = ReadHeaderInt16();
  // The top bit is not part of the count and is masked off. The masked value is also what the
  // verification string is compared with at the end.
  const int16_t storedColumnCount = static_cast<int16_t>(ReadHeaderInt16() & 0x7FFF);
  Capacity = FLevel == 4 ? ReadHeaderInt32() : kQvlOldDefaultCapacity;
  if (storedColumnCount == 0 || storedColumnCount > kQvlMaxColumns || recordSize <= 0 ||
      Capacity <= 0 || FFileSize < 0)
    RaiseCorruptHeader();
  FRecordSize = static_cast<uint16_t>(recordSize);

  // 3: index names.
  const int16_t rc = ReadIndexNames();
  if (rc < 0) throw EQvlEngine(static_cast<int16_t>(-rc), {FileName()});
  // Steps over the whole reserved room, used or not, to the first column record.
  FFileOffset += GetIndexNamesSize();

  // 4: column records.
  int32_t expected = storedColumnCount;
  // Item names are stored after all columns, so position and item count are remembered until step
  // 7.
  std::vector<std::pair<int32_t, int32_t>> enums;  // column index, item count
  for (int32_t i = 0; i < storedColumnCount; ++i) {
    TOldColumn c;
    if (FLevel <= 2) {
      uint8_t raw[kOldRecordSize12];
      ReadHeader(raw, kOldRecordSize12);
      // The length byte is limited to the name field, so a damaged one cannot take in the size and
      // type bytes or run past the buffer.
      c.Text.assign(reinterpret_cast<const char*>(raw + 3), std::min<size_t>(raw[2], kQvlOldNameChars));
      c.StoredSize = raw[43];
      c.Extra = raw[44];
      // Type and option code share one byte: 0x35 means type 5 with option code 3.
      c.Type = raw[45] & 15;
      c.Options = DecodeOptionCode(raw[45] >> 4, c.Type, FLevel);
    } else if (FLevel == 3) {
      uint8_t raw[kOldRecordSize3];
      ReadHeader(raw, kOldRecordSize3);
      c.Text.assign(reinterpret_cast<const char*>(raw + 3), std::min<size_t>(raw[2], kQvlOldNameChars));
      c.StoredSize = TmkMemory::ReadInt16(raw, 43);
      c.Extra = TmkMemory::ReadInt16(raw, 45);
      c.Type = raw[47];
      c.Options = DecodeOptionCode(raw[48], c.Type, FLevel);
    } else {
      c.Text = ReadHeaderAnsiStr16();
      c.StoredSize = ReadHeaderInt16();
      uint8_t type = 0;
      ReadHeader(&type, 1);
      c.Type = type;
      const auto options = static_cast<uint32_t>(ReadHeaderInt32()) & 0xFFFF;
      // The flag marks a complete option word, which WriteOldHeader always stores. Without it the
      // value is read as the four-bit code of the earlier levels.
      c.Options = (options & kQvlColHeaderFlag) ? options : DecodeOptionCode(options, c.Type, FLevel);
      if (IsLinkType(c.Type))
        c.LinkedTable = ReadHeaderAnsiStr16();
      else if (c.Type == kQvlTypeFloat || c.Type == kQvlTypeTime || c.Type == kQvlTypeEnum)
        c.Extra = ReadHeaderInt16();
    }
    // Columns of these two types are read but not taken over. The expected count drops with them,
    // so the comparison after the loop still works.
    if (c.Type == 14 || c.Type == 15) {
      --expected;
      continue;
    }
    if (FLevel <= 3 && IsLinkType(c.Type)) c.LinkedTable = LinkedTableOf(c.Text);
    int16_t scaleOrPrecision = 0;
    // The older forms store the scale with extra high bits: 0xF2 stands for scale 2. The mask
    // works for level 4 as well, where the plain number is stored.
    if (c.Type == kQvlTypeFloat) scaleOrPrecision = static_cast<int16_t>(c.Extra & 15);
    if (c.Type == kQvlTypeTime)
      scaleOrPrecision =
          FLevel == 4 ? static_cast<int16_t>(c.Extra & 15) : (c.StoredSize < 3 ? 2 : 3);
    // Sizes are stored less one, which lets a single byte express 256.
    int32_t size = c.StoredSize + 1;
    if (c.Type == kQvlTypeRelation && FLevel != 3) size = 0;
    if (c.Type == kQvlTypeMemo && size != 4) throw EQvlEngine(kMsgOldTableVersion, platform::rtl::FormatArgs{});
    if (size < 0 || size > INT16_MAX) RaiseCorruptHeader();
    String extra = AnsiToString(c.LinkedTable);
    if (c.Type == kQvlTypeEnum) {
      // Placeholder names until the names that follow the columns are read.
      const int32_t items = c.Extra & 15;
      // For three items this gives "Item1", "Item2" and "Item3" separated by line feeds. The
      // column can be built with the right number of values, so the record size check after the
      // loop is meaningful.
      for (int32_t k = 1; k <= items; ++k)
        extra += (k > 1 ? u"\n" : u"") + Format(u"Item%d", {k});
      // Count() before the column is added is the index it will get. Skipped columns do not
      // disturb it, because they are never added.
      enums.emplace_back(ColumnDefs.Count(), items);
    }
    String name = AnsiToString(TrimOldName(c.Text));
    if (name.empty()) name = Format(u"Column%d", {ColumnDefs.Count() + 2});
    AddColumnDef(ColumnDefs, MakeColumnDef(name, c.Type, CollationName, FLevel, extra, c.Options,
                                           scaleOrPrecision, static_cast<int16_t>(size)));
  }

  // 5: the columns must describe the stored record.
  if (ColumnDefs.Count() == 0 || ColumnDefs.Count() != expected ||
      ColumnDefs.RecordSize() != FRecordSize)
    RaiseCorruptHeader();

  // 6: password tag and verification string.
  const String tag = AnsiToString(ScrambleStoredPassword(ReadHeaderShortStr(kOldPasswordTagChars)));
  std::vector<uint8_t> verification;
  // Only collected here. Decrypting has to wait until AcceptOldPassword has initialised the
  // cryptor.
  if (FLevel == 4) {
    if (ReadHeaderInt16() != kVerificationChars) throw EQvlEngine(kMsgInvalidCredentials, platform::rtl::FormatArgs{});
    verification.resize(2 * kVerificationChars);
    ReadHeader(verification.data(), 2 * kVerificationChars);
  }

  // 7: enumeration names.
  for (const auto& [index, items] : enums) {
    String names;
    for (int32_t k = 0; k < items; ++k) {
      if (k > 0) names += u',';
      names += AnsiToString(ReadHeaderShortStr(kQvlOldEnumItemChars));
    }
    const TQvlColumnDef* old = ColumnDefs.GetColumnDef(index);
    // The replacement is built completely before Replace runs, so reading through old is still
    // valid. It must not be used after this call.
    ColumnDefs.Replace(index, std::make_unique<TQvlEnumColumnDef>(old->Name, names, old->Options,
                                                                  FLevel));
  }

  // 8: calculations.
  if (FLevel <= 3) {
    for (int32_t i = 0; i < ColumnDefs.Count(); ++i) {
      TQvlColumnDef* col = ColumnDefs.GetColumnDef(i);
      if (!(col->Options & kQvlColComputed)) continue;
      const String source = AnsiToString(ReadHeaderShortStr(kOldCalculationChars));
      if (!source.empty()) col->SetCalculation(FServices->CreateCalculation(source, FLevel));
    }
  } else {
    const int16_t count = ReadHeaderInt16();
    if (count < 0 || count > ColumnDefs.Count()) RaiseCorruptHeader();
    for (int16_t i = 0; i < count; ++i) {
      const int16_t columnNo = ReadHeaderInt16();
      const String source = ReadHeaderWideStr16();
      if (columnNo < 1 || columnNo > ColumnDefs.Count()) RaiseCorruptHeader();
      ColumnDefs.GetColumnDef(columnNo - 1)
          ->SetCalculation(FServices->CreateCalculation(source, FLevel));
    }
  }

  // 9: range bounds.
  for (int32_t i = 0; i < ColumnDefs.Count(); ++i) {
    if (!(ColumnDefs.GetColumnDef(i)->Options & kQvlColRangeConstraint)) continue;
    uint8_t raw[16];
    ReadHeader(raw, 16);
    // The file holds only the two bounds. The column follows from the order, so its number,
    // counted from 1, is added here for WriteOldHeader to find the entry again.
    FBerList.push_back({static_cast<int16_t>(i + 1), TmkMemory::ReadDouble(raw, 0),
                        TmkMemory::ReadDouble(raw, 8)});
  }

  // 10: keys, checks and foreign keys.
  if (FLevel == 4) {
    if (KeyDefs) KeyDefs->Clear();
    const int16_t keys = ReadHeaderInt16();
    if (keys < 0) RaiseCorruptHeader();
    for (int16_t i = 0; i < keys; ++i) {
      uint8_t primary = 0;
      ReadHeader(&primary, 1);
      const String name = AnsiToString(ReadHeaderAnsiStr16());
      const String columnNames = AnsiToString(ReadHeaderAnsiStr16());
      // The entry has been read already. Without a list it is dropped, and the cursor is still
      // right for the next one.
      if (KeyDefs)
        KeyDefs->Add(std::make_unique<TQvlCandidateKeyDef>(name, columnNames, primary != 0));
    }
    const int16_t checks = ReadHeaderInt16();
    if (checks < 0) RaiseCorruptHeader();
    for (int16_t i = 0; i < checks; ++i) {
      const String name = AnsiToString(ReadHeaderAnsiStr16());
      const String source = ReadHeaderWideStr16();
      if (CheckDefs)
        CheckDefs->Add(
            std::make_unique<TQvlCheckDef>(name, FServices->CreateCondition(source, FLevel)));
    }
    const int16_t foreignKeys = ReadHeaderInt16();
    if (foreignKeys < 0) RaiseCorruptHeader();
    for (int16_t i = 0; i < foreignKeys; ++i) {
      const String name = AnsiToString(ReadHeaderAnsiStr16());
      const String parentTable = AnsiToString(ReadHeaderAnsiStr16());
      const String parentColumns = ReadHeaderWideStr16();
      const String columnNames = ReadHeaderWideStr16();
      uint8_t actions[3];
      ReadHeader(actions, 3);
      // Both values are checked before they are cast to the action type. The second byte is the
      // update action and the third the delete action.
      if (actions[1] > 3 || actions[2] > 3) RaiseCorruptHeader();
      if (ForeignKeyDefs)
        ForeignKeyDefs->Add(std::make_unique<TQvlForeignKeyDef>(
            name, columnNames, parentTable, parentColumns,
            static_cast<TQvlReferentialAction>(actions[1]),
            static_cast<TQvlReferentialAction>(actions[2])));
    }
  }

  // 11: record-id sort vector and counter.
  if (auto* recordId =
          dynamic_cast<TQvlRecordIdColumnDef*>(ColumnDefs.FindFirst(kQvlTypeRecordId))) {
    uint8_t vector[kQvlSortDefVectorSize];
    ReadHeader(vector, kQvlSortDefVectorSize);
    TQvlSortDef sortDef{String()};
    // The stored vector is binary. It is loaded into a sort definition, which then provides the
    // text form kept in IndexSpec; the callback compiles calculations found in the vector.
    sortDef.SetVectorData(
        vector,
        [this](const String& source, int16_t level) {
          return FServices->CreateCalculation(source, level);
        },
        FLevel);
    recordId->SetIndexSpec(sortDef.CalcSpecification(ColumnDefs, false, false, 0, false));
    // These are the last four bytes of the header. FFileOffset now points behind them, and
    // GetNextRecordIdOffset relies on that when it subtracts 4.
    FNextRecordId = ReadHeaderInt32();
    FHasRecordIdColumn = true;
  } else {
    FNextRecordId = 0;
  }

  // 13: column names (the record count is repaired by Open).
  MakeColumnNamesUnique(ColumnDefs);

  // 14, 15: credentials.
  AcceptOldPassword(Cryptor, tag);
  if (FLevel == 4) {
    // The bytes were encrypted as one block by WriteOldHeader and are decrypted the same way.
    // Without an encryption object they are compared as they stand.
    if (TQvlEncryption* encryption = FCryptor->Encryption())
      encryption->DecryptBlock(verification.data(), 2 * kVerificationChars);
    // With a wrong key these two positions hardly hold the record size and column count from the
    // plain header, so a mismatch is reported as bad credentials.
    if (TmkMemory::ReadInt16(verification.data(), 2 * kVerificationRecordSizeAt) != recordSize ||
        TmkMemory::ReadInt16(verification.data(), 2 * kVerificationColumnCountAt) !=
            storedColumnCount)
      throw EQvlEngine(kMsgInvalidCredentials, platform::rtl::FormatArgs{});
  }
}

// Chooses the encryption method from the stored tag, then checks the password where the tag
// contains one. For the three method tags nothing is compared here; at level 4 the verification
// string tests the key afterwards.
void TQvlHeapDataFile::AcceptOldPassword(TmkCryptor* Cryptor, const String& Tag) {
  if (!Cryptor) throw EQvlEngine(kMsgInvalidCredentials, platform::rtl::FormatArgs{});
  const AnsiString tag = StringToAnsi(Tag);
  bool accepted = true;
  if (tag.empty()) {
    Cryptor->SetEncryptionMethod(TmkEncryptionMethod::emNone);
  } else if (tag == kTagFast) {
    Cryptor->SetEncryptionMethod(TmkEncryptionMethod::emFast);
  } else if (tag == kTagBlowfish) {
    Cryptor->SetEncryptionMethod(TmkEncryptionMethod::emBlowfish);
  } else if (tag == kTagRijndael) {
    Cryptor->SetEncryptionMethod(TmkEncryptionMethod::emRijndael);
  } else if (FLevel == 4) {
    Cryptor->SetEncryptionMethod(TmkEncryptionMethod::emProtection);
    accepted = Tag == Cryptor->GetPassword();
  } else if (Cryptor->CanBeClassic()) {
    Cryptor->SetEncryptionMethod(TmkEncryptionMethod::emClassic1);
    accepted = Tag == Cryptor->GetPassword();
  } else {
    Cryptor->SetEncryptionMethod(TmkEncryptionMethod::emProtection);
    // OldPasswordTag stores tags below level 4 in capitals, so the given password is raised to
    // capitals before comparing.
    accepted = Tag == UpperCase(Cryptor->GetPassword());
  }
  // A refused password does not reach Initialize. FCryptor is set only after both tests succeed.
  if (!accepted || !Cryptor->Initialize()) throw EQvlEngine(kMsgInvalidCredentials, platform::rtl::FormatArgs{});
  FCryptor = Cryptor;
}

// The first bearer of a name keeps it, and later ones get a number: three columns "Name" become
// "Name", "Name_2" and "Name_3". Empty names are left alone.
void MakeColumnNamesUnique(TQvlColumnDefs& ColumnDefs) {
  const int32_t count = ColumnDefs.Count();
  // Looks at all other columns, including later ones. With "A", "A", "A_2" the second column
  // becomes "A_3", because "A_2" is in use further on.
  auto taken = [&](const String& name, int32_t except) {
    for (int32_t j = 0; j < count; ++j)
      if (j != except && CompareTextBuiltIn(ColumnDefs.GetColumnDef(j)->Name, name) == 0)
        return true;
    return false;
  };
  for (int32_t i = 1; i < count; ++i) {
    TQvlColumnDef* col = ColumnDefs.GetColumnDef(i);
    if (col->Name.empty()) continue;
    bool repeated = false;
    for (int32_t j = 0; j < i && !repeated; ++j)
      repeated = CompareTextBuiltIn(ColumnDefs.GetColumnDef(j)->Name, col->Name) == 0;
    if (!repeated) continue;
    const String base = col->Name;
    for (int32_t k = 2;; ++k) {
      const String suffix = Format(u"_%d", {k});
      String candidate = base + suffix;
      // The base is shortened just enough for the suffix to fit, so a name of full length loses
      // two characters for "_2" and three for "_10".
      if (candidate.size() > static_cast<size_t>(kQvlOldNameChars))
        candidate = base.substr(0, kQvlOldNameChars - suffix.size()) + suffix;
      if (!taken(candidate, i)) {
        col->Name = candidate;
        break;
      }
    }
  }
}

// ---------------------------------------------------------------- create

int16_t TQvlHeapDataFile::NewFile(int16_t Level, TmkCryptor* Cryptor, int32_t Capacity,
                                  const String& CollationName, const TQvlNamedDefs* /*Types*/,
                                  const TQvlColumnDefs* ColumnDefs,
                                  const TQvlNamedDefs* CheckDefs, const TQvlNamedDefs* KeyDefs,
                                  const TQvlNamedDefs* ForeignKeyDefs) {
  // The level and encryption checks come before the storage is created, so a refused combination
  // leaves no file on disk.
  if (Level < 1 || Level > 6) return SetError(kMsgUnknownTableVersion, platform::rtl::FormatArgs{});
  FLevel = Level;
  const TmkEncryptionMethod method =
      Cryptor ? Cryptor->EncryptionMethod() : TmkEncryptionMethod::emNone;
  if (Level <= 3 && method != TmkEncryptionMethod::emNone &&
      method != TmkEncryptionMethod::emProtection && method != TmkEncryptionMethod::emClassic1)
    return SetError(kMsgNotAtTableLevel, {FileName(), u"Strong encryption"});
  if (Level >= 4 &&
      (method == TmkEncryptionMethod::emClassic1 || method == TmkEncryptionMethod::emClassic5))
    return SetError(kMsgNotAtTableLevel, {FileName(), u"Classic encryption"});
  if (Cryptor && !Cryptor->Initialize()) return SetError(kMsgInvalidPassword, platform::rtl::FormatArgs{});
  FCryptor = Cryptor;
  const int16_t rc = CreateNewStorage();
  if (rc < 0) return rc;
  try {
    const int32_t recordSize = ColumnDefs ? ColumnDefs->RecordSize() : 0;
    // The record size goes into a signed 16-bit field in old headers and is read back as one, so
    // larger records are refused.
    if (recordSize > INT16_MAX) RaiseCorruptHeader();
    FRecordSize = static_cast<uint16_t>(recordSize);
    FFileSize = 0;
    FFileOffset = 0;
    FNextRecordId = 0;
    FRecordIdPosition = 0;
    FHasRecordIdColumn = false;
    if (const auto* recordId = ColumnDefs ? dynamic_cast<const TQvlRecordIdColumnDef*>(
                                                ColumnDefs->FindFirst(kQvlTypeRecordId))
                                          : nullptr) {
      // A new table starts counting at the column's start value. The header writers take it from
      // this field, so it has to be set before them.
      FNextRecordId = recordId->StartValue;
      FRecordIdPosition = recordId->Position;
      FHasRecordIdColumn = true;
    }
    if (Level >= 5) {
      WriteNewHeader(Capacity, CollationName, ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs);
    } else {
      if (!ColumnDefs) RaiseCorruptHeader();
      WriteOldHeader(Capacity, CollationName, *ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs);
    }
    // The header was written with a count of 0. This call also gives the storage the number of
    // pages the header needs.
    if (StoreRecordCount() < 0) RaiseCreationError();
  } catch (const EQvlEngine& e) {
    AbandonNewFile();
    // Engine errors become a return code like the checks above, while other exceptions go on to
    // the caller. The unfinished file is removed in both cases.
    return FServices->SetLastError(e);
  } catch (...) {
    AbandonNewFile();
    throw;
  }
  return 0;
}

// Takes back a creation that failed midway. The page sites belong to the storage, so they are
// released before it is closed, and the file is deleted only after closing.
void TQvlHeapDataFile::AbandonNewFile() noexcept {
  FCountPage.reset();
  FreeReadSites();
  FPage.reset();
  try {
    FStorage->Undo();
    FStorage->Close();
  } catch (...) {
    // The file is deleted below whatever the storage reports.
  }
  if (TmkFileSystem* fs = FileSystem()) fs->DeleteFile(FileName());
  FLevel = -1;
  FFileSize = 0;
  FFileOffset = 0;
}

// Fills the front part with zeroed names first, then writes the names over them, then the schema
// block. The bytes up to the names add up to 4 + 2 + 1 + 4 * 4 = 23, the offset
// GetIndexNamesOffset returns.
void TQvlHeapDataFile::WriteNewHeader(int32_t Capacity, const String& CollationName,
                                      const TQvlColumnDefs* ColumnDefs,
                                      const TQvlNamedDefs* CheckDefs, const TQvlNamedDefs* KeyDefs,
                                      const TQvlNamedDefs* ForeignKeyDefs) {
  TQvlHeaderWriter w;
  w.UInt32(kQvlHeapMagic);
  w.Int16(FLevel);
  w.Int8(static_cast<uint8_t>(ToQvlEncryptionMethod(
      FCryptor ? FCryptor->EncryptionMethod() : TmkEncryptionMethod::emNone)));
  w.Int32(0);  // record count, stored last
  w.Int32(0);
  w.Int32(FNextRecordId);
  w.Int32(0);
  w.Zeros(kQvlWideIndexNamesSize);
  if (WriteData(w.Data().data(), static_cast<int32_t>(w.Size()), false, 0) < 0)
    RaiseCreationError();
  // WriteIndexNames reports by code and last message. Both are carried into the exception, so
  // NewFile reports the actual cause.
  if (const int16_t rc = WriteIndexNames(); rc < 0)
    throw EQvlEngine::WithMessage(static_cast<int16_t>(-rc), FServices->LastErrorMsg());
  FFileOffset = kQvlNewHeaderSize;
  // Heap files keep no user types.
  WriteSchemaBlock(FFileOffset, Capacity, nullptr, ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs,
                   CollationName);
}

// Gives the plain content of the password slot, which the caller scrambles. An empty tag means no
// encryption.
AnsiString TQvlHeapDataFile::OldPasswordTag() const {
  String tag;
  switch (FCryptor ? FCryptor->EncryptionMethod() : TmkEncryptionMethod::emNone) {
    case TmkEncryptionMethod::emProtection:
      tag = FCryptor->Key();
      break;
    case TmkEncryptionMethod::emClassic1:
      tag = FCryptor->GetPassword();
      // An empty tag would be read back as a file without encryption, so an empty classic password
      // cannot be stored.
      if (tag.empty()) throw EQvlEngine(kMsgInvalidPassword, platform::rtl::FormatArgs{});
      break;
    case TmkEncryptionMethod::emFast:
      return kTagFast;
    case TmkEncryptionMethod::emBlowfish:
      return kTagBlowfish;
    case TmkEncryptionMethod::emRijndael:
      return kTagRijndael;
    default:
      return AnsiString();
  }
  if (FLevel < 4) tag = UpperCase(tag);
  AnsiString ansi = StringToAnsi(tag);
  ansi.resize(std::min<size_t>(ansi.size(), kOldPasswordTagChars));
  return ansi;
}

// Collects the whole header in memory and writes it at once at the end, so a value that does not
// fit the level is found before header bytes reach the file. The order of the parts has to match
// OpenOldHeader step by step.
void TQvlHeapDataFile::WriteOldHeader(int32_t Capacity, const String& CollationName,
                                      const TQvlColumnDefs& ColumnDefs,
                                      const TQvlNamedDefs* CheckDefs, const TQvlNamedDefs* KeyDefs,
                                      const TQvlNamedDefs* ForeignKeyDefs) {
  const int32_t columnCount = ColumnDefs.Count();
  if (columnCount == 0 || columnCount > kQvlMaxColumns) RaiseCorruptHeader();
  TQvlHeaderWriter w;
  w.UInt32(kQvlHeapMagic);
  w.Int16(FLevel);
  if (FLevel >= 3) w.ShortStr(StringToAnsi(CollationName), 3);
  w.Int32(0);  // record count, stored last
  w.Int16(static_cast<int16_t>(FRecordSize));
  w.Int16(static_cast<int16_t>(columnCount));
  if (FLevel == 4) w.Int32(Capacity);

  // Index names in their reserved room.
  const int32_t room = (GetIndexNamesSize() - 2) / kQvlShortIndexNameSlot;
  if (static_cast<int32_t>(FIndexNames.size()) > room) throw EQvlEngine(kMsgTooManyIndexes, platform::rtl::FormatArgs{});
  const size_t namesStart = w.Size();
  w.Int16(static_cast<int16_t>(FIndexNames.size()));
  for (const String& name : FIndexNames) {
    const AnsiString ansi = StringToAnsi(name);
    if (ansi.size() > static_cast<size_t>(kQvlShortIndexNameSlot - 1)) throw EQvlEngine(kMsgInvalidTableName, {name});
    w.ShortStr(ansi, kQvlShortIndexNameSlot - 1);
  }
  // Fills the rest of the reserved room with zeros, so the column records start at the same offset
  // whatever the number of names. The room check above keeps this difference from going negative.
  w.Zeros(namesStart + GetIndexNamesSize() - w.Size());

  // Column records.
  std::vector<const TQvlColumnDef*> enumColumns;
  for (int32_t i = 0; i < columnCount; ++i) {
    const TQvlColumnDef* col = ColumnDefs.GetColumnDef(i);
    const int16_t type = col->ColumnType();
    const AnsiString name = StringToAnsi(col->Name);
    AnsiString linked;
    if (const auto* adl = dynamic_cast<const TQvlAdlColumnDef*>(col)) linked = StringToAnsi(adl->LinkedTable);
    int32_t extra = 0;  // scale, item count or precision
    // The cast to a reference throws if the class does not match the type number, so a wrong
    // definition ends the creation instead of writing a false value.
    if (type == kQvlTypeFloat) extra = dynamic_cast<const TQvlNumberColumnDef&>(*col).Scale();
    if (type == kQvlTypeTime) extra = dynamic_cast<const TQvlTimeColumnDef&>(*col).Precision();
    if (type == kQvlTypeEnum) {
      extra = static_cast<int32_t>(
          SplitLines(dynamic_cast<const TQvlEnumColumnDef&>(*col).CalcEnumValueList(u'\n')).size());
      if (extra > kQvlOldMaxEnumItems) throw EQvlEngine(kMsgNotAtTableLevel, {FileName(), col->Name});
      // Remembered in column order, the order in which the reader expects the item names later.
      enumColumns.push_back(col);
    }
    const int32_t storedSize = type == kQvlTypeRelation && FLevel != 4 ? 0 : col->Size - 1;
    const uint8_t optionCode = EncodeOptionCode(col->Options);
    if (FLevel <= 3) {
      // Fixed records: the size must fit its field and the type its nibble.
      if ((FLevel <= 2 && (storedSize > 255 || type > 15)) || storedSize > INT16_MAX || type < 0)
        throw EQvlEngine(kMsgNotAtTableLevel, {FileName(), col->Name});
      int32_t oldExtra = 0;
      if (type == kQvlTypeTime) oldExtra = 5;
      // The scale goes into the low four bits, so scale 2 is stored as 0xF2; OpenOldHeader masks
      // with 15.
      if (type == kQvlTypeFloat) oldExtra = 0xF0 | (extra & 15);
      if (type == kQvlTypeEnum) oldExtra = extra;
      w.Zeros(2);
      if (IsLinkType(type)) {
        const AnsiString text = name + "(" + linked + ")";
        if (FLevel <= 2) {
          // A text of 35 characters plus five zero bytes takes the same 41 bytes as an ordinary
          // name field, so the size byte stays at offset 43.
          w.ShortStr(text, 35);
          w.Zeros(5);
        } else {
          w.ShortStr(text, kQvlOldNameChars);
        }
      } else {
        w.ShortStr(name, kQvlOldNameChars);
      }
      if (FLevel <= 2) {
        w.Int8(static_cast<uint8_t>(storedSize));
        w.Int8(static_cast<uint8_t>(oldExtra));
        w.Int8(static_cast<uint8_t>((optionCode << 4) | (type & 15)));
      } else {
        w.Int16(static_cast<int16_t>(storedSize));
        w.Int16(static_cast<int16_t>(oldExtra));
        w.Int8(static_cast<uint8_t>(type));
        w.Int8(optionCode);
        w.Zeros(5);
      }
    } else {
      w.AnsiStr16(name);
      w.Int16(static_cast<int16_t>(storedSize));
      w.Int8(static_cast<uint8_t>(type));
      // The flag tells the reader that this is the full option word and not the four-bit code.
      w.Int32(static_cast<int32_t>(col->Options | kQvlColHeaderFlag));
      if (IsLinkType(type))
        w.AnsiStr16(linked);
      else if (type == kQvlTypeFloat || type == kQvlTypeTime || type == kQvlTypeEnum)
        w.Int16(static_cast<int16_t>(extra));
    }
  }

  // Password tag and verification string.
  AnsiString tag = OldPasswordTag();
  w.ShortStr(ScrambleStoredPassword(tag), kOldPasswordTagChars);
  // Overwrites the unscrambled tag as soon as it has been used, because it may hold the password.
  std::fill(tag.begin(), tag.end(), '\0');
  if (FLevel == 4) {
    uint8_t verification[2 * kVerificationChars];
    // Fills the string with random lower-case letters. The record size and column count then
    // replace two of them, and the string is encrypted as a whole.
    for (int i = 0; i < kVerificationChars; ++i)
      TmkMemory::WriteInt16(verification, 2 * i,
                            static_cast<int16_t>(u'a' + platform::rtl::Random(26)));
    TmkMemory::WriteInt16(verification, 2 * kVerificationRecordSizeAt,
                          static_cast<int16_t>(FRecordSize));
    TmkMemory::WriteInt16(verification, 2 * kVerificationColumnCountAt,
                          static_cast<int16_t>(columnCount));
    if (TQvlEncryption* encryption = FCryptor ? FCryptor->Encryption() : nullptr)
      encryption->EncryptBlock(verification, sizeof verification);
    w.Int16(kVerificationChars);
    w.Bytes(verification, sizeof verification);
  }

  // Enumeration names.
  for (const TQvlColumnDef* col : enumColumns)
    for (const String& item :
         SplitLines(dynamic_cast<const TQvlEnumColumnDef&>(*col).CalcEnumValueList(u'\n')))
      w.ShortStr(StringToAnsi(item), kQvlOldEnumItemChars);

  // Calculations.
  if (FLevel <= 3) {
    for (int32_t i = 0; i < columnCount; ++i) {
      const TQvlColumnDef* col = ColumnDefs.GetColumnDef(i);
      if (!(col->Options & kQvlColComputed)) continue;
      // Written for every computed column, even without a source, because the reader takes one
      // string for each column with this option.
      w.ShortStr(StringToAnsi(col->CalculationSource()), kOldCalculationChars);
    }
  } else {
    int16_t count = 0;
    // Goes by the calculation object and not by the option flag. The loop below uses the same
    // test, so the count matches the entries that follow.
    for (int32_t i = 0; i < columnCount; ++i) count += ColumnDefs.GetColumnDef(i)->Calculation() ? 1 : 0;
    w.Int16(count);
    for (int32_t i = 0; i < columnCount; ++i) {
      const TQvlColumnDef* col = ColumnDefs.GetColumnDef(i);
      if (!col->Calculation()) continue;
      w.Int16(static_cast<int16_t>(i + 1));
      w.WideStr16(TQvlServices::GetCalculationDef(*col->Calculation(), FLevel));
    }
  }

  // Range bounds of the columns that have them, from the file object's list.
  for (int32_t i = 0; i < columnCount; ++i) {
    if (!(ColumnDefs.GetColumnDef(i)->Options & kQvlColRangeConstraint)) continue;
    const auto it = std::find_if(FBerList.begin(), FBerList.end(),
                                 [i](const TRangeBounds& b) { return b.B_Nr == i + 1; });
    // A column with the option but no entry still gets two zeros. Leaving them out would shift
    // everything behind them for the reader.
    w.Double(it != FBerList.end() ? it->B_von : 0.0);
    w.Double(it != FBerList.end() ? it->B_bis : 0.0);
  }

  if (FLevel == 4) {
    // A missing list is written as a count of zero, since the reader expects the count in any
    // case.
    const int32_t keys = KeyDefs ? KeyDefs->Count() : 0;
    w.Int16(static_cast<int16_t>(keys));
    for (int32_t i = 0; i < keys; ++i) {
      const auto& key = dynamic_cast<const TQvlCandidateKeyDef&>(*KeyDefs->GetItem(i));
      w.Int8(key.IsPrimaryKey() ? 1 : 0);
      w.AnsiStr16(StringToAnsi(key.Name()));
      w.AnsiStr16(StringToAnsi(key.ColumnNamesQvl()));
    }
    const int32_t checks = CheckDefs ? CheckDefs->Count() : 0;
    w.Int16(static_cast<int16_t>(checks));
    for (int32_t i = 0; i < checks; ++i) {
      const auto& check = dynamic_cast<const TQvlCheckDef&>(*CheckDefs->GetItem(i));
      w.AnsiStr16(StringToAnsi(check.Name()));
      w.WideStr16(check.Condition() ? TQvlServices::GetConditionDef(*check.Condition(), FLevel)
                                    : String());
    }
    const int32_t foreignKeys = ForeignKeyDefs ? ForeignKeyDefs->Count() : 0;
    w.Int16(static_cast<int16_t>(foreignKeys));
    for (int32_t i = 0; i < foreignKeys; ++i) {
      const auto& fk = dynamic_cast<const TQvlForeignKeyDef&>(*ForeignKeyDefs->GetItem(i));
      w.AnsiStr16(StringToAnsi(fk.Name()));
      w.AnsiStr16(StringToAnsi(fk.ParentTableName()));
      w.WideStr16(fk.ParentColumnNamesQvl());
      w.WideStr16(fk.ColumnNamesQvl());
      w.Int8(static_cast<uint8_t>(fk.UpdateAction()));
      w.Int8(static_cast<uint8_t>(fk.UpdateAction()));
      w.Int8(static_cast<uint8_t>(fk.DeleteAction()));
    }
  }

  // Has to stay the last part of the header, with the counter at its very end, because
  // GetNextRecordIdOffset finds it by counting back from the header's length.
  if (const auto* recordId =
          dynamic_cast<const TQvlRecordIdColumnDef*>(ColumnDefs.FindFirst(kQvlTypeRecordId))) {
    uint8_t vector[kQvlSortDefVectorSize] = {};
    MakeRecordIdSortDef(recordId->IndexSpec, ColumnDefs)->GetVectorData(vector);
    w.Bytes(vector, sizeof vector);
    w.Int32(FNextRecordId);
  }

  if (w.Size() > INT32_MAX) RaiseCorruptHeader();
  if (WriteData(w.Data().data(), static_cast<int32_t>(w.Size()), false, 0) < 0)
    RaiseCreationError();
  // The first record follows the header without any alignment to a page, so records may cross page
  // boundaries from the start.
  FFileOffset = static_cast<int64_t>(w.Size());
}

// Turns the textual index specification into a sort definition. An empty text gives an empty
// definition, a leading "(" means one calculated level, and anything else is a list of columns
// with an optional length and direction.
std::unique_ptr<TQvlSortDef> TQvlHeapDataFile::MakeRecordIdSortDef(
    const String& IndexSpec, const TQvlColumnDefs& Columns) const {
  if (IndexSpec.empty()) return std::make_unique<TQvlSortDef>(String());
  if (IndexSpec.front() == u'(') {
    std::unique_ptr<TQvlCalculation> calculation = FServices->CreateCalculation(IndexSpec, FLevel);
    std::unique_ptr<TQvlSortDef> def =
        calculation ? std::make_unique<TQvlSortDef>(String(), std::move(calculation), false)
                    : std::make_unique<TQvlSortDef>(String(), IndexSpec, false, true);
    def->IsCalculated = true;
    def->LevelCount = 1;
    return def;
  }
  auto def = std::make_unique<TQvlSortDef>(String());
  int pos = 1;
  String item;
  int32_t length = 0;
  bool descending = false;
  // Each call takes one item and moves pos forward, until none is left.
  while (ExtractIndexFieldSpec(IndexSpec, pos, item, length, descending)) {
    // An item is tried as a column name first and as a column number after that. If no column is
    // called "3", it means the third column, index 2; 0 or a number above the count is an error.
    int32_t index = Columns.Find(item);
    if (index < 0) {
      int64_t number = 0;
      if (!platform::rtl::TryStrToInt64(item, number) || number < 1 || number > Columns.Count())
        throw EQvlEngine(kMsgInvalidIndexSpec, {IndexSpec});
      index = number - 1;
    }
    // Tested before the next slot is used, because Items has a fixed number of levels.
    if (def->LevelCount >= kQvlMaxSortLevels) throw EQvlEngine(kMsgTooManyIndexLevels, platform::rtl::FormatArgs{});
    const TQvlColumnDef* col = Columns.GetColumnDef(index);
    TQvlSortDefItem& level = def->Items[def->LevelCount++];
    level.FieldNo = static_cast<int16_t>(index + 1);
    level.Size = col->Size;
    level.DataType = static_cast<uint8_t>(col->ColumnType());
    level.Descending = descending;
  }
  return def;
}

// The count site has to be released while the storage still exists, so it goes before the base
// class closes the file. Destructor and failed opens come through here as well, which means it
// must cope with being called more than once.
int16_t TQvlHeapDataFile::Close() {
  FBerList.clear();
  FCountPage.reset();
  return TQvlDataFile::Close();
}

}  // namespace engine
