// Table definition changes beyond creating and deleting: restructuring a
// table beside its old files, renaming a table with its link tables and
// catalog rows, copying records between relations and cloning a layout.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "engine/storage/base/mkDelCompat.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/files/QvlChangeRecord.h"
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

// Whether File ("<Table>!X..." by its name) is a file of a table of its
// own named "<Table>!X" whose data file HasData finds: a name any user may
// give a table, unlike a link table's "<Table>!rel_..." or the index file
// "<Table>!X.<index extension>" of Table's index X.
template <class THasData>
bool IsFileOfBangTable(const String& File, const String& Table, const THasData& HasData) {
  using platform::rtl::SameText;
  if (File.size() <= Table.size() + 1 || File[Table.size()] != u'!') return false;
  const size_t end = File.find_first_of(u"!.", Table.size() + 1);
  if (end == String::npos || end == Table.size() + 1) return false;
  const String other = File.substr(0, end);
  if (SameText(StringView(other).substr(Table.size() + 1, 4), u"rel_")) return false;
  if (File[end] == u'.') {
    const String ext = File.substr(end);
    if (SameText(ext, u".qvli") || SameText(ext, u".ind") || SameText(ext, u".qvlf") || SameText(ext, u".ift"))
      return false;
  }
  return HasData(other + u".qvlt") || HasData(other + u".dat");
}

