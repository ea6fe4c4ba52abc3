// The dialect's own functions as function nodes of the expression tree: the
// standard function of a function id, CAST with its target column
// definition, PICK with its condition and CURRENTRECORDID.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/sql/tree/QvlFunction.h"
#include "engine/sql/tree/QvlSqlTypes.h"

namespace engine {

class TQvlAccessorSet;
class TQvlSearchCondition;
class TQvlSqlColumnDefinition;

// What a pass that reads the integers of its rows itself keeps for one
// aggregate (see TSqlStdFunction::IntegerFoldKind): the values folded, the
// first one, their sum (wrapping on 64 bits, and in double value by value
// in order) and the smallest or greatest one.
enum class TQvlFoldKind : uint8_t { fkCount, fkSum, fkFloatSum, fkMin, fkMax };
struct TQvlIntegerFold {
  int64_t Count = 0;
  int64_t First = 0;
  uint64_t Sum = 0;
  double FloatSum = 0;
  int64_t Best = 0;
};

// An aggregate's running values held apart from it, for a pass that folds
// the rows of many groups at once and lends each group's values to the
// function while it folds that group's rows.
struct TQvlRunningValues {
  TQvlDataValue Value1;
  TQvlDataValue Value2;
};

class TSqlStdFunction : public TQvlFunction {
 public:
  explicit TSqlStdFunction(TFunctionId FunctionId);
  ~TSqlStdFunction() override;

  TFunctionId SqlFunction() const { return FSqlFunction; }
  void SetSqlFunction(TFunctionId Value) { FSqlFunction = Value; }

  bool IsAggregation() const override;
  // The expected column type of argument Index; kQvlNoParameterType when
  // none is expected.
  int16_t GetParameterColumnType(int32_t Index) const override;
  void DoCalculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) override;
  String EasyText() const override;
  String SqlText() const override;
  std::unique_ptr<TQvlFunction> Clone() const override;
  // Same class, same function id, pairwise equal arguments.
  bool IsSyntacticallyEqual(const TQvlFunction& Other) const override;
  // Prepares the arguments, adds the implied ones (SUBSTRING's length,
  // TRIM's character, STR's defaults) and sets the result type and the
  // running-value types. A function that needs arguments but was written
  // without any raises 25 with its name.
  void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
               const TQvlOuterReferenceCallback& OuterReferenceCallback) override;
  void ResetAggregations() override;
  // The running values alone as a reset leaves them (the arguments keep
  // theirs).
  void ResetRunningValues();
  void CalcAggregations() override;
  // Whether the rows of a pass can be folded into this aggregate from
  // their integers as CalcAggregations would fold them one by one after a
  // reset: COUNT, SUM, AVG, MIN or MAX of a bare column (Column; the pass
  // reads it as KeyIntegerColumn tells), or COUNT of a literal (Column null;
  // CountsEveryRow tells whether it counts each row or none). Kind tells
  // what the pass keeps for it.
  bool IntegerFoldKind(const TQvlSimpleFactor*& Column, bool& CountsEveryRow, TQvlFoldKind& Kind) const;
  // Sets the running values, fresh from a reset, as CalcAggregations over
  // the folded rows would have left them.
  void ApplyIntegerFold(const TQvlIntegerFold& Fold);
  // Folds into and reads Values instead of its own running values (their
  // types stay the function's) until lent others; null: its own again.
  // Values must stay in place while lent.
  void LendRunningValues(TQvlRunningValues* Values) noexcept { FRunning = Values != nullptr ? Values : &FOwnValues; }

 protected:
  // CreateCopy: the id and the arguments, fresh running values.
  TSqlStdFunction(const TSqlStdFunction& Source);
  // The argument texts in "(" ... ")", empty without arguments.
  String ArgumentListText() const;
  // Releases the running values through their types.
  void ReleaseRunningValues();
  // The result type of the id for the prepared arguments.
  const TQvlDataType* StdResultType() const;
  // Adds (and prepares) the implied arguments.
  void AddImpliedArguments(TQplContext* Context, TQvlPrepareOptions Options,
                           const TQvlOuterReferenceCallback& OuterReferenceCallback);
  // Folds the calculated argument of one row into the running values.
  void Aggregate(const TQvlDataValue& Value, const TQvlDataType* Type);
  // COUNT, AVG, SUM, MAX and MIN of a bare integer column that the index
  // entry holds, or of a literal: the row is folded in from the stored bytes
  // or the literal's value. False when the argument must be calculated.
  bool AggregateDirect();

  TFunctionId FSqlFunction;
  // Running values of an aggregate (the second is AVG's row count): its
  // own, or those lent to it.
  TQvlRunningValues FOwnValues;
  TQvlRunningValues* FRunning = &FOwnValues;
  const TQvlDataType* FDataType1 = nullptr;
  const TQvlDataType* FDataType2 = nullptr;

 private:
  // The argument AggregateDirect looked at last and its factor (none
  // when it is not a bare factor); a reference to the stored bytes.
  const TQvlExpression* FKeyArgument = nullptr;
  const TQvlSimpleFactor* FKeyArgumentColumn = nullptr;
  TQvlDataValue FKeyArgumentRef;
};

