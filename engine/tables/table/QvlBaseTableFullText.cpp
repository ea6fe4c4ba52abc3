// The base table's full-text indexes: the numbered list and its files,
// creating, opening, deleting and rebuilding an index, choosing one for a
// search, and keeping every index current as records change.
#include <algorithm>

#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/fulltext/QvlFTDictionary.h"
#include "engine/tables/fulltext/QvlFullText.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/relation/QvlRelationLocks.h"
#include "engine/tables/relation/QvlSession.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "engine/tables/table/QvlTableLockGuard.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace os = platform::os;
using platform::rtl::FormatArgs;

namespace {

// Column numbers outside 1 to ColumnCount() are written as digits, so a bad list still gives
// readable error text: {2, 99} in a table of five columns whose second is Title gives "Title,99".
// An empty list gives an empty string.
String JoinNames(TQvlBaseTable& Table, const TQvlColumnNoList& Columns) {
  String text;
  for (const int32_t c : Columns) {
    if (!text.empty()) text += u",";
    text += c >= 1 && c <= Table.ColumnCount() ? Table.GetFieldName(c) : platform::rtl::IntToStr(c);
  }
  return text;
}

// The words a build adds to its dictionary reach the dictionary's files
// whole or not at all (TQvlBaseTable::BeginLoggedChange): a kill between
// the writes of its data and its index files would leave them disagreeing.
// Undone unless kept. A dictionary of another kind is only flushed; inside
// a transaction its log and its end decide.
class TDictionaryWrites {
 public:
  TDictionaryWrites(TQvlRelation& Dictionary, bool InTransaction)
      : FDictionary(Dictionary), FInTransaction(InTransaction), FTable(dynamic_cast<TQvlBaseTable*>(&Dictionary)) {}
  // FBegun is true only between a successful Begin and Keep, so each early return or exception in
  // between ends the logged change with false.
  ~TDictionaryWrites() {
    if (FBegun) FTable->EndLoggedChange(FLogged, false);
  }
  TDictionaryWrites(const TDictionaryWrites&) = delete;
  TDictionaryWrites& operator=(const TDictionaryWrites&) = delete;

  // 0 or the failure (recorded).
  int16_t Begin() {
    // With nothing begun, FBegun stays false and the destructor has nothing to undo.
    if (FTable == nullptr || FInTransaction) return 0;
    const int16_t rc = FTable->BeginLoggedChange();
    if (rc < 0) return rc;
    FBegun = true;
    // Zero and positive results are both successes; the difference is remembered because
    // EndLoggedChange has to be told which one it was.
    FLogged = rc > 0;
    return 0;
  }
  // The words are in the files (with secure flush, on the disk): 0 or the
  // failure, the words then undone.
  int16_t Keep() {
    if (FInTransaction) return 0;
    if (FTable == nullptr) return FDictionary.Flush(false);
    // Cleared before the call, so the destructor cannot end the same change a second time, even
    // when ending it fails.
    FBegun = false;
    return FTable->EndLoggedChange(FLogged, true);
  }

 private:
  TQvlRelation& FDictionary;
  const bool FInTransaction;
  // Null when the dictionary is not a TQvlBaseTable; Begin then does nothing and Keep only
  // flushes.
  TQvlBaseTable* const FTable;
  bool FBegun = false;
  bool FLogged = false;
};

}  // namespace

// ---------------------------------------------------------------- the list

TQvlFulltextIndex* TQvlBaseTable::GetFullTextIndex(int16_t IndexNo) const {
  // Index numbers start at 1 and the vector at 0. The result is null both for a number out of
  // range and for an empty slot, so callers that loop over the numbers have to test it.
  if (IndexNo < 1 || IndexNo > GetFullTextIndexCount()) return nullptr;
  return FFullTextIndexes[static_cast<size_t>(IndexNo - 1)].get();
}

