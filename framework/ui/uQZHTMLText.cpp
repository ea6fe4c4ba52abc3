// The HTML text control, its clipboard export and the colour helpers.
#include "framework/ui/uQZHTMLText.h"

#include <algorithm>

#include <QCursor>
#include <QEvent>
#include <QHelpEvent>
#include <QImage>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QToolTip>
#include <QWheelEvent>

#include "platform/rtl/Exception.h"
#include "platform/ui/Clipboard.h"
#include "platform/ui/QtText.h"
#include "platform/ui/UiApplication.h"

namespace framework {

using platform::ui::HandleExceptions;

namespace {

// Keeps an HTML text parsed in FHTMLParser and derives size, scroll range and painting from it.
// Changing the text or the lines leads to UpdateHTML, which re-parses, measures through
// CalcHTMLRect, resizes the widget in auto-size mode and refreshes the scroll range. Painting lays
// the same runs out again, shifted by the scroll position, and the mouse and tooltip handlers look
// points up in the parser's link rectangles. FLruClientRect caches the last measured client area,
// so a setter that affects the size must clear FHasLruClientRect before it calls UpdateAutoSize.
constexpr int kFillMargin = 3;
constexpr int kSystemIconMargin = 24;
constexpr int kSystemIconSize = 16;
constexpr int kMinContentSize = 12;
constexpr char16_t kHTMLFormat[] = u"HTML Format";
constexpr char kStartMarker[] = "<!--StartFragment-->";
constexpr char kEndMarker[] = "<!--EndFragment-->";

using platform::ui::ToQString;

const char16_t* IconResource(TQZHTMLTextImage image) {
  switch (image) {
    case TQZHTMLTextImage::htiInformation: return u"uQZHTMLText_PNG_Info";
    case TQZHTMLTextImage::htiWarning: return u"uQZHTMLText_PNG_Warning";
    case TQZHTMLTextImage::htiError: return u"uQZHTMLText_PNG_Error";
    default: return nullptr;
  }
}

// Replaces a ten-character placeholder by a ten-digit number.
void PutNumber(std::string& data, std::string_view placeholder, size_t value) {
  // Padding to the placeholder's width keeps every later byte in place, so offsets computed
  // beforehand stay valid: 105 becomes 0000000105. A missing placeholder leaves the data
  // unchanged.
  const size_t at = data.find(placeholder);
  if (at == std::string::npos) return;
  std::string digits = std::to_string(value);
  digits.insert(0, placeholder.size() - std::min(placeholder.size(), digits.size()), '0');
  data.replace(at, placeholder.size(), digits);
}

}  // namespace

// ---------------------------------------------------------------------------
// Lines

TQZHTMLTextStrings::TQZHTMLTextStrings(TQZCustomHTMLText& aOwner) : FQZHTMLText(aOwner) {
  // The callback holds a plain reference to the control, so the control's destructor clears it
  // before the lines go away.
  OnChange = [this](platform::rtl::TStringList&) { FQZHTMLText.LinesChanged(); };
}

// ---------------------------------------------------------------------------
// Control

TQZCustomHTMLText::TQZCustomHTMLText(QWidget* AOwner) : QWidget(AOwner) {
  FLines = std::make_unique<TQZHTMLTextStrings>(*this);
  resize(65, 17);
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);
  UpdateHTML();
}

TQZCustomHTMLText::~TQZCustomHTMLText() {
  // The lines must not call back into a control being destroyed.
  FLines->OnChange = nullptr;
}

void TQZCustomHTMLText::SetText(StringView value) {
  // While UseLines is on, a new value is stored, but UpdateHTML goes on reading the lines.
  if (value == FText) return;
  FText = value;
  UpdateHTML();
}

void TQZCustomHTMLText::SetLines(const platform::rtl::TStringList& value) {
  // The control's own list has nothing to copy, so the text is only read again.
  if (&value == FLines.get()) {
    UpdateHTML();
  } else {
    FLines->Assign(value);  // reports the change, which re-reads the text
  }
}

