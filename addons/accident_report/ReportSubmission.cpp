// Validation and transmission of single accident reports: texts of the
// protocol and the boxes, the PUT, and the reading of the service's answers.
#include "addons/accident_report/ReportSubmission.h"

#include "addons/accident_report/AnnouncementXML.h"
#include "addons/accident_report/XMLValidate.h"
#include "framework/xml/Xpath.h"
#include "platform/os/Path.h"
#include "platform/ui/MessageBox.h"

namespace brenvard {

namespace {

using platform::rtl::IntToStr;
using platform::rtl::StringToUtf8;
using platform::ui::MessageDlg;
using platform::ui::TMsgDlgBtn;
using platform::ui::TMsgDlgType;

// Longest part of a key, counted after the prefix, that is searched for in the validation message;
// a longer name is compared by its first 100 characters.
constexpr size_t kMaxFieldNameLength = 100;
// Stripped from the keys when a validation message is searched, and put in front of the service's
// field names when their captions are looked up.
constexpr StringView kFieldPrefix = u"FLD_";

}  // namespace

TReportSubmission::TReportSubmission(IReportSubmissionForm& form) : FForm(form) {
  FHTTPClient.SetUserAgent(kUserAgent);
  // The handler captures this, so the object has to stay at its address while the client can call
  // it. The form is held by reference and must outlive the object too.
  FHTTPClient.SetOnAuthEvent([this](StringView url, String& userName, String& password, bool& abortAuth) {
    HTTPClientAuthEvent(url, userName, password, abortAuth);
  });
}

void TReportSubmission::LoadTargetSettings(const platform::xml::IXmlDocument& settings, StringView addOnConfigFile) {
  const platform::xml::IXmlNode root = settings->DocumentElement();
  FTargetURL = framework::TXPath::SelectNodeText(root, u"//TXADDON/SETTINGS/TARGETURL/@value");
  String caFile = platform::os::NormalizePath(framework::TXPath::SelectNodeText(root, u"//TXADDON/SETTINGS/CAFILE/@value"));
  // Only a path that begins with the delimiter is left alone. Where that is a slash, "ca.pem"
  // beside "/opt/app/settings.xml" becomes "/opt/app/ca.pem".
  if (!caFile.empty() && caFile.front() != platform::os::kPathDelim)
    caFile = platform::os::ExtractFilePath(platform::os::NormalizePath(addOnConfigFile)) + caFile;
  // An empty path is passed on as well, so loading settings without a CAFILE replaces a file that
  // was set before.
  FHTTPClient.SetCAFile(caFile);
}

bool TReportSubmission::ValidateAnnouncement(StringView displayName, const platform::xml::IXmlDocument& document) {
  try {
    // The schema is loaded inside the try, so a schema file that cannot be loaded is also reported
    // as an invalid report and does not raise to the caller.
    ValidateXMLDocument(document, FSchemaFile, u"");
    return true;
  } catch (const std::exception& error) {
    // The program's own exceptions carry their message as a String; for others the text of what()
    // is converted from UTF-8.
    const auto* exception = dynamic_cast<const platform::rtl::Exception*>(&error);
    const String message = exception ? exception->Message() : platform::rtl::Utf8ToString(error.what());
    FForm.SetProtocolText(message);
    String caption;
    // Kept apart from the caption, because a field that was found may have an empty caption.
    bool named = false;
    // The callback returns true to go on to the next entry and false to stop, so the first match
    // wins.
    FForm.ForEachValue([&](StringView key, StringView value) {
      if (!key.starts_with(kFieldPrefix)) return true;
      const StringView fieldName = key.substr(kFieldPrefix.size(), kMaxFieldNameLength);
      // An empty name is in every text: it names no field.
      if (fieldName.empty() || message.find(fieldName) == String::npos) return true;
      caption = value;
      named = true;
      return false;
    });
    String text = u"Die Daten sind für " + String(displayName) +
                  u" sind ungültig und können nicht übermittelt werden.";
    if (named) text += u" Es gibt ein Problem mit dem Feld: " + caption;
    MessageDlg(text, TMsgDlgType::mtWarning, {TMsgDlgBtn::mbOK});
    return false;
  }
}

TSubmitResult TReportSubmission::SubmitAnnouncement(StringView displayName, StringView documentText,
                                                    const std::function<void(StringView id)>& markSent) {
  FForm.AddProtocolLine(u"Anzeige: " + String(displayName));
  FForm.AddProtocolLine(documentText);
  const platform::http::IHTTPResponse response = FHTTPClient.Put(FTargetURL, StringToUtf8(documentText));
  switch (response->StatusCode()) {
    case 200: {
      const String answer = response->ContentAsString();
      FForm.AddProtocolLine(u"Antwort: ");
      FForm.AddProtocolLine(answer);
      String reason;
      // The reason is filled only when the result is false. On acceptance markSent has already run
      // inside this call, before the caller sees srAccepted.
      if (HandleSubmitResponse(answer, reason, markSent)) {
        FForm.AddProtocolLine(u"");
        return TSubmitResult::srAccepted;
      }
      const String text = String(displayName) + u": Die Daten wurden gesendet, aber nicht akzeptiert. (Grund: " +
                          reason + u")";
      if (MessageDlg(text, TMsgDlgType::mtWarning, {TMsgDlgBtn::mbCancel, TMsgDlgBtn::mbIgnore}) ==
          platform::ui::mrCancel)
        return TSubmitResult::srEndHandler;
      // Ignore leaves the switch and shares the closing empty line and srNext with the default
      // case.
      break;
    }
    // Ends the loop without offering a choice, since the next report would be sent with the same
    // user name and password.
    case 401:
      MessageDlg(u"Ungültige Zugangsdaten. Benutzername und Kennwort sind ungültig,", TMsgDlgType::mtWarning,
                 {TMsgDlgBtn::mbOK});
      return TSubmitResult::srLeaveLoop;
    // Takes every status but 200 and 401, so other codes of the success range, such as 204, count
    // as errors too.
    default: {
      const String code = IntToStr(response->StatusCode());
      FForm.AddProtocolLine(u"Fehler: " + code + u" (" + response->StatusText() + u")");
      if (MessageDlg(String(displayName) + u": Unbekannter Fehler (" + code + u").", TMsgDlgType::mtWarning,
                     {TMsgDlgBtn::mbCancel, TMsgDlgBtn::mbIgnore}) == platform::ui::mrCancel)
        return TSubmitResult::srLeaveLoop;
      break;
    }
  }
  FForm.AddProtocolLine(u"");
  return TSubmitResult::srNext;
}

bool TReportSubmission::HandleSubmitResponse(StringView answer, String& reason,
                                             const std::function<void(StringView id)>& markSent) {
  // The answer was decoded already: a declaration naming another encoding
  // must not make the parser decode it a second time.
  const platform::xml::IXmlDocument document = LoadXmlText(answer);
  const platform::xml::IXmlNode root = document->DocumentElement();
  // A document without a root gets an empty name, which matches neither case below and ends with
  // the unknown-error reason.
  const String rootName = root ? root->NodeName() : String();
  // Read relative to the root element, whatever the case of its name.
  if (SameAsciiText(rootName, u"success")) {
    // Runs before the function returns, and an empty function is allowed for callers that do not
    // record the id.
    if (markSent) markSent(framework::TXPath::SelectNodeText(root, u"@id"));
    return true;
  }
  if (SameAsciiText(rootName, u"failure")) {
    // The loop tells by the empty text whether a comma is needed, so a reason left from an earlier
    // call must go first. A failure without error elements keeps it empty.
    reason.clear();
    for (const platform::xml::IXmlNode& error : framework::TXPath::SelectNodes(root, u"error")) {
      const String field = framework::TXPath::SelectNodeText(error, u"@field");
      const String message = framework::TXPath::SelectNodeText(error, u"@message");
      String caption;
      // With the caption "Unfallort" stored under "FLD_ORT", field "ORT" and message "fehlt" give
      // "Unfallort fehlt"; an unknown field appears under its own name.
      const String entry = (FForm.FindValue(String(kFieldPrefix) + field, caption) ? caption : field) + u" " + message;
      reason += (reason.empty() ? u"" : u", ") + entry;
    }
    return false;
  }
  reason = u"Unbekannter Fehler.";
  return false;
}

void TReportSubmission::HTTPClientAuthEvent(StringView, String& userName, String& password, bool&) {
  // Read from the form at each request for credentials, so a change in the edit fields counts from
  // the next one. The address and the abort flag are left as they are.
  userName = FForm.UserName();
  password = FForm.Password();
}

void TReportSubmission::ShowSubmitSummary(int acceptedCount) {
  if (acceptedCount > 0)
    MessageDlg(IntToStr(acceptedCount) + u" Unfallanzeigen wurden erfolgreich übertragen.",
               TMsgDlgType::mtInformation, {TMsgDlgBtn::mbOK});
}

}  // namespace brenvard
