// The add-on's main form: lists the accident reports that may be sent,
// holds the user name and password for the reporting service and keeps the
// on-screen protocol. Reads the settings file, the school row and the
// stored options when it shows; stores the user name when it has closed.
// Its submit action builds, validates and sends the ticked reports and marks
// the accepted ones as sent.
#pragma once

#include <memory>

#include "addons/accident_report/ReportSubmission.h"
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

class TfoMain : public TTXAddOnForm, private IReportSubmissionForm {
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

  // The report document of aReport from the template beside the settings
  // file; a missing template raises EFOpenError, one that is no XML EXmlError.
  String CreateAnnouncementXML(const TAnnouncementInformation& aReport) const;
  String FillSingleAnnouncement(StringView aSingleNodeText, const TAnnouncementInformation& aExportData) const;
  static bool SetNodeText(const platform::xml::IXmlDocument& aDocument, StringView aXPath, StringView aValue);
  // True when the report's document is valid against the schema beside the
  // settings file; otherwise the protocol holds the error and a warning box
  // has told the user.
  bool ValidateAnnouncement(const TAnnouncementInformation& aReport);
  // Validates every ticked report (the first invalid one ends it before
  // anything is sent), then sends them one by one with their protocol lines
  // and boxes, shows the count of accepted reports and reloads the list.
  void acSubmitExecute();
  void HTTPClientAuthEvent(StringView aURL, String& aUserName, String& aPassword, bool& aAbortAuth);
  // Reads a status-200 answer for aReport: True for "success" (the report's
  // row is marked as sent), False with the reason otherwise.
  bool HandleSubmitResponse(const TAnnouncementInformation& aReport, StringView aAnswer, String& aReason);

  // The HTTP client and the service steps (tests set time-outs through it).
  TReportSubmission& Submission() { return *FSubmission; }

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
  // Marks the forms row of an accepted report: "bez" and the form data's
  // time stamp and id. A row that is not found exactly once stays as it is.
  void MarkAsSent(const TAnnouncementInformation& aReport, StringView aId);

  // IReportSubmissionForm
  void SetProtocolText(StringView aText) override;
  void AddProtocolLine(StringView aLine) override;
  String UserName() const override;
  String Password() const override;
  void ForEachValue(const std::function<bool(StringView aKey, StringView aValue)>& aFn) const override;
  bool FindValue(StringView aKey, String& aValue) const override;

  TTXAddOnInterface& FAddOnInterface;
  String FSQLCommand;
  TStringList FForms;
  String FTargetURL;
  TDateTime FLastSubmissionDate = 0;
  std::unique_ptr<engine::components::TQvlQuery> FQuery;
  TAnnouncementList FAnnouncementList;
  std::unique_ptr<TReportSubmission> FSubmission;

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
