// The main form's settings: the add-on settings file and the school row.
#include "addons/accident_report/ufoMainSettings.h"

#include "engine/client/components/QvlQuery.h"
#include "framework/data/uQZDE_Qvl.h"
#include "framework/xml/Xpath.h"
#include "platform/data/Fields.h"
#include "platform/xml/XmlDocument.h"

namespace brenvard {

using framework::TXPath;
using platform::rtl::UpperCase;

void LoadAddOnSettings(StringView aConfigFileName, TStringList& aForms, String& aTargetURL,
                       TAnnouncementList& aAnnouncementList) {
  // Emptied before the file is opened, so a failed load leaves no form types, address or reports
  // from an earlier one. Values survive, so a key missing from the new file keeps its old value.
  aForms.Clear();
  aTargetURL.clear();
  aAnnouncementList.Clear();
  const platform::xml::IXmlDocument document = platform::xml::TXmlDocument::LoadFromFile(aConfigFileName);
  const platform::xml::IXmlNode root = document->DocumentElement();
  for (const platform::xml::IXmlNode& form : TXPath::SelectNodes(document, u"/TXADDON/SETTINGS/FORMS/FORM/@value"))
    aForms.Add(form->Text());
  aTargetURL = TXPath::SelectNodeText(root, u"//TXADDON/SETTINGS/TARGETURL/@value");
  // The three groups below share this one dictionary. The prefixes keep equal names apart: a
  // nationality "de" is stored as "NAT_DE", a plain value "de" as "DE".
  TValueDictionary& values = aAnnouncementList.Values();
  for (const platform::xml::IXmlNode& node : TXPath::SelectNodes(root, u"//TXADDON/SETTINGS/VALUES/VALUE"))
    values.AddOrSetValue(UpperCase(TXPath::SelectNodeText(node, u"@name")), TXPath::SelectNodeText(node, u"@value"));
  for (const platform::xml::IXmlNode& node :
       TXPath::SelectNodes(root, u"//TXADDON/SETTINGS/NATIONALITIES/NATIONALITY"))
    values.AddOrSetValue(u"NAT_" + UpperCase(TXPath::SelectNodeText(node, u"@name")),
                         TXPath::SelectNodeText(node, u"@value"));
  // Unlike the two groups above, a field's caption is the element's own text, not its value
  // attribute.
  for (const platform::xml::IXmlNode& node : TXPath::SelectNodes(root, u"//TXADDON/SETTINGS/FIELDS/FIELD"))
    values.AddOrSetValue(u"FLD_" + UpperCase(TXPath::SelectNodeText(node, u"@name")),
                         TXPath::SelectNodeText(node, u"text()"));
}

// The keys carry the field name as the query delivers it, without the upper-casing used for the
// settings file.
void LoadSchoolSettings(framework::TQZDEnvironment_QVL& aEnvironment, TAnnouncementList& aAnnouncementList) {
  engine::components::TQvlQuery query;
  aEnvironment.OpenQuery(u"SELECT * FROM T30001 WHERE [ID] = 0", &query, true);
  // This reference belongs to the local query, which must stay alive until the loop ends.
  const platform::data::TFields& fields = query.Fields();
  // The loop runs over the columns of the result, not its rows, so the keys exist even when no row
  // came back; the Eof test then supplies the empty text.
  for (int32_t i = 0; i < fields.Count(); ++i) {
    const platform::data::TField& field = fields[i];
    aAnnouncementList.Values().AddOrSetValue(u"SCHOOL_" + field.FieldName(),
                                             query.Eof() ? String() : field.AsString());
  }
}

}  // namespace brenvard
