/*
 * Binds the browser framework's exports at run time and exchanges numbered window messages with
 * its windows. A call goes through a bound export, whose first use makes THostaraLibrary search
 * the candidate paths, load the library and look up the symbol. Page traffic takes another route:
 * TCallerParam turns a page call's JSON into typed values, and TJsCaller sends the packed answer
 * to the window whose handle is the web id. Message parameters carry plain addresses of texts and
 * buffers, which is why those sends wait for an answer. SetApplication and InitApplication set the
 * application handle that InitWebCore can pass on.
 */
#include "shell/core/u_cefInterface.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Hostara/core/SelfProcess.h"
#include "base/numtext/NumberText.h"
#include "platform/MessageWindow.h"
#include "platform/Paths.h"
#include "shell/core/uSupport.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

// Sends from a worker wait for the framework's window thread at most this
// long; a window that is gone fails at once.
constexpr std::chrono::milliseconds kSendTimeout = std::chrono::seconds(30);
// Thirty days, 2,592,000,000 ms, count as unlimited. A signed 32-bit integer cannot hold that
// number, so keep it in a chrono type.
constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::hours(24 * 30);

// Loaded framework libraries stay loaded for the life of the process (their
// windows and threads may outlive any one binding object).
std::mutex& KeepLock() {
  static std::mutex lock;
  return lock;
}
// Allocated with new and never deleted, so no static destructor runs over the modules at exit.
// Hold KeepLock while touching the vector.
std::vector<platform::Module>& KeepLoaded() {
  static auto* modules = new std::vector<platform::Module>();
  return *modules;
}

std::string NotSupported(int kind) { return "not support type: " + std::to_string(kind); }

bool IsTextKind(TVarRec::Kind kind) {
  switch (kind) {
    case TVarRec::vtChar:
    case TVarRec::vtString:
    case TVarRec::vtPChar:
    case TVarRec::vtWideChar:
    case TVarRec::vtPWideChar:
    case TVarRec::vtAnsiString:
    case TVarRec::vtWideString:
    case TVarRec::vtUnicodeString:
      return true;
    default:
      return false;
  }
}

// A pointer argument is nil unless it carries a non-zero address.
bool IsNilPointer(const TVarRec& v) {
  const auto* address = std::get_if<int64_t>(&v.value);
  return address == nullptr || *address == 0;
}

// Goes by the alternative the value holds, not by `kind`: 2.9 gives 2, true gives 1, and anything
// else, such as text, gives 0.
int64_t AsInt(const TVarRec& v) {
  if (const auto* i = std::get_if<int64_t>(&v.value)) return *i;
  if (const auto* d = std::get_if<double>(&v.value)) return static_cast<int64_t>(*d);
  if (const auto* b = std::get_if<bool>(&v.value)) return *b ? 1 : 0;
  return 0;
}

double AsFloat(const TVarRec& v) {
  if (const auto* d = std::get_if<double>(&v.value)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v.value)) return static_cast<double>(*i);
  return 0;
}

bool AsBool(const TVarRec& v) {
  if (const auto* b = std::get_if<bool>(&v.value)) return *b;
  return AsInt(v) != 0;
}

std::string AsText(const TVarRec& v) {
  if (const auto* s = std::get_if<std::string>(&v.value)) return *s;
  return {};
}

// General float text with 15 significant digits: 1.5, 0.1, 1E20.
std::string FloatText(double value) {
  std::string text = numtext::FormatFloat(value, 'G', 15);
  // The exponent is rewritten without a plus sign or leading zeros: 1E+20 becomes 1E20 and 1E-05
  // becomes 1E-5. The loop that strips zeros leaves at least one digit.
  const size_t e = text.find('E');
  if (e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    std::string sign;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      if (exponent[0] == '-') sign = "-";
      exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    text = mantissa + "E" + sign + exponent;
  }
  return text;
}

// A single-quoted script string literal that no text can leave.
std::string ScriptLiteral(const std::string& text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because with a signed char the bytes of a UTF-8 sequence would be negative and
    // pass the `c < 0x20` test below.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[8];
          // Two digits every time, since a script's \x escape takes exactly two: byte 1 becomes
          // \x01.
          std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
          out += buffer;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // U+2028 / U+2029 end a line inside script code.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the other two bytes of the three-byte sequence; the loop's own step passes the
          // first.
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "'";
  return out;
}

}  // namespace

