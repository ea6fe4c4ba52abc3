// Typed access to raw byte buffers: every value is read or written at
// (buffer, byte offset), little-endian and unaligned, so that record, page and
// header layouts are lists of offsets. Also the Base64 text encoding.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "engine/storage/base/mkUtils.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;

struct TmkMemoryFree {
  void operator()(uint8_t* p) const noexcept { std::free(p); }
};
// A heap block from TmkMemory::AllocMemory.
using TmkMemoryBlock = std::unique_ptr<uint8_t[], TmkMemoryFree>;

class TmkMemory {
 public:
  TmkMemory() = delete;

  // Memory blocks. Allocation failure raises platform::rtl::EOutOfMemory.
  static TmkMemoryBlock AllocMemory(size_t Size, bool Init);
  // Keeps the first min(old, new) bytes; new bytes are not initialised.
  static void ReallocMemory(TmkMemoryBlock& Block, size_t Size);
  static void FreeMemory(TmkMemoryBlock& Block) noexcept;

  // Moves Size bytes (overlap allowed).
  static void Copy(const void* SrcPtr, size_t SrcOffset, void* DstPtr, size_t DstOffset,
                   size_t Size);
  // Source as a byte array; raises platform::rtl::EArgumentException when
  // SrcOffset + Size runs past it.
  static void Copy(std::span<const uint8_t> Src, size_t SrcOffset, void* DstPtr, size_t Size);
  static void Fill(void* Ptr, size_t Offset, size_t Size, uint8_t Value);

  // True when Size bytes at Offset lie within a buffer of BufSize bytes.
  static bool InBounds(size_t BufSize, size_t Offset, size_t Size) noexcept {
    return Offset <= BufSize && Size <= BufSize - Offset;
  }

  // Fixed-width scalars, inline: record and key code reads them per row.
  static int8_t ReadInt8(const void* Ptr, size_t Offset) {
    return static_cast<int8_t>(*(static_cast<const uint8_t*>(Ptr) + Offset));
  }
  static void WriteInt8(void* Ptr, size_t Offset, int8_t Value) {
    *(static_cast<uint8_t*>(Ptr) + Offset) = static_cast<uint8_t>(Value);
  }
  static uint8_t ReadUInt8(const void* Ptr, size_t Offset) { return *(static_cast<const uint8_t*>(Ptr) + Offset); }
  static void WriteUInt8(void* Ptr, size_t Offset, uint8_t Value) { *(static_cast<uint8_t*>(Ptr) + Offset) = Value; }
  static int16_t ReadInt16(const void* Ptr, size_t Offset) {
    return static_cast<int16_t>(LoadLE<uint16_t>(Ptr, Offset));
  }
  static void WriteInt16(void* Ptr, size_t Offset, int16_t Value) {
    StoreLE<uint16_t>(Ptr, Offset, static_cast<uint16_t>(Value));
  }
  static int32_t ReadInt32(const void* Ptr, size_t Offset) {
    return static_cast<int32_t>(LoadLE<uint32_t>(Ptr, Offset));
  }
  static void WriteInt32(void* Ptr, size_t Offset, int32_t Value) {
    StoreLE<uint32_t>(Ptr, Offset, static_cast<uint32_t>(Value));
  }
  // Big-endian: the bytes order as the number does (sort keys, foreign formats).
  static uint32_t ReadUInt32BE(const void* Ptr, size_t Offset) {
    const uint32_t v = LoadLE<uint32_t>(Ptr, Offset);
    return std::endian::native == std::endian::little ? ByteSwap(v) : v;
  }
  static void WriteUInt32BE(void* Ptr, size_t Offset, uint32_t Value) {
    StoreLE<uint32_t>(Ptr, Offset, std::endian::native == std::endian::little ? ByteSwap(Value) : Value);
  }
  static int64_t ReadInt64(const void* Ptr, size_t Offset) {
    return static_cast<int64_t>(LoadLE<uint64_t>(Ptr, Offset));
  }
  static void WriteInt64(void* Ptr, size_t Offset, int64_t Value) {
    StoreLE<uint64_t>(Ptr, Offset, static_cast<uint64_t>(Value));
  }
  static double ReadDouble(const void* Ptr, size_t Offset) {
    return std::bit_cast<double>(LoadLE<uint64_t>(Ptr, Offset));
  }
  static void WriteDouble(void* Ptr, size_t Offset, double Value) {
    StoreLE<uint64_t>(Ptr, Offset, std::bit_cast<uint64_t>(Value));
  }

