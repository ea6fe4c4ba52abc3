// The print-out of a report job: the fonts it defines, the text and
// line-break components its bands add, and their layout on pages whose size
// the host reports. It draws nothing itself: text, pages and fonts go out
// through five callbacks that the host installs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;

class TQplLibrary;

enum TQplJustification : uint8_t { tjuDefault, tjuLeft, tjuCenter, tjuRight, tjuTab };
enum TQplOutputComponentState : uint8_t { ocsNew, ocsStarted, ocsFinished };

// Draws Str with its top left corner at (X, Y).
using TQplPrintStringProc = std::function<void(int32_t X, int32_t Y, const String& Str)>;
// Width and height of Count characters of Str from the 1-based position
// Start, in the current font.
using TQplMeasureStringProc =
    std::function<void(const String& Str, int32_t Start, int32_t Count, int32_t& W, int32_t& H)>;
// Starts a new sheet.
using TQplNewPageProc = std::function<void()>;
using TQplGetSheetSizeProc = std::function<void(int32_t& SheetWidth, int32_t& SheetHeight)>;
using TQplSetFont = std::function<void(const String& FaceName, int16_t Size, bool Bold,
                                       bool Italic, bool Underline)>;

struct TQplFont {
  String Name;
  String FaceName;
  int16_t Size = 0;
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;

  bool operator==(const TQplFont&) const = default;
};

class TQplPrintout;

class TQplPrintComponent {
 public:
  explicit TQplPrintComponent(TQplPrintout* Owner) : FOwner(Owner) {}
  virtual ~TQplPrintComponent() = default;
  TQplPrintComponent(const TQplPrintComponent&) = delete;
  TQplPrintComponent& operator=(const TQplPrintComponent&) = delete;

  // Lays out what fits of the component at the owner's position; true when
  // something was drawn (or the line was broken).
  virtual bool Print() = 0;

  TQplPrintout* Owner() const { return FOwner; }
  TQplOutputComponentState State() const { return FState; }
  int32_t Left() const { return FLeft; }
  int32_t Top() const { return FTop; }

 protected:
  TQplPrintout* FOwner;
  int32_t FLeft = 0;
  int32_t FTop = 0;
  TQplOutputComponentState FState = ocsNew;
};

class TQplTextComponent : public TQplPrintComponent {
 public:
  TQplTextComponent(TQplPrintout* Owner, String Text, TQplJustification Justification,
                    int32_t Indent, int32_t Height, int32_t Width)
      : TQplPrintComponent(Owner),
        FText(std::move(Text)),
        FJustification(Justification == tjuDefault ? tjuLeft : Justification),
        FWidth(Width),
        FHeight(Height),
        FIndent(Indent) {}

  // Draws the pieces of the rest of the text that fit below the component's
  // top, one per line, each cut after a blank, "-", tab, LF or CR (or between
  // characters when no word fits).
  bool Print() override;

  const String& Text() const { return FText; }
  TQplJustification Justification() const { return FJustification; }
  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  int32_t Indent() const { return FIndent; }
  // 1-based position of the next character to print.
  int32_t Pos() const { return FPos; }
  // The font selected when the component was added (none: none was); the
  // component is measured and drawn in it.
  const TQplFont* Font() const { return FFont ? &*FFont : nullptr; }
  void SetFont(const TQplFont* Font) {
    if (Font != nullptr) FFont = *Font; else FFont.reset();
  }

 private:
  // The length (in characters from FPos) of the next piece to consume, and
  // of its visible part without trailing blanks, tabs, LF and CR, for the
  // available width. At least one character is consumed.
  void FindPiece(int32_t AvailableWidth, int32_t& Consumed, int32_t& Visible) const;
  // Whether the first Count characters from FPos measure within Width.
  bool Fits(int32_t Count, int32_t Width) const;

  String FText;
  TQplJustification FJustification;
  int32_t FWidth;
  int32_t FHeight;
  int32_t FIndent;
  int32_t FPos = 1;
  std::optional<TQplFont> FFont;
};

class TQplLineBreakComponent : public TQplPrintComponent {
 public:
  using TQplPrintComponent::TQplPrintComponent;
  // A line feed; always finished.
  bool Print() override;
};

