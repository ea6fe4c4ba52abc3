// Parameters of SQL statements: TParam (type, direction, value, size, bound
// flag), the TParams collection with lookups by name, value copies by name,
// and ParseSQL, which finds ":name" parameters in an SQL text.
#pragma once

#include <cstdint>

#include "platform/data/Collection.h"
#include "platform/data/FieldTypes.h"
#include "platform/rtl/Variant.h"

namespace platform::data {

using platform::rtl::Variant;

enum class TParamType : uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

// What a parameter needs of a field; the data sets' fields implement it.
class IField {
 public:
  virtual ~IField() = default;
  virtual String FieldName() const = 0;
  virtual TFieldType DataType() const = 0;
  virtual int32_t Size() const = 0;
  // Null when the field has no value.
  virtual Variant Value() const = 0;
};

class TParam : public TCollectionItem {
 public:
  using TCollectionItem::TCollectionItem;

  const String& Name() const { return FName; }
  void SetName(StringView value);
  String DisplayName() const override { return FName; }
  TFieldType DataType() const { return FDataType; }
  void SetDataType(TFieldType value);
  TParamType ParamType() const { return FParamType; }
  void SetParamType(TParamType value) { FParamType = value; }
  int32_t Size() const { return FSize; }
  void SetSize(int32_t value) { FSize = value; }
  // Set when a value was given; a detail query's parameters that take their
  // values from the master are marked unbound again.
  bool Bound() const { return FBound; }
  void SetBound(bool value) { FBound = value; }

  const Variant& Value() const { return FValue; }
  // Stores the value and marks the parameter bound; an unknown data type is
  // taken from the value's type.
  void SetValue(Variant value);
  bool IsNull() const { return FValue.IsClear(); }
  // Null value, unbound; the data type stays.
  void Clear();

  // Typed setters: store the value and set the data type.
  void SetAsString(StringView value);
  void SetAsWideString(StringView value);
  void SetAsInteger(int32_t value);
  void SetAsSmallInt(int16_t value);
  void SetAsLargeInt(int64_t value);
  void SetAsFloat(double value);
  void SetAsCurrency(double value);
  void SetAsBoolean(bool value);
  void SetAsDate(platform::rtl::TDateTime value);
  void SetAsTime(platform::rtl::TDateTime value);
  void SetAsDateTime(platform::rtl::TDateTime value);
  void SetAsBlob(std::vector<uint8_t> bytes);
  // Typed getters: the value converted ("" and 0 for null).
  String AsString() const { return platform::rtl::VarToStr(FValue); }
  int32_t AsInteger() const { return IsNull() ? 0 : FValue.AsInteger(); }
  double AsFloat() const { return IsNull() ? 0 : FValue.AsDouble(); }

  // Takes the data type and the value of a field (bound); the name too when
  // this parameter has none.
  void AssignField(const IField& field);
  // Copies name, data type, parameter type, size, value and bound flag.
  void Assign(const TCollectionItem& source) override;

 private:
  String FName;
  TFieldType FDataType = TFieldType::ftUnknown;
  TParamType FParamType = TParamType::ptUnknown;
  int32_t FSize = 0;
  bool FBound = false;
  Variant FValue;
};

class TParams : public TOwnedCollection {
 public:
  explicit TParams(TComponent* owner = nullptr);

  TParam& Items(int32_t index) const {
    return static_cast<TParam&>(TCollection::Items(index));
  }
  TParam& AddParam() { return static_cast<TParam&>(TCollection::Add()); }
  TParam& CreateParam(TFieldType dataType, StringView name, TParamType paramType);
  // Case-insensitive; nullptr when absent.
  TParam* FindParam(StringView name) const;
  // Raises EDatabaseError (parameter not found) when absent.
  TParam& ParamByName(StringView name) const;
  // For every parameter of source, the parameter of the same name here (if
  // any) is assigned from it.
  void AssignValues(const TParams& source);
  // Same count, and same names, types and values position by position.
  bool IsEqual(const TParams& other) const;

  // Finds the parameters ":name" of an SQL text (outside '...', "..." and
  // [...]); with create, adds one input parameter of unknown type per new
  // name (case-insensitive). Returns the text with "?" for each parameter.
  String ParseSQL(StringView sql, bool create);
};

}  // namespace platform::data
