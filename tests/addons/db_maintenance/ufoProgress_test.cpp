// The progress window: its look, updates that change nothing, exactly the
// windows it disabled enabled again, and the animation that steps the bar
// from the UI thread and hides the window once asked to stop.
#include "addons/db_maintenance/ufoProgress.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "addons/db_maintenance/LibraryState.h"
#include "tests/addons/db_maintenance/MaintenanceTestSupport.h"

namespace {
namespace progress_test {

using namespace tolmund;

// The tests follow one window through its life: ShowProgress creates it and disables other
// windows, HideProgress or FinishProgress removes it and enables them again. ProgressForm only
// looks it up and gives null when there is none.
class ProgressTest : public qvl_maintenance_test::TMaintenanceTest {
 protected:
  // A shown top-level window.
  static std::unique_ptr<QWidget> Window(bool enabled = true, bool visible = true) {
    auto window = std::make_unique<QWidget>();
    window->resize(200, 100);
    window->setEnabled(enabled);
    if (visible) window->show();
    return window;
  }
};

TEST_F(ProgressTest, ShowsABorderlessWindowOnTopWithBarAndTwoLines) {
  EXPECT_EQ(ProgressForm(), nullptr);
  ShowProgress(30, u"XML Daten werden importiert", u"Bitte haben Sie etwas Geduld...");
  TfoProgress* form = ProgressForm();
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->size(), QSize(320, 129));
  EXPECT_TRUE(form->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(form->windowTitle(), QStringLiteral("Fortschritt"));
  EXPECT_EQ(form->cursor().shape(), Qt::BusyCursor);
  EXPECT_EQ(form->bvMain->geometry(), QRect(0, 0, 320, 129));
  EXPECT_EQ(form->pbMain->geometry(), QRect(24, 18, 271, 17));
  EXPECT_EQ(form->pbMain->minimum(), 0);
  EXPECT_EQ(form->pbMain->maximum(), 100);
  EXPECT_EQ(form->pbMain->value(), 30);
  EXPECT_EQ(form->lb1->geometry(), QRect(24, 47, 271, 29));
  EXPECT_EQ(form->lb2->geometry(), QRect(24, 82, 271, 30));
  EXPECT_EQ(form->lb1->text(), QStringLiteral("XML Daten werden importiert"));
  EXPECT_EQ(form->lb2->text(), QStringLiteral("Bitte haben Sie etwas Geduld..."));
  EXPECT_TRUE(form->lb1->wordWrap());
  EXPECT_TRUE(form->lb2->alignment().testFlag(Qt::AlignVCenter));
  qvl_ui_test::SaveScreenshot(*form, QStringLiteral("ufoProgress"));

  // A second call updates the existing window instead of making a new one, so the pointer stays
  // the same.
  ShowProgress(60, u"XML Daten werden importiert", u"Import in Schüler");
  EXPECT_EQ(ProgressForm(), form);
  EXPECT_EQ(form->pbMain->value(), 60);
  EXPECT_EQ(form->lb2->text(), QStringLiteral("Import in Schüler"));
  qvl_ui_test::SaveScreenshot(*form, QStringLiteral("ufoProgress_table"));
  HideProgress();
  EXPECT_EQ(ProgressForm(), nullptr);
}

TEST_F(ProgressTest, TheSameValuesAgainChangeNothing) {
  ShowProgress(10, u"Titel", u"Text");
  TfoProgress* form = ProgressForm();
  ASSERT_NE(form, nullptr);
  // Hidden by hand to make an update visible: repeating the same values returns without showing
  // the window, while one changed text shows it again.
  form->hide();
  ShowProgress(10, u"Titel", u"Text");
  EXPECT_FALSE(form->isVisible());
  ShowProgress(10, u"Titel", u"Anderer Text");
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->lb2->text(), QStringLiteral("Anderer Text"));
  // Positions outside the bar's range are held at its ends.
  ShowProgress(250, u"Titel", u"Anderer Text");
  EXPECT_EQ(form->pbMain->value(), 100);
  FinishProgress();
  EXPECT_EQ(ProgressForm(), nullptr);
}

TEST_F(ProgressTest, HidingEnablesExactlyTheWindowsShowingDisabled) {
  auto enabled = Window();
  auto alreadyDisabled = Window(false);
  auto hidden = Window(true, false);
  auto closedMeanwhile = Window();
  ShowProgress(0, u"Titel", u"Text 1");
  TfoProgress* form = ProgressForm();
  ASSERT_NE(form, nullptr);
  // The progress window is left out of the disabling, or it would block itself.
  EXPECT_TRUE(form->isEnabled());
  EXPECT_FALSE(enabled->isEnabled());
  EXPECT_FALSE(alreadyDisabled->isEnabled());
  EXPECT_TRUE(hidden->isEnabled());
  EXPECT_FALSE(closedMeanwhile->isEnabled());

  // Later updates keep the list of the first: a window shown meanwhile stays
  // enabled, and one freed meanwhile is simply gone.
  auto shownLater = Window();
  // Frees a window that ShowProgress had disabled. Enabling the windows again must cope with
  // entries whose window no longer exists.
  closedMeanwhile.reset();
  ShowProgress(50, u"Titel", u"Text 2");
  EXPECT_TRUE(shownLater->isEnabled());

  HideProgress();
  EXPECT_EQ(ProgressForm(), nullptr);
  EXPECT_TRUE(enabled->isEnabled());
  // It was disabled before the progress window came, so it was not put on the list and must not be
  // enabled now.
  EXPECT_FALSE(alreadyDisabled->isEnabled());
  EXPECT_TRUE(hidden->isEnabled());
  EXPECT_TRUE(shownLater->isEnabled());
}

TEST_F(ProgressTest, FinishAndHideWithoutWindowDoNothing) {
  FinishProgress();
  HideProgress();
  EXPECT_EQ(ProgressForm(), nullptr);
}

TEST_F(ProgressTest, FinishWithoutAnimationHidesAtOnce) {
  auto other = Window();
  ShowProgress(20, u"SQL Scripte werden ausgeführt", u"Bitte haben Sie etwas Geduld...");
  EXPECT_FALSE(other->isEnabled());
  // No animation was started, so there is no later step that could hide the window, and it has to
  // go within this call.
  FinishProgress();
  EXPECT_EQ(ProgressForm(), nullptr);
  EXPECT_TRUE(other->isEnabled());
}

TEST_F(ProgressTest, TheAnimationStepsTheBarAndHidesTheWindowWhenStopped) {
  auto other = Window();
  ShowProgress(10, u"Titel", u"Text");
  TfoProgress* form = ProgressForm();
  ASSERT_NE(form, nullptr);
  TfoProgress::StartAnimation();
  // The tag carries the state of the animation: 0 for none, 1 while it runs, -1 once it has been
  // asked to stop.
  EXPECT_EQ(form->Tag(), 1);
  // Waiting runs the event loop, without which the animation's timer could not fire. From 10 to 12
  // takes more than one change if the bar moves in single steps, and the limit is ten seconds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->pbMain->value() >= 12; }, 10'000));
  // A second start keeps the running animation.
  TfoProgress::StartAnimation();
  EXPECT_EQ(ProgressForm(), form);
  EXPECT_EQ(form->Tag(), 1);

  // With a running animation this only sets the tag to -1. The window and the disabled state of
  // the others last until the timer fires again, so the check right after it must still find the
  // form.
  FinishProgress();
  // The window stays until the animation's next step hides it.
  ASSERT_EQ(ProgressForm(), form);
  EXPECT_EQ(form->Tag(), -1);
  ASSERT_TRUE(QTest::qWaitFor([] { return ProgressForm() == nullptr; }, 10'000));
  EXPECT_TRUE(other->isEnabled());

  // A new window starts without animation.
  ShowProgress(5, u"Titel", u"Text");
  EXPECT_EQ(ProgressForm()->Tag(), 0);
  FinishProgress();
  EXPECT_EQ(ProgressForm(), nullptr);
}

TEST_F(ProgressTest, HidingEndsTheAnimationOfItsWindow) {
  ShowProgress(10, u"Titel", u"Text");
  TfoProgress::StartAnimation();
  ASSERT_TRUE(State().ProgressAnimation->isActive());
  // Unlike FinishProgress, this does not wait for the next step: the window is gone and the timer
  // stopped when the call returns.
  HideProgress();
  EXPECT_EQ(ProgressForm(), nullptr);
  EXPECT_FALSE(State().ProgressAnimation->isActive());
  // A window shown afterwards is not taken for the old one's animation.
  ShowProgress(20, u"Titel", u"Text");
  // Had the old timer or its tag carried over, the new window would start as animated and
  // FinishProgress below would not remove it at once.
  EXPECT_EQ(ProgressForm()->Tag(), 0);
  FinishProgress();
  EXPECT_EQ(ProgressForm(), nullptr);
}

TEST_F(ProgressTest, StopWithoutAnimationLeavesTheTagAlone) {
  // Asking for a stop creates the window if there is none, but does not show it. The tag stays 0
  // instead of becoming -1, so FinishProgress can remove the window directly.
  TfoProgress::StopAnimation();
  ASSERT_NE(ProgressForm(), nullptr);
  EXPECT_EQ(ProgressForm()->Tag(), 0);
  EXPECT_FALSE(ProgressForm()->isVisible());
  FinishProgress();
  EXPECT_EQ(ProgressForm(), nullptr);
}

TEST_F(ProgressTest, TheWindowIsKeptOnTopOnEveryRequest) {
  TfoProgress& form = GetProgressForm();
  // Takes the flag away to show that the next request sets it again on the same window, not just
  // when the window is created.
  form.setWindowFlag(Qt::WindowStaysOnTopHint, false);
  EXPECT_EQ(&GetProgressForm(), &form);
  EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  HideProgress();
}

TEST_F(ProgressTest, ShutDownFreesAWindowStillShown) {
  auto other = Window();
  ShowProgress(40, u"Titel", u"Text");
  TfoProgress::StartAnimation();
  // Called with the window shown and its animation running. Shutting down has to undo the
  // disabling too, or the other window would stay blocked.
  tolmund::ShutDown();
  EXPECT_TRUE(other->isEnabled());
  // Starting up again brings back neither the old window nor a new one.
  tolmund::StartUp();
  EXPECT_EQ(ProgressForm(), nullptr);
}

}  // namespace progress_test
}  // namespace
