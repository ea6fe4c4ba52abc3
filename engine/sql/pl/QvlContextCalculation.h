// Calculations and conditions bound to a compile environment and a run-time
// context: they prepare with the relations they may see and evaluate
// against a given record buffer by lending it to the relation's accessor.
// The language and SQL calculations and conditions derive from them.
#pragma once

#include <memory>

#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QplDbEnvironment.h"
#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/storage/schema/QvlExpressions.h"
#include "engine/storage/schema/QvlLanguageServices.h"

namespace engine {

// Lends RecBuffer to the accessor of RltnIdx in Context's accessor set for
// the guard's lifetime; the accessor's own buffer comes back on every path.
// An accessor that is missing raises EQvlEngine 9999.
class TQvlRecBufferSwitch {
 public:
  TQvlRecBufferSwitch(const TQplContext* Context, TQvlRltnIdx RltnIdx, const uint8_t* RecBuffer);
  ~TQvlRecBufferSwitch();
  TQvlRecBufferSwitch(const TQvlRecBufferSwitch&) = delete;
  TQvlRecBufferSwitch& operator=(const TQvlRecBufferSwitch&) = delete;

 private:
  TQvlAccessor* FAccessor;
  uint8_t* FOwnBuffer;
};

// Makes RltnIdx the primary relation of Accessors (may be none) for the
// guard's lifetime and gives the previous one back on every path.
class TQvlPrimaryRelationSwap {
 public:
  TQvlPrimaryRelationSwap(TQvlAccessorSet* Accessors, TQvlRltnIdx RltnIdx);
  ~TQvlPrimaryRelationSwap();
  TQvlPrimaryRelationSwap(const TQvlPrimaryRelationSwap&) = delete;
  TQvlPrimaryRelationSwap& operator=(const TQvlPrimaryRelationSwap&) = delete;

 private:
  TQvlAccessorSet* FAccessors;
  TQvlRltnIdx FPrevious = 0;
};

class TQvlContextCalculation : public TQvlCalculation {
 public:
  // Neither the environment nor the context is owned; the creator keeps
  // them alive as long as the calculation.
  TQvlContextCalculation(String Source, TQplDbEnvironment* Environment, TQplContext* Context);

  TQplDbEnvironment* Environment() const noexcept { return FEnvironment; }
  TQplContext* Context() const noexcept { return FContext; }

  // RltnIdx is the primary and the only available relation.
  void Prepare(TQvlRltnIdx RltnIdx, TQvlPrepareOptions Options) override;
  // Stores both in the environment, then Prepare(Options, none).
  void Prepare(TQvlRltnIdx PrimaryRltnIdx, const TQvlRltnIdxSet& AvailableRltnIdxs,
               TQvlPrepareOptions Options);
  // Compiles with the environment's relations as they stand.
  virtual void Prepare(TQvlPrepareOptions Options, const TQvlSqlVariableList* Variables) = 0;
  // Gives the context Accessors when it has no accessor set yet.
  void Prepare(TQvlAccessorSet* Accessors, TQvlPrepareOptions Options,
               const TQvlSqlVariableList* Variables);

  using TQvlCalculation::Calculate;
  // Calculate while relation RltnIdx reads RecBuffer.
  void Calculate(TQvlRltnIdx RltnIdx, const uint8_t* RecBuffer, TQvlDataValue& CalcResult) override;

 protected:
  // Copies the base data, the environment and the context.
  TQvlContextCalculation(const TQvlContextCalculation& Source);

  TQplDbEnvironment* FEnvironment;
  TQplContext* FContext;
};

class TQvlContextCondition : public IQvlContextCondition {
 public:
  TQvlContextCondition(String Source, TQplDbEnvironment* Environment, TQplContext* Context);

  TQplDbEnvironment* Environment() const noexcept { return FEnvironment; }
  TQplContext* Context() const noexcept { return FContext; }

  // The environment sees AvailableRltnIdxs, or every valid relation of the
  // catalog when the set is empty; PrimaryRltnIdx is the primary relation
  // of the environment and, for the length of Prepare(Options), of the
  // context's accessor set.
  void Prepare(const TQvlRltnIdxSet& AvailableRltnIdxs, TQvlRltnIdx PrimaryRltnIdx,
               TQvlPrepareOptions Options) override;
  using IQvlContextCondition::Prepare;
  // Compiles in Environment and evaluates in DbContext from then on.
  virtual void Prepare(TQplDbEnvironment* Environment, TQplContext* DbContext,
                       TQvlPrepareOptions Options) = 0;

  using TQvlCondition::Evaluate;
  // Evaluate while relation RltnIdx reads RecBuffer.
  bool Evaluate(TQvlRltnIdx RltnIdx, const uint8_t* RecBuffer) override;

 protected:
  TQvlContextCondition(const TQvlContextCondition& Source);

  TQplDbEnvironment* FEnvironment;
  TQplContext* FContext;
};

}  // namespace engine
