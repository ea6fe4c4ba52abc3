// A field of a record handed out in a fixed C-style form (binary, Int32,
// Double, 8-bit or wide text) into a caller's buffer, for callers such as the
// keyword-table full-text scheme that cannot take engine values.
#include <algorithm>
#include <cstring>

#include "engine/storage/base/QvlDateTime.h"
#include "engine/storage/base/QvlTextUtils.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlGuidType.h"
#include "engine/storage/types/QvlRecordFields.h"
#include "engine/tables/relation/QvlRelation.h"

namespace engine {

namespace {

// Turns one field of a raw record into a plain C value in the buffer a caller supplies.
// TQvlRelation::GetRecordField locates the field's value bytes and its null state from the column
// definition, decodes them by column type, and picks the output form by GenericType. The decoded
// value then goes through a TFieldOut bound to the caller's buffer, which checks the length and
// lays out the bytes. The return value says whether the form was delivered, Indicator whether the
// field holds a value. A caller needs both: a NULL field can still return 0 with bytes written.
constexpr int16_t kNotOffered = -14;

// Output into the caller's buffer; every write is checked against its length.
class TFieldOut {
 public:
  TFieldOut(void* Buffer, int32_t Length) : FBuffer(static_cast<uint8_t*>(Buffer)), FLength(Length) {}

  // Fixed-size values are refused whole instead of being cut, so a short buffer stays untouched: 8
  // bytes into Length 4 gives -14.
  int16_t Bytes(const void* Src, int32_t Count) {
    if (Count < 0 || Count > FLength) return kNotOffered;
    if (Count > 0) std::memcpy(FBuffer, Src, static_cast<size_t>(Count));
    return 0;
  }
  int16_t Int32(int32_t Value) {
    uint8_t b[4];
    TmkMemory::WriteInt32(b, 0, Value);
    return Bytes(b, 4);
  }
  int16_t Double(double Value) {
    uint8_t b[8];
    TmkMemory::WriteDouble(b, 0, Value);
    return Bytes(b, 8);
  }
  // Zero-terminated, cut to Length - 1 characters.
  int16_t AnsiZ(std::string_view Text) {
    // Below 2 there is no room for a character and its terminator. With Length 5, "Hello" is
    // written as "Hell" and a zero.
    if (FLength < 2) return kNotOffered;
    const size_t n = std::min(Text.size(), static_cast<size_t>(FLength - 1));
    std::memcpy(FBuffer, Text.data(), n);
    FBuffer[n] = 0;
    return 0;
  }
  // A length byte, then the characters, cut to Length - 1 (and 255).
  int16_t AnsiShort(std::string_view Text) {
    if (FLength < 2) return kNotOffered;
    // The count has to fit the one-byte prefix, hence the 255: 300 characters into a 400-byte
    // buffer are cut to 255, into a 100-byte buffer to 99.
    const size_t n = std::min({Text.size(), static_cast<size_t>(FLength - 1), size_t{255}});
    FBuffer[0] = static_cast<uint8_t>(n);
    std::memcpy(FBuffer + 1, Text.data(), n);
    return 0;
  }
  // Zero-terminated UTF-16, cut to Length div 2 - 2 characters.
  int16_t WideZ(StringView Text) {
    if (FLength < 2) return kNotOffered;
    // Length 20 leaves 20 / 2 - 2 = 8 characters, 18 bytes with the terminator. Lengths 2 to 5
    // give zero or less; max holds that at 0 before the cast, since a negative number cast to
    // size_t would become huge and let the whole text through.
    const size_t n = std::min(Text.size(), static_cast<size_t>(std::max(0, FLength / 2 - 2)));
    for (size_t i = 0; i < n; ++i) TmkMemory::WriteInt16(FBuffer, 2 * i, static_cast<int16_t>(Text[i]));
    TmkMemory::WriteInt16(FBuffer, 2 * n, 0);
    return 0;
  }
  // A length word, then the UTF-16 characters, cut to Length div 2 - 2.
  int16_t WidePrefixed(StringView Text) {
    if (FLength < 2) return kNotOffered;
    const size_t n = std::min(Text.size(), static_cast<size_t>(std::max(0, FLength / 2 - 2)));
    TmkMemory::WriteInt16(FBuffer, 0, static_cast<int16_t>(n));
    for (size_t i = 0; i < n; ++i) TmkMemory::WriteInt16(FBuffer, 2 + 2 * i, static_cast<int16_t>(Text[i]));
    return 0;
  }
  // 8-bit text in form 3 or 4; any other form is not offered.
  int16_t AnsiText(int16_t GenericType, std::string_view Text) {
    if (GenericType == 3) return AnsiZ(Text);
    if (GenericType == 4) return AnsiShort(Text);
    return kNotOffered;
  }

