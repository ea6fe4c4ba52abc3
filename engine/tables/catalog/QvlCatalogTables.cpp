// Creating and deleting tables: a new table file from column, key, check,
// foreign-key and index definitions with the link tables of its Relation
// columns; deleting a table with its files; private temporary tables.
#include <algorithm>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/storage/base/mkDelCompat.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/base/mkUtils.h"
#include "engine/storage/files/QvlChangeRecord.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace os = platform::os;
using platform::rtl::Format;
using platform::rtl::FormatArgs;
using platform::rtl::SameText;

namespace {

// Relation columns a table may have.
constexpr size_t kMaxRelationColumns = 10;
// Attempts at a free name for a temporary table.
constexpr int32_t kTempTableAttempts = 100;
// Capacity of a temporary table.
constexpr int32_t kTempTableCapacity = 1000000;
// Rights of a temporary table: exclusive, read, create indexes.
constexpr uint16_t kTempTableRights = 265;
// Emptied result tables a catalog keeps for reuse; the oldest goes first.
constexpr size_t kResultTablePoolSize = 8;

// Appends the raw bytes of Value, so the result suits comparisons within one process and not
// storage. For a pointer it is the address that counts: two equal objects at different addresses
// give different keys.
template <typename T>
void AppendBytes(std::string& Key, const T& Value) {
  Key.append(reinterpret_cast<const char*>(&Value), sizeof(Value));
}

// A link table to create after the table: its file and its two columns.
struct TLinkTable {
  // Path is the folder of the owning table plus the calculated link file name; CreateTableFiles
  // passes it through CalcTableFileName before it looks for the file. LinkedTable may hold "@",
  // which stands for the owning table itself.
  String Path;
  String LinkedTable;
};

bool IsIdentLetter(char16_t C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || C == u'Ä' || C == u'Ö' || C == u'Ü' ||
         C == u'ä' || C == u'ö' || C == u'ü';
}

// An identifier of the procedural language: 1 to 40 characters, a letter
// first, then letters, digits, "-", "_" or "ß".
bool IsValidIdentifier(const String& Text) {
  // The empty test has to come first, since Text[0] is read in the same condition. The length
  // counts char16_t units. CreateTableFiles applies this rule up to level 3 only, and lets a name
  // starting with "~" pass without it.
  if (Text.empty() || Text.size() > 40 || !IsIdentLetter(Text[0])) return false;
  for (const char16_t c : Text) {
    if (!IsIdentLetter(c) && !(c >= u'0' && c <= u'9') && c != u'-' && c != u'_' && c != u'ß') return false;
  }
  return true;
}

// What AddColumn takes for a column definition: the extra text and the size.
bool ColumnExtraText(const TQvlColumnDef& Column, String& ExtraText, int32_t& Size) {
  ExtraText.clear();
  Size = 0;
  switch (Column.ColumnType()) {
    case kQvlTypeString:
    case kQvlTypeWideString:
      if (const auto* text = dynamic_cast<const TQvlTextColumnDef*>(&Column)) {
        ExtraText = text->CollationName();
        Size = text->MaxLen();
      }
      return true;
    case kQvlTypeMemo:
    case kQvlTypeWideMemo:
      if (const auto* text = dynamic_cast<const TQvlTextColumnDef*>(&Column)) ExtraText = text->CollationName();
      return true;
    case kQvlTypeFloat:
      if (const auto* number = dynamic_cast<const TQvlNumberColumnDef*>(&Column)) Size = number->Scale();
      return true;
    case kQvlTypeEnum:
      if (const auto* enumeration = dynamic_cast<const TQvlEnumColumnDef*>(&Column)) {
        // The enumeration values travel as one comma-separated text, as AddColumn has a single
        // text parameter for whatever a type needs beyond its size.
        ExtraText = enumeration->CalcEnumValueList(u',');
      }
      return true;
    case kQvlTypeRecordId:
      if (const auto* id = dynamic_cast<const TQvlRecordIdColumnDef*>(&Column)) {
        ExtraText = id->IndexSpec;
        Size = id->StartValue;
      }
      return true;
    case kQvlTypeLink:
    case kQvlTypeRelation:
      if (const auto* adl = dynamic_cast<const TQvlAdlColumnDef*>(&Column)) ExtraText = adl->LinkedTable;
      return true;
    case kQvlTypeTime:
      if (const auto* time = dynamic_cast<const TQvlTimeColumnDef*>(&Column)) Size = time->Precision();
      return true;
    default:
      // Types without extra data pass with empty outputs. Negative types, 14, 15 and everything
      // from 22 up give false.
      return Column.ColumnType() >= 0 && Column.ColumnType() != 14 && Column.ColumnType() != 15 &&
             Column.ColumnType() < 22;
  }
}

// Copies each definition, so that BuildNewTable can give names and index definitions to its own
// lists while the caller's stay as they were. A null Source adds nothing, which callers use for
// "no definitions".
void CloneDefs(const TQvlNamedDefs* Source, TQvlNamedDefs& Target) {
  if (Source == nullptr) return;
  for (int32_t i = 0; i < Source->Count(); ++i) Target.Add(Source->GetItem(i)->Clone());
}

// The first of Defs[0..Index) with the name of Defs[Index]; -1 when none.
bool IsDuplicateName(const TQvlNamedDefs& Defs, int32_t Index) {
  // Only earlier entries are compared, so the first holder of a name passes and the later one is
  // reported: with A, B, A the answers are false, false, true. Callers ask for each index in turn,
  // which covers every pair.
  const String& name = Defs.GetItem(Index)->Name();
  for (int32_t i = 0; i < Index; ++i) {
    if (CompareTextBuiltIn(Defs.GetItem(i)->Name(), name) == 0) return true;
  }
  return false;
}

}  // namespace

