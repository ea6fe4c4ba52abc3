// The robot works from a timer of the UI thread: every tick it looks at the
// visible top-level windows, prints what changed on them, and does at most
// one thing on the window that is modal at the moment. Clicks are queued, so
// a handler that opens a modal loop never runs inside the robot's own tick.
// A window is grabbed when it is shown, not on a tick: a window that comes
// and goes while the add-on works without an event loop (the progress
// window) is taken as surely as a dialog.
#include "host/addonhost/Robot.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextDocumentFragment>
#include <QTreeWidget>

#include <cstdlib>

namespace addonhost {

namespace {

constexpr int kTickMs = 100;

void ClickLater(QAbstractButton* button) {
  QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
}

QString PlainText(const QString& html) { return QTextDocumentFragment::fromHtml(html).toPlainText().trimmed(); }

QString FileSlug(const QString& title) {
  QString slug;
  for (const QChar c : title.toLower()) {
    if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) slug += c;
    else if (!slug.endsWith(u'-')) slug += u'-';
  }
  while (slug.endsWith(u'-')) slug.chop(1);
  return slug.isEmpty() ? QStringLiteral("window") : slug;
}

bool IsReportForm(QWidget& window) {
  return window.findChild<QTreeWidget*>(QStringLiteral("lvForms")) != nullptr &&
         window.findChild<QAbstractButton*>(QStringLiteral("btnSubmit")) != nullptr;
}

}  // namespace

TRobot::TRobot(TRobotScript script, std::ostream& out, QWidget* hostWindow)
    : FScript(std::move(script)), FOut(out), FHostWindow(hostWindow) {
  FTimer.setInterval(kTickMs);
  connect(&FTimer, &QTimer::timeout, this, [this] { Tick(); });
}

// The robot that receives text changes: one per process at a time.
namespace {
TRobot* gListening = nullptr;
}  // namespace

void TRobot::Start() {
  FDeadline = std::chrono::steady_clock::now() + FScript.TimeOut;
  qApp->installEventFilter(this);
  // Labels and HTML texts announce every change to accessibility at once,
  // even while work runs without an event loop (an import, a structure
  // update): the robot listens there.
  gListening = this;
  FPreviousHandler = QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
    const auto type = event->type();
    if (gListening != nullptr && (type == QAccessible::NameChanged || type == QAccessible::DescriptionChanged))
      if (QObject* object = event->object(); object != nullptr && object->isWidgetType())
        gListening->TextChanged(*static_cast<QWidget*>(object));
  });
  QAccessible::setActive(true);
  FTimer.start();
}

TRobot::~TRobot() {
  if (gListening == this) {
    QAccessible::installUpdateHandler(FPreviousHandler);
    gListening = nullptr;
  }
}

void TRobot::TextChanged(QWidget& widget) {
  QWidget* window = widget.window();
  // A window still being built has neither its title nor its texts.
  if (FReadingTexts || !window->isVisible() || window == FHostWindow || qobject_cast<QMessageBox*>(window) != nullptr || IsReportForm(*window))
    return;
  FReadingTexts = true;
  WatchTexts(*window, StateOf(*window));
  FReadingTexts = false;
}

bool TRobot::eventFilter(QObject* watched, QEvent* event) {
  if (!watched->isWidgetType()) return false;
  auto& widget = *static_cast<QWidget*>(watched);
  if (event->type() == QEvent::Paint) TextChanged(widget);
  if (event->type() == QEvent::Show) Shown(widget);
  return false;
}

// A window of the add-on is grabbed once, as it is shown: laid out, its
// texts set, before it is painted on the screen. Boxes are grabbed when
// they are answered (or seen, when a user answers them).
void TRobot::Shown(QWidget& widget) {
  const Qt::WindowType type = widget.windowType();
  if (!widget.isWindow() || (type != Qt::Window && type != Qt::Dialog) || &widget == FHostWindow ||
      qobject_cast<QMessageBox*>(&widget) != nullptr)
    return;
  TWindowState& state = StateOf(widget);
  if (state.Grabbed) return;
  state.Grabbed = true;
  Title(widget, state);
  Grab(widget);
}

