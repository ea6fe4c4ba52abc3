// Function calls inside expressions: the abstract function node that holds
// the arguments and does what every call shares (typing untyped parameter
// arguments, constancy, aggregation tests, equality, traversal), and the node
// that calls one of the engine's registered data functions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/tree/QvlExpression.h"

namespace engine {

class TQvlDataFunc;

// The expected column type of an argument when none is expected.
inline constexpr int16_t kQvlNoParameterType = -99;

// What a call node needs of a registered data-function descriptor; the
// registry of data functions defines these next to its descriptor class.
namespace data_func {
// The name as registered.
String Name(const TQvlDataFunc& DataFunc);
int32_t MinParameters(const TQvlDataFunc& DataFunc);
// The length of the parameter column-type list.
int32_t MaxParameters(const TQvlDataFunc& DataFunc);
// The column type of parameter Index (0-based); negative outside the list.
int16_t ParameterColumnType(const TQvlDataFunc& DataFunc, int32_t Index);
// The result type for the argument types (Count of them).
const TQvlDataType* CalcResultType(const TQvlDataFunc& DataFunc,
                                   const TQvlDataType* const* ArgumentTypes, int32_t Count);
// Calls the function with Count argument values and types.
void Calculate(const TQvlDataFunc& DataFunc, const TQvlDataValue* const* Arguments,
               const TQvlDataType* const* ArgumentTypes, int32_t Count,
               const TQvlDataType* ResultType, TQvlDataValue& Result);
}  // namespace data_func

class TQvlFunction : public TQvlSyntaxNode {
 public:
  ~TQvlFunction() override;
  TQvlFunction* AsFunction() final { return this; }

  // Appends an argument (owned).
  void AddArgument(std::unique_ptr<TQvlExpression> Expression);
  // Prepares the expression, then appends it.
  void AddPreparedArgument(std::unique_ptr<TQvlExpression> Expression, TQplContext* Context,
                           TQvlPrepareOptions Options,
                           const TQvlOuterReferenceCallback& OuterReferenceCallback);
  // 0-based; none outside the list.
  TQvlExpression* GetArgument(int32_t Index) const;
  int32_t ArgumentCount() const { return static_cast<int32_t>(FArgumentList.size()); }

  // Set by the descendant's Prepare.
  const TQvlDataType* DataType() const { return FResultType; }
  char16_t DecimalChar() const { return FDecimalChar; }
  bool Raise() const { return FRaise; }
  void SetRaise(bool Value) { FRaise = Value; }

  virtual bool IsDeterministic() const { return true; }
  // Deterministic and every argument constant.
  virtual bool IsConstant() const;
  virtual bool IsAggregation() const { return false; }
  // Aggregation, or any argument aggregated.
  bool IsAggregated() const;
  // The expected column type of argument Index; negative: none known.
  virtual int16_t GetParameterColumnType(int32_t Index) const = 0;
  // The result value (released first) and the relations read.
  virtual void DoCalculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) = 0;
  virtual String EasyText() const = 0;
  virtual String SqlText() const = 0;
  virtual std::unique_ptr<TQvlFunction> Clone() const = 0;
  // Same class, same function, pairwise equal arguments.
  virtual bool IsSyntacticallyEqual(const TQvlFunction& Other) const;
  // Takes the decimal separator and prepares the arguments; an untyped
  // parameter argument is typed by GetParameterColumnType.
  virtual void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                       const TQvlOuterReferenceCallback& OuterReferenceCallback);
  virtual void ResetAggregations() = 0;
  virtual void CalcAggregations() = 0;

  // DoCalculate with a cleared relation set.
  void Calculate(TQvlDataValue& Result);
  void Calculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) { DoCalculate(Result, RltnIdxs); }
  // Calculates the arguments in order into their ResultValue; false at the
  // first NULL (the later ones are then not calculated).
  bool CalculateArguments(TQvlRltnIdxSet& RltnIdxs);

  String InvolvedTables() const;
  void ConvertColumnsToOuterRefs();
  void ReplaceAlias(StringView Alias, StringView InternalName);
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor);

 protected:
  TQvlFunction() = default;
  // CreateCopy: the result type and deep copies of the arguments.
  TQvlFunction(const TQvlFunction& Source);
  TQvlFunction& operator=(const TQvlFunction&) = delete;

  bool FRaise = false;
  char16_t FDecimalChar = u'.';
  TQvlNodeList<std::unique_ptr<TQvlExpression>> FArgumentList;
  const TQvlDataType* FResultType = nullptr;
};

// A call of a registered data function. The descriptor belongs to the global
// data-function list and is not owned.
class TQuorvelPlFunction final : public TQvlFunction {
 public:
  explicit TQuorvelPlFunction(const TQvlDataFunc* DataFunc);
  ~TQuorvelPlFunction() override;

  const TQvlDataFunc* DataFunc() const { return FDataFunc; }

  // Every argument constant (a call without arguments is constant).
  bool IsConstant() const override;
  int16_t GetParameterColumnType(int32_t Index) const override;
  void DoCalculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) override;
  String EasyText() const override;
  String SqlText() const override;
  std::unique_ptr<TQvlFunction> Clone() const override;
  bool IsSyntacticallyEqual(const TQvlFunction& Other) const override;
  // The base preparation, then defaults for the missing optional arguments,
  // then the result type from the descriptor.
  void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
               const TQvlOuterReferenceCallback& OuterReferenceCallback) override;
  void ResetAggregations() override {}
  void CalcAggregations() override {}

 private:
  TQuorvelPlFunction(const TQuorvelPlFunction& Source);

  const TQvlDataFunc* FDataFunc;
};

// Whether a function's value may change from one call to the next with the
// same arguments: RANDOM, NEWGUID, the clock's functions, and any function
// not known to give one value for the same arguments.
bool QvlVariesByCall(const TQvlFunction& Function);


}  // namespace engine
