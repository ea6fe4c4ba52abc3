// Table definition changes beyond creating and deleting: restructuring a
// table beside its old files, renaming a table with its link tables and
// catalog rows, copying records between relations and cloning a layout.
#include <algorithm>
#include <map>
#include <vector>

#include "engine/storage/base/mkDelCompat.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/files/QvlCommitRecord.h"
#include "engine/storage/schema/QvlLanguageServices.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlEngineUnits.h"
#include "engine/tables/fulltext/QvlFTIndex.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/Path.h"
#include "platform/rtl/String.h"

namespace engine {

namespace os = platform::os;

namespace {

// Rights a restructure needs: append (1), change (2) and restructure (8).
constexpr uint16_t kRestructureRights = 1 | 2 | 8;
// Records between two flushes of a transfer target.
constexpr int32_t kTransferFlushInterval = 100;
// Capacity of a clone of a relation that is not a base table.
constexpr int32_t kCloneCapacity = 1000000;
// Message of a uniqueness violation.
constexpr int16_t kDuplicateKey = 30;

bool IsIdentChar(char16_t C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || (C >= u'0' && C <= u'9') || C == u'_' ||
         C == u'-' || C == u'ß' || C == u'Ä' || C == u'Ö' || C == u'Ü' || C == u'ä' || C == u'ö' || C == u'ü';
}

// Every identifier of Text equal to From (without case) written as To. The
// language's scanner does it when the language is there; otherwise whole
// words outside quotes are replaced.
String ReplaceIdent(const String& Text, const String& From, const String& To) {
  if (IQvlLanguageServices* language = LanguageServices()) {
    if (auto scanner = language->CreateScanner()) return scanner->ReplaceIdentifier(Text, From, To);
  }
  String result;
  char16_t quote = 0;
  size_t i = 0;
  while (i < Text.size()) {
    const char16_t c = Text[i];
    if (quote != 0 || c == u'"' || c == u'\'') {
      if (quote == 0) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      }
      result += c;
      ++i;
      continue;
    }
    if (!IsIdentChar(c)) {
      result += c;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < Text.size() && IsIdentChar(Text[end])) ++end;
    const String word = Text.substr(i, end - i);
    result += CompareTextBuiltIn(word, From) == 0 ? To : word;
    i = end;
  }
  return result;
}

// Text with the renamed columns of Transfer (old name in Old, new in New).
String ReplaceRenamedColumns(String Text, TQvlRelation& Old, const TQvlColumnDefs& New,
                             const TQvlTransferVector& Transfer) {
  for (int32_t k = 0; k < std::min<int32_t>(Transfer.Size, TQvlTransferVector::kPairs); ++k) {
    const int16_t from = Transfer.FieldNos[static_cast<size_t>(k)];
    const int16_t to = Transfer.FieldNos[static_cast<size_t>(TQvlTransferVector::kPairs + k)];
    if (from < 1 || from > Old.ColumnCount() || to < 1 || to > New.Count()) continue;
    const String oldName = Old.GetFieldName(from);
    const String newName = New.GetColumnDef(to - 1)->Name;
    if (oldName != newName) Text = ReplaceIdent(Text, oldName, newName);
  }
  return Text;
}

bool IsLinkTablePath(const String& FileName) {
  return platform::rtl::SameText(os::ExtractFileExt(FileName), u".rel");
}

// Records again an error that later steps overwrote.
void KeepError(TQvlServices& Services, int16_t Code, const String& Message) {
  if (Code != 0) Services.SetLastError(EQvlEngine::WithMessage(Code, Message));
}

// Runs Fn on scope exit.
template <typename F>
class TAtExit {
 public:
  explicit TAtExit(F Fn) : FFn(std::move(Fn)) {}
  TAtExit(const TAtExit&) = delete;
  TAtExit& operator=(const TAtExit&) = delete;
  ~TAtExit() { FFn(); }

