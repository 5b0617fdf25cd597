// The web-login binding over the process's class registry: a module that
// registers its class through its own copy of the platform layer is found
// by the framework's copy; the framework loads the module only by full path
// and unloads only what it loaded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "Hostara/core/uWebLogin.h"
#include "platform/ClassRegistry.h"
#include "platform/Module.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace hostara;

namespace {

class WebLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_WEBLOGIN_LOG", log_.c_str(), 1);
    fs::create_directories(fw_);
  }
  void TearDown() override {
    UnloadWebLogin();
    ::unsetenv("FAKE_WEBLOGIN_LOG");
  }
  std::string Log() const { return fs::exists(log_) ? vltest::ReadFile(log_) : std::string(); }
  fs::path Copy(const char* built, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(vltest::BinDir() / built, to, fs::copy_options::overwrite_existing);
    return to;
  }

  const fs::path fw_ = vltest::TempDir() / "weblogin" / "fw";
  const fs::path log_ = vltest::TempDir() / "weblogin" / "calls.log";
};

TEST_F(WebLogin, AClassRegisteredByAnotherModuleBindsWithoutLoadingTheFile) {
  // Another module of the process loaded the web-login module from its own
  // folder, with the registry library beside it; this program's copy of the
  // platform finds that registry by its name.
  Copy("libVLClassRegistry.so", vltest::TempDir() / "other" / "libVLClassRegistry.so");
  platform::Module other = platform::Module::Load(Copy("libFakeWebLogin.so", vltest::TempDir() / "other" / "libVLWebLogin.so"));
  ASSERT_TRUE(other) << other.error();
  ASSERT_EQ(Log(), "registered\n");
  void* table = nullptr;
  ASSERT_TRUE(platform::FindClass("VORELTA.VLWEBLOGIN.CLASS", platform::ModuleOf(&kWebLoginClass), &table));  // any case
  EXPECT_NE(table, nullptr);

  EXPECT_FALSE(IsWebLoginLoaded());
  EXPECT_EQ(GetWebLoginObject(), nullptr);
  EXPECT_FALSE(SetWebLoginOfflinePage("file:///x"));
  ASSERT_TRUE(LoadWebLogin(fw_ / kWebLoginFile));  // no such file: the class binds
  EXPECT_TRUE(IsWebLoginLoaded());
  EXPECT_NE(GetWebLoginObject(), nullptr);
  const std::string page = WebLoginOfflinePageUrl("/opt/host");
  EXPECT_EQ(page, "file:///opt/host/offLine/weblogin_offline.html");
  EXPECT_TRUE(SetWebLoginOfflinePage(page));
  EXPECT_EQ(Log(), "registered\ninit table\noffline file:///opt/host/offLine/weblogin_offline.html\n");

  // Not the framework's: neither left nor unloaded by it.
  UnloadWebLogin();
  EXPECT_EQ(Log().find("fini"), std::string::npos);
  // When the module ends, its class goes, and the binding with it.
  other.Find<void()>("FakeWebLoginFinalize")();
  EXPECT_FALSE(IsWebLoginLoaded());
  EXPECT_FALSE(platform::FindClass(kWebLoginClass, platform::ModuleOf(&kWebLoginClass)));
}

TEST_F(WebLogin, TheFrameworkLoadsTheFileByPathAndUnloadsWhatItLoaded) {
  const fs::path file = Copy("libFakeWebLogin.so", fw_ / kWebLoginFile);
  ASSERT_TRUE(LoadWebLogin(file));
  EXPECT_TRUE(platform::Module::LoadIfLoaded(file).loaded());
  EXPECT_TRUE(LoadWebLogin(file));  // bound already: nothing more
  EXPECT_EQ(Log(), "registered\ninit table\n");
  UnloadWebLogin();
  // The module left; whether the loader really unmaps it is the loader's
  // (a library with unique symbols stays mapped).
  const std::string left = "registered\ninit table\nfini\n";
  EXPECT_EQ(Log().substr(0, left.size()), left);
  EXPECT_FALSE(IsWebLoginLoaded());
  UnloadWebLogin();  // once only
  EXPECT_EQ(Log().find("fini", left.size()), std::string::npos);
}

TEST_F(WebLogin, FailuresGoToTheDebuggerOutput) {
  struct Case {
    fs::path file;
    std::string output;  // what the debugger output ends with
  };
  const fs::path noClass = Copy("libFakeWebLoginNoClass.so", fw_ / "noclass" / kWebLoginFile);
  const fs::path broken = fw_ / "broken" / kWebLoginFile;
  vltest::WriteFile(broken, std::string(4096, 'x'));
  for (const Case& c : {Case{fw_ / "missing" / kWebLoginFile, "]不存在！\n"},
                        Case{fs::path(kWebLoginFile), "]不存在！\n"},  // never through the loader's search
                        Case{noClass, "]加载失败：未找到全局注册信息！\n"},
                        Case{broken, "invalid ELF header\n"}}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(LoadWebLogin(c.file)) << c.file;
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("[" + c.file.string() + "]加载失败：", 0), 0u) << out;
    EXPECT_GE(out.size(), c.output.size());
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), c.output.size())), c.output) << out;
    EXPECT_FALSE(IsWebLoginLoaded());
  }
  // The module without a class was unloaded again.
  EXPECT_FALSE(platform::Module::LoadIfLoaded(noClass).loaded());
  EXPECT_EQ(Log(), "unloaded\n");
}

}  // namespace
