// Drawing types of the user-interface layer: colours as Windows RGB values
// (0x00BBGGRR) with the platform's colour names, rectangles with exclusive
// right and bottom edges, and their conversion to Qt.
#pragma once

#include <cstdint>
#include <optional>

#include <QColor>
#include <QRect>

#include "platform/rtl/String.h"

namespace platform::ui {

using platform::rtl::String;
using platform::rtl::StringView;

// A colour: an RGB value (red in the low byte) or, with the high byte 0xFF,
// a system colour of the palette.
using TColor = int32_t;

inline constexpr TColor clNone = 0x1FFFFFFF;  // "no colour"
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clOlive = 0x008080;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clPurple = 0x800080;
inline constexpr TColor clTeal = 0x808000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clFuchsia = 0xFF00FF;
inline constexpr TColor clAqua = 0xFFFF00;
inline constexpr TColor clWhite = 0xFFFFFF;
// System colours, resolved through the application palette.
inline constexpr TColor clBtnFace = static_cast<TColor>(0xFF00000F);
inline constexpr TColor clBtnShadow = static_cast<TColor>(0xFF000010);
inline constexpr TColor clWindow = static_cast<TColor>(0xFF000005);
inline constexpr TColor clWindowText = static_cast<TColor>(0xFF000008);
inline constexpr TColor clHotLight = static_cast<TColor>(0xFF00001A);

// The colour of a name of the colour table ("clRed"; case-insensitive).
std::optional<TColor> IdentToColor(StringView name);
// A colour name or a number (decimal, "$" or "0x" hex); clNone when neither.
TColor StringToColorDef(StringView text, TColor def = clNone);
// System colours become their palette's RGB value; RGB values stay.
TColor ColorToRGB(TColor color);
QColor ColorToQColor(TColor color);
TColor QColorToColor(const QColor& color);

inline constexpr uint8_t GetRValue(TColor c) { return static_cast<uint8_t>(c & 0xFF); }
inline constexpr uint8_t GetGValue(TColor c) { return static_cast<uint8_t>((c >> 8) & 0xFF); }
inline constexpr uint8_t GetBValue(TColor c) { return static_cast<uint8_t>((c >> 16) & 0xFF); }
inline constexpr TColor RGB(int r, int g, int b) { return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16); }

// a * b / c rounded half away from zero; -1 when c is 0.
int32_t MulDiv(int32_t a, int32_t b, int32_t c);

// A rectangle whose Right and Bottom lie just outside it.
struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;

  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool Contains(int x, int y) const { return x >= Left && x < Right && y >= Top && y < Bottom; }
  bool operator==(const TRect&) const = default;

  static TRect FromQRect(const QRect& r) { return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }
  QRect ToQRect() const { return QRect(Left, Top, Right - Left, Bottom - Top); }
};

// Placement of a control inside its parent.
enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

}  // namespace platform::ui
