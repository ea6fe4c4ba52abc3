// The database's description of itself: the eight generated "sys_" tables,
// built as private temporary tables and filled from the tables of the
// database, and the rows of the managed catalog tables with the records
// that keep them in step with the tables' files.
#include <zlib.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/base/mkDelCompat.h"
#include "engine/storage/files/QvlCommitRecord.h"
#include "engine/storage/files/QvlLocks.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "engine/storage/types/QvlDateTimeType.h"
#include "engine/storage/types/QvlFloatType.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/fulltext/QvlFTIndex.h"
#include "engine/tables/relation/QvlRelationLocks.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace os = platform::os;
using platform::rtl::IntToStr;
using platform::rtl::SameText;

namespace {

// The generated tables in the order in which they are closed.
constexpr std::array<const char16_t*, 8> kSystemTableNames = {
    u"sys_UserIndexColumns",     u"sys_UserIndexes",    u"sys_UserReferentialConstraints",
    u"sys_UserCheckConstraints", u"sys_UserKeyColumns", u"sys_UserTableConstraints",
    u"sys_UserColumns",          u"sys_UserTables"};

enum TSystemTable : int32_t {
  stIndexColumns,
  stIndexes,
  stReferentialConstraints,
  stCheckConstraints,
  stKeyColumns,
  stTableConstraints,
  stColumns,
  stTables
};

constexpr int16_t kSysLevel = 6;
constexpr uint16_t kNullableOptions = 40;
constexpr uint16_t kKeyColumnOptions = 16;
constexpr int32_t kNameChars = 40;
// Length of the random part (and its "_") that temporary table names carry.
constexpr size_t kTempSuffixChars = 9;
constexpr char16_t kPrimaryIndexName[] = u"sys_Primary";

void AddText(TQvlColumnDefs& Defs, const String& Name, int32_t Length, uint16_t Options = 0) {
  const bool nullable = (Options & kQvlColNullable) != 0;
  Defs.Add(TQvlColumnDef::CreateColumnDef(
      Name, TQvlDataType::GetStringType(kQvlTypeWideString, nullable, Length, String(), kSysLevel), Options));
}

void AddScalar(TQvlColumnDefs& Defs, const String& Name, int16_t Type, uint16_t Options = 0) {
  const bool nullable = (Options & kQvlColNullable) != 0;
  Defs.Add(TQvlColumnDef::CreateColumnDef(Name, TQvlDataType::GetDataType(Type, nullable, kSysLevel), Options));
}

void AddEnum(TQvlColumnDefs& Defs, const String& Name, StringView Names) {
  Defs.Add(std::make_unique<TQvlEnumColumnDef>(Name, Names, kNullableOptions, kSysLevel));
}

// The columns of each generated table.
void BuildColumns(int32_t Kind, TQvlColumnDefs& Defs) {
  switch (Kind) {
    case stTables:
      AddText(Defs, u"TableName", kNameChars);
      AddText(Defs, u"FileName", 255);
      AddText(Defs, u"Key", kNameChars, kKeyColumnOptions);
      break;
    case stColumns:
      AddText(Defs, u"TableName", kNameChars);
      AddText(Defs, u"ColumnName", kNameChars);
      AddScalar(Defs, u"Ordinal", kQvlTypeInt16);
      AddScalar(Defs, u"DataType", kQvlTypeByte);
      AddScalar(Defs, u"Nullable", kQvlTypeBoolean);
      AddScalar(Defs, u"Precision", kQvlTypeInt16, kNullableOptions);
      AddScalar(Defs, u"ExpressionType", kQvlTypeByte);
      AddText(Defs, u"Expression", 255, kNullableOptions);
      AddText(Defs, u"Specification", 255, kNullableOptions);
      break;
    case stTableConstraints:
      AddText(Defs, u"ConstraintName", kNameChars);
      AddText(Defs, u"TableName", kNameChars);
      AddEnum(Defs, u"ConstraintType", u"PrimaryKey,Unique,ForeignKey,Check");
      break;
    case stKeyColumns:
      AddText(Defs, u"TableName", kNameChars);
      AddText(Defs, u"IndexName", kNameChars);
      AddText(Defs, u"ColumnName", kNameChars);
      AddScalar(Defs, u"Ordinal", kQvlTypeInt16);
      break;
    case stCheckConstraints:
      AddText(Defs, u"TableName", kNameChars);
      AddText(Defs, u"ConstraintName", kNameChars);
      AddText(Defs, u"CheckClause", 1000);
      break;
    case stReferentialConstraints:
      AddText(Defs, u"TableName", kNameChars);
      AddText(Defs, u"ConstraintName", kNameChars);
      AddText(Defs, u"ReferencedTableName", kNameChars);
      AddText(Defs, u"UniqueConstraintName", kNameChars);
      AddEnum(Defs, u"UpdateRule", u"NoAction,Cascade");
      AddEnum(Defs, u"DeleteRule", u"NoAction,Cascade");
      break;
    case stIndexes:
      AddText(Defs, u"TableName", kNameChars);
      AddText(Defs, u"IndexName", kNameChars);
      AddEnum(Defs, u"IndexKind", u"Hierarchical,Calculated");
      AddScalar(Defs, u"IsUnique", kQvlTypeBoolean);
      break;
    case stIndexColumns:
      AddText(Defs, u"TableName", kNameChars);
      AddText(Defs, u"IndexName", kNameChars);
      AddText(Defs, u"ColumnName", kNameChars);
      AddScalar(Defs, u"Ordinal", kQvlTypeInt16);
      AddEnum(Defs, u"SortDirection", u"Ascending,Descending");
      break;
    default:
      break;
  }
}

// A field value of a row: text, or NULL.
struct TCell {
  TCell(const String& Value) : Text(Value) {}            // NOLINT: rows are written as lists
  TCell(const char16_t* Value) : Text(Value) {}          // NOLINT
  TCell(int32_t Value) : Text(IntToStr(Value)) {}        // NOLINT
  TCell(bool Value) : Text(Value ? u"True" : u"False") {}  // NOLINT
  static TCell Null() {
    TCell cell{String()};
    cell.IsNull = true;
    return cell;
  }
  String Text;
  bool IsNull = false;
};

// Appends and posts one row; the post's result.
int16_t AppendRow(TQvlAccessor& Accessor, const std::vector<TCell>& Cells) {
  if (const int16_t rc = Accessor.Append(); rc < 0) return rc;
  for (size_t i = 0; i < Cells.size(); ++i) {
    const int16_t rc = Accessor.SetAsStringW(static_cast<int16_t>(i + 1), Cells[i].Text, Cells[i].IsNull);
    if (rc < 0) {
      Accessor.Cancel();
      return rc;
    }
  }
  return Accessor.Post();
}

// The indexes of a relation that are in use, in index order.
std::vector<std::pair<TQvlIndexNo, const TQvlSortDef*>> OpenIndexes(TQvlRelation& Relation) {
  std::vector<std::pair<TQvlIndexNo, const TQvlSortDef*>> result;
  if (Relation.FirstIndexNo() < 0) return result;
  for (int32_t no = Relation.FirstIndexNo(); no <= Relation.LastIndexNo() && no <= kMaxIndexNo; ++no) {
    TQvlIndexFile* file = Relation.GetIndexFile(static_cast<TQvlIndexNo>(no));
    if (file != nullptr && file->IndexDef() != nullptr) result.emplace_back(no, file->IndexDef());
  }
  return result;
}

bool IsKeyIndex(const TQvlSortDef& Def) { return Def.IsUnique && !Def.IsCalculated; }

std::vector<TQvlFulltextIndex*> OpenFullTextIndexes(TQvlRelation& Relation) {
  std::vector<TQvlFulltextIndex*> result;
  auto* table = dynamic_cast<TQvlBaseTable*>(&Relation);
  if (table == nullptr) return result;
  for (int16_t i = 1; i <= table->GetFullTextIndexCount(); ++i) {
    TQvlFulltextIndex* index = table->GetFullTextIndex(i);
    if (index != nullptr && index->IsOpen()) result.push_back(index);
  }
  return result;
}

// The Precision cell of a column.
TCell ColumnPrecision(const TQvlColumnDef& Column) {
  switch (Column.ColumnType()) {
    case kQvlTypeString:
    case kQvlTypeWideString:
      if (const auto* type = dynamic_cast<const TQvlStringType*>(Column.DataType)) return TCell(type->MaxLength());
      break;
    case kQvlTypeFloat:
      if (const auto* type = dynamic_cast<const TQvlFloatType*>(Column.DataType)) {
        return TCell(static_cast<int32_t>(type->Scale()));
      }
      break;
    case kQvlTypeTime:
      if (const auto* type = dynamic_cast<const TQvlDateTimeType*>(Column.DataType)) {
        return TCell(static_cast<int32_t>(type->Precision()));
      }
      break;
    default:
      break;
  }
  return TCell::Null();
}

// The Specification cell of a column.
TCell ColumnSpecification(const TQvlColumnDef& Column) {
  switch (Column.ColumnType()) {
    case kQvlTypeString:
    case kQvlTypeMemo:
    case kQvlTypeWideString:
    case kQvlTypeWideMemo:
      if (const auto* type = dynamic_cast<const TQvlStringType*>(Column.DataType)) return TCell(type->CollationName());
      break;
    case kQvlTypeEnum:
      if (const auto* column = dynamic_cast<const TQvlEnumColumnDef*>(&Column)) {
        return TCell(column->CalcEnumValueList(u','));
      }
      break;
    case kQvlTypeRecordId:
      if (const auto* column = dynamic_cast<const TQvlRecordIdColumnDef*>(&Column)) return TCell(column->IndexSpec);
      break;
    case kQvlTypeLink:
    case kQvlTypeRelation:
      if (const auto* column = dynamic_cast<const TQvlAdlColumnDef*>(&Column)) return TCell(column->LinkedTable);
      break;
    default:
      break;
  }
  return TCell::Null();
}

int32_t ExpressionType(const TQvlColumnDef& Column) {
  const TQvlCalculationPurposes purposes = Column.CalculationPurposes();
  int32_t bits = 0;
  if (purposes.Contains(TQvlCalculationPurpose::clpInitialization)) bits |= 1;
  if (purposes.Contains(TQvlCalculationPurpose::clpAppending)) bits |= 2;
  if (purposes.Contains(TQvlCalculationPurpose::clpUpdating)) bits |= 4;
  return bits;
}

TCell RuleCell(TQvlReferentialAction Action) {
  if (Action == TQvlReferentialAction::traNone) return TCell(u"NoAction");
  if (Action == TQvlReferentialAction::traCascade) return TCell(u"Cascade");
  return TCell::Null();
}

// The rows of one visited table; a negative post result ends them.
int16_t AppendRows(int32_t Kind, TQvlRelation& Relation, const String& T, TQvlAccessor& Out) {
  int16_t rc = 0;
  auto row = [&](const std::vector<TCell>& Cells) {
    if (rc >= 0) rc = AppendRow(Out, Cells);
    return rc >= 0;
  };
  switch (Kind) {
    case stTables: {
      const auto* table = dynamic_cast<const TQvlBaseTable*>(&Relation);
      const String file = table != nullptr ? os::ExtractFileName(os::NormalizePath(table->FileName())) : String();
      // The table's key is never shown: the column stays empty.
      row({T, file, TCell::Null()});
      break;
    }
    case stColumns:
      for (int32_t i = 1; i <= Relation.ColumnCount(); ++i) {
        const TQvlColumnDef& column = Relation.GetColumnDef(i);
        const bool calculated = column.Calculation() != nullptr;
        if (!row({T, column.Name, i, static_cast<int32_t>(column.ColumnType()), column.Nullable(),
                  ColumnPrecision(column), calculated ? ExpressionType(column) : 0,
                  calculated ? TCell(column.CalculationSource()) : TCell::Null(), ColumnSpecification(column)})) {
          break;
        }
      }
      break;
    case stTableConstraints:
      for (const auto& [no, def] : OpenIndexes(Relation)) {
        if (!IsKeyIndex(*def)) continue;
        row({def->Name(), T, SameText(def->Name(), kPrimaryIndexName) ? u"PrimaryKey" : u"Unique"});
      }
      for (int32_t i = 0; i < Relation.GetConstraintCount(); ++i) {
        if (const TQvlCheckDef* check = Relation.GetConstraint(i)) row({check->Name(), T, u"Check"});
      }
      for (int32_t i = 0; i < Relation.GetIntegrityRuleCount(); ++i) {
        if (const TQvlForeignKeyDef* key = Relation.GetIntegrityRule(i)) row({key->Name(), T, u"ForeignKey"});
      }
      break;
    case stKeyColumns:
      for (int32_t i = 1; i <= Relation.ColumnCount(); ++i) {
        if (Relation.GetDataType(i) == kQvlTypeRecordId) {
          row({T, u"sys_Inr", Relation.GetFieldName(i), i});
          break;
        }
      }
      for (const auto& [no, def] : OpenIndexes(Relation)) {
        if (!IsKeyIndex(*def)) continue;
        for (int32_t k = 0; k < def->LevelCount && k < kQvlMaxSortLevels; ++k) {
          const int16_t field = def->Items[static_cast<size_t>(k)].FieldNo;
          if (field < 1 || field > Relation.ColumnCount()) continue;
          row({T, def->Name(), Relation.GetFieldName(field), static_cast<int32_t>(field)});
        }
      }
      break;
    case stCheckConstraints:
      for (int32_t i = 0; i < Relation.GetConstraintCount(); ++i) {
        const TQvlCheckDef* check = Relation.GetConstraint(i);
        if (check == nullptr) continue;
        row({T, check->Name(), check->Condition() != nullptr ? check->Condition()->Source() : String()});
      }
      break;
    case stReferentialConstraints:
      for (int32_t i = 0; i < Relation.GetIntegrityRuleCount(); ++i) {
        const TQvlForeignKeyDef* key = Relation.GetIntegrityRule(i);
        if (key == nullptr) continue;
        row({T, key->Name(), key->ParentTableName(), kPrimaryIndexName, RuleCell(key->UpdateAction()),
             RuleCell(key->DeleteAction())});
      }
      break;
    case stIndexes:
      for (const auto& [no, def] : OpenIndexes(Relation)) {
        row({T, def->Name(), def->IsCalculated ? u"Calculated" : u"Hierarchical", def->IsUnique});
      }
      for (TQvlFulltextIndex* index : OpenFullTextIndexes(Relation)) {
        // Kind 3 has no name in the enumeration; a one-character text is the raw value.
        row({T, index->Name(), String(1, char16_t{3}), false});
      }
      break;
    case stIndexColumns:
      for (const auto& [no, def] : OpenIndexes(Relation)) {
        if (def->IsCalculated) continue;
        for (int32_t k = 0; k < def->LevelCount && k < kQvlMaxSortLevels; ++k) {
          const TQvlSortDefItem& item = def->Items[static_cast<size_t>(k)];
          if (item.FieldNo < 1 || item.FieldNo > Relation.ColumnCount()) continue;
          row({T, def->Name(), Relation.GetFieldName(item.FieldNo), k + 1,
               item.Descending ? u"Descending" : u"Ascending"});
        }
      }
      for (TQvlFulltextIndex* index : OpenFullTextIndexes(Relation)) {
        int32_t ordinal = 0;
        for (const int16_t field : index->Columns()) {
          ++ordinal;
          if (field < 1 || field > Relation.ColumnCount()) continue;
          row({T, index->Name(), Relation.GetFieldName(field), ordinal, TCell::Null()});
        }
      }
      break;
    default:
      break;
  }
  return rc;
}

int32_t KindOfName(const String& Name) {
  for (size_t k = 0; k < kSystemTableNames.size(); ++k) {
    if (SameText(Name, kSystemTableNames[k])) return static_cast<int32_t>(k);
  }
  return -1;
}

bool IsSystemFileName(const String& Name) {
  return Name.size() >= 4 && SameText(StringView(Name).substr(0, 4), u"sys_");
}

// The text of column 1 of a record of a managed catalog table.
String FirstColumn(TQvlRelation& Relation, const uint8_t* Record) {
  String name;
  Relation.GetAsStringW(Record, 1, name);
  return platform::rtl::Trim(name);
}

}  // namespace

