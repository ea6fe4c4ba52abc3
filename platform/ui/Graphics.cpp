// Colour names and conversions of the user-interface layer.
#include "platform/ui/Graphics.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include <QGuiApplication>
#include <QPalette>

namespace platform::ui {

namespace {

// Turns colour names, numbers and palette entries into TColor values and Qt colours.
// StringToColorDef tries the name table before a number, while ColorToQColor first has ColorToRGB
// replace palette colours with the application's current ones.
struct TColorName {
  const char16_t* Name;
  TColor Value;
};

constexpr std::array<TColorName, 22> kColorNames{{
    {u"clBlack", clBlack},     {u"clMaroon", clMaroon},       {u"clGreen", clGreen},
    {u"clOlive", clOlive},     {u"clNavy", clNavy},           {u"clPurple", clPurple},
    {u"clTeal", clTeal},       {u"clGray", clGray},           {u"clSilver", clSilver},
    {u"clRed", clRed},         {u"clLime", clLime},           {u"clYellow", clYellow},
    {u"clBlue", clBlue},       {u"clFuchsia", clFuchsia},     {u"clAqua", clAqua},
    {u"clWhite", clWhite},     {u"clBtnFace", clBtnFace},     {u"clBtnShadow", clBtnShadow},
    {u"clWindow", clWindow},   {u"clWindowText", clWindowText}, {u"clHotLight", clHotLight},
    {u"clNone", clNone},
}};

// The palette is fetched on each call, so a changed application palette takes effect at the next
// conversion. Values without a case of their own get the window text colour.
QColor PaletteColor(TColor color) {
  const QPalette palette = QGuiApplication::palette();
  switch (static_cast<uint32_t>(color)) {
    case 0xFF00000F: return palette.color(QPalette::Button);
    case 0xFF000010: return palette.color(QPalette::Dark);
    case 0xFF000005: return palette.color(QPalette::Base);
    case 0xFF000008: return palette.color(QPalette::Text);
    case 0xFF00001A: return palette.color(QPalette::Link);
    default: return palette.color(QPalette::WindowText);
  }
}

}  // namespace

std::optional<TColor> IdentToColor(StringView name) {
  for (const TColorName& entry : kColorNames) {
    if (platform::rtl::SameText(name, entry.Name)) return entry.Value;
  }
  return std::nullopt;
}

TColor StringToColorDef(StringView text, TColor def) {
  if (const auto named = IdentToColor(text)) return *named;
  int64_t value = 0;
  // The range takes both the signed and the unsigned spelling of a 32-bit value: -16777201 and
  // 4278190095 both give 0xFF00000F.
  if (platform::rtl::TryStrToInt64(text, value) && value >= INT32_MIN && value <= UINT32_MAX) {
    return static_cast<TColor>(static_cast<uint32_t>(value));
  }
  return def;
}

TColor ColorToRGB(TColor color) {
  // A top byte of 0xFF marks a palette colour. Any other top byte is dropped, so 0x02123456
  // becomes 0x00123456.
  if ((static_cast<uint32_t>(color) & 0xFF000000u) == 0xFF000000u) {
    return QColorToColor(PaletteColor(color));
  }
  return color & 0x00FFFFFF;
}

QColor ColorToQColor(TColor color) {
  const TColor rgb = ColorToRGB(color);
  return QColor(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb));
}

TColor QColorToColor(const QColor& color) { return RGB(color.red(), color.green(), color.blue()); }

int32_t MulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  const int64_t product = static_cast<int64_t>(a) * b;
  const int64_t half = std::llabs(c) / 2;
  const bool negative = (product < 0) != (c < 0);
  // Adding half the divisor to the magnitude rounds halves away from zero: 5 * 3 / 2 gives (15 +
  // 1) / 2 = 8, and -5 * 3 / 2 gives -8. The 64-bit product cannot overflow.
  const int64_t magnitude = (std::llabs(product) + half) / std::llabs(c);
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace platform::ui
