// Structure check and update on the engine: field comparison, the report of
// test mode, the statements of change mode and their effect on the tables,
// a failing statement that spares later tables, and the update scripts.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "engine/client/components/QvlDataSetTable.h"
#include "platform/data/DataDefs.h"
#include "platform/os/File.h"
#include "platform/rtl/String.h"
#include "tests/framework/data/EnvironmentTestSupport.h"

namespace {
namespace uqzde_qvlstructure_test {

using namespace framework;
using namespace framework::environment_test;
using engine::components::TQvlTable;
using platform::rtl::String;

// ------------------------------------------------------------ Compare

struct TCompareCase {
  // Streamed into the EXPECT_EQ in the loop, so a failing row is identified by this text and not
  // only by two booleans.
  const char* Name;
  String PhysicalType;
  int32_t PhysicalLength;
  bool PhysicalNull;
  // The rows below always give the physical side a value, with the empty string meaning no
  // default, while the dictionary side may also hold std::nullopt. Compare has to treat both forms
  // as equal.
  std::optional<String> PhysicalDefault;
  String DDType;
  int32_t DDLength;
  bool DDNull;
  std::optional<String> DDDefault;
  // Expected result of calling Compare on the physical field with the dictionary field as
  // argument.
  bool Equal;
};

// Apart from "same", which also mixes the letter case of the type, a row that expects false
// differs in one property, so a failure points at the rule concerned. Type names compare without
// regard to case, but defaults do not: "berlin" against "Berlin" is a difference.
TEST(StructureFieldCompare, TypeLengthNullRuleAndDefault) {
  const TCompareCase cases[] = {
      {"same", u"VARCHAR", 40, true, u"", u"varchar", 40, true, std::nullopt, true},
      {"length", u"VARCHAR", 20, true, u"", u"VARCHAR", 40, true, std::nullopt, false},
      {"null rule", u"INTEGER", 0, true, u"", u"INTEGER", 0, false, std::nullopt, false},
      {"default", u"VARCHAR", 40, true, u"Berlin", u"VARCHAR", 40, true, u"Berlin", true},
      {"default case", u"VARCHAR", 40, true, u"berlin", u"VARCHAR", 40, true, u"Berlin", false},
      {"type", u"INTEGER", 0, true, u"", u"FLOAT", 0, true, std::nullopt, false},
      {"text ignores the rest", u"TEXT", 10, false, u"x", u"TEXT", 99, true, std::nullopt, true},
      {"no default is the empty one", u"VARCHAR", 40, true, u"", u"VARCHAR", 40, true, u"", true},
  };
  // Both fields are built anew for each row, so no property set for one case can leak into the
  // next. EXPECT_EQ lets the remaining rows run after a failure.
  for (const TCompareCase& c : cases) {
    TQZDEDDField physical(nullptr);
    physical.SetDataType(c.PhysicalType);
    physical.SetLength(c.PhysicalLength);
    physical.SetNull(c.PhysicalNull);
    physical.SetDefaultValue(c.PhysicalDefault);
    TQZDEDDField dd(nullptr);
    dd.SetDataType(c.DDType);
    dd.SetLength(c.DDLength);
    dd.SetNull(c.DDNull);
    dd.SetDefaultValue(c.DDDefault);
    EXPECT_EQ(physical.Compare(dd), c.Equal) << c.Name;
  }
}

TEST(StructureTableOptions, LevelSixAndTheCollation) {
  TQZDEDDTable_QVL table(nullptr);
  // The blank at the front belongs to the result. The same level and collation are written into
  // the CREATE TABLE for "POSITIONEN" below, so that table differs only in its key.
  EXPECT_EQ(table.GetTableOptions(), u" LEVEL 6 COLLATE Quorvel");
}

// ---------------------------------------------------------- the check

// The dictionary of the bench with a time stamp column and a unique index
// with a descending field in "kunden", and a default with a quote.
std::string DictionaryWithTimeStamp() {
  // Works on a copy, because kDictionaryXml is shared with other fixtures. Each anchor has to
  // occur in it: a failed find gives npos, and insert then throws std::out_of_range.
  std::string xml(kDictionaryXml);
  const std::string anchor = R"(<field fieldname="intern")";
  // Inserting at the position of the anchor puts the new field directly before "intern", inside
  // the same table.
  xml.insert(xml.find(anchor), R"(<field fieldname="timestamp" type="timestamp"/>)");
  const std::string indexAnchor = R"(<index indexname="kunden_name">)";
  // The new index lands ahead of kunden_name, and the report expected in the test mode case names
  // kunden_ort before kunden_name as well.
  xml.insert(xml.find(indexAnchor), R"(<index indexname="kunden_ort" unique="1"><field fieldname="ort" )"
                                    R"(direction="desc"/><field fieldname="name"/></index>)");
  // A default with a quote in it: the engine keeps it as a quoted literal.
  const std::string caption = R"(<field fieldname="caption" type="varchar" length="80")";
  // The search text stops before the end of the tag, so inserting behind it adds one more
  // attribute to the caption field instead of a new element.
  xml.insert(xml.find(caption) + caption.size(), R"( default="it's")");
  return xml;
}

class StructureCheckTest : public TEnvironmentTest {
 protected:
  void SetUp() override {
    // The dictionary is written before Load reads it. The tables are then created in a matching
    // state, and the statements below replace three of them with deviating ones.
    WriteFile(u"dd/dd.xml", DictionaryWithTimeStamp());
    Env->Load();
    CreateDataBase(true);
    // kunden: old level and collation, a column too short, one too many,
    // two missing, a time stamp of another type, no primary key, an index
    // on the wrong column and one the dictionary does not list.
    Exec(u"DROP TABLE \"KUNDEN\"");
    // Against the dictionary, NAME is 20 instead of 40 long, ALT is surplus, and UMSATZ and INTERN
    // are absent. ID and ORT already match, so neither may show up in the ALTER statement.
    Exec(u"CREATE TABLE \"KUNDEN\" LEVEL 5 COLLATE German (\"ID\" INTEGER NOT NULL , \"NAME\" VARCHAR (20) , "
         u"\"ORT\" VARCHAR (40)  DEFAULT 'Berlin' , \"ALT\" INTEGER , \"TIMESTAMP\" INTEGER )");
    // Has the name of a dictionary index but the wrong column, so the check must delete it and
    // create it again rather than just add a missing one.
    Exec(u"CREATE INDEX kunden_name ON \"KUNDEN\" (\"ORT\")");
    Exec(u"CREATE INDEX kunden_alt ON \"KUNDEN\" (\"ORT\" DESC)");
    // positionen: a primary key over one of its two columns.
    Exec(u"DROP TABLE \"POSITIONEN\"");
    // Level, collation and columns are already right here, which leaves the primary key over KUNDE
    // alone as the single difference to report.
    Exec(u"CREATE TABLE \"POSITIONEN\" LEVEL 6 COLLATE Quorvel (\"KUNDE\" INTEGER NOT NULL , \"POS\" INTEGER NOT "
         u"NULL , \"TEXT\" VARCHAR (60) , PRIMARY KEY (\"KUNDE\"))");
    // _custfields: missing.
    Exec(u"DROP TABLE \"_CUSTFIELDS\"");
    ASSERT_EQ(OpenDataBase(), 0);
    // Drops what the setup and the open may have reported, so the tests count only messages that
    // Check itself adds.
    Messages.clear();
  }

  // The messages from "Prüfe: <table> ..." up to the next table's.
  std::vector<TEnvironmentMessage> MessagesOf(const String& aTable) const {
    std::vector<TEnvironmentMessage> out;
    bool inside = false;
    for (const TEnvironmentMessage& m : Messages) {
      // rfind with position 0 is a prefix test. The " (" after the name keeps a table from
      // matching another whose name merely begins the same way, and the next heading switches the
      // collection off again.
      if (m.Text.rfind(u"Prüfe: ", 0) == 0) inside = m.Text.rfind(u"Prüfe: " + aTable + u" (", 0) == 0;
      if (inside) out.push_back(m);
    }
    // Stays empty if no heading for the table was reported, which the tests use to show that a
    // table was not checked.
    return out;
  }

  // Needs an open environment, since it reaches the table through the database name of RW. The
  // caller owns the returned table.
  std::unique_ptr<TQvlTable> OpenPhysical(const String& aName) {
    auto table = std::make_unique<TQvlTable>();
    table->SetDatabaseName(RW->DatabaseName());
    table->SetTableName(aName);
    table->Open();
    return table;
  }
};

// The sizes are asserted first so that the loop never indexes past the end of aActual. An ASSERT
// leaves only this function; the calling test continues.
void ExpectMessages(const std::vector<TEnvironmentMessage>& aActual,
                    const std::vector<TEnvironmentMessage>& aExpected) {
  ASSERT_EQ(aActual.size(), aExpected.size());
  for (size_t i = 0; i < aExpected.size(); ++i) {
    EXPECT_EQ(aActual[i].Type, aExpected[i].Type) << i;
    EXPECT_EQ(aActual[i].Text, aExpected[i].Text) << i;
  }
}

// One statement gathers the column changes in the order modify, add, drop. NAME goes from 20 to
// 40, and the TIMESTAMP column is left out although its type differs.
const String kKundenAlter =
    u"Tabelle ändern: ALTER TABLE \"KUNDEN\" MODIFY COLUMN \"NAME\" VARCHAR (40) , ADD \"UMSATZ\" FLOAT , "
    u"ADD \"INTERN\" VARCHAR (20) , DROP COLUMN \"ALT\"";

// Check(false) answers true even though it finds differences. The statement is only reported,
// which the second half proves by reading the tables back.
TEST_F(StructureCheckTest, TestModeReportsEveryDifferenceAndChangesNothing) {
  EXPECT_TRUE(Env->Structure().Check(false));

  // kunden_name appears twice, first deleted and then created, because its column changes.
  // kunden_alt, which the dictionary does not know, is deleted last.
  ExpectMessages(MessagesOf(u"kunden"),
                 {{ddmtInformation, u"Prüfe: kunden (Kunden)"},
                  {ddmtWarning, u"Tabelle: kunden Tabellenlevel muss von 5 auf 6 geändert werden."},
                  {ddmtWarning, u"Tabelle: kunden Sortierung muss von German auf Quorvel geändert werden."},
                  {ddmtWarning, u"Tabelle: kunden Felder müssen geändert werden."},
                  {ddmtSql, kKundenAlter},
                  {ddmtWarning, u"Primär-Index wird neu erstellt:  \"KUNDEN\""},
                  {ddmtInformation, u"Index anlegen:  \"KUNDEN\".kunden_ort"},
                  {ddmtInformation, u"Index löschen:  \"KUNDEN\".kunden_name"},
                  {ddmtInformation, u"Index anlegen:  \"KUNDEN\".kunden_name"},
                  {ddmtInformation, u"Index löschen:  \"KUNDEN\".kunden_alt"}});
  ExpectMessages(MessagesOf(u"positionen"),
                 {{ddmtInformation, u"Prüfe: positionen (Positionen)"},
                  {ddmtWarning, u"Primär-Index geändert, wird neu erstellt.\"POSITIONEN\".sys_Primary"}});
  // A missing table gives two messages in test mode. Change mode adds a third one with the CREATE
  // statement.
  ExpectMessages(MessagesOf(u"_custfields"), {{ddmtInformation, u"Prüfe: _custfields (Feldnamen)"},
                                              {ddmtWarning, u"Tabelle: _custfields nicht vorhanden"}});
  // Tables that match report only that they were checked; the table of
  // the temporary database is not checked at all.
  ExpectMessages(MessagesOf(u"_options"), {{ddmtInformation, u"Prüfe: _options (Optionen)"}});
  EXPECT_TRUE(MessagesOf(u"merkliste").empty());

  const auto kunden = OpenPhysical(u"kunden");
  EXPECT_EQ(kunden->TableLevel(), 5);
  EXPECT_EQ(kunden->Collation(), u"German");
  EXPECT_NE(kunden->FieldDefsQvl().Find(u"ALT"), nullptr);
  EXPECT_NE(kunden->IndexDefs().Find(u"kunden_alt"), nullptr);
  kunden->Close();
  // Asks Exists instead of using OpenPhysical, because the table must still be absent and could
  // not be opened.
  TQvlTable custfields;
  custfields.SetDatabaseName(RW->DatabaseName());
  custfields.SetTableName(u"_custfields");
  EXPECT_FALSE(custfields.Exists());
}

TEST_F(StructureCheckTest, ChangeModeBringsEveryTableInLine) {
  EXPECT_TRUE(Env->Structure().Check(true));

  const std::vector<TEnvironmentMessage> custfields = MessagesOf(u"_custfields");
  ASSERT_EQ(custfields.size(), 3u);
  EXPECT_EQ(custfields[2].Type, ddmtSql);
  // The expected text comes from the dictionary object itself, so this compares the reported
  // statement with the generated one and does not fix its wording.
  EXPECT_EQ(custfields[2].Text, u"Tabelle erstellen: " + Env->Structure().Find(u"_custfields")->GetCreateTableText());
  for (const TEnvironmentMessage& m : Messages) EXPECT_NE(m.Type, ddmtError) << platform::rtl::StringToUtf8(m.Text);

  const auto kunden = OpenPhysical(u"kunden");
  EXPECT_EQ(kunden->TableLevel(), 6);
  EXPECT_EQ(kunden->Collation(), u"Quorvel");
  auto& defs = kunden->FieldDefsQvl();
  // Five columns existed; ALT goes, UMSATZ and INTERN come, so 5 - 1 + 2 = 6.
  ASSERT_EQ(defs.Count(), 6);
  EXPECT_EQ(defs.Find(u"ALT"), nullptr);
  EXPECT_EQ(defs.Find(u"NAME")->Size(), 40);
  EXPECT_EQ(defs.Find(u"UMSATZ")->DataType(), platform::data::TFieldType::ftFloat);
  EXPECT_EQ(defs.Find(u"INTERN")->Size(), 20);
  // The time stamp column keeps its own definition.
  EXPECT_EQ(defs.Find(u"TIMESTAMP")->DataType(), platform::data::TFieldType::ftInteger);
  auto& indexes = kunden->IndexDefs();
  EXPECT_EQ(indexes.Find(u"kunden_alt"), nullptr);
  ASSERT_NE(indexes.Find(u"kunden_name"), nullptr);
  // The index was built on ORT in SetUp, so finding NAME here shows that it was really replaced
  // and not just kept under its name.
  EXPECT_EQ(indexes.Find(u"kunden_name")->Fields(), u"NAME");
  ASSERT_NE(indexes.Find(u"kunden_ort"), nullptr);
  EXPECT_EQ(indexes.Find(u"kunden_ort")->Fields(), u"ORT;NAME");
  EXPECT_EQ(indexes.Find(u"kunden_ort")->DescFields(), u"ORT");
  // Options is a set of bits, so the unique flag is masked out rather than compared with the whole
  // value.
  EXPECT_NE(indexes.Find(u"kunden_ort")->Options() & platform::data::ixUnique, 0);
  // The primary index is found by its flag, so the test does not depend on the name the engine
  // gives it. A null pointer afterwards means that there is none.
  const platform::data::TIndexDef* primary = nullptr;
  for (int32_t i = 0; i < indexes.Count(); ++i) {
    if ((indexes.Items(i).Options() & platform::data::ixPrimary) != 0) primary = &indexes.Items(i);
  }
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->Fields(), u"ID");
  kunden->Close();

  const auto positionen = OpenPhysical(u"positionen");
  // Stays false both if no primary index exists and if its columns are wrong, so one expectation
  // covers the two failures.
  bool found = false;
  for (int32_t i = 0; i < positionen->IndexDefs().Count(); ++i) {
    const auto& def = positionen->IndexDefs().Items(i);
    if ((def.Options() & platform::data::ixPrimary) != 0) found = def.Fields() == u"KUNDE;POS";
  }
  EXPECT_TRUE(found);
  positionen->Close();

  // A second check finds nothing left to do.
  Messages.clear();
  // The prefix is tested besides the type, because creating or deleting an index is also reported
  // as information and would otherwise pass as nothing left to do.
  EXPECT_TRUE(Env->Structure().Check(false));
  for (const TEnvironmentMessage& m : Messages) {
    EXPECT_EQ(m.Type, ddmtInformation) << platform::rtl::StringToUtf8(m.Text);
    EXPECT_EQ(m.Text.rfind(u"Prüfe: ", 0), 0u) << platform::rtl::StringToUtf8(m.Text);
  }
}

// A table with an auto-increment column carries an index of the engine's
// own, which the check leaves alone.
TEST_F(StructureCheckTest, TheEnginesOwnIndexesStay) {
  std::string xml = DictionaryWithTimeStamp();
  const std::string anchor = R"(<field fieldname="suffix" type="varchar" length="40"/>)";
  // Inserted behind the complete suffix element, so "lfd" becomes the next field of that table.
  xml.insert(xml.find(anchor) + anchor.size(), R"(<field fieldname="lfd" type="autoinc"/>)");
  WriteFile(u"dd/dd.xml", xml);
  Env->Load();
  // The dictionary changed after SetUp had built the tables, so the column is added by hand.
  // Without it the check would report a missing column.
  Exec(u"ALTER TABLE \"_NUM\" ADD \"LFD\" AUTOINC");
  Messages.clear();

  EXPECT_TRUE(Env->Structure().Check(false));
  ExpectMessages(MessagesOf(u"_num"), {{ddmtInformation, u"Prüfe: _num (Nummernkreise)"}});
  const auto num = OpenPhysical(u"_num");
  // Guards the test itself: without an index in the table, the absence of a delete message would
  // prove nothing.
  EXPECT_GT(num->IndexDefs().Count(), 0);  // the engine's index of the column
}

// ------------------------------------------- a failing statement stops

constexpr std::string_view kBrokenDictionary = R"(<?xml version="1.0" encoding="UTF-8"?>
<environment>
  <tables version="1">
    <table tablename="erste" displayname="Erste" persistent="1">
      <fields><field fieldname="a" type="keintyp"/></fields>
    </table>
    <table tablename="zweite" displayname="Zweite" persistent="1">
      <fields><field fieldname="b" type="integer"/></fields>
    </table>
  </tables>
</environment>
)";

TEST_F(StructureCheckTest, AFailedTableSparesTheLaterOnesButProgressGoesOn) {
  // Replaces the dictionary that SetUp loaded. The type "keintyp" of the first table makes its
  // CREATE fail, while the second table would be valid on its own.
  WriteFile(u"dd/dd.xml", kBrokenDictionary);
  Env->Load();
  std::vector<int32_t> progress;
  Env->SetOnProgress([&](void* aSender) {
    EXPECT_EQ(aSender, &Env->Structure());
    progress.push_back(Env->ProgressPercent());
  });
  Messages.clear();

  EXPECT_FALSE(Env->Structure().Check(true));

  // Two tables give 0 percent for the first and 50 for the second, so progress is announced for
  // "zweite" too although it is then skipped.
  EXPECT_EQ(progress, (std::vector<int32_t>{0, 50}));
  const String create = Env->Structure().Find(u"erste")->GetCreateTableText();
  // The five messages belong to "erste": heading, missing table, statement, error, and the failed
  // statement once more. "zweite" does not even get a heading.
  ASSERT_EQ(Messages.size(), 5u);
  EXPECT_EQ(Messages[0].Text, u"Prüfe: erste (Erste)");
  EXPECT_EQ(Messages[1].Text, u"Tabelle: erste nicht vorhanden");
  EXPECT_EQ(Messages[2].Text, u"Tabelle erstellen: " + create);
  EXPECT_EQ(Messages[3].Type, ddmtError);
  EXPECT_EQ(Messages[4].Type, ddmtSql);
  EXPECT_EQ(Messages[4].Text, u"SQL: " + create);
  TQvlTable zweite;
  zweite.SetDatabaseName(RW->DatabaseName());
  zweite.SetTableName(u"zweite");
  EXPECT_FALSE(zweite.Exists());

  // Test mode reports the same and still answers True.
  Messages.clear();
  EXPECT_TRUE(Env->Structure().Check(false));
  // No statement is executed, so nothing fails and both tables are reported: heading and missing
  // table for each, 2 * 2 = 4.
  EXPECT_EQ(Messages.size(), 4u);
}

// --------------------------------------------------- structure update

class StructureUpdateTest : public TEnvironmentTest {
 protected:
  void SetUp() override {
    std::string xml(kDictionaryXml);
    // The 11 is the length of the replaced text version="3". With 7 as the dictionary version, the
    // three scripts copied below fall within reach of an update.
    xml.replace(xml.find(R"(version="3")"), 11, R"(version="7")");
    WriteFile(u"dd/dd.xml", xml);
    Env->Load();
    CreateDataBase(true);
    const std::filesystem::path fixtures = QVL_DD_FIXTURES_DIR "/update";
    const std::filesystem::path target(platform::rtl::StringToUtf8(Folder + u"shared/db"));
    // The folder has to exist before copy_file, which does not create parent folders.
    std::filesystem::create_directories(target);
    for (const char* name : {"dbupdate_pre_5.sql", "dbupdate_pre_6.sql", "dbupdate_pre_7.sql"}) {
      std::filesystem::copy_file(fixtures / name, target / name);
    }
  }

