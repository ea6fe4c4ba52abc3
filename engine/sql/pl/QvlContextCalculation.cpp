// Calculations and conditions bound to a compile environment and a
// run-time context.

#include "engine/sql/pl/QvlContextCalculation.h"

#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"

namespace engine {

// ---------------------------------------------------------------------------
// Guards

TQvlRecBufferSwitch::TQvlRecBufferSwitch(const TQplContext* Context, TQvlRltnIdx RltnIdx,
                                         const uint8_t* RecBuffer)
    : FAccessor(Context != nullptr ? Context->GetAccessor(RltnIdx) : nullptr) {
  // Covers both a null context and a relation without an accessor. Throwing from the constructor
  // means the destructor does not run, so it can use FAccessor without a test.
  if (FAccessor == nullptr) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  // The accessor only reads the lent buffer.
  FOwnBuffer = FAccessor->SwitchRecBuffer(const_cast<uint8_t*>(RecBuffer));
}

// Hands back the buffer this guard displaced, so nested guards on one accessor must end in reverse
// order, as local variables do.
TQvlRecBufferSwitch::~TQvlRecBufferSwitch() { FAccessor->UnswitchRecBuffer(FOwnBuffer); }

TQvlPrimaryRelationSwap::TQvlPrimaryRelationSwap(TQvlAccessorSet* Accessors, TQvlRltnIdx RltnIdx)
    : FAccessors(Accessors) {
  // Without an accessor set the guard does nothing, and the destructor makes the same test before
  // restoring.
  if (FAccessors == nullptr) return;
  FPrevious = FAccessors->PrimaryRltnIdx();
  FAccessors->SetPrimaryRltnIdx(RltnIdx);
}

TQvlPrimaryRelationSwap::~TQvlPrimaryRelationSwap() {
  if (FAccessors != nullptr) FAccessors->SetPrimaryRltnIdx(FPrevious);
}

// ---------------------------------------------------------------------------
// Calculation

TQvlContextCalculation::TQvlContextCalculation(String Source, TQplDbEnvironment* Environment,
                                               TQplContext* Context)
    : TQvlCalculation(std::move(Source)), FEnvironment(Environment), FContext(Context) {}

// The copy shares the environment and context with its source, so relations set by a Prepare on
// one are also what the other compiles with next.
TQvlContextCalculation::TQvlContextCalculation(const TQvlContextCalculation& Source)
    : TQvlCalculation(Source), FEnvironment(Source.FEnvironment), FContext(Source.FContext) {}

void TQvlContextCalculation::Prepare(TQvlRltnIdx RltnIdx, TQvlPrepareOptions Options) {
  Prepare(RltnIdx, RltnIdxSetOf(RltnIdx), Options);
}

void TQvlContextCalculation::Prepare(TQvlRltnIdx PrimaryRltnIdx,
                                     const TQvlRltnIdxSet& AvailableRltnIdxs,
                                     TQvlPrepareOptions Options) {
  // These settings stay in the environment after the call. Without an environment the relation
  // arguments have no effect and compilation still goes ahead.
  if (FEnvironment != nullptr) {
    FEnvironment->SetPrimaryRltnIdx(PrimaryRltnIdx);
    FEnvironment->SetAvailableRltnIdxs(AvailableRltnIdxs);
  }
  // Ends in the pure virtual overload, so the derived class does the compiling; the relations have
  // to be stored before this call.
  Prepare(Options, nullptr);
}

void TQvlContextCalculation::Prepare(TQvlAccessorSet* Accessors, TQvlPrepareOptions Options,
                                     const TQvlSqlVariableList* Variables) {
  // A set the context already has wins, and Accessors is then ignored. The environment is left
  // alone, so its relations are those of the last call that set them.
  if (FContext != nullptr && FContext->Accessors() == nullptr) FContext->SetAccessors(Accessors);
  Prepare(Options, Variables);
}

void TQvlContextCalculation::Calculate(TQvlRltnIdx RltnIdx, const uint8_t* RecBuffer,
                                       TQvlDataValue& CalcResult) {
  // The guard must be a named local: it has to live until Calculate returns, and it also restores
  // the accessor's buffer when Calculate throws.
  TQvlRecBufferSwitch lent(FContext, RltnIdx, RecBuffer);
  Calculate(CalcResult);
}

// ---------------------------------------------------------------------------
// Condition

TQvlContextCondition::TQvlContextCondition(String Source, TQplDbEnvironment* Environment,
                                           TQplContext* Context)
    : IQvlContextCondition(std::move(Source)), FEnvironment(Environment), FContext(Context) {}

// Both pointers are copied, not what they point to, so source and copy work on the same
// environment and context.
TQvlContextCondition::TQvlContextCondition(const TQvlContextCondition& Source)
    : IQvlContextCondition(Source), FEnvironment(Source.FEnvironment), FContext(Source.FContext) {}

void TQvlContextCondition::Prepare(const TQvlRltnIdxSet& AvailableRltnIdxs,
                                   TQvlRltnIdx PrimaryRltnIdx, TQvlPrepareOptions Options) {
  if (FEnvironment != nullptr) {
    // A copy is needed because the argument is const and may be replaced by the catalog's set.
    // With neither a given relation nor a catalog, the empty set is stored as it is.
    TQvlRltnIdxSet available = AvailableRltnIdxs;
    // An empty set means every relation the catalog holds.
    if (available.none() && FEnvironment->Catalog() != nullptr)
      available = FEnvironment->Catalog()->GetCurrentRltnSet();
    FEnvironment->SetAvailableRltnIdxs(available);
    FEnvironment->SetPrimaryRltnIdx(PrimaryRltnIdx);
  }
  // Unlike the environment, which keeps PrimaryRltnIdx, the accessor set gets its former primary
  // relation back when this method ends, even if compilation throws. Without a context or accessor
  // set this does nothing.
  TQvlPrimaryRelationSwap primary(FContext != nullptr ? FContext->Accessors() : nullptr,
                                  PrimaryRltnIdx);
  Prepare(Options);
}

bool TQvlContextCondition::Evaluate(TQvlRltnIdx RltnIdx, const uint8_t* RecBuffer) {
  TQvlRecBufferSwitch lent(FContext, RltnIdx, RecBuffer);
  // The result is computed before the guard is destroyed, so the condition reads RecBuffer and not
  // the accessor's own buffer.
  return Evaluate();
}

}  // namespace engine
