// Collection items, IDs, moves and held change notices.
#include "platform/data/Collection.h"

#include <algorithm>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"

namespace platform::data {

using platform::rtl::Format;

namespace {

[[noreturn]] void IndexError(int32_t index) {
  throw platform::rtl::EListError(Format(u"List index out of bounds (%d)", {index}));
}

}  // namespace

TCollectionItem::TCollectionItem(TCollection& collection) : FCollection(&collection) {}

int32_t TCollectionItem::Index() const { return FCollection->IndexOf(*this); }

void TCollectionItem::SetIndex(int32_t value) {
  // A linear search; -1 means the collection does not hold the item, for instance while it is
  // being deleted.
  const int32_t current = Index();
  if (current < 0) return;
  // In a collection of three, 7 becomes 2 and -1 becomes 0.
  value = std::clamp<int32_t>(value, 0, FCollection->Count() - 1);
  if (value != current) FCollection->Move(current, value);
}

String TCollectionItem::DisplayName() const { return String(); }

// The end of the chain for derived classes: an Assign that does not know the source type passes it
// on to here, and it throws.
void TCollectionItem::Assign(const TCollectionItem& source) {
  if (&source == this) return;
  throw platform::rtl::EConvertError(u"Cannot assign this item to a collection item");
}

void TCollectionItem::Changed() { FCollection->Changed(this); }

TCollection::TCollection(TItemFactory factory) : FFactory(std::move(factory)) {}

TCollection::~TCollection() {
  // Last first, so that a destructor that looks at the collection sees the
  // items before it intact.
  FByID.clear();
  while (!FItems.empty()) FItems.pop_back();
}

TCollectionItem& TCollection::Items(int32_t index) const {
  if (index < 0 || index >= Count()) IndexError(index);
  return *FItems[static_cast<size_t>(index)];
}

// Shared by Add and Insert, which guarantee a valid index. The ID comes from a counter that never
// goes back, so deleting items does not free their IDs.
TCollectionItem& TCollection::Attach(int32_t index) {
  std::unique_ptr<TCollectionItem> item = FFactory(*this);
  TCollectionItem& ref = *item;
  ref.FCollection = this;
  ref.FID = FNextID++;
  FItems.insert(FItems.begin() + index, std::move(item));
  FByID.emplace(ref.FID, &ref);
  // Sent only once list and map both contain the item, so a listener can look it up either way.
  Changed(nullptr);
  return ref;
}

TCollectionItem& TCollection::Add() { return Attach(Count()); }

TCollectionItem& TCollection::Insert(int32_t index) {
  // Count itself is allowed and appends.
  if (index < 0 || index > Count()) IndexError(index);
  return Attach(index);
}

void TCollection::Delete(int32_t index) {
  if (index < 0 || index >= Count()) IndexError(index);
  // Taken out of the list and the map before it is destroyed, so its destructor no longer finds it
  // in the collection. The notice follows last.
  std::unique_ptr<TCollectionItem> item = std::move(FItems[static_cast<size_t>(index)]);
  FItems.erase(FItems.begin() + index);
  FByID.erase(item->FID);
  item.reset();
  Changed(nullptr);
}

void TCollection::Clear() {
  if (FItems.empty()) return;
  // Turns the notices of the single deletions into one.
  BeginUpdate();
  while (!FItems.empty()) Delete(Count() - 1);
  EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int32_t id) const {
  const auto it = FByID.find(id);
  return it == FByID.end() ? nullptr : it->second;
}

int32_t TCollection::IndexOf(const TCollectionItem& item) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == &item) return static_cast<int32_t>(i);
  return -1;
}

void TCollection::Move(int32_t from, int32_t to) {
  if (from < 0 || from >= Count()) IndexError(from);
  if (to < 0 || to >= Count()) IndexError(to);
  if (from == to) return;
  std::unique_ptr<TCollectionItem> item = std::move(FItems[static_cast<size_t>(from)]);
  // The target counts as the position after removal: moving 0 to 2 in A, B, C leaves B, C and then
  // gives B, C, A.
  FItems.erase(FItems.begin() + from);
  FItems.insert(FItems.begin() + to, std::move(item));
  Changed(nullptr);
}

void TCollection::Assign(const TCollection& source) {
  if (&source == this) return;
  BeginUpdate();
  try {
    Clear();
    // If an item refuses its source, the items copied so far remain and the old ones are gone; the
    // handler below closes the update so that later notices are not held for good.
    for (int32_t i = 0; i < source.Count(); ++i) Add().Assign(source.Items(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::EndUpdate() {
  // A surplus call is ignored, so the count never becomes negative.
  if (FUpdateCount == 0) return;
  if (--FUpdateCount == 0 && FChangedInUpdate) {
    // Reset before the notice, so changes made by a listener in an update of its own are recorded
    // afresh.
    FChangedInUpdate = false;
    Update(nullptr);
  }
}

void TCollection::Update(TCollectionItem*) {}

void TCollection::Changed(TCollectionItem* item) {
  if (FUpdateCount > 0) {
    // Which item changed is not kept; the later notice carries nullptr.
    FChangedInUpdate = true;
    return;
  }
  Update(item);
}

void TNamedItem::SetName(StringView name) {
  // An exact comparison: a change of case alone still counts as a change, although Find ignores
  // case.
  if (name == FName) return;
  FName = String(name);
  Changed();
}

void TNamedItem::Assign(const TCollectionItem& source) {
  const auto* named = dynamic_cast<const TNamedItem*>(&source);
  if (named == nullptr) return TCollectionItem::Assign(source);
  SetName(named->FName);
}

TNamedItem* TDefCollection::Find(StringView name) const {
  const int32_t index = IndexOf(name);
  // Also nullptr if the item found is not a TNamedItem.
  return index < 0 ? nullptr : dynamic_cast<TNamedItem*>(&Items(index));
}

int32_t TDefCollection::IndexOf(StringView name) const {
  // With duplicate names the lowest index wins.
  for (int32_t i = 0; i < Count(); ++i)
    if (platform::rtl::SameText(Items(i).DisplayName(), name)) return i;
  return -1;
}

std::vector<String> TDefCollection::GetItemNames() const {
  std::vector<String> names;
  names.reserve(static_cast<size_t>(Count()));
  for (int32_t i = 0; i < Count(); ++i) names.push_back(Items(i).DisplayName());
  return names;
}

void TDefCollection::Update() {
  if (FUpdated) return;
  if (OnUpdateDefs) OnUpdateDefs(*this);
  // Set after the hook, so if that throws, the next call reads again. Without a hook the
  // definitions simply count as up to date.
  FUpdated = true;
}

// Receives the change notices of the base class; it is unrelated to the overload without
// parameters, which reads definitions.
void TDefCollection::Update(TCollectionItem* item) {
  if (OnChange) OnChange(*this, item);
}

}  // namespace platform::data
