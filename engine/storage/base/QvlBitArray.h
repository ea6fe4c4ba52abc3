// A bit array over record numbers, used by filters, full-text results and
// set operations: bit i stands for record number i + 1. It owns its bytes or
// wraps a byte area that belongs to someone else.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

class TQvlBitArray {
 public:
  // Length bits, all zero. With AutoGrow, writing past the length grows it.
  TQvlBitArray(int32_t Length, bool AutoGrow);
 private:
  struct TWrapTag {};

 public:
  // Used by CreateWrapper.
  TQvlBitArray(TWrapTag, int32_t Length, uint8_t* Area);
  TQvlBitArray(const TQvlBitArray&) = delete;
  TQvlBitArray& operator=(const TQvlBitArray&) = delete;
  ~TQvlBitArray() = default;

  // A non-growing array over Area covering bits 0..N (length N + 1); Area
  // must hold (N + 8) / 8 bytes and outlive the array.
  static std::unique_ptr<TQvlBitArray> CreateWrapper(int32_t N, uint8_t* Area);
  // For a wrapper another wrapper over the same bytes, otherwise a copy.
  static std::unique_ptr<TQvlBitArray> CreateCopy(const TQvlBitArray& Source);
  std::unique_ptr<TQvlBitArray> Clone() const { return CreateCopy(*this); }

  // Writing past the bytes without AutoGrow, or at a negative index, raises
  // EListError "Bit index out of range (%d)".
  void SetBit(int32_t Index);
  void ResetBit(int32_t Index);
  void AssignBit(int32_t Index, bool Value);
  // False for indexes outside the bytes.
  bool TestBit(int32_t Index) const;
  bool GetBit(int32_t Index) const { return TestBit(Index); }
  bool operator[](int32_t Index) const { return TestBit(Index); }

  int32_t Length() const { return FLength; }
  // Grows the bytes (new bytes zero), never shrinks them. A wrapper cannot
  // grow beyond its area (EListError).
  void SetLength(int32_t Value);
  int32_t MaxBytes() const { return FByteCount; }
  bool AutoGrow() const { return FAutoGrow; }
  bool IsWrapper() const { return FWrapper; }
  const uint8_t* Data() const { return FData; }
  uint8_t* Data() { return FData; }

  // All bytes zero.
  void Clear();
  // Bits 0..Length-1 set, every other bit clear.
  void Fill();
  // Every byte inverted, spare high bits of the last byte included.
  void InvertBits();
  // Set bits in all bytes.
  int32_t nBits() const;

  // B1 op B2 over the bytes both have; bytes of B1 beyond B2 stay.
  static void AndBitArray(TQvlBitArray& B1, const TQvlBitArray& B2);
  static void OrBitArray(TQvlBitArray& B1, const TQvlBitArray& B2);
  static void AndNotBitArray(TQvlBitArray& B1, const TQvlBitArray& B2);
  static void OrNotBitArray(TQvlBitArray& B1, const TQvlBitArray& B2);
  static void AssignBitArray(TQvlBitArray& Dest, const TQvlBitArray& Src);

  // Stores an own copy in process-wide slot N mod 16 (replacing the one
  // there). FromSysBits with N 0..15 makes this array a copy of the slot
  // (length and bits); an empty slot leaves it unchanged.
  void ToSysBits(int32_t N) const;
  void FromSysBits(int32_t N);

 private:
  void CheckWritable(int32_t Index);
  void GrowBytes(int32_t ByteCount);

  bool FAutoGrow = false;
  int32_t FLength = 0;
  uint8_t* FData = nullptr;
  int32_t FByteCount = 0;
  bool FWrapper = false;
  std::vector<uint8_t> FOwnBytes;
};

}  // namespace engine
