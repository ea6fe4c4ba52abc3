// The search-condition tree: operator tables, typing of both sides of a
// comparison, three-valued evaluation with the relations read, the rewrites
// of Optimize and the SQL and procedural-language texts.
#include "engine/sql/tree/QvlSearchCondition.h"

#include <array>
#include <typeinfo>

#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/tree/QvlFunction.h"
#include "engine/sql/tree/QvlSqlCaseOperation.h"
#include "engine/sql/tree/QvlSqlFulltextPredicate.h"
#include "engine/sql/tree/QvlSqlStdFunction.h"
#include "engine/sql/tree/QvlTreeAccess.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/types/QvlIntegerType.h"
#include "engine/storage/types/QvlStringType.h"

namespace engine {

namespace {

using Op = TQvlComparisonOperator;

// A comparison of two values: = (also null-equal), <>, <, <=, >, >=.
bool IsPlainComparison(Op Operator) {
  switch (Operator) {
    case Op::tcoEqual:
    case Op::tcoEqualNull:
    case Op::tcoUnequal:
    case Op::tcoLess:
    case Op::tcoLessOrEqual:
    case Op::tcoGreater:
    case Op::tcoGreaterOrEqual:
      return true;
    default:
      return false;
  }
}

using TV = TQvlTruthValue;

// The truth of a comparison from the order of its operands: Order is
// kQvlCompareNull when either is NULL, BothNull then gives EqualNull's answer.
TV TruthOfOrder(Op Operator, int32_t Order, bool BothNull) {
  // A NULL operand leaves the ordinary operators unknown: NULL < 5 is neither true nor false.
  // EqualNull is the one operator that always decides, giving true for two NULLs and false for
  // one.
  if (Order == kQvlCompareNull) {
    if (Operator != Op::tcoEqualNull) return TV::tvUnknown;
    return BothNull ? TV::tvTrue : TV::tvFalse;
  }
  // From here on the order is less, equal or greater. An operator that is not a plain comparison
  // falls through the switch and gives false.
  bool holds = false;
  switch (Operator) {
    case Op::tcoEqual:
    case Op::tcoEqualNull:
      holds = Order == kQvlCompareEqual;
      break;
    case Op::tcoUnequal:
      holds = Order != kQvlCompareEqual;
      break;
    case Op::tcoLess:
      holds = Order == kQvlCompareLess;
      break;
    case Op::tcoLessOrEqual:
      holds = Order != kQvlCompareGreater;
      break;
    case Op::tcoGreater:
      holds = Order == kQvlCompareGreater;
      break;
    case Op::tcoGreaterOrEqual:
      holds = Order != kQvlCompareLess;
      break;
    default:
      break;
  }
  return holds ? TV::tvTrue : TV::tvFalse;
}

// One operator's relatives and spellings. Negated gives the operator for NOT (a op b), Exchanged
// the one for the swapped operands b op a; tcoNone means there is no such operator. For "<" these
// are ">=" and ">", since 3 < x says the same as x > 3.
struct TOperatorRow {
  Op Negated;
  Op Exchanged;
  StringView SqlText;
  StringView QplText;
};

// The rows are found by the numeric value of the operator, so their order must follow the
// enumeration exactly. A new operator needs its row at the same position and a larger array size.
constexpr std::array<TOperatorRow, 17> kOperatorTable{{
    {Op::tcoNone, Op::tcoNone, u"<unknown op>", u"<unknown op>"},
    {Op::tcoIsNotNull, Op::tcoNone, u"IS NULL", u"<unknown op>"},
    {Op::tcoIsNull, Op::tcoNone, u"IS NOT NULL", u"<unknown op>"},
    {Op::tcoUnequal, Op::tcoEqual, u"=", u"="},
    {Op::tcoNone, Op::tcoEqualNull, u"<unknown op>", u"<unknown op>"},
    {Op::tcoEqual, Op::tcoUnequal, u"<>", u"<>"},
    {Op::tcoGreaterOrEqual, Op::tcoGreater, u"<", u"<"},
    {Op::tcoGreater, Op::tcoGreaterOrEqual, u"<=", u"<="},
    {Op::tcoLessOrEqual, Op::tcoLess, u">", u">"},
    {Op::tcoLess, Op::tcoLessOrEqual, u">=", u">="},
    {Op::tcoNone, Op::tcoNone, u"IN", u"IN"},
    {Op::tcoNone, Op::tcoNone, u"BETWEEN", u"BETWEEN"},
    {Op::tcoNone, Op::tcoNone, u"LIKE", u"LIKE"},
    {Op::tcoNone, Op::tcoNone, u"HAS", u"HAS"},
    {Op::tcoNone, Op::tcoNone, u"CONTAINS", u"CONTAINS"},
    {Op::tcoNone, Op::tcoNone, u"FULLTEXTRANK", u"FULLTEXTRANK"},
    {Op::tcoNone, Op::tcoNone, u"<unknown op>", u"<unknown op>"},
}};

// There is no range check: the operator must be a declared value that has a row in the table.
const TOperatorRow& Row(Op Operator) { return kOperatorTable[static_cast<size_t>(Operator)]; }

// Unknown stays unknown, so a NOT around a comparison with NULL does not turn it into true.
TV Negate(TV Value) {
  if (Value == TV::tvTrue) return TV::tvFalse;
  if (Value == TV::tvFalse) return TV::tvTrue;
  return TV::tvUnknown;
}

bool IsNullValue(const TQvlDataValue& Value, const TQvlDataType* DataType) {
  // The order of the tests matters: the type is asked only when the value is assigned and a type
  // exists. A value without a type counts as NULL.
  return !Value.Assigned || !DataType || DataType->IsNull(Value);
}

// The type of the NULL literal compares with anything and always gives NULL.
bool IsNullLiteralType(const TQvlDataType* DataType) {
  return DataType && DataType->ColumnType() == kQvlTypeNull;
}

bool Comparable(const TQvlDataType* Left, const TQvlDataType* Right) {
  // The NULL literal is let through before CanCompare is asked, so x = NULL passes the typing and
  // simply evaluates to unknown.
  return IsNullLiteralType(Left) || IsNullLiteralType(Right) ||
         TQvlDataType::CanCompare(Left, Right);
}

bool IsStringType(const TQvlDataType* DataType) {
  return DataType && IsStringTypeCode(DataType->ColumnType());
}

String TypeName(const TQvlDataType* DataType) {
  return DataType ? DataType->SqlName() : String(u"?");
}

String TextOf(const TQvlDataValue& Value, const TQvlDataType* DataType) {
  // The type is dereferenced unchecked. HAS calls this only after IsNullValue has ruled out a NULL
  // value and a missing type on both sides.
  return DataType->ConvertToString(Value);
}

// A factor that is exactly one IS NULL predicate, not negated.
bool IsPlainIsNull(const TQvlBooleanFactor* Factor) {
  // OptimizeEqualNull relies on this to recognise the two halves of "a IS NULL AND b IS NULL". A
  // negated or parenthesised test does not count.
  return Factor && !Factor->IsNot() && !Factor->SearchCondition() && Factor->ExpressionLeft() &&
         Factor->ComparisonOperator() == Op::tcoIsNull && !Factor->ExpressionRight();
}

}  // namespace

// Callers must be ready for tcoNone, which comes back for operators such as LIKE, IN, BETWEEN and
// EqualNull that have no single opposite.
TQvlComparisonOperator QvlNegatedOperator(TQvlComparisonOperator Operator) {
  return Row(Operator).Negated;
}
// Used when the operands change sides. Equality and inequality are their own exchange; IS NULL and
// the set, pattern and full-text operators give tcoNone.
TQvlComparisonOperator QvlExchangedOperator(TQvlComparisonOperator Operator) {
  return Row(Operator).Exchanged;
}
StringView QvlOperatorSqlText(TQvlComparisonOperator Operator) { return Row(Operator).SqlText; }
StringView QvlOperatorQplText(TQvlComparisonOperator Operator) { return Row(Operator).QplText; }

// ---------------------------------------------------------------------------
// TQvlSqlValueSet

TQvlSqlValueSet::TQvlSqlValueSet() = default;
TQvlSqlValueSet::~TQvlSqlValueSet() = default;

TQvlSqlValueSet::TQvlSqlValueSet(const TQvlSqlValueSet& Source) : TQvlSyntaxNode(Source) {
  // Each member is cloned, so the copy can be prepared and evaluated without touching the source's
  // members.
  for (const auto& expression : Source.FExpressions) FExpressions.push_back(expression->Clone());
}

std::unique_ptr<TQvlSqlValueSet> TQvlSqlValueSet::CreateCopy() const {
  return std::unique_ptr<TQvlSqlValueSet>(new TQvlSqlValueSet(*this));
}

void TQvlSqlValueSet::AddExpression(std::unique_ptr<TQvlExpression> Expression) {
  FExpressions.push_back(std::move(Expression));
}

TQvlExpression* TQvlSqlValueSet::GetExpressions(int32_t Index) const {
  // An index outside the list gives null instead of an error.
  if (Index < 0 || Index >= ExpressionCount()) return nullptr;
  return FExpressions[static_cast<size_t>(Index)].get();
}

String TQvlSqlValueSet::SqlText() const {
  String text = u"(";
  for (size_t i = 0; i < FExpressions.size(); ++i) {
    if (i > 0) text += u", ";
    text += FExpressions[i]->SqlText();
  }
  return text + u")";
}

// The members are joined without brackets; the EasyText of the boolean factor puts the square
// brackets around them.
String TQvlSqlValueSet::EasyText() const {
  String text;
  for (size_t i = 0; i < FExpressions.size(); ++i) {
    if (i > 0) text += u", ";
    text += FExpressions[i]->QplText();
  }
  return text;
}

void TQvlSqlValueSet::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  // The set itself is visited before its members.
  Visitor.PerformOperation(*this);
  for (const auto& expression : FExpressions) expression->TraverseDepthFirst(Visitor);
}

