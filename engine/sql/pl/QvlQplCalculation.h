// Calculations written in the procedural language (calculated columns,
// calculated index keys): compiled side-effect free into a token stream and
// run by the session's interpreter.
#pragma once

#include <memory>

#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplIntegerExpression.h"
#include "engine/sql/pl/QplInterpreter.h"
#include "engine/sql/pl/QvlContextCalculation.h"

namespace engine {

// The relations whose columns a token stream reads (the operands of its
// column ops).
TQvlRltnIdxSet QplUsedRelations(const AnsiString& Tokens);

class TQvlQplCalculation final : public TQvlContextCalculation {
 public:
  // Neither the compiler nor the interpreter is owned.
  TQvlQplCalculation(String Source, TQplDbEnvironment* Environment, TQplContext* Context,
                     TQplCompiler* Coder, TQplInterpreter* Solver);
  // Same text, environment, context, compiler and interpreter; unprepared.
  TQvlQplCalculation(const TQvlQplCalculation& Source);

  TQvlExpressionSyntax GetKind() const override { return TQvlExpressionSyntax::tesQuorvelPL; }
  std::unique_ptr<TQvlCalculation> Clone() const override;
  using TQvlContextCalculation::Prepare;
  // Compiles the text with the environment's relations; the result type is
  // the expression's static type, the used relations those it reads.
  void Prepare(TQvlPrepareOptions Options, const TQvlSqlVariableList* Variables) override;
  void Unprepare() override;
  // The same text, letter case included.
  bool IsSame(const TQvlCalculation& Other) const override;
  using TQvlContextCalculation::Calculate;
  // Unprepared: EQvlEngine 161 (no value).
  void Calculate(TQvlDataValue& CalcResult) override;

  const AnsiString& Tokens() const { return FTokens; }
  // Whether the text compiled to an integer program that spares rows the
  // interpreter.
  bool HasIntegerProgram() const { return !FIntegers.Empty(); }

 private:
  TQplCompiler* FCoder;
  TQplInterpreter* FSolver;
  AnsiString FTokens;
  TQplIntegerExpression FIntegers;
};

}  // namespace engine
