// The two expression seams of the schema: a calculation yields a value
// (calculated columns and indexes), a condition a truth value (checks,
// filters). The language layer implements them; definitions own them.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/storage/base/QvlCommon.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;

class TQvlAccessor;
class TQvlDataType;
struct TQvlDataValue;
struct TQvlFixedTests;

// Index number of a relation: -1 none, 0..50 an index.
using TQvlIndexNo = int8_t;
inline constexpr TQvlIndexNo kNoIndex = -1;

// An expression that yields a value. Data types are shared: the result type
// is never freed here.
class TQvlCalculation {
 public:
  explicit TQvlCalculation(String Source) : FSource(std::move(Source)) {}
  virtual ~TQvlCalculation() = default;
  TQvlCalculation& operator=(const TQvlCalculation&) = delete;

  // The language of the text.
  virtual TQvlExpressionSyntax GetKind() const = 0;
  // A new, unprepared calculation of the same class on the same text.
  virtual std::unique_ptr<TQvlCalculation> Clone() const = 0;
  // Compiles for evaluation against relation RltnIdx alone; afterwards
  // ResultType and UsedRelations are valid. Errors raise EQvlEngine.
  virtual void Prepare(TQvlRltnIdx RltnIdx, TQvlPrepareOptions Options) = 0;
  // Frees the compiled form; the next Prepare compiles afresh.
  virtual void Unprepare() = 0;
  virtual bool IsSame(const TQvlCalculation& Other) const = 0;
  // Evaluates for the current records of the calculation's context; the
  // caller initialised CalcResult and frees it with ResultType.
  virtual void Calculate(TQvlDataValue& CalcResult) = 0;
  // The same while relation RltnIdx reads RecBuffer instead of its own
  // record buffer.
  virtual void Calculate(TQvlRltnIdx RltnIdx, const uint8_t* RecBuffer,
                         TQvlDataValue& CalcResult) = 0;

  TQvlExpressionSyntax Kind() const { return GetKind(); }
  const String& Source() const { return FSource; }
  const TQvlRltnIdxSet& UsedRelations() const { return FUsedRelations; }
  // Null until prepared or forced.
  const TQvlDataType* ResultType() const { return FResultType; }
  void ForceResultType(const TQvlDataType* DataType) { FResultType = DataType; }

 protected:
  // The base of every copy: the text only; used relations empty, no result type.
  TQvlCalculation(const TQvlCalculation& Source) : FSource(Source.FSource) {}

  String FSource;
  TQvlRltnIdxSet FUsedRelations;
  const TQvlDataType* FResultType = nullptr;
};

// An expression that yields a truth value.
class TQvlCondition {
 public:
  explicit TQvlCondition(String Source) : FSource(std::move(Source)) {}
  virtual ~TQvlCondition() = default;
  TQvlCondition& operator=(const TQvlCondition&) = delete;

  virtual TQvlExpressionSyntax GetSyntax() const = 0;
  // A new, unprepared condition of the same class on the same text.
  virtual std::unique_ptr<TQvlCondition> Clone() const = 0;
  // Compiles with AvailableRltnIdxs visible (empty: every open relation)
  // and PrimaryRltnIdx as the primary relation. Errors raise EQvlEngine.
  virtual void Prepare(const TQvlRltnIdxSet& AvailableRltnIdxs, TQvlRltnIdx PrimaryRltnIdx,
                       TQvlPrepareOptions Options) = 0;
  virtual void Unprepare() = 0;
  // Evaluates for the current records of the context; RltnIdxs receives the
  // relations whose columns decided the result.
  virtual bool Evaluate(TQvlRltnIdxSet& RltnIdxs) = 0;
  // Evaluates while relation RltnIdx reads RecBuffer.
  virtual bool Evaluate(TQvlRltnIdx RltnIdx, const uint8_t* RecBuffer) = 0;
  // An index of RltnIdx that narrows the records to test, with the range's
  // lower and upper entries (each written whole: the buffers may hold an
  // earlier call's entries); kNoIndex when none helps.
  virtual TQvlIndexNo FindBestIndexAndBounds(TQvlRltnIdx RltnIdx,
                                             TQvlLongIndexInfo* RangeLowerBound,
                                             TQvlLongIndexInfo* RangeUpperBound) = 0;
  // True with the tests (At: each column's place in the records) when the
  // prepared condition holds for a row exactly when it passes them, they
  // read only integer columns that Accessor reads (of relation RltnIdx),
  // and they stay the same for as long as it is prepared, so that the
  // accessor can test the columns where it finds them (an index entry).
  virtual bool FixedTests(const TQvlAccessor* /*Accessor*/, TQvlRltnIdx /*RltnIdx*/, TQvlFixedTests& /*Tests*/) {
    return false;
  }

  bool Evaluate() {
    TQvlRltnIdxSet rltnIdxs;
    return Evaluate(rltnIdxs);
  }
  TQvlExpressionSyntax Syntax() const { return GetSyntax(); }
  const String& Source() const { return FSource; }

 protected:
  // The base of every copy: the text.
  TQvlCondition(const TQvlCondition& Source) : FSource(Source.FSource) {}

  String FSource;
};

}  // namespace engine
