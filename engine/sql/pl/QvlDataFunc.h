// The registry of named scalar functions that SQL calls by name (the data
// functions): one descriptor per function with its parameter column types,
// the result-type rule and the dispatch to the scalar value routines. The
// list is filled once at the language layer's start-up and only read after.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/storage/types/QvlData.h"

namespace engine {

enum class TQvlDataFuncId : uint8_t {
  dfiSin, dfiCos, dfiAtan, dfiAscii, dfiPos, dfiScan, dfiLeftStr, dfiRightStr, dfiFillStr,
  dfiHexStr, dfiYear, dfiMonth, dfiWeek, dfiDayOfWeek, dfiWeekDayNo, dfiDay, dfiHour, dfiMinute,
  dfiSecond, dfiMillisecond, dfiCombineDateTime, dfiMakeTime, dfiMakeDate, dfiMakeTimeStamp,
  dfiTimeStr, dfiDateStr, dfiDateTimeStr, dfiNewGuid,
};

// One registered data function. Descriptors belong to the data-function
// list and are shared, read-only, by every call node.
class TQvlDataFunc {
 public:
  TQvlDataFunc(TQvlDataFuncId Id, int16_t ResultColumnType, int16_t MinParameters,
               std::span<const int16_t> ParameterColumnTypes, String Name, String ClassName);
  TQvlDataFunc(const TQvlDataFunc&) = delete;
  TQvlDataFunc& operator=(const TQvlDataFunc&) = delete;

  // The first registered function of that name (case- and accent-
  // insensitive); false when there is none or the list is not started.
  static bool FindDataFunc(StringView Name, const TQvlDataFunc*& DataFunc);

  TQvlDataFuncId Id() const { return FId; }
  const String& Name() const { return FName; }
  // "Math", "String", "DateTime" or empty; descriptive only.
  const String& ClassName() const { return FClassName; }
  int16_t MinParams() const { return FMinParameters; }
  int16_t MaxParams() const { return static_cast<int16_t>(FParameterColumnTypes.size()); }
  // Descriptive only: the result type comes from CalcResultType.
  int16_t ResultColumnType() const { return FResultColumnType; }
  // The column type of parameter Index (0-based); -1 outside the list.
  int16_t GetParameterColumnType(int32_t Index) const;

  // The result type for the argument types (level 6, nullable unless said).
  const TQvlDataType* CalcResultType(std::span<const TQvlDataType* const> ParameterTypes) const;
  // Runs the function's routine on the argument values and their types.
  void Calculate(std::span<const TQvlDataValue* const> Parameters,
                 std::span<const TQvlDataType* const> ParameterTypes,
                 const TQvlDataType* ResultType, TQvlDataValue& Result) const;

 private:
  TQvlDataFuncId FId;
  String FClassName;
  String FName;
  std::vector<int16_t> FParameterColumnTypes;
  int16_t FMinParameters;
  int16_t FResultColumnType;
};

// The registered data functions in registration order; empty before
// RegisterDataFuncs and after the last UnregisterDataFuncs.
std::span<const std::unique_ptr<TQvlDataFunc>> DataFuncs();
// Start-up: fills the list (counted; only the first call acts).
void RegisterDataFuncs();
// Shut-down: the last call frees the list.
void UnregisterDataFuncs();

}  // namespace engine