class TSqlCastFunction : public TSqlStdFunction {
 public:
  TSqlCastFunction();
  ~TSqlCastFunction() override;

  TQvlSqlColumnDefinition* TargetType() const { return FTargetType.get(); }
  void SetTargetType(std::unique_ptr<TQvlSqlColumnDefinition> Value);
  bool ReverseConversion() const { return FReverseConversion; }

  // The conversion of the argument; a failed one gives NULL (or the
  // target's default when it is not nullable).
  void DoCalculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) override;
  String EasyText() const override;
  String SqlText() const override;
  std::unique_ptr<TQvlFunction> Clone() const override;
  // The result type is the target's; the direction of the conversion is
  // fixed here (44 when neither type converts to the other).
  void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
               const TQvlOuterReferenceCallback& OuterReferenceCallback) override;

 private:
  TSqlCastFunction(const TSqlCastFunction& Source);

  std::unique_ptr<TQvlSqlColumnDefinition> FTargetType;
  bool FReverseConversion = false;
};

class TSqlPickFunction : public TSqlStdFunction {
 public:
  TSqlPickFunction();
  ~TSqlPickFunction() override;

  TQvlSearchCondition* PickCondition() const { return FPickCondition.get(); }
  void SetPickCondition(std::unique_ptr<TQvlSearchCondition> Value);

  String SqlText() const override;
  std::unique_ptr<TQvlFunction> Clone() const override;
  // The argument's type; the condition is prepared alike.
  void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
               const TQvlOuterReferenceCallback& OuterReferenceCallback) override;

 private:
  TSqlPickFunction(const TSqlPickFunction& Source);

  std::unique_ptr<TQvlSearchCondition> FPickCondition;
};

class TSqlCurrentRecordIdFunction : public TSqlStdFunction {
 public:
  TSqlCurrentRecordIdFunction();
  ~TSqlCurrentRecordIdFunction() override;

  TQvlRltnIdx RltnIdx() const { return FRltnIdx; }
  // The last record id given out by the table (0 for none).
  void DoCalculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) override;
  String EasyText() const override;
  std::unique_ptr<TQvlFunction> Clone() const override;
  // Finds the table (88 when it is not open) and holds its name as a
  // literal argument.
  void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
               const TQvlOuterReferenceCallback& OuterReferenceCallback) override;

 private:
  TSqlCurrentRecordIdFunction(const TSqlCurrentRecordIdFunction& Source);

  TQvlAccessorSet* FContext = nullptr;  // not owned
  TQvlRltnIdx FRltnIdx = 0;
};

}  // namespace engine
