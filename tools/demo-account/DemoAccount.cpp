// The demo account module: the stand-in of the product's outside account
// module. Loaded into a process it registers the global account class with
// its function table; the root object signs in the demo users listed in
// VLAccountUsers.json beside the module, makes accounts from login
// hand-over texts (a `token` and loginInfo.accountId), and keeps the one
// logged-in account of the process. Every object is safe to call from any
// thread.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/vlaccount/VLAccountIntf.h"
#include "platform/ClassRegistry.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace demo_account {

using namespace vlaccount;
using nlohmann::json;

namespace {

// The interfaces speak UTF-16 while JSON and stored fields are UTF-8, so text passes through W on
// its way out and U on its way in.
std::u16string W(const std::string& s) { return platform::Utf8ToUtf16(s); }
std::string U(const std::u16string& s) { return platform::Utf16ToUtf8(s); }

// Gives an empty string when the key is absent, the value is not a string or `object` is no JSON
// object, so callers test for empty instead of catching. A numeric `"accountId": 42` therefore
// reads as empty.
std::string TextOf(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}


class TError final : public intf::TInterfacedObject<IVLAError> {
 public:
  explicit TError(std::string text) : text_(std::move(text)) {}
  void Reserved03() override {}
  void Reserved04() override {}
  void Reserved05() override {}
  void Reserved06() override {}
  void GetErrorText(std::u16string& text) override { text = W(text_); }

 private:
  const std::string text_;
};

// An account never changes after it is made, so it needs no lock.
class TAccount final : public intf::TInterfacedObject<IVLAAccount> {
 public:
  // The parentheses matter: with braces, nlohmann::json may take the value as a one-element list
  // and store an array, and every look-up below would then come back empty.
  explicit TAccount(json user) : user_(std::move(user)) {}
  void Reserved03() override {}
  void UserJson(std::u16string& text) override { text = W(user_.dump()); }
  void Reserved05() override {}
  void AccountToken(std::u16string& token) override { token = W(TextOf(user_, "token")); }
  void AccountId(std::u16string& id) override { id = W(TextOf(LoginInfo(), "accountId")); }
  void Reserved08() override {}
  void UserSecondId(std::u16string& id) override { id = W(TextOf(LoginInfo(), "userId")); }
  void Reserved10() override {}
  void Reserved11() override {}
  void Reserved12() override {}
  void Reserved13() override {}
  void Reserved14() override {}
  // Gives the same text as UserJson; nothing is read again, because the account holds its own copy
  // of the user.
  void ReloadUser(std::u16string& text) override { text = W(user_.dump()); }

 private:
  // Returns by value because the fallback is a temporary; a missing or non-object `loginInfo`
  // becomes an empty object, and the ids then read as empty.
  json LoginInfo() const {
    const auto it = user_.find("loginInfo");
    return it != user_.end() && it->is_object() ? *it : json::object();
  }
  const json user_;
};

// Holds the current account and tells one handler when it is set. Signing in through the service
// does not touch it: the caller passes the account it got to SetLoginAccount.
class TLoginManager final : public intf::TInterfacedObject<IVLALoginManager> {
 public:
  void BaseReserved03() override {}
  void BaseReserved04() override {}
  void BaseReserved05() override {}
  void GetDomain(std::u16string& domain) override {
    std::lock_guard guard(lock_);
    domain = W(appId_);
  }
  bool IsLogined() override {
    std::lock_guard guard(lock_);
    return static_cast<bool>(current_);
  }
  void GetCurrentAccount(IVLAAccount** account) override {
    if (account == nullptr) return;
    std::lock_guard guard(lock_);
    *account = current_.get();
    // Counted while the lock is held, so that a SetLoginAccount on another thread cannot replace
    // the account between reading the pointer and taking the caller's reference.
    if (*account != nullptr) (*account)->AddRef();
  }
  void Reserved09() override {}
  void Reserved10() override {}
  void Reserved11() override {}
  void Reserved12() override {}
  void SetManagerAppID(const std::u16string& appId) override {
    std::lock_guard guard(lock_);
    appId_ = U(appId);
  }
  // A null account signs out: `newUser` stays empty and IsLogined turns false. The handler runs on
  // each call, even when the same account is set again, and on the caller's thread. The texts it
  // gets are locals of this call, so it must copy what it wants to keep.
  void SetLoginAccount(IVLAAccount* account) override {
    std::u16string oldUser;
    std::u16string newUser;
    TLoginChangedEvent handler;
    std::string appId;
    {
      std::lock_guard guard(lock_);
      // UserJson runs under the lock here and two lines below, so an account's UserJson must not
      // call back into this manager: the mutex is not recursive.
      if (current_) current_->UserJson(oldUser);
      current_ = intf::IntfPtr<IVLAAccount>(account);
      if (current_) current_->UserJson(newUser);
      handler = handler_;
      appId = appId_;
    }
    // Outside the lock: the handler may ask this manager again.
    if (handler.code != nullptr) {
      handler.code(handler.data, oldUser.c_str(), newUser.c_str(), static_cast<uint32_t>(::getpid()),
                   W(appId).c_str());
    }
  }
  void SetLoginChangedEvent(TLoginChangedEvent handler) override {
    std::lock_guard guard(lock_);
    // Replaces the previous handler; one whose `code` is null turns the notice off.
    handler_ = handler;
  }

