// Builds expression and condition trees through the node constructors, the
// way the grammar does, so that tests read like the SQL they stand for.
#pragma once

#include <memory>
#include <utility>

#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/storage/types/QvlStringType.h"

namespace engine::tree_test {

using ExprPtr = std::unique_ptr<TQvlExpression>;
using FactorPtr = std::unique_ptr<TQvlBooleanFactor>;
using CondPtr = std::unique_ptr<TQvlSearchCondition>;

inline const TQvlDataType* Int64Type() { return TQvlDataType::GetDataType(kQvlTypeInt64, true, 6); }
inline const TQvlDataType* FloatType() { return TQvlDataType::GetDataType(kQvlTypeFloat, true, 6); }
inline const TQvlStringType* StrType(size_t Length) {
  return TQvlDataType::GetApproxStringType(kQvlTypeString, true, static_cast<int32_t>(Length),
                                           u"", 6);
}

inline ExprPtr FromFactor(std::unique_ptr<TQvlFactor> Factor) {
  return TQvlExpression::CreateSimple(TQvlTerm::CreateSimple(std::move(Factor)));
}

// A number literal as the grammar makes it: value and type.
inline ExprPtr Int(int64_t Value) {
  TQvlDataValue v;
  Int64Type()->SetInteger(v, Value);
  auto factor = std::make_unique<TQvlSimpleFactor>();
  factor->SetLiteralValue(v, Int64Type());
  return FromFactor(std::move(factor));
}
inline ExprPtr Flt(double Value) {
  TQvlDataValue v;
  FloatType()->SetDouble(v, Value);
  auto factor = std::make_unique<TQvlSimpleFactor>();
  factor->SetLiteralValue(v, FloatType());
  return FromFactor(std::move(factor));
}
// A string literal as the grammar makes it: text and a string type.
inline ExprPtr Str(String Text) {
  auto factor = std::make_unique<TQvlSimpleFactor>();
  const size_t length = Text.size();
  factor->SetLiteralValue(std::move(Text), StrType(length));
  return FromFactor(std::move(factor));
}
// The NULL literal.
inline ExprPtr Null() {
  auto factor = std::make_unique<TQvlSimpleFactor>();
  factor->SetLiteralValue(String(u"NULL"), TQvlDataType::GetNullType(6));
  return FromFactor(std::move(factor));
}
// A literal of that text and column type, converted at Prepare.
inline ExprPtr Lit(String Text, int16_t ColumnType) {
  return TQvlExpression::CreateLiteral(std::move(Text), ColumnType);
}
inline ExprPtr Col(String Name) { return FromFactor(TQvlSimpleFactor::CreateColumnReference(std::move(Name))); }
inline ExprPtr Param(String Name, TQvlSqlVariableList& Variables) {
  auto factor = std::make_unique<TQvlSimpleFactor>();
  factor->SetParameterName(std::move(Name));
  factor->SetVariables(&Variables);
  return FromFactor(std::move(factor));
}
inline ExprPtr Paren(ExprPtr Inner) { return FromFactor(TQvlSimpleFactor::CreateExpression(std::move(Inner))); }
inline ExprPtr Neg(ExprPtr Inner) {
  ExprPtr e = Paren(std::move(Inner));
  e->SingleFactor()->SetSign(TSqlFactorSign::sfsMinus);
  return e;
}

// a op b op c ... of one term: the factors of each expression (which must be
// one term of one factor) joined left to right.
inline ExprPtr TermOf(ExprPtr First, std::initializer_list<std::pair<TQvlDataBinaryOperator, TQvlExpression*>> Rest) {
  auto head = First->Term()->Clone();
  TQvlTerm* tail = head.get();
  for (const auto& [op, expr] : Rest) {
    tail->SetOp(op);
    tail->SetTerm(TQvlTerm::CreateSimple(expr->SingleFactor()->Clone()));
    tail = tail->Term();
  }
  return TQvlExpression::CreateSimple(std::move(head));
}

// Left op Right on the right-nested chain, as the grammar builds a + b and
// a - b: Right is the rest of the chain.
inline ExprPtr Chain(ExprPtr Left, TQvlDataBinaryOperator Op, ExprPtr Right) {
  if (Op == dboMinus && Right->Expression()) Right->InvertOperation();
  auto e = TQvlExpression::CreateSimple(Left->Term()->Clone());
  e->SetBinaryOperator(Op);
  e->SetExpression(std::move(Right));
  return e;
}

inline FactorPtr Cmp(ExprPtr Left, TQvlComparisonOperator Op, ExprPtr Right = nullptr) {
  auto f = std::make_unique<TQvlBooleanFactor>();
  f->SetExpressionLeft(std::move(Left));
  f->SetComparisonOperator(Op);
  if (Right) f->SetExpressionRight(std::move(Right));
  return f;
}
inline FactorPtr Between(ExprPtr Left, ExprPtr Lower, ExprPtr Upper) {
  auto f = Cmp(std::move(Left), TQvlComparisonOperator::tcoBetween, std::move(Upper));
  f->SetExpressionRightEx(std::move(Lower));
  return f;
}
template <class... E>
FactorPtr In(ExprPtr Left, E... Members) {
  auto f = Cmp(std::move(Left), TQvlComparisonOperator::tcoIn);
  auto set = std::make_unique<TQvlSqlValueSet>();
  (set->AddExpression(std::move(Members)), ...);
  f->SetValueSet(std::move(set));
  return f;
}
inline FactorPtr Not(FactorPtr F) {
  F->SetIsNot(!F->IsNot());
  return F;
}
inline CondPtr Where(FactorPtr F) {
  return TQvlSearchCondition::CreateSimple(TQvlBooleanTerm::CreateSimple(std::move(F)));
}
// A factor around a parenthesised condition.
inline FactorPtr Nested(CondPtr C, bool IsNot = false) {
  return TQvlBooleanFactor::CreateSearchCondition(std::move(C), IsNot);
}
inline CondPtr And(FactorPtr A, FactorPtr B) {
  auto term = std::make_unique<TQvlBooleanTerm>(std::move(A), TQvlBooleanTerm::CreateSimple(std::move(B)));
  return TQvlSearchCondition::CreateSimple(std::move(term));
}
inline CondPtr Or(CondPtr A, CondPtr B) {
  A->SetSearchCondition(std::move(B));
  return A;
}

inline int64_t IntValue(TQvlExpression& E) {
  TQvlDataValue v;
  E.Calculate(v);
  return E.DataType()->GetInteger(v);
}
inline double FloatValue(TQvlExpression& E) {
  TQvlDataValue v;
  E.Calculate(v);
  return E.DataType()->GetDouble(v);
}

}  // namespace engine::tree_test