TSendAnswer SendToWindow(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
  if (window == 0) return {};
  const platform::SendResult r = platform::SendMessageTimeout(window, message, wParam, lParam, kSendTimeout);
  return {r.ok(), r.result};
}

TSendAnswer SendToWindowUntilAnswered(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
  if (window == 0) return {};
  const platform::SendResult r = platform::SendMessageTimeout(window, message, wParam, lParam, kNoTimeLimit);
  return {r.ok(), r.result};
}

// Unlike the two sends, this brings back no answer, so the caller cannot tell when the parameters
// have been read. Do not pass the address of a local text or buffer this way.
bool PostToWindow(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
  return window != 0 && platform::PostMessage(window, message, wParam, lParam);
}

// ---------------------------------------------------------------- library

THostaraLibrary::THostaraLibrary(fs::path programDir) : programDir_(std::move(programDir)) {}

// Order matters: Bind takes the first entry that is a regular file. The last entry is also the
// path Bind tries when none of them exists.
std::vector<fs::path> THostaraLibrary::Candidates() const {
  const std::string name = platform::PlatformModuleName("Hostara.dll");
  const fs::path vorelta = platform::DriveRoot() / "Vorelta";
  return {programDir_ / name, vorelta / "CommonFiles" / "CefLib" / name, programDir_ / "CefLib" / name,
          vorelta / "CefLib" / name};
}

fs::path THostaraLibrary::RememberedPath() const {
  std::lock_guard guard(lock_);
  return remembered_;
}

void* THostaraLibrary::Bind(const char* name) {
  fs::path path;
  {
    // Guards the search and the remembered path only; loading and symbol lookup happen after the
    // lock is released. Once a path is remembered, later binds use it without looking at the disk
    // again.
    std::lock_guard guard(lock_);
    if (!remembered_.empty()) {
      path = remembered_;
    } else {
      const std::vector<fs::path> candidates = Candidates();
      for (const fs::path& candidate : candidates) {
        // With an error code, a folder that cannot be read counts as not found instead of raising
        // and ending the search.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
          path = candidate;
          remembered_ = candidate;
          break;
        }
      }
      // Gives the load below a definite path. It is not remembered, so the next bind searches all
      // the candidates again.
      if (path.empty()) path = candidates.back();
    }
  }
  platform::Module module = platform::Module::Load(path);
  if (!module) {
    // One more try below the program's CefLib folder.
    path = programDir_ / "CefLib" / path.relative_path();
    // relative_path() drops the root, because joining an absolute path would discard the program
    // folder on the left. With program folder /app, the path /Vorelta/CefLib/x becomes
    // /app/CefLib/Vorelta/CefLib/x. If this load fails too, the error names this second path.
    module = platform::Module::Load(path);
    if (!module) throw EHostaraBinding(path.string() + "未找到！");
  }
  void* symbol = module.FindSymbol(name);
  if (symbol == nullptr) throw EHostaraBinding(path.string() + "的函数" + name + "未找到！");
  std::lock_guard guard(KeepLock());
  // Moving the module into the process-wide list keeps it loaded after this function returns, so
  // `symbol` stays valid. Each successful bind adds one entry, even for the same library.
  KeepLoaded().push_back(std::move(module));
  return symbol;
}

// ---------------------------------------------------------------- TCallerParam

