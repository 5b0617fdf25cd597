/*
 * Implements the borderless window that hosts a web view, the registry of such windows, the pool
 * of standby windows and the message protocol by which other threads and processes drive them. A
 * hidden main form keeps the registry; the process ends when the last window and the last
 * registered host are gone. Opening runs from a page, message or factory call through
 * showUrlInNewForm or CreateWebCoreForm to InitForm, which resets and shows the window, and then
 * SetUrl loads the page. Larger requests travel through a shared memory block that is read or
 * answered before its event is signalled. Closing passes CloseQuery and FbCanClose before
 * OnClosed.
 */
#include "Hostara/windows/f_mainForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDateTime>
#include <QEventLoop>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "Hostara/browser/ShownDialogs.h"
#include "Hostara/cache/u_ResManage.h"
#include "Hostara/core/FrameLog.h"
#include "Hostara/core/MachineTextUtils.h"
#include "Hostara/core/f_orlath.h"
#include "Hostara/core/u_shareMem.h"
#include "Hostara/script/uPSScriptMain.h"
#include "Hostara/windows/f_frmSubBrowser.h"
#include "Hostara/core/DialogService.h"
#include "base/widgets/f_ShadowFrame.h"
#include "platform/IniFile.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "platform/qt/BringUp.h"
#include "platform/qt/QtMessagePoster.h"
#include "platform/x11/Windows.h"

namespace fs = std::filesystem;