  std::vector<String> ScriptRows() { return Env->GetValues(u"SELECT [ZEILE] FROM [SKRIPTLOG]", u"ZEILE"); }

  // The tests use this table as a trace of the scripts: if it is absent, none of them has run.
  bool HasScriptTable() {
    TQvlTable table;
    table.SetDatabaseName(RW->DatabaseName());
    table.SetTableName(u"SKRIPTLOG");
    return table.Exists();
  }

  double DictionaryDate() const {
    platform::os::TDirEntry info;
    // EXPECT instead of ASSERT, because the fatal form cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(platform::os::GetFileInfo(DictionaryFile, info));
    // Cuts the fraction off, 45000.75 becoming 45000, since the stored option is read back as a
    // date.
    return std::floor(info.ModifiedTime);
  }

  std::vector<TEnvironmentMessage> ScriptMessages() const {
    std::vector<TEnvironmentMessage> out;
    for (const TEnvironmentMessage& m : Messages) {
      // Keeps errors of whatever origin besides the script headings, so an unexpected error from
      // the table check also breaks the comparison.
      if (m.Type == ddmtError || m.Text.rfind(u"Updatescript: ", 0) == 0) out.push_back(m);
    }
    return out;
  }
};

TEST_F(StructureUpdateTest, ScriptsFromTheStoredVersionOnRunInOrder) {
  // With 5 stored and 7 in the dictionary, scripts 5, 6 and 7 are due; the script of the stored
  // version itself is included.
  Exec(u"INSERT INTO [_options] ([id],[intvalue]) VALUES ('_dd_tables_version',5)");
  ASSERT_EQ(OpenDataBase(), 0);
  EXPECT_TRUE(Env->NeedStructureUpdate());
  Messages.clear();

  // Answers true although two statements in the scripts fail, as the errors expected below show.
  // The failures are reported, and the following statements and scripts still run.
  EXPECT_TRUE(Env->DoStructureUpdate());

  ExpectMessages(ScriptMessages(), {{ddmtInformation, u"Updatescript: dbupdate_pre_5 wird ausgeführt."},
                                    {ddmtInformation, u"Updatescript: dbupdate_pre_6 wird ausgeführt."},
                                    {ddmtInformation, u"Updatescript: dbupdate_pre_7 wird ausgeführt."},
                                    {ddmtError, u"SQL fehlgeschlagen: KEIN SQL"},
                                    {ddmtError, u"SQL fehlgeschlagen: "}});
  // The marks chose UTF-8 for script 5 and UTF-16 for script 6; script 7
  // is Windows-1252.
  EXPECT_EQ(ScriptRows(), (std::vector<String>{u"Größe 5", u"sechs €", u"Maß 7", u"sieben"}));
  EXPECT_EQ(Env->OptionGetInt(u"_dd_tables_version", 0), 7);
  EXPECT_EQ(Env->OptionGetDate(u"_dd_datetime", 0), DictionaryDate());
  EXPECT_FALSE(Env->NeedStructureUpdate());
}

TEST_F(StructureUpdateTest, ADatabaseAtTheVersionRunsNoScriptButIsChecked) {
  Exec(u"INSERT INTO [_options] ([id],[intvalue]) VALUES ('_dd_tables_version',7)");
  // Gives the check something to repair, so that its run can be seen even though no script is due.
  Exec(u"ALTER TABLE \"KUNDEN\" DROP COLUMN \"ORT\"");
  ASSERT_EQ(OpenDataBase(), 0);
  Messages.clear();

  EXPECT_TRUE(Env->DoStructureUpdate());

  EXPECT_TRUE(ScriptMessages().empty());
  EXPECT_FALSE(HasScriptTable());
  TQvlTable kunden;
  kunden.SetDatabaseName(RW->DatabaseName());
  kunden.SetTableName(u"kunden");
  kunden.Open();
  // The column is back, so the check ran in change mode and not just as a report.
  EXPECT_NE(kunden.FieldDefsQvl().Find(u"ORT"), nullptr);
}

TEST_F(StructureUpdateTest, WithoutAnOptionsTableNoScriptRuns) {
  Exec(u"DROP TABLE \"_OPTIONS\"");
  ASSERT_EQ(OpenDataBase(), 0);
  Messages.clear();

  EXPECT_TRUE(Env->DoStructureUpdate());

  EXPECT_TRUE(ScriptMessages().empty());
  // A database without a stored version is not treated as version 0, which would have made the
  // scripts due.
  EXPECT_FALSE(HasScriptTable());
  // The check made the options table, which then takes the version.
  EXPECT_EQ(Env->OptionGetInt(u"_dd_tables_version", 0), 7);
}

TEST_F(StructureUpdateTest, AFailedCheckLeavesTheOptionsAlone) {
  Exec(u"INSERT INTO [_options] ([id],[intvalue]) VALUES ('_dd_tables_version',7)");
  std::string xml(kDictionaryXml);
  // SetUp changed only its own copy of the XML, so the version is raised again here. It equals the
  // stored 7, which keeps scripts out of this case.
  xml.replace(xml.find(R"(version="3")"), 11, R"(version="7")");
  const std::string anchor = R"(<field fieldname="intern")";
  xml.insert(xml.find(anchor), R"(<field fieldname="kaputt" type="keintyp"/>)");
  WriteFile(u"dd/dd.xml", xml);
  Env->Load();
  ASSERT_EQ(OpenDataBase(), 0);

  EXPECT_FALSE(Env->DoStructureUpdate());

  // The fallback -1 tells an option that was never written from a stored date.
  EXPECT_EQ(Env->OptionGetDate(u"_dd_datetime", -1), -1);
  EXPECT_TRUE(Env->NeedStructureUpdate());
}

}  // namespace uqzde_qvlstructure_test
}  // namespace
