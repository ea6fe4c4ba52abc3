// The batch move: checks, the calling thread's executing batch move that
// the engine's progress callback reaches, the file moves through the handle
// interface's export and import functions, the data-set moves row by row,
// a data set's SaveToFile and a table's BatchMove.
#include "engine/client/components/QvlBatchMove.h"

#include <exception>
#include <utility>
#include <vector>

#include "engine/client/components/QvlDataSet.h"
#include "engine/client/components/QvlDataSetTable.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/storage/base/QvlIdentifiers.h"
#include "platform/data/DbErrors.h"

namespace engine::components {

using platform::data::DatabaseError;
using platform::data::DatabaseErrorFmt;
using platform::data::TDataSet;
using platform::data::TFieldType;
using platform::rtl::Variant;

namespace {

// The batch move whose Execute runs on this thread: the engine calls the
// progress function back in the thread that called it, so moves on other
// threads keep their own. A nested Execute takes it over and gives the one
// before back when it ends.
thread_local TQvlBatchMove* tExecuting = nullptr;

// QvlResultError also knows this code as a handle failure; ExportToFile tests for it first to give
// a message that says which kind of table is needed.
constexpr int16_t kInvalidTableHdl = -101;
// Compared with what QvlTableGetDataType returns, to recognise AutoInc columns in a file import.
constexpr int16_t kAutoIncColumn = 9;

// In these modes MoveRows looks up the target row by key before it acts; in the remaining modes it
// appends without a lookup. They need a TQvlTable as target, which DataSetMove checks.
bool IsKeyMode(TQvlBatchMode Mode) {
  return Mode == TQvlBatchMode::tbmUpdate || Mode == TQvlBatchMode::tbmAppendUpdate ||
         Mode == TQvlBatchMode::tbmDelete;
}

bool Editing(const TDataSet& DataSet) {
  return DataSet.State() == TDataSetState::dsEdit || DataSet.State() == TDataSetState::dsInsert;
}

// The field at Text: its name, else "$n" (n from 1) within the fields; -1
// when there is none.
int32_t FindColumn(const TDataSet& DataSet, StringView Text) {
  // The name is tried first, so a field really called "$2" wins over the second field. Otherwise
  // "$2" gives index 1, while "$0", "$x" and a number beyond the field count give -1.
  if (const TField* field = DataSet.FindField(Text)) return field->Index();
  if (Text.size() > 1 && Text[0] == u'$') {
    const int32_t number = platform::rtl::StrToIntDef(Text.substr(1), 0);
    if (number >= 1 && number <= DataSet.FieldCount()) return number - 1;
  }
  return -1;
}

// Restores the executing batch move and the controls of the data sets on
// every exit of Execute.
class TExecuteScope {
 public:
  // The exchange stores the outer move and installs the new one in a single step, so scopes nest
  // like a stack and must end in reverse order on the same thread.
  explicit TExecuteScope(TQvlBatchMove* Move) : FPrevious(std::exchange(tExecuting, Move)) {}
  ~TExecuteScope() { tExecuting = FPrevious; }
  TExecuteScope(const TExecuteScope&) = delete;
  TExecuteScope& operator=(const TExecuteScope&) = delete;

 private:
  TQvlBatchMove* FPrevious;
};

class TControlsScope {
 public:
  explicit TControlsScope(TDataSet& DataSet) : FDataSet(DataSet) { FDataSet.DisableControls(); }
  ~TControlsScope() {
    // A destructor is noexcept by default, so an exception leaving it would end the program.
    try {
      FDataSet.EnableControls();
    } catch (...) {
      // A failing notice must not hide the move's own outcome.
    }
  }
  TControlsScope(const TControlsScope&) = delete;
  TControlsScope& operator=(const TControlsScope&) = delete;

