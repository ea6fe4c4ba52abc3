// The user-interface layer's one owner object: it uses the host's QApplication
// or creates one, registers the layer's images, runs calls queued to the UI
// thread and turns exceptions of event handlers into the error box.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include <QIcon>
#include <QPixmap>

#include "platform/rtl/Exception.h"
#include "platform/rtl/String.h"

class QWidget;

namespace platform::ui {

using platform::rtl::String;
using platform::rtl::StringView;

// Starts the layer: takes the process's QApplication when the host has one,
// otherwise creates one (ended again by ShutDown). Raises EInvalidOperation
// when the process holds a Qt application without widgets. Calls nest.
void StartUp();
// Drops every call still queued to the UI thread, removes the layer's images
// and ends the QApplication when StartUp created it. Widgets of ours must be
// gone before the last ShutDown.
void ShutDown();
bool IsStarted();
// True when StartUp found the host's application rather than creating one.
bool UsesHostApplication();

// The window that owns our message boxes and dialogs: the one set by the
// host, else the active window; none when there is neither.
QWidget* ApplicationWindow();
void SetApplicationWindow(QWidget* window);

// A host's window (by its window id; 0 or unknown: the active window) owns
// our boxes and dialogs and lends its icon for a scope; both are given back
// when the scope ends.
class THostWindowLoan {
 public:
  explicit THostWindowLoan(uintptr_t aWindowId);
  ~THostWindowLoan();
  THostWindowLoan(const THostWindowLoan&) = delete;
  THostWindowLoan& operator=(const THostWindowLoan&) = delete;

 private:
  QWidget* FPreviousWindow;
  QIcon FPreviousIcon;
};

// Runs aCall on the UI thread from its event loop. Safe from any thread;
// a call still waiting at ShutDown is dropped, not run.
void Queue(std::function<void()> aCall);

// Paints the widget now, handling nothing but its paint events (no input,
// no timers, so no handler of ours re-enters).
void ProcessPaintEvents(QWidget& widget);

// One of the layer's PNG images by resource name ("uQZHTMLText_PNG_Info");
// a null pixmap when it does not exist.
QPixmap LoadPngResource(StringView name);

// Shows an exception in the error box; EAbort is silent. Never throws.
void ShowException(const std::exception& error) noexcept;
void ShowUnknownException() noexcept;

// Runs an event handler's body: Qt cannot carry exceptions through its event
// loop, so every handler of ours goes through here.
template <class F>
void HandleExceptions(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (const platform::rtl::EAbort&) {
  } catch (const std::exception& error) {
    ShowException(error);
  } catch (...) {
    ShowUnknownException();
  }
}

}  // namespace platform::ui
