// The handle interface's export and import: the rows of a table handle
// copied into an external table (delimited text, XML data packet, dBase or
// an engine table), or the rows of such a table written into the table
// handle's relation, with progress, cancel and the session's last error.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "engine/client/external/DBaseTable.h"
#include "engine/client/external/ExtQvlTable.h"
#include "engine/client/external/ExternalTable.h"
#include "engine/client/external/PlainTextTable.h"
#include "engine/client/external/XmlTable.h"
#include "engine/client/handles/QvlEngExport.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngFrame.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/access/QvlCursorOps.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlFieldSpec.h"

namespace engine {

namespace {

constexpr int32_t kQvlNotModifiable = -30;
constexpr int32_t kFlushEvery = 100;
constexpr int32_t kGuidTextWidth = 38;
constexpr size_t kMaxColumnNameLength = 41;

// Entry f (from 1) of a column map; beyond its end 0.
int32_t MapEntry(TColumnList Map, int32_t FieldNo) {
  return FieldNo >= 1 && static_cast<size_t>(FieldNo) <= Map.size() ? Map[static_cast<size_t>(FieldNo - 1)] : 0;
}

// Position and size scaled together into the callback's Int32 range, so
// that their ratio stays.
void ReportProgress(TQvlEngProgressFunc ProgFun, int64_t Done, int64_t Total, bool& Cancel, bool AnyPositive) {
  if (ProgFun == nullptr) return;
  while (Total > std::numeric_limits<int32_t>::max() || Done > std::numeric_limits<int32_t>::max()) {
    Total /= 2;
    Done /= 2;
  }
  const int16_t answer = ProgFun(static_cast<int32_t>(Done), static_cast<int32_t>(Total));
  Cancel = AnyPositive ? answer > 0 : answer == 1;
}

void CallProgress(TQvlEngProgressFunc ProgFun, int64_t Done, int64_t Total) {
  bool ignored = false;
  ReportProgress(ProgFun, Done, Total, ignored, false);
}

String LeftTrimmedBlanks(const String& Text) {
  const size_t first = Text.find_first_not_of(u' ');
  return first == String::npos ? String() : Text.substr(first);
}

// Copies the fields of the cursor's current row into the external table's
// row. A field the accessor cannot give as text ends the export.
void ExportRowFields(TQvlCursor& Cursor, TExternalTable& Table, TColumnList TargetColumns) {
  TQvlAccessor& accessor = Cursor.Accessor();
  const int32_t count = Cursor.GetCountFields();
  for (int32_t f = 1; f <= count; ++f) {
    const int32_t column = MapEntry(TargetColumns, f);
    if (column <= 0) continue;
    const int16_t type = Cursor.GetDataType(f);
    String text;
    if (type != kQvlTypeBlob) {
      const int16_t rc = accessor.GetAsString(static_cast<int16_t>(f), text);
      if (rc < 0) {
        throw platform::rtl::Exception(
            platform::rtl::Format(u"Field %d cannot be read as text: %s",
                                  {f, Cursor.Session().Services()->LastErrorMsg()}));
      }
      if (rc == 0) {
        text.clear();
      } else if (type == kQvlTypeInt16 || type == kQvlTypeFloat || type == kQvlTypeByte || type == kQvlTypeLongInt) {
        text = LeftTrimmedBlanks(text);
      }
    }
    Table.SetFieldString(column - 1, text);
  }
}

// Gives back a relation's read or write lock when the scope ends.
class TRelationLock {
 public:
  TRelationLock(TQvlRelation& Relation, bool Write) : FRelation(Relation), FWrite(Write) {
    FResult = Write ? Relation.WaitWrite() : Relation.WaitRead();
  }
  ~TRelationLock() {
    if (FResult < 0) return;
    if (FWrite)
      FRelation.EndWrite();
    else
      FRelation.EndRead();
  }
  TRelationLock(const TRelationLock&) = delete;
  TRelationLock& operator=(const TRelationLock&) = delete;
  int16_t Result() const { return FResult; }

