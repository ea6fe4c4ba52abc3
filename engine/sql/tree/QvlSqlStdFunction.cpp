// The standard function nodes: preparation (result types, implied
// arguments), calculation on the scalar value routines, the running values
// of the aggregates, CAST, PICK and CURRENTRECORDID, and both texts.
#include "engine/sql/tree/QvlSqlStdFunction.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "engine/sql/pl/QvlDataFuncRoutines.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/sql/tree/QvlSqlDefinitionCommands.h"
#include "engine/sql/tree/QvlTreeAccess.h"
#include "engine/storage/base/QvlTextUtils.h"
#include "engine/storage/types/QvlEnumType.h"
#include "engine/storage/types/QvlStringType.h"

namespace engine {

using enum TFunctionId;

namespace {

// What GetParameterColumnType answers for an argument position whose type the function does not
// fix, including positions past its last argument.
constexpr int16_t kNone = kQvlNoParameterType;
// The level of the types that Plain and Text look up. HoldingTextType does not use it: it keeps
// the level of the type it replaces.
constexpr int16_t kLevel = 6;

// One row of the tables that FindText scans. Both names may be empty, as for the two LIKE bounds.
// SqlText then writes only the argument list, and BareName falls back to a general word.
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

// The remaining parts of a date or time; YEAR, MONTH, DAY and WEEKDAY stand in the table above.
// The split has no effect on the texts, because FindText searches both tables and SqlText chooses
// the EXTRACT form by IsExtract, not by table.
constexpr std::array<TStdFunctionText, 6> kExtractTexts{{
    {sftExtractWeekDayName, u"WEEKDAYNAME", u"DayOfWeek"},
    {sftExtractHour, u"HOUR", u"Hour"},
    {sftExtractMillisecond, u"MILLISECOND", u"Millisecond"},
    {sftExtractMinute, u"MINUTE", u"Minute"},
    {sftExtractSecond, u"SECOND", u"Second"},
    {sftExtractWeek, u"WEEK", u"Week"},
}};

// Relies on the order of the enumeration: the extract ids must stay together between these two. An
// id inserted in that range would be written as EXTRACT and given the extract parameter type.
bool IsExtract(TFunctionId Id) { return Id >= sftExtractYear && Id <= sftExtractWeek; }

// A linear search, null for the ids in neither table, such as COUNT, PICK, CAST, SUBSTRING and the
// three TRIM forms. Callers must test the result, since those ids get their texts from their own
// cases.
const TStdFunctionText* FindText(TFunctionId Id) {
  for (const auto& t : kPlainTexts)
    if (t.Id == Id) return &t;
  for (const auto& t : kExtractTexts)
    if (t.Id == Id) return &t;
  return nullptr;
}

}  // namespace

TSqlStdFunction::TSqlStdFunction(TFunctionId FunctionId) : FSqlFunction(FunctionId) {}

// Copies the function and its types but not the running values, so a copy never shares or releases
// the accumulated state of its source. The two type pointers are shared between both nodes.
TSqlStdFunction::TSqlStdFunction(const TSqlStdFunction& Source)
    : TQvlFunction(Source),
      FSqlFunction(Source.FSqlFunction),
      FDataType1(Source.FDataType1),
      FDataType2(Source.FDataType2) {}

// The values' own buffers go with them; their types only release what they
// hold beyond that.
TSqlStdFunction::~TSqlStdFunction() {
  // Works on FOwnValues and not through FRunning, because FRunning can be pointing at values kept
  // outside this node, which are not this node's to release.
  if (FDataType1) FDataType1->DoneValue(FOwnValues.Value1);
  if (FDataType2) FDataType2->DoneValue(FOwnValues.Value2);
}

bool TSqlStdFunction::IsAggregation() const {
  // The test uses the numeric values of the ids, so renumbering the enumeration changes which
  // functions count as aggregates. COUNT and PICK lie outside the range and are named separately.
  // CalcAggregations does nothing for an id that fails this test.
  const auto id = static_cast<int>(FSqlFunction);
  return (id >= 1 && id <= 8) || FSqlFunction == sftCount || FSqlFunction == sftPick;
}

// Gives the column type code expected at an argument position, counted from 0. For STR, index 1
// gives 20, index 5 gives 18 and index 6 gives kNone; a negative index gives kNone too.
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
    case sftNTimes:
      return Index == 0 ? 18 : (Index == 1 ? 20 : kNone);
    case sftFillStr:  // text, pattern, count: what its routine reads
      return Index == 0 || Index == 1 ? 18 : (Index == 2 ? 20 : kNone);
    case sftSubString: return at(kSubString);
    case sftStr: return at(kStr);
    case sftCast: return Index == 1 ? 20 : kNone;
    default:
      if (IsExtract(FSqlFunction)) return Index == 0 ? 17 : kNone;
      return kNone;
  }
}

