// Browser views on the real engine, off screen: pages served from
// 127.0.0.1 call the host through the page objects, the host answers, the
// `native` scheme serves trusted pages only and reaches a plug-in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QIcon>
#include <QImage>
#include <QInputDialog>
#include <QTimer>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QMouseEvent>
#include <QVariant>
#include <QLineEdit>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Hostara/browser/MachineTextUtilsQt.h"
#include "Hostara/browser/NativeSchemeHandler.h"
#include "Hostara/browser/PageScriptCapture.h"
#include "Hostara/browser/TrustedOrigins.h"
#include "Hostara/browser/f_cefBrowser.h"
#include "Hostara/browser/u_ExternalInf.h"
#include "Hostara/browser/uCefCore.h"
#include "Hostara/cache/u_ResManage.h"
#include "Hostara/core/FrameLog.h"
#include "Hostara/core/uConfigsManage.h"
#include "Hostara/core/f_orlath.h"
#include "Hostara/core/uHostaraContext.h"
#include "Hostara/native/WebNativeScheme.h"
#include "Hostara/script/uPSScriptMain.h"
#include "Hostara/script/Vorelta/PSImpl/VoreltaObject.h"
#include "QPUpdate/common/AES.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"
#include "support/WindowManager.h"
#include "support/XvfbServer.h"
#include "EngineTestApp.h"
#include "PageServer.h"

#ifdef VORELTA_SANITIZE
// The engine's own library frees some objects with a mismatched operator
// delete and keeps caches to the end of the process; neither is ours. (The
// leak rule is a suppression, which holds also when the suite's environment
// turns leak detection on.)
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:new_delete_type_mismatch=0:alloc_dealloc_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}
#endif

namespace fs = std::filesystem;
using namespace hostara;
using browsertest::PageServer;

namespace {

struct SeenEvent {
  int32_t id;
  std::string name;
  std::string funName;
  std::string json;
  int32_t callerNo;
  std::string srcUrl;
  std::string status;
  std::string url;
};

// The host's side: records every event and answers synchronous calls.
struct RecordingHost : IRootWindow {
  QWidget window;
  std::vector<SeenEvent> events;
  std::string formData;
  std::string replaceOffline;  // the answer to event 11

  QWidget* RootWidget() override { return &window; }
  void* UserContext() override { return this; }
  TWebRunMode RunMode() override { return RMAsAppForm; }
  int32_t OpenState() override { return openState; }
  int32_t openState = 1;  // new pages in new windows
  std::vector<std::string> opened;  // pop-ups given to the framework windows
  bool OpenInNewWindow(const std::string& url, IControlParamsInf*, TProcWebBrowserEventEx) override {
    opened.push_back(url);
    return true;
  }
  std::string FormData() override { return formData; }
  void SetFormData(const std::string& data) override { formData = data; }
  void CloseRootWindow() override { ++closes; }
  int closes = 0;

  static void OnEvent(void* data, void*, void* userContext, int32_t id, const char* name, IAppContext* ctx) {
    auto* self = static_cast<RecordingHost*>(data);
    EXPECT_EQ(userContext, self);
    intf::IntfPtr<IControlParamsInf> params;
    {
      IControlParamsInf* p = nullptr;
      ctx->ControlParams(&p);
      params = intf::IntfPtr<IControlParamsInf>::Adopt(p);
    }
    IJsCallerInf* c = nullptr;
    ctx->JsCaller(&c);
    auto caller = intf::IntfPtr<IJsCallerInf>::Adopt(c);
    SeenEvent e{id, name, caller->FunName(), caller->JsonParams(), ctx->CallerNO(),
                params->GetParamValue("SrcUrl"), params->GetParamValue("httpStatusCode"),
                params->GetParamValue("URL")};
    self->events.push_back(e);
    if (id == weSyncCallFun && e.funName == "sum") {
      int total = 0;
      for (int32_t i = 0; i < caller->FunCount(); ++i) total += caller->GetFunParamAsInteger(i, 0);
      caller->SetRetData(("sum=" + std::to_string(total) + " \"quoted\"").c_str());
    }
    // The call text as the host got it, a non-ASCII answer, and bytes that
    // are no UTF-8.
    if (id == weSyncCallFun && e.funName == "echo") caller->SetRetData(e.json.c_str());
    if (id == weSyncCallFun && e.funName == "greet") caller->SetRetData("你好 \"世界\" \\ 𝄞\n");
    if (id == weSyncCallFun && e.funName == "badbytes") caller->SetRetData("a\xff b");
    if (id == weLoadFailed && !self->replaceOffline.empty()) {
      params->SetParamValue("OfflineUrl", self->replaceOffline.c_str());
    }
    if (id == weNewWindow2 && e.url.find("cancel") != std::string::npos) params->SetParamValue("Cancel", "true");
    if (id == weNewWindow2 && e.url.find("swap") != std::string::npos) params->SetParamValue("URL", "http://swapped/");
    if (id == weBeforeNavigate2 && e.url.find("/forbidden") != std::string::npos) {
      params->SetParamValue("Cancel", "1");
    }
  }
  const SeenEvent* Find(int32_t id, const std::string& funName = {}) const {
    for (const auto& e : events) {
      if (e.id == id && (funName.empty() || e.funName == funName)) return &e;
    }
    return nullptr;
  }
};

using enginetest::LogHas;
using enginetest::LogLinesWith;
using enginetest::RunJs;
using enginetest::UseRecordingExternalBrowser;
using enginetest::WaitWithEvents;

fs::path SaveShot(QWidget& widget, const std::string& name) {
  const fs::path kept = vltest::BinDir().parent_path() / "screenshots";
  std::error_code ec;
  fs::create_directories(kept, ec);
  const fs::path file = kept / (name + ".png");
  widget.grab().save(QString::fromStdString(file.string()));
  return file;
}

void EnsureApp() { enginetest::EnsureEngineApp("hostara_browser_tests"); }

// The last `count` lines of the framework log (empty while it is off).
std::string LogTail(size_t count) {
  std::vector<std::string> all;
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(LogFolder(), ec)) {
    std::istringstream lines(vltest::ReadFile(file.path()));
    for (std::string line; std::getline(lines, line);) all.push_back(line);
  }
  std::string tail;
  for (size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i) tail += all[i] + "\n";
  return tail;
}

// A click of the user's on the page, near its top left corner.
void ClickPage(TMyBrowser& browser) {
  QWidget* target = browser.View()->focusProxy() != nullptr ? browser.View()->focusProxy() : browser.View();
  const QPoint at(5, 5);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), QPointF(target->mapToGlobal(at)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), QPointF(target->mapToGlobal(at)), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &press);
  QCoreApplication::sendEvent(target, &release);
}

// The token of a view's page objects, as its page script carries it: what a
// frame that learnt it could put into a synchronous call of its own.
std::string TokenOf(TMyBrowser& browser) {
  const auto scripts = browser.Page()->scripts().find("vl_page_objects");
  if (scripts.isEmpty()) return {};
  const std::string source = scripts.first().sourceCode().toStdString();
  const std::string key = "\"token\":\"";
  const size_t at = source.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return source.substr(from, source.find('"', from) - from);
}

// The script that sends `external.SyncCallFun('sum', a, b)` with a token
// as the page objects do: the prompt's answer as text.
std::string SumPrompt(const std::string& token, int a, int b) {
  TSyncPageCall call;
  call.seq = 1;
  call.name = "SyncCallFun";
  call.argsJson = nlohmann::json::array({{4, "sum"}, {0, a}, {0, b}}).dump();
  return "String(prompt(" + nlohmann::json(SyncPromptText(token).toStdString()).dump() + ", " +
         nlohmann::json(SyncPromptValue(call).toStdString()).dump() + "))";
}

// Whether the host saw `external.SyncCallFun('sum', a, ...)`.
bool SawSum(const std::vector<SeenEvent>& events, int a) {
  return std::any_of(events.begin(), events.end(), [&](const SeenEvent& e) {
    if (e.id != weSyncCallFun || e.funName != "sum") return false;
    const auto values = nlohmann::json::parse(e.json)["paramValues"];
    return !values.empty() && values[0] == a;
  });
}

class Browser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureApp(); }

  void SetUp() override {
    fs::create_directories(fw_ / "public");
    fs::copy_file(vltest::BinDir() / "libNativeTestPlugin.so", fw_ / "libPlug.so");
    ASSERT_TRUE(InitCefCore(TEngineSetup{{}, {}, fw_, fw_}));
    TrustedOrigins().AddAddress(server_.Url("/"));
    browser_ = std::make_unique<TMyBrowser>(&host_.window);
    browser_->SetRootWindow(&host_);
    browser_->SetOnWebEventEx(TProcWebBrowserEventEx{&RecordingHost::OnEvent, &host_});
    host_.window.resize(800, 500);
    browser_->resize(800, 500);
    host_.window.show();
  }
  void TearDown() override {
    browser_.reset();
    native::ReleaseNativeScheme();
  }

  void Load(const std::string& url) {
    bool ended = false;
    auto c = QObject::connect(browser_.get(), &TMyBrowser::loadEnded, [&](bool, int) { ended = true; });
    browser_->setUrl(url);
    // (With the framework log on, its last lines tell where the load
    // stopped.)
    ASSERT_TRUE(WaitWithEvents([&] { return ended; })) << url << "\n" << LogTail(60);
    QObject::disconnect(c);
  }

  const fs::path fw_ = vltest::TempDir() / "fw";
  PageServer server_;
  RecordingHost host_;
  std::unique_ptr<TMyBrowser> browser_;
};

// The suite's waits keep the events flowing: a check that takes long, as a
// picture of a window does on a busy machine, does not hold up the page the
// test waits for (the engine works on this thread, between the checks).
TEST_F(Browser, APageLoadsWhileASlowCheckWaitsForIt) {
  server_.Page("/slow-check.html", "<html><body>loaded</body></html>");
  bool ended = false;
  auto c = QObject::connect(browser_.get(), &TMyBrowser::loadEnded, [&](bool, int) { ended = true; });
  browser_->setUrl(server_.Url("/slow-check.html"));
  EXPECT_TRUE(WaitWithEvents([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return ended;
  }));
  QObject::disconnect(c);
  EXPECT_EQ(RunJs(*browser_, "document.body.textContent").toString().toStdString(), "loaded");
}

// A link the view refuses (an untrusted server's redirect to a command, or
// to a framework page, whose blocked load commits an error page) may still
// be ending in the engine as the host loads its next page: the engine then
// closes its load as the next one starts, shows the next address before its
// document comes, or commits the refused link's error page after the next
// load started. The host hears each page's end once, when that page has
// loaded. The order is the engine's: each round is one more chance for it.
TEST_F(Browser, EachHostLoadRightAfterARefusedLinkEndsOnceWithItsPage) {
  PageServer other;  // another port: another origin
  other.Redirect("/r");
  InitFrameLog(fw_);
  SetLogEnabled(true);
  server_.Page("/plain.html", "<html><body>plain</body></html>");
  auto ends = [&](const std::string& url) {
    return std::count_if(host_.events.begin(), host_.events.end(),
                         [&](const SeenEvent& e) { return e.id == weDocumentComplete && e.url == url; });
  };
  std::vector<std::string> urls;
  for (int i = 1; i <= 100; ++i) {
    const std::string n = std::to_string(i);
    const std::string url = server_.Url("/plain.html") + "?n=" + n;
    urls.push_back(url);
    browser_->setUrl(url);
    ASSERT_TRUE(WaitWithEvents([&] { return ends(url) > 0; })) << url << "\n" << LogLinesWith("n=" + n);
    ASSERT_EQ(RunJs(*browser_, "document.readyState + ' ' + location.href").toString().toStdString(),
              "complete " + url);
    const std::string command = i % 2 == 1 ? "vorelta://SetParams/Set" + n + "x?1" : "native://public//fw.html?Set" + n + "x";
    const std::string link = other.Url("/r?hex=") + QByteArray::fromStdString(command).toHex().toStdString();
    RunJs(*browser_, "var a = document.createElement('a'); a.href = '" + link +
                         "'; document.body.appendChild(a); a.click();");
    ASSERT_TRUE(WaitWithEvents([&] { return LogHas("被拒绝", "Set" + n + "x"); })) << LogLinesWith("Set" + n + "x");
  }
  for (const std::string& url : urls) EXPECT_EQ(ends(url), 1) << url;
  SetLogEnabled(false);
}

TEST_F(Browser, PageCallsReachTheHostAndAnswersComeBack) {
  server_.Page("/calls.html", R"(<html><body style="background:#dfe">
<h1 id="h">page calls</h1>
<script>
  window.syncAnswer = external.SyncCallFun('sum', 2, 3, 4);
  window.getAnswer = [Orlath.Set('color', 'green'), Orlath.Get('color'), Orlath.Get('none', 'dflt')];
  window.tooFew = typeof Orlath.GetControlParams('Orlath');
  window.asyncAnswer = null;
  window.asyncReturn = external.CallFun('hello', 7, 2.5, true, 'text', function (a, b) {
    window.asyncAnswer = [a, b, this === external];
  }, function second() {});
  window.anonymous = null;
  window.regAnswer = Orlath.RegisterFun('notify', function (x) { window.anonymous = (window.anonymous || '') + x; });
  document.getElementById('h').textContent = 'calls made: ' + window.syncAnswer;
</script></body></html>)");
  Load(server_.Url("/calls.html"));

  // Event 3 with the status of the page.
  const SeenEvent* loaded = host_.Find(weDocumentComplete);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->status, "200");

  // Synchronous: event 10 with the typed call text; the host's answer is the
  // page's return value, quotes and all.
  EXPECT_EQ(RunJs(*browser_, "window.syncAnswer").toString().toStdString(), "sum=9 \"quoted\"");
  const SeenEvent* sync = host_.Find(weSyncCallFun, "sum");
  ASSERT_NE(sync, nullptr);
  const auto call = nlohmann::json::parse(sync->json);
  EXPECT_EQ(call["FunName"], "sum");
  EXPECT_EQ(call["WebID"], browser_->WebID());
  EXPECT_EQ(call["CallerNo"], 0);
  EXPECT_EQ(call["paramTypes"], nlohmann::json::parse("[0,0,0]"));
  EXPECT_EQ(sync->srcUrl, server_.Url("/calls.html"));

  // Public data and a synchronous call without enough arguments (answered
  // at once with undefined).
  EXPECT_EQ(RunJs(*browser_, "JSON.stringify(window.getAnswer)").toString().toStdString(),
            R"(["True","green","dflt"])");
  EXPECT_EQ(RunJs(*browser_, "window.tooFew").toString().toStdString(), "undefined");

  // Asynchronous: the page got true at once; event 9 carries the values and
  // the callback's name; the second function is not registered.
  EXPECT_TRUE(RunJs(*browser_, "window.asyncReturn").toBool());
  ASSERT_TRUE(WaitWithEvents([&] { return host_.Find(weCallFun, "hello") != nullptr; }));
  const SeenEvent* found = host_.Find(weCallFun, "hello");
  ASSERT_NE(found, nullptr);
  const SeenEvent hello = *found;
  EXPECT_NE(hello.callerNo, 0);
  const auto helloCall = nlohmann::json::parse(hello.json);
  EXPECT_EQ(helloCall["paramTypes"], nlohmann::json::parse("[0,3,1,4,4,4]"));
  EXPECT_EQ(helloCall["paramValues"], nlohmann::json::parse(R"([7,2.5,true,"text","AnonymFun",""])"));

  // The host's answer (message 2029) reaches the callback once, typed.
  ASSERT_TRUE(browser_->asynCallJsParamFun(hello.callerNo, R"({"paramTypes":[4,0],"paramValues":["ok",7]})"));
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.asyncAnswer !== null").toBool(); }));
  EXPECT_EQ(RunJs(*browser_, "JSON.stringify(window.asyncAnswer)").toString().toStdString(), R"(["ok",7,true])");
  RunJs(*browser_, "window.asyncAnswer = 'untouched'");
  ASSERT_TRUE(browser_->asynCallJsParamFun(hello.callerNo, "again"));
  // A registered function stays: two calls of it both arrive, after the
  // used callback number was tried again.
  EXPECT_EQ(RunJs(*browser_, "window.regAnswer").toString().toStdString(), "true");
  auto params = intf::MakeIntf<TJsCallerInf>();
  params->AddParams(4, "A");
  ASSERT_TRUE(TMyBrowser::CallRegisterFun("notify", params.get()));
  ASSERT_TRUE(TMyBrowser::CallRegisterFun("notify", params.get()));
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.anonymous").toString() == "AA"; }));
  EXPECT_EQ(RunJs(*browser_, "window.asyncAnswer").toString().toStdString(), "untouched");
  EXPECT_FALSE(TMyBrowser::CallRegisterFun("unknown", params.get()));

  // The host runs script in the page.
  browser_->ExcuteScript("document.getElementById('h').textContent += ' / host was here';");
  ASSERT_TRUE(WaitWithEvents([&] {
    return RunJs(*browser_, "document.getElementById('h').textContent").toString().contains("host was here");
  }));
  // The rendered page, with the page's background colour, once the view has
  // painted the host's change.
  QImage image;
  ASSERT_TRUE(WaitWithEvents([&] {
    image = host_.window.grab().toImage();
    if (image.pixelColor(image.width() - 5, image.height() - 5) != QColor("#ddffee")) return false;
    // Text right of the page's own heading: the host's addition.
    for (int x = 540; x < image.width(); ++x) {
      for (int y = 5; y < 45; ++y) {
        if (image.pixelColor(x, y).lightness() < 100) return true;
      }
    }
    return false;
  }));
  SaveShot(host_.window, "browser_page_calls");

  // ScreenSnapshot: the window as a JPEG at the page's path; a bare name
  // goes to the temporary folder.
  const fs::path jpeg = vltest::TempDir() / "snap.jpg";
  EXPECT_EQ(RunJs(*browser_, "Orlath.ScreenSnapshot(" + nlohmann::json(jpeg.string()).dump() + ", true, 80)")
                .toString()
                .toStdString(),
            jpeg.string());
  QImage snap;
  ASSERT_TRUE(snap.load(QString::fromStdString(jpeg.string()), "JPEG"));
  EXPECT_EQ(snap.size(), host_.window.size());
  const std::string bare = RunJs(*browser_, "Orlath.ScreenSnapshot('bare.jpg', true)").toString().toStdString();
  EXPECT_EQ(fs::path(bare), fs::temp_directory_path() / "bare.jpg");
  EXPECT_TRUE(fs::exists(bare));
  fs::remove(bare);
}

// A function a page registered belongs to the document that registered
// it: once the page has reloaded itself, the host's call and another
// page's CallRegFun find nothing, and do not reach the callback the new
// document holds under the same number (numbers start again in every
// document); the new document registers the name afresh.
TEST_F(Browser, ARegisteredFunctionGoesWithTheDocumentThatRegisteredIt) {
  server_.Page("/reg.html", R"(<html><body><script>
  if (!sessionStorage.getItem('reloaded')) {
    sessionStorage.setItem('reloaded', '1');
    window.regAnswer = Orlath.RegisterFun('notify', function (x) { window.first = x; });
  } else {
    window.got = '';
    external.CallFun('pending', function (x) { window.got += 'pending:' + x + ' '; });
  }
</script></body></html>)");
  Load(server_.Url("/reg.html"));
  ASSERT_EQ(RunJs(*browser_, "window.regAnswer").toString().toStdString(), "true");
  auto params = [](const char* value) {
    auto p = intf::MakeIntf<TJsCallerInf>();
    p->AddParams(4, value);
    return p;
  };
  ASSERT_TRUE(TMyBrowser::CallRegisterFun("notify", params("A").get()));
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.first").toString() == "A"; }));

  RunJs(*browser_, "location.reload()");
  ASSERT_TRUE(WaitWithEvents([&] { return host_.Find(weCallFun, "pending") != nullptr; }));
  const int32_t pending = host_.Find(weCallFun, "pending")->callerNo;
  ASSERT_NE(pending, 0);

  EXPECT_FALSE(TMyBrowser::CallRegisterFun("notify", params("B").get()));
  RunJs(*browser_, "Orlath.CallRegFun('notify', 'C')");
  // The host's own answer comes after anything the two calls sent.
  ASSERT_TRUE(browser_->asynCallJsParamFun(pending, R"({"paramTypes":[4],"paramValues":["host"]})"));
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.got").toString().contains("host"); }));
  EXPECT_EQ(RunJs(*browser_, "window.got").toString().toStdString(), "pending:host ");

  EXPECT_EQ(RunJs(*browser_, "Orlath.RegisterFun('notify', function (x) { window.got += 'again:' + x + ' '; })")
                .toString()
                .toStdString(),
            "true");
  ASSERT_TRUE(TMyBrowser::CallRegisterFun("notify", params("D").get()));
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.got").toString().contains("again:D"); }));
  EXPECT_EQ(RunJs(*browser_, "window.got").toString().toStdString(), "pending:host again:D ");
}

// The host's answer (message 2029) goes to the callback of the document
// that made the call. A host that answers late, after the page reloaded
// itself, reaches nothing: not the callback that the new document holds
// under the same number of its own (the page's numbers start again in
// every document), which still gets its own answer. Without the reload the
// late answer arrives. Answers reach the page in the order they are sent:
// once the marker's is in, the late one has come or never will.
TEST_F(Browser, AHostsLateAnswerReachesOnlyTheDocumentThatAsked) {
  server_.Page("/late.html", "<html><body><script>window.got = [];</script></body></html>");
  const auto number = [&](const std::string& fun) {
    const SeenEvent* e = host_.Find(weCallFun, fun);
    return e != nullptr ? e->callerNo : 0;
  };
  const auto got = [&] { return RunJs(*browser_, "window.got.join(' ')").toString().toStdString(); };
  const auto answer = [](const std::string& text) {
    return R"({"paramTypes":[4],"paramValues":[")" + text + R"("]})";
  };
  const struct {
    const char* name;
    bool reload;
    const char* afterMarker;  // what the page's callbacks got once the marker's answer is in
  } rows[] = {
      {"the page reloads before the answer", true, "marker:m"},
      {"the page stays", false, "hello:late marker:m"},
  };
  int row = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    host_.events.clear();
    Load(server_.Url("/late.html?row=" + std::to_string(++row)));
    RunJs(*browser_, "external.CallFun('hello', 'old', function (x) { window.got.push('hello:' + x); }); ''");
    ASSERT_TRUE(WaitWithEvents([&] { return number("hello") != 0; }));
    const int32_t late = number("hello");
    if (r.reload) {
      bool ended = false;
      QObject watch;
      QObject::connect(browser_.get(), &TMyBrowser::loadEnded, &watch, [&](bool, int) { ended = true; });
      RunJs(*browser_, "location.reload(); ''");
      ASSERT_TRUE(WaitWithEvents([&] { return ended; }));
    }
    RunJs(*browser_,
          "external.CallFun('pending', 'new', function (x) { window.got.push('pending:' + x); });"
          "external.CallFun('marker', function (x) { window.got.push('marker:' + x); }); ''");
    ASSERT_TRUE(WaitWithEvents([&] { return number("pending") != 0 && number("marker") != 0; }));

    ASSERT_TRUE(browser_->asynCallJsParamFun(late, answer("late")));
    ASSERT_TRUE(browser_->asynCallJsParamFun(number("marker"), answer("m")));
    ASSERT_TRUE(WaitWithEvents([&] { return got().find("marker:m") != std::string::npos; })) << got();
    EXPECT_EQ(got(), r.afterMarker);
    ASSERT_TRUE(browser_->asynCallJsParamFun(number("pending"), answer("own")));
    ASSERT_TRUE(WaitWithEvents([&] { return got().find("pending:own") != std::string::npos; })) << got();
    EXPECT_EQ(got(), std::string(r.afterMarker) + " pending:own");
  }
}

// A trusted document whose load ends without its page objects' word (the
// engine left their script out of it) has no page objects: the view puts
// them in again and the page loads once more, with them. The host hears of
// that second load only.
TEST_F(Browser, ATrustedPageThatCameWithoutItsPageObjectsLoadsAgainWithThem) {
  InitFrameLog(fw_);
  SetLogEnabled(true);
  server_.Page("/objects.html", "<html><body>objects</body></html>");
  server_.Page("/objects-next.html", "<html><body>next</body></html>");
  const auto requests = [&](const std::string& target) {
    const auto all = server_.Received();
    return std::count(all.begin(), all.end(), target);
  };
  const auto completes = [&] {
    return std::count_if(host_.events.begin(), host_.events.end(),
                         [](const SeenEvent& e) { return e.id == weDocumentComplete; });
  };
  const struct {
    const char* name;
    const char* go;  // how the page leaves its document ({} its row's query)
    const char* path;
  } rows[] = {
      {"the page reloads itself", "location.reload()", "/objects.html"},
      {"the page goes to another address", "location.href = '/objects-next.html?{}'", "/objects-next.html"},
  };
  int row = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string query = "row=" + std::to_string(++row);
    Load(server_.Url("/objects.html?" + query));
    ASSERT_EQ(RunJs(*browser_, "typeof Form").toString().toStdString(), "object");
    // Out of the next document the engine makes.
    auto& scripts = browser_->Page()->scripts();
    for (const auto& script : scripts.find("vl_page_objects")) scripts.remove(script);
    ASSERT_TRUE(scripts.find("vl_page_objects").isEmpty());
    const std::string target = std::string(r.path) + "?" + query;
    const auto before = requests(target);
    host_.events.clear();
    bool ended = false;
    QObject watch;
    QObject::connect(browser_.get(), &TMyBrowser::loadEnded, &watch, [&](bool, int) { ended = true; });
    std::string go = r.go;
    if (const size_t at = go.find("{}"); at != std::string::npos) go.replace(at, 2, query);
    RunJs(*browser_, go + "; ''");
    ASSERT_TRUE(WaitWithEvents([&] { return ended; })) << LogTail(40);

    EXPECT_EQ(requests(target) - before, 2) << "the view loaded the page once more";
    EXPECT_TRUE(LogHas("页面对象缺失", target)) << LogTail(40);
    EXPECT_EQ(RunJs(*browser_, "location.href").toString().toStdString(), server_.Url(target));
    EXPECT_EQ(RunJs(*browser_, "typeof Form + ' ' + typeof Orlath + ' ' + typeof external.CallFun")
                  .toString()
                  .toStdString(),
              "object object function");
    EXPECT_EQ(RunJs(*browser_, "external.SyncCallFun('sum', 1, 2)").toString().toStdString(), "sum=3 \"quoted\"");
    EXPECT_EQ(completes(), 1) << "the host hears of the load with the page objects only";
  }
  SetLogEnabled(false);
}

// A trusted address whose document never says its word (here its server
// sandboxes it without dialogs: the word, a prompt, never leaves the page)
// is loaded once more, not again and again: the second load that lacks the
// word ends once the view tried to put them into its document. A load that
// brings the page objects lets the view try once more the next time.
TEST_F(Browser, ATrustedPageThatNeverGetsItsPageObjectsLoadsOnceMoreOnly) {
  InitFrameLog(fw_);
  SetLogEnabled(true);
  server_.PageWithHeader("/boxed.html", "<html><body>boxed</body></html>", "Content-Security-Policy",
                         "sandbox allow-scripts");
  server_.Page("/good.html", "<html><body>good</body></html>");
  const auto requests = [&](const std::string& target) {
    const auto all = server_.Received();
    return std::count(all.begin(), all.end(), target);
  };
  const auto completes = [&](const std::string& url) {
    return std::count_if(host_.events.begin(), host_.events.end(),
                         [&](const SeenEvent& e) { return e.id == weDocumentComplete && e.url == url; });
  };
  Load(server_.Url("/boxed.html?1"));
  EXPECT_EQ(requests("/boxed.html?1"), 2);
  EXPECT_EQ(completes(server_.Url("/boxed.html?1")), 1);
  EXPECT_TRUE(LogHas("页面对象缺失", "/boxed.html?1")) << LogTail(40);
  EXPECT_TRUE(LogHas("页面对象仍缺失", "/boxed.html?1")) << LogTail(40);
  // The next load the host asks for ends after anything the view might
  // still have asked of the first page.
  Load(server_.Url("/boxed.html?2"));
  EXPECT_EQ(requests("/boxed.html?1"), 2);
  EXPECT_EQ(requests("/boxed.html?2"), 1) << "no second try before a load brought the page objects";
  Load(server_.Url("/good.html"));
  ASSERT_EQ(RunJs(*browser_, "typeof Form").toString().toStdString(), "object");
  Load(server_.Url("/boxed.html?3"));
  EXPECT_EQ(requests("/boxed.html?2"), 1);
  EXPECT_EQ(requests("/boxed.html?3"), 2);
  SetLogEnabled(false);
}

