// The search-condition tree of WHERE, HAVING and ON clauses, checks, filters
// and CASE conditions: a condition is an OR of boolean terms, a term an AND of
// boolean factors, a factor one predicate or a nested condition. Conditions
// evaluate to three truth values and yield the relations whose columns
// decided the result.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlIntegerProgram.h"
#include "engine/storage/base/mkStrUtils.h"

namespace engine {

class TQvlStringType;

enum class TQvlComparisonOperator : uint8_t {
  tcoNone,
  tcoIsNull,
  tcoIsNotNull,
  tcoEqual,
  tcoEqualNull,  // equal, where NULL equals NULL
  tcoUnequal,
  tcoLess,
  tcoLessOrEqual,
  tcoGreater,
  tcoGreaterOrEqual,
  tcoIn,
  tcoBetween,
  tcoLike,
  tcoHas,  // substring test
  tcoContains,
  tcoFullTextRank,
  tcoExists,
};

// The operator that gives the negated comparison (tcoNone: none).
TQvlComparisonOperator QvlNegatedOperator(TQvlComparisonOperator Op);
// The operator that gives the same comparison with the operands exchanged.
TQvlComparisonOperator QvlExchangedOperator(TQvlComparisonOperator Op);
// The operator's SQL text and procedural-language text.
StringView QvlOperatorSqlText(TQvlComparisonOperator Op);
StringView QvlOperatorQplText(TQvlComparisonOperator Op);

// The three truth values of a condition.
enum class TQvlTruthValue : uint8_t { tvTrue = 0, tvFalse = 1, tvUnknown = 2 };

class TQvlSearchCondition;
class TQvlSqlSubQueryComparison;

// ---------------------------------------------------------------------------
// Value set of IN

class TQvlSqlValueSet : public TQvlSyntaxNode {
 public:
  TQvlSqlValueSet();
  ~TQvlSqlValueSet() override;
  virtual std::unique_ptr<TQvlSqlValueSet> CreateCopy() const;
  std::unique_ptr<TQvlSqlValueSet> Clone() const { return CreateCopy(); }

  void AddExpression(std::unique_ptr<TQvlExpression> Expression);
  // 0-based; none outside the list.
  TQvlExpression* GetExpressions(int32_t Index) const;
  int32_t ExpressionCount() const { return static_cast<int32_t>(FExpressions.size()); }
  // "(" members joined by ", " ")".
  String SqlText() const;
  // Members' texts joined by ", ".
  String EasyText() const;

  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor);
  void ReplaceAlias(StringView Alias, StringView InternalName);

 protected:
  TQvlSqlValueSet(const TQvlSqlValueSet& Source);

 private:
  TQvlNodeList<std::unique_ptr<TQvlExpression>> FExpressions;
};

// A comparison of a bare integer column with an operand that stays the same
// for a whole pass, as a test of the column's stored integer: Holds, by the
// order code of the integer to the operand (kQvlCompareLess, ...Equal,
// ...Greater), and at kQvlCompareNull for a NULL column, tells whether the
// factor is true.
// With Members set, the test is membership: order kQvlCompareEqual when
// Members holds the integer, kQvlCompareLess when not.
struct TQvlFixedIntegerTest {
  const TQvlSimpleFactor* Column = nullptr;
  // Where the column's image lies in its accessor's records, and how the
  // image reads; RecordOffset -1 when the column is read in another type
  // than it is stored in (only its value is tested).
  int32_t RecordOffset = 0;
  TQvlIntegerImage Image;
  int64_t Operand = 0;
  const TQvlSqlSubQueryComparison* Members = nullptr;
  std::array<bool, 4> Holds{};
};

// LIKE of a bare bounded 8-bit text column in the built-in collation with a
// pattern that stays the same for a whole pass: the factor is true for a row
// exactly when Matcher matching the column's characters (no match for a NULL
// column, nor for any column without a Matcher: a NULL pattern) differs
// from Negated.
struct TQvlFixedLikeTest {
  const TQvlSimpleFactor* Column = nullptr;
  const TQvlStringType* ColumnType = nullptr;
  std::unique_ptr<TLikeMatcherA> Matcher;
  bool Negated = false;
};

