// The real Lumivar on a virtual display, as its road tests see it: the
// colours of the fake desktop and of the guide images, the screen read back
// from the root window, the buttons found in the message box, clicks with
// XTest, and guides written for the fake desktop's icons.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
// After Qt: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/x11/Input.h"
#include "support/TestSupport.h"

namespace lumivartest {
inline const QColor kMail(0xCC, 0x33, 0x33), kTax(0x33, 0xCC, 0x33), kNotes(0xCC, 0xCC, 0x33);
inline const QColor kBackground(0x2E, 0x5C, 0x8A);
inline const QColor kFrame(255, 140, 0), kPointer(255, 220, 0), kBoxFill(225, 240, 255);
inline const QColor kButtonNormal(120, 120, 120), kButtonHot(80, 160, 255);
inline constexpr int kMaskAlpha = 150;

// The picture on the screen: the root window as the compositing manager
// left it; only `area` of it when one is given (within the screen).
inline QImage GrabScreen(const QRect& area = QRect()) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return {};
  const Window root = DefaultRootWindow(d);
  XWindowAttributes a{};
  XGetWindowAttributes(d, root, &a);
  const QRect part = area.isNull() ? QRect(0, 0, a.width, a.height) : area & QRect(0, 0, a.width, a.height);
  if (part.isEmpty()) {
    XCloseDisplay(d);
    return {};
  }
  a.width = part.width();
  a.height = part.height();
  XImage* xi = XGetImage(d, root, part.x(), part.y(), static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                         AllPlanes, ZPixmap);
  if (xi == nullptr) {
    XCloseDisplay(d);
    return {};
  }
  QImage image(a.width, a.height, QImage::Format_RGB32);
  // A 24-bit display's picture comes as 32-bit words 0x00RRGGBB in the
  // machine's byte order, RGB32's own layout: rows are copied as they are.
  const bool sameLayout = xi->bits_per_pixel == 32 && xi->red_mask == 0xFF0000 && xi->green_mask == 0xFF00 &&
                          xi->blue_mask == 0xFF &&
                          xi->byte_order == (Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? LSBFirst : MSBFirst);
  for (int y = 0; y < a.height; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    if (sameLayout) {
      std::memcpy(row, xi->data + static_cast<size_t>(y) * static_cast<size_t>(xi->bytes_per_line),
                  static_cast<size_t>(a.width) * sizeof(QRgb));
      for (int x = 0; x < a.width; ++x) row[x] |= 0xFF000000u;
    } else {
      for (int x = 0; x < a.width; ++x) row[x] = static_cast<QRgb>(XGetPixel(xi, x, y)) | 0xFF000000u;
    }
  }
  XDestroyImage(xi);
  XCloseDisplay(d);
  return image;
}

inline void SaveShot(const QImage& image, const std::string& name) {
  image.save(QString::fromStdString((vltest::TempDir() / (name + ".png")).string()), "PNG");
  const std::filesystem::path shots = vltest::BinDir().parent_path() / "screenshots" / "guide";
  std::filesystem::create_directories(shots);
  image.save(QString::fromStdString((shots / (name + ".png")).string()), "PNG");
}

// The colour a pixel of `under` shows beneath the black mask at its alpha.
inline QColor Dimmed(const QColor& under) {
  auto blend = [](int c) { return (c * (255 - kMaskAlpha) + 127) / 255; };
  return QColor(blend(under.red()), blend(under.green()), blend(under.blue()));
}

inline bool Near(const QColor& a, const QColor& b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

inline QColor At(const QImage& image, int x, int y) { return QColor(image.pixel(x, y)); }

// The bounding box of the pixels of one colour.
inline QRect Bounds(const QImage& image, const QColor& colour) {
  // The pictures are opaque (RGB32): an opaque colour is found by its value.
  const QRgb want = colour.rgba();
  if (qAlpha(want) != 255 || image.format() != QImage::Format_RGB32) {
    QRect r;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (QColor(image.pixel(x, y)) == colour) r |= QRect(x, y, 1, 1);
    return r;
  }
  int left = image.width(), right = -1, top = image.height(), bottom = -1;
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if ((row[x] | 0xFF000000u) != want) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = y;
    }
  }
  return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// The buttons in the message box, left to right (normal or hot blocks).