void TQvlSqlValueSet::ReplaceAlias(StringView Alias, StringView InternalName) {
  for (const auto& expression : FExpressions) expression->ReplaceAlias(Alias, InternalName);
}

// ---------------------------------------------------------------------------
// TQvlBooleanFactor: construction

TQvlBooleanFactor::TQvlBooleanFactor() = default;
TQvlBooleanFactor::~TQvlBooleanFactor() = default;

TQvlBooleanFactor::TQvlBooleanFactor(const TQvlBooleanFactor& Source)
    : TQvlSyntaxNode(Source),
      FExpressionRight(Source.FExpressionRight ? Source.FExpressionRight->Clone() : nullptr),
      FExpressionRightEx(Source.FExpressionRightEx ? Source.FExpressionRightEx->Clone() : nullptr),
      FValueSet(Source.FValueSet ? Source.FValueSet->Clone() : nullptr),
      FSearchCondition(Source.FSearchCondition ? Source.FSearchCondition->Clone() : nullptr),
      FOptions(Source.FOptions),
      FIsNot(Source.FIsNot),
      FComparisonOperator(Source.FComparisonOperator),
      FLikeEscapeChar(Source.FLikeEscapeChar),
      FExpressionLeft(Source.FExpressionLeft ? Source.FExpressionLeft->Clone() : nullptr),
      FReadRelations(Source.FReadRelations),
      FReadsSubQuery(Source.FReadsSubQuery),
      FVariesByCall(Source.FVariesByCall),
      FRightIsFixed(Source.FRightIsFixed) {
  // The operand values are copied through their types, and only when assigned. This uses the
  // cloned expressions' types, so it has to come after the clones were made in the initialiser
  // list.
  const TQvlDataType* leftType = FExpressionLeft ? FExpressionLeft->DataType() : nullptr;
  const TQvlDataType* rightType = FExpressionRight ? FExpressionRight->DataType() : nullptr;
  if (leftType && Source.FLeftValue.Assigned) leftType->CopyTo(Source.FLeftValue, FLeftValue);
  if (rightType && Source.FRightValue.Assigned)
    rightType->CopyTo(Source.FRightValue, FRightValue);
  // The prepared reads point into the operand trees: the compiled programs hold factors, and the
  // LIKE shortcut holds its column. They are built anew from the cloned operands, because copied
  // pointers would lead into the source's tree.
  PrepareReads();
}

// Wraps a whole condition as one factor, the tree's form of a parenthesised condition. The factor
// takes ownership and has no operands of its own; IsNot negates the wrapped result.
std::unique_ptr<TQvlBooleanFactor> TQvlBooleanFactor::CreateSearchCondition(
    std::unique_ptr<TQvlSearchCondition> SearchCondition, bool IsNot) {
  auto factor = std::make_unique<TQvlBooleanFactor>();
  factor->FSearchCondition = std::move(SearchCondition);
  factor->FIsNot = IsNot;
  return factor;
}

std::unique_ptr<TQvlBooleanFactor> TQvlBooleanFactor::CreateCopy() const {
  return std::unique_ptr<TQvlBooleanFactor>(new TQvlBooleanFactor(*this));
}

void TQvlBooleanFactor::SetSearchCondition(std::unique_ptr<TQvlSearchCondition> SearchCondition) {
  FSearchCondition = std::move(SearchCondition);
}

bool TQvlBooleanFactor::IsFullText() const {
  return FComparisonOperator == Op::tcoContains || FComparisonOperator == Op::tcoFullTextRank;
}

// ---------------------------------------------------------------------------
// TQvlBooleanFactor: typing

void TQvlBooleanFactor::Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                                const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  // A factor that wraps a condition has nothing of its own to type. Its relations are gathered
  // only after the nested factors are prepared, because they are collected from what those factors
  // found.
  if (FSearchCondition) {
    FSearchCondition->Prepare(Context, Options, OuterReferenceCallback);
    FindReadRelations();
    return;
  }
  // Everything remembered about the right operand and the LIKE text type belongs to the previous
  // preparation. It is dropped first, since operands may get other types or variables now.
  FOptions = Options;
  FRightReady = false;
  FRightParameter = nullptr;
  FRightVariable = nullptr;
  FLikeCheckedType = nullptr;
  FLikeStringType = nullptr;
  TQvlExpression* left = FExpressionLeft.get();
  TQvlExpression* right = FExpressionRight.get();
  TQvlExpression* lower = FExpressionRightEx.get();
  auto isSimple = [](const TQvlExpression* e) { return e && e->IsSimpleOperand(); };
  auto prepare = [&](TQvlExpression* e) {
    if (e) e->Prepare(Context, Options, OuterReferenceCallback);
  };
  // Operands that are more than a literal or parameter are typed first, so
  // that a literal or parameter can take its type from the other side.
  for (TQvlExpression* e : {left, right, lower})
    if (e && !isSimple(e)) prepare(e);
  bool valueSetPrepared = false;
  // With a typed left side, the simple operands and list members are told what they are compared
  // with before they are prepared. In Price > :p, Price is prepared first, then :p is given Price
  // as its partner, and only then is :p prepared.
  if (left && !isSimple(left)) {
    for (TQvlExpression* e : {right, lower})
      if (isSimple(e)) e->SetComparedExpression(*left);
    if (FValueSet) {
      for (int32_t i = 0; i < FValueSet->ExpressionCount(); ++i) {
        TQvlExpression* member = FValueSet->GetExpressions(i);
        if (isSimple(member)) member->SetComparedExpression(*left);
      }
      for (int32_t i = 0; i < FValueSet->ExpressionCount(); ++i)
        prepare(FValueSet->GetExpressions(i));
      valueSetPrepared = true;
    }
  }
  // The same from the other side: in 5 = Price the literal on the left learns its partner from the
  // right operand.
  if (right && !isSimple(right)) {
    for (TQvlExpression* e : {left, lower})
      if (isSimple(e)) e->SetComparedExpression(*right);
  }
  // The simple operands come last, when each has been given its partner if a typed one exists.
  for (TQvlExpression* e : {left, right, lower})
    if (isSimple(e)) prepare(e);
  // Reached with a value set when the left side is itself a literal or parameter, as in 5 IN (a,
  // b). The members are then prepared without a partner.
  if (FValueSet && !valueSetPrepared)
    for (int32_t i = 0; i < FValueSet->ExpressionCount(); ++i)
      prepare(FValueSet->GetExpressions(i));

  // Preparation may leave an operand without a type, for instance when neither side could supply
  // one. That stops here, because the checks below and the evaluation depend on a type.
  auto checkTyped = [](const TQvlExpression* e) {
    if (e && !e->DataType()) RaiseEngineError(kMsgUnknownColumnType, e->SqlText());
  };
  for (TQvlExpression* e : {left, right, lower}) checkTyped(e);
  if (FValueSet)
    for (int32_t i = 0; i < FValueSet->ExpressionCount(); ++i)
      checkTyped(FValueSet->GetExpressions(i));

  // The text operators require character operands on both sides and convert nothing; a number on
  // either side raises a type mismatch.
  if (FComparisonOperator == Op::tcoLike || FComparisonOperator == Op::tcoHas ||
      FComparisonOperator == Op::tcoContains) {
    for (TQvlExpression* e : {left, right})
      if (e && !IsStringType(e->DataType()))
        RaiseEngineError(kMsgTypeMismatch, TypeName(e->DataType()) + u"-> String");
  } else {
    // Both BETWEEN bounds are checked against the left side, each with its own message, not
    // against each other.
    if (left && right && !Comparable(left->DataType(), right->DataType()))
      RaiseEngineError(kMsgTypeMismatch, TypeName(right->DataType()) + u"->" + TypeName(left->DataType()));
    if (left && lower && !Comparable(left->DataType(), lower->DataType()))
      RaiseEngineError(kMsgTypeMismatch, TypeName(lower->DataType()) + u"->" + TypeName(left->DataType()));
  }

  // Jokers: name = 'Mei*' means name LIKE 'Mei%'.
  if (Options.Contains(TQvlPrepareOption::tpoUseJokers) && FComparisonOperator == Op::tcoEqual &&
      left && right && IsStringType(left->DataType()) && right->IsLiteral()) {
    // Only a trailing star is replaced. The literal gets a new value and so is prepared a second
    // time. The operator becomes LIKE, which also keeps a later Prepare from applying this rule
    // again.
    TQvlSimpleFactor* literal = right->SimpleFactor();
    String text = literal->ColumnNameOrLiteral();
    if (!text.empty() && text.back() == u'*') {
      text.back() = u'%';
      literal->SetLiteralValue(std::move(text), literal->DataType());
      prepare(right);
      FComparisonOperator = Op::tcoLike;
    }
  }
  // With a lower bound present the right value may not be kept: evaluating BETWEEN writes the
  // lower bound into the same FRightValue. That is why a literal counts as fixed, and a parameter
  // is remembered, only without one.
  FRightIsFixed = right && !lower && right->IsLiteral();
  if (right && !lower) {
    const TQvlSimpleFactor* factor = right->SimpleFactor();
    if (factor && factor->IsParam()) FRightParameter = factor;
  }
  // Has to follow the joker rule, which may just have turned the operator into LIKE; the LIKE
  // column and the compiled form both depend on the final operator.
  PrepareReads();
  FindReadRelations();
}