// Returns 0, not a negative number, when no index has the name; callers test for a result above 0.
int16_t TQvlBaseTable::GetFullTextIndexNo(const String& IndexName) {
  for (int16_t n = 1; n <= GetFullTextIndexCount(); ++n) {
    const TQvlFulltextIndex* index = GetFullTextIndex(n);
    if (index && CompareTextBuiltIn(index->Name(), IndexName) == 0) return n;
  }
  return 0;
}

// The list may hold empty slots, so its size alone does not tell whether an index exists.
bool TQvlBaseTable::HasFullTextIndexes() const {
  return std::any_of(FFullTextIndexes.begin(), FFullTextIndexes.end(), [](const auto& i) { return i != nullptr; });
}

// With GetName() giving Docs, an index named Words gets "Docs!Words.qvlf" from level 6 on and
// "Docs!Words.ift" below it, in the folder of the table's own file.
String TQvlBaseTable::CalcFullTextFileName(const String& Name) {
  const String dir = os::ExtractFilePath(FFileName);
  return dir + GetName() + u"!" + Name + (FLevel >= 6 ? u".qvlf" : u".ift");
}

// Only makes the object and gives it its file name; no file is created or opened here. The cryptor
// is passed on from level 6 on, and below that the storage gets none.
int16_t TQvlBaseTable::AddFullTextIndexObject(const String& Name) {
  auto storage = std::make_unique<TQvlClientStorage>(GetPageManager(), GetFileSystem(), FServices->SessionHdl(),
                                                     FLevel >= 6 ? FCryptor.get() : nullptr);
  auto index = std::make_unique<TQvlFulltextIndex>(Name, std::move(storage), FLevel);
  index->SetFileName(CalcFullTextFileName(Name));
  // The first empty slot is used again, so the numbers of the other indexes stay as they are: {A,
  // empty, C} returns 2, while {A, B} grows the list and returns 3.
  auto free = std::find(FFullTextIndexes.begin(), FFullTextIndexes.end(), nullptr);
  if (free == FFullTextIndexes.end()) {
    FFullTextIndexes.push_back(std::move(index));
    return static_cast<int16_t>(FFullTextIndexes.size());
  }
  *free = std::move(index);
  return static_cast<int16_t>(free - FFullTextIndexes.begin() + 1);
}

// Opens the index on first use. False stands for an empty slot as well as for a failed open, whose
// error OpenFullTextIndex has recorded.
bool TQvlBaseTable::CheckFullTextIndexOpen(int16_t IndexNo) {
  TQvlFulltextIndex* index = GetFullTextIndex(IndexNo);
  if (index == nullptr) return false;
  if (!index->IsOpen()) OpenFullTextIndex(IndexNo);
  return index->IsOpen();
}

