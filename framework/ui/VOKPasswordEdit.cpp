// The password edit with its eye button: the images come from the library's
// resources, the timer masks a revealed password again.
#include "framework/ui/VOKPasswordEdit.h"

#include <QAction>
#include <QEvent>
#include <QFocusEvent>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

#include "platform/ui/UiApplication.h"

// The images are registered only while they are read, so that no resource
// stays registered when the last edit is gone.
static void InitPasswordEditResources() { Q_INIT_RESOURCE(VOKPasswordEdit); }
// Qt's resource macros declare a function outside any namespace, so these two wrappers must stay
// at file scope.
static void CleanupPasswordEditResources() { Q_CLEANUP_RESOURCE(VOKPasswordEdit); }

namespace framework {

namespace {

constexpr int kEyeSize = 16;

// Both eye images, 0 normal and 1 hot/shown.
std::unique_ptr<platform::ui::TImageList> LoadEyeImages() {
  auto images = std::make_unique<platform::ui::TImageList>(kEyeSize, kEyeSize);
  InitPasswordEditResources();
  // Both loads must run between the two resource calls, and in this order, because
  // UpdateButtonImage picks the images by index.
  images->Add(platform::ui::LoadPngResource(u"VOKPasswordEdit_Eye0"));
  images->Add(platform::ui::LoadPngResource(u"VOKPasswordEdit_Eye1"));
  CleanupPasswordEditResources();
  return images;
}

QPixmap ImageOf(const platform::ui::TImageList& images, int index) {
  QPixmap pixmap(images.Width(), images.Height());
  // A new QPixmap has undefined pixels, so without this fill the parts that the image leaves open
  // would show garbage.
  pixmap.fill(Qt::transparent);
  QPainter canvas(&pixmap);
  images.Draw(canvas, 0, 0, index, true);
  return pixmap;
}

}  // namespace

TVOKPasswordEdit::TVOKPasswordEdit(QWidget* AOwner)
    : QLineEdit(AOwner), FImageList(LoadEyeImages()), FEyeButton(nullptr) {
  setEchoMode(QLineEdit::Password);
  FInternalTimer.setInterval(kShowPasswordMilliseconds);
  FInternalTimer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&FInternalTimer, &QTimer::timeout, this,
                   [this] { platform::ui::HandleExceptions([this] { InternalTimerTimer(); }); });
  FEyeButton = addAction(QIcon(), QLineEdit::TrailingPosition);
  QObject::connect(FEyeButton, &QAction::triggered, this,
                   [this] { platform::ui::HandleExceptions([this] { EyeButtonClick(); }); });
  // The action's associated objects are the edit itself and the button that addAction made for it.
  // The edit is left out, or moving the mouse over the text would also switch the eye image.
  for (QObject* button : FEyeButton->associatedObjects()) {
    if (button != this) button->installEventFilter(this);
  }
  UpdateButtonImage();
  Loaded();
}

TVOKPasswordEdit::~TVOKPasswordEdit() = default;

void TVOKPasswordEdit::Loaded() { FEyeButton->setVisible(FShowPasswordEnabled); }

void TVOKPasswordEdit::SetShowPasswordEnabled(bool value) {
  FShowPasswordEnabled = value;
  FEyeButton->setVisible(value);
}

void TVOKPasswordEdit::EyeButtonClick() {
  // Focus comes first because focusOutEvent can mask the password again only if the edit had the
  // focus.
  if (!hasFocus()) setFocus(Qt::OtherFocusReason);
  // Stored while the edit is still masked: HidePassword goes back to masked mode only when this
  // value is not 0, so it must be set before ShowPassword runs.
  if (FPasswordChar == 0 && echoMode() == QLineEdit::Password) {
    FPasswordChar = static_cast<char16_t>(style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, this));
  }
  if (FShowingPassword) {
    HidePassword();
  } else {
    ShowPassword();
  }
}

void TVOKPasswordEdit::ShowPassword() {
  FButtonImageIndex = 1;
  setEchoMode(QLineEdit::Normal);
  FShowingPassword = true;
  FInternalTimer.start();
  UpdateButtonImage();
  update();
}

void TVOKPasswordEdit::HidePassword() {
  // The timer is not single-shot, so it would fire again every 5 seconds if it were not stopped
  // here. Losing the focus early ends up here too.
  FInternalTimer.stop();
  if (FPasswordChar != 0) setEchoMode(QLineEdit::Password);
  FShowingPassword = false;
  FButtonImageIndex = 0;
  UpdateButtonImage();
  update();
}

void TVOKPasswordEdit::InternalTimerTimer() { HidePassword(); }

void TVOKPasswordEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  if (FShowingPassword) HidePassword();
}

bool TVOKPasswordEdit::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
    FButtonHot = event->type() == QEvent::Enter;
    UpdateButtonImage();
  }
  // The event is passed on, so the button still gets its own enter and leave handling.
  return QLineEdit::eventFilter(watched, event);
}

void TVOKPasswordEdit::UpdateButtonImage() {
  // Hot wins over the stored index: after a password is masked under the mouse, image 1 stays
  // until the mouse leaves.
  FEyeButton->setIcon(QIcon(ImageOf(*FImageList, FButtonHot ? 1 : FButtonImageIndex)));
}

}  // namespace framework
