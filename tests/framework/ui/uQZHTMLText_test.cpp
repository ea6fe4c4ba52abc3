// The HTML text control: sizing, scrolling, links, screenshots of each style
// and icon, and the clipboard envelope.
#include "framework/ui/uQZHTMLText.h"

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QScrollBar>
#include <QTest>
#include <QToolTip>
#include <QWheelEvent>

#include "platform/rtl/Exception.h"
#include "platform/ui/Clipboard.h"
#include "tests/platform/ui/UiTestSupport.h"

namespace {
namespace html_text {

using namespace framework;
using platform::ui::TMessageBoxScript;

std::string Show(const String& s) { return platform::rtl::StringToUtf8(s); }

class HTMLTextTest : public testing::Test {
 protected:
  // Child controls inherit the form's font, so it is fixed before the first one is made; wrapping,
  // heights and link positions would otherwise follow the desktop's default font.
  HTMLTextTest() {
    FForm.resize(400, 300);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(9);
    FForm.setFont(font);
  }

  // A control on the form, shown and painted, so that links are placed.
  TQZHTMLText& Make(StringView html) {
    auto* control = new TQZHTMLText(&FForm);  // owned by the form
    control->move(10, 10);
    control->resize(220, 17);
    control->SetText(html);
    FForm.show();
    control->show();
    QCoreApplication::processEvents();
    control->repaint();
    return *control;
  }

  // Integer midpoint in the control's own coordinates: Left 40 and Right 61 give x = 50. The
  // rectangles are placed by painting, so the control must have been painted and index must be
  // below LinkRects().Count().
  static QPoint LinkCentre(const TQZHTMLText& control, size_t index) {
    const TRect& r = control.Parser().LinkRects().Items(index).FRect;
    return {(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2};
  }

  // Deletes its child controls when the fixture goes, so a reference from Make holds to the end of
  // the test unless the test deletes the control itself, as the screenshot test does.
  QWidget FForm;
};

TEST_F(HTMLTextTest, DefaultsAndAutoSize) {
  TQZHTMLText loose;
  EXPECT_EQ(Show(loose.Text()), "HTMLText");
  EXPECT_TRUE(loose.AutoSize());
  EXPECT_FALSE(loose.AutoScroll());
  EXPECT_EQ(loose.Style(), TQZHTMLTextStyle::htsStandard);

  TQZHTMLText& empty = Make(u"");
  EXPECT_GE(empty.width(), 12);
  EXPECT_GE(empty.height(), 12);

  TQZHTMLText& grows = Make(u"Ein längerer Text, der in dieser Breite auf mehrere Zeilen umbrochen wird.");
  EXPECT_GT(grows.height(), 17 * 2);
  const int tall = grows.height();
  grows.SetText(u"kurz");
  EXPECT_LT(grows.height(), tall);
  EXPECT_EQ(Show(grows.GetPlainText()), "kurz");
}

TEST_F(HTMLTextTest, LinesReplaceTheTextWhenUsed) {
  TQZHTMLText& control = Make(u"<b>Text</b>");
  platform::rtl::TStringList lines;
  lines.Add(u"<i>eins</i>");
  lines.Add(u"zwei");
  control.SetLines(lines);
  EXPECT_EQ(Show(control.GetPlainText()), "Text");
  control.SetUseLines(true);
  // Lines are joined with nothing between them, so the two run together and the third line below
  // brings its own leading blank.
  EXPECT_EQ(Show(control.GetPlainText()), "einszwei");
  control.Lines().Add(u" drei");
  EXPECT_EQ(Show(control.GetPlainText()), "einszwei drei");
}

TEST_F(HTMLTextTest, ScrollRangeIsTheOverflowCappedAt32767) {
  TQZHTMLText& control = Make(u"eins<br>zwei<br>drei<br>vier<br>fünf<br>sechs");
  // Auto-sizing grows the height with the text, so it is switched off before the fixed height of
  // 40 is set; otherwise the six lines would leave no overflow to scroll.
  control.SetAutoSize(false);
  control.resize(200, 40);
  control.SetAutoScroll(true);
  const int content = control.HTMLDrawRect().Height();
  EXPECT_TRUE(control.VerScrollBarVisible());
  EXPECT_EQ(control.VMax(), content - 40);
  // A tenth of the overflow, rounded down but at least 1: an overflow of 57 gives steps of 5, one
  // of 19 or of 6 gives 1.
  EXPECT_EQ(control.VSmallChange(), std::max(1, (content - 40) / 10 < 2 ? 1 : (content - 40) / 10));

  // The pixel delta is empty and the angle delta is -15, which has to scroll down by 15 pixels, or
  // to VMax if the overflow is smaller.
  QWheelEvent wheel(QPointF(5, 5), control.mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -15),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&control, &wheel);
  EXPECT_EQ(control.VPosition(), std::min(15, control.VMax()));

