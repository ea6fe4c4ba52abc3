// The print-out of a report job: the fonts it defines, the text and
// line-break components its bands add, and its margins. Laying the
// components out on pages builds on these lists.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;

enum TQplJustification : uint8_t { tjuDefault, tjuLeft, tjuCenter, tjuRight, tjuTab };
enum TQplOutputComponentState : uint8_t { ocsNew, ocsStarted, ocsFinished };

struct TQplFont {
  String Name;
  String FaceName;
  int16_t Size = 0;
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
};

class TQplPrintout;

class TQplPrintComponent {
 public:
  explicit TQplPrintComponent(TQplPrintout* Owner) : FOwner(Owner) {}
  virtual ~TQplPrintComponent() = default;
  TQplPrintComponent(const TQplPrintComponent&) = delete;
  TQplPrintComponent& operator=(const TQplPrintComponent&) = delete;

  TQplPrintout* Owner() const { return FOwner; }
  TQplOutputComponentState State() const { return FState; }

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

  const String& Text() const { return FText; }
  TQplJustification Justification() const { return FJustification; }
  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  int32_t Indent() const { return FIndent; }

 private:
  String FText;
  TQplJustification FJustification;
  int32_t FWidth;
  int32_t FHeight;
  int32_t FIndent;
  int32_t FPos = 1;
};

class TQplLineBreakComponent : public TQplPrintComponent {
 public:
  using TQplPrintComponent::TQplPrintComponent;
};

class TQplPrintout {
 public:
  TQplPrintout() = default;
  virtual ~TQplPrintout() = default;
  TQplPrintout(const TQplPrintout&) = delete;
  TQplPrintout& operator=(const TQplPrintout&) = delete;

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
  int32_t CurrentX() const { return FCurrentX; }
  int32_t CurrentY() const { return FCurrentY; }

  // Replaces a font of the same name (case- and accent-insensitive).
  void AddFont(const TQplFont& Font);
  // None when no font has the name.
  const TQplFont* FindFont(const String& Name) const;
  // Selects a defined font; EQvlEngine 50 for an unknown name.
  virtual void SetFont(const String& Name);
  const TQplFont* CurrentFont() const { return FCurrentFont; }
  int32_t FontCount() const { return static_cast<int32_t>(FFonts.size()); }

  void AddTextComponent(const String& Str, TQplJustification Justification, int32_t Indent,
                        int32_t Height, int32_t Width);
  void AddLineBreakComponent();
  int32_t ComponentCount() const { return static_cast<int32_t>(FComponents.size()); }
  TQplPrintComponent* GetComponent(int32_t Index) const {
    return FComponents[static_cast<size_t>(Index)].get();
  }
  // Drops every font and component.
  void Clear();

 protected:
  std::vector<std::unique_ptr<TQplFont>> FFonts;
  std::vector<std::unique_ptr<TQplPrintComponent>> FComponents;
  const TQplFont* FCurrentFont = nullptr;
  int32_t FLeftMargin = 0;
  int32_t FTopMargin = 0;
  int32_t FRightMargin = 0;
  int32_t FBottomMargin = 0;
  int32_t FCurrentX = -1;
  int32_t FCurrentY = -1;
};

}  // namespace engine
