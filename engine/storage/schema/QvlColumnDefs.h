// Column definitions of a table: name, shared data type, options, size and
// position of the field in the record buffer, and the calculation of a
// calculated column; subclasses carry what some kinds need. Part of the
// schema definitions (QvlDefinitions.h).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/base/mkUtils.h"
#include "engine/storage/schema/QvlExpressions.h"
#include "engine/storage/types/QvlData.h"
#include "platform/rtl/Stream.h"
#include "platform/rtl/String.h"

namespace engine {

class TQvlEnumType;
class TQvlStringType;
class TQvlTextColumnDef;

// Option bits of a column definition.
// With a calculation: set, a computed column; clear, the calculation only
// gives the initial value.
inline constexpr uint32_t kQvlColComputed = 0x01;
// Range constraint of tables below level 4.
inline constexpr uint32_t kQvlColRangeConstraint = 0x02;
// With kQvlColComputed: computed only when a record is appended.
inline constexpr uint32_t kQvlColComputedOnAppend = 0x04;
inline constexpr uint32_t kQvlColHasNullByte = 0x08;
inline constexpr uint32_t kQvlColNullable = 0x20;
// UniqueIdInfo of a record-id column.
inline constexpr uint32_t kQvlColUniqueIdInfo = 0x40;
// Set by the table file in level 4 and 5 headers.
inline constexpr uint32_t kQvlColHeaderFlag = 0x80;

// When a column's calculation runs.
enum class TQvlCalculationPurpose : uint8_t { clpInitialization, clpAppending, clpUpdating };
using TQvlCalculationPurposes = TEnumSet<TQvlCalculationPurpose>;

// One column. The definition owns its calculation, never its data type.
class TQvlColumnDef {
 public:
  // Size: 4 for Memo, Blob and WideMemo, else the type's DataSize; position 0.
  TQvlColumnDef(String AName, const TQvlDataType* ADataType, uint32_t AOptions);
  virtual ~TQvlColumnDef() = default;
  TQvlColumnDef& operator=(const TQvlColumnDef&) = delete;

  // A definition of the class the type's code asks for (see the .cpp), with
  // the null-byte option as the type allows; null for codes 14, 15 and above 21.
  static std::unique_ptr<TQvlColumnDef> CreateColumnDef(String Name, const TQvlDataType* DataType,
                                                        uint16_t Options);
  static std::unique_ptr<TQvlTextColumnDef> CreateStringColumnDef(String Name,
                                                                  const TQvlStringType* DataType,
                                                                  uint16_t Options,
                                                                  String CollationName);
  static bool MayBeNullable(int16_t ColumnType, int16_t TableLevel);

  // A copy of the same class (the calculation cloned).
  virtual std::unique_ptr<TQvlColumnDef> Clone() const;
  // The data type becomes its form for Level; Date and DateTime drop the
  // null byte above level 5. Size stays.
  virtual void SetTableLevel(int16_t Level);
  // The in-process stream form (see the .cpp). LoadFromStream expects the
  // type identity to be read already.
  virtual void SaveToStream(platform::rtl::TStream& S) const;
  virtual void LoadFromStream(platform::rtl::TStream& S);

  // The nullable or non-nullable form of the type; size and the options
  // HasNullByte and Nullable follow it.
  void SetNullable(bool Value, int16_t TableLevel);

  bool HasNullByte() const { return (Options & kQvlColHasNullByte) != 0; }
  bool Nullable() const { return (Options & kQvlColNullable) != 0; }
  int8_t ColumnType() const { return static_cast<int8_t>(DataType->ColumnType()); }
  // Null for a plain column.
  TQvlCalculation* Calculation() const { return FCalculation.get(); }
  // Frees the previous calculation.
  void SetCalculation(std::unique_ptr<TQvlCalculation> Value) { FCalculation = std::move(Value); }
  // Empty without a calculation.
  String CalculationSource() const;
  TQvlCalculationPurposes CalculationPurposes() const;
  // Those of a string type; empty, 0 and none for other types.
  String Collation() const;
  uint32_t LocaleId() const;
  TStrCmpOptions StrCmpOptions() const;

