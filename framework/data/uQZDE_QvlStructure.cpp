// Structure check and update of the data environment on the engine: each
// dictionary table compared with its physical table and brought in line by
// CREATE, ALTER, CREATE INDEX and DROP INDEX statements; update scripts.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "engine/client/components/QvlDataSetTable.h"
#include "engine/client/components/QvlDatabase.h"
#include "framework/data/uQZDE_Qvl.h"
#include "framework/rtl/TextFile.h"
#include "platform/data/DataDefs.h"
#include "platform/os/File.h"
#include "platform/os/Path.h"

namespace framework {

using engine::components::TQvlDatabase;
using engine::components::TQvlTable;
using platform::data::TFieldType;
using platform::data::TIndexDef;
using platform::rtl::IntToStr;
using platform::rtl::SameText;

namespace {

constexpr int32_t kTableLevel = 6;
constexpr const char16_t* kCollation = u"Quorvel";
const String kScriptSeparator = u"\r\nGO\r\n";

// The type name of a physical column, as the dictionary writes types.
String TypeName(TFieldType aType) {
  switch (aType) {
    case TFieldType::ftString: return u"VARCHAR";
    case TFieldType::ftInteger: return u"INTEGER";
    case TFieldType::ftBoolean: return u"BOOLEAN";
    case TFieldType::ftFloat: return u"FLOAT";
    case TFieldType::ftDate: return u"DATE";
    case TFieldType::ftTime: return u"TIME";
    case TFieldType::ftDateTime: return u"TIMESTAMP";
    case TFieldType::ftAutoInc: return u"AUTOINC";
    case TFieldType::ftBlob: return u"LONGVARBINARY";
    case TFieldType::ftMemo: return u"LONGVARCHAR";
    case TFieldType::ftWideString: return u"VARWCHAR";
    case TFieldType::ftWideMemo: return u"LONGVARWCHAR";
    default: return String();
  }
}

// A default expression with one level of single quotes removed: 'it''s'
// gives it's; a text that is no quoted literal stays as it is.
String Unquoted(StringView aText) {
  if (aText.size() < 2 || aText.front() != u'\'' || aText.back() != u'\'') return String(aText);
  String out;
  const StringView inner = aText.substr(1, aText.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    if (inner[i] == u'\'' && i + 1 < inner.size() && inner[i + 1] == u'\'') ++i;
  }
  return out;
}

// The names of an index's fields joined by ";", all or the descending ones.
String JoinedFieldNames(const TQZDEDDIndex& aIndex, bool aDescendingOnly) {
  String out;
  for (const auto& field : aIndex) {
    if (aDescendingOnly && field->Direction() != aifdDescending) continue;
    if (!out.empty()) out += u";";
    out += field->FieldName();
  }
  return out;
}

// What the check needs of a physical index definition, kept while the
// table is closed for the statements.
struct TPhysicalIndex {
  String Name;
  String Fields;
  String DescFields;
  bool Primary = false;
  bool Unique = false;
};

std::vector<TPhysicalIndex> PhysicalIndexes(TQvlTable& aTable) {
  std::vector<TPhysicalIndex> out;
  for (int32_t i = 0; i < aTable.IndexDefs().Count(); ++i) {
    const TIndexDef& def = aTable.IndexDefs().Items(i);
    out.push_back({def.Name(), def.Fields(), def.DescFields(), (def.Options() & platform::data::ixPrimary) != 0,
                   (def.Options() & platform::data::ixUnique) != 0});
  }
  return out;
}

bool IndexMatches(const TPhysicalIndex& aDef, const TQZDEDDIndex& aIndex) {
  return SameText(JoinedFieldNames(aIndex, false), aDef.Fields) &&
         SameText(JoinedFieldNames(aIndex, true), aDef.DescFields) && aDef.Unique == aIndex.Unique();
}

// The physical primary index: the last definition marked primary.
std::optional<TPhysicalIndex> PrimaryIndex(const std::vector<TPhysicalIndex>& aIndexes) {
  std::optional<TPhysicalIndex> found;
  for (const TPhysicalIndex& index : aIndexes) {
    if (index.Primary) found = index;
  }
  return found;
}

const TPhysicalIndex* FindIndex(const std::vector<TPhysicalIndex>& aIndexes, StringView aName) {
  for (const TPhysicalIndex& index : aIndexes) {
    if (SameText(index.Name, aName)) return &index;
  }
  return nullptr;
}

// A script file's text: a byte-order mark chooses UTF-8 or UTF-16, a file
// without one is UTF-8 when valid, any other Windows-1252.
String DecodeScript(const std::string& aBytes) {
  return TextFileBytesToString(aBytes, platform::rtl::kCodePage1252);
}

// The pieces between separator lines; a text ending with a separator gives
// an empty last piece.
std::vector<String> SplitScript(StringView aText) {
  std::vector<String> pieces;
  size_t from = 0;
  for (size_t at; (at = aText.find(kScriptSeparator, from)) != StringView::npos; from = at + kScriptSeparator.size()) {
    pieces.emplace_back(aText.substr(from, at - from));
  }
  pieces.emplace_back(aText.substr(from));
  return pieces;
}

}  // namespace

// ------------------------------------------------------ dictionary table

TQZDEDDTable_QVL::TQZDEDDTable_QVL(TQZDEDDStructure* aParent) : TQZDEDDTable(aParent) {}

String TQZDEDDTable_QVL::GetTableOptions() const {
  return u" LEVEL " + IntToStr(kTableLevel) + u" COLLATE " + kCollation;
}

namespace {

// The environment of a dictionary table on the engine, with its databases
// checked.
TQZDEnvironment_QVL& QvlEnvironment(const TQZDEDDTable& aTable) {
  auto* env = dynamic_cast<TQZDEnvironment_QVL*>(aTable.Environment());
  if (env == nullptr) throw EQZDEError(u"Keine Datenbank.");
  env->CheckDataBase();
  return *env;
}

// The component the table lives on: read-write for persistent tables, the
// temporary one for the others.
TQvlDatabase& TableDataBase(TQZDEnvironment_QVL& aEnv, const TQZDEDDTable& aTable) {
  TQvlDatabase* db = aTable.Persistent() ? aEnv.RWDatabase() : aEnv.TempDatabase();
  if (db == nullptr) throw EQZDEError(u"Keine Datenbank.");
  return *db;
}

std::unique_ptr<TQvlTable> NewTableComponent(TQvlDatabase& aDatabase, StringView aTableName) {
  auto table = std::make_unique<TQvlTable>();
  table->SetDatabaseName(aDatabase.DatabaseName());
  table->SetExclusive(false);
  table->SetTableName(aTableName);
  return table;
}

}  // namespace

namespace {

// "ALTER TABLE ..." with an item for every column that differs from the
// dictionary; empty when none does.
String BuildAlterText(const TQZDEDDTable& aDDTable, TQvlTable& aTable) {
  TQZDEnvironment* env = aDDTable.Environment();
  const TQZDEDDFieldList& fields = aDDTable.Fields();
  auto& defs = aTable.FieldDefsQvl();
  std::vector<String> items;
  for (const auto& ddField : fields) {
    auto* def = defs.Find(ddField->FieldName());
    if (def == nullptr) {
      items.push_back(u"ADD " + ddField->GetCreateText());
      continue;
    }
    // A time stamp column is kept whatever its definition.
    if (def->Name() == u"TIMESTAMP") continue;
    TQZDEDDField physical(nullptr);
    physical.SetFieldName(def->Name());
    physical.SetLength(def->Size());
    physical.SetDataType(TypeName(def->DataType()));
    physical.SetNull(def->Nullable());
    physical.SetDefaultValue(Unquoted(def->CalcExpression()));
    if (!physical.Compare(*ddField)) items.push_back(u"MODIFY COLUMN " + ddField->GetCreateText());
  }
  for (int32_t i = 0; i < defs.Count(); ++i) {
    const String physicalName = defs.Items(i).Name();
    if (fields.Find(physicalName) == nullptr) items.push_back(u"DROP COLUMN " + env->QuoteObject(physicalName));
  }
  if (items.empty()) return String();
  String text = u"ALTER TABLE " + env->QuoteObject(aDDTable.TableName()) + u" ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += u", ";
    text += items[i];
  }
  return text;
}

}  // namespace

