// Page calls of a browser view, measured from the page: N asynchronous
// calls each waiting for the host's answer before the next, N synchronous
// calls, and in a second page (no page objects) N round trips over a bare
// web channel (an object with one method) and N bare synchronous requests
// to the `native` scheme, all in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "BenchScratch.h"
#include "Hostara/browser/TrustedOrigins.h"
#include "Hostara/browser/f_cefBrowser.h"
#include "Hostara/browser/uCefCore.h"
#include "Hostara/core/uHostaraContext.h"

namespace fs = std::filesystem;
using namespace hostara;

namespace {

class Echo : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE QString echo(const QString& text) { return text; }
};

// The host side of the browser view: OnEvent answers the page's calls with "pong", and the other
// overrides return neutral values.
struct Root : IRootWindow {
  QWidget window;
  TMyBrowser* browser = nullptr;
  QWidget* RootWidget() override { return &window; }
  void* UserContext() override { return nullptr; }
  TWebRunMode RunMode() override { return RMAsAppForm; }
  int32_t OpenState() override { return 0; }
  std::string FormData() override { return {}; }
  void SetFormData(const std::string&) override {}
  void CloseRootWindow() override {}
  bool OpenInNewWindow(const std::string&, IControlParamsInf*, TProcWebBrowserEventEx) override { return false; }
  static void OnEvent(void* data, void*, void*, int32_t id, const char*, IAppContext* ctx) {
    // A static callback has no object of its own; data is the Root pointer registered in Fixture.
    auto* self = static_cast<Root*>(data);
    IJsCallerInf* c = nullptr;
    ctx->JsCaller(&c);
    auto caller = intf::IntfPtr<IJsCallerInf>::Adopt(c);
    // A synchronous answer is left on the caller object before returning. An asynchronous one goes
    // back as a call into the page, matched to its callback by CallerNO.
    if (id == weSyncCallFun) caller->SetRetData("pong");
    if (id == weCallFun) self->browser->asynCallJsParamFun(caller->CallerNO(), R"({"paramTypes":[4],"paramValues":["pong"]})");
  }
};

// Turns the asynchronous runJavaScript into a blocking call. The lambda writes to locals by
// reference, which holds because exec returns only after the callback has quit the loop. A script
// without a value gives an invalid QVariant, which reads as false.
QVariant Run(QWebEnginePage* page, const QString& script) {
  QEventLoop loop;
  QVariant result;
  page->runJavaScript(script, [&](const QVariant& v) {
    result = v;
    loop.quit();
  });
  loop.exec();
  return result;
}

// Polls the condition for up to 60 seconds, with a 2 ms event loop between tries so that Qt keeps
// working. The polling delay stays out of the results, because the page takes its own times.
bool WaitFor(QWebEnginePage* page, const QString& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (Run(page, condition).toBool()) return true;
    QEventLoop pause;
    QTimer::singleShot(2, &pause, &QEventLoop::quit);
    pause.exec();
  }
  return false;
}

struct Fixture {
  Root root;
  TMyBrowser* browser = nullptr;
  QWebEnginePage* bare = nullptr;
  Echo echo;
  QWebChannel channel;

  Fixture() {
    const fs::path dir = benchsupport::ProgramScratch("vl-browser-bench");
    std::ofstream(dir / "page.html") << "<html><body>bench</body></html>";
    InitCefCore(TEngineSetup{{}, {}, dir, dir});
    browser = new TMyBrowser(&root.window);
    root.browser = browser;
    // The root window and the handler are in place before the page loads, so its first call
    // already finds them.
    browser->SetRootWindow(&root);
    browser->SetOnWebEventEx(TProcWebBrowserEventEx{&Root::OnEvent, &root});
    bool loaded = false;
    QObject::connect(browser, &TMyBrowser::loadEnded, [&](bool, int) { loaded = true; });
    browser->setUrl((dir / "page.html").string());
    while (!loaded) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    WaitFor(browser->Page(), "typeof external === 'object'");

    bare = new QWebEnginePage(QWebEngineProfile::defaultProfile());
    // Registered before the page connects, since the client script reads the list of objects when
    // it starts. The name must match c.objects.echo below.
    channel.registerObject("echo", &echo);
    bare->setWebChannel(&channel);
    QFile client(":/qtwebchannel/qwebchannel.js");
    client.open(QIODevice::ReadOnly);
    QWebEngineScript script;
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The main world is where the channel transport is exposed by default and where runJavaScript
    // looks for window.echoObj.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setSourceCode(QString::fromUtf8(client.readAll()) +
                         "\nnew QWebChannel(qt.webChannelTransport, function (c) { window.echoObj = c.objects.echo; });");
    // Must precede setHtml, as the script is injected when a document is created.
    bare->scripts().insert(script);
    loaded = false;
    QObject::connect(bare, &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
    bare->setHtml("<html><body>bare</body></html>");
    while (!loaded) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    // The channel hands over its objects after a message exchange of its own, so the end of
    // loading does not yet mean that echoObj is set.
    WaitFor(bare, "typeof window.echoObj === 'object'");
  }
};