namespace {

// The relations a prepared operand reads (see ReadRelations), gathered by
// one walk of every kind of node below a boolean factor: a column its
// relation; a sub-expression, a function's arguments (and a PICK's
// condition) and a CASE's expressions what they read; a condition (a
// CASE's WHEN) what its factors found when they were prepared. The walk
// finds the functions that vary by call too.
struct TReads {
  TQvlRltnIdxSet Relations;
  bool SubQuery = false;
  bool Varies = false;

  // Indexes outside 1 to 255 are left out of the set.
  void Include(TQvlRltnIdx RltnIdx) {
    if (RltnIdx > 0 && RltnIdx <= 255) IncludeRltnIdx(Relations, RltnIdx);
  }
  // Takes the three answers the factor stored in its own FindReadRelations, so the factor must
  // already be prepared; its operands are not walked again.
  void Add(const TQvlBooleanFactor& Factor) {
    Relations |= Factor.ReadRelations();
    SubQuery = SubQuery || Factor.ReadsSubQuery();
    Varies = Varies || Factor.VariesByCall();
  }
  // Walks the OR chain and, inside each link, the AND chain. A null condition adds nothing.
  void Add(const TQvlSearchCondition* Condition) {
    for (; Condition != nullptr; Condition = Condition->SearchCondition())
      for (const TQvlBooleanTerm* t = Condition->BooleanTerm(); t != nullptr; t = t->BooleanTerm())
        if (const TQvlBooleanFactor* factor = t->BooleanFactor()) Add(*factor);
  }
  // Follows the right-nested chain of additions and, inside each link, the chain of
  // multiplications. A null expression adds nothing, so callers can pass missing operands.
  void Add(const TQvlExpression* Expression) {
    for (; Expression != nullptr; Expression = Expression->Expression())
      for (const TQvlTerm* t = Expression->Term(); t != nullptr; t = t->Term())
        if (const TQvlFactor* factor = t->Factor()) Add(*factor);
  }
  // The static casts rest on IsCaseOperation: a factor that is not a CASE is treated as a simple
  // factor.
  void Add(const TQvlFactor& Factor) {
    if (Factor.IsCaseOperation()) {
      const auto& operation = static_cast<const TQvlSqlCaseOperation&>(Factor);
      for (int32_t i = 0; i < operation.WhenConditionCount(); ++i) Add(operation.GetWhenCondition(i));
      for (int32_t i = 0; i < operation.ThenExpressionCount(); ++i) Add(operation.GetThenExpression(i));
      return;
    }
    const auto& simple = static_cast<const TQvlSimpleFactor&>(Factor);
    switch (simple.Type()) {
      case TQvlSimpleFactorType::sftColumn:
        Include(simple.RltnIdx());
        break;
      case TQvlSimpleFactorType::sftExpression:
        Add(simple.Expression());
        break;
      case TQvlSimpleFactorType::sftFunction: {
        const TQvlFunction& function = *simple.SqlFunction();
        Varies = Varies || QvlVariesByCall(function);
        for (int32_t i = 0; i < function.ArgumentCount(); ++i) Add(function.GetArgument(i));
        // The condition of a pick function is not among its arguments, so it has to be added
        // separately.
        if (const auto* pick = dynamic_cast<const TSqlPickFunction*>(&function)) Add(pick->PickCondition());
        break;
      }
      default:
        // Literals, parameters and outer references hold one value a pass.
        break;
    }
  }
};

}  // namespace

// Stores what the factor as a whole depends on. DoEvaluate later hands out the stored set instead
// of collecting relations row by row, so this must run after every preparation of the operands.
void TQvlBooleanFactor::FindReadRelations() {
  TReads reads;
  if (FSearchCondition) {
    // Its factors found theirs when they were prepared.
    reads.Add(FSearchCondition.get());
  } else if (NodeClass() == TNodeClass::SubQueryComparison) {
    // The sub-query may read any relation through its outer references.
    reads.Add(FExpressionLeft.get());
    // Every relation is reported, since which ones the outer references touch is not examined
    // here.
    reads.Relations = AllRltnIdxs();
    reads.SubQuery = true;
  } else {
    for (const TQvlExpression* e : {FExpressionLeft.get(), FExpressionRight.get(), FExpressionRightEx.get()})
      reads.Add(e);
    if (FValueSet)
      for (int32_t i = 0; i < FValueSet->ExpressionCount(); ++i) reads.Add(FValueSet->GetExpressions(i));
    if (NodeClass() == TNodeClass::FulltextPredicate)
      reads.Include(static_cast<const TQvlSqlFulltextPredicate&>(*this).RltnIdx());
  }
  FReadRelations = reads.Relations;
  FReadsSubQuery = reads.SubQuery;
  FVariesByCall = reads.Varies;
}

// Brings FRightValue up to date with as little work as possible. A literal is calculated once, a
// parameter again when its variable or the variable's stamp has changed, and anything else on each
// call.
void TQvlBooleanFactor::CalculateRight(TQvlRltnIdxSet& RltnIdxs) {
  if (FRightReady) return;
  ++FRightVersion;
  if (FRightParameter) {
    const TQvlSqlVariable* variable = FRightParameter->Variable();
    if (variable && variable == FRightVariable && variable->Stamp() == FRightStamp) return;
    // The variable is forgotten during the calculation and noted again afterwards. Should
    // Calculate throw, the next call finds no match and calculates again instead of taking the old
    // value as current.
    FRightVariable = nullptr;
    FExpressionRight->Calculate(FRightValue, RltnIdxs);
    FRightVariable = variable;
    FRightStamp = variable ? variable->Stamp() : 0;
    return;
  }
  FExpressionRight->Calculate(FRightValue, RltnIdxs);
  // Set only after the calculation has succeeded, so a failing literal is tried again for the next
  // row.
  FRightReady = FRightIsFixed;
}

// Rebuilds both shortcuts. Prepare calls it for changed operands and the copy constructor for
// cloned ones.
void TQvlBooleanFactor::PrepareReads() {
  PrepareLikeColumn();
  PrepareCompiled();
}

// Tries to turn the operands into integer programs. FCompiled becomes true only when each operand
// that exists compiles; otherwise evaluation uses the general path.
void TQvlBooleanFactor::PrepareCompiled() {
  FCompiled = false;
  // Remembers which left expression the programs were made from. FixedColumn compares it with the
  // current one and refuses when the operand has been replaced since.
  FCompiledLeft = FExpressionLeft.get();
  FLeftProgram.Clear();
  FRightProgram.Clear();
  FLowerProgram.Clear();
  // Leaves with the programs empty and FCompiled false, which is the state for conditions, value
  // lists and factors without a left side.
  if (FSearchCondition || FValueSet || !FExpressionLeft) return;
  switch (FComparisonOperator) {
    case Op::tcoIsNull:
    case Op::tcoIsNotNull:
      // An IS NULL test has one operand only. EvaluateCompiled recognises this form by the empty
      // right program, so one with further operands must not get through.
      if (FExpressionRight || FExpressionRightEx) return;
      break;
    case Op::tcoBetween:
      if (!FExpressionRight || !FExpressionRightEx) return;
      break;
    default:
      if (!IsPlainComparison(FComparisonOperator) || !FExpressionRight || FExpressionRightEx) return;
      break;
  }
  // Each operand's program is kept on its own: the fixed tests read a
  // literal or parameter operand from it even where the column's is none.
  const bool left = FLeftProgram.Compile(*FExpressionLeft);
  // An operand that does not exist counts as compiled, so a plain comparison is not held back by
  // its missing lower bound.
  const bool right = !FExpressionRight || FRightProgram.Compile(*FExpressionRight);
  const bool lower = !FExpressionRightEx || FLowerProgram.Compile(*FExpressionRightEx);
  FCompiled = left && right && lower;
}

