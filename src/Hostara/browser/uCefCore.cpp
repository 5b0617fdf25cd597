#include "Hostara/browser/uCefCore.h"

#include <QCoreApplication>
#include <QThread>
#include <QDateTime>
#include <QNetworkCookie>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "Hostara/browser/MachineTextUtilsQt.h"
#include "Hostara/browser/NativeSchemeHandler.h"
#include "Hostara/browser/PageScriptCapture.h"
#include "Hostara/browser/ResCacheQt.h"
#include "Hostara/browser/TrustedOrigins.h"
#include "Hostara/browser/f_cefBrowser.h"
#include "Hostara/cache/u_ResManage.h"
#include "Hostara/core/FrameLog.h"
#include "Hostara/core/uWebLogin.h"
#include "Hostara/native/WebNativeScheme.h"
#include "Hostara/script/uPSScriptMain.h"
#include "platform/IniFile.h"
#include "platform/Process.h"

namespace fs = std::filesystem;

namespace hostara {

namespace {

// "http(s)://native//x" addresses are the `native` scheme's; chat links and
// commands of pop-ups are decided; requests of the off-line cache's hosts go to the
// cache; the rest count as the cache's requests.
class TResourceInterceptor : public QWebEngineUrlRequestInterceptor {
 public:
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    // The cache's request counter: native-scheme requests and requests the
    // engine loads itself; the cache's handler counts the requests it serves.
    const QString url = info.requestUrl().toString();
    for (const char* prefix : {"http://native//", "https://native//"}) {
      if (url.startsWith(QLatin1String(prefix), Qt::CaseInsensitive)) {
        ++ResManage().FiRequestCnt;
        info.redirect(QUrl("native://" + url.mid(static_cast<int>(std::strlen(prefix)))));
        return;
      }
    }
    if (TMyBrowser::PopupLinkRequest(info)) return;
    if (IsCacheRequest(info.requestUrl())) return;
    if (auto cached = CacheRedirect(info)) {
      info.redirect(*cached);
      return;
    }
    ++ResManage().FiRequestCnt;
  }
};

// Commands and chat links have acted (or been refused) at the view's
// interceptor by the time their navigation gets here; aborted, the frame
// keeps the page it has.
class TCommandSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override { job->fail(QWebEngineUrlRequestJob::RequestAborted); }
};

struct TEngineState {
  bool started = false;
  TTrustedOrigins trusted;
  TNativeSchemeHandler* handler = nullptr;
  std::unique_ptr<TResourceInterceptor> interceptor;
};

TEngineState& State() {
  static TEngineState state;
  return state;
}

}  // namespace

bool ReadGpuSetting(const fs::path& libraryFolder) {
  const fs::path file = libraryFolder / "config.ini";
  std::error_code ec;
  if (!fs::exists(file, ec)) return true;
  try {
    platform::IniFile ini(file);
    return ini.ReadInteger("system", "disable-gpu", 1) != 0;
  } catch (const std::exception&) {
    return true;
  }
}

void ApplyFrameworkSettings(const fs::path& libraryFolder) {
  const fs::path file = libraryFolder / "config.ini";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  platform::IniFile ini(file);
  if (ini.ValueExists("system", "ChatWebHost")) TMyBrowser::SetChatWebHost(ini.ReadString("system", "ChatWebHost", ""));
  if (ini.ValueExists("system", "CloudStorageAddress"))
    TMyBrowser::SetCloudStorageAddress(ini.ReadString("system", "CloudStorageAddress", ""));
  if (ini.ValueExists("system", "ExternalBrowser"))
    TMyBrowser::SetExternalBrowser(ini.ReadString("system", "ExternalBrowser", ""));
  const int limit =
      ini.ReadInteger("system", "PageScriptTimeLimit", static_cast<int>(pascalscript::kDefaultPageScriptTimeLimit.count()));
  pascalscript::SetPageScriptTimeLimit(
      std::chrono::milliseconds(limit > 0 ? limit : pascalscript::kDefaultPageScriptTimeLimit.count()));
}

TEngineSwitches AddEngineSwitches(const fs::path& libraryFolder, const std::string& proxyServer,
                                  int32_t remoteDebuggingPort) {
  TEngineSwitches s;
  s.disableGpu = !ReadGpuSetting(libraryFolder);
  s.proxyServer = proxyServer;
  s.remoteDebuggingPort = remoteDebuggingPort > 0 ? remoteDebuggingPort : 0;
  return s;
}

std::vector<std::string> EngineArguments(const TEngineSwitches& switches) {
  std::vector<std::string> args;
  if (switches.disableGpu) args.push_back("--disable-gpu");
  if (!switches.proxyServer.empty()) args.push_back("--proxy-server=" + switches.proxyServer);
  if (switches.remoteDebuggingPort > 0) {
    args.push_back("--remote-debugging-port=" + std::to_string(switches.remoteDebuggingPort));
  }
  return args;
}

std::string EngineLocale(const std::string& systemLanguageName) {
  return systemLanguageName.find("中文") != std::string::npos ? "zh-CN" : std::string();
}

