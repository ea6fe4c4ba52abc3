// The protocol memo: QPlainTextEdit with a synchronous repaint of its
// viewport after each change.
#include "addons/accident_report/ProtocolLog.h"

#include <QPlainTextEdit>
#include <QScrollBar>

namespace brenvard {

namespace {

void PaintNow(QPlainTextEdit& memo) {
  memo.viewport()->repaint();
  if (QScrollBar* bar = memo.verticalScrollBar(); bar && bar->isVisible()) bar->repaint();
}

}  // namespace

void AddProtocolLine(QPlainTextEdit& memo, StringView text) {
  memo.appendPlainText(QString::fromStdU16String(String(text)));
  PaintNow(memo);
}

void SetProtocolText(QPlainTextEdit& memo, StringView text) {
  memo.setPlainText(QString::fromStdU16String(String(text)));
  PaintNow(memo);
}

}  // namespace brenvard
