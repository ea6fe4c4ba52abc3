// The report statement of the main form: which forms table belongs to the
// host's table, the where clause (form types, chosen pupils, the last
// submission, reports not yet sent) and the statement joining forms and pupils.
#pragma once

#include "platform/rtl/DateTime.h"
#include "platform/rtl/String.h"
#include "platform/rtl/StringList.h"

namespace brenvard {

using platform::rtl::String;
using platform::rtl::StringView;
using platform::rtl::TDateTime;
using platform::rtl::TStringList;

// The forms table of a host table ("T45000" -> "T45080", "T25000" ->
// "T25080", case-sensitive). Any other name raises "Die Tabelle "X" wird
// nicht unterstützt.", so no text of the host reaches a statement unchecked.
String FormsTableOf(StringView aHostTable);

// Items as SQL string literals (inner quotes doubled), joined by "," alone.
String QuotedValueList(const TStringList& aItems);

// The where clause: the form types; the pupils of aPupils when it is not
// null and holds entries; when aLastSubmissionDate > 0, changes from 31
// days before it on (date and time in the user's format); never reports
// marked as sent.
String ReportWhereClause(const TStringList& aForms, const TStringList* aPupils, TDateTime aLastSubmissionDate);

// The report statement on aHostTable and its forms table, newest first.
String ReportSQLCommand(StringView aHostTable, StringView aWhereClause);

}  // namespace brenvard
