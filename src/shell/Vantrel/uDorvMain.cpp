/*
 * Connects the start-up sequence, the window messages and the framework's web events to one
 * context object. The constructor loads the manifest and opens the context window; InitProgram
 * then settles the id, the message number, the application window, the mutex and the dispatcher,
 * in that order. Page calls and login hand-overs end in the dispatcher, and without it Dispatched
 * answers with an empty text. The main form's handle and the list of waiting starts are shared
 * under answerLock_, so a start that arrives early is answered later by SetMainFormHD. The splash
 * can be closed by a timer or by a page event, and FbIsInited lets just one of them succeed.
 */
#include "shell/Vantrel/uDorvMain.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "base/OXBExt/f_OXBAppsafeExtInterface.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"
#include "shell/actions/uAccountSvr.h"
#include "shell/core/uBusinessUnit.h"
#include "shell/core/uProtectedSettings.h"
#include "shell/core/uSignature.h"
#include "shell/core/uSupport.h"

namespace fs = std::filesystem;

namespace shell {

namespace {

// A string comes back without its JSON quotes and null as empty; other values come back as JSON
// text, so the number 12 gives "12".
template <class Json>
std::string JsonText(const Json& value) {
  if (value.is_string()) return value.template get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

// Returns a pointer into `object`, valid only while that document lives. A document that failed to
// parse is not an object, so it gives null here and callers need no separate check.
const nlohmann::ordered_json* MemberWithoutCase(const nlohmann::ordered_json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (platform::SameText(it.key(), name)) return &it.value();
  }
  return nullptr;
}

bool NonEmptyText(const nlohmann::json* value) {
  return value != nullptr && value->is_string() && !value->get<std::string>().empty();
}

}  // namespace

// The match is a substring within a single parameter, so "/RunMode=KVT" counts, but a switch split
// over two parameters does not.
bool HasKvtRunMode(const std::vector<std::string>& params) {
  for (const auto& p : params) {
    if (platform::LowerCase(";" + p + ";").find("runmode=kvt") != std::string::npos) return true;
  }
  return false;
}

// The config file is read last so that it can override the manifest: manifest "A" with config " B
// " gives "B", while a blank config value leaves "A". A config that is absent or no JSON also
// leaves the manifest's id. The manifest's own member name is matched with case and its value is
// not trimmed.
std::string ResolveAppID(const nlohmann::json* mainFest, const fs::path& programDir) {
  std::string id;
  if (mainFest != nullptr && mainFest->is_object() && mainFest->contains("AppID")) id = JsonText((*mainFest)["AppID"]);
  std::ifstream in(programDir / "Config" / "EnviParams.cfg", std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // In document order: the first member of a name wins.
    const auto cfg = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (const auto* envi = MemberWithoutCase(cfg, "EnviParams")) {
      if (const auto* value = MemberWithoutCase(*envi, "AppID")) {
        const std::string trimmed = platform::Trim(JsonText(*value), platform::TrimSet::Blanks);
        if (!trimmed.empty()) id = trimmed;
      }
    }
  }
  return id.empty() ? std::string(TDorvContext::kDefaultAppID) : id;
}

// Built by hand because a JSON library would choose its own spacing; dump() is used just to quote
// and escape the values. For "5", "k" and "p" the result is {"timeStamp": "5", "appKey":"k",
// "ProductCode":"p"}, with the time stamp as a string.
std::string AppKeyText(const std::string& timeStamp, const std::string& appKey, const std::string& productCode) {
  // The exact spacing is what the servers sign and compare.
  return "{\"timeStamp\": " + nlohmann::json(timeStamp).dump() + ", \"appKey\":" + nlohmann::json(appKey).dump() +
         ", \"ProductCode\":" + nlohmann::json(productCode).dump() + "}";
}

// The result is a view into the caller's block, so it must not outlive it.
std::string_view HandOverText(std::string_view block) {
  const auto nul = block.find('\0');
  return nul == std::string_view::npos ? block : block.substr(0, nul);
}

// The checks run in a fixed order and the first failure decides the answer: {"token":"t"} gives
// 204. An accountId that is a number instead of a string counts as absent and gives 205.
int64_t CheckHandOver(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return HandOverNotJson;
  const auto token = doc.find("token");
  if (token == doc.end() || !NonEmptyText(&*token)) return HandOverNoToken;
  const auto info = doc.find("loginInfo");
  if (info == doc.end() || !info->is_object()) return HandOverNoLoginInfo;
  const auto account = info->find("accountId");
  if (account == info->end() || !NonEmptyText(&*account)) return HandOverNoAccountId;
  return 0;
}

bool TEnviVars::IsLogin() const {
  const std::string v =
      platform::Trim(hostara_.GetControlParams("Sys", "State", "IsLogin", "0"), platform::TrimSet::Blanks);
  if (platform::SameText(v, "true")) return true;
  // The character test comes first because stoll would accept a leading number and read "1abc" as
  // 1. What stoll still rejects, such as "-" or an overflowing number, counts as not logged in.
  if (v.empty() || v.find_first_not_of("-0123456789") != std::string::npos) return false;
  try {
    return std::stoll(v) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

void TEnviVars::SetIsLogin(bool value) { hostara_.SetControlParams("Sys", "State", "IsLogin", value ? "1" : "0"); }

// Throws before the context window exists if the manifest cannot be read. Text that is read but is
// no JSON is not an error: FMainFest stays empty, GetMainFest gives "" and ResolveAppID falls back
// to its other sources.
TDorvContext::TDorvContext(THostara& hostara, fs::path programDir, platform::MessagePoster poster)
    : hostara_(hostara), programDir_(std::move(programDir)), poster_(std::move(poster)), enviVars_(hostara) {
  const fs::path file = programDir_ / "MainFest.cfg";
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EMainFest("无法打开文件 \"" + file.string() + "\"");
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw EMainFest("无法读取文件 \"" + file.string() + "\"");
  // Read as the framework reads it: UTF-8, or UTF-16 by its byte-order mark.
  FmainFestCfg = platform::DecodeByByteOrderMark(text.str());
  auto doc = nlohmann::json::parse(FmainFestCfg, nullptr, false);
  if (!doc.is_discarded()) FMainFest = std::move(doc);
  // The handler captures `this`, so the object must stay at its address for as long as the window
  // lives.
  contextWindow_ = platform::MessageWindow::Create(
      "TDorvContext", "", [this](const platform::WindowMessage& m) { return OnContextMessage(m); }, poster_);
}

// After this body the members go in reverse order of declaration: dispatcher, context window,
// application window, then the mutex.
TDorvContext::~TDorvContext() {
  // The workers go before the windows and the framework.
  if (dispatch_) dispatch_->StopWorkers();
}

// A failed framework call while logging is dropped here, so that it cannot break off the message
// or event being handled.
void TDorvContext::Log(const std::string& text) {
  try {
    hostara_.WriteLog(text);
  } catch (const EHostaraBinding&) {
  }
}

// Setting the handle and taking the list happen under one lock. A start is therefore either queued
// before this and answered here, or sees the handle and is answered by OnApplicationMessage, and
// never both. Posting happens after the lock is released. A zero handle leaves the list waiting.
void TDorvContext::SetMainFormHD(WindowHandle handle) {
  std::vector<WindowHandle> waiting;
  {
    std::lock_guard guard(answerLock_);
    FMainFormHD = handle;
    if (handle != 0) waiting.swap(waitingStarts_);
  }
  for (const WindowHandle start : waiting) platform::PostMessage(start, wmAppInstance_, 1, handle);
}

// Serialized anew from the parsed document, so spacing and member order can differ from the file.
std::string TDorvContext::GetMainFest() const { return FMainFest ? FMainFest->dump() : std::string(); }

WindowHandle TDorvContext::ApplicationWindow() const { return appWindow_ ? appWindow_->handle() : 0; }
WindowHandle TDorvContext::ContextWindow() const { return contextWindow_ ? contextWindow_->handle() : 0; }

bool TDorvContext::InitProgram(const std::vector<std::string>& params) {
  FIsRunInKVT = HasKvtRunMode(params);
  // On the portable disk the device learns of this start; its answer does
  // not matter.
  if (FIsRunInKVT) oxbext::GetOXBExtInterface()->GetOXBInsertUpdateEvent();
  FAppID = ResolveAppID(FMainFest ? &*FMainFest : nullptr, programDir_);
  // The number must be known before the window opens, since OnApplicationMessage ignores
  // everything while it is 0. The window in turn precedes the mutex, so a later start that finds
  // the mutex also finds a window to answer it.
  wmAppInstance_ = platform::RegisterWindowMessage(FAppID);
  appWindow_ = platform::MessageWindow::Create(
      "TApplication", FAppID, [this](const platform::WindowMessage& m) { return OnApplicationMessage(m); }, poster_);
  // One call decides: of two starts at the same moment, one makes the mutex.
  bool existed = false;
  mutex_ = platform::NamedMutex::Create(FAppID, false, &existed);
  const bool first = !existed;
  if (existed) {
    mutex_.reset();
    secondInstance_ = true;
    // Code 2 announces this start and carries its window handle as the return address for the
    // answer, code 1.
    platform::BroadcastMessage(wmAppInstance_, 2, appWindow_->handle(), true);
  }
  if (fs::exists(programDir_ / platform::PlatformModuleName(std::string(kAccountModule) + ".dll"))) {
    dispatch_ = std::make_unique<TCefActionDispatch>(hostara_, programDir_);
    dispatch_->InitAllModules();
  }
  return first;
}

// wParam is the step of the protocol, and secondInstance_ decides who reacts: codes 2 and 3
// concern the first instance, code 1 the second. For example, a start with window 70 broadcasts
// (2, 70); the first instance with form 90 posts (1, 90) to window 70; the second raises form 90
// and ends.
int64_t TDorvContext::OnApplicationMessage(const platform::WindowMessage& msg) {
  if (wmAppInstance_ == 0 || msg.message != wmAppInstance_) return 0;
  if (msg.wParam == 2 && !secondInstance_) {
    if (OnRestore) OnRestore();
    WindowHandle form = 0;
    {
      // A start announced before the main form exists is answered with it
      // once it does (SetMainFormHD).
      std::lock_guard guard(answerLock_);
      form = FMainFormHD;
      if (form == 0) waitingStarts_.push_back(static_cast<WindowHandle>(msg.lParam));
    }
    Log(fmt::format("收到Restore{}，返回：{}", msg.lParam, form));
    if (form != 0) platform::PostMessage(static_cast<WindowHandle>(msg.lParam), wmAppInstance_, 1, form);
  } else if (msg.wParam == 3 && !secondInstance_) {
    Log(fmt::format("收到广播{}，返回：{}", msg.lParam, ContextWindow()));
    // Unlike code 2, this is answered with the fixed message WMContextHandle, and it hands out the
    // context window, the one that takes WM_COPYDATA.
    platform::PostMessage(static_cast<WindowHandle>(msg.lParam), WMContextHandle, 3, ContextWindow());
  } else if (msg.wParam == 1 && secondInstance_ && msg.lParam != 0) {
    // The first instance's main form comes up, by its owner's hand.
    platform::BringWindowUp(static_cast<WindowHandle>(msg.lParam));
    TerminateSelf();
  }
  return 0;
}

int64_t TDorvContext::OnContextMessage(const platform::WindowMessage& msg) {
  switch (msg.message) {
    case platform::WM_COPYDATA:
      return HandleCopyData(msg.data);
    case WMShowLoginForm:
      ShowLoginForm();
      return 0;
    case WMInitMessageCenter:
      Dispatched("msg.InitEnvironment", {});
      return 0;
    case WMAsyncTaskAnswer:
      return SendTaskAnswer(msg);
    default:
      // 2027 carries an address and has no use here; 1124 is ignored.
      return 0;
  }
}

// Also gives 0 when the task has no context or no caller. The task is read through its raw
// address, so it must still be alive when this message is handled.
int64_t TDorvContext::SendTaskAnswer(const platform::WindowMessage& msg) {
  // wParam is the address of a queued task: only this process may name one.
  if (msg.senderPid != platform::CurrentProcessId() || msg.wParam == 0) return 0;
  const auto* task = reinterpret_cast<const TTaskInfo*>(static_cast<uintptr_t>(msg.wParam));
  if (!task->aContext || task->aContext->CallerParam() == nullptr) return 0;
  IAppContext* call = task->aContext->CallerParam();
  // The web id and the caller number recorded with the call lead the result back to the page call
  // that is waiting for it.
  hostara_.JsCaller().CallJsFunction(call->WebID(), call->CallerNO(), task->aContext->FRetValue);
  return 100;
}

int64_t TDorvContext::HandleCopyData(std::string_view block) {
  const std::string text(HandOverText(block));
  // The text contains the login token, so the log gets just its length.
  Log(fmt::format("收到WM_COPYDATA，dataLen={}", text.size()));
  if (const int64_t code = CheckHandOver(text); code != 0) return code;
  return UpdateLoginUser(text);
}

// Anything but "true", in whatever case, is a refusal. That includes the empty answer given when
// there is no dispatcher.
int64_t TDorvContext::UpdateLoginUser(const std::string& text) {
  const std::string answer = Dispatched("app.UpdateLoginUser", {TVarRec::Str(text)});
  return platform::SameText(answer, "true") ? HandOverDone : HandOverRefused;
}

std::string TDorvContext::Dispatched(const std::string& action, const std::vector<TVarRec>& args) {
  if (!dispatch_) return {};
  return dispatch_->CallActionFun(action, args);
}

// An exception part way ends the record there, and the values already written remain.
void TDorvContext::CheckSoftReg() {
  try {
    const std::string code = hostara_.GetControlParams("DyncConfig", "DyncParams", "ProductCode", "NULL");
    auto key = platform::RegistryKey::Create(platform::RegHive::CurrentUser, "SOFTWARE\\Vorelta\\" + code);
    if (!key) return;
    std::string dir = programDir_.string();
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    key->WriteString("InstalledPath", dir);
    key->WriteString("PID", code);
    key->WriteString("Name", hostara_.GetControlParams("Orlath", "System", "Title", ""));
    key->WriteString("Version", hostara_.GetControlParams("Orlath", "System", "ver", "1.0"));
    key->WriteString("FileName", platform::ProgramPath().filename().string());
  } catch (const std::exception&) {
  }
}

// The text must be a positive whole number that fits an int: "2500" gives 2500, while "-5", "2s"
// and "3000000000" give 0. With 0 the splash waits for a page event to close it.
int TDorvContext::SetCheckFlashTime() {
  const std::string wait = platform::Trim(
      hostara_.GetControlParams("DyncConfig", "DyncParams", "splashWait", "1001"), platform::TrimSet::Blanks);
  if (wait.empty() || wait.find_first_not_of("-0123456789") != std::string::npos) return 0;
  try {
    const long long v = std::stoll(wait);
    return v > 0 && v <= INT32_MAX ? static_cast<int>(v) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Until this has run the address is empty, and pop-ups keep the URL they were opened with.
void TDorvContext::InitFinished() { FpopFormUrl = hostara_.GetControlParams("Orlath", "System", "PopForm", ""); }

// Called by the splash timer and by the page event of type 3; whichever comes second finds
// FbIsInited set and does nothing. If the callback reports that the splash is already gone,
// FbIsInited stays false and the main form is not shown from here. With no callback set, the
// splash counts as closed.
bool TDorvContext::CloseSplash() {
  if (FbIsInited) return false;
  const bool hadSplash = OnCloseSplash ? OnCloseSplash() : true;
  if (!hadSplash) return false;
  if (FMainFormHD != 0) hostara_.ShowForm(FMainFormHD);
  FbIsInited = true;
  return true;
}

std::string TDorvContext::GetTaxCalendarURL() { return shell::GetTaxCalendarURL(hostara_); }

// The same time stamp goes into the signature and the text, so that the two can be checked against
// each other. With code "P", key "K" and stamp 5, the signed text is "PK5".
std::string TDorvContext::AppKeyAnswer(int64_t timeStamp) {
  const std::string c = hostara_.GetControlParams("DyncConfig", "AppCenter", "ProductCode", "");
  const std::string t = std::to_string(timeStamp);
  return AppKeyText(t, Sha1Signature(c + ReadProductKey(hostara_) + t), c);
}

// Blocks until the login window closes. A result of -1 also stands for a missing framework context
// or a failed framework call.
int32_t TDorvContext::ShowLoginForm() {
  auto context = hostara_.GetAppContext();
  if (!context) return -1;
  hostara::IControlParamsInf* raw = nullptr;
  context->ControlParams(&raw);
  auto params = intf::IntfPtr<hostara::IControlParamsInf>::Adopt(raw);
  if (params) {
    // Set before the form opens, because the form receives them through the context passed to
    // FormShowModal.
    params->SetIntParamValue("Width", 500);
    params->SetIntParamValue("Height", 400);
    params->SetIntParamValue("HideActionButton", 5);
    params->SetBooleanParamValue("Fixed", true);
  }
  std::string page = hostara_.GetControlParams("Orlath", "System", "LoginForm", "");
  if (page.empty()) page = (programDir_ / "Forms" / "MainForm.html").string();
  int32_t result = -1;
  try {
    result = hostara_.FormShowModal(this, false, page, LoginFormEvent(), context.get());
  } catch (const EHostaraBinding& e) {
    Log(e.what());
    return -1;
  }
  hostara::IJsCallerInf* caller = nullptr;
  context->JsCaller(&caller);
  auto callerPtr = intf::IntfPtr<hostara::IJsCallerInf>::Adopt(caller);
  Log(fmt::format("登录窗口关闭：iRet={}  count={}", result, callerPtr ? callerPtr->FunCount() : 0));
  return result;
}

// The framework takes a plain function pointer, so the object travels in `data`, as set by
// MainFormEvent. A null name becomes "", since a std::string cannot be made from null.
void TDorvContext::MainFormEventThunk(void* data, void* sender, void* userContext, int32_t type, const char* name,
                                      IAppContext* context) {
  static_cast<TDorvContext*>(data)->OnMainFormEvent(sender, userContext, type, name ? name : "", context);
}

void TDorvContext::LoginFormEventThunk(void* data, void* sender, void* userContext, int32_t type, const char* name,
                                       IAppContext* context) {
  static_cast<TDorvContext*>(data)->OnLoginFormEvent(sender, userContext, type, name ? name : "", context);
}

// The order of the branches matters: types 8, 2 and 3 are handled by number even if the name has a
// dot, and a dotted name goes to the dispatcher before types 9 and 10 are looked at. Exceptions
// end here and are logged instead of passing into the framework's callback.
void TDorvContext::OnMainFormEvent(void* /*sender*/, void* /*userContext*/, int32_t iEventType,
                                   const std::string& sEventName, IAppContext* aCallerParamInf) {
  Log("OnMainFormEvent IN " + sEventName);
  try {
    const bool dotted = sEventName.find('.') != std::string::npos;
    if (iEventType == 8) {
    } else if (iEventType == 2) {
      hostara::IControlParamsInf* raw = nullptr;
      if (aCallerParamInf != nullptr) aCallerParamInf->ControlParams(&raw);
      auto params = intf::IntfPtr<hostara::IControlParamsInf>::Adopt(raw);
      if (params) {
        const char* url = params->GetParamValue("URL");
        // The requested address is kept before the URL parameter is replaced below.
        FcurUrl = url ? url : "";
        params->SetParamValue("Width", "900");
        params->SetParamValue("Height", "600");
        if (!FpopFormUrl.empty()) {
          // The pop-up form gets the address in encoded form as its query. With the form
          // "pop.html" and the encoded text "3a", the URL becomes "pop.html?url=3a".
          const std::string hex = Dispatched("sys.Enc", {TVarRec::Str(FcurUrl)});
          params->SetParamValue("URL", (FpopFormUrl + "?url=" + hex).c_str());
          params->SetBooleanParamValue("HideHeadBar", true);
        }
      }
    } else if (iEventType == 3) {
      // Measured before CloseSplash, so the time spent showing the main form is not counted. The
      // load that closes the splash sets LoadTime; if the timer closed it earlier, the first load
      // to find LoadTime at 0 sets it, and later loads leave it alone.
      const uint32_t elapsed = TickCount32() - StartTick().load();
      const bool closing = !FbIsInited;
      if (closing && CloseSplash()) {
        LoadTime() = elapsed;
      } else if (LoadTime().load() == 0) {
        LoadTime() = elapsed;
      }
    } else if (dotted) {
      if (dispatch_ && aCallerParamInf != nullptr) dispatch_->AnswerPageCall(sEventName, aCallerParamInf);
    } else if (iEventType == 9) {
      // Posted instead of called, so that this callback returns before the modal login window
      // starts to block.
      if (sEventName == "OpenLogin") platform::PostMessage(ContextWindow(), WMShowLoginForm, 0, 0);
    } else if (iEventType == 10 && aCallerParamInf != nullptr) {
      hostara::IJsCallerInf* raw = nullptr;
      aCallerParamInf->JsCaller(&raw);
      auto caller = intf::IntfPtr<hostara::IJsCallerInf>::Adopt(raw);
      if (caller) {
        // Names other than "appKey" get an empty text as their return value.
        const std::string answer = sEventName == "appKey" ? AppKeyAnswer(MillisSince1970()) : std::string();
        caller->SetRetData(answer.c_str());
      }
    }
  } catch (const std::exception& e) {
    Log(std::string("OnMainFormEvent 异常：") + e.what());
  }
  Log("OnMainFormEvent OUT " + sEventName);
}

void TDorvContext::OnLoginFormEvent(void* /*sender*/, void* /*userContext*/, int32_t iEventType,
                                    const std::string& sEventName, IAppContext* aCallerParamInf) {
  if (sEventName.find('.') == std::string::npos || !dispatch_ || aCallerParamInf == nullptr) return;
  try {
    // The page call is answered for whatever event type arrives; the type matters just for the log
    // line.
    if (dispatch_->AnswerPageCall(sEventName, aCallerParamInf) == CLSync && iEventType == 10) {
      Log(fmt::format("{}为同步返回", sEventName));
    }
  } catch (const std::exception& e) {
    Log(std::string("OnLoginFormEvent 异常：") + e.what());
  }
}

}  // namespace shell