namespace {

const TQvlDataType* Plain(int16_t ColumnType, bool Nullable) {
  return TQvlDataType::GetDataType(ColumnType, Nullable, kLevel);
}

const TQvlDataType* Text(int16_t ColumnType, bool Nullable, int32_t Size,
                         StringView Collation = StringView()) {
  return TQvlDataType::GetStringType(ColumnType, Nullable, Size, Collation, kLevel);
}

// Ids that take arguments: all but the current date and time and the ids
// the parser always replaces.
bool NeedsArguments(TFunctionId Id) {
  // The default is true, so a new id that takes no arguments has to be listed here, or Prepare
  // refuses it with a syntax error.
  switch (Id) {
    case sftNone: case sftExtract: case sftTrim: case sftCurrent_Date: case sftCurrent_Time:
    case sftCurrent_Timestamp:
      return false;
    default:
      return true;
  }
}

// The name of a function written without its arguments.
StringView BareName(TFunctionId Id) {
  switch (Id) {
    case sftCount: return u"COUNT";
    case sftPick: return u"PICK";
    case sftMaxN: return u"MAXN";
    case sftMinN: return u"MINN";
    case sftSubString: return u"SUBSTRING";
    case sftTrimBoth: case sftTrimLeading: case sftTrimTrailing: return u"TRIM";
    case sftCast: return u"CAST";
    case sftCurrentRecordId: return u"CURRENTRECORDID";
    default: break;
  }
  const TStdFunctionText* t = FindText(Id);
  // The empty names of the LIKE bounds are treated like a missing entry, so that the syntax error
  // in Prepare never carries an empty name.
  return t && !t->Sql.empty() ? t->Sql : StringView(u"FUNCTION");
}

// The routine of a scalar id; none for the ids without one.
data_routines::TQvlDataRoutine ScalarRoutine(TFunctionId Id) {
  using namespace data_routines;
  switch (Id) {
    case sftCeiling: return CalcCeiling;
    case sftFloor: return CalcFloor;
    case sftLog: return CalcLog;
    case sftSqrt: return CalcSqrt;
    case sftExp: return CalcExp;
    case sftFrac: return CalcFrac;
    case sftAbs: return CalcAbs;
    case sftInt: return CalcInt;
    case sftRound: return CalcRound;
    case sftRandom: return CalcRandom;
    case sftRealVal: return CalcRealVal;
    case sftChr: return CalcChr;
    case sftLen: case sftChar_Length: return CalcLength;
    case sftUpper: return CalcUpper;
    case sftLower: return CalcLower;
    case sftExtractYear: return CalcExtractYear;
    case sftExtractMonth: return CalcExtractMonth;
    case sftExtractDay: return CalcExtractDay;
    case sftExtractWeekDay: return CalcExtractWeekDay;
    case sftExtractWeekDayName: return CalcExtractWeekDayName;
    case sftExtractHour: return CalcExtractHour;
    case sftExtractMillisecond: return CalcExtractMillisecond;
    case sftExtractMinute: return CalcExtractMinute;
    case sftExtractSecond: return CalcExtractSecond;
    case sftExtractWeek: return CalcExtractWeek;
    case sftSubString: return CalcSubString;
    case sftTrimBoth: return CalcTrimBoth;
    case sftTrimLeading: return CalcTrimLeading;
    case sftTrimTrailing: return CalcTrimTrailing;
    case sftExchange: return CalcExchange;
    case sftFillStr: return CalcFillStr;
    case sftStr: return CalcStr;
    case sftDigitStr: return CalcDigitStr;
    case sftNTimes: return CalcNTimes;
    case sftCurrent_Date: return CalcCurrentDate;
    case sftCurrent_Time: return CalcCurrentTime;
    case sftCurrent_Timestamp: return CalcCurrentTimestamp;
    // These ids get their values elsewhere: the aggregates from the running values and the LIKE
    // bounds directly in DoCalculate, CAST and CURRENTRECORDID in their own overrides. A new
    // scalar id without a case here would give NULL or its type's default on every row.
    default: return nullptr;
  }
}

// The most arguments a standard function has (STR's six).
constexpr size_t kMaxStdArguments = 8;

// The value of a whole-number literal argument; none for any other
// argument. A negative literal gives 0: no count below 1 lengthens a text.
std::optional<int64_t> LiteralCount(const TQvlExpression* Argument) {
  // An empty result means that the count is unknown during preparation, for example because it
  // comes from a column. GrownTextType turns that into "no bound".
  const TQvlSimpleFactor* factor = Argument != nullptr ? Argument->SimpleFactor() : nullptr;
  if (factor == nullptr || !factor->IsLiteral()) return std::nullopt;
  const TQvlDataType* type = factor->DataType();
  const TQvlDataValue& value = factor->LiteralDataValue();
  if (type == nullptr || !IsIntegerTypeCode(type->ColumnType()) || !value.Assigned || type->IsNull(value))
    return std::nullopt;
  // The sign is kept apart from the literal's value, so -5 would be read here as 5 without the
  // test of Sign.
  return factor->Sign() == TSqlFactorSign::sfsMinus ? 0 : std::max<int64_t>(type->GetInteger(value), 0);
}

// A * B, or -1 (no bound) when either is -1 or the product is beyond any
// text a routine builds.
int64_t MostProduct(int64_t A, int64_t B) {
  if (A < 0 || B < 0) return -1;
  // Divides instead of multiplying first, so the check itself cannot overflow. With integer
  // division, A > Max / B holds exactly when A * B > Max. A zero B skips the division and gives
  // the product 0.
  if (B != 0 && A > kQvlMaxBuiltTextLength / B) return -1;
  return A * B;
}

bool IsWideText(const TQvlDataType* Type) {
  return Type != nullptr && (Type->ColumnType() == kQvlTypeWideString || Type->ColumnType() == kQvlTypeWideMemo);
}

// The type of a text result that its rule types Declared and that takes at
// most Most characters (-1: no bound known): Declared while it holds them,
// else a string of its kind that does (unbounded past the longest bounded
// string), so that a function never refuses its own result.
const TQvlDataType* HoldingTextType(const TQvlDataType* Declared, int64_t Most) {
  // A missing type is passed on as missing, for callers that have not found the argument's type.
  if (Declared == nullptr) return nullptr;
  const bool isChar = Declared->ColumnType() == kQvlTypeChar;
  const auto* text = dynamic_cast<const TQvlStringType*>(Declared);
  // Types that are neither a single character nor a bounded string have no limit to outgrow and
  // are returned unchanged.
  if (!isChar && (text == nullptr || text->IsUnbounded())) return Declared;
  // A character type holds exactly one character. For a string declared with 255, a Most of 60
  // keeps the declared type, while 1000 goes on to a longer one.
  if (Most >= 0 && Most <= (isChar ? 1 : text->MaxLength())) return Declared;
  // A character that must grow becomes a plain string without a collation. A string keeps its own
  // code and collation, so comparisons of the result follow the same rules as before.
  const int16_t code = isChar ? kQvlTypeString : text->ColumnType();
  const StringView collation = isChar ? StringView() : StringView(text->CollationName());
  // Size 0 asks for the unbounded string. It is used when no bound is known, and when the bound
  // would not fit the 32-bit size that the other look-up takes.
  if (Most < 0 || Most > std::numeric_limits<int32_t>::max())
    return TQvlDataType::GetStringType(code, Declared->Nullable(), 0, collation, Declared->Level());
  return TQvlDataType::GetApproxStringType(code, Declared->Nullable(), static_cast<int32_t>(Most), collation,
                                           Declared->Level());
}

// The result type of a function whose text may outgrow the type its rule
// gives (Declared): the characters it can take at most are worked out from
// its arguments' types and literal counts (see HoldingTextType).
const TQvlDataType* GrownTextType(const TSqlStdFunction& F, const TQvlDataType* Declared) {
  // Both helpers accept a position past the last argument, which gives no type or no count, so the
  // cases below need not check how many arguments were written.
  const auto type = [&F](int32_t Index) {
    return Index < F.ArgumentCount() && F.GetArgument(Index) != nullptr ? F.GetArgument(Index)->DataType()
                                                                      : nullptr;
  };
  const auto count = [&F](int32_t Index) {
    return LiteralCount(Index < F.ArgumentCount() ? F.GetArgument(Index) : nullptr);
  };
  const TQvlDataType* a = type(0);
  if (Declared == nullptr || a == nullptr) return Declared;
  const bool wide = IsWideText(Declared);
  // Measured in the units of the result, wide or 8-bit, because the same text can need more units
  // in an 8-bit result. A negative length means no bound and must not enter a product or a maximum
  // as a number.
  const int64_t mostA = MostTextLength(a, wide);
  // The largest count a literal gives, or none.
  const auto most = [](const std::optional<int64_t>& N) { return N ? *N : int64_t{-1}; };
  switch (F.SqlFunction()) {
    case sftExchange: {
      // Each replaced piece is at least one character and gives way to the
      // replacement's characters.
      const int64_t mostNew = type(2) != nullptr ? MostTextLength(type(2), wide) : 0;
      // A text of at most 10 characters with a replacement of at most 4 can grow to 40. With an
      // empty replacement the factor is still 1, since a text in which nothing is found keeps its
      // full length.
      return HoldingTextType(Declared, mostNew < 0 ? -1 : MostProduct(mostA, std::max<int64_t>(mostNew, 1)));
    }
    case sftFillStr: {
      // Left as it is, or filled up to the count with the pattern's
      // characters, which an 8-bit result may take as several bytes each.
      const TQvlDataType* pattern = type(1);
      // True when an 8-bit result is filled from a pattern that is not itself 8-bit string or
      // character text. Each pattern character is then counted with the most bytes it can take.
      const bool narrow = pattern != nullptr && !wide && pattern->ColumnType() != kQvlTypeString &&
                          pattern->ColumnType() != kQvlTypeChar;
      // A text of at most 10 filled to a literal count of 25 takes at most 25; with a count of 5
      // the bound stays 10, because the text is never shortened. A count that is not a literal
      // makes this -1 and the result unbounded.
      const int64_t filled = MostProduct(most(count(2)), narrow ? kQvlMostBytesPerUnit : 1);
      return HoldingTextType(Declared, mostA < 0 || filled < 0 ? -1 : std::max(mostA, filled));
    }
    case sftNTimes:
      // A text of at most 20 repeated a literal 3 times needs 60 and stays in the declared 255;
      // repeated 50 times it needs 1000 and gets a longer type. Without a literal count the result
      // is unbounded.
      return HoldingTextType(Declared, MostProduct(mostA, most(count(1))));
    case sftStr:
      if (a->ColumnType() == kQvlTypeEnum) return HoldingTextType(Declared, mostA);
      // A second argument that is not a literal is taken as the largest 32-bit value, so the bound
      // covers whatever a row may supply. The clamp keeps larger literals within the range of the
      // cast.
      return HoldingTextType(Declared, MostFormattedNumberLength(static_cast<int32_t>(
                                           std::clamp<int64_t>(count(1).value_or(INT32_MAX), 0, INT32_MAX))));
    // An integer argument has at most 19 digits (digits10 is 18, plus one) and a double at most
    // 309 (308 plus one). The word lengths are worked out by MostDigitStrLength.
    case sftDigitStr:
      // One word per digit of the whole number.
      return HoldingTextType(Declared, data_routines::MostDigitStrLength(
                                           IsIntegerTypeCode(a->ColumnType())
                                               ? std::numeric_limits<int64_t>::digits10 + 1
                                               : std::numeric_limits<double>::max_exponent10 + 1));
    default:
      return Declared;
  }
}

}  // namespace