void RegisterNativeScheme() {
  static bool done = false;
  if (done) return;
  done = true;
  QWebEngineUrlScheme scheme("native");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
  // Page commands: known to the engine, so their navigations reach the
  // view's interceptor, which acts on those of trusted frames; the request
  // then ends aborted. Chat links of the "tencent:" scheme likewise reach
  // the interceptor, which hands them to the external browser.
  for (const char* name : {"vorelta", "tencent"}) {
    QWebEngineUrlScheme commands(name);
    commands.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    QWebEngineUrlScheme::registerScheme(commands);
  }
}

void PrepareEngine(const TEngineSwitches& switches) {
  RegisterNativeScheme();
  std::string flags;
  if (const char* old = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) flags = old;
  for (const auto& arg : EngineArguments(switches)) {
    if (flags.find(arg) != std::string::npos) continue;
    if (!flags.empty()) flags += ' ';
    flags += arg;
  }
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

bool InitCefCore(const TEngineSetup& setup) {
  auto& state = State();
  try {
    if (QCoreApplication::instance() == nullptr) return false;
    // The folders follow the latest settings; the engine starts once.
    if (!setup.frameworkFolder.empty()) {
      std::error_code ec;
      fs::create_directories(setup.frameworkFolder / "plugins", ec);
      native::SetFrameworkFolder(setup.frameworkFolder);
      state.trusted.AddFolder(setup.frameworkFolder);
      ApplyFrameworkSettings(setup.frameworkFolder);
    }
    if (!setup.hostFolder.empty()) {
      native::SetBrowserRootFolder(setup.hostFolder);
      state.trusted.AddFolder(setup.hostFolder);
    }
    if (state.started) return true;
    WriteLogText("CurrentProcessId = " + std::to_string(platform::CurrentProcessId()) + " laodCEF！");
    // Plug-in libraries load and unload on the UI thread.
    native::SetMainThreadRunner(
        [] { return QThread::currentThread() == QCoreApplication::instance()->thread(); },
        [](const std::function<void()>& task) {
          if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            task();
            return;
          }
          std::exception_ptr error;
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [&] {
                try {
                  task();
                } catch (...) {
                  error = std::current_exception();
                }
              },
              Qt::BlockingQueuedConnection);
          if (error) std::rethrow_exception(error);
        });
    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    if (setup.cachePath.empty()) {
      profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    } else {
      profile->setCachePath(QString::fromStdString(setup.cachePath.string()));
      profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    }
    // Local pages (the framework's own, trusted by folder) may reach the
    // `native` scheme and remote addresses; web security stays on.
    profile->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    // A Chinese system gets "zh-CN"; otherwise the engine keeps its default.
    const std::string locale = setup.locale.empty() ? EngineLocale(GetSystemLanguageName()) : setup.locale;
    if (!locale.empty()) profile->setHttpAcceptLanguage(QString::fromStdString(locale));
    state.handler = new TNativeSchemeHandler(state.trusted, profile);
    profile->installUrlSchemeHandler("native", state.handler);
    profile->installUrlSchemeHandler("vorelta", new TCommandSchemeHandler(profile));
    // The cache's version check waits on this thread with the events flowing.
    ResManage().SetMessagePump([] { QCoreApplication::processEvents(); });
    // What the cache holds is written when the application quits.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
      if (ResManage().HasHosts()) ResManage().ForceSaveRes();
    });
    profile->installUrlSchemeHandler("tencent", new TCommandSchemeHandler(profile));
    // Page scripts and the cache's resources are fetched outside the engine
    // with the engine's cookies.
    auto note = [](const QNetworkCookie& c, bool added) {
      TEngineCookie cookie;
      cookie.name = c.name().toStdString();
      cookie.value = c.value().toStdString();
      cookie.domain = c.domain().toStdString();
      cookie.path = c.path().toStdString();
      cookie.secure = c.isSecure();
      cookie.expires = c.isSessionCookie() ? 0 : c.expirationDate().toSecsSinceEpoch();
      NoteEngineCookie(cookie, added);
    };
    QObject::connect(profile->cookieStore(), &QWebEngineCookieStore::cookieAdded,
                     [note](const QNetworkCookie& c) { note(c, true); });
    QObject::connect(profile->cookieStore(), &QWebEngineCookieStore::cookieRemoved,
                     [note](const QNetworkCookie& c) { note(c, false); });
    profile->cookieStore()->loadAllCookies();
    state.interceptor = std::make_unique<TResourceInterceptor>();
    profile->setUrlRequestInterceptor(state.interceptor.get());
    state.started = true;
    // The web-login module (by its full path in the framework folder) gets
    // the address of its off-line page.
    if (!IsWebLoginLoaded() && !setup.frameworkFolder.empty()) LoadWebLogin(setup.frameworkFolder / kWebLoginFile);
    if (IsWebLoginLoaded()) {
      SetWebLoginOfflinePage(WebLoginOfflinePageUrl(setup.hostFolder.empty() ? setup.frameworkFolder : setup.hostFolder));
    }
    return true;
  } catch (const std::exception& e) {
    WriteLogText(std::string("InitCefCore 异常：") + e.what());
    return false;
  }
}

int64_t CacheRequestCount() { return ResManage().FiRequestCnt.load(); }
bool EngineStarted() { return State().started; }
QWebEngineProfile* EngineProfile() { return State().started ? QWebEngineProfile::defaultProfile() : nullptr; }
TNativeSchemeHandler* NativeSchemeHandler() { return State().handler; }
TTrustedOrigins& TrustedOrigins() { return State().trusted; }

}  // namespace hostara
