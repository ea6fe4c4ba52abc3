// The password edit: masked from the start, the eye reveals and masks again,
// a revealed password is masked after five seconds or when the focus leaves,
// and the eye button can be switched off.
#include "framework/ui/VOKPasswordEdit.h"

#include <QAction>
#include <QApplication>
#include <QFocusEvent>
#include <QTest>
#include <QVBoxLayout>

#include "tests/platform/ui/UiTestSupport.h"

namespace {
namespace VOKPasswordEdit_test {

using framework::TVOKPasswordEdit;

// A window with the password edit above a plain edit, so the focus can leave.
class PasswordEditTest : public testing::Test {
 protected:
  void SetUp() override {
    FWindow.resize(240, 70);
    auto* layout = new QVBoxLayout(&FWindow);
    FEdit = new TVOKPasswordEdit(&FWindow);
    FOther = new QLineEdit(&FWindow);
    layout->addWidget(FEdit);
    layout->addWidget(FOther);
    FEdit->setText(QStringLiteral("geheim 42"));
    FWindow.show();
    FWindow.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&FWindow));
    FOther->setFocus();
    QCoreApplication::processEvents();
  }

  QWidget FWindow;
  TVOKPasswordEdit* FEdit = nullptr;
  QLineEdit* FOther = nullptr;
};

TEST_F(PasswordEditTest, EyeRevealsAndMasksAgain) {
  EXPECT_EQ(FEdit->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(FEdit->ShowingPassword());
  EXPECT_EQ(FEdit->ButtonImageIndex(), 0);
  EXPECT_TRUE(FEdit->EyeButton().isVisible());
  qvl_ui_test::SaveScreenshot(FWindow, QStringLiteral("passwordedit_masked"));

  FEdit->EyeButton().trigger();
  EXPECT_TRUE(FEdit->hasFocus());
  EXPECT_EQ(FEdit->echoMode(), QLineEdit::Normal);
  EXPECT_TRUE(FEdit->ShowingPassword());
  EXPECT_EQ(FEdit->ButtonImageIndex(), 1);
  EXPECT_EQ(FEdit->displayText(), QStringLiteral("geheim 42"));
  qvl_ui_test::SaveScreenshot(FWindow, QStringLiteral("passwordedit_shown"));

  FEdit->EyeButton().trigger();
  EXPECT_EQ(FEdit->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(FEdit->ShowingPassword());
  EXPECT_EQ(FEdit->ButtonImageIndex(), 0);
  EXPECT_NE(FEdit->displayText(), QStringLiteral("geheim 42"));
  EXPECT_EQ(FEdit->text(), QStringLiteral("geheim 42"));
}

TEST_F(PasswordEditTest, ARevealedPasswordIsMaskedAfterFiveSeconds) {
  FEdit->EyeButton().trigger();
  ASSERT_TRUE(FEdit->ShowingPassword());
  // No input at all: the edit's own timer masks it.
  EXPECT_TRUE(QTest::qWaitFor([this] { return !FEdit->ShowingPassword(); },
                              TVOKPasswordEdit::kShowPasswordMilliseconds + 3000));
  EXPECT_EQ(FEdit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(FEdit->ButtonImageIndex(), 0);
  // Shown again, it is readable again.
  FEdit->EyeButton().trigger();
  EXPECT_EQ(FEdit->echoMode(), QLineEdit::Normal);
}

TEST_F(PasswordEditTest, LeavingTheEditMasksThePassword) {
  FEdit->EyeButton().trigger();
  ASSERT_TRUE(FEdit->ShowingPassword());
  FOther->setFocus();
  QCoreApplication::processEvents();
  ASSERT_TRUE(FOther->hasFocus());
  EXPECT_FALSE(FEdit->ShowingPassword());
  EXPECT_EQ(FEdit->echoMode(), QLineEdit::Password);
}

TEST_F(PasswordEditTest, TheEyeButtonCanBeSwitchedOff) {
  EXPECT_TRUE(FEdit->ShowPasswordEnabled());
  FEdit->SetShowPasswordEnabled(false);
  EXPECT_FALSE(FEdit->EyeButton().isVisible());
  FEdit->SetShowPasswordEnabled(true);
  EXPECT_TRUE(FEdit->EyeButton().isVisible());
}

// An edit switched to plain text before the first reveal has no masking
// character to restore: masking again leaves it plain.
TEST_F(PasswordEditTest, APlainEditStaysPlain) {
  FEdit->setEchoMode(QLineEdit::Normal);
  FEdit->EyeButton().trigger();
  FEdit->EyeButton().trigger();
  EXPECT_EQ(FEdit->echoMode(), QLineEdit::Normal);
  EXPECT_FALSE(FEdit->ShowingPassword());
}

}  // namespace VOKPasswordEdit_test
}  // namespace
