// Validation and transmission of single accident reports for the main form:
// the validation message that names the offending field, the PUT of one
// report to the reporting service, the service's answers and the protocol
// lines and boxes that go with them. The form's submit action loops over its
// ticked reports and drives these steps.
#pragma once

#include <functional>

#include "platform/http/HttpClient.h"
#include "platform/rtl/String.h"
#include "platform/xml/XmlDocument.h"

namespace brenvard {

using platform::rtl::String;
using platform::rtl::StringView;

// What the steps need of the main form.
class IReportSubmissionForm {
 public:
  virtual ~IReportSubmissionForm() = default;

  // The protocol memo: its whole text replaced, or one line added (the form
  // repaints the memo at once, paint events only).
  virtual void SetProtocolText(StringView text) = 0;
  virtual void AddProtocolLine(StringView line) = 0;
  // The texts of edUserName and edPassword.
  virtual String UserName() const = 0;
  virtual String Password() const = 0;
  // The shared value dictionary: fn for each entry in insertion order until
  // it returns false; and a lookup ignoring case.
  virtual void ForEachValue(const std::function<bool(StringView key, StringView value)>& fn) const = 0;
  virtual bool FindValue(StringView key, String& value) const = 0;
};

// How one report's transmission ended, and what the submit action does next.
enum class TSubmitResult {
  srAccepted,    // count it and go on
  srNext,        // not accepted or unknown status, the user chose Ignore: go on
  srLeaveLoop,   // 401, or Cancel on an unknown status: the summary and the refresh follow
  srEndHandler,  // Cancel on a report not accepted: end at once, no summary, no refresh
};

class TReportSubmission {
 public:
  static constexpr char16_t kUserAgent[] = u"VOK BRENVARD/1.0";

  explicit TReportSubmission(IReportSubmissionForm& form);

  // The form's HTTP client: its user agent is set and its authentication
  // event answers with the form's user name and password.
  platform::http::THTTPClient& HTTPClient() { return FHTTPClient; }
  // The service address (TARGETURL) and the certificate authorities' file
  // (CAFILE; empty: the system's).
  void SetTargetURL(StringView url) { FTargetURL = url; }
  const String& TargetURL() const { return FTargetURL; }
  void SetCAFile(StringView caFile) { FHTTPClient.SetCAFile(caFile); }
  // Reads TARGETURL and the optional CAFILE beside it from the add-on
  // settings document; a relative CAFILE is taken from the settings file's
  // folder.
  void LoadTargetSettings(const platform::xml::IXmlDocument& settings, StringView addOnConfigFile);
  // The report schema file.
  void SetSchemaFile(StringView schemaFile) { FSchemaFile = schemaFile; }

  // True when the parsed report document is valid. Otherwise the protocol
  // holds only the error's message and a warning box tells the user, naming
  // the first configured field ("FLD_" keys, insertion order) the message
  // mentions.
  bool ValidateAnnouncement(StringView displayName, const platform::xml::IXmlDocument& document);

  // Sends one report document and handles the answer with its protocol lines
  // and boxes; markSent is called with the service's id when it accepted the
  // report. Transport failures and answers that are no XML raise.
  TSubmitResult SubmitAnnouncement(StringView displayName, StringView documentText,
                                   const std::function<void(StringView id)>& markSent);

  // Reads a status-200 answer: True for a "success" root (markSent gets its
  // id), False with the reason for a "failure" root or any other; root names
  // compare ignoring ASCII case. An answer that is no XML raises EXmlError.
  bool HandleSubmitResponse(StringView answer, String& reason,
                            const std::function<void(StringView id)>& markSent);

  // The authentication event: the form's user name and password.
  void HTTPClientAuthEvent(StringView url, String& userName, String& password, bool& abortAuth);

  // The information box after the last report, when at least one was accepted.
  static void ShowSubmitSummary(int acceptedCount);

 private:
  IReportSubmissionForm& FForm;
  platform::http::THTTPClient FHTTPClient;
  String FTargetURL;
  String FSchemaFile;
};

}  // namespace brenvard
