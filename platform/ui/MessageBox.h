// Message boxes of the user-interface layer with German captions and button
// texts, owned by the application window. Tests script the answers: each
// box takes the next queued answer instead of waiting for a user.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>

#include "platform/rtl/String.h"

class QWidget;

namespace platform::ui {

using platform::rtl::String;
using platform::rtl::StringView;

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum class TMsgDlgBtn { mbYes, mbNo, mbOK, mbCancel, mbIgnore };

// Modal results (the values of the Windows dialog answers).
inline constexpr int mrNone = 0;
inline constexpr int mrOk = 1;
inline constexpr int mrCancel = 2;
inline constexpr int mrIgnore = 5;
inline constexpr int mrYes = 6;
inline constexpr int mrNo = 7;

// "Warnung", "Fehler", "Information", "Bestätigung"; the application's name
// for mtCustom.
String MsgDlgCaption(TMsgDlgType type);
// "Ja", "Nein", "OK", "Abbrechen", "Ignorieren".
String MsgDlgButtonCaption(TMsgDlgBtn button);
int MsgDlgButtonResult(TMsgDlgBtn button);

// Shows a modal box and returns the modal result of the button chosen;
// Escape or closing the box gives the result of Abbrechen, else Nein, else OK
// when the box has that button. No buttons means OK alone.
int MessageDlg(StringView text, TMsgDlgType type, std::initializer_list<TMsgDlgBtn> buttons);
// An information box with OK.
void ShowMessage(StringView text);

// The scripted answers (a test seam). While scripting is on, every box takes
// the next queued answer by clicking its button once the box is shown; a box
// with no answer queued, or without a button for it, raises
// EInvalidOperation instead of waiting.
class TMessageBoxScript {
 public:
  TMessageBoxScript() = delete;

  static void SetScripted(bool scripted);
  static bool Scripted();
  static void QueueAnswer(int modalResult);
  static size_t PendingAnswers();
  static void ClearAnswers();
  // Called with each scripted box once it is shown, before it is answered
  // (to look at it or take a screenshot). Must not throw.
  static void SetOnShow(std::function<void(QWidget& box)> onShow);
};

}  // namespace platform::ui
