// Downloads of the HTTP client against `curl -o`, and archive entries served
// by the native scheme against `unzip -p`, from the same loopback server and
// the same archive, so each run reports the ratio ours / tool.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "BenchServer.h"
#include "Hostara/native/WebNativeScheme.h"
#include "base/Http/HttpClientImpl.h"
#include "platform/Process.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path Scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vl-native-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string RandomBytes(size_t n, bool compressible) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = compressible ? static_cast<char>('a' + (gen() % 4)) : static_cast<char>(gen());
  return s;
}

double RunTool(const std::string& program, const std::vector<std::string>& args, const fs::path& stdoutFile = {}) {
  platform::Command c;
  c.program = program;
  c.args = args;
  if (!stdoutFile.empty()) {
    c.program = "/bin/sh";
    std::string line = program;
    for (const auto& a : args) line += " '" + a + "'";
    c.args = {"-c", line + " > '" + stdoutFile.string() + "'"};
  }
  const auto t0 = Clock::now();
  const platform::RunResult r = platform::RunAndWait(c, std::chrono::seconds(300));
  if (r.error || r.exitCode != 0) throw std::runtime_error(program + " failed");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// arg 0: MiB to download; arg 1: resume on (side files written per piece).
void BM_DownloadVsCurl(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  BenchServer server(RandomBytes(size, false));
  auto client = vlhttp::NewHttpClient();
  client->SetAccessType(intf::hatDirectToInternet);
  client->SetResumeBrokenTransfer(state.range(1) != 0);
  const fs::path ours = Scratch() / "ours.bin", theirs = Scratch() / "curl.bin";
  double oursTotal = 0, curlTotal = 0;
  for (auto _ : state) {
    client->DeleteDownloadFile(platform::Utf8ToUtf16(ours.string()));
    const auto t0 = Clock::now();
    if (client->DownloadFile(platform::Utf8ToUtf16(server.Url()), platform::Utf8ToUtf16(ours.string()), nullptr,
                             nullptr, nullptr) != 0) {
      state.SkipWithError("download failed");
      break;
    }
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    oursTotal += t;
    curlTotal += RunTool("curl", {"-s", "--noproxy", "*", "-o", theirs.string(), server.Url()});
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["ratio_vs_curl"] = curlTotal > 0 ? oursTotal / curlTotal : 0;
}
BENCHMARK(BM_DownloadVsCurl)->Args({64, 0})->Args({64, 1})->UseManualTime()->Unit(benchmark::kMillisecond);

// Serving every entry of an archive through the handler against unzip -p of
// the same entries (one process per entry, as a page would fetch them).
void BM_ZipEntriesVsUnzip(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const fs::path src = Scratch() / "zipsrc";
  fs::create_directories(src);
  for (int i = 0; i < entries; ++i) {
    std::ofstream(src / ("page" + std::to_string(i) + ".html")) << RandomBytes(64 * 1024 + i, true);
  }
  const fs::path zip = Scratch() / "pages.zip";
  fs::remove(zip);
  RunTool("/bin/sh", {"-c", "cd '" + src.string() + "' && zip -q -r '" + zip.string() + "' ."});
  hostara::native::SetFrameworkFolder(Scratch());
  double oursTotal = 0, toolTotal = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < entries; ++i) {
      auto request = std::make_shared<hostara::native::TEngineRequest>();
      request->method = u"GET";
      request->url = platform::Utf8ToUtf16("native://public//pages.zip/page" + std::to_string(i) + ".html");
      const auto answer = hostara::native::RunNativeRequest(request);
      if (answer.status != 200) throw std::runtime_error("entry not served: " + answer.statusText);
      benchmark::DoNotOptimize(answer.body.data());
    }
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    oursTotal += t;
    for (int i = 0; i < entries; ++i) {
      toolTotal += RunTool("unzip", {"-p", zip.string(), "page" + std::to_string(i) + ".html"}, Scratch() / "out");
    }
    state.SetIterationTime(t);
  }
  state.counters["ratio_vs_unzip"] = toolTotal > 0 ? oursTotal / toolTotal : 0;
  hostara::native::ReleaseNativeScheme();
}
BENCHMARK(BM_ZipEntriesVsUnzip)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
