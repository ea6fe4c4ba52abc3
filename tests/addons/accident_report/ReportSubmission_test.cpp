// Transmission of single reports against the stand-in reporting service: the
// protocol lines, the boxes and the outcome for each kind of answer, and the
// reading of the service's answers.
#include "addons/accident_report/ReportSubmission.h"

#include "tests/addons/accident_report/ReportTestSupport.h"
#include "tests/platform/http/ReportServiceProcess.h"

namespace {

using brenvard::TReportSubmission;
using brenvard::TSubmitResult;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::StringView;
using platform::rtl::Utf8ToString;
using platform::ui::mrCancel;
using platform::ui::mrIgnore;
using platform::ui::mrOk;
using platform::ui::TMessageBoxScript;
using namespace qvl_report_test;
using qvl_http_test::TReportServiceProcess;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every test talks to its own service process through a real connection. Submit stores the
// document it sends, and Sent and Answered build the expected protocol from that copy, so they are
// only meaningful after a Submit.
class ReportSubmissionTest : public BoxRecordingTest {
 protected:
  void SetUp() override {
    BoxRecordingTest::SetUp();
    // The CA file and the address below come from the running service, so a failed start has to
    // end the test here.
    ASSERT_TRUE(FService.Started());
    FSubmission.SetCAFile(Utf8ToString(FService.CAFile()));
    FSubmission.SetTargetURL(Utf8ToString(FService.Url("/unfallanzeige")));
    // Only these two fields have a caption. UNFMIT is left without one on purpose, so that a
    // message about it must fall back to the field name.
    FForm.Values = {{u"FLD_PRSSTA", u"Staatsangehörigkeit"}, {u"FLD_PRSVTR", u"Vertreter"}};
  }

  TSubmitResult Submit(const TReportValues& values) {
    FDocument = Utf8ToString(ReportXml(values));
    return FSubmission.SubmitAnnouncement(kDisplayName, FDocument, [this](StringView id) { FIds.emplace_back(id); });
  }

  // The lines every transmission starts with.
  std::vector<String> Sent() const { return {u"Anzeige: Muster, Max (5a)", FDocument}; }
  // Leaves out the closing empty line, because that depends on the outcome: it follows an accepted
  // or ignored report, but not a cancelled one.
  std::vector<String> Answered(const String& answer) const {
    std::vector<String> lines = Sent();
    lines.insert(lines.end(), {u"Antwort: ", answer});
    return lines;
  }

