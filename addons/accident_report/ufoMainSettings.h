// What the main form reads before it lists the reports: the add-on settings
// file (form types, service address, constants, nationality codes, field
// captions), the school row and the two stored options.
#pragma once

#include "addons/accident_report/brenvardClasses.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/String.h"
#include "platform/rtl/StringList.h"

namespace framework {
class TQZDEnvironment_QVL;
}

namespace brenvard {

using platform::rtl::TStringList;

// The user name for the reporting service; read when the form shows, written
// when it has closed. The password is never stored.
inline constexpr const char16_t* kOptionUserName = u"drel_Username";
// The date that narrows the report query; only read here.
inline constexpr const char16_t* kOptionLastSubmissionDate = u"drel_LastSubmissionDate";

// Reads the settings file: form types appended to aForms in file order, the
// service address, and VALUES (upper-cased name), NATIONALITIES ("NAT_")
// and FIELDS ("FLD_") into the list's values; a later entry of the same key
// wins. aForms, aTargetURL and the reports are emptied first, the values
// kept. A missing or malformed file raises the XML reader's error.
void LoadAddOnSettings(StringView aConfigFileName, TStringList& aForms, String& aTargetURL,
                       TAnnouncementList& aAnnouncementList);

// Every field of the school row (ID 0) as "SCHOOL_" + field name; without
// that row every key gets the empty text.
void LoadSchoolSettings(framework::TQZDEnvironment_QVL& aEnvironment, TAnnouncementList& aAnnouncementList);

}  // namespace brenvard