TCallerParam::TCallerParam(std::string_view sParams) {
  // The `false` turns parse exceptions off: broken text yields a discarded value, which is no
  // object, so the constructor returns with the members at their defaults.
  const nlohmann::json json = nlohmann::json::parse(sParams, nullptr, false);
  if (!json.is_object()) return;
  auto intOf = [&](const char* key) -> int32_t {
    const auto it = json.find(key);
    if (it == json.end()) return 0;
    if (it->is_number()) return it->get<int32_t>();
    if (it->is_string()) {
      try {
        // stoi reads leading digits, so "12abc" gives 12. Text without a number, or one too large
        // for an int, throws and ends as 0.
        return std::stoi(it->get<std::string>());
      } catch (const std::exception&) {
        return 0;
      }
    }
    return 0;
  };
  FCallerID = intOf("CallerNo");
  FWebId = intOf("WebID");
  if (const auto it = json.find("FunName"); it != json.end() && it->is_string()) Ffunname = it->get<std::string>();
  const auto types = json.find("paramTypes");
  const auto values = json.find("paramValues");
  // Types and values are matched by position, so lists of different lengths cannot be paired. The
  // object then has no parameters but keeps the function name and both ids read above.
  if (types == json.end() || values == json.end() || !types->is_array() || !values->is_array() ||
      types->size() != values->size()) {
    return;
  }
  for (size_t i = 0; i < types->size(); ++i) {
    const nlohmann::json& t = (*types)[i];
    const nlohmann::json& v = (*values)[i];
    // A type that is no integer becomes -1 and falls to the default case. Its value stays
    // std::monostate but still takes a place, so the parameters after it keep their index.
    const int32_t code = t.is_number_integer() ? t.get<int32_t>() : -1;
    Value value;
    switch (code) {
      case 0:
        // Numbers with a fraction are cut toward zero, 2.9 to 2. Text is read up to its first
        // non-digit, so "12abc" gives 12 and "abc" gives 0.
        if (v.is_number()) value = v.is_number_float() ? static_cast<int64_t>(v.get<double>()) : v.get<int64_t>();
        else if (v.is_string()) value = static_cast<int64_t>(std::strtoll(v.get<std::string>().c_str(), nullptr, 10));
        else value = int64_t{0};
        break;
      case 1:
        // Any non-zero number is true, but of the texts only "true" and "True" are; the text "1"
        // gives false.
        if (v.is_boolean()) value = v.get<bool>();
        else if (v.is_number()) value = v.get<double>() != 0;
        else value = v.is_string() && (v.get<std::string>() == "true" || v.get<std::string>() == "True");
        break;
      case 3:
        if (v.is_number()) value = v.get<double>();
        else if (v.is_string()) value = numtext::ParseFloat(v.get<std::string>()).value_or(0.0);
        else value = 0.0;
        break;
      case 4:
        // A value that is not text is kept as its JSON text: the array [1,2] becomes "[1,2]". Null
        // becomes an empty text rather than "null".
        value = v.is_string() ? v.get<std::string>() : (v.is_null() ? std::string() : v.dump());
        break;
      default:
        break;
    }
    // Both vectors grow together. Count() looks at the types only, and the one range check serves
    // both lists.
    arrParamType.push_back(code);
    arrParamValue.push_back(std::move(value));
  }
}

// Must run before the index is cast to size_t, where a negative one would turn into a huge
// position. The text ends with index and count: asking for index 2 of two parameters ends in
// "2/2".
void TCallerParam::CheckIndex(const char* what, int32_t idx) const {
  if (idx < 0 || idx >= Count()) {
    throw std::out_of_range(std::string("TCallerParam.") + what + "[" + Ffunname + "]下载越界" + std::to_string(idx) +
                            "/" + std::to_string(Count()));
  }
}

int32_t TCallerParam::ParamType(int32_t idx) const {
  CheckIndex("ParamType", idx);
  return arrParamType[static_cast<size_t>(idx)];
}

ICallerParam::Value TCallerParam::ParamValue(int32_t idx) const {
  CheckIndex("ParamValue", idx);
  return arrParamValue[static_cast<size_t>(idx)];
}

// ---------------------------------------------------------------- TAppContext

TAppContext::TAppContext(THostaraLibrary& lib)
    : FRegContext(lib, "RegContext"), FUnRegContext(lib, "UnRegContext"), FGetContext(lib, "GetContext") {}

// The object travels as a bare pointer and nothing here takes ownership of it or tracks it. Any
// non-zero answer counts as success.
bool TAppContext::RegContext(const std::string& sContextName, void* pContent) {
  return FRegContext.get()(sContextName.c_str(), pContent) != 0;
}

bool TAppContext::UnRegContext(const std::string& sContextName, void* pContent) {
  return FUnRegContext.get()(sContextName.c_str(), pContent) != 0;
}

void* TAppContext::GetContext(const std::string& sContextName) { return FGetContext.get()(sContextName.c_str()); }

// ---------------------------------------------------------------- TJsCaller

TJsCaller::TJsCaller(THostara& owner) : owner_(owner), FCallRegisterFun(owner.Library(), "CallRegisterFun") {}

