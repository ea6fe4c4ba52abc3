// The data type model: base operations, the type cache and its factories,
// and the generic compare, convert and calculate dispatch.
#include "engine/storage/types/QvlData.h"

#include <array>
#include <atomic>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/types/QvlBinaryType.h"
#include "engine/storage/types/QvlCharType.h"
#include "engine/storage/types/QvlDateTimeType.h"
#include "engine/storage/types/QvlEnumType.h"
#include "engine/storage/types/QvlFloatType.h"
#include "engine/storage/types/QvlGuidType.h"
#include "engine/storage/types/QvlIntegerType.h"
#include "engine/storage/types/QvlNullType.h"
#include "engine/storage/types/QvlRelationType.h"
#include "engine/storage/types/QvlStringType.h"
#include "platform/rtl/Exception.h"

namespace engine {

using platform::rtl::Exception;

namespace {

// Indexed by type code, so the order must follow the codes: Char is 0 and Blob is 11. Codes 14 and
// 15 have no name and keep their places as empty entries; removing them would shift every later
// name.
constexpr std::array<StringView, 22> kTypeNames = {
    u"Char", u"String",   u"Int16",      u"Float",    u"Byte", u"Boolean", u"Date",    u"Memo",
    u"Enum", u"RecordId", u"Link",       u"Blob",     u"Relation", u"Time", u"",       u"",
    u"LongInt", u"DateTime", u"WideString", u"WideMemo", u"Int64", u"Guid"};

// Code 22 names a binary kind for which no type object is ever made.
constexpr int16_t kNoTypeCode22 = 22;
// Scale of a Float made by GetDataType; precision of date/time types made
// by GetDataType.
constexpr int16_t kDefaultFloatScale = 2;
constexpr int16_t kDefaultDateTimePrecision = 4;
// Longest String and WideString of the procedural language and of rounded
// expression results.
constexpr int32_t kMaxAnsiStringLength = 32764;
// Half of the limit above: 16382 UTF-16 units take the same 32764 bytes.
constexpr int32_t kMaxWideStringLength = 16382;

bool IsNullType(const TQvlDataType* Type) { return Type->ColumnType() == kQvlTypeNull; }

}  // namespace

// ---------------------------------------------------------------------------
// Codes

StringView QvlTypeName(int16_t ColumnType) {
  // Keeps the index inside the table. Codes below 0 or above 21 give the empty name, as do the
  // unnamed codes 14 and 15.
  if (ColumnType < 0 || ColumnType >= static_cast<int16_t>(kTypeNames.size())) return {};
  return kTypeNames[static_cast<size_t>(ColumnType)];
}

// Decides more than a name: NewPlainType makes a TQvlIntegerType for each of these codes, and
// ConvertFrom reads their values through GetInteger. Boolean, RecordId and Link count as integers;
// Enum does not.
bool IsIntegerTypeCode(int16_t ColumnType) {
  switch (ColumnType) {
    case kQvlTypeInt16:
    case kQvlTypeByte:
    case kQvlTypeBoolean:
    case kQvlTypeRecordId:
    case kQvlTypeLink:
    case kQvlTypeLongInt:
    case kQvlTypeInt64:
      return true;
    default:
      return false;
  }
}

bool IsNumericTypeCode(int16_t ColumnType) {
  return ColumnType == kQvlTypeFloat || IsIntegerTypeCode(ColumnType);
}

// Char is not among them, although it holds text. Code that treats Char like a string has to name
// it separately, as TQvlCharType does in its own conversion rules.
bool IsStringTypeCode(int16_t ColumnType) {
  return ColumnType == kQvlTypeString || ColumnType == kQvlTypeMemo ||
         ColumnType == kQvlTypeWideString || ColumnType == kQvlTypeWideMemo;
}

// The table level matters for the three listed text types alone. At level 3 an Int16 may be
// nullable and a String may not; from level 4 on both may. A RecordId may not be at any level.
bool MayBeNullable(int16_t ColumnType, int16_t TableLevel) {
  if (ColumnType == kQvlTypeRecordId) return false;
  if (TableLevel >= 4) return true;
  return ColumnType != kQvlTypeChar && ColumnType != kQvlTypeString &&
         ColumnType != kQvlTypeWideString;
}

// Tells whether a field of this code carries a separate null byte. The listed codes have none at
// any level; the others have one when the level lets them be nullable. A String gives false at
// level 3 and true at level 4, a Date false at both.
bool TypeNeedsNullByte(int16_t ColumnType, int16_t Level) {
  switch (ColumnType) {
    case kQvlTypeDate:
    case kQvlTypeMemo:
    case kQvlTypeEnum:
    case kQvlTypeLink:
    case kQvlTypeBlob:
    case kQvlTypeRelation:
    case kQvlTypeDateTime:
    case kQvlTypeWideMemo:
      return false;
    // RecordId also arrives here and gets false, because MayBeNullable rejects it first.
    default:
      return MayBeNullable(ColumnType, Level);
  }
}

// ---------------------------------------------------------------------------
// Base operations

TQvlDataType::TQvlDataType(int16_t ColumnType, bool Nullable, int16_t Level)
    : FLevel(Level), FColumnType(ColumnType), FNullable(Nullable) {}

void TQvlDataType::RaiseTypeMismatch(const TQvlDataType* FromType, const TQvlDataType* ToType) {
  // The text names both types by their procedural language names, source first: a Blob that cannot
  // become a Char gives "Blob->String", since Char calls itself "String" there.
  throw EQvlEngine(kMsgTypeMismatch, String(FromType->QplName()) + u"->" + ToType->QplName());
}

void TQvlDataType::RaiseNotNullable(StringView Name) { throw EQvlEngine(kMsgNullNotAllowed, Name); }

void TQvlDataType::RaisePlain(StringView Text) { throw Exception(String(Text)); }

// Compares the code as the value reports it through Code(), not the raw ColumnType field, which
// can hold a reference code.
bool TQvlDataType::IsTypeOf(const TQvlDataValue& Value) const {
  return Value.Code() == FColumnType;
}

const TQvlDataType* TQvlDataType::GetNullableType(bool Nullable) const {
  // Returning this keeps the very object. The general route below goes through GetDataType, which
  // knows no length, items, precision or scale, so a family with such parameters has to override
  // this method to keep them.
  if (Nullable == FNullable) return this;
  return GetDataType(FColumnType, Nullable, FLevel);
}

const TQvlDataType* TQvlDataType::GetLevelType(int16_t Level) const {
  if (Level == FLevel) return this;
  return GetDataType(FColumnType, FNullable, Level);
}

void TQvlDataType::DoneValue(TQvlDataValue& ThisValue) const { InitValue(ThisValue); }

// From here to GetBytes are the defaults of the value accessors. A family overrides those its
// values support; a call to one it left alone ends in an exception instead of a made-up value. The
// getters have no return statement because RaisePlain does not come back.
void TQvlDataType::SetInteger(TQvlDataValue&, int64_t) const {
  RaisePlain(u"Cannot assign integer.");
}
int64_t TQvlDataType::GetInteger(const TQvlDataValue&) const { RaisePlain(u"Is not an integer."); }

void TQvlDataType::SetDouble(TQvlDataValue&, double) const { RaisePlain(u"Cannot assign double."); }
// Raises the engine's type mismatch instead of a plain Exception, with a text such as
// "Blob->Double". A caller that tells errors apart by class sees a difference from the accessors
// around it.
double TQvlDataType::GetDouble(const TQvlDataValue&) const {
  throw EQvlEngine(kMsgTypeMismatch, QplName() + u"->Double");
}

void TQvlDataType::SetGuid(TQvlDataValue&, const TGUID&) const {
  RaisePlain(u"Cannot assign GUID.");
}
TGUID TQvlDataType::GetGuid(const TQvlDataValue&) const { RaisePlain(u"Is not a GUID."); }

void TQvlDataType::SetTime(TQvlDataValue&, int64_t) const { RaisePlain(u"Cannot assign time."); }
int64_t TQvlDataType::GetTime(const TQvlDataValue&) const { RaisePlain(u"Is not a time."); }

void TQvlDataType::SetDate(TQvlDataValue&, int32_t) const { RaisePlain(u"Cannot assign date."); }
int32_t TQvlDataType::GetDate(const TQvlDataValue&) const { RaisePlain(u"Is not a date."); }

void TQvlDataType::SetTimeStamp(TQvlDataValue&, const TQvlTimeStamp&) const {
  RaisePlain(u"Cannot assign time stamp.");
}
// Also a type mismatch, but built from the SQL name: for a Blob the text is
// "LONGVARBINARY->DateTime".
TQvlTimeStamp TQvlDataType::GetTimeStamp(const TQvlDataValue&) const {
  throw EQvlEngine(kMsgTypeMismatch, SqlName() + u"->" + u"DateTime");
}

// Forwards to the overload with pointer and length, which is the one families override. The length
// is narrowed to 32 bits, so Str must not be longer than INT32_MAX.
void TQvlDataType::SetAnsiString(TQvlDataValue& ThisValue, std::string_view Str) const {
  SetAnsiString(ThisValue, Str.data(), static_cast<int32_t>(Str.size()));
}
void TQvlDataType::SetAnsiString(TQvlDataValue&, const char*, int32_t) const {
  RaisePlain(u"Cannot assign ANSI string.");
}
void TQvlDataType::SetAnsiStringRef(TQvlDataValue&, const char*) const {
  RaisePlain(u"Cannot assign ANSI string reference.");
}
AnsiString TQvlDataType::GetAnsiString(const TQvlDataValue&) const {
  RaisePlain(u"Is not an ANSI string.");
}
const char* TQvlDataType::GetPAnsiChar(const TQvlDataValue&) const {
  RaisePlain(u"Is not an ANSI string.");
}

// The same arrangement as for 8-bit text: families override the overload with pointer and length,
// and this one reaches it.
void TQvlDataType::SetWideString(TQvlDataValue& ThisValue, StringView Str) const {
  SetWideString(ThisValue, Str.data(), static_cast<int32_t>(Str.size()));
}
void TQvlDataType::SetWideString(TQvlDataValue&, const char16_t*, int32_t) const {
  RaisePlain(u"Cannot assign Unicode string.");
}
String TQvlDataType::GetWideString(const TQvlDataValue&) const {
  RaisePlain(u"Is not a wide string.");
}

void TQvlDataType::SetObject(TQvlDataValue&, void*) const { RaisePlain(u"Cannot assign object."); }
void* TQvlDataType::GetObject(const TQvlDataValue&) const { RaisePlain(u"Is not a class."); }

void TQvlDataType::SetBytes(TQvlDataValue&, const char*, const char*, int32_t, int32_t) const {
  RaisePlain(u"Cannot assign bytes.");
}
AnsiString TQvlDataType::GetBytes(const TQvlDataValue&) const { RaisePlain(u"Is not a binary."); }

// By default types compare within their own code, whatever their level, nullability or parameters.
bool TQvlDataType::CanCompareTo(const TQvlDataType* OtherType) const {
  return OtherType->ColumnType() == FColumnType;
}

int32_t TQvlDataType::CompareTo(const TQvlDataValue&, const TQvlDataValue&, const TQvlDataType*,
                                TStrCmpOptions) const {
  RaisePlain(u"Cannot compare these types");
}

// The default accepts the same type object, compared by pointer, and the string types when the
// conversion is explicit. Nothing converts into the NULL type. Families widen this by overriding
// it.
bool TQvlDataType::CanConvertTo(const TQvlDataType* OtherType, bool Explicitly) const {
  if (IsNullType(OtherType)) return false;
  return OtherType == this || (Explicitly && IsStringTypeCode(OtherType->ColumnType()));
}

bool TQvlDataType::CanConvertFrom(const TQvlDataType* OtherType, bool Explicitly) const {
  // A value of the NULL type can go wherever NULL can be stored, even implicitly.
  if (IsNullType(OtherType)) return FNullable;
  return OtherType == this || (Explicitly && IsStringTypeCode(OtherType->ColumnType()));
}

void TQvlDataType::ConvertTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue,
                             const TQvlDataType* OtherType) const {
  // NULL is handled first, so the branches below deal with a real value. A target that is not
  // nullable gets its default instead of an error.
  if (IsNull(ThisValue)) {
    OtherType->SetNullOrDefault(OtherValue);
  } else if (OtherType->ColumnType() == FColumnType) {
    // Tested before the string branch, so that Memo to Memo is a plain assignment and not a detour
    // through text.
    OtherType->Assign(OtherValue, ThisValue, this);
  } else if (IsStringTypeCode(OtherType->ColumnType())) {
    // The text goes through ConvertToString, which the source family must have overridden; the
    // base version raises.
    OtherType->SetWideString(OtherValue, ConvertToString(ThisValue));
  } else {
    RaiseTypeMismatch(this, OtherType);
  }
}

