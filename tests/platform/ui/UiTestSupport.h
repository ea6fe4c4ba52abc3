// For the user-interface test programs: starts the UI layer once per program
// on Qt's offscreen platform with scripted message boxes, and saves
// screenshots under the build's test output folder.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QWidget>

#include "platform/ui/MessageBox.h"
#include "platform/ui/UiApplication.h"

namespace qvl_ui_test {

class UiEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    platform::ui::StartUp();
    platform::ui::TMessageBoxScript::SetScripted(true);
  }
  void TearDown() override { platform::ui::ShutDown(); }
};

// gtest owns the environment.
inline testing::Environment* const gUiEnvironment = testing::AddGlobalTestEnvironment(new UiEnvironment);

// Saves the widget as <name>.png and returns the file's path.
inline QString SaveScreenshot(QWidget& widget, const QString& name) {
  const QString folder = QStringLiteral(QVL_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
  EXPECT_TRUE(widget.grab().save(path, "PNG")) << path.toStdString();
  return path;
}

}  // namespace qvl_ui_test