namespace hostara {

namespace {

// Counting starts at 1. The number, not a pointer, is what showUrlInNewForm and
// OpenNewBrowserMessage give out to name a window.
std::atomic<uint32_t> gNextNumber{1};
// The hidden registry window: made on demand by MainForm, cleared by its destructor.
TMainForm* gMainForm = nullptr;
// Holds a callable at all times, so SaveCacheAndEnd calls it untested.
ProcessEnder gEnder = [] { KillOwnProcess(); };

// Not recursive, and the window destructor takes it: no window may be deleted while it is held.
std::mutex gPoolLock;
std::vector<TMainForm*> gPool;

// Guards only the pointer. Callers receive their own shared reference, so a service that is
// replaced during a call lives until that call ends.
std::mutex gServicesLock;
std::shared_ptr<IWindowServices> gServices;

// The answers of a display without tray or message boxes: a question is
// answered OK, tray calls do nothing.
class THeadlessServices : public IWindowServices {
 public:
  // Nobody can answer, so a window that asks before closing simply closes.
  bool AskOkCancel(const std::string&, const std::string&) override { return true; }
  // Nobody to ask: the automatic test stops.
  int32_t AskAbortRetryIgnore(const std::string&, const std::string&) override { return kAnswerAbort; }
  void ShowTray(bool) override {}
  void ShowBalloon(const std::string&, const std::string&) override {}
  void SetTrayIcon(const std::string&) override {}
};

// Several messages carry plain memory addresses, which mean something only inside the process that
// sent them. Handlers ask this before they follow such an address.
bool FromThisProcess(const platform::WindowMessage& msg) {
  return msg.senderPid == platform::CurrentProcessId();
}

std::string NumText(int64_t v) { return std::to_string(v); }

QRect WorkArea() {
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a screen a 1024x768 area stands in, so the size and placement sums still work.
  return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

// A size that a page or another program gives, cut to `limit`: a window
// larger than the screen's available area costs the host gigabytes (at the
// display's limit it crashes the renderer) and puts its head bar and close
// button out of the mouse's reach.
int BoundedLength(uint64_t given, int limit) {
  // The comparison is made in 64 bits before narrowing, so a huge value cannot turn into a
  // negative int. With limit 1920, 5000 gives 1920 and 800 stays 800; a limit of 0 counts as 1. A
  // given 0 stays 0, so callers handle it beforehand.
  return static_cast<int>(std::min<uint64_t>(given, static_cast<uint64_t>(std::max(limit, 1))));
}

}  // namespace

// ---- the record ----

TOpenNewFormSet EmptyFormSet() {
  TOpenNewFormSet set;
  // Filling the record with zero bytes turns every flag off and makes the texts empty, so callers
  // set only what differs.
  std::memset(&set, 0, sizeof set);
  return set;
}

void SetFormSetUrl(TOpenNewFormSet& set, const std::string& url) {
  // One byte is kept back for the closing NUL. If the first byte that does not fit is the second
  // of a three-byte character, n steps back to the lead byte and the whole character is dropped.
  size_t n = std::min(url.size(), sizeof set.sUrl - 1);
  // Never cut inside a UTF-8 sequence.
  while (n > 0 && n < url.size() && (static_cast<unsigned char>(url[n]) & 0xC0) == 0x80) --n;
  std::memcpy(set.sUrl, url.data(), n);
  set.sUrl[n] = '\0';
}

std::string FormSetUrl(const TOpenNewFormSet& set) {
  // The length is bounded by the array, because a record copied out of shared memory may hold no
  // NUL.
  return std::string(set.sUrl, strnlen(set.sUrl, sizeof set.sUrl));
}

// ---- chrome algorithms ----

int32_t BorderHitTest(const QRect& frame, int x, int y, bool fixed) {
  // A fixed window has no sizing border; EdgesOf turns this answer into no edges, so no resize
  // starts.
  if (fixed) return HTNOWHERE;
  constexpr int B = 5;
  const int L = frame.left(), T = frame.top(), W = frame.width(), H = frame.height();
  // For a frame at 0 with width 800 the left band is x 0 to 5 and the right band 795 to 799.
  // Coordinates are global, like the frame.
  const bool left = x <= L + B, right = x >= L + W - B, top = y <= T + B, bottom = y >= T + H - B;
  // Corners come first, since a corner point also lies on two edges: (3,3) is top left, while
  // (797,300) in a frame 600 high is right only.
  if (left && top) return HTTOPLEFT;
  if (right && top) return HTTOPRIGHT;
  if (left && bottom) return HTBOTTOMLEFT;
  if (right && bottom) return HTBOTTOMRIGHT;
  if (right) return HTRIGHT;
  if (bottom) return HTBOTTOM;
  if (left) return HTLEFT;
  if (top) return HTTOP;
  return HTCLIENT;
}

// Gives the left position of each title button; LayoutButtons hides a button whose value is
// negative. With width 800 and 18-pixel buttons close is at 774, the maximise or restore place at
// 751 and minimise at 728. At width 40 only close, at 14, still fits, and the others turn negative
// by themselves.
TTitleButtons LayoutTitleButtons(int width, int buttonWidth, int32_t code, bool maximized) {
  TTitleButtons b;
  b.close = width - buttonWidth - 8;
  b.resize = b.close - buttonWidth - 5;
  b.max = b.resize;
  b.min = b.max - buttonWidth - 5;
  switch (code) {
    case 1: b = TTitleButtons{}; break;
    case 2: b.min = -1; break;
    // Minimise moves into the place of maximise, so it must take that position before the position
    // is wiped.
    case 3: b.min = b.max; b.max = b.resize = -1; break;
    case 4: b.close = -1; break;
    case 5: b.max = b.resize = b.min = -1; break;
    default: break;
  }
  if (b.resize >= 0 || b.max >= 0) {
    // Maximise and restore share one place, and only the one that fits the window's state keeps
    // it.
    const int pos = std::max(b.resize, b.max);
    b.resize = maximized ? pos : -1;
    b.max = maximized ? -1 : pos;
  }
  return b;
}

// Works byte by byte in one pass, so the ampersands it inserts are not escaped again, and the
// bytes of multi-byte UTF-8 characters pass unchanged.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

TFrameStyle ReadFrameStyle(const fs::path& folder, const std::string& code) {
  const platform::IniFile style(folder / "BrowserStyle.ini");
  TFrameStyle result;
  result.HeadTitleColor = style.ReadInteger(code, "HeadTitleColor", kDefaultHeadTitleColor);
  // Names written with backslashes between folders work here too.
  std::string logo = style.ReadString(code, "BrowserlogoImg", "");
  std::replace(logo.begin(), logo.end(), '\\', '/');
  if (!logo.empty()) result.BrowserlogoImg = folder / fs::u8path(logo);
  return result;
}

// Writes a copy of Loading.html with the escaped address in place of each marker and returns its
// path. An empty path means there is no template, and the caller then opens the address directly.
fs::path MakeLoadingPage(const fs::path& folder, const std::string& url, const std::string& stamp) {
  std::error_code ec;
  const fs::path source = folder / "Loading.html";
  if (!fs::is_regular_file(source, ec)) return {};
  std::ifstream in(source, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string page = buf.str();
  // The marker is looked for in a lower-case copy, but the text is cut from the original by the
  // same offsets. That holds only while lower-casing keeps the number of bytes.
  const std::string lower = platform::LowerCase(page);
  const std::string mark = "#targeturl#";
  const std::string escaped = HtmlEscape(url);
  std::string out;
  size_t from = 0;
  // In a#TargetUrl#b the 11-character marker is found at 1: "a" is copied, then the address, from
  // becomes 12, and the last append adds "b".
  for (size_t at = lower.find(mark); at != std::string::npos; at = lower.find(mark, from)) {
    out.append(page, from, at - from);
    out += escaped;
    from = at + mark.size();
  }
  out.append(page, from, std::string::npos);
  const fs::path temp = folder / "Temp";
  fs::create_directories(temp, ec);
  // Copied once and reused afterwards. The page is written into Temp, so a relative reference to
  // the picture is resolved there.
  if (!fs::exists(temp / "loading.gif", ec) && fs::exists(folder / "loading.gif", ec)) {
    fs::copy_file(folder / "loading.gif", temp / "loading.gif", ec);
  }
  // The stamp gives each opening its own file, so a page still being read is not overwritten by
  // the next. WMClearClassroomTemp removes the folder.
  const fs::path target = temp / ("Loading_" + stamp + ".html");
  std::ofstream(target, std::ios::binary | std::ios::trunc) << out;
  return target;
}

// ---- services ----

std::shared_ptr<IWindowServices> SetWindowServices(std::shared_ptr<IWindowServices> services) {
  std::lock_guard guard(gServicesLock);
  // The former services go back to the caller, who can reinstall them later. Passing null makes
  // the next GetWindowServices build the headless ones.
  std::swap(gServices, services);
  return services;
}

std::shared_ptr<IWindowServices> GetWindowServices() {
  std::lock_guard guard(gServicesLock);
  if (!gServices) gServices = std::make_shared<THeadlessServices>();
  return gServices;
}

// The process ends with its last window: what the off-line cache holds is
// written first.
void SaveCacheAndEnd() {
  if (ResManage().HasHosts()) ResManage().ForceSaveRes();
  // The default ender kills the process, so nothing after this call can be relied on. A replaced
  // ender may return, and callers must then still be in a valid state.
  gEnder();
}

void SetProcessEnder(ProcessEnder ender) {
  // An empty ender puts the default back, which keeps gEnder callable.
  gEnder = ender ? ender : [] { KillOwnProcess(); };
}

// Every way out (the application's main window, the tray's exit item, the
// last window) keeps what the off-line cache holds.
void EndProcess() { SaveCacheAndEnd(); }

// ---- the web view's message window ----

TViewWindow::TViewWindow(TMyBrowser* view) : FView(view) {
  // The handler holds this object's address, so the object must not move. FViewWindows therefore
  // keeps it behind a unique_ptr and can grow freely.
  FWindow = platform::MessageWindow::Create(
      "TMyBrowser", "", [this](const platform::WindowMessage& m) { return Handle(m); },
      platform::qt::QtMessagePoster(view));
}

TViewWindow::~TViewWindow() = default;

platform::WindowHandle TViewWindow::Handle() const { return FWindow->handle(); }

int64_t TViewWindow::Handle(const platform::WindowMessage& msg) {
  // The view can go before its message window does; from then on each message is answered with 0.
  if (!FView) return 0;
  switch (msg.message) {
    case WMExecuteScript: {
      if (!FromThisProcess(msg) || msg.wParam == 0) return 0;
      // wParam is the address of a NUL-terminated text that is valid only during the send, so it
      // is copied before the view gets it. ExecuteScript looks for the answer 100.
      const std::string script(reinterpret_cast<const char*>(msg.wParam));
      FView->ExcuteScript(script);
      return 100;
    }
    case WMCallJsResult: {
      if (!FromThisProcess(msg)) return 0;
      const char* text = reinterpret_cast<const char*>(msg.lParam);
      // A null text counts as an empty one; 100 and -100 tell the sender whether the view took the
      // result.
      return FView->asynCallJsParamFun(static_cast<int32_t>(msg.wParam), text ? text : "") ? 100 : -100;
    }
    default:
      return 0;
  }
}

// ---- TMainForm ----

TMainForm* TMainForm::MainForm(bool create) {
  // With create false the answer may be null. Destructors and lookups ask that way, so that they
  // do not bring a new main form to life.
  if (gMainForm == nullptr && create) {
    gMainForm = new TMainForm(true, "TMainForm");
    gMainForm->resize(0, 0);
  }
  return gMainForm;
}

bool TMainForm::HasMainForm() { return gMainForm != nullptr; }

namespace {

// Translates a hit-test code into edges for the window system. Codes for the interior or for a
// fixed window give no edges, which StartEdgeResize takes as "not on the border".
Qt::Edges EdgesOf(int32_t code) {
  switch (code) {
    case HTLEFT: return Qt::LeftEdge;
    case HTRIGHT: return Qt::RightEdge;
    case HTTOP: return Qt::TopEdge;
    case HTBOTTOM: return Qt::BottomEdge;
    case HTTOPLEFT: return Qt::TopEdge | Qt::LeftEdge;
    case HTTOPRIGHT: return Qt::TopEdge | Qt::RightEdge;
    case HTBOTTOMLEFT: return Qt::BottomEdge | Qt::LeftEdge;
    case HTBOTTOMRIGHT: return Qt::BottomEdge | Qt::RightEdge;
    default: return {};
  }
}

Qt::CursorShape CursorOf(int32_t code) {
  switch (code) {
    case HTLEFT:
    case HTRIGHT: return Qt::SizeHorCursor;
    case HTTOP:
    case HTBOTTOM: return Qt::SizeVerCursor;
    case HTTOPLEFT:
    case HTBOTTOMRIGHT: return Qt::SizeFDiagCursor;
    case HTTOPRIGHT:
    case HTBOTTOMLEFT: return Qt::SizeBDiagCursor;
    default: return Qt::ArrowCursor;
  }
}

// A transparent strip along one edge of a borderless window, above the web
// view (which would take every press): it shows the resize cursor of the
// edge or corner under the mouse and hands a press to the window system.
class TSizeGrip final : public QWidget {
 public:
  explicit TSizeGrip(TMainForm* form) : QWidget(form), form_(form) {
    // Without tracking, moves would arrive only while a button is held and the cursor shape would
    // not follow the mouse.
    setMouseTracking(true);
    setObjectName("sizeGrip");
  }

 protected:
  void mouseMoveEvent(QMouseEvent* event) override {
    const QPoint p = event->globalPosition().toPoint();
    // The position is tested against the whole frame and not against this strip, so the ends of a
    // strip show the diagonal cursor of their corner.
    setCursor(CursorOf(BorderHitTest(form_->EdgeFrame(), p.x(), p.y(), form_->FbFixed)));
    QWidget::mouseMoveEvent(event);
  }
  void enterEvent(QEnterEvent* event) override {
    const QPoint p = event->globalPosition().toPoint();
    setCursor(CursorOf(BorderHitTest(form_->EdgeFrame(), p.x(), p.y(), form_->FbFixed)));
    QWidget::enterEvent(event);
  }
  void mousePressEvent(QMouseEvent* event) override {
    // If no resize can start, for instance while the window is maximised, the press gets the
    // default handling.
    if (event->button() == Qt::LeftButton && form_->StartEdgeResize(event->globalPosition().toPoint())) {
      event->accept();
      return;
    }
    QWidget::mousePressEvent(event);
  }

 private:
  TMainForm* form_;
};

}  // namespace

// Builds the frame, head bar and message window, but no web view; getCurrentCef makes that on
// first need. The main form gets no size grips, because it serves only as registry and message
// target.
TMainForm::TMainForm(bool isMain, const char* className)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), FIsMain(isMain), FNumber(gNextNumber++) {
  WriteLogText("创建窗口：" + NumText(FNumber));
  iTestCloseCnt = GetOrlath().ControlParams.Browser.AutoTestCnt;
  // showUrlInNewForm compares with this to find out whether a call comes from another thread and
  // must be passed on as a message.
  FCurrentThreadID = std::this_thread::get_id();
  FOpenFormSet = EmptyFormSet();
  const TOrlath& orlath = GetOrlath();
  setWindowTitle(QString::fromStdString(orlath.ControlParams.sGlobalTitle));
  resize(628, 400);
  // Closing must only hide the window, because OnClosed decides whether it is freed later or kept
  // for its name.
  setAttribute(Qt::WA_DeleteOnClose, false);

  pnl_Container = new QFrame(this);
  pnl_Container->setObjectName("pnl_Container");
  pnl_Container->setStyleSheet("#pnl_Container{background:white}");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(pnl_Container);
  // A pre-loading window shrinks to nothing whatever its content needs.
  outer->setSizeConstraint(QLayout::SetNoConstraint);
  auto* inner = new QVBoxLayout(pnl_Container);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(0);
  pnlHead = new QWidget(pnl_Container);
  pnlHead->setObjectName("pnlHead");
  pnlHead->setFixedHeight(24);
  pnlHead->setAutoFillBackground(true);
  pnlHead->setStyleSheet("#pnlHead{background:rgb(250,250,250)}");
  inner->addWidget(pnlHead);
  lblTitle = new QLabel(pnlHead);
  lblTitle->move(6, 4);
  // Presses on the title reach the label, not the form; the filter lets the form turn them into
  // dragging and double-click maximising.
  lblTitle->installEventFilter(this);
  // Routed through SetTitle, so a title that was locked by a page's request is not replaced.
  connect(this, &QWidget::windowTitleChanged, this, [this](const QString& title) { SetTitle(title.toStdString()); });
  auto button = [this](const char* name, const char* text) {
    auto* b = new QToolButton(pnlHead);
    b->setObjectName(name);
    b->setText(QString::fromUtf8(text));
    b->setAutoRaise(true);
    b->setFixedSize(18, 18);
    b->move(0, 3);
    return b;
  };
  btnMin = button("btnMin", "_");
  btnMax = button("btnMax", "□");
  btnResize = button("btnResize", "❐");
  btnClose = button("btnClose", "×");
  connect(btnMin, &QToolButton::clicked, this, [this] { MinWindow(); });
  connect(btnMax, &QToolButton::clicked, this, [this] { showMaximized(); });
  connect(btnResize, &QToolButton::clicked, this, [this] { showNormal(); });
  connect(btnClose, &QToolButton::clicked, this, [this] {
    // The user's click lifts the block that closeEvent would otherwise apply to hosted windows;
    // CloseQuery can still refuse.
    FbCanClose = true;
    close();
  });

  // Another process may ask for the form to come up (a second start of the
  // host program).
  FWindow = platform::MessageWindow::Create(
      className, "",
      platform::qt::WithBringUp([this] { return window()->windowHandle(); },
                                [this](const platform::WindowMessage& m) { return HandleMessage(m); }),
      platform::qt::QtMessagePoster(this));
  // Kept separately because PostModalResult and FindByHandle use the handle the window was created
  // with.
  FCreatedHandle = FWindow->handle();

  if (!isMain) {
    // The four grips are made together or not at all, so LayoutSizeGrips tests only the first.
    for (QWidget*& grip : FSizeGrips) grip = new TSizeGrip(this);
    LayoutSizeGrips();
  }

  if (orlath.ControlParams.gUserVoreltaClassRoom) {
    // Other programs of the classroom find the window by this file: one key
    // per class, naming its newest window.
    const fs::path cfg = fs::path(GetLibraryFolder()) / ("QPBrowser_" + orlath.ControlParams.gsFrameCode + ".cfg");
    platform::IniFile ini(cfg);
    ini.WriteString(className, orlath.ControlParams.gUseMutex ? "MutexHandle" : "Handle",
                    NumText(static_cast<int64_t>(FCreatedHandle)));
    if (!ini.Save()) WriteLogText("写入" + cfg.string() + "失败：" + ini.LastError());
  }
}

TMainForm::~TMainForm() {
  WriteLogText("释放" + std::string(metaObject()->className()) + "：[" + NumText(FNumber) + "]");
  // Dialogs over the window (its views' own, those they opened on it, the
  // questions Qt asks inside them) may show, each under a loop further up
  // the stack: cancelled before its children are freed.
  CancelShownDialogs({this});
  // The entry is removed only if it still leads to this window; another window registered under
  // the same name keeps its entry.
  if (!FFormName.empty() && GetOrlath().GetForm(FFormName) == this) {
    GetOrlath().DeleteFrom(FFormName);
    WriteLogText("已移除" + FFormName);
  }
  {
    std::lock_guard guard(gPoolLock);
    gPool.erase(std::remove(gPool.begin(), gPool.end(), this), gPool.end());
  }
  // The shadow was made without a parent, so Qt does not free it along with the children.
  delete FormShadow;
  FormShadow = nullptr;
  // The message windows go while the views still exist, so no message reaches a view that is half
  // destroyed. The views follow later as child widgets.
  FViewWindows.clear();
  FWindow.reset();
  if (gMainForm == this) gMainForm = nullptr;
  // The windows this one stood above stay above the main window.
  if (!FIsMain) OwnersAgain();
  WriteLogText("释放" + std::string(metaObject()->className()) + "：[" + NumText(FNumber) + "] END");
}

// Answers 0 once the destructor has dropped the message window, so late callers get no stale
// handle.
platform::WindowHandle TMainForm::Handle() const { return FWindow ? FWindow->handle() : 0; }

void TMainForm::CloseRootWindow() {
  // Lifts only the FbCanClose block; CloseQuery may still ask the user or hide the window to the
  // tray.
  FbCanClose = true;
  close();
}

bool TMainForm::OpenInNewWindow(const std::string& url, IControlParamsInf* params,
                                TProcWebBrowserEventEx subWindowEvent) {
  // The new window starts from a copy of this window's record, with the new address put in.
  TOpenNewFormSet set = FOpenFormSet;
  SetFormSetUrl(set, url);
  // For this call only the window is a pop-out window that opens a new
  // window with the view's parameters and the view's sub-window callback;
  // all of it is put back on every way out.
  struct Restore {
    TMainForm* form;
    uint8_t openStat;
    bool popout;
    TProcWebBrowserEventEx subEvent;
    ~Restore() {
      form->FOpenFormSet.iOpenStat = openStat;
      form->FbSelfIsPopoutForm = popout;
      form->FOnSubWebEventEx = subEvent;
      form->FSubFormParams = {};
    }
  } restore{this, FOpenFormSet.iOpenStat, FbSelfIsPopoutForm, FOnSubWebEventEx};
  // A window opening pages "in a tab" has no tab control to put the pop-up
  // beside its opener: it gets a window of its own too, never the opener's
  // place (the opener's page and its callbacks would be gone).
  const uint8_t openStat = FOpenFormSet.iOpenStat;
  if (openStat == OSNewWindow || openStat == OSAuto || openStat == OSInTAB) {
    if (params != nullptr) FSubFormParams = intf::IntfPtr<IControlParamsInf>(params);
    if (subWindowEvent) FOnSubWebEventEx = subWindowEvent;
    FbSelfIsPopoutForm = true;
    FOpenFormSet.iOpenStat = OSNewWindow;
    // This window's state is set to OSNewWindow to steer showUrlInNewForm into its new-window
    // branch, while the new window's own record says OSInSelf. If this window's state was
    // OSInSelf, the block is skipped, showUrlInNewForm gives null and the call answers false.
    set.iOpenStat = OSInSelf;
  }
  TMainForm* form = showUrlInNewForm(url, set, FOnSubWebEventEx ? FOnSubWebEventEx : FOnWebEventEx);
  return form != nullptr;
}

bool TMainForm::ShowPageForm(TMyBrowser* opener, const TShowFormRequest& request) {
  // Reuses the window registered under the requested name or makes a new one, then applies form
  // data, title, modality, full screen and automatic close in that order. False means nothing new
  // was shown.
  TOrlath& orlath = GetOrlath();
  IControlParamsInf* params = request.params;
  const auto keepSession = [params] {
    return static_cast<uint8_t>(params != nullptr ? params->GetParamAsInteger("KeepSession", 0) : 0);
  };
  TMainForm* form = nullptr;
  if (!request.name.empty()) {
    WriteLogText("get " + request.name + " in");
    // The registry hands back an untyped window, so the cast holds only while nothing but
    // TMainForm objects are registered by name.
    form = static_cast<TMainForm*>(orlath.GetForm(request.name));
    WriteLogText("get " + request.name + " Out" + NumText(form != nullptr ? form->Handle() : 0));
  }
  if (form != nullptr) {
    if (form->isMinimized()) form->showNormal();
    form->FKeepSession = keepSession();
    form->raise();
    // A window already on the screen cannot be turned into a modal one, so the request fails with
    // a message. A hidden window that kept its session may be reused.
    if (request.modal && form->isVisible()) {
      const std::string text = "模态接口异常：窗口名[" + request.name + "]已存在，请重新命名！";
      WriteLogText(text);
      if (auto dialogs = GetDialogService()) dialogs->ShowError(text, "错误");
      return false;
    }
    form->SetUrl(request.url);
  } else {
    form = CreateWebCoreForm(0, nullptr, request.useIE, params, opener->OnWebEventEx(), request.url);
    if (form == nullptr) return false;
    if (!request.name.empty()) {
      form->FFormName = request.name;
      if (orlath.AppendForm(request.name, form) > 0) {
        WriteLogText("记忆 " + request.name + " 成功 " + NumText(form->Handle()));
        // Set only once the name is registered: OnClosed does not free a window that keeps its
        // session, and the name is the way to find it again.
        form->FKeepSession = keepSession();
      }
    }
  }
  form->SetFormData(request.formData);
  // Unlocked first, so a reused window accepts the new title; a title that is not empty is then
  // locked against later changes. With an empty title the window title can still show through.
  form->FTitleCanChg = true;
  form->SetTitle(request.title);
  if (!request.title.empty()) form->FTitleCanChg = false;
  if (request.modal) {
    if (params != nullptr) params->SetParamValue("StayOnTop", "1");
    QWidget* top = opener->window();
    // OnClosed of the new window undoes both calls and finds the opener through FParentWebForm.
    // Without that field set the opener would stay disabled after the modal window has closed.
    if (top != nullptr) top->setEnabled(false);
    opener->setEnabled(false);
    opener->SetModalFormCallNo(request.callerNo);
    form->FParentWebForm = opener;
    form->FModalByPage = true;
    // A modal window stays above the window it disabled.
    form->SetOwnerWindow(top);
  }
  form->show();
  form->raise();
  form->activateWindow();
  const char* full = params != nullptr ? params->GetParamValue("FullScreen") : nullptr;
  if (full != nullptr && std::string(full) == "1") form->showMaximized();
  if (request.bubble) {
    if (auto* sub = dynamic_cast<TfrmSubBrowser*>(form)) sub->SetAutoCloseTime(request.autoCloseTime);
  }
  return true;
}

bool TMainForm::RelayWebEvent(int32_t id, const std::string& name, std::string& data, const std::string& url) {
  // Passes a page event to the host: id, name and data go into the shared block, WMWebEvent is
  // sent to the caller's window, and the answer is read from the same block into data. False means
  // that no answer came, and data is then unchanged.
  if (!bCanSendEvent) return false;
  WriteLogText("SendEvent url=" + url);
  if (url.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  TShareMem& mem = GetOrlath().VlShareMem();
  // Waits at most 3 seconds for the block. The lock is held until the answer has been read, so
  // other users that take the lock cannot write over the request or the reply.
  if (!mem.OpenMap() || !mem.LockMap(3000)) {
    WriteLogText("SendEvent " + name + " 无法锁定");
    return false;
  }
  struct Unlock {
    TShareMem& m;
    ~Unlock() { m.unLockMap(); }
  } unlock{mem};
  mem.ReSetVlEvent();
  std::memcpy(mem.pData() + TShareMem::kEventIdOffset, &id, sizeof id);
  mem.PutText(TShareMem::kEventNameOffset, name, TShareMem::kEventNameSize);
  mem.PutText(TShareMem::kEventTextOffset, data);
  // Blocks until the host has answered, at most 30 seconds; a timeout and a result of 0 or less
  // both count as failure.
  const auto r = platform::SendMessageTimeout(FOpenFormSet.CallerHd, WMWebEvent, static_cast<uint64_t>(id), id,
                                              std::chrono::seconds(30));
  if (!r.ok() || r.result <= 0) {
    WriteLogText("SendEvent PID=" + NumText(platform::CurrentProcessId()) + " sendmessage 失败:" +
                 NumText(FOpenFormSet.CallerHd));
    return false;
  }
  data = mem.GetText(TShareMem::kEventTextOffset);
  if (platform::SameText(data, "NONEWebBrowserEvent")) {
    // The host says it handles no events, so later calls stop at the first test without touching
    // the shared block.
    bCanSendEvent = false;
    WriteLogText("NONEWebBrowserEvent");
    return true;
  }
  // "OpenState=<0|1|2>" in a parameter list sets how this window opens pages.
  std::istringstream list(data);
  std::string item;
  // "Title=x;OpenState=2" sets the state to 2, because unrelated items are skipped. "OpenState=3"
  // and "OpenState= 1" change nothing, since the value must be exactly one of the three digits.
  while (std::getline(list, item, ';')) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos || !platform::SameText(item.substr(0, eq), "OpenState")) continue;
    const std::string value = item.substr(eq + 1);
    if (value == "0" || value == "1" || value == "2") FOpenFormSet.iOpenStat = static_cast<uint8_t>(value[0] - '0');
  }
  return true;
}

void TMainForm::CreateWebView() {
  // The order matters: the message window needs the view, and the view's id is that window's
  // handle, which is what ExecuteScript sends to.
  auto* view = new TMyBrowser(pnl_Container, FOpenFormSet.bUseIE != 0);
  view->setObjectName(QString("NewWeb_%1").arg(++iTagIdx));
  view->SetRootWindow(this);
  view->SetOnWebEventEx(FOnWebEventEx);
  pnl_Container->layout()->addWidget(view);
  FViewWindows.push_back(std::make_unique<TViewWindow>(view));
  view->SetWebID(static_cast<int32_t>(FViewWindows.back()->Handle()));
  // Plug-ins find the window of a view by its handle (their window verbs).
  setProperty("vlWindowHandle", QVariant::fromValue(static_cast<uint>(FViewWindows.back()->Handle())));
}

TMyBrowser* TMainForm::getCurrentCef() {
  // Answers the first view in the container and creates one if there is none, so for a window
  // other than the main form merely asking can build a view. The second call ends the recursion,
  // since the new view is by then a child of the container.
  for (QObject* child : pnl_Container->children()) {
    if (auto* view = qobject_cast<TMyBrowser*>(child)) return view;
  }
  if (FIsMain) return nullptr;
  CreateWebView();
  return getCurrentCef();
}

platform::WindowHandle TMainForm::WebViewHandle() {
  // Called for its side effect too: getCurrentCef creates the view and with it the entry the loop
  // returns. The main form has no view and answers 0.
  TMyBrowser* view = FIsMain ? nullptr : getCurrentCef();
  for (const auto& w : FViewWindows) {
    if (view != nullptr) return w->Handle();
  }
  return 0;
}

void TMainForm::ApplyRecordChrome() {
  pnlHead->setVisible(FOpenFormSet.bHideHeadBar == 0);
  LayoutButtons();
}

void TMainForm::InitForm(const TOpenNewFormSet& set, TProcWebBrowserEventEx onWebEvent) {
  // Runs for a new window and again for one taken from the pool, so it resets what an earlier use
  // may have left before applying the record. It ends by showing the window even if it is not
  // wanted yet, because the first show is what lets addresses load.
  const TOrlath& orlath = GetOrlath();
  FbIsNoBorder = true;
  FbIsShowdownActive = false;
  if (FormShadow) FormShadow->SetActive(false);
  FbCanPreLoad = false;
  FOpenFormSet = set;
  FCurShowedUrl.clear();
  FFormName.clear();
  // Must be true before the window title is set below, or a title locked by a former page would
  // stay in the head bar.
  FTitleCanChg = true;
  pnlHead->setVisible(true);
  setWindowState(Qt::WindowNoState);
  IModalAppContext = {};
  FRunMode = static_cast<TWebRunMode>(set.RunMode);
  FOnWebEventEx = onWebEvent;
  FuserContext = nullptr;
  FbCanClose = true;
  FSubFormParams = {};
  FOnSubWebEventEx = {};
  FbIsMainForm = false;
  FbSelfIsPopoutForm = false;
  sCallerExePath.clear();
  FbFixed = set.bFixed != 0;
  pnlHead->setVisible(set.bHideHeadBar == 0);
  if (!FIsMain) {
    TMyBrowser* view = getCurrentCef();
    view->SetOnWebEventEx(onWebEvent);
  }
  ApplyFrameStyle("");
  setWindowTitle(QString::fromStdString(orlath.ControlParams.sGlobalTitle));
  // The size first, so that the placement holds for the window as shown;
  // no larger than the work area, so that the window lies within it.
  const QRect work = WorkArea();
  // On a work area 1920 wide a wish of 3000 gives 1920, while 0 keeps the present width. The
  // height follows the same rule.
  if (set.bNeedShow) {
    resize(set.iWidth > 0 ? BoundedLength(static_cast<uint64_t>(set.iWidth), work.width()) : width(),
           set.iHeight > 0 ? BoundedLength(static_cast<uint64_t>(set.iHeight), work.height()) : height());
  }
  if (FRunMode == RMAsPopBubble) {
    static std::mt19937 random(std::random_device{}());
    // Bubbles sit 4 to 8 pixels from the right and bottom edges at random, so several do not cover
    // each other exactly. With a 1920-pixel area and a width of 300, x lies between 1612 and 1616.
    std::uniform_int_distribution<int> r(0, 4);
    move(std::max(work.left(), work.right() + 1 - width() - r(random) - 4),
         std::max(work.top(), work.bottom() + 1 - height() - r(random) - 4));
  } else {
    move(work.left() + (work.width() - width()) / 2, work.top() + (work.height() - height()) / 2);
  }
  // A window that is not wanted yet is shown with no size beyond the left edge instead of being
  // hidden, so its page can load ahead. Its real geometry is saved first, and the move must
  // precede the resize because it uses the width: 628 gives x = -728.
  if (!set.bNeedShow) {
    SaveBoundRect(geometry());
    move(-width() - 100, y());
    resize(0, 0);
  }
  LayoutButtons();
  show();
}

void TMainForm::SetUrl(const std::string& url) {
  FUrl = url;
  // Before the first show the address is only stored and showEvent loads it. Clearing
  // FCurShowedUrl keeps ShowUrl from skipping it as already shown.
  if (FFormShowed) {
    ShowUrl(url);
  } else {
    FCurShowedUrl.clear();
  }
}

void TMainForm::ShowUrl(const std::string& url) {
  TMyBrowser* view = FIsMain ? nullptr : getCurrentCef();
  // A page whose render process ended shows nothing: its address, asked
  // for again, loads again.
  const bool pageEnded = view != nullptr && view->RenderProcessEnded();
  // With FKeepSession 0 or 2 an address already on show is not loaded again, unless its render
  // process has ended. With other values each request loads.
  if (!(FKeepSession != 0 && FKeepSession != 2) && url == FCurShowedUrl && !pageEnded) return;
  FCurShowedUrl = url;
  WriteLogText("FUrl=" + url);
  // An empty address is remembered but not loaded, so the old page stays, and asking for that
  // page's address again loads it anew.
  if (url.empty()) return;
  if (view == nullptr) {
    WriteLogText(" ERROR cefWeb = nil");
    return;
  }
  view->SetCanPreLoad(FbCanPreLoad);
  view->setUrl(url);
}

TMainForm* TMainForm::ForceOpenNewForm(uint32_t callerHandle, bool needShow, uint8_t hideWebBoarder,
                                       int32_t hideActionButton, const std::string& url, bool hideBoard,
                                       bool hideToolBar, bool hideStatusBar, bool hideHeadBar, bool hidePageControl,
                                       bool useIE, TProcWebBrowserEventEx onWebEvent) {
  // Set before the copy is taken, so this field keeps its new value when the record is put back.
  FOpenFormSet.bNeedShow = needShow ? 1 : 0;
  const TOpenNewFormSet saved = FOpenFormSet;
  TMainForm* form = nullptr;
  try {
    // showUrlInNewForm looks at this window's own record to choose its branch, so the record is
    // changed for the duration of the call and restored after success and after an exception.
    FOpenFormSet.iOpenStat = OSNewWindow;
    FOpenFormSet.bHideWebBoarder = hideWebBoarder;
    FOpenFormSet.bHideBoard = hideBoard;
    FOpenFormSet.bHideToolBar = hideToolBar;
    FOpenFormSet.bHideStatusBar = hideStatusBar;
    FOpenFormSet.bHideHeadBar = hideHeadBar;
    FOpenFormSet.bHidePageControl = hidePageControl;
    FOpenFormSet.bHideActionButton = hideActionButton;
    FOpenFormSet.CallerHd = callerHandle;
    FOpenFormSet.bUseIE = useIE;
    form = showUrlInNewForm(url, FOpenFormSet, onWebEvent);
  } catch (...) {
    FOpenFormSet = saved;
    throw;
  }
  FOpenFormSet = saved;
  if (form != nullptr) {
    // The new window was made under OSNewWindow but is to open its own pages the way this window
    // did before the call.
    form->FOpenFormSet.iOpenStat = saved.iOpenStat;
    if (form->FOpenFormSet.bHideHeadBar) form->FOpenFormSet.bHidePageControl = 0;
    form->FOpenFormSet.bHideToolBar = hideToolBar;
    form->FOpenFormSet.bHideBoard = 0;
    form->FOpenFormSet.bHideActionButton = 0;
  }
  return form;
}

TMainForm* TMainForm::showUrlInNewForm(const std::string& url, const TOpenNewFormSet& set,
                                       TProcWebBrowserEventEx onWebEvent) {
  // From another thread the request is sent to the window's own thread and waited for, at most 5
  // minutes. On the right thread this window's open state decides: a new window, this window
  // itself, or null.
  if (std::this_thread::get_id() != FCurrentThreadID) {
    // Windows are made on their own thread only.
    TOpenNewFormSet copy = set;
    // url and copy are passed by address and stay alive only because the send blocks until the
    // other side has answered.
    const auto r = platform::SendMessageTimeout(Handle(), WMOpenInNewForm, reinterpret_cast<uint64_t>(url.c_str()),
                                                reinterpret_cast<int64_t>(&copy), std::chrono::minutes(5));
    if (!r.ok() || r.result == -1) return nullptr;
    // The answer is a window number, looked up in the registry, so a window that has closed in the
    // meantime gives null instead of a dangling pointer.
    TMainForm* found = TMainForm::MainForm(false) ? TMainForm::MainForm(false)->FindByNumber(
                                                         static_cast<uint32_t>(r.result))
                                                  : nullptr;
    return found;
  }
  const TOrlath& orlath = GetOrlath();
  if (FOpenFormSet.iOpenStat == OSNewWindow) {
    TMainForm* form = nullptr;
    // OpenInNewWindow sets these parameters for the length of one call; the factory then builds
    // the window from them instead of from set.
    if (FSubFormParams) {
      form = CreateWebCoreForm(0, FuserContext, false, FSubFormParams.get(), onWebEvent, url);
      form->FRunMode = RMAsAppForm;
      form->show();
      // A window not meant to be seen is shown once and hidden at once; full screen is considered
      // only for a visible one.
      if (!form->FOpenFormSet.bNeedShow) form->hide();
      else if (orlath.ControlParams.FormParam.SubFormFullScreen) form->showMaximized();
    } else {
      auto* sub = new TfrmSubBrowser(set, onWebEvent);
      form = sub;
      sub->FbSelfIsPopoutForm = FbSelfIsPopoutForm;
      if (orlath.ControlParams.bInSubProc) sub->FRunMode = RMMutiProcInc;
      std::string address = url;
      // In the classroom setup a local loading page that carries the address is opened first;
      // without a template the address itself is used.
      if (orlath.ControlParams.gUserVoreltaClassRoom) {
        const std::string stamp =
            QDateTime::currentDateTime().toString("yyyyMMddHHmmsszzz").toStdString();
        const fs::path page = MakeLoadingPage(GetLibraryFolder(), url, stamp);
        if (!page.empty()) address = "file://" + page.string();
      }
      sub->SetUrl(address);
      sub->setWindowTitle(QString::fromStdString(orlath.ControlParams.sGlobalTitle));
      sub->show();
      if (!sub->FOpenFormSet.bNeedShow) sub->hide();
    }
    ApplyFrameStyle("");
    return form;
  }
  if (FOpenFormSet.iOpenStat == OSInTAB) {
    // There is no tab control, so opening "in a tab" replaces the page of this very window.
    SetUrl(url);
    return this;
  }
  return nullptr;
}

bool TMainForm::ExecuteScript(platform::WindowHandle webId, const std::string& script) {
  WriteLogText("Fscript=" + script);
  if (script.empty()) return false;
  // The script goes over as an address, which TViewWindow follows only for senders in the same
  // process; the blocking send keeps the text alive meanwhile.
  const auto r = platform::SendMessageTimeout(webId, WMExecuteScript, reinterpret_cast<uint64_t>(script.c_str()), 1,
                                              std::chrono::seconds(10));
  if (r.ok() && r.result == 100) return true;
  // The named view did not confirm within 10 seconds, so the script is given to this window's own
  // view. The result stays false, as true means only that the named view took it.
  TMyBrowser* view = FIsMain ? nullptr : getCurrentCef();
  if (view == nullptr) {
    WriteLogText("x1 ERROR cefWeb = nil");
    return false;
  }
  view->ExcuteScript(script);
  return false;
}

std::string TMainForm::RunScript(const std::string& script) {
  // Compiles and runs the script in a fresh host and returns the error text; empty means success.
  // That is why a failure without a message gets a fixed text, and why exceptions are turned into
  // one.
  try {
    pascalscript::TPSScriptMgnt host(nullptr, nullptr);
    host.SetScript({script});
    if (!host.Compile()) {
      WriteLogText("RunScript 编译脚本异常：" + host.sMessage() + " -> " + script);
      return host.sMessage().empty() ? "compile error" : host.sMessage();
    }
    if (!host.Execute()) {
      WriteLogText("RunScript 执行脚本异常：" + host.sMessage() + " -> " + script);
      return host.sMessage().empty() ? "run error" : host.sMessage();
    }
  } catch (const std::exception& e) {
    WriteLogText(std::string("RunScript 执行脚本异常：") + e.what() + " -> " + script);
    return e.what();
  }
  return {};
}

void TMainForm::SaveBoundRect(const QRect& rect) {
  FSaveRect = rect;
  if (TMyBrowser* view = FIsMain ? nullptr : getCurrentCef()) {
    // The view keeps its size while the window is shrunk to nothing.
    pnl_Container->layout()->removeWidget(view);
    view->setGeometry(0, 0, rect.width(), rect.height());
  }
}

void TMainForm::RestoreBounds() {
  // Without a usable saved rectangle nothing happens. The view goes back into the layout only if
  // it was taken out, so repeated calls do not add it twice.
  if (FSaveRect.width() > 0 && FSaveRect.height() > 0) {
    setGeometry(FSaveRect);
    if (TMyBrowser* view = FIsMain ? nullptr : getCurrentCef()) {
      if (pnl_Container->layout()->indexOf(view) < 0) pnl_Container->layout()->addWidget(view);
    }
  }
}

void TMainForm::SetTitle(const std::string& text) {
  if (FTitleCanChg) lblTitle->setText(QString::fromStdString(text)), lblTitle->adjustSize();
}

std::string TMainForm::GetTitle() const { return lblTitle->text().toStdString(); }

void TMainForm::ApplyFrameStyle(const std::string& code) {
  TOrlath& orlath = GetOrlath();
  // The given code wins, then the one used last, then the default. The choice is written back to
  // the shared parameters, so a code given for one window also becomes the fallback of the others.
  std::string use = !code.empty() ? code : orlath.ControlParams.gsFrameCode;
  if (use.empty()) use = kDefaultFrameCode;
  orlath.ControlParams.gsFrameCode = use;
  // The frame's style: read, kept with the window, not applied.
  FFrameStyle = ReadFrameStyle(GetLibraryFolder(), use);
}

bool TMainForm::IsEmbedded() const {
  // In a sub-process every window counts as embedded unless it is a pop-out. RMSingleProcInc
  // counts as embedded even then.
  return (GetOrlath().ControlParams.bInSubProc && !FbSelfIsPopoutForm) || FRunMode == RMSingleProcInc;
}

int32_t TMainForm::ShowModal() {
  // Reset first, so a window closed without a choice answers 0. The local event loop is ended by
  // closeEvent, or by the window's destruction, in which case the answer is 0 as well.
  FModalResult = 0;
  setWindowModality(Qt::ApplicationModal);
  show();
  // The loop runs events: the window may be freed while it is shown (the
  // close message's at-once word). Its loop then ends, without a result.
  QPointer<TMainForm> self(this);
  QEventLoop loop;
  FModalLoop = &loop;
  connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
  loop.exec();
  if (!self) return 0;
  // The loop is a local object; a pointer left behind would make a later close call into a dead
  // one.
  FModalLoop = nullptr;
  setWindowModality(Qt::NonModal);
  return FModalResult;
}

void TMainForm::SetOwnerWindow(QWidget* owner) {
  QWidget* top = owner != nullptr ? owner->window() : nullptr;
  // A window cannot stand above itself; such a request counts as no owner.
  if (top == this) top = nullptr;
  FOwnerWindow = top;
  // Remembers that an owner was asked for even after that owner is gone, so StandingOwner can fall
  // back to the application's main window.
  FOwnerWanted = top != nullptr;
  // Forces the native window into being; before that windowHandle() can be null, and neither the
  // watch nor the transient parent could be set.
  winId();
  if (top != nullptr) top->winId();
  WatchNativeWindow();
  // Qt keeps its own note of the owner too; the window manager learns it
  // from WriteOwner.
  if (windowHandle() != nullptr) windowHandle()->setTransientParent(top != nullptr ? top->windowHandle() : nullptr);
  // For a hidden window the watcher writes the owner once the window is mapped.
  if (isVisible()) WriteOwner();
}

void TMainForm::setVisible(bool visible) {
  // Only a real change of visibility on X11 matters here, and internalWinId() asks for the native
  // window without creating one.
  if (visible != isVisible() && internalWinId() != 0 && QGuiApplication::platformName() == "xcb") {
    const auto window = static_cast<platform::x11::XWindow>(internalWinId());
    if (!visible) {
      // The user may have restored or minimised the window through the
      // window manager a moment ago, and this program may not have read
      // that yet: the window system's word is taken before the window
      // goes, while it still has one.
      const platform::x11::ManagedState state = platform::x11::WindowManagedState(window);
      const bool iconic = state == platform::x11::ManagedState::Iconic;
      // Only the minimised bit is corrected: iconic on the screen but normal in Qt sets it, the
      // reverse clears it, and a maximised state survives.
      if (state != platform::x11::ManagedState::Unmanaged && iconic != isMinimized()) {
        setWindowState(iconic ? windowState() | Qt::WindowMinimized : windowState() & ~Qt::WindowMinimized);
      }
    } else {
      // Qt asks for an iconic mapping once it minimised the window itself
      // and keeps asking after the window manager restored it: the mapping
      // asks for the state the window has now.
      platform::x11::SetInitialState(window, isMinimized());
    }
  }
  QWidget::setVisible(visible);
}

void TMainForm::WatchNativeWindow() {
  QWindow* window = windowHandle();
  // One connection per native window; Qt can replace that window, and WinIdChange then brings the
  // control here again.
  if (window == nullptr || window == FWatchedWindow) return;
  FWatchedWindow = window;
  // Qt maps the window right after this signal, and mapping it takes the
  // owner away: it is written again once the mapping is done.
  connect(
      window, &QWindow::visibleChanged, this,
      [this](bool visible) {
        if (visible) {
          // Mapping dropped the owner, so the note of it is wrong until WriteOwner has run again.
          FOwnerWritten = false;
          if (FOwnerWanted) WriteOwner();
        }
        // The windows this one stands above: the window manager dropped
        // them with it, or takes them again now that it is mapped (and
        // they come up above it then).
        OwnersAgain(visible ? this : nullptr);
      },
      Qt::QueuedConnection);
}

bool TMainForm::event(QEvent* event) {
  if (event->type() == QEvent::WinIdChange) {
    // A new native window (Qt makes one when the surface a window needs
    // changes): watched, and named again by the windows it owns.
    WatchNativeWindow();
    OwnersAgain();
  }
  return QWidget::event(event);
}

void TMainForm::WriteOwner() {
  // Qt names a transient parent to the window manager only for dialog-like
  // windows: the owner goes on the native window here.
  if (!isVisible() || QGuiApplication::platformName() != "xcb") return;
  QWidget* owner = StandingOwner();
  if (owner == nullptr && !FOwnerWritten) return;  // Qt's word stands
  const auto window = static_cast<platform::x11::XWindow>(winId());
  // 0 takes back an owner written earlier; this is reached without an owner only if one had been
  // written.
  const auto ownerWindow = owner != nullptr ? static_cast<platform::x11::XWindow>(owner->winId()) : 0;
  if (!platform::x11::SetTransientFor(window, ownerWindow)) {
    WriteLogText("TMainForm.WriteOwner: the window system took no owner for " + NumText(Handle()));
  }
  FOwnerWritten = owner != nullptr;
}

QWidget* TMainForm::StandingOwner() const {
  QWidget* owner = FOwnerWindow.data();
  // The window's own owner counts while it is visible. If it is hidden or gone, a window that
  // wanted one stands above the visible main window instead, but not above itself.
  if (owner != nullptr && owner->isVisible()) return owner;
  if (!FOwnerWanted) return nullptr;
  QWidget* appMain = TfrmSubBrowser::AppMainForm();
  return appMain != nullptr && appMain != this && appMain->isVisible() ? appMain : nullptr;
}

void TMainForm::OwnersAgain(TMainForm* shown) {
  TMainForm* registry = MainForm(false);
  if (registry == nullptr) return;
  for (TMainForm* form : registry->Forms()) {
    // Windows that only still have an owner written are included, so that WriteOwner can remove
    // it.
    if (!form->FOwnerWanted && !form->FOwnerWritten) continue;
    // Queued with the window as context, so the call is dropped if that window is destroyed before
    // its turn.
    QMetaObject::invokeMethod(form, [form] { form->WriteOwner(); }, Qt::QueuedConnection);
  }
  // Queued after the owners above: the window manager knows them when the
  // raises reach it.
  if (shown != nullptr) {
    QMetaObject::invokeMethod(shown, [shown] { RaiseOwnedWindows(shown); }, Qt::QueuedConnection);
  }
}

void TMainForm::RaiseOwnedWindows(TMainForm* owner) {
  TMainForm* registry = MainForm(false);
  if (registry == nullptr || !owner->isVisible() || QGuiApplication::platformName() != "xcb") return;
  const std::vector<TMainForm*> forms = registry->Forms();
  // Level by level: first the windows standing above `owner`, then those
  // standing above them; a window is raised once.
  std::vector<const QWidget*> owners{owner};
  // Starting with the owner itself and noting each raised window ends the search even if windows
  // own each other in a circle.
  std::vector<const TMainForm*> raised{owner};
  // If B stands above A and C above B, the first round raises B and the second raises C over it.
  // The third finds nothing, and the empty level ends the loop.
  while (!owners.empty()) {
    std::vector<const QWidget*> next;
    for (TMainForm* form : forms) {
      if (!form->FOwnerWritten || !form->isVisible()) continue;
      if (std::find(raised.begin(), raised.end(), form) != raised.end()) continue;
      if (std::find(owners.begin(), owners.end(), form->StandingOwner()) == owners.end()) continue;
      platform::x11::RaiseWindow(static_cast<platform::x11::XWindow>(form->winId()));
      raised.push_back(form);
      next.push_back(form);
    }
    owners = std::move(next);
  }
}

void TMainForm::PostModalResult(int32_t result) {
  // The result is widened with its sign, so -1 survives the trip through the unsigned wParam and
  // the cast back to 32 bits in HandleMessage.
  platform::PostMessage(FCreatedHandle, WMSetModalResult, static_cast<uint64_t>(static_cast<int64_t>(result)), 0);
}

void TMainForm::SetModalResult(int32_t result) {
  FModalResult = result;
  // Only a result other than 0 closes a window under ShowModal; otherwise the value is just
  // stored.
  if (FModalLoop != nullptr && result != 0) {
    FbCanClose = true;
    close();
  }
}

void TMainForm::LayoutButtons() {
  const TTitleButtons b =
      LayoutTitleButtons(width(), btnClose->width(), FOpenFormSet.bHideActionButton, isMaximized());
  auto place = [](QToolButton* button, int left) {
    // A negative position hides the button and leaves its old place untouched.
    button->setVisible(left >= 0);
    if (left >= 0) button->move(left, button->y());
  };
  place(btnClose, b.close);
  place(btnResize, b.resize);
  place(btnMax, b.max);
  place(btnMin, b.min);
}

void TMainForm::MinWindow() {
  // An embedded window belongs to its host's layout and is not minimised on its own.
  if (IsEmbedded()) return;
  if (FbIsMainForm) {
    showMinimized();
    return;
  }
  FbIsNoBorder = true;
  // Read before minimising, since the state change runs changeEvent. FbIsShowdownActive then tells
  // that method to switch the shadow back on when the window is restored.
  const bool shadowWasOn = FormShadow && FormShadow->FActive();
  showMinimized();
  FbIsShowdownActive = shadowWasOn;
  if (FormShadow) FormShadow->SetActive(false);
}

void TMainForm::FitMaximized(int step) {
  // The window system keeps a maximised window on the work area. Setting its
  // bounds here would end the maximised state and lose the normal bounds the
  // window returns to, so only the chrome follows the new size.
  static_cast<void>(step);
  // Keeps resizeEvent from laying out the buttons a second time while this runs.
  FbHandResizeing = true;
  LayoutButtons();
  if (pnlHead->isVisible()) pnlHead->update();
  update();
  FbHandResizeing = false;
}

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (FIsMain) return;
  FFormShowed = true;
  if (FOpenFormSet.CallerHd != 0) {
    // The host may declare this window a pop-out by answering 1 within 2 seconds. That changes
    // IsEmbedded(), so it must be settled before the grips and the shadow below ask for it.
    const auto r = platform::SendMessageTimeout(FOpenFormSet.CallerHd, WMQueryPopout, Handle(), Handle(),
                                                std::chrono::seconds(2));
    if (r.ok() && r.result == 1) FbSelfIsPopoutForm = true;
  }
  LayoutButtons();
  LayoutSizeGrips();
  if (!IsEmbedded() && FRunMode != RMAsPopBubble) {
    // Made on the first show and reused later; embedded windows and bubbles get none.
    if (FormShadow == nullptr) {
      FormShadow = new widgets::TFormShadow(nullptr, widgets::TFormShadow::FrameworkOptions());
      FormShadow->SetParentForm(this);
    }
    FormShadow->SetActive(true);
    FbIsShowdownActive = true;
  }
  if (getCurrentCef() == nullptr) WriteLogText("ERR TMainForm.FormShow not Create");
  // The address from the parameters goes before the one given to SetUrl. A repeated show normally
  // loads nothing, because ShowUrl skips an address already on show.
  ShowUrl(FParamsUrl.empty() ? FUrl : FParamsUrl);
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayoutSizeGrips();
  if (FbHandResizeing || FIsMain) return;
  LayoutButtons();
}

