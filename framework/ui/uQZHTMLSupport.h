// The small HTML subset of the framework's dialogs: a parser that turns a
// text into a flat list of formatted runs and lays them out word by word on
// a painter (recording where links went), named-entity coding, and a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <QFont>

#include "platform/rtl/StringList.h"
#include "platform/ui/Graphics.h"

class QPainter;
class QPoint;

namespace framework {

using platform::rtl::String;
using platform::rtl::StringView;
using platform::ui::TColor;
using platform::ui::TRect;

// Named entities: "&lt;", "&gt;", "&amp;", "&quot;", "&nbsp;" and the
// Latin-1 set (U+00A1 to U+00FF).
String HTMLDecode(StringView text);
// "&", "<", ">" and U+00A1 to U+00FF become entities; double quotes and
// U+00A0 stay.
String HTMLEncode(StringView text);

class TQZHTMLParsingHelper;

// One formatted run of text.
class TQZHTMLParsingHelperItem {
 public:
  explicit TQZHTMLParsingHelperItem(TQZHTMLParsingHelper* aParent) : FParent(aParent) {}
  TQZHTMLParsingHelperItem(const TQZHTMLParsingHelperItem&) = delete;
  TQZHTMLParsingHelperItem& operator=(const TQZHTMLParsingHelperItem&) = delete;

  // Reads one element (an opening tag, its content and its closing tag):
  // the tag sets this run's format on top of aPrior's; content with further
  // tags becomes runs after this one.
  void Parse(StringView aHTML, const TQZHTMLParsingHelperItem* aPrior);
  // Takes over the character format of aPrior (none: nothing).
  void InheritFormat(const TQZHTMLParsingHelperItem* aPrior);

  const String& Text() const { return FText; }
  // Stores the text with its entities decoded.
  void SetText(StringView value);
  bool IsItalic() const { return FIsItalic; }
  bool IsBold() const { return FIsBold; }
  bool IsUnderLine() const { return FIsUnderLine; }
  bool IsStrikeOut() const { return FIsStrikeOut; }
  bool IsLink() const { return FIsLink; }
  const String& LinkTarget() const { return FLinkTarget; }
  const String& LinkHint() const { return FLinkHint; }
  bool IsLineBreak() const { return FIsLineBreak; }
  int32_t FontSize() const { return FFontSize; }
  TColor Color() const { return FColor; }
  bool IsHorLine() const { return FIsHorLine; }
  int32_t HeadLineLevel() const { return FHeadLineLevel; }
  int32_t Indent() const { return FIndent; }
  void SetIndent(int32_t value) { FIndent = value; }
  bool IsListItem() const { return FIsListItem; }
  bool IsParagraph() const { return FIsParagraph; }
  bool IsSup() const { return FIsSup; }
  bool IsSub() const { return FIsSub; }
  int32_t FontFactorPercent() const { return FFontFactorPercent; }
  TQZHTMLParsingHelper* Parent() const { return FParent; }

 private:
  String FText;
  bool FIsItalic = false;
  bool FIsBold = false;
  bool FIsUnderLine = false;
  bool FIsStrikeOut = false;
  TQZHTMLParsingHelper* FParent;
  bool FIsLink = false;
  String FLinkTarget;
  String FLinkHint;
  bool FIsLineBreak = false;
  int32_t FFontSize = 0;
  TColor FColor = platform::ui::clNone;
  bool FIsHorLine = false;
  int32_t FHeadLineLevel = 0;
  int32_t FIndent = 0;
  bool FIsListItem = false;
  bool FIsParagraph = false;
  bool FIsSup = false;
  bool FIsSub = false;
  int32_t FFontFactorPercent = 100;

