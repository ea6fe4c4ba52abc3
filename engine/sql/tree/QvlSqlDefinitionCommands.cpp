// The data-definition nodes: construction and ownership.
#include "engine/sql/tree/QvlSqlDefinitionCommands.h"

#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/storage/session/QvlServices.h"
#include "engine/storage/types/QvlEnumType.h"
#include "engine/storage/types/QvlStringType.h"

namespace engine {

// Turns parsed data-definition statements into engine definitions. A column definition maps its
// SQL type to an engine data type in GetDataType, and CreateColumnDef builds on that to add
// options, index text, linked table and calculation. The table commands own their columns, keys
// and checks and find columns and checks by index; ALTER TABLE keeps the old names in a second
// list parallel to the definitions, so both must be filled in step. Check conditions are rendered
// in a language chosen by the table level, which has to be set before CreateCheckDef runs.
TQvlSqlColumnDefinition::TQvlSqlColumnDefinition(String Name, TQvlSqlType SqlType)
    : FColumnName(std::move(Name)), FSqlType(SqlType) {}

// Defaulted here and not in the header, so the deletion of FExpression is compiled where
// QvlExpression.h is included.
TQvlSqlColumnDefinition::~TQvlSqlColumnDefinition() = default;

// Name and type go through the constructor and the other fields are assigned one by one, so a
// field added to the class must be added here too. The expression is cloned because each
// definition owns its own.
std::unique_ptr<TQvlSqlColumnDefinition> TQvlSqlColumnDefinition::CreateCopy() const {
  auto copy = std::make_unique<TQvlSqlColumnDefinition>(FColumnName, FSqlType);
  copy->FSize = FSize;
  copy->FPrecision = FPrecision;
  copy->FStringParam = FStringParam;
  copy->FMayBeNull = FMayBeNull;
  copy->FExpressionIsDefault = FExpressionIsDefault;
  if (FExpression) copy->FExpression = FExpression->CreateCopy();
  return copy;
}

void TQvlSqlColumnDefinition::SetExpression(std::unique_ptr<TQvlExpression> Value) {
  FExpression = std::move(Value);
}

// The column type decides first: a negative one ends the call before the switch. Only types that
// need a precision, size or string parameter have their own case; the rest are described by column
// type and nullability alone.
const TQvlDataType* TQvlSqlColumnDefinition::GetDataType() const {
  constexpr int16_t kLevel = 6;
  const int16_t columnType = SqlTypeColumnType(FSqlType);
  if (columnType < 0) return nullptr;
  switch (FSqlType) {
    case TQvlSqlType::sqlDouble:
      return TQvlDataType::GetFloatType(kQvlTypeFloat, FMayBeNull,
                                        static_cast<int16_t>(FPrecision), kLevel);
    case TQvlSqlType::sqlChar:
    case TQvlSqlType::sqlVarChar:
    case TQvlSqlType::sqlWChar:
    case TQvlSqlType::sqlVarWChar:
      return TQvlDataType::GetStringType(columnType, FMayBeNull, FSize, FStringParam, kLevel);
    case TQvlSqlType::sqlTime:
      return TQvlDataType::GetDateTimeType(kQvlTypeTime, FMayBeNull,
                                           static_cast<int16_t>(FPrecision), kLevel);
    case TQvlSqlType::sqlEnum:
      // FStringParam holds the value names, split at commas.
      return TQvlDataType::GetEnumType(FMayBeNull, false, FStringParam, u',', 0, kLevel);
    default:
      return TQvlDataType::GetDataType(columnType, FMayBeNull, kLevel);
  }
}

std::unique_ptr<TQvlColumnDef> TQvlSqlColumnDefinition::CreateColumnDef(
    const TQvlServices& Services) const {
  const bool autoInc = FSqlType == TQvlSqlType::sqlAutoInc;
  uint16_t options = 0;
  // The same flag selects a different option by type: kQvlColUniqueIdInfo for an AUTOINC column,
  // kQvlColNullable for the others.
  if (FMayBeNull) options |= autoInc ? kQvlColUniqueIdInfo : kQvlColNullable;
  // An expression that is not a default makes the column computed. FExpressionIsDefault starts as
  // true, so a plain column does not get this option.
  if (!FExpressionIsDefault) options |= kQvlColComputed;
  std::unique_ptr<TQvlColumnDef> def =
      TQvlColumnDef::CreateColumnDef(FColumnName, GetDataType(), options);
  if (!def) return nullptr;
  // The class of the created definition tells what FStringParam means: index text for an AUTOINC
  // column, the linked table's name for a link column. For other classes it is not used here.
  if (auto* recordId = dynamic_cast<TQvlRecordIdColumnDef*>(def.get()); recordId && autoInc) {
    // Works on a copy, so the parsed definition keeps its brackets. Index text names columns in
    // braces: [Name] becomes {Name}.
    String spec = FStringParam;
    for (char16_t& c : spec) {
      if (c == u'[') c = u'{';
      else if (c == u']') c = u'}';
    }
    recordId->SetIndexSpec(std::move(spec));
  } else if (auto* link = dynamic_cast<TQvlAdlColumnDef*>(def.get())) {
    link->LinkedTable = FStringParam;
  }
  // The expression is handed over as SQL text and parsed again by the services, so the engine
  // definition does not refer to this node's tree. A default and a computed expression take the
  // same path; only the option set above tells them apart.
  if (FExpression)
    def->SetCalculation(
        Services.CreateCalculation(TQvlExpressionSyntax::tesQuorvelSQL, FExpression->SqlText()));
  return def;
}

TQvlSqlCheckConstraint::TQvlSqlCheckConstraint(TQvlCatalog* Catalog, String Name)
    : FCatalog(Catalog), FName(std::move(Name)) {}

TQvlSqlCheckConstraint::~TQvlSqlCheckConstraint() = default;

void TQvlSqlCheckConstraint::SetSearchCondition(std::unique_ptr<TQvlSearchCondition> Value) {
  FSearchCondition = std::move(Value);
}

TQvlSqlTableDefinitionCommand::~TQvlSqlTableDefinitionCommand() = default;

void TQvlSqlTableDefinitionCommand::AddColumnDefinition(
    std::unique_ptr<TQvlSqlColumnDefinition> Definition) {
  FColumnDefinitions.push_back(std::move(Definition));
}

void TQvlSqlTableDefinitionCommand::AddCandidateKey(std::unique_ptr<TQvlCandidateKeyDef> Key) {
  // The list stores the base type TQvlNamedDef, so the pointer is converted while ownership moves
  // into the list.
  FCandidateKeys.Add(std::unique_ptr<TQvlNamedDef>(std::move(Key)));
}

void TQvlSqlTableDefinitionCommand::AddForeignKey(std::unique_ptr<TQvlForeignKeyDef> Key) {
  FForeignKeys.Add(std::unique_ptr<TQvlNamedDef>(std::move(Key)));
}

void TQvlSqlTableDefinitionCommand::AddCheck(std::unique_ptr<TQvlSqlCheckConstraint> Check) {
  FCheckConstraints.push_back(std::move(Check));
}

TQvlSqlColumnDefinition* TQvlSqlTableDefinitionCommand::GetColumnDefinition(int32_t Index) const {
  // at() throws std::out_of_range for a bad index; a negative one becomes a huge size_t and is
  // caught the same way. The result may still be null, as ALTER TABLE stores null for a dropped
  // column.
  return FColumnDefinitions.at(static_cast<size_t>(Index)).get();
}

TQvlSqlCheckConstraint* TQvlSqlTableDefinitionCommand::GetCheck(int32_t Index) const {
  return FCheckConstraints.at(static_cast<size_t>(Index)).get();
}

std::unique_ptr<TQvlColumnDef> TQvlSqlTableDefinitionCommand::CreateColumnDef(
    int32_t Index, const TQvlServices& Services) const {
  const TQvlSqlColumnDefinition* definition = GetColumnDefinition(Index);
  return definition ? definition->CreateColumnDef(Services) : nullptr;
}

std::unique_ptr<TQvlCheckDef> TQvlSqlTableDefinitionCommand::CreateCheckDef(int32_t Index) const {
  // The services come from the catalog, so a command built without one cannot use this form and
  // raises an internal error.
  if (!FCatalog) RaiseEngineError(kInternalEngineError, u"");
  return CreateCheckDef(Index, FCatalog->Services());
}

std::unique_ptr<TQvlCheckDef> TQvlSqlTableDefinitionCommand::CreateCheckDef(
    int32_t Index, const TQvlServices& Services) const {
  const TQvlSqlCheckConstraint* check = GetCheck(Index);
  const TQvlSearchCondition* condition = check->SearchCondition();
  // Tables below level 5 store their checks in the procedural language.
  const bool procedural = FLevel >= 1 && FLevel <= 4;
  // The text and the syntax passed to CreateCondition must follow the same flag, or the condition
  // would be parsed in the wrong language. A constraint without a condition yields empty text.
  const String source =
      condition ? (procedural ? condition->EasyText() : condition->SqlText()) : String();
  return std::make_unique<TQvlCheckDef>(
      check->Name(), Services.CreateCondition(procedural ? TQvlExpressionSyntax::tesQuorvelPL
                                                         : TQvlExpressionSyntax::tesQuorvelSQL,
                                              source));
}

TQvlSqlCreateTableCommand::TQvlSqlCreateTableCommand(TQvlCatalog* Catalog)
    : TQvlSqlTableDefinitionCommand(Catalog) {
  // Defaults that stay in force unless SetLevel or SetCapacity replaces them. Level 6 is also the
  // level GetDataType uses for column types.
  FLevel = 6;
  FCapacity = 1000000;
}

TQvlSqlAlterTableCommand::TQvlSqlAlterTableCommand(TQvlCatalog* Catalog)
    : TQvlSqlTableDefinitionCommand(Catalog) {}

const String& TQvlSqlAlterTableCommand::GetOldColumnName(int32_t Index) const {
  return FColumnNames.Strings(static_cast<size_t>(Index));
}

// Returns by value, since a dropped column has no definition whose name could be referred to.
String TQvlSqlAlterTableCommand::GetNewColumnName(int32_t Index) const {
  const TQvlSqlColumnDefinition* def = GetColumnDefinition(Index);
  return def ? def->ColumnName() : String();
}

TQvlSqlType TQvlSqlAlterTableCommand::GetNewColumnType(int32_t Index) const {
  const TQvlSqlColumnDefinition* def = GetColumnDefinition(Index);
  // sqlNone stands both for a dropped column and for a rename, so callers need the new name to
  // tell them apart: it is empty only for the drop.
  return def ? def->SqlType() : TQvlSqlType::sqlNone;
}

const String& TQvlSqlAlterTableCommand::GetDeletedConstraintName(int32_t Index) const {
  return FDeletedConstraintNames.Strings(static_cast<size_t>(Index));
}

TQvlSqlCreateIndexCommand::TQvlSqlCreateIndexCommand(TQvlCatalog* Catalog)
    : TQvlSqlCommand(Catalog) {}

TQvlSqlCreateIndexCommand::~TQvlSqlCreateIndexCommand() = default;

void TQvlSqlCreateIndexCommand::AddSortSpecification(
    std::unique_ptr<TQvlSqlSortSpecification> Item) {
  FSortSpecifications.push_back(std::move(Item));
}

int32_t TQvlSqlCreateIndexCommand::SortSpecificationCount() const {
  return static_cast<int32_t>(FSortSpecifications.size());
}

TQvlSqlSortSpecification* TQvlSqlCreateIndexCommand::GetSortSpecification(int32_t Index) const {
  return FSortSpecifications.at(static_cast<size_t>(Index)).get();
}

// Joins the sort items in the order they were added. A descending A followed by an ascending B
// gives -{A},{B}: the comma is written only once text is no longer empty, and the minus stands
// before the brace.
String TQvlSqlCreateIndexCommand::GetQvlIndexExpression() const {
  String text;
  for (const auto& item : FSortSpecifications) {
    if (!text.empty()) text += u',';
    if (!item->Asc()) text += u'-';
    text += u'{' + item->ColumnNameOrIdx() + u'}';
  }
  return text;
}

TQvlSqlCreateFulltextIndexCommand::TQvlSqlCreateFulltextIndexCommand(TQvlCatalog* Catalog)
    : TQvlSqlCommand(Catalog) {}

TQvlSqlUpdateIndexCommand::TQvlSqlUpdateIndexCommand(TQvlCatalog* Catalog)
    : TQvlSqlCommand(Catalog) {}

TQvlSqlDropCommand::TQvlSqlDropCommand(TQvlCatalog* Catalog) : TQvlSqlCommand(Catalog) {}

}  // namespace engine