 private:
  uint8_t* FBuffer;
  int32_t FLength;
};

AnsiString Decimal(int64_t Value) { return std::to_string(Value); }

// Works on its own copy, so the caller's string keeps the stored bytes. Text is converted below
// level 2; from level 2 on it passes through as it is.
AnsiString FromOem(AnsiString S, int16_t Level) {
  if (Level < 2) OemToAnsiStr(S);
  return S;
}

}  // namespace

int16_t TQvlRelation::GetRecordField(const uint8_t* ARecordPtr, int32_t FieldNo, int16_t GenericType, void* Buffer,
                                     int32_t BufferLength, int32_t& Indicator) {
  const TQvlColumnDef& def = GetColumnDef(FieldNo);
  const int16_t type = def.ColumnType();
  const int16_t level = Level();
  const bool nullByte = def.HasNullByte();
  // Levels 1-5 keep the null byte last; where it leads the field (level 6)
  // the value follows it, so both layouts read their value bytes.
  const int32_t nullPos = nullByte ? RecordNullByteOffset(type, def.Position, def.Size, level) : -1;
  // With Position 10, Size 5 and a leading null byte, nullPos is 10 and the value is the 4 bytes
  // from 11; with the null byte elsewhere the value starts at 10 and is again 4 bytes. A column
  // without a null byte has nullPos -1, which matches no position, and keeps its full Size.
  const int32_t pos = nullPos == def.Position ? def.Position + 1 : def.Position;
  const int32_t size = def.Size - (nullByte ? 1 : 0);
  const uint8_t* value = ARecordPtr + pos;
  bool isNull = nullByte && ARecordPtr[nullPos] == 0;
  Indicator = isNull ? 0 : 1;
  TFieldOut out(Buffer, BufferLength);
  // Adds NULL cases found while decoding, such as a zero date. It can turn a value into NULL but
  // not the reverse, so a cleared null byte keeps its say.
  auto setNull = [&](bool Null) {
    isNull = isNull || Null;
    Indicator = isNull ? 0 : 1;
  };

  switch (type) {
    case kQvlTypeChar: {
      const auto c = static_cast<char>(value[0]);
      switch (GenericType) {
        case 0: return out.Bytes(value, 1);
        // Through uint8_t so that codes from 128 up stay positive where char is signed: byte 0xE4
        // gives 228, not -28.
        case 1: return out.Int32(static_cast<uint8_t>(c));
        case 2: return out.Double(static_cast<uint8_t>(c));
        case 3: return out.AnsiZ(std::string_view(&c, 1));
        case 4: return out.AnsiShort(c == 0 ? AnsiString() : FromOem(AnsiString(1, c), level));
        case 5:
          setNull(c == 0);
          return out.WideZ(c == 0 ? String() : platform::rtl::AnsiToString(std::string_view(&c, 1)));
        default: return kNotOffered;
      }
    }
    case kQvlTypeString: {
      AnsiString s;
      ReadRecordAnsiString(value, 0, size, false, level, s);
      switch (GenericType) {
        case 0: return out.AnsiShort(s);
        case 3: return out.AnsiZ(FromOem(s, level));
        case 4: return out.AnsiShort(FromOem(s, level));
        default: return kNotOffered;
      }
    }
    case kQvlTypeInt16:
    case kQvlTypeByte:
    case kQvlTypeLongInt:
    case kQvlTypeRecordId:
    case kQvlTypeLink:
    case kQvlTypeBoolean:
    case kQvlTypeEnum: {
      const bool wide = type == kQvlTypeLongInt || type == kQvlTypeRecordId || type == kQvlTypeLink;
      // Bytes taken from the record: 4 for the wide types, 2 for Int16, 1 for the rest. The
      // one-byte types are read unsigned, so a stored 200 gives 200.
      const int32_t bytes = wide ? 4 : (type == kQvlTypeInt16 ? 2 : 1);
      const int32_t v = wide ? TmkMemory::ReadInt32(value, 0)
                             : (bytes == 2 ? TmkMemory::ReadInt16(value, 0) : static_cast<int32_t>(value[0]));
      const bool hasDouble = type != kQvlTypeLongInt && type != kQvlTypeLink && type != kQvlTypeEnum;
      switch (GenericType) {
        case 0: return out.Bytes(value, bytes);
        case 1: return out.Int32(v);
        case 2: return hasDouble ? out.Double(v) : kNotOffered;
        case 3:
        case 4:
          if (type == kQvlTypeBoolean) return out.AnsiText(GenericType, v == 0 ? "False" : "True");
          if (type == kQvlTypeEnum) return out.AnsiText(GenericType, platform::rtl::StringToAnsi(GetEnumString(
                                                                          static_cast<int16_t>(FieldNo), v)));
          if (GenericType == 3 && (type == kQvlTypeRecordId || type == kQvlTypeLink)) return kNotOffered;
          return out.AnsiText(GenericType, Decimal(v));
        default: return kNotOffered;
      }
    }
    case kQvlTypeInt64: {
      const int64_t v = TmkMemory::ReadInt64(value, 0);
      switch (GenericType) {
        case 0:
        case 6: return out.Bytes(value, 8);
        // Keeps the low 32 bits, so a larger number wraps without an error: 4294967297 arrives as
        // 1.
        case 1: return out.Int32(static_cast<int32_t>(static_cast<uint32_t>(v & 0xFFFFFFFF)));
        case 3:
        case 4: return out.AnsiText(GenericType, Decimal(v));
        default: return kNotOffered;
      }
    }
    case kQvlTypeFloat: {
      // Level 1 tables keep the 6-byte real.
      const double v = level == 1 && size == 6 ? TmkMemory::ReadReal48(value, 0) : TmkMemory::ReadDouble(value, 0);
      switch (GenericType) {
        case 0:
        case 2: return out.Double(v);
        case 3: {
          if (BufferLength < 2) return kNotOffered;
          char text[64];
          FloatToAnsiBuf(text, 63, v);
          return out.AnsiZ(text);
        }
        case 4: {
          // The pointer form of the cast yields null for a definition that is not a number column;
          // -1 then stands in for the scale.
          const auto* number = dynamic_cast<const TQvlNumberColumnDef*>(&def);
          return out.AnsiShort(FloatToAnsiStr(number ? number->Scale() : -1, v));
        }
        default: return kNotOffered;
      }
    }
    case kQvlTypeDate: {
      const auto date = static_cast<TQvlPackedDate>(TmkMemory::ReadInt32(value, 0));
      switch (GenericType) {
        case 0:
        case 1: return out.Int32(static_cast<int32_t>(date));
        case 2: {
          // A packed date of 0 is an empty date: the caller gets 0.0 and Indicator 0, not -14.
          if (date == 0) {
            setNull(true);
            return out.Double(0);
          }
          int32_t y = 0, m = 0, d = 0;
          DecodePackedDate(date, y, m, d);
          // Decoding and encoding again catches stored numbers that are no calendar date; they are
          // refused before the conversion to a double.
          if (EncodePackedDateChecked(y, m, d) < 0) return kNotOffered;
          return out.Double(QvlTimeStampToDateTime(MakeTimeStamp(date, 0)));
        }
        case 3:
        case 4: return out.AnsiText(GenericType, platform::rtl::StringToAnsi(PackedDateToFixedStr(date)));
        default: return kNotOffered;
      }
    }
    case kQvlTypeMemo:
    case kQvlTypeWideMemo:
    case kQvlTypeBlob: {
      const int32_t block = TmkMemory::ReadInt32(value, 0);
      // Block number 0 means that no memo or blob is stored, so the field counts as NULL even when
      // its null byte says otherwise.
      setNull(block == 0);
      switch (GenericType) {
        case 0:
        case 1: return out.Int32(block);
        case 3:
          if (type == kQvlTypeBlob) return kNotOffered;
          return out.AnsiZ(block > 0 ? "Memo" : "");
        case 4:
          if (type == kQvlTypeBlob) return out.AnsiShort(block == 0 ? "(Blob)" : "(BLOB)");
          return out.AnsiShort(block > 0 ? "Memo" : "");
        default: return kNotOffered;
      }
    }
    case kQvlTypeRelation:
      switch (GenericType) {
        // The form is accepted without writing, so the buffer keeps what it held.
        case 0: return 0;
        case 3: return out.AnsiZ("");
        case 4: return out.AnsiShort("");
        case 5: return out.WideZ(u"");
        default: return kNotOffered;
      }
    case kQvlTypeTime: {
      int64_t ticks = 0;
      // Answered before the ticks are read: the raw copy needs no decoding, and its null state
      // comes from the null byte alone.
      if (GenericType == 0) return out.Bytes(value, size);
      setNull(!ReadRecordTicks(ARecordPtr, def.Position, def.Size, nullByte, level, ticks));
      switch (GenericType) {
        // Ticks are 100-nanosecond units: 12:00 is 432,000,000,000 ticks, which gives 43,200,000
        // milliseconds here and 0.5 of a day in the next form.
        case 1: return out.Int32(static_cast<int32_t>(ticks / 10'000));
        case 2: return out.Double(static_cast<double>(ticks) / 864'000'000'000.0);
        case 3:
        case 4: return out.AnsiText(GenericType, platform::rtl::StringToAnsi(TicksToTimeStr(4, ticks)));
        default: return kNotOffered;
      }
    }
    case kQvlTypeDateTime: {
      const TQvlTimeStamp stamp = MakeTimeStamp(static_cast<TQvlPackedDate>(TmkMemory::ReadInt32(value, 0)),
                                                TmkMemory::ReadInt32(value, 4));
      switch (GenericType) {
        case 0: return out.Bytes(value, 8);
        case 2:
          setNull(stamp.Date == 0);
          return out.Double(stamp.Date == 0 ? 0.0 : QvlTimeStampToDateTime(stamp));
        case 3:
        case 4: return out.AnsiText(GenericType, platform::rtl::StringToAnsi(TimeStampToFixedStr(stamp, 2)));
        default: return kNotOffered;
      }
    }
    case kQvlTypeWideString: {
      String s;
      ReadRecordWideString(value, 0, size, false, level, s);
      switch (GenericType) {
        case 0: return out.WidePrefixed(s);
        case 3:
        case 4: return out.AnsiText(GenericType, platform::rtl::StringToAnsi(s));
        case 5: return out.WideZ(s);
        default: return kNotOffered;
      }
    }
    case kQvlTypeGuid: {
      const TGUID guid = TmkMemory::ReadGuid(value, 0);
      switch (GenericType) {
        case 0: return out.Bytes(value, 16);
        case 4: return out.AnsiShort(isNull ? AnsiString() : platform::rtl::StringToAnsi(GuidToString(guid)));
        default: return kNotOffered;
      }
    }
    default:
      return kNotOffered;
  }
}

}  // namespace engine
