// hostara-host: starts the browser framework as the desktop shell does.
//
//   hostara-host <libHostara.so> [--pages <folder>] [--url <address>]
//                [--shot <file.png>] [--end terminate|close|none]
//                [--size WxH] [--title <text>] [--debug-port <n>]
//                [--proxy <proxy rules>] [--answer-wait S]
//
// Order of the calls: InitApplication, a splash widget, InitWebCore with a
// manifest, RegContext, InitMainForm, AppRun. With --pages the folder is
// served on 127.0.0.1 and the manifest's start page is its index.html;
// --url names another start page.
//
// The page talks to the host: `external.CallFun('hello', ...)` is answered
// later through message 2029 to the web view, `external.SyncCallFun('sum',
// ...)` at once, and `external.CallFun('done', state)` prints the page's
// DOM state ("DOM: ..."), saves a screenshot ("SHOT: <path>") and then ends:
// `terminate` ends the event loop (exit 0), `close` closes the window by
// message 3027 so the framework ends the process with the last window,
// `none` keeps running. Before that it prints the engine's switches
// ("FLAGS: ...") and, with --debug-port, the engine's answer on that port
// ("DEBUG: <status> ..."); --debug-port and --proxy go into the manifest's
// "browser" group. The host's messages to the framework's windows wait
// --answer-wait seconds for their answer (5 by default); the tests, which
// run it on a busy machine, give their bound. A missing, malformed or
// unknown argument gives the usage line, a missing library file or pages
// folder an error, before anything starts.
//
// What the user would see and the framework tells its host is printed too:
// each download that ends ("DOWNLOAD: ok|failed <file>", from the view's
// downloadEnded) and each message box shown ("BOX: <name>: <text>"), which
// the host then answers with OK as a user would. The page may ask how many
// of each there were so far: `external.SyncCallFun('downloads')`,
// `external.SyncCallFun('boxes')`.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <memory>

#include "DemoServer.h"
#include "ToolArgs.h"
#include "Hostara/core/u_cefInterface.h"
#include "platform/MessageWindow.h"
#include "platform/Module.h"

namespace fs = std::filesystem;

#ifdef VORELTA_SANITIZE
// The engine's own library frees some objects with a mismatched operator
// delete and keeps caches to the end of the process; neither is ours.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:new_delete_type_mismatch=0:alloc_dealloc_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}
#endif

namespace {

struct EventHandler {
  using Code = void (*)(void* data, void* sender, void* userContext, int32_t iEventType, const char* sEventName,
                        hostara::IAppContext* aAppContext);
  Code code = nullptr;
  void* data = nullptr;
};

using InitApplicationFn = uint32_t(uint32_t, void*);
using InitWebCoreFn = int32_t(uint32_t, int32_t, void*, const char*);
using InitMainFormFn = uint32_t(int32_t, void*, EventHandler, const char*);
using VoidFn = void();
using RegContextFn = int32_t(const char*, void*);
using GetFormWidgetFn = void*(uint32_t);
using GetMainHandleFn = uint32_t();

struct Host {
  platform::Module lib;
  std::string shot;
  std::string end = "terminate";
  int debugPort = 0;
  std::chrono::seconds answerWait{5};
  uint32_t form = 0;
  template <typename F>
  F* Bind(const char* name) {
    void* p = lib.FindSymbol(name);
    if (p == nullptr) {
      std::cerr << "missing export " << name << "\n";
      std::exit(3);
    }
    return reinterpret_cast<F*>(p);
  }
};
Host host;

// Listens to the framework's views and the boxes they show.
class Watcher : public QObject {
  Q_OBJECT

 public:
  int downloads = 0;
  int boxes = 0;

  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    if (auto* box = qobject_cast<QMessageBox*>(object)) {
      ++boxes;
      std::cout << "BOX: " << box->objectName().toStdString() << ": "
                << box->text().replace('\n', QStringLiteral(" | ")).toStdString() << std::endl;
      QTimer::singleShot(0, box, [box] { box->accept(); });
    } else if (object->metaObject()->indexOfSignal("downloadEnded(QString,bool)") >= 0 &&
               !object->property("hostListens").toBool()) {
      object->setProperty("hostListens", true);
      connect(object, SIGNAL(downloadEnded(QString,bool)), this, SLOT(DownloadEnded(QString,bool)));
    }
    return false;
  }

