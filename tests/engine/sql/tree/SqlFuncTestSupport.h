// Helpers of the function tests: the registered data functions for a test's
// life, SQL expression text parsed and prepared without a table, and a
// value written as the tests compare it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engine/sql/pl/QvlDataFunc.h"
#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlFunction.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlStringType.h"

namespace engine::func_test {

// The data functions registered while the object lives.
class TDataFuncScope {
 public:
  TDataFuncScope() { RegisterDataFuncs(); }
  ~TDataFuncScope() { UnregisterDataFuncs(); }
  TDataFuncScope(const TDataFuncScope&) = delete;
  TDataFuncScope& operator=(const TDataFuncScope&) = delete;
};

// Gives every simple factor the variable list (parameters find their
// variables there).
class TBindVariables : public TQvlSyntaxNodeVisitor {
 public:
  explicit TBindVariables(TQvlSqlVariableList& Variables) : FVariables(Variables) {}
  bool PerformOperation(TQvlSyntaxNode& Node) override {
    if (auto* factor = dynamic_cast<TQvlSimpleFactor*>(&Node)) factor->SetVariables(&FVariables);
    return true;
  }

 private:
  TQvlSqlVariableList& FVariables;
};

// The parser's lookup of the registered data functions.
inline void UseDataFuncs(TSqlParser& Parser) {
  Parser.SetDataFuncLookup([](StringView Name, TSqlDataFuncInfo& Info) {
    const TQvlDataFunc* found = nullptr;
    if (!TQvlDataFunc::FindDataFunc(Name, found)) return false;
    Info = {found->MinParams(), found->MaxParams(),
            [found] { return std::make_unique<TQuorvelPlFunction>(found); }};
    return true;
  });
}

// The expression of that SQL text as the parser builds it (not prepared).
inline std::unique_ptr<TQvlExpression> ParseSql(const String& Text) {
  TSqlParser parser;
  UseDataFuncs(parser);
  parser.SetStatementText(Text);
  parser.InitParsing(nullptr);
  auto expression = parser.ParseExpression();
  parser.ParseEnd();
  return expression;
}

// Parsed, bound to Variables (when given) and prepared without context.
inline std::unique_ptr<TQvlExpression> Prepared(const String& Text,
                                                TQvlSqlVariableList* Variables = nullptr) {
  auto expression = ParseSql(Text);
  if (Variables) {
    TBindVariables bind(*Variables);
    expression->TraverseDepthFirst(bind);
  }
  expression->Prepare(nullptr, {}, TQvlOuterReferenceCallback());
  return expression;
}

// "NULL", a quoted text, or the number as text ("." as decimal point).
inline String Show(const TQvlDataType* Type, const TQvlDataValue& Value) {
  if (!Type) return u"<no type>";
  if (Type->IsNull(Value)) return u"NULL";
  const int16_t code = Type->ColumnType();
  if (IsStringTypeCode(code)) return u"'" + Type->GetWideString(Value) + u"'";
  if (code == kQvlTypeFloat) return FloatToStrDot(Type->GetDouble(Value));
  if (IsIntegerTypeCode(code)) return platform::rtl::IntToStr(Type->GetInteger(Value));
  return Type->ConvertToString(Value);
}

// The expression's value, calculated once.
inline String ValueOf(TQvlExpression& Expression) {
  TQvlDataValue value;
  Expression.Calculate(value);
  String shown = Show(Expression.DataType(), value);
  if (Expression.DataType()) Expression.DataType()->DoneValue(value);
  return shown;
}

}  // namespace engine::func_test