 private:
  F FFn;
};

// 0 when no other session or process has Table open: an exclusive lock can
// be had, or the session holds the table exclusively. Otherwise the
// table-in-use refusal, recorded with the table's name. The lock is given
// back at once, or with Hold kept until Table is closed (or ended by the
// caller), so that no other can open the table meanwhile.
int16_t CheckNotOpenElsewhere(TQvlBaseTable& Table, bool Hold = false) {
  if ((Table.Rights() & kQvlRightExclusiveDb) != 0) return 0;
  if (const int16_t rc = Table.BeginExclusive(); rc < 0) return rc;
  if (!Hold) Table.EndExclusive();
  return 0;
}

// The link rows a transfer carries over for one Relation column: the
// source's rows as (owner id, related id), and the target's link table.
struct TLinkRows {
  TQvlRelation* Target = nullptr;
  std::multimap<int32_t, int32_t> Rows;
};

// The slot of the link table of Relation column ColumnNo of Table, opened
// (without link tables of its own) when it is not open; 0 when it has no
// file. Slots opened here are added to Opened.
int16_t FindOrOpenLinkTable(TQvlCatalog& Catalog, TQvlBaseTable& Table, int32_t ColumnNo,
                            std::vector<TQvlRltnIdx>& Opened) {
  const String name = Table.CalcRelTableFileName(Table.GetFieldName(ColumnNo));
  if (const TQvlRltnIdx open = Catalog.FindRltnIdx(name); open > 0) return open;
  const String path = os::ExtractFilePath(os::NormalizePath(Table.FileName())) + name;
  if (!Catalog.ExistsTable(path)) return 0;
  const int16_t opened = Catalog.OpenTable(path, String(), Catalog.AccessRights(), false, false, false);
  if (opened > 0) Opened.push_back(opened);
  return opened;
}

// Every row of a link table as (owner id, related id).
int16_t ReadLinkRows(TQvlRelation& Link, std::multimap<int32_t, int32_t>& Rows) {
  if (Link.ColumnCount() < 2) return 0;
  if (const int16_t rc = Link.WaitRead(); rc < 0) return rc;
  std::vector<uint8_t> record(static_cast<size_t>(Link.RecordSize()));
  int16_t result = 0;
  const int32_t count = Link.RecordCount();
  int32_t n = Link.GetFirstRecordNo();
  for (int32_t seen = 0; n > 0 && seen < count; ++seen, n = Link.GetNextRecordNo(n)) {
    result = Link.ReadRecord(n, record.data());
    if (result < 0) break;
    int32_t owner = 0;
    int32_t related = 0;
    if (Link.GetLink(record.data(), 1, owner) && Link.GetLink(record.data(), 2, related)) {
      Rows.emplace(owner, related);
    }
  }
  Link.EndRead();
  return result;
}

// For each Relation column of Target whose column of the same number in
// Source is a Relation column too: the rows of the source's link table and
// the target's link table. A link table both share (below level 6 it is
// named after the column alone) already holds the rows; a side without a
// link table file has none to give or take.
int16_t CollectLinkRows(TQvlCatalog& Catalog, TQvlRelation& Source, TQvlRelation& Target,
                        std::vector<TLinkRows>& Links, std::vector<TQvlRltnIdx>& Opened) {
  auto* from = dynamic_cast<TQvlBaseTable*>(&Source);
  auto* to = dynamic_cast<TQvlBaseTable*>(&Target);
  if (from == nullptr || to == nullptr || !from->HasRecordId() || !to->HasRecordId()) return 0;
  for (int32_t c = 1; c <= to->ColumnCount() && c <= from->ColumnCount(); ++c) {
    if (to->GetDataType(c) != kQvlTypeRelation || from->GetDataType(c) != kQvlTypeRelation) continue;
    const int16_t fromLink = FindOrOpenLinkTable(Catalog, *from, c, Opened);
    if (fromLink <= 0) {
      if (fromLink < 0) return fromLink;
      continue;
    }
    const int16_t toLink = FindOrOpenLinkTable(Catalog, *to, c, Opened);
    if (toLink < 0) return toLink;
    if (toLink == 0 || toLink == fromLink) continue;
    TLinkRows rows;
    rows.Target = Catalog.GetRelation(toLink);
    if (const int16_t rc = ReadLinkRows(*Catalog.GetRelation(fromLink), rows.Rows); rc < 0) return rc;
    if (!rows.Rows.empty()) Links.push_back(std::move(rows));
  }
  return 0;
}

// Appends the link rows source record SourceId owned, now owned by TargetId.
int16_t CopyLinkRows(const std::vector<TLinkRows>& Links, int32_t SourceId, int32_t TargetId) {
  for (const TLinkRows& link : Links) {
    const auto [first, last] = link.Rows.equal_range(SourceId);
    if (first == last) continue;
    TQvlRelation& target = *link.Target;
    std::vector<uint8_t> record(static_cast<size_t>(target.RecordSize()));
    for (auto row = first; row != last; ++row) {
      if (const int16_t rc = target.InitRecord(record.data(), false); rc < 0) return rc;
      target.SetLink(record.data(), 1, TargetId, false);
      target.SetLink(record.data(), 2, row->second, false);
      const int32_t appended = target.AppendRecord(record.data(), {});
      if (appended < 0) return static_cast<int16_t>(std::max(appended, -32768));
    }
  }
  return 0;
}


// Extensions of a table's own files: data, memo, blob, index, full text.
bool IsTableFileExt(const String& Ext) {
  static const char16_t* const kExts[] = {u".qvlt", u".dat", u".rel", u".qvlm", u".mmo", u".qvlb",
                                          u".blb",  u".qvli", u".ind", u".qvlf", u".ift"};
  return std::any_of(std::begin(kExts), std::end(kExts),
                     [&Ext](const char16_t* Known) { return platform::rtl::SameText(Ext, Known); });
}

// The files in Dir of the table Name ("<Name>.<ext>" and "<Name>!..." with
// a table file's extension), as Dir + their names.
std::vector<String> TableFilesOf(TmkFileSystem& Fs, const String& Dir, const String& Name) {
  std::vector<String> files;
  TmkFindFileRec rec;
  rec.ExcludeAttr = faDirectory;
  for (bool found = Fs.FindFirstFile(Dir + u"*.*", 0, rec); found; found = Fs.FindNextFile(rec)) {
    const String& file = rec.Name;
    if ((rec.Attr & faDirectory) != 0 || file.size() <= Name.size()) continue;
    if (!platform::rtl::SameText(file.substr(0, Name.size()), Name)) continue;
    // "<Name>.<ext>" only: "<Name>.x.<ext>" is a file of the table "<Name>.x".
    const bool own = file[Name.size()] == u'!' ||
                     (file[Name.size()] == u'.' && file.find(u'.', Name.size() + 1) == String::npos);
    if (own && IsTableFileExt(os::ExtractFileExt(file))) files.push_back(Dir + file);
  }
  Fs.FindFileClose(rec);
  return files;
}

// Syncs each file of table Name in Dir, then the folder's entries: what a
// move of them makes durable is on the disk before the move. False when a
// sync failed.
bool SyncTableFiles(TmkFileSystem& Fs, const String& Dir, const String& Name) {
  bool synced = true;
  for (const String& file : TableFilesOf(Fs, Dir, Name)) synced = SyncFileToDisk(Fs, file) && synced;
  return SyncFolderToDisk(Fs, Dir + Name) && synced;
}

// Gives the files of table From in Dir the name To (replacing a file of
// that name), the data file DataExt last or first; false at the first
// file that did not move. Durable: the moves before a data file moved last
// are on the disk before it, and all of them at the end.
bool MoveTableFiles(TmkFileSystem& Fs, const String& Dir, const String& From, const String& To,
                    const String& DataExt, bool DataLast, bool Durable) {
  std::vector<String> files = TableFilesOf(Fs, Dir, From);
  const String data = Dir + From + DataExt;
  std::stable_partition(files.begin(), files.end(),
                        [&](const String& File) { return platform::rtl::SameText(File, data) != DataLast; });
  for (const String& file : files) {
    const String target = Dir + To + file.substr(Dir.size() + From.size());
    if (Durable && DataLast && platform::rtl::SameText(file, data)) SyncFolderToDisk(Fs, data);
    if (Fs.FileExists(target) && !Fs.DeleteFile(target)) return false;
    if (!Fs.RenameFile(file, target)) return false;
  }
  if (Durable && !files.empty()) SyncFolderToDisk(Fs, files.front());
  return true;
}

// Deletes the files of table Name in Dir, its data file DataExt last (with
// Durable after the others are gone on the disk).
bool DeleteTableFiles(TmkFileSystem& Fs, const String& Dir, const String& Name, const String& DataExt,
                      bool Durable) {
  std::vector<String> files = TableFilesOf(Fs, Dir, Name);
  const String data = Dir + Name + DataExt;
  std::stable_partition(files.begin(), files.end(),
                        [&](const String& File) { return !platform::rtl::SameText(File, data); });
  bool deleted = true;
  for (const String& file : files) {
    if (Durable && platform::rtl::SameText(file, data)) SyncFolderToDisk(Fs, data);
    deleted = Fs.DeleteFile(file) && deleted;
  }
  if (Durable && !files.empty()) SyncFolderToDisk(Fs, files.front());
  return deleted;
}

// The table a hidden data file's name (TQvlBaseTable::HiddenName) belongs
// to, without its data extension; empty for any other name.
String HiddenTableOf(const String& FileName) {
  if (!FileName.ends_with(u'~')) return String();
  const String data = FileName.substr(0, FileName.size() - 1);
  const String ext = os::ExtractFileExt(data);
  using platform::rtl::SameText;
  const bool dataExt = SameText(ext, u".qvlt") || SameText(ext, u".dat") || SameText(ext, u".rel");
  return dataExt ? data.substr(0, data.size() - ext.size()) : String();
}

// The table whose restructure session covers table Name: Name without the
// marks of a restructure's names and a link table's column.
String OwnerOf(const String& Name) {
  const size_t start = std::min(Name.find_first_not_of(u'~'), Name.size());
  return Name.substr(start, Name.find(u'!', start) - start);
}

// Puts back or clears what a dead change left under the hidden data file
// Dir + Name: a move the record names comes back (the data file last); a
// drop or a creation without one is finished (the hidden file last); beside
// a data file of the table the hidden one is an older change's leftover. A
// record whose target has its data file is a finished move's leftover.
bool FinishHiddenTable(TmkFileSystem& Fs, const String& Dir, const String& Name, bool Durable) {
  const String hidden = Dir + Name;
  const String data = hidden.substr(0, hidden.size() - 1);
  const String ext = os::ExtractFileExt(data);
  const String table = HiddenTableOf(Name);
  String movedTo = TQvlBaseTable::ReadMoveRecord(Fs, data);
  if (!movedTo.empty() && Fs.FileExists(Dir + movedTo + ext)) movedTo.clear();
  bool done = true;
  if (Fs.FileExists(data)) {
    done = Fs.DeleteFile(hidden);
  } else if (!movedTo.empty()) {
    done = MoveTableFiles(Fs, Dir, movedTo, table, ext, true, Durable) && Fs.RenameFile(hidden, data);
  } else {
    done = DeleteTableFiles(Fs, Dir, table, ext, Durable) && Fs.DeleteFile(hidden);
  }
  if (Durable) SyncFolderToDisk(Fs, data);
  const String record = TQvlBaseTable::MoveRecordName(data);
  if (done && Fs.FileExists(record)) done = Fs.DeleteFile(record);
  return done;
}
}  // namespace

