// The report-style list of the framework's forms: check boxes, sorting by a
// clicked column (as text or as numbers, a second click reverses), Ctrl+A,
// and copying rows to the clipboard as tab-separated text and an HTML table.
#pragma once

#include <functional>
#include <vector>

#include <QTreeWidget>

#include "platform/rtl/String.h"

namespace framework {

using platform::rtl::String;
using platform::rtl::StringView;

enum class TVOKListViewSortMode { smAsText, smAsNumber };
// Only the report style is drawn; the others exist so that callers can say
// the list is not a report, which copies nothing.
enum class TViewStyle { vsIcon, vsSmallIcon, vsList, vsReport };

class TVOKListView;
using TVOKListViewItemChecked = std::function<void(TVOKListView& Sender, QTreeWidgetItem& Item)>;

class TVOKListView : public QTreeWidget {
 public:
  explicit TVOKListView(QWidget* AOwner = nullptr);

  bool AutoSort() const { return FAutoSort; }
  void SetAutoSort(bool value) { FAutoSort = value; }
  TVOKListViewSortMode SortMode() const { return FSortMode; }
  void SetSortMode(TVOKListViewSortMode value) { FSortMode = value; }
  TViewStyle ViewStyle() const { return FViewStyle; }
  void SetViewStyle(TViewStyle value) { FViewStyle = value; }
  bool Checkboxes() const { return FCheckboxes; }
  void SetCheckboxes(bool value) { FCheckboxes = value; }
  // Called when an item's check box changes.
  TVOKListViewItemChecked OnItemChecked;

  // The column captions, left to right.
  void SetColumns(const std::vector<String>& captions);
  // A row: its caption and its sub-items (which may be fewer than the
  // columns); it gets a check box when Checkboxes is on.
  QTreeWidgetItem& AddItem(StringView caption, const std::vector<String>& subItems = {});

  // Column text of row index i (0 is the caption).
  String CellText(int row, int column) const;
  // The index of the column last sorted ascending, -1 when none.
  int LastSortedCol() const { return FlastSortedCol; }

  // What a click on a column header does.
  void ColumnClick(int column);
  // Sorts ascending by the column with the current mode.
  void SortByColumn(int index);
  // Tab-separated text with CR line ends, and the HTML table under
  // "HTML Format" (and as text/html). Only in report style.
  void CopyToClipBoard(bool OnlySelected);

  // The order of two rows by column (negative: a first). Rows that lack the
  // cell come first; numbers that differ by less than 1 fall through to the
  // next column; rows equal in every column compare equal.
  static int CompareItems(const QTreeWidgetItem& a, const QTreeWidgetItem& b, int column,
                          TVOKListViewSortMode mode);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  int FlastSortedCol = -1;
  bool FAutoSort = true;
  TVOKListViewSortMode FSortMode = TVOKListViewSortMode::smAsText;
  TViewStyle FViewStyle = TViewStyle::vsReport;
  bool FCheckboxes = true;

  void Sort(int column, bool descending);
  void ItemChanged(QTreeWidgetItem* item, int column);
};

}  // namespace framework
