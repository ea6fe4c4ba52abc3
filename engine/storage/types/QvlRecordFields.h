// The bytes of every field kind inside a table record and the plain routines
// that read and write one field of a record buffer. The relation layer reads
// and writes column values through them; the data types use the same layouts
// when a value refers to a field in place.
//
// Every routine takes the buffer, the field's offset in it, the field's size
// (its null byte included), whether the field has a null byte and the table
// level. A null byte holds 1 when the field is assigned and 0 when it is NULL;
// it is the field's first byte from level 6 and its last byte below, except
// for a one-character field, whose null byte always follows the character.
// Numbers are little-endian. The caller guarantees that Offset .. Offset +
// Size - 1 lies inside the buffer; a length prefix read from a field never
// takes a read or a write past the field's end.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/storage/base/QvlDateTime.h"
#include "engine/storage/base/mkUtils.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;
using platform::rtl::StringView;

// Table level from which the null byte leads the field.
inline constexpr int16_t kQvlNullByteFirstLevel = 6;

// Offset of a field's null byte (the one-character code 0 keeps it last).
int32_t RecordNullByteOffset(int16_t ColumnType, int32_t Offset, int32_t Size, int16_t Level);

// With a null byte: True when it is 0. Without one, by code: Date, Memo,
// Link, Blob, WideMemo when the Int32 is 0; Enum when the byte is 0; DateTime
// when both halves are 0; every other code False.
bool IsRecordFieldNull(const void* Buffer, int16_t ColumnType, int32_t Offset, int32_t Size,
                       bool HasNullByte, int16_t Level);
// With a null byte only it becomes 0 (the value bytes stay). Without one, by
// code: Date, RecordId, Link: the Int32 becomes 0; Enum: the byte; DateTime:
// the 8 bytes; every other code: nothing is written.
void SetRecordFieldNull(void* Buffer, int32_t Offset, int32_t Size, int16_t ColumnType,
                        bool HasNullByte, int16_t Level);

// Readers return True when the field is assigned. Writers write the null byte
// (when the field has one) and the value bytes in any case.

// ANSI text, n = Size without the null byte: n = 1 one character (0 = empty
// text); n <= 256 a 1-byte length and at most n - 1 characters; else a 2-byte
// length and at most n - 2 characters. Longer texts are cut. A NULL field
// leaves Value untouched.
bool ReadRecordAnsiString(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                          int16_t Level, AnsiString& Value);
void WriteRecordAnsiString(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                           int16_t Level, std::string_view Value, bool IsNull);
// The characters in place (no copy): P and their count Len.
bool GetRecordAnsiStringPtr(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                            int16_t Level, int32_t& Len, const char*& P);

// UTF-16 text: a 2-byte length (code units), then at most (n - 2) div 2
// code units. A NULL field leaves Value untouched.
bool ReadRecordWideString(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                          int16_t Level, String& Value);
void WriteRecordWideString(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                           int16_t Level, StringView Value, bool IsNull);
// In place: P points at the first code unit's bytes (little-endian, not
// necessarily aligned); Len is the signed 16-bit prefix (a negative prefix
// reads as 0).
bool GetRecordWideStringPtr(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                            int16_t Level, int32_t& Len, const uint8_t*& P);

// One character, Windows-1252 in memory; at level 1 stored in code page 850.
// The character is read whatever the null byte says.
bool ReadRecordChar(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                    int16_t Level, char& Value);
void WriteRecordChar(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte, int16_t Level,
                     char Value, bool IsNull);

// Fixed kinds. A NULL field gives 0 (the null GUID for GUIDs).
bool ReadRecordUInt8(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                     int16_t Level, uint8_t& Value);
void WriteRecordUInt8(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                      int16_t Level, uint8_t Value, bool IsNull);
// ReadRecordUInt8, and False also when the byte is 0.
bool ReadRecordEnum(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                    int16_t Level, uint8_t& Value);
bool ReadRecordInt16(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                     int16_t Level, int16_t& Value);
void WriteRecordInt16(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                      int16_t Level, int16_t Value, bool IsNull);
bool ReadRecordInt32(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                     int16_t Level, int32_t& Value);
void WriteRecordInt32(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                      int16_t Level, int32_t Value, bool IsNull);
bool ReadRecordInt64(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                     int16_t Level, int64_t& Value);
void WriteRecordInt64(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                      int16_t Level, int64_t Value, bool IsNull);
bool ReadRecordDouble(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                      int16_t Level, double& Value);
void WriteRecordDouble(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                       int16_t Level, double Value, bool IsNull);
bool ReadRecordGuid(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                    int16_t Level, TGUID& Value);
void WriteRecordGuid(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                     int16_t Level, const TGUID& Value, bool IsNull);

// A record id (Link, RecordId): the Int32 at Offset, never a null byte; with
// HasNullByte passed set, the id 0 reads as NULL. Writing NULL writes 0.
bool ReadRecordLink(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                    int16_t Level, int32_t& Value);
void WriteRecordLink(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                     int16_t Level, int32_t Value, bool IsNull);

// Time of day in 100-ns ticks, stored by the field's size: 2 or 3 bytes
// Int16 minutes, 4 or 5 Int32 milliseconds, 8 or 9 Int64 ticks. Another size
// leaves Value unchanged (reading) or writes no value bytes.
bool ReadRecordTicks(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                     int16_t Level, int64_t& Value);
void WriteRecordTicks(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                      int16_t Level, int64_t Value, bool IsNull);

// Packed date, then milliseconds of the day (two Int32). Both halves 0 read
// as NULL; writing NULL without a null byte writes both halves 0.
bool ReadRecordTimeStamp(const void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                         int16_t Level, TQvlTimeStamp& Value);
void WriteRecordTimeStamp(void* Buffer, int32_t Offset, int32_t Size, bool HasNullByte,
                          int16_t Level, const TQvlTimeStamp& Value, bool IsNull);

}  // namespace engine