class TQplPrintout {
 public:
  TQplPrintout();
  virtual ~TQplPrintout();
  TQplPrintout(const TQplPrintout&) = delete;
  TQplPrintout& operator=(const TQplPrintout&) = delete;

  // --- Callbacks (none installed: nothing is drawn, texts measure 0 x 0 and
  // the sheet is 0 x 0) ---------------------------------------------------
  void SetPrintingCallbacks(TQplPrintStringProc PrintStringProc,
                            TQplMeasureStringProc MeasureStringProc, TQplNewPageProc NewPageProc,
                            TQplGetSheetSizeProc GetSheetSizeProc, TQplSetFont SetFontProc);
  const TQplPrintStringProc& OnPrintString() const { return FOnPrintString; }
  const TQplMeasureStringProc& OnMeasureString() const { return FOnMeasureString; }
  const TQplNewPageProc& OnNewPage() const { return FOnNewPage; }
  const TQplGetSheetSizeProc& OnGetSheetSize() const { return FOnGetSheetSize; }
  const TQplSetFont& OnSetFont() const { return FOnSetFont; }

  // --- Margins -------------------------------------------------------------
  // The left and top margins take the current position along when it stood
  // at the old margin or left of (above) the new one.
  void SetLeftMargin(int32_t Value);
  void SetTopMargin(int32_t Value);
  void SetRightMargin(int32_t Value) { FRightMargin = Value; }
  void SetBottomMargin(int32_t Value) { FBottomMargin = Value; }
  int32_t LeftMargin() const { return FLeftMargin; }
  int32_t TopMargin() const { return FTopMargin; }
  int32_t RightMargin() const { return FRightMargin; }
  int32_t BottomMargin() const { return FBottomMargin; }

  // --- Document and pages --------------------------------------------------
  // Margins 0, position and counters reset, then the first page begins
  // (without a new-page call: the host's first sheet).
  void StartDocument();
  void EndDocument() {}
  // Calls the new-page callback, then begins a page: page number + 1, line 1,
  // sheet size from the host, position at the top left margin.
  void NewPage();
  // Y = new Y, new Y = Y + 1, X = left margin, line number + 1.
  void LineFeed();

  int32_t CurrentPageNo() const { return FCurrentPageNo; }
  int32_t CurrentLineNo() const { return FCurrentLineNo; }
  int32_t CurrentX() const { return FCurrentX; }
  int32_t CurrentY() const { return FCurrentY; }
  void SetCurrentX(int32_t Value) { FCurrentX = Value; }
  // The lowest Y the current line reaches so far: where a line feed goes.
  int32_t NewY() const { return FNewY; }
  // Keeps the larger of the current new Y and Value.
  void ExtendNewY(int32_t Value) { if (Value > FNewY) FNewY = Value; }
  int32_t SheetWidth() const { return FSheetWidth; }
  int32_t SheetHeight() const { return FSheetHeight; }
  int32_t PageWidth() const { return FSheetWidth - FLeftMargin - FRightMargin; }
  int32_t PageHeight() const { return FSheetHeight - FTopMargin - FBottomMargin; }
  // How far the current line lies below the top margin.
  int32_t CurrentPageHeight() const { return FCurrentY - FTopMargin; }
  int32_t FooterHeight() const { return FFooterHeight; }
  void SetFooterHeight(int32_t Value) { FFooterHeight = Value; }

  // --- Bands ---------------------------------------------------------------
  // The band's components start after those still waiting for room, or at
  // the first component when none waits.
  void StartBand();
  // Prints the waiting components; true when all of them are finished.
  bool EndBand();
  int32_t FirstActiveComponent() const { return FFirstActiveComponent; }
  // Characters and components not yet laid out: shrinks whenever printing
  // gets on, so a page that leaves it unchanged will never get on.
  int64_t PendingWork() const;

  // Runs a band without drawing from a fresh line at the top margin (page,
  // line, position and the print callback are saved and restored): the page
  // footer's height is measured so.
  void StartMeasuring();
  void EndMeasuring();
  // Moves to the top of the footer area at the left margin; the footer height
  // is 0 until EndFooter restores it. Meanwhile EndBand prints the footer's
  // own components only.
  void StartFooter();
  void EndFooter();

