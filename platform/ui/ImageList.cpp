// Image lists: images of one size drawn by index.
#include "platform/ui/ImageList.h"

#include <QIcon>
#include <QPainter>

namespace platform::ui {

// Stores pixmaps brought to one size and paints them by index; an image of another size is
// stretched without keeping its proportions, and indexes stay valid because nothing removes an
// entry.
int TImageList::Add(const QPixmap& image) {
  FImages.push_back(image.size() == QSize(FWidth, FHeight)
                        ? image
                        : image.scaled(FWidth, FHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  return Count() - 1;
}

void TImageList::Draw(QPainter& canvas, int x, int y, int index, bool enabled) const {
  if (index < 0 || index >= Count()) return;
  const QPixmap& image = FImages[static_cast<size_t>(index)];
  if (enabled) {
    canvas.drawPixmap(x, y, image);
  } else {
    // FImages holds no grey version; Qt derives it here.
    canvas.drawPixmap(x, y, QIcon(image).pixmap(image.size(), QIcon::Disabled));
  }
}

}  // namespace platform::ui
