// Integer expressions compiled once per preparation: a typed expression tree
// whose every node is of an integer kind (columns read in place, literals,
// parameters, + - * DIV MOD) becomes a short postfix program run on 64-bit
// integers, without a generic value per node. A row the program cannot
// answer exactly as the tree would (a column that must be read, a value out
// of its kind's range, a division by zero, an unset parameter) is left to
// the tree, which gives the value or raises the error.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/sql/tree/QvlSyntaxNode.h"
#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/types/QvlIntegerType.h"

namespace engine {

class TQvlAccessor;
class TQvlExpression;
class TQvlFactor;
class TQvlSimpleFactor;
class TQvlTerm;

class TQvlIntegerProgram {
 public:
  // False (and the program empty) when the expression is not of that form.
  bool Compile(const TQvlExpression& Expression);
  bool Empty() const { return FSteps.empty(); }
  void Clear() {
    FSteps.clear();
    FRltnIdxs.reset();
  }

  // The value of the expression for the current rows (IsNull for NULL);
  // RltnIdxs receives the relations of the columns read. False when the
  // tree must calculate this row.
  bool Run(int64_t& Value, bool& IsNull, TQvlRltnIdxSet& RltnIdxs) const;

  // The column a program of one column load reads: its factor, where its
  // image lies in its accessor's records, and how the image reads.
  struct TColumnLoad {
    const TQvlSimpleFactor* Factor = nullptr;
    int32_t RecordOffset = 0;
    TQvlIntegerImage Image;
  };
  // True with the column when the program is one column load.
  bool LoneColumn(TColumnLoad& Column) const;
  // The program is one literal or one parameter (not an outer reference):
  // its value stays the same for a pass.
  bool LoneOperand() const;

 private:
  enum class TKind : uint8_t { Column, Constant, Null, Parameter, Add, Sub, Mul, Div, Mod };
  struct TStep {
    TKind Kind = TKind::Constant;
    // A binary step's result may be NULL (its type is nullable).
    bool NullAllowed = false;
    TQvlIntegerImage Image;
    const TQvlSimpleFactor* Factor = nullptr;
    // A column: its accessor, number, place in the records and relation.
    TQvlAccessor* Accessor = nullptr;
    int16_t FieldNo = 0;
    int32_t RecordOffset = 0;
    TQvlRltnIdx RltnIdx = -1;
    int64_t Constant = 0;
    // A parameter: its value as read under the variable's stamp (0: not
    // read yet), so that rows between two bindings read it once.
    mutable uint64_t Stamp = 0;
    mutable int64_t Value = 0;
    mutable bool ValueNull = false;
    // The result kind's range.
    int64_t Minimum = 0;
    int64_t Maximum = 0;
  };
  // Values the program holds at most at one time.
  static constexpr int kStackSize = 16;

  bool CompileExpression(const TQvlExpression& Expression);
  bool CompileTerm(const TQvlTerm& Term);
  bool CompileFactor(const TQvlFactor& Factor);
  bool CompileNegatedLiteral(const TQvlSimpleFactor& Literal, const TQvlIntegerType& Type);
  bool AddOperation(TQvlDataBinaryOperator Operator, const TQvlDataType* ResultType);
  bool Push(TStep Step);

  // Made anew for each comparison a preparation compiles: kept blocks.
  TQvlKeptList<TStep> FSteps;
  int FHeld = 0;
  // The relations of the columns read: a run that answers reads them all.
  TQvlRltnIdxSet FRltnIdxs;
};

}  // namespace engine
