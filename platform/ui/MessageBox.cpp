// Modal message boxes with German texts and the scripted answers of tests.
#include "platform/ui/MessageBox.h"

#include <map>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "platform/rtl/Exception.h"
#include "platform/ui/QtText.h"
#include "platform/ui/UiApplication.h"
#include "platform/ui/UiState.h"

namespace platform::ui {

namespace {

using platform::ui::ToQString;

// Builds a modal box from a type and a set of buttons, runs it and translates the clicked button
// into a modal result. MessageDlg first asks TakeScriptedAnswer whether a test decides the answer;
// if so, a zero timer clicks the matching button from inside exec, so scripted and real answers
// take the same way out. The scripting switch, the queued answers and the hook live in the shared
// TUiState behind ScriptLock, so StartUp must have run first.
QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning: return QMessageBox::Warning;
    case TMsgDlgType::mtError: return QMessageBox::Critical;
    case TMsgDlgType::mtInformation: return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation: return QMessageBox::Question;
    case TMsgDlgType::mtCustom: break;
  }
  return QMessageBox::NoIcon;
}

// Roles guide the layout of the buttons; the result comes from the button pointer in MessageDlg,
// so mbOK and mbIgnore can share AcceptRole.
QMessageBox::ButtonRole RoleOf(TMsgDlgBtn button) {
  switch (button) {
    case TMsgDlgBtn::mbYes: return QMessageBox::YesRole;
    case TMsgDlgBtn::mbNo: return QMessageBox::NoRole;
    case TMsgDlgBtn::mbOK: return QMessageBox::AcceptRole;
    case TMsgDlgBtn::mbCancel: return QMessageBox::RejectRole;
    case TMsgDlgBtn::mbIgnore: return QMessageBox::AcceptRole;
  }
  return QMessageBox::AcceptRole;
}

// The next scripted answer; raises when scripting is on and none is queued.
std::optional<int> TakeScriptedAnswer(StringView text) {
  detail::TUiState& state = detail::State();
  // One lock spans the test for an empty queue and the removal, so two threads cannot take the
  // same answer.
  std::lock_guard lock(state.ScriptLock);
  if (!state.Scripted) return std::nullopt;
  if (state.Answers.empty()) {
    throw platform::rtl::EInvalidOperation(u"No scripted answer for the message box \"" +
                                           String(text) + u"\"");
  }
  const int answer = state.Answers.front();
  state.Answers.pop_front();
  return answer;
}

}  // namespace

String MsgDlgCaption(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning: return u"Warnung";
    case TMsgDlgType::mtError: return u"Fehler";
    case TMsgDlgType::mtInformation: return u"Information";
    case TMsgDlgType::mtConfirmation: return u"Bestätigung";
    case TMsgDlgType::mtCustom: break;
  }
  return QCoreApplication::applicationName().toStdU16String();
}

String MsgDlgButtonCaption(TMsgDlgBtn button) {
  switch (button) {
    case TMsgDlgBtn::mbYes: return u"Ja";
    case TMsgDlgBtn::mbNo: return u"Nein";
    case TMsgDlgBtn::mbOK: return u"OK";
    case TMsgDlgBtn::mbCancel: return u"Abbrechen";
    case TMsgDlgBtn::mbIgnore: return u"Ignorieren";
  }
  return {};
}

int MsgDlgButtonResult(TMsgDlgBtn button) {
  switch (button) {
    case TMsgDlgBtn::mbYes: return mrYes;
    case TMsgDlgBtn::mbNo: return mrNo;
    case TMsgDlgBtn::mbOK: return mrOk;
    case TMsgDlgBtn::mbCancel: return mrCancel;
    case TMsgDlgBtn::mbIgnore: return mrIgnore;
  }
  return mrNone;
}

