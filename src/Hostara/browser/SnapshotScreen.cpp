/*
 * Grabs the primary screen or a rectangle of it, renders a widget if that yields nothing, and
 * writes a JPEG.
 */
#include "Hostara/browser/SnapshotScreen.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace hostara {

bool SnapshotScreenRect(const QRect& rect, const std::string& file, int quality, QWidget* fallback) {
  QPixmap picture;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    picture = rect.isEmpty() ? screen->grabWindow(0)
                             : screen->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height());
  }
  if (picture.isNull() && fallback != nullptr) picture = fallback->grab();
  if (picture.isNull()) return false;
  // Out-of-range qualities are pulled in: 250 becomes 100, and -1, Qt's mark for its default,
  // becomes 1.
  return picture.save(QString::fromStdString(file), "JPEG", std::clamp(quality, 1, 100));
}

}  // namespace hostara
