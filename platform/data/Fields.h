// Fields of the data-set framework: TField reads and writes one column of the
// data set's state buffer in its native form (through GetFieldData and
// SetFieldData), converts it to and from texts and variants, and carries the
// display properties. One class per field type; TFields keeps them in order
// and finds them by name case-insensitively.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/data/FieldTypes.h"
#include "platform/data/Params.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/String.h"
#include "platform/rtl/Variant.h"

namespace platform::data {

using platform::rtl::TDateTime;

class TDataSet;
class TFields;

enum class TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc };
enum class TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };

// Native forms of dates and times: the day number counts 0001-01-01 as day 1,
// times are milliseconds of the day, date-times milliseconds since day 1.
inline constexpr int32_t kDateDelta = 693'594;  // day number of 1899-12-30
inline constexpr int32_t kMSecsPerDay = 86'400'000;
int32_t DateTimeToNativeDate(TDateTime value);
TDateTime NativeDateToDateTime(int32_t days);
int32_t DateTimeToNativeTime(TDateTime value);
TDateTime NativeTimeToDateTime(int32_t ms);
double DateTimeToNativeDateTime(TDateTime value);
TDateTime NativeDateTimeToDateTime(double ms);

// Numbers by a display pattern: "0" a digit, "#" an optional digit, "." the
// decimal separator, "," thousands grouping, '...' literal text, and up to
// three ";"-separated sections (positive; negative; zero).
String FormatFloat(StringView pattern, double value);

class TField : public IField {
 public:
  using TFieldNotifyEvent = std::function<void(TField&)>;
  using TFieldGetTextEvent = std::function<void(TField&, String& text, bool displayText)>;
  using TFieldSetTextEvent = std::function<void(TField&, StringView text)>;

  explicit TField(TFieldType dataType);
  ~TField() override;
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  TDataSet* DataSet() const { return FDataSet; }
  String FieldName() const override { return FFieldName; }
  void SetFieldName(StringView value);
  // 1-based column of a data field; 0 or less for calculated fields.
  int32_t FieldNo() const { return FFieldNo; }
  TFieldKind FieldKind() const { return FFieldKind; }
  void SetFieldKind(TFieldKind value) { FFieldKind = value; }
  bool Calculated() const { return FFieldKind == TFieldKind::fkCalculated; }
  TFieldType DataType() const override { return FDataType; }
  int32_t Size() const override { return FSize; }
  virtual void SetSize(int32_t value);
  // Bytes of the native value in a record buffer (0 for blobs).
  virtual int32_t DataSize() const = 0;
  // Offset of the has-value byte of a calculated field in the calculated area.
  int32_t Offset() const { return FOffset; }

  const String& DisplayLabel() const { return FDisplayLabel; }
  void SetDisplayLabel(StringView value);
  String DisplayName() const { return FDisplayLabel.empty() ? FFieldName : FDisplayLabel; }
  bool Visible() const { return FVisible; }
  void SetVisible(bool value);
  int32_t DisplayWidth() const { return FDisplayWidth > 0 ? FDisplayWidth : GetDefaultWidth(); }
  void SetDisplayWidth(int32_t value);
  const String& DefaultExpression() const { return FDefaultExpression; }
  void SetDefaultExpression(StringView value) { FDefaultExpression = String(value); }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  bool Required() const { return FRequired; }
  void SetRequired(bool value) { FRequired = value; }
  // Position in the data set's field list.
  int32_t Index() const;
  void SetIndex(int32_t value);

  // Native value of the state buffer; false when null. buffer may be nullptr
  // to ask only for null; otherwise it holds DataSize bytes.
  bool GetData(void* buffer, bool nativeFormat = true) const;
  // Writes the native value (nullptr: null).
  void SetData(const void* buffer, bool nativeFormat = true);
  bool IsNull() const { return !GetData(nullptr); }
  virtual void Clear();

  String AsString() const { return GetAsString(); }
  virtual void SetAsString(StringView value);
  String AsWideString() const { return GetAsWideString(); }
  virtual void SetAsWideString(StringView value);
  int32_t AsInteger() const { return GetAsInteger(); }
  virtual void SetAsInteger(int32_t value);
  int64_t AsLargeInt() const { return GetAsLargeInt(); }
  virtual void SetAsLargeInt(int64_t value);
  double AsFloat() const { return GetAsFloat(); }
  virtual void SetAsFloat(double value);
  bool AsBoolean() const { return GetAsBoolean(); }
  virtual void SetAsBoolean(bool value);
  TDateTime AsDateTime() const { return GetAsDateTime(); }
  virtual void SetAsDateTime(TDateTime value);
  // Null for a null field.
  Variant Value() const override { return GetAsVariant(); }
  // Null or empty clears the field; other values go to SetVarValue.
  void SetValue(const Variant& value);
  // The text for editing and the text for display (DisplayFormat, OnGetText).
  String Text() const { return TextOf(false); }
  String DisplayText() const { return TextOf(true); }
  void SetText(StringView value);

