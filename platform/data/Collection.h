// Collections of the data-set framework: items with IDs that are never
// reused and are found through a map, change notices that an open update
// holds back to one, owned collections, named items and definition
// collections with a case-insensitive Find.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/rtl/String.h"

namespace platform::data {

using platform::rtl::String;
using platform::rtl::StringView;

class TCollection;
class TComponent;

class TCollectionItem {
 public:
  explicit TCollectionItem(TCollection& collection);
  virtual ~TCollectionItem() = default;
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;

  TCollection& Collection() const { return *FCollection; }
  // Unique within the collection for its whole life; never reused.
  int32_t ID() const { return FID; }
  int32_t Index() const;
  // Moves the item to a new position (clamped to the collection).
  void SetIndex(int32_t value);
  virtual String DisplayName() const;

  // Copies the properties of source; the base copies nothing and refuses
  // unrelated types.
  virtual void Assign(const TCollectionItem& source);

 protected:
  // Tells the collection that this item changed (held during an update).
  void Changed();

 private:
  friend class TCollection;
  TCollection* FCollection;
  int32_t FID = 0;
};

class TCollection {
 public:
  using TItemFactory = std::function<std::unique_ptr<TCollectionItem>(TCollection&)>;

  explicit TCollection(TItemFactory factory);
  virtual ~TCollection();
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // Raises EListError out of range.
  TCollectionItem& Items(int32_t index) const;
  TCollectionItem& Add();
  TCollectionItem& Insert(int32_t index);
  void Delete(int32_t index);
  void Clear();
  // Found through a map, so lookups by ID stay cheap in loops.
  TCollectionItem* FindItemID(int32_t id) const;
  int32_t IndexOf(const TCollectionItem& item) const;
  void Move(int32_t from, int32_t to);

  // Copies the items of source: cleared, then one new item per source item,
  // each assigned from it, inside one update.
  virtual void Assign(const TCollection& source);

  // While an update is open, change notices are held; the outermost
  // EndUpdate sends one notice for all of them.
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  int32_t UpdateCount() const { return FUpdateCount; }

  virtual TComponent* Owner() const { return nullptr; }

 protected:
  // The change notice: item is the changed item, or nullptr when the
  // collection as a whole changed (items added, deleted, moved, or held).
  virtual void Update(TCollectionItem* item);
  void Changed(TCollectionItem* item = nullptr);

 private:
  friend class TCollectionItem;
  TItemFactory FFactory;
  std::vector<std::unique_ptr<TCollectionItem>> FItems;
  std::unordered_map<int32_t, TCollectionItem*> FByID;
  int32_t FNextID = 0;
  int32_t FUpdateCount = 0;
  bool FChangedInUpdate = false;

  TCollectionItem& Attach(int32_t index);
};

// A collection with an owning component (which it does not own).
class TOwnedCollection : public TCollection {
 public:
  TOwnedCollection(TComponent* owner, TItemFactory factory)
      : TCollection(std::move(factory)), FOwner(owner) {}
  TComponent* Owner() const override { return FOwner; }

 private:
  TComponent* FOwner;
};

// An item with a name that is its display name.
class TNamedItem : public TCollectionItem {
 public:
  using TCollectionItem::TCollectionItem;
  const String& Name() const { return FName; }
  void SetName(StringView name);
  String DisplayName() const override { return FName; }
  void Assign(const TCollectionItem& source) override;

 private:
  String FName;
};

// Definitions of a data set (fields, indexes, ...): named items found
// case-insensitively, with an Updated flag and a hook that (re)reads them.
class TDefCollection : public TOwnedCollection {
 public:
  TDefCollection(TComponent* dataSet, TItemFactory factory)
      : TOwnedCollection(dataSet, std::move(factory)) {}

  TComponent* DataSet() const { return Owner(); }
  // Case-insensitive by display name; nullptr or -1 when absent.
  TNamedItem* Find(StringView name) const;
  int32_t IndexOf(StringView name) const;
  using TCollection::IndexOf;
  // Names of all items.
  std::vector<String> GetItemNames() const;

  bool Updated() const { return FUpdated; }
  void SetUpdated(bool value) { FUpdated = value; }
  // Reads the definitions through OnUpdateDefs when they are not up to date.
  void Update();
  std::function<void(TDefCollection&)> OnUpdateDefs;
  // Called for every change notice (the data set marks itself modified).
  std::function<void(TDefCollection&, TCollectionItem*)> OnChange;

 protected:
  void Update(TCollectionItem* item) override;

 private:
  bool FUpdated = false;
};

}  // namespace platform::data
