// The field classes of the engine's data sets.
#include "engine/client/components/QvlFields.h"

#include "engine/client/components/QvlDataSet.h"

namespace engine::components {

using namespace platform::data;

namespace {
namespace qvl_fields {

// The engine data set of a link field, else nullptr.
TQvlDataSet* LinkDataSet(const TField& Field) {
  // The cast gives nullptr both for a field with no data set and for one owned by another kind of
  // data set, so one test covers both before the field type is asked for.
  auto* dataSet = dynamic_cast<TQvlDataSet*>(Field.DataSet());
  if (dataSet == nullptr || dataSet->FieldQvlType(Field) != TQvlDataType::dtLink) return nullptr;
  return dataSet;
}

}  // namespace qvl_fields
}  // namespace

// For a link field the integer is a record id and goes to the data set; any other string field
// takes the inherited conversion to text.
void TQvlStringField::SetAsInteger(int32_t Value) {
  if (TQvlDataSet* dataSet = qvl_fields::LinkDataSet(*this)) return dataSet->SetLinkData(*this, Value);
  TStringField::SetAsInteger(Value);
}

int32_t TQvlStringField::GetAsInteger() const {
  // GetLinkData takes a non-const field, hence the cast in this const getter.
  if (TQvlDataSet* dataSet = qvl_fields::LinkDataSet(*this)) return dataSet->GetLinkData(const_cast<TQvlStringField&>(*this));
  return TStringField::GetAsInteger();
}

void TQvlWideStringField::SetAsInteger(int32_t Value) {
  if (TQvlDataSet* dataSet = qvl_fields::LinkDataSet(*this)) return dataSet->SetLinkData(*this, Value);
  TWideStringField::SetAsInteger(Value);
}

int32_t TQvlWideStringField::GetAsInteger() const {
  if (TQvlDataSet* dataSet = qvl_fields::LinkDataSet(*this))
    return dataSet->GetLinkData(const_cast<TQvlWideStringField&>(*this));
  return TWideStringField::GetAsInteger();
}

void TQvlWideStringField::SetAsString(StringView Value) { TWideStringField::SetAsString(Value); }

// Forwards to the inherited SetAsString, just as SetAsString above does, so both setters store
// text by one route.
void TQvlWideStringField::SetAsWideString(StringView Value) { TWideStringField::SetAsString(Value); }

void TQvlLargeIntField::SetVarValue(const Variant& Value) { SetAsLargeInt(Value.AsInt64()); }

bool TQvlBlobField::IsWideMemo() const {
  auto* dataSet = dynamic_cast<TQvlDataSet*>(DataSet());
  return dataSet != nullptr && dataSet->FieldQvlType(*this) == TQvlDataType::dtWideMemo;
}

String TQvlBlobField::GetAsString() const {
  // Only wide memos take the UTF-16 route; every other blob keeps the inherited text conversion.
  if (IsWideMemo()) return GetAsWideString();
  return TBlobField::GetAsString();
}

void TQvlBlobField::SetAsString(StringView Value) {
  if (IsWideMemo()) return SetAsWideString(Value);
  TBlobField::SetAsString(Value);
}

String TQvlBlobField::GetAsWideString() const {
  auto* dataSet = dynamic_cast<TQvlDataSet*>(DataSet());
  if (dataSet == nullptr) return TBlobField::GetAsWideString();
  auto& self = const_cast<TQvlBlobField&>(*this);
  auto stream = dataSet->CreateBlobStream(self, TBlobStreamMode::bmRead);
  auto* blob = dynamic_cast<TQvlBlobStream*>(stream.get());
  // A stream of another class has no ReadWideString, so the result is then an empty text.
  if (blob == nullptr) return {};
  String text;
  blob->ReadWideString(text, static_cast<int32_t>(blob->GetSize()));
  return text;
}

void TQvlBlobField::SetAsWideString(StringView Value) {
  auto* dataSet = dynamic_cast<TQvlDataSet*>(DataSet());
  if (dataSet == nullptr) return TBlobField::SetAsWideString(Value);
  auto stream = dataSet->CreateBlobStream(*this, TBlobStreamMode::bmWrite);
  // WriteBuffer counts bytes, two per UTF-16 character: "abc" is sent as 6. An empty value still
  // opens the stream for writing but sends nothing.
  if (!Value.empty()) stream->WriteBuffer(Value.data(), static_cast<int32_t>(Value.size() * sizeof(char16_t)));
}

Variant TQvlBlobField::GetAsVariant() const {
  // Tested first so that a null blob stays a null variant and does not turn into an empty text.
  if (IsNull()) return Variant::Null();
  return IsWideMemo() ? Variant(GetAsWideString()) : Variant(GetAsString());
}

void TQvlBlobField::SetVarValue(const Variant& Value) {
  // The variant's type decides here, not the field's: a varOleStr value is written as UTF-16 even
  // when the field is no wide memo.
  if (Value.VarType() == platform::rtl::TVarType::varOleStr) return SetAsWideString(Value.AsString());
  TBlobField::SetVarValue(Value);
}

}  // namespace engine::components
