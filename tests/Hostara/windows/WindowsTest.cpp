// The framework's windows on the real engine, off screen: the chrome's
// algorithms by table, windows opened hidden and as bubbles, the standby
// pool, the message table driven by a second process through the message
// layer, modal windows, the drop shadow, the tray and the close rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QCursor>
#include <QDialogButtonBox>
#include <QMouseEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWebEnginePage>
#include <QWebEngineLoadingInfo>
#include <QWebEngineView>
#include <QPointer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "Hostara/browser/TrustedOrigins.h"
#include "Hostara/browser/f_cefBrowser.h"
#include "Hostara/browser/uCefCore.h"
#include "Hostara/cache/u_ResManage.h"
#include "Hostara/core/FrameLog.h"
#include "Hostara/core/MachineTextUtils.h"
#include "Hostara/core/uClassRoomGuard.h"
#include "Hostara/core/f_orlath.h"
#include "Hostara/core/u_shareMem.h"
#include "Hostara/core/uHostaraContext.h"
#include "Hostara/native/WebNativeScheme.h"
#include "Hostara/windows/f_frmSubBrowser.h"
#include "Hostara/windows/f_mainForm.h"
#include "Hostara/windows/f_zoomForm.h"
#include "Hostara/windows/WindowServices.h"
#include "Hostara/core/DialogService.h"
#include "EngineTestApp.h"
#include "PageServer.h"
#include "base/widgets/f_ShadowFrame.h"
#include "platform/IniFile.h"
#include "platform/MessageWindow.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "platform/x11/Windows.h"
#include "support/TestSupport.h"
#include "support/WindowManager.h"
#include "support/XvfbServer.h"

#ifdef VORELTA_SANITIZE
// The engine's own library frees some objects with a mismatched operator
// delete and keeps caches to the end of the process; neither is ours.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:new_delete_type_mismatch=0:alloc_dealloc_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\nleak:libdbus-1.so\n";
}
#endif

namespace fs = std::filesystem;
using namespace hostara;
using browsertest::PageServer;

namespace {

// ---- the chrome's algorithms ----

TEST(Chrome, BorderHitTestAlsoLeftOfThePrimaryScreen) {
  struct Case {
    QRect frame;
    int x, y;
    bool fixed;
    int32_t code;
  };
  const QRect onScreen(100, 50, 400, 300);       // right edge x = 499, bottom y = 349
  const QRect leftScreen(-1700, -250, 400, 300);  // a monitor left of and above the primary
  const Case cases[] = {
      {onScreen, 100, 50, false, HTTOPLEFT},       {onScreen, 105, 55, false, HTTOPLEFT},
      {onScreen, 106, 56, false, HTCLIENT},        {onScreen, 495, 50, false, HTTOPRIGHT},
      {onScreen, 100, 345, false, HTBOTTOMLEFT},   {onScreen, 499, 349, false, HTBOTTOMRIGHT},
      {onScreen, 499, 200, false, HTRIGHT},        {onScreen, 300, 349, false, HTBOTTOM},
      {onScreen, 101, 200, false, HTLEFT},         {onScreen, 300, 52, false, HTTOP},
      {onScreen, 300, 200, false, HTCLIENT},       {onScreen, 100, 50, true, HTNOWHERE},
      {leftScreen, -1700, -250, false, HTTOPLEFT}, {leftScreen, -1301, -250, false, HTTOPRIGHT},
      {leftScreen, -1698, -100, false, HTLEFT},    {leftScreen, -1301, -100, false, HTRIGHT},
      {leftScreen, -1500, -249, false, HTTOP},     {leftScreen, -1500, 49, false, HTBOTTOM},
      {leftScreen, -1301, 49, false, HTBOTTOMRIGHT}, {leftScreen, -1500, -100, false, HTCLIENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BorderHitTest(c.frame, c.x, c.y, c.fixed), c.code)
        << c.frame.x() << "," << c.frame.y() << " at " << c.x << "," << c.y << (c.fixed ? " fixed" : "");
  }
}

TEST(Chrome, TitleButtonSets) {
  // Window 400 wide, buttons 18: close at 374, resize/max at 351, min at 328.
  struct Case {
    int32_t code;
    bool maximized;
    TTitleButtons expected;
  };
  const Case cases[] = {
      {0, false, {374, -1, 351, 328}}, {0, true, {374, 351, -1, 328}},  {1, false, {-1, -1, -1, -1}},
      {2, false, {374, -1, 351, -1}},  {3, false, {374, -1, -1, 351}},  {3, true, {374, -1, -1, 351}},
      {4, false, {-1, -1, 351, 328}},  {5, false, {374, -1, -1, -1}},   {5, true, {374, -1, -1, -1}},
      {77, true, {374, 351, -1, 328}},
  };
  for (const Case& c : cases) {
    const TTitleButtons b = LayoutTitleButtons(400, 18, c.code, c.maximized);
    EXPECT_EQ(b.close, c.expected.close) << "code " << c.code << " max " << c.maximized;
    EXPECT_EQ(b.resize, c.expected.resize) << "code " << c.code << " max " << c.maximized;
    EXPECT_EQ(b.max, c.expected.max) << "code " << c.code << " max " << c.maximized;
    EXPECT_EQ(b.min, c.expected.min) << "code " << c.code << " max " << c.maximized;
  }
}

TEST(Chrome, BorderFrameCodesAndMinimumSize) {
  struct HitCase {
    int x, y, code;
  };
  // A 300 x 200 control with an 8-pixel band.
  const HitCase hits[] = {{0, 0, 13},   {7, 7, 13},    {8, 8, -1},    {299, 199, 17}, {292, 3, 14},
                          {3, 195, 16}, {150, 2, 12},  {2, 100, 10},  {295, 100, 11}, {150, 197, 15},
                          {-5, -5, 13}, {150, 100, -1}};
  for (const HitCase& h : hits) EXPECT_EQ(TZoomForm::HitCode(300, 200, h.x, h.y), h.code) << h.x << "," << h.y;

  struct DragCase {
    int dir, fromX, fromY, toX, toY;
    QRect expected;
  };
  const QRect form(100, 100, 300, 200);
  const DragCase drags[] = {
      {10, 2, 100, 252, 100, QRect(300, 100, 100, 200)},   // left edge 250 px inwards stops at 100 wide
      {17, 298, 198, 10, 10, QRect(100, 100, 100, 100)},   // bottom-right corner inwards stops at 100 x 100
      {13, 2, 2, -48, -28, QRect(50, 70, 350, 230)},       // top-left outwards grows
      {11, 298, 100, 338, 100, QRect(100, 100, 340, 200)},  // right edge
      {-1, 150, 100, 10, 10, form},                         // no edge: nothing
  };
  for (const DragCase& d : drags) {
    EXPECT_EQ(TZoomForm::SizeRect(form, d.dir, QPoint(d.fromX, d.fromY), QPoint(d.toX, d.toY)), d.expected)
        << "direction " << d.dir;
  }
}

TEST(Record, AddressIsCutAtACharacterAndTerminated) {
  TOpenNewFormSet set = EmptyFormSet();
  std::memset(set.sUrl, 'x', sizeof set.sUrl);
  std::string longUrl = "http://h/";
  while (longUrl.size() < 4985) longUrl += "a";
  longUrl += "\xE4\xB8\xAD\xE6\x96\x87";  // two 3-byte characters across the limit
  SetFormSetUrl(set, longUrl);
  const std::string kept = FormSetUrl(set);
  EXPECT_EQ(kept, longUrl.substr(0, 4985));
  EXPECT_EQ(set.sUrl[4985], '\0');
  SetFormSetUrl(set, "http://short/");
  EXPECT_EQ(FormSetUrl(set), "http://short/");
}

TEST(LoadingPage, AddressIsEscapedInEveryMarkAndTheImageCopied) {
  const fs::path folder = vltest::TempDir() / "loading";
  fs::create_directories(folder);
  vltest::WriteFile(folder / "Loading.html", "<a href=\"#targetURL#\">#TARGETurl#</a><p>#TargetUrl#</p>");
  vltest::WriteFile(folder / "loading.gif", "GIF89a");
  const fs::path page = MakeLoadingPage(folder, "http://h/?a=1&b=<x>\"'", "20260101120000123");
  EXPECT_EQ(page, folder / "Temp" / "Loading_20260101120000123.html");
  const std::string esc = "http://h/?a=1&amp;b=&lt;x&gt;&quot;&#39;";
  EXPECT_EQ(vltest::ReadFile(page), "<a href=\"" + esc + "\">" + esc + "</a><p>" + esc + "</p>");
  EXPECT_EQ(vltest::ReadFile(folder / "Temp" / "loading.gif"), "GIF89a");
  // An existing copy stays.
  vltest::WriteFile(folder / "Temp" / "loading.gif", "mine");
  MakeLoadingPage(folder, "x", "1");
  EXPECT_EQ(vltest::ReadFile(folder / "Temp" / "loading.gif"), "mine");
  fs::remove(folder / "Loading.html");
  EXPECT_TRUE(MakeLoadingPage(folder, "x", "2").empty());
}

TEST(FrameStyle, SectionOfTheFrameCodeWithDefaults) {
  const fs::path folder = vltest::TempDir() / "style";
  fs::create_directories(folder);
  EXPECT_EQ(ReadFrameStyle(folder, "A01").HeadTitleColor, kDefaultHeadTitleColor) << "no file";
  vltest::WriteFile(folder / "BrowserStyle.ini",
                    "[A01]\nHeadTitleColor=255\nBrowserlogoImg=img\\logo.png\n"
                    "[B02]\nBrowserlogoImg=\n[C03]\nHeadTitleColor=blue\n");
  struct Case {
    const char* code;
    int32_t color;
    fs::path logo;
  } cases[] = {
      {"A01", 255, folder / "img" / "logo.png"},
      {"a01", 255, folder / "img" / "logo.png"},  // sections ignore case
      {"B02", kDefaultHeadTitleColor, {}},
      {"C03", kDefaultHeadTitleColor, {}},  // not a number
      {"Z99", kDefaultHeadTitleColor, {}},
  };
  for (const Case& c : cases) {
    const TFrameStyle style = ReadFrameStyle(folder, c.code);
    EXPECT_EQ(style.HeadTitleColor, c.color) << c.code;
    EXPECT_EQ(style.BrowserlogoImg, c.logo) << c.code;
  }
}

// ---- windows on the engine ----

using enginetest::WaitWithEvents;

fs::path SaveShot(QWidget& widget, const std::string& name) {
  const fs::path kept = vltest::BinDir().parent_path() / "screenshots";
  std::error_code ec;
  fs::create_directories(kept, ec);
  const fs::path file = kept / (name + ".png");
  widget.grab().save(QString::fromStdString(file.string()));
  return file;
}

struct FakeServices : IWindowServices {
  bool answer = true;
  int asks = 0;
  bool trayVisible = false;
  std::vector<std::string> balloons;
  std::vector<std::string> icons;
  bool AskOkCancel(const std::string& text, const std::string& caption) override {
    ++asks;
    EXPECT_EQ(text, "您确定要退出系统吗？");
    EXPECT_EQ(caption, "提示");
    return answer;
  }
  int32_t testAnswer = kAnswerIgnore;
  int testAsks = 0;
  int32_t AskAbortRetryIgnore(const std::string& text, const std::string& caption) override {
    ++testAsks;
    EXPECT_EQ(text, "测试完毕，请选择？");
    EXPECT_EQ(caption, "注意");
    return testAnswer;
  }
  void ShowTray(bool visible) override { trayVisible = visible; }
  void ShowBalloon(const std::string&, const std::string& text) override { balloons.push_back(text); }
  void SetTrayIcon(const std::string& name) override { icons.push_back(name); }
};

int gEnds = 0;
void CountEnd() { ++gEnds; }

struct Events {
  std::vector<int32_t> ids;
  // Per event: its name, its address and its `isSubWindow` parameter.
  struct Seen {
    int32_t id;
    std::string name, url, subWindow;
    int32_t callerNo = 0;
  };
  std::vector<Seen> seen;
  static void On(void* data, void*, void*, int32_t id, const char* name, IAppContext* context) {
    auto* self = static_cast<Events*>(data);
    self->ids.push_back(id);
    Seen e{id, name ? name : "", {}, {}};
    if (context != nullptr) {
      e.callerNo = context->CallerNO();
      IControlParamsInf* raw = nullptr;
      context->ControlParams(&raw);
      auto params = intf::IntfPtr<IControlParamsInf>::Adopt(raw);
      if (params) {
        if (const char* v = params->GetParamValue("URL")) e.url = v;
        if (const char* v = params->GetParamValue("isSubWindow")) e.subWindow = v;
      }
    }
    self->seen.push_back(e);
  }
};

// What the engine told of a page, each with the milliseconds since the
// record began: for a page that never shows.
class PageSignals {
 public:
  explicit PageSignals(QWebEnginePage* page) : start_(std::chrono::steady_clock::now()) {
    QObject::connect(page, &QWebEnginePage::loadingChanged, &context_, [this](const QWebEngineLoadingInfo& info) {
      Note("loading " + std::to_string(static_cast<int>(info.status())) + " " + info.url().toString().toStdString() +
           " error " + std::to_string(info.errorCode()));
    });
    QObject::connect(page, &QWebEnginePage::urlChanged, &context_,
                     [this](const QUrl& url) { Note("url " + url.toString().toStdString()); });
    QObject::connect(page, &QWebEnginePage::loadProgress, &context_,
                     [this](int progress) { Note("progress " + std::to_string(progress)); });
    QObject::connect(page, &QWebEnginePage::renderProcessPidChanged, &context_,
                     [this](qint64 pid) { Note("renderer " + std::to_string(pid)); });
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, &context_,
                     [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                       Note("renderer ended " + std::to_string(static_cast<int>(status)) + " " + std::to_string(code));
                     });
  }
  std::string Text() const { return text_.empty() ? std::string("none") : text_; }

 private:
  void Note(const std::string& what) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    text_ += (text_.empty() ? "" : "; ") + std::to_string(ms) + " ms " + what;
  }
  std::chrono::steady_clock::time_point start_;
  std::string text_;
  QObject context_;
};

// A file's text, or nothing when it cannot be read (a process that ended).
std::string TextOrNothing(const fs::path& file) {
  try {
    return vltest::ReadFile(file);
  } catch (const std::exception&) {
    return {};
  }
}

// The engine's processes under this one: pid, kind, state and CPU ticks.
std::string EngineProcesses() {
  std::map<int, int> parent;
  std::map<int, std::string> line;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = TextOrNothing(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    std::string skip;
    long utime = 0, stime = 0;
    rest >> state >> ppid;
    for (int i = 0; i < 9; ++i) rest >> skip;
    rest >> utime >> stime;
    const std::string cmd = TextOrNothing(entry.path() / "cmdline");
    std::string kind = "?";
    if (const size_t t = cmd.find("--type="); t != std::string::npos) {
      kind = cmd.substr(t + 7, cmd.find('\0', t) - t - 7);
    }
    const int pid = std::stoi(name);
    parent[pid] = ppid;
    line[pid] = name + " " + kind + " " + state + " " + std::to_string(utime + stime);
  }
  const int self = static_cast<int>(platform::CurrentProcessId());
  std::string out;
  for (const auto& [pid, text] : line) {
    for (int up = parent[pid], hops = 0; up > 1 && hops < 8; up = parent[up], ++hops) {
      if (up == self) {
        out += (out.empty() ? "" : ", ") + text;
        break;
      }
    }
  }
  return out.empty() ? std::string("none") : out;
}

class Windows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    enginetest::EnsureEngineApp("hostara_windows_tests");
    SetProcessEnder(&CountEnd);
  }

  void SetUp() override {
    const fs::path fw = vltest::TempDir() / "fw";
    fs::create_directories(fw);
    ASSERT_TRUE(InitCefCore(TEngineSetup{{}, {}, fw, fw}));
    TrustedOrigins().AddAddress(server_.Url("/"));
    server_.Page("/page.html", "<html><body style='background:#cde'><h1 id='h'>framework window</h1></body></html>");
    // Each case has its own runtime folder: the framework's shared blocks
    // and the main form's message window are made in it.
    ResetOrlath(TOrlathEnv::FromProcess());
    GetOrlath().ControlParams.sGlobalTitle = "Windows test";
    services_ = std::make_shared<FakeServices>();
    SetWindowServices(services_);
    main_ = TMainForm::MainForm();
    main_->FOnWebEventEx = TProcWebBrowserEventEx{&Events::On, &events_};
    gEnds = 0;
  }

  void TearDown() override {
    TfrmSubBrowser::SetAppMainForm(nullptr);
    for (TMainForm* f : main_->Forms()) delete f;
    while (GetStandbyForm() != nullptr) {
    }
    main_->ForgetParentProcs();
    delete main_;
    QApplication::processEvents();
    SetWindowServices(nullptr);
    native::ReleaseNativeScheme();
  }

  TMainForm* Open(bool needShow, int width = 0, int height = 0, bool bubble = false) {
    auto params = NewPresetControlParams();
    params->SetBooleanParamValue("NeedShow", needShow);
    params->SetIntParamValue("Width", width);
    params->SetIntParamValue("Height", height);
    if (bubble) params->SetIntParamValue("AsPopBubble", 1);
    return CreateWebCoreForm(0, this, false, params.get(), TProcWebBrowserEventEx{&Events::On, &events_},
                             server_.Url("/page.html"));
  }

  // What a window's view shows, for a picture that never came: its place
  // in the window, its address, the state of its page and renderer, and
  // what the page itself answers (or that it did not).
  std::string ViewState(TMainForm& form) {
    TMyBrowser* view = form.getCurrentCef();
    if (view == nullptr) return "no view";
    const QRect at(view->mapTo(&form, QPoint(0, 0)), view->size());
    std::string text = "view at " + std::to_string(at.x()) + "," + std::to_string(at.y()) + " " +
                       std::to_string(at.width()) + "x" + std::to_string(at.height()) +
                       (view->isVisible() ? " visible" : " hidden") + ", address " + view->url();
    const QWebEnginePage* page = view->Page();
    text += std::string(", the page ") + (page->isVisible() ? "visible" : "hidden") +
            (page->isLoading() ? " loading" : " not loading") + " at " + page->url().toString().toStdString() +
            ", lifecycle " + std::to_string(static_cast<int>(page->lifecycleState())) + ", renderer pid " +
            std::to_string(page->renderProcessPid());
    auto answer = std::make_shared<std::optional<QString>>();
    view->Page()->runJavaScript(
        "document.readyState + ' ' + location.href + ' ' + getComputedStyle(document.body).backgroundColor",
        [answer](const QVariant& v) { *answer = v.toString(); });
    if (WaitWithEvents([&] { return answer->has_value(); })) {
      text += ", the page says: " + (*answer)->toStdString();
    } else {
      text += ", the page did not answer a script within the hang bound";
    }
    return text;
  }

  static size_t Count(const std::vector<std::string>& targets, const std::string& target) {
    return static_cast<size_t>(std::count(targets.begin(), targets.end(), target));
  }

  PageServer server_;
  std::shared_ptr<FakeServices> services_;
  TMainForm* main_ = nullptr;
  Events events_;
};

TEST_F(Windows, HiddenWindowWaitsOffScreenAndBubbleSitsInTheCorner) {
  TMainForm* hidden = Open(false);
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(hidden->size(), QSize(0, 0));
  EXPECT_EQ(hidden->x(), -628 - 100);
  EXPECT_TRUE(main_->IsRegistered(hidden));
  // 2039 (1) shows it at its saved, centred bounds.
  const auto shown = platform::SendMessageTimeout(hidden->Handle(), WMShowForm, 1, 0, vltest::kHangBound);
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(hidden->geometry(), QRect(work.left() + (work.width() - 628) / 2, work.top() + (work.height() - 400) / 2,
                                      628, 400));
  // 3029 (2) hides and moves it off again.
  platform::SendMessageTimeout(hidden->Handle(), WMShowHideForm, 2, 0, vltest::kHangBound);
  EXPECT_FALSE(hidden->isVisible());
  EXPECT_EQ(hidden->x(), -628 - 100);

  for (int i = 0; i < 3; ++i) {
    TMainForm* bubble = Open(true, 300, 200, true);
    EXPECT_EQ(bubble->FRunMode, RMAsPopBubble);
    EXPECT_EQ(bubble->size(), QSize(300, 200));
    const int right = work.x() + work.width() - (bubble->x() + bubble->width());
    const int bottom = work.y() + work.height() - (bubble->y() + bubble->height());
    EXPECT_GE(right, 4);
    EXPECT_LE(right, 8);
    EXPECT_GE(bottom, 4);
    EXPECT_LE(bottom, 8);
    EXPECT_EQ(bubble->Shadow(), nullptr) << "bubbles have no shadow";
  }
}

TEST_F(Windows, StandbyPoolReusesTheLastParkedAndOneSweepFreesOne) {
  TMainForm* a = Open(true, 400, 300);
  TMainForm* b = Open(true, 400, 300);
  TMainForm* c = Open(true, 400, 300);
  const QPointer<TMainForm> alive[] = {a, b, c};
  for (TMainForm* f : {a, b, c}) f->hide();
  addStandbyForm(a);
  addStandbyForm(b);
  addStandbyForm(c);
  EXPECT_EQ(StandbyCount(), 3u);
  const auto old = std::chrono::steady_clock::now() - std::chrono::milliseconds(5200);
  a->FiCloseTime = old;
  b->FiCloseTime = old;  // c was parked just now

  // The factory sweeps (frees a only) and takes the last parked (c).
  TMainForm* reused = Open(true, 500, 320);
  EXPECT_EQ(reused, c);
  EXPECT_TRUE(alive[0].isNull());
  EXPECT_FALSE(alive[1].isNull());
  EXPECT_EQ(StandbyCount(), 1u);
  EXPECT_EQ(reused->size(), QSize(500, 320));
  EXPECT_TRUE(reused->isVisible());
  // A parked window that is showing is not freed.
  b->show();
  SweepStandbyPool();
  EXPECT_FALSE(alive[1].isNull());
  b->hide();
  SweepStandbyPool();
  EXPECT_TRUE(alive[1].isNull());
  EXPECT_EQ(StandbyCount(), 0u);
  EXPECT_EQ(GetStandbyForm(), nullptr);
  EXPECT_EQ(gEnds, 0) << "windows remain";
}

