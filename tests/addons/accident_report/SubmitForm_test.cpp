// The submit action of the main form on the sample installation against the
// stand-in reporting service: accepted reports are marked and leave the
// list, refusals and other answers give their boxes and protocol lines, an
// invalid report stops everything before sending, and refused addresses and
// unknown certificate authorities end the run with an error.
#include <QCommandLinkButton>
#include <QDir>
#include <QImage>
#include <QPlainTextEdit>

#include <algorithm>
#include <iostream>

#include "tests/addons/accident_report/ShowTestSupport.h"
#include "tests/platform/http/ReportServiceProcess.h"

namespace {
namespace SubmitForm_test {

using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;
using platform::ui::mrCancel;
using platform::ui::mrIgnore;
using platform::ui::mrOk;
using qvl_http_test::TReportServiceProcess;
using qvl_show_test::kSample;
using framework::session_test::TScriptedUi;

// The form data of a complete report.
String FormData(const String& aVertreter = u"Eva Müller", const String& aUnternehmensnummer = u"4711") {
  // The defaults give a report that passes validation; a test passes one argument to spoil just
  // that field.
  const std::pair<String, String> properties[] = {
      {u"Unternehmensnummer", aUnternehmensnummer}, {u"Träger", u"Stadt Seestadt & Co"},
      {u"Vertreter", aVertreter}, {u"Tödlich", u"nein"}, {u"Zeit_Tag", u"3"}, {u"Zeit_Monat", u"12"},
      {u"Zeit_Jahr", u"2026"}, {u"Zeit_Stunde", u"9"}, {u"Zeit_Minute", u"5"}, {u"Unfallort", u"Turnhalle"},
      {u"Unfallhergang", u"Beim Bockspringen gestürzt"}, {u"Angaben_Vers", u"ja"},
      {u"Unterbr_Nein", u"j"}, {u"Unterbr_Sofort", u"n"}, {u"Unterbr_Später", u"n"},
      {u"Artzt_A_Stunde", u"10"}, {u"Artzt_A_Min", u"0"}, {u"Date", u"04.12.2026"}};
  String text = u"<data>";
  for (const auto& [name, value] : properties) {
    String escaped;
    // Only the ampersand is escaped, so "Stadt Seestadt & Co" is stored with &amp;. Values must
    // not contain an angle bracket, nor a single quote, because the callers paste the result into
    // an SQL literal.
    for (const char16_t c : value) escaped += c == u'&' ? String(u"&amp;") : String(1, c);
    text += u"<property name=\"" + name + u"\"><value>" + escaped + u"</value></property>";
  }
  return text + u"</data>";
}

// A test starts the service, writes settings that point to it, queues the answers for the expected
// boxes and calls Submit. The fixture then holds what the form showed, while Bez and FormDataOf
// read what reached the database.
class SubmitTest : public qvl_show_test::ShowTest {
 protected:
  SubmitTest() {
    platform::rtl::FormatSettings() = platform::rtl::TFormatSettings::German();
    // The form update has no WHERE, so each form gets the same complete data and a test has to
    // change only the row it wants to fail.
    Execute({u"UPDATE T45000 SET [GEBDAT]=DATE '2015-03-07', [GESCHL]='w', [STAAT]='deutsch', [STRASSE]='Lindenallee 5', "
             u"[PLZ]='2345', [ORT]='Seestadt' WHERE [GUID]='{P1}'",
             u"UPDATE T45000 SET [GEBDAT]=DATE '2014-10-01', [GESCHL]='m', [STAAT]='türkisch' WHERE [GUID]='{P2}'",
             u"UPDATE T45080 SET [FORMDATA]='" + FormData() + u"'"});
  }

