// Message boxes: German captions and buttons, scripted answers, and the
// error box that the standard exception handling shows.
#include "platform/ui/MessageBox.h"

#include <QAbstractButton>
#include <QMessageBox>

#include "platform/rtl/Exception.h"
#include "tests/platform/ui/UiTestSupport.h"

namespace {

using namespace platform::ui;

// Runs message boxes without a user: a test queues an answer, calls MessageDlg and checks both the
// returned result and what the box showed. A callback set by the fixture copies title, text and
// button captions into a record while the box exists, so the checks can run after it has closed.
// Queued answers and callback belong to the static script object and are therefore cleared around
// each test.
struct ShownBox {
  QString Title;
  QString Text;
  QStringList Buttons;
};

class MessageBoxTest : public testing::Test {
 protected:
  void SetUp() override {
    TMessageBoxScript::ClearAnswers();
    TMessageBoxScript::SetOnShow([this](QWidget& box) {
      ShownBox shown;
      shown.Title = box.windowTitle();
      // Any other kind of widget is recorded with its title only.
      if (auto* message = qobject_cast<QMessageBox*>(&box)) {
        shown.Text = message->text();
        for (QAbstractButton* button : message->buttons()) shown.Buttons << button->text();
      }
      // A test wants a picture only if it set the name before opening the box.
      if (!FScreenshot.isEmpty()) qvl_ui_test::SaveScreenshot(box, FScreenshot);
      FShown.push_back(shown);
    });
  }
  void TearDown() override {
    // The callback holds this fixture's pointer, so it must be gone before the fixture is
    // destroyed.
    TMessageBoxScript::SetOnShow(nullptr);
    TMessageBoxScript::ClearAnswers();
  }

  QString FScreenshot;
  std::vector<ShownBox> FShown;
};

TEST_F(MessageBoxTest, ScriptedIgnoreIsReturnedAndTheBoxShowsGermanTexts) {
  FScreenshot = QStringLiteral("messagebox_warning_ignorieren");
  // The answer has to be queued before the call, as MessageDlg returns only once the box is
  // answered.
  TMessageBoxScript::QueueAnswer(mrIgnore);
  const int result = MessageDlg(u"Die Datei ist gesperrt.", TMsgDlgType::mtWarning,
                                {TMsgDlgBtn::mbYes, TMsgDlgBtn::mbNo, TMsgDlgBtn::mbOK,
                                 TMsgDlgBtn::mbCancel, TMsgDlgBtn::mbIgnore});
  EXPECT_EQ(result, mrIgnore);
  ASSERT_EQ(FShown.size(), 1u);
  EXPECT_EQ(FShown[0].Title, QStringLiteral("Warnung"));
  EXPECT_EQ(FShown[0].Text, QStringLiteral("Die Datei ist gesperrt."));
  QStringList buttons = FShown[0].Buttons;
  // Sorted so that the check does not depend on the order in which the buttons are laid out.
  buttons.sort();
  EXPECT_EQ(buttons, (QStringList{"Abbrechen", "Ignorieren", "Ja", "Nein", "OK"}));
  EXPECT_EQ(TMessageBoxScript::PendingAnswers(), 0u);
}

TEST_F(MessageBoxTest, EachTypeHasItsGermanCaption) {
  const struct {
    TMsgDlgType Type;
    const char* Caption;
  } cases[] = {{TMsgDlgType::mtWarning, "Warnung"},
               {TMsgDlgType::mtError, "Fehler"},
               {TMsgDlgType::mtInformation, "Information"},
               {TMsgDlgType::mtConfirmation, "Bestätigung"}};
  for (const auto& c : cases) {
    TMessageBoxScript::QueueAnswer(mrOk);
    EXPECT_EQ(MessageDlg(u"x", c.Type, {TMsgDlgBtn::mbOK}), mrOk);
    ASSERT_FALSE(FShown.empty());
    // The list grows by one box per case, so the newest entry is the one to check.
    EXPECT_EQ(FShown.back().Title, QString::fromUtf8(c.Caption));
  }
}

TEST_F(MessageBoxTest, EachAnswerComesFromItsButton) {
  for (const int answer : {mrYes, mrNo, mrCancel}) {
    TMessageBoxScript::QueueAnswer(answer);
    EXPECT_EQ(MessageDlg(u"Speichern?", TMsgDlgType::mtConfirmation,
                         {TMsgDlgBtn::mbYes, TMsgDlgBtn::mbNo, TMsgDlgBtn::mbCancel}),
              answer);
  }
}

TEST_F(MessageBoxTest, ScriptedBoxWithoutAnswerOrButtonRaisesInsteadOfWaiting) {
  EXPECT_THROW(MessageDlg(u"x", TMsgDlgType::mtError, {TMsgDlgBtn::mbOK}), platform::rtl::EInvalidOperation);
  // An answer is queued this time, but the box has only an OK button to press, so mrIgnore cannot
  // be given.
  TMessageBoxScript::QueueAnswer(mrIgnore);
  EXPECT_THROW(MessageDlg(u"x", TMsgDlgType::mtError, {TMsgDlgBtn::mbOK}), platform::rtl::EInvalidOperation);
  // Both calls raise before the show callback runs.
  EXPECT_TRUE(FShown.empty());
}

TEST_F(MessageBoxTest, HandlerExceptionsShowTheErrorBoxAndAbortStaysSilent) {
  TMessageBoxScript::QueueAnswer(mrOk);
  HandleExceptions([] { throw platform::rtl::EConvertError(u"'x' ist kein gültiger Wert"); });
  ASSERT_EQ(FShown.size(), 1u);
  EXPECT_EQ(FShown[0].Title, QStringLiteral("Fehler"));
  EXPECT_EQ(FShown[0].Text, QStringLiteral("'x' ist kein gültiger Wert"));

  // The box for this error would itself raise for want of an answer, and that must not leave
  // HandleExceptions either.
  HandleExceptions([] { throw std::runtime_error("plain failure"); });  // no answer: nothing escapes
  HandleExceptions([] { throw platform::rtl::EAbort(u"silent"); });
  EXPECT_EQ(FShown.size(), 1u);
}

}  // namespace
