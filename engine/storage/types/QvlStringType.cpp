// The text families of the data types: layout, limits, comparison, LIKE,
// case mapping and concatenation of 8-bit and UTF-16 strings.
#include "engine/storage/types/QvlStringType.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/QvlTextUtils.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/types/QvlEnumType.h"
#include "platform/rtl/Exception.h"

namespace engine {

// Keeps text values as a length prefix, characters and an optional null byte in one buffer, and
// converts, compares, matches and joins them. The constructor fixes that layout from code, length,
// nullability and level, and the later methods reach the bytes through its offsets. A value either
// owns its buffer (YStr for 8-bit, XStr for UTF-16) or refers to bytes elsewhere. Assigned text
// ends in StoreChars and concatenated text in StoreJoined; both cut to the maximum length without
// an error, so a caller that wants an error calls CheckTextLength or CheckTextFits first.
static_assert(std::endian::native == std::endian::little,
              "UTF-16 code units are kept little-endian in value buffers");

namespace {

// Capacity of an unbounded inline value that holds a short text.
constexpr int32_t kMinUnboundedCapacity = 80;
// Code units of a wide text that are compared from the stack.
constexpr size_t kStackUnits = 256;


// A memo counts as the same kind as the string type beside it: the two differ in prefix and limit,
// not in how characters are encoded.
bool IsAnsiCode(int16_t Code) { return Code == kQvlTypeString || Code == kQvlTypeMemo; }
bool IsWideCode(int16_t Code) { return Code == kQvlTypeWideString || Code == kQvlTypeWideMemo; }

// The cast is unchecked. The caller must know from the column type code that Type is a text type,
// or the layout fields of an unrelated object would be read.
const TQvlStringType* AsString(const TQvlDataType* Type) {
  return static_cast<const TQvlStringType*>(Type);
}

// Being noreturn, it lets the CalculateWith methods go on after their checks with a result type
// known to be non-null.
[[noreturn]] void RaiseCannotCalculateText() {
  throw platform::rtl::Exception(u"Cannot perform the operation on this data type.");
}

// UTF-16 code units copied out of a buffer in which they need not be
// aligned; short texts stay on the stack, so comparing needs no allocation.
class TAlignedUnits {
 public:
  // Length counts code units, not bytes, and must not be negative, since it is converted to size_t
  // without a check.
  TAlignedUnits(const uint8_t* Bytes, int32_t Length) : FLength(Length) {
    const size_t n = static_cast<size_t>(Length);
    char16_t* dest = FStack.data();
    // A text of 256 units still fits the stack array; one of 257 goes to the heap.
    if (n > kStackUnits) {
      FHeap.resize(n);
      dest = FHeap.data();
    }
    // An empty text may come with a null pointer, which memcpy must not receive even for a count
    // of 0.
    if (n > 0) std::memcpy(dest, Bytes, n * sizeof(char16_t));
    FData = dest;
  }
  // FData points into the object's own array or string, so a copied object would still point into
  // the source and dangle once that is gone.
  TAlignedUnits(const TAlignedUnits&) = delete;
  TAlignedUnits& operator=(const TAlignedUnits&) = delete;

  const char16_t* Data() const { return FData; }
  int32_t Length() const { return FLength; }