// ---------------------------------------------------------------------------
// Boolean factor

// One predicate (left operand, operator, right operand, lower bound of
// BETWEEN or value set of IN) or a nested condition, optionally negated.
class TQvlBooleanFactor : public TQvlSyntaxNode {
 public:
  // No operands, tcoEqual, not negated.
  TQvlBooleanFactor();
  ~TQvlBooleanFactor() override;
  // A factor around a nested condition.
  static std::unique_ptr<TQvlBooleanFactor> CreateSearchCondition(
      std::unique_ptr<TQvlSearchCondition> SearchCondition, bool IsNot);
  // Deep copy, the values held for the operands included.
  virtual std::unique_ptr<TQvlBooleanFactor> CreateCopy() const;
  std::unique_ptr<TQvlBooleanFactor> Clone() const { return CreateCopy(); }
  TQvlBooleanFactor* AsBooleanFactor() override { return this; }

  TQvlExpression* ExpressionLeft() const { return FExpressionLeft.get(); }
  void SetExpressionLeft(std::unique_ptr<TQvlExpression> Expression) {
    FExpressionLeft = std::move(Expression);
  }
  // The right operand; the upper bound of BETWEEN.
  TQvlExpression* ExpressionRight() const { return FExpressionRight.get(); }
  void SetExpressionRight(std::unique_ptr<TQvlExpression> Expression) {
    FExpressionRight = std::move(Expression);
  }
  // The lower bound of BETWEEN.
  TQvlExpression* ExpressionRightEx() const { return FExpressionRightEx.get(); }
  void SetExpressionRightEx(std::unique_ptr<TQvlExpression> Expression) {
    FExpressionRightEx = std::move(Expression);
  }
  TQvlSqlValueSet* ValueSet() const { return FValueSet.get(); }
  void SetValueSet(std::unique_ptr<TQvlSqlValueSet> ValueSet) { FValueSet = std::move(ValueSet); }
  TQvlSearchCondition* SearchCondition() const { return FSearchCondition.get(); }
  void SetSearchCondition(std::unique_ptr<TQvlSearchCondition> SearchCondition);
  bool IsNot() const { return FIsNot; }
  void SetIsNot(bool Value) { FIsNot = Value; }
  TQvlComparisonOperator ComparisonOperator() const { return FComparisonOperator; }
  void SetComparisonOperator(TQvlComparisonOperator Value) { FComparisonOperator = Value; }
  // 0 when none.
  char16_t LikeEscapeChar() const { return FLikeEscapeChar; }
  void SetLikeEscapeChar(char16_t Value) { FLikeEscapeChar = Value; }
  TQvlPrepareOptions Options() const { return FOptions; }
  // The operator is tcoContains or tcoFullTextRank.
  bool IsFullText() const;

