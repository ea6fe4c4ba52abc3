// SQL calculations and conditions: a SQL expression or search condition as
// the engine's calculation and condition (calculated and default columns,
// checks, filters), and the index choice that narrows a condition to the
// key range of the best index of a relation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/sql/pl/QvlContextCalculation.h"
#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlSearchCondition.h"

namespace engine {

class TQvlRelation;
class TQvlSortDef;
class TSqlParser;

// Lets Parser read calls of the registered data functions.
void QvlUseDataFuncs(TSqlParser& Parser);

// How well one column of a relation is restricted by a condition; the
// bounds are the values the column's keys lie between (none: open).
struct TQvlFieldRating {
  int16_t FieldNo = 0;
  // The relation whose column gives the compared value; 0 for constants.
  TQvlRltnIdx JoinedRltnIdx = 0;
  int16_t Rating = 0;
  bool IsFixed = false;
  std::unique_ptr<TQvlExpression> LowerBound;
  std::unique_ptr<TQvlExpression> UpperBound;
};
using TQvlFieldRatingArray = TQvlKeptList<TQvlFieldRating>;

struct TQvlTableRating {
  TQvlRltnIdx RltnIdx = 0;
  TQvlFieldRatingArray FieldRatings;
};
using TQvlTableRatingArray = TQvlKeptList<TQvlTableRating>;

// Two bound expressions per index level: lower and upper in index order.
using TQvlExpressionArray = TQvlKeptList<std::unique_ptr<TQvlExpression>>;

// Rating values.
inline constexpr int16_t kQvlRatingEqual = 4;
inline constexpr int16_t kQvlRatingRange = 3;  // LIKE 'abc%', or closed on both sides
inline constexpr int16_t kQvlRatingClosed = 2;  // <= and >=
inline constexpr int16_t kQvlRatingOpen = 1;    // < and >

// Whether a node calls a function whose value may change from one call to
// the next: RANDOM, NEWGUID, the clock's functions, and any function not
// known to give one value for the same arguments. Such a node is evaluated
// for every row it is asked about, never once for many (no index range is
// built from it, no join tests it once for all the inner rows).
bool CallsVaryingFunction(TQvlExpression& Node);
bool CallsVaryingFunction(TQvlBooleanFactor& Node);
bool CallsVaryingFunction(TQvlSearchCondition& Node);

// Gives every simple factor of a tree a variable list.
class TQvlInitNodesVisitor final : public TQvlSyntaxNodeVisitor {
 public:
  explicit TQvlInitNodesVisitor(TQvlSqlVariableList* Variables) : FVariables(Variables) {}
  bool PerformOperation(TQvlSyntaxNode& Node) override;

 private:
  TQvlSqlVariableList* FVariables;
};

class TQvlSqlCalculation final : public TQvlContextCalculation {
 public:
  // Without an environment the text is read over the catalog of the
  // context's accessor set.
  TQvlSqlCalculation(String Source, TQplDbEnvironment* Environment, TQplContext* Context);
  // Unprepared copy of the text, environment and context.
  TQvlSqlCalculation(const TQvlSqlCalculation& Source);
  ~TQvlSqlCalculation() override;

  TQvlExpressionSyntax GetKind() const override { return TQvlExpressionSyntax::tesQuorvelSQL; }
  std::unique_ptr<TQvlCalculation> Clone() const override;
  using TQvlContextCalculation::Prepare;
  // Parses the whole text as one expression and types it in the context.
  void Prepare(TQvlPrepareOptions Options, const TQvlSqlVariableList* Variables) override;
  void Unprepare() override;
  // Another SQL calculation with a syntactically equal expression (the same
  // text while either is unprepared).
  bool IsSame(const TQvlCalculation& Other) const override;
  using TQvlContextCalculation::Calculate;
  // The value converted to the result type.
  void Calculate(TQvlDataValue& CalcResult) override;

  TQvlExpression* Expression() const { return FExpression.get(); }

 private:
  std::unique_ptr<TQvlExpression> FExpression;
};

class TQvlSqlCondition final : public TQvlContextCondition {
 public:
  // Takes over a parsed condition; its SQL text becomes the source. No
  // environment.
  TQvlSqlCondition(std::unique_ptr<TQvlSearchCondition> SearchCondition, TQplContext* Context);
  TQvlSqlCondition(String Source, TQplDbEnvironment* Environment, TQplContext* Context);
  // A copy with a clone of the parsed condition.
  TQvlSqlCondition(const TQvlSqlCondition& Source);
  ~TQvlSqlCondition() override;

