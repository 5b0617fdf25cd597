// TMainForm: the framework's window class. One hidden instance, the main
// form, lives as long as the framework: it receives the process-level
// window messages, keeps the registry of every browser window and owns the
// pool of standby windows. Every visible browser window is a TfrmSubBrowser
// (f_frmSubBrowser.h), a descendant, so the chrome of the borderless window
// (hit test, title drag, title buttons, maximise fit, drop shadow) and the
// message table live here.
//
// Windows are frameless Qt widgets; each has a platform message window
// (platform/MessageWindow.h, served from the Qt loop) whose handle is the
// window's handle for hosts and other processes. Each web view gets a
// message window of its own (class "TMyBrowser") for 2025 and 2029.
//
// Everything runs on the thread that made the windows (the host's main
// thread); the registry and the standby pool are also safe to read from
// other threads.
#pragma once

#include <array>

#include <QPointer>
#include <QRect>
#include <QWidget>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Hostara/browser/f_cefBrowser.h"
#include "Hostara/core/u_cefInterface.h"
#include "Hostara/core/u_shareMem.h"
#include "platform/MessageWindow.h"

class QLabel;
class QToolButton;
class QFrame;
class QEventLoop;
class QWindow;

namespace widgets {
class TFormShadow;
}

namespace hostara {

// The window settings record. It crosses processes byte for byte through
// the shared block (message 3026), so its layout is fixed: packed,
// little-endian, 5,040 bytes. `BrowserForm` is a window number of the
// receiving process (meaningful only there), never an address.
// Packed, yet every 32-bit field sits at a multiple of 4: the record is
// aligned to 4 so that its fields can be read in place.
#pragma pack(push, 1)
struct alignas(4) TOpenNewFormSet {
  uint32_t CallerHd;
  uint32_t BrowserForm;
  uint32_t BrowserFormHd;
  uint32_t MainFormHd;
  uint8_t bUseIE;
  uint8_t bNeedShow;
  uint8_t iOpenStat;
  uint8_t bHideBoard;
  uint8_t bHidePageControl;
  uint8_t bHideToolBar;
  char sUrl[4988];
  uint8_t bHideHeadBar;
  uint8_t bHideStatusBar;
  uint8_t bHideWebBoarder;
  uint8_t pad1[3];
  int32_t bHideActionButton;
  char frameCode[4];
  uint8_t popMax;
  uint8_t bFixed;
  uint8_t pad2[2];
  int32_t iWidth;
  int32_t iHeight;
  uint8_t RunMode;
  uint8_t pad3[3];
};
#pragma pack(pop)
static_assert(sizeof(TOpenNewFormSet) == 5040);
static_assert(alignof(TOpenNewFormSet) == 4);
static_assert(offsetof(TOpenNewFormSet, sUrl) == 22);
static_assert(offsetof(TOpenNewFormSet, bHideHeadBar) == 5010);
static_assert(offsetof(TOpenNewFormSet, bHideActionButton) == 5016);
static_assert(offsetof(TOpenNewFormSet, frameCode) == 5020);
static_assert(offsetof(TOpenNewFormSet, iWidth) == 5028);
static_assert(offsetof(TOpenNewFormSet, RunMode) == 5036);

// A zero-filled record.
TOpenNewFormSet EmptyFormSet();
// Copies `url` into sUrl, cut at a character boundary, NUL-terminated.
void SetFormSetUrl(TOpenNewFormSet& set, const std::string& url);
std::string FormSetUrl(const TOpenNewFormSet& set);

// Window messages.
enum : uint32_t {
  WMChildClicked = 1124,
  WMDragMove = 1135,
  WMExecuteScript = 2025,
  WMShadowReset = 2028,
  WMOpenInNewForm = 2029,  // on forms; on web views it is WMCallJsResult
  WMCallJsResult = 2029,
  WMCallerCommand = 2033,
  WMWebEvent = 2034,
  WMClearClassroomTemp = 2036,
  WMSetWebFocuse = 2037,
  WMGetWebID = 2038,
  WMShowForm = 2039,
  WMSetFormSize = 2040,
  wmBringFront = 2358,
  WMPingForm = 3025,
  WMOpenNewBrowser = 3026,
  WMCloseForm = 3027,
  WMShowHideForm = 3029,
  WMOpenUrl = 3030,
  WMRegisterParentProc = 3031,
  WMSetConfigType = 3033,
  WMFitMaximized = 6026,
  WMLayoutButtons = 6028,
  WMAutoTest = 6029,
  WMCloseWebView = 6034,
  WMSetModalResult = 6035,
  WMRunScript = 6036,
  WMQueryPopout = 6116,
};
inline constexpr uint64_t kCopyDataOpenUrl = 2035;
inline constexpr uint64_t kCloseFreeAtOnce = 484848;
inline constexpr uint64_t kCloseOnlyAllow = 999999999;
// Size of a host's error buffer for 6036.
inline constexpr size_t kRunScriptErrorSize = 102500;

// Hit codes of the borderless window (the system's numbers).
enum : int32_t {
  HTNOWHERE = 0, HTCLIENT = 1, HTLEFT = 10, HTRIGHT = 11, HTTOP = 12, HTTOPLEFT = 13,
  HTTOPRIGHT = 14, HTBOTTOM = 15, HTBOTTOMLEFT = 16, HTBOTTOMRIGHT = 17
};
// The hit code of screen point (x, y) for a window with bounds `frame` and
// a 5-pixel band; a fixed window answers HTNOWHERE, the inside HTCLIENT.
int32_t BorderHitTest(const QRect& frame, int x, int y, bool fixed);

// Where the four title buttons go (left positions; -1 = hidden).
struct TTitleButtons {
  int close = -1, resize = -1, max = -1, min = -1;
};
// The layout for a window `width` wide with button width `buttonWidth`
// (all four alike), the button-set code and the window state.
TTitleButtons LayoutTitleButtons(int width, int buttonWidth, int32_t code, bool maximized);

// A frame's style, from the section named by the frame code of
// BrowserStyle.ini in the framework folder.
inline constexpr int32_t kDefaultHeadTitleColor = 15846825;
struct TFrameStyle {
  int32_t HeadTitleColor = kDefaultHeadTitleColor;
  // The logo image's path (the file name is relative to the folder); empty
  // when the section names none.
  std::filesystem::path BrowserlogoImg;
};
TFrameStyle ReadFrameStyle(const std::filesystem::path& folder, const std::string& code);

// Escapes & < > " ' for HTML text and attribute values.
std::string HtmlEscape(const std::string& text);
// Writes the loading page for `url` from Loading.html of `folder` into
// folder/Temp/Loading_<stamp>.html (loading.gif copied next to it unless
// there); empty when there is no Loading.html.
std::filesystem::path MakeLoadingPage(const std::filesystem::path& folder, const std::string& url,
                                      const std::string& stamp);

class TMainForm;
class TfrmSubBrowser;

// The message window of one web view (class "TMyBrowser"): 2025 runs a
// script, 2029 hands an answer to a page's callback. Both carry addresses
// and are taken from this process only.
class TViewWindow {
 public:
  explicit TViewWindow(TMyBrowser* view);
  ~TViewWindow();
  platform::WindowHandle Handle() const;