  // FForm must stand above FSubmission, which is built with it. The submission reads the
  // credentials from the form when they are needed, so a test can still change FForm before it
  // calls Submit.
  TReportServiceProcess FService{Fixture("suaz_schema.xsd")};
  TFakeForm FForm;
  TReportSubmission FSubmission{FForm};
  String FDocument;
  std::vector<String> FIds;
};

const String kXml = u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

TEST_F(ReportSubmissionTest, AnAcceptedReportGivesItsIdAfterTheChallenge) {
  EXPECT_EQ(Submit({}), TSubmitResult::srAccepted);
  EXPECT_EQ(FIds, std::vector<String>{u"UA000001"});
  std::vector<String> expected = Answered(kXml + u"<success id=\"UA000001\"/>");
  // The empty line sets the report apart from the next one in the protocol.
  expected.push_back(u"");
  EXPECT_EQ(FForm.Protocol, expected);
  EXPECT_TRUE(Boxes.empty());

  // The body went out as UTF-8 without byte-order mark, first without
  // credentials, then again after the Basic challenge.
  const std::string body = "body=" + std::to_string(StringToUtf8(FDocument).size());
  const std::vector<std::string> log = FService.RequestLog();
  // Needed before front() and back(), which are undefined on an empty log. More than two requests
  // are allowed; only the first and the last are checked in detail.
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(Contains(log.front(), "auth=none " + body + " status=401")) << log.front();
  EXPECT_TRUE(Contains(log.back(), "auth=valid " + body + " status=200")) << log.back();
  // Holds for each request, including the first one without credentials.
  for (const std::string& line : log) {
    EXPECT_FALSE(Contains(line, "unchallenged")) << line;
    EXPECT_TRUE(line.ends_with("agent=VOK BRENVARD/1.0")) << line;
  }
}

TEST_F(ReportSubmissionTest, AnUpperCaseSuccessRootCounts) {
  // The query part of the address tells the service which answer to give; here it only changes the
  // case of the root element.
  FSubmission.SetTargetURL(Utf8ToString(FService.Url("/unfallanzeige?root=SUCCESS")));
  EXPECT_EQ(Submit({}), TSubmitResult::srAccepted);
  EXPECT_EQ(FIds, std::vector<String>{u"UA000001"});
}

TEST_F(ReportSubmissionTest, AFailureListsCaptionOrFieldWithEachMessage) {
  TReportValues values;
  // Two bad values give two errors in one answer: one field with a caption, one without.
  values.PRSSTA = "0999";
  values.UNFMIT = "";
  // Each error reads as caption or field name, a blank and the message; a comma and a blank join
  // them.
  const String reason = u"Staatsangehörigkeit Die Staatsangehörigkeit ist unbekannt., UNFMIT Die Mitgliedsnummer fehlt.";
  for (const int answer : {mrIgnore, mrCancel}) {
    // Boxes and protocol grow with each submission, so both rounds start with empty ones.
    Boxes.clear();
    FForm.Protocol.clear();
    TMessageBoxScript::QueueAnswer(answer);
    // Ignore goes on to the next report. Cancel ends the whole handler here, whereas after an
    // unknown status it only leaves the loop.
    EXPECT_EQ(Submit(values), answer == mrIgnore ? TSubmitResult::srNext : TSubmitResult::srEndHandler);
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Title, u"Warnung");
    EXPECT_EQ(Boxes[0].Text,
              u"Muster, Max (5a): Die Daten wurden gesendet, aber nicht akzeptiert. (Grund: " + reason + u")");
    // Alphabetical because the recorder sorts the button texts, not because of their place in the
    // box.
    EXPECT_EQ(Boxes[0].Buttons, (std::vector<String>{u"Abbrechen", u"Ignorieren"}));
    std::vector<String> expected =
        Answered(kXml + u"<failure><error field=\"PRSSTA\" message=\"Die Staatsangehörigkeit ist unbekannt.\"/>"
                        u"<error field=\"UNFMIT\" message=\"Die Mitgliedsnummer fehlt.\"/></failure>");
    // Ignore goes on with an empty line; Cancel ends at once.
    if (answer == mrIgnore) expected.push_back(u"");
    EXPECT_EQ(FForm.Protocol, expected);
  }
  EXPECT_TRUE(FIds.empty());
}

TEST_F(ReportSubmissionTest, AnUpperCaseFailureRootStillListsItsErrors) {
  FSubmission.SetTargetURL(Utf8ToString(FService.Url("/unfallanzeige?root=FAILURE&charset=ISO-8859-1")));
  TReportValues values;
  values.PRSSTA = "0999";
  TMessageBoxScript::QueueAnswer(mrIgnore);
  EXPECT_EQ(Submit(values), TSubmitResult::srNext);
  ASSERT_EQ(Boxes.size(), 1u);
  // Decoded once, by the answer's character set, whatever its declaration says.
  EXPECT_EQ(Boxes[0].Text, u"Muster, Max (5a): Die Daten wurden gesendet, aber nicht akzeptiert. (Grund: "
                           u"Staatsangehörigkeit Die Staatsangehörigkeit ist unbekannt.)");
}

TEST_F(ReportSubmissionTest, InvalidCredentialsEndTheLoop) {
  // The service still refuses after the challenge, so no retry with the same credentials can help
  // and the box offers only OK.
  FForm.Pass = u"falsch";
  TMessageBoxScript::QueueAnswer(mrOk);
  EXPECT_EQ(Submit({}), TSubmitResult::srLeaveLoop);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, u"Ungültige Zugangsdaten. Benutzername und Kennwort sind ungültig,");
  EXPECT_EQ(Boxes[0].Buttons, std::vector<String>{u"OK"});
  // Neither an answer nor an error line follows, and no closing empty line.
  EXPECT_EQ(FForm.Protocol, Sent());
  EXPECT_TRUE(FIds.empty());
}