bool TQZDEDDTable_QVL::CheckTable(bool aDoChanges) {
  TQZDEnvironment_QVL& env = QvlEnvironment(*this);
  env.DoMessage(ddmtInformation, u"Prüfe: " + TableName() + u" (" + DisplayName() + u")");
  TQvlDatabase& db = TableDataBase(env, *this);
  const auto table = NewTableComponent(db, TableName());
  const String name = TableName();
  const String quoted = env.QuoteObject(name);

  if (!table->Exists()) {
    env.DoMessage(ddmtWarning, u"Tabelle: " + name + u" nicht vorhanden");
    if (!aDoChanges) return true;
    const String create = GetCreateTableText();
    env.DoMessage(ddmtSql, u"Tabelle erstellen: " + create);
    return env.ExecuteOn(create, db) != -1;
  }

  table->Open();
  bool ok = true;
  if (table->TableLevel() < kTableLevel) {
    env.DoMessage(ddmtWarning, u"Tabelle: " + name + u" Tabellenlevel muss von " + IntToStr(table->TableLevel()) +
                                   u" auf " + IntToStr(kTableLevel) + u" geändert werden.");
    if (aDoChanges) {
      table->Close();
      ok = env.ExecuteOn(u"ALTER TABLE " + quoted + u" LEVEL " + IntToStr(kTableLevel), db) != -1;
      table->Open();
    }
  }
  if (!SameText(table->Collation(), kCollation)) {
    env.DoMessage(ddmtWarning, u"Tabelle: " + name + u" Sortierung muss von " + table->Collation() + u" auf " +
                                   kCollation + u" geändert werden.");
    if (aDoChanges) {
      table->Close();
      ok = ok && env.ExecuteOn(u"ALTER TABLE " + quoted + u" COLLATE " + kCollation, db) != -1;
      table->Open();
    }
  }

  const String alter = BuildAlterText(*this, *table);
  table->Close();
  if (alter.empty()) return ok;
  env.DoMessage(ddmtWarning, u"Tabelle: " + name + u" Felder müssen geändert werden.");
  env.DoMessage(ddmtSql, u"Tabelle ändern: " + alter);
  if (!aDoChanges) return true;
  return ok && env.ExecuteOn(alter, db) != -1;
}


