// Tests of the data environment on the engine: a folder of its own with a
// small dictionary file, a directory database made from that dictionary,
// three database components handed to the environment, and helpers to add
// users and open the database.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlEngStartup.h"
#include "framework/data/uQZDE_Qvl.h"
#include "platform/rtl/String.h"
#include "tests/support/TempFolder.h"

namespace framework::environment_test {

using engine::components::TQvlDatabase;
using platform::rtl::String;
using platform::rtl::StringView;

// The dictionary: the framework's tables, two persistent application tables
// and one that lives in the temporary database.
inline constexpr std::string_view kDictionaryXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<environment>
  <application>
    <appname>Test App</appname>
    <company>Muster GmbH</company>
    <policies>
      <policy id="deny_export" displayname="Export sperren"/>
      <policy id="allow_emptypassword" displayname="Leeres Kennwort erlauben"/>
      <policy id="deny_changepassword" displayname="Kennwort nicht ändern"/>
    </policies>
  </application>
  <tables version="3" displayname="Testdaten">
    <table tablename="_sec01" displayname="Benutzer" persistent="1">
      <fields>
        <field fieldname="login" displayname="Anmeldename" type="varchar" length="40" notnull="1"/>
        <field fieldname="fullname" displayname="Name" type="varchar" length="80"/>
        <field fieldname="desc" displayname="Beschreibung" type="varchar" length="200"/>
        <field fieldname="isadmin" displayname="Administrator" type="integer"/>
        <field fieldname="isinactive" displayname="Inaktiv" type="integer"/>
        <field fieldname="password" displayname="Kennwort" type="varchar" length="40" systemonly="1"/>
      </fields>
    </table>
    <table tablename="_sec02" displayname="Tabellenrechte" persistent="1">
      <fields>
        <field fieldname="login" type="varchar" length="40" notnull="1"/>
        <field fieldname="table" type="varchar" length="60" notnull="1"/>
        <field fieldname="rights" type="integer"/>
      </fields>
    </table>
    <table tablename="_sec03" displayname="Richtlinien" persistent="1">
      <fields>
        <field fieldname="login" type="varchar" length="40" notnull="1"/>
        <field fieldname="policy" type="varchar" length="60" notnull="1"/>
      </fields>
    </table>
    <table tablename="_options" displayname="Optionen" persistent="1">
      <fields>
        <field fieldname="id" type="varchar" length="60" notnull="1"/>
        <field fieldname="datevalue" type="date"/>
        <field fieldname="floatvalue" type="float"/>
        <field fieldname="intvalue" type="integer"/>
        <field fieldname="strvalue" type="varchar" length="250"/>
        <field fieldname="textvalue" type="longvarchar"/>
      </fields>
      <indexes>
        <primary><field fieldname="id"/></primary>
      </indexes>
    </table>
    <table tablename="_num" displayname="Nummernkreise" persistent="1">
      <fields>
        <field fieldname="table" type="varchar" length="60" notnull="1"/>
        <field fieldname="field" type="varchar" length="60" notnull="1"/>
        <field fieldname="nextnum" type="integer"/>
        <field fieldname="digits" type="integer"/>
        <field fieldname="prefix" type="varchar" length="40"/>
        <field fieldname="suffix" type="varchar" length="40"/>
      </fields>
    </table>
    <table tablename="_custfields" displayname="Feldnamen" persistent="1">
      <fields>
        <field fieldname="tablename" type="varchar" length="60" notnull="1"/>
        <field fieldname="fieldname" type="varchar" length="60" notnull="1"/>
        <field fieldname="caption" type="varchar" length="80"/>
      </fields>
    </table>
    <table tablename="kunden" displayname="Kunden" persistent="1">
      <fields>
        <field fieldname="id" displayname="Nummer" type="integer" notnull="1"/>
        <field fieldname="name" displayname="Name" type="varchar" length="40" customize="1" gridwidth="30"/>
        <field fieldname="ort" displayname="Ort" type="varchar" length="40" default="Berlin"/>
        <field fieldname="umsatz" displayname="Umsatz" type="float" format="0.00"/>
        <field fieldname="intern" displayname="Intern" type="varchar" length="20" systemonly="1"/>
      </fields>
      <indexes>
        <primary><field fieldname="id"/></primary>
        <index indexname="kunden_name"><field fieldname="name"/></index>
      </indexes>
      <details>
        <detail tablename="positionen" masterfield="id" detailfield="kunde" cardinality="n"/>
      </details>
    </table>
    <table tablename="positionen" displayname="Positionen" persistent="1">
      <fields>
        <field fieldname="kunde" displayname="Kunde" type="integer" notnull="1">
          <lookup tablename="kunden" fieldname="id" referenceaction="delete"/>
        </field>
        <field fieldname="pos" displayname="Position" type="integer" notnull="1"/>
        <field fieldname="text" displayname="Text" type="varchar" length="60"/>
      </fields>
      <indexes>
        <primary><field fieldname="kunde"/><field fieldname="pos"/></primary>
      </indexes>
    </table>
    <table tablename="merkliste" displayname="Merkliste">
      <fields>
        <field fieldname="nr" displayname="Nr." type="integer"/>
        <field fieldname="notiz" displayname="Notiz" type="varchar" length="40"/>
      </fields>
    </table>
  </tables>
</environment>
)";

struct TEnvironmentMessage {
  TQZDEMessageType Type;
  String Text;
};

