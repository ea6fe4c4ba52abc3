// A control that shows a text in the framework's HTML subset: it sizes itself
// to the text, draws an image or a system icon and a filled or gradient
// background, scrolls when asked, reports link clicks and copies its content
// as text and HTML. Also the clipboard and colour helpers of the controls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "framework/ui/uQZHTMLSupport.h"
#include "platform/ui/Graphics.h"
#include "platform/ui/ImageList.h"

class QScrollBar;

namespace framework {

using platform::ui::TAlign;
using platform::ui::TImageList;

enum class TQZHTMLTextStyle { htsStandard, htsFill, htsFillGradient };
enum class TQZHTMLTextImage { htiNone, htiImageList, htiInformation, htiWarning, htiError };

class TQZCustomHTMLText;
using TQZHTMLTextLinkEvent = std::function<void(TQZCustomHTMLText& Sender, const String& aLink)>;

// The lines of one control's HTML text; every change outside an update
// bracket makes the control re-read its text.
class TQZHTMLTextStrings : public TQZHTMLWriter {
 public:
  explicit TQZHTMLTextStrings(TQZCustomHTMLText& aOwner);

 private:
  TQZCustomHTMLText& FQZHTMLText;
};

class TQZCustomHTMLText : public QWidget {
 public:
  // Scroll positions stop here.
  static constexpr int32_t kMaxScrollRange = 32767;

  explicit TQZCustomHTMLText(QWidget* AOwner = nullptr);
  ~TQZCustomHTMLText() override;

  const String& Text() const { return FText; }
  void SetText(StringView value);
  TQZHTMLTextStrings& Lines() { return *FLines; }
  TQZHTMLTextStrings& HTML() { return *FLines; }
  // Copies the lines and re-reads the text, even when UseLines is off.
  void SetLines(const platform::rtl::TStringList& value);
  bool UseLines() const { return FUseLines; }
  void SetUseLines(bool value);
  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool value);
  TQZHTMLTextStyle Style() const { return FStyle; }
  void SetStyle(TQZHTMLTextStyle value);
  TQZHTMLTextImage Image() const { return FImage; }
  void SetImage(TQZHTMLTextImage value);
  // The list is not owned; freeing it detaches it.
  TImageList* Images() const { return FImages.data(); }
  void SetImages(TImageList* value);
  int32_t ImageIndex() const { return FImageIndex; }
  void SetImageIndex(int32_t value);
  bool CenterHorizontal() const { return FCenterHorizontal; }
  void SetCenterHorizontal(bool value);
  bool CenterVertical() const { return FCenterVertical; }
  void SetCenterVertical(bool value);
  bool AutoScroll() const { return FAutoScroll; }
  void SetAutoScroll(bool value);
  TAlign Align() const { return FAlign; }
  void SetAlign(TAlign value);
  bool ShowHint() const { return FShowHint; }
  void SetShowHint(bool value) { FShowHint = value; }
  // The background colour of the fill styles.
  platform::ui::TColor Color() const { return FColor; }
  void SetColor(platform::ui::TColor value);
  TQZHTMLTextLinkEvent OnClickLink;

  // Plain text and the "HTML Format" envelope (with text/html beside it).
  void CopyToClipBoard();
  String GetPlainText() const { return FHTMLParser.GetPlainText(); }
  const TQZHTMLParsingHelper& Parser() const { return FHTMLParser; }
  // The laid-out text's width and height.
  const TRect& HTMLDrawRect() const { return FHTMLDrawRect; }
  // The vertical scroll state.
  int32_t VPosition() const { return FVPosition; }
  int32_t VMax() const { return FVMax; }
  int32_t VSmallChange() const { return FVSmallChange; }
  int32_t VLargeChange() const { return FVLargeChange; }
  bool VerScrollBarVisible() const { return FVerScrollBarVisible; }
  // Raises EInvalidOperation "Eigenschaft Scrollbar außerhalb des zulässigen
  // Bereichs" when max < min; clamps the position.
  void SetScrollParams(int32_t aPosition, int32_t aMin, int32_t aMax);
  // The area the text uses: the widget without the scroll bar.
  TRect ClientRect() const;
  // Re-reads the text when it is the lines' (called by the lines).
  void LinesChanged();

 protected:
  // Reports a click on a link to OnClickLink when enabled.
  virtual void DoClickLink(const String& aLink);

  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  String FText = u"HTMLText";
  std::unique_ptr<TQZHTMLTextStrings> FLines;
  bool FUseLines = false;
  bool FAutoSize = true;
  TQZHTMLTextStyle FStyle = TQZHTMLTextStyle::htsStandard;
  TQZHTMLTextImage FImage = TQZHTMLTextImage::htiNone;
  QPointer<TImageList> FImages;
  int32_t FImageIndex = -1;
  bool FCenterHorizontal = false;
  bool FCenterVertical = false;
  bool FAutoScroll = false;
  TAlign FAlign = TAlign::alNone;
  bool FShowHint = true;
  platform::ui::TColor FColor = platform::ui::clBtnFace;
  TQZHTMLParsingHelper FHTMLParser;
  TRect FHTMLDrawRect;
  TRect FLruClientRect;
  bool FHasLruClientRect = false;
  QPoint FHitTest;
  int32_t FVMin = 0;
  int32_t FVMax = 0;
  int32_t FVPosition = 0;
  int32_t FVSmallChange = 1;
  int32_t FVLargeChange = 1;
  bool FVerScrollBarVisible = false;
  QScrollBar* FScrollBar = nullptr;  // a child widget, owned by this one
  bool FInScrollUpdate = false;

  void UpdateHTML();
  TRect CalcHTMLRect();
  void UpdateAutoSize();
  void UpdateScrollRange(int32_t a);
  void UpdateScrollRange();
  TRect Margins() const;
  bool HasParent() const { return parentWidget() != nullptr; }
  void PlaceScrollBar();
};

// The published form of the control.
class TQZHTMLText : public TQZCustomHTMLText {
 public:
  using TQZCustomHTMLText::TQZCustomHTMLText;
};

// The clipboard envelope of an HTML text that holds "<!--StartFragment-->"
// and "<!--EndFragment-->": a header with four ten-digit UTF-8 byte counts
// (header length, whole length, fragment start, just past the fragment end
// marker), then the HTML; UTF-8 bytes.
std::string BuildHTMLClipboardData(StringView aHTML);
// Puts bytes under a clipboard format name beside the formats already there.
void SetClipboardBuffer(StringView aFormat, const void* aData, size_t aCount);
void SetClipboardBytes(const std::vector<uint8_t>& aBytes, StringView aFormat);
// Per channel c + MulDiv(255 - c, percent, 100).
platform::ui::TColor LightenColor(platform::ui::TColor aColor, int32_t aPercent);
// Two vertical gradients split aSplit pixels below the top (half way when 0).
void DrawGradientPanel(QPainter& aCanvas, platform::ui::TColor aColor, const TRect& aRect, int32_t aSplit);

}  // namespace framework
