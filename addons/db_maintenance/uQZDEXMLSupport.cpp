// The XML table import: document opening, the table element list, and the
// row-by-row merge into a table component with its per-field conversions.
#include "addons/db_maintenance/uQZDEXMLSupport.h"

#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <algorithm>

#include "addons/db_maintenance/tools.h"
#include "engine/client/components/QvlDataSetTable.h"
#include "platform/data/Fields.h"
#include "platform/os/Path.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/FormatSettings.h"

namespace tolmund {

using engine::components::TQvlTable;
using platform::data::TBlobStreamMode;
using platform::data::TDataSetState;
using platform::data::TField;
using platform::data::TFieldType;
using platform::rtl::EConvertError;
using platform::xml::TXmlNode;

namespace {

// Bytes handed to the stream at a time.
constexpr size_t kStreamChunk = 1'048'576;

// Only a to z change, by the fixed distance of 32 (97 becomes 65). Umlauts and other non-ASCII
// letters stay as they are, so the result does not depend on a locale and keeps its length.
char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Gives the form in which element names are looked up: a field named "Größe" is searched as
// "GRößE".
String AsciiUpperCase(StringView text) {
  String result(text);
  std::transform(result.begin(), result.end(), result.begin(), AsciiUpper);
  return result;
}

// The lengths can be compared first because ASCII folding maps one character to one character.
// Letters outside ASCII must match exactly.
bool AsciiSameText(StringView a, StringView b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return AsciiUpper(x) == AsciiUpper(y); });
}

// libxml2 answers null for an absent attribute, which becomes an empty text here. The buffer still
// belongs to the caller, who frees it after the conversion.
String XmlText(const xmlChar* text) {
  return text == nullptr ? String() : platform::rtl::Utf8ToString(reinterpret_cast<const char*>(text));
}

// The child elements of aNode, in document order.
std::vector<xmlNode*> ChildElements(const IXmlNode& aNode) {
  // The pointers are borrowed from the document's tree and hold only while that document lives.
  // Blanks, comments and text between elements are left out, so a position in the result counts
  // elements alone. A null node gives an empty list.
  std::vector<xmlNode*> children;
  if (!aNode) return children;
  for (xmlNode* child = aNode->Handle()->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) children.push_back(child);
  }
  return children;
}

// Hands on the owner document of aRelative, since a bare xmlNode pointer does not keep its tree
// alive.
IXmlNode Wrap(const IXmlNode& aRelative, xmlNode* aNode) {
  return std::make_shared<TXmlNode>(aRelative->OwnerDocument(), aNode);
}

// The attribute's text, empty when absent.
String AttributeText(xmlNode* aNode, StringView aName) {
  // Kept in a named variable because the pointer from c_str() must stay valid during the call
  // below.
  const std::string name = platform::rtl::StringToUtf8(aName);
  // xmlGetProp returns a copy that the caller owns, hence the xmlFree after the conversion.
  xmlChar* value = xmlGetProp(aNode, reinterpret_cast<const xmlChar*>(name.c_str()));
  String text = XmlText(value);
  xmlFree(value);
  return text;
}

// The first child element named exactly aName, or none.
xmlNode* ChildElement(xmlNode* aNode, const std::string& aName) {
  // The comparison is case-sensitive and callers pass the upper-cased field name, so an element
  // "Name" is not found for the field "Name", but "NAME" is. Of several elements with the same
  // name the first one counts.
  for (xmlNode* child = aNode->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && aName == reinterpret_cast<const char*>(child->name)) return child;
  }
  return nullptr;
}

// xmlNodeGetContent joins the text of the element and its descendants into a new buffer, which is
// freed here. An empty element gives an empty text, which callers treat differently from a missing
// element.
String NodeText(xmlNode* aNode) {
  xmlChar* content = xmlNodeGetContent(aNode);
  String text = XmlText(content);
  xmlFree(content);
  return text;
}

// XML parsers deliver line ends as a bare line feed, while text fields get the two-character form:
// "a", LF, "b" becomes "a", CR, LF, "b".
String LineFeedsToCrLf(StringView text) {
  String result;
  result.reserve(text.size());
  for (const char16_t c : text) {
    if (c == u'\n') result += u'\r';
    result += c;
  }
  return result;
}

