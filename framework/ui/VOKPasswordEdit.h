// The framework's password edit: masked input with an eye button at its
// trailing end that shows the password in plain text until 5 seconds pass
// or the focus leaves the edit.
#pragma once

#include <memory>

#include <QLineEdit>
#include <QTimer>

#include "platform/ui/ImageList.h"

class QAction;

namespace framework {

class TVOKPasswordEdit : public QLineEdit {
 public:
  // How long a revealed password stays readable.
  static constexpr int kShowPasswordMilliseconds = 5000;

  explicit TVOKPasswordEdit(QWidget* AOwner = nullptr);
  ~TVOKPasswordEdit() override;
  TVOKPasswordEdit(const TVOKPasswordEdit&) = delete;
  TVOKPasswordEdit& operator=(const TVOKPasswordEdit&) = delete;

  // Shows or hides the eye button after the properties were set.
  void Loaded();
  bool ShowPasswordEnabled() const { return FShowPasswordEnabled; }
  void SetShowPasswordEnabled(bool value);

  bool ShowingPassword() const { return FShowingPassword; }
  // 0: the closed-eye image (masked), 1: the open one (plain text).
  int ButtonImageIndex() const { return FButtonImageIndex; }
  // The eye button; triggering it is a click.
  QAction& EyeButton() const { return *FEyeButton; }
  // Focuses the edit, then reveals a masked password or masks a shown one.
  void EyeButtonClick();

 protected:
  void focusOutEvent(QFocusEvent* event) override;
  // Gives the eye button its hot image while the mouse is over it.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The masking character the edit draws, 0 until first revealed.
  char16_t FPasswordChar = 0;
  bool FShowingPassword = false;
  std::unique_ptr<platform::ui::TImageList> FImageList;
  bool FShowPasswordEnabled = true;
  QTimer FInternalTimer;
  QAction* FEyeButton;  // owned by the edit (Qt parent)
  int FButtonImageIndex = 0;
  bool FButtonHot = false;

  void ShowPassword();
  void HidePassword();
  void InternalTimerTimer();
  void UpdateButtonImage();
};

}  // namespace framework