bool TJsCaller::CallJsFunction(int32_t WebID, int32_t iCallerNo, const std::string& sRetParamData) {
  owner_.WriteLog("CallJsFunction iCallerNo=" + std::to_string(iCallerNo));
  // The web id itself is the target window's handle. The caller number is widened through int64_t
  // so that a negative one keeps its sign bits, and the text goes as an address in this process,
  // which is why the message is sent and not posted.
  const TSendAnswer answer =
      SendToWindow(static_cast<WindowHandle>(WebID), WMCallJsResult, static_cast<uint64_t>(static_cast<int64_t>(iCallerNo)),
                   static_cast<int64_t>(reinterpret_cast<intptr_t>(sRetParamData.c_str())));
  // Two things must hold: the window answered in time, and it answered 100. Any other answer
  // counts as not delivered.
  const bool delivered = answer.ok && answer.result == 100;
  owner_.WriteLog("CallJsFunction iCallerNo=" + std::to_string(iCallerNo) + " Result =" + (delivered ? "-1" : "0"));
  return delivered;
}

bool TJsCaller::CallJsFunction(int32_t WebID, int32_t iCallerNo, const std::vector<TVarRec>& arrParams) {
  // Packing comes first, so an unsupported argument type raises before anything is sent.
  return CallJsFunction(WebID, iCallerNo, THostara::PackFunParams(arrParams));
}

bool TJsCaller::CallJsFunction(IAppContext* CallerParam, const std::vector<TVarRec>& arrParams) {
  if (CallerParam == nullptr) return false;
  return CallJsFunction(CallerParam->WebID(), CallerParam->CallerNO(), arrParams);
}

bool TJsCaller::CallJsFunction(const ICallerParam& CallerParam, const std::vector<TVarRec>& arrParams) {
  return CallJsFunction(CallerParam.webId(), CallerParam.CallerID(), arrParams);
}

bool TJsCaller::CallRegisterFun(const std::string& sFunName, const std::vector<TVarRec>& arrParams) {
  // Binding comes first, so a missing export raises before a context is requested. The context
  // then supplies a parameter object, which is filled and handed to the export. False can also
  // mean that there was no context or no parameter object.
  exports::CallRegisterFun* call = FCallRegisterFun.get();
  intf::IntfPtr<IAppContext> context = owner_.GetAppContext();
  if (!context) return false;
  IJsCallerInf* raw = nullptr;
  context->JsCaller(&raw);
  // Wrapped at once, so the object is held by the smart pointer on the early return and when
  // filling it raises.
  const auto caller = intf::IntfPtr<IJsCallerInf>::Adopt(raw);
  if (!caller) return false;
  TranParamToJsCallerInf(arrParams, caller.get());
  return call(sFunName.c_str(), caller.get()) != 0;
}

bool TJsCaller::TranParamToJsCallerInf(const std::vector<TVarRec>& Args, IJsCallerInf* aParams) {
  if (aParams == nullptr) return false;
  // Arguments are added in order, and an unsupported type raises in the middle of the list. The
  // ones before it are already in `aParams` by then, so do not use the object after an exception.
  for (const TVarRec& v : Args) {
    switch (v.kind) {
      case TVarRec::vtInteger:
        aParams->AddParams(hostara::jptInteger, static_cast<int32_t>(AsInt(v)));
        break;
      case TVarRec::vtBoolean:
        aParams->AddParams(hostara::jptBoolean, AsBool(v));
        break;
      case TVarRec::vtExtended:
        aParams->AddParams(hostara::jptFloat, AsFloat(v));
        break;
      case TVarRec::vtCurrency:
        // Currency arrives as an integer scaled by 10000: 125000 stands for 12.5.
        aParams->AddParams(hostara::jptFloat, static_cast<double>(AsInt(v)) / 10000.0);
        break;
      case TVarRec::vtInt64:
        // 64-bit integers travel in the float form, typed as integers.
        aParams->AddParams(hostara::jptInteger, static_cast<double>(AsInt(v)));
        break;
      case TVarRec::vtPointer:
        if (!IsNilPointer(v)) throw std::runtime_error(NotSupported(v.kind));
        // A nil pointer goes over as the word "null" typed as text, whereas CallText writes a bare
        // null into the script.
        aParams->AddParams(hostara::jptText, "null");
        break;
      default:
        if (!IsTextKind(v.kind)) throw std::runtime_error(NotSupported(v.kind));
        // The temporary text lives until the end of this statement, so the pointer is good only
        // during the AddParams call.
        aParams->AddParams(hostara::jptText, AsText(v).c_str());
    }
  }
  return true;
}

