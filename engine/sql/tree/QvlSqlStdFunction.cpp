// The standard function nodes: construction, copies, argument types and
// texts. Their calculation and aggregation run on the scalar routines of the
// data functions, which this build does not have yet: they refuse with
// message 187.
#include "engine/sql/tree/QvlSqlStdFunction.h"

#include <array>

#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/sql/tree/QvlSqlDefinitionCommands.h"

namespace engine {

using enum TFunctionId;

namespace {

constexpr int16_t kNone = kQvlNoParameterType;
constexpr int16_t kFeatureNotSupported = 187;

struct TStdFunctionText {
  TFunctionId Id;
  StringView Sql;     // the SQL name
  StringView Native;  // the procedural-language name
};

// Functions written as NAME(arguments) in both texts.
constexpr std::array<TStdFunctionText, 34> kPlainTexts{{
    {sftMax, u"MAX", u"MAX"},
    {sftMin, u"MIN", u"MIN"},
    {sftFirst, u"FIRST", u"FIRST"},
    {sftLast, u"LAST", u"LAST"},
    {sftAvg, u"AVG", u"AVG"},
    {sftSum, u"SUM", u"SUM"},
    {sftCeiling, u"CEILING", u"Ceil"},
    {sftUpper, u"UPPER", u"UPPER"},
    {sftLower, u"LOWER", u"LOWER"},
    {sftFloor, u"FLOOR", u"Floor"},
    {sftFullTextRank, u"FULLTEXTRANK", u"FullTextRank"},
    {sftLog, u"LOG", u"Log"},
    {sftRealVal, u"REALVAL", u"RealVal"},
    {sftChr, u"CHR", u"Chr"},
    {sftLen, u"CHAR_LENGTH", u"Length"},
    {sftChar_Length, u"CHAR_LENGTH", u"Length"},
    {sftAbs, u"ABS", u"Abs"},
    {sftExp, u"EXP", u"Exp"},
    {sftFrac, u"FRAC", u"Frac"},
    {sftInt, u"INT", u"Int"},
    {sftRound, u"ROUND", u"Round"},
    {sftSqrt, u"SQRT", u"Sqrt"},
    {sftRandom, u"RANDOM", u"Random"},
    {sftLikeLower, u"", u""},
    {sftLikeUpper, u"", u""},
    {sftExchange, u"EXCHANGE", u"Exchange"},
    {sftFillStr, u"FILLSTR", u"FillStr"},
    {sftStr, u"STR", u"Str"},
    {sftDigitStr, u"DIGITSTR", u"DigitStr"},
    {sftNTimes, u"NTIMES", u"NTimes"},
    {sftExtractYear, u"YEAR", u"Year"},
    {sftExtractMonth, u"MONTH", u"Month"},
    {sftExtractDay, u"DAY", u"DAY"},
    {sftExtractWeekDay, u"WEEKDAY", u"WeekDayNo"},
}};

constexpr std::array<TStdFunctionText, 6> kExtractTexts{{
    {sftExtractWeekDayName, u"WEEKDAYNAME", u"DayOfWeek"},
    {sftExtractHour, u"HOUR", u"Hour"},
    {sftExtractMillisecond, u"MILLISECOND", u"Millisecond"},
    {sftExtractMinute, u"MINUTE", u"Minute"},
    {sftExtractSecond, u"SECOND", u"Second"},
    {sftExtractWeek, u"WEEK", u"Week"},
}};

bool IsExtract(TFunctionId Id) { return Id >= sftExtractYear && Id <= sftExtractWeek; }

const TStdFunctionText* FindText(TFunctionId Id) {
  for (const auto& t : kPlainTexts)
    if (t.Id == Id) return &t;
  for (const auto& t : kExtractTexts)
    if (t.Id == Id) return &t;
  return nullptr;
}

}  // namespace

TSqlStdFunction::TSqlStdFunction(TFunctionId FunctionId) : FSqlFunction(FunctionId) {}

TSqlStdFunction::TSqlStdFunction(const TSqlStdFunction& Source)
    : TQvlFunction(Source), FSqlFunction(Source.FSqlFunction) {}

TSqlStdFunction::~TSqlStdFunction() = default;

bool TSqlStdFunction::IsAggregation() const {
  const auto id = static_cast<int>(FSqlFunction);
  return (id >= 1 && id <= 8) || FSqlFunction == sftCount || FSqlFunction == sftPick;
}

int16_t TSqlStdFunction::GetParameterColumnType(int32_t Index) const {
  static constexpr std::array<int16_t, 6> kStr{3, 20, 20, 18, 18, 18};
  static constexpr std::array<int16_t, 3> kSubString{18, 20, 20};
  const auto at = [Index](std::span<const int16_t> types) {
    return Index >= 0 && static_cast<size_t>(Index) < types.size() ? types[Index] : kNone;
  };
  switch (FSqlFunction) {
    case sftCeiling: case sftFloor: case sftLog: case sftRealVal: case sftAbs: case sftExp:
    case sftFrac: case sftInt: case sftRound: case sftSqrt: case sftDigitStr:
      return Index == 0 ? 3 : kNone;
    case sftUpper: case sftLower: case sftTrimBoth: case sftTrimLeading: case sftTrimTrailing:
    case sftLen: case sftChar_Length: case sftLikeLower: case sftLikeUpper:
      return Index == 0 ? 18 : kNone;
    case sftChr: case sftRandom: case sftCurrentRecordId:
      return Index == 0 ? 20 : kNone;
    case sftExchange:
      return Index == 0 || Index == 1 ? 18 : kNone;
    case sftFillStr: case sftNTimes:
      return Index == 0 ? 18 : (Index == 1 ? 20 : kNone);
    case sftSubString: return at(kSubString);
    case sftStr: return at(kStr);
    case sftCast: return Index == 1 ? 20 : kNone;
    default:
      if (IsExtract(FSqlFunction)) return Index == 0 ? 17 : kNone;
      return kNone;
  }
}

void TSqlStdFunction::DoCalculate(TQvlDataValue&, TQvlRltnIdxSet&) {
  throw ESqlCommand(kFeatureNotSupported, SqlText());
}

void TSqlStdFunction::ResetAggregations() {
  for (const auto& argument : FArgumentList) argument->ResetAggregations();
  if (IsAggregation()) throw ESqlCommand(kFeatureNotSupported, SqlText());
}

void TSqlStdFunction::CalcAggregations() {
  if (IsAggregation()) throw ESqlCommand(kFeatureNotSupported, SqlText());
}

String TSqlStdFunction::ArgumentListText() const {
  if (FArgumentList.empty()) return String();
  String text = u"(";
  for (size_t i = 0; i < FArgumentList.size(); ++i) {
    if (i > 0) text += u", ";
    text += FArgumentList[i]->SqlText();
  }
  return text + u")";
}

String TSqlStdFunction::SqlText() const {
  const auto arg = [this](int32_t i) {
    const TQvlExpression* e = GetArgument(i);
    return e ? e->SqlText() : String();
  };
  switch (FSqlFunction) {
    case sftMaxN: return u"MAXN(" + arg(0) + u", 2)";
    case sftMinN: return u"MINN(" + arg(0) + u", 2)";
    case sftCount: {
      const TQvlExpression* e = GetArgument(0);
      return e && e->IsLiteral() ? String(u"COUNT(*)") : u"COUNT(" + arg(0) + u")";
    }
    case sftSubString: {
      String text = u"SUBSTRING(" + arg(0) + u" FROM " + arg(1);
      if (ArgumentCount() > 2) text += u" FOR " + arg(2);
      return text + u")";
    }
    case sftTrimBoth: return u"TRIM(BOTH " + arg(1) + u" FROM " + arg(0) + u")";
    case sftTrimLeading: return u"TRIM(LEADING " + arg(1) + u" FROM " + arg(0) + u")";
    case sftTrimTrailing: return u"TRIM(TRAILING " + arg(1) + u" FROM " + arg(0) + u")";
    case sftCurrent_Date: return u"CURRENT_DATE";
    case sftCurrent_Time: return u"CURRENT_TIME";
    case sftCurrent_Timestamp: return u"CURRENT_TIMESTAMP";
    case sftCurrentRecordId: {
      const String a = arg(0);
      return u"CURRENTRECORDID(" + (a.size() >= 2 ? a.substr(1, a.size() - 2) : String()) + u")";
    }
    default: break;
  }
  const TStdFunctionText* t = FindText(FSqlFunction);
  if (!t) return String();
  if (IsExtract(FSqlFunction)) return u"EXTRACT(" + String(t->Sql) + u" FROM " + arg(0) + u")";
  return String(t->Sql) + ArgumentListText();
}

String TSqlStdFunction::EasyText() const {
  const auto arg = [this](int32_t i) {
    const TQvlExpression* e = GetArgument(i);
    return e ? e->QplText() : String();
  };
  String args;
  if (!FArgumentList.empty()) {
    args = u"(";
    for (size_t i = 0; i < FArgumentList.size(); ++i) {
      if (i > 0) args += u", ";
      args += FArgumentList[i]->QplText();
    }
    args += u")";
  }
  switch (FSqlFunction) {
    case sftMaxN: return u"MAXN(" + arg(0) + u", 2)";
    case sftMinN: return u"MINN(" + arg(0) + u", 2)";
    case sftCount: return arg(0) == u"*" ? String(u"COUNT(0)") : u"COUNT(" + arg(0) + u")";
    case sftPick: return u"PICK(" + arg(0) + u", " +
                         (static_cast<const TSqlPickFunction*>(this)->PickCondition()
                              ? static_cast<const TSqlPickFunction*>(this)->PickCondition()->EasyText()
                              : String()) +
                         u")";
    case sftSubString: {
      String text = u"RightStr(" + arg(0) + u", Length(" + arg(0) + u") - " + arg(1) + u" + 1)";
      if (ArgumentCount() > 2) text = u"LeftStr(" + text + u"," + arg(2) + u")";
      return text;
    }
    case sftTrimBoth: return u"LTrim(RTrim(" + arg(0) + u", " + arg(1) + u"), " + arg(1) + u")";
    case sftTrimLeading: return u"LTrim(" + arg(0) + u", " + arg(1) + u")";
    case sftTrimTrailing: return u"RTrim(" + arg(0) + u", " + arg(1) + u")";
    case sftCurrent_Date: return u"Today";
    case sftCurrent_Time: return u"Now";
    case sftCurrent_Timestamp: return u"CombineDateTime(Today, Now)";
    case sftCurrentRecordId: return u"CurrentRecordId(" + arg(0) + u")";
    default: break;
  }
  const TStdFunctionText* t = FindText(FSqlFunction);
  return t ? String(t->Native) + args : String();
}

std::unique_ptr<TQvlFunction> TSqlStdFunction::Clone() const {
  return std::unique_ptr<TQvlFunction>(new TSqlStdFunction(*this));
}

bool TSqlStdFunction::IsSyntacticallyEqual(const TQvlFunction& Other) const {
  const auto* other = dynamic_cast<const TSqlStdFunction*>(&Other);
  return other && other->FSqlFunction == FSqlFunction && TQvlFunction::IsSyntacticallyEqual(Other);
}

// ---------------------------------------------------------------------------
// CAST, PICK, CURRENTRECORDID

TSqlCastFunction::TSqlCastFunction() : TSqlStdFunction(sftCast) {}

TSqlCastFunction::TSqlCastFunction(const TSqlCastFunction& Source)
    : TSqlStdFunction(Source), FReverseConversion(Source.FReverseConversion) {
  if (Source.FTargetType) FTargetType = Source.FTargetType->CreateCopy();
}

TSqlCastFunction::~TSqlCastFunction() = default;

void TSqlCastFunction::SetTargetType(std::unique_ptr<TQvlSqlColumnDefinition> Value) {
  FTargetType = std::move(Value);
}

String TSqlCastFunction::SqlText() const {
  const TQvlExpression* a = GetArgument(0);
  String text = u"CAST(" + (a ? a->SqlText() : String()) + u" AS ";
  if (FTargetType) {
    text += SqlTypeName(FTargetType->SqlType());
    switch (FTargetType->SqlType()) {
      case TQvlSqlType::sqlChar: case TQvlSqlType::sqlVarChar: case TQvlSqlType::sqlWChar:
      case TQvlSqlType::sqlVarWChar:
        text += u"(" + platform::rtl::IntToStr(FTargetType->Size()) + u")";
        break;
      default: break;
    }
  }
  return text + u")";
}

std::unique_ptr<TQvlFunction> TSqlCastFunction::Clone() const {
  return std::unique_ptr<TQvlFunction>(new TSqlCastFunction(*this));
}

TSqlPickFunction::TSqlPickFunction() : TSqlStdFunction(sftPick) {}

TSqlPickFunction::TSqlPickFunction(const TSqlPickFunction& Source) : TSqlStdFunction(Source) {
  if (Source.FPickCondition) FPickCondition = Source.FPickCondition->CreateCopy();
}

TSqlPickFunction::~TSqlPickFunction() = default;

void TSqlPickFunction::SetPickCondition(std::unique_ptr<TQvlSearchCondition> Value) {
  FPickCondition = std::move(Value);
}

String TSqlPickFunction::SqlText() const {
  const TQvlExpression* a = GetArgument(0);
  return u"PICK(" + (a ? a->SqlText() : String()) + u" AT " +
         (FPickCondition ? FPickCondition->SqlText() : String()) + u")";
}

std::unique_ptr<TQvlFunction> TSqlPickFunction::Clone() const {
  return std::unique_ptr<TQvlFunction>(new TSqlPickFunction(*this));
}

TSqlCurrentRecordIdFunction::TSqlCurrentRecordIdFunction() : TSqlStdFunction(sftCurrentRecordId) {}

TSqlCurrentRecordIdFunction::TSqlCurrentRecordIdFunction(const TSqlCurrentRecordIdFunction& Source)
    : TSqlStdFunction(Source), FContext(Source.FContext), FRltnIdx(Source.FRltnIdx) {}

TSqlCurrentRecordIdFunction::~TSqlCurrentRecordIdFunction() = default;

std::unique_ptr<TQvlFunction> TSqlCurrentRecordIdFunction::Clone() const {
  return std::unique_ptr<TQvlFunction>(new TSqlCurrentRecordIdFunction(*this));
}

}  // namespace engine