// Brings the node back to its own, empty running values. It must run while FDataType1 and
// FDataType2 are still the types that the values were made with, since only those can release what
// the values hold.
void TSqlStdFunction::ReleaseRunningValues() {
  FRunning = &FOwnValues;
  if (FDataType1) FDataType1->DoneValue(FRunning->Value1);
  if (FDataType2) FDataType2->DoneValue(FRunning->Value2);
  TQvlDataType::InitValue(FRunning->Value1);
  TQvlDataType::InitValue(FRunning->Value2);
}

// Completes a call written with optional arguments left out, so that the routines can rely on a
// fixed number of them. It runs after the base class has prepared the written arguments, hence
// each added literal is prepared on its own. A second Prepare finds the arguments present and adds
// nothing.
void TSqlStdFunction::AddImpliedArguments(
    TQplContext* Context, TQvlPrepareOptions Options,
    const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  const auto add = [&](String Text, int16_t ColumnType) {
    AddPreparedArgument(TQvlExpression::CreateLiteral(std::move(Text), ColumnType), Context,
                        Options, OuterReferenceCallback);
  };
  switch (FSqlFunction) {
    case sftSubString:
      if (ArgumentCount() == 2) add(u"-1", kQvlTypeLongInt);
      break;
    case sftTrimBoth: case sftTrimLeading: case sftTrimTrailing:
      if (ArgumentCount() == 1) add(String(), kQvlTypeString);
      break;
    case sftStr:
      // The count grows with each added argument, which ends the loop and selects the kind. STR
      // with one written argument gets two integer zeros and then three string literals, in line
      // with the types that GetParameterColumnType gives for those positions.
      while (ArgumentCount() < 6)
        add(ArgumentCount() < 3 ? String(u"0") : String(),
            ArgumentCount() < 3 ? kQvlTypeLongInt : kQvlTypeString);
      break;
    default: break;
  }
}

// Chooses the result type by function and by the type of the first argument. It must run after the
// arguments are prepared and completed, as it reads their types and, through GrownTextType, their
// literal counts.
const TQvlDataType* TSqlStdFunction::StdResultType() const {
  const TQvlExpression* first = GetArgument(0);
  const TQvlDataType* a = first ? first->DataType() : nullptr;
  // An argument without a known type is taken as nullable, the choice that leaves room for a NULL
  // result.
  const bool nullableA = !a || a->Nullable();
  const TQvlDataType* doubleOfA = Plain(kQvlTypeFloat, nullableA);
  switch (FSqlFunction) {
    case sftMax: case sftMin: case sftMaxN: case sftMinN: case sftFirst: case sftLast:
    case sftPick:
      // Nullable even when the argument is not, because a group without any value has no maximum,
      // first value or pick.
      return a ? a->GetNullableType(true) : nullptr;
    case sftAvg: return Plain(kQvlTypeFloat, true);
    case sftSum:
      // Integers of every size are summed in 64 bits, so a sum of small integers does not overflow
      // the column's own type. Both result types are nullable, which AddToRunningSum requires.
      // Arguments that are neither integer nor Float are refused here, during preparation.
      if (a && IsIntegerTypeCode(a->ColumnType())) return Plain(kQvlTypeInt64, true);
      if (a && a->ColumnType() == kQvlTypeFloat) return Plain(kQvlTypeFloat, true);
      throw EQvlEngine(kMsgTypeMismatch, u"AVG");
    // These give NULL for some values of any argument, so their result can
    // always be NULL.
    case sftCeiling: case sftFloor: case sftLog: case sftSqrt:
      return Plain(kQvlTypeFloat, true);
    case sftRealVal: case sftAbs: case sftExp: case sftFrac: case sftInt: case sftRound:
      return doubleOfA;
    // Not nullable: the count of an empty group is 0, which DoCalculate obtains as the default of
    // this type.
    case sftCount: return Plain(kQvlTypeLongInt, false);
    case sftUpper: case sftLower: case sftSubString: case sftTrimBoth: case sftTrimLeading:
    case sftTrimTrailing: case sftLikeLower: case sftLikeUpper:
      // The argument's own type object is returned, with its length, collation and nullability.
      // For the LIKE bounds DoCalculate relies on this when it fills the upper bound to the type's
      // full length.
      return a;
    case sftExchange: case sftFillStr:
      return GrownTextType(*this, a);
    case sftExtractYear: case sftExtractMonth: case sftExtractDay: case sftExtractWeekDay:
    case sftExtractHour: case sftExtractMillisecond: case sftExtractMinute:
    case sftExtractSecond: case sftExtractWeek:
      return Plain(kQvlTypeLongInt, true);
    case sftExtractWeekDayName: return Text(kQvlTypeWideString, true, 20, u"English");
    case sftFullTextRank: return Plain(kQvlTypeByte, true);
    case sftChr: return Text(kQvlTypeWideString, nullableA, 1);
    case sftLen: case sftChar_Length: return Plain(kQvlTypeLongInt, nullableA);
    case sftRandom: return Plain(kQvlTypeInt64, nullableA);
    case sftStr:
      // An enum gives wide text and every other argument 8-bit text. The 40 characters are only
      // the starting size; GrownTextType replaces the type when the argument can need more.
      return GrownTextType(*this, a && a->ColumnType() == kQvlTypeEnum ? Text(kQvlTypeWideString, nullableA, 40)
                                                                      : Text(kQvlTypeString, nullableA, 40));
    case sftDigitStr: case sftNTimes: return GrownTextType(*this, Text(kQvlTypeString, nullableA, 255));
    case sftCurrent_Date: return Plain(kQvlTypeDate, false);
    case sftCurrent_Time: return Plain(kQvlTypeTime, false);
    case sftCurrent_Timestamp: return Plain(kQvlTypeDateTime, false);
    case sftCurrentRecordId: return Plain(kQvlTypeLongInt, false);
    default: return nullptr;  // none, EXTRACT and TRIM unreplaced; CAST sets its own
  }
}

