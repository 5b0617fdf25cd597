// The shell's binding on the real framework library, in this process, off
// screen: the framework is started once as the shell starts it (application
// object, manifest, first window), its page is served from 127.0.0.1 and
// calls `sys` through the shell's dispatcher. The page reports what its DOM
// shows through Orlath.SetControlParams into an ini configuration of the
// manifest, which the test reads back through the binding.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../../../Hostara/browser/PageServer.h"
#include "base/aes/AES.h"
#include "platform/MessageWindow.h"
#include "shell/core/qt/TWebCoreControl.h"
#include "shell/core/uBusinessUnit.h"
#include "shell/core/uCustomAttributeUnit.h"
#include "support/QtWait.h"
#include "support/TestSupport.h"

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

namespace fs = std::filesystem;
using namespace shell;

namespace {

constexpr const char* kReport = "PageReport";

// The first window's page: an asynchronous sys.Enc whose answer is
// deciphered again by a synchronous sys.Dec, and a function registered
// only when the test asks for it.
const char* const kMainPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>shell page</title></head>
<body style="margin:0;background:#e8f1e0">
<div id="enc">waiting</div><div id="dec">waiting</div>
<div id="notify">waiting</div><div id="script">waiting</div><div id="loadend">waiting</div>
<script>
function report(key, id) {
  Orlath.SetControlParams('PageReport', 'dom', key, document.getElementById(id).textContent);
}
external.CallFun('sys.Enc', '页面文本 "引号" \\ 1', function (hex) {
  document.getElementById('enc').textContent = hex;
  report('enc', 'enc');
  document.getElementById('dec').textContent = external.SyncCallFun('sys.Dec', hex);
  report('dec', 'dec');
});
function OnLoadEnd() {
  document.getElementById('loadend').textContent = 'told';
  report('loadend', 'loadend');
}
function registerLate() {
  Orlath.RegisterFun('UserLoginNotify', function (text) {
    document.getElementById('notify').textContent = 'notified: ' + text;
    report('notify', 'notify');
  });
}
</script></body></html>)";

// The panel's page: it reports its address and its width whenever it
// changes.
const char* const kPanelPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>panel</title></head>
<body style="margin:0;background:#2a6fb0"><div id="size"></div>
<script>
function size() {
  document.getElementById('size').textContent = location.pathname + ' ' + window.innerWidth + 'x' + window.innerHeight;
  Orlath.SetControlParams('PageReport', 'panel', 'size', document.getElementById('size').textContent);
}
window.addEventListener('resize', size);
size();
</script></body></html>)";

using vltest::WaitWithEvents;

fs::path SaveShot(const QImage& image, const std::string& name) {
  const fs::path kept = vltest::BinDir().parent_path() / "screenshots";
  std::error_code ec;
  fs::create_directories(kept, ec);
  const fs::path file = kept / (name + ".png");
  image.save(QString::fromStdString(file.string()));
  return file;
}

// The shell's handler of web events: dotted names are page actions.
struct EventSink {
  TCefActionDispatch* dispatch = nullptr;
  std::mutex lock;
  std::vector<std::string> events;  // "<type> <name>"

  static void OnEvent(void* data, void* /*sender*/, void* /*userContext*/, int32_t iEventType,
                      const char* sEventName, IAppContext* aAppContext) {
    auto* self = static_cast<EventSink*>(data);
    const std::string name = sEventName != nullptr ? sEventName : "";
    {
      std::lock_guard guard(self->lock);
      self->events.push_back(std::to_string(iEventType) + " " + name);
    }
    if (name.find('.') != std::string::npos && aAppContext != nullptr) {
      self->dispatch->AnswerPageCall(name, aAppContext);
    }
  }
  std::string All() {
    std::lock_guard guard(lock);
    std::string all;
    for (const auto& e : events) all += e + "\n";
    return all;
  }
  bool Saw(const std::string& event) {
    std::lock_guard guard(lock);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
};

// All lines of the framework's log so far.
std::string ReadLogs(const fs::path& programDir) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(programDir, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".log") all += vltest::ReadFile(entry.path());
  }
  return all;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

