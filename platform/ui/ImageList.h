// A list of images of one size that controls draw by index. Controls keep
// a guarded pointer to it, so freeing the list detaches it from them.
#pragma once

#include <vector>

#include <QObject>
#include <QPixmap>

class QPainter;

namespace platform::ui {

class TImageList : public QObject {
 public:
  TImageList(int width, int height) : FWidth(width), FHeight(height) {}

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  int Count() const { return static_cast<int>(FImages.size()); }
  // Scaled to the list's size; returns its index.
  int Add(const QPixmap& image);
  // Draws image index at (x, y), greyed when not enabled; nothing for an
  // index out of range.
  void Draw(QPainter& canvas, int x, int y, int index, bool enabled) const;

 private:
  int FWidth;
  int FHeight;
  std::vector<QPixmap> FImages;
};

}  // namespace platform::ui
