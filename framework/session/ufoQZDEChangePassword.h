// The change-password dialog of the framework: checks the current password
// against the user table, stores the digest of the new one, and can create
// the first user of an empty user table.
#pragma once

#include <QDialog>

class QAction;
class QLabel;
class QPushButton;

namespace framework {

class TQZGDESession;
class TQZHTMLText;
class TVOKPasswordEdit;

// "Kennwort ändern": 405 x 224, the user on top, current password, new
// password and its repetition. A test finds the shown dialog as the
// application's active modal widget.
class TfoQZDEChangePassword : public QDialog {
 public:
  TfoQZDEChangePassword(TQZGDESession& aSession, QWidget* aOwner);
  ~TfoQZDEChangePassword() override;

  // Shows the dialog for the logged-in user of aSession's environment; True
  // when the password was changed. On an empty user table it first offers to
  // create the user last logged in, and a user with the policy
  // "deny_changepassword" gets a warning instead of the dialog.
  static bool ShowDialog(TQZGDESession& aSession, QWidget* aOwner);

  TQZHTMLText* htUser;
  QLabel* lbNowPassword;
  TVOKPasswordEdit* edNowPassword;
  QLabel* lbNewPassword;
  TVOKPasswordEdit* edNewPassword;
  QLabel* lbNewPassword1;
  TVOKPasswordEdit* edNewPassword1;
  QAction* acChange;
  QAction* acClose;
  QPushButton* btnChange;
  QPushButton* btnClose;

  // Checks the entries and stores the new password; the dialog then ends
  // with OK. A failed check warns and leaves the dialog open.
  void acChangeExecute();
  // Ends the dialog without change.
  void acCloseExecute();
  // Shows the user's login in htUser.
  void FormShow();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  TQZGDESession& FSession;
};

}  // namespace framework