// The files in Dir of the table Name ("<Name>.<ext>" and "<Name>!..." with
// a table file's extension, but for those of a table "<Name>!X" of its
// own), as Dir + their names.
std::vector<String> TableFilesOf(TmkFileSystem& Fs, const String& Dir, const String& Name) {
  std::vector<String> names;
  std::set<String> upper;
  TmkFindFileRec rec;
  rec.ExcludeAttr = faDirectory;
  for (bool found = Fs.FindFirstFile(Dir + u"*.*", 0, rec); found; found = Fs.FindNextFile(rec)) {
    const String& file = rec.Name;
    if ((rec.Attr & faDirectory) != 0 || file.size() <= Name.size()) continue;
    if (!platform::rtl::SameText(file.substr(0, Name.size()), Name)) continue;
    // "<Name>.<ext>" only: "<Name>.x.<ext>" is a file of the table "<Name>.x".
    const bool own = file[Name.size()] == u'!' ||
                     (file[Name.size()] == u'.' && file.find(u'.', Name.size() + 1) == String::npos);
    if (!own) continue;
    upper.insert(platform::rtl::UpperCase(file));
    if (IsTableFileExt(os::ExtractFileExt(file))) names.push_back(file);
  }
  Fs.FindFileClose(rec);
  const auto hasData = [&upper](const String& Data) { return upper.count(platform::rtl::UpperCase(Data)) != 0; };
  std::vector<String> files;
  for (const String& file : names)
    if (!IsFileOfBangTable(file, file.substr(0, Name.size()), hasData)) files.push_back(Dir + file);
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

// ---------------------------------------------------------------- what dead changes left

// A restructure's or an aside build's record lies beside its table under
// one name whatever the table's level.
constexpr char16_t kRestructureRecordTail[] = u".qvlt~alter";
constexpr char16_t kMoveRecordTail[] = u"~to";
// Names tried for a restructure's new and aside tables.
constexpr int32_t kAsideNameTries = 100;

bool IsDataFileExt(const String& Ext) {
  using platform::rtl::SameText;
  return SameText(Ext, u".qvlt") || SameText(Ext, u".dat") || SameText(Ext, u".rel");
}

bool EndsWith(const String& Name, StringView Tail) {
  return Name.size() > Tail.size() && StringView(Name).substr(Name.size() - Tail.size()) == Tail;
}

// The table a data file's name belongs to (the name without its
// extension); empty for any other name.
String TableOfDataFile(const String& Data) {
  const String ext = os::ExtractFileExt(Data);
  if (!IsDataFileExt(ext) || Data.size() <= ext.size()) return String();
  return Data.substr(0, Data.size() - ext.size());
}

// The table whose change session covers the files of Table: a link
// table's owner is the name before "!".
String ChangeOwner(const String& Table) { return Table.substr(0, Table.find(u'!')); }

// A file or table name of the folder itself: not empty, no folder part.
bool IsPlainName(const String& Name) {
  return !Name.empty() && Name != u"." && Name != u".." && Name.find_first_of(u"/\\:") == String::npos;
}

// Whether File is, by its exact name, a file of table Table: "<Table>.<ext>"
// or "<Table>!..." with a table file's extension ("<Table>.x.<ext>" is a
// file of the table "<Table>.x").
bool IsFileOfTable(const String& File, const String& Table) {
  if (Table.empty() || File.size() <= Table.size() || File.compare(0, Table.size(), Table) != 0) return false;
  if (!IsPlainName(File) || !IsTableFileExt(os::ExtractFileExt(File))) return false;
  const char16_t next = File[Table.size()];
  return next == u'!' || (next == u'.' && File.find(u'.', Table.size() + 1) == String::npos);
}

// Whether an entry of the folder belongs to table Table, compared without
// case: any file of its name (a change session's lock file is none).
bool IsEntryOfTableText(const String& Entry, const String& Table) {
  if (Entry.size() <= Table.size() || !platform::rtl::SameText(Entry.substr(0, Table.size()), Table)) return false;
  if (Entry[Table.size()] != u'.' && Entry[Table.size()] != u'!') return false;
  return Entry.find(u"!restructure.") == String::npos;
}

// The entries of a folder by their exact names, kept as files move: each
// decision of a recovery looks at the names as they are, so that a file is
// never taken for another whose name differs in case alone, nor for
// itself.
class TFolderFiles {
 public:
  TFolderFiles(TmkFileSystem& Fs, String Dir, bool Durable) : FFs(Fs), FDir(std::move(Dir)), FDurable(Durable) {}
  // False when the folder could not be read whole.
  bool Read(const String& Mask = u"*") {
    FNames.clear();
    TmkFindFileRec rec;
    rec.ExcludeAttr = faDirectory;
    bool found = FFs.FindFirstFile(FDir + Mask, 0, rec);
    bool whole = found || Finished();
    for (; found; found = FFs.FindNextFile(rec)) {
      if ((rec.Attr & faDirectory) == 0) FNames.insert(rec.Name);
    }
    whole = whole && Finished();
    FFs.FindFileClose(rec);
    return whole;
  }
  bool Has(const String& Name) const { return FNames.count(Name) != 0; }
  const std::set<String>& Names() const { return FNames; }
  String Path(const String& Name) const { return FDir + Name; }
  TmkFileSystem& Fs() const { return FFs; }
  const String& Dir() const { return FDir; }
  // Renames From to To, where no file is; False when that failed.
  bool Move(const String& From, const String& To) {
    if (Has(To) || !FFs.RenameFile(FDir + From, FDir + To)) return false;
    FNames.erase(From);
    FNames.insert(To);
    return true;
  }
  bool Delete(const String& Name) {
    if (!Has(Name)) return true;
    if (!FFs.DeleteFile(FDir + Name)) return false;
    FNames.erase(Name);
    return true;
  }
  // Deletes a change's record by its spare name.
  bool RemoveRecord(const String& Name) {
    if (!Has(Name)) return true;
    if (!RemoveChangeRecord(FFs, FDir + Name)) return false;
    FNames.erase(Name);
    return true;
  }
  // With secure flush, the folder's entries (Name's among them) onto the disk.
  void Settle(const String& Name) {
    if (FDurable) SyncFolderToDisk(FFs, FDir + Name);
  }
  // The files of table Table by their exact names, its data file last.
  std::vector<String> FilesOf(const String& Table) const {
    std::vector<String> files;
    const auto hasData = [this](const String& Data) { return Has(Data); };
    for (const String& name : FNames)
      if (IsFileOfTable(name, Table) && !IsFileOfBangTable(name, Table, hasData)) files.push_back(name);
    std::stable_partition(files.begin(), files.end(),
                          [&Table](const String& File) { return TableOfDataFile(File) != Table; });
    return files;
  }
  // The data file of Table, empty when it has none.
  String DataOf(const String& Table) const {
    for (const char16_t* ext : {u".qvlt", u".dat", u".rel"}) {
      if (Has(Table + ext)) return Table + ext;
    }
    return String();
  }

 private:
  // The search ended at the end of the folder, not at a failure.
  bool Finished() const {
    const int32_t error = FFs.GetLastError();
    return error == 0 || error == static_cast<int32_t>(platform::os::kErrorFileNotFound) ||
           error == static_cast<int32_t>(platform::os::kErrorNoMoreFiles);
  }
  TmkFileSystem& FFs;
  String FDir;
  bool FDurable;
  std::set<String> FNames;
};

// A refusal of a change's record: the files stay as they lie, and the
// table cannot be used while the record is there.
int16_t RefuseRecord(TQvlServices& Services, const String& Record, const String& Table, const String& Why) {
  const String text = platform::rtl::Format(u"The record \"%s\" of a change of table \"%s\" %s and is not applied; "
                                            u"the table's files are left as they are, and the table cannot be "
                                            u"used while it is there",
                                            {Record, Table, Why});
  return Services.SetLastError(kMsgUnknownError, {text});
}

// What a dead change left: a data file's hidden file or record (Data: the
// data file's name), or a restructure's or an aside build's record
// (Restructure: the table's name); what its record says, checked against
// what it lies beside; and the tables whose files it touches.
struct TLeftChange {
  String Data;
  String Restructure;
  TQvlChangeRecordState State = TQvlChangeRecordState::crsNone;
  TQvlChangeRecord Record;
  // Why the record is not applied; empty when it is.
  String Refusal;
  std::vector<String> Tables;
  String RecordName() const {
    return Data.empty() ? Restructure + kRestructureRecordTail : TQvlBaseTable::MoveRecordName(Data);
  }
  String Table() const { return Data.empty() ? Restructure : TableOfDataFile(Data); }
  bool Touches(const String& Owner) const {
    return std::any_of(Tables.begin(), Tables.end(),
                       [&Owner](const String& Table) { return CompareTextBuiltIn(ChangeOwner(Table), Owner) == 0; });
  }
};

// A sealed record of a data file names that very file and only files of
// the tables it moves between.
void CheckDataRecord(TLeftChange& Change) {
  const TQvlChangeRecord& record = Change.Record;
  const String table = Change.Table();
  if (record.Table != Change.Data) {
    Change.Refusal = u"was written for another table";
    return;
  }
  bool fits = true;
  switch (record.Kind) {
    case TQvlChangeKind::ckRename: {
      const String to = record.Names.size() == 1 ? TableOfDataFile(record.Names[0]) : String();
      fits = IsPlainName(to) && os::ExtractFileExt(record.Names[0]) == os::ExtractFileExt(Change.Data) &&
             record.Names[0] != Change.Data;
      for (const auto& [from, moved] : record.Moves) fits = fits && IsFileOfTable(from, table) && IsFileOfTable(moved, to);
      if (fits) Change.Tables.push_back(to);
      break;
    }
    case TQvlChangeKind::ckDrop:
      for (const String& file : record.Names) fits = fits && IsFileOfTable(file, table);
      fits = fits && record.Moves.empty();
      break;
    case TQvlChangeKind::ckCreate: fits = record.Names.empty() && record.Moves.empty(); break;
    default: fits = false; break;
  }
  if (!fits) Change.Refusal = u"was written for another table";
}

// The tail of Name when it is one of the names a restructure of Table
// takes (FreeAsideNames): Prefix, Table, then nothing or "~" and a number
// of a try; False for any other name (another table's among them).
bool IsAsideNameOf(const String& Name, StringView Prefix, const String& Table, String& Tail) {
  const size_t head = Prefix.size() + Table.size();
  if (Name.size() < head || StringView(Name).substr(0, Prefix.size()) != Prefix ||
      Name.compare(Prefix.size(), Table.size(), Table) != 0) {
    return false;
  }
  Tail = Name.substr(head);
  if (Tail.empty()) return true;
  if (Tail.size() < 2 || Tail.size() > 3 || Tail[0] != u'~' || Tail[1] == u'0') return false;
  return std::all_of(Tail.begin() + 1, Tail.end(), [](char16_t C) { return C >= u'0' && C <= u'9'; }) &&
         platform::rtl::StrToIntDef(Tail.substr(1), 0) < kAsideNameTries;
}

// A restructure's record names the table it lies beside and the two names
// a restructure of it builds under and puts its files aside to; an aside
// build's the first of them.
void CheckRestructureRecord(TLeftChange& Change) {
  const TQvlChangeRecord& record = Change.Record;
  const String& table = Change.Restructure;
  String builtTail;
  String asideTail;
  bool fits = record.Table == table && record.Moves.empty();
  if (fits && record.Kind == TQvlChangeKind::ckRestructure && record.Names.size() == 3) {
    fits = IsAsideNameOf(record.Names[0], u"~", table, builtTail) &&
           IsAsideNameOf(record.Names[1], u"~~", table, asideTail) && builtTail == asideTail &&
           IsDataFileExt(record.Names[2]);
  } else if (fits && record.Kind == TQvlChangeKind::ckBuildAside && record.Names.size() == 1) {
    fits = IsAsideNameOf(record.Names[0], u"~", table, builtTail);
  } else {
    fits = false;
  }
  if (!fits) {
    Change.Refusal = u"was written for another table";
    return;
  }
  Change.Tables.push_back(record.Names[0]);
  if (record.Kind == TQvlChangeKind::ckRestructure) Change.Tables.push_back(record.Names[1]);
}

TLeftChange ReadLeftChange(TmkFileSystem& Fs, const String& Dir, const String& Data, const String& Restructure) {
  TLeftChange change;
  change.Data = Data;
  change.Restructure = Restructure;
  change.Tables.push_back(change.Table());
  change.State = ReadChangeRecord(Fs, Dir + change.RecordName(), change.Record);
  switch (change.State) {
    case TQvlChangeRecordState::crsNone:
    case TQvlChangeRecordState::crsUnread: break;
    case TQvlChangeRecordState::crsDamaged: change.Refusal = u"is damaged"; break;
    case TQvlChangeRecordState::crsEarlier:
      // Only a rename of an earlier version left a record.
      if (!Data.empty() && IsPlainName(change.Record.Names[0])) {
        change.Tables.push_back(change.Record.Names[0]);
      } else {
        change.Refusal = u"is damaged";
      }
      break;
    case TQvlChangeRecordState::crsSealed:
      if (Data.empty()) {
        CheckRestructureRecord(change);
      } else {
        CheckDataRecord(change);
      }
      break;
  }
  return change;
}

// The dead changes a folder's entries show, each read.
std::vector<TLeftChange> LeftChangesOf(TmkFileSystem& Fs, const String& Dir, const std::set<String>& Names) {
  std::set<std::pair<String, String>> items;
  for (String name : Names) {
    // A record's spare name: a record written or deleted half way.
    if (EndsWith(name, String(kRestructureRecordTail) + u"~") || EndsWith(name, String(kMoveRecordTail) + u"~"))
      name.pop_back();
    if (EndsWith(name, kRestructureRecordTail)) {
      const String table = name.substr(0, name.size() - StringView(kRestructureRecordTail).size());
      if (IsPlainName(table)) items.emplace(String(), table);
    } else if (EndsWith(name, kMoveRecordTail)) {
      const String data = name.substr(0, name.size() - StringView(kMoveRecordTail).size());
      if (!TableOfDataFile(data).empty()) items.emplace(data, String());
    } else if (name.back() == u'~') {
      const String data = name.substr(0, name.size() - 1);
      if (!TableOfDataFile(data).empty()) items.emplace(data, String());
    }
  }
  std::vector<TLeftChange> changes;
  for (const auto& [data, restructure] : items) changes.push_back(ReadLeftChange(Fs, Dir, data, restructure));
  return changes;
}

// Deletes Files in order; False at the first that stays.
bool DeleteAll(TFolderFiles& Files, const std::vector<String>& Names) {
  for (const String& name : Names)
    if (!Files.Delete(name)) return false;
  return true;
}

// A rename that died: every file it moved goes back, the data file last.
int16_t UndoRename(TQvlServices& Services, TFolderFiles& Files, const TLeftChange& Change) {
  const String& data = Change.Data;
  const String hidden = TQvlBaseTable::HiddenName(data);
  const String& moved = Change.Record.Names[0];
  const String table = Change.Table();
  if (!Files.Has(hidden)) {
    // The data file never hid, or took its new name: the change is over
    // (with both there, the record says nothing of either).
    return Files.Has(data) && Files.Has(moved) ? int16_t{1} : int16_t{0};
  }
  if (Files.Has(data) || Files.Has(moved))
    return RefuseRecord(Services, Change.RecordName(), table, u"does not match the files beside it");
  for (auto move = Change.Record.Moves.rbegin(); move != Change.Record.Moves.rend(); ++move) {
    const auto& [from, to] = *move;
    if (!Files.Has(to)) continue;
    if (Files.Has(from)) return RefuseRecord(Services, Change.RecordName(), table, u"does not match the files beside it");
    if (!Files.Move(to, from)) return Services.SetLastError(kMsgFileWriteError, {Files.Path(to)});
  }
  // Every other file is back on the disk before the data file takes its name.
  Files.Settle(data);
  return Files.Move(hidden, data) ? int16_t{0} : Services.SetLastError(kMsgFileWriteError, {Files.Path(hidden)});
}

// A rename an earlier version left, by the name it moved to alone: the
// files of that name go back where that cannot take another table's file
// (none replaces a file, none is its own target), then the data file.
int16_t UndoEarlierRename(TQvlServices& Services, TFolderFiles& Files, const TLeftChange& Change) {
  const String& data = Change.Data;
  const String hidden = TQvlBaseTable::HiddenName(data);
  const String table = Change.Table();
  const String& to = Change.Record.Names[0];
  if (!Files.Has(hidden)) return 0;
  // A data file of the name it moved to (in any case) is another table's:
  // what lies under that name may be its.
  const String movedData = to + os::ExtractFileExt(data);
  bool taken = Files.Has(data);
  for (const String& name : Files.Names()) taken = taken || platform::rtl::SameText(name, movedData);
  if (taken) return RefuseRecord(Services, Change.RecordName(), table, u"names a table that is there");
  if (to != table) {
    for (const String& file : Files.FilesOf(to)) {
      const String back = table + file.substr(to.size());
      if (TableOfDataFile(back) == table) continue;
      if (Files.Has(back)) return RefuseRecord(Services, Change.RecordName(), table, u"does not match the files beside it");
      if (!Files.Move(file, back)) return Services.SetLastError(kMsgFileWriteError, {Files.Path(file)});
    }
  }
  Files.Settle(data);
  return Files.Move(hidden, data) ? int16_t{0} : Services.SetLastError(kMsgFileWriteError, {Files.Path(hidden)});
}

// A drop that died: once the data file hid, the rest of what it named goes.
int16_t FinishDrop(TQvlServices& Services, TFolderFiles& Files, const TLeftChange& Change) {
  const String hidden = TQvlBaseTable::HiddenName(Change.Data);
  if (Files.Has(Change.Data)) {
    if (Files.Has(hidden))
      return RefuseRecord(Services, Change.RecordName(), Change.Table(), u"does not match the files beside it");
    return 0;  // never began: the table stays
  }
  std::vector<String> files{hidden};
  files.insert(files.end(), Change.Record.Names.begin(), Change.Record.Names.end());
  return DeleteAll(Files, files) ? int16_t{0} : Services.SetLastError(kMsgFileNotDeleted, {Change.Table()});
}

// A creation under the hidden name that died before the table took its
// name: its files go (the creation held the name, none was there before).
int16_t FinishCreate(TQvlServices& Services, TFolderFiles& Files, const TLeftChange& Change) {
  const String hidden = TQvlBaseTable::HiddenName(Change.Data);
  if (Files.Has(Change.Data)) {
    if (Files.Has(hidden))
      return RefuseRecord(Services, Change.RecordName(), Change.Table(), u"does not match the files beside it");
    return 0;
  }
  std::vector<String> files = Files.FilesOf(Change.Table());
  files.insert(files.begin(), hidden);
  return DeleteAll(Files, files) ? int16_t{0} : Services.SetLastError(kMsgFileNotDeleted, {Change.Table()});
}

// A hidden data file without a record: no change of this version left it
// (an earlier one's drop or creation, or a record lost). Nothing goes: the
// data file takes its name back when that is free.
int16_t RestoreHidden(TQvlServices& Services, TFolderFiles& Files, const TLeftChange& Change) {
  const String hidden = TQvlBaseTable::HiddenName(Change.Data);
  if (!Files.Has(hidden) || Files.Has(Change.Data)) return 1;
  return Files.Move(hidden, Change.Data) ? int16_t{1} : Services.SetLastError(kMsgFileWriteError, {Files.Path(hidden)});
}

// Finishes or undoes a data file's dead change by its record; the record
// goes once it is done. 0 or the failure (recorded).
int16_t FinishDataChange(TQvlServices& Services, TFolderFiles& Files, const TLeftChange& Change) {
  if (!Change.Refusal.empty()) return RefuseRecord(Services, Change.RecordName(), Change.Table(), Change.Refusal);
  int16_t rc = 0;
  switch (Change.State) {
    case TQvlChangeRecordState::crsUnread:
      return Services.SetLastError(kMsgFileReadError, {Files.Path(Change.RecordName())});
    case TQvlChangeRecordState::crsNone: return std::min<int16_t>(RestoreHidden(Services, Files, Change), 0);
    case TQvlChangeRecordState::crsEarlier: rc = UndoEarlierRename(Services, Files, Change); break;
    case TQvlChangeRecordState::crsDamaged: return RefuseRecord(Services, Change.RecordName(), Change.Table(), u"is damaged");
    case TQvlChangeRecordState::crsSealed:
      switch (Change.Record.Kind) {
        case TQvlChangeKind::ckRename: rc = UndoRename(Services, Files, Change); break;
        case TQvlChangeKind::ckDrop: rc = FinishDrop(Services, Files, Change); break;
        default: rc = FinishCreate(Services, Files, Change); break;
      }
      break;
  }
  // 1: the record's change is over, or not to be told from its files.
  if (rc > 0) return 0;
  if (rc < 0) return rc;
  Files.Settle(Change.RecordName());
  return Files.RemoveRecord(Change.RecordName()) ? int16_t{0}
                                                  : Services.SetLastError(kMsgFileNotDeleted, {Files.Path(Change.RecordName())});
}

// Moves the files of table From to table To (the data file last); with
// Replace a file of To's there gives way (a new table's link table that
// took the name before the old one came back). False at the first that
// did not move.
bool MoveFilesOf(TFolderFiles& Files, const String& From, const String& To, bool Replace) {
  for (const String& file : Files.FilesOf(From)) {
    const String target = To + file.substr(From.size());
    if (TableOfDataFile(file) == From) Files.Settle(file);
    if (Replace && !Files.Delete(target)) return false;
    if (!Files.Move(file, target)) return false;
  }
  return true;
}

// Deletes the files of table Table, its data file last.
bool DeleteFilesOf(TFolderFiles& Files, const String& Table) {
  const std::vector<String> files = Files.FilesOf(Table);
  for (const String& file : files) {
    if (TableOfDataFile(file) == Table) Files.Settle(file);
    if (!Files.Delete(file)) return false;
  }
  return true;
}

// Finishes (the new table in place) or undoes a restructure or an aside
// build that died, by its record: the changes of its tables' data files
// first, then by which data files are there. The record goes once done.
int16_t FinishRestructureChange(TQvlServices& Services, TFolderFiles& Files, const TLeftChange& Change) {
  if (!Change.Refusal.empty()) return RefuseRecord(Services, Change.RecordName(), Change.Table(), Change.Refusal);
  if (Change.State == TQvlChangeRecordState::crsUnread)
    return Services.SetLastError(kMsgFileReadError, {Files.Path(Change.RecordName())});
  for (const TLeftChange& inner : LeftChangesOf(Files.Fs(), Files.Dir(), Files.Names())) {
    if (inner.Data.empty()) continue;
    const String owner = ChangeOwner(inner.Table());
    if (std::find(Change.Tables.begin(), Change.Tables.end(), owner) == Change.Tables.end()) continue;
    if (!Files.Delete(ChangeRecordSpareName(inner.RecordName())))
      return Services.SetLastError(kMsgFileNotDeleted, {Files.Path(ChangeRecordSpareName(inner.RecordName()))});
    if (const int16_t rc = FinishDataChange(Services, Files, inner); rc < 0) return rc;
  }
  const String& table = Change.Restructure;
  const String& built = Change.Record.Names[0];
  const bool restructure = Change.Record.Kind == TQvlChangeKind::ckRestructure;
  const String aside = restructure ? Change.Record.Names[1] : String();
  const bool tableThere = !Files.DataOf(table).empty();
  const bool asideThere = restructure && !Files.DataOf(aside).empty();
  bool done = true;
  if (asideThere && tableThere) {
    // The new table took the name: what is left of it follows, the old files go.
    done = MoveFilesOf(Files, built, table, false) && DeleteFilesOf(Files, aside);
  } else if (asideThere) {
    // The new table is not in place: the old files come back, the new ones go.
    done = MoveFilesOf(Files, aside, table, true) && DeleteFilesOf(Files, built);
  } else if (tableThere) {
    // The old table never went aside, or the new one is in place whole.
    done = DeleteFilesOf(Files, built) && (!restructure || DeleteFilesOf(Files, aside));
  } else if (!restructure) {
    // An aside build not in place: its files go, with those it put in place.
    done = DeleteFilesOf(Files, built) && DeleteFilesOf(Files, table);
  } else {
    return RefuseRecord(Services, Change.RecordName(), table, u"does not match the files beside it");
  }
  if (!done) return Services.SetLastError(kMsgFileNotDeleted, {table});
  Files.Settle(Change.RecordName());
  return Files.RemoveRecord(Change.RecordName()) ? int16_t{0}
                                                  : Services.SetLastError(kMsgFileNotDeleted, {Files.Path(Change.RecordName())});
}

int16_t FinishLeftItem(TQvlServices& Services, TFolderFiles& Files, const TLeftChange& Change) {
  return Change.Data.empty() ? FinishRestructureChange(Services, Files, Change) : FinishDataChange(Services, Files, Change);
}
}  // namespace