 private:
  TQvlRelation& FRelation;
  bool FWrite;
  int16_t FResult = 0;
};

// Closes an external table that is still open when the scope ends.
class TOpenTable {
 public:
  explicit TOpenTable(TExternalTable& Table) : FTable(Table) { FTable.Open(); }
  ~TOpenTable() {
    if (!FOpen) return;
    try {
      FTable.Close();
    } catch (const std::exception&) {
      // The failure that ended the transfer is the one reported.
    }
  }
  TOpenTable(const TOpenTable&) = delete;
  TOpenTable& operator=(const TOpenTable&) = delete;
  void Close() {
    FOpen = false;
    FTable.Close();
  }

 private:
  TExternalTable& FTable;
  bool FOpen = true;
};

String ExceptionText(const std::exception& e) {
  if (const auto* own = dynamic_cast<const platform::rtl::Exception*>(&e)) return own->Message();
  return platform::rtl::Utf8ToString(e.what());
}

// A condition on Accessor's current record, compiled at the relation's
// level in the session's environment; none for an empty text.
std::unique_ptr<TQvlCursorCondition> RowCondition(TQvlLocalSession& Session, TQvlAccessor& Accessor,
                                                  const String& Text) {
  if (Text.empty()) return nullptr;
  const TQvlRltnIdx relation = Accessor.RltnIdx();
  // Only the relation's own columns: another open table may have columns of
  // the same names.
  TQvlRltnIdxSet available;
  available.set(relation);
  if (IQplDbEnvironment* environment = Session.DbEnvironment()) environment->SetAvailableRltnIdxs(available);
  std::unique_ptr<TQvlCursorCondition> condition =
      MakeCursorCondition(Session, Accessor, TQvlExpressionSyntax::tesQuorvelPL, Text);
  condition->Condition->Prepare(available, relation, TQvlPrepareOptions());
  return condition;
}

bool Holds(const TQvlCursorCondition* Condition, TQvlAccessor& Accessor) {
  return Condition == nullptr || Condition->Condition->Evaluate(Accessor.RltnIdx(), Accessor.RecordPtr());
}

}  // namespace

int32_t ExportRows(TQvlCursor& Cursor, TExternalTable& Table, TColumnList TargetColumns, TQvlEngProgressFunc ProgFun,
                   const String& Condition) {
  TQvlLocalSession& session = Cursor.Session();
  TQvlServices& services = *session.Services();
  // The read lock is taken before the condition is compiled; a refusal
  // leaves its reason as last error.
  const TRelationLock lock(Cursor.Relation(), false);
  if (lock.Result() < 0) return kQvlExportFailed;
  std::unique_ptr<TQvlCursorCondition> condition;
  try {
    condition = RowCondition(session, Cursor.Accessor(), Condition);
  } catch (const EQvlEngine& e) {
    services.SetLastError(e);
    return kQvlExportFailed;
  }
  const int32_t total = std::max(Cursor.RowCount(), 0);
  const int32_t step = std::max(total / 100, 1);
  CallProgress(ProgFun, 0, total);
  int32_t exported = 0;
  int32_t processed = 0;
  bool failed = false;
  bool canceled = false;
  try {
    Table.SetWriting(true);
    TOpenTable open(Table);
    session.CtrlU = false;
    for (int16_t rc = Cursor.First(); rc >= 0 && !canceled; rc = Cursor.Next()) {
      if (Holds(condition.get(), Cursor.Accessor())) {
        Table.Append();
        ExportRowFields(Cursor, Table, TargetColumns);
        Table.Post();
        ++exported;
        if (exported % kFlushEvery == 0) Table.Flush();
      }
      ++processed;
      if (processed % step == 0 && ProgFun != nullptr) {
        ReportProgress(ProgFun, processed, total, canceled, false);
        if (canceled) session.CtrlU = true;
      }
      canceled = session.CtrlU;
    }
    open.Close();
  } catch (const std::exception& e) {
    services.SetLastError(kMsgUnknownError, {ExceptionText(e)});
    failed = true;
  }
  CallProgress(ProgFun, processed, total);
  if (canceled) services.SetLastError(kMsgOperationCanceled, platform::rtl::FormatArgs{});
  session.CtrlU = false;
  return failed ? kQvlExportFailed : exported;
}

namespace {

struct TImportOptions {
  TQvlBatchMode Mode;
  TColumnList ColumnMap;
  const String& Condition;
  bool KeepIds;
  TQvlEngProgressFunc ProgFun;
  int32_t* ProblemCount;
};

// The import's run over the rows of the external table, with the relation
// under its write lock.
class TImporter {
 public:
  TImporter(TQvlCursor& Cursor, TExternalTable& Table, const TImportOptions& Options)
      : FCursor(Cursor),
        FTable(Table),
        FOptions(Options),
        FSession(Cursor.Session()),
        FServices(*Cursor.Session().Services()),
        FRelation(Cursor.Relation()) {}