std::vector<String> TQvlCatalog::HiddenTablesIn(TmkFileSystem& Fs, const String& Dir, const String& Owner) {
  std::vector<String> files;
  TmkFindFileRec rec;
  rec.ExcludeAttr = faDirectory;
  for (bool found = Fs.FindFirstFile(Dir + u"*~", 0, rec); found; found = Fs.FindNextFile(rec)) {
    const String table = HiddenTableOf(rec.Name);
    if ((rec.Attr & faDirectory) != 0 || table.empty()) continue;
    if (Owner.empty() || CompareTextBuiltIn(OwnerOf(table), Owner) == 0) files.push_back(rec.Name);
  }
  Fs.FindFileClose(rec);
  return files;
}

bool TQvlCatalog::DeleteTableFilesOf(TmkFileSystem& Fs, const String& Path) {
  return DeleteTableFiles(Fs, os::ExtractFilePath(Path), TableBaseName(Path), os::ExtractFileExt(Path), FDeepFlush);
}

// ---------------------------------------------------------------- transfer

bool TQvlCatalog::CanTransferField(TQvlRltnIdx SrcRltnIdx, int16_t SrcFieldNo, TQvlRltnIdx TgtRltnIdx,
                                   int16_t TgtFieldNo) const {
  TQvlRelation* source = SlotOf(SrcRltnIdx);
  TQvlRelation* target = SlotOf(TgtRltnIdx);
  if (source == nullptr || target == nullptr || SrcFieldNo < 1 || SrcFieldNo > source->ColumnCount() ||
      TgtFieldNo < 1 || TgtFieldNo > target->ColumnCount()) {
    return false;
  }
  const TQvlDataType* from = source->GetColumnDef(SrcFieldNo).DataType;
  const TQvlDataType* to = target->GetColumnDef(TgtFieldNo).DataType;
  return from != nullptr && to != nullptr && TQvlDataType::CanConvert(from, to, true);
}

void TQvlCatalog::GetTakeOver(TQvlRltnIdx Von, TQvlRltnIdx Nach, TQvlTransferVector& Vector,
                              bool TransferRecordId) {
  Vector.Size = 0;
  TQvlRelation* source = SlotOf(Von);
  TQvlRelation* target = SlotOf(Nach);
  if (source == nullptr || target == nullptr) return;
  for (int32_t c = 1; c <= target->ColumnCount() && Vector.Size < TQvlTransferVector::kPairs; ++c) {
    if (target->GetDataType(c) == kQvlTypeRecordId && !TransferRecordId) continue;
    const int16_t from = source->FindColumn(target->GetFieldName(c), false);
    if (from <= 0) continue;
    const TQvlDataType* fromType = source->GetColumnDef(from).DataType;
    const TQvlDataType* toType = target->GetColumnDef(c).DataType;
    if (fromType == nullptr || toType == nullptr || !TQvlDataType::CanConvert(fromType, toType, false)) continue;
    Vector.FieldNos[Vector.Size] = from;
    Vector.FieldNos[TQvlTransferVector::kPairs + Vector.Size] = static_cast<int16_t>(c);
    ++Vector.Size;
  }
}