// ---------------------------------------------------------------- generated tables

int16_t TQvlCatalog::OpenUserTablesTable() { return OpenGeneratedSystemTable(stTables); }
int16_t TQvlCatalog::OpenUserColumnsTable() { return OpenGeneratedSystemTable(stColumns); }
int16_t TQvlCatalog::OpenUserTableConstraintsTable() { return OpenGeneratedSystemTable(stTableConstraints); }
int16_t TQvlCatalog::OpenUserKeyColumnsTable() { return OpenGeneratedSystemTable(stKeyColumns); }
int16_t TQvlCatalog::OpenUserCheckConstraintsTable() { return OpenGeneratedSystemTable(stCheckConstraints); }
int16_t TQvlCatalog::OpenUserReferentialConstraintsTable() {
  return OpenGeneratedSystemTable(stReferentialConstraints);
}
int16_t TQvlCatalog::OpenUserIndexesTable() { return OpenGeneratedSystemTable(stIndexes); }
int16_t TQvlCatalog::OpenUserIndexColumnsTable() { return OpenGeneratedSystemTable(stIndexColumns); }

int16_t TQvlCatalog::OpenNamedSystemTable(const String& Name) {
  const String& name = Name;
  const int32_t kind = KindOfName(name);
  if (kind < 0) return FServices->SetLastError(kMsgFileNotFound, {name});
  // One generated table of a name at a time, as for every other table.
  if (FindGeneratedSystemTable(kSystemTableNames[static_cast<size_t>(kind)]) > 0) {
    return FServices->SetLastError(kMsgTableAlreadyOpen, {name});
  }
  return OpenGeneratedSystemTable(kind);
}

