// The expression tree: construction and copies, typing against a context,
// row-by-row calculation, rewrites and the SQL and engine-language texts.
#include "engine/sql/tree/QvlExpression.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/tree/QvlFunction.h"
#include "engine/sql/tree/QvlTreeAccess.h"
#include "engine/storage/base/QvlDateTime.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/QvlTextUtils.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlEnumType.h"
#include "engine/storage/types/QvlGuidType.h"
#include "engine/storage/types/QvlIntegerType.h"
#include "engine/storage/types/QvlStringType.h"
#include "platform/rtl/FormatSettings.h"

namespace engine {

namespace {

// Table level of every type the expression code makes.
constexpr int16_t kExprLevel = 6;

using platform::rtl::FormatArg;
using platform::rtl::FormatArgs;

// Latin-1 narrowing (the literal texts of ANSI strings).
AnsiString ToAnsi(const String& S) {
  AnsiString result;
  result.reserve(S.size());
  for (const char16_t c : S) result.push_back(c < 256 ? static_cast<char>(c) : '?');
  return result;
}

bool EqualsNoCase(StringView A, StringView B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (UpCaseLatin1W(A[i]) != UpCaseLatin1W(B[i])) return false;
  return true;
}

void CopyValue(const TQvlDataValue& Source, TQvlDataValue& Dest, const TQvlDataType* DataType) {
  TQvlDataType::InitValue(Dest);
  if (DataType && Source.Assigned) DataType->CopyTo(Source, Dest);
}

bool IsNullTypeCode(const TQvlDataType* DataType) {
  return DataType && DataType->ColumnType() == kQvlTypeNull;
}

String QuoteSql(StringView Text) {
  String result = u"'";
  for (const char16_t c : Text) {
    if (c == u'\'') result += u'\'';
    result += c;
  }
  result += u'\'';
  return result;
}

[[noreturn]] void RaiseTypeMismatch(const TQvlDataType* Left, const TQvlDataType* Right) {
  const String left = Left ? Left->SqlName() : String(u"?");
  const String right = Right ? Right->SqlName() : String(u"?");
  RaiseEngineError(kMsgTypeMismatch, left + u"->" + right);
}

// The text of a literal converted into a value of DataType; string and
// binary kinds change DataType to a type that holds the whole text.
void ConvertLiteralText(StringView Text, const TQvlDataType*& DataType, TQvlDataValue& Value,
                        bool LocalFormats) {
  TQvlDataType::InitValue(Value);
  const int32_t length = static_cast<int32_t>(Text.size());
  switch (DataType->ColumnType()) {
    case kQvlTypeChar:
    case kQvlTypeString:
    case kQvlTypeMemo: {
      // Typed by the bytes it is kept as, so that the type holds them all.
      const AnsiString bytes = platform::rtl::StringToAnsi(Text, 0);
      DataType = TQvlDataType::GetApproxStringType(kQvlTypeString, true, static_cast<int32_t>(bytes.size()), u"",
                                                   kExprLevel);
      DataType->SetAnsiString(Value, bytes);
      return;
    }
    case kQvlTypeWideString:
    case kQvlTypeWideMemo:
      DataType =
          TQvlDataType::GetApproxStringType(kQvlTypeWideString, true, length, u"", kExprLevel);
      DataType->SetWideString(Value, Text);
      return;
    case kQvlTypeFloat: {
      double number = 0;
      bool ok = TryStrToFloatDot(Text, number);
      if (!ok && LocalFormats) {
        String local(Text);
        ReplaceChar(local, platform::rtl::FormatSettings().DecimalSeparator, u'.');
        ok = TryStrToFloatDot(local, number);
      }
      if (!ok) RaiseEngineError(kMsgInvalidNumber, Text);
      DataType->SetDouble(Value, number);
      return;
    }
    case kQvlTypeBoolean:
      if (EqualsNoCase(Text, u"Ja") || EqualsNoCase(Text, u"True"))
        DataType->SetInteger(Value, 1);
      else if (EqualsNoCase(Text, u"Nein") || EqualsNoCase(Text, u"False"))
        DataType->SetInteger(Value, 0);
      else
        RaiseEngineError(kMsgTypeMismatch, u"\"" + String(Text) + u"\"->" + DataType->SqlName());
      return;
    case kQvlTypeDate: {
      TQvlPackedDate date = 0;
      if (StrToPackedDate(Text, date) != 0) RaiseEngineError(kMsgInvalidDate, Text);
      DataType->SetDate(Value, date);
      return;
    }
    case kQvlTypeEnum: {
      int64_t ordinal = 0;
      if (TryTextToInt64(Text, ordinal)) {
        DataType->SetInteger(Value, ordinal);
        return;
      }
      const auto* enumType = dynamic_cast<const TQvlEnumType*>(DataType);
      int32_t found = 0;
      if (!enumType || !enumType->TryFindEnumValue(Text, found)) RaiseEngineError(kMsgUnknownIdentifier, Text);
      DataType->SetInteger(Value, found);
      return;
    }
    case kQvlTypeBlob:
    case 22: {
      AnsiString bytes;
      bytes.reserve(Text.size() * 2);
      for (const char16_t c : Text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
      }
      DataType->SetBytes(Value, bytes.data(), nullptr, static_cast<int32_t>(bytes.size()), 0);
      return;
    }
    case kQvlTypeRelation:
      DataType->SetNull(Value);
      return;
    case kQvlTypeTime: {
      int64_t ticks = 0;
      if (StrToTimeTicks(Text, ticks) != 0) RaiseEngineError(kMsgInvalidTime, Text);
      DataType->SetTime(Value, ticks);
      return;
    }
    case kQvlTypeDateTime: {
      TQvlTimeStamp stamp;
      if (StrToTimeStamp(Text, stamp) != 0) RaiseEngineError(kMsgInvalidTimestamp, Text);
      DataType->SetTimeStamp(Value, stamp);
      return;
    }
    case kQvlTypeGuid: {
      TGUID guid{};
      if (!TryStringToGuid(Text, guid)) RaiseEngineError(kMsgInvalidNumber, Text);
      DataType->SetGuid(Value, guid);
      return;
    }
    case 14:
    case 15:
      return;
    default:
      if (DataType->ColumnType() > 22 || DataType->ColumnType() < 0) return;
      {
        int64_t number = 0;
        if (!TryTextToInt64(Text, number)) RaiseEngineError(kMsgInvalidNumber, Text);
        DataType->SetInteger(Value, number);
      }
      return;
  }
}

// A value as the engine language writes it.
String ValueToText(const TQvlDataValue& Value, const TQvlDataType* DataType) {
  if (!Value.Assigned || !DataType) return String();
  if (DataType->IsNull(Value)) return u"<null>";
  switch (DataType->ColumnType()) {
    case kQvlTypeFloat:
      return FloatToStrDot(DataType->GetDouble(Value));
    case kQvlTypeBoolean:
      return DataType->GetInteger(Value) != 0 ? u"True" : u"False";
    case kQvlTypeDate:
      return PackedDateToFixedStr(DataType->GetDate(Value));
    case kQvlTypeTime:
      return TimeMsToFixedStr(static_cast<int32_t>(TicksToMs(DataType->GetTime(Value))), 4);
    case kQvlTypeDateTime:
      return TimeStampToFixedStr(DataType->GetTimeStamp(Value), 4);
    case kQvlTypeGuid:
      return GuidToString(DataType->GetGuid(Value));
    default:
      return DataType->ConvertToString(Value);
  }
}

// The factor of -1 a type without a unary minus (float) is negated with.
const TQvlDataType* MinusOneType() { return TQvlDataType::GetDataType(kQvlTypeInt64, false, kExprLevel); }

// Negates Value of DataType in place by the type's unary minus, whose result
// type it then has; a type without one (float) is multiplied by -1.
void NegateValue(TQvlDataValue& Value, const TQvlDataType* DataType) {
  if (!DataType || !Value.Assigned) return;
  TQvlDataValue negated;
  if (const TQvlDataType* negType = DataType->GetResultDataType(duoMinus)) {
    negType->CalculateWith(duoMinus, negated, Value, DataType);
  } else {
    const TQvlDataType* intType = MinusOneType();
    TQvlDataValue minusOne;
    intType->SetInteger(minusOne, -1);
    TQvlDataType::Calculate(dboMultiply, Value, minusOne, negated, DataType, intType, DataType);
  }
  Value = std::move(negated);
}

// Gives a parameter's variable another type; a value it already holds is
// kept, converted, when the new type takes it. A number an integer type
// cannot hold, or a text longer than a bounded string type holds, is
// refused (engine error 81), not cut.
void RetypeVariable(TQvlSqlVariable& Variable, const TQvlDataType* DataType) {
  DataType = TQvlSqlVariable::HoldingType(DataType);
  if (Variable.DataType() == DataType) return;
  const TQvlDataType* oldType = Variable.DataType();
  TQvlDataValue kept;
  bool keep = false;
  if (oldType && DataType && Variable.Value().Assigned &&
      TQvlDataType::CanConvert(oldType, DataType, true)) {
    CheckIntegerTarget(DataType, Variable.Value(), oldType);
    CheckTextFits(DataType, Variable.Value(), oldType);
    try {
      TQvlDataType::Convert(Variable.Value(), kept, oldType, DataType, true);
      keep = true;
    } catch (const platform::rtl::Exception&) {
      keep = false;
    }
  }
  Variable.SetDataType(DataType);
  if (keep) Variable.SetValue(kept, DataType);
}

// The type a parameter compared with a column of ColumnType takes: the
// column's, but compared with a number column (not Boolean) a parameter of a
// number type the column's cannot hold keeps its own, and an untyped one
// reads as a 64-bit integer, and compared with a bounded string column it
// takes the column's kind unbounded, so that every value compares as itself
// instead of cut to the column's range or length.
const TQvlDataType* ComparedParameterType(const TQvlDataType* ColumnType, const TQvlDataType* Own) {
  const int16_t column = ColumnType->ColumnType();
  if (column == kQvlTypeString || column == kQvlTypeWideString) {
    const auto& text = static_cast<const TQvlStringType&>(*ColumnType);
    return text.IsUnbounded() ? ColumnType
                              : TQvlDataType::GetStringType(column, true, 0, text.CollationName(), text.Level());
  }
  if (!IsIntegerTypeCode(column) || column == kQvlTypeBoolean) return ColumnType;
  if (Own == nullptr) return column == kQvlTypeInt64 ? ColumnType : TQvlDataType::GetQuorvelPLDataType(kQvlTypeInt64);
  return IsNumericTypeCode(Own->ColumnType()) && !IntegerKindHoldsAll(column, Own) ? Own : ColumnType;
}

// The characters a string type holds at most; 0 for other types.
int64_t TextMaxLength(const TQvlDataType* DataType) {
  const auto* text = dynamic_cast<const TQvlStringType*>(DataType);
  return text != nullptr ? text->MaxLength() : 0;
}

// The type of an SQL join of two texts (Result, the type model's): that
// model cuts a join to the longest bounded string, so a join that may be
// longer than Result (an unbounded operand, a memo's value, or lengths that
// add up beyond it) takes the unbounded string of its kind instead.
const TQvlDataType* JoinedTextType(TQvlDataBinaryOperator Op, const TQvlDataType* Left,
                                   const TQvlDataType* Right, const TQvlDataType* Result) {
  const int16_t code = Result->ColumnType();
  if (Op != dboPlus || (code != kQvlTypeString && code != kQvlTypeWideString)) return Result;
  const auto& joined = static_cast<const TQvlStringType&>(*Result);
  if (joined.IsUnbounded() || TextMaxLength(Left) + TextMaxLength(Right) <= joined.MaxLength()) return Result;
  return TQvlDataType::GetStringType(code, Result->Nullable(), 0, joined.CollationName(), Result->Level());
}

// A float result that is not finite: the calculation overflowed.
bool IsOutOfRange(const TQvlDataValue& Value, const TQvlDataType* DataType) {
  return DataType && DataType->ColumnType() == kQvlTypeFloat && Value.Assigned &&
         !DataType->IsNull(Value) && !std::isfinite(DataType->GetDouble(Value));
}

}  // namespace

EQvlNoValue::EQvlNoValue(String Name)
    : EQvlEngine(kMsgNoValue, FormatArgs{}), FName(std::move(Name)) {}

// ---------------------------------------------------------------------------
// Comma text

namespace {
// The entries of a comma text (quoted entries unquoted).
void SplitCommaText(StringView Text, std::vector<String>& Entries) {
  size_t i = 0;
  while (i < Text.size()) {
    String entry;
    if (Text[i] == u'"') {
      for (++i; i < Text.size(); ++i) {
        if (Text[i] == u'"') {
          if (i + 1 < Text.size() && Text[i + 1] == u'"') {
            entry += u'"';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        entry += Text[i];
      }
      while (i < Text.size() && Text[i] != u',') ++i;
    } else {
      while (i < Text.size() && Text[i] != u',') entry += Text[i++];
    }
    Entries.push_back(std::move(entry));
    ++i;  // the comma
  }
}

// Finds a parameter or outer reference whose variable holds no value, as
// the simple factor's calculation tests it.
class TUnsetValueVisitor final : public TQvlSyntaxNodeVisitor {
 public:
  bool PerformOperation(TQvlSyntaxNode& Node) override {
    const TQvlSimpleFactor* factor = NodeAs<TQvlSimpleFactor>(Node);
    if (factor == nullptr || !(factor->IsParam() || factor->IsOuterReference())) return true;
    const TQvlSqlVariable* variable = factor->Variable();
    if (variable == nullptr || !variable->Value().Assigned || variable->DataType() == nullptr) Found = true;
    return true;
  }
  bool Found = false;
};
}  // namespace

bool QvlReadsUnsetValue(TQvlExpression& Node) {
  TUnsetValueVisitor visitor;
  Node.TraverseDepthFirst(visitor);
  return visitor.Found;
}

String JoinInvolvedTables(const std::vector<String>& Parts) {
  std::vector<String> names;
  for (const String& part : Parts) SplitCommaText(part, names);
  std::erase_if(names, [](const String& s) { return s.empty(); });
  std::stable_sort(names.begin(), names.end(), [](const String& a, const String& b) {
    return CompareTextBuiltIn(a, b) < 0;
  });
  names.erase(std::unique(names.begin(), names.end(),
                          [](const String& a, const String& b) {
                            return CompareTextBuiltIn(a, b) == 0;
                          }),
              names.end());
  String result;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) result += u',';
    const String& name = names[i];
    const bool quote = std::any_of(name.begin(), name.end(), [](char16_t c) {
      return c <= u' ' || c == u',' || c == u'"';
    });
    if (!quote) {
      result += name;
      continue;
    }
    result += u'"';
    for (const char16_t c : name) {
      if (c == u'"') result += u'"';
      result += c;
    }
    result += u'"';
  }
  return result;
}

const TQvlDataType* QvlOperationPerformer(TQvlDataBinaryOperator Op, const TQvlDataType* Left,
                                          const TQvlDataType* Right) {
  if (!Left || !Right) return nullptr;
  for (const TQvlDataType* performer : {Left, Right})
    if (performer->GetResultDataTypeWith(Op, Left, Right)) return performer;
  return nullptr;
}

void QvlCalculateWith(const TQvlDataType* Performer, TQvlDataBinaryOperator Op,
                      const TQvlDataValue& Left, const TQvlDataValue& Right,
                      TQvlDataValue& Result, const TQvlDataType* LeftType,
                      const TQvlDataType* RightType, const TQvlDataType* ResultType) {
  if (Performer)
    Performer->CalculateWith(Op, Left, Right, Result, LeftType, RightType, ResultType);
  else
    TQvlDataType::Calculate(Op, Left, Right, Result, LeftType, RightType, ResultType);
}

// ---------------------------------------------------------------------------
// TQvlFactor

TQvlFactor::~TQvlFactor() = default;

TQvlFactor::TQvlFactor(const TQvlFactor& Source)
    : TQvlSyntaxNode(Source), FSign(Source.FSign), FDataType(Source.FDataType), FOperandType(Source.FOperandType) {
  CopyValue(Source.FValue, FValue, FDataType);
}

String TQvlFactor::SignText() const {
  if (FSign == TSqlFactorSign::sfsMinus) return u"-";
  if (FSign == TSqlFactorSign::sfsPlus) return u"+";
  return String();
}

void TQvlFactor::ApplySign(TQvlDataValue& Value) const {
  if (FSign == TSqlFactorSign::sfsMinus) NegateValue(Value, OperandType());
}

void TQvlFactor::TypeSign() {
  FOperandType = nullptr;
  if (FSign != TSqlFactorSign::sfsMinus || FDataType == nullptr) return;
  if (const TQvlDataType* negated = FDataType->GetResultDataType(duoMinus)) {
    if (negated != FDataType) {
      FOperandType = FDataType;
      FDataType = negated;
    }
    return;
  }
  if (TQvlDataType::GetResultDataType(dboMultiply, FDataType, MinusOneType()) == nullptr)
    RaiseTypeMismatch(FDataType, MinusOneType());
}

void TQvlFactor::Calculate(TQvlDataValue& Result) {
  TQvlRltnIdxSet rltnIdxs;
  Calculate(Result, rltnIdxs);
}

void TQvlFactor::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
}