// Turns a storage path into a full file name: relative to the root in a single-file database, to
// the working folder without a location, and to FLocation otherwise.
String TQvlCatalog::CalcTableFileName(const String& StoragePath, int16_t Level, bool LinkTable) const {
  String path;
  if (IsSingleFile()) {
    path = ExpandRelativeFileName(u"\\", StoragePath);
  } else if (FLocation.empty()) {
    path = os::ExpandFileName(StoragePath);
  } else {
    path = ExpandRelativeFileName(FLocation, StoragePath);
  }
  if (os::ExtractFileExt(os::ExtractFileName(os::NormalizePath(path))).empty()) {
    // An extension already present is kept. The level is tested before LinkTable, so a link table
    // of level 6 ends in ".qvlt" like other tables; ".rel" and ".dat" are for lower levels. For
    // example "Orders" becomes "Orders.dat" at level 4.
    path += Level >= 6 ? u".qvlt" : LinkTable ? u".rel" : u".dat";
  }
  return path;
}

// Wraps CreateTableFiles in what makes a creation recoverable: change sessions, a rows record in a
// managed database, and a build under an aside name where AsideBuildPath gives one. With a
// BaseRelation these steps are skipped and the files are made directly. Zero or more means
// success, a negative value an error.
int16_t TQvlCatalog::CreateTable(const String& StoragePath, const String& Collation,
                                 TQvlEncryptionMethod EncryptionMethod, const String& Key, int16_t Level,
                                 int32_t Capacity, const TQvlColumnDefs& ColumnDefs, const TQvlNamedDefs* KeyDefs,
                                 const TQvlNamedDefs* CheckDefs, const TQvlNamedDefs* ForeignKeyDefs,
                                 const TQvlNamedDefs* IndexDefs, TRelFieldsMode RelFieldsMode,
                                 TQvlBaseTable* BaseRelation) {
  if (const int16_t rc = RefuseInTransaction(*FServices, TableChangeText(TableBaseName(StoragePath))); rc < 0)
    return rc;
  // The new files are made under the name's change session, which keeps
  // an opener from taking them for a dead change's and any other change of
  // the name out; what a dead change of the name left is finished or
  // cleared first (a restructure's new table is under its own session).
  const String name = TableBaseName(StoragePath);
  // Declared at method level so that the session is held until the return, through the build, the
  // catalog rows and any clearing up.
  TChangeSessions building;
  if (BaseRelation == nullptr) {
    if (const int16_t rc = HoldChangeSessions({ResolveTablePath(StoragePath)}, building); rc < 0) return rc;
    if (const int16_t rc = FinishLeftChange(StoragePath, true); rc < 0) return rc;
  }
  // In a managed database the new table is one of its catalog's: the
  // record of the change is there before its files are, and its rows are
  // written through before it answers. An opener after a kill keeps the
  // table once its row is there and drops it otherwise.
  const int16_t level = Level < 1 || Level > 6 ? int16_t{6} : Level;
  // The full path is calculated with the corrected level, as the rows record, the later opening
  // and the clearing up must all name the same file.
  const String path = CalcTableFileName(StoragePath, level, SameText(os::ExtractFileExt(StoragePath), u".rel"));
  const bool recorded = BaseRelation == nullptr && KeepsRowsRecord(path);
  if (recorded) {
    if (const int16_t rc = BeginRowsChange(TRowsChange::rcTable, path, name); rc < 0) return rc;
  }
  // Built under the aside name and put in place whole, beside a record
  // that names both.
  const auto buildAside = [&](const String& aside) -> int16_t {
    // CreateTableFiles will test the aside name only, so whether the real name is already open has
    // to be asked here.
    if (FindRltnIdx(name) > 0) return FServices->SetLastError(kMsgTableAlreadyOpen, {name});
    TmkFileSystem* fs = FServices->DetermineFileSystem(ExtractFileDirCompat(aside));
    if (fs == nullptr) return FServices->SetLastError(kMsgFileWriteError, {name});
    TChangeSessions asideSession;
    if (const int16_t rc = HoldChangeSessions({aside}, asideSession); rc < 0) return rc;
    const String record = RestructureRecordName(os::ExtractFilePath(aside), name);
    const TQvlChangeRecord build{TQvlChangeKind::ckBuildAside, name, {TableBaseName(aside)}, {}};
    // The record must be written before the first file exists; otherwise an interrupted build
    // would leave files that nothing names. A failed write may leave part of a record, so it is
    // removed before the error is set.
    if (!WriteChangeRecord(*fs, record, build, FDeepFlush)) {
      RemoveChangeRecord(*fs, record);
      return FServices->SetLastError(kMsgFileWriteError, {record});
    }
    // Lives until the lambda returns, and so spans both the making of the files and their move to
    // the real name.
    const TLiveRecord live(*this, *fs, record, {name, TableBaseName(aside)});
    // No BaseRelation is passed and Aside is true, so the table is marked as built aside while its
    // link tables are still queued as for an ordinary new table.
    if (const int16_t rc = CreateTableFiles(aside, Collation, EncryptionMethod, Key, Level, Capacity, ColumnDefs,
                                            KeyDefs, CheckDefs, ForeignKeyDefs, IndexDefs, RelFieldsMode, nullptr, true);
        rc < 0) {
      return rc;
    }
    return PutNewTableInPlace(aside, name);
  };
  // An empty path means that the files are built directly under the real name. This is so for a
  // table with a BaseRelation and wherever AsideBuildPath returns nothing.
  const String aside = BaseRelation == nullptr ? AsideBuildPath(StoragePath, Level, ColumnDefs) : String();
  int16_t result = aside.empty() ? CreateTableFiles(StoragePath, Collation, EncryptionMethod, Key, Level, Capacity,
                                                    ColumnDefs, KeyDefs, CheckDefs, ForeignKeyDefs, IndexDefs,
                                                    RelFieldsMode, BaseRelation)
                                 : buildAside(aside);
  if (!recorded) return result;
  // A creation that failed has cleared what it made (or left it to the
  // next change of the name, as without a catalog).
  if (result < 0) {
    EndRowsChange(path);
    return result;
  }
  // With the default method the table took the database's own key in BuildNewTable and the Key
  // argument was ignored, so an empty key is passed for opening it.
  result = EnterNewTable(path, EncryptionMethod == TQvlEncryptionMethod::temDefault ? String() : Key);
  TmkFileSystem* fs = FServices->DetermineFileSystem(ExtractFileDirCompat(path));
  // Without its rows the new table goes again, and the record with it.
  if (result < 0 && fs != nullptr) {
    // The code and message are saved first, because FinishRowsChange does file work that may
    // replace the last error. They are set again afterwards, so the caller learns why the rows
    // failed.
    const int16_t code = FServices->LastErrorCode();
    const String message = FServices->LastErrorMsg();
    FinishRowsChange(*fs, path, true);
    FServices->SetLastError(EQvlEngine::WithMessage(code, message));
    return result;
  }
  EndRowsChange(path);
  return result;
}