// These types are limited to the characters of the ANSI code page; AssignXMLFieldValue sends
// string values for them through that code page first.
bool IsAnsiTextType(TFieldType type) {
  return type == TFieldType::ftString || type == TFieldType::ftFixedChar || type == TFieldType::ftMemo ||
         type == TFieldType::ftFmtMemo;
}

// These types skip the ANSI conversion and so keep characters outside the code page.
bool IsWideTextType(TFieldType type) {
  return type == TFieldType::ftWideString || type == TFieldType::ftFixedWideChar || type == TFieldType::ftWideMemo;
}

// For these types, element and key texts must have the fixed 20-character form of
// XMLStrToDateTime, whereas AssignXMLFieldValue reads them by the format settings.
bool IsDateTimeType(TFieldType type) {
  return type == TFieldType::ftDate || type == TFieldType::ftTime || type == TFieldType::ftDateTime;
}

bool IsBinaryType(TFieldType type) { return type == TFieldType::ftBlob || type == TFieldType::ftGraphic; }

// Of the wide types only ftWideMemo goes through the wide setter; ftWideString and ftFixedWideChar
// share the other setter with the ANSI types.
void SetText(TField& aField, StringView aText) {
  if (aField.DataType() == TFieldType::ftWideMemo) aField.SetAsWideString(aText);
  else aField.SetAsString(aText);
}

// A binary field gets the decoded bytes; a text that does not decode leaves
// the stored blob as it is (opening the stream for writing would empty it).
void AssignHexValue(TField& aField, StringView aText) {
  std::vector<uint8_t> bytes;
  // This decoding is only a check; HexStringToStream decodes the text again for the writing. An
  // empty text passes the check with no bytes, so it empties the blob.
  if (!HexStringToBytes(aText, bytes)) return;
  auto stream = aField.DataSet()->CreateBlobStream(aField, TBlobStreamMode::bmReadWrite);
  if (stream) HexStringToStream(aText, *stream);
}

// One field's element text as the value table of the file format says.
void AssignElementText(TField& aField, const String& aText) {
  // Errors are not handled here: a text that does not convert raises, and AssignRowFields catches
  // it field by field.
  const TFieldType type = aField.DataType();
  if (IsAnsiTextType(type) || IsWideTextType(type)) {
    AssignXMLFieldValue(aField, Variant(aText));
  } else if (IsDateTimeType(type)) {
    // "20240229T13:05:09250" becomes 29 February 2024, 13:05:09.250. An empty element raises as
    // well, because its length is not 20, and so does not clear the field.
    aField.SetAsDateTime(XMLStrToDateTime(aText));
  } else if (IsBinaryType(type)) {
    AssignHexValue(aField, aText);
  } else if (type != TFieldType::ftAutoInc) {
    aField.SetValue(Variant(aText));
  }
}

// The key values of a row: null by default and for auto-increment fields.
std::vector<Variant> ReadXMLKeyValues(xmlNode* aRow, const std::vector<TField*>& aKeyFields) {
  // One value is added for each key field, also when its element is missing, so that index i means
  // the same field in both lists. LocateXMLImportRecord relies on this.
  std::vector<Variant> values;
  values.reserve(aKeyFields.size());
  for (TField* field : aKeyFields) {
    Variant value = Variant::Null();
    const TFieldType type = field->DataType();
    xmlNode* element = ChildElement(aRow, platform::rtl::StringToUtf8(AsciiUpperCase(field->FieldName())));
    if (element != nullptr && type != TFieldType::ftAutoInc) {
      const String text = NodeText(element);
      // A malformed date raises out of this function. Other types keep their text, and the
      // conversion is left to the table.
      value = IsDateTimeType(type) ? Variant::FromDate(XMLStrToDateTime(text)) : Variant(text);
    }
    values.push_back(std::move(value));
  }
  return values;
}

// Called from catch blocks, so it must not raise itself. The state check allows a call when no row
// is open, as can happen from the outer handler of ImportTableFromXML.
void CancelRow(TQvlTable& aTable) noexcept {
  try {
    const TDataSetState state = aTable.State();
    if (state == TDataSetState::dsEdit || state == TDataSetState::dsInsert) aTable.Cancel();
  } catch (...) {
    // The row is dropped in any case.
  }
}

