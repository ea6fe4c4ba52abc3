// The layer's application object: queued calls, the paint helper, images,
// colours and the clipboard.
#include "platform/ui/UiApplication.h"

#include <atomic>
#include <thread>

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QWidget>

#include "platform/ui/Clipboard.h"
#include "platform/ui/Graphics.h"
#include "tests/platform/ui/UiTestSupport.h"

namespace {

using namespace platform::ui;

// Exercises the UI layer's start and end, its call queue and paint helper, then icons, colours,
// rounding and the clipboard. The test environment has already started the layer when these tests
// run, and Qt allows one application object per process. A test that shuts the layer down
// therefore starts it again and turns scripted message boxes back on, so that later tests and the
// final shutdown find it running. Queued calls run only when events are processed, which the tests
// do by hand.
TEST(UiApplication, CreatesItsOwnApplicationWhenTheHostHasNone) {
  EXPECT_TRUE(IsStarted());
  EXPECT_FALSE(UsesHostApplication());
  EXPECT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  // This pair is an inner one: its ShutDown only undoes its own StartUp, and the application
  // stays.
  StartUp();  // nests
  ShutDown();
  EXPECT_TRUE(IsStarted());
  EXPECT_NE(QCoreApplication::instance(), nullptr);
}

TEST(UiApplication, QueuedCallsRunOnTheUiThread) {
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  std::thread worker([&] {
    Queue([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  // The worker has finished, yet nothing has run: Queue only posts the call, and this thread has
  // not processed events so far.
  EXPECT_FALSE(ran);
  QCoreApplication::processEvents();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(UiApplication, CallsStillQueuedAtShutDownAreDropped) {
  bool ran = false;
  Queue([&] { ran = true; });
  ShutDown();  // ends the application this program's start-up created
  EXPECT_FALSE(IsStarted());
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  StartUp();
  TMessageBoxScript::SetScripted(true);
  // Gives a call that had survived into the new application its chance to run.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

TEST(UiApplication, UsesTheHostsApplicationAndLeavesItRunning) {
  // The layer's own application has to go first, or the host below would be a second one.
  ShutDown();
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  {
    // QApplication keeps references to argc and argv, so they are declared before it and outlive
    // it.
    int argc = 1;
    char name[] = "host";
    char* argv[] = {name, nullptr};
    QApplication host(argc, argv);
    StartUp();
    EXPECT_TRUE(UsesHostApplication());
    EXPECT_EQ(QCoreApplication::instance(), &host);
    QWidget window;
    SetApplicationWindow(&window);
    EXPECT_EQ(ApplicationWindow(), &window);
    // Ends the layer while the host still exists; the host must remain the current application.
    ShutDown();
    EXPECT_EQ(QCoreApplication::instance(), &host);
  }
  StartUp();
  TMessageBoxScript::SetScripted(true);
  EXPECT_FALSE(UsesHostApplication());
}

// Counts paint events and custom events separately, to show which kind has been delivered.
class PaintCounter : public QWidget {
 public:
  int Paints = 0;
  int Customs = 0;

 protected:
  void paintEvent(QPaintEvent*) override { ++Paints; }
  void customEvent(QEvent*) override { ++Customs; }
};

TEST(UiApplication, PaintHelperHandlesPaintEventsOnly) {
  PaintCounter widget;
  widget.resize(20, 20);
  widget.show();
  QCoreApplication::processEvents();
  // Showing the widget may already have painted it, so only the increase counts.
  const int before = widget.Paints;
  // The event queue owns the posted event and deletes it after delivery.
  QCoreApplication::postEvent(&widget, new QEvent(QEvent::User));
  ProcessPaintEvents(widget);
  EXPECT_GT(widget.Paints, before);
  // The posted event must still be waiting; the normal processing below then delivers it exactly
  // once.
  EXPECT_EQ(widget.Customs, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(widget.Customs, 1);
}

TEST(UiApplication, TheLayersIconsAreRegistered) {
  for (const char16_t* name : {u"uQZHTMLText_PNG_Info", u"uQZHTMLText_PNG_Warning", u"uQZHTMLText_PNG_Error"}) {
    const QPixmap icon = LoadPngResource(name);
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.size(), QSize(16, 16));
    const QImage image = icon.toImage();
    // A centre pixel that is not fully transparent shows that the image was really decoded.
    EXPECT_GT(qAlpha(image.pixel(8, 8)), 0) << "the icon's centre is drawn";
  }
  EXPECT_TRUE(LoadPngResource(u"uQZHTMLText_PNG_Missing").isNull());
}

TEST(Graphics, ColourNamesAndNumbers) {
  // A TColor keeps red in its lowest byte, so clRed is 0x0000FF and clNavy, a blue, is 0x800000.
  // Names ignore case, a dollar sign marks hexadecimal, and text that is no colour gives clNone.
  const struct {
    const char16_t* Text;
    TColor Expected;
  } cases[] = {{u"clRed", 0x0000FF},  {u"CLRED", 0x0000FF},    {u"clGray", 0x808080},
               {u"clNavy", 0x800000}, {u"255", 255},           {u"$FF00", 0xFF00},
               {u"bogus", clNone},    {u"", clNone},           {u"clNone", clNone}};
  for (const auto& c : cases) {
    EXPECT_EQ(StringToColorDef(c.Text), c.Expected) << platform::rtl::StringToUtf8(c.Text);
  }
  EXPECT_EQ(ColorToQColor(clRed), QColor(255, 0, 0));
  EXPECT_EQ(QColorToColor(QColor(1, 2, 3)), RGB(1, 2, 3));
}

TEST(Graphics, MulDivRoundsHalvesAwayFromZero) {
  // 255 * 50 / 100 is 127.5, which goes to 128, and the negative value mirrors it to -128.
  EXPECT_EQ(MulDiv(255, 50, 100), 128);
  EXPECT_EQ(MulDiv(-255, 50, 100), -128);
  EXPECT_EQ(MulDiv(10, 1, 3), 3);
  EXPECT_EQ(MulDiv(9, 96, 72), 12);
  // A zero divisor yields -1 instead of a division fault.
  EXPECT_EQ(MulDiv(1, 1, 0), -1);
}

TEST(Clipboard, FormatsAreAddedBesideEachOther) {
  ClearClipboard();
  SetClipboardText(u"Text äöü");
  // Neither this nor the HTML call below may replace what is already there; the three reads
  // afterwards check each format.
  AddClipboardFormat(QStringLiteral("HTML Format"), QByteArray("Version:1.0"));
  SetClipboardHtml(u"<b>x</b>");
  EXPECT_EQ(ClipboardText(), u"Text äöü");
  EXPECT_EQ(ClipboardFormat(QStringLiteral("HTML Format")), QByteArray("Version:1.0"));
  EXPECT_EQ(ClipboardFormat(QStringLiteral("text/html")), QByteArray("<b>x</b>"));
  ClearClipboard();
  EXPECT_FALSE(ClipboardHasFormat(QStringLiteral("HTML Format")));
  EXPECT_EQ(ClipboardText(), u"");
}

}  // namespace