// The counterpart of ConvertTo, run by the target type. It has a branch more, for integers, which
// are read by GetInteger and stored by SetInteger; a target family takes part by overriding
// SetInteger or ConvertFromString.
void TQvlDataType::ConvertFrom(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                               const TQvlDataType* OtherType) const {
  if (OtherType->IsNull(OtherValue)) {
    SetNullOrDefault(ThisValue);
  } else if (OtherType->ColumnType() == FColumnType) {
    Assign(ThisValue, OtherValue, OtherType);
  } else if (IsIntegerTypeCode(OtherType->ColumnType())) {
    SetInteger(ThisValue, OtherType->GetInteger(OtherValue));
  } else if (IsStringTypeCode(OtherType->ColumnType())) {
    ConvertFromString(ThisValue, OtherType->ConvertToString(OtherValue));
  } else {
    // The source is named first, so the arguments are swapped compared with ConvertTo, where this
    // type is the source.
    RaiseTypeMismatch(OtherType, this);
  }
}

String TQvlDataType::ConvertToString(const TQvlDataValue&) const {
  throw EQvlEngine(kMsgUnknownError, u"Cannot convert to string");
}

// For a family without a text form to read, such as Blob, the message is "String->Blob".
void TQvlDataType::ConvertFromString(TQvlDataValue&, StringView) const {
  throw EQvlEngine(kMsgTypeMismatch, u"String->" + QplName());
}