// Built on first use, which has to come after main has created the QApplication.
Fixture& F() {
  static Fixture* f = new Fixture();  // lives to the end of the process
  return *f;
}

// Runs `startScript` (which sets window.benchDone when the N calls are
// through) and reports the time per call measured in the page.
void Measure(benchmark::State& state, QWebEnginePage* page, const char* body) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The flag is cleared first, so a previous pass cannot count as done. The second arg call
    // scans the inserted body too, so a body must not contain a percent sign followed by a digit.
    Run(page, QString("window.benchDone = false; window.benchMs = 0; (function(n){ var t0 = performance.now(); %1 })(%2);")
                  .arg(body)
                  .arg(n));
    // A body that throws, as the synchronous one does on a wrong answer, never sets benchDone and
    // ends here after the 60 seconds.
    if (!WaitFor(page, "window.benchDone === true")) {
      state.SkipWithError("page did not finish");
      break;
    }
    // The page reports milliseconds for all n calls and the library wants seconds: 100 ms for 200
    // calls becomes 0.0005 s, shown as 500 microseconds.
    state.SetIterationTime(Run(page, "window.benchMs").toDouble() / 1000.0 / n);
  }
}

// Each answer starts the next call, so only one is under way at a time. For n = 200, next runs 201
// times, the last only to record the time.
void BM_AsyncPageCall(benchmark::State& state) {
  Measure(state, F().browser->Page(),
          "var i = 0; function next() { if (i++ >= n) { window.benchMs = performance.now() - t0; window.benchDone = true; return; }"
          " external.CallFun('ping', i, function (a) { next(); }); } next();");
}
void BM_SyncPageCall(benchmark::State& state) {
  Measure(state, F().browser->Page(),
          "for (var i = 0; i < n; i++) { if (external.SyncCallFun('ping', i) !== 'pong') throw 'bad'; }"
          " window.benchMs = performance.now() - t0; window.benchDone = true;");
}
void BM_BareWebChannel(benchmark::State& state) {
  Measure(state, F().bare,
          "var i = 0; function next() { if (i++ >= n) { window.benchMs = performance.now() - t0; window.benchDone = true; return; }"
          " window.echoObj.echo('ping', function (a) { next(); }); } next();");
}

// A synchronous request of the bare page to the `native` scheme: without a
// view token it is refused at once, so this is the engine's own round trip
// of a synchronous request to the scheme, with nothing of ours in it.
void BM_BareSyncRequest(benchmark::State& state) {
  // A refused synchronous request throws from send, and the catch lets the loop go on to the next.
  Measure(state, F().bare,
          "for (var i = 0; i < n; i++) { var x = new XMLHttpRequest(); try { x.open('GET', 'native://vlsync/' + i, false); x.send(); } catch (e) {} }"
          " window.benchMs = performance.now() - t0; window.benchDone = true;");
}
// The first benchmark to run also builds the Fixture; with manual time that stays out of its
// result.
BENCHMARK(BM_BareWebChannel)->Arg(200)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AsyncPageCall)->Arg(200)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncPageCall)->Arg(200)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSyncRequest)->Arg(200)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Chromium does not start its sandbox as root. The final 0 keeps a value the caller has already
  // set.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  benchsupport::PrivateRuntimeFolder();
  // The environment and the engine switches are set before QApplication is constructed.
  PrepareEngine(TEngineSwitches{true, {}, 0});
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#include "BrowserBench.moc"