  // Runs OnValidate before a value is written.
  virtual void Validate();
  // Runs OnChange after a value was written.
  virtual void Change();

  TFieldNotifyEvent OnChange;
  TFieldNotifyEvent OnValidate;
  TFieldGetTextEvent OnGetText;
  TFieldSetTextEvent OnSetText;

 protected:
  virtual String GetAsString() const;
  virtual String GetAsWideString() const { return GetAsString(); }
  virtual int32_t GetAsInteger() const;
  virtual int64_t GetAsLargeInt() const;
  virtual double GetAsFloat() const;
  virtual bool GetAsBoolean() const;
  virtual TDateTime GetAsDateTime() const;
  virtual Variant GetAsVariant() const;
  virtual void SetVarValue(const Variant& value);
  virtual String GetText(bool displayText) const;
  virtual int32_t GetDefaultWidth() const { return 10; }
  // Raises the "cannot be read or written as" error for a conversion.
  [[noreturn]] void AccessError(StringView typeName) const;
  void SetDataType(TFieldType value) { FDataType = value; }

 private:
  friend class TFields;
  friend class TDataSet;
  TDataSet* FDataSet = nullptr;
  TFields* FFields = nullptr;
  String FFieldName;
  int32_t FFieldNo = 0;
  TFieldKind FFieldKind = TFieldKind::fkData;
  TFieldType FDataType;
  int32_t FSize = 0;
  int32_t FOffset = 0;
  String FDisplayLabel;
  bool FVisible = true;
  int32_t FDisplayWidth = 0;
  String FDefaultExpression;
  bool FReadOnly = false;
  bool FRequired = false;

  void LayoutChanged();
  String TextOf(bool displayText) const;
};

// ANSI text, zero-terminated; Size characters at most.
class TStringField : public TField {
 public:
  TStringField() : TStringField(TFieldType::ftString, 20) {}
  int32_t DataSize() const override { return Size() + 1; }
  void SetAsString(StringView value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsFloat(double value) override;

 protected:
  TStringField(TFieldType type, int32_t size);
  String GetAsString() const override;
  int32_t GetAsInteger() const override;
  double GetAsFloat() const override;
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& value) override { SetAsString(value.AsString()); }
  int32_t GetDefaultWidth() const override { return Size(); }
};

// UTF-16 text, zero-terminated; Size characters at most.
class TWideStringField : public TField {
 public:
  TWideStringField();
  int32_t DataSize() const override { return (Size() + 1) * 2; }
  void SetAsString(StringView value) override;
  void SetAsInteger(int32_t value) override;

 protected:
  String GetAsString() const override;
  int32_t GetAsInteger() const override;
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& value) override { SetAsString(value.AsString()); }
  int32_t GetDefaultWidth() const override { return Size(); }
};

// A GUID as its 38-character text with braces (ANSI, zero-terminated).
class TGuidField : public TStringField {
 public:
  TGuidField() : TStringField(TFieldType::ftGuid, 38) {}
  void SetSize(int32_t value) override;
};

class TNumericField : public TField {
 public:
  using TField::TField;
  const String& DisplayFormat() const { return FDisplayFormat; }
  void SetDisplayFormat(StringView value) { FDisplayFormat = String(value); }

 protected:
  String GetText(bool displayText) const override;

 private:
  String FDisplayFormat;
};

// Whole numbers held in integer native forms of 1, 2 or 4 bytes.
class TIntegerField : public TNumericField {
 public:
  TIntegerField() : TIntegerField(TFieldType::ftInteger) {}
  int32_t DataSize() const override;
  void SetAsString(StringView value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsLargeInt(int64_t value) override;
  void SetAsFloat(double value) override;

 protected:
  explicit TIntegerField(TFieldType type);
  String GetAsString() const override;
  int32_t GetAsInteger() const override;
  int64_t GetAsLargeInt() const override { return GetAsInteger(); }
  double GetAsFloat() const override { return GetAsInteger(); }
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& value) override;
  int32_t GetDefaultWidth() const override { return 11; }

 private:
  bool ReadValue(int32_t& value) const;
};

class TSmallintField : public TIntegerField {
 public:
  TSmallintField() : TIntegerField(TFieldType::ftSmallint) {}
};

class TByteField : public TIntegerField {
 public:
  TByteField() : TIntegerField(TFieldType::ftByte) {}
};

class TAutoIncField : public TIntegerField {
 public:
  TAutoIncField() : TIntegerField(TFieldType::ftAutoInc) {}
};

class TLargeintField : public TNumericField {
 public:
  TLargeintField() : TNumericField(TFieldType::ftLargeint) {}
  int32_t DataSize() const override { return 8; }
  void SetAsString(StringView value) override;
  void SetAsInteger(int32_t value) override { SetAsLargeInt(value); }
  void SetAsLargeInt(int64_t value) override;
  void SetAsFloat(double value) override;

 protected:
  String GetAsString() const override;
  int32_t GetAsInteger() const override;
  int64_t GetAsLargeInt() const override;
  double GetAsFloat() const override { return static_cast<double>(GetAsLargeInt()); }
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& value) override;
  int32_t GetDefaultWidth() const override { return 15; }
};