// Opens the finished table as any user of the catalog would, writes its catalog rows and closes it
// again. An index of 0 carries no error of its own, so it is turned into "file not found".
int16_t TQvlCatalog::EnterNewTable(const String& Path, const String& Key) {
  const int16_t idx = OpenTable(Path, Key, AccessRights(), false, false, false);
  if (idx <= 0) return idx < 0 ? idx : FServices->SetLastError(kMsgFileNotFound, {Path});
  const bool entered = EnterCatalogRows(static_cast<TQvlRltnIdx>(idx), false);
  // The close comes before entered is looked at, so a failure to write the rows does not leave the
  // table open.
  const int16_t closed = TryCloseRelation(static_cast<TQvlRltnIdx>(idx), false, true);
  if (!entered) return FServices->SetLastError(kMsgFileWriteError, {RowsRecordName(Path)});
  return closed;
}

// Makes the files of one table and then its link tables. It checks the names, fills a
// TQvlBaseTable with columns, has BuildNewTable write it, and calls itself for each link table.
// Returns 0 on success. It uses no sessions or rows records; CreateTable adds those, while
// temporary tables come here directly.
int16_t TQvlCatalog::CreateTableFiles(const String& StoragePath, const String& Collation,
                                      TQvlEncryptionMethod EncryptionMethod, const String& Key, int16_t Level,
                                      int32_t Capacity, const TQvlColumnDefs& ColumnDefs,
                                      const TQvlNamedDefs* KeyDefs, const TQvlNamedDefs* CheckDefs,
                                      const TQvlNamedDefs* ForeignKeyDefs, const TQvlNamedDefs* IndexDefs,
                                      TRelFieldsMode RelFieldsMode, TQvlBaseTable* BaseRelation, bool Aside) {
  const int16_t level = Level < 1 || Level > 6 ? int16_t{6} : Level;
  if (ColumnDefs.Count() == 0) return FServices->SetLastError(kMsgNotAtTableLevel, {StoragePath, u"No columns"});
  const String ext = os::ExtractFileExt(os::ExtractFileName(os::NormalizePath(StoragePath)));
  // A path without extension fits any level. Otherwise level 6 takes ".qvlt" only and the lower
  // levels ".dat" or ".rel", so "Orders.dat" at level 6 is refused as an invalid table name.
  const bool fits = ext.empty() || (level == 6 ? SameText(ext, u".qvlt")
                                               : SameText(ext, u".dat") || SameText(ext, u".rel"));
  if (!fits || !IsWithinDatabase(StoragePath)) return FServices->SetLastError(kMsgInvalidTableName, {StoragePath});
  const String name = TableBaseName(StoragePath);
  // The empty test guards name[0] further on in the condition.
  if (name.empty() || (level <= 3 && !IsValidIdentifier(name) && name[0] != u'~')) {
    return FServices->SetLastError(kMsgInvalidIdentifier, {name});
  }
  if (FindRltnIdx(name) > 0) return FServices->SetLastError(kMsgTableAlreadyOpen, {name});
  if (!Collation.empty() && !TQvlStringType::IsSupportedCollation(Collation)) {
    return FServices->SetLastError(kMsgUnknownCollation, {Collation});
  }

  auto table = std::make_unique<TQvlBaseTable>(*FServices);
  table->BuiltAside = Aside || BaseRelation != nullptr;
  table->SetLevel(level);
  table->SetCapacity(Capacity);
  table->SetCollationName(Collation);
  const bool isLinkTable = SameText(ext, u".rel");
  table->SetFileName(CalcTableFileName(StoragePath, level, isLinkTable));
  const String dir = os::ExtractFilePath(os::NormalizePath(table->FileName()));

  int16_t result = 0;
  std::vector<TLinkTable> linkTables;
  bool hasRelationColumns = false;
  for (int32_t i = 0; i < ColumnDefs.Count() && result == 0; ++i) {
    const TQvlColumnDef& column = *ColumnDefs.GetColumnDef(i);
    String extraText;
    int32_t size = 0;
    if (!ColumnExtraText(column, extraText, size)) continue;
    if (column.ColumnType() == kQvlTypeRelation) {
      // With ten link tables queued, the next Relation column ends the loop with an error. Nothing
      // has been written at this point, so there are no files to clear.
      if (linkTables.size() >= kMaxRelationColumns) {
        result = FServices->SetLastError(kMsgTooManyIndexedLinks, FormatArgs{});
        break;
      }
      hasRelationColumns = true;
      const String linkFile = TQvlRelation::CalcRelTableFileName(name, column.Name, level);
      // In a restructure, a link table that the base table already has is used further. Only link
      // tables for new Relation columns are queued.
      if (BaseRelation == nullptr || !BaseRelation->HasRelTable(linkFile)) {
        linkTables.push_back({dir + linkFile, extraText});
      }
    }
    // These two flags are masked out of the source definition and so are not handed on to
    // AddColumn as options.
    const uint32_t options = column.Options & ~(kQvlColHasNullByte | kQvlColHeaderFlag);
    result = table->AddColumn(column.Name, column.ColumnType(), size, options, extraText,
                              column.CalculationSource());
    // AddColumn may answer with a positive value on success. The loop and the steps after it take
    // only 0 as success, so it is brought back to 0.
    if (result > 0) result = 0;
  }

  TQvlRltnIdx placed = 0;
  if (result == 0) {
    // The table is released because BuildNewTable takes ownership through the reference. From here
    // on it is reached only by its slot number in placed, which stays 0 if the table never got a
    // slot.
    result = BuildNewTable(*table.release(), name, EncryptionMethod, Key, Capacity, KeyDefs, CheckDefs,
                           ForeignKeyDefs, IndexDefs, hasRelationColumns, placed);
    // DiscardNewTable frees the slot itself, so placed is set back to 0 to keep FreeRelation below
    // from freeing it a second time.
    if (result != 0 && placed > 0) {
      // A table that could not be made whole leaves none of its files.
      DiscardNewTable(placed);
      placed = 0;
    }
  }
  if (result == 0 && RelFieldsMode != TRelFieldsMode::rfmNone) {
    // In a restructure the table being built has another name than the one it replaces. The link
    // columns must carry the lasting name, which is that of the base relation.
    const String owner = BaseRelation != nullptr ? BaseRelation->GetName() : name;
    for (const TLinkTable& link : linkTables) {
      TmkFileSystem* fs = FServices->DataFileSystem();
      const String linkPath = CalcTableFileName(link.Path, level, true);
      // An existing link file is never overwritten: the creation ends with "file exists" and the
      // link tables still queued are not made.
      if (fs != nullptr && fs->FileExists(linkPath)) {
        result = FServices->SetLastError(kMsgFileExists, {linkPath});
        break;
      }
      const String linked = link.LinkedTable == u"@" ? owner : TQvlRelation::CalcStdTableName(link.LinkedTable);
      TQvlColumnDefs columns;
      // A link table has two Link columns, "O-" plus the owner's name and "R-" plus the linked
      // table's. For Orders linked to Items these are "O-Orders" and "R-Items". Neither is a
      // Relation column, so the call below queues no link tables and the recursion ends there.
      columns.Add(std::make_unique<TQvlAdlColumnDef>(u"O-" + owner, TQvlDataType::GetDataType(kQvlTypeLink, false, level),
                                                     0, owner));
      columns.Add(std::make_unique<TQvlAdlColumnDef>(u"R-" + linked,
                                                     TQvlDataType::GetDataType(kQvlTypeLink, false, level), 0, linked));
      // A link table gets ten times the capacity, since one record can have several links. The
      // limit keeps the product within int32_t: 214748364 gives 2147483640, just below 2147483647.
      // Larger capacities, zero and negative values are passed on unchanged.
      result = CreateTableFiles(link.Path, Collation, TQvlEncryptionMethod::temNone, String(), level,
                                Capacity > 0 && Capacity <= 214748364 ? Capacity * 10 : Capacity, columns, nullptr,
                                nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
      if (result != 0) break;
    }
  }
  if (placed > 0) FreeRelation(placed);
  return result;
}

// Puts the table in a slot, checks keys, conditions and foreign keys against it, and only then
// creates files. Calculations and conditions are prepared by slot number, so the slot must come
// first. Once Placed is set, a failure leaves the table in its slot for the caller to discard.
int16_t TQvlCatalog::BuildNewTable(TQvlBaseTable& Table, const String& TableName, TQvlEncryptionMethod EncryptionMethod,
                                   const String& Key, int32_t Capacity, const TQvlNamedDefs* KeyDefs,
                                   const TQvlNamedDefs* CheckDefs, const TQvlNamedDefs* ForeignKeyDefs,
                                   const TQvlNamedDefs* IndexDefs, bool HasRelationColumns, TQvlRltnIdx& Placed) {
  // Ownership is taken at once, so the table is not lost if something fails before AddRelation has
  // it. After the move, Table stays usable only because the catalog holds the object; a negative
  // index returns without touching it.
  std::unique_ptr<TQvlBaseTable> owned(&Table);
  owned->OpenForTranslate();
  const int16_t idx = AddRelation(std::move(owned));
  if (idx < 0) return idx;
  Placed = idx;
  const int16_t level = Table.Level();

  // Link tables refer to records of the table, so Relation columns are refused when it has no
  // record-id column.
  if (HasRelationColumns && !Table.HasRecordId()) return FServices->SetLastError(kMsgNoRecordIdColumn, {TableName});
  if (Table.HasRecordId()) {
    const String indexText = Table.IdIndexExpression();
    std::unique_ptr<TQvlSortDef> def;
    // The definition is calculated only to test the expression and is then thrown away.
    if (!indexText.empty() && Table.CalcIndexDefinition(indexText, false, def) < 0) return -9999;
  }
  try {
    for (int32_t i = 1; i <= Table.ColumnCount(); ++i) {
      if (TQvlCalculation* calculation = Table.GetColumnDef(i).Calculation()) calculation->Prepare(idx, {});
    }
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }

  TQvlNamedDefs keys;
  CloneDefs(KeyDefs, keys);
  for (int32_t i = 0; i < keys.Count(); ++i) {
    auto& key = static_cast<TQvlCandidateKeyDef&>(*keys.GetItem(i));
    // Unnamed keys are let through here without getting a name, unlike checks and foreign keys
    // below, which are numbered.
    if (!key.Name().empty() && IsDuplicateName(keys, i)) return FServices->SetLastError(kMsgDuplicateIdentifier, {key.Name()});
    std::unique_ptr<TQvlSortDef> def;
    if (Table.CalcIndexDefinition(key.ColumnNamesQvl(), true, def) < 0) return -9999;
    if (level == 6 && key.IsPrimaryKey()) {
      for (int32_t c = 0; c < key.ColumnCount(); ++c) {
        const int16_t no = Table.FindColumn(key.GetColumnName(c), false);
        // At level 6 the columns of a primary key may not be null. This changes the column
        // definitions, so the table is told, and the index definition calculated above is
        // calculated again from the changed columns.
        if (no > 0) Table.GetColumnDef(no).SetNullable(false, level);
      }
      Table.ColumnDefChanged();
      Table.ColumnDefsChanged();
      if (Table.CalcIndexDefinition(key.ColumnNamesQvl(), true, def) < 0) return -9999;
    }
    // The key takes the definition over, so NewFile and InitSystemIndexes receive keys with their
    // index structure already worked out.
    key.SetIndexDef(std::move(def));
  }

  TQvlNamedDefs checks;
  CloneDefs(CheckDefs, checks);
  for (int32_t i = 0; i < checks.Count(); ++i) {
    auto& check = static_cast<TQvlCheckDef&>(*checks.GetItem(i));
    // The number is the position in the list, not a count of unnamed checks. A generated name can
    // therefore meet a given one: after a first check called "Check2", an unnamed second check
    // also becomes "Check2" and is refused as a duplicate.
    if (check.Name().empty()) check.SetName(Format(u"Check%d", {i + 1}));
    if (IsDuplicateName(checks, i)) return FServices->SetLastError(kMsgDuplicateIdentifier, {check.Name()});
    // A check without a condition stays in the list but has nothing to prepare.
    if (check.Condition() == nullptr) continue;
    try {
      // Preparing binds the condition to the new table alone, so a condition that does not compile
      // is reported before any file exists.
      check.Condition()->Prepare(RltnIdxSetOf(idx), idx, TQvlPrepareOptions());
    } catch (const EQvlCompilerError& e) {
      return FServices->SetLastCompilerError(e);
    } catch (const EQvlEngine& e) {
      return FServices->SetLastError(e);
    }
  }

  TQvlNamedDefs foreignKeys;
  CloneDefs(ForeignKeyDefs, foreignKeys);
  for (int32_t i = 0; i < foreignKeys.Count(); ++i) {
    auto& key = static_cast<TQvlForeignKeyDef&>(*foreignKeys.GetItem(i));
    if (key.Name().empty()) key.SetName(Format(u"FK%d", {i + 1}));
    if (IsDuplicateName(foreignKeys, i)) return FServices->SetLastError(kMsgDuplicateIdentifier, {key.Name()});
    std::unique_ptr<TQvlSortDef> childDef;
    // Both index definitions of a foreign key serve as tests and are dropped. They show that the
    // columns exist on either side; the parent must be found in the catalog at this moment, or the
    // creation fails.
    if (Table.CalcIndexDefinition(key.ColumnNamesQvl(), false, childDef) < 0) return -9999;
    TQvlRelation* parent = FindRelation(key.ParentTableName());
    if (parent == nullptr) return FServices->SetLastError(kMsgTableNotFound, {key.ParentTableName()});
    std::unique_ptr<TQvlSortDef> parentDef;
    if (parent->CalcIndexDefinition(key.ParentColumnNamesQvl(), true, parentDef) < 0) return -9999;
  }

  if (EncryptionMethod == TQvlEncryptionMethod::temDefault) {
    // The default method takes both method and key from the database. A key passed by the caller
    // counts only with an explicit method.
    Table.SetEncryptionMethod(DbEncryptionMethod());
    Table.SetKey(this->Key());
  } else {
    Table.SetEncryptionMethod(EncryptionMethod);
    Table.SetKey(Key);
  }
  TmkFileSystem* fs = FServices->DetermineFileSystem(ExtractFileDirCompat(Table.FileName()));
  if (fs == nullptr) return FServices->SetLastError(kMsgFileNotFound, {Table.FileName()});
  // The right is set before NewFile, so that it already holds while the first file is being
  // written.
  if (FDeepFlush) Table.SetRights(kQvlRightDeepFlush);
  // The first step that creates files. The definitions above have passed their checks by now; an
  // error from here on leaves files behind, which the caller removes through DiscardNewTable.
  if (const int16_t rc = Table.NewFile(fs, &checks, &keys, &foreignKeys); rc < 0) return rc;

  for (int32_t i = 0; IndexDefs != nullptr && i < IndexDefs->Count(); ++i) {
    const auto* source = dynamic_cast<const TQvlSortDef*>(IndexDefs->GetItem(i));
    if (source == nullptr) continue;
    // Works on a copy, as calculating the definition fills it in and the caller's list is const. A
    // definition that already has levels is taken as it stands; entries that are not sort
    // definitions are passed over.
    TQvlSortDef def(*source);
    if (def.LevelCount == 0 && Table.CalcIndexDefinition(def) < 0) return -9999;
    const int16_t slot = Table.AddIndex(def);
    if (slot < 0) return -9999;
    if (def.IsUnique) Table.GetIndexFile(static_cast<TQvlIndexNo>(slot))->SetUnique(true);
  }
  // The indexes that the table needs for itself and its keys are set up after the requested ones.
  // The loop below then gives storage to both kinds.
  Table.InitSystemIndexes(keys);
  for (int16_t n = 0; n <= Table.LastIndexNo(); ++n) {
    TQvlIndexFile* file = Table.GetIndexFile(static_cast<TQvlIndexNo>(n));
    // Skips empty slots and indexes already open, so storage is made once per index file. The page
    // size follows from the expected capacity.
    if (file == nullptr || file->IsOpen()) continue;
    const int16_t rc = file->NewStorage(static_cast<uint16_t>(level), file->CalcPageSizeForCapacity(Capacity));
    if (rc < 0) {
      // NewStorage answers with the negated message code, so the sign is turned back for the error
      // text; the method itself returns the general failure value.
      FServices->SetLastError(static_cast<int16_t>(-rc), {file->Name()});
      return -9999;
    }
  }
  Table.WriteIndNames(true);
  // Ends the state begun by OpenForTranslate at the top. The early error returns skip this, as the
  // caller discards the table then.
  Table.CloseForTranslate();
  CheckFiles(1);
  return 0;
}

// Removes a half-made table. File names, record and file system are fetched first, since the table
// is gone after FreeRelation, and the files are deleted only after it has let go of them. A table
// that is not active yields an empty list, so no file is touched.
void TQvlCatalog::DiscardNewTable(TQvlRltnIdx RltnIdx) {
  auto* table = dynamic_cast<TQvlBaseTable*>(SlotOf(RltnIdx));
  std::vector<String> files;
  String record;
  TmkFileSystem* fs = nullptr;
  if (table != nullptr && table->Active()) {
    files = table->GetFileNames();
    record = table->NewFileRecord();
    fs = table->GetFileSystem();
    table->CancelNewFile();
  }
  FreeRelation(RltnIdx);
  for (const String& file : files) {
    if (fs != nullptr && fs->FileExists(file)) fs->DeleteFile(file);
  }
  // The record of its making goes last.
  if (fs != nullptr && !record.empty()) RemoveChangeRecord(*fs, record);
}

// Opens the table if it is not open yet, because the deletion below works on a slot. A failed
// opening is returned unchanged and nothing is deleted.
int16_t TQvlCatalog::DeleteTable(const String& TableName, const String& Key, TRelFieldsMode RelFieldsMode,
                                 const std::vector<int16_t>& RelFieldsToSave) {
  TQvlRltnIdx idx = FindRltnIdx(TableName);
  if (idx == 0) {
    const int16_t opened = TryOpenTable(TableName, Key, kQvlRightsAccess, true, true);
    if (opened <= 0) return opened;
    idx = opened;
  }
  return DeleteTable(idx, RelFieldsMode, RelFieldsToSave, true);
}

// Works in a fixed order: refuse if in use, gain exclusive access, note the files and link tables,
// remove the catalog rows, close, and then delete. Everything needed after the close is copied
// beforehand, since the table object may no longer exist then.
int16_t TQvlCatalog::DeleteTable(TQvlRltnIdx RltnIdx, TRelFieldsMode RelFieldsMode,
                                 const std::vector<int16_t>& RelFieldsToSave, bool Remove) {
  TQvlRelation* relation = SlotOf(RltnIdx);
  auto* table = dynamic_cast<TQvlBaseTable*>(relation);
  if (table == nullptr) return FServices->SetLastError(kMsgFileNotDeleted, {relation != nullptr ? relation->Name() : String()});
  const String name = table->Name();
  if (const int16_t rc = table->RefuseChangeInTransaction(); rc < 0) return rc;
  if (IsRelationInUse(RltnIdx) < 0) return FServices->SetLastError(kMsgTableStillAccessed, {name});
  // Exclusive access is requested only for an active table that does not already have the database
  // exclusively.
  if ((table->Rights() & kQvlRightExclusiveDb) == 0 && table->Active() && table->BeginExclusive() < 0) {
    return FServices->SetLastError(kMsgTableInUse, {name});
  }
  // An active table can name its files. For an inactive one only the main file name is known.
  const std::vector<String> files = table->Active() ? table->GetFileNames() : std::vector<String>{table->FileName()};
  TmkFileSystem* fs = table->GetFileSystem();
  if (fs == nullptr) fs = FServices->DetermineFileSystem(ExtractFileDirCompat(table->FileName()));
  std::vector<String> linkTables;
  if (RelFieldsMode != TRelFieldsMode::rfmNone) {
    const String dir = os::ExtractFilePath(os::NormalizePath(table->FileName()));
    for (int32_t c = 1; c <= table->ColumnCount(); ++c) {
      if (table->GetDataType(c) != kQvlTypeRelation) continue;
      // RelFieldsToSave holds column numbers counted from 1 and matters only in list mode. With
      // Relation columns 3 and 5 and a list of {5}, the link table of column 3 is deleted and that
      // of column 5 stays.
      const bool keep = RelFieldsMode == TRelFieldsMode::rfmList &&
                        std::find(RelFieldsToSave.begin(), RelFieldsToSave.end(), c) != RelFieldsToSave.end();
      if (!keep) linkTables.push_back(dir + table->CalcRelTableFileName(table->GetFieldName(c)));
    }
  }
  // No opener takes the files for a dead drop's while they go.
  std::unique_ptr<TQvlLockFile> dropping;
  try {
    dropping = RestructureSession(table->FileName());
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  // In a managed database the record of the drop is there before its rows
  // go, and goes once its files and link tables are gone: an opener after
  // a kill finishes the drop once the table's row is gone, and keeps the
  // table whole while it is there.
  const String path = table->FileName();
  const bool recorded = !table->Temporary && RltnIdx > 2 && fs != nullptr && KeepsRowsRecord(path);
  if (recorded) {
    if (const int16_t rc = BeginRowsChange(TRowsChange::rcTable, path, name); rc < 0) return rc;
  }
  if (RltnIdx > 2) DeleteCatalogRows(name);
  // Cleared before the close; the files are removed further down, from the list taken earlier.
  table->Temporary = false;
  int16_t result = TryCloseRelation(RltnIdx, true, Remove);
  if (result != 0) {
    // Still open: the files stay, and no opener may take them for a dead
    // drop's.
    if (recorded) EndRowsChange(path);
    return result;
  }
  if (fs != nullptr) {
    // DeleteFiles returns the files it could not remove. Each sets the error, so the last one is
    // what the caller sees, but the link tables are still dealt with.
    for (const String& file : TQvlBaseTable::DeleteFiles(*fs, files, FDeepFlush))
      result = FServices->SetLastError(kMsgFileNotDeleted, {file});
    if (!files.empty()) SettleFolder(*fs, files.front());
  }
  for (const String& link : linkTables) {
    // Link tables are deleted by name without a mode for Relation columns, so this goes one level
    // deep. A failure is remembered and the remaining link tables are still tried.
    const int16_t rc = DeleteTable(link, String(), TRelFieldsMode::rfmNone, {});
    if (rc < 0) result = rc;
  }
  // A file that stays is the record's to delete at the next listing.
  if (recorded) EndRowsChange(path, result < 0);
  return result;
}

// Makes a table with a random name in the private folder and opens it. CreateTableFiles is called
// directly, so there is no change session or catalog entry. Level 0 is out of range and becomes 6.
int16_t TQvlCatalog::CreateAndOpenTempTable(const String& TableName, const TQvlColumnDefs& ColumnDefs) {
  for (int32_t attempt = 0; attempt < kTempTableAttempts; ++attempt) {
    const String name = FServices->PrivateDir() + TableName + u"_" + RandomLowerCaseStr(8, 8);
    const int16_t created = CreateTableFiles(name, String(), TQvlEncryptionMethod::temDefault, String(), 0,
                                             kTempTableCapacity, ColumnDefs, nullptr, nullptr, nullptr, nullptr,
                                             TRelFieldsMode::rfmNone, nullptr);
    // These codes lead to another attempt under a new random name; any other failure is returned
    // at once. After 100 attempts the method gives up with "file exists".
    if (created == -72 || created == -35 || created == -3) continue;
    if (created != 0) return created;
    const int16_t idx = OpenTable(name, String(), kTempTableRights, true, true, true);
    if (idx <= 0) return -60;
    // Set only once the table is open, as the mark belongs to the relation in the slot and not to
    // the file.
    SlotOf(idx)->Temporary = true;
    return idx;
  }
  return FServices->SetLastError(kMsgFileExists, {FServices->PrivateDir() + TableName});
}

// Builds the key by which emptied result tables are matched. Column names are left out, as
// OpenResultTable can rename columns of a reused table. An empty key means that the table cannot
// be pooled, which is also the case without columns.
std::string TQvlCatalog::ResultTableShape(const TQvlColumnDefs& ColumnDefs) {
  std::string key;
  for (int32_t i = 0; i < ColumnDefs.Count(); ++i) {
    const TQvlColumnDef& def = *ColumnDefs.GetColumnDef(i);
    // Only kinds whose layout is their type, options and size (text: and
    // collation); link, record-id and enumeration columns keep more.
    const std::type_info& kind = typeid(def);
    uint8_t tag = 0;
    // typeid compares the exact class. A class derived from one of these four gets tag 0 and so
    // rules out reuse, where a dynamic_cast would let it through and miss its extra data.
    if (kind == typeid(TQvlColumnDef)) {
      tag = 1;
    } else if (kind == typeid(TQvlTextColumnDef)) {
      tag = 2;
    } else if (kind == typeid(TQvlNumberColumnDef)) {
      tag = 3;
    } else if (kind == typeid(TQvlTimeColumnDef)) {
      tag = 4;
    }
    if (tag == 0 || def.Calculation() != nullptr || def.DataType == nullptr) return std::string();
    AppendBytes(key, tag);
    AppendBytes(key, def.DataType);
    AppendBytes(key, def.Options);
    AppendBytes(key, def.Size);
    if (tag == 2) {
      const String& collation = static_cast<const TQvlTextColumnDef&>(def).CollationName();
      // The length goes before the text so that the end of a collation cannot be mistaken for the
      // start of the next column. A collation of 5 characters adds its size and then 10 bytes.
      AppendBytes(key, collation.size());
      key.append(reinterpret_cast<const char*>(collation.data()), collation.size() * sizeof(char16_t));
    }
  }
  return key;
}

// Takes an emptied table of the same shape from the pool, or else makes a new temporary table and
// marks it with its shape. Without a free slot the pooled table stays where it is and the method
// goes on to create one.
int16_t TQvlCatalog::OpenResultTable(const String& TableName, const TQvlColumnDefs& ColumnDefs) {
  std::string shape = ResultTableShape(ColumnDefs);
  if (shape.empty()) return CreateAndOpenTempTable(TableName, ColumnDefs);
  const auto pooled = std::find_if(FResultTablePool.begin(), FResultTablePool.end(),
                                   [&](const std::unique_ptr<TQvlBaseTable>& T) { return T->ReuseShape == shape; });
  TQvlRltnIdx idx = pooled != FResultTablePool.end() ? GetFreeRltnIdx() : TQvlRltnIdx{0};
  if (pooled != FResultTablePool.end() && idx != 0) {
    // The table is moved out before its pool entry is erased, as erasing would otherwise destroy
    // it. The reference placed remains valid after PlaceRelation, which hands the object to the
    // catalog.
    std::unique_ptr<TQvlBaseTable> table = std::move(*pooled);
    FResultTablePool.erase(pooled);
    TQvlBaseTable& placed = *table;
    PlaceRelation(idx, std::move(table));
    AddDefaultAccessor(idx, kQvlSessionDefaultTag, true);
    CheckFiles(1);
    placed.Temporary = true;
    // Equal shapes guarantee the same column kinds and sizes but not the same names, so the new
    // names are written over those of the previous result.
    for (int32_t i = 0; i < ColumnDefs.Count() && i < placed.GetColumnCount(); ++i)
      placed.GetColumnDef(i + 1).Name = ColumnDefs.GetColumnDef(i)->Name;
    return idx;
  }
  const int16_t created = CreateAndOpenTempTable(TableName, ColumnDefs);
  if (created <= 0) return created;
  if (auto* table = dynamic_cast<TQvlBaseTable*>(SlotOf(created))) table->ReuseShape = std::move(shape);
  return created;
}

// Empties a finished result table and moves it from its slot to the pool. False means that it was
// not pooled and is still in its slot, for the caller to close. Only tables marked by
// OpenResultTable have a shape and qualify.
bool TQvlCatalog::RecycleResultTable(TQvlRltnIdx RltnIdx) {
  auto* table = dynamic_cast<TQvlBaseTable*>(SlotOf(RltnIdx));
  if (table == nullptr || table->ReuseShape.empty() || !table->Active()) return false;
  // Changes within a transaction are logged and undone with it: such a
  // table goes the usual way.
  if (FServices->GetIsolationLevel() != TQvlIsolationLevel::tilNone) return false;
  if (IsRelationInUse(RltnIdx) < 0 || table->CountReadLocks() > 0 || table->CountWriteLocks() > 0) return false;
  // Emptying comes before the table leaves its slot, so a failure here still leaves a placed
  // relation behind.
  if (table->EmptyForReuse() < 0) return false;
  std::unique_lock<std::recursive_mutex> guard;
  // Accessor, slot and static links go under one lock, so other threads do not see the relation
  // half removed. The mutex may be absent, and then no lock is taken. It is released before the
  // file work that follows.
  if (FRelationListSync) guard = std::unique_lock(*FRelationListSync);
  FAccessorSet->DeleteAccessor(RltnIdx);
  std::unique_ptr<TQvlRelation> relation = TakeRelation(RltnIdx);
  DeleteStaticLinks(RltnIdx);
  guard = {};
  CheckFiles(1);
  // New entries are added at the back, so the front is the oldest. With eight tables in the pool,
  // a ninth first drops the front one together with its files.
  if (FResultTablePool.size() >= kResultTablePoolSize) {
    std::unique_ptr<TQvlBaseTable> oldest = std::move(FResultTablePool.front());
    FResultTablePool.erase(FResultTablePool.begin());
    DropResultTable(std::move(oldest));
  }
  // The cast needs no check: the dynamic_cast at the top has shown that this slot holds a
  // TQvlBaseTable.
  FResultTablePool.push_back(std::unique_ptr<TQvlBaseTable>(static_cast<TQvlBaseTable*>(relation.release())));
  return true;
}

// Closes a pooled table and deletes its files. The table is in no slot any more, so this does not
// go through DeleteTable. Names and file system are read first, as the object is destroyed before
// the files are deleted.
void TQvlCatalog::DropResultTable(std::unique_ptr<TQvlBaseTable> Table) {
  const std::vector<String> files = Table->GetFileNames();
  TmkFileSystem* fs = Table->GetFileSystem();
  if (fs == nullptr) fs = FServices->DetermineFileSystem(ExtractFileDirCompat(Table->FileName()));
  Table->Temporary = false;
  Table->Close();
  Table.reset();
  for (const String& file : files) {
    if (fs != nullptr && fs->FileExists(file)) fs->DeleteFile(file);
  }
}

void TQvlCatalog::DropResultTablePool() {
  // The list is moved to a local one first, so the member is already empty while the tables are
  // being closed and deleted.
  std::vector<std::unique_ptr<TQvlBaseTable>> pool = std::move(FResultTablePool);
  FResultTablePool.clear();
  for (auto& table : pool) DropResultTable(std::move(table));
}

}  // namespace engine
