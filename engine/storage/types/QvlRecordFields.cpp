// Reading and writing one field of a record buffer, kind by kind. Lengths
// read from a field are cut to what the field can hold, so a damaged prefix
// never takes a read past the field.
#include "engine/storage/types/QvlRecordFields.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/base/mkMemory.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlData.h"

namespace engine {

namespace {

// Where a field's value and null byte lie; N counts the value bytes.
struct TFieldPlace {
  // Both offsets count from the start of the record buffer, not of the field.
  int32_t Value;
  int32_t Null;  // -1: no null byte
  int32_t N;
};

// Splits a field into value and null byte; Size includes the null byte. A nullable 32-bit field at
// offset 10 with Size 5 has its null byte at 10 and value at 11 to 14 from kQvlNullByteFirstLevel
// on. Below that level the value is at 10 to 13 and the null byte at 14. N is 4 in both cases.
TFieldPlace Place(int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level) {
  if (!HasNullByte) return {Offset, -1, Size};
  if (Level >= kQvlNullByteFirstLevel) return {Offset + 1, Offset, Size - 1};
  return {Offset, Offset + Size - 1, Size - 1};
}

const uint8_t* Bytes(const void* Buffer) { return static_cast<const uint8_t*>(Buffer); }
uint8_t* Bytes(void* Buffer) { return static_cast<uint8_t*>(Buffer); }

// True when the field is assigned (no null byte, or a null byte not 0).
bool Assigned(const void* Buffer, const TFieldPlace& Field) {
  return Field.Null < 0 || Bytes(Buffer)[Field.Null] != 0;
}

void WriteNullByte(void* Buffer, const TFieldPlace& Field, bool IsNull) {
  // A field without a null byte is left alone, so its NULL, if it has one, must be written through
  // the value bytes.
  if (Field.Null >= 0) Bytes(Buffer)[Field.Null] = IsNull ? 0 : 1;
}

uint16_t ReadWord(const void* Buffer, int32_t Offset) {
  // The unsigned cast keeps lengths above 32767 positive: the stored bits 0x9C40 give 40000, not
  // -25536.
  return static_cast<uint16_t>(TmkMemory::ReadInt16(Buffer, static_cast<size_t>(Offset)));
}

// The ANSI layout of n value bytes: prefix width (0 for a one-character
// field) and room for characters.
struct TAnsiLayout {
  int32_t PrefixBytes;
  int32_t Capacity;
};

// Readers and writers both take the layout from here, so the two agree on where characters start.
// With N 256 a one-byte prefix counts up to 255 characters; N 257 needs two prefix bytes and has
// room for 255 as well. The last cap is the largest count a two-byte prefix can hold.
TAnsiLayout AnsiLayout(int32_t N) {
  if (N <= 0) return {0, 0};
  if (N == 1) return {0, 1};
  if (N <= 256) return {1, N - 1};
  return {2, std::min(N - 2, 0xFFFF)};
}

// Characters of an ANSI field in place; Len cut to the field's room.
void AnsiChars(const void* Buffer, const TFieldPlace& Field, int32_t& Len, const char*& P) {
  // P points into the record buffer and has no terminator, so it is good only together with Len
  // and while the buffer stays unchanged.
  const TAnsiLayout layout = AnsiLayout(Field.N);
  const char* start = reinterpret_cast<const char*>(Bytes(Buffer) + Field.Value);
  if (layout.Capacity == 0) {
    Len = 0;
  } else if (layout.PrefixBytes == 0) {
    // One byte leaves no place for a length, so a zero byte means empty text.
    Len = *start != 0 ? 1 : 0;
  } else {
    const int32_t stored = layout.PrefixBytes == 1
                               ? Bytes(Buffer)[Field.Value]
                               : ReadWord(Buffer, Field.Value);
    // With N 11 the room is 10, so a stored length of 200 gives 10.
    Len = std::min(stored, layout.Capacity);
  }
  P = start + layout.PrefixBytes;
}

// Code units of a UTF-16 field: the signed prefix, 0 when negative, cut to
// the field's room.
int32_t WideLength(const void* Buffer, const TFieldPlace& Field) {
  // Fewer than two bytes cannot hold the prefix, and the upper bound below would turn negative.
  if (Field.N < 2) return 0;
  const int32_t stored = TmkMemory::ReadInt16(Buffer, static_cast<size_t>(Field.Value));
  // With N 22 there is room for 10 units: a stored 300 gives 10 and a stored -1 gives 0.
  return std::clamp(stored, 0, (Field.N - 2) / 2);
}

}  // namespace

int32_t RecordNullByteOffset(int16_t ColumnType, int32_t Offset, int32_t Size, int16_t Level) {
  // A Char field keeps its null byte last at every level, as ReadRecordChar and WriteRecordChar
  // do; other kinds move it to the front from kQvlNullByteFirstLevel on.
  if (ColumnType == kQvlTypeChar || Level < kQvlNullByteFirstLevel) return Offset + Size - 1;
  return Offset;
}

bool IsRecordFieldNull(const void* Buffer, int16_t ColumnType, int32_t Offset, int32_t Size,
                       bool HasNullByte, int16_t Level) {
  // When there is a null byte it decides alone, and a zero value is then an ordinary value.
  if (HasNullByte) return Bytes(Buffer)[RecordNullByteOffset(ColumnType, Offset, Size, Level)] == 0;
  switch (ColumnType) {
    case kQvlTypeDate:
    case kQvlTypeMemo:
    case kQvlTypeLink:
    case kQvlTypeBlob:
    case kQvlTypeWideMemo:
      // Without a null byte, these kinds use a 32-bit zero as their NULL.
      return TmkMemory::ReadInt32(Buffer, static_cast<size_t>(Offset)) == 0;
    case kQvlTypeEnum:
      return Bytes(Buffer)[Offset] == 0;
    case kQvlTypeDateTime:
      // Both halves must be zero, the rule ReadRecordTimeStamp also follows: a zero date with a
      // time other than zero is not NULL.
      return TmkMemory::ReadInt32(Buffer, static_cast<size_t>(Offset)) == 0 &&
             TmkMemory::ReadInt32(Buffer, static_cast<size_t>(Offset) + 4) == 0;
    default:
      return false;
  }
}

void SetRecordFieldNull(void* Buffer, int32_t Offset, int32_t Size, int16_t ColumnType,
                        bool HasNullByte, int16_t Level) {
  if (HasNullByte) {
    // Only the null byte changes; the old value bytes stay in the record, so readers must test the
    // null byte before they use them.
    Bytes(Buffer)[RecordNullByteOffset(ColumnType, Offset, Size, Level)] = 0;
    return;
  }
  switch (ColumnType) {
    case kQvlTypeDate:
    case kQvlTypeRecordId:
    case kQvlTypeLink:
      TmkMemory::WriteInt32(Buffer, static_cast<size_t>(Offset), 0);
      break;
    case kQvlTypeEnum:
      Bytes(Buffer)[Offset] = 0;
      break;
    case kQvlTypeDateTime:
      // Clears date and time together, since one half left over would make the field read as
      // assigned.
      std::memset(Bytes(Buffer) + Offset, 0, 8);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// ANSI text

bool ReadRecordAnsiString(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                          int16_t Level, AnsiString& Value) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  // For NULL, Value keeps what the caller had in it, unlike the number readers below, which set it
  // to 0.
  if (!Assigned(Buffer, field)) return false;
  int32_t len = 0;
  const char* p = nullptr;
  AnsiChars(Buffer, field, len, p);
  Value.assign(p, static_cast<size_t>(len));
  return true;
}

void WriteRecordAnsiString(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                           int16_t Level, std::string_view Value, bool IsNull) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  // IsNull reaches the null byte only. The text below is written in either case, so a caller
  // storing NULL decides through Value what stays in the characters.
  WriteNullByte(Buffer, field, IsNull);
  const TAnsiLayout layout = AnsiLayout(field.N);
  uint8_t* start = Bytes(Buffer) + field.Value;
  if (layout.Capacity == 0) return;
  if (layout.PrefixBytes == 0) {
    // Only the first character fits; empty text becomes a zero byte, which AnsiChars reads back as
    // length 0.
    start[0] = Value.empty() ? 0 : static_cast<uint8_t>(Value[0]);
    return;
  }
  // The size is capped while still a size_t, so a huge text cannot turn negative in the cast; then
  // it is cut to the field's room. A text of 15 characters in a field with N 11 keeps its first
  // 10.
  const int32_t len = std::min(static_cast<int32_t>(std::min<size_t>(Value.size(), 0xFFFF)),
                               layout.Capacity);
  // The prefix holds the cut length, not the length of Value. Two-byte lengths above 32767 are
  // stored as a bit pattern that ReadWord turns back into the same number.
  if (layout.PrefixBytes == 1)
    start[0] = static_cast<uint8_t>(len);
  else
    TmkMemory::WriteInt16(start, 0, static_cast<int16_t>(static_cast<uint16_t>(len)));
  uint8_t* chars = start + layout.PrefixBytes;
  // The text may lie in this record already (a field written back to itself).
  if (len > 0) std::memmove(chars, Value.data(), static_cast<size_t>(len));
  // No stale characters of an earlier, longer text stay in the record.
  std::memset(chars + len, 0, static_cast<size_t>(layout.Capacity - len));
}

bool GetRecordAnsiStringPtr(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                            int16_t Level, int32_t& Len, const char*& P) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  // Len and P are not set for NULL, so they may be used only after a true result.
  if (!Assigned(Buffer, field)) return false;
  AnsiChars(Buffer, field, Len, P);
  return true;
}