  void ReadAttributes(StringView aTag, StringView aName);
};

// Where a link was drawn.
struct TQZHTMLParsingHelperRect {
  TRect FRect;
  String FLink;
  String FTitle;
};

class TQZHTMLParsingHelperRectList {
 public:
  size_t Count() const { return FItems.size(); }
  const TQZHTMLParsingHelperRect& Items(size_t index) const { return *FItems.at(index); }
  void Add(const TRect& rect, StringView link, StringView title);
  void Clear() { FItems.clear(); }
  // Index of the first rectangle that holds the point, -1 when none does.
  int Find(const QPoint& aPoint) const;

 private:
  std::vector<std::unique_ptr<TQZHTMLParsingHelperRect>> FItems;
};

// The runs of one text, in document order (an element's run comes before
// the runs of its content).
class TQZHTMLParsingHelper {
 public:
  // Nesting depth at which a parse stops, keeping the runs made so far.
  static constexpr int32_t kParsingLimit = 1600;

  TQZHTMLParsingHelper() = default;
  TQZHTMLParsingHelper(const TQZHTMLParsingHelper&) = delete;
  TQZHTMLParsingHelper& operator=(const TQZHTMLParsingHelper&) = delete;

  size_t Count() const { return FItems.size(); }
  const TQZHTMLParsingHelperItem& Items(size_t index) const { return *FItems.at(index); }
  // Appends a new run and returns it (owned by this list).
  TQZHTMLParsingHelperItem& New();
  void Clear() { FItems.clear(); }

  // The normalised source.
  const String& Text() const { return FText; }
  // Frees all runs, normalises the value and parses it. Malformed HTML is
  // never reported; the nesting limit and an unreadable "#" colour end the
  // parse early.
  void SetText(StringView value);

  // Lays the runs out inside aRect minus the margins aSpace (each side's
  // width in the matching field), from the top plus aOffset. Draws nothing
  // when aCalcOnly. aRect's bottom grows to the content; its right becomes
  // the widest line's right edge plus the right margin plus 1.
  void DrawToCanvas(TRect& aRect, QPainter& aCanvas, const TRect& aSpace, bool aEnabled,
                    bool aCalcOnly, int32_t aOffset, double aFontSizeScale);
  String GetHTMLText() const { return FText; }
  // The run texts; a line break, paragraph, list item or heading ends its
  // run's text with CR LF.
  String GetPlainText() const;
  const TQZHTMLParsingHelperRectList& LinkRects() const { return FLinkRects; }

 private:
  friend class TQZHTMLParsingHelperItem;

  std::vector<std::unique_ptr<TQZHTMLParsingHelperItem>> FItems;
  int32_t FParsingOverflowCount = 0;
  String FText;
  TQZHTMLParsingHelperRectList FLinkRects;

  void ParseRange(StringView aText, const TQZHTMLParsingHelperItem* aEnclosing);
};

// Writes HTML piece by piece, one list entry per piece, and keeps the open
// tags to close them in order.
class TQZHTMLWriter : public platform::rtl::TStringList {
 public:
  TQZHTMLWriter() = default;

  void WriteBeginTag(StringView aTag, StringView aParameters = {});
  // With a name: writes its end tag (and forgets the innermost open tag when
  // it is that one); without: ends the innermost open tag, if any.
  void WriteEndTag(StringView aTag = {});
  void Write(StringView aContent);
  // "br", "hr", "<!--" and "-->" stand alone; other tags enclose aContent.
  void WriteTag(StringView aTag, StringView aContent = {});
  // Closes every open tag, innermost first.
  void Finish();
  // The entries joined, each on a new line except end tags.
  String AsString() const;

  static String HtmlEncode(StringView aString) { return HTMLEncode(aString); }
  // The style attribute's value for a font, followed by ">".
  static String Font2Style(const QFont& aFont, TColor aColor);
  // "#RRGGBB" in upper-case hexadecimal digits.
  static String EncodeColor(TColor AColor);

  const platform::rtl::TStringList& TagStack() const { return FTagStack; }

 private:
  // Open tags, innermost first.
  platform::rtl::TStringList FTagStack;
};

}  // namespace framework
