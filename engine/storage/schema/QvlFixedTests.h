// Tests of integer columns on the bytes of a row, as readers of many rows
// run them: the accessor's filter on index entries, the plan's leaves and
// its key joins on entries and records. Each step compares one column's
// stored integer with an operand that stays the same for a pass; the SQL
// layer compiles them from a condition, and the readers only run them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/storage/types/QvlData.h"
#include "engine/storage/types/QvlIntegerType.h"

namespace engine {

// Column FieldNo compared with Operand: Holds, by the order code of the
// column's integer to the operand (kQvlCompareLess, ...Equal, ...Greater)
// and at kQvlCompareNull for a NULL column, tells whether the row passes.
struct TQvlFixedTest {
  int16_t FieldNo = 0;
  // Where the column's image lies in the bytes tested, from their start.
  int32_t At = 0;
  TQvlIntegerImage Image;
  int64_t Operand = 0;
  std::array<bool, 4> Holds{};

  // The order code of the column's image at Field (the column's first byte).
  int32_t OrderAt(const uint8_t* Field) const {
    int64_t value = 0;
    if (!ReadIntegerImage(Image, Field, value)) return kQvlCompareNull;
    return value < Operand ? kQvlCompareLess : value > Operand ? kQvlCompareGreater : kQvlCompareEqual;
  }
  bool PassesAt(const uint8_t* Field) const { return Holds[static_cast<size_t>(OrderAt(Field))]; }
  // The row whose bytes start at Bytes passes.
  bool Passes(const uint8_t* Bytes) const { return PassesAt(Bytes + At); }
};

// Tests joined by AND.
struct TQvlFixedTests {
  std::vector<TQvlFixedTest> Steps;

  bool Empty() const { return Steps.empty(); }
  bool Holds(const uint8_t* Bytes) const {
    for (const TQvlFixedTest& step : Steps)
      if (!step.Passes(Bytes)) return false;
    return true;
  }
};

}  // namespace engine
