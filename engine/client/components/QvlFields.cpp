// The field classes of the engine's data sets.
#include "engine/client/components/QvlFields.h"

namespace engine::components {

void TQvlStringField::SetAsInteger(int32_t Value) { platform::data::TStringField::SetAsInteger(Value); }
int32_t TQvlStringField::GetAsInteger() const { return platform::data::TStringField::GetAsInteger(); }
void TQvlWideStringField::SetAsInteger(int32_t Value) { platform::data::TWideStringField::SetAsInteger(Value); }
void TQvlWideStringField::SetAsString(StringView Value) { platform::data::TWideStringField::SetAsString(Value); }
void TQvlWideStringField::SetAsWideString(StringView Value) { platform::data::TField::SetAsWideString(Value); }
int32_t TQvlWideStringField::GetAsInteger() const { return platform::data::TWideStringField::GetAsInteger(); }
void TQvlLargeIntField::SetVarValue(const Variant& Value) { platform::data::TLargeintField::SetVarValue(Value); }
void TQvlBlobField::SetAsString(StringView Value) { platform::data::TBlobField::SetAsString(Value); }
void TQvlBlobField::SetAsWideString(StringView Value) { platform::data::TBlobField::SetAsWideString(Value); }
String TQvlBlobField::GetAsString() const { return platform::data::TBlobField::GetAsString(); }
String TQvlBlobField::GetAsWideString() const { return platform::data::TBlobField::GetAsWideString(); }
Variant TQvlBlobField::GetAsVariant() const { return platform::data::TBlobField::GetAsVariant(); }
void TQvlBlobField::SetVarValue(const Variant& Value) { platform::data::TBlobField::SetVarValue(Value); }
bool TQvlBlobField::IsWideMemo() const { return false; }

}  // namespace engine::components