// Null means that this side knows no common type; the static GetSuperType then asks the other
// side.
const TQvlDataType* TQvlDataType::GetSuperType(const TQvlDataType*) const { return nullptr; }

const TQvlDataType* TQvlDataType::GetResultDataType(TQvlDataUnaryOperator) const {
  return nullptr;
}

// Null means that this type does not take part in the operation. The static GetResultDataType and
// Calculate both rely on that answer, so a family that returns a type here must also override
// CalculateWith for the same operator and operands.
const TQvlDataType* TQvlDataType::GetResultDataTypeWith(TQvlDataBinaryOperator,
                                                        const TQvlDataType*,
                                                        const TQvlDataType*) const {
  return nullptr;
}

// Reached when a family promises a result type but does not implement the calculation.
void TQvlDataType::CalculateWith(TQvlDataBinaryOperator, const TQvlDataValue&,
                                 const TQvlDataValue&, TQvlDataValue&, const TQvlDataType*,
                                 const TQvlDataType*, const TQvlDataType*) const {
  RaisePlain(u"Cannot perform the operation on this data type.");
}

void TQvlDataType::CalculateWith(TQvlDataUnaryOperator, TQvlDataValue&, const TQvlDataValue&,
                                 const TQvlDataType*) const {
  RaisePlain(u"Cannot perform the operation on this data type.");
}