TQvlRltnIdx TQvlCatalog::FindGeneratedSystemTable(const String& SysName) const {
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    TQvlRelation* relation = SlotOf(i);
    if (relation == nullptr || !relation->Temporary) continue;
    const String name = relation->Name();
    if (name.size() == SysName.size() + kTempSuffixChars && name[SysName.size()] == u'_' &&
        SameText(StringView(name).substr(0, SysName.size()), SysName)) {
      return i;
    }
  }
  return 0;
}

int16_t TQvlCatalog::OpenGeneratedSystemTable(int32_t Kind) {
  const String sysName = kSystemTableNames[static_cast<size_t>(Kind)];
  TQvlColumnDefs columns;
  BuildColumns(Kind, columns);
  const int16_t idx = CreateAndOpenTempTable(sysName, columns);
  if (idx < 0) return idx;
  TQvlRelation* target = SlotOf(idx);
  target->ClearDat();
  auto out = std::make_unique<TQvlAccessor>(target, target->Name() + u"_Temp");

  platform::rtl::TStringList names;
  GetTableNames(names);
  for (size_t i = 0; i < names.Count(); ++i) {
    const String name = names[i];
    if (IsSystemFileName(name)) continue;
    TQvlRltnIdx visit = FindRltnIdx(name);
    const bool openedHere = visit == 0;
    if (openedHere) {
      const int16_t rc = TryOpenTable(name, String(), 0, false, false);
      // A table that cannot be opened is skipped.
      if (rc <= 0) continue;
      visit = rc;
    }
    TQvlRelation* relation = SlotOf(visit);
    if (relation != nullptr && visit != idx) {
      const String t = relation->StdName().empty() ? relation->Name() : relation->StdName();
      AppendRows(Kind, *relation, t, *out);
    }
    if (openedHere) TryCloseRelation(visit, false, true);
  }
  out.reset();
  return idx;
}

