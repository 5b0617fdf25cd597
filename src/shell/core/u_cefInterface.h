// The shell's side of the browser framework: the framework library is bound
// by name at run time (never linked), each export on its first use, and the
// framework's windows are reached by numbered messages.
//
//   THostara        one per process: the exports, the library search, the
//                   configuration store, page scripts, window helpers
//   TAppContext     the framework's registry of named host objects
//   TJsCaller       answers page calls (2029) and calls page-registered
//                   functions; also used from the shell's worker threads
//   TCallerParam    a page call's JSON, parsed
//   TAppForm        one framework browser window
//   TPsScript       runs a page script in the framework (6036)
//
// Texts are UTF-8 (this platform's "ANSI"). A missing library or export
// raises EHostaraBinding with the texts "<path>未找到！" and
// "<path>的函数<name>未找到！"; the binding does not catch it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Hostara/core/TypedJson.h"
#include "Hostara/core/u_cefInterface.h"
#include "platform/Module.h"

namespace shell {

using hostara::IAppContext;
using hostara::IControlParamsInf;
using hostara::IJsCallerInf;
using hostara::TVarRec;
using WindowHandle = uint32_t;

// A framework web event handler: a function and the object it belongs to
// (the framework passes `data` back as the first argument).
struct TProcWebBrowserEventEx {
  using Code = void (*)(void* data, void* sender, void* userContext, int32_t iEventType, const char* sEventName,
                        IAppContext* aAppContext);
  Code code = nullptr;
  void* data = nullptr;
};

// The framework's exports as the shell binds them (C linkage). Booleans are
// 0/1; window handles are the platform's message-window handles. A window
// export that fails answers 0 (GetWebCoreForm) or -1 (FormShowModal).
namespace exports {
using InitWebCore = int32_t(WindowHandle appHD, int32_t bIsMainForm, void* AMainInstance, const char* sMainFestContent);
using InitMainForm = WindowHandle(int32_t bNeedShowMain, void* userContext, TProcWebBrowserEventEx aWebBrowserEvent,
                                  const char* sParams);
using AppRun = void();
using AppTerminate = void();
using GetWebCoreForm = WindowHandle(WindowHandle hParentHD, void* userContext, int32_t bUseIE, const char* sUrl,
                                    TProcWebBrowserEventEx aWebBrowserEvent, IControlParamsInf* iControlParams);
using GetMainHandle = WindowHandle();
using InitApplication = WindowHandle(WindowHandle appHandle, void* aMainInstance);
using GetControlParams = int32_t(const char* config, const char* section, const char* key, const char* def, char* out,
                                 int32_t outSize);
using SetControlParams = int32_t(const char* config, const char* section, const char* key, const char* value);
using GetAppContext = void(IAppContext** result);
using FormShowModal = int32_t(void* userContext, int32_t bUseIE, const char* sUrl,
                              TProcWebBrowserEventEx aWebBrowserEvent, IAppContext* aAppContext);
using WriteLog = void(const char* text);
using UpdateApp = int32_t(const char* entryNames, int32_t installType);
using RegContext = int32_t(const char* name, void* object);
using UnRegContext = int32_t(const char* name, void* object);
using GetContext = void*(const char* name);
using CallRegisterFun = int32_t(const char* aFunName, IJsCallerInf* aParams);
}  // namespace exports

// Window messages the shell sends to the framework's windows.
enum : uint32_t {
  WMExecuteScript = 2025,
  WMCallJsResult = 2029,
  WMSetWebFocuse = 2037,
  WMGetWebID = 2038,
  WMShowForm = 2039,
  WMSetFormSize = 2040,
  WMCloseForm = 3027,
  WMOpenUrl = 3030,
  WMRunScript = 6036,
};

// Size of the error buffer of WMRunScript.
inline constexpr size_t kRunScriptErrorSize = 102500;

class EHostaraBinding : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Finds and loads the framework library and binds exports by name. The path
// found is remembered; a binding loads the library again (the loader counts
// the loads), and nothing is ever unloaded.
class THostaraLibrary {
 public:
  explicit THostaraLibrary(std::filesystem::path programDir);
  // The candidates in search order: the program folder, <drive>/Vorelta/
  // CommonFiles/CefLib, the program's CefLib, <drive>/Vorelta/CefLib.
  std::vector<std::filesystem::path> Candidates() const;
  // Binds export `name`; raises EHostaraBinding.
  void* Bind(const char* name);
  // The path remembered so far (empty before the first found library).
  std::filesystem::path RememberedPath() const;
  const std::filesystem::path& programDir() const { return programDir_; }