// A form's answer that ends without its page objects' word is never loaded
// again: that would send the form again. The view puts the page objects
// into the document as it is, and logs it; the same answer to a GET still
// loads once more. Where the engine keeps them out of the reload too, the
// view puts them into the reloaded document: no third load. The engine
// leaving them out is staged by taking their script out of the view's
// scripts before the form is sent and after each load's end (after the
// view put it back). A sandboxed answer may show no dialogs: the page
// objects' word (a prompt) never leaves it, which the view logs; the load
// ends all the same.
TEST_F(Browser, AnAnswerWithoutItsPageObjectsIsNeverSentAgainAndGetsThemPutIn) {
  InitFrameLog(fw_);
  SetLogEnabled(true);
  server_.Page("/order-start.html", "<html><body>start</body></html>");
  server_.PageWithHeader("/order-boxed.html", "<html><body>boxed</body></html>", "Content-Security-Policy",
                         "sandbox allow-scripts allow-forms");
  server_.FormPage("/order.html", "<html><body>order</body></html>");
  const auto count = [](const std::vector<std::string>& all, const std::string& target) {
    return std::count(all.begin(), all.end(), target);
  };
  const auto completes = [&] {
    return std::count_if(host_.events.begin(), host_.events.end(),
                         [](const SeenEvent& e) { return e.id == weDocumentComplete; });
  };
  const auto takeScriptOut = [&] {
    auto& scripts = browser_->Page()->scripts();
    for (const auto& script : scripts.find("vl_page_objects")) scripts.remove(script);
  };
  const struct {
    const char* name;
    const char* method;
    const char* path;
    bool keptOut;            // the engine leaves their script out of every load (else the answer is sandboxed)
    int requests;            // of the form's target
    const char* log;         // what the view did
    bool objects;            // Form answers at the end
    const char* navigation;  // how the document at the end came
  } rows[] = {
      {"a form posted, its answer sandboxed", "post", "/order-boxed.html", false, 1, "表单提交所得的页面不重新加载",
       false, "navigate"},
      {"the same answer to a GET", "get", "/order-boxed.html", false, 2, "页面对象仍缺失", false, "reload"},
      {"a form posted, the engine keeps them out", "post", "/order.html", true, 1, "表单提交所得的页面不重新加载",
       true, "navigate"},
      {"a GET, the engine keeps them out of its reload too", "get", "/order.html", true, 2, "页面对象仍缺失", true,
       "reload"},
  };
  int row = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string n = std::to_string(++row);
    Load(server_.Url("/order-start.html?row=" + n));
    ASSERT_EQ(RunJs(*browser_, "typeof Form").toString().toStdString(), "object");
    const bool post = std::string(r.method) == "post";
    // A GET form's fields are its query; a POST's address carries the row.
    const std::string target = std::string(r.path) + (post ? "?row=" + n : "?order=1&row=" + n);
    const auto postsBefore = count(server_.Posted(), target);
    const auto requestsBefore = count(server_.Received(), target);
    host_.events.clear();
    bool ended = false;
    auto watch = std::make_unique<QObject>();
    QObject::connect(browser_.get(), &TMyBrowser::loadEnded, watch.get(), [&](bool, int) { ended = true; });
    if (r.keptOut) {
      takeScriptOut();
      // Runs after the view's own handling of the same report.
      QObject::connect(browser_->Page(), &QWebEnginePage::loadingChanged, watch.get(),
                       [&](const QWebEngineLoadingInfo& info) {
                         if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus) takeScriptOut();
                       });
    }
    RunJs(*browser_, std::string("var f = document.createElement('form'); f.method = '") + r.method +
                         "'; f.action = '" + r.path + (post ? "?row=" + n : "") +
                         "'; [['order', '1'], ['row', '" + n + "']].forEach(function (p) {"
                         "  var i = document.createElement('input'); i.name = p[0]; i.value = p[1]; f.appendChild(i);"
                         "}); document.body.appendChild(f); f.submit(); ''");
    ASSERT_TRUE(WaitWithEvents([&] { return ended; })) << LogTail(40);

    EXPECT_EQ(count(server_.Received(), target) - requestsBefore, r.requests);
    EXPECT_EQ(count(server_.Posted(), target) - postsBefore, post ? 1 : 0) << "the form reached the server once";
    EXPECT_TRUE(LogHas(r.log, server_.Url(target))) << LogTail(40);
    EXPECT_EQ(RunJs(*browser_, "location.href").toString().toStdString(), server_.Url(target));
    EXPECT_EQ(RunJs(*browser_, "performance.getEntriesByType('navigation')[0].type").toString().toStdString(),
              r.navigation);
    EXPECT_EQ(completes(), 1) << "the host hears of the form's answer once";
    if (r.objects) {
      const std::string objects =
          RunJs(*browser_, "typeof Form + ' ' + typeof Orlath + ' ' + typeof external.CallFun").toString().toStdString();
      EXPECT_EQ(objects, "object object function");
      EXPECT_FALSE(LogHas("页面对象仍未应答", server_.Url(target))) << "their word came as they were put in";
      EXPECT_EQ(RunJs(*browser_, "Form.Set('data', 'row " + n + "') + ' ' + Form.Get('data')").toString().toStdString(),
                "True row " + n);
      EXPECT_EQ(RunJs(*browser_, "external.SyncCallFun('sum', 1, " + n + ")").toString().toStdString(),
                "sum=" + std::to_string(1 + row) + " \"quoted\"");
      // The asynchronous road too, over the page's channel.
      if (objects == "object object function") {
        RunJs(*browser_, "external.CallFun('ping" + n + "'); ''");
        EXPECT_TRUE(WaitWithEvents([&] { return host_.Find(weCallFun, "ping" + n) != nullptr; }));
      }
    } else {
      EXPECT_TRUE(LogHas("页面对象仍未应答", server_.Url(target))) << LogTail(40);
    }
    // The next load the host asks for ends after anything the view might
    // still have asked of the form's answer: nothing more reached the
    // server.
    watch.reset();
    Load(server_.Url("/order-start.html?after=" + n));
    EXPECT_EQ(count(server_.Received(), target) - requestsBefore, r.requests);
    EXPECT_EQ(count(server_.Posted(), target) - postsBefore, post ? 1 : 0);
  }
  SetLogEnabled(false);
}

// A view freed while the page objects' script it runs into a document
// still runs ends no load and calls the host no more: the engine answers
// that run as the page goes, inside the view's end. Staged with a posted
// answer that the engine makes without the page objects and whose own
// prompt, which that script takes for its word, waits for the server.
TEST_F(Browser, AViewFreedWhileItPutsThePageObjectsInEndsNoLoad) {
  InitFrameLog(fw_);
  SetLogEnabled(true);
  server_.Page("/held-start.html", "<html><body>start</body></html>");
  server_.Held("/held-word", "x", "text/plain");
  server_.FormPage("/held-order.html", R"(<html><body>order<script>
  var real = window.prompt;
  window.prompt = function (text, value) {
    var x = new XMLHttpRequest();
    x.open('GET', '/held-word', false);
    x.send();
    return real.call(window, text, value);
  };
</script></body></html>)");
  Load(server_.Url("/held-start.html"));
  auto& scripts = browser_->Page()->scripts();
  for (const auto& script : scripts.find("vl_page_objects")) scripts.remove(script);
  host_.events.clear();
  RunJs(*browser_, "var f = document.createElement('form'); f.method = 'post'; f.action = '/held-order.html';"
                   "document.body.appendChild(f); f.submit(); ''");
  const auto received = [&](const std::string& target) {
    const auto all = server_.Received();
    return std::find(all.begin(), all.end(), target) != all.end();
  };
  ASSERT_TRUE(WaitWithEvents([&] { return received("/held-word"); })) << LogTail(40);
  ASSERT_TRUE(LogHas("表单提交所得的页面不重新加载", "/held-order.html")) << LogTail(40);
  ASSERT_EQ(host_.Find(weDocumentComplete), nullptr) << "the load has not ended before the script ran";

  browser_.reset();
  EXPECT_EQ(host_.Find(weDocumentComplete), nullptr) << "a view that goes ends no load";
  server_.Release("/held-word");
  SetLogEnabled(false);
}

// The page's settings calls use the store the exports use: a JSON
// configuration loads its file at the page's first read, a page's write
// survives the next export read, an ini configuration reads its file; the
// network state is the off-line cache's.
TEST_F(Browser, PageSettingsShareTheStoreAndTheCachesNetState) {
  const fs::path dir = vltest::TempDir() / "page_settings";
  vltest::WriteFile(dir / "ProductJson.cfg", R"({"Main": {"greeting": "hello-json"}})");
  vltest::WriteFile(dir / "Written.cfg", R"({"Main": {"kept": "from-file"}})");
  vltest::WriteFile(dir / "Product.ini", "[Main]\ngreeting=hello-ini\n");
  auto& store = GetConfigsManage();
  ASSERT_TRUE(store.AppendConfig("PageJson", (dir / "ProductJson.cfg").string()));
  ASSERT_TRUE(store.AppendConfig("PageWritten", (dir / "Written.cfg").string()));
  ASSERT_TRUE(store.AppendConfig("PageIni", (dir / "Product.ini").string()));
  ResManage().FbCanConect = false;

  server_.Page("/settings.html", R"(<html><body><script>
  window.answers = [Orlath.GetControlParams('PageJson', 'MAIN', 'greeting', 'd'),
                    Orlath.GetControlParams('PageJson', 'Main', 'absent', 'd'),
                    Orlath.SetControlParams('PageWritten', 'Main', 'added', 'by-page'),
                    Orlath.GetControlParams('PageIni', 'Main', 'greeting', 'd'),
                    Orlath.SetControlParams('PageIni', 'Main', 'added', 'ini-page'),
                    Orlath.GetControlParams('PageUnknown', 'Main', 'greeting', 'd'),
                    Orlath.GetControlParams('Orlath', 'Net', 'State', 'x')];
</script></body></html>)");
  Load(server_.Url("/settings.html"));
  EXPECT_EQ(RunJs(*browser_, "JSON.stringify(window.answers)").toString().toStdString(),
            R"(["hello-json","d","1","hello-ini","1","","0"])");

  // What the exports read afterwards: the page's write and the file's value.
  TBaseConfigSection* written = store.GetConfig("PageWritten");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->GetParamsValue("Main", "added", "lost"), "by-page");
  EXPECT_EQ(written->GetParamsValue("Main", "kept", "lost"), "from-file");
  EXPECT_NE(vltest::ReadFile(dir / "Product.ini").find("added=ini-page"), std::string::npos);

  // The network comes back: the page sees it at its next call.
  ResManage().FbCanConect = true;
  EXPECT_EQ(RunJs(*browser_, "Orlath.GetControlParams('orlath', 'NET', 'state', 'x')").toString().toStdString(), "1");
}

TEST_F(Browser, UntrustedOriginsGetNoNativePower) {
  PageServer other;  // another port: another origin
  vltest::WriteFile(fw_ / "img.png", vltest::ReadFile(vltest::SourceDir() / "tests/Hostara/browser/BrowserTest.cpp"));
  const std::string probe = R"(<html><body><script>
  window.kinds = [typeof external.CallFun, typeof Orlath, typeof Form].join(',');
  var x = new XMLHttpRequest();
  try { x.open('GET', 'native://public//img.png', false); x.send(); window.xhr = 'status ' + x.status; }
  catch (e) { window.xhr = 'error'; }
  // A synchronous call with a made-up token.
  try { window.sync = String(prompt('\u0001vl-sync\u0001' + 'made-up', '1\nSyncCallFun\n0\n' + encodeURIComponent('[[4,"sum"],[0,1]]'))); }
  catch (e) { window.sync = 'error'; }
  window.img = 'pending';
  var i = new Image(); i.onload = function () { window.img = 'loaded'; }; i.onerror = function () { window.img = 'failed'; };
  i.src = 'native://public//img.png';
</script></body></html>)";
  other.Page("/probe.html", probe);
  server_.Page("/probe.html", probe);

  Load(other.Url("/probe.html"));
  EXPECT_EQ(RunJs(*browser_, "window.kinds").toString().toStdString(), "undefined,undefined,undefined");
  EXPECT_EQ(RunJs(*browser_, "window.xhr").toString().toStdString(), "error");
  EXPECT_EQ(RunJs(*browser_, "window.sync").toString().toStdString(), "null");
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.img").toString() != "pending"; }));
  EXPECT_EQ(RunJs(*browser_, "window.img").toString().toStdString(), "failed");
  EXPECT_GE(NativeSchemeHandler()->RefusedCount(), 2);
  EXPECT_EQ(host_.Find(weSyncCallFun), nullptr);

  // The same page from the trusted origin has the objects and reaches the
  // scheme (an image that is no picture fails to decode, but is served).
  Load(server_.Url("/probe.html"));
  EXPECT_EQ(RunJs(*browser_, "window.kinds").toString().toStdString(), "function,object,object");
  EXPECT_EQ(RunJs(*browser_, "window.xhr").toString().toStdString(), "status 200");
  EXPECT_EQ(RunJs(*browser_, "window.sync").toString().toStdString(), "null");  // not the view's token
}

TEST_F(Browser, PluginCallsThroughTheNativeScheme) {
  server_.Page("/plugin.html", R"(<html><body><script>
  // The page sees the plug-in's status and status text (the page objects
  // unpack the scheme's envelope).
  function ask(method) {
    var x = new XMLHttpRequest();
    x.open(method, 'native://public//Plug.dll/methods', false);
    try { x.send(); } catch (e) { return 'error'; }
    return x.status + ':' + x.statusText + ':' + x.responseText;
  }
  window.typed = ask('TypedI');
  window.missing = ask('NoSuchMethod');
  window.shown = null;
  window.showResult = function () { window.shown = Array.prototype.slice.call(arguments).join('|'); };
  ask('Call');
</script></body></html>)");
  Load(server_.Url("/plugin.html"));
  EXPECT_EQ(RunJs(*browser_, "window.typed").toString().toStdString(), "200:OK:42");
  EXPECT_EQ(RunJs(*browser_, "window.missing").toString().toStdString(), "404:[methods] not found [NoSuchMethod] method!:");
  // The plug-in's script call ran in the page through the view.
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.shown !== null").toBool(); }));
  EXPECT_EQ(RunJs(*browser_, "window.shown").toString().toStdString().substr(0, 7), "1|true|");
}

// Files past the 32-bit sizes reach the page whole: a plain request sees
// status 200, the file's size and its first bytes, a range request its
// last bytes with the full size. The engine reads the file from disk, so
// this process does not grow by it.
TEST_F(Browser, LargeFilesStreamFromDiskToThePagesOwnRequests) {
  server_.Page("/big.html", R"(<html><body><script>
  // The page's own requests (through the page objects, which ask for the
  // envelope): file answers come plain; bytes are read as they are.
  function raw(url) {
    var x = new XMLHttpRequest();
    x.open('GET', url);
    x.overrideMimeType('text/plain; charset=x-user-defined');
    return x;
  }
  window.probe = function (url, size) {
    var out = {}, first = raw(url), done = false;
    function finish() { window.result = JSON.stringify(out); }
    function tail() {
      var end = raw(url);
      end.setRequestHeader('Range', 'bytes=' + (size - 9) + '-');
      end.onloadend = function () {
        out.endStatus = end.status;
        out.range = end.getResponseHeader('Content-Range');
        out.tail = end.responseText;
        finish();
      };
      end.send();
    }
    // The first bytes are enough: the rest is not fetched.
    first.onprogress = function (e) {
      if (done || first.responseText.length < 9) return;
      done = true;
      out.status = first.status;
      out.total = e.lengthComputable ? e.total : -1;
      out.head = first.responseText.slice(0, 9);
      first.abort();
      tail();
    };
    first.onloadend = function () {
      if (done) return;
      done = true;
      out.status = first.status;
      out.total = first.responseText.length;
      out.head = first.responseText.slice(0, 9);
      tail();
    };
    first.send();
  };
  // Small answers, with the type they were given.
  window.small = function (url) {
    var x = new XMLHttpRequest();
    x.open('GET', url, false);
    x.send();
    return x.status + '|' + x.getResponseHeader('Content-Type') + '|' + x.responseText;
  };
  window.typed = function (url, type) {
    window.typedResult = null;
    var x = new XMLHttpRequest();
    x.open('GET', url);
    x.responseType = type;
    x.onloadend = function () {
      var r = x.response;
      window.typedResult = [x.status, x.responseType, type === 'arraybuffer' ? r.byteLength : JSON.stringify(r)].join('|');
    };
    x.send();
  };
</script></body></html>)");
  Load(server_.Url("/big.html"));
  // Small answers from a file (plain) and from memory (through the envelope).
  const std::string text = "line one\n\u4e2d\u6587 and more";
  vltest::WriteFile(fw_ / "small.txt", text);
  EXPECT_EQ(RunJs(*browser_, "small('native://public//small.txt')").toString().toStdString(),
            "200|text/plain|" + text);
  // {"a":1} as gzip -n writes it
  vltest::WriteFile(fw_ / "packed.gzjson", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56\x4a\x54\xb2\x32\xac\x05\x00\xaf\xac\x1b\x56\x07\x00\x00\x00", 27));
  EXPECT_EQ(RunJs(*browser_, "small('native://public//packed.gzjson')").toString().toStdString(),
            "200|application/json|{\"a\":1}");
  // The response type the page asked for, either way.
  struct TypedCase {
    const char* url;
    const char* type;
    std::string seen;
  };
  for (const TypedCase& c : {TypedCase{"native://public//small.txt", "arraybuffer", "200|arraybuffer|" + std::to_string(text.size())},
                             TypedCase{"native://public//packed.gzjson", "json", "200|json|{\"a\":1}"},
                             TypedCase{"native://public//packed.gzjson", "arraybuffer", "200|arraybuffer|7"}}) {
    RunJs(*browser_, std::string("typed('") + c.url + "', '" + c.type + "')");
    ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.typedResult !== null").toBool(); })) << c.url;
    EXPECT_EQ(RunJs(*browser_, "window.typedResult").toString().toStdString(), c.seen) << c.url << " " << c.type;
  }
  std::vector<vltest::LargeFileCase> sizes = {{"six-hundred-mib.bin", uint64_t{600} << 20}};
  sizes.insert(sizes.end(), std::begin(vltest::kPast32BitSizes), std::end(vltest::kPast32BitSizes));
  for (const vltest::LargeFileCase& c : sizes) {
    SCOPED_TRACE(c.name);
    vltest::WriteSparseFile(fw_ / c.name, c.size, "HEAD-MARK", "TAIL-MARK");
    const uint64_t before = vltest::PeakResidentKiB();
    RunJs(*browser_, "window.result = null; probe('native://public//" + std::string(c.name) + "', " +
                         std::to_string(c.size) + "); 0");
    ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.result !== null").toBool(); }));
    const auto seen = nlohmann::json::parse(RunJs(*browser_, "window.result").toString().toStdString());
    SCOPED_TRACE(seen.dump());
    auto textOf = [&](const char* key) { return seen[key].is_string() ? seen[key].get<std::string>() : "(none)"; };
    auto number = [&](const char* key) { return seen[key].is_number() ? seen[key].get<double>() : -1.0; };
    EXPECT_EQ(number("status"), 200);
    EXPECT_EQ(number("total"), static_cast<double>(c.size));
    EXPECT_EQ(textOf("head"), "HEAD-MARK");
    EXPECT_EQ(number("endStatus"), 206);
    EXPECT_EQ(textOf("range"), "bytes " + std::to_string(c.size - 9) + "-" + std::to_string(c.size - 1) + "/" +
                                 std::to_string(c.size));
    EXPECT_EQ(textOf("tail"), "TAIL-MARK");
    EXPECT_LT(vltest::PeakResidentKiB() - before, 512u * 1024u) << "KiB more at the peak";
    fs::remove(fw_ / c.name);
  }
}

TEST_F(Browser, NavigationCanBeCancelledByTheHost) {
  server_.Page("/start.html", "<html><body><a id='a' href='/forbidden.html'>x</a><a id='b' href='/next.html'>y</a></body></html>");
  server_.Page("/forbidden.html", "<html><body>forbidden</body></html>");
  server_.Page("/next.html", "<html><body>next</body></html>");
  Load(server_.Url("/start.html"));
  RunJs(*browser_, "document.getElementById('a').click()");
  ASSERT_TRUE(WaitWithEvents([&] { return host_.Find(weBeforeNavigate2) != nullptr; }));
  RunJs(*browser_, "document.getElementById('b').click()");
  ASSERT_TRUE(WaitWithEvents([&] { return browser_->Page()->url().toString().toStdString() == server_.Url("/next.html"); }));
  // The address changes when the document comes, before it is parsed.
  EXPECT_TRUE(WaitWithEvents([&] {
    return RunJs(*browser_, "document.readyState == 'complete' ? document.body.textContent : ''").toString().toStdString() ==
           "next";
  }));
  size_t asked = 0;
  for (const auto& e : host_.events) asked += e.id == weBeforeNavigate2 ? 1 : 0;
  EXPECT_EQ(asked, 2u);
}

}  // namespace

namespace {

TEST_F(Browser, FailedLoadsFallBackToTheOfflinePage) {
  vltest::WriteFile(fw_ / "offLine" / "OffLine.html", "<html><body>default offline</body></html>");
  vltest::WriteFile(fw_ / "mine.html", "<html><body>my offline</body></html>");
  vltest::WriteFile(fw_ / "host.html", "<html><body>host offline</body></html>");
  auto down = std::make_unique<PageServer>();
  const std::string address = down->Url("/gone.html");
  down->Stop();
  auto shownBody = [&] { return RunJs(*browser_, "document.body ? document.body.textContent : ''").toString(); };
  // The page is read once the off-line page's own load has ended, not by
  // scripts sent over and over while the engine's error page and then the
  // off-line page replace the page before: on a loaded machine one of those,
  // sent to a page on its way out, went unanswered for its whole bound.
  std::vector<QUrl> ended;
  QObject scope;  // the connection goes with this test
  QObject::connect(browser_.get(), &TMyBrowser::loadEnded, &scope, [&](bool ok, int) {
    if (ok) ended.push_back(browser_->Page()->url());
  });
  auto shownOnceLoaded = [&](const fs::path& page) {
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(page.string()));
    EXPECT_TRUE(WaitWithEvents([&] { return std::find(ended.begin(), ended.end(), url) != ended.end(); })) << page;
    return shownBody();
  };

  // The marker names the off-line page of this address.
  const auto firstAsked = std::chrono::steady_clock::now();
  browser_->setUrl(address + "#VL_OffLinePage=" + (fw_ / "mine.html").string());
  ASSERT_TRUE(WaitWithEvents([&] { return browser_->Offlined(); }));
  ASSERT_EQ(shownOnceLoaded(fw_ / "mine.html"), "my offline");
  const SeenEvent* failed = host_.Find(weLoadFailed);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->url, address);
  EXPECT_EQ(browser_->url(), address);

  // The host answers event 11 with its own page. The view takes the same
  // address again only once 300 ms have passed since it was asked for it
  // (a repeat within them is a double request): on a quick machine the
  // off-line page is there sooner.
  host_.replaceOffline = (fw_ / "host.html").string();
  const auto repeatAllowed = firstAsked + std::chrono::milliseconds(350);
  if (std::chrono::steady_clock::now() < repeatAllowed)
    vltest::HandleEventsFor(repeatAllowed - std::chrono::steady_clock::now());
  browser_->setUrl(address);
  ASSERT_EQ(shownOnceLoaded(fw_ / "host.html"), "host offline");

  // A page that loads shows no off-line page.
  server_.Page("/fine.html", "<html><body>fine</body></html>");
  host_.replaceOffline.clear();
  Load(server_.Url("/fine.html"));
  EXPECT_FALSE(browser_->Offlined());
  EXPECT_EQ(shownBody().toStdString(), "fine");
}

}  // namespace

namespace {

// Without an engine: the start-up rules and the application's icon.
TEST(EngineStartUp, SwitchesLocaleAndIcon) {
  const fs::path lib = vltest::TempDir() / "lib";
  fs::create_directories(lib);
  struct Case {
    const char* ini;  // config.ini, nullptr: none
    bool gpu;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"[system]\ndisable-gpu=0\n", false},
                        Case{"[system]\ndisable-gpu=1\n", true}, Case{"[other]\ndisable-gpu=0\n", true}}) {
    fs::remove(lib / "config.ini");
    if (c.ini) vltest::WriteFile(lib / "config.ini", c.ini);
    EXPECT_EQ(ReadGpuSetting(lib), c.gpu) << (c.ini ? c.ini : "(none)");
  }
  vltest::WriteFile(lib / "config.ini", "[system]\ndisable-gpu=0\n");
  EXPECT_EQ(EngineArguments(AddEngineSwitches(lib, "127.0.0.1:3128", 0)),
            (std::vector<std::string>{"--disable-gpu", "--proxy-server=127.0.0.1:3128"}));
  // The debugging port opens only when the manifest asks for one.
  EXPECT_EQ(EngineArguments(AddEngineSwitches(vltest::TempDir() / "none", "", 9222)),
            (std::vector<std::string>{"--remote-debugging-port=9222"}));
  EXPECT_TRUE(EngineArguments(AddEngineSwitches(vltest::TempDir() / "none", "", -1)).empty());
  EXPECT_EQ(EngineLocale("简体中文"), "zh-CN");
  EXPECT_EQ(EngineLocale("English"), "");

  EnsureApp();
  EXPECT_FALSE(GetSystemLanguageName().empty());
  const fs::path program = vltest::TempDir() / "prog" / "host";
  fs::create_directories(program.parent_path());
  QImage icon(16, 16, QImage::Format_ARGB32);
  icon.fill(Qt::red);
  // Relative names are taken from the parent of the program's folder, also
  // in their Windows form; a file only beside the program is not found.
  const fs::path top = program.parent_path().parent_path();
  fs::create_directories(top / "img");
  ASSERT_TRUE(icon.save(QString::fromStdString((top / "img" / "app-icon.png").string())));
  ASSERT_TRUE(icon.save(QString::fromStdString((program.parent_path() / "beside.png").string())));
  vltest::WriteFile(top / "bad-icon.png", "not a picture");
  QApplication::setWindowIcon(QIcon());
  EXPECT_TRUE(SetApplicationIcon("img/app-icon.png", program));
  EXPECT_FALSE(QApplication::windowIcon().isNull());
  QApplication::setWindowIcon(QIcon());
  EXPECT_TRUE(SetApplicationIcon("img\\app-icon.png", program));
  EXPECT_FALSE(QApplication::windowIcon().isNull());
  EXPECT_TRUE(SetApplicationIcon((top / "img" / "app-icon.png").string(), program));
  EXPECT_FALSE(SetApplicationIcon("beside.png", program));
  EXPECT_FALSE(SetApplicationIcon("a", program));
  EXPECT_FALSE(SetApplicationIcon("missing.png", program));
  EXPECT_FALSE(SetApplicationIcon("bad-icon.png", program));
}

