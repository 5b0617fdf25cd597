// The window exports of libHostara.so: application object, engine start,
// the hidden main form, the first window, the event loop and the window
// factory.
#include <QApplication>
#include <QScreen>
#include <algorithm>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "Hostara/browser/MachineTextUtilsQt.h"
#include "Hostara/browser/f_cefBrowser.h"
#include "Hostara/browser/uCefCore.h"
#include "Hostara/browser/TrustedOrigins.h"
#include "Hostara/cache/u_ResManage.h"
#include "Hostara/core/FrameLog.h"
#include "Hostara/core/uClassRoomGuard.h"
#include "Hostara/core/uWebLogin.h"
#include "Hostara/core/MachineTextUtils.h"
#include "Hostara/core/f_orlath.h"
#include "Hostara/lib/WindowExports.h"
#include "Hostara/native/WebNativeScheme.h"
#include "Hostara/windows/f_frmSubBrowser.h"
#include "Hostara/windows/f_mainForm.h"
#include "Hostara/windows/WindowServices.h"
#include "platform/MessageWindow.h"
#include "platform/Process.h"

namespace fs = std::filesystem;
using namespace hostara;

namespace {

bool gEnginePrepared = false;
bool gAppAsMainForm = false;

std::string Str(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// A proxy goes into the engine's command line, whose switches are split at
// spaces: only the characters of proxy rules ("host:port",
// "scheme=host:port;...", "socks5://host:port") are taken.
bool IsProxyText(const std::string& text) {
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view(".:;/=_-[]*,@+").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The engine's switches from the settings: the proxy of the settings or,
// when none is set there, of the manifest's "browser" group; the manifest's
// debugging port.
TEngineSwitches SettingsSwitches() {
  const TOrlath& orlath = GetOrlath();
  const TControlParams& p = orlath.ControlParams;
  std::string proxy = !p.sProxyServer.empty() ? p.sProxyServer : p.Browser.proxy_server;
  if (!IsProxyText(proxy)) {
    WriteLogText("ERR proxy_server ignored: not a proxy address");
    proxy.clear();
  }
  return AddEngineSwitches(orlath.Env().libraryFolder, proxy, p.Browser.remote_debugging_port);
}

// The engine's schemes and switches go in before the application object;
// an application the host made itself is used as it is.
QApplication* EnsureApplication() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
  if (!gEnginePrepared) {
    PrepareEngine(SettingsSwitches());
    gEnginePrepared = true;
  }
  static int argc = 1;
  static std::string program = GetOrlath().Env().programPath.filename().string();
  static char* argv[] = {program.data(), nullptr};
  if (program.empty()) program = "hostara";
  auto* app = new QApplication(argc, argv);  // lives as long as the process
  app->setQuitOnLastWindowClosed(false);
  return app;
}

bool StartEngine() {
  const TOrlath& orlath = GetOrlath();
  const TControlParams& p = orlath.ControlParams;
  // The manifest's pages: the start page, the pop-up form and the hosts
  // the off-line cache serves (and the version address beside them).
  {
    std::shared_lock lock(orlath.SettingsLock());
    for (const std::string& address : {p.surl, p.PopForm, p.sVerUrl}) {
      if (!address.empty()) TrustedOrigins().AddAddress(address);
    }
    for (const auto& host : orlath.OffLineHosts().Items()) TrustedOrigins().AddAddress(host.second);
  }
  TEngineSetup setup;
  if (!p.Browser.cache_path.empty()) setup.cachePath = LocalPath(p.Browser.cache_path);
  setup.frameworkFolder = orlath.Env().libraryFolder;
  setup.hostFolder = orlath.Env().programPath.parent_path();
  if (!InitCefCore(setup)) return false;
  // Class-room mode: one instance per host program and frame; a second one
  // brings the running one's window forward and stops.
  if (!ApplyClassRoomGuard(p, orlath.Env().programPath, orlath.Env().libraryFolder, [](int64_t handle) {
        if (handle > 0) platform::PostMessage(static_cast<platform::WindowHandle>(handle), WMShowForm, 1, 0);
      })) {
    return false;
  }
  const fs::path hostFolder = setup.hostFolder;
  native::SetBrowserRootFunction([hostFolder](native::INativeView* view) -> fs::path {
    for (TMyBrowser* browser : TMyBrowser::Browsers()) {
      if (browser->NativeView().get() == view) {
        const std::string root = FindCallerRootPath(browser);
        if (!root.empty()) return fs::path(root);
      }
    }
    return hostFolder;
  });
  return true;
}

// The available area of the screen the first window opens on.
QRect FirstWindowArea() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

// The first window's bounds: the larger of the manifest's size and its
// minimum, cut to the available area where larger (as the sizes pages give
// are), centred in that area, so that its head bar and close button are
// within the mouse's reach. A size that fits is kept as it is.
QRect CentredRect(const TFormParams& f) {
  const QRect work = FirstWindowArea();
  const int width = std::min(std::max(f.iWidth, f.iMinWidth), std::max(work.width(), 1));
  const int height = std::min(std::max(f.iHeight, f.iMinHeight), std::max(work.height(), 1));
  return QRect(work.left() + (work.width() - width) / 2, work.top() + (work.height() - height) / 2, width, height);
}

// The web-login module goes with the framework: left and unloaded when the
// framework loaded it.
__attribute__((destructor)) void FrameworkUnloading() {
  try {
    UnloadWebLogin();
  } catch (...) {
  }
}

}  // namespace

uint32_t InitApplication(uint32_t appHandle, void*) {
  try {
    QApplication* app = EnsureApplication();
    const std::string ico = GetOrlath().ControlParams.ico;
    if (!ico.empty()) app->setWindowIcon(QIcon(QString::fromStdString(LocalPath(ico).string())));
    app->setApplicationDisplayName(QString());
  } catch (const std::exception& e) {
    WriteLogText(std::string("InitApplication: ") + e.what());
  }
  return appHandle;
}

int32_t InitWebCore(uint32_t appHD, int32_t bIsMainForm, void* AMainInstance, const char* sMainFestContent) {
  try {
    TOrlath& orlath = GetOrlath();
    orlath.ControlParams.sMainFestContent = Str(sMainFestContent);
    orlath.LoadSettings();
    if (appHD != 0) InitApplication(appHD, AMainInstance);
    EnsureApplication();
    // The manifest's icon, also for a host without an application handle.
    if (!orlath.ControlParams.ico.empty()) SetApplicationIcon(orlath.ControlParams.ico, orlath.Env().programPath);
    // The engine reads its switches when it starts, not with the
    // application object: after an InitApplication that came before the
    // manifest, the manifest's switches still reach it.
    if (!EngineStarted()) PrepareEngine(SettingsSwitches());
    // Message boxes and the tray of a desktop; a display without them
    // (off screen) keeps the answers that need no user.
    if (QGuiApplication::platformName() != "offscreen") InstallQtWindowServices();
    if (!StartEngine()) return 0;
    if (!TMainForm::HasMainForm()) {
      TMainForm* main = TMainForm::MainForm();
      main->resize(0, 0);
      gAppAsMainForm = bIsMainForm != 0;
    }
    return 1;
  } catch (const std::exception& e) {
    WriteLogText(std::string("InitWebCore: ") + e.what());
    return 0;
  } catch (...) {
    return 0;
  }
}

uint32_t GetMainHandle() {
  try {
    EnsureApplication();
    return TMainForm::MainForm()->Handle();
  } catch (...) {
    return 0;
  }
}

uint32_t InitMainForm(int32_t bNeedShowMain, void* userContext, TProcWebBrowserEventEx aWebBrowserEvent,
                      const char*) {
  try {
    TOrlath& orlath = GetOrlath();
    LoadOfflineBuffer();
    const TControlParams& p = orlath.ControlParams;
    const TFormParams& f = p.FormParam;
    TMainForm* main = TMainForm::MainForm();
    main->FOpenFormSet.iOpenStat = p.aOpenMode;
    main->FOnWebEventEx = aWebBrowserEvent;
    WriteLogText("当前进程" + std::to_string(platform::CurrentProcessId()) + " " + p.surl);
    TMainForm* form = nullptr;
    if (gAppAsMainForm) {
      form = main->ForceOpenNewForm(0, false, f.gHideWebBoard, f.bHideActionButton, p.surl, f.bHideBoard,
                                    f.bHideToolBar, f.bHideStatusBar, f.bHideHeadBar, f.bHidePageControl,
                                    !p.gIsUseCef, aWebBrowserEvent);
    } else {
      TOpenNewFormSet set = main->FOpenFormSet;
      SetFormSetUrl(set, p.surl);
      set.bHidePageControl = f.bHidePageControl;
      set.bUseIE = !p.gIsUseCef;
      set.bNeedShow = 0;
      set.bHideHeadBar = f.bHideHeadBar;
      set.bHideStatusBar = f.bHideStatusBar;
      set.bHideToolBar = f.bHideToolBar;
      set.bHideBoard = f.bHideBoard;
      set.bHideActionButton = f.bHideActionButton;
      set.iWidth = f.iWidth;
      set.iHeight = f.iHeight;
      auto* sub = new TfrmSubBrowser(set, aWebBrowserEvent);
      TfrmSubBrowser::SetAppMainForm(sub);
      form = sub;
    }
    if (form == nullptr) return 0;
    form->FbIsMainForm = true;
    const QRect centred = CentredRect(f);
    form->SaveBoundRect(centred);
    if (bNeedShowMain) form->RestoreBounds();
    // A minimum larger than the area would undo the cut.
    const QRect area = FirstWindowArea();
    form->setMinimumSize(std::min(f.iMinWidth, area.width()), std::min(f.iMinHeight, area.height()));
    form->FbFixed = f.bFixed;
    if (aWebBrowserEvent) {
      form->FRunMode = RMAsAppForm;
      form->FuserContext = userContext;
    }
    if (bNeedShowMain) {
      form->show();
    } else {
      form->hide();
      form->move(centred.left(), form->y());
    }
    form->FbCanPreLoad = p.Browser.EnablePreBuffer;
    form->SetUrl(p.surl);
    WriteLogText("当前进程" + std::to_string(platform::CurrentProcessId()) + "启动结束!");
    LogWithRunTime("Application.Run...");
    return form->Handle();
  } catch (const std::exception& e) {
    WriteLogText(std::string("InitMainForm: ") + e.what());
    return 0;
  }
}

void AppRun() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::exec();
  WriteLogText("Application进程" + std::to_string(platform::CurrentProcessId()) + "结束!");
}

