// Clipboard access: every change builds the full set of formats anew, since
// Qt replaces the clipboard's content as a whole.
#include "platform/ui/Clipboard.h"
#include "platform/ui/QtText.h"

#include <memory>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace platform::ui {

namespace {

using platform::ui::ToQString;

// A copy of the clipboard's formats that the caller may extend.
std::unique_ptr<QMimeData> CopyOfClipboard() {
  auto copy = std::make_unique<QMimeData>();
  if (const QMimeData* current = QGuiApplication::clipboard()->mimeData()) {
    for (const QString& format : current->formats()) copy->setData(format, current->data(format));
  }
  return copy;
}

void Publish(std::unique_ptr<QMimeData> data) {
  QGuiApplication::clipboard()->setMimeData(data.release());  // the clipboard owns it
}

}  // namespace

void ClearClipboard() { QGuiApplication::clipboard()->clear(); }

void SetClipboardText(StringView text) {
  auto data = CopyOfClipboard();
  data->setText(ToQString(text));
  Publish(std::move(data));
}

void SetClipboardHtml(StringView html) {
  auto data = CopyOfClipboard();
  data->setHtml(ToQString(html));
  Publish(std::move(data));
}

void AddClipboardFormat(const QString& format, const QByteArray& bytes) {
  auto data = CopyOfClipboard();
  data->setData(format, bytes);
  Publish(std::move(data));
}

String ClipboardText() { return QGuiApplication::clipboard()->text().toStdU16String(); }

QByteArray ClipboardFormat(const QString& format) {
  const QMimeData* current = QGuiApplication::clipboard()->mimeData();
  return current ? current->data(format) : QByteArray();
}

bool ClipboardHasFormat(const QString& format) {
  const QMimeData* current = QGuiApplication::clipboard()->mimeData();
  return current && current->hasFormat(format);
}

}  // namespace platform::ui
