// The XML table import: reads an import file whose root "tables" holds one
// element per table (attributes "tablename" and "importmode") with one child
// per row and one grandchild per field, and merges the rows into an open
// table component, matched on the table's primary key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/rtl/Stream.h"
#include "platform/rtl/String.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Variant.h"
#include "platform/xml/XmlDocument.h"

namespace platform::data {
class TField;
}

namespace engine::components {
class TQvlTable;
}

namespace tolmund {

using platform::rtl::String;
using platform::rtl::StringView;
using platform::rtl::TStringList;
using platform::rtl::Variant;
using platform::xml::IXmlDocument;
using platform::xml::IXmlNode;

// How rows of the file meet the stored rows (the values are those of the
// file's mode texts).
enum class TQZDEXMLImportMode : uint8_t {
  ioClear = 0,             // "IOCLEAR": the table is emptied, then as ioAdd
  ioAdd = 1,               // "IOADD": found rows are kept, others appended
  ioAddedReplace = 2,      // "IOADDEDREPLACE": found rows updated, others appended
  ioExclusiveReplace = 3,  // "IOEXCLUSIVEREPLACE": found rows updated, fields without element cleared
};

// The mode of a mode text (ASCII case ignored); ioAdd for any other text.
TQZDEXMLImportMode StrToXMLImportMode(StringView aText);

// The requested attribute values of one table element, in the order of the
// requested names.
class TQZDEXMLImportNodeHolder : public TStringList {};

class TQZDEXMLImportNodeHolderList {
 public:
  // Appends a new empty holder and returns it.
  TQZDEXMLImportNodeHolder& Add();
  void Clear() { FItems.clear(); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TQZDEXMLImportNodeHolder& Items(int32_t aIndex) const;
  // The first holder whose first value equals aString (ASCII case ignored),
  // or -1.
  int32_t IndexOf(StringView aString) const;

 private:
  std::vector<std::unique_ptr<TQZDEXMLImportNodeHolder>> FItems;
};

// Callbacks; each is called only when assigned.
using TXMLImportNewRecordEvent = std::function<void(const Variant& aTableName, StringView aKeyFields,
                                                    const Variant& aKeyValues, TQZDEXMLImportMode aMode)>;
using TXMLImportFieldChangedEvent =
    std::function<void(const Variant& aTableName, StringView aFieldName, const Variant& aNewValue,
                       const Variant& aOldValue, const Variant& aKeyValues, StringView aKeyFields)>;
using TXMLImportProgressEvent = std::function<void(int32_t aIndex, int32_t aLastIndex)>;
// Field values set after a row's own values: "<table>>field" -> value; a
// text "[[name]]" takes the value of the row's field "name".
using TXMLImportOverrides = std::map<String, Variant>;

enum class TXMLImportDocumentMode : uint8_t { xdmCreate = 0, xdmLoad = 1 };

// Load: parses the file into aDocument (a missing file gives an empty
// document). Create: writes an empty UTF-8 document to the file. False on
// any failure (a file that does not parse, a file that cannot be written).
bool OpenXMLImportDocument(StringView aFileName, TXMLImportDocumentMode aMode, IXmlDocument& aDocument);
// The same; on failure aReason says why (the reader's or writer's message).
bool OpenXMLImportDocument(StringView aFileName, TXMLImportDocumentMode aMode, IXmlDocument& aDocument,
                           String& aReason);
// The document's root element when it is "tables"; none otherwise (also for
// an empty document).
IXmlNode XMLImportTablesNode(const IXmlDocument& aDocument);

// One holder per child element of aParent, in document order, holding the
// attributes named in aAttributeNames (";"-separated; empty when absent).
// A failure ends the reading; the holders read so far stay.
void ReadXMLImportNodes(const IXmlNode& aParent, StringView aAttributeNames, TQZDEXMLImportNodeHolderList& aList,
                        const TXMLImportProgressEvent& aOnProgress = {});

struct TXMLImportOptions {
  TXMLImportFieldChangedEvent OnFieldChanged;
  TXMLImportNewRecordEvent OnNewRecord;
  const TXMLImportOverrides* Overrides = nullptr;
  // Field names left alone (case ignored).
  const TStringList* ExcludedFields = nullptr;
  TXMLImportProgressEvent OnProgress;
};

// Imports the rows of one table element of aTables into the open aTable.
// aElementIndex is the element's position among the child elements of
// aTables (as ReadXMLImportNodes lists them), so that each element is
// imported in its own turn; -1 takes the first element whose aKeyAttribute
// equals aTableName (ASCII case ignored). No matching element: True, nothing
// changes. A row that cannot be located or posted is skipped; a key value
// that does not convert ends this table's import with False (rows posted
// before stay).
bool ImportTableFromXML(engine::components::TQvlTable& aTable, const IXmlNode& aTables, StringView aKeyAttribute,
                        const TXMLImportOptions& aOptions, TQZDEXMLImportMode aImportMode, const Variant& aTableName,
                        int32_t aElementIndex = -1);

// ---- Routines of the import, public for their own tests

// The table element, or none.
IXmlNode FindXMLTableNode(const IXmlNode& aTables, StringView aKeyAttribute, const Variant& aTableName,
                          int32_t aElementIndex = -1);
// The ";"-separated fields of the first primary index definition, else of
// the first index definition; empty without index.
String GetPrimaryKeyFields(engine::components::TQvlTable& aTable);
// True when aFieldName is one of the ";"-separated aKeyFields (case ignored).
bool IsKeyField(StringView aFieldName, StringView aKeyFields);
// Decodes two hexadecimal digits per byte (an odd last digit is dropped);
// false, with aBytes unspecified, when the text holds another character.
bool HexStringToBytes(StringView aText, std::vector<uint8_t>& aBytes);
// Empties aStream and fills it with the decoded bytes, positioned at the
// start. A text with a character that is no hexadecimal digit raises
// EConvertError and leaves the stream untouched.
void HexStringToStream(StringView aText, platform::rtl::TStream& aStream);
// Writes a text value: ANSI string and memo fields take it through the ANSI
// code page, wide ones as it is, both with line feeds as CR LF; date and time
// fields convert it with the user's format when they can; auto-increment
// fields are left alone; others take the value as it is.
void AssignXMLFieldValue(platform::data::TField& aField, const Variant& aValue);
// Null clears the field; any other value goes to AssignXMLFieldValue.
void AssignXMLFieldValueOrNull(platform::data::TField& aField, const Variant& aValue);
// The field takes the value of the row's field aReference ("[[name]]").
void AssignXMLFieldReference(platform::data::TField& aField, StringView aReference);

}  // namespace tolmund