// The common way to store "no value": NULL where the type allows it, otherwise the family's
// default. For a Char that is not nullable, that is the character 0.
void TQvlDataType::SetNullOrDefault(TQvlDataValue& ThisValue) const {
  if (FNullable)
    SetNull(ThisValue);
  else
    GetDefault(ThisValue);
}

// ---------------------------------------------------------------------------
// The process-wide cache. Constant-initialised, so no static-initialisation
// order is involved; a cache still alive at exit is freed with the unit.

namespace {

constinit std::mutex gCacheGuard;
constinit std::unique_ptr<TQvlDataTypeCache> gCache;
// The started cache, read without the guard by every factory call.
constinit std::atomic<TQvlDataTypeCache*> gCachePtr{nullptr};

}  // namespace

int32_t TQvlDataTypeCache::Count() const {
  std::lock_guard lock(FLock);
  return FTypes.Count();
}

void InitializeDataTypes() {
  // The guard makes sure that two threads starting at once build one cache; the second finds
  // gCache set and does nothing. Repeated calls are harmless for the same reason.
  std::lock_guard lock(gCacheGuard);
  if (!gCache) {
    gCache = std::make_unique<TQvlDataTypeCache>();
    // Stored after the cache is fully built. The release here pairs with the acquire in
    // DataTypeCache, so a thread that sees the pointer also sees the finished object.
    gCachePtr.store(gCache.get(), std::memory_order_release);
  }
}

void FinalizeDataTypes() {
  // Declared outside the locked block so that the cache is destroyed when the function ends, after
  // the guard has been released. Factories must not be in use at that time: the reference
  // DataTypeCache gave them refers to the object freed here. A later factory call starts a new,
  // empty cache.
  std::unique_ptr<TQvlDataTypeCache> owned;
  {
    std::lock_guard lock(gCacheGuard);
    // Cleared before ownership moves, so that new calls stop finding the old cache first.
    gCachePtr.store(nullptr, std::memory_order_release);
    owned = std::move(gCache);
  }
}