void TQvlCatalog::CloseGeneratedSystemTables() {
  // Closing a generated table deletes it, which comes back here.
  if (FClosingSystemTables) return;
  FClosingSystemTables = true;
  for (const char16_t* name : kSystemTableNames) {
    const bool catalogTable = SameText(name, kQvlUserTablesName) || SameText(name, kQvlUserColumnsName);
    if (FManagementLevel == TQvlManagementLevel::tmlManaged && catalogTable) continue;
    if (const TQvlRltnIdx idx = FindGeneratedSystemTable(name); idx > 0) TryCloseRelation(idx, true, true);
  }
  FClosingSystemTables = false;
}

// ---------------------------------------------------------------- managed catalog rows

namespace {

// Deletes the first (or, with All, every) row of Relation whose column 1
// equals Name exactly (with Exact) or as a table name.
void DeleteRowsNamed(TQvlRelation& Relation, const String& Name, bool All, bool Exact = true) {
  TQvlAccessor rows(&Relation, kQvlCatalogTag);
  std::vector<uint8_t> record(static_cast<size_t>(Relation.RecordSize()));
  // Each pass finds one row afresh: a deletion may move records.
  for (int32_t pass = 0; pass <= Relation.RecordCount(); ++pass) {
    int32_t found = 0;
    {
      const TRelationReadLock readLock(Relation);
      if (readLock.Result() < 0) return;
      for (int32_t recNo = Relation.GetFirstRecordNo(); recNo > 0; recNo = Relation.GetNextRecordNo(recNo)) {
        if (Relation.ReadRecord(recNo, record.data()) < 0) continue;
        const String name = FirstColumn(Relation, record.data());
        if (Exact ? name == Name : TQvlCatalog::IsTableNameEqual(name, Name)) {
          found = recNo;
          break;
        }
      }
    }
    if (found == 0 || rows.GotoRecord(found) < 0 || rows.DeleteRecord() < 0) return;
    if (!All) return;
  }
}

// The record of a change of the catalog rows: UTF-8 lines (the format's
// first line, the kind's number, the table's name in the rows, a rename's
// new name), then "#" and the CRC-32 of the lines before it as 8
// hexadecimal digits.
constexpr char16_t kRowsRecordSuffix[] = u"~rows";
constexpr std::string_view kRowsRecordHead = "catalog rows 1\n";
// A longer file is no record of ours.
constexpr int64_t kRowsRecordLimit = 4096;

std::string RowsCheckLine(const std::string& Text) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(Text.data()), static_cast<uInt>(Text.size())));
  std::string line = "#";
  for (int shift = 28; shift >= 0; shift -= 4) line += kDigits[(crc >> shift) & 0xF];
  return line + "\n";
}