bool TQZDEDDTable_QVL::CheckIndexes(bool aDoChanges) {
  TQZDEnvironment_QVL& env = QvlEnvironment(*this);
  TQvlDatabase& db = TableDataBase(env, *this);
  const auto table = NewTableComponent(db, TableName());
  // A table that test mode found missing has no indexes to compare; its
  // absence is reported already.
  if (!table->Exists()) return true;
  table->Open();
  const String quoted = env.QuoteObject(TableName());
  bool ok = true;

  const TQZDEDDIndex& primary = IndexDefinition().Primary();
  if (primary.Count() > 0) {
    const String addPrimary = u"ALTER TABLE " + quoted + u" ADD PRIMARY KEY (" + primary.GetCreateText() + u")";
    const std::optional<TPhysicalIndex> physical = PrimaryIndex(PhysicalIndexes(*table));
    if (physical && !IndexMatches(*physical, primary)) {
      env.DoMessage(ddmtWarning, u"Primär-Index geändert, wird neu erstellt." + quoted + u"." + physical->Name);
      if (aDoChanges) {
        table->Close();
        ok = ok && env.ExecuteOn(u"ALTER TABLE " + quoted + u" DROP CONSTRAINT " + physical->Name, db) != -1;
        ok = ok && env.ExecuteOn(addPrimary, db) != -1;
        table->Open();
      }
    } else if (!physical) {
      env.DoMessage(ddmtWarning, u"Primär-Index wird neu erstellt:  " + quoted);
      if (aDoChanges) {
        table->Close();
        ok = ok && env.ExecuteOn(addPrimary, db) != -1;
        table->Open();
      }
    }
  }

  // The statements below run with the table closed.
  const std::vector<TPhysicalIndex> indexes = PhysicalIndexes(*table);
  table->Close();

  const auto createIndex = [&](const TQZDEDDIndex& aIndex) {
    env.DoMessage(ddmtInformation, u"Index anlegen:  " + quoted + u"." + aIndex.IndexName());
    if (!aDoChanges) return true;
    return env.ExecuteOn(u"CREATE " + String(aIndex.Unique() ? u"UNIQUE" : u"") + u" INDEX " + aIndex.IndexName() +
                             u" ON " + quoted + u" (" + aIndex.GetCreateText() + u")",
                         db) != -1;
  };
  const auto dropIndex = [&](const String& aIndexName) {
    env.DoMessage(ddmtInformation, u"Index löschen:  " + quoted + u"." + aIndexName);
    if (!aDoChanges) return true;
    return env.ExecuteOn(u"DROP INDEX " + quoted + u"." + aIndexName, db) != -1;
  };

  for (const auto& index : IndexDefinition()) {
    if (index->IndexName().empty()) continue;
    const TPhysicalIndex* physical = FindIndex(indexes, index->IndexName());
    if (physical == nullptr || physical->Primary) {
      ok = ok && createIndex(*index);
    } else if (!IndexMatches(*physical, *index)) {
      ok = ok && dropIndex(physical->Name);
      ok = ok && createIndex(*index);
    }
  }
  // The engine's own indexes (of auto-increment columns and the like) are
  // not the dictionary's to drop.
  for (const TPhysicalIndex& physical : indexes) {
    if (physical.Name.empty() || physical.Primary) continue;
    if (engine::components::table_text::IsEngineOwnedIndexName(physical.Name)) continue;
    if (IndexDefinition().Find(physical.Name) == nullptr) ok = ok && dropIndex(physical.Name);
  }
  return ok;
}

