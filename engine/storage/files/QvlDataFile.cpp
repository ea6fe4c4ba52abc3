// The abstract table data file: byte access through the client storage with
// whole-buffer encryption, the record-id counter, the wide index-name list
// and the schema block.
#include "engine/storage/files/QvlDataFile.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/types/QvlEnumType.h"
#include "engine/storage/types/QvlStringType.h"
#include "platform/rtl/Random.h"

namespace engine {

using platform::rtl::AnsiToString;
using platform::rtl::StringToAnsi;

namespace {

// Slack the schema block keeps after its fields (two alignment units).
constexpr int64_t kSchemaBlockSlack = 2 * kQvlSchemaBlockAlign;
// Positions of the fixed marks in the signature.
constexpr int kMarkPositions[3] = {7, 24, 37};
// Each letter belongs at the position with the same index: unit 7 holds q, 24 holds v and 37 holds
// l. WriteSchemaBlock puts them over random letters, and ReadSchemaBlock looks for them after
// decryption, so a body decrypted with the wrong key is told apart from a real one.
constexpr char16_t kMarks[3] = {u'q', u'v', u'l'};

// The identity of a file with this signature (its UTF-16 units as
// stored): 64-bit FNV-1a, never 0 (none).
uint64_t SignatureIdentity(const uint8_t* Units) {
  uint64_t hash = 14695981039346656037ull;
  // The loop runs over bytes, two for each UTF-16 unit, with the exclusive-or before the
  // multiplication as FNV-1a needs. The product wraps modulo 2^64, which is well defined for an
  // unsigned type.
  for (int i = 0; i < 2 * kQvlSignatureLength; ++i) hash = (hash ^ Units[i]) * 1099511628211ull;
  // Zero is kept for "no identity", the value Close sets, so a hash that comes out as 0 is moved
  // to 1.
  return hash != 0 ? hash : 1;
}

// Bytes of the stored password field.
constexpr int32_t kStoredPasswordField = 2 + 2 * kQvlStoredPasswordChars;

// Uses explicit_bzero because a plain memset of a string about to be destroyed may be optimised
// away. The string keeps its length and is then full of zeros.
void Wipe(String& s) noexcept {
  if (!s.empty()) explicit_bzero(s.data(), s.size() * sizeof(char16_t));
}
void Wipe(AnsiString& s) noexcept {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

// The stored-password scrambling at a level: UTF-16 from level 6, the ANSI
// form below. Its own inverse.
String ScramblePasswordForLevel(const String& text, int16_t level) {
  // Because the scrambling is its own inverse, WriteSchemaBlock uses this function to store the
  // password and ReadSchemaBlock to get it back. Both must run with the same level, or the bytes
  // are turned back by the other form.
  if (level >= 6) return ScrambleStoredPassword(text);
  AnsiString ansi = StringToAnsi(text);
  AnsiString scrambled = ScrambleStoredPassword(ansi);
  String result = AnsiToString(scrambled);
  Wipe(ansi);
  Wipe(scrambled);
  return result;
}

TQvlReferentialAction ReadAction(TQvlHeaderReader& r) {
  // The range is checked before the cast, so that no value past the last action gets into a
  // foreign key definition.
  const uint8_t v = r.Int8();
  if (v > static_cast<uint8_t>(TQvlReferentialAction::traCascade)) RaiseCorruptHeader();
  return static_cast<TQvlReferentialAction>(v);
}

}  // namespace

void RaiseCorruptHeader() { throw EQvlEngine(kMsgUnknownTableVersion, platform::rtl::FormatArgs{}); }

// ---------------------------------------------------------------- buffers

void TQvlHeaderWriter::Int16(int16_t v) {
  uint8_t b[2];
  TmkMemory::WriteInt16(b, 0, v);
  Bytes(b, 2);
}

void TQvlHeaderWriter::Int32(int32_t v) {
  uint8_t b[4];
  TmkMemory::WriteInt32(b, 0, v);
  Bytes(b, 4);
}

void TQvlHeaderWriter::Double(double v) {
  uint8_t b[8];
  TmkMemory::WriteDouble(b, 0, v);
  Bytes(b, 8);
}

// The other writers shown here append through this method, so fields lie one after the other in
// call order with no padding between them. TQvlHeaderReader must take them in the same order.
void TQvlHeaderWriter::Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  FBytes.insert(FBytes.end(), b, b + n);
}

void TQvlHeaderWriter::WideStr16(StringView s) {
  // The length is stored as a signed 16-bit count of UTF-16 units, not bytes, hence the limit of
  // 32767. "ab" takes 6 bytes: 2 for the count and 4 for the units.
  if (s.size() > INT16_MAX) RaiseCorruptHeader();
  Int16(static_cast<int16_t>(s.size()));
  for (char16_t c : s) Int16(static_cast<int16_t>(c));
}

void TQvlHeaderWriter::AnsiStr16(std::string_view s) {
  // Same prefix as WideStr16, but the count is of bytes: "ab" takes 4 bytes here.
  if (s.size() > INT16_MAX) RaiseCorruptHeader();
  Int16(static_cast<int16_t>(s.size()));
  Bytes(s.data(), s.size());
}

void TQvlHeaderWriter::ShortStr(std::string_view s, size_t n) {
  // The field takes 1 + n bytes whatever the text, and a longer text is cut. With n = 5, "abc"
  // gives the length 3, the three letters and two zeros.
  const size_t len = std::min(s.size(), n);
  Int8(static_cast<uint8_t>(len));
  Bytes(s.data(), len);
  Zeros(n - len);
}

const uint8_t* TQvlHeaderReader::Take(size_t n) {
  // The bounds check for the whole reader: the methods below get their bytes through here, so a
  // body that is too short raises instead of being read past its end. The position moves only
  // after the check. The pointer goes straight into the reader's buffer and is good only as long
  // as that buffer is.
  if (!TmkMemory::InBounds(FSize, FPos, n)) RaiseCorruptHeader();
  const uint8_t* p = FData + FPos;
  FPos += n;
  return p;
}

void TQvlHeaderReader::Skip(size_t n) { (void)Take(n); }
uint8_t TQvlHeaderReader::Int8() { return *Take(1); }
int16_t TQvlHeaderReader::Int16() { return TmkMemory::ReadInt16(Take(2), 0); }
int32_t TQvlHeaderReader::Int32() { return TmkMemory::ReadInt32(Take(4), 0); }

String TQvlHeaderReader::WideStr16() {
  const int16_t n = Int16();
  // Refused before the conversion to size_t, which would turn -1 into a huge length.
  if (n < 0) RaiseCorruptHeader();
  // All units are taken at once, so the bounds are checked before the string is allocated.
  const uint8_t* p = Take(static_cast<size_t>(n) * 2);
  String s(static_cast<size_t>(n), u'\0');
  for (int16_t i = 0; i < n; ++i)
    s[i] = static_cast<char16_t>(static_cast<uint16_t>(TmkMemory::ReadInt16(p, i * 2)));
  return s;
}

// ---------------------------------------------------------------- life

TQvlDataFile::TQvlDataFile(TQvlServices* Services, std::unique_ptr<TQvlClientStorage> Storage)
    : FServices(Services), FStorage(std::move(Storage)) {}

TQvlDataFile::~TQvlDataFile() {
  try {
    // The class name is spelled out because any derived part of the object is already destroyed at
    // this point.
    TQvlDataFile::Close();
  } catch (...) {
    // Destructors never throw; the storage is freed below in any case.
  }
}

int16_t TQvlDataFile::Close() {
  // Can be called again, as the destructor does: each step has nothing left to do the second time.
  // The page sites come from the storage, so they are freed before it is closed. With FPage gone,
  // ReadData and WriteData refuse to work until a new page site is made.
  FIndexNames.clear();
  FIdentity = 0;
  FreeReadSites();
  FPage.reset();
  if (FStorage && FStorage->IsOpen()) FStorage->Close();
  return 0;
}

int16_t TQvlDataFile::Flush() {
  try {
    // Only a page manager's error becomes an error code; any other exception goes on to the
    // caller.
    FStorage->Flush();
  } catch (const EQvlPageManager&) {
    return SetError(kMsgFileWriteError, {FileName()});
  }
  return 0;
}

void TQvlDataFile::Undo() { FStorage->Undo(); }
void TQvlDataFile::UpdateDir() { FStorage->UpdateDir(); }

int16_t TQvlDataFile::SetError(int16_t Code, platform::rtl::FormatArgs Args) {
  return FServices->SetLastError(Code, Args);
}

// A closed storage counts as not read-only; it is not asked for its mode.
bool TQvlDataFile::StorageReadOnly() const { return FStorage->IsOpen() && FStorage->GetReadOnly(); }

// ---------------------------------------------------------------- bytes

int16_t TQvlDataFile::ReadData(void* Dest, int32_t Len, bool Decrypt, int64_t Offset) {
  try {
    // FPage is not used for reading; it stands for "the storage is set up". Without it, or with a
    // negative length or offset, nothing is read.
    if (!FPage || Len < 0 || Offset < 0) RaiseCorruptHeader();
    const int32_t pageSize = FStorage->GetPageSize();
    auto* out = static_cast<uint8_t*>(Dest);
    int32_t done = 0;
    while (done < Len) {
      // Splits the range at page borders. With pages of 4096 bytes, for example, 200 bytes at
      // offset 4000 are read as 96 bytes from page 0 at 4000 and then 104 bytes from page 1 at 0.
      const int64_t pos = Offset + done;
      const int64_t pageNo = pos / pageSize;
      // Page numbers are passed on as 32-bit values; a larger one would be cut by the cast and
      // name a different page.
      if (pageNo > INT32_MAX) RaiseCorruptHeader();
      const auto inPage = static_cast<int32_t>(pos % pageSize);
      const int32_t piece = std::min(pageSize - inPage, Len - done);
      // Reads go through the read slot of the page: a walk reads record
      // after record from a page its site already holds.
      std::unique_ptr<TQvlStoragePageSite>& site = FReadSites[static_cast<size_t>(pageNo) % kReadSlots];
      // A slot's site is made on first use and then kept. The slot is the page number modulo
      // kReadSlots: with 4 slots, for example, pages 1 and 5 share one, and loading page 5 there
      // takes the place of page 1.
      if (!site) site = FStorage->CreatePageSite();
      // A null result means that the site does not hold this page ready, so the page is loaded and
      // copied in the other branch.
      if (const uint8_t* held = site->HeldBytes(static_cast<int32_t>(pageNo), inPage, piece)) {
        std::memcpy(out + done, held, static_cast<size_t>(piece));
      } else {
        site->LoadPage(static_cast<int32_t>(pageNo));
        site->CopyTo(inPage, out, done, piece);
      }
      done += piece;
    }
    // Decryption comes last and covers the whole range as one block, so it has to be the same
    // range that was encrypted in one WriteData call. The schema body is written and read in this
    // way.
    if (Decrypt && Len > 0 && FCryptor && FCryptor->Encryption())
      FCryptor->Encryption()->DecryptBlock(Dest, Len);
  } catch (const std::exception&) {
    // Dest may be partly filled by now, or filled but not decrypted; callers must not use it after
    // a negative result.
    return SetError(kMsgFileReadError, {FileName()});
  }
  return 0;
}

// Lets go of the pages but keeps the sites, so that the next access loads its page again.
// FreeReadSites destroys the read sites themselves.
void TQvlDataFile::UnloadPages() {
  if (FPage) FPage->UnloadPage();
  for (std::unique_ptr<TQvlStoragePageSite>& site : FReadSites) {
    if (site) site->UnloadPage();
  }
}

void TQvlDataFile::FreeReadSites() noexcept {
  for (std::unique_ptr<TQvlStoragePageSite>& site : FReadSites) site.reset();
}

int16_t TQvlDataFile::WriteData(const void* Source, int32_t Len, bool Encrypt, int64_t Offset) {
  try {
    // Failures here give -3 without setting a last error. The callers decide on the message, as
    // ObtainNewRecordId and WriteSchemaBlock do by throwing kMsgFileWriteError.
    if (!FPage || Len < 0 || Offset < 0) return -3;
    const auto* in = static_cast<const uint8_t*>(Source);
    TQvlEncryption* encryption = FCryptor ? FCryptor->Encryption() : nullptr;
    if (Encrypt && Len > 0 && encryption) {
      // The caller's buffer stays as it is: a copy is encrypted.
      if (FCryptBuffer.size() < static_cast<size_t>(Len)) FCryptBuffer.resize(Len);
      // FCryptBuffer only grows and is used again by later calls, so it may be longer than Len;
      // just the first Len bytes belong to this write.
      std::memcpy(FCryptBuffer.data(), Source, static_cast<size_t>(Len));
      encryption->EncryptBlock(FCryptBuffer.data(), Len);
      in = FCryptBuffer.data();
    }
    const int32_t pageSize = FStorage->GetPageSize();
    // Taken once before the loop. Each page comes up only once in the loop, so pages added on the
    // way do not make the count wrong for the later ones.
    const int32_t pageCount = FStorage->GetPageCount();
    int32_t done = 0;
    while (done < Len) {
      const int64_t pos = Offset + done;
      const int64_t pageNo = pos / pageSize;
      if (pageNo > INT32_MAX) return -3;
      const auto inPage = static_cast<int32_t>(pos % pageSize);
      const int32_t piece = std::min(pageSize - inPage, Len - done);
      // A page at or past the old end has no stored content to load, so it is set up as a new one.
      // An existing page is loaded first, because the piece may cover only a part of it and the
      // rest must stay.
      if (pageNo >= pageCount)
        FPage->InitPage(static_cast<int32_t>(pageNo));
      else
        FPage->LoadPage(static_cast<int32_t>(pageNo));
      FPage->CopyFrom(in, done, inPage, piece);
      done += piece;
    }
  } catch (const std::exception&) {
    return -3;
  }
  return 0;
}

int16_t TQvlDataFile::CreateNewStorage() {
  // A look-up a busy container refused must not let the creation cut an
  // existing table's file to nothing.
  switch (FileSystem()->LookUpFile(FileName())) {
    case TmkFileSystem::TmkFileLookup::flFile:
      return SetError(kMsgFileExists, {FileName()});
    case TmkFileSystem::TmkFileLookup::flUnanswered:
      return SetError(kMsgTimeout, platform::rtl::FormatArgs{});
    case TmkFileSystem::TmkFileLookup::flMissing:
      break;
  }
  try {
    // The page size is set before the storage is made with it. The page site comes last; from then
    // on WriteData accepts calls.
    FStorage->SetPageSize(kQvlDataFilePageSize);
    FStorage->NewStorage();
    FPage = FStorage->CreatePageSite();
  } catch (const std::exception&) {
    return SetError(kMsgFileWriteError, {FileName()});
  }
  return 0;
}

// ---------------------------------------------------------------- record ids

int32_t TQvlDataFile::ReadNextRecordId() {
  // Throws on failure, unlike ReadData and WriteNextRecordId, because each value of the result
  // could be a real counter.
  uint8_t raw[4];
  // Offset 0: the file keeps no counter (a table without a record-id column).
  if (GetNextRecordIdOffset() <= 0 || ReadData(raw, 4, false, GetNextRecordIdOffset()) < 0)
    throw EQvlEngine(kMsgFileReadError, {FileName()});
  return TmkMemory::ReadInt32(raw, 0);
}

int16_t TQvlDataFile::WriteNextRecordId(int32_t RecordId) {
  // With no counter in the file, writing would hit offset 0 or a negative one, so it is refused.
  if (GetNextRecordIdOffset() <= 0) return -3;
  uint8_t raw[4];
  TmkMemory::WriteInt32(raw, 0, RecordId);
  return WriteData(raw, 4, false, GetNextRecordIdOffset());
}

int32_t TQvlDataFile::ObtainNewRecordId() {
  // The stored counter is the next free id and is read from the file each time, not taken from
  // FNextRecordId. With 7 stored, the call returns 7 and leaves 8 in the file.
  const int32_t id = ReadNextRecordId();
  // The counter never wraps round to ids already handed out.
  if (id == INT32_MAX) throw EQvlEngine(kMsgCapacityReached, {TableName()});
  // The id is given out only after the raised counter was written; otherwise the next call would
  // give out the same id again. FNextRecordId follows the file for the same reason, after the
  // write.
  if (WriteNextRecordId(id + 1) < 0) throw EQvlEngine(kMsgFileWriteError, {FileName()});
  FNextRecordId = id + 1;
  return id;
}

int16_t TQvlDataFile::RevokeRecordId(int32_t RecordId) {
  // Only the id given out last can be taken back. With 8 stored, revoking 7 puts 7 back, while
  // revoking 5 changes nothing, since 6 and 7 are in use or were given out after it. The sum is
  // made in 64 bits so that INT32_MAX + 1 does not overflow.
  if (int64_t{ReadNextRecordId()} == int64_t{RecordId} + 1) {
    if (WriteNextRecordId(RecordId) == 0) FNextRecordId = RecordId;
  }
  return 0;
}

// ---------------------------------------------------------------- index names

int16_t TQvlDataFile::ReadWideIndexNames() {
  // Cleared first, so a failed read leaves no names of an earlier state behind.
  FIndexNames.clear();
  std::vector<uint8_t> area(kQvlWideIndexNamesSize);
  const int16_t rc =
      ReadData(area.data(), kQvlWideIndexNamesSize, false, GetIndexNamesOffset());
  if (rc < 0) return rc;
  const int16_t count = TmkMemory::ReadInt16(area.data(), 0);
  // A damaged count raises an exception, while a failed read returns its code; callers have to
  // expect both.
  if (count > kQvlMaxIndexNames) RaiseCorruptHeader();
  for (int32_t i = 0; i < count; ++i) {
    // The area is a 2-byte count followed by slots of a fixed size, so name i is found without
    // reading those before it.
    const size_t at = 2 + size_t{kQvlWideIndexNameSlot} * i;
    const int16_t n = TmkMemory::ReadInt16(area.data(), at);
    // The length is checked before the name is read, so that a name cannot run on into the next
    // slot or past the area.
    if (n < 0 || n > kQvlMaxIndexNameChars) RaiseCorruptHeader();
    FIndexNames.push_back(TmkMemory::ReadWPWideString(area.data(), at));
  }
  return 0;
}

int16_t TQvlDataFile::WriteWideIndexNames() {
  // The count and all names are checked before the first byte is written, so a list that is
  // refused leaves the stored one as it was.
  if (FIndexNames.size() > static_cast<size_t>(kQvlMaxIndexNames))
    return SetError(kMsgTooManyIndexes, platform::rtl::FormatArgs{});
  for (const String& name : FIndexNames)
    if (name.size() > static_cast<size_t>(kQvlMaxIndexNameChars)) return SetError(kMsgInvalidTableName, {name});
  const int32_t base = GetIndexNamesOffset();
  TQvlHeaderWriter count;
  count.Int16(static_cast<int16_t>(FIndexNames.size()));
  int16_t rc = WriteData(count.Data().data(), 2, false, base);
  for (size_t i = 0; rc == 0 && i < FIndexNames.size(); ++i) {
    TQvlHeaderWriter entry;
    entry.WideStr16(FIndexNames[i]);
    // Writes just the length and the units, not the whole slot: "abc" takes 8 bytes. Old bytes
    // behind them, and slots past the new count, may stay, because reading goes by the count and
    // the lengths.
    rc = WriteData(entry.Data().data(), static_cast<int32_t>(entry.Size()), false,
                   base + 2 + int64_t{kQvlWideIndexNameSlot} * static_cast<int64_t>(i));
  }
  return rc;
}

// ---------------------------------------------------------------- columns

std::unique_ptr<TQvlColumnDef> TQvlDataFile::MakeColumnDef(const String& Name, int16_t ColumnType,
                                                           const String& TableCollation,
                                                           int16_t Level, const String& Extra,
                                                           uint32_t Options,
                                                           int16_t ScaleOrPrecision, int16_t Size) {
  const bool nullable = (Options & kQvlColNullable) != 0;
  const auto options = static_cast<uint16_t>(Options);
  const TQvlDataType* dataType = nullptr;
  // Extra means something different for each group of types: the column's own collation for text,
  // the value list for an enum, the linked table for link and relation columns.
  switch (ColumnType) {
    case kQvlTypeString:
    case kQvlTypeWideString:
    case kQvlTypeMemo:
    case kQvlTypeWideMemo: {
      const bool memo = ColumnType == kQvlTypeMemo || ColumnType == kQvlTypeWideMemo;
      // Memo columns pass 0 as their length; for the others it is worked out from Size, and a
      // negative result is refused.
      const int32_t maxLength =
          memo ? 0 : TQvlStringType::CalcMaxLength(ColumnType, nullable, Size, 4);
      if (maxLength < 0) RaiseCorruptHeader();
      const TQvlStringType* stringType = TQvlDataType::GetStringType(
          ColumnType, nullable, maxLength, Extra.empty() ? TableCollation : Extra, Level);
      if (!stringType) RaiseCorruptHeader();
      return TQvlColumnDef::CreateStringColumnDef(Name, stringType, options, Extra);
    }
    case kQvlTypeFloat:
      dataType = TQvlDataType::GetFloatType(ColumnType, nullable, ScaleOrPrecision, Level);
      break;
    case kQvlTypeDate:
    case kQvlTypeTime:
    case kQvlTypeDateTime:
      dataType = TQvlDataType::GetDateTimeType(ColumnType, nullable, ScaleOrPrecision,
                                               (Options & kQvlColHasNullByte) != 0, Level);
      break;
    case kQvlTypeEnum:
      dataType = TQvlDataType::GetEnumType(nullable, false, Extra, u'\n', 0, Level);
      break;
    default:
      dataType = TQvlDataType::GetDataType(ColumnType, nullable, Level);
      break;
  }
  // A type that could not be made from the stored values ends here, before a definition is built
  // on a null pointer.
  if (!dataType) RaiseCorruptHeader();
  std::unique_ptr<TQvlColumnDef> def = TQvlColumnDef::CreateColumnDef(Name, dataType, options);
  if (!def) RaiseCorruptHeader();
  if (ColumnType == kQvlTypeLink || ColumnType == kQvlTypeRelation) {
    if (auto* adl = dynamic_cast<TQvlAdlColumnDef*>(def.get())) adl->LinkedTable = Extra;
  }
  return def;
}

String TQvlDataFile::TableName() const {
  String name = FStorage->Name();
  // Gives "orders" for "data/orders.qvlt", and the same for "ORDERS.DAT". Other extensions stay
  // part of the name: "orders.v2" is returned whole.
  const size_t slash = name.find_last_of(u"/\\");
  if (slash != String::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind(u'.');
  if (dot != String::npos) {
    const String ext = platform::rtl::UpperCase(name.substr(dot));
    if (ext == u".QVLT" || ext == u".DAT") name.erase(dot);
  }
  return name;
}

void TQvlDataFile::AddColumnDef(TQvlColumnDefs& ColumnDefs, std::unique_ptr<TQvlColumnDef> Def) {
  // "@" stands for the table itself and is replaced by its current name, so WriteSchemaBlock later
  // stores the name in place of the sign.
  if (auto* adl = dynamic_cast<TQvlAdlColumnDef*>(Def.get()); adl && adl->LinkedTable == u"@")
    adl->LinkedTable = TableName();
  // Asked before the move below, after which Def is null. The position is then read from the
  // definition in the list, once it has been added.
  const bool recordId = Def->ColumnType() == kQvlTypeRecordId;
  const int32_t index = ColumnDefs.Add(std::move(Def));
  if (recordId) FRecordIdPosition = ColumnDefs.GetColumnDef(index)->Position;
}

// ---------------------------------------------------------------- schema block

String TQvlDataFile::StoredPasswordForm() const {
  // Without a cryptor the password counts as empty, the same rule ReadSchemaBlock uses for the one
  // it expects. The copy is wiped here; wiping the returned form is up to the caller.
  String password = FCryptor ? FCryptor->GetPassword() : String();
  String stored = ScramblePasswordForLevel(password, FLevel);
  Wipe(password);
  return stored;
}

void TQvlDataFile::WriteSchemaBlock(int64_t& Position, int32_t Capacity,
                                    const TQvlNamedDefs* Types, const TQvlColumnDefs* ColumnDefs,
                                    const TQvlNamedDefs* CheckDefs, const TQvlNamedDefs* KeyDefs,
                                    const TQvlNamedDefs* ForeignKeyDefs,
                                    const String& CollationName) {
  // The body is gathered in memory first, since its length stands in front of it in the file and
  // it is encrypted as one block.
  TQvlHeaderWriter w;
  String signature(kQvlSignatureLength, u'a');
  // The letters are drawn anew for each block written, so writing the block again also changes
  // FIdentity, barring a chance repeat.
  for (char16_t& c : signature) c = static_cast<char16_t>(u'a' + platform::rtl::Random(26));
  for (int i = 0; i < 3; ++i) signature[kMarkPositions[i]] = kMarks[i];
  w.WideStr16(signature);
  // The units are laid out just as they lie in the file, without the length prefix, so that
  // ReadSchemaBlock gets the same identity from the stored bytes.
  uint8_t units[2 * kQvlSignatureLength];
  for (int i = 0; i < kQvlSignatureLength; ++i)
    TmkMemory::WriteInt16(units, 2 * static_cast<size_t>(i), static_cast<int16_t>(signature[i]));
  FIdentity = SignatureIdentity(units);

  String stored = StoredPasswordForm();
  if (stored.size() > static_cast<size_t>(kQvlStoredPasswordChars)) {
    Wipe(stored);
    throw EQvlEngine(kMsgInvalidPassword, platform::rtl::FormatArgs{});
  }
  w.WideStr16(stored);
  // Pads the field to its fixed size of kStoredPasswordField bytes, which the reader takes in one
  // piece. With room for 40 units, for example, a password of 10 takes 2 + 20 bytes and 60 bytes
  // of zeros.
  w.Zeros((kQvlStoredPasswordChars - stored.size()) * 2);
  Wipe(stored);

  w.WideStr16(CollationName);
  // The capacity is only a sizing hint, but a reader refuses a stored value
  // below 1: a file made without one must still open.
  w.Int32(std::max(Capacity, int32_t{1}));
  w.Int32(0);
  // Reading refuses a size that is not positive or differs from the sum of the columns, so
  // FRecordSize must match ColumnDefs before this call.
  w.Int16(static_cast<int16_t>(FRecordSize));
  w.Int16(0);
  const TQvlRecordIdColumnDef* recordId =
      ColumnDefs ? dynamic_cast<const TQvlRecordIdColumnDef*>(ColumnDefs->FindFirst(kQvlTypeRecordId))
                 : nullptr;
  const String indexSpec = recordId ? recordId->IndexSpec : String();
  w.WideStr16(indexSpec);
  // The flag byte exists only behind a non-empty index text. The reader tests the same condition;
  // a byte written or read on one side alone would shift every later field.
  if (!indexSpec.empty()) w.Int8(recordId->UniqueIdInfo() ? 1 : 0);

  // Below level 6 not even a count is written. Nothing in the block tells the two forms apart, so
  // FLevel must be right before ReadSchemaBlock is called.
  if (FLevel >= 6) {
    const int32_t count = Types ? Types->Count() : 0;
    w.Int16(static_cast<int16_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      const auto* type = dynamic_cast<const TQvlTypeDef*>(Types->GetItem(i));
      if (!type) RaiseCorruptHeader();
      w.WideStr16(type->Name());
      w.Int16(type->TypeCode);
      w.Int16(type->SuperTypeCode);
    }
  }

  const int32_t columns = ColumnDefs ? ColumnDefs->Count() : 0;
  w.Int16(static_cast<int16_t>(columns));
  for (int32_t i = 0; i < columns; ++i) {
    const TQvlColumnDef* col = ColumnDefs->GetColumnDef(i);
    const int16_t type = col->ColumnType();
    // Every column starts with the same five fields: type, name, options, size and calculation.
    // What follows depends on the type, and this switch must stay in step with the one in
    // ReadSchemaBlock: a type missing from one of them would put the reader out of place for the
    // rest of the block.
    w.Int8(static_cast<uint8_t>(type));
    w.WideStr16(col->Name);
    w.Int32(static_cast<int32_t>(col->Options));
    w.Int16(col->Size);
    w.WideStr16(col->Calculation() ? TQvlServices::GetCalculationDef(*col->Calculation(), FLevel)
                                   : String());
    switch (type) {
      case kQvlTypeString:
      case kQvlTypeWideString: {
        const auto& text = dynamic_cast<const TQvlTextColumnDef&>(*col);
        w.WideStr16(text.CollationName());
        // The reader skips this value and works out the length from the column's Size.
        w.Int16(static_cast<int16_t>(text.MaxLen()));
        break;
      }
      case kQvlTypeMemo:
      case kQvlTypeWideMemo:
        w.WideStr16(dynamic_cast<const TQvlTextColumnDef&>(*col).CollationName());
        break;
      case kQvlTypeFloat:
        w.Int8(static_cast<uint8_t>(dynamic_cast<const TQvlNumberColumnDef&>(*col).Scale()));
        break;
      case kQvlTypeEnum:
        w.WideStr16(dynamic_cast<const TQvlEnumColumnDef&>(*col).CalcEnumValueList(u'\n'));
        break;
      case kQvlTypeLink:
      case kQvlTypeRelation:
        w.WideStr16(dynamic_cast<const TQvlAdlColumnDef&>(*col).LinkedTable);
        break;
      case kQvlTypeTime:
        w.Int8(static_cast<uint8_t>(dynamic_cast<const TQvlTimeColumnDef&>(*col).Precision()));
        break;
      default:
        break;
    }
  }

  const int32_t keys = KeyDefs ? KeyDefs->Count() : 0;
  w.Int16(static_cast<int16_t>(keys));
  for (int32_t i = 0; i < keys; ++i) {
    // A cast to a reference throws std::bad_cast for an item of another class, so no half-written
    // entry reaches the file.
    const auto& key = dynamic_cast<const TQvlCandidateKeyDef&>(*KeyDefs->GetItem(i));
    w.Int8(key.IsPrimaryKey() ? 1 : 0);
    w.WideStr16(key.Name());
    w.WideStr16(key.ColumnNamesStr());
  }

  const int32_t checks = CheckDefs ? CheckDefs->Count() : 0;
  w.Int16(static_cast<int16_t>(checks));
  for (int32_t i = 0; i < checks; ++i) {
    const auto& check = dynamic_cast<const TQvlCheckDef&>(*CheckDefs->GetItem(i));
    w.WideStr16(check.Name());
    // Conditions are stored as source text, and reading creates them again from it. The empty text
    // after it keeps the place of a third field, which the reader takes and drops.
    w.WideStr16(check.Condition() ? check.Condition()->Source() : String());
    w.WideStr16(String());
  }

  const int32_t foreignKeys = ForeignKeyDefs ? ForeignKeyDefs->Count() : 0;
  w.Int16(static_cast<int16_t>(foreignKeys));
  for (int32_t i = 0; i < foreignKeys; ++i) {
    const auto& fk = dynamic_cast<const TQvlForeignKeyDef&>(*ForeignKeyDefs->GetItem(i));
    w.WideStr16(fk.Name());
    w.WideStr16(fk.ColumnNamesStr());
    w.WideStr16(fk.ParentTableName());
    w.WideStr16(fk.ParentColumnNamesStr());
    w.Int8(static_cast<uint8_t>(fk.UpdateAction()));
    w.Int8(static_cast<uint8_t>(fk.DeleteAction()));
  }

  // The block ends on an alignment boundary with at least one unit of slack.
  const int64_t fields = static_cast<int64_t>(w.Size());
  // For example, with an alignment unit of 512, Position 0 and 1000 bytes of fields: (0 + 4 + 1000
  // + 1024) / 512 gives 3, so the block ends at 1536 and length is 1532, of which 532 bytes are
  // slack. The length does not count its own 4 bytes.
  const int64_t length =
      (Position + 4 + fields + kSchemaBlockSlack) / kQvlSchemaBlockAlign * kQvlSchemaBlockAlign -
      Position - 4;
  if (length > INT32_MAX) RaiseCorruptHeader();
  w.Zeros(static_cast<size_t>(length - fields));

  TQvlHeaderWriter prefix;
  // The length is written unencrypted, because the reader needs it before it can read and decrypt
  // the body.
  prefix.Int32(static_cast<int32_t>(length));
  if (WriteData(prefix.Data().data(), 4, false, Position) < 0 ||
      WriteData(w.Data().data(), static_cast<int32_t>(length), true, Position + 4) < 0) {
    std::fill(w.Data().begin(), w.Data().end(), uint8_t{0});
    throw EQvlEngine(kMsgFileWriteError, {FileName()});
  }
  // The body held the stored password form in plain.
  std::fill(w.Data().begin(), w.Data().end(), uint8_t{0});
  // Moves past the block only after both writes succeeded; on an exception the caller's position
  // is unchanged.
  Position += 4 + length;
}

void TQvlDataFile::ReadSchemaBlock(int64_t& Position, int32_t& Capacity, TQvlNamedDefs* Types,
                                   TQvlColumnDefs* ColumnDefs, TQvlNamedDefs* CheckDefs,
                                   TQvlNamedDefs* KeyDefs, TQvlNamedDefs* ForeignKeyDefs,
                                   String& CollationName) {
  uint8_t raw[4];
  if (ReadData(raw, 4, false, Position) < 0) throw EQvlEngine(kMsgFileReadError, {FileName()});
  const int32_t length = TmkMemory::ReadInt32(raw, 0);
  // The block must lie within the file, so that its length cannot ask for
  // more memory than the file holds.
  if (length <= 0 || Position + 4 + length > FStorage->GetSize()) RaiseCorruptHeader();
  Position += 4;
  std::vector<uint8_t> body(static_cast<size_t>(length));
  if (ReadData(body.data(), length, true, Position) < 0) throw EQvlEngine(kMsgFileReadError, {FileName()});
  // Position passes the whole block with its slack, however many fields are read below. It stays
  // there even when one of the later checks throws.
  Position += length;
  // The body holds the stored password form: cleared however reading ends.
  struct TWipeOnExit {
    std::vector<uint8_t>& Bytes;
    ~TWipeOnExit() { std::fill(Bytes.begin(), Bytes.end(), uint8_t{0}); }
  } wipe{body};
  TQvlHeaderReader r(body.data(), body.size());

  // 1, 2: signature and stored password decide the credentials.
  const int16_t signatureLength = r.Int16();
  // A wrong password usually shows here first, as the decrypted body is then noise. That is why a
  // bad signature is reported as invalid credentials and not as a corrupt header.
  if (signatureLength != kQvlSignatureLength) throw EQvlEngine(kMsgInvalidCredentials, platform::rtl::FormatArgs{});
  const uint8_t* signature = r.Take(2 * kQvlSignatureLength);
  for (int i = 0; i < 3; ++i)
    if (TmkMemory::ReadInt16(signature, 2 * kMarkPositions[i]) != kMarks[i])
      throw EQvlEngine(kMsgInvalidCredentials, platform::rtl::FormatArgs{});
  const uint8_t* passwordField = r.Take(kStoredPasswordField);
  const int16_t passwordLength = TmkMemory::ReadInt16(passwordField, 0);
  // Checked before the text is read, so that it cannot reach beyond its fixed field.
  if (passwordLength < 0 || passwordLength > kQvlStoredPasswordChars) RaiseCorruptHeader();
  String stored = TmkMemory::ReadWPWideString(passwordField, 0);
  String password = ScramblePasswordForLevel(stored, FLevel);
  String expected = FCryptor ? FCryptor->GetPassword() : String();
  // The comparison is kept in a flag so that all three strings are wiped before the exception is
  // thrown, on success and on refusal alike.
  const bool accepted = password == expected;
  Wipe(stored);
  Wipe(password);
  Wipe(expected);
  if (!accepted) throw EQvlEngine(kMsgInvalidCredentials, platform::rtl::FormatArgs{});
  FIdentity = SignatureIdentity(signature);

  // 4: table settings.
  CollationName = r.WideStr16();
  Capacity = r.Int32();
  r.Skip(4);
  const int16_t recordSize = r.Int16();
  r.Skip(2);
  const String indexSpec = r.WideStr16();
  // The flag is read only when there is an index text, since only then was it written.
  const bool uniqueIdInfo = !indexSpec.empty() && r.Int8() != 0;

  // 5: user types.
  if (FLevel >= 6) {
    const int16_t count = r.Int16();
    if (count < 0) RaiseCorruptHeader();
    for (int16_t i = 0; i < count; ++i) {
      String name = r.WideStr16();
      // The two codes are read in statements of their own: as arguments of one call their order of
      // evaluation would be open.
      const int16_t typeCode = r.Int16();
      const int16_t superTypeCode = r.Int16();
      if (Types) Types->Add(std::make_unique<TQvlTypeDef>(std::move(name), typeCode, superTypeCode));
    }
  }

  // 6: counts and sizes.
  const int16_t columnCount = r.Int16();
  // The record size and capacity read above are judged only here, together with the column count.
  // A table has at least one column, so a count of 0 is refused too.
  if (columnCount <= 0 || columnCount > kQvlMaxColumns || recordSize <= 0 || Capacity <= 0)
    RaiseCorruptHeader();
  FRecordSize = static_cast<uint16_t>(recordSize);

  // 7: columns.
  TQvlColumnDefs ownColumns;
  // The columns are built even when the caller wants none, because the check of the record size
  // below needs them. A list passed in must be empty: it is not cleared here, and its count is
  // compared with the stored one.
  TQvlColumnDefs& columns = ColumnDefs ? *ColumnDefs : ownColumns;
  for (int16_t i = 0; i < columnCount; ++i) {
    const auto type = static_cast<int16_t>(r.Int8());
    const String name = r.WideStr16();
    // Only the low 16 bits of the stored options count; MakeColumnDef hands them on as a 16-bit
    // value.
    const uint32_t options = static_cast<uint32_t>(r.Int32()) & 0xFFFF;
    const int16_t size = r.Int16();
    const String calculation = r.WideStr16();
    String extra;
    int16_t scaleOrPrecision = 0;
    switch (type) {
      case kQvlTypeString:
      case kQvlTypeWideString:
        extra = r.WideStr16();
        r.Skip(2);
        break;
      case kQvlTypeMemo:
      case kQvlTypeWideMemo:
      case kQvlTypeEnum:
      case kQvlTypeLink:
      case kQvlTypeRelation:
        extra = r.WideStr16();
        break;
      case kQvlTypeFloat:
      case kQvlTypeTime:
        scaleOrPrecision = r.Int8();
        break;
      default:
        break;
    }
    std::unique_ptr<TQvlColumnDef> def =
        MakeColumnDef(name, type, CollationName, FLevel, extra, options, scaleOrPrecision, size);
    if (!calculation.empty()) def->SetCalculation(FServices->CreateCalculation(calculation, FLevel));
    AddColumnDef(columns, std::move(def));
  }

  // 8: the columns must describe the stored record.
  if (columns.Count() != columnCount || columns.RecordSize() != FRecordSize) RaiseCorruptHeader();

  // 9: the record-id column takes the stored index text.
  if (auto* recordId = dynamic_cast<TQvlRecordIdColumnDef*>(columns.FindFirst(kQvlTypeRecordId))) {
    recordId->SetIndexSpec(indexSpec);
    recordId->SetUniqueIdInfo(uniqueIdInfo);
  } else if (!indexSpec.empty()) {
    // An index text without a record-id column to take it means that the block contradicts itself.
    RaiseCorruptHeader();
  }

  // 10: candidate keys.
  if (KeyDefs) KeyDefs->Clear();
  // The three lists from here on work alike: a count of 0 is fine, a negative one is refused, and
  // one that is too large raises once the reader runs out of bytes.
  const int16_t keys = r.Int16();
  if (keys < 0) RaiseCorruptHeader();
  for (int16_t i = 0; i < keys; ++i) {
    const bool primary = r.Int8() != 0;
    String name = r.WideStr16();
    const String columnNames = r.WideStr16();
    // The entry is read in full even when the caller passed no list, because the next field can
    // only be found by reading past this one. Checks and foreign keys follow the same rule.
    if (KeyDefs)
      KeyDefs->Add(std::make_unique<TQvlCandidateKeyDef>(std::move(name), columnNames, primary));
  }

  // 11: checks.
  const int16_t checks = r.Int16();
  if (checks < 0) RaiseCorruptHeader();
  for (int16_t i = 0; i < checks; ++i) {
    String name = r.WideStr16();
    const String source = r.WideStr16();
    (void)r.WideStr16();
    if (CheckDefs)
      CheckDefs->Add(std::make_unique<TQvlCheckDef>(std::move(name),
                                                    FServices->CreateCondition(source, FLevel)));
  }

  // 12: foreign keys.
  const int16_t foreignKeys = r.Int16();
  if (foreignKeys < 0) RaiseCorruptHeader();
  for (int16_t i = 0; i < foreignKeys; ++i) {
    String name = r.WideStr16();
    const String columnNames = r.WideStr16();
    String parentTable = r.WideStr16();
    const String parentColumnNames = r.WideStr16();
    // The update action comes before the delete action, as written. Each is read in its own
    // statement, since the order in which a call's arguments are evaluated is not fixed and the
    // two could be swapped.
    const TQvlReferentialAction update = ReadAction(r);
    const TQvlReferentialAction del = ReadAction(r);
    if (ForeignKeyDefs)
      ForeignKeyDefs->Add(TQvlForeignKeyDef::CreateStr(std::move(name), columnNames,
                                                       std::move(parentTable), parentColumnNames,
                                                       update, del));
  }
}

}  // namespace engine