void TQZCustomHTMLText::SetUseLines(bool value) {
  if (value == FUseLines) return;
  FUseLines = value;
  UpdateHTML();
}

void TQZCustomHTMLText::SetAutoSize(bool value) {
  FAutoSize = value;
  // Without this, UpdateAutoSize would return early because the client area has not changed since
  // the last measurement.
  FHasLruClientRect = false;
  UpdateAutoSize();
}

void TQZCustomHTMLText::SetStyle(TQZHTMLTextStyle value) {
  FStyle = value;
  // The style decides the margins and with them the measured size.
  FHasLruClientRect = false;
  UpdateAutoSize();
  update();
}

void TQZCustomHTMLText::SetImage(TQZHTMLTextImage value) {
  FImage = value;
  // An icon or image widens the left margin and sets a minimum height, so the size is measured
  // afresh.
  FHasLruClientRect = false;
  UpdateAutoSize();
  update();
}

void TQZCustomHTMLText::SetImages(TImageList* value) {
  FImages = value;
  FHasLruClientRect = false;
  UpdateAutoSize();
  update();
}

void TQZCustomHTMLText::SetImageIndex(int32_t value) {
  FImageIndex = value;
  FHasLruClientRect = false;
  UpdateAutoSize();
  update();
}

void TQZCustomHTMLText::SetCenterHorizontal(bool value) {
  // Centring shifts only the painted area and never the measured size, so a repaint is enough.
  FCenterHorizontal = value;
  update();
}

void TQZCustomHTMLText::SetCenterVertical(bool value) {
  FCenterVertical = value;
  update();
}

void TQZCustomHTMLText::SetAlign(TAlign value) {
  FAlign = value;
  // CalcHTMLRect takes the width, the height or both from the widget instead of the text,
  // depending on the alignment.
  FHasLruClientRect = false;
  UpdateAutoSize();
}

void TQZCustomHTMLText::SetColor(platform::ui::TColor value) {
  FColor = value;
  update();
}

void TQZCustomHTMLText::SetAutoScroll(bool value) {
  if (value == FAutoScroll) return;
  FAutoScroll = value;
  // The bar is created on first use and then kept; turning scrolling off only hides it.
  if (FAutoScroll && !FScrollBar) {
    FScrollBar = new QScrollBar(Qt::Vertical, this);  // owned by this widget
    FScrollBar->hide();
    QObject::connect(FScrollBar, &QScrollBar::valueChanged, this, [this](int position) {
      // Qt does not support exceptions leaving slots or event handlers, so the bodies of these run
      // inside HandleExceptions.
      HandleExceptions([&] {
        // SetScrollParams moves the bar itself; only movements from outside it may feed back into
        // the scroll state.
        if (FInScrollUpdate) return;
        SetScrollParams(position, FVMin, FVMax);
      });
    });
  }
  // While scrolling, the control paints its whole background itself.
  setAutoFillBackground(FAutoScroll);
  FVPosition = 0;
  UpdateScrollRange();
  update();
}

void TQZCustomHTMLText::LinesChanged() { UpdateHTML(); }

TRect TQZCustomHTMLText::ClientRect() const {
  int width = this->width();
  // A visible bar takes its width from the text area: a 100 pixel widget with a 17 pixel bar
  // leaves 83.
  if (FScrollBar && FAutoScroll && FVerScrollBarVisible) width -= FScrollBar->sizeHint().width();
  return {0, 0, std::max(0, width), height()};
}

TRect TQZCustomHTMLText::Margins() const {
  const int side = FStyle == TQZHTMLTextStyle::htsStandard ? 0 : kFillMargin;
  TRect margins{side, side, side, side};
  if (FImage == TQZHTMLTextImage::htiImageList) {
    // The gap beside the image is half its width: a 16 pixel image in a fill style gives 3 + 16 +
    // 8 = 27.
    if (FImages) margins.Left += FImages->Width() + FImages->Width() / 2;
  } else if (FImage != TQZHTMLTextImage::htiNone) {
    margins.Left += kSystemIconMargin;
  }
  return margins;
}