// ---------------------------------------------------------------------------
// UTF-16 text

bool ReadRecordWideString(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                          int16_t Level, String& Value) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  if (!Assigned(Buffer, field)) return false;
  const int32_t len = WideLength(Buffer, field);
  // The string gets its final length first, because the copy below writes straight into its
  // storage.
  Value.resize(static_cast<size_t>(len));
  // Little-endian code units, not necessarily aligned.
  std::memcpy(Value.data(), Bytes(Buffer) + field.Value + 2, static_cast<size_t>(len) * 2);
  return true;
}

void WriteRecordWideString(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                           int16_t Level, StringView Value, bool IsNull) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  WriteNullByte(Buffer, field, IsNull);
  if (field.N < 2) return;
  // The prefix is signed, so a length above 0x7FFF would read back as negative and WideLength
  // would make it 0.
  const int32_t capacity = std::min((field.N - 2) / 2, 0x7FFF);
  const int32_t len =
      static_cast<int32_t>(std::min<size_t>(Value.size(), static_cast<size_t>(capacity)));
  uint8_t* start = Bytes(Buffer) + field.Value;
  // The prefix counts code units while the copy and the fill count bytes, hence the factor 2
  // below.
  TmkMemory::WriteInt16(start, 0, static_cast<int16_t>(len));
  std::memcpy(start + 2, Value.data(), static_cast<size_t>(len) * 2);
  // Clears the units behind the text up to the room, so the rest of a longer earlier text does not
  // stay in the record.
  std::memset(start + 2 + len * 2, 0, static_cast<size_t>(capacity - len) * 2);
}

