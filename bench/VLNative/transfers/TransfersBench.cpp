// 256 MiB from a cpp-httplib server on 127.0.0.1: the HTTP client's
// DownloadFile as the plug-in uses it, with side files (".tmp" and ".sdc"
// rewritten after every piece, the plug-in's default) and without, beside
// `curl -o` from the same server in the same run. Wall time per download;
// the counter cpu_s is the CPU time of the downloading process (for curl,
// its child's).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <thread>

#include "BenchScratch.h"
#include "base/Http/HttpClientImpl.h"
#include "platform/Process.h"
#include "platform/TextConv.h"

// The server lives in BenchServer.cpp: cpp-httplib pulls in zlib, whose
// headers declare a global name `intf`.
std::string PeerUrl();

namespace {

namespace fs = std::filesystem;
constexpr size_t kSize = 256u * 1024 * 1024;

double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Finish(benchmark::State& state, double cpu) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void BM_PluginClient(benchmark::State& state) {
  const std::string url = PeerUrl();  // the server starts outside the timing
  const bool sideFiles = state.range(0) != 0;
  const benchsupport::ScratchDir scratch("transfers-bench-client");
  const fs::path target = scratch.path() / "client.dat";
  auto client = vlhttp::NewHttpClient();
  client->SetAccessType(intf::hatDirectToInternet);
  client->SetResumeBrokenTransfer(sideFiles);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    client->DeleteDownloadFile(platform::Utf8ToUtf16(target.string()));
    state.ResumeTiming();
    const double before = CpuSeconds(RUSAGE_SELF);
    if (client->DownloadFile(platform::Utf8ToUtf16(url), platform::Utf8ToUtf16(target.string()), nullptr,
                             nullptr, nullptr) != 0) {
      state.SkipWithError("download failed");
    }
    cpu += CpuSeconds(RUSAGE_SELF) - before;
  }
  Finish(state, cpu);
}
BENCHMARK(BM_PluginClient)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlProgram(benchmark::State& state) {
  const std::string url = PeerUrl();
  const benchsupport::ScratchDir scratch("transfers-bench-curl");
  const fs::path target = scratch.path() / "curl.dat";
  double cpu = 0;
  for (auto _ : state) {
    const double before = CpuSeconds(RUSAGE_CHILDREN);
    const auto r = platform::RunAndWait({"curl", {"-s", "-o", target.string(), url}, {}, {}},
                                        std::chrono::seconds(300));
    if (r.error || r.exitCode != 0) state.SkipWithError("curl failed");
    cpu += CpuSeconds(RUSAGE_CHILDREN) - before;
  }
  Finish(state, cpu);
}
BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