  virtual String EasyText() const;
  virtual String SqlText() const;
  // The truth value for the current rows; RltnIdxs receives the relations
  // that decided it: those the factor reads (ReadRelations), or of a
  // nested condition those of the factors its value came from.
  TQvlTruthValue DoEvaluate(TQvlRltnIdxSet& RltnIdxs);
  // The relations whose columns the factor reads, found when it is
  // prepared by one walk of its operands, whatever their kinds: a column
  // its relation, a sub-query comparison every relation (it may read any
  // through outer references), a full-text predicate its table's; a
  // literal, a parameter or an outer reference none. Every relation before
  // the factor is first prepared.
  const TQvlRltnIdxSet& ReadRelations() const { return FReadRelations; }
  // The factor is or holds a sub-query comparison.
  bool ReadsSubQuery() const { return FReadsSubQuery; }
  // The factor calls a function whose value may change from one call to
  // the next (see QvlVariesByCall), found by the same walk; so does any
  // factor before it is first prepared.
  bool VariesByCall() const { return FVariesByCall; }
  virtual void ReplaceAlias(StringView Alias, StringView InternalName);
  virtual void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                       const TQvlOuterReferenceCallback& OuterReferenceCallback);
  // A nested condition is optimised.
  virtual void Normalize();
  virtual void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor);

  // True only when the factor is true.
  bool Evaluate(TQvlRltnIdxSet& RltnIdxs) { return DoEvaluate(RltnIdxs) == TQvlTruthValue::tvTrue; }
  bool Evaluate();
  // This factor as such a test when its compiled operands are one load of
  // a bare integer column and a literal or a parameter: the operand is
  // calculated now, as the evaluation would. False when the factor must be
  // evaluated row by row.
  virtual bool FixedIntegerTest(TQvlFixedIntegerTest& Test);
  // A BETWEEN of that form, not negated, as the two tests a row must pass:
  // the column at least the lower bound, and at most the upper one.
  bool FixedBetweenTests(TQvlFixedIntegerTest& Lower, TQvlFixedIntegerTest& Upper);
  // This factor as such a test when it is a LIKE of that form whose
  // column its evaluation reads in place; the pattern is calculated now.
  bool FixedLikeTest(TQvlFixedLikeTest& Test);

  // The truth value of comparing two values with a comparison operator
  // (IN and BETWEEN compare with tcoEqual, tcoLessOrEqual, tcoGreaterOrEqual).
  static TQvlTruthValue CompareValues(TQvlComparisonOperator Op, const TQvlDataValue& Left,
                                      const TQvlDataType* LeftType, const TQvlDataValue& Right,
                                      const TQvlDataType* RightType);

 protected:
  TQvlBooleanFactor(const TQvlBooleanFactor& Source);
  TQvlBooleanFactor& operator=(const TQvlBooleanFactor&) = delete;

  // The truth value of a factor that is not a nested condition, NOT
  // applied. Its calculations may write to Scratch.
  virtual TQvlTruthValue EvaluateOwn(TQvlRltnIdxSet& Scratch);
  // Finds ReadRelations for the prepared operands (and the factor's own
  // table, once known).
  void FindReadRelations();

  std::unique_ptr<TQvlExpression> FExpressionRight;
  std::unique_ptr<TQvlExpression> FExpressionRightEx;
  std::unique_ptr<TQvlSqlValueSet> FValueSet;
  std::unique_ptr<TQvlSearchCondition> FSearchCondition;
  TQvlDataValue FLeftValue;
  TQvlDataValue FRightValue;
  TQvlPrepareOptions FOptions;
  bool FIsNot = false;
  TQvlComparisonOperator FComparisonOperator = TQvlComparisonOperator::tcoEqual;
  char16_t FLikeEscapeChar = 0;
  std::unique_ptr<TQvlExpression> FExpressionLeft;

 private:
  TQvlRltnIdxSet FReadRelations = AllRltnIdxs();
  bool FReadsSubQuery = false;
  bool FVariesByCall = true;
  // A literal right operand (not of BETWEEN) is calculated once per Prepare.
  bool FRightIsFixed = false;
  bool FRightReady = false;
  // A bare parameter as right operand (not of BETWEEN) is calculated again
  // only when its variable or the variable's stamp differs from the ones
  // FRightValue was calculated from.
  const TQvlSimpleFactor* FRightParameter = nullptr;
  const TQvlSqlVariable* FRightVariable = nullptr;
  uint64_t FRightStamp = 0;
  // FRightValue from FExpressionRight, unless it still holds that value.
  void CalculateRight(TQvlRltnIdxSet& RltnIdxs);
  // The left type LIKE last looked at, and its string type (none when it
  // is not one).
  const TQvlDataType* FLikeCheckedType = nullptr;
  const TQvlStringType* FLikeStringType = nullptr;
  // LIKE on a bare column read in its own type: the pattern is matched on
  // the column's bytes in the row, not on a copy.
  const TQvlSimpleFactor* FLikeColumn = nullptr;
  const TQvlExpression* FLikeColumnExpression = nullptr;
  // Where a column of fixed size lies in its records (found once); -1 when
  // each row looks it up.
  int32_t FLikeColumnOffset = -1;
  TQvlDataValue FLikeColumnRef;
  void PrepareLikeColumn();
  TQvlTruthValue MatchLikeColumn(const uint8_t* Bytes, TQvlRltnIdxSet& RltnIdxs);
  // LIKE of Left (of LeftType) against FRightValue.
  TQvlTruthValue MatchLike(const TQvlDataValue& Left, const TQvlDataType* LeftType, const TQvlDataType* RightType);
  // The LIKE column and the compiled operands, made once per Prepare.
  void PrepareReads();

  // A comparison, BETWEEN or IS [NOT] NULL of integer expressions, compiled
  // once per Prepare: each operand runs as an integer program.
  TQvlIntegerProgram FLeftProgram;
  TQvlIntegerProgram FRightProgram;
  TQvlIntegerProgram FLowerProgram;
  bool FCompiled = false;
  // The left operand the programs were compiled from.
  const TQvlExpression* FCompiledLeft = nullptr;
  void PrepareCompiled();
  // The column the left program loads into Test, when that is all it does.
  bool FixedColumn(TQvlFixedIntegerTest& Test) const;
  // The value of Program, one literal or parameter, now; Operand is the
  // expression it was compiled from. False when it cannot be calculated.
  bool FixedOperand(const TQvlIntegerProgram& Program, TQvlExpression& Operand, int64_t& Value, bool& IsNull);
  // Test.Holds for Column Operator Value (IsNull: a NULL operand), NOT
  // applied.
  void FixHolds(TQvlComparisonOperator Operator, bool IsNull, TQvlFixedIntegerTest& Test) const;
  // False when the tree must evaluate this row.
  bool EvaluateCompiled(TQvlTruthValue& Truth, TQvlRltnIdxSet& RltnIdxs);

  // Counts the calculations of FRightValue, so that what is made from it
  // is made again only when it changed.
  uint64_t FRightVersion = 0;
  // LIKE with a literal or parameter pattern on an 8-bit text column of the
  // built-in collation: the pattern is compiled once per pattern value.
  struct TLikeCache {
    uint64_t Version = 0;
    const TQvlDataType* ColumnType = nullptr;
    bool Usable = false;
    // None for a NULL pattern.
    std::unique_ptr<TLikeMatcherA> Matcher;
  };
  std::unique_ptr<TLikeCache> FLikeCache;
  // The cache for the current pattern; none when Matches must run.
  const TLikeCache* LikeCacheFor(const TQvlDataType* ColumnType);

  TQvlTruthValue EvaluatePredicate(TQvlRltnIdxSet& RltnIdxs);
  TQvlTruthValue EvaluateIn(TQvlRltnIdxSet& RltnIdxs);
  bool IsStringOperand(const TQvlExpression* Operand) const;
  String QplComparisonText() const;
};

