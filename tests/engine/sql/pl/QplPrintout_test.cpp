// Tests of the print-out and of job printing against a recording target with
// integer metrics: page starts, line feeds and margins, the text component's
// pieces and justification, bands, measuring, footers, the current print-out
// and the page-dump goldens of whole jobs.

#include "engine/sql/pl/QplPrintout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/sql/pl/QplClass.h"
#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QplInterpreter.h"
#include "engine/sql/pl/QplLibrary.h"
#include "engine/storage/base/QvlMessages.h"
#include "platform/rtl/Exception.h"
#include "tests/engine/sql/pl/QplPrintoutRecorder.h"

namespace engine {
namespace {

using platform::rtl::Exception;
using test::TPrintRecorder;

// TJobSystem uses these two both for declaring its procedures and for reading and writing their
// stack values, so declaration and access name the same type.
const TQvlDataType* IntegerType() { return TQvlDataType::GetQuorvelPLDataType(kQvlTypeInt64); }
const TQvlDataType* StringType() { return TQvlDataType::GetQuorvelPLDataType(kQvlTypeWideString); }

// ---------------------------------------------------------------------------
// Pages, lines and margins

TEST(QplPrintoutPages, StartDocumentBeginsThePageWithoutANewSheet) {
  TQplPrintout printout;
  TPrintRecorder target(300, 200);
  target.Attach(printout);
  // Margins set before the document starts are discarded: both read 0 again below. A job therefore
  // has to set its margins after StartDocument.
  printout.SetLeftMargin(7);
  printout.SetBottomMargin(9);
  printout.StartDocument();
  // Only the sheet size was asked for. The first sheet is taken as already there, so a "newpage"
  // event here would mean a blank leading page.
  EXPECT_EQ(target.Events, (std::vector<std::string>{"size"}));
  EXPECT_EQ(printout.LeftMargin(), 0);
  EXPECT_EQ(printout.BottomMargin(), 0);
  EXPECT_EQ(printout.CurrentPageNo(), 1);
  EXPECT_EQ(printout.CurrentLineNo(), 1);
  EXPECT_EQ(printout.CurrentX(), 0);
  EXPECT_EQ(printout.CurrentY(), 0);
  EXPECT_EQ(printout.NewY(), 1);
  EXPECT_EQ(printout.PageWidth(), 300);
  EXPECT_EQ(printout.PageHeight(), 200);
}

// The margins survive a new page, unlike at StartDocument, while the position, the line number and
// the used height start over.
TEST(QplPrintoutPages, NewPageCallsTheHostFirstThenResetsToTheMargins) {
  TQplPrintout printout;
  TPrintRecorder target(300, 200);
  target.Attach(printout);
  printout.StartDocument();
  printout.SetLeftMargin(10);
  printout.SetTopMargin(20);
  printout.SetRightMargin(30);
  printout.SetBottomMargin(40);
  // The line feeds move the position and the line number away from their start values, so the
  // resets checked below cannot pass by accident.
  printout.LineFeed();
  printout.LineFeed();
  target.Events.clear();
  target.SheetHeight = 250;  // the host may change the sheet
  printout.NewPage();
  EXPECT_EQ(target.Events, (std::vector<std::string>{"newpage", "size"}));
  EXPECT_EQ(printout.CurrentPageNo(), 2);
  EXPECT_EQ(printout.CurrentLineNo(), 1);
  EXPECT_EQ(printout.CurrentX(), 10);
  EXPECT_EQ(printout.CurrentY(), 20);
  EXPECT_EQ(printout.NewY(), 21);
  EXPECT_EQ(printout.PageWidth(), 300 - 10 - 30);
  // 190 is only reached when the size is asked for after the host's new-page call; the height of
  // 200 read at StartDocument would give 140.
  EXPECT_EQ(printout.PageHeight(), 250 - 20 - 40);
  EXPECT_EQ(printout.CurrentPageHeight(), 0);
}

TEST(QplPrintoutPages, LineFeedGoesToTheNewYAtTheLeftMargin) {
  // No host is attached here: positions and line feeds are pure bookkeeping and need no callbacks.
  TQplPrintout printout;
  printout.StartDocument();
  printout.SetLeftMargin(5);
  printout.SetCurrentX(80);
  printout.ExtendNewY(30);
  printout.ExtendNewY(12);  // the larger stays
  printout.LineFeed();
  // The feed goes to the lowest extent announced for the line, 30, and then sets the next one to
  // 31, so that feeds without any text still move down.
  EXPECT_EQ(printout.CurrentY(), 30);
  EXPECT_EQ(printout.NewY(), 31);
  EXPECT_EQ(printout.CurrentX(), 5);
  EXPECT_EQ(printout.CurrentLineNo(), 2);
  printout.LineFeed();
  EXPECT_EQ(printout.CurrentY(), 31) << "an empty line is one unit high";
}

// The position follows a margin if it stood exactly at the old one or would lie before the new
// one; otherwise it stays. Moving from 40 to 10 takes a position of 40 back to 10 but leaves 60
// alone.
TEST(QplPrintoutPages, MarginSettersTakeThePositionAlong) {
  struct TCase {
    const char* Name;
    int32_t OldMargin;
    int32_t Position;
    int32_t NewMargin;
    int32_t Expected;
  };
  const TCase cases[] = {
      {"AtTheOldMargin", 0, 0, 50, 50},
      {"LeftOfTheNewMargin", 0, 20, 50, 50},
      {"RightOfTheNewMargin", 0, 70, 50, 70},
      {"AtTheOldMarginMovingBack", 40, 40, 10, 10},
      {"InsideMovingBack", 40, 60, 10, 60},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TQplPrintout printout;
    printout.StartDocument();
    printout.SetLeftMargin(c.OldMargin);
    printout.SetTopMargin(c.OldMargin);
    printout.SetCurrentX(c.Position);
    printout.SetLeftMargin(c.NewMargin);
    EXPECT_EQ(printout.CurrentX(), c.Expected);
    // Y the same way, reached through line feeds from the top margin.
    TQplPrintout vertical;
    vertical.StartDocument();
    vertical.SetTopMargin(c.OldMargin);
    vertical.ExtendNewY(c.Position);
    // There is no setter for Y, so a line feed to the extended Y stands in for one. At the margin
    // itself the feed is left out, because even an empty line would step off it.
    if (c.Position != c.OldMargin) vertical.LineFeed();
    // Checks the set-up, so that a failure here is not mistaken for one of the margin rule.
    ASSERT_EQ(vertical.CurrentY(), c.Position);
    vertical.SetTopMargin(c.NewMargin);
    EXPECT_EQ(vertical.CurrentY(), c.Expected);
  }
  TQplPrintout printout;
  printout.StartDocument();
  printout.SetCurrentX(33);
  printout.SetRightMargin(20);
  printout.SetBottomMargin(25);
  EXPECT_EQ(printout.CurrentX(), 33) << "right and bottom margins only store";
  EXPECT_EQ(printout.RightMargin(), 20);
  EXPECT_EQ(printout.BottomMargin(), 25);
}

// ---------------------------------------------------------------------------
// Fonts

TEST(QplPrintoutFonts, ADefinitionTwiceKeepsTheSecondAndSelectingTellsTheHost) {
  TQplPrintout printout;
  TPrintRecorder target(300, 200);
  target.Attach(printout);
  printout.AddFont({u"Body", u"Arial", 10, false, false, false});
  // Font names are compared without case, so this replaces the first definition instead of adding
  // a second one.
  printout.AddFont({u"body", u"Times", 11, true, true, false});
  EXPECT_EQ(printout.FontCount(), 1);
  printout.SetFont(u"BODY");
  EXPECT_EQ(target.Events, (std::vector<std::string>{"font Times 11 bi"}));
  EXPECT_EQ(target.FontSize, 11);
  try {
    printout.SetFont(u"Title");
    // FAIL returns from the test instead of throwing, so the handler below only ever sees the
    // error of SetFont.
    FAIL() << "an unknown font";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 50);
    // The message quotes the name as the caller wrote it.
    EXPECT_EQ(e.Message(), u"Unknown identifier \"Title\"");
  }
  EXPECT_EQ(printout.CurrentFont()->FaceName, u"Times") << "the selection stays";
}

// ---------------------------------------------------------------------------
// Text components

// A print-out on a started document of the recorder's sheet, size-10 font
// (6 units a character, 12 a line).
class QplTextComponentTest : public ::testing::Test {
 protected:
  // No font is selected: the recorder itself starts at size 10, and tests that need other metrics
  // set Target.FontSize directly.
  QplTextComponentTest() {
    Target.Attach(Printout);
    Printout.StartDocument();
  }
  // Adds one component as a band and prints it.
  bool Band(const String& Text, TQplJustification Justification, int32_t Width,
            int32_t Height = 0) {
    // Each call is a band of its own, yet successive calls go on in the same line because no line
    // break component is added.
    Printout.StartBand();
    Printout.AddTextComponent(Text, Justification, 0, Height, Width);
    // False means that a component is still started, either because text waits for the next page
    // or because its height is positive.
    return Printout.EndBand();
  }

