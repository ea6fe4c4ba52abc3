// The report-style list: sorting with a stable merge sort that any
// comparison result keeps in bounds, rows tall enough for the marks above
// capitals, check-box events and the clipboard.
#include "framework/ui/VOKListView.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include <QHeaderView>
#include <QKeyEvent>
#include <QScroller>
#include <QStyledItemDelegate>

#include "framework/ui/uQZHTMLText.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/ui/Clipboard.h"
#include "platform/ui/QtText.h"
#include "platform/ui/UiApplication.h"

namespace framework {

namespace {

// Where an item remembers the check state last reported.
constexpr int kReportedCheckRole = Qt::UserRole + 1;

// Fills, sorts, checks and copies the rows of a tree widget used as a flat table. A header click
// goes through ColumnClick to Sort, which takes the rows out of the tree, orders them with
// MergeSort and CompareItems, and puts them back with selection and current row restored.
// Check-box changes arrive as general item changes, and ItemChanged filters them against a state
// kept in each item. CopyToClipBoard builds plain text and HTML in one pass over the rows.
// Handlers called by Qt run inside HandleExceptions.
String ToString(const QString& text) { return text.toStdU16String(); }
using platform::ui::ToQString;

// A number in the user's format: blanks around, a sign, digits with the
// decimal separator, an exponent. No thousands separators.
bool TryTextToFloat(const QString& text, double& value) {
  // The text is rewritten into the form std::from_chars reads, which does not depend on the
  // locale. With a decimal comma, " -1,5e+2 " becomes "-1.5e2" and gives -150.
  const char16_t separator = platform::rtl::FormatSettings().DecimalSeparator;
  const QString trimmed = text.trimmed();
  std::string ascii;
  ascii.reserve(static_cast<size_t>(trimmed.size()));
  bool digits = false;
  bool seenSeparator = false;
  bool seenExponent = false;
  for (qsizetype i = 0; i < trimmed.size(); ++i) {
    const char16_t c = trimmed[i].unicode();
    if (c >= u'0' && c <= u'9') {
      digits = true;
      ascii += static_cast<char>(c);
    } else if ((c == u'+' || c == u'-') &&
               (i == 0 || (seenExponent && (ascii.back() == 'e')))) {
      // A plus is accepted but not copied, because from_chars refuses a leading plus sign.
      if (c == u'-') ascii += '-';
    } else if (c == separator && !seenSeparator && !seenExponent) {
      seenSeparator = true;
      ascii += '.';
    } else if ((c == u'e' || c == u'E') && digits && !seenExponent) {
      seenExponent = true;
      ascii += 'e';
    } else {
      return false;
    }
  }
  // Refuses a text without digits, such as a lone sign, and one that stops after the exponent
  // letter. Testing digits first also keeps back() off an empty string.
  if (!digits || ascii.back() == 'e') return false;
  const char* const end = ascii.data() + ascii.size();
  const auto [stop, error] = std::from_chars(ascii.data(), end, value);
  // The whole text has to be used up, and a value out of range such as 1e400 is no number either;
  // the cell is then compared as text.
  return error == std::errc() && stop == end && std::isfinite(value);
}

// Reduces a result to -1, 0 or 1, so that Sort can negate it for descending order without
// overflow.
int Sign(int value) { return (value > 0) - (value < 0); }

// Compares by character code, not by the rules of a language: "Z" comes before "a", and "ä" after
// "z".
int CompareCells(const QTreeWidgetItem& a, const QTreeWidgetItem& b, int column) {
  return Sign(QString::compare(a.text(column), b.text(column), Qt::CaseSensitive));
}

// Merge sort: stable, and whatever the comparison answers (it need not be an
// ordering at all), every index stays inside the range.
template <class T, class Compare>
void MergeSort(std::vector<T>& items, std::vector<T>& buffer, size_t first, size_t last, Compare& compare) {
  // Ends the recursion, also for an empty list. The buffer must be at least as long as the items,
  // since both are addressed with the same indices.
  if (last - first < 2) return;
  const size_t middle = first + (last - first) / 2;
  MergeSort(items, buffer, first, middle, compare);
  MergeSort(items, buffer, middle, last, compare);
  size_t left = first;
  size_t right = middle;
  size_t out = first;
  while (left < middle && right < last) {
    // On a tie the left item goes first; this <= is what makes the sort stable.
    buffer[out++] = compare(items[left], items[right]) <= 0 ? items[left++] : items[right++];
  }
  while (left < middle) buffer[out++] = items[left++];
  while (right < last) buffer[out++] = items[right++];
  for (size_t i = first; i < last; ++i) items[i] = buffer[i];
}

// Capitals whose marks reach highest and letters that reach lowest.
constexpr char16_t kTallestLetters[] = u"ÄÖÜÂÉÅ";
constexpr char16_t kDeepestLetters[] = u"gjpqyÇ";

// Rows that hold the font's full ascent and descent: the dots of capital
// umlauts reach above the ascent that many fonts give, and the row's text
// is centred in it, so the row gets that overshoot above and below.
class TFullHeightDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    const QFontMetrics metrics(option.font);
    // The rectangle is relative to the baseline with y growing downwards, so its top is negative.
    // Its bottom is the last row inside, hence the + 1 below.
    const int above = -metrics.tightBoundingRect(QString::fromUtf16(kTallestLetters)).top();
    const int below = metrics.tightBoundingRect(QString::fromUtf16(kDeepestLetters)).bottom() + 1;
    // With ascent 14, descent 4 and capitals reaching 16, the overshoot is 2 and the row is at
    // least 18 + 2 * 2 = 22 high. The 0 keeps the row from shrinking when the letters stay within
    // the font's measures.
    const int overshoot = std::max({0, above - metrics.ascent(), below - metrics.descent()});
    size.setHeight(std::max(size.height(), metrics.height() + 2 * overshoot));
    return size;
  }
};

}  // namespace