void TQZCustomHTMLText::UpdateHTML() {
  const String source = FUseLines ? FLines->Text() : FText;
  // Must be compared before SetText replaces the parser's stored text.
  const bool changed = source != FHTMLParser.Text();
  FHTMLParser.SetText(source);
  if (changed) {
    // Screen readers and scripted drivers read what the control shows.
    setAccessibleDescription(QString::fromStdU16String(FHTMLParser.GetPlainText()));
    FHasLruClientRect = false;
    // Called for its side effect: it refreshes FHTMLDrawRect, which painting needs for centring
    // even when auto-size is off.
    if (HasParent()) CalcHTMLRect();
  }
  UpdateAutoSize();
  if (HasParent()) UpdateScrollRange();
  update();
}

TRect TQZCustomHTMLText::CalcHTMLRect() {
  TRect result = ClientRect();
  // DrawToCanvas grows the bottom down to the content, so the measurement starts from zero height.
  result.Bottom = result.Top;
  const TRect margins = Margins();
  // Measured on an image with the widget's resolution, so that fonts scale
  // as they do on screen.
  QImage device(1, 1, QImage::Format_ARGB32_Premultiplied);
  // An inch is 0.0254 metres, so 96 dpi becomes 3780 dots per metre.
  device.setDotsPerMeterX(qRound(logicalDpiX() / 0.0254));
  device.setDotsPerMeterY(qRound(logicalDpiY() / 0.0254));
  {
    QPainter canvas(&device);
    canvas.setFont(font());
    FHTMLParser.DrawToCanvas(result, canvas, margins, isEnabled(), true, 0, 1.0);
  }
  // Holds the extent of the text alone. It is taken before the minimum sizes and the alignment
  // below alter the result, since paintEvent centres by it.
  FHTMLDrawRect = {0, 0, result.Width() - margins.Left - margins.Right,
                   result.Height() - margins.Top - margins.Bottom};
  // Text shorter than the image must not cut the image off.
  if (FImage == TQZHTMLTextImage::htiImageList && FImages) {
    result.Bottom = std::max(result.Bottom, result.Top + FImages->Height() + margins.Top + margins.Bottom);
  } else if (FImage != TQZHTMLTextImage::htiNone && FImage != TQZHTMLTextImage::htiImageList) {
    result.Bottom = std::max(result.Bottom, result.Top + margins.Top + margins.Bottom + kSystemIconSize);
  }
  result.Bottom = std::max(result.Bottom, kMinContentSize);
  result.Right = std::max(result.Right, kMinContentSize);
  // Top and bottom alignment keep the widget's width and take only the height from the text; left
  // and right do the reverse, and client alignment keeps both.
  if (FAlign == TAlign::alTop || FAlign == TAlign::alBottom || FAlign == TAlign::alClient) {
    result.Right = result.Left + width();
  }
  if (FAlign == TAlign::alLeft || FAlign == TAlign::alRight || FAlign == TAlign::alClient) {
    result.Bottom = result.Top + height();
  }
  return result;
}

void TQZCustomHTMLText::UpdateAutoSize() {
  if (!FAutoSize) return;
  const TRect client = ClientRect();
  if (FHasLruClientRect && client == FLruClientRect) return;
  const TRect measured = CalcHTMLRect();
  // On a visible widget this delivers resizeEvent before returning, which enters this method
  // again; the recursion ends once the measured size equals the current one.
  resize(measured.Right, measured.Bottom);
  // Read again after the resize, so that the next call with the same client area returns early.
  FLruClientRect = ClientRect();
  FHasLruClientRect = true;
}

void TQZCustomHTMLText::UpdateScrollRange() {
  if (!HasParent()) return;
  // The range is the part of the content that does not fit: 300 pixels of content in a 200 pixel
  // area give 100.
  UpdateScrollRange(CalcHTMLRect().Height() - ClientRect().Height());
}