 private:
  int64_t Handle(const platform::WindowMessage& msg);
  QPointer<TMyBrowser> FView;
  std::unique_ptr<platform::MessageWindow> FWindow;
};

// Services that a headless display lacks: tray icon and message boxes.
// Tests install fakes.
class IWindowServices {
 public:
  virtual ~IWindowServices() = default;
  // OK/Cancel question, top-most; true for OK.
  virtual bool AskOkCancel(const std::string& text, const std::string& caption) = 0;
  // Abort/Retry/Ignore warning, top-most, Retry the default; answers
  // kAnswerAbort, kAnswerRetry or kAnswerIgnore.
  enum : int32_t { kAnswerAbort = 3, kAnswerRetry = 4, kAnswerIgnore = 5 };
  virtual int32_t AskAbortRetryIgnore(const std::string& text, const std::string& caption) = 0;
  virtual void ShowTray(bool visible) = 0;
  virtual void ShowBalloon(const std::string& title, const std::string& text) = 0;
  // "emptyico" or "" (the application icon).
  virtual void SetTrayIcon(const std::string& name) = 0;
};
std::shared_ptr<IWindowServices> SetWindowServices(std::shared_ptr<IWindowServices> services);
std::shared_ptr<IWindowServices> GetWindowServices();

class TMainForm : public QWidget, public IRootWindow {
  Q_OBJECT

