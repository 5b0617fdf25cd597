// vlguideimages <program folder>: writes the guide overlay's images of our
// own into <program folder>/Guide/Image/; the program folder must be there.
// The images are nine-patch PNGs: a one-pixel border whose black marks give
// the stretchable columns and rows, top and left, and the content area,
// bottom and right.
//   maskBackground.png  opaque black, stretched all over
//   HighLight.png       an orange ring around a white see-through area
//   Pointer.png         a yellow diagonal bar
//   MessageBox.png      a light-blue box with a dark-blue edge
//   button.png          a button of three states (normal, hot, pressed)
//   scrollBtn.png, scrollMid.png  the scroll parts
#include <QColor>
#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "ToolArgs.h"

namespace {

QImage NinePatch(int w, int h, int sx0, int sx1, int sy0, int sy1, int cx0, int cx1, int cy0, int cy1,
                 const std::function<QColor(int x, int y)>& fill) {
  QImage img(w + 2, h + 2, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixelColor(x + 1, y + 1, fill(x, y));
  const QColor mark(0, 0, 0, 255);
  for (int x = sx0; x < sx1; ++x) img.setPixelColor(x + 1, 0, mark);
  for (int y = sy0; y < sy1; ++y) img.setPixelColor(0, y + 1, mark);
  for (int x = cx0; x < cx1; ++x) img.setPixelColor(x + 1, h + 1, mark);
  for (int y = cy0; y < cy1; ++y) img.setPixelColor(w + 1, y + 1, mark);
  return img;
}

bool Save(const QImage& image, const std::filesystem::path& path) {
  return image.save(QString::fromStdString(path.string()), "PNG");
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path program;
  const int parsed = toolargs::RunTool("vlguideimages", "vlguideimages <program folder>", [&] {
    toolargs::ArgReader args(argc, argv);
    program = args.NextPositional("<program folder>");
    args.End();
    toolargs::ExistingFolder(program);
    return 0;
  });
  if (parsed != 0) return parsed;
  const std::filesystem::path dir = program / "Guide" / "Image";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const QColor frame(255, 140, 0), pointer(255, 220, 0), boxFill(225, 240, 255), boxEdge(40, 90, 160);
  const QColor blocks[3] = {QColor(120, 120, 120), QColor(80, 160, 255), QColor(0, 60, 160)};
  bool ok = true;
  ok &= Save(NinePatch(4, 4, 0, 4, 0, 4, 0, 4, 0, 4, [](int, int) { return QColor(0, 0, 0); }),
             dir / "maskBackground.png");
  ok &= Save(NinePatch(40, 40, 15, 25, 15, 25, 8, 32, 8, 32,
                       [&](int x, int y) {
                         const bool inner = x >= 8 && x < 32 && y >= 8 && y < 32;
                         return inner ? QColor(255, 255, 255) : frame;
                       }),
             dir / "HighLight.png");
  ok &= Save(NinePatch(40, 40, 0, 40, 0, 40, 0, 40, 0, 40,
                       [&](int x, int y) { return std::abs(x - y) <= 3 ? pointer : QColor(0, 0, 0, 0); }),
             dir / "Pointer.png");
  ok &= Save(NinePatch(60, 40, 20, 40, 15, 25, 10, 50, 8, 32,
                       [&](int x, int y) { return (x < 2 || y < 2 || x >= 58 || y >= 38) ? boxEdge : boxFill; }),
             dir / "MessageBox.png");
  ok &= Save(NinePatch(20, 30, 5, 15, 3, 7, 0, 20, 0, 10, [&](int, int y) { return blocks[y / 10]; }),
             dir / "button.png");
  ok &= Save(NinePatch(12, 36, 0, 12, 0, 12, 0, 12, 0, 12,
                       [&](int x, int y) {
                         const int yy = y % 12;
                         const bool arrow = yy >= 3 && yy <= 8 && std::abs(x - 6) <= (yy - 3);
                         return arrow ? QColor(20, 20, 20) : blocks[y / 12];
                       }),
             dir / "scrollBtn.png");
  ok &= Save(NinePatch(8, 60, 0, 8, 0, 20, 0, 8, 0, 20, [&](int, int y) { return blocks[y / 20]; }),
             dir / "scrollMid.png");
  return ok ? 0 : 1;
}