bool TQvlFactor::IsSyntacticallyEqual(const TQvlFactor&) const { return false; }
void TQvlFactor::ReplaceAlias(StringView, StringView) {}
void TQvlFactor::SetReferenceExpression(const TQvlExpression&) {}
void TQvlFactor::ConvertColumnsToOuterRefs() {}
void TQvlFactor::ResetAggregations() {}
void TQvlFactor::CalcAggregations() {}

// ---------------------------------------------------------------------------
// TQvlSimpleFactor: construction

TQvlSimpleFactor::TQvlSimpleFactor() = default;
TQvlSimpleFactor::~TQvlSimpleFactor() = default;

TQvlSimpleFactor::TQvlSimpleFactor(const TQvlSimpleFactor& Source)
    : TQvlFactor(Source),
      FVariables(Source.FVariables),
      FType(Source.FType),
      FColumnNameOrLiteral(Source.FColumnNameOrLiteral),
      FParameterName(Source.FParameterName),
      FExpression(Source.FExpression ? Source.FExpression->Clone() : nullptr),
      FSqlFunction(Source.FSqlFunction ? Source.FSqlFunction->Clone() : nullptr),
      FVariable(Source.FVariable),
      FAccessor(Source.FAccessor),
      FRltnPos(Source.FRltnPos),
      FFieldNo(Source.FFieldNo),
      FCompared(Source.FCompared) {
  CopyValue(Source.FLiteralValue, FLiteralValue, FDataType);
}