  auto* bar = control.findChild<QScrollBar*>();
  ASSERT_NE(bar, nullptr);
  // Going to the minimum first removes the offset left by the wheel, so the sums expected after
  // the single step and the page step start at 0.
  bar->triggerAction(QAbstractSlider::SliderToMinimum);
  EXPECT_EQ(control.VPosition(), 0);
  bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_EQ(control.VPosition(), control.VSmallChange());
  bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(control.VPosition(), std::min(control.VMax(), control.VSmallChange() + control.VLargeChange()));
  bar->triggerAction(QAbstractSlider::SliderToMaximum);
  EXPECT_EQ(control.VPosition(), control.VMax());

  String huge;
  // The cap is 32767, so 3000 lines reach it once a line is 11 pixels high: 33000 less the visible
  // 40 is 32960.
  for (int i = 0; i < 3000; ++i) huge += u"Zeile<br>";
  control.SetText(huge);
  EXPECT_EQ(control.VMax(), TQZCustomHTMLText::kMaxScrollRange);

  control.SetAutoScroll(false);
  EXPECT_EQ(control.VMax(), 0);
  EXPECT_FALSE(control.VerScrollBarVisible());
}

TEST_F(HTMLTextTest, ScrollParamsOutOfRangeRaiseTheGermanError) {
  TQZHTMLText& control = Make(u"x");
  try {
    // The arguments are position, minimum and maximum. A minimum of 5 above a maximum of 1 is an
    // error, while a position outside a proper range is clamped: below, 99 becomes 10 and -4
    // becomes 0.
    control.SetScrollParams(0, 5, 1);
    FAIL() << "no error";
  } catch (const platform::rtl::EInvalidOperation& e) {
    EXPECT_EQ(Show(e.Message()), "Eigenschaft Scrollbar außerhalb des zulässigen Bereichs");
  }
  control.SetScrollParams(99, 0, 10);
  EXPECT_EQ(control.VPosition(), 10);
  control.SetScrollParams(-4, 0, 10);
  EXPECT_EQ(control.VPosition(), 0);
}

TEST_F(HTMLTextTest, ClickOnLinkFiresOnceAndNeverWhenDisabled) {
  TQZHTMLText& control = Make(u"Bitte <a href=\"ziel\" title=\"Zum Ziel\">hier</a> klicken");
  std::vector<String> clicks;
  control.OnClickLink = [&](TQZCustomHTMLText& sender, const String& link) {
    EXPECT_EQ(&sender, &control);
    clicks.push_back(link);
  };
  ASSERT_EQ(control.Parser().LinkRects().Count(), 1u);
  const QPoint link = LinkCentre(control, 0);
  QTest::mouseClick(&control, Qt::LeftButton, Qt::NoModifier, link);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(Show(clicks[0]), "ziel");

  QTest::mouseClick(&control, Qt::LeftButton, Qt::NoModifier, QPoint(1, 1));  // beside the link
  EXPECT_EQ(clicks.size(), 1u);

  control.setEnabled(false);
  control.repaint();
  QTest::mouseClick(&control, Qt::LeftButton, Qt::NoModifier, link);
  EXPECT_EQ(clicks.size(), 1u);
}

TEST_F(HTMLTextTest, LinksShowTheHandCursorAndTheirTitleAsHint) {
  TQZHTMLText& control = Make(u"Bitte <a href=\"ziel\" title=\"Zum Ziel\">hier</a> klicken");
  const QPoint link = LinkCentre(control, 0);
  QTest::mouseMove(&control, link);
  EXPECT_EQ(control.cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(&control, QPoint(1, 1));
  EXPECT_EQ(control.cursor().shape(), Qt::ArrowCursor);

  // The case without a hint comes first because QToolTip::text() is global to the application: a
  // hint already on display would make the check for empty text fail.
  control.SetShowHint(false);
  QHelpEvent hidden(QEvent::ToolTip, link, control.mapToGlobal(link));
  QCoreApplication::sendEvent(&control, &hidden);
  EXPECT_TRUE(QToolTip::text().isEmpty());

  control.SetShowHint(true);
  QHelpEvent overLink(QEvent::ToolTip, link, control.mapToGlobal(link));
  QCoreApplication::sendEvent(&control, &overLink);
  EXPECT_EQ(QToolTip::text(), QStringLiteral("Zum Ziel"));
  QToolTip::hideText();
}

TEST_F(HTMLTextTest, AFailingLinkHandlerShowsTheErrorBox) {
  TQZHTMLText& control = Make(u"<a href=x>los</a>");
  control.OnClickLink = [](TQZCustomHTMLText&, const String&) {
    throw platform::rtl::EConvertError(u"Ungültige Eingabe");
  };
  QString shown;
  TMessageBoxScript::SetOnShow([&](QWidget& box) { shown = qobject_cast<QMessageBox*>(&box)->text(); });
  // The answer is queued before the click, because the box opens inside mouseClick and the call
  // returns once the box has been answered.
  TMessageBoxScript::QueueAnswer(platform::ui::mrOk);
  QTest::mouseClick(&control, Qt::LeftButton, Qt::NoModifier, LinkCentre(control, 0));
  // The callback holds a reference to the local variable shown, so it must be removed before the
  // test returns.
  TMessageBoxScript::SetOnShow(nullptr);
  EXPECT_EQ(shown, QStringLiteral("Ungültige Eingabe"));
  EXPECT_EQ(TMessageBoxScript::PendingAnswers(), 0u);
}

TEST_F(HTMLTextTest, ScreenshotsOfEachStyleAndIcon) {
  const struct {
    TQZHTMLTextStyle Style;
    const char* Name;
  } styles[] = {{TQZHTMLTextStyle::htsStandard, "standard"},
                {TQZHTMLTextStyle::htsFill, "fill"},
                {TQZHTMLTextStyle::htsFillGradient, "gradient"}};
  const struct {
    TQZHTMLTextImage Image;
    const char* Name;
    QRgb Expected;  // the icon's main colour, 0 for none
    QPoint Probe;   // a point of the icon in that colour
  } images[] = {{TQZHTMLTextImage::htiNone, "none", 0, {}},
                {TQZHTMLTextImage::htiInformation, "info", qRgb(0x35, 0x7A, 0xD8), {3, 8}},
                {TQZHTMLTextImage::htiWarning, "warning", qRgb(0xF5, 0xC2, 0x11), {4, 12}},
                {TQZHTMLTextImage::htiError, "error", qRgb(0xD9, 0x2B, 0x2B), {3, 8}}};
  for (const auto& style : styles) {
    for (const auto& image : images) {
      SCOPED_TRACE(std::string(style.Name) + "_" + image.Name);
      TQZHTMLText& control = Make(
          u"<h2>Überschrift</h2>Ein <b>fetter</b>, ein <i>schräger</i> und ein "
          u"<font color=clRed>roter</font> Text mit <a href=x title=Hinweis>Verweis</a>."
          u"<ul><li>Punkt eins</li><li>Punkt zwei</li></ul><hr>x<sup>2</sup> H<sub>2</sub>O");
      control.SetColor(platform::ui::RGB(0x40, 0x80, 0xC0));
      control.SetStyle(style.Style);
      control.SetImage(image.Image);
      control.repaint();
      const QString name = QStringLiteral("htmltext_%1_%2").arg(style.Name, image.Name);
      qvl_ui_test::SaveScreenshot(control, name);
      const QImage shot = control.grab().toImage();
      // The framed styles move the content in by 3 pixels on each side, the standard style does
      // not. The information icon's probe (3, 8) is therefore read at (6, 11) in a filled control,
      // whose least height is 16 + 6 = 22.
      const int side = style.Style == TQZHTMLTextStyle::htsStandard ? 0 : 3;
      if (image.Expected != 0) {
        // The icon sits in the margin corner.
        const QRgb centre = shot.pixel(side + image.Probe.x(), side + image.Probe.y());
        EXPECT_EQ(centre, image.Expected);
        EXPECT_GE(control.height(), 16 + 2 * side);
      }
      if (style.Style != TQZHTMLTextStyle::htsStandard) {
        // A one-pixel frame in the shadow colour.
        EXPECT_EQ(shot.pixel(0, shot.height() / 2),
                  platform::ui::ColorToQColor(platform::ui::clBtnShadow).rgb());
      }
      // Make puts each control at the same place on the form, so without this the twelve
      // combinations would pile up there; deleting a child also takes it off its parent's list.
      delete &control;
    }
  }
}

TEST_F(HTMLTextTest, ImageListImageWidensTheLeftMargin) {
  platform::ui::TImageList images(20, 20);
  QPixmap green(20, 20);
  green.fill(Qt::green);
  images.Add(green);
  TQZHTMLText& control = Make(u"<a href=x>Text</a>");
  const int plainLeft = control.Parser().LinkRects().Items(0).FRect.Left;
  control.SetImages(&images);
  control.SetImageIndex(0);
  control.SetImage(TQZHTMLTextImage::htiImageList);
  control.repaint();
  // The image takes its own width of 20 plus 10 pixels of space, so the text starts 30 further
  // right.
  EXPECT_EQ(control.Parser().LinkRects().Items(0).FRect.Left, plainLeft + 30);
  EXPECT_GE(control.height(), 20);
  qvl_ui_test::SaveScreenshot(control, QStringLiteral("htmltext_imagelist"));
  EXPECT_EQ(control.grab().toImage().pixel(5, 5), qRgb(0, 255, 0));
}

// The four numbers of the envelope's header.
struct Envelope {
  size_t StartHTML, EndHTML, StartFragment, EndFragment;
};

// Finds each name and reads the ten digits behind it, so 0000000105 gives 105. The colon belongs
// to the search text: it tells the header field from the fragment marker in the HTML. A missing
// name is recorded as a failure, but reading goes on.
Envelope ReadEnvelope(const QByteArray& data) {
  auto number = [&](const char* name) {
    const qsizetype at = data.indexOf(name);
    EXPECT_GE(at, 0) << name;
    const QByteArray digits = data.mid(at + qsizetype(strlen(name)), 10);
    EXPECT_EQ(digits.size(), 10);
    for (const char c : digits) EXPECT_TRUE(c >= '0' && c <= '9') << name;
    return static_cast<size_t>(digits.toULongLong());
  };
  return {number("StartHTML:"), number("EndHTML:"), number("StartFragment:"), number("EndFragment:")};
}

TEST(HTMLClipboardData, HeaderLengthIsKeptAndEachOffsetPointsAtItsMarker) {
  // Each placeholder is ten characters long, as wide as the ten digits that replace it, so filling
  // in the numbers moves no offset. The lines take 13 + 22 + 20 + 26 + 24 = 105 bytes, which is
  // the StartHTML expected below.
  const std::string placeholderHeader =
      "Version:1.0\r\nStartHTML:$html10000\r\nEndHTML:$html20000\r\n"
      "StartFragment:$frag10000\r\nEndFragment:$frag20000\r\n";
  // An empty fragment, one with multi-byte characters and one inside other markup. Offsets count
  // UTF-8 bytes: the second fragment has 14 characters but 18 bytes, so with markers of 20 and 18
  // bytes EndHTML is 105 + 20 + 18 + 18 = 161. In the third, StartFragment is 111 and differs from
  // StartHTML.
  for (const String& html : {String(u"<!--StartFragment--><!--EndFragment-->"),
                            String(u"<!--StartFragment-->Grüße <b>€</b><!--EndFragment-->"),
                            String(u"<html><!--StartFragment-->x<!--EndFragment--></html>")}) {
    const QByteArray data = QByteArray::fromStdString(BuildHTMLClipboardData(html));
    const Envelope e = ReadEnvelope(data);
    EXPECT_EQ(e.StartHTML, placeholderHeader.size());
    EXPECT_TRUE(data.left(qsizetype(e.StartHTML)).endsWith("\r\n"));
    EXPECT_EQ(e.EndHTML, static_cast<size_t>(data.size()));
    EXPECT_EQ(data.mid(qsizetype(e.StartHTML)), QByteArray::fromStdString(platform::rtl::StringToUtf8(html)));
    EXPECT_TRUE(data.mid(qsizetype(e.StartFragment)).startsWith("<!--StartFragment-->"));
    EXPECT_TRUE(data.left(qsizetype(e.EndFragment)).endsWith("<!--EndFragment-->"));
  }
}

TEST_F(HTMLTextTest, CopyPutsPlainTextTheEnvelopeAndBareHtml) {
  TQZHTMLText& control = Make(u"<B>Grüße</B><br>an  alle &amp; jeden");
  platform::ui::SetClipboardText(u"alt");
  control.CopyToClipBoard();
  // The break becomes CR LF, the double blank shrinks to one and the entity is decoded. The old
  // clipboard text set above cannot pass for a successful copy.
  EXPECT_EQ(Show(platform::ui::ClipboardText()), "Grüße\r\nan alle & jeden");
  const QByteArray data = platform::ui::ClipboardFormat(QStringLiteral("HTML Format"));
  const Envelope e = ReadEnvelope(data);
  // The HTML form has lower-case tags and a single blank too, but keeps the ampersand escaped,
  // unlike the plain text.
  EXPECT_EQ(data.mid(qsizetype(e.StartFragment)),
            QByteArray("<!--StartFragment--><b>Grüße</b><br>an alle &amp; jeden<!--EndFragment-->"));
  EXPECT_EQ(e.EndFragment, static_cast<size_t>(data.size()));
  EXPECT_EQ(platform::ui::ClipboardFormat(QStringLiteral("text/html")), data.mid(qsizetype(e.StartHTML)));
}

// Each channel moves the given percentage of its distance to 255, rounded to the nearest whole
// number. At 35 percent, 10 gains 245 * 0.35 = 85.75, so 86; 20 gains 82.25, so 82; 30 gains
// 78.75, so 79. White stays white, and 100 percent turns any colour white.
TEST(HTMLTextHelpers, LightenColor) {
  using platform::ui::RGB;
  EXPECT_EQ(LightenColor(RGB(0, 0, 0), 50), RGB(128, 128, 128));
  EXPECT_EQ(LightenColor(RGB(255, 255, 255), 80), RGB(255, 255, 255));
  EXPECT_EQ(LightenColor(RGB(100, 200, 0), 0), RGB(100, 200, 0));
  EXPECT_EQ(LightenColor(RGB(100, 200, 0), 100), RGB(255, 255, 255));
  EXPECT_EQ(LightenColor(RGB(10, 20, 30), 35), RGB(10 + 86, 20 + 82, 30 + 79));
}

}  // namespace html_text
}  // namespace