// Finds out whether LIKE can match the column's text where it is stored, without first calculating
// the left operand. FLikeColumn stays null when it cannot.
void TQvlBooleanFactor::PrepareLikeColumn() {
  FLikeColumn = nullptr;
  FLikeColumnExpression = nullptr;
  FLikeColumnOffset = -1;
  if (FComparisonOperator != Op::tcoLike || FSearchCondition || FValueSet || FExpressionRightEx || !FExpressionLeft ||
      !FExpressionRight) {
    return;
  }
  const TQvlSimpleFactor* column = FExpressionLeft->SimpleFactor();
  // Anything but a bare column, such as a concatenation, has to be calculated and takes the
  // general path.
  if (!column || !column->IsPlainColumn()) return;
  FLikeColumn = column;
  FLikeColumnExpression = FExpressionLeft.get();
  // A column without a type is treated like the NULL type and gets no fixed place.
  const int16_t code = column->DataType() ? column->DataType()->ColumnType() : kQvlTypeNull;
  const bool fixedSize = code != kQvlTypeNull && code != kQvlTypeMemo && code != kQvlTypeBlob && code != kQvlTypeWideMemo;
  // An offset of -1 means that the column has no usable fixed place in the record;
  // EvaluatePredicate then asks the column for its stored bytes. The reset also covers an offset
  // that RecordColumn may have written before it failed.
  if (!fixedSize || !column->Accessor() || !column->RecordColumn(FLikeColumnOffset)) FLikeColumnOffset = -1;
}

// ---------------------------------------------------------------------------
// TQvlBooleanFactor: evaluation

TQvlTruthValue TQvlBooleanFactor::CompareValues(TQvlComparisonOperator Operator,
                                                const TQvlDataValue& Left,
                                                const TQvlDataType* LeftType,
                                                const TQvlDataValue& Right,
                                                const TQvlDataType* RightType) {
  // The NULL literal is never handed to Compare; its order is set to NULL directly.
  const int32_t result =
      IsNullLiteralType(LeftType) || IsNullLiteralType(RightType)
          ? kQvlCompareNull
          : TQvlDataType::Compare(Left, Right, LeftType, RightType, TStrCmpOptions{});
  // A negative result is not an order between two values. The typing in Prepare should have
  // refused such operands, so it is reported as an internal error.
  if (result < 0) RaiseEngineError(kInternalEngineError, u"");
  // Whether both sides are NULL matters to EqualNull alone, so the two extra NULL tests are
  // skipped for the other operators.
  const bool bothNull = result == kQvlCompareNull && Operator == Op::tcoEqualNull && IsNullValue(Left, LeftType) &&
                        IsNullValue(Right, RightType);
  return TruthOfOrder(Operator, result, bothNull);
}

// Tests the members in order and stops at the first match. An unknown comparison is remembered but
// does not stop the search: 1 IN (NULL, 1) is true, 5 IN (NULL, 1) is unknown, and an empty list
// gives false.
TQvlTruthValue TQvlBooleanFactor::EvaluateIn(TQvlRltnIdxSet& RltnIdxs) {
  const TQvlDataType* leftType = FExpressionLeft->DataType();
  bool unknown = false;
  for (int32_t i = 0; i < FValueSet->ExpressionCount(); ++i) {
    TQvlExpression* member = FValueSet->GetExpressions(i);
    // The member's own result value serves as the buffer, so no separate value is set up for each
    // comparison.
    TQvlDataValue& value = member->ResultValue();
    member->Calculate(value, RltnIdxs);
    const TV result = CompareValues(Op::tcoEqual, FLeftValue, leftType, value, member->DataType());
    if (result == TV::tvTrue) return TV::tvTrue;
    if (result == TV::tvUnknown) unknown = true;
  }
  return unknown ? TV::tvUnknown : TV::tvFalse;
}

// Decides the factor from the integer programs. False means that a program could not answer for
// this row; Truth is then not to be used, and EvaluatePredicate starts over on the general path,
// which gives the value or raises the error.
bool TQvlBooleanFactor::EvaluateCompiled(TQvlTruthValue& Truth, TQvlRltnIdxSet& RltnIdxs) {
  int64_t left = 0;
  bool leftNull = false;
  if (!FLeftProgram.Run(left, leftNull, RltnIdxs)) return false;
  if (FRightProgram.Empty()) {
    // One equality serves both operators. For IS NOT NULL the right-hand side is false, so the
    // result is true exactly when leftNull is false.
    Truth = leftNull == (FComparisonOperator == Op::tcoIsNull) ? TV::tvTrue : TV::tvFalse;
    return true;
  }
  int64_t right = 0;
  bool rightNull = false;
  if (!FRightProgram.Run(right, rightNull, RltnIdxs)) return false;
  const auto truthOf = [](Op Operator, int64_t Left, bool LeftNull, int64_t Right, bool RightNull) {
    // Both flags are passed on because EqualNull has to tell one NULL from two.
    if (LeftNull || RightNull) return TruthOfOrder(Operator, kQvlCompareNull, LeftNull && RightNull);
    const int32_t order = Left < Right ? kQvlCompareLess : Left > Right ? kQvlCompareGreater : kQvlCompareEqual;
    return TruthOfOrder(Operator, order, false);
  };
  if (FComparisonOperator != Op::tcoBetween) {
    Truth = truthOf(FComparisonOperator, left, leftNull, right, rightNull);
    return true;
  }
  // BETWEEN: the upper bound first; the lower one only when that holds.
  const TV upper = truthOf(Op::tcoLessOrEqual, left, leftNull, right, rightNull);
  if (upper != TV::tvTrue) {
    Truth = upper;
    return true;
  }
  // The variables of the upper bound are reused for the lower one, as the upper bound is settled
  // by now.
  if (!FLowerProgram.Run(right, rightNull, RltnIdxs)) return false;
  Truth = truthOf(Op::tcoGreaterOrEqual, left, leftNull, right, rightNull);
  return true;
}

// Returns the prepared pattern matcher for this column type, or null when the row has to be
// matched by the general string comparison. CalculateRight must have run before, since both the
// version and the pattern come from there.
const TQvlBooleanFactor::TLikeCache* TQvlBooleanFactor::LikeCacheFor(const TQvlDataType* ColumnType) {
  // A pattern calculated from other operands can differ in each row, so keeping a matcher for it
  // would not pay.
  if (!FRightIsFixed && !FRightParameter) return nullptr;
  if (!FLikeCache) FLikeCache = std::make_unique<TLikeCache>();
  TLikeCache& cache = *FLikeCache;
  // A kept refusal is honoured as well, so an unsuitable column type is not examined again under
  // the same version. For a literal the version stands still once its value is ready, and one
  // matcher serves all rows.
  if (cache.ColumnType == ColumnType && cache.Version == FRightVersion) return cache.Usable ? &cache : nullptr;
  cache.ColumnType = ColumnType;
  cache.Version = FRightVersion;
  // Marked unusable before the attempt, so that each early return below leaves a remembered
  // refusal behind.
  cache.Usable = false;
  cache.Matcher.reset();
  const auto* ansi = dynamic_cast<const TQvlAnsiStringType*>(ColumnType);
  // The matcher is used only for bounded ANSI strings in the built-in locale; other columns go
  // through their type's own Matches.
  if (!ansi || ansi->IsUnbounded() || ansi->LocaleId() != kBuiltInLocale) return nullptr;
  try {
    cache.Matcher = ansi->LikeMatcher(FRightValue, FExpressionRight->DataType(), u'%', u'_', FLikeEscapeChar);
  } catch (const std::exception&) {
    // Matching row by row meets the same fault and reports it.
    return nullptr;
  }
  cache.Usable = true;
  return &cache;
}

// LIKE on a column whose bytes are at hand. The left operand's Calculate is skipped, so the
// relation it reads is added here by hand.
TQvlTruthValue TQvlBooleanFactor::MatchLikeColumn(const uint8_t* Bytes, TQvlRltnIdxSet& RltnIdxs) {
  const TQvlRltnIdx rltnIdx = tree_access::AccessorRltnIdx(FLikeColumn->Accessor());
  if (rltnIdx >= 0 && rltnIdx <= 255) IncludeRltnIdx(RltnIdxs, rltnIdx);
  // Comes before LikeCacheFor, which checks the version and builds its matcher from the value
  // calculated here.
  CalculateRight(RltnIdxs);
  const TQvlDataType* columnType = FLikeColumn->DataType();
  // The value object is pointed at the record's bytes. The const_cast only satisfies the parameter
  // type; the matching below just reads.
  columnType->SetReference(FLikeColumnRef, const_cast<uint8_t*>(Bytes));
  if (const TLikeCache* cache = LikeCacheFor(columnType)) {
    // A NULL text or pattern makes LIKE false.
    if (!cache->Matcher || columnType->IsNull(FLikeColumnRef)) return TV::tvFalse;
    // A missing character pointer is treated as an empty text of length 0, so the matcher gets a
    // valid pointer in either case.
    int32_t length = 0;
    const uint8_t* chars = static_cast<const TQvlStringType*>(columnType)->CharBytes(FLikeColumnRef, length);
    const char* text = chars ? reinterpret_cast<const char*>(chars) : "";
    return cache->Matcher->Matches(text, chars ? length : 0) ? TV::tvTrue : TV::tvFalse;
  }
  return MatchLike(FLikeColumnRef, columnType, FExpressionRight->DataType());
}