TEST_F(Windows, PageWindowModalResultAndOpenerEnabledAgain) {
  // The framework's config.ini allows the developer window.
  TOrlathEnv env = TOrlathEnv::FromProcess();
  env.libraryFolder = vltest::TempDir() / "lib";
  fs::create_directories(env.libraryFolder);
  vltest::WriteFile(env.libraryFolder / "config.ini", "[system]\nDebug=1\n");
  ResetOrlath(env);
  GetOrlath().ControlParams.sGlobalTitle = "Windows test";
  TMainForm* opener = Open(true, 700, 420);
  TMyBrowser* openerView = opener->getCurrentCef();
  bool loaded = false;
  QObject::connect(openerView, &TMyBrowser::loadEnded, [&](bool ok, int) { loaded = ok; });
  ASSERT_TRUE(WaitWithEvents([&] { return loaded; }));
  opener->SetTitle("framework window");
  EXPECT_EQ(opener->FUrl, server_.Url("/page.html"));
  // The page's colour shows below the head bar (once the engine painted).
  EXPECT_TRUE(WaitWithEvents(
      [&] { return opener->grab().toImage().pixelColor(350, 300) == QColor(0xcc, 0xdd, 0xee); }));
  const fs::path shot = SaveShot(*opener, "hostara-main-window");
  EXPECT_TRUE(fs::exists(shot));

  // 2038: the view's message window; 2025 to it runs a script.
  const auto viewHd = platform::SendMessageTimeout(opener->Handle(), WMGetWebID, 0, 0, vltest::kHangBound);
  ASSERT_TRUE(viewHd.ok());
  EXPECT_NE(viewHd.result, 0);
  EXPECT_TRUE(opener->ExecuteScript(static_cast<platform::WindowHandle>(viewHd.result),
                                    "document.getElementById('h').textContent='scripted'"));

  // The developer window of the view (the debug button's action), once.
  ShowDevTools(openerView);
  ASSERT_NE(openerView->Page()->devToolsPage(), nullptr);
  auto* tools = qobject_cast<QWidget*>(openerView->Page()->devToolsPage()->parent());
  ASSERT_NE(tools, nullptr);
  EXPECT_TRUE(tools->isVisible());
  QWebEnginePage* toolsPage = openerView->Page()->devToolsPage();
  ShowDevTools(openerView);
  EXPECT_EQ(openerView->Page()->devToolsPage(), toolsPage);
  tools->close();

  TMainForm* modal = Open(false, 360, 240);
  modal->FParentWebForm = openerView;
  openerView->setEnabled(false);
  modal->bDisableCaFree = true;
  // The page of the modal window answers 6035 (modal result 7).
  QTimer::singleShot(300, [modal] {
    modal->RestoreBounds();
    SaveShot(*modal, "hostara-modal-window");
    platform::SendMessageTimeout(modal->Handle(), WMSetModalResult, 7, 0, vltest::kHangBound);
  });
  EXPECT_EQ(modal->ShowModal(), 7);
  EXPECT_FALSE(modal->isVisible());
  EXPECT_TRUE(openerView->isEnabled());
  EXPECT_TRUE(main_->IsRegistered(modal)) << "a modal window is freed by its caller";
  delete modal;
  EXPECT_FALSE(main_->IsRegistered(modal));
  EXPECT_EQ(gEnds, 0);
}

TEST_F(Windows, ShadowFollowsAndMinimiseRestoreBringsItBack) {
  TMainForm* form = Open(true, 500, 300);
  form->move(200, 150);
  QApplication::processEvents();
  widgets::TFormShadow* shadow = form->Shadow();
  ASSERT_NE(shadow, nullptr);
  // The framework's shadow comes 200 ms after the window.
  EXPECT_TRUE(shadow->FPreActive());
  EXPECT_TRUE(WaitWithEvents([&] { return shadow->FActive(); }));
  EXPECT_EQ(shadow->ParentForm(), form);
  const int s = widgets::TFormShadow::kShadowSize;
  form->move(260, 180);
  form->resize(540, 330);
  QApplication::processEvents();
  EXPECT_EQ(shadow->geometry(), form->geometry().adjusted(-s, -s, s, s));
  // The window on white with its shadow around it, as the desktop shows
  // them: dark next to the window, clear at the shadow's edge.
  EXPECT_TRUE(shadow->isVisible());
  const QImage picture = shadow->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  QImage composed(picture.size(), QImage::Format_ARGB32);
  composed.fill(Qt::white);
  {
    QPainter painter(&composed);
    painter.drawImage(0, 0, picture);
    painter.drawImage(s, s, form->grab().toImage());
  }
  composed.save(QString::fromStdString((vltest::BinDir().parent_path() / "screenshots" / "hostara-window-shadow.png").string()));
  EXPECT_EQ(qAlpha(picture.pixel(picture.width() / 2, 0)), 0);
  EXPECT_GT(qAlpha(picture.pixel(picture.width() / 2, s - 1)), 0);

  form->MinWindow();
  QApplication::processEvents();
  EXPECT_FALSE(shadow->FActive());
  EXPECT_TRUE(form->FbIsShowdownActive);
  form->showNormal();
  QApplication::processEvents();
  // Switched on again and rebuilt by its message 2028.
  EXPECT_TRUE(shadow->FPreActive());
  EXPECT_EQ(shadow->ResetCount(), 1);
  EXPECT_TRUE(WaitWithEvents([&] { return shadow->FActive(); }));
  EXPECT_EQ(shadow->geometry(), form->geometry().adjusted(-s, -s, s, s));
}

TEST_F(Windows, TrayModeThreeBalloonOnceAndTheCloseQuestion) {
  GetOrlath().ControlParams.iTaskbarICOMode = 3;
  GetOrlath().ControlParams.bWhenCloseNeedAsk = true;
  auto* first = static_cast<TfrmSubBrowser*>(Open(true, 600, 400));
  TfrmSubBrowser::SetAppMainForm(first);
  EXPECT_FALSE(services_->trayVisible) << "mode 3 starts with the icon hidden";
  EXPECT_TRUE(first->MinimizeToTray());
  EXPECT_TRUE(services_->trayVisible);
  ASSERT_EQ(services_->balloons.size(), 1u);
  EXPECT_EQ(services_->balloons[0], "Windows test已最小化到托盘继续为您服务！\r\n如需关闭，可点击右键选择退出软件!");
  first->show();
  EXPECT_TRUE(first->MinimizeToTray());
  EXPECT_EQ(services_->balloons.size(), 1u) << "later minimises show no balloon";

  // Cancel: minimised to the tray, not closed.
  first->show();
  services_->answer = false;
  EXPECT_FALSE(first->close());
  EXPECT_EQ(services_->asks, 1);
  EXPECT_FALSE(first->isVisible());
  EXPECT_EQ(gEnds, 0);
  // OK: the tray icon goes and the process ends with the main window, after
  // the off-line cache wrote what it holds (the shell's case: the main window
  // is not the framework's hidden main form).
  const fs::path buffer = vltest::TempDir() / "buffer";
  ResManage().LoadIndex(buffer.string(), "", {{"site", server_.Url("/")}}, 3000);
  ResManage().FbCanSave = true;
  auto res = std::make_shared<TSyResoureData>();
  res->sBufferDir = "site";
  res->sIndexKey = "app/main.js";
  res->sStoreRoot = (buffer / "site").string() + "/";
  res->mResource = "var cached = 1;";
  res->bNeedSave = true;
  ResManage().AppendRes(res);
  first->show();
  services_->answer = true;
  EXPECT_TRUE(first->close());
  EXPECT_FALSE(services_->trayVisible);
  EXPECT_EQ(gEnds, 1);
  EXPECT_TRUE(fs::exists(buffer / "site" / "MainIndex.idx"));
  EXPECT_EQ(ResManage().QueueSize(), 0u);
  ASSERT_FALSE(res->sStoreFileName.empty());
  EXPECT_EQ(vltest::ReadFile(buffer / "site" / res->sStoreFileName), "var cached = 1;");
  ResManage().FbCanSave = false;
  ResManage().LoadIndex(buffer.string(), "", {}, 3000);

  // The tray blinks while bubbles are open.
  GetOrlath().AddBubbleCnt();
  first->TrayBlinkTick();
  first->TrayBlinkTick();
  GetOrlath().DecBubbleCnt();
  first->TrayBlinkTick();
  EXPECT_EQ(services_->icons, (std::vector<std::string>{"emptyico", "", ""}));
}

TEST_F(Windows, KeepSessionHidesAndTheLastWindowEndsTheProcessUnlessPreRun) {
  TMainForm* kept = Open(true, 400, 300);
  const QPointer<TMainForm> keptAlive(kept);
  kept->FKeepSession = 1;
  EXPECT_TRUE(kept->close());
  QApplication::processEvents();
  EXPECT_FALSE(keptAlive.isNull());
  EXPECT_FALSE(kept->isVisible());
  kept->show();
  EXPECT_TRUE(kept->isVisible());

  // Closed and freed: the last window ends the process.
  kept->FKeepSession = 0;
  EXPECT_TRUE(kept->close());
  ASSERT_TRUE(WaitWithEvents([&] { return keptAlive.isNull(); }));
  EXPECT_EQ(gEnds, 1);

  // Not in a pre-started process.
  GetOrlath().ControlParams.bIsPreRun = true;
  TMainForm* pre = Open(true, 400, 300);
  const QPointer<TMainForm> preAlive(pre);
  EXPECT_TRUE(pre->close());
  ASSERT_TRUE(WaitWithEvents([&] { return preAlive.isNull(); }));
  EXPECT_EQ(gEnds, 1);
  // Nor while a parent process is registered.
  GetOrlath().ControlParams.bIsPreRun = false;
  TProcInfo parent{4242, 77};
  main_->RegisterParentProc(parent);
  EXPECT_EQ(parent.ProcId, static_cast<int32_t>(platform::CurrentProcessId()));
  EXPECT_EQ(static_cast<uint32_t>(parent.ProcHd), main_->Handle());
  delete Open(true, 400, 300);
  EXPECT_EQ(gEnds, 1);
}

// The classroom's handle file holds one key per class, naming the newest
// window; a file left with several sections by older runs is mended.
TEST_F(Windows, ClassRoomHandleFileNamesTheNewestWindow) {
  GetOrlath().ControlParams.gUserVoreltaClassRoom = true;
  GetOrlath().ControlParams.gsFrameCode = "T57";
  const fs::path cfg = fs::path(GetLibraryFolder()) / "QPBrowser_T57.cfg";
  fs::remove(cfg);
  struct Case {
    bool useMutex;
    const char* key;
  } cases[] = {{false, "Handle"}, {true, "MutexHandle"}};
  for (const Case& c : cases) {
    GetOrlath().ControlParams.gUseMutex = c.useMutex;
    TMainForm* first = Open(true, 300, 200);
    TMainForm* second = Open(true, 300, 200);
    const std::string text = vltest::ReadFile(cfg);
    size_t sections = 0;
    for (size_t at = 0; (at = text.find("[TfrmSubBrowser]", at)) != std::string::npos; ++at) ++sections;
    EXPECT_EQ(sections, 1u) << text;
    EXPECT_EQ(platform::IniFile(cfg).ReadString("TfrmSubBrowser", c.key, ""), std::to_string(second->Handle()))
        << text;
    EXPECT_EQ(ReadRunningHandle(fs::path(GetLibraryFolder()), "T57", c.useMutex),
              static_cast<int64_t>(second->Handle()));
    EXPECT_NE(first->Handle(), second->Handle());
    delete first;
    delete second;
  }
  // Sections written by older runs: the first one is what readers take.
  vltest::WriteFile(cfg, "[TfrmSubBrowser]\nHandle=11\n[TfrmSubBrowser]\nHandle=22\n");
  GetOrlath().ControlParams.gUseMutex = false;
  TMainForm* form = Open(true, 300, 200);
  EXPECT_EQ(ReadRunningHandle(fs::path(GetLibraryFolder()), "T57", false), static_cast<int64_t>(form->Handle()));
  delete form;
  GetOrlath().ControlParams.gUserVoreltaClassRoom = false;
  fs::remove(cfg);
}

// ---- a second process sends through the message layer ----

std::u16string Utf16(const std::string& s) { return platform::Utf8ToUtf16(s); }

void PutUtf16(uint8_t* at, const std::u16string& text) {
  std::memcpy(at, text.data(), text.size() * 2);
  std::memset(at + text.size() * 2, 0, 2);
}

VLTEST_CHILD_MAIN(sender) {
  const auto mainHd = static_cast<platform::WindowHandle>(std::stoul(args.at(0)));
  const auto formHd = static_cast<platform::WindowHandle>(std::stoul(args.at(1)));
  const auto viewHd = static_cast<platform::WindowHandle>(std::stoul(args.at(2)));
  const std::string url = args.at(3);
  const fs::path out = args.at(4);
  const auto t = vltest::kHangBound;
  nlohmann::json r;
  auto send = [&](platform::WindowHandle to, uint32_t msg, uint64_t w, int64_t l) {
    const auto s = platform::SendMessageTimeout(to, msg, w, l, t);
    return s.ok() ? s.result : -999999;
  };
  TShareMem mem(kVlWebBrowserShareMemKey, false);
  if (!mem.OpenMap()) return 2;

  r["ping"] = send(formHd, WMPingForm, 0, 0);
  // 3030 (1): the address in the block, its length announced.
  const std::u16string address = Utf16(url + "?via=3030");
  mem.LockMap(3000);
  PutUtf16(mem.pData(), address);
  r["openUrl"] = send(formHd, WMOpenUrl, address.size(), 1);
  r["openUrlEvent"] = mem.WaitEvent(3000);
  PutUtf16(mem.pData(), Utf16(url + "?wrong"));
  r["openUrlMismatch"] = send(formHd, WMOpenUrl, address.size() - 1 + 7, 1);
  r["openUrlMismatchEvent"] = mem.WaitEvent(3000);
  mem.unLockMap();

  // 3031: the sender's process record is taken, this process's written back.
  mem.LockMap(3000);
  const TProcInfo mine{static_cast<int32_t>(platform::CurrentProcessId()), 1234};
  std::memcpy(mem.pData(), &mine, sizeof mine);
  r["register"] = send(mainHd, WMRegisterParentProc, 0, 0);
  r["registerEvent"] = mem.WaitEvent(3000);
  TProcInfo back{};
  std::memcpy(&back, mem.pData(), sizeof back);
  r["registerPid"] = back.ProcId;
  r["registerHd"] = back.ProcHd;
  mem.unLockMap();

  // 3033: selector 1 sets the open mode.
  r["config"] = send(formHd, WMSetConfigType, 0x101, 2);

  // 3026: a window from the record in the block.
  mem.LockMap(3000);
  TOpenNewFormSet set = EmptyFormSet();
  set.bNeedShow = 1;
  set.bHideHeadBar = 0;
  set.iWidth = 500;
  set.iHeight = 300;
  std::memcpy(set.frameCode, "B02", 3);
  SetFormSetUrl(set, url + "?via=3026");
  std::memcpy(mem.pData(), &set, sizeof set);
  r["newBrowser"] = send(mainHd, WMOpenNewBrowser, 0, static_cast<int64_t>(platform::CurrentProcessId()));
  r["newBrowserEvent"] = mem.WaitEvent(3000);
  TOpenNewFormSet answered;
  std::memcpy(&answered, mem.pData(), sizeof answered);
  r["newBrowserHd"] = answered.BrowserFormHd;
  r["newBrowserMain"] = answered.MainFormHd;
  mem.unLockMap();

  // WM_COPYDATA 2035: "<program> <address> <list>"; fewer parts open nothing.
  const auto copy = platform::SendCopyData(mainHd, kCopyDataOpenUrl, "prog " + url + "?via=copy%20data Title=Copied", t);
  r["copyData"] = copy.ok() ? copy.result : -999999;
  const auto shortCopy = platform::SendCopyData(mainHd, kCopyDataOpenUrl, "prog " + url, t);
  r["copyDataShort"] = shortCopy.ok() ? shortCopy.result : -999999;

  // Messages that carry addresses are refused from another process.
  static const char text[] = "alert(1)";
  r["refused2029"] = send(mainHd, WMOpenInNewForm, reinterpret_cast<uint64_t>(text), 1);
  r["refusedView2029"] = send(viewHd, WMCallJsResult, 1, reinterpret_cast<int64_t>(text));
  r["refusedView2025"] = send(viewHd, WMExecuteScript, reinterpret_cast<uint64_t>(text), 1);
  r["refused3030"] = send(formHd, WMOpenUrl, reinterpret_cast<uint64_t>(text), 10);
  r["refused6036"] = send(mainHd, WMRunScript, reinterpret_cast<uint64_t>(text), 0);
  vltest::WriteFile(out.string() + ".tmp", r.dump());
  fs::rename(out.string() + ".tmp", out);
  return 0;
}

TEST_F(Windows, AnotherProcessDrivesTheWindowsByMessage) {
  // The framework's log of this case, shown if the secondary window never
  // shows its page.
  InitFrameLog(vltest::TempDir() / "fw");
  SetLogEnabled(true);
  struct LogOff {
    ~LogOff() { SetLogEnabled(false); }
  } logOff;
  TMainForm* form = Open(true, 600, 400);
  const std::string url = server_.Url("/page.html");
  const uint32_t viewHd = form->WebViewHandle();
  ASSERT_NE(viewHd, 0u);
  const size_t formsBefore = main_->Forms().size();
  const fs::path out = vltest::TempDir() / "sender.json";
  vltest::Child child = vltest::SpawnChild(
      "sender", {std::to_string(main_->Handle()), std::to_string(form->Handle()), std::to_string(viewHd), url,
                 out.string()});
  // Each window the messages open is followed from when it is first seen.
  std::map<TMainForm*, std::unique_ptr<PageSignals>> followed;
  ASSERT_TRUE(WaitWithEvents([&] {
    for (TMainForm* f : main_->Forms()) {
      if (TMyBrowser* view = f->getCurrentCef(); view != nullptr && !followed.count(f)) {
        followed[f] = std::make_unique<PageSignals>(view->Page());
      }
    }
    return fs::exists(out);
  }));
  ASSERT_EQ(child.Wait(), 0);
  const auto r = nlohmann::json::parse(vltest::ReadFile(out));

  EXPECT_EQ(r["ping"], 100);
  EXPECT_EQ(r["openUrl"], 100);
  EXPECT_EQ(r["openUrlEvent"], true);
  EXPECT_EQ(r["openUrlMismatch"], 200);
  EXPECT_EQ(r["openUrlMismatchEvent"], true) << "the event is set also for a wrong length";
  EXPECT_EQ(form->FUrl, url + "?via=3030") << "a wrong length leaves the address";

  EXPECT_EQ(r["register"], 100);
  EXPECT_EQ(r["registerEvent"], true);
  EXPECT_EQ(r["registerPid"], static_cast<int32_t>(platform::CurrentProcessId()));
  EXPECT_EQ(r["registerHd"], static_cast<int32_t>(main_->Handle()));
  EXPECT_EQ(main_->ParentProcCount(), 1u);

  EXPECT_EQ(r["config"], 100);
  EXPECT_EQ(form->FOpenFormSet.iOpenStat, 2);

  EXPECT_EQ(r["newBrowser"], 100);
  EXPECT_EQ(r["newBrowserEvent"], true);
  EXPECT_EQ(r["newBrowserMain"], main_->Handle());
  TMainForm* opened = main_->FindByHandle(r["newBrowserHd"].get<uint32_t>());
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->FUrl, url + "?via=3026");
  EXPECT_EQ(opened->FOpenFormSet.bNeedShow, 1);
  EXPECT_FALSE(opened->FbCanClose);
  EXPECT_EQ(opened->sCallerExePath, vltest::BinDir().string() + "/");
  EXPECT_EQ(GetOrlath().ControlParams.gsFrameCode, "B02");

  EXPECT_EQ(r["copyData"], 999);
  EXPECT_EQ(r["copyDataShort"], 999);
  EXPECT_EQ(GetOrlath().ControlParams.sGlobalTitle, "Copied");
  bool copied = false;
  for (TMainForm* f : main_->Forms()) copied = copied || f->FUrl == url + "?via=copy data";
  EXPECT_TRUE(copied);
  EXPECT_EQ(main_->Forms().size(), formsBefore + 2) << "3026 and one copy-data message opened windows";

  for (const char* key : {"refused2029", "refusedView2029", "refusedView2025", "refused3030", "refused6036"}) {
    EXPECT_EQ(r[key], 0) << key;
  }
  EXPECT_EQ(form->FUrl, url + "?via=3030");
  // The window opened for the other process shows its page.
  QColor seen;
  EXPECT_TRUE(WaitWithEvents([&] {
    seen = opened->grab().toImage().pixelColor(300, 300);
    return seen == QColor(0xcc, 0xdd, 0xee);
  })) << "the secondary window shows its page; its pixel (300,300) last showed " << seen.name().toStdString()
      << ", the window " << opened->width() << "x" << opened->height() << (opened->isVisible() ? " visible" : " hidden")
      << "; " << ViewState(*opened) << "; the server took " << Count(server_.Received(), "/page.html?via=3026")
      << " and answered " << Count(server_.Answered(), "/page.html?via=3026") << " requests of that page"
      << "; its page's signals: " << (followed.count(opened) ? followed[opened]->Text() : std::string("not followed"))
      << "; the engine's processes: " << EngineProcesses() << "; the framework's log:\n"
      << TextOrNothing(DailyLogFile(platform::Now()));
  SaveShot(*opened, "hostara-secondary-window");
}

