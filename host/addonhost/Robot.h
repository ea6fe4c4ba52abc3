// The stand-in host's robot: with --auto it drives the add-ons' windows as a
// user would (names a new database, types the service credentials, ticks all
// reports, submits, answers boxes), prints what they show and grabs each
// window as it is shown. It finds the windows through Qt alone; the add-ons
// know nothing of it. Without --auto it only watches: prints boxes and grabs
// windows.
#pragma once

#include <QAccessible>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <string>

namespace addonhost {

struct TRobotScript {
  bool Acting = false;       // false: watch and grab only
  QString DatabaseName;      // typed into the new-database dialog
  QString ServiceUser;       // typed into the report form
  QString ServicePassword;
  QString ScreensDir;        // empty: no screenshots
  std::chrono::seconds TimeOut{300};  // acting only: gives up after this
};

class TRobot : public QObject {
 public:
  TRobot(TRobotScript script, std::ostream& out, QWidget* hostWindow);
  ~TRobot() override;
  TRobot(const TRobot&) = delete;
  TRobot& operator=(const TRobot&) = delete;
  // Polls the windows every 100 ms from the UI thread's event loop, also
  // while an add-on's modal loop runs.
  void Start();

 protected:
  // Reads a window's texts whenever it paints: work that runs without an
  // event loop (an import, a structure update) still repaints its window.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class TFormPhase { fpWaiting, fpSubmitted, fpClosed };
  struct TWindowState {
    QPointer<QWidget> Window;
    bool Titled = false;
    bool Grabbed = false;
    bool Acted = false;
    TFormPhase Phase = TFormPhase::fpWaiting;
    std::map<const QWidget*, QString> Texts;  // last text printed, by control
  };

  void Tick();
  TWindowState& StateOf(QWidget& window);
  void TextChanged(QWidget& widget);
  void Shown(QWidget& widget);
  void Watch(QWidget& window, TWindowState& state);
  void Title(QWidget& window, TWindowState& state);
  void WatchTexts(QWidget& window, TWindowState& state);
  void Act(QWidget& modal, TWindowState& state);
  void AnswerBox(QWidget& box, TWindowState& state);
  void NameNewDatabase(QWidget& dialog, TWindowState& state);
  void DriveReportForm(QWidget& form, TWindowState& state);
  void PrintReportList(QWidget& form);
  void Grab(QWidget& window, const QString& suffix = QString());
  void Line(const QString& text);

  TRobotScript FScript;
  std::ostream& FOut;
  QPointer<QWidget> FHostWindow;
  QTimer FTimer;
  std::map<const QWidget*, TWindowState> FWindows;
  int FShots = 0;
  bool FReadingTexts = false;
  QAccessible::UpdateHandler FPreviousHandler = nullptr;
  std::chrono::steady_clock::time_point FDeadline;
};

}  // namespace addonhost
