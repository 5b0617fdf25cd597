// One page verb of the native-method plug-in through the framework's native
// scheme handler (request thread -> main thread -> answer), beside a bare
// Invoke of the call context (the hand-over to the main thread alone). The
// benchmarks run on a second thread while the main thread serves its queue,
// as a browser's request threads and its main thread do.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "BenchScratch.h"
#include "Hostara/native/WebNativeScheme.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"

namespace fs = std::filesystem;

namespace {

class NullView final : public hostara::native::INativeView {
 public:
  uint32_t WindowHandle() override { return 1; }
  bool RunScript(int64_t, const hostara::native::WebStr&) override { return true; }
  void RunFileDialog(int32_t, const hostara::native::WebStr&, const hostara::native::WebStr&,
                     const std::vector<hostara::native::WebStr>&,
                     std::function<void(const std::vector<hostara::native::WebStr>&)>) override {}
};

void BM_VerbRoundTrip(benchmark::State& state) {
  auto view = std::make_shared<NullView>();
  auto request = std::make_shared<hostara::native::TEngineRequest>();
  request->method = u"GetUrlParams";
  request->url = u"native://public//VLNative.dll/methods";
  request->headers.emplace_back(u"url", u"?a=1&b=x%2520y");
  for (auto _ : state) {
    auto answer = hostara::native::RunNativeRequest(request, view, 1);
    if (answer.status != 200) state.SkipWithError("the verb failed");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_VerbRoundTrip);

void BM_BareInvoke(benchmark::State& state) {
  auto view = std::make_shared<NullView>();
  intf::IntfPtr<intf::IWebContext> context(new hostara::native::TWebContext(view, 1));
  int n = 0;
  for (auto _ : state) {
    context->Invoke([&n] { ++n; }, true);
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_BareInvoke);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The plug-in beside the benchmark program, copied into a scratch folder.
  const fs::path folder = benchsupport::ProgramScratch("vlnative-bench");
  fs::copy_file(platform::ProgramDir().parent_path() / "bin" / "libVLNative.so", folder / "libVLNative.so");
  hostara::native::SetFrameworkFolder(folder);
  hostara::native::SetBrowserRootFolder(folder);
  platform::RunMainLoopWithWorker([] { benchmark::RunSpecifiedBenchmarks(); });
  hostara::native::ReleaseNativeScheme();
  benchmark::Shutdown();
  return 0;
}