TVOKListView::TVOKListView(QWidget* AOwner) : QTreeWidget(AOwner) {
  // Handed to the view, which owns it.
  setItemDelegate(new TFullHeightDelegate(this));
  setRootIsDecorated(false);
  setItemsExpandable(false);
  // The view then takes one row's height for all rows and need not measure each of them.
  setUniformRowHeights(true);
  // Qt's own sorting stays off, so rows keep the order in which they were added until Sort is
  // called.
  setSortingEnabled(false);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  // The header emits sectionClicked only for clickable sections, and ColumnClick depends on that
  // signal.
  header()->setSectionsClickable(true);
  QScroller::grabGesture(viewport(), QScroller::TouchGesture);
  QObject::connect(header(), &QHeaderView::sectionClicked, this, [this](int column) {
    platform::ui::HandleExceptions([&] { ColumnClick(column); });
  });
  QObject::connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    platform::ui::HandleExceptions([&] { ItemChanged(item, column); });
  });
}

void TVOKListView::SetColumns(const std::vector<String>& captions) {
  QStringList labels;
  for (const String& caption : captions) labels.append(ToQString(caption));
  // Set explicitly because setHeaderLabels can add columns but does not remove surplus ones.
  setColumnCount(static_cast<int>(labels.size()));
  setHeaderLabels(labels);
}

QTreeWidgetItem& TVOKListView::AddItem(StringView caption, const std::vector<String>& subItems) {
  auto* item = new QTreeWidgetItem();  // handed to the tree below, which owns it
  item->setText(0, ToQString(caption));
  // The caption takes column 0, so sub-item i goes to column i + 1.
  for (size_t i = 0; i < subItems.size(); ++i) item->setText(static_cast<int>(i + 1), ToQString(subItems[i]));
  if (FCheckboxes) {
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
    // Recording the initial state keeps later changes to the text of an unchecked row from being
    // reported as a check event.
    item->setData(0, kReportedCheckRole, static_cast<int>(Qt::Unchecked));
  }
  addTopLevelItem(item);
  return *item;
}

String TVOKListView::CellText(int row, int column) const {
  const QTreeWidgetItem* item = topLevelItem(row);
  // A row outside the list gives a null item; that, like a column beyond the item's last, yields
  // an empty text.
  return item && column < item->columnCount() ? ToString(item->text(column)) : String();
}

int TVOKListView::CompareItems(const QTreeWidgetItem& a, const QTreeWidgetItem& b, int column,
                               TVOKListViewSortMode mode) {
  const int columns = std::max(a.columnCount(), b.columnCount());
  for (int c = column; c < columns; ++c) {
    const bool aHas = c < a.columnCount();
    const bool bHas = c < b.columnCount();
    // The row that ends first sorts first. One of the two always has the column here, as the loop
    // runs to the larger count.
    if (!aHas || !bHas) return aHas == bHas ? 0 : aHas ? 1 : -1;
    // Text mode decides on the clicked column alone; the later columns break ties only in the
    // numeric mode below.
    if (mode == TVOKListViewSortMode::smAsText) return CompareCells(a, b, c);
    double x = 0;
    double y = 0;
    const bool aNumber = TryTextToFloat(a.text(c), x);
    const bool bNumber = TryTextToFloat(b.text(c), y);
    int result = 0;
    if (aNumber && bNumber) {
      // Only whole units count: 2.7 and 2.1 give 0 and leave the decision to the next column,
      // while 3.2 and 2.1 give 1.
      const double difference = std::trunc(x - y);
      result = difference > 0 ? 1 : difference < 0 ? -1 : 0;
    } else if (aNumber || bNumber) {
      // Numbers come before texts, and so after them when Sort runs descending.
      result = aNumber ? -1 : 1;
    } else {
      result = CompareCells(a, b, c);
    }
    if (result != 0) return result;
  }
  return 0;
}