String TQvlCatalog::RestructureRecordName(const String& Dir, const String& Table) {
  return Dir + Table + kRestructureRecordTail;
}

std::vector<String> TQvlCatalog::FreeAsideNames(TmkFileSystem& Fs, const String& Dir, const String& Table) {
  TFolderFiles files(Fs, Dir, false);
  if (!files.Read()) return {};
  // Names the folder's dead changes touch are not free either.
  std::vector<String> touched;
  for (const TLeftChange& change : LeftChangesOf(Fs, Dir, files.Names()))
    touched.insert(touched.end(), change.Tables.begin(), change.Tables.end());
  const auto free = [&](const String& Name) {
    for (const String& entry : files.Names())
      if (IsEntryOfTableText(entry, Name)) return false;
    return std::none_of(touched.begin(), touched.end(),
                        [&Name](const String& Other) { return CompareTextBuiltIn(ChangeOwner(Other), Name) == 0; });
  };
  for (int32_t n = 0; n < kAsideNameTries; ++n) {
    const String tail = n == 0 ? String() : u"~" + platform::rtl::IntToStr(n);
    const String built = u"~" + Table + tail;
    const String aside = u"~~" + Table + tail;
    if (free(built) && free(aside)) return {built, aside};
  }
  return {};
}

int16_t TQvlCatalog::FinishLeftChanges(TmkFileSystem& Fs, const String& Path, bool Any) {
  const String dir = os::ExtractFilePath(Path);
  const String owner = ChangeOwner(TableBaseName(Path));
  // A look at the entries that can be a change's (hidden files and
  // records); none: nothing to do.
  TFolderFiles marked(Fs, dir, FDeepFlush);
  if (!marked.Read(u"*~*")) return 0;
  int16_t result = 0;
  for (const TLeftChange& found : LeftChangesOf(Fs, dir, marked.Names())) {
    if (FLiveRecords.count(RecordKey(Fs, dir + found.RecordName())) != 0 || (!Any && !found.Touches(owner))) continue;
    std::vector<String> owners;
    for (const String& table : found.Tables) owners.push_back(ChangeOwner(table));
    const int16_t rc = UnderChangeSessions(dir, owners, [&]() -> int16_t {
      // Looked at again alone: another may have finished it meanwhile. A
      // record's spare is no record (one written or deleted half way).
      TFolderFiles files(Fs, dir, FDeepFlush);
      if (!files.Read()) return FServices->SetLastError(kMsgFileReadError, {dir});
      if (!files.Delete(ChangeRecordSpareName(found.RecordName())))
        return FServices->SetLastError(kMsgFileNotDeleted, {dir + ChangeRecordSpareName(found.RecordName())});
      const TLeftChange change = ReadLeftChange(Fs, dir, found.Data, found.Restructure);
      if (change.State == TQvlChangeRecordState::crsNone && (change.Data.empty() ||
                                                             !files.Has(TQvlBaseTable::HiddenName(change.Data))))
        return 0;
      return FinishLeftItem(*FServices, files, change);
    });
    // A change another table's record refuses is that table's to answer
    // for: it stops no use of the tables it names.
    if (rc < 0 && result == 0 && CompareTextBuiltIn(ChangeOwner(found.Table()), owner) == 0) result = rc;
  }
  return result;
}