std::unique_ptr<TQvlSimpleFactor> TQvlSimpleFactor::CreateColumnReference(String Name) {
  auto factor = std::make_unique<TQvlSimpleFactor>();
  factor->SetColumnName(std::move(Name));
  return factor;
}

std::unique_ptr<TQvlSimpleFactor> TQvlSimpleFactor::CreateExpression(
    std::unique_ptr<TQvlExpression> Expression) {
  auto factor = std::make_unique<TQvlSimpleFactor>();
  factor->SetExpression(std::move(Expression));
  return factor;
}

std::unique_ptr<TQvlSimpleFactor> TQvlSimpleFactor::CreateLiteral(const TQvlDataValue& Value,
                                                                  const TQvlDataType* DataType) {
  auto factor = std::make_unique<TQvlSimpleFactor>();
  factor->SetLiteralValue(Value, DataType);
  return factor;
}

std::unique_ptr<TQvlSimpleFactor> TQvlSimpleFactor::CreateLiteral(String Text,
                                                                  int16_t ColumnType) {
  const TQvlDataType* dataType =
      ColumnType == kQvlTypeString || ColumnType == kQvlTypeWideString
          ? static_cast<const TQvlDataType*>(TQvlDataType::GetApproxStringType(
                ColumnType, true, static_cast<int32_t>(Text.size()), u"", kExprLevel))
          : TQvlDataType::GetDataType(ColumnType, true, kExprLevel);
  auto factor = std::make_unique<TQvlSimpleFactor>();
  factor->SetLiteralValue(std::move(Text), dataType);
  return factor;
}

std::unique_ptr<TQvlSimpleFactor> TQvlSimpleFactor::CreateCopy(const TQvlSimpleFactor& Source) {
  return std::unique_ptr<TQvlSimpleFactor>(new TQvlSimpleFactor(Source));
}

std::unique_ptr<TQvlFactor> TQvlSimpleFactor::Clone() const { return CreateCopy(*this); }

void TQvlSimpleFactor::ClearKind() {
  // A new factor holds nothing yet: the parser sets each factor's kind once.
  if (FType == TQvlSimpleFactorType::sftUnknown) return;
  FExpression.reset();
  FSqlFunction.reset();
  TQvlDataType::InitValue(FLiteralValue);
  FColumnNameOrLiteral.clear();
  FParameterName.clear();
}

void TQvlSimpleFactor::SetColumnName(String Name) {
  ClearKind();
  FType = TQvlSimpleFactorType::sftColumn;
  FColumnNameOrLiteral = std::move(Name);
}

void TQvlSimpleFactor::SetExpression(std::unique_ptr<TQvlExpression> Expression) {
  ClearKind();
  FType = TQvlSimpleFactorType::sftExpression;
  FExpression = std::move(Expression);
}

