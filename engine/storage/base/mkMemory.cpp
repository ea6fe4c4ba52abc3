// Typed buffer access and Base64. Values go through memcpy so that any offset
// is safe; multi-byte values are assembled byte by byte in little-endian
// order, whatever the host's order.
#include "engine/storage/base/mkMemory.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/rtl/Exception.h"

namespace engine {

namespace {

const uint8_t* At(const void* ptr, size_t offset) {
  return static_cast<const uint8_t*>(ptr) + offset;
}
uint8_t* At(void* ptr, size_t offset) { return static_cast<uint8_t*>(ptr) + offset; }

// Short local names for the TmkMemory templates, so that the code below reads and writes
// multi-byte values by one route.
template <class U>
U LoadLE(const void* ptr, size_t offset) {
  return TmkMemory::LoadLE<U>(ptr, offset);
}

template <class U>
void StoreLE(void* ptr, size_t offset, U v) {
  TmkMemory::StoreLE<U>(ptr, offset, v);
}

// A stored exponent e stands for 2^(e - 129), so 1.0 is stored with exponent 129 and a zero
// fraction. The leading 1 of the mantissa is implied, and just the 39 bits after it are kept.
constexpr int kReal48Bias = 129;
constexpr int kReal48FractionBits = 39;
constexpr uint64_t kReal48FractionMask = (uint64_t{1} << kReal48FractionBits) - 1;
// The largest length that stays positive as int16_t. The writers stop here because WPLength would
// read a larger one back as 0.
constexpr int kMaxWPLength = 32767;

int16_t StoredLength(const void* ptr, size_t offset) {
  return static_cast<int16_t>(LoadLE<uint16_t>(ptr, offset));
}

// The 16-bit length is taken as signed and a negative one counts as empty: a stored FFFF is -1 and
// gives 0.
size_t WPLength(const void* ptr, size_t offset) {
  const int16_t n = StoredLength(ptr, offset);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// n counts characters, not bytes. Loading them one at a time works at odd offsets and on hosts of
// either byte order.
String WideChars(const void* ptr, size_t offset, size_t n) {
  String s(n, u'\0');
  for (size_t i = 0; i < n; ++i) s[i] = LoadLE<uint16_t>(ptr, offset + 2 * i);
  return s;
}

void StoreWideChars(void* ptr, size_t offset, StringView s, size_t n) {
  for (size_t i = 0; i < n; ++i) StoreLE<uint16_t>(ptr, offset + 2 * i, s[i]);
}

// A negative maxLen means that the caller set no limit and defaultMax applies. The result is in
// the units of length, so characters for wide strings.
size_t Clip(size_t length, int maxLen, int defaultMax) {
  const int limit = maxLen < 0 ? defaultMax : maxLen;
  return std::min(length, static_cast<size_t>(limit));
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time. Entries for other characters, including "=", stay 0, the
// same value as "A", so the decoder has to look for padding itself.
constexpr std::array<uint8_t, 256> MakeBase64Values() {
  std::array<uint8_t, 256> v{};
  for (uint8_t i = 0; i < 64; ++i) v[static_cast<uint8_t>(kBase64Alphabet[i])] = i;
  return v;
}
constexpr std::array<uint8_t, 256> kBase64Values = MakeBase64Values();

}  // namespace

// ---------------------------------------------------------------------------
// Blocks

TmkMemoryBlock TmkMemory::AllocMemory(size_t Size, bool Init) {
  // At least one byte is requested, because malloc and calloc may return null for size 0 and that
  // would be taken for a lack of memory. Without Init the contents are indeterminate.
  void* p = Init ? std::calloc(std::max<size_t>(Size, 1), 1) : std::malloc(std::max<size_t>(Size, 1));
  if (!p) throw platform::rtl::EOutOfMemory(u"Out of memory");
  return TmkMemoryBlock(static_cast<uint8_t*>(p));
}

void TmkMemory::ReallocMemory(TmkMemoryBlock& Block, size_t Size) {
  // If realloc fails, the old block is untouched and Block still owns it when the exception
  // leaves. An empty Block works too, as realloc of null acts like malloc. Bytes gained by growing
  // are not initialised.
  void* p = std::realloc(Block.get(), std::max<size_t>(Size, 1));
  if (!p) throw platform::rtl::EOutOfMemory(u"Out of memory");
  (void)Block.release();  // realloc took over the old block
  Block.reset(static_cast<uint8_t*>(p));
}

void TmkMemory::FreeMemory(TmkMemoryBlock& Block) noexcept { Block.reset(); }

void TmkMemory::Copy(const void* SrcPtr, size_t SrcOffset, void* DstPtr, size_t DstOffset,
                     size_t Size) {
  if (Size == 0) return;
  // memmove, so source and destination may overlap.
  std::memmove(At(DstPtr, DstOffset), At(SrcPtr, SrcOffset), Size);
}

void TmkMemory::Copy(std::span<const uint8_t> Src, size_t SrcOffset, void* DstPtr, size_t Size) {
  // Only the source range is checked; DstPtr must have room for Size bytes. The check precedes the
  // early return, so a copy of size 0 is tested as well.
  if (!InBounds(Src.size(), SrcOffset, Size))
    throw platform::rtl::EArgumentException(u"Copy runs past the end of the source");
  if (Size == 0) return;
  std::memmove(DstPtr, Src.data() + SrcOffset, Size);
}

void TmkMemory::Fill(void* Ptr, size_t Offset, size_t Size, uint8_t Value) {
  if (Size == 0) return;
  std::memset(At(Ptr, Offset), Value, Size);
}

// ---------------------------------------------------------------------------
// Scalars

double TmkMemory::ReadReal48(const void* Ptr, size_t Offset) {
  const uint8_t exponent = *At(Ptr, Offset);
  // An exponent byte of 0 means zero, whatever the other five bytes hold.
  if (exponent == 0) return 0.0;
  uint64_t bits = 0;  // bytes 1..5: fraction in bits 0..38, sign in bit 39
  // Starts at byte 5, the most significant, and shifts down to byte 1, so the sign ends up in bit
  // 39 above the fraction.
  for (size_t i = 5; i >= 1; --i) bits = (bits << 8) | *At(Ptr, Offset + i);
  const bool negative = (bits >> kReal48FractionBits) & 1;
  const double mantissa =
      1.0 + std::ldexp(static_cast<double>(bits & kReal48FractionMask), -kReal48FractionBits);
  // The 39-bit fraction and the small exponent range both fit a double, so reading loses nothing.
  // With exponent 132 and a fraction of 0.25 the result is 1.25 * 2^3 = 10.
  const double v = std::ldexp(mantissa, exponent - kReal48Bias);
  return negative ? -v : v;
}

// The six bytes are built in b and copied at the end, so an exception leaves the destination
// unchanged. Zero keeps b cleared, which also drops the sign of -0.0.
void TmkMemory::WriteReal48(void* Ptr, size_t Offset, double Value) {
  std::array<uint8_t, 6> b{};
  if (!std::isfinite(Value)) throw platform::rtl::EConvertError(u"Floating point overflow");
  if (Value != 0.0) {
    int e2 = 0;
    // frexp returns m in [0.5, 1) while the format wants a mantissa in [1, 2), hence 2m and e2 -
    // 1. For 10.0, m is 0.625 and e2 is 4, which gives exponent 132 and fraction 0.25 * 2^39.
    const double m = std::frexp(std::fabs(Value), &e2);  // |Value| = m * 2^e2, m in [0.5, 1)
    int exponent = e2 - 1 + kReal48Bias;                // |Value| = (2m) * 2^(e2 - 1)
    uint64_t fraction = static_cast<uint64_t>(
        std::nearbyint(std::ldexp(2.0 * m - 1.0, kReal48FractionBits)));
    // Rounding a mantissa just below 2 can yield 2^39, which would spill into the sign bit. The
    // value is then exactly the next power of two.
    if (fraction > kReal48FractionMask) {  // rounded up to the next power of two
      fraction = 0;
      ++exponent;
    }
    // Tested after rounding, which may itself have raised the exponent from 255 to 256.
    if (exponent > 255) throw platform::rtl::EConvertError(u"Floating point overflow");
    // The smallest magnitude kept is 2^-128, with exponent 1. Smaller values are stored as zero
    // without an error.
    if (exponent >= 1) {
      const uint64_t bits = fraction | (uint64_t{Value < 0} << kReal48FractionBits);
      b[0] = static_cast<uint8_t>(exponent);
      for (size_t i = 0; i < 5; ++i) b[i + 1] = static_cast<uint8_t>(bits >> (8 * i));
    }  // else too small: zero
  }
  std::memcpy(At(Ptr, Offset), b.data(), b.size());
}

// The first three fields are little-endian numbers, while D4 is a plain byte sequence and is
// copied in stored order.
TGUID TmkMemory::ReadGuid(const void* Ptr, size_t Offset) {
  TGUID g;
  g.D1 = LoadLE<uint32_t>(Ptr, Offset);
  g.D2 = LoadLE<uint16_t>(Ptr, Offset + 4);
  g.D3 = LoadLE<uint16_t>(Ptr, Offset + 6);
  std::memcpy(g.D4.data(), At(Ptr, Offset + 8), g.D4.size());
  return g;
}

void TmkMemory::WriteGuid(void* Ptr, size_t Offset, const TGUID& Value) {
  StoreLE<uint32_t>(Ptr, Offset, Value.D1);
  StoreLE<uint16_t>(Ptr, Offset + 4, Value.D2);
  StoreLE<uint16_t>(Ptr, Offset + 6, Value.D3);
  std::memcpy(At(Ptr, Offset + 8), Value.D4.data(), Value.D4.size());
}

// ---------------------------------------------------------------------------
// Strings

AnsiString TmkMemory::ReadBPAnsiString(const void* Ptr, size_t Offset) {
  const size_t n = *At(Ptr, Offset);
  return AnsiString(reinterpret_cast<const char*>(At(Ptr, Offset + 1)), n);
}

AnsiString TmkMemory::ReadWPAnsiString(const void* Ptr, size_t Offset) {
  const size_t n = WPLength(Ptr, Offset);
  return AnsiString(reinterpret_cast<const char*>(At(Ptr, Offset + 2)), n);
}

String TmkMemory::ReadWPWideString(const void* Ptr, size_t Offset) {
  return WideChars(Ptr, Offset + 2, WPLength(Ptr, Offset));
}

AnsiString TmkMemory::ReadZTAnsiString(const void* Ptr, size_t Offset) {
  return AnsiString(reinterpret_cast<const char*>(At(Ptr, Offset)));
}

// Scans for a zero character with no limit, so the terminator must be present. Use
// TryReadZTWideString when the buffer size is known.
String TmkMemory::ReadZTWideString(const void* Ptr, size_t Offset) {
  size_t n = 0;
  while (LoadLE<uint16_t>(Ptr, Offset + 2 * n) != 0) ++n;
  return WideChars(Ptr, Offset, n);
}

// The length byte is checked before it is read, and the characters once their number is known.
// Value is assigned only on success, as in the other TryRead methods.
bool TmkMemory::TryReadBPAnsiString(const void* Ptr, size_t Offset, size_t BufSize,
                                    AnsiString& Value) {
  if (!InBounds(BufSize, Offset, 1)) return false;
  const size_t n = *At(Ptr, Offset);
  if (!InBounds(BufSize, Offset + 1, n)) return false;
  Value.assign(reinterpret_cast<const char*>(At(Ptr, Offset + 1)), n);
  return true;
}

bool TmkMemory::TryReadWPAnsiString(const void* Ptr, size_t Offset, size_t BufSize,
                                    AnsiString& Value) {
  if (!InBounds(BufSize, Offset, 2)) return false;
  const size_t n = WPLength(Ptr, Offset);
  if (!InBounds(BufSize, Offset + 2, n)) return false;
  Value.assign(reinterpret_cast<const char*>(At(Ptr, Offset + 2)), n);
  return true;
}

bool TmkMemory::TryReadWPWideString(const void* Ptr, size_t Offset, size_t BufSize,
                                    String& Value) {
  if (!InBounds(BufSize, Offset, 2)) return false;
  const size_t n = WPLength(Ptr, Offset);
  // The length counts characters and the bounds check needs bytes, hence 2 * n.
  if (!InBounds(BufSize, Offset + 2, 2 * n)) return false;
  Value = WideChars(Ptr, Offset + 2, n);
  return true;
}

bool TmkMemory::TryReadZTAnsiString(const void* Ptr, size_t Offset, size_t BufSize,
                                    AnsiString& Value) {
  if (Offset >= BufSize) return false;
  // The search stops at the end of the buffer, so a string without a terminator gives false and
  // not a shortened value.
  const void* zero = std::memchr(At(Ptr, Offset), 0, BufSize - Offset);
  if (!zero) return false;
  const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(zero) - At(Ptr, Offset));
  Value.assign(reinterpret_cast<const char*>(At(Ptr, Offset)), n);
  return true;
}

bool TmkMemory::TryReadZTWideString(const void* Ptr, size_t Offset, size_t BufSize,
                                    String& Value) {
  // Needs a full two-byte unit at each step, so a single odd byte at the end is not looked at.
  for (size_t n = 0; InBounds(BufSize, Offset + 2 * n, 2); ++n) {
    if (LoadLE<uint16_t>(Ptr, Offset + 2 * n) == 0) {
      Value = WideChars(Ptr, Offset, n);
      return true;
    }
    if (Offset + 2 * n + 2 < Offset) break;  // offset arithmetic wrapped
  }
  return false;
}

void TmkMemory::WriteBPAnsiString(void* Ptr, size_t Offset, int MaxLen, std::string_view Value) {
  // MaxLen is first capped at 255, the most one length byte can hold. A negative MaxLen passes
  // through min unchanged and makes Clip use 255.
  const size_t n = Clip(Value.size(), std::min(MaxLen, 255), 255);
  *At(Ptr, Offset) = static_cast<uint8_t>(n);
  if (n > 0) std::memcpy(At(Ptr, Offset + 1), Value.data(), n);
}

void TmkMemory::WriteWPAnsiString(void* Ptr, size_t Offset, int MaxLen, std::string_view Value) {
  // Without a limit Clip allows 65535, but the outer min still holds the length to 32767, the most
  // that ReadWPAnsiString accepts.
  const size_t n = std::min(Clip(Value.size(), MaxLen, 65535), size_t{kMaxWPLength});
  StoreLE<uint16_t>(Ptr, Offset, static_cast<uint16_t>(n));
  if (n > 0) std::memcpy(At(Ptr, Offset + 2), Value.data(), n);
}

// MaxLen and the stored length count characters, so up to 2 + 2 * MaxLen bytes are written for a
// limit from 0 to 32767.
void TmkMemory::WriteWPWideString(void* Ptr, size_t Offset, int MaxLen, StringView Value) {
  const size_t n = std::min(Clip(Value.size(), MaxLen, kMaxWPLength), size_t{kMaxWPLength});
  StoreLE<uint16_t>(Ptr, Offset, static_cast<uint16_t>(n));
  StoreWideChars(Ptr, Offset + 2, Value, n);
}

void TmkMemory::WriteZTAnsiString(void* Ptr, size_t Offset, int MaxLen, std::string_view Value) {
  // Here a negative MaxLen means 0 and not "no limit", so just the terminator is written. The
  // terminator is not part of MaxLen: the buffer needs MaxLen + 1 bytes.
  const size_t n = Clip(Value.size(), std::max(MaxLen, 0), 0);
  if (n > 0) std::memcpy(At(Ptr, Offset), Value.data(), n);
  *At(Ptr, Offset + n) = 0;
}

void TmkMemory::WriteZTWideString(void* Ptr, size_t Offset, int MaxLen, StringView Value) {
  const size_t n = Clip(Value.size(), std::max(MaxLen, 0), 0);
  StoreWideChars(Ptr, Offset, Value, n);
  // The terminator takes two bytes beyond the MaxLen characters.
  StoreLE<uint16_t>(Ptr, Offset + 2 * n, 0);
}

// ---------------------------------------------------------------------------
// Base64

size_t Base64EncodeBuf(const void* Source, char* Dest, size_t Count) {
  const auto* s = static_cast<const uint8_t*>(Source);
  size_t o = 0;
  // Three bytes become four characters, and missing bytes count as zero. A lone 4D gives the group
  // 4D0000, whose 6-bit values 19 and 16 make "TQ", followed by "==". Dest needs four characters
  // for each started group of three bytes.
  for (size_t i = 0; i < Count; i += 3) {
    const size_t left = Count - i;
    const uint32_t b0 = s[i];
    const uint32_t b1 = left > 1 ? s[i + 1] : 0;
    const uint32_t b2 = left > 2 ? s[i + 2] : 0;
    const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    Dest[o++] = kBase64Alphabet[(group >> 18) & 63];
    Dest[o++] = kBase64Alphabet[(group >> 12) & 63];
    Dest[o++] = left > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    Dest[o++] = left > 2 ? kBase64Alphabet[group & 63] : '=';
  }
  return o;
}

size_t Base64DecodeBuf(const char* Source, void* Dest, size_t Count) {
  auto* d = static_cast<uint8_t*>(Dest);
  size_t o = 0;
  // Works on whole groups of four; one to three characters left over at the end are ignored.
  // Characters outside the alphabet count as zero bits and raise no error.
  for (size_t g = 0; g + 4 <= Count; g += 4) {
    const char* c = Source + g;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k)
      group = (group << 6) | kBase64Values[static_cast<uint8_t>(c[k])];
    d[o++] = static_cast<uint8_t>(group >> 16);
    // Padding ends the group but not the loop, so several encoded pieces joined together are
    // decoded one after another. "TQ==" gives the single byte 4D.
    if (c[2] == '=') continue;  // one byte in this group
    d[o++] = static_cast<uint8_t>(group >> 8);
    if (c[3] == '=') continue;  // two bytes
    d[o++] = static_cast<uint8_t>(group);
  }
  return o;
}

AnsiString Base64EncodeAnsi(std::string_view S) {
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  AnsiString out((S.size() + 2) / 3 * 4, '\0');
  out.resize(Base64EncodeBuf(S.data(), out.data(), S.size()));
  return out;
}

AnsiString Base64EncodeWide(StringView S) {
  // The characters are laid out as little-endian byte pairs first, so the encoded text is the same
  // on hosts of either byte order.
  std::string bytes(S.size() * 2, '\0');
  StoreWideChars(bytes.data(), 0, S, S.size());
  return Base64EncodeAnsi(bytes);
}

AnsiString Base64DecodeAnsi(std::string_view S) {
  // An upper bound that ignores padding: 8 characters reserve 6 bytes, and the resize below trims
  // this to the number really decoded.
  AnsiString out(S.size() / 4 * 3, '\0');
  out.resize(Base64DecodeBuf(S.data(), out.data(), S.size()));
  return out;
}

String Base64DecodeWide(std::string_view S) {
  const AnsiString bytes = Base64DecodeAnsi(S);
  // Two bytes make one character, and an odd byte at the end is dropped: 5 bytes give 2
  // characters.
  return WideChars(bytes.data(), 0, bytes.size() / 2);
}

}  // namespace engine
