// The report-style list: header-click sorting, the numeric comparison and its
// fall-through, a large mixed sort, check-box events, Ctrl+A, the clipboard
// export, and rows that show capital umlauts whole.
#include "framework/ui/VOKListView.h"

#include <random>

#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QTest>

#include "framework/ui/uQZHTMLText.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/ui/Clipboard.h"
#include "platform/ui/QtText.h"
#include "tests/platform/ui/UiTestSupport.h"

namespace {

using namespace framework;

// Converts to UTF-8 so that a failed comparison prints readable text with its umlauts.
std::string Show(const String& s) { return platform::rtl::StringToUtf8(s); }

// Each test gets a fresh fixture and so an empty list with three columns. The list starts hidden;
// a test that clicks or types into it calls show() first.
class ListViewTest : public testing::Test {
 protected:
  void SetUp() override {
    // The decimal comma comes from here: with these settings "1,5" sorts as a number and "1.5" as
    // text. The numeric cases below depend on it.
    platform::rtl::FormatSettings() = platform::rtl::TFormatSettings::German();
    FList.resize(360, 200);
    // AddItem's first argument fills column 0 (Name); its cell vector fills the columns from 1 on.
    FList.SetColumns({u"Name", u"Wert", u"Ort"});
  }

  // The captions in display order.
  std::vector<std::string> Captions() const {
    // Reads the caption by row index, so the result shows the order the last sort left behind.
    std::vector<std::string> captions;
    for (int row = 0; row < FList.topLevelItemCount(); ++row) captions.push_back(Show(FList.CellText(row, 0)));
    return captions;
  }

