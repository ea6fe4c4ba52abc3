// Column definitions: the class by type code, field sizes by kind, the
// nullability and level changes, positions of a column list, and the
// in-process stream form.
#include "engine/storage/schema/QvlColumnDefs.h"

#include <algorithm>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/types/QvlDateTimeType.h"
#include "engine/storage/types/QvlEnumType.h"
#include "engine/storage/types/QvlFloatType.h"
#include "engine/storage/types/QvlStringType.h"
#include "platform/rtl/Exception.h"

namespace engine {

namespace rtl = platform::rtl;
using rtl::TStream;

namespace {

// Longest String and WideString a text column may have.
constexpr int32_t kMaxStringColumnLength = 32764;
constexpr int32_t kMaxWideStringColumnLength = 16382;
// The ANSI length prefix takes two bytes from this maximum length on.
constexpr int32_t kTwoByteLengthFrom = 256;
// Size of Memo, Blob and WideMemo fields: the block number.
constexpr int16_t kBlockRefSize = 4;
// Time precisions outside 1..4 count as minutes.
constexpr int16_t kDefaultTimePrecision = 2;

// Sorts out the types whose field in the record has the fixed size kBlockRefSize and no null byte.
// Size, null byte and class choice all depend on this test, so a new type of this kind has to be
// added here.
bool IsBlockColumn(int16_t code) {
  return code == kQvlTypeMemo || code == kQvlTypeBlob || code == kQvlTypeWideMemo;
}

// Gives null for a type that is not a string type, and for a null type as well. Callers turn that
// into 0 or an empty value instead of failing.
const TQvlStringType* AsStringType(const TQvlDataType* type) {
  return dynamic_cast<const TQvlStringType*>(type);
}

// --- little-endian values in streams ---------------------------------------

void WriteInt16(TStream& s, int16_t value) { WriteStreamWord(s, static_cast<uint16_t>(value)); }
void WriteInt32(TStream& s, int32_t value) { WriteStreamInt32(s, value); }

int16_t ReadInt16(TStream& s) { return static_cast<int16_t>(ReadStreamWord(s)); }

int32_t ReadInt32(TStream& s) {
  uint8_t b[4];
  s.ReadBuffer(b, 4);
  return TmkMemory::ReadInt32(b, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// TQvlColumnDef

TQvlColumnDef::TQvlColumnDef(String AName, const TQvlDataType* ADataType, uint32_t AOptions)
    : Name(std::move(AName)), DataType(ADataType), Options(AOptions) {
  // The general size. Text and time columns overwrite it in their own constructors, once their
  // length or precision is known.
  Size = BaseFieldSize();
}

// Written out because the calculation is owned by its column: the copy gets a clone of it, or null
// if there is none. DataType is only a pointer, so both columns refer to the same type object.
TQvlColumnDef::TQvlColumnDef(const TQvlColumnDef& Source)
    : Name(Source.Name),
      DataType(Source.DataType),
      Size(Source.Size),
      Options(Source.Options),
      Position(Source.Position),
      BaseRltnIdx(Source.BaseRltnIdx),
      BaseFieldNo(Source.BaseFieldNo),
      FCalculation(Source.FCalculation ? Source.FCalculation->Clone() : nullptr) {}

int16_t TQvlColumnDef::BaseFieldSize() const {
  return IsBlockColumn(DataType->ColumnType()) ? kBlockRefSize : DataType->DataSize();
}

// Picks the column class from the type code and settles the null byte flag from the type, whatever
// the caller passed in Options. A null type or a code that has no column gives a null result. Add
// turns that into an EQvlEngine and ReadColumnDef into an EReadError, so other callers must test
// for it too.
std::unique_ptr<TQvlColumnDef> TQvlColumnDef::CreateColumnDef(String Name,
                                                              const TQvlDataType* DataType,
                                                              uint16_t Options) {
  if (!DataType) return nullptr;
  // The flag starts as set and is removed below for block columns and for types without a null
  // byte. A column made from an untyped NULL skips that test and keeps it.
  uint32_t options = Options | kQvlColHasNullByte;
  if (DataType->ColumnType() == kQvlTypeNull) {
    // An untyped column (a NULL literal) becomes a nullable byte.
    DataType = TQvlDataType::GetDataType(kQvlTypeByte, true, DataType->Level());
  } else if (IsBlockColumn(DataType->ColumnType()) || !DataType->HasNullByte()) {
    options &= ~kQvlColHasNullByte;
  }
  // Read only after the replacement above, so that an untyped column is classed as a byte and not
  // by its former code.
  const int16_t code = DataType->ColumnType();
  if (code > kQvlTypeGuid || code == 14 || code == 15) return nullptr;
  // Types that need no more than name, type, options and size fall to the base class. Blob is one
  // of them and gets its 4 bytes from BaseFieldSize.
  switch (code) {
    case kQvlTypeChar:
    case kQvlTypeString:
    case kQvlTypeMemo:
    case kQvlTypeWideString:
    case kQvlTypeWideMemo:
      return std::make_unique<TQvlTextColumnDef>(std::move(Name), DataType, options);
    case kQvlTypeFloat:
      return std::make_unique<TQvlNumberColumnDef>(std::move(Name), DataType, options);
    case kQvlTypeEnum:
      return std::make_unique<TQvlEnumColumnDef>(std::move(Name), DataType, options);
    case kQvlTypeRecordId:
      return std::make_unique<TQvlRecordIdColumnDef>(std::move(Name), DataType, options);
    case kQvlTypeLink:
    case kQvlTypeRelation:
      return std::make_unique<TQvlAdlColumnDef>(std::move(Name), DataType, options);
    case kQvlTypeTime:
      return std::make_unique<TQvlTimeColumnDef>(std::move(Name), DataType, options);
    default:
      return std::make_unique<TQvlColumnDef>(std::move(Name), DataType, options);
  }
}

// Makes a text column whose collation name is given apart from the type. DataType must not be
// null, since it is used without a test.
std::unique_ptr<TQvlTextColumnDef> TQvlColumnDef::CreateStringColumnDef(
    String Name, const TQvlStringType* DataType, uint16_t Options, String CollationName) {
  uint32_t options = Options & ~kQvlColHasNullByte;
  // The same rule as in CreateColumnDef: the type decides on the null byte, and block columns have
  // none. A flag passed in by the caller was dropped in the line above.
  if (!IsBlockColumn(DataType->ColumnType()) && DataType->HasNullByte())
    options |= kQvlColHasNullByte;
  return std::make_unique<TQvlTextColumnDef>(std::move(Name), DataType, options,
                                             std::move(CollationName));
}

bool TQvlColumnDef::MayBeNullable(int16_t ColumnType, int16_t TableLevel) {
  // The qualifier is needed. Without it the name would find this method first, and the call would
  // recurse without end.
  return engine::MayBeNullable(ColumnType, TableLevel);
}

std::unique_ptr<TQvlColumnDef> TQvlColumnDef::Clone() const {
  return std::unique_ptr<TQvlColumnDef>(new TQvlColumnDef(*this));
}

// Swaps the type for its counterpart at the given level. The code is read from the new type, so
// the date test below works on what the column holds from now on. At level 5 a Date column keeps
// its null byte flag, at level 6 it loses it.
void TQvlColumnDef::SetTableLevel(int16_t Level) {
  DataType = DataType->GetLevelType(Level);
  const int16_t code = DataType->ColumnType();
  // Date and DateTime fields keep no null byte from level 6 on.
  if ((code == kQvlTypeDate || code == kQvlTypeDateTime) && Level > 5)
    Options &= ~kQvlColHasNullByte;
}

// The type is exchanged first because size and null byte are both taken from the new one. Being
// nullable and having a null byte are separate flags: a nullable Memo gets kQvlColNullable but no
// kQvlColHasNullByte. Size may change here while Position does not, so a column that is already in
// a list needs the positions after it calculated again.
void TQvlColumnDef::SetNullable(bool Value, int16_t /*TableLevel*/) {
  DataType = DataType->GetNullableType(Value);
  Size = BaseFieldSize();
  Options &= ~(kQvlColHasNullByte | kQvlColNullable);
  if (!Value) return;
  Options |= kQvlColNullable;
  if (!IsBlockColumn(DataType->ColumnType()) && DataType->HasNullByte())
    Options |= kQvlColHasNullByte;
}

String TQvlColumnDef::CalculationSource() const {
  return FCalculation ? FCalculation->Source() : String();
}

// Yields at most one purpose. A calculation on a column without kQvlColComputed is an initial
// value, and kQvlColComputedOnAppend counts only together with kQvlColComputed. Without a
// calculation the set is empty, whatever the options say.
TQvlCalculationPurposes TQvlColumnDef::CalculationPurposes() const {
  using P = TQvlCalculationPurpose;
  if (!FCalculation) return {};
  if ((Options & kQvlColComputed) == 0) return {P::clpInitialization};
  if ((Options & kQvlColComputedOnAppend) != 0) return {P::clpAppending};
  return {P::clpUpdating};
}

String TQvlColumnDef::Collation() const {
  const TQvlStringType* type = AsStringType(DataType);
  return type ? type->CollationName() : String();
}

uint32_t TQvlColumnDef::LocaleId() const {
  const TQvlStringType* type = AsStringType(DataType);
  return type ? type->LocaleId() : 0;
}

TStrCmpOptions TQvlColumnDef::StrCmpOptions() const {
  const TQvlStringType* type = AsStringType(DataType);
  return type ? type->StrCmpOptions() : TStrCmpOptions{};
}

// Stream form: Int32 type identity, Int32 name length, the name in UTF-16,
// Int32 options, Int16 size, then what the class adds.
void TQvlColumnDef::SaveToStream(TStream& S) const {
  // The type goes out as its place in the type cache, not as a description. The form can therefore
  // be read back only while the cache keeps the same order, which ties it to the running process.
  WriteInt32(S, static_cast<int32_t>(DataTypeIdentity(DataType)));
  WriteLongWideString(S, Name);
  WriteInt32(S, static_cast<int32_t>(Options));
  WriteInt16(S, Size);
}

// Starts at the name, not at the type identity that SaveToStream writes first. ReadColumnDef has
// to consume the identity beforehand, because it needs the type to choose the class.
void TQvlColumnDef::LoadFromStream(TStream& S) {
  Name = ReadLongWideString(S);
  Options = static_cast<uint32_t>(ReadInt32(S));
  Size = ReadInt16(S);
}

// Numbers the cached types from 1, so that 0 is free to mean no type. The third type in the cache
// has identity 3.
uint32_t TQvlColumnDef::DataTypeIdentity(const TQvlDataType* DataType) {
  if (!DataType) return 0;
  uint32_t place = 0;
  bool found = false;
  // The match counts the cached types in order; nothing is ever added.
  DataTypeCache().FindOrAdd(
      [&](const TQvlDataType& type) {
        ++place;
        return found = (&type == DataType);
      },
      [] { return std::unique_ptr<TQvlDataType>(); });
  // Without the found flag, a type that is not in the cache would be given the number of the last
  // one visited.
  return found ? place : 0;
}

// Reverse of DataTypeIdentity: it counts through the cache in the same order until the count
// equals Identity. Both must go on counting from 1, or saved columns would come back with a
// neighbouring type.
const TQvlDataType* TQvlColumnDef::DataTypeOfIdentity(uint32_t Identity) {
  if (Identity == 0) return nullptr;
  uint32_t place = 0;
  return DataTypeCache().FindOrAdd([&](const TQvlDataType&) { return ++place == Identity; },
                                   [] { return std::unique_ptr<TQvlDataType>(); });
}

// Reads one column in three steps: the identity gives the type, the type gives the class, and that
// class's LoadFromStream reads the rest. An identity of 0 or a type without a column class ends in
// EReadError.
std::unique_ptr<TQvlColumnDef> TQvlColumnDef::ReadColumnDef(TStream& S) {
  const TQvlDataType* type = DataTypeOfIdentity(static_cast<uint32_t>(ReadInt32(S)));
  // The empty name and the options 0 are placeholders. LoadFromStream replaces them, and the
  // calculated size too, with the saved values.
  std::unique_ptr<TQvlColumnDef> def = CreateColumnDef(String(), type, 0);
  if (!def) throw rtl::EReadError(u"Stream read error");
  def->LoadFromStream(S);
  return def;
}

// ---------------------------------------------------------------------------
// TQvlTextColumnDef

TQvlTextColumnDef::TQvlTextColumnDef(String AName, const TQvlDataType* ADataType,
                                     uint32_t AOptions)
    : TQvlColumnDef(std::move(AName), ADataType, AOptions) {
  const int16_t code = DataType->ColumnType();
  const int32_t maxLen = MaxLen();
  // The two limits keep the size within int16_t. A String of 32764 needs 32764 + 1 + 1 bytes and a
  // null byte, which is 32767; a WideString of 16382 needs 2 * 16382 + 2 and a null byte, again
  // 32767. Raising either limit would overflow the cast to Size below.
  if (code == kQvlTypeString && maxLen > kMaxStringColumnLength)
    throw EQvlEngine(kMsgStringLengthOutOfRange, {maxLen, 1, kMaxStringColumnLength});
  if (code == kQvlTypeWideString && maxLen > kMaxWideStringColumnLength)
    throw EQvlEngine(kMsgStringLengthOutOfRange, {maxLen, 1, kMaxWideStringColumnLength});
  if (const TQvlStringType* type = AsStringType(DataType)) FCollationName = type->CollationName();
  int32_t size = 0;
  switch (code) {
    case kQvlTypeChar:
      size = 1;
      break;
    case kQvlTypeString:
      // Characters plus the length prefix. A maximum length of 20 gives 21 bytes, 255 gives 256,
      // and 256 gives 258 because the prefix grows to two bytes.
      size = maxLen + 1 + (maxLen >= kTwoByteLengthFrom ? 1 : 0);
      break;
    case kQvlTypeWideString:
      // Two bytes for each character and two for the length, so a maximum length of 10 takes 22
      // bytes.
      size = 2 * maxLen + 2;
      break;
    default:  // Memo, WideMemo
      size = kBlockRefSize;
      break;
  }
  // The null byte comes on top of the sizes above: a String of 20 takes 22 bytes with it and 21
  // without.
  if (HasNullByte()) ++size;
  Size = static_cast<int16_t>(size);
}

TQvlTextColumnDef::TQvlTextColumnDef(String AName, const TQvlDataType* ADataType,
                                     uint32_t AOptions, String ACollationName)
    : TQvlTextColumnDef(std::move(AName), ADataType, AOptions) {
  // Replaces the name that the other constructor took from the type. The type itself stays as it
  // is.
  FCollationName = std::move(ACollationName);
}

std::unique_ptr<TQvlColumnDef> TQvlTextColumnDef::Clone() const {
  // Each derived class clones through its own copy constructor. The base version would cut the
  // copy down to a plain TQvlColumnDef and lose the added fields.
  return std::unique_ptr<TQvlColumnDef>(new TQvlTextColumnDef(*this));
}

// Gives 0 when the type is not a string type, so the length checks in the constructor let such a
// column pass.
int32_t TQvlTextColumnDef::MaxLen() const {
  const TQvlStringType* type = AsStringType(DataType);
  return type ? type->MaxLength() : 0;
}

// ---------------------------------------------------------------------------
// TQvlNumberColumnDef

std::unique_ptr<TQvlColumnDef> TQvlNumberColumnDef::Clone() const {
  return std::unique_ptr<TQvlColumnDef>(new TQvlNumberColumnDef(*this));
}

int16_t TQvlNumberColumnDef::Precision() const {
  const auto* type = dynamic_cast<const TQvlFloatType*>(DataType);
  return type ? type->Precision() : 0;
}

int16_t TQvlNumberColumnDef::Scale() const {
  const auto* type = dynamic_cast<const TQvlFloatType*>(DataType);
  return type ? type->Scale() : 0;
}

// Types are exchanged, not edited: the column is pointed at a float type with the new scale, while
// nullability and level are carried over from the present one.
void TQvlNumberColumnDef::SetScale(int16_t AScale) {
  DataType = TQvlDataType::GetFloatType(kQvlTypeFloat, Nullable(), AScale, DataType->Level());
}

// Precision and scale travel with the type; they are written for readers
// that show them and dropped when read back.
void TQvlNumberColumnDef::SaveToStream(TStream& S) const {
  TQvlColumnDef::SaveToStream(S);
  WriteInt32(S, Precision());
  WriteInt32(S, Scale());
}

void TQvlNumberColumnDef::LoadFromStream(TStream& S) {
  TQvlColumnDef::LoadFromStream(S);
  // The two values are read only to move the stream on. Left unread, they would be taken for the
  // start of whatever follows this column.
  ReadInt32(S);
  ReadInt32(S);
}

// ---------------------------------------------------------------------------
// TQvlTimeColumnDef

TQvlTimeColumnDef::TQvlTimeColumnDef(String AName, const TQvlDataType* ADataType,
                                     uint32_t AOptions)
    : TQvlColumnDef(std::move(AName), ADataType, AOptions) {
  int16_t precision = Precision();
  // A type without a usable precision, including the 0 that Precision returns for a type of
  // another class, is sized as minutes.
  if (precision < 1 || precision > 4) precision = kDefaultTimePrecision;
  // Precisions 1 and 2 fit in 2 bytes, 3 and 4 need 4. A column of precision 3 with a null byte is
  // thus 5 bytes long.
  Size = static_cast<int16_t>((precision <= 2 ? 2 : 4) + (HasNullByte() ? 1 : 0));
}

std::unique_ptr<TQvlColumnDef> TQvlTimeColumnDef::Clone() const {
  return std::unique_ptr<TQvlColumnDef>(new TQvlTimeColumnDef(*this));
}

int16_t TQvlTimeColumnDef::Precision() const {
  const auto* type = dynamic_cast<const TQvlDateTimeType*>(DataType);
  return type ? type->Precision() : 0;
}

void TQvlTimeColumnDef::SaveToStream(TStream& S) const {
  TQvlColumnDef::SaveToStream(S);
  WriteInt16(S, Precision());
}

void TQvlTimeColumnDef::LoadFromStream(TStream& S) {
  TQvlColumnDef::LoadFromStream(S);
  // Skips the precision, which the type already supplies, so that the stream stands at the end of
  // this column.
  ReadInt16(S);
}

// ---------------------------------------------------------------------------
// TQvlAdlColumnDef

TQvlAdlColumnDef::TQvlAdlColumnDef(String AName, const TQvlDataType* ADataType,
                                   uint32_t AOptions, String ALinkedTable)
    : TQvlColumnDef(std::move(AName), ADataType, AOptions), LinkedTable(std::move(ALinkedTable)) {}

TQvlAdlColumnDef::TQvlAdlColumnDef(const TQvlAdlColumnDef& Source)
    : TQvlColumnDef(Source), LinkedTable(Source.LinkedTable) {}

std::unique_ptr<TQvlColumnDef> TQvlAdlColumnDef::Clone() const {
  return std::unique_ptr<TQvlColumnDef>(new TQvlAdlColumnDef(*this));
}

// The linked table follows the common part. LoadFromStream must read in the same order, as the
// form has no field marks to go by.
void TQvlAdlColumnDef::SaveToStream(TStream& S) const {
  TQvlColumnDef::SaveToStream(S);
  WriteLongWideString(S, LinkedTable);
}

void TQvlAdlColumnDef::LoadFromStream(TStream& S) {
  TQvlColumnDef::LoadFromStream(S);
  LinkedTable = ReadLongWideString(S);
}

// ---------------------------------------------------------------------------
// TQvlRecordIdColumnDef

TQvlRecordIdColumnDef::TQvlRecordIdColumnDef(String AName, const TQvlDataType* ADataType,
                                             uint32_t AOptions)
    : TQvlColumnDef(std::move(AName), ADataType, AOptions) {}

// Gives the column an index specification and starts the numbering at 1.
TQvlRecordIdColumnDef::TQvlRecordIdColumnDef(String AName, const TQvlDataType* ADataType,
                                             uint32_t AOptions, String AIndexSpec)
    : TQvlColumnDef(std::move(AName), ADataType, AOptions),
      IndexSpec(std::move(AIndexSpec)),
      StartValue(1) {}

std::unique_ptr<TQvlColumnDef> TQvlRecordIdColumnDef::Clone() const {
  return std::unique_ptr<TQvlColumnDef>(new TQvlRecordIdColumnDef(*this));
}

void TQvlRecordIdColumnDef::SetUniqueIdInfo(bool Value) {
  if (Value)
    Options |= kQvlColUniqueIdInfo;
  else
    Options &= ~kQvlColUniqueIdInfo;
}

// The start value is not part of the form.
void TQvlRecordIdColumnDef::SaveToStream(TStream& S) const {
  TQvlColumnDef::SaveToStream(S);
  WriteLongWideString(S, IndexSpec);
}

// StartValue is not touched here, so a column that was read back has the one its constructor left.
void TQvlRecordIdColumnDef::LoadFromStream(TStream& S) {
  TQvlColumnDef::LoadFromStream(S);
  IndexSpec = ReadLongWideString(S);
}

// ---------------------------------------------------------------------------
// TQvlEnumColumnDef

TQvlEnumColumnDef::TQvlEnumColumnDef(String AName, StringView EnumNames, uint32_t AOptions,
                                     int16_t Level)
    : TQvlColumnDef(std::move(AName),
                    TQvlDataType::GetEnumType((AOptions & kQvlColNullable) != 0, false, EnumNames,
                                              u',', 0, Level),
                    AOptions) {}

std::unique_ptr<TQvlColumnDef> TQvlEnumColumnDef::Clone() const {
  return std::unique_ptr<TQvlColumnDef>(new TQvlEnumColumnDef(*this));
}

const TQvlEnumType* TQvlEnumColumnDef::EnumType() const {
  return dynamic_cast<const TQvlEnumType*>(DataType);
}

// Joins the item names in the order of their index, with the separator only between them: three
// items a, b and c with a comma give a,b,c. A type that is not an enum gives an empty text.
String TQvlEnumColumnDef::CalcEnumValueList(char16_t Separator) const {
  String list;
  const TQvlEnumType* type = EnumType();
  if (!type) return list;
  for (int32_t i = 0; i < type->ItemCount(); ++i) {
    if (i > 0) list += Separator;
    list += type->GetEnumName(i);
  }
  return list;
}

// Accepts a value in two forms. A single character with a code from 1 to 15 is the value itself,
// so the character with code 3 returns 3. Other text is looked up as an item name, including the
// digit 3, whose character code is 51. The result is 0 when no name matches, so callers can't tell
// an unknown name from a value of 0.
int16_t TQvlEnumColumnDef::GetEnumValue(StringView EnumText) const {
  if (EnumText.size() == 1 && EnumText[0] >= 1 && EnumText[0] <= 15)
    return static_cast<int16_t>(EnumText[0]);
  int32_t value = 0;
  const TQvlEnumType* type = EnumType();
  if (type && type->TryFindEnumValue(EnumText, value)) return static_cast<int16_t>(value);
  return 0;
}

// The item names are written for readers that show them; the type carries them.
void TQvlEnumColumnDef::SaveToStream(TStream& S) const {
  TQvlColumnDef::SaveToStream(S);
  const TQvlEnumType* type = EnumType();
  const int32_t count = type ? type->ItemCount() : 0;
  WriteInt16(S, static_cast<int16_t>(count));
  for (int32_t i = 0; i < count; ++i) WriteLongWideString(S, type->GetEnumName(i));
}

void TQvlEnumColumnDef::LoadFromStream(TStream& S) {
  TQvlColumnDef::LoadFromStream(S);
  // The names are read and dropped, as the type brings its own. A negative count can't come from a
  // list of names and is reported as a read error instead of being passed over as an empty list.
  const int16_t count = ReadInt16(S);
  if (count < 0) throw rtl::EReadError(u"Stream read error");
  for (int16_t i = 0; i < count; ++i) ReadLongWideString(S);
}

// ---------------------------------------------------------------------------
// TQvlColumnDefs

int32_t TQvlColumnDefs::Add(std::unique_ptr<TQvlColumnDef> ColumnDef) {
  // An empty pointer is refused before it gets into the list, because the other methods use the
  // entries without testing them.
  if (!ColumnDef) RaiseListIndexError(Count());
  const int32_t index = FColumns.Add(std::move(ColumnDef));
  // The new column needs its start, which depends on the column before it.
  CalcPositions(index);
  return index;
}

// Builds the column from its type and passes it to the other Add. Name is copied, not moved, into
// the call because the error message below still needs it.
int32_t TQvlColumnDefs::Add(String Name, const TQvlDataType* DataType, uint16_t Options) {
  std::unique_ptr<TQvlColumnDef> def = TQvlColumnDef::CreateColumnDef(Name, DataType, Options);
  if (!def) throw EQvlEngine(kMsgUnknownColumnType, StringView(Name));
  return Add(std::move(def));
}

void TQvlColumnDefs::Delete(int32_t Index) { FColumns.Delete(Index); }

void TQvlColumnDefs::Replace(int32_t Index, std::unique_ptr<TQvlColumnDef> ColumnDef) {
  if (!ColumnDef) RaiseListIndexError(Index);
  // The list takes over the new column. Its size may differ from that of the old one, so the
  // positions are calculated again from here to the end.
  FColumns.SetItem(Index, std::move(ColumnDef));
  CalcPositions(Index);
}

// Searches from the front, so the first of several columns with equal names is found. The result
// is -1 if there is none; nothing here or in Add prevents duplicates.
int32_t TQvlColumnDefs::Find(StringView Name) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (CompareTextBuiltIn(FColumns[i]->Name, Name) == 0) return i;
  return -1;
}

TQvlColumnDef* TQvlColumnDefs::FindFirst(int16_t ColumnType) const {
  for (TQvlColumnDef* def : FColumns)
    if (def->DataType->ColumnType() == ColumnType) return def;
  return nullptr;
}

// The end of the last column is the length of the record, which holds only while the positions are
// up to date. Sizes 4, 22 and 2 give positions 0, 4 and 26 and a record of 28 bytes.
int32_t TQvlColumnDefs::RecordSize() const {
  if (Count() == 0) return 0;
  const TQvlColumnDef* last = FColumns[Count() - 1];
  return last->Position + last->Size;
}

// Lays the columns end to end without gaps, starting at From. The position and size of the column
// before From are taken as correct, so From must not lie behind the first column that changed. A
// negative From counts as 0, and one past the end does nothing.
void TQvlColumnDefs::CalcPositions(int32_t From) {
  for (int32_t i = std::max(From, 0); i < Count(); ++i) {
    TQvlColumnDef* def = FColumns[i];
    def->Position = i == 0 ? 0 : FColumns[i - 1]->Position + FColumns[i - 1]->Size;
  }
}

}  // namespace engine