  // The settings file: the sample's, pointed at the service (with aQuery
  // after its path) and its certificate authority unless aWithCA is false.
  void WriteSettings(const std::string& aQuery = {}, bool aWithCA = true, const std::string& aScheme = "https",
                     bool aUnfmitCaption = true) {
    // The text is read from the sample each time, not from the copy written before, so a second
    // call does not build on the first.
    std::string text = framework::session_test::ReadBytes(kSample + u"/addons/brenvard.xml");
    // Replaces the first occurrence only. ASSERT_NE stops this lambda with a failure when the
    // sample no longer contains the text, so that a changed sample does not pass unnoticed.
    auto replace = [&](const std::string& from, const std::string& to) {
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    };
    // The port is known only while the service runs, which is why the tests assert Started before
    // they call this.
    replace("https://127.0.0.1:@PORT@/unfallanzeige",
            aScheme + "://127.0.0.1:" + std::to_string(Service.Port()) + "/unfallanzeige" + aQuery);
    if (aWithCA)
      replace("@CAFILE@", Service.CAFile());
    else
      replace("<CAFILE value=\"@CAFILE@\"/>", "");
    // Without the caption entry, messages about this field have to fall back to its name.
    if (!aUnfmitCaption) replace("<FIELD name=\"UNFMIT\">Unternehmensnummer</FIELD>", "");
    framework::session_test::WriteBytes(Root + u"addons/brenvard.xml", text);
  }

  // Shows the form, ticks the rows, submits with the user's credentials and
  // records the list and the protocol afterwards.
  void Submit(const std::vector<int>& aRows, const String& aPassword = u"geheim") {
    // Runs inside the modal Show, driven by the timer of CallShow. It refers to the arguments of
    // Submit, so it is valid only during that call; the next Submit sets a new one.
    OnForm = [&](brenvard::TfoMain& form) {
      for (const int row : aRows) form.lvForms().topLevelItem(row)->setCheckState(0, Qt::Checked);
      form.edUserName().setText(TReportServiceProcess::kUser);
      form.edPassword().setText(QString::fromStdU16String(aPassword));
      form.Submission().HTTPClient().SetResponseTimeout(20000);
      // Every box is recorded with the action's state while it is shown.
      platform::ui::TMessageBoxScript::SetOnShow([&](QWidget& box) {
        // The box is recorded first and the state second, so both lists grow in the order of the
        // boxes. The states are not cleared between calls and add up over several Submits in one
        // test.
        Record(box);
        SubmitEnabledDuringBoxes.push_back(form.acSubmit().isEnabled());
      });
      // The click returns only after the whole run, boxes included, so the lines below read the
      // final state.
      form.btnSubmit().click();
      // The hook above refers to the form, which does not outlive Show, so it is exchanged for one
      // that needs only the fixture.
      platform::ui::TMessageBoxScript::SetOnShow([this](QWidget& box) { Record(box); });
      SubmitEnabled = form.acSubmit().isEnabled();
      Rows.clear();
      // A tick that is still set is written as " [x]". Since a list that is read again has no
      // ticks, the expected rows also tell whether the run refreshed it.
      for (int r = 0; r < form.lvForms().topLevelItemCount(); ++r)
        Rows.push_back(form.lvForms().CellText(r, 0) +
                       (form.lvForms().topLevelItem(r)->checkState(0) == Qt::Checked ? u" [x]" : u""));
      Protocol = form.mmLog().toPlainText().toStdU16String();
      if (OnProtocol) OnProtocol(form);
    };
    // The host login always uses the default password here; aPassword goes only into the form's
    // field for the reporting service.
    CallShow(Parameters());
    // Without this check, a form that never appeared would leave Rows and Protocol from an earlier
    // call to be compared.
    ASSERT_TRUE(FormShown);
  }

  // Windows other than message boxes are passed over, so Texts lists message boxes only.
  void Record(QWidget& aBox) {
    if (auto* message = qobject_cast<QMessageBox*>(&aBox))
      Ui.Boxes.push_back({message->windowTitle().toStdU16String(), message->icon(), message->text().toStdU16String()});
  }

  String Bez(const String& aGUID) const {
    const std::vector<String> values = Values(u"SELECT [BEZ] FROM T45080 WHERE [GUID]='" + aGUID + u"'", u"BEZ");
    return values.empty() ? String() : values[0];
  }
  String FormDataOf(const String& aGUID) const {
    const std::vector<String> values =
        Values(u"SELECT [FORMDATA] FROM T45080 WHERE [GUID]='" + aGUID + u"'", u"FORMDATA");
    return values.empty() ? String() : values[0];
  }
  // Counts lines that contain the part, not occurrences within a line.
  static size_t Count(const std::vector<std::string>& aLog, const std::string& aPart) {
    return static_cast<size_t>(std::count_if(aLog.begin(), aLog.end(), [&](const std::string& line) {
      return line.find(aPart) != std::string::npos;
    }));
  }
  bool Has(const String& aText, const String& aPart) const { return aText.find(aPart) != String::npos; }

