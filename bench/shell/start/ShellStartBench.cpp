// From the start of the process to the page's load in the main window: the
// shell Vantrel in a program folder of its own against the framework's
// example host, both with the same manifest (start page, title, window
// size) and the same page, served here. Each iteration starts the program,
// waits for the page's report and ends the program; only the time up to the
// report is counted. Off screen (QT_QPA_PLATFORM=offscreen).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "BenchScratch.h"
#include "platform/Process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Start</title></head>
<body style="background:#33aa77"><h1>Start</h1><script>
window.addEventListener('load', function () {
  var x = new XMLHttpRequest();
  x.open('GET', '/loaded');
  x.send();
});
</script></body></html>)";

struct PageServer {
  PageServer() {
    server.Get("/index.html", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
    server.Get("/loaded", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard guard(lock);
        ++loads;
      }
      changed.notify_all();
      res.set_content("ok", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~PageServer() {
    server.stop();
    thread.join();
  }
  int Loads() {
    std::lock_guard guard(lock);
    return loads;
  }
  bool WaitForLoads(int count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(120), [&] { return loads >= count; });
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/index.html"; }

  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex lock;
  std::condition_variable changed;
  int loads = 0;
};

PageServer& Pages() {
  static PageServer pages;
  return pages;
}

// A scratch folder with the runtime, configuration and drive folders the
// programs use, so a run leaves nothing in the user's own.
const fs::path& Scratch() {
  static const fs::path dir = [] {
    const fs::path d = benchsupport::ProgramScratch("vl-shell-bench");
    for (const char* sub : {"run", "config", "drive"}) fs::create_directories(d / sub);
    ::chmod((d / "run").c_str(), 0700);
    return d;
  }();
  return dir;
}

std::vector<std::string> Environment() {
  return {"QT_QPA_PLATFORM=offscreen", "QTWEBENGINE_DISABLE_SANDBOX=1",
          "VORELTA_RUNTIME_DIR=" + (Scratch() / "run").string(), "VORELTA_CONFIG_DIR=" + (Scratch() / "config").string(),
          "VORELTA_DRIVE=" + (Scratch() / "drive").string()};
}

// Starts `command` `state.iterations()` times, each up to the page's report.
void StartToLoad(benchmark::State& state, const platform::Command& command) {
  PageServer& pages = Pages();
  for (auto _ : state) {
    const int before = pages.Loads();
    const auto start = Clock::now();
    std::error_code error;
    auto child = platform::ChildProcess::Start(command, error);
    if (!child.valid()) {
      state.SkipWithError(("cannot start " + command.program.string()).c_str());
      return;
    }
    const bool loaded = pages.WaitForLoads(before + 1);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    child.Kill();
    if (!loaded) {
      state.SkipWithError("the page did not load");
      return;
    }
    state.SetIterationTime(elapsed);
  }
}

void BM_VantrelStart(benchmark::State& state) {
  const fs::path dir = Scratch() / "Vantrel";
  fs::create_directories(dir);
  fs::copy_file(VANTREL_PROGRAM, dir / "Vantrel", fs::copy_options::overwrite_existing);
  fs::copy_file(HOSTARA_LIBRARY, dir / "libHostara.so", fs::copy_options::overwrite_existing);
  // The example host's manifest, with an application id of this run.
  std::ofstream(dir / "MainFest.cfg")
      << R"({"AppID":"VantrelBench-)" << ::getpid() << R"(","indexpage":")" << Pages().Url()
      << R"(","apptitle":"Start","whencloseneedask":"false",)"
      << R"("form":{"hideheadbar":"false","form_width":"900","form_height":"600"}})";
  StartToLoad(state, {dir / "Vantrel", {}, dir, Environment()});
}

void BM_HostaraHostStart(benchmark::State& state) {
  StartToLoad(state, {HOSTARA_HOST_PROGRAM,
                      {HOSTARA_LIBRARY, "--url", Pages().Url(), "--end", "none", "--size", "900x600", "--title", "Start"},
                      Scratch(),
                      Environment()});
}

BENCHMARK(BM_VantrelStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HostaraHostStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::PrivateRuntimeFolder();  // the started programs inherit it
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
