// Field, index and check definitions.
#include "platform/data/DataDefs.h"

namespace platform::data {

namespace {

// Stores the definitions of fields, indexes and check constraints, with setters that call Changed
// only when the new value differs from the one held. The field setters share one compare-and-store
// template, while the others compare in place. Assign copies from an item of the same type and
// hands other types to the base class. Its copying, like the Add methods with several arguments,
// is bracketed by BeginUpdate and EndUpdate on the collection.
template <class T>
void SetAndNotify(T& field, const T& value, bool& changed) {
  if (field == value) return;
  field = value;
  changed = true;
}

}  // namespace

void TFieldDef::SetDataType(TFieldType value) {
  bool changed = false;
  SetAndNotify(FDataType, value, changed);
  if (changed) Changed();
}

void TFieldDef::SetSize(int32_t value) {
  bool changed = false;
  SetAndNotify(FSize, value, changed);
  if (changed) Changed();
}

void TFieldDef::SetPrecision(int32_t value) {
  bool changed = false;
  SetAndNotify(FPrecision, value, changed);
  if (changed) Changed();
}

void TFieldDef::SetRequired(bool value) {
  // Required has no storage of its own: one bit of the mask is set or cleared and the other
  // attributes stay. The casts are needed because the bit operators yield an int.
  SetAttributes(value ? static_cast<TFieldAttributes>(FAttributes | faRequired)
                      : static_cast<TFieldAttributes>(FAttributes & ~faRequired));
}

void TFieldDef::SetAttributes(TFieldAttributes value) {
  bool changed = false;
  SetAndNotify(FAttributes, value, changed);
  if (changed) Changed();
}

void TFieldDef::SetFieldNo(int32_t value) {
  bool changed = false;
  SetAndNotify(FFieldNo, value, changed);
  if (changed) Changed();
}

void TFieldDef::SetInternalCalcField(bool value) {
  bool changed = false;
  SetAndNotify(FInternalCalcField, value, changed);
  if (changed) Changed();
}

void TFieldDef::Assign(const TCollectionItem& source) {
  const auto* def = dynamic_cast<const TFieldDef*>(&source);
  if (def == nullptr) return TNamedItem::Assign(source);
  Collection().BeginUpdate();
  try {
    // The copy goes through the setters, so values that already match cause no Changed.
    SetName(def->Name());
    SetDataType(def->FDataType);
    SetSize(def->FSize);
    SetPrecision(def->FPrecision);
    SetAttributes(def->FAttributes);
    SetFieldNo(def->FFieldNo);
    SetInternalCalcField(def->FInternalCalcField);
  } catch (...) {
    // Each BeginUpdate needs its EndUpdate, also when a setter throws; the exception then goes on
    // to the caller.
    Collection().EndUpdate();
    throw;
  }
  Collection().EndUpdate();
}

// The function passed to the base creates the items, and the casts in Items, AddFieldDef and Find
// rely on it making TFieldDef objects.
TFieldDefs::TFieldDefs(TComponent* dataSet)
    : TDefCollection(dataSet, [](TCollection& c) { return std::make_unique<TFieldDef>(c); }) {}

TFieldDef& TFieldDefs::Add(StringView name, TFieldType dataType, int32_t size, bool required) {
  BeginUpdate();
  TFieldDef& def = AddFieldDef();
  def.SetName(name);
  def.SetDataType(dataType);
  def.SetSize(size);
  def.SetRequired(required);
  // The definition is already in the collection, so Count() includes it: the third one added gets
  // 3.
  def.SetFieldNo(Count());
  EndUpdate();
  return def;
}

void TIndexDef::SetFields(StringView value) {
  if (value == FFields) return;
  FFields = String(value);
  Changed();
}

void TIndexDef::SetDescFields(StringView value) {
  if (value == FDescFields) return;
  FDescFields = String(value);
  Changed();
}

void TIndexDef::SetExpression(StringView value) {
  if (value == FExpression) return;
  FExpression = String(value);
  // Emptying the expression leaves ixExpression as it was; SetOptions is the way to clear it.
  if (!FExpression.empty()) FOptions |= ixExpression;
  Changed();
}

void TIndexDef::SetOptions(TIndexOptions value) {
  if (value == FOptions) return;
  FOptions = value;
  Changed();
}

void TIndexDef::Assign(const TCollectionItem& source) {
  const auto* def = dynamic_cast<const TIndexDef*>(&source);
  if (def == nullptr) return TNamedItem::Assign(source);
  Collection().BeginUpdate();
  SetName(def->Name());
  // Writing the members directly skips the side effect of SetExpression, so the options arrive
  // exactly as in the source, and one Changed covers them together.
  FFields = def->FFields;
  FDescFields = def->FDescFields;
  FExpression = def->FExpression;
  FOptions = def->FOptions;
  Changed();
  Collection().EndUpdate();
}

TIndexDefs::TIndexDefs(TComponent* dataSet)
    : TDefCollection(dataSet, [](TCollection& c) { return std::make_unique<TIndexDef>(c); }) {}

TIndexDef& TIndexDefs::Add(StringView name, StringView fields, TIndexOptions options) {
  BeginUpdate();
  TIndexDef& def = AddIndexDef();
  def.SetName(name);
  // With ixExpression the argument fields holds an expression: a text such as UPPER(Name) goes to
  // Expression, and Fields stays empty.
  if ((options & ixExpression) != 0) def.SetExpression(fields);
  else def.SetFields(fields);
  // This replaces the whole mask, including the bit that SetExpression added; the bit survives
  // because options holds it in that case.
  def.SetOptions(options);
  EndUpdate();
  return def;
}

void TCheckConstraint::SetName(StringView value) {
  if (value == FName) return;
  FName = String(value);
  Changed();
}

void TCheckConstraint::SetImportedConstraint(StringView value) {
  if (value == FImportedConstraint) return;
  FImportedConstraint = String(value);
  Changed();
}

void TCheckConstraint::SetCustomConstraint(StringView value) {
  if (value == FCustomConstraint) return;
  FCustomConstraint = String(value);
  Changed();
}

void TCheckConstraint::SetErrorMessage(StringView value) {
  if (value == FErrorMessage) return;
  FErrorMessage = String(value);
  Changed();
}

void TCheckConstraint::SetFromDictionary(bool value) {
  if (value == FFromDictionary) return;
  FFromDictionary = value;
  Changed();
}

String TCheckConstraint::DisplayName() const {
  if (!FName.empty()) return FName;
  return FImportedConstraint.empty() ? FCustomConstraint : FImportedConstraint;
}

void TCheckConstraint::Assign(const TCollectionItem& source) {
  const auto* other = dynamic_cast<const TCheckConstraint*>(&source);
  if (other == nullptr) return TCollectionItem::Assign(source);
  Collection().BeginUpdate();
  // The members are written directly, so Changed is called once after the last of them, even when
  // the source held equal values.
  FName = other->FName;
  FImportedConstraint = other->FImportedConstraint;
  FCustomConstraint = other->FCustomConstraint;
  FErrorMessage = other->FErrorMessage;
  FFromDictionary = other->FFromDictionary;
  Changed();
  Collection().EndUpdate();
}

TCheckConstraints::TCheckConstraints(TComponent* owner)
    : TOwnedCollection(owner,
                       [](TCollection& c) { return std::make_unique<TCheckConstraint>(c); }) {}

void TCheckConstraints::Update(TCollectionItem*) {
  // The item is ignored: a listener learns that the collection changed, but not which constraint
  // did.
  if (OnChange) OnChange(*this);
}

}  // namespace platform::data