// Prepares the node in a fixed order: arguments first, then the implied ones, then the result type
// that depends on both, and last the types of the running values. It may be called again on the
// same node.
void TSqlStdFunction::Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                              const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  // The parser builds a function written without parentheses bare; its
  // texts and routine would read a missing argument.
  if (ArgumentCount() == 0 && NeedsArguments(FSqlFunction))
    throw ESqlCommand(kMsgExpressionSyntax, BareName(FSqlFunction));
  TQvlFunction::Prepare(Context, Options, OuterReferenceCallback);
  AddImpliedArguments(Context, Options, OuterReferenceCallback);
  FResultType = StdResultType();
  // Has to come before the two types are cleared, because the old values can only be released
  // through the types that made them.
  ReleaseRunningValues();
  FDataType1 = nullptr;
  FDataType2 = nullptr;
  switch (FSqlFunction) {
    // These functions accumulate in their result type, so the final value needs no change of kind.
    // The second value of MAXN and MINN gets its type later, in ResetRunningValues.
    case sftMax: case sftMin: case sftMaxN: case sftMinN: case sftFirst: case sftLast:
    case sftPick: case sftSum: case sftCount:
      FDataType1 = FResultType;
      break;
    // AVG keeps a sum in the first value and the number of summed rows in the second. The sum is
    // Float even for integer arguments.
    case sftAvg:
      FDataType1 = Plain(kQvlTypeFloat, true);
      FDataType2 = Plain(kQvlTypeLongInt, false);
      break;
    default: break;
  }
}

// Produces the value of one call. Aggregates answer from their running values and do not look at
// their arguments, which CalcAggregations has already taken in row by row. The other functions
// calculate their arguments and hand them to a routine.
void TSqlStdFunction::DoCalculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) {
  switch (FSqlFunction) {
    // Returns before Result is initialised, so for these ids it stays exactly as the caller passed
    // it.
    case sftNone: case sftExtract: case sftTrim:
      return;
    // The grouping execution feeds their running values (see CalcAggregations).
    case sftMaxN: case sftMinN: case sftFirst: case sftLast: case sftPick: {
      TQvlDataType::InitValue(Result);
      // The first value of MAXN and MINN is the best one and only a stepping stone; the answer is
      // the second. A group with a single distinct value therefore gives NULL.
      const TQvlDataValue& value =
          FSqlFunction == sftMaxN || FSqlFunction == sftMinN ? FRunning->Value2 : FRunning->Value1;
      if (!FDataType1 || TQvlDataType::IsEmpty(value) || FDataType1->IsNull(value))
        FResultType->SetNull(Result);
      else
        FResultType->ConvertFrom(Result, value, FDataType1);
      return;
    }
    case sftMax: case sftMin: case sftSum: case sftCount:
      TQvlDataType::InitValue(Result);
      // An empty running value means that nothing was reset or fed. COUNT, whose type is not
      // nullable, then gives its default, and the others give NULL.
      if (!FDataType1 || TQvlDataType::IsEmpty(FRunning->Value1))
        FResultType->SetNullOrDefault(Result);
      else
        FResultType->ConvertFrom(Result, FRunning->Value1, FDataType1);
      return;
    case sftAvg: {
      TQvlDataType::InitValue(Result);
      // A count of 0 gives NULL and so never reaches the division. With rows 2 and 5 the sum is 7,
      // the count 2 and the result 3.5.
      const bool none = !FDataType1 || TQvlDataType::IsEmpty(FRunning->Value1) ||
                        FDataType1->IsNull(FRunning->Value1) || TQvlDataType::IsEmpty(FRunning->Value2) ||
                        FDataType2->GetInteger(FRunning->Value2) == 0;
      if (none) return FResultType->SetNull(Result);
      FResultType->SetDouble(Result, FDataType1->GetDouble(FRunning->Value1) /
                                         static_cast<double>(FDataType2->GetInteger(FRunning->Value2)));
      return;
    }
    default: break;
  }
  TQvlDataType::InitValue(Result);
  if (!FResultType) return;
  // When the arguments cannot all be calculated to values the routine is not run, so the routines
  // need not deal with that case themselves.
  if (!CalculateArguments(RltnIdxs)) return FResultType->SetNullOrDefault(Result);
  // The arrays only point at the result values and types of the arguments. Nothing is copied, and
  // the views in args are valid only until the arguments are calculated again.
  std::array<const TQvlDataValue*, kMaxStdArguments> values{};
  std::array<const TQvlDataType*, kMaxStdArguments> types{};
  // Arguments beyond the array size are left out instead of being written past its end. A function
  // with more than eight arguments needs a larger kMaxStdArguments.
  const size_t count = std::min(static_cast<size_t>(ArgumentCount()), kMaxStdArguments);
  for (size_t i = 0; i < count; ++i) {
    TQvlExpression& argument = *FArgumentList[i];
    values[i] = &argument.ResultValue();
    types[i] = argument.DataType();
  }
  const TQvlRoutineArgs args{std::span(values.data(), count), std::span(types.data(), count)};
  // The bounds of a LIKE pattern are text of the result's own type. A second argument is the
  // escape text, of which only the first character counts; 0 stands for no escape character.
  if (FSqlFunction == sftLikeLower || FSqlFunction == sftLikeUpper) {
    const String escape = count > 1 ? args.Wide(1) : String();
    FResultType->SetWideString(
        Result, data_routines::LikeLowerBound(args.Wide(0), escape.empty() ? 0 : escape[0]));
    // The upper bound is the lower one extended by GetMaximumFill. A result type that is not a
    // string type is left with the lower bound.
    if (FSqlFunction == sftLikeUpper)
      if (const auto* text = dynamic_cast<const TQvlStringType*>(FResultType))
        text->GetMaximumFill(Result);
    return;
  }
  if (const data_routines::TQvlDataRoutine routine = ScalarRoutine(FSqlFunction))
    return routine(args, FResultType, Result);
  FResultType->SetNullOrDefault(Result);  // FULLTEXTRANK: execution refuses it before
}

