// Definitions of a data set's structure: field definitions, index
// definitions and check constraints, each in its own collection.
#pragma once

#include <cstdint>

#include "platform/data/Collection.h"
#include "platform/data/FieldTypes.h"

namespace platform::data {

// Describes a data set's structure as three kinds of collection items, each with a collection
// class that gives typed access to it. The items hold plain values behind setters that report
// changes, and they do not check one value against another. The collections add no storage for
// items: they cast what the base collection returns, which is valid because their constructors
// pass a function that creates the matching type.
class TFieldDef : public TNamedItem {
 public:
  using TNamedItem::TNamedItem;

  TFieldType DataType() const { return FDataType; }
  // Changing the type leaves size and precision as they are, so a caller that switches types sets
  // those as well.
  void SetDataType(TFieldType value);
  int32_t Size() const { return FSize; }
  void SetSize(int32_t value);
  int32_t Precision() const { return FPrecision; }
  void SetPrecision(int32_t value);
  // Required is the faRequired attribute.
  bool Required() const { return (FAttributes & faRequired) != 0; }
  void SetRequired(bool value);
  TFieldAttributes Attributes() const { return FAttributes; }
  void SetAttributes(TFieldAttributes value);
  int32_t FieldNo() const { return FFieldNo; }
  // Add on the collection numbers a definition, while AddFieldDef leaves the number at 0 until it
  // is set here.
  void SetFieldNo(int32_t value);
  bool InternalCalcField() const { return FInternalCalcField; }
  void SetInternalCalcField(bool value);

  void Assign(const TCollectionItem& source) override;

 private:
  TFieldType FDataType = TFieldType::ftUnknown;
  int32_t FSize = 0;
  int32_t FPrecision = 0;
  // Required reads a bit of this mask, so the two cannot disagree.
  TFieldAttributes FAttributes = 0;
  int32_t FFieldNo = 0;
  bool FInternalCalcField = false;
};

class TFieldDefs : public TDefCollection {
 public:
  explicit TFieldDefs(TComponent* dataSet);

  TFieldDef& Items(int32_t index) const {
    return static_cast<TFieldDef&>(TCollection::Items(index));
  }
  TFieldDef& AddFieldDef() { return static_cast<TFieldDef&>(TCollection::Add()); }
  // A new definition; its FieldNo is its position from 1.
  TFieldDef& Add(StringView name, TFieldType dataType, int32_t size = 0, bool required = false);
  // A null result stays null through the cast, so callers test the pointer as usual.
  TFieldDef* Find(StringView name) const { return static_cast<TFieldDef*>(TDefCollection::Find(name)); }
};

// Each option is one bit, so they combine with |: ixPrimary | ixUnique is 1 | 2 = 3. The highest,
// ixNonMaintained, is 32, so the set fits in a uint8_t.
enum TIndexOption : uint8_t {
  ixPrimary = 1 << 0,
  ixUnique = 1 << 1,
  ixDescending = 1 << 2,
  ixCaseInsensitive = 1 << 3,
  ixExpression = 1 << 4,
  ixNonMaintained = 1 << 5,
};
using TIndexOptions = uint8_t;

// The key is given either by Fields or by Expression. Nothing here clears one when the other is
// set, so Options with ixExpression tells which applies.
class TIndexDef : public TNamedItem {
 public:
  using TNamedItem::TNamedItem;

  // Field names separated by ";".
  const String& Fields() const { return FFields; }
  void SetFields(StringView value);
  // The fields of Fields that sort descending, ";"-separated.
  const String& DescFields() const { return FDescFields; }
  // The names are stored as given and are not compared with those in Fields.
  void SetDescFields(StringView value);
  // The key expression of an expression index; setting a non-empty one adds
  // ixExpression.
  const String& Expression() const { return FExpression; }
  void SetExpression(StringView value);
  TIndexOptions Options() const { return FOptions; }
  // Replaces the whole mask; to add one option, pass Options() with the new bit set. The
  // expression text is not touched.
  void SetOptions(TIndexOptions value);

  void Assign(const TCollectionItem& source) override;

 private:
  String FFields;
  String FDescFields;
  String FExpression;
  TIndexOptions FOptions = 0;
};

class TIndexDefs : public TDefCollection {
 public:
  explicit TIndexDefs(TComponent* dataSet);

  TIndexDef& Items(int32_t index) const {
    return static_cast<TIndexDef&>(TCollection::Items(index));
  }
  TIndexDef& AddIndexDef() { return static_cast<TIndexDef&>(TCollection::Add()); }
  TIndexDef& Add(StringView name, StringView fields, TIndexOptions options);
  TIndexDef* Find(StringView name) const { return static_cast<TIndexDef*>(TDefCollection::Find(name)); }
};

// A check constraint: the condition that the database imposes
// (ImportedConstraint) and one that the application adds (CustomConstraint).
class TCheckConstraint : public TCollectionItem {
 public:
  using TCollectionItem::TCollectionItem;

  const String& Name() const { return FName; }
  void SetName(StringView value);
  const String& ImportedConstraint() const { return FImportedConstraint; }
  void SetImportedConstraint(StringView value);
  const String& CustomConstraint() const { return FCustomConstraint; }
  void SetCustomConstraint(StringView value);
  const String& ErrorMessage() const { return FErrorMessage; }
  void SetErrorMessage(StringView value);
  bool FromDictionary() const { return FFromDictionary; }
  void SetFromDictionary(bool value);

  // The name; without one, the imported, else the custom condition.
  String DisplayName() const override;
  void Assign(const TCollectionItem& source) override;

 private:
  String FName;
  String FImportedConstraint;
  String FCustomConstraint;
  String FErrorMessage;
  // A new constraint starts with true, so passing true to its setter changes nothing and sends no
  // Changed.
  bool FFromDictionary = true;
};

// Differs from the other two collections in that it derives from TOwnedCollection, offers no
// search by name and reports changes through a handler.
class TCheckConstraints : public TOwnedCollection {
 public:
  explicit TCheckConstraints(TComponent* owner);

  TCheckConstraint& Items(int32_t index) const {
    return static_cast<TCheckConstraint&>(TCollection::Items(index));
  }
  TCheckConstraint& Add() { return static_cast<TCheckConstraint&>(TCollection::Add()); }
  // Holds one handler, which may be empty; assigning another replaces it.
  std::function<void(TCheckConstraints&)> OnChange;

 protected:
  void Update(TCollectionItem* item) override;
};

}  // namespace platform::data
