// The arithmetic expression tree: an expression is a right-nested chain of
// terms joined by plus or minus, a term a left-to-right chain of factors
// joined by multiplicative operators, a factor one operand. Trees are typed
// once against a context (Prepare) and then calculated row by row; every
// calculation also yields the set of relations whose columns it read.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/sql/tree/QvlSyntaxNode.h"
#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/types/QvlData.h"

namespace engine {

struct TQvlIntegerImage;

class TQplContext;
class TQvlAccessor;
class TQvlCatalog;
class TQvlExpression;
class TQvlFunction;
class TQvlSqlVariable;
class TQvlSqlVariableList;

enum class TSqlFactorSign : uint8_t { sfsNone, sfsMinus, sfsPlus };

enum class TQvlSimpleFactorType : uint8_t {
  sftUnknown,
  sftFunction,
  sftExpression,
  sftLiteral,
  sftColumn,
  sftParameter,
  sftOuterReference,
};

// Engine error 161: an operand or expression gave no value. The message is
// the table's text; Name says what had no value (":" and a parameter's name,
// or an expression's SQL text).
class EQvlNoValue : public EQvlEngine {
 public:
  explicit EQvlNoValue(String Name);
  const String& Name() const noexcept { return FName; }

 private:
  String FName;
};

// ---------------------------------------------------------------------------
// Factor

// One operand. Types are shared cache objects, never owned by a node.
class TQvlFactor : public TQvlSyntaxNode {
 public:
  ~TQvlFactor() override;
  TQvlFactor* AsFactor() final { return this; }

  TSqlFactorSign Sign() const { return FSign; }
  void SetSign(TSqlFactorSign Value) { FSign = Value; }
  // Known after Prepare.
  const TQvlDataType* DataType() const { return FDataType; }
  // The factor's value during a term calculation.
  TQvlDataValue& Value() { return FValue; }

  virtual bool IsAggregated() const { return false; }
  virtual bool IsColumnName() const { return false; }
  virtual bool IsConstant() const { return false; }
  virtual bool IsFunction() const { return false; }
  virtual bool IsParam() const { return false; }
  virtual bool IsCaseOperation() const { return false; }
  virtual bool IsLiteral() const { return false; }
  virtual bool IsOuterReference() const { return false; }
  // A column read as stored: a column name without a minus before it (a
  // plus changes nothing). A signed column is an expression wherever a
  // value is produced or compared; IsColumnName only tells that the operand
  // is written as a column name.
  bool IsPlainColumn() const { return IsColumnName() && FSign != TSqlFactorSign::sfsMinus; }
  // The literal's text; empty for other operands.
  virtual String LiteralValue() const { return String(); }
  virtual AnsiString LiteralValueAnsi() const { return AnsiString(); }
  // Comma text of the tables the operand names (see TQvlExpression).
  virtual String InvolvedTables() const { return String(); }

  // Writes the operand's value into Result (released first) and adds the
  // relations it read to RltnIdxs.
  virtual void Calculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) = 0;
  void Calculate(TQvlDataValue& Result);

  // Engine-language text and SQL text.
  virtual String EasyText() const = 0;
  virtual String SqlText() const = 0;

  // A deep copy of the same class.
  virtual std::unique_ptr<TQvlFactor> Clone() const = 0;

