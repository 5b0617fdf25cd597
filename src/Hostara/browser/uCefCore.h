// Engine start-up: the `native` scheme, the engine's switches, the process
// roles and the profile every browser view shares.
//
// Qt WebEngine is started in two steps. `PrepareEngine` runs before the
// application object exists: it registers the `native` scheme and puts the
// engine switches into the engine's command line (QTWEBENGINE_CHROMIUM_FLAGS).
// `InitCefCore` runs after it: it sets up the shared profile (cache, locale,
// request interceptor, scheme handler). The engine's render processes are
// Qt's own helper program; the page objects reach them as a script injected
// into every page (u_ExternalInf).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

class QWebEngineProfile;

namespace hostara {

class TNativeSchemeHandler;
class TTrustedOrigins;

// False only when "config.ini" in `libraryFolder` has [system]
// disable-gpu=0 (the default is 1).
bool ReadGpuSetting(const std::filesystem::path& libraryFolder);

// The framework's own settings of "config.ini" in `libraryFolder`, section
// [system], applied to the running framework; a key that is missing (or a
// file that is) leaves today's value:
//   ChatWebHost=<host>           pages of this host open as chat links
//   CloudStorageAddress=<addr>   the cloud-storage page of the file answers
//   ExternalBrowser=<program>    the program chat links open in (xdg-open)
//   PageScriptTimeLimit=<ms>     the time budget of a page's script (30000)
void ApplyFrameworkSettings(const std::filesystem::path& libraryFolder);

// What goes to the engine's command line.
struct TEngineSwitches {
  bool disableGpu = false;
  std::string proxyServer;
  int32_t remoteDebuggingPort = 0;  // 0: no debugging port
};
TEngineSwitches AddEngineSwitches(const std::filesystem::path& libraryFolder, const std::string& proxyServer,
                                  int32_t remoteDebuggingPort);
// The switches as Chromium arguments, in order.
std::vector<std::string> EngineArguments(const TEngineSwitches& switches);

// "zh-CN" for a Chinese system language, else empty (the engine's default).
std::string EngineLocale(const std::string& systemLanguageName);

// Registers the `native` scheme with the engine (before the application
// object exists; once per process).
void RegisterNativeScheme();

// Before the application object: the scheme and the switches (added to
// QTWEBENGINE_CHROMIUM_FLAGS, keeping what is there).
void PrepareEngine(const TEngineSwitches& switches);

// The engine's shared state after the application object exists.
struct TEngineSetup {
  std::filesystem::path cachePath;  // empty: no disk cache
  std::string locale;               // empty: the engine's default
  std::filesystem::path frameworkFolder;
  std::filesystem::path hostFolder;
};
// Sets up the profile, installs the scheme handler and the interceptor.
// True when the engine is ready for views.
bool InitCefCore(const TEngineSetup& setup);
bool EngineStarted();
QWebEngineProfile* EngineProfile();
TNativeSchemeHandler* NativeSchemeHandler();
// The off-line cache's request counter (requests of the views and of the
// cache; the cache resets it when the start page fails); the pre-buffer
// notification asks whether any were made.
int64_t CacheRequestCount();

// The origins that get native power (page objects, the scheme, commands).
TTrustedOrigins& TrustedOrigins();

}  // namespace hostara
