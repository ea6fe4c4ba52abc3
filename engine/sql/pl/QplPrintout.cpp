// The print-out's layout: pages, lines, bands, measuring, footers, fonts,
// and the text and line-break components laid out through the host's
// callbacks.

#include "engine/sql/pl/QplPrintout.h"

#include <algorithm>

#include "engine/sql/pl/QplLibrary.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkStrUtils.h"

namespace engine {

namespace {

bool IsBreakChar(char16_t C) {
  return C == u' ' || C == u'-' || C == u'\t' || C == u'\n' || C == u'\r';
}

// Dropped from the end of a piece.
bool IsTrailingBlank(char16_t C) {
  return C == u' ' || C == u'\t' || C == u'\n' || C == u'\r';
}

}  // namespace

// ---------------------------------------------------------------------------
// Text component

bool TQplTextComponent::Fits(int32_t Count, int32_t Width) const {
  int32_t w = 0;
  int32_t h = 0;
  FOwner->MeasureString(FText, FPos, Count, w, h);
  return w <= Width;
}

void TQplTextComponent::FindPiece(int32_t AvailableWidth, int32_t& Consumed,
                                  int32_t& Visible) const {
  const int32_t rest = static_cast<int32_t>(FText.size()) - FPos + 1;
  const size_t base = static_cast<size_t>(FPos - 1);
  // The most characters whose measure fits: a doubling search bounds it,
  // a binary search pins it, so a piece costs O(log n) measuring calls
  // whatever the length of the rest.
  int32_t fit = 0;  // fits (0 always does)
  int32_t over = rest + 1;  // does not fit (or beyond the rest)
  for (int32_t probe = 1; probe <= rest; probe *= 2) {
    if (!Fits(probe, AvailableWidth)) {
      over = probe;
      break;
    }
    fit = probe;
    if (probe > rest / 2) break;
  }
  if (over > rest && fit < rest) {
    if (Fits(rest, AvailableWidth))
      fit = rest;
    else
      over = rest;
  }
  while (over - fit > 1) {
    const int32_t mid = fit + (over - fit) / 2;
    if (Fits(mid, AvailableWidth))
      fit = mid;
    else
      over = mid;
  }
  if (fit == rest) {
    // The rest fits whole: no cut, so its blanks stay and keep their room
    // before whatever follows on the line.
    Consumed = rest;
    Visible = rest;
    return;
  }
  {
    // The longest cut after a break character whose visible part fits:
    // trailing blanks do not count, so the cut may lie beyond the fitting
    // characters across a run of them.
    int32_t end = fit;
    while (end < rest && IsTrailingBlank(FText[base + static_cast<size_t>(end)])) ++end;
    Consumed = 0;
    for (int32_t cut = end; cut > 0; --cut) {
      if (IsBreakChar(FText[base + static_cast<size_t>(cut - 1)])) {
        Consumed = cut;
        break;
      }
    }
    // No word fits: as many characters as fit, and at least one, so that a
    // character wider than the space cannot hold the layout up for ever.
    if (Consumed == 0) Consumed = std::max(fit, 1);
  }
  Visible = Consumed;
  while (Visible > 0 && IsTrailingBlank(FText[base + static_cast<size_t>(Visible - 1)])) --Visible;
}

bool TQplTextComponent::Print() {
  TQplPrintout& owner = *FOwner;
  // Fonts are selected while a band's code runs, its components are laid
  // out afterwards: each is measured and drawn in the font it was added in.
  if (FFont) owner.SelectHostFont(*FFont);
  const int32_t rightEdge = owner.PageWidth() + owner.LeftMargin();
  if (owner.CurrentX() >= rightEdge) owner.LineFeed();
  if (FState == ocsNew) FLeft = owner.CurrentX();
  FTop = owner.CurrentY();

  int32_t availableWidth = rightEdge - FLeft;
  if (FWidth > 0 && FLeft + FWidth <= rightEdge) availableWidth = FWidth;
  const int32_t availableHeight =
      FHeight > 0 ? FHeight
                  : owner.PageHeight() + owner.TopMargin() - owner.FooterHeight() - FTop;

  const int32_t length = static_cast<int32_t>(FText.size());
  bool printed = false;
  int32_t lineY = FTop;
  int32_t lastWidth = 0;
  if (FJustification == tjuTab) {
    // Tab stops are not laid out: the component takes its width, draws
    // nothing and is done.
    FPos = length + 1;
    printed = true;
  }
  // An empty text has nothing to wait for: it takes its width and is done,
  // where waiting for room would hold every following component up.
  if (length == 0 && FState == ocsNew) FState = ocsFinished;
  while (FPos <= length) {
    int32_t consumed = 0;
    int32_t visible = 0;
    FindPiece(availableWidth, consumed, visible);
    int32_t w = 0;
    int32_t h = 0;
    owner.MeasureString(FText, FPos, visible, w, h);
    if (lineY + h > FTop + availableHeight) break;
    int32_t x = FLeft;
    if (FJustification == tjuCenter)
      x += (availableWidth - w) / 2;
    else if (FJustification == tjuRight)
      x += availableWidth - w;
    owner.PrintString(x, lineY,
                      FText.substr(static_cast<size_t>(FPos - 1), static_cast<size_t>(visible)));
    lineY += h;
    owner.ExtendNewY(lineY);
    FPos += consumed;
    lastWidth = w;
    printed = true;
  }

  const bool fullWidth = FWidth > 0 || FJustification != tjuLeft;
  owner.SetCurrentX(FLeft + (fullWidth ? availableWidth : lastWidth));
  if (printed) {
    if (FHeight > 0)
      FState = ocsStarted;
    else if (FHeight < 0)
      FState = ocsFinished;
    else
      FState = FPos > length ? ocsFinished : ocsStarted;
  }
  return printed;
}

bool TQplLineBreakComponent::Print() {
  FOwner->LineFeed();
  FState = ocsFinished;
  return true;
}

// ---------------------------------------------------------------------------
// Print-out

TQplPrintout::TQplPrintout() = default;
TQplPrintout::~TQplPrintout() = default;

void TQplPrintout::SetPrintingCallbacks(TQplPrintStringProc PrintStringProc,
                                        TQplMeasureStringProc MeasureStringProc,
                                        TQplNewPageProc NewPageProc,
                                        TQplGetSheetSizeProc GetSheetSizeProc,
                                        TQplSetFont SetFontProc) {
  FOnPrintString = std::move(PrintStringProc);
  FOnMeasureString = std::move(MeasureStringProc);
  FOnNewPage = std::move(NewPageProc);
  FOnGetSheetSize = std::move(GetSheetSizeProc);
  FOnSetFont = std::move(SetFontProc);
}

void TQplPrintout::SetLeftMargin(int32_t Value) {
  if (FCurrentX == FLeftMargin || FCurrentX < Value) FCurrentX = Value;
  FLeftMargin = Value;
}

void TQplPrintout::SetTopMargin(int32_t Value) {
  if (FCurrentY == FTopMargin || FCurrentY < Value) {
    FCurrentY = Value;
    // An empty line after the move must not go back above the margin.
    FNewY = std::max(FNewY, FCurrentY + 1);
  }
  FTopMargin = Value;
}

void TQplPrintout::StartDocument() {
  FLeftMargin = 0;
  FTopMargin = 0;
  FRightMargin = 0;
  FBottomMargin = 0;
  FCurrentX = -1;
  FCurrentY = -1;
  FCurrentPageNo = 0;
  FCurrentLineNo = -1;
  BeginPage();
}

void TQplPrintout::NewPage() {
  if (FOnNewPage) FOnNewPage();
  BeginPage();
}

void TQplPrintout::BeginPage() {
  ++FCurrentPageNo;
  FCurrentLineNo = 1;
  FSheetWidth = 0;
  FSheetHeight = 0;
  if (FOnGetSheetSize) FOnGetSheetSize(FSheetWidth, FSheetHeight);
  FCurrentY = FTopMargin;
  FNewY = FTopMargin + 1;
  FCurrentX = FLeftMargin;
}

void TQplPrintout::LineFeed() {
  FCurrentY = FNewY;
  FNewY = FCurrentY + 1;
  FCurrentX = FLeftMargin;
  ++FCurrentLineNo;
}

void TQplPrintout::StartBand() {
  FFirstActiveComponent = FFirstActiveComponent == -1 ? 0 : ComponentCount();
}

bool TQplPrintout::PrintPass() {
  const int32_t first = std::max(FFirstActiveComponent, 0);
  int32_t lineNo = FCurrentLineNo;
  bool allFinished = true;
  for (int32_t i = first; i < ComponentCount(); ++i) {
    TQplPrintComponent* component = FComponents[static_cast<size_t>(i)].get();
    // A finished component keeps its place in the list until its line is
    // complete, but has nothing more to lay out.
    if (component->State() == ocsFinished) continue;
    // A line ends only once each of its texts is done: breaking it earlier
    // would lose the break and run the next line into the unfinished text
    // when that continues on the next page.
    if (!allFinished && dynamic_cast<TQplLineBreakComponent*>(component) != nullptr) return false;
    component->Print();
    if (component->State() == ocsNew) return false;
    if (component->State() != ocsFinished) allFinished = false;
    if (allFinished && FCurrentLineNo > lineNo) {
      // Every component up to here is done and its line complete.
      FComponents.erase(FComponents.begin() + first, FComponents.begin() + i + 1);
      i = first - 1;
      lineNo = FCurrentLineNo;
    }
  }
  return allFinished;
}

bool TQplPrintout::EndBand() {
  for (;;) {
    if (!PrintPass()) return false;
    const bool fromFirst = FFirstActiveComponent < 1;
    FFirstActiveComponent = fromFirst ? -1 : 0;
    // A band after waiting components: those get their turn now, except
    // below a footer, where they would run into the page's bottom margin.
    if (fromFirst || FComponents.empty() || FInFooter) return true;
  }
}

int64_t TQplPrintout::PendingWork() const {
  int64_t work = 0;
  for (const auto& component : FComponents) {
    if (component->State() == ocsFinished) continue;
    ++work;
    if (const auto* text = dynamic_cast<const TQplTextComponent*>(component.get()))
      work += static_cast<int64_t>(text->Text().size()) - text->Pos() + 1;
  }
  return work;
}

void TQplPrintout::StartMeasuring() {
  FSaveCurrentPageNo = FCurrentPageNo;
  FSaveCurrentLineNo = FCurrentLineNo;
  FSaveCurrentX = FCurrentX;
  FSaveCurrentY = FCurrentY;
  FSaveNewY = FNewY;
  FSaveOnPrintString = std::move(FOnPrintString);
  FOnPrintString = [](int32_t, int32_t, const String&) {};
  // A fresh line at the top, so that the current page height afterwards is
  // the measured band's own.
  FCurrentX = FLeftMargin;
  FCurrentY = FTopMargin;
  FNewY = FTopMargin + 1;
}

void TQplPrintout::EndMeasuring() {
  FCurrentPageNo = FSaveCurrentPageNo;
  FCurrentLineNo = FSaveCurrentLineNo;
  FCurrentX = FSaveCurrentX;
  FCurrentY = FSaveCurrentY;
  FNewY = FSaveNewY;
  FOnPrintString = std::move(FSaveOnPrintString);
  FSaveOnPrintString = nullptr;
}

void TQplPrintout::StartFooter() {
  FCurrentY = PageHeight() + FTopMargin - FFooterHeight;
  FCurrentX = FLeftMargin;
  FSaveFooterHeight = FFooterHeight;
  FFooterHeight = 0;
  FInFooter = true;
}

void TQplPrintout::EndFooter() {
  FFooterHeight = FSaveFooterHeight;
  FInFooter = false;
}

void TQplPrintout::AddFont(const TQplFont& Font) {
  for (auto& font : FFonts) {
    if (CompareNamesBuiltIn(font->Name, Font.Name) == 0) {
      const bool current = FCurrentFont == font.get();
      font = std::make_unique<TQplFont>(Font);
      if (current) FCurrentFont = font.get();
      return;
    }
  }
  FFonts.push_back(std::make_unique<TQplFont>(Font));
}

const TQplFont* TQplPrintout::FindFont(const String& Name) const {
  for (const auto& font : FFonts)
    if (CompareNamesBuiltIn(font->Name, Name) == 0) return font.get();
  return nullptr;
}

void TQplPrintout::SetFont(const String& Name) {
  const TQplFont* font = FindFont(Name);
  if (font == nullptr) throw EQvlEngine(kMsgUnknownIdentifier, platform::rtl::FormatArgs{Name});
  FCurrentFont = font;
  FHostFont = *font;
  if (FOnSetFont) FOnSetFont(font->FaceName, font->Size, font->Bold, font->Italic, font->Underline);
}

void TQplPrintout::SelectHostFont(const TQplFont& Font) {
  if (FHostFont && *FHostFont == Font) return;
  FHostFont = Font;
  if (FOnSetFont) FOnSetFont(Font.FaceName, Font.Size, Font.Bold, Font.Italic, Font.Underline);
}

void TQplPrintout::AddTextComponent(const String& Str, TQplJustification Justification,
                                    int32_t Indent, int32_t Height, int32_t Width) {
  auto component =
      std::make_unique<TQplTextComponent>(this, Str, Justification, Indent, Height, Width);
  component->SetFont(FCurrentFont);
  FComponents.push_back(std::move(component));
}

void TQplPrintout::AddLineBreakComponent() {
  FComponents.push_back(std::make_unique<TQplLineBreakComponent>(this));
}

void TQplPrintout::Clear() {
  FComponents.clear();
  FFirstActiveComponent = -1;
  FCurrentFont = nullptr;
  FFonts.clear();
}

void TQplPrintout::PrintString(int32_t X, int32_t Y, const String& Str) const {
  if (FOnPrintString) FOnPrintString(X, Y, Str);
}

void TQplPrintout::MeasureString(const String& Str, int32_t Start, int32_t Count, int32_t& W,
                                 int32_t& H) const {
  W = 0;
  H = 0;
  ++FMeasureCount;
  if (FOnMeasureString) FOnMeasureString(Str, Start, Count, W, H);
}

// ---------------------------------------------------------------------------
// Current print-out

TQplPrintout* CurrentPrintout(const TQplLibrary* Library) {
  return Library != nullptr ? Library->CurrentPrintout() : nullptr;
}

TQplCurrentPrintoutGuard::TQplCurrentPrintoutGuard(TQplLibrary* Library, TQplPrintout& Printout)
    : FLibrary(Library), FPrintout(Printout), FPrevious(CurrentPrintout(Library)) {
  if (FLibrary != nullptr) FLibrary->SetCurrentPrintout(&FPrintout);
  try {
    FPrintout.StartDocument();
  } catch (...) {
    if (FLibrary != nullptr) FLibrary->SetCurrentPrintout(FPrevious);
    throw;
  }
}

TQplCurrentPrintoutGuard::~TQplCurrentPrintoutGuard() {
  FPrintout.EndDocument();
  if (FLibrary != nullptr) FLibrary->SetCurrentPrintout(FPrevious);
}

}  // namespace engine
