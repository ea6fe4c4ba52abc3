// The description of one column handed to the handle-based client
// interface: a packed record with fixed text arrays, so its layout is pinned.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/rtl/String.h"

namespace engine {

#pragma pack(push, 1)
struct TQvlFieldSpec {
  int16_t No;
  char16_t Name[41];             // at most 40 characters, zero-terminated
  uint8_t Options;               // low byte of the column options
  char16_t RangeOrFormula[256];  // calculation text, at most 255 characters
  char16_t SelectOrLink[2001];   // type-specific text, at most 2000 characters
  int16_t FldType;               // Char is reported as String
  int32_t Param;                 // type-specific number
  int16_t InternalPosition;
  int16_t InternalSize;
};
#pragma pack(pop)

static_assert(sizeof(TQvlFieldSpec) == 4609);
static_assert(offsetof(TQvlFieldSpec, Name) == 2);
static_assert(offsetof(TQvlFieldSpec, Options) == 84);
static_assert(offsetof(TQvlFieldSpec, RangeOrFormula) == 85);
static_assert(offsetof(TQvlFieldSpec, SelectOrLink) == 597);
static_assert(offsetof(TQvlFieldSpec, FldType) == 4599);
static_assert(offsetof(TQvlFieldSpec, Param) == 4601);
static_assert(offsetof(TQvlFieldSpec, InternalPosition) == 4605);
static_assert(offsetof(TQvlFieldSpec, InternalSize) == 4607);

// The text arrays lie at odd offsets: they are reached byte-wise, never
// through a char16_t reference. Offset is the array's offsetof, Capacity its
// length in characters (terminator included).
inline void SetFieldSpecText(TQvlFieldSpec& Spec, size_t Offset, size_t Capacity, platform::rtl::StringView Text) {
  const size_t n = std::min(Text.size(), Capacity - 1);
  auto* dest = reinterpret_cast<uint8_t*>(&Spec) + Offset;
  std::memcpy(dest, Text.data(), n * sizeof(char16_t));
  std::memset(dest + n * sizeof(char16_t), 0, sizeof(char16_t));
}

inline platform::rtl::String FieldSpecText(const TQvlFieldSpec& Spec, size_t Offset, size_t Capacity) {
  const auto* src = reinterpret_cast<const uint8_t*>(&Spec) + Offset;
  platform::rtl::String text;
  for (size_t i = 0; i < Capacity; ++i) {
    char16_t c = 0;
    std::memcpy(&c, src + i * sizeof(char16_t), sizeof(char16_t));
    if (c == 0) break;
    text += c;
  }
  return text;
}

}  // namespace engine
