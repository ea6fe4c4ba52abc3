// The data-function descriptors, their process-wide list and the dispatch
// of a call to its value routine.
#include "engine/sql/pl/QvlDataFunc.h"

#include <array>
#include <mutex>

#include "engine/sql/pl/QvlDataFuncRoutines.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlStringType.h"

namespace engine {

using enum TQvlDataFuncId;

namespace {

// The list of registered functions: filled by the first start-up, freed by
// the last shut-down, read without a lock in between.
class TQvlDataFuncList {
 public:
  // Being constexpr, it allows the constinit on gDataFuncs, so the list is usable before any
  // dynamic initialization runs.
  constexpr TQvlDataFuncList() = default;

  void Register();
  void Unregister();
  std::span<const std::unique_ptr<TQvlDataFunc>> Items() const { return FItems; }
  // Some function's name has Length characters (false for lengths of 64
  // and more, which no name has).
  bool HasNameLength(size_t Length) const { return Length < 64 && (FNameLengths >> Length & 1) != 0; }

 private:
  // Taken only by Register and Unregister. Items and HasNameLength read without it, so lookups
  // must not overlap the first start-up or the last shut-down.
  std::mutex FLock;
  // Register calls not yet matched by an Unregister; the list is filled while this is above zero.
  int32_t FStarts = 0;
  std::vector<std::unique_ptr<TQvlDataFunc>> FItems;
  // Bit n is set when some registered name has n characters: "Sin" sets bit 3 and "HexStr" sets
  // bit 6.
  uint64_t FNameLengths = 0;
};

constinit TQvlDataFuncList gDataFuncs;

// One row of the table in Register, in the order of its braces.
struct TRegistration {
  const char16_t* Name;
  TQvlDataFuncId Id;
  const char16_t* ClassName;
  // Refers to an array that lives no longer than the table row, so the values have to be copied
  // before Register returns.
  std::initializer_list<int16_t> Parameters;
  // Parameters beyond this number may be left out of a call; the length of Parameters is the upper
  // limit.
  int16_t MinParameters;
  int16_t ResultColumnType;
};

void TQvlDataFuncList::Register() {
  std::lock_guard guard(FLock);
  // The old count is tested: the first call sees 0 and fills the list, while a second sees 1, only
  // counts itself and returns.
  if (FStarts++ > 0) return;
  // Row order need not follow TQvlDataFuncId, and it does not: Day stands before DayOfWeek here
  // but after it in the enum. Lookup goes by name and dispatch by Id. In the MakeDateTime row,
  // seven parameter types with a minimum of 5 make the last two optional.
  const TRegistration registrations[] = {
      {u"Sin", dfiSin, u"Math", {3}, 1, 3},
      {u"Cos", dfiCos, u"Math", {3}, 1, 3},
      {u"ArcTan", dfiAtan, u"Math", {3}, 1, 3},
      {u"Ascii", dfiAscii, u"String", {18}, 1, 16},
      {u"Pos", dfiPos, u"String", {18, 18}, 2, 16},
      {u"Scan", dfiScan, u"String", {18, 18}, 2, 16},
      {u"LeftStr", dfiLeftStr, u"String", {18, 16}, 2, 18},
      {u"RightStr", dfiRightStr, u"String", {18, 16}, 2, 18},
      {u"FillStr", dfiFillStr, u"String", {18, 16}, 2, 18},
      {u"HexStr", dfiHexStr, u"String", {16, 20}, 1, 18},
      {u"Year", dfiYear, u"DateTime", {6}, 1, 2},
      {u"Month", dfiMonth, u"DateTime", {6}, 1, 4},
      {u"Week", dfiWeek, u"DateTime", {6}, 1, 4},
      {u"Day", dfiDay, u"DateTime", {6}, 1, 4},
      {u"DayOfWeek", dfiDayOfWeek, u"DateTime", {6}, 1, 1},
      {u"WeekDayNo", dfiWeekDayNo, u"DateTime", {6}, 1, 4},
      {u"Hour", dfiHour, u"DateTime", {17}, 1, 4},
      {u"Minute", dfiMinute, u"DateTime", {17}, 1, 4},
      {u"Second", dfiSecond, u"DateTime", {17}, 1, 4},
      {u"Millisecond", dfiMillisecond, u"DateTime", {17}, 1, 2},
      {u"CombineDateTime", dfiCombineDateTime, u"DateTime", {6, 13}, 2, 17},
      {u"MakeTime", dfiMakeTime, u"DateTime", {4, 4, 4, 2}, 2, 13},
      {u"MakeDate", dfiMakeDate, u"DateTime", {2, 4, 4}, 3, 6},
      {u"MakeDateTime", dfiMakeTimeStamp, u"DateTime", {2, 4, 4, 4, 4, 4, 2}, 5, 17},
      {u"TimeStr", dfiTimeStr, u"DateTime", {13, 4}, 1, 1},
      {u"DateStr", dfiDateStr, u"DateTime", {6}, 1, 1},
      {u"DateTimeStr", dfiDateTimeStr, u"DateTime", {17, 4}, 1, 1},
      {u"NewGuid", dfiNewGuid, u"", {}, 0, 21},
  };
  for (const TRegistration& r : registrations) {
    const std::vector<int16_t> parameters(r.Parameters);
    FItems.push_back(std::make_unique<TQvlDataFunc>(r.Id, r.ResultColumnType, r.MinParameters,
                                                    parameters, r.Name, r.ClassName));
    const size_t length = FItems.back()->Name().size();
    // Shifting a 64-bit value by 64 or more is undefined, hence the test. A function with so long
    // a name would be missed by the length check in FindDataFunc, so names must stay below 64
    // characters.
    if (length < 64) FNameLengths |= uint64_t{1} << length;
  }
}

void TQvlDataFuncList::Unregister() {
  std::lock_guard guard(FLock);
  // A call without a matching Register leaves the count at 0. After two starts, the first
  // shut-down lowers the count to 1 and returns, and the second reaches 0 and frees the list.
  if (FStarts == 0 || --FStarts > 0) return;
  // Destroys the descriptors, so pointers obtained from FindDataFunc must not be used after this.
  FItems.clear();
  FNameLengths = 0;
}

const TQvlDataType* Plain(int16_t ColumnType, bool Nullable = true) {
  return TQvlDataType::GetDataType(ColumnType, Nullable, 6);
}

const TQvlDataType* Text(int16_t ColumnType, int32_t Size) {
  return TQvlDataType::GetStringType(ColumnType, true, Size, String(), 6);
}

}  // namespace

std::span<const std::unique_ptr<TQvlDataFunc>> DataFuncs() { return gDataFuncs.Items(); }
void RegisterDataFuncs() { gDataFuncs.Register(); }
void UnregisterDataFuncs() { gDataFuncs.Unregister(); }

// The parameter types are copied, so the span need only be valid during construction; their number
// becomes MaxParams.
TQvlDataFunc::TQvlDataFunc(TQvlDataFuncId Id, int16_t ResultColumnType, int16_t MinParameters,
                           std::span<const int16_t> ParameterColumnTypes, String Name,
                           String ClassName)
    : FId(Id),
      FClassName(std::move(ClassName)),
      FName(std::move(Name)),
      FParameterColumnTypes(ParameterColumnTypes.begin(), ParameterColumnTypes.end()),
      FMinParameters(MinParameters),
      FResultColumnType(ResultColumnType) {}

bool TQvlDataFunc::FindDataFunc(StringView Name, const TQvlDataFunc*& DataFunc) {
  // Every column name of a statement is looked up here. Names compare one
  // character to one weight, but a sharp s weighs as two: without one, only
  // names of the same length can be equal.
  const bool sameLength = Name.find(u'\u00DF') == StringView::npos;
  // Most names are columns: a length no function's name has ends the look.
  if (sameLength && !gDataFuncs.HasNameLength(Name.size())) {
    // The output is set to null on both failing paths, so a pointer from an earlier lookup is not
    // left in it.
    DataFunc = nullptr;
    return false;
  }
  for (const auto& item : DataFuncs()) {
    // Spares the costlier comparison. A three-character column name is compared only with Sin,
    // Cos, Pos and Day, while a two-character name has already ended above. A name with a sharp s
    // skips this filter and is compared with the entries one by one until a match.
    if (sameLength && item->Name().size() != Name.size()) continue;
    if (CompareNamesBuiltIn(Name, item->Name()) == 0) {
      DataFunc = item.get();
      return true;
    }
  }
  DataFunc = nullptr;
  return false;
}

int16_t TQvlDataFunc::GetParameterColumnType(int32_t Index) const {
  if (Index < 0 || Index >= MaxParams()) return -1;
  return FParameterColumnTypes[static_cast<size_t>(Index)];
}

// Decides by FId alone, without looking at FResultColumnType. A null result means that no type
// could be given, as when LeftStr, RightStr or FillStr is asked without argument types.
const TQvlDataType* TQvlDataFunc::CalcResultType(
    std::span<const TQvlDataType* const> ParameterTypes) const {
  switch (FId) {
    case dfiSin: case dfiCos: case dfiAtan:
      return TQvlDataType::GetFloatType(kQvlTypeFloat, true, 4, 6);
    case dfiAscii: case dfiPos: case dfiScan:
      return Plain(kQvlTypeLongInt);
    case dfiLeftStr: case dfiRightStr:
      // A part of a text fits the type of the whole, so the first argument's own type is reused,
      // along with its nullability.
      return ParameterTypes.empty() ? nullptr : ParameterTypes[0];
    case dfiFillStr: {
      // Filled up to a count no type tells: a bounded text may outgrow its
      // type, so the result is the unbounded string of its kind.
      const auto* text = ParameterTypes.empty() ? nullptr : dynamic_cast<const TQvlStringType*>(ParameterTypes[0]);
      // The cast gives null for a type that is not a string as well as for a null entry. In those
      // cases, and for text that is already unbounded, the argument's type is returned as it is.
      if (text == nullptr || text->IsUnbounded()) return ParameterTypes.empty() ? nullptr : ParameterTypes[0];
      // Only the size changes, with 0 asking for the unbounded form; column type, nullability,
      // collation and level are carried over from the argument.
      return TQvlDataType::GetStringType(text->ColumnType(), text->Nullable(), 0, text->CollationName(),
                                         text->Level());
    }
    case dfiHexStr: return Text(kQvlTypeWideString, 16);
    case dfiYear: case dfiMillisecond: return Plain(kQvlTypeInt16);
    case dfiMonth: case dfiWeek: case dfiWeekDayNo: case dfiDay: case dfiHour: case dfiMinute:
    case dfiSecond:
      return Plain(kQvlTypeByte);
    case dfiDayOfWeek: return Text(kQvlTypeWideString, 20);
    case dfiCombineDateTime: case dfiMakeTimeStamp: return Plain(kQvlTypeDateTime);
    case dfiMakeTime: return Plain(kQvlTypeTime);
    case dfiMakeDate: return Plain(kQvlTypeDate);
    case dfiTimeStr: return Text(kQvlTypeString, 20);
    case dfiDateStr: return Text(kQvlTypeString, 40);
    case dfiDateTimeStr: return Text(kQvlTypeString, 60);
    // The one fixed result type that is not nullable: the function takes no arguments.
    case dfiNewGuid: return Plain(kQvlTypeGuid, false);
  }
  return nullptr;
}

// Picks the routine by using the function's id as an index. ResultType should be the type
// CalcResultType gave for the same ParameterTypes, since the routine receives it together with
// Result.
void TQvlDataFunc::Calculate(std::span<const TQvlDataValue* const> Parameters,
                             std::span<const TQvlDataType* const> ParameterTypes,
                             const TQvlDataType* ResultType, TQvlDataValue& Result) const {
  using namespace data_routines;
  // The order must match TQvlDataFuncId exactly: dfiDay has the value 15, so CalcExtractDay stands
  // at index 15. The entries share one signature, so two swapped routines would still compile and
  // give wrong results.
  static constexpr std::array<TQvlDataRoutine, 28> kRoutines{
      CalcSin,          CalcCos,           CalcArcTan,          CalcAscii,
      CalcPos,          CalcScan,          CalcLeftStr,         CalcRightStr,
      CalcFillStr,      CalcHexStr,        CalcExtractYear,     CalcExtractMonth,
      CalcExtractWeek,  CalcExtractWeekDayName, CalcExtractWeekDay, CalcExtractDay,
      CalcExtractHour,  CalcExtractMinute, CalcExtractSecond,   CalcExtractMillisecond,
      CalcCombineDateTime, CalcMakeTime,   CalcMakeDate,        CalcMakeDateTime,
      CalcTimeStr,      CalcDateStr,       CalcDateTimeStr,     CalcNewGuid,
  };
  // Ties the table size to the enum: an id inserted before dfiNewGuid stops the build until the
  // table grows with it. This relies on dfiNewGuid staying the last id, and it does not check the
  // order.
  static_assert(static_cast<size_t>(dfiNewGuid) + 1 == kRoutines.size());
  // The two spans run in parallel: the value at index i is read with the type at index i.
  const TQvlRoutineArgs args{Parameters, ParameterTypes};
  kRoutines[static_cast<size_t>(FId)](args, ResultType, Result);
}

}  // namespace engine