// The arguments are reset as well, since an argument may itself contain aggregates with running
// values of their own.
void TSqlStdFunction::ResetAggregations() {
  for (const auto& argument : FArgumentList) argument->ResetAggregations();
  ResetRunningValues();
}

// Sets the state before the first row: 0 for counts and NULL for everything else. Aggregate treats
// NULL like an empty value, so the next value is taken over as it is. Without the preceding
// DoneValue, SetNull would overwrite a value that may still hold something.
void TSqlStdFunction::ResetRunningValues() {
  switch (FSqlFunction) {
    case sftMax: case sftMin: case sftSum:
      if (!FDataType1) return;
      FDataType1->DoneValue(FRunning->Value1);
      FDataType1->SetNull(FRunning->Value1);
      return;
    case sftAvg:
      if (!FDataType1) return;
      FDataType1->DoneValue(FRunning->Value1);
      FDataType1->SetNull(FRunning->Value1);
      FDataType2->SetInteger(FRunning->Value2, 0);
      return;
    case sftCount:
      if (FDataType1) FDataType1->SetInteger(FRunning->Value1, 0);
      return;
    case sftMaxN: case sftMinN: case sftFirst: case sftLast: case sftPick:
      // The second value shares the type of the first. Recording that in FDataType2 is what lets
      // ReleaseRunningValues and the destructor release it too.
      if (!FDataType1) return;
      // MAXN and MINN keep the best and the second best value.
      FDataType2 = FDataType1;
      FDataType1->DoneValue(FRunning->Value1);
      FDataType1->SetNull(FRunning->Value1);
      FDataType1->DoneValue(FRunning->Value2);
      FDataType1->SetNull(FRunning->Value2);
      return;
    default: return;
  }
}

namespace {

// Adds a row's number to a running Float or BigInt sum in place: the result
// of the general addition (doubles; 64-bit integers wrapping), without its
// per-row result type look-up. False when the general path must do it.
bool AddToRunningSum(TQvlDataValue& Sum, const TQvlDataType* SumType, const TQvlDataValue& Value,
                     const TQvlDataType* Type) {
  // The general result type is nullable when either operand is: it is the
  // sum's own type only when that is nullable.
  const int16_t code = SumType->ColumnType();
  // The sum is changed in place only if it owns its storage and already has the sum type's code; a
  // NULL operand is left to the general addition. Nothing has been changed when this returns
  // false.
  if (!SumType->Nullable() || Sum.IsReference() || Sum.Code() != code || Type->IsNull(Value)) return false;
  // Any numeric argument may be added to a Float sum, which serves AVG over integer columns.
  if (code == kQvlTypeFloat && IsNumericTypeCode(Type->ColumnType())) {
    SumType->SetDouble(Sum, SumType->GetDouble(Sum) + Type->GetDouble(Value));
    return true;
  }
  if (code == kQvlTypeInt64 && IsIntegerTypeCode(Type->ColumnType())) {
    // Added as unsigned numbers, because overflow of signed integers is undefined in C++ while
    // unsigned addition wraps. The largest 64-bit integer plus 1 becomes the smallest one.
    const auto total = static_cast<uint64_t>(SumType->GetInteger(Sum)) + static_cast<uint64_t>(Type->GetInteger(Value));
    SumType->SetInteger(Sum, static_cast<int64_t>(total));
    return true;
  }
  return false;
}

}  // namespace

// Takes one value into the running value of MAX, MIN, SUM or AVG. The callers have already dealt
// with NULL arguments and with AVG's count. The first value of a group is stored directly,
// converted to the running type, so no neutral starting value is needed.
void TSqlStdFunction::Aggregate(const TQvlDataValue& value, const TQvlDataType* type) {
  if (TQvlDataType::IsEmpty(FRunning->Value1) || FDataType1->IsNull(FRunning->Value1)) {
    FDataType1->ConvertFrom(FRunning->Value1, value, type);
    return;
  }
  switch (FSqlFunction) {
    case sftMax: {
      // The running value gives way when it is smaller, and also when Compare answers
      // kQvlCompareNull or anything below it. An equal value leaves it alone.
      const int32_t order = TQvlDataType::Compare(FRunning->Value1, value, FDataType1, type, {});
      if (order == kQvlCompareLess || order <= kQvlCompareNull)
        FDataType1->ConvertFrom(FRunning->Value1, value, type);
      return;
    }
    case sftMin:
      if (TQvlDataType::Compare(FRunning->Value1, value, FDataType1, type, {}) == kQvlCompareGreater)
        FDataType1->ConvertFrom(FRunning->Value1, value, type);
      return;
    default: {
      if (AddToRunningSum(FRunning->Value1, FDataType1, value, type)) return;
      // The general addition writes to a separate value, because the running sum is one of its
      // operands. The old sum is released before the new one is moved in.
      TQvlDataValue sum;
      TQvlDataType::Calculate(dboPlus, FRunning->Value1, value, sum, FDataType1, type, FDataType1);
      FDataType1->DoneValue(FRunning->Value1);
      FRunning->Value1 = std::move(sum);
      return;
    }
  }
}

// A shortcut for an aggregate over a plain column or literal that avoids the general calculation
// of the argument. True means that the row is finished, also when its value was NULL. False is
// returned only before any running value changes, so CalcAggregations can process the same row in
// the general way.
bool TSqlStdFunction::AggregateDirect() {
  switch (FSqlFunction) {
    case sftCount: case sftAvg: case sftSum: case sftMax: case sftMin: break;
    default: return false;
  }
  if (ArgumentCount() != 1) return false;
  const TQvlExpression* argument = GetArgument(0);
  // The simple factor behind the argument is looked up once and kept until the argument node
  // changes, since this runs for every row.
  if (argument != FKeyArgument) {
    FKeyArgument = argument;
    FKeyArgumentColumn = argument ? argument->SimpleFactor() : nullptr;
  }
  // The types are checked on every call: a new Prepare may give new ones.
  if (!FKeyArgumentColumn || !argument->DataType() || argument->DataType() != FKeyArgumentColumn->DataType())
    return false;
  const TQvlDataType* type = FKeyArgumentColumn->DataType();
  const TQvlDataValue* value = &FKeyArgumentRef;
  if (FKeyArgumentColumn->IsLiteral()) {
    // A literal (COUNT(*) counts one) is its prepared value on every row;
    // a negated or Float one is left to the calculation and its checks.
    if (FKeyArgumentColumn->Sign() == TSqlFactorSign::sfsMinus || type->ColumnType() == kQvlTypeFloat ||
        !FKeyArgumentColumn->LiteralDataValue().Assigned) {
      return false;
    }
    value = &FKeyArgumentColumn->LiteralDataValue();
  } else {
    // Null when the column's value cannot be read directly as bytes; the row then takes the
    // general way.
    const uint8_t* bytes = FKeyArgumentColumn->KeyIntegerBytes();
    if (!bytes) return false;
    // The value refers to the column's bytes in place. The cast only satisfies the parameter type:
    // the code below reads the value and stores a converted copy, and never writes through it.
    type->SetReference(FKeyArgumentRef, const_cast<uint8_t*>(bytes));
  }
  // A NULL argument leaves the running values as they are.
  if (type->IsNull(*value)) return true;
  if (FSqlFunction == sftCount) {
    FDataType1->SetInteger(FRunning->Value1, (TQvlDataType::IsEmpty(FRunning->Value1) ? 0 : FDataType1->GetInteger(FRunning->Value1)) + 1);
    return true;
  }
  // Only rows with a value reach this count, so the divisor of AVG matches the number of values in
  // the sum.
  if (FSqlFunction == sftAvg)
    FDataType2->SetInteger(FRunning->Value2, (TQvlDataType::IsEmpty(FRunning->Value2) ? 0 : FDataType2->GetInteger(FRunning->Value2)) + 1);
  Aggregate(*value, type);
  return true;
}