void TQvlSimpleFactor::SetLiteralValue(const TQvlDataValue& Value, const TQvlDataType* DataType) {
  ClearKind();
  FType = TQvlSimpleFactorType::sftLiteral;
  FDataType = DataType;
  CopyValue(Value, FLiteralValue, DataType);
  if (!DataType || !Value.Assigned || DataType->IsNull(Value))
    FColumnNameOrLiteral = u"NULL";
  else
    FColumnNameOrLiteral = DataType->ConvertToString(Value);
}

void TQvlSimpleFactor::SetLiteralValue(String Text, const TQvlDataType* DataType) {
  ClearKind();
  FType = TQvlSimpleFactorType::sftLiteral;
  FDataType = DataType;
  FColumnNameOrLiteral = std::move(Text);
}

void TQvlSimpleFactor::SetParameterName(String Name) {
  ClearKind();
  FType = TQvlSimpleFactorType::sftParameter;
  FParameterName = std::move(Name);
}

void TQvlSimpleFactor::SetSqlFunction(std::unique_ptr<TQvlFunction> Function) {
  ClearKind();
  FType = TQvlSimpleFactorType::sftFunction;
  FSqlFunction = std::move(Function);
}

TQvlRltnIdx TQvlSimpleFactor::RltnIdx() const { return tree_access::AccessorRltnIdx(FAccessor); }

// ---------------------------------------------------------------------------
// TQvlSimpleFactor: tests

bool TQvlSimpleFactor::IsAggregated() const {
  if (FExpression) return FExpression->IsAggregated();
  if (FSqlFunction) return FSqlFunction->IsAggregated();
  return false;
}

bool TQvlSimpleFactor::IsConstant() const {
  switch (FType) {
    case TQvlSimpleFactorType::sftLiteral:
    case TQvlSimpleFactorType::sftParameter:
    case TQvlSimpleFactorType::sftOuterReference:
      return true;
    case TQvlSimpleFactorType::sftFunction:
      return FSqlFunction && FSqlFunction->IsConstant();
    case TQvlSimpleFactorType::sftExpression:
      return FExpression && FExpression->IsConstant();
    default:
      return false;
  }
}

String TQvlSimpleFactor::LiteralValue() const {
  return IsLiteral() ? FColumnNameOrLiteral : String();
}

AnsiString TQvlSimpleFactor::LiteralValueAnsi() const {
  return IsLiteral() ? ToAnsi(FColumnNameOrLiteral) : AnsiString();
}

String TQvlSimpleFactor::InvolvedTables() const {
  switch (FType) {
    case TQvlSimpleFactorType::sftColumn: {
      const size_t dot = FColumnNameOrLiteral.find(u'.');
      return dot == String::npos ? String() : FColumnNameOrLiteral.substr(0, dot);
    }
    case TQvlSimpleFactorType::sftFunction:
      return FSqlFunction ? FSqlFunction->InvolvedTables() : String();
    case TQvlSimpleFactorType::sftExpression:
      return FExpression ? FExpression->InvolvedTables() : String();
    default:
      return String();
  }
}

bool TQvlSimpleFactor::IsSyntacticallyEqual(const TQvlFactor& Other) const {
  const auto* other = dynamic_cast<const TQvlSimpleFactor*>(&Other);
  if (!other || other->FSign != FSign || other->FType != FType) return false;
  switch (FType) {
    case TQvlSimpleFactorType::sftColumn:
    case TQvlSimpleFactorType::sftLiteral:
    case TQvlSimpleFactorType::sftOuterReference:
      return CompareTextBuiltIn(FColumnNameOrLiteral, other->FColumnNameOrLiteral) == 0;
    case TQvlSimpleFactorType::sftParameter:
      return CompareTextBuiltIn(FParameterName, other->FParameterName) == 0;
    case TQvlSimpleFactorType::sftExpression:
      return FExpression && other->FExpression &&
             FExpression->IsSyntacticallyEqual(*other->FExpression);
    case TQvlSimpleFactorType::sftFunction:
      return FSqlFunction && other->FSqlFunction &&
             FSqlFunction->IsSyntacticallyEqual(*other->FSqlFunction);
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------
// TQvlSimpleFactor: rewrites and traversal

void TQvlSimpleFactor::ReplaceAlias(StringView Alias, StringView InternalName) {
  if (Alias.empty()) return;
  if (FType == TQvlSimpleFactorType::sftColumn) {
    const StringView name = FColumnNameOrLiteral;
    if (name.size() > Alias.size() && name[Alias.size()] == u'.' &&
        EqualsNoCase(name.substr(0, Alias.size()), Alias))
      FColumnNameOrLiteral.replace(0, Alias.size(), InternalName);
  } else if (FExpression) {
    FExpression->ReplaceAlias(Alias, InternalName);
  } else if (FSqlFunction) {
    FSqlFunction->ReplaceAlias(Alias, InternalName);
  }
}

void TQvlSimpleFactor::ConvertColumnsToOuterRefs() {
  if (FType == TQvlSimpleFactorType::sftColumn)
    FType = TQvlSimpleFactorType::sftOuterReference;
  else if (FExpression)
    FExpression->ConvertColumnsToOuterRefs();
  else if (FSqlFunction)
    FSqlFunction->ConvertColumnsToOuterRefs();
}

void TQvlSimpleFactor::SetReferenceExpression(const TQvlExpression& Other) { TakeReference(Other, false); }

void TQvlSimpleFactor::SetComparedExpression(const TQvlExpression& Other) { TakeReference(Other, true); }

void TQvlSimpleFactor::TakeReference(const TQvlExpression& Other, bool Compared) {
  if (FType != TQvlSimpleFactorType::sftLiteral && FType != TQvlSimpleFactorType::sftParameter)
    return;
  FCompared = false;
  const TQvlSimpleFactor* column = Other.SimpleFactor();
  if (column && column->IsPlainColumn() && column->FAccessor) {
    // Typed by the column when prepared.
    FAccessor = column->FAccessor;
    FRltnPos = column->FRltnPos;
    FFieldNo = column->FFieldNo;
    FCompared = Compared;
    return;
  }
  if (FType == TQvlSimpleFactorType::sftParameter) {
    if (!FVariables) return;
    TQvlSqlVariable* variable = FVariables->FindVariable(FParameterName);
    if (variable && Other.DataType())
      RetypeVariable(*variable, Compared ? ComparedParameterType(Other.DataType(), variable->DataType())
                                         : Other.DataType());
  } else if (!FDataType) {
    FDataType = Other.DataType();
  }
}

void TQvlSimpleFactor::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FExpression) FExpression->TraverseDepthFirst(Visitor);
  if (FSqlFunction) FSqlFunction->TraverseDepthFirst(Visitor);
}

void TQvlSimpleFactor::ResetAggregations() {
  if (FExpression) FExpression->ResetAggregations();
  if (FSqlFunction) FSqlFunction->ResetAggregations();
}

void TQvlSimpleFactor::CalcAggregations() {
  if (FExpression) FExpression->CalcAggregations();
  if (FSqlFunction) FSqlFunction->CalcAggregations();
}

// ---------------------------------------------------------------------------
// TQvlSimpleFactor: typing

