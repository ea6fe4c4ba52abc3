// The report document: the installation's template filled with the values
// of one report, and the XML text conversions the add-on shares (template
// files by their encoding, texts without their declaration, documents as
// UTF-8 text).
#pragma once

#include <string>
#include <string_view>

#include "addons/accident_report/brenvardClasses.h"
#include "platform/xml/XmlDocument.h"

namespace brenvard {

using platform::xml::IXmlDocument;

// A file beside the add-on settings file: its folder joined with
// aRelativeName ("brenvard/suaz.xml"). A settings path without folder
// raises EFOpenError.
String AddOnDataFile(StringView aAddOnConfigFile, StringView aRelativeName);

// A template file's text: decoded by its byte-order mark, else by the
// encoding its XML declaration names, else as any text file without a mark
// (UTF-8 when valid, else Windows-1252). A file that cannot be read raises EFOpenError, a
// declared encoding that cannot be read EXmlError.
String ReadXmlFileText(StringView aFileName);

// Text already decoded as UTF-8 for the XML parser: a leading byte-order
// mark and the XML declaration are dropped, so that an encoding named there
// cannot make the parser decode the text a second time.
std::string XmlTextAsUtf8(StringView aText);
// Parses decoded text; raises EXmlError.
IXmlDocument LoadXmlText(StringView aText);
// The document as text, declared as UTF-8; without declaration when
// aDeclaration is false.
String DocumentText(const IXmlDocument& aDocument, bool aDeclaration = true);

// Replaces the text of the first node aXPath selects by aValue, taken as
// plain text ("&" and "<" are characters, not markup). False when the
// document is none or nothing is selected.
bool SetNodeText(const IXmlDocument& aDocument, StringView aXPath, StringView aValue);

// The template text with its report nodes set from aReport and the shared
// values of aList, in their fixed order; nodes the template lacks are
// skipped. Returns the document's text, declared as UTF-8.
String FillSingleAnnouncement(StringView aSingleNodeText, const TAnnouncementInformation& aReport,
                              const TAnnouncementList& aList);

// True when the text starts with an XML declaration (after a byte-order mark).
bool HasXmlDeclaration(StringView aText);

// Sets the property aName of a form-data document (root "data", children
// "property" with attribute "name" and child "value") to aValue; a property
// the document lacks is added under the root.
void SetFormDataProperty(const IXmlDocument& aDocument, StringView aName, StringView aValue);

// Equal ignoring the case of ASCII letters only.
bool SameAsciiText(StringView a, StringView b);

// The code of the interruption values "nein", "sofort", "später" (their
// first characters, compared ignoring case): "jnn" 1, "njn" 2, "nnj" 3,
// anything else 0.
String InterruptionCode(StringView aNein, StringView aSofort, StringView aSpaeter);

}  // namespace brenvard