// General LIKE matching against FRightValue, which the caller must have calculated. A left type
// that is not a string type gives false.
TQvlTruthValue TQvlBooleanFactor::MatchLike(const TQvlDataValue& Left, const TQvlDataType* LeftType,
                                            const TQvlDataType* RightType) {
  // A NULL operand makes LIKE false, not unknown.
  if (FLikeCheckedType != LeftType || !LeftType) {
    // The cast is done once for each left type and its outcome kept, including a failed one.
    // Prepare clears both fields, so no type from an earlier preparation survives.
    FLikeCheckedType = LeftType;
    FLikeStringType = dynamic_cast<const TQvlStringType*>(LeftType);
  }
  const TQvlStringType* stringType = FLikeStringType;
  if (!stringType) return TV::tvFalse;
  return stringType->Matches(Left, FRightValue, RightType, u'%', u'_', FLikeEscapeChar) ? TV::tvTrue : TV::tvFalse;
}

// Checks whether the left side is a bare integer column and describes it for a test outside the
// tree. The exact class is required because a derived predicate evaluates by rules of its own. On
// false, Test may already be partly changed.
bool TQvlBooleanFactor::FixedColumn(TQvlFixedIntegerTest& Test) const {
  if (typeid(*this) != typeid(TQvlBooleanFactor) || FSearchCondition || FValueSet || IsFullText() ||
      !FExpressionLeft || !FExpressionRight || FCompiledLeft != FExpressionLeft.get()) {
    return false;
  }
  Test.Members = nullptr;
  TQvlIntegerProgram::TColumnLoad column;
  if (FLeftProgram.LoneColumn(column)) {
    // The column must carry the same type as the expression around it, or the test could read it
    // differently from the evaluation.
    if (column.Factor->DataType() != FExpressionLeft->DataType()) return false;
    Test.Column = column.Factor;
    Test.RecordOffset = column.RecordOffset;
    Test.Image = column.Image;
    return true;
  }
  // A bare integer column read in another type than it is stored in (the
  // side of an outer join that may lack a row reads it as nullable): a test
  // of its value, with no place in the records.
  const TQvlSimpleFactor* plain = FExpressionLeft->SimpleFactor();
  if (plain == nullptr || !plain->IsPlainColumn() || !plain->HasIntegerClass() ||
      plain->DataType() != FExpressionLeft->DataType()) {
    return false;
  }
  Test.Column = plain;
  // -1 marks that there is no place in the records; whoever runs the test has to get the value
  // from the column itself.
  Test.RecordOffset = -1;
  Test.Image = TQvlIntegerImage();
  return true;
}

// Fetches the value of a literal or parameter ahead of the rows. Other operands are refused,
// because their value could change within the pass.
bool TQvlBooleanFactor::FixedOperand(const TQvlIntegerProgram& Program, TQvlExpression& Operand, int64_t& Value,
                                     bool& IsNull) {
  if (!Program.LoneOperand()) return false;
  TQvlRltnIdxSet unused;
  if (Program.Run(Value, IsNull, unused)) return true;
  // A parameter whose value is held in another type: calculated as the
  // evaluation would.
  try {
    const TQvlDataType* type = Operand.DataType();
    if (&Operand == FExpressionRight.get()) {
      // The right operand goes through CalculateRight, so that FRightValue and the remembered
      // stamp stay in step with later row evaluations.
      CalculateRight(unused);
      IsNull = type->IsNull(FRightValue);
      // A NULL gets the value 0 as a filler; IsNull is what counts.
      Value = IsNull ? 0 : type->GetInteger(FRightValue);
      return true;
    }
    // The lower bound uses a local value, leaving FRightValue untouched.
    TQvlDataValue value;
    Operand.Calculate(value, unused);
    IsNull = type->IsNull(value);
    Value = IsNull ? 0 : type->GetInteger(value);
    return true;
  } catch (const std::exception&) {
    // The evaluation of a row meets the same failure and reports it.
    return false;
  }
}

// Works out the answer for each possible order in advance, with NOT included, so a row test is
// only a lookup. For x < 5 the entry for less is true and the others false. For NOT x < 5 equal
// and greater are true, while NULL stays false because unknown negated is still unknown.
void TQvlBooleanFactor::FixHolds(TQvlComparisonOperator Operator, bool IsNull, TQvlFixedIntegerTest& Test) const {
  const auto holds = [&](int32_t Order, bool BothNull) {
    const TV truth = TruthOfOrder(Operator, Order, BothNull);
    return (FIsNot ? Negate(truth) : truth) == TV::tvTrue;
  };
  // This entry is for a NULL column. It holds only for EqualNull with a NULL operand, or for a
  // negated EqualNull with an operand that is not NULL.
  Test.Holds[kQvlCompareNull] = holds(kQvlCompareNull, IsNull);
  for (const int32_t order : {kQvlCompareLess, kQvlCompareEqual, kQvlCompareGreater})
    Test.Holds[static_cast<size_t>(order)] = holds(IsNull ? kQvlCompareNull : order, false);
}

// Describes a plain comparison of an integer column with a literal or parameter as a ready-made
// test. The order of the checks matters: FixedColumn makes sure that the right operand exists
// before it is dereferenced.
bool TQvlBooleanFactor::FixedIntegerTest(TQvlFixedIntegerTest& Test) {
  bool isNull = false;
  if (!IsPlainComparison(FComparisonOperator) || !FixedColumn(Test) ||
      !FixedOperand(FRightProgram, *FExpressionRight, Test.Operand, isNull)) {
    return false;
  }
  FixHolds(FComparisonOperator, isNull, Test);
  return true;
}

// Splits BETWEEN into two tests that must both hold: x BETWEEN 3 AND 8 becomes x <= 8 in Upper and
// x >= 3 in Lower. A negated BETWEEN is refused, since it cannot be expressed as two tests that
// both hold.
bool TQvlBooleanFactor::FixedBetweenTests(TQvlFixedIntegerTest& Lower, TQvlFixedIntegerTest& Upper) {
  bool lowerNull = false;
  bool upperNull = false;
  if (FComparisonOperator != Op::tcoBetween || FIsNot || !FixedColumn(Upper) ||
      !FixedOperand(FRightProgram, *FExpressionRight, Upper.Operand, upperNull) ||
      !FixedOperand(FLowerProgram, *FExpressionRightEx, Lower.Operand, lowerNull)) {
    return false;
  }
  FixHolds(Op::tcoLessOrEqual, upperNull, Upper);
  // Lower takes over the column description from Upper. The copy overwrites its operand, which is
  // therefore saved first, and its answers, which are therefore worked out afterwards.
  const int64_t lower = Lower.Operand;
  Lower = Upper;
  Lower.Operand = lower;
  FixHolds(Op::tcoGreaterOrEqual, lowerNull, Lower);
  return true;
}

// The counterpart for LIKE: a bare column against a literal or parameter pattern, with the matcher
// built once. The column conditions are those of LikeCacheFor.
bool TQvlBooleanFactor::FixedLikeTest(TQvlFixedLikeTest& Test) {
  // The left expression may have been replaced or retyped since PrepareLikeColumn, so its identity
  // and type are compared again.
  if (typeid(*this) != typeid(TQvlBooleanFactor) || FSearchCondition || IsFullText() || !FLikeColumn ||
      FLikeColumnExpression != FExpressionLeft.get() || FLikeColumn->DataType() != FExpressionLeft->DataType()) {
    return false;
  }
  const auto* columnType = dynamic_cast<const TQvlAnsiStringType*>(FLikeColumn->DataType());
  if (!columnType || columnType->IsUnbounded() || columnType->LocaleId() != kBuiltInLocale) return false;
  const TQvlSimpleFactor* operand = FExpressionRight->SimpleFactor();
  if (!operand || !(operand->IsParam() || operand->IsLiteral())) return false;
  try {
    TQvlRltnIdxSet unused;
    CalculateRight(unused);
    Test.Matcher = columnType->LikeMatcher(FRightValue, FExpressionRight->DataType(), u'%', u'_', FLikeEscapeChar);
  } catch (const std::exception&) {
    // The evaluation of a row meets the same failure and reports it.
    return false;
  }
  Test.Column = FLikeColumn;
  Test.ColumnType = columnType;
  // The negation is handed over separately, as the matcher knows only the pattern.
  Test.Negated = FIsNot;
  return true;
}