void TQvlSimpleFactor::Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                               const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  BeginTyping();
  switch (FType) {
    case TQvlSimpleFactorType::sftFunction:
      FSqlFunction->Prepare(Context, Options, OuterReferenceCallback);
      FDataType = FSqlFunction->DataType();
      break;
    case TQvlSimpleFactorType::sftExpression:
      FExpression->Prepare(Context, Options, OuterReferenceCallback);
      FDataType = FExpression->DataType();
      break;
    case TQvlSimpleFactorType::sftLiteral:
      PrepareLiteral(Options);
      break;
    case TQvlSimpleFactorType::sftColumn:
      PrepareColumn(Context, OuterReferenceCallback);
      break;
    case TQvlSimpleFactorType::sftParameter:
      PrepareParameter();
      break;
    case TQvlSimpleFactorType::sftOuterReference:
      ResolveOuterReference(OuterReferenceCallback,
                            FColumnNameOrLiteral.empty() && FVariable ? FVariable->Name()
                                                                      : FColumnNameOrLiteral);
      break;
    default:
      break;
  }
  TypeSign();
}

void TQvlSimpleFactor::PrepareLiteral(TQvlPrepareOptions Options) {
  if (FLiteralValue.Assigned) return;
  if (IsNullTypeCode(FDataType)) {
    FDataType->SetNull(FLiteralValue);
    return;
  }
  if (FAccessor) {
    const TQvlDataType* columnType =
        TQvlDataType::GetVariableType(tree_access::ColumnDataType(FAccessor, FFieldNo));
    if (columnType && (!FDataType || FDataType->ColumnType() != columnType->ColumnType()))
      FDataType = columnType;
  }
  if (!FDataType) return;
  ConvertLiteralText(FColumnNameOrLiteral, FDataType, FLiteralValue,
                     Options.Contains(TQvlPrepareOption::tpoLocalFormats));
}

void TQvlSimpleFactor::PrepareColumn(TQplContext* Context,
                                     const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  tree_access::TColumnRef ref;
  if (tree_access::FindColumn(Context, FColumnNameOrLiteral, ref)) {
    FAccessor = ref.Accessor;
    FRltnPos = ref.RltnPos;
    FFieldNo = ref.FieldNo;
    FDataType = TQvlDataType::GetVariableType(tree_access::ColumnDataType(FAccessor, FFieldNo));
    // A column of an outer join's side without a partner may be NULL.
    if (tree_access::MayLackRow(FAccessor) && FDataType != nullptr) FDataType = FDataType->GetNullableType(true);
    return;
  }
  ResolveOuterReference(OuterReferenceCallback, FColumnNameOrLiteral);
}

void TQvlSimpleFactor::ResolveOuterReference(
    const TQvlOuterReferenceCallback& OuterReferenceCallback, const String& Name) {
  TQvlSqlVariable* variable = nullptr;
  if (!OuterReferenceCallback || !OuterReferenceCallback(Name, variable) || !variable)
    RaiseEngineError(kMsgUnknownIdentifier, Name);
  FType = TQvlSimpleFactorType::sftOuterReference;
  FVariable = variable;
  FDataType = variable->DataType();
  FColumnNameOrLiteral.clear();
}

void TQvlSimpleFactor::PrepareParameter() {
  if (!FVariables) RaiseEngineError(kMsgUnknownIdentifier, FParameterName);
  TQvlSqlVariable* variable = FVariables->FindVariable(FParameterName);
  if (!variable)
    variable =
        FVariables->AddVariable(std::make_unique<TQvlSqlVariable>(FParameterName, nullptr));
  FVariable = variable;
  if (FAccessor) {
    const TQvlDataType* columnType =
        TQvlDataType::GetVariableType(tree_access::ColumnDataType(FAccessor, FFieldNo));
    if (columnType)
      RetypeVariable(*variable, FCompared ? ComparedParameterType(columnType, variable->DataType()) : columnType);
  }
  if (variable->DataType()) FDataType = variable->DataType();
}

void TQvlSimpleFactor::ChangeType(int16_t ColumnType, TQvlPrepareOptions) {
  if (!FVariable && FVariables) FVariable = FVariables->FindVariable(FParameterName);
  if (!FVariable) return;
  RetypeVariable(*FVariable, TQvlDataType::GetQuorvelPLDataType(ColumnType));
  FDataType = FVariable->DataType();
}

// ---------------------------------------------------------------------------
// TQvlSimpleFactor: calculation

void TQvlSimpleFactor::Calculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) {
  switch (FType) {
    case TQvlSimpleFactorType::sftFunction:
      FSqlFunction->DoCalculate(Result, RltnIdxs);
      break;
    case TQvlSimpleFactorType::sftExpression:
      FExpression->Calculate(Result, RltnIdxs);
      break;
    case TQvlSimpleFactorType::sftLiteral:
      CopyValue(FLiteralValue, Result, OperandType());
      break;
    case TQvlSimpleFactorType::sftColumn: {
      tree_access::ReadColumn(FAccessor, FFieldNo, Result, OperandType());
      const TQvlRltnIdx rltnIdx = tree_access::AccessorRltnIdx(FAccessor);
      if (rltnIdx >= 0 && rltnIdx <= 255) IncludeRltnIdx(RltnIdxs, rltnIdx);
      break;
    }
    case TQvlSimpleFactorType::sftParameter:
    case TQvlSimpleFactorType::sftOuterReference: {
      TQvlStringType::ClearKeepingBuffers(Result);
      if (!FVariable || !FVariable->Value().Assigned || !FVariable->DataType())
        throw EQvlNoValue(u":" + (FVariable ? FVariable->Name() : FParameterName));
      if (OperandType())
        FVariable->GetValueAs(Result, OperandType());
      else
        FVariable->GetValue(Result);
      break;
    }
    default:
      TQvlDataType::InitValue(Result);
      break;
  }
  ApplySign(Result);
}

bool TQvlSimpleFactor::HasIntegerClass() const {
  if (FClassCheckedType != FDataType) {
    FClassCheckedType = FDataType;
    // The integer class has no descendants.
    FIntegerClass = FDataType != nullptr && typeid(*FDataType) == typeid(TQvlIntegerType);
  }
  return FIntegerClass;
}

bool TQvlSimpleFactor::IsOwnColumn() const {
  return FType == TQvlSimpleFactorType::sftColumn && FSign != TSqlFactorSign::sfsMinus && FAccessor && FFieldNo >= 1 &&
         FDataType && tree_access::ColumnDataType(FAccessor, FFieldNo) == FDataType;
}

bool TQvlSimpleFactor::IsOwnIntegerColumn() const { return FDataType && HasIntegerClass() && IsOwnColumn(); }

const uint8_t* TQvlSimpleFactor::KeyIntegerBytes() const {
  return IsOwnIntegerColumn() ? tree_access::KeyColumnBytes(FAccessor, FFieldNo) : nullptr;
}

bool TQvlSimpleFactor::RecordIntegerColumn(int32_t& RecordOffset, TQvlIntegerImage& Image) const {
  if (!IsOwnIntegerColumn()) return false;
  Image = static_cast<const TQvlIntegerType*>(FDataType)->Image();
  return RecordColumn(RecordOffset);
}

