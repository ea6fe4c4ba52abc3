// Conditions written in the procedural language (filters, check and locate
// conditions): compiled side-effect free into a token stream and run by the
// session's interpreter.
#pragma once

#include <memory>

#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplInterpreter.h"
#include "engine/sql/pl/QvlContextCalculation.h"

namespace engine {

class TQvlQplCondition final : public TQvlContextCondition {
 public:
  // Neither the compiler nor the interpreter is owned.
  TQvlQplCondition(String Source, TQplDbEnvironment* Environment, TQplContext* Context,
                   TQplCompiler* Coder, TQplInterpreter* Solver);
  // A copy evaluates at once: it keeps the compiled code.
  TQvlQplCondition(const TQvlQplCondition& Source);

  TQvlExpressionSyntax GetSyntax() const override { return TQvlExpressionSyntax::tesQuorvelPL; }
  std::unique_ptr<TQvlCondition> Clone() const override;
  using TQvlContextCondition::Prepare;
  void Prepare(TQvlPrepareOptions Options) override;
  // Compiles in Environment; evaluates in DbContext from then on.
  void Prepare(TQplDbEnvironment* Environment, TQplContext* DbContext,
               TQvlPrepareOptions Options) override;
  void Unprepare() override;
  using TQvlContextCondition::Evaluate;
  // Unprepared: EQvlEngine 7 with the text.
  bool Evaluate(TQvlRltnIdxSet& RltnIdxs) override;
  // No index helps a language condition.
  TQvlIndexNo FindBestIndexAndBounds(TQvlRltnIdx RltnIdx, TQvlLongIndexInfo* RangeLowerBound,
                                     TQvlLongIndexInfo* RangeUpperBound) override;

  const AnsiString& Tokens() const { return FTokens; }

 private:
  TQplCompiler* FCoder;
  TQplInterpreter* FSolver;
  AnsiString FTokens;
};

}  // namespace engine