  // An unsigned little-endian value at any offset, whatever the host's order.
  template <class U>
  static U LoadLE(const void* Ptr, size_t Offset) {
    U v = 0;
    std::memcpy(&v, static_cast<const uint8_t*>(Ptr) + Offset, sizeof(U));
    if constexpr (std::endian::native == std::endian::big) v = ByteSwap(v);
    return v;
  }
  template <class U>
  static void StoreLE(void* Ptr, size_t Offset, U Value) {
    if constexpr (std::endian::native == std::endian::big) Value = ByteSwap(Value);
    std::memcpy(static_cast<uint8_t*>(Ptr) + Offset, &Value, sizeof(U));
  }

  // The 6-byte real: byte 0 the exponent biased by 129 (0 = zero), bytes 1..5
  // 39 bits of fraction below an implied 1 (lowest byte first), bit 7 of
  // byte 5 the sign. Writing rounds to 39 bits; values too small become 0,
  // too large, infinite or NaN values raise platform::rtl::EConvertError.
  static double ReadReal48(const void* Ptr, size_t Offset);
  static void WriteReal48(void* Ptr, size_t Offset, double Value);

  // 16 bytes: D1 (32-bit), D2, D3 (16-bit), D4 (8 bytes).
  static TGUID ReadGuid(const void* Ptr, size_t Offset);
  static void WriteGuid(void* Ptr, size_t Offset, const TGUID& Value);

  // Strings. BP: length byte + 8-bit characters. WP: 16-bit length + 8-bit or
  // UTF-16 characters (a negative length reads as empty). ZT: characters +
  // a zero character. The plain readers trust the buffer; the Try forms
  // read only within BufSize bytes from Ptr and answer False when the string
  // (or its terminator) does not fit.
  static AnsiString ReadBPAnsiString(const void* Ptr, size_t Offset);
  static AnsiString ReadWPAnsiString(const void* Ptr, size_t Offset);
  static String ReadWPWideString(const void* Ptr, size_t Offset);
  static AnsiString ReadZTAnsiString(const void* Ptr, size_t Offset);
  static String ReadZTWideString(const void* Ptr, size_t Offset);
  static bool TryReadBPAnsiString(const void* Ptr, size_t Offset, size_t BufSize,
                                  AnsiString& Value);
  static bool TryReadWPAnsiString(const void* Ptr, size_t Offset, size_t BufSize,
                                  AnsiString& Value);
  static bool TryReadWPWideString(const void* Ptr, size_t Offset, size_t BufSize,
                                  String& Value);
  static bool TryReadZTAnsiString(const void* Ptr, size_t Offset, size_t BufSize,
                                  AnsiString& Value);
  static bool TryReadZTWideString(const void* Ptr, size_t Offset, size_t BufSize,
                                  String& Value);

  // MaxLen negative: 255. Writes n = min(Length, MaxLen) and n characters.
  static void WriteBPAnsiString(void* Ptr, size_t Offset, int MaxLen, std::string_view Value);
  // MaxLen negative: 65535; n is capped at 32767, the largest length the
  // reader takes as non-negative.
  static void WriteWPAnsiString(void* Ptr, size_t Offset, int MaxLen, std::string_view Value);
  // n = Length, or MaxLen when not negative and below Length; capped at 32767.
  static void WriteWPWideString(void* Ptr, size_t Offset, int MaxLen, StringView Value);
  // n = min(Length, MaxLen) characters and a zero; the slot holds MaxLen + 1.
  static void WriteZTAnsiString(void* Ptr, size_t Offset, int MaxLen, std::string_view Value);
  static void WriteZTWideString(void* Ptr, size_t Offset, int MaxLen, StringView Value);

 private:
  template <class U>
  static U ByteSwap(U Value) {
    U out = 0;
    for (size_t i = 0; i < sizeof(U); ++i) {
      out = static_cast<U>((out << 8) | (Value & 0xFF));
      Value = static_cast<U>(Value >> 8);
    }
    return out;
  }
};

// Base64 (RFC 4648 alphabet, "=" padding).
// Encodes Count bytes into (Count + 2) / 3 * 4 characters; returns that count.
size_t Base64EncodeBuf(const void* Source, char* Dest, size_t Count);
// Decodes Count / 4 groups (a "=" ends a group early); returns the bytes
// written (at most Count / 4 * 3). Characters outside the alphabet count as 0.
size_t Base64DecodeBuf(const char* Source, void* Dest, size_t Count);
AnsiString Base64EncodeAnsi(std::string_view S);
// Encodes the UTF-16 bytes of S (2 per character, little-endian).
AnsiString Base64EncodeWide(StringView S);
AnsiString Base64DecodeAnsi(std::string_view S);
// The decoded bytes as UTF-16 (byte count / 2 characters).
String Base64DecodeWide(std::string_view S);

}  // namespace engine