// ------------------------------------------------------------ environment

namespace {

// Runs the update script of aVersion from the "db" folder of the shared
// folder when there is one; a failing piece is reported and the next runs.
void RunUpdateScript(TQZDEnvironment_QVL& aEnv, int32_t aVersion) {
  const String name = u"dbupdate_pre_" + IntToStr(aVersion);
  const String path = platform::os::IncludeTrailingPathDelimiter(aEnv.SharedFolder()) + u"db/" + name + u".sql";
  if (!platform::os::FileExists(path)) return;
  aEnv.DoMessage(ddmtInformation, u"Updatescript: " + name + u" wird ausgeführt.");
  std::string bytes;
  if (!ReadFileBytes(path, bytes)) {
    aEnv.DoMessage(ddmtError, u"Updatescript: " + name + u" kann nicht gelesen werden.");
    return;
  }
  for (const String& piece : SplitScript(DecodeScript(bytes))) {
    try {
      aEnv.ExecSQL(piece);
    } catch (const std::exception&) {
      aEnv.DoMessage(ddmtError, u"SQL fehlgeschlagen: " + piece);
    }
  }
}

}  // namespace

bool TQZDEnvironment_QVL::DoStructureUpdate() {
  CheckDataBase();
  TStringList tables;
  FRWDatabase->GetTableNames(tables, false);
  bool hasOptions = false;
  for (size_t i = 0; i < tables.Count(); ++i) hasOptions = hasOptions || SameText(tables[i], u"_options");
  if (hasOptions) {
    const int32_t version = OptionGetInt(u"_dd_tables_version", 0);
    if (version < FStructure->Version()) {
      // Versions are never negative; a damaged value does not make the
      // loop walk through billions of numbers.
      for (int32_t n = std::max(version, 0); n <= FStructure->Version(); ++n) RunUpdateScript(*this, n);
    }
  }

  if (!FStructure->Check(true)) return false;

  platform::os::TDirEntry info;
  if (platform::os::GetFileInfo(FXMLDD, info)) OptionSetDate(u"_dd_datetime", std::floor(info.ModifiedTime));
  OptionSetInt(u"_dd_tables_version", FStructure->Version());
  return true;
}


bool TQZDEnvironment_QVL::NeedStructureUpdate() {
  platform::os::TDirEntry info;
  if (!platform::os::GetFileInfo(FXMLDD, info)) return false;
  return std::floor(OptionGetDate(u"_dd_datetime", 0)) != std::floor(info.ModifiedTime);
}

}  // namespace framework
