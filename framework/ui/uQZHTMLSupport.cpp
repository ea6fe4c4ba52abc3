// The HTML subset: entity coding, the parser into runs, the layout on a
// painter and the writer.
#include "framework/ui/uQZHTMLSupport.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QPoint>

#include "platform/rtl/Assert.h"
#include "platform/rtl/Math.h"
#include "platform/ui/QtText.h"

namespace framework {

using platform::rtl::LowerCase;
using platform::rtl::SameText;

namespace {

// Entity names of U+00A1 to U+00FF, in code order.
constexpr std::array<const char16_t*, 95> kLatin1Entities{
    u"iexcl",  u"cent",   u"pound",  u"curren", u"yen",    u"brvbar", u"sect",   u"uml",
    u"copy",   u"ordf",   u"laquo",  u"not",    u"shy",    u"reg",    u"macr",   u"deg",
    u"plusmn", u"sup2",   u"sup3",   u"acute",  u"micro",  u"para",   u"middot", u"cedil",
    u"sup1",   u"ordm",   u"raquo",  u"frac14", u"frac12", u"frac34", u"iquest", u"Agrave",
    u"Aacute", u"Acirc",  u"Atilde", u"Auml",   u"Aring",  u"AElig",  u"Ccedil", u"Egrave",
    u"Eacute", u"Ecirc",  u"Euml",   u"Igrave", u"Iacute", u"Icirc",  u"Iuml",   u"ETH",
    u"Ntilde", u"Ograve", u"Oacute", u"Ocirc",  u"Otilde", u"Ouml",   u"times",  u"Oslash",
    u"Ugrave", u"Uacute", u"Ucirc",  u"Uuml",   u"Yacute", u"THORN",  u"szlig",  u"agrave",
    u"aacute", u"acirc",  u"atilde", u"auml",   u"aring",  u"aelig",  u"ccedil", u"egrave",
    u"eacute", u"ecirc",  u"euml",   u"igrave", u"iacute", u"icirc",  u"iuml",   u"eth",
    u"ntilde", u"ograve", u"oacute", u"ocirc",  u"otilde", u"ouml",   u"divide", u"oslash",
    u"ugrave", u"uacute", u"ucirc",  u"uuml",   u"yacute", u"thorn",  u"yuml"};
// Index 0 of the table stands for this character, so a code maps to its name by subtraction:
// U+00E9 is 0xE9 - 0xA1 = 72, which is "eacute".
constexpr char16_t kFirstLatin1Entity = 0x00A1;

// Ends a parse early; the runs made so far stay.
struct TParseStop {};

// Folds A to Z only. Other letters, such as accented ones, must match exactly even in a search
// that ignores case.
char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool MatchesAt(StringView text, size_t at, StringView pattern, bool ignoreCase) {
  // A pattern that would run past the end is no match, so callers may try positions close to the
  // end.
  if (at + pattern.size() > text.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char16_t a = text[at + i];
    const char16_t b = pattern[i];
    if (ignoreCase ? AsciiLower(a) != AsciiLower(b) : a != b) return false;
  }
  return true;
}

size_t Find(StringView text, StringView pattern, size_t from, bool ignoreCase) {
  if (pattern.empty()) return from <= text.size() ? from : String::npos;
  for (size_t i = from; i + pattern.size() <= text.size(); ++i) {
    if (MatchesAt(text, i, pattern, ignoreCase)) return i;
  }
  return String::npos;
}

// All occurrences, left to right, the search continuing after each inserted
// replacement.
String ReplaceAll(StringView text, StringView pattern, StringView replacement, bool ignoreCase) {
  String result;
  result.reserve(text.size());
  size_t at = 0;
  // The pattern must not be empty, or the position would never advance. Inserted text is not
  // searched again: replacing two blanks by one turns four blanks into two, not one.
  while (at < text.size()) {
    const size_t found = Find(text, pattern, at, ignoreCase);
    if (found == String::npos) break;
    result.append(text.substr(at, found - at));
    result.append(replacement);
    at = found + pattern.size();
  }
  if (at < text.size()) result.append(text.substr(at));
  return result;
}

bool EndsWithIgnoreCase(StringView text, StringView tail) {
  return text.size() >= tail.size() && MatchesAt(text, text.size() - tail.size(), tail, true);
}

// The tag's text between "<" and ">" (to the end when there is no ">").
StringView TagText(StringView element) {
  const size_t close = element.find(u'>');
  return element.substr(1, close == StringView::npos ? StringView::npos : close - 1);
}

StringView TagName(StringView tag) { return tag.substr(0, tag.find(u' ')); }

// The attribute text split at blanks outside single or double quotes.
std::vector<String> SplitAttributes(StringView tag) {
  std::vector<String> pieces;
  String piece;
  // Holds the quote character that is open, 0 when outside. The other kind of quote is plain text
  // meanwhile, so a href="x y" title='z' gives three pieces, quotes included. An unclosed quote
  // takes in the rest of the tag.
  char16_t quote = 0;
  for (const char16_t c : tag) {
    if (quote) {
      if (c == quote) quote = 0;
      piece += c;
    } else if (c == u'"' || c == u'\'') {
      quote = c;
      piece += c;
    } else if (c == u' ') {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      // A moved-from string has unspecified content, so it is cleared before the next piece is
      // collected.
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// The value of a name=value piece (surrounding double quotes removed), or
// empty when absent.
String AttributeValue(const std::vector<String>& pieces, StringView name) {
  for (const String& piece : pieces) {
    const size_t eq = piece.find(u'=');
    // Pieces without "=", such as the tag name itself, are passed over. The first piece with the
    // name wins.
    if (eq == String::npos || !SameText(StringView(piece).substr(0, eq), name)) continue;
    String value = piece.substr(eq + 1);
    if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// "#rrggbb" from its last six characters; an unreadable value stops the parse.
TColor ReadHashColor(StringView value) {
  if (value.size() < 7) throw TParseStop{};
  // Two digits make one channel: "#FF8000" gives 15 * 16 + 15 = 255, then 8 * 16 + 0 = 128, then
  // 0.
  const StringView digits = value.substr(value.size() - 6);
  int channels[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const int high = HexDigit(digits[static_cast<size_t>(2 * i)]);
    const int low = HexDigit(digits[static_cast<size_t>(2 * i + 1)]);
    if (high < 0 || low < 0) throw TParseStop{};
    channels[i] = high * 16 + low;
  }
  return platform::ui::RGB(channels[0], channels[1], channels[2]);
}

bool TryReadInt(StringView text, int32_t& value) {
  int64_t v = 0;
  // The number is read in 64 bits and then checked, so one too large for 32 bits is refused
  // instead of cut off. On failure the caller's value stays as it was.
  if (text.empty() || !platform::rtl::TryStrToInt64(text, v) || v < INT32_MIN || v > INT32_MAX) {
    return false;
  }
  value = static_cast<int32_t>(v);
  return true;
}

using platform::ui::ToQString;

}  // namespace

String HTMLDecode(StringView text) {
  static constexpr std::array<std::pair<const char16_t*, const char16_t*>, 5> kBasic{{
      {u"&lt;", u"<"}, {u"&gt;", u">"}, {u"&amp;", u"&"}, {u"&quot;", u"\""}, {u"&nbsp;", u" "}}};
  String result(text);
  // The table order matters: "&lt;" is replaced before "&amp;", so "&amp;lt;" leaves this function
  // as "&lt;" and not as "<".
  for (const auto& [entity, character] : kBasic) result = ReplaceAll(result, entity, character, true);
  // Without an ampersand no entity can be left, which saves the 95 searches below.
  if (result.find(u'&') == String::npos) return result;
  for (size_t i = 0; i < kLatin1Entities.size(); ++i) {
    const String entity = u"&" + String(kLatin1Entities[i]) + u";";
    const char16_t character = static_cast<char16_t>(kFirstLatin1Entity + i);
    // Case counts here, unlike for the basic entities, because "Agrave" and "agrave" are different
    // letters.
    result = ReplaceAll(result, entity, StringView(&character, 1), false);
  }
  return result;
}

String HTMLEncode(StringView text) {
  String result;
  result.reserve(text.size());
  for (const char16_t c : text) {
    switch (c) {
      case u'&': result += u"&amp;"; break;
      case u'<': result += u"&lt;"; break;
      case u'>': result += u"&gt;"; break;
      default:
        // U+00A0 and the characters above U+00FF have no name in the table and are copied
        // unchanged.
        if (c >= kFirstLatin1Entity && c <= 0x00FF) {
          result += u'&';
          result += kLatin1Entities[c - kFirstLatin1Entity];
          result += u';';
        } else {
          result += c;
        }
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Runs

void TQZHTMLParsingHelperItem::SetText(StringView value) { FText = HTMLDecode(value); }

void TQZHTMLParsingHelperItem::InheritFormat(const TQZHTMLParsingHelperItem* aPrior) {
  if (!aPrior) return;
  // Flags are only ever added, so text in an i element inside a b element is both bold and italic.
  // Sizes, colour and indent are taken over when the outer run has them set. Line break,
  // paragraph, list and headline marks are not passed on; a line break, for one, would otherwise
  // be repeated by each inner run.
  FIsBold = FIsBold || aPrior->FIsBold;
  FIsItalic = FIsItalic || aPrior->FIsItalic;
  FIsUnderLine = FIsUnderLine || aPrior->FIsUnderLine;
  FIsStrikeOut = FIsStrikeOut || aPrior->FIsStrikeOut;
  FIsSup = FIsSup || aPrior->FIsSup;
  FIsSub = FIsSub || aPrior->FIsSub;
  if (aPrior->FFontSize > 0) FFontSize = aPrior->FFontSize;
  if (aPrior->FFontFactorPercent > 0) FFontFactorPercent = aPrior->FFontFactorPercent;
  if (aPrior->FColor != platform::ui::clNone) FColor = aPrior->FColor;
  if (aPrior->FIndent > 0) FIndent = aPrior->FIndent;
  if (aPrior->FIsLink) {
    FIsLink = true;
    FLinkTarget = aPrior->FLinkTarget;
  }
}

void TQZHTMLParsingHelperItem::ReadAttributes(StringView aTag, StringView aName) {
  const std::vector<String> pieces = SplitAttributes(aTag);
  if (SameText(aName, u"a")) {
    const String href = AttributeValue(pieces, u"href");
    // Without a target the element is no link, and its title is not read.
    if (!href.empty()) {
      FIsLink = true;
      FLinkTarget = href;
      const String title = AttributeValue(pieces, u"title");
      if (!title.empty()) FLinkHint = title;
    }
  } else if (SameText(aName, u"font")) {
    const String size = platform::rtl::Trim(AttributeValue(pieces, u"size"));
    int32_t number = 0;
    // "150%" sets the factor to 150, while "12px" and "12" both set the size to 12. An unreadable
    // number leaves the inherited value alone.
    if (!size.empty() && size.back() == u'%') {
      if (TryReadInt(StringView(size).substr(0, size.size() - 1), number)) FFontFactorPercent = number;
    } else if (TryReadInt(ReplaceAll(size, u"px", u"", false), number)) {
      FFontSize = number;
    }
  }
  // An absent colour keeps the inherited one.
  const String color = AttributeValue(pieces, u"color");
  if (color.empty()) return;
  FColor = color.front() == u'#' ? ReadHashColor(color) : platform::ui::StringToColorDef(color);
}

void TQZHTMLParsingHelperItem::Parse(StringView aHTML, const TQZHTMLParsingHelperItem* aPrior) {
  StringView rest = aHTML;
  String name;
  if (!rest.empty() && rest.front() == u'<') {
    FHeadLineLevel = 0;
    // The outer format must come before the tag's own settings, so that the element's own size or
    // colour replaces the inherited one.
    InheritFormat(aPrior);
    const StringView tag = TagText(rest);
    name = LowerCase(TagName(tag));
    if (name == u"b" || name == u"strong") {
      FIsBold = true;
    } else if (name == u"i") {
      FIsItalic = true;
    } else if (name == u"u") {
      FIsUnderLine = true;
    } else if (name == u"s" || name == u"strike") {
      FIsStrikeOut = true;
    } else if (name == u"sup") {
      FIsSup = true;
    } else if (name == u"sub") {
      FIsSub = true;
    } else if (name.size() == 2 && name[0] == u'h' && name[1] >= u'1' && name[1] <= u'4') {
      FIsLineBreak = true;
      FHeadLineLevel = name[1] - u'0';
    } else if (name == u"br") {
      FIsLineBreak = true;
    } else if (name == u"hr") {
      FIsLineBreak = true;
      FIsHorLine = true;
    } else if (name == u"p") {
      FIsParagraph = true;
      FIsLineBreak = true;
    } else if (name == u"li") {
      FIsListItem = true;
    } else if (name == u"ul") {
      // Added to the inherited indent, so a list inside a list is indented by 40.
      FIndent += 20;
    }
    if (name == u"a" || name == u"font" || name == u"p") ReadAttributes(tag, name);
    // The 2 stands for "<" and ">". The minimum covers a tag without ">", where the sum would lie
    // one past the end and substr would throw.
    rest = rest.substr(std::min(rest.size(), tag.size() + 2));
    const String closing = u"</" + name + u">";
    if (EndsWithIgnoreCase(rest, closing)) rest = rest.substr(0, rest.size() - closing.size());
  }
  // Plain content becomes this run's own text. With tags inside, this run keeps an empty text and
  // only hands its format down: "<b>x<i>y</i></b>" makes an empty bold run, then "x" in bold, then
  // "y" in bold italics.
  if (rest.find(u'<') == StringView::npos) {
    SetText(rest);
  } else {
    FParent->ParseRange(rest, this);
  }
}

// ---------------------------------------------------------------------------
// Link rectangles

void TQZHTMLParsingHelperRectList::Add(const TRect& rect, StringView link, StringView title) {
  FItems.push_back(std::make_unique<TQZHTMLParsingHelperRect>(
      TQZHTMLParsingHelperRect{rect, String(link), String(title)}));
}

int TQZHTMLParsingHelperRectList::Find(const QPoint& aPoint) const {
  // The first rectangle that holds the point wins; -1 means that no link was hit.
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i]->FRect.Contains(aPoint.x(), aPoint.y())) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Parser

TQZHTMLParsingHelperItem& TQZHTMLParsingHelper::New() {
  // Each run is allocated on its own, so references to it, such as the enclosing run used during
  // nested parsing, stay valid while the vector grows.
  FItems.push_back(std::make_unique<TQZHTMLParsingHelperItem>(this));
  return *FItems.back();
}

void TQZHTMLParsingHelper::SetText(StringView value) {
  FItems.clear();
  static constexpr std::array<const char16_t*, 15> kTagNames{
      u"i", u"b", u"a", u"u", u"s", u"br", u"font", u"hr", u"h1", u"h2", u"h3", u"h4", u"ul", u"li", u"p"};
  String text(value);
  for (const char16_t* name : kTagNames) {
    const String opening = u"<" + String(name);
    const String closing = u"</" + String(name) + u">";
    // Replacing a tag by itself while ignoring case turns its name into lower case and leaves the
    // attributes as written.
    text = ReplaceAll(text, opening, opening, true);
    text = ReplaceAll(text, closing, closing, true);
    // Carriage returns become line feeds first, so that one later step removes both. A line end
    // leaves no blank of its own: only the indentation after it separates the words, so "a", a
    // line end and two blanks before "b" give "a b".
    text = ReplaceAll(text, u"\r", u"\n", false);
    text = ReplaceAll(text, u"\n  ", u"\n ", false);
    text = ReplaceAll(text, u"\n", u"", false);
    text = ReplaceAll(text, u"\t", u"", false);
    // One pass only halves a row of blanks, but it is repeated for every tag name: 8 blanks become
    // 4, 2 and then 1 over three rounds.
    text = ReplaceAll(text, u"  ", u" ", false);
  }
  // Must happen before the parse, which works on views into FText; FText may not change until it
  // ends.
  FText = std::move(text);
  // A stopped parse leaves its levels uncounted on the way out, so the count has to start from 0
  // each time.
  FParsingOverflowCount = 0;
  try {
    // Every level parses a view into FText: nesting costs no copies.
    ParseRange(FText, nullptr);
  } catch (const TParseStop&) {
  }
}

// The element that starts at text[0] == '<': the tag alone for the empty
// elements, else up to the closing tag that matches it by counting the
// openings of the same name in between; to the end when none matches.
static size_t ElementLength(StringView text) {
  const StringView tag = TagText(text);
  if (SameText(tag, u"br") || SameText(tag, u"hr") || SameText(tag, u"<!--") || SameText(tag, u"-->")) {
    return std::min(text.size(), tag.size() + 2);
  }
  const String name(TagName(tag));
  const String opening = u"<" + name;
  const String closing = u"</" + name + u">";
  size_t close = Find(text, closing, 0, true);
  // Starts at 1 to skip the element's own opening tag.
  size_t open = Find(text, opening, 1, true);
  // Every inner opening pushes the end one closing tag further. In "<b>x<b>y</b></b>" the first
  // closing is at 8 and the inner opening at 4, so the closing at 12 is taken and the length is
  // 16.
  while (close != String::npos && open != String::npos && open < close) {
    close = Find(text, closing, close + 1, true);
    open = Find(text, opening, open + 1, true);
  }
  return close == String::npos ? text.size() : close + closing.size();
}

void TQZHTMLParsingHelper::ParseRange(StringView aText, const TQZHTMLParsingHelperItem* aEnclosing) {
  // Counts the levels that are open at the moment, not the elements, and so bounds the recursion
  // between this method and the run's Parse.
  if (++FParsingOverflowCount > kParsingLimit) throw TParseStop{};
  if (aText.find(u'<') == StringView::npos) {
    // Reached only from SetText, since Parse comes here only with a "<" in its text. There is no
    // enclosing run then, so no format to inherit. An empty text still gives one empty run.
    New().SetText(aText);
  } else {
    StringView text = aText;
    // Each round takes the text before a tag and then the whole element: "a<b>c</b>d" gives the
    // runs "a", "c" in bold and, after the loop, "d".
    for (size_t lt = text.find(u'<'); lt != StringView::npos; lt = text.find(u'<')) {
      if (lt > 0) {
        TQZHTMLParsingHelperItem& run = New();
        run.InheritFormat(aEnclosing);
        run.SetText(text.substr(0, lt));
        text = text.substr(lt);
      }
      const size_t length = ElementLength(text);
      New().Parse(text.substr(0, length), aEnclosing);
      text = text.substr(length);
    }
    if (!text.empty()) {
      TQZHTMLParsingHelperItem& run = New();
      run.InheritFormat(aEnclosing);
      run.SetText(text);
    }
  }
  QVL_ASSERT(FParsingOverflowCount > 0);  // one count per nested Parse
  --FParsingOverflowCount;
}

String TQZHTMLParsingHelper::GetPlainText() const {
  String result;
  for (const auto& item : FItems) {
    result += item->Text();
    // The line end follows the run's text; a br run has no text, so "a<br>b" puts just the line
    // end between the two.
    if (item->IsLineBreak() || item->IsParagraph() || item->IsListItem() || item->HeadLineLevel() > 0) {
      result += u"\r\n";
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Layout

namespace {

// The point size of a font that may be set in pixels.
int PointSizeOf(const QFont& font) {
  if (font.pointSize() > 0) return font.pointSize();
  // Qt reports -1 for the point size of a font set in pixels. At 96 pixels per inch, 16 pixels are
  // 12 points.
  if (font.pixelSize() > 0) return std::max(1, platform::ui::MulDiv(font.pixelSize(), 72, 96));
  return 9;
}

struct TRunFont {
  QFont Font;
  QColor Color;
  int Raise = 0;  // pixels up (superscript) or down (negative, subscript)
};

TRunFont RunFont(const TQZHTMLParsingHelperItem& run, const QFont& baseFont, const QColor& baseColor,
                 bool enabled, double scale) {
  TRunFont result{baseFont, baseColor, 0};
  QFont& font = result.Font;
  if (run.IsBold()) font.setBold(true);
  if (run.IsItalic()) font.setItalic(true);
  if (run.IsUnderLine()) font.setUnderline(true);
  if (run.IsStrikeOut()) font.setStrikeOut(true);
  if (run.IsLink()) {
    result.Color = platform::ui::ColorToQColor(platform::ui::clHotLight);
    font.setUnderline(true);
  }
  // Comes after the link colour, so a colour given in the HTML also applies to links.
  if (run.Color() != platform::ui::clNone) result.Color = platform::ui::ColorToQColor(run.Color());
  int size = PointSizeOf(baseFont);
  // The scale applies only to sizes given in the HTML; the base font's size is used as it is. The
  // percentage below then works on either of them.
  if (run.FontSize() > 0) size = static_cast<int>(platform::rtl::Round(run.FontSize() * scale));
  if (run.FontFactorPercent() != 100) size = static_cast<int>(static_cast<int64_t>(run.FontFactorPercent()) * size / 100);
  if (run.HeadLineLevel() > 0) {
    // The smaller the level, the larger the addition: from 12 points, h1 adds 12 / 1 / 1.5 = 8 and
    // gives 20, while h4 adds 2 and gives 14.
    size += static_cast<int>(std::trunc(size / static_cast<double>(run.HeadLineLevel()) / 1.5));
    font.setBold(true);
  }
  if (run.IsSup() || run.IsSub()) size = size * 3 / 4;
  // Reducing a tiny font can end at 0, and Qt does not accept a point size below 1.
  font.setPointSize(std::max(1, size));
  if (run.IsSup()) {
    result.Raise = std::max(1, size) / 2;
  } else if (run.IsSub()) {
    result.Raise = -(QFontMetrics(font).boundingRect(QStringLiteral("Mq")).height() / 2);
  }
  // Must stay last, so that disabled text is grey whatever link or run colour was chosen above.
  if (!enabled) result.Color = platform::ui::ColorToQColor(platform::ui::clBtnShadow);
  return result;
}

// The run text cut after each blank, every word keeping its blank, each
// word decoded once more; an empty text is one empty word.
std::vector<String> Words(const TQZHTMLParsingHelperItem& run) {
  std::vector<String> words;
  String word;
  for (const char16_t c : run.Text()) {
    word += c;
    if (c == u' ') {
      words.push_back(HTMLDecode(word));
      word.clear();
    }
  }
  // At least one word is always returned. The bullet below needs a first word, and the layout
  // needs one to give an empty run, such as a br, its line height.
  if (!word.empty() || words.empty()) words.push_back(HTMLDecode(word));
  if (run.IsListItem()) words.front().insert(0, u"\u2022 ");
  return words;
}

}  // namespace

// Places the words of all runs from left to right and breaks lines between them. With aCalcOnly
// nothing is painted, but the rectangle and the link areas are still worked out. The rectangle is
// changed on return: its bottom only moves further out, while its right edge is set to the width
// really used.
void TQZHTMLParsingHelper::DrawToCanvas(TRect& aRect, QPainter& aCanvas, const TRect& aSpace,
                                        bool aEnabled, bool aCalcOnly, int32_t aOffset,
                                        double aFontSizeScale) {
  // The link areas belong to the latest call, whether it painted or only measured.
  FLinkRects.Clear();
  const QFont entryFont = aCanvas.font();
  const QPen entryPen = aCanvas.pen();
  const QBrush entryBrush = aCanvas.brush();
  aCanvas.setBrush(Qt::NoBrush);

  // A rectangle of negative height makes the lines advance towards smaller y values; every
  // vertical step below is multiplied by this sign.
  const int direction = aRect.Height() < 0 ? -1 : 1;
  const int left = aRect.Left + aSpace.Left;
  const int right = aRect.Right - aSpace.Right;
  int x = left;
  int lineStart = left;
  int y = aRect.Top + aSpace.Top + aOffset;
  int lineHeight = 0;
  int maxRight = left;
  int lowest = y;
  bool firstWord = true;
  // Moves down by the tallest word of the line just ended. The height is then 0, so a second call
  // with no word in between changes only the indent.
  auto newLine = [&](int indent) {
    y += direction * lineHeight;
    lineHeight = 0;
    x = lineStart = left + indent;
  };

  for (const auto& item : FItems) {
    const TQZHTMLParsingHelperItem& run = *item;
    const TRunFont runFont = RunFont(run, entryFont, entryPen.color(), aEnabled, aFontSizeScale);
    const QFontMetrics metrics(runFont.Font);
    aCanvas.setFont(runFont.Font);
    aCanvas.setPen(runFont.Color);
    const int minHeight = metrics.boundingRect(QStringLiteral("qq")).height();
    const std::vector<String> words = Words(run);
    for (size_t i = 0; i < words.size(); ++i) {
      const QString word = ToQString(words[i]);
      const int width = metrics.horizontalAdvance(word);
      const int height = std::max(metrics.height(), minHeight);
      // A word wider than the whole line stays on the line it starts.
      const bool overflow = x + width > right && x > lineStart;
      // A list item starts a new line even as the very first word: the line height is still 0
      // then, so only the indent takes effect. Headlines and paragraphs skip this at the start.
      const bool opensBlock = i == 0 && (run.IsListItem() ||
                                         (!firstWord && (run.HeadLineLevel() > 0 || run.IsParagraph())));
      if (overflow || opensBlock) newLine(run.Indent());
      // Runs for empty words too, so each of two br tags in a row has a height and the second one
      // leaves a blank line.
      lineHeight = std::max(lineHeight, height);
      if (!run.IsHorLine() && !word.isEmpty()) {
        // drawText expects the baseline, hence the ascent. Raise is positive for superscript,
        // which moves the text up, and negative for subscript.
        if (!aCalcOnly) aCanvas.drawText(x, y - runFont.Raise + metrics.ascent(), word);
        // One area per word, so a link that wraps has areas on each of its lines.
        if (run.IsLink()) FLinkRects.Add({x, y, x + width, y + height}, run.LinkTarget(), run.LinkHint());
      }
      x += width;
      maxRight = std::max(maxRight, x);
      lowest = direction > 0 ? std::max(lowest, y + lineHeight) : std::min(lowest, y - lineHeight);
      firstWord = false;
    }
    if (run.IsLineBreak()) newLine(run.Indent());
    if (run.IsHorLine()) {
      // The line break above has already left the text line, so the rule gets 3 pixels of space on
      // either side.
      y += direction * 3;
      if (!aCalcOnly) {
        aCanvas.setPen(QPen(runFont.Color, 1, Qt::SolidLine));
        aCanvas.drawLine(left, y, right - 1, y);
      }
      y += direction * 3;
      lowest = direction > 0 ? std::max(lowest, y) : std::min(lowest, y);
    }
  }

  if (direction > 0) {
    aRect.Bottom = std::max(aRect.Bottom, lowest + aSpace.Bottom);
  } else {
    aRect.Bottom = std::min(aRect.Bottom, lowest - aSpace.Bottom);
  }
  aRect.Right = maxRight + aSpace.Right + 1;
  // The painter goes back to the caller's font, pen and brush, which the loop replaced for each
  // run.
  aCanvas.setFont(entryFont);
  aCanvas.setPen(entryPen);
  aCanvas.setBrush(entryBrush);
}

// ---------------------------------------------------------------------------
// Writer

void TQZHTMLWriter::Write(StringView aContent) { Add(String(aContent)); }

void TQZHTMLWriter::WriteBeginTag(StringView aTag, StringView aParameters) {
  // The innermost open tag is at index 0, which is where WriteEndTag looks for it.
  FTagStack.Insert(0, String(aTag));
  if (aParameters.empty()) {
    Write(u"<" + String(aTag) + u">");
  } else {
    Write(u"<" + String(aTag) + u" " + String(aParameters) + u">");
  }
}

void TQZHTMLWriter::WriteEndTag(StringView aTag) {
  if (!aTag.empty()) {
    Write(u"</" + String(aTag) + u">");
    // A named end tag is always written, but it closes an entry only when it names the innermost
    // open tag.
    if (FTagStack.Count() > 0 && SameText(FTagStack[0], aTag)) FTagStack.Delete(0);
    return;
  }
  if (FTagStack.Count() == 0) return;
  // The name is copied because its entry is deleted before the tag is written.
  const String innermost = FTagStack[0];
  FTagStack.Delete(0);
  Write(u"</" + innermost + u">");
}

void TQZHTMLWriter::WriteTag(StringView aTag, StringView aContent) {
  if (SameText(aTag, u"br") || SameText(aTag, u"hr") || SameText(aTag, u"<!--") || SameText(aTag, u"-->")) {
    Write(u"<" + String(aTag) + u">");
    return;
  }
  WriteBeginTag(aTag);
  if (!aContent.empty()) Write(aContent);
  WriteEndTag();
}

void TQZHTMLWriter::Finish() {
  while (FTagStack.Count() > 0) WriteEndTag();
}

String TQZHTMLWriter::AsString() const {
  String result;
  for (size_t i = 0; i < Count(); ++i) {
    const String& entry = Strings(i);
    // End tags stay on the line of what they close, and everything else starts a new one: the
    // entries "<b>", "x" and "</b>" become a line break, "<b>", a line break and "x</b>".
    const bool endTag = entry.size() >= 3 && entry.compare(0, 2, u"</") == 0 && entry.back() == u'>';
    if (!endTag) result += u"\r\n";
    result += entry;
  }
  return result;
}

String TQZHTMLWriter::EncodeColor(TColor AColor) {
  // Resolved to plain channel values first, because a colour constant may name a system colour.
  // Red 255, green 128 and blue 0 then give "#FF8000", the form that ReadHashColor reads.
  const TColor rgb = platform::ui::ColorToRGB(AColor);
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  String result = u"#";
  for (const uint8_t channel : {platform::ui::GetRValue(rgb), platform::ui::GetGValue(rgb),
                                platform::ui::GetBValue(rgb)}) {
    result += kHex[channel >> 4];
    result += kHex[channel & 0x0F];
  }
  return result;
}

String TQZHTMLWriter::Font2Style(const QFont& aFont, TColor aColor) {
  // The reverse of the conversion in PointSizeOf: 12 points are 16 pixels.
  const int pixels = aFont.pixelSize() > 0 ? aFont.pixelSize()
                                           : platform::ui::MulDiv(PointSizeOf(aFont), 96, 72);
  String decoration;
  // Only one decoration is written, and underline wins when the font has both.
  if (aFont.underline()) {
    decoration = u"text-decoration:underline";
  } else if (aFont.strikeOut()) {
    decoration = u"text-decoration:line-through";
  } else {
    decoration = u"text-decoration:normal";
  }
  // The result holds both quotes and the closing ">", so it completes a tag that the caller has
  // written up to "style=". Colour value 0 is taken as not set and left out.
  String style = u"\"font-family:" + aFont.family().toStdU16String() + u";" + u"font-size:" +
                 platform::rtl::IntToStr(std::abs(pixels)) + u"px;" +
                 (aFont.bold() ? u"font-weight:bold" : u"") + u";" +
                 (aFont.italic() ? u"font-style:italic" : u"") + u";" + decoration + u";" +
                 (aColor != 0 ? u"color:" + EncodeColor(aColor) : String()) + u";" + u"\"" + u">";
  // A part that was left out puts two semicolons side by side: without a colour the text ends in
  // ";;" before the quote, which becomes ";".
  return ReplaceAll(style, u";;", u";", false);
}

}  // namespace framework
