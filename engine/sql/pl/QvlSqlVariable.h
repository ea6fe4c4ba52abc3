// Named typed values: the parameters of SQL statements and the variables
// that prepared calculations and conditions read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/base/QvlKeptBlocks.h"
#include "engine/storage/types/QvlData.h"

namespace engine {

// The column type a variable without a type reports.
inline constexpr int16_t kQvlSqlVariableNoType = 0x9D;

// A variable's type always admits NULL, whatever typed it (a column that
// does not): a variable set to NULL holds NULL, which every reader of its
// type tells as such. Parameters are declared, and copied into each result,
// per statement: their blocks are kept.
class TQvlSqlVariable {
 public:
  // DataType may be none until the variable's use decides it; the variable
  // takes its HoldingType.
  TQvlSqlVariable(String Name, const TQvlDataType* DataType);
  ~TQvlSqlVariable();
  TQvlSqlVariable(const TQvlSqlVariable&) = delete;
  TQvlSqlVariable& operator=(const TQvlSqlVariable&) = delete;
  QVL_KEPT_BLOCKS();

  // Same name and type, empty value.
  static std::unique_ptr<TQvlSqlVariable> CreateCopy(const TQvlSqlVariable& Source);
  std::unique_ptr<TQvlSqlVariable> Clone() const { return CreateCopy(*this); }

  const String& Name() const { return FName; }
  const TQvlDataType* DataType() const { return FDataType; }
  const TQvlDataValue& Value() const { return FValue; }

  // Stores Value (of DataType) converted into the variable's type; a
  // variable without a type takes DataType. A number an integer variable's
  // kind cannot hold raises engine error 81 and keeps the old value.
  void SetValue(const TQvlDataValue& Value, const TQvlDataType* DataType);
  // Whether an integer variable holds Value (NULL with IsNull); false for
  // any other type and before a first value.
  bool HoldsInteger(int64_t Value, bool IsNull) const;
  // Stores Value (NULL with IsNull) as SetValue would from a value of the
  // variable's own type; false, with nothing done, when the variable is not
  // of an integer type or cannot hold the number.
  bool SetInteger(int64_t Value, bool IsNull);
  // The stored value into Value, in the variable's type.
  void GetValue(TQvlDataValue& Value) const;
  // The stored value converted into DataType.
  void GetValueAs(TQvlDataValue& Value, const TQvlDataType* DataType) const;
  // The other variable's value converted into this variable's type.
  void AssignValue(const TQvlSqlVariable& Variable);
  // Releases the stored value and changes the type to DataType's
  // HoldingType (no conversion).
  void SetDataType(const TQvlDataType* DataType);
  // The type a variable typed by DataType holds its values in: DataType
  // admitting NULL; a record id or link (whose NULL is 0 where it admits
  // one) as a 32-bit integer, so that 0 stays a number.
  static const TQvlDataType* HoldingType(const TQvlDataType* DataType);
  // A string variable that holds fewer characters than Used (the type a
  // use of the variable's value gave a copy of it) takes Used, keeping its
  // value: a text is taken once, as long as its uses take it. Any other
  // pair of types leaves the variable as it is.
  void TakeLongerText(const TQvlDataType* Used);
  void SetNull();
  // Releases the stored value.
  void Clear();
  // The type's column type; kQvlSqlVariableNoType without a type.
  int16_t ColumnType() const;
  // Changes with every change of the value or the type, and no two states
  // of any variables share one (never 0): what was worked out from a
  // variable under one stamp still holds while its stamp stays.
  uint64_t Stamp() const { return FStamp; }

 private:
  static uint64_t NextStamp();
  // Whether the explicit conversion of From's values into the variable's
  // type comes down to that type's own ConvertFrom (integers of another
  // kind), found once per pair of types.
  bool ConvertsByItsType(const TQvlDataType* From);
  String FName;
  const TQvlDataType* FDataType;
  TQvlDataValue FValue;
  uint64_t FStamp = NextStamp();
  // The pair of types ConvertsByItsType found so.
  const TQvlDataType* FDirectFrom = nullptr;
  const TQvlDataType* FDirectTo = nullptr;
};

// Each statement and each of its results holds a list of its own: their
// blocks are kept.
class TQvlSqlVariableList {
 public:
  TQvlSqlVariableList() = default;
  TQvlSqlVariableList(const TQvlSqlVariableList&) = delete;
  TQvlSqlVariableList& operator=(const TQvlSqlVariableList&) = delete;
  QVL_KEPT_BLOCKS();

  // Clones of every variable (same names and types, empty values).
  static std::unique_ptr<TQvlSqlVariableList> CreateCopy(const TQvlSqlVariableList& Source);

  TQvlSqlVariable* AddVariable(std::unique_ptr<TQvlSqlVariable> Variable);
  int32_t Count() const { return static_cast<int32_t>(FVariables.size()); }
  // None outside the list.
  TQvlSqlVariable* GetVariable(int32_t Index) const;
  // The first variable of that name (case- and accent-insensitive); none
  // when there is none.
  TQvlSqlVariable* FindVariable(StringView Name) const;
  // TakeLongerText for every variable that Uses holds a copy of (by name).
  void TakeLongerTexts(const TQvlSqlVariableList& Uses);

 private:
  std::vector<std::unique_ptr<TQvlSqlVariable>> FVariables;
};

}  // namespace engine