bool TQvlCatalog::HasLeftChange(TmkFileSystem& Fs, const String& Path, String& Record) {
  const String dir = os::ExtractFilePath(Path);
  const String owner = ChangeOwner(TableBaseName(Path));
  TFolderFiles marked(Fs, dir, false);
  if (!marked.Read(u"*~*")) return false;
  for (const TLeftChange& change : LeftChangesOf(Fs, dir, marked.Names())) {
    if (FLiveRecords.count(RecordKey(Fs, dir + change.RecordName())) != 0 || !change.Touches(owner)) continue;
    // A hidden file no record speaks for stays where its name is taken.
    if (change.State == TQvlChangeRecordState::crsNone) continue;
    Record = change.RecordName();
    return true;
  }
  return false;
}

void TQvlCatalog::FinishLeftRestructures(TmkFileSystem& Fs) { FinishLeftChanges(Fs, u"x.qvlt", true); }

std::unique_ptr<TQvlLockFile> TQvlCatalog::RestructureSession(const String& Path) {
  // Named after the owning table (a link table's name goes on after "!"),
  // one for every case and level of the name, under a name no table has:
  // the tables' own sessions stay apart.
  const String owner = platform::rtl::UpperCase(ChangeOwner(TableBaseName(Path)));
  TQvlBaseTable aside(*FServices);
  aside.SetFileName(os::ExtractFilePath(Path) + u"~~" + owner + u"!restructure.qvlt");
  aside.SetRights(FExclusive ? kQvlRightExclusiveDb : kQvlRightsAccess);
  return aside.JoinLockFile();
}

