// Parameters, their collection and the parameter parse of SQL texts.
#include "platform/data/Params.h"

#include <unicode/uchar.h>

#include "platform/data/DbErrors.h"

namespace platform::data {

using platform::rtl::TVarType;

namespace {

// Holds the values that go into SQL statements and turns named markers in a statement into
// positional ones. A typed setter fixes the data type first and then goes through SetValue, which
// derives a type from the variant only while none is known. ParseSQL scans the text once and can
// fill the collection on the way. It shares the linear, case-insensitive FindParam with
// ParamByName and AssignValues, so the first of several equal names is the one found.
TFieldType FieldTypeOf(TVarType type) {
  switch (type) {
    case TVarType::varSmallint: case TVarType::varShortInt: return TFieldType::ftSmallint;
    case TVarType::varInteger: return TFieldType::ftInteger;
    case TVarType::varByte: return TFieldType::ftByte;
    case TVarType::varWord: return TFieldType::ftWord;
    case TVarType::varLongWord: case TVarType::varInt64: case TVarType::varUInt64:
      return TFieldType::ftLargeint;
    case TVarType::varSingle: case TVarType::varDouble: return TFieldType::ftFloat;
    case TVarType::varCurrency: return TFieldType::ftCurrency;
    case TVarType::varDate: return TFieldType::ftDateTime;
    case TVarType::varBoolean: return TFieldType::ftBoolean;
    case TVarType::varString: return TFieldType::ftString;
    case TVarType::varOleStr: case TVarType::varUString: return TFieldType::ftWideString;
    case TVarType::varByteArray: return TFieldType::ftBlob;
    default: return TFieldType::ftUnknown;
  }
}

// Tests a single UTF-16 unit, so accented letters and digits of other scripts count, while a
// surrogate half ends a name.
bool IsNameChar(char16_t c) { return c == u'_' || u_isalnum(c); }

}  // namespace

void TParam::SetName(StringView value) {
  // The comparison is exact, so a change from "id" to "ID" is stored and reported through Changed.
  if (value == FName) return;
  FName = String(value);
  Changed();
}

void TParam::SetDataType(TFieldType value) {
  if (value == FDataType) return;
  FDataType = value;
  Changed();
}

void TParam::SetValue(Variant value) {
  // A type once known is kept, whatever the later values are. A null value gives no hint, so the
  // type stays unknown until a real value comes. The type must be read before the move below
  // empties the argument.
  if (FDataType == TFieldType::ftUnknown && !value.IsClear())
    FDataType = FieldTypeOf(value.VarType());
  FValue = std::move(value);
  // A null passed here counts as bound too, which sets it apart from Clear.
  FBound = true;
}

void TParam::Clear() {
  FValue = Variant::Null();
  FBound = false;
}

void TParam::SetAsString(StringView value) {
  FDataType = TFieldType::ftString;
  SetValue(String(value));
}

void TParam::SetAsWideString(StringView value) {
  FDataType = TFieldType::ftWideString;
  SetValue(String(value));
}

void TParam::SetAsInteger(int32_t value) {
  FDataType = TFieldType::ftInteger;
  SetValue(value);
}

void TParam::SetAsSmallInt(int16_t value) {
  FDataType = TFieldType::ftSmallint;
  SetValue(value);
}

void TParam::SetAsLargeInt(int64_t value) {
  FDataType = TFieldType::ftLargeint;
  SetValue(value);
}

void TParam::SetAsFloat(double value) {
  FDataType = TFieldType::ftFloat;
  SetValue(value);
}

void TParam::SetAsCurrency(double value) {
  FDataType = TFieldType::ftCurrency;
  SetValue(Variant::FromCurrency(value));
}

void TParam::SetAsBoolean(bool value) {
  FDataType = TFieldType::ftBoolean;
  SetValue(value);
}

void TParam::SetAsDate(platform::rtl::TDateTime value) {
  // Dates, times and date-times are all stored through FromDate; only the data type set here tells
  // them apart.
  FDataType = TFieldType::ftDate;
  SetValue(Variant::FromDate(value));
}

void TParam::SetAsTime(platform::rtl::TDateTime value) {
  FDataType = TFieldType::ftTime;
  SetValue(Variant::FromDate(value));
}

void TParam::SetAsDateTime(platform::rtl::TDateTime value) {
  FDataType = TFieldType::ftDateTime;
  SetValue(Variant::FromDate(value));
}

void TParam::SetAsBlob(std::vector<uint8_t> bytes) {
  FDataType = TFieldType::ftBlob;
  SetValue(Variant::FromBytes(std::move(bytes)));
}

// Writes the members directly instead of using SetValue, so the field's type replaces a type set
// earlier.
void TParam::AssignField(const IField& field) {
  if (FName.empty()) FName = field.FieldName();
  FDataType = field.DataType();
  FSize = field.Size();
  Variant value = field.Value();
  // An empty variant becomes Null, so a field without a value still gives a bound null.
  FValue = value.IsEmpty() ? Variant::Null() : std::move(value);
  FBound = true;
}

void TParam::Assign(const TCollectionItem& source) {
  const auto* other = dynamic_cast<const TParam*>(&source);
  // A source of another class is left to the base class to handle.
  if (other == nullptr) return TCollectionItem::Assign(source);
  if (other == this) return;
  FName = other->FName;
  FDataType = other->FDataType;
  FParamType = other->FParamType;
  FSize = other->FSize;
  FBound = other->FBound;
  FValue = other->FValue;
  Changed();
}

// The factory makes each new item a TParam; the unchecked casts in Items and AddParam rely on
// that.
TParams::TParams(TComponent* owner)
    : TOwnedCollection(owner, [](TCollection& c) { return std::make_unique<TParam>(c); }) {}

// Does not look for an existing parameter of that name; ParseSQL does so before calling.
TParam& TParams::CreateParam(TFieldType dataType, StringView name, TParamType paramType) {
  TParam& param = AddParam();
  param.SetName(name);
  param.SetDataType(dataType);
  param.SetParamType(paramType);
  return param;
}

TParam* TParams::FindParam(StringView name) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (platform::rtl::SameText(Items(i).Name(), name)) return &Items(i);
  return nullptr;
}