bool GetRecordWideStringPtr(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                            int16_t Level, int32_t& Len, const uint8_t*& P) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  if (!Assigned(Buffer, field)) return false;
  Len = WideLength(Buffer, field);
  // A byte pointer, since the code units may lie at an odd address; Len still counts units, so the
  // text takes Len * 2 bytes.
  P = Bytes(Buffer) + field.Value + 2;
  return true;
}

// ---------------------------------------------------------------------------
// One character

bool ReadRecordChar(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                    int16_t Level, char& Value) {
  // Place is not used here: a character lies at Offset at every level, with its null byte behind
  // it. At level 1 the record holds the OEM character set, so the character is converted. Value is
  // set even when the field is NULL.
  const char stored = static_cast<char>(Bytes(Buffer)[Offset]);
  Value = Level == 1 ? OemToAnsiChar(stored) : stored;
  return !HasNullByte || Bytes(Buffer)[Offset + Size - 1] != 0;
}

void WriteRecordChar(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                     char Value, bool IsNull) {
  // The reverse of ReadRecordChar: conversion to OEM at level 1 and the null byte in the last
  // place. The character is stored for NULL too.
  Bytes(Buffer)[Offset] = static_cast<uint8_t>(Level == 1 ? AnsiToOemChar(Value) : Value);
  if (HasNullByte) Bytes(Buffer)[Offset + Size - 1] = IsNull ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Fixed kinds

bool ReadRecordUInt8(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                     int16_t Level, uint8_t& Value) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  const bool assigned = Assigned(Buffer, field);
  // A NULL field gives 0 rather than the bytes left in the record, so Value is defined on both
  // results. The other fixed-width readers below work the same way.
  Value = assigned ? Bytes(Buffer)[field.Value] : 0;
  return assigned;
}

