// Tests on a database built from the sample installation's dictionary: the
// structure update makes the tables, the add-on settings file and the school
// row fill the shared values, the options keep the user name, and the report
// statement runs through the data environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "addons/accident_report/AnnouncementXML.h"
#include "addons/accident_report/brenvardClasses.h"
#include "addons/accident_report/ufoMainSQL.h"
#include "addons/accident_report/ufoMainSettings.h"
#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/components/QvlQuery.h"
#include "framework/data/uQZDE_Qvl.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Variant.h"
#include "platform/xml/XmlDocument.h"
#include "tests/support/TempFolder.h"

namespace {
namespace SampleDatabase_test {

using engine::components::TQvlDatabase;
using engine::components::TQvlQuery;
using framework::TQZDEnvironment_QVL;
using platform::rtl::String;
using platform::rtl::TStringList;

// Every sample path in this file is built from this prefix, so the tests read the sample
// installation in place and write only below Scratch.Dir.
const String kSample = platform::rtl::Utf8ToString(QVL_HOST_SAMPLE_DIR);

// Each test runs on its own freshly created database in its own scratch folder, so row counts and
// GUIDs in one test never depend on another. The tables start empty; a test that needs rows calls
// FillSample or inserts its own.
class SampleDatabase : public ::testing::Test {
 protected:
  SampleDatabase() {
    platform::rtl::FormatSettings() = platform::rtl::TFormatSettings::German();
    std::filesystem::create_directories(platform::rtl::StringToUtf8(Scratch.Dir + u"shared"));
    std::filesystem::create_directories(platform::rtl::StringToUtf8(Scratch.Dir + u"private"));
    // Load has to come before the structure check below, which compares the database with the
    // dictionary named here. RW, RO and Temp are passed by address, so they have to outlive Env.
    Env = std::make_unique<TQZDEnvironment_QVL>(kSample + u"/shared/dd/dd.xml", Scratch.Dir + u"shared",
                                                Scratch.Dir + u"private");
    Env->Load();
    Env->SetDataBases(&RW, &RO, &Temp);
    // This separate component only brings the database into being at Location, so that
    // OpenDataBase finds one to open. It is not one of the three that the environment works with.
    TQvlDatabase setup;
    setup.SetDatabaseName(u"SampleSetup");
    setup.SetLocation(Location);
    setup.CreateDatabase();
    // Starting at -1 makes an open that never writes its result fail the check for 0.
    int32_t result = -1;
    Env->OpenDataBase(Location, false, u"", u"", framework::alSystem, result);
    EXPECT_EQ(result, 0);
    // EXPECT is used because the ASSERT macros return from the function and cannot be used in a
    // constructor. No statement in this fixture creates a table, so everything the tests query
    // comes from this call.
    EXPECT_TRUE(Env->Structure().Check(true));
  }

  ~SampleDatabase() override {
    // A destructor is noexcept by default, so an exception leaving it would end the whole test
    // program. Failures while closing are therefore swallowed here.
    try {
      Env->CloseDataBase();
    } catch (...) {
    }
    // The environment goes first, while the three databases it was given, the engine library and
    // the scratch folder still exist.
    Env.reset();
  }

  void Exec(const String& aSQL) { Env->ExecSQL(aSQL); }

  // The four forms are chosen so that each filter has something to drop: {F3} carries the sent
  // mark in its title, {F4} has a form type that the settings file does not list, and {F1} and
  // {F2} lie on either side of the date limit used further down.
  void FillSample() {
    Exec(u"INSERT INTO T30001 ([ID],[BEZ],[STRASSE],[PLZ],[ORT],[TEL],[SCHULNR]) VALUES "
         u"(0,'Grundschule am See','Seeweg 1','12345','Seestadt','0123 4567','4711')");
    Exec(u"INSERT INTO T45000 ([GUID],[NNAME],[VNAME],[KL],[STAAT]) VALUES ('{P1}','Müller','Anna','3a','deutsch')");
    Exec(u"INSERT INTO T45000 ([GUID],[NNAME],[VNAME],[KL],[STAAT]) VALUES ('{P2}','Öztürk','Can','4b','türkisch')");
    AddForm(u"{F1}", u"{P1}", u"UNFALL", u"Sturz", u"2026-11-20 10:00:00");
    AddForm(u"{F2}", u"{P2}", u"UNFALL_SPORT", u"Knie", u"2026-12-01 09:30:00");
    AddForm(u"{F3}", u"{P2}", u"UNFALL", u"Arm (Versendet am 02.12.2026)", u"2026-12-02 11:00:00");
    AddForm(u"{F4}", u"{P1}", u"ANDERES", u"Brief", u"2026-12-03 08:00:00");
  }