// Positions the table for a row: true when the row is to be written (then
// the table is in edit or insert state with the key fields set).
bool LocateXMLImportRecord(TQvlTable& aTable, const String& aKeyFields, const std::vector<TField*>& aKeyFieldList,
                           const std::vector<Variant>& aKeyValues, TQZDEXMLImportMode aMode,
                           const TXMLImportOptions& aOptions, const Variant& aTableName) {
  const Variant keyValues = Variant::FromArray(aKeyValues);
  // Each row is looked up anew, so a key that occurs twice in the import finds the record posted
  // for its first row. ioAdd then keeps the first row, and ioAddedReplace overwrites it with the
  // second.
  const bool found = aTable.Locate(aKeyFields, keyValues, 0);
  switch (aMode) {
    // ImportTableFromXML turns ioClear into ioAdd once the table is emptied, so both modes act
    // alike here: an existing record stays untouched.
    case TQZDEXMLImportMode::ioClear:
    case TQZDEXMLImportMode::ioAdd:
      if (found) return false;
      aTable.Append();
      break;
    case TQZDEXMLImportMode::ioAddedReplace:
      if (found) aTable.Edit();
      else aTable.Append();
      break;
    // Updates existing records only; a row with an unknown key is skipped.
    case TQZDEXMLImportMode::ioExclusiveReplace:
      if (!found) return false;
      aTable.Edit();
      break;
  }
  // Runs before the key fields are set, so the row's key values replace anything the callback puts
  // into those fields. If it raises, the caller cancels the row.
  if (aTable.State() == TDataSetState::dsInsert && aOptions.OnNewRecord)
    aOptions.OnNewRecord(aTableName, aKeyFields, keyValues, aMode);
  // Auto-increment keys are left out: ReadXMLKeyValues holds null for them.
  for (size_t i = 0; i < aKeyFieldList.size(); ++i) {
    if (aKeyFieldList[i]->DataType() != TFieldType::ftAutoInc) aKeyFieldList[i]->SetValue(aKeyValues[i]);
  }
  return true;
}

bool IsExcluded(const TStringList* aExcluded, StringView aFieldName) {
  if (aExcluded == nullptr) return false;
  for (size_t i = 0; i < aExcluded->Count(); ++i) {
    if (platform::rtl::SameText(aExcluded->Strings(i), aFieldName)) return true;
  }
  return false;
}

// Every occurrence of aPattern in aText removed, case ignored.
String RemoveAllIgnoreCase(StringView aText, StringView aPattern) {
  // An empty pattern would match at each position without moving pos forward, and the loop below
  // would not end.
  if (aPattern.empty()) return String(aText);
  // Matches are sought in the upper-cased copy but characters are taken from aText at the same
  // position, which requires that upper-casing keeps the length.
  const String upperText = platform::rtl::UpperCase(aText);
  const String upperPattern = platform::rtl::UpperCase(aPattern);
  String result;
  size_t pos = 0;
  while (pos < aText.size()) {
    // With the pattern "CUST>", the text "Cust>Name" skips five characters and yields "Name" in
    // its own case.
    if (upperText.compare(pos, upperPattern.size(), upperPattern) == 0) {
      pos += upperPattern.size();
    } else {
      result += aText[pos++];
    }
  }
  return result;
}

bool StartsTextIgnoreCase(StringView aText, StringView aPrefix) {
  return aText.size() >= aPrefix.size() && platform::rtl::SameText(aText.substr(0, aPrefix.size()), aPrefix);
}

// The length test must come first: the sizes are unsigned, so the subtraction would wrap around
// for a text shorter than the suffix.
bool EndsTextIgnoreCase(StringView aText, StringView aSuffix) {
  return aText.size() >= aSuffix.size() &&
         platform::rtl::SameText(aText.substr(aText.size() - aSuffix.size()), aSuffix);
}

