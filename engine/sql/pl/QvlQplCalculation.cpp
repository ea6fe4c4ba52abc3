// Calculations in the procedural language.

#include "engine/sql/pl/QvlQplCalculation.h"

namespace engine {

// Compiles an expression into a token stream once and then evaluates it many times. Prepare keeps
// the tokens, the static result type and the relations read by the column ops, and builds an
// integer program from the same tokens. Calculate tries that program first when there is a context
// and hands the tokens to the interpreter when the program gives no answer, so Prepare has to come
// first.
TQvlRltnIdxSet QplUsedRelations(const AnsiString& Tokens) {
  TQvlRltnIdxSet used;
  if (Tokens.empty()) return used;
  const TQPlProgram code(Tokens);
  int32_t p = 1;
  while (p < code.Size()) {
    const uint16_t op = code.PeekPCode(p);
    if (op == kQplOpColumn) {
      // The operand is read through a copy of the position, because p must still point at the op
      // code when InstructionLength is asked for the step to the next one.
      int32_t q = p + 2;
      const uint16_t rltnIdx = code.ExtractWord(q);
      if (rltnIdx >= 1 && rltnIdx <= kMaxRltnIdx) used.set(rltnIdx);
    }
    p += code.InstructionLength(p);
  }
  return used;
}

TQvlQplCalculation::TQvlQplCalculation(String Source, TQplDbEnvironment* Environment,
                                       TQplContext* Context, TQplCompiler* Coder,
                                       TQplInterpreter* Solver)
    : TQvlContextCalculation(std::move(Source), Environment, Context),
      FCoder(Coder),
      FSolver(Solver) {}

TQvlQplCalculation::TQvlQplCalculation(const TQvlQplCalculation& Source)
    : TQvlContextCalculation(Source), FCoder(Source.FCoder), FSolver(Source.FSolver) {}

std::unique_ptr<TQvlCalculation> TQvlQplCalculation::Clone() const {
  return std::make_unique<TQvlQplCalculation>(*this);
}

void TQvlQplCalculation::Prepare(TQvlPrepareOptions /*Options*/,
                                 const TQvlSqlVariableList* /*Variables*/) {
  // The tokens are compiled into a local, so an error raised by the compiler leaves the former
  // tokens, type and relations together as they were.
  AnsiString tokens;
  const TQvlDataType* type =
      FCoder->CompileScalarExpression(0, FSource, FEnvironment, nullptr, tokens, {}, kQplCompilePure);
  FUsedRelations = QplUsedRelations(tokens);
  FTokens = std::move(tokens);
  FResultType = type;
  FIntegers.Compile(FTokens, FEnvironment != nullptr ? FEnvironment->Catalog() : nullptr, FResultType);
}

void TQvlQplCalculation::Unprepare() {
  FTokens.clear();
  FIntegers.Clear();
}

bool TQvlQplCalculation::IsSame(const TQvlCalculation& Other) const {
  return Other.Kind() == TQvlExpressionSyntax::tesQuorvelPL && Other.Source() == FSource;
}

void TQvlQplCalculation::Calculate(TQvlDataValue& CalcResult) {
  int64_t value = 0;
  bool isNull = false;
  if (FContext != nullptr && FIntegers.Run(*FContext, value, isNull)) {
    // As the interpreter stores its value of that very type.
    if (isNull)
      FResultType->SetNull(CalcResult);
    else
      FResultType->SetInteger(CalcResult, value);
    return;
  }
  FSolver->EvaluateScalarExpression(0, FTokens, FContext, CalcResult, FResultType);
}

}  // namespace engine
