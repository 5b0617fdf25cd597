// The account of pages: where the plug-in takes the account module from (its
// own folder, the host folder, a class another module registered), the
// account methods against the demo module, the login-change record, and the
// page verbs through the built libVLNative.so with a change reported from a
// thread of the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "VLNative/host/QtMainThread.h"
#include "VLNative/host/VLNativeTestHost.h"
#include "VLNative/modules/VLAccountMeths.h"
#include "base/vlaccount/VLAccountIntf.h"
#include "platform/ClassRegistry.h"
#include "platform/MainThread.h"
#include "platform/Module.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kFile = "libVLAccount.so";

// The host process has the class table open before any module comes (a
// copy of the module elsewhere finds it only among the loaded ones).
void OpenClassTable() {
  static const int anchor = 0;
  platform::FindClass(vlaccount::kClassName, platform::ModuleOf(&anchor));
}

// The demo module copied to `folder` (0755, as installed).
fs::path PlaceDemo(const fs::path& folder, mode_t mode = 0755) {
  OpenClassTable();
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  const fs::path file = folder / kFile;
  fs::copy_file(vltest::BinDir() / kFile, file, fs::copy_options::overwrite_existing);
  ::chmod(file.c_str(), mode);
  return file;
}

int Users(platform::Module& module) { return module.Find<int()>("DemoAccountUsers")(); }

bool LoadedAt(const fs::path& file) { return platform::Module::LoadIfLoaded(file).loaded(); }

class VLAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = vltest::TempDir() / "account-plugin";
    host_ = vltest::TempDir() / "account-host";
    for (const fs::path& folder : {plugin_, host_}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0755);
    }
    vlnative::ReleaseVLAccountMethods();
    vlnative::UnbindVLAccount();
  }
  void TearDown() override {
    vlnative::ReleaseVLAccountMethods();
    vlnative::UnbindVLAccount();
  }
  bool Start() { return vlnative::StartVLAccount(plugin_, host_); }
  fs::path plugin_;
  fs::path host_;
};

TEST_F(VLAccount, TheFirstUsablePlaceIsLoadedByItsFullPath) {
  struct Case {
    const char* name;
    mode_t pluginFile;  // 0: no file beside the plug-in
    mode_t hostFile;    // 0: no file in the host folder
    int loaded;         // 0 none, 1 the plug-in's, 2 the host's
  };
  const Case cases[] = {
      {"beside the plug-in first", 0755, 0755, 1},
      {"the host folder", 0, 0755, 2},
      {"a file the group may write is passed over", 0775, 0755, 2},
      {"a file anyone may write is passed over", 0757, 0, 0},
      {"no file", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.pluginFile != 0) PlaceDemo(plugin_, c.pluginFile);
    if (c.hostFile != 0) PlaceDemo(host_, c.hostFile);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Start(), c.loaded != 0);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vlnative::VLAccountMethods().Enable(), c.loaded != 0);
    EXPECT_EQ(LoadedAt(plugin_ / kFile), c.loaded == 1);
    EXPECT_EQ(LoadedAt(host_ / kFile), c.loaded == 2);
    if (c.pluginFile != 0 && c.pluginFile != 0755) {
      EXPECT_NE(diagnostics.find("可被其他用户修改"), std::string::npos);
    }
    // Binding happens once: a file that comes later is not taken up.
    if (c.loaded == 0) {
      PlaceDemo(host_);
      EXPECT_FALSE(Start());
      EXPECT_FALSE(LoadedAt(host_ / kFile));
    }
    // Leaving unloads what the plug-in loaded.
    vlnative::UnbindVLAccount();
    EXPECT_FALSE(LoadedAt(plugin_ / kFile));
    EXPECT_FALSE(LoadedAt(host_ / kFile));
    EXPECT_FALSE(vlaccount::IsVLAccountBound());
  }
}