// Gives the truth before NOT is applied. It tries the integer programs first, then LIKE on the
// stored bytes, and finally calculates the operands; each shortcut may decline a row and pass it
// on.
TQvlTruthValue TQvlBooleanFactor::EvaluatePredicate(TQvlRltnIdxSet& RltnIdxs) {
  if (FCompiled) {
    TV truth = TV::tvFalse;
    if (EvaluateCompiled(truth, RltnIdxs)) return truth;
  }
  if (FLikeColumn && FLikeColumnExpression == FExpressionLeft.get() &&
      FLikeColumn->DataType() == FExpressionLeft->DataType() && IsStringType(FLikeColumn->DataType())) {
    const uint8_t* bytes = FLikeColumnOffset >= 0 ? tree_access::CurrentColumnBytesAt(FLikeColumn->Accessor(),
                                                                                      FLikeColumn->FieldNo(),
                                                                                      FLikeColumnOffset)
                                                  : FLikeColumn->StoredColumnBytes();
    // Without bytes for the current row the general path below calculates the column.
    if (bytes) return MatchLikeColumn(bytes, RltnIdxs);
  }
  const TQvlDataType* leftType = FExpressionLeft->DataType();
  FExpressionLeft->Calculate(FLeftValue, RltnIdxs);
  if (FExpressionRight) {
    const TQvlDataType* rightType = FExpressionRight->DataType();
    CalculateRight(RltnIdxs);
    switch (FComparisonOperator) {
      case Op::tcoBetween: {
        const TV upper =
            CompareValues(Op::tcoLessOrEqual, FLeftValue, leftType, FRightValue, rightType);
        // The right expression is the upper bound. For 9 BETWEEN 3 AND 8 the test 9 <= 8 fails,
        // and the lower bound is not calculated.
        if (upper != TV::tvTrue || !FExpressionRightEx) return upper;
        // The lower bound replaces the upper one in FRightValue. This is harmless only because
        // Prepare never marks the right side as fixed when there is a lower bound.
        FExpressionRightEx->Calculate(FRightValue, RltnIdxs);
        return CompareValues(Op::tcoGreaterOrEqual, FLeftValue, leftType, FRightValue,
                             FExpressionRightEx->DataType());
      }
      case Op::tcoLike:
        return MatchLike(FLeftValue, leftType, rightType);
      case Op::tcoHas: {
        // A NULL operand makes HAS false, not unknown.
        if (IsNullValue(FLeftValue, leftType) || IsNullValue(FRightValue, rightType))
          return TV::tvFalse;
        // HAS asks whether the right text occurs anywhere in the left one: 'Hamburg' HAS 'burg' is
        // true.
        return TextOf(FLeftValue, leftType).find(TextOf(FRightValue, rightType)) != String::npos
                   ? TV::tvTrue
                   : TV::tvFalse;
      }
      case Op::tcoEqual:
      case Op::tcoEqualNull:
      case Op::tcoUnequal:
      case Op::tcoLess:
      case Op::tcoLessOrEqual:
      case Op::tcoGreater:
      case Op::tcoGreaterOrEqual:
        return CompareValues(FComparisonOperator, FLeftValue, leftType, FRightValue, rightType);
      default:
        return TV::tvFalse;
    }
  }
  if (FValueSet) return EvaluateIn(RltnIdxs);
  // These two tests always decide; they never give unknown.
  if (FComparisonOperator == Op::tcoIsNull)
    return IsNullValue(FLeftValue, leftType) ? TV::tvTrue : TV::tvFalse;
  if (FComparisonOperator == Op::tcoIsNotNull)
    return IsNullValue(FLeftValue, leftType) ? TV::tvFalse : TV::tvTrue;
  return TV::tvFalse;
}

// A wrapped condition reports the relations its own evaluation found relevant. Any other factor
// reports the fixed set found by Prepare.
TQvlTruthValue TQvlBooleanFactor::DoEvaluate(TQvlRltnIdxSet& RltnIdxs) {
  if (FSearchCondition) {
    const TV result = FSearchCondition->DoEvaluate(RltnIdxs);
    return FIsNot ? Negate(result) : result;
  }
  const TV result = EvaluateOwn(RltnIdxs);
  // The set is replaced, not extended: whatever the evaluation gathered on its way is dropped. The
  // result therefore does not depend on which shortcut ran or whether a bound was skipped.
  RltnIdxs = FReadRelations;
  return result;
}

// Applies NOT to the predicate. A factor without a left side counts as false, so its negation is
// true.
TQvlTruthValue TQvlBooleanFactor::EvaluateOwn(TQvlRltnIdxSet& Scratch) {
  // Full-text predicates evaluate in their own class.
  if (IsFullText() || !FExpressionLeft) return FIsNot ? TV::tvTrue : TV::tvFalse;
  const TV result = EvaluatePredicate(Scratch);
  return FIsNot ? Negate(result) : result;
}

bool TQvlBooleanFactor::Evaluate() {
  TQvlRltnIdxSet rltnIdxs;
  return Evaluate(rltnIdxs);
}

// ---------------------------------------------------------------------------
// TQvlBooleanFactor: rewrites and traversal

void TQvlBooleanFactor::Normalize() {
  // Only a wrapped condition has something to simplify; the parentheses themselves are removed by
  // the term that owns this factor.
  if (FSearchCondition) FSearchCondition->Optimize();
}

void TQvlBooleanFactor::ReplaceAlias(StringView Alias, StringView InternalName) {
  for (TQvlExpression* e : {FExpressionLeft.get(), FExpressionRight.get(), FExpressionRightEx.get()})
    if (e) e->ReplaceAlias(Alias, InternalName);
  if (FValueSet) FValueSet->ReplaceAlias(Alias, InternalName);
  if (FSearchCondition) FSearchCondition->ReplaceAlias(Alias, InternalName);
}

void TQvlBooleanFactor::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  // The factor is visited before its operands, and these in the order left, right, lower bound,
  // value set, nested condition.
  Visitor.PerformOperation(*this);
  for (TQvlExpression* e : {FExpressionLeft.get(), FExpressionRight.get(), FExpressionRightEx.get()})
    if (e) e->TraverseDepthFirst(Visitor);
  if (FValueSet) FValueSet->TraverseDepthFirst(Visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(Visitor);
}

// ---------------------------------------------------------------------------
// TQvlBooleanFactor: texts

String TQvlBooleanFactor::SqlText() const {
  String text = FIsNot ? u"NOT " : u"";
  if (FSearchCondition) return text + u"(" + FSearchCondition->SqlText() + u")";
  const String left = FExpressionLeft ? FExpressionLeft->SqlText() : String();
  const String op(QvlOperatorSqlText(FComparisonOperator));
  if (FComparisonOperator == Op::tcoEqualNull && FExpressionRight) {
    // Written so that it parses again into the same comparison.
    const String right = FExpressionRight->SqlText();
    // No inner parentheses are needed because AND binds more tightly than OR. OptimizeEqualNull
    // recognises this pattern and turns it back into one comparison.
    return text + u"(" + left + u" = " + right + u" OR " + left + u" IS NULL AND " + right +
           u" IS NULL)";
  }
  if (FValueSet && !FExpressionRight) return text + left + u" IN " + FValueSet->SqlText();
  // Without a right side the operator follows the operand, as in x IS NULL.
  if (!FExpressionRight) return text + left + u" " + op;
  if (FExpressionRightEx)
    return text + left + u" " + op + u" " + FExpressionRightEx->SqlText() + u" AND " +
           FExpressionRight->SqlText();
  text += left + u" " + op + u" " + FExpressionRight->SqlText();
  if (FComparisonOperator == Op::tcoLike && FLikeEscapeChar != 0) {
    text += u" ESCAPE '";
    // An apostrophe as escape character has to be doubled inside its quotes.
    if (FLikeEscapeChar == u'\'') text += u'\'';
    text += FLikeEscapeChar;
    text += u"'";
  }
  return text;
}

// Writes a comparison in procedural form, where an operand may have an empty text. An empty text
// that is not of string type stands for NULL: equality with it becomes NOT x, inequality becomes x
// itself, and any other operator raises a type mismatch.
String TQvlBooleanFactor::QplComparisonText() const {
  const String left = FExpressionLeft->QplText();
  const String right = FExpressionRight->QplText();
  const String op(QvlOperatorQplText(FComparisonOperator));
  auto comparesWithNothing = [](const TQvlExpression* e, const String& text) {
    // An empty text of string type is an ordinary operand and stays in the comparison.
    return text.empty() && !(e->DataType() && e->DataType()->ColumnType() == kQvlTypeString);
  };
  const bool leftEmpty = comparesWithNothing(FExpressionLeft.get(), left);
  const bool rightEmpty = comparesWithNothing(FExpressionRight.get(), right);
  if (leftEmpty || rightEmpty) {
    const String& other = leftEmpty ? right : left;
    if (FComparisonOperator == Op::tcoEqual) return u"NOT " + other;
    if (FComparisonOperator == Op::tcoUnequal) return other;
    RaiseEngineError(kMsgTypeMismatch, leftEmpty ? u"NULL " + op + u" " + right : left + u" " + op + u" NULL");
  }
  return left + u" " + op + u" " + right;
}