void TQZCustomHTMLText::UpdateScrollRange(int32_t a) {
  if (!HasParent()) return;
  if (!FAutoScroll) a = 0;
  if (a > 0) {
    // An overflow of 100 gives steps of 10 and 20; one of 19 gives 1 and 3. Without overflow the
    // previous steps stay.
    FVSmallChange = a / 10 < 2 ? 1 : a / 10;
    FVLargeChange = a / 5;
  }
  // Content that fits gives a negative overflow and so a maximum of 0, which hides the bar.
  const int32_t maximum = std::max(0, std::min(a, kMaxScrollRange));
  SetScrollParams(FVPosition, 0, maximum);
}

void TQZCustomHTMLText::SetScrollParams(int32_t aPosition, int32_t aMin, int32_t aMax) {
  // Checked before any field is written, so a rejected call leaves the scroll state as it was.
  if (aMax < aMin) {
    throw platform::rtl::EInvalidOperation(u"Eigenschaft Scrollbar außerhalb des zulässigen Bereichs");
  }
  FVMin = aMin;
  FVMax = aMax;
  // Callers may pass positions beyond either end, as the wheel handler does.
  FVPosition = std::clamp(aPosition, aMin, aMax);
  FVerScrollBarVisible = aMax > 0;
  if (FScrollBar) {
    // Setting the range or value can emit valueChanged, which would otherwise re-enter this method
    // while the bar is half updated.
    FInScrollUpdate = true;
    FScrollBar->setRange(FVMin, FVMax);
    FScrollBar->setValue(FVPosition);
    FScrollBar->setSingleStep(FVSmallChange);
    // FVLargeChange is 0 for an overflow below 5, hence the lower bound of one.
    FScrollBar->setPageStep(std::max(1, FVLargeChange));
    FInScrollUpdate = false;
    PlaceScrollBar();
  }
  update();
}

void TQZCustomHTMLText::PlaceScrollBar() {
  if (!FScrollBar) return;
  const int barWidth = FScrollBar->sizeHint().width();
  // The bar stands at the right edge over the full height: with a width of 200 and a bar of 17 it
  // starts at 183.
  FScrollBar->setGeometry(width() - barWidth, 0, barWidth, height());
  FScrollBar->setVisible(FAutoScroll && FVerScrollBarVisible);
}

void TQZCustomHTMLText::DoClickLink(const String& aLink) {
  if (isEnabled() && OnClickLink) {
    // The arrow stays until the next mouse move chooses the cursor again.
    setCursor(Qt::ArrowCursor);
    OnClickLink(*this, aLink);
  }
}

void TQZCustomHTMLText::paintEvent(QPaintEvent*) {
  HandleExceptions([&] {
    QPainter canvas(this);
    const TRect client = ClientRect();
    const TRect margins = Margins();
    // Leaves a one pixel border free for the frame drawn last.
    const QRect inner = client.ToQRect().adjusted(1, 1, -1, -1);
    if (FStyle == TQZHTMLTextStyle::htsFill) {
      canvas.fillRect(inner, platform::ui::ColorToQColor(FColor));
    } else if (FStyle == TQZHTMLTextStyle::htsFillGradient) {
      // With a split of 1 the first gradient covers just the top pixel row, and the second fills
      // the rest.
      DrawGradientPanel(canvas, FColor, TRect::FromQRect(inner), 1);
    }
    const int side = FStyle == TQZHTMLTextStyle::htsStandard ? 0 : kFillMargin;
    if (FImage == TQZHTMLTextImage::htiImageList) {
      if (FImages) FImages->Draw(canvas, client.Left + side, client.Top + margins.Top, FImageIndex, isEnabled());
    } else if (const char16_t* resource = IconResource(FImage)) {
      canvas.drawPixmap(client.Left + side, client.Top + margins.Top, platform::ui::LoadPngResource(resource));
    }
    // A copy, because DrawToCanvas changes the rectangle it is given.
    TRect area = client;
    if (FCenterHorizontal) {
      // Both edges move together, so the layout width stays the same: a 120 pixel text in a 200
      // pixel area moves by 40.
      const int shift = (client.Width() - FHTMLDrawRect.Width()) / 2;
      area.Left += shift;
      area.Right += shift;
    }
    // Once the bar shows, the scroll position alone decides where the text starts.
    if (FCenterVertical && (!FAutoScroll || !FVerScrollBarVisible)) {
      const int shift = (client.Height() - FHTMLDrawRect.Height()) / 2;
      area.Top += shift;
      area.Bottom += shift;
    }
    canvas.setFont(font());
    canvas.setPen(palette().color(QPalette::WindowText));
    // The negative offset moves the content up: at position 30 it starts 30 pixels higher.
    FHTMLParser.DrawToCanvas(area, canvas, margins, isEnabled(), false, -FVPosition, 1.0);
    if (FStyle != TQZHTMLTextStyle::htsStandard) {
      canvas.setBrush(Qt::NoBrush);
      canvas.setPen(QPen(platform::ui::ColorToQColor(platform::ui::clBtnShadow), 1));
      // A one pixel pen draws the right and bottom edges just outside the rectangle, so it is
      // shrunk to keep them visible.
      canvas.drawRect(client.ToQRect().adjusted(0, 0, -1, -1));
    }
  });
}