TEST_F(VLAccount, AClassAnotherModuleRegisteredBindsOnlyWithAFileInItsPlaces) {
  platform::Module other = platform::Module::Load(PlaceDemo(vltest::TempDir() / "account-other"));
  ASSERT_TRUE(other) << other.error();
  const int before = Users(other);

  // No file beside the plug-in or in the host folder: unbound all the same.
  EXPECT_FALSE(Start());
  EXPECT_FALSE(vlnative::VLAccountMethods().Enable());
  EXPECT_EQ(vlnative::VLAccountMethods().GetDomain(), u"");
  EXPECT_EQ(Users(other), before);
  vlnative::UnbindVLAccount();

  // With one: the registered class serves, the file is not loaded, and
  // leaving neither deregisters nor unloads the other module's copy.
  PlaceDemo(plugin_);
  EXPECT_TRUE(Start());
  EXPECT_FALSE(LoadedAt(plugin_ / kFile));
  EXPECT_EQ(Users(other), before + 1);
  vlnative::VLAccountMethods().SetDomain(u"shared.example");
  vlnative::ReleaseVLAccountMethods();
  vlnative::UnbindVLAccount();
  EXPECT_EQ(Users(other), before + 1);
  EXPECT_TRUE(platform::Module::LoadIfLoaded(other.path()).loaded());
  EXPECT_FALSE(vlaccount::IsVLAccountBound());
  other.Unload();
}

TEST_F(VLAccount, MethodsAgainstTheModule) {
  PlaceDemo(plugin_);
  ASSERT_TRUE(Start());
  vlnative::TVLAccountMeths& account = vlnative::VLAccountMethods();
  ASSERT_TRUE(account.Enable());

  // Config: both texts needed, "undefined" counting as none; the module is
  // not called then (its values stay).
  EXPECT_TRUE(account.Config(u"app-1", u"secret-1"));
  for (const auto& [id, secret] : std::vector<std::pair<std::u16string, std::u16string>>{
           {u"undefined", u"s"}, {u"a", u"undefined"}, {u"", u"s"}, {u"a", u""}}) {
    EXPECT_FALSE(account.Config(id, secret));
  }
  EXPECT_EQ(account.AppId(), u"app-1");
  EXPECT_EQ(account.AppSecret(), u"secret-1");

  account.SetDomain(u"tax.example");
  EXPECT_EQ(account.GetDomain(), u"tax.example");

  // The logged-in user: set, left alone by texts that give no full user,
  // cleared by the texts that name none.
  const std::string user = R"({"token":"t1","loginInfo":{"accountId":"A1","userId":"U1","name":"张三"}})";
  EXPECT_FALSE(account.Logined());
  EXPECT_EQ(account.GetLoginedUser(), u"");
  for (const std::u16string none : {u"", u"null", u"undefined"}) {
    SCOPED_TRACE(vltest::U8(none));
    account.SetLoginedUser(vltest::W(user));
    ASSERT_TRUE(account.Logined());
    EXPECT_EQ(json::parse(vltest::U8(account.GetLoginedUser())), json::parse(user));
    const char* partial[] = {
        R"({"loginInfo":{"accountId":"A2","userId":"U2"}})",               // no token
        R"({"token":"t2","loginInfo":{"accountId":"A2"}})",                // no user id
        R"({"token":"t2","loginInfo":{"accountId":"","userId":"U2"}})",    // empty account id
        "not json",
    };
    for (const char* text : partial) {
      account.SetLoginedUser(vltest::W(text));
      EXPECT_EQ(json::parse(vltest::U8(account.GetLoginedUser())), json::parse(user)) << text;
    }
    account.SetLoginedUser(none);
    EXPECT_FALSE(account.Logined());
    EXPECT_EQ(account.GetLoginedUser(), u"");
  }
}

// A native callable that records the texts it is called with.
class TRecorder final : public vlnative::TAnonymousFunction {
 public:
  void Invoke(const vlnative::TWebValues& args) override {
    for (const auto& arg : args) texts.push_back(vltest::U8(arg.AsText()));
  }
  std::vector<std::string> texts;
};

