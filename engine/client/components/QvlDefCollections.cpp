// Definition collections of the data-set components.
#include "engine/client/components/QvlDefCollections.h"

#include <memory>

#include "engine/client/components/QvlDatabase.h"
#include "platform/data/DbErrors.h"

namespace engine::components {

using platform::data::TFieldDef;
using platform::data::TFieldType;

namespace {

// Holds a collection's change notices for a scope.
class TUpdateScope {
 public:
  // Scopes nest on one collection: TQvlFieldDefs::Assign holds one while Clear and the items' own
  // Assign open theirs. The destructor ends the update on an exception too, and copying is barred
  // because a copy would call EndUpdate without a BeginUpdate of its own.
  explicit TUpdateScope(TCollection& Collection) : FCollection(Collection) { FCollection.BeginUpdate(); }
  ~TUpdateScope() { FCollection.EndUpdate(); }
  TUpdateScope(const TUpdateScope&) = delete;
  TUpdateScope& operator=(const TUpdateScope&) = delete;

 private:
  TCollection& FCollection;
};

// Given to shadows whose type comes from a framework ftAutoInc field, because a framework
// definition has no specification to copy.
constexpr StringView kAutoIncSpecification = u"$1";

// Specification means something else for other types, such as a value list or a linked table, so a
// collation may go there for these four text types alone.
bool TakesCollation(TQvlDataType DataType) {
  return DataType == TQvlDataType::dtString || DataType == TQvlDataType::dtMemo ||
         DataType == TQvlDataType::dtWideString || DataType == TQvlDataType::dtWideMemo;
}

}  // namespace

// ---- Per-table settings ----

void TQvlBaseTableDef::SetUseEditLocks(bool Value) {
  // An unchanged value returns early, so the engine is not asked to switch the locks again.
  if (Value == FUseEditLocks) return;
  FUseEditLocks = Value;
  // The cast gives null when the owner is not a database component; the value is then just stored.
  auto* database = dynamic_cast<TQvlDatabase*>(Collection().Owner());
  if (database != nullptr && database->Connected()) database->ApplyEditLocks(Name(), Value);
}

void TQvlBaseTableDef::Assign(const TCollectionItem& Source) {
  const auto* def = dynamic_cast<const TQvlBaseTableDef*>(&Source);
  // A source of another class goes to the base class, which decides what can be copied from it.
  if (def == nullptr) return TNamedItem::Assign(Source);
  TUpdateScope scope(Collection());
  // The name goes first: on a connected database SetUseEditLocks passes Name() to ApplyEditLocks,
  // and with the old name it would switch the locks of the wrong table.
  SetName(def->Name());
  SetUseEditLocks(def->UseEditLocks());
}

// The factory makes the items TQvlBaseTableDef objects, which the static_casts in Items and
// AddTableDef rely on.
TQvlBaseTableDefs::TQvlBaseTableDefs(TComponent* APersistent)
    : TOwnedCollection(APersistent,
                       [](TCollection& owner) { return std::make_unique<TQvlBaseTableDef>(owner); }) {}

TQvlBaseTableDef& TQvlBaseTableDefs::AddTableDef(StringView Name) {
  auto& def = static_cast<TQvlBaseTableDef&>(Add());
  def.SetName(Name);
  return def;
}

int32_t TQvlBaseTableDefs::IndexOf(StringView Name) const {
  // A linear scan in which the first match wins: with two entries of the same name, Find and
  // IndexOf give the one with the lower index.
  for (int32_t i = 0; i < TCollection::Count(); ++i)
    if (platform::rtl::SameText(Items(i).DisplayName(), Name)) return i;
  return -1;
}

TQvlBaseTableDef* TQvlBaseTableDefs::Find(StringView Name) const {
  const int32_t index = IndexOf(Name);
  return index < 0 ? nullptr : &Items(index);
}

// ---- Field definitions ----

TQvlFieldDef::TQvlFieldDef(TCollection& Collection) : TCollectionItem(Collection) {
  // Two ways to get a framework definition. With FBindID at 7, set by ShadowOf, the item adopts
  // definition 7 and FBase stays as it is; with -1, a new framework definition is added and its ID
  // kept.
  TQvlFieldDefs& owner = Owner();
  FFieldDefID = owner.FBindID >= 0 ? owner.FBindID : owner.FBase->AddFieldDef().ID();
  owner.FByDefID[FFieldDefID] = this;
}

TQvlFieldDef::~TQvlFieldDef() {
  TQvlFieldDefs& owner = Owner();
  // The entry is erased only if it still points to this item, so another shadow registered under
  // the same ID keeps its place.
  const auto it = owner.FByDefID.find(FFieldDefID);
  if (it != owner.FByDefID.end() && it->second == this) owner.FByDefID.erase(it);
  // While the owning collection is being destroyed the framework definition must stay, as it
  // belongs to the data set. Otherwise it goes with its shadow, unless it is already gone.
  if (owner.FDestroying) return;
  if (TFieldDef* def = FindFieldDef()) owner.FBase->Delete(def->Index());
}

TQvlFieldDefs& TQvlFieldDef::Owner() const { return static_cast<TQvlFieldDefs&>(Collection()); }

TFieldDef* TQvlFieldDef::FindFieldDef() const {
  // Looked up by ID on every call instead of keeping a pointer, since the data set can delete or
  // move framework definitions without telling the shadow. An ID survives a move, and a deleted
  // definition shows up as null.
  return static_cast<TFieldDef*>(Owner().FBase->FindItemID(FFieldDefID));
}

TFieldDef& TQvlFieldDef::FieldDef() const {
  TFieldDef* def = FindFieldDef();
  if (def == nullptr) platform::data::DatabaseError(u"FieldDef does not exist.");
  return *def;
}

const String& TQvlFieldDef::Name() const { return FieldDef().Name(); }
void TQvlFieldDef::SetName(StringView Value) { FieldDef().SetName(Value); }
int32_t TQvlFieldDef::Size() const { return FieldDef().Size(); }
void TQvlFieldDef::SetSize(int32_t Value) { FieldDef().SetSize(Value); }
int32_t TQvlFieldDef::Precision() const { return FieldDef().Precision(); }
void TQvlFieldDef::SetPrecision(int32_t Value) { FieldDef().SetPrecision(Value); }
bool TQvlFieldDef::Required() const { return FieldDef().Required(); }
void TQvlFieldDef::SetRequired(bool Value) { FieldDef().SetRequired(Value); }
TFieldType TQvlFieldDef::DataType() const { return FieldDef().DataType(); }
void TQvlFieldDef::SetDataType(TFieldType Value) { FieldDef().SetDataType(Value); }
int32_t TQvlFieldDef::FieldNo() const { return FieldDef().FieldNo(); }
void TQvlFieldDef::SetFieldNo(int32_t Value) { FieldDef().SetFieldNo(Value); }
platform::data::TFieldAttributes TQvlFieldDef::Attributes() const { return FieldDef().Attributes(); }
void TQvlFieldDef::SetAttributes(platform::data::TFieldAttributes Value) { FieldDef().SetAttributes(Value); }
bool TQvlFieldDef::InternalCalcField() const { return FieldDef().InternalCalcField(); }
void TQvlFieldDef::SetInternalCalcField(bool Value) { FieldDef().SetInternalCalcField(Value); }
int32_t TQvlFieldDef::Index() const { return FieldDef().Index(); }
// Moves the framework definition. The shadow keeps its own place in this collection, which does
// not matter because Items goes by framework order.
void TQvlFieldDef::SetIndex(int32_t Value) { Owner().MoveFieldDef(Index(), Value); }

String TQvlFieldDef::DisplayName() const {
  const TFieldDef* def = FindFieldDef();
  return def != nullptr ? def->DisplayName() : TCollectionItem::DisplayName();
}

TQvlDataType TQvlFieldDef::DataTypeQvl() const {
  // The stored engine type stands as long as it maps to the current framework type; deriving it
  // afresh each time would lose the choice between engine types that share one framework type.
  // After a change on the framework side it is derived again and stored, hence the mutable field.
  // Without a definition the last known type is returned.
  if (const TFieldDef* def = FindFieldDef(); def != nullptr && def->DataType() != QvlTypeToFieldType(FDataTypeQvl))
    FDataTypeQvl = FieldTypeToQvlType(def->DataType());
  return FDataTypeQvl;
}

void TQvlFieldDef::SetDataTypeQvl(TQvlDataType Value) {
  // Both sides are set together, so the next DataTypeQvl call finds them in agreement and keeps
  // Value.
  FDataTypeQvl = Value;
  FieldDef().SetDataType(QvlTypeToFieldType(Value));
}

void TQvlFieldDef::SetIsSpecial(bool Value) {
  // The other flag bits are kept: 0x0041 becomes 0x0001 when Value is false, and 0x0041 again when
  // it is true.
  FFieldFlags = Value ? static_cast<uint16_t>(FFieldFlags | kSpecialFlag)
                      : static_cast<uint16_t>(FFieldFlags & ~kSpecialFlag);
}

void TQvlFieldDef::Assign(const TCollectionItem& Source) {
  if (&Source == this) return;
  if (const auto* def = dynamic_cast<const TFieldDef*>(&Source)) {
    TUpdateScope scope(Collection());
    // FieldDef() raises before the first setter runs, so a missing definition leaves this item
    // unchanged.
    TFieldDef& own = FieldDef();
    own.SetName(def->Name());
    own.SetDataType(def->DataType());
    FDataTypeQvl = FieldTypeToQvlType(def->DataType());
    own.SetSize(def->Size());
    own.SetPrecision(def->Precision());
    own.SetAttributes(def->Attributes());
    own.SetInternalCalcField(def->InternalCalcField());
    // For other types the present specification stays, as do the calculation expression, initial
    // field number and flags, which a framework source does not have.
    if (def->DataType() == TFieldType::ftAutoInc) FSpecification = String(kAutoIncSpecification);
    return;
  }
  if (const auto* item = dynamic_cast<const TQvlFieldDef*>(&Source)) {
    TUpdateScope scope(Collection());
    const TFieldDef& from = item->FieldDef();
    TFieldDef& own = FieldDef();
    own.SetName(from.Name());
    own.SetDataType(from.DataType());
    // Read through the getter, so a source whose framework type was changed meanwhile hands over
    // its updated engine type.
    FDataTypeQvl = item->DataTypeQvl();
    own.SetSize(from.Size());
    own.SetPrecision(from.Precision());
    own.SetAttributes(from.Attributes());
    own.SetInternalCalcField(from.InternalCalcField());
    // The engine's own settings follow. BufferPos and BufferSize are left out because they
    // describe the record buffer of an opened data set, not the definition.
    FInitialFieldNo = item->FInitialFieldNo;
    FCalcExpression = item->FCalcExpression;
    FSpecification = item->FSpecification;
    FFieldFlags = item->FFieldFlags;
    return;
  }
  TCollectionItem::Assign(Source);
}

TQvlFieldDefs::TQvlFieldDefs(TComponent* AOwner, platform::data::TFieldDefs& FieldDefs)
    : TOwnedCollection(AOwner, [](TCollection& owner) { return std::make_unique<TQvlFieldDef>(owner); }),
      FBase(&FieldDefs) {}

// The framework definitions belong to the data set: they stay.
TQvlFieldDefs::~TQvlFieldDefs() {
  // The items are freed here and not left to the base destructor, because their destructors still
  // use FByDefID, FBase and FDestroying, which are gone once this body and the members'
  // destruction are over. The flag must be set before Clear, or the data set's definitions would
  // be deleted too.
  FDestroying = true;
  TCollection::Clear();
}

TQvlFieldDef& TQvlFieldDefs::ShadowOf(TFieldDef& Def) {
  // One shadow per framework ID: a known one is returned, so engine settings made on it earlier
  // are found again.
  if (const auto it = FByDefID.find(Def.ID()); it != FByDefID.end()) return *it->second;
  // FBindID carries the ID to the item's constructor, since TCollection::Add takes no arguments
  // for it.
  FBindID = Def.ID();
  TQvlFieldDef* item = nullptr;
  try {
    item = &static_cast<TQvlFieldDef&>(TCollection::Add());
  } catch (...) {
    // Without this reset, the next AddFieldDef would bind to this old ID instead of making a new
    // framework definition.
    FBindID = -1;
    throw;
  }
  FBindID = -1;
  item->FDataTypeQvl = FieldTypeToQvlType(Def.DataType());
  if (Def.DataType() == TFieldType::ftAutoInc) item->FSpecification = String(kAutoIncSpecification);
  return *item;
}

TQvlFieldDef& TQvlFieldDefs::Items(int32_t Index) { return ShadowOf(FBase->Items(Index)); }

TQvlFieldDef& TQvlFieldDefs::AddFieldDef() { return static_cast<TQvlFieldDef&>(TCollection::Add()); }

TQvlFieldDef& TQvlFieldDefs::Add(StringView Name, TQvlDataType DataTypeQvl, int32_t Size) {
  return Add(Name, DataTypeQvl, Size, false);
}

TQvlFieldDef& TQvlFieldDefs::Add(StringView Name, TQvlDataType DataTypeQvl, int32_t Size, bool Required) {
  TQvlFieldDef& item = AddFieldDef();
  item.SetName(Name);
  item.SetDataTypeQvl(DataTypeQvl);
  // A size of zero or less leaves the framework definition's size as it is.
  if (Size > 0) item.SetSize(Size);
  item.SetRequired(Required);
  return item;
}

TQvlFieldDef& TQvlFieldDefs::Add(StringView Name, TQvlDataType DataTypeQvl, int32_t Size, StringView Collation,
                                 bool Required) {
  TQvlFieldDef& item = Add(Name, DataTypeQvl, Size, Required);
  // For a type that takes no collation, the argument is dropped without an error.
  if (TakesCollation(DataTypeQvl)) item.SetSpecification(Collation);
  return item;
}

TQvlFieldDef* TQvlFieldDefs::Find(StringView Name) {
  // The search runs over the framework definitions, so fields added there directly are found as
  // well and get their shadow now.
  TFieldDef* def = FBase->Find(Name);
  return def == nullptr ? nullptr : &ShadowOf(*def);
}

TQvlFieldDef& TQvlFieldDefs::FieldByName(StringView Name) {
  TQvlFieldDef* item = Find(Name);
  if (item == nullptr) platform::data::DatabaseErrorFmt(u"Field %s not found", {Name});
  return *item;
}

int32_t TQvlFieldDefs::IndexOf(StringView AName) const { return FBase->IndexOf(AName); }

void TQvlFieldDefs::MoveFieldDef(int32_t Index, int32_t NewIndex) { FBase->Move(Index, NewIndex); }

void TQvlFieldDefs::SetFieldDef(int32_t Index, const TQvlFieldDef& Value) { Items(Index).Assign(Value); }

void TQvlFieldDefs::Clear() {
  TUpdateScope scope(*this);
  // Freeing a shadow also deletes its framework definition; the next step removes those that had
  // no shadow. With five definitions of which two have shadows, three are left after this step and
  // none after the next.
  TCollection::Clear();
  FBase->Clear();
}

TQvlFieldDef& TQvlFieldDefs::AddFrom(TQvlDataType DataTypeQvl, const TCollectionItem& Source) {
  TQvlFieldDef& item = AddFieldDef();
  item.SetDataTypeQvl(DataTypeQvl);
  item.Assign(Source);
  return item;
}

void TQvlFieldDefs::Assign(const TCollection& Source) {
  // Without this check, Clear would empty the source before it is read.
  if (&Source == this) return;
  if (const auto* defs = dynamic_cast<const TQvlFieldDefs*>(&Source)) {
    // Reading a shadow may make it: the source changes only in that cache.
    auto& source = const_cast<TQvlFieldDefs&>(*defs);
    TUpdateScope scope(*this);
    Clear();
    // Count and Items follow the source's framework definitions, so fields without a shadow are
    // copied too.
    for (int32_t i = 0; i < source.Count(); ++i) {
      TQvlFieldDef& item = source.Items(i);
      AddFrom(item.DataTypeQvl(), item);
    }
    return;
  }
  if (const auto* defs = dynamic_cast<const platform::data::TFieldDefs*>(&Source)) {
    TUpdateScope scope(*this);
    Clear();
    for (int32_t i = 0; i < defs->Count(); ++i) {
      const TFieldDef& def = defs->Items(i);
      AddFrom(FieldTypeToQvlType(def.DataType()), def);
    }
    return;
  }
  TOwnedCollection::Assign(Source);
}

// ---- Foreign keys ----

void TQvlForeignKeyDef::Assign(const TCollectionItem& Source) {
  const auto* def = dynamic_cast<const TQvlForeignKeyDef*>(&Source);
  if (def == nullptr) return TNamedItem::Assign(Source);
  // The scope and the copying are skipped when the source is this same definition.
  if (def == this) return;
  TUpdateScope scope(Collection());
  SetName(def->Name());
  FParentTableName = def->FParentTableName;
  FParentFields = def->FParentFields;
  FChildFields = def->FChildFields;
  FUpdateAction = def->FUpdateAction;
  FDeleteAction = def->FDeleteAction;
}

TQvlForeignKeyDefs::TQvlForeignKeyDefs(TComponent* ADataSet)
    : TDefCollection(ADataSet, [](TCollection& owner) { return std::make_unique<TQvlForeignKeyDef>(owner); }) {}

TQvlForeignKeyDef& TQvlForeignKeyDefs::Add() { return static_cast<TQvlForeignKeyDef&>(TCollection::Add()); }

TQvlForeignKeyDef& TQvlForeignKeyDefs::Add(StringView ParentTableName, StringView ParentFields,
                                           StringView ChildFields, TQvlForeignKeyAction UpdateAction,
                                           TQvlForeignKeyAction DeleteAction) {
  // The name is not among the arguments, so a caller that needs one sets it on the returned
  // definition.
  TQvlForeignKeyDef& def = Add();
  def.SetParentTableName(ParentTableName);
  def.SetParentFields(ParentFields);
  def.SetChildFields(ChildFields);
  def.SetUpdateAction(UpdateAction);
  def.SetDeleteAction(DeleteAction);
  return def;
}

// ---- Full-text indexes ----

void TQvlFulltextIndexDef::Assign(const TCollectionItem& Source) {
  const auto* def = dynamic_cast<const TQvlFulltextIndexDef*>(&Source);
  if (def == nullptr) return TNamedItem::Assign(Source);
  if (def == this) return;
  TUpdateScope scope(Collection());
  SetName(def->Name());
  FFields = def->FFields;
  FDictionary = def->FDictionary;
  FOptions = def->FOptions;
  FMinRelevance = def->FMinRelevance;
  FSeparators = def->FSeparators;
}

TQvlFulltextIndexDefs::TQvlFulltextIndexDefs(TComponent* ADataSet)
    : TDefCollection(ADataSet, [](TCollection& owner) { return std::make_unique<TQvlFulltextIndexDef>(owner); }) {}

TQvlFulltextIndexDef& TQvlFulltextIndexDefs::Add() {
  return static_cast<TQvlFulltextIndexDef&>(TCollection::Add());
}

TQvlFulltextIndexDef& TQvlFulltextIndexDefs::Add(StringView Fields, StringView Dictionary,
                                                 TQvlFulltextIndexOptions Options, int16_t MinRelevance) {
  // Name and Separators are not set here; the caller can set them on the returned definition.
  TQvlFulltextIndexDef& def = Add();
  def.SetFields(Fields);
  def.SetDictionary(Dictionary);
  def.SetOptions(Options);
  def.SetMinRelevance(MinRelevance);
  return def;
}

}  // namespace engine::components
