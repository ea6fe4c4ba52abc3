// Definition collections of the data-set components: per-table settings of
// a database component, field definitions with the engine's own data types
// (shadows of the framework's field definitions, matched by ID), foreign
// keys and full-text indexes.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "engine/client/components/QvlDataTypes.h"
#include "platform/data/Collection.h"
#include "platform/data/DataDefs.h"

namespace engine::components {

using platform::data::TCollection;
using platform::data::TCollectionItem;
using platform::data::TComponent;
using platform::rtl::String;
using platform::rtl::StringView;

// ---- Per-table settings of a database component ----

class TQvlBaseTableDef : public platform::data::TNamedItem {
 public:
  explicit TQvlBaseTableDef(TCollection& Collection) : TNamedItem(Collection) {}

  bool UseEditLocks() const { return FUseEditLocks; }
  // Stores the value; on a connected database the open table's edit locks
  // are switched at once, else at the next connect.
  void SetUseEditLocks(bool Value);
  void Assign(const TCollectionItem& Source) override;

 private:
  bool FUseEditLocks = true;
};

class TQvlBaseTableDefs : public platform::data::TOwnedCollection {
 public:
  // APersistent is the database component.
  explicit TQvlBaseTableDefs(TComponent* APersistent);

  TQvlBaseTableDef& Items(int32_t Index) const { return static_cast<TQvlBaseTableDef&>(TCollection::Items(Index)); }
  TQvlBaseTableDef& AddTableDef(StringView Name);
  // Case-insensitive; -1 or nullptr when absent.
  int32_t IndexOf(StringView Name) const;
  using TCollection::IndexOf;
  TQvlBaseTableDef* Find(StringView Name) const;
};

// ---- Field definitions ----

class TQvlFieldDefs;

// The engine's view of one framework field definition: its own type and
// settings, with the common properties forwarded to the framework
// definition of the same ID. Once that definition is gone, forwarded
// properties raise "FieldDef does not exist.".
class TQvlFieldDef : public TCollectionItem {
 public:
  explicit TQvlFieldDef(TCollection& Collection);
  // Frees the framework definition it shadows.
  ~TQvlFieldDef() override;

  int32_t FieldDefID() const { return FFieldDefID; }
  // The framework definition; raises when it no longer exists.
  platform::data::TFieldDef& FieldDef() const;

  const String& Name() const;
  void SetName(StringView Value);
  int32_t Size() const;
  void SetSize(int32_t Value);
  int32_t Precision() const;
  void SetPrecision(int32_t Value);
  bool Required() const;
  void SetRequired(bool Value);
  bool Nullable() const { return !Required(); }
  void SetNullable(bool Value) { SetRequired(!Value); }
  platform::data::TFieldType DataType() const;
  void SetDataType(platform::data::TFieldType Value);
  int32_t FieldNo() const;
  void SetFieldNo(int32_t Value);
  platform::data::TFieldAttributes Attributes() const;
  void SetAttributes(platform::data::TFieldAttributes Value);
  bool InternalCalcField() const;
  void SetInternalCalcField(bool Value);
  // The framework definition's position.
  int32_t Index() const;
  void SetIndex(int32_t Value);
  // The framework definition's name; the item's own while it is missing.
  String DisplayName() const override;

  // Follows the framework type when the two disagree; setting it sets the
  // framework type to its mapping.
  TQvlDataType DataTypeQvl() const;
  void SetDataTypeQvl(TQvlDataType Value);
  int16_t InitialFieldNo() const { return FInitialFieldNo; }
  void SetInitialFieldNo(int16_t Value) { FInitialFieldNo = Value; }
  const String& CalcExpression() const { return FCalcExpression; }
  void SetCalcExpression(StringView Value) { FCalcExpression = String(Value); }
  // Collation of strings and memos, value list of enumerations, linked
  // table of links and relations, index field list of auto-increments.
  const String& Specification() const { return FSpecification; }
  void SetSpecification(StringView Value) { FSpecification = String(Value); }
  uint16_t FieldFlags() const { return FFieldFlags; }
  void SetFieldFlags(uint16_t Value) { FFieldFlags = Value; }
  bool IsSpecial() const { return (FFieldFlags & kSpecialFlag) != 0; }
  void SetIsSpecial(bool Value);
  // Where the field's value lies in a record buffer (set on open).
  uint16_t BufferPos() const { return FBufferPos; }
  void SetBufferPos(uint16_t Value) { FBufferPos = Value; }
  uint16_t BufferSize() const { return FBufferSize; }
  void SetBufferSize(uint16_t Value) { FBufferSize = Value; }