void ApplyOverrides(TQvlTable& aTable, const TXMLImportOverrides& aOverrides, const String& aTableName) {
  // Override names have the form table>field, and entries for other tables are passed over. Key
  // fields and excluded fields are not filtered here, so an override can set them too.
  const String prefix = aTableName + u">";
  for (const auto& [name, value] : aOverrides) {
    // The try block lies inside the loop, so a failing entry does not stop those after it.
    try {
      if (!StartsTextIgnoreCase(name, prefix)) continue;
      TField* const field = aTable.FindField(RemoveAllIgnoreCase(name, prefix));
      if (field == nullptr) continue;
      if (value.IsStr()) {
        const String text = value.AsString();
        // A string such as "[[CITY]]" is a reference: the field takes the present value of the
        // field CITY in the same record. As overrides run after the element texts and in order, it
        // sees the imported value and any earlier override.
        if (StartsTextIgnoreCase(text, u"[[") && EndsTextIgnoreCase(text, u"]]")) {
          AssignXMLFieldReference(*field, text);
          continue;
        }
      }
      AssignXMLFieldValueOrNull(*field, value);
    } catch (...) {
      // An override that does not fit the field is left out.
    }
  }
}

// Since an unreadable value counts as null, a field that cannot be read before or after the import
// compares equal and is not reported as changed.
Variant FieldValueOrNull(const TField& aField) noexcept {
  try {
    return aField.Value();
  } catch (...) {
    return Variant::Null();
  }
}

// Writes the row's own field values, the overrides and reports changes.
void AssignRowFields(TQvlTable& aTable, xmlNode* aRow, const String& aKeyFields, const Variant& aKeyValues,
                     TQZDEXMLImportMode aMode, const TXMLImportOptions& aOptions, const Variant& aTableName) {
  const int32_t count = aTable.FieldCount();
  std::vector<Variant> oldValues;
  if (aOptions.OnFieldChanged) oldValues.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    TField& field = aTable.Fields()[i];
    // Must stand before the continue statements below: skipped fields need an entry too, or the
    // indexes of the second loop would no longer match.
    if (aOptions.OnFieldChanged) oldValues.push_back(FieldValueOrNull(field));
    // Key fields already have their values from LocateXMLImportRecord.
    if (IsKeyField(field.FieldName(), aKeyFields) || IsExcluded(aOptions.ExcludedFields, field.FieldName())) continue;
    if (field.DataType() == TFieldType::ftAutoInc) continue;
    try {
      // A missing element clears the field in ioExclusiveReplace only; in the other modes the
      // field keeps what it has. An element that is present but empty is assigned as an empty
      // text.
      xmlNode* element = ChildElement(aRow, platform::rtl::StringToUtf8(AsciiUpperCase(field.FieldName())));
      if (element != nullptr) AssignElementText(field, NodeText(element));
      else if (aMode == TQZDEXMLImportMode::ioExclusiveReplace) field.Clear();
    } catch (...) {
      // A value the field refuses leaves the field as it was.
    }
  }
  // Applied last so that an override wins over the element's text, and before the comparison below
  // so that its effect is reported.
  if (aOptions.Overrides != nullptr) ApplyOverrides(aTable, *aOptions.Overrides, platform::rtl::VarToStr(aTableName));
  if (!aOptions.OnFieldChanged) return;
  for (int32_t i = 0; i < count; ++i) {
    TField& field = aTable.Fields()[i];
    const Variant now = FieldValueOrNull(field);
    // The report compares values and not assignments, so writing the same value again stays
    // silent. It is made before the row is posted, and an exception from the callback ends the
    // import of the table.
    if (now == oldValues[static_cast<size_t>(i)]) continue;
    aOptions.OnFieldChanged(aTableName, field.FieldName(), now, oldValues[static_cast<size_t>(i)], aKeyValues,
                            aKeyFields);
  }
}

// Parses a minimal text to get a well-formed document, then takes out its root. The node must be
// unlinked before it is freed, or the document would still point to it.
IXmlDocument EmptyDocument() {
  IXmlDocument document = platform::xml::TXmlDocument::LoadFromXml("<tables/>");
  xmlNode* root = xmlDocGetRootElement(document->Handle());
  xmlUnlinkNode(root);
  xmlFreeNode(root);
  return document;
}

// Returns -1 for any other character, which HexStringToBytes uses as its error sign.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