TEST_F(Windows, AWindowAskedForOnAnotherThreadIsMadeOnTheWindowsThread) {
  main_->FOpenFormSet.iOpenStat = OSNewWindow;
  TOpenNewFormSet set = EmptyFormSet();
  set.bNeedShow = 1;
  set.iWidth = 420;
  set.iHeight = 260;
  TMainForm* made = nullptr;
  std::thread::id madeOn;
  std::atomic<bool> done{false};
  std::thread asker([&] {
    made = main_->showUrlInNewForm(server_.Url("/page.html"), set, TProcWebBrowserEventEx{&Events::On, &events_});
    done = true;
  });
  ASSERT_TRUE(WaitWithEvents([&] { return done.load(); }));
  asker.join();
  ASSERT_NE(made, nullptr);
  madeOn = made->FCurrentThreadID;
  EXPECT_EQ(madeOn, std::this_thread::get_id());
  EXPECT_TRUE(main_->IsRegistered(made));
  EXPECT_EQ(made->size(), QSize(420, 260));
  EXPECT_EQ(made->FUrl, server_.Url("/page.html"));
  // In the tab mode the form itself shows the address.
  main_->FOpenFormSet.iOpenStat = OSInTAB;
  TMainForm* self = made->showUrlInNewForm("about:blank", set, {});
  EXPECT_EQ(self, nullptr) << "a browser window's own open mode decides";
  made->FOpenFormSet.iOpenStat = OSInTAB;
  EXPECT_EQ(made->showUrlInNewForm(server_.Url("/page.html?tab"), set, {}), made);
  EXPECT_EQ(made->FUrl, server_.Url("/page.html?tab"));
}

TEST_F(Windows, EventsOfAWindowWithoutCallbackGoToTheOpenersWindow) {
  // The opener's window (another process's in real use): it reads the
  // record from the shared block and writes its answer back.
  struct Seen {
    int32_t id = 0;
    std::string name, text;
    int calls = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto answer = std::make_shared<std::string>("OpenState=2;");
  auto receiver = platform::MessageWindow::Create("TOpener", "", [seen, answer](const platform::WindowMessage& m) {
    if (m.message != WMWebEvent) return int64_t{0};
    TShareMem block(kVlWebBrowserShareMemKey, false);
    if (!block.OpenMap()) return int64_t{0};
    std::memcpy(&seen->id, block.pData(), 4);
    seen->name = block.GetText(TShareMem::kEventNameOffset, TShareMem::kEventNameSize);
    seen->text = block.GetText(TShareMem::kEventTextOffset);
    ++seen->calls;
    block.PutText(TShareMem::kEventTextOffset, *answer);
    return int64_t{1};
  });
  auto params = NewPresetControlParams();
  params->SetBooleanParamValue("NeedShow", true);
  TMainForm* form = CreateWebCoreForm(receiver->handle(), nullptr, false, params.get(), {}, server_.Url("/page.html"));
  ASSERT_EQ(form->FOpenFormSet.CallerHd, receiver->handle());
  TMyBrowser* view = form->getCurrentCef();
  ASSERT_TRUE(WaitWithEvents([&] { return view->url() == server_.Url("/page.html"); }));
  // Plug-ins find the form of a view by the handle the view reports.
  EXPECT_NE(view->WebID(), 0);
  EXPECT_EQ(form->property("vlWindowHandle").toUInt(), static_cast<uint>(view->WebID()));

  view->SendWindowCloseEvent();
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(seen->id, weEventWindowClose);
  EXPECT_EQ(seen->name, "OnEventWindowClose");
  EXPECT_EQ(form->FOpenFormSet.iOpenStat, 2) << "the answer's OpenState";
  // "NONEWebBrowserEvent" stops the relay for good.
  *answer = "nonewebbrowserevent";
  view->SendWindowCloseEvent();
  view->SendWindowCloseEvent();
  EXPECT_EQ(seen->calls, 2);
  EXPECT_FALSE(form->bCanSendEvent);
}

// The engine's own window of a pop-up, by the address it shows.
QWidget* EngineWindowShowing(const std::string& url) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* view = qobject_cast<QWebEngineView*>(w);
    if (view != nullptr && w->objectName() == "EnginePopupWindow" && w->isVisible() &&
        view->url().toString().toStdString() == url) {
      return w;
    }
  }
  return nullptr;
}

TEST_F(Windows, PopupsOpenInAFrameworkWindowOrInTheEnginesOwn) {
  server_.Page("/opener.html", "<html><body style='background:#cde'>opener</body></html>");
  server_.Page("/popped.html",
               "<html><head><title>popped</title></head><body style='background:#ecd'>popped</body></html>");
  const std::string popped = server_.Url("/popped.html");

  // A window with events: the pop-up opens in a framework window whose
  // events reach the opener's callback marked as a sub-window's, whether
  // the opener opens pages in new windows, as it sees fit, or "in a tab"
  // (the open mode of a manifest's main window): the opener keeps its page.
  struct Case {
    uint8_t openState;
    const char* name;
  };
  for (const Case& c : {Case{OSNewWindow, "new window"}, Case{OSAuto, "auto"}, Case{OSInTAB, "in a tab"}}) {
    SCOPED_TRACE(c.name);
    events_.seen.clear();
    TMainForm* opener = Open(true, 600, 400);
    TMyBrowser* openerView = opener->getCurrentCef();
    ASSERT_TRUE(WaitWithEvents([&] {
      return std::any_of(events_.seen.begin(), events_.seen.end(), [&](const Events::Seen& e) {
        return e.id == weDocumentComplete && e.url == server_.Url("/page.html");
      });
    }));
    opener->FOpenFormSet.iOpenStat = c.openState;
    events_.seen.clear();
    enginetest::RunJs(*openerView, "window.open('/popped.html')");
    TMainForm* sub = nullptr;
    ASSERT_TRUE(WaitWithEvents([&] {
      for (TMainForm* f : main_->Forms()) {
        if (f != opener && f->getCurrentCef() != nullptr && f->getCurrentCef()->url() == popped) sub = f;
      }
      return sub != nullptr;
    })) << [&] {
      std::string text;
      for (const auto& e : events_.seen) text += std::to_string(e.id) + " " + e.url + "\n";
      for (TMainForm* f : main_->Forms()) text += "form " + (f->getCurrentCef() ? f->getCurrentCef()->url() : "-") + "\n";
      return text;
    }();
    auto subDocument = [&] {
      for (const auto& e : events_.seen) {
        if (e.id == weDocumentComplete && e.url == popped) return &e;
      }
      return static_cast<const Events::Seen*>(nullptr);
    };
    ASSERT_TRUE(WaitWithEvents([&] { return subDocument() != nullptr; }));
    EXPECT_EQ(subDocument()->subWindow, "1");
    // Both windows show their own page.
    EXPECT_TRUE(WaitWithEvents([&] { return sub->grab().toImage().pixelColor(100, 100) == QColor(0xee, 0xcc, 0xdd); }));
    EXPECT_TRUE(WaitWithEvents([&] { return opener->grab().toImage().pixelColor(300, 300) == QColor(0xcc, 0xdd, 0xee); }));
    if (c.openState == OSInTAB) {
      SaveShot(*opener, "hostara-popup-opener-in-tab-mode");
      SaveShot(*sub, "hostara-popup-framework-window");
    }
    bool asked = false;
    for (const auto& e : events_.seen) {
      if (e.id == weNewWindow2) {
        asked = true;
        EXPECT_EQ(e.url, popped);
        EXPECT_EQ(e.subWindow, "") << "the opener's own event";
      }
    }
    EXPECT_TRUE(asked);
    EXPECT_EQ(openerView->url(), server_.Url("/page.html"));
    EXPECT_TRUE(openerView->Page()->url().toString().endsWith("/page.html"));
    // The opener's window is itself again once the pop-up was placed.
    EXPECT_EQ(opener->FOpenFormSet.iOpenStat, c.openState);
    EXPECT_FALSE(opener->FbSelfIsPopoutForm);
    // The opener's own events stay unmarked; once it is gone, the
    // sub-window's events go nowhere.
    events_.seen.clear();
    openerView->SendWindowCloseEvent();
    ASSERT_EQ(events_.seen.size(), 1u);
    EXPECT_EQ(events_.seen[0].subWindow, "");
    sub->getCurrentCef()->SendWindowCloseEvent();
    ASSERT_EQ(events_.seen.size(), 2u);
    EXPECT_EQ(events_.seen[1].subWindow, "1");
    delete opener;
    events_.seen.clear();
    sub->getCurrentCef()->SendWindowCloseEvent();
    EXPECT_TRUE(events_.seen.empty());
    delete sub;
  }

  // A window made as the first window is without an event handler: its
  // pop-up opens in the engine's own window.
  TOpenNewFormSet set = main_->FOpenFormSet;
  SetFormSetUrl(set, server_.Url("/opener.html"));
  set.bNeedShow = 1;
  set.iOpenStat = OSNewWindow;  // pages the window opens go to new windows
  set.iWidth = 500;
  set.iHeight = 360;
  auto* plain = new TfrmSubBrowser(set, {});
  TMyBrowser* plainView = plain->getCurrentCef();
  bool loaded = false;
  QObject::connect(plainView, &TMyBrowser::loadEnded, [&](bool ok, int) { loaded = loaded || ok; });
  plain->show();
  plain->SetUrl(server_.Url("/opener.html"));
  ASSERT_FALSE(plainView->CanRaiseEvents());
  ASSERT_TRUE(WaitWithEvents([&] { return loaded && plainView->Page()->url().toString().endsWith("/opener.html"); }));
  const size_t forms = main_->Forms().size();
  enginetest::RunJs(*plainView, "window.open('/popped.html')");
  QWidget* own = nullptr;
  ASSERT_TRUE(WaitWithEvents([&] { return (own = EngineWindowShowing(popped)) != nullptr; }));
  ASSERT_TRUE(WaitWithEvents([&] { return own->windowTitle() == "popped"; }));
  EXPECT_TRUE(WaitWithEvents([&] { return own->grab().toImage().pixelColor(100, 100) == QColor(0xee, 0xcc, 0xdd); }));
  SaveShot(*own, "hostara-engine-popup-window");
  EXPECT_EQ(main_->Forms().size(), forms) << "no framework window for it";
  QPointer<QWidget> gone(own);
  own->close();
  EXPECT_TRUE(WaitWithEvents([&] { return gone.isNull(); }));
}

