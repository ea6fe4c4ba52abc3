// A relation for tests and benchmarks: a schema of its own, records kept in
// memory, index files over a temporary folder, lock calls that always
// succeed, and hooks that record what the base relation asked of it.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/base/mkMemory.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/tables/relation/QvlRelation.h"
#include "platform/os/TempDir.h"

namespace engine::relation_test {

// Tests steer this class through its public members. Result fields such as ReadResult set what an
// overridden call answers, Calls logs lock, index and notification calls in order, and Records
// together with KeepRecords switches the record functions from fixed answers to stored rows.
class TTestRelation : public TQvlRelation {
 public:
  explicit TTestRelation(TQvlServices& Services, String AName = u"Orders", int16_t ALevel = 6)
      : TQvlRelation(Services), FName(std::move(AName)), FLevel(ALevel) {}

  // Columns added before Open are kept by DoOpen.
  void AddColumn(const String& Name, int16_t Type, uint32_t Options = 0, int32_t Size = 0) {
    const bool nullable = (Options & kQvlColNullable) != 0;
    const TQvlDataType* type = Size > 0 ? TQvlDataType::GetDataType(Type, nullable, Size, FLevel)
                                        : TQvlDataType::GetDataType(Type, nullable, FLevel);
    // When the look-up yields no type, it is tried again with a size of 21, so callers can leave
    // Size out for types that need one.
    if (type == nullptr) type = TQvlDataType::GetDataType(Type, nullable, int32_t{21}, FLevel);
    // Only the low 16 bits of Options reach the column definition.
    FColumnDefs->Add(TQvlColumnDef::CreateColumnDef(Name, type, static_cast<uint16_t>(Options)));
  }
  void AddColumnDef(std::unique_ptr<TQvlColumnDef> Def) { FColumnDefs->Add(std::move(Def)); }
  // Takes ownership of File and destroys a file already held under No. FLastIndexNo only grows
  // here, and RemoveInd does not lower it.
  void AddIndex(TQvlIndexNo No, std::unique_ptr<TQvlIndexFile> File) {
    FIndexes[No] = std::move(File);
    if (No > FLastIndexNo) FLastIndexNo = No;
  }
  // Sets the flag alone: unlike DoOpen it neither settles the column definitions nor allocates the
  // record buffer.
  void SetActive(bool Value) { FActive = Value; }
  using TQvlRelation::DeleteObsoleteIndexes;
  using TQvlRelation::MarkIndexLost;
  using TQvlRelation::OpenIndexFile;