class TFloatField : public TNumericField {
 public:
  TFloatField() : TNumericField(TFieldType::ftFloat) {}
  int32_t DataSize() const override { return 8; }
  void SetAsString(StringView value) override;
  void SetAsInteger(int32_t value) override { SetAsFloat(value); }
  void SetAsFloat(double value) override;

 protected:
  String GetAsString() const override;
  int32_t GetAsInteger() const override;
  double GetAsFloat() const override;
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& value) override;
};

// Native form: a 16-bit value, 0 false and anything else true.
class TBooleanField : public TField {
 public:
  TBooleanField() : TField(TFieldType::ftBoolean) {}
  int32_t DataSize() const override { return 2; }
  void SetAsString(StringView value) override;
  void SetAsBoolean(bool value) override;

 protected:
  String GetAsString() const override;
  bool GetAsBoolean() const override;
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& value) override;
  int32_t GetDefaultWidth() const override { return 5; }
};

// Dates, times and time stamps; the native forms are those above.
class TDateTimeField : public TField {
 public:
  TDateTimeField() : TDateTimeField(TFieldType::ftDateTime) {}
  int32_t DataSize() const override;
  const String& DisplayFormat() const { return FDisplayFormat; }
  void SetDisplayFormat(StringView value) { FDisplayFormat = String(value); }
  void SetAsString(StringView value) override;
  void SetAsDateTime(TDateTime value) override;
  void SetAsFloat(double value) override { SetAsDateTime(value); }

 protected:
  explicit TDateTimeField(TFieldType type);
  String GetAsString() const override { return GetText(false); }
  TDateTime GetAsDateTime() const override;
  double GetAsFloat() const override { return GetAsDateTime(); }
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& value) override;
  String GetText(bool displayText) const override;
  int32_t GetDefaultWidth() const override { return 18; }

 private:
  String FDisplayFormat;
};

class TDateField : public TDateTimeField {
 public:
  TDateField() : TDateTimeField(TFieldType::ftDate) {}

 protected:
  int32_t GetDefaultWidth() const override { return 10; }
};

class TTimeField : public TDateTimeField {
 public:
  TTimeField() : TDateTimeField(TFieldType::ftTime) {}

 protected:
  int32_t GetDefaultWidth() const override { return 8; }
};

// Blob, memo and wide-memo values, reached only through the data set's blob
// streams. Text of a blob or memo is ANSI; of a wide memo UTF-16.
class TBlobField : public TField {
 public:
  TBlobField() : TField(TFieldType::ftBlob) {}
  int32_t DataSize() const override { return 0; }
  bool Modified() const { return FModified; }
  void SetModified(bool value) { FModified = value; }
  // The whole value as bytes, and a new value from bytes.
  std::vector<uint8_t> AsBytes() const;
  void SetAsBytes(const std::vector<uint8_t>& bytes);
  void SetAsString(StringView value) override;
  void SetAsWideString(StringView value) override;
  void Clear() override;

 protected:
  explicit TBlobField(TFieldType type) : TField(type) {}
  String GetAsString() const override;
  String GetAsWideString() const override;
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& value) override;

 private:
  bool FModified = false;
};

class TMemoField : public TBlobField {
 public:
  TMemoField() : TBlobField(TFieldType::ftMemo) {}
};

class TWideMemoField : public TBlobField {
 public:
  TWideMemoField() : TBlobField(TFieldType::ftWideMemo) {}
  void SetAsString(StringView value) override { SetAsWideString(value); }

 protected:
  String GetAsString() const override { return GetAsWideString(); }
};

// A field class: makes a new field of one class.
using TFieldClass = std::unique_ptr<TField> (*)();
template <class T>
std::unique_ptr<TField> NewField() {
  return std::make_unique<T>();
}

// The fields of a data set, in order, found by name case-insensitively.
class TFields {
 public:
  explicit TFields(TDataSet* dataSet) : FDataSet(dataSet) {}
  ~TFields();
  TFields(const TFields&) = delete;
  TFields& operator=(const TFields&) = delete;

  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  TField& operator[](int32_t index) const { return Fields(index); }
  // Raises EListError out of range.
  TField& Fields(int32_t index) const;
  // Takes the field; its name must be unique. Returns it.
  TField& Add(std::unique_ptr<TField> field);
  std::unique_ptr<TField> Remove(TField& field);
  void Clear();
  int32_t IndexOf(const TField& field) const;
  void SetFieldIndex(TField& field, int32_t index);
  TField* FindField(StringView name) const;
  // Raises EDatabaseError "Feld '%s' nicht gefunden".
  TField& FieldByName(StringView name) const;

 private:
  friend class TField;
  TDataSet* FDataSet;
  std::vector<std::unique_ptr<TField>> FList;
  std::unordered_map<String, TField*> FByName;  // upper-case name

  void Renamed(TField& field, StringView oldName);
};

}  // namespace platform::data