// A pop-up that an untrusted server's frame in the trusted page opens gets
// a framework window of its own. Its page has its server answer the next
// request for it with a redirect to a command or a chat link and goes on to
// the trusted page, whose frame of that server then steps back in the
// window's history: the step is the window's own, the redirect the
// server's, and nothing acts. The trusted page's own command acts in such a
// window.
TEST_F(Windows, AHistoryStepInAPopUpWindowHandsNoServerRedirectToACommandOrChatLink) {
  PageServer other;  // another port: another origin, not trusted
  InitFrameLog(vltest::TempDir() / "popup-redirect");
  SetLogEnabled(true);
  const fs::path seen = enginetest::UseRecordingExternalBrowser("popup-redirect-chat");
  TMyBrowser::SetChatWebHost("chat.example.test");
  const fs::path ini = TMyBrowser::UserConfigFile();
  const fs::path pwned = vltest::TempDir() / "PWNED";
  auto iniHas = [&](const std::string& key) {
    return fs::exists(ini) && vltest::ReadFile(ini).find(key) != std::string::npos;
  };
  auto chatHas = [&](const std::string& text) {
    return fs::exists(seen) && vltest::ReadFile(seen).find(text) != std::string::npos;
  };
  other.Page("/frame.html", "<html><body>frame" + enginetest::kFrameScript + "</body></html>");
  other.ArmablePage("/popup.html", "<html><body>popup</body></html>");
  const std::string trusted = server_.Url("/with-frame.html");
  server_.Page("/with-frame.html", enginetest::PageWithFrame(other.Url("/frame.html")));
  auto js = [](const std::string& text) { return nlohmann::json(text).dump(); };
  auto shown = [](TMyBrowser& view) { return enginetest::RunJs(view, "window.shown").toString().toStdString(); };
  auto loaded = [&](const std::string& url) {
    return std::any_of(events_.seen.begin(), events_.seen.end(),
                       [&](const Events::Seen& e) { return e.id == weDocumentComplete && e.url == url; });
  };

  auto params = NewPresetControlParams();
  params->SetBooleanParamValue("NeedShow", true);
  TMainForm* opener =
      CreateWebCoreForm(0, this, false, params.get(), TProcWebBrowserEventEx{&Events::On, &events_}, trusted);
  opener->FOpenFormSet.iOpenStat = OSNewWindow;
  TMyBrowser* openerView = opener->getCurrentCef();
  ASSERT_TRUE(WaitWithEvents([&] { return shown(*openerView) == "/frame.html"; }));

  struct Case {
    const char* name;
    std::string address;
    std::string mark;  // what the log line of a refusal holds
    std::function<bool()> acted;
    bool byServer;  // the server's redirect reaches it, or the trusted page goes there itself
  };
  const Case cases[] = {
      {"a settings command", "vorelta://SetParams/FromPopUpWindow?1", "FromPopUpWindow",
       [&] { return iniHas("FromPopUpWindow"); }, true},
      {"a program command", "vorelta://OpenApp//usr/bin/touch%20" + pwned.string(), pwned.string(),
       [&] { return fs::exists(pwned); }, true},
      {"a chat link", "http://chat.example.test/room?id=ChatFromPopUpWindow", "ChatFromPopUpWindow",
       [&] { return chatHas("ChatFromPopUpWindow"); }, true},
      {"the trusted page's own command", "vorelta://SetParams/OwnInPopUpWindow?1", "OwnInPopUpWindow",
       [&] { return iniHas("OwnInPopUpWindow"); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string popup = other.Url("/popup.html?n=" + std::to_string(++n));
    enginetest::RunJs(*openerView, "inFrame(" + js("window.open(" + js(popup) + ")") + ")");
    TMainForm* sub = nullptr;
    ASSERT_TRUE(WaitWithEvents([&] {
      for (TMainForm* f : main_->Forms()) {
        if (f != opener && f->getCurrentCef() != nullptr && f->getCurrentCef()->url() == popup) sub = f;
      }
      return sub != nullptr && loaded(popup);
    })) << popup;
    TMyBrowser* view = sub->getCurrentCef();
    if (c.byServer) {
      // The pop-up's page has the next request for it answered with the
      // redirect and goes on to the trusted page; the frame steps back.
      enginetest::RunJs(*view, "fetch('/popup.html?arm=' + encodeURIComponent(" + js(c.address) +
                                   ")).then(function () { location.href = " + js(trusted) + "; })");
      ASSERT_TRUE(WaitWithEvents([&] { return shown(*view) == "/frame.html"; }));
      enginetest::RunJs(*view, "inFrame('history.back()')");
      EXPECT_TRUE(WaitWithEvents([&] { return enginetest::LogHas("命令被拒绝（服务器重定向）", c.mark); }))
          << enginetest::LogLinesWith(c.mark);
    } else {
      enginetest::RunJs(*view, "location.href = " + js(trusted));
      ASSERT_TRUE(WaitWithEvents([&] { return shown(*view) == "/frame.html"; }));
      enginetest::RunJs(*view, "location.href = " + js(c.address));
      EXPECT_TRUE(WaitWithEvents(c.acted));
    }
    delete sub;
  }
  // Nothing of the server's acted (a program or a browser it had started
  // had its time while the cases after it ran).
  for (const Case& c : cases) {
    if (c.byServer) {
      EXPECT_FALSE(c.acted()) << c.name;
    }
  }
  EXPECT_FALSE(enginetest::LogHas("vorelta://OpenApp ...", pwned.string()));
  delete opener;
  SetLogEnabled(false);
  TMyBrowser::SetExternalBrowser({});
  TMyBrowser::SetChatWebHost({});
}

TEST_F(Windows, PageShowsAModalWindowAndABubble) {
  server_.Page("/opener.html", "<html><body style='background:#cde'>opener</body></html>");
  server_.Page("/dialog.html", "<html><body style='background:#edc'>dialog</body></html>");
  TMainForm* opener = Open(true, 640, 420);
  TMyBrowser* openerView = opener->getCurrentCef();
  ASSERT_TRUE(WaitWithEvents([&] {
    return std::any_of(events_.seen.begin(), events_.seen.end(), [&](const Events::Seen& e) {
      return e.id == weDocumentComplete && e.url == server_.Url("/page.html");
    });
  }));
  ASSERT_TRUE(WaitWithEvents([&] { return enginetest::RunJs(*openerView, "typeof Form").toString() == "object"; }));

  // Modal: address, IE flag, size, title, parameter list, name, form data
  // and the callback that gets the window's ModalResult values.
  enginetest::RunJs(*openerView, "window.got = null; Form.Show('" + server_.Url("/dialog.html") +
                                     "', false, 420, 260, 'Pick a value', 'HideHeadBar=0;KeepSession=0', 'dlg', "
                                     "'form-data', function (a, b, c) { window.got = [a, b, c].join('|'); })");
  TMainForm* modal = nullptr;
  ASSERT_TRUE(WaitWithEvents([&] {
    modal = static_cast<TMainForm*>(GetOrlath().GetForm("dlg"));
    return modal != nullptr && modal->isVisible() && modal->getCurrentCef() != nullptr;
  }));
  EXPECT_EQ(modal->getCurrentCef()->url(), server_.Url("/dialog.html"));
  EXPECT_EQ(modal->width(), 420);
  EXPECT_EQ(modal->height(), 260);
  EXPECT_EQ(modal->FormData(), "form-data");
  EXPECT_FALSE(modal->FTitleCanChg) << "a given title stays";
  EXPECT_FALSE(openerView->isEnabled()) << "the opener waits for the modal window";
  EXPECT_FALSE(opener->isEnabled());
  TMyBrowser* modalView = modal->getCurrentCef();
  ASSERT_TRUE(WaitWithEvents([&] { return enginetest::RunJs(*modalView, "typeof Form").toString() == "object"; }));
  EXPECT_TRUE(WaitWithEvents([&] { return modal->grab().toImage().pixelColor(200, 200) == QColor(0xee, 0xdd, 0xcc); }));
  SaveShot(*modal, "hostara-page-modal-window");
  // A second modal window of the same name is refused while it shows.
  struct Errors : IDialogService {
    std::vector<std::string> seen;
    void ShowError(const std::string& text, const std::string& caption) override { seen.push_back(caption + ":" + text); }
  };
  auto errors = std::make_shared<Errors>();
  auto previousDialogs = SetDialogService(errors);
  const size_t forms = main_->Forms().size();
  enginetest::RunJs(*openerView, "Form.Show('" + server_.Url("/dialog.html") +
                                     "', false, 300, 200, 't', '', 'dlg', '', function () { window.second = 1; })");
  EXPECT_TRUE(WaitWithEvents([&] { return !errors->seen.empty(); }));
  SetDialogService(previousDialogs);
  ASSERT_EQ(errors->seen.size(), 1u);
  EXPECT_EQ(errors->seen[0], "错误:模态接口异常：窗口名[dlg]已存在，请重新命名！");
  EXPECT_EQ(main_->Forms().size(), forms);

  enginetest::RunJs(*modalView, "Form.ModalResult(7, 'picked', true)");
  ASSERT_TRUE(WaitWithEvents([&] { return enginetest::RunJs(*openerView, "window.got").toString() == "7|picked|true"; }));
  EXPECT_TRUE(WaitWithEvents([&] { return openerView->isEnabled() && opener->isEnabled(); }));
  EXPECT_TRUE(WaitWithEvents([&] { return GetOrlath().GetForm("dlg") == nullptr; })) << "closed and forgotten";

  // Sizes past the 32-bit range are no sizes. A modal window whose opener
  // closed first still ends on its ModalResult; the values go nowhere.
  TMainForm* gone = Open(true, 500, 320);
  QPointer<TMyBrowser> goneView = gone->getCurrentCef();
  ASSERT_TRUE(WaitWithEvents([&] { return enginetest::RunJs(*goneView, "typeof Form").toString() == "object"; }));
  enginetest::RunJs(*goneView, "Form.Show('" + server_.Url("/dialog.html") +
                                   "', false, 1e20, -1e20, 'Orphan', '', 'dlg2', '', function () {})");
  TMainForm* orphan = nullptr;
  ASSERT_TRUE(WaitWithEvents([&] {
    orphan = static_cast<TMainForm*>(GetOrlath().GetForm("dlg2"));
    return orphan != nullptr && orphan->isVisible() && orphan->getCurrentCef() != nullptr;
  }));
  EXPECT_GT(orphan->width(), 0);
  EXPECT_GT(orphan->height(), 0);
  TMyBrowser* orphanView = orphan->getCurrentCef();
  ASSERT_TRUE(WaitWithEvents([&] { return enginetest::RunJs(*orphanView, "typeof Form").toString() == "object"; }));
  gone->CloseRootWindow();
  ASSERT_TRUE(WaitWithEvents([&] { return goneView.isNull(); }));
  enginetest::RunJs(*orphanView, "Form.ModalResult(3, 'nobody')");
  EXPECT_TRUE(WaitWithEvents([&] { return GetOrlath().GetForm("dlg2") == nullptr; })) << "closed and forgotten";
  EXPECT_TRUE(WaitWithEvents([&] {
    const auto all = main_->Forms();
    return std::find(all.begin(), all.end(), orphan) == all.end() || orphan->isHidden();
  }));

  // A bubble without head bar: the host is asked first (event 2), then it
  // shows and closes by itself after its time.
  events_.seen.clear();
  enginetest::RunJs(*openerView, "Orlath.PopBubble('" + server_.Url("/dialog.html") +
                                     "', false, 300, 180, 'News', 800, 'HideHeadBar=1')");
  TMainForm* bubble = nullptr;
  ASSERT_TRUE(WaitWithEvents([&] {
    for (TMainForm* f : main_->Forms()) {
      if (f->RunMode() == RMAsPopBubble && f->isVisible()) bubble = f;
    }
    return bubble != nullptr;
  }));
  EXPECT_EQ(bubble->size(), QSize(300, 180));
  EXPECT_EQ(bubble->getCurrentCef()->url(), server_.Url("/dialog.html"));
  EXPECT_TRUE(bubble->HeadBar()->isHidden());
  EXPECT_TRUE(std::any_of(events_.seen.begin(), events_.seen.end(), [&](const Events::Seen& e) {
    return e.id == weNewWindow2 && e.name == "OnNewWindow2" && e.url == server_.Url("/dialog.html");
  }));
  // While it is the active window it stays, with its page.
  EXPECT_TRUE(WaitWithEvents([&] { return bubble->grab().toImage().pixelColor(150, 90) == QColor(0xee, 0xdd, 0xcc); }));
  SaveShot(*bubble, "hostara-page-bubble");
  // While it is not the active window it closes after its time.
  opener->activateWindow();
  EXPECT_TRUE(WaitWithEvents([&] {
    const auto all = main_->Forms();
    return std::find(all.begin(), all.end(), bubble) == all.end() || bubble->isHidden();
  }));
}

// A named window whose render process ended shows nothing; the page that
// asks for it again by the same address gets its page back in that window.
TEST_F(Windows, ANamedWindowWhoseRendererEndedLoadsItsPageWhenAskedForAgain) {
  // The named window's page comes from another site (the server on the IPv6
  // loopback): a render process of its own, which ends alone.
  PageServer other("::1");
  other.Page("/second.html", "<html><body id='second'>second</body></html>");
  TMainForm* opener = Open(true, 640, 420);
  TMyBrowser* openerView = opener->getCurrentCef();
  ASSERT_TRUE(WaitWithEvents([&] { return enginetest::RunJs(*openerView, "typeof Form").toString() == "object"; }));
  const std::string show = "Form.Show('" + other.Url("/second.html") + "', false, 420, 260, 'Second', '', 'sec', '')";
  enginetest::RunJs(*openerView, show);
  TMainForm* second = nullptr;
  ASSERT_TRUE(WaitWithEvents([&] {
    second = static_cast<TMainForm*>(GetOrlath().GetForm("sec"));
    return second != nullptr && second->isVisible() && second->getCurrentCef() != nullptr &&
           enginetest::RunJs(*second->getCurrentCef(), "document.body ? document.body.id : ''").toString() == "second";
  }));
  QWebEnginePage* page = second->getCurrentCef()->Page();
  const qint64 renderer = page->renderProcessPid();
  ASSERT_GT(renderer, 0);
  ASSERT_NE(renderer, openerView->Page()->renderProcessPid()) << "the opener's page would end with it";
  // A load of the page that starts once the render process has ended and
  // succeeds.
  bool ended = false, started = false, loaded = false;
  QObject watch;
  QObject::connect(page, &QWebEnginePage::renderProcessTerminated, &watch, [&] { ended = true; });
  QObject::connect(page, &QWebEnginePage::loadingChanged, &watch, [&](const QWebEngineLoadingInfo& info) {
    if (!ended) return;
    started = started || info.status() == QWebEngineLoadingInfo::LoadStartedStatus;
    loaded = loaded || (started && info.status() == QWebEngineLoadingInfo::LoadSucceededStatus &&
                        info.url() == QUrl(QString::fromStdString(other.Url("/second.html"))));
  });
  const PageSignals told(page);
  ASSERT_EQ(::kill(static_cast<pid_t>(renderer), SIGKILL), 0);
  ASSERT_TRUE(WaitWithEvents([&] { return ended; }));

  enginetest::RunJs(*openerView, show);
  ASSERT_TRUE(WaitWithEvents([&] { return loaded; })) << "the window asked for again loads nothing; the engine told: "
                                                      << told.Text();
  EXPECT_EQ(GetOrlath().GetForm("sec"), second) << "the same window";
  EXPECT_EQ(enginetest::RunJs(*second->getCurrentCef(), "document.body.id").toString(), "second") << told.Text();
  EXPECT_NE(page->renderProcessPid(), renderer);
}

// A modal window's values go to the callback of the document that opened
// it, and nowhere once the opener shows another document, also when that
// document waits for a callback under the same number: the opener reloads
// itself, is asked for again after its render process ended, or keeps its
// session and is asked for again.
TEST_F(Windows, AModalWindowsValuesReachOnlyTheDocumentThatOpenedIt) {
  // The openers' pages come from another site (the server on the IPv6
  // loopback): a render process of their own, which ends alone.
  PageServer other("::1");
  TrustedOrigins().AddAddress(other.Url("/"));
  other.Page("/opener.html", "<html><body><script>window.stamp = Math.random();</script>opener</body></html>");
  server_.Page("/dialog.html", "<html><body>dialog</body></html>");
  TMainForm* main = Open(true, 640, 420);
  TMyBrowser* mainView = main->getCurrentCef();
  const auto pageReady = [](TMyBrowser* view) {
    return enginetest::RunJs(*view, "typeof Form").toString() == "object";
  };
  ASSERT_TRUE(WaitWithEvents([&] { return pageReady(mainView); }));
  const auto named = [](const std::string& name) { return static_cast<TMainForm*>(GetOrlath().GetForm(name)); };
  const auto callerNo = [&](const std::string& name) {
    for (const Events::Seen& e : events_.seen) {
      if (e.id == weCallFun && e.name == name) return e.callerNo;
    }
    return 0;
  };
  enum Change { kReload, kRendererEnded, kKeptSession };
  const struct {
    const char* name;
    Change change;
    const char* params;
  } roads[] = {
      {"reload", kReload, ""},
      {"kept", kKeptSession, "KeepSession=1"},
      // Last: its render process is the other openers' too.
      {"renderer", kRendererEnded, ""},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string name = std::string("opener_") + road.name, dialog = std::string("dialog_") + road.name;
    const std::string show = "Form.Show('" + other.Url("/opener.html") + "', false, 420, 260, 'Opener', '" +
                             road.params + "', '" + name + "', '')";
    enginetest::RunJs(*mainView, show);
    ASSERT_TRUE(WaitWithEvents([&] {
      TMainForm* f = named(name);
      return f != nullptr && f->isVisible() && f->getCurrentCef() != nullptr && pageReady(f->getCurrentCef());
    })) << (named(name) != nullptr ? ViewState(*named(name)) : std::string("no window of that name")) << "; "
        << EngineProcesses();
    const QPointer<TMainForm> opener = named(name);
    const QPointer<TMyBrowser> openerView = opener->getCurrentCef();
    enginetest::RunJs(*openerView, "window.calls = []; Form.Show('" + server_.Url("/dialog.html") +
                                       "', false, 300, 200, 'Dialog', '', '" + dialog +
                                       "', '', function (a, b) { window.calls.push('modal:' + a + ',' + b); })");
    ASSERT_TRUE(WaitWithEvents([&] {
      TMainForm* f = named(dialog);
      return f != nullptr && f->isVisible() && f->getCurrentCef() != nullptr && pageReady(f->getCurrentCef());
    }));
    const QPointer<TMyBrowser> dialogView = named(dialog)->getCurrentCef();
    const int32_t modalNo = openerView->ModalFormCallNo();
    ASSERT_GT(modalNo, 0);
    const QVariant stamp = enginetest::RunJs(*openerView, "window.stamp");

    // The opener's page changes under its modal window.
    int loads = 0;
    QObject watch;
    QObject::connect(openerView.data(), &TMyBrowser::loadEnded, &watch, [&](bool ok, int) { loads += ok ? 1 : 0; });
    if (road.change == kReload) {
      enginetest::RunJs(*openerView, "setTimeout(function () { location.reload(); }, 0); ''");
    } else {
      if (road.change == kRendererEnded) {
        QWebEnginePage* page = openerView->Page();
        const qint64 renderer = page->renderProcessPid();
        ASSERT_GT(renderer, 0);
        ASSERT_NE(renderer, mainView->Page()->renderProcessPid()) << "the asking page would end with it";
        ASSERT_NE(renderer, dialogView->Page()->renderProcessPid()) << "the modal page would end with it";
        ASSERT_EQ(::kill(static_cast<pid_t>(renderer), SIGKILL), 0);
        ASSERT_TRUE(WaitWithEvents([&] { return openerView->RenderProcessEnded(); }));
      }
      enginetest::RunJs(*mainView, show);
    }
    ASSERT_TRUE(WaitWithEvents([&] { return loads > 0; })) << "the opener's page came again";
    ASSERT_TRUE(opener && openerView && dialogView);
    EXPECT_EQ(named(name), opener.data());
    ASSERT_NE(enginetest::RunJs(*openerView, "window.stamp"), stamp) << "another document";

    // The new document waits for the host's answer to two calls, the first
    // under the modal window's number.
    events_.seen.clear();
    enginetest::RunJs(*openerView,
                      "window.calls = [];"
                      "external.CallFun('pending', function (a, b) { window.calls.push('pending:' + a + ',' + b); });"
                      "external.CallFun('marker', function (a) { window.calls.push('marker:' + a); }); ''");
    ASSERT_TRUE(WaitWithEvents([&] { return callerNo("pending") != 0 && callerNo("marker") != 0; }));
    // A page numbers its callbacks from 1 in every document (the host gets
    // numbers of the view's): the modal window's callback was the first of
    // the opener's document, "pending" is the first of the new one.
    ASSERT_EQ(modalNo, 1) << "numbers start again in every document";

    enginetest::RunJs(*dialogView, "Form.ModalResult(7, 'seven')");
    ASSERT_TRUE(WaitWithEvents([&] { return named(dialog) == nullptr; })) << "the modal window closed";
    // Answers reach the page in the order they were sent: once the
    // marker's is in, the modal window's values have come or never will.
    ASSERT_TRUE(opener && openerView);
    ASSERT_TRUE(openerView->asynCallJsParamFun(callerNo("marker"), "m"));
    ASSERT_TRUE(WaitWithEvents(
        [&] { return enginetest::RunJs(*openerView, "window.calls.join(' ')").toString().contains("marker:m"); }));
    EXPECT_EQ(enginetest::RunJs(*openerView, "window.calls.join(' ')").toString().toStdString(), "marker:m");
    EXPECT_TRUE(WaitWithEvents([&] { return openerView->isEnabled() && opener->isEnabled(); }));
  }
}

// Nothing asks for the application's main window again: when its page's
// render process ends, the page loads again by itself.
TEST_F(Windows, TheMainWindowsPageLoadsAgainWhenItsRenderProcessEnds) {
  server_.Page("/main.html", "<html><body id='main'>main</body></html>");
  TMainForm* form = Open(true, 640, 420);
  TfrmSubBrowser::SetAppMainForm(dynamic_cast<TfrmSubBrowser*>(form));
  TMyBrowser* view = form->getCurrentCef();
  int loads = 0;
  QObject watch;
  QObject::connect(view, &TMyBrowser::loadEnded, &watch, [&](bool ok, int) { loads += ok ? 1 : 0; });
  form->SetUrl(server_.Url("/main.html"));
  // The view has ended the first load (its page scripts and page objects
  // awaited), not only shown its document: the load end counted below is
  // the one after the render process's end.
  ASSERT_TRUE(WaitWithEvents(
      [&] { return loads > 0 && enginetest::RunJs(*view, "document.body.id").toString() == "main"; }));
  loads = 0;
  QWebEnginePage* page = view->Page();
  const qint64 renderer = page->renderProcessPid();
  ASSERT_GT(renderer, 0);
  const PageSignals told(page);
  // Counted as the engine tells it: the view's own mark of the end is gone
  // again once the page loads anew, which may come before a wait looks.
  int ends = 0;
  QObject::connect(page, &QWebEnginePage::renderProcessTerminated, &watch, [&] { ++ends; });
  ASSERT_EQ(::kill(static_cast<pid_t>(renderer), SIGKILL), 0);
  ASSERT_TRUE(WaitWithEvents([&] { return ends > 0; }));
  ASSERT_TRUE(WaitWithEvents([&] { return loads > 0; })) << "the engine told: " << told.Text();
  EXPECT_EQ(enginetest::RunJs(*view, "document.body.id").toString(), "main") << told.Text();
  EXPECT_NE(page->renderProcessPid(), renderer);
}

TEST_F(Windows, CloseFormByNumberOrHandleAndRunScriptErrors) {
  TMainForm* a = Open(true, 300, 200);
  TMainForm* b = Open(true, 300, 200);
  const QPointer<TMainForm> aAlive(a), bAlive(b);
  // Unknown: nothing.
  platform::SendMessageTimeout(main_->Handle(), WMCloseForm, 0, 987654, vltest::kHangBound);
  EXPECT_FALSE(aAlive.isNull());
  // 999999999 only allows the close.
  a->FbCanClose = false;
  platform::SendMessageTimeout(main_->Handle(), WMCloseForm, kCloseOnlyAllow, a->Handle(), vltest::kHangBound);
  EXPECT_TRUE(a->FbCanClose);
  EXPECT_TRUE(a->isVisible());
  // 484848 frees at once, by the window's number.
  platform::SendMessageTimeout(main_->Handle(), WMCloseForm, kCloseFreeAtOnce, a->Number(), vltest::kHangBound);
  EXPECT_TRUE(aAlive.isNull());
  // Any other: closed by its handle.
  platform::SendMessageTimeout(main_->Handle(), WMCloseForm, 0, b->Handle(), vltest::kHangBound);
  ASSERT_TRUE(WaitWithEvents([&] { return bAlive.isNull(); }));

  // 6036 from this process: errors come back in the caller's buffer.
  std::vector<char> buffer(kRunScriptErrorSize, 'x');
  const std::string bad = "begin this is not pascal end.";
  auto r = platform::SendMessageTimeout(main_->Handle(), WMRunScript, reinterpret_cast<uint64_t>(bad.c_str()),
                                        reinterpret_cast<int64_t>(buffer.data()), vltest::kHangBound);
  EXPECT_EQ(r.result, -100);
  const std::string error(buffer.data());
  EXPECT_FALSE(error.empty());
  EXPECT_LT(error.size(), kRunScriptErrorSize);
  const std::string good = "begin end.";
  r = platform::SendMessageTimeout(main_->Handle(), WMRunScript, reinterpret_cast<uint64_t>(good.c_str()),
                                   reinterpret_cast<int64_t>(buffer.data()), vltest::kHangBound);
  EXPECT_EQ(r.result, 100);
}

// A pop-up's page waits in RunScript for a page script its view is still
// fetching (the server holds it back) while its window closes: by the
// close message with either word, or by the head bar's close button. The
// wait runs events, the window goes meanwhile; the call answers nothing
// and touches nothing of the view, the process goes on, and the opener's
// page calls still work.
TEST_F(Windows, AWindowClosedWhileItsPageWaitsInRunScriptTakesTheCallAlong) {
  InitFrameLog(vltest::TempDir() / "fw");
  SetLogEnabled(true);
  struct LogOff {
    ~LogOff() { SetLogEnabled(false); }
  } logOff;
  const std::string ranAnswer = R"({"paramTypes":[1,4],"paramValues":[true,""]})";
  server_.Page("/w/d2.html", "<html><head><title>D2</title></head><body>D2</body></html>");
  server_.Page("/w/MainScript.PAS", "begin end.");
  TMainForm* opener = Open(true, 600, 400);
  TMyBrowser* openerView = opener->getCurrentCef();
  auto documentCompleted = [&](const std::string& url) {
    return std::count_if(events_.seen.begin(), events_.seen.end(),
                         [&](const Events::Seen& e) { return e.id == weDocumentComplete && e.url == url; });
  };
  ASSERT_TRUE(WaitWithEvents([&] { return documentCompleted(server_.Url("/page.html")) > 0; }));
  struct Case {
    const char* name;
    std::function<void(TMainForm&)> close;
  };
  const Case cases[] = {
      {"close message, plain word",
       [&](TMainForm& sub) {
         platform::SendMessageTimeout(main_->Handle(), WMCloseForm, 0, sub.Handle(), vltest::kHangBound);
       }},
      {"close message, at-once word",
       [&](TMainForm& sub) {
         platform::SendMessageTimeout(main_->Handle(), WMCloseForm, kCloseFreeAtOnce, sub.Handle(), vltest::kHangBound);
       }},
      {"head bar's close button", [](TMainForm& sub) { sub.CloseButton()->click(); }},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "/w/" + std::to_string(++row) + "/";
    const std::string lib = dir + "d1lib.pas", d1 = server_.Url(dir + "d1.html");
    server_.FormPage(lib, "procedure D1Proc;\nbegin\nend;");
    server_.Page(dir + "d1.html", "<html><head><title>D1</title></head><body><script src='" + lib +
                                      "'></script><script src='/w/MainScript.PAS'></script><script>window.inline = "
                                      "String(external.RunScript('begin D1Proc; end.'));</script></body></html>");
    // The first fetch of the library fails.
    server_.ArmNext(lib, 500, "", false);
    enginetest::RunJs(*openerView, "window.open(" + nlohmann::json(dir + "d1.html").dump() + ")");
    TMainForm* sub = nullptr;
    ASSERT_TRUE(WaitWithEvents([&] {
      for (TMainForm* f : main_->Forms()) {
        if (f != opener && f->getCurrentCef() != nullptr && f->getCurrentCef()->url() == d1) sub = f;
      }
      return sub != nullptr && documentCompleted(d1) == 1;
    }));
    TMyBrowser* view = sub->getCurrentCef();
    enginetest::RunJs(*view, "location.href = '/w/d2.html'");
    ASSERT_TRUE(WaitWithEvents([&] { return documentCompleted(server_.Url("/w/d2.html")) == row; }));
    // Back in D1 the view fetches the library again; the server holds it
    // back while D1's inline script waits in RunScript. The window closes
    // then, from within that wait, and the server answers.
    server_.ArmNext(lib, 200, "", true);
    const QPointer<TMainForm> subAlive(sub);
    bool closed = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (closed || !enginetest::LogHas("等待页面脚本：", d1)) return;
      closed = true;
      c.close(*sub);
      server_.Release(lib);
    });
    watch.start(10);
    enginetest::RunJs(*view, "history.back()");
    ASSERT_TRUE(WaitWithEvents([&] { return closed && subAlive.isNull(); }));
    watch.stop();
    // The opener's page calls still work.
    EXPECT_EQ(enginetest::RunJs(*openerView, "String(external.RunScript('begin end.'))").toString().toStdString(),
              ranAnswer);
  }
}

// The dialogs shown over `window`: visible dialogs whose parents lead into
// it, also through another dialog (a question a dialog asks).
std::vector<QDialog*> ShownDialogsOf(const QWidget* window) {
  std::vector<QDialog*> shown;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (dialog == nullptr || !dialog->isVisible()) continue;
    for (QWidget* up = dialog->parentWidget(); up != nullptr; up = up->parentWidget()) {
      if (up == window) {
        shown.push_back(dialog);
        break;
      }
    }
  }
  return shown;
}

std::string Describe(const std::vector<QDialog*>& dialogs) {
  std::string text;
  for (const QDialog* d : dialogs) {
    text += std::string(text.empty() ? "" : "; ") + d->metaObject()->className() + " '" +
            d->windowTitle().toStdString() + "'";
  }
  return text.empty() ? "none" : text;
}

// A click of the user's in the middle of a view's page.
void ClickPage(TMyBrowser& view) {
  QWidget* target = view.View()->focusProxy() != nullptr ? view.View()->focusProxy() : view.View();
  const QPoint at = target->rect().center();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), QPointF(target->mapToGlobal(at)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), QPointF(target->mapToGlobal(at)), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &press);
  QCoreApplication::sendEvent(target, &release);
}

QMessageBox* MessageBoxOf(QDialog* dialog, const std::string& text, QMessageBox::StandardButtons buttons) {
  auto* box = qobject_cast<QMessageBox*>(dialog);
  return box != nullptr && box->text().toStdString() == text && box->standardButtons() == buttons ? box : nullptr;
}

QFileDialog* FileDialogOf(QDialog* dialog, QFileDialog::AcceptMode mode) {
  auto* files = qobject_cast<QFileDialog*>(dialog);
  return files != nullptr && files->acceptMode() == mode ? files : nullptr;
}

// A page shows a dialog of its view and nobody answers while its window
// closes: a pop-up of the opener's page closed by the close message with
// either word, a bubble the opener's page popped closed by its own time.
// The dialog runs a loop of its own, in which the window and its view go:
// the dialog is cancelled (the page gets "cancelled"), the process goes on,
// nothing of the dialog is left, and the opener's page calls still work.
class WindowDialogs : public Windows {
 protected:
  // Of the dialogs shown over the window, the row's: the one it closes on,
  // null while it is not there yet (the step may lead to it).
  using Step = std::function<QDialog*(const std::vector<QDialog*>& shown)>;