void TQZCustomHTMLText::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  HandleExceptions([&] {
    // Size comes first, because the scroll range depends on the client height that results.
    UpdateAutoSize();
    UpdateScrollRange();
    // Needed here as well, since UpdateScrollRange returns before placing the bar when there is no
    // parent.
    PlaceScrollBar();
  });
}

void TQZCustomHTMLText::mouseReleaseEvent(QMouseEvent* event) {
  bool handled = false;
  HandleExceptions([&] {
    const int index = FHTMLParser.LinkRects().Find(event->position().toPoint());
    // A release of whichever button over a link counts as a click and is not passed to the base
    // class.
    if (index >= 0) {
      handled = true;
      DoClickLink(FHTMLParser.LinkRects().Items(static_cast<size_t>(index)).FLink);
    }
    if (event->button() == Qt::LeftButton && isVisible() && isEnabled() && !hasFocus()) setFocus();
  });
  if (!handled) QWidget::mouseReleaseEvent(event);
}

void TQZCustomHTMLText::mouseMoveEvent(QMouseEvent* event) {
  HandleExceptions([&] {
    FHitTest = event->position().toPoint();
    if (isEnabled() && FHTMLParser.LinkRects().Find(FHitTest) >= 0) {
      setCursor(Qt::PointingHandCursor);
    } else {
      unsetCursor();
    }
  });
  QWidget::mouseMoveEvent(event);
}

void TQZCustomHTMLText::wheelEvent(QWheelEvent* event) {
  // Turning the wheel away from the user gives a positive delta and so moves towards the top; a
  // usual notch is 120, scrolled here as 120 pixels.
  HandleExceptions([&] { SetScrollParams(FVPosition - event->angleDelta().y(), FVMin, FVMax); });
  event->accept();
}

void TQZCustomHTMLText::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  HandleExceptions([&] {
    if (event->type() == QEvent::FontChange) {
      // The text is the same after a font change, so UpdateHTML would not drop the cached area
      // itself.
      FHasLruClientRect = false;
      UpdateHTML();
    } else if (event->type() == QEvent::EnabledChange) {
      update();
    }
  });
}

bool TQZCustomHTMLText::event(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QWidget::event(event);
  bool handled = true;
  HandleExceptions([&] {
    if (!isEnabled() || !FShowHint) {
      QToolTip::hideText();
      // Handled stays true here, so the base class does not show the widget's own tooltip either.
      event->ignore();
      return;
    }
    const auto* help = static_cast<QHelpEvent*>(event);
    const int index = FHTMLParser.LinkRects().Find(help->pos());
    const String title =
        index >= 0 ? FHTMLParser.LinkRects().Items(static_cast<size_t>(index)).FTitle : String();
    if (title.empty()) {
      // Away from titled links the base class takes over and can show the widget's general
      // tooltip.
      handled = false;
    } else {
      QToolTip::showText(help->globalPos(), ToQString(title), this);
    }
  });
  return handled || QWidget::event(event);
}

