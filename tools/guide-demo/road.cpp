// vlguideroad <screenshot folder> <steps>: walks the guide that Lumivar shows
// on $DISPLAY as a user would. For each step it waits until the message box
// is on the screen, saves the screen as step<N>.png, and clicks the
// rightmost button of the box ("下一步"); on the last step it clicks the
// leftmost one ("完成"). Exits 1 when a step does not appear.
#include <QColor>
#include <QImage>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// After Qt: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11/Input.h"

namespace {

const QColor kBoxFill(225, 240, 255);
const QColor kButtonNormal(120, 120, 120), kButtonHot(80, 160, 255);

QImage GrabScreen(Display* d) {
  const Window root = DefaultRootWindow(d);
  XWindowAttributes a{};
  XGetWindowAttributes(d, root, &a);
  XImage* xi = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                         ZPixmap);
  QImage image(a.width, a.height, QImage::Format_RGB32);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) image.setPixel(x, y, static_cast<QRgb>(XGetPixel(xi, x, y)) | 0xFF000000u);
  XDestroyImage(xi);
  return image;
}

QRect Bounds(const QImage& image, const QColor& colour) {
  QRect r;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (QColor(image.pixel(x, y)) == colour) r |= QRect(x, y, 1, 1);
  return r;
}

std::vector<QRect> Buttons(const QImage& image, const QRect& box) {
  std::vector<QRect> buttons;
  for (int x = box.left(); x <= box.right(); ++x) {
    QRect column;
    for (int y = box.top(); y <= box.bottom(); ++y) {
      const QColor c(image.pixel(x, y));
      if (c == kButtonNormal || c == kButtonHot) column |= QRect(x, y, 1, 1);
    }
    if (column.isNull()) continue;
    if (!buttons.empty() && buttons.back().right() >= x - 2) {
      buttons.back() |= column;
    } else {
      buttons.push_back(column);
    }
  }
  return buttons;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vlguideroad <screenshot folder> <steps>\n");
    return 2;
  }
  const std::filesystem::path shots = argv[1];
  const int steps = std::atoi(argv[2]);
  std::filesystem::create_directories(shots);
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  QRect lastBox;
  for (int step = 1; step <= steps; ++step) {
    QImage shot;
    QRect box;
    std::vector<QRect> buttons;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A step is on the screen when its box has moved (or is the first one)
    // and carries buttons.
    // Two pictures in a row alike: the compositing manager may show a
    // repaint in parts.
    QImage previous;
    for (;;) {
      previous = shot;
      shot = GrabScreen(d);
      box = Bounds(shot, kBoxFill);
      if (!box.isNull()) buttons = Buttons(shot, box);
      if (!box.isNull() && !buttons.empty() && box != lastBox && shot == previous) break;
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "step %d did not appear\n", step);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string name = "step" + std::to_string(step) + ".png";
    shot.save(QString::fromStdString((shots / name).string()), "PNG");
    const QRect target = step < steps ? buttons.back() : buttons.front();
    std::printf("  step %d on the screen (%s); clicking the %s button\n", step, name.c_str(),
                step < steps ? "next" : "finish");
    platform::x11::SetCursorPos(target.center().x(), target.bottom() - 3);
    platform::x11::MouseLeftDown();
    platform::x11::MouseLeftUp();
    lastBox = box;
  }
  XCloseDisplay(d);
  return 0;
}