  TReportServiceProcess Service{StringToUtf8(kSample + u"/addons/brenvard/suaz_schema.xsd")};
  std::vector<String> Rows;
  String Protocol;
  // False at first, so a check for true cannot pass unless the form really ran.
  bool SubmitEnabled = false;
  std::vector<bool> SubmitEnabledDuringBoxes;
  std::function<void(brenvard::TfoMain&)> OnProtocol;
};

// Rows newest first: {F3} Öztürk (Arm), {F2} Öztürk (Knie), {F1} Müller (Sturz).
const String kCan = u"Öztürk, Can (4b)";
// {F3} and {F2} belong to the same pupil and show the same text, so tests tell them apart by
// position or by their stored title. {F4} is not listed because its title already carries the sent
// mark.
const String kAnna = u"Müller, Anna (3a)";

TEST_F(SubmitTest, AcceptedReportsAreMarkedAndLeaveTheList) {
  ASSERT_TRUE(Service.Started());
  WriteSettings();
  OnProtocol = [](brenvard::TfoMain& form) {
    form.llProtocolLinkClick();
    QDir().mkpath(QVL_SCREENSHOT_DIR);
    const QString path = QString(QVL_SCREENSHOT_DIR) + "/brenvard_protocol.png";
    EXPECT_TRUE(form.grab().toImage().save(path));
    std::cout << "protocol screenshot: " << path.toStdString() << std::endl;
  };
  // Answers are queued before Submit because the boxes appear during the click; they are used up
  // in the order given.
  TScriptedUi::Answer(mrOk);
  // Rows 0 and 2 are {F3} and {F1}; {F2} stays unticked and must be the one left over.
  Submit({0, 2});
  EXPECT_EQ(Texts(), std::vector<String>{u"2 Unfallanzeigen wurden erfolgreich übertragen."}) << StringToUtf8(Protocol);
  EXPECT_EQ(Rows, std::vector<String>{kCan});
  EXPECT_TRUE(SubmitEnabled);
  // Only the beginning is compared, as the time of sending follows it.
  EXPECT_TRUE(Bez(u"{F3}").starts_with(u"Arm (Versendet: ")) << StringToUtf8(Bez(u"{F3}"));
  EXPECT_TRUE(Bez(u"{F1}").starts_with(u"Sturz (Versendet: ")) << StringToUtf8(Bez(u"{F1}"));
  EXPECT_EQ(Bez(u"{F2}"), u"Knie");
  // The numbers follow the order of sending: row 0 gets UA000001 and row 2 gets UA000002.
  EXPECT_TRUE(Has(FormDataOf(u"{F3}"), u"<property name=\"brenvard_id\"><value>UA000001</value></property>"));
  EXPECT_TRUE(Has(FormDataOf(u"{F1}"), u"<property name=\"brenvard_id\"><value>UA000002</value></property>"));
  EXPECT_TRUE(Has(FormDataOf(u"{F1}"), u"<property name=\"brenvard_timestamp\"><value>"));
  // The form data keeps its other properties, the ampersand included.
  EXPECT_TRUE(Has(FormDataOf(u"{F1}"), u"<value>Stadt Seestadt &amp; Co</value>"));
  EXPECT_TRUE(Protocol.starts_with(u"Anzeige: " + kCan + u"\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>"))
      << StringToUtf8(Protocol);
  EXPECT_TRUE(Has(Protocol, u"<TRAEGER>Stadt Seestadt &amp; Co</TRAEGER>"));
  EXPECT_TRUE(Has(Protocol, u"Antwort: \n<?xml version=\"1.0\" encoding=\"UTF-8\"?><success id=\"UA000001\"/>\n\n"
                            u"Anzeige: " + kAnna));
  // A second run on the same form data adds no second time stamp.
  const String before = FormDataOf(u"{F2}");
  OnProtocol = nullptr;
  Ui.Boxes.clear();
  TScriptedUi::Answer(mrOk);
  // After the first run {F2} is the only row left, so it is now row 0.
  Submit({0});
  EXPECT_TRUE(Rows.empty());
  // The first and the last position agree only if there is no second time stamp.
  EXPECT_EQ(FormDataOf(u"{F2}").find(u"brenvard_timestamp"), FormDataOf(u"{F2}").rfind(u"brenvard_timestamp"));
  EXPECT_NE(FormDataOf(u"{F2}"), before);
}

TEST_F(SubmitTest, AFailureListsCaptionOrFieldWithEachMessageAndCancelEndsAtOnce) {
  ASSERT_TRUE(Service.Started());
  WriteSettings({}, true, "https", false);
  // Both errors land in {F3}: its pupil gets a nationality without a code, and its form data an
  // empty member number.
  Execute({u"UPDATE T45000 SET [STAAT]='italienisch' WHERE [GUID]='{P2}'",
           u"UPDATE T45080 SET [FORMDATA]='" + FormData(u"Eva Müller", u"") + u"' WHERE [GUID]='{F3}'"});
  TScriptedUi::Answer(mrCancel);
  Submit({0, 2});
  // The nationality has a caption in the settings and is listed with it; UNFMIT lost its caption
  // above and appears by its field name.
  EXPECT_EQ(Texts(), std::vector<String>{kCan + u": Die Daten wurden gesendet, aber nicht akzeptiert. (Grund: "
                                                u"Staatsangehörigkeit Die Staatsangehörigkeit ist unbekannt., "
                                                u"UNFMIT Die Mitgliedsnummer fehlt.)"});
  // No summary, no refresh: the ticks stay; the action is enabled again.
  EXPECT_EQ(Rows, (std::vector<String>{kCan + u" [x]", kCan, kAnna + u" [x]"}));
  EXPECT_TRUE(SubmitEnabled);
  EXPECT_EQ(Bez(u"{F1}"), u"Sturz");
  // One report went out (after the challenge), the second one did not.
  EXPECT_EQ(Count(Service.RequestLog(), "status=200"), 1u);

  // Ignore goes on with the next report.
  Ui.Boxes.clear();
  // Ignore answers the refusal of {F3}, Ok the summary after {F1} was accepted. The summary counts
  // accepted reports only, hence 1 of 2.
  TScriptedUi::Answer(mrIgnore);
  TScriptedUi::Answer(mrOk);
  Submit({0, 2});
  ASSERT_EQ(Texts().size(), 2u);
  EXPECT_EQ(Texts()[1], u"1 Unfallanzeigen wurden erfolgreich übertragen.");
  EXPECT_EQ(Rows, (std::vector<String>{kCan, kCan}));
}

TEST_F(SubmitTest, InvalidCredentialsEndTheRun) {
  ASSERT_TRUE(Service.Started());
  WriteSettings();
  TScriptedUi::Answer(mrOk);
  // The wrong password belongs to the service login; the host login still succeeds, so the form
  // opens as usual.
  Submit({0, 1, 2}, u"falsch");
  EXPECT_EQ(Texts(), std::vector<String>{u"Ungültige Zugangsdaten. Benutzername und Kennwort sind ungültig,"});
  // Only the first report was sent; the list is read again.
  const std::vector<std::string> log = Service.RequestLog();
  ASSERT_FALSE(log.empty());
  // One invalid login, and it is the last line of the log: nothing was sent after it although two
  // more reports were ticked.
  EXPECT_EQ(Count(log, "auth=invalid"), 1u);
  EXPECT_NE(log.back().find("auth=invalid"), std::string::npos) << log.back();
  EXPECT_EQ(Rows, (std::vector<String>{kCan, kCan, kAnna}));
}

TEST_F(SubmitTest, AnotherStatusOffersCancelAndIgnore) {
  ASSERT_TRUE(Service.Started());
  // The query makes the service answer with this status, which leads to the branch for answers
  // that are neither success nor refusal.
  WriteSettings("?status=500");
  // Ignore moves on from {F3} to {F2}, Cancel stops there, and {F1} is never sent. Both boxes read
  // alike because both reports belong to the same pupil.
  TScriptedUi::Answer(mrIgnore);
  TScriptedUi::Answer(mrCancel);
  Submit({0, 1, 2});
  EXPECT_EQ(Texts(), (std::vector<String>{kCan + u": Unbekannter Fehler (500).", kCan + u": Unbekannter Fehler (500)."}));
  EXPECT_TRUE(Has(Protocol, u"Fehler: 500 (Internal Server Error)\n\nAnzeige: " + kCan));
  EXPECT_FALSE(Has(Protocol, u"Anzeige: " + kAnna));
  // The action stays disabled while a box is open, so a run cannot be started again from within
  // itself.
  EXPECT_EQ(SubmitEnabledDuringBoxes, (std::vector<bool>{false, false}));
  EXPECT_TRUE(SubmitEnabled);
  // Cancel left the loop: the list was read again.
  EXPECT_EQ(Rows, (std::vector<String>{kCan, kCan, kAnna}));
}

TEST_F(SubmitTest, AnUpperCaseSuccessRootCounts) {
  ASSERT_TRUE(Service.Started());
  WriteSettings("?root=SUCCESS");
  TScriptedUi::Answer(mrOk);
  // The root name is compared without regard to case, and the id is still taken from the answer
  // and stored.
  Submit({2});
  EXPECT_EQ(Texts(), std::vector<String>{u"1 Unfallanzeigen wurden erfolgreich übertragen."});
  EXPECT_TRUE(Has(FormDataOf(u"{F1}"), u"<value>UA000001</value>"));
}

TEST_F(SubmitTest, AnUnknownAuthorityOrAnHttpAddressIsRefused) {
  ASSERT_TRUE(Service.Started());
  for (const bool http : {false, true}) {
    Ui.Boxes.clear();
    // The flag serves twice: the first round uses https without the authority entry, the second
    // http with it, so each round has just one reason to fail.
    WriteSettings({}, http, http ? "http" : "https");
    TScriptedUi::Answer(mrOk);
    Submit({2});
    ASSERT_EQ(Ui.Boxes.size(), 1u);
    EXPECT_EQ(Ui.Boxes[0].Icon, QMessageBox::Critical);
    EXPECT_TRUE(Has(Ui.Boxes[0].Text, http ? u"Only https addresses are allowed"
                                           : u"Das Zertifikat des Servers ist nicht vertrauenswürdig. (HTTPS request to"))
        << StringToUtf8(Ui.Boxes[0].Text);
    EXPECT_TRUE(SubmitEnabled);
    EXPECT_EQ(Bez(u"{F1}"), u"Sturz");
  }
  // Covers both rounds: neither the refused certificate nor the refused address let a request
  // reach the service.
  EXPECT_TRUE(Service.RequestLog().empty());
}

TEST_F(SubmitTest, OneInvalidTickedReportSendsNothing) {
  ASSERT_TRUE(Service.Started());
  WriteSettings();
  // The spoiled report is {F1}, the last one in the list. The empty request log therefore shows
  // that all ticked reports are validated before the first is sent, not one by one.
  Execute({u"UPDATE T45080 SET [FORMDATA]='" + FormData(u"Eva Müller-Lüdenscheidt-Schwanenburg") +
           u"' WHERE [GUID]='{F1}'"});
  TScriptedUi::Answer(mrOk);
  Submit({0, 1, 2});
  EXPECT_EQ(Texts(), std::vector<String>{u"Die Daten sind für " + kAnna +
                                         u" sind ungültig und können nicht übermittelt werden. Es gibt ein Problem "
                                         u"mit dem Feld: Gesetzlicher Vertreter"});
  // The protocol names the XML element PRSVTR, while the box shows the user the caption of the
  // same field.
  EXPECT_TRUE(Protocol.starts_with(u"Validate XML Error (")) << StringToUtf8(Protocol);
  EXPECT_TRUE(Has(Protocol, u"PRSVTR"));
  EXPECT_TRUE(Service.RequestLog().empty());
  EXPECT_TRUE(SubmitEnabled);
}

}  // namespace SubmitForm_test
}  // namespace