String TQvlBooleanFactor::EasyText() const {
  String text = FIsNot ? u"NOT " : u"";
  if (FSearchCondition) return text + u"(" + FSearchCondition->EasyText() + u")";
  if (FComparisonOperator == Op::tcoExists) return text + u"Exists(1)";
  const String left = FExpressionLeft ? FExpressionLeft->QplText() : String();
  if (FValueSet && !FExpressionRight) return text + left + u" in [" + FValueSet->EasyText() + u"]";
  // The lower bound is written first although it is kept in FExpressionRightEx: x BETWEEN 3 AND 8
  // becomes x VON 3 BIS 8.
  if (FExpressionRight && FExpressionRightEx)
    return text + left + u" VON " + FExpressionRightEx->QplText() + u" BIS " +
           FExpressionRight->QplText();
  if (FExpressionRight && FComparisonOperator == Op::tcoLike) {
    String pattern = FExpressionRight->QplText();
    // The SQL wildcards become the procedural ones, so 'Mei%' is shown as 'Mei*', the reverse of
    // the joker rule in Prepare.
    for (char16_t& c : pattern) {
      if (c == u'%') c = u'*';
      if (c == u'_') c = u'?';
    }
    return text + left + u" LIKE " + pattern;
  }
  if (FExpressionRight && FComparisonOperator == Op::tcoEqualNull) {
    const String right = FExpressionRight->QplText();
    return text + u"(" + left + u" = " + right + u" OR IsUndef(" + left + u") AND IsUndef(" +
           right + u"))";
  }
  if (FExpressionRight) return text + QplComparisonText();
  if (FComparisonOperator == Op::tcoIsNull) return text + u"IsUndef(" + left + u")";
  if (FComparisonOperator == Op::tcoIsNotNull) return text + u"NOT IsUndef (" + left + u")";
  return text + left;
}

// ---------------------------------------------------------------------------
// TQvlBooleanTerm

TQvlBooleanTerm::TQvlBooleanTerm() = default;
TQvlBooleanTerm::~TQvlBooleanTerm() = default;

// Takes ownership of both parts. A null Term marks the end of the AND chain.
TQvlBooleanTerm::TQvlBooleanTerm(std::unique_ptr<TQvlBooleanFactor> Factor,
                                 std::unique_ptr<TQvlBooleanTerm> Term)
    : FBooleanFactor(std::move(Factor)), FBooleanTerm(std::move(Term)) {}

TQvlBooleanTerm::TQvlBooleanTerm(const TQvlBooleanTerm& Source)
    : TQvlSyntaxNode(Source),
      FBooleanFactor(Source.FBooleanFactor ? Source.FBooleanFactor->Clone() : nullptr),
      FBooleanTerm(Source.FBooleanTerm ? Source.FBooleanTerm->Clone() : nullptr) {}

std::unique_ptr<TQvlBooleanTerm> TQvlBooleanTerm::CreateSimple(
    std::unique_ptr<TQvlBooleanFactor> Factor) {
  return std::make_unique<TQvlBooleanTerm>(std::move(Factor), nullptr);
}

std::unique_ptr<TQvlBooleanTerm> TQvlBooleanTerm::CreateCopy() const {
  return std::unique_ptr<TQvlBooleanTerm>(new TQvlBooleanTerm(*this));
}

String TQvlBooleanTerm::SqlText() const {
  String text = FBooleanFactor ? FBooleanFactor->SqlText() : String();
  if (FBooleanTerm) text += u" AND " + FBooleanTerm->SqlText();
  return text;
}

String TQvlBooleanTerm::EasyText() const {
  String text = FBooleanFactor ? FBooleanFactor->EasyText() : String();
  if (FBooleanTerm) text += u" AND " + FBooleanTerm->EasyText();
  return text;
}

void TQvlBooleanTerm::Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                              const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  // The chain is walked in a loop, so a long row of ANDs does not deepen the call stack here.
  for (TQvlBooleanTerm* t = this; t; t = t->FBooleanTerm.get())
    if (t->FBooleanFactor) t->FBooleanFactor->Prepare(Context, Options, OuterReferenceCallback);
}

// Three-valued AND that stops at the first false. The factor must exist; unlike Prepare, this does
// not test for it.
TQvlTruthValue TQvlBooleanTerm::DoEvaluate(TQvlRltnIdxSet& RltnIdxs) {
  TV result = FBooleanFactor->DoEvaluate(RltnIdxs);
  if (result == TV::tvFalse || !FBooleanTerm) return result;
  // The rest gets a set of its own, because evaluating a factor overwrites the set it is given and
  // would lose the relations gathered so far.
  TQvlRltnIdxSet rest;
  const TV restResult = FBooleanTerm->DoEvaluate(rest);
  if (restResult == TV::tvFalse) {
    // The rest alone makes the conjunction false, so only its relations explain the result; those
    // of the first factor are dropped.
    RltnIdxs = rest;
    return restResult;
  }
  RltnIdxs |= rest;
  // No part is false here. An unknown rest makes the result unknown; a true rest leaves the first
  // factor's result, true or unknown.
  return restResult == TV::tvUnknown ? restResult : result;
}

void TQvlBooleanTerm::Normalize() {
  // The parts are simplified first, so that stacked parentheses disappear from the inside out.
  if (FBooleanFactor) FBooleanFactor->Normalize();
  if (FBooleanTerm) FBooleanTerm->Normalize();
  // (x) with x a single predicate is that predicate; NOT (NOT x) is x.
  TQvlSearchCondition* nested = FBooleanFactor ? FBooleanFactor->SearchCondition() : nullptr;
  if (!nested || nested->SearchCondition() || !nested->BooleanTerm() ||
      nested->BooleanTerm()->BooleanTerm() || !nested->BooleanTerm()->BooleanFactor())
    return;
  std::unique_ptr<TQvlBooleanFactor> inner = nested->BooleanTerm()->ReleaseBooleanFactor();
  // Two negations cancel: NOT (NOT x) compares true with true and gives no negation, while NOT (x)
  // keeps one. This must be read before the assignment below destroys the outer factor and the
  // condition nested in it.
  inner->SetIsNot(inner->IsNot() != FBooleanFactor->IsNot());
  FBooleanFactor = std::move(inner);
}

// Removes the factor, found by address, from this AND chain and destroys it. True means that the
// chain has become empty and the owner must drop this term. False covers both a removal that
// leaves factors behind and a factor that was not found. Nested conditions are not searched.
bool TQvlBooleanTerm::DeleteFactor(const TQvlBooleanFactor* Factor) {
  if (FBooleanFactor.get() == Factor) {
    if (!FBooleanTerm) {
      FBooleanFactor.reset();
      return true;
    }
    // A term cannot remove itself from its owner, so it takes over the contents of its successor:
    // deleting a from a AND b AND c leaves this node holding b, followed by c.
    std::unique_ptr<TQvlBooleanTerm> next = std::move(FBooleanTerm);
    FBooleanFactor = next->ReleaseBooleanFactor();
    FBooleanTerm = next->ReleaseBooleanTerm();
    return false;
  }
  for (TQvlBooleanTerm* t = this; t->FBooleanTerm; t = t->FBooleanTerm.get()) {
    if (t->FBooleanTerm->FBooleanFactor.get() == Factor) {
      // The removed link is held until its own successor has been taken out; otherwise the rest of
      // the chain would be destroyed with it.
      std::unique_ptr<TQvlBooleanTerm> removed = std::move(t->FBooleanTerm);
      t->FBooleanTerm = removed->ReleaseBooleanTerm();
      return false;
    }
  }
  return false;
}

void TQvlBooleanTerm::ReplaceAlias(StringView Alias, StringView InternalName) {
  for (TQvlBooleanTerm* t = this; t; t = t->FBooleanTerm.get())
    if (t->FBooleanFactor) t->FBooleanFactor->ReplaceAlias(Alias, InternalName);
}

void TQvlBooleanTerm::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FBooleanFactor) FBooleanFactor->TraverseDepthFirst(Visitor);
  if (FBooleanTerm) FBooleanTerm->TraverseDepthFirst(Visitor);
}

