/*
 * Gives pages the account library: its application id, its domain, the logged-in user and an event
 * when that user changes. The library is looked for on first need, and the queries go from Root to
 * the service and from ManagerOf to the login manager, ending empty or false when either is
 * absent. Change events arrive in LoginChangedProc with a bare object pointer, which is checked
 * against the set of live objects before use. UnbindVLAccount allows a new load, and
 * ReleaseVLAccountMethods frees the shared object.
 */
#include "VLNative/modules/VLAccountMeths.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <set>
#include <utility>

#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeMethod.h"
#include "VLNative/core/NativeTrace.h"
#include "base/vlaccount/VLAccountIntf.h"
#include "platform/File.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace fs = std::filesystem;

namespace vlnative {

using ojson = nlohmann::ordered_json;
using vlaccount::IVLAAccount;
using vlaccount::IVLAccountService;
using vlaccount::IVLALoginManager;

namespace {

constexpr const char* kAccountFile = "libVLAccount.so";

// A file or folder that only we or root can have written.
bool OnlyOursOrRoots(const fs::path& path) { return platform::OnlyOwnerOrAdminMayChange(path); }

// Plain values only: the library's last steps use them after the statics
// of this unit are gone.
std::mutex g_startLock;
// Says that a load was tried, not that it worked; whether the library is there is asked of
// IsVLAccountBound.
bool g_started = false;

fs::path OwnFolder() {
  // The variable's address lies inside this module, which gives ModuleDir something to find the
  // folder by; its value does not matter.
  static const char anchor = 0;
  return platform::ModuleDir(&anchor);
}

// The first file of the places that may be loaded; empty when none.
fs::path Candidate(const fs::path& pluginFolder, const fs::path& hostFolder) {
  for (const fs::path& folder : {pluginFolder, hostFolder}) {
    // A relative folder would depend on the process's working directory, so it is passed over like
    // an empty one.
    if (folder.empty() || !folder.is_absolute()) continue;
    const fs::path file = folder / kAccountFile;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    // The folder is checked as well as the file, since whoever may write the folder could replace
    // the file. A refused place is logged and the next one is still tried.
    if (!OnlyOursOrRoots(file) || !OnlyOursOrRoots(folder)) {
      DebugOutput("[" + file.string() + "]加载失败：[" + file.string() + "]可被其他用户修改！");
      continue;
    }
    return file;
  }
  return {};
}

intf::IntfPtr<IVLAccountService> Root() {
  // Asking for the service is what triggers the first load, so callers need no start call of their
  // own.
  if (!StartVLAccount()) return {};
  return vlaccount::GetAccountService();
}

intf::IntfPtr<IVLALoginManager> ManagerOf(const intf::IntfPtr<IVLAccountService>& root) {
  if (!root) return {};
  // Starts as null so that a call that fills in nothing yields an empty pointer, which the callers
  // test for.
  IVLALoginManager* manager = nullptr;
  root->GetLoginManager(&manager);
  return intf::IntfPtr<IVLALoginManager>::Adopt(manager);
}

// Reads one text through a pointer to the getter; `account` must not be empty.
std::u16string TextOf(const intf::IntfPtr<IVLAAccount>& account, void (IVLAAccount::*get)(std::u16string&)) {
  std::u16string text;
  ((*account).*get)(text);
  return text;
}

// "undefined" is the text a script's unset value turns into.
bool NamesNone(const std::u16string& text) { return text.empty() || text == u"undefined"; }

// The objects whose handler the module may call: a call for one that went
// away does nothing. Made with the first, freed with the last.
std::mutex g_liveLock;
std::set<const void*>* g_live = nullptr;

// The caller must hold g_liveLock. Only the address is compared and the object is not touched, so
// a pointer to a destroyed one may be asked about.
bool IsLive(const void* object) { return g_live != nullptr && g_live->count(object) != 0; }

std::mutex g_lock;
TVLAccountMeths* g_instance = nullptr;

}  // namespace

bool StartVLAccount(const fs::path& pluginFolder, const fs::path& hostFolder) {
  std::lock_guard guard(g_startLock);
  if (!g_started) {
    // Set before the search, so a missing or refused file is not looked for again on each query.
    // For the same reason the folders of later calls have no effect until UnbindVLAccount. The
    // lock makes others wait until the first attempt is over.
    g_started = true;
    const fs::path file = Candidate(pluginFolder.empty() ? OwnFolder() : pluginFolder,
                                    hostFolder.empty() ? HostFolder() : hostFolder);
    if (!file.empty()) vlaccount::LoadVLAccount(file);
  }
  return vlaccount::IsVLAccountBound();
}

void UnbindVLAccount() {
  std::lock_guard guard(g_startLock);
  // Lets the next StartVLAccount search and load again.
  g_started = false;
  vlaccount::ForgetVLAccount();
}

std::u16string LoginChangedJson(const std::u16string& oldUser, const std::u16string& newUser, uint32_t processId,
                                const std::u16string& appId) {
  ojson event = ojson::object();
  for (const auto& [key, text] : {std::pair{"oldUser", &oldUser}, std::pair{"newUser", &newUser}}) {
    // An absent user is left out and not written as empty: with no old user the event has only
    // "newUser" and "changer".
    if (text->empty()) continue;
    ojson parsed = ojson::parse(U8(*text), nullptr, false);
    // A user text that is JSON is nested as a value, so {"id":1} becomes an object in the event;
    // other text is kept as a plain string.
    event[key] = parsed.is_discarded() ? ojson(U8(*text)) : std::move(parsed);
  }
  event["changer"] = {{"isCurrentProcess", processId == static_cast<uint32_t>(platform::CurrentProcessId())},
                      {"processId", processId},
                      {"appId", U8(appId)}};
  return W(event.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

TVLAccountMeths::~TVLAccountMeths() {
  // An exception leaving a destructor would end the process, so it is logged here.
  try {
    bool set = false;
    {
      std::lock_guard guard(lock_);
      set = handlerSet_;
    }
    // Asks for the service directly and not through Root, which could load the library just to
    // take a handler away. lock_ is already released, as LoginChangedProc takes it too.
    if (set && vlaccount::IsVLAccountBound()) {
      if (auto manager = ManagerOf(vlaccount::GetAccountService())) manager->SetLoginChangedEvent({});
    }
  } catch (const std::exception& e) {
    DebugOutput(std::string("[TVLAccountMeths.Destroy]") + e.what());
  }
  std::lock_guard guard(g_liveLock);
  if (g_live != nullptr) {
    // LoginChangedProc holds g_liveLock while it uses the object, so this waits for a running call
    // to finish with it; later calls no longer find the address.
    g_live->erase(this);
    if (g_live->empty()) delete std::exchange(g_live, nullptr);
  }
}

bool TVLAccountMeths::Enable() const { return StartVLAccount(); }

std::u16string TVLAccountMeths::AppId() const {
  std::u16string value;
  if (auto root = Root()) root->GetAppId(value);
  return value;
}

std::u16string TVLAccountMeths::AppSecret() const {
  std::u16string value;
  if (auto root = Root()) root->GetAppSecret(value);
  return value;
}

std::u16string TVLAccountMeths::GetDomain() const {
  std::u16string value;
  if (auto manager = ManagerOf(Root())) manager->GetDomain(value);
  return value;
}

void TVLAccountMeths::SetDomain(const std::u16string& domain) const {
  // The text goes to the manager's SetManagerAppID; without a manager nothing happens.
  if (auto manager = ManagerOf(Root())) manager->SetManagerAppID(domain);
}

bool TVLAccountMeths::Logined() const {
  auto manager = ManagerOf(Root());
  return manager && manager->IsLogined();
}

std::u16string TVLAccountMeths::GetLoginedUser() const {
  auto manager = ManagerOf(Root());
  if (!manager) return {};
  IVLAAccount* raw = nullptr;
  manager->GetCurrentAccount(&raw);
  auto account = intf::IntfPtr<IVLAAccount>::Adopt(raw);
  // Empty when there is no current account, the same answer as without a manager.
  return account ? TextOf(account, &IVLAAccount::UserJson) : std::u16string();
}

void TVLAccountMeths::SetLoginedUser(const std::u16string& text) const {
  auto root = Root();
  auto manager = ManagerOf(root);
  if (!manager) return;
  // These three texts mean "nobody" and log the current user out.
  if (text.empty() || text == u"null" || text == u"undefined") {
    manager->SetLoginAccount(nullptr);
    return;
  }
  IVLAAccount* raw = nullptr;
  root->CreateAccountFromJson(text, &raw);
  auto account = intf::IntfPtr<IVLAAccount>::Adopt(raw);
  if (!account) return;
  // An account lacking its token, its id or its second id is not set, and the present login stays
  // as it was.
  if (TextOf(account, &IVLAAccount::AccountToken).empty() || TextOf(account, &IVLAAccount::AccountId).empty() ||
      TextOf(account, &IVLAAccount::UserSecondId).empty())
    return;
  manager->SetLoginAccount(account.get());
}

bool TVLAccountMeths::Config(const std::u16string& appId, const std::u16string& appSecret) const {
  // Refused before the library is even loaded. Unlike in SetLoginedUser, the text "null" is not
  // treated as missing here.
  if (NamesNone(appId) || NamesNone(appSecret)) return false;
  auto root = Root();
  if (!root) return false;
  root->InitService(appId, appSecret, std::u16string());
  return true;
}

bool TVLAccountMeths::OnLoginUserChanged(TWebValue callback) {
  {
    std::lock_guard guard(g_liveLock);
    if (g_live == nullptr) g_live = new std::set<const void*>;
    // The object is entered and the callback stored before the handler is set, because the library
    // may call at once and LoginChangedProc drops calls for an unknown object. Registering again
    // leaves one entry and replaces the callback.
    g_live->insert(this);
  }
  {
    std::lock_guard guard(lock_);
    onLoginUserChanged_ = std::move(callback);
  }
  if (auto manager = ManagerOf(Root())) {
    manager->SetLoginChangedEvent({&LoginChangedProc, this});
    std::lock_guard guard(lock_);
    // Tells the destructor that there is a handler to take away; it stays false while no manager
    // is found.
    handlerSet_ = true;
  }
  return true;
}

// On the module's thread: only the JSON text is made here; the call step
// runs the page function on the main thread.
void TVLAccountMeths::LoginChangedProc(void* data, const char16_t* oldUser, const char16_t* newUser,
                                       uint32_t processId, const char16_t* appId) {
  TWebValue callback;
  {
    // Held until the callback is copied, so the destructor cannot finish in between. The order is
    // g_liveLock first, then lock_; nesting them the other way elsewhere could deadlock.
    std::lock_guard live(g_liveLock);
    if (!IsLive(data)) return;
    auto* self = static_cast<TVLAccountMeths*>(data);
    std::lock_guard guard(self->lock_);
    callback = self->onLoginUserChanged_;
  }
  if (!callback.IsCallable()) return;
  try {
    // Runs on the copy, with both locks released. The pointers may be null, and a string must not
    // be built from null, so they become empty texts. Exceptions stop here and do not reach the
    // library that made the call.
    CallFunction(callback, {TWebValue(LoginChangedJson(oldUser ? oldUser : u"", newUser ? newUser : u"", processId,
                                                       appId ? appId : u""))});
  } catch (const std::exception& e) {
    DebugOutput(std::string("[OnLoginUserChanged]") + e.what());
  }
}

TVLAccountMeths& VLAccountMethods() {
  std::lock_guard guard(g_lock);
  // Allocated and not a static object, so that ReleaseVLAccountMethods decides when the destructor
  // runs; a later call makes a new one.
  if (g_instance == nullptr) g_instance = new TVLAccountMeths();
  return *g_instance;
}

void ReleaseVLAccountMethods() {
  std::lock_guard guard(g_lock);
  // References obtained earlier are dead after this.
  delete std::exchange(g_instance, nullptr);
}

// ---- the verbs ----------------------------------------------------------------

namespace {

constexpr const char16_t* kNotAvailable = u"VLAccount不可用！";

// The gated verbs need the module.
TVLAccountMeths* Gate(intf::IWebResponse* response) {
  TVLAccountMeths& methods = VLAccountMethods();
  if (!methods.Enable()) {
    response->Error(kNotAvailable);
    // Null means the error has already been answered, so the verb must not answer again.
    return nullptr;
  }
  return &methods;
}

void VLAccountEnable(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  // Not gated: whether the module is there is the very question, so false is an answer and not an
  // error.
  AnswerBool(response, VLAccountMethods().Enable());
}

void VLAccountConfig(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  if (TVLAccountMeths* m = Gate(response))
    AnswerBool(response, m->Config(ReadText(request, u"appId"), ReadText(request, u"appSecret")));
}

void VLAccountAppID(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  if (TVLAccountMeths* m = Gate(response)) AnswerText(response, m->AppId());
}

void VLAccountGetDomain(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  // Also without the gate; a page gets an empty domain when the module is absent.
  AnswerText(response, VLAccountMethods().GetDomain());
}

void VLAccountSetDomain(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  VLAccountMethods().SetDomain(ReadText(request, u"domain"));
  AnswerNone(response);
}

void VLAccountSecret(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  if (TVLAccountMeths* m = Gate(response)) AnswerText(response, m->AppSecret());
}

void VLAccountLogined(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  if (TVLAccountMeths* m = Gate(response)) AnswerBool(response, m->Logined());
}

void VLAccountGetLoginedUser(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  // The empty text for "no user" is not JSON, hence the answer function that allows for no value.
  if (TVLAccountMeths* m = Gate(response)) AnswerJsonOrNull(response, m->GetLoginedUser());
}

void VLAccountSetLoginedUser(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request,
                             intf::IWebResponse* response) {
  if (TVLAccountMeths* m = Gate(response)) {
    m->SetLoginedUser(ReadText(request, u"data"));
    AnswerBool(response, true);
  }
}

void VLAccountOnLoginUserChanged(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                                 intf::IWebResponse* response) {
  if (TVLAccountMeths* m = Gate(response))
    AnswerBool(response, m->OnLoginUserChanged(ReadCallback(context, request, u"callback", false, true)));
}

}  // namespace

// Ties the names pages use to the functions above, which are local to this unit and have no other
// way out.
void AddVLAccountVerbs(const std::function<void(const char*, TWebVerb)>& add) {
  add("VLAccountEnable", &VLAccountEnable);
  add("VLAccountConfig", &VLAccountConfig);
  add("VLAccountAppID", &VLAccountAppID);
  add("VLAccountGetDomain", &VLAccountGetDomain);
  add("VLAccountSetDomain", &VLAccountSetDomain);
  add("VLAccountSecret", &VLAccountSecret);
  add("VLAccountLogined", &VLAccountLogined);
  add("VLAccountGetLoginedUser", &VLAccountGetLoginedUser);
  add("VLAccountSetLoginedUser", &VLAccountSetLoginedUser);
  add("VLAccountOnLoginUserChanged", &VLAccountOnLoginUserChanged);
}

}  // namespace vlnative