bool TQvlSimpleFactor::RecordColumn(int32_t& RecordOffset) const {
  if (!IsOwnColumn()) return false;
  RecordOffset = tree_access::RecordColumnOffset(FAccessor, FFieldNo);
  return RecordOffset >= 0;
}

bool TQvlSimpleFactor::KeyIntegerColumn(int32_t& EntryOffset, TQvlIntegerImage& Image) const {
  if (!IsOwnIntegerColumn()) return false;
  EntryOffset = tree_access::KeyColumnOffset(FAccessor, FFieldNo);
  if (EntryOffset < 0) return false;
  Image = static_cast<const TQvlIntegerType*>(FDataType)->Image();
  return true;
}

const uint8_t* TQvlSimpleFactor::StoredColumnBytes() const {
  return IsOwnColumn() ? tree_access::CurrentColumnBytes(FAccessor, FFieldNo) : nullptr;
}

bool TQvlSimpleFactor::PeekParameterInteger(int64_t& Value, bool& IsNull) const {
  return FType == TQvlSimpleFactorType::sftParameter && PeekValueInteger(Value, IsNull);
}

bool TQvlSimpleFactor::PeekValueInteger(int64_t& Value, bool& IsNull) const {
  if (FSign == TSqlFactorSign::sfsMinus || !FDataType || !HasIntegerClass()) return false;
  const TQvlDataValue* value = nullptr;
  if (FType == TQvlSimpleFactorType::sftParameter || FType == TQvlSimpleFactorType::sftOuterReference) {
    if (!FVariable || FVariable->DataType() != FDataType) return false;
    value = &FVariable->Value();
  } else if (FType == TQvlSimpleFactorType::sftLiteral) {
    value = &FLiteralValue;
  } else {
    return false;
  }
  if (!value->Assigned) return false;
  IsNull = FDataType->IsNull(*value);
  Value = IsNull ? 0 : FDataType->GetInteger(*value);
  return true;
}

void TQvlSimpleFactor::AssignValue(const TQvlDataValue& Value, const TQvlDataType* DataType) {
  if (tree_access::WriteColumn(FAccessor, FFieldNo, Value, DataType) < 0)
    RaiseEngineError(kInternalEngineError, u"");
}

// ---------------------------------------------------------------------------
// TQvlSimpleFactor: texts

String TQvlSimpleFactor::LiteralSqlText() const {
  if (IsNullTypeCode(FDataType)) return u"NULL";
  const int16_t code = FDataType ? FDataType->ColumnType() : kQvlTypeString;
  switch (code) {
    case kQvlTypeString:
    case kQvlTypeMemo:
    case kQvlTypeEnum:
    case kQvlTypeBlob:
    case kQvlTypeWideString:
    case kQvlTypeWideMemo:
    case kQvlTypeGuid:  // a bare GUID would not parse again
      return QuoteSql(FColumnNameOrLiteral);
    case kQvlTypeDate:
      return u"DATE" + QuoteSql(FColumnNameOrLiteral);
    case kQvlTypeTime:
      return u"TIME" + QuoteSql(FColumnNameOrLiteral);
    case kQvlTypeDateTime:
      return u"TIMESTAMP" + QuoteSql(FColumnNameOrLiteral);
    default:
      return FColumnNameOrLiteral;
  }
}

String TQvlSimpleFactor::SqlText() const {
  if (FType == TQvlSimpleFactorType::sftLiteral && IsNullTypeCode(FDataType)) return u"NULL";
  const String text = SignText();
  switch (FType) {
    case TQvlSimpleFactorType::sftFunction:
      return text + FSqlFunction->SqlText();
    case TQvlSimpleFactorType::sftExpression:
      return text + u"(" + FExpression->SqlText() + u")";
    case TQvlSimpleFactorType::sftLiteral:
      return text + LiteralSqlText();
    case TQvlSimpleFactorType::sftColumn:
      return text + u"[" + FColumnNameOrLiteral + u"]";
    case TQvlSimpleFactorType::sftParameter:
      return text + u":" + FParameterName;
    case TQvlSimpleFactorType::sftOuterReference:
      return text + (FVariable ? FVariable->Name() : FColumnNameOrLiteral);
    default:
      return text;
  }
}

String TQvlSimpleFactor::LiteralEasyText() const {
  if (IsNullTypeCode(FDataType)) return u"null";
  const int16_t code = FDataType ? FDataType->ColumnType() : kQvlTypeString;
  if (FColumnNameOrLiteral.empty() && code != kQvlTypeString && code != kQvlTypeWideString)
    return u"null";
  switch (code) {
    case kQvlTypeChar:
    case kQvlTypeString:
    case kQvlTypeMemo:
    case kQvlTypeBlob:
    case kQvlTypeWideString:
    case kQvlTypeWideMemo:
    case kQvlTypeGuid:
      return QuoteExprString(FColumnNameOrLiteral);
    default:
      break;
  }
  if (FLiteralValue.Assigned) return ValueToText(FLiteralValue, FDataType);
  const TQvlDataType* dataType = FDataType;
  TQvlDataValue value;
  ConvertLiteralText(FColumnNameOrLiteral, dataType, value, false);
  return ValueToText(value, dataType);
}

String TQvlSimpleFactor::EasyText() const {
  if (FType == TQvlSimpleFactorType::sftLiteral && IsNullTypeCode(FDataType)) return u"null";
  const String text = SignText();
  switch (FType) {
    case TQvlSimpleFactorType::sftExpression:
      return text + u"(" + FExpression->QplText() + u")";
    case TQvlSimpleFactorType::sftFunction:
      return text + FSqlFunction->EasyText();
    case TQvlSimpleFactorType::sftLiteral:
      return text + LiteralEasyText();
    case TQvlSimpleFactorType::sftParameter:
      return text;
    default:
      return text + u"${" +
             (FType == TQvlSimpleFactorType::sftOuterReference && FVariable
                  ? FVariable->Name()
                  : FColumnNameOrLiteral) +
             u"}";
  }
}

// ---------------------------------------------------------------------------
// TQvlTerm

TQvlTerm::TQvlTerm() = default;
TQvlTerm::~TQvlTerm() = default;

TQvlTerm::TQvlTerm(const TQvlTerm& Source)
    : TQvlSyntaxNode(Source),
      FFactor(Source.FFactor ? Source.FFactor->Clone() : nullptr),
      FTerm(Source.FTerm ? Source.FTerm->Clone() : nullptr),
      FOperator(Source.FOperator),
      FDataType(Source.FDataType),
      FStepType(Source.FStepType),
      FStepPerformer(Source.FStepPerformer) {
  CopyValue(Source.FValue, FValue, FDataType);
}

std::unique_ptr<TQvlTerm> TQvlTerm::CreateSimple(std::unique_ptr<TQvlFactor> Factor) {
  auto term = std::make_unique<TQvlTerm>();
  term->SetFactor(std::move(Factor));
  return term;
}

std::unique_ptr<TQvlTerm> TQvlTerm::CreateCopy(const TQvlTerm& Source) {
  return std::unique_ptr<TQvlTerm>(new TQvlTerm(Source));
}

void TQvlTerm::SetFactor(std::unique_ptr<TQvlFactor> Factor) {
  FFactor = std::move(Factor);
  FDataType = FFactor ? FFactor->DataType() : nullptr;
}