  bool GetActive() const override { return FActive; }
  bool GetReadOnly() override { return false; }
  bool GetExclusive() override { return false; }
  String GetFullName() override { return u"/data/" + FName + u".qvlt"; }
  String GetName() override { return FName; }
  int16_t GetLevel() override { return FLevel; }
  int32_t GetRecordSize() override { return FColumnDefs->RecordSize(); }
  // 42 for a relation without records of its own.
  int32_t GetRecordCount() override { return UsesRecords() ? static_cast<int32_t>(Records.size()) : 42; }
  int32_t GetConstraintCount() override { return static_cast<int32_t>(Constraints.size()); }
  // The relation keeps ownership. An index outside the vector throws std::out_of_range through
  // at().
  TQvlCheckDef* GetConstraint(int32_t Index) override { return Constraints.at(static_cast<size_t>(Index)).get(); }
  std::vector<std::unique_ptr<TQvlCheckDef>> Constraints;
  int32_t GetIntegrityRuleCount() override { return 0; }
  TQvlForeignKeyDef* GetIntegrityRule(int32_t) override { return nullptr; }
  int16_t DoOpen(bool) override {
    // The column definitions are settled first, because the buffer is sized from them.
    ColumnDefsChanged();
    AllocRecBuffer(GetRecordSize());
    // A negative DoOpenResult leaves the relation inactive, although its columns and buffer have
    // been set up by then.
    FActive = DoOpenResult >= 0;
    return DoOpenResult;
  }
  int16_t DoClose() override {
    // Only a result of exactly 0 closes; with any other value the relation stays active, which
    // lets a test play a refused close.
    if (DoCloseResult == 0) FActive = false;
    return DoCloseResult;
  }
  int16_t InitIndex(const String&, const TQvlSortDef&) override { return 0; }
  TQvlIndexFile* GetIndexFile(TQvlIndexNo IndexNo) override {
    const auto it = FIndexes.find(IndexNo);
    return it == FIndexes.end() ? nullptr : it->second.get();
  }
  int16_t BeginRead(bool Wait) override {
    // The logged name tells a waiting request from one that only tries. The call is logged even
    // when ReadResult makes it fail.
    Calls.push_back(Wait ? "WaitRead" : "CheckRead");
    return ReadResult;
  }
  int16_t BeginUpgrade(bool) override { return 0; }
  int16_t BeginWrite(bool Wait) override {
    Calls.push_back(Wait ? "WaitWrite" : "CheckWrite");
    return 0;
  }
  int16_t BeginExclusive() override {
    Calls.push_back("BeginExclusive");
    return ExclusiveResult;
  }
  // With IndexFactory: a new index file under the lowest free number, built
  // from the records; -22 when the name is taken. Without: 0.
  int16_t NewIndex(const String& IndexName, const TQvlSortDef& IndexDef, int32_t Capacity,
                   const TQvlProgressFunc& ProgFun) override {
    // Logged before any check, so a refused or unbuilt index leaves its entry in Calls too.
    Calls.push_back("NewIndex " + platform::rtl::StringToUtf8(IndexName));
    if (!IndexFactory) return 0;
    // The name is checked before a number is looked for, so a duplicate name gives -22 even when
    // no number is free.
    for (const auto& [no, file] : FIndexes) {
      if (file->IsSameName(IndexName)) return -22;
    }
    // 255 is taken to mean that no number is left and has to be caught before the value is used as
    // an index number.
    const uint8_t no = GetFreeIndexNo();
    if (no == 255) return -9999;
    // The definition is copied and the copy renamed, so the caller's IndexDef stays as it was.
    auto def = std::make_unique<TQvlSortDef>(IndexDef);
    def->SetName(IndexName);
    auto file = IndexFactory(IndexName);
    const int16_t set = file->SetIndexDefinition(std::move(def));
    if (set < 0) return set;
    file->SetCompareFunction(IndexCompareFunction());
    // The file is registered before it is built, because ErzeugeIndexFile gets only its number.
    // This function does not take the file out again when the build fails.
    AddIndex(static_cast<TQvlIndexNo>(no), std::move(file));
    return ErzeugeIndexFile(static_cast<TQvlIndexNo>(no), Capacity, false, ProgFun);
  }
  std::function<std::unique_ptr<TQvlIndexFile>(const String& Name)> IndexFactory;
  void RemoveInd(TQvlIndexNo IndexNo) override {
    // Erasing destroys the index file, so pointers obtained from GetIndexFile for this number
    // dangle afterwards. A number without a file is logged and otherwise ignored.
    Calls.push_back("RemoveInd " + std::to_string(IndexNo));
    FIndexes.erase(IndexNo);
  }
  int32_t GetBlobLength(int16_t, int32_t) override { return 0; }
  int32_t GetMemoLength(int16_t, int32_t) override { return 0; }
  int16_t ReadMemoString(int16_t, int32_t, int32_t, bool, AnsiString&) override { return 0; }
  int16_t GetBlobType(int16_t, int32_t) override { return 0; }
  int16_t ReadBlobData(int16_t, int32_t, AnsiString&) override { return 0; }
  int16_t ReadBlobDataWide(int16_t, int32_t, String&) override { return 0; }
  const TQvlSortDef& GetNativeSortDef() override { return FNativeSortDef; }
  int16_t Check(TQvlRelation*, const TQvlProgressFunc&) override { return 0; }
  bool CanRealDelete() override { return true; }
  int32_t ClearDat() override { return 0; }
  int16_t Flush(bool) override { return 0; }
  void Undo() override {}
  String GetBlobBaseDir(int16_t) override { return String(); }
  int16_t GetBaseField(int16_t, String&, String&) override { return 0; }
  int32_t GetCapacity() override { return 100; }
  void MoveIndex(TQvlIndexNo, TQvlIndexNo) override {}
  // Over Records when it keeps records or has any (with SkippedRecords left
  // out), else numbers without end.
  bool UsesRecords() const { return KeepRecords || !Records.empty(); }
  // Starts the search from 0, so a skipped record 1 is passed over here as well.
  int32_t GetFirstRecordNo() override { return UsesRecords() ? GetNextRecordNo(0) : 1; }
  int32_t GetNextRecordNo(int32_t RecNo) override {
    if (!UsesRecords()) return RecNo + 1;
    // With three records and 2 in SkippedRecords, 1 is followed by 3, and 3 by 0, which marks the
    // end.
    for (int32_t n = RecNo + 1; n <= static_cast<int32_t>(Records.size()); ++n) {
      if (SkippedRecords.count(n) == 0) return n;
    }
    return 0;
  }
  // Neither this nor GetLastRecordNo looks at SkippedRecords; going back from 1 gives 0.
  int32_t GetPrevRecordNo(int32_t RecNo) override { return RecNo - 1; }
  int32_t GetLastRecordNo() override { return UsesRecords() ? static_cast<int32_t>(Records.size()) : 42; }
  std::set<int32_t> SkippedRecords;
  int16_t SetAutoNum(const uint8_t* Buffer) override {
    // The id has to be written although the signature takes a const buffer, hence the cast; the
    // caller's buffer must really be writable. Each call uses up one number of NextId, whether or
    // not the record is stored later.
    if (RecordIdFieldNo() > 0) {
      TmkMemory::WriteInt32(const_cast<uint8_t*>(Buffer), static_cast<size_t>(GetColumnDef(RecordIdFieldNo()).Position),
                            NextId++);
    }
    return 0;
  }
  int16_t AdjustRecordId(const uint8_t*) override { return 0; }
  void CancelAutoNum(int32_t) override {}
  // Records kept as their bytes; record number i + 1 is Records[i].
  int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) override {
    // Record numbers start at 1. The stored size decides how much is copied, so Buffer must have
    // room for a whole record.
    if (RecNo < 1 || RecNo > static_cast<int32_t>(Records.size())) return -19;
    std::memcpy(Buffer, Records[static_cast<size_t>(RecNo - 1)].data(), Records[static_cast<size_t>(RecNo - 1)].size());
    return 0;
  }
  std::vector<std::vector<uint8_t>> Records;
  // A preset record gets the next record id.
  int16_t InitRecord(uint8_t* Buffer, bool Preset) override {
    // Draws on the same counter as SetAutoNum, so a record that passes through both uses two
    // numbers and keeps the later one.
    if (Preset && RecordIdFieldNo() > 0) {
      TmkMemory::WriteInt32(Buffer, static_cast<size_t>(GetColumnDef(RecordIdFieldNo()).Position), NextId++);
    }
    return 0;
  }
  int32_t NextId = 100;
  int32_t AppendRecord(const uint8_t* Buffer, const TQvlBlobDataList&) override {
    // A negative AppendResult wins over KeepRecords, so a test can make a storing relation fail
    // without changing its records.
    if (AppendResult < 0) return AppendResult;
    // Nothing is stored in this case; 43 is the number after the 42 records reported by an empty
    // relation.
    if (!KeepRecords) return 43;
    // Copies RecordSize() bytes, so Buffer must hold that many. The new size is also the record
    // number: the second record gives 2. Blob data is dropped.
    Records.emplace_back(Buffer, Buffer + RecordSize());
    return static_cast<int32_t>(Records.size());
  }
  int32_t AppendResult = 0;
  bool KeepRecords = false;
  int16_t DeleteRecord(const uint8_t*, int32_t) override { return 0; }
  int16_t BerechneFormeln(uint8_t*, const TQvlCalculationPurposes&) override { return 0; }
  int32_t ReadNextRecordId() override { return 1; }
  int16_t WriteMemoString(uint8_t*, int32_t, const AnsiString&) override { return 0; }
  int16_t WriteBlobData(uint8_t*, int32_t, const AnsiString&) override { return 0; }
  int16_t WriteBlobDataWide(uint8_t*, int32_t, const String&) override { return 0; }
  int16_t DoGetLinkString(int32_t RecordId, String& Str) override {
    // The text is made from the id without a look-up, so 7 gives "Record 7" whether or not such a
    // record exists.
    Str = u"Record " + platform::rtl::IntToStr(RecordId);
    return 0;
  }
  int16_t FindFtIndexNo(const TQvlColumnNoList&) override { return -1; }
  String GetRealIndexName(const String& IndexName) override { return IndexName; }
  int16_t GetFullTextIndexNo(const String&) override { return -1; }
  int16_t SearchFullText(const TQvlColumnNoList&, const String&, TQvlFulltextResult&, int16_t,
                         const TQvlProgressFunc&) override {
    return 0;
  }
  int16_t NetUsers() override { return 1; }
  int16_t CountReadLocks() override { return 0; }
  int16_t CountWriteLocks() override { return 0; }
  int16_t CheckUpdate() override { return 0; }
  int16_t EndRead() override {
    Calls.push_back("EndRead");
    return 0;
  }
  int16_t EndUpgrade() override { return 0; }
  int16_t EndWrite() override {
    Calls.push_back("EndWrite");
    return 0;
  }
  int16_t EndExclusive() override {
    Calls.push_back("EndExclusive");
    return 0;
  }
  int16_t CheckEdit(int32_t, IRelationListener*) override { return 0; }
  int16_t SwitchEdit(int32_t, int32_t) override { return 0; }
  int16_t EndEdit(int32_t) override { return 0; }
  void UpdateTable(int64_t, int32_t, int16_t) override {}
  void NotifyIndexRemoved(TQvlIndexNo IndexNo) override { Calls.push_back("NotifyIndexRemoved " + std::to_string(IndexNo)); }