// A record as read: its kind's number (TQvlCatalog::TRowsChange), the
// table's name and a rename's new name.
struct TRowsRecord {
  int Kind = 0;
  String Name;
  String NewName;
};
constexpr int kRenameKind = 3;

// What a look at a record found: none, one of another format (not ours:
// left alone), a whole one, or one cut while it was written (nothing
// followed it).
enum class TRowsRecordState { rsNone, rsForeign, rsWhole, rsTorn };

TRowsRecordState ReadRowsRecord(TmkFileSystem& Fs, const String& Record, TRowsRecord& Change) {
  if (!FileMayExist(Fs, Record)) return TRowsRecordState::rsNone;
  const int32_t handle = Fs.OpenFile(Record, fmOpenRead | fmShareDenyNone);
  if (!TmkFileSystem::IsValidHandle(handle)) return TRowsRecordState::rsNone;
  std::string text;
  try {
    const int64_t size = Fs.GetFileSize(handle);
    if (size >= 0 && size <= kRowsRecordLimit) {
      text.resize(static_cast<size_t>(size));
      if (size > 0 && Fs.FileRead(handle, 0, text.data(), static_cast<int32_t>(size)) != size) text.clear();
    } else {
      text = "-";
    }
  } catch (const std::exception&) {
    text.clear();
  }
  Fs.CloseFile(handle);
  // A record made but not (or not wholly) written is ours and torn.
  if (text.size() < kRowsRecordHead.size())
    return kRowsRecordHead.starts_with(text) ? TRowsRecordState::rsTorn : TRowsRecordState::rsForeign;
  if (!text.starts_with(kRowsRecordHead)) return TRowsRecordState::rsForeign;
  const size_t check = text.rfind('#');
  if (check == std::string::npos || text.substr(check) != RowsCheckLine(text.substr(0, check)))
    return TRowsRecordState::rsTorn;
  std::vector<std::string> lines;
  size_t at = kRowsRecordHead.size();
  while (at < check) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos || end > check) return TRowsRecordState::rsTorn;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() != 3 || lines[0].size() != 1 || lines[0][0] < '1' || lines[0][0] > '3')
    return TRowsRecordState::rsTorn;
  Change.Kind = lines[0][0] - '0';
  Change.Name = platform::rtl::Utf8ToString(lines[1]);
  Change.NewName = platform::rtl::Utf8ToString(lines[2]);
  const bool renamed = Change.Kind == kRenameKind;
  // Names read from a file never lead out of the database.
  if (!TQvlCatalog::IsPlainTableName(Change.Name) || renamed != TQvlCatalog::IsPlainTableName(Change.NewName))
    return TRowsRecordState::rsTorn;
  return TRowsRecordState::rsWhole;
}

}  // namespace

