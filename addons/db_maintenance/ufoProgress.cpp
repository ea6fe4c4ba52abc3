// The progress window: made on first use, freed when hidden. The animation
// runs on a timer of the user-interface thread, so no other thread ever
// touches the window.
#include "addons/db_maintenance/ufoProgress.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>

#include <algorithm>

#include "addons/db_maintenance/LibraryState.h"
#include "platform/ui/QtText.h"
#include "platform/ui/UiApplication.h"

namespace tolmund {

namespace {

constexpr int kProgressClientWidth = 320;
constexpr int kClientHeight = 129;
constexpr int kAnimationMilliseconds = 100;

using platform::ui::ToQString;

QLabel* MakeLine(QWidget* parent, const char* name, int top, int height) {
  auto* label = new QLabel(parent);  // owned by the window
  label->setObjectName(QLatin1String(name));
  label->setGeometry(24, top, 271, height);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

// Disables every visible, enabled top-level window except aSelf; returns the
// windows it disabled.
std::vector<QPointer<QWidget>> DisableOtherWindows(const QWidget* aSelf) {
  std::vector<QPointer<QWidget>> disabled;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window == aSelf || !window->isWindow() || !window->isVisible() || !window->isEnabled()) continue;
    window->setEnabled(false);
    disabled.emplace_back(window);
  }
  return disabled;
}

}  // namespace

TfoProgress::TfoProgress() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("foProgress"));
  setWindowTitle(QStringLiteral("Fortschritt"));
  setFixedSize(kProgressClientWidth, kClientHeight);
  setCursor(Qt::BusyCursor);
  bvMain = new QFrame(this);  // owned by the window, below the other controls
  bvMain->setFrameStyle(QFrame::Panel | QFrame::Raised);
  bvMain->setGeometry(0, 0, kProgressClientWidth, kClientHeight);
  pbMain = new QProgressBar(this);
  pbMain->setObjectName(QStringLiteral("pbMain"));
  pbMain->setGeometry(24, 18, 271, 17);
  pbMain->setRange(0, 100);
  pbMain->setValue(0);
  pbMain->setTextVisible(false);
  lb1 = MakeLine(this, "lb1", 47, 29);
  lb2 = MakeLine(this, "lb2", 82, 30);
}

TfoProgress::~TfoProgress() = default;

void TfoProgress::UpdateNotify(QObject* /*Sender*/) {
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TfoProgress::StartAnimation() {
  TfoProgress& form = GetProgressForm();
  TLibraryState& state = State();
  if (!state.ProgressAnimation) {
    state.ProgressAnimation = std::make_unique<QTimer>();
    state.ProgressAnimation->setInterval(kAnimationMilliseconds);
    QObject::connect(state.ProgressAnimation.get(), &QTimer::timeout, [] { AnimationStep(); });
  }
  if (!state.ProgressAnimation->isActive()) {
    form.FTag = 1;
    state.ProgressAnimation->start();
  }
  form.UpdateNotify(&form);
}

void TfoProgress::StopAnimation() {
  TfoProgress& form = GetProgressForm();
  const TLibraryState& state = State();
  if (state.ProgressAnimation && state.ProgressAnimation->isActive()) form.FTag = -1;
}

void TfoProgress::AnimationStep() {
  TLibraryState& state = State();
  TfoProgress* const form = state.ProgressForm.get();
  if (form != nullptr && form->FTag == 1) {
    QProgressBar& bar = *form->pbMain;
    // Past the end the bar starts over.
    const int next = bar.value() + 1;
    bar.setValue(next > bar.maximum() ? bar.minimum() : next);
    bar.repaint();
    return;
  }
  // The timer belongs to the state, not to the window, so hiding (which
  // frees the window) is safe from here.
  state.ProgressAnimation->stop();
  if (form != nullptr) {
    form->FTag = 0;
    HideProgress();
  }
}

TfoProgress& GetProgressForm() {
  TLibraryState& state = State();
  if (!state.ProgressForm) state.ProgressForm = std::make_unique<TfoProgress>();
  TfoProgress& form = *state.ProgressForm;
  if (!form.windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
    // Changing the flags hides a visible window; show it again.
    const bool visible = form.isVisible();
    form.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (visible) form.show();
  }
  return form;
}

TfoProgress* ProgressForm() { return State().ProgressForm.get(); }

void ShowProgress(int32_t aPosition, StringView aCaption, StringView aText) {
  TfoProgress& form = GetProgressForm();
  QProgressBar& bar = *form.pbMain;
  // A range of zero is the busy (marquee) style.
  if (bar.minimum() == bar.maximum()) bar.setRange(0, 100);
  const int position = std::clamp<int>(aPosition, bar.minimum(), bar.maximum());
  const QString caption = ToQString(aCaption);
  const QString text = ToQString(aText);
  if (bar.value() == position && form.lb1->text() == caption && form.lb2->text() == text) return;
  bar.setValue(position);
  form.lb1->setText(caption);
  form.lb2->setText(text);
  if (!form.isVisible()) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      form.move(area.center() - QPoint(form.width() / 2, form.height() / 2));
    }
    form.show();
    // A window just shown paints only once the window system has exposed
    // it; let that happen now, before the caller's long work begins (input
    // stays queued).
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }
  platform::ui::ProcessPaintEvents(form);
  if (!form.FWindowList) form.FWindowList = DisableOtherWindows(&form);
  form.raise();
  form.activateWindow();
}

void HideProgress() {
  TLibraryState& state = State();
  if (!state.ProgressForm) return;
  std::unique_ptr<TfoProgress> form = std::move(state.ProgressForm);
  // The animation ends with its window; left running, its next step would
  // hide a window shown later.
  if (state.ProgressAnimation) state.ProgressAnimation->stop();
  if (form->FWindowList) {
    for (const QPointer<QWidget>& window : *form->FWindowList) {
      if (!window.isNull()) window->setEnabled(true);
    }
    form->FWindowList.reset();
  }
  form->hide();
}

void FinishProgress() {
  TfoProgress* const form = ProgressForm();
  if (form == nullptr) return;
  TfoProgress::StopAnimation();
  if (form->Tag() == 0) HideProgress();
}

}  // namespace tolmund