  using TQvlRelation::SetIndexBuildBatchBytes;
  // Sets numbers only; the index files themselves come from AddIndex. Tests pass -1 for an index
  // the relation should not have.
  void SetSystemIndexes(TQvlIndexNo Inr, TQvlIndexNo Id, TQvlIndexNo Prim) {
    FInrIndexNo = Inr;
    FIdIndexNo = Id;
    FPrimIndexNo = Prim;
  }

  // Holds the calls in the order made. Upgrade locks and edit calls are not logged.
  std::vector<std::string> Calls;
  int16_t DoOpenResult = 0;
  int16_t DoCloseResult = 0;
  int16_t ReadResult = 0;
  int16_t ExclusiveResult = 0;

 private:
  String FName;
  int16_t FLevel;
  bool FActive = false;
  std::map<TQvlIndexNo, std::unique_ptr<TQvlIndexFile>> FIndexes;
  TQvlSortDef FNativeSortDef{u"native"};
};

// Index files over a temporary folder.
class TIndexFolder {
 public:
  // Client 1 is registered here because Index hands that same number to each storage it creates.
  TIndexFolder() : FDir(platform::os::CreateUniqueTempDir(u"relations")) {
    FFs.SetBaseDirectory(FDir);
    FPm.RegisterClient(1, 256 * 1024);
  }
  // The index files are built on FPm and FFs, so the folder has to outlive the relations that own
  // them. Fixtures therefore declare it before those relations, as members are destroyed in
  // reverse order.
  ~TIndexFolder() { platform::os::DeleteTree(FDir); }

  // A closed index file named Name in file FileName with Kind.
  std::unique_ptr<TQvlIndexFile> Index(TQvlServices& Services, const String& Name, TQvlIndexKind Kind,
                                       const String& FileName = u"missing.qvli") {
    // Nothing here opens or creates the file on disk, so tests that only need an index to exist
    // can leave FileName at its default.
    auto file = std::make_unique<TQvlIndexFile>(Services, 6, std::make_unique<TQvlClientStorage>(FPm, &FFs, 1, nullptr));
    file->SetName(Name);
    file->SetKind(Kind);
    file->SetFileName(FileName);
    return file;
  }

  TmkOSFileSystem& FileSystem() { return FFs; }

 private:
  String FDir;
  TmkOSFileSystem FFs;
  TQvlPageManager FPm;
};

}  // namespace engine::relation_test