// Decides whether a run of rows can be folded in one pass, with ApplyIntegerFold bringing the
// totals back, instead of calling CalcAggregations for each row. The three outputs are meaningful
// only on true; a refused SUM or AVG may already have set Column.
bool TSqlStdFunction::IntegerFoldKind(const TQvlSimpleFactor*& Column, bool& CountsEveryRow, TQvlFoldKind& Kind) const {
  switch (FSqlFunction) {
    case sftCount: case sftAvg: case sftSum: case sftMax: case sftMin: break;
    default: return false;
  }
  if (!FDataType1 || (FSqlFunction == sftAvg && !FDataType2) || ArgumentCount() != 1) return false;
  const TQvlExpression* argument = GetArgument(0);
  const TQvlSimpleFactor* factor = argument ? argument->SimpleFactor() : nullptr;
  if (!factor || !argument->DataType() || argument->DataType() != factor->DataType()) return false;
  // The running values must be those of a reset.
  const bool fresh = TQvlDataType::IsEmpty(FRunning->Value1) || (FSqlFunction == sftCount ? FDataType1->GetInteger(FRunning->Value1) == 0
                                                                                   : FDataType1->IsNull(FRunning->Value1));
  const bool freshCount =
      FSqlFunction != sftAvg || TQvlDataType::IsEmpty(FRunning->Value2) || FDataType2->GetInteger(FRunning->Value2) == 0;
  // ApplyIntegerFold replaces a running sum by the folded total, so anything accumulated before
  // the fold would be lost. A reset must therefore have come first.
  if (!fresh || !freshCount) return false;
  const TQvlDataType* type = factor->DataType();
  if (factor->IsLiteral()) {
    // As AggregateDirect takes a literal.
    if (FSqlFunction != sftCount || factor->Sign() == TSqlFactorSign::sfsMinus || type->ColumnType() == kQvlTypeFloat ||
        !factor->LiteralDataValue().Assigned) {
      return false;
    }
    // No column has to be read here. COUNT(*) holds a literal that is not NULL and counts every
    // row, while a NULL literal counts none.
    Column = nullptr;
    CountsEveryRow = !type->IsNull(factor->LiteralDataValue());
    Kind = TQvlFoldKind::fkCount;
    return true;
  }
  if (!factor->IsPlainColumn()) return false;
  Column = factor;
  CountsEveryRow = false;
  switch (FSqlFunction) {
    case sftCount: Kind = TQvlFoldKind::fkCount; return true;
    case sftMin: Kind = TQvlFoldKind::fkMin; return true;
    case sftMax: Kind = TQvlFoldKind::fkMax; return true;
    // The kind follows the type of the running sum and not that of the column: AVG over an integer
    // column folds as a Float sum, SUM over the same column as an integer one.
    case sftSum: case sftAvg:
      // The running sums AddToRunningSum keeps in place.
      if (!FDataType1->Nullable()) return false;
      if (FDataType1->ColumnType() == kQvlTypeInt64) {
        Kind = TQvlFoldKind::fkSum;
        return true;
      }
      if (FDataType1->ColumnType() == kQvlTypeFloat) {
        Kind = TQvlFoldKind::fkFloatSum;
        return true;
      }
      return false;
    default: return false;
  }
}

// Takes over the totals of a fold that IntegerFoldKind allowed, leaving the running values as they
// would be after feeding each row. It relies on a preceding reset.
void TSqlStdFunction::ApplyIntegerFold(const TQvlIntegerFold& Fold) {
  // No row had a value: counts stay at 0 and the other running values at NULL, as the reset left
  // them.
  if (Fold.Count == 0) return;
  const auto addCount = [](TQvlDataValue& Value, const TQvlDataType* Type, int64_t Count) {
    Type->SetInteger(Value, (TQvlDataType::IsEmpty(Value) ? 0 : Type->GetInteger(Value)) + Count);
  };
  if (FSqlFunction == sftCount) return addCount(FRunning->Value1, FDataType1, Fold.Count);
  if (FSqlFunction == sftAvg) addCount(FRunning->Value2, FDataType2, Fold.Count);
  // The first row's value (or the best one) goes in as a row's would; the
  // sums of the others replace the running sum as its last addition did.
  const TQvlDataType* type = GetArgument(0)->DataType();
  const bool best = FSqlFunction == sftMin || FSqlFunction == sftMax;
  // The fold delivers plain integers, so a temporary value of the argument's type carries one
  // through Aggregate. That step also gives the running value its proper type before the total is
  // written into it.
  TQvlOwnedValue value(*type);
  type->SetInteger(value.Value(), best ? Fold.Best : Fold.First);
  Aggregate(value.Value(), type);
  // MIN and MAX need only the best value, and a single row has nothing left to add. For a SUM over
  // 4, 6 and 5, Aggregate first stores 4 and the total, which must be 15 with the first row
  // included, then overwrites it.
  if (best || Fold.Count == 1) return;
  if (FDataType1->ColumnType() == kQvlTypeFloat) {
    FDataType1->SetDouble(FRunning->Value1, Fold.FloatSum);
  } else {
    FDataType1->SetInteger(FRunning->Value1, static_cast<int64_t>(Fold.Sum));
  }
}

