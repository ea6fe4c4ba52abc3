// Data-definition executors: each reads its parsed statement and makes one
// call of the catalog (create, restructure, delete a table) or of the base
// table (create, rebuild, delete an index).
#include "engine/sql/exec/QvlDdlCommands.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "engine/sql/pl/QPlScanner.h"
#include "engine/sql/tree/QvlSqlDefinitionCommands.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/Path.h"

namespace engine {

namespace {

// Results of the data-definition executors.
constexpr int16_t kTableNotOpen = -1;
// Shared by each way CreateTable can fail: a name that is not plain, a column type the engine does
// not build, or a negative answer of the catalog, whose own number is not passed on.
constexpr int16_t kTableNotCreated = -14;
// Given by UPDATE INDEX and DROP INDEX when the name matches neither an ordinary nor a full-text
// index.
constexpr int16_t kIndexNotFound = -16;
constexpr int16_t kTableNotOpened = -50;
constexpr int16_t kUnknownCreate = -52;
constexpr int16_t kOperationFailed = -60;
constexpr char16_t kAllIndexes[] = u"*";

// Opens the target named by the statement: the relation index, or a
// negative result. Names from a statement name tables of the database only.
int16_t OpenTarget(TQvlCommand& Command, bool WithRelTables) {
  const String& name = Command.SqlCommand()->TableName();
  // The name is tested before the catalog is asked, so a name that fails the test never reaches
  // TryOpenTable from here.
  if (!TQvlCatalog::IsPlainTableName(name)) return Command.RecordError(kMsgFileNotFound, {name});
  return Command.Catalog()->TryOpenTable(name, String(), kQvlRightsAccess, WithRelTables, true);
}

// OpenTables answers only a failure.
int16_t OnlyFailure(int16_t Result) { return Result < 0 ? Result : 0; }

// The open base table the statement names; null when there is none.
TQvlBaseTable* OpenBaseTable(const TQvlCommand& Command) {
  // This only looks the table up and opens nothing: the executors that call it rely on OpenTables
  // having opened the target first. An index of zero or less counts as not found.
  const TQvlRltnIdx rltnIdx = Command.Catalog()->FindRltnIdx(Command.SqlCommand()->TableName());
  if (rltnIdx <= 0) return nullptr;
  // The cast turns away a relation of another kind, and a table that is not active counts as
  // absent too, so callers have one null test to make.
  auto* table = dynamic_cast<TQvlBaseTable*>(Command.Catalog()->GetRelation(rltnIdx));
  return table != nullptr && table->Active() ? table : nullptr;
}

// The target is managed: the statement takes no lock on it.
void AddManagedTarget(const TQvlCommand& Command, TQvlTouchedRelations& Relations) {
  // A name the catalog does not know adds nothing, as when a CREATE TABLE names a table that does
  // not exist yet.
  const TQvlRltnIdx rltnIdx = Command.Catalog()->FindRltnIdx(Command.SqlCommand()->TableName());
  if (rltnIdx > 0) Relations.AddManaged(rltnIdx);
}

// The ordinary index of that name (system names included); -1 when none.
// Nothing is recorded.
int16_t FindOrdinaryIndex(TQvlBaseTable& Table, const String& IndexName) {
  // From level 4 on, sys_Primary stands for the primary index whatever its file is called. On
  // lower levels the word is treated like any other name.
  if (Table.Level() >= 4 && CompareTextBuiltIn(IndexName, u"sys_Primary") == 0) return Table.PrimIndexNo();
  String name = IndexName;
  // Up to level 3 a name without an extension gets .ind before the comparison: ByName is looked
  // for as ByName.ind, while ByName.idx stays as it is.
  if (Table.Level() <= 3 && platform::os::ExtractFileExt(name).empty()) name += u".ind";
  // Index numbers may have gaps, so a null file is skipped and the search goes on to LastIndexNo.
  for (int32_t n = Table.FirstIndexNo(); n <= Table.LastIndexNo(); ++n) {
    TQvlIndexFile* file = Table.GetIndexFile(static_cast<TQvlIndexNo>(n));
    if (file != nullptr && file->IsSameName(name)) return static_cast<int16_t>(n);
  }
  // Zero can be a valid index number, since callers accept everything from 0 up; that is why a
  // negative value means none.
  return -1;
}

// The engine column of definition Index; an AUTOINC column starts at the
// number the statement gives (1 when it gives none).
std::unique_ptr<TQvlColumnDef> CreateColumn(const TQvlSqlTableDefinitionCommand& Command, int32_t Index,
                                            const TQvlServices& Services) {
  std::unique_ptr<TQvlColumnDef> column = Command.CreateColumnDef(Index, Services);
  // A start value below 1 means not set yet. The definition carries the AUTOINC start in its
  // precision: 100 gives 100, 0 gives 1. A null column fails the cast and is returned as null,
  // which callers report as an unknown type.
  if (auto* recordId = dynamic_cast<TQvlRecordIdColumnDef*>(column.get()); recordId && recordId->StartValue < 1) {
    const int32_t start = Command.GetColumnDefinition(Index)->Precision();
    recordId->StartValue = start >= 1 ? start : 1;
  }
  return column;
}

// Clones of Source's definitions, minus those the statement drops.
void CloneKept(const TQvlSqlAlterTableCommand& Alter, int32_t Count,
               const std::function<TQvlNamedDef*(int32_t)>& Item, TQvlNamedDefs& Target) {
  // Item is asked with numbers from 0 to Count - 1 and may answer null. Target receives clones, so
  // the table's own definitions stay untouched while the new set is put together.
  for (int32_t i = 0; i < Count; ++i) {
    const TQvlNamedDef* def = Item(i);
    if (def == nullptr) continue;
    bool dropped = false;
    for (int32_t k = 0; k < Alter.GetDeletedConstraintCount() && !dropped; ++k)
      dropped = CompareTextBuiltIn(def->Name(), Alter.GetDeletedConstraintName(k)) == 0;
    if (!dropped) Target.Add(def->Clone());
  }
}

// The statement keeps its definitions; the target gets copies of its own.
void CloneAll(const TQvlNamedDefs& Source, TQvlNamedDefs& Target) {
  for (int32_t i = 0; i < Source.Count(); ++i) Target.Add(Source.GetNamedDef(i)->Clone());
}

}  // namespace

// ---------------------------------------------------------------------------
// CREATE

int16_t TQvlCreateCommand::OpenTables() {
  // The other two kinds answer 0: a CREATE TABLE has no table to open yet, and CreateFulltextIndex
  // opens its table itself during Execute.
  if (dynamic_cast<TQvlSqlCreateIndexCommand*>(SqlCommand()) == nullptr) return 0;
  return OnlyFailure(OpenTarget(*this, true));
}

// The type tests here are what make the static casts in the three private methods valid, so those
// methods must be reached only through the matching branch.
int32_t TQvlCreateCommand::Execute() {
  if (dynamic_cast<TQvlSqlCreateTableCommand*>(SqlCommand()) != nullptr) return CreateTable();
  if (dynamic_cast<TQvlSqlCreateIndexCommand*>(SqlCommand()) != nullptr) return CreateIndex();
  if (dynamic_cast<TQvlSqlCreateFulltextIndexCommand*>(SqlCommand()) != nullptr) return CreateFulltextIndex();
  return kUnknownCreate;
}

// The name, the checks and the columns are all dealt with before the catalog is called, so a bad
// name or column type returns without anything having been created.
int32_t TQvlCreateCommand::CreateTable() {
  const auto& create = static_cast<const TQvlSqlCreateTableCommand&>(*SqlCommand());
  TQvlCatalog& catalog = *Catalog();
  const String& name = create.TableName();
  if (!TQvlCatalog::IsPlainTableName(name)) {
    RecordError(kMsgInvalidTableName, {name});
    return kTableNotCreated;
  }
  TQvlNamedDefs checks;
  for (int32_t i = 0; i < create.CheckCount(); ++i) checks.Add(create.CreateCheckDef(i));
  TQvlColumnDefs columns;
  for (int32_t i = 0; i < create.ColumnCount(); ++i) {
    std::unique_ptr<TQvlColumnDef> column = CreateColumn(create, i, catalog.Services());
    // A null column means that no engine column exists for the type. The message names the column,
    // and the definitions gathered so far go with the locals.
    if (column == nullptr) {
      RecordError(kMsgUnknownColumnType, {create.GetColumnDefinition(i)->ColumnName()});
      return kTableNotCreated;
    }
    columns.Add(std::move(column));
  }
  const int16_t result =
      catalog.CreateTable(name, create.Language(), create.SecurityLevel(), create.Key(), create.Level(),
                          create.Capacity(), columns, &create.CandidateKeys(), &checks, &create.ForeignKeys(),
                          nullptr, TRelFieldsMode::rfmAll, nullptr);
  if (result < 0) return kTableNotCreated;
  // Reached only after a successful create, with the same name and key, so that the catalog knows
  // the new table under them. The caller gets the result of CreateTable, not that of AddTable.
  catalog.AddTable(name, create.Key(), kQvlRightsAccess, false);
  return result;
}

int32_t TQvlCreateCommand::CreateIndex() {
  const auto& create = static_cast<const TQvlSqlCreateIndexCommand&>(*SqlCommand());
  const int16_t rltnIdx = OpenTarget(*this, true);
  // Both a failed open and a relation that is not a base table end as null here, and so share the
  // error below.
  auto* table = rltnIdx > 0 ? dynamic_cast<TQvlBaseTable*>(Catalog()->GetRelation(rltnIdx)) : nullptr;
  if (table == nullptr) {
    RecordError(kMsgUnknownIdentifier, {create.TableName()});
    return kTableNotOpened;
  }
  const int16_t result =
      table->CreateUserIndex(create.IndexName(), create.GetQvlIndexExpression(), create.Unique(), 0, TQvlProgressFunc());
  // Positive results become 0; only a failure keeps its number.
  return result < 0 ? result : 0;
}

int32_t TQvlCreateCommand::CreateFulltextIndex() {
  const auto& create = static_cast<const TQvlSqlCreateFulltextIndexCommand&>(*SqlCommand());
  const int16_t rltnIdx = OpenTarget(*this, true);
  auto* table = rltnIdx > 0 ? dynamic_cast<TQvlBaseTable*>(Catalog()->GetRelation(rltnIdx)) : nullptr;
  if (table == nullptr) {
    RecordError(kMsgUnknownIdentifier, {create.TableName()});
    return kTableNotOpened;
  }
  // The dictionary is found among the open tables.
  if (!create.DictionaryName().empty() && TQvlCatalog::IsPlainTableName(create.DictionaryName()))
    Catalog()->TryOpenTable(create.DictionaryName(), String(), kQvlRightsAccess, true, false);
  // The table takes the field list as one text, joined by commas without spaces: Title and Body
  // become Title,Body.
  String fields;
  for (size_t i = 0; i < create.FieldNames().Count(); ++i) {
    if (i > 0) fields += u",";
    fields += create.FieldNames()[i];
  }
  const int16_t result = table->CreateFullTextIndex(create.IndexName(), fields, create.DictionaryName(),
                                                    create.Separators(), TQvlProgressFunc2(), nullptr);
  return result < 0 ? result : 0;
}

// The base class reports first, then the target is added as managed, the same order as in the
// other executors.
void TQvlCreateCommand::GetTouchedRelations(TQvlTouchedRelations& Relations) {
  TQvlDdlCommand::GetTouchedRelations(Relations);
  AddManagedTarget(*this, Relations);
}

// ---------------------------------------------------------------------------
// ALTER TABLE

void TQvlAlterTableCommand::InitColumnMap(TQvlTransferVector& Map, int32_t ColumnCount) {
  // The first kPairs places of FieldNos hold old column numbers, and the places from kPairs on
  // hold the new number for the same entry. Three columns start as 1, 2, 3 in both halves, so each
  // column maps to itself. Columns beyond kPairs get no entry.
  Map.Size = static_cast<uint16_t>(std::min(ColumnCount, TQvlTransferVector::kPairs));
  for (int32_t i = 0; i < Map.Size; ++i) {
    Map.FieldNos[static_cast<size_t>(i)] = static_cast<int16_t>(i + 1);
    Map.FieldNos[static_cast<size_t>(TQvlTransferVector::kPairs + i)] = static_cast<int16_t>(i + 1);
  }
}

// NewNo is a position in the column list as it stands now, not the original number. From 1-1, 2-2,
// 3-3, 4-4, dropping 2 leaves 1-1, 3-2, 4-3; dropping 2 again removes old column 3 and leaves 1-1,
// 4-2.
void TQvlAlterTableCommand::DropFromColumnMap(TQvlTransferVector& Map, int32_t NewNo) {
  int32_t kept = 0;
  for (int32_t i = 0; i < Map.Size; ++i) {
    const int16_t from = Map.FieldNos[static_cast<size_t>(i)];
    int16_t to = Map.FieldNos[static_cast<size_t>(TQvlTransferVector::kPairs + i)];
    if (to == NewNo) continue;
    if (to > NewNo) --to;
    // The entries are closed up in place. This works because kept never runs ahead of i, so a
    // write only reaches entries that have already been read.
    Map.FieldNos[static_cast<size_t>(kept)] = from;
    Map.FieldNos[static_cast<size_t>(TQvlTransferVector::kPairs + kept)] = to;
    ++kept;
  }
  // Old values stay behind the last kept entry; Size alone says which entries count.
  Map.Size = static_cast<uint16_t>(kept);
}

int16_t TQvlAlterTableCommand::OpenTables() { return OnlyFailure(OpenTarget(*this, true)); }

// The whole new table definition is built on copies and handed over in one AlterTable call at the
// end, so an error in any clause returns before the table has been changed.
int32_t TQvlAlterTableCommand::Execute() {
  // Not const, unlike in the other executors: a level the statement leaves out is written back
  // into it below.
  auto& alter = static_cast<TQvlSqlAlterTableCommand&>(*SqlCommand());
  TQvlBaseTable* table = OpenBaseTable(*this);
  if (table == nullptr) return kTableNotOpen;
  TQvlCatalog& catalog = *Catalog();

  // What the statement leaves out stays the table's.
  if (alter.Level() < 1) alter.SetLevel(table->Level());
  // A capacity below 1 and an empty language both mean not given.
  const int32_t capacity = alter.Capacity() < 1 ? table->GetCapacity() : alter.Capacity();
  const String collation = alter.Language().empty() ? table->GetCollationName() : alter.Language();
  // Without ENCRYPTION the table keeps its method and key; a method given
  // without a key keeps the table's key.
  TQvlEncryptionMethod method = table->GetEncryptionMethod();
  String key = table->GetKey();
  if (alter.EncryptionGiven()) {
    method = alter.EncryptionMethod();
    // Changing to no encryption takes the statement's key even when it is empty, so the old key
    // does not linger. With any other method, an empty key leaves the table's key in force.
    if (method == TQvlEncryptionMethod::temNone || !alter.Key().empty()) key = alter.Key();
  }

  // The table counts its columns from 1, while this list counts from 0. The clauses below edit the
  // list, never the table.
  TQvlColumnDefs columns;
  for (int32_t i = 1; i <= table->GetColumnCount(); ++i) {
    std::unique_ptr<TQvlColumnDef> column = table->GetColumnDef(i).Clone();
    // An AUTOINC column goes on from the table's next number.
    if (auto* recordId = dynamic_cast<TQvlRecordIdColumnDef*>(column.get()); recordId && recordId->StartValue < 1)
      recordId->StartValue = std::max(table->ReadNextRecordId(), 1);
    columns.Add(std::move(column));
  }
  TQvlTransferVector map;
  // The map must be filled before the first clause, while list and table still agree; each dropped
  // column then adjusts it.
  InitColumnMap(map, columns.Count());

  // Clauses apply in order to the working list, so each sees the names and positions the earlier
  // ones left. No old name adds a column, no definition drops one, a definition with a type
  // changes the type, and one without a type renames.
  for (int32_t i = 0; i < alter.GetColumnDefinitionCount(); ++i) {
    const String& oldName = alter.GetOldColumnName(i);
    const TQvlSqlColumnDefinition* definition = alter.GetColumnDefinition(i);
    if (oldName.empty()) {
      std::unique_ptr<TQvlColumnDef> column = CreateColumn(alter, i, catalog.Services());
      if (column == nullptr) return RecordError(kMsgUnknownColumnType, {alter.GetNewColumnName(i)});
      // An added column goes to the end and gets no map entry, so no old column feeds it and the
      // existing entries keep their numbers.
      columns.Add(std::move(column));
      continue;
    }
    // The search is in the working list: after a rename in the same statement, a later clause must
    // use the new name.
    const int32_t index = columns.Find(oldName);
    if (index < 0) {
      RecordError(kMsgNotADataField, {oldName});
      return kOperationFailed;
    }
    if (definition == nullptr) {
      columns.Delete(index);
      // The list position counts from 0 and the map from 1, so position 1 removes new number 2. A
      // column added by this same statement has no entry, and nothing is removed for it.
      DropFromColumnMap(map, index + 1);
    } else if (definition->SqlType() != TQvlSqlType::sqlNone) {
      // A new type: the data are converted through the map entry.
      std::unique_ptr<TQvlColumnDef> column = CreateColumn(alter, i, catalog.Services());
      if (column == nullptr) return RecordError(kMsgUnknownColumnType, {oldName});
      // The replacement keeps the column's present name and its position, so the map entry made
      // for it still holds.
      column->Name = columns.GetColumnDef(index)->Name;
      columns.Replace(index, std::move(column));
    } else {
      const String newName = definition->ColumnName();
      columns.GetColumnDef(index)->Name = newName;
      // AutoInc index texts that name the column follow the new name.
      TQPlScanner scanner;
      for (int32_t k = 0; k < columns.Count(); ++k) {
        auto* recordId = dynamic_cast<TQvlRecordIdColumnDef*>(columns.GetColumnDef(k));
        if (recordId != nullptr && !recordId->IndexSpec.empty())
          recordId->IndexSpec = scanner.ReplaceIdentifier(recordId->IndexSpec, oldName, newName);
      }
    }
  }
  // Called after the last clause, since adding, dropping, replacing and renaming all alter the
  // list, and before the list goes to the catalog.
  columns.ColumnDefChanged();

  TQvlNamedDefs keys;
  CloneKept(alter, table->GetCandidateKeyCount(), [&](int32_t I) -> TQvlNamedDef* { return table->GetCandidateKeyDef(I); },
            keys);
  // The statement's own keys are added after the filter and are not tested against the dropped
  // names. Dropping a key and adding one of the same name in one statement therefore leaves the
  // new one. Checks and foreign keys follow the same order.
  CloneAll(alter.CandidateKeys(), keys);
  TQvlNamedDefs checks;
  CloneKept(alter, table->GetConstraintCount(), [&](int32_t I) -> TQvlNamedDef* { return table->GetConstraint(I); },
            checks);
  for (int32_t i = 0; i < alter.GetCheckCount(); ++i) checks.Add(alter.CreateCheckDef(i));
  TQvlNamedDefs foreignKeys;
  CloneKept(alter, table->GetIntegrityRuleCount(),
            [&](int32_t I) -> TQvlNamedDef* { return table->GetIntegrityRule(I); }, foreignKeys);
  CloneAll(alter.ForeignKeys(), foreignKeys);

  // The definitions are locals passed by address and must live until this call returns. Its result
  // goes to the caller unchanged.
  return catalog.AlterTable(table->RltnIdx(), collation, method, key, alter.Level(), capacity, columns, &keys, &checks,
                            &foreignKeys, map, TQvlProgressFunc());
}

void TQvlAlterTableCommand::GetTouchedRelations(TQvlTouchedRelations& Relations) {
  TQvlDdlCommand::GetTouchedRelations(Relations);
  AddManagedTarget(*this, Relations);
}

// ---------------------------------------------------------------------------
// UPDATE INDEX

int16_t TQvlUpdateIndexCommand::OpenTables() { return OnlyFailure(OpenTarget(*this, false)); }

// The target must already be open. The star is handled first and never looked up as an index name.
int32_t TQvlUpdateIndexCommand::Execute() {
  const auto& update = static_cast<const TQvlSqlUpdateIndexCommand&>(*SqlCommand());
  TQvlBaseTable* table = OpenBaseTable(*this);
  if (table == nullptr) {
    RecordError(kMsgTableNotFound, {update.TableName()});
    return kTableNotOpen;
  }
  if (update.IndexName() == kAllIndexes) {
    if (!update.IsFulltext()) {
      const int16_t result = table->RegenIndex(TQvlProgressFunc());
      // Failures are folded into one code; a result of zero or more is passed on as it is.
      return result < 0 ? kOperationFailed : result;
    }
    // One index after the other, each under its own write lock (a refresh
    // of all under one read lock could not take them).
    for (int16_t n = 1; n <= table->GetFullTextIndexCount(); ++n) {
      if (table->GetFullTextIndex(n) != nullptr && table->RefreshFullTextIndex(n, TQvlProgressFunc2(), nullptr) < 0)
        return kOperationFailed;
    }
    return 0;
  }
  int16_t result = 0;
  // With FULLTEXT the ordinary indexes are not searched at all. Without it they come first, and a
  // full-text index is tried only when none has the name.
  const int16_t indexNo = update.IsFulltext() ? -1 : FindOrdinaryIndex(*table, update.IndexName());
  if (indexNo >= 0) {
    result = table->ErzeugeIndexFile(static_cast<TQvlIndexNo>(indexNo), 0, true, TQvlProgressFunc());
  } else {
    const int16_t fulltextNo = table->GetFullTextIndexNo(update.IndexName());
    // Full-text numbers start at 1, so 0 means none here, whereas 0 is a hit for an ordinary
    // index.
    if (fulltextNo < 1) {
      RecordError(kMsgIndexNotFound, {update.IndexName()});
      return kIndexNotFound;
    }
    result = table->RefreshFullTextIndex(fulltextNo, TQvlProgressFunc2(), nullptr);
  }
  // Here any result other than 0 is a failure, positive ones included, unlike the star branch
  // above.
  return result != 0 ? kOperationFailed : 0;
}

void TQvlUpdateIndexCommand::GetTouchedRelations(TQvlTouchedRelations& Relations) {
  TQvlDdlCommand::GetTouchedRelations(Relations);
  AddManagedTarget(*this, Relations);
}

// ---------------------------------------------------------------------------
// DROP

int16_t TQvlDropCommand::OpenTables() { return OnlyFailure(OpenTarget(*this, true)); }

// A DROP TABLE also needs its table open as a base table; otherwise it ends before the catalog is
// asked to delete anything.
int32_t TQvlDropCommand::Execute() {
  const auto& drop = static_cast<const TQvlSqlDropCommand&>(*SqlCommand());
  TQvlBaseTable* table = OpenBaseTable(*this);
  if (table == nullptr) return kTableNotOpen;
  // The table pointer is not used after this call, which deletes the relation it came from.
  if (!drop.ForIndex()) return Catalog()->DeleteTable(drop.TableName(), String(), TRelFieldsMode::rfmAll, {});
  int16_t result = 0;
  // When an ordinary and a full-text index share the name, the ordinary one is deleted and the
  // other stays.
  const int16_t indexNo = FindOrdinaryIndex(*table, drop.IndexName());
  if (indexNo >= 0) {
    result = table->DeleteIndex(static_cast<TQvlIndexNo>(indexNo));
  } else {
    const int16_t fulltextNo = table->GetFullTextIndexNo(drop.IndexName());
    if (fulltextNo < 1) {
      RecordError(kMsgIndexNotFound, {drop.IndexName()});
      return kIndexNotFound;
    }
    result = table->DeleteFulltextIndex(fulltextNo);
  }
  return result != 0 ? kOperationFailed : 0;
}

void TQvlDropCommand::GetTouchedRelations(TQvlTouchedRelations& Relations) {
  TQvlDdlCommand::GetTouchedRelations(Relations);
  AddManagedTarget(*this, Relations);
}

// ---------------------------------------------------------------------------

std::unique_ptr<TQvlCommand> CreateDdlCommand(TQvlCatalog* Catalog, std::unique_ptr<TQvlSqlCommand> SqlCommand) {
  // The plain pointer is taken for the type tests, because ownership moves into the executor in
  // whichever branch matches.
  TQvlSqlCommand* node = SqlCommand.get();
  // These three types must stay in step with the ones TQvlCreateCommand::Execute tells apart; a
  // type added only here would end in kUnknownCreate.
  if (dynamic_cast<TQvlSqlCreateTableCommand*>(node) != nullptr ||
      dynamic_cast<TQvlSqlCreateIndexCommand*>(node) != nullptr ||
      dynamic_cast<TQvlSqlCreateFulltextIndexCommand*>(node) != nullptr)
    return std::make_unique<TQvlCreateCommand>(Catalog, std::move(SqlCommand));
  if (dynamic_cast<TQvlSqlAlterTableCommand*>(node) != nullptr)
    return std::make_unique<TQvlAlterTableCommand>(Catalog, std::move(SqlCommand));
  if (dynamic_cast<TQvlSqlDropCommand*>(node) != nullptr)
    return std::make_unique<TQvlDropCommand>(Catalog, std::move(SqlCommand));
  if (dynamic_cast<TQvlSqlUpdateIndexCommand*>(node) != nullptr)
    return std::make_unique<TQvlUpdateIndexCommand>(Catalog, std::move(SqlCommand));
  // Null tells the caller that this is no data-definition statement. The statement was not moved
  // on, so it is destroyed with the parameter.
  return nullptr;
}

}  // namespace engine