inline std::vector<QRect> Buttons(const QImage& image) {
  const QRect box = Bounds(image, kBoxFill);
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

inline void Click(const QPoint& p) {
  platform::x11::SetCursorPos(p.x(), p.y());
  platform::x11::MouseLeftDown();
  platform::x11::MouseLeftUp();
}

inline std::string Step(const std::string& id, const std::string& icon, const std::string& extra = "") {
  return "  <Step ID=\"" + id + "\" FormID=\"Main\" DesktopIcoNav=\"" + icon +
         "\" VerAlign=\"VABottom\" HorAlign=\"HAMid\"" + extra + ">\n   <Content Title=\"" + id +
         "\">说明文字 " + id + "</Content>\n  </Step>\n";
}

inline std::string Guide(const std::string& steps, const std::string& leftAction = "ACFinishedAndCloseAPP",
                         const std::string& dates = "", const std::string& leftCaption = "结束") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Guide ID=\"RoadGuide\"" + dates +
         ">\n <Forms>\n  <Form ID=\"Main\">\n"
         "   <MaskLayer Image=\"Guide\\Image\\maskBackground.png\" AlphaBlend=\"" + std::to_string(kMaskAlpha) +
         "\"/>\n"
         "   <MessageBox Width=\"380\" Height=\"200\" Margins=\"0,0,0,-30\">\n"
         "    <Title FontName=\"宋体\" FontSize=\"14\" FontColor=\"$8B0000\"/>\n"
         "    <Message FontName=\"宋体\" FontSize=\"11\" FontColor=\"$333333\"/>\n"
         "   </MessageBox>\n"
         "   <HighLight ExtendRect=\"-6,-6,6,6\"/>\n"
         "   <Buttons FontName=\"宋体\" FontSize=\"10\" FontColor=\"$FFFFFF\">\n"
         "    <Next Action=\"ACNext\" Caption=\"下一步\" Image=\"Guide\\Image\\button.png\" Container=\"RCMsgBox\" "
         "VerAlign=\"VABottom\" HorAlign=\"HARight\" x=\"-14\" y=\"-10\" Width=\"90\" Height=\"28\"/>\n"
         "    <Left Action=\"" + leftAction + "\" Caption=\"" + leftCaption + "\" Image=\"Guide\\Image\\button.png\" "
         "Container=\"RCMsgBox\" VerAlign=\"VABottom\" HorAlign=\"HALeft\" x=\"14\" y=\"-10\" Width=\"70\" "
         "Height=\"28\"/>\n"
         "   </Buttons>\n  </Form>\n </Forms>\n <GuideSteps>\n" + steps + " </GuideSteps>\n</Guide>\n";
}

// A started program that is killed if the test leaves before it ended.
class Program {
 public:
  explicit Program(platform::ChildProcess process) : process_(std::move(process)) {}
  Program(Program&&) = default;
  ~Program() {
    if (process_.valid()) process_.Kill();
  }
  platform::ProcessId pid() const { return process_.pid(); }
  std::optional<int> Wait(std::chrono::milliseconds timeout) { return process_.Wait(timeout); }
  void Kill() { process_.Kill(); }

 private:
  platform::ChildProcess process_;
};

// A program folder for Lumivar: the program and the guide images.
inline bool PrepareLumivarFolder(const std::filesystem::path& prog) {
  std::filesystem::create_directories(prog / "Guide");
  std::filesystem::copy_file(vltest::BinDir() / "Lumivar", prog / "Lumivar",
                             std::filesystem::copy_options::overwrite_existing);
  return platform::RunAndWait({vltest::BinDir() / "vlguideimages", {prog.string()}, {}, {}}, vltest::kHangBound)
             .exitCode == 0;
}

// Lumivar started from its folder on the display of $DISPLAY.
// `env` ("NAME=value") is added to its environment.
inline Program StartLumivarIn(const std::filesystem::path& prog, const std::vector<std::string>& env = {}) {
  const std::filesystem::path suppressions = vltest::TempDir() / "lsan.supp";
  vltest::WriteFile(suppressions, "leak:libfontconfig.so\nleak:libdbus-1.so\n");
  std::vector<std::string> all = {"QT_QPA_PLATFORM=xcb", "LSAN_OPTIONS=suppressions=" + suppressions.string()};
  all.insert(all.end(), env.begin(), env.end());
  std::error_code ec;
  auto child = platform::ChildProcess::Start({prog / "Lumivar", {}, prog, all}, ec);
  return Program(std::move(child));
}

}  // namespace lumivartest