TEST_F(ReportSubmissionTest, AnotherStatusIsAnUnknownError) {
  FSubmission.SetTargetURL(Utf8ToString(FService.Url("/unfallanzeige?status=500")));
  for (const int answer : {mrIgnore, mrCancel}) {
    Boxes.clear();
    FForm.Protocol.clear();
    TMessageBoxScript::QueueAnswer(answer);
    // Unlike after a rejected report, Cancel gives srLeaveLoop here.
    EXPECT_EQ(Submit({}), answer == mrIgnore ? TSubmitResult::srNext : TSubmitResult::srLeaveLoop);
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text, u"Muster, Max (5a): Unbekannter Fehler (500).");
    EXPECT_EQ(Boxes[0].Buttons, (std::vector<String>{u"Abbrechen", u"Ignorieren"}));
    std::vector<String> expected = Sent();
    // The protocol gets the status with its reason phrase, while the box shows the number alone.
    expected.push_back(u"Fehler: 500 (Internal Server Error)");
    if (answer == mrIgnore) expected.push_back(u"");
    EXPECT_EQ(FForm.Protocol, expected);
  }
}

TEST_F(ReportSubmissionTest, UnknownAuthoritiesAndPlainHttpAreRefused) {
  // Without the CA file the certificate of the test service can't be verified, so the connection
  // fails although the address is right.
  FSubmission.SetCAFile(u"");
  EXPECT_THROW(Submit({}), platform::http::EHTTPError);
  FSubmission.SetCAFile(Utf8ToString(FService.CAFile()));
  // Same host and port with only the scheme changed, and with the CA file back in place, so the
  // refusal can only be due to plain HTTP.
  FSubmission.SetTargetURL(Utf8ToString("http://127.0.0.1:" + std::to_string(FService.Port()) + "/unfallanzeige"));
  EXPECT_THROW(Submit({}), platform::http::EHTTPError);
  // Both attempts end before the service has logged a request, so no report data reached it.
  EXPECT_TRUE(FService.RequestLog().empty());
  EXPECT_TRUE(Boxes.empty());
}

TEST_F(ReportSubmissionTest, AStalledServiceEndsThroughTheFailureHandling) {
  // One second keeps the test short; the service holds its answer back, and the timeout surfaces
  // as an exception instead of a TSubmitResult.
  FSubmission.HTTPClient().SetResponseTimeout(1000);
  FSubmission.SetTargetURL(Utf8ToString(FService.Url("/unfallanzeige?stall=1")));
  EXPECT_THROW(Submit({}), platform::http::EHTTPError);
}

// Answers read without a service.
class HandleSubmitResponseTest : public BoxRecordingTest {
 protected:
  bool Handle(StringView answer) {
    // A leftover text shows whether the reason is really overwritten: an empty failure element
    // must give an empty reason, not this one.
    FReason = u"vorher";
    FIds.clear();
    return FSubmission.HandleSubmitResponse(answer, FReason, [this](StringView id) { FIds.emplace_back(id); });
  }
  TFakeForm FForm;
  TReportSubmission FSubmission{FForm};
  String FReason;
  std::vector<String> FIds;
};

TEST_F(HandleSubmitResponseTest, SuccessRootsInAnyCase) {
  // Only the root's id counts, so the nested B2 is not reported. The last answer starts with a
  // byte-order mark and declares ISO-8859-1; neither may disturb the reading, since the text is
  // already decoded.
  for (const StringView answer : {StringView(u"<success id=\"A1\"/>"), StringView(u"<SUCCESS id=\"A1\"/>"),
                                  StringView(u"<Success id=\"A1\"><success id=\"B2\"/></Success>"),
                                  StringView(u"\uFEFF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><success id=\"A1\"/>")}) {
    EXPECT_TRUE(Handle(answer)) << StringToUtf8(answer);
    EXPECT_EQ(FIds, std::vector<String>{u"A1"}) << StringToUtf8(answer);
  }
  // A missing id is still a success: the callback runs once, with an empty text.
  EXPECT_TRUE(Handle(u"<success/>"));
  EXPECT_EQ(FIds, std::vector<String>{u""});
}

TEST_F(HandleSubmitResponseTest, FailureReasons) {
  FForm.Values = {{u"FLD_PRSSTA", u"Staatsangehörigkeit"}};
  struct Case {
    const char16_t* Answer;
    const char16_t* Reason;
  };
  // The caption is looked up under FLD_ plus the field name, without regard to case: prssta finds
  // FLD_PRSSTA, X finds nothing and stays X. A root that is neither success nor failure gives the
  // general text.
  for (const Case& c : {
           Case{u"<failure><error field=\"prssta\" message=\"unbekannt\"/><error field=\"X\" message=\"m\"/></failure>",
                u"Staatsangehörigkeit unbekannt, X m"},
           Case{u"<FAILURE><error field=\"X\" message=\"m\"/></FAILURE>", u"X m"},
           Case{u"<failure/>", u""},
           Case{u"<fehler/>", u"Unbekannter Fehler."},
       }) {
    EXPECT_FALSE(Handle(c.Answer)) << StringToUtf8(c.Answer);
    EXPECT_EQ(FReason, c.Reason) << StringToUtf8(c.Answer);
    EXPECT_TRUE(FIds.empty());
  }
}