 public slots:
  void DownloadEnded(const QString& path, bool ok) {
    ++downloads;
    std::cout << "DOWNLOAD: " << (ok ? "ok " : "failed ") << path.toStdString() << std::endl;
  }
};
Watcher* watcher = nullptr;  // owned by main()

void Finish();

void OnEvent(void*, void*, void*, int32_t id, const char* name, hostara::IAppContext* ctx) {
  hostara::IJsCallerInf* raw = nullptr;
  ctx->JsCaller(&raw);
  if (raw == nullptr) return;
  const std::string fun = raw->FunName();
  const std::string json = raw->JsonParams();
  const int32_t callerNo = ctx->CallerNO();
  if (id == 10 && fun == "sum") {
    int total = 0;
    for (int32_t i = 0; i < raw->FunCount(); ++i) total += raw->GetFunParamAsInteger(i, 0);
    raw->SetRetData(("sum=" + std::to_string(total)).c_str());
    std::cout << "SYNC: sum=" << total << std::endl;
  } else if (id == 10 && (fun == "downloads" || fun == "boxes")) {
    raw->SetRetData(std::to_string(fun == "downloads" ? watcher->downloads : watcher->boxes).c_str());
  } else if (id == 9 && fun == "hello") {
    std::cout << "ASYNC: hello " << json << std::endl;
    // The answer goes later, as the shell sends it: message 2029 to the view.
    QTimer::singleShot(50, [callerNo] {
      const auto view = platform::SendMessageTimeout(host.form, 2038, 0, 0, host.answerWait);
      static const std::string answer = R"({"paramTypes":[4],"paramValues":["hello from the host"]})";
      const auto r = platform::SendMessageTimeout(static_cast<uint32_t>(view.result), 2029,
                                                  static_cast<uint64_t>(callerNo),
                                                  reinterpret_cast<int64_t>(answer.c_str()), host.answerWait);
      std::cout << "ANSWER: view " << view.result << " (" << static_cast<int>(view.status) << ") result " << r.result << std::endl;
    });
  } else if (id == 9 && fun == "done") {
    std::cout << "DOM: " << json << std::endl;
    const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    std::cout << "FLAGS: " << (flags ? flags : "") << std::endl;
    if (host.debugPort > 0) {
      // The engine answers on this thread's loop, outside any handler:
      // asked from another thread, the answer printed back here.
      std::thread([] {
        std::string body;
        const int status = LocalGet(host.debugPort, "/json/version", body);
        const auto version = nlohmann::json::parse(body, nullptr, false);
        const std::string browser = version.is_object() ? version.value("Browser", std::string()) : std::string();
        QMetaObject::invokeMethod(qApp, [status, browser] {
          std::cout << "DEBUG: " << status << " " << browser << std::endl;
          Finish();
        }, Qt::QueuedConnection);
      }).detach();
    } else {
      Finish();
    }
  }
  raw->Release();
  (void)name;
}