  TQvlExpressionSyntax GetSyntax() const override { return TQvlExpressionSyntax::tesQuorvelSQL; }
  std::unique_ptr<TQvlCondition> Clone() const override;
  using TQvlContextCondition::Prepare;
  // Parses, optimises and prepares the text; a syntax error is engine
  // error 25.
  void Prepare(TQvlPrepareOptions Options) override;
  void Prepare(TQplDbEnvironment* Environment, TQplContext* DbContext,
               TQvlPrepareOptions Options) override;
  void Unprepare() override;
  using TQvlContextCondition::Evaluate;
  // True for an empty text; 7 when the text was never prepared.
  bool Evaluate(TQvlRltnIdxSet& RltnIdxs) override;
  // The best index of RltnIdx for this condition with the key range that
  // can hold matching rows; -1 when none helps.
  TQvlIndexNo FindBestIndexAndBounds(TQvlRltnIdx RltnIdx, TQvlLongIndexInfo* RangeLowerBound,
                                     TQvlLongIndexInfo* RangeUpperBound) override;

  // An AND of comparisons (and BETWEENs) of bare integer columns with
  // integer literals.
  bool FixedTests(const TQvlAccessor* Accessor, TQvlRltnIdx RltnIdx, TQvlFixedTests& Tests) override;

  TQvlSearchCondition* SearchCondition() const { return FSearchCondition.get(); }
  // Called before each evaluation for the current records: the statement
  // reads its outer references from them, for correlated sub-queries.
  std::function<void()> OnNeedOuterReferences;

  // --- Index choice, shared with the query planner -------------------------

  // Which relations a condition may narrow: those in Rated, by comparisons
  // with those in NullPadded (an outer join may join them as a row of
  // NULLs) only where a NULL never makes them true.
  struct TRatingScope {
    TQvlRltnIdxSet Rated;
    TQvlRltnIdxSet NullPadded;
  };
  // Rates the columns of the relations listed in TableRatings (and in
  // Scope, when given) by the comparisons of a condition that is one AND
  // list.
  static void CalculateFieldRatings(TQvlSearchCondition* SearchCondition, TQplContext* Context,
                                    TQvlTableRatingArray& TableRatings, const TRatingScope* Scope = nullptr);
  // The index that serves the ratings best, an automatic temporary index,
  // or -1. FieldRatings is merged and sorted in place.
  static TQvlIndexNo FindBestIndex(TQvlRelation& Relation, TQvlFieldRatingArray& FieldRatings,
                                   bool& IndexReverse);
  // Rough guesses for ordering a join, where only ratings of constants and
  // of the relations in Bound count: the rows of Relation one search reads
  // along its best index (Read), those of them its rated comparisons keep
  // (Kept), and the rows an automatic index for an equality would have to
  // take in first where no index serves (Setup, else 0).
  struct TRowEstimate {
    double Read = 0;
    double Kept = 0;
    double Setup = 0;
  };
  static TRowEstimate EstimateRows(TQvlRelation& Relation, const TQvlFieldRatingArray& FieldRatings,
                                   const TQvlRltnIdxSet& Bound);
  // Lower and upper bound expressions of every level of SortDef.
  static void CalculateIndexBounds(TQvlRelation& Relation, const TQvlSortDef& SortDef,
                                   const TQvlFieldRatingArray& FieldRatings,
                                   TQvlExpressionArray& Expressions);
  // The same, the bounds taken out of FieldRatings where no later level
  // needs them again (for ratings that are not used afterwards).
  static void TakeIndexBounds(TQvlRelation& Relation, const TQvlSortDef& SortDef,
                              TQvlFieldRatingArray& FieldRatings, TQvlExpressionArray& Expressions);
  // The index entry of one end of the range: RecNo 1 the lower end,
  // 2147483647 the upper end (in index order unless IndexReverse). The
  // entry is written whole and the rest of IndexInfo cleared, unless
  // TailClear says only this index's entries were ever written there.
  static void CalculateIndexInfo(TQvlRelation& Relation, TQvlIndexNo IndexNo, bool IndexReverse,
                                 int32_t RecNo, const TQvlExpressionArray& Expressions,
                                 TQvlLongIndexInfo& IndexInfo, bool TailClear = false);
  // Per level of Expressions (lower, upper, lower, ...): 1 where both bounds
  // are the same column (an equality with a column, a join's link).
  static std::vector<uint8_t> SharedBoundLevels(const TQvlExpressionArray& Expressions);
  // Both ends at once (RecNo 1 and 2147483647, in index order), as the
  // calls above make them. A level marked in Shared (SharedBoundLevels) is
  // read once; Scratch holds the two key records between calls.
  static void CalculateIndexRange(TQvlRelation& Relation, TQvlIndexNo IndexNo,
                                  const TQvlExpressionArray& Expressions, const std::vector<uint8_t>& Shared,
                                  TQvlLongIndexInfo& Lower, TQvlLongIndexInfo& Upper, bool TailClear,
                                  std::vector<uint8_t>& Scratch);

 private:
  std::unique_ptr<TQvlSearchCondition> FSearchCondition;
};

}  // namespace engine