  int32_t Run();

 private:
  bool Locates() const {
    return FOptions.Mode == TQvlBatchMode::tbmUpdate || FOptions.Mode == TQvlBatchMode::tbmAppendUpdate ||
           FOptions.Mode == TQvlBatchMode::tbmDelete;
  }
  void CountProblem() {
    if (FOptions.ProblemCount != nullptr) ++*FOptions.ProblemCount;
  }
  // Ends the import with engine message Code (Text: its argument).
  void Fail(int16_t Code, const String& Text = String()) {
    FErrorCode = Code;
    FErrorText = Text;
  }
  void FailWith(int16_t Result) { Fail(static_cast<int16_t>(Result < 0 ? -Result : Result)); }
  // Sets the mapped fields into the accessor's record: false (a problem
  // counted) when one is refused.
  bool SetFields(TQvlAccessor& Accessor);
  // The fields an import sets and their source columns, worked out once.
  void PlanFields();
  void ImportRow(TQvlAccessor& Accessor, const TQvlCursorCondition* Condition);
  void Loop(TQvlAccessor& Accessor, const TQvlCursorCondition* Condition);
  void RecalculateIds();

  TQvlCursor& FCursor;
  TExternalTable& FTable;
  const TImportOptions& FOptions;
  TQvlLocalSession& FSession;
  TQvlServices& FServices;
  TQvlRelation& FRelation;
  int32_t FMoved = 0;
  int16_t FErrorCode = 0;
  String FErrorText;
  bool FCanceled = false;
  struct TFieldSource {
    int16_t FieldNo;
    int32_t ColumnIdx;  // from 0
  };
  std::vector<TFieldSource> FFieldSources;
  // The text of the field being set; its storage serves every row.
  String FText;
};

void TImporter::PlanFields() {
  FFieldSources.clear();
  const int32_t columns = FTable.GetColumnCount();
  const int32_t count = FCursor.GetCountFields();
  for (int32_t f = 1; f <= count; ++f) {
    const int32_t column = MapEntry(FOptions.ColumnMap, f);
    if (column < 1 || column > columns) continue;
    if (FCursor.GetDataType(f) == kQvlTypeRecordId && !FOptions.KeepIds) continue;
    FFieldSources.push_back({static_cast<int16_t>(f), column - 1});
  }
}

bool TImporter::SetFields(TQvlAccessor& Accessor) {
  for (const TFieldSource& source : FFieldSources) {
    FTable.ReadFieldString(source.ColumnIdx, FText);
    const int16_t rc = Accessor.SetAsStringW(source.FieldNo, FText, false);
    if (rc < 0) {
      CountProblem();
      FailWith(rc);
      return false;
    }
  }
  return true;
}

void TImporter::ImportRow(TQvlAccessor& Accessor, const TQvlCursorCondition* Condition) {
  if (const int16_t rc = Accessor.Append(); rc < 0) {
    CountProblem();
    FailWith(rc);
    return;
  }
  if (!SetFields(Accessor)) {
    Accessor.Cancel();
    return;
  }
  if (!Holds(Condition, Accessor)) {
    Accessor.Cancel();
    return;
  }
  int32_t located = 0;
  if (Locates() && Accessor.AccessType() == TQvlAccessType::tatIndex)
    located = std::max(FRelation.LocateRecord(Accessor.RecordPtr(), Accessor.CurrentIndexNo()), 0);
  const TQvlBatchMode mode = FOptions.Mode;
  if (mode == TQvlBatchMode::tbmAppend || mode == TQvlBatchMode::tbmCopy ||
      (mode == TQvlBatchMode::tbmAppendUpdate && located == 0)) {
    if (const int16_t rc = Accessor.Post(); rc < 0) {
      Accessor.Cancel();
      CountProblem();
      FailWith(rc);
      return;
    }
    ++FMoved;
    return;
  }
  Accessor.Cancel();
  if (located == 0) return;
  int16_t rc = Accessor.GotoRecord(located);
  if (rc >= 0 && mode == TQvlBatchMode::tbmDelete) {
    rc = Accessor.DeleteRecord();
  } else if (rc >= 0) {
    // The mapped fields go into the located record; its record id stays
    // unless the ids are kept from the source.
    rc = Accessor.Edit();
    if (rc >= 0 && !SetFields(Accessor)) {
      Accessor.Cancel();
      return;
    }
    if (rc >= 0) rc = Accessor.Post();
    if (rc < 0) Accessor.Cancel();
  }
  if (rc < 0) {
    CountProblem();
    FailWith(rc);
    return;
  }
  ++FMoved;
}

void TImporter::Loop(TQvlAccessor& Accessor, const TQvlCursorCondition* Condition) {
  const int64_t total = FTable.GetSize();
  PlanFields();
  for (FTable.First(); !FTable.Eof(); FTable.Next()) {
    ImportRow(Accessor, Condition);
    if (FErrorCode != 0) return;
    if (FOptions.ProgFun != nullptr) ReportProgress(FOptions.ProgFun, FTable.GetPosition(), total, FCanceled, true);
    if (FCanceled) return;
  }
}

// Lifts the relation's record-id counter above every id it holds.
void TImporter::RecalculateIds() {
  std::vector<uint8_t> record(static_cast<size_t>(std::max(FRelation.RecordSize(), 0)));
  for (int32_t recNo = FRelation.GetFirstRecordNo(); recNo > 0; recNo = FRelation.GetNextRecordNo(recNo)) {
    if (FRelation.ReadRecord(recNo, record.data()) < 0) continue;
    FRelation.AdjustRecordId(record.data());
  }
}

int32_t TImporter::Run() {
  if (!FCursor.CanModify()) {
    FServices.SetLastError(kMsgPermissionDenied, platform::rtl::FormatArgs{});
    return kQvlNotModifiable;
  }
  if (FOptions.Mode < TQvlBatchMode::tbmAppend || FOptions.Mode > TQvlBatchMode::tbmDelete) {
    FServices.SetLastError(kMsgInvalidParameterValue, {u"Mode"});
    return kQvlImportFailed;
  }
  FSession.CtrlU = false;
  if (FOptions.ProblemCount != nullptr) *FOptions.ProblemCount = 0;
  // The catalog's accessor takes over the cursor's position and index.
  TQvlCatalog& catalog = FCursor.Catalog();
  FCursor.RestoreTable(catalog.AccessorSet());
  TQvlAccessor* accessor = catalog.Accessors(FCursor.RltnIdx());
  if (accessor == nullptr) {
    FServices.SetLastError(kMsgUnknownError, {u"no accessor for the relation"});
    return kQvlImportFailed;
  }
  std::unique_ptr<TQvlCursorCondition> condition;
  try {
    condition = RowCondition(FSession, *accessor, FOptions.Condition);
  } catch (const EQvlEngine& e) {
    FServices.SetLastError(e);
    return kQvlImportFailed;
  }
  FTable.SetWriting(false);
  std::unique_ptr<TOpenTable> open;
  try {
    open = std::make_unique<TOpenTable>(FTable);
  } catch (const std::exception& e) {
    FServices.SetLastError(kMsgCannotOpenFile, {ExceptionText(e)});
    return kQvlImportFailed;
  }
  CallProgress(FOptions.ProgFun, 0, FTable.GetSize());
  {
    const TRelationLock lock(FRelation, true);
    if (lock.Result() < 0) {
      FailWith(lock.Result());
    } else if (FOptions.Mode == TQvlBatchMode::tbmCopy && FRelation.ClearDat() < 0) {
      Fail(kMsgUnknownError, u"the table could not be cleared");
    } else {
      try {
        Loop(*accessor, condition.get());
      } catch (const std::exception& e) {
        if (accessor->EditState() != TQvlEditState::esBrowse) accessor->Cancel();
        Fail(kMsgUnknownError, ExceptionText(e));
      }
      if (FOptions.KeepIds && FRelation.HasRecordId()) RecalculateIds();
      FRelation.Flush(false);
      if (FMoved > 0 || FErrorCode != 0 || FCanceled) FCursor.Accessor().ListenerRelationChanged();
      if (FErrorCode == 0 && !FCanceled) CallProgress(FOptions.ProgFun, 100, 100);
    }
  }
  try {
    open->Close();
  } catch (const std::exception& e) {
    if (FErrorCode == 0) Fail(kMsgUnknownError, ExceptionText(e));
  }
  const bool canceled = FCanceled || FSession.CtrlU;
  FSession.CtrlU = false;
  if (canceled) {
    FServices.SetLastError(kMsgOperationCanceled, platform::rtl::FormatArgs{});
    return kQvlImportFailed;
  }
  if (FErrorCode != 0) {
    // The failing operation recorded its own message already unless an
    // exception carries the text.
    if (!FErrorText.empty() || FServices.LastErrorCode() != FErrorCode)
      FServices.SetLastError(FErrorCode, {FErrorText});
    return kQvlImportFailed;
  }
  return FMoved;
}

// The table frame of export and import: the cursor of a local handle; a
// remote handle answers -107, any other -101. Failures that escape the
// transfer are recorded and answered with Failed.
template <typename TLocal, typename TRemote = int32_t (*)(TQvlRemoteSession&)>
int32_t OnLocalTable(int32_t TableHdl, int32_t Failed, TLocal&& Local,
                     TRemote&& Remote = [](TQvlRemoteSession&) -> int32_t { return kQvlNotOnRemote; }) {
  return DispatchTableHdl<int32_t>(
      TableHdl,
      [&](TQvlCursor& Cursor) -> int32_t {
        TQvlServices& services = *Cursor.Session().Services();
        try {
          return Local(Cursor);
        } catch (const ETable& e) {
          services.SetLastError(e.ErrorCode(), e.Message());
        } catch (const EQvlEngine& e) {
          services.SetLastError(e);
        } catch (const std::exception& e) {
          services.SetLastError(kMsgUnknownError, {ExceptionText(e)});
        }
        return Failed;
      },
      Remote);
}

// An export needs a file name: without one the file would be named by its
// extension alone, in whatever folder the process works in. -204, last
// error 26.
int32_t RefuseUnnamed(TQvlCursor& Cursor) {
  Cursor.Session().Services()->SetLastError(kMsgInvalidFileName, platform::rtl::FormatArgs{});
  return kQvlExportFailed;
}

// The field's name (cut to the column-name length), type and parameter.
struct TFieldColumn {
  String Name;
  int16_t Type;
  int32_t Width;
};

TFieldColumn FieldColumn(const TQvlCursor& Cursor, int32_t FieldNo) {
  TQvlFieldSpec spec{};
  Cursor.GetFieldSpec(FieldNo, spec);
  String name = FieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41);
  if (name.size() > kMaxColumnNameLength) name.resize(kMaxColumnNameLength);
  return {name, spec.FldType, spec.Param};
}

}  // namespace