 private:
  // Not initialised: only the first Length() units hold text and no terminator is added, so users
  // must pass the length along with Data().
  std::array<char16_t, kStackUnits> FStack;
  String FHeap;
  const char16_t* FData = nullptr;
  int32_t FLength;
};

// A wide character as a single 8-bit character of the system code page (0
// for none).
char ToAnsiChar(char16_t C) {
  if (C == 0) return 0;
  // ASCII characters have the same code in the ANSI code pages, so the usual LIKE jokers % and _
  // need no conversion.
  if (C < 0x80) return static_cast<char>(C);
  const AnsiString s = platform::rtl::StringToAnsi(StringView(&C, 1), 0);
  // Only the first byte is kept; a character that converts to nothing counts as none.
  return s.empty() ? 0 : s[0];
}

// The text of any string value as UTF-16.
String WideTextOf(const TQvlDataValue& Value, const TQvlDataType* Type) {
  // UTF-16 values come as a copy from their own type, while 8-bit characters are decoded straight
  // from the value's bytes.
  if (IsWideCode(Type->ColumnType())) return Type->GetWideString(Value);
  int32_t length = 0;
  const uint8_t* chars = AsString(Type)->CharBytes(Value, length);
  return platform::rtl::AnsiToString(
      std::string_view(reinterpret_cast<const char*>(chars), static_cast<size_t>(length)), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Texts that a target cannot hold

namespace {

// The most characters Target keeps of a text; -1 for any number.
int64_t TextCapacity(const TQvlDataType* Target) {
  if (Target == nullptr) return -1;
  switch (Target->ColumnType()) {
    case kQvlTypeChar:
      return 1;
    case kQvlTypeString:
    // An unbounded string answers -1 just as the memo codes do in the default branch; callers test
    // for a negative capacity before comparing.
    case kQvlTypeWideString: {
      const auto& text = static_cast<const TQvlStringType&>(*Target);
      return text.IsUnbounded() ? -1 : text.MaxLength();
    }
    default:
      return -1;
  }
}

// A value's text in Target's kind is at most this long: the longest text of
// a number, date, time or GUID.
constexpr int64_t kLongestScalarText = 64;

}  // namespace

// Length is counted in the target's own units. For a VARCHAR(5), 5 passes, while 6 throws with 0
// and 5 as the permitted range.
void CheckTextLength(const TQvlDataType* Target, int64_t Length) {
  const int64_t capacity = TextCapacity(Target);
  if (capacity < 0 || Length <= capacity) return;
  throw EQvlEngine(kMsgValueOutOfTypeRange, {u"of " + platform::rtl::IntToStr(Length) + u" characters",
                                              Target->SqlName(), u"0", platform::rtl::IntToStr(capacity)});
}

// Finds the length the value would have in Target's units with as little conversion as possible
// and leaves the verdict to CheckTextLength. Targets without a limit, and values that are
// unassigned or NULL, pass at once because there is no text to cut.
void CheckTextFits(const TQvlDataType* Target, const TQvlDataValue& Value, const TQvlDataType* Source) {
  const int64_t capacity = TextCapacity(Target);
  if (capacity < 0 || Source == nullptr || !Value.Assigned || Source->IsNull(Value)) return;
  const bool wideTarget = IsWideCode(Target->ColumnType());
  if (const auto* text = dynamic_cast<const TQvlStringType*>(Source)) {
    const int64_t units = text->GetLength(Value);
    // Within one kind the stored length is already the exact answer, so nothing is converted.
    if (text->IsWide() == wideTarget) return CheckTextLength(Target, units);
    // An 8-bit text has no more UTF-16 units than bytes, a UTF-16 text no
    // more than kQvlMostBytesPerUnit bytes per unit: within that it fits as it is.
    if (text->IsWide() ? units * kQvlMostBytesPerUnit <= capacity : units <= capacity) return;
  } else if (Source->ColumnType() == kQvlTypeBlob) {
    // Every byte of a blob is counted as one character of the target.
    return CheckTextLength(Target, Source->GetSize(Value));
  } else {
    // Formatting the value is needed only for a target shorter than that bound, such as a
    // VARCHAR(10).
    if (capacity >= kLongestScalarText) return;
    return CheckTextLength(Target, static_cast<int64_t>(Source->ConvertToString(Value).size()));
  }
  // Reached only by a text of the other kind whose cheap bound was too large. The real conversion
  // decides: 12 bytes of 8-bit text can still fit a wide target of 10 when some characters take
  // two bytes.
  CheckTextLength(Target, wideTarget ? static_cast<int64_t>(Source->GetWideString(Value).size())
                                     : static_cast<int64_t>(Source->GetAnsiString(Value).size()));
}

// Works from the source type alone, before there is a value. The result is an upper bound in the
// target's units; -1 means that no bound is known and must be tested for before the number is used
// in a comparison.
int64_t MostTextLength(const TQvlDataType* Source, bool WideTarget) {
  if (Source == nullptr) return 0;
  // Bytes where UTF-16 text goes into an 8-bit target.
  const auto in = [WideTarget](int64_t Units, bool Wide) {
    // Only the step from UTF-16 to 8-bit can make the count grow, so only that one is multiplied.
    return Wide && !WideTarget ? Units * kQvlMostBytesPerUnit : Units;
  };
  if (const auto* text = dynamic_cast<const TQvlStringType*>(Source))
    return text->IsUnbounded() ? -1 : in(text->MaxLength(), text->IsWide());
  switch (Source->ColumnType()) {
    case kQvlTypeNull:
      return 0;
    case kQvlTypeChar:
      return 1;
    // The bound is the longest item name, and 0 for an enumeration without items. Names are
    // UTF-16, hence the true passed to the conversion of units.
    case kQvlTypeEnum: {
      const auto* names = dynamic_cast<const TQvlEnumType*>(Source);
      if (names == nullptr) return -1;
      int64_t longest = 0;
      for (int32_t i = 0; i < names->ItemCount(); ++i)
        longest = std::max(longest, static_cast<int64_t>(names->GetEnumName(i).size()));
      return in(longest, true);
    }
    case kQvlTypeInt16: case kQvlTypeFloat: case kQvlTypeByte: case kQvlTypeBoolean: case kQvlTypeDate:
    case kQvlTypeRecordId: case kQvlTypeLink: case kQvlTypeTime: case kQvlTypeLongInt: case kQvlTypeDateTime:
    case kQvlTypeInt64: case kQvlTypeGuid:
      return kLongestScalarText;
    default:
      return -1;
  }
}

// ---------------------------------------------------------------------------
// TQvlStringType: creation

TQvlStringType::TQvlStringType(int16_t ColumnType, bool Nullable, int32_t MaxLength,
                               StringView CollationName, int16_t Level)
    : TQvlDataType(ColumnType, Nullable, Level),
      FMaxLength(MaxLength),
      FCollationName(CollationName),
      FWide(false),
      FNullByteFirst(false),
      FSizeByteCount(1),
      FCharOffset(1),
      FNullByteOffset(0) {
  // The initialisers above give starting values only. The order below matters: the prefix size
  // depends on the final FMaxLength, the place of the null byte on whether the type is unbounded,
  // and both offsets on the prefix size.
  const bool wide = IsWideCode(ColumnType);
  // A length of 0 asks for an unbounded type, and a memo is unbounded whatever length was passed.
  if (ColumnType == kQvlTypeMemo || ColumnType == kQvlTypeWideMemo || MaxLength == 0) {
    FMaxLength = kQvlUnboundedLength;
  } else {
    // The limit depends on the kind of character. A length outside 1 .. limit throws, so no type
    // object with an unusable layout comes into being.
    const int32_t limit = wide ? kQvlMaxWideStringLength : kQvlMaxAnsiStringLength;
    if (MaxLength < 1 || MaxLength > limit) throw EQvlEngine(kMsgStringLengthOutOfRange, {MaxLength, 1, limit});
  }
  // Besides checking the name, the call fills in the locale and comparison options that CompareTo,
  // Matches and the case mapping use.
  if (!ParseCollationName(FCollationName, FLocaleId, FStrCmpOptions))
    throw EQvlEngine(kMsgUnknownCollation, FCollationName);
  FWide = wide;
  const bool memo = ColumnType == kQvlTypeMemo || ColumnType == kQvlTypeWideMemo;
  // One byte can count up to 255, which is enough for a short 8-bit text; a bounded wide text has
  // at least a 2-byte prefix even when its maximum is small.
  if (memo)
    FSizeByteCount = 4;
  else if (!wide && FMaxLength < 256)
    FSizeByteCount = 1;
  else
    FSizeByteCount = FMaxLength <= 65535 ? 2 : 4;
  // The null byte leads at level 6 and in unbounded values, else it follows
  // MaxLength characters.
  FNullByteFirst = Nullable && (Level >= 6 || IsUnbounded());
  // For a nullable VARCHAR(10) at level 6 the null byte is at 0, the prefix at 1 and the
  // characters at 2. At level 5 the prefix is at 0, the characters at 1 and the null byte at 1 +
  // 10 = 11. Without nullability the null byte offset means nothing, and methods check Nullable()
  // before using it.
  FCharOffset = (FNullByteFirst ? 1 : 0) + FSizeByteCount;
  FNullByteOffset = FNullByteFirst ? 0 : FSizeByteCount + (IsUnbounded() ? 0 : FMaxLength * CharSize());
}

// Looks for a cached type with the same code, level, nullability, length and collation name, and
// creates the 8-bit or wide class when there is none. A code that is not a text code gives a null
// pointer; a bad length or collation throws from the constructor.
const TQvlStringType* TQvlStringType::Obtain(int16_t ColumnType, bool Nullable,
                                             int32_t MaxLength, StringView CollationName,
                                             int16_t Level) {
  if (!IsAnsiCode(ColumnType) && !IsWideCode(ColumnType)) return nullptr;
  const bool memo = ColumnType == kQvlTypeMemo || ColumnType == kQvlTypeWideMemo;
  // Cached types carry kQvlUnboundedLength where the caller passed 0, so the request is translated
  // before the comparison; otherwise an unbounded string would never be found again.
  const int32_t wanted = MaxLength == 0 ? kQvlUnboundedLength : MaxLength;
  const TQvlDataType* type = DataTypeCache().FindOrAdd(
      [&](const TQvlDataType& Type) {
        // The code is compared first because the cast below is valid only for text types.
        if (Type.ColumnType() != ColumnType || Type.Level() != Level ||
            Type.Nullable() != Nullable)
          return false;
        const auto& t = static_cast<const TQvlStringType&>(Type);
        // The length passed for a memo is ignored here just as in the constructor. Collation names
        // are compared as written.
        return (memo || t.FMaxLength == wanted) && t.FCollationName == CollationName;
      },
      [&]() -> std::unique_ptr<TQvlDataType> {
        if (IsWideCode(ColumnType))
          return std::make_unique<TQvlWideStringType>(ColumnType, Nullable, MaxLength,
                                                      CollationName, Level);
        return std::make_unique<TQvlAnsiStringType>(ColumnType, Nullable, MaxLength,
                                                    CollationName, Level);
      });
  return static_cast<const TQvlStringType*>(type);
}

// A memo becomes the unbounded string of the same kind, keeping nullability, collation and level;
// any other type is returned as it is.
const TQvlDataType* TQvlStringType::VariableType(const TQvlDataType* DataType) {
  const int16_t code = DataType->ColumnType();
  if (code != kQvlTypeMemo && code != kQvlTypeWideMemo) return DataType;
  return Obtain(code == kQvlTypeMemo ? kQvlTypeString : kQvlTypeWideString,
                DataType->Nullable(), 0, AsString(DataType)->CollationName(), DataType->Level());
}

// Goes from a field's size back to its character count by taking off the null byte and the prefix.
// A nullable 8-bit field of 12 bytes holds 12 - 1 - 1 = 10 characters; a nullable wide one of 23
// bytes holds 22 / 2 - 1 = 10, the prefix taking the room of one unit.
int32_t TQvlStringType::CalcMaxLength(int16_t ColumnType, bool Nullable, int32_t Size,
                                      int16_t) {
  const int32_t s = Nullable ? Size - 1 : Size;
  if (IsWideCode(ColumnType)) return s / 2 - 1;
  // 256 bytes are a 1-byte prefix and 255 characters; 258 bytes are a 2-byte prefix and 256
  // characters.
  return s <= 256 ? s - 1 : s - 2;
}

bool TQvlStringType::IsSupportedCollation(StringView CollationName) {
  int32_t locale = 0;
  TStrCmpOptions flags;
  return ParseCollationName(CollationName, locale, flags);
}

// Resets a value for reuse while keeping its small buffers, so that filling the next row need not
// allocate again.
void TQvlStringType::ClearKeepingBuffers(TQvlDataValue& Value) {
  // A large buffer is let go as a new value's would be: zeroing it row
  // after row would cost more than the allocation it saves.
  constexpr int32_t kKeptBufferLimit = 4096;
  // Both buffers are moved out before InitValue resets the value. The sizes are separate fields
  // that the move leaves intact, so they can still be read.
  std::unique_ptr<uint8_t[]> ansi = std::move(Value.YStr);
  std::unique_ptr<uint8_t[]> wide = std::move(Value.XStr);
  if (Value.YSize > kKeptBufferLimit) ansi.reset();
  if (Value.XSize > kKeptBufferLimit) wide.reset();
  const int32_t ansiSize = ansi ? Value.YSize : 0;
  const int32_t wideSize = wide ? Value.XSize : 0;
  InitValue(Value);
  // Zeroing clears the old length prefix and null byte along with the text, leaving the same
  // contents as a newly allocated buffer.
  if (ansi) std::memset(ansi.get(), 0, static_cast<size_t>(ansiSize));
  if (wide) std::memset(wide.get(), 0, static_cast<size_t>(wideSize));
  Value.YStr = std::move(ansi);
  Value.YSize = ansiSize;
  Value.XStr = std::move(wide);
  Value.XSize = wideSize;
}

// ---------------------------------------------------------------------------
// Layout

bool TQvlStringType::SameLayout(const TQvlStringType* Other) const {
  // Compares only what decides where bytes lie. Collation is left out on purpose of the layout
  // question: two types that differ in it can still share a buffer.
  return Other->FWide == FWide && Other->FMaxLength == FMaxLength &&
         Other->Nullable() == Nullable() && Other->FNullByteFirst == FNullByteFirst &&
         Other->FSizeByteCount == FSizeByteCount;
}

// A bounded type reserves its full length at once, so its buffer never has to grow. An unbounded
// one reserves at least 80 characters: a nullable memo with 5 characters gets 1 + 4 + 80 = 85
// bytes, one with 100 gets 105.
int32_t TQvlStringType::BufferSizeFor(int32_t Length) const {
  const int32_t chars = IsUnbounded() ? std::max(Length, kMinUnboundedCapacity) : FMaxLength;
  return (Nullable() ? 1 : 0) + GetSizeByteCount() + chars * CharSize();
}

std::unique_ptr<uint8_t[]>& TQvlStringType::OwnBuffer(TQvlDataValue& Value) const {
  return IsWide() ? Value.XStr : Value.YStr;
}

int32_t& TQvlStringType::OwnBufferSize(TQvlDataValue& Value) const {
  return IsWide() ? Value.XSize : Value.YSize;
}

// Drops the const that ValueBytes adds, so for a reference the caller writes straight into the
// bytes referred to.
uint8_t* TQvlStringType::MutableBytes(TQvlDataValue& Value) const {
  return const_cast<uint8_t*>(ValueBytes(Value));
}

// For an inline unbounded value the limit is what its buffer can hold: 85 bytes with the
// characters at offset 5 give 80. The null byte leads in unbounded values, so nothing behind the
// characters has to be subtracted. A value without a buffer gives 0, not a negative number.
int32_t TQvlStringType::LengthLimit(const TQvlDataValue& Value) const {
  if (!IsUnbounded() || Value.IsReference()) return FMaxLength;
  const int32_t size = IsWide() ? Value.XSize : Value.YSize;
  return std::max(0, (size - CharOffset()) / CharSize());
}

// The prefix follows a leading null byte and otherwise starts the buffer. Callers have already
// limited Length to what the type or buffer holds, because the narrowing casts would silently drop
// higher bits.
void TQvlStringType::WritePrefix(uint8_t* Bytes, int32_t Length) const {
  const size_t at = NullByteFirst() ? 1 : 0;
  switch (GetSizeByteCount()) {
    case 1:
      TmkMemory::WriteUInt8(Bytes, at, static_cast<uint8_t>(Length));
      break;
    case 2:
      TmkMemory::WriteInt16(Bytes, at, static_cast<int16_t>(Length));
      break;
    default:
      TmkMemory::WriteInt32(Bytes, at, Length);
      break;
  }
}

// Puts characters, prefix and null byte into a value and makes it assigned. Length counts
// characters and is cut to FMaxLength: 12 characters for a VARCHAR(10) leave 10. A reference is
// written through, so the bytes it refers to change, except where the value has to become inline.
// Chars may be null when Length is 0.
void TQvlStringType::StoreChars(TQvlDataValue& ThisValue, const uint8_t* Chars,
                                int32_t Length) const {
  // An empty value first takes the inline code, so the tests below treat it as a value with its
  // own buffer.
  if (IsEmpty(ThisValue)) ThisValue.TakeCode(ColumnType());
  Length = std::clamp(Length, 0, FMaxLength);
  const size_t bytes = static_cast<size_t>(Length) * static_cast<size_t>(CharSize());
  uint8_t* target = MutableBytes(ThisValue);
  if (ThisValue.IsReference() && (!target || (IsUnbounded() && Length > ReadPrefix(target)))) {
    // An unbounded reference refers to another value's buffer, whose room is
    // known only up to its current length: a longer text makes this value
    // inline instead of writing past that buffer.
    ThisValue.DataPtr = nullptr;
    ThisValue.TakeCode(ColumnType());
    target = nullptr;
  }
  // Tested again because the branch above may just have turned a reference into an inline value.
  if (!ThisValue.IsReference()) {
    const int32_t needed = BufferSizeFor(Length);
    auto& buffer = OwnBuffer(ThisValue);
    int32_t& size = OwnBufferSize(ThisValue);
    // The new buffer takes over the old contents, then the new characters; only after that is the
    // old buffer released. Growth is to the needed size, with no spare room beyond the
    // 80-character minimum.
    if (size < needed) {
      // Chars may lie in the old buffer: copy before it goes.
      auto grown = std::make_unique<uint8_t[]>(static_cast<size_t>(needed));
      if (buffer) std::memcpy(grown.get(), buffer.get(), static_cast<size_t>(size));
      if (bytes > 0) std::memcpy(grown.get() + CharOffset(), Chars, bytes);
      buffer = std::move(grown);
      size = needed;
      target = buffer.get();
    } else if (bytes > 0) {
      // Chars may overlap the value's own text, for example when a value is assigned to itself, so
      // memmove is needed instead of memcpy.
      std::memmove(target + CharOffset(), Chars, bytes);
    }
  } else if (bytes > 0) {
    std::memmove(target + CharOffset(), Chars, bytes);
  }
  // Prefix and null byte come last, when target is sure to point at the final buffer.
  WritePrefix(target, Length);
  if (Nullable()) target[NullByteOffset()] = 1;
}

// Writes the first text followed by the second. Unlike StoreChars it does not write through a
// reference: the result gets a buffer of its own, and the bytes referred to stay unchanged.
void TQvlStringType::StoreJoined(TQvlDataValue& ResultValue, const uint8_t* Chars1,
                                 int32_t Length1, const uint8_t* Chars2, int32_t Length2) const {
  // The sum is taken in 64 bits because two long texts could overflow 32. With a maximum of 10,
  // lengths 8 and 5 give total 10, first 8 and second 2: the cut falls on the end of the second
  // text.
  const int64_t total64 = std::min<int64_t>(int64_t{Length1} + Length2, FMaxLength);
  const int32_t total = static_cast<int32_t>(total64);
  const int32_t first = std::min(Length1, total);
  const int32_t second = total - first;
  const size_t cs = static_cast<size_t>(CharSize());
  const int32_t needed = BufferSizeFor(total);
  auto& buffer = OwnBuffer(ResultValue);
  const int32_t size = OwnBufferSize(ResultValue);
  // Tells whether an operand lies in the result's own buffer, as in s = s + t or s = t + s.
  // Writing there directly could overwrite characters not yet copied.
  const auto inside = [&](const uint8_t* P) {
    return buffer && P >= buffer.get() && P < buffer.get() + size;
  };
  // A reference turns into an inline value; a buffer that is too small or
  // holds an operand is replaced.
  const bool fresh =
      ResultValue.IsReference() || size < needed || inside(Chars1) || inside(Chars2);
  std::unique_ptr<uint8_t[]> grown;
  uint8_t* target = buffer.get();
  if (fresh) {
    grown = std::make_unique<uint8_t[]>(static_cast<size_t>(needed));
    target = grown.get();
  }
  // Copying comes before the old buffer is replaced, since an operand may live in it. When the
  // buffer is reused, neither operand is inside, so memcpy has no overlap.
  if (first > 0) std::memcpy(target + CharOffset(), Chars1, static_cast<size_t>(first) * cs);
  if (second > 0)
    std::memcpy(target + CharOffset() + static_cast<size_t>(first) * cs, Chars2,
                static_cast<size_t>(second) * cs);
  if (fresh) {
    // Has to be read before TakeCode changes the code; after that the value no longer looks like a
    // reference.
    const bool wasReference = ResultValue.IsReference();
    buffer = std::move(grown);
    OwnBufferSize(ResultValue) = needed;
    if (wasReference) ResultValue.DataPtr = nullptr;
  }
  ResultValue.TakeCode(ColumnType());
  WritePrefix(target, total);
  if (Nullable()) target[NullByteOffset()] = 1;
}

// ---------------------------------------------------------------------------
// TQvlStringType: names and sizes

bool TQvlStringType::GetHasNullByte() const { return Nullable(); }

// The collation is named only for a bounded or unbounded 8-bit string that has one; wide strings
// and memos leave it out.
String TQvlStringType::GetSqlName() const {
  const String length = platform::rtl::IntToStr(FMaxLength);
  switch (ColumnType()) {
    case kQvlTypeMemo:
      return u"LONGVARCHAR";
    case kQvlTypeWideMemo:
      return u"LONGVARWCHAR";
    case kQvlTypeWideString:
      return u"VARWCHAR(" + length + u")";
    default:
      if (FCollationName.empty()) return u"VARCHAR(" + length + u")";
      return u"VARCHAR(" + length + u") COLLATE " + FCollationName;
  }
}

String TQvlStringType::GetQplName() const { return u"String"; }

// The room a field of this type takes at full length, in contrast to GetSize, which counts the
// current text. A nullable VARCHAR(10) gives 1 + 1 + 10 = 12, while holding three characters its
// GetSize is 5. Unbounded types give a fixed 4.
int16_t TQvlStringType::GetDataSize() const {
  if (IsUnbounded()) return 4;
  return static_cast<int16_t>((Nullable() ? 1 : 0) + GetSizeByteCount() +
                              FMaxLength * CharSize());
}

int32_t TQvlStringType::GetSize(const TQvlDataValue& ThisValue) const {
  return (Nullable() ? 1 : 0) + GetSizeByteCount() + GetLength(ThisValue) * CharSize();
}

// Unbounded is passed on as 0, the form in which Obtain and the constructor expect it.
// GetLevelType does the same.
const TQvlDataType* TQvlStringType::GetNullableType(bool Nullable) const {
  if (Nullable == this->Nullable()) return this;
  return Obtain(ColumnType(), Nullable, IsUnbounded() ? 0 : FMaxLength, FCollationName, Level());
}

const TQvlDataType* TQvlStringType::GetLevelType(int16_t Level) const {
  if (Level == this->Level()) return this;
  return Obtain(ColumnType(), Nullable(), IsUnbounded() ? 0 : FMaxLength, FCollationName, Level);
}

// ---------------------------------------------------------------------------
// TQvlStringType: values

void TQvlStringType::GetDefault(TQvlDataValue& ThisValue) const {
  StoreChars(ThisValue, nullptr, 0);
}

void TQvlStringType::GetMaximum(TQvlDataValue& ThisValue) const {
  GetDefault(ThisValue);
  GetMaximumFill(ThisValue);
}

// Above level 3 a nullable type has NULL as its lowest value; in other cases the empty text is the
// lowest.
void TQvlStringType::GetMinimum(TQvlDataValue& ThisValue) const {
  if (Nullable() && Level() > 3)
    SetNull(ThisValue);
  else
    GetDefault(ThisValue);
}

// Makes the text one character longer, with a character of code 0 at the end. A text already at
// its maximum length stays as it is. The longer text is built in a separate zeroed vector, which
// supplies that last character.
void TQvlStringType::GetMaximumFill(TQvlDataValue& ThisValue) const {
  int32_t length = 0;
  const uint8_t* chars = CharBytes(ThisValue, length);
  if (length >= FMaxLength) return;
  const size_t cs = static_cast<size_t>(CharSize());
  std::vector<uint8_t> filled(static_cast<size_t>(length + 1) * cs, 0);
  if (length > 0) std::memcpy(filled.data(), chars, static_cast<size_t>(length) * cs);
  StoreChars(ThisValue, filled.data(), length + 1);
}

// A copied reference refers to the same bytes, so a write through either value shows in both; an
// inline value is copied in full.
void TQvlStringType::CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const {
  if (ThisValue.IsReference())
    SetReference(OtherValue, ThisValue.DataPtr);
  else
    Assign(OtherValue, ThisValue, this);
}

// Drops what the value held and makes it point at Ref without owning it. The bytes must have this
// type's layout and stay alive as long as the reference is used.
void TQvlStringType::SetReference(TQvlDataValue& ThisValue, void* Ref) const {
  DoneValue(ThisValue);
  ThisValue.TakeCode(QvlReferenceCode(ColumnType()));
  ThisValue.DataPtr = static_cast<uint8_t*>(Ref);
}

void TQvlStringType::SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                  const TQvlDataType* OtherType) const {
  // Referring to itself would release the value's own buffer in DoneValue and leave DataPtr
  // pointing at it.
  if (&ThisValue == &OtherValue) return;
  const uint8_t* bytes = IsStringTypeCode(OtherType->ColumnType())
                             ? AsString(OtherType)->ValueBytes(OtherValue)
                             : nullptr;
  if (!bytes || !SameLayout(AsString(OtherType))) {
    // Nothing to refer to, or bytes laid out for another type (a reference
    // would read and write them by this type's layout, past their end): take
    // the value itself.
    Assign(ThisValue, OtherValue, OtherType);
    return;
  }
  SetReference(ThisValue, const_cast<uint8_t*>(bytes));
}

void TQvlStringType::DoneValue(TQvlDataValue& ThisValue) const { InitValue(ThisValue); }

// A type without nullability never reports NULL. A nullable value with no bytes behind it counts
// as NULL, the same as one whose null byte is 0.
bool TQvlStringType::IsNull(const TQvlDataValue& ThisValue) const {
  if (!Nullable()) return false;
  const uint8_t* bytes = ValueBytes(ThisValue);
  return !bytes || bytes[NullByteOffset()] == 0;
}

// Clears the null byte and leaves prefix and characters in place. For a reference this marks the
// bytes referred to, so their owner becomes NULL as well. A type that is not nullable raises;
// ConvertFrom uses SetNullOrDefault to avoid that.
void TQvlStringType::SetNull(TQvlDataValue& ThisValue) const {
  if (!Nullable()) RaiseNotNullable(GetSqlName());
  if (IsEmpty(ThisValue)) ThisValue.TakeCode(ColumnType());
  if (!ThisValue.IsReference()) {
    // An inline value may not have a buffer yet, but the null byte needs somewhere to live.
    // Existing contents are carried over, and the rest is zero.
    const int32_t needed = BufferSizeFor(GetLength(ThisValue));
    auto& buffer = OwnBuffer(ThisValue);
    int32_t& size = OwnBufferSize(ThisValue);
    if (size < needed) {
      auto grown = std::make_unique<uint8_t[]>(static_cast<size_t>(needed));
      if (buffer) std::memcpy(grown.get(), buffer.get(), static_cast<size_t>(size));
      buffer = std::move(grown);
      size = needed;
    }
  }
  if (uint8_t* bytes = MutableBytes(ThisValue)) bytes[NullByteOffset()] = 0;
}

// Changes the prefix only: characters are neither written nor cleared, so after lengthening the
// caller has to fill them in. A value without bytes is left alone.
void TQvlStringType::SetLength(TQvlDataValue& Value, int32_t Length) const {
  if (uint8_t* bytes = MutableBytes(Value))
    WritePrefix(bytes, std::clamp(Length, 0, LengthLimit(Value)));
}

int32_t TQvlStringType::GetLength(const TQvlDataValue& Value) const {
  int32_t length = 0;
  CharBytes(Value, length);
  return length;
}

// Ptr must point at bytes in this type's layout. A prefix above the maximum reads as the maximum.
int32_t TQvlStringType::GetLength(const void* Ptr) const {
  return std::min(ReadPrefix(static_cast<const uint8_t*>(Ptr)), FMaxLength);
}

String TQvlStringType::ConvertToString(const TQvlDataValue& ThisValue) const {
  return GetWideString(ThisValue);
}

void TQvlStringType::ConvertFromString(TQvlDataValue& ThisValue, StringView Str) const {
  SetWideString(ThisValue, Str);
}

// Case mapping keeps the type; a null pointer means that the operator is not supported.
const TQvlDataType* TQvlStringType::GetResultDataType(TQvlDataUnaryOperator Op) const {
  return Op == duoStringUpper || Op == duoStringLower ? this : nullptr;
}

// The wide family accepts both kinds of text, the 8-bit family only its own. A mixed pair is
// therefore resolved by the wide type.
bool TQvlStringType::InFamily(int16_t Code) const {
  return FWide ? IsStringTypeCode(Code) : IsAnsiCode(Code);
}

// Without an explicit cast, two texts convert only when their locales agree. What is refused here
// may still be allowed by the base class.
bool TQvlStringType::CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const {
  if (InFamily(OtherType->ColumnType()) &&
      (Explicitly || AsString(OtherType)->LocaleId() == LocaleId()))
    return true;
  return TQvlDataType::CanConvertFrom(OtherType, Explicitly);
}

// NULL is handled first and becomes the default when this type cannot be NULL. Text and single
// characters go through Assign, which can copy characters directly.
void TQvlStringType::ConvertFrom(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                 const TQvlDataType* OtherType) const {
  if (OtherType->IsNull(OtherValue)) {
    SetNullOrDefault(ThisValue);
  } else if (&ThisValue == &OtherValue) {
    // Source and target share one value, so writing the result would destroy the text still being
    // read. The copy is made in this type, which is why the second Assign names this as its
    // source.
    TQvlDataValue copy;
    Assign(copy, OtherValue, OtherType);
    Assign(ThisValue, copy, this);
  } else if (IsStringTypeCode(OtherType->ColumnType()) ||
             OtherType->ColumnType() == kQvlTypeChar) {
    Assign(ThisValue, OtherValue, OtherType);
  } else {
    // Other families give their text form.
    SetWideString(ThisValue, OtherType->ConvertToString(OtherValue));
  }
}

// The longer type can hold both texts; with equal lengths this type wins. Types outside the family
// give a null pointer.
const TQvlDataType* TQvlStringType::GetSuperType(const TQvlDataType* OtherType) const {
  if (!InFamily(OtherType->ColumnType())) return nullptr;
  return AsString(OtherType)->MaxLength() > MaxLength() ? OtherType : this;
}

// Plus is the only operator with a text result. The two branches differ in the codes and in the
// limit on the summed length.
const TQvlDataType* TQvlStringType::GetResultDataTypeWith(TQvlDataBinaryOperator Op,
                                                          const TQvlDataType* DataType1,
                                                          const TQvlDataType* DataType2) const {
  if (Op != dboPlus || !InFamily(DataType1->ColumnType()) || !InFamily(DataType2->ColumnType()))
    return nullptr;
  if (FWide)
    return ConcatResultType(DataType1, DataType2, kQvlTypeWideMemo, kQvlTypeWideString,
                            kQvlMaxWideStringLength);
  return ConcatResultType(DataType1, DataType2, kQvlTypeMemo, kQvlTypeString,
                          kQvlMaxAnsiStringLength);
}

const TQvlDataType* TQvlStringType::ConcatResultType(const TQvlDataType* DataType1,
                                                     const TQvlDataType* DataType2,
                                                     int16_t MemoCode, int16_t StringCode,
                                                     int32_t Limit) const {
  // One nullable operand is enough to make the result nullable, because joining with NULL gives
  // NULL.
  const bool nullable = DataType1->Nullable() || DataType2->Nullable();
  if (DataType1->ColumnType() == MemoCode || DataType2->ColumnType() == MemoCode)
    return Obtain(MemoCode, nullable, 0, FCollationName, Level());
  // Added in 64 bits so that two large maximums cannot overflow, then capped at Limit. VARCHAR(10)
  // plus VARCHAR(20) gives VARCHAR(30) with this type's collation and level.
  const int64_t sum = int64_t{AsString(DataType1)->MaxLength()} + AsString(DataType2)->MaxLength();
  return Obtain(StringCode, nullable, static_cast<int32_t>(std::min<int64_t>(sum, Limit)),
                FCollationName, Level());
}

// ---------------------------------------------------------------------------
// TQvlAnsiStringType

TQvlAnsiStringType::TQvlAnsiStringType(int16_t ColumnType, bool Nullable, int32_t MaxLength,
                                       StringView CollationName, int16_t Level)
    : TQvlStringType(ColumnType, Nullable, MaxLength, CollationName, Level) {}

// Converts with the code page of this type's locale, where SetWideString passes 0 as the code
// page. The two can give different bytes for the same text.
void TQvlAnsiStringType::SetAsWideString(TQvlDataValue& ThisValue, StringView Str) const {
  const int cp = CodePageOfLocale(LocaleId());
  const int len = static_cast<int>(Str.size());
  // The first call, with no target, only measures; the second writes into a buffer of that size.
  // An empty text skips both.
  const int needed = len == 0 ? 0 : WideToMultiByte(nullptr, Str.data(), 0, cp, len);
  AnsiString bytes(static_cast<size_t>(needed), '\0');
  if (needed > 0) WideToMultiByte(bytes.data(), Str.data(), needed, cp, len);
  StoreChars(ThisValue, reinterpret_cast<const uint8_t*>(bytes.data()),
             static_cast<int32_t>(bytes.size()));
}

// An empty source empties the target, and NULL is passed on by SetNull, which raises if this type
// is not nullable. Characters from another 8-bit type are copied unchanged, whatever its
// collation.
void TQvlAnsiStringType::Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                const TQvlDataType* OtherType) const {
  if (IsEmpty(OtherValue)) {
    DoneValue(ThisValue);
  } else if (OtherType->IsNull(OtherValue)) {
    SetNull(ThisValue);
  } else if (IsAnsiCode(OtherType->ColumnType())) {
    int32_t length = 0;
    const uint8_t* chars = AsString(OtherType)->CharBytes(OtherValue, length);
    StoreChars(ThisValue, chars, length);
  } else {
    SetAnsiString(ThisValue, OtherType->GetAnsiString(OtherValue));
  }
}

void TQvlAnsiStringType::SetAnsiString(TQvlDataValue& ThisValue, const char* Str,
                                       int32_t Len) const {
  StoreChars(ThisValue, reinterpret_cast<const uint8_t*>(Str), Len);
}

AnsiString TQvlAnsiStringType::GetAnsiString(const TQvlDataValue& ThisValue) const {
  if (IsNull(ThisValue)) return {};
  int32_t length = 0;
  const uint8_t* chars = CharBytes(ThisValue, length);
  if (length == 0) return {};
  return AnsiString(reinterpret_cast<const char*>(chars), static_cast<size_t>(length));
}

// Points into the value itself, so it is good only until the value changes. No terminator is
// stored behind the characters; a caller needs GetLength for the end.
const char* TQvlAnsiStringType::GetPAnsiChar(const TQvlDataValue& ThisValue) const {
  int32_t length = 0;
  const uint8_t* chars = CharBytes(ThisValue, length);
  return chars ? reinterpret_cast<const char*>(chars) : "";
}

void TQvlAnsiStringType::SetWideString(TQvlDataValue& ThisValue, const char16_t* Str,
                                       int32_t Len) const {
  // A negative length counts as 0, since the conversion to size_t would make it huge.
  const AnsiString bytes =
      platform::rtl::StringToAnsi(StringView(Str, static_cast<size_t>(std::max(Len, 0))), 0);
  StoreChars(ThisValue, reinterpret_cast<const uint8_t*>(bytes.data()),
             static_cast<int32_t>(bytes.size()));
}

String TQvlAnsiStringType::GetWideString(const TQvlDataValue& ThisValue) const {
  if (IsNull(ThisValue)) return {};
  return WideTextOf(ThisValue, this);
}

bool TQvlAnsiStringType::CanCompareTo(const TQvlDataType* OtherType) const {
  return IsAnsiCode(OtherType->ColumnType());
}

// Two 8-bit texts are compared as bytes in their own encoding; a wide partner makes this side
// convert to UTF-16. The locale is this type's, never the other's, and a NULL on either side gives
// kQvlCompareNull.
int32_t TQvlAnsiStringType::CompareTo(const TQvlDataValue& ThisValue,
                                      const TQvlDataValue& OtherValue,
                                      const TQvlDataType* OtherType,
                                      TStrCmpOptions Options) const {
  const int16_t other = OtherType->ColumnType();
  // The caller's options are added to those of the collation, so a caller can add an option but
  // not take one away.
  const TStrCmpOptions flags = Options + StrCmpOptions();
  if (IsAnsiCode(other)) {
    // The hot path (sorting, index keys): both values read in place, no
    // virtual call, no copy.
    const TQvlStringType* otherType = AsString(OtherType);
    if (IsNullValue(ThisValue) || otherType->IsNullValue(OtherValue)) return kQvlCompareNull;
    int32_t len1 = 0;
    int32_t len2 = 0;
    const uint8_t* p1 = CharBytes(ThisValue, len1);
    const uint8_t* p2 = otherType->CharBytes(OtherValue, len2);
    // Shifting by 2 turns a result of 0 into 2; the wide comparisons use the same shift.
    return LocaleCompareBufA(reinterpret_cast<const char*>(p1),
                             reinterpret_cast<const char*>(p2), len1, flags, LocaleId(), len2) +
           2;
  }
  if (!IsWideCode(other))
    return TQvlDataType::CompareTo(ThisValue, OtherValue, OtherType, Options);
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return kQvlCompareNull;
  {
    const String a = WideTextOf(ThisValue, this);
    const String b = OtherType->GetWideString(OtherValue);
    return LocaleCompareBufW(a.data(), b.data(), static_cast<int>(a.size()), flags, LocaleId(),
                             static_cast<int>(b.size())) +
           2;
  }
}

// The layout written is that of ResultType, which may be longer or differ in nullability from this
// type. NULL in either operand makes the result NULL.
void TQvlAnsiStringType::CalculateWith(TQvlDataBinaryOperator Op,
                                       const TQvlDataValue& DataValue1,
                                       const TQvlDataValue& DataValue2,
                                       TQvlDataValue& ResultValue,
                                       const TQvlDataType* DataType1,
                                       const TQvlDataType* DataType2,
                                       const TQvlDataType* ResultType) const {
  // A null or non-8-bit result type leaves result null and ends in the exception below.
  const auto* result = dynamic_cast<const TQvlAnsiStringType*>(ResultType);
  if (Op != dboPlus || !result || !IsAnsiCode(DataType1->ColumnType()) ||
      !IsAnsiCode(DataType2->ColumnType()))
    RaiseCannotCalculateText();
  if (DataType1->IsNull(DataValue1) || DataType2->IsNull(DataValue2)) {
    ResultType->SetNull(ResultValue);
    return;
  }
  int32_t len1 = 0;
  int32_t len2 = 0;
  const uint8_t* p1 = AsString(DataType1)->CharBytes(DataValue1, len1);
  const uint8_t* p2 = AsString(DataType2)->CharBytes(DataValue2, len2);
  // The operand pointers may lie inside ResultValue; StoreJoined detects that and uses a new
  // buffer.
  result->StoreJoined(ResultValue, p1, len1, p2, len2);
}

// Upper and lower case follow the rules of this type's locale, not of the argument's.
void TQvlAnsiStringType::CalculateWith(TQvlDataUnaryOperator Op, TQvlDataValue& ThisValue,
                                       const TQvlDataValue& ArgumentValue,
                                       const TQvlDataType* ArgumentType) const {
  if (Op != duoStringUpper && Op != duoStringLower) RaiseCannotCalculateText();
  if (ArgumentType->IsNull(ArgumentValue)) {
    // A reference is dropped before the NULL is written, so the null byte of the value it referred
    // to stays untouched.
    if (ThisValue.IsReference()) DoneValue(ThisValue);
    SetNull(ThisValue);
    return;
  }
  // The argument may be this very value: map into a copy first.
  AnsiString source;
  if (IsAnsiCode(ArgumentType->ColumnType())) {
    int32_t length = 0;
    const uint8_t* chars = AsString(ArgumentType)->CharBytes(ArgumentValue, length);
    source.assign(reinterpret_cast<const char*>(chars), static_cast<size_t>(length));
  } else {
    source = ArgumentType->GetAnsiString(ArgumentValue);
  }
  AnsiString mapped;
  const int len = static_cast<int>(source.size());
  if (len > 0) {
    const auto map = Op == duoStringUpper ? UpperCaseBufA : LowerCaseBufA;
    // The mapping functions are called twice, first without a target to learn the length and then
    // to write, so a mapped text may differ in length from its source.
    mapped.resize(static_cast<size_t>(map(nullptr, source.data(), 0, LocaleId(), len)));
    map(mapped.data(), source.data(), static_cast<int>(mapped.size()), LocaleId(), len);
  }
  // Done only now, after the source was copied, because the argument can be this value. Dropping
  // the reference sends the mapped text into an own buffer and leaves the original text alone.
  if (ThisValue.IsReference()) DoneValue(ThisValue);
  SetAnsiString(ThisValue, mapped);
}

// NULL on either side never matches. The value's characters are read in place, and the comparison
// options and locale come from this type.
bool TQvlAnsiStringType::Matches(const TQvlDataValue& Value, const TQvlDataValue& Pattern,
                                 const TQvlDataType* OtherType, char16_t MultiJoker,
                                 char16_t SingleJoker, char16_t Escape) const {
  if (IsNull(Value) || OtherType->IsNull(Pattern)) return false;
  int32_t textLength = 0;
  const char* text = reinterpret_cast<const char*>(CharBytes(Value, textLength));
  // Has to live until MatchLikeA returns: the pattern pointer may point into it.
  AnsiString converted;
  int32_t patternLength = 0;
  const char* pattern = PatternChars(Pattern, OtherType, converted, patternLength);
  return MatchLikeA(text ? text : "", pattern ? pattern : "", textLength, ToAnsiChar(Escape),
                    ToAnsiChar(MultiJoker), ToAnsiChar(SingleJoker), StrCmpOptions(), LocaleId(),
                    patternLength);
}

// Prepares a pattern once for matching against many values. A NULL pattern gives no matcher, so
// callers must test for a null pointer, where Matches would answer false.
std::unique_ptr<TLikeMatcherA> TQvlAnsiStringType::LikeMatcher(const TQvlDataValue& Pattern,
                                                               const TQvlDataType* OtherType, char16_t MultiJoker,
                                                               char16_t SingleJoker, char16_t Escape) const {
  if (OtherType->IsNull(Pattern)) return nullptr;
  AnsiString converted;
  int32_t patternLength = 0;
  const char* pattern = PatternChars(Pattern, OtherType, converted, patternLength);
  return std::make_unique<TLikeMatcherA>(
      std::string_view(pattern ? pattern : "", static_cast<size_t>(pattern ? patternLength : 0)), ToAnsiChar(Escape),
      ToAnsiChar(MultiJoker), ToAnsiChar(SingleJoker), StrCmpOptions(), LocaleId());
}

// An 8-bit pattern is returned in place and Converted stays unused; other types are converted into
// Converted, and the pointer is then valid only while that string lives unchanged.
const char* TQvlAnsiStringType::PatternChars(const TQvlDataValue& Pattern, const TQvlDataType* OtherType,
                                             AnsiString& Converted, int32_t& Length) const {
  if (IsAnsiCode(OtherType->ColumnType()))
    return reinterpret_cast<const char*>(AsString(OtherType)->CharBytes(Pattern, Length));
  Converted = OtherType->GetAnsiString(Pattern);
  Length = static_cast<int32_t>(Converted.size());
  return Converted.data();
}

// ---------------------------------------------------------------------------
// TQvlWideStringType

TQvlWideStringType::TQvlWideStringType(int16_t ColumnType, bool Nullable, int32_t MaxLength,
                                       StringView CollationName, int16_t Level)
    : TQvlStringType(ColumnType, Nullable, MaxLength, CollationName, Level) {}

// Fixes the level at 1, so in a bounded nullable type the null byte follows the characters.
TQvlWideStringType::TQvlWideStringType(int16_t ColumnType, bool Nullable, int32_t MaxLength,
                                       StringView CollationName)
    : TQvlStringType(ColumnType, Nullable, MaxLength, CollationName, 1) {}

// The address need not be even: with a leading null byte and a 2-byte prefix the characters start
// at offset 3. Copy them before using them as char16_t.
const uint8_t* TQvlWideStringType::GetCharPtr(const TQvlDataValue& Value) const {
  int32_t length = 0;
  return CharBytes(Value, length);
}

// Follows the order of the 8-bit version: empty, NULL, same kind, conversion. Wide texts are
// copied as bytes, so the alignment of the source does not matter.
void TQvlWideStringType::Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                                const TQvlDataType* OtherType) const {
  if (IsEmpty(OtherValue)) {
    DoneValue(ThisValue);
  } else if (OtherType->IsNull(OtherValue)) {
    SetNull(ThisValue);
  } else if (IsWideCode(OtherType->ColumnType())) {
    int32_t length = 0;
    const uint8_t* chars = AsString(OtherType)->CharBytes(OtherValue, length);
    StoreChars(ThisValue, chars, length);
  } else {
    SetWideString(ThisValue, OtherType->GetWideString(OtherValue));
  }
}

void TQvlWideStringType::SetAnsiString(TQvlDataValue& ThisValue, const char* Str,
                                       int32_t Len) const {
  SetWideString(ThisValue, platform::rtl::AnsiToString(
                               std::string_view(Str, static_cast<size_t>(std::max(Len, 0))), 0));
}

// A NULL value gives an empty text, because GetWideString does.
AnsiString TQvlWideStringType::GetAnsiString(const TQvlDataValue& ThisValue) const {
  return platform::rtl::StringToAnsi(GetWideString(ThisValue), 0);
}

// Len counts code units; StoreChars turns it into bytes and takes a negative length as 0.
void TQvlWideStringType::SetWideString(TQvlDataValue& ThisValue, const char16_t* Str,
                                       int32_t Len) const {
  StoreChars(ThisValue, reinterpret_cast<const uint8_t*>(Str), Len);
}

String TQvlWideStringType::GetWideString(const TQvlDataValue& ThisValue) const {
  if (IsNull(ThisValue)) return {};
  int32_t length = 0;
  const uint8_t* chars = CharBytes(ThisValue, length);
  String text(static_cast<size_t>(length), u'\0');
  // Copied as bytes because the units in the buffer may start at an odd address.
  if (length > 0) std::memcpy(text.data(), chars, static_cast<size_t>(length) * 2);
  return text;
}

// Wider than the 8-bit counterpart, which names only its own kind: a wide text can take in either.
bool TQvlWideStringType::CanCompareTo(const TQvlDataType* OtherType) const {
  return IsStringTypeCode(OtherType->ColumnType());
}

// Both sides are compared as UTF-16 under this type's locale and options. Types that are not text
// are left to the base class.
int32_t TQvlWideStringType::CompareTo(const TQvlDataValue& ThisValue,
                                      const TQvlDataValue& OtherValue,
                                      const TQvlDataType* OtherType,
                                      TStrCmpOptions Options) const {
  const int16_t other = OtherType->ColumnType();
  if (!IsStringTypeCode(other))
    return TQvlDataType::CompareTo(ThisValue, OtherValue, OtherType, Options);
  if (IsNull(ThisValue) || OtherType->IsNull(OtherValue)) return kQvlCompareNull;
  const TStrCmpOptions flags = Options + StrCmpOptions();
  int32_t len1 = 0;
  const uint8_t* p1 = CharBytes(ThisValue, len1);
  // The comparison needs aligned units, so the text is copied first, without a heap allocation up
  // to 256 units.
  const TAlignedUnits a(p1, len1);
  if (IsWideCode(other)) {
    int32_t len2 = 0;
    const uint8_t* p2 = AsString(OtherType)->CharBytes(OtherValue, len2);
    const TAlignedUnits b(p2, len2);
    return LocaleCompareBufW(a.Data(), b.Data(), a.Length(), flags, LocaleId(), b.Length()) + 2;
  }
  // An 8-bit partner has to be decoded into a string of its own before it can be compared unit by
  // unit.
  const String b = WideTextOf(OtherValue, OtherType);
  return LocaleCompareBufW(a.Data(), b.data(), a.Length(), flags, LocaleId(),
                           static_cast<int>(b.size())) +
         2;
}

// Accepts any mix of wide and 8-bit operands but needs a wide result type, whose layout and
// maximum length govern what is written.
void TQvlWideStringType::CalculateWith(TQvlDataBinaryOperator Op,
                                       const TQvlDataValue& DataValue1,
                                       const TQvlDataValue& DataValue2,
                                       TQvlDataValue& ResultValue,
                                       const TQvlDataType* DataType1,
                                       const TQvlDataType* DataType2,
                                       const TQvlDataType* ResultType) const {
  const auto* result = dynamic_cast<const TQvlWideStringType*>(ResultType);
  if (Op != dboPlus || !result || !IsStringTypeCode(DataType1->ColumnType()) ||
      !IsStringTypeCode(DataType2->ColumnType()))
    RaiseCannotCalculateText();
  if (DataType1->IsNull(DataValue1) || DataType2->IsNull(DataValue2)) {
    ResultType->SetNull(ResultValue);
    return;
  }
  // Two wide operands are joined straight from their buffers. StoreJoined copies bytes, so they
  // need no aligned copies, and it copes with an operand that lies in the result.
  if (IsWideCode(DataType1->ColumnType()) && IsWideCode(DataType2->ColumnType())) {
    int32_t len1 = 0;
    int32_t len2 = 0;
    const uint8_t* p1 = AsString(DataType1)->CharBytes(DataValue1, len1);
    const uint8_t* p2 = AsString(DataType2)->CharBytes(DataValue2, len2);
    result->StoreJoined(ResultValue, p1, len1, p2, len2);
    return;
  }
  // With an 8-bit operand both texts are taken as UTF-16 copies. These must outlive the call,
  // because StoreJoined reads from them.
  const String a = WideTextOf(DataValue1, DataType1);
  const String b = WideTextOf(DataValue2, DataType2);
  result->StoreJoined(ResultValue, reinterpret_cast<const uint8_t*>(a.data()),
                      static_cast<int32_t>(a.size()), reinterpret_cast<const uint8_t*>(b.data()),
                      static_cast<int32_t>(b.size()));
}

// Gives a wide result even for an 8-bit argument, whose text is decoded before it is mapped.
void TQvlWideStringType::CalculateWith(TQvlDataUnaryOperator Op, TQvlDataValue& ThisValue,
                                       const TQvlDataValue& ArgumentValue,
                                       const TQvlDataType* ArgumentType) const {
  if (Op != duoStringUpper && Op != duoStringLower) RaiseCannotCalculateText();
  if (ArgumentType->IsNull(ArgumentValue)) {
    if (ThisValue.IsReference()) DoneValue(ThisValue);
    SetNull(ThisValue);
    return;
  }
  // This copy keeps the source readable when the argument is the value about to be overwritten.
  const String source = WideTextOf(ArgumentValue, ArgumentType);
  String mapped;
  const int len = static_cast<int>(source.size());
  if (len > 0) {
    const auto map = Op == duoStringUpper ? UpperCaseBufW : LowerCaseBufW;
    // Measured first, then written, so that the result may have another length than the source.
    mapped.resize(static_cast<size_t>(map(nullptr, source.data(), 0, LocaleId(), len)));
    map(mapped.data(), source.data(), static_cast<int>(mapped.size()), LocaleId(), len);
  }
  // As in the 8-bit version, a referenced text is let go, not changed.
  if (ThisValue.IsReference()) DoneValue(ThisValue);
  SetWideString(ThisValue, mapped);
}

// The jokers and the escape character are passed on as they are, because the text and the pattern
// are both matched as UTF-16.
bool TQvlWideStringType::Matches(const TQvlDataValue& Value, const TQvlDataValue& Pattern,
                                 const TQvlDataType* OtherType, char16_t MultiJoker,
                                 char16_t SingleJoker, char16_t Escape) const {
  if (IsNull(Value) || OtherType->IsNull(Pattern)) return false;
  int32_t textLength = 0;
  const uint8_t* chars = CharBytes(Value, textLength);
  const TAlignedUnits text(chars, textLength);
  // An 8-bit pattern is decoded, so a wide value can be matched against either kind of pattern.
  const String pattern = WideTextOf(Pattern, OtherType);
  return MatchLikeW(text.Data(), pattern.data(), text.Length(), Escape, MultiJoker, SingleJoker,
                    StrCmpOptions(), LocaleId(), static_cast<int>(pattern.size()));
}

}  // namespace engine
