/*
 * Offers account actions: signing in and out, reading the user and token, configuration values, a
 * signed request header and encrypted texts, plus calls into libraries of the program folder. The
 * account lives in the account service's login manager; Manager, CurrentAccount and CurrentToken
 * ask for it anew at every call. login and InnerSetLoginUser give the manager the new account
 * first and only then pass its token to msg.SetCurUserToken; logout sends an empty one. The
 * shell's AppID and the libraries DllFun loaded are process-wide, each under its own mutex.
 * SetShellAppID has to run before InitEnvironment, which copies the id into the manager.
 */
#include "shell/actions/uAccountSvr.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/aes/AES.h"
#include "base/codecs/Base64.h"
#include "base/codecs/Des.h"
#include "base/vlaccount/VLAccountIntf.h"
#include "platform/Module.h"
#include "platform/TextEdit.h"
#include "shell/actions/uMessageCenter.h"
#include "shell/core/uProtectedSettings.h"
#include "shell/core/uShellKeys.h"
#include "shell/core/uSignature.h"
#include "shell/core/uSupport.h"

namespace shell {

// login, SetLoginUser and DllFun are marked actASync, every other entry actALL. InnerSetLoginUser,
// Call, Config and Log have no entry, as they are helpers for the methods listed.
CEF_ACTION(TAccountSvr, "app");
CEF_ACTION_METHOD(TAccountSvr, InitEnvironment, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, appId, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, MsgAppId, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, AppHost, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, AppCenterID, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, appver, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, areaCode, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, appmac, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, webroot, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, appinfor, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, login, "", actASync);
CEF_ACTION_METHOD(TAccountSvr, SetLoginUser, "", actASync);
CEF_ACTION_METHOD(TAccountSvr, UpdateLoginUser, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, userinfor, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, header, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, GetUserToken, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, logout, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, TaxCalendarURL, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, RefreshUser, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, EncUrl, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, EncA, "", actALL);
CEF_ACTION_METHOD(TAccountSvr, DllFun, "", actASync);

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vlaccount::IVLAAccount;
using vlaccount::IVLAError;
using vlaccount::IVLALoginManager;

namespace {

std::mutex& AppIDLock() {
  static std::mutex lock;
  return lock;
}
std::string& ShellAppID() {
  static std::string id;
  return id;
}

std::string TextOf(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string SignIn(bool logined, const std::string& message) {
  // Gives, for example, {"Logined":false,"Msg":"注销成功"}, the shape that login, SetLoginUser and
  // logout answer.
  return BuildJsonObject({"Logined", "Msg"}, {TVarRec::Bool(logined), TVarRec::Str(message)});
}

intf::IntfPtr<IVLALoginManager> Manager() {
  auto service = vlaccount::GetAccountService();
  if (!service) return {};
  IVLALoginManager* manager = nullptr;
  service->GetLoginManager(&manager);
  return intf::IntfPtr<IVLALoginManager>::Adopt(manager);
}

intf::IntfPtr<IVLAAccount> CurrentAccount() {
  auto manager = Manager();
  if (!manager) return {};
  IVLAAccount* account = nullptr;
  manager->GetCurrentAccount(&account);
  return intf::IntfPtr<IVLAAccount>::Adopt(account);
}

std::string CurrentToken() {
  auto account = CurrentAccount();
  if (!account) return {};
  std::u16string token;
  account->AccountToken(token);
  return vlaccount::Utf8(token);
}

// Libraries DllFun loaded; they stay loaded for the process.
std::mutex& LibraryLock() {
  static std::mutex lock;
  return lock;
}
// Keeping the Module objects here keeps the function pointers DllFun took from them valid after
// its lock is released.
std::vector<platform::Module>& Libraries() {
  static std::vector<platform::Module> libraries;
  return libraries;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string BuildJsonObject(const std::vector<std::string>& keys, const std::vector<TVarRec>& values) {
  // Unequal counts give an empty text, not {}. A repeated key keeps its first place and takes the
  // last value.
  if (keys.size() != values.size()) return {};
  ordered_json object = ordered_json::object();
  for (size_t i = 0; i < keys.size(); ++i) {
    const TVarRec& v = values[i];
    switch (v.kind) {
      case TVarRec::vtInteger:
      case TVarRec::vtInt64:
        object[keys[i]] = std::get<int64_t>(v.value);
        break;
      case TVarRec::vtBoolean:
        object[keys[i]] = std::get<bool>(v.value);
        break;
      case TVarRec::vtExtended:
        object[keys[i]] = std::get<double>(v.value);
        break;
      case TVarRec::vtCurrency:
        // The value is a whole number of ten-thousandths: 12500 becomes 1.25.
        object[keys[i]] = static_cast<double>(std::get<int64_t>(v.value)) / 10000.0;
        break;
      case TVarRec::vtChar:
      case TVarRec::vtString:
      case TVarRec::vtPChar:
      case TVarRec::vtWideChar:
      case TVarRec::vtPWideChar:
      case TVarRec::vtAnsiString:
      case TVarRec::vtWideString:
      case TVarRec::vtUnicodeString:
        object[keys[i]] = std::get<std::string>(v.value);
        break;
      case TVarRec::vtPointer:
        // Writes the four-letter text "null", not a JSON null.
        object[keys[i]] = "null";
        break;
      default:
        throw std::runtime_error(fmt::format("not support type: {}", static_cast<int>(v.kind)));
    }
  }
  // Compact, with non-ASCII letters left as UTF-8. The replace handler puts a replacement
  // character for broken UTF-8, where the default would throw.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string UrlEncodeText(const std::string& text, bool plusForSpace) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Without the unsigned cast, a byte above 127 could be negative, and c >> 4 would index
    // outside digits.
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += plusForSpace ? "+" : "%20";
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
               c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: '/' is 0x2F and becomes %2F. UTF-8 letters are encoded byte by byte.
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string EncUrlText(const std::string& text) {
  // The order matters: Base64 turns the cipher bytes into text, and its +, / and = then become
  // %2B, %2F and %3D, which a URL could otherwise read as its own signs.
  return UrlEncodeText(codecs::Base64EncodeText(codecs::DesEncryptText(text, UrlKey())), false);
}

std::string GetTaxCalendarURL(THostara& hostara) {
  // The added zeros ensure that substr below finds four characters: "11" gives "1100", an empty
  // setting "0000", and "1100" stays as it is.
  const std::string area = hostara.GetControlParams("StaticConfig", "EnviParams", "areaCode", "") + "0000";
  ordered_json object = {{"nsrsbh", ""},   {"areaCode", area.substr(0, 4)},
                         {"name", ""},     {"position", ""},
                         {"phone", ""},    {"email", ""},
                         {"yhlx", "0"},    {"yhtz", ""},
                         {"business", ""}, {"taxType", "001"},
                         {"ywlx", "008"}};
  const std::string host = hostara.GetControlParams("DyncConfig", "DyncParams", "TaxCalendarHost", kDefaultTaxCalendarHost);
  // Nothing is put between the two parts, so the configured host must already end with whatever
  // comes before the encrypted text.
  return host + EncUrlText(object.dump());
}

void SetShellAppID(const std::string& appId) {
  std::lock_guard guard(AppIDLock());
  // A change after InitEnvironment reaches the manager only when InitEnvironment runs again.
  ShellAppID() = appId;
}

// ---------------------------------------------------------------- TAccountSvr

void TAccountSvr::Log(const std::string& text) {
  if (Dispatch() != nullptr) Dispatch()->Log(text);
}

std::string TAccountSvr::Call(const std::string& action, const std::vector<TVarRec>& args) {
  if (Dispatch() == nullptr) return {};
  return Dispatch()->CallActionFun(action, args);
}

std::string TAccountSvr::Config(const char* config, const char* section, const char* key, const std::string& def) {
  if (Dispatch() == nullptr) return def;
  return Dispatch()->Hostara().GetControlParams(config, section, key, def);
}

bool TAccountSvr::InitEnvironment(TCallerContext* /*aContext*/) {
  try {
    if (!vlaccount::IsVLAccountBound()) return false;
    auto service = vlaccount::GetAccountService();
    auto manager = Manager();
    if (!service || !manager) return false;
    std::string appIdText;
    {
      std::lock_guard guard(AppIDLock());
      appIdText = ShellAppID();
    }
    manager->SetManagerAppID(vlaccount::Utf16(appIdText));
    Log(fmt::format("设置AppID={}", appIdText));
    const std::string productKey = Dispatch() != nullptr ? ReadProductKey(Dispatch()->Hostara()) : std::string();
    // Two ids are in play: the manager got the shell's AppID above, the service gets the
    // configured ProductCode.
    service->InitService(vlaccount::Utf16(appId(nullptr)), vlaccount::Utf16(productKey),
                         vlaccount::Utf16(AppHost(nullptr) + "/dorv-basic-web"));
    return true;
  } catch (const std::exception& e) {
    WriteDailyLog(e.what());
    return false;
  }
}

// The context is unused in these getters, which is why other methods can call them with nullptr.
// Three of them read a key named ProductCode, each from its own section.
std::string TAccountSvr::appId(TCallerContext*) { return Config("DyncConfig", "DyncParams", "ProductCode"); }
std::string TAccountSvr::MsgAppId(TCallerContext*) { return Config("DyncConfig", "MsgCenter", "ProductCode"); }
std::string TAccountSvr::AppHost(TCallerContext*) { return Config("DyncConfig", "DyncParams", "Host"); }
std::string TAccountSvr::AppCenterID(TCallerContext*) { return Config("DyncConfig", "AppCenter", "ProductCode"); }
std::string TAccountSvr::appver(TCallerContext*) { return Config("Orlath", "System", "ver", "1.0"); }
std::string TAccountSvr::areaCode(TCallerContext*) {
  // Returns the whole text, unlike GetTaxCalendarURL, which cuts it: "1100" gives "11000000".
  return Config("StaticConfig", "EnviParams", "areaCode") + "0000";
}
std::string TAccountSvr::appmac(TCallerContext*) { return Config("Orlath", "Net", "Mac"); }
std::string TAccountSvr::webroot(TCallerContext*) {
  // The default is built before Config runs, so the dispatcher must be tested here as well.
  return Config("Orlath", "System", "Root", Dispatch() != nullptr ? Dispatch()->ProgramDir().string() : std::string());
}

std::string TAccountSvr::appinfor(TCallerContext*) {
  return BuildJsonObject({"appId", "appver", "appmac", "webroot"},
                         {TVarRec::Str(appId(nullptr)), TVarRec::Str(appver(nullptr)), TVarRec::Str(appmac(nullptr)),
                          TVarRec::Str(webroot(nullptr))});
}

std::string TAccountSvr::login(TCallerContext* aContext) {
  const int32_t count = aContext != nullptr ? aContext->ParamCount() : 0;
  Log(fmt::format("login FunCount={}", count));
  if (count < 1) return SignIn(false, "需要用户名及密码!");
  // Parses without exceptions; malformed JSON leaves both texts empty and ends in the answer for
  // empty fields.
  const nlohmann::json request = nlohmann::json::parse(aContext->ParamText(0), nullptr, false);
  const std::string name = TextOf(request, "loginName");
  const std::string password = TextOf(request, "password");
  if (name.empty() || password.empty()) return SignIn(false, "用户名及密码不能为空!");
  Log(fmt::format("正在登录{}", name));
  auto service = vlaccount::GetAccountService();
  auto manager = Manager();
  if (!service || !manager) return SignIn(false, "登录失败：");
  IVLAAccount* rawAccount = nullptr;
  IVLAError* rawError = nullptr;
  service->LoginByPassword(vlaccount::Utf16(name), vlaccount::Utf16(password), &rawAccount, &rawError);
  auto account = intf::IntfPtr<IVLAAccount>::Adopt(rawAccount);
  auto error = intf::IntfPtr<IVLAError>::Adopt(rawError);
  if (!account) {
    std::u16string text;
    if (error) error->GetErrorText(text);
    return SignIn(false, "登录失败：" + vlaccount::Utf8(text));
  }
  Log(fmt::format("login sUser={} 成功", name));
  // Must come before the two reads that follow: IsLogined and CurrentToken both look at the
  // manager's state.
  manager->SetLoginAccount(account.get());
  const std::string answer = SignIn(manager->IsLogined(), "登录成功");
  Log(fmt::format("login Result={} ", answer));
  Call("msg.SetCurUserToken", {TVarRec::Str(CurrentToken())});
  return answer;
}

bool TAccountSvr::InnerSetLoginUser(const std::string& json) {
  Log("InnerSetLoginUser  in");
  bool result = false;
  auto service = vlaccount::GetAccountService();
  auto manager = Manager();
  if (service && manager) {
    IVLAAccount* raw = nullptr;
    service->CreateAccountFromJson(vlaccount::Utf16(platform::Trim(json, platform::TrimSet::Controls)), &raw);
    auto account = intf::IntfPtr<IVLAAccount>::Adopt(raw);
    if (account) {
      manager->SetLoginAccount(account.get());
      result = manager->IsLogined();
      Log(fmt::format("SetLoginUser Result={} ", result ? 1 : 0));
      Log("SetCurUserToken  in");
      // Runs once an account was created, even when IsLogined answered false.
      Call("msg.SetCurUserToken", {TVarRec::Str(CurrentToken())});
      Log("SetCurUserToken  out");
    }
  }
  Log("InnerSetLoginUser  out");
  return result;
}

std::string TAccountSvr::SetLoginUser(TCallerContext* aContext) {
  Log("SetLoginUser  in");
  if (aContext == nullptr || aContext->ParamCount() < 1) return SignIn(false, "参数错误!");
  const bool ok = InnerSetLoginUser(aContext->ParamText(0));
  auto manager = Manager();
  // Asked of the manager, while Msg follows this attempt: with an earlier user still signed in, a
  // failed attempt gives Logined true and the failure text.
  const bool logined = manager && manager->IsLogined();
  Log("SetLoginUser  Out");
  return SignIn(logined, ok ? "登录成功" : "登录失败");
}

std::string TAccountSvr::UpdateLoginUser(TCallerContext* aContext) {
  std::string answer = "false";
  if (aContext == nullptr || aContext->ParamCount() < 1) return answer;
  try {
    const std::string text = aContext->ParamText(0);
    const nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    // end() only gives info a value for a non-object; the test below checks is_object first and so
    // never reads through it.
    const auto info = request.is_object() ? request.find("loginInfo") : request.end();
    if (!request.is_object() || info == request.end() || !info->is_object()) {
      Log("UpdateLoginUser参数不正确");
      return answer;
    }
    if (auto current = CurrentAccount()) {
      std::u16string id;
      current->AccountId(id);
      // With a user signed in, only that user's data is taken. A missing accountId reads as empty
      // and differs too; with nobody signed in, or an empty current id, the check is passed over
      // and the update sets the account.
      if (!id.empty() && vlaccount::Utf8(id) != TextOf(*info, "accountId")) {
        Log("UpdateLoginUser当前用户更新被忽略(AccountID不相同)");
        return answer;
      }
    }
    // Gets the whole parameter, not just loginInfo.
    if (InnerSetLoginUser(text)) {
      Log("UpdateLoginUser成功");
      answer = "true";
      if (Dispatch() != nullptr) {
        // userinfor is read after the change, so the notice carries the new account's JSON.
        Dispatch()->QueueNotifyTask("通知账户更新", NTUser, {TVarRec::Str(userinfor(nullptr))});
      }
    } else {
      Log("UpdateLoginUser失败");
    }
  } catch (const std::exception& e) {
    Log(fmt::format("UpdateLoginUser异常{}", e.what()));
  }
  return answer;
}

std::string TAccountSvr::userinfor(TCallerContext*) {
  Log("userinfor in");
  std::string answer;
  if (auto account = CurrentAccount()) {
    std::u16string json;
    account->UserJson(json);
    answer = vlaccount::Utf8(json);
  } else {
    answer = SignIn(false, "当前尚未登录！");
  }
  // The user's JSON carries the token: only its length is logged.
  Log(fmt::format("userinfor Result=(len={})", answer.size()));
  return answer;
}

std::string TAccountSvr::header(TCallerContext*) {
  const std::string t = std::to_string(MillisSince1970());
  const std::string a = appId(nullptr);
  const std::string productKey = Dispatch() != nullptr ? ReadProductKey(Dispatch()->Hostara()) : std::string();
  // The signature goes out as appkey; the product key itself does not. The signed timestamp must
  // be the same text as the returned one: with A, K and 5 the input is AK5.
  const std::string k = Sha1Signature(a + productKey + t);
  return BuildJsonObject({"appId", "appkey", "timestamp"}, {TVarRec::Str(a), TVarRec::Str(k), TVarRec::Str(t)});
}

std::string TAccountSvr::GetUserToken(TCallerContext*) { return CurrentToken(); }

std::string TAccountSvr::logout(TCallerContext*) {
  // A null account clears the manager; the answer is the same when there is no manager.
  if (auto manager = Manager()) manager->SetLoginAccount(nullptr);
  const std::string answer = SignIn(false, "注销成功");
  Call("msg.SetCurUserToken", {TVarRec::Str("")});
  return answer;
}

std::string TAccountSvr::TaxCalendarURL(TCallerContext*) {
  if (Dispatch() == nullptr) return {};
  return GetTaxCalendarURL(Dispatch()->Hostara());
}

std::string TAccountSvr::RefreshUser(TCallerContext*) {
  auto account = CurrentAccount();
  if (!account) return {};
  std::u16string ignored;
  // The returned text is dropped because userinfor reads the account again. Nobody signed in gives
  // an empty text here, not userinfor's message.
  account->ReloadUser(ignored);
  return userinfor(nullptr);
}

std::string TAccountSvr::EncUrl(TCallerContext* aContext) {
  const std::string text = aContext != nullptr && aContext->ParamCount() > 0 ? aContext->ParamText(0) : std::string();
  return EncUrlText(text);
}

std::string TAccountSvr::EncA(TCallerContext* aContext) {
  const std::string text = aContext != nullptr && aContext->ParamCount() > 0 ? aContext->ParamText(0) : std::string();
  return aes::EncryptToHexText(text, AppTextKey(), true, aes::kKeySize128);
}

std::string TAccountSvr::DllFun(TCallerContext* aContext) {
  // Every refusal below answers the same empty text, and so does a function that succeeds without
  // leaving data.
  if (aContext == nullptr || aContext->ControlParams() == nullptr || Dispatch() == nullptr) return {};
  IControlParamsInf* params = aContext->ControlParams();
  if (params->GetKeyCount() <= 1) return {};
  const char* pathText = params->GetParamValue("path");
  const char* funName = params->GetParamValue("funName");
  if (pathText == nullptr || funName == nullptr || *funName == '\0') return {};
  // `DllFun` is also a page action: only a library directly in the program
  // folder, as the dispatcher names them, is ever loaded.
  const fs::path path(pathText);
  std::error_code ec;
  // equivalent compares the real directories, so a link or another spelling of the program folder
  // passes, while a bare file name, whose parent is empty, does not. Errors land in ec and count
  // as refusal.
  if (path.filename().string().find("..") != std::string::npos ||
      !fs::equivalent(path.parent_path(), Dispatch()->ProgramDir(), ec) || !fs::is_regular_file(path, ec)) {
    return {};
  }
  using Function = bool(hostara::IAppContext*);
  Function* function = nullptr;
  {
    // Covers loading and storing only. The function is called after release, so it may itself lead
    // to another DllFun call without a deadlock.
    std::lock_guard guard(LibraryLock());
    platform::Module module = platform::Module::Load(path);
    // Only a library that declares itself a namespace library is called.
    if (!module || module.FindSymbol(kNamespaceMarker) == nullptr) return {};
    // The lookup is by name alone, so the library has to define the function with exactly the
    // Function signature.
    function = module.Find<Function>(funName);
    Libraries().push_back(std::move(module));
  }
  if (function == nullptr) return {};
  if (!function(aContext->CallerParam())) return {};
  // The function's own result is only success or failure; its text comes back through the caller
  // object and is copied here.
  const char* answer = aContext->JsCaller() != nullptr ? aContext->JsCaller()->GetRetData() : nullptr;
  return answer == nullptr ? std::string() : std::string(answer);
}

// Calling this makes the linker take in this object file, with the action table above, and the one
// defining LinkMessageCenter when they sit in a static library.
void LinkShellActions() { LinkMessageCenter(); }

}  // namespace shell
