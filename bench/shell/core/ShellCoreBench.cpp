// Page-call round trips through the shell's dispatch against the same host
// answering web events 9/10 directly, and configuration reads through the
// binding against a direct export call; the ratios are printed at the end
// of the run. The framework is the tests' fake library, copied into a
// scratch program folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "BenchScratch.h"
#include "../RatioReporter.h"
#include "base/aes/AES.h"
#include "platform/Module.h"
#include "shell/core/uBusinessUnit.h"
#include "shell/core/uCustomAttributeUnit.h"
#include "shell/core/uShellKeys.h"
#include "shell/core/uSupport.h"

namespace fs = std::filesystem;
using namespace shell;

namespace {

// Chooses the path OnEvent takes. Each page-call benchmark sets it before its loop, so it must not
// change while a call is still unanswered.
std::atomic<bool> g_direct{false};

// Member order matters: dispatch is built with a reference to hostara, so hostara has to be
// declared, and thus constructed, before it.
struct Host {
  explicit Host(const fs::path& dir)
      : programDir(dir), hostara(dir), dispatch(hostara, dir) {
    fs::create_directories(dir);
    // Overwriting lets a library left by an earlier run be replaced, where copy_file would
    // otherwise throw. The copy must be there before the load below.
    fs::copy_file(SHELL_FAKE_HOSTARA, dir / "libHostara.so", fs::copy_options::overwrite_existing);
    fake = platform::Module::Load(dir / "libHostara.so");
    raise = fake.Find<int(int32_t, const char*, int32_t, int32_t, const char*, char*, int)>("FakeRaiseEvent");
    answers = fake.Find<int()>("FakeAnswerCount");
    setConfig = fake.Find<void(const char*, const char*, const char*, const char*)>("FakeSetConfig");
    getControlParams = fake.Find<int32_t(const char*, const char*, const char*, const char*, char*, int32_t)>(
        "GetControlParams");
    webView = static_cast<int32_t>(fake.Find<uint32_t()>("FakeWebView")());
    // The modules are set up before InitMainForm hands over the callback, so the first event
    // already finds them. The callback keeps this object's address, so the Host must stay where it
    // is while events can arrive.
    dispatch.InitAllModules();
    hostara.InitMainForm(false, nullptr, {&OnEvent, this}, "");
    // Both ControlParams benchmarks read this entry, so its three names must match theirs.
    setConfig("DyncConfig", "DyncParams", "Host", "https://example.invalid/app");
  }

  static void OnEvent(void* data, void* /*sender*/, void* /*user*/, int32_t type, const char* name,
                      IAppContext* context) {
    auto* self = static_cast<Host*>(data);
    if (!g_direct) {
      self->dispatch.AnswerPageCall(name, context);
      return;
    }
    // The same answers without the dispatch: straight from the callback.
    IJsCallerInf* raw = nullptr;
    context->JsCaller(&raw);
    const auto caller = intf::IntfPtr<IJsCallerInf>::Adopt(raw);
    // Type 10 is answered within the call, as its return data. Any other type, here 9, is answered
    // by a separate script call that the page matches by WebID and CallerNO.
    if (type == 10) {
      caller->SetRetData(std::to_string(LoadTime().load()).c_str());
    } else {
      const std::string hex = aes::EncryptToHexText(caller->GetFunParamValue(0), PageKey(), false, aes::kKeySize128);
      self->hostara.JsCaller().CallJsFunction(context->WebID(), context->CallerNO(), hex);
    }
  }

  // Returns what the library wrote to out, which has room for 255 characters and the terminator.
  // That is the answer of a type 10 event; AsyncEnc ignores it and watches the answer count
  // instead.
  std::string Raise(int type, const char* name, int callerNo, const std::string& json) {
    char out[256];
    raise(type, name, callerNo, webView, json.c_str(), out, sizeof out);
    return out;
  }

