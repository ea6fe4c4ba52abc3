// What a sub-query comparison needs of a query's result relation beyond a
// plain relation: a limit on the rows it delivers and its rows in their own
// order. The result relation of a query implements it, so the trees never
// depend on the executor that builds results.
#pragma once

#include <cstdint>

#include "engine/storage/types/QvlData.h"

namespace engine {

// The sub-result's own row order, used as the index of IN look-ups.
inline constexpr int32_t kQvlSubResultOwnOrder = 100;

class IQvlSubQueryResult {
 public:
  virtual ~IQvlSubQueryResult() = default;
  // Delivers at most Count rows (0: all).
  virtual void SetTopCount(int32_t Count) = 0;
  // Rows delivered.
  virtual int32_t SubResultRowCount() = 0;
  // The type of column FieldNo (from 1).
  virtual const TQvlDataType* SubResultColumnType(int16_t FieldNo) = 0;
  // Column FieldNo of row RowNo (from 1, in the result's own order) into
  // Value, written by SubResultColumnType(FieldNo).
  virtual void ReadSubResultValue(int32_t RowNo, int16_t FieldNo, TQvlDataValue& Value) = 0;
  // Changes whenever the delivered rows may have changed; 0 when that is
  // not tracked (then values read from the rows must not be kept).
  virtual uint64_t SubResultVersion() { return 0; }
};

}  // namespace engine
