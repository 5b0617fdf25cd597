// vlnative-call: loads the native-method plug-in as the framework does (the
// framework's native scheme handler, by path) and runs one verb.
//
//   vlnative-call <libVLNative.so> <Verb> [name=value ...] [--wait=<function>]
//   vlnative-call <libVLNative.so> nrequire
//
// Prints the answer (status, status text, MIME type, body) and every page
// call the verb made (the script the framework would run in the page). File
// dialogs are answered as cancelled. With --wait the program serves the
// plug-in's main thread (a Qt application's, as in the framework) after the
// answer until the page function of that name was called (a download's done
// callback, say), printing the page calls as they come, and then until no
// download's worker runs any more.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "Hostara/native/WebNativeScheme.h"
#include "platform/MainThread.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;
using hostara::native::WebStr;

namespace {

class PrintingView final : public hostara::native::INativeView {
 public:
  uint32_t WindowHandle() override { return 1; }
  bool RunScript(int64_t, const WebStr& code) override {
    const std::string text = platform::Utf16ToUtf8(code);
    std::cout << "page call: " << text << std::endl;
    if (!waitFor.empty() && text.find(" " + waitFor + "(") != std::string::npos) waited = true;
    return true;
  }
  std::string waitFor;
  bool waited = false;
  void RunFileDialog(int32_t mode, const WebStr&, const WebStr&, const std::vector<WebStr>&,
                     std::function<void(const std::vector<WebStr>&)> done) override {
    std::cout << "file dialog " << mode << ": cancelled\n";
    platform::QueueOnMainThread([done] { done({}); });
  }
};

constexpr const char* kUsage =
    "usage: vlnative-call <libVLNative.so> <Verb>|nrequire [name=value ...] [--wait=<function>]\n";

}  // namespace

int main(int argc, char** argv) {
  // Options: --wait=<function> last, after a verb; any other (--help, a
  // misspelt one) is refused wherever it stands, before the library is
  // looked at.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0 && !(i == argc - 1 && i >= 3 && arg.rfind("--wait=", 0) == 0)) {
      std::cerr << "vlnative-call: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (argc < 3) {
    std::cerr << kUsage;
    return 2;
  }
  const fs::path library = fs::absolute(argv[1]);
  if (!fs::exists(library)) {
    std::cerr << library << " does not exist\n";
    return 2;
  }
  // The plug-in's folder is the framework folder; the library is addressed
  // by its Windows name, as pages do.
  hostara::native::SetFrameworkFolder(library.parent_path());
  hostara::native::SetBrowserRootFolder(library.parent_path());
  std::string name = library.filename().string();
  if (name.rfind("lib", 0) == 0 && name.size() > 6 && name.substr(name.size() - 3) == ".so") {
    name = name.substr(3, name.size() - 6) + ".dll";
  }
  std::string waitFor;
  if (argc > 3 && std::string(argv[argc - 1]).rfind("--wait=", 0) == 0) {
    waitFor = std::string(argv[argc - 1]).substr(7);
    --argc;
  }
  int qtArgc = 1;
  QCoreApplication app(qtArgc, argv);
  const std::string verb = argv[2];
  auto request = std::make_shared<hostara::native::TEngineRequest>();
  request->method = platform::Utf8ToUtf16(verb);
  const bool require = verb == "nrequire" || verb == "NREQUIRE";
  request->url = platform::Utf8ToUtf16("native://public//" + name + (require ? "" : "/methods"));
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      std::cerr << "argument without '=': " << arg << "\n";
      return 2;
    }
    request->headers.emplace_back(platform::Utf8ToUtf16(arg.substr(0, eq)), platform::Utf8ToUtf16(arg.substr(eq + 1)));
  }
  auto view = std::make_shared<PrintingView>();
  view->waitFor = waitFor;
  hostara::native::TNativeAnswer answer;
  platform::RunMainLoopWithWorker([&] { answer = hostara::native::RunNativeRequest(request, view, 1); });
  // Page calls posted by the verb run before the answer is printed.
  while (platform::ProcessMainThreadQueue()) {
  }
  std::cout << "status: " << answer.status << " " << answer.statusText << "\n";
  std::cout << "mime: " << answer.mimeType << "\n";
  std::cout << "body: " << answer.body << std::endl;
  if (!waitFor.empty() && answer.status == 200) {
    platform::RunMainLoop([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      return view->waited;
    });
    // A download's worker still unwinds after its done call (and the
    // process's end would otherwise come while it runs): the plug-in lists
    // a download until its worker has ended and its last step has run on
    // the main thread, which is served until the list is empty.
    auto list = std::make_shared<hostara::native::TEngineRequest>();
    list->method = u"getAllDownloadUrls";
    list->url = platform::Utf8ToUtf16("native://public//" + name + "/methods");
    auto quiet = std::make_shared<PrintingView>();
    for (;;) {
      hostara::native::TNativeAnswer urls;
      platform::RunMainLoopWithWorker([&] { urls = hostara::native::RunNativeRequest(list, quiet, 1); });
      if (urls.status != 200 || urls.body == "[]") break;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
  }
  view.reset();
  hostara::native::ReleaseNativeScheme();
  return answer.status >= 200 && answer.status < 300 ? 0 : 1;
}