 private:
  std::mutex lock_;
  // Set by SetManagerAppID alone and separate from the service's own `appId_`; InitService does
  // not pass its id on to the manager.
  std::string appId_;
  intf::IntfPtr<IVLAAccount> current_;
  TLoginChangedEvent handler_;
};

class TAccountService final : public intf::TInterfacedObject<IVLAccountService> {
 public:
  TAccountService() : manager_(new TLoginManager) {}
  void Reserved03() override {}
  void Reserved04() override {}
  void Reserved05() override {}
  void Reserved06() override {}
  void GetAppId(std::u16string& appId) override {
    std::lock_guard guard(lock_);
    appId = W(appId_);
  }
  void GetAppSecret(std::u16string& secret) override {
    std::lock_guard guard(lock_);
    secret = W(secret_);
  }
  void Reserved09() override {}
  void GetLoginManager(IVLALoginManager** manager) override {
    if (manager == nullptr) return;
    *manager = manager_.get();
    (*manager)->AddRef();
  }
  void Reserved11() override {}
  void InitService(const std::u16string& appId, const std::u16string& productKey,
                   const std::u16string& basicWebUrl) override {
    std::lock_guard guard(lock_);
    appId_ = U(appId);
    secret_ = U(productKey);
    webUrl_ = U(basicWebUrl);
  }
  void Reserved13() override {}
  void Reserved14() override {}
  void Reserved15() override {}
  void Reserved16() override {}
  void LoginByPassword(const std::u16string& userName, const std::u16string& password, IVLAAccount** account,
                       IVLAError** error) override {
    // Both results are cleared first, so afterwards at most one is set: the account on success,
    // the error on failure. Either pointer may be null if the caller does not want that result.
    if (account != nullptr) *account = nullptr;
    if (error != nullptr) *error = nullptr;
    const std::string name = U(userName);
    for (const json& user : Users()) {
      if (!user.is_object() || TextOf(user, "loginName") != name) continue;
      // The first entry with the login name decides. With two entries for "ann", a password that
      // fits just the second is still refused.
      if (TextOf(user, "password") != U(password)) break;
      // The pairs become `{"token": ..., "loginInfo": {...}}`, the shape CreateAccountFromJson
      // accepts, so both kinds of account answer the same getters. The file has one id per user,
      // and it fills both `accountId` and `userId`.
      json made = {{"token", TextOf(user, "token")},
                   {"loginInfo",
                    {{"accountId", TextOf(user, "accountId")},
                     {"loginName", name},
                     {"userName", TextOf(user, "userName")},
                     {"userId", TextOf(user, "accountId")}}}};
      if (account != nullptr) {
        *account = new TAccount(std::move(made));
        (*account)->AddRef();
      }
      return;
    }
    // Reached for an unknown name, a wrong password and an unreadable user file alike; the caller
    // gets the same text for all three.
    if (error != nullptr) {
      *error = new TError("用户名或密码错误");
      (*error)->AddRef();
    }
  }
  void Reserved18() override {}
  void Reserved19() override {}
  void CreateAccountFromJson(const std::u16string& text, IVLAAccount** account) override {
    if (account == nullptr) return;
    *account = nullptr;
    // With exceptions off, malformed text gives a discarded value, which is not an object, so the
    // next line turns it away and the caller sees a null account.
    json user = json::parse(U(text), nullptr, false);
    if (!user.is_object() || TextOf(user, "token").empty()) return;
    // `info` points into `user`, so it must not be used once `user` is moved into the account. The
    // whole object is kept, so extra fields in the text show up again in UserJson.
    const auto info = user.find("loginInfo");
    if (info == user.end() || !info->is_object() || TextOf(*info, "accountId").empty()) return;
    *account = new TAccount(std::move(user));
    (*account)->AddRef();
  }