  // The arguments are pasted into SQL literals without escaping, so they must not contain a single
  // quote. The creation time is the same for each form; only the change time differs, so an
  // expected order of reports can only come from [DATE_CHANGED].
  void AddForm(const String& aGUID, const String& aPupil, const String& aForm, const String& aBez,
               const String& aChanged) {
    Exec(u"INSERT INTO T45080 ([GUID],[FGUID],[FORM],[BEZ],[FORMDATA],[DATE_CREATED],[DATE_CHANGED],[LOGIN]) "
         u"VALUES ('" + aGUID + u"','" + aPupil + u"','" + aForm + u"','" + aBez +
         u"','<data><property name=\"Unfallort\"><value>Hof</value></property></data>',"
         u"TIMESTAMP '2026-11-01 07:00:00',TIMESTAMP '" + aChanged + u"','lehrer')");
  }

  // Declaration order matters: Location is built from Scratch.Dir, and members are destroyed in
  // reverse, so the databases go before the engine library and the folder goes last.
  test_support::TTempFolder Scratch{u"brenvard-sample-"};
  String Location = Scratch.Dir + u"db";
  engine::TQvlEngineLibraryScope Library;
  TQvlDatabase RW, RO, Temp;
  std::unique_ptr<TQZDEnvironment_QVL> Env;
};

TEST_F(SampleDatabase, TheStructureUpdateMakesTheTablesOfTheDictionary) {
  for (const char16_t* table : {u"_options", u"T30001", u"T45000", u"T45080"})
    EXPECT_EQ(Env->GetCount(String(u"[") + table + u"]", u""), 0) << platform::rtl::StringToUtf8(table);
}

TEST_F(SampleDatabase, SettingsFileAndSchoolRowFillTheSharedValues) {
  FillSample();
  TStringList forms;
  // The old text makes it visible whether loading really writes the address.
  String targetURL = u"alt";
  brenvard::TAnnouncementList list;
  // The list is filled before loading on purpose. Afterwards Count is 0 but BLEIBT still answers,
  // so loading empties the reports and adds to the shared values instead of replacing them.
  list.New();
  list.Values().AddOrSetValue(u"BLEIBT", u"1");
  brenvard::LoadAddOnSettings(kSample + u"/addons/brenvard.xml", forms, targetURL, list);
  ASSERT_EQ(forms.Count(), 2U);
  EXPECT_EQ(forms[0], u"UNFALL");
  EXPECT_EQ(forms[1], u"UNFALL_SPORT");
  EXPECT_EQ(targetURL, u"https://127.0.0.1:@PORT@/unfallanzeige");
  EXPECT_EQ(list.Count(), 0U);
  // The key was stored in upper case and is asked for in lower case. Index 0 is valid although the
  // list has no report, because shared values answer without one.
  EXPECT_EQ(list.GetValue(u"bleibt", 0), u"1");
  EXPECT_EQ(list.GetValue(u"unternehmensnummer", 0), u"12345678");
  EXPECT_EQ(list.GetNationality(u"Türkisch"), u"0163");
  // A nationality without an entry of its own gives the fallback 0999 rather than an empty text.
  EXPECT_EQ(list.GetNationality(u"italienisch"), u"0999");
  EXPECT_EQ(list.GetValue(u"fld_gebdat", 0), u"Geburtsdatum des Schülers");

  brenvard::LoadSchoolSettings(*Env, list);
  // The columns of the school row appear under their names with SCHOOL_ in front, so [BEZ] becomes
  // SCHOOL_BEZ; numbers arrive as text, as the ID shows.
  EXPECT_EQ(list.GetValue(u"SCHOOL_BEZ", 0), u"Grundschule am See");
  EXPECT_EQ(list.GetValue(u"school_ort", 0), u"Seestadt");
  EXPECT_EQ(list.GetValue(u"SCHOOL_ID", 0), u"0");
}

TEST_F(SampleDatabase, WithoutTheSchoolRowEverySchoolKeyIsEmpty) {
  brenvard::TAnnouncementList list;
  brenvard::LoadSchoolSettings(*Env, list);
  // Checks the key itself, so that a missing school row is told apart from a key that was never
  // set.
  EXPECT_TRUE(list.Values().ContainsKey(u"SCHOOL_BEZ"));
  EXPECT_EQ(list.GetValue(u"SCHOOL_BEZ", 0), u"");
}

TEST_F(SampleDatabase, SettingsFileEdgeCases) {
  const String file = Scratch.Dir + u"brenvard.xml";
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next load. Truncating lets the second call replace the first text completely.
  auto write = [&](std::string_view aText) {
    std::ofstream(platform::rtl::StringToUtf8(file), std::ios::binary | std::ios::trunc) << aText;
  };
  // Three cases in one file: a form name with an apostrophe, two value names that differ only in
  // case, and no target address.
  write(R"(<TXADDON><SETTINGS><FORMS><FORM value="O'Brien"/></FORMS>
<VALUES><VALUE name="Art" value="1"/><VALUE name="ART" value="2"/></VALUES></SETTINGS></TXADDON>)");
  TStringList forms;
  String targetURL = u"alt";
  brenvard::TAnnouncementList list;
  brenvard::LoadAddOnSettings(file, forms, targetURL, list);
  // A missing address clears the earlier text instead of leaving "alt" standing. Art and ART count
  // as one key, and the later entry wins.
  EXPECT_EQ(targetURL, u"");
  EXPECT_EQ(list.GetValue(u"art", 0), u"2");
  // The apostrophe is doubled so that the SQL literal reads O'Brien again. With nullptr and a last
  // date of 0 the clause holds just the form types and the title mark.
  EXPECT_EQ(brenvard::ReportWhereClause(forms, nullptr, 0),
            u"WHERE ((F.[FORM] in ('O''Brien')) AND (F.[bez] NOT LIKE '%(Versendet%'))");

  write("<TXADDON><SETTINGS>");
  EXPECT_THROW(brenvard::LoadAddOnSettings(file, forms, targetURL, list), platform::xml::EXmlError);
  EXPECT_ANY_THROW(brenvard::LoadAddOnSettings(Scratch.Dir + u"fehlt.xml", forms, targetURL, list));
}

TEST_F(SampleDatabase, OptionsKeepTheUserNameAndTheLastSubmissionNarrowsTheReports) {
  FillSample();
  // Before anything is stored, the second argument comes back as the default; the same holds for
  // the date below.
  EXPECT_EQ(Env->OptionGetString(brenvard::kOptionUserName, u""), u"");
  EXPECT_EQ(Env->OptionGetDate(brenvard::kOptionLastSubmissionDate, 0), 0);
  Env->OptionSetString(brenvard::kOptionUserName, u"schule4711");
  EXPECT_EQ(Env->OptionGetString(brenvard::kOptionUserName, u""), u"schule4711");

  TStringList forms;
  String targetURL;
  brenvard::TAnnouncementList list;
  brenvard::LoadAddOnSettings(kSample + u"/addons/brenvard.xml", forms, targetURL, list);
  // Runs the report statement with the given last submission date and returns the GUIDs in report
  // order. It fills the outer list, so checks on list after a call see that call's reports.
  auto guids = [&](platform::rtl::TDateTime aLast) {
    TQvlQuery query;
    Env->OpenQuery(brenvard::ReportSQLCommand(u"T45000", brenvard::ReportWhereClause(forms, nullptr, aLast)),
                   &query, true);
    list.GetFromQuery(&query);
    std::vector<String> out;
    for (size_t i = 0; i < list.Count(); ++i) out.push_back(list[i].GUID());
    return out;
  };
  // A date of 0 sets no limit. {F3} falls out by its title, {F4} by its form type, and the newer
  // {F2} comes before {F1}.
  EXPECT_EQ(guids(0), (std::vector<String>{u"{F2}", u"{F1}"}));
  // The host stores the date; 31 days before it is 24.11.2026.
  Exec(u"INSERT INTO [_options] ([id],[datevalue]) VALUES ('drel_LastSubmissionDate',DATE '2026-12-25')");
  // {F1} was changed on 20.11.2026 and falls before the limit, {F2} on 01.12.2026 and stays.
  EXPECT_EQ(guids(Env->OptionGetDate(brenvard::kOptionLastSubmissionDate, 0)), (std::vector<String>{u"{F2}"}));
  EXPECT_EQ(list[0].DisplayName(), u"Öztürk, Can (4b)");
  EXPECT_EQ(list.GetNationality(list[0].GetValue(u"PUPIL_STAAT", 0)), u"0163");
}

TEST_F(SampleDatabase, FormDataIsReadAsDecodedTextAndAnUnreadableRowKeepsTheReportsBefore) {
  FillSample();
  TStringList forms;
  String targetURL;
  brenvard::TAnnouncementList list;
  brenvard::LoadAddOnSettings(kSample + u"/addons/brenvard.xml", forms, targetURL, list);
  auto load = [&] {
    TQvlQuery query;
    Env->OpenQuery(brenvard::ReportSQLCommand(u"T45000", brenvard::ReportWhereClause(forms, nullptr, 0)), &query,
                   true);
    list.GetFromQuery(&query);
  };
  // A declared encoding other than UTF-8 must not decode the stored text twice.
  Exec(u"UPDATE T45080 SET [FORMDATA]='<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
       u"<data><property name=\"Unfallort\"><value>Schulhof Süd</value></property></data>' WHERE [GUID]='{F1}'");
  load();
  ASSERT_EQ(list.Count(), 2U);
  // The address is kept to show later that the very same report object survives, not an equal one
  // read again.
  const brenvard::TAnnouncementInformation* first = &list[0];
  EXPECT_EQ(list[1].GetValue(u"FORM_UNFALLORT", 0), u"Schulhof Süd");

  Exec(u"UPDATE T45080 SET [FORMDATA]='<data><property' WHERE [GUID]='{F1}'");
  // The damaged row {F1} comes second, after {F2} has been read without trouble. The unchanged
  // count and address show that a failed read leaves the earlier list as it was, not half
  // replaced.
  EXPECT_ANY_THROW(load());
  ASSERT_EQ(list.Count(), 2U);
  EXPECT_EQ(&list[0], first);
  EXPECT_EQ(list[0].GUID(), u"{F2}");
}

// People's names and typed text are wide columns: letters beyond Latin-1
// reach the report list and the report document whole.
TEST_F(SampleDatabase, NamesAndFormDataKeepLettersBeyondLatin1) {
  // FillSample is not called here, so this pupil and form are the only ones and the report list
  // must have exactly one entry.
  Exec(u"INSERT INTO T45000 ([GUID],[NNAME],[VNAME],[KL],[STAAT]) VALUES ('{P9}','Öztürk','Ayşe','4b','türkisch')");
  Exec(u"INSERT INTO T45080 ([GUID],[FGUID],[FORM],[BEZ],[FORMDATA],[DATE_CREATED],[DATE_CHANGED],[LOGIN]) VALUES "
       u"('{F9}','{P9}','UNFALL','Sturz in Łódź','<data><property name=\"Vertreter\"><value>Ayşe Öztürk – Ł</value>"
       u"</property></data>',TIMESTAMP '2026-12-01 07:00:00',TIMESTAMP '2026-12-01 07:00:00','ayşe')");
  Exec(u"INSERT INTO [_sec01] ([login],[fullname],[desc],[isadmin]) VALUES ('ayşe','Ayşe Öztürk – Ł','Łódź',0)");
  EXPECT_EQ(Env->GetScalarAsString(u"SELECT [fullname] FROM [_sec01] WHERE [login]='ayşe'", u""),
            u"Ayşe Öztürk – Ł");
  EXPECT_EQ(Env->GetScalarAsString(u"SELECT [desc] FROM [_sec01]", u""), u"Łódź");

  TStringList forms;
  String targetURL;
  brenvard::TAnnouncementList list;
  brenvard::LoadAddOnSettings(kSample + u"/addons/brenvard.xml", forms, targetURL, list);
  TQvlQuery query;
  Env->OpenQuery(brenvard::ReportSQLCommand(u"T45000", brenvard::ReportWhereClause(forms, nullptr, 0)), &query, true);
  list.GetFromQuery(&query);
  ASSERT_EQ(list.Count(), 1U);
  EXPECT_EQ(list[0].DisplayName(), u"Öztürk, Ayşe (4b)");
  // Form properties are found under FORM_ plus their name, regardless of case. The title of the
  // form, a column of T45080, answers to PUPIL_BEZ.
  EXPECT_EQ(list[0].GetValue(u"FORM_VERTRETER", 0), u"Ayşe Öztürk – Ł");
  EXPECT_EQ(list[0].GetValue(u"PUPIL_BEZ", 0), u"Sturz in Łódź");
  EXPECT_EQ(list[0].Login(), u"ayşe");

  // The template is filled from the report and the shared values, then turned into UTF-8 so that
  // it can be searched with the narrow literals below. PRSVTR comes from the form property
  // Vertreter, PRSVOR from the pupil's [VNAME].
  const std::string document = platform::rtl::StringToUtf8(brenvard::FillSingleAnnouncement(
      brenvard::ReadXmlFileText(kSample + u"/addons/brenvard/suaz.xml"), list[0], list));
  EXPECT_NE(document.find("<PRSVTR>Ayşe Öztürk – Ł</PRSVTR>"), std::string::npos) << document;
  EXPECT_NE(document.find("<PRSVOR>Ayşe</PRSVOR>"), std::string::npos) << document;
}

}  // namespace SampleDatabase_test
}  // namespace