int32_t ImportRows(TQvlCursor& Cursor, TExternalTable& Table, TQvlBatchMode Mode, int32_t* ProblemCount,
                   TQvlEngProgressFunc ProgFun, bool KeepIds, const String& Condition, TColumnList ColumnMap) {
  Table.SetWriting(false);
  const TImportOptions options{Mode, ColumnMap, Condition, KeepIds, ProgFun, ProblemCount};
  return TImporter(Cursor, Table, options).Run();
}

int32_t QvlTableExportToQvl(int32_t TableHdl, const char16_t* PathName, TColumnList TargetColumns,
                            const char16_t* Condition, TQvlEngProgressFunc ProgFun) {
  // A remote table exports on its server, which answers.
  const auto remote = [&](TQvlRemoteSession& Remote) {
    return Remote.QvlTableExportToQvl(TableHdl, PathName, TargetColumns, Condition);
  };
  return OnLocalTable(TableHdl, kQvlExportFailed, [&](TQvlCursor& Cursor) {
    if (InText(PathName).empty()) return RefuseUnnamed(Cursor);
    TQvlRelation& relation = Cursor.Relation();
    TExtQvlTable table(Cursor.Catalog());
    table.SetTableName(InText(PathName));
    table.SetTableLevel(relation.Level());
    for (int32_t i = 1; i <= relation.ColumnCount(); ++i) {
      std::unique_ptr<TQvlColumnDef> column = relation.GetColumnDef(i).Clone();
      column->SetCalculation(nullptr);
      // A table keeps no start value with its record-id column: the copy,
      // which numbers its rows itself, starts at 1.
      if (auto* recordId = dynamic_cast<TQvlRecordIdColumnDef*>(column.get()); recordId && recordId->StartValue < 1)
        recordId->StartValue = 1;
      table.AddColumnDef(std::move(column));
    }
    return ExportRows(Cursor, table, TargetColumns, ProgFun, InText(Condition));
  }, remote);
}