bool TQvlTerm::IsAggregated() const {
  for (const TQvlTerm* t = this; t; t = t->FTerm.get())
    if (t->FFactor && t->FFactor->IsAggregated()) return true;
  return false;
}

bool TQvlTerm::IsColumnName() const { return !FTerm && FFactor && FFactor->IsColumnName(); }
bool TQvlTerm::IsPlainColumn() const { return !FTerm && FFactor && FFactor->IsPlainColumn(); }
bool TQvlTerm::IsLiteral() const { return !FTerm && FFactor && FFactor->IsLiteral(); }

bool TQvlTerm::IsConstant() const {
  for (const TQvlTerm* t = this; t; t = t->FTerm.get())
    if (!t->FFactor || !t->FFactor->IsConstant()) return false;
  return true;
}

String TQvlTerm::LiteralValue() const { return IsLiteral() ? FFactor->LiteralValue() : String(); }

AnsiString TQvlTerm::LiteralValueAnsi() const {
  return IsLiteral() ? FFactor->LiteralValueAnsi() : AnsiString();
}

String TQvlTerm::InvolvedTables() const {
  std::vector<String> names;
  for (const TQvlTerm* t = this; t; t = t->FTerm.get())
    if (t->FFactor) names.push_back(t->FFactor->InvolvedTables());
  return JoinInvolvedTables(names);
}

namespace {
StringView TermOperatorSqlText(TQvlDataBinaryOperator Op) {
  switch (Op) {
    case dboDivide:
      return u"/";
    case dboDiv:
      return u" DIV ";
    case dboMod:
      return u" MOD ";
    default:
      return u"*";
  }
}
StringView TermOperatorEasyText(TQvlDataBinaryOperator Op) {
  switch (Op) {
    case dboDivide:
      return u" / ";
    case dboDiv:
      return u" div ";
    case dboMod:
      return u" mod ";
    default:
      return u" * ";
  }
}
}  // namespace

String TQvlTerm::SqlText() const {
  String text = FFactor ? FFactor->SqlText() : String();
  if (FTerm) text += String(TermOperatorSqlText(FOperator)) + FTerm->SqlText();
  return text;
}

String TQvlTerm::EasyText() const {
  String text = FFactor ? FFactor->EasyText() : String();
  if (FTerm) text += String(TermOperatorEasyText(FOperator)) + FTerm->EasyText();
  return text;
}

void TQvlTerm::Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                       const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  for (TQvlTerm* t = this; t; t = t->FTerm.get())
    if (t->FFactor) t->FFactor->Prepare(Context, Options, OuterReferenceCallback);
  // Running types from the left: each node keeps the type of everything up
  // to and including its factor.
  const TQvlDataType* running = FFactor ? FFactor->DataType() : nullptr;
  FStepType = running;
  TQvlDataBinaryOperator op = FOperator;
  for (TQvlTerm* t = FTerm.get(); t; t = t->FTerm.get()) {
    const TQvlDataType* right = t->FFactor ? t->FFactor->DataType() : nullptr;
    const TQvlDataType* combined =
        running && right ? TQvlDataType::GetResultDataType(op, running, right) : nullptr;
    if (!combined) RaiseTypeMismatch(running, right);
    t->FStepPerformer = QvlOperationPerformer(op, running, right);
    running = combined;
    t->FStepType = running;
    op = t->FOperator;
  }
  FDataType = running;
}

void TQvlTerm::Calculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) {
  FFactor->Calculate(Result, RltnIdxs);
  const TQvlDataType* runningType = FFactor->DataType();
  TQvlDataBinaryOperator op = FOperator;
  for (TQvlTerm* t = FTerm.get(); t; t = t->FTerm.get()) {
    TQvlDataValue& right = t->FFactor->Value();
    t->FFactor->Calculate(right, RltnIdxs);
    TQvlDataValue combined;
    QvlCalculateWith(t->FStepPerformer, op, Result, right, combined, runningType,
                     t->FFactor->DataType(), t->FStepType);
    Result = std::move(combined);
    runningType = t->FStepType;
    op = t->FOperator;
  }
}

void TQvlTerm::Calculate(TQvlDataValue& Result) {
  TQvlRltnIdxSet rltnIdxs;
  Calculate(Result, rltnIdxs);
}

void TQvlTerm::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FFactor) FFactor->TraverseDepthFirst(Visitor);
  if (FTerm) FTerm->TraverseDepthFirst(Visitor);
}

bool TQvlTerm::IsSyntacticallyEqual(const TQvlTerm& Other) const {
  const TQvlTerm* a = this;
  const TQvlTerm* b = &Other;
  for (; a && b; a = a->FTerm.get(), b = b->FTerm.get()) {
    if (!a->FFactor || !b->FFactor || !a->FFactor->IsSyntacticallyEqual(*b->FFactor))
      return false;
    if (a->FTerm && a->FOperator != b->FOperator) return false;
  }
  return !a && !b;
}

void TQvlTerm::ReplaceAlias(StringView Alias, StringView InternalName) {
  for (TQvlTerm* t = this; t; t = t->FTerm.get())
    if (t->FFactor) t->FFactor->ReplaceAlias(Alias, InternalName);
}

void TQvlTerm::ConvertColumnsToOuterRefs() {
  for (TQvlTerm* t = this; t; t = t->FTerm.get())
    if (t->FFactor) t->FFactor->ConvertColumnsToOuterRefs();
}

void TQvlTerm::ResetAggregations() {
  for (TQvlTerm* t = this; t; t = t->FTerm.get())
    if (t->FFactor) t->FFactor->ResetAggregations();
}

void TQvlTerm::CalcAggregations() {
  for (TQvlTerm* t = this; t; t = t->FTerm.get())
    if (t->FFactor) t->FFactor->CalcAggregations();
}

// ---------------------------------------------------------------------------
// TQvlExpression

TQvlExpression::TQvlExpression() = default;
TQvlExpression::~TQvlExpression() = default;

TQvlExpression::TQvlExpression(const TQvlExpression& Source)
    : TQvlSyntaxNode(Source),
      FCatalog(Source.FCatalog),
      FTerm(Source.FTerm ? Source.FTerm->Clone() : nullptr),
      FExpression(Source.FExpression ? Source.FExpression->Clone() : nullptr),
      FOperator(Source.FOperator),
      FDataType(Source.FDataType),
      FPerformer(Source.FPerformer) {
  CopyValue(Source.FResultValue, FResultValue, FDataType);
}

std::unique_ptr<TQvlExpression> TQvlExpression::CreateCopy() const {
  return std::unique_ptr<TQvlExpression>(new TQvlExpression(*this));
}

std::unique_ptr<TQvlExpression> TQvlExpression::CreateSimple(std::unique_ptr<TQvlTerm> Term) {
  auto expression = std::make_unique<TQvlExpression>();
  expression->SetTerm(std::move(Term));
  return expression;
}

std::unique_ptr<TQvlExpression> TQvlExpression::CreateLiteral(const TQvlDataValue& Value,
                                                              const TQvlDataType* DataType) {
  return CreateSimple(TQvlTerm::CreateSimple(TQvlSimpleFactor::CreateLiteral(Value, DataType)));
}

