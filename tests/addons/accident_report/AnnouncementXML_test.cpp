// The report document: the sample template filled from a fixture report
// against a golden file and the sample schema, the conversions of single
// nodes, template files in each encoding, and the form-data properties.
#include "addons/accident_report/AnnouncementXML.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "addons/accident_report/XMLValidate.h"
#include "framework/xml/Xpath.h"
#include "platform/rtl/FormatSettings.h"
#include "tests/support/TempFolder.h"

namespace {
namespace AnnouncementXML_test {

using brenvard::TAnnouncementInformation;
using brenvard::TAnnouncementList;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// Fills accident-report templates from a fixed report and a fixed list and compares the resulting
// XML with expected text. The fixture loads both dictionaries; Fill merges them into the sample
// template, and Node parses that result again and reads one leaf. A fixture test can thus change a
// report value and see its effect at the far end of the path from template file to parsed
// document. The tests without the fixture call the reading, path and node functions directly on
// small inputs.
const String kSample = Utf8ToString(QVL_HOST_SAMPLE_DIR);
const std::string kFixtures = QVL_REPORT_FIXTURES;

// Reads without newline translation; a file that cannot be opened gives an empty string, so a lost
// golden file shows up as a difference.
std::string ReadBytes(const std::string& aFileName) {
  std::ifstream in(aFileName, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteBytes(const std::string& aFileName, std::string_view aBytes) {
  std::ofstream(aFileName, std::ios::binary | std::ios::trunc) << aBytes;
}

class AnnouncementXMLTest : public ::testing::Test {
 protected:
  AnnouncementXMLTest() {
    platform::rtl::FormatSettings() = platform::rtl::TFormatSettings::German();
    // Some keys are in mixed case here and in capitals in the tests below: FORM_Unterbr_Später and
    // FORM_UNTERBR_SPÄTER must name one entry, umlaut included.
    const std::pair<const char16_t*, const char16_t*> report[] = {
        {u"PUPIL_NNAME", u"Müller"},
        {u"PUPIL_VNAME", u"Anna"},
        {u"PUPIL_GEBDAT", u"07.03.2015"},
        {u"PUPIL_STRASSE", u"Lindenallee 5"},
        {u"PUPIL_PLZ", u"23456"},
        {u"PUPIL_ORT", u"Seestadt an der Ostseeküste am Großen See"},
        {u"PUPIL_GESCHL", u"w"},
        {u"PUPIL_STAAT", u"Deutsch"},
        {u"FORM_Unternehmensnummer", u"4711"},
        {u"FORM_Träger", u"Stadt Seestadt"},
        {u"FORM_Vertreter", u"Eva Müller"},
        {u"FORM_Tödlich", u"nein"},
        {u"FORM_Zeit_Tag", u"3"},
        {u"FORM_Zeit_Monat", u"12"},
        {u"FORM_Zeit_Jahr", u"2026"},
        {u"FORM_Zeit_Stunde", u"9"},
        {u"FORM_Zeit_Minute", u"5"},
        {u"FORM_Unfallort", u"Turnhalle"},
        {u"FORM_Unfallhergang", u"Beim Bockspringen gestürzt"},
        {u"FORM_Angaben_Vers", u"ja"},
        {u"FORM_Verletzte_KT", u"linkes Handgelenk"},
        {u"FORM_Art_Verletzung", u"Prellung"},
        {u"FORM_Zeugen", u"Herr Lehmann"},
        {u"FORM_Augenzeuge_Ja", u"Ja"},
        {u"FORM_Artzt", u"Dr. Weiß"},
        {u"FORM_Artzt_A_Stunde", u"10"},
        {u"FORM_Artzt_A_Min", u"0"},
        {u"FORM_Artzt_E_Stunde", u"11"},
        {u"FORM_Artzt_E_Min", u"30"},
        {u"FORM_Unterbr_Nein", u"nein"},
        {u"FORM_Unterbr_Sofort", u"ja"},
        {u"FORM_Unterbr_Später", u"nein"},
        {u"FORM_Unterbr_Tag", u"3"},
        {u"FORM_Unterbr_Monat", u"12"},
        {u"FORM_Aufg_Ja", u"ja"},
        {u"FORM_Aufn_Tag", u"4"},
        {u"FORM_Aufn_Monat", u"12"},
        {u"FORM_Aufn_Jahr", u"2026"},
        {u"FORM_Date", u"04.12.2026"},
        {u"FORM_Leiter", u"Frau Schmidt"},
        {u"FORM_Tel", u"4567"},
    };
    for (const auto& [key, value] : report) Report.Values().AddOrSetValue(key, value);
    // SCHOOL_PLZ has six digits and MIBVSPLZ_S four, so neither has the usual five; NAT_DEUTSCH is
    // the only nationality listed.
    const std::pair<const char16_t*, const char16_t*> list[] = {
        {u"SCHOOL_BEZ1", u"Grundschule am See"}, {u"SCHOOL_BEZ2", u""},
        {u"SCHOOL_STRASSE", u"Seeweg 1"},        {u"SCHOOL_PLZ", u"123456"},
        {u"SCHOOL_ORT", u"Seestadt"},            {u"MIBVSBVTXT", u"Unfallkasse Musterland"},
        {u"MIBVSSTRAS", u"Kassenweg 12"},        {u"MIBVSPLZ_S", u"1234"},
        {u"MIBVSORT_S", u"Musterstadt"},         {u"NAT_DEUTSCH", u"0000"},
    };
    for (const auto& [key, value] : list) List.Values().AddOrSetValue(key, value);
  }

  String Fill() const {
    return brenvard::FillSingleAnnouncement(brenvard::ReadXmlFileText(kSample + u"/addons/brenvard/suaz.xml"), Report,
                                            List);
  }
  // The text of one node of the filled sample template.
  String Node(const String& aName) const {
    // The step * accepts any section between root and leaf, so a test names the leaf alone. Each
    // call fills and parses the whole template with the report as it stands at that moment.
    return framework::TXPath::SelectNodeText(brenvard::LoadXmlText(Fill())->DocumentElement(), u"//UNFALLANZEIGE/*/" + aName);
  }

  TAnnouncementInformation Report;
  TAnnouncementList List;
};

TEST_F(AnnouncementXMLTest, TheFilledSampleTemplateMatchesItsGoldenFileAndTheSampleSchema) {
  const String filled = Fill();
  const std::string golden = ReadBytes(kFixtures + "/suaz_filled.xml");
  if (StringToUtf8(filled) != golden) {
    std::filesystem::create_directories(QVL_SCREENSHOT_DIR);
    WriteBytes(std::string(QVL_SCREENSHOT_DIR) + "/suaz_filled.actual.xml", StringToUtf8(filled));
    // Not fatal: the schema check below still runs, and the file just written can be compared with
    // the golden one.
    ADD_FAILURE() << "filled report differs from fixtures/suaz_filled.xml:\n" << StringToUtf8(filled);
  }
  EXPECT_NO_THROW(brenvard::ValidateXMLDocument(brenvard::LoadXmlText(filled),
                                                kSample + u"/addons/brenvard/suaz_schema.xsd", u""));
}

// Each case overrides one value of the full report and reads one node, so a node built from
// several values takes the rest from the fixture: hour 14 joins the fixture's minute 5 to 1405,
// and minute 7 joins hour 10 to 10:07.
TEST_F(AnnouncementXMLTest, SingleNodeConversions) {
  struct Case {
    const char16_t* Key;
    const char16_t* Value;
    const char16_t* Node;
    const char16_t* Expected;
  };
  // Lengths: a name of 30 characters is cut to 28 and a single letter gets a blank in front;
  // postcode 1234 is padded to D-01234, 1234567 is cut to D-12345 and an empty one leaves D-. Year
  // 26 becomes 0026, with no century added, and telephone 12 becomes 0000012.
  for (const Case& c : {
           // Choices: m gives 1 but a capital M gives 2, so case counts there, while JA and jawohl
           // both give j. A nationality without an entry in the list gives 0999. Unusable input
           // raises nothing: day x or 0 and a birth date written 2015-03-07 leave their nodes
           // empty, and the date gestern leaves just two dots.
           Case{u"PUPIL_NNAME", u"X", u"PRSNAM", u" X"},
           Case{u"PUPIL_NNAME", u"", u"PRSNAM", u""},
           Case{u"PUPIL_NNAME", u"Abcdefghijklmnopqrstuvwxyz0123", u"PRSNAM", u"Abcdefghijklmnopqrstuvwxyz01"},
           Case{u"PUPIL_PLZ", u"1234", u"IKHPLZ", u"D-01234"},
           Case{u"PUPIL_PLZ", u"1234567", u"IKHPLZ", u"D-12345"},
           Case{u"PUPIL_PLZ", u"", u"IKHPLZ", u"D-"},
           Case{u"PUPIL_GEBDAT", u"2015-03-07", u"PRSGTT", u""},
           Case{u"PUPIL_GEBDAT", u"2015-03-07", u"PRSGMM", u""},
           Case{u"PUPIL_GEBDAT", u"2015-03-07", u"PRSGJJ", u""},
           Case{u"PUPIL_GESCHL", u"m", u"PRSSEX", u"1"},
           Case{u"PUPIL_GESCHL", u"M", u"PRSSEX", u"2"},
           Case{u"PUPIL_STAAT", u"italienisch", u"PRSSTA", u"0999"},
           Case{u"FORM_ZEIT_TAG", u"x", u"UNFUTT", u""},
           Case{u"FORM_ZEIT_TAG", u"0", u"UNFUTT", u""},
           Case{u"FORM_ZEIT_JAHR", u"26", u"UNFUJJ", u"0026"},
           Case{u"FORM_ZEIT_STUNDE", u"14", u"UNFSTD", u"1405"},
           Case{u"FORM_ARTZT_A_MIN", u"7", u"UADBAZ", u"10:07"},
           Case{u"FORM_TÖDLICH", u"JA", u"PRSTKZ", u"j"},
           Case{u"FORM_ANGABEN_VERS", u"Nein", u"UNFHG2", u"2"},
           Case{u"FORM_AUFG_JA", u"jawohl", u"UNFWA1", u"j"},
           Case{u"FORM_DATE", u"gestern", u"UNFUS1", u".."},
           Case{u"FORM_TEL", u"12", u"UNFUS4", u"0000012"},
           Case{u"FORM_TRÄGER", u"Müller & Söhne <GmbH> \"Süd\"", u"TRAEGER", u"Müller & Söhne <GmbH> \"Süd\""},
       }) {
    // Put back after the check, which does not end the test on failure, so no case sees the value
    // of the one before.
    TAnnouncementInformation saved = Report;
    Report.Values().AddOrSetValue(c.Key, c.Value);
    EXPECT_EQ(Node(c.Node), c.Expected) << StringToUtf8(c.Key) << "=" << StringToUtf8(c.Value);
    Report = saved;
  }
}

// Three answers fold into one code: 1, 2 or 3 when exactly one of them is yes and the others are
// no, 0 otherwise. Two yes answers give 0, and so does an empty first answer beside a yes for
// Sofort, since empty does not count as no.
TEST_F(AnnouncementXMLTest, InterruptionCodes) {
  struct Case {
    const char16_t* Nein;
    const char16_t* Sofort;
    const char16_t* Spaeter;
    const char16_t* Expected;
  };
  for (const Case& c : {Case{u"j", u"n", u"n", u"1"}, Case{u"JA", u"Nein", u"nein", u"1"},
                        Case{u"n", u"J", u"n", u"2"}, Case{u"nein", u"nein", u"ja", u"3"},
                        Case{u"n", u"n", u"n", u"0"}, Case{u"", u"j", u"n", u"0"}, Case{u"j", u"j", u"n", u"0"}}) {
    Report.Values().AddOrSetValue(u"FORM_UNTERBR_NEIN", c.Nein);
    Report.Values().AddOrSetValue(u"FORM_UNTERBR_SOFORT", c.Sofort);
    Report.Values().AddOrSetValue(u"FORM_UNTERBR_SPÄTER", c.Spaeter);
    EXPECT_EQ(Node(u"UNFAE1"), c.Expected) << StringToUtf8(c.Nein) << StringToUtf8(c.Sofort) << StringToUtf8(c.Spaeter);
  }
}

// UNFMIT takes FORM_Unternehmensnummer, while the comment, the attribute and FREI must pass
// unchanged. The declared windows-1252 has no effect on text that is already decoded, and the
// result declares UTF-8.
TEST_F(AnnouncementXMLTest, NodesTheTemplateLacksAreSkippedAndTheRestIsCopied) {
  const String filled = brenvard::FillSingleAnnouncement(
      u"<?xml version=\"1.0\" encoding=\"windows-1252\"?><UNFALLANZEIGE><!-- Kopf --><UNTERNEHMER a=\"1\">"
      u"<UNFMIT>alt</UNFMIT><FREI>bleibt ä</FREI></UNTERNEHMER></UNFALLANZEIGE>",
      Report, List);
  EXPECT_EQ(filled, u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UNFALLANZEIGE><!-- Kopf --><UNTERNEHMER a=\"1\">"
                    u"<UNFMIT>4711</UNFMIT><FREI>bleibt ä</FREI></UNTERNEHMER></UNFALLANZEIGE>\n");
}

// Template files in every encoding the reader knows keep their umlauts.
TEST(TemplateEncodingTest, TemplatesAreReadByBomThenDeclarationThenUtf8WhenValidThenAnsi) {
  test_support::TTempFolder temp{u"brenvard-template-"};
  const std::string dir = StringToUtf8(temp.Dir);
  const std::string body = "<UNFALLANZEIGE><FREI>Grüße aus Köln</FREI></UNFALLANZEIGE>";
  // The literal is split after \xDF because a hex escape takes in every hex digit that follows,
  // and the next letter, e, is one.
  const std::string latin1Body = "<UNFALLANZEIGE><FREI>Gr\xFC\xDF" "e aus K\xF6ln</FREI></UNFALLANZEIGE>";
  std::string utf16;
  for (const char16_t c : u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><UNFALLANZEIGE><FREI>Grüße aus Köln</FREI></UNFALLANZEIGE>") {
    if (c == 0) break;
    // Low byte first: U+FEFF is written as FF FE, the mark of little-endian UTF-16, and ü as FC
    // 00.
    utf16.push_back(static_cast<char>(c & 0xFF));
    utf16.push_back(static_cast<char>(c >> 8));
  }
  struct Case {
    const char* Name;
    std::string Bytes;
  };
  for (const Case& c : {
           // The order of the rules shows in two places: after a UTF-8 mark the declared
           // ISO-8859-1 must lose, or each umlaut would turn into two characters; with neither
           // mark nor declared encoding, the byte FC is not valid UTF-8, so the text is read as
           // ANSI.
           Case{"utf8-declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body},
           Case{"utf8-bom", "\xEF\xBB\xBF" + body},
           Case{"utf8-bom-declared-otherwise", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body},
           Case{"utf16le-bom", utf16},
           Case{"latin1-declared", "<?xml version='1.0' encoding='ISO-8859-1'?>" + latin1Body},
           Case{"utf8-undeclared", body},
           Case{"utf8-declaration-without-encoding", "<?xml version=\"1.0\"?>" + body},
           Case{"ansi-undeclared", latin1Body},
           Case{"ansi-declaration-without-encoding", "<?xml version=\"1.0\"?>" + latin1Body},
       }) {
    const std::string file = dir + "/" + c.Name + ".xml";
    WriteBytes(file, c.Bytes);
    const String text = brenvard::ReadXmlFileText(Utf8ToString(file));
    const platform::xml::IXmlDocument document = brenvard::LoadXmlText(text);
    EXPECT_EQ(framework::TXPath::SelectNodeText(document->DocumentElement(), u"//FREI"), u"Grüße aus Köln") << c.Name;
    // Filled, the report is declared and written as UTF-8.
    const std::string filled =
        StringToUtf8(brenvard::FillSingleAnnouncement(text, TAnnouncementInformation(), TAnnouncementList()));
    EXPECT_TRUE(filled.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << c.Name << ": " << filled;
    EXPECT_NE(filled.find("Grüße aus Köln"), std::string::npos) << c.Name << ": " << filled;
  }
  EXPECT_THROW(brenvard::ReadXmlFileText(Utf8ToString(dir + "/fehlt.xml")), platform::rtl::EFOpenError);
}

TEST(AddOnDataFileTest, FilesBesideTheSettingsFile) {
  EXPECT_EQ(brenvard::AddOnDataFile(u"/opt/host/addons/brenvard.xml", u"brenvard/suaz.xml"),
            u"/opt/host/addons/brenvard/suaz.xml");
  EXPECT_EQ(brenvard::AddOnDataFile(u"/opt/host/addons/brenvard.xml", u"brenvard\\suaz_schema.xsd"),
            u"/opt/host/addons/brenvard/suaz_schema.xsd");
  // A settings file named without a folder gives no place to start from and raises.
  EXPECT_THROW(brenvard::AddOnDataFile(u"brenvard.xml", u"brenvard/suaz.xml"), platform::rtl::EFOpenError);
}

TEST(SetNodeTextTest, PlainTextInElementsAndAttributes) {
  const platform::xml::IXmlDocument document =
      brenvard::LoadXmlText(u"<a x=\"1\"><b>alt<c/></b></a>");
  // The value is text, not markup, so the ampersand of its &amp; is escaped once more on output.
  // The old content goes as a whole, the child c included.
  EXPECT_TRUE(brenvard::SetNodeText(document, u"//a/b", u"x &amp; <y>"));
  EXPECT_TRUE(brenvard::SetNodeText(document, u"//a/@x", u"\"&\""));
  // A path without a match, or no document, gives false and creates nothing.
  EXPECT_FALSE(brenvard::SetNodeText(document, u"//a/fehlt", u"1"));
  EXPECT_FALSE(brenvard::SetNodeText(nullptr, u"//a", u"1"));
  EXPECT_EQ(brenvard::DocumentText(document, false),
            u"<a x=\"&quot;&amp;&quot;\"><b>x &amp;amp; &lt;y&gt;</b></a>\n");
}

TEST(FormDataPropertyTest, AnExistingPropertyChangesAMissingOneIsAdded) {
  const platform::xml::IXmlDocument document = brenvard::LoadXmlText(
      u"<data><property name=\"brenvard_timestamp\"><value>alt</value></property></data>");
  brenvard::SetFormDataProperty(document, u"brenvard_timestamp", u"04.12.2026 10:00:00");
  // No property has this name yet, so a new one is placed after the existing one, its ampersand
  // escaped.
  brenvard::SetFormDataProperty(document, u"brenvard_id", u"UA&1");
  EXPECT_EQ(brenvard::DocumentText(document, false),
            u"<data><property name=\"brenvard_timestamp\"><value>04.12.2026 10:00:00</value></property>"
            u"<property name=\"brenvard_id\"><value>UA&amp;1</value></property></data>\n");
  EXPECT_TRUE(brenvard::HasXmlDeclaration(u"<?xml version=\"1.0\"?><data/>"));
  EXPECT_FALSE(brenvard::HasXmlDeclaration(u"<data/>"));
}

TEST(ValueDictionaryTest, EntriesKeepTheirFirstPlaceAndSpelling) {
  brenvard::TValueDictionary values;
  values.AddOrSetValue(u"FLD_PRSVTR", u"1");
  values.AddOrSetValue(u"FLD_UNFMIT", u"2");
  // Differs from the first key in case alone: the value becomes 3, while place and spelling stay.
  values.AddOrSetValue(u"fld_prsvtr", u"3");
  std::vector<std::pair<String, String>> seen;
  values.ForEach([&](platform::rtl::StringView aKey, platform::rtl::StringView aValue) {
    seen.emplace_back(aKey, aValue);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<String, String>>{{u"FLD_PRSVTR", u"3"}, {u"FLD_UNFMIT", u"2"}}));
  values.Clear();
  EXPECT_FALSE(values.ContainsKey(u"FLD_UNFMIT"));
}

}  // namespace AnnouncementXML_test
}  // namespace
