// The export Show: parameters from the host, the global session's database
// connection, the main form, and the host's window as owner of every box.
#include "addons/accident_report/brenvard.h"

#include "addons/accident_report/ufoMain.h"
#include "engine/client/components/QvlEngStartup.h"
#include "framework/session/uQZDESession.h"
#include "platform/rtl/Exception.h"
#include "platform/ui/UiApplication.h"

namespace brenvard {

namespace {

String ParamTextOf(const THostRecord& aRecord) {
  const auto* text = reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(aRecord.ParamText));
  return text != nullptr ? String(text) : String();
}

void RunShow(const THostRecord& aRecord) {
  TTXAddOnInterface addOnInterface;
  addOnInterface.SetAsString(ParamTextOf(aRecord));
  if (!addOnInterface.CheckAddOnLevel()) return;

  const framework::TQZGDESessionUnitScope unit;
  framework::TQZGDESession& session = framework::QZGDESession();
  session.LoadConfig(addOnInterface.AppConfigFile());
  if (!session.LoadSettings())
    throw platform::rtl::Exception(u"Datenbankumgebung kann nicht initialisiert werden.");
  // Whatever happens from here on, the database ends disconnected: a refused
  // login has shown its warning and leaves nothing to list.
  try {
    if (session.ConnectDataBase(nullptr, false, addOnInterface.CurrentDataBase(), addOnInterface.CurrentUserName(),
                                addOnInterface.CurrentPassword(), false, framework::alStandard, true))
      TfoMain::Show(addOnInterface);
  } catch (...) {
    session.DisconnectDataBase();
    throw;
  }
  session.DisconnectDataBase();
}

}  // namespace

void ShowAddOn(const THostRecord* aRecord) noexcept {
  if (aRecord == nullptr) return;
  platform::ui::HandleExceptions([&] {
    platform::ui::StartUp();
    struct TUiLoan {
      ~TUiLoan() { platform::ui::ShutDown(); }
    } ui;
    const platform::ui::THostWindowLoan window(aRecord->WindowId);
    platform::ui::HandleExceptions([&] {
      // The engine runs for the call (nested in a start of the caller's).
      const engine::TQvlEngineLibraryScope engine;
      RunShow(*aRecord);
    });
  });
}

}  // namespace brenvard

extern "C" void Show(const brenvard::THostRecord* aRecord) noexcept { brenvard::ShowAddOn(aRecord); }