void TQvlCatalog::TChangeSessions::Release() {
  if (FCatalog == nullptr) return;
  for (const String& key : FKeys) {
    auto held = FCatalog->FHeldSessions.find(key);
    if (held != FCatalog->FHeldSessions.end() && --held->second.Count <= 0) FCatalog->FHeldSessions.erase(held);
  }
  FKeys.clear();
  FCatalog = nullptr;
}

String TQvlCatalog::RecordKey(TmkFileSystem& Fs, const String& Path) {
  return platform::rtl::UpperCase(os::NormalizePath(Fs.ExpandFileName(Path)));
}

String TQvlCatalog::ChangeSessionKey(const String& Path) const {
  const String owner = os::ExtractFilePath(Path) + ChangeOwner(TableBaseName(Path));
  TmkFileSystem* fs = FServices->DetermineFileSystem(ExtractFileDirCompat(Path));
  return platform::rtl::UpperCase(os::NormalizePath(fs != nullptr ? fs->ExpandFileName(owner) : owner));
}

int16_t TQvlCatalog::HoldChangeSessions(const std::vector<String>& Paths, TChangeSessions& Hold) {
  std::map<String, String> owners;  // a path of each owner by its key
  for (const String& path : Paths) owners.emplace(ChangeSessionKey(path), path);
  Hold.Release();
  Hold.FCatalog = this;
  for (const auto& [key, path] : owners) {
    auto held = FHeldSessions.find(key);
    if (held == FHeldSessions.end()) {
      std::unique_ptr<TQvlLockFile> session;
      try {
        session = RestructureSession(path);
        // Another session there is another change of the name under way.
        if (session && !session->LockExclusive()) {
          Hold.Release();
          return FServices->SetLastError(kMsgTableInUse, {TableBaseName(path)});
        }
        if (session) session->UnlockExclusive();
      } catch (const EQvlEngine& e) {
        Hold.Release();
        return FServices->SetLastError(e);
      }
      held = FHeldSessions.emplace(key, THeldSession{std::move(session), 0}).first;
    }
    ++held->second.Count;
    Hold.FKeys.push_back(key);
  }
  return 0;
}