std::unique_ptr<ICallerParam> TJsCaller::getCallerParams(std::string_view sParams) {
  return std::make_unique<TCallerParam>(sParams);
}

// ---------------------------------------------------------------- TPsScript

bool TPsScript::RunScript(const std::string& sScript, std::string& sErrMsg) {
  // Receives the framework's error text. Its size is not part of the message, so the buffer must
  // stay kRunScriptErrorSize bytes, the size set for WMRunScript.
  std::vector<char> buffer(kRunScriptErrorSize, '\0');
  // The framework works with the addresses of the script and the buffer while this call waits.
  // With the short limit, a slow script could still be using them after this function had returned
  // and freed the buffer.
  const TSendAnswer answer =
      SendToWindowUntilAnswered(FAppFram.GetMainHandle(), WMRunScript,
                                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(sScript.c_str())),
                                static_cast<int64_t>(reinterpret_cast<intptr_t>(buffer.data())));
  if (answer.ok && answer.result == 100) return true;
  // Guarantees a terminator even if the error text filled the whole buffer. When the window gave
  // no answer and wrote nothing, the error text is empty; on success `sErrMsg` is left untouched.
  buffer.back() = '\0';
  sErrMsg = buffer.data();
  return false;
}

// ---------------------------------------------------------------- TAppForm

TAppForm::~TAppForm() {
  // Close() can raise, since it may have to bind GetMainHandle first, and an exception that leaves
  // a destructor ends the process.
  try {
    Close();
  } catch (const std::exception&) {
    // The framework may already be gone at exit.
  }
}

void TAppForm::SetWidth(int32_t value) {
  // The field records the requested width whether or not the window takes it. The message carries
  // width in wParam and height in lParam, with 0 for the side not being set: SetWidth(800) sends
  // 800 and 0, SetHeight(600) sends 0 and 600.
  FWidth = value;
  SendToWindow(Fhandle, WMSetFormSize, static_cast<uint64_t>(value), 0);
}

void TAppForm::SetHeight(int32_t value) {
  FHeight = value;
  SendToWindow(Fhandle, WMSetFormSize, 0, value);
}

int32_t TAppForm::WebID() {
  // Asked anew on each call and not cached, so the result follows the window's current state.
  const TSendAnswer answer = SendToWindow(Fhandle, WMGetWebID, 1, Fhandle);
  return answer.ok ? static_cast<int32_t>(answer.result) : 0;
}

void TAppForm::Show() { SendToWindow(Fhandle, WMShowForm, 1, 1); }

int32_t TAppForm::ShowModal() {
  // Blocks the calling thread until the form answers, with no practical time limit. The form's own
  // result is passed through, and -1 reports that no answer came.
  const TSendAnswer answer = SendToWindowUntilAnswered(Fhandle, WMShowForm, 2, 2);
  return answer.ok ? static_cast<int32_t>(answer.result) : -1;
}

void TAppForm::Close() {
  if (closed_ || Fhandle == 0) return;
  // Set before the message goes out, so a second Close() or the destructor sends nothing more,
  // even if this attempt raises. The request goes to the main window, with the form's handle as
  // lParam.
  closed_ = true;
  SendToWindow(owner_.GetMainHandle(), WMCloseForm, 0, Fhandle);
}

// ---------------------------------------------------------------- THostara

THostara& THostara::Instance() {
  // Lives for the whole process, as the framework it binds.
  static THostara* instance = new THostara(platform::ProgramDir());
  return *instance;
}

// lib_ is declared first and so is built first; the bound exports and FJsCaller take references to
// it. Keep that member order. Nothing is loaded here, so an object can be built without the
// library present.
THostara::THostara(fs::path programDir)
    : lib_(std::move(programDir)),
      FInitWebCore(lib_, "InitWebCore"),
      FInitMainForm(lib_, "InitMainForm"),
      FAppRun(lib_, "AppRun"),
      FGetWebCoreForm(lib_, "GetWebCoreForm"),
      FGetMainHandle(lib_, "GetMainHandle"),
      FAppTerminate(lib_, "AppTerminate"),
      FInitApplication(lib_, "InitApplication"),
      FGetControlParams(lib_, "GetControlParams"),
      FSetControlParams(lib_, "SetControlParams"),
      FGetAppContext(lib_, "GetAppContext"),
      FFormShowModal(lib_, "FormShowModal"),
      FWriteLog(lib_, "WriteLog"),
      FUpdateApp(lib_, "UpdateApp"),
      FAppContext(lib_),
      FJsCaller(*this),
      FPsScript(*this) {}

