// The structure-check dialog of the maintenance add-on and what it shares
// with the new-database dialog: the HTML text that shows the environment's
// progress messages, the confirmation before cancelling, and the frame of
// the button handler (hourglass, button disabled while a run lasts).
#pragma once

#include <QDialog>

#include <functional>

#include "framework/data/uQZDEClasses.h"
#include "platform/rtl/String.h"

class QPushButton;
class QShowEvent;

namespace framework {
class TQZHTMLText;
class TQZGDESession;
}  // namespace framework

namespace tolmund {

using platform::rtl::String;
using platform::rtl::StringView;

// The text with each of \ / * ? " < > | replaced by "_" (the colon stays).
String SanitizeFileName(StringView aText);

// How a dialog shows an SQL statement the environment reports.
enum class TSqlMessageStyle { smsCaptionAndGrey, smsShortPrefix };

// The HTML that replaces the dialog's text for one environment message;
// SQL statements are cut to their first 300 characters.
String EnvironmentMessageHtml(framework::TQZDEMessageType aType, StringView aMessage, TSqlMessageStyle aSqlStyle);

// Base of both maintenance dialogs: a fixed-size dialog with the HTML text
// skht and the default button btnCheck.
class TfoDB_Dialog : public QDialog {
 public:
  ~TfoDB_Dialog() override;
  TfoDB_Dialog(const TfoDB_Dialog&) = delete;
  TfoDB_Dialog& operator=(const TfoDB_Dialog&) = delete;

  framework::TQZHTMLText* skht;
  QPushButton* btnCheck;

  // The dialog's work; exceptions pass to the caller (a click shows them).
  virtual void btnCheckClick() = 0;
  // Shows an environment message in skht and repaints at once. Nothing but
  // paint events is handled here: neither input nor queued calls, so that no
  // close or second run can start while the update that reports is running.
  void DoEnvironmentMessage(framework::TQZDEMessageType aType, const String& aMessage);
  // True when the dialog may close: always after a successful run, else
  // when the user confirms the question.
  bool FormCloseQuery();
  // True while the confirmation question is shown.
  bool AskingToClose() const { return FAskingToClose; }

  // Every way of closing (button, Escape, window close) passes the query.
  void done(int aResult) override;

 protected:
  // aTextHeight: the height of skht, whose text is centred vertically when
  // aCenterText is set.
  TfoDB_Dialog(StringView aCaption, int aClientHeight, int aTextHeight, bool aCenterText, StringView aButtonCaption,
               StringView aCloseQuestion, TSqlMessageStyle aSqlStyle);

  // Runs aWork with the hourglass and btnCheck disabled, restoring both and
  // then closing the environment's database (with its message event taken
  // back) whatever happens.
  void RunChecked(framework::TQZGDESession& aSession, const std::function<void()>& aWork);
  // The structure update of the connected database, its messages shown
  // here; a warning box when it did not run through.
  void UpdateStructure(framework::TQZGDESession& aSession);

 private:
  String FCloseQuestion;
  TSqlMessageStyle FSqlStyle;
  bool FAskingToClose = false;
};

// "Datenstrukturen anpassen": connects a database exclusively as
// administrator and brings its tables in line with the data dictionary.
// With database and user known it starts by itself half a second after it
// has appeared.
class TfoDB_Check : public TfoDB_Dialog {
 public:
  TfoDB_Check();
  ~TfoDB_Check() override;

  // Shows the dialog modally; True when the check ran through.
  static bool ShowDialog(StringView aDataBase, StringView aUserName, StringView aPassword);

  void SetCredentials(StringView aDataBase, StringView aUserName, StringView aPassword);
  // With database and user known: disables btnCheck and starts the check
  // after 500 ms (once per dialog).
  void FormShow();
  void btnCheckClick() override;

 protected:
  void showEvent(QShowEvent* aEvent) override;

 private:
  // The delayed start: nothing once the dialog is hidden; while the
  // cancel question is open it waits for the answer.
  void DelayedStart();

  String FDataBase;
  String FUserName;
  String FPassword;
  bool FStartScheduled = false;
};

// Shows the dialog that creates the first database; True when it was made.
bool ShowNewDatabaseDialog();

}  // namespace tolmund
