// What a call node needs of a data-function descriptor, answered by the
// registry's descriptor class.
#include <span>

#include "engine/sql/pl/QvlDataFunc.h"
#include "engine/sql/tree/QvlFunction.h"

namespace engine::data_func {

String Name(const TQvlDataFunc& DataFunc) { return DataFunc.Name(); }

int32_t MinParameters(const TQvlDataFunc& DataFunc) { return DataFunc.MinParams(); }

int32_t MaxParameters(const TQvlDataFunc& DataFunc) { return DataFunc.MaxParams(); }

int16_t ParameterColumnType(const TQvlDataFunc& DataFunc, int32_t Index) {
  return DataFunc.GetParameterColumnType(Index);
}

const TQvlDataType* CalcResultType(const TQvlDataFunc& DataFunc,
                                   const TQvlDataType* const* ArgumentTypes, int32_t Count) {
  return DataFunc.CalcResultType(
      std::span<const TQvlDataType* const>(ArgumentTypes, static_cast<size_t>(std::max(Count, 0))));
}

void Calculate(const TQvlDataFunc& DataFunc, const TQvlDataValue* const* Arguments,
               const TQvlDataType* const* ArgumentTypes, int32_t Count,
               const TQvlDataType* ResultType, TQvlDataValue& Result) {
  const auto count = static_cast<size_t>(std::max(Count, 0));
  DataFunc.Calculate(std::span<const TQvlDataValue* const>(Arguments, count),
                     std::span<const TQvlDataType* const>(ArgumentTypes, count), ResultType,
                     Result);
}

}  // namespace engine::data_func