void TQZCustomHTMLText::CopyToClipBoard() {
  // Clearing comes first, because SetClipboardBuffer adds its format beside those already present.
  platform::ui::ClearClipboard();
  platform::ui::SetClipboardText(GetPlainText());
  const String html = u"<!--StartFragment-->" + FHTMLParser.GetHTMLText() + u"<!--EndFragment-->";
  const std::string data = BuildHTMLClipboardData(html);
  SetClipboardBuffer(kHTMLFormat, data.data(), data.size());
  platform::ui::SetClipboardHtml(html);
}

// ---------------------------------------------------------------------------
// Helpers

std::string BuildHTMLClipboardData(StringView aHTML) {
  // The placeholders are as wide as the final numbers, so the header has its final length of 105
  // bytes before the offsets are known.
  const std::string header =
      "Version:1.0\r\nStartHTML:$html10000\r\nEndHTML:$html20000\r\n"
      "StartFragment:$frag10000\r\nEndFragment:$frag20000\r\n";
  std::string data = header + platform::rtl::StringToUtf8(aHTML);
  // The search skips the header, and the end marker is sought from the back, so the fragment
  // reaches to the last one.
  const size_t start = data.find(kStartMarker, header.size());
  const size_t end = data.rfind(kEndMarker);
  PutNumber(data, "$html10000", header.size());
  PutNumber(data, "$html20000", data.size());
  PutNumber(data, "$frag10000", start == std::string::npos ? header.size() : start);
  // The end lies past the marker: with "Hi" between the markers the start is 105 and the end is
  // 105 + 20 + 2 + 18 = 145. Without a marker the whole HTML counts as the fragment.
  PutNumber(data, "$frag20000",
            end == std::string::npos || end < header.size() ? data.size() : end + sizeof(kEndMarker) - 1);
  return data;
}

void SetClipboardBuffer(StringView aFormat, const void* aData, size_t aCount) {
  // QByteArray copies the counted bytes, so the buffer may be freed afterwards and may contain
  // zero bytes.
  platform::ui::AddClipboardFormat(ToQString(aFormat),
                                   QByteArray(static_cast<const char*>(aData), static_cast<qsizetype>(aCount)));
}

void SetClipboardBytes(const std::vector<uint8_t>& aBytes, StringView aFormat) {
  SetClipboardBuffer(aFormat, aBytes.data(), aBytes.size());
}

platform::ui::TColor LightenColor(platform::ui::TColor aColor, int32_t aPercent) {
  const platform::ui::TColor rgb = platform::ui::ColorToRGB(aColor);
  // Moves a channel towards 255 by the given share of the remaining distance: 55 at 40 percent
  // becomes 55 + 80 = 135.
  auto lighten = [aPercent](int c) { return c + platform::ui::MulDiv(255 - c, aPercent, 100); };
  return platform::ui::RGB(lighten(platform::ui::GetRValue(rgb)), lighten(platform::ui::GetGValue(rgb)),
                           lighten(platform::ui::GetBValue(rgb)));
}

void DrawGradientPanel(QPainter& aCanvas, platform::ui::TColor aColor, const TRect& aRect, int32_t aSplit) {
  const int split = aRect.Top + (aSplit == 0 ? aRect.Height() / 2 : aSplit);
  auto fill = [&](int top, int bottom, int fromPercent, int toPercent) {
    // An empty band is skipped, such as the lower one when the split equals the height.
    if (bottom <= top) return;
    QLinearGradient gradient(0, top, 0, bottom);
    gradient.setColorAt(0, platform::ui::ColorToQColor(LightenColor(aColor, fromPercent)));
    gradient.setColorAt(1, platform::ui::ColorToQColor(LightenColor(aColor, toPercent)));
    aCanvas.fillRect(QRect(aRect.Left, top, aRect.Width(), bottom - top), gradient);
  };
  // The tint jumps from 35 to 20 percent at the split, which gives a visible edge between the
  // bands.
  fill(aRect.Top, split, 80, 35);
  fill(split, aRect.Bottom, 20, 40);
}

}  // namespace framework