 private:
  TDataSet& FDataSet;
};

}  // namespace

uint8_t BatchMovePercent(int32_t Achieved, int32_t Total) {
  // An unknown total of 0 counts as reached: any positive Achieved then gives 100, and 0 or less
  // gives 0.
  if (Total == 0) Total = Achieved;
  if (Achieved <= 0 || Total <= 0) return 0;
  if (Achieved >= Total) return 100;
  // Exact: Achieved * 100 / Total rounded half to even.
  const int64_t scaled = int64_t{Achieved} * 100;
  int64_t quotient = scaled / Total;
  const int64_t twice = (scaled % Total) * 2;
  // The remainder is doubled to compare it with one half without fractions. 1 of 8 is 12.5 and
  // stays at the even 12; 3 of 8 is 37.5 and goes up to 38. 199 of 200 is 99.5 and already shows
  // 100.
  if (twice > Total || (twice == Total && quotient % 2 != 0)) ++quotient;
  return static_cast<uint8_t>(quotient);
}

// One source value on its way to the target: a blob linked to a file
// travels as its file name, beside the value.
struct TQvlBatchMove::TFieldValue {
  Variant Value;
  // When this is filled, ReadValue leaves Value null, and WriteValue links the target blob to the
  // file instead of storing bytes.
  String LinkedFile;
};

TQvlBatchMove::TQvlBatchMove() = default;

TQvlBatchMove::~TQvlBatchMove() {
  // Destroying comes first, while both data-set references are still in place.
  Destroying();
  // A move that ends with its component gives the reference back.
  if (tExecuting == this) tExecuting = nullptr;
}

void TQvlBatchMove::SetQvlDataSet(TQvlDataSet* Value) {
  if (Value == FQvlDataSet) return;
  // One component may sit in both references. Its notification is withdrawn only when the other
  // reference does not hold it too; otherwise that one would be left pointing at a freed object.
  if (FQvlDataSet != nullptr && FQvlDataSet != FDataSet) RemoveFreeNotification(FQvlDataSet);
  FQvlDataSet = Value;
  if (Value != nullptr) FreeNotification(Value);
}

void TQvlBatchMove::SetDataSet(TDataSet* Value) {
  if (Value == FDataSet) return;
  if (FDataSet != nullptr && FDataSet != FQvlDataSet) RemoveFreeNotification(FDataSet);
  FDataSet = Value;
  if (Value != nullptr) FreeNotification(Value);
}

void TQvlBatchMove::Notification(platform::data::TComponent* AComponent, platform::data::TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation != platform::data::TOperation::opRemove || AComponent == nullptr) return;
  // Both references are tested separately, without an else, because the same component may be in
  // both.
  if (AComponent == FDataSet) FDataSet = nullptr;
  if (AComponent == FQvlDataSet) FQvlDataSet = nullptr;
}

TQvlBatchMove* TQvlBatchMove::Executing() { return tExecuting; }

// The callback carries no owner, so the move is found through the thread's executing reference.
// Without a move or a handler it answers 0, which lets the operation continue.
int16_t TQvlBatchMove::ProgressFunc(int32_t Achieved, int32_t Total) {
  TQvlBatchMove* move = Executing();
  if (move == nullptr || !move->OnProgress) return 0;
  return move->ReportProgress(BatchMovePercent(Achieved, Total)) ? 1 : 0;
}

bool TQvlBatchMove::ReportProgress(uint8_t Percent) {
  if (!OnProgress) return false;
  bool stop = false;
  OnProgress(*this, Percent, stop);
  return stop;
}

