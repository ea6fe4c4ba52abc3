// Start-up and shut-down of the user-interface layer, queued calls, the
// paint helper, the layer's images and the standard exception handling.
#include "platform/ui/UiApplication.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QThread>
#include <QWidget>

#include "platform/ui/MessageBox.h"
#include "platform/ui/UiState.h"

// The resource initialisers rcc generates for the layer's images; declared
// outside any namespace as the Qt macros expect.
static void InitLayerResources() { Q_INIT_RESOURCE(platform_ui); }
// Counterpart of the registration; ShutDown reaches it once, on the last nested call.
static void CleanupLayerResources() { Q_CLEANUP_RESOURCE(platform_ui); }

namespace platform::ui {

namespace {

// Null while the layer is stopped. StartUp assigns it as its last step, so a throw on the way
// leaves the layer stopped.
std::unique_ptr<detail::TUiState> gState;

}  // namespace

namespace detail {

TUiState& State() {
  if (!gState) throw platform::rtl::EInvalidOperation(u"The user-interface layer is not started");
  return *gState;
}

}  // namespace detail

void StartUp() {
  if (gState) {
    ++gState->StartCount;
    return;
  }
  auto state = std::make_unique<detail::TUiState>();
  QCoreApplication* const existing = QCoreApplication::instance();
  // A process can hold just one Qt application object, so one without widget support can be
  // neither used nor replaced.
  if (existing && !qobject_cast<QApplication*>(existing)) {
    throw platform::rtl::EInvalidOperation(u"The process runs a Qt application without widgets");
  }
  if (!existing) {
    // QApplication goes on using Argc and Argv; they sit in the heap object, so moving the
    // unique_ptr into gState later does not shift them.
    state->Argv = {state->ProgramName.data(), nullptr};
    state->OwnApplication = std::make_unique<QApplication>(state->Argc, state->Argv.data());
  }
  // The context belongs to the thread that calls StartUp, and that thread's event loop runs the
  // queued calls.
  state->QueueContext = std::make_unique<QObject>();
  InitLayerResources();
  state->StartCount = 1;
  gState = std::move(state);
}

void ShutDown() {
  // Two StartUp calls need two of these: 2 becomes 1 and returns, 1 becomes 0 and tears down.
  if (!gState || --gState->StartCount > 0) return;
  // Calls still queued to the context are discarded with it.
  QCoreApplication::removePostedEvents(gState->QueueContext.get());
  gState->QueueContext.reset();
  CleanupLayerResources();
  // gState is emptied first, so State raises while the application is torn down; the local keeps
  // argc and argv alive until the application is gone.
  auto state = std::move(gState);
  state->OwnApplication.reset();
}

bool IsStarted() { return gState != nullptr; }

bool UsesHostApplication() { return detail::State().OwnApplication == nullptr; }

QWidget* ApplicationWindow() {
  detail::TUiState& state = detail::State();
  if (state.ApplicationWindow) return state.ApplicationWindow.data();
  return QApplication::activeWindow();
}

void SetApplicationWindow(QWidget* window) { detail::State().ApplicationWindow = window; }

THostWindowLoan::THostWindowLoan(uintptr_t aWindowId)
    : FPreviousWindow(ApplicationWindow()), FPreviousIcon(QApplication::windowIcon()) {
  // QWidget::find knows only widgets of this process, so a foreign window id gives null and the
  // active window steps in.
  QWidget* host = aWindowId != 0 ? QWidget::find(static_cast<WId>(aWindowId)) : nullptr;
  if (host == nullptr) host = QApplication::activeWindow();
  SetApplicationWindow(host);
  if (host != nullptr) QApplication::setWindowIcon(host->windowIcon());
}

THostWindowLoan::~THostWindowLoan() {
  QApplication::setWindowIcon(FPreviousIcon);
  SetApplicationWindow(FPreviousWindow);
}

void Queue(std::function<void()> aCall) {
  QObject* const context = detail::State().QueueContext.get();
  // Queued even when called on the UI thread itself, so aCall does not run inside Queue.
  QMetaObject::invokeMethod(
      context, [call = std::move(aCall)] { HandleExceptions(call); }, Qt::QueuedConnection);
}

void ProcessPaintEvents(QWidget& widget) { widget.repaint(); }

QPixmap LoadPngResource(StringView name) {
  // The name "Info" becomes ":/Info.png".
  const QString path = QStringLiteral(":/") +
                       QString::fromUtf16(name.data(), static_cast<qsizetype>(name.size())) +
                       QStringLiteral(".png");
  if (!QFile::exists(path)) return {};
  return QPixmap(path, "PNG");
}

void ShowException(const std::exception& error) noexcept {
  try {
    if (dynamic_cast<const platform::rtl::EAbort*>(&error)) return;
    const auto* own = dynamic_cast<const platform::rtl::Exception*>(&error);
    // The layer's own exceptions carry UTF-16 text; what() of the others is read as UTF-8.
    const String text = own ? own->Message() : platform::rtl::Utf8ToString(error.what());
    MessageDlg(text, TMsgDlgType::mtError, {TMsgDlgBtn::mbOK});
  } catch (...) {
    // Nothing more can be reported from inside an event handler.
  }
}

void ShowUnknownException() noexcept {
  try {
    MessageDlg(u"Unbekannter Fehler", TMsgDlgType::mtError, {TMsgDlgBtn::mbOK});
  } catch (...) {
  }
}

}  // namespace platform::ui
