// The state of the user-interface layer, kept in one object that StartUp
// creates and ShutDown frees. Internal to the layer.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QWidget>

class QApplication;

namespace platform::ui::detail {

struct TUiState {
  int StartCount = 0;
  // The application StartUp created; none when the host's is used.
  std::unique_ptr<QApplication> OwnApplication;
  // argc and argv must outlive the application created on them.
  int Argc = 1;
  std::string ProgramName = "qvl";
  std::vector<char*> Argv;
  // Receiver of queued calls: freeing it drops the calls still waiting.
  std::unique_ptr<QObject> QueueContext;
  QPointer<QWidget> ApplicationWindow;

  // Scripted message-box answers.
  std::recursive_mutex ScriptLock;
  bool Scripted = false;
  std::deque<int> Answers;
  std::function<void(QWidget&)> OnBoxShown;
};

// The layer's state; raises EInvalidOperation before StartUp.
TUiState& State();

}  // namespace platform::ui::detail
