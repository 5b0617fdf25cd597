/*
 * Sets up what the navigator tests run on: one offscreen Qt application for the process, a program
 * folder inside the test's temp directory, and guide pictures painted in code. A fixture starts
 * the application first, takes the folder string and hands it to the image writer, which paints
 * each picture as a nine-patch and saves it below that folder. Flat, distinct colours let a test
 * tell from single pixels which part was drawn.
 */
#include "NavTestUtil.h"

#include <QGuiApplication>

#include <cstdlib>
#include <cmath>
#include <functional>

#include "support/TestSupport.h"
#include "guide/nav/NavConfig.h"

namespace navtest {

void EnsureGuiApp() {
  static QGuiApplication* app = [] {
    // Qt reads this variable while the application is constructed, so it has to be set before the
    // constructor runs; the last argument replaces a value already in the environment. argc and
    // argv are static because QGuiApplication refers to them for its whole life.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "guide_nav_tests";
    static char* argv[] = {name, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
  guidenav::RegisterGuideFontSubstitutions();
}

std::string ProgramFolder() {
  const auto dir = vltest::TempDir() / "prog";
  std::filesystem::create_directories(dir / "Guide" / "Image");
  // The closing slash matters: image paths are built by appending "Guide/Image/" straight to this
  // string.
  return dir.string() + "/";
}

std::string SavePng(const QImage& image, const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  image.save(QString::fromStdString(path.string()), "PNG");
  return path.string();
}

QImage NinePatch(int w, int h, int sx0, int sx1, int sy0, int sy1, int cx0, int cx1, int cy0, int cy1,
                 const std::function<QColor(int x, int y)>& fill) {
  QImage img(w + 2, h + 2, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixelColor(x + 1, y + 1, fill(x, y));
  const QColor mark(0, 0, 0, 255);
  // Row 0 and column 0 mark what stretches, the last row and column what is content. Ranges are
  // half open and shifted by one: 15 to 25 marks image columns 16 to 25.
  for (int x = sx0; x < sx1; ++x) img.setPixelColor(x + 1, 0, mark);
  for (int y = sy0; y < sy1; ++y) img.setPixelColor(0, y + 1, mark);
  for (int x = cx0; x < cx1; ++x) img.setPixelColor(x + 1, h + 1, mark);
  for (int y = cy0; y < cy1; ++y) img.setPixelColor(w + 1, y + 1, mark);
  return img;
}

std::string SaveScreenshot(const QImage& image, const std::string& name) {
  const auto first = vltest::TempDir() / (name + ".png");
  image.save(QString::fromStdString(first.string()), "PNG");
  const auto shots = vltest::BinDir().parent_path() / "screenshots";
  std::filesystem::create_directories(shots);
  image.save(QString::fromStdString((shots / (name + ".png")).string()), "PNG");
  return first.string();
}

}  // namespace navtest

namespace navtest {

void MakeGuideImages(const std::string& prog) {
  const std::string dir = prog + "Guide/Image/";
  SavePng(NinePatch(4, 4, 0, 4, 0, 4, 0, 4, 0, 4, [](int, int) { return QColor(0, 0, 0, 255); }),
          dir + "maskBackground.png");
  SavePng(NinePatch(40, 40, 15, 25, 15, 25, 8, 32, 8, 32,
                    [](int x, int y) {
                      const bool inner = x >= 8 && x < 32 && y >= 8 && y < 32;
                      return inner ? QColor(255, 255, 255) : kFrameBorder;
                    }),
          dir + "HighLight.png");
  SavePng(NinePatch(40, 40, 0, 40, 0, 40, 0, 40, 0, 40,
                    [](int x, int y) { return std::abs(x - y) <= 3 ? kPointerColor : QColor(0, 0, 0, 0); }),
          dir + "Pointer.png");
  SavePng(NinePatch(60, 40, 20, 40, 15, 25, 10, 50, 8, 32,
                    [](int x, int y) {
                      const bool edge = x < 2 || y < 2 || x >= 58 || y >= 38;
                      return edge ? QColor(40, 90, 160) : kBoxFill;
                    }),
          dir + "MessageBox.png");
  SavePng(NinePatch(20, 30, 5, 15, 3, 7, 0, 20, 0, 10, [](int, int y) { return kButtonBlocks[y / 10]; }),
          dir + "button.png");
  SavePng(NinePatch(12, 36, 0, 12, 0, 12, 0, 12, 0, 12,
                    [](int x, int y) {
                      // Each 12 px block repeats the same arrow: row 3 has only x = 6, row 8 has
                      // |x - 6| <= 5, so x = 1 to 11.
                      const int yy = y % 12;
                      const bool arrow = yy >= 3 && yy <= 8 && std::abs(x - 6) <= (yy - 3);
                      return arrow ? QColor(20, 20, 20) : kButtonBlocks[y / 12];
                    }),
          dir + "scrollBtn.png");
  SavePng(NinePatch(8, 60, 0, 8, 0, 20, 0, 8, 0, 20, [](int, int y) { return kButtonBlocks[y / 20]; }),
          dir + "scrollMid.png");
}

}  // namespace navtest

#ifdef VORELTA_SANITIZE
// fontconfig keeps its configuration for the life of the process (Qt never
// finalises it); that is no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
