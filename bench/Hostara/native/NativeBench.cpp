// Downloads of the HTTP client against `curl -o`, and archive entries served
// by the native scheme against one libarchive reader of the same archive,
// so each run reports the ratio ours / reference.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "BenchScratch.h"
#include "BenchServer.h"
#include "Hostara/native/WebNativeScheme.h"
#include "base/Http/HttpClientImpl.h"
#include "platform/Process.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path Scratch() {
  return benchsupport::ProgramScratch("vl-native-bench");
}

std::string RandomBytes(size_t n, bool compressible) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = compressible ? static_cast<char>('a' + (gen() % 4)) : static_cast<char>(gen());
  return s;
}

double RunTool(const std::string& program, const std::vector<std::string>& args) {
  platform::Command c;
  c.program = program;
  c.args = args;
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

// Every entry of the archive read into memory by one libarchive reader that
// opens the archive once and walks it: the same bytes the scheme serves,
// without a request per entry.
double ReadAllEntries(const fs::path& zip, int entries) {
  const auto t0 = Clock::now();
  archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  if (archive_read_open_filename(reader, zip.c_str(), 1 << 16) != ARCHIVE_OK) {
    archive_read_free(reader);
    throw std::runtime_error("cannot open " + zip.string());
  }
  int read = 0;
  archive_entry* entry = nullptr;
  std::string body;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    body.resize(static_cast<size_t>(archive_entry_size(entry)));
    if (archive_read_data(reader, body.data(), body.size()) != static_cast<la_ssize_t>(body.size())) break;
    benchmark::DoNotOptimize(body.data());
    ++read;
  }
  archive_read_free(reader);
  if (read != entries) throw std::runtime_error("the reference read " + std::to_string(read) + " entries");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Serving every entry of an archive through the handler, one request each
// as a page fetches them, against one reader of the whole archive.
void BM_ZipEntriesVsLibarchive(benchmark::State& state) {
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
    toolTotal += ReadAllEntries(zip, entries);
    state.SetIterationTime(t);
  }
  state.counters["ratio_vs_libarchive"] = toolTotal > 0 ? oursTotal / toolTotal : 0;
  hostara::native::ReleaseNativeScheme();
}
BENCHMARK(BM_ZipEntriesVsLibarchive)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
