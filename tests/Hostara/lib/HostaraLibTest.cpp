#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "Hostara/lib/HostaraExports.h"
#include "platform/DateTime.h"
#include "platform/Module.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// A copy of the library in a folder of its own, where its manifest, ini
// and log live, loaded as a host loads it.
class HostaraLib {
 public:
  explicit HostaraLib(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    if (!fs::exists(folder_ / "libHostara.so")) {
      fs::copy_file(vltest::BinDir() / "libHostara.so", folder_ / "libHostara.so");
    }
    module_ = platform::Module::Load(folder_ / "libHostara.so");
  }
  bool loaded() const { return module_.loaded(); }
  const std::string& error() const { return module_.error(); }
  void Unload() { module_.Unload(); }

  template <class Fn>
  Fn* Bind(const char* name) {
    Fn* fn = module_.Find<Fn>(name);
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }

  fs::path TodayLog() const { return TodayLog(folder_); }
  static fs::path TodayLog(const fs::path& folder) {
    return folder / "Temp" / ("Orlath[" + platform::FormatDateTime("yyyy-mm-dd", platform::Now()) + "].log");
  }

 private:
  fs::path folder_;
  platform::Module module_;
};

class HostaraExports : public ::testing::Test {
 protected:
  const fs::path dir_ = vltest::TempDir() / "app";
  HostaraLib lib_{dir_};
};

// Calls GetUpdateRequestInfo the way the upgrade libraries do.
struct RequestInfo {
  std::vector<char> nsrsbh = std::vector<char>(102400), product = nsrsbh, swjgdm = nsrsbh, params = nsrsbh;
  void Ask(decltype(GetUpdateRequestInfo)* fn) {
    std::strcpy(params.data(), "kept");
    char* a = nsrsbh.data();
    char* b = product.data();
    char* c = swjgdm.data();
    char* d = params.data();
    fn(&a, &b, &c, &d);
  }
};

TEST_F(HostaraExports, ConfigurationValuesThroughTheExports) {
  ASSERT_TRUE(lib_.loaded()) << lib_.error();
  auto* get = lib_.Bind<decltype(GetControlParams)>("GetControlParams");
  auto* set = lib_.Bind<decltype(SetControlParams)>("SetControlParams");
  char out[64];
  std::strcpy(out, "untouched");
  EXPECT_EQ(get("Never", "s", "k", "d", out, sizeof out), 0);
  EXPECT_STREQ(out, "untouched");

  EXPECT_EQ(set("Mine", "Sec", "Key", "ab值"), 1);
  EXPECT_EQ(get("Mine", "SEC", "key", "d", out, sizeof out), 1);
  EXPECT_STREQ(out, "ab值");
  EXPECT_EQ(get("Mine", "sec", "other", "dflt", out, sizeof out), 1);
  EXPECT_STREQ(out, "dflt");
  // A buffer too small gets what fits, cut at a character boundary.
  EXPECT_EQ(get("Mine", "sec", "key", "", out, 4), 1);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(get("mine", "sec", "key", "", out, sizeof out), 0);
  EXPECT_EQ(set(nullptr, nullptr, nullptr, nullptr), 1);  // null texts count as empty
  EXPECT_EQ(get("", "", "", nullptr, out, sizeof out), 1);
  EXPECT_STREQ(out, "");
}

TEST_F(HostaraExports, ContextsAndAppContext) {
  ASSERT_TRUE(lib_.loaded()) << lib_.error();
  auto* reg = lib_.Bind<decltype(RegContext)>("RegContext");
  auto* unreg = lib_.Bind<decltype(UnRegContext)>("UnRegContext");
  auto* getContext = lib_.Bind<decltype(GetContext)>("GetContext");
  int host = 0;
  EXPECT_EQ(reg("DorvContext", &host), 1);
  EXPECT_EQ(reg("DorvContext", &host), 0);
  EXPECT_EQ(getContext("DorvContext"), &host);
  EXPECT_EQ(getContext("dorvcontext"), nullptr);
  EXPECT_EQ(unreg("DorvContext", nullptr), 1);
  EXPECT_EQ(getContext("DorvContext"), nullptr);

  auto* getAppContext = lib_.Bind<decltype(GetAppContext)>("GetAppContext");
  hostara::IAppContext* raw = nullptr;
  getAppContext(&raw);
  ASSERT_NE(raw, nullptr);
  auto context = intf::IntfPtr<hostara::IAppContext>::Adopt(raw);
  hostara::IControlParamsInf* rawParams = nullptr;
  context->ControlParams(&rawParams);
  auto params = intf::IntfPtr<hostara::IControlParamsInf>::Adopt(rawParams);
  EXPECT_EQ(params->GetParamAsInteger("Width", 0), 1000);
  EXPECT_EQ(params->GetParamAsInteger("Height", 0), 700);
  EXPECT_TRUE(params->GetParamAsBoolean("NeedShow", false));
  EXPECT_EQ(context->CallerNO(), 0);
  params->SetIntParamValue("Width", 500);
  hostara::IControlParamsInf* again = nullptr;
  context->ControlParams(&again);
  EXPECT_EQ(again->GetParamAsInteger("Width", 0), 500);
  again->Release();
}

