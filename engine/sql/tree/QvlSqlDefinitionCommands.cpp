// The data-definition nodes: construction and ownership.
#include "engine/sql/tree/QvlSqlDefinitionCommands.h"

#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/storage/types/QvlEnumType.h"
#include "engine/storage/types/QvlStringType.h"

namespace engine {

TQvlSqlColumnDefinition::TQvlSqlColumnDefinition(String Name, TQvlSqlType SqlType)
    : FColumnName(std::move(Name)), FSqlType(SqlType) {}

TQvlSqlColumnDefinition::~TQvlSqlColumnDefinition() = default;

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
      return TQvlDataType::GetEnumType(FMayBeNull, false, FStringParam, u',', 0, kLevel);
    default:
      return TQvlDataType::GetDataType(columnType, FMayBeNull, kLevel);
  }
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
  FCandidateKeys.Add(std::unique_ptr<TQvlNamedDef>(std::move(Key)));
}

void TQvlSqlTableDefinitionCommand::AddForeignKey(std::unique_ptr<TQvlForeignKeyDef> Key) {
  FForeignKeys.Add(std::unique_ptr<TQvlNamedDef>(std::move(Key)));
}

void TQvlSqlTableDefinitionCommand::AddCheck(std::unique_ptr<TQvlSqlCheckConstraint> Check) {
  FCheckConstraints.push_back(std::move(Check));
}

TQvlSqlColumnDefinition* TQvlSqlTableDefinitionCommand::GetColumnDefinition(int32_t Index) const {
  return FColumnDefinitions.at(static_cast<size_t>(Index)).get();
}

TQvlSqlCheckConstraint* TQvlSqlTableDefinitionCommand::GetCheck(int32_t Index) const {
  return FCheckConstraints.at(static_cast<size_t>(Index)).get();
}

TQvlSqlCreateTableCommand::TQvlSqlCreateTableCommand(TQvlCatalog* Catalog)
    : TQvlSqlTableDefinitionCommand(Catalog) {
  FLevel = 6;
  FCapacity = 1000000;
}

TQvlSqlAlterTableCommand::TQvlSqlAlterTableCommand(TQvlCatalog* Catalog)
    : TQvlSqlTableDefinitionCommand(Catalog) {}

const String& TQvlSqlAlterTableCommand::GetOldColumnName(int32_t Index) const {
  return FColumnNames.Strings(static_cast<size_t>(Index));
}

String TQvlSqlAlterTableCommand::GetNewColumnName(int32_t Index) const {
  const TQvlSqlColumnDefinition* def = GetColumnDefinition(Index);
  return def ? def->ColumnName() : String();
}

TQvlSqlType TQvlSqlAlterTableCommand::GetNewColumnType(int32_t Index) const {
  const TQvlSqlColumnDefinition* def = GetColumnDefinition(Index);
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

TQvlSqlCreateFulltextIndexCommand::TQvlSqlCreateFulltextIndexCommand(TQvlCatalog* Catalog)
    : TQvlSqlCommand(Catalog) {}

TQvlSqlUpdateIndexCommand::TQvlSqlUpdateIndexCommand(TQvlCatalog* Catalog)
    : TQvlSqlCommand(Catalog) {}

TQvlSqlDropCommand::TQvlSqlDropCommand(TQvlCatalog* Catalog) : TQvlSqlCommand(Catalog) {}

}  // namespace engine