void TMainForm::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && !FIsMain) {
    // Restoring from minimised brings back the shadow that MinWindow switched off.
    if (!isMinimized() && FbIsShowdownActive && FormShadow && !FormShadow->FActive()) {
      FormShadow->SetActive(true);
      platform::SendMessageTimeout(FormShadow->Handle(), widgets::TFormShadow::kResetMessage, 0, 0,
                                   std::chrono::seconds(2));
    }
    LayoutButtons();
    LayoutSizeGrips();
    // Posted to itself, so the chrome is fitted after the state change is complete; the handler
    // checks again whether the window is still maximised.
    if (isMaximized()) platform::PostMessage(Handle(), WMFitMaximized, 1, 1);
  } else if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
    FormActivate();
  }
}

void TMainForm::FormActivate() { WriteLogText("TMainForm.FormActivate " + NumText(Handle())); }


QRect TMainForm::EdgeFrame() const { return QRect(mapToGlobal(QPoint(0, 0)), size()); }

bool TMainForm::StartEdgeResize(const QPoint& global) {
  // Without a native window nothing can be dragged, and a maximised or full-screen window has no
  // border to pull.
  if (windowHandle() == nullptr || isMaximized() || isFullScreen()) return false;
  const Qt::Edges edges = EdgesOf(BorderHitTest(EdgeFrame(), global.x(), global.y(), FbFixed));
  if (!edges) return false;
  ++FSizeDrags;
  windowHandle()->startSystemResize(edges);
  return true;
}