void TRobot::Line(const QString& text) { FOut << text.toStdString() << std::endl; }

TRobot::TWindowState& TRobot::StateOf(QWidget& window) {
  TWindowState& state = FWindows[&window];
  if (state.Window != &window) {
    state = TWindowState();
    state.Window = &window;
  }
  return state;
}

void TRobot::Tick() {
  if (FScript.Acting && std::chrono::steady_clock::now() > FDeadline) {
    Line(QStringLiteral("addonhost: the robot gave up: no end within the time-out"));
    std::fflush(nullptr);
    std::_Exit(3);
  }
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window == FHostWindow || !window->isVisible() || window->inherits("QMenu")) continue;
    Watch(*window, StateOf(*window));
  }
  if (!FScript.Acting) return;
  if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal->isVisible())
    Act(*modal, StateOf(*modal));
}

// Prints a new window's title and every change of its texts.
void TRobot::Watch(QWidget& window, TWindowState& state) {
  if (auto* box = qobject_cast<QMessageBox*>(&window)) {
    // The robot prints and grabs a box when it answers it; a user answers
    // it by hand.
    if (!FScript.Acting && !state.Grabbed) {
      state.Grabbed = true;
      Line(QStringLiteral("[") + box->windowTitle() + QStringLiteral("] ") + box->text());
      Grab(*box);
    }
    return;
  }
  Title(window, state);
  if (!IsReportForm(window)) WatchTexts(window, state);  // the form's list and protocol are printed whole
}

void TRobot::Title(QWidget& window, TWindowState& state) {
  if (state.Titled) return;
  state.Titled = true;
  Line(QStringLiteral("== ") + window.windowTitle());
}

// Prints each label and HTML text of the window once per change.
void TRobot::WatchTexts(QWidget& window, TWindowState& state) {
  Title(window, state);
  for (QWidget* child : window.findChildren<QWidget*>()) {
    if (!child->isVisible()) continue;
    QString text;
    if (auto* label = qobject_cast<QLabel*>(child)) text = PlainText(label->text());
    else if (child->objectName() == QStringLiteral("skht")) text = PlainText(child->accessibleDescription());
    QString& last = state.Texts[child];
    if (text.isEmpty() || text == last) continue;
    last = text;
    Line(QStringLiteral("   ") + text);
  }
}

void TRobot::Act(QWidget& modal, TWindowState& state) {
  if (qobject_cast<QMessageBox*>(&modal) != nullptr) {
    AnswerBox(modal, state);
  } else if (modal.findChild<QLineEdit*>(QStringLiteral("edDBName")) != nullptr) {
    NameNewDatabase(modal, state);
  } else if (IsReportForm(modal)) {
    DriveReportForm(modal, state);
  }
  // Any other window (the structure check, which starts by itself; the
  // progress window) is left to itself.
}

// "Ignorieren" where a box offers it (a refused report: go on with the
// next), otherwise OK or the box's only button; a question without either
// gets the cautious answer "Nein".
void TRobot::AnswerBox(QWidget& window, TWindowState& state) {
  if (state.Acted) return;
  auto& box = static_cast<QMessageBox&>(window);
  state.Acted = true;
  Line(QStringLiteral("[") + box.windowTitle() + QStringLiteral("] ") + box.text());
  Grab(box);
  QAbstractButton* choice = nullptr;
  for (const QString& wanted : {QStringLiteral("Ignorieren"), QStringLiteral("OK"), QStringLiteral("Nein")})
    for (QAbstractButton* button : box.buttons())
      if (choice == nullptr && button->text().remove(u'&') == wanted) choice = button;
  if (choice == nullptr && box.buttons().size() == 1) choice = box.buttons().front();
  if (choice == nullptr) choice = box.defaultButton();
  if (choice == nullptr) {
    Line(QStringLiteral("addonhost: the robot has no answer for this box"));
    return;
  }
  Line(QStringLiteral("   -> ") + choice->text().remove(u'&'));
  ClickLater(choice);
}

