// Ownership, names and free notifications of components.
#include "platform/data/Component.h"

#include <algorithm>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"

namespace platform::data {

using platform::rtl::Format;

namespace {

// Keeps a tree of components in which an owner holds its children through unique_ptr, next to a
// non-owning web of free notifications that can cross owners. Insertion and removal go through
// NotifyAll, while the destructor tells the linked components first and then empties the owned
// list itself. Names are compared among the children of one owner, so they are checked both when
// an owned component is renamed and when a named one is inserted. A link is stored on both sides,
// and dropping it has to clear both.
bool IsIdentifier(StringView name) {
  if (name.empty()) return true;
  auto letter = [](char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
  };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char16_t c) { return letter(c) || (c >= u'0' && c <= u'9'); });
}

}  // namespace

// Derived destructors have already run here, so a handler told of this component may compare the
// pointer but must not use it as its derived type.
TComponent::~TComponent() {
  FComponentState |= csDestroying;
  // Linked components forget this one before anything of it goes away.
  while (!FFreeNotifies.empty()) {
    // The entry leaves the list before the call and the loop rereads back() on each pass, so a
    // handler may unlink other components meanwhile.
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    other->DropFreeNotify(this);
    other->Notification(this, TOperation::opRemove);
  }
  // Owned components go last first; each is taken out of the list before it
  // is freed, so that its notifications never see a half-freed sibling.
  while (!FComponents.empty()) {
    std::unique_ptr<TComponent> component = std::move(FComponents.back());
    FComponents.pop_back();
    component->FOwner = nullptr;
    // The remaining siblings drop their references to it first.
    for (size_t i = 0; i < FComponents.size(); ++i)
      FComponents[i]->Notification(component.get(), TOperation::opRemove);
    // Its own destructor does the same for its children: with a first and a second child inserted,
    // the second and its whole subtree go before the first.
    component.reset();
  }
}

void TComponent::SetName(StringView name) {
  if (name == FName) return;
  if (!IsIdentifier(name))
    throw platform::rtl::Exception(
        Format(u"\"%s\" is not a valid component name", {String(name)}));
  // An empty name skips the search, so several siblings may be unnamed. A change of case only,
  // such as "Grid" to "GRID", finds the component itself and is let through.
  if (FOwner != nullptr && !name.empty()) {
    const TComponent* other = FOwner->FindComponent(name);
    if (other != nullptr && other != this)
      throw platform::rtl::Exception(
          Format(u"A component named %s already exists", {String(name)}));
  }
  FName = String(name);
}

TComponent* TComponent::Components(size_t index) const {
  if (index >= FComponents.size())
    throw platform::rtl::EListError(
        Format(u"List index out of bounds (%d)", {static_cast<int64_t>(index)}));
  return FComponents[index].get();
}

TComponent* TComponent::FindComponent(StringView name) const {
  // Without this test an empty name would match the first unnamed child.
  if (name.empty()) return nullptr;
  for (const auto& component : FComponents)
    if (platform::rtl::SameText(component->FName, name)) return component.get();
  return nullptr;
}

void TComponent::SetState(TComponentStateFlag flag, bool on) {
  if (on) FComponentState |= flag;
  else FComponentState &= static_cast<TComponentState>(~flag);
}

void TComponent::InsertComponent(std::unique_ptr<TComponent> component) {
  if (!component) return;
  if (component->FOwner != nullptr)
    throw platform::rtl::Exception(u"The component already has an owner");
  // SetName could not compare the name with these siblings while the component had no owner, so it
  // is checked on entry.
  if (!component->FName.empty() && FindComponent(component->FName) != nullptr)
    throw platform::rtl::Exception(
        Format(u"A component named %s already exists", {component->FName}));
  component->FOwner = this;
  // The move below empties component, and NotifyAll still needs the pointer.
  TComponent* raw = component.get();
  FComponents.push_back(std::move(component));
  NotifyAll(raw, TOperation::opInsert);
}

// Returns null for a component that is not owned here, which makes DestroyComponent do nothing for
// it.
std::unique_ptr<TComponent> TComponent::RemoveComponent(TComponent* component) {
  const auto it = std::find_if(FComponents.begin(), FComponents.end(),
                               [&](const auto& owned) { return owned.get() == component; });
  if (it == FComponents.end()) return nullptr;
  // Handlers run while the component is still alive and still has its owner set.
  NotifyAll(component, TOperation::opRemove);
  std::unique_ptr<TComponent> result = std::move(*it);
  FComponents.erase(std::find_if(FComponents.begin(), FComponents.end(),
                                 [](const auto& owned) { return owned == nullptr; }));
  result->FOwner = nullptr;
  return result;
}

// The owner hears first, then the other children; the component concerned is left out, as it is in
// the list during both insertion and removal.
void TComponent::NotifyAll(TComponent* component, TOperation operation) {
  Notification(component, operation);
  // Siblings learn of it too; a copy of the list keeps this safe when a
  // handler changes the owner's components.
  std::vector<TComponent*> siblings;
  siblings.reserve(FComponents.size());
  for (const auto& owned : FComponents)
    if (owned && owned.get() != component) siblings.push_back(owned.get());
  for (TComponent* sibling : siblings) sibling->Notification(component, operation);
}

void TComponent::FreeNotification(TComponent* other) {
  if (other == nullptr || other == this) return;
  // Each side is searched on its own, so linking the same pair again adds no second entry.
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), other) == FFreeNotifies.end())
    FFreeNotifies.push_back(other);
  if (std::find(other->FFreeNotifies.begin(), other->FFreeNotifies.end(), this) ==
      other->FFreeNotifies.end())
    other->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* other) {
  if (other == nullptr) return;
  DropFreeNotify(other);
  other->DropFreeNotify(this);
}

void TComponent::DropFreeNotify(TComponent* other) {
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), other),
                      FFreeNotifies.end());
}

// The flags are cleared before Loaded, so an override already sees a component that is no longer
// loading.
void TComponent::EndLoading() {
  SetState(csLoading, false);
  SetState(csReading, false);
  Loaded();
}

void TComponent::Notification(TComponent*, TOperation) {}

}  // namespace platform::data
