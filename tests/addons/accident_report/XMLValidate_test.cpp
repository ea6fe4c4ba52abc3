// Report schema validation: libxml2's code and text in the error, the schema
// read safely, and the warning that names the offending field's caption.
#include "addons/accident_report/XMLValidate.h"

#include <libxml/xmlerror.h>

#include "platform/rtl/Format.h"
#include "tests/addons/accident_report/ReportTestSupport.h"

namespace {

using brenvard::EValidateXMLError;
using brenvard::TReportSubmission;
using brenvard::ValidateXMLDocument;
using platform::rtl::String;
using platform::rtl::Utf8ToString;
using platform::xml::IXmlDocument;
using platform::xml::TXmlDocument;
using namespace qvl_report_test;

// Checks reports against the schema at two levels. ValidateXMLDocument is called directly and
// throws on the first problem. TReportSubmission::ValidateAnnouncement is called through the
// fixture below and turns the same failure into a false result, a warning box and a protocol
// entry. Tests start from the default TReportValues, which the schema accepts, and spoil the value
// they are about. Answers for the boxes must be queued before the call that shows them.
const String kSchema = Utf8ToString(Fixture("suaz_schema.xsd"));

// An empty TReportValues gives a report that passes the schema, so a failing test can blame the
// one value it changed.
IXmlDocument Report(const TReportValues& values) { return TXmlDocument::LoadFromXml(ReportXml(values)); }

TEST(XMLValidateTest, AValidReportPasses) {
  EXPECT_NO_THROW(ValidateXMLDocument(Report({}), kSchema, u""));
}

TEST(XMLValidateTest, TheErrorCarriesLibxml2sCodeAndText) {
  TReportValues values;
  // 16 digits, one more than the 15 that the schema allows for this element.
  values.UNFMIT = "1234567890123456";
  try {
    ValidateXMLDocument(Report(values), kSchema, u"");
    // The expectations sit in the catch block, so without this a call that throws nothing would
    // pass unnoticed.
    FAIL() << "valid";
  } catch (const EValidateXMLError& error) {
    EXPECT_EQ(error.ErrorCode(), XML_SCHEMAV_CVC_MAXLENGTH_VALID);
    const String reason =
        u"Element 'UNFMIT': [facet 'maxLength'] The value has a length of '16'; this "
        u"exceeds the allowed maximum length of '15'.";
    EXPECT_EQ(error.Reason(), reason);
    // The code appears as eight hexadecimal digits: XML_SCHEMAV_CVC_MAXLENGTH_VALID is 1832, which
    // is 0x728, hence 00000728.
    EXPECT_EQ(error.Message(), u"Validate XML Error (00000728), Reason: " + reason);
  }
}

TEST(XMLValidateTest, TheFirstOfSeveralErrorsIsRaised) {
  TReportValues values;
  values.PRSSTA = "D";
  // A second violation in the same report, since 31 characters are too many here. The error raised
  // must still be the one for PRSSTA.
  values.PRSVTR = std::string(31, 'x');
  try {
    ValidateXMLDocument(Report(values), kSchema, u"");
    FAIL() << "valid";
  } catch (const EValidateXMLError& error) {
    EXPECT_TRUE(error.Reason().starts_with(u"Element 'PRSSTA'")) << error.what();
  }
}

TEST(XMLValidateTest, SchemaFailures) {
  // A missing file is the XML reader's error; a file that is no usable schema
  // or is meant for another namespace gives the validation error.
  EXPECT_THROW(ValidateXMLDocument(Report({}), Utf8ToString(Fixture("fehlt.xsd")), u""),
               platform::xml::EXmlError);
  EXPECT_THROW(ValidateXMLDocument(Report({}), Utf8ToString(Fixture("not_a_schema.xsd")), u""),
               EValidateXMLError);
  try {
    ValidateXMLDocument(Report({}), Utf8ToString(Fixture("namespaced_schema.xsd")), u"");
    FAIL() << "namespace accepted";
  } catch (const EValidateXMLError& error) {
    // This reason comes from comparing the schema's target namespace with the one passed in, here
    // the empty string; no element of the report is involved.
    EXPECT_EQ(error.Reason(), u"The schema's target namespace 'urn:unfallanzeige' is not ''.");
  }
  // The same schema for its own namespace compiles; the report, without that
  // namespace, then fails as a document.
  EXPECT_THROW(ValidateXMLDocument(Report({}), Utf8ToString(Fixture("namespaced_schema.xsd")), u"urn:unfallanzeige"),
               EValidateXMLError);
}

class ValidateAnnouncementTest : public BoxRecordingTest {
 protected:
  // The protocol starts with one entry, so a test can tell an untouched protocol from one that a
  // failed validation has replaced.
  void SetUp() override {
    BoxRecordingTest::SetUp();
    FSubmission.SetSchemaFile(kSchema);
    FForm.Protocol = {u"vorher"};
  }

  // Queues one OK per expected box before validating, because the answer has to be waiting when
  // the box opens. A report that should pass is validated with boxes set to 0.
  bool Validate(const TReportValues& values, int boxes = 1) {
    for (int i = 0; i < boxes; ++i) platform::ui::TMessageBoxScript::QueueAnswer(platform::ui::mrOk);
    return FSubmission.ValidateAnnouncement(kDisplayName, Report(values));
  }