int MessageDlg(StringView text, TMsgDlgType type, std::initializer_list<TMsgDlgBtn> buttons) {
  std::vector<TMsgDlgBtn> chosen(buttons);
  if (chosen.empty()) chosen.push_back(TMsgDlgBtn::mbOK);
  // Taken before the box exists: an empty queue raises here, and an answer without a matching
  // button is used up all the same.
  const std::optional<int> scripted = TakeScriptedAnswer(text);

  QMessageBox box(IconOf(type), ToQString(MsgDlgCaption(type)), ToQString(text),
                  QMessageBox::NoButton, ApplicationWindow());
  std::map<QAbstractButton*, int> results;
  QAbstractButton* escape = nullptr;
  int escapeRank = 0;
  QAbstractButton* answerButton = nullptr;
  for (const TMsgDlgBtn button : chosen) {
    QPushButton* const pushButton = box.addButton(ToQString(MsgDlgButtonCaption(button)), RoleOf(button));
    const int result = MsgDlgButtonResult(button);
    results[pushButton] = result;
    // Ranks the ways out: Yes, No and Cancel together make Cancel (3) the escape button, Yes and
    // No make it No (2), and Yes with Ignore leaves none. The strict comparison below keeps the
    // first of two equal buttons.
    const int rank = button == TMsgDlgBtn::mbCancel ? 3 : button == TMsgDlgBtn::mbNo ? 2
                     : button == TMsgDlgBtn::mbOK   ? 1 : 0;
    if (rank > escapeRank) {
      escapeRank = rank;
      escape = pushButton;
    }
    // Yes takes the default from an OK added earlier, while OK takes it only when none is set, so
    // the order of the two does not matter.
    if (button == TMsgDlgBtn::mbYes || (button == TMsgDlgBtn::mbOK && !box.defaultButton())) {
      box.setDefaultButton(pushButton);
    }
    if (scripted && *scripted == result) answerButton = pushButton;
  }
  if (escape) box.setEscapeButton(escape);

  if (scripted) {
    if (!answerButton) {
      throw platform::rtl::EInvalidOperation(u"The message box \"" + String(text) +
                                             u"\" has no button for the scripted answer");
    }
    // Answered from the box's own event loop once it is shown; the timer
    // belongs to the box, so it cannot outlive it.
    QTimer::singleShot(0, &box, [&box, answerButton]() noexcept {
      // The lambda is noexcept, so a throw leaving it would end the process. A failing hook is
      // swallowed and the click still follows; without it exec would keep waiting.
      try {
        std::function<void(QWidget&)> onShow;
        {
          detail::TUiState& state = detail::State();
          std::lock_guard lock(state.ScriptLock);
          // Copied under the lock and called outside it, so the hook may run long or replace
          // itself without holding up other threads.
          onShow = state.OnBoxShown;
        }
        if (onShow) onShow(box);
      } catch (...) {
      }
      answerButton->click();
    });
  }
  box.exec();
  // A null clickedButton is not in the map; the answer then falls back to the escape button or
  // mrNone.
  const auto found = results.find(box.clickedButton());
  if (found != results.end()) return found->second;
  return escape ? results[escape] : mrNone;
}

void ShowMessage(StringView text) {
  // With scripting on this uses up an answer too, and only mrOk fits its single button.
  MessageDlg(text, TMsgDlgType::mtInformation, {TMsgDlgBtn::mbOK});
}

// Leaves the queue alone: answers queued earlier are still there when scripting is switched on
// again.
void TMessageBoxScript::SetScripted(bool scripted) {
  detail::TUiState& state = detail::State();
  std::lock_guard lock(state.ScriptLock);
  state.Scripted = scripted;
}

bool TMessageBoxScript::Scripted() {
  detail::TUiState& state = detail::State();
  std::lock_guard lock(state.ScriptLock);
  return state.Scripted;
}

void TMessageBoxScript::QueueAnswer(int modalResult) {
  detail::TUiState& state = detail::State();
  std::lock_guard lock(state.ScriptLock);
  state.Answers.push_back(modalResult);
}

size_t TMessageBoxScript::PendingAnswers() {
  detail::TUiState& state = detail::State();
  std::lock_guard lock(state.ScriptLock);
  return state.Answers.size();
}

void TMessageBoxScript::ClearAnswers() {
  detail::TUiState& state = detail::State();
  std::lock_guard lock(state.ScriptLock);
  state.Answers.clear();
}

void TMessageBoxScript::SetOnShow(std::function<void(QWidget& box)> onShow) {
  detail::TUiState& state = detail::State();
  std::lock_guard lock(state.ScriptLock);
  state.OnBoxShown = std::move(onShow);
}

}  // namespace platform::ui