// Screenshot, then the chosen end.
void Finish() {
  QTimer::singleShot(300, [] {
    auto* widget = static_cast<QWidget*>(host.Bind<GetFormWidgetFn>("GetFormWidget")(host.form));
    if (widget != nullptr && !host.shot.empty()) {
      widget->grab().save(QString::fromStdString(host.shot));
      std::cout << "SHOT: " << host.shot << std::endl;
    }
    if (host.end == "terminate") {
      host.Bind<VoidFn>("AppTerminate")();
    } else if (host.end == "close") {
      const uint32_t main = host.Bind<GetMainHandleFn>("GetMainHandle")();
      platform::PostMessage(main, 3027, 0, host.form);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string library, pages, url, size = "900x600", title = "Hostara demo", proxy;
  const int parsed = toolargs::RunTool(
      "hostara-host",
      "hostara-host <libHostara.so> [--pages dir] [--url address] [--shot file] [--end terminate|close|none] "
      "[--size WxH] [--title text] [--debug-port N] [--proxy rules] [--answer-wait S]",
      [&] {
        toolargs::ArgReader args(argc, argv);
        library = args.NextPositional("<libHostara.so>");
        while (!args.Done()) {
          const std::string k = args.NextOption();
          if (k == "--pages") pages = args.Value(k);
          else if (k == "--url") url = args.Value(k);
          else if (k == "--shot") host.shot = args.Value(k);
          else if (k == "--end") host.end = args.Value(k);
          else if (k == "--size") size = args.Value(k);
          else if (k == "--title") title = args.Value(k);
          else if (k == "--debug-port") host.debugPort = static_cast<int>(args.Number(k, 1, 65535));
          else if (k == "--proxy") proxy = args.Value(k);
          else if (k == "--answer-wait") host.answerWait = std::chrono::seconds(args.Number(k, 1, 3600));
          else toolargs::Unknown(k);
        }
        if (host.end != "terminate" && host.end != "close" && host.end != "none")
          throw toolargs::UsageError("--end wants terminate, close or none, not " + host.end);
        const size_t x = size.find('x');
        if (x == std::string::npos) throw toolargs::UsageError("--size wants WxH, not " + size);
        toolargs::ParseNumber(size.substr(0, x), "--size's width", 1, 100000);
        toolargs::ParseNumber(size.substr(x + 1), "--size's height", 1, 100000);
        toolargs::ExistingFile(library);
        if (!pages.empty()) toolargs::ExistingFolder(pages);
        return 0;
      });
  if (parsed != 0) return parsed;
  std::unique_ptr<DemoServer> server;
  if (!pages.empty()) {
    server = std::make_unique<DemoServer>(pages);
    if (url.empty()) url = "http://127.0.0.1:" + std::to_string(server->port()) + "/index.html";
  }
  host.lib = platform::Module::Load(library);
  if (!host.lib) {
    std::cerr << "cannot load " << library << ": " << host.lib.error() << "\n";
    return 3;
  }
  // The shell's order: the application object first, its splash, then the
  // framework.
  host.Bind<InitApplicationFn>("InitApplication")(0, nullptr);
  if (QApplication::instance() == nullptr) {
    std::cerr << "no application object after InitApplication\n";
    return 4;
  }
  const auto watching = std::make_unique<Watcher>();
  watcher = watching.get();
  qApp->installEventFilter(watcher);
  auto* splash = new QLabel("Loading...");
  splash->setWindowFlag(Qt::SplashScreen);
  splash->show();
  QApplication::processEvents();
  std::cout << "SPLASH: shown" << std::endl;

  const size_t x = size.find('x');
  nlohmann::json manifest = {
      {"indexpage", url},
      {"apptitle", title},
      {"whencloseneedask", "false"},
      {"form", {{"hideheadbar", "false"}, {"form_width", size.substr(0, x)}, {"form_height", size.substr(x + 1)}}}};
  if (host.debugPort > 0) manifest["browser"]["remote_debugging_port"] = host.debugPort;
  if (!proxy.empty()) manifest["browser"]["proxy_server"] = proxy;
  if (!host.Bind<InitWebCoreFn>("InitWebCore")(0, 0, nullptr, manifest.dump().c_str())) {
    std::cerr << "InitWebCore failed\n";
    return 5;
  }
  static int hostObject = 0;
  host.Bind<RegContextFn>("RegContext")("HostDemo", &hostObject);
  splash->hide();
  delete splash;
  host.form = host.Bind<InitMainFormFn>("InitMainForm")(1, &hostObject, EventHandler{&OnEvent, nullptr}, "");
  std::cout << "FORM: " << host.form << std::endl;
  if (host.form == 0) return 6;
  host.Bind<VoidFn>("AppRun")();
  std::cout << "END" << std::endl;
  return 0;
}

#include "main.moc"
