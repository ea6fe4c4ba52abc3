// Bit arrays: bit i lives in byte i div 8 at bit position i mod 8 (least
// significant first). Writes never reach past the bytes: a non-growing array
// refuses them.

#include "engine/storage/base/QvlBitArray.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>

#include "platform/rtl/Exception.h"

namespace engine {

namespace {

// Stores, tests and combines bits in a byte area that is either the array's own vector or memory
// lent by a caller. Single-bit writes pass through CheckWritable, which may lengthen the array by
// way of SetLength and GrowBytes before the byte is touched. The pairwise operations share
// CombineBytes and work on bytes alone, ignoring lengths. Sixteen slots shared by the whole
// process, guarded by one mutex, carry copies from one array to another.
int32_t BytesFor(int32_t Length) {
  return Length <= 0 ? 0 : static_cast<int32_t>((static_cast<int64_t>(Length) + 7) / 8);
}

[[noreturn]] void RaiseBitIndex(int64_t Index) {
  throw platform::rtl::EListError(u"Bit index out of range (" +
                                  platform::rtl::IntToStr(Index) + u")");
}

// The process-wide slots of ToSysBits / FromSysBits.
struct TSysBits {
  std::mutex Lock;
  std::array<std::unique_ptr<TQvlBitArray>, 16> Slots;
};

TSysBits& SysBits() {
  static TSysBits slots;
  return slots;
}

template <class Op>
void CombineBytes(TQvlBitArray& B1, const TQvlBitArray& B2, Op op) {
  // Only the bytes both arrays have are combined, so neither side is read or written past its end.
  const int32_t n = std::min(B1.MaxBytes(), B2.MaxBytes());
  uint8_t* d = B1.Data();
  const uint8_t* s = B2.Data();
  // The operators work on unsigned values; the cast drops the high bits that ~b sets above the
  // byte.
  for (int32_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(op(d[i], s[i]));
}

}  // namespace

TQvlBitArray::TQvlBitArray(int32_t Length, bool AutoGrow) : FAutoGrow(AutoGrow) {
  if (Length < 0) RaiseBitIndex(Length);
  GrowBytes(BytesFor(Length));
  FLength = Length;
}

TQvlBitArray::TQvlBitArray(TWrapTag, int32_t Length, uint8_t* Area)
    : FLength(Length), FData(Area), FByteCount(BytesFor(Length)), FWrapper(true) {}

// N is the highest bit index, not a length: N = 9 gives length 10 over 2 bytes. N = -1 gives an
// empty wrapper, the one case where Area may be null.
std::unique_ptr<TQvlBitArray> TQvlBitArray::CreateWrapper(int32_t N, uint8_t* Area) {
  if (N < -1 || (Area == nullptr && N >= 0)) RaiseBitIndex(N);
  return std::make_unique<TQvlBitArray>(TWrapTag{}, N + 1, Area);
}

std::unique_ptr<TQvlBitArray> TQvlBitArray::CreateCopy(const TQvlBitArray& Source) {
  if (Source.FWrapper) return CreateWrapper(Source.FLength - 1, Source.FData);
  auto copy = std::make_unique<TQvlBitArray>(0, Source.FAutoGrow);
  copy->FOwnBytes = Source.FOwnBytes;
  // FData must point into the copy's own vector, not the source's, or it would dangle once the
  // source is gone.
  copy->FData = copy->FOwnBytes.data();
  copy->FByteCount = Source.FByteCount;
  copy->FLength = Source.FLength;
  return copy;
}

void TQvlBitArray::GrowBytes(int32_t ByteCount) {
  if (ByteCount <= FByteCount) return;
  // A wrapper's area has a fixed size, so growth raises, naming the last bit that was asked for.
  if (FWrapper) RaiseBitIndex(static_cast<int64_t>(ByteCount) * 8 - 1);
  FOwnBytes.resize(static_cast<size_t>(ByteCount), 0);
  // The resize may have moved the bytes, so the pointer is taken again.
  FData = FOwnBytes.data();
  FByteCount = ByteCount;
}

void TQvlBitArray::SetLength(int32_t Value) {
  if (Value < 0) RaiseBitIndex(Value);
  GrowBytes(BytesFor(Value));
  // A smaller length leaves the bytes and their bits in place, so TestBit and nBits still see
  // them.
  FLength = Value;
}

void TQvlBitArray::CheckWritable(int32_t Index) {
  if (Index < 0) RaiseBitIndex(Index);
  if (Index >= FLength && FAutoGrow && !FWrapper) {
    // Doubling keeps repeated appends cheap: length 10 becomes 20 for index 10, but 51 for index
    // 50.
    const int64_t grown = std::max<int64_t>(2 * static_cast<int64_t>(FLength),
                                            static_cast<int64_t>(Index) + 1);
    SetLength(static_cast<int32_t>(std::min<int64_t>(grown, INT32_MAX)));
  }
  // The limit is the bytes, not the length: a fixed array of 10 bits has 2 bytes, so indexes 10 to
  // 15 can be written and 16 raises.
  if (Index / 8 >= FByteCount) RaiseBitIndex(Index);
}

void TQvlBitArray::SetBit(int32_t Index) {
  CheckWritable(Index);
  FData[Index / 8] = static_cast<uint8_t>(FData[Index / 8] | (1u << (Index % 8)));
}

void TQvlBitArray::ResetBit(int32_t Index) {
  CheckWritable(Index);
  FData[Index / 8] = static_cast<uint8_t>(FData[Index / 8] & ~(1u << (Index % 8)));
}

void TQvlBitArray::AssignBit(int32_t Index, bool Value) {
  if (Value)
    SetBit(Index);
  else
    ResetBit(Index);
}

bool TQvlBitArray::TestBit(int32_t Index) const {
  if (Index < 0 || Index / 8 >= FByteCount) return false;
  return (FData[Index / 8] >> (Index % 8)) & 1u;
}

void TQvlBitArray::Clear() {
  if (FByteCount > 0) std::memset(FData, 0, static_cast<size_t>(FByteCount));
}

void TQvlBitArray::Fill() {
  // Bytes past the length may exist after SetLength lowered it, so all are cleared first.
  Clear();
  const int32_t full = FLength / 8;
  if (full > 0) std::memset(FData, 0xFF, static_cast<size_t>(full));
  // Length 10 fills byte 0 and sets byte 1 to (1 << 2) - 1 = 3, which is bits 8 and 9.
  if (FLength % 8 != 0) FData[full] = static_cast<uint8_t>((1u << (FLength % 8)) - 1);
}

void TQvlBitArray::InvertBits() {
  for (int32_t i = 0; i < FByteCount; ++i) FData[i] = static_cast<uint8_t>(~FData[i]);
}

int32_t TQvlBitArray::nBits() const {
  int32_t n = 0;
  for (int32_t i = 0; i < FByteCount; ++i) n += std::popcount(FData[i]);
  return n;
}

void TQvlBitArray::AndBitArray(TQvlBitArray& B1, const TQvlBitArray& B2) {
  CombineBytes(B1, B2, [](unsigned a, unsigned b) { return a & b; });
}

void TQvlBitArray::OrBitArray(TQvlBitArray& B1, const TQvlBitArray& B2) {
  CombineBytes(B1, B2, [](unsigned a, unsigned b) { return a | b; });
}

void TQvlBitArray::AndNotBitArray(TQvlBitArray& B1, const TQvlBitArray& B2) {
  CombineBytes(B1, B2, [](unsigned a, unsigned b) { return a & ~b; });
}

void TQvlBitArray::OrNotBitArray(TQvlBitArray& B1, const TQvlBitArray& B2) {
  CombineBytes(B1, B2, [](unsigned a, unsigned b) { return a | ~b; });
}

void TQvlBitArray::AssignBitArray(TQvlBitArray& Dest, const TQvlBitArray& Src) {
  CombineBytes(Dest, Src, [](unsigned, unsigned b) { return b; });
}

void TQvlBitArray::ToSysBits(int32_t N) const {
  // Always an own copy: a slot must not refer to a wrapped area that may
  // be gone by the time it is read.
  auto copy = std::make_unique<TQvlBitArray>(FLength, FAutoGrow);
  // The bytes can exceed what the length needs, so the copy is grown to hold them all.
  copy->GrowBytes(FByteCount);
  if (FByteCount > 0) std::memcpy(copy->FData, FData, static_cast<size_t>(FByteCount));
  TSysBits& sys = SysBits();
  std::lock_guard guard(sys.Lock);
  // The double modulo maps a negative N into 0..15 as well: -1 goes to slot 15.
  sys.Slots[static_cast<size_t>(((N % 16) + 16) % 16)] = std::move(copy);
}

void TQvlBitArray::FromSysBits(int32_t N) {
  if (N < 0 || N > 15) RaiseBitIndex(N);
  TSysBits& sys = SysBits();
  std::lock_guard guard(sys.Lock);
  const TQvlBitArray* slot = sys.Slots[static_cast<size_t>(N)].get();
  if (slot == nullptr) return;
  // Growing comes first because it raises for a wrapper that is too small, before any bit has
  // changed.
  GrowBytes(slot->FByteCount);
  Clear();
  if (slot->FByteCount > 0)
    std::memcpy(FData, slot->FData, static_cast<size_t>(slot->FByteCount));
  FLength = slot->FLength;
}

}  // namespace engine
