// Compiling integer expression trees into postfix programs and running them
// with the tree's own rules: wrapping 64-bit arithmetic, every result checked
// against its kind's range, NULL in any operand giving NULL.
#include "engine/sql/tree/QvlIntegerProgram.h"

#include <array>
#include <limits>
#include <typeinfo>

#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlTreeAccess.h"

namespace engine {

namespace {

// The integer class has no descendants: a type comparison answers as a
// cast would, without searching the class tree.
const TQvlIntegerType* IntegerTypeOf(const TQvlDataType* DataType) {
  if (DataType == nullptr || typeid(*DataType) != typeid(TQvlIntegerType)) return nullptr;
  return static_cast<const TQvlIntegerType*>(DataType);
}

// The kinds whose arithmetic results the program keeps: the id kinds turn 0
// into NULL and Boolean has no arithmetic of its own.
bool IsArithmeticKind(int16_t ColumnType) {
  return ColumnType == kQvlTypeByte || ColumnType == kQvlTypeInt16 || ColumnType == kQvlTypeLongInt ||
         ColumnType == kQvlTypeInt64;
}

int64_t Wrapped(uint64_t Value) { return static_cast<int64_t>(Value); }

}  // namespace

bool TQvlIntegerProgram::Compile(const TQvlExpression& Expression) {
  FSteps.clear();
  FHeld = 0;
  FRltnIdxs.reset();
  if (CompileExpression(Expression) && FHeld == 1) return true;
  FSteps.clear();
  return false;
}

bool TQvlIntegerProgram::Push(TStep Step) {
  if (Step.Kind == TKind::Column || Step.Kind == TKind::Constant || Step.Kind == TKind::Null ||
      Step.Kind == TKind::Parameter) {
    if (++FHeld > kStackSize) return false;
  } else if (--FHeld < 1) {
    return false;
  }
  // Programs are short: room for a few steps at once, not one at a time.
  if (FSteps.empty()) FSteps.reserve(4);
  FSteps.push_back(Step);
  return true;
}

// term OP rest, as the tree calculates it (the rest is right-nested).
bool TQvlIntegerProgram::CompileExpression(const TQvlExpression& Expression) {
  if (!IntegerTypeOf(Expression.DataType()) || !Expression.Term() || !CompileTerm(*Expression.Term())) return false;
  if (!Expression.Expression()) return true;
  const TQvlDataBinaryOperator op = Expression.BinaryOperator();
  if (op != dboPlus && op != dboMinus) return false;
  return CompileExpression(*Expression.Expression()) && AddOperation(op, Expression.DataType());
}

// Factors combined from the left, each step in its own result type.
bool TQvlIntegerProgram::CompileTerm(const TQvlTerm& Term) {
  if (!Term.Factor() || !CompileFactor(*Term.Factor())) return false;
  TQvlDataBinaryOperator op = Term.Op();
  for (const TQvlTerm* t = Term.Term(); t; t = t->Term()) {
    if (!t->Factor() || !CompileFactor(*t->Factor()) || !AddOperation(op, t->StepType())) return false;
    op = t->Op();
  }
  return true;
}

bool TQvlIntegerProgram::CompileFactor(const TQvlFactor& Factor) {
  const auto* simple = NodeAs<TQvlSimpleFactor>(Factor);
  if (simple == nullptr) return false;
  const TQvlIntegerType* type = IntegerTypeOf(Factor.DataType());
  if (type == nullptr) return false;
  TStep step;
  // A negated literal is folded; any other negated operand keeps the tree's
  // own negation.
  if (Factor.Sign() == TSqlFactorSign::sfsMinus)
    return simple->Type() == TQvlSimpleFactorType::sftLiteral && CompileNegatedLiteral(*simple, *type);
  switch (simple->Type()) {
    case TQvlSimpleFactorType::sftColumn: {
      // The column's type and place are checked once; rows read it in place.
      if (!simple->RecordIntegerColumn(step.RecordOffset, step.Image) || !simple->Accessor()) return false;
      step.Kind = TKind::Column;
      step.Factor = simple;
      step.Accessor = simple->Accessor();
      step.FieldNo = simple->FieldNo();
      step.RltnIdx = simple->RltnIdx();
      if (step.RltnIdx >= 0 && step.RltnIdx <= 255) IncludeRltnIdx(FRltnIdxs, step.RltnIdx);
      return Push(step);
    }
    case TQvlSimpleFactorType::sftLiteral: {
      // Folded once: the literal's value never changes between rows.
      const TQvlDataValue& value = simple->LiteralDataValue();
      if (!value.Assigned) return false;
      if (type->IsNull(value)) {
        step.Kind = TKind::Null;
      } else {
        step.Kind = TKind::Constant;
        step.Constant = type->GetInteger(value);
      }
      return Push(step);
    }
    // An outer reference is a variable too: its stamp moves with each new
    // outer value.
    case TQvlSimpleFactorType::sftParameter:
    case TQvlSimpleFactorType::sftOuterReference:
      step.Kind = TKind::Parameter;
      step.Factor = simple;
      return Push(step);
    case TQvlSimpleFactorType::sftExpression:
      return simple->Expression() && simple->Expression()->DataType() == Factor.DataType() &&
             CompileExpression(*simple->Expression());
    default:
      return false;
  }
}

// The negation's type holds the negated value, or the tree raises its
// error for every row.
bool TQvlIntegerProgram::CompileNegatedLiteral(const TQvlSimpleFactor& Literal, const TQvlIntegerType& Type) {
  const TQvlDataValue& value = Literal.LiteralDataValue();
  if (!value.Assigned) return false;
  TStep step;
  if (Type.IsNull(value)) {
    step.Kind = TKind::Null;
    return Push(step);
  }
  const int64_t stored = Type.GetInteger(value);
  if (stored == std::numeric_limits<int64_t>::min()) return false;
  step.Kind = TKind::Constant;
  step.Constant = -stored;
  if (step.Constant < IntegerKindMinimum(Type.ColumnType()) || step.Constant > IntegerKindMaximum(Type.ColumnType()))
    return false;
  return Push(step);
}

bool TQvlIntegerProgram::AddOperation(TQvlDataBinaryOperator Operator, const TQvlDataType* ResultType) {
  const TQvlIntegerType* type = IntegerTypeOf(ResultType);
  if (!type || !IsArithmeticKind(type->ColumnType())) return false;
  TStep step;
  switch (Operator) {
    case dboPlus: step.Kind = TKind::Add; break;
    case dboMinus: step.Kind = TKind::Sub; break;
    case dboMultiply: step.Kind = TKind::Mul; break;
    case dboDiv: step.Kind = TKind::Div; break;
    case dboMod: step.Kind = TKind::Mod; break;
    default: return false;
  }
  step.NullAllowed = type->Nullable();
  step.Minimum = IntegerKindMinimum(type->ColumnType());
  step.Maximum = IntegerKindMaximum(type->ColumnType());
  return Push(step);
}

bool TQvlIntegerProgram::LoneColumn(TColumnLoad& Column) const {
  if (FSteps.size() != 1 || FSteps.front().Kind != TKind::Column) return false;
  const TStep& step = FSteps.front();
  Column.Factor = step.Factor;
  Column.RecordOffset = step.RecordOffset;
  Column.Image = step.Image;
  return true;
}

bool TQvlIntegerProgram::LoneOperand() const {
  if (FSteps.size() != 1) return false;
  const TStep& step = FSteps.front();
  return step.Kind == TKind::Constant || step.Kind == TKind::Null ||
         (step.Kind == TKind::Parameter && step.Factor->IsParam());
}

bool TQvlIntegerProgram::Run(int64_t& Value, bool& IsNull, TQvlRltnIdxSet& RltnIdxs) const {
  // Every slot is written before it is read.
  std::array<int64_t, kStackSize> values;
  std::array<bool, kStackSize> nulls;
  int top = -1;
  for (const TStep& step : FSteps) {
    switch (step.Kind) {
      case TKind::Column: {
        const uint8_t* bytes = tree_access::CurrentColumnBytesAt(step.Accessor, step.FieldNo, step.RecordOffset);
        if (!bytes) return false;
        ++top;
        nulls[top] = !ReadIntegerImage(step.Image, bytes, values[top]);
        break;
      }
      case TKind::Constant:
        ++top;
        values[top] = step.Constant;
        nulls[top] = false;
        break;
      case TKind::Null:
        ++top;
        values[top] = 0;
        nulls[top] = true;
        break;
      case TKind::Parameter: {
        ++top;
        const TQvlSqlVariable* variable = step.Factor->Variable();
        if (!variable || variable->Stamp() != step.Stamp) {
          if (!step.Factor->PeekValueInteger(step.Value, step.ValueNull)) return false;
          step.Stamp = variable ? variable->Stamp() : 0;
        }
        values[top] = step.Value;
        nulls[top] = step.ValueNull;
        break;
      }
      default: {
        const int64_t right = values[top];
        const bool rightNull = nulls[top];
        --top;
        if (nulls[top] || rightNull) {
          if (!step.NullAllowed) return false;
          nulls[top] = true;
          break;
        }
        const int64_t left = values[top];
        const auto a = static_cast<uint64_t>(left);
        const auto b = static_cast<uint64_t>(right);
        int64_t result = 0;
        switch (step.Kind) {
          case TKind::Add: result = Wrapped(a + b); break;
          case TKind::Sub: result = Wrapped(a - b); break;
          case TKind::Mul: result = Wrapped(a * b); break;
          case TKind::Div:
            if (right == 0 || (left == std::numeric_limits<int64_t>::min() && right == -1)) return false;
            result = left / right;
            break;
          default:
            if (right == 0) return false;
            result = right == -1 ? 0 : left % right;
            break;
        }
        if (result < step.Minimum || result > step.Maximum) return false;
        values[top] = result;
        break;
      }
    }
  }
  Value = values[0];
  IsNull = nulls[0];
  RltnIdxs |= FRltnIdxs;
  return true;
}

}  // namespace engine
