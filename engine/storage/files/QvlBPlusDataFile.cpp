// The B+ tree table data file: header and schema block through the base,
// records through the tree. Tree pages are numbered after the header region
// (magic, tree header, index names, schema block), so the tree never writes
// over it; the tree's page size is chosen from the record size.
#include "engine/storage/files/QvlBPlusDataFile.h"

#include <cstring>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"

namespace engine {

namespace {

constexpr int16_t kMaxLevel = 6;
constexpr int32_t kRecordNotFound = -19;
// Tree header fields, relative to the tree's offset.
constexpr int32_t kTreePageCount = 0;
constexpr int32_t kTreeHeight = 4;
constexpr int32_t kTreeRoot = 6;
constexpr int32_t kTreeFreeHead = 10;
constexpr int32_t kTreePageSize = 14;
constexpr int32_t kTreeItemCount = 18;
constexpr int32_t kTreeHeaderSize = 22;
constexpr int32_t kTreePageSizes[] = {4096, 8192, 16384, 32768};

int32_t RecordIdOf(const void* Item) {
  int32_t id;
  std::memcpy(&id, Item, sizeof id);  // little-endian hosts only (the file is LE)
  return id;
}

// Records sort by their record id, signed.
bool IsLessById(const void* X, const void* Y, void*, TVglOptions, void*) {
  return RecordIdOf(X) < RecordIdOf(Y);
}

}  // namespace

TQvlBPlusDataFile::TQvlBPlusDataFile(TQvlServices* Services,
                                     std::unique_ptr<TQvlClientStorage> Storage)
    : TQvlDataFile(Services, std::move(Storage)),
      FTree(std::make_unique<TQvlBPlusTree>(*FStorage, 6, kQvlBPlusTreeHeaderOffset, IsLessById)) {}

TQvlBPlusDataFile::~TQvlBPlusDataFile() {
  try {
    TQvlBPlusDataFile::Close();
  } catch (...) {
    // Destructors never throw.
  }
}

int32_t TQvlBPlusDataFile::TreePageSizeFor(int32_t RecordSize) {
  for (const int32_t size : kTreePageSizes)
    if (RecordSize <= TQvlBPlusTree::MaxItemSizeFor(size)) return size;
  return 0;
}

int32_t TQvlBPlusDataFile::HeaderPages(int64_t SchemaEnd, int32_t PageSize) {
  return static_cast<int32_t>((SchemaEnd + PageSize - 1) / PageSize);
}

// ---------------------------------------------------------------- layout

int64_t TQvlBPlusDataFile::GetStorageSize() const {
  if (!FTree->IsOpen()) return 0;
  return int64_t{FTree->GetPageSize()} * FTree->PageCount();
}

int32_t TQvlBPlusDataFile::GetRecordCount() const { return FTree->GetItemCount(); }

const void* TQvlBPlusDataFile::Probe(int32_t RecNo) const {
  std::memcpy(FProbe.data(), &RecNo, sizeof RecNo);
  return FProbe.data();
}

// ---------------------------------------------------------------- open, create

int16_t TQvlBPlusDataFile::Open(bool ReadOnly, bool Exclusive, TmkCryptor* Cryptor,
                                int32_t& Capacity, String& CollationName, TQvlNamedDefs* Types,
                                TQvlColumnDefs* ColumnDefs, TQvlNamedDefs* CheckDefs,
                                TQvlNamedDefs* KeyDefs, TQvlNamedDefs* ForeignKeyDefs) {
  try {
    if (!FStorage->IsOpen()) {
      // The header region is read in pages of this size; the tree then
      // switches the storage to its own page size.
      FStorage->SetPageSize(kQvlDataFilePageSize);
      FStorage->Open(ReadOnly, Exclusive);
    }
    FPage = FStorage->CreatePageSite();
    FRecordSize = 0;
    FRecordIdPosition = 0;
    uint8_t head[kQvlBPlusTreeHeaderOffset];
    if (ReadData(head, sizeof head, false, 0) < 0) throw EQvlEngine(kMsgFileReadError, {FileName()});
    if (TmkMemory::ReadInt32(head, 0) != kQvlBPlusMagic) RaiseCorruptHeader();
    const int16_t level = TmkMemory::ReadInt16(head, 4);
    if (level < 1 || level > kMaxLevel) RaiseCorruptHeader();
    FLevel = level;
    FNextRecordId = TmkMemory::ReadInt32(head, 6);
    const uint8_t method = head[10];
    if (method > static_cast<uint8_t>(TQvlEncryptionMethod::temRijndael)) RaiseCorruptHeader();
    if (!Cryptor) throw EQvlEngine(kMsgInvalidCredentials, {FileName()});
    Cryptor->SetEncryptionMethod(ToMkEncryptionMethod(static_cast<TQvlEncryptionMethod>(method)));
    if (!Cryptor->Initialize()) throw EQvlEngine(kMsgInvalidCredentials, {FileName()});
    FCryptor = Cryptor;

    if (const int16_t rc = ReadIndexNames(); rc < 0)
      throw EQvlEngine(static_cast<int16_t>(-rc), {FileName()});
    TQvlColumnDefs ownColumns;
    TQvlColumnDefs& columns = ColumnDefs ? *ColumnDefs : ownColumns;
    int64_t position = kQvlBPlusSchemaOffset;
    ReadSchemaBlock(position, Capacity, Types, &columns, CheckDefs, KeyDefs, ForeignKeyDefs,
                    CollationName);
    FSchemaEnd = position;
    // Records are ordered by the record id in their first four bytes.
    if (columns.Count() == 0 || columns.GetColumnDef(0)->ColumnType() != kQvlTypeRecordId ||
        FRecordIdPosition != 0 || FRecordSize < sizeof(int32_t))
      RaiseCorruptHeader();

    // The tree changes the storage's page size: nothing may stay attached.
    UnloadPages();
    FTree->Open(nullptr);
    CheckTreeHeader();
    FTempItemPtr.assign(FRecordSize, 0);
    FProbe.assign(FRecordSize, 0);
  } catch (...) {
    Close();
    FLevel = -1;
    throw;
  }
  return 0;
}

void TQvlBPlusDataFile::CheckTreeHeader() {
  const int32_t pageSize = FTree->GetPageSize();
  FFirstTreePage = HeaderPages(FSchemaEnd, pageSize);
  uint8_t tree[kTreeHeaderSize];
  if (ReadData(tree, sizeof tree, false, kQvlBPlusTreeHeaderOffset) < 0)
    throw EQvlEngine(kMsgFileReadError, {FileName()});
  const int32_t pages = TmkMemory::ReadInt32(tree, kTreePageCount);
  const int16_t height = TmkMemory::ReadInt16(tree, kTreeHeight);
  const int32_t root = TmkMemory::ReadInt32(tree, kTreeRoot);
  const int32_t freeHead = TmkMemory::ReadInt32(tree, kTreeFreeHead);
  // The tree has checked the rest; here: no tree page inside the header
  // region, and items of the record size fit its pages.
  if (pages < FFirstTreePage || (height > 0 && root < FFirstTreePage) ||
      (freeHead != 0 && freeHead < FFirstTreePage) || FRecordSize > FTree->MaxItemSize())
    RaiseCorruptHeader();
}

void TQvlBPlusDataFile::WriteEmptyTreeHeader() {
  uint8_t tree[kTreeHeaderSize] = {};
  TmkMemory::WriteInt32(tree, kTreePageCount, FFirstTreePage);
  TmkMemory::WriteInt32(tree, kTreePageSize, FTree->GetPageSize());
  if (WriteData(tree, sizeof tree, false, kQvlBPlusTreeHeaderOffset) < 0)
    throw EQvlEngine(kMsgFileWriteError, {FileName()});
  FStorage->SetPageCount(FFirstTreePage);
}

int16_t TQvlBPlusDataFile::NewFile(int16_t Level, TmkCryptor* Cryptor, int32_t Capacity,
                                   const String& CollationName, const TQvlNamedDefs* Types,
                                   const TQvlColumnDefs* ColumnDefs,
                                   const TQvlNamedDefs* CheckDefs, const TQvlNamedDefs* KeyDefs,
                                   const TQvlNamedDefs* ForeignKeyDefs) {
  if (Level < 1 || Level > kMaxLevel) return SetError(kMsgUnknownTableVersion, platform::rtl::FormatArgs{});
  FLevel = Level;
  const TQvlColumnDef* first =
      ColumnDefs && ColumnDefs->Count() > 0 ? ColumnDefs->GetColumnDef(0) : nullptr;
  if (!first || first->ColumnType() != kQvlTypeRecordId) {
    SetError(kMsgNotAtTableLevel, {FileName(), u"First column must be a record id"});
    return -9999;
  }
  const int32_t recordSize = ColumnDefs->RecordSize();
  const int32_t pageSize = TreePageSizeFor(recordSize);
  if (pageSize == 0)
    return SetError(kMsgNotAtTableLevel, {FileName(), u"Records larger than 8176 bytes"});
  // Checked before the file exists, so that a refused key leaves none.
  if (Cryptor && !Cryptor->Initialize()) return SetError(kMsgInvalidPassword, platform::rtl::FormatArgs{});
  if (const int16_t rc = CreateNewStorage(); rc < 0) return rc;
  FCryptor = Cryptor;
  try {
    FRecordSize = static_cast<uint16_t>(recordSize);
    FRecordIdPosition = 0;
    FNextRecordId = 0;
    // The tree starts page 0 afresh; the header and schema go in after it.
    FTree->New(pageSize, nullptr);
    TQvlHeaderWriter w;
    w.Int32(kQvlBPlusMagic);
    w.Int16(FLevel);
    w.Int32(0);
    w.Int8(static_cast<uint8_t>(ToQvlEncryptionMethod(
        FCryptor ? FCryptor->EncryptionMethod() : TmkEncryptionMethod::emNone)));
    if (WriteData(w.Data().data(), static_cast<int32_t>(w.Size()), false, 0) < 0)
      throw EQvlEngine(kMsgFileWriteError, {FileName()});
    if (const int16_t rc = WriteIndexNames(); rc < 0)
      throw EQvlEngine::WithMessage(static_cast<int16_t>(-rc), FServices->LastErrorMsg());
    int64_t position = kQvlBPlusSchemaOffset;
    WriteSchemaBlock(position, Capacity, Types, ColumnDefs, CheckDefs, KeyDefs, ForeignKeyDefs,
                     CollationName);
    FSchemaEnd = position;
    FFirstTreePage = HeaderPages(FSchemaEnd, pageSize);
    WriteEmptyTreeHeader();
    if (const auto* recordId = dynamic_cast<const TQvlRecordIdColumnDef*>(first))
      if (WriteNextRecordId(recordId->StartValue) < 0) throw EQvlEngine(kMsgFileWriteError, {FileName()});
    FNextRecordId = ReadNextRecordId();
    FTempItemPtr.assign(FRecordSize, 0);
    FProbe.assign(FRecordSize, 0);
  } catch (const EQvlEngine& e) {
    AbandonNewFile();
    return FServices->SetLastError(e);
  } catch (...) {
    AbandonNewFile();
    throw;
  }
  return 0;
}

void TQvlBPlusDataFile::AbandonNewFile() noexcept {
  try {
    FTree->Close();
  } catch (...) {
  }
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
}

int16_t TQvlBPlusDataFile::Close() {
  FTree->Close();
  FTempItemPtr.clear();
  FProbe.clear();
  return TQvlDataFile::Close();
}

// ---------------------------------------------------------------- whole file

int16_t TQvlBPlusDataFile::Clear() {
  // The tree's own clearing cuts the file to its first page, which would
  // take the schema block with it: keep the header region's later pages
  // and put them back, then mark the tree empty after them.
  const int32_t pageSize = FTree->GetPageSize();
  const int64_t regionEnd = int64_t{FFirstTreePage} * pageSize;
  std::vector<uint8_t> region(static_cast<size_t>(regionEnd - pageSize));
  if (!region.empty() &&
      ReadData(region.data(), static_cast<int32_t>(region.size()), false, pageSize) < 0)
    return -2;
  FTree->Clear();
  if (!region.empty() &&
      WriteData(region.data(), static_cast<int32_t>(region.size()), false, pageSize) < 0)
    return -3;
  WriteEmptyTreeHeader();
  return 0;
}

int16_t TQvlBPlusDataFile::Flush() {
  // The tree sizes the file to its page count, the header region included.
  try {
    FTree->Flush();
  } catch (const EQvlPageManager&) {
    return SetError(kMsgFileWriteError, {FileName()});
  }
  return TQvlDataFile::Flush();
}

void TQvlBPlusDataFile::Undo() { FTree->Undo(); }

void TQvlBPlusDataFile::Invalidate() {
  FTree->Update();
  CheckTreeHeader();
}

void TQvlBPlusDataFile::UpdateDir() { FTree->UpdateDir(); }

// ---------------------------------------------------------------- records

int32_t TQvlBPlusDataFile::GetFirstRecordNo() const {
  if (FTree->FindFirst(FTempItemPtr.data(), FRecordSize) != 0) return kRecordNotFound;
  return RecordIdOf(FTempItemPtr.data());
}

int32_t TQvlBPlusDataFile::GetLastRecordNo() const {
  if (FTree->FindLast(FTempItemPtr.data(), FRecordSize) != 0) return kRecordNotFound;
  return RecordIdOf(FTempItemPtr.data());
}

// Ids must grow along the walk: a damaged page out of order would
// otherwise send a caller walking by id round in circles.
int32_t TQvlBPlusDataFile::GetNextRecordNo(int32_t RecNo) const {
  if (FTree->FindNext(Probe(RecNo), FTempItemPtr.data(), FRecordSize) != 0) return kRecordNotFound;
  const int32_t next = RecordIdOf(FTempItemPtr.data());
  if (next <= RecNo) RaiseTreeDamaged(*FStorage);
  return next;
}

int32_t TQvlBPlusDataFile::GetPrevRecordNo(int32_t RecNo) const {
  if (FTree->FindPrev(Probe(RecNo), FTempItemPtr.data(), FRecordSize) != 0) return kRecordNotFound;
  const int32_t prev = RecordIdOf(FTempItemPtr.data());
  if (prev >= RecNo) RaiseTreeDamaged(*FStorage);
  return prev;
}

int16_t TQvlBPlusDataFile::ReadRecord(int32_t RecNo, void* Buffer) {
  if (FTree->Find(Probe(RecNo), Buffer, FRecordSize) != 0) return kRecordNotFound;
  return 0;
}

bool TQvlBPlusDataFile::IsStored(int32_t RecNo) const {
  return FTree->Find(Probe(RecNo), FTempItemPtr.data(), FRecordSize) == 0 &&
         RecordIdOf(FTempItemPtr.data()) == RecNo;
}

int16_t TQvlBPlusDataFile::ReadStoredRecord(int32_t RecNo, void* Buffer) {
  if (!IsStored(RecNo)) return kRecordNotFound;
  std::memcpy(Buffer, FTempItemPtr.data(), FRecordSize);
  return 0;
}

// The tree takes equal items, but two records never share an id: a write
// or insert under an id already stored is refused before anything changes.
int16_t TQvlBPlusDataFile::WriteRecord(int32_t RecNo, const void* Buffer) {
  const int32_t id = RecordIdOf(Buffer);
  if (id != RecNo && IsStored(id)) return SetError(kMsgUniqueViolation, {FileName()});
  // A record whose id changed moves to its new place; a missing RecNo
  // leaves nothing to remove.
  (void)DeleteRecord(RecNo);
  FTree->Insert(Buffer, FRecordSize);
  return 0;
}

int32_t TQvlBPlusDataFile::InsertRecord(const void* RecBuffer) {
  const int32_t id = RecordIdOf(RecBuffer);
  if (IsStored(id)) return SetError(kMsgUniqueViolation, {FileName()});
  FTree->Insert(RecBuffer, FRecordSize);
  return id;
}

int16_t TQvlBPlusDataFile::DeleteRecord(int32_t RecNo) {
  return FTree->Delete(Probe(RecNo)) ? 0 : kRecordNotFound;
}

}  // namespace engine