  virtual void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor);
  virtual bool IsSyntacticallyEqual(const TQvlFactor& Other) const;
  // A column reference "Alias.x" becomes "InternalName.x".
  virtual void ReplaceAlias(StringView Alias, StringView InternalName);
  // A literal or parameter takes the type of the operand it is written into
  // or compared with.
  virtual void SetReferenceExpression(const TQvlExpression& Other);
  // The same for an operand compared with Other: a parameter of a number
  // type keeps its own where Other's is an integer type that cannot hold
  // all its values, and an untyped one compared with an integer reads as a
  // 64-bit integer, so that it compares as itself.
  virtual void SetComparedExpression(const TQvlExpression& Other) { SetReferenceExpression(Other); }
  virtual void ConvertColumnsToOuterRefs();
  virtual void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                       const TQvlOuterReferenceCallback& OuterReferenceCallback) = 0;
  virtual void ResetAggregations();
  virtual void CalcAggregations();

 protected:
  TQvlFactor() = default;
  // CreateCopy: sign, type and a copy of the value.
  TQvlFactor(const TQvlFactor& Source);
  TQvlFactor& operator=(const TQvlFactor&) = delete;
  // The sign as written before the operand ("-", "+" or nothing).
  String SignText() const;
  // Negates a calculated Value of OperandType() when the sign is minus; the
  // result is of the factor's type.
  void ApplySign(TQvlDataValue& Value) const;
  // Called first by Prepare: the operand's own type again, before its
  // kind is typed anew.
  void BeginTyping() {
    if (FOperandType != nullptr) FDataType = FOperandType;
    FOperandType = nullptr;
  }
  // Called last by Prepare: a minus gives the factor the type of the
  // operand's negation (a Byte's is an Int16), so that no negated value is
  // cut back into the operand's type; a type that cannot be negated (a
  // text, a date) is the type mismatch of its other operators.
  void TypeSign();
  // The type the operand itself is calculated in (before the sign).
  const TQvlDataType* OperandType() const { return FOperandType != nullptr ? FOperandType : FDataType; }

  TSqlFactorSign FSign = TSqlFactorSign::sfsNone;
  const TQvlDataType* FDataType = nullptr;
  // The operand's type where a minus gives the factor another; else none.
  const TQvlDataType* FOperandType = nullptr;
  TQvlDataValue FValue;
};

// ---------------------------------------------------------------------------
// Simple factor

// A literal, a column reference, a parameter, an outer reference, a
// parenthesised sub-expression or a function call.
class TQvlSimpleFactor final : public TQvlFactor {
 public:
  static constexpr TNodeClass kNodeClass = TNodeClass::SimpleFactor;
  TNodeClass NodeClass() const override { return kNodeClass; }
  // sftUnknown.
  TQvlSimpleFactor();
  ~TQvlSimpleFactor() override;

  static std::unique_ptr<TQvlSimpleFactor> CreateColumnReference(String Name);
  static std::unique_ptr<TQvlSimpleFactor> CreateExpression(
      std::unique_ptr<TQvlExpression> Expression);
  // A literal holding a copy of Value; its text is "NULL" for a NULL value,
  // else the type's text of the value.
  static std::unique_ptr<TQvlSimpleFactor> CreateLiteral(const TQvlDataValue& Value,
                                                         const TQvlDataType* DataType);
  // A literal of that text, converted at Prepare: an approximate string type
  // of the text's length for column types 1 and 18, else the plain type of
  // the column type.
  static std::unique_ptr<TQvlSimpleFactor> CreateLiteral(String Text, int16_t ColumnType);
  static std::unique_ptr<TQvlSimpleFactor> CreateCopy(const TQvlSimpleFactor& Source);

  // Each setter also sets the kind.
  void SetColumnName(String Name);
  void SetExpression(std::unique_ptr<TQvlExpression> Expression);
  void SetLiteralValue(const TQvlDataValue& Value, const TQvlDataType* DataType);
  // Text only; the value is converted at Prepare.
  void SetLiteralValue(String Text, const TQvlDataType* DataType);
  // The name without colon.
  void SetParameterName(String Name);
  void SetSqlFunction(std::unique_ptr<TQvlFunction> Function);
  // Not owned.
  void SetVariables(TQvlSqlVariableList* Variables) { FVariables = Variables; }

  TQvlSimpleFactorType Type() const { return FType; }
  const String& ColumnNameOrLiteral() const { return FColumnNameOrLiteral; }
  const String& ParameterName() const { return FParameterName; }
  TQvlExpression* Expression() const { return FExpression.get(); }
  TQvlFunction* SqlFunction() const { return FSqlFunction.get(); }
  TQvlSqlVariableList* Variables() const { return FVariables; }
  TQvlSqlVariable* Variable() const { return FVariable; }
  // The literal's value; empty until converted.
  const TQvlDataValue& LiteralDataValue() const { return FLiteralValue; }
  // The accessor of the column (for a literal or parameter: of the column it
  // is compared with); none before Prepare.
  TQvlAccessor* Accessor() const { return FAccessor; }
  // That accessor's relation index; 0 without accessor.
  TQvlRltnIdx RltnIdx() const;
  int16_t RltnPos() const { return FRltnPos; }
  int16_t FieldNo() const { return FFieldNo; }