// Only the last argument is examined, and the marker may stand anywhere inside it. An empty list
// gives false.
bool THostara::isCefSubProc(const std::vector<std::string>& params) {
  return !params.empty() && params.back().find("prefetch:") != std::string::npos;
}

bool THostara::isCefSubProc() { return isCefSubProc(hostara::CommandLineParams()); }

void THostara::SetApplication(WindowHandle appHandle, void* mainInstance) {
  appHandle_ = appHandle;
  mainInstance_ = mainInstance;
}

bool THostara::InitWebCore(const std::string& sMainFestContent, bool bAppSetMainForm, bool bAutoInitAppcation) {
  // The stored application handle is passed only when `bAutoInitAppcation` is set; otherwise the
  // framework gets 0. The module handle goes along in both cases.
  return FInitWebCore.get()(bAutoInitAppcation ? appHandle_ : 0, bAppSetMainForm ? 1 : 0, mainInstance_,
                            sMainFestContent.c_str()) != 0;
}

WindowHandle THostara::InitMainForm(bool bNeedShowMain, void* userContext, TProcWebBrowserEventEx aWebBrowserEvent,
                                    const std::string& sParams) {
  return FInitMainForm.get()(bNeedShowMain ? 1 : 0, userContext, aWebBrowserEvent, sParams.c_str());
}

std::unique_ptr<TAppForm> THostara::GetWebCoreForm(WindowHandle hParentHD, void* userContext, bool bUseIE,
                                                   const std::string& sUrl, TProcWebBrowserEventEx aWebBrowserEvent,
                                                   IControlParamsInf* iControlParams) {
  const WindowHandle handle =
      FGetWebCoreForm.get()(hParentHD, userContext, bUseIE ? 1 : 0, sUrl.c_str(), aWebBrowserEvent, iControlParams);
  if (handle == 0) throw EHostaraBinding("CreateWebCorForm异常");
  // The form keeps a reference to this object and uses it when it closes, so this object must
  // outlive the form.
  return std::make_unique<TAppForm>(*this, handle);
}

int32_t THostara::FormShowModal(void* userContext, bool bUseIE, const std::string& sUrl,
                                TProcWebBrowserEventEx aWebBrowserEvent, IAppContext* aAppContext) {
  const int32_t result = FFormShowModal.get()(userContext, bUseIE ? 1 : 0, sUrl.c_str(), aWebBrowserEvent, aAppContext);
  // Only -1 means failure; every other number is the caller's result, including 0 and other
  // negatives.
  if (result == -1) throw EHostaraBinding("FormShowModal CreateWebCorForm异常");
  return result;
}

void THostara::AppRun() { FAppRun.get()(); }

void THostara::AppTerminate() { FAppTerminate.get()(); }

WindowHandle THostara::InitApplication() {
  // The framework's answer replaces the stored handle, so a later InitWebCore passes on the new
  // one.
  appHandle_ = FInitApplication.get()(appHandle_, mainInstance_);
  return appHandle_;
}

WindowHandle THostara::GetMainHandle() { return FGetMainHandle.get()(); }

std::string THostara::GetControlParams(const std::string& pCfgType, const std::string& pSession,
                                       const std::string& pKey, const std::string& pDef) {
  exports::GetControlParams* get = FGetControlParams.get();
  // Most values are short: a small buffer first, and the full size only for
  // a value that filled it (the framework cuts at a character boundary, so
  // "filled" allows for up to three bytes of a cut character).
  std::vector<char> buffer(kSmallValueSize, '\0');
  // A zero answer gives an empty text, not `pDef`; the default is the framework's to apply.
  if (get(pCfgType.c_str(), pSession.c_str(), pKey.c_str(), pDef.c_str(), buffer.data(), kSmallValueSize) == 0) {
    return {};
  }
  size_t length = strnlen(buffer.data(), buffer.size());
  // With 4096 bytes and a terminator, a full value has 4095 bytes, or as few as 4092 after a cut
  // character. Lengths up to 4091 are therefore complete, and 4092 or more are read again.
  if (length + 4 < static_cast<size_t>(kSmallValueSize)) return std::string(buffer.data(), length);
  buffer.assign(kLargeValueSize, '\0');
  if (get(pCfgType.c_str(), pSession.c_str(), pKey.c_str(), pDef.c_str(), buffer.data(), kLargeValueSize) == 0) {
    return {};
  }
  // strnlen stops at the buffer's end, so the length stays in range even if no terminator was
  // written.
  length = strnlen(buffer.data(), buffer.size());
  return std::string(buffer.data(), length);
}