  // `body` is the page's; its dialog opens by itself, or at the user's
  // click in the page (`click`).
  void CloseWhileThePageShowsADialog(const std::string& body, bool click, const Step& step) {
    const std::string ranAnswer = R"({"paramTypes":[1,4],"paramValues":[true,""]})";
    server_.Page("/dlg/offered.txt", "first line\nsecond line\n");
    TMainForm* opener = Open(true, 600, 400);
    TMyBrowser* openerView = opener->getCurrentCef();
    ASSERT_TRUE(WaitWithEvents([&] { return enginetest::RunJs(*openerView, "typeof Form").toString() == "object"; }));
    enum class Closer { PlainWord, AtOnceWord, OwnTime };
    struct Case {
      const char* name;
      Closer closer;
    };
    const Case cases[] = {{"pop-up closed by the close message, plain word", Closer::PlainWord},
                          {"pop-up closed by the close message, at-once word", Closer::AtOnceWord},
                          {"bubble closed by its own time", Closer::OwnTime}};
    int row = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = "/dlg/" + std::to_string(++row) + ".html";
      const std::string url = server_.Url(path);
      server_.Page(path, "<html><head><title>D" + std::to_string(row) + "</title></head><body>" + body +
                             "</body></html>");
      // The dialog opens in a loop of its own, inside whatever waits here:
      // the window is found, clicked and closed from a timer.
      QPointer<TMainForm> sub;
      std::vector<QPointer<QDialog>> shown;  // all the window showed
      bool found = false, closed = false;
      std::string seen = "none";
      const auto since = std::chrono::steady_clock::now();
      auto lastClick = since - std::chrono::seconds(10);
      QTimer watch;
      QObject::connect(&watch, &QTimer::timeout, [&] {
        if (closed) return;
        // A row that does not come about fails rather than hangs in the
        // loops of the dialogs it left open.
        if (std::chrono::steady_clock::now() - since > vltest::kHangBound) {
          if (sub) {
            for (QDialog* d : ShownDialogsOf(sub)) d->reject();
          }
          return;
        }
        if (!found) {
          for (TMainForm* f : main_->Forms()) {
            if (f != opener && f->getCurrentCef() != nullptr && f->getCurrentCef()->url() == url) sub = f;
          }
          found = sub != nullptr;
          if (!found) return;
        }
        if (!sub) return;
        const std::vector<QDialog*> now = ShownDialogsOf(sub);
        seen = Describe(now);
        for (QDialog* d : now) {
          if (std::none_of(shown.begin(), shown.end(), [d](const QPointer<QDialog>& s) { return s.data() == d; })) {
            shown.emplace_back(d);
          }
        }
        QDialog* dialog = step(now);
        if (dialog == nullptr) {
          if (!now.empty()) return;
          // A bubble stays while it is the active window: until a dialog
          // shows it is, then the dialog is.
          if (c.closer == Closer::OwnTime) sub->activateWindow();
          // Until the page has loaded a click does nothing.
          if (click && std::chrono::steady_clock::now() - lastClick > std::chrono::milliseconds(500)) {
            lastClick = std::chrono::steady_clock::now();
            ClickPage(*sub->getCurrentCef());
          }
          return;
        }
        closed = true;
        switch (c.closer) {
          case Closer::PlainWord:
            platform::SendMessageTimeout(main_->Handle(), WMCloseForm, 0, sub->Handle(), vltest::kHangBound);
            break;
          case Closer::AtOnceWord:
            platform::SendMessageTimeout(main_->Handle(), WMCloseForm, kCloseFreeAtOnce, sub->Handle(),
                                         vltest::kHangBound);
            break;
          case Closer::OwnTime:
            dialog->activateWindow();  // the user is elsewhere; the bubble's time runs out
            break;
        }
      });
      watch.start(20);
      if (c.closer == Closer::OwnTime) {
        enginetest::RunJs(*openerView, "Orlath.PopBubble(" + nlohmann::json(url).dump() +
                                           ", false, 360, 240, 'note', 2000, '')");
      } else {
        enginetest::RunJs(*openerView, "window.open(" + nlohmann::json(url).dump() + ")");
      }
      ASSERT_TRUE(WaitWithEvents([&] { return closed && sub.isNull(); }))
          << "window found " << found << ", its dialog shown " << closed << ", window still there " << !sub.isNull()
          << ", dialogs shown: " << seen;
      watch.stop();
      EXPECT_TRUE(WaitWithEvents([&] {
        return std::all_of(shown.begin(), shown.end(), [](const QPointer<QDialog>& d) { return d.isNull(); });
      })) << "the dialogs went";
      const auto forms = main_->Forms();
      EXPECT_TRUE(std::none_of(forms.begin(), forms.end(), [&](TMainForm* f) {
        return f != opener && f->getCurrentCef() != nullptr && f->getCurrentCef()->url() == url;
      }));
      // The opener's page calls still work.
      EXPECT_EQ(enginetest::RunJs(*openerView, "String(external.RunScript('begin end.'))").toString().toStdString(),
                ranAnswer);
    }
  }

  // The row's dialog is the first shown that `is` takes.
  static Step First(std::function<QDialog*(QDialog*)> is) {
    return [is](const std::vector<QDialog*>& shown) -> QDialog* {
      for (QDialog* d : shown) {
        if (QDialog* mine = is(d)) return mine;
      }
      return nullptr;
    };
  }

  static constexpr const char* kFileInput =
      "<input type='file' style='position:fixed;left:0;top:0;width:100%;height:100%'>";
};

TEST_F(WindowDialogs, AnAlertGoesWithItsWindow) {
  CloseWhileThePageShowsADialog(
      "<script>setTimeout(function () { alert('You have a message'); }, 200);</script>", false,
      First([](QDialog* d) { return MessageBoxOf(d, "You have a message", QMessageBox::Ok); }));
}

TEST_F(WindowDialogs, AConfirmGoesWithItsWindow) {
  CloseWhileThePageShowsADialog(
      "<script>setTimeout(function () { window.sure = confirm('sure?'); }, 200);</script>", false,
      First([](QDialog* d) { return MessageBoxOf(d, "sure?", QMessageBox::Ok | QMessageBox::Cancel); }));
}

// The page offers a text file: the view asks where to save it.
TEST_F(WindowDialogs, TheSaveDialogOfAnOfferedTextFileGoesWithItsWindow) {
  CloseWhileThePageShowsADialog("<script>setTimeout(function () { window.open('/dlg/offered.txt'); }, 200);</script>",
                                false, First([](QDialog* d) { return FileDialogOf(d, QFileDialog::AcceptSave); }));
}

// The user clicks the page's file input (it covers the page).
// A download whose folder cannot be written, also not by root (a folder
// inside a plain file): the box that tells it, naming the file, goes with
// its window.
TEST_F(WindowDialogs, TheBoxOfADownloadThatCannotBeSavedGoesWithItsWindow) {
  vltest::WriteFile(vltest::TempDir() / "plain", "plain");
  const fs::path folder = vltest::TempDir() / "plain" / "downloads";
  TMyBrowser::SetDownloadFolder(folder);
  server_.Download("/dlg/file.bin", "bytes", "file.bin");
  const std::string told = "文件未能下载：" + (folder / "file.bin").string() + "\n";
  CloseWhileThePageShowsADialog(
      "<script>setTimeout(function () { var a = document.createElement('a'); a.href = '/dlg/file.bin';"
      " a.download = ''; document.body.appendChild(a); a.click(); }, 200);</script>",
      false, First([told](QDialog* d) -> QDialog* {
        auto* box = qobject_cast<QMessageBox*>(d);
        return box != nullptr && box->objectName() == "DownloadError" && box->text().toStdString().starts_with(told) &&
                       box->text().size() > static_cast<qsizetype>(QString::fromStdString(told).size())
                   ? box
                   : nullptr;
      }));
  EXPECT_EQ(vltest::ReadFile(vltest::TempDir() / "plain"), "plain");
}
TEST_F(WindowDialogs, TheFileChooserGoesWithItsWindow) {
  CloseWhileThePageShowsADialog(kFileInput, true,
                                First([](QDialog* d) { return FileDialogOf(d, QFileDialog::AcceptOpen); }));
}

// In the file chooser the user asks for a file that is not there: the
// chooser says so in a message of its own, inside its loop, on the stack.
TEST_F(WindowDialogs, TheFileChoosersOwnQuestionGoesWithItsWindow) {
  QPointer<QFileDialog> asked;
  CloseWhileThePageShowsADialog(kFileInput, true, [&asked](const std::vector<QDialog*>& shown) -> QDialog* {
    for (QDialog* d : shown) {
      if (qobject_cast<QMessageBox*>(d) != nullptr && qobject_cast<QFileDialog*>(d->parentWidget()) != nullptr) {
        return d;
      }
    }
    for (QDialog* d : shown) {
      QFileDialog* chooser = FileDialogOf(d, QFileDialog::AcceptOpen);
      if (chooser == nullptr || chooser == asked) continue;
      asked = chooser;
      // (selectFile leaves alone a name field that has the focus.)
      if (auto* name = chooser->findChild<QLineEdit*>("fileNameEdit")) name->setText("no-such-file.txt");
      // Opened from the event loop: the message runs a loop of its own.
      QMetaObject::invokeMethod(chooser, "accept", Qt::QueuedConnection);
    }
    return nullptr;
  });
}

TEST_F(Windows, AutomaticTestPassesOpenTheLastAddressUntilTheTesterStops) {
  const fs::path logRoot = vltest::TempDir() / "autotest";
  InitFrameLog(logRoot);
  GetOrlath().ControlParams.Browser.AutoTestCnt = 2;
  main_->iTestCloseCnt = 2;
  TMainForm* first = Open(true, 400, 300);
  const std::string address = server_.Url("/page.html");
  EXPECT_EQ(TMyBrowser::LastAddress(), address);
  auto pass = [&] {
    return platform::SendMessageTimeout(main_->Handle(), WMAutoTest, 1, 1, vltest::kHangBound).ok();
  };

  // With the log off, a pass does nothing.
  SetLogEnabled(false);
  ASSERT_TRUE(pass());
  EXPECT_EQ(main_->Forms().size(), 1u);
  EXPECT_EQ(main_->iTestCloseCnt, 2);

  SetLogEnabled(true);
  struct Case {
    int32_t before;
    int32_t answer;  // when the counter runs out
    bool asks;
    int32_t after;
    bool opens;
  } cases[] = {
      {2, IWindowServices::kAnswerAbort, false, 1, true},
      {1, IWindowServices::kAnswerRetry, true, 2, true},
      {1, IWindowServices::kAnswerIgnore, true, 2000, true},
      {-5, IWindowServices::kAnswerIgnore, true, 2000, true},
      {1, IWindowServices::kAnswerAbort, true, 0, false},
  };
  for (const Case& c : cases) {
    main_->iTestCloseCnt = c.before;
    services_->testAnswer = c.answer;
    const int asks = services_->testAsks;
    const size_t windows = main_->Forms().size();
    ASSERT_TRUE(pass());
    EXPECT_EQ(services_->testAsks - asks, c.asks ? 1 : 0) << c.before;
    EXPECT_EQ(main_->iTestCloseCnt, c.after) << c.before;
    ASSERT_EQ(main_->Forms().size(), windows + (c.opens ? 1 : 0)) << c.before;
    if (c.opens) {
      TMainForm* opened = main_->Forms().back();
      EXPECT_NE(opened, first);
      EXPECT_TRUE(opened->isVisible());
      EXPECT_EQ(opened->FUrl, address);
      // Back at its saved bounds, not parked off the screen.
      EXPECT_GE(opened->x(), 0);
      EXPECT_GT(opened->width(), 0);
    }
  }
  SetLogEnabled(false);
  GetOrlath().ControlParams.Browser.AutoTestCnt = 0;
  std::string log;
  for (const auto& entry : fs::directory_iterator(logRoot / "Temp")) log += vltest::ReadFile(entry.path());
  EXPECT_NE(log.find("第:1/2次测试"), std::string::npos);
  EXPECT_NE(log.find("第:2000/2次测试"), std::string::npos);
}

TEST_F(Windows, TitleDragWaitsForTheCursorToMoveWithTheButtonHeld) {
  // No page needed: a blank one.
  auto params = NewPresetControlParams();
  params->SetBooleanParamValue("NeedShow", true);
  params->SetIntParamValue("Width", 500);
  params->SetIntParamValue("Height", 300);
  TMainForm* form = CreateWebCoreForm(0, this, false, params.get(), TProcWebBrowserEventEx{&Events::On, &events_},
                                      "about:blank");
  form->move(100, 100);
  form->SetTitle("drag me");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
  QLabel* title = form->TitleLabel();
  ASSERT_TRUE(title->isVisible());
  const QPoint at = title->rect().center();
  // Moves the cursor and lets the window system's report of it be handled
  // before the next press or release, so that no stale move comes after.
  auto cursorTo = [&](QPoint offset) {
    QCursor::setPos(title->mapToGlobal(at) + offset);
    QCoreApplication::processEvents();
  };
  // Lets what the window posted to itself so far run: a queued marker
  // comes after it.
  auto settle = [&] {
    for (int round = 0; round < 3; ++round) {
      bool seen = false;
      QMetaObject::invokeMethod(form, [&] { seen = true; }, Qt::QueuedConnection);
      ASSERT_TRUE(WaitWithEvents([&] { return seen; }));
    }
  };
  cursorTo({});

  // A click: the polling ends with the button's release, no drag.
  QTest::mousePress(title, Qt::LeftButton, {}, at);
  ASSERT_TRUE(WaitWithEvents([&] { return form->DragPolls() >= 3; })) << "polls while the cursor stays";
  EXPECT_EQ(form->TitleDrags(), 0);
  QTest::mouseRelease(title, Qt::LeftButton, {}, at);
  ASSERT_TRUE(WaitWithEvents([&] { return !form->DragPolling(); })) << "the release ends the polling";
  const int polls = form->DragPolls();
  settle();
  EXPECT_FALSE(form->DragPolling()) << "stopped";
  EXPECT_EQ(form->DragPolls(), polls) << "stopped";
  cursorTo({30, 10});
  settle();
  EXPECT_EQ(form->TitleDrags(), 0);

  // Pressed, then moved: the window system takes the drag, once.
  cursorTo({});
  QTest::mousePress(title, Qt::LeftButton, {}, at);
  ASSERT_TRUE(WaitWithEvents([&] { return form->DragPolls() > polls + 2; }));
  cursorTo({25, 5});
  EXPECT_TRUE(WaitWithEvents([&] { return form->TitleDrags() == 1; }));
  const int pollsAfter = form->DragPolls();
  settle();
  EXPECT_FALSE(form->DragPolling()) << "the polling ends with the drag";
  EXPECT_EQ(form->DragPolls(), pollsAfter);
  EXPECT_EQ(form->TitleDrags(), 1);
  QTest::mouseRelease(title, Qt::LeftButton, {}, at);

  // A fixed window is not dragged: its press starts no polling.
  form->FbFixed = true;
  QTest::mousePress(title, Qt::LeftButton, {}, at);
  EXPECT_FALSE(form->DragPolling());
  settle();
  EXPECT_EQ(form->DragPolls(), pollsAfter);
  QTest::mouseRelease(title, Qt::LeftButton, {}, at);
}

// The desktop's message boxes (the real Qt boxes; off screen they show
// too): the question, the automatic test's choice and the error box, each
// answered by pressing one of its buttons.
// ---- on a virtual display with a window manager ----

// Runs a command with the events flowing; its standard output.
std::string Tool(const std::vector<std::string>& args) {
  static int calls = 0;
  const fs::path out = vltest::TempDir() / ("tool-" + std::to_string(++calls) + ".txt");
  std::error_code ec;
  platform::ChildProcess p = platform::ChildProcess::Start(
      {"/bin/sh", [&] {
         std::vector<std::string> a{"-c", "\"$@\" > '" + out.string() + "' 2>/dev/null", "sh"};
         a.insert(a.end(), args.begin(), args.end());
         return a;
       }(), {}, {}},
      ec);
  if (!p.valid()) return {};
  std::optional<int> rc;
  WaitWithEvents([&] { return (rc = p.Wait(std::chrono::milliseconds::zero())).has_value(); }, vltest::kHangBound);
  if (!rc) p.Kill();
  return fs::exists(out) ? vltest::ReadFile(out) : std::string();
}

void SaveScreen(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(file.string()), "PNG");
}

// Lets what the window posted to itself so far run.
void Settle(QWidget* form) {
  for (int round = 0; round < 3; ++round) {
    bool seen = false;
    QMetaObject::invokeMethod(form, [&] { seen = true; }, Qt::QueuedConnection);
    WaitWithEvents([&] { return seen; });
  }
}

TMainForm* OpenOnDesktop(const std::string& url, bool headBar, Events& events) {
  auto params = NewPresetControlParams();
  params->SetBooleanParamValue("NeedShow", true);
  params->SetIntParamValue("Width", 700);
  params->SetIntParamValue("Height", 450);
  params->SetBooleanParamValue("HideHeadBar", !headBar);
  TMainForm* form =
      CreateWebCoreForm(0, nullptr, false, params.get(), TProcWebBrowserEventEx{&Events::On, &events}, url);
  form->move(200, 150);
  return form;
}

// The window's place on the X display as the server has it: {x, y, width,
// height}, empty when xwininfo gives none.
std::vector<int> XGeometry(QWidget* window) {
  const std::string info = Tool({"xwininfo", "-id", std::to_string(window->winId())});
  std::vector<int> out;
  for (const char* key : {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"}) {
    const size_t at = info.find(key);
    if (at == std::string::npos) return {};
    out.push_back(std::stoi(info.substr(at + std::strlen(key))));
  }
  return out;
}

// Writes a desktop child's results to `out` whole (the parent may look at
// any moment): after each step, so that the parent sees how far the child
// has come, and at the end.
void SaveResults(const fs::path& out, const nlohmann::json& r) {
  vltest::WriteFile(out.string() + ".tmp", r.dump());
  fs::rename(out.string() + ".tmp", out);
}

// The framework's windows on an X display managed by openbox: `Form.Max()`
// through the page, with and without a head bar.
// A desktop child's start: the engine on the display the parent named
// (also when the parent ran its own cases off screen), with a framework
// folder of its own. The results file says when the engine is ready: a
// step for the parent's wait.
bool StartDesktopChild(const std::string& display, const fs::path& out) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  enginetest::EnsureEngineApp("hostara_windows_desktop");
  SetProcessEnder(&CountEnd);
  const fs::path fw = vltest::TempDir() / "fw";
  fs::create_directories(fw);
  if (!InitCefCore(TEngineSetup{{}, {}, fw, fw})) return false;
  SaveResults(out, {{"engineReady", true}});
  return true;
}

