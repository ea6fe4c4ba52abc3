// The print-out's fonts, components and margins.

#include "engine/sql/pl/QplPrintout.h"

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkStrUtils.h"

namespace engine {

void TQplPrintout::SetLeftMargin(int32_t Value) {
  if (FCurrentX == FLeftMargin || FCurrentX < Value) FCurrentX = Value;
  FLeftMargin = Value;
}

void TQplPrintout::SetTopMargin(int32_t Value) {
  if (FCurrentY == FTopMargin || FCurrentY < Value) FCurrentY = Value;
  FTopMargin = Value;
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
  if (font == nullptr) throw EQvlEngine(50, platform::rtl::FormatArgs{Name});
  FCurrentFont = font;
}

void TQplPrintout::AddTextComponent(const String& Str, TQplJustification Justification,
                                    int32_t Indent, int32_t Height, int32_t Width) {
  FComponents.push_back(
      std::make_unique<TQplTextComponent>(this, Str, Justification, Indent, Height, Width));
}

void TQplPrintout::AddLineBreakComponent() {
  FComponents.push_back(std::make_unique<TQplLineBreakComponent>(this));
}

void TQplPrintout::Clear() {
  FComponents.clear();
  FCurrentFont = nullptr;
  FFonts.clear();
}

}  // namespace engine
