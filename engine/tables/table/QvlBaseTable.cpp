// The base table's structure: file naming, creating a new table, opening and
// setting it up, closing, the column definitions, the index slots and
// renaming. Locking lives in QvlBaseTableLocks.cpp.
#include "engine/tables/table/QvlBaseTable.h"

#include <algorithm>
#include <utility>

#include "engine/storage/base/QvlIdentifiers.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/files/QvlBPlusDataFile.h"
#include "engine/storage/files/QvlChangeRecord.h"
#include "engine/storage/files/QvlCommitRecord.h"
#include "engine/storage/files/QvlHeapDataFile.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/storage/types/QvlEnumType.h"
#include "engine/storage/types/QvlRecordFields.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/relation/QvlSession.h"
#include "engine/tables/table/QvlTableLockGuard.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/ScopeExit.h"

namespace engine {

namespace os = platform::os;
using platform::rtl::FormatArgs;
using platform::rtl::SameText;

// Returns 0 when no transaction isolation is set, otherwise the negative result of the recorded
// error, with Change as the text that names the refused action.
int16_t RefuseInTransaction(TQvlServices& Services, const String& Change) {
  if (Services.GetIsolationLevel() == TQvlIsolationLevel::tilNone) return 0;
  return Services.SetLastError(kMsgNotSupported, {Change + u" inside a transaction"});
}

String TableChangeText(const String& Name) { return u"changing table \"" + Name + u"\""; }

namespace {

// Option bits of AddColumn.
constexpr uint32_t kAddCalcAtInit = 0x01;
// With this bit AddColumn does not turn RangeOrFormula into a calculation, even when the text is
// not empty.
constexpr uint32_t kAddNoCalculation = 0x02;
// Also kept in the column's own option word, as AddColumn passes the low 16 bits of its options on
// to the definition.
constexpr uint32_t kAddNullable = 0x20;
constexpr uint32_t kAddUnindexedLink = 0x40;
// The system index names of link columns end in a single digit from 1 to 9, so a tenth indexed
// link would have no name.
constexpr int32_t kMaxLinkColumns = 9;

// Stored names may use "\" as the separator.
String SlashPath(const String& Path) {
  String p = Path;
  std::replace(p.begin(), p.end(), u'\\', u'/');
  return p;
}

// Removes just the last extension, so "a.b.ind" becomes "a.b"; a name without one is returned
// unchanged.
String WithoutExt(const String& Name) {
  const String ext = os::ExtractFileExt(Name);
  return Name.substr(0, Name.size() - ext.size());
}

bool IsIndexFileExt(const String& Ext) { return SameText(Ext, u".ind") || SameText(Ext, u".qvli"); }

// Copies Source's definitions into Target unless they are the same list.
void CopyDefs(const TQvlNamedDefs* Source, TQvlNamedDefs& Target) {
  // Without the second test, passing the table's own list would clear the source before it is
  // copied. A null source leaves Target as it is.
  if (Source == nullptr || Source == &Target) return;
  Target.Clear();
  // Cloning gives Target its own definitions, so the two lists can be changed and freed
  // independently.
  for (int32_t i = 0; i < Source->Count(); ++i) Target.Add(Source->GetItem(i)->Clone());
}

bool ContainsNoCase(const String& Text, const String& Part) {
  return platform::rtl::UpperCase(Text).find(platform::rtl::UpperCase(Part)) != String::npos;
}

// Characters of identifiers of tables below level 4: ASCII letters first,
// then ASCII letters, digits and "_".
bool IsRestrictedIdentifier(const String& Name) {
  // Applies below level 4. An empty name fails here, which also makes the access to the first
  // character below valid.
  if (Name.empty() || Name.size() > static_cast<size_t>(kMaxIdentifierLength)) return false;
  auto letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
  if (!letter(Name[0])) return false;
  return std::all_of(Name.begin(), Name.end(),
                     [&](char16_t c) { return letter(c) || (c >= u'0' && c <= u'9') || c == u'_'; });
}

}  // namespace

TQvlBaseTable::TQvlBaseTable(TQvlServices& Services) : TQvlRelation(Services), FCryptor(std::make_unique<TmkCryptor>()) {
  // -1 marks "no such index"; InitSystemIndexes fills the three numbers in when the table is set
  // up.
  FIdIndexNo = -1;
  FInrIndexNo = -1;
  FPrimIndexNo = -1;
}

TQvlBaseTable::~TQvlBaseTable() {
  try {
    // The derived part of the object is already gone here, so virtual calls made while closing
    // reach the versions of this class or its bases.
    if (GetActive()) Close();
  } catch (...) {
    // A destructor gives back what it can and never throws.
  }
  FRedoLog.reset();
  FLockFile.reset();
}

// ---------------------------------------------------------------- properties

bool TQvlBaseTable::GetActive() const { return FDataFile && FDataFile->IsOpen(); }

// A table counts as read-only when none of the access bits is set; a single one of them makes it
// writable.
bool TQvlBaseTable::GetReadOnly() { return (FRights & kQvlRightsAccess) == 0; }

bool TQvlBaseTable::GetExclusive() { return (FRights & kQvlRightExclusiveDb) != 0; }

String TQvlBaseTable::GetFullName() { return os::ExtractFileName(SlashPath(FFileName)); }

String TQvlBaseTable::GetName() { return WithoutExt(GetFullName()); }

String TQvlBaseTable::StoredName() {
  TmkFileSystem* fs = GetFileSystem();
  // Without a file system the spelling on disk cannot be looked up, and the name as it was given
  // has to do.
  if (fs == nullptr) return GetName();
  // The exact spelling wins where names differing in case are two files.
  if (dynamic_cast<TmkOSFileSystem*>(fs) != nullptr) {
    return WithoutExt(os::ExtractFileName(os::ResolvePath(fs->ExpandFileName(FFileName))));
  }
  TmkFindFileRec found;
  String name = GetFullName();
  // A file system that is not the operating system's reports the stored spelling through its
  // search. If nothing is found, the given name stays. The search is closed either way.
  if (fs->FindFirstFile(FFileName, 0, found) && !found.Name.empty()) name = found.Name;
  fs->FindFileClose(found);
  return WithoutExt(name);
}

String TQvlBaseTable::GetFileDirectory(TQvlIndexKind) { return os::ExtractFilePath(SlashPath(FFileName)); }

const TQvlSortDef& TQvlBaseTable::GetNativeSortDef() {
  // Made on first use, so the sort definition can be asked for before the table was created or
  // opened.
  if (!FNativeSortDef) FNativeSortDef = std::make_unique<TQvlSortDef>(kQvlNativeSortName);
  return *FNativeSortDef;
}

int32_t TQvlBaseTable::GetRecordCount() { return FDataFile && FDataFile->IsOpen() ? FDataFile->RecordCount() : 0; }

uint64_t TQvlBaseTable::DataChangeCount() const {
  // 0 stands for a table without a data file or storage as well as for one without changes.
  const TQvlClientStorage* storage = FDataFile ? FDataFile->Storage() : nullptr;
  return storage ? storage->ChangeCount() : 0;
}

int32_t TQvlBaseTable::GetRecordSize() { return FColumnDefs->RecordSize(); }

TQvlCheckDef* TQvlBaseTable::GetConstraint(int32_t Index) {
  return static_cast<TQvlCheckDef*>(FChecks.GetItem(Index));
}

TQvlForeignKeyDef* TQvlBaseTable::GetIntegrityRule(int32_t Index) {
  return static_cast<TQvlForeignKeyDef*>(FForeignKeyDefs.GetItem(Index));
}

TQvlCandidateKeyDef* TQvlBaseTable::GetCandidateKeyDef(int32_t Index) const {
  return static_cast<TQvlCandidateKeyDef*>(FKeyDefs.GetItem(Index));
}

TQvlEncryption* TQvlBaseTable::GetEncryption() { return FCryptor->Encryption(); }

TQvlEncryptionMethod TQvlBaseTable::GetEncryptionMethod() const {
  return ToQvlEncryptionMethod(FCryptor->EncryptionMethod());
}

void TQvlBaseTable::SetEncryptionMethod(TQvlEncryptionMethod Value) {
  // The classic method has an older variant below level 5, so FLevel must be right before the
  // method is set.
  if (Value == TQvlEncryptionMethod::temClassic && FLevel < 5) {
    FCryptor->SetEncryptionMethod(TmkEncryptionMethod::emClassic1);
  } else {
    FCryptor->SetEncryptionMethod(ToMkEncryptionMethod(Value));
  }
}

String TQvlBaseTable::GetCollationName() const {
  return FCollationName.empty() ? String(kQvlDefaultCollationName) : FCollationName;
}

void TQvlBaseTable::SetCollationName(const String& Value) {
  // The default collation is stored as an empty string, and GetCollationName turns it back into
  // the name. Code that reads FCollationName directly must expect the empty form.
  FCollationName = Value == kQvlDefaultCollationName ? String() : Value;
}

void TQvlBaseTable::SetFileName(const String& Value) {
  FFileName = Value;
  // Keeps the standard name in step with the file name. Rename assigns FFileName directly for its
  // short swaps and calls this method once the files have moved.
  SetStdName(CalcStdTableName(GetFullName()));
}

TmkFileSystem* TQvlBaseTable::GetIndexFileSystem(TQvlIndexKind) { return GetFileSystem(); }

TmkFileSystem* TQvlBaseTable::GetFileSystem() const {
  // The file system of the data file wins, and FFileSystem covers the time before a data file
  // exists and after it was closed.
  if (FDataFile && FDataFile->FileSystem()) return FDataFile->FileSystem();
  return FFileSystem;
}

int64_t TQvlBaseTable::GetStorageSize() const { return FDataFile && FDataFile->IsOpen() ? FDataFile->StorageSize() : 0; }

int64_t TQvlBaseTable::GetMemoStorageSize() const { return FMemo && FMemo->IsOpen() ? FMemo->FileSize() : 0; }

int64_t TQvlBaseTable::GetBlobStorageSize() const { return FBlob && FBlob->IsOpen() ? FBlob->FileSize() : 0; }

String TQvlBaseTable::GetBlobBaseDir(int16_t) { return PhysicalDirectory(); }

String TQvlBaseTable::PhysicalDirectory() const {
  // The tables of a single-file database lie inside a container, so the directory on the disk is
  // that of the lock file system, not the table's path within the container.
  if (FServices->DatabaseType() == TQvlDatabaseType::dbtSingleFile && FServices->LockFileSystem() != nullptr) {
    return os::IncludeTrailingPathDelimiter(SlashPath(FServices->LockFileSystem()->GetBaseDirectory()));
  }
  TmkFileSystem* fs = GetFileSystem();
  const String expanded = fs ? fs->ExpandFileName(FFileName) : FFileName;
  return os::IncludeTrailingPathDelimiter(os::ExtractFilePath(SlashPath(expanded)));
}

String TQvlBaseTable::MemoFileName() const {
  // Derived from FFileName even while the data file is being made under its hidden name, so the
  // memo file has its final name from the start. BlobFileName works the same way.
  return os::ChangeFileExt(FFileName, FLevel >= 6 ? u".qvlm" : u".mmo");
}

String TQvlBaseTable::BlobFileName() const {
  return os::ChangeFileExt(FFileName, FLevel >= 6 ? u".qvlb" : u".blb");
}

// A B+ tree data file only for level 6 tables that start with the record-id
// column "_XXX" and whose records its tree pages can hold; any other table,
// a larger record too, gets a heap data file.
bool TQvlBaseTable::UsesHeapFile() const {
  if (FLevel < 6 || FColumnDefs->Count() == 0) return true;
  const TQvlColumnDef& first = *FColumnDefs->GetColumnDef(0);
  return !(first.ColumnType() == kQvlTypeRecordId && CompareTextBuiltIn(first.Name, u"_XXX") == 0 &&
           TQvlBPlusDataFile::TreePageSizeFor(FColumnDefs->RecordSize()) != 0);
}

// The storage gets this session's handle and the shared page manager. It has no file name yet,
// which the caller must set before opening or creating the file.
std::unique_ptr<TQvlClientStorage> TQvlBaseTable::NewStorage(TmkFileSystem* FileSystem, TmkCryptor* Cryptor) const {
  return std::make_unique<TQvlClientStorage>(GetPageManager(), FileSystem, FServices->SessionHdl(), Cryptor);
}

// ---------------------------------------------------------------- creating

int16_t TQvlBaseTable::NewFile(TmkFileSystem* FileSystem, const TQvlNamedDefs* CheckDefs,
                               const TQvlNamedDefs* KeyDefs, const TQvlNamedDefs* ForeignKeyDefs) {
  CopyDefs(CheckDefs, FChecks);
  CopyDefs(KeyDefs, FKeyDefs);
  CopyDefs(ForeignKeyDefs, FForeignKeyDefs);
  ColumnDefsChanged();
  FFileSystem = FileSystem;
  auto storage = NewStorage(FileSystem, nullptr);
  // A table built aside is put in place whole by the catalog; any other is
  // made under the hidden name, beside a record that says so (written
  // first), so that the next opener takes a dead creation's files for what
  // they are.
  FMakingFileName = DeepFlush() && !BuiltAside ? HiddenName(FFileName) : String();
  if (!FMakingFileName.empty()) {
    // Never over a table of the name, nor over what a change left.
    const String record = MoveRecordName(FFileName);
    // The table itself, its hidden form and the record are checked before anything is written.
    // FMakingFileName is cleared on refusal, so that a later close has nothing to publish.
    for (const String& taken : {FFileName, FMakingFileName, record}) {
      if (!FileMayExist(*FileSystem, taken)) continue;
      FMakingFileName.clear();
      return FServices->SetLastError(kMsgFileExists, {taken});
    }
    const TQvlChangeRecord making{TQvlChangeKind::ckCreate, os::ExtractFileName(SlashPath(FFileName)), {}, {}};
    if (!WriteChangeRecord(*FileSystem, record, making, true)) {
      FMakingFileName.clear();
      // A failed write can leave part of a record behind, and such a remnant would block the next
      // attempt at the test above.
      RemoveChangeRecord(*FileSystem, record);
      return FServices->SetLastError(kMsgFileWriteError, {record});
    }
  }
  storage->SetName(FMakingFileName.empty() ? FFileName : FMakingFileName);
  // Asked after the definitions were copied, because the choice depends on the level, the first
  // column and the record size. Opening goes by the file's first bytes instead.
  if (UsesHeapFile()) {
    FDataFile = std::make_unique<TQvlHeapDataFile>(FServices, std::move(storage));
  } else {
    FDataFile = std::make_unique<TQvlBPlusDataFile>(FServices, std::move(storage));
  }
  int16_t result = FDataFile->NewFile(FLevel, FCryptor.get(), FCapacity, FCollationName, nullptr, FColumnDefs.get(),
                                      &FChecks, &FKeyDefs, &FForeignKeyDefs);
  // A table made under deep flush keeps it while it is being defined.
  FRights = kQvlNewFileRights | (FRights & kQvlRightDeepFlush);
  std::vector<String> created;
  // Collects the names in the order the files are made, so that a failure further down can delete
  // just the files this call created.
  if (result >= 0) created.push_back(FMakingFileName.empty() ? FFileName : FMakingFileName);
  auto makeCompanion = [&](TQvlBlockedBinaryFile& file, const String& name) {
    file.SetVersion(FLevel);
    file.SetEncryption(FCryptor->Encryption());
    // The version and the encryption are set before the file is made, since its header is written
    // by this call.
    int16_t rc = file.NewFile();
    if (rc >= 0) created.push_back(name);
    // The file's header went through a storage closed since, which no sync
    // of the table covers: under deep flush it is on the disk as made,
    // before anything that names the file is.
    if (rc >= 0 && DeepFlush() && !SyncFileToDisk(*FileSystem, name)) {
      // The lambda writes to the method's own result, so a failed memo file also keeps the blob
      // file from being made.
      result = FServices->SetLastError(kMsgFileWriteError, {name});
      return;
    }
    // Making and opening are two steps, and the file must be open for the table to use it. The
    // first argument asks for write access.
    if (rc >= 0) rc = file.Open(false, GetExclusive());
    if (rc < 0) result = FServices->SetLastError(static_cast<int16_t>(-rc), {StdName()});
  };
  if (result >= 0 && FHasMemo) {
    auto memoStorage = NewStorage(FileSystem, nullptr);
    memoStorage->SetName(MemoFileName());
    FMemo = std::make_unique<TQvlMemoFile>(std::move(memoStorage));
    makeCompanion(*FMemo, MemoFileName());
  }
  if (result >= 0 && FHasBlob) {
    auto blobStorage = NewStorage(FileSystem, nullptr);
    blobStorage->SetName(BlobFileName());
    FBlob = std::make_unique<TQvlBlobFile>(std::move(blobStorage));
    // Must be set before makeCompanion creates the file.
    FBlob->SetBlockSize(FServices->DefBlobBlockSize);
    makeCompanion(*FBlob, BlobFileName());
  }
  if (result < 0) {
    Undo();
    Close();
    FDataFile.reset();
    // A table that could not be made whole leaves none of its files behind,
    // and then no record of its making.
    for (const String& name : created) FileSystem->DeleteFile(name);
    if (!FMakingFileName.empty()) RemoveChangeRecord(*FileSystem, MoveRecordName(FFileName));
    FMakingFileName.clear();
    return result;
  }
  // From here the new table is in the same state as one that DoOpen has opened: native order, own
  // relation number and a record buffer of the final record size.
  FNativeSortDef = std::make_unique<TQvlSortDef>(kQvlNativeSortName);
  FBaseRelations = RltnIdxSetOf(FRltnIdx);
  AllocRecBuffer(GetRecordSize());
  Flush(false);
  return 0;
}

// ---------------------------------------------------------------- opening

int16_t TQvlBaseTable::OpenDataFile(TmkFileSystem* FileSystem) {
  // Opens the storage without the cryptor, reads the first bytes to learn which kind of data file
  // it is, and hands the open storage to the matching class. That class fills in the columns,
  // checks and keys. Failures leave by exception, which DoOpen turns into a result.
  auto storage = NewStorage(FileSystem, nullptr);
  storage->SetName(FFileName);
  storage->SetPageSize(kQvlDataFilePageSize);
  try {
    // The storage layer's exceptions are translated into engine errors that name the table file.
    // The two specific cases stand before the general one, which would otherwise hide them if it
    // were tried first.
    storage->Open(GetReadOnly(), GetExclusive());
  } catch (const EQvlPMStorageAccessDenied&) {
    throw EQvlEngine(kMsgNoWriteAccess, {FFileName});
  } catch (const EQvlPMStorageNotFound&) {
    throw EQvlEngine(kMsgFileNotFound, {FFileName});
  } catch (const EQvlPageManager&) {
    throw EQvlEngine(kMsgCannotOpenFile, {FFileName});
  }
  uint8_t head[4] = {};
  int32_t read = 0;
  try {
    // Read directly from the storage, as the file class that knows the header is not chosen yet.
    read = storage->ReadDirect(0, head, 4);
  } catch (const platform::rtl::Exception&) {
    // A damaged container says so by raising: the table cannot be read.
    throw EQvlEngine(kMsgFileReadError, {FFileName});
  }
  // A file shorter than 4 bytes cannot match and goes to the heap class, whose Open then decides
  // whether it is usable.
  const bool bplus = read == 4 && TmkMemory::ReadInt32(head, 0) == kQvlBPlusFileMagic;
  if (bplus) {
    FDataFile = std::make_unique<TQvlBPlusDataFile>(FServices, std::move(storage));
  } else {
    FDataFile = std::make_unique<TQvlHeapDataFile>(FServices, std::move(storage));
  }
  const int16_t rc = FDataFile->Open(GetReadOnly(), GetExclusive(), FCryptor.get(), FCapacity, FCollationName, nullptr,
                                     FColumnDefs.get(), &FChecks, &FKeyDefs, &FForeignKeyDefs);
  if (rc < 0) {
    // The recorded error carries the message parameters, so it is preferred. Without one, the
    // negative result is negated to give the message number.
    std::unique_ptr<EQvlEngine> recorded = FServices->CreateLastErrorExc();
    if (recorded) throw *recorded;
    throw EQvlEngine(static_cast<int16_t>(-rc), {FFileName});
  }
  return 0;
}

// Opens in a fixed order: log into the lock file, take a read lock, read the structure, then open
// the companion files. With Force a memo or blob file that does not open is tolerated. Indexes are
// left to Setup.
int16_t TQvlBaseTable::DoOpen(bool Force) {
  TmkFileSystem* fs = FServices->DetermineFileSystem(os::ExtractFilePath(SlashPath(FFileName)));
  if (fs == nullptr || !fs->FileExists(FFileName)) return FServices->SetLastError(kMsgFileNotFound, {FFileName});
  FFileSystem = fs;
  FFormerLogsSettled = false;
  const int16_t login = LogIntoLockFile();
  // This one result has its own message; other negative results are returned as the lock file gave
  // them.
  if (login == -3) return FServices->SetLastError(kMsgNoWriteAccess, {FFileName});
  if (login < 0) return login;
  // OpenDataFile fills these lists from the file, so entries of an earlier opening must go first.
  FChecks.Clear();
  FForeignKeyDefs.Clear();
  FKeyDefs.Clear();
  TLockingScope locking(*this);
  // The structure is read under the read lock, so another session cannot change it halfway
  // through.
  const int16_t readResult = BeginRead(true);
  if (readResult < 0) {
    LogOutOfLockFile();
    return readResult;
  }
  try {
    OpenDataFile(fs);
    // The level stored in the file replaces the one set before. It must be known before the
    // companion files are opened, because their extensions depend on it.
    FLevel = FDataFile->Version();
    // Below level 6 the extension tells a relation file, later the "!rel_" part that
    // CalcRelTableFileName puts into the name.
    IsRelFile = FLevel < 6 ? SameText(os::ExtractFileExt(FFileName), u".rel") : ContainsNoCase(FFileName, u"!rel_");
    ColumnDefsChanged();
    FNativeSortDef = std::make_unique<TQvlSortDef>(kQvlNativeSortName);
    FBaseRelations = RltnIdxSetOf(FRltnIdx);
    AllocRecBuffer(GetRecordSize());
    // Comes after the columns are known and before the companion files open, so a wrong key is
    // reported as such and not as a damaged memo or blob file.
    CheckKeyPlausibility();
    OpenCompanionFiles(Force);
    EndRead();
    ReleaseToNeed();
    ArmUnlock();
    return 0;
  } catch (const EQvlEngine& e) {
    // A failed open holds no lock and leaves no session in the lock file.
    FReadLocks = 0;
    // With the read count at 0 this gives the lock back before the files close. The login goes
    // last, when nothing of the table is in use any more.
    ReleaseToNeed();
    CloseCompanionFiles();
    if (FDataFile) FDataFile->Close();
    FDataFile.reset();
    LogOutOfLockFile();
    // Just engine errors are turned into a result here; exceptions of other types pass through to
    // the caller.
    return FServices->SetLastError(e);
  }
}

// A table read with a wrong key yields values no stored record can hold.
void TQvlBaseTable::CheckKeyPlausibility() {
  // Without records there is nothing to judge by, so a wrong key goes unnoticed on an empty table.
  if (GetRecordCount() <= 0) return;
  const int32_t size = GetRecordSize();
  // At least one byte, so that data() points to real memory even for a record size of 0.
  std::vector<uint8_t> record(static_cast<size_t>(std::max(size, 1)));
  // A first record that cannot be read at all is reported as a wrong key too.
  if (FDataFile->ReadRecord(1, record.data()) < 0) throw EQvlEngine(kMsgInvalidCredentials, FormatArgs{});
  for (int32_t i = 0; i < FColumnDefs->Count(); ++i) {
    if (!IsFieldPlausible(record.data(), *FColumnDefs->GetColumnDef(i))) throw EQvlEngine(kMsgInvalidCredentials, FormatArgs{});
  }
}

// Tests whether the bytes of one field could be a stored value of its column's type. Null fields
// pass, and so do types without a rule here: the test can refute a key but not prove it.
bool TQvlBaseTable::IsFieldPlausible(const uint8_t* Record, const TQvlColumnDef& Column) const {
  const int32_t pos = Column.Position;
  const int32_t size = Column.Size;
  const bool nullByte = Column.HasNullByte();
  switch (Column.ColumnType()) {
    case kQvlTypeString:
    case kQvlTypeWideString: {
      const auto* text = dynamic_cast<const TQvlTextColumnDef*>(&Column);
      const int32_t valueSize = size - (nullByte ? 1 : 0);
      // A column that is no text definition, or has no room beyond a single byte, offers no length
      // to check.
      if (text == nullptr || valueSize <= 1) return true;
      // The null byte leads the field from level 6 and ends it below.
      const int32_t start = pos + (nullByte && FLevel >= kQvlNullByteFirstLevel ? 1 : 0);
      // A null byte of 0 means the field is null, and the rest of it is then not looked at. For a
      // field of 11 bytes at position 20 that byte is 20 from level 6 on and 30 below.
      if (nullByte && Record[FLevel >= kQvlNullByteFirstLevel ? pos : pos + size - 1] == 0) return true;
      int32_t length;
      // Up to 256 bytes, one length byte covers the up to 255 characters after it; longer fields
      // and wide strings start with a 16-bit length.
      if (Column.ColumnType() == kQvlTypeWideString || valueSize > 256) {
        length = TmkMemory::ReadInt16(Record, static_cast<size_t>(start));
      } else {
        length = Record[start];
      }
      // A 16-bit length read with a wrong key can come out negative, so both ends are checked.
      return length >= 0 && length <= text->MaxLen();
    }
    case kQvlTypeEnum: {
      uint8_t value = 0;
      if (!ReadRecordUInt8(Record, pos, size, nullByte, FLevel, value)) return true;
      const auto* type = dynamic_cast<const TQvlEnumType*>(Column.DataType);
      // Values from 0 to the number of items pass; with 3 items, 4 is refused.
      return type == nullptr || value <= type->ItemCount();
    }
    case kQvlTypeRecordId:
    case kQvlTypeLink: {
      // Record ids and links are read without looking at a null byte; a negative number is taken
      // as a sign of a wrong key.
      return TmkMemory::ReadInt32(Record, static_cast<size_t>(pos)) >= 0;
    }
    case kQvlTypeTime: {
      int64_t ticks = 0;
      return !ReadRecordTicks(Record, pos, size, nullByte, FLevel, ticks) || ticks >= 0;
    }
    case kQvlTypeDateTime: {
      TQvlTimeStamp stamp;
      if (!ReadRecordTimeStamp(Record, pos, size, nullByte, FLevel, stamp)) return true;
      return static_cast<int32_t>(stamp.Date) >= 0 && stamp.Time >= 0;
    }
    default: return true;
  }
}

// FHasMemo and FHasBlob say which files the table needs. With Force a file that does not open is
// dropped and the table goes on without it, so code using FMemo or FBlob must test the pointer and
// not the flag.
int16_t TQvlBaseTable::OpenCompanionFiles(bool Force) {
  TmkFileSystem* fs = GetFileSystem();
  if (FHasMemo) {
    auto storage = NewStorage(fs, nullptr);
    storage->SetName(MemoFileName());
    FMemo = std::make_unique<TQvlMemoFile>(std::move(storage));
    FMemo->SetVersion(FLevel);
    FMemo->SetEncryption(FCryptor->Encryption());
    if (FMemo->Open(GetReadOnly(), GetExclusive()) < 0) {
      FMemo.reset();
      if (!Force) throw EQvlEngine(kMsgCannotOpenMemoFile, {MemoFileName()});
    }
  }
  if (FHasBlob) {
    auto storage = NewStorage(fs, nullptr);
    storage->SetName(BlobFileName());
    FBlob = std::make_unique<TQvlBlobFile>(std::move(storage));
    FBlob->SetVersion(FLevel);
    FBlob->SetEncryption(FCryptor->Encryption());
    if (FBlob->Open(GetReadOnly(), GetExclusive()) < 0) {
      FBlob.reset();
      if (!Force) {
        // The memo file may be open already, and it is closed before the error leaves.
        CloseCompanionFiles();
        throw EQvlEngine(kMsgCannotOpenBlobStorage, {BlobFileName()});
      }
    }
  }
  return 0;
}

void TQvlBaseTable::CloseCompanionFiles() {
  // Closed before the object goes; a second call finds null pointers and does nothing.
  if (FMemo) FMemo->Close();
  FMemo.reset();
  if (FBlob) FBlob->Close();
  FBlob.reset();
}

// ---------------------------------------------------------------- setting up

int16_t TQvlBaseTable::Setup(bool Force) {
  // Error numbers are recorded as positive values and returned as negative ones.
  if (TQvlRelation::Setup(Force) < 0) return static_cast<int16_t>(-FServices->LastErrorCode());
  for (int32_t i = 0; i < FKeyDefs.Count(); ++i) {
    TQvlCandidateKeyDef& key = *GetCandidateKeyDef(i);
    std::unique_ptr<TQvlSortDef> def;
    // A key whose columns give no index definition keeps none, and InitSystemIndexes can then
    // match it by name alone.
    if (CalcIndexDefinition(key.ColumnNamesQvl(), true, def) >= 0) key.SetIndexDef(std::move(def));
  }
  FLastIndexNo = -1;
  OpenNewIndexes();
  for (int32_t n = 0; n < kQvlIndexSlots; ++n) {
    // The result is ignored on purpose: an index that fails to open does not stop the table. The
    // loop further down insists on the automatic ones.
    if (FIndexFiles[static_cast<size_t>(n)]) CheckIndexOpen(static_cast<TQvlIndexNo>(n), false);
  }
  // Must follow the opening of the listed indexes, because it reuses a slot that fits a key before
  // it sets up a new one.
  InitSystemIndexes(FKeyDefs);
  for (int32_t n = 0; n < kQvlIndexSlots; ++n) {
    TQvlIndexFile* file = FIndexFiles[static_cast<size_t>(n)].get();
    if (file == nullptr || !file->IsAutomatic() || file->IsOpen()) continue;
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    if (CheckIndexOpen(indexNo, false)) continue;
    if (indexNo == FIdIndexNo && Force) {
      // With Force the table goes on without its id index, using the other record-number index in
      // its place.
      FIdIndexNo = FInrIndexNo;
      continue;
    }
    return static_cast<int16_t>(-FServices->LastErrorCode());
  }
  // A dead session's transaction is undone once the indexes are open, so
  // that its keys are undone with its records.
  {
    TLockingScope locking(*this);
    const int16_t recovered = RecoverDeadSession();
    ReleaseToNeed();
    // A dead session's changes that could not be undone must not be read
    // as the table's records.
    if (recovered < 0) return recovered;
  }
  if (!Force) return SetupForeignKeys(Force);
  return 0;
}

// Binds each foreign key to an index on its own columns and to the parent table with an index
// there. The first failure ends the method; keys bound before it stay bound.
int16_t TQvlBaseTable::SetupForeignKeys(bool Force) {
  // Both lookups need an index in the very direction of the definition, so a reversed one does not
  // count as a match.
  const TQvlIndexFindOptions noReverse{TQvlIndexFindOption::tifoNoReverse};
  for (int32_t i = 0; i < FForeignKeyDefs.Count(); ++i) {
    TQvlForeignKeyDef& key = *GetIntegrityRule(i);
    std::unique_ptr<TQvlSortDef> childDef;
    if (CalcIndexDefinition(key.ColumnNamesQvl(), false, childDef) < 0) return -9999;
    bool reverse = false;
    TQvlSortNo child = FindIndex(*childDef, noReverse, reverse);
    if (child < 0) {
      // Made at open also inside a transaction: it holds only what the
      // records say.
      CreateIndex(u"IR_" + key.Name(), key.ColumnNamesQvl(), false, 0, TQvlProgressFunc());
      // The search is repeated instead of using the creation's result, so a failed creation ends
      // in the error below.
      child = FindIndex(*childDef, noReverse, reverse);
    }
    if (child < 0) return FServices->SetLastError(kMsgNoSuitableIndex, {key.ColumnNamesStr()});
    key.SetChildIndexNo(child);
    // The parent is one of the catalog's open tables.
    const int16_t parentIdx = OnOpenParentTable ? OnOpenParentTable(*this, key.ParentTableName(), Force)
                                                : FServices->FindRltnIdx(key.ParentTableName());
    // 0 or a negative number means that the parent did not open. CalcRltnHdl would pass such a
    // number through, so it is not looked up at all.
    TQvlRelation* parent =
        parentIdx > 0 ? GlobalRelationList().GetSessionRelation(FServices->SessionHdl(), parentIdx) : nullptr;
    if (parent == nullptr) {
      // A parent that did not open keeps its result for the parent check.
      key.SetParentRltnIdx(parentIdx < 0 ? parentIdx : TQvlRltnIdx{0});
      // With Force the key stays without a parent and the remaining keys are still bound.
      if (Force) continue;
      return FServices->SetLastError(kMsgParentTableNotFound, {key.ParentTableName()});
    }
    key.SetParentRltnIdx(parentIdx);
    std::unique_ptr<TQvlSortDef> parentDef;
    TQvlSortNo parentIndex = -1;
    // If the parent's columns give no definition, parentIndex stays -1 and the same error is
    // raised as for a missing index.
    if (parent->CalcIndexDefinition(key.ParentColumnNamesQvl(), false, parentDef) >= 0) {
      parentIndex = parent->FindIndex(*parentDef, noReverse, reverse);
    }
    if (parentIndex < 0) {
      return FServices->SetLastError(kMsgNoSuitableIndex, {key.ParentTableName() + u"." + key.ParentColumnNamesStr()});
    }
    key.SetParentIndexNo(parentIndex);
  }
  return 0;
}

// Finds or sets up the slots for the keys and for the table's own record-number and link indexes.
// The order of the search is the same for each: by name, then by a fitting definition, then a new
// slot. No index file is made here; Setup opens the automatic ones afterwards.
void TQvlBaseTable::InitSystemIndexes(TQvlNamedDefs& KeyDefs) {
  // Old numbers could point to slots that now hold something else, so they are forgotten first.
  FPrimIndexNo = -1;
  FInrIndexNo = -1;
  FIdIndexNo = -1;
  for (int32_t i = 0; i < KeyDefs.Count(); ++i) {
    auto* key = static_cast<TQvlCandidateKeyDef*>(KeyDefs.GetItem(i));
    if (key->Name().empty()) {
      // An unnamed key gets its name from its position: the third entry in the list, at i = 2,
      // becomes "sys_Unique2". Reordering the list would therefore change such names.
      key->SetName(key->IsPrimaryKey() ? String(u"sys_Primary") : u"sys_Unique" + platform::rtl::IntToStr(i));
    }
    int16_t indexNo = FindIndexByName(key->Name());
    if (indexNo < 0 && key->IndexDef() != nullptr) {
      bool reverse = false;
      // tifoNoOpen keeps the search to definitions already in memory, so no file is opened just to
      // compare it.
      indexNo = FindIndex(*key->IndexDef(),
                          TQvlIndexFindOptions{TQvlIndexFindOption::tifoNoOpen, TQvlIndexFindOption::tifoNoReverse},
                          reverse);
      if (indexNo < 0) indexNo = InitIndex(key->Name(), *key->IndexDef());
    }
    // A key without an index is skipped without an error.
    if (indexNo < 0 || GetIndexFile(static_cast<TQvlIndexNo>(indexNo)) == nullptr) continue;
    TQvlIndexFile* file = GetIndexFile(static_cast<TQvlIndexNo>(indexNo));
    if (key->IsPrimaryKey()) {
      FPrimIndexNo = static_cast<TQvlIndexNo>(indexNo);
      file->SetPrimary(true);
    } else {
      file->SetUnique(true);
    }
  }
  auto findOrCreateSys = [&](int32_t sysNo) -> int16_t {
    auto def = CreateSysIndexDef(static_cast<int16_t>(sysNo));
    // No definition means the table has no such system index, and -1 tells the caller so.
    if (!def) return -1;
    bool reverse = false;
    int16_t n = FindIndexByName(GetSysIndexName(static_cast<int16_t>(sysNo)));
    if (n < 0) {
      n = FindIndex(*def, TQvlIndexFindOptions{TQvlIndexFindOption::tifoNoOpen, TQvlIndexFindOption::tifoNoReverse},
                    reverse);
    }
    if (n < 0) n = InitIndex(GetSysIndexName(static_cast<int16_t>(sysNo)), *def);
    return n;
  };
  if (HasAuto()) {
    // -1 and -2 are the same system numbers that GetSysIndexNoFromName returns.
    const int16_t inr = findOrCreateSys(-1);
    if (inr >= 0) FInrIndexNo = static_cast<TQvlIndexNo>(inr);
    const int16_t id = findOrCreateSys(-2);
    if (id >= 0) {
      FIdIndexNo = static_cast<TQvlIndexNo>(id);
    } else {
      // Without an id index of its own the table falls back on the primary key, then on the other
      // record-number index. This last one may be -1 as well.
      FIdIndexNo = FPrimIndexNo >= 0 ? FPrimIndexNo : FInrIndexNo;
    }
  }
  for (int32_t i = 1; i <= kMaxLinkColumns; ++i) {
    // System link indexes are numbered without gaps, so the first number without a definition ends
    // the search.
    if (!CreateSysIndexDef(static_cast<int16_t>(i))) break;
    findOrCreateSys(i);
  }
}

// ---------------------------------------------------------------- closing

int16_t TQvlBaseTable::DoClose() {
  // The names are collected now, as the index slots and companion files they come from are emptied
  // further down. An ordinary table has nothing to publish and gets an empty list.
  const std::vector<String> made = FMakingFileName.empty() || !GetActive() ? std::vector<String>{} : GetFileNames();
  // Closing a file drops the pages it kept in the cache.
  if (GetActive() && KeepsPagesInCache()) WritePages();
  // Shortening the file needs the table alone. If another session is using it, BeginExclusive
  // fails and the clean-up is left out, which is no error.
  if (GetActive() && (GetReadOnly() || BeginExclusive() >= 0)) {
    DeleteObsoleteIndexes();
    if (!GetReadOnly()) {
      FDataFile->Truncate();
      EndExclusive();
    }
  }
  if (GetActive()) {
    // Disarmed before the counters are run down, the counterpart of ArmUnlock at the end of
    // DoOpen.
    DisarmUnlock();
    ReleaseToNeed();
    // Each end operation is called until its counter is 0; one that keeps
    // its lock for a transaction is counted down here all the same, so that
    // closing always ends.
    auto drain = [](int32_t& Counter, const std::function<void()>& End) {
      // If an end operation leaves a counter at 2, it is set to 1 here, and the next round brings
      // it to 0. Without this the loop would not end.
      while (Counter > 0) {
        const int32_t before = Counter;
        End();
        if (Counter >= before) Counter = before - 1;
      }
    };
    // The strongest claims go first and the read lock last, so that reading stays covered while
    // the others are given back.
    drain(FEditLocks, [this] { EndEdit(FLockFile ? FLockFile->GetLockedRecord() : 0); });
    drain(FExclusiveLocks, [this] { EndExclusive(); });
    drain(FWriteLocks, [this] { EndWrite(); });
    drain(FReadLocks, [this] { EndRead(); });
    ReleaseToNeed();
    if (FLockFile && !Temporary && CloseReleaseHook()) CloseReleaseHook()();
  }
  CloseCompanionFiles();
  // Also deletes the files of spare indexes, which needs the file system and so comes before the
  // data file is closed.
  EntladeIndex();
  if (FDataFile) FDataFile->Close();
  FDataFile.reset();
  FRedoLog.reset();
  LogOutOfLockFile();
  FCryptor->Reset();
  // Comes after the files were closed and the session logged out, since it renames the data file.
  PublishNewFile(made);
  return TQvlRelation::DoClose();
}

// Gives a table that was made under the hidden name its real one. Contents are synced first, then
// the folder, then the rename, then the folder again, so that the final name does not appear on
// the disk before the files are whole.
void TQvlBaseTable::PublishNewFile(const std::vector<String>& Files) {
  // Taking the name out and clearing it in one step means that a second close has nothing left to
  // publish.
  const String making = std::exchange(FMakingFileName, String());
  if (making.empty() || FFileSystem == nullptr) return;
  bool done = FFileSystem->SyncFileNamed(making);
  for (const String& file : Files) {
    // "&& done" stands last, so the remaining files are still synced after one has failed.
    if (file != making && FFileSystem->FileExists(file)) done = FFileSystem->SyncFileNamed(file) && done;
  }
  done = done && FFileSystem->SyncFolder(making) && FFileSystem->RenameFile(making, FFileName) &&
         FFileSystem->SyncFolder(FFileName);
  // Made whole: the record of its making goes (kept, it would say so).
  if (done) RemoveChangeRecord(*FFileSystem, MoveRecordName(FFileName));
  // On failure the record stays beside the files, and the next opener can tell by it what they
  // are.
  if (!done) FServices->SetLastError(kMsgFileWriteError, {FFileName});
}

void TQvlBaseTable::Undo() {
  // Without an open data file there are no changes to take back, and the other files are not
  // touched either.
  if (!FDataFile || !FDataFile->IsOpen()) return;
  FDataFile->Undo();
  if (FBlob && FBlob->IsOpen()) FBlob->Undo();
  if (FMemo && FMemo->IsOpen()) FMemo->Undo();
  // Index slots can hold files that are not open, for example those InitIndex has just set up.
  ForEachIndex([](TQvlIndexFile& File) {
    if (File.IsOpen()) File.Undo();
  });
  for (auto& fullText : FFullTextIndexes) {
    if (fullText && fullText->IsOpen()) fullText->Undo();
  }
}

int16_t TQvlBaseTable::OpenForTranslate() {
  const int16_t result = TQvlRelation::OpenForTranslate();
  // Replaced whether or not the base class succeeded; its result is still what the caller gets.
  FNativeSortDef = std::make_unique<TQvlSortDef>(kQvlNativeSortName);
  return result;
}

int16_t TQvlBaseTable::CloseForTranslate() { return TQvlRelation::CloseForTranslate(); }

void TQvlBaseTable::ClearSchema() {
  // The key, check and foreign-key lists belong to this class, and the base class clears the rest
  // of the schema.
  FKeyDefs.Clear();
  FChecks.Clear();
  FForeignKeyDefs.Clear();
  TQvlRelation::ClearSchema();
}

// ---------------------------------------------------------------- columns

bool TQvlBaseTable::IsIdentifierForLevel(const String& Name) const {
  // CheckIdentifier returns 0 for a good name, hence the comparison.
  return FLevel < 4 ? IsRestrictedIdentifier(Name) : CheckIdentifier(Name) == 0;
}

// Runs the checks first and adds the column at the end, so a refused column leaves the table's
// definitions unchanged. Specification and RangeOrFormula change their meaning with the type:
// collation, list of enum values, linked table, or a default or formula.
int16_t TQvlBaseTable::AddColumn(const String& Name, int16_t ColumnType, int32_t Size, uint32_t Options,
                                 const String& Specification, const String& RangeOrFormula) {
  const bool nullable = (Options & kAddNullable) != 0;
  const bool textType = ColumnType == kQvlTypeString || ColumnType == kQvlTypeMemo ||
                        ColumnType == kQvlTypeWideString || ColumnType == kQvlTypeWideMemo;
  const bool isCalculation = !RangeOrFormula.empty() && (Options & kAddNoCalculation) == 0;
  if (ColumnCount() >= kQvlMaxTableColumns) return FServices->SetLastError(kMsgRecordTooLarge, FormatArgs{});
  // The id-key name is allowed for the first column alone, so the number the new column would get,
  // ColumnCount() + 1, is passed on.
  if (!IsIdentifierForLevel(Name) && !IsIdKeyColumn(Name, ColumnType, ColumnCount() + 1, FLevel)) {
    return FServices->SetLastError(kMsgInvalidIdentifier, {Name});
  }
  if (nullable && !TQvlColumnDef::MayBeNullable(ColumnType, FLevel)) {
    return FServices->SetLastError(kMsgNotAtTableLevel, {Name, u"Nullable"});
  }
  // A text column's extra text names its collation.
  const bool hasCollation = textType && !Specification.empty();
  if (hasCollation && FLevel < 6) return FServices->SetLastError(kMsgNotAtTableLevel, {Name, u"Collation"});
  if (hasCollation && !TQvlStringType::IsSupportedCollation(Specification)) {
    return FServices->SetLastError(kMsgUnknownCollation, {Specification});
  }
  if (ColumnType >= kQvlTypeLongInt && ColumnType <= kQvlTypeGuid && FLevel <= 2) {
    return FServices->SetLastError(kMsgNotAtTableLevel, {Name, u"Data type"});
  }
  // Link columns that are not indexed do not count.
  if (ColumnType == kQvlTypeLink && (Options & kAddUnindexedLink) == 0) {
    // Counts the indexed links already there. With 9 of them the next indexed one is refused,
    // while unindexed links can still be added.
    int32_t links = 0;
    for (int32_t i = 1; i <= ColumnCount(); ++i) {
      if (GetDataType(i) == kQvlTypeLink && !IsOptionSet(i, kAddUnindexedLink)) ++links;
    }
    if (links >= kMaxLinkColumns) return FServices->SetLastError(kMsgTooManyIndexedLinks, {Name});
  }
  // Column numbers start at 1, so a positive result means that the name is taken.
  if (FindColumn(Name, false) > 0) return FServices->SetLastError(kMsgDuplicateIdentifier, {Name});
  // Below level 4 a text here is accepted just for columns marked as calculated at initialization.
  if (!RangeOrFormula.empty() && FLevel < 4 && (Options & kAddCalcAtInit) == 0) {
    return FServices->SetLastError(kMsgNotAtTableLevel, {Name, u"Default value"});
  }
  if (isCalculation && (ColumnType == kQvlTypeMemo || ColumnType == kQvlTypeBlob || ColumnType == kQvlTypeRelation ||
                        ColumnType == kQvlTypeWideMemo)) {
    return FServices->SetLastError(kMsgNotAtTableLevel, {Name, u"Default value"});
  }
  int32_t size = Size;
  const TQvlDataType* type = nullptr;
  // size goes by reference and can come back changed: a time column asked for with precision 7
  // returns 4.
  if (const int16_t rc = MakeColumnType(Name, ColumnType, size, nullable, Specification, type); rc < 0) return rc;
  if (type == nullptr) return FServices->SetLastError(kMsgUnknownColumnType, {Name});
  const auto columnOptions = static_cast<uint16_t>(Options);
  std::unique_ptr<TQvlColumnDef> column;
  if (ColumnType == kQvlTypeRecordId) {
    // A record id cannot be null, so the option bit is removed even if the caller set it.
    auto id = std::make_unique<TQvlRecordIdColumnDef>(Name, type, columnOptions & ~kQvlColNullable, Specification);
    // For this type the size argument carries the first record number, which MakeColumnType has
    // checked to be at least 1.
    id->StartValue = size;
    column = std::move(id);
  } else if (ColumnType == kQvlTypeLink || ColumnType == kQvlTypeRelation) {
    column = std::make_unique<TQvlAdlColumnDef>(Name, type, columnOptions, Specification);
  } else if (hasCollation && (ColumnType == kQvlTypeString || ColumnType == kQvlTypeWideString)) {
    column = TQvlColumnDef::CreateStringColumnDef(Name, static_cast<const TQvlStringType*>(type), columnOptions,
                                                  Specification);
  } else {
    column = TQvlColumnDef::CreateColumnDef(Name, type, columnOptions);
  }
  if (!column) return FServices->SetLastError(kMsgUnknownColumnType, {Name});
  if (isCalculation) column->SetCalculation(FServices->CreateCalculation(RangeOrFormula, FLevel));
  // The record size here does not include the new column yet. A sum that reaches the limit exactly
  // is refused too.
  if (GetRecordSize() + column->Size >= kQvlMaxTableRecordSize) return FServices->SetLastError(kMsgRecordTooLarge, FormatArgs{});
  const bool isRecordId = ColumnType == kQvlTypeRecordId;
  FColumnDefs->Add(std::move(column));
  // Read after the column was added, so that the count is the new column's own number.
  if (isRecordId) FRecordIdFieldNo = static_cast<int16_t>(ColumnCount());
  ColumnDefsChanged();
  return 0;
}

// Picks the data type for a column and checks the size against the table's level. Returns 0 or a
// negative error result; Size is adjusted for time columns alone. The caller still tests DataType
// for null.
int16_t TQvlBaseTable::MakeColumnType(const String& Name, int16_t ColumnType, int32_t& Size, bool Nullable,
                                      const String& Specification, const TQvlDataType*& DataType) {
  switch (ColumnType) {
    case kQvlTypeString:
      if (Size <= 0) return FServices->SetLastError(kMsgZeroFieldSize, {Name});
      // Below level 4 the length has to fit into one byte; from level 4 on up to 32,764 characters
      // are allowed.
      if (Size >= 32765 || (FLevel < 4 && Size > 255)) return FServices->SetLastError(kMsgNotAtTableLevel, {Name, u"String length"});
      DataType = TQvlDataType::GetStringType(ColumnType, Nullable, Size, Specification, FLevel);
      return 0;
    case kQvlTypeWideString:
      if (Size <= 0) return FServices->SetLastError(kMsgZeroFieldSize, {Name});
      // Half the limit of a plain string, as a wide character takes two bytes.
      if (Size >= 16383) return FServices->SetLastError(kMsgNotAtTableLevel, {Name, u"String length"});
      DataType = TQvlDataType::GetStringType(ColumnType, Nullable, Size, Specification, FLevel);
      return 0;
    case kQvlTypeFloat:
      DataType = TQvlDataType::GetFloatType(ColumnType, Nullable, static_cast<int16_t>(Size), FLevel);
      return 0;
    case kQvlTypeEnum: {
      const std::vector<String> items = CommaTextToList(Specification);
      // Below level 6 an enum takes up to 15 values of 20 characters, from level 6 on 255 values
      // of 40.
      const size_t maxItems = FLevel < 6 ? 15 : 255;
      const size_t maxChars = FLevel < 6 ? 20 : 40;
      if (items.size() > maxItems) return FServices->SetLastError(kMsgNotAtTableLevel, {Name, u"Enum value count"});
      for (const String& item : items) {
        if (item.size() <= maxChars) continue;
        // The same excess is reported differently by level: below level 6 as something the level
        // does not offer, above as a bad identifier naming the value.
        if (FLevel < 6) return FServices->SetLastError(kMsgNotAtTableLevel, {Name, u"Enum value length"});
        return FServices->SetLastError(kMsgInvalidIdentifier, {item});
      }
      DataType = TQvlDataType::GetEnumType(Nullable, false, Specification, u',', 0, FLevel);
      return 0;
    }
    case kQvlTypeTime: {
      int32_t precision = Size;
      // Rounds to a precision the format knows: 0 means the level's default (3 from level 4 on,
      // otherwise 2), 1 becomes 2, and anything above 3 becomes 4. Below level 4 just the result 2
      // passes, so 0, 1 and 2 are accepted there.
      if (precision == 0) precision = FLevel >= 4 ? 3 : 2;
      else if (precision == 1 || precision == 2) precision = 2;
      else if (precision > 3) precision = 4;
      if (FLevel < 4 && precision != 2) return FServices->SetLastError(kMsgNotAtTableLevel, {Name, u"Time precision"});
      Size = precision;
      DataType = TQvlDataType::GetDateTimeType(ColumnType, Nullable, static_cast<int16_t>(precision), FLevel);
      return 0;
    }
    case kQvlTypeRecordId:
      if (Size < 1) return FServices->SetLastError(kMsgNotAtTableLevel, {Name, u"Start value"});
      DataType = TQvlDataType::GetDataType(ColumnType, false, FLevel);
      return 0;
    case kQvlTypeLink:
    case kQvlTypeRelation:
      // The text names the linked table; without it the link would lead nowhere.
      if (Specification.empty()) return FServices->SetLastError(kMsgLinkTableNotFound, FormatArgs{});
      DataType = TQvlDataType::GetDataType(ColumnType, Nullable, FLevel);
      return 0;
    default:
      DataType = TQvlDataType::GetDataType(ColumnType, Nullable, FLevel);
      return 0;
  }
}

void TQvlBaseTable::AddCheck(std::unique_ptr<TQvlCheckDef> Check) { FChecks.Add(std::move(Check)); }

// Sets up a slot only. Unlike NewIndex it neither builds a file nor takes a lock.
int16_t TQvlBaseTable::AddIndex(const TQvlSortDef& IndexDef) { return InitIndex(IndexDef.Name(), IndexDef); }

// ---------------------------------------------------------------- index slots

void TQvlBaseTable::ForEachIndex(const std::function<void(TQvlIndexFile&)>& Fn) {
  for (auto& file : FIndexFiles) {
    if (file) Fn(*file);
  }
}

// Compares without opening files. Returns the slot or -1; a full-text index is not found here, so
// NewIndex checks those separately.
int16_t TQvlBaseTable::FindIndexByName(const String& IndexName) {
  for (int32_t n = 0; n < kQvlIndexSlots; ++n) {
    const TQvlIndexFile* file = FIndexFiles[static_cast<size_t>(n)].get();
    if (file != nullptr && CompareTextBuiltIn(file->Name(), IndexName) == 0) return static_cast<int16_t>(n);
  }
  return -1;
}

TQvlIndexFile* TQvlBaseTable::GetIndexFile(TQvlIndexNo IndexNo) {
  // Callers pass -1 for "no index" without testing it, and null is their answer.
  if (IndexNo < 0 || IndexNo >= kQvlIndexSlots) return nullptr;
  return FIndexFiles[static_cast<size_t>(IndexNo)].get();
}

int16_t TQvlBaseTable::InitIndex(const String& IndexName, const TQvlSortDef& IndexDef) {
  return InitIndexSlot(IndexName, &IndexDef);
}

// Puts a closed index file object into a free slot, with name, kind, rights and comparison set.
// Without a definition the index has to learn it from its file. Errors come before the slot is
// filled, so a failure leaves the slots as they were.
int16_t TQvlBaseTable::InitIndexSlot(const String& IndexName, const TQvlSortDef* IndexDef) {
  std::unique_ptr<TQvlSortDef> def;
  if (IndexDef != nullptr) {
    // Works on a copy, since the steps below change its items and size and the caller's definition
    // is constant.
    def = std::make_unique<TQvlSortDef>(*IndexDef);
    if (def->IsCalculated && def->Calculation() != nullptr) {
      try {
        // The result type of a calculated index is known after Prepare; it then gives the first
        // item its real size and type.
        def->Calculation()->Prepare(FRltnIdx, TQvlPrepareOptions());
      } catch (const EQvlEngine& e) {
        return FServices->SetLastError(e);
      }
      if (const TQvlDataType* result = def->Calculation()->ResultType()) {
        def->Items[0].Size = result->DataSize();
        def->Items[0].DataType = static_cast<uint8_t>(result->ColumnType());
      }
    }
    // Computed last, because a calculated item may have changed its size just above.
    def->SetSize(GetIndexInfoSize(*def, FLevel));
  }
  const uint8_t slot = GetFreeIndexNo();
  // 255 is the answer of GetFreeIndexNo when no slot is free.
  if (slot == 255) return FServices->SetLastError(kMsgTooManyIndexes, FormatArgs{});
  const TQvlIndexKind kind = GetIndexKind(IndexName);
  auto file = std::make_unique<TQvlIndexFile>(*FServices, static_cast<uint16_t>(FLevel),
                                              NewStorage(GetIndexFileSystem(kind), FLevel >= 6 ? FCryptor.get() : nullptr));
  file->SetName(IndexName);
  file->SetKind(kind);
  file->SetFileName(CalcIndexFileName(IndexName));
  // Temporary indexes can be written even if the table itself is open for reading only.
  file->SetReadOnly(GetReadOnly() && kind != TQvlIndexKind::tikTemporary);
  file->SetExclusive(GetExclusive());
  // Index files are encrypted from level 6 on; below it they get neither a cryptor nor an
  // encryption.
  file->SetEncryption(FLevel >= 6 ? FCryptor->Encryption() : nullptr);
  file->SetCompareFunction(IndexCompareFunction());
  // The callback keeps a pointer to this table, so the index file must not outlive it. The table
  // owns both the slots and the spares.
  file->SetOnError([this](int16_t Code, FormatArgs Params) { return FServices->SetLastError(Code, Params); });
  if (def) file->SetIndexDefinition(std::move(def));
  FIndexFiles[slot] = std::move(file);
  // FLastIndexNo is the highest slot used so far. It just grows here, and is reset when the slots
  // are rebuilt or emptied.
  if (slot > FLastIndexNo) FLastIndexNo = slot;
  return slot;
}

// Checks the request, takes the write lock, checks again, sets up a slot, builds the file and at
// last lists the index in the data file. The result is the slot number or a negative error.
int16_t TQvlBaseTable::NewIndex(const String& IndexName, const TQvlSortDef& IndexDef, int32_t Capacity,
                                const TQvlProgressFunc& ProgFun) {
  // Sorting must work without the right to create indexes, so temporary ones are exempt.
  if ((FRights & kQvlRightCreateIndex) == 0 && GetIndexKind(IndexName) != TQvlIndexKind::tikTemporary) {
    return FServices->SetLastError(kMsgCreateIndexDenied, FormatArgs{});
  }
  // Tested before the lock so that a hopeless request costs little. InitIndexSlot tests again when
  // it takes the slot.
  if (GetFreeIndexNo() == 255) return FServices->SetLastError(kMsgTooManyIndexes, FormatArgs{});
  if (!CheckIndexDefinition(IndexDef)) return static_cast<int16_t>(-FServices->LastErrorCode());
  const bool fullTextTaken = std::any_of(FFullTextIndexes.begin(), FFullTextIndexes.end(), [&](const auto& ft) {
    if (!ft) return false;
    const String& n = ft->Name();
    return CompareTextBuiltIn(WithoutExt(n), IndexName) == 0;
  });
  if (FindIndexByName(IndexName) >= 0 || fullTextTaken) return FServices->SetLastError(kMsgIndexAlreadyOpen, {IndexName});
  if (!FSpareIndexes.empty()) {
    // No value means there was no usable spare and creation goes on as usual. A value is final, be
    // it a slot or an error.
    if (const std::optional<int16_t> revived = ReviveSpareIndex(IndexName, IndexDef, ProgFun)) return *revived;
  }
  const String fileName = CalcIndexFileName(IndexName);
  const TQvlIndexKind kind = GetIndexKind(IndexName);
  TmkFileSystem* fs = GetIndexFileSystem(kind);
  // The guard calls EndWrite on the way out, also when building the index throws.
  TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
  if (const int16_t locked = write.Take(BeginWrite(true)); locked < 0) return locked;
  // Repeated under the lock, because the first test ran unprotected and waiting for the lock may
  // have brought in new indexes.
  if (FindIndexByName(IndexName) >= 0) return FServices->SetLastError(kMsgIndexAlreadyOpen, {IndexName});
  // A user or temporary index file that the table does not list is what a
  // change that never finished left (a dead process's): it goes, and the
  // name is used again. Any other file of the name refuses it.
  const bool reclaimable = kind == TQvlIndexKind::tikUser || kind == TQvlIndexKind::tikTemporary;
  // ReclaimOrphanIndexFile is asked last and just for the two reclaimable kinds, as it deletes the
  // file when it agrees.
  if (fs != nullptr && fs->FileExists(fileName) && (!reclaimable || !ReclaimOrphanIndexFile(*fs, IndexName, fileName))) {
    return FServices->SetLastError(kMsgIndexFileExists, {fileName});
  }
  const int16_t result = InitIndex(IndexName, IndexDef);
  if (result < 0) return result;
  const auto slot = static_cast<TQvlIndexNo>(result);
  // Until the index is built and listed, a failure or an exception (a
  // cancel) takes its slot and its file away again.
  bool kept = false;
  const platform::rtl::TScopeExit discard([&] {
    if (kept) return;
    try {
      DeleteIndexFile(slot);
    } catch (...) {
      // If deleting the file throws too, at least the slot is freed.
      RemoveInd(slot);
    }
  });
  // Set before the build, so that it can refuse duplicate keys.
  if (IndexDef.IsUnique) FIndexFiles[static_cast<size_t>(slot)]->SetUnique(true);
  if (const int16_t built = ErzeugeIndexFile(slot, Capacity, false, ProgFun); built < 0) return built;
  IndexAdded();
  // Set after IndexAdded, so an exception while the names are being written still discards the
  // index.
  kept = true;
  return result;
}

bool TQvlBaseTable::ReclaimOrphanIndexFile(TmkFileSystem& Fs, const String& IndexName, const String& FileName) {
  // Under the write lock every index of the table is listed in its data
  // file: an index file the list lacks was left by a process that died
  // before it listed or deleted it.
  if (!FDataFile || FDataFile->ReadIndexNames() < 0) return false;
  // Brings in indexes that are listed but not loaded yet, so that the slot test below sees them as
  // well.
  OpenNewIndexes();
  // A listed name may carry an extension or not, so both forms are compared.
  const bool listed = std::any_of(FDataFile->IndexNames().begin(), FDataFile->IndexNames().end(), [&](const String& Name) {
    return CompareTextBuiltIn(WithoutExt(Name), IndexName) == 0 || CompareTextBuiltIn(Name, IndexName) == 0;
  });
  // The deletion is the last condition: the answer is true just when the file was an orphan and is
  // gone now.
  return !listed && FindIndexByName(IndexName) < 0 && Fs.DeleteFile(FileName);
}

int16_t TQvlBaseTable::RefuseChangeInTransaction() {
  // A temporary table is exempt, so indexes on it can be made and dropped within a transaction.
  return Temporary ? int16_t{0} : RefuseInTransaction(*FServices, TableChangeText(GetName()));
}

int16_t TQvlBaseTable::CreateUserIndex(const String& IndexName, const String& IndexSpec, bool Unique,
                                       int32_t Capacity, const TQvlProgressFunc& ProgFun) {
  // Adds to CreateIndex what a user's request needs: no change inside a transaction, an index file
  // extension removed from the name, and no name that GetIndexKind reserves. From level 4 on
  // "city.ind" becomes "city", while "sys_x" and "tmp1" are refused.
  if (const int16_t rc = RefuseChangeInTransaction(); rc < 0) return rc;
  String name = IndexName;
  if (IsIndexFileExt(os::ExtractFileExt(name))) name = WithoutExt(name);
  if (GetIndexKind(name) != TQvlIndexKind::tikUser) return FServices->SetLastError(kMsgInvalidIndexName, {IndexName});
  return CreateIndex(name, IndexSpec, Unique, Capacity, ProgFun);
}

// Gives one of the first two link indexes the other link column as its second key part, and with
// MaskNr a third one. Other indexes are refused.
int16_t TQvlBaseTable::CreateFastRelIndex(TQvlIndexNo IndexNo, bool MaskNr) {
  TQvlIndexFile* file = GetIndexFile(IndexNo);
  const String name = file ? file->Name() : String();
  const int32_t sysNo = file ? GetSysIndexNoFromName(name) : -9999;
  if (sysNo != 1 && sysNo != 2) return FServices->SetLastError(kMsgIndexMismatch, {name});
  // Opening comes first, because the definition copied below may be read from the file.
  if (!CheckIndexOpen(IndexNo, false) || file->IndexDef() == nullptr) {
    return FServices->SetLastError(kMsgIndexMismatch, {name});
  }
  auto def = std::make_unique<TQvlSortDef>(*file->IndexDef());
  TQvlSortDefItem& second = def->Items[1];
  // The index on link 1 gets field 2 and the one on link 2 gets field 1, so both columns of a pair
  // are found in the index.
  second.FieldNo = static_cast<int16_t>(sysNo == 1 ? 2 : 1);
  second.DataType = 25;
  second.Size = 4;
  second.Descending = false;
  def->LevelCount = 2;
  if (MaskNr) {
    def->Items[2] = TQvlSortDefItem{2, -1, 2, false};
    def->LevelCount = 3;
  }
  // The size depends on the items and LevelCount, so it is computed after both are set.
  def->SetSize(GetIndexInfoSize(*def, FLevel));
  // The index already has this shape, and the existing file is brought up to date instead of being
  // defined anew.
  if (SameSortDefLayout(*def, *file->IndexDef())) return ErzeugeIndexFile(IndexNo, 0, true, TQvlProgressFunc());
  // The definition is replaced on a closed file, then the file is built from scratch.
  file->Close(false);
  if (file->SetIndexDefinition(std::move(def)) < 0) return FServices->SetLastError(kMsgIndexMismatch, {name});
  return ErzeugeIndexFile(IndexNo, 0, false, TQvlProgressFunc());
}

int16_t TQvlBaseTable::DeleteIndex(TQvlIndexNo IndexNo) {
  // Removes the index from the slots, the stored list and the disk, in that order. The result is 0
  // or a negative error; refusals come before anything has changed.
  if (const int16_t rc = RefuseChangeInTransaction(); rc < 0) return rc;
  TQvlIndexFile* file = GetIndexFile(IndexNo);
  const String name = file ? file->Name() : String();
  // The check returns a bare negative code; it is negated here and recorded together with the
  // index name.
  if (const int16_t rc = CheckIndexRemovable(IndexNo); rc < 0) {
    return FServices->SetLastError(static_cast<int16_t>(-rc), {name});
  }
  if (const int16_t rc = BeginExclusive(); rc < 0) return rc;
  // The table stops naming the index, on the disk, before its file goes: a
  // kill between leaves a file nobody names (a new index of the name takes
  // it over), never a name whose file is gone with its definition.
  const String fileName = file ? file->FileName() : String();
  TmkFileSystem* fs = file ? GetIndexFileSystem(file->Kind()) : nullptr;
  if (file != nullptr && file->IsOpen()) {
    // Pending changes are dropped first, as nobody will read this file again.
    file->Undo();
    file->Close(false);
  }
  // This frees the object that "file" points to, which is why the name and the file system were
  // fetched before. It must also come before NotifyIndexRemoved, which writes the list from the
  // slots still filled.
  RemoveInd(IndexNo);
  MarkIndexLost(IndexNo, false);
  NotifyIndexRemoved(IndexNo);
  FlushToDisk();
  if (fs != nullptr && !fileName.empty()) DropIndexFile(*fs, fileName);
  EndExclusive();
  return 0;
}

// Takes an index out of use but keeps it, emptied and open, so that NewIndex can bring it back
// without making a file. Indexes that cannot be kept are deleted instead.
int16_t TQvlBaseTable::SpareIndex(TQvlIndexNo IndexNo) {
  TQvlIndexFile* file = GetIndexFile(IndexNo);
  // An empty slot counts as done.
  if (file == nullptr) return 0;
  // Only an open index knows its definition; a calculated one is bound to
  // the table's slot, which changes.
  if (!file->IsOpen() || file->IndexDef() == nullptr || file->IndexDef()->IsCalculated) return DeleteIndex(IndexNo);
  // The table is private to its statements: an index of a system name (the
  // restricted order of a TOP) guards no constraint and is set aside too.
  if (const int16_t rc = CheckIndexUnused(IndexNo); rc < 0) {
    return FServices->SetLastError(static_cast<int16_t>(-rc), {file->Name()});
  }
  if (const int16_t rc = BeginExclusive(); rc < 0) return rc;
  try {
    file->Clear_Index();
  } catch (const EQvlEngine&) {
    // DeleteIndex takes the exclusive lock itself, so this one is given back first.
    EndExclusive();
    return DeleteIndex(IndexNo);
  }
  // A few spares serve the shapes a pooled table meets most; older ones go.
  constexpr size_t kMaxSpareIndexes = 4;
  // New spares are added at the end, so entry 0 is the oldest.
  if (FSpareIndexes.size() >= kMaxSpareIndexes) DropSpareIndex(0);
  // The move leaves the slot empty, and the list written by NotifyIndexRemoved no longer names the
  // index.
  FSpareIndexes.push_back(std::move(FIndexFiles[static_cast<size_t>(IndexNo)]));
  MarkIndexLost(IndexNo, false);
  NotifyIndexRemoved(IndexNo);
  EndExclusive();
  return 0;
}

// Looks for a spare of the same name and layout. No value tells NewIndex to create the index
// normally; otherwise the value is the slot or a negative error.
std::optional<int16_t> TQvlBaseTable::ReviveSpareIndex(const String& IndexName, const TQvlSortDef& IndexDef,
                                                       const TQvlProgressFunc& ProgFun) {
  const auto spare = std::find_if(FSpareIndexes.begin(), FSpareIndexes.end(), [&](const auto& File) {
    return CompareTextBuiltIn(File->Name(), IndexName) == 0;
  });
  if (spare == FSpareIndexes.end()) return std::nullopt;
  const TQvlSortDef* def = (*spare)->IndexDef();
  if (def == nullptr || IndexDef.IsCalculated || !SameSortDefLayout(*def, IndexDef)) {
    // A spare of this name but of another shape would stand in the way, as the new index uses the
    // same file name. It is deleted with its file.
    DropSpareIndex(static_cast<size_t>(spare - FSpareIndexes.begin()));
    return std::nullopt;
  }
  TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
  if (const int16_t locked = write.Take(BeginWrite(true)); locked < 0) return locked;
  const uint8_t slot = GetFreeIndexNo();
  if (slot == 255) return FServices->SetLastError(kMsgTooManyIndexes, FormatArgs{});
  // The object is moved out before its entry is erased, because erasing makes "spare" invalid.
  FIndexFiles[slot] = std::move(*spare);
  FSpareIndexes.erase(spare);
  if (slot > FLastIndexNo) FLastIndexNo = slot;
  // The spare was emptied; records added since go in by the repair road.
  if (RecordCount() > 0) {
    if (const int16_t built = ErzeugeIndexFile(static_cast<TQvlIndexNo>(slot), 0, true, ProgFun); built < 0) {
      // An index that could not be filled must not stay in a slot, where searches would use it.
      DeleteIndexFile(static_cast<TQvlIndexNo>(slot));
      return built;
    }
  }
  IndexAdded();
  return static_cast<int16_t>(slot);
}

void TQvlBaseTable::DropSpareIndex(size_t Index) {
  if (Index >= FSpareIndexes.size()) return;
  // The object leaves the list first, so the list is consistent even if closing or deleting fails
  // later.
  std::unique_ptr<TQvlIndexFile> file = std::move(FSpareIndexes[Index]);
  FSpareIndexes.erase(FSpareIndexes.begin() + static_cast<std::ptrdiff_t>(Index));
  // Name and kind are copied because the object is freed before its file is deleted; a file still
  // open could resist deletion.
  const String fileName = file->FileName();
  const TQvlIndexKind kind = file->Kind();
  if (file->IsOpen()) file->Close(false);
  file.reset();
  if (TmkFileSystem* fs = GetIndexFileSystem(kind)) fs->DeleteFile(fileName);
}

// Frees the object in the slot and nothing else: the file, the stored list and FLastIndexNo stay
// as they are. An invalid number is ignored.
void TQvlBaseTable::RemoveInd(TQvlIndexNo IndexNo) {
  if (IndexNo >= 0 && IndexNo < kQvlIndexSlots) FIndexFiles[static_cast<size_t>(IndexNo)].reset();
}

// Moves one index and shifts those between, so that their relative order stays. Slot numbers held
// elsewhere, such as FPrimIndexNo, are not adjusted here.
void TQvlBaseTable::MoveIndex(TQvlIndexNo IndexNoFrom, TQvlIndexNo IndexNoTo) {
  if (IndexNoFrom < 0 || IndexNoFrom >= kQvlIndexSlots || IndexNoTo < 0 || IndexNoTo >= kQvlIndexSlots) return;
  auto from = FIndexFiles.begin() + IndexNoFrom;
  auto to = FIndexFiles.begin() + IndexNoTo;
  if (IndexNoFrom < IndexNoTo) {
    // With slots A B C D, moving 1 to 3 gives A C D B.
    std::rotate(from, from + 1, to + 1);
  } else if (IndexNoFrom > IndexNoTo) {
    // With slots A B C D, moving 3 to 1 gives A D B C.
    std::rotate(to, from, from + 1);
  }
  if (IndexNoTo > FLastIndexNo) FLastIndexNo = IndexNoTo;
}

int16_t TQvlBaseTable::RenameIndex(TQvlIndexNo IndexNo, const String& NewName) {
  TQvlIndexFile* file = GetIndexFile(IndexNo);
  if (file == nullptr) return FServices->SetLastError(kMsgIndexNotFound, {NewName});
  if (const int16_t rc = BeginExclusive(); rc < 0) return rc;
  // Closing drops cached pages, so the changes in them are written first.
  if (KeepsPagesInCache()) WritePages();
  file->Close(false);
  const String newFileName = CalcIndexFileName(NewName);
  int16_t result = 0;
  // The object takes the new names after the file has moved, so a failed rename leaves it pointing
  // to the file that exists.
  if (GetFileSystem() != nullptr && GetFileSystem()->RenameFile(file->FileName(), newFileName)) {
    file->SetName(NewName);
    file->SetFileName(newFileName);
    WriteIndNames(false);
  } else {
    result = FServices->SetLastError(kMsgFileWriteError, {file->FileName()});
  }
  EndExclusive();
  return result;
}

// Brings the indexes in the slots up to date with the records, stopping at the first failure.
// Without the right to create indexes it does nothing and reports success.
int16_t TQvlBaseTable::RegenIndex(const TQvlProgressFunc& ProgFun) {
  if ((FRights & kQvlRightCreateIndex) == 0) return 0;
  for (int32_t n = 0; n < kQvlIndexSlots; ++n) {
    if (!FIndexFiles[static_cast<size_t>(n)]) continue;
    const int16_t rc = ErzeugeIndexFile(static_cast<TQvlIndexNo>(n), 0, true, ProgFun);
    if (rc < 0) return rc;
  }
  return 0;
}

// Empties the slots, the spares and the full-text indexes. The files of indexes in slots stay on
// the disk, while those of spares are deleted, because the table does not list them.
void TQvlBaseTable::EntladeIndex() {
  for (auto& file : FIndexFiles) {
    if (file && file->IsOpen()) file->Close(false);
    file.reset();
  }
  while (!FSpareIndexes.empty()) DropSpareIndex(FSpareIndexes.size() - 1);
  FLastIndexNo = -1;
  for (auto& fullText : FFullTextIndexes) {
    if (fullText) fullText->Close();
  }
  FFullTextIndexes.clear();
}

void TQvlBaseTable::IndexAdded() {
  TQvlRelation::IndexAdded();
  // A read-only table can still gain temporary indexes, but it cannot write its list.
  if (GetReadOnly()) return;
  WriteIndNames(false);
  // Written after the list, so the count in the lock file matches the names stored in the data
  // file.
  if (FLockFile && FDataFile) FLockFile->WriteIndexCount(static_cast<int16_t>(FDataFile->IndexNames().size()));
}

// Call it after the slot was emptied: the list is built from the filled slots, and the accessors
// are told about an index that is already gone.
void TQvlBaseTable::NotifyIndexRemoved(TQvlIndexNo IndexNo) {
  if (!GetReadOnly()) WriteIndNames(false);
  for (int32_t i = 0; i < GetCountAccessors(); ++i) GetAccessor(i)->ListenerIndexRemoved(IndexNo);
}

// Stores the names of user, temporary and full-text indexes in the data file. With NewFile the
// list is written even if it has not changed. The result is negative on failure.
int16_t TQvlBaseTable::WriteIndNames(bool NewFile) {
  if (!FDataFile || !FDataFile->IsOpen()) return 0;
  std::vector<String> names;
  for (const auto& file : FIndexFiles) {
    // Key and system indexes are left out, since InitSystemIndexes derives them from the table's
    // definitions.
    if (file && (file->Kind() == TQvlIndexKind::tikUser || file->Kind() == TQvlIndexKind::tikTemporary)) {
      names.push_back(file->Name());
    }
  }
  for (const auto& fullText : FFullTextIndexes) {
    // The extension tells a full-text index from the others in the same list.
    if (fullText) names.push_back(fullText->Name() + (FLevel >= 6 ? u".qvlf" : u".ift"));
  }
  // Compared in order, so a change of slot order alone also counts as a change.
  if (!NewFile && names == FDataFile->IndexNames()) return 0;
  // The files the list names are whole on the disk before the list is.
  if (const int16_t rc = WriteThrough(); rc < 0) return rc;
  FDataFile->IndexNames() = std::move(names);
  const int16_t written = FDataFile->WriteIndexNames();
  if (written < 0) return written;
  // Writes the list itself through, so that a file deleted afterwards is no longer named on the
  // disk.
  const int16_t through = WriteThrough();
  return through < 0 ? through : written;
}

void TQvlBaseTable::DropLeftoverFile(TmkFileSystem* FileSystem, const String& FileName) {
  // A missing file is the normal case and not an error.
  if (FileSystem != nullptr && FileSystem->FileExists(FileName)) FileSystem->DeleteFile(FileName);
}

void TQvlBaseTable::DropIndexFile(TmkFileSystem& FileSystem, const String& FileName) {
  // The list is brought up to date before the file goes. If it is already right, WriteIndNames
  // returns at once.
  if (!GetReadOnly()) WriteIndNames(false);
  FileSystem.DeleteFile(FileName);
  if (DeepFlush() && !FRedoLog) FileSystem.SyncFolder(FileName);
}

// Deletes the files of a table and returns the names that could not be deleted. FileNames[0] must
// be the data file, the order GetFileNames delivers. Durable adds syncs to the disk between the
// steps.
std::vector<String> TQvlBaseTable::DeleteFiles(TmkFileSystem& FileSystem, const std::vector<String>& FileNames,
                                               bool Durable) {
  std::vector<String> failed;
  // The table leaves by a rename, which is never half done (a container's
  // deletion first empties the file, and a kill there left a table that
  // could not be read), written through before any file it names goes.
  // A record beside it, written first, names the files that go: the next
  // opener finishes a drop killed half way by it.
  String record;
  if (!FileNames.empty() && FileSystem.FileExists(FileNames[0])) {
    const String data = FileNames[0];
    const String hidden = HiddenName(data);
    const String dir = os::ExtractFilePath(SlashPath(data));
    TQvlChangeRecord drop{TQvlChangeKind::ckDrop, os::ExtractFileName(SlashPath(data)), {}, {}};
    // Recorded without their folder, so just files beside the data file can be listed; the others
    // are deleted without being named.
    for (size_t i = 1; i < FileNames.size(); ++i) {
      if (os::ExtractFilePath(SlashPath(FileNames[i])) == dir)
        drop.Names.push_back(os::ExtractFileName(SlashPath(FileNames[i])));
    }
    // What an earlier change left under those names is no drop's to take.
    record = MoveRecordName(data);
    if (FileMayExist(FileSystem, hidden) || FileMayExist(FileSystem, record) ||
        !WriteChangeRecord(FileSystem, record, drop, Durable)) {
      // Without a record of its own the drop does not hide the data file but deletes the files one
      // by one in the given order.
      record.clear();
    }
  }
  String hidden;
  for (size_t i = 0; i < FileNames.size(); ++i) {
    const String& name = FileNames[i];
    // Files that are already gone do not count as failures.
    if (!FileSystem.FileExists(name)) continue;
    if (i == 0 && !record.empty()) {
      const String aside = HiddenName(name);
      if (FileSystem.RenameFile(name, aside) &&
          (Durable ? FileSystem.SyncFolder(aside) : FileSystem.FlushFolder(aside))) {
        hidden = aside;
        // The data file is now hidden, and its deletion waits until the loop is through.
        continue;
      }
    }
    if (!FileSystem.DeleteFile(name)) failed.push_back(name);
  }
  // The hidden data file goes last, once the others are gone (on the disk
  // with Durable): no file of the table stays behind a drop that a kill
  // stopped, whoever finishes it.
  if (!hidden.empty()) {
    if (Durable) FileSystem.SyncFolder(hidden);
    // A failure is reported under the name the caller knows, not the hidden one.
    if (!FileSystem.DeleteFile(hidden)) failed.push_back(FileNames.front());
  }
  if (Durable && !FileNames.empty()) FileSystem.SyncFolder(FileNames.back());
  // Every file gone: the record goes (one left over finishes nothing more).
  if (!record.empty() && failed.empty()) RemoveChangeRecord(FileSystem, record);
  return failed;
}

// Searches the slots in order and returns the first index that fits. -1 covers two cases: the base
// class already serves the definition, or no index fits. Reverse tells the caller to read the
// index backwards and is false unless a match set it.
TQvlSortNo TQvlBaseTable::FindIndex(const TQvlSortDef& IndexDef, TQvlIndexFindOptions Options, bool& Reverse) {
  Reverse = false;
  bool nativeReverse = false;
  if (TQvlRelation::FindIndex(IndexDef, Options, nativeReverse) >= 0) return -1;
  const bool allowReverse = !Options.Contains(TQvlIndexFindOption::tifoNoReverse);
  for (int32_t n = 0; n < kQvlIndexSlots; ++n) {
    TQvlIndexFile* file = FIndexFiles[static_cast<size_t>(n)].get();
    if (file == nullptr) continue;
    // With tifoNoOpen closed files stay closed, and they can match just by a definition they
    // already hold.
    if (!file->IsOpen() && !Options.Contains(TQvlIndexFindOption::tifoNoOpen)) {
      CheckIndexOpen(static_cast<TQvlIndexNo>(n), false);
    }
    const TQvlSortDef* def = file->IndexDef();
    if (def == nullptr) continue;
    bool reverse = false;
    // tifoExact asks for an equal definition; otherwise an index that covers the wanted order is
    // enough.
    const bool match = Options.Contains(TQvlIndexFindOption::tifoExact) ? def->Equals(IndexDef, allowReverse, reverse)
                                                                         : def->Covers(IndexDef, allowReverse, reverse);
    if (match) {
      Reverse = reverse;
      return static_cast<TQvlSortNo>(n);
    }
  }
  // The last resort with tifoCreate: a temporary index is built from a copy of the definition, and
  // a failure counts as not found.
  if (Options.Contains(TQvlIndexFindOption::tifoCreate) && !GetReadOnly()) {
    const int16_t created = CreateTempIndex(std::make_unique<TQvlSortDef>(IndexDef));
    return created >= 0 ? created : TQvlSortNo{-1};
  }
  return -1;
}

String TQvlBaseTable::GetRealIndexName(const String& IndexName) {
  const TQvlIndexKind kind = GetIndexKind(IndexName);
  // Names of user and temporary indexes already are the real ones.
  if (kind != TQvlIndexKind::tikAdl && kind != TQvlIndexKind::tikConstraint) return IndexName;
  const int32_t sysNo = GetSysIndexNoFromName(IndexName);
  TQvlIndexNo indexNo = -1;
  // The system role is translated into the slot that fills it. A key index can serve as the id
  // index, so the name returned may differ from the one asked for.
  if (sysNo == -3) {
    indexNo = FPrimIndexNo;
  } else if (kind == TQvlIndexKind::tikAdl && sysNo == -2) {
    indexNo = FIdIndexNo;
  } else if (kind == TQvlIndexKind::tikAdl && sysNo == -1) {
    indexNo = FInrIndexNo;
  } else if (kind == TQvlIndexKind::tikAdl && sysNo >= 1 && sysNo <= kMaxLinkColumns) {
    // Link indexes have no stored number, so they are searched by the definition the number stands
    // for.
    if (auto def = CreateSysIndexDef(static_cast<int16_t>(sysNo))) {
      bool reverse = false;
      indexNo = static_cast<TQvlIndexNo>(FindIndex(*def, TQvlIndexFindOptions(), reverse));
    }
  }
  const TQvlIndexFile* file = GetIndexFile(indexNo);
  return file ? file->Name() : String();
}

// ---------------------------------------------------------------- renaming

int16_t TQvlBaseTable::Rename(const String& NewName) {
  const String oldFileName = FFileName;
  const String dir = os::ExtractFilePath(SlashPath(FFileName));
  // Folder and extension stay those of the table: renaming "data/old.qvlt" to "x/new.dat" gives
  // "data/new.qvlt".
  const String newFileName = dir + WithoutExt(os::ExtractFileName(SlashPath(NewName))) + os::ExtractFileExt(FFileName);
  // The name it has: nothing moves (a change of case alone is a rename).
  if (newFileName == SlashPath(FFileName)) return 0;
  // Other sessions that have the table open write its files under the lock
  // file of its present name: the files must not move away under them. The
  // table stays this session's alone until it is closed below.
  if (const int16_t rc = BeginExclusive(); rc < 0) return rc;
  // The data file is hidden first and takes the new name last: while the
  // other files move no table names any of them, and a table is never
  // found with some of its files under the other name.
  const String hidden = HiddenName(FFileName);
  std::vector<std::pair<String, String>> renames;
  // The first entry hides the data file and the last one gives it the new name. The loops below
  // rely on both positions.
  renames.emplace_back(FFileName, hidden);
  // Noted now, because closing the table resets both pointers.
  const bool hadMemo = FMemo != nullptr, hadBlob = FBlob != nullptr;
  const String oldMemo = MemoFileName(), oldBlob = BlobFileName();

  // Index names and file names under the new table name.
  std::vector<std::pair<String, String>> indexRenames;
  for (int32_t n = 0; n < kQvlIndexSlots; ++n) {
    TQvlIndexFile* file = FIndexFiles[static_cast<size_t>(n)].get();
    if (file == nullptr) continue;
    String name = file->Name();
    // Below level 4 these index names consist of the table name and an extension, so "old.id" has
    // to become "new.id".
    if ((file->Kind() == TQvlIndexKind::tikTemporary || file->Kind() == TQvlIndexKind::tikAdl) && FLevel < 4) {
      name = CalcStdTableName(newFileName) + os::ExtractFileExt(name);
    }
    // CalcIndexFileName works from FFileName, so the new name is put in for this one call and
    // taken out again. Between the two assignments the table would give wrong file names to other
    // code.
    FFileName = newFileName;
    const String newIndexFile = CalcIndexFileName(name);
    FFileName = oldFileName;
    indexRenames.emplace_back(file->FileName(), newIndexFile);
    file->SetName(name);
  }
  // Full-text indexes keep their names; their files follow the table name.
  for (const auto& fullText : FFullTextIndexes) {
    if (!fullText) continue;
    FFileName = newFileName;
    const String newFullTextFile = CalcFullTextFileName(fullText->Name());
    FFileName = oldFileName;
    indexRenames.emplace_back(fullText->FileName(), newFullTextFile);
  }
  // Written without comparing, while the table is still open and locked. The index objects already
  // have their new names.
  WriteIndNames(true);
  // Under the deep flush the names are on the disk before the files move.
  FlushToDisk();
  // From here on the index and companion objects are gone, and the moves use the names collected
  // above.
  Close();

  // The companion names are derived from FFileName as well, so it is swapped for a moment. The old
  // name is back before anything moves.
  FFileName = newFileName;
  if (hadMemo) renames.emplace_back(oldMemo, MemoFileName());
  if (hadBlob) renames.emplace_back(oldBlob, BlobFileName());
  FFileName = oldFileName;
  renames.insert(renames.end(), indexRenames.begin(), indexRenames.end());
  renames.emplace_back(hidden, newFileName);

  TmkFileSystem* fs = FFileSystem;
  const bool deep = DeepFlush();
  // The record is there before the data file hides: it names the table and
  // every move, and an opener after a kill puts back exactly those files.
  // A hidden file or a record an earlier change left is not this one's.
  const String record = MoveRecordName(oldFileName);
  TQvlChangeRecord moving{TQvlChangeKind::ckRename, os::ExtractFileName(SlashPath(oldFileName)),
                          {os::ExtractFileName(newFileName)}, {}};
  for (size_t i = 1; i + 1 < renames.size(); ++i)
    moving.Moves.emplace_back(os::ExtractFileName(SlashPath(renames[i].first)),
                              os::ExtractFileName(SlashPath(renames[i].second)));
  int16_t result = 0;
  bool recorded = false;
  if (FileMayExist(*fs, hidden) || FileMayExist(*fs, record)) {
    result = FServices->SetLastError(kMsgFileExists, {FileMayExist(*fs, hidden) ? hidden : record});
  } else if (WriteChangeRecord(*fs, record, moving, deep)) {
    recorded = true;
  } else {
    // Removes what the failed write may have left, so that no half record stays beside the table.
    RemoveChangeRecord(*fs, record);
    result = FServices->SetLastError(kMsgFileWriteError, {record});
  }
  // Tells the files really moved from those skipped, so the way back touches just the former.
  std::vector<bool> moved(renames.size(), false);
  size_t done = 0;
  for (; result >= 0 && done < renames.size(); ++done) {
    const auto& [from, to] = renames[done];
    // An index file may not exist yet, or may keep its name; both cases need no move.
    if (from == to || !fs->FileExists(from)) continue;
    // Under deep flush the hidden name is on the disk before any other file
    // moves, and every move before the data file takes the new name.
    const bool first = done == 0, last = done + 1 == renames.size();
    // The conditions run from left to right: before the last move the folder is synced, then the
    // file is renamed, and after the first move the folder is synced again.
    if ((deep && last && !fs->SyncFolder(from)) || !fs->RenameFile(from, to) ||
        (deep && first && !fs->SyncFolder(to))) {
      result = FServices->SetLastError(kMsgFileWriteError, {from});
      break;
    }
    moved[done] = true;
  }
  if (result < 0) {
    // The files renamed so far go back, so the table stays whole under its
    // old name.
    while (done-- > 0) {
      // Goes backwards from the entry before the failed one: if entry 3 failed, then 2, 1 and 0
      // are undone. The data file gets its old name back last, when its companions are in place
      // again.
      if (moved[done]) fs->RenameFile(renames[done].second, renames[done].first);
    }
  } else {
    // Also sets the new standard name, which the swaps above left alone.
    SetFileName(newFileName);
  }
  // Under deep flush the new names are on the disk when the rename answers;
  // the record goes once no file is left to move.
  if (deep && !fs->SyncFolder(newFileName) && result >= 0)
    result = FServices->SetLastError(kMsgFileWriteError, {newFileName});
  // While a hidden data file is left, the record stays, since it tells the next opener what to put
  // back.
  if (recorded && !FileMayExist(*fs, hidden)) RemoveChangeRecord(*fs, record);
  // The table is opened again after a failed rename too, under the name it then has. An error of
  // the rename is reported before one of the opening.
  const int16_t opened = Open(false);
  if (opened >= 0) Setup(false);
  return result < 0 ? result : (opened < 0 ? opened : 0);
}

// ---------------------------------------------------------------- contents

int32_t TQvlBaseTable::ClearDat() {
  TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
  if (const int16_t locked = write.Take(BeginWrite(true)); locked < 0) return locked;
  // Read before the clearing, as the data file reports 0 afterwards.
  const int32_t count = GetRecordCount();
  int32_t result = FDataFile->Clear();
  if (result >= 0 && HasAuto()) {
    // The next record number is reset to 1, so an emptied table numbers its records like a new
    // one.
    FDataFile->WriteNextRecordId(1);
    FDataFile->SetNextRecordId(1);
  }
  if (result >= 0 && FMemo) result = FMemo->Empty();
  if (result >= 0 && FBlob) result = FBlob->Empty();
  // The emptied data is flushed before the indexes are rebuilt from it.
  if (result >= 0) result = Flush(false);
  if (result >= 0) result = RegenIndex(TQvlProgressFunc());
  if (result >= 0) result = RefreshAllFulltextIndexes();
  if (result >= 0) result = Flush(false);
  // Told last, when data and indexes agree again.
  if (result >= 0) NotifyRelationEmptied();
  return result < 0 ? result : count;
}

// Prepares a table for another use with the same columns. Full-text indexes cannot be set aside,
// so a table that has them is refused.
int16_t TQvlBaseTable::EmptyForReuse() {
  if (!FFullTextIndexes.empty()) return -187;
  for (int32_t n = 0; n < kQvlIndexSlots; ++n) {
    if (!FIndexFiles[static_cast<size_t>(n)]) continue;
    // Indexes are set aside before the data is cleared, so ClearDat finds no slots to rebuild, and
    // a spare can be revived later.
    if (const int16_t rc = SpareIndex(static_cast<TQvlIndexNo>(n)); rc < 0) return rc;
  }
  // The slots are empty now, so counting starts again.
  FLastIndexNo = -1;
  const int32_t cleared = ClearDat();
  return cleared < 0 ? static_cast<int16_t>(cleared) : int16_t{0};
}

// The data file comes first, which DeleteFiles relies on. While a table is being made, this is its
// hidden name. Spare indexes are not included.
std::vector<String> TQvlBaseTable::GetFileNames() {
  std::vector<String> names{FMakingFileName.empty() ? FFileName : FMakingFileName};
  for (const auto& file : FIndexFiles) {
    if (file) names.push_back(file->FileName());
  }
  for (const auto& fullText : FFullTextIndexes) {
    if (fullText) names.push_back(fullText->FileName());
  }
  if (FMemo) names.push_back(MemoFileName());
  if (FBlob) names.push_back(BlobFileName());
  return names;
}

std::vector<String> TQvlBaseTable::GetSessionFileNames() {
  int16_t level = 0;
  bool isRel = false;
  LockFileKind(level, isRel);
  const String lockBase = CalcLockFileBaseName();
  // Named after the lock file's own base, level and kind, which can differ from those of the
  // table.
  std::vector<String> names{TQvlLockFile::LockFileName(lockBase, level, isRel),
                            TQvlLockFile::MoveFileName(lockBase, level, isRel)};
  // Inside a container the log and its record go with the container.
  TmkFileSystem* fs = GetFileSystem();
  if (dynamic_cast<TmkOSFileSystem*>(fs) == nullptr) return names;
  const String log = TQvlRedoLog::RedoLogFileName(CalcUndoLogBaseName(), FLevel, IsRelFile);
  // The undo log and the two files of its commit record lie in the real file system, so their full
  // paths are given.
  for (const String& name : {log, TQvlCommitRecord::ListFileName(log), TQvlCommitRecord::MarkFileName(log)})
    names.push_back(fs->ExpandFileName(name));
  return names;
}

// The standard names must match first. A folder or extension is then compared only if TableName
// contains one, so "cust" finds a table in whatever folder, while "a/cust.dat" must match in both.
bool TQvlBaseTable::IsSameTableName(const String& TableName, StringView StdName) {
  if (!TQvlRelation::IsSameTableName(TableName, StdName)) return false;
  // A name without folder and extension names the table by its standard
  // name alone: most lookups, done without building the path's parts.
  if (StringView(TableName).find_first_of(u"/\\.") == StringView::npos) return true;
  const String path = SlashPath(TableName);
  const String dir = os::ExtractFilePath(path);
  if (!dir.empty() && CompareTextBuiltIn(dir, os::ExtractFilePath(SlashPath(FFileName))) != 0) return false;
  const String ext = os::ExtractFileExt(os::ExtractFileName(path));
  return ext.empty() || CompareTextBuiltIn(ext, os::ExtractFileExt(FFileName)) == 0;
}

bool TQvlBaseTable::HasRelTable(const String& RelTableName) {
  for (int32_t i = 1; i <= ColumnCount(); ++i) {
    // Compares the file names that the relation columns would produce at this table's level, so
    // RelTableName must come with its extension.
    if (GetDataType(i) == kQvlTypeRelation && SameText(CalcRelTableFileName(GetFieldName(i)), RelTableName)) {
      return true;
    }
  }
  return false;
}

// Turns the name of an access order into its number: the two built-in names give -2 and -1, and
// others are searched among the index slots.
int16_t TQvlBaseTable::DecodeAccessName(const String& Access) {
  if (CompareTextBuiltIn(Access, u"Markierung") == 0) return -2;
  if (CompareTextBuiltIn(Access, u"Nummer") == 0) return -1;
  return FindIndexByName(Access);
}

}  // namespace engine
