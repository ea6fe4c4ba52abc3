// Tests of the global session: a private copy of the fixture installation
// (configuration file, shared folder with the dictionary, "options.ini" and
// the "db" folder), environment variables that put the registry, the user's
// and the machine's folders into it, the user-interface layer with scripted
// message boxes, the engine library and the session unit.
#pragma once

#include <gtest/gtest.h>

#include <QMessageBox>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlEngStartup.h"
#include "framework/session/uQZDESession.h"
#include "platform/os/Path.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/UiApplication.h"
#include "tests/support/TempFolder.h"

namespace framework::session_test {

using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::StringView;

// Sets an environment variable for an object's life, then restores it.
class TEnvVar {
 public:
  TEnvVar(const char* aName, const String& aValue) : FName(aName) {
    if (const char* old = std::getenv(aName)) FOld = old;
    ::setenv(aName, StringToUtf8(aValue).c_str(), 1);
  }
  ~TEnvVar() {
    if (FOld) ::setenv(FName, FOld->c_str(), 1);
    else ::unsetenv(FName);
  }
  TEnvVar(const TEnvVar&) = delete;
  TEnvVar& operator=(const TEnvVar&) = delete;

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

// A message box the session showed: its caption, icon and text.
struct TShownBox {
  String Caption;
  QMessageBox::Icon Icon;
  String Text;
};

// The user-interface layer with scripted boxes; every box shown is recorded.
class TScriptedUi {
 public:
  TScriptedUi() {
    platform::ui::StartUp();
    FWasScripted = platform::ui::TMessageBoxScript::Scripted();
    platform::ui::TMessageBoxScript::SetScripted(true);
    platform::ui::TMessageBoxScript::ClearAnswers();
    platform::ui::TMessageBoxScript::SetOnShow([this](QWidget& box) {
      if (auto* mb = qobject_cast<QMessageBox*>(&box))
        Boxes.push_back({mb->windowTitle().toStdU16String(), mb->icon(), mb->text().toStdU16String()});
    });
  }
  ~TScriptedUi() {
    platform::ui::TMessageBoxScript::SetOnShow(nullptr);
    platform::ui::TMessageBoxScript::ClearAnswers();
    // Other tests of the program may rely on scripting being on.
    platform::ui::TMessageBoxScript::SetScripted(FWasScripted);
    platform::ui::ShutDown();
  }
  TScriptedUi(const TScriptedUi&) = delete;
  TScriptedUi& operator=(const TScriptedUi&) = delete;

  static void Answer(int aModalResult) { platform::ui::TMessageBoxScript::QueueAnswer(aModalResult); }

  std::vector<TShownBox> Boxes;

 private:
  bool FWasScripted = false;
};

inline std::string ReadBytes(const String& aFileName) {
  std::ifstream in(StringToUtf8(aFileName), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteBytes(const String& aFileName, std::string_view aBytes) {
  const std::filesystem::path path(StringToUtf8(aFileName));
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << aBytes;
}

// The installation: Root/app/config.xml; the machine folder Root/machine
// (so "%COMMON_APPDATA%\TestApp\shared" is Shared); the user's configuration
// Root/config (so "%APPDATA%\TestApp\private\" is Private); the machine
// registry in Root/machine/registry.
struct TInstallationFolders {
  test_support::TTempFolder Temp{u"qzde-sess-"};
  String Root = platform::os::IncludeTrailingPathDelimiter(Temp.Dir);
  TEnvVar Config{"XDG_CONFIG_HOME", Root + u"config"};
  TEnvVar Machine{"QVL_MACHINE_FOLDER", Root + u"machine"};
  TEnvVar MachineRegistry{"QVL_MACHINE_REGISTRY", Root + u"machine/registry"};
  String ConfigFile = Root + u"app/config.xml";
  String Shared = Root + u"machine/TestApp/shared/";
  String Private = Root + u"config/TestApp/private/";

  TInstallationFolders() {
    namespace fs = std::filesystem;
    const fs::path fixtures(QVL_SESSION_FIXTURES_DIR);
    fs::create_directories(StringToUtf8(Shared));
    fs::create_directories(StringToUtf8(Private));
    fs::copy(fixtures / "app", StringToUtf8(Root + u"app"), fs::copy_options::recursive);
    fs::copy(fixtures / "shared", StringToUtf8(Shared), fs::copy_options::recursive);
  }
};

// Everything a session test needs, with the library's session unit started
// and the host's command line replaced by CommandLine.
class TSessionTest : public ::testing::Test, protected TInstallationFolders {
 protected:
  TSessionTest() {
    TQZGDESessionUnit::SetCommandLineSource([this] { return CommandLine; });
  }

  TQZGDESession& Session() { return QZGDESession(); }

  // LoadConfig and LoadSettings of the fixture installation.
  void LoadInstallation() {
    Session().LoadConfig(ConfigFile);
    ASSERT_TRUE(Session().LoadSettings());
  }

  // A database below the shared "db" folder with every persistent table of
  // the session's dictionary.
  void CreateDataBase(StringView aName) const {
    engine::components::TQvlDatabase setup;
    setup.SetDatabaseName(u"SessSetup");
    setup.SetLocation(Shared + u"db/" + String(aName));
    setup.CreateDatabase();
    setup.Open();
    for (const auto& table : QZGDESession().Environment()->Structure())
      if (table->Persistent()) setup.Execute(table->GetCreateTableText());
    setup.Close();
  }

  // Runs one statement on the database aName.
  void Exec(StringView aName, StringView aSQL) const {
    engine::components::TQvlDatabase setup;
    setup.SetDatabaseName(u"SessExec");
    setup.SetLocation(Shared + u"db/" + String(aName));
    setup.Open();
    setup.Execute(aSQL);
    setup.Close();
  }

  // A user of the database aName with the digest of aPassword.
  void AddUser(StringView aName, StringView aLogin, StringView aPassword, bool aIsAdmin = false) const {
    const String digest = aPassword.empty() ? String() : TQZDEnvironment_QVL::SHA1Encrypt(aPassword);
    Exec(aName, u"INSERT INTO [_sec01] ([login],[fullname],[desc],[isadmin],[isinactive],[password]) VALUES ('" +
                    String(aLogin) + u"','','', " + (aIsAdmin ? u"1" : u"0") + u",0,'" + digest + u"')");
  }

  engine::TQvlEngineLibraryScope Engine;
  TScriptedUi Ui;
  TQZGDESessionUnitScope Unit;
  std::vector<String> CommandLine;
};

}  // namespace framework::session_test
