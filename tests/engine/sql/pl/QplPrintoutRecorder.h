// A print target that records what a print-out draws, with integer metrics:
// a text of n characters in font size s is n * s * 6 / 10 wide and
// s * 12 / 10 high. Pages dump as text for golden comparisons.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sql/pl/QplInterpreter.h"
#include "engine/sql/pl/QplPrintout.h"
#include "platform/rtl/String.h"

namespace engine::test {

class TPrintRecorder {
 public:
  struct TItem {
    int32_t X;
    int32_t Y;
    int32_t Size;
    std::string Text;
  };

  TPrintRecorder(int32_t Width, int32_t Height) : SheetWidth(Width), SheetHeight(Height) {}

  void Attach(TQplPrintout& Printout) {
    Printout.SetPrintingCallbacks(PrintProc(), MeasureProc(), NewPageProc(), SheetProc(), FontProc());
  }
  void Attach(TQplInterpreter& Interpreter) {
    Interpreter.SetPrintingCallbacks(PrintProc(), MeasureProc(), NewPageProc(), SheetProc(),
                                     FontProc());
  }

  static int32_t Width(int32_t Count, int32_t Size) { return Count * Size * 6 / 10; }
  static int32_t Height(int32_t Size) { return Size * 12 / 10; }

  // "page n" lines, each followed by "  x,y size \"text\"" lines.
  std::string Dump() const {
    std::string out;
    for (size_t page = 0; page < Pages.size(); ++page) {
      out += "page " + std::to_string(page + 1) + "\n";
      for (const std::string& line : Pages[page]) out += line + "\n";
    }
    return out;
  }
  // The drawn texts in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const TItem& item : Items) texts.push_back(item.Text);
    return texts;
  }

  int32_t SheetWidth;
  int32_t SheetHeight;
  int32_t FontSize = 10;
  // Host calls other than drawing and measuring: "size", "newpage", "font ...".
  std::vector<std::string> Events;
  std::vector<TItem> Items;
  std::vector<std::vector<std::string>> Pages;

 private:
  static std::string Narrow(const String& Text) {
    std::string out;
    for (const char16_t c : Text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }

  TQplPrintStringProc PrintProc() {
    return [this](int32_t X, int32_t Y, const String& Str) {
      if (Pages.empty()) Pages.emplace_back();
      Items.push_back({X, Y, FontSize, Narrow(Str)});
      Pages.back().push_back("  " + std::to_string(X) + "," + std::to_string(Y) + " " +
                             std::to_string(FontSize) + " \"" + Narrow(Str) + "\"");
    };
  }
  TQplMeasureStringProc MeasureProc() {
    return [this](const String& Str, int32_t Start, int32_t Count, int32_t& W, int32_t& H) {
      // The characters must lie inside the text.
      EXPECT_GE(Start, 1);
      EXPECT_GE(Count, 0);
      EXPECT_LE(static_cast<size_t>(Start - 1 + Count), Str.size());
      W = Width(Count, FontSize);
      H = Height(FontSize);
    };
  }
  TQplNewPageProc NewPageProc() {
    return [this] {
      Events.push_back("newpage");
      if (Pages.empty()) Pages.emplace_back();
      Pages.emplace_back();
    };
  }
  TQplGetSheetSizeProc SheetProc() {
    return [this](int32_t& W, int32_t& H) {
      Events.push_back("size");
      W = SheetWidth;
      H = SheetHeight;
    };
  }
  TQplSetFont FontProc() {
    return [this](const String& FaceName, int16_t Size, bool Bold, bool Italic, bool Underline) {
      std::string flags = std::string(Bold ? "b" : "") + (Italic ? "i" : "") + (Underline ? "u" : "");
      Events.push_back("font " + Narrow(FaceName) + " " + std::to_string(Size) +
                       (flags.empty() ? "" : " " + flags));
      FontSize = Size;
    };
  }
};

}  // namespace engine::test