  // A parameter whose variable holds a value of the factor's own type, read
  // as Calculate would give it: true with the integer (or IsNull) when that
  // type reads as integers; false when Calculate must run.
  bool PeekParameterInteger(int64_t& Value, bool& IsNull) const;
  // The same for a parameter, an outer reference or a literal, not negated,
  // whose value is held in the factor's own integer type: the value a key
  // range takes from it without a calculation; false when Calculate must run.
  bool PeekValueInteger(int64_t& Value, bool& IsNull) const;
  // A column read in its own integer type, not negated: its bytes in the
  // index entry its accessor stands on (as the record holds them); nullptr
  // when Calculate must read it.
  const uint8_t* KeyIntegerBytes() const;
  // A column read in its own type, not negated: its bytes in the accessor's
  // current row (as the record holds them), which Calculate would copy;
  // nullptr when Calculate must read it.
  const uint8_t* StoredColumnBytes() const;
  // The same column for a reader of many entries of the index path its
  // accessor walks: where its image lies in each entry (from the entry's
  // start) and how the image reads; false when Calculate must read it.
  bool KeyIntegerColumn(int32_t& EntryOffset, TQvlIntegerImage& Image) const;
  // The same column in its accessor's records, as Calculate reads it there.
  bool RecordIntegerColumn(int32_t& RecordOffset, TQvlIntegerImage& Image) const;
  // A column read in its own type, not negated, of any type: where its
  // field lies in its accessor's records; false when Calculate must read it.
  bool RecordColumn(int32_t& RecordOffset) const;
  // The factor's type is of the integer type class (checked once per type).
  bool HasIntegerClass() const;

  // Writes Value into the referenced column of the accessor's record; a
  // failure raises engine error 9999.
  void AssignValue(const TQvlDataValue& Value, const TQvlDataType* DataType);
  // Types an untyped parameter argument by the column type a function
  // expects.
  void ChangeType(int16_t ColumnType, TQvlPrepareOptions Options);

  bool IsAggregated() const override;
  bool IsColumnName() const override { return FType == TQvlSimpleFactorType::sftColumn; }
  bool IsConstant() const override;
  bool IsFunction() const override { return FSqlFunction != nullptr; }
  bool IsParam() const override { return FType == TQvlSimpleFactorType::sftParameter; }
  bool IsLiteral() const override { return FType == TQvlSimpleFactorType::sftLiteral; }
  bool IsOuterReference() const override {
    return FType == TQvlSimpleFactorType::sftOuterReference;
  }
  String LiteralValue() const override;
  AnsiString LiteralValueAnsi() const override;
  String InvolvedTables() const override;

  void Calculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) override;
  using TQvlFactor::Calculate;
  String EasyText() const override;
  String SqlText() const override;
  std::unique_ptr<TQvlFactor> Clone() const override;
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) override;
  bool IsSyntacticallyEqual(const TQvlFactor& Other) const override;
  void ReplaceAlias(StringView Alias, StringView InternalName) override;
  void SetReferenceExpression(const TQvlExpression& Other) override;
  void SetComparedExpression(const TQvlExpression& Other) override;
  void ConvertColumnsToOuterRefs() override;
  void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
               const TQvlOuterReferenceCallback& OuterReferenceCallback) override;
  void ResetAggregations() override;
  void CalcAggregations() override;

 private:
  TQvlSimpleFactor(const TQvlSimpleFactor& Source);

  void ClearKind();
  // SetReferenceExpression and SetComparedExpression.
  void TakeReference(const TQvlExpression& Other, bool Compared);
  void PrepareLiteral(TQvlPrepareOptions Options);
  void PrepareColumn(TQplContext* Context,
                     const TQvlOuterReferenceCallback& OuterReferenceCallback);
  void PrepareParameter();
  void ResolveOuterReference(const TQvlOuterReferenceCallback& OuterReferenceCallback,
                             const String& Name);
  String LiteralSqlText() const;
  String LiteralEasyText() const;

  TQvlSqlVariableList* FVariables = nullptr;
  TQvlSimpleFactorType FType = TQvlSimpleFactorType::sftUnknown;
  String FColumnNameOrLiteral;
  TQvlDataValue FLiteralValue;
  String FParameterName;
  std::unique_ptr<TQvlExpression> FExpression;
  std::unique_ptr<TQvlFunction> FSqlFunction;
  // Owned by the variable list.
  TQvlSqlVariable* FVariable = nullptr;
  TQvlAccessor* FAccessor = nullptr;
  int16_t FRltnPos = -1;
  int16_t FFieldNo = 0;
  // The operand is compared with the column of FAccessor (not written into it).
  bool FCompared = false;
  // A column read in its own type, not negated (its value is the stored one).
  bool IsOwnColumn() const;
  // The same, of an integer type.
  bool IsOwnIntegerColumn() const;
  // The type HasIntegerClass answered for last, and its answer.
  mutable const TQvlDataType* FClassCheckedType = nullptr;
  mutable bool FIntegerClass = false;
};

