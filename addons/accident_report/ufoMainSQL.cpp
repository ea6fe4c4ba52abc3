// The report statement of the main form and its where clause.
#include "addons/accident_report/ufoMainSQL.h"

#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Variant.h"

namespace brenvard {

using platform::rtl::Format;

String FormsTableOf(StringView aHostTable) {
  if (aHostTable == u"T45000") return u"T45080";
  if (aHostTable == u"T25000") return u"T25080";
  throw platform::rtl::Exception(Format(u"Die Tabelle \"%s\" wird nicht unterstützt.", {String(aHostTable)}));
}

String QuotedValueList(const TStringList& aItems) {
  String list;
  for (size_t i = 0; i < aItems.Count(); ++i) {
    if (i > 0) list += u',';
    list += platform::rtl::QuotedStr(aItems[i]);
  }
  return list;
}

// The clause relies on the aliases F (forms table) and P (pupil table) that ReportSQLCommand
// assigns, so it fits only that statement. Each step wraps the condition so far and appends one
// more AND term.
String ReportWhereClause(const TStringList& aForms, const TStringList* aPupils, TDateTime aLastSubmissionDate) {
  String condition = Format(u"(F.[FORM] in (%s))", {QuotedValueList(aForms)});
  if (aPupils != nullptr && aPupils->Count() > 0)
    condition = Format(u"%s AND (P.[GUID] in (%s))", {condition, QuotedValueList(*aPupils)});
  if (aLastSubmissionDate > 0) {
    // A TDateTime counts days, so subtracting 31 keeps the time of day: 45000.5 becomes 44969.5.
    const String since = platform::rtl::DateTimeToStr(aLastSubmissionDate - 31, platform::rtl::FormatSettings());
    condition = Format(u"%s AND (F.[DATE_CHANGED] >= '%s')", {condition, since});
  }
  // Format turns each doubled percent sign into a single one, so the pattern reads '%(Versendet%'
  // and drops rows with "(Versendet" anywhere in bez.
  condition = Format(u"%s AND (F.[bez] NOT LIKE '%%(Versendet%%')", {condition});
  return Format(u"WHERE (%s)", {condition});
}

// F.* and P.* both deliver a GUID column, so the aliases FORMGUID and PUPILGUID keep the two ids
// distinguishable. An unsupported host table raises in FormsTableOf before any statement text is
// returned.
String ReportSQLCommand(StringView aHostTable, StringView aWhereClause) {
  return u"SELECT F.*, P.*, F.[GUID] AS FORMGUID, P.[GUID] AS PUPILGUID, F.[DATE_CHANGED], F.[DATE_CREATED], "
         u"F.[LOGIN],F.[FORMDATA] AS FORMDATA FROM " +
         FormsTableOf(aHostTable) + u" F JOIN " + String(aHostTable) + u" P ON (F.[FGUID] = P.[GUID]) " +
         String(aWhereClause) + u" ORDER BY F.[DATE_CHANGED] DESC";
}

}  // namespace brenvard