// Everything on one folder (trailing "/"): "dd/dd.xml" (the dictionary),
// "db/" (the database), "shared/" and "private/". The engine library must
// run while it lives.
class TEnvironmentBench {
 public:
  explicit TEnvironmentBench(const String& aFolder)
      : Folder(aFolder),
        Location(aFolder + u"db"),
        DictionaryFile(aFolder + u"dd/dd.xml"),
        RW(std::make_unique<TQvlDatabase>()),
        RO(std::make_unique<TQvlDatabase>()),
        Temp(std::make_unique<TQvlDatabase>()) {
    WriteFile(u"dd/dd.xml", kDictionaryXml);
    std::filesystem::create_directories(platform::rtl::StringToUtf8(aFolder + u"shared"));
    std::filesystem::create_directories(platform::rtl::StringToUtf8(aFolder + u"private"));
    Env = std::make_unique<TQZDEnvironment_QVL>(DictionaryFile, aFolder + u"shared", aFolder + u"private");
    Env->SetOnMessage([this](TQZDEMessageType aType, const String& aText) { Messages.push_back({aType, aText}); });
    Env->Load();
    Env->SetDataBases(RW.get(), RO.get(), Temp.get());
  }

  // Closes the databases (errors ignored) before the components go. A test
  // may free Env earlier (to have its log written) after closing.
  ~TEnvironmentBench() {
    if (Env && (RW->Connected() || RO->Connected() || Temp->Connected())) {
      try {
        Env->CloseDataBase();
      } catch (...) {
      }
    }
    Env.reset();
  }

  TEnvironmentBench(const TEnvironmentBench&) = delete;
  TEnvironmentBench& operator=(const TEnvironmentBench&) = delete;

  // Writes aText (UTF-8) to a file below the folder, making its folders.
  void WriteFile(const String& aName, std::string_view aText) const {
    const std::filesystem::path path(platform::rtl::StringToUtf8(Folder + aName));
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << aText;
  }

  // Creates the database at Location; with aWithTables also every
  // persistent dictionary table by its CREATE TABLE text.
  void CreateDataBase(bool aWithTables) {
    TQvlDatabase setup;
    setup.SetDatabaseName(u"EnvSetup");
    setup.SetLocation(Location);
    setup.CreateDatabase();
    if (!aWithTables) return;
    setup.Open();
    for (const auto& table : Env->Structure()) {
      if (table->Persistent()) setup.Execute(table->GetCreateTableText());
    }
    setup.Close();
  }

  // Runs one statement on a component of its own on the database.
  void Exec(StringView aSQL) const {
    TQvlDatabase setup;
    setup.SetDatabaseName(u"EnvExec");
    setup.SetLocation(Location);
    setup.Open();
    setup.Execute(aSQL);
    setup.Close();
  }

  // A row of _sec01; aDigest goes in as given (empty: no password).
  void AddUser(StringView aLogin, StringView aDigest, bool aIsAdmin = false, bool aIsInactive = false,
               StringView aFullName = u"") const {
    Exec(u"INSERT INTO [_sec01] ([login],[fullname],[desc],[isadmin],[isinactive],[password]) VALUES (" +
         Literal(aLogin) + u"," + Literal(aFullName) + u",''," + (aIsAdmin ? u"1" : u"0") + u"," +
         (aIsInactive ? u"1" : u"0") + u"," + Literal(aDigest) + u")");
  }
  // A row of _sec02: 1 read only, 2 no access.
  void AddRight(StringView aLogin, StringView aTable, int aRights) const {
    Exec(u"INSERT INTO [_sec02] ([login],[table],[rights]) VALUES (" + Literal(aLogin) + u"," + Literal(aTable) +
         u"," + platform::rtl::IntToStr(aRights) + u")");
  }
  // A row of _sec03.
  void AddPolicy(StringView aLogin, StringView aPolicy) const {
    Exec(u"INSERT INTO [_sec03] ([login],[policy]) VALUES (" + Literal(aLogin) + u"," + Literal(aPolicy) + u")");
  }

  // The environment's OpenDataBase on Location; its result code.
  int32_t OpenDataBase(StringView aUserName = u"", StringView aPassword = u"",
                       TQZDEAccessLevel aAccessLevel = alSystem, bool aExclusive = false) {
    int32_t result = -999;
    Env->OpenDataBase(Location, aExclusive, aUserName, aPassword, aAccessLevel, result);
    return result;
  }

  // An SQL string literal.
  static String Literal(StringView aText) {
    String out = u"'";
    for (const char16_t c : aText) {
      out.push_back(c);
      if (c == u'\'') out.push_back(u'\'');
    }
    return out + u"'";
  }

  String Folder;
  String Location;
  String DictionaryFile;
  std::vector<TEnvironmentMessage> Messages;
  std::unique_ptr<TQvlDatabase> RW;
  std::unique_ptr<TQvlDatabase> RO;
  std::unique_ptr<TQvlDatabase> Temp;
  std::unique_ptr<TQZDEnvironment_QVL> Env;
};

// The engine library and a fresh private folder (made exclusively, removed
// without following links), alive before and after the bench.
struct TEnvironmentScope {
  engine::TQvlEngineLibraryScope Library;
  test_support::TTempFolder Scratch{u"qzde-env-"};
};

// A test with the bench on a database that holds every persistent
// dictionary table (empty). Override SetUp to make another database.
class TEnvironmentTest : public ::testing::Test, protected TEnvironmentScope, public TEnvironmentBench {
 protected:
  TEnvironmentTest() : TEnvironmentBench(Scratch.Dir) {}
  void SetUp() override { CreateDataBase(true); }
};

}  // namespace framework::environment_test
