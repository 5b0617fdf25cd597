// TOrlath: the one object per process that every part of the framework
// consults. It gathers the start-up settings (defaults, the ini named after
// the host program, the command line, the manifest), expands macros
// "$(name)", publishes the main settings as the configuration "Orlath",
// keeps the registries of host contexts, windows and off-line hosts, and
// owns the framework's two shared-memory blocks.
//
// Everything runs on the thread that calls it (the host's main thread for
// the exports); only the bubble counter is changed atomically.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Hostara/core/OrderList.h"
#include "Hostara/core/u_shareMem.h"

namespace hostara {

// How new windows open.
enum TOpenState : uint8_t { OSInSelf = 0, OSNewWindow = 1, OSInTAB = 2, OSAuto = 3 };

struct TFormParams {
  bool bHidePageControl = false;
  bool bHideToolBar = false;
  bool bHideBoard = false;
  int32_t bHideActionButton = 0;
  uint8_t gHideWebBoard = 0;
  std::string statusInfo;
  bool FullScreen = false;
  bool bHideHeadBar = true;
  bool bHideStatusBar = true;
  int32_t iWidth = 800;
  int32_t iHeight = 600;
  int32_t iMinWidth = 0;
  int32_t iMinHeight = 0;
  int32_t formPostion = 4;  // centred on the screen
  bool bFixed = false;
  bool SubFormFullScreen = false;
};

struct Tbrowser {
  std::string cache_path;
  std::string proxy_server;
  bool EnableDebugLog = false;
  int32_t remote_debugging_port = 0;
  bool EnablePreBuffer = true;
  int32_t AutoTestCnt = 0;
  int32_t CloseDelay = 0;
};

// The start-up settings. Texts are UTF-8.
struct TControlParams {
  std::string sparams;
  bool gIsUseCef = true;
  std::string surl;
  std::string sVerUrl;
  std::string AppID;
  uint8_t aOpenMode = OSInTAB;
  bool bOpenAlony = false;
  std::string sGlobalTitle;
  std::string gsFrameCode;
  std::string sGroup;
  bool gUseMutex = false;
  std::string VoreltaClassRoomMutex;
  bool gUserVoreltaClassRoom = false;
  bool bNeedShow = true;
  std::string ProductCode;
  std::string AreaCode;
  std::string ico;
  bool bInSubProc = false;
  std::string version;
  std::string sProxyServer;
  std::string sEXERootPath;
  bool bIsPreRun = false;
  std::string sMainFestContent;
  TFormParams FormParam;
  Tbrowser Browser;
  int32_t installType = 0;
  int32_t iTaskbarICOMode = 1;
  bool bMinFormAutoHide = false;
  bool bWhenCloseNeedAsk = true;
  std::string BufferDir;
  int32_t iLimitRequest = 15;
  uint32_t iRequestTimeOut = 3000;
  std::vector<std::string> lstPopupMenus;
  std::string PopForm;
};

inline constexpr const char* kDefaultTitle = "Vorelta浏览器";
inline constexpr const char* kDefaultFrameCode = "A01";
inline constexpr const char* kDefaultStatusInfo = "Vorelta软件集团股份有限公司监制";
inline constexpr const char* kManifestError = "MainFest.cfg配置有错误，请检查！";

// Where TOrlath finds its inputs. FromProcess() describes the running
// process; a test or tool may describe another layout.
struct TOrlathEnv {
  std::filesystem::path libraryFolder;  // folder of the framework library
  std::filesystem::path programPath;    // the host program file
  std::vector<std::string> params;      // command-line parameters after the program
  static TOrlathEnv FromProcess();
};

// A name=value list with names compared without case, in insertion order.
class TNameValueList {
 public:
  // An empty value removes the name.
  void Set(const std::string& name, const std::string& value);
  std::string Get(std::string_view name) const;
  void Clear() { items_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

class TOrlath {
 public:
  explicit TOrlath(TOrlathEnv env);
  TOrlath(const TOrlath&) = delete;
  TOrlath& operator=(const TOrlath&) = delete;
  ~TOrlath();

  // Gathers the settings from all sources in order (defaults, program ini,
  // command line, manifest) and derives the dependent values.
  void LoadSettings();
  // Applies the manifest (host text, MainFest.Dat, MainFest.cfg). A manifest
  // that is no JSON object, or fails to apply, shows the error box and ends
  // the process with -1: the host's own start-up.
  void LoadFromMainFest();
  // The same without ending the process: false, with the reason in
  // `error`, for a broken manifest. For callers that only ask for settings.
  bool TryLoadFromMainFest(std::string& error);

  // Held exclusively while the settings are rewritten after start-up (a
  // manifest loaded on behalf of another module); readers on other threads
  // hold it shared.
  std::shared_mutex& SettingsLock() const { return settingsLock_; }

  std::string SetMacroValue(std::string_view text) const;
  static std::string GetProducrVer() { return "0.0.0"; }
  // The value named by "config,section,key"; empty (and logged) otherwise.
  std::string GetDynamicParam(std::string_view text, std::string_view def) const;
  // The cache folder name of the first off-line host prefix that starts
  // `address` (without case), and that prefix in `host`.
  std::string GetBufferDir(std::string_view address, std::string& host) const;

  int RegContext(const std::string& name, void* context);
  int UnRegContext(const std::string& name, void* context);
  void* GetContext(const std::string& name) const;
  int AppendForm(const std::string& name, void* form);
  void* GetForm(const std::string& name) const;
  int DeleteFrom(const std::string& name);
  int AddBubbleCnt() { return ++FPopBubbleCnt; }
  int DecBubbleCnt() { return --FPopBubbleCnt; }
  int BubbleCnt() const { return FPopBubbleCnt; }

  TControlParams ControlParams;
  const TOrlathEnv& Env() const { return env_; }
  const TNameValueList& Macros() const { return FlstMacro; }
  const TNameValueList& OffLineHosts() const { return FlstOffLineHost; }
  TShareMem& VlShareMem() { return *gVlShareMem; }
  TShareMem& VlPreRunProcMem() { return *gVlPreRunProcMem; }
  bool IsEngineSubProcess() const { return engineSubProcess_; }

 private:
  void SetDefaults();
  void LoadProgramIni();
  void LoadCommandLine();
  void ParseManifest(const nlohmann::ordered_json& manifest);
  void ApplyManifestKey(const std::string& key, const nlohmann::ordered_json& value, std::string& verUrlCandidate);
  void LoadNameValues(const nlohmann::ordered_json& object, TNameValueList& list, bool isMacroTable);
  void LoadConfigs(const nlohmann::ordered_json& object);
  void LoadFormSet(const nlohmann::ordered_json& object);
  void LoadBrowserSet(const nlohmann::ordered_json& object);
  void LoadPopupMenus(const nlohmann::ordered_json& value);
  void LoadOfflineSet(const nlohmann::ordered_json& object);
  void PublishOrlathConfig();
  std::string DeriveVersionUrl() const;
  [[noreturn]] void ManifestFailed();  // error box, then the process ends

  TOrlathEnv env_;
  bool engineSubProcess_ = false;
  TStrOrderList FLstContext;
  std::atomic<int32_t> FPopBubbleCnt{0};
  TStrOrderList FlstForms;
  std::unique_ptr<TShareMem> gVlShareMem;
  std::unique_ptr<TShareMem> gVlPreRunProcMem;
  TNameValueList FlstMacro;
  TNameValueList FlstOffLineHost;
  mutable std::shared_mutex settingsLock_;
};

// The process's TOrlath, created (from TOrlathEnv::FromProcess) on first use.
TOrlath& GetOrlath();
// Replaces the process's TOrlath by a new one over `env` (a fresh start, as
// a new process would make it); returns it.
TOrlath& ResetOrlath(TOrlathEnv env);

// True when the last command-line parameter contains "prefetch:" (a process
// of the browser engine).
bool IsPrefetchProcess(const std::vector<std::string>& params);

}  // namespace hostara