void TMainForm::LayoutSizeGrips() {
  if (FSizeGrips[0] == nullptr) return;
  // The bands of BorderHitTest: six pixels on the left and top, five on
  // the right and bottom.
  const bool on = !FIsMain && !IsEmbedded() && !FbFixed && !isMaximized() && !isFullScreen();
  const int w = width(), h = height();
  // In a 628x400 window the right band starts at x 623 and is 5 wide. The strips overlap in the
  // corners, which does no harm because the code under the mouse is worked out from its position.
  const QRect bands[4] = {QRect(0, 0, 6, h), QRect(0, 0, w, 6), QRect(w - 5, 0, 5, h), QRect(0, h - 5, w, 5)};
  for (int i = 0; i < 4; ++i) {
    FSizeGrips[i]->setGeometry(bands[i]);
    FSizeGrips[i]->setVisible(on);
    // Raised on each layout, because a web view added later would otherwise lie on top and take
    // the mouse.
    if (on) FSizeGrips[i]->raise();
  }
}

void TMainForm::mousePressEvent(QMouseEvent* event) {
  // Borderless sizing: the band along the edges hands the drag to the
  // window system.
  if (event->button() == Qt::LeftButton && StartEdgeResize(event->globalPosition().toPoint())) return;
  QWidget::mousePressEvent(event);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lblTitle) {
    if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
        !FbFixed) {
      // The drag starts once the cursor moves with the button held; a
      // click (or the first click of a double click) moves nothing.
      // A press while the last press's polling still runs restarts its
      // look from here: one poll at a time.
      FDragFrom = QCursor::pos();
      if (!FDragPolling) {
        FDragPolling = true;
        platform::PostMessage(Handle(), WMDragMove, static_cast<uint64_t>(FDragFrom.x()), FDragFrom.y());
      }
      return true;
    }
    // A double click maximises or restores only where one of the two buttons is offered, so a
    // window without them cannot be resized this way.
    if (event->type() == QEvent::MouseButtonDblClick && (btnResize->isVisible() || btnMax->isVisible())) {
      isMaximized() ? showNormal() : showMaximized();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

bool TMainForm::CloseQuery() { return true; }

void TMainForm::OnClosed() {}

void TMainForm::closeEvent(QCloseEvent* event) {
  // Closing the main form ends the whole process, whatever windows are still open.
  if (FIsMain) {
    event->accept();
    SaveCacheAndEnd();
    return;
  }
  // CloseQuery must come first: it can return false after this window has been freed, and the
  // short circuit then keeps FbCanClose from being read.
  if (!CloseQuery() || !FbCanClose) {
    event->ignore();
    return;
  }
  event->accept();
  // quit() only marks the loop; ShowModal goes on after this handler has returned, so OnClosed
  // still runs before it.
  if (FModalLoop != nullptr) FModalLoop->quit();
  OnClosed();
}

// ---- the registry ----

void TMainForm::OnSubFormLive(bool isCreate, TMainForm* form) {
  bool last = false;
  {
    std::lock_guard guard(csObj);
    if (isCreate) {
      lstForms.push_back(form);
    } else {
      lstForms.erase(std::remove(lstForms.begin(), lstForms.end(), form), lstForms.end());
      // The process lives on while a window is open or a host is registered. The decision is taken
      // under the lock but carried out after it, so saving the cache and ending do not hold up the
      // registry.
      last = lstForms.empty() && lstProcList.empty();
    }
  }
  if (last && !GetOrlath().ControlParams.bIsPreRun) SaveCacheAndEnd();
}

std::vector<TMainForm*> TMainForm::Forms() const {
  // Returns a copy, so callers can walk it without the lock while windows come and go; a pointer
  // in it does not keep its window alive.
  std::lock_guard guard(csObj);
  return lstForms;
}

bool TMainForm::IsRegistered(const TMainForm* form) const {
  std::lock_guard guard(csObj);
  return std::find(lstForms.begin(), lstForms.end(), form) != lstForms.end();
}

TMainForm* TMainForm::FindByNumber(uint32_t number) const {
  std::lock_guard guard(csObj);
  for (TMainForm* f : lstForms) {
    if (f->FNumber == number) return f;
  }
  return nullptr;
}

TMainForm* TMainForm::FindByHandle(platform::WindowHandle handle) const {
  std::lock_guard guard(csObj);
  for (TMainForm* f : lstForms) {
    // Both the creation handle and the present one are compared; for a window whose message window
    // is gone, only the first can match.
    if (f->FCreatedHandle == handle || f->Handle() == handle) return f;
  }
  return nullptr;
}

bool TMainForm::RegisterParentProc(TProcInfo& info) {
  {
    std::lock_guard guard(csObj);
    // The host's data is stored before the same record is filled with this process's id and handle
    // as the reply; the other way round the registry would hold this process.
    lstProcList.push_back(info);
  }
  info.ProcId = static_cast<int32_t>(platform::CurrentProcessId());
  info.ProcHd = static_cast<int32_t>(Handle());
  return true;
}

void TMainForm::ForgetParentProcs() {
  std::lock_guard guard(csObj);
  // With the list empty, the end of the last window is enough to end the process.
  lstProcList.clear();
}

size_t TMainForm::ParentProcCount() const {
  std::lock_guard guard(csObj);
  return lstProcList.size();
}

// ---- messages ----

int64_t TMainForm::HandleMessage(const platform::WindowMessage& msg) {
  // Receives requests from this process and from others. Messages whose parameters are addresses
  // are answered with 0 when they come from another process, and unknown messages likewise.
  switch (msg.message) {
    case platform::WM_COPYDATA:
      return msg.dwData == kCopyDataOpenUrl ? CopyDataOpenUrl(msg) : 0;
    case WMOpenInNewForm: {
      // Addresses of this process only.
      if (!FromThisProcess(msg) || msg.wParam == 0 || msg.lParam == 0) return 0;
      const std::string url(reinterpret_cast<const char*>(msg.wParam));
      const auto* set = reinterpret_cast<const TOpenNewFormSet*>(msg.lParam);
      // The receiving side of showUrlInNewForm: now on the window's own thread, the second call
      // opens the window directly. The number goes back, or -1 if none was opened.
      TMainForm* form = showUrlInNewForm(url, *set, FOnSubWebEventEx ? FOnSubWebEventEx : FOnWebEventEx);
      return form ? static_cast<int64_t>(form->Number()) : -1;
    }
    case WMClearClassroomTemp:
      if (GetOrlath().ControlParams.gUserVoreltaClassRoom) DeleteFolderTree(fs::path(GetLibraryFolder()) / "Temp");
      return 0;
    case WMSetWebFocuse:
      WriteLogText("WMSetWebFocuse " + NumText(Handle()));
      if (TMyBrowser* view = FIsMain ? nullptr : getCurrentCef()) view->setFocus();
      return 0;
    case WMGetWebID:
      return WebViewHandle();
    case WMShowForm:
      // 1 shows the window and returns at once; any other value runs it modally, and the sender
      // waits for the modal result.
      if (msg.wParam == 1) {
        RestoreBounds();
        show();
        if (FbIsMainForm && GetOrlath().ControlParams.FormParam.FullScreen) showMaximized();
        return 0;
      }
      return ShowModal();
    case WMSetFormSize: {
      // Any program may send this: a size beyond the available area of the
      // window's screen is cut to it, and the window moves into that area.
      const QRect area = screen() != nullptr ? screen()->availableGeometry() : WorkArea();
      const bool cutWidth = msg.wParam > static_cast<uint64_t>(area.width());
      const bool cutHeight = msg.lParam > area.height();
      // On an area of 1920x1080 a request for 5000x600 gives 1920x600 and moves the window to the
      // left edge, leaving y as it was. A 0, or a negative height, keeps the present size.
      resize(msg.wParam != 0 ? BoundedLength(msg.wParam, area.width()) : width(),
             msg.lParam > 0 ? BoundedLength(static_cast<uint64_t>(msg.lParam), area.height()) : height());
      if (cutWidth || cutHeight) move(cutWidth ? area.left() : x(), cutHeight ? area.top() : y());
      return 0;
    }
    case WMPingForm:
      return 100;
    case WMOpenNewBrowser:
      return OpenNewBrowserMessage(msg);
    case WMCloseForm:
      return CloseFormMessage(msg);
    case WMShowHideForm:
      // 2 hides the window and parks it beyond the left edge; other values bring back the saved
      // bounds and show it.
      if (msg.wParam == 2) {
        hide();
        move(-width() - 100, y());
      } else {
        RestoreBounds();
        show();
      }
      return 0;
    case WMOpenUrl:
      return OpenUrlMessage(msg);
    case WMRegisterParentProc: {
      // A handshake through shared memory: the host's record is read, registered and replaced by
      // this process's, and the event is signalled last, when the reply is complete. wParam 2
      // picks the pre-run block.
      TShareMem& mem = msg.wParam == 2 ? GetOrlath().VlPreRunProcMem() : GetOrlath().VlShareMem();
      if (!mem.OpenMap()) return 0;
      TProcInfo info;
      std::memcpy(&info, mem.pData(), sizeof info);
      RegisterParentProc(info);
      std::memcpy(mem.pData(), &info, sizeof info);
      mem.SetVlEvent();
      return FOpenFormSet.bUseIE ? 200 : 100;
    }
    case WMSetConfigType: {
      WriteLogText("self=" + NumText(FNumber) + "  TConfigType=" + NumText(static_cast<int64_t>(msg.wParam)) +
                   " CTHidePageControl = ;" + NumText(msg.lParam));
      // Only the low byte of each parameter counts: wParam 1 with lParam 0x102 sets the open state
      // to 2.
      const auto value = static_cast<uint8_t>(msg.lParam & 0xFF);
      switch (msg.wParam & 0xFF) {
        case 1: FOpenFormSet.iOpenStat = value; break;
        case 2: FOpenFormSet.bHideToolBar = value; break;
        case 3: FOpenFormSet.bHidePageControl = value; break;
        default: break;
      }
      return 100;
    }
    case WMFitMaximized:
      // The message was posted, so the window may have left the maximised state since.
      if (isMaximized()) FitMaximized(static_cast<int>(msg.wParam));
      return 0;
    case WMLayoutButtons:
      LayoutButtons();
      return 0;
    case WMCloseWebView:
      if (!IsEmbedded() && FromThisProcess(msg)) {
        for (QObject* child : pnl_Container->children()) {
          // The value is compared with the children's addresses and not followed, so a view that
          // is already gone matches nothing.
          if (reinterpret_cast<uint64_t>(child) == msg.wParam) qobject_cast<TMyBrowser*>(child)->SendWindowCloseEvent();
        }
      }
      return 0;
    case WMSetModalResult:
      SetModalResult(static_cast<int32_t>(msg.wParam));
      return 0;
    case WMRunScript: {
      if (!FromThisProcess(msg) || msg.wParam == 0) return 0;
      const std::string error = RunScript(reinterpret_cast<const char*>(msg.wParam));
      if (error.empty()) return 100;
      if (msg.lParam != 0) {
        // The sender's buffer must hold kRunScriptErrorSize bytes. Longer errors are cut before a
        // whole UTF-8 character, with room for the NUL.
        size_t n = std::min(error.size(), kRunScriptErrorSize - 1);
        while (n > 0 && n < error.size() && (static_cast<unsigned char>(error[n]) & 0xC0) == 0x80) --n;
        char* out = reinterpret_cast<char*>(msg.lParam);
        std::memcpy(out, error.data(), n);
        out[n] = '\0';
      }
      return -100;
    }
    case WMDragMove:
      if (FromThisProcess(msg)) DragMoveStep();
      return 0;
    case WMAutoTest:
      if (FromThisProcess(msg)) AutoTestPass();
      return 0;
    case wmBringFront:
      return 0;
    default:
      return 0;
  }
}

void TMainForm::DragMoveStep() {
  ++FDragPolls;
  // Cleared at once, so when the button has been released the poll ends here and the next press
  // can start a new one.
  FDragPolling = false;
  if ((QGuiApplication::mouseButtons() & Qt::LeftButton) == 0) return;
  if (QCursor::pos() == FDragFrom) {
    // Not moved yet: look again in a millisecond, the loop serving the
    // window meanwhile.
    FDragPolling = true;
    QTimer::singleShot(1, this, [this] {
      platform::PostMessage(Handle(), WMDragMove, static_cast<uint64_t>(FDragFrom.x()), FDragFrom.y());
    });
    return;
  }
  ++FTitleDrags;
  // From here the window system carries the drag, so no further poll is set up.
  if (QWindow* window = windowHandle(); window == nullptr || !window->startSystemMove()) {
    WriteLogText("TMainForm.DragMove: the window system moves no window");
  }
}

void TMainForm::AutoTestPass() {
  const int32_t total = GetOrlath().ControlParams.Browser.AutoTestCnt;
  // Runs only with logging on and a positive test count.
  if (!LogEnabled() || total <= 0) return;
  // With a count of 3 the first two passes open a window at 2 and 1, and the third reaches 0 and
  // asks. Retry starts again at 3, ignore goes on with 2000, and abort opens nothing; a pass after
  // that asks again.
  if (--iTestCloseCnt <= 0) {
    // The question runs events: the window may be freed while it asks.
    QPointer<TMainForm> self(this);
    const int32_t answer = GetWindowServices()->AskAbortRetryIgnore("测试完毕，请选择？", "注意");
    if (!self) return;
    switch (answer) {
      case IWindowServices::kAnswerAbort: iTestCloseCnt = 0; break;
      case IWindowServices::kAnswerRetry: iTestCloseCnt = total; break;
      case IWindowServices::kAnswerIgnore: iTestCloseCnt = 2000; break;
      default: break;
    }
  }
  if (iTestCloseCnt <= 0) return;
  WriteLogText("第:" + NumText(iTestCloseCnt) + "/" + NumText(total) + "次测试");
  SweepStandbyPool();
  try {
    TMainForm* form = CreateWebCoreForm(0, nullptr, false, nullptr, FOnWebEventEx, TMyBrowser::LastAddress());
    // The new window was made shrunk and off the screen, so its saved bounds have to come back
    // before it can be seen.
    form->RestoreBounds();
    form->show();
  } catch (const std::exception& e) {
    WriteLogText(std::string("ERR TMainForm.WMAutoTest ") + e.what());
  }
}

int64_t TMainForm::OpenUrlMessage(const platform::WindowMessage& msg) {
  // lParam selects the form of the request: 10 is an address in this process's memory, 1 a page
  // address in the shared block, 2 a script in the shared block.
  if (msg.lParam == 10) {
    if (!FromThisProcess(msg)) return 0;
    SetUrl(msg.wParam ? reinterpret_cast<const char*>(msg.wParam) : "");
    return 100;
  }
  TShareMem& mem = GetOrlath().VlShareMem();
  if (!mem.OpenMap()) return 100;
  const auto* base = mem.pData();
  // The text ends at its NUL or at the end of the block.
  auto readUtf16 = [&](size_t offset) {
    const size_t limit = (TShareMem::kBlockSize - offset) / 2;
    std::u16string text;
    for (size_t i = 0; i < limit; ++i) {
      char16_t c;
      // Copied byte-wise, because the block is raw memory and the text may start at any offset.
      std::memcpy(&c, base + offset + i * 2, 2);
      if (c == 0) break;
      text.push_back(c);
    }
    return text;
  };
  if (msg.lParam == 1) {
    const std::u16string text = readUtf16(0);
    const std::string url = platform::Utf16ToUtf8(text);
    WriteLogText("WMOpenUrl = " + url);
    // Signalled only after the text has been copied out, since whoever waits for the event may
    // then write the block anew.
    mem.SetVlEvent();
    // wParam is the length the sender counted, in UTF-16 units, so a character outside the basic
    // plane counts as 2. If it differs, the block does not hold the sender's text; nothing is
    // loaded and the answer is 200.
    if (text.size() == msg.wParam) {
      SetUrl(url);
      ApplyFrameStyle("");
      return 100;
    }
    WriteLogText("WMOpenUrl ERROR= " + NumText(static_cast<int64_t>(text.size())) + "<>" +
                 NumText(static_cast<int64_t>(msg.wParam)));
    return 200;
  }
  if (msg.lParam == 2) {
    int32_t webId;
    // The first 4 bytes name the view and the script follows from offset 4.
    std::memcpy(&webId, base, 4);
    const std::u16string text = readUtf16(4);
    mem.SetVlEvent();
    if (text.size() == msg.wParam) {
      ExecuteScript(static_cast<platform::WindowHandle>(webId), platform::Utf16ToUtf8(text));
      return 100;
    }
    WriteLogText("WMOpenUrl sScript ERROR= " + NumText(static_cast<int64_t>(text.size())) + "<>" +
                 NumText(static_cast<int64_t>(msg.wParam)));
    return 200;
  }
  return 100;
}

int64_t TMainForm::OpenNewBrowserMessage(const platform::WindowMessage& msg) {
  // Opens a window for another program from the record in the shared block and writes the new
  // handles and number back into it. The page is loaded last, after the caller has been signalled,
  // so the caller does not wait for it.
  TShareMem& mem = GetOrlath().VlShareMem();
  if (!mem.OpenMap()) return -1;
  TOpenNewFormSet set;
  std::memcpy(&set, mem.pData(), sizeof set);
  if (set.bHidePageControl && set.iOpenStat == OSInTAB) set.iOpenStat = OSInSelf;
  const std::string url = FormSetUrl(set);
  WriteLogText("self=" + NumText(FNumber) + "  OpenNewBrowswer  pdata.bHidePageControl = " +
               NumText(set.bHidePageControl) + " pdata.bHideToolBar=" + NumText(set.bHideToolBar));
  const bool savedPopout = FbSelfIsPopoutForm;
  // showUrlInNewForm copies this flag from the opener to the new window, so it is set for the
  // length of the call and put back afterwards, also after an exception.
  FbSelfIsPopoutForm = msg.wParam == 2;
  TMainForm* form = nullptr;
  try {
    form = ForceOpenNewForm(set.CallerHd, set.bNeedShow, set.bHideWebBoarder, set.bHideActionButton, "",
                            set.bHideBoard, set.bHideToolBar, set.bHideStatusBar, set.bHideHeadBar,
                            set.bHidePageControl, set.bUseIE, FOnWebEventEx);
  } catch (...) {
    FbSelfIsPopoutForm = savedPopout;
    // Signalled on failure too, or the calling program would go on waiting for its answer.
    mem.SetVlEvent();
    throw;
  }
  FbSelfIsPopoutForm = savedPopout;
  if (form != nullptr) {
    const std::string program = GetProcessModulePath(static_cast<int>(msg.lParam));
    // lParam is used as the caller's process id; its program folder is what FindCallerRootPath
    // later reports for pages in this window.
    if (!program.empty()) form->sCallerExePath = WithSlash(fs::path(program).parent_path());
    form->FOpenFormSet = set;
    // The caller owns this window: a plain close is refused until CloseFormMessage or the close
    // button allows it.
    form->FbCanClose = false;
    form->FOpenFormSet.bNeedShow = 1;
    form->FOpenFormSet.bHideBoard = 0;
    form->FOpenFormSet.bHidePageControl = 0;
    set.BrowserFormHd = form->Handle();
    set.MainFormHd = TMainForm::MainForm()->Handle();
    set.BrowserForm = form->Number();
    // Written before the event is signalled, so the caller reads a complete record.
    std::memcpy(mem.pData(), &set, sizeof set);
  }
  mem.SetVlEvent();
  if (form != nullptr) {
    form->SetUrl(url);
    form->ApplyFrameStyle(std::string(set.frameCode, strnlen(set.frameCode, sizeof set.frameCode)));
  }
  return 100;
}

int64_t TMainForm::CloseFormMessage(const platform::WindowMessage& msg) {
  WriteLogText("关闭窗口msg.LParam：[" + NumText(msg.lParam) + "]");
  // A window number is accepted only from this process, as other processes count their own windows
  // from 1 as well; a handle works for any sender.
  TMainForm* target = nullptr;
  // lParam names a window by its number (this process's "object") or by a handle.
  if (TMainForm* f = FindByNumber(static_cast<uint32_t>(msg.lParam)); f != nullptr && FromThisProcess(msg)) {
    WriteLogText("关闭窗口方式1");
    target = f;
  } else if (TMainForm* h = FindByHandle(static_cast<platform::WindowHandle>(msg.lParam))) {
    WriteLogText("关闭窗口方式2");
    target = h;
  }
  if (target == nullptr) return 0;
  try {
    // Three ways: free at once without asking, only lift the block so that a later close succeeds,
    // or lift it and close now. The target may be this very window, so no member is touched after
    // the delete.
    if (msg.wParam == kCloseFreeAtOnce) {
      target->hide();
      target->setParent(nullptr);
      WriteLogText("关闭窗口-直接释放" + NumText(target->Number()));
      target->bDisableCaFree = true;
      delete target;
    } else {
      target->FbCanClose = true;
      if (msg.wParam != kCloseOnlyAllow) {
        WriteLogText("关闭窗口-Cafree方式" + NumText(target->Number()));
        target->close();
      }
    }
  } catch (...) {
    // A window that fails to close stays as it is.
  }
  return 0;
}

int64_t TMainForm::CopyDataOpenUrl(const platform::WindowMessage& msg) {
  std::vector<std::string> parts;
  std::string part;
  // The text is split at every single space and ends at a NUL. "prog a%20b Title=Desk" gives the
  // address "a b" and the title "Desk". "Title=My Desk" would yield only "My", since the rest
  // becomes a fourth part. With fewer than three parts nothing is opened.
  for (char c : msg.data) {
    if (c == '\0') break;
    if (c == ' ') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  if (parts.size() > 2) {
    std::string url = parts[1];
    for (size_t at = url.find("%20"); at != std::string::npos; at = url.find("%20", at + 1)) url.replace(at, 3, " ");
    // The third item is a list of name=value pairs; "Title" renames the framework.
    std::istringstream list(parts[2]);
    std::string item;
    while (std::getline(list, item, ';')) {
      const size_t eq = item.find('=');
      if (eq != std::string::npos && platform::SameText(item.substr(0, eq), "Title")) {
        GetOrlath().ControlParams.sGlobalTitle = item.substr(eq + 1);
      }
    }
    // ForceOpenNewForm copies this state into the new window when it is done, so the new window
    // opens its pages in itself.
    FOpenFormSet.iOpenStat = OSInSelf;
    ForceOpenNewForm(0, true, 0, 0, url, false, true, true, true, true, false, FOnWebEventEx);
  }
  return 999;
}

// ---- factory and pool ----

TMainForm* CreateWebCoreForm(uint32_t parent, void* userContext, bool useIE, IControlParamsInf* params,
                             TProcWebBrowserEventEx onWebEvent, const std::string& url) {
  // Fills a record from the parameters or from fixed defaults, takes a standby window or makes a
  // new one, and sets owner, title and address. The window has already been through InitForm when
  // those are set.
  const TOrlath& orlath = GetOrlath();
  TOpenNewFormSet set = EmptyFormSet();
  set.CallerHd = parent;
  set.bUseIE = useIE;
  SetFormSetUrl(set, url);
  if (params != nullptr) {
    set.bNeedShow = params->GetParamAsBoolean("NeedShow", false);
    set.iOpenStat = static_cast<uint8_t>(params->GetParamAsInteger("OpenMode", 3));
    set.bHideHeadBar = params->GetParamAsBoolean("HideHeadBar", true);
    set.bHideBoard = params->GetParamAsBoolean("HideBoard", true);
    set.bHidePageControl = params->GetParamAsBoolean("HidePageControl", true);
    set.bHideToolBar = params->GetParamAsBoolean("HideToolBar", true);
    set.bFixed = params->GetParamAsBoolean("Fixed", false);
    set.bHideWebBoarder = static_cast<uint8_t>(params->GetParamAsInteger("HideWebBoarder", 1));
    set.bHideActionButton = params->GetParamAsInteger("HideActionButton", 1);
    set.popMax = params->GetParamAsBoolean("popMax", false);
  } else {
    set.bHideHeadBar = set.bHideBoard = set.bHidePageControl = set.bHideToolBar = 1;
    set.iOpenStat = OSAuto;
    set.bFixed = orlath.ControlParams.FormParam.bFixed;
    set.bHideWebBoarder = 1;
    set.bHideActionButton = 1;
  }
  // With a parent handle the window is embedded in that host, otherwise it is one of the
  // application's own; "AsPopBubble" = 1 overrides both further down.
  set.RunMode = parent != 0 ? RMSingleProcInc : RMAsAppForm;
  if (params != nullptr) {
    const int32_t w = params->GetParamAsInteger("Width", 0), h = params->GetParamAsInteger("Height", 0);
    // Sizes that are not positive leave 0 in the record, which InitForm reads as "keep the present
    // size".
    if (w > 0) set.iWidth = w;
    if (h > 0) set.iHeight = h;
    if (params->GetParamAsInteger("AsPopBubble", 0) == 1) set.RunMode = RMAsPopBubble;
  } else {
    set.iWidth = 1024;
    set.iHeight = 768;
  }
  TMainForm* form = GetStandbyForm();
  if (form != nullptr) {
    WriteLogText("获取一个备用窗:" + NumText(form->Number()));
    // A pooled window needs InitForm called here, while the constructor of a new one calls it
    // itself.
    form->InitForm(set, onWebEvent);
  } else {
    form = new TfrmSubBrowser(set, onWebEvent);
  }
  // The window stays above the application's main window, unless the
  // parameters say "StayOnTop" = "0"; a window from the pool forgets the
  // owner of its last use.
  const char* stay = params ? params->GetParamValue("StayOnTop") : nullptr;
  const bool stayOnTop = !(stay != nullptr && std::string(stay) == "0");
  TfrmSubBrowser* appMain = TfrmSubBrowser::AppMainForm();
  form->SetOwnerWindow(stayOnTop && appMain != form ? appMain : nullptr);
  form->setWindowTitle(QString::fromStdString(orlath.ControlParams.sGlobalTitle));
  form->FuserContext = userContext;
  // An embedded window stays closed to plain close requests, since its host decides; a window
  // without a parent is released again below.
  form->FbCanClose = false;
  form->SetUrl(url);
  form->FhParentHD = parent;
  if (set.popMax) form->showMaximized();
  if (parent == 0) form->FbCanClose = true;
  return form;
}

void addStandbyForm(TMainForm* form) {
  // Parks a window for reuse: its page is replaced and the time noted, from which SweepStandbyPool
  // reckons its age. The pool lock is held throughout, so nothing called here may free a window.
  std::lock_guard guard(gPoolLock);
  gPool.push_back(form);
  form->ShowUrl("about:blank;");
  form->SetTitle("");
  form->FiCloseTime = std::chrono::steady_clock::now();
  WriteLogText("addStandbyForm " + NumText(form->Number()) + "当前个数：" + NumText(static_cast<int64_t>(gPool.size())));
}

void SweepStandbyPool() {
  std::unique_lock guard(gPoolLock);
  // The freed window takes itself out of the pool in its destructor, which
  // takes the same lock: free it after the lock is released.
  if (gPool.empty()) return;
  WriteLogText("释放过多窗口 Begin");
  const auto now = std::chrono::steady_clock::now();
  TMainForm* victim = nullptr;
  for (auto it = gPool.begin(); it != gPool.end(); ++it) {
    TMainForm* form = *it;
    const auto parked = std::chrono::duration_cast<std::chrono::milliseconds>(now - form->FiCloseTime).count();
    // A hidden window parked for 6 seconds is freed, one parked for 4 stays. At most one goes per
    // call, the first in the pool that qualifies.
    if (parked > 5000 && !form->isVisible()) {
      WriteLogText("释窗口：" + NumText(form->Number()) + " 已关闭：" + NumText(parked) + "ms");
      // The iterator is invalid after this, so the loop must end here.
      gPool.erase(it);
      victim = form;
      break;
    }
  }
  WriteLogText("释放过多窗口 End");
  guard.unlock();
  if (victim != nullptr) {
    try {
      victim->bDisableCaFree = true;
      delete victim;
    } catch (const std::exception& e) {
      WriteLogText(std::string("释窗口异常：") + e.what());
    }
  }
}

TMainForm* GetStandbyForm() {
  // Must come before the lock below, because the sweep takes the same lock. What is left is handed
  // out from the back, the window parked last.
  SweepStandbyPool();
  std::lock_guard guard(gPoolLock);
  if (gPool.empty()) return nullptr;
  TMainForm* form = gPool.back();
  gPool.pop_back();
  return form;
}

size_t StandbyCount() {
  std::lock_guard guard(gPoolLock);
  return gPool.size();
}

std::string FindCallerRootPath(const TMyBrowser* view) {
  if (view == nullptr || TMainForm::MainForm(false) == nullptr) return {};
  // Compares top-level windows, so a view nested anywhere in a window finds it. The path is empty
  // unless OpenNewBrowserMessage opened that window and could tell the caller's program.
  for (TMainForm* form : TMainForm::MainForm(false)->Forms()) {
    if (view->window() == form) return form->sCallerExePath;
  }
  return {};
}

}  // namespace hostara
