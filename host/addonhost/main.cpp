// addonhost LIB EXPORT PARAMFILE [--auto CREDFILE] [--screens DIR]
// The stand-in host: a Qt program with the host's main window that loads an
// add-on library, calls one export from the UI thread with the parameter
// text of PARAMFILE (UTF-8, 0600), prints the export's result byte, unloads
// the library and ends with 0. A library or export that cannot be found ends
// it with 2, bad arguments or unreadable files with 1. With --auto the robot
// drives the add-on's windows (offscreen when there is no display) with the
// database name and service credentials of CREDFILE (0600: "database=",
// "serviceuser=", "servicepassword=" lines) and ends the program with 3 when
// the add-on has not finished within its time-out; secrets never travel in
// argv. --screens DIR saves a picture of every window the add-on shows.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/addonhost/AddOnLibrary.h"
#include "host/addonhost/PrivateFile.h"
#include "host/addonhost/Robot.h"

namespace {

using namespace addonhost;

constexpr int kExitBadArguments = 1;
constexpr int kExitNoLibrary = 2;

struct TArguments {
  std::string Library;
  std::string Export;
  std::string ParamFile;
  std::optional<std::string> CredFile;
  std::string ScreensDir;
};

TArguments ParseArguments(int argc, char** argv) {
  std::vector<std::string> positional;
  TArguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--auto" || arg == "--screens") && i + 1 < argc) {
      (arg == "--auto" ? args.CredFile.emplace() : args.ScreensDir) = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      throw std::runtime_error("unknown or incomplete option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 3)
    throw std::runtime_error("usage: addonhost LIB EXPORT PARAMFILE [--auto CREDFILE] [--screens DIR]");
  args.Library = positional[0];
  args.Export = positional[1];
  args.ParamFile = positional[2];
  return args;
}

// The parameter text as the add-on reads it: UTF-16, lines joined by CR LF,
// no line end after the last line, no byte-order mark.
std::u16string ParameterText(const std::string& utf8) {
  QString text = QString::fromUtf8(utf8);
  if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  while (text.endsWith(u'\n')) text.chop(1);
  text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return text.toStdU16String();
}

TRobotScript RobotScript(const TArguments& args) {
  TRobotScript script;
  script.ScreensDir = QString::fromStdString(args.ScreensDir);
  if (!args.CredFile) return script;
  const auto values = ParseNameValueLines(ReadPrivateFile(*args.CredFile));
  auto value = [&](const char* name) {
    const auto found = values.find(name);
    return found == values.end() ? QString() : QString::fromStdString(found->second);
  };
  script.Acting = true;
  script.DatabaseName = value("database");
  script.ServiceUser = value("serviceuser");
  script.ServicePassword = value("servicepassword");
  return script;
}

// The offscreen platform warns about every window operation it lacks (size
// hints, raising); that says nothing about the add-on, so it is dropped.
// Everything else passes.
QtMessageHandler gQtHandler = nullptr;
void FilterQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QStringLiteral("This plugin does not support"))) return;
  if (gQtHandler != nullptr) gQtHandler(type, context, message);
}

int Run(int argc, char** argv) {
  const TArguments args = ParseArguments(argc, argv);
  // The robot needs no screen: without a display it works offscreen.
  if (args.CredFile && std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::u16string text = ParameterText(ReadPrivateFile(args.ParamFile));
  const TRobotScript script = RobotScript(args);

  gQtHandler = qInstallMessageHandler(FilterQtMessages);
  QApplication application(argc, argv);
  std::string error;
  std::unique_ptr<TAddOnLibrary> library = TAddOnLibrary::Load(args.Library, error);
  if (!library) {
    std::cerr << "addonhost: " << error << "\n";
    return kExitNoLibrary;
  }
  void* address = library->Export(args.Export);
  if (address == nullptr) {
    std::cerr << "addonhost: " << args.Library << " has no export " << args.Export << "\n";
    return kExitNoLibrary;
  }

  uint8_t result = 0;
  {
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("TAVOLEX (Stand-in)"));
    window.setCentralWidget(new QLabel(QStringLiteral("Erweiterung: %1 / %2")
                                           .arg(QString::fromStdString(args.Library), QString::fromStdString(args.Export)),
                                       &window));
    window.resize(640, 400);
    window.show();
    TRobot robot(script, std::cout, &window);
    robot.Start();
    QTimer::singleShot(0, &window, [&] {
      result = CallExport(address, args.Export, static_cast<uint32_t>(window.winId()), text);
      QApplication::exit(0);
    });
    QApplication::exec();
  }
  // Nothing of the add-on may run after it is unloaded: objects it left for
  // deletion go first, and no event is processed afterwards.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  std::cout << "addonhost: " << args.Export << " result " << static_cast<int>(result) << std::endl;
  library.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "addonhost: " << e.what() << "\n";
    return kExitBadArguments;
  }
}