 public:
  // The hidden main form (created on first use with `create`).
  static TMainForm* MainForm(bool create = true);
  // Whether a main form exists.
  static bool HasMainForm();

  ~TMainForm() override;

  platform::WindowHandle Handle() const;
  // The number by which logs and records name the window (never 0).
  uint32_t Number() const { return FNumber; }

  // IRootWindow
  QWidget* RootWidget() override { return this; }
  void* UserContext() override { return FuserContext; }
  TWebRunMode RunMode() override { return FRunMode; }
  int32_t OpenState() override { return FOpenFormSet.iOpenStat; }
  std::string FormData() override { return FFormData; }
  void SetFormData(const std::string& data) override { FFormData = data; }
  void CloseRootWindow() override;
  bool OpenInNewWindow(const std::string& url, IControlParamsInf* params,
                       TProcWebBrowserEventEx subWindowEvent) override;
  bool RelayWebEvent(int32_t id, const std::string& name, std::string& data, const std::string& url) override;
  IAppContext* ModalAppContext() override { return IModalAppContext.get(); }
  void PostModalResult(int32_t result) override;
  bool ShowPageForm(TMyBrowser* opener, const TShowFormRequest& request) override;
  TMyBrowser* ModalOpener() override { return FParentWebForm.data(); }
  bool ModalPageWindow() override { return FModalByPage; }
  // Cleared for good when the caller answers "NONEWebBrowserEvent".
  bool bCanSendEvent = true;

  // Resets the window for a new use with `set`.
  void InitForm(const TOpenNewFormSet& set, TProcWebBrowserEventEx onWebEvent);
  void SetUrl(const std::string& url);
  void ShowUrl(const std::string& url);
  TMyBrowser* getCurrentCef();
  // The handle of the current web view's message window; 0 without one.
  platform::WindowHandle WebViewHandle();
  TMainForm* ForceOpenNewForm(uint32_t callerHandle, bool needShow, uint8_t hideWebBoarder, int32_t hideActionButton,
                              const std::string& url, bool hideBoard, bool hideToolBar, bool hideStatusBar,
                              bool hideHeadBar, bool hidePageControl, bool useIE, TProcWebBrowserEventEx onWebEvent);
  // Opens `url` by this form's open mode; nullptr when nothing opened.
  TMainForm* showUrlInNewForm(const std::string& url, const TOpenNewFormSet& set, TProcWebBrowserEventEx onWebEvent);
  bool ExecuteScript(platform::WindowHandle webId, const std::string& script);
  // Compiles and runs a page script; empty on success, else the message.
  std::string RunScript(const std::string& script);
  void SaveBoundRect(const QRect& rect);
  void RestoreBounds();
  void SetTitle(const std::string& text);
  std::string GetTitle() const;
  // Makes `code` (else the current frame code, else "A01") the current
  // frame code and reads the frame's style from the framework folder into
  // FFrameStyle (kept, not applied to the chrome).
  void ApplyFrameStyle(const std::string& code);
  TFrameStyle FFrameStyle;
  bool IsEmbedded() const;
  // Runs the window modally; answers its modal result.
  int32_t ShowModal();
  // The window this one stays above (its owner for the window manager);
  // none: a window of its own. It holds across hiding, showing and a new
  // native window of either; while that window is hidden or gone, this one
  // stays above the application's main window.
  void SetOwnerWindow(QWidget* owner);
  void SetModalResult(int32_t result);
  int32_t ModalResult() const { return FModalResult; }