  // From a framework TFieldDef or another TQvlFieldDef.
  void Assign(const TCollectionItem& Source) override;

 private:
  friend class TQvlFieldDefs;
  static constexpr uint16_t kSpecialFlag = 1 << 6;

  TQvlFieldDefs& Owner() const;
  platform::data::TFieldDef* FindFieldDef() const;

  int32_t FFieldDefID = -1;
  mutable TQvlDataType FDataTypeQvl = TQvlDataType::dtUnknown;
  int16_t FInitialFieldNo = 0;
  String FCalcExpression;
  String FSpecification;
  String FOwnName;
  uint16_t FFieldFlags = 0;
  uint16_t FBufferPos = 0;
  uint16_t FBufferSize = 0;
};

// The shadows of a data set's framework field definitions: the framework
// collection decides count and order; a shadow is made on first access.
class TQvlFieldDefs : public platform::data::TOwnedCollection {
 public:
  // FieldDefs is the data set's framework collection; it outlives this one.
  TQvlFieldDefs(TComponent* AOwner, platform::data::TFieldDefs& FieldDefs);
  ~TQvlFieldDefs() override;

  platform::data::TFieldDefs& BaseDefs() const { return *FBase; }
  // The number of framework definitions.
  int32_t Count() const { return FBase->Count(); }
  // The shadow of framework definition Index.
  TQvlFieldDef& Items(int32_t Index);
  TQvlFieldDef& Add(StringView Name, TQvlDataType DataTypeQvl, int32_t Size);
  TQvlFieldDef& Add(StringView Name, TQvlDataType DataTypeQvl, int32_t Size, bool Required);
  TQvlFieldDef& Add(StringView Name, TQvlDataType DataTypeQvl, int32_t Size, StringView Collation, bool Required);
  // A new shadow with a new framework definition.
  TQvlFieldDef& AddFieldDef();
  TQvlFieldDef* Find(StringView Name);
  // Raises EDatabaseError "Field %s not found" when absent.
  TQvlFieldDef& FieldByName(StringView Name);
  int32_t IndexOf(StringView AName) const;
  void MoveFieldDef(int32_t Index, int32_t NewIndex);
  void SetFieldDef(int32_t Index, const TQvlFieldDef& Value);
  // Frees the shadows and the framework definitions.
  void Clear();
  // From TQvlFieldDefs or the framework's TFieldDefs.
  void Assign(const TCollection& Source) override;

 protected:
  void Update(TCollectionItem*) override {}

 private:
  friend class TQvlFieldDef;
  TQvlFieldDef& ShadowOf(platform::data::TFieldDef& Def);
  TQvlFieldDef& AddFrom(TQvlDataType DataTypeQvl, const TCollectionItem& Source);

  platform::data::TFieldDefs* FBase;
  // Shadows by framework ID; a shadow stays while its item lives.
  std::unordered_map<int32_t, TQvlFieldDef*> FByDefID;
  // The framework ID the next new item shadows; -1 makes a new definition.
  int32_t FBindID = -1;
  bool FDestroying = false;
};

// ---- Foreign keys ----

enum class TQvlForeignKeyAction : uint8_t { tiaReject, tiaSetNull, tiaSetDefault, tiaCascade };

class TQvlForeignKeyDef : public platform::data::TNamedItem {
 public:
  explicit TQvlForeignKeyDef(TCollection& Collection) : TNamedItem(Collection) {}

