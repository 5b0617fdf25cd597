// One full overlay paint at 1920x1080 and 3840x2160 against a bare QPainter
// pass over a picture of the same size (fill, scaled mask, box), nine-patch
// rendering against QPainter::drawImage scaling, and wrapping a 1,000-line
// message. The paint reports its share of the 16.7 ms frame budget.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

#include "BenchScratch.h"
#include "guide/nav/NavText.h"
#include "guide/nav/NavView.h"
#include "guide/nav/gdipimage.h"

using namespace guidenav;

namespace {

// Times a full overlay paint, nine-patch rendering and text wrapping, with bare QPainter passes as
// the yardstick for the first two. The images are generated here, saved once as PNG files in a
// scratch program folder, and loaded from there by the view and the bare painters alike. Every
// benchmark calls EnsureApp first, since Qt's fonts need the application object. Setup and image
// loading come before the timed loops; inside them, marking the view dirty or changing the width
// keeps an iteration from merely returning the previous result.
QImage NinePatch(int w, int h, int sx0, int sx1, int sy0, int sy1, int cx0, int cx1, int cy0, int cy1,
                 const std::function<QColor(int, int)>& fill) {
  // The extra pixel on each side holds the nine-patch markers, so picture pixel (x, y) is stored
  // at (x + 1, y + 1) and a 16x16 picture becomes an 18x18 image.
  QImage img(w + 2, h + 2, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixelColor(x + 1, y + 1, fill(x, y));
  // Black pixels in the top row and left column mark the part that may stretch. The end is
  // exclusive: a range of 15 to 25 blackens border pixels 16 to 25.
  for (int x = sx0; x < sx1; ++x) img.setPixelColor(x + 1, 0, Qt::black);
  for (int y = sy0; y < sy1; ++y) img.setPixelColor(0, y + 1, Qt::black);
  // The bottom row and right column mark the content area in the same way.
  for (int x = cx0; x < cx1; ++x) img.setPixelColor(x + 1, h + 1, Qt::black);
  for (int y = cy0; y < cy1; ++y) img.setPixelColor(w + 1, y + 1, Qt::black);
  return img;
}

// The program folder with the overlay's images, made once.
const std::string& ProgramFolder() {
  static const std::string folder = [] {
    const std::filesystem::path dir = benchsupport::ProgramScratch("guide-nav-bench");
    const auto images = dir / "Guide" / "Image";
    // Saving an image does not create folders, so the path has to exist before the first save.
    std::filesystem::create_directories(images);
    auto save = [&](const QImage& img, const char* name) { img.save(QString::fromStdString((images / name).string())); };
    save(NinePatch(16, 16, 0, 16, 0, 16, 0, 16, 0, 16, [](int, int) { return QColor(0, 0, 0); }), "maskBackground.png");
    // An orange frame 8 pixels wide around a white 24x24 centre; the content range 8 to 32 matches
    // that centre.
    save(NinePatch(40, 40, 15, 25, 15, 25, 8, 32, 8, 32,
                   [](int x, int y) {
                     return x >= 8 && x < 32 && y >= 8 && y < 32 ? QColor(255, 255, 255) : QColor(255, 140, 0);
                   }),
         "HighLight.png");
    // A diagonal band on a transparent ground, coloured where x and y differ by at most 3.
    save(NinePatch(40, 40, 0, 40, 0, 40, 0, 40, 0, 40,
                   [](int x, int y) { return std::abs(x - y) <= 3 ? QColor(255, 220, 0) : QColor(0, 0, 0, 0); }),
         "Pointer.png");
    save(NinePatch(60, 40, 20, 40, 15, 25, 10, 50, 8, 32, [](int, int) { return QColor(225, 240, 255); }),
         "MessageBox.png");
    // Three bands of 10 rows with red values 40, 80 and 120. The vertical markers lie within the
    // first band only: stretching covers rows 3 to 6, content rows 0 to 9.
    save(NinePatch(20, 30, 5, 15, 3, 7, 0, 20, 0, 10, [](int, int y) { return QColor(40 * (y / 10 + 1), 90, 160); }),
         "button.png");
    save(NinePatch(12, 36, 0, 12, 0, 12, 0, 12, 0, 12, [](int, int) { return QColor(60, 60, 60); }), "scrollBtn.png");
    save(NinePatch(8, 60, 0, 8, 0, 20, 0, 8, 0, 20, [](int, int) { return QColor(90, 90, 90); }), "scrollMid.png");
    // Callers append "Guide/Image/..." directly, so the trailing slash is required.
    return dir.string() + "/";
  }();
  return folder;
}

void EnsureApp() {
  static QGuiApplication* app = [] {
    // Qt reads the platform name while the application object is constructed, so this has to come
    // first. The offscreen platform needs no display server.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    benchsupport::PrivateRuntimeFolder();
    // QGuiApplication keeps a reference to argc and uses argv for its whole life, so both must
    // outlast this lambda.
    static int argc = 1;
    static char name[] = "guide_nav_bench";
    static char* argv[] = {name, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
  // Runs on every call, always after the application exists.
  RegisterGuideFontSubstitutions();
}

constexpr double kFrameBudgetMs = 1000.0 / 60.0;

void BM_OverlayPaint(benchmark::State& state) {
  EnsureApp();
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  TNavigatorView view(ProgramFolder());
  view.WindowSize = QSize(w, h);
  view.TargetArea = TArea{0, 0, w, h};
  // The position follows the screen size, (384, 180) at 1920x1080 and (768, 360) at 3840x2160,
  // while the last two values stay fixed.
  view.Highlight = TArea{w / 5, h / 6, 96, 96};
  view.Face.HighLightStyle.Visible = 1;
  view.Face.TitleStyle.Font = TNavFont{"DejaVu Sans", 12, 0xFF000000u};
  view.Face.MessageBoxStyle.Font = TNavFont{"DejaVu Sans", 10, 0xFF202020u};
  view.Face.MessageBoxStyle.Width = 360;
  view.Face.MessageBoxStyle.Height = 180;
  view.MaskImage.LoadFromFile(view.Face.MaskImage);
  view.HighLightImage.LoadFromFile(view.Face.HighLightImage);
  view.PointerImage.LoadFromFile(view.Face.PointerImage);
  view.MessageBoxImage.LoadFromFile(view.Face.MessageBoxImage);
  TButtonState next;
  next.Action = "ACNext";
  next.Caption = "Next";
  next.Container = 1;
  next.Style.VerAlign = 2;
  next.Style.HorAlign = 2;
  next.Style.Width = 80;
  next.Style.Height = 24;
  view.AddButton(next);
  view.SetTitle("Recycle Bin");
  std::string message;
  for (int i = 0; i < 12; ++i) message += "Deleted files wait here until you empty the bin.\r\n";
  view.SetMessage(message);
  // The first paint renders the mask at the screen's size once; later paints
  // reuse it, as the overlay does between steps.
  view.Paint();
  for (auto _ : state) {
    view.MarkDirty();  // the texts are laid out again, as after a step change
    if (!view.Paint()) state.SkipWithError("paint failed");
    benchmark::DoNotOptimize(view.Picture().constBits());
  }
  // Elapsed time / (iterations x budget): the share of one frame a paint takes.
  state.counters["budget_share"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrameBudgetMs * 1e-3,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OverlayPaint)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// The least any paint of the picture costs: a screen-sized image, cleared,
// the mask image scaled over it at an opacity, and the box drawn.
void BM_BarePainter(benchmark::State& state) {
  EnsureApp();
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  QImage mask(ProgramFolder().c_str() + QString("Guide/Image/maskBackground.png"));
  QImage box(ProgramFolder().c_str() + QString("Guide/Image/MessageBox.png"));
  mask = mask.convertToFormat(QImage::Format_ARGB32);
  // Converted and scaled once before the loop, to the same 360x180 as the message box in
  // BM_OverlayPaint, so the loop only draws it. The loaded image is 62x42 because it still has its
  // marker border.
  box = box.convertToFormat(QImage::Format_ARGB32).scaled(360, 180);
  for (auto _ : state) {
    // A new canvas per iteration makes allocation and clearing part of the measured cost.
    QImage canvas(w, h, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter p(&canvas);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.setOpacity(100 / 255.0);
    p.drawImage(QRect(0, 0, w, h), mask);
    // The opacity of about 0.39 is meant for the mask alone; without the reset the box would be
    // drawn translucent too.
    p.setOpacity(1.0);
    p.drawImage(w / 2, h / 2, box);
    p.end();
    benchmark::DoNotOptimize(canvas.constBits());
  }
}
BENCHMARK(BM_BarePainter)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_NinePatchRender(benchmark::State& state) {
  EnsureApp();
  TGdipImage image;
  image.LoadFromFile(ProgramFolder() + "Guide/Image/MessageBox.png");
  // Switches between 1 and 0, so the widths run 601, 600, 601 and no two consecutive iterations
  // ask for the same size.
  int flip = 0;
  for (auto _ : state) {
    // A new size each time, so every iteration analyses and renders.
    image.SetWidth(600 + (flip ^= 1));
    image.SetHeight(400);
    benchmark::DoNotOptimize(image.Picture().constBits());
  }
}
BENCHMARK(BM_NinePatchRender)->Unit(benchmark::kMicrosecond);

void BM_DrawImageScaled(benchmark::State& state) {
  EnsureApp();
  const QImage source =
      QImage(ProgramFolder().c_str() + QString("Guide/Image/MessageBox.png")).convertToFormat(QImage::Format_ARGB32);
  // Repeats the width pattern of BM_NinePatchRender, so both benchmarks produce pictures of the
  // same sizes.
  int flip = 0;
  for (auto _ : state) {
    QImage out(600 + (flip ^= 1), 400, QImage::Format_ARGB32);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(out.rect(), source);
    p.end();
    benchmark::DoNotOptimize(out.constBits());
  }
}
BENCHMARK(BM_DrawImageScaled)->Unit(benchmark::kMicrosecond);

void BM_WrapMessage(benchmark::State& state) {
  EnsureApp();
  QString text;
  for (int i = 0; i < 1000; ++i) {
    // Every third line is Chinese, 334 of the 1,000, which gives the wrapper long runs without
    // spaces beside the English words.
    text += QString::fromUtf8(i % 3 == 0 ? "桌面上的回收站保存着删除的文件，清空之前可以随时还原它们。"
                                         : "Deleted files wait here until you empty the bin; open it to restore one.");
    text += QStringLiteral("\r\n");
  }
  const QFont font = GuideQFont(TNavFont{"宋体", 10, 0});
  size_t lines = 0;
  for (auto _ : state) {
    const QStringList wrapped = WrapText(text, 300, font);
    lines = static_cast<size_t>(wrapped.size());
    benchmark::DoNotOptimize(lines);
  }
  // Taken from the last iteration; text, width and font do not change between iterations.
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_WrapMessage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
