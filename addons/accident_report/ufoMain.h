// The add-on's main form: lists the accident reports that may be sent,
// holds the user name and password for the reporting service and keeps the
// on-screen protocol. Reads the settings file, the school row and the
// stored options when it shows; stores the user name when it has closed.
#pragma once

#include <memory>

#include "addons/accident_report/brenvardClasses.h"
#include "addons/accident_report/uTXAddOnInterface.h"
#include "platform/rtl/DateTime.h"

class QAction;
class QCommandLinkButton;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace engine::components {
class TQvlQuery;
}
namespace framework {
class TVOKListView;
}

namespace brenvard {

class TfoMain : public TTXAddOnForm {
 public:
  explicit TfoMain(TTXAddOnInterface& aAddOnInterface);
  ~TfoMain() override;
  TfoMain(const TfoMain&) = delete;
  TfoMain& operator=(const TfoMain&) = delete;

  // Creates the form, loads it, shows it modally, stores the user name after
  // it has closed and frees it. An exception while loading reaches the caller
  // before the form shows.
  static bool Show(TTXAddOnInterface& aAddOnInterface);

  // Loads settings and reports and fills the controls.
  void FormShow();
  void LoadSettings();
  void LoadAddOnSettings(StringView aConfigFileName);
  void LoadSchoolSettings();
  void SaveSettings();
  void ExecuteQuery();
  void InitUI();
  void DisplayForms();
  void CreateSQLCommand(bool aRestrictToPupils);
  String GetWhereClause(bool aRestrictToPupils) const;

  void acCloseExecute();
  void llProtocolLinkClick();

  const String& SQLCommand() const { return FSQLCommand; }
  const TStringList& Forms() const { return FForms; }
  const String& TargetURL() const { return FTargetURL; }
  TDateTime LastSubmissionDate() const { return FLastSubmissionDate; }
  TAnnouncementList& AnnouncementList() { return FAnnouncementList; }

  QStackedWidget& pcMain() const { return *FpcMain; }
  QWidget& tsSettings() const { return *FtsSettings; }
  QWidget& tsResults() const { return *FtsResults; }
  framework::TVOKListView& lvForms() const { return *FlvForms; }
  QLineEdit& edUserName() const { return *FedUserName; }
  QLineEdit& edPassword() const { return *FedPassword; }
  QCommandLinkButton& btnSubmit() const { return *FbtnSubmit; }
  QPlainTextEdit& mmLog() const { return *FmmLog; }
  QPushButton& btnClose() const { return *FbtnClose; }
  QLabel& llProtocol() const { return *FllProtocol; }
  QAction& acClose() const { return *FacClose; }
  QAction& acSubmit() const { return *FacSubmit; }

 private:
  void CreateControls();

  TTXAddOnInterface& FAddOnInterface;
  String FSQLCommand;
  TStringList FForms;
  String FTargetURL;
  TDateTime FLastSubmissionDate = 0;
  std::unique_ptr<engine::components::TQvlQuery> FQuery;
  TAnnouncementList FAnnouncementList;

  // Owned by the form through Qt's parent chain.
  QStackedWidget* FpcMain = nullptr;
  QWidget* FtsSettings = nullptr;
  QWidget* FtsResults = nullptr;
  framework::TVOKListView* FlvForms = nullptr;
  QLineEdit* FedUserName = nullptr;
  QLineEdit* FedPassword = nullptr;
  QCommandLinkButton* FbtnSubmit = nullptr;
  QPlainTextEdit* FmmLog = nullptr;
  QPushButton* FbtnClose = nullptr;
  QLabel* FllProtocol = nullptr;
  QAction* FacClose = nullptr;
  QAction* FacSubmit = nullptr;
};

}  // namespace brenvard
