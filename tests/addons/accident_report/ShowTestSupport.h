// The sample installation for tests of the export Show: a private folder
// with the sample's configuration and add-on settings, one database "schule"
// with a user, the school, two pupils and four forms, and a way to call Show
// and act on the form while it is shown modally.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <optional>

#include "addons/accident_report/brenvard.h"
#include "addons/accident_report/ufoMain.h"
#include "engine/client/components/QvlQuery.h"
#include "framework/ui/VOKListView.h"
#include "platform/os/Path.h"
#include "platform/ui/MessageBox.h"
#include "platform/rtl/FormatSettings.h"
#include "tests/framework/session/uQZDESessionTestSupport.h"

namespace qvl_show_test {

using framework::session_test::TEnvVar;
using framework::session_test::TScriptedUi;
using platform::rtl::String;
using platform::rtl::StringToUtf8;

inline const String kSample = platform::rtl::Utf8ToString(QVL_HOST_SAMPLE_DIR);

// The sample installation in a private folder, one database "schule" with
// a user, the school, two pupils and four forms.
class ShowTest : public ::testing::Test {
 protected:
  ShowTest() {
    namespace fs = std::filesystem;
    fs::create_directories(StringToUtf8(Root + u"app"));
    fs::copy(StringToUtf8(kSample + u"/config.xml"), StringToUtf8(Root + u"app/config.xml"));
    fs::create_directories(StringToUtf8(Shared));
    fs::copy(StringToUtf8(kSample + u"/shared"), StringToUtf8(Shared), fs::copy_options::recursive);
    fs::copy(StringToUtf8(kSample + u"/addons"), StringToUtf8(Root + u"addons"), fs::copy_options::recursive);
    fs::create_directories(StringToUtf8(Root + u"config/Schulverwaltung/private"));
    framework::TQZGDESessionUnit::SetCommandLineSource([] { return std::vector<String>(); });
    framework::QZGDESession().LoadConfig(Root + u"app/config.xml");
    EXPECT_TRUE(framework::QZGDESession().LoadSettings());
    engine::components::TQvlDatabase setup;
    setup.SetDatabaseName(u"ShowSetup");
    setup.SetLocation(Shared + u"db/schule");
    setup.CreateDatabase();
    setup.Open();
    for (const auto& table : framework::QZGDESession().Environment()->Structure())
      if (table->Persistent()) setup.Execute(table->GetCreateTableText());
    setup.Execute(u"INSERT INTO [_sec01] ([login],[fullname],[desc],[isadmin],[isinactive],[password]) VALUES "
                  u"('lehrer','','',0,0,'" + framework::TQZDEnvironment_QVL::SHA1Encrypt(u"geheim") + u"')");
    setup.Execute(u"INSERT INTO T30001 ([ID],[BEZ],[ORT]) VALUES (0,'Grundschule am See','Seestadt')");
    setup.Execute(u"INSERT INTO T45000 ([GUID],[NNAME],[VNAME],[KL]) VALUES ('{P1}','Müller','Anna','3a')");
    setup.Execute(u"INSERT INTO T45000 ([GUID],[NNAME],[VNAME],[KL]) VALUES ('{P2}','Öztürk','Can','4b')");
    const char16_t* forms[][5] = {
        {u"{F1}", u"{P1}", u"UNFALL", u"Sturz", u"2026-11-20 10:00:00"},
        {u"{F2}", u"{P2}", u"UNFALL_SPORT", u"Knie", u"2026-12-01 09:30:00"},
        {u"{F3}", u"{P2}", u"UNFALL", u"Arm", u"2026-12-02 11:00:00"},
        {u"{F4}", u"{P1}", u"UNFALL", u"Bein (Versendet am 03.12.2026)", u"2026-12-03 08:00:00"},
    };
    for (const auto& f : forms)
      setup.Execute(String(u"INSERT INTO T45080 ([GUID],[FGUID],[FORM],[BEZ],[FORMDATA],[DATE_CREATED],"
                           u"[DATE_CHANGED],[LOGIN]) VALUES ('") + f[0] + u"','" + f[1] + u"','" + f[2] + u"','" +
                    f[3] + u"','<data/>',TIMESTAMP '2026-11-01 07:00:00',TIMESTAMP '" + f[4] + u"','lehrer')");
    setup.Close();
    platform::rtl::FormatSettings() = platform::rtl::TFormatSettings::German();
  }