  // Must be declared before FSubmission: members are initialised in declaration order, and
  // FSubmission is constructed from this form.
  TFakeForm FForm;
  TReportSubmission FSubmission{FForm};
};

// The part of the warning common to all failures. When a configured field matches the error, its
// caption follows this text.
const String kInvalid = u"Die Daten sind für Muster, Max (5a) sind ungültig und können nicht übermittelt werden.";

TEST_F(ValidateAnnouncementTest, AValidReportLeavesProtocolAndScreenAlone) {
  EXPECT_TRUE(Validate({}, 0));
  EXPECT_TRUE(Boxes.empty());
  EXPECT_EQ(FForm.Protocol, std::vector<String>{u"vorher"});
}

TEST_F(ValidateAnnouncementTest, AnOverlongValueWithoutCutNamesItsFieldCaption) {
  // Captions are found by "FLD_" plus the element name. PRSNAM comes first but does not occur in
  // the message, so it has to be passed over.
  FForm.Values = {{u"FLD_PRSNAM", u"Name"}, {u"FLD_UNFMIT", u"Mitgliedsnummer"}, {u"FLD_PRSVTR", u"Vertreter"}};
  struct Case {
    TReportValues Values;
    const char16_t* Caption;
  };
  TReportValues longMember;
  longMember.UNFMIT = "1234567890123456";
  TReportValues longDeputy;
  // 31 characters, which breaks the maximum length of this element just as the 16 digits do for
  // the other case.
  longDeputy.PRSVTR = "Erika Mustermann-Beispielhausen";
  for (const Case& c : {Case{longMember, u"Mitgliedsnummer"}, Case{longDeputy, u"Vertreter"}}) {
    // The recorded boxes add up over the loop, so they are emptied to let index 0 be this round's
    // box. The protocol needs no such step, as each failure replaces it.
    Boxes.clear();
    EXPECT_FALSE(Validate(c.Values));
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Title, u"Warnung");
    EXPECT_EQ(Boxes[0].Text, kInvalid + u" Es gibt ein Problem mit dem Feld: " + c.Caption);
    EXPECT_EQ(Boxes[0].Buttons, std::vector<String>{u"OK"});
    ASSERT_EQ(FForm.Protocol.size(), 1u);
    EXPECT_TRUE(FForm.Protocol[0].starts_with(u"Validate XML Error (00000728), Reason: Element '")) << platform::rtl::StringToUtf8(Boxes[0].Text);
  }
}

TEST_F(ValidateAnnouncementTest, AnUnconfiguredElementGivesTheShortWarning) {
  // Each entry misses in its own way: another element, no prefix, a lower-case prefix, no name
  // after the prefix, a lower-case name. Matching is therefore case-sensitive, and the empty name
  // must not count although it occurs in any text.
  FForm.Values = {{u"FLD_PRSNAM", u"Name"}, {u"VALUE", u"UNFMIT"}, {u"fld_UNFMIT", u"klein geschrieben"},
                  {u"FLD_", u"leerer Name"}, {u"FLD_unfmit", u"Feldname klein"}};
  TReportValues values;
  values.UNFMIT = "1234567890123456";
  EXPECT_FALSE(Validate(values));
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, kInvalid);
}

TEST_F(ValidateAnnouncementTest, TheFirstConfiguredFieldInInsertionOrderWins) {
  TReportValues values;
  values.UNFMIT = "1234567890123456";
  // "UNF" and "UNFMIT" both occur in the message.
  for (const bool shortFirst : {true, false}) {
    Boxes.clear();
    FForm.Values = {{u"FLD_UNF", u"Unfall"}, {u"FLD_UNFMIT", u"Mitgliedsnummer"}};
    // Only the order changes between the rounds. The caption follows it, so the first entry whose
    // name occurs in the message is taken, not the longest match.
    if (!shortFirst) std::swap(FForm.Values[0], FForm.Values[1]);
    EXPECT_FALSE(Validate(values));
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_TRUE(Boxes[0].Text.ends_with(shortFirst ? u": Unfall" : u": Mitgliedsnummer")) << shortFirst;
  }
}

TEST_F(ValidateAnnouncementTest, TheProtocolShowsOnlyTheLastError) {
  TReportValues first;
  first.UNFMIT = "1234567890123456";
  TReportValues second;
  second.PRSSTA = "D";
  EXPECT_FALSE(Validate(first));
  EXPECT_FALSE(Validate(second));
  ASSERT_EQ(FForm.Protocol.size(), 1u);
  EXPECT_TRUE(FForm.Protocol[0].find(u"Element 'PRSSTA'") != String::npos);
}

TEST_F(ValidateAnnouncementTest, AnUnusableSchemaIsReportedAsInvalidData) {
  // Replaces the schema set in SetUp. The XML reader's error for the missing file must be caught
  // too and end in the short warning, with the file name kept for the protocol.
  FSubmission.SetSchemaFile(Utf8ToString(Fixture("fehlt.xsd")));
  EXPECT_FALSE(Validate({}));
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, kInvalid);
  ASSERT_EQ(FForm.Protocol.size(), 1u);
  EXPECT_NE(FForm.Protocol[0].find(u"fehlt.xsd"), String::npos);
}

}  // namespace
