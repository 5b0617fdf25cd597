// Painting an image button stretched with fixed bands, against Qt's own
// scaling of the same image (fast transformation), at several sizes, none of
// them the image's own 290x48 (there QImage::scaled copies nothing). Each
// run times both and reports their ratio (band_per_scaled): how many times
// longer the button's paint takes than QImage::scaled.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <chrono>

#include "BenchScratch.h"
#include "base/widgets/f_KqmsImageButton.h"

namespace {

QImage ButtonImage() {
  QImage image(290, 48, QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgba(x % 256, 4 * y, 128, 200 + y));
  }
  return image;
}

void BM_StretchedButtonVersusScaled(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const QImage source = ButtonImage();
  widgets::TPNGImageButton button;
  button.SetPngImg(source);
  button.SetAutoSize(false);
  button.resize(width, height);
  button.SetStretch(true);
  button.SetFixedHeight(8);
  button.SetFixedWidth(8);
  QImage canvas(width, height, QImage::Format_ARGB32_Premultiplied);

  using Clock = std::chrono::steady_clock;
  Clock::duration band{}, scaled{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    button.render(&canvas);
    const auto t1 = Clock::now();
    QImage plain = source.scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    benchmark::DoNotOptimize(plain.constBits());
    const auto t2 = Clock::now();
    band += t1 - t0;
    scaled += t2 - t1;
  }
  const double bandNs = std::chrono::duration<double, std::nano>(band).count();
  const double scaledNs = std::chrono::duration<double, std::nano>(scaled).count();
  state.counters["band_ns"] = benchmark::Counter(bandNs, benchmark::Counter::kAvgIterations);
  state.counters["scaled_ns"] = benchmark::Counter(scaledNs, benchmark::Counter::kAvgIterations);
  state.counters["band_per_scaled"] = scaledNs > 0 ? bandNs / scaledNs : 0;
}
BENCHMARK(BM_StretchedButtonVersusScaled)
    ->Args({145, 24})
    ->Args({400, 48})
    ->Args({600, 60})
    ->Args({1200, 120})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  benchsupport::PrivateRuntimeFolder();
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