int32_t QvlTableExportToText(int32_t TableHdl, const char16_t* FileName, char Quote, char Separator,
                             bool ColumnNames, TQvlCharSet CharSet, TColumnList TargetColumns,
                             const char16_t* Condition, TQvlEngProgressFunc ProgFun) {
  return OnLocalTable(TableHdl, kQvlExportFailed, [&](TQvlCursor& Cursor) {
    if (InText(FileName).empty()) return RefuseUnnamed(Cursor);
    TPlainTextTable table;
    table.SetTableName(InText(FileName));
    table.SetQuote(Quote);
    table.SetSeparator(Separator);
    table.SetColumnRow(ColumnNames);
    table.SetCharSet(CharSet);
    for (int32_t f = 1; f <= Cursor.GetCountFields(); ++f) {
      if (MapEntry(TargetColumns, f) <= 0) continue;
      const TFieldColumn column = FieldColumn(Cursor, f);
      table.AddColumn(column.Name, column.Type, column.Width);
    }
    return ExportRows(Cursor, table, TargetColumns, ProgFun, InText(Condition));
  });
}

namespace {

// The file system dBase files go through: the session's lock file system
// (shared-access locks), else the OS's; null, with the last error set,
// when the session has neither.
TmkFileSystem* DBaseFileSystem(TQvlCursor& Cursor) {
  TQvlServices& services = *Cursor.Session().Services();
  TmkFileSystem* files = services.LockFileSystem() != nullptr ? services.LockFileSystem() : services.OSFileSystem();
  if (files == nullptr) services.SetLastError(kMsgUnknownError, {u"no file system for the dBase file"});
  return files;
}

}  // namespace

