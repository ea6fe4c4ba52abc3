// TComponent: the base of the data-set framework's components. An owner
// holds its components and frees them in reverse order of insertion; free
// notifications tell linked components when one goes away, so that no
// reference outlives its target. No form streaming: the state flags say
// whether a component is being loaded, but nothing reads or writes forms.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/rtl/String.h"

namespace platform::data {

using platform::rtl::String;
using platform::rtl::StringView;

enum class TOperation { opInsert, opRemove };

// Component state flags (a set as a bit mask).
enum TComponentStateFlag : uint16_t {
  csLoading = 1 << 0,
  csReading = 1 << 1,
  csWriting = 1 << 2,
  csDestroying = 1 << 3,
  csDesigning = 1 << 4,
  csUpdating = 1 << 5,
};
using TComponentState = uint16_t;

class TComponent {
 public:
  TComponent() = default;
  // Frees the owned components (last first) and tells every component linked
  // by FreeNotification that this one is gone.
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  // Creates a component of type T owned by owner; the owner keeps it and the
  // returned pointer stays valid until the owner frees it.
  template <class T, class... Args>
  static T* CreateOwned(TComponent& owner, Args&&... args) {
    auto component = std::make_unique<T>(std::forward<Args>(args)...);
    T* result = component.get();
    owner.InsertComponent(std::move(component));
    return result;
  }

  const String& Name() const { return FName; }
  // Names must be empty or identifiers unique among the owner's components
  // (case-insensitive); raises EComponentError otherwise.
  virtual void SetName(StringView name);

  TComponent* Owner() const { return FOwner; }
  size_t ComponentCount() const { return FComponents.size(); }
  TComponent* Components(size_t index) const;
  TComponent* FindComponent(StringView name) const;

  TComponentState ComponentState() const { return FComponentState; }
  bool HasState(TComponentStateFlag flag) const { return (FComponentState & flag) != 0; }
  void SetState(TComponentStateFlag flag, bool on);

  // Takes ownership; the owner's components are told with opInsert.
  void InsertComponent(std::unique_ptr<TComponent> component);
  // Gives ownership back to the caller; components are told with opRemove.
  std::unique_ptr<TComponent> RemoveComponent(TComponent* component);
  // Frees an owned component now.
  void DestroyComponent(TComponent* component) { RemoveComponent(component).reset(); }

  // Links this component and other both ways: each is told (Notification with
  // opRemove) when the other is freed.
  void FreeNotification(TComponent* other);
  void RemoveFreeNotification(TComponent* other);

  // Marks loading done (clears csLoading and csReading) and calls Loaded.
  void EndLoading();

 protected:
  // Called when a linked or sibling component is inserted or removed;
  // overrides clear their references to a removed component.
  virtual void Notification(TComponent* component, TOperation operation);
  virtual void Loaded() {}
  // Called first in destruction, while the derived parts still exist.
  void Destroying() { FComponentState |= csDestroying; }

 private:
  String FName;
  TComponent* FOwner = nullptr;
  TComponentState FComponentState = 0;
  std::vector<std::unique_ptr<TComponent>> FComponents;
  std::vector<TComponent*> FFreeNotifies;

  void NotifyAll(TComponent* component, TOperation operation);
  void DropFreeNotify(TComponent* other);
};

}  // namespace platform::data
