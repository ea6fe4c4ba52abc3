// Compiling pure integer token streams into postfix programs and running
// them with the interpreter's own rules: the result types its binary ops
// would choose, wrapping 64-bit arithmetic, every result checked against its
// kind's range, NULL in any operand giving NULL.
#include "engine/sql/pl/QplIntegerExpression.h"

#include <array>

#include "engine/sql/pl/QPlProgram.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "platform/rtl/Exception.h"

namespace engine {

namespace {

// The kinds the program reads and calculates: the id kinds turn 0 into NULL
// and Boolean has no arithmetic of its own.
const TQvlIntegerType* ArithmeticTypeOf(const TQvlDataType* DataType) {
  const auto* type = dynamic_cast<const TQvlIntegerType*>(DataType);
  if (type == nullptr) return nullptr;
  const int16_t kind = type->ColumnType();
  const bool arithmetic = kind == kQvlTypeByte || kind == kQvlTypeInt16 || kind == kQvlTypeLongInt ||
                          kind == kQvlTypeInt64;
  return arithmetic ? type : nullptr;
}

// The operator of an arithmetic op the program runs; false for any other op.
bool ArithmeticOperator(uint16_t Op, TQvlDataBinaryOperator& Operator) {
  switch (Op) {
    case kQplOpAdd: Operator = dboPlus; return true;
    case kQplOpSubtract: Operator = dboMinus; return true;
    case kQplOpMultiply: Operator = dboMultiply; return true;
    default: return false;
  }
}

}  // namespace

bool TQplIntegerExpression::Compile(const AnsiString& Tokens, TQvlCatalog* Catalog,
                                    const TQvlDataType* ResultType) {
  FSteps.clear();
  if (Tokens.empty() || Catalog == nullptr) return false;
  try {
    CompileSteps(Tokens, *Catalog, ResultType);
  } catch (const platform::rtl::Exception&) {
    // A damaged stream stays with the interpreter, which reports it.
    FSteps.clear();
  }
  return !FSteps.empty();
}

void TQplIntegerExpression::CompileSteps(const AnsiString& Tokens, TQvlCatalog& Catalog,
                                         const TQvlDataType* ResultType) {
  TQPlProgram code(Tokens);
  // The type each held value has when the interpreter runs the stream.
  std::vector<const TQvlDataType*> types;
  int32_t p = 1;
  while (p < code.Size()) {
    if (!CompileStep(code, p, Catalog, types) || types.size() > kStackSize) {
      FSteps.clear();
      return;
    }
  }
  // One value left, of the type the caller wants.
  if (types.size() != 1 || types.back() != ResultType) FSteps.clear();
}

bool TQplIntegerExpression::CompileStep(TQPlProgram& Code, int32_t& Position, TQvlCatalog& Catalog,
                                        std::vector<const TQvlDataType*>& Types) {
  const uint16_t op = Code.ExtractPCode(Position);
  TStep step;
  if (op == kQplOpLiteral) {
    const TQvlDataType* type = nullptr;
    TQvlDataValue literal;
    Code.ExtractLiteral(Position, type, literal);
    if (ArithmeticTypeOf(type) == nullptr || !literal.Assigned) return false;
    // Folded once: the literal never changes between rows.
    if (type->IsNull(literal))
      step.Kind = TKind::Null;
    else
      step.Constant = type->GetInteger(literal);
    Types.push_back(type);
  } else if (op == kQplOpColumn) {
    const auto rltnIdx = static_cast<TQvlRltnIdx>(Code.ExtractWord(Position));
    const auto fieldNo = static_cast<int16_t>(Code.ExtractWord(Position));
    TQvlRelation* relation = rltnIdx >= 1 && rltnIdx <= kMaxRltnIdx ? Catalog.GetRelation(rltnIdx) : nullptr;
    if (relation == nullptr || fieldNo < 1 || fieldNo > relation->ColumnCount()) return false;
    const TQvlIntegerType* type = ArithmeticTypeOf(relation->GetColumnDef(fieldNo).DataType);
    if (type == nullptr) return false;
    step.Kind = TKind::Column;
    step.RltnIdx = rltnIdx;
    step.FieldNo = fieldNo;
    step.Type = type;
    step.Image = type->Image();
    Types.push_back(type);
  } else if (ArithmeticOperator(op, step.Operator)) {
    if (Types.size() < 2) return false;
    const TQvlDataType* right = Types.back();
    Types.pop_back();
    const TQvlIntegerType* result =
        ArithmeticTypeOf(TQvlDataType::GetResultDataType(step.Operator, Types.back(), right));
    if (result == nullptr) return false;
    step.Kind = TKind::Operation;
    step.NullAllowed = result->Nullable();
    step.Minimum = IntegerKindMinimum(result->ColumnType());
    step.Maximum = IntegerKindMaximum(result->ColumnType());
    Types.back() = result;
  } else {
    return false;
  }
  FSteps.push_back(step);
  return true;
}

bool TQplIntegerExpression::Run(const TQplContext& Context, int64_t& Value, bool& IsNull) const {
  if (FSteps.empty()) return false;
  // Every slot is written before it is read.
  std::array<int64_t, kStackSize> values;
  std::array<bool, kStackSize> nulls;
  size_t top = 0;
  for (const TStep& step : FSteps) {
    switch (step.Kind) {
      case TKind::Column: {
        // Read in place from the accessor the interpreter would read.
        TQvlAccessor* accessor = Context.GetAccessor(step.RltnIdx);
        if (accessor == nullptr || accessor->GetDataType(step.FieldNo) != step.Type) return false;
        const uint8_t* bytes = accessor->CurrentFieldBytes(step.FieldNo);
        if (bytes == nullptr) return false;
        nulls[top] = !ReadIntegerImage(step.Image, bytes, values[top]);
        ++top;
        break;
      }
      case TKind::Constant:
        values[top] = step.Constant;
        nulls[top] = false;
        ++top;
        break;
      case TKind::Null:
        values[top] = 0;
        nulls[top] = true;
        ++top;
        break;
      case TKind::Operation: {
        --top;
        const size_t left = top - 1;
        if (nulls[left] || nulls[top]) {
          if (!step.NullAllowed) return false;
          nulls[left] = true;
          break;
        }
        if (!IntegerArithmeticStep(step.Operator, values[left], values[top], step.Minimum, step.Maximum,
                                   values[left]))
          return false;
        break;
      }
    }
  }
  Value = values[0];
  IsNull = nulls[0];
  return true;
}

}  // namespace engine
