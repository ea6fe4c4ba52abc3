// The base table's self-check: memo and blob chains against the records that
// use them, every index and full-text index (item count, order, loops,
// coverage), each finding written as a row of a report relation.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

#include "engine/storage/index/QvlIndexFile.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "engine/tables/table/QvlTableLockGuard.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace {

// Object types and severities of a report row.
constexpr uint8_t kObjectIndex = 3;
constexpr uint8_t kObjectStorage = 4;
constexpr uint8_t kSeverityStop = 0;
constexpr uint8_t kSeverityWarning = 1;
constexpr uint8_t kSeverityError = 2;

// Statuses of a memo or blob file check.
constexpr int16_t kStatusClean = 2;
constexpr int16_t kStatusLeakedBlocks = 3;
constexpr int16_t kStatusFreeListCycle = 4;
constexpr int16_t kStatusBadBlockNo = 5;
constexpr int16_t kStatusUnusedInChain = 6;
constexpr int16_t kStatusUsedTwice = 7;
constexpr int16_t kStatusDamaged = 8;

constexpr int16_t kTypeMemo = kQvlTypeMemo;
constexpr int16_t kTypeBlob = kQvlTypeBlob;
constexpr int16_t kTypeWideMemo = kQvlTypeWideMemo;

// Block list marks.
constexpr int32_t kMarkFree = -1;

constexpr char16_t kMemoName[] = u"Memo";
constexpr char16_t kBlobName[] = u"Blob";

// Writes report rows into a relation whose first five columns are TableName,
// ObjectType, ObjectName, Severity and Description; writes nothing without
// one. The first failed append is kept and stops further rows.
class TCheckReport {
 public:
  TCheckReport(TQvlRelation* Report, const String& TableName) : FReport(Report), FTableName(TableName) {}

  void Add(uint8_t ObjectType, const String& ObjectName, uint8_t Severity, const String& Description) {
    if (FReport == nullptr || FError < 0) return;
    std::vector<uint8_t> record(static_cast<size_t>(FReport->RecordSize()));
    if (const int16_t rc = FReport->InitRecord(record.data(), false); rc < 0) {
      FError = rc;
      return;
    }
    int16_t rc = FReport->SetAsStringW(record.data(), 1, FTableName, false);
    if (rc >= 0) FReport->SetUInt8(record.data(), 2, ObjectType, false);
    if (rc >= 0) rc = FReport->SetAsStringW(record.data(), 3, ObjectName, false);
    if (rc >= 0) FReport->SetUInt8(record.data(), 4, Severity, false);
    if (rc >= 0) rc = FReport->SetAsStringW(record.data(), 5, Description, false);
    if (rc < 0) {
      FError = rc;
      return;
    }
    const int32_t appended = FReport->AppendRecord(record.data(), TQvlBlobDataList{});
    if (appended < 0) FError = static_cast<int16_t>(appended);
  }
  // 0, or the first failure of writing a row.
  int16_t Error() const { return FError; }

 private:
  TQvlRelation* FReport;
  String FTableName;
  int16_t FError = 0;
};

// The status of a memo or blob file check: a finding raises it only when
// its severity is above that of every earlier finding.
class TStatus {
 public:
  void Finding(uint8_t Severity, int16_t Status) {
    if (Severity > FSeverity && Status != 0) FStatus = Status;
    if (Severity > FSeverity) FSeverity = Severity;
  }
  int16_t Value() const { return FStatus; }
  bool Clean() const { return FSeverity == 0; }

 private:
  int16_t FStatus = kStatusClean;
  uint8_t FSeverity = 0;
};

bool UsesFile(int16_t ColumnType, int16_t DataType) {
  if (DataType == kTypeMemo) return ColumnType == kTypeMemo;
  return ColumnType == kTypeBlob || ColumnType == kTypeWideMemo;
}

