// The data-definition statement nodes (CREATE TABLE, ALTER TABLE, CREATE
// INDEX, CREATE FULLTEXTINDEX, UPDATE INDEX, DROP) with the column
// definitions and CHECK constraints they carry. They hold the parsed
// definition; the data-definition commands read them and call the catalog.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/tree/QvlSqlQuery.h"
#include "engine/sql/tree/QvlSqlTypes.h"
#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/schema/QvlDefinitions.h"

namespace engine {

class TQvlServices;

// A column of CREATE TABLE or ALTER TABLE, and the target type of CAST.
class TQvlSqlColumnDefinition {
 public:
  // No expression; the expression is a default value.
  TQvlSqlColumnDefinition(String Name, TQvlSqlType SqlType);
  ~TQvlSqlColumnDefinition();
  // All fields; the expression is cloned.
  std::unique_ptr<TQvlSqlColumnDefinition> CreateCopy() const;
  TQvlSqlColumnDefinition(const TQvlSqlColumnDefinition&) = delete;
  TQvlSqlColumnDefinition& operator=(const TQvlSqlColumnDefinition&) = delete;

  const String& ColumnName() const { return FColumnName; }
  void SetColumnName(String Value) { FColumnName = std::move(Value); }
  TQvlSqlType SqlType() const { return FSqlType; }
  int32_t Size() const { return FSize; }
  void SetSize(int32_t Value) { FSize = Value; }
  int32_t Precision() const { return FPrecision; }
  void SetPrecision(int32_t Value) { FPrecision = Value; }
  // Collation, AUTOINC indication, linked table or ENUM value names.
  const String& StringParam() const { return FStringParam; }
  void SetStringParam(String Value) { FStringParam = std::move(Value); }
  bool MayBeNull() const { return FMayBeNull; }
  void SetMayBeNull(bool Value) { FMayBeNull = Value; }
  bool ExpressionIsDefault() const { return FExpressionIsDefault; }
  void SetExpressionIsDefault(bool Value) { FExpressionIsDefault = Value; }
  TQvlExpression* Expression() const { return FExpression.get(); }
  // Frees the previous expression.
  void SetExpression(std::unique_ptr<TQvlExpression> Value);

  // The engine type of the column at table level 6, nullable exactly when
  // MayBeNull; none for sqlNone or a value outside the enumeration.
  const TQvlDataType* GetDataType() const;
  // The engine column definition of the fitting class: options, AUTOINC
  // index text, linked table and the calculation of the expression (SQL
  // syntax); none when GetDataType gives none. Errors of the calculation
  // factory pass through.
  std::unique_ptr<TQvlColumnDef> CreateColumnDef(const TQvlServices& Services) const;

 private:
  String FColumnName;
  TQvlSqlType FSqlType;
  int32_t FSize = 0;
  int32_t FPrecision = 0;
  String FStringParam;
  bool FMayBeNull = true;
  std::unique_ptr<TQvlExpression> FExpression;
  bool FExpressionIsDefault = true;
};

class TQvlSqlCheckConstraint {
 public:
  TQvlSqlCheckConstraint(TQvlCatalog* Catalog, String Name);
  ~TQvlSqlCheckConstraint();
  TQvlSqlCheckConstraint(const TQvlSqlCheckConstraint&) = delete;
  TQvlSqlCheckConstraint& operator=(const TQvlSqlCheckConstraint&) = delete;

  const String& Name() const { return FName; }
  TQvlSearchCondition* SearchCondition() const { return FSearchCondition.get(); }
  void SetSearchCondition(std::unique_ptr<TQvlSearchCondition> Value);

 private:
  TQvlCatalog* FCatalog;  // not owned
  String FName;
  std::unique_ptr<TQvlSearchCondition> FSearchCondition;
};

// Columns and constraints shared by CREATE TABLE and ALTER TABLE.
class TQvlSqlTableDefinitionCommand : public TQvlSqlCommand {
 public:
  using TQvlSqlCommand::TQvlSqlCommand;
  ~TQvlSqlTableDefinitionCommand() override;

  // ALTER TABLE: none for a dropped column.
  void AddColumnDefinition(std::unique_ptr<TQvlSqlColumnDefinition> Definition);
  void AddCandidateKey(std::unique_ptr<TQvlCandidateKeyDef> Key);
  void AddForeignKey(std::unique_ptr<TQvlForeignKeyDef> Key);
  void AddCheck(std::unique_ptr<TQvlSqlCheckConstraint> Check);