  String Name;
  const TQvlDataType* DataType;  // shared, never freed here
  int16_t Size = 0;              // bytes of the field, null byte included
  uint32_t Options;
  int32_t Position = 0;          // offset of the field in the record buffer
  // For columns of result sets: where the value comes from (0 for tables).
  TQvlRltnIdx BaseRltnIdx = 0;
  int16_t BaseFieldNo = 0;

  // The identity the stream form writes for a type: its 1-based place in
  // the process's type cache, 0 for none. Meaningful only in this process.
  static uint32_t DataTypeIdentity(const TQvlDataType* DataType);
  // The type of an identity; null when the cache has none there.
  static const TQvlDataType* DataTypeOfIdentity(uint32_t Identity);
  // Reads the identity, makes a definition of the class that fits the type
  // and loads the rest. Raises EReadError for a damaged or unknown form.
  static std::unique_ptr<TQvlColumnDef> ReadColumnDef(platform::rtl::TStream& S);

 protected:
  // The copy constructor's part: everything but the link numbers of subclasses.
  TQvlColumnDef(const TQvlColumnDef& Source);
  // Size of a field of this type as the base class computes it.
  int16_t BaseFieldSize() const;

 private:
  std::unique_ptr<TQvlCalculation> FCalculation;
};

// Char, String, Memo, WideString and WideMemo columns.
class TQvlTextColumnDef : public TQvlColumnDef {
 public:
  // The collation name is the string type's; engine error 189 for a String
  // longer than 32764 or a WideString of 16383 characters or more.
  TQvlTextColumnDef(String AName, const TQvlDataType* ADataType, uint32_t AOptions);
  TQvlTextColumnDef(String AName, const TQvlDataType* ADataType, uint32_t AOptions,
                    String ACollationName);
  std::unique_ptr<TQvlColumnDef> Clone() const override;

  // The string type's maximum length (0 for a Char column).
  int32_t MaxLen() const;
  const String& CollationName() const { return FCollationName; }
  void SetCollationName(String Value) { FCollationName = std::move(Value); }

 protected:
  TQvlTextColumnDef(const TQvlTextColumnDef& Source) = default;

 private:
  String FCollationName;
};

// Float columns.
class TQvlNumberColumnDef : public TQvlColumnDef {
 public:
  using TQvlColumnDef::TQvlColumnDef;
  std::unique_ptr<TQvlColumnDef> Clone() const override;
  void SaveToStream(platform::rtl::TStream& S) const override;
  void LoadFromStream(platform::rtl::TStream& S) override;

  int16_t Precision() const;
  int16_t Scale() const;
  // The Float type of that scale (nullability from the options, same level).
  void SetScale(int16_t AScale);

 protected:
  TQvlNumberColumnDef(const TQvlNumberColumnDef& Source) = default;
};

// Time columns.
class TQvlTimeColumnDef : public TQvlColumnDef {
 public:
  // Size 2 for precision 1 or 2, else 4; a precision outside 1..4 counts as 2.
  TQvlTimeColumnDef(String AName, const TQvlDataType* ADataType, uint32_t AOptions);
  std::unique_ptr<TQvlColumnDef> Clone() const override;
  void SaveToStream(platform::rtl::TStream& S) const override;
  void LoadFromStream(platform::rtl::TStream& S) override;

  // The Time type's precision.
  int16_t Precision() const;

 protected:
  TQvlTimeColumnDef(const TQvlTimeColumnDef& Source) = default;
};

// Link and Relation columns.
class TQvlAdlColumnDef : public TQvlColumnDef {
 public:
  TQvlAdlColumnDef(String AName, const TQvlDataType* ADataType, uint32_t AOptions,
                   String ALinkedTable = String());
  std::unique_ptr<TQvlColumnDef> Clone() const override;
  void SaveToStream(platform::rtl::TStream& S) const override;
  void LoadFromStream(platform::rtl::TStream& S) override;

  int32_t StartValue() const { return 1; }

  String LinkedTable;
  // Resolved when the tables are opened; not copied.
  TQvlRltnIdx LinkedRltnIdx = 0;
  TQvlRltnIdx RelatedRltnIdx = 0;
  TQvlIndexNo LinkIndexNo = 0;
  int16_t LinkColumnNo = 0;

