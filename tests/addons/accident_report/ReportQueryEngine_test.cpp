// Tests of the report statement on the engine: reports of the chosen form
// types newest first, sent ones left out, the chosen pupils only, and the
// date of the last submission read by the engine as a time stamp.
#include <gtest/gtest.h>

#include "addons/accident_report/brenvardClasses.h"
#include "addons/accident_report/ufoMainSQL.h"
#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/components/QvlQuery.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Variant.h"
#include "platform/xml/XmlDocument.h"
#include "tests/support/TempFolder.h"

namespace {
namespace ReportQueryEngine_test {

using engine::components::TQvlDatabase;
using engine::components::TQvlQuery;
using platform::rtl::String;
using platform::rtl::TStringList;

// gtest builds a new fixture object for each test, so each one gets its own folder and freshly
// filled tables. A test may therefore change rows, as the one with broken form data does, without
// affecting the others.
class ReportQueryEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before any use of Moment or DateTimeToStr, because the tests write and expect
    // dates as day.month.year.
    platform::rtl::FormatSettings() = platform::rtl::TFormatSettings::German();
    Db.SetDatabaseName(u"BrenvardReports");
    Db.SetLocation(Scratch.Dir + u"db");
    Db.CreateDatabase();
    Db.Open();
    Db.Execute(u"CREATE TABLE T45000 ([GUID] VARCHAR(38), [NNAME] VARCHAR(40), [VNAME] VARCHAR(40), "
               u"[KL] VARCHAR(10))");
    Db.Execute(u"CREATE TABLE T45080 ([GUID] VARCHAR(38), [FGUID] VARCHAR(38), [FORM] VARCHAR(20), "
               u"[BEZ] VARCHAR(80), [FORMDATA] LONGVARCHAR, [DATE_CREATED] TIMESTAMP, "
               u"[DATE_CHANGED] TIMESTAMP, [LOGIN] VARCHAR(40))");
    Db.Execute(u"INSERT INTO T45000 VALUES ('{P1}', 'Müller', 'Anna', '3a')");
    Db.Execute(u"INSERT INTO T45000 VALUES ('{P2}', 'Öztürk', 'Can', '4b')");
    // Forms chosen so that comparing the texts would pick other rows than
    // comparing the moments: '13.01.2023' sorts after '12.02.2023'.
    AddForm(u"{F1}", u"{P1}", u"UA", u"Sturz", u"2023-02-12 10:20:30");
    // One second older than {F1}, which tests both the sort order and the exact edge of the date
    // limit.
    AddForm(u"{F2}", u"{P1}", u"UA", u"Knie", u"2023-02-12 10:20:29");
    AddForm(u"{F3}", u"{P2}", u"UA", u"Arm", u"2023-01-13 12:00:00");
    AddForm(u"{F4}", u"{P2}", u"UA", u"Kopf", u"2023-03-05 08:00:00");
    AddForm(u"{F5}", u"{P1}", u"UB", u"Fuß", u"2023-03-01 09:00:00");
    // Type and date would fit the queries below; the note about the sending in the title is what
    // keeps this row out of their results.
    AddForm(u"{F6}", u"{P2}", u"UA", u"Bein (Versendet am 01.03.2023)", u"2023-03-02 09:00:00");
    // No test asks for type XX, so this row must not turn up although it is among the newest.
    AddForm(u"{F7}", u"{P1}", u"XX", u"Anderes", u"2023-03-03 09:00:00");
  }

  void AddForm(const String& aGUID, const String& aPupil, const String& aForm, const String& aBez,
               const String& aChanged) {
    // Unfallort and unfallort differ only in case, so both end up under one key, and the suffix
    // shows which value was kept. The title goes unescaped into the XML and the SQL literal, so it
    // must hold no apostrophe, ampersand or angle bracket.
    const String formData = u"<data><property name=\"Unfallort\"><value>" + aBez +
                            u"</value></property><property name=\"Ärztin\"><value>Dr. A</value></property>"
                            u"<property name=\"unfallort\"><value>" + aBez + u" (neu)</value></property></data>";
    // The creation stamp is the same in each row, so order and date limit can only come from
    // DATE_CHANGED.
    Db.Execute(u"INSERT INTO T45080 VALUES ('" + aGUID + u"', '" + aPupil + u"', '" + aForm + u"', '" + aBez +
               u"', '" + formData + u"', TIMESTAMP '2023-01-01 07:00:00', TIMESTAMP '" + aChanged + u"', 'lehrer')");
  }

  // The GUIDs of the reports the statement selects, in list order.
  std::vector<String> Reports(const TStringList& aForms, const TStringList* aPupils, platform::rtl::TDateTime aLast) {
    TQvlQuery query;
    query.SetDatabaseName(Db.DatabaseName());
    query.SetSQLW(brenvard::ReportSQLCommand(u"T45000", brenvard::ReportWhereClause(aForms, aPupils, aLast)));
    query.Open();
    // The list is a member, so a test can look at the loaded reports after this call. Loading
    // replaces the earlier content: a second call for UB gives {F5} alone, not six entries.
    List.GetFromQuery(&query);
    std::vector<String> guids;
    for (size_t i = 0; i < List.Count(); ++i) guids.push_back(List[i].GUID());
    return guids;
  }

