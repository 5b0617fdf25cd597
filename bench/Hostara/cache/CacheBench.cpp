// A page of 100 resources loaded by a browser view: once with the resources
// from a local server through the engine's own network stack, once from the
// off-line cache (its buffer host stopped and the network counted down, so
// every resource comes from disk through the cache's `native` path), in the
// same run. Each load asks with a new "&_" value, so the engine's own cache
// never answers; the cache key drops that parameter.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <filesystem>

#include "BenchScratch.h"
#include "BenchServer.h"
#include "Hostara/browser/f_cefBrowser.h"
#include "Hostara/browser/uCefCore.h"
#include "Hostara/cache/u_ResManage.h"

namespace fs = std::filesystem;
using cachebench::BenchServer;
using namespace hostara;

namespace {

constexpr int kResources = 100;

std::string PageHtml(const std::string& host, int stamp) {
  std::string html = "<html><body><script>window.n = 0;</script>";
  for (int i = 0; i < kResources; ++i) {
    html += "<script src='" + host + "r/" + std::to_string(i) + ".js?v=1&_=" + std::to_string(stamp) + "'></script>";
  }
  return html + "</body></html>";
}

struct Fixture {
  QWidget window;
  TMyBrowser* browser = nullptr;
  BenchServer pages;
  BenchServer direct;  // never a buffer host
  BenchServer cached;  // the buffer host, stopped after the cache is filled
  fs::path dir;
  int stamp = 0;

  Fixture() {
    dir = benchsupport::ProgramScratch("vl-cache-bench");
    InitCefCore(TEngineSetup{{}, {}, dir, dir});
    for (int i = 0; i < kResources; ++i) {
      const std::string body = "window.n++; /*" + std::string(2000, 'x') + "*/";
      direct.Text("/r/" + std::to_string(i) + ".js", body, "application/javascript");
      cached.Text("/r/" + std::to_string(i) + ".js", body, "application/javascript");
    }
    TResManage& manage = ResManage();
    manage.SetLimitRequest(-1);
    manage.LoadIndex((dir / "DataBuffer").string(), {}, {{"site", cached.Url("/")}}, 3000);
    browser = new TMyBrowser(&window);
    Load(cached.Url("/"));
    manage.ForceSaveRes();
    if (manage.FolderEntries("site").size() != kResources) std::abort();
    cached.Stop();
    manage.FbCanConect = false;
  }

  // Loads the page with resources of `host`; the milliseconds to load end.
  double Load(const std::string& host) {
    const std::string path = "/page" + std::to_string(++stamp) + ".html";
    pages.Text(path, PageHtml(host, stamp), "text/html");
    bool loaded = false;
    auto c = QObject::connect(browser, &TMyBrowser::loadEnded, [&](bool, int) { loaded = true; });
    const auto begin = std::chrono::steady_clock::now();
    browser->OpenUrl(pages.Url(path));
    while (!loaded) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const auto end = std::chrono::steady_clock::now();
    QObject::disconnect(c);
    return std::chrono::duration<double, std::milli>(end - begin).count();
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();  // lives to the end of the process
  return *f;
}

double gServerMs = 0;  // mean load of the server run, for the ratio

double Measure(benchmark::State& state, bool fromCache) {
  Fixture& f = F();
  const std::string host = fromCache ? f.cached.Url("/") : f.direct.Url("/");
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    const double ms = f.Load(host);
    total += ms;
    ++n;
    state.SetIterationTime(ms / 1000.0);
  }
  return n > 0 ? total / n : 0;
}

void BM_PageFromServer(benchmark::State& state) { gServerMs = Measure(state, false); }
void BM_PageFromCache(benchmark::State& state) {
  const double ms = Measure(state, true);
  if (gServerMs > 0) state.counters["to_server"] = ms / gServerMs;
}

BENCHMARK(BM_PageFromServer)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageFromCache)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  benchsupport::PrivateRuntimeFolder();
  PrepareEngine(TEngineSwitches{true, {}, 0});
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