// Feeds the current row to the running values, after a reset at the start of the group. It tries
// the direct way first and calculates the arguments only if that declines.
void TSqlStdFunction::CalcAggregations() {
  if (!IsAggregation() || !FDataType1) return;
  if (AggregateDirect()) return;
  TQvlRltnIdxSet rltnIdxs;
  // A row whose arguments give no usable value is skipped altogether: it is not counted, compared
  // or picked.
  if (!CalculateArguments(rltnIdxs)) return;
  switch (FSqlFunction) {
    case sftCount:
      FDataType1->SetInteger(FRunning->Value1, (TQvlDataType::IsEmpty(FRunning->Value1)
                                           ? 0
                                           : FDataType1->GetInteger(FRunning->Value1)) + 1);
      return;
    case sftAvg:
      FDataType2->SetInteger(FRunning->Value2, (TQvlDataType::IsEmpty(FRunning->Value2)
                                           ? 0
                                           : FDataType2->GetInteger(FRunning->Value2)) + 1);
      // AVG has counted the row and now adds its value the same way as SUM does.
      [[fallthrough]];
    case sftMax: case sftMin: case sftSum:
      if (TQvlExpression* argument = GetArgument(0)) Aggregate(argument->ResultValue(), argument->DataType());
      return;
    case sftFirst: case sftLast: case sftPick: case sftMaxN: case sftMinN: {
      // FIRST: the group's first value; LAST: its last; PICK: the value on
      // the last row its condition holds for; MAXN and MINN: the second
      // highest and the second lowest distinct value.
      TQvlExpression* argument = GetArgument(0);
      if (argument == nullptr) return;
      const TQvlDataValue& value = argument->ResultValue();
      const TQvlDataType* type = argument->DataType();
      const bool empty = TQvlDataType::IsEmpty(FRunning->Value1) || FDataType1->IsNull(FRunning->Value1);
      if (FSqlFunction == sftFirst) {
        if (empty) FDataType1->ConvertFrom(FRunning->Value1, value, type);
        return;
      }
      if (FSqlFunction == sftPick) {
        // The cast is not checked, so a node with the id sftPick must be a TSqlPickFunction.
        auto* condition = static_cast<TSqlPickFunction*>(this)->PickCondition();
        // A later row that meets the condition overwrites an earlier one. Without a condition
        // every row does, and PICK then gives the same value as LAST.
        if (condition == nullptr || condition->Evaluate()) FDataType1->ConvertFrom(FRunning->Value1, value, type);
        return;
      }
      // LAST replaces its value on every row. For MAXN and MINN this is the first value of the
      // group, which becomes the best one and leaves the second still NULL.
      if (FSqlFunction == sftLast || empty) {
        FDataType1->ConvertFrom(FRunning->Value1, value, type);
        return;
      }
      const int32_t order = TQvlDataType::Compare(value, FRunning->Value1, type, FDataType1, {});
      const bool better = FSqlFunction == sftMaxN ? order == kQvlCompareGreater : order == kQvlCompareLess;
      // The old best moves down before it is overwritten. For MAXN over 5, 9, 9, 7: 5 is stored, 9
      // pushes 5 into the second place, the repeated 9 is ignored, and 7 beats 5 there, so the
      // answer is 7.
      if (better) {
        FDataType1->ConvertFrom(FRunning->Value2, FRunning->Value1, FDataType1);
        FDataType1->ConvertFrom(FRunning->Value1, value, type);
        return;
      }
      // A repeat of the best value must not take the second place, otherwise the answer would not
      // be a distinct value.
      if (order == kQvlCompareEqual) return;
      const bool second = TQvlDataType::IsEmpty(FRunning->Value2) || FDataType1->IsNull(FRunning->Value2) ||
                          TQvlDataType::Compare(value, FRunning->Value2, type, FDataType1, {}) ==
                              (FSqlFunction == sftMaxN ? kQvlCompareGreater : kQvlCompareLess);
      if (second) FDataType1->ConvertFrom(FRunning->Value2, value, type);
      return;
    }
    default: return;
  }
}

// Gives no parentheses at all when there are no arguments, so a call written bare keeps its form.
String TSqlStdFunction::ArgumentListText() const {
  if (FArgumentList.empty()) return String();
  String text = u"(";
  for (size_t i = 0; i < FArgumentList.size(); ++i) {
    if (i > 0) text += u", ";
    text += FArgumentList[i]->SqlText();
  }
  return text + u")";
}

// Writes the call in SQL syntax from the arguments' own texts. Functions with special syntax have
// their own cases, and the rest come from the name tables.
String TSqlStdFunction::SqlText() const {
  const auto arg = [this](int32_t i) {
    const TQvlExpression* e = GetArgument(i);
    return e ? e->SqlText() : String();
  };
  switch (FSqlFunction) {
    // The 2 is fixed text and no stored argument: the running values keep just the two best
    // values, so there is no other rank to write.
    case sftMaxN: return u"MAXN(" + arg(0) + u", 2)";
    case sftMinN: return u"MINN(" + arg(0) + u", 2)";
    case sftCount: {
      const TQvlExpression* e = GetArgument(0);
      // The parser's COUNT(*) is held as a literal argument, therefore a literal of any value is
      // written back as the star.
      return e && e->IsLiteral() ? String(u"COUNT(*)") : u"COUNT(" + arg(0) + u")";
    }
    case sftSubString: {
      String text = u"SUBSTRING(" + arg(0) + u" FROM " + arg(1);
      if (ArgumentCount() > 2) text += u" FOR " + arg(2);
      return text + u")";
    }
    // The arguments are stored with the text first and the characters to trim second, the reverse
    // of their order in the SQL syntax.
    case sftTrimBoth: return u"TRIM(BOTH " + arg(1) + u" FROM " + arg(0) + u")";
    case sftTrimLeading: return u"TRIM(LEADING " + arg(1) + u" FROM " + arg(0) + u")";
    case sftTrimTrailing: return u"TRIM(TRAILING " + arg(1) + u" FROM " + arg(0) + u")";
    case sftCurrent_Date: return u"CURRENT_DATE";
    case sftCurrent_Time: return u"CURRENT_TIME";
    case sftCurrent_Timestamp: return u"CURRENT_TIMESTAMP";
    case sftCurrentRecordId: {
      const String a = arg(0);
      // Prepare has turned the table name into a string literal. Dropping the first and last
      // character of its text removes the quotes; a text too short for quotes gives an empty name.
      return u"CURRENTRECORDID(" + (a.size() >= 2 ? a.substr(1, a.size() - 2) : String()) + u")";
    }
    default: break;
  }
  const TStdFunctionText* t = FindText(FSqlFunction);
  if (!t) return String();
  if (IsExtract(FSqlFunction)) return u"EXTRACT(" + String(t->Sql) + u" FROM " + arg(0) + u")";
  return String(t->Sql) + ArgumentListText();
}

// Writes the same call in the procedural language. Where that has no direct counterpart, the call
// is composed from several of its functions.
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
      // For a text of 10 characters and a start of 3, RightStr takes 10 - 3 + 1 = 8 characters,
      // which is the text from its third character on. LeftStr then cuts that to the wanted
      // length. The first argument appears twice in the result.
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

// Each subclass with state of its own overrides this. Otherwise a clone of CAST or PICK would be a
// plain function node without its target type or condition.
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