 private:
  // The demo users, read at each sign-in (the file may be edited while the
  // shell runs).
  static json Users() {
    // The address of a function in this module finds the module's own directory, which need not be
    // that of the program that loaded it. A missing file fails to parse and ends as an empty list.
    std::ifstream in(platform::ModuleDir(reinterpret_cast<const void*>(&Users)) / "VLAccountUsers.json");
    json users = json::parse(in, nullptr, false);
    return users.is_array() ? users : json::array();
  }

  std::mutex lock_;
  std::string appId_;
  std::string secret_;
  std::string webUrl_;
  // Set once in the constructor and never replaced, so GetLoginManager reads it without the lock
  // and hands out the same manager each time.
  intf::IntfPtr<IVLALoginManager> manager_;
};

// ---- the function table ------------------------------------------------------

std::mutex& UsersLock() {
  // Made on first use, so it is ready even if a call comes while other static objects are still
  // being set up.
  static std::mutex lock;
  return lock;
}
// A multiset, because one module may register more than once: after two registrations and one
// removal it still counts as one user.
std::multiset<const void*>& UserModules() {
  static std::multiset<const void*> users;
  return users;
}

void RegisterUser(void** /*tableRef*/, const void* userModule) {
  std::lock_guard guard(UsersLock());
  UserModules().insert(userModule);
}

void UnregisterUser(void** /*tableRef*/, const void* userModule) {
  std::lock_guard guard(UsersLock());
  const auto it = UserModules().find(userModule);
  // Erasing by iterator drops a single registration; erasing by value would drop all of that
  // module's. An unknown module is ignored.
  if (it != UserModules().end()) UserModules().erase(it);
}

// The root object, released when the module unloads.
struct RootHolder {
  // `root` is read from `owner`, so `owner` must stay declared first: members are initialised in
  // declaration order.
  RootHolder() : owner(new TAccountService), root(owner.get()) {}
  intf::IntfPtr<IVLAccountService> owner;
  IVLAccountService* root;
};

// The service is made on the first call; later calls return the same address, that of the pointer
// and not of the object.
IVLAccountService** Root(void* /*tableRef*/) {
  static RootHolder holder;
  return &holder.root;
}

// The table's last filled entry holds the address of this variable, not of Root itself, so a
// reader must dereference once to get the function.
GetRootProc gGetRoot = &Root;
void* gTable[kTableSize] = {nullptr, nullptr, reinterpret_cast<void*>(&RegisterUser),
                            reinterpret_cast<void*>(&UnregisterUser), nullptr, reinterpret_cast<void*>(&gGetRoot)};

const void* OwnModule() { return platform::ModuleOf(static_cast<const void*>(gTable)); }

// The class lives while the module is loaded.
struct ClassRegistration {
  ClassRegistration() { platform::RegisterClass(kClassName, gTable, OwnModule(), true); }
  ~ClassRegistration() { platform::UnregisterClass(kClassName, OwnModule()); }
};
// Must stay below `gGetRoot` and `gTable`: objects in one source file are initialised in order,
// and this constructor publishes the table.
const ClassRegistration registration;

}  // namespace

}  // namespace demo_account

// Users registered through entry 2 and not yet gone (for the tests).
extern "C" __attribute__((visibility("default"))) int DemoAccountUsers() {
  std::lock_guard guard(demo_account::UsersLock());
  return static_cast<int>(demo_account::UserModules().size());
}