bool TQvlCatalog::EnterCatalogRows(TQvlRltnIdx RltnIdx, bool Recorded) {
  CloseGeneratedSystemTables();
  if (FManagementLevel != TQvlManagementLevel::tmlManaged) return true;
  TQvlRelation* relation = SlotOf(RltnIdx);
  TQvlRelation* tables = SlotOf(1);
  TQvlRelation* columns = SlotOf(2);
  if (relation == nullptr || tables == nullptr || columns == nullptr || RltnIdx <= 2) return true;
  const auto* table = dynamic_cast<const TQvlBaseTable*>(relation);
  const String fileName = table != nullptr ? os::ExtractFileName(os::NormalizePath(table->FileName())) : String();
  if (IsSystemFileName(fileName)) return true;
  const String name = relation->StdName().empty() ? relation->Name() : relation->StdName();

  // Entered once: a row of that name (case ignored) already stands for it.
  if (HasTableRow(name)) return true;

  // Entering the table is a definition change: outside a transaction its
  // rows are written through, its columns' rows first and its own row,
  // which names the table, last; a kill between leaves the record, and the
  // next opener takes the columns' rows back. Inside one they are part of
  // the transaction.
  const bool through = FServices->GetIsolationLevel() == TQvlIsolationLevel::tilNone;
  const String path = table != nullptr ? table->FileName() : String();
  TmkFileSystem* fs = table != nullptr ? FServices->DetermineFileSystem(ExtractFileDirCompat(path)) : nullptr;
  std::unique_ptr<TQvlLockFile> session;
  bool recorded = false;
  if (through && Recorded && fs != nullptr && KeepsRowsRecord(path)) {
    try {
      session = RestructureSession(path);
    } catch (const EQvlEngine&) {
      return false;
    }
    if (BeginRowsChange(TRowsChange::rcRows, path, name) < 0) return false;
    recorded = true;
  }
  const auto failed = [&] {
    if (recorded) FinishRowsChange(*fs, path, true);
    return false;
  };

  // The catalog writes 8-bit text; the key column is never written.
  TQvlAccessor columnRows(columns, kQvlCatalogTag);
  for (int32_t i = 1; i <= relation->ColumnCount(); ++i) {
    if (columnRows.Append() < 0) return failed();
    columnRows.SetAsStringA(1, platform::rtl::StringToAnsi(name), false);
    if (columns->ColumnCount() >= 2) {
      columnRows.SetAsStringA(2, platform::rtl::StringToAnsi(relation->GetFieldName(i)), false);
    }
    if (columns->ColumnCount() >= 3) {
      columnRows.SetAsStringA(3, platform::rtl::StringToAnsi(IntToStr(relation->GetDataType(i))), false);
    }
    if (columnRows.Post() < 0) return failed();
  }
  if (through && WriteRowsThrough(2) < 0) return failed();
  TQvlAccessor tableRows(tables, kQvlCatalogTag);
  if (tableRows.Append() < 0) return failed();
  tableRows.SetAsStringA(1, platform::rtl::StringToAnsi(name), false);
  if (tables->ColumnCount() >= 2) tableRows.SetAsStringA(2, platform::rtl::StringToAnsi(fileName), false);
  if (tableRows.Post() < 0 || (through && WriteRowsThrough(1) < 0)) return failed();
  if (recorded) EndRowsChange(path);
  return true;
}

