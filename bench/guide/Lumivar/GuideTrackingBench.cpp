// One desktop tracking tick (four window-at-point checks, the list view from
// its cache, the icon looked up with a hit of the item cache) and a full
// scan of N icons, for N = 10 to 2000, against the bare message round trip
// to the fake desktop times the messages each needs (3 for a hit, N + 2 for
// a scan of N items to the last one). Runs its own Xvfb and fake desktop.
// The longest pause of the GUI thread while a scan of 2,000 icons runs: the
// whole scan at once, or in the overlay's slices (the pause is the longest
// slice).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "FakeDesktopProtocol.h"
#include "guide/Lumivar/DesktopIcons.h"
#include "platform/Process.h"
#include "platform/x11/WindowMessages.h"
#include "platform/x11/Windows.h"

namespace {
namespace fs = std::filesystem;
namespace x11 = platform::x11;
using namespace std::chrono_literals;

struct Desktop {
  platform::ChildProcess xvfb, desktop;
  x11::XWindow list = 0;
  int icons = 0;

  bool Start() {
    std::error_code ec;
    for (int n = 600; n < 700 && !xvfb.valid(); ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
      xvfb = platform::ChildProcess::Start({"Xvfb", {":" + std::to_string(n), "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}, {}}, ec);
      for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); ++i) std::this_thread::sleep_for(50ms);
      ::setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
    }
    const fs::path ready = fs::temp_directory_path() / ("vl-bench-desktop-" + std::to_string(::getpid()));
    desktop = platform::ChildProcess::Start({fs::path(VL_BIN_DIR) / "vlfakedesktop", {"--ready=" + ready.string()}, {}, {}}, ec);
    for (int i = 0; i < 200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream in(ready);
    x11::XWindow top = 0;
    in >> top >> list;
    fs::remove(ready);
    return list != 0;
  }
  // Grows the desktop to n icons labelled "icon<i>".
  void Grow(int n) {
    for (; icons < n; ++icons) {
      const std::string icon = "icon" + std::to_string(icons) + "," + std::to_string(10 + (icons % 12) * 80) + "," +
                               std::to_string(10 + (icons / 12 % 9) * 80) + ",336699";
      x11::SendCopyData(list, fakedesktop::kAddIcon, icon, 5s);
    }
  }
  ~Desktop() {
    if (desktop.valid()) desktop.Kill();
    if (xvfb.valid()) xvfb.Kill();
  }
};

// Ended with the program (its destructor ends the fake desktop and Xvfb).
Desktop& TheDesktop() {
  static Desktop desktop;
  static const bool started = [] {
    if (!desktop.Start()) std::fprintf(stderr, "the fake desktop did not start\n");
    return true;
  }();
  (void)started;
  return desktop;
}

void BM_TrackingTickCacheHit(benchmark::State& state) {
  Desktop& d = TheDesktop();
  const int n = static_cast<int>(state.range(0));
  d.Grow(n);
  lumivar::TDesktopListView finder;
  const std::string label = "icon" + std::to_string(n - 1);
  lumivar::TIconRect rect;
  if (!lumivar::FindDesktopIcon(finder.FindDesktopListView(), label, &rect)) state.SkipWithError("no icon");
  for (auto _ : state) {
    for (auto [x, y] : {std::pair{400, 300}, {700, 300}, {400, 450}, {700, 450}}) benchmark::DoNotOptimize(x11::WindowFromPoint(x, y));
    benchmark::DoNotOptimize(lumivar::FindDesktopIcon(finder.FindDesktopListView(), label, &rect));
  }
  state.counters["messages"] = 3;
}

void BM_FullScan(benchmark::State& state) {
  Desktop& d = TheDesktop();
  const int n = static_cast<int>(state.range(0));
  d.Grow(n);
  const std::string label = "icon" + std::to_string(n - 1);
  lumivar::TIconRect rect;
  for (auto _ : state) {
    lumivar::ResetDesktopItemCache();
    benchmark::DoNotOptimize(lumivar::FindDesktopIcon(d.list, label, &rect));
  }
  state.counters["messages"] = n + 2;
}

// The GUI thread's longest pause while the scan to the last of N icons
// runs: range(1) 0 looks up at once (the pause is the scan), 1 in the
// overlay's slices, with the GUI thread free between them.
void BM_LongestGuiPauseDuringScan(benchmark::State& state) {
  Desktop& d = TheDesktop();
  const int n = static_cast<int>(state.range(0));
  const bool sliced = state.range(1) != 0;
  d.Grow(n);
  const std::string label = "icon" + std::to_string(n - 1);
  std::chrono::steady_clock::duration longest{};
  int slices = 0;
  for (auto _ : state) {
    lumivar::ResetDesktopItemCache();
    lumivar::TDesktopIconScan scan(d.list, label);
    const auto budget = sliced ? std::chrono::steady_clock::duration(lumivar::kIconScanSlice)
                               : std::chrono::steady_clock::duration::max();
    for (auto s = lumivar::TDesktopIconScan::EState::Running; s == lumivar::TDesktopIconScan::EState::Running;) {
      const auto began = std::chrono::steady_clock::now();
      s = scan.Run(budget);
      longest = std::max(longest, std::chrono::steady_clock::now() - began);
      ++slices;
    }
    if (scan.State() != lumivar::TDesktopIconScan::EState::Found) state.SkipWithError("no icon");
  }
  state.counters["longest_pause_ms"] = std::chrono::duration<double, std::milli>(longest).count();
  state.counters["slices"] = benchmark::Counter(slices, benchmark::Counter::kAvgIterations);
}

// The bare platform round trip of one list-view message.
void BM_MessageRoundTrip(benchmark::State& state) {
  Desktop& d = TheDesktop();
  for (auto _ : state) benchmark::DoNotOptimize(x11::SendMessageTimeout(d.list, fakedesktop::LVM_GETITEMCOUNT, 0, 0, 5s));
}

BENCHMARK(BM_MessageRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackingTickCacheHit)->Arg(10)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullScan)->Arg(10)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongestGuiPauseDuringScan)->Args({2000, 0})->Args({2000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