TEST_F(VLAccount, TheHandlerGoesWithTheObject) {
  PlaceDemo(plugin_);
  ASSERT_TRUE(Start());
  auto recorder = std::make_shared<TRecorder>();
  const std::string user = R"({"token":"t1","loginInfo":{"accountId":"A1","userId":"U1"}})";
  {
    vlnative::TVLAccountMeths account;
    EXPECT_TRUE(account.OnLoginUserChanged(vlnative::TWebValue(vlnative::CallablePtr(recorder))));
    account.SetDomain(u"d");
    account.SetLoginedUser(vltest::W(user));  // on this (the main) thread: called at once
    ASSERT_EQ(recorder->texts.size(), 1u);
    EXPECT_EQ(json::parse(recorder->texts[0]),
              json({{"newUser", json::parse(user)},
                    {"changer", {{"isCurrentProcess", true}, {"processId", ::getpid()}, {"appId", "d"}}}}));
    // A value that is no callable stops the calls.
    EXPECT_TRUE(account.OnLoginUserChanged(vlnative::TWebValue::ParamNotFound()));
    account.SetLoginedUser(u"null");
    EXPECT_EQ(recorder->texts.size(), 1u);
    EXPECT_TRUE(account.OnLoginUserChanged(vlnative::TWebValue(vlnative::CallablePtr(recorder))));
  }
  // The object went: the module no longer calls into it.
  vlnative::TVLAccountMeths other;
  other.SetLoginedUser(vltest::W(user));
  other.SetLoginedUser(u"null");
  EXPECT_EQ(recorder->texts.size(), 1u);
}

TEST(VLAccountEvent, TheChangeRecord) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const uint32_t other = self + 1;
  struct Case {
    std::u16string oldUser;
    std::u16string newUser;
    uint32_t pid;
    json expected;
  };
  const Case cases[] = {
      {u"", u"{\"token\":\"t\"}", self,
       {{"newUser", {{"token", "t"}}}, {"changer", {{"isCurrentProcess", true}, {"processId", self}, {"appId", "d"}}}}},
      {u"{\"token\":\"t\"}", u"", other,
       {{"oldUser", {{"token", "t"}}}, {"changer", {{"isCurrentProcess", false}, {"processId", other}, {"appId", "d"}}}}},
      // A text that is no JSON arrives as a string, never as code.
      {u"x\"); evil(); (\"", u"[1, 2]", self,
       {{"oldUser", "x\"); evil(); (\""}, {"newUser", {1, 2}},
        {"changer", {{"isCurrentProcess", true}, {"processId", self}, {"appId", "d"}}}}},
  };
  for (const Case& c : cases) {
    const std::string text = vltest::U8(vlnative::LoginChangedJson(c.oldUser, c.newUser, c.pid, u"d"));
    SCOPED_TRACE(text);
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(json::parse(text), c.expected);
    // Key order: the users, then the changer.
    EXPECT_EQ(parsed.items().begin().key(), c.oldUser.empty() ? "newUser" : "oldUser");
    EXPECT_EQ((--parsed.end()).key(), "changer");
  }
}

// ---- through the plug-in -------------------------------------------------------

const json kUser1 = json::parse(R"({"token":"t1","loginInfo":{"accountId":"A1","userId":"U1"}})");
const json kUser2 = json::parse(
    R"({"token":"t2","loginInfo":{"accountId":"A2","userId":"U2"},"name":"</script><script>evil()</script>"})");

