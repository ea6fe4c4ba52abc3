// The field classes the engine's data sets create: string and wide-string
// fields that read and write a link field's record id as an integer, a
// large-integer field set from any variant, and a blob field that handles
// wide memos as UTF-16 text.
#pragma once

#include "platform/data/Fields.h"

namespace engine::components {

using platform::rtl::String;
using platform::rtl::StringView;
using platform::rtl::Variant;

class TQvlStringField : public platform::data::TStringField {
 public:
  void SetAsInteger(int32_t Value) override;

 protected:
  int32_t GetAsInteger() const override;
};

class TQvlWideStringField : public platform::data::TWideStringField {
 public:
  void SetAsInteger(int32_t Value) override;
  void SetAsString(StringView Value) override;
  void SetAsWideString(StringView Value) override;

 protected:
  int32_t GetAsInteger() const override;
};

class TQvlLargeIntField : public platform::data::TLargeintField {
 protected:
  void SetVarValue(const Variant& Value) override;
};

class TQvlBlobField : public platform::data::TBlobField {
 public:
  void SetAsString(StringView Value) override;
  void SetAsWideString(StringView Value) override;

 protected:
  String GetAsString() const override;
  String GetAsWideString() const override;
  Variant GetAsVariant() const override;
  void SetVarValue(const Variant& Value) override;

 private:
  bool IsWideMemo() const;
};

}  // namespace engine::components