  // The parameter text of the host.
  String Parameters(const String& aPassword = u"geheim", const String& aTable = u"T45000",
                    const String& aConfig = String()) const {
    brenvard::TTXAddOnInterface p;
    p.SetAddOnLevel(2);
    p.SetCurrentDataBase(u"schule");
    p.SetCurrentUserName(u"lehrer");
    p.SetCurrentPassword(aPassword);
    p.SetAppConfigFile(Root + u"app/config.xml");
    p.SetTable(aTable);
    p.SetAddOnConfigFile(aConfig.empty() ? Root + u"addons/brenvard.xml" : aConfig);
    for (const String& guid : Selection) p.CurrentSelection().Add(guid);
    return p.AsString();
  }

  // Calls Show with the text; OnForm runs on the form once it is shown modal
  // and must close it.
  void CallShow(const String& aText) {
    FormShown = false;
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* form = dynamic_cast<brenvard::TfoMain*>(QApplication::activeModalWidget());
      if (form == nullptr || !form->isVisible()) return;
      timer.stop();
      FormShown = true;
      if (OnForm) OnForm(*form);
      form->btnClose().click();
    });
    timer.start();
    brenvard::THostRecord record{};
    record.WindowId = WindowId;
    record.ParamText = reinterpret_cast<uintptr_t>(aText.c_str());
    brenvard::ShowAddOn(&record);
  }

  // Runs statements on the database past the add-on (before or after Show).
  void Execute(const std::vector<String>& aStatements) const {
    engine::components::TQvlDatabase db;
    db.SetDatabaseName(u"ShowExecute");
    db.SetLocation(Shared + u"db/schule");
    db.Open();
    for (const String& statement : aStatements) db.Execute(statement);
  }

  // The texts of aField in the rows of aSQL, read past the add-on.
  std::vector<String> Values(const String& aSQL, const String& aField) const {
    engine::components::TQvlDatabase db;
    db.SetDatabaseName(u"ShowValues");
    db.SetLocation(Shared + u"db/schule");
    db.Open();
    engine::components::TQvlQuery query;
    query.SetDatabaseName(u"ShowValues");
    query.SetSQLW(aSQL);
    query.Open();
    std::vector<String> values;
    for (; !query.Eof(); query.Next()) values.push_back(query.FieldByName(aField).AsString());
    return values;
  }

  // The stored user name, read past the add-on.
  String StoredUserName() const {
    const std::vector<String> values =
        Values(u"SELECT [strvalue] FROM [_options] WHERE [id]='drel_Username'", u"strvalue");
    return values.empty() ? String(u"<none>") : values.front();
  }

  std::vector<String> Texts() const {
    std::vector<String> out;
    for (const auto& box : Ui.Boxes) out.push_back(box.Text);
    return out;
  }

  engine::TQvlEngineLibraryScope Engine;
  test_support::TTempFolder Temp{u"brenvard-show-"};
  String Root = platform::os::IncludeTrailingPathDelimiter(Temp.Dir);
  TEnvVar Config{"XDG_CONFIG_HOME", Root + u"config"};
  TEnvVar Machine{"QVL_MACHINE_FOLDER", Root + u"machine"};
  TEnvVar MachineRegistry{"QVL_MACHINE_REGISTRY", Root + u"machine/registry"};
  String Shared = Root + u"machine/Schulverwaltung/shared/";
  TScriptedUi Ui;
  framework::TQZGDESessionUnitScope Unit;
  std::vector<String> Selection;
  std::function<void(brenvard::TfoMain&)> OnForm;
  bool FormShown = false;
  uint32_t WindowId = 0;  // the host window of the calls; 0: the active one
};

}  // namespace qvl_show_test