// Searches depth first, from left to right, for a full-text predicate. CurrentIndex runs on
// through nested conditions and is raised before it is compared, so a caller who counts from 0
// must start it at -1.
TQvlBooleanFactor* TQvlBooleanTerm::GetFullTextSearchCondition(int32_t Index,
                                                               int32_t& CurrentIndex) const {
  for (const TQvlBooleanTerm* t = this; t; t = t->FBooleanTerm.get()) {
    TQvlBooleanFactor* factor = t->FBooleanFactor.get();
    if (!factor) continue;
    if (factor->SearchCondition()) {
      if (TQvlBooleanFactor* found =
              factor->SearchCondition()->GetFullTextSearchCondition(Index, CurrentIndex))
        return found;
    } else if (factor->IsFullText()) {
      ++CurrentIndex;
      if (CurrentIndex == Index) return factor;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// TQvlSearchCondition

TQvlSearchCondition::TQvlSearchCondition() = default;
TQvlSearchCondition::~TQvlSearchCondition() = default;

// Makes a condition without alternatives and takes ownership of the term.
std::unique_ptr<TQvlSearchCondition> TQvlSearchCondition::CreateSimple(
    std::unique_ptr<TQvlBooleanTerm> Term) {
  auto condition = std::make_unique<TQvlSearchCondition>();
  condition->FBooleanTerm = std::move(Term);
  return condition;
}

std::unique_ptr<TQvlSearchCondition> TQvlSearchCondition::CreateCopy() const {
  auto copy = std::make_unique<TQvlSearchCondition>();
  if (FBooleanTerm) copy->FBooleanTerm = FBooleanTerm->Clone();
  // The alternatives are copied recursively, each with its own AND chain.
  if (FSearchCondition) copy->FSearchCondition = FSearchCondition->CreateCopy();
  return copy;
}

// Joins two conditions with AND, consuming both. Each is wrapped in parentheses of its own, or a
// OR b joined with c would read as a OR (b AND c).
std::unique_ptr<TQvlSearchCondition> TQvlSearchCondition::AppendFactor(
    std::unique_ptr<TQvlSearchCondition> This, std::unique_ptr<TQvlSearchCondition> Other) {
  auto second = TQvlBooleanTerm::CreateSimple(
      TQvlBooleanFactor::CreateSearchCondition(std::move(Other), false));
  auto term = std::make_unique<TQvlBooleanTerm>(
      TQvlBooleanFactor::CreateSearchCondition(std::move(This), false), std::move(second));
  return CreateSimple(std::move(term));
}

String TQvlSearchCondition::SqlText() const {
  String text = FBooleanTerm ? FBooleanTerm->SqlText() : String();
  if (FSearchCondition) text += u" OR " + FSearchCondition->SqlText();
  return text;
}

String TQvlSearchCondition::EasyText() const {
  String text = FBooleanTerm ? FBooleanTerm->EasyText() : String();
  if (FSearchCondition) text += u" OR " + FSearchCondition->EasyText();
  return text;
}

void TQvlSearchCondition::Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                                  const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  // Every alternative is prepared, since any of them may be evaluated for some row.
  for (TQvlSearchCondition* c = this; c; c = c->FSearchCondition.get())
    if (c->FBooleanTerm) c->FBooleanTerm->Prepare(Context, Options, OuterReferenceCallback);
}

// Three-valued OR, the mirror image of the AND in TQvlBooleanTerm: it stops at the first true, and
// the term must exist.
TQvlTruthValue TQvlSearchCondition::DoEvaluate(TQvlRltnIdxSet& RltnIdxs) {
  TV result = FBooleanTerm->DoEvaluate(RltnIdxs);
  if (result == TV::tvTrue || !FSearchCondition) return result;
  TQvlRltnIdxSet rest;
  const TV restResult = FSearchCondition->DoEvaluate(rest);
  if (restResult == TV::tvTrue) {
    // The rest alone makes the condition true, so only its relations are reported.
    RltnIdxs = rest;
    return restResult;
  }
  RltnIdxs |= rest;
  // No part is true here. False OR unknown takes the unknown of the rest; unknown OR false keeps
  // the unknown of the first term.
  return restResult == TV::tvUnknown ? restResult : result;
}

bool TQvlSearchCondition::Evaluate(TQvlRltnIdxSet& RltnIdxs) {
  // Unknown counts as not fulfilled, just like false.
  return DoEvaluate(RltnIdxs) == TV::tvTrue;
}

bool TQvlSearchCondition::Evaluate() {
  TQvlRltnIdxSet rltnIdxs;
  return Evaluate(rltnIdxs);
}

void TQvlSearchCondition::Optimize() { OptimizeNode(true); }

// Redundant parentheses go only around a whole condition: a parenthesised
// rest of an OR chain stays as written, so that a = b OR (a IS NULL AND
// b IS NULL) is not taken for the null-equality pattern, and its text
// keeps the parentheses when it is parsed again.
void TQvlSearchCondition::OptimizeNode(bool IsWhole) {
  if (FBooleanTerm) FBooleanTerm->Normalize();
  if (FSearchCondition) FSearchCondition->OptimizeNode(false);
  TQvlBooleanFactor* factor = FBooleanTerm ? FBooleanTerm->BooleanFactor() : nullptr;
  // The whole condition is one pair of parentheses without NOT, such as (a OR b). A negated pair
  // must stay, because there is nowhere else to keep its NOT.
  if (IsWhole && !FSearchCondition && factor && !FBooleanTerm->BooleanTerm() &&
      !factor->IsNot() && factor->SearchCondition() && !factor->ExpressionLeft()) {
    std::unique_ptr<TQvlBooleanTerm> term = std::move(FBooleanTerm);
    // The outer factor owns the nested condition and must live until both of its parts have been
    // moved over.
    std::unique_ptr<TQvlBooleanFactor> outer = term->ReleaseBooleanFactor();
    TQvlSearchCondition* nested = outer->SearchCondition();
    FBooleanTerm = nested->ReleaseBooleanTerm();
    FSearchCondition = nested->ReleaseSearchCondition();
  }
  // Runs after the parentheses are gone, so a pattern that was wrapped as a whole is recognised
  // too. In (a = b OR a IS NULL AND b IS NULL) AND c the nested condition shrinks to one factor,
  // and the term then drops its parentheses.
  OptimizeEqualNull();
}

// Replaces a = b OR a IS NULL AND b IS NULL by the single EqualNull comparison. The shape must
// match exactly: one alternative, one factor before the OR and two after it.
void TQvlSearchCondition::OptimizeEqualNull() {
  if (!FBooleanTerm || !FSearchCondition || FSearchCondition->FSearchCondition) return;
  TQvlBooleanFactor* equal = FBooleanTerm->BooleanFactor();
  if (!equal || FBooleanTerm->BooleanTerm() || equal->SearchCondition()) return;
  // NOT a <> b is accepted as equality as well; the negation is cleared when the operator is
  // replaced.
  const bool isEqual = (equal->ComparisonOperator() == Op::tcoEqual && !equal->IsNot()) ||
                       (equal->ComparisonOperator() == Op::tcoUnequal && equal->IsNot());
  if (!isEqual || !equal->ExpressionLeft() || !equal->ExpressionRight() ||
      equal->ExpressionRightEx() || equal->ValueSet())
    return;
  const TQvlBooleanTerm* second = FSearchCondition->BooleanTerm();
  if (!second || !second->BooleanTerm() || second->BooleanTerm()->BooleanTerm()) return;
  const TQvlBooleanFactor* null1 = second->BooleanFactor();
  const TQvlBooleanFactor* null2 = second->BooleanTerm()->BooleanFactor();
  if (!IsPlainIsNull(null1) || !IsPlainIsNull(null2)) return;
  const TQvlExpression& a = *equal->ExpressionLeft();
  const TQvlExpression& b = *equal->ExpressionRight();
  const TQvlExpression& n1 = *null1->ExpressionLeft();
  const TQvlExpression& n2 = *null2->ExpressionLeft();
  // The two NULL tests may come in either order, but together they must cover both operands;
  // testing a twice does not match.
  const bool matches = (n1.IsSyntacticallyEqual(a) && n2.IsSyntacticallyEqual(b)) ||
                       (n1.IsSyntacticallyEqual(b) && n2.IsSyntacticallyEqual(a));
  if (!matches) return;
  equal->SetComparisonOperator(Op::tcoEqualNull);
  equal->SetIsNot(false);
  // Dropped last, because n1 and n2 refer to expressions inside it.
  FSearchCondition.reset();
}

// Deletes the factor from whichever alternative holds it. True means that nothing is left and the
// owner must drop the condition.
bool TQvlSearchCondition::DeleteFactor(const TQvlBooleanFactor* Factor) {
  if (FBooleanTerm && FBooleanTerm->DeleteFactor(Factor)) {
    if (!FSearchCondition) {
      FBooleanTerm.reset();
      return true;
    }
    // The first alternative has become empty, so this node takes over the contents of the next
    // one, as the term does with its successor.
    std::unique_ptr<TQvlSearchCondition> next = std::move(FSearchCondition);
    FBooleanTerm = next->ReleaseBooleanTerm();
    FSearchCondition = next->ReleaseSearchCondition();
    return false;
  }
  for (TQvlSearchCondition* c = this; c->FSearchCondition; c = c->FSearchCondition.get()) {
    TQvlSearchCondition* rest = c->FSearchCondition.get();
    if (rest->FBooleanTerm && rest->FBooleanTerm->DeleteFactor(Factor)) {
      std::unique_ptr<TQvlSearchCondition> removed = std::move(c->FSearchCondition);
      // An alternative that became empty is unlinked from the chain. An empty term must not stay
      // behind, since the evaluation dereferences it unchecked.
      c->FSearchCondition = removed->ReleaseSearchCondition();
      return false;
    }
  }
  return false;
}

void TQvlSearchCondition::ReplaceAlias(StringView Alias, StringView InternalName) {
  for (TQvlSearchCondition* c = this; c; c = c->FSearchCondition.get())
    if (c->FBooleanTerm) c->FBooleanTerm->ReplaceAlias(Alias, InternalName);
}

void TQvlSearchCondition::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FBooleanTerm) FBooleanTerm->TraverseDepthFirst(Visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(Visitor);
}

TQvlBooleanFactor* TQvlSearchCondition::GetFullTextSearchCondition(int32_t Index,
                                                                   int32_t& CurrentIndex) const {
  // The same counter is passed to each alternative, so the numbering continues across the ORs.
  for (const TQvlSearchCondition* c = this; c; c = c->FSearchCondition.get())
    if (c->FBooleanTerm)
      if (TQvlBooleanFactor* found = c->FBooleanTerm->GetFullTextSearchCondition(Index, CurrentIndex))
        return found;
  return nullptr;
}

}  // namespace engine