TQvlCatalog::TLiveRecord::TLiveRecord(TQvlCatalog& Catalog, TmkFileSystem& Fs, const String& Record,
                                      std::vector<String> Tables)
    : FCatalog(Catalog), FFs(Fs), FRecord(Record), FTables(std::move(Tables)) {
  FCatalog.FLiveRecords.insert(RecordKey(FFs, FRecord));
  for (size_t i = 1; i < FTables.size(); ++i)
    FCatalog.FAsideTables.insert(RecordKey(FFs, os::ExtractFilePath(FRecord) + FTables[i]));
}

TQvlCatalog::TLiveRecord::~TLiveRecord() {
  FCatalog.FLiveRecords.erase(RecordKey(FFs, FRecord));
  for (size_t i = 1; i < FTables.size(); ++i)
    FCatalog.FAsideTables.erase(RecordKey(FFs, os::ExtractFilePath(FRecord) + FTables[i]));
  try {
    // The record goes once the change left nothing of its own: the table
    // whole under its name (or, a build that failed, not there at all),
    // nothing under the other names. Else the next opener finishes it.
    TFolderFiles files(FFs, os::ExtractFilePath(FRecord), false);
    if (!files.Read()) return;
    const String& table = FTables.front();
    const String data = files.DataOf(table);
    bool left = data.empty() && !files.FilesOf(table).empty();
    for (const String& name : files.Names()) {
      // The catalog rows' record of the same change goes on its own.
      if (IsRowsRecordName(name)) continue;
      for (size_t i = 0; i < FTables.size() && !left; ++i) {
        const String& other = FTables[i];
        const bool own = name.size() > other.size() && name.compare(0, other.size(), other) == 0 &&
                         (name[other.size()] == u'.' || name[other.size()] == u'!');
        // The table's own hidden data file or record is a change of it.
        left = own && (i > 0 || name.find(u'~', other.size()) != String::npos) && name != os::ExtractFileName(FRecord);
      }
    }
    if (!left) {
      RemoveChangeRecord(FFs, FRecord);
      FCatalog.SettleFolder(FFs, FRecord);
    }
  } catch (const std::exception&) {
    // The record stays for the next opener.
  }
}