// Unknown or empty text falls back to ioAdd, the mode that leaves existing records alone.
TQZDEXMLImportMode StrToXMLImportMode(StringView aText) {
  const String text = AsciiUpperCase(aText);
  if (text == u"IOCLEAR") return TQZDEXMLImportMode::ioClear;
  if (text == u"IOADDEDREPLACE") return TQZDEXMLImportMode::ioAddedReplace;
  if (text == u"IOEXCLUSIVEREPLACE") return TQZDEXMLImportMode::ioExclusiveReplace;
  return TQZDEXMLImportMode::ioAdd;
}

// The holder lives on the heap, so the returned reference stays valid when later calls make the
// list grow.
TQZDEXMLImportNodeHolder& TQZDEXMLImportNodeHolderList::Add() {
  FItems.push_back(std::make_unique<TQZDEXMLImportNodeHolder>());
  return *FItems.back();
}

TQZDEXMLImportNodeHolder& TQZDEXMLImportNodeHolderList::Items(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= Count())
    throw platform::rtl::EListError(u"List index out of bounds (" + platform::rtl::IntToStr(aIndex) + u")");
  return *FItems[static_cast<size_t>(aIndex)];
}

// Compares the first string of each holder, which is the first attribute named in
// ReadXMLImportNodes. After that call the result is also the element's position and fits
// aElementIndex of FindXMLTableNode. Holders without strings are passed over.
int32_t TQZDEXMLImportNodeHolderList::IndexOf(StringView aString) const {
  for (int32_t i = 0; i < Count(); ++i) {
    const TQZDEXMLImportNodeHolder& holder = *FItems[static_cast<size_t>(i)];
    if (holder.Count() > 0 && AsciiSameText(holder.Strings(0), aString)) return i;
  }
  return -1;
}

bool OpenXMLImportDocument(StringView aFileName, TXMLImportDocumentMode aMode, IXmlDocument& aDocument) {
  String reason;
  return OpenXMLImportDocument(aFileName, aMode, aDocument, reason);
}

bool OpenXMLImportDocument(StringView aFileName, TXMLImportDocumentMode aMode, IXmlDocument& aDocument,
                           String& aReason) {
  aReason.clear();
  try {
    if (aMode == TXMLImportDocumentMode::xdmLoad) {
      // A missing file is no error: the caller gets a document without a root element and the
      // answer true.
      aDocument = platform::os::FileExists(aFileName) ? platform::xml::TXmlDocument::LoadFromFile(aFileName)
                                                      : EmptyDocument();
      return true;
    }
    IXmlDocument document = EmptyDocument();
    const std::string path = platform::os::ToSysPath(aFileName);
    // Written at once, replacing a file already there, so that an unwritable path shows now.
    // xmlSaveFormatFileEnc returns -1 on failure, and aDocument is then left unchanged.
    if (xmlSaveFormatFileEnc(path.c_str(), document->Handle(), "UTF-8", 1) < 0) {
      aReason = u"Die Datei kann nicht geschrieben werden.";
      return false;
    }
    aDocument = std::move(document);
    return true;
  } catch (const platform::rtl::Exception& e) {
    aReason = e.Message();
  } catch (const std::exception& e) {
    aReason = platform::rtl::Utf8ToString(e.what());
  } catch (...) {
    aReason = u"Unbekannter Fehler.";
  }
  return false;
}

IXmlNode XMLImportTablesNode(const IXmlDocument& aDocument) {
  // A null document, a missing root and a root with another name, case included, all give null.
  if (!aDocument) return nullptr;
  IXmlNode root = aDocument->DocumentElement();
  if (!root || root->NodeName() != u"tables") return nullptr;
  return root;
}

void ReadXMLImportNodes(const IXmlNode& aParent, StringView aAttributeNames, TQZDEXMLImportNodeHolderList& aList,
                        const TXMLImportProgressEvent& aOnProgress) {
  // Cleared outside the try block, so that old holders do not remain when reading fails.
  aList.Clear();
  try {
    TStringList names;
    SplitText(aAttributeNames, u';', names);
    const std::vector<xmlNode*> children = ChildElements(aParent);
    // Becomes -1 for a parent without child elements, and the loop does not run. Progress is
    // reported as a zero-based position with this last index, so three elements give 0, 1 and 2 of
    // 2.
    const auto last = static_cast<int32_t>(children.size()) - 1;
    for (int32_t i = 0; i <= last; ++i) {
      TQZDEXMLImportNodeHolder& holder = aList.Add();
      // An absent attribute still adds an empty string, so string n of a holder belongs to name n.
      for (size_t n = 0; n < names.Count(); ++n) holder.Add(AttributeText(children[static_cast<size_t>(i)], names[n]));
      if (aOnProgress) aOnProgress(i, last);
    }
  } catch (...) {
    // The holders read so far stay.
  }
}