  static TStringList ListOf(std::initializer_list<const char16_t*> aItems) {
    TStringList list;
    for (const char16_t* item : aItems) list.Add(item);
    return list;
  }

  static platform::rtl::TDateTime Moment(const char16_t* aText) {
    return platform::rtl::StrToDateTime(aText, platform::rtl::FormatSettings());
  }

  // Members are destroyed in reverse order, so the database goes first, then its folder, and the
  // engine library last. Db must stay below the other two.
  engine::TQvlEngineLibraryScope Library;
  test_support::TTempFolder Scratch{u"brenvard-query-"};
  TQvlDatabase Db;
  brenvard::TAnnouncementList List;
};

TEST_F(ReportQueryEngine, ChosenFormTypesNewestFirstWithoutSentReports) {
  // A null pupil list and a last date of 0 set no restriction. By change date the rows run 05.03.,
  // 01.03., 12.02. at 10:20:30, one second earlier, and 13.01.
  EXPECT_EQ(Reports(ListOf({u"UA", u"UB"}), nullptr, 0),
            (std::vector<String>{u"{F4}", u"{F5}", u"{F1}", u"{F2}", u"{F3}"}));
  EXPECT_EQ(Reports(ListOf({u"UB"}), nullptr, 0), (std::vector<String>{u"{F5}"}));
}

TEST_F(ReportQueryEngine, ASelectionOfTheHostRestrictsThePupils) {
  const TStringList pupils = ListOf({u"{P2}"});
  // {P2} owns {F3}, {F4} and {F6}; the last is marked as sent, which leaves two.
  EXPECT_EQ(Reports(ListOf({u"UA", u"UB"}), &pupils, 0), (std::vector<String>{u"{F4}", u"{F3}"}));
}

// The limit is inclusive: {F1} lies exactly on it and stays, while {F2}, one second earlier, drops
// out. With midnight as the start the limit becomes 12.02.2023 00:00:00, so {F2} is back and {F3}
// from January is still too old.
TEST_F(ReportQueryEngine, TheDateTextIsReadAsATimeStamp) {
  // 31 days before 15.03.2023 10:20:30 is 12.02.2023 10:20:30.
  EXPECT_EQ(Reports(ListOf({u"UA", u"UB"}), nullptr, Moment(u"15.03.2023 10:20:30")),
            (std::vector<String>{u"{F4}", u"{F5}", u"{F1}"}));
  // At midnight the text holds the date alone.
  EXPECT_EQ(Reports(ListOf({u"UA", u"UB"}), nullptr, Moment(u"15.03.2023")),
            (std::vector<String>{u"{F4}", u"{F5}", u"{F1}", u"{F2}"}));
}

TEST_F(ReportQueryEngine, ReportsCarryTheirRowAndFormDataUnderUniformKeys) {
  // Called only to fill List; the returned GUIDs are not needed.
  Reports(ListOf({u"UA"}), nullptr, 0);
  // Stops the test here if the count is wrong, since List[0] is read next. Of the five UA rows the
  // sent {F6} is missing.
  ASSERT_EQ(List.Count(), 4U);
  const brenvard::TAnnouncementInformation& report = List[0];
  EXPECT_EQ(report.GUID(), u"{F4}");
  EXPECT_EQ(report.PupilGUID(), u"{P2}");
  EXPECT_EQ(report.DisplayName(), u"Öztürk, Can (4b)");
  EXPECT_EQ(report.Login(), u"lehrer");
  EXPECT_EQ(platform::rtl::DateTimeToStr(report.DateChanged(), platform::rtl::FormatSettings()),
            u"05.03.2023 08:00:00");
  EXPECT_EQ(platform::rtl::DateTimeToStr(report.DateCreated(), platform::rtl::FormatSettings()),
            u"01.01.2023 07:00:00");
  // Columns of both tables are found under the prefix pupil_, properties from the form data under
  // form_. The case of the key asked for doesn't matter.
  EXPECT_EQ(report.GetValue(u"pupil_nname", 0), u"Öztürk");
  EXPECT_EQ(report.GetValue(u"PUPIL_FORMGUID", 0), u"{F4}");
  EXPECT_EQ(report.GetValue(u"pupil_bez", 0), u"Kopf");
  // The later of two properties with the same name wins; umlauts fold too.
  EXPECT_EQ(report.GetValue(u"form_unfallort", 0), u"Kopf (neu)");
  EXPECT_EQ(report.GetValue(u"form_ärztin", 0), u"Dr. A");
}

TEST_F(ReportQueryEngine, FormDataThatIsNoXmlStopsTheLoading) {
  // {F3} is the oldest of the four UA rows and so the last to be read; three good rows before it
  // don't save the loading.
  Db.Execute(u"UPDATE T45080 SET [FORMDATA] = '<data><property' WHERE [GUID] = '{F3}'");
  EXPECT_THROW(Reports(ListOf({u"UA"}), nullptr, 0), platform::xml::EXmlError);
}

TEST_F(ReportQueryEngine, AnEmptyFormListIsRejectedByTheEngine) {
  // An empty list doesn't mean all types. The kind of exception is left open.
  EXPECT_ANY_THROW(Reports(TStringList(), nullptr, 0));
}

}  // namespace ReportQueryEngine_test
}  // namespace