VLTEST_CHILD_MAIN(desktop) {
  const fs::path out = args.at(0);
  const fs::path shots = args.at(1);
  if (!StartDesktopChild(args.at(2), out)) return 3;
  PageServer server;
  TrustedOrigins().AddAddress(server.Url("/"));
  server.Page("/page.html",
              "<html><body style='margin:0;background:#cde'><h1>desktop window</h1></body></html>");
  ResetOrlath(TOrlathEnv::FromProcess());
  GetOrlath().ControlParams.sGlobalTitle = "Desktop test";
  TMainForm* main = TMainForm::MainForm();
  Events events;
  nlohmann::json r;
  for (const bool headBar : {true, false}) {
    const std::string tag = headBar ? "head" : "nohead";
    TMainForm* form = OpenOnDesktop(server.Url("/page.html"), headBar, events);
    TMyBrowser* view = form->getCurrentCef();
    const bool ready = WaitWithEvents([&] {
      return form->isVisible() && view != nullptr && enginetest::RunJs(*view, "typeof Form.Max").toString() == "function";
    });
    r[tag]["ready"] = ready;
    r[tag]["headBar"] = form->TitleLabel()->isVisible();
    const QRect work = form->screen()->availableGeometry();
    r["work"] = {work.width(), work.height()};
    // Every edge and corner, dragged with the mouse, also over the page.
    struct Drag {
      const char* name;
      int fx, fy;  // 0: the left (top) band, 2: the right (bottom) band, 1: the middle
      int dx, dy;
      Qt::CursorShape cursor;
    };
    const Drag drags[] = {
        {"left", 0, 1, -40, 0, Qt::SizeHorCursor},          {"right", 2, 1, 40, 0, Qt::SizeHorCursor},
        {"top", 1, 0, 0, -40, Qt::SizeVerCursor},           {"bottom", 1, 2, 0, 40, Qt::SizeVerCursor},
        {"topleft", 0, 0, -40, -30, Qt::SizeFDiagCursor},   {"topright", 2, 0, 40, -30, Qt::SizeBDiagCursor},
        {"bottomleft", 0, 2, -40, 30, Qt::SizeBDiagCursor}, {"bottomright", 2, 2, 40, 30, Qt::SizeFDiagCursor},
    };
    const QRect normal(200, 150, 700, 450);
    for (const Drag& d : drags) {
      if (!ready) break;
      form->setGeometry(normal);
      nlohmann::json e;
      e["placed"] = WaitWithEvents([&] { return form->geometry() == normal; });
      const QRect g = form->geometry();
      const QPoint at(d.fx == 0 ? g.left() + 2 : d.fx == 2 ? g.right() - 1 : g.center().x(),
                      d.fy == 0 ? g.top() + 2 : d.fy == 2 ? g.bottom() - 1 : g.center().y());
      auto move = [&](int x, int y) { Tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}); };
      move(at.x() + 1, at.y());
      move(at.x(), at.y());
      e["cursor"] = WaitWithEvents(
          [&] {
            QWidget* under = QApplication::widgetAt(at);
            return under != nullptr && under->objectName() == "sizeGrip" && under->cursor().shape() == d.cursor;
          });
      const int before = form->SizeDrags();
      Tool({"xdotool", "mousedown", "1"});
      e["started"] = WaitWithEvents([&] { return form->SizeDrags() > before; });
      QRect want = g;
      if (d.fx == 0) want.setLeft(g.left() + d.dx);
      if (d.fx == 2) want.setRight(g.right() + d.dx);
      if (d.fy == 0) want.setTop(g.top() + d.dy);
      if (d.fy == 2) want.setBottom(g.bottom() + d.dy);
      auto near = [&](const QRect& x) {
        return std::abs(x.left() - want.left()) <= 2 && std::abs(x.top() - want.top()) <= 2 &&
               std::abs(x.right() - want.right()) <= 2 && std::abs(x.bottom() - want.bottom()) <= 2;
      };
      // The window manager sizes the window as the pointer goes, so the
      // display shows the new place while the button is held. This program
      // may learn it only when the drag ends: a window growing from its top
      // or left edge is moved with its frame, and whether the report of
      // that move comes before the button's release depends on which of the
      // two processes runs first.
      int nudge = 0;
      e["resized"] = WaitWithEvents(
          [&] {
            move(at.x() + d.dx + nudge, at.y() + d.dy);
            nudge ^= 1;
            const std::vector<int> x = XGeometry(form);
            return x.size() == 4 && near(QRect(x[0], x[1], x[2], x[3]));
          });
      if (e["resized"] == false) {
        // Where the window stood when the wait gave up, before the button
        // comes up: as this program has it and as the display has it.
        e["held"] = {form->x(), form->y(), form->width(), form->height()};
        e["heldOnDisplay"] = XGeometry(form);
      }
      Tool({"xdotool", "mouseup", "1"});
      e["known"] = WaitWithEvents([&] { return near(form->geometry()); });
      e["geometry"] = {form->x(), form->y(), form->width(), form->height()};
      e["want"] = {want.x(), want.y(), want.width(), want.height()};
      if (std::string(d.name) == "bottomright") SaveScreen(shots / ("desktop_resize_" + tag + ".png"));
      r[tag]["drags"][d.name] = e;
      SaveResults(out, r);
    }
    form->setGeometry(normal);
    WaitWithEvents([&] { return form->geometry() == normal; });
    for (int step = 0; step < 3 && ready; ++step) {
      enginetest::RunJs(*view, "Form.Max()");
      const bool wantMax = step % 2 == 0;
      const bool reached = WaitWithEvents(
          [&] {
            return wantMax ? form->isMaximized() && form->geometry() == work
                           : !form->isMaximized() && form->size() == QSize(700, 450);
          });
      Settle(form);
      nlohmann::json s;
      s["reached"] = reached;
      s["size"] = {form->width(), form->height()};
      s["state"] = enginetest::RunJs(*view, "Orlath.QueryInfo('WindowState')").toString().toStdString();
      r[tag]["steps"].push_back(s);
      SaveResults(out, r);
      SaveScreen(shots / ("desktop_max_" + tag + "_" + std::to_string(step + 1) + ".png"));
    }
    delete form;
  }
  main->ForgetParentProcs();
  delete main;
  native::ReleaseNativeScheme();
  SaveResults(out, r);
  return 0;
}

// The display, openbox on it, and this program's desktop role.
struct DesktopRun {
  vltest::VirtualDisplay display{{"-screen", "0", "1280x800x24", "-nolisten", "tcp"}};
  platform::ChildProcess wm;
  bool Start() {
    if (!display.ok()) return false;
    std::error_code ec;
    wm = platform::ChildProcess::Start({"openbox", {"--sm-disable"}, {}, {"DISPLAY=" + display.name()}}, ec);
    if (!wm.valid()) return false;
    const bool named = vltest::WaitUntil(
        [&] {
          return Tool({"env", "DISPLAY=" + display.name(), "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})
                     .find("window id") != std::string::npos;
        });
    // A manager that has just named itself may still drop a map request.
    return named && vltest::WindowManagerTakesWindows(display.name());
  }
  // Runs the child `role`, which writes its results after each step: the
  // wait ends on its exit, or when a step has taken the hang bound.
  nlohmann::json Run(const std::string& role, const std::vector<std::string>& more = {}) {
    const fs::path out = vltest::TempDir() / (role + ".json");
    const fs::path shots = vltest::BinDir().parent_path() / "screenshots";
    std::vector<std::string> environment{"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb"};
    // Under the sanitizers, the leak checker's own thread has crashed
    // (signal 11 while it walked the threads) at the end of this child on a
    // loaded machine, after every check had passed; the child's leaks go
    // unchecked, everything else it does is still checked.
    if (const char* asan = ::getenv("ASAN_OPTIONS")) {
      environment.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
    }
    std::vector<std::string> args{out.string(), shots.string(), display.name()};
    args.insert(args.end(), more.begin(), more.end());
    vltest::Child child = vltest::SpawnChild(role, args, environment);
    const int code = vltest::WaitWhileItProgresses(child, out);
    EXPECT_EQ(code, 0) << "the " << role << " child's exit (-1: a step of it went on for the hang bound); its last results: "
                       << (fs::exists(out) ? vltest::ReadFile(out) : std::string("none"));
    if (code != 0 || !fs::exists(out)) return {};
    return nlohmann::json::parse(vltest::ReadFile(out));
  }
  ~DesktopRun() {
    if (wm.valid()) wm.Kill();
  }
};

TEST(Desktop, MaxThroughThePageTogglesAndEveryEdgeSizesTheWindow) {
  DesktopRun desk;
  if (!desk.Start()) GTEST_SKIP() << "no virtual display with openbox";
  const nlohmann::json r = desk.Run("desktop");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["work"], nlohmann::json::parse("[1280,800]"));
  for (const char* tag : {"head", "nohead"}) {
    SCOPED_TRACE(tag);
    ASSERT_EQ(r[tag]["ready"], true);
    EXPECT_EQ(r[tag]["headBar"], std::string(tag) == "head");
    ASSERT_EQ(r[tag]["steps"].size(), 3u);
    // Borderless sizing: every edge and corner, over the page and the head
    // bar, shows its cursor and sizes the window by the mouse's way.
    ASSERT_EQ(r[tag]["drags"].size(), 8u);
    for (const auto& [name, e] : r[tag]["drags"].items()) {
      EXPECT_EQ(e["placed"], true) << name;
      EXPECT_EQ(e["cursor"], true) << name;
      EXPECT_EQ(e["started"], true) << name;
      EXPECT_EQ(e["resized"], true) << name << " " << e["geometry"] << " wanted " << e["want"] << " held at "
                                    << e.value("held", nlohmann::json()) << " on the display "
                                    << e.value("heldOnDisplay", nlohmann::json());
      EXPECT_EQ(e["known"], true) << name << " " << e["geometry"] << " wanted " << e["want"];
    }
    const char* states[] = {"wsMaximized", "wsNormal", "wsMaximized"};
    const nlohmann::json sizes[] = {{1280, 800}, {700, 450}, {1280, 800}};
    for (size_t i = 0; i < 3; ++i) {
      const nlohmann::json& s = r[tag]["steps"][i];
      EXPECT_EQ(s["reached"], true) << "Max number " << i + 1;
      EXPECT_EQ(s["size"], sizes[i]) << "Max number " << i + 1;
      EXPECT_EQ(s["state"], states[i]) << "Max number " << i + 1;
    }
  }
}

// Sends message 2040 (a new size) to a window, as any program of the user
// may: args are the window's handle, the width and the height.
VLTEST_CHILD_MAIN(sizemessage) {
  const auto to = static_cast<platform::WindowHandle>(std::stoul(args.at(0)));
  const auto sent = platform::SendMessageTimeout(to, WMSetFormSize, std::stoull(args.at(1)), std::stoll(args.at(2)),
                                                 vltest::kHangBound);
  return sent.ok() ? 0 : 2;
}

// A line of this process's /proc status in KiB ("VmRSS", "VmHWM"), 0 when
// it is missing.
int64_t StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}

