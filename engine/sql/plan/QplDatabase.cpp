// SQL calculations and conditions over a context, and the index choice:
// rating the columns a condition restricts, scoring the indexes of a
// relation, and building the key range of the chosen index.
#include "engine/sql/plan/QplDatabase.h"

#include <algorithm>
#include <array>

#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QplDbEnvironment.h"
#include "engine/sql/pl/QvlDataFunc.h"
#include "engine/sql/plan/QvlTestProgram.h"
#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlFunction.h"
#include "engine/sql/tree/QvlSqlStdFunction.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/session/QvlServices.h"
#include "engine/storage/types/QvlIntegerType.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlRelation.h"

namespace engine {

namespace {

using Op = TQvlComparisonOperator;

// Parses, prepares and evaluates SQL expressions and conditions, and turns a condition into a key
// range on an index. For the range, comparisons joined by AND become ratings that carry bound
// expressions, and the ratings score the open indexes or lead to a temporary one. The bounds are
// then listed as a lower and an upper expression per index level, and their values go into a blank
// record from which the index entry is computed. FindBestIndex merges and sorts the ratings in
// place, so bounds are read from them afterwards.
constexpr int32_t kUpperRecNo = 2147483647;
// The table level whose types literals of the expression tree use.
constexpr int16_t kSqlLiteralLevel = 6;

TQvlCatalog* EnvironmentCatalog(const TQplDbEnvironment* Environment) {
  return Environment != nullptr ? Environment->Catalog() : nullptr;
}

// The catalog a calculation reads its text over: the environment's, else
// that of the context's accessor set.
TQvlCatalog* CalculationCatalog(const TQplDbEnvironment* Environment, const TQplContext* Context) {
  // An environment that has no catalog also falls through to the context. With neither at hand the
  // result is null.
  if (TQvlCatalog* catalog = EnvironmentCatalog(Environment)) return catalog;
  return Context != nullptr && Context->Accessors() != nullptr ? Context->Accessors()->Catalog() : nullptr;
}

[[noreturn]] void RaiseInternal() {
  throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
}

// ---- Functions that vary from call to call -----------------------------------

class TVaryingCallVisitor final : public TQvlSyntaxNodeVisitor {
 public:
  bool PerformOperation(TQvlSyntaxNode& Node) override {
    if (const TQvlFunction* function = Node.AsFunction(); function != nullptr && QvlVariesByCall(*function))
      Found = true;
    return true;
  }
  // Set but not reset by the visitor, so nodes visited later cannot undo a hit. Each walk needs a
  // fresh visitor.
  bool Found = false;
};

template <class TNode>
bool CallsVarying(TNode& Node) {
  TVaryingCallVisitor visitor;
  Node.TraverseDepthFirst(visitor);
  return visitor.Found;
}

// ---- Rating one comparison -------------------------------------------------

int16_t RatingOf(Op Operator, TQvlExpression& Value) {
  // The result is a class of strength, not a count of rows. Zero means that the comparison gives
  // no usable bound, and RatePair then records nothing.
  switch (Operator) {
    case Op::tcoEqual:
    case Op::tcoEqualNull:
      return kQvlRatingEqual;
    case Op::tcoLessOrEqual:
    case Op::tcoGreaterOrEqual:
      return kQvlRatingClosed;
    case Op::tcoLess:
    case Op::tcoGreater:
      return kQvlRatingOpen;
    case Op::tcoLike: {
      // Only a pattern with a fixed beginning narrows the keys. A pattern
      // whose parameter is not bound yet is not rated.
      if (QvlReadsUnsetValue(Value)) return 0;
      // The pattern is calculated during rating just to see its first character: 'ab%' gets the
      // range rating, '%ab' gets 0. An engine error in the calculation also gives 0, so rating
      // goes on with the other comparisons.
      try {
        TQvlDataValue pattern;
        Value.Calculate(pattern);
        const TQvlDataType* type = Value.DataType();
        if (type == nullptr || type->IsNull(pattern)) return 0;
        const String text = type->ConvertToString(pattern);
        return !text.empty() && text.front() == u'%' ? int16_t{0} : kQvlRatingRange;
      } catch (const EQvlEngine&) {
        return 0;
      }
    }
    default:
      return 0;
  }
}

// Equality and LIKE answer true here and in NeedsUpper, so one such comparison fills both ends of
// the range, while a > 3 fills the lower end alone.
bool NeedsLower(Op Operator) {
  return Operator == Op::tcoEqual || Operator == Op::tcoEqualNull || Operator == Op::tcoLike ||
         Operator == Op::tcoGreater || Operator == Op::tcoGreaterOrEqual;
}

// Strict and non-strict comparisons store the same bound: a < 5 and a <= 5 both keep 5 and differ
// only in their rating. A row with a = 5 inside the range is left to the test of the condition
// itself.
bool NeedsUpper(Op Operator) {
  return Operator == Op::tcoEqual || Operator == Op::tcoEqualNull || Operator == Op::tcoLike ||
         Operator == Op::tcoLess || Operator == Op::tcoLessOrEqual;
}

// LIKELOWER or LIKEUPPER over the pattern and the escape character.
std::unique_ptr<TQvlExpression> LikeBound(TFunctionId Function, const TQvlExpression& Pattern,
                                          char16_t Escape, TQplContext* Context) {
  // The bound is built as an expression and not as a value, so it is calculated when the key range
  // is built, like the bounds of the other operators.
  auto function = std::make_unique<TSqlStdFunction>(Function);
  function->AddArgument(Pattern.CreateCopy());
  const TQvlDataType* wide =
      TQvlDataType::GetStringType(kQvlTypeWideString, true, 1, String(), kSqlLiteralLevel);
  // Escape 0 stands for a LIKE without an escape character. It is passed as an empty text, so the
  // function gets two arguments either way.
  TQvlDataValue escape;
  if (Escape != 0)
    wide->SetWideString(escape, StringView(&Escape, 1));
  else
    wide->SetWideString(escape, StringView());
  function->AddArgument(TQvlExpression::CreateLiteral(escape, wide));
  auto factor = std::make_unique<TQvlSimpleFactor>();
  factor->SetSqlFunction(std::move(function));
  auto bound = TQvlExpression::CreateSimple(TQvlTerm::CreateSimple(std::move(factor)));
  // This tree is new and was not there when the condition was prepared, so it needs a Prepare of
  // its own before it can be calculated.
  bound->Prepare(Context, {}, TQvlOuterReferenceCallback());
  return bound;
}

using TScope = TQvlSqlCondition::TRatingScope;

// Records a comparison, with the column on its left, in the ratings of the column's relation.
// There is one entry per column and joined relation: a first comparison adds it, one for a missing
// side completes it, and a stronger one replaces its bounds. So a > 3 followed by a < 9 gives a
// single entry with lower bound 3, upper bound 9 and at least the range rating.
void RatePair(Op Operator, TQvlSimpleFactor& Column, TQvlExpression& Value, char16_t Escape,
              TQplContext* Context, TQvlTableRatingArray& TableRatings, const TScope* Scope) {
  const TQvlRltnIdx rltnIdx = Column.RltnIdx();
  const TQvlSimpleFactor* valueColumn = Value.IsPlainColumn() ? Value.SimpleFactor() : nullptr;
  // Zero means that the bound needs no row of another relation. Any other index makes the rating
  // depend on that relation, and EstimateRows counts it only when the relation is among the bound
  // ones.
  const TQvlRltnIdx joined = valueColumn != nullptr ? valueColumn->RltnIdx() : TQvlRltnIdx{0};
  // A row that a narrowed range passes over may come out joined to a row
  // of NULLs instead (its partner's, or its own in a join's outer phase),
  // which meets a null-equal comparison.
  const auto padded = [&](TQvlRltnIdx Idx) { return Idx > 0 && RltnIdxInSet(Scope->NullPadded, Idx); };
  // The lambda reads Scope, so the null test has to stay in front of it. Without a scope this test
  // excludes nothing, and only the lookup in TableRatings below limits which relations are rated.
  if (Scope != nullptr && (!RltnIdxInSet(Scope->Rated, rltnIdx) ||
                           (Operator == Op::tcoEqualNull && (padded(rltnIdx) || padded(joined))))) {
    return;
  }
  const int16_t rating = RatingOf(Operator, Value);
  if (rating == 0) return;
  auto table = std::find_if(TableRatings.begin(), TableRatings.end(),
                            [&](const TQvlTableRating& t) { return t.RltnIdx == rltnIdx; });
  if (table == TableRatings.end()) return;
  const bool lower = NeedsLower(Operator);
  const bool upper = NeedsUpper(Operator);

  TQvlFieldRatingArray& ratings = table->FieldRatings;
  auto found = std::find_if(ratings.begin(), ratings.end(), [&](const TQvlFieldRating& r) {
    return r.FieldNo == Column.FieldNo() && r.JoinedRltnIdx == joined;
  });
  TQvlFieldRating* target = nullptr;
  int16_t newRating = rating;
  if (found == ratings.end()) {
    target = &ratings.emplace_back();
  } else if ((lower && !found->LowerBound) || (upper && !found->UpperBound)) {
    // The new comparison closes the other side of the range; an equality
    // keeps its own, higher rating.
    target = &*found;
    newRating = std::max(rating, kQvlRatingRange);
  } else if (found->Rating >= rating) {
    // The sides this comparison needs are filled at least as strongly already. After a = 5, a
    // second a = 7 is dropped here, which loses no restriction because the condition is still
    // tested on the rows.
    return;
  } else {
    // A stronger comparison replaces what is there: a = 5 after a > 3 and a < 9 overwrites both
    // bounds with 5.
    target = &*found;
  }
  // A pattern is not itself an end of the range. Each end is derived from it by its own function,
  // so both bounds are set together.
  if (Operator == Op::tcoLike) {
    target->LowerBound = LikeBound(TFunctionId::sftLikeLower, Value, Escape, Context);
    target->UpperBound = LikeBound(TFunctionId::sftLikeUpper, Value, Escape, Context);
  } else {
    // The rating owns its bounds, so it takes copies and leaves the tree of the condition
    // untouched.
    if (lower) target->LowerBound = Value.CreateCopy();
    if (upper) target->UpperBound = Value.CreateCopy();
  }
  target->FieldNo = Column.FieldNo();
  target->JoinedRltnIdx = joined;
  target->Rating = newRating;
}

void RateFactor(TQvlBooleanFactor& Factor, TQplContext* Context, TQvlTableRatingArray& TableRatings,
                const TScope* Scope);

void RateCondition(TQvlSearchCondition* Condition, TQplContext* Context, TQvlTableRatingArray& TableRatings,
                   const TScope* Scope) {
  // A condition with OR restricts no column on its own.
  if (Condition == nullptr || Condition->SearchCondition() != nullptr) return;
  // The terms are linked by AND, so a row must pass each factor, and each may narrow the range
  // without regard to the others.
  for (TQvlBooleanTerm* term = Condition->BooleanTerm(); term; term = term->BooleanTerm())
    if (term->BooleanFactor()) RateFactor(*term->BooleanFactor(), Context, TableRatings, Scope);
}

// The table part of a column reference ("t.c" gives "t"); empty without one.
StringView QualifierOf(const TQvlSimpleFactor& Column) {
  // Only the text before the first point counts. Two columns written without a qualifier both give
  // an empty text, so RateFactor does not take them for a join.
  const StringView name = Column.ColumnNameOrLiteral();
  const size_t dot = name.find(u'.');
  return dot == StringView::npos ? StringView() : name.substr(0, dot);
}

void RateFactor(TQvlBooleanFactor& Factor, TQplContext* Context, TQvlTableRatingArray& TableRatings,
                const TScope* Scope) {
  // A value drawn anew for each row bounds no range of keys.
  if (Factor.VariesByCall()) return;
  if (Factor.SearchCondition() != nullptr) {
    // A bracket under NOT is not opened: NOT (a = 1 AND b = 2) lets rows with a = 1 through, so
    // its inner comparisons restrict nothing by themselves.
    if (!Factor.IsNot()) RateCondition(Factor.SearchCondition(), Context, TableRatings, Scope);
    return;
  }
  TQvlExpression* left = Factor.ExpressionLeft();
  TQvlExpression* right = Factor.ExpressionRight();
  if (left == nullptr || right == nullptr) return;
  Op op = Factor.ComparisonOperator();
  // From here on op carries the NOT, so that NOT a < 5 is rated as the opposite comparison.
  if (Factor.IsNot()) op = QvlNegatedOperator(op);
  if (op == Op::tcoNone) return;
  const char16_t escape = Factor.LikeEscapeChar();
  // A signed column is an expression: its value is not the stored one.
  TQvlSimpleFactor* leftColumn = left->IsPlainColumn() ? left->SimpleFactor() : nullptr;
  TQvlSimpleFactor* rightColumn = right->IsPlainColumn() ? right->SimpleFactor() : nullptr;
  if (leftColumn != nullptr && right->IsConstant()) {
    if (op == Op::tcoBetween) {
      // For a BETWEEN 3 AND 9, ExpressionRightEx holds 3 and ExpressionRight holds 9. The two
      // calls meet in one rating that has both bounds. If the lower value is not constant, or the
      // factor is negated, nothing is rated.
      TQvlExpression* lowerValue = Factor.ExpressionRightEx();
      if (lowerValue != nullptr && lowerValue->IsConstant() && !Factor.IsNot()) {
        RatePair(Op::tcoGreaterOrEqual, *leftColumn, *lowerValue, escape, Context, TableRatings, Scope);
        RatePair(Op::tcoLessOrEqual, *leftColumn, *right, escape, Context, TableRatings, Scope);
      }
      return;
    }
    RatePair(op, *leftColumn, *right, escape, Context, TableRatings, Scope);
  } else if (rightColumn != nullptr && left->IsConstant()) {
    // RatePair expects the column on the left, so 5 < a goes in as a > 5.
    RatePair(QvlExchangedOperator(op), *rightColumn, *left, escape, Context, TableRatings, Scope);
  } else if (leftColumn != nullptr && rightColumn != nullptr &&
             QualifierOf(*leftColumn) != QualifierOf(*rightColumn)) {
    // A join comparison works both ways: t.a = u.b can bound t by a row of u, or u by a row of t.
    // Which relation is read first is not known here, so both are rated. A comparison such as t.a
    // = t.b is left out, since neither value is known before the row is read.
    RatePair(op, *leftColumn, *right, escape, Context, TableRatings, Scope);
    RatePair(QvlExchangedOperator(op), *rightColumn, *left, escape, Context, TableRatings, Scope);
  }
}

// ---- Scoring indexes --------------------------------------------------------

const TQvlFieldRating* RatingOfColumn(const TQvlFieldRatingArray& Ratings, int16_t FieldNo) {
  // Entries with rating 0 are those that FindBestIndex emptied while merging, and they must not
  // match. In an array it has sorted, the first hit is also the best one.
  for (const TQvlFieldRating& r : Ratings)
    if (r.FieldNo == FieldNo && r.Rating > 0) return &r;
  return nullptr;
}

// Adds up the ratings of the leading levels with weights 100, 50, 25, 12 and so on. The sum ends
// at the first level without a rating, since a later key part cannot narrow the range once an
// earlier one is open: an index on (a, b, c) with only a and c rated scores the rating of a times
// 100. A calculated index scores 0.
int32_t ScoreOf(const TQvlSortDef& Def, const TQvlFieldRatingArray& Ratings, bool& Reverse) {
  Reverse = false;
  if (Def.IsCalculated) return 0;
  int32_t score = 0;
  int32_t weight = 100;
  for (int16_t level = 0; level < Def.LevelCount; ++level) {
    const TQvlSortDefItem& item = Def.Items[static_cast<size_t>(level)];
    const TQvlFieldRating* rating = RatingOfColumn(Ratings, item.FieldNo);
    if (rating == nullptr) break;
    if (level == 0) {
      // The direction of the first level alone decides Reverse.
      Reverse = item.Descending;
    } else if (item.Descending && !Def.Items[0].Descending) {
      // A rated descending level behind an ascending first level discards the whole index,
      // whatever score the earlier levels brought.
      return 0;
    }
    score += rating->Rating * weight;
    weight /= 2;
  }
  return score;
}

// The literal of the column type's smallest or largest value.
std::unique_ptr<TQvlExpression> LimitLiteral(const TQvlDataType* Type, bool Maximum) {
  TQvlDataValue value;
  if (Maximum)
    Type->GetMaximum(value);
  else
    Type->GetMinimum(value);
  return TQvlExpression::CreateLiteral(value, Type);
}

}  // namespace

void QvlUseDataFuncs(TSqlParser& Parser) {
  // The factory captures the found entry by value, because the local variable is gone once the
  // lookup has returned. Each run of the factory makes a node of its own.
  Parser.SetDataFuncLookup([](StringView Name, TSqlDataFuncInfo& Info) {
    const TQvlDataFunc* found = nullptr;
    if (!TQvlDataFunc::FindDataFunc(Name, found)) return false;
    Info = {found->MinParams(), found->MaxParams(), [found] { return std::make_unique<TQuorvelPlFunction>(found); }};
    return true;
  });
}

// An expression is searched node by node, whereas the overloads for factors and conditions rely on
// the VariesByCall answer of the factors.
bool CallsVaryingFunction(TQvlExpression& Node) { return CallsVarying(Node); }
bool CallsVaryingFunction(TQvlBooleanFactor& Node) { return Node.VariesByCall(); }
bool CallsVaryingFunction(TQvlSearchCondition& Node) {
  // The outer loop goes through the alternatives joined by OR, the inner one through the factors
  // joined by AND. One varying factor anywhere is enough.
  for (TQvlSearchCondition* c = &Node; c != nullptr; c = c->SearchCondition())
    for (TQvlBooleanTerm* t = c->BooleanTerm(); t != nullptr; t = t->BooleanTerm())
      if (t->BooleanFactor() != nullptr && t->BooleanFactor()->VariesByCall()) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Nodes visitor

bool TQvlInitNodesVisitor::PerformOperation(TQvlSyntaxNode& Node) {
  // The list is handed to simple factors of every sort, whether or not they name a parameter, and
  // it may be null.
  if (auto* factor = NodeAs<TQvlSimpleFactor>(Node)) factor->SetVariables(FVariables);
  return true;
}

// ---------------------------------------------------------------------------
// Calculation

TQvlSqlCalculation::TQvlSqlCalculation(String Source, TQplDbEnvironment* Environment,
                                       TQplContext* Context)
    : TQvlContextCalculation(std::move(Source), Environment, Context) {}

// The tree is not copied, so a clone has to be prepared before it can calculate. A copied
// TQvlSqlCondition differs in this: it takes a clone of its tree along.
TQvlSqlCalculation::TQvlSqlCalculation(const TQvlSqlCalculation& Source)
    : TQvlContextCalculation(Source) {}

TQvlSqlCalculation::~TQvlSqlCalculation() { Unprepare(); }

std::unique_ptr<TQvlCalculation> TQvlSqlCalculation::Clone() const {
  return std::make_unique<TQvlSqlCalculation>(*this);
}

// The new tree grows in a local and reaches FExpression as the last step. An error while parsing
// or preparing therefore leaves the calculation unprepared, and Calculate then raises its error
// instead of using a half-prepared tree.
void TQvlSqlCalculation::Prepare(TQvlPrepareOptions Options,
                                 const TQvlSqlVariableList* Variables) {
  Unprepare();
  std::unique_ptr<TQvlExpression> expression;
  {
    // The parser lives only inside this block. The expression is declared outside because it has
    // to outlive the parser.
    TSqlParser parser;
    QvlUseDataFuncs(parser);
    parser.SetStatementText(FSource);
    parser.InitParsing(CalculationCatalog(FEnvironment, FContext));
    expression = parser.ParseExpression();
    parser.ParseEnd();
  }
  // Parameters only look their variables up.
  TQvlInitNodesVisitor visitor(const_cast<TQvlSqlVariableList*>(Variables));
  // The walk comes before expression->Prepare, so the factors already hold their variables when
  // they are prepared.
  expression->TraverseDepthFirst(visitor);
  // This object stays alive until the method returns, so it spans the Prepare call below. Without
  // an environment it gets relation 0.
  TQvlPrimaryRelationSwap primary(
      FContext != nullptr ? FContext->Accessors() : nullptr,
      FEnvironment != nullptr ? FEnvironment->PrimaryRltnIdx() : TQvlRltnIdx{0});
  expression->Prepare(FContext, Options, TQvlOuterReferenceCallback());
  FResultType = expression->DataType();
  // Every relation the environment offers counts as used, not just those the expression reads.
  // Without an environment the set is empty.
  FUsedRelations = FEnvironment != nullptr ? FEnvironment->AvailableRltnIdxs() : TQvlRltnIdxSet();
  FExpression = std::move(expression);
}

void TQvlSqlCalculation::Unprepare() { FExpression.reset(); }

bool TQvlSqlCalculation::IsSame(const TQvlCalculation& Other) const {
  const auto* other = dynamic_cast<const TQvlSqlCalculation*>(&Other);
  if (other == nullptr) return false;
  // Two prepared calculations are compared by their trees. If either is unprepared, only an
  // identical source text counts as the same.
  if (FExpression && other->FExpression) return FExpression->IsSyntacticallyEqual(*other->FExpression);
  return FSource == other->FSource;
}

void TQvlSqlCalculation::Calculate(TQvlDataValue& CalcResult) {
  if (!FExpression) throw EQvlEngine(kMsgInvalidSearchCondition, StringView(FSource));
  // The direct path applies while FResultType is the type of the expression, as Prepare leaves it.
  // With another result type the value is first calculated in the expression's own type and then
  // converted.
  if (FResultType == FExpression->DataType() || FResultType == nullptr) {
    FExpression->Calculate(CalcResult);
    return;
  }
  TQvlDataValue value;
  FExpression->Calculate(value);
  TQvlDataType::InitValue(CalcResult);
  FResultType->ConvertFrom(CalcResult, value, FExpression->DataType());
}

// ---------------------------------------------------------------------------
// Condition

TQvlSqlCondition::TQvlSqlCondition(std::unique_ptr<TQvlSearchCondition> SearchCondition,
                                   TQplContext* Context)
    : TQvlContextCondition(SearchCondition ? SearchCondition->SqlText() : String(), nullptr,
                           Context),
      FSearchCondition(std::move(SearchCondition)) {}

TQvlSqlCondition::TQvlSqlCondition(String Source, TQplDbEnvironment* Environment,
                                   TQplContext* Context)
    : TQvlContextCondition(std::move(Source), Environment, Context) {}

// The tree is cloned, so the two conditions share no nodes, and preparing or releasing one leaves
// the other's tree alone. An unprepared source gives an unprepared copy.
TQvlSqlCondition::TQvlSqlCondition(const TQvlSqlCondition& Source)
    : TQvlContextCondition(Source),
      FSearchCondition(Source.FSearchCondition ? Source.FSearchCondition->Clone() : nullptr) {}

TQvlSqlCondition::~TQvlSqlCondition() = default;

std::unique_ptr<TQvlCondition> TQvlSqlCondition::Clone() const {
  return std::make_unique<TQvlSqlCondition>(*this);
}

void TQvlSqlCondition::Prepare(TQplDbEnvironment* Environment, TQplContext* DbContext,
                               TQvlPrepareOptions Options) {
  // Both must be stored before the call, because the one-argument Prepare reads them from the
  // fields. They stay in force for later calls of it.
  FEnvironment = Environment;
  FContext = DbContext;
  Prepare(Options);
}

void TQvlSqlCondition::Prepare(TQvlPrepareOptions Options) {
  // The old tree goes before the text is looked at. An empty text thus ends without a tree, which
  // Evaluate accepts as a condition that is true for every row.
  FSearchCondition.reset();
  if (FSource.empty()) return;
  try {
    TSqlParser parser;
    parser.SetStatementText(FSource);
    parser.SetAllowLocalFormats(Options.Contains(TQvlPrepareOption::tpoLocalFormats));
    FSearchCondition = parser.ParseCondition(EnvironmentCatalog(FEnvironment));
    // Optimizing comes between parsing and preparing, so that the nodes are prepared in the shape
    // in which they will be evaluated.
    FSearchCondition->Optimize();
    FSearchCondition->Prepare(FContext, Options, TQvlOuterReferenceCallback());
  } catch (const ESqlParser& e) {
    // Whichever error occurs, the unfinished tree is dropped, so a later Evaluate raises its own
    // error. Parser errors are turned into engine errors; others pass through unchanged.
    FSearchCondition.reset();
    throw EQvlEngine(kMsgExpressionSyntax, StringView(e.Message()));
  } catch (...) {
    FSearchCondition.reset();
    throw;
  }
}

void TQvlSqlCondition::Unprepare() { FSearchCondition.reset(); }

bool TQvlSqlCondition::Evaluate(TQvlRltnIdxSet& RltnIdxs) {
  if (FSource.empty()) {
    RltnIdxs.reset();
    return true;
  }
  if (!FSearchCondition) throw EQvlEngine(kMsgInvalidSearchCondition, StringView(FSource));
  // The callback runs before the test, which gives its owner the chance to supply outer values for
  // this evaluation.
  if (OnNeedOuterReferences) OnNeedOuterReferences();
  return FSearchCondition->Evaluate(RltnIdxs);
}

namespace {

// The columns of one accessor's relation, where its records hold them.
class TAccessorPlacer final : public TQvlTestPlacer {
 public:
  TAccessorPlacer(const TQvlAccessor* Accessor, TQvlRltnIdx RltnIdx) : FAccessor(Accessor), FRltnIdx(RltnIdx) {}
  // A test is accepted only if its column is read through this very accessor and relation index
  // and has a record offset of 0 or more. The same table opened under another index is refused.
  TPlace Place(const TQvlFixedIntegerTest& Fixed, TQvlFixedTest&) override {
    return Fixed.Column->Accessor() == FAccessor && Fixed.Column->RltnIdx() == FRltnIdx && Fixed.RecordOffset >= 0
               ? TPlace::Here
               : TPlace::Refuse;
  }

 private:
  const TQvlAccessor* FAccessor;
  TQvlRltnIdx FRltnIdx;
};

}  // namespace

bool TQvlSqlCondition::FixedTests(const TQvlAccessor* Accessor, TQvlRltnIdx RltnIdx, TQvlFixedTests& Tests) {
  if (!FSearchCondition) return false;
  TAccessorPlacer placer(Accessor, RltnIdx);
  TQvlTestProgram program;
  TQvlTestOptions options;
  options.LiteralsOnly = true;
  // The steps depend on each other from left to right. A program that compiles but turns out empty
  // counts as a failure, so Tests is not asked for in that case.
  return program.Compile(FSearchCondition.get(), options, placer) && !program.Empty() && program.FixedTests(Tests);
}

TQvlIndexNo TQvlSqlCondition::FindBestIndexAndBounds(TQvlRltnIdx RltnIdx,
                                                     TQvlLongIndexInfo* RangeLowerBound,
                                                     TQvlLongIndexInfo* RangeUpperBound) {
  if (!FSearchCondition || FContext == nullptr) return kNoIndex;
  TQvlAccessor* accessor = FContext->GetAccessor(RltnIdx);
  if (accessor == nullptr) return kNoIndex;
  // Ratings and bound expressions are owned here and freed on every path.
  TQvlTableRatingArray ratings(1);
  // RatePair skips relations that have no entry in the array, so the one relation of interest is
  // entered before the rating starts.
  ratings[0].RltnIdx = RltnIdx;
  CalculateFieldRatings(FSearchCondition.get(), FContext, ratings);
  TQvlRelation& relation = *accessor->Relation();
  bool reverse = false;
  const TQvlIndexNo indexNo = FindBestIndex(relation, ratings[0].FieldRatings, reverse);
  if (indexNo == kNoIndex) return kNoIndex;
  // FindBestIndex has just chosen this index among the open ones or created it, so failing to open
  // it now is an internal error and not a reason to do without an index.
  if (indexNo < 0 || !relation.CheckIndexOpen(indexNo, false)) RaiseInternal();
  TQvlIndexFile* file = relation.GetIndexFile(indexNo);
  if (file == nullptr || file->IndexDef() == nullptr) RaiseInternal();
  TQvlExpressionArray bounds;
  CalculateIndexBounds(relation, *file->IndexDef(), ratings[0].FieldRatings, bounds);
  // Record number 1 asks for the lower end and kUpperRecNo for the upper one. For a = 5 on an
  // index over a, both entries carry the key 5 and differ only in the record number. A caller may
  // pass null for an end it does not need.
  if (RangeLowerBound != nullptr)
    CalculateIndexInfo(relation, indexNo, false, 1, bounds, *RangeLowerBound);
  if (RangeUpperBound != nullptr)
    CalculateIndexInfo(relation, indexNo, false, kUpperRecNo, bounds, *RangeUpperBound);
  return indexNo;
}

// ---------------------------------------------------------------------------
// Index choice

void TQvlSqlCondition::CalculateFieldRatings(TQvlSearchCondition* SearchCondition, TQplContext* Context,
                                             TQvlTableRatingArray& TableRatings, const TRatingScope* Scope) {
  // Ratings are added to what TableRatings already holds. The caller must have entered the
  // relations beforehand, since none are added here.
  RateCondition(SearchCondition, Context, TableRatings, Scope);
}

// Ratings of one relation sorted by insertion up to this count.
constexpr size_t kInsertedRatings = 16;

// Returns the open index with the best score, else a temporary index made for the ratings, else
// kNoIndex. FieldRatings comes back merged and sorted, and the bounds must be taken from it in
// that state. IndexReverse can become true only for an index that already existed.
TQvlIndexNo TQvlSqlCondition::FindBestIndex(TQvlRelation& Relation,
                                            TQvlFieldRatingArray& FieldRatings,
                                            bool& IndexReverse) {
  IndexReverse = false;
  // Merge: of two ratings of one column the better survives at the later
  // place; the earlier is emptied.
  const auto count = static_cast<int32_t>(FieldRatings.size());
  // Several ratings of one column arise when it is compared with different relations. Once place i
  // is done, the places from i on hold at most one live rating per column, so after a merge the
  // rest of the inner loop finds nothing more for i.
  for (int32_t i = count - 2; i >= 0; --i) {
    for (int32_t j = i + 1; j < count; ++j) {
      TQvlFieldRating& a = FieldRatings[static_cast<size_t>(i)];
      TQvlFieldRating& b = FieldRatings[static_cast<size_t>(j)];
      if (a.Rating == 0 || b.Rating == 0 || a.FieldNo != b.FieldNo) continue;
      // On a tie the later rating keeps its own bounds and those of the earlier one are dropped.
      if (b.Rating < a.Rating) {
        b.FieldNo = a.FieldNo;
        b.JoinedRltnIdx = a.JoinedRltnIdx;
        b.Rating = a.Rating;
        b.LowerBound = std::move(a.LowerBound);
        b.UpperBound = std::move(a.UpperBound);
      }
      a.FieldNo = 0;
      a.Rating = 0;
      a.LowerBound.reset();
      a.UpperBound.reset();
    }
  }
  // Best first, equal ratings in their order. A relation has a few
  // ratings: they are inserted in place, with no merge buffer to take.
  const auto better = [](const TQvlFieldRating& x, const TQvlFieldRating& y) { return x.Rating > y.Rating; };
  if (FieldRatings.size() > kInsertedRatings) {
    std::stable_sort(FieldRatings.begin(), FieldRatings.end(), better);
  } else {
    for (size_t i = 1; i < FieldRatings.size(); ++i) {
      size_t j = i;
      if (!better(FieldRatings[j], FieldRatings[j - 1])) continue;
      TQvlFieldRating moving = std::move(FieldRatings[i]);
      // Weaker ratings move one place to the right until the gap is where the moving one belongs:
      // 4, 2, 3 becomes 4, 3, 2. The strict comparison stops at an equal rating, so this gives the
      // same order as the stable sort.
      for (; j > 0 && better(moving, FieldRatings[j - 1]); --j) FieldRatings[j] = std::move(FieldRatings[j - 1]);
      FieldRatings[j] = std::move(moving);
    }
  }

  // The ideal index: ascending over the two best rated columns. Its score
  // is what ScoreOf gives its definition; the definition itself is made
  // only when the index is to be created.
  std::array<int16_t, 2> idealColumns{};
  size_t idealLevels = 0;
  int32_t idealScore = 0;
  for (size_t i = 0; i < FieldRatings.size() && i < 2; ++i) {
    const TQvlFieldRating& r = FieldRatings[i];
    // The emptied ratings have been sorted to the end, so the first zero means that nothing usable
    // follows.
    if (r.Rating == 0) break;
    if (r.FieldNo < 1 || r.FieldNo > Relation.ColumnCount()) continue;
    // A column that cannot be indexed still uses up one of the two places looked at; a third rated
    // column is not tried instead.
    if (!TQvlRelation::CanIndexColumnType(Relation.GetColumnDef(r.FieldNo).ColumnType())) continue;
    idealScore += r.Rating * (idealLevels == 0 ? 100 : 50);
    idealColumns[idealLevels++] = r.FieldNo;
  }

  // An existing index has to beat half of the ideal score. With two columns rated 4 each, the
  // ideal is 4 * 100 + 4 * 50 = 600 and the mark is 300, so an ascending index led by either
  // column scores at least 400 and is taken in preference to building a new one.
  int32_t best = idealScore / 2;
  TQvlIndexNo bestNo = kNoIndex;
  bool bestReverse = false;
  for (int16_t no = Relation.FirstIndexNo(); no <= Relation.LastIndexNo(); ++no) {
    const auto indexNo = static_cast<TQvlIndexNo>(no);
    if (!Relation.CheckIndexOpen(indexNo, false)) continue;
    const TQvlIndexFile* file = Relation.GetIndexFile(indexNo);
    if (file == nullptr || file->IndexDef() == nullptr) continue;
    bool reverse = false;
    const int32_t score = ScoreOf(*file->IndexDef(), FieldRatings, reverse);
    // The strict comparison lets the index with the lowest number win among equal scores.
    if (score > best) {
      best = score;
      bestNo = indexNo;
      bestReverse = reverse;
    }
  }
  // Nothing was rated on an indexable column and no index scored, so there is neither an index to
  // use nor one worth creating.
  if (best < 1) return kNoIndex;
  if (bestNo != kNoIndex) {
    IndexReverse = bestReverse;
    return bestNo;
  }
  if (idealLevels == 0 || !Relation.Services().AutoCreateIndexes()) return kNoIndex;
  // The definition is written as column numbers, best rated first: "3, 7" for columns 3 and 7.
  String ideal = platform::rtl::IntToStr(idealColumns[0]);
  if (idealLevels == 2) ideal += u", " + platform::rtl::IntToStr(idealColumns[1]);
  std::unique_ptr<TQvlSortDef> idealDef;
  if (Relation.CalcIndexDefinition(ideal, false, idealDef) < 0) return kNoIndex;
  const int16_t created = Relation.CreateTempIndex(std::move(idealDef));
  // Failing to define or create the temporary index is not an error here. The caller gets
  // kNoIndex, as if no index had suited.
  return created >= 0 ? static_cast<TQvlIndexNo>(created) : kNoIndex;
}

// Works from the ratings and the record count without choosing or creating an index. Take 1000
// records, an equality on a, a one-sided bound on b and an index on a alone: Read is 1000 * 0.1 =
// 100, and Kept is 1000 * 0.1 * 0.25 = 25.
TQvlSqlCondition::TRowEstimate TQvlSqlCondition::EstimateRows(TQvlRelation& Relation,
                                                             const TQvlFieldRatingArray& FieldRatings,
                                                             const TQvlRltnIdxSet& Bound) {
  // The best usable rating of each rated column; every join order the
  // planner weighs asks this for each relation, so the list takes its
  // blocks from the kept ones.
  std::vector<std::pair<int16_t, int16_t>, TQvlKeptAllocator<std::pair<int16_t, int16_t>>> best;
  for (const TQvlFieldRating& r : FieldRatings) {
    // A bound taken from another relation helps only when that relation is in Bound. Otherwise its
    // value is not at hand and the rating is passed over.
    if (r.Rating <= 0 || (r.JoinedRltnIdx != 0 && !RltnIdxInSet(Bound, r.JoinedRltnIdx))) continue;
    auto found = std::find_if(best.begin(), best.end(), [&](const auto& b) { return b.first == r.FieldNo; });
    if (found == best.end()) {
      best.emplace_back(r.FieldNo, r.Rating);
    } else {
      found->second = std::max(found->second, r.Rating);
    }
  }
  const auto ratingOf = [&](int16_t FieldNo) -> int16_t {
    for (const auto& [field, rating] : best)
      if (field == FieldNo) return rating;
    return 0;
  };
  // Each comparison keeps a share of the rows: an equality a tenth, a
  // range an eighth, one bound a quarter.
  const auto share = [](int16_t Rating) {
    return Rating >= kQvlRatingEqual ? 0.1 : Rating == kQvlRatingRange ? 0.125 : 0.25;
  };
  // An empty relation counts as one row, so the estimates that are multiplied from this do not
  // collapse to zero.
  const double count = std::max(1.0, static_cast<double>(Relation.GetRecordCount()));
  double kept = count;
  // Each rated column contributes its share once, through its best rating, and the shares are
  // multiplied as if the columns were independent.
  for (const auto& rated : best) kept *= share(rated.second);
  TRowEstimate estimate;
  double& read = estimate.Read;
  read = count;
  for (int16_t no = Relation.FirstIndexNo(); no <= Relation.LastIndexNo(); ++no) {
    const auto indexNo = static_cast<TQvlIndexNo>(no);
    if (!Relation.CheckIndexOpen(indexNo, false)) continue;
    const TQvlIndexFile* file = Relation.GetIndexFile(indexNo);
    const TQvlSortDef* def = file != nullptr ? file->IndexDef() : nullptr;
    if (def == nullptr || def->IsCalculated) continue;
    double rows = count;
    int16_t equal = 0;
    for (int16_t level = 0; level < def->LevelCount; ++level) {
      const int16_t rating = ratingOf(def->Items[static_cast<size_t>(level)].FieldNo);
      if (rating == 0) break;
      rows *= share(rating);
      // A range ends the useful part of the key. On an index over (a, b), a > 3 with b = 5 reads a
      // quarter of the rows and not a fortieth, since b is in order only within one value of a.
      if (rating < kQvlRatingEqual) break;
      ++equal;
    }
    // Every level of a unique key equal: one row.
    if (equal == def->LevelCount && file->MustBeUnique()) rows = 1;
    // The best index decides, and reading the whole relation remains the upper limit because read
    // starts at count.
    read = std::min(read, std::max(rows, 1.0));
  }
  // No open index narrowed the reading. If a temporary one may be made and some column has an
  // equality, reading through it is assumed: for 1000 records Read becomes 100, and Setup is 1000
  // for building it.
  if (read >= count && Relation.Services().AutoCreateIndexes()) {
    const bool equal = std::any_of(best.begin(), best.end(), [](const auto& b) { return b.second >= kQvlRatingEqual; });
    if (equal) {
      read = std::max(1.0, count * share(kQvlRatingEqual));
      estimate.Setup = count;
    }
  }
  // No more rows can be kept than are read. An equality on a unique key of 1000 records gives
  // shares for 100 rows but a Read of 1, so Kept becomes 1 as well.
  estimate.Kept = std::max(std::min(kept, read), 1.0);
  return estimate;
}

namespace {

// Each level's lower and upper bound: its rating's expressions (taken out of
// the rating when Take and no later level reads the same one), else the
// column's limits.
template <bool Take, class TRatings>
void IndexBounds(TQvlRelation& Relation, const TQvlSortDef& SortDef, TRatings& FieldRatings,
                 TQvlExpressionArray& Expressions) {
  // The result holds two entries per level, the lower end at level * 2 and the upper at level * 2
  // + 1. SharedBoundLevels, CalculateIndexInfo and CalculateIndexRange depend on this layout.
  Expressions.clear();
  for (int16_t level = 0; level < SortDef.LevelCount; ++level) {
    const TQvlSortDefItem& item = SortDef.Items[static_cast<size_t>(level)];
    // The pointer is const or not as the array is, which lets one template serve both the copying
    // and the taking caller.
    decltype(FieldRatings.data()) rating = nullptr;
    for (auto& r : FieldRatings)
      if (r.FieldNo == item.FieldNo && r.Rating > 0) {
        rating = &r;
        break;
      }
    // An expression may be moved out only at the last level that uses its column. If it went
    // earlier, the later level would find the bound empty and fall back to the limit of the
    // column.
    bool last = Take;
    for (int16_t later = static_cast<int16_t>(level + 1); last && later < SortDef.LevelCount; ++later)
      last = SortDef.Items[static_cast<size_t>(later)].FieldNo != item.FieldNo;
    const TQvlDataType* type = Relation.GetColumnDef(item.FieldNo).DataType;
    auto bound = [&](auto& Expression, bool Maximum) -> std::unique_ptr<TQvlExpression> {
      // A rating may have one side only. For a > 3 the upper end is then the largest value of the
      // column's type.
      if (!Expression) return LimitLiteral(type, Maximum);
      if constexpr (Take) {
        if (last) return std::move(Expression);
      }
      return Expression->CreateCopy();
    };
    if (rating == nullptr) {
      // A descending level runs from the largest value to the smallest, so its lower end takes the
      // maximum and its upper end the minimum.
      Expressions.push_back(LimitLiteral(type, item.Descending));
      Expressions.push_back(LimitLiteral(type, !item.Descending));
    } else if (!item.Descending) {
      Expressions.push_back(bound(rating->LowerBound, false));
      Expressions.push_back(bound(rating->UpperBound, true));
    } else {
      // The ends change places for a descending level: with a between 3 and 9 the key range starts
      // at 9 and ends at 3.
      Expressions.push_back(bound(rating->UpperBound, true));
      Expressions.push_back(bound(rating->LowerBound, false));
    }
  }
}

}  // namespace

void TQvlSqlCondition::CalculateIndexBounds(TQvlRelation& Relation, const TQvlSortDef& SortDef,
                                            const TQvlFieldRatingArray& FieldRatings,
                                            TQvlExpressionArray& Expressions) {
  // The bounds are copied, so the ratings can be used again, for instance for another index.
  IndexBounds<false>(Relation, SortDef, FieldRatings, Expressions);
}

void TQvlSqlCondition::TakeIndexBounds(TQvlRelation& Relation, const TQvlSortDef& SortDef,
                                       TQvlFieldRatingArray& FieldRatings, TQvlExpressionArray& Expressions) {
  // The bounds used are moved out, so the ratings keep their numbers but lose those expressions.
  // It suits a caller that is done with them.
  IndexBounds<true>(Relation, SortDef, FieldRatings, Expressions);
}

namespace {

const TQvlSortDef& OpenIndexDef(TQvlRelation& Relation, TQvlIndexNo IndexNo) {
  if (!Relation.CheckIndexOpen(IndexNo, false)) RaiseInternal();
  TQvlIndexFile* file = Relation.GetIndexFile(IndexNo);
  if (file == nullptr || file->IndexDef() == nullptr) RaiseInternal();
  return *file->IndexDef();
}

// A number beyond the range of an integer column: the nearest value the
// column holds, which keeps every row the bound admits inside the range
// (the condition itself is still tested on each row); false otherwise.
// Converting such a number would keep its low bits and move the bound.
bool ClampedBound(const TQvlDataValue& Calculated, const TQvlDataType* Type, const TQvlColumnDef& Column,
                  TQvlDataValue& Value) {
  const int16_t target = Column.ColumnType();
  if (!IsIntegerTypeCode(target)) return false;
  const int16_t source = Type->ColumnType();
  // A Boolean source is not treated as a number here and goes through the general conversion, as
  // NULL does.
  const bool integer = IsIntegerTypeCode(source) && source != kQvlTypeBoolean;
  if ((!integer && source != kQvlTypeFloat) || Type->IsNull(Calculated)) return false;
  const int64_t minimum = IntegerKindMinimum(target);
  const int64_t maximum = IntegerKindMaximum(target);
  bool below = false;
  bool above = false;
  if (integer) {
    const int64_t number = Type->GetInteger(Calculated);
    below = number < minimum;
    above = number > maximum;
  } else {
    const double number = Type->GetDouble(Calculated);
    below = number < static_cast<double>(minimum);
    above = number > static_cast<double>(maximum);
  }
  if (!below && !above) return false;
  // For a column whose largest value is 255, a bound of 300 becomes 255. As an upper bound this
  // still admits every value the column can hold.
  Column.DataType->SetInteger(Value, below ? minimum : maximum);
  return true;
}

// One end of a level: the bound's value in the column's type, or without a
// bound the type's smallest (Minimum) or largest value.
void LevelBound(const TQvlExpression* Expression, const TQvlColumnDef& Column, bool Minimum, TQvlDataValue& Value) {
  if (Expression != nullptr) {
    TQvlDataValue calculated;
    const_cast<TQvlExpression*>(Expression)->Calculate(calculated);
    // The clamping has to be tried before the conversion. Calculated stays separate from Value
    // because it is in the type of the expression, not in that of the column.
    if (ClampedBound(calculated, Expression->DataType(), Column, Value)) return;
    TQvlDataType::Convert(calculated, Value, Expression->DataType(), Column.DataType, true);
  } else if (Minimum) {
    Column.DataType->GetMinimum(Value);
  } else {
    Column.DataType->GetMaximum(Value);
  }
}

const TQvlExpression* BoundAt(const TQvlExpressionArray& Expressions, size_t At) {
  // A list with fewer bounds than the index has levels is allowed. The missing ones read as null,
  // which LevelBound turns into the limits of the column.
  return At < Expressions.size() ? Expressions[At].get() : nullptr;
}

// Value must already be in the column's type, which LevelBound sees to.
void PutLevel(TQvlRelation& Relation, uint8_t* Record, const TQvlSortDefItem& Item, const TQvlColumnDef& Column,
              const TQvlDataValue& Value) {
  if (Relation.SetValue(Record, Item.FieldNo, Value, *Column.DataType) < 0) RaiseInternal();
}

// The entry itself (record number and key) is written whole.
void PutEntry(TQvlRelation& Relation, const uint8_t* Record, const TQvlSortDef& Def, int32_t RecNo,
              TQvlLongIndexInfo& IndexInfo, bool TailClear) {
  // With TailClear the filling is skipped, so bytes that CalcIndexInfo does not write keep what
  // the caller left in them.
  if (!TailClear) IndexInfo.Item.fill(0);
  if (Relation.CalcIndexInfo(Record, Def, RecNo, IndexInfo.Item.data()) < 0) RaiseInternal();
}

}  // namespace

void TQvlSqlCondition::CalculateIndexInfo(TQvlRelation& Relation, TQvlIndexNo IndexNo,
                                          bool IndexReverse, int32_t RecNo,
                                          const TQvlExpressionArray& Expressions,
                                          TQvlLongIndexInfo& IndexInfo, bool TailClear) {
  const TQvlSortDef& def = OpenIndexDef(Relation, IndexNo);
  // The record starts as zeros and receives only the columns of the key, because the entry is
  // computed from a record and not from single values.
  std::vector<uint8_t> record(static_cast<size_t>(Relation.RecordSize()), 0);
  // Record number 1 means the lower end, any other the upper one, and IndexReverse swaps the two:
  // 1 with IndexReverse reads the upper bounds.
  const bool lowerEnd = (RecNo == 1) != IndexReverse;
  for (int16_t level = 0; level < def.LevelCount; ++level) {
    const TQvlSortDefItem& item = def.Items[static_cast<size_t>(level)];
    const TQvlColumnDef& column = Relation.GetColumnDef(item.FieldNo);
    TQvlDataValue value;
    // Without a bound, the smallest value belongs to the lower end of an ascending level and to
    // the upper end of a descending one, which is what the inequality expresses.
    LevelBound(BoundAt(Expressions, static_cast<size_t>(level) * 2 + (lowerEnd ? 0 : 1)), column,
               lowerEnd != item.Descending, value);
    PutLevel(Relation, record.data(), item, column, value);
  }
  PutEntry(Relation, record.data(), def, RecNo, IndexInfo, TailClear);
}

// Marks the levels whose two bounds read the same column, so that CalculateIndexRange can
// calculate the value once. The answer depends on the expressions alone and holds as long as they
// and their accessors stay the same.
std::vector<uint8_t> TQvlSqlCondition::SharedBoundLevels(const TQvlExpressionArray& Expressions) {
  std::vector<uint8_t> shared(Expressions.size() / 2, 0);
  for (size_t level = 0; level < shared.size(); ++level) {
    // Both ends read one bound column (a join's link): the same accessor
    // and field, with the same sign.
    const TQvlSimpleFactor* lower = Expressions[level * 2] ? Expressions[level * 2]->SimpleFactor() : nullptr;
    const TQvlSimpleFactor* upper = Expressions[level * 2 + 1] ? Expressions[level * 2 + 1]->SimpleFactor() : nullptr;
    // The accessor must be known, since two missing ones would compare as equal. Bounds that are
    // not column names are not marked, even if both have the same value.
    shared[level] = lower != nullptr && upper != nullptr && lower->IsColumnName() && upper->IsColumnName() &&
                    lower->Accessor() != nullptr && lower->Accessor() == upper->Accessor() && lower->FieldNo() > 0 &&
                    lower->FieldNo() == upper->FieldNo() && lower->Sign() == upper->Sign();
  }
  return shared;
}

// Builds both ends in one pass over the levels, with the values that two CalculateIndexInfo calls
// without IndexReverse would give. Shared must come from the same expressions.
void TQvlSqlCondition::CalculateIndexRange(TQvlRelation& Relation, TQvlIndexNo IndexNo,
                                           const TQvlExpressionArray& Expressions, const std::vector<uint8_t>& Shared,
                                           TQvlLongIndexInfo& Lower, TQvlLongIndexInfo& Upper, bool TailClear,
                                           std::vector<uint8_t>& Scratch) {
  const TQvlSortDef& def = OpenIndexDef(Relation, IndexNo);
  const auto size = static_cast<size_t>(Relation.RecordSize());
  // One buffer holds both records, lower half first. The call zeroes it and may move it, so the
  // two pointers are taken afterwards. A caller that passes the same Scratch again can spare a new
  // allocation.
  Scratch.assign(size * 2, 0);
  uint8_t* lowerRecord = Scratch.data();
  uint8_t* upperRecord = lowerRecord + size;
  for (int16_t level = 0; level < def.LevelCount; ++level) {
    const TQvlSortDefItem& item = def.Items[static_cast<size_t>(level)];
    const TQvlColumnDef& column = Relation.GetColumnDef(item.FieldNo);
    const TQvlExpression* lowerBound = BoundAt(Expressions, static_cast<size_t>(level) * 2);
    const TQvlExpression* upperBound = BoundAt(Expressions, static_cast<size_t>(level) * 2 + 1);
    TQvlDataValue lower;
    LevelBound(lowerBound, column, !item.Descending, lower);
    PutLevel(Relation, lowerRecord, item, column, lower);
    const auto at = static_cast<size_t>(level);
    // A shared level writes the lower value into both records, which saves a second calculation
    // and conversion. The null test matters because without a bound the ends differ: one is the
    // smallest value, the other the largest.
    if (at < Shared.size() && Shared[at] != 0 && lowerBound != nullptr) {
      PutLevel(Relation, upperRecord, item, column, lower);
    } else {
      TQvlDataValue upper;
      LevelBound(upperBound, column, item.Descending, upper);
      PutLevel(Relation, upperRecord, item, column, upper);
    }
  }
  // The entries are computed only now, when all levels are in the records. The record numbers 1
  // and kUpperRecNo keep the two ends apart even when their keys are equal.
  PutEntry(Relation, lowerRecord, def, 1, Lower, TailClear);
  PutEntry(Relation, upperRecord, def, kUpperRecNo, Upper, TailClear);
}

}  // namespace engine