// The target type is owned by the node, so the copy gets its own. The direction of the conversion
// is copied too, as it belongs to the prepared state.
TSqlCastFunction::TSqlCastFunction(const TSqlCastFunction& Source)
    : TSqlStdFunction(Source), FReverseConversion(Source.FReverseConversion) {
  if (Source.FTargetType) FTargetType = Source.FTargetType->CreateCopy();
}

// Defined here, where the column definition's header is included, because deleting the owned
// object needs its full type.
TSqlCastFunction::~TSqlCastFunction() = default;

void TSqlCastFunction::SetTargetType(std::unique_ptr<TQvlSqlColumnDefinition> Value) {
  FTargetType = std::move(Value);
}

String TSqlCastFunction::SqlText() const {
  const TQvlExpression* a = GetArgument(0);
  String text = u"CAST(" + (a ? a->SqlText() : String()) + u" AS ";
  if (FTargetType) {
    text += SqlTypeName(FTargetType->SqlType());
    // Only the character types are written with a length; the others are complete with their name.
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

// The base class gives no result type for CAST, so it is set here from the target. The conversion
// is checked and its direction chosen once, during preparation, which lets DoCalculate convert
// without asking again.
void TSqlCastFunction::Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                               const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  TSqlStdFunction::Prepare(Context, Options, OuterReferenceCallback);
  const TQvlExpression* argument = GetArgument(0);
  const TQvlDataType* from = argument ? argument->DataType() : nullptr;
  FResultType = FTargetType ? FTargetType->GetDataType() : nullptr;
  // Only builds the exception, naming both types in the form source->target; a type that is not
  // known leaves its side empty or gives the written SQL name. The callers throw it.
  const auto mismatch = [&] {
    const String to = FResultType ? FResultType->SqlName()
                                  : String(FTargetType ? SqlTypeName(FTargetType->SqlType())
                                                       : StringView());
    return ESqlCommand(kMsgTypeMismatch, (from ? from->SqlName() : String()) + u"->" + to);
  };
  if (!from || !FResultType) throw mismatch();
  // A conversion may be known to the target type or to the source type. The target is asked first,
  // and the source's own conversion is used only if the target declines.
  if (FResultType->CanConvertFrom(from, true))
    FReverseConversion = false;
  else if (from->CanConvertTo(FResultType, true))
    FReverseConversion = true;
  else
    throw mismatch();
}

void TSqlCastFunction::DoCalculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) {
  TQvlDataType::InitValue(Result);
  TQvlExpression* argument = GetArgument(0);
  if (!argument || !FResultType) return;
  // The argument's own result value serves as the buffer, so no temporary is needed for each row.
  TQvlDataValue& value = argument->ResultValue();
  argument->Calculate(value, RltnIdxs);
  const TQvlDataType* from = argument->DataType();
  // A value the target cannot take becomes NULL (or the target's default).
  try {
    if (FReverseConversion)
      from->ConvertTo(value, Result, FResultType);
    else
      FResultType->ConvertFrom(Result, value, from);
  } catch (const EQvlEngine&) {
    // Clears whatever the failed conversion may have left in Result before the replacement value
    // is set.
    TQvlDataType::InitValue(Result);
    FResultType->SetNullOrDefault(Result);
  } catch (const platform::rtl::EConvertError&) {
    TQvlDataType::InitValue(Result);
    FResultType->SetNullOrDefault(Result);
  }
}

// Before preparation there is no result type yet, so the name falls back to the SQL name of the
// target.
String TSqlCastFunction::EasyText() const {
  const TQvlExpression* a = GetArgument(0);
  String name;
  if (FResultType)
    name = FResultType->QplName();
  else if (FTargetType)
    name = String(SqlTypeName(FTargetType->SqlType()));
  return u"(" + (a ? a->QplText() : String()) + u" AS " + name + u")";
}

TSqlPickFunction::TSqlPickFunction() : TSqlStdFunction(sftPick) {}

// The condition is owned and therefore copied. A clone can then be prepared and evaluated
// independently of its source.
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

// The condition is no entry of the argument list, so the base class does not prepare it.
// CalcAggregations evaluates it for each row and depends on this step.
void TSqlPickFunction::Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                               const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  TSqlStdFunction::Prepare(Context, Options, OuterReferenceCallback);
  if (FPickCondition) FPickCondition->Prepare(Context, Options, OuterReferenceCallback);
}

TSqlCurrentRecordIdFunction::TSqlCurrentRecordIdFunction() : TSqlStdFunction(sftCurrentRecordId) {}

TSqlCurrentRecordIdFunction::TSqlCurrentRecordIdFunction(const TSqlCurrentRecordIdFunction& Source)
    : TSqlStdFunction(Source), FContext(Source.FContext), FRltnIdx(Source.FRltnIdx) {}

TSqlCurrentRecordIdFunction::~TSqlCurrentRecordIdFunction() = default;

std::unique_ptr<TQvlFunction> TSqlCurrentRecordIdFunction::Clone() const {
  return std::unique_ptr<TQvlFunction>(new TSqlCurrentRecordIdFunction(*this));
}

namespace {
// The table name a CURRENTRECORDID argument holds: the column name the
// parser read, or the literal preparation made of it.
String TableNameOf(const TQvlExpression* Argument) {
  // Works both before and after preparation, which replaces the column name by a literal. That is
  // what allows Prepare to run again on the same node.
  if (!Argument) return String();
  const TQvlSimpleFactor* factor = Argument->SimpleFactor();
  if (factor && factor->IsColumnName()) return factor->ColumnNameOrLiteral();
  return Argument->LiteralValue();
}
}  // namespace

void TSqlCurrentRecordIdFunction::Prepare(
    TQplContext* Context, TQvlPrepareOptions Options,
    const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  // The name must be read and the argument replaced before the base class prepares the arguments,
  // because it would otherwise try to resolve the table name as a column.
  const String name = TableNameOf(GetArgument(0));
  FContext = tree_access::ContextAccessors(Context);
  FRltnIdx = tree_access::FindTableRltnIdx(FContext, name);
  // Table indexes start at 1, so anything below means that no table of that name was found.
  if (FRltnIdx < 1) throw EQvlEngine(kMsgTableNotFound, name);
  if (!FArgumentList.empty())
    FArgumentList[0] = TQvlExpression::CreateLiteral(name, kQvlTypeWideString);
  TSqlStdFunction::Prepare(Context, Options, OuterReferenceCallback);
}

// The current id is one less than the next id to be given out: a next id of 8 gives 7. The limit
// at 0 covers a table whose next id is still 0. The argument is not calculated, since it only
// names the table.
void TSqlCurrentRecordIdFunction::DoCalculate(TQvlDataValue& Result, TQvlRltnIdxSet&) {
  TQvlDataType::InitValue(Result);
  const int32_t next = tree_access::ReadNextRecordId(FContext, FRltnIdx);
  FResultType->SetInteger(Result, std::max(0, next - 1));
}

// Writes the bare table name, where the base class would write the argument's literal text.
String TSqlCurrentRecordIdFunction::EasyText() const {
  return u"CurrentRecordId(" + TableNameOf(GetArgument(0)) + u")";
}

}  // namespace engine