// Sizes that a page (Form.Show, Orlath.PopBubble) or another program
// (message 2040 to a shown window) gives a window, on a 1280x800 desktop
// managed by openbox; args name the way ("show", "bubble" or "message").
// Per row: the window's size and place as shown, the growth of this process
// while it showed, whether a click on its close button closed it, and the
// milliseconds each step took. The results are written after every row, so
// that a row that ends the process is named. A watchdog ends the process when it
// grows by more than 1 GiB, so that a row that would take gigabytes costs
// the machine no more.
VLTEST_CHILD_MAIN(desktopsizes) {
  const fs::path out = args.at(0);
  const fs::path shots = args.at(1);
  ::setenv("DISPLAY", args.at(2).c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  const std::string way = args.at(3);
  const auto started = std::chrono::steady_clock::now();
  auto msSince = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
  };
  enginetest::EnsureEngineApp("hostara_windows_desktop");
  SetProcessEnder(&CountEnd);
  const fs::path fw = vltest::TempDir() / "fw";
  fs::create_directories(fw);
  if (!InitCefCore(TEngineSetup{{}, {}, fw, fw})) return 3;
  SaveResults(out, {{"engineReady", true}});  // a step for the parent's wait
  PageServer server;
  TrustedOrigins().AddAddress(server.Url("/"));
  server.Page("/opener.html", "<html><body style='margin:0;background:#cde'><h1>opener</h1></body></html>");
  server.Page("/child.html", "<html><body style='margin:0;background:#edc'><h1>sized window</h1></body></html>");
  ResetOrlath(TOrlathEnv::FromProcess());
  GetOrlath().ControlParams.sGlobalTitle = "Sizes test";
  TMainForm* main = TMainForm::MainForm();
  Events events;
  TMainForm* opener = OpenOnDesktop(server.Url("/opener.html"), true, events);
  TMyBrowser* view = opener->getCurrentCef();
  if (!WaitWithEvents([&] { return view != nullptr && enginetest::RunJs(*view, "typeof Form").toString() == "object"; })) {
    return 4;
  }
  const QRect work = opener->screen()->availableGeometry();
  nlohmann::json r;
  r["work"] = {work.x(), work.y(), work.width(), work.height()};
  r["startMs"] = msSince(started);
  auto save = [&] { SaveResults(out, r); };
  std::atomic<int64_t> limitKiB{0};
  std::atomic<bool> stop{false};
  std::thread watchdog([&] {
    while (!stop) {
      const int64_t limit = limitKiB;
      if (limit > 0 && StatusKiB("VmRSS") > limit) std::_Exit(42);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Row {
    int64_t width, height;
  };
  const Row rows[] = {{420, 260}, {5000, 5000}, {20000, 20000}, {2000000000, 2000000000}};
  int number = 0;
  for (const Row& row : rows) {
    const std::string name = "sized" + std::to_string(++number);
    nlohmann::json& e = r["rows"][name];
    e["row"] = way + " " + std::to_string(row.width) + "x" + std::to_string(row.height);
    auto step = std::chrono::steady_clock::now();
    auto lap = [&](const char* what) {
      e["ms"][what] = msSince(step);
      step = std::chrono::steady_clock::now();
    };
    save();
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const int64_t before = StatusKiB("VmRSS");
    limitKiB = before + 1024 * 1024;
    // The row's window is told from the others by its own page: an earlier
    // row's window, closed but only deleted later, leaves its address free
    // for a new window while it is still listed.
    const std::string page = "/child.html?" + name;
    const std::string url = "location.origin + '" + page + "'";
    const bool message = way == "message";
    if (way == "bubble") {
      enginetest::RunJs(*view, "Orlath.PopBubble(" + url + ", false, " + std::to_string(row.width) + ", " +
                                   std::to_string(row.height) + ", 'News', 0, 'HideHeadBar=0')");
    } else {
      const int64_t w = message ? 420 : row.width, h = message ? 260 : row.height;
      enginetest::RunJs(*view, "Form.Show(" + url + ", false, " + std::to_string(w) + ", " + std::to_string(h) +
                                   ", 'Sized', 'HideHeadBar=0', '" + name + "', '')");
    }
    TMainForm* form = nullptr;
    e["shown"] = WaitWithEvents([&] {
      for (TMainForm* f : main->Forms()) {
        if (f->isVisible() && f->getCurrentCef() != nullptr && f->getCurrentCef()->url() == server.Url(page)) form = f;
      }
      return form != nullptr;
    });
    lap("shown");
    if (form == nullptr) continue;
    const QPointer<TMainForm> alive(form);
    if (message) {
      WaitWithEvents([&] { return form->size() == QSize(420, 260); });
      vltest::Child sender = vltest::SpawnChild(
          "sizemessage", {std::to_string(form->Handle()), std::to_string(row.width), std::to_string(row.height)});
      int code = -1;
      WaitWithEvents([&] { return (code = sender.Wait(std::chrono::milliseconds::zero())) != -1; });
      e["sent"] = code == 0;
      lap("sent");
    }
    const QSize want(static_cast<int>(std::min<int64_t>(row.width, work.width())),
                     static_cast<int>(std::min<int64_t>(row.height, work.height())));
    TMyBrowser* shown = form->getCurrentCef();
    WaitWithEvents([&] {
      return form->size() == want && work.contains(form->frameGeometry()) &&
             enginetest::RunJs(*shown, "typeof Form").toString() == "object";
    });
    Settle(form);
    lap("sized");
    e["size"] = {form->width(), form->height()};
    e["want"] = {want.width(), want.height()};
    const QRect frame = form->frameGeometry();
    e["frame"] = {frame.x(), frame.y(), frame.width(), frame.height()};
    e["x"] = XGeometry(form);
    e["grownMiB"] = (StatusKiB("VmHWM") - before) / 1024;
    if (row.width == 20000) SaveScreen(shots / ("desktop_sizes_" + way + ".png"));
    save();
    lap("measured");
    // The close button, clicked through the display where it shows; the
    // click again only when a click was not taken (a button the display has
    // not drawn yet), not on every look. The clicks go on until the form is
    // gone; the bound only catches a hang.
    QToolButton* close = form->CloseButton();
    const QPoint at = close->mapToGlobal(close->rect().center());
    e["closeAt"] = {at.x(), at.y()};
    const auto gone = [&] {
      const TMainForm* left = alive.data();
      return left == nullptr || !left->isVisible();
    };
    bool closed = false;
    const auto clicking = std::chrono::steady_clock::now();
    while (!closed && std::chrono::steady_clock::now() - clicking < vltest::kHangBound) {
      Tool({"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
      // Not the bound of the wait (the loop's is): a click that was not
      // taken is given again after this pause.
      closed = WaitWithEvents(gone, std::chrono::seconds(4));
    }
    e["closed"] = closed;
    lap("closed");
    save();
  }
  limitKiB = 0;
  stop = true;
  watchdog.join();
  delete opener;
  main->ForgetParentProcs();
  delete main;
  native::ReleaseNativeScheme();
  save();
  return 0;
}

// One way per test, so that each child shows four windows and the ways run
// side by side.
class DesktopSizes : public ::testing::TestWithParam<std::string> {};

TEST_P(DesktopSizes, FromPagesAndOtherProgramsStayWithinTheScreen) {
  DesktopRun desk;
  if (!desk.Start()) GTEST_SKIP() << "no virtual display with openbox";
  const nlohmann::json r = desk.Run("desktopsizes", {GetParam()});
  ASSERT_FALSE(r.is_null());
  // Where the time went, for a run that comes close to its limit.
  std::cout << "start " << r["startMs"] << " ms" << std::endl;
  for (const auto& [name, e] : r["rows"].items()) std::cout << e["row"] << " ms " << e["ms"] << std::endl;
  ASSERT_EQ(r["work"], nlohmann::json::parse("[0,0,1280,800]"));
  const QRect work(0, 0, 1280, 800);
  auto rect = [](const nlohmann::json& v) { return QRect(v[0].get<int>(), v[1].get<int>(), v[2].get<int>(), v[3].get<int>()); };
  ASSERT_EQ(r["rows"].size(), 4u);
  for (const auto& [name, e] : r["rows"].items()) {
    SCOPED_TRACE(e["row"].get<std::string>());
    ASSERT_EQ(e["shown"], true) << e;
    if (GetParam() == "message") {
      EXPECT_EQ(e["sent"], true);
    }
    // Cut to the available area where larger, exact where it fits.
    EXPECT_EQ(e["size"], e["want"]);
    const auto& f = e["frame"];
    ASSERT_EQ(f.size(), 4u);
    EXPECT_TRUE(work.contains(rect(f))) << f;
    const auto& x = e["x"];
    ASSERT_EQ(x.size(), 4u);
    EXPECT_TRUE(work.contains(rect(x))) << "on the display: " << x;
    EXPECT_LT(e["grownMiB"].get<int64_t>(), 512);
    EXPECT_EQ(e["closed"], true) << "close button at " << e["closeAt"];
  }
}

std::string WayName(const ::testing::TestParamInfo<std::string>& way) { return way.param; }
INSTANTIATE_TEST_SUITE_P(Ways, DesktopSizes, ::testing::Values("show", "bubble", "message"), WayName);

// ---- dialogs the views open on their windows, on a desktop ----------------------

namespace {

// Of the dialogs shown over `window`, the one whose object name is `name`.
QDialog* ShownNamed(const QWidget* window, const char* name) {
  for (QDialog* d : ShownDialogsOf(window)) {
    if (d->objectName() == name) return d;
  }
  return nullptr;
}

// A question of Qt's own shown inside `dialog` (a message box among its
// descendants), or null.
QMessageBox* QuestionIn(const QWidget* window, const QDialog* dialog) {
  for (QDialog* d : ShownDialogsOf(window)) {
    auto* box = qobject_cast<QMessageBox*>(d);
    if (box == nullptr) continue;
    for (QWidget* up = box->parentWidget(); up != nullptr; up = up->parentWidget()) {
      if (up == dialog) return box;
    }
  }
  return nullptr;
}

}  // namespace

// On a display managed by openbox, the opener's page opens a pop-up (or
// pops a bubble) whose page asks the plug-in for a file dialog, or whose
// view prints; the dialog is a child of the pop-up's window, opened without
// a loop. The user makes Qt ask inside it (a save over an existing file, an
// open of a missing one, a print into an existing PDF): Qt's question runs
// its loop on the stack, inside the dialog's accept(). The window closes
// then: by the close message with either word, or a bubble by its own time.
// args: results file, pictures folder, display, dialog ("save", "open" or
// "print"), closer ("plain", "atonce" or "owntime"). The results are
// written after every step.
VLTEST_CHILD_MAIN(windowdialogs) {
  const fs::path out = args.at(0);
  const std::string kind = args.at(3), closer = args.at(4);
  const fs::path fw = vltest::TempDir() / "fw";
  fs::create_directories(fw / "public");
  fs::copy_file(vltest::BinDir() / "libNativeTestPlugin.so", fw / "libPlug.so", fs::copy_options::overwrite_existing);
  if (!StartDesktopChild(args.at(2), out)) return 3;
  nlohmann::json r{{"engineReady", true}};
  const fs::path files = vltest::TempDir() / "files";
  fs::create_directories(files);
  vltest::WriteFile(files / "exists.txt", "kept");
  vltest::WriteFile(files / "exists.pdf", "kept pdf");
  const std::string proposed = (files / (kind == "open" ? "missing.txt" : "exists.txt")).string();
  PageServer server;
  TrustedOrigins().AddAddress(server.Url("/"));
  const std::string ask = R"(<script>
  function ask(method, mode, name) {
    var x = new XMLHttpRequest();
    x.open(method, 'native://public//Plug.dll/methods', false);
    if (mode !== undefined) x.setRequestHeader('mode', mode);
    if (name !== undefined) x.setRequestHeader('name', name);
    try { x.send(); } catch (e) { return 'error'; }
    return x.responseText;
  }
</script>)";
  server.Page("/opener.html", "<html><body style='background:#cde'><h1>opener</h1>" + ask + "</body></html>");
  const std::string dialogScript =
      kind == "print" ? std::string()
                      : "<script>setTimeout(function () { window.asked = ask('Dialog', '" + std::string(kind == "save" ? "2" : "0") +
                            "', " + nlohmann::json(proposed).dump() + "); }, 200);</script>";
  server.Page("/popup.html", "<html><head><title>pop-up</title></head><body style='background:#dfe'>" + ask +
                                 dialogScript + "</body></html>");
  const std::string popup = server.Url("/popup.html");
  ResetOrlath(TOrlathEnv::FromProcess());
  GetOrlath().ControlParams.sGlobalTitle = "Window dialogs";
  TMainForm* main = TMainForm::MainForm();
  Events events;
  main->FOnWebEventEx = TProcWebBrowserEventEx{&Events::On, &events};
  TMainForm* opener = OpenOnDesktop(server.Url("/opener.html"), true, events);
  TMyBrowser* openerView = opener->getCurrentCef();
  r["openerReady"] = WaitWithEvents([&] {
    return opener->isVisible() && enginetest::RunJs(*openerView, "typeof Form").toString() == "object" &&
           enginetest::RunJs(*openerView, "typeof ask").toString() == "function";
  });
  SaveResults(out, r);
  if (r["openerReady"] != true) return 4;

  QPointer<TMainForm> sub;
  QPointer<QDialog> dialog, question;
  std::vector<QPointer<QDialog>> shown;  // all the window showed
  bool asked = false, printed = false, closed = false;
  std::string questionText;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (closed) return;
    if (!sub) {
      for (TMainForm* f : main->Forms()) {
        if (f != opener && f->getCurrentCef() != nullptr && f->getCurrentCef()->url() == popup) sub = f;
      }
      if (!sub) return;
      r["found"] = true;
      SaveResults(out, r);
    }
    for (QDialog* d : ShownDialogsOf(sub)) {
      if (std::none_of(shown.begin(), shown.end(), [d](const QPointer<QDialog>& s) { return s.data() == d; })) {
        shown.emplace_back(d);
      }
    }
    if (kind == "print" && !printed) {
      // The print command of the view's context menu, once its page is there.
      TMyBrowser* view = sub->getCurrentCef();
      if (view->Page()->isLoading() || view->Page()->url().toString().toStdString() != popup) return;
      printed = true;
      GetOrlath().ControlParams.lstPopupMenus = {"打印=1002"};
      std::unique_ptr<QMenu> menu(view->BuildContextMenu());
      GetOrlath().ControlParams.lstPopupMenus.clear();
      if (menu != nullptr && menu->actions().size() == 1) menu->actions()[0]->trigger();
      return;
    }
    if (!dialog) {
      dialog = ShownNamed(sub, kind == "print" ? "PagePrintDialog" : "PluginFileDialog");
      if (!dialog) return;
      r["dialogParentIsTheWindow"] = dialog->parentWidget() == sub.data();
      SaveResults(out, r);
    }
    if (!asked) {
      asked = true;
      // As the user's Return, from the event loop: Qt checks the choice
      // (the file dialog in its accept(), the print dialog in the handler
      // of its default button) and asks.
      if (kind == "print") {
        auto* file = dialog->findChild<QLineEdit*>("filename");
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        QPushButton* print = buttons != nullptr ? buttons->button(QDialogButtonBox::Ok) : nullptr;
        r["pdfFileField"] = file != nullptr && file->isEnabled();
        r["printButton"] = print != nullptr;
        SaveResults(out, r);
        if (file == nullptr || print == nullptr) return;
        file->setText(QString::fromStdString((files / "exists.pdf").string()));
        QMetaObject::invokeMethod(print, "click", Qt::QueuedConnection);
      } else {
        QMetaObject::invokeMethod(dialog.data(), "accept", Qt::QueuedConnection);
      }
      return;
    }
    question = QuestionIn(sub, dialog);
    if (!question) return;
    questionText = static_cast<QMessageBox*>(question.data())->text().toStdString();
    r["question"] = questionText;
    SaveResults(out, r);
    closed = true;
    if (closer == "plain") {
      platform::SendMessageTimeout(main->Handle(), WMCloseForm, 0, sub->Handle(), vltest::kHangBound);
    } else if (closer == "atonce") {
      platform::SendMessageTimeout(main->Handle(), WMCloseForm, kCloseFreeAtOnce, sub->Handle(), vltest::kHangBound);
    } else if (auto* bubble = qobject_cast<TfrmSubBrowser*>(sub.data())) {
      // The user is in the question; the bubble's time runs out now.
      question->activateWindow();
      bubble->SetAutoCloseTime(1);
    }
  });
  watch.start(20);
  if (closer == "owntime") {
    // A time that runs out only when the row says so (above).
    enginetest::RunJs(*openerView, "Orlath.PopBubble(" + nlohmann::json(popup).dump() +
                                       ", false, 420, 320, 'note', 3600000, '')");
  } else {
    enginetest::RunJs(*openerView, "window.open(" + nlohmann::json(popup).dump() + ")");
  }
  r["closedWhileAsking"] = WaitWithEvents([&] { return closed; });
  watch.stop();
  if (!closed && sub) {
    // Where a row that did not come about stood.
    r["shownThen"] = Describe(ShownDialogsOf(sub));
    r["pageAsked"] = enginetest::RunJs(*sub->getCurrentCef(), "String(window.asked)").toString().toStdString();
    SaveResults(out, r);
  }
  r["windowGone"] = WaitWithEvents([&] { return sub.isNull(); });
  SaveResults(out, r);
  r["dialogsGone"] = WaitWithEvents(
      [&] { return std::all_of(shown.begin(), shown.end(), [](const QPointer<QDialog>& d) { return d.isNull(); }); });
  const auto forms = main->Forms();
  r["noWindowOfThePopUp"] = std::none_of(forms.begin(), forms.end(), [&](TMainForm* f) {
    return f != opener && f->getCurrentCef() != nullptr && f->getCurrentCef()->url() == popup;
  });
  // What the plug-in's callback got: nothing chosen.
  if (kind != "print") r["answer"] = enginetest::RunJs(*openerView, "ask('DialogResult')").toString().toStdString();
  r["filesKept"] = vltest::ReadFile(files / "exists.txt") == "kept" && vltest::ReadFile(files / "exists.pdf") == "kept pdf";
  r["openerAnswers"] =
      enginetest::RunJs(*openerView, "String(external.RunScript('begin end.'))").toString().toStdString();
  SaveResults(out, r);
  delete opener;
  main->ForgetParentProcs();
  delete main;
  native::ReleaseNativeScheme();
  r["ended"] = true;
  SaveResults(out, r);
  return 0;
}

struct WindowDialogRow {
  const char* dialog;  // "save", "open" or "print"
  const char* closer;  // "plain", "atonce" or "owntime"
  const char* question;  // a part of the question Qt asks
};

class WindowDialogsOnDesktop : public ::testing::TestWithParam<WindowDialogRow> {};

TEST_P(WindowDialogsOnDesktop, AWindowClosedWhileQtAsksInsideItsDialogTakesTheDialogAlong) {
  DesktopRun desk;
  if (!desk.Start()) GTEST_SKIP() << "no virtual display with openbox";
  const WindowDialogRow& row = GetParam();
  const nlohmann::json r = desk.Run("windowdialogs", {row.dialog, row.closer});
  ASSERT_FALSE(r.is_null());
  ASSERT_EQ(r["openerReady"], true) << r;
  ASSERT_EQ(r["closedWhileAsking"], true) << r;
  EXPECT_EQ(r["dialogParentIsTheWindow"], true) << r;
  EXPECT_NE(r["question"].get<std::string>().find(row.question), std::string::npos) << r;
  EXPECT_EQ(r["windowGone"], true) << r;
  EXPECT_EQ(r["noWindowOfThePopUp"], true) << r;
  EXPECT_EQ(r["dialogsGone"], true) << r;
  if (std::string(row.dialog) != "print") {
    EXPECT_EQ(r["answer"], "") << "the plug-in's callback: " << r;
  }
  EXPECT_EQ(r["filesKept"], true) << r;
  EXPECT_EQ(r["openerAnswers"], R"({"paramTypes":[1,4],"paramValues":[true,""]})") << r;
  EXPECT_EQ(r["ended"], true) << r;
}

std::string WindowDialogRowName(const ::testing::TestParamInfo<WindowDialogRow>& row) {
  return std::string(row.param.dialog) + "_" + row.param.closer;
}
INSTANTIATE_TEST_SUITE_P(
    Rows, WindowDialogsOnDesktop,
    ::testing::Values(WindowDialogRow{"save", "plain", "already exists"}, WindowDialogRow{"save", "atonce", "already exists"},
                      WindowDialogRow{"save", "owntime", "already exists"}, WindowDialogRow{"open", "plain", "File not found"},
                      WindowDialogRow{"open", "atonce", "File not found"}, WindowDialogRow{"open", "owntime", "File not found"},
                      WindowDialogRow{"print", "plain", "already exists"}, WindowDialogRow{"print", "atonce", "already exists"},
                      WindowDialogRow{"print", "owntime", "already exists"}),
    WindowDialogRowName);

// Windows that pages open, on a 1280x800 desktop managed by openbox: the
// main window's page opens a named window and a modal window, the named
// window's page a modal window of its own. A click through the display on
// an opener (disabled while its modal window shows) brings it forward as a
// user does. Per click: whether the window manager gave the clicked window
// the focus (the click was taken), then the windows' places in its stacking
// order (topmost first, -1 for a window it does not manage) and the owner
// each window names on the display.
VLTEST_CHILD_MAIN(desktopowners) {
  namespace x11 = platform::x11;
  const fs::path out = args.at(0);
  if (!StartDesktopChild(args.at(2), out)) return 3;
  nlohmann::json r;
  r["engineReady"] = true;
  PageServer server;
  TrustedOrigins().AddAddress(server.Url("/"));
  for (const std::string page : {"main", "second", "dialog"}) {
    server.Page("/" + page + ".html", "<html><body style='margin:0;background:#cde'><h1>" + page + "</h1></body></html>");
  }
  ResetOrlath(TOrlathEnv::FromProcess());
  GetOrlath().ControlParams.sGlobalTitle = "Owners test";
  TMainForm* registry = TMainForm::MainForm();
  Events events;
  TMainForm* appMain = OpenOnDesktop(server.Url("/main.html"), true, events);
  TfrmSubBrowser::SetAppMainForm(dynamic_cast<TfrmSubBrowser*>(appMain));
  std::map<std::string, QPointer<TMainForm>> forms{{"main", appMain}};
  const auto named = [](const std::string& name) { return static_cast<TMainForm*>(GetOrlath().GetForm(name)); };
  const auto pageReady = [](TMainForm* form) {
    TMyBrowser* view = form != nullptr && form->isVisible() ? form->getCurrentCef() : nullptr;
    return view != nullptr && enginetest::RunJs(*view, "typeof Form").toString() == "object";
  };
  // Whether the window is mapped and the window manager manages it.
  const auto managed = [](TMainForm* form) {
    const auto window = static_cast<x11::XWindow>(form->winId());
    const auto all = x11::TopLevelWindows();
    return x11::IsWindowEnabled(window) && std::find(all.begin(), all.end(), window) != all.end();
  };
  // Opens a window from `opener`'s page under `name` (modal: with a
  // callback) and puts it at (x, y), where it covers no other window; true
  // once the window manager manages it there. "second" keeps its session.
  const auto showCall = [](const std::string& name, const std::string& page, bool modal) {
    return "Form.Show(location.origin + '/" + page + ".html', false, 400, 240, '" + name + "', 'HideHeadBar=0" +
           (name == "second" ? ";KeepSession=1" : "") + "', '" + name + "', ''" + (modal ? ", function () {})" : ")");
  };
  const auto placed = [&](TMainForm* form, int x, int y) {
    form->move(x, y);
    return WaitWithEvents([&] { return form->pos() == QPoint(x, y) && managed(form); });
  };
  const auto open = [&](const std::string& opener, const std::string& name, const std::string& page, bool modal,
                        int x, int y) {
    enginetest::RunJs(*forms.at(opener)->getCurrentCef(), showCall(name, page, modal));
    if (!WaitWithEvents([&] { return pageReady(named(name)); })) return false;
    TMainForm* form = named(name);
    forms[name] = form;
    return placed(form, x, y);
  };
  const auto nameOf = [&](x11::XWindow window) -> std::string {
    if (window == 0) return "none";
    for (const auto& [name, form] : forms) {
      if (form && static_cast<x11::XWindow>(form->winId()) == window) return name;
    }
    return "another window";
  };
  // Clicks the middle of a window through the display; the state after the
  // window manager has given it the focus.
  const auto click = [&](const std::string& name) {
    TMainForm* form = forms.at(name);
    const QPoint at = form->geometry().center();
    Tool({"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
    const auto window = static_cast<x11::XWindow>(form->winId());
    nlohmann::json e;
    e["focus"] = WaitWithEvents([&] { return x11::FocusWindow() == window; });
    Settle(form);
    const auto order = x11::TopLevelWindows();
    for (const auto& [other, f] : forms) {
      if (!f) continue;
      const auto w = static_cast<x11::XWindow>(f->winId());
      const auto it = std::find(order.begin(), order.end(), w);
      e["stack"][other] = it == order.end() ? -1 : static_cast<int>(it - order.begin());
      e["owner"][other] = nameOf(x11::TransientFor(w));
    }
    return e;
  };
  const auto step = [&](const char* what, bool done) {
    r[what] = done;
    SaveResults(out, r);
    return done;
  };
  appMain->setGeometry(40, 40, 700, 450);
  if (!step("mainReady", WaitWithEvents([&] {
        return appMain->geometry() == QRect(40, 40, 700, 450) && pageReady(appMain);
      })) ||
      !step("secondOpened", open("main", "second", "second", false, 780, 40)) ||
      !step("dialogOpened", open("main", "dialog", "dialog", true, 780, 420)) ||
      !step("secondDialogOpened", open("second", "secondDialog", "dialog", true, 300, 540))) {
    return 4;
  }
  r["mainDisabled"] = !appMain->isEnabled();
  r["secondDisabled"] = !forms.at("second")->isEnabled();
  // Each opener is clicked after another window took the focus, so that
  // the focus tells when the window manager took the click.
  for (const auto& [first, opener] : {std::pair<std::string, std::string>{"dialog", "main"}, {"secondDialog", "second"}}) {
    r["clicks"][first] = click(first);
    r["clicks"][opener] = click(opener);
    SaveResults(out, r);
  }
  // The main window is hidden and shown again by another program's message
  // (3029), then clicked.
  platform::PostMessage(appMain->Handle(), WMShowHideForm, 2, 0);
  if (!step("mainHidden", WaitWithEvents([&] {
        return !appMain->isVisible() && !x11::IsWindowEnabled(static_cast<x11::XWindow>(appMain->winId()));
      }))) return 5;
  platform::PostMessage(appMain->Handle(), WMShowHideForm, 1, 0);
  // It comes back where the message put it; the click wants it in its place.
  if (!step("mainShown", WaitWithEvents([&] { return appMain->isVisible() && managed(appMain); }) &&
                             placed(appMain, 40, 40))) {
    return 5;
  }
  Settle(appMain);
  r["clicks"]["dialogAgain"] = click("dialog");
  r["clicks"]["mainAgain"] = click("main");
  SaveResults(out, r);
  // The opener of "secondDialog" closes (it keeps its session: it is only
  // hidden), is asked for again, then closes for good.
  TMainForm* second = forms.at("second");
  enginetest::RunJs(*second->getCurrentCef(), "Form.Close()");
  if (!step("secondClosed", WaitWithEvents([&] {
        return !second->isVisible() && !x11::IsWindowEnabled(static_cast<x11::XWindow>(second->winId()));
      }))) return 6;
  r["clicks"]["secondDialogWithoutSecond"] = click("secondDialog");
  r["clicks"]["mainWithoutSecond"] = click("main");
  SaveResults(out, r);
  enginetest::RunJs(*appMain->getCurrentCef(), showCall("second", "second", false));
  if (!step("secondAgain", WaitWithEvents([&] { return second->isVisible() && managed(second) && pageReady(second); }) &&
                               placed(second, 780, 40))) {
    return 6;
  }
  Settle(second);
  r["clicks"]["secondDialogWithSecond"] = click("secondDialog");
  r["clicks"]["secondAgain"] = click("second");
  SaveResults(out, r);
  second->FKeepSession = 0;
  enginetest::RunJs(*second->getCurrentCef(), "Form.Close()");
  if (!step("secondGone", WaitWithEvents([&] { return forms.at("second").isNull(); }))) return 6;
  r["clicks"]["secondDialogAlone"] = click("secondDialog");
  r["clicks"]["mainAlone"] = click("main");
  SaveScreen(vltest::BinDir().parent_path() / "screenshots" / "desktop_owners.png");
  TfrmSubBrowser::SetAppMainForm(nullptr);
  for (TMainForm* f : registry->Forms()) delete f;
  registry->ForgetParentProcs();
  delete registry;
  native::ReleaseNativeScheme();
  SaveResults(out, r);
  return 0;
}

TEST(Desktop, WindowsAPageOpensStayAboveTheirOpeners) {
  DesktopRun desk;
  if (!desk.Start()) GTEST_SKIP() << "no virtual display with openbox";
  const nlohmann::json r = desk.Run("desktopowners");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["mainDisabled"], true);
  EXPECT_EQ(r["secondDisabled"], true);
  // Who names whom as its owner: the windows of the main window's page the
  // main window, a modal window the window it disabled; a modal window
  // whose opener is hidden or gone the main window.
  const std::map<std::string, std::string> owners{
      {"main", "none"}, {"second", "main"}, {"dialog", "main"}, {"secondDialog", "second"}};
  std::map<std::string, std::string> withoutSecond = owners;
  withoutSecond["secondDialog"] = "main";
  withoutSecond.erase("second");
  struct Case {
    const char* click;     // the step's click
    const char* clicked;   // the window clicked
    std::vector<std::string> above;  // the windows that stay above it
    std::map<std::string, std::string> owners;
  } cases[] = {
      {"main", "main", {"second", "dialog", "secondDialog"}, owners},
      {"second", "second", {"secondDialog"}, owners},
      // The main window was hidden and shown.
      {"mainAgain", "main", {"second", "dialog", "secondDialog"}, owners},
      // The opener of "secondDialog" is hidden, shown again, gone.
      {"mainWithoutSecond", "main", {"dialog", "secondDialog"}, withoutSecond},
      {"secondAgain", "second", {"secondDialog"}, owners},
      {"mainAlone", "main", {"dialog", "secondDialog"}, withoutSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("the click ") + c.click);
    const nlohmann::json& e = r["clicks"][c.click];
    ASSERT_EQ(e["focus"], true) << e;
    const int clicked = e["stack"][c.clicked].get<int>();
    ASSERT_GE(clicked, 0) << e;
    for (const std::string& name : c.above) {
      const int at = e["stack"][name].get<int>();
      EXPECT_GE(at, 0) << name << " " << e["stack"];
      EXPECT_LT(at, clicked) << name << " below its owner: " << e["stack"];
    }
    for (const auto& [name, owner] : c.owners) EXPECT_EQ(e["owner"][name], owner) << name;
  }
}

// The main window hidden and shown again by another program's message, 20
// times each way (3029 with wParam 1, and the host's show 2039), while the
// modal window its page opened lies over it; nobody clicks. Per showing:
// once the window manager has handled all that this program sent, the
// windows' places in its stacking order (topmost first), and whether the
// screen shows the modal window's page at its middle.
VLTEST_CHILD_MAIN(desktopshownagain) {
  namespace x11 = platform::x11;
  const fs::path out = args.at(0);
  if (!StartDesktopChild(args.at(2), out)) return 3;
  nlohmann::json r;
  r["engineReady"] = true;
  PageServer server;
  TrustedOrigins().AddAddress(server.Url("/"));
  server.Page("/main.html", "<html><body style='margin:0;background:#cde'><h1>main</h1></body></html>");
  const QColor dialogColour(255, 136, 0);
  server.Page("/dialog.html", "<html><body style='margin:0;background:#ff8800'><h1>dialog</h1></body></html>");
  ResetOrlath(TOrlathEnv::FromProcess());
  GetOrlath().ControlParams.sGlobalTitle = "Shown again test";
  TMainForm* registry = TMainForm::MainForm();
  Events events;
  TMainForm* appMain = OpenOnDesktop(server.Url("/main.html"), true, events);
  TfrmSubBrowser::SetAppMainForm(dynamic_cast<TfrmSubBrowser*>(appMain));
  const auto pageReady = [](TMainForm* form) {
    TMyBrowser* view = form != nullptr && form->isVisible() ? form->getCurrentCef() : nullptr;
    return view != nullptr && enginetest::RunJs(*view, "typeof Form").toString() == "object";
  };
  const auto stacking = [](TMainForm* form) {
    const auto order = x11::TopLevelWindows();
    const auto it = std::find(order.begin(), order.end(), static_cast<x11::XWindow>(form->winId()));
    return it == order.end() ? -1 : static_cast<int>(it - order.begin());
  };
  const auto managed = [&](TMainForm* form) {
    return x11::IsWindowEnabled(static_cast<x11::XWindow>(form->winId())) && stacking(form) >= 0;
  };
  const auto step = [&](const char* what, bool done) {
    r[what] = done;
    SaveResults(out, r);
    return done;
  };
  appMain->setGeometry(40, 40, 700, 450);
  if (!step("mainReady", WaitWithEvents([&] {
        return appMain->geometry() == QRect(40, 40, 700, 450) && pageReady(appMain);
      }))) {
    return 4;
  }
  // The bounds a showing puts the window back in, as the host's first
  // window keeps them.
  appMain->SaveBoundRect(appMain->geometry());
  // The modal window, over the middle of the main window.
  enginetest::RunJs(*appMain->getCurrentCef(),
                    "Form.Show(location.origin + '/dialog.html', false, 380, 240, 'c', 'HideHeadBar=0', 'dialog', '', "
                    "function () {})");
  TMainForm* dialog = nullptr;
  const QRect dialogAt(300, 220, 380, 240);
  if (!step("dialogOpened", WaitWithEvents([&] {
        dialog = static_cast<TMainForm*>(GetOrlath().GetForm("dialog"));
        return pageReady(dialog);
      }))) {
    return 4;
  }
  dialog->setGeometry(dialogAt);
  if (!step("dialogPlaced", WaitWithEvents([&] { return dialog->geometry() == dialogAt && managed(dialog); }))) return 4;
  const QPoint middle = dialogAt.center();
  const auto showsDialog = [&] {
    const QColor seen = QGuiApplication::primaryScreen()->grabWindow(0, middle.x(), middle.y(), 1, 1).toImage().pixelColor(0, 0);
    return std::abs(seen.red() - dialogColour.red()) <= 8 && std::abs(seen.green() - dialogColour.green()) <= 8 &&
           std::abs(seen.blue() - dialogColour.blue()) <= 8;
  };
  if (!step("dialogSeen", WaitWithEvents(showsDialog))) return 4;
  const fs::path shots = vltest::BinDir().parent_path() / "screenshots";
  for (int round = 0; round < 20; ++round) {
    for (const auto& [way, message] : {std::pair<std::string, uint32_t>{"3029", WMShowHideForm}, {"2039", WMShowForm}}) {
      nlohmann::json e;
      platform::PostMessage(appMain->Handle(), WMShowHideForm, 2, 0);
      e["hidden"] = WaitWithEvents([&] {
        return !appMain->isVisible() && !x11::IsWindowEnabled(static_cast<x11::XWindow>(appMain->winId()));
      });
      platform::PostMessage(appMain->Handle(), message, 1, 0);
      e["shown"] = e["hidden"] == true && WaitWithEvents([&] {
        return appMain->isVisible() && managed(appMain) && appMain->geometry() == QRect(40, 40, 700, 450);
      });
      // What this program posted itself for the showing has run and gone
      // out; then the window manager has handled it all.
      Settle(appMain);
      e["caughtUp"] = vltest::WindowManagerCaughtUp();
      e["main"] = stacking(appMain);
      e["dialog"] = stacking(dialog);
      e["owner"] = x11::TransientFor(static_cast<x11::XWindow>(dialog->winId())) ==
                   static_cast<x11::XWindow>(appMain->winId());
      const bool above = e["dialog"].get<int>() >= 0 && e["dialog"].get<int>() < e["main"].get<int>();
      // The screen shows it once this program has painted what came up.
      e["seen"] = above && WaitWithEvents(showsDialog);
      if (round == 0) SaveScreen(shots / ("desktop_shown_again_" + way + ".png"));
      r["rounds"][way].push_back(e);
      SaveResults(out, r);
      if (!above || e["seen"] != true) {
        SaveScreen(shots / ("desktop_shown_again_" + way + "_below.png"));
        round = 20;  // one failed showing says it; the rest would only repeat it
        break;
      }
    }
  }
  TfrmSubBrowser::SetAppMainForm(nullptr);
  for (TMainForm* f : registry->Forms()) delete f;
  registry->ForgetParentProcs();
  delete registry;
  native::ReleaseNativeScheme();
  SaveResults(out, r);
  return 0;
}

TEST(Desktop, AModalWindowStaysAboveTheMainWindowShownAgainWithoutAClick) {
  DesktopRun desk;
  if (!desk.Start()) GTEST_SKIP() << "no virtual display with openbox";
  const nlohmann::json r = desk.Run("desktopshownagain");
  ASSERT_FALSE(r.is_null());
  ASSERT_EQ(r["dialogSeen"], true);
  for (const char* way : {"3029", "2039"}) {
    SCOPED_TRACE(std::string("shown by ") + way);
    // A showing that failed ends the child's rounds, both ways.
    const nlohmann::json rounds = r.contains("rounds") ? r["rounds"].value(way, nlohmann::json::array())
                                                       : nlohmann::json::array();
    int above = 0;
    for (const auto& e : rounds) {
      ASSERT_EQ(e["shown"], true) << e;
      ASSERT_EQ(e["caughtUp"], true) << e;
      EXPECT_EQ(e["owner"], true) << e;
      if (e["dialog"].get<int>() >= 0 && e["dialog"].get<int>() < e["main"].get<int>() && e["seen"] == true) ++above;
    }
    EXPECT_EQ(above, 20) << "the modal window above the main window and seen, of 20 showings: " << rounds;
  }
}

// What the window manager says of a window on the display, read by xprop:
// its WM_STATE ("Normal", "Iconic", or "none" while it manages the window
// not) and whether _NET_WM_STATE names it hidden. `ask` runs xprop.
struct ManagerWord {
  std::string state;
  bool hidden = false;
};
ManagerWord ReadManagerWord(unsigned long window,
                            const std::function<std::string(const std::vector<std::string>&)>& ask) {
  const std::string text = ask({"xprop", "-id", std::to_string(window), "WM_STATE", "_NET_WM_STATE"});
  ManagerWord word{"none", text.find("_NET_WM_STATE_HIDDEN") != std::string::npos};
  const std::string key = "window state: ";
  if (const size_t at = text.find(key); at != std::string::npos) {
    word.state = text.substr(at + key.size(), text.find_first_of(" \t\r\n", at + key.size()) - at - key.size());
  }
  return word;
}

// The user minimises the main window (its head bar's button, Form.Min() of
// its page, or the window manager asked by another program), then restores
// it through the window manager, as a taskbar or Alt+Tab does: an
// activation request (_NET_ACTIVE_WINDOW) from another X client. Then the
// host hides and shows it (3029 with wParam 2, then 3029 or 2039 with
// wParam 1), or it closes to the tray and the tray opens it. The main
// window's page has opened a named window and a modal window, which stand
// above it. Each row: minimised way, then shown way; the row "unread"
// hides the window before this program has read the restore from the
// display. Per row, after the showing: the window manager's word on the
// main window, the windows' places in its stacking order (topmost first),
// their owners, whether the screen shows each window's page, and the same
// after a further minimise and restore.
VLTEST_CHILD_MAIN(desktoprestored) {
  namespace x11 = platform::x11;
  const fs::path out = args.at(0);
  const fs::path shots = args.at(1);
  if (!StartDesktopChild(args.at(2), out)) return 3;
  nlohmann::json r;
  r["engineReady"] = true;
  PageServer server;
  TrustedOrigins().AddAddress(server.Url("/"));
  const std::map<std::string, QColor> colours{
      {"main", QColor(0xcc, 0xdd, 0xee)}, {"second", QColor(0x88, 0xcc, 0x88)}, {"dialog", QColor(0xff, 0x88, 0x00)}};
  for (const auto& [page, colour] : colours) {
    server.Page("/" + page + ".html", "<html><body style='margin:0;background:" + colour.name().toStdString() +
                                          "'><h1>" + page + "</h1></body></html>");
  }
  ResetOrlath(TOrlathEnv::FromProcess());
  TControlParams& params = GetOrlath().ControlParams;
  params.sGlobalTitle = "Restored test";
  // Closing the main window puts it in the tray, without a question.
  params.iTaskbarICOMode = 3;
  params.bWhenCloseNeedAsk = false;
  TMainForm* registry = TMainForm::MainForm();
  Events events;
  TMainForm* appMain = OpenOnDesktop(server.Url("/main.html"), true, events);
  TfrmSubBrowser::SetAppMainForm(dynamic_cast<TfrmSubBrowser*>(appMain));
  std::map<std::string, QPointer<TMainForm>> forms{{"main", appMain}};
  const auto xid = [](TMainForm* form) { return static_cast<x11::XWindow>(form->winId()); };
  const auto pageReady = [](TMainForm* form) {
    TMyBrowser* view = form != nullptr && form->isVisible() ? form->getCurrentCef() : nullptr;
    return view != nullptr && enginetest::RunJs(*view, "typeof Form").toString() == "object";
  };
  const auto stacking = [&](TMainForm* form) {
    const auto order = x11::TopLevelWindows();
    const auto it = std::find(order.begin(), order.end(), xid(form));
    return it == order.end() ? -1 : static_cast<int>(it - order.begin());
  };
  const auto managed = [&](TMainForm* form) { return x11::IsWindowEnabled(xid(form)) && stacking(form) >= 0; };
  const auto step = [&](const char* what, bool done) {
    r[what] = done;
    SaveResults(out, r);
    return done;
  };
  const QRect mainAt(40, 40, 700, 450);
  const std::map<std::string, QRect> places{{"second", QRect(780, 40, 400, 240)},
                                            {"dialog", QRect(300, 220, 380, 240)}};
  appMain->setGeometry(mainAt);
  if (!step("mainReady", WaitWithEvents([&] { return appMain->geometry() == mainAt && pageReady(appMain); }))) return 4;
  // The bounds a showing puts the window back in, as the host's first
  // window keeps them.
  appMain->SaveBoundRect(mainAt);
  for (const auto& [name, at] : places) {
    const bool modal = name == "dialog";
    enginetest::RunJs(*appMain->getCurrentCef(),
                      "Form.Show(location.origin + '/" + name + ".html', false, " + std::to_string(at.width()) + ", " +
                          std::to_string(at.height()) + ", '" + name + "', 'HideHeadBar=0', '" + name + "', ''" +
                          (modal ? ", function () {})" : ")"));
    TMainForm* form = nullptr;
    if (!step((name + "Opened").c_str(), WaitWithEvents([&] {
          form = static_cast<TMainForm*>(GetOrlath().GetForm(name));
          return pageReady(form);
        }))) {
      return 4;
    }
    forms[name] = form;
    form->setGeometry(at);
    if (!step((name + "Placed").c_str(), WaitWithEvents([&] { return form->geometry() == at && managed(form); }))) {
      return 4;
    }
  }
  // A point of each window that no other covers shows its page.
  const std::map<std::string, QPoint> spots{
      {"main", QPoint(100, 300)}, {"second", places.at("second").center()}, {"dialog", places.at("dialog").center()}};
  const auto screenShowsAll = [&] {
    for (const auto& [name, at] : spots) {
      const QColor seen =
          QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
      const QColor& want = colours.at(name);
      if (std::abs(seen.red() - want.red()) > 8 || std::abs(seen.green() - want.green()) > 8 ||
          std::abs(seen.blue() - want.blue()) > 8) {
        return false;
      }
    }
    return true;
  };
  if (!step("allSeen", WaitWithEvents(screenShowsAll))) return 4;
  const auto word = [&] { return ReadManagerWord(xid(appMain), [](const auto& a) { return Tool(a); }); };
  // The windows as the window manager has them once it handled all that
  // this program sent; the screen is waited for only when the main window
  // shows with the others above it.
  const auto look = [&](nlohmann::json& e) {
    Settle(appMain);
    e["caughtUp"] = vltest::WindowManagerCaughtUp();
    const ManagerWord w = word();
    e["state"] = w.state;
    e["hiddenState"] = w.hidden;
    e["minimised"] = appMain->isMinimized();
    const int main = stacking(appMain);
    e["stack"]["main"] = main;
    bool above = true;
    for (const auto& [name, form] : forms) {
      if (name == "main") continue;
      const int at = stacking(form);
      e["stack"][name] = at;
      e["owner"][name] = x11::TransientFor(xid(form)) == xid(appMain);
      above = above && at >= 0 && at < main;
    }
    e["seen"] = w.state == "Normal" && above ? WaitWithEvents(screenShowsAll) : screenShowsAll();
  };
  const auto minimise = [&](const std::string& way) {
    if (way == "button") {
      appMain->MinWindow();  // what the head bar's button runs
    } else if (way == "page") {
      enginetest::RunJs(*appMain->getCurrentCef(), "Form.Min()");
    } else {
      Tool({"xdotool", "windowminimize", std::to_string(xid(appMain))});
    }
    return WaitWithEvents([&] { return word().state == "Iconic" && appMain->isMinimized(); });
  };
  // Restored by another X client's activation request; with `read`, once
  // this program has read it from the display too.
  const auto restore = [&](bool read) {
    Tool({"xdotool", "windowactivate", std::to_string(xid(appMain))});
    return WaitWithEvents([&] {
      const ManagerWord w = word();
      return w.state == "Normal" && !w.hidden && (!read || !appMain->isMinimized());
    });
  };
  struct Row {
    std::string minimised, shown;
  };
  std::vector<Row> rows;
  for (const char* minimised : {"button", "page", "manager"}) {
    for (const char* shown : {"3029", "2039", "tray"}) rows.push_back({minimised, shown});
  }
  rows.push_back({"page", "unread"});
  for (const Row& row : rows) {
    const std::string name = row.minimised + "_" + row.shown;
    nlohmann::json e;
    e["minimisedByUser"] = minimise(row.minimised);
    if (row.shown == "unread") {
      // The restore and the host's hide come before this program runs its
      // events: it has not read the restore when it hides the window.
      vltest::RunTool({"xdotool", "windowactivate", std::to_string(xid(appMain))});
      e["restoredByUser"] = vltest::WaitUntil([&] {
        const ManagerWord w = ReadManagerWord(xid(appMain), [](const auto& a) { return vltest::RunTool(a); });
        return w.state == "Normal" && !w.hidden;
      });
      e["unreadAtHide"] = appMain->isMinimized();
      platform::WindowMessage hide;
      hide.message = WMShowHideForm;
      hide.wParam = 2;
      appMain->HandleMessage(hide);
      platform::WindowMessage show = hide;
      show.wParam = 1;
      appMain->HandleMessage(show);
    } else {
      e["restoredByUser"] = restore(true);
      if (row.shown == "tray") {
        appMain->close();
      } else {
        platform::PostMessage(appMain->Handle(), WMShowHideForm, 2, 0);
      }
      e["hidden"] = WaitWithEvents([&] { return !appMain->isVisible() && !x11::IsWindowEnabled(xid(appMain)); });
      if (row.shown == "tray") {
        TfrmSubBrowser::RestoreFromTray();
      } else {
        platform::PostMessage(appMain->Handle(), row.shown == "3029" ? WMShowHideForm : WMShowForm, 1, 0);
      }
    }
    e["shown"] = WaitWithEvents([&] { return appMain->isVisible() && appMain->geometry() == mainAt; });
    look(e);
    SaveScreen(shots / ("desktop_restored_" + name + ".png"));
    r["rows"][name] = e;
    SaveResults(out, r);
    // The next minimise and restore of the user.
    nlohmann::json after;
    after["minimisedByUser"] = minimise(row.minimised);
    after["restoredByUser"] = restore(true);
    look(after);
    r["rows"][name]["after"] = after;
    SaveResults(out, r);
  }
  TfrmSubBrowser::SetAppMainForm(nullptr);
  for (TMainForm* f : registry->Forms()) delete f;
  registry->ForgetParentProcs();
  delete registry;
  native::ReleaseNativeScheme();
  SaveResults(out, r);
  return 0;
}

TEST(Desktop, TheHostsShowBringsTheMainWindowBackAsTheUserLeftIt) {
  DesktopRun desk;
  if (!desk.Start()) GTEST_SKIP() << "no virtual display with openbox";
  const nlohmann::json r = desk.Run("desktoprestored");
  ASSERT_FALSE(r.is_null());
  ASSERT_EQ(r["allSeen"], true);
  ASSERT_TRUE(r.contains("rows"));
  const auto right = [](const nlohmann::json& e) {
    EXPECT_EQ(e["minimisedByUser"], true) << e;
    EXPECT_EQ(e["restoredByUser"], true) << e;
    ASSERT_EQ(e["caughtUp"], true) << e;
    // Shown normally: neither iconic nor hidden for the window manager, nor
    // minimised for the window itself.
    EXPECT_EQ(e["state"], "Normal") << e;
    EXPECT_EQ(e["hiddenState"], false) << e;
    EXPECT_EQ(e["minimised"], false) << e;
    // The named window and the modal window above it, owned by it, and
    // every page on the screen.
    const int main = e["stack"]["main"].get<int>();
    EXPECT_GE(main, 0) << e;
    for (const char* name : {"second", "dialog"}) {
      EXPECT_GE(e["stack"][name].get<int>(), 0) << name << " " << e;
      EXPECT_LT(e["stack"][name].get<int>(), main) << name << " below the main window: " << e;
      EXPECT_EQ(e["owner"][name], true) << name << " " << e;
    }
    EXPECT_EQ(e["seen"], true) << e;
  };
  for (const char* minimised : {"button", "page", "manager"}) {
    for (const char* shown : {"3029", "2039", "tray"}) {
      const std::string name = std::string(minimised) + "_" + shown;
      SCOPED_TRACE("minimised by " + std::string(minimised) + ", shown by " + shown);
      ASSERT_TRUE(r["rows"].contains(name)) << r;
      const nlohmann::json& e = r["rows"][name];
      EXPECT_EQ(e["hidden"], true) << e;
      right(e);
      SCOPED_TRACE("a further minimise and restore");
      right(e["after"]);
    }
  }
  SCOPED_TRACE("hidden before the restore was read");
  ASSERT_TRUE(r["rows"].contains("page_unread")) << r;
  const nlohmann::json& e = r["rows"]["page_unread"];
  // The row stages what it says: the window still counted itself
  // minimised when the host hid it.
  EXPECT_EQ(e["unreadAtHide"], true) << e;
  right(e);
  right(e["after"]);
}

// The developer window and the debug buttons only with Debug=1 in the
// framework's config.ini, whatever the debugging port.
TEST_F(Windows, DeveloperWindowOnlyWithDebugInConfigIni) {
  const fs::path lib = vltest::TempDir() / "lib";
  fs::create_directories(lib);
  TOrlathEnv env = TOrlathEnv::FromProcess();
  env.libraryFolder = lib;
  ResetOrlath(env);
  GetOrlath().ControlParams.Browser.remote_debugging_port = 9222;
  auto devWindows = [] {
    std::vector<QWidget*> found;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && w->windowTitle() == QString::fromUtf8("调试窗口")) found.push_back(w);
    }
    return found;
  };
  struct Case {
    const char* ini;
    bool enabled;
  } cases[] = {{nullptr, false}, {"[system]\nDebug=0\n", false}, {"[other]\nDebug=1\n", false},
               {"[system]\nDebug=1\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini ? c.ini : "no config.ini");
    if (c.ini != nullptr) vltest::WriteFile(lib / "config.ini", c.ini);
    else fs::remove(lib / "config.ini");
    EXPECT_EQ(TMyBrowser::isDebugEnable(), c.enabled);
    auto* form = static_cast<TfrmSubBrowser*>(Open(true, 600, 400));
    Settle(form);
    if (c.enabled) {
      ASSERT_TRUE(WaitWithEvents([&] { return form->DebugButton()->isVisible(); }));
    } else {
      EXPECT_FALSE(form->DebugButton()->isVisible());
    }
    // The window's Ctrl+Shift+F10 action.
    QAction* debugAction = nullptr;
    for (QAction* a : form->actions()) {
      if (a->shortcut() == QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F10)) debugAction = a;
    }
    ASSERT_NE(debugAction, nullptr);
    EXPECT_EQ(debugAction->shortcutContext(), Qt::WindowShortcut);
    debugAction->trigger();
    if (c.enabled) {
      ASSERT_TRUE(WaitWithEvents([&] { return devWindows().size() == 1; }));
      QWidget* tools = devWindows().front();
      EXPECT_EQ(tools->size(), QSize(1237, 441));
      EXPECT_TRUE(tools->windowFlags() & Qt::WindowStaysOnTopHint);
      // Centred on the screen (QRect's centre rounds each way by a pixel).
      EXPECT_LE((tools->geometry().center() - QGuiApplication::primaryScreen()->geometry().center()).manhattanLength(),
                4);
      // The button brings up the same window.
      form->DebugButton()->click();
      Settle(form);
      EXPECT_EQ(devWindows().size(), 1u);
      SaveShot(*tools, "developer_window");
      for (QWidget* w : devWindows()) w->close();
    } else {
      Settle(form);
      EXPECT_TRUE(devWindows().empty());
    }
    delete form;
  }
}

TEST(DesktopServices, MessageBoxesAnswerByTheButtonPressed) {
  enginetest::EnsureEngineApp("hostara_windows_tests");
  const auto previousServices = GetWindowServices();
  const auto previousDialogs = GetDialogService();
  InstallQtWindowServices();
  struct Seen {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString defaultButton;
    bool onTop = false;
  };
  // Presses `button` of the next message box once it is up.
  auto press = [](QMessageBox::StandardButton button, Seen& seen, const std::string& shot) {
    QTimer::singleShot(50, [=, &seen] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      seen = {box->windowTitle(), box->text(), box->icon(),
              box->defaultButton() ? box->defaultButton()->text() : QString(),
              (box->windowFlags() & Qt::WindowStaysOnTopHint) != 0};
      SaveShot(*box, shot);
      box->button(button)->click();
    });
  };
  Seen seen;
  struct Case {
    QMessageBox::StandardButton button;
    int32_t answer;
  } cases[] = {{QMessageBox::Abort, IWindowServices::kAnswerAbort},
               {QMessageBox::Retry, IWindowServices::kAnswerRetry},
               {QMessageBox::Ignore, IWindowServices::kAnswerIgnore}};
  for (const Case& c : cases) {
    press(c.button, seen, "hostara-test-choice");
    EXPECT_EQ(GetWindowServices()->AskAbortRetryIgnore("测试完毕，请选择？", "注意"), c.answer);
    EXPECT_EQ(seen.title, QString::fromUtf8("注意"));
    EXPECT_EQ(seen.text, QString::fromUtf8("测试完毕，请选择？"));
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(seen.defaultButton, QMessageBox(QMessageBox::Warning, "", "", QMessageBox::Retry).button(QMessageBox::Retry)->text());
    EXPECT_TRUE(seen.onTop);
  }
  press(QMessageBox::Ok, seen, "hostara-close-question");
  EXPECT_TRUE(GetWindowServices()->AskOkCancel("您确定要退出系统吗？", "提示"));
  EXPECT_EQ(seen.icon, QMessageBox::Question);
  press(QMessageBox::Cancel, seen, "hostara-close-question");
  EXPECT_FALSE(GetWindowServices()->AskOkCancel("您确定要退出系统吗？", "提示"));
  EXPECT_EQ(seen.text, QString::fromUtf8("您确定要退出系统吗？"));
  press(QMessageBox::Ok, seen, "hostara-error-box");
  GetDialogService()->ShowError("CreateWebCorForm异常", "错误");
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
  EXPECT_EQ(seen.text, QString::fromUtf8("CreateWebCorForm异常"));
  SetWindowServices(previousServices);
  SetDialogService(previousDialogs);
}

}  // namespace