bool HasColumnOf(const TQvlBaseTable& Table, int16_t DataType) {
  for (int32_t c = 1; c <= Table.ColumnCount(); ++c) {
    if (UsesFile(Table.GetDataType(c), DataType)) return true;
  }
  return false;
}

String RecordText(const char16_t* Pattern, int32_t RecNo, const String& ColumnName) {
  return platform::rtl::Format(Pattern, {RecNo, ColumnName});
}

// Walks the chains of every record against the block list. Marks make each
// block visited once, so a damaged chain or record walk always ends.
class TChainCheck {
 public:
  TChainCheck(TQvlBaseTable& Table, int16_t DataType, int32_t BlockSize, TBlobBlockList& Blocks,
              TCheckReport& Report, TStatus& Status, const String& ObjectName)
      : FTable(Table),
        FDataType(DataType),
        FBlockSize(BlockSize),
        FBlocks(Blocks),
        FCount(static_cast<int32_t>(Blocks.size())),
        FReport(Report),
        FStatus(Status),
        FObjectName(ObjectName) {}

  void WalkFreeList(int32_t Head) {
    for (int32_t n = Head; n >= 1 && n <= FCount;) {
      TBlobBlockListItem& entry = Block(n);
      if (entry.RecordNo != 0) {
        Row(kSeverityWarning, u"Freelist contains cycles", kStatusFreeListCycle);
        return;
      }
      entry.RecordNo = kMarkFree;
      n = entry.NextBlockNo;
    }
  }

  // Every record through the data file's own walk, at most the record count
  // of them; a record that cannot be read ends the walk with "Read error".
  int16_t WalkRecords() {
    TQvlDataFile* data = FTable.DataFile();
    const int32_t count = FTable.GetRecordCount();
    std::vector<uint8_t> record(static_cast<size_t>(FTable.RecordSize()));
    int32_t recNo = data->GetFirstRecordNo();
    for (int32_t visited = 0; recNo > 0 && visited < count; ++visited) {
      if (const int16_t rc = data->ReadRecord(recNo, record.data()); rc < 0) {
        Row(kSeverityError, u"Read error", 0);
        return rc;
      }
      CheckRecord(recNo, record.data());
      recNo = data->GetNextRecordNo(recNo);
    }
    return 0;
  }

  // Marks what the next fields of used blocks lead to as used as well:
  // freeing a chain follows them to its end mark, whatever the value's
  // length says.
  void MarkLinkedBlocks() {
    for (TBlobBlockListItem& used : FBlocks) {
      if (used.RecordNo <= 0) continue;
      for (int32_t n = used.NextBlockNo; n >= 1 && n <= FCount && Block(n).RecordNo == 0; n = Block(n).NextBlockNo) {
        Block(n).RecordNo = used.RecordNo;
        Block(n).FieldNo = used.FieldNo;
      }
    }
  }

  // Blocks neither free nor used by a chain; only looked for when nothing
  // worse was found, since a broken chain leaves its tail unmarked.
  void FindLeakedBlocks() {
    if (!FStatus.Clean()) return;
    for (const TBlobBlockListItem& entry : FBlocks) {
      if (entry.RecordNo == 0) Row(kSeverityWarning, u"Unused block not in freelist", kStatusLeakedBlocks);
    }
  }

 private:
  TBlobBlockListItem& Block(int32_t BlockNo) { return FBlocks[static_cast<size_t>(BlockNo - 1)]; }

  void Row(uint8_t Severity, const String& Description, int16_t Status) {
    FReport.Add(kObjectStorage, FObjectName, Severity, Description);
    FStatus.Finding(Severity, Status);
  }