TEST(VLAccountPlugin, PageVerbsAndALoginChangeFromAnotherThread) {
  vltest::EnsureQtApplication();
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  {
    vltest::VLNativeHost host;
    // The module beside the plug-in (binding happens at the first account
    // verb).
    const fs::path file = PlaceDemo(host.Folder());
    struct Case {
      const char* verb;
      vltest::Headers headers;
      const char* mime;
      const char* body;
    };
    const Case cases[] = {
        {"VLAccountEnable", {}, "application/boolean", "true"},
        {"VLAccountConfig", {{"appId", "undefined"}, {"appSecret", "s"}}, "application/boolean", "false"},
        {"VLAccountConfig", {{"appId", "app-7"}, {"appSecret", "secret-7"}}, "application/boolean", "true"},
        {"VLAccountAppID", {}, "text/plain", "app-7"},
        {"VLAccountSecret", {}, "text/plain", "secret-7"},
        {"VLAccountSetDomain", {{"domain", "etax.example"}}, "", ""},
        {"VLAccountGetDomain", {}, "text/plain", "etax.example"},
        {"VLAccountLogined", {}, "application/boolean", "false"},
        {"VLAccountGetLoginedUser", {}, "application/json", "null"},
        {"VLAccountOnLoginUserChanged", {{"callback", "changed"}}, "application/boolean", "true"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.verb);
      const auto answer = host.Call(c.verb, c.headers);
      EXPECT_EQ(answer.status, 200);
      if (*c.mime != '\0') {
        EXPECT_EQ(answer.mimeType, c.mime);
      }
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_TRUE(LoadedAt(file));

    // A login through the page: the page function hears of it.
    auto answer = host.Call("VLAccountSetLoginedUser", {{"data", kUser1.dump()}});
    EXPECT_EQ(answer.body, "true");
    EXPECT_EQ(host.Call("VLAccountLogined").body, "true");
    EXPECT_EQ(json::parse(host.Call("VLAccountGetLoginedUser").body), kUser1);
    const json changer = {{"isCurrentProcess", true}, {"processId", pid}, {"appId", "etax.example"}};
    EXPECT_EQ(json::parse(vltest::RunPage(vltest::WaitForScripts(host, 1), {"changed"})),
              json::array({json::array({"changed", {{"newUser", kUser1}, {"changer", changer}}})}));
    host.View()->ClearScripts();

    // Another user of the module changes the login on a thread of its own;
    // the page gets the record on the main thread, the user's text as data.
    ASSERT_TRUE(vlaccount::LoadVLAccount(file));
    std::thread([] {
      auto service = vlaccount::GetAccountService();
      ASSERT_TRUE(service);
      vlaccount::IVLALoginManager* manager = nullptr;
      service->GetLoginManager(&manager);
      auto held = intf::IntfPtr<vlaccount::IVLALoginManager>::Adopt(manager);
      vlaccount::IVLAAccount* raw = nullptr;
      service->CreateAccountFromJson(vltest::W(kUser2.dump()), &raw);
      auto account = intf::IntfPtr<vlaccount::IVLAAccount>::Adopt(raw);
      ASSERT_TRUE(account);
      held->SetLoginAccount(account.get());
    }).join();
    EXPECT_EQ(json::parse(vltest::RunPage(vltest::WaitForScripts(host, 1), {"changed"})),
              json::array({json::array({"changed", {{"oldUser", kUser1}, {"newUser", kUser2}, {"changer", changer}}})}));
    EXPECT_EQ(json::parse(host.Call("VLAccountGetLoginedUser").body), kUser2);
    host.View()->ClearScripts();

    // Logging out through the page leaves out "newUser".
    EXPECT_EQ(host.Call("VLAccountSetLoginedUser", {{"data", "null"}}).body, "true");
    EXPECT_EQ(json::parse(vltest::RunPage(vltest::WaitForScripts(host, 1), {"changed"})),
              json::array({json::array({"changed", {{"oldUser", kUser2}, {"changer", changer}}})}));
    host.View()->ClearScripts();

    // "undefined" removes the page function: later changes reach none.
    EXPECT_EQ(host.Call("VLAccountOnLoginUserChanged", {{"callback", "undefined"}}).body, "true");
    EXPECT_EQ(host.Call("VLAccountSetLoginedUser", {{"data", kUser1.dump()}}).body, "true");
    EXPECT_EQ(host.Call("VLAccountLogined").body, "true");
    EXPECT_EQ(host.Call("VLAccountOnLoginUserChanged", {{"callback", "again"}}).body, "true");
    EXPECT_EQ(host.Call("VLAccountSetLoginedUser", {{"data", ""}}).body, "true");
    EXPECT_EQ(json::parse(vltest::RunPage(vltest::WaitForScripts(host, 1), {"changed", "again"})),
              json::array({json::array({"again", {{"oldUser", kUser1}, {"changer", changer}}})}));
    vlaccount::ForgetVLAccount();
    fs::remove(file);
  }
}

// Without the module: the gated verbs fail, the domain verbs answer empty
// and write nothing. In a process of its own started from a folder without
// the module, where another module has registered the class beforehand.
VLTEST_CHILD_MAIN(account_without_module) {
  const fs::path demo = fs::path(args.at(0)) / kFile;
  platform::Module other = platform::Module::Load(demo);
  if (!other) {
    std::fprintf(stderr, "%s\n", other.error().c_str());
    return 90;
  }
  const int usersBefore = Users(other);
  vltest::VLNativeHost host;
  fs::remove(host.Folder() / kFile);
  struct Case {
    const char* verb;
    vltest::Headers headers;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"VLAccountEnable", {}, 200, "false"},
      {"VLAccountConfig", {{"appId", "a"}, {"appSecret", "s"}}, 500, ""},
      {"VLAccountAppID", {}, 500, ""},
      {"VLAccountSecret", {}, 500, ""},
      {"VLAccountLogined", {}, 500, ""},
      {"VLAccountGetLoginedUser", {}, 500, ""},
      {"VLAccountSetLoginedUser", {{"data", "null"}}, 500, ""},
      {"VLAccountOnLoginUserChanged", {{"callback", "f"}}, 500, ""},
      {"VLAccountSetDomain", {{"domain", "d.example"}}, 200, ""},
      {"VLAccountGetDomain", {}, 200, ""},
  };
  int failures = 0;
  for (const Case& c : cases) {
    const auto answer = host.Call(c.verb, c.headers);
    const bool ok = answer.status == c.status && answer.body == c.body &&
                    (c.status == 200 || answer.statusText == "server error: VLAccount不可用！");
    if (!ok) {
      std::fprintf(stderr, "%s: %d [%s] [%s]\n", c.verb, answer.status, answer.statusText.c_str(),
                   answer.body.c_str());
      ++failures;
    }
  }
  // The plug-in neither registered with the module nor set its domain.
  if (Users(other) != usersBefore) ++failures;
  if (!vlaccount::LoadVLAccount(demo)) return 91;
  if (auto manager = [] {
        vlaccount::IVLALoginManager* m = nullptr;
        vlaccount::GetAccountService()->GetLoginManager(&m);
        return intf::IntfPtr<vlaccount::IVLALoginManager>::Adopt(m);
      }()) {
    std::u16string domain;
    manager->GetDomain(domain);
    if (!domain.empty()) ++failures;
  }
  return failures;
}

TEST(VLAccountPlugin, WithoutTheModuleTheGatedVerbsFail) {
  // This program and the plug-in from a folder that holds no module.
  const fs::path folder = vltest::TempDir() / "account-nomodule";
  fs::create_directories(folder);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  fs::copy_file(self, folder / self.filename(), fs::copy_options::overwrite_existing);
  fs::copy_file(vltest::BinDir() / "libVLNative.so", folder / "libVLNative.so", fs::copy_options::overwrite_existing);
  vltest::Child child = vltest::SpawnChildFrom(folder / self.filename(), "account_without_module",
                                               {vltest::BinDir().string()});
  EXPECT_EQ(child.Wait(vltest::kHangBound), 0);
}

}  // namespace