TParam& TParams::ParamByName(StringView name) const {
  TParam* param = FindParam(name);
  // The dereference below relies on this call raising and not returning.
  if (param == nullptr) DatabaseErrorFmt(SParameterNotFound, {String(name)}, Owner());
  return *param;
}

void TParams::AssignValues(const TParams& source) {
  if (&source == this) return;
  for (int32_t i = 0; i < source.Count(); ++i) {
    TParam* target = FindParam(source.Items(i).Name());
    // Assign copies more than the value: type, direction, size, bound flag and the spelling of the
    // name come along. If source holds a name twice, the later one wins.
    if (target != nullptr) target->Assign(source.Items(i));
  }
}

bool TParams::IsEqual(const TParams& other) const {
  if (Count() != other.Count()) return false;
  for (int32_t i = 0; i < Count(); ++i) {
    const TParam& a = Items(i);
    const TParam& b = other.Items(i);
    // Names are compared with case here, unlike in FindParam. Size and the bound flag do not
    // count.
    if (a.Name() != b.Name() || a.DataType() != b.DataType() ||
        a.ParamType() != b.ParamType() || !(a.Value() == b.Value()))
      return false;
  }
  return true;
}

String TParams::ParseSQL(StringView sql, bool create) {
  String result;
  // Enough for the whole result, since a marker of at least two characters shrinks to one.
  result.reserve(sql.size());
  char16_t closer = 0;  // the character that ends the quoted part we are in
  size_t i = 0;
  while (i < sql.size()) {
    const char16_t c = sql[i];
    if (closer != 0) {
      if (c == closer) closer = 0;  // a doubled quote re-opens at once
      result += c;
      ++i;
      continue;
    }
    // The opening character is not a colon, so the next test copies it to the result.
    if (c == u'\'' || c == u'"') closer = c;
    else if (c == u'[') closer = u']';
    // A colon stays as text at the end or before a character that cannot be in a name, as in "x :=
    // 1".
    if (c != u':' || i + 1 >= sql.size() || !IsNameChar(sql[i + 1])) {
      result += c;
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < sql.size() && IsNameChar(sql[end])) ++end;
    const StringView name = sql.substr(i + 1, end - i - 1);
    // For "a = :Id or b = :id" the result is "a = ? or b = ?", and one parameter, named "Id", is
    // created.
    if (create && FindParam(name) == nullptr)
      CreateParam(TFieldType::ftUnknown, name, TParamType::ptInput);
    result += u'?';
    i = end;
  }
  return result;
}

}  // namespace platform::data