  // --- Fonts ---------------------------------------------------------------
  // Replaces a font of the same name (case- and accent-insensitive).
  void AddFont(const TQplFont& Font);
  // None when no font has the name.
  const TQplFont* FindFont(const String& Name) const;
  // Selects a defined font and hands it to the host; EQvlEngine 50 for an
  // unknown name.
  virtual void SetFont(const String& Name);
  const TQplFont* CurrentFont() const { return FCurrentFont; }
  int32_t FontCount() const { return static_cast<int32_t>(FFonts.size()); }

  // --- Components ----------------------------------------------------------
  void AddTextComponent(const String& Str, TQplJustification Justification, int32_t Indent,
                        int32_t Height, int32_t Width);
  void AddLineBreakComponent();
  int32_t ComponentCount() const { return static_cast<int32_t>(FComponents.size()); }
  TQplPrintComponent* GetComponent(int32_t Index) const {
    return FComponents[static_cast<size_t>(Index)].get();
  }
  // Drops every font and component.
  void Clear();

  // --- Drawing through the callbacks ---------------------------------------
  void PrintString(int32_t X, int32_t Y, const String& Str) const;
  // 0 x 0 without a measuring callback.
  void MeasureString(const String& Str, int32_t Start, int32_t Count, int32_t& W,
                     int32_t& H) const;
  // Hands Font to the host unless it is the one the host has.
  void SelectHostFont(const TQplFont& Font);
  // Measuring calls so far (the layout's cost, for benchmarks).
  int64_t MeasureCount() const { return FMeasureCount; }

 protected:
  // Page number + 1, line 1, sheet size, position at the top left margin.
  void BeginPage();
  // One pass over the waiting components; true when all are finished.
  bool PrintPass();

  TQplPrintStringProc FOnPrintString;
  TQplMeasureStringProc FOnMeasureString;
  TQplNewPageProc FOnNewPage;
  TQplGetSheetSizeProc FOnGetSheetSize;
  TQplSetFont FOnSetFont;

  std::vector<std::unique_ptr<TQplFont>> FFonts;
  std::vector<std::unique_ptr<TQplPrintComponent>> FComponents;
  const TQplFont* FCurrentFont = nullptr;
  int32_t FFirstActiveComponent = -1;
  int32_t FLeftMargin = 0;
  int32_t FTopMargin = 0;
  int32_t FRightMargin = 0;
  int32_t FBottomMargin = 0;
  int32_t FFooterHeight = 0;
  int32_t FCurrentPageNo = 0;
  int32_t FCurrentLineNo = -1;
  int32_t FCurrentX = -1;
  int32_t FCurrentY = -1;
  int32_t FNewY = 0;
  int32_t FSheetWidth = 0;
  int32_t FSheetHeight = 0;
  bool FInFooter = false;
  // The font the host was last given.
  std::optional<TQplFont> FHostFont;

  int32_t FSaveCurrentPageNo = 0;
  int32_t FSaveCurrentLineNo = 0;
  int32_t FSaveCurrentX = 0;
  int32_t FSaveCurrentY = 0;
  int32_t FSaveNewY = 0;
  int32_t FSaveFooterHeight = 0;
  TQplPrintStringProc FSaveOnPrintString;

  mutable int64_t FMeasureCount = 0;
};

// The print-out of the job that is printing, registered in the library's
// state; none when no job prints (or without a library).
TQplPrintout* CurrentPrintout(const TQplLibrary* Library);

// Registers a print-out as the library's current one and starts its
// document; the destructor ends the document and gives the library back the
// print-out it had before (none, unless jobs nest), also when an error leaves
// the scope.
class TQplCurrentPrintoutGuard {
 public:
  TQplCurrentPrintoutGuard(TQplLibrary* Library, TQplPrintout& Printout);
  ~TQplCurrentPrintoutGuard();
  TQplCurrentPrintoutGuard(const TQplCurrentPrintoutGuard&) = delete;
  TQplCurrentPrintoutGuard& operator=(const TQplCurrentPrintoutGuard&) = delete;

 private:
  TQplLibrary* FLibrary;
  TQplPrintout& FPrintout;
  TQplPrintout* FPrevious;
};

}  // namespace engine