IXmlNode FindXMLTableNode(const IXmlNode& aTables, StringView aKeyAttribute, const Variant& aTableName,
                          int32_t aElementIndex) {
  try {
    const String tableName = platform::rtl::VarToStr(aTableName);
    const std::vector<xmlNode*> children = ChildElements(aTables);
    // An index from zero up picks that element directly, which tells apart tables of the same
    // name. The name must match as well, and there is no search as a fallback. A negative index
    // takes the first element with the name.
    if (aElementIndex >= 0) {
      if (static_cast<size_t>(aElementIndex) >= children.size()) return nullptr;
      xmlNode* element = children[static_cast<size_t>(aElementIndex)];
      return AsciiSameText(AttributeText(element, aKeyAttribute), tableName) ? Wrap(aTables, element) : nullptr;
    }
    for (xmlNode* element : children) {
      if (AsciiSameText(AttributeText(element, aKeyAttribute), tableName)) return Wrap(aTables, element);
    }
  } catch (...) {
  }
  return nullptr;
}

String GetPrimaryKeyFields(TQvlTable& aTable) {
  platform::data::TIndexDefs& defs = aTable.IndexDefs();
  // Refreshed first so that the loop sees the table's present indexes.
  defs.Update();
  for (int32_t i = 0; i < defs.Count(); ++i) {
    if ((defs.Items(i).Options() & platform::data::ixPrimary) != 0) return defs.Items(i).Fields();
  }
  // Without a primary index the first index serves as the key; without any index the result is
  // empty.
  return defs.Count() > 0 ? defs.Items(0).Fields() : String();
}

// Whole names are compared, so "ID" is not a key field of "CUST_ID;POS".
bool IsKeyField(StringView aFieldName, StringView aKeyFields) {
  TStringList keys;
  SplitText(aKeyFields, u';', keys);
  for (size_t i = 0; i < keys.Count(); ++i) {
    if (platform::rtl::SameText(keys[i], aFieldName)) return true;
  }
  return false;
}