TQvlDataTypeCache& DataTypeCache() {
  // The usual path takes no lock. The guard is needed just for the first call, or the first one
  // after FinalizeDataTypes.
  if (TQvlDataTypeCache* cache = gCachePtr.load(std::memory_order_acquire)) return *cache;
  InitializeDataTypes();
  return *gCachePtr.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// Factories

namespace {

// Matches a type by code, level and nullability alone.
auto SameKeys(int16_t ColumnType, bool Nullable, int16_t Level) {
  // Captures by value because the matcher runs after SameKeys has returned and its parameters are
  // gone.
  return [=](const TQvlDataType& Type) {
    return Type.ColumnType() == ColumnType && Type.Level() == Level &&
           Type.Nullable() == Nullable;
  };
}

// A new type of a family without parameters; none for a code no such family
// makes.
std::unique_ptr<TQvlDataType> NewPlainType(int16_t ColumnType, bool Nullable, int16_t Level) {
  // Tested ahead of the switch, since seven codes share this one class and the object has to be
  // told which of them it is.
  if (IsIntegerTypeCode(ColumnType))
    return std::make_unique<TQvlIntegerType>(ColumnType, Nullable, Level);
  switch (ColumnType) {
    case kQvlTypeChar:
      return std::make_unique<TQvlCharType>(Nullable, Level);
    case kQvlTypeRelation:
      return std::make_unique<TQvlRelationType>(Nullable, Level);
    case kQvlTypeGuid:
      return std::make_unique<TQvlGuidType>(Nullable, Level);
    case kQvlTypeNull:
      // Takes no nullability, as this type is always nullable.
      return std::make_unique<TQvlNullType>(Level);
    default:
      return nullptr;
  }
}

// GetStringType seen as a plain data type (the same object), for the
// factories here that hand a string type on.
const TQvlDataType* StringTypeOf(int16_t ColumnType, bool Nullable, int32_t MaxLength,
                                 StringView CollationName, int16_t Level) {
  return TQvlStringType::Obtain(ColumnType, Nullable, MaxLength, CollationName, Level);
}

}  // namespace

// Makes a type from code, nullability and level alone. Families with parameters get fixed ones:
// precision 4 for date and time types, length 0 for the memo types, size 0 for a Blob, scale 2 for
// a Float that is not cached yet. The codes that cannot do without a length or items give null, so
// callers must check the result.
const TQvlDataType* TQvlDataType::GetDataType(int16_t ColumnType, bool Nullable, int16_t Level) {
  switch (ColumnType) {
    case kQvlTypeString:
    case kQvlTypeEnum:
    case kQvlTypeWideString:
      return nullptr;  // they need a length or items
    case kQvlTypeDate:
    case kQvlTypeTime:
    case kQvlTypeDateTime:
      return GetDateTimeType(ColumnType, Nullable, kDefaultDateTimePrecision, Level);
    case kQvlTypeMemo:
    case kQvlTypeWideMemo:
      return StringTypeOf(ColumnType, Nullable, 0, u"", Level);
    case kQvlTypeBlob:
    // Passed on like a Blob, but TQvlBinaryType::Obtain answers null for any code other than Blob.
    case kNoTypeCode22:
      return GetBinaryType(ColumnType, Nullable, 0, Level);
    case kQvlTypeFloat:
      // The first cached Float of that level and nullability, whatever its
      // scale.
      return DataTypeCache().FindOrAdd(SameKeys(ColumnType, Nullable, Level), [&] {
        // Runs when no Float with these keys is cached. If one of scale 4 was made earlier, the
        // search above returns that one, so a caller that needs a certain scale must use
        // GetFloatType.
        return std::make_unique<TQvlFloatType>(ColumnType, Nullable, kDefaultFloatScale, Level);
      });
    case kQvlTypeNull:
      // Always nullable: a search for a non-nullable one would never match.
      Nullable = true;
      break;
    default:
      break;
  }
  // Lets through exactly the codes NewPlainType can make. Without this test an unknown code would
  // have the cache add a null type. A new family without parameters must be entered in both
  // places.
  if (ColumnType != kQvlTypeNull && ColumnType != kQvlTypeChar &&
      ColumnType != kQvlTypeRelation && ColumnType != kQvlTypeGuid &&
      !IsIntegerTypeCode(ColumnType))
    return nullptr;
  return DataTypeCache().FindOrAdd(SameKeys(ColumnType, Nullable, Level),
                                   [&] { return NewPlainType(ColumnType, Nullable, Level); });
}

// Works back from the size of a field in bytes to the length of the text in it; for codes other
// than String and WideString the size is ignored.
const TQvlDataType* TQvlDataType::GetDataType(int16_t ColumnType, bool Nullable, int32_t Size,
                                              int16_t Level) {
  int32_t maxLength = 0;
  if (ColumnType == kQvlTypeString) {
    // The bytes that are not text grow from 2 to 3 for a nullable field above 257 bytes, and from
    // 1 to 2 for one that is not nullable above 256. So a nullable field of 22 bytes holds 20
    // characters, one of 257 holds 255 and one of 259 holds 256; without NULL, 256 bytes give 255
    // and 258 give 256.
    if (Nullable)
      maxLength = Size <= 257 ? Size - 2 : Size - 3;
    else
      maxLength = Size <= 256 ? Size - 1 : Size - 2;
  } else if (ColumnType == kQvlTypeWideString) {
    // Here 3 or 2 bytes are not text, and each character takes two: a nullable field of 43 bytes
    // and a plain one of 42 both hold 20 characters.
    maxLength = Nullable ? (Size - 3) / 2 : (Size - 2) / 2;
  } else {
    return GetDataType(ColumnType, Nullable, Level);
  }
  return StringTypeOf(ColumnType, Nullable, maxLength, u"", Level);
}

const TQvlDataType* TQvlDataType::GetNullType(int16_t Level) {
  return GetDataType(kQvlTypeNull, true, Level);
}

// Unlike GetDataType, the scale is part of the key here, so each scale has its own object.
const TQvlDataType* TQvlDataType::GetFloatType(int16_t ColumnType, bool Nullable, int16_t Scale,
                                               int16_t Level) {
  if (ColumnType != kQvlTypeFloat) return nullptr;
  return DataTypeCache().FindOrAdd(
      [&](const TQvlDataType& Type) {
        // The keys are checked first: the cast is valid once the code is known to be Float.
        return SameKeys(ColumnType, Nullable, Level)(Type) &&
               static_cast<const TQvlFloatType&>(Type).Scale() == Scale;
      },
      [&] { return std::make_unique<TQvlFloatType>(ColumnType, Nullable, Scale, Level); });
}

const TQvlEnumType* TQvlDataType::GetEnumType(bool Nullable, bool Flags,
                                              std::span<const TQvlEnumItem> EnumItems,
                                              int16_t Level) {
  const TQvlDataType* type = DataTypeCache().FindOrAdd(
      [&](const TQvlDataType& Type) {
        // Must come before the cast below, as the cache also holds types of other families.
        if (!SameKeys(kQvlTypeEnum, Nullable, Level)(Type)) return false;
        const auto& enumType = static_cast<const TQvlEnumType&>(Type);
        // The items are part of the key: two enums share an object when their flags and items
        // agree.
        return enumType.Flags() == Flags && enumType.HasItems(EnumItems);
      },
      [&] { return std::make_unique<TQvlEnumType>(u"", Nullable, Flags, EnumItems, Level); });
  return static_cast<const TQvlEnumType*>(type);
}

const TQvlEnumType* TQvlDataType::GetEnumType(bool Nullable, bool Flags, StringView EnumNames,
                                              char16_t Separator, char16_t Quote,
                                              int16_t Level) {
  (void)Flags;  // items valued 1, 2, 3 ... are no bit flags
  std::vector<String> names;
  TQvlEnumType::CalcEnumNames(EnumNames, Separator, Quote, names);
  // Values are signed bytes: items 128 to 255 take -128 to -1; a 256th item
  // would take 0, which marks NULL.
  if (names.size() > 255) RaisePlain(u"Enum overflow");
  std::vector<TQvlEnumItem> items;
  items.reserve(names.size());
  // The position gives the value, starting at 1 because 0 stands for NULL: with the names A, B and
  // C, the item C gets 3. The names are moved out, so the list must not be read afterwards.
  for (size_t i = 0; i < names.size(); ++i)
    items.push_back(TQvlEnumItem{std::move(names[i]), static_cast<int8_t>(i + 1)});
  // Passes false whatever the caller asked for, so calls that differ in Flags alone find the same
  // type.
  return GetEnumType(Nullable, false, items, Level);
}

// --- Families with parameters: each family looks up its own cache keys ----

const TQvlDataType* TQvlDataType::GetDateTimeType(int16_t ColumnType, bool Nullable,
                                                  int16_t Precision, bool HasNullByte,
                                                  int16_t Level) {
  return TQvlDateTimeType::Obtain(ColumnType, Nullable, Precision, HasNullByte, Level);
}

const TQvlStringType* TQvlDataType::GetStringType(int16_t ColumnType, bool Nullable,
                                                  int32_t MaxLength, StringView CollationName,
                                                  int16_t Level) {
  return TQvlStringType::Obtain(ColumnType, Nullable, MaxLength, CollationName, Level);
}

const TQvlDataType* TQvlDataType::GetBinaryType(int16_t ColumnType, bool Nullable,
                                                int32_t MaxSize, int16_t Level) {
  return TQvlBinaryType::Obtain(ColumnType, Nullable, MaxSize, Level);
}

const TQvlDataType* TQvlDataType::GetVariableType(const TQvlDataType* DataType) {
  // Memo and WideMemo become unbounded String and WideString types of the
  // same collation.
  return TQvlStringType::VariableType(DataType);
}

// ---------------------------------------------------------------------------

const TQvlDataType* TQvlDataType::GetDateTimeType(int16_t ColumnType, bool Nullable,
                                                  int16_t Precision, int16_t Level) {
  // Of the date and time types, only a nullable Time gets a null byte by default; Date and
  // DateTime get none, in line with TypeNeedsNullByte. The overload with HasNullByte lets the
  // caller decide.
  return GetDateTimeType(ColumnType, Nullable, Precision, Nullable && ColumnType == kQvlTypeTime,
                         Level);
}

// Rounds a length up to a coarse step that grows with it: tens up to 100, hundreds up to 1000,
// thousands up to 10000, then the longest length of the family. So 25 becomes 30, 250 becomes 300
// and 1001 becomes 2000.
int32_t ApproxStringLength(int16_t ColumnType, int32_t MaxLength) {
  if (MaxLength <= 10) return 10;
  // One is taken off before the division so that exact multiples stay: 30 gives 29 / 10 * 10 + 10
  // = 30, while 31 gives 40.
  if (MaxLength <= 100) return (MaxLength - 1) / 10 * 10 + 10;
  if (MaxLength <= 1000) return (MaxLength - 1) / 100 * 100 + 100;
  if (MaxLength <= 10000) return (MaxLength - 1) / 1000 * 1000 + 1000;
  const int32_t longest = ColumnType == kQvlTypeWideString || ColumnType == kQvlTypeWideMemo
                              ? kMaxWideStringLength
                              : kMaxAnsiStringLength;
  // A length of 10001 becomes 16382 for the wide types and 32764 for the others; anything beyond
  // the longest gives 0 instead of a rounded length.
  return MaxLength <= longest ? longest : 0;
}

const TQvlStringType* TQvlDataType::GetApproxStringType(int16_t ColumnType, bool Nullable,
                                                        int32_t MaxLength,
                                                        StringView CollationName,
                                                        int16_t Level) {
  // Rounding keeps the number of cached types down: expression results of 21 to 30 characters all
  // ask for the same type of length 30.
  return GetStringType(ColumnType, Nullable, ApproxStringLength(ColumnType, MaxLength),
                       CollationName, Level);
}

// Maps a column's type to the type its value has in the procedural language. The results are
// nullable, apart from the one for Enum, and belong to kQvlValueLevel. Codes without a
// counterpart, such as Memo, Guid or RecordId, give null.
const TQvlDataType* TQvlDataType::GetQuorvelPLDataType(int16_t ColumnType) {
  switch (ColumnType) {
    case kQvlTypeString:
    case kQvlTypeWideString:
      // Both string codes get the shorter, wide limit of 16382.
      return StringTypeOf(ColumnType, true, kMaxWideStringLength, u"", kQvlValueLevel);
    case kQvlTypeInt16:
    case kQvlTypeByte:
    case kQvlTypeLongInt:
    case kQvlTypeInt64:
      // The four number codes are widened to Int64, so values of different integer columns have
      // one type in the language.
      return GetDataType(kQvlTypeInt64, true, kQvlValueLevel);
    case kQvlTypeFloat:
    case kQvlTypeBoolean:
    case kQvlTypeDate:
    case kQvlTypeBlob:
    case kQvlTypeTime:
    case kQvlTypeDateTime:
      return GetDataType(ColumnType, true, kQvlValueLevel);
    case kQvlTypeEnum:
      // An enum is handled as its number, in a Byte that is not nullable.
      return GetDataType(kQvlTypeByte, false, kQvlValueLevel);
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Generic dispatch

bool TQvlDataType::CanCompare(const TQvlDataType* DataType1, const TQvlDataType* DataType2) {
  // One willing side is enough, because Compare can run the comparison from either.
  return DataType1->CanCompareTo(DataType2) || DataType2->CanCompareTo(DataType1);
}

// The first type does the work if it can. Otherwise the second does it with the operands
// exchanged, and the result has to be turned round. Callers should ask CanCompare first: when
// neither side can, the second type's CompareTo is called all the same.
int32_t TQvlDataType::Compare(const TQvlDataValue& Value1, const TQvlDataValue& Value2,
                              const TQvlDataType* DataType1, const TQvlDataType* DataType2,
                              TStrCmpOptions Options) {
  if (DataType1->CanCompareTo(DataType2))
    return DataType1->CompareTo(Value1, Value2, DataType2, Options);
  const int32_t result = DataType2->CompareTo(Value2, Value1, DataType1, Options);
  if (result == kQvlCompareLess) return kQvlCompareGreater;
  if (result == kQvlCompareGreater) return kQvlCompareLess;
  // Equal and the NULL result mean the same in both directions and pass through unchanged.
  return result;
}

bool TQvlDataType::CanConvert(const TQvlDataType* FromDataType, const TQvlDataType* ToDataType,
                              bool Explicitly) {
  // Asks both sides, because a conversion may be known to just one of the families.
  return FromDataType->CanConvertTo(ToDataType, Explicitly) ||
         ToDataType->CanConvertFrom(FromDataType, Explicitly);
}

// A worked case: a Char goes into a Memo implicitly. The Char type accepts Memo values, so the
// first branch runs its ConvertTo; the codes differ and Memo is a string type, so the character is
// written as text. A NULL character becomes NULL in the Memo, or the Memo's default if that is not
// nullable.
void TQvlDataType::Convert(const TQvlDataValue& FromValue, TQvlDataValue& ToValue,
                           const TQvlDataType* FromDataType, const TQvlDataType* ToDataType,
                           bool Explicitly) {
  // Step 1 asks the source's CanConvertFrom, not its CanConvertTo: a source
  // type that accepts the target's values also converts into it.
  if (FromDataType->CanConvertFrom(ToDataType, Explicitly))
    FromDataType->ConvertTo(FromValue, ToValue, ToDataType);
  else if (ToDataType->CanConvertFrom(FromDataType, Explicitly))
    ToDataType->ConvertFrom(ToValue, FromValue, FromDataType);
  // Conversions that only the source knows (a date into Boolean or an
  // integer): CanConvert allows them, so Convert must carry them out.
  else if (FromDataType->CanConvertTo(ToDataType, Explicitly))
    FromDataType->ConvertTo(FromValue, ToValue, ToDataType);
  else
    RaiseTypeMismatch(FromDataType, ToDataType);
}

void TQvlDataType::Convert(TQvlDataValue& Value, const TQvlDataType* FromDataType,
                           const TQvlDataType* ToDataType, bool Explicitly) {
  // The result is built in a separate value, since source and target cannot share one while the
  // source is still being read. If the conversion raises, Value has not been changed.
  TQvlDataValue fresh;
  Convert(Value, fresh, FromDataType, ToDataType, Explicitly);
  // The old content must be cleared by the type it belongs to, before the new type writes into the
  // value.
  FromDataType->DoneValue(Value);
  ToDataType->CopyTo(fresh, Value);
  // Clears the temporary through its own type once the copy is made.
  ToDataType->DoneValue(fresh);
}

const TQvlDataType* TQvlDataType::GetSuperType(const TQvlDataType* DataType1,
                                               const TQvlDataType* DataType2) {
  // NULL fits any type that allows it, so the other type wins in its nullable form: NULL with a
  // Char that is not nullable gives the nullable Char. Two NULL types give the NULL type again.
  if (IsNullType(DataType1)) return DataType2->GetNullableType(true);
  if (IsNullType(DataType2)) return DataType1->GetNullableType(true);
  // The first type's answer is preferred when both have one. A Char that meets a String answers
  // with the String type itself, and the second side is not asked.
  if (const TQvlDataType* result = DataType1->GetSuperType(DataType2)) return result;
  return DataType2->GetSuperType(DataType1);
}

const TQvlDataType* TQvlDataType::GetResultDataType(TQvlDataBinaryOperator Op,
                                                    const TQvlDataType* DataType1,
                                                    const TQvlDataType* DataType2) {
  // The operand types are passed in their original order to both sides, so a type that answers for
  // the second operand can still tell left from right, which matters for operators such as
  // subtraction.
  if (const TQvlDataType* result = DataType1->GetResultDataTypeWith(Op, DataType1, DataType2))
    return result;
  return DataType2->GetResultDataTypeWith(Op, DataType1, DataType2);
}

void TQvlDataType::Calculate(TQvlDataBinaryOperator Op, const TQvlDataValue& DataValue1,
                             const TQvlDataValue& DataValue2, TQvlDataValue& ResultValue,
                             const TQvlDataType* DataType1, const TQvlDataType* DataType2,
                             const TQvlDataType* ResultType) {
  // Tries the operands in the same order as GetResultDataType, so the type that announced the
  // result is also the one that calculates it. Changing the order in one place alone would let a
  // different family do the work than the one that chose ResultType.
  for (const TQvlDataType* performer : {DataType1, DataType2}) {
    // The answer serves as a yes or no here; the result type itself comes from the caller.
    if (performer->GetResultDataTypeWith(Op, DataType1, DataType2)) {
      performer->CalculateWith(Op, DataValue1, DataValue2, ResultValue, DataType1, DataType2,
                               ResultType);
      return;
    }
  }
  RaisePlain(u"Cannot perform this operation on these data types.");
}

}  // namespace engine
