// Index definitions and index entries of a relation: parsing index texts,
// checking stored definitions, building entries from records, the sort order
// of entries, bulk builds in sorted batches, searching, ranges and bookmark
// ordering. Shared by every kind of relation; relies only on the columns,
// the level, the index files and the read lock.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/storage/base/QvlSorter.h"
#include "engine/storage/base/QvlTextUtils.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlRecordFields.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/relation/QvlRelation.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/relation/QvlRelationLocks.h"
#include "engine/tables/relation/QvlSession.h"
#include "engine/storage/session/QvlServices.h"
#include "platform/rtl/Exception.h"

namespace engine {

namespace {

using platform::rtl::FormatArgs;

// Type code of a key part that holds a record number in place of the column's own bytes:
// CalcIndexInfo looks the stored id up in the linked relation and writes the four-byte result.
// CheckIndexDefinition therefore lets this code differ from the column's type.
constexpr int16_t kTypeRecordNoRef = 25;
// Link columns that do not get a system index.
constexpr uint32_t kColNoLinkIndex = 64;
// As the record number of a bound, the largest Int32 sorts behind every other entry with the same
// key, because IndexLess breaks ties by record number. StringToIndex also takes it as the sign
// that an upper bound is being built.
constexpr int32_t kUpperRecordNo = std::numeric_limits<int32_t>::max();

// Uses less-than alone, so two operands that are unordered come out as 0. That is why
// CompareValues tests floats for NaN before it calls this.
template <class T>
int Sign(T A, T B) {
  return A < B ? -1 : (B < A ? 1 : 0);
}

// Little-endian reads the compiler turns into single loads.
inline int16_t ReadI16(const uint8_t* P) { return static_cast<int16_t>(P[0] | (P[1] << 8)); }
// The bytes are widened to unsigned before the shifts, so a top byte of 0x80 or more does not
// shift into a sign bit. Reading byte by byte also works at odd addresses, which occur behind a
// leading null byte.
inline int32_t LoadI32(const uint8_t* P) {
  return static_cast<int32_t>(uint32_t{P[0]} | (uint32_t{P[1]} << 8) | (uint32_t{P[2]} << 16) | (uint32_t{P[3]} << 24));
}
inline int32_t ReadI32(const uint8_t* P) { return LoadI32(P); }

// Bytes of the length prefix of an ANSI string field of FieldSize bytes.
int AnsiLengthWidth(int32_t FieldSize, bool HasNullByte) {
  // FieldSize counts the prefix and the null byte as well as the characters. One prefix byte can
  // count 255 characters, so 256 bytes without a null byte, or 257 with one, still use width 1;
  // one byte more needs width 2.
  return (HasNullByte ? FieldSize > 257 : FieldSize > 256) ? 2 : 1;
}

int CompareAnsi(const uint8_t* A, const uint8_t* B, int32_t RoomA, int32_t RoomB, int Width, uint32_t LocaleId,
                TStrCmpOptions Options) {
  // A part too short for its own length prefix has no readable text, so the order falls back on
  // the room: the shorter one first, two of the same room equal.
  if (RoomA < Width || RoomB < Width) return Sign(RoomA, RoomB);
  // The stored length is cut to the bytes that really follow the prefix, and a negative 16-bit
  // length becomes 0. With room 11 and width 1, a stored 200 is read as 10, so the comparison
  // cannot run past the part.
  const int32_t lenA = std::clamp<int32_t>(Width == 1 ? A[0] : ReadI16(A), 0, RoomA - Width);
  const int32_t lenB = std::clamp<int32_t>(Width == 1 ? B[0] : ReadI16(B), 0, RoomB - Width);
  const auto* a = reinterpret_cast<const char*>(A + Width);
  const auto* b = reinterpret_cast<const char*>(B + Width);
  // The built-in collation without a closing zero byte (which asks for a
  // prefix comparison) compares the texts directly.
  if (LocaleId == kBuiltInLocale && (lenA == 0 || a[lenA - 1] != 0) && (lenB == 0 || b[lenB - 1] != 0)) {
    const int c = CompareShortTextBuiltIn(std::string_view(a, static_cast<size_t>(lenA)),
                                          std::string_view(b, static_cast<size_t>(lenB)), Options);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return LocaleCompareBufA(reinterpret_cast<const char*>(A + Width), reinterpret_cast<const char*>(B + Width), lenA,
                           Options, static_cast<int32_t>(LocaleId), lenB);
}

// UTF-16 code units of a key part, which need not be aligned.
class TWideChars {
 public:
  // Copies the units to aligned storage, on the stack up to 128 of them and on the heap beyond
  // that. FData points into the object itself for short texts, so a copy of the object would still
  // refer to the source's buffer; use it as a local value.
  TWideChars(const uint8_t* P, int32_t Count) {
    if (Count <= static_cast<int32_t>(std::size(FLocal))) {
      FData = FLocal;
    } else {
      FHeap.resize(static_cast<size_t>(Count));
      FData = FHeap.data();
    }
    std::memcpy(FData, P, static_cast<size_t>(Count) * 2);
  }
  const char16_t* Data() const { return FData; }

 private:
  char16_t FLocal[128];
  std::vector<char16_t> FHeap;
  char16_t* FData;
};

int CompareWide(const uint8_t* A, const uint8_t* B, int32_t RoomA, int32_t RoomB, uint32_t LocaleId,
                TStrCmpOptions Options) {
  if (RoomA < 2 || RoomB < 2) return Sign(RoomA, RoomB);
  // The prefix counts UTF-16 units, not bytes, so the limit is halved: 11 bytes of room leave 9
  // behind the prefix and thus 4 units, the odd byte being ignored.
  const int32_t lenA = std::clamp<int32_t>(ReadI16(A), 0, (RoomA - 2) / 2);
  const int32_t lenB = std::clamp<int32_t>(ReadI16(B), 0, (RoomB - 2) / 2);
  const TWideChars a(A + 2, lenA);
  const TWideChars b(B + 2, lenB);
  return LocaleCompareBufW(a.Data(), b.Data(), lenA, Options, static_cast<int32_t>(LocaleId), lenB);
}

// Compares two values behind their null handling. RoomA and RoomB are the
// bytes each value may occupy; FullSize1 the first part's size as given.
int CompareValues(const uint8_t* A, const uint8_t* B, int16_t DataType, int32_t RoomA, int32_t RoomB,
                  int32_t FullSize1, int32_t FieldSize, bool HasNullByte, uint32_t LocaleId, TStrCmpOptions Options) {
  // Both sides must have room for the whole value. If either is cut short, the fixed-size types
  // below report equality instead of reading beyond the part.
  const auto fits = [&](int32_t n) { return RoomA >= n && RoomB >= n; };
  switch (DataType) {
    case kQvlTypeChar:
    case kQvlTypeByte:
    case kQvlTypeBoolean:
    case kQvlTypeEnum:
      return fits(1) ? Sign(A[0], B[0]) : 0;
    case kQvlTypeInt16:
      return fits(2) ? Sign(ReadI16(A), ReadI16(B)) : 0;
    case kQvlTypeTime:
      // A time occupies two or four bytes, told apart by the part's full size with its null byte.
      // A size of 2 or 3 means a 16-bit value, 4 or 5 a 32-bit one; testing the size left after
      // removing the null byte would need different limits.
      if (FullSize1 < 4) return fits(2) ? Sign(ReadI16(A), ReadI16(B)) : 0;
      return fits(4) ? Sign(ReadI32(A), ReadI32(B)) : 0;
    case kQvlTypeDate:
    case kQvlTypeRecordId:
    case kQvlTypeLink:
    case kQvlTypeLongInt:
    case kTypeRecordNoRef:
      return fits(4) ? Sign(ReadI32(A), ReadI32(B)) : 0;
    case kQvlTypeInt64:
      return fits(8) ? Sign(TmkMemory::ReadInt64(A, 0), TmkMemory::ReadInt64(B, 0)) : 0;
    case kQvlTypeDateTime: {
      if (!fits(8)) return 0;
      // The first Int32 decides and the second matters only when the first is equal, so the eight
      // bytes must not be compared as one 64-bit number: in little-endian order the second half
      // would then weigh more.
      const int c = Sign(ReadI32(A), ReadI32(B));
      return c != 0 ? c : Sign(TmkMemory::ReadInt32(A, 4), TmkMemory::ReadInt32(B, 4));
    }
    case kQvlTypeFloat: {
      if (!fits(8)) return 0;
      const double a = TmkMemory::ReadDouble(A, 0);
      const double b = TmkMemory::ReadDouble(B, 0);
      if (std::isnan(a) || std::isnan(b)) return -1;
      return Sign(a, b);
    }
    case kQvlTypeString:
      return CompareAnsi(A, B, RoomA, RoomB, AnsiLengthWidth(FieldSize, HasNullByte), LocaleId, Options);
    case kQvlTypeWideString:
      return CompareWide(A, B, RoomA, RoomB, LocaleId, Options);
    case kQvlTypeGuid:
      if (!fits(16)) return 0;
      return Sign(CompareGuid(TmkMemory::ReadGuid(A, 0), TmkMemory::ReadGuid(B, 0)), 0);
    // Types without a case compare as equal. For RecordFieldsEqual this means that a difference in
    // such a column goes unnoticed.
    default:
      return 0;
  }
}

// The three-way comparison of two field or key-part values at Level.
int CompareFieldValues(const uint8_t* A, const uint8_t* B, int16_t DataType, int32_t Size1, int32_t Size2,
                       int32_t FieldSize, bool HasNullByte, uint32_t LocaleId, TStrCmpOptions Options, int16_t Level) {
  // Three layouts are told apart from here on: the null byte in front, the null byte at the end
  // but tested first, and, below level 4, the null byte at the end and tested last. Without a null
  // byte, or with an empty part, the value is compared directly.
  if (!HasNullByte || Size1 < 1 || Size2 < 1) {
    return CompareValues(A, B, DataType, Size1, Size2, Size1, FieldSize, HasNullByte, LocaleId, Options);
  }
  // A one-character field keeps its null byte last at every level.
  if (Level >= kQvlNullByteFirstLevel && DataType != kQvlTypeChar) {
    // A flag of 0 means null. A null sorts before a value, and two nulls are equal without a look
    // at the bytes behind the flag, which may be left over from earlier contents.
    if (A[0] == 0 || B[0] == 0) return Sign(A[0], B[0]);
    // Size1 is handed on unreduced next to the reduced room, because the width of a time is
    // derived from the size that still includes the null byte.
    return CompareValues(A + 1, B + 1, DataType, Size1 - 1, Size2 - 1, Size1, FieldSize, HasNullByte, LocaleId,
                         Options);
  }
  // The flag is the last byte of the part as given, not of the column, so both sizes must be the
  // real part sizes. For a shortened text PutKeyPart moves the flag to that place.
  const uint8_t flagA = A[Size1 - 1];
  const uint8_t flagB = B[Size2 - 1];
  if (Level >= 4 || DataType == kQvlTypeChar) {
    if (flagA == 0 || flagB == 0) return Sign(flagA, flagB);
    return CompareValues(A, B, DataType, Size1 - 1, Size2 - 1, Size1, FieldSize, HasNullByte, LocaleId, Options);
  }
  // Below level 4 the value bytes decide first and the flag only separates equal values, so a null
  // takes the place of whatever bytes its field holds.
  const int c = CompareValues(A, B, DataType, Size1 - 1, Size2 - 1, Size1, FieldSize, HasNullByte, LocaleId, Options);
  return c != 0 ? c : Sign(flagA, flagB);
}

// What the comparison of one level needs of its column.
struct TLevelColumn {
  const TQvlColumnDef* Column = nullptr;
  bool HasNullByte = false;
  int32_t Size = 0;
  uint32_t LocaleId = 0;
  TStrCmpOptions Options;
};

bool IsTextCode(int16_t Type) { return Type == kQvlTypeString || Type == kQvlTypeWideString; }

// ASCII letters folded, then ordinal: the run-time library's text compare.
int CompareTextAscii(const uint8_t* A, int32_t LenA, const uint8_t* B, int32_t LenB) {
  // Only a to z are folded; subtracting 32 turns 'a' (97) into 'A' (65). Letters beyond ASCII keep
  // their code, so the order does not depend on a locale.
  const auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  const int32_t n = std::min(LenA, LenB);
  for (int32_t i = 0; i < n; ++i) {
    const char16_t a = fold(static_cast<char16_t>(static_cast<uint16_t>(TmkMemory::ReadInt16(A, static_cast<size_t>(2 * i)))));
    const char16_t b = fold(static_cast<char16_t>(static_cast<uint16_t>(TmkMemory::ReadInt16(B, static_cast<size_t>(2 * i)))));
    if (a != b) return a < b ? -1 : 1;
  }
  return Sign(LenA, LenB);
}

// The indexable type a calculated key of code Type is converted with.
const TQvlDataType* CalculatedKeyType(int16_t Type, int16_t Level) {
  // StringToIndex turns text into a calculated key with this type. A null result tells it that the
  // key type has no text form here, and the key part then stays zero.
  switch (Type) {
    case kQvlTypeString: return TQvlDataType::GetStringType(kQvlTypeString, true, 255, u"", Level);
    case kQvlTypeFloat: return TQvlDataType::GetDataType(kQvlTypeFloat, true, Level);
    case kQvlTypeWideString: return TQvlDataType::GetStringType(kQvlTypeWideString, true, 255, u"", Level);
    case kQvlTypeInt64: return TQvlDataType::GetDataType(kQvlTypeInt64, true, Level);
    default: return nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Limits

int32_t TQvlRelation::GetMaxIndLevelCount() { return Level() >= 4 ? kQvlMaxSortLevels : 10; }

// The higher limit is also the largest int16_t, the type in which CalcIndexInfo returns a key
// length, so a definition within the limit cannot overflow that result.
int32_t TQvlRelation::GetMaxIndSize() { return Level() >= 4 ? 32767 : 512; }

int32_t TQvlRelation::GetMaxIndexExpressionLength() { return Level() >= 4 ? 255 : 40; }

// These types cannot be a level of their own. A calculation that yields a memo can still be
// indexed, because FitIndexCalculationType turns its result into a string.
bool TQvlRelation::CanIndexColumnType(int16_t ColumnType) {
  return ColumnType != kQvlTypeMemo && ColumnType != kQvlTypeBlob && ColumnType != kQvlTypeRelation &&
         ColumnType != kQvlTypeWideMemo;
}

// ---------------------------------------------------------------------------
// Definitions

int16_t TQvlRelation::CalcIndexDefinition(const String& IndexSpecification, bool Unique,
                                          std::unique_ptr<TQvlSortDef>& IndexDef) {
  // The output is emptied first and filled only after the definition has been worked out, so a
  // caller that gets a negative result finds a null pointer and not a half-built definition.
  IndexDef.reset();
  try {
    std::unique_ptr<TQvlSortDef> def;
    // An opening parenthesis marks a calculated key: "(A+B)" becomes the calculation "A+B",
    // whereas "A,B" is a list of columns. A text that opens with a parenthesis but does not close
    // with one is refused.
    if (!IndexSpecification.empty() && IndexSpecification.front() == u'(') {
      if (IndexSpecification.size() < 2 || IndexSpecification.back() != u')') {
        return FServices->SetLastError(kMsgInvalidIndexSpec, {IndexSpecification});
      }
      def = std::make_unique<TQvlSortDef>(String(), IndexSpecification.substr(1, IndexSpecification.size() - 2),
                                          Unique, true);
    } else {
      def = std::make_unique<TQvlSortDef>(String(), IndexSpecification, Unique, false);
    }
    const int16_t result = CalcIndexDefinition(*def);
    if (result < 0) return result;
    IndexDef = std::move(def);
    return result;
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
}

int16_t TQvlRelation::CalcIndexDefinition(TQvlSortDef& IndexDef) {
  const String source = IndexDef.Source();
  if (source.empty()) return FServices->SetLastError(kMsgInvalidIndexSpec, {String()});
  const int16_t level = Level();
  if (IndexDef.IsCalculated) {
    // A calculated definition has exactly one level, whose result is the whole key. Code elsewhere
    // relies on this and looks at Items[0] alone.
    IndexDef.LevelCount = 1;
    try {
      IndexDef.SetCalculation(FServices->CreateCalculation(source, level));
      TQvlCalculation* calc = IndexDef.Calculation();
      if (calc == nullptr) return FServices->SetLastError(kMsgInvalidIndexSpec, {source});
      // The calculation is prepared just long enough to learn its result type and is unprepared
      // again below. Whoever wants to evaluate it must prepare it again, as FindIndex and
      // SortBookmarks do.
      calc->Prepare(FRltnIdx, TQvlPrepareOptions());
      int16_t result = 0;
      if (FitIndexCalculationType(*calc)) {
        // The type is fetched after the fitting step, since that step may have forced a different
        // result type; taken earlier, the item could record a type and size that the keys will not
        // have.
        const TQvlDataType* type = calc->ResultType();
        // Field number 0 marks the item as not belonging to a column. CheckIndexDefinition insists
        // on it for calculated definitions.
        IndexDef.Items[0] = TQvlSortDefItem{static_cast<uint8_t>(type->ColumnType()), 0, type->DataSize(), false};
        IndexDef.IsVarSize = IsTextCode(type->ColumnType());
        IndexDef.SetSize(GetIndexInfoSize(IndexDef, level));
      } else {
        result = FServices->SetLastError(kMsgInvalidIndexSpec, {source});
      }
      calc->Unprepare();
      return result;
    } catch (const EQvlEngine& e) {
      // The exception may have come from Prepare or from a step after it, so the calculation is
      // released here too, provided that it was created at all.
      if (IndexDef.Calculation() != nullptr) IndexDef.Calculation()->Unprepare();
      return FServices->SetLastError(e);
    }
  }
  IndexDef.IsCalculated = false;
  IndexDef.LevelCount = 0;
  int16_t result = 0;
  const int32_t maxLevels = GetMaxIndLevelCount();
  int pos = 1;
  String item;
  int32_t length = 0;
  bool descending = false;
  while (ExtractIndexFieldSpec(source, pos, item, length, descending)) {
    if (item.empty()) {
      result = FServices->SetLastError(kMsgInvalidIndexSpec, {source});
      continue;
    }
    // Tested before the item is stored, so a long specification cannot write past the item array.
    // Parsing goes on after an error, but the negative result stays and the last error set is the
    // one reported.
    if (IndexDef.LevelCount >= maxLevels) {
      result = FServices->SetLastError(kMsgTooManyIndexLevels, FormatArgs{});
      continue;
    }
    int16_t fieldNo = 0;
    int64_t number = 0;
    // An item is first tried as a column number and then as a name. In a relation of 5 columns "3"
    // means the third column, while "7" is out of range and is looked up as a column called 7.
    if (platform::rtl::TryStrToInt64(item, number) && number >= 1 && number <= ColumnCount()) {
      fieldNo = static_cast<int16_t>(number);
    } else {
      fieldNo = FindColumn(item, FServices->CaseSensitive());
    }
    if (fieldNo > 0) {
      const TQvlColumnDef& col = GetColumnDef(fieldNo);
      // The item takes the full size of the column, so keys of definitions made from text hold
      // whole fields. Shorter text parts are still allowed by CheckIndexDefinition and handled by
      // PutKeyPart.
      IndexDef.Items[static_cast<size_t>(IndexDef.LevelCount)] =
          TQvlSortDefItem{static_cast<uint8_t>(col.ColumnType()), fieldNo, col.Size, descending};
      // One text level is enough to make the whole definition variable-size. From then on the
      // place of a level behind a text depends on the data, and KeyPartSize must work it out for
      // each entry.
      if (level >= 6 && IsTextCode(col.ColumnType())) IndexDef.IsVarSize = true;
    } else {
      result = FServices->SetLastError(kMsgInvalidIndexSpec, {source});
    }
    ++IndexDef.LevelCount;
  }
  // The size can be computed only when each level has a valid item, so after an error it is left
  // unset; callers must look at the result first.
  if (result >= 0) IndexDef.SetSize(GetIndexInfoSize(IndexDef, level));
  return result;
}

bool TQvlRelation::FitIndexCalculationType(TQvlCalculation& Calculation) {
  // Expects a prepared calculation, as both callers in this code provide. It answers whether the
  // result can be a key and, where needed, forces the result to a type that can.
  const TQvlDataType* type = Calculation.ResultType();
  if (type == nullptr) return false;
  const int16_t level = Level();
  const bool modern = level >= 6;
  switch (type->ColumnType()) {
    case kQvlTypeString:
    case kQvlTypeMemo:
      // A string that is already short enough at level 6 or above keeps its own type. Otherwise,
      // for example with a long memo result, it is forced to 255 characters, with a null byte only
      // from level 6 on.
      if (!(modern && type->DataSize() < 257)) {
        Calculation.ForceResultType(TQvlDataType::GetStringType(kQvlTypeString, modern, 255, u"", level));
      }
      return true;
    case kQvlTypeFloat:
      Calculation.ForceResultType(TQvlDataType::GetDataType(kQvlTypeFloat, modern, level));
      return true;
    // Int16 results are indexed like the other integers.
    case kQvlTypeInt16:
    case kQvlTypeByte:
    case kQvlTypeLongInt:
    case kQvlTypeInt64:
      // Older levels store every integer result as a 64-bit value without a null byte. From level
      // 6 on the calculation's own integer type is indexed as it is.
      if (!modern) Calculation.ForceResultType(TQvlDataType::GetDataType(kQvlTypeInt64, false, level));
      return true;
    case kQvlTypeWideString:
    case kQvlTypeWideMemo:
      if (!(modern && type->DataSize() < 257)) {
        Calculation.ForceResultType(TQvlDataType::GetStringType(kQvlTypeWideString, modern, 127, u"", level));
      }
      return true;
    default:
      return false;
  }
}

// Compares a definition with the columns as they are now, because a stored definition may no
// longer fit them. On false the reason is left as the last error.
bool TQvlRelation::CheckIndexDefinition(const TQvlSortDef& IndexDefinition) {
  const TQvlSortDef& def = IndexDefinition;
  if (def.IsCalculated) {
    const TQvlCalculation* calc = def.Calculation();
    const TQvlDataType* type = calc != nullptr ? calc->ResultType() : nullptr;
    const TQvlSortDefItem& item = def.Items[0];
    // The item repeats the type and size of the calculation's result. If the result type has
    // changed since the item was made, keys would be written and read in different shapes, so the
    // definition is refused.
    if (type == nullptr || def.LevelCount < 1 || item.DataType != static_cast<uint8_t>(type->ColumnType()) ||
        item.FieldNo != 0 || item.Size != type->DataSize()) {
      FServices->SetLastError(kMsgInvalidIndexSpec, {def.Name()});
      return false;
    }
  } else {
    bool ok = true;
    if (def.IsVarSize && Level() <= 5) {
      FServices->SetLastError(kMsgNotAtTableLevel, {def.Name(), String(u"Variable size")});
      ok = false;
    }
    // Must come before the loop, which uses LevelCount to index the fixed item array. This failure
    // returns at once; the variable-size failure above only skips the loop.
    if (def.LevelCount < 0 || def.LevelCount > kQvlMaxSortLevels) {
      FServices->SetLastError(kMsgInvalidIndexSpec, {def.Name()});
      return false;
    }
    for (int32_t i = 0; ok && i < def.LevelCount; ++i) {
      const TQvlSortDefItem& item = def.Items[static_cast<size_t>(i)];
      if (item.FieldNo < 1 || item.FieldNo > ColumnCount()) {
        FServices->SetLastError(kMsgInvalidIndexSpec, {u"Level " + platform::rtl::IntToStr(i + 1)});
        ok = false;
        break;
      }
      const TQvlColumnDef& col = GetColumnDef(item.FieldNo);
      const int16_t type = item.DataType;
      // The stored type has to match the column's, except for the record number code, which
      // belongs to no column type. The second test refuses types that cannot be compared as keys.
      if ((col.ColumnType() != type && type != kTypeRecordNoRef) || !CanIndexColumnType(type)) {
        FServices->SetLastError(kMsgInvalidIndexSpec, {col.Name});
        ok = false;
        break;
      }
      bool sizeOk = false;
      if (IsTextCode(type)) {
        // A text level may be a prefix, so a smaller size than the column's is fine; a larger one
        // would read beyond the field. The other types have no meaningful prefix and must match
        // exactly.
        sizeOk = item.Size > 0 && item.Size <= col.Size;
      } else if (type == kTypeRecordNoRef) {
        sizeOk = item.Size == 4;
      } else {
        sizeOk = item.Size == col.Size;
      }
      if (!sizeOk) {
        FServices->SetLastError(kMsgInvalidIndexSpec, {col.Name});
        ok = false;
      }
    }
    if (!ok) return false;
  }
  // The size is recomputed and must equal the stored one, since entries are laid out by it. One
  // Int32 level without a null byte gives 8: four bytes of record number and four of key.
  const int32_t size = GetIndexInfoSize(def, Level());
  if (size <= 0 || size > GetMaxIndSize() || def.Size() != size) {
    FServices->SetLastError(kMsgIndexDataTooLarge, {CalcIndexSpecification(def, true, false, 1, false)});
    return false;
  }
  return true;
}

std::unique_ptr<TQvlSortDef> TQvlRelation::CreateSysIndexDef(int16_t IndexType) {
  const int16_t level = Level();
  // Type -2 is the id index, -1 the record id index, and 1 to 9 the link columns in column order.
  // For other types, and when the needed column or expression is missing, the result is null,
  // which is not reported as an error here.
  if (IndexType == -2) {
    const String expression = IdIndexExpression();
    if (expression.empty()) return nullptr;
    std::unique_ptr<TQvlSortDef> def;
    if (CalcIndexDefinition(expression, IdUnique(), def) < 0) return nullptr;
    def->IsUnique = IdUnique();
    def->SetName(GetSysIndexName(-2));
    return def;
  }
  int16_t fieldNo = 0;
  int16_t type = 0;
  if (IndexType == -1) {
    if (FRecordIdFieldNo <= 0) return nullptr;
    fieldNo = FRecordIdFieldNo;
    type = kQvlTypeRecordId;
  } else if (IndexType >= 1 && IndexType <= 9) {
    int32_t seen = 0;
    for (int32_t i = 1; i <= ColumnCount() && fieldNo == 0; ++i) {
      const TQvlColumnDef& col = GetColumnDef(i);
      if (col.ColumnType() != kQvlTypeLink || (col.Options & kColNoLinkIndex) != 0) continue;
      // Counts only link columns that take a system index. With links in columns 3, 5 and 8, of
      // which 5 is marked as not indexed, type 2 leads to column 8.
      if (++seen == IndexType) fieldNo = static_cast<int16_t>(i);
    }
    if (fieldNo == 0) return nullptr;
    type = kQvlTypeLink;
  } else {
    return nullptr;
  }
  auto def = std::make_unique<TQvlSortDef>(GetSysIndexName(IndexType));
  // The size is fixed at four bytes, the bare id without a null byte, which is the layout
  // CalcRecordIdIndexInfo writes for its search entries.
  def->Items[0] = TQvlSortDefItem{static_cast<uint8_t>(type), fieldNo, 4, false};
  def->LevelCount = 1;
  def->SetSize(GetIndexInfoSize(*def, level));
  return def;
}

String TQvlRelation::CalcIndexSpecification(const TQvlSortDef& IndexDef, bool Readable, bool FieldNumbers,
                                            int16_t WithSize, bool Reverse) {
  return IndexDef.CalcSpecification(*FColumnDefs, Readable, FieldNumbers, WithSize, Reverse);
}

String TQvlRelation::GetIndexSpecification(TQvlIndexNo IndexNo, bool Readable, bool FieldNumbers, int16_t WithSize,
                                           bool Reverse) {
  if (!CheckIndexOpen(IndexNo, false)) return String();
  return CalcIndexSpecification(*GetIndexFile(IndexNo)->IndexDef(), Readable, FieldNumbers, WithSize, Reverse);
}

TQvlIndexNo TQvlRelation::GetSysIndexNo(int32_t IndexType) {
  switch (IndexType) {
    case 0: return -1;
    case -3: return FPrimIndexNo;
    case -2: return FIdIndexNo;
    case -1: return FInrIndexNo;
    default: {
      // Link indexes are numbered directly behind the highest of the three special indexes. With a
      // primary index 0, no id index (-1) and a record id index 1, link type 1 gives number 2. The
      // number is only calculated; whether such an index exists is not checked.
      const int32_t top = std::max({int32_t{FPrimIndexNo}, int32_t{FIdIndexNo}, int32_t{FInrIndexNo}});
      return static_cast<TQvlIndexNo>(top + IndexType);
    }
  }
}

// ---------------------------------------------------------------------------
// Creating indexes

int16_t TQvlRelation::CreateIndex(const String& IndexName, const String& Specification, bool Unique,
                                  int32_t Capacity, const TQvlProgressFunc& ProgFun) {
  std::unique_ptr<TQvlSortDef> def;
  const int16_t result = CalcIndexDefinition(Specification, Unique, def);
  if (result < 0) return result;
  def->SetName(IndexName);
  return CreateIndex(*def, Capacity, ProgFun);
}

int16_t TQvlRelation::CreateIndex(const TQvlSortDef& IndexDef, int32_t Capacity, const TQvlProgressFunc& ProgFun) {
  // The limits are tested again here because a caller may pass a definition that did not come from
  // a parsed text.
  if (IndexDef.LevelCount > GetMaxIndLevelCount()) {
    return FServices->SetLastError(kMsgTooManyIndexLevels, {CalcIndexSpecification(IndexDef, true, false, 1, false)});
  }
  if (IndexDef.Size() > GetMaxIndSize()) {
    return FServices->SetLastError(kMsgIndexDataTooLarge, {CalcIndexSpecification(IndexDef, true, false, 1, false)});
  }
  return NewIndex(IndexDef.Name(), IndexDef, Capacity, ProgFun);
}

int16_t TQvlRelation::CreateTempIndex(std::unique_ptr<TQvlSortDef> IndexDef) {
  int16_t result = 0;
  // The two codes tested below make it try the next number; any other result, success included,
  // ends the loop. If all 99 names are refused, the last code is returned.
  for (int32_t i = 1; i <= 99; ++i) {
    result = NewIndex(CalcTempIndexName(i), *IndexDef, GetCapacity(), TQvlProgressFunc());
    if (result != -22 && result != -23) break;
  }
  return result;
}

TVglFun TQvlRelation::IndexCompareFunction() {
  // The definition is taken from CompareParam at each call and not captured, so the function
  // follows the file's current definition. It does capture this relation and must not be called
  // after the relation is gone.
  return [this](const void* X, const void* Y, void*, TVglOptions Options, void* CompareParam) {
    const TQvlSortDef* def = TQvlIndexFile::DefinitionOf(CompareParam);
    bool unique = true;
    return def != nullptr && IndexLess(static_cast<const uint8_t*>(X), static_cast<const uint8_t*>(Y),
                                       static_cast<uint8_t>(Options), unique, *def);
  };
}

// Builds the contents of an index, either in new storage or, with Repair, in the existing file
// after clearing it. Entries come in sorted batches from SupplyIndexEntries. The file is closed
// again at the end, on success as well as on failure.
int16_t TQvlRelation::ErzeugeIndexFile(TQvlIndexNo IndexNo, int32_t Capacity, bool Repair,
                                       const TQvlProgressFunc& ProgFun) {
  TQvlIndexFile* file = GetIndexFile(IndexNo);
  if (file == nullptr) return FServices->SetLastError(kInternalEngineError, FormatArgs{});
  if (!file->CompareFunction()) file->SetCompareFunction(IndexCompareFunction());
  if (!Repair) {
    if (file->IndexDef() == nullptr) return FServices->SetLastError(kMsgInconsistentIndexDefinition, {file->Name()});
    if (Capacity < 1) Capacity = GetCapacity();
    const int16_t result =
        file->NewStorage(static_cast<uint16_t>(Level()), file->CalcPageSizeForCapacity(Capacity));
    if (result < 0) return result;
    try {
      // CalcIndexInfo will evaluate the calculation for each record, so it has to be ready before
      // the bulk build starts. It also precedes the definition check, which reads the
      // calculation's result type.
      PrepareIndexCalculation(*file);
    } catch (const EQvlEngine& e) {
      file->Close(false);
      return FServices->SetLastError(e);
    }
    if (!CheckIndexDefinition(*file->IndexDef())) {
      file->Close(false);
      return -9999;
    }
  } else {
    if (!CheckIndexOpen(IndexNo, false)) return -9999;
    file->Clear_Index();
  }
  // A repair replaces the contents of an index that others may be using and therefore takes the
  // write lock. A new index only needs the records to hold still, for which the read lock is
  // enough.
  const int16_t lock = Repair ? WaitWrite() : WaitRead();
  if (lock < 0) {
    if (!Repair) file->Close(false);
    return lock;
  }
  TBulkInsertInfo info;
  info.Sorter = std::make_unique<TQvlSorter>(FServices->Stack());
  info.IndexNo = IndexNo;
  int16_t result = 0;
  try {
    // The file pulls its entries: it calls the function again and again until that returns false.
    // The state between the calls, such as the last record read and the sorter, lives in info,
    // which must outlast the whole insert.
    result = file->BulkInsert(
        &info, RecordCount(),
        [this](void* Param, uint8_t* Item, int32_t& ItemSize, bool&) {
          return SupplyIndexEntries(*static_cast<TBulkInsertInfo*>(Param), Item, ItemSize);
        },
        ProgFun);
  } catch (...) {
    // SupplyIndexEntries throws when a record cannot be read, so sorter, file and lock are
    // released here before the exception goes on. The lock must be ended in the same mode in which
    // it was taken.
    info.Sorter->ExitSort();
    file->Close(false);
    if (Repair) EndWrite(); else EndRead();
    throw;
  }
  info.Sorter->ExitSort();
  // Flushed before closing, and its result kept, so that a failure to write the last pages is
  // reported. An earlier error of the build takes precedence.
  const int16_t flushed = file->Flush();
  file->Close(false);
  if (Repair) EndWrite(); else EndRead();
  if (result >= 0 && flushed < 0) result = flushed;
  return result;
}

int16_t TQvlRelation::RestrictIndex(TQvlIndexNo IndexNo, const std::vector<int32_t>& RecordNos) {
  const TQvlIndexFile* named = GetIndexFile(IndexNo);
  // The name is copied before the index is opened, because the file object it comes from may be
  // replaced by that call and the error messages below still need it.
  const String name = named != nullptr ? named->Name() : String();
  // CheckIndexOpen may put another object in the slot.
  TQvlIndexFile* file = named != nullptr && CheckIndexOpen(IndexNo, false) ? GetIndexFile(IndexNo) : nullptr;
  if (file == nullptr || file->IndexDef() == nullptr) return FServices->SetLastError(kMsgIndexInsertFailed, {name});
  if (const int16_t lock = WaitWrite(); lock < 0) return lock;
  const TQvlSortDef& def = *file->IndexDef();
  std::vector<uint8_t> record(static_cast<size_t>(std::max(GetRecordSize(), 1)));
  std::vector<uint8_t> entry(static_cast<size_t>(std::max(def.Size(), kQvlIndexEntryRefSize)));
  auto addKey = [&](int32_t RecNo) -> int16_t {
    // The buffer is reused for all the records, so it is cleared to keep bytes of a longer earlier
    // key from staying behind a shorter one.
    std::fill(entry.begin(), entry.end(), uint8_t{0});
    if (ReadRecord(RecNo, record.data()) != 0) return -1;
    const int16_t length = CalcIndexInfo(record.data(), def, RecNo, entry.data());
    if (length < 0) return length;
    // CalcIndexInfo returns the length of the key alone; the record number in front is added to
    // get the length of the entry.
    return WithPinnedOrder(*file, [&] { return file->Add_Index(entry.data(), length + kQvlIndexEntryRefSize); });
  };
  int16_t result = 0;
  try {
    file->Clear_Index();
    // The first record that cannot be read or inserted ends the loop with an error. The index was
    // cleared before, so it then holds just the entries added up to that point.
    for (const int32_t recNo : RecordNos) {
      if (addKey(recNo) < 0) {
        result = FServices->SetLastError(kMsgIndexInsertFailed, {name});
        break;
      }
    }
    if (const int16_t flushed = file->Flush(); result >= 0 && flushed < 0) result = flushed;
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
  return result;
}

// Small entries are sorted by value: each is padded to a multiple of four
// bytes with its real size in the last two, so that the sort moves them in
// place instead of chasing pointers into the batch. The batch counts the
// bytes the sorter holds, so padding cannot make it outgrow its limit.
bool TQvlRelation::SupplyIndexEntries(TBulkInsertInfo& Info, uint8_t* Entry, int32_t& EntrySize) {
  // Hands out one entry per call. When the sorter has run empty, it first reads the next batch of
  // records and sorts it, so the order holds within a batch and not across batches; false means
  // that no records are left.
  TQvlSorter& sorter = *Info.Sorter;
  TQvlIndexFile& file = *GetIndexFile(Info.IndexNo);
  const TQvlSortDef& def = *file.IndexDef();
  const int32_t entrySize = std::max(def.Size(), kQvlIndexEntryRefSize);
  constexpr int32_t kMaxByValue = 64;
  // Two bytes are added for the size word, then the sum is rounded up to a multiple of four. An
  // entry of 9 bytes is padded to 12, with the word at 10 and 11; entries of up to 62 bytes reach
  // at most 64 and are sorted by value.
  const int32_t paddedSize = (entrySize + 2 + 3) / 4 * 4;
  const bool byValue = paddedSize <= kMaxByValue;
  if (sorter.SortEmpty()) {
    // The sorter is closed and opened again for each batch, which also drops the comparison and
    // sort variable of the previous one.
    sorter.ExitSort();
    sorter.InitSort();
    sorter.InitSortVar(const_cast<TQvlSortDef*>(&def));
    // A LastRecordNo of 0 means that nothing has been read yet. Later batches continue behind the
    // last record that was actually added.
    int32_t recNo = Info.LastRecordNo == 0 ? GetFirstRecordNo() : GetNextRecordNo(Info.LastRecordNo);
    FEntryScratch.assign(static_cast<size_t>(byValue ? paddedSize : entrySize), 0);
    uint8_t* entry = FEntryScratch.data();
    uint8_t* record = RecBuffer();
    int64_t keyBytes = 0;
    // The limit is tested before a record is read, so a batch may pass it by one entry. A record
    // number of 0 or less ends the scan.
    while (recNo > 0 && keyBytes < FIndexBuildBatchBytes) {
      const int16_t read = ReadRecord(recNo, record);
      // A record that cannot be read must not leave the index incomplete.
      if (read != 0) {
        const int16_t code = read == -9999 ? 9999 : static_cast<int16_t>(std::abs(read));
        throw EQvlEngine(code, {Name()});
      }
      const int16_t length = CalcIndexInfo(record, def, recNo, entry);
      if (length < 0) throw CreateInternalError();
      if (byValue) {
        // The real size is kept in the padding because the sorter hands back the padded length.
        // Without it the size of a variable-size key would be lost.
        TmkMemory::WriteInt16(entry, static_cast<size_t>(paddedSize - 2),
                              static_cast<int16_t>(length + kQvlIndexEntryRefSize));
        sorter.ToSort(entry, paddedSize);
        keyBytes += paddedSize - kQvlIndexEntryRefSize;
      } else {
        sorter.ToSort(entry, length + kQvlIndexEntryRefSize);
        keyBytes += length;
      }
      Info.LastRecordNo = recNo;
      recNo = GetNextRecordNo(recNo);
    }
    if (def.IsCalculated) {
      sorter.SortStart(
          [this](const void* X, const void* Y, int32_t Options, void* SortVar) {
            bool unique = true;
            return IndexLess(static_cast<const uint8_t*>(X), static_cast<const uint8_t*>(Y),
                             static_cast<uint8_t>(Options), unique, *static_cast<const TQvlSortDef*>(SortVar));
          },
          0);
    } else {
      // Nothing changes the columns while the batch sorts: the levels are
      // taken once.
      const TKeyLayout layout = KeyLayout(def);
      // The comparison works on a local copy of the layout, so a cache slot that is reused in the
      // meantime cannot change the order in the middle of the sort. The copy must outlive
      // SortStart.
      sorter.SortStart(
          [&layout](const void* X, const void* Y, int32_t Options, void*) {
            const auto* x = static_cast<const uint8_t*>(X);
            const auto* y = static_cast<const uint8_t*>(Y);
            int32_t equal = 0;
            const int c = CompareLayoutKeys(layout, x, y, true, static_cast<uint8_t>(Options), equal);
            // Equal keys go by record number, as in IndexLess. Both comparisons must give the same
            // order, or the entries would not fit the order in which the index is searched later.
            return c != 0 ? c < 0 : LoadI32(x) < LoadI32(y);
          },
          0);
    }
  }
  // Still empty after the attempt to refill means that the records have run out, which ends the
  // bulk insert.
  if (sorter.SortEmpty()) return false;
  if (!byValue) {
    EntrySize = sorter.FromSort(Entry);
  } else {
    FEntryScratch.resize(static_cast<size_t>(paddedSize));
    if (sorter.FromSort(FEntryScratch.data()) != paddedSize) return false;
    // The size word is held to the range from a bare record number to a full entry before the file
    // uses it as a length.
    EntrySize = std::clamp<int32_t>(TmkMemory::ReadInt16(FEntryScratch.data(), static_cast<size_t>(paddedSize - 2)),
                                    kQvlIndexEntryRefSize, entrySize);
    // Copies the full entry size and not just the real one. The bytes behind a short key are zero
    // because CalcIndexInfo clears the key area first.
    std::memcpy(Entry, FEntryScratch.data(), static_cast<size_t>(entrySize));
  }
  ++Info.RecNo;
  return EntrySize >= 0;
}

// ---------------------------------------------------------------------------
// Entries

namespace {

// A level's part takes its item's size whatever the value: only texts of
// a variable-size index are cut to their length.
bool FixedSizeKeyPart(const TQvlSortDef& Def, const TQvlSortDefItem& Item) {
  return !Def.IsVarSize || !IsTextCode(Item.DataType);
}

// The part is the column's whole field image as it stands: no prefix cut,
// no null byte moved or cleared.
bool VerbatimKeyPart(const TQvlSortDef& Def, const TQvlSortDefItem& Item, const TQvlColumnDef& Col, int16_t Level) {
  // Below level 4 a column with a null byte is excluded, because PutKeyPart clears that byte in
  // the key and the part then differs from the field.
  return Item.Size == Col.Size && Item.Size > 0 && FixedSizeKeyPart(Def, Item) && !(Level < 4 && Col.HasNullByte());
}

// Copies a level's bytes from the field image Field of column Col into the
// key at Dest (Room bytes left) and returns the bytes the part takes.
int32_t PutKeyPart(const uint8_t* Field, const TQvlSortDef& Def, int32_t LevelNo, const TQvlColumnDef& Col,
                   int16_t Level, uint8_t* Dest, int32_t Room) {
  const TQvlSortDefItem& item = Def.Items[static_cast<size_t>(LevelNo - 1)];
  const int32_t size = item.Size;
  // Throws instead of returning a code, since the return value is the part's size. The check comes
  // before the copy, so the key buffer is not overrun.
  if (size < 0 || size > Room) throw EQvlEngine(kMsgIndexDataTooLarge, {Def.Name()});
  std::memcpy(Dest, Field, static_cast<size_t>(std::min<int32_t>(size, Col.Size)));
  if (VerbatimKeyPart(Def, item, Col, Level)) return size;
  const bool nullByte = Col.HasNullByte();
  const bool prefix = size != Col.Size;
  const int16_t type = Col.ColumnType();
  if (prefix && IsTextCode(type)) {
    const bool wide = type == kQvlTypeWideString;
    const int width = wide ? 2 : ((Col.Size < 257 || (Col.Size == 257 && nullByte)) ? 1 : 2);
    // The characters that fit into the cut part, after the length prefix and the null byte. An
    // ANSI part of 11 bytes with a null byte and a one-byte prefix holds 9; a wide part of 12
    // bytes with a null byte holds (12 - 2 - 1) / 2 = 4.
    const int32_t maxChars = std::max(0, (size - width - (nullByte ? 1 : 0)) / (wide ? 2 : 1));
    const int32_t at = Level >= kQvlNullByteFirstLevel && nullByte ? 1 : 0;
    if (at + width <= size) {
      const int32_t length = width == 1 ? Dest[at] : ReadI16(Dest + at);
      // The copied prefix still gives the length of the whole field. It is lowered to what the
      // part holds, or the comparison would count characters that were cut off.
      if (length > maxChars) {
        if (width == 1) {
          Dest[at] = static_cast<uint8_t>(maxChars);
        } else {
          TmkMemory::WriteInt16(Dest, static_cast<size_t>(at), static_cast<int16_t>(maxChars));
        }
      }
    }
  }
  // The flag needs placing only where the part may be shorter than the field: in a variable-size
  // definition or for a prefix. Otherwise the copy above has already put it where it belongs.
  const bool marked = nullByte && (Def.IsVarSize || prefix);
  if (Level >= kQvlNullByteFirstLevel && marked && size > 0) Dest[0] = Field[0];
  // Measured after the length has been corrected, since for a variable-size text the result
  // follows from that length. The next level starts directly behind it.
  const int32_t partSize =
      std::clamp(GetIndexFieldDataSize(Dest, Def, LevelNo, nullByte, Level, Col.Size), 0, size);
  // At these levels the flag is the field's last byte, which a shortened part did not copy. It is
  // moved to the end of the part, where CompareFieldValues looks for it.
  if (partSize > 0 && Level < kQvlNullByteFirstLevel && marked) Dest[partSize - 1] = Field[Col.Size - 1];
  // Below level 4 the flag is cleared in the key whatever the field says, so it has no influence
  // on the order of the entries.
  if (partSize > 0 && Level < 4 && nullByte) Dest[partSize - 1] = 0;
  return partSize;
}

}  // namespace

// Writes an entry as the record number, the key parts one behind the other, and zeros up to the
// full size. The result is the key's length without the record number, or a negative code;
// PutKeyPart may also throw. IndexInfo must offer IndexDef.Size() bytes.
int16_t TQvlRelation::CalcIndexInfo(const uint8_t* RecBuffer, const TQvlSortDef& IndexDef, int32_t RecordNo,
                                    uint8_t* IndexInfo) {
  const int16_t level = Level();
  const int32_t room = IndexDef.Size() - kQvlIndexEntryRefSize;
  if (room < 0) return FServices->SetLastError(kMsgIndexDataTooLarge, {IndexDef.Name()});
  TmkMemory::WriteInt32(IndexInfo, 0, RecordNo);
  uint8_t* key = IndexInfo + kQvlIndexEntryRefSize;
  std::memset(key, 0, static_cast<size_t>(room));
  if (IndexDef.IsCalculated) {
    TQvlCalculation* calc = IndexDef.Calculation();
    const TQvlDataType* type = calc != nullptr ? calc->ResultType() : nullptr;
    if (type == nullptr) return FServices->SetLastError(kMsgInvalidIndexSpec, {IndexDef.Source()});
    const int16_t size = type->DataSize();
    if (size > room) return FServices->SetLastError(kMsgIndexDataTooLarge, {IndexDef.Name()});
    TQvlOwnedValue value(*type);
    // The calculation must have been prepared by the caller. Its value goes through the same
    // writer as a field value, so null byte and length prefix take the form the comparison
    // expects.
    calc->Calculate(FRltnIdx, RecBuffer, value.Value());
    const int16_t written = WriteFieldValue(key, static_cast<uint8_t>(type->ColumnType()), 0, *type, value.Value(),
                                            level, type->HasNullByte(), size);
    if (written < 0) {
      return FServices->SetLastError(FieldRangeError(type->ColumnType(), type->SqlName(), *type, value.Value()));
    }
    // A calculated key reports the type's full size even for a short text, so its entries have one
    // length; IndexLess likewise compares them at a fixed size.
    return size;
  }
  int32_t offset = 0;
  for (int32_t n = 1; n <= IndexDef.LevelCount; ++n) {
    const TQvlSortDefItem& item = IndexDef.Items[static_cast<size_t>(n - 1)];
    if (item.FieldNo < 1 || item.FieldNo > ColumnCount()) {
      return FServices->SetLastError(kMsgInvalidIndexSpec, {u"Level " + platform::rtl::IntToStr(n)});
    }
    const TQvlColumnDef& col = GetColumnDef(item.FieldNo);
    if (item.DataType == kTypeRecordNoRef) {
      if (offset + 4 > room) return FServices->SetLastError(kMsgIndexDataTooLarge, {IndexDef.Name()});
      const int32_t recordId = TmkMemory::ReadInt32(RecBuffer, item.FieldNo == 1 ? 0 : 4);
      // Stays 0 when the column leads to no relation, which gives an entry of its own value and
      // not an error.
      int32_t recNo = 0;
      const auto* adl = dynamic_cast<const TQvlAdlColumnDef*>(&col);
      TQvlRelation* linked = adl != nullptr && adl->LinkedRltnIdx > 0
                                 ? GlobalRelationList().GetSessionRelation(FServices->SessionHdl(), adl->LinkedRltnIdx)
                                 : nullptr;
      if (linked != nullptr) recNo = linked->FindRecordId(recordId);
      TmkMemory::WriteInt32(key, static_cast<size_t>(offset), recNo);
      // The part keeps its place so that later levels and the comparison
      // find theirs.
      offset += 4;
      continue;
    }
    offset += PutKeyPart(RecBuffer + col.Position, IndexDef, n, col, level, key + offset, room - offset);
  }
  return static_cast<int16_t>(offset);
}

// Tells a caller where in an entry a level's field can be read as it stands in the record, or -1
// if it cannot. With two plain Int32 levels the second lies at 4 + 4 = 8. The offset is the same
// for all entries of the definition.
int32_t TQvlRelation::VerbatimKeyPartAt(const TQvlSortDef& IndexDef, int32_t LevelNo) {
  if (IndexDef.IsCalculated || LevelNo < 1 || LevelNo > IndexDef.LevelCount) return -1;
  int32_t offset = kQvlIndexEntryRefSize;
  for (int32_t n = 1; n <= LevelNo; ++n) {
    const TQvlSortDefItem& item = IndexDef.Items[static_cast<size_t>(n - 1)];
    if (item.FieldNo < 1 || item.FieldNo > ColumnCount()) return -1;
    const bool last = n == LevelNo;
    if (item.DataType == kTypeRecordNoRef) {
      // This part is a number looked up elsewhere and not an image of the column. As an earlier
      // level it is no obstacle, since its four bytes are fixed.
      if (last) return -1;
      offset += 4;
      continue;
    }
    if (last) return VerbatimKeyPart(IndexDef, item, GetColumnDef(item.FieldNo), Level()) ? offset : -1;
    // A variable-size text in front moves the later levels from entry to entry, so no fixed offset
    // can be given for them.
    if (!FixedSizeKeyPart(IndexDef, item) || item.Size < 0) return -1;
    offset += item.Size;
  }
  return -1;
}

// Writes a record id entry without a record or a definition: the record number first, then the id
// as the only key part. The buffer must hold eight bytes.
int16_t TQvlRelation::CalcRecordIdIndexInfo(int32_t RecordId, int32_t RecordNo, uint8_t* IndexInfo) {
  TmkMemory::WriteInt32(IndexInfo, 0, RecordNo);
  TmkMemory::WriteInt32(IndexInfo, 4, RecordId);
  return 0;
}

int16_t TQvlRelation::CompareFields(const uint8_t* Value1, const uint8_t* Value2, int16_t DataType,
                                    int16_t DataSize1, int16_t DataSize2, int16_t FieldSize, bool HasNullByte,
                                    uint32_t LocaleId, TStrCmpOptions Options) {
  return static_cast<int16_t>(CompareFieldValues(Value1, Value2, DataType, DataSize1, DataSize2, FieldSize,
                                                 HasNullByte, LocaleId, Options, Level()));
}

namespace {

TLevelColumn LevelColumn(const TQvlColumnDef& Col) {
  TLevelColumn info;
  info.Column = &Col;
  info.HasNullByte = Col.HasNullByte();
  info.Size = Col.Size;
  if (IsTextCode(Col.ColumnType())) {
    info.LocaleId = Col.LocaleId();
    info.Options = Col.StrCmpOptions();
  }
  return info;
}

}  // namespace

// The order CompareLayoutKeys gives (directed, as the index compares) when
// each level takes its Int32 path: every level an Int32 part lying whole
// within the entry.
void TQvlRelation::SetInt32Order(TKeyLayout& Layout) {
  TQvlInt32KeyOrder& order = Layout.Int32Order;
  order = TQvlInt32KeyOrder();
  // Works all or nothing: the order is collected in a candidate and taken over only when each
  // level qualifies. A Count of 0 means that there is no such order. A nullable five-byte level
  // behind a plain one gives places 4 and 8 and a size of 13.
  const int32_t levels = static_cast<int32_t>(Layout.Levels.size());
  if (Layout.Def == nullptr || levels == 0 || levels > TQvlInt32KeyOrder::kMaxLevels) return;
  int32_t at = kQvlIndexEntryRefSize;
  TQvlInt32KeyOrder candidate;
  for (const TKeyLevel& k : Layout.Levels) {
    if (k.Int32Part == 0) return;
    TQvlInt32KeyOrder::TLevel& level = candidate.Levels[static_cast<size_t>(candidate.Count++)];
    level.At = static_cast<uint16_t>(at);
    level.NullByte = k.Int32Part == 2;
    level.Descending = k.Item.Descending;
    at += k.Item.Size;
  }
  // If the parts reached beyond the entry, CompareLayoutKeys would use its general path for the
  // last of them, and the inline order would no longer match it.
  if (at > Layout.Size || at > 0xFFFF) return;
  candidate.Size = static_cast<uint16_t>(at);
  order = candidate;
}

// The order CompareLayoutKeys gives (directed, as the index compares) for a
// layout of one text level that takes the text path.
void TQvlRelation::SetTextOrder(TKeyLayout& Layout) {
  Layout.HasTextOrder = false;
  if (Layout.Def == nullptr || Layout.Levels.size() != 1) return;
  const TKeyLevel& k = Layout.Levels.front();
  const int32_t room = Layout.Size - kQvlIndexEntryRefSize;
  // A set TextLengthWidth already implies the built-in collation and a null byte that is absent or
  // in front. The remaining tests make sure that the entry has room for a key.
  if (k.TextLengthWidth == 0 || room <= 0 || k.Item.Size < 0) return;
  TQvlTextKeyOrder& order = Layout.TextOrder;
  order.At = static_cast<uint16_t>(kQvlIndexEntryRefSize);
  order.Size = static_cast<uint16_t>(k.Item.Size);
  order.Room = room;
  order.Width = k.TextLengthWidth;
  order.Options = k.StrOptions;
  order.NullByte = k.HasNullByte;
  order.VarText = k.VarText;
  order.Descending = k.Item.Descending;
  // The weight table depends on the comparison options, so it is fetched together with them; an
  // order with other options needs its own table.
  order.Weights = PlainTextWeights(order.Options);
  Layout.HasTextOrder = true;
}

void TQvlRelation::PinKeyLayout(const TQvlSortDef* Def) {
  // The old pin is dropped first, so a definition that cannot be pinned leaves none behind. The
  // pin points into a cache slot and has to be released before that slot may be filled anew.
  FPinnedLayout = nullptr;
  if (Def == nullptr || Def->IsCalculated) return;
  TKeyLayout& layout = LayoutOf(*Def);
  // A layout that was cut short has no Def and is not pinned, because it does not describe all the
  // levels.
  if (layout.Def == Def) FPinnedLayout = &layout;
}

TQvlRelation::TKeyLayoutPin::TKeyLayoutPin(TQvlRelation& Relation, TQvlIndexFile& File) : FRelation(Relation) {
  // Pinning comes first, because the orders lent to the tree below are pointers into the pinned
  // layout. FFile is set only when something was lent, which is how the destructor knows whether
  // there is anything to take back.
  Relation.PinKeyLayout(File.IndexDef());
  const TKeyLayout* layout = Relation.FPinnedLayout;
  if (layout == nullptr || (layout->Int32Order.Count == 0 && !layout->HasTextOrder)) return;
  TQvlTreeBase* tree = File.Tree();
  if (tree == nullptr) return;
  FFile = &File;
  if (layout->Int32Order.Count != 0) tree->SetInt32KeyOrder(&layout->Int32Order);
  if (layout->HasTextOrder) tree->SetTextKeyOrder(&layout->TextOrder);
}

TQvlRelation::TKeyLayoutPin::~TKeyLayoutPin() {
  // The tree gives up its pointers before the layout is unpinned; in the other order it could be
  // left with pointers into a slot that is free for reuse.
  if (TQvlTreeBase* tree = FFile != nullptr ? FFile->Tree() : nullptr) {
    tree->SetInt32KeyOrder(nullptr);
    tree->SetTextKeyOrder(nullptr);
  }
  FRelation.UnpinKeyLayout();
}

TQvlRelation::TKeyLayout& TQvlRelation::FindLayout(const TQvlSortDef& Def) {
  TKeyLayout* slot = nullptr;
  // Slots are found by the address of the definition. An address alone proves nothing, since a
  // definition can be altered or another one created in its place, so the contents are compared
  // below.
  for (TKeyLayout& candidate : FKeyLayouts) {
    if (candidate.Def == &Def) {
      slot = &candidate;
      break;
    }
  }
  if (slot == nullptr) {
    // Without a match the slots are taken in turn, whatever their age or use. References returned
    // earlier may therefore change contents, and callers that need a layout for longer pin or copy
    // it.
    slot = &FKeyLayouts[FNextLayoutSlot];
    FNextLayoutSlot = (FNextLayoutSlot + 1) % kKeyLayoutSlots;
  }
  const int16_t level = Level();
  TKeyLayout& layout = *slot;
  const int32_t columns = ColumnCount();
  // A hit must agree in each property that shaped the layout: level, sizes, items, and the type,
  // options and size of the columns. Changing how a layout is derived means extending this check
  // as well.
  bool valid = layout.Def == &Def && layout.Level == level && layout.VarSize == Def.IsVarSize &&
               layout.Size == Def.Size() && static_cast<int32_t>(layout.Levels.size()) == Def.LevelCount;
  for (int32_t n = 0; valid && n < Def.LevelCount; ++n) {
    const TKeyLevel& k = layout.Levels[static_cast<size_t>(n)];
    const TQvlSortDefItem& item = Def.Items[static_cast<size_t>(n)];
    valid = item.FieldNo == k.Item.FieldNo && item.Size == k.Item.Size && item.DataType == k.Item.DataType &&
            item.Descending == k.Item.Descending && item.FieldNo >= 1 && item.FieldNo <= columns;
    if (!valid) break;
    // The column list counts from 0 while field numbers count from 1. GetColumnDef of the
    // relation, used further down, takes the field number itself.
    const TQvlColumnDef* col = FColumnDefs->GetColumnDef(item.FieldNo - 1);
    valid = col == k.Column && col->DataType == k.ColumnDataType && col->Options == k.ColumnOptions &&
            col->Size == k.ColumnSize;
  }
  if (valid) return layout;
  layout = TKeyLayout();
  layout.Def = &Def;
  layout.Level = level;
  layout.VarSize = Def.IsVarSize;
  layout.Size = Def.Size();
  const int32_t levels = std::clamp<int32_t>(Def.LevelCount, 0, kQvlMaxSortLevels);
  for (int32_t n = 0; n < levels; ++n) {
    const TQvlSortDefItem& item = Def.Items[static_cast<size_t>(n)];
    // A level without its column ends the comparable levels.
    if (item.FieldNo < 1 || item.FieldNo > columns) break;
    const TQvlColumnDef& col = GetColumnDef(item.FieldNo);
    const TLevelColumn info = LevelColumn(col);
    TKeyLevel k;
    k.Item = item;
    k.Column = &col;
    k.ColumnDataType = col.DataType;
    k.ColumnOptions = col.Options;
    k.ColumnSize = col.Size;
    k.HasNullByte = info.HasNullByte;
    k.VarText = Def.IsVarSize && IsTextCode(item.DataType);
    k.LocaleId = info.LocaleId;
    k.StrOptions = info.Options.ToByte();
    const bool int32Code = item.DataType == kQvlTypeLongInt || item.DataType == kQvlTypeDate ||
                           item.DataType == kQvlTypeRecordId || item.DataType == kQvlTypeLink ||
                           item.DataType == kTypeRecordNoRef;
    // 1 stands for a bare four-byte value, 2 for a null byte followed by the value, which makes
    // five bytes. With the null byte at the end, or with another size, the value stays 0 and the
    // level takes the general path.
    if (int32Code && !k.VarText) {
      if (!k.HasNullByte && item.Size == 4) {
        k.Int32Part = 1;
      } else if (k.HasNullByte && level >= kQvlNullByteFirstLevel && item.Size == 5) {
        k.Int32Part = 2;
      }
    }
    // A width other than 0 opens the short text path. It needs the built-in collation and a null
    // byte that is absent or in front; a flag at the end is left to CompareFieldValues.
    if (item.DataType == kQvlTypeString && k.LocaleId == kBuiltInLocale &&
        (!k.HasNullByte || level >= kQvlNullByteFirstLevel)) {
      k.TextLengthWidth = static_cast<uint8_t>(AnsiLengthWidth(k.ColumnSize, k.HasNullByte));
    }
    layout.Levels.push_back(k);
  }
  // A layout cut short must not match the definition next time.
  if (static_cast<int32_t>(layout.Levels.size()) != Def.LevelCount) layout.Def = nullptr;
  SetInt32Order(layout);
  SetTextOrder(layout);
  return layout;
}

namespace {

// Bytes a level's part takes in an entry (the real length of a string part
// of a variable-size definition), never more than Room.
inline int32_t KeyPartSize(const uint8_t* P, const TQvlSortDefItem& Item, bool VarText, bool HasNullByte,
                           int16_t Level, int32_t FieldSize, int32_t Room) {
  // Fixed-size parts take the size of their item. For a text in a variable-size definition the
  // size is read from its length prefix, which must agree with what PutKeyPart wrote, or the
  // following levels would be looked for in the wrong place.
  int32_t size = Item.Size;
  if (VarText && Room > 0) {
    const uint8_t* value = P;
    const int32_t extra = HasNullByte ? 1 : 0;
    if (Level >= kQvlNullByteFirstLevel && HasNullByte) {
      // A null text at these levels consists of its null byte alone, so no length may be read
      // behind it.
      if (P[0] == 0) return std::min<int32_t>(std::min<int32_t>(1, Item.Size), Room);
      ++value;
    }
    // Two bytes are read below even when the prefix has only one, so less room than that means
    // that no length can be taken and the rest of the room is the part.
    if (Room < extra + 2) return std::clamp<int32_t>(Room, 0, Item.Size);
    const int32_t word = value[0] | (value[1] << 8);
    if (Item.DataType == kQvlTypeWideString) {
      size = 2 + 2 * word + extra;
    } else if (FieldSize < 257 || (FieldSize == 257 && HasNullByte)) {
      // With a null byte and a one-byte prefix the text "abc" takes 1 + 3 + 1 = 5 bytes. As a wide
      // text it would take 2 + 6 + 1 = 9.
      size = 1 + value[0] + extra;
    } else {
      size = 2 + word + extra;
    }
    if (size > Item.Size) size = Item.Size;
  }
  // The result lies between 0 and Room, so the offsets of the caller stay within the entry even if
  // a stored length is too large.
  return size < 0 ? 0 : (size > Room ? std::max(Room, 0) : size);
}

}  // namespace

// Two 8-bit text parts of the built-in collation (a level whose
// TextLengthWidth is set) compared, and their sizes, as KeyPartSize and
// CompareFieldValues give them, without their dispatch; false for what only
// the general path handles: parts cut short or longer than the level, and
// a closing zero, which asks for a prefix comparison.
inline bool TQvlRelation::CompareTextParts(const uint8_t* X, const uint8_t* Y, int32_t RoomX, int32_t RoomY,
                                    const TKeyLevel& Level, TStrCmpOptions Options, int& Result, int32_t& SizeX,
                                    int32_t& SizeY) {
  const int32_t extra = Level.HasNullByte ? 1 : 0;
  const int32_t width = Level.TextLengthWidth;
  const int32_t full = Level.Item.Size;
  // When this returns false, Result and the sizes may be unset or half set. CompareLayoutKeys then
  // works out all three again by the general path.
  if (RoomX < extra + 2 || RoomY < extra + 2 || full < extra + width) return false;
  if (!Level.VarText && (full > RoomX || full > RoomY)) return false;
  if (extra != 0 && (X[0] == 0 || Y[0] == 0)) {
    // A null sorts first; two nulls are equal (a variable-size part of a
    // null is its null byte alone).
    Result = Sign(X[0], Y[0]);
    // The size has to match what KeyPartSize says for a null: one byte in a variable-size part,
    // the full item otherwise. With a size that differs, the next level would start at the wrong
    // byte.
    SizeX = SizeY = Level.VarText ? 1 : full;
    return true;
  }
  const uint8_t* x = X + extra;
  const uint8_t* y = Y + extra;
  int32_t lenX = 0;
  int32_t lenY = 0;
  if (Level.VarText) {
    lenX = width == 1 ? x[0] : x[0] | (x[1] << 8);
    lenY = width == 1 ? y[0] : y[0] | (y[1] << 8);
    SizeX = extra + width + lenX;
    SizeY = extra + width + lenY;
    // A part that claims more than its level or the room allows needs the cutting done by
    // KeyPartSize, so it is passed on and not cut here.
    if (SizeX > full || SizeY > full || SizeX > RoomX || SizeY > RoomY) return false;
  } else {
    // Fixed-size parts hold at most what the item leaves behind the null byte and the prefix, and
    // both entries move on by the whole item whatever the length of the text.
    const int32_t most = full - extra - width;
    lenX = std::clamp<int32_t>(width == 1 ? x[0] : ReadI16(x), 0, most);
    lenY = std::clamp<int32_t>(width == 1 ? y[0] : ReadI16(y), 0, most);
    SizeX = SizeY = full;
  }
  const auto* a = reinterpret_cast<const char*>(x + width);
  const auto* b = reinterpret_cast<const char*>(y + width);
  if ((lenX != 0 && a[lenX - 1] == 0) || (lenY != 0 && b[lenY - 1] == 0)) return false;
  const int c = CompareShortTextBuiltIn(std::string_view(a, static_cast<size_t>(lenX)),
                                        std::string_view(b, static_cast<size_t>(lenY)), Options);
  Result = c < 0 ? -1 : (c > 0 ? 1 : 0);
  return true;
}

int TQvlRelation::CompareEntryKeys(const uint8_t* X, const uint8_t* Y, const TQvlSortDef& Def, bool Directed,
                                   uint8_t Options, int32_t& Equal) {
  return CompareLayoutKeys(KeyLayout(Def), X, Y, Directed, Options, Equal);
}

// Compares level by level up to the first difference. Equal then tells how many leading levels
// agreed. Without Directed, descending levels and extra Options are ignored. Record numbers are
// not looked at, so 0 means equal keys and not the same entry.
int TQvlRelation::CompareLayoutKeys(const TKeyLayout& Layout, const uint8_t* X, const uint8_t* Y, bool Directed,
                                    uint8_t Options, int32_t& Equal) {
  const TKeyLayout& layout = Layout;
  const int16_t level = layout.Level;
  const int32_t room = layout.Size - kQvlIndexEntryRefSize;
  const uint8_t* x = X + kQvlIndexEntryRefSize;
  const uint8_t* y = Y + kQvlIndexEntryRefSize;
  int32_t offX = 0;
  int32_t offY = 0;
  Equal = 0;
  for (const TKeyLevel& k : layout.Levels) {
    // Int32 parts (the common key) skip the general comparison; the result
    // is the same.
    if (k.Int32Part != 0 && room - offX >= k.Item.Size && room - offY >= k.Item.Size) {
      const uint8_t* a = x + offX;
      const uint8_t* b = y + offY;
      int c = 0;
      if (k.Int32Part == 1) {
        c = Sign(ReadI32(a), ReadI32(b));
      } else if (a[0] == 0 || b[0] == 0) {
        // At least one side is null: the null goes first, two nulls are equal, and the four bytes
        // behind the flag are ignored.
        c = Sign(a[0], b[0]);
      } else {
        c = Sign(ReadI32(a + 1), ReadI32(b + 1));
      }
      // A descending level is turned round as a whole, nulls included, so they come last there.
      if (c != 0) return Directed && k.Item.Descending ? -c : c;
      ++Equal;
      offX += k.Item.Size;
      offY += k.Item.Size;
      continue;
    }
    // The options of the call are added to those of the column and cannot switch any of them off.
    const TStrCmpOptions options = TStrCmpOptions::FromByte(Directed ? k.StrOptions | Options : k.StrOptions);
    int c = 0;
    int32_t sizeX = 0;
    int32_t sizeY = 0;
    if (k.TextLengthWidth != 0 && CompareTextParts(x + offX, y + offY, room - offX, room - offY, k, options, c, sizeX, sizeY)) {
      if (c != 0) return Directed && k.Item.Descending ? -c : c;
      ++Equal;
      offX += sizeX;
      offY += sizeY;
      continue;
    }
    sizeX = KeyPartSize(x + offX, k.Item, k.VarText, k.HasNullByte, level, k.ColumnSize, room - offX);
    sizeY = KeyPartSize(y + offY, k.Item, k.VarText, k.HasNullByte, level, k.ColumnSize, room - offY);
    c = CompareFieldValues(x + offX, y + offY, k.Item.DataType, sizeX, sizeY, k.ColumnSize, k.HasNullByte, k.LocaleId,
                           options, level);
    if (c != 0) return Directed && k.Item.Descending ? -c : c;
    ++Equal;
    // Each entry moves on by the size of its own part. Variable-size texts can count as equal in a
    // prefix comparison and still differ in length, so a common offset would misplace the next
    // level.
    offX += sizeX;
    offY += sizeY;
  }
  return 0;
}

// The strict order of the index: the key first, then the record number, so that two entries of
// different records are never tied. Unique is set to false when the keys are equal and is
// otherwise left alone; the caller has to start it with true.
bool TQvlRelation::IndexLess(const uint8_t* X, const uint8_t* Y, uint8_t Options, bool& Unique,
                             const TQvlSortDef& IndexDef) {
  int c = 0;
  if (IndexDef.IsCalculated) {
    const int16_t level = Level();
    const TQvlSortDefItem& item = IndexDef.Items[0];
    const TQvlCalculation* calc = IndexDef.Calculation();
    // The result type knows whether there is a null byte. Without a usable calculation the level
    // decides: keys from the null-byte-first levels on are taken to have one.
    const bool nullByte = calc != nullptr && calc->ResultType() != nullptr ? calc->ResultType()->HasNullByte()
                                                                             : level >= kQvlNullByteFirstLevel;
    const int32_t size = std::min<int32_t>(item.Size, IndexDef.Size() - kQvlIndexEntryRefSize);
    c = CompareFieldValues(X + kQvlIndexEntryRefSize, Y + kQvlIndexEntryRefSize, item.DataType, size, size, item.Size,
                           nullByte, kBuiltInLocale, TStrCmpOptions::FromByte(Options), level);
  } else {
    int32_t equal = 0;
    c = CompareLayoutKeys(LayoutOf(IndexDef), X, Y, true, Options, equal);
  }
  if (c != 0) return c < 0;
  // Reached only when the keys are equal. Bounds use this too: a lower bound with record number 1
  // and an upper one with the largest Int32 enclose the entries of their key.
  Unique = false;
  return LoadI32(X) < LoadI32(Y);
}

// The first level as 64 bits that order as the level does (nulls first,
// all equal; then values with bit 56 or 32 set): entries with unequal images
// compare as their images. A text level (built-in collation, every character
// weighed on its own) keeps its first characters' weights in the image and
// the whole text beside it; equal images and texts of equal weights mean
// equal levels.
struct TQvlRelation::TEntryImage {
  uint64_t Image = 0;
  // Points into the entry and owns nothing, so it is valid as long as the entry's buffer. It stays
  // null for numbers and for null texts.
  const uint8_t* Chars = nullptr;
  int32_t Length = 0;
};

namespace {

// The image has eight bytes. The topmost one tells a value from a null, which leaves seven for the
// weights of characters.
constexpr int32_t kImageChars = 7;

// How many of the first Count bytes of A and B are equal.
int32_t SharedBytes(const uint8_t* A, const uint8_t* B, int32_t Count) {
  int32_t i = 0;
  while (i + 8 <= Count) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, A + i, 8);
    std::memcpy(&b, B + i, 8);
    if (a != b) {
      const uint64_t diff = a ^ b;
      // The xor leaves bits only where the words differ. On a little-endian machine the first byte
      // in memory is the lowest, so the count of trailing zero bits divided by 8 is its index: a
      // first difference in byte 3 gives 24 to 31 and thus 3.
      return i + (std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff)) / 8;
    }
    i += 8;
  }
  while (i < Count && A[i] == B[i]) ++i;
  return i;
}

// Three-way comparison of two texts of plain characters whose first From
// weights are equal.
int CompareImageTails(const uint8_t* A, int32_t LenA, const uint8_t* B, int32_t LenB, const uint8_t* Weights,
                      int32_t From = kImageChars) {
  // Characters that differ can still weigh the same, for instance under an option that ignores
  // case, so a difference in bytes alone does not decide. If the common part has equal weights,
  // the shorter text comes first.
  const int32_t common = std::min(LenA, LenB);
  // Equal characters weigh the same: runs of them are passed eight at a time.
  int32_t i = From < common ? From + SharedBytes(A + From, B + From, common - From) : From;
  for (; i < common; ++i) {
    if (A[i] == B[i]) continue;
    const uint8_t wa = Weights[A[i]];
    const uint8_t wb = Weights[B[i]];
    if (wa != wb) return wa < wb ? -1 : 1;
  }
  return Sign(LenA, LenB);
}

// Whether each of Count bytes at P lies in [From, To]; eight at a time
// when To is below 128 (a byte's high bit then means above).
bool AllWithin(const uint8_t* P, int32_t Count, uint8_t From, uint8_t To) {
  int32_t i = 0;
  if (From <= To && To < 128) {
    // Bytes in which the subtraction or addition borrows from or carries into a neighbour are
    // themselves out of range. A neighbour flagged by mistake therefore cannot turn a good word
    // into a bad one.
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    for (; i + 8 <= Count; i += 8) {
      uint64_t x = 0;
      std::memcpy(&x, P + i, 8);
      // A byte below From wraps when From is subtracted and gets its high bit: with From 32, byte
      // 31 gives 255. Bytes of 128 and more are masked out here and caught by the next test.
      const uint64_t below = (x - kOnes * From) & ~x & kHigh;
      // The addition lifts a byte above To to 128 or more: with To 126, byte 127 plus 1 gives 128.
      // Bytes that had the high bit already are added by the or.
      const uint64_t above = ((x + kOnes * (127U - To)) | x) & kHigh;
      if ((below | above) != 0) return false;
    }
  }
  for (; i < Count; ++i)
    if (P[i] < From || P[i] > To) return false;
  return true;
}

// Sorts texts whose first Depth weights are equal by the weights of their
// next eight characters, taken as one 64-bit word (the end of a text weighs
// below every character, above them all when descending); each run of
// equal words goes on eight characters deeper. Texts that all ended are
// equal and go by Tie. A word replaces each item's Image.
template <class TItem, class TChars, class TLessFrom, class TTieLess>
void SortTextWords(TItem* Items, size_t Count, int32_t Depth, const uint8_t* Weights, bool Descending,
                   const TChars& Chars, const TLessFrom& LessFrom, const TTieLess& Tie) {
  // Texts sharing this many weights sort by comparisons instead.
  constexpr int32_t kMaxWordDepth = 1024;
  constexpr int32_t kWordChars = 8;
  if (Count < 2) return;
  // Each step goes eight characters deeper and makes one nested call, so long texts with a long
  // common start would nest very far. This limit ends the descent after roughly 128 calls.
  if (Depth >= kMaxWordDepth) {
    std::sort(Items, Items + Count, [&](const TItem& X, const TItem& Y) { return LessFrom(X, Y, Depth); });
    return;
  }
  bool goesOn = false;
  for (size_t n = 0; n < Count; ++n) {
    TItem& item = Items[n];
    const int32_t left = std::clamp(item.Length - Depth, 0, kWordChars);
    const uint8_t* chars = Chars(item) + Depth;
    uint64_t word = 0;
    // The first character goes to the highest byte, so comparing words compares from left to
    // right. Weights 5 and 6 followed by the end give 0x0506000000000000. Because real weights are
    // above 0, the zeros can only mean that the text has ended.
    for (int32_t i = 0; i < left; ++i) word |= uint64_t{Weights[chars[i]]} << (8 * (kWordChars - 1 - i));
    // The complement turns the order round, so one ascending sort serves both directions.
    item.Image = Descending ? ~word : word;
    goesOn = goesOn || left > 0;
  }
  // No text has characters left and the weights before were equal, so the texts are equal and
  // another round could not separate them.
  if (!goesOn) {
    std::sort(Items, Items + Count, Tie);
    return;
  }
  std::sort(Items, Items + Count, [](const TItem& X, const TItem& Y) { return X.Image < Y.Image; });
  for (size_t begin = 0; begin < Count;) {
    size_t end = begin + 1;
    while (end < Count && Items[end].Image == Items[begin].Image) ++end;
    // Texts with equal words agree in these eight places, including the place where they end, so
    // the run can go on at the greater depth with the same assumption as this call.
    if (end - begin > 1) SortTextWords(Items + begin, end - begin, Depth + kWordChars, Weights, Descending, Chars, LessFrom, Tie);
    begin = end;
  }
}

}  // namespace

// Returns false when the entry cannot be put in order by an image; Image is then left untouched.
// Weights holds one weight per byte value, and PlainFrom to PlainTo is a range of byte values that
// all weigh more than zero.
bool TQvlRelation::EntryImage(const TKeyLayout& Layout, const uint8_t* Weights, uint8_t PlainFrom, uint8_t PlainTo,
                              const uint8_t* Entry, TEntryImage& Image) {
  if (Layout.Levels.empty()) return false;
  const TKeyLevel& k = Layout.Levels.front();
  const int16_t level = Layout.Level;
  const int32_t room = Layout.Size - kQvlIndexEntryRefSize;
  const uint8_t* p = Entry + kQvlIndexEntryRefSize;
  TEntryImage image;
  if (k.Int32Part != 0) {
    if (room < k.Item.Size) return false;
    const uint8_t* value = k.Int32Part == 1 ? p : p + 1;
    if (k.Int32Part == 1 || p[0] != 0) {
      // Flipping the sign bit makes signed values order as unsigned ones: -1 becomes 0x7FFFFFFF
      // and 0 becomes 0x80000000. Bit 32 lifts even the smallest value above a null, whose image
      // stays 0.
      image.Image = (uint64_t{1} << 32) | (static_cast<uint32_t>(ReadI32(value)) ^ 0x80000000u);
    }
  } else if (k.Item.DataType == kQvlTypeString && k.LocaleId == kBuiltInLocale) {
    const int32_t size = KeyPartSize(p, k.Item, k.VarText, k.HasNullByte, level, k.ColumnSize, room);
    if (size < 1) return false;
    const uint8_t* value = p;
    int32_t valueRoom = size;
    bool null = false;
    if (k.HasNullByte) {
      // Below the null-byte-first levels the flag closes the part.
      if (level < kQvlNullByteFirstLevel) return false;
      null = p[0] == 0;
      ++value;
      --valueRoom;
    }
    if (!null) {
      const int width = AnsiLengthWidth(k.ColumnSize, k.HasNullByte);
      if (valueRoom < width) return false;
      const int32_t length = std::clamp<int32_t>(width == 1 ? value[0] : ReadI16(value), 0, valueRoom - width);
      const uint8_t* chars = value + width;
      // Distinguishes an empty text, with nothing but this bit set, from a null with an image of
      // 0.
      image.Image = uint64_t{1} << 56;
      const int32_t head = std::min(length, kImageChars);
      for (int32_t i = 0; i < head; ++i) {
        // Zero (a closing zero asks for a prefix comparison) weighs 0 too.
        const uint8_t weight = Weights[chars[i]];
        if (weight == 0) return false;
        // The first character is shifted by 48 bits, the seventh by 0. Shorter texts leave zeros
        // in the low bytes and so sort before their continuations.
        image.Image |= uint64_t{weight} << (8 * (kImageChars - 1 - i));
      }
      // The rest only has to weigh above zero: codes all within the plain
      // range do (tested eight at a time); else the lowest weight is taken
      // without a branch per character.
      if (!AllWithin(chars + head, length - head, PlainFrom, PlainTo)) {
        uint8_t lowest = 0xFF;
        for (int32_t i = head; i < length; ++i) lowest = std::min(lowest, Weights[chars[i]]);
        if (lowest == 0) return false;
      }
      image.Chars = chars;
      image.Length = length;
    }
  } else {
    return false;
  }
  // Applied to nulls as well, whose image becomes the largest value, in keeping with the reversed
  // level in CompareLayoutKeys.
  if (k.Item.Descending) image.Image = ~image.Image;
  Image = image;
  return true;
}

// Sorts offsets and leaves the entries where they are. The result is the order of IndexLess with
// Options 0, reached by one of three ways: by IndexLess itself, by comparing whole keys, or by
// images of the first level with the remaining comparisons kept to runs of equal images.
void TQvlRelation::SortEntries(const uint8_t* Entries, std::vector<size_t>& Offsets, const TQvlSortDef& IndexDef) {
  // Calculated keys have no column levels, and a layout cut short has no Def. Neither can be put
  // in order by its levels alone.
  if (IndexDef.IsCalculated || KeyLayout(IndexDef).Def != &IndexDef) {
    std::sort(Offsets.begin(), Offsets.end(), [this, &IndexDef, Entries](size_t X, size_t Y) {
      bool unique = true;
      return IndexLess(Entries + X, Entries + Y, 0, unique, IndexDef);
    });
    return;
  }
  // Nothing changes the columns while the entries sort: the levels are
  // taken once.
  const TKeyLayout layout = KeyLayout(IndexDef);
  // Works on a copy of the layout, so refilling the cache slot does not touch a running sort. The
  // record number settles ties and makes the order complete.
  const auto less = [&layout](const uint8_t* X, const uint8_t* Y) {
    int32_t equal = 0;
    const int c = CompareLayoutKeys(layout, X, Y, true, 0, equal);
    return c != 0 ? c < 0 : LoadI32(X) < LoadI32(Y);
  };
  // Most pairs are told apart by the images of their first level; the
  // images serve only when every entry has one. An item is small (fresh
  // memory is costly): the image, the entry's place (below 4 GiB) and its
  // text's length (-1 without a text); a text starts the same number of
  // bytes into every entry of the layout.
  using TItem = TQvlImageItem;
  const auto sortByKeys = [&] {
    std::sort(Offsets.begin(), Offsets.end(), [&](size_t X, size_t Y) { return less(Entries + X, Entries + Y); });
  };
  std::ptrdiff_t charsAt = -1;
  TQvlBorrowedBuffer<TItem> borrowed(FServices->Sorter().ImageItems);
  std::vector<TItem>& items = *borrowed;
  // The vector has to be empty at this point, because each item in it is written back over Offsets
  // at the end.
  items.reserve(Offsets.size());
  std::array<uint8_t, 256> weights{};
  if (!layout.Levels.empty()) {
    const TStrCmpOptions options = TStrCmpOptions::FromByte(layout.Levels.front().StrOptions);
    for (size_t c = 0; c < weights.size(); ++c) weights[c] = BuiltInPlainWeight(static_cast<unsigned char>(c), options);
  }
  // The longest run of codes that all weigh above zero.
  uint8_t plainFrom = 1;
  uint8_t plainTo = 0;
  // Finds the longest stretch of consecutive byte values with weights above 0; EntryImage uses it
  // for its fast test. The start values 1 and 0 describe an empty range, with which that test
  // fails for the first byte.
  for (size_t from = 0; from < weights.size();) {
    size_t to = from;
    while (to < weights.size() && weights[to] != 0) ++to;
    if (to > from && to - from > static_cast<size_t>(plainTo + 1 - plainFrom)) {
      plainFrom = static_cast<uint8_t>(from);
      plainTo = static_cast<uint8_t>(to - 1);
    }
    from = to + 1;
  }
  for (const size_t offset : Offsets) {
    TEntryImage image;
    if (offset > std::numeric_limits<uint32_t>::max() ||
        !EntryImage(layout, weights.data(), plainFrom, plainTo, Entries + offset, image)) {
      // One entry without an image is enough to give up: images and whole keys cannot be mixed in
      // one sort. Offsets has not been changed so far, so the sort starts from the original list.
      sortByKeys();
      return;
    }
    int32_t length = -1;
    if (image.Chars != nullptr) {
      const std::ptrdiff_t at = image.Chars - (Entries + offset);
      if (charsAt < 0) charsAt = at;
      // The items store no pointer to their text, only the common distance charsAt. If an entry
      // had its text elsewhere, chars would read the wrong bytes.
      if (at != charsAt) {
        sortByKeys();
        return;
      }
      length = image.Length;
    }
    items.push_back(TItem{image.Image, static_cast<uint32_t>(offset), length});
  }
  const auto chars = [&](const TItem& Item) { return Entries + Item.Offset + charsAt; };
  const bool single = layout.Levels.size() == 1;
  const bool descending = !layout.Levels.empty() && layout.Levels.front().Item.Descending;
  // Entries whose first levels are equal.
  const auto tieLess = [&](const TItem& X, const TItem& Y) {
    const uint8_t* x = Entries + X.Offset;
    const uint8_t* y = Entries + Y.Offset;
    // With a single level that is already known to be equal, the record number is all that is
    // left. Otherwise the whole key is compared, with the first level once more.
    return single ? LoadI32(x) < LoadI32(y) : less(x, y);
  };
  // Entries whose first Depth weights are equal.
  const auto lessFrom = [&](const TItem& X, const TItem& Y, int32_t Depth) {
    // The items' Image has been overwritten by SortTextWords at this point, so the comparison goes
    // back to the characters in the entries.
    const int c = CompareImageTails(chars(X), X.Length, chars(Y), Y.Length, weights.data(), Depth);
    if (c != 0) return descending ? c > 0 : c < 0;
    return tieLess(X, Y);
  };
  // First by the images alone; then each run of equal images by the rest
  // of its texts, or by what follows the first level.
  std::sort(items.begin(), items.end(), [](const TItem& X, const TItem& Y) { return X.Image < Y.Image; });
  for (size_t begin = 0; begin < items.size();) {
    size_t end = begin + 1;
    while (end < items.size() && items[end].Image == items[begin].Image) ++end;
    if (end - begin > 1) {
      TItem* run = items.data() + begin;
      // A run is of one kind, because the image separates nulls from texts. A length of -1 means
      // numbers or null texts, for which equal images already mean equal levels; an empty text has
      // length 0 and goes the text way.
      if (run->Length >= 0) {
        SortTextWords(run, end - begin, kImageChars, weights.data(), descending, chars, lessFrom, tieLess);
      } else {
        std::sort(run, run + (end - begin), tieLess);
      }
    }
    begin = end;
  }
  for (size_t i = 0; i < items.size(); ++i) Offsets[i] = items[i].Offset;
}

// Prepares keys that order by a plain comparison of unsigned bytes, which WriteByteKey then builds
// straight from records. It returns false for definitions with a level that has no such form;
// Layout may then be partly filled and is not to be used.
bool TQvlRelation::ByteKeyLayout(const TQvlSortDef& Def, TByteKeyLayout& Layout) {
  Layout = TByteKeyLayout();
  if (Def.IsCalculated || Def.Calculation() != nullptr || Def.LevelCount < 1) return false;
  const TKeyLayout& layout = KeyLayout(Def);
  if (layout.Def != &Def || static_cast<int32_t>(layout.Levels.size()) != Def.LevelCount) return false;
  Layout.Level = layout.Level;
  // The place that ends every key (4 bytes) and a margin.
  int64_t most = 8;
  for (const TKeyLevel& k : layout.Levels) {
    TByteKeyLevel level;
    // The bytes are taken from the record at the column's position, so only levels that cover the
    // whole column qualify; a prefix would have to be cut first.
    if (k.Column == nullptr || k.Item.Size != k.Column->Size || k.Item.Size <= 0) return false;
    level.Position = k.Column->Position;
    level.Size = k.Item.Size;
    level.ColumnSize = k.ColumnSize;
    level.HasNullByte = k.HasNullByte;
    level.VarText = k.VarText;
    level.Descending = k.Item.Descending;
    level.Int32Part = k.Int32Part;
    if (k.Int32Part != 0) {
      // One byte tells null from value and four hold the number.
      most += 5;
    } else if (k.Item.DataType == kQvlTypeString && k.LocaleId == kBuiltInLocale &&
               (!k.HasNullByte || layout.Level >= kQvlNullByteFirstLevel)) {
      const TStrCmpOptions options = TStrCmpOptions::FromByte(k.StrOptions);
      for (size_t c = 0; c < level.Weights.size(); ++c)
        level.Weights[c] = BuiltInPlainWeight(static_cast<unsigned char>(c), options);
      // Besides the characters, of which there are fewer than Size, a text needs the byte in front
      // and the closing zero.
      most += 2 + int64_t{k.Item.Size};
    } else {
      return false;
    }
    Layout.Levels.push_back(level);
  }
  // The sum is formed in 64 bits, so it can be tested before it is narrowed to the Int32 size.
  if (most > std::numeric_limits<int32_t>::max() / 2) return false;
  Layout.MaxSize = static_cast<int32_t>(most);
  return true;
}

// Returns the number of bytes written, or -1 if a text cannot be expressed by weights. Dest must
// offer Layout.MaxSize bytes, of which the last four plus a margin are left for the record's place
// that the caller adds.
int32_t TQvlRelation::WriteByteKey(const TByteKeyLayout& Layout, const uint8_t* Record, uint8_t* Dest) {
  uint8_t* out = Dest;
  for (const TByteKeyLevel& k : Layout.Levels) {
    uint8_t* start = out;
    const uint8_t* p = Record + k.Position;
    if (k.Int32Part != 0) {
      if (k.Int32Part == 2 && p[0] == 0) {
        *out++ = 0;
      } else {
        *out++ = 1;
        // With the sign bit flipped and the highest byte first, byte order equals number order: 5
        // is written as 01 80 00 00 05 and -1 as 01 7F FF FF FF, while a null is a single 00 and
        // comes before both.
        const uint32_t value = static_cast<uint32_t>(ReadI32(k.Int32Part == 1 ? p : p + 1)) ^ 0x80000000u;
        TmkMemory::WriteUInt32BE(out, 0, value);
        out += 4;
      }
    } else {
      // The text as the key part holds it (see EntryImage).
      TQvlSortDefItem item{static_cast<uint8_t>(kQvlTypeString), 0, static_cast<int16_t>(k.Size), k.Descending};
      const int32_t size = KeyPartSize(p, item, k.VarText, k.HasNullByte, Layout.Level, k.ColumnSize, k.Size);
      if (size < 1) return -1;
      const uint8_t* value = p;
      int32_t valueRoom = size;
      bool null = false;
      if (k.HasNullByte) {
        null = p[0] == 0;
        ++value;
        --valueRoom;
      }
      if (null) {
        *out++ = 0;
      } else {
        const int width = AnsiLengthWidth(k.ColumnSize, k.HasNullByte);
        if (valueRoom < width) return -1;
        const int32_t length = std::clamp<int32_t>(width == 1 ? value[0] : ReadI16(value), 0, valueRoom - width);
        const uint8_t* chars = value + width;
        *out++ = 1;
        for (int32_t i = 0; i < length; ++i) out[i] = k.Weights[chars[i]];
        // A character weighing 0 leaves a 0 among the weights.
        if (length > 0 && std::memchr(out, 0, static_cast<size_t>(length)) != nullptr) return -1;
        // The zero written next ends the text. As the weights are above 0, it puts a shorter text
        // before a longer one that starts the same, and it keeps the bytes of the next level from
        // being taken for characters.
        out += length;
        *out++ = 0;
      }
    }
    if (k.Descending) {
      // Turns round just the bytes of this level, its marker and closing zero included, so a
      // text's end comes last and nulls follow the values.
      for (uint8_t* b = start; b < out; ++b) *b = static_cast<uint8_t>(~*b);
    }
  }
  return static_cast<int32_t>(out - Dest);
}

// Returns how many leading levels agree, not a difference: 0 means that the first level already
// differs, LevelCount that the whole key is the same. A calculated key has one level and thus
// yields one or the other.
int32_t TQvlRelation::FindSortKeyDiff(const uint8_t* Value1, const uint8_t* Value2, const TQvlSortDef& SortDef) {
  const int16_t level = Level();
  if (SortDef.IsCalculated) {
    const TQvlSortDefItem& item = SortDef.Items[0];
    const int32_t size = std::min<int32_t>(item.Size, SortDef.Size() - kQvlIndexEntryRefSize);
    const int c = CompareFieldValues(Value1 + kQvlIndexEntryRefSize, Value2 + kQvlIndexEntryRefSize, item.DataType,
                                     size, size, item.Size, false, kBuiltInLocale, TStrCmpOptions(), level);
    return c == 0 ? SortDef.LevelCount : 0;
  }
  int32_t equal = 0;
  // The order itself is of no interest here. The comparison runs undirected, with the options of
  // the columns alone, so a descending level counts the same as an ascending one.
  CompareEntryKeys(Value1, Value2, SortDef, false, 0, equal);
  return equal;
}

bool TQvlRelation::IsSameIndexKey(const uint8_t* Value1, const uint8_t* Value2, const TQvlSortDef& IndexDef) {
  return FindSortKeyDiff(Value1, Value2, IndexDef) >= IndexDef.LevelCount;
}

bool TQvlRelation::IsSameIndexInfo(const uint8_t* Value1, const uint8_t* Value2, const TQvlSortDef& IndexDef) {
  // A record number of 0 in the second entry means that no record stands behind it, so an equal
  // key alone does not count. The first entry may be a search entry with any record number.
  return IsSameIndexKey(Value1, Value2, IndexDef) && ReadI32(Value2) != 0;
}

// Compares the values column by column and not the raw records, so bytes behind the end of a text
// or under a null do not count in the newer layouts. Texts are compared with the column's locale
// but without its options.
bool TQvlRelation::RecordFieldsEqual(const uint8_t* RecordPtr1, const uint8_t* RecordPtr2) {
  const int16_t level = Level();
  for (int32_t i = 1; i <= ColumnCount(); ++i) {
    const TQvlColumnDef& col = GetColumnDef(i);
    const TLevelColumn info = LevelColumn(col);
    if (CompareFieldValues(RecordPtr1 + col.Position, RecordPtr2 + col.Position, col.ColumnType(), col.Size,
                           col.Size, col.Size, info.HasNullByte, info.LocaleId, TStrCmpOptions(), level) != 0) {
      return false;
    }
  }
  return true;
}

// True only if each of the levels is null. A calculated definition has field number 0 and gives
// false; a definition without levels gives true.
bool TQvlRelation::IsSortInfoNull(const uint8_t* RecordPtr, const TQvlSortDef& SortDef) {
  const int16_t level = Level();
  for (int32_t n = 0; n < SortDef.LevelCount; ++n) {
    const int16_t fieldNo = SortDef.Items[static_cast<size_t>(n)].FieldNo;
    if (fieldNo < 1 || fieldNo > ColumnCount()) return false;
    const TQvlColumnDef& col = GetColumnDef(fieldNo);
    if (!IsRecordFieldNull(RecordPtr, col.ColumnType(), col.Position, col.Size, col.HasNullByte(), level)) {
      return false;
    }
  }
  return true;
}

int16_t TQvlRelation::DataFileOnCompareKeys(const void* Key1, int16_t Offset1, const void* Key2, int16_t Offset2,
                                            const void*) {
  const int32_t a = TmkMemory::ReadInt32(Key1, static_cast<size_t>(Offset1));
  const int32_t b = TmkMemory::ReadInt32(Key2, static_cast<size_t>(Offset2));
  return static_cast<int16_t>(Sign(a, b));
}

// The keys consist of a 16-bit count of units, the UTF-16 text and an Int32. The text decides
// first, with ASCII letters folded, and the number separates equal texts.
int16_t TQvlRelation::CompareFTKeys(const void* Key1, int16_t Offset1, const void* Key2, int16_t Offset2,
                                    const void*) {
  const auto* a = static_cast<const uint8_t*>(Key1) + Offset1;
  const auto* b = static_cast<const uint8_t*>(Key2) + Offset2;
  const int32_t lenA = std::max<int32_t>(ReadI16(a), 0);
  const int32_t lenB = std::max<int32_t>(ReadI16(b), 0);
  const int c = CompareTextAscii(a + 2, lenA, b + 2, lenB);
  if (c != 0) return static_cast<int16_t>(c);
  // The number lies behind the text, so its place depends on the length: for 3 units it starts at
  // 2 + 6 = 8. The two keys may have it at different places only if their lengths differ, in which
  // case the text has already decided.
  return static_cast<int16_t>(Sign(ReadI32(a + 2 + 2 * lenA), ReadI32(b + 2 + 2 * lenB)));
}

// ---------------------------------------------------------------------------
// Entries and text

int16_t TQvlRelation::StringToIndex(TQvlIndexNo IndexNo, const String& Str, int32_t RecordNo, char16_t Separator,
                                    uint8_t* IndexInfo) {
  // Builds a search entry from text with one item per level. The return value covers an index that
  // cannot be used, while a text that cannot be converted or a value out of range throws, so
  // callers need to handle both.
  if (!CheckIndexOpen(IndexNo, false)) return -kMsgInconsistentIndexDefinition;
  const TQvlSortDef& def = *GetIndexFile(IndexNo)->IndexDef();
  const int16_t level = Level();
  const int32_t room = def.Size() - kQvlIndexEntryRefSize;
  TmkMemory::WriteInt32(IndexInfo, 0, RecordNo);
  uint8_t* key = IndexInfo + kQvlIndexEntryRefSize;
  std::memset(key, 0, static_cast<size_t>(std::max(room, 0)));
  int pos = 1;
  int32_t offset = 0;
  for (int32_t n = 1; n <= def.LevelCount; ++n) {
    const TQvlSortDefItem& item = def.Items[static_cast<size_t>(n - 1)];
    const TQvlColumnDef* col = nullptr;
    const TQvlDataType* type = nullptr;
    if (def.IsCalculated) {
      type = CalculatedKeyType(item.DataType, level);
    } else {
      if (item.FieldNo < 1 || item.FieldNo > ColumnCount()) return -kMsgInconsistentIndexDefinition;
      col = &GetColumnDef(item.FieldNo);
      type = col->DataType;
    }
    String text;
    // Called for each level even if the text is used up, because pos has to move on in step with
    // the levels. A false result marks a level that the text does not mention.
    const bool given = ExtractNextItem(Str, Separator, 0, text, pos);
    if (type == nullptr) {
      // A calculated key of another type has no text form: its part stays zero.
      offset += item.Size;
      continue;
    }
    const int32_t fieldSize = col != nullptr ? col->Size : type->DataSize();
    FFieldScratch.assign(static_cast<size_t>(std::max<int32_t>(fieldSize, 1)), 0);
    {
      TQvlOwnedValue value(*type);
      if (given) {
        type->ConvertFromString(value.Value(), text);
      } else if ((RecordNo == kUpperRecordNo && !item.Descending) || (RecordNo == 1 && item.Descending)) {
        // A missing level is opened as wide as the bound needs. An upper bound takes the maximum
        // for ascending levels and the minimum for descending ones, a lower bound with record
        // number 1 the reverse. For "Smith" on a name and a descending date, the lower bound gets
        // the latest date.
        type->GetMaximum(value.Value());
      } else {
        type->GetMinimum(value.Value());
      }
      // The value is first written as a field image into the scratch buffer and then goes through
      // PutKeyPart, the way a record's field does, so cut texts and null bytes come out the same
      // as in stored entries.
      const int16_t written = WriteFieldValue(FFieldScratch.data(), static_cast<uint8_t>(type->ColumnType()), 0,
                                              *type, value.Value(), level, type->HasNullByte(),
                                              static_cast<int16_t>(fieldSize));
      if (written < 0) throw FieldRangeError(type->ColumnType(), type->SqlName(), *type, value.Value());
    }
    if (col != nullptr) {
      offset += PutKeyPart(FFieldScratch.data(), def, n, *col, level, key + offset, room - offset);
    } else {
      // The smallest of three limits, so neither the scratch field nor the rest of the entry is
      // exceeded; the offset nevertheless moves on by the whole item.
      const int32_t size = std::min<int32_t>({item.Size, fieldSize, room - offset});
      if (size > 0) std::memcpy(key + offset, FFieldScratch.data(), static_cast<size_t>(size));
      offset += item.Size;
    }
  }
  return 0;
}

void TQvlRelation::IndString(const uint8_t* RecBuffer, TQvlIndexNo IndexNo, String& Str) {
  Str.clear();
  if (!CheckIndexOpen(IndexNo, false)) return;
  const TQvlSortDef& def = *GetIndexFile(IndexNo)->IndexDef();
  const int16_t level = Level();
  if (def.IsCalculated) {
    // This buffer is shared with SupplyIndexEntries, so contents left there by either do not
    // survive a call of the other.
    FEntryScratch.assign(static_cast<size_t>(std::max(def.Size(), kQvlIndexEntryRefSize)), 0);
    if (CalcIndexInfo(RecBuffer, def, 0, FEntryScratch.data()) < 0) return;
    const uint8_t* key = FEntryScratch.data() + kQvlIndexEntryRefSize;
    const TQvlDataType* type = def.Calculation() != nullptr ? def.Calculation()->ResultType() : nullptr;
    const bool nullByte = type != nullptr && type->HasNullByte();
    const int32_t size = def.Items[0].Size;
    switch (def.Items[0].DataType) {
      case kQvlTypeString: {
        AnsiString s;
        if (ReadRecordAnsiString(key, 0, size, nullByte, level, s)) Str = platform::rtl::AnsiToString(s);
        break;
      }
      case kQvlTypeFloat: {
        double d = 0;
        if (ReadRecordDouble(key, 0, size, nullByte, level, d)) Str = FloatToStrDot(d);
        break;
      }
      case kQvlTypeWideString:
        ReadRecordWideString(key, 0, size, nullByte, level, Str);
        break;
      default:
        break;
    }
    return;
  }
  for (int32_t n = 0; n < def.LevelCount; ++n) {
    const TQvlSortDefItem& item = def.Items[static_cast<size_t>(n)];
    if (item.FieldNo < 1 || item.FieldNo > ColumnCount()) continue;
    String part;
    GetAsStringW(RecBuffer, item.FieldNo, part);
    part = platform::rtl::TrimLeft(part);
    if (item.DataType == kQvlTypeString) {
      // Leaves out the length byte and, where there is one, the null byte: an item of 11 bytes on
      // a nullable column keeps 9 characters. The shown text then does not go beyond what the key
      // holds.
      const int32_t keep = item.Size - (GetColumnDef(item.FieldNo).HasNullByte() ? 2 : 1);
      if (keep >= 0 && static_cast<int32_t>(part.size()) > keep) part.resize(static_cast<size_t>(keep));
    }
    if (n > 0) Str += u", ";
    Str += part;
  }
}

// The reverse of CalcIndexInfo for column levels: it puts the key parts back into their fields in
// Buffer and leaves the other fields alone. Calculated keys cannot be taken apart and are skipped,
// with the same result of 0.
int16_t TQvlRelation::WriteIndexInfo(TQvlIndexNo IndexNo, const uint8_t* IndexInfo, uint8_t* Buffer) {
  if (!CheckIndexOpen(IndexNo, false)) return 0;
  const TQvlSortDef& def = *GetIndexFile(IndexNo)->IndexDef();
  if (def.IsCalculated) return 0;
  const int16_t level = Level();
  const int32_t room = def.Size() - kQvlIndexEntryRefSize;
  const uint8_t* key = IndexInfo + kQvlIndexEntryRefSize;
  int32_t offset = 0;
  for (int32_t n = 1; n <= def.LevelCount; ++n) {
    const TQvlSortDefItem& item = def.Items[static_cast<size_t>(n - 1)];
    if (item.FieldNo < 1 || item.FieldNo > ColumnCount()) break;
    const TQvlColumnDef& col = GetColumnDef(item.FieldNo);
    const int32_t size = std::min<int32_t>({item.Size, col.Size, room - offset});
    if (size <= 0) break;
    std::memcpy(Buffer + col.Position, key + offset, static_cast<size_t>(size));
    const int16_t fieldNo = item.FieldNo;
    if (item.DataType == kQvlTypeString) {
      // A part can be shorter than its field. Reading the text and setting it again lets the
      // column's own setter bring the rest of the field into the proper form, with null kept as
      // null.
      AnsiString s;
      const bool assigned = GetAnsiString(Buffer, fieldNo, s);
      SetAnsiString(Buffer, fieldNo, s, !assigned);
    } else if (item.DataType == kQvlTypeWideString) {
      String s;
      const bool assigned = GetWideString(Buffer, fieldNo, s);
      SetWideString(Buffer, fieldNo, s, !assigned);
    }
    // Moves on by what the part really takes in this entry, which for variable-size texts is less
    // than the item; limiting it to the item keeps a bad length from leading far astray.
    offset += std::clamp<int32_t>(GetIndexFieldDataSize(key + offset, def, n, col.HasNullByte(), level, col.Size), 0,
                                  item.Size);
  }
  return 0;
}

// Keeps the first LevelCount levels of an entry and opens the rest to the end of the range. It
// goes through the relation's record buffer, whose field values for the levels are overwritten.
void TQvlRelation::CompleteIndexInfo(uint8_t* IndexInfo, TQvlIndexNo IndexNo, int16_t LevelCount, bool Upper) {
  if (!CheckIndexOpen(IndexNo, false)) return;
  const TQvlSortDef& def = *GetIndexFile(IndexNo)->IndexDef();
  if (def.IsCalculated) return;
  uint8_t* record = RecBuffer();
  WriteIndexInfo(IndexNo, IndexInfo, record);
  for (int32_t n = std::max<int32_t>(LevelCount, 0); n < def.LevelCount; ++n) {
    const TQvlSortDefItem& item = def.Items[static_cast<size_t>(n)];
    if (item.FieldNo < 1 || item.FieldNo > ColumnCount()) continue;
    const TQvlDataType& type = *GetColumnDef(item.FieldNo).DataType;
    TQvlOwnedValue value(type);
    // The two flags agree in two cases, an upper bound on a descending level and a lower bound on
    // an ascending one, and both need the minimum. In the mixed cases the maximum is the outermost
    // value.
    if (Upper == item.Descending) {
      type.GetMinimum(value.Value());
    } else {
      type.GetMaximum(value.Value());
    }
    PutValue(record, item.FieldNo, value.Value(), type);
  }
  // The entry is rebuilt in place. That works because its key has been unpacked into the record
  // before and its record number is read before the call begins to write.
  CalcIndexInfo(record, def, ReadI32(IndexInfo), IndexInfo);
}

int16_t TQvlRelation::CalcRangeInfo(TQvlAccessType AccessType, TQvlIndexNo IndexNo, const String& IndStr,
                                    uint8_t* IndexInfo, char16_t Separator, bool First) {
  if (AccessType == TQvlAccessType::tatIndex) {
    // The record number makes the bound inclusive: 1 places the lower bound before the entries
    // with its key, the largest Int32 places the upper one behind them.
    StringToIndex(IndexNo, IndStr, First ? 1 : kUpperRecordNo, Separator, IndexInfo);
    return 0;
  }
  int64_t number = 0;
  // For access without an index the bound is itself a record number. It is parsed in 64 bits, so a
  // number too large for Int32 is refused and not cut down.
  if (!platform::rtl::TryStrToInt64(IndStr, number) || number < std::numeric_limits<int32_t>::min() ||
      number > std::numeric_limits<int32_t>::max()) {
    return kMsgInvalidNumber;
  }
  TmkMemory::WriteInt32(IndexInfo, 0, static_cast<int32_t>(number));
  return 0;
}

int16_t TQvlRelation::TestFilterRange(TQvlIndexNo IndexNo, const uint8_t* RangeLowerIndexInfo,
                                      const uint8_t* RangeUpperIndexInfo, const uint8_t* TestIndexInfo,
                                      uint8_t Options) {
  if (!CheckIndexOpen(IndexNo, false)) return 0;
  const TQvlSortDef& def = *GetIndexFile(IndexNo)->IndexDef();
  bool unique = true;
  // Returns 1 for an entry outside the range and 0 for one within. Both bounds belong to the
  // range, because only a strict less-than excludes, and a null bound leaves its side open. An
  // index that cannot be opened excludes nothing.
  if (RangeUpperIndexInfo != nullptr && IndexLess(RangeUpperIndexInfo, TestIndexInfo, Options, unique, def)) return 1;
  if (RangeLowerIndexInfo != nullptr && IndexLess(TestIndexInfo, RangeLowerIndexInfo, Options, unique, def)) return 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Searching

template <class F>
int16_t TQvlRelation::WithPinnedOrder(TQvlIndexFile& File, F&& Op) {
  // The pin also lends the tree the layout's inline key order.
  const TKeyLayoutPin pin(*this, File);
  // The pin lives until the operation has returned or thrown, so the tree has its borrowed order
  // for exactly that time.
  return Op();
}

int16_t TQvlRelation::WithPinnedLayout(TQvlIndexFile& File, TIndexFileOp Op, uint8_t* Value, const uint8_t* Upper,
                                       bool* Beyond) {
  return WithPinnedOrder(File, [&] {
    const int16_t rc = (File.*Op)(Value);
    const TQvlSortDef* def = File.IndexDef();
    // The bound is tested inside the operation, while the layout is still pinned. Beyond is
    // written only after a successful move, so callers set it to false beforehand.
    if (rc == 0 && Upper != nullptr && Beyond != nullptr && def != nullptr) {
      bool unique = true;
      *Beyond = IndexLess(Upper, Value, 0, unique, *def);
    }
    return rc;
  });
}

int16_t TQvlRelation::NavigateIndex(TQvlIndexNo IndexNo, TIndexFileOp Op, uint8_t* Value, const uint8_t* Upper,
                                    bool* Beyond) {
  // The lock comes first and, being a local object, is released last: after opening the index, the
  // move and the end of the pin. A relation that cannot be locked returns the lock's code without
  // touching the index.
  const TRelationReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  if (!CheckIndexOpen(IndexNo, false)) return FServices->SetLastError(kMsgIndexCorrupt, {GetIndexName(IndexNo)});
  return WithPinnedLayout(*GetIndexFile(IndexNo), Op, Value, Upper, Beyond);
}

int16_t TQvlRelation::ScanIndexRange(TQvlIndexNo IndexNo, const uint8_t* Lower, const uint8_t* Upper,
                                     const TQvlKeyRunVisitor& Visit) {
  const TRelationReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  if (!CheckIndexOpen(IndexNo, false)) return FServices->SetLastError(kMsgIndexCorrupt, {GetIndexName(IndexNo)});
  TQvlIndexFile& file = *GetIndexFile(IndexNo);
  const TQvlSortDef* def = file.IndexDef();
  if (def == nullptr) return 1;
  return WithPinnedOrder(file, [&] {
    bool first = true;
    bool unique = true;
    auto beyond = [&](const uint8_t* Entry) { return IndexLess(Upper, Entry, 0, unique, *def); };
    return file.WalkFrom(Lower, [&](const uint8_t* Keys, int Count, int Stride) {
      // The lower bound needs a test only for the first entry of the first run, as what follows
      // sorts behind it. If that entry is already outside either bound, the walk ends without a
      // visit.
      if (first) {
        first = false;
        if ((Lower != nullptr && IndexLess(Keys, Lower, 0, unique, *def)) || (Upper != nullptr && beyond(Keys)))
          return false;
      }
      // A run is sorted, so its last entry answers for all of it. With entries 10, 20, 30, 40 and
      // an upper bound of 30 the last one is beyond, the count below stops at 3, and the visitor
      // gets three entries before the walk ends.
      if (Upper == nullptr || !beyond(Keys + static_cast<ptrdiff_t>(Count - 1) * Stride)) return Visit(Keys, Count, Stride);
      // The run crosses the upper bound: its entries up to the bound end the walk.
      int inside = 0;
      while (inside < Count && !beyond(Keys + static_cast<ptrdiff_t>(inside) * Stride)) ++inside;
      if (inside > 0) Visit(Keys, inside, Stride);
      return false;
    });
  });
}

int16_t TQvlRelation::FindFirstIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) {
  return NavigateIndex(IndexNo, &TQvlIndexFile::Erster_Index, Value);
}

int16_t TQvlRelation::FindNextIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) {
  return NavigateIndex(IndexNo, &TQvlIndexFile::Naechster_Index, Value);
}

int16_t TQvlRelation::FindNextIndexInfoUpTo(TQvlIndexNo IndexNo, uint8_t* Value, const uint8_t* Upper, bool& Beyond) {
  Beyond = false;
  return NavigateIndex(IndexNo, &TQvlIndexFile::Naechster_Index, Value, Upper, &Beyond);
}

int16_t TQvlRelation::SearchIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) {
  // Uses the file directly, without the lock and the opening step of NavigateIndex; the caller
  // must have seen to both.
  return WithPinnedLayout(*GetIndexFile(IndexNo), &TQvlIndexFile::Suche_Index, Value);
}

// Gives the caller a copy of the order, independent of the layout cache, for use with the two
// ByOrder methods below. It returns false for calculated keys and for definitions with any level
// that is not a plain Int32 part; Order is then empty or not to be used.
bool TQvlRelation::GetInt32KeyOrder(TQvlIndexNo IndexNo, TQvlInt32KeyOrder& Order) {
  Order = TQvlInt32KeyOrder();
  if (!CheckIndexOpen(IndexNo, false)) return false;
  const TQvlSortDef* def = GetIndexFile(IndexNo)->IndexDef();
  if (def == nullptr || def->IsCalculated) return false;
  const TKeyLayout& layout = LayoutOf(*def);
  if (layout.Def != def) return false;
  Order = layout.Int32Order;
  return Order.Count > 0;
}

int16_t TQvlRelation::SearchIndexInfoByOrder(TQvlIndexNo IndexNo, const TQvlInt32KeyOrder& Order, uint8_t* Value) {
  // The order must be the one obtained for this same index, and the index must be open. No check
  // is made here, as this call is meant to be repeated many times after a single GetInt32KeyOrder.
  return GetIndexFile(IndexNo)->SearchByInt32Order(Order, Value);
}

int16_t TQvlRelation::FindNextIndexInfoByOrder(TQvlIndexNo IndexNo, const TQvlInt32KeyOrder& Order, uint8_t* Value,
                                               const uint8_t* Upper, bool& Beyond) {
  Beyond = false;
  const TRelationReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  if (!CheckIndexOpen(IndexNo, false)) return FServices->SetLastError(kMsgIndexCorrupt, {GetIndexName(IndexNo)});
  TQvlIndexFile& file = *GetIndexFile(IndexNo);
  // Takes the order back from the tree on each way out, exceptions included, since the order
  // belongs to the caller and may be gone afterwards. It is created behind the lock and so is
  // undone before the lock is released.
  struct TOrderLent {
    TQvlTreeBase* Tree;
    ~TOrderLent() {
      if (Tree != nullptr) Tree->SetInt32KeyOrder(nullptr);
    }
  };
  const TOrderLent lent{file.Tree()};
  if (lent.Tree != nullptr) lent.Tree->SetInt32KeyOrder(&Order);
  const int16_t rc = file.Naechster_Index(Value);
  // Below 0 means that the upper bound sorts before the entry just found. The test uses the same
  // order as the move, so no layout is needed.
  if (rc == 0 && Upper != nullptr) Beyond = CompareByInt32Order(Order, Upper, Value) < 0;
  return rc;
}

int16_t TQvlRelation::FindLastIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) {
  return NavigateIndex(IndexNo, &TQvlIndexFile::Letzter_Index, Value);
}

int16_t TQvlRelation::FindPrevIndexInfo(TQvlIndexNo IndexNo, uint8_t* Value) {
  return NavigateIndex(IndexNo, &TQvlIndexFile::Vorheriger_Index, Value);
}

String TQvlRelation::GetIndexName(TQvlIndexNo IndexNo) {
  const TQvlIndexFile* file = GetIndexFile(IndexNo);
  return file != nullptr ? file->Name() : u"Index#" + platform::rtl::IntToStr(IndexNo);
}

int16_t TQvlRelation::FindSortInfo(TQvlSortNo AccessId, const uint8_t* SearchInfo, uint8_t* FoundInfo) {
  // An access number from 0 to 99 is an index number; other values name no index and are refused
  // before the cast to the narrower type.
  if (AccessId >= 100 || AccessId < 0) {
    return FServices->SetLastError(kMsgNoSuitableIndex, {platform::rtl::Format(u"Index#%d", {int32_t{AccessId}})});
  }
  const auto indexNo = static_cast<TQvlIndexNo>(AccessId);
  if (!CheckIndexOpen(indexNo, false)) {
    return FServices->SetLastError(kMsgIndexCorrupt, {GetIndexName(indexNo)});
  }
  TQvlIndexFile& file = *GetIndexFile(indexNo);
  // The search overwrites its argument with the entry it finds, so it works on the copy and
  // SearchInfo remains for the comparison below.
  std::memcpy(FoundInfo, SearchInfo, static_cast<size_t>(file.IndSize()));
  const int16_t found = file.Suche_Index(FoundInfo);
  if (found < -1) return found;
  if (found != 0) return 0;
  // 3 stands for an entry with the same key, 1 for a different one where the search ended. 0 above
  // means that nothing was found, and codes below -1 are errors.
  return IsSameIndexInfo(SearchInfo, FoundInfo, *file.IndexDef()) ? 3 : 1;
}

int32_t TQvlRelation::LocateRecord(const uint8_t* RecBuffer, TQvlIndexNo IndexNo) {
  if (!CheckIndexOpen(IndexNo, false)) return 0;
  TQvlIndexFile& file = *GetIndexFile(IndexNo);
  const TQvlSortDef& def = *file.IndexDef();
  // Both buffers belong to the index file and are shared by the methods that search in it, so
  // their contents are good only until the next such call.
  uint8_t* probe = file.GetWorkInfo(0);
  uint8_t* found = file.GetWorkInfo(1);
  // Record number 0 sorts before the stored entries with the same key, so the probe stands
  // directly in front of the first of them.
  if (CalcIndexInfo(RecBuffer, def, 0, probe) < 0) return -9999;
  std::memcpy(found, probe, static_cast<size_t>(file.IndSize()));
  const int16_t result = WithPinnedLayout(file, &TQvlIndexFile::Suche_Index, found);
  if (result < -1) return result;
  if (result != 0) return 0;
  // Only an entry with the same key counts; the search may also end at a neighbour. The caller
  // gets a record number, 0 for no match, or a negative code.
  return IsSameIndexInfo(probe, found, def) ? ReadI32(found) : 0;
}

int32_t TQvlRelation::FindRecordId(int32_t RecordId) {
  // Ids start at 1. With no record id index, or one that cannot be opened, the answer is the same
  // 0 as for an unknown id, so a caller cannot tell these cases apart.
  if (RecordId < 1 || FInrIndexNo < 0) return 0;
  if (!CheckIndexOpen(FInrIndexNo, false)) return 0;
  TQvlIndexFile& file = *GetIndexFile(FInrIndexNo);
  // Four bytes of record number and four of id are written to and read from the buffer, so a
  // shorter entry cannot be used.
  if (file.IndSize() < 8) return 0;
  uint8_t* probe = file.GetWorkInfo(1);
  std::memset(probe, 0, static_cast<size_t>(file.IndSize()));
  CalcRecordIdIndexInfo(RecordId, 0, probe);
  if (file.Suche_Index(probe) != 0) return 0;
  // The search can succeed with the entry of another id. If 3 and 7 exist and 5 is sought, it may
  // end at 7; without the comparison that record would be returned as the one for 5.
  return TmkMemory::ReadInt32(probe, 4) == RecordId ? ReadI32(probe) : 0;
}

// MatchKind is 2 if the whole key agrees and 1 if a different entry was found; the id returned
// belongs to the found record in both cases, so callers wanting an exact hit must look at
// MatchKind.
int32_t TQvlRelation::FindIdInfo(const String& IdInfo, int16_t& MatchKind) {
  MatchKind = 0;
  if (FIdIndexNo < 0 || GetIndexFile(FIdIndexNo) == nullptr) {
    return FServices->SetLastError(kMsgNoRecordIdColumn, {FStdName});
  }
  if (!CheckIndexOpen(FIdIndexNo, false)) return -9999;
  TQvlIndexFile& file = *GetIndexFile(FIdIndexNo);
  uint8_t* probe = file.GetWorkInfo(0);
  uint8_t* found = file.GetWorkInfo(1);
  try {
    if (StringToIndex(FIdIndexNo, IdInfo, 1, u',', probe) < 0) throw EQvlEngine(kMsgRecordNotFound, {FStdName});
  } catch (...) {
    // A text that cannot be converted to the key's types throws in StringToIndex. For a caller who
    // looks for an id this is simply a record that does not exist, so it becomes the same error.
    return FServices->SetLastError(kMsgRecordNotFound, {FStdName});
  }
  std::memcpy(found, probe, static_cast<size_t>(file.IndSize()));
  const int16_t result = file.Suche_Index(found);
  if (result < -1) return result;
  if (result != 0) return 0;
  MatchKind = IsSameIndexKey(probe, found, *file.IndexDef()) ? 2 : 1;
  // The index gives a record number, but the caller wants the id, so the record is read. This
  // replaces the contents of the relation's record buffer.
  const int16_t read = ReadRecord(ReadI32(found), RecBuffer());
  if (read < 0) return read;
  int32_t id = 0;
  GetRecordId(RecBuffer(), id);
  return id;
}

int32_t TQvlRelation::ReadRecordId(int32_t RecordNo) {
  if (FRecordIdFieldNo <= 0) return -kMsgNoRecordIdColumn;
  const TRelationReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  const int16_t read = ReadRecord(RecordNo, RecBuffer());
  if (read < 0) return read;
  int32_t id = 0;
  const int32_t result = GetRecordId(RecBuffer(), id);
  return result < 0 ? result : id;
}

// Returns the level, counted from 1, at which the column stands in full, and in Pos its offset in
// the key without the record number. Pos adds up the declared sizes: behind levels of 4 and 11
// bytes it is 15.
int16_t TQvlRelation::FindIndexField(int16_t FieldNo, TQvlIndexNo IndexNo, int32_t& Pos) {
  Pos = -1;
  const TQvlIndexFile* file = GetIndexFile(IndexNo);
  const TQvlSortDef* def = file != nullptr ? file->IndexDef() : nullptr;
  if (def == nullptr || def->IsCalculated) return -1;
  const int32_t size = GetColumnDef(FieldNo).Size;
  Pos = 0;
  const int32_t levels = std::clamp<int32_t>(def->LevelCount, 0, kQvlMaxSortLevels);
  for (int32_t n = 0; n < levels; ++n) {
    const TQvlSortDefItem& item = def->Items[static_cast<size_t>(n)];
    // A level that holds just a prefix of the column does not count, since the field's value could
    // not be read back from it.
    if (item.FieldNo == FieldNo && item.Size == size) return static_cast<int16_t>(n + 1);
    Pos += item.Size;
  }
  return -1;
}

int16_t TQvlRelation::FindIndex(const String& SortOrder, TQvlIndexFindOptions Options, bool /*Check*/,
                                bool& Reverse) {
  Reverse = false;
  std::unique_ptr<TQvlSortDef> def;
  const int16_t result = CalcIndexDefinition(SortOrder, false, def);
  if (result < 0) return result;
  // CalcIndexDefinition leaves the calculation unprepared, so it is prepared here before the
  // definition is compared with the existing indexes.
  if (def->IsCalculated && def->Calculation() != nullptr) {
    try {
      def->Calculation()->Prepare(FRltnIdx, TQvlPrepareOptions());
    } catch (const EQvlEngine& e) {
      return FServices->SetLastError(e);
    }
  }
  const TQvlSortNo found = FindIndex(*def, Options, Reverse);
  // The overload for definitions reports failure as -1; this one turns it into the negated message
  // number, so that callers of the int16_t form can tell the reason.
  return found == -1 ? static_cast<int16_t>(-kMsgNoSuitableIndex) : found;
}

TQvlSortNo TQvlRelation::FindIndex(const String& SortOrder, TQvlIndexFindOptions Options, bool& Reverse) {
  const int16_t result = FindIndex(SortOrder, Options, false, Reverse);
  // Reduces each kind of failure to -1, which a TQvlSortNo result means as no index found. The
  // precise code is lost here.
  return result < 0 ? TQvlSortNo{-1} : result;
}

TQvlSortNo TQvlRelation::FindIndex(const String& SortOrder, TQvlIndexFindOptions Options) {
  bool reverse = false;
  return FindIndex(SortOrder, Options, reverse);
}

TQvlSortNo TQvlRelation::FindIndex(const TQvlSortDef& IndexDef, TQvlIndexFindOptions Options) {
  bool reverse = false;
  return FindIndex(IndexDef, Options, reverse);
}

// ---------------------------------------------------------------------------
// Bookmarks

int16_t TQvlRelation::SortBookmarks(const String& IndexExpression, TQvlBookmarkList& Bookmarks) {
  std::unique_ptr<TQvlSortDef> def;
  int16_t result = CalcIndexDefinition(IndexExpression, false, def);
  if (result < 0) return result;
  const TRelationReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  result = lock.Result();
  if (def->IsCalculated && def->Calculation() != nullptr) {
    try {
      // The definition came back with its calculation unprepared. After preparing it again, the
      // result type is fitted once more, so that the values match the item the definition was
      // given.
      def->Calculation()->Prepare(FRltnIdx, TQvlPrepareOptions());
      FitIndexCalculationType(*def->Calculation());
    } catch (const EQvlEngine& e) {
      return FServices->SetLastError(e);
    }
  }
  // This sorter belongs to the session and is shared, unlike the one ErzeugeIndexFile makes for
  // itself. It must be left with ExitSort on each path, which is why the exception handler exists.
  TQvlSorter& sorter = FServices->Sorter();
  sorter.InitSort();
  try {
    std::vector<uint8_t> entry(static_cast<size_t>(std::max(def->Size(), kQvlIndexEntryRefSize)));
    uint8_t* record = RecBuffer();
    Bookmarks.Compress();
    for (int32_t i = 0; i < Bookmarks.Count(); ++i) {
      const int32_t recNo = Bookmarks[i];
      result = ReadRecord(recNo, record);
      const int16_t length = CalcIndexInfo(record, *def, recNo, entry.data());
      // The list is emptied and refilled from the sorter, so a record for which no entry could be
      // made does not appear in it afterwards.
      if (length >= 0) sorter.ToSort(entry.data(), length + kQvlIndexEntryRefSize);
    }
    // The record numbers now live in the entries, so the list can be cleared and filled again in
    // the new order.
    Bookmarks.Clear();
    const TQvlSortDef& sortDef = *def;
    sorter.SortStart(
        [this, &sortDef](const void* X, const void* Y, int32_t Options, void*) {
          bool unique = true;
          return IndexLess(static_cast<const uint8_t*>(X), static_cast<const uint8_t*>(Y),
                           static_cast<uint8_t>(Options), unique, sortDef);
        },
        0);
    while (!sorter.SortEmpty()) {
      // The first four bytes of an entry are the record number, which is all that is wanted of the
      // sorted key.
      sorter.FromSort(entry.data());
      Bookmarks.Append(ReadI32(entry.data()));
    }
  } catch (...) {
    sorter.ExitSort();
    throw;
  }
  sorter.ExitSort();
  return result;
}

void TQvlRelation::InsertRecordIntoBookmarks(int32_t RecNo, TQvlBookmarkList& Bookmarks, TQvlIndexNo IndexNo) {
  Bookmarks.Compress();
  // Without the lock nothing has to be released, and the list stays as it is apart from the
  // compressing. From here on each path runs to EndRead at the end.
  if (WaitRead() != 0) return;
  if (!CheckIndexOpen(IndexNo, false)) {
    // Without its index the record still belongs in the list.
    Bookmarks.Append(RecNo);
  } else {
    TQvlIndexFile& file = *GetIndexFile(IndexNo);
    const TQvlSortDef& def = *file.IndexDef();
    uint8_t* record = RecBuffer();
    uint8_t* fresh = file.GetWorkInfo(0);
    uint8_t* other = file.GetWorkInfo(1);
    ReadRecord(RecNo, record);
    // The new record's entry is made once and kept in its own buffer. The lambda below reuses the
    // record buffer and the second work buffer for each bookmark it looks at.
    CalcIndexInfo(record, def, RecNo, fresh);
    const auto entryAt = [&](int32_t Position) {
      const int32_t recNo = Bookmarks[Position];
      ReadRecord(recNo, record);
      CalcIndexInfo(record, def, recNo, other);
    };
    bool unique = true;
    int32_t lo = 0;
    int32_t hi = Bookmarks.Count();
    // Expects the list to be in the order of this index already. The new entry is less than the
    // one at hi, if there is one, and not less than the one at lo once lo has moved. A bookmark's
    // entry is built from its record at each step, so halving saves reads.
    while (lo + 1 < hi) {
      const int32_t mid = (lo + hi) / 2;
      entryAt(mid);
      if (IndexLess(fresh, other, 0, unique, def)) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    if (lo < Bookmarks.Count()) {
      // The loop stops with one candidate left, and position 0 may not have been tested yet. With
      // 3 bookmarks and a new smallest record it ends at lo 0, and this test decides between
      // inserting before and after. An empty list skips it and inserts at 0.
      entryAt(lo);
      if (!IndexLess(fresh, other, 0, unique, def)) ++lo;
    }
    Bookmarks.InsertAt(lo, RecNo);
  }
  EndRead();
}

}  // namespace engine