  void CheckRecord(int32_t RecNo, const uint8_t* Record) {
    for (int32_t c = 1; c <= FTable.ColumnCount(); ++c) {
      const int16_t type = FTable.GetDataType(c);
      if (!UsesFile(type, FDataType)) continue;
      int32_t first = 0;
      FTable.GetBlockIdx(Record, static_cast<int16_t>(c), first);
      if (first == 0) continue;
      const String column = FTable.GetFieldName(c);
      if (first < 0 || first > FCount) {
        Row(kSeverityError, RecordText(u"Record %d, field %s - Points to non-existing block.", RecNo, column),
            kStatusBadBlockNo);
        return;
      }
      CheckChain(RecNo, c, column, first, type);
    }
  }

  void CheckChain(int32_t RecNo, int32_t ColumnNo, const String& Column, int32_t First, int16_t Type) {
    const bool blob = Type != kTypeMemo;
    // The first block's size field counts as four bytes of the chain's
    // payload: each block carries block size - 4 bytes after its link.
    int64_t remaining = int64_t{Block(First).BlobSize} + 4;
    const int64_t perBlock = FBlockSize - 4;
    for (int32_t n = First; n != 0 && n != FCount + 1;) {
      if (n < 0 || n > FCount + 1) {
        Row(kSeverityError, RecordText(u"Record %d, field %s - Invalid block in chain.", RecNo, Column),
            kStatusBadBlockNo);
        return;
      }
      TBlobBlockListItem& entry = Block(n);
      if (entry.RecordNo == kMarkFree) {
        Row(kSeverityError, RecordText(u"Record %d, field %s - Chain contains unused block.", RecNo, Column),
            kStatusUnusedInChain);
        return;
      }
      if (entry.RecordNo != 0) {
        Row(kSeverityError, RecordText(u"Record %d, field %s - Block is used twice.", RecNo, Column),
            kStatusUsedTwice);
        return;
      }
      entry.RecordNo = RecNo;
      entry.FieldNo = ColumnNo;
      if (blob) {
        if (remaining <= perBlock) return;
        remaining -= perBlock;
        n = entry.NextBlockNo;
      } else {
        if (entry.IsLast) return;
        n = entry.NextBlockNo & kQvlMemoNextMask;
      }
    }
    // A chain whose value goes on past its link's end is cut short.
    Row(kSeverityError, RecordText(u"Record %d, field %s - Invalid block in chain.", RecNo, Column),
        kStatusBadBlockNo);
  }

  TQvlBaseTable& FTable;
  int16_t FDataType;
  int32_t FBlockSize;
  TBlobBlockList& FBlocks;
  int32_t FCount;
  TCheckReport& FReport;
  TStatus& FStatus;
  String FObjectName;
};

// The checks of one index slot; rows carry the index's name.
class TIndexCheck {
 public:
  TIndexCheck(TQvlBaseTable& Table, TCheckReport& Report) : FTable(Table), FReport(Report) {}

  void Run(TQvlIndexNo IndexNo) {
    TQvlIndexFile* file = FTable.GetIndexFile(IndexNo);
    FName = file->Name();
    try {
      if (!FTable.CheckIndexOpen(IndexNo, false)) {
        Row(kSeverityWarning, u"Index cannot be found");
        return;
      }
      CheckTree(*FTable.GetIndexFile(IndexNo));
      WalkEntries(IndexNo, *FTable.GetIndexFile(IndexNo));
    } catch (const std::exception&) {
      Row(kSeverityError, u"Index ist corrupt");
    }
  }

  void RunFullText(TQvlFulltextIndex& Index) {
    FName = Index.Name();
    try {
      int32_t items = 0, wrong = 0;
      Index.CheckTree(items, wrong);
      if (wrong > 0) Row(kSeverityError, u"Index has unordered sequence");
    } catch (const std::exception&) {
      Row(kSeverityError, u"Index ist corrupt");
    }
  }

  const String& Name() const { return FName; }

 private:
  void Row(uint8_t Severity, const String& Description) {
    FReport.Add(kObjectIndex, FName, Severity, Description);
  }

