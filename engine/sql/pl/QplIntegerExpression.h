// Pure integer expressions of a token stream compiled once: integer columns,
// integer literals and + - * become a short postfix program on 64-bit
// integers, every type resolved at compile time, so that an evaluation needs
// neither the interpreter's machine nor a value per operand. A row the
// program cannot answer exactly as the interpreter would (an accessor that is
// missing or reads another type, a result the interpreter would refuse) is
// left to the interpreter, which gives the value or raises the error.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/types/QvlIntegerType.h"

namespace engine {

class TQPlProgram;
class TQplContext;
class TQvlCatalog;

class TQplIntegerExpression {
 public:
  // False (and the program empty) when the tokens are not of that form or
  // the interpreter's value would not be of ResultType. The catalog gives
  // the columns' types.
  bool Compile(const AnsiString& Tokens, TQvlCatalog* Catalog, const TQvlDataType* ResultType);
  bool Empty() const { return FSteps.empty(); }
  void Clear() { FSteps.clear(); }

  // The value for the context's current records (IsNull for NULL); false
  // when the interpreter must calculate this row.
  bool Run(const TQplContext& Context, int64_t& Value, bool& IsNull) const;

 private:
  enum class TKind : uint8_t { Column, Constant, Null, Operation };
  struct TStep {
    TKind Kind = TKind::Constant;
    TQvlDataBinaryOperator Operator = dboPlus;
    // An operation's result may be NULL (its type is nullable).
    bool NullAllowed = false;
    // A column: its relation, number, type as compiled and field layout.
    TQvlRltnIdx RltnIdx = 0;
    int16_t FieldNo = 0;
    const TQvlDataType* Type = nullptr;
    TQvlIntegerImage Image;
    int64_t Constant = 0;
    // An operation's result kind's range.
    int64_t Minimum = 0;
    int64_t Maximum = 0;
  };
  void CompileSteps(const AnsiString& Tokens, TQvlCatalog& Catalog, const TQvlDataType* ResultType);
  // The op at Position as a step; false for an op the program does not run.
  bool CompileStep(TQPlProgram& Code, int32_t& Position, TQvlCatalog& Catalog,
                   std::vector<const TQvlDataType*>& Types);

  // Values the program holds at most at one time.
  static constexpr size_t kStackSize = 16;

  std::vector<TStep> FSteps;
};

}  // namespace engine
