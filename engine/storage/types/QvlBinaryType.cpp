// The binary family of the data types.
#include "engine/storage/types/QvlBinaryType.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace engine {

namespace {

// Bytes of a Blob field in a record: the block number.
constexpr int16_t kBlobFieldSize = 4;

}  // namespace

// MaxLength does not limit what a value may hold: SetBytes checks its sizes against INT32_MAX
// alone. The number is reported by MaxSize, handed on when a sibling type is obtained, and
// compared in GetSuperType.
TQvlBinaryType::TQvlBinaryType(int16_t ColumnType, bool Nullable, int32_t MaxLength,
                               int16_t Level)
    : TQvlDataType(ColumnType, Nullable, Level), FMaxLength(MaxLength) {}

const TQvlDataType* TQvlBinaryType::Obtain(int16_t ColumnType, bool Nullable, int32_t MaxSize,
                                           int16_t Level) {
  if (ColumnType != kQvlTypeBlob) return nullptr;
  // The first request for a level and nullability fixes the size of the shared object. If 100 is
  // asked for first and 5000 later, the second caller gets the object whose MaxSize is 100.
  return DataTypeCache().FindOrAdd(
      [&](const TQvlDataType& Type) {
        // A Blob is found whatever its maximum size.
        return Type.ColumnType() == ColumnType && Type.Level() == Level &&
               Type.Nullable() == Nullable;
      },
      [&] { return std::make_unique<TQvlBinaryType>(ColumnType, Nullable, MaxSize, Level); });
}

int16_t TQvlBinaryType::GetDataSize() const { return kBlobFieldSize; }
// NULL is told by a length of 0, so a field needs no separate marker.
bool TQvlBinaryType::GetHasNullByte() const { return false; }
String TQvlBinaryType::GetSqlName() const { return u"LONGVARBINARY"; }
String TQvlBinaryType::GetQplName() const { return u"Blob"; }

const TQvlDataType* TQvlBinaryType::GetNullableType(bool Nullable) const {
  return Nullable == this->Nullable() ? this
                                      : Obtain(ColumnType(), Nullable, FMaxLength, Level());
}

const TQvlDataType* TQvlBinaryType::GetLevelType(int16_t Level) const {
  return Level == this->Level() ? this : Obtain(ColumnType(), Nullable(), FMaxLength, Level);
}

void TQvlBinaryType::GetDefault(TQvlDataValue&) const {}
void TQvlBinaryType::GetMaximum(TQvlDataValue&) const {}
void TQvlBinaryType::GetMinimum(TQvlDataValue&) const {}

// The bytes in use, not BlobSize, which is the capacity of the buffer and may be larger.
int32_t TQvlBinaryType::GetSize(const TQvlDataValue& ThisValue) const {
  return ThisValue.BlobLength;
}

// Goes through Assign and so through SetBytes, which copies the bytes; the two values do not share
// a buffer afterwards.
void TQvlBinaryType::CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const {
  Assign(OtherValue, ThisValue, this);
}

void TQvlBinaryType::SetReference(TQvlDataValue&, void*) const {}

void TQvlBinaryType::SetReference(TQvlDataValue&, const TQvlDataValue&,
                                  const TQvlDataType*) const {}

void TQvlBinaryType::DoneValue(TQvlDataValue& ThisValue) const { InitValue(ThisValue); }

void TQvlBinaryType::Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                            const TQvlDataType* OtherType) const {
  // The order matters: an empty value is sorted out before OtherType is asked about NULL, and NULL
  // before bytes are read.
  if (IsEmpty(OtherValue)) {
    DoneValue(ThisValue);
  } else if (OtherType->IsNull(OtherValue)) {
    SetNull(ThisValue);
  } else if (OtherValue.Code() == kQvlTypeBlob) {
    // Assigning a value to itself is harmless here: its length fits its own buffer, so SetBytes
    // moves the bytes onto themselves.
    SetBytes(ThisValue, reinterpret_cast<const char*>(OtherValue.Blob.get()), nullptr,
             OtherValue.BlobLength, 0);
  } else {
    // Another family's value: its bytes as that family gives them.
    SetAnsiString(ThisValue, OtherType->GetBytes(OtherValue));
  }
}

bool TQvlBinaryType::IsNull(const TQvlDataValue& ThisValue) const {
  return ThisValue.BlobLength == 0;
}