int32_t QvlTableExportToDBase(int32_t TableHdl, const char16_t* FileName, TQvlCharSet CharSet,
                              TColumnList TargetColumns, const char16_t* Condition, TQvlEngProgressFunc ProgFun) {
  return OnLocalTable(TableHdl, kQvlExportFailed, [&](TQvlCursor& Cursor) {
    if (InText(FileName).empty()) return RefuseUnnamed(Cursor);
    TmkFileSystem* files = DBaseFileSystem(Cursor);
    if (files == nullptr) return kQvlExportFailed;
    TDBaseTable table(*files);
    table.SetCharSet(CharSet);
    table.SetTableName(InText(FileName));
    table.CopyQvlStructure(Cursor.Relation().ColumnDefs(), 0);
    return ExportRows(Cursor, table, TargetColumns, ProgFun, InText(Condition));
  });
}

int32_t QvlTableExportToXml(int32_t TableHdl, const char16_t* FileName, TColumnList TargetColumns,
                            const char16_t* Condition, TQvlEngProgressFunc ProgFun) {
  return OnLocalTable(TableHdl, kQvlExportFailed, [&](TQvlCursor& Cursor) {
    if (InText(FileName).empty()) return RefuseUnnamed(Cursor);
    TXmlTable table;
    table.SetTableName(InText(FileName));
    for (int32_t f = 1; f <= Cursor.GetCountFields(); ++f) {
      const TFieldColumn column = FieldColumn(Cursor, f);
      // The packet has no GUID type: such a column goes as text.
      if (column.Type == kQvlTypeGuid)
        table.AddColumn(column.Name, kQvlTypeString, kGuidTextWidth);
      else
        table.AddColumn(column.Name, column.Type, column.Width);
    }
    return ExportRows(Cursor, table, TargetColumns, ProgFun, InText(Condition));
  });
}