  TQvlSqlColumnDefinition* GetColumnDefinition(int32_t Index) const;
  int32_t GetCandidateKeyCount() const { return FCandidateKeys.Count(); }
  int32_t GetForeignKeyCount() const { return FForeignKeys.Count(); }
  int32_t GetCheckCount() const { return static_cast<int32_t>(FCheckConstraints.size()); }
  TQvlSqlCheckConstraint* GetCheck(int32_t Index) const;
  // The column definition of the definition at Index; none for a dropped
  // column (ALTER TABLE) or a definition without data type.
  std::unique_ptr<TQvlColumnDef> CreateColumnDef(int32_t Index, const TQvlServices& Services) const;
  // The check definition of the constraint at Index: its condition in the
  // procedural language for table levels 1 to 4, else in SQL. The first
  // form takes the factories of the catalog's services.
  std::unique_ptr<TQvlCheckDef> CreateCheckDef(int32_t Index) const;
  std::unique_ptr<TQvlCheckDef> CreateCheckDef(int32_t Index, const TQvlServices& Services) const;
  const TQvlNamedDefs& CandidateKeys() const { return FCandidateKeys; }
  const TQvlNamedDefs& ForeignKeys() const { return FForeignKeys; }

  int16_t Level() const { return FLevel; }
  void SetLevel(int16_t Value) { FLevel = Value; }
  const String& Key() const { return FKey; }
  void SetKey(String Value) { FKey = std::move(Value); }
  const String& Language() const { return FLanguage; }
  void SetLanguage(String Value) { FLanguage = std::move(Value); }
  int32_t Capacity() const { return FCapacity; }
  void SetCapacity(int32_t Value) { FCapacity = Value; }

 protected:
  int16_t FLevel = 0;
  String FLanguage;
  String FKey;
  int32_t FCapacity = 0;
  std::vector<std::unique_ptr<TQvlSqlColumnDefinition>> FColumnDefinitions;
  TQvlNamedDefs FCandidateKeys;
  TQvlNamedDefs FForeignKeys;
  std::vector<std::unique_ptr<TQvlSqlCheckConstraint>> FCheckConstraints;
};

class TQvlSqlCreateTableCommand : public TQvlSqlTableDefinitionCommand {
 public:
  explicit TQvlSqlCreateTableCommand(TQvlCatalog* Catalog);

  String GetSqlText() const override { return u"CREATE TABLE..."; }

  int32_t GetColumnCount() const { return static_cast<int32_t>(FColumnDefinitions.size()); }
  int32_t ColumnCount() const { return GetColumnCount(); }
  int32_t CandidateKeyCount() const { return GetCandidateKeyCount(); }
  int32_t CheckCount() const { return GetCheckCount(); }
  int32_t ForeignKeyCount() const { return GetForeignKeyCount(); }
  TQvlEncryptionMethod SecurityLevel() const { return FSecurityLevel; }
  void SetSecurityLevel(TQvlEncryptionMethod Value) { FSecurityLevel = Value; }

 private:
  TQvlEncryptionMethod FSecurityLevel = TQvlEncryptionMethod::temDefault;
};

// Column changes pair an old name with a new definition at the same index:
// ADD (empty name, definition), DROP (name, none), MODIFY (name, definition),
// RENAME (old name, a definition with the new name and sqlNone).
class TQvlSqlAlterTableCommand : public TQvlSqlTableDefinitionCommand {
 public:
  explicit TQvlSqlAlterTableCommand(TQvlCatalog* Catalog);

  String GetSqlText() const override { return u"ALTER TABLE..."; }

  void AddColumnName(String Name) { FColumnNames.Add(std::move(Name)); }
  void AddConstraintNameToDelete(String Name) { FDeletedConstraintNames.Add(std::move(Name)); }
  // The number of column changes.
  int32_t GetColumnDefinitionCount() const { return static_cast<int32_t>(FColumnNames.Count()); }
  int32_t ColumnDefinitionCount() const { return GetColumnDefinitionCount(); }
  const String& GetOldColumnName(int32_t Index) const;
  // Empty for a dropped column.
  String GetNewColumnName(int32_t Index) const;
  TQvlSqlType GetNewColumnType(int32_t Index) const;
  int32_t GetDeletedConstraintCount() const {
    return static_cast<int32_t>(FDeletedConstraintNames.Count());
  }
  int32_t DeletedConstraintCount() const { return GetDeletedConstraintCount(); }
  const String& GetDeletedConstraintName(int32_t Index) const;
  int32_t GetCheckConstraintCount() const { return GetCheckCount(); }
  int32_t CheckConstraintCount() const { return GetCheckCount(); }