bool THostara::SetControlParams(const std::string& pCfgType, const std::string& pSession, const std::string& pKey,
                                const std::string& pValue) {
  return FSetControlParams.get()(pCfgType.c_str(), pSession.c_str(), pKey.c_str(), pValue.c_str()) != 0;
}

intf::IntfPtr<IAppContext> THostara::GetAppContext() {
  IAppContext* raw = nullptr;
  // `raw` stays null when the export sets nothing. The result can thus be empty, and callers must
  // test it as CallRegisterFun does.
  FGetAppContext.get()(&raw);
  return intf::IntfPtr<IAppContext>::Adopt(raw);
}

void THostara::WriteLog(const std::string& sMsg) { FWriteLog.get()(sMsg.c_str()); }

bool THostara::UpdateApp(const std::string& pEntryNames, int32_t aInstallType) {
  return FUpdateApp.get()(pEntryNames.c_str(), aInstallType) != 0;
}

void THostara::ShowForm(WindowHandle aHd) { SendToWindow(aHd, WMShowForm, 1, 1); }

int32_t THostara::GetWebID(IWebIdSource* aWebCtrl) { return aWebCtrl == nullptr ? 0 : aWebCtrl->WebID(); }

bool THostara::ExecuteJavaScript(int32_t WebID, const std::string& sScript) {
  // Ids are signed but window handles are not: -1 would turn into handle 4294967295, so only
  // positive ids go on.
  if (WebID <= 0) return false;
  const TSendAnswer answer = SendToWindow(static_cast<WindowHandle>(WebID), WMExecuteScript,
                                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(sScript.c_str())), 1);
  return answer.ok && answer.result == 100;
}

bool THostara::ExecuteJavaScript(IWebIdSource* aWebCtrl, const std::string& sScript) {
  const int32_t webId = GetWebID(aWebCtrl);
  if (webId <= 0) return false;
  return ExecuteJavaScript(webId, sScript);
}

bool THostara::Call(IWebIdSource* aWebCtrl, const std::string& Method, const std::vector<TVarRec>& Args) {
  // CallText runs before the web control is looked at, so an unsupported argument raises even when
  // `aWebCtrl` is null.
  return ExecuteJavaScript(aWebCtrl, CallText(Method, Args));
}

std::string THostara::CallText(const std::string& Method, const std::vector<TVarRec>& Args) {
  // The method name is written as it stands, so a dotted name works too. For f with the arguments
  // 3, true, a'b and a nil pointer the result is f(3,-1,'a\'b',null); and with no arguments it is
  // f();.
  std::string text = Method + "(";
  for (size_t i = 0; i < Args.size(); ++i) {
    const TVarRec& v = Args[i];
    if (i > 0) text += ",";
    switch (v.kind) {
      case TVarRec::vtInteger:
      case TVarRec::vtInt64:
        text += std::to_string(AsInt(v));
        break;
      case TVarRec::vtBoolean:
        // Booleans reach the page as the numbers -1 and 0, so a script that compares with === true
        // will not match them.
        text += AsBool(v) ? "-1" : "0";
        break;
      case TVarRec::vtExtended:
        text += FloatText(AsFloat(v));
        break;
      case TVarRec::vtCurrency:
        text += FloatText(static_cast<double>(AsInt(v)) / 10000.0);
        break;
      case TVarRec::vtPointer:
        if (!IsNilPointer(v)) throw std::runtime_error(NotSupported(v.kind));
        text += "null";
        break;
      default:
        if (!IsTextKind(v.kind)) throw std::runtime_error(NotSupported(v.kind));
        text += ScriptLiteral(AsText(v));
    }
  }
  return text + ");";
}

std::string THostara::PackFunParams(const std::vector<TVarRec>& Args) { return PackCallParams(Args); }

}  // namespace shell
