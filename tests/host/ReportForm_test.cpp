// The stand-in host with the robot on the accident-report add-on: the sample
// school's database is filled here from the sample import file, the host runs
// as a child process against the stand-in reporting service, and the tests
// read what it printed, what the database holds and what its log says.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/client/components/QvlQuery.h"
#include "tests/framework/session/uQZDESessionTestSupport.h"
#include "tests/host/HostTestSupport.h"

namespace {
namespace reportform_test {

using framework::session_test::TEnvVar;
using framework::session_test::TScriptedUi;
using host_test::Contains;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// The folder with the sample import file, configuration, shared data and add-ons. The fixture
// copies from it into its private folder, so a run does not change the sample.
const std::string kSample = QVL_HOST_SAMPLE_DIR;
// Used in two forms: the fixture stores only its SHA-1 digest with the user, while RunShow hands
// the plain text to the add-on. The tests then search output and log for the plain text.
const std::string kTeacherPassword = "Kreide7Tafel";
const std::string kServiceUser = "schule4711";
const std::string kServicePassword = "Pausenhof42";

// xmlNodeGetContent returns a copy the caller owns, so the text is moved into a std::string before
// the copy is freed. A null result becomes an empty text.
std::string Text(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// A value of the import file as an SQL literal: its date-time texts
// ("20261120T10:15:00000") become date or time-stamp literals.
std::string Literal(const std::string& field, const std::string& value) {
  // The length and the T at position 8 mark a date-time: 8 date digits, the T, 8 characters of
  // time and 3 more digits make 20. The sample value above becomes TIMESTAMP '2026-11-20
  // 10:15:00'; the last three digits are dropped.
  if (value.size() == 20 && value[8] == 'T') {
    const std::string date = value.substr(0, 4) + "-" + value.substr(4, 2) + "-" + value.substr(6, 2);
    // GEBDAT takes a plain date, so its time part is left out.
    if (field == "GEBDAT") return "DATE '" + date + "'";
    return "TIMESTAMP '" + date + " " + value.substr(9, 8) + "'";
  }
  // ID goes into the statement unquoted, as a number. Values of other fields that are not
  // date-times become quoted strings.
  if (field == "ID") return value;
  std::string quoted = "'";
  // A quote inside the value is doubled so that it does not end the literal: O'Neil becomes
  // 'O''Neil'.
  for (const char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// The rows of the sample import file as INSERT statements.
std::vector<std::string> SampleInserts() {
  std::vector<std::string> statements;
  // XML_PARSE_NONET keeps the parser off the network. A file that cannot be read or parsed gives
  // null and so an empty list; the tests then fail on the missing reports.
  xmlDoc* doc = xmlReadFile((kSample + "/data.xml").c_str(), nullptr, XML_PARSE_NONET);
  if (doc == nullptr) return statements;
  for (xmlNode* table = xmlDocGetRootElement(doc)->children; table != nullptr; table = table->next) {
    // The white space between elements arrives as text nodes of its own; the same check is
    // repeated at the row and field levels.
    if (table->type != XML_ELEMENT_NODE) continue;
    xmlChar* name = xmlGetProp(table, BAD_CAST "tablename");
    const std::string tableName = reinterpret_cast<const char*>(name);
    xmlFree(name);
    for (xmlNode* row = table->children; row != nullptr; row = row->next) {
      if (row->type != XML_ELEMENT_NODE) continue;
      std::string fields, values;
      for (xmlNode* field = row->children; field != nullptr; field = field->next) {
        if (field->type != XML_ELEMENT_NODE) continue;
        const std::string fieldName = reinterpret_cast<const char*>(field->name);
        // Names and values grow in step, so the nth value belongs to the nth name. Fields A and B
        // give [A],[B]; the brackets keep a name from being read as a keyword.
        fields += (fields.empty() ? "[" : ",[") + fieldName + "]";
        values += (values.empty() ? "" : ",") + Literal(fieldName, Text(field));
      }
      statements.push_back("INSERT INTO [" + tableName + "] (" + fields + ") VALUES (" + values + ")");
    }
  }
  xmlFreeDoc(doc);
  return statements;
}

// The sample installation in a private folder with the database "Schule":
// the dictionary's tables, the sample rows and the teacher "lehrer".
class ReportFormTest : public ::testing::Test {
 protected:
  // The members below are initialised before this body runs, so the folder, the environment
  // variables and the session unit already exist here. Checks use EXPECT because a fatal ASSERT
  // returns from its function, which gtest does not allow in a constructor.
  ReportFormTest() {
    namespace fs = std::filesystem;
    fs::create_directories(Root + "/app");
    fs::create_directories(Root + "/tmp");
    fs::create_directories(Root + "/config/Schulverwaltung/private");
    fs::copy(kSample + "/config.xml", Root + "/app/config.xml");
    // Shared lies below the machine folder that RunShow also gives the child process, so the host
    // finds the same database that is filled here.
    fs::create_directories(Shared);
    fs::copy(kSample + "/shared", Shared, fs::copy_options::recursive);
    fs::copy(kSample + "/addons", Root + "/addons", fs::copy_options::recursive);
    // The session gets an empty command line, so the arguments of the test program do not reach
    // it. This is set before the configuration is loaded.
    framework::TQZGDESessionUnit::SetCommandLineSource([] { return std::vector<String>(); });
    framework::QZGDESession().LoadConfig(Utf8ToString(Root + "/app/config.xml"));
    EXPECT_TRUE(framework::QZGDESession().LoadSettings());
    engine::components::TQvlDatabase setup;
    setup.SetDatabaseName(u"HostSetup");
    setup.SetLocation(Utf8ToString(Shared + "db/Schule"));
    setup.CreateDatabase();
    setup.Open();
    // The tables come from the dictionary that LoadSettings has just read, and must exist before
    // the sample rows go in. Tables that are not persistent get no CREATE statement.
    for (const auto& table : framework::QZGDESession().Environment()->Structure())
      if (table->Persistent()) setup.Execute(table->GetCreateTableText());
    for (const std::string& insert : SampleInserts()) setup.Execute(Utf8ToString(insert));
    // The login must match currentusername in RunShow. The user is active and no administrator,
    // and the password is stored as a digest.
    setup.Execute(u"INSERT INTO [_sec01] ([login],[fullname],[desc],[isadmin],[isinactive],[password]) VALUES "
                  u"('lehrer','Lehrerin Weber','',0,0,'" +
                  framework::TQZDEnvironment_QVL::SHA1Encrypt(Utf8ToString(kTeacherPassword)) + u"')");
    // Closed before RunShow starts a second process on the same database folder.
    setup.Close();
  }


  // Runs the host with the robot; the teacher and the service password as
  // given to the add-on.
  host_test::TRunResult RunShow(const std::string& aTeacherPassword, const std::string& aServicePassword) {
    // The schema path is passed on only if the sample add-ons contain the file.
    const std::string schema = Root + "/addons/brenvard/suaz_schema.xsd";
    // The service is started with the right password, whatever aServicePassword says; only the
    // robot types the latter. That difference is what the wrong-password case tests. The member
    // keeps the service running after this call.
    Service = std::make_unique<host_test::TReportService>(Root + "/service", kServiceUser + ":" + kServicePassword,
                                                         std::filesystem::exists(schema) ? schema : "");
    EXPECT_NE(Service->Port, 0);
    // Port and CA file are known only once the service has started, so the add-on's settings are
    // written after it.
    host_test::PointSettingsAt(Root + "/addons/brenvard.xml", Service->Port, Service->CAFile);
    host_test::WriteFile(Root + "/secrets/show.txt",
                         "appconfigfile=" + Root + "/app/config.xml\r\naddonconfigfile=" + Root +
                             "/addons/brenvard.xml\r\naddonlevel=2\r\ntable=T45000\r\ncurrentdatabase=Schule\r\n"
                             "currentusername=lehrer\r\ncurrentpassword=" + aTeacherPassword + "\r\n");
    host_test::WriteFile(Root + "/secrets/robot.txt",
                         "serviceuser=" + kServiceUser + "\nservicepassword=" + aServicePassword + "\n");
    // The environment repeats the fixture's own folders, so parent and child work on the same
    // installation. An empty DISPLAY and the offscreen platform let Qt run without a screen.
    return host_test::RunProgram({QVL_ADDONHOST, QVL_BRENVARD_LIBRARY, "Show", Root + "/secrets/show.txt", "--auto",
                                  Root + "/secrets/robot.txt", "--screens", Root + "/screens"},
                                 {{"QT_QPA_PLATFORM", "offscreen"},
                                  {"DISPLAY", ""},
                                  {"XDG_CONFIG_HOME", Root + "/config"},
                                  {"QVL_MACHINE_FOLDER", Root + "/machine"},
                                  {"QVL_MACHINE_REGISTRY", Root + "/machine/registry"},
                                  {"TMPDIR", Root + "/tmp"}});
  }

  // The values of one column of the forms table, in GUID order.
  std::vector<std::string> FormColumn(const String& aColumn) const {
    // Opened anew under a name of its own. Called after RunShow, it reads what the finished host
    // left in the database, not anything kept in this process.
    engine::components::TQvlDatabase db;
    db.SetDatabaseName(u"HostCheck");
    db.SetLocation(Utf8ToString(Shared + "db/Schule"));
    db.Open();
    engine::components::TQvlQuery query;
    query.SetDatabaseName(u"HostCheck");
    query.SetSQLW(u"SELECT * FROM [T45080] ORDER BY [GUID]");
    query.Open();
    std::vector<std::string> values;
    for (query.First(); !query.Eof(); query.Next()) values.push_back(StringToUtf8(query.FieldByName(aColumn).AsString()));
    return values;
  }

  // The contents of the log folder in one string, for searching.
  std::string DatabaseLog() const { return host_test::ReadTree(Shared + "db/Schule/log"); }

  // The order of the members matters: they are built from top to bottom and destroyed in reverse.
  // Engine therefore outlives all the others, Root can use Temp, and the three variables are set
  // before Unit is made.
  engine::TQvlEngineLibraryScope Engine;
  test_support::TTempFolder Temp{u"host-report-"};
  std::string Root = StringToUtf8(Temp.Dir);
  TEnvVar Config{"XDG_CONFIG_HOME", Utf8ToString(Root + "/config")};
  TEnvVar Machine{"QVL_MACHINE_FOLDER", Utf8ToString(Root + "/machine")};
  TEnvVar MachineRegistry{"QVL_MACHINE_REGISTRY", Utf8ToString(Root + "/machine/registry")};
  // Ends in a slash because the callers append relative paths directly.
  std::string Shared = Root + "/machine/Schulverwaltung/shared/";
  TScriptedUi Ui;
  framework::TQZGDESessionUnitScope Unit;
  std::unique_ptr<host_test::TReportService> Service;
};

// Covers one complete run from the outside: the list, the robot's steps, the protocol, the first
// picture and the exit code.
TEST_F(ReportFormTest, TheRobotTicksEveryReportSubmitsPrintsTheProtocolAndCloses) {
  const auto run = RunShow(kTeacherPassword, kServicePassword);
  const std::string& out = run.Output;
  EXPECT_EQ(run.Code, 0) << out;
  EXPECT_TRUE(Contains(out, "== Unfallmeldungen exportieren")) << out;
  EXPECT_TRUE(Contains(out, "-- Unfallanzeigen in der Liste: 3")) << out;
  for (const char* pupil : {"Jensen, Freya (4a) | 02.12.2026", "Öztürk, Can (4b) | 01.12.2026",
                            "Müller, Anna (3a) | 20.11.2026"})
    EXPECT_TRUE(Contains(out, pupil)) << pupil << "\n" << out;
  EXPECT_TRUE(Contains(out, "(robot) alle Unfallanzeigen angehakt")) << out;
  EXPECT_TRUE(Contains(out, "-- Protokoll")) << out;
  EXPECT_TRUE(Contains(out, "addonhost: Show result 0")) << out;
  // Both passwords were passed in files, and neither may turn up in what the host prints.
  EXPECT_FALSE(Contains(out, kTeacherPassword)) << out;
  EXPECT_FALSE(Contains(out, kServicePassword)) << out;
  EXPECT_TRUE(std::filesystem::exists(Root + "/screens/01-unfallmeldungen-exportieren.png")) << out;
  // The three entries show that the login was tried, succeeded and was ended by a logout.
  const std::string log = DatabaseLog();
  for (const char* line : {"Anmeldeversuch", "Anmeldung erfolgreich", "Abmeldung"})
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  EXPECT_FALSE(Contains(log, kTeacherPassword));
}

// Two reports are accepted and marked; the one whose pupil has no
// nationality code is refused, the robot ignores the refusal, and only that
// one stays in the list.
TEST_F(ReportFormTest, AcceptedReportsAreMarkedAndOnlyTheRefusedOneStays) {
  const auto run = RunShow(kTeacherPassword, kServicePassword);
  const std::string& out = run.Output;
  EXPECT_EQ(run.Code, 0) << out;
  EXPECT_TRUE(Contains(out, "Jensen, Freya (4a): Die Daten wurden gesendet, aber nicht akzeptiert. (Grund: ")) << out;
  EXPECT_TRUE(Contains(out, "-> Ignorieren")) << out;
  EXPECT_TRUE(Contains(out, "2 Unfallanzeigen wurden erfolgreich übertragen.")) << out;
  // The list is printed more than once, so the search runs from the end: the first listing has 3
  // reports, the last only 1. If the heading never appeared, substr would throw and the test would
  // fail.
  const auto finalList = out.substr(out.rfind("-- Unfallanzeigen in der Liste:"));
  EXPECT_TRUE(Contains(finalList, "-- Unfallanzeigen in der Liste: 1")) << out;
  EXPECT_TRUE(Contains(finalList, "Jensen, Freya (4a)")) << out;
  const auto bez = FormColumn(u"BEZ");
  const auto formData = FormColumn(u"FORMDATA");
  // Fatal, because the loop below indexes three rows.
  ASSERT_EQ(bez.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const bool refused = i == 2;  // GUID order: Müller, Öztürk, Jensen
    // Comparing with !refused checks both directions: an accepted report must carry the sent mark
    // and the service's ID, the refused one must have neither.
    EXPECT_EQ(Contains(bez[i], " (Versendet: "), !refused) << bez[i];
    EXPECT_EQ(Contains(formData[i], "brenvard_id"), !refused) << formData[i];
  }
  EXPECT_FALSE(Contains(DatabaseLog(), kTeacherPassword));
}

// One case: exactly one of the two passwords is wrong, the other stays right.
struct TWrongPassword {
  const char* Name;
  bool Teacher;          // else the service password is wrong
  const char* Expected;  // the box the robot answers
};

// Inherits the whole fixture, so each case gets a freshly filled database and its own service.
class WrongPasswordTest : public ReportFormTest, public ::testing::WithParamInterface<TWrongPassword> {};

// The teacher's password is checked before the form opens, the service's only on sending. A wrong
// one therefore shows its box without the form in the first case and with it in the second; the
// exit code is 0 in both.
TEST_P(WrongPasswordTest, ShowsItsWarningAndTheHostEndsNormally) {
  const TWrongPassword& c = GetParam();
  const auto run = RunShow(c.Teacher ? "falsch" : kTeacherPassword, c.Teacher ? kServicePassword : "falsch");
  EXPECT_EQ(run.Code, 0) << run.Output;
  EXPECT_TRUE(Contains(run.Output, c.Expected)) << run.Output;
  EXPECT_EQ(Contains(run.Output, "== Unfallmeldungen exportieren"), !c.Teacher) << run.Output;
  // With the form open a submission is attempted, so the success message must be ruled out
  // separately.
  if (!c.Teacher) {
    EXPECT_FALSE(Contains(run.Output, "erfolgreich übertragen")) << run.Output;
  }
}

// The last argument names the cases, giving test names that end in /Teacher and /Service instead
// of a number. gtest requires these names to be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrongPasswordTest,
    ::testing::Values(
        TWrongPassword{"Teacher", true,
                       "Benutzername oder Kennwort sind falsch. Sie konnten nicht angemeldet werden."},
        TWrongPassword{"Service", false, "Ungültige Zugangsdaten. Benutzername und Kennwort sind ungültig,"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace reportform_test
}  // namespace