// "4a6F" gives the bytes 74 (4 * 16 + 10) and 111 (6 * 16 + 15). On false, aBytes holds the bytes
// decoded before the bad digit and zeros after them, so it must not be used.
bool HexStringToBytes(StringView aText, std::vector<uint8_t>& aBytes) {
  aBytes.assign(aText.size() / 2, 0);
  for (size_t i = 0; i < aBytes.size(); ++i) {
    const int high = HexDigit(aText[2 * i]);
    const int low = HexDigit(aText[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    aBytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

void HexStringToStream(StringView aText, platform::rtl::TStream& aStream) {
  std::vector<uint8_t> bytes;
  // The whole text is decoded before the stream is touched; a bad digit therefore raises while the
  // old content is still there.
  if (!HexStringToBytes(aText, bytes)) throw EConvertError(u"'" + String(aText) + u"' is not a valid hexadecimal value");
  aStream.SetSize(0);
  aStream.SetPosition(0);
  // 2,500,000 bytes go out as two pieces of 1,048,576 and one of 402,848. The piece size also
  // keeps the cast to int32_t in range.
  for (size_t done = 0; done < bytes.size(); done += kStreamChunk) {
    const size_t count = std::min(kStreamChunk, bytes.size() - done);
    aStream.WriteBuffer(bytes.data() + done, static_cast<int32_t>(count));
  }
  // Leaves the stream at its start, ready for reading.
  aStream.SetPosition(0);
}

void AssignXMLFieldValue(TField& aField, const Variant& aValue) {
  const TFieldType type = aField.DataType();
  if (type == TFieldType::ftAutoInc) return;
  // Values that are not strings skip the ANSI step. They are turned into text only for text
  // fields; other fields get the value in its own type.
  if (!aValue.IsStr()) {
    if (IsAnsiTextType(type) || IsWideTextType(type)) SetText(aField, LineFeedsToCrLf(aValue.AsString()));
    else aField.SetValue(aValue);
    return;
  }
  // Wide fields keep every character; the others hold ANSI text only.
  String text = aValue.AsString();
  if (!IsWideTextType(type)) text = platform::rtl::AnsiToString(platform::rtl::StringToAnsi(text));
  if (IsAnsiTextType(type) || IsWideTextType(type)) {
    SetText(aField, LineFeedsToCrLf(text));
  } else if (IsDateTimeType(type)) {
    try {
      // AssignElementText does not send date fields here; this serves other callers such as the
      // overrides, whose dates follow the format settings.
      aField.SetAsDateTime(platform::rtl::StrToDateTime(text, platform::rtl::FormatSettings()));
    } catch (const EConvertError&) {
      // A text in another format leaves the field as it is.
    }
  } else {
    aField.SetValue(Variant(text));
  }
}

void AssignXMLFieldValueOrNull(TField& aField, const Variant& aValue) {
  // Null needs its own path, as AssignXMLFieldValue would turn it into text for a text field.
  if (aValue.IsNull()) aField.Clear();
  else AssignXMLFieldValue(aField, aValue);
}

void AssignXMLFieldReference(TField& aField, StringView aReference) {
  String name;
  // Drops brackets at any place, so "[[CITY]]" becomes "CITY".
  for (const char16_t c : aReference) {
    if (c != u'[' && c != u']') name += c;
  }
  aField.SetValue(aField.DataSet()->FieldByName(name).Value());
}

bool ImportTableFromXML(TQvlTable& aTable, const IXmlNode& aTables, StringView aKeyAttribute,
                        const TXMLImportOptions& aOptions, TQZDEXMLImportMode aImportMode, const Variant& aTableName,
                        int32_t aElementIndex) {
  const IXmlNode tableNode = FindXMLTableNode(aTables, aKeyAttribute, aTableName, aElementIndex);
  // A table that the import does not contain counts as success. This is tested before the clearing
  // below, so such a table keeps its records even with ioClear.
  if (!tableNode) return true;
  try {
    TQZDEXMLImportMode mode = aImportMode;
    if (mode == TQZDEXMLImportMode::ioClear) {
      while (!aTable.IsEmpty()) {
        aTable.First();
        aTable.Delete();
      }
      // From here on the emptied table is filled like any other; a repeated key keeps its first
      // row.
      mode = TQZDEXMLImportMode::ioAdd;
    }
    const String keyFields = GetPrimaryKeyFields(aTable);
    std::vector<TField*> keyFieldList;
    // Without a key no row can be located; each is skipped below.
    if (!keyFields.empty()) aTable.GetFieldList(keyFieldList, keyFields);
    const std::vector<xmlNode*> rows = ChildElements(tableNode);
    const auto last = static_cast<int32_t>(rows.size()) - 1;
    for (int32_t i = 0; i <= last; ++i) {
      xmlNode* row = rows[static_cast<size_t>(i)];
      // A key value that does not convert ends the table here.
      const std::vector<Variant> keyValues = ReadXMLKeyValues(row, keyFieldList);
      // A failure to locate or open the record costs this row only. Rows skipped here, for either
      // reason, do not reach the progress call.
      try {
        if (!LocateXMLImportRecord(aTable, keyFields, keyFieldList, keyValues, mode, aOptions, aTableName)) continue;
      } catch (...) {
        CancelRow(aTable);
        continue;
      }
      AssignRowFields(aTable, row, keyFields, Variant::FromArray(keyValues), mode, aOptions, aTableName);
      // A refused Post, for instance by a constraint, drops this row, and the loop goes on. The
      // cancel is needed so that the next row does not start with this one still open.
      try {
        aTable.Post();
      } catch (...) {
        CancelRow(aTable);
      }
      if (aOptions.OnProgress) aOptions.OnProgress(i, last);
    }
    return true;
  } catch (...) {
    // Cancels only the row still open; rows posted earlier are not taken back here.
    CancelRow(aTable);
    return false;
  }
}

}  // namespace tolmund