TEST_F(HandleSubmitResponseTest, AnAnswerThatIsNoXmlRaises) {
  // Text that can't be parsed is neither success nor failure, so the caller gets an exception and
  // no reason.
  EXPECT_THROW(Handle(u"Status 200"), platform::xml::EXmlError);
}

TEST_F(HandleSubmitResponseTest, TheAuthenticationEventAnswersWithTheFormsCredentials) {
  FForm.User = u"schulleitung";
  FForm.Pass = u"Kennwort ä";
  // Filled beforehand, so the checks prove that the event replaces both values. The umlaut must
  // come through unchanged.
  String user = u"x";
  String password = u"y";
  bool abortAuth = false;
  FSubmission.HTTPClientAuthEvent(u"https://127.0.0.1/", user, password, abortAuth);
  EXPECT_EQ(user, u"schulleitung");
  EXPECT_EQ(password, u"Kennwort ä");
  EXPECT_FALSE(abortAuth);
  EXPECT_EQ(FSubmission.HTTPClient().UserAgent(), u"VOK BRENVARD/1.0");
}

TEST_F(HandleSubmitResponseTest, TheSummaryBoxOnlyAfterAnAcceptedReport) {
  // No answer is queued for this call because no box may appear.
  TReportSubmission::ShowSubmitSummary(0);
  EXPECT_TRUE(Boxes.empty());
  TMessageBoxScript::QueueAnswer(mrOk);
  TReportSubmission::ShowSubmitSummary(2);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Title, u"Information");
  EXPECT_EQ(Boxes[0].Text, u"2 Unfallanzeigen wurden erfolgreich übertragen.");
  EXPECT_EQ(Boxes[0].Buttons, std::vector<String>{u"OK"});
}

}  // namespace

namespace {

using brenvard::TReportSubmission;
using platform::rtl::String;
using qvl_report_test::TFakeForm;

TEST(ReportTargetSettingsTest, TargetAndCertificateAuthoritiesFromTheSettings) {
  struct Case {
    const char* Settings;
    const char16_t* TargetURL;
    const char16_t* CAFile;
  };
  // A relative CA file is taken from the folder of the settings file, with backslashes turned into
  // slashes: brenvard\ca.pem beside /opt/host/addons/brenvard.xml gives
  // /opt/host/addons/brenvard/ca.pem. An absolute path stays as it is, and missing entries give
  // empty texts.
  for (const Case& c : {
           Case{"<TXADDON><SETTINGS><TARGETURL value=\"https://uk.example/suaz\"/>"
                "<CAFILE value=\"brenvard\\ca.pem\"/></SETTINGS></TXADDON>",
                u"https://uk.example/suaz", u"/opt/host/addons/brenvard/ca.pem"},
           Case{"<TXADDON><SETTINGS><TARGETURL value=\"https://uk.example/suaz\"/>"
                "<CAFILE value=\"/etc/uk/ca.pem\"/></SETTINGS></TXADDON>",
                u"https://uk.example/suaz", u"/etc/uk/ca.pem"},
           Case{"<TXADDON><SETTINGS><TARGETURL value=\"https://uk.example/suaz\"/></SETTINGS></TXADDON>",
                u"https://uk.example/suaz", u""},
           Case{"<TXADDON><SETTINGS/></TXADDON>", u"", u""},
       }) {
    TFakeForm form;
    TReportSubmission submission(form);
    // Set first, so that the cases without CAFILE prove that loading clears an old value.
    submission.SetCAFile(u"/vorher.pem");
    submission.LoadTargetSettings(platform::xml::TXmlDocument::LoadFromXml(c.Settings),
                                  u"/opt/host/addons/brenvard.xml");
    EXPECT_EQ(submission.TargetURL(), c.TargetURL) << c.Settings;
    EXPECT_EQ(submission.HTTPClient().CAFile(), c.CAFile) << c.Settings;
  }
}

}  // namespace