void WriteRecordUInt8(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                      int16_t Level, uint8_t Value, bool IsNull) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  // IsNull reaches the null byte only, and Value is stored as given. In a field without a null
  // byte IsNull therefore leaves no trace; the other fixed-width number writers keep the same
  // rule.
  WriteNullByte(Buffer, field, IsNull);
  Bytes(Buffer)[field.Value] = Value;
}

bool ReadRecordEnum(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                    int16_t Level, uint8_t& Value) {
  // 0 is no enum value, so it means NULL even where the null byte says assigned. Value is 0 in
  // both cases.
  return ReadRecordUInt8(Buffer, Offset, Size, HasNullByte, Level, Value) && Value != 0;
}

bool ReadRecordInt16(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                     int16_t Level, int16_t& Value) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  const bool assigned = Assigned(Buffer, field);
  Value = assigned ? TmkMemory::ReadInt16(Buffer, static_cast<size_t>(field.Value)) : 0;
  return assigned;
}

void WriteRecordInt16(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                      int16_t Level, int16_t Value, bool IsNull) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  WriteNullByte(Buffer, field, IsNull);
  TmkMemory::WriteInt16(Buffer, static_cast<size_t>(field.Value), Value);
}

bool ReadRecordInt32(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                     int16_t Level, int32_t& Value) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  const bool assigned = Assigned(Buffer, field);
  Value = assigned ? TmkMemory::ReadInt32(Buffer, static_cast<size_t>(field.Value)) : 0;
  return assigned;
}

void WriteRecordInt32(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                      int16_t Level, int32_t Value, bool IsNull) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  WriteNullByte(Buffer, field, IsNull);
  TmkMemory::WriteInt32(Buffer, static_cast<size_t>(field.Value), Value);
}

bool ReadRecordInt64(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                     int16_t Level, int64_t& Value) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  const bool assigned = Assigned(Buffer, field);
  Value = assigned ? TmkMemory::ReadInt64(Buffer, static_cast<size_t>(field.Value)) : 0;
  return assigned;
}

void WriteRecordInt64(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                      int16_t Level, int64_t Value, bool IsNull) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  WriteNullByte(Buffer, field, IsNull);
  TmkMemory::WriteInt64(Buffer, static_cast<size_t>(field.Value), Value);
}

bool ReadRecordDouble(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                      int16_t Level, double& Value) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  const bool assigned = Assigned(Buffer, field);
  Value = assigned ? TmkMemory::ReadDouble(Buffer, static_cast<size_t>(field.Value)) : 0.0;
  return assigned;
}

void WriteRecordDouble(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                       int16_t Level, double Value, bool IsNull) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  WriteNullByte(Buffer, field, IsNull);
  TmkMemory::WriteDouble(Buffer, static_cast<size_t>(field.Value), Value);
}

bool ReadRecordGuid(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                    int16_t Level, TGUID& Value) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  const bool assigned = Assigned(Buffer, field);
  // NULL gives the null GUID, so old bytes of the field do not reach the caller.
  Value = assigned ? TmkMemory::ReadGuid(Buffer, static_cast<size_t>(field.Value)) : GetNullGuid();
  return assigned;
}

void WriteRecordGuid(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                     int16_t Level, const TGUID& Value, bool IsNull) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  WriteNullByte(Buffer, field, IsNull);
  TmkMemory::WriteGuid(Buffer, static_cast<size_t>(field.Value), Value);
}

// ---------------------------------------------------------------------------
// Record ids, times, time stamps