  TQplPrintout Printout;
  TPrintRecorder Target{500, 200};
};

TEST_F(QplTextComponentTest, JustificationPlacesThePieceInTheWidth) {
  Target.FontSize = 17;  // 4 characters measure 4 * 17 * 6 / 10 = 40
  // The four pieces stand side by side: widths of 100 give columns at 10, 110 and 210, and the
  // last text starts at 310.
  Printout.SetLeftMargin(10);
  ASSERT_TRUE(Band(u"abcd", tjuLeft, 100));
  ASSERT_TRUE(Band(u"abcd", tjuCenter, 100));
  ASSERT_TRUE(Band(u"abcd", tjuRight, 100));
  // The default justification prints like left. Width 0 means as wide as the text, here 2 * 17 * 6
  // / 10 = 20, which takes X from 310 to 330.
  ASSERT_TRUE(Band(u"ab", tjuDefault, 0));
  EXPECT_EQ(Target.Dump(),
            "page 1\n"
            "  10,0 17 \"abcd\"\n"
            "  140,0 17 \"abcd\"\n"  // centred: 30 of the 60 free units before it
            "  270,0 17 \"abcd\"\n"  // right: flush with the end of the width
            "  310,0 17 \"ab\"\n");
  EXPECT_EQ(Printout.CurrentX(), 330) << "left without width advances by the piece";
}

TEST_F(QplTextComponentTest, WidthBeyondTheRightEdgeIsCutThere) {
  Printout.SetCurrentX(460);
  ASSERT_TRUE(Band(u"abc", tjuRight, 100));  // only 40 units remain
  // The width shrinks from 100 to the 40 units left before 500, and the 18 units of text end flush
  // there: 460 + 40 - 18 = 482.
  EXPECT_EQ(Target.Dump(), "page 1\n  482,0 10 \"abc\"\n");
  EXPECT_EQ(Printout.CurrentX(), 500);
  ASSERT_TRUE(Band(u"x", tjuLeft, 0));
  EXPECT_EQ(Target.Pages[0].back(), "  0,12 10 \"x\"") << "at the right edge a line feed comes first";
}

TEST_F(QplTextComponentTest, PiecesBreakAfterBlanksHyphensAndTabsWithoutTrailingBlanks) {
  struct TCase {
    const char* Name;
    String Text;
    int32_t Width;
    std::vector<std::string> Pieces;
  };
  // At size 10 a character takes 6 units, so a width of 42 holds 7 characters and "aaa bbb" just
  // fits. "well-known" has 10 characters where 54 units hold 9, so it breaks after the hyphen. CR
  // LF counts as one break. A width of 4 is less than one character, yet each line still takes
  // one, as otherwise the text would never end.
  const TCase cases[] = {
      {"Words", u"aaa bbb ccc", 42, {"aaa bbb", "ccc"}},
      {"TrailingBlanksDoNotCount", u"aaa bbb    ccc", 42, {"aaa bbb", "ccc"}},
      {"Hyphen", u"well-known fact", 54, {"well-", "known", "fact"}},
      {"Tab", u"one\ttwo", 30, {"one", "two"}},
      {"LineFeedAndReturn", u"ab\r\ncd", 24, {"ab", "cd"}},
      {"OverWideWordByCharacters", u"abcdefghij", 30, {"abcde", "fghij"}},
      {"WordThenCharacters", u"ab cdefghij", 30, {"ab", "cdefg", "hij"}},
      {"CharacterWiderThanTheSpace", u"abc", 4, {"a", "b", "c"}},
      {"AllFits", u"short one", 300, {"short one"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets its own print-out instead of the fixture's, so that its pieces start at Y 0
    // and its item list holds nothing else.
    TQplPrintout printout;
    TPrintRecorder target(300, 200);
    target.Attach(printout);
    printout.StartDocument();
    printout.StartBand();
    printout.AddTextComponent(c.Text, tjuLeft, 0, 0, c.Width);
    EXPECT_TRUE(printout.EndBand());
    ASSERT_EQ(target.Pages.size(), 1u);
    EXPECT_EQ(target.Texts(), c.Pieces);
    // One line per piece below the component's top.
    for (size_t i = 0; i < target.Items.size(); ++i) EXPECT_EQ(target.Items[i].Y, 12 * int32_t(i));
    // NewY ends at the bottom of the last piece, which is where the next line feed would go.
    EXPECT_EQ(printout.NewY(), 12 * int32_t(c.Pieces.size()));
  }
}

TEST_F(QplTextComponentTest, ATextLongerThanThePageContinuesAtItsLeftEdge) {
  Target.SheetHeight = 40;  // three lines of 12
  // The sheet size is only read when a document or page starts, so the document is started again
  // after the change. The fixture's constructor had already read 200.
  Printout.StartDocument();
  Printout.SetCurrentX(50);
  // 30 units hold 5 characters, so each word gets a line. The third line ends at 36, and a fourth
  // would end at 48, beyond the 40 of the sheet.
  EXPECT_FALSE(Band(u"aaaa bbbb cccc dddd eeee", tjuLeft, 30));
  // The unfinished component stays in the list and remembers how far its text was printed.
  const auto* component = dynamic_cast<const TQplTextComponent*>(Printout.GetComponent(0));
  ASSERT_NE(component, nullptr);
  EXPECT_EQ(component->State(), ocsStarted);
  Printout.NewPage();
  // A band without components of its own is enough to let the waiting text go on. It resumes at X
  // 50 although NewPage put the position back to the left margin.
  Printout.StartBand();
  EXPECT_TRUE(Printout.EndBand());
  EXPECT_EQ(Target.Dump(),
            "page 1\n"
            "  50,0 10 \"aaaa\"\n"
            "  50,12 10 \"bbbb\"\n"
            "  50,24 10 \"cccc\"\n"
            "page 2\n"
            "  50,0 10 \"dddd\"\n"
            "  50,12 10 \"eeee\"\n");
}

// The height given to a component decides when it counts as finished: 0 waits for the rest of the
// text, a negative one ends with the first print, and a positive one stays started even if the
// text is complete.
TEST_F(QplTextComponentTest, StatesFollowTheHeight) {
  Target.SheetHeight = 30;  // two lines
  Printout.StartDocument();
  EXPECT_FALSE(Band(u"a b c", tjuLeft, 6)) << "height 0: started while text remains";
  EXPECT_EQ(Printout.GetComponent(0)->State(), ocsStarted);

  TQplPrintout negative;
  TPrintRecorder target(300, 30);
  target.Attach(negative);
  negative.StartDocument();
  negative.StartBand();
  negative.AddTextComponent(u"a b c", tjuLeft, 0, -1, 6);
  EXPECT_TRUE(negative.EndBand()) << "a negative height is finished once it printed";
  // The "c" that did not fit on the page is dropped, since a finished component is not taken up
  // again.
  EXPECT_EQ(target.Texts(), (std::vector<std::string>{"a", "b"}));

  TQplPrintout positive;
  TPrintRecorder target2(300, 200);
  target2.Attach(positive);
  positive.StartDocument();
  positive.StartBand();
  // The text takes one line of 12 and the height asks for 24, so the component is held open
  // although nothing is left to draw.
  positive.AddTextComponent(u"abc", tjuLeft, 0, 24, 0);
  EXPECT_FALSE(positive.EndBand()) << "a positive height stays started";
  EXPECT_EQ(positive.GetComponent(0)->State(), ocsStarted);
  EXPECT_EQ(target2.Texts(), std::vector<std::string>{"abc"});
}

TEST_F(QplTextComponentTest, TabComponentsDrawNothing) {
  // The text of a tab component is ignored; only its width counts, and it moves the position from
  // 0 to 40.
  EXPECT_TRUE(Band(u"abc", tjuTab, 40));
  EXPECT_TRUE(Target.Items.empty());
  EXPECT_EQ(Printout.CurrentX(), 40);
}

TEST_F(QplTextComponentTest, BreakPositionsAreSearchedNotScanned) {
  // 2000 words of 9 characters and a blank on lines of 60 characters: a
  // prefix-by-prefix search would measure about 60 times per line.
  String text;
  for (int i = 0; i < 2000; ++i) text += u"abcdefghi ";
  // The page is made practically endless so that page breaks cannot add measurements to the count.
  Target.SheetHeight = 1 << 30;
  Printout.StartDocument();
  // The counter runs on over the life of the print-out, so only the difference belongs to this
  // text.
  const int64_t before = Printout.MeasureCount();
  ASSERT_TRUE(Band(text, tjuLeft, 360));
  const auto lines = static_cast<int64_t>(Target.Items.size());
  // Six words with their blanks are exactly 60 characters, or 360 units, so 2000 words need 334
  // lines, the division rounded up.
  ASSERT_EQ(lines, (2000 + 5) / 6);
  const double perLine = double(Printout.MeasureCount() - before) / double(lines);
  // The bound is about 14.8 measurements a line: two for each halving step over 60 characters and
  // three for fixed work. It grows with the logarithm of the line length, so a scan of prefixes
  // fails it.
  EXPECT_LE(perLine, 2 * std::log2(60.0) + 3);
}

// ---------------------------------------------------------------------------
// Bands

TEST(QplPrintoutBands, FinishedComponentsOfCompletedLinesAreDeleted) {
  TQplPrintout printout;
  TPrintRecorder target(300, 200);
  target.Attach(printout);
  printout.StartDocument();
  printout.StartBand();
  // On an empty list this is the index the band's first component will get. After a band that
  // finished completely it is -1.
  EXPECT_EQ(printout.FirstActiveComponent(), 0);
  printout.AddTextComponent(u"a", tjuLeft, 0, 0, 0);
  printout.AddLineBreakComponent();
  printout.AddTextComponent(u"b", tjuLeft, 0, 0, 0);
  EXPECT_TRUE(printout.EndBand());
  EXPECT_EQ(printout.FirstActiveComponent(), -1);
  // The line break completed the first line, so "a" and the break itself are gone. "b" stays
  // because its line can still receive text.
  EXPECT_EQ(printout.ComponentCount(), 1) << "the open line keeps its finished text";
  printout.StartBand();
  printout.AddTextComponent(u"c", tjuLeft, 0, 0, 0);
  printout.AddLineBreakComponent();
  EXPECT_TRUE(printout.EndBand());
  EXPECT_EQ(printout.ComponentCount(), 0);
  EXPECT_EQ(target.Dump(), "page 1\n  0,0 10 \"a\"\n  0,12 10 \"b\"\n  6,12 10 \"c\"\n")
      << "the next band goes on in the open line";
}

TEST(QplPrintoutBands, AnEmptyTextTakesItsWidthAndHoldsNothingUp) {
  TQplPrintout printout;
  TPrintRecorder target(300, 200);
  target.Attach(printout);
  printout.StartDocument();
  printout.StartBand();
  // The width of 50 is used up although there is nothing to draw, so the "x" lands at 50. An empty
  // text must count as finished, or the band would wait for it for ever.
  printout.AddTextComponent(u"", tjuRight, 0, 0, 50);
  printout.AddTextComponent(u"x", tjuLeft, 0, 0, 0);
  EXPECT_TRUE(printout.EndBand());
  EXPECT_EQ(target.Dump(), "page 1\n  50,0 10 \"x\"\n");
}

TEST(QplPrintoutBands, ALineBreaksOnlyOnceItsTextsAreDone) {
  TQplPrintout printout;
  TPrintRecorder target(300, 30);
  target.Attach(printout);
  printout.StartDocument();
  printout.StartBand();
  printout.AddTextComponent(u"a b c", tjuLeft, 0, 0, 6);  // three lines, two fit
  // The next column still prints beside the unfinished one, at X 6 and at the top of the line.
  // Being finished, "side" is not drawn again on page 2.
  printout.AddTextComponent(u"side", tjuLeft, 0, 0, 0);
  printout.AddLineBreakComponent();
  printout.AddTextComponent(u"next", tjuLeft, 0, 0, 0);
  // "next" is not drawn on page 1: it stands behind a line break that cannot be carried out while
  // "c" is waiting.
  EXPECT_FALSE(printout.EndBand());
  EXPECT_EQ(printout.CurrentLineNo(), 1) << "the break waits for the column";
  printout.NewPage();
  printout.StartBand();
  EXPECT_TRUE(printout.EndBand());
  EXPECT_EQ(target.Dump(),
            "page 1\n  0,0 10 \"a\"\n  0,12 10 \"b\"\n  6,0 10 \"side\"\n"
            "page 2\n  0,0 10 \"c\"\n  0,12 10 \"next\"\n");
}

TEST(QplPrintoutBands, ABandAfterWaitingComponentsLetsThemGoOn) {
  TQplPrintout printout;
  TPrintRecorder target(300, 30);
  target.Attach(printout);
  printout.StartDocument();
  printout.StartBand();
  // Two lines of 12 fit in the 30 units and a third would end at 36, so "three" and its break are
  // left waiting.
  for (const char16_t* line : {u"one", u"two", u"three"}) {
    printout.AddTextComponent(line, tjuLeft, 0, 0, 0);
    printout.AddLineBreakComponent();
  }
  EXPECT_FALSE(printout.EndBand());
  EXPECT_EQ(printout.FirstActiveComponent(), 0);
  printout.NewPage();
  printout.StartBand();  // a header: its components come after the waiting ones
  EXPECT_EQ(printout.FirstActiveComponent(), printout.ComponentCount());
  printout.AddTextComponent(u"head", tjuLeft, 0, 0, 0);
  printout.AddLineBreakComponent();
  // The band prints its own components first and then lets the earlier ones go on, which puts
  // "head" above "three". One call finishes both, so nothing is active afterwards.
  EXPECT_TRUE(printout.EndBand());
  EXPECT_EQ(printout.FirstActiveComponent(), -1);
  EXPECT_EQ(target.Dump(),
            "page 1\n  0,0 10 \"one\"\n  0,12 10 \"two\"\n"
            "page 2\n  0,0 10 \"head\"\n  0,12 10 \"three\"\n");
}

TEST(QplPrintoutBands, MeasuringDrawsNothingAndRestoresThePosition) {
  TQplPrintout printout;
  TPrintRecorder target(300, 200);
  target.Attach(printout);
  printout.StartDocument();
  // Between StartMeasuring and EndMeasuring bands are laid out as usual, but nothing reaches the
  // drawing callback. This is how the height of a band can be known before it is printed.
  printout.StartMeasuring();
  printout.StartBand();
  printout.AddTextComponent(u"foot", tjuLeft, 0, 0, 0);
  printout.AddLineBreakComponent();
  printout.AddTextComponent(u"er", tjuLeft, 0, 0, 0);
  printout.AddLineBreakComponent();
  EXPECT_TRUE(printout.EndBand());
  // Two lines of 12. The height has to be read before EndMeasuring, which puts the position back.
  EXPECT_EQ(printout.CurrentPageHeight(), 24);
  printout.EndMeasuring();
  EXPECT_TRUE(target.Items.empty());
  EXPECT_EQ(printout.CurrentY(), 0);
  EXPECT_EQ(printout.CurrentLineNo(), 1);
  EXPECT_EQ(printout.NewY(), 1);
  printout.StartBand();
  printout.AddTextComponent(u"x", tjuLeft, 0, 0, 0);
  EXPECT_TRUE(printout.EndBand());
  EXPECT_EQ(target.Texts(), std::vector<std::string>{"x"}) << "drawing is back";
}

TEST(QplPrintoutBands, TheFooterStartsAboveTheBottomMargin) {
  TQplPrintout printout;
  TPrintRecorder target(300, 200);
  target.Attach(printout);
  printout.StartDocument();
  printout.SetTopMargin(10);
  printout.SetBottomMargin(20);
  printout.SetLeftMargin(5);
  // The height has to be known before StartFooter, because the start position is counted up from
  // the bottom: 200 - 20 - 24 = 156.
  printout.SetFooterHeight(24);
  printout.StartFooter();
  EXPECT_EQ(printout.CurrentY(), 200 - 20 - 24);
  EXPECT_EQ(printout.CurrentX(), 5);
  // While the footer itself prints, no space is reserved for it; EndFooter puts the 24 back for
  // the next page.
  EXPECT_EQ(printout.FooterHeight(), 0);
  printout.EndFooter();
  EXPECT_EQ(printout.FooterHeight(), 24);
}

// ---------------------------------------------------------------------------
// Job printing

// A default class for the jobs: Margins(l, t, r, b) sets the current
// print-out's margins, Page answers its page number, Mark counts calls,
// Fail raises engine error 43. Each records whether a print-out was current.
class TJobSystem : public TQplClass {
 public:
  explicit TJobSystem(TQplLibrary* Library)
      : TQplClass(u"System", true, nullptr, u"System"), FLibrary(Library) {
    // Margins answers a string, and an empty one, so that a job can call it inside $(...) without
    // printing anything.
    AddStatic(u"Margins", StringType(), 4);
    AddStatic(u"Page", IntegerType(), 0);
    AddStatic(u"Mark", IntegerType(), 0);
    AddStatic(u"Fail", nullptr, 0);
  }

  // Arguments lie on top of the stack, the last one at -1, with the slot for the result below
  // them. The method is const in the base class, which is why the recorded values are mutable.
  void ExecuteProcedure(TQplProcedure* QplProcedure, TQplValueStack& Arguments) const override {
    TQplPrintout* printout = CurrentPrintout(FLibrary);
    // Recorded before Fail can throw, so a test can still see which print-out was current during
    // the failing call.
    Seen.push_back(printout);
    const String& name = QplProcedure->Name();
    if (name == u"Fail") throw EQvlEngine(43, StringView(u"Sqrt"));
    if (name == u"Margins") {
      // Reads an argument by its distance from the top: with four arguments, l is at -4 and b at
      // -1.
      auto arg = [&](int32_t Delta) {
        return static_cast<int32_t>(IntegerType()->GetInteger(Arguments.GetStackDataValue(Delta)));
      };
      printout->SetLeftMargin(arg(-4));
      printout->SetTopMargin(arg(-3));
      printout->SetRightMargin(arg(-2));
      printout->SetBottomMargin(arg(-1));
      // The arguments must go first: only then is the result slot at -1, where it is cleared and
      // filled.
      Arguments.Pop(4);
      Arguments.ClearStackItem(-1);
      StringType()->SetWideString(Arguments.ReplaceEmptyStackItem(-1, StringType()), u"");
      return;
    }
    // Page and Mark have no parameters, so the result slot is already on top. Marks is counted up
    // before it is answered, so the first call gives 1.
    const int64_t value = name == u"Page" ? printout->CurrentPageNo() : ++Marks;
    Arguments.ClearStackItem(-1);
    IntegerType()->SetInteger(Arguments.ReplaceEmptyStackItem(-1, IntegerType()), value);
  }

  mutable std::vector<TQplPrintout*> Seen;
  mutable int64_t Marks = 0;

 private:
  void AddStatic(const char16_t* Name, const TQvlDataType* Result, int Parameters) {
    auto procedure =
        std::make_unique<TQplProcedure>(0, Name, Result, TQplProcedureAttributes{cmaStatic}, u"");
    TQplParameterList list;
    // The parameters are named a, b, c and so on; they are integers passed by value.
    for (int i = 0; i < Parameters; ++i)
      list.push_back(std::make_unique<TQplParameter>(String(1, char16_t(u'a' + i)), tppIn,
                                                     IntegerType()));
    procedure->SetParameters(std::move(list));
    AddProcedure(std::move(procedure));
  }

  TQplLibrary* FLibrary;
};

// "\n" stands for a CR LF line break.
String Lines(std::u16string_view Text) {
  String out;
  for (const char16_t c : Text) {
    if (c == u'\n')
      out += u"\r\n";
    else
      out += c;
  }
  return out;
}

class QplPrintJobTest : public ::testing::Test {
 protected:
  QplPrintJobTest() {
    // The library takes ownership of the class, so the test keeps a plain pointer to read Seen and
    // Marks. It is valid as long as Library lives.
    auto system = std::make_unique<TJobSystem>(&Library);
    System = system.get();
    Library.AddClass(std::move(system));
    Target.Attach(Interpreter);
  }

  // Compiles the job "r" and the module "m" (one empty procedure).
  void Compile(std::u16string_view Job, TQPlProgram& Into) {
    // The module is there for the test that tries to print something that is not a job.
    TQplUnitList units;
    units.Add({u"r.job", u"", u"", Lines(Job)});
    units.Add({u"m.qpl", u"", u"", Lines(u"procedure p\nendproc;\n")});
    Compiler.Compile(units, u"", &Environment, Into);
  }
  void Compile(std::u16string_view Job) { Compile(Job, Program); }

  void Print(TQPlProgram& From) { Interpreter.PrintJob(u"r", &From, &Context); }
  void Print() { Print(Program); }

  // With QVL_UPDATE_GOLDEN set this answers the path to write to, otherwise the content of the
  // file. A missing file reads as empty and so fails the comparison.
  static std::string Golden(const std::string& Name) {
    const std::string path = std::string(QVL_FIXTURES_DIR) + "/printout/" + Name;
    if (std::getenv("QVL_UPDATE_GOLDEN") != nullptr) return path;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void ExpectGolden(const std::string& Name) {
    const std::string dump = Target.Dump();
    if (std::getenv("QVL_UPDATE_GOLDEN") != nullptr) {
      // In update mode the golden is overwritten and nothing is compared, so such a run proves
      // nothing about the output.
      std::ofstream(Golden(Name), std::ios::binary) << dump;
      return;
    }
    EXPECT_EQ(dump, Golden(Name));
  }

  // The order of the members matters: Environment and Context take the address of Library, and
  // Compiler that of Environment.
  TQplLibrary Library;
  TJobSystem* System = nullptr;
  TQplDbEnvironment Environment{&Library, nullptr};
  TQplCompiler Compiler{&Environment};
  TQPlProgram Program;
  TQplContext Context{&Library, nullptr};
  TQplInterpreter Interpreter;
  TPrintRecorder Target{240, 150};
};

// Two fonts, margins from the leading text, a header and a footer (with the
// page number) on every page including the last, and a body longer than a
// page that continues at its left edge.
TEST_F(QplPrintJobTest, PagesOfAJobWithHeaderAndFooter) {
  Compile(
      u".font body = Mono, 10\n"
      u".font big = Mono, 20, b\n"
      u"$(Margins(12, 6, 18, 9))\n"
      u".prologue\n"
      u".setfont big\n"
      u"Title\n"
      u".setfont body\n"
      u"$(\"one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
      u"fifteen sixteen seventeen eighteen nineteen twenty\" : 60)|"
      u"$(\"centre\" CJust 60)$(\"right\" RJust 60)\n"
      u"last line\n"
      u".header\n"
      u".setfont body\n"
      u"Header\n"
      u".footer\n"
      u".setfont body\n"
      u"Page $(Page)\n");
  Print();
  ExpectGolden("job_header_footer.txt");
  ASSERT_GE(Target.Pages.size(), 2u);
  // Every page ends with its footer, at the usable bottom.
  for (size_t page = 0; page < Target.Pages.size(); ++page) {
    const std::vector<std::string>& lines = Target.Pages[page];
    ASSERT_GE(lines.size(), 2u);
    // The footer line starts at 150 - 9 - 12 = 129, the sheet less the bottom margin and the
    // footer. "Page " is 5 characters or 30 units wide, which puts the number at 12 + 30 = 42.
    EXPECT_EQ(lines[lines.size() - 2], "  12,129 10 \"Page \"");
    EXPECT_EQ(lines.back(), "  42,129 10 \"" + std::to_string(page + 1) + "\"");
  }
  EXPECT_EQ(CurrentPrintout(&Library), nullptr) << "cleared after printing";
  for (TQplPrintout* seen : System->Seen) EXPECT_EQ(seen, &Interpreter.Printout());
}

TEST_F(QplPrintJobTest, TheFooterIsMeasuredOnceAndMovesTheUsableBottom) {
  Compile(
      u"Start\n"
      u".prologue\n"
      u"a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\n"
      u".footer\n"
      u"$(Mark)\nsecond footer line\n");
  // The footer takes 24 units, so the body ends at 76 and holds six lines; a seventh would end at
  // 84. "Start" and the 13 letters make 14 lines, or three pages.
  Target.SheetHeight = 100;  // 8 lines of 12
  Print();
  const size_t pages = Target.Pages.size();
  ASSERT_EQ(pages, 3u);
  // Once measured, then once for each page.
  EXPECT_EQ(System->Marks, 1 + static_cast<int64_t>(pages));
  // The measuring run used up mark 1, so the pages show 2, 3 and 4. The footer stays at 76 even on
  // page 3, where the body ends at 24.
  EXPECT_EQ(Target.Dump(),
            "page 1\n"
            "  0,0 10 \"Start\"\n"
            "  0,12 10 \"a\"\n  0,24 10 \"b\"\n  0,36 10 \"c\"\n  0,48 10 \"d\"\n  0,60 10 \"e\"\n"
            "  0,76 10 \"2\"\n  0,88 10 \"second footer line\"\n"
            "page 2\n"
            "  0,0 10 \"f\"\n  0,12 10 \"g\"\n  0,24 10 \"h\"\n  0,36 10 \"i\"\n  0,48 10 \"j\"\n"
            "  0,60 10 \"k\"\n"
            "  0,76 10 \"3\"\n  0,88 10 \"second footer line\"\n"
            "page 3\n"
            "  0,0 10 \"l\"\n  0,12 10 \"m\"\n"
            "  0,76 10 \"4\"\n  0,88 10 \"second footer line\"\n");
}

TEST_F(QplPrintJobTest, APageTooShortForOneLineRaises79AfterTheFirstPage) {
  Compile(u".prologue\nnever fits\n");
  // One line needs 12 units. A second page is tried once, and when that brings no progress either
  // the job is given up instead of asking for pages without end.
  Target.SheetHeight = 10;
  try {
    Print();
    FAIL() << "pages for ever";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 79);
    EXPECT_EQ(e.Message(), u"Not enough space on page");
  }
  EXPECT_EQ(Target.Pages.size(), 2u);
  EXPECT_TRUE(Target.Items.empty());
  EXPECT_EQ(CurrentPrintout(&Library), nullptr) << "cleared after an error too";
}

TEST_F(QplPrintJobTest, WithoutHostCallbacksASheetOfSizeZeroRaises79) {
  Compile(u".prologue\ntext\n");
  Interpreter.SetPrintingCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
  // Only measuring is supplied. A text is one unit high, the smallest useful height, and still
  // does not fit a sheet whose size nobody gives.
  Interpreter.SetPrintingCallbacks(nullptr, [](const String&, int32_t, int32_t Count, int32_t& W,
                                               int32_t& H) { W = Count; H = 1; },
                                   nullptr, nullptr, nullptr);
  try {
    Print();
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 79);
  }
}

TEST_F(QplPrintJobTest, AFooterTallerThanThePageRaises79) {
  // Ten footer lines need 120 units on a sheet of 100, so no page could ever take a line of the
  // body.
  Compile(u".prologue\nbody\n.header\nhead\n.footer\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  Target.SheetHeight = 100;
  try {
    Print();
    FAIL() << "pages for ever";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 79);
  }
}

TEST_F(QplPrintJobTest, DataAndEpilogueBandsAreNotRun) {
  Compile(u".prologue\nfirst\n.data\n$(Mark)\n.epilogue\n$(Mark)\n");
  Print();
  // Mark appears only in the data and epilogue bands, so a count of 0 shows that neither was run.
  EXPECT_EQ(System->Marks, 0);
  EXPECT_EQ(Target.Texts(), std::vector<std::string>{"first"});
  EXPECT_EQ(Target.Pages.size(), 1u);
}

TEST_F(QplPrintJobTest, UnknownJobsAndModulesAreRefused) {
  Compile(u"x\n");
  struct TCase {
    const char16_t* Name;
    const char16_t* Message;
  };
  for (const TCase& c : {TCase{u"nothing", u"Job not found"}, TCase{u"m", u"Not a job"}}) {
    try {
      Interpreter.PrintJob(c.Name, &Program, &Context);
      FAIL() << "printed";
    } catch (const EQvlEngine&) {
      FAIL() << "an engine error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
  // Starting a document asks for the sheet size, so even a "size" event would show that printing
  // had begun.
  EXPECT_TRUE(Target.Events.empty()) << "no document was started";
}

TEST_F(QplPrintJobTest, AnUnknownFontRaises50AndClearsTheCurrentPrintout) {
  Compile(u".prologue\n.setfont missing\nx\n");
  try {
    Print();
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 50);
  }
  EXPECT_EQ(CurrentPrintout(&Library), nullptr);
}

TEST_F(QplPrintJobTest, ErrorsOfABandClearTheCurrentPrintout) {
  Compile(u".prologue\n$(Fail)\n");
  EXPECT_THROW(Print(), EQvlEngine);
  // Stops the test if Fail was not reached, since the next line reads the first element.
  ASSERT_EQ(System->Seen.size(), 1u);
  EXPECT_EQ(System->Seen[0], &Interpreter.Printout());
  EXPECT_EQ(CurrentPrintout(&Library), nullptr);
  // The interpreter prints again afterwards.
  TQPlProgram again;
  // Compiled into a second program, while the interpreter is the one that has just failed: no
  // state of the broken run may remain in it.
  Compile(u".prologue\nagain\n", again);
  Print(again);
  EXPECT_EQ(Target.Texts(), std::vector<std::string>{"again"});
}

}  // namespace
}  // namespace engine
