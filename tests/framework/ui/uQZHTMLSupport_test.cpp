// The HTML subset: runs the parser makes, entity coding, layout and links,
// and the writer's exact output.
#include "framework/ui/uQZHTMLSupport.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include "tests/platform/ui/UiTestSupport.h"

namespace {
namespace html_support {

using namespace framework;
using platform::ui::clNone;
using platform::ui::RGB;

// One expected run: text and the format flags that matter for the case.
struct ExpectedRun {
  String Text;
  String Flags;  // letters: b bold, i italic, l link, L list item, n line break, p paragraph, r rule
  // A case that leaves out this or a later field still checks it, against the default given here.
  int Indent = 0;
  String Target = {};
  String Hint = {};
  // A TColor holds red in its lowest byte, so red is 0x0000FF, while "#FF8000" in the HTML names
  // red first.
  TColor Color = clNone;
  int Heading = 0;
};

// Appends the letters in a fixed order, and the result is compared as a string, so expected flags
// must keep that order: "bi", "bl", "np", "nr".
String FlagsOf(const TQZHTMLParsingHelperItem& item) {
  String flags;
  if (item.IsBold()) flags += u'b';
  if (item.IsItalic()) flags += u'i';
  if (item.IsLink()) flags += u'l';
  if (item.IsListItem()) flags += u'L';
  if (item.IsLineBreak()) flags += u'n';
  if (item.IsParagraph()) flags += u'p';
  if (item.IsHorLine()) flags += u'r';
  return flags;
}

std::string Show(const String& s) { return platform::rtl::StringToUtf8(s); }

struct ParseCase {
  const char* Name;
  String Html;
  std::vector<ExpectedRun> Runs;
};

TEST(HTMLParser, RunsOfTheSubset) {
  // An element with child elements first gives an empty run of its own, then the runs of its
  // contents: <b>x<i>y</i></b> yields "", "x" and "y". An element holding just text gives a single
  // run. Formats pass down to nested runs, but a link's title stays on the link's first run. Each
  // ul adds 20 to the indent.
  const ParseCase cases[] = {
      {"plain", u"plain text", {{u"plain text", u""}}},
      {"bold letter between plain ones", u"a<b>b</b>c", {{u"a", u""}, {u"b", u"b"}, {u"c", u""}}},
      {"nested format", u"<b>x<i>y</i></b>", {{u"", u"b"}, {u"x", u"b"}, {u"y", u"bi"}}},
      {"nested lists",
       u"<ul><li>one</li><ul><li>two</li></ul></ul>",
       {{u"", u"", 20}, {u"one", u"L", 20}, {u"", u"", 40}, {u"two", u"L", 40}}},
      {"link with title",
       u"<a href=\"doc.htm\" title=\"Mehr dazu\">go</a>",
       {{u"go", u"l", 0, u"doc.htm", u"Mehr dazu"}}},
      {"link without title", u"<a href=doc.htm>go</a>", {{u"go", u"l", 0, u"doc.htm"}}},
      {"link without href", u"<a title=\"t\">go</a>", {{u"go", u""}}},
      {"link format reaches nested runs but not its title",
       u"<a href=x title=t>a<b>b</b></a>",
       {{u"", u"l", 0, u"x", u"t"}, {u"a", u"l", 0, u"x"}, {u"b", u"bl", 0, u"x"}}},
      {"entity decoded once when stored", u"&amp;lt;", {{u"&lt;", u""}}},
      {"line break", u"a<br>b", {{u"a", u""}, {u"", u"n"}, {u"b", u""}}},
      {"rule", u"<hr>", {{u"", u"nr"}}},
      {"heading", u"<h2>T</h2>", {{u"T", u"n", 0, {}, {}, clNone, 2}}},
      {"paragraph with colour", u"<p color=clRed>x</p>", {{u"x", u"np", 0, {}, {}, 0x0000FF}}},
      {"hash colour", u"<font color=\"#FF8000\">x</font>", {{u"x", u"", 0, {}, {}, RGB(0xFF, 0x80, 0)}}},
      {"colour name", u"<font color=clGray>x</font>", {{u"x", u"", 0, {}, {}, 0x808080}}},
      {"colour number", u"<font color=255>x</font>", {{u"x", u"", 0, {}, {}, 255}}},
      {"unknown colour", u"<font color=rosa>x</font>", {{u"x", u""}}},
      {"colour inherited", u"<font color=clRed>a<b>b</b></font>",
       {{u"", u"", 0, {}, {}, 0x0000FF}, {u"a", u"", 0, {}, {}, 0x0000FF}, {u"b", u"b", 0, {}, {}, 0x0000FF}}},
      {"bad hash colour ends the parse", u"x<font color=\"#12\">y</font><b>z</b>", {{u"x", u""}, {u"", u""}}},
      {"upper-case tags", u"<B>x</B><I>y</I>", {{u"x", u"b"}, {u"y", u"i"}}},
      {"unclosed element runs to the end", u"<b>x<i>y", {{u"", u"b"}, {u"x", u"b"}, {u"y", u"bi"}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TQZHTMLParsingHelper parser;
    parser.SetText(c.Html);
    // An assertion rather than an expectation, since the loop below indexes the parser's runs by
    // the expected count.
    ASSERT_EQ(parser.Count(), c.Runs.size());
    for (size_t i = 0; i < c.Runs.size(); ++i) {
      const TQZHTMLParsingHelperItem& item = parser.Items(i);
      const ExpectedRun& run = c.Runs[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(Show(item.Text()), Show(run.Text));
      EXPECT_EQ(Show(FlagsOf(item)), Show(run.Flags));
      EXPECT_EQ(item.Indent(), run.Indent);
      EXPECT_EQ(Show(item.LinkTarget()), Show(run.Target));
      EXPECT_EQ(Show(item.LinkHint()), Show(run.Hint));
      EXPECT_EQ(item.Color(), run.Color);
      EXPECT_EQ(item.HeadLineLevel(), run.Heading);
    }
  }
}

TEST(HTMLParser, FontSizesAndFactors) {
  // Size and factor exclude each other: "12" and " 14px " set the size and leave 100 percent,
  // "150%" sets the factor and leaves size 0. An unreadable value leaves both at 0 and 100, as if
  // no size had been given.
  const struct {
    String Html;
    int Size;
    int Factor;
  } cases[] = {{u"<font size=12>x</font>", 12, 100},
               {u"<font size=\" 14px \">x</font>", 14, 100},
               {u"<font size=150%>x</font>", 0, 150},
               {u"<font size=big>x</font>", 0, 100}};
  for (const auto& c : cases) {
    TQZHTMLParsingHelper parser;
    parser.SetText(c.Html);
    ASSERT_EQ(parser.Count(), 1u);
    EXPECT_EQ(parser.Items(0).FontSize(), c.Size) << Show(c.Html);
    EXPECT_EQ(parser.Items(0).FontFactorPercent(), c.Factor) << Show(c.Html);
  }
}

TEST(HTMLParser, NormalisesBlanksLineBreaksAndTagCase) {
  // A line break with the blanks after it shrinks to one blank, but a tab vanishes without one, so
  // "a", tab, "b" joins to "ab". Tag names become lower case while attribute names keep theirs, as
  // "Size" shows.
  const struct {
    String Source;
    String Normalised;
  } cases[] = {{u"a\r\n  b", u"a b"},       {u"a    b", u"a b"},         {u"a\tb", u"ab"},
               {u"<B>x</B>", u"<b>x</b>"}, {u"<FONT Size=3>", u"<font Size=3>"}, {u"<LI>", u"<li>"}};
  for (const auto& c : cases) {
    TQZHTMLParsingHelper parser;
    parser.SetText(c.Source);
    EXPECT_EQ(Show(parser.GetHTMLText()), Show(c.Normalised));
  }
}

TEST(HTMLParser, DeepNestingStopsAtTheLimitAndKeepsTheRuns) {
  auto nested = [](int depth) {
    String html;
    for (int i = 0; i < depth; ++i) html += u"<b>";
    html += u"x";
    for (int i = 0; i < depth; ++i) html += u"</b>";
    return html;
  };
  TQZHTMLParsingHelper parser;
  parser.SetText(nested(1000));
  // Each of the 999 outer elements holds another element and gives an empty run; the innermost
  // gives "x", so it stands at index 999.
  ASSERT_EQ(parser.Count(), 1000u);
  EXPECT_EQ(Show(parser.Items(999).Text()), "x");
  EXPECT_TRUE(parser.Items(999).IsBold());

  // SetText replaces the earlier runs. This depth exceeds the limit, so the parse stops before it
  // reaches "x" and leaves empty runs. The depths 1000 and 2000 must stay on either side of
  // kParsingLimit.
  parser.SetText(nested(2000));
  EXPECT_EQ(parser.Count(), static_cast<size_t>(TQZHTMLParsingHelper::kParsingLimit));
  for (size_t i = 0; i < parser.Count(); ++i) ASSERT_EQ(parser.Items(i).Text(), u"");
}

TEST(HTMLParser, PlainTextEndsBlockRunsWithCrLf) {
  TQZHTMLParsingHelper parser;
  parser.SetText(u"a<br>b<li>c</li><h1>d</h1><p>e</p>f");
  // The line end comes after a block's text and not before it, so the list item's "c" still joins
  // "b", and the trailing "f" gets none.
  EXPECT_EQ(Show(parser.GetPlainText()), "a\r\nbc\r\nd\r\ne\r\nf");
}

TEST(HTMLEntities, DecodeAndEncode) {
  // The basic names match in any case, but for letters the case carries meaning: &Auml; is Ä,
  // &auml; is ä, and &AUML; stays as it stands. Decoding makes one pass, so &amp;lt; ends as &lt;
  // and not as a less-than sign.
  const struct {
    String In;
    String Decoded;
  } decode[] = {{u"&LT;&Gt;&amp;&QUOT;&nbsp;", u"<>&\" "},
                {u"&Auml;&auml;&szlig;&yuml;&iexcl;", u"Ääßÿ¡"},
                {u"&AUML;", u"&AUML;"},
                {u"&amp;lt;", u"&lt;"},
                {u"&unknown;", u"&unknown;"}};
  for (const auto& c : decode) EXPECT_EQ(Show(HTMLDecode(c.In)), Show(c.Decoded));

  // Quotes, the no-break space U+00A0 and characters beyond U+00FF such as the euro sign pass
  // through unchanged.
  EXPECT_EQ(Show(HTMLEncode(u"a&b<c>\"ä\u00A0é€")), Show(u"a&amp;b&lt;c&gt;\"&auml;\u00A0&eacute;€"));
  // Starts one past U+00A0, which has just been shown to stay unencoded. From there up to U+00FF
  // each character must change and decode back to itself.
  for (char16_t c = 0x00A1; c <= 0x00FF; ++c) {
    const String one(1, c);
    EXPECT_NE(HTMLEncode(one), one);
    EXPECT_EQ(HTMLDecode(HTMLEncode(one)), one);
  }
}

// Draws a text on a white image with a fixed font.
QImage Draw(const String& html, TRect* drawn = nullptr, TQZHTMLParsingHelper* with = nullptr) {
  TQZHTMLParsingHelper own;
  // A caller that wants to read the link rectangles afterwards passes its own parser; otherwise
  // the local one serves and is gone on return.
  TQZHTMLParsingHelper& parser = with ? *with : own;
  parser.SetText(html);
  QImage image(300, 200, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter canvas(&image);
  // Family and size are fixed so that two drawings can be compared pixel by pixel and a test can
  // measure text with the same font.
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPointSize(10);
  canvas.setFont(font);
  canvas.setPen(Qt::black);
  // The right edge is where words wrap. DrawToCanvas changes the rectangle and sets its height, so
  // it starts with a bottom of 0.
  TRect rect{0, 0, 300, 0};
  parser.DrawToCanvas(rect, canvas, TRect{}, true, false, 0, 1.0);
  if (drawn) *drawn = rect;
  return image;
}

TEST(HTMLLayout, EscapedEntityIsDrawnAsLessThan) {
  // Entities are decoded when stored and once more when drawn: "&amp;lt;" is stored as "&lt;" and
  // drawn as "<", the same picture as a stored "<". One more level of escaping leaves "&lt;"
  // visible and must look different.
  EXPECT_EQ(Draw(u"&amp;lt;"), Draw(u"<font>&lt;</font>"));
  EXPECT_NE(Draw(u"&amp;lt;"), Draw(u"&amp;amp;lt;"));
}

TEST(HTMLLayout, LinksRecordTheirRectanglesTargetsAndTitles) {
  TQZHTMLParsingHelper parser;
  TRect rect;
  Draw(u"Siehe <a href=\"hilfe.htm\" title=\"Hilfe öffnen\">Hilfe</a> und <a href=x>mehr</a>", &rect, &parser);
  ASSERT_EQ(parser.LinkRects().Count(), 2u);
  const TQZHTMLParsingHelperRect& first = parser.LinkRects().Items(0);
  EXPECT_EQ(Show(first.FLink), "hilfe.htm");
  EXPECT_EQ(Show(first.FTitle), "Hilfe öffnen");
  EXPECT_EQ(Show(parser.LinkRects().Items(1).FTitle), "");
  // The word before the link pushes it off the left edge.
  EXPECT_GT(first.FRect.Left, 0);
  const QPoint inside((first.FRect.Left + first.FRect.Right) / 2, (first.FRect.Top + first.FRect.Bottom) / 2);
  // Find gives the index of the link under a point, or -1 where there is none, as at (1, 1) over
  // the first word.
  EXPECT_EQ(parser.LinkRects().Find(inside), 0);
  EXPECT_EQ(parser.LinkRects().Find(QPoint(1, 1)), -1);
  EXPECT_GT(rect.Bottom, 0);
}

TEST(HTMLLayout, EachListLevelIndentsTwentyPixels) {
  TQZHTMLParsingHelper parser;
  Draw(u"<ul><li><a href=1>eins</a></li><ul><li><a href=2>zwei</a></li></ul></ul>", nullptr, &parser);
  ASSERT_EQ(parser.LinkRects().Count(), 2u);
  // Each link follows its item's bullet.
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPointSize(10);
  // Measured in the font Draw uses. The text of a list item starts at 20 pixels for each level
  // plus this width: 20 + bullet, then 40 + bullet.
  const int bullet = QFontMetrics(font).horizontalAdvance(QStringLiteral("\u2022 "));
  EXPECT_EQ(parser.LinkRects().Items(0).FRect.Left, 20 + bullet);
  EXPECT_EQ(parser.LinkRects().Items(1).FRect.Left, 40 + bullet);
  EXPECT_GT(parser.LinkRects().Items(1).FRect.Top, parser.LinkRects().Items(0).FRect.Top);
}

TEST(HTMLLayout, WordsWrapAtTheRightMarginAndTheRectangleGrows) {
  TQZHTMLParsingHelper parser;
  parser.SetText(u"eins zwei drei vier fünf sechs sieben acht neun zehn");
  // One pixel is enough, as the canvas supplies font metrics and the checks look at the rectangles
  // alone.
  QImage image(1, 1, QImage::Format_RGB32);
  QPainter canvas(&image);
  // Wide enough for all ten words on one line, which gives the height to compare the narrow layout
  // with.
  TRect wide{0, 0, 2000, 0};
  parser.DrawToCanvas(wide, canvas, TRect{2, 3, 4, 5}, true, true, 0, 1.0);
  TRect narrow{0, 0, 80, 0};
  parser.DrawToCanvas(narrow, canvas, TRect{2, 3, 4, 5}, true, true, 0, 1.0);
  EXPECT_GT(narrow.Bottom, wide.Bottom * 3);
  EXPECT_LE(narrow.Right, 80);
  // The widest line plus the right margin plus one: laying out again in the
  // measured width wraps the same way.
  TRect again{0, 0, narrow.Right, 0};
  parser.DrawToCanvas(again, canvas, TRect{2, 3, 4, 5}, true, true, 0, 1.0);
  EXPECT_EQ(again, narrow);
}

TEST(HTMLWriter, ExactOutput) {
  TQZHTMLWriter writer;
  // WriteBeginTag leaves its element open on the stack until an end tag or Finish closes it;
  // WriteTag writes a finished element. Without text, "br" gets no end tag, while "i" becomes
  // <i></i>.
  writer.WriteBeginTag(u"html");
  writer.WriteTag(u"b", u"fett");
  writer.WriteTag(u"br");
  writer.WriteTag(u"i");
  writer.WriteBeginTag(u"p", u"align=\"left\"");
  // Write passes its text through as it is, so the caller encodes first; encoding in both places
  // would give &amp;lt;.
  writer.Write(TQZHTMLWriter::HtmlEncode(u"a<b & ä"));
  // Closes what is still open from the inside out: p, then html.
  writer.Finish();
  EXPECT_EQ(Show(writer.AsString()),
            "\r\n<html>\r\n<b>\r\nfett</b>\r\n<br>\r\n<i></i>\r\n<p align=\"left\">\r\na&lt;b &amp; &auml;</p></html>");
  EXPECT_EQ(writer.TagStack().Count(), 0u);
}

TEST(HTMLWriter, EndTagWithNameWritesExactlyOneAndPopsOnlyItsOwn) {
  TQZHTMLWriter writer;
  writer.WriteBeginTag(u"table");
  writer.WriteBeginTag(u"TR");
  writer.WriteEndTag(u"td");  // not the innermost: written, nothing popped
  // Count rises by one for each tag written, matched or not: two begin tags and the stray end tag.
  EXPECT_EQ(writer.Count(), 3u);
  EXPECT_EQ(writer.TagStack().Count(), 2u);
  // Matches the open "TR" regardless of case, pops it, and writes the name as given here.
  writer.WriteEndTag(u"tr");
  EXPECT_EQ(writer.Count(), 4u);
  EXPECT_EQ(writer.TagStack().Count(), 1u);
  writer.WriteEndTag();
  writer.WriteEndTag();  // nothing open: nothing written
  EXPECT_EQ(Show(writer.AsString()), "\r\n<table>\r\n<TR></td></tr></table>");
}

TEST(HTMLWriter, ColoursAndFontStyles) {
  EXPECT_EQ(Show(TQZHTMLWriter::EncodeColor(platform::ui::clRed)), "#FF0000");
  EXPECT_EQ(Show(TQZHTMLWriter::EncodeColor(RGB(0x12, 0xAB, 0xCD))), "#12ABCD");

  QFont plain(QStringLiteral("DejaVu Sans"));
  plain.setPixelSize(13);
  // The result carries the opening quote, the closing quote and the tag's ">", so it completes a
  // begun style attribute. A font neither bold nor italic leaves their place empty, hence the two
  // semicolons, and colour 0 writes no colour entry.
  EXPECT_EQ(Show(TQZHTMLWriter::Font2Style(plain, 0)),
            "\"font-family:DejaVu Sans;font-size:13px;;text-decoration:normal;\">");
  QFont styled = plain;
  styled.setBold(true);
  styled.setItalic(true);
  styled.setUnderline(true);
  // Underline and strike-out share one text-decoration entry; with both set, underline wins.
  // Strike-out shows as line-through when it stands alone, as below.
  styled.setStrikeOut(true);
  EXPECT_EQ(Show(TQZHTMLWriter::Font2Style(styled, platform::ui::clRed)),
            "\"font-family:DejaVu Sans;font-size:13px;font-weight:bold;font-style:italic;"
            "text-decoration:underline;color:#FF0000;\">");
  QFont struck = plain;
  struck.setStrikeOut(true);
  EXPECT_EQ(Show(TQZHTMLWriter::Font2Style(struck, 0)),
            "\"font-family:DejaVu Sans;font-size:13px;;text-decoration:line-through;\">");
  QFont points(QStringLiteral("DejaVu Sans"));
  // A size in points is converted to pixels: 9 * 96 / 72 = 12 at 96 dots per inch.
  points.setPointSize(9);
  EXPECT_EQ(Show(TQZHTMLWriter::Font2Style(points, 0)),
            "\"font-family:DejaVu Sans;font-size:12px;;text-decoration:normal;\">");
}

}  // namespace html_support
}  // namespace