void TQvlCatalog::DeleteCatalogRows(const String& TableName) {
  // Temporary tables (generated tables among them) are not in the catalog.
  if (const TQvlRelation* relation = FindRelation(TableName); relation != nullptr && relation->Temporary) return;
  CloseGeneratedSystemTables();
  if (FManagementLevel != TQvlManagementLevel::tmlManaged) return;
  TQvlRelation* tables = SlotOf(1);
  TQvlRelation* columns = SlotOf(2);
  if (tables == nullptr || columns == nullptr) return;
  // On the disk before the table's files go, its own row first: the record
  // of the change then says whether the table goes (its row is gone) or
  // stays whole (its row and its columns' rows are there).
  DeleteRowsNamed(*tables, TableName, false);
  WriteRowsThrough(1);
  DeleteRowsNamed(*columns, TableName, true);
  WriteRowsThrough(2);
}

bool TQvlCatalog::HasTableRow(const String& Name) {
  TQvlRelation* tables = SlotOf(1);
  if (tables == nullptr) return false;
  const TRelationReadLock readLock(*tables);
  if (readLock.Result() < 0) return false;
  std::vector<uint8_t> record(static_cast<size_t>(tables->RecordSize()));
  for (int32_t recNo = tables->GetFirstRecordNo(); recNo > 0; recNo = tables->GetNextRecordNo(recNo)) {
    if (tables->ReadRecord(recNo, record.data()) >= 0 && IsTableNameEqual(FirstColumn(*tables, record.data()), Name))
      return true;
  }
  return false;
}

int16_t TQvlCatalog::WriteRowsThrough(TQvlRltnIdx Idx) {
  auto* table = dynamic_cast<TQvlBaseTable*>(SlotOf(Idx));
  return table != nullptr ? table->FlushToDisk() : int16_t{0};
}

// ---------------------------------------------------------------- records of changes of the rows

String TQvlCatalog::RowsRecordName(const String& Path) { return Path + kRowsRecordSuffix; }

bool TQvlCatalog::IsRowsRecordName(const String& Name) { return StringView(Name).ends_with(kRowsRecordSuffix); }

bool TQvlCatalog::KeepsRowsRecord(const String& Path) const {
  if (FManagementLevel != TQvlManagementLevel::tmlManaged || FReadOnly || SlotOf(1) == nullptr ||
      SlotOf(2) == nullptr || FServices->GetIsolationLevel() != TQvlIsolationLevel::tilNone) {
    return false;
  }
  const String name = TableBaseName(Path);
  if (name.empty() || IsSystemFileName(name) || !IsWithinDatabase(Path)) return false;
  // A session's private tables are in no catalog (unless its private
  // folder is the database's own).
  const String dir = os::ExcludeTrailingPathDelimiter(os::ExtractFilePath(os::NormalizePath(Path)));
  const String own = os::ExcludeTrailingPathDelimiter(os::NormalizePath(FServices->PrivateDir()));
  return dir.empty() || own.empty() || !SameText(dir, own) ||
         (!IsSingleFile() && SameText(dir, os::ExcludeTrailingPathDelimiter(os::NormalizePath(FLocation))));
}

int16_t TQvlCatalog::BeginRowsChange(TRowsChange Kind, const String& Path, const String& Name, const String& NewName) {
  TmkFileSystem* fs = FServices->DetermineFileSystem(ExtractFileDirCompat(Path));
  const String record = RowsRecordName(Path);
  if (fs == nullptr) return FServices->SetLastError(kMsgFileWriteError, {record});
  std::string text(kRowsRecordHead);
  text += std::to_string(static_cast<int>(Kind)) + "\n" + platform::rtl::StringToUtf8(Name) + "\n" +
          platform::rtl::StringToUtf8(NewName) + "\n";
  text += RowsCheckLine(text);
  if (FileMayExist(*fs, record)) fs->DeleteFile(record);
  const int32_t handle = fs->CreateFile(record);
  if (!TmkFileSystem::IsValidHandle(handle)) return FServices->SetLastError(kMsgFileWriteError, {record});
  bool written = false;
  try {
    written = fs->FileWrite(handle, 0, text.data(), static_cast<int32_t>(text.size())) ==
                  static_cast<int32_t>(text.size()) &&
              (!FDeepFlush || fs->SyncFile(handle));
  } catch (const std::exception&) {
    written = false;
  }
  fs->CloseFile(handle);
  // Whole in the file system (on the disk under secure flush) before
  // anything it speaks for changes.
  written = written && (FDeepFlush ? fs->SyncFolder(record) : fs->FlushFolder(record));
  if (written) {
    FLiveRowsRecords.insert(fs->ExpandFileName(record));
    return 0;
  }
  fs->DeleteFile(record);
  return FServices->SetLastError(kMsgFileWriteError, {record});
}