// ---------------------------------------------------------------------------
// Boolean term

// Boolean factors joined by AND.
class TQvlBooleanTerm : public TQvlSyntaxNode {
 public:
  TQvlBooleanTerm();
  TQvlBooleanTerm(std::unique_ptr<TQvlBooleanFactor> Factor, std::unique_ptr<TQvlBooleanTerm> Term);
  ~TQvlBooleanTerm() override;
  static std::unique_ptr<TQvlBooleanTerm> CreateSimple(std::unique_ptr<TQvlBooleanFactor> Factor);
  virtual std::unique_ptr<TQvlBooleanTerm> CreateCopy() const;
  std::unique_ptr<TQvlBooleanTerm> Clone() const { return CreateCopy(); }

  TQvlBooleanFactor* BooleanFactor() const { return FBooleanFactor.get(); }
  void SetBooleanFactor(std::unique_ptr<TQvlBooleanFactor> Factor) {
    FBooleanFactor = std::move(Factor);
  }
  // The rest of the AND chain; none for the last factor.
  TQvlBooleanTerm* BooleanTerm() const { return FBooleanTerm.get(); }
  void SetBooleanTerm(std::unique_ptr<TQvlBooleanTerm> Term) { FBooleanTerm = std::move(Term); }

  String SqlText() const;
  String EasyText() const;