TEST_F(HostaraExports, RequestInfoLoadsTheManifestBesideTheLibrary) {
  ASSERT_TRUE(lib_.loaded()) << lib_.error();
  EXPECT_TRUE(fs::is_directory(dir_ / "Temp"));
  auto* writeLog = lib_.Bind<decltype(WriteLog)>("WriteLog");
  writeLog("before the switch");
  EXPECT_FALSE(fs::exists(lib_.TodayLog()));

  vltest::WriteFile(dir_ / "prod.cfg", R"({"sys":{"area":"4403"}})");
  vltest::WriteFile(dir_ / "MainFest.cfg", R"({"configs":{"Prod":")" + (dir_ / "prod.cfg").string() +
                                               R"("},"productcode":"P","version":"1.2","areacode":"Prod,sys,area"})");
  RequestInfo info;
  info.Ask(lib_.Bind<decltype(GetUpdateRequestInfo)>("GetUpdateRequestInfo"));
  EXPECT_STREQ(info.nsrsbh.data(), "P");
  EXPECT_STREQ(info.product.data(), "P=V1.2");
  EXPECT_STREQ(info.swjgdm.data(), "14403000000");
  EXPECT_STREQ(info.params.data(), "kept");

  // The configurations the manifest named are there for the host too.
  char out[32];
  EXPECT_EQ(lib_.Bind<decltype(GetControlParams)>("GetControlParams")("Prod", "SYS", "Area", "", out, sizeof out), 1);
  EXPECT_STREQ(out, "4403");

  writeLog("host line password=hunter2");
  const std::string log = vltest::ReadFile(lib_.TodayLog());
  EXPECT_NE(log.find("LoadFromMainFest End"), std::string::npos);
  EXPECT_NE(log.find(": host line password=***\r\n"), std::string::npos);
  EXPECT_EQ(log.find("before the switch"), std::string::npos);
}

// A host program in a folder of its own: a copy of this test program with
// libHostara.so beside it (and, when given, `qpgrant` as libQPGrant.so). The
// upgrade run looks for QPGrant in the host program's folder, so the one
// lying beside the tests is out of its reach.
fs::path MakeHostFolder(const fs::path& folder, const fs::path& qpgrant = {}) {
  fs::create_directories(folder);
  fs::copy_file(vltest::BinDir() / "hostara_lib_tests", folder / "host");
  fs::copy_file(vltest::BinDir() / "libHostara.so", folder / "libHostara.so");
  if (!qpgrant.empty()) fs::copy_file(qpgrant, folder / "libQPGrant.so");
  return folder / "host";
}

// The host: asks for the request information (which switches the log on),
// calls UpdateApp and unloads the library at once.
VLTEST_CHILD_MAIN(update_then_unload) {
  HostaraLib lib(vltest::BinDir());
  if (!lib.loaded()) return 2;
  RequestInfo info;
  info.Ask(lib.Bind<decltype(GetUpdateRequestInfo)>("GetUpdateRequestInfo"));
  if (lib.Bind<decltype(UpdateApp)>("UpdateApp")(nullptr, 0) != 1) return 3;
  lib.Unload();
  return 0;
}

TEST_F(HostaraExports, UpdateAppReturnsAndItsRunEndsBeforeUnload) {
  const fs::path folder = vltest::TempDir() / "host";
  vltest::Child child = vltest::SpawnChildFrom(MakeHostFolder(folder), "update_then_unload");
  ASSERT_EQ(child.Wait(vltest::kHangBound), 0);
  // No upgrade library beside the host: the run's calls fail, and the run
  // has ended (and logged so) before the unload returned.
  const std::string log = vltest::ReadFile(HostaraLib::TodayLog(folder));
  EXPECT_NE(log.find("线程调用升级：sGlobalTitle=, swjgdm=10000000000"), std::string::npos);
  EXPECT_NE(log.find("线程升级调用失败!"), std::string::npos);
}