void TQvlBatchMove::Execute() {
  if (FQvlDataSet == nullptr) DatabaseErrorFmt(u"No Quorvel data set defined for batch move %s.", {Name()});
  // A closed data set is accepted here if it names a database, since a data-set move can create
  // and open its target. The moves themselves check for what must already be open.
  if (!FQvlDataSet->Active() && FQvlDataSet->DatabaseName().empty())
    DatabaseErrorFmt(u"Quorvel data set %s must be open or have database set.", {FQvlDataSet->Name()});
  if (FFileName.empty() && FDataSet == nullptr)
    DatabaseErrorFmt(u"%s: Either FileName or DataSet must be set for batch move.", {Name()});

  // Set only after the checks have passed. It outlives the inner block, so the controls come back
  // before the previous executing move does.
  TExecuteScope executing(this);
  TQvlDataSet& engineSide = *FQvlDataSet;
  {
    TControlsScope engineControls(engineSide);
    std::exception_ptr failure;
    try {
      // A data set takes precedence: when both DataSet and FileName are set, the file name is
      // ignored.
      if (FDataSet != nullptr) {
        TControlsScope otherControls(*FDataSet);
        if (FDirection == TBatchMoveDirection::bmdExport) DataSetMove(engineSide, *FDataSet);
        else DataSetMove(*FDataSet, engineSide);
      } else {
        FileMove();
      }
    } catch (...) {
      // The exception is kept instead of leaving at once, so that the refresh below still runs and
      // shows rows that were written before the failure.
      failure = std::current_exception();
    }
    try {
      if (FDirection == TBatchMoveDirection::bmdImport && engineSide.Active()) engineSide.Refresh();
    } catch (...) {
      // The move's own failure is the one reported; an error from the refresh is reported only
      // when the move succeeded.
      if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
  }
}

// ---- File moves ----

void TQvlBatchMove::FileMove() {
  if (!FQvlDataSet->Active()) DatabaseError(u"Quorvel data set for batch move is not open.");
  if (FDirection == TBatchMoveDirection::bmdExport) ExportToFile();
  else ImportFromFile();
}

void TQvlBatchMove::ExportToFile() {
  // The comparison relies on the order of the enumerators: every format declared after tffQvl is
  // refused.
  if (FFileType > TQvlTableFormat::tffQvl) DatabaseError(u"Cannot export to this data format.");
  const int32_t table = FQvlDataSet->Handle();
  // Every field goes to the column of its own number, whatever Mappings says.
  const int16_t count = std::max<int16_t>(QvlTableGetNumFields(table), 0);
  std::vector<int16_t> map(static_cast<size_t>(count));
  for (int16_t i = 0; i < count; ++i) map[static_cast<size_t>(i)] = static_cast<int16_t>(i + 1);
  const char16_t* file = FFileName.c_str();
  const char16_t* condition = FFilter.c_str();
  int32_t result = 0;
  switch (FFileType) {
    case TQvlTableFormat::tffDBase:
      result = QvlTableExportToDBase(table, file, FCharSet, map, condition, &ProgressFunc);
      break;
    case TQvlTableFormat::tffSDF:
      result = QvlTableExportToText(table, file, FQuote, FSeparator, FColumnNames, FCharSet, map, condition,
                                    &ProgressFunc);
      break;
    case TQvlTableFormat::tffMyBase:
      result = QvlTableExportToXml(table, file, map, condition, &ProgressFunc);
      break;
    case TQvlTableFormat::tffQvl:
      result = QvlTableExportToQvl(table, file, map, condition, &ProgressFunc);
      break;
  }
  // This code gets its own message before the general conversion, which would name only the
  // context and the result's text.
  if (result == kInvalidTableHdl)
    DatabaseErrorFmt(u"%s: \"%s\" must be an open database table (not a result set and not a detail table).",
                     {Name(), FQvlDataSet->Name()});
  if (result < 0)
    QvlResultErrorFmt(FQvlDataSet->SessionHandle(), u"Exporting from data set component \"%s\" into file \"%s\"",
                      {FQvlDataSet->Name(), FFileName}, result);
  FMovedCount = result;
}

void TQvlBatchMove::ImportFromFile() {
  if (FFileType == TQvlTableFormat::tffMyBase || FFileType > TQvlTableFormat::tffQvl)
    DatabaseError(u"Cannot import from this table format.");
  const int32_t table = FQvlDataSet->Handle();
  const int16_t count = std::max<int16_t>(QvlTableGetNumFields(table), 0);
  // Entry i belongs to table field i + 1 and holds a column number of the file. Fields that no
  // mapping names keep 0.
  std::vector<int16_t> map(static_cast<size_t>(count), 0);
  if (FMappings.Count() > 0) {
    for (size_t line = 0; line < FMappings.Count(); ++line) {
      const String& text = FMappings[line];
      const size_t eq = text.find(u'=');
      const String targetText = eq == String::npos ? String() : text.substr(0, eq);
      const String target = platform::rtl::Trim(targetText);
      // The target may be a field name or "$n", with the name tried first. If no field is named
      // "$3", the line "$3=$2" gives field 3 and sets map[2] to 2. A line without "=" has an empty
      // target and is refused below.
      int32_t fieldNo = QvlTableGetFieldNo(table, target.c_str());
      if (fieldNo <= 0 && !target.empty() && target[0] == u'$')
        fieldNo = platform::rtl::StrToIntDef(StringView(target).substr(1), 0);
      if (fieldNo < 1 || fieldNo > count) DatabaseErrorFmt(u"Wrong target column name '%s'", {targetText});
      const String source = eq == String::npos ? String() : platform::rtl::Trim(StringView(text).substr(eq + 1));
      // File columns are addressed by number only, so the source side must begin with "$"; a name
      // is refused.
      if (source.empty() || source[0] != u'$') DatabaseErrorFmt(u"Wrong source column name '%s'", {source});
      if (FRecalcAutoInc && QvlTableGetDataType(table, static_cast<int16_t>(fieldNo)) == kAutoIncColumn)
        DatabaseErrorFmt(u"Must not import into AutoInc field \"%s\" if property RecalcAutoInc is set", {target});
      const int32_t column = platform::rtl::StrToInt(StringView(source).substr(1));
      // The map holds 16-bit columns; a larger number names no column.
      if (column > INT16_MAX || column < INT16_MIN) DatabaseErrorFmt(u"Wrong source column name '%s'", {source});
      // When two lines name the same target field, the later one wins.
      map[static_cast<size_t>(fieldNo - 1)] = static_cast<int16_t>(column);
    }
  } else {
    // AutoInc fields are left to the engine.
    for (int16_t i = 0; i < count; ++i)
      if (QvlTableGetDataType(table, static_cast<int16_t>(i + 1)) != kAutoIncColumn)
        map[static_cast<size_t>(i)] = static_cast<int16_t>(i + 1);
  }
  const char16_t* file = FFileName.c_str();
  const char16_t* condition = FFilter.c_str();
  const bool keepIds = !FRecalcAutoInc;
  int32_t result = 0;
  switch (FFileType) {
    case TQvlTableFormat::tffDBase:
      result = QvlTableImportFromDBase(table, file, FMode, FCharSet, map, condition, false, keepIds, &ProgressFunc,
                                       &FProblemCount);
      break;
    case TQvlTableFormat::tffSDF:
      result = QvlTableImportFromText(table, file, FMode, FQuote, FSeparator, FColumnNames, FCharSet, map,
                                      condition, false, keepIds, &ProgressFunc, &FProblemCount);
      break;
    // The check at the top has refused tffMyBase and everything after tffQvl, so tffQvl is handled
    // here.
    default:
      result = QvlTableImportFromQvl(table, file, 0, 0, FMode, map, condition, false, keepIds, &ProgressFunc,
                                     &FProblemCount);
      break;
  }
  if (result < 0)
    QvlResultErrorFmt(FQvlDataSet->SessionHandle(), u"Importing from file %s into table %s",
                      {FFileName, FQvlDataSet->Name()}, result);
  FMovedCount = result;
}

// ---- Data-set moves ----

void TQvlBatchMove::DataSetMove(TDataSet& Source, TDataSet& Target) {
  auto* targetTable = dynamic_cast<TQvlTable*>(&Target);
  // Past this check targetTable may be null only in append mode. The dereference for CreateTarget
  // and the casts to TQvlTable in CreateTarget and MoveRows depend on it.
  if (FMode != TQvlBatchMode::tbmAppend && targetTable == nullptr)
    DatabaseError(u"Export to non-Quorvel table only works in append mode");
  if (!Source.Active()) DatabaseError(u"Source data set must be open for the batch move");
  // The target is created before it is opened, and opened before the column map is built, because
  // the map needs the target's real fields.
  if (FMode == TQvlBatchMode::tbmCopy) CreateTarget(Source, *targetTable);
  if (!Target.Active()) Target.Open();

  // The filter is borrowed from the source for the length of the move, so its text and its switch
  // are saved here and put back below on success and on failure alike.
  const String savedFilter = Source.Filter();
  const bool savedFiltered = Source.Filtered();
  std::exception_ptr failure;
  try {
    const std::vector<int32_t> map = DataSetColumnMap(Source, Target);
    Source.SetFilterText(FFilter);
    Source.SetFiltered(true);
    MoveRows(Source, Target, map);
  } catch (...) {
    failure = std::current_exception();
    // The row that failed is not left half-written.
    try {
      // An unfinished key search is cancelled too, since MoveRows may fail between SetKey and
      // GotoKey. An error from Cancel is dropped in favour of the first failure.
      if (Editing(Target) || Target.State() == TDataSetState::dsSetKey) Target.Cancel();
    } catch (...) {
    }
  }
  // Without FRecalcAutoInc the column map lets source values into AutoInc fields, so the call is
  // made for that case only. It also runs after a failure, when earlier rows may already be
  // posted.
  if (!FRecalcAutoInc && targetTable != nullptr && targetTable->RelationHandle() > 0)
    QvlRltnRecalcAutoInc(targetTable->RelationHandle());
  try {
    Source.SetFilterText(savedFilter);
    Source.SetFiltered(savedFiltered);
  } catch (...) {
    // A failure to restore the filter is reported only if the move itself went well.
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void TQvlBatchMove::CreateTarget(TDataSet& Source, TDataSet& Target) {
  auto& table = static_cast<TQvlTable&>(Target);
  auto* engineSource = dynamic_cast<TQvlDataSet*>(&Source);
  // The source's definitions of the mapped names; checked before the target
  // table is deleted.
  std::vector<const TCollectionItem*> defs;
  for (size_t line = 0; line < FMappings.Count(); ++line) {
    const String value = FMappings.ValueFromIndex(line);
    // A mapping line without a value uses its name for the source as well.
    const String name = value.empty() ? FMappings.Names(line) : value;
    const TCollectionItem* def = nullptr;
    if (engineSource != nullptr) def = engineSource->FieldDefsQvl().Find(name);
    else def = Source.FieldDefs().Find(name);
    if (def == nullptr) DatabaseErrorFmt(u"Unknown source column name \"%s\".", {name});
    defs.push_back(def);
  }

  // The table is closed before it is deleted, and its old definitions are cleared before new ones
  // are assigned, so nothing of the former layout enters the new table.
  if (table.Active()) table.Close();
  if (table.Exists()) table.DeleteTable();
  if (auto* sourceTable = dynamic_cast<TQvlTable*>(&Source)) table.SetTableLevel(sourceTable->TableLevel());
  else table.SetTableLevel(QvlGetCurrentTableLevel());
  table.FieldDefsQvl().Clear();
  table.FieldDefs().Clear();
  table.IndexDefs().Clear();
  table.FulltextIndexDefs().Clear();
  table.ForeignKeyDefs().Clear();
  table.Constraints().Clear();
  // With mappings the new table gets just the mapped fields, in the order of the lines. Without
  // them it takes over all of the source's field definitions.
  if (FMappings.Count() > 0) {
    for (const TCollectionItem* def : defs) table.FieldDefsQvl().AddFieldDef().Assign(*def);
  } else if (engineSource != nullptr) {
    table.FieldDefsQvl().Assign(engineSource->FieldDefsQvl());
  } else {
    table.FieldDefsQvl().Assign(Source.FieldDefs());
  }
  // Names that fail the identifier check are replaced for tables up to level 3; at higher levels
  // they are kept as they are.
  if (table.TableLevel() <= 3) {
    TQvlFieldDefs& targetDefs = table.FieldDefsQvl();
    for (int32_t i = 0; i < targetDefs.Count(); ++i) {
      TQvlFieldDef& def = targetDefs.Items(i);
      if (CheckIdentifier(def.Name()) != 0) def.SetName(ToValidIdentifier(def.Name()));
    }
  }
  table.CreateTable();
}

std::vector<int32_t> TQvlBatchMove::DataSetColumnMap(TDataSet& Source, TDataSet& Target) {
  // Entry i: 0 leaves target field i alone, n fills it from source field n.
  std::vector<int32_t> map(static_cast<size_t>(Target.FieldCount()), 0);
  if (FMappings.Count() > 0) {
    for (size_t line = 0; line < FMappings.Count(); ++line) {
      const String targetName = FMappings.Names(line);
      const String sourceName = FMappings.ValueFromIndex(line);
      // FindColumn counts from 0, while the map holds source numbers from 1 so that 0 can mean
      // "leave alone". Mapping source index 2 to target index 0 stores 3 in map[0].
      const int32_t target = FindColumn(Target, targetName);
      if (target < 0) DatabaseErrorFmt(u"Unknown target column name \"%s\".", {targetName});
      const int32_t source = FindColumn(Source, sourceName);
      if (source < 0) DatabaseErrorFmt(u"Unknown source column name \"%s\".", {sourceName});
      TField& field = Target.Fields()[target];
      if (FRecalcAutoInc && field.DataType() == TFieldType::ftAutoInc)
        DatabaseErrorFmt(u"QvlBatchMove cannot assign to AutoInc field \"%s\", if property RecalcAutoInc is set",
                         {field.FieldName()});
      map[static_cast<size_t>(target)] = source + 1;
    }
  } else {
    // Without mappings fields pair up by position as far as both sides reach: 3 target and 5
    // source fields give 1, 2, 3. Names are not compared.
    for (int32_t i = 0; i < Target.FieldCount() && i < Source.FieldCount(); ++i) {
      if (FRecalcAutoInc && Target.Fields()[i].DataType() == TFieldType::ftAutoInc) continue;
      map[static_cast<size_t>(i)] = i + 1;
    }
  }
  // Only fields that will be written lose their read-only mark, before MoveRows assigns to them.
  for (size_t i = 0; i < map.size(); ++i)
    if (map[i] > 0) Target.Fields()[static_cast<int32_t>(i)].SetReadOnly(false);
  return map;
}

void TQvlBatchMove::MoveRows(TDataSet& Source, TDataSet& Target, const std::vector<int32_t>& Map) {
  // Writes the current source row into the target's current buffer, field by field through
  // ReadValue and WriteValue. KeysOnly leaves out blobs, as it fills the buffer for a key search.
  auto fill = [&](bool KeysOnly) {
    for (size_t i = 0; i < Map.size(); ++i) {
      if (Map[i] <= 0) continue;
      TField& targetField = Target.Fields()[static_cast<int32_t>(i)];
      if (KeysOnly && platform::data::IsBlobType(targetField.DataType())) continue;
      TField& sourceField = Source.Fields()[Map[i] - 1];
      WriteValue(Target, targetField, ReadValue(Source, Target, sourceField));
    }
  };
  const int32_t total = Source.RecordCount();
  FMovedCount = 0;
  ReportProgress(0);  // its answer does not stop the move
  Source.First();
  bool stop = false;
  int32_t processed = 0;
  // The source's count only scales the progress: a data set may not know it.
  while (!stop && !Source.Eof()) {
    if (IsKeyMode(FMode)) {
      auto& table = static_cast<TQvlTable&>(Target);
      // The order matters: SetKey opens the search buffer, fill puts the source's values in it,
      // and GotoKey searches with them. Edit or Append then opens a row buffer, which needs the
      // second fill below.
      table.SetKey();
      fill(true);
      if (table.GotoKey()) {
        if (FMode == TQvlBatchMode::tbmDelete) table.Delete();
        else table.Edit();
      } else if (FMode == TQvlBatchMode::tbmAppendUpdate) {
        table.Append();
      }
    } else {
      Target.Append();
    }
    // False after a delete, and also in update mode when no row has the key; nothing is filled or
    // posted then and the source row is passed over.
    if (Editing(Target)) {
      fill(false);
      Target.Post();
      ++FMovedCount;
    }
    ++processed;
    // The larger of the two counts keeps the total from falling behind: row 3 of 10 gives 30, but
    // row 3 of a reported 2 gives 100. A stop takes effect after the current row has been posted.
    stop = ReportProgress(BatchMovePercent(processed, std::max(total, processed)));
    Source.Next();
  }
}

namespace {

// The field's value; binary blobs as their bytes, so that no text
// conversion touches them on the way.
Variant FieldValue(TField& Field) {
  auto* blob = dynamic_cast<platform::data::TBlobField*>(&Field);
  // Memo types are left to Field.Value() below, so they travel as text and not as raw bytes.
  if (blob != nullptr && Field.DataType() != TFieldType::ftMemo && Field.DataType() != TFieldType::ftFmtMemo &&
      Field.DataType() != TFieldType::ftWideMemo)
    return Field.IsNull() ? Variant::Null() : Variant::FromBytes(blob->AsBytes());
  return Field.Value();
}

}  // namespace

// Works as a pair with WriteValue under the same FAdlBatchMode. With tamRecordId a link field
// travels as its link data and a relation field as null; in other modes both travel by their
// ordinary field value.
TQvlBatchMove::TFieldValue TQvlBatchMove::ReadValue(TDataSet& Source, TDataSet& Target, TField& Field) const {
  auto* engineSource = dynamic_cast<TQvlDataSet*>(&Source);
  if (engineSource == nullptr) return {FieldValue(Field), {}};
  switch (engineSource->FieldQvlType(Field)) {
    case TQvlDataType::dtLink:
      if (FAdlBatchMode == TQvlAdlBatchMode::tamRecordId)
        return {Field.IsNull() ? Variant::Null() : Variant(engineSource->GetLinkData(Field)), {}};
      break;
    case TQvlDataType::dtBlob:
      // A file link is passed on only when the target is a TQvlDataSet too, as LinkBlob is called
      // on that class. Any other target gets the blob's bytes.
      if (dynamic_cast<TQvlDataSet*>(&Target) != nullptr) {
        String linked = engineSource->GetLinkedBlobFileName(Field);
        if (!platform::rtl::Trim(linked).empty()) return {Variant::Null(), std::move(linked)};
      }
      break;
    case TQvlDataType::dtRelation:
      if (FAdlBatchMode == TQvlAdlBatchMode::tamRecordId) return {Variant::Null(), {}};
      break;
    default:
      break;
  }
  return {FieldValue(Field), {}};
}

void TQvlBatchMove::WriteValue(TDataSet& Target, TField& Field, const TFieldValue& Value) const {
  auto* engineTarget = dynamic_cast<TQvlDataSet*>(&Target);
  // Other data sets have none of the special field types handled below, so they take the plain
  // value.
  if (engineTarget == nullptr) return Field.SetValue(Value.Value);
  switch (engineTarget->FieldQvlType(Field)) {
    case TQvlDataType::dtString:
    case TQvlDataType::dtMemo:
    case TQvlDataType::dtWideString:
    case TQvlDataType::dtWideMemo:
      // Tables below level 4 keep no null texts.
      if (Value.Value.IsClear()) {
        auto* table = dynamic_cast<TQvlTable*>(&Target);
        if (table != nullptr && table->TableLevel() < 4) return Field.SetValue(Variant(String()));
      }
      break;
    case TQvlDataType::dtLink:
      if (FAdlBatchMode == TQvlAdlBatchMode::tamRecordId) {
        // Null is handled before AsInteger, so an empty link is cleared instead of being written
        // as a number.
        if (Value.Value.IsClear()) return Field.Clear();
        return engineTarget->SetLinkData(Field, Value.Value.AsInteger());
      }
      break;
    case TQvlDataType::dtBlob:
      if (!Value.LinkedFile.empty()) return engineTarget->LinkBlob(Field, Value.LinkedFile);
      break;
    case TQvlDataType::dtRelation:
      // The field is cleared whatever the source delivered, which matches the null that ReadValue
      // hands over in this mode.
      if (FAdlBatchMode == TQvlAdlBatchMode::tamRecordId) return Field.Clear();
      break;
    default:
      break;
  }
  Field.SetValue(Value.Value);
}

// ---- The data set's export to a file ----

int32_t TQvlDataSet::SaveToFile(StringView FileName, TQvlTableFormat Format) {
  TQvlBatchMove move;
  // With no other data set assigned, Execute takes the file route, so this data set must be open.
  // ExportToFile does not look at the mode set below.
  move.SetQvlDataSet(this);
  move.SetFileName(FileName);
  move.SetDirection(TBatchMoveDirection::bmdExport);
  move.SetFileType(Format);
  move.SetMode(TQvlBatchMode::tbmCopy);
  // The handler is copied because ProgressFunc asks the executing move for its OnProgress, not the
  // data set.
  move.OnProgress = OnProgress;
  move.Execute();
  return move.MovedCount();
}

// ---- The table's import from another data set ----

int32_t TQvlTable::BatchMove(TDataSet& ASource, TQvlBatchMode AMode) {
  TQvlBatchMove move;
  // This table is the engine side and the direction is import, so ASource is read, this table is
  // written, and Execute refreshes it afterwards if it is open.
  move.SetQvlDataSet(this);
  move.SetDataSet(&ASource);
  move.SetDirection(TBatchMoveDirection::bmdImport);
  move.SetMode(AMode);
  move.OnProgress = OnProgress;
  move.Execute();
  // Reached only when Execute did not throw. The count covers posted rows, so source rows without
  // a match in update mode are not in it.
  return move.MovedCount();
}

}  // namespace engine::components
