// Errors of the data-set framework: EDatabaseError raised through
// DatabaseError, which names the component, and the framework's message texts.
#pragma once

#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/String.h"

namespace platform::data {

using platform::rtl::EDatabaseError;
using platform::rtl::String;
using platform::rtl::StringView;

// Gathers the message texts and the two raising functions used by the data-set classes. Texts with
// placeholders tie their callers to a fixed number and order of arguments. Both functions are
// [[noreturn]], which lets a caller such as TFields::FieldByName dereference its pointer right
// after the failing branch. Components are passed as pointers, so a forward declaration is enough
// here.
class TComponent;

// The framework's messages (German, as the applications show them).
inline constexpr const char16_t* SNotEditing = u"Datenmenge weder im Editier- noch im Einfügemodus";
inline constexpr const char16_t* SFieldRequired = u"Feld '%s' muss einen Wert haben";
inline constexpr const char16_t* SFieldReadOnly = u"Feld '%s' kann nicht verändert werden";
inline constexpr const char16_t* SDataSetReadOnly =
    u"Eine Datenmenge, die nur zum Lesen ist, kann nicht geändert werden";
inline constexpr const char16_t* SCircularDataLink =
    u"Zirkuläre Datenverbindungen sind nicht erlaubt";
inline constexpr const char16_t* SDataSetClosed =
    u"Diese Aktion ist bei geschlossener Datenmenge nicht möglich";
inline constexpr const char16_t* SDataSetOpen =
    u"Diese Aktion ist bei geöffneter Datenmenge nicht möglich";
inline constexpr const char16_t* SFieldNotFound = u"Feld '%s' nicht gefunden";
inline constexpr const char16_t* SParameterNotFound = u"Parameter '%s' nicht gefunden";
// Field first, type name second, as TField::AccessError passes them.
inline constexpr const char16_t* SFieldAccessError = u"Feld '%s' kann nicht als %s verwendet werden";
inline constexpr const char16_t* SDuplicateFieldName = u"Feldname '%s' ist doppelt vorhanden";
// Takes the refused value, the field, then the low and high limits: 300 written to an ftByte field
// reports 300, the field, 0 and 255.
inline constexpr const char16_t* SFieldRangeError =
    u"%d ist kein gültiger Wert für Feld '%s'. Erlaubt sind Werte von %d bis %d";
// Value first, field second. TBooleanField::SetAsString throws it as EConvertError without going
// through DatabaseError, so this text gets no component prefix.
inline constexpr const char16_t* SNotABoolean = u"'%s' ist kein gültiger Wahrheitswert für Feld '%s'";
inline constexpr const char16_t* SFieldNoDataSet = u"Feld '%s' gehört zu keiner Datenmenge";
inline constexpr const char16_t* SFieldTypeMismatch = u"Feld '%s' hat nicht den erwarteten Typ";
inline constexpr const char16_t* SUnknownFieldType = u"Feldtyp %s wird nicht unterstützt";
inline constexpr const char16_t* SRecordNotFound = u"Datensatz nicht gefunden";
inline constexpr const char16_t* SDataSetEmpty =
    u"Diese Aktion ist bei leerer Datenmenge nicht möglich";
inline constexpr const char16_t* SNoDataSet = u"Keine Datenmenge zugeordnet";
inline constexpr const char16_t* SInvalidBookmark = u"Ungültiges Lesezeichen";

// Raises EDatabaseError; with a named component the message is prefixed by
// "Name: ".
[[noreturn]] void DatabaseError(StringView message, const TComponent* component = nullptr);
[[noreturn]] void DatabaseErrorFmt(StringView format, platform::rtl::FormatArgs args,
                                   const TComponent* component = nullptr);

}  // namespace platform::data