void TQvlBinaryType::SetNull(TQvlDataValue& ThisValue) const {
  // Raised before anything is written, so a refused NULL leaves the value as it was.
  if (!Nullable()) RaiseNotNullable(u"LONGVARBINARY");
  ThisValue.TakeCode(ColumnType());
  ThisValue.BlobLength = 0;
}

void TQvlBinaryType::SetAnsiString(TQvlDataValue& ThisValue, const char* Str, int32_t Len) const {
  SetBytes(ThisValue, Str, nullptr, Len, 0);
}

AnsiString TQvlBinaryType::GetAnsiString(const TQvlDataValue& ThisValue) const {
  if (ThisValue.BlobLength <= 0 || !ThisValue.Blob) return {};
  return AnsiString(reinterpret_cast<const char*>(ThisValue.Blob.get()),
                    static_cast<size_t>(ThisValue.BlobLength));
}

// All writing of bytes ends here. A buffer is replaced when it is too small and otherwise reused:
// with BlobSize 10, pieces of 6 and 8 bytes get a new buffer of exactly 14; storing 3 bytes
// afterwards leaves BlobSize at 14 and sets BlobLength to 3.
void TQvlBinaryType::SetBytes(TQvlDataValue& ThisValue, const char* Value1, const char* Value2,
                              int32_t Size1, int32_t Size2) const {
  const size_t size1 = static_cast<size_t>(std::max(Size1, 0));
  const size_t size2 = static_cast<size_t>(std::max(Size2, 0));
  // Added in 64 bits, so two large sizes cannot wrap before the check; BlobSize and BlobLength are
  // 32-bit.
  const int64_t total = static_cast<int64_t>(size1 + size2);
  if (total > INT32_MAX) throw std::length_error("binary value too large");
  ThisValue.TakeCode(ColumnType());
  if (ThisValue.BlobSize < total) {
    // The pieces may lie in the old buffer: copy them before it goes.
    auto grown = std::make_unique<uint8_t[]>(static_cast<size_t>(total));
    // The size tests also keep null pointers away from memcpy, which may not be given one even for
    // 0 bytes; SetAnsiString passes a null second piece.
    if (size1 > 0) std::memcpy(grown.get(), Value1, size1);
    if (size2 > 0) std::memcpy(grown.get() + size1, Value2, size2);
    ThisValue.Blob = std::move(grown);
    ThisValue.BlobSize = static_cast<int32_t>(total);
  } else {
    // In place: the second piece first when it lies where the first goes.
    uint8_t* dest = ThisValue.Blob.get();
    const auto* v2 = reinterpret_cast<const uint8_t*>(Value2);
    // True when the second piece overlaps the first size1 bytes of the buffer. Example: putting
    // "XY" before the stored "ABCDEF" in a buffer of 10 has v2 equal to dest, so "ABCDEF" is set
    // aside; otherwise "XY" would overwrite "AB" before it was moved.
    if (size2 > 0 && v2 < dest + size1 && v2 + size2 > dest) {
      std::vector<uint8_t> second(v2, v2 + size2);
      if (size1 > 0) std::memmove(dest, Value1, size1);
      std::memcpy(dest + size1, second.data(), size2);
    } else {
      // memmove, because a piece may overlap its own target. Cutting "CDE" out of "ABCDEFGH"
      // passes the pieces "AB" and "FGH" of the same buffer; "FGH" moves down to offset 2 and the
      // length becomes 5.
      if (size1 > 0) std::memmove(dest, Value1, size1);
      if (size2 > 0) std::memmove(dest + size1, Value2, size2);
    }
  }
  ThisValue.BlobLength = static_cast<int32_t>(total);
}

AnsiString TQvlBinaryType::GetBytes(const TQvlDataValue& ThisValue) const {
  return GetAnsiString(ThisValue);
}

// Compares codes, so a Blob type of another level or nullability is accepted too, where the base
// asks for the same object.
bool TQvlBinaryType::CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const {
  return OtherType->ColumnType() == kQvlTypeBlob ||
         TQvlDataType::CanConvertFrom(OtherType, Explicitly);
}

const TQvlDataType* TQvlBinaryType::GetSuperType(const TQvlDataType* OtherType) const {
  // The code test must precede the cast below, which is valid for this class alone.
  if (OtherType->ColumnType() != kQvlTypeBlob) return nullptr;
  return static_cast<const TQvlBinaryType*>(OtherType)->FMaxLength > FMaxLength ? OtherType
                                                                                : this;
}

}  // namespace engine