  fs::path programDir;
  THostara hostara;
  TCefActionDispatch dispatch;
  platform::Module fake;
  int (*raise)(int32_t, const char*, int32_t, int32_t, const char*, char*, int) = nullptr;
  int (*answers)() = nullptr;
  void (*setConfig)(const char*, const char*, const char*, const char*) = nullptr;
  int32_t (*getControlParams)(const char*, const char*, const char*, const char*, char*, int32_t) = nullptr;
  int32_t webView = 0;
};

Host* g_host = nullptr;

void SyncStatus(benchmark::State& state, bool direct) {
  g_direct = direct;
  const std::string json = PackCallParams({TVarRec::Str("LoadTime")});
  for (auto _ : state) benchmark::DoNotOptimize(g_host->Raise(10, "sys.Status", 0, json));
}

void AsyncEnc(benchmark::State& state, bool direct) {
  g_direct = direct;
  const std::string json = PackCallParams({TVarRec::Str("https://example.invalid/page?id=42")});
  int callerNo = 1;
  for (auto _ : state) {
    // Read before raising, as the answer may arrive before Raise returns. With 7 answers before,
    // the wait ends at 8; a count taken afterwards could already be 8 and the loop would never
    // end. One call is open at a time, so the next change is its answer.
    const int before = g_host->answers();
    g_host->Raise(9, "sys.Enc", callerNo++, json);
    while (g_host->answers() == before) std::this_thread::yield();
  }
}

void ControlParamsBinding(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_host->hostara.GetControlParams("DyncConfig", "DyncParams", "Host", ""));
  }
}

void ControlParamsDirect(benchmark::State& state) {
  // Allocated once, so the direct figure has no buffer allocation per call.
  std::vector<char> buffer(THostara::kSmallValueSize);
  for (auto _ : state) {
    g_host->getControlParams("DyncConfig", "DyncParams", "Host", "", buffer.data(),
                             static_cast<int32_t>(buffer.size()));
    // The string is built in each pass so that the direct side, too, pays for turning the buffer
    // into a text.
    benchmark::DoNotOptimize(std::string(buffer.data()));
  }
}

// UseRealTime adds "/real_time" to the reported name, and the ratio lookups in main need that
// exact name. The ControlParams pair has no such suffix.
BENCHMARK_CAPTURE(SyncStatus, Dispatch, false)->UseRealTime();
BENCHMARK_CAPTURE(SyncStatus, Direct, true)->UseRealTime();
BENCHMARK_CAPTURE(AsyncEnc, Dispatch, false)->UseRealTime();
BENCHMARK_CAPTURE(AsyncEnc, Direct, true)->UseRealTime();
BENCHMARK(ControlParamsBinding);
BENCHMARK(ControlParamsDirect);

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = benchsupport::ProgramScratch("shell-core-bench");
  // Both variables are set before the Host is built, so shell code that reads them gets scratch
  // folders.
  setenv("VORELTA_DRIVE", (root / "drive").c_str(), 1);
  setenv("VORELTA_RUNTIME_DIR", (root / "run").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  int status = 0;
  {
    Host host(root / "program");
    g_host = &host;
    shellbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Prints nothing when either benchmark did not run, for example under a name filter. Times of
    // 3000 and 1500 print 2.00: the first takes twice as long.
    auto ratio = [&](const char* a, const char* b) {
      const auto x = reporter.times.find(a);
      const auto y = reporter.times.find(b);
      if (x != reporter.times.end() && y != reporter.times.end() && y->second > 0) {
        std::printf("%-55s %.2f\n", (std::string(a) + " / " + b).c_str(), x->second / y->second);
      }
    };
    std::printf("\nratios (real time per call):\n");
    ratio("SyncStatus/Dispatch/real_time", "SyncStatus/Direct/real_time");
    ratio("AsyncEnc/Dispatch/real_time", "AsyncEnc/Direct/real_time");
    ratio("ControlParamsBinding", "ControlParamsDirect");
    // The workers stop while the Host they work for still exists; it is destroyed at the end of
    // this block.
    host.dispatch.StopWorkers();
    g_host = nullptr;
  }
  benchmark::Shutdown();
  return status;
}