std::unique_ptr<TQvlExpression> TQvlExpression::CreateLiteral(String Text, int16_t ColumnType) {
  return CreateSimple(
      TQvlTerm::CreateSimple(TQvlSimpleFactor::CreateLiteral(std::move(Text), ColumnType)));
}

std::unique_ptr<TQvlExpression> TQvlExpression::CreateDefaultValue(int16_t ColumnType) {
  const TQvlDataType* dataType = TQvlDataType::GetQuorvelPLDataType(ColumnType);
  TQvlDataValue value;
  if (dataType)
    dataType->GetDefault(value);
  else
    dataType = TQvlDataType::GetNullType(kExprLevel);
  if (!value.Assigned) dataType->SetNull(value);
  return CreateLiteral(value, dataType);
}

void TQvlExpression::SetTerm(std::unique_ptr<TQvlTerm> Term) {
  FTerm = std::move(Term);
  FDataType = FTerm ? FTerm->DataType() : nullptr;
}

void TQvlExpression::InvertOperation() { FOperator = FOperator == dboPlus ? dboMinus : dboPlus; }

TQvlFactor* TQvlExpression::SingleFactor() const {
  if (FExpression || !FTerm || FTerm->Term()) return nullptr;
  return FTerm->Factor();
}

TQvlSimpleFactor* TQvlExpression::SimpleFactor() const {
  TQvlFactor* factor = SingleFactor();
  return factor != nullptr ? NodeAs<TQvlSimpleFactor>(*factor) : nullptr;
}

bool TQvlExpression::IsSimpleOperand() const {
  const TQvlSimpleFactor* factor = SimpleFactor();
  return factor && (factor->IsLiteral() || factor->IsParam());
}

bool TQvlExpression::IsAggregated() const {
  for (const TQvlExpression* e = this; e; e = e->FExpression.get())
    if (e->FTerm && e->FTerm->IsAggregated()) return true;
  return false;
}

bool TQvlExpression::IsColumnName() const { return !FExpression && FTerm && FTerm->IsColumnName(); }
bool TQvlExpression::IsPlainColumn() const { return !FExpression && FTerm && FTerm->IsPlainColumn(); }
bool TQvlExpression::IsLiteral() const { return !FExpression && FTerm && FTerm->IsLiteral(); }

bool TQvlExpression::IsConstant() const {
  for (const TQvlExpression* e = this; e; e = e->FExpression.get())
    if (!e->FTerm || !e->FTerm->IsConstant()) return false;
  return true;
}

String TQvlExpression::LiteralValue() const {
  return IsLiteral() ? FTerm->LiteralValue() : String();
}

AnsiString TQvlExpression::LiteralValueAnsi() const {
  return IsLiteral() ? FTerm->LiteralValueAnsi() : AnsiString();
}

String TQvlExpression::InvolvedTables() const {
  std::vector<String> names;
  for (const TQvlExpression* e = this; e; e = e->FExpression.get())
    if (e->FTerm) names.push_back(e->FTerm->InvolvedTables());
  return JoinInvolvedTables(names);
}

String TQvlExpression::SqlText() const {
  String text = FTerm ? FTerm->SqlText() : String();
  if (FExpression)
    text += (FOperator == dboMinus ? u" - (" : u" + (") + FExpression->SqlText() + u")";
  return text;
}

String TQvlExpression::QplText() const {
  String text = FTerm ? FTerm->EasyText() : String();
  if (FExpression)
    text += (FOperator == dboMinus ? u" - (" : u" + (") + FExpression->QplText() + u")";
  return text;
}

void TQvlExpression::Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                             const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  FCatalog = tree_access::ContextCatalog(Context);
  if (FTerm) FTerm->Prepare(Context, Options, OuterReferenceCallback);
  const TQvlDataType* termType = FTerm ? FTerm->DataType() : nullptr;
  if (!FExpression) {
    FDataType = termType;
    return;
  }
  FExpression->Prepare(Context, Options, OuterReferenceCallback);
  const TQvlDataType* restType = FExpression->DataType();
  FDataType = termType && restType
                  ? TQvlDataType::GetResultDataType(FOperator, termType, restType)
                  : nullptr;
  if (!FDataType) RaiseTypeMismatch(termType, restType);
  FDataType = JoinedTextType(FOperator, termType, restType, FDataType);
  FPerformer = QvlOperationPerformer(FOperator, termType, restType);
}

void TQvlExpression::CalculateChain(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) {
  if (!FExpression) {
    FTerm->Calculate(Result, RltnIdxs);
    return;
  }
  TQvlDataValue termValue;
  FTerm->Calculate(termValue, RltnIdxs);
  FExpression->Calculate(FIntermediateValue, RltnIdxs);
  TQvlDataType::InitValue(Result);
  QvlCalculateWith(FPerformer, FOperator, termValue, FIntermediateValue, Result,
                   FTerm->DataType(), FExpression->DataType(), FDataType);
}

void TQvlExpression::Calculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) {
  CalculateChain(Result, RltnIdxs);
  if (!Result.Assigned) throw EQvlNoValue(SqlText());
  if (IsOutOfRange(Result, FDataType)) RaiseEngineError(kMsgValueOutOfRange, SqlText());
}

void TQvlExpression::Calculate(TQvlDataValue& Result) {
  TQvlRltnIdxSet rltnIdxs;
  Calculate(Result, rltnIdxs);
}

void TQvlExpression::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  if (FTerm) FTerm->TraverseDepthFirst(Visitor);
  if (FExpression) FExpression->TraverseDepthFirst(Visitor);
}

void TQvlExpression::ReplaceAlias(StringView Alias, StringView InternalName) {
  for (TQvlExpression* e = this; e; e = e->FExpression.get())
    if (e->FTerm) e->FTerm->ReplaceAlias(Alias, InternalName);
}

void TQvlExpression::ConvertColumnsToOuterRefs() {
  for (TQvlExpression* e = this; e; e = e->FExpression.get())
    if (e->FTerm) e->FTerm->ConvertColumnsToOuterRefs();
}

void TQvlExpression::ResetAggregations() {
  for (TQvlExpression* e = this; e; e = e->FExpression.get())
    if (e->FTerm) e->FTerm->ResetAggregations();
}

void TQvlExpression::CalcAggregations() {
  for (TQvlExpression* e = this; e; e = e->FExpression.get())
    if (e->FTerm) e->FTerm->CalcAggregations();
}

bool TQvlExpression::IsSyntacticallyEqual(const TQvlExpression& Other) const {
  const TQvlExpression* a = this;
  const TQvlExpression* b = &Other;
  for (; a && b; a = a->FExpression.get(), b = b->FExpression.get()) {
    if (!a->FTerm || !b->FTerm || !a->FTerm->IsSyntacticallyEqual(*b->FTerm)) return false;
    if (a->FExpression && a->FOperator != b->FOperator) return false;
  }
  return !a && !b;
}

void TQvlExpression::SetReferenceExpression(const TQvlExpression& Other) {
  if (TQvlFactor* factor = SingleFactor()) factor->SetReferenceExpression(Other);
}

void TQvlExpression::SetComparedExpression(const TQvlExpression& Other) {
  if (TQvlFactor* factor = SingleFactor()) factor->SetComparedExpression(Other);
}

}  // namespace engine