 private:
  std::filesystem::path programDir_;
  mutable std::mutex lock_;
  std::filesystem::path remembered_;
  std::vector<platform::Module> modules_;  // kept loaded for the process
};

// An export bound on first use and kept.
template <class Fn>
class TBoundExport {
 public:
  TBoundExport(THostaraLibrary& lib, const char* name) : lib_(lib), name_(name) {}
  Fn* get() {
    std::lock_guard guard(lock_);
    if (fn_ == nullptr) fn_ = reinterpret_cast<Fn*>(lib_.Bind(name_));
    return fn_;
  }
  bool bound() const {
    std::lock_guard guard(lock_);
    return fn_ != nullptr;
  }

 private:
  THostaraLibrary& lib_;
  const char* name_;
  mutable std::mutex lock_;
  Fn* fn_ = nullptr;
};

// A page call's JSON: FunName, WebID, CallerNo, paramTypes, paramValues.
class ICallerParam {
 public:
  using Value = std::variant<std::monostate, int64_t, bool, double, std::string>;
  virtual ~ICallerParam() = default;
  virtual std::string FunName() const = 0;
  virtual int32_t webId() const = 0;
  virtual int32_t CallerID() const = 0;
  virtual int32_t Count() const = 0;
  // Both raise std::out_of_range outside 0 .. Count() - 1.
  virtual int32_t ParamType(int32_t idx) const = 0;
  virtual Value ParamValue(int32_t idx) const = 0;
};

class TCallerParam final : public ICallerParam {
 public:
  // Text that is no JSON object gives no function, 0 numbers and no
  // parameters.
  explicit TCallerParam(std::string_view sParams);
  std::string FunName() const override { return Ffunname; }
  int32_t webId() const override { return FWebId; }
  int32_t CallerID() const override { return FCallerID; }
  int32_t Count() const override { return static_cast<int32_t>(arrParamType.size()); }
  int32_t ParamType(int32_t idx) const override;
  Value ParamValue(int32_t idx) const override;

 private:
  void CheckIndex(const char* what, int32_t idx) const;
  std::vector<int32_t> arrParamType;
  std::vector<Value> arrParamValue;
  int32_t FWebId = 0;
  int32_t FCallerID = 0;
  std::string Ffunname;
};

class THostara;

class TAppContext {
 public:
  explicit TAppContext(THostaraLibrary& lib);
  bool RegContext(const std::string& sContextName, void* pContent);
  bool UnRegContext(const std::string& sContextName, void* pContent);
  void* GetContext(const std::string& sContextName);

 private:
  TBoundExport<exports::RegContext> FRegContext;
  TBoundExport<exports::UnRegContext> FUnRegContext;
  TBoundExport<exports::GetContext> FGetContext;
};

class TJsCaller {
 public:
  explicit TJsCaller(THostara& owner);
  // Sends the answer text by 2029 to the web view; true when delivered (100).
  bool CallJsFunction(int32_t WebID, int32_t iCallerNo, const std::string& sRetParamData);
  bool CallJsFunction(int32_t WebID, int32_t iCallerNo, const std::vector<TVarRec>& arrParams);
  bool CallJsFunction(IAppContext* CallerParam, const std::vector<TVarRec>& arrParams);
  bool CallJsFunction(const ICallerParam& CallerParam, const std::vector<TVarRec>& arrParams);
  // Calls a function a page registered under `sFunName`; false when no page
  // of the process registered one.
  bool CallRegisterFun(const std::string& sFunName, const std::vector<TVarRec>& arrParams);
  // Adds each argument to `aParams`; raises "not support type: %d".
  static bool TranParamToJsCallerInf(const std::vector<TVarRec>& Args, IJsCallerInf* aParams);
  static std::unique_ptr<ICallerParam> getCallerParams(std::string_view sParams);

 private:
  THostara& owner_;
  TBoundExport<exports::CallRegisterFun> FCallRegisterFun;
};

class TPsScript {
 public:
  explicit TPsScript(THostara& owner) : FAppFram(owner) {}
  // Runs the script in the framework; false with the framework's error text.
  bool RunScript(const std::string& sScript, std::string& sErrMsg);

 private:
  THostara& FAppFram;
};

// Something that shows a framework web view and knows its id (the shell's
// browser panel, a sub-browser form).
class IWebIdSource {
 public:
  virtual ~IWebIdSource() = default;
  virtual int32_t WebID() = 0;
};

// One framework browser window; freeing the object closes the window.
class TAppForm : public IWebIdSource {
 public:
  TAppForm(THostara& owner, WindowHandle aHandle) : owner_(owner), Fhandle(aHandle) {}
  TAppForm(const TAppForm&) = delete;
  TAppForm& operator=(const TAppForm&) = delete;
  ~TAppForm() override;
  WindowHandle Handle() const { return Fhandle; }
  // The form's current web view (2038), 0 when it has none.
  int32_t WebID() override;
  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  void SetWidth(int32_t value);
  void SetHeight(int32_t value);
  void Show();
  int32_t ShowModal();
  void Close();