void TVOKListView::Sort(int column, bool descending) {
  // Current item and selection are noted first, because taking the rows out of the tree loses
  // both.
  QTreeWidgetItem* const current = currentItem();
  std::vector<QTreeWidgetItem*> selected;
  for (QTreeWidgetItem* item : selectedItems()) selected.push_back(item);
  // The tree does not own the rows from here until addChildren below, so there must be no early
  // return in between.
  const QList<QTreeWidgetItem*> taken = invisibleRootItem()->takeChildren();
  std::vector<QTreeWidgetItem*> items(taken.begin(), taken.end());
  std::vector<QTreeWidgetItem*> buffer(items.size());
  const TVOKListViewSortMode mode = FSortMode;
  auto compare = [column, descending, mode](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
    const int result = CompareItems(*a, *b, column, mode);
    // Negating the result leaves ties at 0, so equal rows keep their present order in both
    // directions.
    return descending ? -result : result;
  };
  MergeSort(items, buffer, 0, items.size(), compare);
  invisibleRootItem()->addChildren(QList<QTreeWidgetItem*>(items.begin(), items.end()));
  for (QTreeWidgetItem* item : selected) item->setSelected(true);
  // NoUpdate makes the row current without touching the selection restored just before.
  if (current) setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
}

void TVOKListView::ColumnClick(int column) {
  if (!FAutoSort) return;
  // Clicks on one column alternate: the first sorts ascending and remembers the column, the second
  // sorts descending and forgets it, so the third is ascending again.
  if (column == FlastSortedCol) {
    Sort(column, true);
    FlastSortedCol = -1;
  } else {
    Sort(column, false);
    FlastSortedCol = column;
  }
}

// Leaves FlastSortedCol alone, so the direction of the next header click depends only on earlier
// clicks.
void TVOKListView::SortByColumn(int index) { Sort(index, false); }

void TVOKListView::ItemChanged(QTreeWidgetItem* item, int column) {
  if (!item || column != 0) return;
  const QVariant reported = item->data(0, kReportedCheckRole);
  const QVariant state = item->data(0, Qt::CheckStateRole);
  // itemChanged is also emitted for new texts and other data. An item without a check state, or
  // with the state last reported, is therefore no check event.
  if (!state.isValid() || (reported.isValid() && reported.toInt() == state.toInt())) return;
  // Stored before the callback runs. This setData emits itemChanged again, and the nested call
  // returns at the test above because both states now agree.
  item->setData(0, kReportedCheckRole, state.toInt());
  if (OnItemChecked) OnItemChecked(*this, *item);
}

void TVOKListView::keyPressEvent(QKeyEvent* event) {
  platform::ui::HandleExceptions([&] {
    const bool multi = selectionMode() == QAbstractItemView::ExtendedSelection ||
                       selectionMode() == QAbstractItemView::MultiSelection;
    // The modifiers must be exactly Ctrl, so Ctrl+Shift+A is not taken. The key still goes on to
    // the base class afterwards.
    if (event->key() == Qt::Key_A && event->modifiers() == Qt::ControlModifier && multi &&
        topLevelItemCount() > 0) {
      selectAll();
    }
  });
  QTreeWidget::keyPressEvent(event);
}

void TVOKListView::CopyToClipBoard(bool OnlySelected) {
  // Returns before the clipboard is cleared, so in other view styles its content survives.
  if (FViewStyle != TViewStyle::vsReport) return;
  platform::ui::ClearClipboard();

  const QTreeWidgetItem* const headerRow = headerItem();
  String text;
  String html =
      u"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
      u"<style><!-- th           { background-color: #CCCCCC } --></style></head>"
      u"<!--StartFragment--><body><table cellpadding=\"1\" cellspacing=\"0\" border=\"1\" "
      u"style=\"border-collapse: collapse\" bordercolor=\"#000000\"><tr>";
  for (int c = 0; c < columnCount(); ++c) {
    if (c > 0) text += u'\t';
    text += ToString(headerRow->text(c));
    html += u"<th>" + ToString(headerRow->text(c).toHtmlEscaped()) + u"</th>";
  }
  html += u"</tr>";
  // Rows end in a carriage return alone. Columns A and B with one row 1 and 2 give "A\tB\r1\t2\r";
  // an empty list gives the captions without a line end.
  if (topLevelItemCount() > 0) text += u'\r';
  for (int row = 0; row < topLevelItemCount(); ++row) {
    const QTreeWidgetItem* item = topLevelItem(row);
    if (OnlySelected && !item->isSelected()) continue;
    text += ToString(item->text(0));
    // Cell texts are escaped for the HTML only, so that < or & in a cell does not turn into
    // markup; the plain text keeps them as they are.
    html += u"<tr><td>" + ToString(item->text(0).toHtmlEscaped()) + u"</td>";
    for (int c = 1; c < item->columnCount(); ++c) {
      text += u'\t' + ToString(item->text(c));
      html += u"<td>" + ToString(item->text(c).toHtmlEscaped()) + u"</td>";
    }
    text += u'\r';
    html += u"</tr>";
  }
  html += u"</table></body><!--EndFragment--></html>";
  platform::ui::SetClipboardText(text);
  const std::string data = BuildHTMLClipboardData(html);
  SetClipboardBuffer(u"HTML Format", data.data(), data.size());
  platform::ui::SetClipboardHtml(html);
}

}  // namespace framework
