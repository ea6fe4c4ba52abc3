// The add-on's main form: its controls, loading of settings and reports,
// the list of reports and the stored user name.
#include "addons/accident_report/ufoMain.h"

#include <QAction>
#include <QCommandLinkButton>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "addons/accident_report/AnnouncementXML.h"
#include "addons/accident_report/ProtocolLog.h"
#include "addons/accident_report/ufoMainSQL.h"
#include "addons/accident_report/ufoMainSettings.h"
#include "engine/client/components/QvlQuery.h"
#include "framework/data/uQZDE_Qvl.h"
#include "framework/session/uQZDESession.h"
#include "framework/ui/VOKListView.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/data/Fields.h"
#include "platform/rtl/Variant.h"
#include "platform/xml/XmlDocument.h"
#include "platform/ui/UiApplication.h"

namespace brenvard {

namespace {

// Runs the export dialog: it loads settings and reports, validates and sends the checked reports,
// marks them in the database and reads the list again. Loading has a fixed order, because the
// statement depends on the settings and the reports on the opened query. The rows of the list view
// hold plain pointers to reports owned by the report list, so each reload of that list must be
// followed by a rebuild of the view. Sending is left to the submission object, which gets the form
// as an interface for the log, the credentials and the shared values.
QString Q(StringView aText) { return QString::fromUtf16(aText.data(), static_cast<qsizetype>(aText.size())); }

// Asks the session on every call instead of keeping a pointer, and raises when there is no
// environment, so callers can use the reference without a check.
framework::TQZDEnvironment_QVL& Environment() {
  framework::TQZDEnvironment_QVL* environment = framework::QZGDESession().Environment();
  if (environment == nullptr)
    throw platform::rtl::EInvalidOperation(u"Datenbankumgebung kann nicht initialisiert werden.");
  return *environment;
}

}  // namespace

TfoMain::TfoMain(TTXAddOnInterface& aAddOnInterface)
    : FAddOnInterface(aAddOnInterface),
      FQuery(std::make_unique<engine::components::TQvlQuery>()),
      FSubmission(std::make_unique<TReportSubmission>(static_cast<IReportSubmissionForm&>(*this))) {
  CreateControls();
  // The event is routed through the form's own handler, which passes it back to the submission
  // object.
  FSubmission->HTTPClient().SetOnAuthEvent(
      [this](StringView aURL, String& aUserName, String& aPassword, bool& aAbortAuth) {
        HTTPClientAuthEvent(aURL, aUserName, aPassword, aAbortAuth);
      });
}

TfoMain::~TfoMain() { FSQLCommand.clear(); }

void TfoMain::CreateControls() {
  setWindowTitle(Q(u"Unfallmeldungen exportieren"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFont(QFont(Q(u"Tahoma")));
  setFixedSize(698, 411);

  FacClose = new QAction(Q(u"Schließen"), this);
  FacSubmit = new QAction(Q(u"Übertragen"), this);
  // Stays off until FormShow has loaded the reports.
  FacSubmit->setEnabled(false);
  // Exceptions have to be caught inside the lambda, because Qt does not support them passing
  // through its signal dispatch. The other handlers of the form do the same.
  connect(FacClose, &QAction::triggered, this, [this] { platform::ui::HandleExceptions([this] { acCloseExecute(); }); });
  connect(FacSubmit, &QAction::triggered, this,
          [this] { platform::ui::HandleExceptions([this] { acSubmitExecute(); }); });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The stack shows one page at a time and has no tabs: InitUI selects the settings page, the
  // protocol link the results page.
  FpcMain = new QStackedWidget(this);
  layout->addWidget(FpcMain, 1);

  FtsSettings = new QWidget(FpcMain);
  FtsSettings->setObjectName(Q(u"tsSettings"));
  FtsSettings->setWindowTitle(Q(u"Einstellungen"));
  auto* settings = new QVBoxLayout(FtsSettings);
  FlvForms = new framework::TVOKListView(FtsSettings);
  FlvForms->setObjectName(Q(u"lvForms"));
  FlvForms->SetViewStyle(framework::TViewStyle::vsReport);
  // The check boxes decide which reports acSubmitExecute sends; the row selection plays no part in
  // it.
  FlvForms->SetCheckboxes(true);
  FlvForms->setSelectionBehavior(QAbstractItemView::SelectRows);
  FlvForms->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FlvForms->SetColumns({u"Schüler", u"Datum", u"Status"});
  FlvForms->setColumnWidth(0, 250);
  FlvForms->setColumnWidth(1, 100);
  FlvForms->setColumnWidth(2, 100);
  settings->addWidget(FlvForms, 1);
  auto* credentials = new QHBoxLayout();
  credentials->addWidget(new QLabel(Q(u"Benutzername:"), FtsSettings));
  FedUserName = new QLineEdit(FtsSettings);
  FedUserName->setObjectName(Q(u"edUserName"));
  credentials->addWidget(FedUserName);
  credentials->addWidget(new QLabel(Q(u"Kennwort:"), FtsSettings));
  FedPassword = new QLineEdit(FtsSettings);
  FedPassword->setObjectName(Q(u"edPassword"));
  FedPassword->setEchoMode(QLineEdit::Password);
  credentials->addWidget(FedPassword);
  settings->addLayout(credentials);
  FbtnSubmit = new QCommandLinkButton(Q(u"Unfallanzeigen übertragen"),
                                      Q(u"Die Unfallanzeigen werden auf gültige Daten überprüft und zur "
                                        u"Unfallkasse übertragen"),
                                      FtsSettings);
  FbtnSubmit->setObjectName(Q(u"btnSubmit"));
  // The action was disabled before the connection below exists, so its change signal cannot reach
  // the button and the start state is set by hand.
  FbtnSubmit->setEnabled(false);
  // The button follows its action's enabled state and triggers it.
  connect(FacSubmit, &QAction::changed, FbtnSubmit, [this] { FbtnSubmit->setEnabled(FacSubmit->isEnabled()); });
  connect(FbtnSubmit, &QCommandLinkButton::clicked, FacSubmit, &QAction::trigger);
  settings->addWidget(FbtnSubmit);
  FpcMain->addWidget(FtsSettings);

  FtsResults = new QWidget(FpcMain);
  FtsResults->setObjectName(Q(u"tsResults"));
  FtsResults->setWindowTitle(Q(u"Ergebnisse"));
  auto* results = new QVBoxLayout(FtsResults);
  FmmLog = new QPlainTextEdit(FtsResults);
  FmmLog->setObjectName(Q(u"mmLog"));
  FmmLog->setReadOnly(true);
  FmmLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont logFont(Q(u"Courier New"));
  logFont.setPixelSize(16);
  FmmLog->setFont(logFont);
  QPalette logColours = FmmLog->palette();
  logColours.setColor(QPalette::Base, Qt::black);
  logColours.setColor(QPalette::Text, Qt::white);
  FmmLog->setPalette(logColours);
  results->addWidget(FmmLog);
  FpcMain->addWidget(FtsResults);

  auto* bar = new QWidget(this);
  bar->setFixedHeight(36);
  auto* barLayout = new QHBoxLayout(bar);
  // The href only makes the text a link: the label reports the click through linkActivated and
  // opens nothing itself.
  FllProtocol = new QLabel(Q(u"<a href=\"#\">Protokoll anzeigen</a>"), bar);
  FllProtocol->setObjectName(Q(u"llProtocol"));
  connect(FllProtocol, &QLabel::linkActivated, this,
          [this] { platform::ui::HandleExceptions([this] { llProtocolLinkClick(); }); });
  barLayout->addWidget(FllProtocol);
  barLayout->addStretch(1);
  FbtnClose = new QPushButton(FacClose->text(), bar);
  FbtnClose->setObjectName(Q(u"btnClose"));
  // Push buttons in a QDialog are auto-default, so without this Enter in a text field could press
  // this button and close the form.
  FbtnClose->setAutoDefault(false);
  connect(FbtnClose, &QPushButton::clicked, FacClose, &QAction::trigger);
  barLayout->addWidget(FbtnClose);
  layout->addWidget(bar);
}

bool TfoMain::Show(TTXAddOnInterface& aAddOnInterface) {
  const std::unique_ptr<TfoMain> form = std::make_unique<TfoMain>(aAddOnInterface);
  // Loading comes before exec, so an error in it reaches the caller without the window ever having
  // appeared.
  form->FormShow();
  form->exec();
  // Runs however the dialog was closed, as the result of exec is not looked at. It needs the
  // database, which RunShow disconnects only after this method has returned.
  form->SaveSettings();
  return true;
}

// Each step uses the result of the one before: LoadSettings builds FSQLCommand, ExecuteQuery opens
// FQuery with it, the list reads its rows, and InitUI shows them. An exception on the way leaves
// the submit action disabled.
void TfoMain::FormShow() {
  LoadSettings();
  ExecuteQuery();
  FAnnouncementList.GetFromQuery(FQuery.get());
  FacSubmit->setEnabled(true);
  InitUI();
}

void TfoMain::LoadSettings() {
  // An unknown host table ends here, before any statement runs.
  FormsTableOf(FAddOnInterface.Table());
  FLastSubmissionDate = Environment().OptionGetDate(kOptionLastSubmissionDate, 0);
  FedUserName->setText(Q(Environment().OptionGetString(kOptionUserName, u"")));
  LoadAddOnSettings(FAddOnInterface.AddOnConfigFile());
  LoadSchoolSettings();
  // Must stay last, since the WHERE clause is built from the forms and the last submission date
  // loaded above. With no selected entries it passes false, and the statement is not restricted to
  // pupils.
  CreateSQLCommand(FAddOnInterface.CurrentSelection().Count() > 0);
}

void TfoMain::LoadAddOnSettings(StringView aConfigFileName) {
  // The namespace is needed here: the plain name would find this member instead of the free
  // function.
  brenvard::LoadAddOnSettings(aConfigFileName, FForms, FTargetURL, FAnnouncementList);
  FSubmission->LoadTargetSettings(platform::xml::TXmlDocument::LoadFromFile(aConfigFileName), aConfigFileName);
}

void TfoMain::LoadSchoolSettings() { brenvard::LoadSchoolSettings(Environment(), FAnnouncementList); }

// Stores the user name alone; the password is not written.
void TfoMain::SaveSettings() { Environment().OptionSetString(kOptionUserName, FedUserName->text().toStdU16String()); }

// Reuses the statement built by LoadSettings, so the reload after a submission runs with the same
// conditions as the first load.
void TfoMain::ExecuteQuery() { Environment().OpenQuery(FSQLCommand, FQuery.get(), true); }

void TfoMain::InitUI() {
  FpcMain->setCurrentWidget(FtsSettings);
  FedUserName->setText(Q(Environment().OptionGetString(kOptionUserName, u"")));
  DisplayForms();
}

void TfoMain::DisplayForms() {
  // Painting is held back until the rows are complete, so the view does not show the half-built
  // list.
  FlvForms->setUpdatesEnabled(false);
  FlvForms->clear();
  for (size_t i = 0; i < FAnnouncementList.Count(); ++i) {
    TAnnouncementInformation& report = FAnnouncementList[i];
    QTreeWidgetItem& item = FlvForms->AddItem(
        report.DisplayName(), {platform::rtl::DateToStr(report.DateChanged(), platform::rtl::FormatSettings())});
    // The row does not own the report. The pointer holds until the report list is loaded again or
    // cleared, and it is stored as void*, so it has to be read back as exactly that type.
    item.setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(&report)));
  }
  FlvForms->setUpdatesEnabled(true);
}

void TfoMain::CreateSQLCommand(bool aRestrictToPupils) {
  FSQLCommand = ReportSQLCommand(FAddOnInterface.Table(), GetWhereClause(aRestrictToPupils));
}

String TfoMain::GetWhereClause(bool aRestrictToPupils) const {
  // A null pointer stands for "no restriction to pupils", as opposed to a selection list that is
  // there.
  return ReportWhereClause(FForms, aRestrictToPupils ? &FAddOnInterface.CurrentSelection() : nullptr,
                           FLastSubmissionDate);
}

// Ends the exec call in Show, which then saves the user name.
void TfoMain::acCloseExecute() { done(QDialog::Accepted); }

void TfoMain::llProtocolLinkClick() { FpcMain->setCurrentWidget(FtsResults); }

// Reads the template afresh and fills it on each call. A report that is sent passes here twice,
// once for validation and once for the text that is transmitted.
String TfoMain::CreateAnnouncementXML(const TAnnouncementInformation& aReport) const {
  const String templateFile = AddOnDataFile(FAddOnInterface.AddOnConfigFile(), u"brenvard/suaz.xml");
  return FillSingleAnnouncement(ReadXmlFileText(templateFile), aReport);
}

String TfoMain::FillSingleAnnouncement(StringView aSingleNodeText, const TAnnouncementInformation& aExportData) const {
  return brenvard::FillSingleAnnouncement(aSingleNodeText, aExportData, FAnnouncementList);
}

bool TfoMain::SetNodeText(const platform::xml::IXmlDocument& aDocument, StringView aXPath, StringView aValue) {
  return brenvard::SetNodeText(aDocument, aXPath, aValue);
}

bool TfoMain::ValidateAnnouncement(const TAnnouncementInformation& aReport) {
  // The filled text is parsed before the schema comes into play, so text that is no XML raises
  // here instead of giving a validation result.
  const platform::xml::IXmlDocument document = LoadXmlText(CreateAnnouncementXML(aReport));
  FSubmission->SetSchemaFile(AddOnDataFile(FAddOnInterface.AddOnConfigFile(), u"brenvard/suaz_schema.xsd"));
  return FSubmission->ValidateAnnouncement(aReport.DisplayName(), document);
}

void TfoMain::acSubmitExecute() {
  // Blocks a second start while this one runs. The unique_ptr below serves as a scope guard: its
  // deleter enables the action and frees nothing, so early returns and exceptions are covered too.
  FacSubmit->setEnabled(false);
  // Enabled again however the handler ends.
  const std::unique_ptr<QAction, void (*)(QAction*)> enableAgain(FacSubmit,
                                                                  [](QAction* action) { action->setEnabled(true); });
  // All checked reports are validated before the first one is sent. If the second of three fails,
  // the handler ends and not even the first has been transmitted.
  std::vector<const TAnnouncementInformation*> reports;
  for (int i = 0; i < FlvForms->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = FlvForms->topLevelItem(i);
    if (item->checkState(0) != Qt::Checked) continue;
    const auto* report = static_cast<const TAnnouncementInformation*>(item->data(0, Qt::UserRole).value<void*>());
    if (report == nullptr) continue;
    if (!ValidateAnnouncement(*report)) return;
    // The pointers stay usable through the sending loop because the report list is reloaded only
    // after it.
    reports.push_back(report);
  }

  brenvard::SetProtocolText(*FmmLog, u"");
  int accepted = 0;
  // A break inside the switch leaves just the switch, so the loop needs this flag to stop.
  bool leaveLoop = false;
  for (size_t i = 0; i < reports.size() && !leaveLoop; ++i) {
    const TAnnouncementInformation& report = *reports[i];
    const String document = CreateAnnouncementXML(report);
    // The callback carries the report along, so the submission object only has to supply the id to
    // be stored with it.
    switch (FSubmission->SubmitAnnouncement(report.DisplayName(), document,
                                            [&](StringView aId) { MarkAsSent(report, aId); })) {
      case TSubmitResult::srAccepted:
        ++accepted;
        break;
      case TSubmitResult::srNext:
        break;
      // Skips the remaining reports but still shows the summary and reloads: one accepted report
      // followed by this result gives a summary of 1.
      case TSubmitResult::srLeaveLoop:
        leaveLoop = true;
        break;
      // Leaves at once, without summary or reload, so the list keeps showing the rows as they
      // were.
      case TSubmitResult::srEndHandler:
        return;
    }
  }
  // Also reached when nothing was checked; the summary then gets 0.
  TReportSubmission::ShowSubmitSummary(accepted);
  ExecuteQuery();
  // Frees the old reports, so the pointers in the local vector and in the view's rows are dead
  // until DisplayForms puts in new rows. If reading fails, the old reports remain and the rows
  // still match them.
  FAnnouncementList.GetFromQuery(FQuery.get());
  DisplayForms();
}

void TfoMain::HTTPClientAuthEvent(StringView aURL, String& aUserName, String& aPassword, bool& aAbortAuth) {
  FSubmission->HTTPClientAuthEvent(aURL, aUserName, aPassword, aAbortAuth);
}

bool TfoMain::HandleSubmitResponse(const TAnnouncementInformation& aReport, StringView aAnswer, String& aReason) {
  return FSubmission->HandleSubmitResponse(aAnswer, aReason, [&](StringView aId) { MarkAsSent(aReport, aId); });
}

void TfoMain::MarkAsSent(const TAnnouncementInformation& aReport, StringView aId) {
  const String formsTable = FormsTableOf(FAddOnInterface.Table());
  // A query of its own leaves the cursor of FQuery, which feeds the report list, where it is.
  engine::components::TQvlQuery query;
  // The guid is bound as a parameter; a table name cannot be bound, so it comes from FormsTableOf.
  Environment().OpenQuery(u"SELECT * FROM [" + formsTable + u"] WHERE [guid]=:P1", &query, true,
                          {platform::rtl::Variant(aReport.GUID())});
  query.First();
  if (query.Eof()) return;
  // Stepping once past the first row tells one match from several: the end is reached only when
  // there was a single row. First then returns to that row for editing. With no row or with two,
  // nothing is changed.
  query.Next();
  const bool exactlyOne = query.Eof();
  query.First();
  if (!exactlyOne) return;

  // Taken once, so that the note in the description and the stored timestamp name the same moment.
  const platform::rtl::TDateTime now = platform::rtl::Now();
  const platform::rtl::TFormatSettings& settings = platform::rtl::FormatSettings();
  query.Edit();
  platform::data::TField& bez = query.FieldByName(u"bez");
  // The note is appended to the existing text, so marking a report again adds a second note behind
  // the first.
  bez.SetAsString(bez.AsString() + u" (Versendet: " + platform::rtl::DateToStr(now, settings) + u" " +
                  platform::rtl::TimeToStr(now, settings) + u")");
  platform::data::TField& formData = query.FieldByName(u"formdata");
  const String oldFormData = formData.AsString();
  // Form data that cannot be parsed raises here, before Post, so the changed description is not
  // posted either.
  const platform::xml::IXmlDocument document = LoadXmlText(oldFormData);
  SetFormDataProperty(document, u"brenvard_timestamp", platform::rtl::DateTimeToStr(now, settings));
  SetFormDataProperty(document, u"brenvard_id", aId);
  // The XML declaration is written only if the old text had one, which keeps the stored form of
  // the document.
  formData.SetAsString(DocumentText(document, HasXmlDeclaration(oldFormData)));
  query.Post();
}

void TfoMain::SetProtocolText(StringView aText) { brenvard::SetProtocolText(*FmmLog, aText); }

void TfoMain::AddProtocolLine(StringView aLine) { brenvard::AddProtocolLine(*FmmLog, aLine); }

String TfoMain::UserName() const { return FedUserName->text().toStdU16String(); }

String TfoMain::Password() const { return FedPassword->text().toStdU16String(); }

// Walks the values shared by all reports; the PUPIL_ and FORM_ values of a single report are in
// that report's own dictionary.
void TfoMain::ForEachValue(const std::function<bool(StringView aKey, StringView aValue)>& aFn) const {
  FAnnouncementList.Values().ForEach(aFn);
}

bool TfoMain::FindValue(StringView aKey, String& aValue) const {
  return FAnnouncementList.Values().TryGetValue(aKey, aValue);
}

}  // namespace brenvard