// ---------------------------------------------------------------------------
// Term

// Factors joined by multiplicative operators, combined from left to right.
class TQvlTerm : public TQvlSyntaxNode {
 public:
  // Operator dboMultiply, no factor.
  TQvlTerm();
  ~TQvlTerm() override;
  static std::unique_ptr<TQvlTerm> CreateSimple(std::unique_ptr<TQvlFactor> Factor);
  static std::unique_ptr<TQvlTerm> CreateCopy(const TQvlTerm& Source);
  std::unique_ptr<TQvlTerm> Clone() const { return CreateCopy(*this); }

  TQvlFactor* Factor() const { return FFactor.get(); }
  void SetFactor(std::unique_ptr<TQvlFactor> Factor);
  // The rest of the chain; none for the last factor.
  TQvlTerm* Term() const { return FTerm.get(); }
  void SetTerm(std::unique_ptr<TQvlTerm> Term) { FTerm = std::move(Term); }
  // Joins Factor to the rest: dboMultiply, dboDivide, dboDiv or dboMod.
  TQvlDataBinaryOperator Op() const { return FOperator; }
  void SetOp(TQvlDataBinaryOperator Value) { FOperator = Value; }
  const TQvlDataType* DataType() const { return FDataType; }
  // On a rest of the chain: the type of the step that combines its factor
  // with everything before it.
  const TQvlDataType* StepType() const { return FStepType; }
  TQvlDataValue& Value() { return FValue; }

  bool IsAggregated() const;
  bool IsColumnName() const;
  // One factor that is a plain column (see TQvlFactor).
  bool IsPlainColumn() const;
  bool IsConstant() const;
  bool IsLiteral() const;
  String InvolvedTables() const;
  String SqlText() const;
  String EasyText() const;
  String LiteralValue() const;
  AnsiString LiteralValueAnsi() const;

  void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
               const TQvlOuterReferenceCallback& OuterReferenceCallback);
  void Calculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs);
  void Calculate(TQvlDataValue& Result);
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor);
  bool IsSyntacticallyEqual(const TQvlTerm& Other) const;
  void ReplaceAlias(StringView Alias, StringView InternalName);
  void ConvertColumnsToOuterRefs();
  void ResetAggregations();
  void CalcAggregations();

 private:
  TQvlTerm(const TQvlTerm& Source);

  std::unique_ptr<TQvlFactor> FFactor;
  std::unique_ptr<TQvlTerm> FTerm;
  TQvlDataBinaryOperator FOperator = dboMultiply;
  const TQvlDataType* FDataType = nullptr;
  // The result type of each combination step from the left (one per rest),
  // and the operand type that performs that step.
  const TQvlDataType* FStepType = nullptr;
  const TQvlDataType* FStepPerformer = nullptr;
  TQvlDataValue FValue;
};

// ---------------------------------------------------------------------------
// Expression

// A term joined by plus or minus to the value of the whole rest: a - b + c
// is held as a - (b - c).
class TQvlExpression : public TQvlSyntaxNode {
 public:
  TQvlExpression();
  ~TQvlExpression() override;
  static std::unique_ptr<TQvlExpression> CreateSimple(std::unique_ptr<TQvlTerm> Term);
  static std::unique_ptr<TQvlExpression> CreateLiteral(const TQvlDataValue& Value,
                                                       const TQvlDataType* DataType);
  static std::unique_ptr<TQvlExpression> CreateLiteral(String Text, int16_t ColumnType);
  // A literal holding the default value of the procedural-language type of
  // that column type.
  static std::unique_ptr<TQvlExpression> CreateDefaultValue(int16_t ColumnType);
  // Deep copy: terms, rest, operator, type and result value.
  virtual std::unique_ptr<TQvlExpression> CreateCopy() const;
  std::unique_ptr<TQvlExpression> Clone() const { return CreateCopy(); }