void AppTerminate() {
  // exit, not quit: quit first asks every window to close, and closing the
  // hidden main form ends the process.
  if (QCoreApplication::instance() != nullptr) QCoreApplication::exit(0);
}

uint32_t GetWebCoreForm(uint32_t hParentHD, void* userContext, int32_t bUseIE, const char* sUrl,
                        TProcWebBrowserEventEx aWebBrowserEvent, IControlParamsInf* iControlParams) {
  try {
    EnsureApplication();
    TMainForm::MainForm();
    TMainForm* form = CreateWebCoreForm(hParentHD, userContext, bUseIE != 0, iControlParams, aWebBrowserEvent,
                                        Str(sUrl));
    if (form != nullptr) return form->Handle();
  } catch (...) {
  }
  WriteLogText("CreateWebCorForm异常");
  return 0;
}

int32_t FormShowModal(void* userContext, int32_t bUseIE, const char* sUrl, TProcWebBrowserEventEx aWebBrowserEvent,
                      IAppContext* aAppContext) {
  TMainForm* form = nullptr;
  try {
    EnsureApplication();
    TMainForm::MainForm();
    intf::IntfPtr<IControlParamsInf> params;
    if (aAppContext != nullptr) {
      IControlParamsInf* raw = nullptr;
      aAppContext->ControlParams(&raw);
      params = intf::IntfPtr<IControlParamsInf>::Adopt(raw);
    }
    form = CreateWebCoreForm(0, userContext, bUseIE != 0, params.get(), aWebBrowserEvent, Str(sUrl));
  } catch (...) {
    form = nullptr;
  }
  if (form == nullptr) {
    WriteLogText("FormShowModal CreateWebCorForm异常");
    return -1;
  }
  if (aAppContext != nullptr) form->IModalAppContext = intf::IntfPtr<IAppContext>(aAppContext);
  form->bDisableCaFree = true;
  if (form->isVisible()) form->hide();
  // The window may be freed while it is shown (the close message's
  // at-once word); one that is still there is freed here.
  QPointer<TMainForm> shown(form);
  const int32_t result = form->ShowModal();
  delete shown.data();
  return result;
}

int32_t CallRegisterFun(const char* aFunName, IJsCallerInf* aParams) {
  try {
    return TMyBrowser::CallRegisterFun(Str(aFunName), aParams) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void* GetFormWidget(uint32_t handle) {
  TMainForm* main = TMainForm::MainForm(false);
  if (main == nullptr) return nullptr;
  if (main->Handle() == handle) return main;
  return main->FindByHandle(handle);
}