  void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
               const TQvlOuterReferenceCallback& OuterReferenceCallback);
  TQvlTruthValue DoEvaluate(TQvlRltnIdxSet& RltnIdxs);
  // Normalises the factors; a nested condition of one factor takes the
  // place of its outer factor.
  void Normalize();
  // Removes that factor (compared by address); true when the term became
  // empty.
  bool DeleteFactor(const TQvlBooleanFactor* Factor);
  void ReplaceAlias(StringView Alias, StringView InternalName);
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor);
  TQvlBooleanFactor* GetFullTextSearchCondition(int32_t Index, int32_t& CurrentIndex) const;

  // Ownership moves for the rewrites.
  std::unique_ptr<TQvlBooleanFactor> ReleaseBooleanFactor() { return std::move(FBooleanFactor); }
  std::unique_ptr<TQvlBooleanTerm> ReleaseBooleanTerm() { return std::move(FBooleanTerm); }

 protected:
  TQvlBooleanTerm(const TQvlBooleanTerm& Source);

 private:
  std::unique_ptr<TQvlBooleanFactor> FBooleanFactor;
  std::unique_ptr<TQvlBooleanTerm> FBooleanTerm;
};

// ---------------------------------------------------------------------------
// Search condition

// Boolean terms joined by OR.
class TQvlSearchCondition : public TQvlSyntaxNode {
 public:
  TQvlSearchCondition();
  ~TQvlSearchCondition() override;
  TQvlSearchCondition* AsSearchCondition() final { return this; }
  static std::unique_ptr<TQvlSearchCondition> CreateSimple(std::unique_ptr<TQvlBooleanTerm> Term);
  std::unique_ptr<TQvlSearchCondition> CreateCopy() const;
  std::unique_ptr<TQvlSearchCondition> Clone() const { return CreateCopy(); }
  // This AND Other: a new condition of one term of two factors, one around
  // each condition; both become owned by it.
  static std::unique_ptr<TQvlSearchCondition> AppendFactor(
      std::unique_ptr<TQvlSearchCondition> This, std::unique_ptr<TQvlSearchCondition> Other);

  TQvlBooleanTerm* BooleanTerm() const { return FBooleanTerm.get(); }
  void SetBooleanTerm(std::unique_ptr<TQvlBooleanTerm> Term) { FBooleanTerm = std::move(Term); }
  // The rest of the OR chain; none for the last term.
  TQvlSearchCondition* SearchCondition() const { return FSearchCondition.get(); }
  void SetSearchCondition(std::unique_ptr<TQvlSearchCondition> Condition) {
    FSearchCondition = std::move(Condition);
  }

  String SqlText() const;
  String EasyText() const;

  void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
               const TQvlOuterReferenceCallback& OuterReferenceCallback);
  // True only when the condition is true (false and unknown give false).
  bool Evaluate();
  bool Evaluate(TQvlRltnIdxSet& RltnIdxs);
  TQvlTruthValue DoEvaluate(TQvlRltnIdxSet& RltnIdxs);
  // Drops redundant parentheses and turns a = b OR a IS NULL AND b IS NULL
  // into one null-equal comparison.
  void Optimize();
  // Removes that factor (compared by address); true when the condition
  // became empty.
  bool DeleteFactor(const TQvlBooleanFactor* Factor);
  void ReplaceAlias(StringView Alias, StringView InternalName);
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor);
  // The full-text factor number Index (from 1) in the order of the factors,
  // nested conditions included; none when there are fewer.
  TQvlBooleanFactor* GetFullTextSearchCondition(int32_t Index, int32_t& CurrentIndex) const;

  std::unique_ptr<TQvlBooleanTerm> ReleaseBooleanTerm() { return std::move(FBooleanTerm); }
  std::unique_ptr<TQvlSearchCondition> ReleaseSearchCondition() {
    return std::move(FSearchCondition);
  }

 private:
  void OptimizeNode(bool IsWhole);
  void OptimizeEqualNull();

  std::unique_ptr<TQvlBooleanTerm> FBooleanTerm;
  std::unique_ptr<TQvlSearchCondition> FSearchCondition;
};

}  // namespace engine