  TQvlTerm* Term() const { return FTerm.get(); }
  void SetTerm(std::unique_ptr<TQvlTerm> Term);
  TQvlExpression* Expression() const { return FExpression.get(); }
  void SetExpression(std::unique_ptr<TQvlExpression> Expression) {
    FExpression = std::move(Expression);
  }
  // dboPlus or dboMinus.
  TQvlDataBinaryOperator BinaryOperator() const { return FOperator; }
  void SetBinaryOperator(TQvlDataBinaryOperator Value) { FOperator = Value; }
  // Plus becomes minus and minus plus (the grammar's right-nesting of a - b).
  void InvertOperation();
  const TQvlDataType* DataType() const { return FDataType; }
  // Set by Prepare from the context's accessor set.
  TQvlCatalog* Catalog() const { return FCatalog; }
  // Scratch value of the expression's owner (value-set members, arguments).
  TQvlDataValue& ResultValue() { return FResultValue; }

  // The single factor when the expression is one term of one factor.
  TQvlFactor* SingleFactor() const;
  // The single simple factor, or none.
  TQvlSimpleFactor* SimpleFactor() const;
  // One term of one literal or parameter factor.
  bool IsSimpleOperand() const;

  bool IsAggregated() const;
  bool IsColumnName() const;
  // One term that is a plain column (see TQvlFactor).
  bool IsPlainColumn() const;
  bool IsConstant() const;
  bool IsLiteral() const;
  // The non-empty table names of the parts, sorted case-insensitively
  // without duplicates, as comma text.
  String InvolvedTables() const;
  String SqlText() const;
  // Procedural-language text.
  String QplText() const;
  String LiteralValue() const;
  AnsiString LiteralValueAnsi() const;

  void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
               const TQvlOuterReferenceCallback& OuterReferenceCallback);
  // Result is released first and then holds a value of DataType(). Raises
  // 43 for a float result out of range, 161 for no value.
  void Calculate(TQvlDataValue& Result);
  void Calculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs);
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor);
  void ReplaceAlias(StringView Alias, StringView InternalName);
  void ConvertColumnsToOuterRefs();
  void ResetAggregations();
  void CalcAggregations();
  bool IsSyntacticallyEqual(const TQvlExpression& Other) const;
  // Passes to the single factor (literals and parameters act on it).
  void SetReferenceExpression(const TQvlExpression& Other);
  void SetComparedExpression(const TQvlExpression& Other);

 protected:
  TQvlExpression(const TQvlExpression& Source);

 private:
  void CalculateChain(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs);

  TQvlDataValue FIntermediateValue;
  TQvlCatalog* FCatalog = nullptr;
  std::unique_ptr<TQvlTerm> FTerm;
  std::unique_ptr<TQvlExpression> FExpression;
  TQvlDataBinaryOperator FOperator = dboPlus;
  const TQvlDataType* FDataType = nullptr;
  // The operand type that performs the operator (found once at Prepare).
  const TQvlDataType* FPerformer = nullptr;
  TQvlDataValue FResultValue;
};

// The involved tables of the parts of a node: every entry of the parts'
// comma texts, sorted case-insensitively, duplicates and empty entries
// dropped, as comma text: an entry holding a character at or below the
// blank, a comma or a double quote enclosed in double quotes (inner double
// quotes doubled), entries joined by ",".
String JoinInvolvedTables(const std::vector<String>& Parts);

// Whether Node reads a parameter or an outer reference that holds no value
// yet, so that calculating it would raise EQvlNoValue.
bool QvlReadsUnsetValue(TQvlExpression& Node);

// Of two operand types, the one that performs the operator on them (as the
// generic calculation would choose it); none when neither can.
const TQvlDataType* QvlOperationPerformer(TQvlDataBinaryOperator Op, const TQvlDataType* Left,
                                          const TQvlDataType* Right);
// Calculates with the performer found by QvlOperationPerformer; Performer
// none falls back to the generic calculation.
void QvlCalculateWith(const TQvlDataType* Performer, TQvlDataBinaryOperator Op,
                      const TQvlDataValue& Left, const TQvlDataValue& Right,
                      TQvlDataValue& Result, const TQvlDataType* LeftType,
                      const TQvlDataType* RightType, const TQvlDataType* ResultType);

}  // namespace engine