  // The message table; public for in-process senders and tests.
  int64_t HandleMessage(const platform::WindowMessage& msg);

  // Every hiding and showing of the window: it comes back as the user last
  // left it, minimised or not as the window system had it when it was
  // hidden.
  void setVisible(bool visible) override;

  TOpenNewFormSet FOpenFormSet{};
  TWebRunMode FRunMode = RMBrowser;
  TProcWebBrowserEventEx FOnWebEventEx;
  TProcWebBrowserEventEx FOnSubWebEventEx;
  intf::IntfPtr<IControlParamsInf> FSubFormParams;
  intf::IntfPtr<IAppContext> IModalAppContext;
  void* FuserContext = nullptr;
  std::string FUrl, FParamsUrl, FCurShowedUrl;
  bool FbCanClose = true;
  bool bDisableCaFree = false;
  uint8_t FKeepSession = 0;
  std::string FFormName, FFormData;
  QPointer<TMyBrowser> FParentWebForm;
  bool FModalByPage = false;  // opened modally by a page's Show
  uint32_t FhParentHD = 0;
  platform::WindowHandle FCreatedHandle = 0;
  std::string sCallerExePath;
  bool FbSelfIsPopoutForm = false;
  bool FbIsMainForm = false;
  bool FbFixed = false;
  bool FbIsNoBorder = true;
  bool FbIsShowdownActive = false;
  bool FbHandResizeing = false;
  bool FTitleCanChg = true;
  bool FbCanPreLoad = false;
  bool FFormShowed = false;
  QRect FSaveRect;
  std::chrono::steady_clock::time_point FiCloseTime;
  std::thread::id FCurrentThreadID;
  int32_t iTagIdx = 0;
  // Automatic test passes left (from the manifest's autotestcnt).
  int32_t iTestCloseCnt = 0;

  // Main form only: the registry of browser windows.
  void OnSubFormLive(bool isCreate, TMainForm* form);
  std::vector<TMainForm*> Forms() const;
  bool IsRegistered(const TMainForm* form) const;
  TMainForm* FindByNumber(uint32_t number) const;
  TMainForm* FindByHandle(platform::WindowHandle handle) const;
  // Stores the caller's TProcInfo and writes this process's in its place.
  bool RegisterParentProc(TProcInfo& info);
  size_t ParentProcCount() const;
  void ForgetParentProcs();

  // Chrome parts, for tests.
  QWidget* HeadBar() const { return pnlHead; }
  QToolButton* CloseButton() const { return btnClose; }
  QToolButton* ResizeButton() const { return btnResize; }
  QToolButton* MaxButton() const { return btnMax; }
  QToolButton* MinButton() const { return btnMin; }
  widgets::TFormShadow* Shadow() const { return FormShadow; }
  QLabel* TitleLabel() const { return lblTitle; }
  // Steps of the title drag's polling (1135) and drags handed to the
  // window system.
  int DragPolls() const { return FDragPolls; }
  int TitleDrags() const { return FTitleDrags; }
  // True while a title press's polling runs.
  bool DragPolling() const { return FDragPolling; }
  // Edge and corner sizes handed to the window system.
  int SizeDrags() const { return FSizeDrags; }
  // The sizing strips along the edges, above the page and the head bar:
  // left, top, right, bottom.
  const std::array<QWidget*, 4>& SizeGrips() const { return FSizeGrips; }
  // Hands an edge press at `global` to the window system; false when the
  // point is no edge or the window is not sizable now.
  bool StartEdgeResize(const QPoint& global);
  // The window's bounds in screen coordinates for the edge test.
  QRect EdgeFrame() const;
  // Applies the title-button layout of the record's code.
  void LayoutButtons();
  virtual void MinWindow();