// One engine start for the whole program: the first window's page and a
// browser panel in a test window, checked one after the other.
TEST(ShellOnTheFramework, PageCallsScriptsNotificationsAndThePanel) {
  const fs::path programDir = vltest::TempDir() / "app";
  fs::create_directories(programDir);
  fs::copy_file(vltest::BinDir() / "libHostara.so", programDir / "libHostara.so",
                fs::copy_options::overwrite_existing);
  const fs::path reportFile = vltest::TempDir() / "report.ini";

  browsertest::PageServer server;
  server.Page("/main.html", kMainPage);
  server.Page("/panel.html", kPanelPage);

  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  THostara hostara(programDir);
  // The shell's order: the application object, the framework with the
  // manifest, the dispatcher, the first window.
  hostara.SetApplication(hostara.InitApplication(), nullptr);
  ASSERT_NE(QApplication::instance(), nullptr);
  const nlohmann::json manifest = {{"indexpage", server.Url("/main.html")},
                                   {"apptitle", "shell engine test"},
                                   {"whencloseneedask", "false"},
                                   {"configs", {{kReport, reportFile.string()}}},
                                   {"browser", {{"enabledebuglog", true}, {"enableprebuffer", true}}},
                                   {"form", {{"form_width", "800"}, {"form_height", "600"}}}};
  ASSERT_TRUE(hostara.InitWebCore(manifest.dump(), false, false));
  TCefActionDispatch dispatch(hostara, programDir);
  dispatch.InitAllModules();
  EventSink sink;
  sink.dispatch = &dispatch;
  const WindowHandle mainForm = hostara.InitMainForm(true, nullptr, {&EventSink::OnEvent, &sink}, "");
  ASSERT_NE(mainForm, 0u);

  auto report = [&](const std::string& section, const std::string& key) {
    return hostara.GetControlParams(kReport, section, key, "");
  };
  auto reported = [&](const std::string& section, const std::string& key, const std::string& expected) {
    const bool ok = WaitWithEvents([&] { return report(section, key) == expected; });
    EXPECT_TRUE(ok) << section << "/" << key << " = '" << report(section, key) << "', expected '" << expected
                    << "'\n"
                    << (fs::exists(reportFile) ? vltest::ReadFile(reportFile) : "no report") << "\n"
                    << sink.All() << "\n"
                    << ReadLogs(programDir);
    return ok;
  };

  // The asynchronous sys.Enc is answered by the run worker through 2029,
  // the synchronous sys.Dec of the same (asynchronous) action through
  // SetRetData at once.
  const std::string plain = "页面文本 \"引号\" \\ 1";
  const std::string hex = aes::EncryptToHexText(plain, "kq%%#!wmtd871", false, aes::kKeySize128);
  reported("dom", "enc", hex);
  reported("dom", "dec", plain);
  EXPECT_TRUE(sink.Saw("9 sys.Enc"));
  EXPECT_TRUE(sink.Saw("10 sys.Dec"));
  // The run worker logs the delivery once the send returns, which may be
  // after the page has shown the answer.
  WaitWithEvents([&] { return CountOf(ReadLogs(programDir), " Result =-1") >= 1; });
  EXPECT_EQ(CountOf(ReadLogs(programDir), " Result =-1"), 1u) << "one answer by 2029, delivered";

  // The first window pre-buffers (the manifest says so): once the page's
  // resources are quiet, the page is told.
  reported("dom", "loadend", "told");

  // The form's web view takes script; the page shows what it did.
  const TSendAnswer view = SendToWindow(mainForm, WMGetWebID, 1, mainForm);
  ASSERT_TRUE(view.ok);
  const auto webId = static_cast<int32_t>(view.result);
  ASSERT_GT(webId, 0);
  EXPECT_TRUE(hostara.ExecuteJavaScript(
      webId, "document.getElementById('script').textContent = 'set by the shell \\'' + (6 * 7);"
             "report('script', 'script');"));
  reported("dom", "script", "set by the shell '42");
  EXPECT_FALSE(hostara.ExecuteJavaScript(0, "report('script', 'enc');"));

  // A notification for a function the page has not registered yet: the
  // message worker retries a second apart until the page registers it.
  const std::string tries = "未找到用户登录通知函数，稍候重试！";
  ASSERT_TRUE(dispatch.QueueNotifyTask("login", NTUser, {TVarRec::Str("用户'甲'")}));
  ASSERT_TRUE(WaitWithEvents([&] { return CountOf(ReadLogs(programDir), tries) >= 2; }))
      << ReadLogs(programDir);
  EXPECT_TRUE(hostara.ExecuteJavaScript(webId, "registerLate();"));
  reported("dom", "notify", "notified: 用户'甲'");
  EXPECT_TRUE(WaitWithEvents([&] { return ReadLogs(programDir).find("用户登录通知已送达！") != std::string::npos; }));
  EXPECT_EQ(dispatch.PendingMessageTasks(), 0u);

  // Called from another thread, the registered function runs on the main
  // thread: the caller waits until the main thread takes the call.
  std::atomic<int> fromWorker{-1};
  std::thread worker([&] {
    fromWorker = hostara.JsCaller().CallRegisterFun("UserLoginNotify", {TVarRec::Str("直接")}) ? 1 : 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fromWorker.load(), -1) << "the call ran without the main thread";
  EXPECT_TRUE(WaitWithEvents([&] { return fromWorker.load() != -1; }));
  worker.join();
  EXPECT_EQ(fromWorker.load(), 1);
  reported("dom", "notify", "notified: 直接");
  EXPECT_FALSE(hostara.JsCaller().CallRegisterFun("NobodyRegisteredThis", {}));

  // A page script of the framework: a broken one answers the framework's
  // own error text, the one it logs.
  std::string error = "unchanged";
  EXPECT_TRUE(hostara.PsScript().RunScript("begin end.", error));
  EXPECT_EQ(error, "unchanged");
  EXPECT_FALSE(hostara.PsScript().RunScript("begin NoSuchProcedure(1); end.", error));
  EXPECT_FALSE(error.empty());
  EXPECT_NE(ReadLogs(programDir).find("RunScript 编译脚本异常：" + error + " -> begin NoSuchProcedure(1); end."),
            std::string::npos)
      << error;

  // A browser panel in a window of the shell's own: the framework's form
  // becomes its child, follows its size and goes with it.
  QWidget window;
  window.resize(640, 480);
  window.show();
  auto* panel = new TWebCoreControl(hostara, &window);
  panel->SetOnWebBrowserEvent({&EventSink::OnEvent, &sink});
  panel->SetUrl(server.Url("/panel.html"));
  ASSERT_NE(panel->Form(), nullptr);
  const WindowHandle panelForm = panel->Form()->Handle();
  QPointer<QWidget> formWidget = panel->FormWidget();
  QWidget* const form = formWidget.data();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->parentWidget(), panel);
  reported("panel", "size", "/panel.html 640x480");

  window.resize(900, 700);
  reported("panel", "size", "/panel.html 900x700");
  EXPECT_EQ(form->geometry(), QRect(0, 0, 900, 700));
  EXPECT_GT(panel->WebID(), 0);
  EXPECT_NE(panel->WebID(), webId);
  EXPECT_TRUE(panel->ExecuteJavaScript(0, "document.body.style.background = '#d04020'; size();"));
  QImage shot;
  ASSERT_TRUE(WaitWithEvents([&] {
    shot = window.grab().toImage();
    return QColor(shot.pixel(850, 650)) == QColor("#d04020");
  })) << SaveShot(shot, "shell-engine-panel");
  SaveShot(shot, "shell-engine-panel");
  EXPECT_EQ(shot.size(), QSize(900, 700));

  delete panel;
  EXPECT_TRUE(WaitWithEvents([&] { return formWidget.isNull() && !platform::IsWindow(panelForm); }));
  EXPECT_TRUE(platform::IsWindow(mainForm)) << "the first window stays";

  dispatch.StopWorkers();
}