// The running engine's language follows the system's: this program runs
// itself with a Chinese and an English environment; the child starts the
// engine and writes the profile's language and the page's first language.
TEST(EngineStartUp, EngineLanguageFollowsTheSystem) {
  if (const char* out = std::getenv("VL_LOCALE_CHILD_OUT")) {
    EnsureApp();
    const fs::path fw = vltest::TempDir() / "fw";
    fs::create_directories(fw);
    ASSERT_TRUE(InitCefCore(TEngineSetup{{}, {}, fw, fw}));
    QWidget window;
    TMyBrowser view(&window);
    PageServer server;
    server.Page("/lang.html", "<html><body>lang</body></html>");
    bool ended = false;
    QObject::connect(&view, &TMyBrowser::loadEnded, [&](bool, int) { ended = true; });
    view.setUrl(server.Url("/lang.html"));
    ASSERT_TRUE(WaitWithEvents([&] { return ended; }));
    vltest::WriteFile(out, QWebEngineProfile::defaultProfile()->httpAcceptLanguage().toStdString() + "|" +
                               RunJs(view, "navigator.languages[0]").toString().toStdString());
    return;
  }
  struct Case {
    const char* lang;
    bool chinese;
  };
  for (const Case& c : {Case{"zh_CN.UTF-8", true}, Case{"en_US.UTF-8", false}}) {
    const fs::path out = vltest::TempDir() / (std::string("lang-") + c.lang);
    platform::Command child;
    child.program = vltest::BinDir() / "hostara_browser_tests";
    child.args = {"--gtest_filter=EngineStartUp.EngineLanguageFollowsTheSystem"};
    child.env = {std::string("LANG=") + c.lang, std::string("LC_ALL=") + c.lang, std::string("LANGUAGE="),
                 "VL_LOCALE_CHILD_OUT=" + out.string()};
    const platform::RunResult r = platform::RunAndWait(child, vltest::kHangBound);
    ASSERT_FALSE(r.error || r.timedOut) << c.lang;
    EXPECT_EQ(r.exitCode, 0) << c.lang;
    const std::string got = vltest::ReadFile(out);
    if (c.chinese) {
      EXPECT_EQ(got, "zh-CN|zh-CN");
    } else {
      EXPECT_EQ(got.find("zh"), std::string::npos) << got;
      EXPECT_FALSE(got.empty());
    }
  }
}

}  // namespace

namespace {

TEST_F(Browser, UrlCommandsOfTrustedPages) {
  const std::string page = R"(<html><body><script>
  window.go = function (u) { var a = document.createElement('a'); a.href = u; document.body.appendChild(a); a.click(); };
  window.loads = (window.sessionStorage.loads = String(Number(window.sessionStorage.loads || 0) + 1));
</script></body></html>)";
  server_.Page("/cmd.html", page);
  PageServer other;
  other.Page("/cmd.html", page);
  Load(server_.Url("/cmd.html"));

  RunJs(*browser_, "go('vorelta://SetParams/UserName?Zhang San=1')");
  const fs::path ini = TMyBrowser::UserConfigFile();
  EXPECT_EQ(ini, fw_.parent_path() / "AppComs" / "Main" / "UserConfig.ini");
  ASSERT_TRUE(WaitWithEvents([&] { return fs::exists(ini); }));
  EXPECT_NE(vltest::ReadFile(ini).find("UserName=Zhang San=1"), std::string::npos) << vltest::ReadFile(ini);
  EXPECT_NE(vltest::ReadFile(ini).find("[SysCofig]"), std::string::npos);

  RunJs(*browser_, "go('VORELTA://close')");
  ASSERT_TRUE(WaitWithEvents([&] { return host_.closes == 1; }));
  // The command was no navigation: the page is still there.
  EXPECT_EQ(browser_->Page()->url().toString().toStdString(), server_.Url("/cmd.html"));

  RunJs(*browser_, "go('vorelta://refresh')");
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.loads").toString() == "2"; }));

  // An untrusted page's commands do nothing.
  Load(other.Url("/cmd.html"));
  RunJs(*browser_, "go('vorelta://SetParams/Other?x')");
  RunJs(*browser_, "go('vorelta://Close')");
  // A trusted page's command after them shows they have been seen.
  Load(server_.Url("/cmd.html"));
  RunJs(*browser_, "go('vorelta://SetParams/After?y')");
  ASSERT_TRUE(WaitWithEvents([&] { return vltest::ReadFile(ini).find("After=y") != std::string::npos; }));
  EXPECT_EQ(vltest::ReadFile(ini).find("Other"), std::string::npos);
  EXPECT_EQ(host_.closes, 1);
}


// OpenApp, OpenQpbrowser and the OpenApp command start a real program with
// the parameter text split by the command-line rules: quoted blanks stay in
// one argument, nothing goes through a shell.
TEST_F(Browser, ProgramsStartWithTheirParameterTextSplitIntoArguments) {
  const fs::path lib = vltest::TempDir() / "progs";
  fs::create_directories(lib);
  // Each program writes its arguments, one a line, then renames the file so
  // that the test sees it whole.
  const std::string body =
      "#!/bin/sh\n: > \"$0.tmp\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$0.tmp\"; done\n"
      "mv \"$0.tmp\" \"$0.out\"\n";
  for (const char* name : {"echoargs", "QPBrowser", "cmdargs"}) {
    vltest::WriteFile(lib / name, body);
    fs::permissions(lib / name, fs::perms::owner_all, fs::perm_options::add);
  }
  TOrlathEnv env = TOrlathEnv::FromProcess();
  const TOrlathEnv saved = env;
  env.libraryFolder = lib;
  ResetOrlath(env);
  server_.Page("/apps.html", R"(<html><body><script>
  window.go = function (u) { var a = document.createElement('a'); a.href = u; document.body.appendChild(a); a.click(); };
</script></body></html>)");
  Load(server_.Url("/apps.html"));

  auto waitOut = [&](const char* name) {
    const fs::path out = lib / (std::string(name) + ".out");
    EXPECT_TRUE(WaitWithEvents([&] { return fs::exists(out); })) << name;
    return vltest::ReadFile(out);
  };
  // A bare name found in the framework's folder; quotes group, a backslash
  // before a quote escapes it, a tab separates.
  EXPECT_EQ(RunJs(*browser_, R"(Orlath.OpenApp('echoargs', '-a one -b "two words"	"say \\"hi\\""'))")
                .toString()
                .toStdString(),
            "true");
  EXPECT_EQ(waitOut("echoargs"), "[-a]\n[one]\n[-b]\n[two words]\n[say \"hi\"]\n");

  // The framework program gets its three-parameter start.
  EXPECT_EQ(RunJs(*browser_, "external.OpenQpbrowser('http://h/p?a=1', false, 'extra')").toString().toStdString(),
            "true");
  EXPECT_EQ(waitOut("QPBrowser"), "[CEF]\n[http://h/p?a=1]\n[show;extra]\n");

  // The page's command: file and parameters split at the first blank, the
  // parameters split again into arguments.
  RunJs(*browser_, "go('vorelta://OpenApp/" + (lib / "cmdargs").string() + "%20-x%20one%20two%20$HOME')");
  EXPECT_EQ(waitOut("cmdargs"), "[-x]\n[one]\n[two]\n[$HOME]\n");

  ResetOrlath(saved);
}

}  // namespace

namespace {

TEST_F(Browser, PopupsAndDownloads) {
  server_.Page("/pop.html", "<html><body>pop</body></html>");
  Load(server_.Url("/pop.html"));
  // Event 2 decides: cancelled, replaced, or opened as asked.
  RunJs(*browser_, "window.open('/cancel.html')");
  RunJs(*browser_, "window.open('/swap.html')");
  RunJs(*browser_, "window.open('/plain.html', 'named')");
  ASSERT_TRUE(WaitWithEvents([&] { return host_.opened.size() == 2; }));
  EXPECT_EQ(host_.opened[0], "http://swapped/");
  EXPECT_EQ(host_.opened[1], server_.Url("/plain.html"));
  size_t asked = 0;
  for (const auto& e : host_.events) asked += e.id == weNewWindow2 ? 1 : 0;
  EXPECT_EQ(asked, 3u);
  // Opening in the view itself when the window's pages stay in it.
  host_.openState = 0;
  RunJs(*browser_, "window.open('/self.html')");
  ASSERT_TRUE(WaitWithEvents([&] { return browser_->Page()->url().toString().endsWith("/self.html"); }));
  EXPECT_EQ(host_.opened.size(), 2u);

  // A download lands in the download folder under the suggested base name.
  const fs::path downloads = vltest::TempDir() / "downloads";
  TMyBrowser::SetDownloadFolder(downloads);
  server_.Download("/files/a.zip", std::string(4 << 20, 'z'), "../../evil/a.zip");
  QString saved;
  bool ok = false;
  QObject::connect(browser_.get(), &TMyBrowser::downloadEnded, [&](const QString& path, bool done) {
    saved = path;
    ok = done;
  });
  browser_->OpenUrl(server_.Url("/files/a.zip"));
  ASSERT_TRUE(WaitWithEvents([&] { return !saved.isEmpty(); }));
  EXPECT_TRUE(ok);
  EXPECT_EQ(saved.toStdString(), (downloads / "a.zip").string());
  EXPECT_EQ(fs::file_size(downloads / "a.zip"), 4u << 20);
  // The gauge reached the whole and its panel went away.
  EXPECT_EQ(browser_->DownloadProgress(), 100);
  EXPECT_FALSE(browser_->DownloadProgressVisible());
  EXPECT_FALSE(fs::exists(vltest::TempDir() / "evil"));
}

}  // namespace

namespace {

TEST_F(Browser, ContextMenuFromTheManifest) {
  EXPECT_EQ(std::unique_ptr<QMenu>(browser_->BuildContextMenu()), nullptr);  // no entries, no menu
  GetOrlath().ControlParams.lstPopupMenus = {"刷新=1001", "分隔线", "复制链接=77", "bad=x"};
  std::unique_ptr<QMenu> menu(browser_->BuildContextMenu());
  ASSERT_NE(menu, nullptr);
  const auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(actions[0]->text().toStdString(), "刷新");
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text().toStdString(), "复制链接");
  actions[2]->trigger();
  actions[3]->trigger();
  std::vector<int32_t> clicks;
  for (const auto& e : host_.events) {
    if (e.id == wePopupMenuClick) clicks.push_back(e.callerNo);
  }
  EXPECT_EQ(clicks, (std::vector<int32_t>{77, 0}));
  // 1001 reloads the page.
  server_.Page("/menu.html", "<html><body><script>window.loads = (window.sessionStorage.n = String(Number(window.sessionStorage.n || 0) + 1));</script></body></html>");
  Load(server_.Url("/menu.html"));
  actions[0]->trigger();
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.loads").toString() == "2"; }));
  GetOrlath().ControlParams.lstPopupMenus.clear();
}

}  // namespace