void TQvlCatalog::EndRowsChange(const String& Path, bool Keep) {
  TmkFileSystem* fs = FServices->DetermineFileSystem(ExtractFileDirCompat(Path));
  const String record = RowsRecordName(Path);
  if (fs == nullptr) return;
  FLiveRowsRecords.erase(fs->ExpandFileName(record));
  if (!Keep && fs->DeleteFile(record)) SettleFolder(*fs, record);
}

bool TQvlCatalog::FinishRowsChange(TmkFileSystem& Fs, const String& Path, bool Held) {
  const String record = RowsRecordName(Path);
  // A change this catalog runs is its own to finish.
  if (!Held && FLiveRowsRecords.contains(Fs.ExpandFileName(record))) return true;
  TRowsRecord change;
  const TRowsRecordState state = ReadRowsRecord(Fs, record, change);
  if (state == TRowsRecordState::rsNone || state == TRowsRecordState::rsForeign) return true;
  // A record speaks of the table it lies beside: one naming another is no
  // change of this table's, and is left alone.
  const String table = TQvlRelation::CalcStdTableName(TableBaseName(Path));
  if (state == TRowsRecordState::rsWhole && CompareTextBuiltIn(TQvlRelation::CalcStdTableName(change.Name), table) != 0)
    return true;
  // The rows are written by this catalog: a read-only one leaves the record
  // to a writer.
  if (FReadOnly || SlotOf(1) == nullptr || SlotOf(2) == nullptr || !SlotOf(1)->Active() || !SlotOf(2)->Active())
    return false;
  std::unique_ptr<TQvlLockFile> session;
  // A change session this catalog holds for the name is as good as Held.
  if (!Held && !FHeldSessions.contains(ChangeSessionKey(Path))) {
    try {
      session = RestructureSession(Path);
    } catch (const EQvlEngine&) {
      return false;
    }
    // A live change holds the session: the record is its own.
    if (session && !session->LockExclusive()) return true;
  }
  bool done = true;
  if (state == TRowsRecordState::rsWhole) {
    switch (static_cast<TRowsChange>(change.Kind)) {
      case TRowsChange::rcTable:
      case TRowsChange::rcRows:
        if (!HasTableRow(change.Name)) {
          DeleteRowsNamed(*SlotOf(2), change.Name, true, false);
          done = WriteRowsThrough(2) >= 0;
          if (done && change.Kind == static_cast<int>(TRowsChange::rcTable)) done = DeleteTableFilesOf(Fs, Path);
        }
        break;
      case TRowsChange::rcRename: {
        const String renamed = os::ExtractFilePath(Path) + change.NewName + os::ExtractFileExt(Path);
        if (Fs.FileExists(renamed) && !Fs.FileExists(Path)) {
          RenameCatalogRows(change.Name, change.NewName);
          done = WriteRowsThrough(1) >= 0 && WriteRowsThrough(2) >= 0;
        }
        break;
      }
    }
  }
  // A torn record was cut while it was written: nothing followed it.
  if (done) {
    FLiveRowsRecords.erase(Fs.ExpandFileName(record));
    if (Fs.DeleteFile(record)) SettleFolder(Fs, record);
  }
  if (session) session->UnlockExclusive();
  return done;
}

void TQvlCatalog::FinishRowsChanges(TmkFileSystem& Fs) {
  std::vector<String> records;
  TmkFindFileRec rec;
  rec.ExcludeAttr = faDirectory;
  const StringView suffix(kRowsRecordSuffix);
  for (bool found = Fs.FindFirstFile(String(u"*") + kRowsRecordSuffix, 0, rec); found; found = Fs.FindNextFile(rec)) {
    if ((rec.Attr & faDirectory) == 0 && rec.Name.size() > suffix.size() && StringView(rec.Name).ends_with(suffix))
      records.push_back(rec.Name.substr(0, rec.Name.size() - suffix.size()));
  }
  Fs.FindFileClose(rec);
  for (const String& path : records) FinishRowsChange(Fs, path, false);
}

}  // namespace engine