  void CheckTree(TQvlIndexFile& File) {
    TQvlTreeBase* tree = File.Tree();
    if (tree == nullptr) throw std::runtime_error("index tree missing");
    int32_t items = 0, wrong = 0;
    tree->Check(items, wrong);
    if (items != FTable.GetRecordCount()) Row(kSeverityError, u"Index has wrong number of items");
    if (wrong > 0) Row(kSeverityError, u"Index has unordered sequence");
  }

  // Entry by entry; more entries than records means the walk runs in a
  // circle, and it stops there.
  void WalkEntries(TQvlIndexNo IndexNo, TQvlIndexFile& File) {
    const TQvlSortDef* def = File.IndexDef();
    if (def == nullptr) throw std::runtime_error("index definition missing");
    const int32_t records = FTable.GetRecordCount();
    const auto size = static_cast<size_t>(File.IndSize());
    std::vector<uint8_t> entry(std::max<size_t>(size, sizeof(int32_t)));
    std::vector<uint8_t> previous(entry.size());
    int32_t walked = 0;
    int16_t rc = FTable.FindFirstIndexInfo(IndexNo, entry.data());
    while (rc == 0) {
      if (++walked > records) {
        Row(kSeverityError, u"Index contains loop");
        break;
      }
      bool unique = true;
      if (walked > 1 && FTable.IndexLess(entry.data(), previous.data(), 0, unique, *def)) {
        Row(kSeverityError, u"Index is not correctly sorted");
      }
      previous = entry;
      rc = FTable.FindNextIndexInfo(IndexNo, entry.data());
    }
    if (rc < 0) throw std::runtime_error("index walk failed");
    if (walked < records) Row(kSeverityWarning, u"Index does not include all table records");
  }

  TQvlBaseTable& FTable;
  TCheckReport& FReport;
  String FName;
};

// The memo or blob file check, its rows going to Report.
int16_t CheckStorageFile(TQvlBaseTable& Table, TCheckReport& Report, int16_t DataType,
                         TQvlBlockedBinaryFile& File) {
  if (!HasColumnOf(Table, DataType)) return kStatusClean;
  TTableLockGuard read(Table, &TQvlBaseTable::EndRead);
  if (const int16_t rc = read.Take(Table.BeginRead(true)); rc < 0) return rc;
  const String objectName = DataType == kTypeMemo ? kMemoName : kBlobName;
  TStatus status;
  if (File.Damaged()) {
    Report.Add(kObjectStorage, objectName, kSeverityError, u"Storage file is corrupt");
    return kStatusDamaged;
  }
  TBlobBlockList blocks;
  int32_t count = 0, freeHead = 0;
  int16_t listed = 0;
  try {
    listed = File.CreateBlockList(blocks, count, freeHead);
  } catch (const std::exception&) {
    listed = kQvlBlockReadError;
  }
  if (listed < 0) {
    Report.Add(kObjectStorage, objectName, kSeverityError, u"Read error");
    return listed;
  }
  if (listed == 1) {
    Report.Add(kObjectStorage, objectName, kSeverityWarning, u"Wrong block count");
    status.Finding(kSeverityWarning, 0);
  }
  TChainCheck chains(Table, DataType, File.BlockSize(), blocks, Report, status, objectName);
  chains.WalkFreeList(freeHead);
  try {
    if (const int16_t rc = chains.WalkRecords(); rc < 0) return rc;
  } catch (const std::exception&) {
    Report.Add(kObjectStorage, objectName, kSeverityError, u"Read error");
    return kQvlBlockReadError;
  }
  chains.FindLeakedBlocks();
  return status.Value();
}