int32_t TQvlCatalog::TransferRelation(TQvlRltnIdx Von, TQvlRltnIdx Nach, const TQvlTransferVector& Vector,
                                      TQvlCondition* Filter, bool IgnoreDuplicates, const TQvlProgressFunc& ProgFun) {
  TQvlRelation* source = SlotOf(Von);
  TQvlRelation* target = SlotOf(Nach);
  TQvlAccessor* from = GetAccessor(Von);
  TQvlAccessor* to = GetAccessor(Nach);
  if (source == nullptr || target == nullptr || from == nullptr || to == nullptr) {
    return FServices->SetLastError(kMsgTableNotFound, {source == nullptr ? String() : source->Name()});
  }
  // Record ids travel when the target's RecordId column is a mapping target.
  bool transferIds = false;
  const int32_t pairs = std::min<int32_t>(Vector.Size, TQvlTransferVector::kPairs);
  for (int32_t k = 0; k < pairs; ++k) {
    const int16_t dest = Vector.FieldNos[static_cast<size_t>(TQvlTransferVector::kPairs + k)];
    if (dest >= 1 && dest <= target->ColumnCount() && target->GetDataType(dest) == kQvlTypeRecordId) {
      transferIds = true;
    }
  }

  // Link tables opened for the transfer are closed once the locks are back,
  // though an open table's Relation column now points at them.
  std::vector<TQvlRltnIdx> opened;
  const TAtExit closeOpened([this, &opened] {
    for (auto idx = opened.rbegin(); idx != opened.rend(); ++idx) CloseRelation(*idx, false, true);
  });
  std::vector<TLinkRows> links;
  if (const int16_t rc = CollectLinkRows(*this, *source, *target, links, opened); rc < 0) return rc;

  target->EnableNotifications(false);
  const TAtExit notifications([target] { target->EnableNotifications(true); });
  if (const int16_t rc = source->WaitRead(); rc < 0) return rc;
  const TAtExit readLock([source] { source->EndRead(); });
  if (const int16_t rc = target->WaitWrite(); rc < 0) return rc;
  const TAtExit writeLock([target] { target->EndWrite(); });
  // Ids the source gave out before stay given out: the target's next id
  // never falls below the source's, even past the highest id stored.
  if (auto* table = dynamic_cast<TQvlBaseTable*>(target); table != nullptr && transferIds) {
    const int32_t next = source->ReadNextRecordId();
    if (next > table->ReadNextRecordId()) {
      if (const int16_t rc = table->SetNextRecordId(next); rc < 0) return rc;
    }
  }

  const int32_t count = source->RecordCount();
  const int32_t step = std::max(count / 100, 1);
  if (ProgFun && ProgFun(0, count) == 1) return 0;
  int32_t transferred = 0;
  int32_t read = 0;
  bool stopped = false;
  int16_t rc = from->First();
  while (rc == 0) {
    rc = to->InitRecord(!transferIds);
    if (rc >= 0) rc = to->TransferRecordFrom(*from, Vector);
    if (rc < 0) break;
    rc = 0;
    TQvlRltnIdxSet involved{};
    if (Filter == nullptr || Filter->Evaluate(involved)) {
      if (transferIds) {
        rc = target->AdjustRecordId(to->RecordPtr());
        if (rc < 0) break;
      }
      int32_t sourceId = 0;
      int32_t targetId = 0;
      const bool linked = !links.empty() && source->GetRecordId(from->RecordPtr(), sourceId) >= 0 &&
                          target->GetRecordId(to->RecordPtr(), targetId) >= 0;
      rc = to->AppendRecord();
      // A skipped duplicate is not in the target: its links are not either.
      if (rc == -kDuplicateKey && IgnoreDuplicates) {
        rc = 0;
      } else if (rc >= 0 && linked) {
        rc = CopyLinkRows(links, sourceId, targetId);
      }
      if (rc < 0) break;
      ++transferred;
      if (transferred % kTransferFlushInterval == 0) target->Flush(false);
    }
    ++read;
    if (ProgFun && read % step == 0 && ProgFun(read, count) == 1) {
      stopped = true;
      break;
    }
    rc = from->Next();
  }
  const int16_t flushed = target->Flush(true);
  if (stopped) return 0;
  if (rc != kQvlNoRecord) return rc;
  if (flushed < 0) return flushed;
  if (ProgFun) ProgFun(count, count);
  return transferred;
}

// ---------------------------------------------------------------- clone