// A host unloading the library right after UpdateApp, while the run goes
// into QPGrant (the recording stand-in), neither hangs nor cuts the run
// short. Several hosts, since the unload meets the run at different steps.
TEST_F(HostaraExports, UnloadRightAfterUpdateAppDoesNotHang) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const fs::path folder = vltest::TempDir() / ("host" + std::to_string(round));
    const fs::path record = folder / "calls.txt";
    const fs::path host = MakeHostFolder(folder, vltest::BinDir() / "libFakeQPGrant.so");
    vltest::Child child = vltest::SpawnChildFrom(host, "update_then_unload", {}, {"FAKE_QPGRANT_LOG=" + record.string()});
    const int exit = child.Wait(vltest::kHangBound);
    if (exit == -1) child.Kill(SIGKILL);
    ASSERT_EQ(exit, 0) << "-1: the host hung in the unload";
    const std::string calls = vltest::ReadFile(record);
    EXPECT_NE(calls.find("UpgradeOnline\t"), std::string::npos) << calls;
    EXPECT_NE(vltest::ReadFile(HostaraLib::TodayLog(folder)).find("线程升级调用成功!"), std::string::npos);
  }
}

// The host: as above, but it unloads while the run is blocked inside the
// upgrade library past the bounded wait, then lets the call return.
VLTEST_CHILD_MAIN(unload_while_blocked) {
  HostaraLib lib(vltest::BinDir());
  if (!lib.loaded()) return 2;
  RequestInfo info;
  info.Ask(lib.Bind<decltype(GetUpdateRequestInfo)>("GetUpdateRequestInfo"));
  if (lib.Bind<decltype(UpdateApp)>("UpdateApp")(nullptr, 0) != 1) return 3;
  const fs::path record = std::getenv("FAKE_QPGRANT_LOG");
  const auto recorded = [&](const char* text) {
    return fs::exists(record) && vltest::ReadFile(record).find(text) != std::string::npos;
  };
  if (!vltest::WaitUntil([&] { return recorded("RegBackgroundUpdate\t"); })) return 4;
  lib.Unload();
  vltest::WriteFile(std::getenv("FAKE_QPGRANT_RELEASE"), "");
  // The blocked call returns into the framework's code, which must still be there.
  if (!vltest::WaitUntil([&] { return recorded("RegBackgroundUpdate returned"); })) return 5;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 0;
}

TEST_F(HostaraExports, UnloadWhileARunIsBlockedKeepsItsCode) {
  const fs::path folder = vltest::TempDir() / "blocked";
  const fs::path host = MakeHostFolder(folder, vltest::BinDir() / "libFakeQPGrant.so");
  vltest::Child child = vltest::SpawnChildFrom(
      host, "unload_while_blocked", {},
      {"FAKE_QPGRANT_LOG=" + (folder / "calls.txt").string(), "FAKE_QPGRANT_BLOCK=RegBackgroundUpdate",
       "FAKE_QPGRANT_RELEASE=" + (folder / "release").string()});
  const int exit = child.Wait(vltest::kHangBound);
  if (exit == -1) child.Kill(SIGKILL);
  EXPECT_EQ(exit, 0) << "139: the run returned into an unloaded library";
}

TEST_F(HostaraExports, BrokenManifestAnswersAnErrorToTheCaller) {
  ASSERT_TRUE(lib_.loaded()) << lib_.error();
  auto* ask = lib_.Bind<decltype(GetUpdateRequestInfo)>("GetUpdateRequestInfo");
  for (const char* manifest : {"", "[1,2]", R"({"productcode":)", "not json"}) {
    vltest::WriteFile(dir_ / "MainFest.cfg", manifest);
    RequestInfo info;
    std::strcpy(info.nsrsbh.data(), "stale");
    info.Ask(ask);  // this process goes on
    EXPECT_STREQ(info.nsrsbh.data(), "") << manifest;
    EXPECT_STREQ(info.product.data(), "") << manifest;
    EXPECT_STREQ(info.params.data(), "kept;ErrorCode=-1;ErrorMsg=MainFest.cfg配置有错误，请检查！") << manifest;
  }
  // Once repaired, the next call answers from it.
  vltest::WriteFile(dir_ / "MainFest.cfg", R"({"productcode":"M","version":"2.0","areacode":"5101"})");
  RequestInfo info;
  info.Ask(ask);
  EXPECT_STREQ(info.nsrsbh.data(), "M");
  EXPECT_STREQ(info.product.data(), "M=V2.0");
  EXPECT_STREQ(info.params.data(), "kept");
  EXPECT_NE(vltest::ReadFile(lib_.TodayLog()).find("MainFest.cfg配置有错误"), std::string::npos);
}

}  // namespace