int16_t TQvlCatalog::UnderChangeSessions(const String& Dir, const std::vector<String>& Owners,
                                         const std::function<int16_t()>& Fn) {
  std::map<String, String> owners;
  for (const String& owner : Owners) owners.emplace(ChangeSessionKey(Dir + owner + u".qvlt"), owner);
  std::vector<std::unique_ptr<TQvlLockFile>> joined;
  std::vector<TQvlLockFile*> locked;
  const TAtExit unlock([&locked] {
    for (auto session = locked.rbegin(); session != locked.rend(); ++session) (*session)->UnlockExclusive();
  });
  try {
    for (const auto& [key, owner] : owners) {
      TQvlLockFile* session = nullptr;
      if (auto held = FHeldSessions.find(key); held != FHeldSessions.end()) {
        session = held->second.Session.get();
      } else {
        joined.push_back(RestructureSession(Dir + owner + u".qvlt"));
        session = joined.back().get();
      }
      // A live change holds it: its files are its own.
      if (session != nullptr && !session->LockExclusive()) return 1;
      if (session != nullptr) locked.push_back(session);
    }
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  return Fn();
}

String TQvlCatalog::AsideBuildPath(const String& StoragePath, int16_t Level, const TQvlColumnDefs& ColumnDefs) {
  const String path = ResolveTablePath(StoragePath);
  const String base = TableBaseName(path);
  // Refusals of the arguments name the table as given: it is built in place.
  if ((Level >= 1 && Level < 6) || base.empty() || ColumnDefs.Count() == 0 || !IsWithinDatabase(StoragePath) ||
      !platform::rtl::SameText(os::ExtractFileExt(path), u".qvlt")) {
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
  const std::vector<String> names = FreeAsideNames(*fs, os::ExtractFilePath(path), base);
  return names.empty() ? String() : os::ExtractFilePath(path) + names[0] + os::ExtractFileExt(path);
}

bool TQvlCatalog::IsCatalogTable(const String& Name) {
  platform::rtl::TStringList names;
  GetTableNames(names);
  for (size_t i = 0; i < names.Count(); ++i) {
    if (CompareTextBuiltIn(names[i], Name) == 0) return true;
  }
  return false;
}

int16_t TQvlCatalog::PutNewTableInPlace(const String& Aside, const String& Name) {
  TmkFileSystem* fs = FServices->DetermineFileSystem(ExtractFileDirCompat(Aside));
  const String dir = os::ExtractFilePath(Aside);
  const String built = TableBaseName(Aside);
  if (fs == nullptr) return FServices->SetLastError(kMsgFileWriteError, {Name});
  // Under secure flush the new files are on the disk before they move, and
  // the move before the call returns.
  if (FDeepFlush) SyncTableFiles(*fs, dir, built);
  if (!MoveTableFiles(*fs, dir, built, Name, os::ExtractFileExt(Aside), true, FDeepFlush)) {
    return FServices->SetLastError(kMsgFileWriteError, {Name});
  }
  SettleFolder(*fs, dir + Name + os::ExtractFileExt(Aside));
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
  if (const int16_t rc = FinishLeftChanges(*fs, path); rc < 0) return rc;
  // The rows of a dead change of the name follow its files.
  if (FManagementLevel == TQvlManagementLevel::tmlManaged && !FinishRowsChange(*fs, path, false))
    return FServices->SetLastError(kMsgFileWriteError, {RowsRecordName(path)});
  const String dir = os::ExtractFilePath(path);
  const String base = TableBaseName(path);
  // A change of the name that stays unfinished (a live one elsewhere, or
  // one whose record is refused) keeps its files: no other change starts.
  if (String record; HasLeftChange(*fs, path, record)) return FServices->SetLastError(kMsgTableInUse, {base});
  if (!ClearOrphans || !IsDataFileExt(os::ExtractFileExt(path))) return 0;
  // A data file of the name in any kind keeps its table's files; a name of
  // another extension ("T.qvlb") is none of a table, and clears nothing.
  for (const char16_t* ext : {u".qvlt", u".dat", u".rel"})
    if (fs->FileExists(dir + base + ext)) return 0;
  if (TableFilesOf(*fs, dir, base).empty()) return 0;
  // Files of the name without its data file are a dead drop's or move's
  // (one of this version's records names none of them now); a live change
  // holds the session and keeps them.
  const int16_t rc = UnderChangeSessions(dir, {ChangeOwner(base)}, [&]() -> int16_t {
    return DeleteTableFiles(*fs, dir, base, String(), FDeepFlush) ? int16_t{0}
                                                                   : FServices->SetLastError(kMsgFileNotDeleted, {base});
  });
  return rc > 0 ? FServices->SetLastError(kMsgTableInUse, {base}) : rc;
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
  const String oldBase = TableBaseName(OldName);
  const String newBase = TableBaseName(NewName);
  // Tables are looked up by their paths: a dotted name's last part is no
  // extension.
  const String oldPath = ResolveTablePath(OldName);
  const String newPath = os::ExtractFilePath(oldPath) + newBase + os::ExtractFileExt(oldPath);
  // The name it has: nothing moves (a change of case alone is a rename).
  if (oldBase == newBase) {
    return FindRltnIdx(oldPath) > 0 || ExistsTable(oldPath) ? int16_t{0}
                                                             : FServices->SetLastError(kMsgFileNotFound, {oldBase});
  }
  if (const TQvlRltnIdx other = FindRltnIdx(newPath);
      other != 0 && IsActiveRltnIdx(other) && other != FindRltnIdx(oldPath)) {
    return FServices->SetLastError(kMsgTableAlreadyOpen, {NewName});
  }
  // The rename holds the change sessions of both names (one for a change
  // of case alone) from before it looks until its record is gone: no other
  // change of either starts, no opener takes its files for a dead change's.
  // What dead changes of both names left is finished first; a name with
  // files of its own is another table's.
  TChangeSessions renaming;
  if (const int16_t rc = HoldChangeSessions({oldPath, newPath}, renaming); rc < 0) return rc;
  const bool caseAlone = platform::rtl::SameText(oldBase, newBase);
  // A restructure's new table taking the name: the restructure cleared it.
  TmkFileSystem* const dataFs = FServices->DetermineFileSystem(ExtractFileDirCompat(oldPath));
  const bool built =
      dataFs != nullptr && FAsideTables.count(RecordKey(*dataFs, os::ExtractFilePath(oldPath) + oldBase)) != 0;
  if (const int16_t rc = FinishLeftChange(NewName, !caseAlone && !built); rc < 0) return rc;
  if (const int16_t rc = FinishLeftChange(OldName, false); rc < 0) return rc;
  if (dataFs != nullptr && !caseAlone) {
    if (const std::vector<String> taken = TableFilesOf(*dataFs, os::ExtractFilePath(oldPath), newBase); !taken.empty())
      return FServices->SetLastError(kMsgFileExists, {taken.front()});
  }
  TQvlRltnIdx idx = FindRltnIdx(oldPath);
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
  const String tablePath = table->FileName();
  const bool recorded = KeepsRowsRecord(tablePath);
  if (recorded) {
    if (const int16_t rc = BeginRowsChange(TRowsChange::rcRename, tablePath, oldName, TableBaseName(NewName)); rc < 0) {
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
      if (recorded) EndRowsChange(tablePath);
      return rc;
    }
  }

  table->Flush(false);
  const int16_t renamed = table->Rename(NewName);
  if (renamed < 0) {
    if (recorded) EndRowsChange(tablePath);
    return renamed;
  }
  // Rows are renamed only once the files carry the new name, and written
  // through before the record of the change goes.
  RenameCatalogRows(oldName, table->Name());
  if (recorded) EndRowsChange(tablePath, WriteRowsThrough(1) < 0 || WriteRowsThrough(2) < 0);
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
    table->BuiltAside = false;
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
  TmkFileSystem* const tableFs = old->GetFileSystem();
  if (tableFs == nullptr) return FServices->SetLastError(kMsgFileNotFound, {base});
  // The change holds the table's session, so that no opener finishes it
  // while it runs, and no other change of the name starts; what a dead
  // change of the table left is finished first.
  TChangeSessions sessions;
  if (const int16_t rc = HoldChangeSessions({fileName}, sessions); rc < 0) return rc;
  if (const int16_t rc = FinishLeftChanges(*tableFs, fileName); rc < 0) return rc;
  // The new table is built, and the old one's files go aside, under names
  // no file and no other change has, held the same way; a record beside
  // the table names them before anything is made.
  const std::vector<String> aside = FreeAsideNames(*tableFs, dir, base);
  if (aside.empty()) return FServices->SetLastError(kMsgFileExists, {dir + u"~" + base});
  // The data file's extension is given: in a dotted name the last part is
  // none.
  const String newExt = NewLevel >= 6 ? u".qvlt" : linkTable ? u".rel" : u".dat";
  const String tempPath = CalcTableFileName(dir + aside[0] + newExt, NewLevel, linkTable);
  const String asidePath = dir + aside[1] + os::ExtractFileExt(fileName);
  const String finalPath = CalcTableFileName(dir + base + newExt, NewLevel, linkTable);
  // The slot keeps the name in the form it was opened by: the undo log and
  // the commit record of the session's next transaction are named after it.
  const String keptPath = os::ChangeFileExt(fileName, os::ExtractFileExt(finalPath));
  TChangeSessions asideSessions;
  if (const int16_t rc = HoldChangeSessions({tempPath, asidePath}, asideSessions); rc < 0) return rc;
  const String record = RestructureRecordName(dir, base);
  const TQvlChangeRecord restructure{TQvlChangeKind::ckRestructure, base,
                                     {aside[0], aside[1], os::ExtractFileExt(fileName)}, {}};
  if (!WriteChangeRecord(*tableFs, record, restructure, FDeepFlush)) {
    RemoveChangeRecord(*tableFs, record);
    return FServices->SetLastError(kMsgFileWriteError, {record});
  }
  const TLiveRecord recorded(*this, *tableFs, record, {base, aside[0], aside[1]});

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
    // A link table named after the table goes aside with its name.
    const String asideLink = link.starts_with(base + u"!") ? aside[1] + link.substr(base.size()) : u"~~" + link;
    if (!fresh->HasRelTable(link) && ExistsTable(dir + link)) asideLinks.emplace_back(dir + link, dir + asideLink);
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
    old->BuiltAside = false;
  };
  if (rc = old->Rename(asidePath); rc < 0) {
    old->Rename(fileName);
    return fail(rc);
  }
  // Aside, the old table is written back without an undo log, as the new
  // one is: a dead change puts it back or deletes it whole.
  old->BuiltAside = true;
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
  old->BuiltAside = false;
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
