// The protocol memo: each line is painted before the call returns, and
// nothing but painting runs meanwhile.
#include "addons/accident_report/ProtocolLog.h"

#include <QApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QTimer>

#include "tests/platform/ui/UiTestSupport.h"

namespace {

using brenvard::AddProtocolLine;
using brenvard::SetProtocolText;

// Meant for the viewport, since a QPlainTextEdit paints its text there and not on the outer
// widget. Returning false lets each event go on, so counting doesn't change what is drawn.
class TPaintCounter final : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++Paints;
    return false;
  }
  int Paints = 0;
};

TEST(ProtocolLogTest, EachLineIsPaintedAtOnceWithoutRunningOtherEvents) {
  QPlainTextEdit memo;
  memo.setReadOnly(true);
  memo.resize(400, 200);
  memo.show();
  // Uses up the first paint that show() causes, so that the counter starts with none pending.
  QApplication::processEvents();
  TPaintCounter counter;
  memo.viewport()->installEventFilter(&counter);
  bool timerRan = false;
  // A zero timer fires at the next turn of an event loop, so it would reveal a call that lets
  // other events run.
  QTimer::singleShot(0, &memo, [&timerRan] { timerRan = true; });

  AddProtocolLine(memo, u"Anzeige: Muster, Max (5a)");
  EXPECT_EQ(counter.Paints, 1);
  AddProtocolLine(memo, u"");
  // A line break inside the text doesn't add a paint: three calls give 3.
  AddProtocolLine(memo, u"<a>\n<b/></a>");
  EXPECT_EQ(counter.Paints, 3);
  EXPECT_FALSE(timerRan);
  EXPECT_EQ(memo.toPlainText(), QStringLiteral("Anzeige: Muster, Max (5a)\n\n<a>\n<b/></a>"));

  SetProtocolText(memo, u"Validate XML Error (00000728), Reason: x");
  EXPECT_EQ(counter.Paints, 4);
  EXPECT_EQ(memo.toPlainText(), QStringLiteral("Validate XML Error (00000728), Reason: x"));
  EXPECT_FALSE(timerRan);
  memo.viewport()->removeEventFilter(&counter);
}

}  // namespace