int32_t QvlTableImportFromQvl(int32_t TableHdl, const char16_t* FileName, int32_t /*Reserved1*/,
                              int32_t /*Reserved2*/, TQvlBatchMode Mode, TColumnList ColumnMap,
                              const char16_t* Condition, bool /*Reserved3*/, bool KeepIds,
                              TQvlEngProgressFunc ProgFun, int32_t* ProblemCount) {
  return OnLocalTable(TableHdl, kQvlImportFailed, [&](TQvlCursor& Cursor) {
    TExtQvlTable table(Cursor.Catalog());
    table.SetTableName(InText(FileName));
    return ImportRows(Cursor, table, Mode, ProblemCount, ProgFun, KeepIds, InText(Condition), ColumnMap);
  });
}

int32_t QvlTableImportFromText(int32_t TableHdl, const char16_t* FileName, TQvlBatchMode Mode, char Quote,
                               char Separator, bool ColumnNames, TQvlCharSet CharSet, TColumnList ColumnMap,
                               const char16_t* Condition, bool /*Reserved*/, bool KeepIds,
                               TQvlEngProgressFunc ProgFun, int32_t* ProblemCount) {
  return OnLocalTable(TableHdl, kQvlImportFailed, [&](TQvlCursor& Cursor) {
    TPlainTextTable table;
    table.SetTableName(InText(FileName));
    table.SetQuote(Quote);
    table.SetSeparator(Separator);
    table.SetColumnRow(ColumnNames);
    table.SetCharSet(CharSet);
    return ImportRows(Cursor, table, Mode, ProblemCount, ProgFun, KeepIds, InText(Condition), ColumnMap);
  });
}

int32_t QvlTableImportFromDBase(int32_t TableHdl, const char16_t* FileName, TQvlBatchMode Mode,
                                TQvlCharSet CharSet, TColumnList ColumnMap, const char16_t* Condition,
                                bool /*Reserved*/, bool KeepIds, TQvlEngProgressFunc ProgFun,
                                int32_t* ProblemCount) {
  return OnLocalTable(TableHdl, kQvlImportFailed, [&](TQvlCursor& Cursor) {
    TmkFileSystem* files = DBaseFileSystem(Cursor);
    if (files == nullptr) return kQvlImportFailed;
    TDBaseTable table(*files);
    table.SetCharSet(CharSet);
    table.SetTableName(InText(FileName));
    return ImportRows(Cursor, table, Mode, ProblemCount, ProgFun, KeepIds, InText(Condition), ColumnMap);
  });
}

}  // namespace engine