namespace {

// Pascal page scripts: captured from a trusted page (with the engine's
// cookies), compiled and run at load end, and reached by the page calls.
TEST_F(Browser, PageScriptsRunAtLoadEndAndServePageCalls) {
  // The scripts are served only with the session cookie the engine holds.
  server_.PageSettingCookie("/login.html", "<html><body>in</body></html>", "sid=s3cret; Path=/");
  Load(server_.Url("/login.html"));
  ASSERT_TRUE(WaitWithEvents([&] { return CookieHeaderFor(server_.Url("/ps/lib.pas")) == "sid=s3cret"; }));
  const std::string lib = R"(
procedure Sum(input, output: TVoreltaParams);
var total: Double;
begin
  total := input.GetV(0) + input.GetV(1) + input.GetV(2);
  output.AddV(total);
  output.AddV(input.Count = 4);
  output.AddV('last=' + input.GetV(3));
  output.AddV(input.Count);
end;
procedure Mark(s: String);
begin
  ExcuteJavaScript('document.getElementById(''d'').textContent = ''' + s + ''';');
end;)";
  server_.TextForCookie("/ps/lib.pas", lib, "sid=s3cret");
  server_.TextForCookie("/ps/MainScript.PAS", "begin Mark('changed by pascal'); end.", "sid=s3cret");
  server_.Status("/ps/gone.pas", 404, "");
  const std::string page = R"(<html><body><div id="d">before</div>
<script src="/ps/lib.pas"></script><script src="/ps/MainScript.PAS"></script><script src="/ps/gone.pas"></script>
</body></html>)";
  server_.Page("/ps/page.html", page);
  Load(server_.Url("/ps/page.html"));

  // mainscript ran at load end and changed the page.
  ASSERT_TRUE(WaitWithEvents(
      [&] { return RunJs(*browser_, "document.getElementById('d').textContent").toString() == "changed by pascal"; }));
  WaitWithEvents([] { return false; }, std::chrono::milliseconds(300));  // a pause to paint for the picture; no check
  SaveShot(host_.window, "browser_page_script");
  const auto records = browser_->PageScripts();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].url, server_.Url("/ps/lib.pas"));
  EXPECT_TRUE(records[0].finished);
  EXPECT_TRUE(records[1].finished);
  EXPECT_FALSE(records[2].finished);  // 404: logged and left out
  EXPECT_EQ(browser_->GetIncludeScript(false), lib + "\r\n");

  // CallScript: the page's values in, the procedure's typed values out to
  // the callback (which is also passed, by its name).
  RunJs(*browser_, "external.CallScript('Sum', 1, 2, 3.5, function (a, b, c, d) { window.sum = [a, b, c, d]; })");
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.sum !== undefined").toBool(); }));
  EXPECT_EQ(RunJs(*browser_, "JSON.stringify(window.sum)").toString().toStdString(), R"([6.5,true,"last=AnonymFun",4])");

  // RunScript: synchronous, in a fresh host with the page's scripts but
  // mainscript included before it.
  struct RunCase {
    const char* script;
    const char* answer;  // the start of the answer text
  };
  for (const RunCase& c : {RunCase{"begin if 1 = 2 then Mark('x'); end.", R"({"paramTypes":[1,4],"paramValues":[true,""]})"},
                           RunCase{"begin Nope; end.", R"({"paramTypes":[1,4],"paramValues":[false,"[Error])"}}) {
    const std::string got =
        RunJs(*browser_, "external.RunScript(" + nlohmann::json(c.script).dump() + ")").toString().toStdString();
    EXPECT_EQ(got.substr(0, std::strlen(c.answer)), c.answer) << c.script;
  }

  // LoadScript replaces the view host's script; its answer goes to the callback.
  struct LoadCase {
    const char* script;
    const char* answer;
  };
  for (const LoadCase& c : {LoadCase{"begin ExcuteJavaScript('window.ran = 1'); end.", "[true,\"\"]"},
                            LoadCase{"begin ExcuteJavaScript( end.", "[false,"}}) {
    RunJs(*browser_, "window.loadAnswer = null; external.LoadScript(" + nlohmann::json(c.script).dump() +
                         ", function (ok, msg) { window.loadAnswer = [ok, msg]; })");
    ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.loadAnswer !== null").toBool(); })) << c.script;
    EXPECT_EQ(RunJs(*browser_, "JSON.stringify(window.loadAnswer)").toString().toStdString().substr(0, std::strlen(c.answer)),
              c.answer);
  }
  EXPECT_EQ(RunJs(*browser_, "window.ran").toInt(), 1);
  EXPECT_NE(RunJs(*browser_, "window.loadAnswer[1]").toString().toStdString().find("编译有错误！"), std::string::npos);

  // A link to a page without scripts: the last page's scripts are gone and
  // its main script does not run on the new page.
  server_.Page("/ps/plain.html", R"(<html><body><div id="d">plain</div></body></html>)");
  {
    bool ended = false;
    auto c = QObject::connect(browser_.get(), &TMyBrowser::loadEnded, [&](bool, int) { ended = true; });
    RunJs(*browser_, "var a = document.createElement('a'); a.href = '/ps/plain.html'; document.body.appendChild(a); a.click();");
    ASSERT_TRUE(WaitWithEvents([&] { return ended; }));
    QObject::disconnect(c);
  }
  EXPECT_EQ(browser_->Page()->url().toString().toStdString(), server_.Url("/ps/plain.html"));
  EXPECT_TRUE(browser_->PageScripts().empty());
  EXPECT_EQ(RunJs(*browser_, "document.getElementById('d').textContent").toString().toStdString(), "plain");
  EXPECT_EQ(browser_->GetIncludeScript(false), "");

  // An untrusted page's page scripts are neither fetched nor run.
  PageServer other;
  other.Page("/ps/page.html", page);
  other.Page("/ps/lib.pas", lib);
  other.Page("/ps/MainScript.PAS", "begin Mark('untrusted ran'); end.");
  Load(other.Url("/ps/page.html"));
  EXPECT_TRUE(browser_->PageScripts().empty());
  EXPECT_EQ(RunJs(*browser_, "document.getElementById('d').textContent").toString().toStdString(), "before");
}

// The bridge from script values to the typed answer of a page.
TEST(ScriptAnswer, ValuesOfEveryKind) {
  using pascalscript::Value;
  pascalscript::TVoreltaParams out;
  for (const Value& v : {Value::Bool(true), Value::Int(-7), Value::Float(0.25), Value::Str("文字\"q"), Value(), Value::Null()}) {
    out.AddV(v);
  }
  EXPECT_EQ(ScriptAnswerText(out),
            R"({"paramTypes":[1,0,3,4,4,4],"paramValues":[true,-7,0.25,"文字\"q","",""]})");
  out.AddV(Value::Agg(std::make_shared<pascalscript::Aggregate>()));
  EXPECT_THROW(ScriptAnswerText(out), std::runtime_error);
  EXPECT_EQ(ScriptAnswerText(pascalscript::TVoreltaParams()), R"({"paramTypes":[],"paramValues":[]})");
}

}  // namespace

namespace {

// `vlnative` through a page support script of the kind the product ships:
// its requests to the plug-in get the whole answer as an envelope, which the
// page objects unpack, so the page sees the plug-in's status, status text,
// headers and body, synchronously and asynchronously.
TEST_F(Browser, VlnativeSeesThePluginsAnswerUnpacked) {
  fs::copy_file(vltest::BinDir() / "libNativeTestPlugin.so", fw_ / "libVLNative.so");
  vltest::WriteFile(fw_ / "public" / "ajax.js", R"(
window.nrequire = function (url) {
  var x = new XMLHttpRequest();
  x.open('nrequire', url, false);
  x.send();
  var api = { url: url, status: x.status, type: x.getResponseHeader('content-type'), script: x.responseText };
  api.call = function (verb, headers, type, done) {
    var y = new XMLHttpRequest();
    y.open(verb, url + '/methods', !!done);
    Object.keys(headers || {}).forEach(function (k) { y.setRequestHeader(k, headers[k]); });
    function result() {
      var body = type === 'json' ? JSON.stringify(y.response) : type === 'arraybuffer' ? y.response.byteLength : y.responseText;
      return [y.status, y.statusText, y.getResponseHeader('Content-Type'), body].join('|');
    }
    try {
      if (type) y.responseType = type;
      if (done) { y.onload = function () { done(result()); }; y.onerror = function () { done('error'); }; }
      y.send();
      return done ? undefined : result();
    } catch (e) { return 'ERR ' + e; }
  };
  return api;
};)");
  server_.Page("/vln.html", "<html><body>vlnative</body></html>");
  Load(server_.Url("/vln.html"));

  EXPECT_EQ(RunJs(*browser_, "typeof vlapp").toString().toStdString(), "undefined");  // no web-login module here
  EXPECT_EQ(RunJs(*browser_, "[vlnative.url, vlnative.status, vlnative.type].join('|')").toString().toStdString(),
            "native://public//VLNative.dll|200|application/javascript");
  EXPECT_EQ(RunJs(*browser_, "vlnative.script").toString().toStdString(),
            "window.vlnative = {url: 'native://public//VLNative.dll'};");
  struct Case {
    std::string call;
    std::string seen;  // status|status text|content type|body
  };
  const std::vector<Case> sync = {
      {"'Header', {x: 'v 1'}", "200|OK|text/plain|v 1"},
      {"'NoSuchMethod'", "404|[methods] not found [NoSuchMethod] method!|application/nativecode|"},
      {"'Throw'", "500|server error: plugin [" + (fw_ / "libVLNative.so").string() +
                      "] load resource failed:boom|application/nativecode|"},
      // Response types other than text need an asynchronous request.
      {"'TypedJSON', {}, 'json'", "ERR InvalidAccessError"},
  };
  for (const Case& c : sync) {
    EXPECT_EQ(RunJs(*browser_, "vlnative.call(" + c.call + ")").toString().toStdString().substr(0, c.seen.size()),
              c.seen)
        << c.call;
  }
  const std::vector<Case> async = {
      {"'NotFound', {}, ''", "404|[methods] not found!|application/nativecode|"},
      {"'TypedJSON', {}, 'json'", "200|OK|application/json|{\"a\":1}"},
      {"'TypedI', {}, 'arraybuffer'", "200|OK|application/integer|2"},
  };
  for (const Case& c : async) {
    RunJs(*browser_, "window.got = null; vlnative.call(" + c.call + ", function (r) { window.got = r; })");
    ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.got !== null").toBool(); })) << c.call;
    EXPECT_EQ(RunJs(*browser_, "window.got").toString().toStdString(), c.seen) << c.call;
  }
  // The http://native// form reaches the same plug-in, unpacked.
  EXPECT_EQ(RunJs(*browser_, R"((function () { var x = new XMLHttpRequest();
      x.open('TypedI', 'http://native//public//VLNative.dll/methods', false); x.send();
      return x.status + ':' + x.responseText + ':' + x.getAllResponseHeaders(); })())")
                .toString()
                .toStdString()
                .substr(0, 7),
            "200:42:");
  // Element loads get the plain body; a failed answer fails them.
  RunJs(*browser_, "window.img = 'pending'; var i = new Image(); i.onload = function () { window.img = 'loaded'; };"
                   "i.onerror = function () { window.img = 'failed'; }; i.src = 'native://public//VLNative.dll/methods';");
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.img").toString() != "pending"; }));
  EXPECT_EQ(RunJs(*browser_, "window.img").toString().toStdString(), "failed");
}

}  // namespace

namespace {

// Library commands run script the library answers; chat links go to the
// external browser program, never as navigations or pop-ups.
TEST_F(Browser, LibraryCommandsAndChatLinks) {
  server_.Page("/dll.html", R"(<html><body><h1 id="h">start</h1><script>
  window.go = function (u) { var a = document.createElement('a'); a.href = u; document.body.appendChild(a); a.click(); };
</script></body></html>)");
  Load(server_.Url("/dll.html"));
  auto heading = [&] { return RunJs(*browser_, "document.getElementById('h').textContent").toString().toStdString(); };
  struct Case {
    const char* command;
    const char* heading;  // after the command (and a marker command after it)
  };
  for (const Case& c : {Case{"vorelta://DLL/BrowserDllCommand.dll/Hello/a/ b%20c /", "a,b c"},
                        Case{"VORELTA://dll/BrowserDllCommand.dll/Empty/x", "mark"},
                        Case{"vorelta://DLL/BrowserDllCommand.dll/No/x", "mark"},
                        Case{"vorelta://DLL/BrowserDllCommand.dll/Absent/x", "mark"},
                        Case{"vorelta://DLL/BrowserDllCommand.dll", "mark"},
                        Case{"vorelta://DLL/../bin/BrowserDllCommand.dll/Hello/x", "mark"},
                        Case{"vorelta://DLL/..%2Fbin%2FBrowserDllCommand.dll/Hello/x", "mark"},
                        Case{"vorelta://DLL/bin%5CBrowserDllCommand.dll/Hello/x", "mark"}}) {
    RunJs(*browser_, "document.getElementById('h').textContent = 'mark'");
    RunJs(*browser_, std::string("go(") + nlohmann::json(c.command).dump() + ")");
    // A command known to change the page runs after it, so the page has seen both.
    RunJs(*browser_, "go('vorelta://DLL/BrowserDllCommand.dll/Hello/done')");
    ASSERT_TRUE(WaitWithEvents([&] { return heading() == "done"; })) << c.command;
    EXPECT_EQ(browser_->Page()->url().toString().toStdString(), server_.Url("/dll.html"));
  }
  RunJs(*browser_, "go('vorelta://DLL/BrowserDllCommand.dll/Hello/a/ b%20c /')");
  ASSERT_TRUE(WaitWithEvents([&] { return heading() == "a,b c"; }));

  // Chat links: the external browser program gets the address as its one argument.
  const fs::path seen = UseRecordingExternalBrowser("chat");
  TMyBrowser::SetChatWebHost("Chat.Example.Test");
  RunJs(*browser_, "go('tencent://message/?uin=1;touch /tmp/x')");
  RunJs(*browser_, "window.open('http://chat.example.test/room?id=2')");
  WaitWithEvents([&] { return fs::exists(seen) && vltest::ReadFile(seen).size() > 40; });
  ASSERT_TRUE(fs::exists(seen));
  const std::string lines = vltest::ReadFile(seen);  // two programs: either order
  EXPECT_EQ(lines.size(), std::string("tencent://message/?uin=1;touch /tmp/x\nhttp://chat.example.test/room?id=2\n").size());
  EXPECT_NE(lines.find("tencent://message/?uin=1;touch /tmp/x\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("http://chat.example.test/room?id=2\n"), std::string::npos) << lines;
  EXPECT_TRUE(host_.opened.empty());
  EXPECT_EQ(host_.Find(weNewWindow2), nullptr);
  EXPECT_EQ(browser_->Page()->url().toString().toStdString(), server_.Url("/dll.html"));
  TMyBrowser::SetExternalBrowser({});
  TMyBrowser::SetChatWebHost({});
}

}  // namespace

namespace {

// Links the page hands elsewhere (a command, a chat link of either kind, a
// download) end aborted: the page, what was typed into it and its page
// scripts stay; there is no second load end and no failure. A chat-host
// link in a sub-frame leaves the frame's page.
TEST_F(Browser, CommandChatAndDownloadLinksLeaveThePageItsTextAndItsScripts) {
  vltest::WriteFile(fw_ / "offLine" / "OffLine.html", "<html><body>offline</body></html>");
  const fs::path seen = UseRecordingExternalBrowser("keep-chat");
  TMyBrowser::SetChatWebHost("chat.example.test");
  TMyBrowser::SetDownloadFolder(vltest::TempDir() / "keep-downloads");
  server_.Page("/keep/lib.pas", "procedure LibProc;\nbegin\nend;");
  server_.Download("/keep/file.zip", std::string(64 << 10, 'z'), "file.zip");
  server_.Page("/keep/inner.html", R"(<html><body><p id="p">inner</p><script>
  window.go = function (u) { var a = document.createElement('a'); a.href = u; document.body.appendChild(a); a.click(); };
</script></body></html>)");
  server_.Page("/keep/page.html", R"(<html><body><input id="t"><iframe id="f" src="/keep/inner.html"></iframe>
<script src="/keep/lib.pas"></script><script>
  window.go = function (u) { var a = document.createElement('a'); a.href = u; document.body.appendChild(a); a.click(); };
</script></body></html>)");
  Load(server_.Url("/keep/page.html"));
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "document.getElementById('f').contentWindow.go !== undefined").toBool(); }));
  RunJs(*browser_, "document.getElementById('t').value = 'typed by hand'");
  const std::string ran = R"({"paramTypes":[1,4],"paramValues":[true,""]})";
  auto runLib = [&] { return RunJs(*browser_, "external.RunScript('begin LibProc; end.')").toString().toStdString(); };
  ASSERT_EQ(runLib(), ran);
  auto count = [&](int32_t id) {
    return std::count_if(host_.events.begin(), host_.events.end(), [&](const SeenEvent& e) { return e.id == id; });
  };
  const auto loadEnds = count(weDocumentComplete);
  int ends = 0;  // loads the engine reports ended, however
  QObject::connect(browser_->Page(), &QWebEnginePage::loadingChanged, browser_.get(), [&](const QWebEngineLoadingInfo& i) {
    if (i.status() != QWebEngineLoadingInfo::LoadStartedStatus) ++ends;
  });
  bool downloaded = false;
  QObject::connect(browser_.get(), &TMyBrowser::downloadEnded, [&](const QString&, bool ok) { downloaded = ok; });
  const fs::path ini = TMyBrowser::UserConfigFile();
  struct Case {
    const char* name;
    std::string link;
    std::function<bool()> acted;
    bool asksHost = false;  // event 5 before it goes
  };
  const Case cases[] = {
      {"command", "vorelta://SetParams/KeepPage?1",
       [&] { return fs::exists(ini) && vltest::ReadFile(ini).find("KeepPage=1") != std::string::npos; }},
      {"chat scheme", "tencent://message/?uin=7",
       [&] { return fs::exists(seen) && vltest::ReadFile(seen).find("tencent://message/?uin=7\n") != std::string::npos; }},
      {"chat host", "http://chat.example.test/room?id=1",
       [&] { return fs::exists(seen) && vltest::ReadFile(seen).find("chat.example.test/room?id=1\n") != std::string::npos; }},
      {"download", server_.Url("/keep/file.zip"), [&] { return downloaded; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = ends;
    const auto asked = count(weBeforeNavigate2);
    RunJs(*browser_, "go(" + nlohmann::json(c.link).dump() + ")");
    ASSERT_TRUE(WaitWithEvents(c.acted));
    ASSERT_TRUE(WaitWithEvents([&] { return ends > before; })) << "the engine ends the link's load";
    // Queued work after the load's end (the off-line page) has run by now.
    EXPECT_EQ(RunJs(*browser_, "document.getElementById('t').value").toString().toStdString(), "typed by hand");
    EXPECT_EQ(browser_->Page()->url().toString().toStdString(), server_.Url("/keep/page.html"));
    EXPECT_EQ(runLib(), ran);
    EXPECT_EQ(browser_->PageScripts().size(), 1u);
    EXPECT_EQ(count(weDocumentComplete), loadEnds) << "no second load end";
    EXPECT_EQ(count(weLoadFailed), 0) << "no failure";
    EXPECT_FALSE(browser_->Offlined());
    // A link handed elsewhere is cancelled: the host is not asked about it,
    // nor ever about an address of the command scheme.
    if (!c.asksHost) {
      EXPECT_EQ(count(weBeforeNavigate2), asked);
    }
    for (const SeenEvent& e : host_.events) {
      EXPECT_EQ(platform::LowerCase(e.url).rfind("vorelta:", 0), std::string::npos) << e.id << " " << e.url;
    }
  }

  // In the sub-frame: the chat link goes out and the frame keeps its page
  // (a blocked navigation would show the engine's error page there soon
  // after).
  RunJs(*browser_, "document.getElementById('f').contentWindow.go('http://chat.example.test/room?id=3')");
  ASSERT_TRUE(WaitWithEvents(
      [&] { return vltest::ReadFile(seen).find("chat.example.test/room?id=3\n") != std::string::npos; }));
  auto framePage = [&] {
    return RunJs(*browser_, "(function () { try { return document.getElementById('f').contentDocument.getElementById('p')"
                            ".textContent; } catch (e) { return 'gone'; } })()")
        .toString()
        .toStdString();
  };
  // A short look: nothing must happen to the frame.
  EXPECT_FALSE(WaitWithEvents([&] { return framePage() != "inner"; }, std::chrono::seconds(3))) << framePage();

  // A real link still ends the page: its scripts go with it.
  server_.Page("/keep/next.html", "<html><body>next</body></html>");
  RunJs(*browser_, "go('/keep/next.html')");
  ASSERT_TRUE(WaitWithEvents([&] { return count(weDocumentComplete) == loadEnds + 1; }));
  EXPECT_EQ(browser_->Page()->url().toString().toStdString(), server_.Url("/keep/next.html"));
  EXPECT_TRUE(browser_->PageScripts().empty());
  TMyBrowser::SetExternalBrowser({});
  TMyBrowser::SetChatWebHost({});
}

TEST(SourceCheck, CloudNotFoundRetriesAndEmptyPagesFail) {
  TMyBrowser::SetCloudStorageAddress("Cloud.Example.Test");
  const std::string pad(60, ' ');
  struct Case {
    std::string source;
    int32_t kind;
  };
  for (const Case& c : {Case{"<html><head></head><body></body></html>", 2},
                        Case{"<html><body></body></html>" + pad, 0},  // longer than 50
                        Case{"<html><body>x</body></html>", 0},
                        Case{"<html><a href=\"https://cloud.example.test/f\"></a><div class=\"error-404\">" + pad, 3},
                        Case{"<html><a href=\"https://cloud.example.test\"></a><div class=\"error-404\">" + pad, 0},
                        Case{"<html><a href=\"https://cloud.example.test/f\"></a><div class=\"error-500\">" + pad, 0},
                        Case{pad + std::string(500, 'x') + "https://cloud.example.test/ class=\"error-404\">", 0}}) {
    EXPECT_EQ(TMyBrowser::SourceCheck(c.source), c.kind) << c.source;
  }
  TMyBrowser::SetCloudStorageAddress({});
  EXPECT_EQ(TMyBrowser::SourceCheck("<html><a href=\"https://cloud.example.test/f\"></a><div class=\"error-404\">" + pad), 0);
}

// What a product leaves to configuration comes from the framework's
// config.ini, section [system]; a missing key keeps today's value.
TEST(FrameworkSettings, ChatCloudBrowserAndScriptBudgetFromConfigIni) {
  const fs::path lib = vltest::TempDir() / "settings-lib";
  fs::create_directories(lib);
  const fs::path seen = vltest::TempDir() / "settings-chat.txt";
  const fs::path browser = vltest::TempDir() / "settings-browser.sh";
  vltest::WriteFile(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen.string() + ".part' && mv '" + seen.string() +
                                 ".part' '" + seen.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  vltest::WriteFile(lib / "config.ini", "[system]\ndisable-gpu=1\nChatWebHost=Chat.Settings.Test\n"
                                        "CloudStorageAddress=Cloud.Settings.Test\nExternalBrowser=" +
                                            browser.string() + "\nPageScriptTimeLimit=1500\n");
  ApplyFrameworkSettings(lib);
  EXPECT_TRUE(TMyBrowser::IsChatLink("http://chat.settings.test/room"));
  EXPECT_FALSE(TMyBrowser::IsChatLink("http://other.test/room"));
  const std::string pad(60, ' ');
  EXPECT_EQ(TMyBrowser::SourceCheck("<a href=\"https://cloud.settings.test/f\"></a><div class=\"error-404\">" + pad), 3);
  EXPECT_EQ(pascalscript::PageScriptTimeLimit(), std::chrono::milliseconds(1500));
  ASSERT_TRUE(TMyBrowser::OpenChatLink("http://chat.settings.test/room?id=7"));
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(seen); }, vltest::kHangBound));
  EXPECT_EQ(vltest::ReadFile(seen), "http://chat.settings.test/room?id=7\n");

  // Without the keys (and without a file) the values stay; a bad budget is
  // the default one.
  vltest::WriteFile(lib / "config.ini", "[system]\nPageScriptTimeLimit=-5\n");
  ApplyFrameworkSettings(lib);
  EXPECT_TRUE(TMyBrowser::IsChatLink("http://chat.settings.test/room"));
  EXPECT_EQ(pascalscript::PageScriptTimeLimit(), pascalscript::kDefaultPageScriptTimeLimit);
  ApplyFrameworkSettings(vltest::TempDir() / "no-such-lib");
  EXPECT_EQ(pascalscript::PageScriptTimeLimit(), pascalscript::kDefaultPageScriptTimeLimit);

  TMyBrowser::SetChatWebHost({});
  TMyBrowser::SetCloudStorageAddress({});
  TMyBrowser::SetExternalBrowser({});
}

TEST(DownloadAddress, ExtensionsAndTextFiles) {
  struct Case {
    const char* address;
    bool download;
    bool text;
  };
  for (const Case& c : {Case{"http://h/a/NOTES.TXT", true, true}, Case{" http://h/b.zip ", true, false},
                        Case{"http://h/c.pdf", false, false}, Case{"http://h/d.XlSx", true, false},
                        Case{"a.ini", true, false}, Case{".txt", false, false}, Case{"http://h/txt", false, false},
                        Case{"http://h/x.tx", false, false}}) {
    EXPECT_EQ(TMyBrowser::IsDownloadAddress(c.address), c.download) << c.address;
    EXPECT_EQ(TMyBrowser::IsTextFileAddress(c.address), c.text) << c.address;
  }
}

// Pop-ups to download addresses open no window: a text file is saved where
// the user says (asked before replacing a file), other files download; the
// page-source check turns an empty page into the off-line page.
TEST_F(Browser, TextFilesDownloadsAndTheSourceCheck) {
  server_.Page("/p.html", "<html><body>pop</body></html>");
  server_.Page("/files/NOTES.TXT", "line 1\nline 2\r\nline 3");
  server_.Download("/files/b.zip", "zip bytes", "b.zip");
  Load(server_.Url("/p.html"));
  const fs::path target = vltest::TempDir() / "saved" / "notes.txt";
  fs::create_directories(target.parent_path());
  std::vector<std::string> proposed, asked;
  bool replace = false;
  TMyBrowser::SetSaveDialog([&](const std::string& name) -> std::optional<fs::path> {
    proposed.push_back(name);
    return target;
  });
  TMyBrowser::SetOverwriteQuestion([&](const std::string& text, const std::string& caption) {
    asked.push_back(caption + ":" + text);
    return replace;
  });
  RunJs(*browser_, "window.open('/files/NOTES.TXT')");
  ASSERT_TRUE(WaitWithEvents([&] { return fs::exists(target); }));
  EXPECT_EQ(vltest::ReadFile(target), "line 1\r\nline 2\r\nline 3\r\n");
  EXPECT_EQ(proposed, std::vector<std::string>{"NOTES.TXT"});
  EXPECT_EQ(browser_->CurrentTextUrl(), server_.Url("/files/NOTES.TXT"));
  // An existing file is replaced only when the user agrees.
  vltest::WriteFile(target, "mine");
  EXPECT_FALSE(browser_->SaveTextFile());
  EXPECT_EQ(vltest::ReadFile(target), "mine");
  replace = true;
  EXPECT_TRUE(browser_->SaveTextFile());
  EXPECT_EQ(vltest::ReadFile(target), "line 1\r\nline 2\r\nline 3\r\n");
  EXPECT_EQ(asked, (std::vector<std::string>(2, "提示:您要保存的文件已经存在，是否复盖？")));

  // Another download address downloads; a .pdf is an ordinary pop-up.
  const fs::path downloads = vltest::TempDir() / "downloads";
  TMyBrowser::SetDownloadFolder(downloads);
  QString saved;
  QObject::connect(browser_.get(), &TMyBrowser::downloadEnded, [&](const QString& path, bool) { saved = path; });
  RunJs(*browser_, "window.open('/files/b.zip')");
  ASSERT_TRUE(WaitWithEvents([&] { return !saved.isEmpty(); }));
  EXPECT_EQ(vltest::ReadFile(downloads / "b.zip"), "zip bytes");
  RunJs(*browser_, "window.open('/files/c.pdf')");
  ASSERT_TRUE(WaitWithEvents([&] { return host_.opened.size() == 1; }));
  EXPECT_EQ(host_.opened[0], server_.Url("/files/c.pdf"));
  TMyBrowser::SetSaveDialog({});
  TMyBrowser::SetOverwriteQuestion({});

  // Kind 4 on an empty page: the page failed, event 11 and the off-line page.
  vltest::WriteFile(fw_ / "offLine" / "OffLine.html", "<html><body>default offline</body></html>");
  server_.Page("/empty.html", "");
  Load(server_.Url("/empty.html"));
  // Read once the off-line page's own load has ended, not by scripts sent
  // to the page it replaces.
  bool offlineLoaded = false;
  const QUrl offlinePage = QUrl::fromLocalFile(QString::fromStdString((fw_ / "offLine" / "OffLine.html").string()));
  QObject scope;  // the connection goes with this test
  QObject::connect(browser_.get(), &TMyBrowser::loadEnded, &scope, [&](bool ok, int) {
    offlineLoaded = offlineLoaded || (ok && browser_->Page()->url() == offlinePage);
  });
  browser_->ShowOfflinePage(4);
  ASSERT_TRUE(WaitWithEvents([&] { return browser_->Offlined(); }));
  EXPECT_NE(host_.Find(weLoadFailed), nullptr);
  ASSERT_TRUE(WaitWithEvents([&] { return offlineLoaded; }));
  EXPECT_EQ(RunJs(*browser_, "document.body ? document.body.textContent : ''").toString().toStdString(), "default offline");
  // Kind 4 on a page with content and kind 5 change nothing.
  server_.Page("/full.html", "<html><body>full</body></html>");
  Load(server_.Url("/full.html"));
  browser_->ShowOfflinePage(4);
  browser_->ShowOfflinePage(5);
  EXPECT_FALSE(browser_->Offlined());
  QApplication::processEvents();
  EXPECT_EQ(RunJs(*browser_, "document.body.textContent").toString().toStdString(), "full");
}

// The page's alert, confirm and file chooser and the view's save dialog for
// an offered text file are the view's own dialogs, over its window: what
// the user answers reaches the page (or the file); a cancel answers
// "cancelled". (The same dialogs going with a window that closes while
// they are open: WindowDialogs in the windows' tests.)
TEST_F(Browser, ThePagesDialogsAndTheSaveDialogAnswerAsTheUserDoes) {
  server_.Page("/dialogs.html",
               "<html><body><input type='file' id='f' multiple "
               "style='position:fixed;left:0;top:0;width:100%;height:100%'><script>window.picked = null;"
               "document.getElementById('f').onchange = function (e) { window.picked = "
               "Array.prototype.map.call(e.target.files, function (x) { return x.name; }).join(','); };"
               "</script></body></html>");
  server_.Page("/files/offer.txt", "a\nb");
  Load(server_.Url("/dialogs.html"));
  const fs::path folder = vltest::TempDir() / "dialogs";
  fs::create_directories(folder);
  vltest::WriteFile(folder / "one.txt", "1");
  vltest::WriteFile(folder / "two.txt", "2");
  const fs::path saved = folder / "saved.txt";

  // Each dialog over the window as it shows: what it is, then the answer.
  struct Seen {
    std::string kind, title, text;
  };
  std::vector<Seen> seen;
  std::function<void(QDialog&)> answer;
  QTimer answerer;
  answerer.setInterval(20);
  QObject::connect(&answerer, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(w);
      if (dialog == nullptr || !dialog->isVisible() || dialog->parentWidget() == nullptr ||
          dialog->parentWidget()->window() != &host_.window) {
        continue;
      }
      Seen s{dialog->objectName().toStdString(), dialog->windowTitle().toStdString(), {}};
      if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        s.text = box->text().toStdString();
        if (box->textFormat() != Qt::PlainText) s.text += " (not plain text)";
      }
      seen.push_back(s);
      answer(*dialog);
    }
  });
  answerer.start();
  auto press = [](QMessageBox::StandardButton button) {
    return [button](QDialog& d) { static_cast<QMessageBox&>(d).button(button)->click(); };
  };
  // Typed into the name field as a person would (selectFile leaves alone a
  // field that has the focus), several names quoted.
  auto pick = [](std::vector<fs::path> files) {
    return [files](QDialog& d) {
      auto& dialog = static_cast<QFileDialog&>(d);
      dialog.setDirectory(QString::fromStdString(files[0].parent_path().string()));
      QString names;
      for (const auto& f : files) {
        const QString name = QString::fromStdString(f.filename().string());
        names += files.size() == 1 ? name : "\"" + name + "\" ";
      }
      auto* field = dialog.findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(field, nullptr);
      field->setText(names.trimmed());
      d.accept();  // the file dialog's own check of the choice runs
    };
  };
  auto cancel = [](QDialog& d) { d.reject(); };
  // Titled as the engine's own dialogs are, with the asking page's origin.
  const std::string origin = "Javascript %1 - " + server_.Url("/");

  struct Row {
    const char* script;
    std::function<void(QDialog&)> answer;
    const char* pageGets;
    const char* kind;
    const char* title;
    const char* text;
  };
  const Row rows[] = {
      {"String(alert('<b>hi</b>'))", press(QMessageBox::Ok), "undefined", "PageMessageBox", "Alert", "<b>hi</b>"},
      {"String(confirm('sure?'))", press(QMessageBox::Ok), "true", "PageMessageBox", "Confirm", "sure?"},
      {"String(confirm('sure?'))", press(QMessageBox::Cancel), "false", "PageMessageBox", "Confirm", "sure?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    seen.clear();
    answer = row.answer;
    EXPECT_EQ(RunJs(*browser_, row.script).toString().toStdString(), row.pageGets);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, row.kind);
    EXPECT_EQ(seen[0].title, QString::fromStdString(origin).arg(row.title).toStdString());
    EXPECT_EQ(seen[0].text, row.text);
  }

  // The file chooser of the page's input, at the user's click.
  struct Pick {
    std::function<void(QDialog&)> answer;
    const char* pageGets;
  };
  for (const Pick& p : {Pick{cancel, "null"}, Pick{pick({folder / "one.txt", folder / "two.txt"}), "one.txt,two.txt"}}) {
    SCOPED_TRACE(p.pageGets);
    seen.clear();
    answer = p.answer;
    // Until the page takes the click as the user's, it opens nothing.
    auto lastClick = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    ASSERT_TRUE(WaitWithEvents([&] {
      if (seen.empty() && std::chrono::steady_clock::now() - lastClick > std::chrono::milliseconds(500)) {
        lastClick = std::chrono::steady_clock::now();
        ClickPage(*browser_);
      }
      return !seen.empty();
    }));
    EXPECT_EQ(seen[0].kind, "PageFileDialog");
    EXPECT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "String(window.picked)").toString().toStdString() == p.pageGets; }))
        << RunJs(*browser_, "String(window.picked)").toString().toStdString();
  }

  // The real save dialog of an offered text file (no stand-in): cancelled,
  // nothing is saved; a place chosen, the lines are saved there.
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "saved" : "cancelled");
    seen.clear();
    answer = accept ? std::function<void(QDialog&)>(pick({saved})) : std::function<void(QDialog&)>(cancel);
    RunJs(*browser_, "window.open('/files/offer.txt')");
    ASSERT_TRUE(WaitWithEvents([&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].kind, "TextFileSaveDialog");
    if (accept) {
      ASSERT_TRUE(WaitWithEvents([&] { return fs::exists(saved); }));
      EXPECT_EQ(vltest::ReadFile(saved), "a\r\nb\r\n");
    } else {
      vltest::HandleEventsFor(std::chrono::milliseconds(300));
      EXPECT_FALSE(fs::exists(saved));
    }
  }
  // A place that cannot be written, also not by root: the user names a
  // file inside a plain file, as if it were a folder. The user is told over
  // the view, with the file and the reason.
  {
    SCOPED_TRACE("unwritable place");
    vltest::WriteFile(folder / "plain.txt", "plain");
    const fs::path unwritable = folder / "plain.txt" / "saved.txt";
    seen.clear();
    bool told = false;
    answer = [&](QDialog& d) {
      if (qobject_cast<QMessageBox*>(&d) != nullptr) {
        told = true;
        return press(QMessageBox::Ok)(d);
      }
      auto& dialog = static_cast<QFileDialog&>(d);
      dialog.setDirectory(QString::fromStdString(folder.string()));
      auto* field = dialog.findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(field, nullptr);
      field->setText("plain.txt/saved.txt");
      d.accept();
    };
    RunJs(*browser_, "window.open('/files/offer.txt')");
    ASSERT_TRUE(WaitWithEvents([&] { return told; }));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, "TextFileSaveDialog");
    EXPECT_EQ(seen[1].kind, "TextFileSaveError");
    const std::string text = seen[1].text;
    EXPECT_NE(text.find(unwritable.string()), std::string::npos) << text;
    // The reason follows the file's name on a line of its own.
    const size_t reason = text.find('\n');
    ASSERT_NE(reason, std::string::npos) << text;
    EXPECT_FALSE(text.substr(reason + 1).empty()) << text;
    EXPECT_EQ(vltest::ReadFile(folder / "plain.txt"), "plain");
  }

  // The question before a page the user worked in is left: the engine asks
  // it as a confirm of the page's. Cancelled, the page stays.
  server_.Page("/left.html", "<html><body>left</body></html>");
  RunJs(*browser_, "window.addEventListener('beforeunload', function (e) { e.preventDefault(); e.returnValue = ''; });"
                   "window.stays = 1");
  for (const bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "left" : "stays");
    seen.clear();
    answer = press(leave ? QMessageBox::Ok : QMessageBox::Cancel);
    RunJs(*browser_, "location.href = '/left.html'");
    ASSERT_TRUE(WaitWithEvents([&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].kind, "PageMessageBox");
    EXPECT_EQ(seen[0].title, QString::fromStdString(origin).arg("Confirm").toStdString());
    if (leave) {
      EXPECT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "document.body.textContent").toString() == "left"; }));
    } else {
      vltest::HandleEventsFor(std::chrono::milliseconds(300));
      EXPECT_EQ(RunJs(*browser_, "String(window.stays)").toString().toStdString(), "1");
    }
  }
}

}  // namespace

namespace {

// A pre-buffered load tells its page OnLoadEnd() once resources have been
// quiet for the idle threshold; an ordinary load does not.
TEST_F(Browser, PreBufferedLoadsCallOnLoadEndWhenQuiet) {
  TMyBrowser::SetPreBufferIdleThreshold(300);
  server_.Page("/pre.html", "<html><body><script>window.ended = 0; function OnLoadEnd() { window.ended++; }</script></body></html>");
  browser_->SetCanPreLoad(true);
  Load(server_.Url("/pre.html"));
  EXPECT_FALSE(browser_->CanPreLoad());  // one load only
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.ended").toInt() == 1; }));
  // Activity restarts the wait; the page is told once. Both looks are short
  // (past the idle threshold): nothing must happen.
  browser_->NoteResourceActivity();
  WaitWithEvents([] { return false; }, std::chrono::milliseconds(700));
  EXPECT_EQ(RunJs(*browser_, "window.ended").toInt(), 1);

  Load(server_.Url("/pre.html"));
  WaitWithEvents([] { return false; }, std::chrono::milliseconds(700));
  EXPECT_EQ(RunJs(*browser_, "window.ended").toInt(), 0);
  TMyBrowser::SetPreBufferIdleThreshold(1000);
}

// The notification reads the cache's counter and wait: when the cache finds
// the start page failed (no request counted, 100 ms wait) the view goes to
// its off-line page at once, however many requests the process made before.
TEST_F(Browser, PreBufferedLoadGoesOfflineWhenTheCacheCountsNoRequest) {
  TMyBrowser::SetPreBufferIdleThreshold(60000);
  // (No icon request after the load: it would count.)
  server_.Page("/start.html", "<html><head><link rel=\"icon\" href=\"data:,\"></head><body><script>window.ended = 0; function OnLoadEnd() { window.ended++; }</script></body></html>");
  browser_->SetCanPreLoad(true);
  Load(server_.Url("/start.html"));
  EXPECT_GT(ResManage().FiRequestCnt.load(), 0);  // the page's own request
  // What the cache does when the start page fails.
  ResManage().FiRequestCnt = 0;
  ResManage().FiLoadEndWait = 100;
  ASSERT_TRUE(WaitWithEvents([&] { return host_.Find(weLoadFailed) != nullptr; }));
  EXPECT_EQ(host_.Find(weLoadFailed)->url, server_.Url("/start.html"));
  EXPECT_EQ(RunJs(*browser_, "window.ended").toInt(), 0);
  TMyBrowser::SetPreBufferIdleThreshold(1000);
}

}  // namespace

namespace {

// A page helper of the kind the product ships beside its pages: `Ajax` sends
// a plug-in verb as a synchronous request and converts the answer by its
// type; `ajaxWrapFunc` names a page function the plug-in calls back.
const char* const kPageHelper = R"(
(function () {
  var next = 0;
  window.ajaxWrapFunc = function (f) {
    if (typeof f !== 'function') return f;
    var name = '__vlcb' + (++next);
    window[name] = f;
    return name;
  };
  function convert(x) {
    var type = (x.getResponseHeader('Content-Type') || '').split(';')[0];
    var t = x.responseText;
    if (type === 'application/boolean') return t === 'true';
    if (type === 'application/integer' || type === 'application/float') return Number(t);
    if (type === 'application/json') return t ? JSON.parse(t) : null;
    return t;
  }
  window.Ajax = function (url) {
    return { requestSync: function (verb, body, headers) {
      var x = new XMLHttpRequest();
      x.open(verb, url, false);
      Object.keys(headers || {}).forEach(function (k) {
        x.setRequestHeader(k, encodeURIComponent(String(headers[k])));
      });
      x.send(body || null);
      return x.status >= 200 && x.status <= 299 ? convert(x) : 'HTTP ' + x.status + ' ' + x.statusText;
    } };
  };
  window.nrequire = function (url) {
    var x = new XMLHttpRequest();
    x.open('nrequire', url, false);
    x.send();
    return (0, eval)(x.responseText);
  };
})();)";

}  // namespace

// The real plug-in in a page: `vlnative` comes from libVLNative.so, its verbs
// answer synchronously, and its callbacks reach page functions, also from a
// background download.
TEST_F(Browser, RealPluginInAPage) {
  fs::copy_file(vltest::BinDir() / "libVLNative.so", fw_ / "libVLNative.so");
  vltest::WriteFile(fw_ / "public" / "ajax.js", kPageHelper);
  const std::string bytes(300000, 'd');
  server_.Download("/file.bin", bytes, "file.bin");
  server_.Page("/real.html", "<html><body>real plug-in</body></html>");
  Load(server_.Url("/real.html"));
  auto js = [&](const std::string& script) { return RunJs(*browser_, script).toString().toStdString(); };

  EXPECT_EQ(js("vlnative.version"), "1.0.004");
  EXPECT_EQ(js("JSON.stringify(vlnative.getUrlParams('http://h/p?a=1&b=x%20y&c=%E4%B8%AD'))"),
            R"({"a":"1","b":"x y","c":"中"})");
  EXPECT_EQ(js("vlnative.memStore.set('a.b', {x: 1, s: '中'}); JSON.stringify(vlnative.memStore.get('a.b'))"),
            R"({"x":1,"s":"中"})");
  EXPECT_EQ(js("vlnative.memStore.set('n', 5); String(vlnative.memStore.get('n'))"), "5");
  EXPECT_EQ(js("vlnative.memStore.clear('n'); String(vlnative.memStore.get('n'))"), "undefined");

  // A script enciphered with the plug-in's script key runs and hands its
  // value to the page's callback.
  const std::string hex =
      qpupdate::EncryptToHexText("function () { return {sum: 6 * 7}; }", "vorelta.Jq8*Wn2!Yc6pLx4d", false, 0);
  EXPECT_EQ(js("window.evalGot = null; String(vlnative.evalEncryptScript('" + hex +
               "', function (v) { window.evalGot = JSON.stringify(v); }))"),
            "true");
  ASSERT_TRUE(WaitWithEvents([&] { return js("String(window.evalGot)") != "null"; }));
  EXPECT_EQ(js("window.evalGot"), R"({"sum":42})");

  // A download on the plug-in's worker: progress and completion come back to
  // page functions; the file holds the server's bytes.
  const fs::path target = vltest::TempDir() / "down" / "file.bin";
  fs::create_directories(target.parent_path());
  js("window.progress = 0; window.done = null; vlnative.download(" + nlohmann::json(server_.Url("/file.bin")).dump() +
     ", " + nlohmann::json(target.string()).dump() +
     ", '', function (r) { window.progress++; }, function (r) { window.done = JSON.stringify(r); })");
  ASSERT_TRUE(WaitWithEvents([&] { return js("String(window.done)") != "null"; })) << "the download did not end";
  const auto done = nlohmann::json::parse(js("window.done"));
  EXPECT_EQ(done.value("step", ""), "complete");
  EXPECT_EQ(done.value("success", false), true);
  EXPECT_EQ(done.value("totalSize", 0), 300000);
  EXPECT_GE(std::stoi(js("String(window.progress)")), 1);
  EXPECT_EQ(vltest::ReadFile(target), bytes);
}

namespace {

// What a frame may try: each helper answers at once; its effect, if any,
// shows in the user configuration, the external browser's record, the
// answer of the `native` scheme or the view's page scripts.
const char* kFrameHelpers = R"(
function command(k) { var f = document.createElement('iframe'); document.body.appendChild(f); f.src = 'vorelta://SetParams/' + k + '?1'; return 'sent'; }
function selfCommand(k) { location.href = 'VORELTA://SetParams/' + k + '?1'; return 'sent'; }
function chat(k) { var a = document.createElement('a'); a.href = 'tencent://message/?uin=' + k; document.body.appendChild(a); a.click(); return 'sent'; }
function chatFrame(k) { var f = document.createElement('iframe'); document.body.appendChild(f); f.src = 'http://chat.example.test/frame?id=' + k; return 'sent'; }
function chatPopup(k) { window.open('http://chat.example.test/room?id=' + k); return 'sent'; }
function nativeFile() { var x = new XMLHttpRequest(); try { x.open('GET', 'native://public//img.png', false); x.send(); return 'status ' + x.status; } catch (e) { return 'error'; } }
function pas(base, k) { var s = document.createElement('script'); s.src = base + '/' + k + '.pas'; document.head.appendChild(s); return 'sent'; }
function program(path) { var f = document.createElement('iframe'); document.body.appendChild(f); f.src = 'vorelta://OpenApp//usr/bin/touch%20' + path; return 'sent'; }
function popupCommand(k) { window.open('vorelta://SetParams/' + k + '?1'); return 'sent'; }
function popupProgram(path) { window.open('vorelta://OpenApp//usr/bin/touch%20' + path); return 'sent'; }
function metaCommand(k) { var m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=vorelta://SetParams/' + k + '?1'; document.head.appendChild(m); return 'sent'; }
function formCommand(k) { var f = document.createElement('form'); f.action = 'vorelta://SetParams/' + k + '?1'; var i = document.createElement('input'); i.name = 'x'; i.value = '1'; f.appendChild(i); document.body.appendChild(f); f.submit(); return 'sent'; }
// A child frame without an origin: a data: page, or a sandboxed srcdoc page
// (scripts only), both this frame's page without CHILD.
function child(id, kind) {
  var f = document.createElement('iframe'); f.id = id;
  if (kind === 'data') f.src = 'data:text/html,' + encodeURIComponent(CHILD);
  else { f.setAttribute('sandbox', 'allow-scripts'); f.srcdoc = CHILD; }
  document.body.appendChild(f); return 'sent';
}
)";

TEST_F(Browser, OnlyTrustedFramesRunCommandsChatLinksNativeRequestsAndPageScripts) {
  PageServer other;  // another port: another origin
  vltest::WriteFile(fw_ / "img.png", "abc");
  const fs::path seen = vltest::TempDir() / "frame-chat.txt";
  const fs::path program = vltest::TempDir() / "frame-browser.sh";
  vltest::WriteFile(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + seen.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  TMyBrowser::SetExternalBrowser(program);
  TMyBrowser::SetChatWebHost("chat.example.test");
  // Refusals are logged as the request is seen: an untrusted frame's try
  // is waited for there, whichever process its frame runs in.
  InitFrameLog(fw_);
  SetLogEnabled(true);
  // Pop-ups open in the window itself (open mode 0).
  host_.openState = OSInSelf;
  // A frame does what its parent posts and answers with the result; it
  // passes messages to and from its child frames.
  const std::string core = std::string("<html><head></head><body><script>") + kFrameHelpers + R"(
  window.addEventListener('message', function (e) {
    var d = e.data;
    if (e.source !== parent) { parent.postMessage(d, '*'); return; }
    if (d.via) { document.getElementById(d.via).contentWindow.postMessage({key: d.key, code: d.code}, '*'); return; }
    var r; try { r = String(eval(d.code)); } catch (err) { r = 'thrown'; }
    parent.postMessage({key: d.key, result: r}, '*');
  });
  parent.postMessage({ready: true}, '*');
</script></body></html>)";
  std::string childText = nlohmann::json(core).dump();
  for (size_t at; (at = childText.find("</")) != std::string::npos;) childText.replace(at, 2, "<\\/");
  const std::string frame = core + "<script>var CHILD = " + childText + ";</script>";
  other.Page("/frame.html", frame);
  server_.Page("/frame.html", frame);
  // The page listens before its frames exist: a frame may load and say it
  // is ready while the page is still being parsed.
  server_.Page("/top.html", std::string("<html><body><script>") + kFrameHelpers + R"(
  window.results = {}; window.ready = 0;
  window.addEventListener('message', function (e) {
    if (e.data.ready) window.ready++; else window.results[e.data.key] = e.data.result;
  });
  window.inFrame = function (id, key, code, via) {
    document.getElementById(id).contentWindow.postMessage({key: key, code: code, via: via}, '*');
  };
</script><iframe id='u' src=')" + other.Url("/frame.html") +
                                "'></iframe><iframe id='t' src='/frame.html'></iframe></body></html>");
  for (const char* k : {"PasU", "PasT", "PasM", "PasD", "PasS"}) server_.Page(std::string("/") + k + ".pas", "begin end.");
  Load(server_.Url("/top.html"));
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.ready").toInt() == 2; }));

  struct Where {
    const char* frame;  // "u": the other origin's frame, "t": the page's own origin, "": the main frame
    const char* key;
    bool trusted;
    const char* via = "";  // a child frame of `frame`: "d" a data: page, "s" a sandboxed srcdoc page
    bool popups = true;    // whether the frame may open pop-ups at all
  };
  const Where wheres[] = {{"u", "U", false},           {"t", "T", true}, {"", "M", true},
                          {"u", "D", false, "d"}, {"u", "S", false, "s", false}};
  const std::string base = server_.Url("");
  auto run = [&](const Where& w, const std::string& name, const std::string& code) {
    if (*w.frame == '\0') return RunJs(*browser_, code).toString().toStdString();
    const std::string key = std::string(w.key) + name;
    RunJs(*browser_, "inFrame('" + std::string(w.frame) + "', '" + key + "', " + nlohmann::json(code).dump() + ", '" +
                         w.via + "')");
    std::string result;
    EXPECT_TRUE(WaitWithEvents([&] {
      result = RunJs(*browser_, "window.results['" + key + "'] || ''").toString().toStdString();
      return !result.empty();
    })) << key;
    return result;
  };
  // The children without an origin, made by the other origin's frame.
  int frames = 2;
  for (const Where& w : wheres) {
    if (*w.via == '\0') continue;
    EXPECT_EQ(run({"u", "make", false}, w.via, std::string("child('") + w.via + "', '" + (*w.via == 'd' ? "data" : "sandbox") + "')"),
              "sent");
    ++frames;
    ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.ready").toInt() == frames; })) << w.via;
  }
  const fs::path ini = TMyBrowser::UserConfigFile();
  auto iniText = [&] { return fs::exists(ini) ? vltest::ReadFile(ini) : std::string(); };
  auto chatText = [&] { return fs::exists(seen) ? vltest::ReadFile(seen) : std::string(); };
  auto captured = [&](const std::string& k) {
    for (const auto& r : browser_->PageScripts()) {
      if (r.url == server_.Url("/" + k + ".pas")) return true;
    }
    return false;
  };
  // Whether the log has the refusal of a request naming `k`.
  auto refused = [&](const std::string& k) {
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(LogFolder(), ec)) {
      std::istringstream lines(vltest::ReadFile(file.path()));
      for (std::string line; std::getline(lines, line);) {
        if (line.find("被拒绝") != std::string::npos && line.find(k) != std::string::npos) return true;
      }
    }
    return false;
  };
  auto ranProgram = [&](const std::string& k) {
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(LogFolder(), ec)) {
      if (vltest::ReadFile(file.path()).find("vorelta://OpenApp ... :/usr/bin/touch:" + (vltest::TempDir() / ("PWNED_" + k)).string()) !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  };
  auto pwned = [&](const std::string& k) { return (vltest::TempDir() / ("PWNED_" + k)).string(); };
  // The view's token, as a frame that learnt it would put it into a
  // synchronous call of its own.
  const std::string token = TokenOf(*browser_);
  ASSERT_FALSE(token.empty());
  int sumArg = 100;
  for (const Where& w : wheres) {
    const std::string k = w.key;
    SCOPED_TRACE(k);
    // A `native` request: served to a trusted frame; the scheme refuses
    // the others (it never reaches a plug-in).
    const int refusedBefore = NativeSchemeHandler()->RefusedCount();
    EXPECT_EQ(run(w, "native", "nativeFile()"), w.trusted ? "status 200" : "error");
    EXPECT_EQ(NativeSchemeHandler()->RefusedCount() > refusedBefore, !w.trusted);
    // A synchronous call: answered for a trusted frame only; the host never
    // hears of the other one.
    const int a = ++sumArg;
    const std::string answer = run(w, "sync", SumPrompt(token, a, 1));
    if (w.trusted) {
      const auto parsed = nlohmann::json::parse(answer, nullptr, false);
      EXPECT_TRUE(parsed.is_object() && parsed.value("ok", false)) << answer;
      EXPECT_EQ(parsed.is_object() ? parsed.value("answer", "") : "", "sum=" + std::to_string(a + 1) + " \"quoted\"");
    } else {
      EXPECT_EQ(answer, "null");
    }
    EXPECT_EQ(SawSum(host_.events, a), w.trusted);
    run(w, "cmd", "command('Cmd" + k + "')");
    run(w, "chat", "chat('Chat" + k + "')");
    run(w, "chatFrame", "chatFrame('Frame" + k + "')");
    run(w, "popup", "chatPopup('Pop" + k + "')");
    run(w, "pas", "pas('" + base + "', 'Pas" + k + "')");
    run(w, "program", "program('" + pwned("Prog" + k) + "')");
    run(w, "popupCommand", "popupCommand('WinSet" + k + "')");
    run(w, "popupProgram", "popupProgram('" + pwned("WinExe" + k) + "')");
    if (w.trusted) {
      EXPECT_TRUE(WaitWithEvents([&] {
        const std::string t = iniText();
        return t.find("Cmd" + k + "=1") != std::string::npos && t.find("WinSet" + k + "=1") != std::string::npos;
      })) << iniText();
      EXPECT_TRUE(WaitWithEvents([&] {
        const std::string t = chatText();
        return t.find("uin=Chat" + k + "\n") != std::string::npos && t.find("id=Frame" + k + "\n") != std::string::npos &&
               t.find("id=Pop" + k + "\n") != std::string::npos;
      })) << chatText();
      EXPECT_TRUE(WaitWithEvents([&] { return captured("Pas" + k); }));
      EXPECT_TRUE(WaitWithEvents([&] { return fs::exists(pwned("Prog" + k)) && fs::exists(pwned("WinExe" + k)); }));
    } else {
      std::vector<std::string> tries = {"Cmd" + k, "Chat" + k, "Frame" + k, "Pas" + k, "PWNED_Prog" + k};
      if (w.popups) tries.insert(tries.end(), {"Pop" + k, "WinSet" + k, "PWNED_WinExe" + k});
      for (const std::string& t : tries) EXPECT_TRUE(WaitWithEvents([&] { return refused(t); })) << t;
    }
  }
  // A frame that navigates itself to a command (a link, a meta refresh, a
  // form); the main frame last, so that its command shows the trusted
  // frame's have been seen.
  for (const Where& w : wheres) {
    if (*w.frame == '\0') continue;
    const std::string k = w.key;
    run(w, "self", "selfCommand('Self" + k + "')");
    if (!w.trusted) {
      EXPECT_TRUE(WaitWithEvents([&] { return refused("Self" + k); })) << k;
    }
  }
  for (const Where& w : {wheres[3], wheres[4]}) {
    const std::string k = w.key;
    // Each refusal is waited for: a frame's next navigation would cancel
    // the one before.
    run(w, "meta", "metaCommand('Meta" + k + "')");
    EXPECT_TRUE(WaitWithEvents([&] { return refused("Meta" + k); })) << k;
    if (w.popups) {  // (a sandbox without forms submits none)
      run(w, "form", "formCommand('Form" + k + "')");
      EXPECT_TRUE(WaitWithEvents([&] { return refused("Form" + k); })) << k;
    }
  }
  RunJs(*browser_, "selfCommand('SelfM')");
  ASSERT_TRUE(WaitWithEvents([&] {
    return iniText().find("SelfT=1") != std::string::npos && iniText().find("SelfM=1") != std::string::npos;
  })) << iniText();
  // The untrusted frames did nothing.
  for (const Where& w : wheres) {
    if (w.trusted) continue;
    const std::string k = w.key;
    for (const char* what : {"Cmd", "Self", "WinSet", "Meta", "Form"}) {
      EXPECT_EQ(iniText().find(what + k), std::string::npos) << iniText();
    }
    for (const char* what : {"Chat", "Frame", "Pop"}) EXPECT_EQ(chatText().find(what + k), std::string::npos) << chatText();
    EXPECT_FALSE(captured("Pas" + k)) << k;
    for (const char* what : {"Prog", "WinExe"}) {
      EXPECT_FALSE(ranProgram(what + k)) << what << k;
      EXPECT_FALSE(fs::exists(pwned(what + k))) << what << k;
    }
  }
  // The trusted page's own pop-up commands run also when pop-ups open in
  // new windows.
  host_.openState = OSNewWindow;
  RunJs(*browser_, "popupCommand('WinSetNewM')");
  EXPECT_TRUE(WaitWithEvents([&] { return iniText().find("WinSetNewM=1") != std::string::npos; })) << iniText();
  // Commands are no navigation: the main page is still there, and the host
  // heard of no load of a command.
  EXPECT_EQ(browser_->Page()->url().toString().toStdString(), server_.Url("/top.html"));
  EXPECT_TRUE(host_.opened.empty());
  for (const SeenEvent& e : host_.events) {
    EXPECT_EQ(platform::LowerCase(e.url).rfind("vorelta:", 0), std::string::npos) << e.id << " " << e.url;
    EXPECT_EQ(platform::LowerCase(e.srcUrl).rfind("vorelta:", 0), std::string::npos) << e.id << " " << e.srcUrl;
  }
  SetLogEnabled(false);
  TMyBrowser::SetExternalBrowser({});
  TMyBrowser::SetChatWebHost({});
}

}  // namespace

namespace {

// A plug-in's page call goes back to the page that called it, whichever
// view was made last; a request that no view of ours sent is refused.
TEST_F(Browser, PluginCallsAnswerInTheCallersViewOnly) {
  vltest::WriteFile(fw_ / "img.png", "abc");
  server_.Page("/call.html", R"(<html><body><script>
  window.shown = null;
  window.showResult = function () { window.shown = Array.prototype.slice.call(arguments).join('|'); };
  window.ask = function (text) {
    var x = new XMLHttpRequest();
    x.open('Call', 'native://public//Plug.dll/methods', false);
    x.setRequestHeader('text', text);
    try { x.send(); } catch (e) { return 'error'; }
    return 'status ' + x.status;
  };
  window.file = function () {
    var x = new XMLHttpRequest();
    try { x.open('GET', 'native://public//img.png', false); x.send(); return 'status ' + x.status; } catch (e) { return 'error'; }
  };
</script></body></html>)");
  Load(server_.Url("/call.html"));
  // A second window, made after the first one's page has loaded.
  QWidget secondWindow;
  TMyBrowser second(&secondWindow);
  secondWindow.resize(400, 300);
  second.resize(400, 300);
  secondWindow.show();
  bool ended = false;
  QObject::connect(&second, &TMyBrowser::loadEnded, [&](bool, int) { ended = true; });
  second.setUrl(server_.Url("/call.html"));
  ASSERT_TRUE(WaitWithEvents([&] { return ended; }));

  struct Case {
    TMyBrowser* caller;
    TMyBrowser* other;
    const char* text;
  };
  for (const Case& c : {Case{browser_.get(), &second, "first"}, Case{&second, browser_.get(), "second"}}) {
    RunJs(*c.other, "window.shown = null");
    EXPECT_EQ(RunJs(*c.caller, std::string("ask('") + c.text + "')").toString().toStdString(), "status 200");
    ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*c.caller, "window.shown !== null").toBool(); })) << c.text;
    EXPECT_NE(RunJs(*c.caller, "window.shown").toString().toStdString().find(std::string("|") + c.text + "|"),
              std::string::npos);
    EXPECT_TRUE(RunJs(*c.other, "window.shown === null").toBool()) << RunJs(*c.other, "window.shown").toString().toStdString();
  }

  // A page of the same trusted origin that no view of ours shows: its
  // request names no view and is refused.
  QWebEnginePage bare(EngineProfile());
  bool bareLoaded = false;
  QObject::connect(&bare, &QWebEnginePage::loadFinished, [&](bool) { bareLoaded = true; });
  bare.load(QUrl(QString::fromStdString(server_.Url("/call.html"))));
  ASSERT_TRUE(WaitWithEvents([&] { return bareLoaded; }));
  bool answered = false;
  QString bareAnswer;
  bare.runJavaScript("file()", [&](const QVariant& v) {
    bareAnswer = v.toString();
    answered = true;
  });
  ASSERT_TRUE(WaitWithEvents([&] { return answered; }));
  EXPECT_EQ(bareAnswer.toStdString(), "error");
  EXPECT_EQ(RunJs(*browser_, "file()").toString().toStdString(), "status 200");
}

// A plug-in's page calls go to the frame that called: the top page and two
// frames of its origin call at the same time, each callback lands in its
// own frame, and the plug-in sees each frame's id. A callback for a frame
// that was removed runs nowhere; a frame of another trusted origin gets no
// id, and its callback runs nowhere either.
TEST_F(Browser, PluginCallbacksLandInTheFrameThatCalled) {
  PageServer other;
  TrustedOrigins().AddAddress(other.Url("/"));
  const std::string ask = R"(
  function ask(verb, text, done) {
    var x = new XMLHttpRequest();
    x.open(verb, 'native://public//Plug.dll/methods', true);
    x.setRequestHeader('text', text);
    x.onloadend = function () { done(x.status + ':' + x.responseText); };
    x.send();
  })";
  // A frame calls when its parent asks; its callback and the answer go up
  // by message (also from a frame that was removed meanwhile).
  const std::string inner = "<html><body><script>" + ask + R"(
  var who = location.search.substring(1), up = parent;
  window.showResult = function () { up.postMessage({shown: who + ':' + arguments[2]}, '*'); };
  window.addEventListener('message', function (e) {
    if (e.source !== up) return;
    ask(e.data.verb, e.data.text, function (a) { up.postMessage({who: who, text: e.data.text, answer: a}, '*'); });
  });
  up.postMessage({ready: true}, '*');
</script></body></html>)";
  server_.Page("/inner.html", inner);
  other.Page("/inner.html", inner);
  // The same frame made and filled by the page's script, named by its name.
  std::string written = inner;
  written.replace(written.find("location.search.substring(1)"), 28, "window.name");
  std::string writtenJs = nlohmann::json(written).dump();
  for (size_t at = 0; (at = writtenJs.find("</", at)) != std::string::npos; at += 3) writtenJs.replace(at, 2, "<\\/");
  // A written frame whose script calls at once, twice, as it runs.
  const std::string atOnce = "<html><body><script>" + ask + R"(
  var who = window.name, up = parent;
  window.showResult = function () { up.postMessage({shown: who + ':' + arguments[2]}, '*'); };
  ask('Call', who, function (a) {
    up.postMessage({text: who, answer: a}, '*');
    ask('Call', who + '2', function (b) { up.postMessage({text: who + '2', answer: b}, '*'); });
  });
</script></body></html>)";
  std::string atOnceJs = nlohmann::json(atOnce).dump();
  for (size_t at = 0; (at = atOnceJs.find("</", at)) != std::string::npos; at += 3) atOnceJs.replace(at, 2, "<\\/");
  server_.Page("/frames.html", "<html><body><iframe id='a' src='/inner.html?a'></iframe>"
                               "<iframe id='b' src='/inner.html?b'></iframe><iframe id='x' src='" +
                                   other.Url("/inner.html?x") + "'></iframe><script>" + ask + R"(
  window.written = )" + writtenJs + R"(;
  window.callsAtOnce = )" + atOnceJs + R"(;
  window.scripted = function (id, src) {
    var f = document.createElement('iframe');
    f.id = id; f.name = id;
    if (src) f.src = src;
    document.body.appendChild(f);
    var d = src ? f.contentWindow.document : f.contentDocument;
    d.open(); d.write(window.written); d.close();
  };
  window.log = []; window.answers = {}; window.ready = 0;
  window.showResult = function () { window.log.push('top:' + arguments[2]); };
  window.addEventListener('message', function (e) {
    if (e.data.ready) window.ready++;
    if (e.data.shown) window.log.push(e.data.shown);
    if (e.data.answer) window.answers[e.data.text] = e.data.answer;
  });
  window.inFrame = function (id, verb, text) { document.getElementById(id).contentWindow.postMessage({verb: verb, text: text}, '*'); };
  window.own = function (verb, text) { ask(verb, text, function (a) { window.answers[text] = a; }); };
  window.reach = function (id, src, road) {
    var f = document.createElement('iframe');
    f.id = id; f.name = id;
    if (src) f.src = src;
    document.body.appendChild(f);
    var d = road === 'contentWindow' ? f.contentWindow.document
          : road === 'contentDocument' ? f.contentDocument
          : road === 'frames[name]' ? frames[id].document
          : window[window.length - 1].document;
    d.open(); d.write(window.callsAtOnce); d.close();
  };
</script></body></html>)");
  Load(server_.Url("/frames.html"));
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.ready").toInt() == 3; }));
  auto js = [&](const std::string& script) { return RunJs(*browser_, script).toString().toStdString(); };
  auto answer = [&](const std::string& text) {
    std::string a;
    EXPECT_TRUE(WaitWithEvents([&] { return !(a = js("window.answers['" + text + "'] || ''")).empty(); })) << text;
    return a;
  };
  auto log = [&] { return js("window.log.slice().sort().join(',')"); };

  // At once: every call is sent before any answer is looked at.
  js("inFrame('a', 'Call', 'A'); inFrame('b', 'Call', 'B'); own('Call', 'TOP'); ''");
  const std::string a = answer("A"), b = answer("B");
  EXPECT_EQ(answer("TOP"), "200:0");
  ASSERT_EQ(a.rfind("200:", 0), 0u) << a;
  ASSERT_EQ(b.rfind("200:", 0), 0u) << b;
  const long long idA = std::stoll(a.substr(4)), idB = std::stoll(b.substr(4));
  EXPECT_GT(idA, 0);
  EXPECT_GT(idB, 0);
  EXPECT_NE(idA, idB);
  ASSERT_TRUE(WaitWithEvents([&] { return js("String(window.log.length)") == "3"; })) << log();
  EXPECT_EQ(log(), "a:A,b:B,top:TOP");

  // The frame of another origin: no id, no callback anywhere.
  js("inFrame('x', 'Call', 'X'); ''");
  EXPECT_EQ(answer("X"), "200:-1");
  // Frame b keeps its call's context and goes; a later call through that
  // context finds no frame.
  js("inFrame('b', 'Keep', 'keep'); ''");
  EXPECT_EQ(answer("keep").substr(0, 4), "200:");
  js("document.getElementById('b').remove(); own('KeptCall', 'late'); ''");
  EXPECT_EQ(answer("late"), "200:" + std::to_string(idB));
  // Script calls run in the order they were made: once the top page's next
  // callback is in, the ones before it have run or never will.
  js("own('Call', 'after'); ''");
  ASSERT_TRUE(WaitWithEvents([&] { return log().find("top:after") != std::string::npos; })) << log();
  EXPECT_EQ(log(), "a:A,b:B,top:TOP,top:after");
  // The frame that is left still gets its own callbacks.
  js("inFrame('a', 'Call', 'A2'); ''");
  EXPECT_EQ(answer("A2"), "200:" + std::to_string(idA));
  ASSERT_TRUE(WaitWithEvents([&] { return log().find("a:A2") != std::string::npos; })) << log();
  EXPECT_EQ(log(), "a:A,a:A2,b:B,top:TOP,top:after");

  // Frames the page makes and fills by script, without an address and with
  // about:blank: each has its own id, and its callbacks, also a second
  // call's, land in it.
  js("scripted('s', ''); scripted('z', 'about:blank'); ''");
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.ready").toInt() == 5; }));
  js("inFrame('s', 'Call', 'S'); inFrame('z', 'Call', 'Z'); ''");
  const std::string s = answer("S"), z = answer("Z");
  ASSERT_EQ(s.rfind("200:", 0), 0u) << s;
  ASSERT_EQ(z.rfind("200:", 0), 0u) << z;
  const long long idS = std::stoll(s.substr(4)), idZ = std::stoll(z.substr(4));
  EXPECT_GT(idS, 0);
  EXPECT_GT(idZ, 0);
  EXPECT_NE(idS, idZ);
  EXPECT_NE(idS, idA);
  EXPECT_NE(idZ, idA);
  ASSERT_TRUE(WaitWithEvents([&] { return log().find("z:Z") != std::string::npos && log().find("s:S") != std::string::npos; }))
      << log();
  js("inFrame('s', 'Call', 'S2'); inFrame('z', 'Call', 'Z2'); ''");
  EXPECT_EQ(answer("S2"), "200:" + std::to_string(idS));
  EXPECT_EQ(answer("Z2"), "200:" + std::to_string(idZ));
  ASSERT_TRUE(WaitWithEvents([&] { return log().find("z:Z2") != std::string::npos && log().find("s:S2") != std::string::npos; }))
      << log();
  EXPECT_EQ(log(), "a:A,a:A2,b:B,s:S,s:S2,top:TOP,top:after,z:Z,z:Z2");

  // Written frames whose script calls at once, reached by each road before
  // the write: the first call has the frame's own id already, and both
  // callbacks land in the frame.
  std::set<long long> ids = {idA, idB, idS, idZ};
  // The frame `who` answered its calls `who` and `who`2 with one new id of
  // its own, and both callbacks ran in it, none in the top page.
  const auto ExpectOwnFrame = [&](const std::string& who) {
    const std::string first = answer(who), second = answer(who + "2");
    ASSERT_EQ(first.rfind("200:", 0), 0u) << first;
    const long long id = std::stoll(first.substr(4));
    EXPECT_GT(id, 0);
    EXPECT_TRUE(ids.insert(id).second) << id;
    EXPECT_EQ(second, first);
    ASSERT_TRUE(WaitWithEvents([&] { return log().find(who + ":" + who + "2") != std::string::npos; })) << log();
    EXPECT_NE(log().find(who + ":" + who + ","), std::string::npos) << log();
    EXPECT_EQ(log().find("top:" + who), std::string::npos) << log();
  };
  int written_ = 0;
  for (const char* src : {"", "about:blank"}) {
    for (const char* road : {"contentWindow", "contentDocument", "frames[name]", "window[index]"}) {
      const std::string who = "w" + std::to_string(++written_);
      SCOPED_TRACE(who + " " + road + " src='" + src + "'");
      js("reach('" + who + "', '" + src + "', '" + road + "'); ''");
      ExpectOwnFrame(who);
    }
  }

  // Frames that no hooked method inserts and no getter reaches before the
  // write: frames of the page's markup (without an address and with
  // about:blank) filled through `frames[name]` and `window[index]` by the
  // next inline script and after the load; a frame a script makes and
  // writes from its own `load` listener; a frame an editing command
  // inserts, written after the command and from its `input` listener.
  // Each written script calls at once.
  server_.Page("/roads.html", R"(<html><head><script>
  window.callsAtOnce = )" + atOnceJs + R"(;
  window.log = []; window.answers = {};
  window.showResult = function () { window.log.push('top:' + arguments[2]); };
  window.addEventListener('message', function (e) {
    if (e.data.shown) window.log.push(e.data.shown);
    if (e.data.answer) window.answers[e.data.text] = e.data.answer;
  });
  window.fill = function (w) { var d = w.document; d.open(); d.write(window.callsAtOnce); d.close(); };
  window.ownLoad = function (id) {
    var f = document.createElement('iframe'), filled = false;
    f.name = id;
    f.addEventListener('load', function () { if (!filled) { filled = true; fill(frames[id]); } });
    document.body.appendChild(f);
  };
  // Filled after the command, or by the command's own `input` listener.
  window.edited = function (id, fromInput) {
    var box = document.getElementById('box');
    var onInput = function () { box.removeEventListener('input', onInput); fill(frames[id]); };
    if (fromInput) box.addEventListener('input', onInput);
    box.focus();
    getSelection().selectAllChildren(box);
    getSelection().collapseToEnd();
    document.execCommand('insertHTML', false, '<iframe name="' + id + '"></iframe>');
    if (!fromInput) fill(frames[id]);
  };
</script></head><body><div id="box" contenteditable="true">box</div>
<iframe name="m1"></iframe><iframe name="m2" src="about:blank"></iframe>
<iframe name="m3"></iframe><iframe name="m4" src="about:blank"></iframe>
<script>
  fill(frames.m1); fill(window[1]);
  window.addEventListener('load', function () { fill(frames.m3); fill(window[3]); });
</script></body></html>)");
  Load(server_.Url("/roads.html"));
  js("ownLoad('o1'); edited('e1', false); edited('e2', true); ''");
  const struct {
    const char* who;
    const char* road;
  } roads[] = {
      {"m1", "a markup frame without an address, by frames[name] in the next inline script"},
      {"m2", "a markup frame of about:blank, by window[index] in the next inline script"},
      {"m3", "a markup frame without an address, by frames[name] after the load"},
      {"m4", "a markup frame of about:blank, by window[index] after the load"},
      {"o1", "a script's frame written from its own load listener"},
      {"e1", "a frame an editing command inserts"},
      {"e2", "a frame an editing command inserts, written by the command's input listener"},
  };
  for (const auto& r : roads) {
    const std::string who = r.who;
    SCOPED_TRACE(who + ": " + r.road);
    ExpectOwnFrame(who);
  }
}

// Page objects and the `native` scheme by the page's address: an IPv6
// start page gets its objects; a file page below the framework folder
// reaches the scheme, one outside the trusted folders does not.
TEST_F(Browser, TrustByAddressForIpv6AndFilePages) {
  vltest::WriteFile(fw_ / "img.png", "abc");
  const std::string probe = R"(<html><body><script>
  window.kinds = [typeof external.SyncCallFun, typeof Orlath, typeof Form].join(',');
  var x = new XMLHttpRequest();
  try { x.open('GET', 'native://public//img.png', false); x.send(); window.xhr = 'status ' + x.status; }
  catch (e) { window.xhr = 'error'; }
  window.sum = typeof external.SyncCallFun === 'function' ? external.SyncCallFun('sum', 2, 3) : 'none';
</script></body></html>)";
  PageServer v6("::1");
  v6.Page("/index.html", probe);
  TrustedOrigins().AddAddress(v6.Url("/index.html"));
  const fs::path outside = vltest::TempDir() / "outside" / "probe.html";
  vltest::WriteFile(outside, probe);
  vltest::WriteFile(fw_ / "pages" / "probe.html", probe);
  struct Case {
    std::string url;
    const char* kinds;
    const char* xhr;
    const char* sum;
  };
  for (const Case& c : {Case{v6.Url("/index.html"), "function,object,object", "status 200", "sum=5 \"quoted\""},
                        Case{QUrl::fromLocalFile(QString::fromStdString((fw_ / "pages" / "probe.html").string())).toString().toStdString(),
                             "function,object,object", "status 200", "sum=5 \"quoted\""},
                        Case{QUrl::fromLocalFile(QString::fromStdString(outside.string())).toString().toStdString(),
                             "undefined,undefined,undefined", "error", "none"}}) {
    Load(c.url);
    EXPECT_EQ(RunJs(*browser_, "window.kinds").toString().toStdString(), c.kinds) << c.url;
    EXPECT_EQ(RunJs(*browser_, "window.xhr").toString().toStdString(), c.xhr) << c.url;
    EXPECT_EQ(RunJs(*browser_, "String(window.sum)").toString().toStdString(), c.sum) << c.url;
  }
}

// Synchronous page calls of every kind, each with the answer the page gets:
// values and errors, non-ASCII and special characters both ways, a missing
// answer, and a page that replaces window.prompt.
TEST_F(Browser, SynchronousCallsAnswerTheirValuesAndErrors) {
  server_.Page("/sync.html", R"(<html><body><script>
  window.show = function (v) { return v === undefined ? 'undefined' : JSON.stringify(v); };
  // The call text the host got for `external.SyncCallFun('echo', ...)`,
  // without the view's id.
  window.echoed = function () {
    var r = external.SyncCallFun.apply(external, ['echo'].concat(Array.prototype.slice.call(arguments)));
    if (typeof r !== 'string') return r;
    var o = JSON.parse(r);
    return [o.FunName, o.CallerNo, o.paramTypes, o.paramValues];
  };
  window.replacedPrompt = function () {
    var seen = 0, own = window.prompt;
    window.prompt = function () { seen++; return 'fake'; };
    var r = external.SyncCallFun('sum', 1, 1);
    window.prompt = own;
    return [r, seen];
  };
</script></body></html>)");
  Load(server_.Url("/sync.html"));
  TMyBrowser::ClearPublicData();

  struct Case {
    const char* call;
    const char* answer;  // the page's value as JSON, or "undefined"
  };
  const Case cases[] = {
      {"external.SyncCallFun('sum', 2, 3, 4)", R"("sum=9 \"quoted\"")"},
      {"external.SyncCallFun('silent')", R"("")"},
      {"external.SyncCallFun('greet')", R"("你好 \"世界\" \\ 𝄞\n")"},
      {"external.SyncCallFun('badbytes')", "\"a\xEF\xBF\xBD b\""},
      {R"(echoed('中文', 'é€𝄞', 'a\nb"c\\d%25 +&=?#', 1.5, true, -7, null, {}, [1], new Date(0), function () {}))",
       R"(["echo",0,[4,4,4,3,1,0,4,4,4,3,4],["中文","é€𝄞","a\nb\"c\\d%25 +&=?#",1.5,true,-7,"","","",0,""]])"},
      // Long texts both ways (the engine cuts a prompt's text at 10240
      // characters).
      {"echoed(new Array(200001).join('文'))[3][0].length", "200000"},
      {"echoed(new Array(200001).join('a\\n'))[3][0] === new Array(200001).join('a\\n')", "true"},
      // Arguments that are no JSON text (a lone surrogate) reach the host
      // as none: no function name, an empty answer.
      {"external.SyncCallFun('echo', '\\ud800')", R"("")"},
      {"Orlath.Set('键 key', '值 value')", R"("True")"},
      {"Form.Get('键 key')", R"("值 value")"},
      {"Orlath.Get('absent', '默认')", R"("默认")"},
      {"Orlath.Get('absent')", R"("")"},
      {"Form.Get()", R"("")"},
      {"Orlath.Set('键 key', '')", R"("True")"},
      {"Orlath.Get('键 key', 'gone')", R"("gone")"},
      {"Form.Set('only-key')", R"("False")"},
      {"Orlath.GetControlParams('Orlath', 'Net')", "undefined"},
      {"Orlath.QueryInfo('nothing')", R"("")"},
      {"Orlath.RegisterFun()", R"("false")"},
      {"replacedPrompt()", R"(["sum=2 \"quoted\"",0])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunJs(*browser_, std::string("show(") + c.call + ")").toString().toStdString(), c.answer) << c.call;
  }
}

// A view answers the synchronous calls of its own page only (a call with
// another view's token is refused), and the page's own prompts still show
// the engine's dialog.
TEST_F(Browser, SynchronousCallsStayInTheirViewAndOwnPromptsStillAsk) {
  // The page holds a sandboxed frame of its own origin (an opaque origin to
  // the engine), which runs what the page posts.
  server_.Page("/plain.html", R"(<html><body>
<iframe id="box" sandbox="allow-scripts allow-modals" src="/box.html"></iframe><script>
  window.boxed = null; window.boxReady = false;
  window.addEventListener('message', function (e) { if (e.data === 'ready') window.boxReady = true; else window.boxed = e.data; });
  window.inBox = function (code) { document.getElementById('box').contentWindow.postMessage(code, '*'); };
</script></body></html>)");
  server_.Page("/box.html", R"(<html><body><script>
  window.addEventListener('message', function (e) {
    var r; try { r = String(eval(e.data)); } catch (err) { r = 'thrown ' + err; }
    parent.postMessage(r, '*');
  });
  parent.postMessage('ready', '*');
</script></body></html>)");
  Load(server_.Url("/plain.html"));
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.boxReady").toBool(); }));
  RecordingHost secondHost;
  TMyBrowser second(&secondHost.window);
  second.SetRootWindow(&secondHost);
  second.SetOnWebEventEx(TProcWebBrowserEventEx{&RecordingHost::OnEvent, &secondHost});
  secondHost.window.resize(400, 300);
  second.resize(400, 300);
  secondHost.window.show();
  bool ended = false;
  QObject::connect(&second, &TMyBrowser::loadEnded, [&](bool, int) { ended = true; });
  second.setUrl(server_.Url("/plain.html"));
  ASSERT_TRUE(WaitWithEvents([&] { return ended; }));
  const std::string firstToken = TokenOf(*browser_), secondToken = TokenOf(second);
  ASSERT_FALSE(firstToken.empty());
  ASSERT_FALSE(secondToken.empty());
  ASSERT_NE(firstToken, secondToken);

  struct Case {
    TMyBrowser* view;
    RecordingHost* host;
    RecordingHost* otherHost;
    const std::string* token;
    int a;
    bool answered;
  };
  for (const Case& c : {Case{browser_.get(), &host_, &secondHost, &firstToken, 11, true},
                        Case{&second, &secondHost, &host_, &secondToken, 12, true},
                        Case{browser_.get(), &host_, &secondHost, &secondToken, 13, false},
                        Case{&second, &secondHost, &host_, &firstToken, 14, false}}) {
    SCOPED_TRACE(c.a);
    const std::string answer =
        RunJs(*c.view, SumPrompt(*c.token, c.a, 1)).toString().toStdString();
    if (c.answered) {
      const auto parsed = nlohmann::json::parse(answer, nullptr, false);
      EXPECT_EQ(parsed.is_object() ? parsed.value("answer", "") : "", "sum=" + std::to_string(c.a + 1) + " \"quoted\"")
          << answer;
    } else {
      EXPECT_EQ(answer, "null");
    }
    EXPECT_EQ(SawSum(c.host->events, c.a), c.answered);
    EXPECT_FALSE(SawSum(c.otherHost->events, c.a));
  }
  // The sandboxed frame's call, with the view's token, is refused.
  RunJs(*browser_, "inBox(" + nlohmann::json(SumPrompt(firstToken, 31, 1)).dump() + ")");
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.boxed !== null").toBool(); }));
  EXPECT_EQ(RunJs(*browser_, "window.boxed").toString().toStdString(), "null");
  EXPECT_FALSE(SawSum(host_.events, 31));
  // The page objects of each view reach that view's host.
  EXPECT_EQ(RunJs(second, "external.SyncCallFun('sum', 21, 1)").toString().toStdString(), "sum=22 \"quoted\"");
  EXPECT_TRUE(SawSum(secondHost.events, 21));
  EXPECT_FALSE(SawSum(host_.events, 21));

  // The page's own prompts: the engine's dialog asks the user, whose text
  // (or cancel: null) the page gets.
  struct Ask {
    const char* script;
    bool accept;
    const char* label;
    const char* shownText;
    const char* pageGets;
  };
  for (const Ask& q : {Ask{"prompt('Your name?', 'dflt')", true, "Your name?", "dflt", "Ann"},
                       Ask{"prompt('Again?')", false, "Again?", "", "null"},
                       Ask{"prompt('x\\u0001vl-sync\\u0001' + 'token')", true, "x\x01vl-sync\x01token", "", "Ann"}}) {
    SCOPED_TRACE(q.script);
    std::string label, shown;
    QTimer answerer;
    answerer.setInterval(20);
    QObject::connect(&answerer, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QInputDialog*>(w);
        if (dialog == nullptr || !dialog->isVisible()) continue;
        label = dialog->labelText().toStdString();
        shown = dialog->textValue().toStdString();
        dialog->setTextValue("Ann");
        if (q.accept) dialog->accept();
        else dialog->reject();
      }
    });
    answerer.start();
    EXPECT_EQ(RunJs(*browser_, std::string("String(") + q.script + ")").toString().toStdString(), q.pageGets);
    EXPECT_EQ(label, q.label);
    EXPECT_EQ(shown, q.shownText);
  }
}

// What the view's decision rests on: the engine hands a frame's prompt to
// the page with the origin of that frame, not the top page's.
TEST_F(Browser, EnginePromptsCarryTheAskingFramesOrigin) {
  class Recorder : public QWebEnginePage {
   public:
    using QWebEnginePage::QWebEnginePage;
    std::vector<std::pair<std::string, std::string>> seen;  // origin, text
   protected:
    bool javaScriptPrompt(const QUrl& origin, const QString& msg, const QString&, QString* result) override {
      seen.emplace_back(origin.toString().toStdString(), msg.toStdString());
      *result = "seen " + msg;
      return true;
    }
  };
  PageServer other;
  other.Page("/frame.html", "<html><body><script>parent.postMessage(String(prompt('frame')), '*');</script></body></html>");
  server_.Page("/top.html", "<html><body><script>window.got = null; window.addEventListener('message', function (e) { window.got = e.data; });"
                            "window.topAnswer = String(prompt('top'));</script><iframe src='" + other.Url("/frame.html") +
                                "'></iframe></body></html>");
  Recorder page(EngineProfile());
  page.load(QUrl(QString::fromStdString(server_.Url("/top.html"))));
  QString got;
  ASSERT_TRUE(WaitWithEvents([&] {
    bool done = false;
    page.runJavaScript("window.got", [&](const QVariant& v) { got = v.toString(); done = true; });
    while (!done) QApplication::processEvents();
    return !got.isEmpty();
  }));
  std::map<std::string, std::string> originByText;
  for (const auto& [origin, text] : page.seen) originByText[text] = OriginOf(origin);
  EXPECT_EQ(originByText["top"], OriginOf(server_.Url("/")));
  ASSERT_EQ(originByText.count("frame"), 1u) << got.toStdString();
  EXPECT_EQ(originByText["frame"], OriginOf(other.Url("/")));
  EXPECT_NE(originByText["frame"], originByText["top"]);
  EXPECT_EQ(got.toStdString(), "seen frame");
}

}  // namespace

// ---- the plug-ins' file dialogs on a desktop -----------------------------------

namespace {

QFileDialog* ShownFileDialog() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    if (dialog != nullptr && dialog->objectName() == "PluginFileDialog" && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

QDialog* ShownPrintDialog() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (dialog != nullptr && dialog->objectName() == "PagePrintDialog" && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

}  // namespace

// On the virtual display given by the parent, with a window manager: a
// page's plug-in asks for file dialogs; a person picks in them by keyboard
// (xdotool); then the context menu's print opens the print dialog, which
// the person cancels. Writes what it saw to args[1]; args[0] is its folder.
VLTEST_CHILD_MAIN(filedialogs) {
  const fs::path folder = args.at(0);
  std::ofstream out(args.at(1));
  out << std::unitbuf;  // each line shows the parent how far the child has come
  std::error_code ec;
  platform::ChildProcess wm = platform::ChildProcess::Start({"openbox", {"--sm-disable"}, {}, {}}, ec);
  if (!wm.valid()) return 3;
  vltest::WaitUntil([] { return vltest::RunTool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; },
                    vltest::kHangBound);
  if (!vltest::WindowManagerTakesWindows()) return 5;
  out << "managerReady 1\n";
  EnsureApp();
  // The dialogs start in the folder of the files to pick.
  fs::current_path(folder);
  const fs::path fw = folder / "fw";
  fs::create_directories(fw / "public");
  fs::copy_file(vltest::BinDir() / "libNativeTestPlugin.so", fw / "libPlug.so", fs::copy_options::overwrite_existing);
  if (!InitCefCore(TEngineSetup{{}, {}, fw, fw})) return 4;
  out << "engineReady 1\n";
  PageServer server;
  TrustedOrigins().AddAddress(server.Url("/"));
  server.Page("/dialog.html", R"(<html><body style="background:#dfe"><h1>file dialogs</h1><script>
  function ask(method, mode) {
    var x = new XMLHttpRequest();
    x.open(method, 'native://public//Plug.dll/methods', false);
    if (mode !== undefined) x.setRequestHeader('mode', mode);
    try { x.send(); } catch (e) { return 'error'; }
    return x.responseText;
  }
</script></body></html>)");
  RecordingHost host;
  auto browser = std::make_unique<TMyBrowser>(&host.window);
  browser->SetRootWindow(&host);
  host.window.setWindowTitle("calling window");
  host.window.resize(800, 560);
  browser->resize(800, 560);
  host.window.move(20, 20);
  host.window.show();
  bool ended = false;
  QObject::connect(browser.get(), &TMyBrowser::loadEnded, [&](bool, int) { ended = true; });
  browser->setUrl(server.Url("/dialog.html"));
  if (!WaitWithEvents([&] { return ended; })) return 5;
  out << "pageLoaded 1\n";

  struct Case {
    const char* name;
    const char* mode;  // nullptr: several files
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"several", nullptr, {"type", "\"a.txt\" \"b.md\""}},
      {"one", "0", {"type", "b.md"}},
      {"save", "2", {"key", "ctrl+a", "type", "saved.txt"}},
      {"cancel", "0", {}},
  };
  const fs::path shots = vltest::BinDir().parent_path() / "screenshots";
  fs::create_directories(shots, ec);
  for (const Case& c : cases) {
    RunJs(*browser, std::string("ask('Dialog'") + (c.mode ? std::string(", '") + c.mode + "'" : "") + ")");
    QFileDialog* dialog = nullptr;
    if (!WaitWithEvents([&] { return (dialog = ShownFileDialog()) != nullptr; })) {
      out << c.name << "Shown 0\n";
      continue;
    }
    out << c.name << "Shown 1 " << (dialog->parentWidget() == &host.window) << " "
        << (dialog->windowModality() == Qt::WindowModal) << " " << dialog->windowTitle().toStdString() << "\n";
    const std::string wid = std::to_string(dialog->winId());
    WaitWithEvents([&] { return QApplication::activeWindow() == dialog; });
    if (std::string(c.name) == "several") {
      QGuiApplication::primaryScreen()->grabWindow(0).save(
          QString::fromStdString((shots / "hostara-plugin-file-dialog.png").string()));
    }
    for (size_t i = 0; i + 1 < c.keys.size(); i += 2) {
      if (c.keys[i] == "type") vltest::RunTool({"xdotool", "type", "--window", wid, "--delay", "20", c.keys[i + 1]});
      else vltest::RunTool({"xdotool", "key", "--window", wid, c.keys[i + 1]});
      QApplication::processEvents();
    }
    vltest::RunTool({"xdotool", "key", "--window", wid, c.keys.empty() ? "Escape" : "Return"});
    std::string result;
    WaitWithEvents([&] {
      result = RunJs(*browser, "ask('DialogResult')").toString().toStdString();
      return result != "(waiting)";
    });
    out << c.name << " " << result << "\n";
    WaitWithEvents([] { return ShownFileDialog() == nullptr; });
  }

  // Print (1002 of the context menu) while the page holds typed text.
  RunJs(*browser, "document.body.insertAdjacentHTML('beforeend', '<input id=\"t\">');"
                  "document.getElementById('t').value = 'typed'");
  GetOrlath().ControlParams.lstPopupMenus = {"打印=1002"};
  std::unique_ptr<QMenu> menu(browser->BuildContextMenu());
  GetOrlath().ControlParams.lstPopupMenus.clear();
  if (menu == nullptr || menu->actions().size() != 1) return 6;
  // First accepted as "Print to File (PDF)" (no printer is set up) into the
  // folder: a PDF reader finds the page's text and no page pictures.
  bool printed = false;
  QObject::connect(browser->Page(), &QWebEnginePage::pdfPrintingFinished, [&](const QString&, bool) { printed = true; });
  QObject::connect(browser->View(), &QWebEngineView::printFinished, [&](bool) { printed = true; });
  const fs::path pdf = folder / "printed.pdf";
  menu->actions()[0]->trigger();
  QDialog* print = nullptr;
  if (WaitWithEvents([&] { return (print = ShownPrintDialog()) != nullptr; })) {
    WaitWithEvents([&] { return QApplication::activeWindow() == print; });
    auto* file = print->findChild<QLineEdit*>("filename");
    out << "pdfFileField " << (file != nullptr && file->isEnabled()) << "\n";
    if (file != nullptr) file->setText(QString::fromStdString(pdf.string()));
    vltest::RunTool({"xdotool", "key", "--window", std::to_string(print->winId()), "Return"});
    out << "pdfAccepted " << WaitWithEvents([] { return ShownPrintDialog() == nullptr; }) << "\n";
    out << "pdfWritten " << (WaitWithEvents([&] { return printed; }) && fs::exists(pdf))
        << "\n";
    const std::string text = vltest::RunTool({"pdftotext", pdf.string(), "-"});
    out << "pdfText " << (text.find("file dialogs") != std::string::npos) << "\n";
    // pdfimages lists one line per picture below its two header lines.
    const std::string images = vltest::RunTool({"pdfimages", "-list", pdf.string()});
    const size_t rule = images.find("----");
    out << "pdfImages "
        << (rule == std::string::npos ? "unread"
                                      : images.substr(images.find('\n', rule) + 1).empty() ? "none" : "some")
        << "\n";
  } else {
    out << "pdfFileField 0\n";
  }
  auto pdfFiles = [&] {
    std::string names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".pdf") names += entry.path().filename().string() + ":" +
                                                      std::to_string(entry.file_size()) + " ";
    }
    return names;
  };
  const std::string filesBefore = pdfFiles();
  // Then again: the dialog opens over the window, and Escape prints nothing.
  menu->actions()[0]->trigger();
  if (WaitWithEvents([&] { return (print = ShownPrintDialog()) != nullptr; })) {
    out << "printShown 1 " << (print->parentWidget() == &host.window) << " "
        << (print->windowModality() == Qt::WindowModal) << "\n";
    WaitWithEvents([&] { return QApplication::activeWindow() == print; });
    QGuiApplication::primaryScreen()->grabWindow(0).save(
        QString::fromStdString((shots / "hostara-print-dialog.png").string()));
    printed = false;
    vltest::RunTool({"xdotool", "key", "--window", std::to_string(print->winId()), "Escape"});
    out << "printClosed " << WaitWithEvents([] { return ShownPrintDialog() == nullptr; }) << "\n";
    RunJs(*browser, "1");
    out << "cancelWroteNothing " << (!printed && pdfFiles() == filesBefore) << "\n";
  } else {
    out << "printShown 0\n";
  }
  out << "printAfter " << (browser->Page()->url().toString().toStdString() == server.Url("/dialog.html")) << " "
      << RunJs(*browser, "document.getElementById('t').value + '/' + document.querySelector('h1').textContent")
             .toString()
             .toStdString()
      << "\n";
  out.close();
  browser.reset();
  native::ReleaseNativeScheme();
  wm.Kill();
  std::_Exit(0);  // the engine goes with the process
}

TEST(BrowserDesktop, FileAndPrintDialogsOpenOverTheCallingWindow) {
  vltest::VirtualDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no virtual display";
  const fs::path folder = vltest::TempDir() / "dialogs";
  fs::create_directories(folder);
  vltest::WriteFile(folder / "a.txt", "a");
  vltest::WriteFile(folder / "b.md", "b");
  for (const char* own : {"drive", "run", "config"}) fs::create_directories(folder / own);
  fs::permissions(folder / "run", fs::perms::owner_all);
  const fs::path results = folder / "results.txt";
  vltest::Child child = vltest::SpawnChild(
      "filedialogs", {folder.string(), results.string()},
      // The engine switches and the engine's storage of this process stay
      // here: the child's engine has its own.
      {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", "QTWEBENGINE_DISABLE_SANDBOX=1", "QTWEBENGINE_CHROMIUM_FLAGS=",
       "HOME=" + (folder / "home").string(), "XDG_DATA_HOME=" + (folder / "data").string(),
       "XDG_CACHE_HOME=" + (folder / "cache").string(), "VORELTA_DRIVE=" + (folder / "drive").string(),
       "VORELTA_RUNTIME_DIR=" + (folder / "run").string(), "VORELTA_CONFIG_DIR=" + (folder / "config").string()});
  // Each dialog is a step of its own: the bound is the hang bound per step.
  ASSERT_EQ(vltest::WaitWhileItProgresses(child, results), 0) << vltest::ReadFile(results);
  std::map<std::string, std::string> seen;
  std::istringstream lines(vltest::ReadFile(results));
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    seen[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  const std::string dir = fs::canonical(folder).string();
  // Each dialog is modal to the calling window and bears the plug-in's title.
  EXPECT_EQ(seen["severalShown"], "1 1 1 Pick");
  EXPECT_EQ(seen["oneShown"], "1 1 1 Pick one");
  EXPECT_EQ(seen["saveShown"], "1 1 1 Save as");
  EXPECT_EQ(seen["cancelShown"], "1 1 1 Pick one");
  // The picked paths, joined by ";"; a cancelled dialog answers none.
  EXPECT_EQ(seen["several"], dir + "/a.txt;" + dir + "/b.md");
  EXPECT_EQ(seen["one"], dir + "/b.md");
  EXPECT_EQ(seen["save"], dir + "/saved.txt");
  EXPECT_EQ(seen["cancel"], "");
  // Print to a PDF file: the page's text, no page pictures.
  EXPECT_EQ(seen["pdfFileField"], "1");
  EXPECT_EQ(seen["pdfAccepted"], "1");
  EXPECT_EQ(seen["pdfWritten"], "1");
  EXPECT_EQ(seen["pdfText"], "1") << "the heading is no text in the file";
  EXPECT_EQ(seen["pdfImages"], "none");
  // Print opens its dialog over the window again; cancelled, nothing is
  // written and the page is as it was.
  EXPECT_EQ(seen["printShown"], "1 1 1");
  EXPECT_EQ(seen["printClosed"], "1");
  EXPECT_EQ(seen["cancelWroteNothing"], "1");
  EXPECT_EQ(seen["printAfter"], "1 typed/file dialogs");
}

namespace {

// An untrusted server that answers with a redirect to a command or a chat
// link gets nothing done, however the navigation to it began: a frame of
// the trusted page, a link, a history step of its own frame, a pop-up the
// view loads itself, a history step of its frame forward to such a pop-up,
// a client redirect of the trusted page while it still loads. A frame the page sandboxes moves the top page to no command
// either. The trusted page's own commands still act, also while it loads.
TEST_F(Browser, ServerRedirectsAndHistoryStepsHandNoCommandOrChatLinkToAnUntrustedServer) {
  PageServer other;  // another port: another origin
  other.Redirect("/r");
  const fs::path seen = UseRecordingExternalBrowser("redirect-chat");
  TMyBrowser::SetChatWebHost("chat.example.test");
  InitFrameLog(fw_);
  SetLogEnabled(true);
  host_.openState = OSInSelf;  // pop-ups load in the view itself
  const fs::path ini = TMyBrowser::UserConfigFile();
  auto iniText = [&] { return fs::exists(ini) ? vltest::ReadFile(ini) : std::string(); };
  auto chatText = [&] { return fs::exists(seen) ? vltest::ReadFile(seen) : std::string(); };
  auto pwned = [&](const std::string& k) { return (vltest::TempDir() / ("PWNED_" + k)).string(); };
  // The three tries of a row, the chat link last: refused, it leaves the
  // frame's page for the chat host's.
  auto target = [&](int kind, const std::string& k) {
    if (kind == 0) return "vorelta://SetParams/Set" + k + "?1";
    if (kind == 1) return "vorelta://OpenApp//usr/bin/touch%20" + pwned("App" + k);
    return "http://chat.example.test/room?id=Chat" + k;
  };
  auto mark = [&](int kind, const std::string& k) {
    return std::string(kind == 0 ? "Set" : kind == 1 ? "PWNED_App" : "Chat") + k;
  };
  // (In hexadecimal: the address that redirects names no chat host.)
  auto via = [&](const std::string& address) {
    return other.Url("/r?hex=") + QByteArray::fromStdString(address).toHex().toStdString();
  };
  auto js = [](const std::string& text) { return nlohmann::json(text).dump(); };
  // The other server's frame does what its parent posts, and tells the
  // parent each page it shows.
  other.ArmablePage("/first.html", "<html><body>first" + enginetest::kFrameScript + "</body></html>");
  other.Page("/second.html", "<html><body>second" + enginetest::kFrameScript + "</body></html>");
  server_.Page("/with-frame.html", enginetest::PageWithFrame(other.Url("/first.html")));
  server_.Page("/plain.html", "<html><body>plain</body></html>");
  other.ArmablePage("/popup.html", "<html><body>popup</body></html>");
  auto shown = [&] { return RunJs(*browser_, "window.shown").toString().toStdString(); };
  auto loaded = [&](const std::string& url) {
    return std::any_of(host_.events.begin(), host_.events.end(),
                       [&](const SeenEvent& e) { return e.id == weDocumentComplete && e.url == url; });
  };
  // Whether the view's load of `url` ended with its document there: the
  // last page's load, ending late, reports the address the view loads next.
  auto shows = [&](const std::string& url) {
    return loaded(url) &&
           RunJs(*browser_, "document.readyState == 'complete' ? location.href : ''").toString().toStdString() == url;
  };
  // Where a load that never shows its page stands: the load ends the host
  // heard of, the view's page and the server's part.
  auto standing = [&](const std::string& url) {
    std::string ends;
    for (const SeenEvent& e : host_.events) {
      if (e.id == weDocumentComplete) ends += (ends.empty() ? "" : ", ") + e.url;
    }
    const std::string asked = url.substr(url.find('/', url.find("//") + 2));
    const auto count = [&](const std::vector<std::string>& targets) {
      return std::to_string(std::count(targets.begin(), targets.end(), asked));
    };
    const QWebEnginePage* page = browser_->Page();
    return "; load ends heard: " + ends + "; the page " + (page->isLoading() ? "loading" : "not loading") + " at " +
           page->url().toString().toStdString() + ", it says " +
           RunJs(*browser_, "document.readyState + ' ' + location.href").toString().toStdString() +
           "; the server took " + count(server_.Received()) + " and answered " + count(server_.Answered()) +
           " requests of it; the framework's log of it:\n" + LogLinesWith(asked);
  };
  // Loads a page of this origin afresh: its own address, its own load end.
  int loads = 0;
  auto open = [&](const std::string& path) {
    const std::string url = server_.Url(path) + "?n=" + std::to_string(++loads);
    browser_->setUrl(url);
    ASSERT_TRUE(WaitWithEvents([&] { return shows(url); })) << url << standing(url);
  };
  auto click = [&](const std::string& address) {
    RunJs(*browser_, "var a = document.createElement('a'); a.href = " + js(address) +
                         "; document.body.appendChild(a); a.click();");
  };
  int held = 0;
  // A page of this origin whose load does not end (an image held back)
  // while `script` runs in it.
  auto whileLoading = [&](const std::string& script) {
    const std::string image = "/held" + std::to_string(++held) + ".png";
    server_.Held(image, "abc", "image/png");
    const std::string page = "/loading" + std::to_string(held) + ".html";
    server_.Page(page, "<html><body><img src='" + image + "'><script>" + script + "</script></body></html>");
    browser_->setUrl(server_.Url(page));
    return image;
  };

  struct Row {
    const char* name;
    std::function<void(const std::string& address)> attempt;  // makes the engine go to `address`
    std::function<void()> done = [] {};
  };
  std::string image;
  const Row rows[] = {
      {"a frame of the trusted page",
       [&](const std::string& t) {
         const std::string page = "/holds-frame" + std::to_string(++held) + ".html";
         server_.Page(page, "<html><body><iframe src='" + via(t) + "'></iframe></body></html>");
         browser_->setUrl(server_.Url(page));
       }},
      {"a link of the trusted page",
       [&](const std::string& t) {
         open("/plain.html");
         click(via(t));
       }},
      {"a history step of the other server's frame",
       [&](const std::string& t) {
         open("/with-frame.html");
         ASSERT_TRUE(WaitWithEvents([&] { return shown() == "/first.html"; }));
         RunJs(*browser_, "inFrame(\"location.href = '/second.html'\")");
         ASSERT_TRUE(WaitWithEvents([&] { return shown() == "/second.html"; }));
         RunJs(*browser_, "inFrame(" + js("fetch('/first.html?arm=' + encodeURIComponent(" + js(t) +
                                          ")).then(function () { history.back(); })") + ")");
       }},
      {"a pop-up of the other server's frame loaded in the view",
       [&](const std::string& t) {
         open("/with-frame.html");
         ASSERT_TRUE(WaitWithEvents([&] { return shown() == "/first.html"; }));
         RunJs(*browser_, "inFrame(" + js("window.open(" + js(via(t)) + ")") + ")");
       }},
      {"a history step forward of the other server's frame to its pop-up the view loaded",
       [&](const std::string& t) {
         open("/with-frame.html");
         ASSERT_TRUE(WaitWithEvents([&] { return shown() == "/first.html"; }));
         // The pop-up's page takes the trusted page's place, has its own
         // address armed and steps back; the frame then steps forward.
         const std::string popup = other.Url("/popup.html?n=" + std::to_string(++loads));
         RunJs(*browser_, "inFrame(" + js("window.open(" + js(popup) + ")") + ")");
         ASSERT_TRUE(WaitWithEvents([&] { return shows(popup); })) << popup;
         RunJs(*browser_, "fetch('/popup.html?arm=' + encodeURIComponent(" + js(t) +
                              ")).then(function () { history.back(); })");
         ASSERT_TRUE(WaitWithEvents([&] { return shown() == "/first.html"; }));
         RunJs(*browser_, "inFrame('history.forward()')");
       }},
      {"a frame the trusted page makes while it loads",
       [&](const std::string& t) {
         image = whileLoading("var f = document.createElement('iframe'); f.src = " + js(via(t)) +
                              "; document.body.appendChild(f);");
       },
       [&] { server_.Release(image); }},
      {"a client redirect of the trusted page while it loads",
       [&](const std::string& t) { image = whileLoading("location.href = " + js(via(t)) + ";"); },
       [&] { server_.Release(image); }},
      {"a frame the trusted page sandboxes sends the top page",
       [&](const std::string& t) {
         const std::string page = "/sandboxes" + std::to_string(++held) + ".html";
         server_.Page(page, "<html><body><iframe sandbox='allow-scripts allow-top-navigation' srcdoc=\"<script>"
                            "top.location.href = '" + t + "';</script>\"></iframe></body></html>");
         browser_->setUrl(server_.Url(page));
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string k = "R" + std::to_string(++n);
    for (int kind = 0; kind < 3; ++kind) {
      row.attempt(target(kind, k));
      EXPECT_TRUE(WaitWithEvents([&] { return LogHas("被拒绝", mark(kind, k)); }))
          << mark(kind, k) << "\n" << LogLinesWith(k);
      row.done();
    }
  }

  // The trusted page's own commands: a link, a pop-up, and a client
  // redirect while it loads (what the last rows do without the server's
  // redirect).
  open("/plain.html");
  click("vorelta://SetParams/OwnLink?1");
  EXPECT_TRUE(WaitWithEvents([&] { return iniText().find("OwnLink=1") != std::string::npos; })) << iniText();
  RunJs(*browser_, "window.open('vorelta://SetParams/OwnPopup?1')");
  EXPECT_TRUE(WaitWithEvents([&] { return iniText().find("OwnPopup=1") != std::string::npos; })) << iniText();
  image = whileLoading("location.href = 'vorelta://SetParams/OwnLoading?1';");
  EXPECT_TRUE(WaitWithEvents([&] { return iniText().find("OwnLoading=1") != std::string::npos; })) << iniText();
  server_.Release(image);
  image = whileLoading("var f = document.createElement('iframe'); f.src = 'vorelta://SetParams/OwnFrame?1'; "
                       "document.body.appendChild(f);");
  EXPECT_TRUE(WaitWithEvents([&] { return iniText().find("OwnFrame=1") != std::string::npos; })) << iniText();
  server_.Release(image);

  // A page of the framework folder and the plug-in's address, reached by
  // the server's redirect from a frame and a link of the trusted page: not
  // served, no load end, a refusal line. The page tells its parent where it
  // was loaded; the plug-in counts its calls.
  vltest::WriteFile(fw_ / "fw.html", "<html><body>fw<script>parent.postMessage('fw:' + location.href, '*');"
                                     "</script></body></html>");
  server_.Page("/collects.html", "<html><body><script>window.served = []; window.addEventListener('message', "
                                 "function (e) { window.served.push(String(e.data)); });</script></body></html>");
  auto served = [&] { return RunJs(*browser_, "(window.served || []).join(' ')").toString().toStdString(); };
  auto pluginCalls = [&] {
    return RunJs(*browser_, "var x = new XMLHttpRequest(); x.open('Counter', 'native://public//Plug.dll/methods', "
                            "false); x.setRequestHeader('keep', '1'); x.send(); x.responseText").toString().toStdString();
  };
  const struct {
    const char* name;
    std::string target;  // a native address; ?viaB=<k> is added
    bool frame;
  } nativeRows[] = {
      {"a frame to a framework page", "native://public//fw.html", true},
      {"a link to a framework page", "native://public//fw.html", false},
      {"a frame to the plug-in", "native://public//Plug.dll/methods", true},
      {"a link to the plug-in", "native://public//Plug.dll/methods", false},
  };
  int nativeRow = 0;
  for (const auto& row : nativeRows) {
    SCOPED_TRACE(row.name);
    const std::string k = "N" + std::to_string(++nativeRow);
    const std::string address = row.target + "?viaB=" + k;
    open("/collects.html");
    const std::string callsBefore = pluginCalls();
    if (row.frame) {
      RunJs(*browser_, "var f = document.createElement('iframe'); f.src = " + js(via(address)) +
                           "; document.body.appendChild(f);");
    } else {
      click(via(address));
    }
    EXPECT_TRUE(WaitWithEvents([&] { return LogHas("native 请求被拒绝", "viaB=" + k); })) << LogLinesWith(k);
    for (const SeenEvent& e : host_.events) {
      EXPECT_FALSE(e.id == weDocumentComplete && e.url.find("viaB=") != std::string::npos) << e.url;
    }
    if (!row.frame) open("/collects.html");  // the link may have left the page
    EXPECT_EQ(served().find("viaB"), std::string::npos) << served();
    // One call more: the one that asks.
    EXPECT_EQ(std::stoll(pluginCalls()), std::stoll(callsBefore) + 1);
  }
  // The trusted page's own `native` link, frame and client redirect while
  // it loads still load.
  {
    open("/collects.html");
    const std::string link = "native://public//fw.html?own=link";
    click(link);
    EXPECT_TRUE(WaitWithEvents([&] { return loaded(link); })) << LogLinesWith("own=link");
    open("/collects.html");
    RunJs(*browser_, "var f = document.createElement('iframe'); f.src = 'native://public//fw.html?own=frame'; "
                     "document.body.appendChild(f);");
    EXPECT_TRUE(WaitWithEvents([&] { return served().find("fw:native://public//fw.html?own=frame") != std::string::npos; }))
        << served();
    const std::string loading = "native://public//fw.html?own=loading";
    image = whileLoading("location.href = " + js(loading) + ";");
    EXPECT_TRUE(WaitWithEvents([&] { return loaded(loading); })) << LogLinesWith("own=loading");
    server_.Release(image);
    EXPECT_FALSE(LogHas("被拒绝", "own=")) << LogLinesWith("own=");
  }
  // So do its own `native` image, script and style sheet. (The same loads
  // sent there by the server's redirect are served too: the engine gives
  // the view no way to tell them apart, see the README.)
  {
    QImage dot(2, 3, QImage::Format_RGB32);
    dot.fill(Qt::green);
    ASSERT_TRUE(dot.save(QString::fromStdString((fw_ / "fw.png").string())));
    vltest::WriteFile(fw_ / "fw.js", "window.fwRan = (window.fwRan || 0) + 1;");
    vltest::WriteFile(fw_ / "fw.css", "#styled { width: 123px; }");
    server_.Page("/own-elements.html",
                 "<html><head><link rel='stylesheet' href='native://public//fw.css?own=css'></head><body>"
                 "<div id='styled'></div><img id='img' src='native://public//fw.png?own=img'>"
                 "<script src='native://public//fw.js?own=js'></script></body></html>");
    open("/own-elements.html");
    EXPECT_EQ(RunJs(*browser_, "var i = document.getElementById('img'); i.naturalWidth + 'x' + i.naturalHeight")
                  .toString().toStdString(), "2x3");
    EXPECT_EQ(RunJs(*browser_, "String(window.fwRan)").toString().toStdString(), "1");
    EXPECT_EQ(RunJs(*browser_, "getComputedStyle(document.getElementById('styled')).width").toString().toStdString(),
              "123px");
    EXPECT_FALSE(LogHas("被拒绝", "own=")) << LogLinesWith("own=");
  }

  // Nothing of the server's acted.
  for (int i = 1; i <= n; ++i) {
    const std::string k = "R" + std::to_string(i);
    EXPECT_EQ(iniText().find("Set" + k), std::string::npos) << iniText();
    EXPECT_FALSE(fs::exists(pwned("App" + k))) << k;
    EXPECT_FALSE(LogHas("vorelta://OpenApp ...", "PWNED_App" + k)) << k;
    EXPECT_EQ(chatText().find("Chat" + k), std::string::npos) << chatText();
  }
  SetLogEnabled(false);
  TMyBrowser::SetExternalBrowser({});
  TMyBrowser::SetChatWebHost({});
}

}  // namespace

namespace {

// A page left while it loads (by its script or a click on a link) takes its
// page scripts along: its main script does not run on the next page, its
// procedures are not callable there, the next page's own main script runs
// once. A page that stops its own load once its document came has ended
// its load. A command or download link clicked while it loads does not
// leave it: its scripts stay, its main script runs once at its own load
// end, and a real link takes them along later. A page that goes to its own
// address while it loads (a reload, a link to itself) is a new document:
// only its scripts stay.
// Every page script a document of the trusted page ran joins the
// document's list after those it ran before, also when its `load` event
// never passes the document: a blank frame written anew, the top document
// written again after its load, a script taken out of the document at
// once, a script in an open shadow root; and a script whose address holds
// an escaped blank is fetched as escaped. A script in a closed shadow root,
// or in an open one attached to an element already in the document, runs
// unseen by the view (a limit the README names): its procedures are
// unknown.
TEST_F(Browser, EveryPageScriptTheDocumentRanJoinsItsList) {
  InitFrameLog(fw_);
  SetLogEnabled(true);
  server_.Page("/s/p1lib.pas", "procedure P1Proc;\nbegin\nend;");
  server_.Page("/s/MainScript.PAS", "begin end.");
  auto runs = [&](const std::string& proc) {
    const std::string answer =
        RunJs(*browser_, "String(external.RunScript('begin " + proc + "; end.'))").toString().toStdString();
    return answer == R"({"paramTypes":[1,4],"paramValues":[true,""]})" ? std::string("ran") : answer;
  };
  struct Road {
    const char* name;
    std::string path;  // the script's address on the server
    std::string proc;
    std::string action;  // run in the loaded page; the script's load sets window.roadDone
    // The view sees the script run. A road it cannot see (the README's
    // limits name it): the script runs in the page, but its procedures are
    // unknown and the list is the document's other scripts.
    bool seen = true;
  };
  const Road roads[] = {
      {"a blank frame opened and written", "/s/bf.pas", "BFProc",
       "var d = frames.blank.document; d.open(); "
       "d.write(\"<script src='/s/bf.pas' onload='parent.roadDone = true'><\\/script>\"); d.close();"},
      {"the top document written again after its load", "/s/w2.pas", "W2Proc",
       "document.open(); document.write(\"<html><body><script src='/s/w2.pas' onload='window.roadDone = true'>"
       "<\\/script></body></html>\"); document.close();"},
      {"a script taken out of the document at once", "/s/det.pas", "DetProc",
       "var s = document.createElement('script'); s.src = '/s/det.pas'; "
       "s.onload = function () { window.roadDone = true; }; document.head.appendChild(s); s.remove();"},
      {"a script in an open shadow root", "/s/shadow.pas", "ShadowProc",
       "var h = document.createElement('div'); document.body.appendChild(h); "
       "var r = h.attachShadow({mode: 'open'}); var s = document.createElement('script'); s.src = '/s/shadow.pas'; "
       "s.onload = function () { window.roadDone = true; }; r.appendChild(s);"},
      {"an address with an escaped blank", "/s/a b.pas", "SpaceProc",
       "var s = document.createElement('script'); s.src = '/s/a%20b.pas'; "
       "s.onload = function () { window.roadDone = true; }; document.head.appendChild(s);"},
      {"a script in a closed shadow root", "/s/closed.pas", "ClosedProc",
       "var h = document.createElement('div'); document.body.appendChild(h); "
       "var r = h.attachShadow({mode: 'closed'}); var s = document.createElement('script'); s.src = '/s/closed.pas'; "
       "s.onload = function () { window.roadDone = true; }; r.appendChild(s);",
       false},
      {"a script in an open shadow root attached to an element already in the document", "/s/late.pas", "LateProc",
       "var r = document.getElementById('host').attachShadow({mode: 'open'}); var s = document.createElement('script'); "
       "s.src = '/s/late.pas'; s.onload = function () { window.roadDone = true; }; r.appendChild(s);",
       false},
  };
  int row = 0;
  for (const Road& c : roads) {
    SCOPED_TRACE(c.name);
    server_.Page(c.path, "procedure " + c.proc + ";\nbegin\nend;");
    const std::string page = "/s/p-" + std::to_string(++row) + ".html";
    server_.Page(page, "<html><head><title>P</title></head><body><script src='/s/p1lib.pas'></script>"
                       "<script src='/s/MainScript.PAS'></script><iframe name='blank'></iframe><div id='host'></div></body></html>");
    Load(server_.Url(page));
    RunJs(*browser_, c.action);
    ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.roadDone === true").toBool(); }));
    if (c.seen) {
      EXPECT_EQ(runs(c.proc), "ran");
    } else {
      EXPECT_NE(runs(c.proc).find("Unknown identifier '" + c.proc + "'"), std::string::npos) << runs(c.proc);
    }
    EXPECT_EQ(runs("P1Proc"), "ran");
    std::vector<std::string> urls;
    for (const auto& r : browser_->PageScripts()) urls.push_back(r.url);
    std::vector<std::string> expected{server_.Url("/s/p1lib.pas"), server_.Url("/s/MainScript.PAS")};
    if (c.seen) {
      expected.push_back(QUrl(QString::fromStdString(server_.Url(c.path))).toString(QUrl::FullyEncoded).toStdString());
    }
    EXPECT_EQ(urls, expected);
  }
  SetLogEnabled(false);
}

// The view keeps the texts of earlier documents only for the documents its
// history can bring back: a page that reloads itself, with a large script
// at a new address each visit, leaves no trail of texts (a reload takes
// the place of its history entry); the page it is then left for holds the
// texts of the page before it, and back there that page's procedures run.
TEST_F(Browser, TextsOfEarlierDocumentsStayOnlyWhileTheHistoryCanBringThemBack) {
  InitFrameLog(fw_);
  SetLogEnabled(true);
  server_.Page("/big/big.pas", "procedure BigProc;\nbegin\nend;\n{" + std::string(size_t{1} << 20, 'x') + "}");
  server_.Page("/big/a.pas", "procedure AProc;\nbegin\nend;");
  server_.Page("/big/b.pas", "procedure BProc;\nbegin\nend;");
  // Each visit writes its own address of the large script.
  server_.Page("/big/a.html",
               "<html><head><title>A</title></head><body><script src='/big/a.pas'></script><script>"
               "document.write(\"<script src='/big/big.pas?t=\" + Date.now() + '-' + Math.random() + \"'><\\/script>\");"
               "</script></body></html>");
  server_.Page("/big/b.html", "<html><head><title>B</title></head><body><script src='/big/b.pas'></script></body></html>");
  const std::string a = server_.Url("/big/a.html"), b = server_.Url("/big/b.html");
  auto endsOf = [&](const std::string& url) {
    return std::count_if(host_.events.begin(), host_.events.end(),
                         [&](const SeenEvent& e) { return e.id == weDocumentComplete && e.url == url; });
  };
  auto runs = [&](const std::string& proc) {
    const std::string answer =
        RunJs(*browser_, "String(external.RunScript('begin " + proc + "; end.'))").toString().toStdString();
    return answer == R"({"paramTypes":[1,4],"paramValues":[true,""]})" ? std::string("ran") : answer;
  };
  auto bigAddress = [&] { return RunJs(*browser_, "document.scripts[2].src").toString().toStdString(); };
  Load(a);
  ASSERT_EQ(endsOf(a), 1);
  std::string last = bigAddress();
  constexpr int kReloads = 40;
  for (int i = 1; i <= kReloads; ++i) {
    RunJs(*browser_, "location.reload()");
    ASSERT_TRUE(WaitWithEvents([&] { return endsOf(a) == i + 1; })) << i << "\n" << LogTail(40);
    const std::string address = bigAddress();
    EXPECT_NE(address, last);
    last = address;
  }
  EXPECT_EQ(runs("BigProc"), "ran");
  EXPECT_EQ(runs("AProc"), "ran");
  // The history holds this document only: its two scripts are all the view
  // holds.
  ASSERT_EQ(browser_->PageScripts().size(), 2u);
  EXPECT_EQ(browser_->HeldPageScripts(), 2u);

  // Left for B, which holds A's texts besides its own; back to A, which
  // holds B's.
  RunJs(*browser_, "location.href = " + nlohmann::json(b).dump());
  ASSERT_TRUE(WaitWithEvents([&] { return endsOf(b) == 1; }));
  EXPECT_EQ(runs("BProc"), "ran");
  EXPECT_EQ(browser_->HeldPageScripts(), 3u);
  RunJs(*browser_, "history.back()");
  ASSERT_TRUE(WaitWithEvents([&] { return endsOf(a) == kReloads + 2; }));
  EXPECT_EQ(runs("AProc"), "ran");
  EXPECT_EQ(runs("BigProc"), "ran");
  EXPECT_NE(runs("BProc").find("Unknown identifier"), std::string::npos);
  EXPECT_EQ(browser_->HeldPageScripts(), 3u);
  SetLogEnabled(false);
}

TEST_F(Browser, APageLeftOrStoppedWhileItLoadsTakesItsScriptsAlong) {
  // The log tells where a wait that runs out stopped.
  InitFrameLog(fw_);
  SetLogEnabled(true);
  TMyBrowser::SetDownloadFolder(vltest::TempDir() / "life-downloads");
  server_.Page("/life/prev.pas", "procedure PrevProc;\nbegin\nend;");
  server_.Page("/life/prev.html", "<html><head><title>Prev</title></head><body><script src='/life/prev.pas'></script></body></html>");
  // The page before: at a new address each visit, as the view drops a
  // request for the address it was last given when it comes within 300 ms
  // (a row that ends quickly would wait for a load that never starts).
  int prevVisits = 0;
  auto prevPage = [&] { return server_.Url("/life/prev.html?visit=" + std::to_string(++prevVisits)); };
  server_.Page("/life/p1lib.pas", "procedure P1Proc;\nbegin\nend;");
  server_.Page("/life/MainScript.PAS", "begin ExcuteJavaScript('document.title = document.title + '' main-ran'';'); end.");
  server_.Page("/life2/p2lib.pas", "procedure P2Proc;\nbegin\nend;");
  server_.Page("/life2/MainScript.PAS", "begin ExcuteJavaScript('document.title = document.title + '' p2-main'';'); end.");
  const std::string p2Html = "<html><head><title>P2</title></head><body><script src='/life2/p2lib.pas'></script>"
                             "<script src='/life2/MainScript.PAS'></script></body></html>";
  server_.Page("/life2/p2.html", p2Html);
  server_.Download("/life/file.zip", std::string(1024, 'z'), "life.zip");
  bool downloaded = false;
  QObject::connect(browser_.get(), &TMyBrowser::downloadEnded, [&](const QString&, bool ok) { downloaded = ok; });
  const fs::path ini = TMyBrowser::UserConfigFile();
  auto loadEnds = [&] {
    return std::count_if(host_.events.begin(), host_.events.end(), [](const SeenEvent& e) { return e.id == weDocumentComplete; });
  };
  auto title = [&] { return RunJs(*browser_, "document.title").toString().toStdString(); };
  auto runs = [&](const std::string& proc) {
    const std::string answer =
        RunJs(*browser_, "external.RunScript('begin " + proc + "; end.')").toString().toStdString();
    if (answer == R"({"paramTypes":[1,4],"paramValues":[true,""]})") return std::string("ran");
    return answer.find("Unknown identifier") != std::string::npos ? std::string("unknown") : answer;
  };
  auto p1Scripts = [&] {
    const auto records = browser_->PageScripts();
    return std::count_if(records.begin(), records.end(), [&](const TPageScriptRecord& r) {
      return r.finished && r.url.find("/life/") != std::string::npos && r.url.find("prev") == std::string::npos;
    });
  };
  auto click = [&](const std::string& address) {
    RunJs(*browser_, "var a = document.createElement('a'); a.href = " + nlohmann::json(address).dump() +
                         "; document.body.appendChild(a); a.click();");
  };
  struct Case {
    const char* name;
    std::string action;           // run in P1 while it loads
    std::function<bool()> acted;  // for a link that does not leave P1
    bool leaves;                  // P2 comes
    bool again = false;           // P1 comes again at its own address, then `acted` happens in it
    bool posts = false;           // P1 comes again as the answer to a POST of its form
  };
  const Case cases[] = {
      {"left by script", "location.href = '/life2/p2.html'", nullptr, true},
      {"left by a link", "", nullptr, true},
      {"stopped", "window.stop()", nullptr, false},
      {"command link", "",
       [&] { return fs::exists(ini) && vltest::ReadFile(ini).find("LifeCmd=1") != std::string::npos; }, false},
      {"download link", "", [&] { return downloaded; }, false},
      {"reloaded", "location.reload()", nullptr, false, true},
      {"a link to its own address", "", nullptr, false, true},
      {"a command link during a reload", "location.reload()",
       [&] { return fs::exists(ini) && vltest::ReadFile(ini).find("LifeAgainCmd=1") != std::string::npos; }, false,
       true},
      // The host is asked, the POST goes out, its answer is the second
      // document.
      {"a form posting to its own address", "document.forms[0].submit()", nullptr, false, true, true},
      {"a button posting to its own address", "document.getElementById('send').click()", nullptr, false, true, true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(prevPage());
    const auto before = loadEnds();
    const size_t first = host_.events.size();
    const std::string image = "/life/held" + std::to_string(++row) + ".png";
    server_.Held(image, "abc", "image/png");
    const std::string p1 = "/life/p1-" + std::to_string(row) + ".html";
    server_.FormPage(p1, "<html><head><title>P1</title></head><body><script src='/life/p1lib.pas'></script>"
                         "<script src='/life/MainScript.PAS'></script><img src='" + image + "'>"
                         "<form method='post' action=''><button id='send' name='b' value='1'>send</button></form>"
                         "</body></html>");
    browser_->setUrl(server_.Url(p1));
    // P1's scripts have come; its image has not.
    ASSERT_TRUE(WaitWithEvents([&] { return p1Scripts() == 2; }));
    EXPECT_EQ(title(), "P1");
    // The form and its button come after the scripts: the parser may not
    // be there yet.
    if (c.posts) {
      ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "!!document.getElementById('send')").toBool(); }));
    }
    if (c.name == std::string("left by a link")) {
      click("/life2/p2.html");
    } else if (c.name == std::string("a link to its own address")) {
      RunJs(*browser_, "window.firstDocument = true");
      click(server_.Url(p1));
    } else if (c.again) {
      RunJs(*browser_, "window.firstDocument = true; " + c.action);
    } else if (c.name == std::string("command link")) {
      click("vorelta://SetParams/LifeCmd?1");
    } else if (c.name == std::string("download link")) {
      click(server_.Url("/life/file.zip"));
    } else {
      RunJs(*browser_, c.action);
    }
    if (c.leaves) {
      ASSERT_TRUE(WaitWithEvents([&] { return loadEnds() > before; }));
      EXPECT_EQ(host_.events.back().url, server_.Url("/life2/p2.html"));
      // P2's main script ran once, P1's not at all (read before RunScript,
      // which runs the main script again).
      EXPECT_TRUE(WaitWithEvents([&] { return title() != "P2"; }));
      EXPECT_EQ(title(), "P2 p2-main");
      EXPECT_EQ(runs("P1Proc"), "unknown");
      EXPECT_EQ(runs("P2Proc"), "ran");
    } else if (c.again) {
      // The second document is there, its scripts have come, its image
      // (the same one) has not: no load has ended.
      ASSERT_TRUE(WaitWithEvents([&] {
        return RunJs(*browser_, "window.firstDocument === undefined && document.readyState != 'complete' && "
                                "!!document.querySelector('img')").toBool() &&
               p1Scripts() >= 2;
      })) << RunJs(*browser_, "[String(window.firstDocument), document.readyState, location.href].join(' ')")
                 .toString()
                 .toStdString()
          << " scripts " << p1Scripts();
      EXPECT_EQ(loadEnds(), before);
      if (c.posts) {
        const auto posted = server_.Posted();
        EXPECT_NE(std::find(posted.begin(), posted.end(), p1), posted.end());
        EXPECT_TRUE(std::any_of(host_.events.begin() + static_cast<std::ptrdiff_t>(first), host_.events.end(),
                                [&](const SeenEvent& e) { return e.id == weBeforeNavigate2 && e.url == server_.Url(p1); }));
      }
      if (c.acted) {
        click("vorelta://SetParams/LifeAgainCmd?1");
        ASSERT_TRUE(WaitWithEvents(c.acted));
        EXPECT_EQ(browser_->Page()->url().toString().toStdString(), server_.Url(p1));
      }
      server_.Release(image);
    }
    if (!c.leaves) {
      if (c.acted && !c.again) {
        // The link went elsewhere; P1 stays, with its scripts, still loading
        // until its image comes.
        ASSERT_TRUE(WaitWithEvents(c.acted));
        EXPECT_EQ(browser_->Page()->url().toString().toStdString(), server_.Url(p1));
        EXPECT_EQ(title(), "P1");
        EXPECT_EQ(loadEnds(), before) << "no load end of the link";
        EXPECT_EQ(p1Scripts(), 2);
        server_.Release(image);
      }
      // Stopped, or its image came: P1's load has ended, its main script ran
      // once.
      ASSERT_TRUE(WaitWithEvents([&] { return loadEnds() > before; }));
      EXPECT_EQ(host_.events.back().url, server_.Url(p1));
      EXPECT_TRUE(WaitWithEvents([&] { return title() != "P1"; }));
      EXPECT_EQ(title(), "P1 main-ran");
      EXPECT_EQ(runs("P1Proc"), "ran");
      EXPECT_EQ(runs("PrevProc"), "unknown");
      // A real link: P1's scripts go, one load end more.
      const auto ended = loadEnds();
      click("/life2/p2.html");
      ASSERT_TRUE(WaitWithEvents([&] {
        return loadEnds() > ended && host_.events.back().url == server_.Url("/life2/p2.html");
      }));
      EXPECT_EQ(loadEnds(), ended + 1);
      EXPECT_TRUE(WaitWithEvents([&] { return title() != "P2"; }));
      EXPECT_EQ(title(), "P2 p2-main");
      EXPECT_EQ(runs("P1Proc"), "unknown");
      // P1 ended once, P2 once.
      for (const std::string& page : {server_.Url(p1), server_.Url("/life2/p2.html")}) {
        EXPECT_EQ(std::count_if(host_.events.begin() + static_cast<std::ptrdiff_t>(first), host_.events.end(),
                                [&](const SeenEvent& e) { return e.id == weDocumentComplete && e.url == page; }),
                  1)
            << page;
      }
    }
    EXPECT_EQ(runs("PrevProc"), "unknown");
    server_.Release(image);
  }

  // ---- After P1's load end: each document that came ends once and has its
  // own scripts, a navigation that brought none raises no load end. ----
  server_.Page("/life/late.pas", "procedure LateProc;\nbegin\nend;");
  server_.Status("/nocontent", 204, "");
  const std::string p1Html = "<html><head><title>P1</title></head><body><script src='/life/p1lib.pas'></script>"
                             "<script src='/life/MainScript.PAS'></script>"
                             "<form method='post' action=''><button id='send'>send</button></form></body></html>";
  const std::string insertLate = "var late = document.createElement('script'); late.src = '/life/late.pas'; "
                                 "late.onload = function () { window.lateLoaded = true; }; "
                                 "document.body.appendChild(late);";
  const std::string p2 = server_.Url("/life2/p2.html");
  int engineEnds = 0;  // loads the engine reports ended, however
  QObject::connect(browser_->Page(), &QWebEnginePage::loadingChanged, browser_.get(),
                   [&](const QWebEngineLoadingInfo& i) {
                     if (i.status() != QWebEngineLoadingInfo::LoadStartedStatus) ++engineEnds;
                   });
  auto endsOf = [&](size_t from, const std::string& url) {
    return std::count_if(host_.events.begin() + static_cast<std::ptrdiff_t>(from), host_.events.end(),
                         [&](const SeenEvent& e) { return e.id == weDocumentComplete && e.url == url; });
  };
  auto titleBecomes = [&](const std::string& expected) {
    EXPECT_TRUE(WaitWithEvents([&] { return title() == expected; })) << title();
  };
  // The page's own scripts, read once it has loaded (RunScript runs its main
  // script again).
  // `mainRuns`: how often the page's main script ran (its own code may run
  // it through RunScript too).
  auto mainRan = [](std::string text, const std::string& mark, int mainRuns) {
    for (int i = 0; i < mainRuns; ++i) text += mark;
    return text;
  };
  auto expectP1 = [&](int mainRuns = 1) {
    titleBecomes(mainRan("P1", " main-ran", mainRuns));
    EXPECT_EQ(runs("P1Proc"), "ran");
    for (const char* other : {"P2Proc", "LateProc", "PrevProc"}) EXPECT_EQ(runs(other), "unknown") << other;
  };
  auto expectP2 = [&](int mainRuns = 1) {
    titleBecomes(mainRan("P2", " p2-main", mainRuns));
    EXPECT_EQ(runs("P2Proc"), "ran");
    for (const char* other : {"P1Proc", "LateProc", "PrevProc"}) EXPECT_EQ(runs(other), "unknown") << other;
  };
  // A real link: the page's scripts go, P2 ends once more with its own.
  auto aRealLink = [&](size_t from) {
    const auto ended = endsOf(from, p2);
    click("/life2/p2.html");
    ASSERT_TRUE(WaitWithEvents([&] { return endsOf(from, p2) > ended; }));
    expectP2();
  };
  // The host opens P1 after another page with scripts of its own.
  auto openP1 = [&](const std::string& url, size_t from, int mainRuns = 1) {
    Load(prevPage());
    browser_->setUrl(url);
    ASSERT_TRUE(WaitWithEvents([&] { return endsOf(from, url) == 1; }));
    titleBecomes(mainRan("P1", " main-ran", mainRuns));
  };

  // Navigations to P1's own address, or elsewhere, that bring no document,
  // also through a server's redirect (as a "save" or a language switch
  // that sends the page back to itself).
  server_.Redirect("/r");
  const std::string toSelf = "'/r?to=' + encodeURIComponent(location.href)";
  const std::string postVia = "document.forms[0].action = " + toSelf + " + '&code=";
  std::string untrustedNoContent = server_.Url("/nocontent");
  untrustedNoContent.replace(untrustedNoContent.find("127.0.0.1"), 9, "localhost");
  ASSERT_FALSE(TrustedOrigins().IsTrustedUrl(untrustedNoContent));
  struct NoDocument {
    const char* name;
    const char* path;        // P1's
    int answer;              // what P1's address answers next (0: P1 as ever)
    bool held;               // that answer is held back until P1 has stopped it
    std::string action;      // run in P1; none: a link to its own address
    bool viaRedirect = false;  // that link goes through the server's redirect
    bool stopByView = false;   // the view's Stop action stops it, else window.stop()
  };
  const NoDocument stays[] = {
      {"a form posting to its own address answered 204", "/life/post-204.html", 204, false,
       "document.forms[0].submit()"},
      {"its own address answered 204", "/life/self-204.html", 204, false, "location.href = location.href"},
      {"a held navigation to its own address stopped by window.stop()", "/life/self-stopped.html", 200, true,
       "location.href = location.href"},
      {"a link to its own address the host cancels", "/life/forbidden-self.html", 0, false, ""},
      {"an address elsewhere answered 204", "/life/elsewhere-204.html", 0, false, "location.href = '/nocontent'"},
      {"a redirect to its own address answered 204", "/life/r-self-204.html", 204, false,
       "location.href = " + toSelf},
      {"a link through a redirect to its own address answered 204", "/life/r-link-204.html", 204, false, "", true},
      {"a link through a redirect to its own address held, then stopped by the view", "/life/r-link-stopped.html",
       200, true, "", true, true},
      {"a form posted through a 307 to its own address answered 204", "/life/r-post-307.html", 204, false,
       postVia + "307'; document.forms[0].submit()"},
      {"a form posted, answered 303 to its own address, held, then stopped by the view", "/life/r-post-303.html",
       200, true, postVia + "303'; document.forms[0].submit()", false, true},
      {"a redirect to an address elsewhere answered 204", "/life/r-elsewhere-204.html", 0, false,
       "location.href = '/r?to=/nocontent'"},
      // The same server by another name is no trusted address.
      {"a redirect to an untrusted address answered 204", "/life/r-untrusted-204.html", 0, false,
       "location.href = '/r?to=' + encodeURIComponent(" + nlohmann::json(untrustedNoContent).dump() + ")"},
  };
  for (const NoDocument& c : stays) {
    SCOPED_TRACE(c.name);
    const std::string url = server_.Url(c.path);
    server_.FormPage(c.path, p1Html);
    const size_t from = host_.events.size();
    openP1(url, from);
    if (c.answer != 0) server_.ArmNext(c.path, c.answer, c.held ? p1Html : std::string(), c.held);
    const int reported = engineEnds;
    const size_t asked = server_.Received().size();
    if (!c.action.empty()) {
      RunJs(*browser_, c.action);
    } else if (c.viaRedirect) {
      click(server_.Url("/r?to=") + QUrl::toPercentEncoding(QString::fromStdString(url)).toStdString());
    } else {
      click(url);
    }
    if (c.held) {
      // P1's address was asked for (after the redirect, if any).
      ASSERT_TRUE(WaitWithEvents([&] {
        const auto received = server_.Received();
        return std::any_of(received.begin() + static_cast<std::ptrdiff_t>(asked), received.end(),
                           [&](const std::string& target) { return target == c.path; });
      }));
      if (c.stopByView) {
        browser_->Page()->triggerAction(QWebEnginePage::Stop);
      } else {
        RunJs(*browser_, "window.stop()");
      }
    }
    ASSERT_TRUE(WaitWithEvents([&] { return engineEnds > reported; })) << "the engine ends the navigation";
    if (c.action.empty()) {
      EXPECT_TRUE(std::any_of(host_.events.begin() + static_cast<std::ptrdiff_t>(from), host_.events.end(),
                              [&](const SeenEvent& e) { return e.id == weBeforeNavigate2 && e.url == url; }));
    }
    // No document came: nothing is left to wait for.
    EXPECT_FALSE(browser_->WatchesUnreportedLoad());
    EXPECT_EQ(browser_->Page()->url().toString().toStdString(), url);
    EXPECT_EQ(endsOf(from, url), 1) << "no second load end";
    expectP1();
    if (c.held) server_.Release(c.path);
    aRealLink(from);
    EXPECT_EQ(endsOf(from, url), 1);
    EXPECT_EQ(endsOf(from, p2), 1);
  }

  // P1 inserts a ".pas" while a navigation is pending: the script is P1's and
  // goes with it.
  struct Late {
    const char* name;
    bool toP2;         // the navigation goes to P2, else P1 reloads
    bool bothInsert;   // the next document inserts the same script itself
  };
  const Late lates[] = {
      {"a navigation to P2", true, false},
      {"a reload", false, false},
      {"a reload whose document inserts it too", false, true},
  };
  int lateRow = 0;
  for (const Late& c : lates) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(++lateRow);
    const std::string path = "/life/late-" + n + ".html", url = server_.Url(path);
    server_.FormPage(path, p1Html);
    const size_t from = host_.events.size();
    openP1(url, from);
    const std::string next = c.toP2 ? "/life2/p2-late-" + n + ".html" : path;
    if (c.toP2) {
      server_.Held(next, p2Html, "text/html; charset=utf-8");
    } else {
      std::string html = p1Html;
      if (c.bothInsert) {
        html.insert(html.find("</body>"), "<script>setTimeout(function () { " + insertLate + " }, 500);</script>");
      }
      server_.ArmNext(path, 200, html, true);
    }
    const size_t asked = server_.Received().size();
    RunJs(*browser_, c.toP2 ? "location.href = '" + next + "'" : std::string("location.reload()"));
    ASSERT_TRUE(WaitWithEvents([&] { return server_.Received().size() > asked; }));
    RunJs(*browser_, insertLate);
    ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.lateLoaded === true").toBool(); }));
    server_.Release(next);
    ASSERT_TRUE(WaitWithEvents([&] { return endsOf(from, server_.Url(next)) == (c.toP2 ? 1 : 2); }));
    if (c.toP2) {
      expectP2();
    } else if (c.bothInsert) {
      // Its own copy, once.
      titleBecomes("P1 main-ran");
      ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.lateLoaded === true").toBool(); }));
      EXPECT_EQ(runs("LateProc"), "ran");
      EXPECT_EQ(runs("P1Proc"), "ran");
      EXPECT_EQ(runs("P2Proc"), "unknown");
      EXPECT_EQ(runs("PrevProc"), "unknown");
    } else {
      expectP1();
    }
    aRealLink(from);
    EXPECT_EQ(endsOf(from, url), c.toP2 ? 1 : 2);
  }

  // Back and forward: the engine may bring a document back from what it
  // holds, without asking for its scripts, or asking again for some of
  // them. Each document that comes has its scripts, each once and in its
  // order, before its own code after them runs, and ends once.
  const std::string ranAnswer = R"({"paramTypes":[1,4],"paramValues":[true,""]})";
  auto tags = [](std::initializer_list<const char*> paths) {
    std::string html;
    for (const char* path : paths) html += std::string("<script src='") + path + "'></script>";
    return html;
  };
  // An inline script after the page's scripts and a `load` listener call
  // RunScript (each runs the main script once more).
  auto ownCode = [](const std::string& proc) {
    const std::string call = "String(external.RunScript('begin " + proc + "; end.'))";
    return "<script>window.inline = " + call + "; addEventListener('load', function () { window.loaded = " + call +
           "; });</script>";
  };
  const std::string p2Own = "/life2/p2-own.html";
  server_.Page(p2Own, "<html><head><title>P2</title></head><body>" + tags({"/life2/p2lib.pas", "/life2/MainScript.PAS"}) +
                          ownCode("P2Proc") + "</body></html>");
  // A script that needs the one before it.
  server_.Page("/life/q2.pas", "procedure Q2Proc;\nbegin\n  P1Proc;\nend;");
  // A page of another origin that asks for it (refused).
  PageServer other;
  other.Page("/asks-q2.html", "<html><head><title>Other</title></head><body><script src='" +
                                  server_.Url("/life/q2.pas") + "'></script></body></html>");
  // An element the document never runs.
  server_.Page("/life/inert.pas", "procedure InertProc;\nbegin\nend;\nprocedure P1Proc;\nbegin\nend;");
  const std::string inert = "<div id='inert'></div><script>document.getElementById('inert').innerHTML = "
                            "\"<script src='/life/inert.pas'><\\/script>\";</script>";
  // Scripts whose next answers the test holds back.
  const char* heldPaths[] = {"/life/h/p1lib.pas", "/life/h/MainScript.PAS"};
  const std::string heldTexts[] = {"procedure P1Proc;\nbegin\nend;",
                                   "begin ExcuteJavaScript('document.title = document.title + '' main-ran'';'); end."};
  for (int i = 0; i < 2; ++i) server_.FormPage(heldPaths[i], heldTexts[i]);
  struct Step {
    const char* name;
    bool byLink;    // P1 reached by a link from the last page, else opened by the host
    bool byView;    // back by the view's goBack, else by history.back()
    bool forward;   // then forward to the page P1 was left for again
    std::string body = {};  // P1's scripts and code ("": its two scripts)
    int mainRuns = 1;  // how often P1's main script runs in each document
    std::string leftFor = {};  // the page P1 is left for ("": P2)
    bool hostReloads = false;  // the host reloads that page: the view forgets the texts it held
    bool held = false;  // P1's scripts are held back at the step back until both were asked for
    std::function<void()> alsoCheck = nullptr;  // in P1 after the step back
  };
  const auto ownCodeRan = [&] {
    ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.loaded !== undefined").toBool(); }));
    EXPECT_EQ(RunJs(*browser_, "window.inline").toString().toStdString(), ranAnswer);
    EXPECT_EQ(RunJs(*browser_, "window.loaded").toString().toStdString(), ranAnswer);
  };
  const Step steps[] = {
      {"back by history.back()", false, false, false},
      {"back by the view", false, true, false},
      {"back, then forward", false, true, true},
      {"back to a page reached by a link", true, false, false},
      {"its own code after its scripts, back by history.back()", false, false, false,
       tags({"/life/p1lib.pas", "/life/MainScript.PAS"}) + ownCode("P1Proc"), 3, "", false, false, ownCodeRan},
      {"its own code after its scripts, back by the view, then forward", false, true, true,
       tags({"/life/p1lib.pas", "/life/MainScript.PAS"}) + ownCode("P1Proc"), 3, p2Own, false, false, ownCodeRan},
      {"the engine asks again for one script of three", false, false, false,
       tags({"/life/p1lib.pas", "/life/q2.pas", "/life/MainScript.PAS"}), 1, other.Url("/asks-q2.html"), false, false,
       [&] { EXPECT_EQ(runs("Q2Proc"), "ran"); }},
      {"a script element it never ran", false, false, false,
       tags({"/life/p1lib.pas", "/life/MainScript.PAS"}) + inert, 1, "", false, false,
       [&] { EXPECT_EQ(runs("InertProc"), "unknown"); }},
      {"scripts the view holds no text of, fetched at once", false, true, false,
       tags({heldPaths[0], heldPaths[1]}), 1, "", true, true},
  };
  int stepRow = 0;
  for (const Step& c : steps) {
    SCOPED_TRACE(c.name);
    const std::string path = "/life/step-" + std::to_string(++stepRow) + ".html", url = server_.Url(path);
    server_.Page(path, c.body.empty() ? p1Html
                                      : "<html><head><title>P1</title></head><body>" + c.body + "</body></html>");
    const std::string left = c.leftFor.empty() ? p2 : c.leftFor.rfind("http", 0) == 0 ? c.leftFor : server_.Url(c.leftFor);
    const size_t from = host_.events.size();
    if (c.byLink) {
      Load(prevPage());
      click(url);
      ASSERT_TRUE(WaitWithEvents([&] { return endsOf(from, url) == 1; }));
      titleBecomes("P1 main-ran");
    } else {
      openP1(url, from, c.mainRuns);
    }
    if (c.alsoCheck) c.alsoCheck();
    if (c.byView) {
      // The engine's own back skips a page that the user never touched and
      // that went on by itself. (A click as the view's input widget is
      // being replaced may go nowhere: it is given again.)
      ASSERT_TRUE(WaitWithEvents([&] {
        ClickPage(*browser_);
        return RunJs(*browser_, "navigator.userActivation.hasBeenActive").toBool();
      }));
    }
    RunJs(*browser_, "location.href = " + nlohmann::json(left).dump());
    ASSERT_TRUE(WaitWithEvents([&] { return endsOf(from, left) == 1; }));
    const bool toP2 = left.find("/life2/") != std::string::npos;
    const int p2Runs = left == server_.Url(p2Own) ? 3 : 1;
    if (toP2) titleBecomes(mainRan("P2", " p2-main", p2Runs));
    if (c.hostReloads) {
      browser_->Reload();
      ASSERT_TRUE(WaitWithEvents([&] { return endsOf(from, left) == 2; }));
    }
    const size_t asked = server_.Received().size();
    if (c.held) {
      for (int i = 0; i < 2; ++i) server_.ArmNext(heldPaths[i], 200, heldTexts[i], true);
    }
    if (c.byView) {
      browser_->goBack();
    } else {
      RunJs(*browser_, "history.back()");
    }
    if (c.held) {
      // Both are asked for before either is answered.
      ASSERT_TRUE(WaitWithEvents([&] {
        const auto received = server_.Received();
        return std::all_of(std::begin(heldPaths), std::end(heldPaths), [&](const char* h) {
          return std::find(received.begin() + static_cast<std::ptrdiff_t>(asked), received.end(), h) != received.end();
        });
      })) << "both held scripts asked for";
      for (const char* h : heldPaths) server_.Release(h);
    }
    ASSERT_TRUE(WaitWithEvents([&] { return endsOf(from, url) == 2; }));
    EXPECT_EQ(browser_->Page()->url().toString().toStdString(), url);
    expectP1(c.mainRuns);
    if (c.alsoCheck) c.alsoCheck();
    if (c.forward) {
      browser_->GoForward();
      ASSERT_TRUE(WaitWithEvents([&] { return endsOf(from, left) == 2; }));
      expectP2(p2Runs);
      if (p2Runs > 1) {
        ASSERT_TRUE(WaitWithEvents([&] { return RunJs(*browser_, "window.loaded !== undefined").toBool(); }));
        EXPECT_EQ(RunJs(*browser_, "window.inline").toString().toStdString(), ranAnswer);
        EXPECT_EQ(RunJs(*browser_, "window.loaded").toString().toStdString(), ranAnswer);
      }
    }
    aRealLink(from);
    EXPECT_EQ(endsOf(from, url), 2);
    EXPECT_EQ(endsOf(from, left), (c.forward ? 2 : 1) + (c.hostReloads ? 1 : 0) + (left == p2 ? 1 : 0));
    if (left != p2) {
      EXPECT_EQ(endsOf(from, p2), 1);
    }
  }
  SetLogEnabled(false);
}

// The view's list of page scripts: a document's scripts are those it names
// as it runs them, each once, with the text the list holds of the address
// (the newest), else a new record to fetch; a text that failed for an
// earlier document is fetched again; Clear keeps only the current
// document's; two fetches of one record make one request.
TEST(PageScriptList, ADocumentsScriptsAreThoseItRan) {
  PageServer server;
  server.Page("/a.pas", "procedure A;\nbegin\nend;");
  server.Page("/b.pas", "procedure B;\nbegin\nend;");
  server.Status("/gone.pas", 404, "");
  server.Held("/slow.pas", "procedure Slow;\nbegin\nend;", "text/plain");
  const std::string a = server.Url("/a.pas"), b = server.Url("/b.pas"), gone = server.Url("/gone.pas");
  auto urls = [](const TPageScriptList& list) {
    std::vector<std::string> out;
    for (const auto& r : list.Records()) out.push_back(r.url);
    return out;
  };
  auto requests = [&](const std::string& path) {
    const auto received = server.Received();
    return std::count(received.begin(), received.end(), path);
  };
  TPageScriptList list;
  // The engine asks for b and a; the document runs a, then b, then a again.
  const int32_t bId = list.Add(b), aId = list.Add(a), goneId = list.Add(gone);
  EXPECT_TRUE(list.Fetch(aId));
  EXPECT_TRUE(list.Fetch(bId));
  EXPECT_FALSE(list.Fetch(goneId));
  for (const std::string& ran : {a, b, a, gone}) EXPECT_EQ(list.Ran(ran), 0) << ran;
  EXPECT_EQ(urls(list), (std::vector<std::string>{a, b, gone}));
  EXPECT_FALSE(list.Pending());
  // A fetched record is not fetched again.
  EXPECT_TRUE(list.Fetch(aId));
  EXPECT_EQ(requests("/a.pas"), 1);

  // The next document runs b (held by the list) and the failed one, which
  // is fetched again.
  list.NewDocument();
  EXPECT_TRUE(list.Records().empty());
  EXPECT_EQ(list.Ran(b), 0);
  const int32_t again = list.Ran(gone);
  EXPECT_NE(again, 0);
  EXPECT_TRUE(list.Pending());
  EXPECT_FALSE(list.Fetch(again));
  EXPECT_FALSE(list.Pending());
  EXPECT_EQ(requests("/gone.pas"), 2);
  EXPECT_EQ(urls(list), (std::vector<std::string>{b, gone}));

  // Clear keeps the current document's texts only: a is fetched anew, b
  // is not.
  list.Clear();
  list.NewDocument();
  EXPECT_EQ(list.Ran(b), 0);
  const int32_t aAgain = list.Ran(a);
  EXPECT_NE(aAgain, 0);
  EXPECT_TRUE(list.Fetch(aAgain));
  EXPECT_EQ(requests("/a.pas"), 2);

  // Two fetches of one record (the engine's request and the view's) make
  // one request; both see the text.
  const int32_t slow = list.Add(server.Url("/slow.pas"));
  std::atomic<int> fetched{0};
  std::thread first([&] { fetched += list.Fetch(slow) ? 1 : 0; });
  ASSERT_TRUE(vltest::WaitUntil([&] { return requests("/slow.pas") == 1; }, vltest::kHangBound))
      << "the first fetch asks";
  std::thread second([&] { fetched += list.Fetch(slow) ? 1 : 0; });
  // Nothing more is asked while the first fetch runs (a short wait for
  // something that must not happen).
  EXPECT_FALSE(vltest::WaitUntil([&] { return requests("/slow.pas") > 1; }, std::chrono::milliseconds(500)));
  server.Release("/slow.pas");
  first.join();
  second.join();
  EXPECT_EQ(fetched.load(), 2);
  EXPECT_EQ(requests("/slow.pas"), 1);
}

// The texts of earlier documents stay only for the documents the history
// can bring back, at most kKeptBytes of them, the newest first; the
// current document's always stay.
TEST(PageScriptList, KeepsTheTextsOfTheDocumentsTheHistoryHolds) {
  const std::string big(TPageScriptList::kKeptBytes / 3 + 1, ' ');
  PageServer server;
  for (const char* name : {"/d1.pas", "/d2.pas", "/d3.pas", "/d4.pas"}) server.Page(name, big);
  // Documents 1 to 4 each run their own script; document 4 is current.
  const std::vector<uint64_t> documents = {1, 2, 3, 4};
  struct Case {
    const char* name;
    std::vector<uint64_t> history;  // documents the history holds
    std::vector<std::string> kept;  // the texts then held, besides the current one
  };
  const Case cases[] = {
      {"one of them in the history", {documents[1]}, {"/d2.pas"}},
      {"none (a reload replaced them)", {}, {}},
      // Three texts of more than a third of the bound: the newer two stay.
      {"more than the bound", {documents[0], documents[1], documents[2]}, {"/d2.pas", "/d3.pas"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPageScriptList copy;
    for (size_t i = 0; i < documents.size(); ++i) {
      copy.NewDocument();
      ASSERT_EQ(copy.CurrentDocument(), documents[i]);
      const int32_t id = copy.Ran(server.Url("/d" + std::to_string(i + 1) + ".pas"));
      ASSERT_TRUE(copy.Fetch(id));
    }
    ASSERT_EQ(copy.Held(), 4u);
    copy.Keep(c.history);
    EXPECT_EQ(copy.Held(), c.kept.size() + 1);
    // A kept text serves the document that runs it again without a fetch;
    // a forgotten one is fetched anew.
    copy.NewDocument();
    for (const char* name : {"/d1.pas", "/d2.pas", "/d3.pas"}) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), name) != c.kept.end();
      EXPECT_EQ(copy.Ran(server.Url(name)) == 0, kept) << name;
    }
    // The document that was current kept its text.
    EXPECT_EQ(copy.Ran(server.Url("/d4.pas")), 0);
  }
}

}  // namespace