  TQvlEncryptionMethod EncryptionMethod() const { return FEncryptionMethod; }
  void SetEncryptionMethod(TQvlEncryptionMethod Value) { FEncryptionMethod = Value; }
  // Whether ENCRYPTION was written: temNone then means "decrypt", not
  // "keep the table's method".
  bool EncryptionGiven() const { return FEncryptionGiven; }
  void SetEncryptionGiven(bool Value) { FEncryptionGiven = Value; }

 private:
  TQvlEncryptionMethod FEncryptionMethod = TQvlEncryptionMethod::temNone;
  bool FEncryptionGiven = false;
  TStringList FColumnNames;
  TStringList FDeletedConstraintNames;
};

class TQvlSqlCreateIndexCommand : public TQvlSqlCommand {
 public:
  explicit TQvlSqlCreateIndexCommand(TQvlCatalog* Catalog);
  ~TQvlSqlCreateIndexCommand() override;

  String GetSqlText() const override { return u"CREATE INDEX..."; }

  const String& IndexName() const { return FIndexName; }
  void SetIndexName(String Value) { FIndexName = std::move(Value); }
  bool Unique() const { return FUnique; }
  void SetUnique(bool Value) { FUnique = Value; }
  void AddSortSpecification(std::unique_ptr<TQvlSqlSortSpecification> Item);
  int32_t SortSpecificationCount() const;
  TQvlSqlSortSpecification* GetSortSpecification(int32_t Index) const;
  // The engine's index text: {Name},-{Date} for Name ascending and Date
  // descending.
  String GetQvlIndexExpression() const;
  String QvlIndexExpression() const { return GetQvlIndexExpression(); }

 private:
  String FIndexName;
  bool FUnique = false;
  std::vector<std::unique_ptr<TQvlSqlSortSpecification>> FSortSpecifications;
};

class TQvlSqlCreateFulltextIndexCommand : public TQvlSqlCommand {
 public:
  explicit TQvlSqlCreateFulltextIndexCommand(TQvlCatalog* Catalog);

  String GetSqlText() const override { return u"CREATE FULLTEXT INDEX..."; }

  const String& IndexName() const { return FIndexName; }
  void SetIndexName(String Value) { FIndexName = std::move(Value); }
  TStringList& FieldNames() { return FFieldNames; }
  const TStringList& FieldNames() const { return FFieldNames; }
  const String& DictionaryName() const { return FDictionaryName; }
  void SetDictionaryName(String Value) { FDictionaryName = std::move(Value); }
  bool CreateDictionary() const { return FCreateDictionary; }
  void SetCreateDictionary(bool Value) { FCreateDictionary = Value; }
  bool UpdateDictionary() const { return FUpdateDictionary; }
  void SetUpdateDictionary(bool Value) { FUpdateDictionary = Value; }
  const String& Separators() const { return FSeparators; }
  void SetSeparators(String Value) { FSeparators = std::move(Value); }

 private:
  String FIndexName;
  TStringList FFieldNames;
  String FDictionaryName;
  bool FCreateDictionary = false;
  bool FUpdateDictionary = false;
  String FSeparators;
};

class TQvlSqlUpdateIndexCommand : public TQvlSqlCommand {
 public:
  explicit TQvlSqlUpdateIndexCommand(TQvlCatalog* Catalog);

  String GetSqlText() const override { return u"UPDATE INDEX..."; }

  // An index name, or "*" for every index.
  const String& IndexName() const { return FIndexName; }
  void SetIndexName(String Value) { FIndexName = std::move(Value); }
  bool IsFulltext() const { return FIsFulltext; }
  void SetIsFulltext(bool Value) { FIsFulltext = Value; }

 private:
  String FIndexName;
  bool FIsFulltext = false;
};

class TQvlSqlDropCommand : public TQvlSqlCommand {
 public:
  explicit TQvlSqlDropCommand(TQvlCatalog* Catalog);

  String GetSqlText() const override { return u"DROP..."; }

  // Empty when a table is dropped.
  const String& IndexName() const { return FIndexName; }
  void SetIndexName(String Value) { FIndexName = std::move(Value); }
  bool GetForIndex() const { return !FIndexName.empty(); }
  bool ForIndex() const { return GetForIndex(); }

 private:
  String FIndexName;
};

}  // namespace engine
