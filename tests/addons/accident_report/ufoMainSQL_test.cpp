// Tests of the report statement: the forms table of the host's table, the
// where clause byte for byte, and the refusal of an unknown host table.
#include "addons/accident_report/ufoMainSQL.h"

#include <gtest/gtest.h>

#include "platform/rtl/Exception.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Variant.h"
#include "tests/support/ExceptionMessage.h"

namespace {
namespace ufoMainSQL_test {

using platform::rtl::String;
using platform::rtl::TStringList;

// Compares the generated SQL text character by character, without running it. The helper builds
// the string lists that ReportWhereClause turns into quoted IN lists. ReportSQLCommand then joins
// that clause with the host's table and the forms table found by FormsTableOf. Values are quoted,
// but table names enter the statement as they are, which is why any name outside the two known
// ones must raise an error.
TStringList ListOf(std::initializer_list<const char16_t*> aItems) {
  TStringList list;
  for (const char16_t* item : aItems) list.Add(item);
  return list;
}

TEST(ReportStatement, FormsTablesOfTheTwoHostTables) {
  EXPECT_EQ(brenvard::FormsTableOf(u"T45000"), u"T45080");
  EXPECT_EQ(brenvard::FormsTableOf(u"T25000"), u"T25080");
}

TEST(ReportStatement, AnyOtherHostTableIsRefusedBeforeAStatementExists) {
  // The comparison is exact, so the lower-case name and the empty one are refused as well. The
  // last text begins with a valid name and must not pass on the strength of that.
  for (const char16_t* table : {u"T99999", u"t45000", u"", u"T45000 P; DROP TABLE T30001 --"}) {
    EXPECT_EQ(test_support::MessageOf([&] {
                brenvard::ReportSQLCommand(table, u"WHERE (1=1)");
              }),
              u"Die Tabelle \"" + String(table) + u"\" wird nicht unterstützt.");
  }
}

TEST(ReportStatement, WhereClauseOfTheFormsAlone) {
  // No pupil list and an empty one both drop the pupil condition, and a time of 0 drops the date
  // condition.
  EXPECT_EQ(brenvard::ReportWhereClause(ListOf({u"UA", u"O'Brien"}), nullptr, 0),
            u"WHERE ((F.[FORM] in ('UA','O''Brien')) AND (F.[bez] NOT LIKE '%(Versendet%'))");
  const TStringList none;
  EXPECT_EQ(brenvard::ReportWhereClause(ListOf({u"UA"}), &none, 0),
            u"WHERE ((F.[FORM] in ('UA')) AND (F.[bez] NOT LIKE '%(Versendet%'))");
  // An empty form list, in contrast, keeps its condition and is written as "in ()".
  EXPECT_EQ(brenvard::ReportWhereClause(TStringList(), nullptr, 0),
            u"WHERE ((F.[FORM] in ()) AND (F.[bez] NOT LIKE '%(Versendet%'))");
}

TEST(ReportStatement, WhereClauseWithPupilsAndTheLastSubmission) {
  // The statement contains the date in the user's format, so the format has to be fixed before the
  // expected text can be.
  platform::rtl::FormatSettings() = platform::rtl::TFormatSettings::German();
  const TStringList pupils = ListOf({u"{A-1}", u"{B'2}"});
  // 15.03.2023 10:20:30 as days since 1899-12-30.
  const platform::rtl::TDateTime when = platform::rtl::StrToDateTime(u"15.03.2023 10:20:30",
                                                                     platform::rtl::FormatSettings());
  // The lower bound lies 31 days before the last submission, at the same time of day: 15 March
  // less 31 days is 12 February in a year whose February has 28 days.
  EXPECT_EQ(brenvard::ReportWhereClause(ListOf({u"UA", u"UB"}), &pupils, when),
            u"WHERE ((F.[FORM] in ('UA','UB')) AND (P.[GUID] in ('{A-1}','{B''2}')) AND "
            u"(F.[DATE_CHANGED] >= '12.02.2023 10:20:30') AND (F.[bez] NOT LIKE '%(Versendet%'))");
}

TEST(ReportStatement, StatementJoinsFormsAndPupilsNewestFirst) {
  // The clause is inserted unchanged, so a placeholder is enough to show where it goes.
  EXPECT_EQ(brenvard::ReportSQLCommand(u"T45000", u"WHERE (X)"),
            u"SELECT F.*, P.*, F.[GUID] AS FORMGUID, P.[GUID] AS PUPILGUID, F.[DATE_CHANGED], F.[DATE_CREATED], "
            u"F.[LOGIN],F.[FORMDATA] AS FORMDATA FROM T45080 F JOIN T45000 P ON (F.[FGUID] = P.[GUID]) WHERE (X) "
            u"ORDER BY F.[DATE_CHANGED] DESC");
}

}  // namespace ufoMainSQL_test
}  // namespace
