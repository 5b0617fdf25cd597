// vlnative-exit-host: a host that ends as an application a user closes
// does. It loads the plug-in through the framework's native scheme, runs one
// verb, serves the main thread for the page calls the verb posted, and then
// returns from main without freeing anything: the plug-in ends with the
// process, whatever its workers still do.
//
//   vlnative-exit-host <libVLNative.so> <Verb> [name=value ...] [--end-when=<file>]
//
// With --end-when it returns only once that file exists (waited for up to
// the suite's bound against a hang), serving the main thread meanwhile.
// Exit code 0 when the verb answered 2xx, 1 otherwise, 2 for bad arguments.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "Hostara/native/WebNativeScheme.h"
#include "platform/MainThread.h"
#include "platform/TextConv.h"
#include "support/HangBound.h"

namespace fs = std::filesystem;
using hostara::native::WebStr;

namespace {

class QuietView final : public hostara::native::INativeView {
 public:
  uint32_t WindowHandle() override { return 1; }
  bool RunScript(int64_t, const WebStr&) override { return true; }
  void RunFileDialog(int32_t, const WebStr&, const WebStr&, const std::vector<WebStr>&,
                     std::function<void(const std::vector<WebStr>&)> done) override {
    platform::QueueOnMainThread([done] { done({}); });
  }
};

constexpr const char* kUsage =
    "usage: vlnative-exit-host <libVLNative.so> <Verb> [name=value ...] [--end-when=<file>]\n";

}  // namespace

int main(int argc, char** argv) {
  fs::path endWhen;
  if (argc > 3 && std::string(argv[argc - 1]).rfind("--end-when=", 0) == 0) {
    endWhen = std::string(argv[argc - 1]).substr(11);
    --argc;
  }
  if (argc < 3) {
    std::cerr << kUsage;
    return 2;
  }
  const fs::path library = fs::absolute(argv[1]);
  hostara::native::SetFrameworkFolder(library.parent_path());
  hostara::native::SetBrowserRootFolder(library.parent_path());
  std::string name = library.filename().string();
  if (name.rfind("lib", 0) == 0 && name.size() > 6 && name.substr(name.size() - 3) == ".so") {
    name = name.substr(3, name.size() - 6) + ".dll";
  }
  int qtArgc = 1;
  QCoreApplication app(qtArgc, argv);
  auto request = std::make_shared<hostara::native::TEngineRequest>();
  request->method = platform::Utf8ToUtf16(argv[2]);
  request->url = platform::Utf8ToUtf16("native://public//" + name + "/methods");
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || arg.rfind("--", 0) == 0) {
      std::cerr << kUsage;
      return 2;
    }
    request->headers.emplace_back(platform::Utf8ToUtf16(arg.substr(0, eq)), platform::Utf8ToUtf16(arg.substr(eq + 1)));
  }
  auto view = std::make_shared<QuietView>();
  hostara::native::TNativeAnswer answer;
  platform::RunMainLoopWithWorker([&] { answer = hostara::native::RunNativeRequest(request, view, 1); });
  while (platform::ProcessMainThreadQueue()) {
  }
  if (!endWhen.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + vltest::kHangBound;
    platform::RunMainLoop([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
      return fs::exists(endWhen) || std::chrono::steady_clock::now() > deadline;
    }, std::chrono::milliseconds(2));
  }
  std::cout << "status: " << answer.status << std::endl;
  return answer.status >= 200 && answer.status < 300 ? 0 : 1;
}
