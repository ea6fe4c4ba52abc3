// Conditions in the procedural language.

#include "engine/sql/pl/QvlQplCondition.h"

namespace engine {

// Compiles a Boolean expression into tokens and lets the interpreter evaluate them in the stored
// context. The one-argument Prepare passes the stored environment and context on to the
// three-argument one, which does the work. Evaluate raises an error while the tokens are empty, so
// a Prepare, or a copy from a prepared condition, has to come first.
TQvlQplCondition::TQvlQplCondition(String Source, TQplDbEnvironment* Environment,
                                   TQplContext* Context, TQplCompiler* Coder,
                                   TQplInterpreter* Solver)
    : TQvlContextCondition(std::move(Source), Environment, Context),
      FCoder(Coder),
      FSolver(Solver) {}

TQvlQplCondition::TQvlQplCondition(const TQvlQplCondition& Source)
    : TQvlContextCondition(Source),
      FCoder(Source.FCoder),
      FSolver(Source.FSolver),
      FTokens(Source.FTokens) {}

std::unique_ptr<TQvlCondition> TQvlQplCondition::Clone() const {
  return std::make_unique<TQvlQplCondition>(*this);
}

void TQvlQplCondition::Prepare(TQvlPrepareOptions Options) {
  Prepare(FEnvironment, FContext, Options);
}

void TQvlQplCondition::Prepare(TQplDbEnvironment* Environment, TQplContext* DbContext,
                               TQvlPrepareOptions /*Options*/) {
  // Only the context is stored. Environment serves this one compilation, so a later one-argument
  // Prepare compiles with FEnvironment again.
  FContext = DbContext;
  FTokens = FCoder->CompileBooleanExpression(0, FSource, Environment, kQplCompilePure, {});
}

void TQvlQplCondition::Unprepare() { FTokens.clear(); }

bool TQvlQplCondition::Evaluate(TQvlRltnIdxSet& RltnIdxs) {
  if (FTokens.empty()) throw EQvlEngine(kMsgInvalidSearchCondition, FSource);
  return FSolver->EvaluateBooleanExpression(0, FTokens, FContext, RltnIdxs);
}

TQvlIndexNo TQvlQplCondition::FindBestIndexAndBounds(TQvlRltnIdx /*RltnIdx*/,
                                                     TQvlLongIndexInfo* /*RangeLowerBound*/,
                                                     TQvlLongIndexInfo* /*RangeUpperBound*/) {
  return kNoIndex;
}

}  // namespace engine