 protected:
  // A main form (hidden) when `isMain`, else a browser window.
  TMainForm(bool isMain, const char* className);
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  virtual void FormActivate();
  // A close is about to happen; false refuses it.
  virtual bool CloseQuery();
  virtual void OnClosed();
  void CreateWebView();
  void ApplyRecordChrome();

  bool FIsMain = false;
  uint32_t FNumber = 0;
  int32_t FModalResult = 0;
  QEventLoop* FModalLoop = nullptr;
  QPoint FDragFrom;
  int FDragPolls = 0;
  int FTitleDrags = 0;
  bool FDragPolling = false;
  int FSizeDrags = 0;
  std::array<QWidget*, 4> FSizeGrips{};
  void LayoutSizeGrips();
  QFrame* pnl_Container = nullptr;
  QWidget* pnlHead = nullptr;
  QLabel* lblTitle = nullptr;
  QToolButton* btnClose = nullptr;
  QToolButton* btnResize = nullptr;
  QToolButton* btnMax = nullptr;
  QToolButton* btnMin = nullptr;
  widgets::TFormShadow* FormShadow = nullptr;
  std::unique_ptr<platform::MessageWindow> FWindow;
  std::vector<std::unique_ptr<TViewWindow>> FViewWindows;

 private:
  int64_t OpenUrlMessage(const platform::WindowMessage& msg);
  int64_t OpenNewBrowserMessage(const platform::WindowMessage& msg);
  int64_t CloseFormMessage(const platform::WindowMessage& msg);
  int64_t CopyDataOpenUrl(const platform::WindowMessage& msg);
  void AutoTestPass();
  void DragMoveStep();
  void FitMaximized(int step);
  // Tells the window system this window's owner (StandingOwner).
  void WriteOwner();
  // The window the window system keeps this one above now: the owner while
  // it shows; while it is hidden or gone, the application's main window
  // when that shows; else none.
  QWidget* StandingOwner() const;
  // Every window with an owner of ours names it again, once the showing,
  // hiding or freeing at hand is done: the window manager forgets an
  // owned window's owner when the owner is unmapped, and takes it again
  // only from a property written while the owner is mapped. With `shown`
  // (a window just mapped) the windows that stand above it are raised
  // afterwards, owners first (RaiseOwnedWindows).
  static void OwnersAgain(TMainForm* shown = nullptr);
  // Raises the visible windows that stand above `owner` (StandingOwner,
  // also through their own owners), owners first. The window manager has
  // stacked a window it maps again on top, before these windows named it
  // again; a written owner links them without restacking them.
  static void RaiseOwnedWindows(TMainForm* owner);
  // Follows the showings of the current native window.
  void WatchNativeWindow();
  QPointer<QWidget> FOwnerWindow;
  bool FOwnerWanted = false;  // SetOwnerWindow named an owner
  QPointer<QWindow> FWatchedWindow;
  bool FOwnerWritten = false;  // the window system has an owner of ours

  mutable std::recursive_mutex csObj;
  std::vector<TMainForm*> lstForms;
  std::vector<TProcInfo> lstProcList;
};

// The factory of browser windows; never nullptr (failures throw).
TMainForm* CreateWebCoreForm(uint32_t parent, void* userContext, bool useIE, IControlParamsInf* params,
                             TProcWebBrowserEventEx onWebEvent, const std::string& url);

// The standby pool.
void addStandbyForm(TMainForm* form);
// Frees at most one window parked more than 5000 ms and not showing.
void SweepStandbyPool();
TMainForm* GetStandbyForm();
size_t StandbyCount();

// The root folder of the pages of the process that asked for the window
// holding `view` (the native scheme's root path); empty when unknown.
std::string FindCallerRootPath(const TMyBrowser* view);

// The process ends when the last browser window goes (not under PreRun):
// this is how it ends; tests replace it.
using ProcessEnder = void (*)();
void SetProcessEnder(ProcessEnder ender);
void EndProcess();

}  // namespace hostara
