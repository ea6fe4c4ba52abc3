// The progress window of long maintenance operations: one borderless window
// that stays on top, shows a bar and two lines, and disables the other
// windows while it is visible. An animation steps the bar from a timer of
// the user-interface thread while the caller is busy.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/rtl/String.h"

class QFrame;
class QLabel;
class QProgressBar;

namespace tolmund {

using platform::rtl::String;
using platform::rtl::StringView;

class TfoProgress : public QWidget {
 public:
  TfoProgress();
  ~TfoProgress() override;
  TfoProgress(const TfoProgress&) = delete;
  TfoProgress& operator=(const TfoProgress&) = delete;

  // Makes the window when there is none and starts stepping its bar every
  // 100 ms; then lets pending paints and timers run.
  static void StartAnimation();
  // Asks a running animation to end: its next step hides the window.
  static void StopAnimation();
  // Runs pending events except user input, so that the window repaints.
  void UpdateNotify(QObject* Sender);

  // Animation state: 1 running, -1 asked to stop, 0 none.
  int32_t Tag() const { return FTag; }

  QFrame* bvMain;
  QProgressBar* pbMain;
  QLabel* lb1;  // the caption line
  QLabel* lb2;  // the detail line

 private:
  // One tick of the animation timer.
  static void AnimationStep();
  friend void ShowProgress(int32_t, StringView, StringView);
  friend void HideProgress();

  int32_t FTag = 0;
  // The windows that showing disabled; none while they are enabled.
  std::optional<std::vector<QPointer<QWidget>>> FWindowList;
};

// The window, made when there is none; keeps it on top.
TfoProgress& GetProgressForm();
// The window when it exists, else none.
TfoProgress* ProgressForm();
// Shows or updates the window: aPosition 0 to 100, the caption line and the
// detail line. The first call disables the other visible windows.
void ShowProgress(int32_t aPosition, StringView aCaption, StringView aText);
// Enables the windows that showing disabled and frees the window.
void HideProgress();
// Stops an animation, or hides the window at once when none runs.
void FinishProgress();

}  // namespace tolmund