 protected:
  TQvlAdlColumnDef(const TQvlAdlColumnDef& Source);
};

// RecordId columns.
class TQvlRecordIdColumnDef : public TQvlColumnDef {
 public:
  // No index text, start value 0.
  TQvlRecordIdColumnDef(String AName, const TQvlDataType* ADataType, uint32_t AOptions);
  // Start value 1.
  TQvlRecordIdColumnDef(String AName, const TQvlDataType* ADataType, uint32_t AOptions,
                        String AIndexSpec);
  std::unique_ptr<TQvlColumnDef> Clone() const override;
  void SaveToStream(platform::rtl::TStream& S) const override;
  void LoadFromStream(platform::rtl::TStream& S) override;

  void SetIndexSpec(String Value) { IndexSpec = std::move(Value); }
  bool UniqueIdInfo() const { return (Options & kQvlColUniqueIdInfo) != 0; }
  void SetUniqueIdInfo(bool Value);

  String IndexSpec;
  int32_t StartValue = 0;

 protected:
  TQvlRecordIdColumnDef(const TQvlRecordIdColumnDef& Source) = default;
};

// Enum columns.
class TQvlEnumColumnDef : public TQvlColumnDef {
 public:
  using TQvlColumnDef::TQvlColumnDef;
  // The enumeration of the comma-separated EnumNames (values 1, 2, 3 ...),
  // nullable from the options, at Level.
  TQvlEnumColumnDef(String AName, StringView EnumNames, uint32_t AOptions, int16_t Level);
  std::unique_ptr<TQvlColumnDef> Clone() const override;
  void SaveToStream(platform::rtl::TStream& S) const override;
  void LoadFromStream(platform::rtl::TStream& S) override;

  // The item names in order, joined by Separator.
  String CalcEnumValueList(char16_t Separator) const;
  // A text of the one character 1..15 gives that code; otherwise the value
  // of the item of that name, 0 (NULL) when there is none.
  int16_t GetEnumValue(StringView EnumText) const;

 protected:
  TQvlEnumColumnDef(const TQvlEnumColumnDef& Source) = default;

 private:
  const TQvlEnumType* EnumType() const;
};

// The columns of a table, owned; positions follow one another from 0.
class TQvlColumnDefs {
 public:
  TQvlColumnDefs() = default;
  TQvlColumnDefs(const TQvlColumnDefs&) = delete;
  TQvlColumnDefs& operator=(const TQvlColumnDefs&) = delete;

  // Appends and lays out the new column; returns its index. Null raises
  // EListError.
  int32_t Add(std::unique_ptr<TQvlColumnDef> ColumnDef);
  // CreateColumnDef, then Add; a type no column can have raises engine error 144.
  int32_t Add(String Name, const TQvlDataType* DataType, uint16_t Options);
  // Frees the definition; positions stay until ColumnDefChanged.
  void Delete(int32_t Index);
  // Frees the replaced definition; positions from Index on are recomputed.
  void Replace(int32_t Index, std::unique_ptr<TQvlColumnDef> ColumnDef);
  void Clear() { FColumns.Clear(); }
  // Recomputes every position (after deleting or resizing columns).
  void ColumnDefChanged() { CalcPositions(0); }
  // Index of the column of that name (built-in collation, case and accents
  // ignored); -1 when none.
  int32_t Find(StringView Name) const;
  // The first column of that code; null when none.
  TQvlColumnDef* FindFirst(int16_t ColumnType) const;
  // EListError outside 0..Count - 1.
  TQvlColumnDef* GetColumnDef(int32_t Index) const { return FColumns.GetItem(Index); }
  int32_t Count() const { return FColumns.Count(); }
  // End of the last field; 0 without columns.
  int32_t RecordSize() const;

 private:
  void CalcPositions(int32_t From);

  TmkObjectList<TQvlColumnDef> FColumns{true};
};

// A named type of a table.
class TQvlTypeDef : public TQvlNamedDef {
 public:
  TQvlTypeDef(String Name, int16_t ATypeCode, int16_t ASuperTypeCode)
      : TQvlNamedDef(std::move(Name)), TypeCode(ATypeCode), SuperTypeCode(ASuperTypeCode) {}
  std::unique_ptr<TQvlNamedDef> Clone() const override {
    return std::make_unique<TQvlTypeDef>(FName, TypeCode, SuperTypeCode);
  }

  int16_t TypeCode;
  int16_t SuperTypeCode;
};

}  // namespace engine
