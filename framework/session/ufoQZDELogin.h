// The login dialog of the framework: database, user name and password for a
// session's connect, with the last database and user remembered per user.
// ShowLoginDialog is the one entry; the dialog class is public for tests.
#pragma once

#include <QDialog>

#include "platform/rtl/String.h"

class QComboBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace framework {

using platform::rtl::String;

class TQZGDESession;
class TVOKPasswordEdit;

// Shows the login dialog for aSession's databases (the session rebuilds its
// database list first). Empty names start from the user's last database and
// user. True when the user pressed "Anmelden": the three arguments then hold
// what was entered and database and user are remembered; otherwise they stay
// unchanged. aOwner may be null.
bool ShowLoginDialog(TQZGDESession& aSession, QWidget* aOwner, String& aDataBaseName, String& aUserName,
                     String& aPassword);

// "Anmeldung": 444 x 253, picture on top, database list, user name, password.
// Shown modally by ShowLoginDialog; a test finds the shown dialog as the
// application's active modal widget.
class TfoQZDELogin : public QDialog {
 public:
  explicit TfoQZDELogin(QWidget* aOwner = nullptr);
  ~TfoQZDELogin() override;

  QLabel* imLogin;
  QLabel* lbDB;
  QComboBox* cbDB;
  QLabel* lbName;
  QLineEdit* edName;
  QLabel* lbPwd;
  TVOKPasswordEdit* edPwd;
  QLabel* lbApp;
  QPushButton* btnConnect;
  QPushButton* btnCancel;

  // Application title and host version, the database list's state and the
  // first focus; runs when the dialog is shown.
  void FormShow();
  // Alt+F4 is swallowed, so the dialog cannot be closed that way; true when
  // the key was taken.
  bool FormShortCut(const QKeyEvent& aKey);
  // The window the dialog hangs on: aOwner, else the application's window
  // when it is visible, else none (the dialog then is a window of its own
  // with its own taskbar entry).
  static QWidget* CreateParams(QWidget* aOwner);

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace framework