// Every block of the file that no record's chain uses becomes free: the
// chains are walked as the check walks them, and at levels that mark a
// chain's end, as far as their next fields lead.
int16_t ReclaimStorageFile(TQvlBaseTable& Table, int16_t DataType, TQvlBlockedBinaryFile& File) {
  if (!HasColumnOf(Table, DataType) || File.Damaged()) return 0;
  TBlobBlockList blocks;
  int32_t count = 0, freeHead = 0;
  TCheckReport none(nullptr, String());
  TStatus status;
  try {
    if (const int16_t rc = File.CreateBlockList(blocks, count, freeHead); rc < 0) return rc;
    TChainCheck chains(Table, DataType, File.BlockSize(), blocks, none, status, String());
    if (const int16_t rc = chains.WalkRecords(); rc < 0) return rc;
    if (File.Version() >= kQvlChainEndMarkLevel) chains.MarkLinkedBlocks();
  } catch (const std::exception&) {
    return kQvlBlockReadError;
  }
  return File.RebuildFreeList(blocks);
}

}  // namespace

int16_t TQvlBaseTable::ReclaimChainBlocks() {
  TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
  if (const int16_t rc = write.Take(BeginWrite(true)); rc < 0) return rc;
  int16_t result = 0;
  if (FMemo && FMemo->IsOpen()) result = ReclaimStorageFile(*this, kTypeMemo, *FMemo);
  if (FBlob && FBlob->IsOpen()) {
    if (const int16_t rc = ReclaimStorageFile(*this, kTypeBlob, *FBlob); result >= 0) result = rc;
  }
  return result;
}

int16_t TQvlBaseTable::CheckBlockedBinaryFile(TQvlRelation* Relation, int16_t DataType,
                                              TQvlBlockedBinaryFile& BlockedBinaryFile) {
  TCheckReport report(Relation, StdName());
  return CheckStorageFile(*this, report, DataType, BlockedBinaryFile);
}

int16_t TQvlBaseTable::Check(TQvlRelation* ReportRelation, const TQvlProgressFunc& ProgFun) {
  Flush(false);
  TTableLockGuard read(*this, &TQvlBaseTable::EndRead);
  if (const int16_t rc = read.Take(BeginRead(true)); rc < 0) return rc;
  const bool memo = HasColumnOf(*this, kTypeMemo);
  const bool blob = HasColumnOf(*this, kTypeBlob);
  std::vector<TQvlIndexNo> indexes;
  for (int32_t n = FirstIndexNo(); n <= LastIndexNo() && n < kQvlIndexSlots; ++n) {
    if (n >= 0 && GetIndexFile(static_cast<TQvlIndexNo>(n)) != nullptr) indexes.push_back(static_cast<TQvlIndexNo>(n));
  }
  const int32_t total = (memo ? 1 : 0) + (blob ? 1 : 0) + static_cast<int32_t>(indexes.size());
  int32_t done = 0;
  TCheckReport report(ReportRelation, StdName());
  // Progress after each object; an answer of 1 ends the check with a row.
  auto progress = [&](uint8_t ObjectType, const String& ObjectName) {
    ++done;
    if (!ProgFun || ProgFun(done, total) != 1) return false;
    report.Add(ObjectType, ObjectName, kSeverityStop, u"user terminated table analysis");
    return true;
  };

  if (memo && FMemo) {
    CheckStorageFile(*this, report, kTypeMemo, *FMemo);
    if (report.Error() < 0 || progress(kObjectStorage, kMemoName)) return report.Error();
  }
  if (blob && FBlob) {
    CheckStorageFile(*this, report, kTypeBlob, *FBlob);
    if (report.Error() < 0 || progress(kObjectStorage, kBlobName)) return report.Error();
  }
  TIndexCheck indexCheck(*this, report);
  for (const TQvlIndexNo indexNo : indexes) {
    indexCheck.Run(indexNo);
    if (report.Error() < 0) return report.Error();
    if (progress(kObjectIndex, indexCheck.Name())) return report.Error();
  }
  for (int16_t n = 1; n <= GetFullTextIndexCount(); ++n) {
    TQvlFulltextIndex* index = GetFullTextIndex(n);
    if (index == nullptr || !CheckFullTextIndexOpen(n)) continue;
    indexCheck.RunFullText(*index);
  }
  return report.Error();
}

}  // namespace engine
