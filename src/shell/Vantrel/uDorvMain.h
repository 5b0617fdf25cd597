// The shell's context: the one object the framework calls back for every web
// event of the main window. It reads the program's manifest, decides the
// application id and the single instance, keeps the install record, owns the
// page-action dispatcher, and serves two message windows: the application
// window (the single-instance protocol) and the context window (the login
// hand-over from other programs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MessageWindow.h"
#include "platform/NamedMutex.h"
#include "shell/core/uCustomAttributeUnit.h"
#include "shell/core/u_cefInterface.h"

namespace shell {

// Messages of the context window and the single-instance protocol.
enum : uint32_t {
  WMShowLoginForm = 2025,
  WMAsyncTaskAnswer = 2026,
  WMUpdateLoginUser = 2027,
  WMInitMessageCenter = 1125,
  WMContextHandle = 3025,
};

// Answers of the login hand-over.
enum : int64_t {
  HandOverDone = 100,
  HandOverNotJson = 202,
  HandOverNoToken = 203,
  HandOverNoLoginInfo = 204,
  HandOverNoAccountId = 205,
  HandOverRefused = 206,
};

// The manifest could not be read; the start-up ends with this text.
class EMainFest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The portable-disk switch: some parameter, wrapped in ";" and lower-cased,
// contains "runmode=kvt".
bool HasKvtRunMode(const std::vector<std::string>& params);
// The application id: the manifest's `AppID`, replaced by a non-empty
// `EnviParams`/`AppID` (names without case, value trimmed) of
// Config/EnviParams.cfg, else "VLHostara".
std::string ResolveAppID(const nlohmann::json* mainFest, const std::filesystem::path& programDir);
// The answer of the page call `appKey`.
std::string AppKeyText(const std::string& timeStamp, const std::string& appKey, const std::string& productCode);
// The text of a hand-over block: up to its first NUL or its end.
std::string_view HandOverText(std::string_view block);
// 0 when the hand-over text is complete, else its answer (202 to 205).
int64_t CheckHandOver(std::string_view text);

// The login state in the framework's configuration store.
class TEnviVars {
 public:
  explicit TEnviVars(THostara& hostara) : hostara_(hostara) {}
  bool IsLogin() const;
  void SetIsLogin(bool value);

 private:
  THostara& hostara_;
};

class TDorvContext {
 public:
  static constexpr const char* kDefaultAppID = "VLHostara";
  static constexpr const char* kAccountModule = "VLAccount";

  // Reads MainFest.cfg of `programDir`; raises EMainFest when it cannot be
  // read. `poster` serves the two message windows (empty: each window serves
  // itself on its own thread).
  TDorvContext(THostara& hostara, std::filesystem::path programDir, platform::MessagePoster poster = {});
  ~TDorvContext();
  TDorvContext(const TDorvContext&) = delete;
  TDorvContext& operator=(const TDorvContext&) = delete;

  // Portable-disk mode, application id, single instance, page actions. True
  // for the first instance; a second one has announced itself.
  bool InitProgram(const std::vector<std::string>& params);
  // The manifest as JSON text; "" when it is no JSON.
  std::string GetMainFest() const;
  // Also answers the starts that announced themselves before there was a
  // main form.
  void SetMainFormHD(WindowHandle handle);
  WindowHandle MainFormHD() const { return FMainFormHD; }
  // The install record under the user's registry; failures stay silent.
  void CheckSoftReg();
  // The splash time-out in milliseconds; 0: no timer.
  int SetCheckFlashTime();
  // The pop-up form's address.
  void InitFinished();
  // Closes the splash and shows the main form, once; true when this call did.
  bool CloseSplash();

  TProcWebBrowserEventEx MainFormEvent() { return {&MainFormEventThunk, this}; }
  TProcWebBrowserEventEx LoginFormEvent() { return {&LoginFormEventThunk, this}; }
  void OnMainFormEvent(void* sender, void* userContext, int32_t iEventType, const std::string& sEventName,
                       IAppContext* aCallerParamInf);
  void OnLoginFormEvent(void* sender, void* userContext, int32_t iEventType, const std::string& sEventName,
                        IAppContext* aCallerParamInf);

  // The login hand-over of a WM_COPYDATA block.
  int64_t HandleCopyData(std::string_view block);
  // The account module's answer to a complete hand-over: 100 or 206.
  int64_t UpdateLoginUser(const std::string& text);
  // The answer of `appKey`, with the time stamp `timeStamp`.
  std::string AppKeyAnswer(int64_t timeStamp);
  // The tax calendar's address for this program's area (the account
  // actions' routine over this context's framework).
  std::string GetTaxCalendarURL();
  // The login window (2025); the modal result.
  int32_t ShowLoginForm();

  const std::string& AppID() const { return FAppID; }
  uint32_t WMAppInstance() const { return wmAppInstance_; }
  bool IsRunInKVT() const { return FIsRunInKVT; }
  bool IsInited() const { return FbIsInited; }
  const std::string& CurUrl() const { return FcurUrl; }
  const std::string& PopFormUrl() const { return FpopFormUrl; }
  WindowHandle ApplicationWindow() const;
  WindowHandle ContextWindow() const;
  // The dispatcher; null without the account module beside the program.
  TCefActionDispatch* Dispatch() { return dispatch_.get(); }
  TEnviVars& EnviVars() { return enviVars_; }

  // Closes the splash; true when it still existed. Set by the program.
  std::function<bool()> OnCloseSplash;
  // Restores the application in the first instance when another start
  // announces itself (a second one asks the main form's owner through
  // platform::BringWindowUp before it ends). Set by the program.
  std::function<void()> OnRestore;

 private:
  static void MainFormEventThunk(void* data, void* sender, void* userContext, int32_t type, const char* name,
                                 IAppContext* context);
  static void LoginFormEventThunk(void* data, void* sender, void* userContext, int32_t type, const char* name,
                                  IAppContext* context);
  int64_t OnApplicationMessage(const platform::WindowMessage& msg);
  int64_t OnContextMessage(const platform::WindowMessage& msg);
  // 2026: the answer of a queued task (its address in wParam) to the page
  // that asked; 100, or 0 when the message did not come from this process.
  int64_t SendTaskAnswer(const platform::WindowMessage& msg);
  void Log(const std::string& text);
  std::string Dispatched(const std::string& action, const std::vector<TVarRec>& args);

  THostara& hostara_;
  std::filesystem::path programDir_;
  platform::MessagePoster poster_;
  std::optional<nlohmann::json> FMainFest;
  std::string FmainFestCfg;
  WindowHandle FMainFormHD = 0;
  // Application windows of second starts waiting for the main form; with
  // FMainFormHD's changes under answerLock_.
  std::vector<WindowHandle> waitingStarts_;
  std::mutex answerLock_;
  bool FbIsInited = false;
  bool FIsRunInKVT = false;
  bool secondInstance_ = false;
  std::string FAppID;
  std::string FpopFormUrl;
  std::string FcurUrl;
  uint32_t wmAppInstance_ = 0;
  TEnviVars enviVars_;
  std::unique_ptr<platform::NamedMutex> mutex_;
  std::unique_ptr<platform::MessageWindow> appWindow_;
  std::unique_ptr<platform::MessageWindow> contextWindow_;
  std::unique_ptr<TCefActionDispatch> dispatch_;
};

}  // namespace shell
