// Pictures of the screen saved as JPEG.
#pragma once

#include <QRect>
#include <string>

class QWidget;

namespace hostara {

// Saves the rectangle of the screen (the whole primary screen when empty)
// as a JPEG of the quality 1-100. Where the window system gives no screen
// picture (an off-screen display), the window `fallback` is rendered
// instead. False when nothing could be taken or saved.
bool SnapshotScreenRect(const QRect& rect, const std::string& file, int quality, QWidget* fallback = nullptr);

}  // namespace hostara
