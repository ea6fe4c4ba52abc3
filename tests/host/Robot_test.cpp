// The host's robot takes each window of an add-on as it is shown: a window
// that comes and goes while the add-on works without an event loop (the
// progress window of an import or a script) is taken as surely as a dialog,
// once, in a numbered file named after its title.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "host/addonhost/Robot.h"
#include "platform/rtl/String.h"
#include "tests/support/TempFolder.h"

namespace {
namespace robot_test {

class RobotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "host_test";
      static char* argv[] = {name, nullptr};
      Application = std::make_unique<QApplication>(argc, argv);
    }
  }

  std::set<std::string> Files() const {
    std::set<std::string> names;
    if (!std::filesystem::exists(Screens)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(Screens)) names.insert(entry.path().filename());
    return names;
  }

  test_support::TTempFolder Temp{u"host-robot-"};
  std::string Screens = platform::rtl::StringToUtf8(Temp.Dir) + "/screens";
  std::unique_ptr<QApplication> Application;
};

// A frameless window like the progress window, with its texts set.
std::unique_ptr<QWidget> ProgressLike(const QString& Text) {
  auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint);
  window->setWindowTitle(QStringLiteral("Fortschritt"));
  window->setFixedSize(320, 129);
  auto* label = new QLabel(Text, window.get());  // owned by the window
  label->setGeometry(24, 47, 271, 29);
  return window;
}

TEST_F(RobotTest, EveryWindowIsTakenOnceAsItIsShownEvenWithoutAnEventLoop) {
  std::ostringstream out;
  addonhost::TRobotScript script;
  script.ScreensDir = QString::fromStdString(Screens);
  QWidget host;
  addonhost::TRobot robot(script, out, &host);
  robot.Start();
  host.show();  // the host's own window is not the add-on's
  // Three steps of work in a row, none of them returning to an event loop
  // while its window is up; the second window is hidden and shown again.
  for (int step = 1; step <= 3; ++step) {
    auto window = ProgressLike(QStringLiteral("Schritt %1").arg(step));
    window->show();
    if (step == 2) {
      window->hide();
      window->show();
    }
    window->hide();
  }
  QDialog dialog;
  dialog.setWindowTitle(QStringLiteral("Neue Datenbank anlegen"));
  dialog.show();
  dialog.hide();
  // A box is taken when it is answered, not as it is shown.
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Warnung"), QStringLiteral("Text"));
  box.show();
  box.hide();
  EXPECT_EQ(Files(), (std::set<std::string>{"01-fortschritt.png", "02-fortschritt.png", "03-fortschritt.png",
                                            "04-neue-datenbank-anlegen.png"}))
      << out.str();
  const QImage picture(QString::fromStdString(Screens + "/02-fortschritt.png"));
  EXPECT_EQ(picture.size(), QSize(320, 129));
  EXPECT_NE(out.str().find("== Fortschritt"), std::string::npos) << out.str();
}

}  // namespace robot_test
}  // namespace