int16_t TQvlCatalog::CloneRelation(TQvlRltnIdx RltnIdx, const String& FN, int32_t, int16_t Version) {
  TQvlRelation* relation = SlotOf(RltnIdx);
  if (relation == nullptr) return FServices->SetLastError(kMsgTableNotFound, {FN});
  TQvlColumnDefs columns;
  for (int32_t c = 1; c <= relation->ColumnCount(); ++c) columns.Add(relation->GetColumnDef(c).Clone());
  const int16_t level = std::min<int16_t>(Version > 0 ? Version : relation->Level(), 6);
  auto* table = dynamic_cast<TQvlBaseTable*>(relation);
  const String collation = table != nullptr ? table->GetCollationName() : String(u"*");
  const int32_t capacity = table != nullptr ? table->GetCapacity() : kCloneCapacity;
  return CreateTable(FN, collation, TQvlEncryptionMethod::temNone, Key(), level, capacity, columns, nullptr,
                     nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
}

// ---------------------------------------------------------------- rename

void TQvlCatalog::RenameCatalogRows(const String& OldName, const String& NewName) {
  if (FManagementLevel != TQvlManagementLevel::tmlManaged) return;
  // sys_UserTables: the first row of that name; sys_UserColumns: all.
  for (TQvlRltnIdx idx = 1; idx <= 2; ++idx) {
    TQvlAccessor* accessor = GetAccessor(idx);
    if (accessor == nullptr) continue;
    for (int16_t rc = accessor->First(); rc == 0; rc = accessor->Next()) {
      AnsiString name;
      if (accessor->GetAsString(1, name) < 0) continue;
      if (CompareTextBuiltIn(platform::rtl::AnsiToString(name), OldName) != 0) continue;
      if (accessor->Edit() < 0) continue;
      if (accessor->SetAsStringA(1, platform::rtl::StringToAnsi(NewName), false) < 0 || accessor->Post() < 0) {
        accessor->Cancel();
        continue;
      }
      if (idx == 1) break;
    }
  }
}

int16_t TQvlCatalog::RenameTable(const String& OldName, const String& NewName, const String& Key) {
  if (const int16_t rc = RefuseInTransaction(*FServices, TableChangeText(TableBaseName(OldName))); rc < 0) return rc;
  const String newBase = TableBaseName(NewName);
  if (const TQvlRltnIdx other = FindRltnIdx(newBase); other != 0 && IsActiveRltnIdx(other)) {
    return FServices->SetLastError(kMsgTableAlreadyOpen, {NewName});
  }
  // A plain rename moves under the table's restructure session, after what
  // dead changes of both names left is finished: the files it moves to
  // are its own when an opener after a kill puts them back.
  std::unique_ptr<TQvlLockFile> renaming;
  if (!TableBaseName(OldName).starts_with(u'~')) {
    if (const int16_t rc = FinishLeftChange(NewName, true); rc < 0) return rc;
    if (const int16_t rc = FinishLeftChange(OldName, false); rc < 0) return rc;
    try {
      renaming = RestructureSession(ResolveTablePath(OldName));
    } catch (const EQvlEngine& e) {
      return FServices->SetLastError(e);
    }
  }
  TQvlRltnIdx idx = FindRltnIdx(TableBaseName(OldName));
  // The files of a table that another session or process holds open keep
  // their names: the rename is refused before anything changes, and an
  // opening here is checked before it is closed for the rename.
  if (auto* open = dynamic_cast<TQvlBaseTable*>(SlotOf(idx)); open != nullptr && open->Active()) {
    if (const int16_t rc = CheckNotOpenElsewhere(*open); rc < 0) return rc;
  }
  bool reopen = false;
  uint16_t rights = 0;
  if (idx != 0 && (SlotOf(idx)->Rights() & kQvlRightExclusiveDb) == 0) {
    rights = SlotOf(idx)->Rights();
    if (const int16_t rc = TryCloseRelation(idx, true, true); rc < 0) return rc;
    reopen = true;
    idx = 0;
  }
  if (idx == 0) {
    const int16_t opened = OpenTable(OldName, Key, AccessRights(), true, false, false);
    if (opened <= 0) return opened;
    idx = opened;
  }
  auto* table = dynamic_cast<TQvlBaseTable*>(SlotOf(idx));
  if (table == nullptr) return FServices->SetLastError(kMsgFileNotDeleted, {OldName});
  // Checked again on the table the rename moves, and held until its Rename
  // closes it: none opens the table while its links and files move (Rename
  // takes the same lock, counted, for its other callers).
  const bool held = (table->Rights() & kQvlRightExclusiveDb) == 0;
  if (const int16_t rc = CheckNotOpenElsewhere(*table, true); rc < 0) {
    const int16_t code = FServices->LastErrorCode();
    const String message = FServices->LastErrorMsg();
    TryCloseRelation(idx, true, true);
    // A table this session had open stays open, as before the call.
    if (reopen) OpenTable(OldName, Key, rights, true, false, false);
    KeepError(*FServices, code, message);
    return rc;
  }
  const String oldName = table->Name();
  // In a managed database the record of the rename is there before any file
  // moves: an opener after a kill gives the rows the name the files have.
  const String oldPath = table->FileName();
  const bool recorded = KeepsRowsRecord(oldPath);
  if (recorded) {
    if (const int16_t rc = BeginRowsChange(TRowsChange::rcRename, oldPath, oldName, TableBaseName(NewName)); rc < 0) {
      if (held) table->EndExclusive();
      return rc;
    }
  }

  // Link tables of Relation columns follow the table's name.
  const String dir = os::ExtractFilePath(os::NormalizePath(table->FileName()));
  for (int32_t c = 1; c <= table->ColumnCount(); ++c) {
    if (table->GetDataType(c) != kQvlTypeRelation) continue;
    const String linkName = table->CalcRelTableFileName(table->GetFieldName(c));
    auto* link = dynamic_cast<TQvlBaseTable*>(SlotOf(FindRltnIdx(TableBaseName(linkName))));
    if (link == nullptr) continue;
    const String newLink = TQvlRelation::CalcRelTableFileName(newBase, table->GetFieldName(c), table->Level());
    if (const int16_t rc = link->Rename(newLink); rc < 0) {
      if (held) table->EndExclusive();
      if (recorded) EndRowsChange(oldPath);
      return rc;
    }
  }

  table->Flush(false);
  const int16_t renamed = table->Rename(NewName);
  if (renamed < 0) {
    if (recorded) EndRowsChange(oldPath);
    return renamed;
  }
  // Rows are renamed only once the files carry the new name, and written
  // through before the record of the change goes.
  RenameCatalogRows(oldName, table->Name());
  if (recorded) EndRowsChange(oldPath, WriteRowsThrough(1) < 0 || WriteRowsThrough(2) < 0);
  const String newFileName = table->FileName();
  if (TmkFileSystem* fs = table->GetFileSystem()) SettleFolder(*fs, newFileName);
  if (const int16_t rc = TryCloseRelation(idx, true, true); rc < 0) return rc;
  if (reopen) {
    const int16_t opened = OpenTable(newFileName, Key, rights, true, false, false);
    if (opened < 0) return opened;
  }
  return 0;
}


uint16_t TQvlCatalog::AccessRights() const {
  return static_cast<uint16_t>(kQvlRightsAccess | (FDeepFlush ? kQvlRightDeepFlush : 0));
}

// ---------------------------------------------------------------- an interrupted restructure

std::unique_ptr<TQvlLockFile> TQvlCatalog::RestructureSession(const String& Path) {
  // Named after the owning table (a link table's name goes on after "!"),
  // under a name no table has: the tables' own sessions stay apart.
  const String owner = TableBaseName(Path).substr(0, TableBaseName(Path).find(u'!'));
  TQvlBaseTable aside(*FServices);
  aside.SetFileName(os::ExtractFilePath(Path) + u"~~" + owner + u"!restructure" + os::ExtractFileExt(Path));
  aside.SetRights(FExclusive ? kQvlRightExclusiveDb : kQvlRightsAccess);
  return aside.JoinLockFile();
}

int16_t TQvlCatalog::FinishRestructure(TmkFileSystem& Fs, const String& Path, bool AnyFile) {
  const String dir = os::ExtractFilePath(Path);
  const String base = TableBaseName(Path);
  if (base.empty() || base[0] == u'~') return 0;
  const String asideName = u"~~" + base;
  const String newName = u"~" + base;
  // A restructure may change the level and with it the data file's
  // extension.
  const auto dataExt = [&Fs, &dir](const String& Name) {
    for (const char16_t* ext : {u".qvlt", u".dat", u".rel"}) {
      if (Fs.FileExists(dir + Name + ext)) return String(ext);
    }
    return String();
  };
  const std::vector<String> hidden = HiddenTablesIn(Fs, dir, base);
  if (hidden.empty() && dataExt(asideName).empty() && dataExt(newName).empty() &&
      (!AnyFile || (TableFilesOf(Fs, dir, asideName).empty() && TableFilesOf(Fs, dir, newName).empty()))) {
    return 0;
  }
  std::unique_ptr<TQvlLockFile> session;
  try {
    session = RestructureSession(Path);
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  // A live restructure has a session there too: its files are its own.
  if (session && !session->LockExclusive()) return 0;
  const TAtExit release([&session] {
    if (session) session->UnlockExclusive();
  });
  // A move, drop or creation that died with the data file hidden is put
  // back or finished first: its table is then whole under one name.
  for (const String& file : hidden) {
    if (!FinishHiddenTable(Fs, dir, file, FDeepFlush)) return FServices->SetLastError(kMsgFileNotDeleted, {base});
  }
  const String oldExt = dataExt(base);
  const String asideExt = dataExt(asideName);
  const String newExt = dataExt(newName);
  bool done = true;
  if (!asideExt.empty() && !oldExt.empty()) {
    // The new data file has the name: the rest of the new files follow, the old ones go.
    done = MoveTableFiles(Fs, dir, newName, base, newExt, false, FDeepFlush) &&
           DeleteTableFiles(Fs, dir, asideName, asideExt, FDeepFlush);
  } else if (!asideExt.empty() || !oldExt.empty()) {
    // The new table is not in place: the old files come back, the new ones go.
    done = MoveTableFiles(Fs, dir, asideName, base, asideExt, true, FDeepFlush) &&
           DeleteTableFiles(Fs, dir, newName, newExt, FDeepFlush);
  } else {
    // No table of the name: a new table was being built or put in place.
    // Its files go, with those it put in place before its data file.
    done = DeleteTableFiles(Fs, dir, newName, newExt, FDeepFlush) &&
           DeleteTableFiles(Fs, dir, base, String(), FDeepFlush);
  }
  if (!done) return FServices->SetLastError(kMsgFileNotDeleted, {base});
  return 0;
}

String TQvlCatalog::AsideBuildPath(const String& StoragePath, int16_t Level, const TQvlColumnDefs& ColumnDefs) {
  const String path = ResolveTablePath(StoragePath);
  const String base = TableBaseName(path);
  // Refusals of the arguments name the table as given: it is built in place.
  if ((Level >= 1 && Level < 6) || base.empty() || base[0] == u'~' || ColumnDefs.Count() == 0 ||
      !IsWithinDatabase(StoragePath) || !platform::rtl::SameText(os::ExtractFileExt(path), u".qvlt")) {
    return String();
  }
  for (int32_t c = 0; c < ColumnDefs.Count(); ++c) {
    if (ColumnDefs.GetColumnDef(c)->ColumnType() == kQvlTypeRelation) return String();
  }
  TmkFileSystem* fs = FServices->DetermineFileSystem(ExtractFileDirCompat(path));
  if (fs == nullptr) return String();
  // In a managed database a table is one its catalog names: files of the
  // name without a row are what a dead creation or drop left, and go.
  if (fs->FileExists(path) && (FManagementLevel != TQvlManagementLevel::tmlManaged || IsCatalogTable(base)))
    return String();
  return os::ExtractFilePath(path) + u"~" + os::ExtractFileName(path);
}

bool TQvlCatalog::IsCatalogTable(const String& Name) {
  platform::rtl::TStringList names;
  GetTableNames(names);
  for (size_t i = 0; i < names.Count(); ++i) {
    if (CompareTextBuiltIn(names[i], Name) == 0) return true;
  }
  return false;
}

int16_t TQvlCatalog::PutNewTableInPlace(const String& Aside) {
  TmkFileSystem* fs = FServices->DetermineFileSystem(ExtractFileDirCompat(Aside));
  const String dir = os::ExtractFilePath(Aside);
  const String base = TableBaseName(Aside).substr(1);
  if (fs == nullptr) return FServices->SetLastError(kMsgFileWriteError, {base});
  // Under secure flush the new files are on the disk before they move, and
  // the move before the call returns.
  if (FDeepFlush) SyncTableFiles(*fs, dir, u"~" + base);
  if (!MoveTableFiles(*fs, dir, u"~" + base, base, os::ExtractFileExt(Aside), true, FDeepFlush)) {
    return FServices->SetLastError(kMsgFileWriteError, {base});
  }
  SettleFolder(*fs, dir + base + os::ExtractFileExt(Aside));
  return 0;
}

void TQvlCatalog::SettleFolder(TmkFileSystem& Fs, const String& FileName) const {
  if (FDeepFlush) {
    SyncFolderToDisk(Fs, FileName);
  } else {
    Fs.FlushFolder(FileName);
  }
}

int16_t TQvlCatalog::FinishLeftChange(const String& StoragePath, bool ClearOrphans) {
  const String path = ResolveTablePath(StoragePath);
  TmkFileSystem* fs = FServices->DetermineFileSystem(ExtractFileDirCompat(path));
  if (fs == nullptr) return 0;
  if (const int16_t rc = FinishRestructure(*fs, path, true); rc < 0) return rc;
  // The rows of a dead change of the name follow its files.
  if (FManagementLevel == TQvlManagementLevel::tmlManaged && !FinishRowsChange(*fs, path, false))
    return FServices->SetLastError(kMsgFileWriteError, {RowsRecordName(path)});
  const String dir = os::ExtractFilePath(path);
  const String base = TableBaseName(path);
  if (!ClearOrphans || ExistsTable(path) || TableFilesOf(*fs, dir, base).empty()) return 0;
  // Files of the name without its data file are a dead drop's or move's;
  // a live change holds the session and keeps them.
  std::unique_ptr<TQvlLockFile> session;
  try {
    session = RestructureSession(path);
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  if (session && !session->LockExclusive()) return 0;
  const bool deleted = DeleteTableFiles(*fs, dir, base, String(), FDeepFlush);
  if (session) session->UnlockExclusive();
  return deleted ? int16_t{0} : FServices->SetLastError(kMsgFileNotDeleted, {base});
}

// ---------------------------------------------------------------- restructure

int16_t TQvlCatalog::RenameLinkTable(const String& From, const String& To, std::vector<String>* Files) {
  // A link table still open is in use: its rows could not follow.
  if (FindRltnIdx(TableBaseName(From)) > 0) return FServices->SetLastError(kMsgTableStillAccessed, {TableBaseName(From)});
  const int16_t idx = OpenTable(From, String(), AccessRights(), false, false, false);
  if (idx < 0) return idx;
  auto* link = dynamic_cast<TQvlBaseTable*>(SlotOf(idx));
  const int16_t result = link != nullptr ? link->Rename(To) : FServices->SetLastError(kMsgFileNotDeleted, {From});
  if (result >= 0 && Files != nullptr) {
    const std::vector<String> files = link->GetFileNames();
    Files->insert(Files->end(), files.begin(), files.end());
  }
  CloseRelation(idx, false, true);
  return result;
}

int16_t TQvlCatalog::RestoreAlteredTable(TQvlRltnIdx RltnIdx, const String& FileName, uint16_t Rights,
                                         const String& Key, int16_t Error) {
  const String message = FServices->LastErrorMsg();
  const int16_t code = FServices->LastErrorCode();
  auto* table = dynamic_cast<TQvlBaseTable*>(SlotOf(RltnIdx));
  if (table != nullptr) {
    FAccessorSet->DeleteAccessor(RltnIdx);
    if (table->Active()) table->Close();
    table->SetFileName(FileName);
    table->SetRights(Rights);
    table->SetKey(Key);
    ReopenRelation(RltnIdx, false, true);
  }
  KeepError(*FServices, code, message);
  return Error;
}

int16_t TQvlCatalog::AlterTable(TQvlRltnIdx RltnIdx, const String& Language,
                                TQvlEncryptionMethod NewEncryptionMethod, const String& NewKey, int16_t NewLevel,
                                int32_t Capacity, const TQvlColumnDefs& ColumnDefs, const TQvlNamedDefs* KeyDefs,
                                const TQvlNamedDefs* CheckDefs, const TQvlNamedDefs* ForeignKeyDefs,
                                const TQvlTransferVector& Transfer, const TQvlProgressFunc& ProgFun) {
  TQvlRelation* relation = SlotOf(RltnIdx);
  auto* old = dynamic_cast<TQvlBaseTable*>(relation);
  if (old == nullptr || (old->Rights() & kRestructureRights) != kRestructureRights) {
    return FServices->SetLastError(kMsgNoRestructureRight, {relation != nullptr ? relation->Name() : String()});
  }
  // The records move into new files under the table's name: the
  // transaction could neither undo that nor find its own changes again.
  if (const int16_t rc = old->RefuseChangeInTransaction(); rc < 0) return rc;
  if (RelationCount() + 2 > kMaxRltnIdx) return FServices->SetLastError(kMsgTooManyTables, platform::rtl::FormatArgs{});
  if (const int16_t rc = old->BeginExclusive(); rc < 0) return rc;
  old->EndExclusive();
  if (NewLevel < 1 || NewLevel > 6) NewLevel = 6;

  const String fileName = old->FileName();
  const uint16_t rights = old->Rights();
  const bool linkTable = IsLinkTablePath(fileName);
  const String oldKey = old->GetKey();
  const String newKey = NewEncryptionMethod == TQvlEncryptionMethod::temNone ? NewKey
                        : !NewKey.empty()                                    ? NewKey
                                                                             : oldKey;
  const String dir = os::ExtractFilePath(os::NormalizePath(fileName));
  const String base = TableBaseName(fileName);
  const String tempPath = CalcTableFileName(dir + u"~" + base, NewLevel, linkTable);
  const String asidePath = dir + u"~~" + base + os::ExtractFileExt(fileName);
  const String finalPath = CalcTableFileName(dir + base, NewLevel, linkTable);
  // The slot keeps the name in the form it was opened by: the undo log and
  // the commit record of the session's next transaction are named after it.
  const String keptPath = os::ChangeFileExt(fileName, os::ExtractFileExt(finalPath));
  // What a dead restructure of this table left is finished first; this one
  // holds its session so that no opener finishes it while it runs.
  if (TmkFileSystem* fs = old->GetFileSystem()) {
    if (const int16_t rc = FinishRestructure(*fs, fileName); rc < 0) return rc;
  }
  std::unique_ptr<TQvlLockFile> restructuring;
  try {
    restructuring = RestructureSession(fileName);
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }

  // Link tables open with the table are open again after the change.
  bool linkTablesOpen = false;
  for (int32_t c = 1; c <= old->ColumnCount(); ++c) {
    const auto* column = dynamic_cast<const TQvlAdlColumnDef*>(&old->GetColumnDef(c));
    if (column != nullptr && old->GetDataType(c) == kQvlTypeRelation && column->LinkedRltnIdx > 0) linkTablesOpen = true;
  }
  FAccessorSet->DeleteAccessor(RltnIdx);
  int16_t rc = TryCloseRelation(RltnIdx, true, false);
  if (rc == -175) {
    CloseUnneededTables(false, false);
    rc = TryCloseRelation(RltnIdx, true, false);
  }
  if (rc < 0) {
    if (SlotOf(RltnIdx) != nullptr && !SlotOf(RltnIdx)->Active()) {
      return RestoreAlteredTable(RltnIdx, fileName, rights, oldKey, rc);
    }
    AddDefaultAccessor(RltnIdx, kQvlSessionDefaultTag, true);
    return rc;
  }
  old->SetRights(AccessRights());
  if (rc = ReopenRelation(RltnIdx, false, true); rc < 0) return RestoreAlteredTable(RltnIdx, fileName, rights, oldKey, rc);

  // A temporary table left by an earlier failure goes first.
  if (ExistsTable(tempPath)) {
    rc = DeleteTable(tempPath, newKey, TRelFieldsMode::rfmAll, {});
    if (rc < 0 && rc != -37) return RestoreAlteredTable(RltnIdx, fileName, rights, oldKey, rc);
  }

  // The user indexes, over the new column names.
  TQvlNamedDefs indexes;
  for (int32_t n = 0; n < kQvlIndexSlots; ++n) {
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    TQvlIndexFile* file = old->GetIndexFile(indexNo);
    if (file == nullptr || !file->IsOpen() || file->Kind() != TQvlIndexKind::tikUser) continue;
    const String name = TableBaseName(file->Name());
    String indexText = ReplaceRenamedColumns(old->GetIndexSpecification(indexNo, true, false, 1, false), *old,
                                        ColumnDefs, Transfer);
    if (file->Calculated()) {
      if (indexText.size() >= 2) indexText = indexText.substr(1, indexText.size() - 2);
      indexes.Add(std::make_unique<TQvlSortDef>(name, indexText, file->Unique(), true));
    } else {
      indexes.Add(std::make_unique<TQvlSortDef>(name, indexText, file->Unique(), false));
    }
  }
  // The index expression of a RecordId column, over the new column names.
  TQvlColumnDefs columns;
  for (int32_t c = 0; c < ColumnDefs.Count(); ++c) {
    auto column = ColumnDefs.GetColumnDef(c)->Clone();
    if (auto* id = dynamic_cast<TQvlRecordIdColumnDef*>(column.get()); id != nullptr && !id->IndexSpec.empty()) {
      id->IndexSpec = ReplaceRenamedColumns(id->IndexSpec, *old, ColumnDefs, Transfer);
    }
    columns.Add(std::move(column));
  }

  // Below level 6 a link table is named after its column alone: the new
  // table shares it with the old one and never deletes it.
  std::vector<int16_t> sharedLinks;
  for (int32_t c = 0; c < columns.Count(); ++c) {
    const TQvlColumnDef& column = *columns.GetColumnDef(c);
    if (column.ColumnType() != kQvlTypeRelation) continue;
    if (old->HasRelTable(TQvlRelation::CalcRelTableFileName(TableBaseName(tempPath), column.Name, NewLevel))) {
      sharedLinks.push_back(static_cast<int16_t>(c + 1));
    }
  }
  rc = CreateTable(tempPath, Language, NewEncryptionMethod, newKey, NewLevel, Capacity, columns, KeyDefs, CheckDefs,
                   ForeignKeyDefs, &indexes, TRelFieldsMode::rfmList, old);
  if (rc < 0) return RestoreAlteredTable(RltnIdx, fileName, rights, oldKey, rc);
  const int16_t temp = OpenTable(tempPath, newKey, AccessRights(), true, false, false);
  bool tempOpen = temp > 0;
  // Drops the new table with the link tables it made and puts the old one back.
  auto fail = [&](int16_t Error) {
    const String message = FServices->LastErrorMsg();
    const int16_t code = FServices->LastErrorCode();
    if (tempOpen && SlotOf(temp) != nullptr) {
      DeleteTable(static_cast<TQvlRltnIdx>(temp), TRelFieldsMode::rfmList, sharedLinks, true);
    } else {
      DeleteTable(tempPath, newKey, TRelFieldsMode::rfmList, sharedLinks);
    }
    KeepError(*FServices, code, message);
    return RestoreAlteredTable(RltnIdx, fileName, rights, oldKey, Error);
  };
  if (temp <= 0) return fail(temp < 0 ? temp : static_cast<int16_t>(-9999));

  if (TQvlAccessor* accessor = GetAccessor(RltnIdx)) accessor->SetAccess(kNativeSortNo, false);
  const int32_t moved = TransferRelation(RltnIdx, static_cast<TQvlRltnIdx>(temp), Transfer, nullptr, false, ProgFun);
  if (moved < 0) return fail(static_cast<int16_t>(std::max(moved, -32768)));

  // Full-text indexes over the new column names (tables above level 3).
  auto* fresh = dynamic_cast<TQvlBaseTable*>(SlotOf(static_cast<TQvlRltnIdx>(temp)));
  if (fresh == nullptr) return fail(-9999);
  for (int16_t n = 1; NewLevel > 3 && n <= old->GetFullTextIndexCount(); ++n) {
    if (!old->CheckFullTextIndexOpen(n)) return fail(static_cast<int16_t>(-FServices->LastErrorCode()));
    const TQvlFulltextIndex* index = old->GetFullTextIndex(n);
    if (index == nullptr) continue;
    // The stored definition names its columns by number.
    String fields;
    for (const int16_t column : index->Columns()) {
      if (column < 1 || column > old->ColumnCount()) continue;
      fields += (fields.empty() ? u"" : u",") + old->GetFieldName(column);
    }
    fields = ReplaceRenamedColumns(fields, *old, ColumnDefs, Transfer);
    const String separators = NewLevel == 6 ? index->Separators() : String();
    rc = fresh->CreateFullTextIndex(index->Name(), fields, index->DictionaryName(), separators, TQvlProgressFunc2(),
                                    nullptr);
    if (rc < 0) return fail(rc);
  }

  if (rc = fresh->FlushToDisk(); rc < 0) return fail(rc);
  // The old files are set aside, never deleted before the new ones are in
  // place; so are the link tables the new table does not share, whose rows
  // it holds now and whose names its own link tables take (asked while the
  // new table is still open: closing it frees it).
  std::vector<std::pair<String, String>> asideLinks;
  for (int32_t c = 1; c <= old->ColumnCount(); ++c) {
    if (old->GetDataType(c) != kQvlTypeRelation) continue;
    const String link = old->CalcRelTableFileName(old->GetFieldName(c));
    if (!fresh->HasRelTable(link) && ExistsTable(dir + link)) asideLinks.emplace_back(dir + link, dir + u"~~" + link);
  }
  if (rc = TryCloseRelation(static_cast<TQvlRltnIdx>(temp), true, true); rc < 0) return fail(rc);
  tempOpen = false;
  fresh = nullptr;
  // The new table is whole on the disk before the old one's files move:
  // each of its files by name (one written through a storage closed since
  // is in no open file's sync), then their entries.
  TmkFileSystem* const files = old->GetFileSystem();
  if (FDeepFlush && files != nullptr && !SyncTableFiles(*files, dir, TableBaseName(tempPath))) {
    return fail(FServices->SetLastError(kMsgFileWriteError, {base}));
  }
  std::vector<String> asideFiles;
  size_t linksAside = 0;
  const auto putBack = [&] {
    while (linksAside > 0) {
      --linksAside;
      RenameLinkTable(asideLinks[linksAside].second, asideLinks[linksAside].first, nullptr);
    }
    old->Rename(fileName);
  };
  if (rc = old->Rename(asidePath); rc < 0) {
    old->Rename(fileName);
    return fail(rc);
  }
  for (; linksAside < asideLinks.size(); ++linksAside) {
    rc = RenameLinkTable(asideLinks[linksAside].first, asideLinks[linksAside].second, &asideFiles);
    if (rc < 0) {
      putBack();
      return fail(rc);
    }
  }
  // Under secure flush each move is on the disk before the next begins:
  // the new files before the old ones go aside, those before the new ones
  // take the name, and that before the aside ones go.
  const auto syncMoves = [this, &finalPath](TmkFileSystem* Fs) {
    if (FDeepFlush && Fs != nullptr) SyncFolderToDisk(*Fs, finalPath);
  };
  syncMoves(old->GetFileSystem());
  if (rc = RenameTable(tempPath, finalPath, newKey); rc < 0) {
    const String message = FServices->LastErrorMsg();
    const int16_t code = FServices->LastErrorCode();
    // The new table under either name goes, with a link table already
    // renamed to the old one's name; the old files come back.
    const TQvlRltnIdx left = FindRltnIdx(TableBaseName(tempPath));
    if (left != 0) TryCloseRelation(left, true, true);
    DeleteTable(tempPath, newKey, TRelFieldsMode::rfmList, sharedLinks);
    for (const auto& link : asideLinks) {
      if (ExistsTable(link.first)) DeleteTable(link.first, String(), TRelFieldsMode::rfmNone, {});
    }
    KeepError(*FServices, code, message);
    putBack();
    return RestoreAlteredTable(RltnIdx, fileName, rights, oldKey, rc);
  }

  // The new table is in place: the set-aside files go.
  syncMoves(old->GetFileSystem());
  FAccessorSet->DeleteAccessor(RltnIdx);
  // The aside data file goes last: while it is there, an opener after a
  // kill knows the new table in place and the rest of the old files to go.
  const std::vector<String> oldFiles = old->GetFileNames();
  asideFiles.insert(asideFiles.end(), oldFiles.rbegin(), oldFiles.rend());
  TmkFileSystem* fs = old->GetFileSystem();
  old->Close();
  int16_t result = 0;
  for (const String& file : asideFiles) {
    // The aside data file goes only once the others are gone on the disk.
    if (fs != nullptr && &file == &asideFiles.back()) syncMoves(fs);
    if (fs != nullptr && fs->FileExists(file) && !fs->DeleteFile(file)) result = FServices->SetLastError(kMsgFileNotDeleted, {file});
  }
  if (fs != nullptr) SettleFolder(*fs, finalPath);
  old->SetFileName(keptPath);
  old->SetRights(rights);
  old->SetKey(newKey);
  old->SetLevel(NewLevel);
  if (rc = ReopenRelation(RltnIdx, false, true); rc < 0) return rc;
  if (linkTablesOpen && (rc = OpenRelTables(RltnIdx)) < 0) return rc;
  CheckFiles(1);
  // What the moves and the reopening wrote is on the disk when the change answers.
  if (FDeepFlush && old->Active()) old->FlushToDisk();
  return result;
}

}  // namespace engine