  const String& ParentTableName() const { return FParentTableName; }
  void SetParentTableName(StringView Value) { FParentTableName = String(Value); }
  // Field lists separated by ";".
  const String& ParentFields() const { return FParentFields; }
  void SetParentFields(StringView Value) { FParentFields = String(Value); }
  const String& ChildFields() const { return FChildFields; }
  void SetChildFields(StringView Value) { FChildFields = String(Value); }
  TQvlForeignKeyAction UpdateAction() const { return FUpdateAction; }
  void SetUpdateAction(TQvlForeignKeyAction Value) { FUpdateAction = Value; }
  TQvlForeignKeyAction DeleteAction() const { return FDeleteAction; }
  void SetDeleteAction(TQvlForeignKeyAction Value) { FDeleteAction = Value; }

  void Assign(const TCollectionItem& Source) override;

 private:
  String FParentTableName;
  String FParentFields;
  String FChildFields;
  TQvlForeignKeyAction FUpdateAction = TQvlForeignKeyAction::tiaReject;
  TQvlForeignKeyAction FDeleteAction = TQvlForeignKeyAction::tiaReject;
};

// The table component fills it through OnUpdateDefs.
class TQvlForeignKeyDefs : public platform::data::TDefCollection {
 public:
  explicit TQvlForeignKeyDefs(TComponent* ADataSet);

  TQvlForeignKeyDef& Items(int32_t Index) const {
    return static_cast<TQvlForeignKeyDef&>(TCollection::Items(Index));
  }
  TQvlForeignKeyDef& Add();
  TQvlForeignKeyDef& Add(StringView ParentTableName, StringView ParentFields, StringView ChildFields,
                         TQvlForeignKeyAction UpdateAction, TQvlForeignKeyAction DeleteAction);
  TQvlForeignKeyDef& GetIntegrityRule(int32_t Index) const { return Items(Index); }
  void SetIntegrityRule(int32_t Index, const TQvlForeignKeyDef& Value) { Items(Index).Assign(Value); }
};

// ---- Full-text indexes ----

enum TQvlFulltextIndexOption : uint8_t { tfoUpdateDictionary = 1 << 0 };
using TQvlFulltextIndexOptions = uint8_t;

class TQvlFulltextIndexDef : public platform::data::TNamedItem {
 public:
  explicit TQvlFulltextIndexDef(TCollection& Collection) : TNamedItem(Collection) {}

  // Field list separated by ";".
  const String& Fields() const { return FFields; }
  void SetFields(StringView Value) { FFields = String(Value); }
  const String& Dictionary() const { return FDictionary; }
  void SetDictionary(StringView Value) { FDictionary = String(Value); }
  TQvlFulltextIndexOptions Options() const { return FOptions; }
  void SetOptions(TQvlFulltextIndexOptions Value) { FOptions = Value; }
  int16_t MinRelevance() const { return FMinRelevance; }
  void SetMinRelevance(int16_t Value) { FMinRelevance = Value; }
  const String& Separators() const { return FSeparators; }
  void SetSeparators(StringView Value) { FSeparators = String(Value); }

  void Assign(const TCollectionItem& Source) override;

 private:
  String FFields;
  String FDictionary;
  TQvlFulltextIndexOptions FOptions = 0;
  int16_t FMinRelevance = 0;
  String FSeparators;
};

// The table component fills it through OnUpdateDefs.
class TQvlFulltextIndexDefs : public platform::data::TDefCollection {
 public:
  explicit TQvlFulltextIndexDefs(TComponent* ADataSet);

  TQvlFulltextIndexDef& Items(int32_t Index) const {
    return static_cast<TQvlFulltextIndexDef&>(TCollection::Items(Index));
  }
  TQvlFulltextIndexDef& Add();
  TQvlFulltextIndexDef& Add(StringView Fields, StringView Dictionary, TQvlFulltextIndexOptions Options,
                            int16_t MinRelevance);
  TQvlFulltextIndexDef& GetFulltextIndexDef(int32_t Index) const { return Items(Index); }
  void SetFulltextIndexDef(int32_t Index, const TQvlFulltextIndexDef& Value) { Items(Index).Assign(Value); }
};

}  // namespace engine::components
