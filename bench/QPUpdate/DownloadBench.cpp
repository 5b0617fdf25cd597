// A 256 MiB package over loopback from the fake upgrade server: the
// primary download object (HEAD, side file, flushed blocks) and the fallback
// object (HEAD, ranges of 512 KiB + 1, MD5 of the file) beside
// `curl -o` from the same server, and the cost of a resume that finds the
// partial file one block short.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "BenchScratch.h"
#include "FakeUpgradeServer.h"
#include "QPUpdate/Voreltabgup/HttpClientImpl.h"
#include "QPUpdate/Voreltabgup/IdHttpObj.h"
#include "QPUpdate/Voreltabgup/f_HttpClientObjectIntf.h"
#include "platform/IniFile.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t kSize = 256u * 1024 * 1024;

// The drive, made once and removed at exit; each benchmark downloads into a
// folder of its own that goes with it.
fs::path Root() {
  static const fs::path root = [] {
    const fs::path made = benchsupport::ProgramScratch("download-bench");
    ::setenv("VORELTA_DRIVE", (made / "drive").c_str(), 1);
    fs::create_directories(made / "drive");
    return made;
  }();
  return root;
}

struct Peer {
  fakeupgrade::FakeUpgradeServer server;
  int port = 0;
  Peer() {
    port = server.Start();
    std::string bytes(kSize, '\0');
    for (size_t i = 0; i < kSize; i += 4096) bytes[i] = static_cast<char>(i >> 12);
    fakeupgrade::FileOptions options;
    options.lastModified = "Tue, 01 Dec 2026 08:30:00 GMT";
    server.AddFile("/p/big.dat", std::move(bytes), options);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/p/big.dat"; }
};

// Every benchmark starts here: the drive is set before any download.
Peer& ThePeer() {
  Root();
  static Peer peer;
  return peer;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_PrimaryObject(benchmark::State& state) {
  Peer& peer = ThePeer();
  const benchsupport::ScratchDir scratch("download-bench-primary");
  const fs::path target = scratch.path() / "primary.dat";
  auto object = voreltabgup::httpobj::NewHttpClientObject();
  object->Init("ProxyEnable=0;");
  for (auto _ : state) {
    fs::remove(target);
    if (!object->DownloadFile(peer.Url(), target.string())) state.SkipWithError(object->GetErrorText().c_str());
  }
  SetBytes(state);
}
BENCHMARK(BM_PrimaryObject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FallbackObject(benchmark::State& state) {
  Peer& peer = ThePeer();
  const benchsupport::ScratchDir scratch("download-bench-fallback");
  const fs::path target = scratch.path() / "fallback.dat";
  auto object = voreltabgup::idhttp::NewIdHttpObj();
  object->Init("ProxyEnable=0;");
  for (auto _ : state) {
    fs::remove(target);
    fs::remove(scratch.path() / "fallback.cfg");
    if (!object->DownloadFile(peer.Url(), target.string())) state.SkipWithError(object->GetErrorText().c_str());
  }
  SetBytes(state);
}
BENCHMARK(BM_FallbackObject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlProgram(benchmark::State& state) {
  Peer& peer = ThePeer();
  const benchsupport::ScratchDir scratch("download-bench-curl");
  const fs::path target = scratch.path() / "curl.dat";
  for (auto _ : state) {
    const auto r = platform::RunAndWait({"curl", {"-s", "-o", target.string(), peer.Url()}, {}, {}},
                                        std::chrono::seconds(300));
    if (r.error || r.exitCode != 0) state.SkipWithError("curl failed");
  }
  SetBytes(state);
}
BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A resume of the last 1 MiB: the HEAD, the side file check and one
// ranged request.
void BM_ResumeLastMiB(benchmark::State& state) {
  Peer& peer = ThePeer();
  const benchsupport::ScratchDir scratch("download-bench-resume");
  const fs::path target = scratch.path() / "resume.dat";
  auto client = voreltabgup::NewHttpClient();
  client->SetAccessType(0);
  client->SetResume(true);
  fs::remove(target);
  client->Download(peer.Url(), target.string(), nullptr, 0, nullptr);
  const std::string partial = target.string() + ".tmp", side = target.string() + ".sdc";
  for (auto _ : state) {
    state.PauseTiming();
    fs::rename(target, partial);
    fs::resize_file(partial, kSize - 1024 * 1024);
    platform::IniFile ini{fs::path(side)};
    ini.WriteString("server", "ContentLen", std::to_string(kSize));
    ini.WriteString("server", "LastModified", "2026-12-01 08:30:00");
    ini.WriteString("download", "downloadedSize", std::to_string(kSize - 1024 * 1024));
    std::ofstream(side, std::ios::trunc) << ini.Text();
    state.ResumeTiming();
    peer.server.ClearFileRequests();
    if (client->Download(peer.Url(), target.string(), nullptr, 0, nullptr) != 0)
      state.SkipWithError(client->GetLastError().c_str());
    const auto requests = peer.server.FileRequests();
    if (requests.empty() || requests.back().range.empty()) state.SkipWithError("the resume fetched the whole file");
  }
}
BENCHMARK(BM_ResumeLastMiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace


BENCHMARK_MAIN();