int16_t TQvlBaseTable::OpenFullTextIndex(int16_t IndexNo) {
  TQvlFulltextIndex* index = GetFullTextIndex(IndexNo);
  if (index == nullptr) return FServices->SetLastError(kMsgInconsistentIndexDefinition, {platform::rtl::IntToStr(IndexNo)});
  if (index->IsOpen()) return 0;
  try {
    // The mode has to be set before Open, which acts on it.
    index->SetReadOnly(GetReadOnly());
    index->Open();
    String fields;
    // The file gives column numbers; the field names are derived from them here, so columns 1 and
    // 3 become something like "Title,Body". A number above ColumnCount() means the index does not
    // fit this table, and it is closed again.
    for (const int16_t c : index->Columns()) {
      if (c > ColumnCount()) {
        index->Close();
        return FServices->SetLastError(kMsgInconsistentIndexDefinition, {index->Name()});
      }
      if (!fields.empty()) fields += u",";
      fields += GetFieldName(c);
    }
    index->SetFieldNames(fields);
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  // Opened inside a transaction: its pages are written ahead too.
  if (FRedoLog) FRedoLog->Guard(index->Storage(), {TQvlLogFileKind::lfkFullText, index->Name()});
  const int16_t result = OpenDictionaryAccessor(IndexNo);
  // An index is not left open without its dictionary, because CheckFullTextIndexOpen looks only at
  // IsOpen and would not try to attach one later.
  if (result < 0) index->Close();
  return result;
}

// Compares the dictionary names held by the index objects, so indexes that are not open count too.
bool TQvlBaseTable::FeedsDictionary(TQvlRelation& Dictionary) const {
  return std::any_of(FFullTextIndexes.begin(), FFullTextIndexes.end(), [&Dictionary](const auto& Index) {
    return Index && Dictionary.IsSameTableName(Index->DictionaryName());
  });
}

int16_t TQvlBaseTable::FindDictionaryTable(const String& Name, TQvlRelation*& Dictionary) {
  Dictionary = nullptr;
  const int16_t idx = FServices->FindOrOpenTable(Name, kQvlRightsAccess);
  if (idx > 0) Dictionary = GlobalRelationList().GetSessionRelation(FServices->SessionHdl(), idx);
  if (Dictionary != nullptr) return 0;
  // A negative result of the lookup is passed on as it is. Zero, or a positive number for which
  // the session has no relation, becomes "table not found". Dictionary is null in each of these
  // cases.
  return idx < 0 ? idx : FServices->SetLastError(kMsgTableNotFound, {Name});
}

// The dictionary is a table of the session's catalog, opened on demand (a
// table reopened alone still keeps its index current); the index reads and
// writes it through its own dictionary object.
int16_t TQvlBaseTable::OpenDictionaryAccessor(int16_t IndexNo) {
  TQvlFulltextIndex* index = GetFullTextIndex(IndexNo);
  if (index == nullptr) return FServices->SetLastError(kMsgInconsistentIndexDefinition, {platform::rtl::IntToStr(IndexNo)});
  TQvlRelation* dictionary = nullptr;
  if (const int16_t rc = FindDictionaryTable(index->DictionaryName(), dictionary); rc < 0) return rc;
  try {
    index->SetDictionary(std::make_unique<TQvlRelationDictionary>(*dictionary));
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  } catch (const platform::rtl::Exception& e) {
    return FServices->SetLastError(kMsgUnknownError, {e.Message()});
  }
  return 0;
}

// Turns the comma-separated field names into column numbers, the reverse of what OpenFullTextIndex
// does. The first name that is not a column ends it, before the index's columns are touched.
int16_t TQvlBaseTable::SetFullTextColumns(int16_t IndexNo) {
  TQvlFulltextIndex* index = GetFullTextIndex(IndexNo);
  if (index == nullptr) return FServices->SetLastError(kMsgInconsistentIndexDefinition, {platform::rtl::IntToStr(IndexNo)});
  std::vector<int16_t> columns;
  const String& text = index->FieldNames();
  size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma the name runs to the end of the text. For "Title, Body" the first
    // comma is at 5 and the next start is 6; then the end, 11, is taken, " Body" is trimmed, and
    // start becomes 12, which ends the loop. An empty text or a trailing comma gives one empty
    // name to look up.
    const size_t comma = std::min(text.find(u',', start), text.size());
    const String name = platform::rtl::Trim(text.substr(start, comma - start));
    const int16_t column = FindColumn(name, false);
    if (column < 1) return FServices->SetLastError(kMsgNotADataField, {name});
    columns.push_back(column);
    start = comma + 1;
  }
  try {
    index->SetColumns(columns);
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  return 0;
}

// Returns the first index that includes all the given columns, or -1 if there is none. An empty
// list fits any index, so it finds the first one that exists. An index that cannot be opened ends
// the search with -9999, even if a later one would fit.
int16_t TQvlBaseTable::FindFtIndexNo(const TQvlColumnNoList& ColumnNos) {
  for (int16_t n = 1; n <= GetFullTextIndexCount(); ++n) {
    if (GetFullTextIndex(n) == nullptr) continue;
    if (!CheckFullTextIndexOpen(n)) return -9999;
    const TQvlFulltextIndex& index = *GetFullTextIndex(n);
    if (std::all_of(ColumnNos.begin(), ColumnNos.end(), [&](int32_t c) { return index.IncludesColumn(c); }))
      return n;
  }
  return -1;
}

// ---------------------------------------------------------------- creating and deleting

int16_t TQvlBaseTable::NewFullTextIndex(const String& Name, const String& Fields, const String& Dictionary,
                                        const String& Separators, const TQvlProgressFunc2& ProgFun,
                                        void* ProgressParam) {
  if (const int16_t rc = RefuseChangeInTransaction(); rc < 0) return rc;
  const String fileName = CalcFullTextFileName(Name);
  // The file of an index the table names is there; any other file of that
  // name is a leftover (below).
  const auto named = [&] {
    return GetFullTextIndexNo(Name) > 0 && GetFileSystem() != nullptr && GetFileSystem()->FileExists(fileName);
  };
  if (named()) return FServices->SetLastError(kMsgIndexFileExists, {fileName});
  // Ordinary and full-text indexes share one set of names. Ordinary index numbers may be 0, hence
  // the test for >= 0 there and > 0 here.
  if (FindIndexByName(Name) >= 0 || GetFullTextIndexNo(Name) > 0) return FServices->SetLastError(kMsgIndexAlreadyOpen, {Name});
  TQvlRelation* dictionary = nullptr;
  if (FindDictionaryTable(Dictionary, dictionary) < 0) return FServices->SetLastError(kMsgTableNotFound, {Dictionary});
  TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
  if (const int16_t rc = write.Take(BeginWrite(true)); rc < 0) return rc;
  // The same tests again, now under the write lock: another user of the table may have made an
  // index of this name while this call waited for it.
  if (named()) return FServices->SetLastError(kMsgIndexFileExists, {fileName});
  if (FindIndexByName(Name) >= 0 || GetFullTextIndexNo(Name) > 0) return FServices->SetLastError(kMsgIndexAlreadyOpen, {Name});
  // Only reached once no index has the name, so the file that is dropped belongs to none of them.
  DropLeftoverFile(GetFileSystem(), fileName);
  const int16_t indexNo = AddFullTextIndexObject(Name);
  TQvlFulltextIndex& index = *GetFullTextIndex(indexNo);
  const auto drop = [&](int16_t Result) {
    // Empties the slot and then cuts empty slots off the end of the list. An empty slot in the
    // middle stays, which keeps the numbers of the indexes behind it. The reference "index" is
    // dead after this call.
    FFullTextIndexes[static_cast<size_t>(indexNo - 1)].reset();
    while (!FFullTextIndexes.empty() && !FFullTextIndexes.back()) FFullTextIndexes.pop_back();
    return Result;
  };
  index.SetPageSize(kQvlFulltextPageSize);
  index.SetFieldNames(Fields);
  index.SetDictionaryName(Dictionary);
  try {
    // An empty Separators leaves the index object with the separators it already has.
    if (!Separators.empty()) index.SetSeparators(Separators);
  } catch (const EQvlEngine& e) {
    return drop(FServices->SetLastError(e));
  }
  // The names are resolved before NewFile, so a wrong field name fails while there is no file to
  // delete yet.
  if (const int16_t rc = SetFullTextColumns(indexNo); rc < 0) return drop(rc);
  try {
    index.NewFile();
  } catch (const EQvlEngine& e) {
    return drop(FServices->SetLastError(e));
  }
  // NewFile, not OpenFullTextIndex, has opened this index, so the dictionary has to be attached
  // here before the build looks up words in it.
  int16_t result = OpenDictionaryAccessor(indexNo);
  // The words the index refers to are in the dictionary's files before the
  // index is named (the build keeps them).
  if (result >= 0) result = RefreshFullTextIndex(indexNo, ProgFun, ProgressParam);
  if (result < 0) {
    // Closed before its file is deleted, and both before drop, which destroys the object.
    index.Close();
    if (GetFileSystem() != nullptr) GetFileSystem()->DeleteFile(fileName);
    return drop(result);
  }
  IndexAdded();
  // Made, the file is open for this session alone: it opens again as the
  // other sessions open it, so that every process writes its words there.
  try {
    index.Flush();
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  } catch (const EQvlPageManager&) {
    return FServices->SetLastError(kMsgFileWriteError, {fileName});
  }
  index.Close();
  if (const int16_t rc = OpenFullTextIndex(indexNo); rc < 0) return rc;
  return indexNo;
}

int16_t TQvlBaseTable::CreateFullTextIndex(const String& Name, const String& Fields, const String& Dictionary,
                                           const String& Separators, const TQvlProgressFunc2& ProgFun,
                                           void* ProgressParam) {
  const int16_t indexNo = NewFullTextIndex(Name, Fields, Dictionary, Separators, ProgFun, ProgressParam);
  // The individual failures of NewFullTextIndex are folded into -18; -32 means that the index was
  // made but does not open.
  if (indexNo < 1) return -18;
  if (!CheckFullTextIndexOpen(indexNo)) return -32;
  return 0;
}

int16_t TQvlBaseTable::DeleteFulltextIndex(int16_t IndexNo) {
  if (const int16_t rc = RefuseChangeInTransaction(); rc < 0) return rc;
  TQvlFulltextIndex* index = GetFullTextIndex(IndexNo);
  if (index == nullptr) return FServices->SetLastError(kMsgInconsistentIndexDefinition, {platform::rtl::IntToStr(IndexNo)});
  TTableLockGuard exclusive(*this, &TQvlBaseTable::EndExclusive);
  if (const int16_t rc = exclusive.Take(BeginExclusive()); rc < 0) return rc;
  index->Close();
  // A copy, because the erase below destroys the object that holds the name.
  const String fileName = index->FileName();
  // Unlike a failed creation, this closes the gap: after deleting 2 from {A, B, C}, C has number
  // 2. Index numbers kept from before the call are no longer valid.
  FFullTextIndexes.erase(FFullTextIndexes.begin() + (IndexNo - 1));
  if (TmkFileSystem* fs = GetFileSystem()) DropIndexFile(*fs, fileName);
  WriteIndNames(false);
  return 0;
}

// ---------------------------------------------------------------- rebuilding
//
// The tree is emptied and filled again from every record, merging the
// keyword buffer whenever it holds more than kQvlFulltextMergeWords words.
// The dictionary keeps its words: their record ids are the word ids of
// every index that shares the dictionary, so emptying it would leave the
// other indexes' entries naming the wrong words.

int16_t TQvlBaseTable::RefreshFullTextIndex(int16_t IndexNo, const TQvlProgressFunc2& ProgFun, void* ProgressParam) {
  // A bool is all that comes back from the open, so the code is taken from the session's last
  // error and negated.
  if (!CheckFullTextIndexOpen(IndexNo)) return static_cast<int16_t>(-FServices->LastErrorCode());
  TQvlFulltextIndex& index = *GetFullTextIndex(IndexNo);
  TTableLockGuard write(*this, &TQvlBaseTable::EndWrite);
  if (const int16_t rc = write.Take(BeginWrite(true)); rc < 0) return rc;
  TQvlRelation* dictionary = nullptr;
  if (const int16_t rc = FindDictionaryTable(index.DictionaryName(), dictionary); rc < 0) return rc;
  // Declared after the write guard and so destroyed before it: an undo of the dictionary's words
  // still runs under the table's write lock.
  TDictionaryWrites words(*dictionary, FServices->GetIsolationLevel() != TQvlIsolationLevel::tilNone);
  if (const int16_t rc = words.Begin(); rc < 0) return rc;
  try {
    index.Clear();
    index.StartScan();
    const int32_t count = GetRecordCount();
    if (ProgFun) ProgFun(0, count, ProgressParam);
    std::vector<uint8_t> record(static_cast<size_t>(GetRecordSize()));
    TQvlBlobDataList blobs;
    int32_t firstUnmerged = 1;
    bool eliminated = false;
    // The data file's own walk: a file keyed by record id numbers its
    // records by their ids, not 1..count. Limits and progress count places.
    int32_t r = FDataFile->GetFirstRecordNo();
    // Two limits apply: the walk ends at a record number of 0 or less, and after count steps at
    // the latest. With records 3, 7 and 9 the places are 1, 2 and 3, while the words are entered
    // under 3, 7 and 9.
    for (int32_t place = 1; r > 0 && place <= count; ++place, r = FDataFile->GetNextRecordNo(r)) {
      if (const int16_t rc = FDataFile->ReadStoredRecord(r, record.data()); rc < 0)
        return FServices->SetLastError(static_cast<int16_t>(-rc), {StdName()});
      index.InsertStrings(GetFullTextValues(record.data()), r);
      // GetFullTextValues leaves out blob columns, so their contents are read here and entered in
      // a second step under the same record number.
      if (const int16_t rc = ReadOldBlobs(record.data(), true, blobs, nullptr, false); rc < 0) return rc;
      index.InsertStrings(blobs, r);
      if (index.GetCurrentWordCount() > kQvlFulltextMergeWords) {
        // Done once per rebuild, at the first merge, with the number of records scanned up to
        // then; later merges leave it out.
        if (!eliminated) index.EliminateFrequentWords(place);
        eliminated = true;
        index.ApplyScan(ProgFun, ProgressParam, firstUnmerged, place, count);
        index.Flush();
        // The ranges passed to ApplyScan join without gaps. With 1000 records and merges at places
        // 400 and 900 they are 1 to 400, 401 to 900 and, after the loop, 901 to 1000.
        firstUnmerged = place + 1;
      }
    }
    // A table too small to trigger a merge in the loop gets this step here, with all its records
    // counted.
    if (!eliminated) index.EliminateFrequentWords(count);
    index.ApplyScan(ProgFun, ProgressParam, firstUnmerged, count, count);
    index.Flush();
  } catch (const EQvlEngine& e) {
    // Starts a fresh scan, so that words of the broken-off rebuild are not merged by a later
    // ApplyScan.
    index.StartScan();
    return FServices->SetLastError(e);
  }
  // Only reached after a complete scan; on the other ways out the destructor ends the dictionary's
  // change.
  return words.Keep();
}

int16_t TQvlBaseTable::RefreshAllFulltextIndexes() {
  TTableLockGuard read(*this, &TQvlBaseTable::EndRead);
  if (const int16_t rc = read.Take(BeginRead(true)); rc < 0) return rc;
  for (int16_t n = 1; n <= GetFullTextIndexCount(); ++n) {
    if (GetFullTextIndex(n) == nullptr) continue;
    // The first failure ends the loop; indexes rebuilt before it keep their new contents.
    if (const int16_t rc = RefreshFullTextIndex(n, TQvlProgressFunc2(), nullptr); rc < 0) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------- searching

int16_t TQvlBaseTable::SearchFullText(const TQvlColumnNoList& Columns, const String& SearchExpression,
                                      TQvlFulltextResult& FulltextResult, int16_t Mode, const TQvlProgressFunc&) {
  // From level 4 on an index answers the search and Mode plays no part. Below that the first
  // relation column is searched through and Columns plays no part.
  if (FLevel >= 4) return SearchFullText4(Columns, SearchExpression, FulltextResult);
  String relationName;
  for (int32_t i = 1; i <= ColumnCount() && relationName.empty(); ++i) {
    if (GetColumnDef(i).ColumnType() == kQvlTypeRelation) relationName = GetColumnDef(i).Name;
  }
  return SearchFullText3(relationName, SearchExpression, FulltextResult, Mode);
}

int16_t TQvlBaseTable::SearchFullText3(const String& RelationName, const String& SearchExpression,
                                       TQvlFulltextResult& FulltextResult, int16_t Mode) {
  TQvlRltnIdx linked = 0;
  TQvlRltnIdx related = 0;
  for (int32_t i = 1; i <= ColumnCount(); ++i) {
    if (CompareTextBuiltIn(GetColumnDef(i).Name, RelationName) != 0) continue;
    if (const auto* column = dynamic_cast<const TQvlAdlColumnDef*>(&GetColumnDef(i))) {
      linked = column->LinkedRltnIdx;
      related = column->RelatedRltnIdx;
    }
    break;
  }
  // One bit more than there are records, so that a record number from 1 to the count can serve as
  // the position itself.
  TQvlBitArray hits(GetRecordCount() + 1, false);
  TRelFiles relFiles{};
  relFiles[0] = TRelationList::CalcRltnHdl(FServices->SessionHdl(), linked);
  int32_t result = 0;
  try {
    result = TFullTextScanner::Search(*FServices, RltnIdx(), related, SearchExpression, hits, 0, relFiles, String(),
                                      u"_0123456789");
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  // Limited before the cast, which would otherwise wrap: -40000 would come out as 25536 and read
  // as a number of hits.
  if (result < 0) return static_cast<int16_t>(std::max<int32_t>(result, INT16_MIN));
  // Mode 6 narrows the hits already in FulltextResult and mode 1 replaces them; with other modes
  // only the count is returned and FulltextResult stays as it was.
  if (Mode == 6) FulltextResult.IntersectWithBitArray(hits);
  if (Mode == 1) FulltextResult.CopyFromBitArray(hits);
  // A count beyond the result's range must not read as an error code.
  return static_cast<int16_t>(std::min<int32_t>(result, INT16_MAX));
}

int16_t TQvlBaseTable::SearchFullText4(const TQvlColumnNoList& Columns, const String& SearchExpression,
                                       TQvlFulltextResult& FulltextResult) {
  // Without columns the first index is taken, or the first existing one if slot 1 is empty. With
  // columns it has to be one that includes them all.
  int16_t indexNo = HasFullTextIndexes() ? 1 : -1;
  if (indexNo > 0 && GetFullTextIndex(1) == nullptr) indexNo = FindFtIndexNo(TQvlColumnNoList());
  if (!Columns.empty() && indexNo > 0) indexNo = FindFtIndexNo(Columns);
  // Tested before the next line, which would otherwise report an index that failed to open as a
  // missing one.
  if (indexNo == -9999) return indexNo;
  if (indexNo < 1) return FServices->SetLastError(kMsgNoSuitableIndex, {JoinNames(*this, Columns)});
  if (!Columns.empty() && FLevel < 6)
    return FServices->SetLastError(kMsgNotAtTableLevel, {String(u"full-text search"), String(u"column-sensitivity")});
  // The index's pages are read as the table's lock shows them: another
  // process's changes taken in, none made while the search runs.
  const TRelationReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  // When index 1 was taken without a column list, nothing has opened it yet.
  if (!CheckFullTextIndexOpen(indexNo)) return -9999;
  TQvlFulltextIndex& index = *GetFullTextIndex(indexNo);
  try {
    // Records keyed by id are numbered up to the highest id stored.
    FulltextResult.SetMaxRecordCount(std::max(GetRecordCount(), GetLastRecordNo()));
    // The limit set above matters for records keyed by id: two records with ids 5 and 900 need a
    // limit of 900, not 2.
    index.Search(SearchExpression, index.CalcColumnMask(Columns), FulltextResult);
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  return 0;
}

// ---------------------------------------------------------------- upkeep

void TQvlBaseTable::ForEachOpenFullTextIndex(const std::function<void(TQvlFulltextIndex&)>& Fn) {
  // Empty slots and indexes that do not open are passed over without a result to the caller.
  for (int16_t n = 1; n <= GetFullTextIndexCount(); ++n) {
    if (GetFullTextIndex(n) != nullptr && CheckFullTextIndexOpen(n)) Fn(*GetFullTextIndex(n));
  }
}

// Collects the text of each non-blob column that at least one open index includes. All indexes get
// the same list, in which FieldNo tells the column of each value. Blob contents travel separately,
// in the lists the callers pass.
TQvlBlobDataList TQvlBaseTable::GetFullTextValues(const uint8_t* RecBuffer) {
  for (int16_t n = 1; n <= GetFullTextIndexCount(); ++n) {
    // Opened first, because the test below counts only open indexes; a column of a closed one
    // would be left out.
    if (GetFullTextIndex(n) != nullptr) CheckFullTextIndexOpen(n);
  }
  TQvlBlobDataList values;
  for (int32_t c = 1; c <= ColumnCount(); ++c) {
    if (IsBlobColumn(c)) continue;
    const bool indexed = std::any_of(FFullTextIndexes.begin(), FFullTextIndexes.end(), [&](const auto& i) {
      return i && i->IsOpen() && i->IncludesColumn(c);
    });
    if (!indexed) continue;
    TQvlBlobData value;
    value.FieldNo = c;
    if (GetDataType(c) == kQvlTypeWideString)
      GetWideString(RecBuffer, static_cast<int16_t>(c), value.WideData);
    else
      GetAsStringA(RecBuffer, static_cast<int16_t>(c), value.AnsiData);
    values.push_back(std::move(value));
  }
  return values;
}

// The words go into each index's buffer; ApplyFullTextScans merges them into the trees.
void TQvlBaseTable::InsertFullText(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs, int32_t RecNo) {
  if (!HasFullTextIndexes()) return;
  const TQvlBlobDataList values = GetFullTextValues(RecBuffer);
  ForEachOpenFullTextIndex([&](TQvlFulltextIndex& Index) {
    Index.InsertStrings(values, RecNo);
    Index.InsertStrings(Blobs, RecNo);
  });
}

// RecBuffer and Blobs have to hold the contents as they were indexed, since the words to remove
// are worked out from them.
void TQvlBaseTable::RemoveFullText(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs, int32_t RecNo) {
  if (!HasFullTextIndexes()) return;
  const TQvlBlobDataList values = GetFullTextValues(RecBuffer);
  ForEachOpenFullTextIndex([&](TQvlFulltextIndex& Index) {
    Index.RemoveStrings(values, RecNo);
    Index.RemoveStrings(Blobs, RecNo);
  });
}

void TQvlBaseTable::UpdateFullText(const uint8_t* OldRec, const uint8_t* NewRec, int32_t RecNo,
                                   const TQvlBlobDataList& NewBlobs, const TQvlBlobDataList& OldBlobs) {
  if (!HasFullTextIndexes()) return;
  const TQvlBlobDataList oldValues = GetFullTextValues(OldRec);
  const TQvlBlobDataList newValues = GetFullTextValues(NewRec);
  ForEachOpenFullTextIndex([&](TQvlFulltextIndex& Index) {
    Index.UpdateStrings(oldValues, newValues, RecNo);
    // The order differs from this method's own parameters: UpdateStrings takes the old values
    // first, while NewBlobs comes before OldBlobs above.
    Index.UpdateStrings(OldBlobs, NewBlobs, RecNo);
  });
}

void TQvlBaseTable::ApplyFullTextScans() {
  if (!HasFullTextIndexes()) return;
  ForEachOpenFullTextIndex([&](TQvlFulltextIndex& Index) {
    try {
      // The zeros stand in for the record range, which only a rebuild has. The exception is caught
      // for each index, so one that fails records its error and the others are still merged.
      Index.ApplyScan(TQvlProgressFunc2(), nullptr, 0, 0, 0);
    } catch (const EQvlEngine& e) {
      FServices->SetLastError(e);
    }
  });
}

void TQvlBaseTable::RestartFullTextScans() {
  if (!HasFullTextIndexes()) return;
  // Goes through the list directly, as an index that is not open should not be opened just to
  // restart its scan.
  for (auto& index : FFullTextIndexes) {
    if (index && index->IsOpen()) index->StartScan();
  }
}

}  // namespace engine