 private:
  THostara& owner_;
  WindowHandle Fhandle;
  int32_t FWidth = 0;
  int32_t FHeight = 0;
  bool closed_ = false;
};

class THostara {
 public:
  // The process's binding, searching from the program's folder.
  static THostara& Instance();
  // A binding searching from `programDir` (the tests' program folders).
  explicit THostara(std::filesystem::path programDir);
  THostara(const THostara&) = delete;
  THostara& operator=(const THostara&) = delete;

  static bool isCefSubProc(const std::vector<std::string>& params);
  static bool isCefSubProc();

  // The application window handle and module handle handed to the
  // framework (set by the program before InitWebCore).
  void SetApplication(WindowHandle appHandle, void* mainInstance);

  bool InitWebCore(const std::string& sMainFestContent, bool bAppSetMainForm, bool bAutoInitAppcation);
  WindowHandle InitMainForm(bool bNeedShowMain, void* userContext, TProcWebBrowserEventEx aWebBrowserEvent,
                            const std::string& sParams);
  // Raises EHostaraBinding "CreateWebCorForm异常" when the framework made no window.
  std::unique_ptr<TAppForm> GetWebCoreForm(WindowHandle hParentHD, void* userContext, bool bUseIE,
                                           const std::string& sUrl, TProcWebBrowserEventEx aWebBrowserEvent,
                                           IControlParamsInf* iControlParams);
  // Raises EHostaraBinding "FormShowModal CreateWebCorForm异常" when the
  // framework made no window (answer -1).
  int32_t FormShowModal(void* userContext, bool bUseIE, const std::string& sUrl,
                        TProcWebBrowserEventEx aWebBrowserEvent, IAppContext* aAppContext);
  void AppRun();
  void AppTerminate();
  WindowHandle InitApplication();
  WindowHandle GetMainHandle();
  // The value, `pDef` when the key is absent, "" when the framework has no
  // configuration `pCfgType`.
  std::string GetControlParams(const std::string& pCfgType, const std::string& pSession, const std::string& pKey,
                               const std::string& pDef);
  bool SetControlParams(const std::string& pCfgType, const std::string& pSession, const std::string& pKey,
                        const std::string& pValue);
  intf::IntfPtr<IAppContext> GetAppContext();
  void WriteLog(const std::string& sMsg);
  bool UpdateApp(const std::string& pEntryNames, int32_t aInstallType);
  void ShowForm(WindowHandle aHd);
  static int32_t GetWebID(IWebIdSource* aWebCtrl);
  bool ExecuteJavaScript(int32_t WebID, const std::string& sScript);
  bool ExecuteJavaScript(IWebIdSource* aWebCtrl, const std::string& sScript);
  bool Call(IWebIdSource* aWebCtrl, const std::string& Method, const std::vector<TVarRec>& Args);
  // The page code `Method(args);`: texts as safe script string literals.
  static std::string CallText(const std::string& Method, const std::vector<TVarRec>& Args);
  static std::string PackFunParams(const std::vector<TVarRec>& Args);

  TAppContext& AppContext() { return FAppContext; }
  TJsCaller& JsCaller() { return FJsCaller; }
  TPsScript& PsScript() { return FPsScript; }
  THostaraLibrary& Library() { return lib_; }

  // The size of the first buffer GetControlParams tries.
  static constexpr int32_t kSmallValueSize = 4096;
  static constexpr int32_t kLargeValueSize = 5 * 1024 * 1024;

 private:
  THostaraLibrary lib_;
  WindowHandle appHandle_ = 0;
  void* mainInstance_ = nullptr;
  TBoundExport<exports::InitWebCore> FInitWebCore;
  TBoundExport<exports::InitMainForm> FInitMainForm;
  TBoundExport<exports::AppRun> FAppRun;
  TBoundExport<exports::GetWebCoreForm> FGetWebCoreForm;
  TBoundExport<exports::GetMainHandle> FGetMainHandle;
  TBoundExport<exports::AppTerminate> FAppTerminate;
  TBoundExport<exports::InitApplication> FInitApplication;
  TBoundExport<exports::GetControlParams> FGetControlParams;
  TBoundExport<exports::SetControlParams> FSetControlParams;
  TBoundExport<exports::GetAppContext> FGetAppContext;
  TBoundExport<exports::FormShowModal> FFormShowModal;
  TBoundExport<exports::WriteLog> FWriteLog;
  TBoundExport<exports::UpdateApp> FUpdateApp;
  TAppContext FAppContext;
  TJsCaller FJsCaller;
  TPsScript FPsScript;
};

// Sends a message to a framework window from any thread and waits for the
// answer; nothing (std::nullopt-like false) when the window is gone or does
// not answer in time.
struct TSendAnswer {
  bool ok = false;
  int64_t result = 0;
};
TSendAnswer SendToWindow(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam);
// The same without a time limit (modal windows answer when they close).
TSendAnswer SendToWindowUntilAnswered(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam);
bool PostToWindow(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam);

}  // namespace shell
