// Tests of the export Show on the sample installation: the form lists the
// chosen reports, stores the user name when it closes, and every failure
// (refused login, missing settings file, unknown host table) shows its box
// and leaves the database disconnected.
#include "tests/addons/accident_report/ShowTestSupport.h"

namespace {
namespace brenvardShow_test {

using qvl_show_test::ShowTest;
using platform::rtl::String;
using framework::session_test::TScriptedUi;

// Runs the export from the host's parameter text to the closed form. A test prepares the
// parameters, the selection, the window handle and the box answers, then calls CallShow. OnForm
// runs while the form is open, and what it copies out is checked after the call has returned.
// FormShown tells whether the form was reached at all; tests of a refusal expect it false, and
// most of them also check that the session is disconnected.
TEST_F(ShowTest, TheFormListsTheChosenReportsNewestFirstAndStoresTheUserName) {
  std::vector<std::vector<String>> rows;
  OnForm = [&](brenvard::TfoMain& form) {
    EXPECT_EQ(form.width(), 698);
    EXPECT_EQ(form.height(), 411);
    EXPECT_EQ(form.windowTitle().toStdU16String(), u"Unfallmeldungen exportieren");
    EXPECT_EQ(form.pcMain().currentWidget(), &form.tsSettings());
    EXPECT_TRUE(form.edPassword().text().isEmpty());
    EXPECT_TRUE(form.acSubmit().isEnabled());
    for (int r = 0; r < form.lvForms().topLevelItemCount(); ++r) {
      rows.push_back({form.lvForms().CellText(r, 0), form.lvForms().CellText(r, 1), form.lvForms().CellText(r, 2)});
      // No report is ticked beforehand, so nothing is chosen for submission until the user does
      // so.
      EXPECT_EQ(form.lvForms().topLevelItem(r)->checkState(0), Qt::Unchecked);
    }
    const QImage shot = form.grab().toImage();
    QDir().mkpath(QVL_SCREENSHOT_DIR);
    shot.save(QString(QVL_SCREENSHOT_DIR) + "/brenvard_main_form.png");
    // Changed while the form is open; the stored name is compared after the call, which shows that
    // closing the form saves it.
    form.edUserName().setText("schule4711");
  };
  CallShow(Parameters());
  ASSERT_TRUE(FormShown);
  // The order is by date of change, descending, not by name: 2 December, 1 December, 20 November.
  // A pupil with two reports gets two rows.
  EXPECT_EQ(rows, (std::vector<std::vector<String>>{{u"Öztürk, Can (4b)", u"02.12.2026", u""},
                                                    {u"Öztürk, Can (4b)", u"01.12.2026", u""},
                                                    {u"Müller, Anna (3a)", u"20.11.2026", u""}}));
  EXPECT_TRUE(Texts().empty());
  EXPECT_FALSE(framework::QZGDESession().Connected());
  EXPECT_EQ(StoredUserName(), u"schule4711");
}

TEST_F(ShowTest, TheFormCentresOnTheHostWindowEvenWhenAnotherIsActive) {
  QWidget host;
  host.setWindowTitle(QStringLiteral("Host"));
  host.setGeometry(0, 0, 760, 560);
  host.show();
  QWidget other;
  // A different position and size, so centring on this active window instead of the host would
  // miss the expected point by far more than the tolerance.
  other.setGeometry(420, 320, 300, 200);
  other.show();
  other.activateWindow();
  QApplication::processEvents();
  // The host passes its window as a number, and the form must find the widget behind it to use as
  // its parent.
  WindowId = static_cast<uint32_t>(host.winId());
  QWidget* parent = nullptr;
  QPoint formCentre;
  OnForm = [&](brenvard::TfoMain& form) {
    parent = form.parentWidget();
    formCentre = form.frameGeometry().center();
  };
  CallShow(Parameters());
  ASSERT_TRUE(FormShown);
  EXPECT_EQ(parent, &host);
  const QPoint hostCentre = host.frameGeometry().center();
  // Two pixels of tolerance, since halving odd widths and heights rounds the centres.
  EXPECT_LE(std::abs(formCentre.x() - hostCentre.x()), 2) << formCentre.x() << " " << hostCentre.x();
  EXPECT_LE(std::abs(formCentre.y() - hostCentre.y()), 2) << formCentre.y() << " " << hostCentre.y();
}

TEST_F(ShowTest, AHostSelectionRestrictsThePupils) {
  // One pupil is selected, which leaves one of the three reports listed without a selection.
  Selection = {u"{P1}"};
  size_t count = 0;
  OnForm = [&](brenvard::TfoMain& form) { count = static_cast<size_t>(form.lvForms().topLevelItemCount()); };
  CallShow(Parameters());
  ASSERT_TRUE(FormShown);
  EXPECT_EQ(count, 1U);
}

TEST_F(ShowTest, AWrongPasswordWarnsAndShowsNoForm) {
  // Queued before the call because the box appears inside it. The same order holds in the other
  // tests that expect a box.
  TScriptedUi::Answer(platform::ui::MsgDlgButtonResult(platform::ui::TMsgDlgBtn::mbOK));
  CallShow(Parameters(u"falsch"));
  EXPECT_FALSE(FormShown);
  EXPECT_EQ(Texts(), (std::vector<String>{
                         u"Benutzername oder Kennwort sind falsch. Sie konnten nicht angemeldet werden."}));
  EXPECT_FALSE(framework::QZGDESession().Connected());
}

TEST_F(ShowTest, AMissingSettingsFileGivesAnErrorBoxAndDisconnects) {
  TScriptedUi::Answer(platform::ui::MsgDlgButtonResult(platform::ui::TMsgDlgBtn::mbOK));
  // The login data and table stay valid and only the settings path is wrong, so the error can come
  // from nothing else.
  CallShow(Parameters(u"geheim", u"T45000", Root + u"fehlt.xml"));
  EXPECT_FALSE(FormShown);
  ASSERT_EQ(Ui.Boxes.size(), 1U);
  EXPECT_EQ(Ui.Boxes[0].Icon, QMessageBox::Critical);
  // Searches for the sentence instead of comparing the whole text, so the box may say more around
  // it.
  EXPECT_NE(Ui.Boxes[0].Text.find(u"Die Datei \"" + Root + u"fehlt.xml\" ist nicht vorhanden."), String::npos)
      << platform::rtl::StringToUtf8(Ui.Boxes[0].Text);
  EXPECT_FALSE(framework::QZGDESession().Connected());
}

TEST_F(ShowTest, AnUnknownHostTableIsRefused) {
  TScriptedUi::Answer(platform::ui::MsgDlgButtonResult(platform::ui::TMsgDlgBtn::mbOK));
  // The login succeeds here; the refusal comes from the table name, and the connection must still
  // be closed.
  CallShow(Parameters(u"geheim", u"T99999"));
  EXPECT_FALSE(FormShown);
  EXPECT_EQ(Texts(), (std::vector<String>{u"Die Tabelle \"T99999\" wird nicht unterstützt."}));
  EXPECT_FALSE(framework::QZGDESession().Connected());
}

TEST_F(ShowTest, LevelOneAsksForTheUpdateAndShowsNoForm) {
  brenvard::TTXAddOnInterface p;
  // Level 1 is below the accepted level 2. The update question is answered with No, and the call
  // ends without a form.
  p.SetAddOnLevel(1);
  TScriptedUi::Answer(platform::ui::MsgDlgButtonResult(platform::ui::TMsgDlgBtn::mbNo));
  CallShow(p.AsString());
  EXPECT_FALSE(FormShown);
  EXPECT_EQ(Ui.Boxes.size(), 1U);
}

// There is nothing to compare: the test passes when the call returns without touching the null
// record.
TEST(HostRecord, ANullRecordDoesNothing) { brenvard::ShowAddOn(nullptr); }

}  // namespace brenvardShow_test
}  // namespace