  // Sends a real mouse click to the header's viewport, since sectionViewportPosition counts in
  // that widget's coordinates. The header needs its layout first, which is why the caller shows
  // the list and processes events beforehand.
  void ClickHeader(int column) {
    QHeaderView* header = FList.header();
    const QPoint at(header->sectionViewportPosition(column) + 5, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  }

  TVOKListView FList;
};

TEST_F(ListViewTest, ThreeHeaderClicksSortUpDownUp) {
  FList.AddItem(u"b", {u"2", u"x"});
  FList.AddItem(u"c", {u"3", u"x"});
  FList.AddItem(u"a", {u"1", u"x"});
  FList.show();
  QCoreApplication::processEvents();

  // The first click sorts upwards and records column 0. The second finds that column recorded,
  // sorts downwards and resets the record to -1, so the third starts upwards again.
  ClickHeader(0);
  EXPECT_EQ(Captions(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(FList.LastSortedCol(), 0);
  ClickHeader(0);
  EXPECT_EQ(Captions(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(FList.LastSortedCol(), -1);
  ClickHeader(0);
  EXPECT_EQ(Captions(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(FList.LastSortedCol(), 0);
  qvl_ui_test::SaveScreenshot(FList, QStringLiteral("listview_sorted"));

  FList.SetAutoSort(false);
  ClickHeader(1);
  EXPECT_EQ(Captions(), (std::vector<std::string>{"a", "b", "c"}));
  // A direct SortByColumn on the recorded column leaves the record at 0, where a second header
  // click on it gave -1.
  FList.SortByColumn(0);
  EXPECT_EQ(FList.LastSortedCol(), 0);
}

TEST_F(ListViewTest, NumbersWithinOneOfEachOtherFallToTheNextColumn) {
  // Column 1 puts -7 first and "Text", which is no number, last. 1,5 and 1,2 differ by 0,3, less
  // than one, so column 2 decides between them: "a" before "b" puts zwei before eins.
  FList.SetSortMode(TVOKListViewSortMode::smAsNumber);
  FList.AddItem(u"eins", {u"1,5", u"b"});
  FList.AddItem(u"zwei", {u"1,2", u"a"});
  FList.AddItem(u"drei", {u"-7", u"z"});
  FList.AddItem(u"vier", {u"Text", u"a"});
  FList.SortByColumn(1);
  EXPECT_EQ(Captions(), (std::vector<std::string>{"drei", "zwei", "eins", "vier"}));
}

TEST_F(ListViewTest, CompareItemsTable) {
  using Mode = TVOKListViewSortMode;
  // Builds an item outside any tree, so the unique_ptr owns it. The item has just as many columns
  // as cells are given, which lets a case tell a missing cell from an empty one.
  auto item = [](std::vector<const char16_t*> cells) {
    auto result = std::make_unique<QTreeWidgetItem>();
    for (size_t i = 0; i < cells.size(); ++i) result->setText(int(i), QString::fromUtf16(cells[i]));
    return result;
  };
  // "10" against "9" shows both modes: as text "1" sorts before "9" and gives -1, as numbers the
  // difference of exactly one already decides and gives 1. "-1e3" is read as -1000, so 2 comes
  // after it although column 2 would say the opposite.
  const struct {
    std::vector<const char16_t*> A, B;
    // The column where the comparison starts; in number mode near-equal cells pass it on to the
    // columns to the right.
    int Column;
    Mode SortMode;
    // Compared exactly, so CompareItems has to return -1, 0 or 1 and not just a value of the right
    // sign.
    int Expected;
  } cases[] = {
      {{u"x", u"a"}, {u"x", u"b"}, 1, Mode::smAsText, -1},
      {{u"x", u"B"}, {u"x", u"a"}, 1, Mode::smAsText, -1},  // ordinal: upper case first
      {{u"x"}, {u"x", u"a"}, 1, Mode::smAsText, -1},        // no cell: first
      {{u"x", u"a"}, {u"x"}, 1, Mode::smAsText, 1},
      {{u"x", u"a"}, {u"x", u"a"}, 1, Mode::smAsText, 0},
      {{u"x", u"10"}, {u"x", u"9"}, 1, Mode::smAsText, -1},
      {{u"x", u"10"}, {u"x", u"9"}, 1, Mode::smAsNumber, 1},
      {{u"x", u"1,5", u"b"}, {u"x", u"1,2", u"a"}, 1, Mode::smAsNumber, 1},
      {{u"x", u"1,5", u"a"}, {u"x", u"1,2", u"b"}, 1, Mode::smAsNumber, -1},
      {{u"x", u"2", u"a"}, {u"x", u"-1e3", u"b"}, 1, Mode::smAsNumber, 1},
      {{u"x", u"1", u"a"}, {u"x", u"Text", u"a"}, 1, Mode::smAsNumber, -1},
      {{u"x", u"Text"}, {u"x", u" 3 "}, 1, Mode::smAsNumber, 1},
      {{u"x", u"1.5"}, {u"x", u"1,5"}, 1, Mode::smAsNumber, 1},  // "1.5" is no number here
      {{u"x", u"a"}, {u"x", u"a"}, 1, Mode::smAsNumber, 0},      // equal to the last column
      {{u"x"}, {u"x"}, 1, Mode::smAsNumber, 0},
  };
  for (const auto& c : cases) {
    const auto a = item(c.A);
    const auto b = item(c.B);
    EXPECT_EQ(TVOKListView::CompareItems(*a, *b, c.Column, c.SortMode), c.Expected)
        << a->text(1).toStdString() << " / " << b->text(1).toStdString();
  }
}

TEST_F(ListViewTest, RowsWithoutTheCellComeFirstAndEqualRowsKeepTheirOrder) {
  FList.AddItem(u"voll1", {u"b", u"x"});
  FList.AddItem(u"kurz1");
  FList.AddItem(u"voll2", {u"a"});
  FList.AddItem(u"kurz2");
  FList.AddItem(u"voll3", {u"a"});
  // kurz1 and kurz2 have no column 1 and lead. voll2 and voll3 tie on "a", so their order of
  // insertion decides, which takes a stable sort.
  FList.SortByColumn(1);
  EXPECT_EQ(Captions(), (std::vector<std::string>{"kurz1", "kurz2", "voll2", "voll3", "voll1"}));
}

TEST_F(ListViewTest, TenThousandMixedRowsSortCleanly) {
  // A fixed seed gives the engine the same sequence in each run, so a failure can be repeated.
  std::mt19937 random(20260101);
  const std::vector<String> words{u"Anna", u"anna", u"Öl", u"Zebra", u"", u"1,5e", u"-", u"x y"};
  FList.setUpdatesEnabled(false);
  for (int i = 0; i < 10000; ++i) {
    std::vector<String> cells;
    // Between zero and three cells beside the caption, so many rows have no column 1 at all.
    const int count = static_cast<int>(random() % 4);
    for (int c = 0; c < count; ++c) {
      switch (random() % 3) {
        case 0: cells.push_back(words[random() % words.size()]); break;
        // Gives -100 to 99. The cast comes before the subtraction because the engine's values are
        // unsigned and would wrap instead of going negative.
        case 1: cells.push_back(platform::rtl::IntToStr(static_cast<int>(random() % 200) - 100)); break;
        default: cells.push_back(platform::rtl::IntToStr(random() % 100) + u"," + platform::rtl::IntToStr(random() % 10));
      }
    }
    // The caption is the row's serial number, by which the check below recognises it after
    // sorting.
    FList.AddItem(platform::rtl::IntToStr(i), cells);
  }
  for (const TVOKListViewSortMode mode : {TVOKListViewSortMode::smAsNumber, TVOKListViewSortMode::smAsText}) {
    FList.SetSortMode(mode);
    for (int click = 0; click < 2; ++click) {
      // Two clicks sort up and then down and leave no column recorded, so the next mode starts
      // upwards again.
      FList.ColumnClick(1);
      ASSERT_EQ(FList.topLevelItemCount(), 10000);
      // 10000 rows with no number seen twice mean that the sort neither lost nor doubled a row.
      std::vector<bool> seen(10000, false);
      for (int row = 0; row < FList.topLevelItemCount(); ++row) {
        const int id = std::stoi(Show(FList.CellText(row, 0)));
        ASSERT_FALSE(seen[static_cast<size_t>(id)]);
        seen[static_cast<size_t>(id)] = true;
      }
      // The order is checked in text mode alone, because "within one" is not transitive. Take 1,0
      // with "c", 1,6 with "b" and 2,2 with "a" in the next column: the first sorts after the
      // second, the second after the third, yet the first before the third. Neighbours in number
      // mode therefore prove nothing.
      if (mode == TVOKListViewSortMode::smAsText) {
        // After the second click the rows run downwards; the factor -1 turns their comparison
        // round so that one condition serves both directions.
        const int sign = click == 0 ? 1 : -1;
        for (int row = 1; row < FList.topLevelItemCount(); ++row) {
          ASSERT_LE(sign * TVOKListView::CompareItems(*FList.topLevelItem(row - 1), *FList.topLevelItem(row), 1, mode), 0)
              << row;
        }
      }
    }
  }
}

TEST_F(ListViewTest, CheckBoxChangesAreReported) {
  QTreeWidgetItem& first = FList.AddItem(u"eins", {u"1"});
  FList.AddItem(u"zwei", {u"2"});
  std::vector<QTreeWidgetItem*> checked;
  // The handler writes to a local vector, so it must not be called once the test body has ended.
  FList.OnItemChecked = [&](TVOKListView& sender, QTreeWidgetItem& item) {
    EXPECT_EQ(&sender, &FList);
    checked.push_back(&item);
  };
  // Qt reports text and check-state changes through the same itemChanged signal; the list has to
  // tell them apart and stay silent here.
  first.setText(1, QStringLiteral("neu"));
  EXPECT_TRUE(checked.empty());
  first.setCheckState(0, Qt::Checked);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0], &first);
  // Setting the state the item already has changes no data, so the count stays at one.
  first.setCheckState(0, Qt::Checked);
  EXPECT_EQ(checked.size(), 1u);
  first.setCheckState(0, Qt::Unchecked);
  EXPECT_EQ(checked.size(), 2u);
}

TEST_F(ListViewTest, CtrlASelectsEveryRowInMultiSelection) {
  FList.AddItem(u"eins");
  FList.AddItem(u"zwei");
  FList.AddItem(u"drei");
  FList.show();
  QTest::keyClick(&FList, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(FList.selectedItems().size(), 3);

  FList.clearSelection();
  FList.setSelectionMode(QAbstractItemView::SingleSelection);
  QTest::keyClick(&FList, Qt::Key_A, Qt::ControlModifier);
  // At most one row: whether the key press leaves a row selected in this mode is left open.
  EXPECT_LE(FList.selectedItems().size(), 1);
}

// The HTML part of the "HTML Format" data, checked against its header.
QByteArray HtmlOfEnvelope(const QByteArray& data) {
  // The colon matters: the closing marker in the HTML also contains "EndFragment", but without
  // one. All positions are byte offsets from the start of the data, hence QByteArray; an umlaut
  // takes two bytes in UTF-8.
  const qsizetype start = data.indexOf("StartHTML:");
  const qsizetype end = data.indexOf("EndFragment:");
  // Skips the ten characters of "StartHTML:" and reads a ten-digit number; "EndFragment:" below
  // has twelve. An unreadable number becomes 0, and the checks that follow then fail.
  const qsizetype html = data.mid(start + 10, 10).toLongLong();
  const qsizetype fragmentEnd = data.mid(end + 12, 10).toLongLong();
  // The fragment's end lies behind its marker comment, so just the closing html tag remains after
  // it.
  EXPECT_TRUE(data.left(fragmentEnd).endsWith("<!--EndFragment-->"));
  EXPECT_EQ(data.mid(fragmentEnd), QByteArray("</html>"));
  return data.mid(html);
}

TEST_F(ListViewTest, CopyWithNothingSelectedGivesTheHeaderOnly) {
  FList.AddItem(u"eins", {u"1"});
  FList.AddItem(u"zwei", {u"2"});
  // True restricts the copy to selected rows. With none selected the header line still goes out,
  // ended by a lone carriage return.
  FList.CopyToClipBoard(true);
  EXPECT_EQ(Show(platform::ui::ClipboardText()), "Name\tWert\tOrt\r");
  const QByteArray html = HtmlOfEnvelope(platform::ui::ClipboardFormat(QStringLiteral("HTML Format")));
  EXPECT_EQ(html,
            "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
            "<style><!-- th           { background-color: #CCCCCC } --></style></head>"
            "<!--StartFragment--><body><table cellpadding=\"1\" cellspacing=\"0\" border=\"1\" "
            "style=\"border-collapse: collapse\" bordercolor=\"#000000\">"
            "<tr><th>Name</th><th>Wert</th><th>Ort</th></tr></table></body><!--EndFragment--></html>");
}

TEST_F(ListViewTest, CopyPutsRowsAsTextAndEncodedHtml) {
  FList.AddItem(u"A&B", {u"<1>", u"\"Köln\""});
  FList.AddItem(u"kurz");
  QTreeWidgetItem& third = FList.AddItem(u"drei", {u"3"});
  FList.CopyToClipBoard(false);
  // A short row ends after its last cell, without tabs for the missing columns; the HTML likewise
  // has no empty cells for them.
  EXPECT_EQ(Show(platform::ui::ClipboardText()), "Name\tWert\tOrt\rA&B\t<1>\t\"Köln\"\rkurz\rdrei\t3\r");
  const QByteArray html = HtmlOfEnvelope(platform::ui::ClipboardFormat(QStringLiteral("HTML Format")));
  // The export encodes quotes and keeps umlauts as UTF-8, the reverse of HTMLEncode, which leaves
  // quotes and writes umlauts as entities.
  EXPECT_TRUE(html.contains("<tr><td>A&amp;B</td><td>&lt;1&gt;</td><td>&quot;Köln&quot;</td></tr>"
                            "<tr><td>kurz</td></tr><tr><td>drei</td><td>3</td></tr></table>"));
  // The same HTML is also offered as text/html, without the header of offsets.
  EXPECT_EQ(platform::ui::ClipboardFormat(QStringLiteral("text/html")), html);

  third.setSelected(true);
  FList.CopyToClipBoard(true);
  EXPECT_EQ(Show(platform::ui::ClipboardText()), "Name\tWert\tOrt\rdrei\t3\r");
}

TEST_F(ListViewTest, AListInAnotherStyleCopiesNothing) {
  FList.AddItem(u"eins");
  // Removes any "HTML Format" data an earlier test put there, which would spoil the last check.
  platform::ui::ClearClipboard();
  platform::ui::SetClipboardText(u"vorher");
  FList.SetViewStyle(TViewStyle::vsList);
  FList.CopyToClipBoard(false);
  EXPECT_EQ(Show(platform::ui::ClipboardText()), "vorher");
  EXPECT_FALSE(platform::ui::ClipboardHasFormat(QStringLiteral("HTML Format")));
}

// The gray value of a pixel.
int Gray(const QImage& image, int x, int y) { return qGray(image.pixel(x, y)); }

// The pixels of two images of one size that differ clearly, within Area.
int DifferingPixels(const QImage& a, const QImage& b, const QRect& area) {
  int count = 0;
  // QRect's bottom() and right() are the last row and column inside it, hence the <=. Gray
  // differences up to 64 of 255 count as equal, which leaves out faint smoothing at glyph edges.
  // The area must lie within both images.
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) count += std::abs(Gray(a, x, y) - Gray(b, x, y)) > 64 ? 1 : 0;
  }
  return count;
}

// The ink of a capital's marks above its body in Font: the pixels by which
// the capital with the marks differs from the capital without them, drawn
// with room all around.
int MarkPixels(const QFont& font, const QString& marked, const QString& plain) {
  const QFontMetrics metrics(font);
  // The baseline sits two line heights down in a square of four, so no edge can cut the marks.
  const QSize size(4 * metrics.height(), 4 * metrics.height());
  auto draw = [&](const QString& text) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(metrics.height(), 2 * metrics.height(), text);
    return image;
  };
  return DifferingPixels(draw(marked), draw(plain), QRect(QPoint(0, 0), size));
}

// The list with one row per caption, rendered offscreen.
QImage RenderRows(const QFont& font, const std::vector<String>& captions, std::vector<QRect>& rows) {
  TVOKListView list;
  list.setFont(font);
  // Twelve line heights leave room for the header and the four rows, so each row is visible when
  // its rectangle is taken.
  list.resize(500, 12 * QFontMetrics(font).height());
  list.SetColumns({u"Schüler", u"Datum"});
  list.setColumnWidth(0, 350);
  for (const String& caption : captions) list.AddItem(caption, {u"01.02.2024"});
  list.show();
  QCoreApplication::processEvents();
  rows.clear();
  for (int row = 0; row < list.topLevelItemCount(); ++row) rows.push_back(list.visualItemRect(list.topLevelItem(row)));
  // visualItemRect counts in viewport coordinates, so the viewport is grabbed rather than the
  // whole list; at a device pixel ratio of one the rectangles fit the image directly.
  return list.viewport()->grab().toImage();
}

// Capital umlauts keep their dots in every row, at the default size and at
// a larger one: the pixels above each capital's body (its dots, found as
// what sets the row apart from the same row without them) all lie within
// the row, none cut off by its edge or by a neighbouring row.
TEST_F(ListViewTest, CapitalUmlautsShowWholeInEveryRow) {
  const QFont defaultFont = FList.font();
  QFont larger = defaultFont;
  larger.setPointSizeF(defaultFont.pointSizeF() * 2);
  // The two lists pair up by index and differ in the first letter alone ("Oztürk" keeps its ü), so
  // the images differ just by the capitals' dots.
  const std::vector<String> marked{u"Öztürk", u"Ärzte", u"Übel", u"Öl"};
  const std::vector<String> plain{u"Oztürk", u"Arzte", u"Ubel", u"Ol"};
  for (const QFont& font : {defaultFont, larger}) {
    SCOPED_TRACE(font.pointSizeF());
    std::vector<QRect> rows;
    std::vector<QRect> plainRows;
    const QImage withDots = RenderRows(font, marked, rows);
    const QImage withoutDots = RenderRows(font, plain, plainRows);
    // Unequal rows would shift the text, and the pixel comparison would then count whole letters.
    ASSERT_EQ(rows, plainRows);
    ASSERT_EQ(withDots.size(), withoutDots.size());
    int inRows = 0;
    for (size_t row = 0; row < rows.size(); ++row) {
      const QString capital = platform::ui::ToQString(marked[row].substr(0, 1));
      const QString bare = platform::ui::ToQString(plain[row].substr(0, 1));
      const int expected = MarkPixels(font, capital, bare);
      // Without this a font that draws both capitals alike would expect 0 pixels and pass with
      // nothing tested.
      ASSERT_GT(expected, 0);
      // With 24 pixels expected, 20 are enough: 24 - 1 - 24 / 8.
      const int seen = DifferingPixels(withDots, withoutDots, rows[row]);
      inRows += seen;
      // A pixel of edge may fall otherwise than in the free drawing.
      EXPECT_GE(seen, expected - 1 - expected / 8)
          << Show(marked[row]) << ": dots cut (row height " << rows[row].height() << ")";
    }
    // Differences in the whole image equal the sum over the rows when none lies outside a row.
    EXPECT_EQ(DifferingPixels(withDots, withoutDots, withDots.rect()), inRows) << "no dot outside its row";
  }
}

}  // namespace