bool ReadRecordLink(const void* Buffer, int32_t Offset, int32_t, bool HasNullByte, int16_t,
                    int32_t& Value) {
  // A link has no null byte in the record, so the number lies at Offset itself at every level.
  // HasNullByte only says here whether 0 counts as NULL: with it a stored 0 gives false, without
  // it true. Value gets the stored number either way.
  Value = TmkMemory::ReadInt32(Buffer, static_cast<size_t>(Offset));
  return !(HasNullByte && Value == 0);
}

void WriteRecordLink(void* Buffer, int32_t Offset, int32_t, bool, int16_t, int32_t Value,
                     bool IsNull) {
  // NULL and the number 0 are stored alike, so a nullable link cannot hold 0 as a value.
  TmkMemory::WriteInt32(Buffer, static_cast<size_t>(Offset), IsNull ? 0 : Value);
}

bool ReadRecordTicks(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                     int16_t Level, int64_t& Value) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  if (!Assigned(Buffer, field)) {
    Value = 0;
    return false;
  }
  const size_t at = static_cast<size_t>(field.Value);
  // The width picks the unit, and Size includes the null byte, hence the pairs: 2 or 3 for minutes
  // in 16 bits, 4 or 5 for milliseconds in 32 bits, 8 or 9 for ticks in 64 bits. A field of Size 3
  // that holds 90 gives the ticks of 90 minutes.
  switch (Size) {
    case 2:
    case 3:
      Value = MinutesToTicks(TmkMemory::ReadInt16(Buffer, at));
      break;
    case 4:
    case 5:
      Value = MsToTicks(TmkMemory::ReadInt32(Buffer, at));
      break;
    case 8:
    case 9:
      Value = TmkMemory::ReadInt64(Buffer, at);
      break;
    default:
      break;
  }
  return true;
}

void WriteRecordTicks(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                      int16_t Level, int64_t Value, bool IsNull) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  WriteNullByte(Buffer, field, IsNull);
  const size_t at = static_cast<size_t>(field.Value);
  // The same pairs as in ReadRecordTicks, so a time is read back in the unit it was written in.
  // The narrow forms are coarser: a field of Size 2 or 3 keeps whole minutes, and seconds do not
  // survive the round trip.
  switch (Size) {
    case 2:
    case 3:
      TmkMemory::WriteInt16(Buffer, at, static_cast<int16_t>(TicksToMinutes(Value)));
      break;
    case 4:
    case 5:
      TmkMemory::WriteInt32(Buffer, at, static_cast<int32_t>(TicksToMs(Value)));
      break;
    case 8:
    case 9:
      TmkMemory::WriteInt64(Buffer, at, Value);
      break;
    default:
      break;
  }
}

bool ReadRecordTimeStamp(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                         int16_t Level, TQvlTimeStamp& Value) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  if (!Assigned(Buffer, field)) {
    // The caller gets a default stamp instead of the date and time left in the record.
    Value = TQvlTimeStamp{};
    return false;
  }
  const size_t at = static_cast<size_t>(field.Value);
  // The date takes the first four value bytes and the time the next four.
  Value.Date = TmkMemory::ReadInt32(Buffer, at);
  Value.Time = TmkMemory::ReadInt32(Buffer, at + 4);
  // A stamp with both halves zero is NULL even when the null byte says assigned, or when there is
  // none. A date other than 0 with time 0 is a value.
  return Value.Date != 0 || Value.Time != 0;
}

void WriteRecordTimeStamp(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                          int16_t Level, const TQvlTimeStamp& Value, bool IsNull) {
  const TFieldPlace field = Place(Offset, Size, HasNullByte, Level);
  WriteNullByte(Buffer, field, IsNull);
  // Without a null byte the stamp itself must show NULL, so the default stamp replaces Value. With
  // one, the null byte tells it and Value is stored as given.
  const TQvlTimeStamp stored = IsNull && !HasNullByte ? TQvlTimeStamp{} : Value;
  const size_t at = static_cast<size_t>(field.Value);
  TmkMemory::WriteInt32(Buffer, at, stored.Date);
  TmkMemory::WriteInt32(Buffer, at + 4, stored.Time);
}

}  // namespace engine