void TRobot::NameNewDatabase(QWidget& dialog, TWindowState& state) {
  auto* button = dialog.findChild<QAbstractButton*>(QStringLiteral("btnCheck"));
  if (state.Acted || button == nullptr || !button->isEnabled()) return;
  state.Acted = true;
  dialog.findChild<QLineEdit*>(QStringLiteral("edDBName"))->setText(FScript.DatabaseName);
  Line(QStringLiteral("   (robot) Name der neuen Datenbank: ") + FScript.DatabaseName);
  ClickLater(button);
}

void TRobot::PrintReportList(QWidget& form) {
  auto* list = form.findChild<QTreeWidget*>(QStringLiteral("lvForms"));
  Line(QStringLiteral("-- Unfallanzeigen in der Liste: ") + QString::number(list->topLevelItemCount()));
  for (int row = 0; row < list->topLevelItemCount(); ++row) {
    QStringList cells;
    for (int column = 0; column < list->columnCount(); ++column) cells << list->topLevelItem(row)->text(column);
    Line(QStringLiteral("   ") + cells.join(QStringLiteral(" | ")));
  }
}

// The report form: tick every report, type the service's credentials and
// submit; once the submission has ended (the button is enabled again and
// no box is open) print protocol and list, grab both pages and close.
void TRobot::DriveReportForm(QWidget& form, TWindowState& state) {
  auto* submit = form.findChild<QAbstractButton*>(QStringLiteral("btnSubmit"));
  auto* close = form.findChild<QAbstractButton*>(QStringLiteral("btnClose"));
  auto* list = form.findChild<QTreeWidget*>(QStringLiteral("lvForms"));
  if (submit == nullptr || close == nullptr || !submit->isEnabled()) return;
  switch (state.Phase) {
    case TFormPhase::fpWaiting:
      PrintReportList(form);
      if (list->topLevelItemCount() == 0) {
        state.Phase = TFormPhase::fpClosed;
        ClickLater(close);
        return;
      }
      for (int row = 0; row < list->topLevelItemCount(); ++row) list->topLevelItem(row)->setCheckState(0, Qt::Checked);
      if (auto* user = form.findChild<QLineEdit*>(QStringLiteral("edUserName"))) user->setText(FScript.ServiceUser);
      if (auto* password = form.findChild<QLineEdit*>(QStringLiteral("edPassword")))
        password->setText(FScript.ServicePassword);
      Grab(form, QStringLiteral("ausgewaehlt"));
      Line(QStringLiteral("   (robot) alle Unfallanzeigen angehakt, Zugangsdaten eingetragen, übertragen"));
      state.Phase = TFormPhase::fpSubmitted;
      ClickLater(submit);
      return;
    case TFormPhase::fpSubmitted: {
      Line(QStringLiteral("-- Protokoll"));
      if (auto* log = form.findChild<QPlainTextEdit*>(QStringLiteral("mmLog"))) {
        for (const QString& line : log->toPlainText().split(u'\n')) Line(QStringLiteral("   ") + line);
      }
      PrintReportList(form);
      Grab(form, QStringLiteral("liste"));
      auto* results = form.findChild<QWidget*>(QStringLiteral("tsResults"));
      if (auto* pages = results != nullptr ? qobject_cast<QStackedWidget*>(results->parentWidget()) : nullptr) {
        pages->setCurrentWidget(results);
        Grab(form, QStringLiteral("protokoll"));
      }
      state.Phase = TFormPhase::fpClosed;
      ClickLater(close);
      return;
    }
    case TFormPhase::fpClosed:
      return;
  }
}

void TRobot::Grab(QWidget& window, const QString& suffix) {
  if (FScript.ScreensDir.isEmpty()) return;
  QDir().mkpath(FScript.ScreensDir);
  QString name = QStringLiteral("%1-%2").arg(++FShots, 2, 10, QLatin1Char('0')).arg(FileSlug(window.windowTitle()));
  if (!suffix.isEmpty()) name += u'-' + suffix;
  const QString path = FScript.ScreensDir + u'/' + name + QStringLiteral(".png");
  if (!window.grab().save(path)) Line(QStringLiteral("addonhost: cannot save ") + path);
}

}  // namespace addonhost
