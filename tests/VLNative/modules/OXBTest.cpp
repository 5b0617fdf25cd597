// The portable tax disk's synchronous members: where the environment
// library is looked for (the common folder unless it is the passed-over
// release, the walk upward from the plug-in's folder, the launcher only when
// the walk reached the root), forgetting it at a device change, the exact
// parameter texts and answers against a stand-in library, the identity read
// off a fake device, and the verbs through the built libVLNative.so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VLNative/core/AnonymousFunction.h"
#include "VLNative/core/BackWorker.h"
#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeTrace.h"
#include "VLNative/host/VLNativeTestHost.h"
#include "VLNative/modules/OXBExtIntf.h"
#include "VLNative/modules/OXBJobs.h"
#include "VLNative/modules/OXBMeths.h"
#include "base/OXBExt/OXBExtFixture.h"
#include "platform/KnownPaths.h"
#include "platform/MainThread.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using nlohmann::json;
using platform::DriveType;

namespace {

fs::path CommonLibrary() {
  return platform::known::VoreltaRoot() / "CommonFiles" / "Tendrix" / "libOXBAppAPI.so";
}

// Copies a built stand-in to `file` (0755, folders 0755).
fs::path Install(const fs::path& file, const char* built = "libFakeOXBSafeguard.so") {
  fs::create_directories(file.parent_path());
  fs::copy_file(vltest::BinDir() / built, file, fs::copy_options::overwrite_existing);
  ::chmod(file.c_str(), 0755);
  for (fs::path p = file.parent_path(); p != vltest::TempDir() && p.has_relative_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  return file;
}

class OXB : public ::testing::Test {
 protected:
  void SetUp() override {
    oxbtest::UseDrives({});
    fs::remove_all(CommonLibrary().parent_path());
    plugin_ = vltest::TempDir() / "oxb" / "a" / "b" / "plugin";
    fs::create_directories(plugin_);
    vlnative::SetOXBSearchStart(plugin_);
    vlnative::SetHostProgram(plugin_ / "host");
    vlnative::ReleaseOXBExtInterface();
  }
  void TearDown() override {
    vlnative::ReleaseOXBExtInterface();
    vlnative::SetOXBSearchStart({});
  }
  static std::string TraceText() {
    const fs::path log = vlnative::TraceLogFile();
    return fs::exists(log) ? vltest::ReadFile(log) : std::string();
  }
  fs::path plugin_;
};

TEST_F(OXB, SearchOrderAndDeviceChange) {
  vlnative::TOXBExtInterface& ext = vlnative::OXBExtInterface();
  // Nothing anywhere.
  EXPECT_EQ(ext.LibraryPath(), fs::path());

  // The passed-over release in the common folder; one two folders up.
  Install(CommonLibrary(), "libFakeOXBSafeguardOld.so");
  const fs::path walked = Install(vltest::TempDir() / "oxb" / "a" / "Oxbrindle" / "libOXBAppSafeguard.so");
  EXPECT_EQ(ext.LibraryPath(), walked);

  // The next release in the common folder: the loaded library is kept
  // until the device changes.
  Install(CommonLibrary());
  EXPECT_EQ(ext.LibraryPath(), walked);
  vlnative::WorkerFactory().SendMessage(vlnative::kDeviceChangeMessage, 0, 0);
  EXPECT_EQ(ext.LibraryPath(), CommonLibrary());
  // Other messages change nothing.
  fs::remove(CommonLibrary());
  vlnative::WorkerFactory().SendMessage(vlnative::kDeviceChangeMessage + 1, 0, 0);
  EXPECT_EQ(ext.LibraryPath(), CommonLibrary());

  // In the folder itself, nearer than the Oxbrindle one further up; a file
  // the group may write is passed over.
  const fs::path nearer = Install(plugin_ / "libOXBAppSafeguard.so");
  vlnative::WorkerFactory().SendMessage(vlnative::kDeviceChangeMessage, 0, 0);
  EXPECT_EQ(ext.LibraryPath(), nearer);
  ASSERT_EQ(::chmod(nearer.c_str(), 0775), 0);
  ext.Forget();
  EXPECT_EQ(ext.LibraryPath(), walked);
}

TEST_F(OXB, DriveTableChangeMakesTheNextCallSearchAgain) {
  oxbtest::UseDrives({{'C', DriveType::Fixed}});
  const fs::path nearer = Install(plugin_ / "libOXBAppSafeguard.so");
  vlnative::TOXBExtInterface& ext = vlnative::OXBExtInterface();
  ASSERT_EQ(ext.LibraryPath(), nearer);
  Install(CommonLibrary());
  // A disk comes: the watcher's message reaches the handler chain on the
  // main thread, and the next call finds the common library.
  oxbtest::UseDrives({{'C', DriveType::Fixed}, {'E', DriveType::Removable}});
  const auto deadline = std::chrono::steady_clock::now() + vltest::kHangBound;
  platform::RunMainLoop(
      [&] {
        if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return ext.LibraryPath() == CommonLibrary() || std::chrono::steady_clock::now() > deadline;
      },
      std::chrono::milliseconds(20));
  EXPECT_EQ(ext.LibraryPath(), CommonLibrary());
}

TEST_F(OXB, LauncherOnlyWhenTheWalkReachedTheRoot) {
  oxbtest::UseDrives({{'E', DriveType::Removable}});
  const fs::path launcherDir = oxbtest::DriveFolder('E') / "Oxbrindle";
  oxbtest::WriteLauncher(launcherDir / "OXBLauncher");

  // Twelve folders deep below the temporary folder: eleven are tried, the
  // root is not reached, the launcher is not started.
  fs::path deep = vltest::TempDir() / "deep";
  for (int i = 0; i < 12; ++i) deep /= "d" + std::to_string(i);
  fs::create_directories(deep);
  vlnative::SetOXBSearchStart(deep);
  EXPECT_EQ(vlnative::OXBExtInterface().LibraryPath(), fs::path());
  EXPECT_EQ(oxbtest::LaunchCount(launcherDir), 0);

  // From a folder near the root: the walk ends there, the mirror is not
  // found, and the launcher starts in its own folder.
  vlnative::SetOXBSearchStart(plugin_);
  vlnative::OXBExtInterface().Forget();
  EXPECT_EQ(vlnative::OXBExtInterface().LibraryPath(), fs::path());
  EXPECT_TRUE(vltest::WaitUntil([&] { return oxbtest::LaunchCount(launcherDir) == 1; }));
}

TEST_F(OXB, MembersAgainstTheLibrary) {
  const fs::path lib = Install(plugin_ / "Oxbrindle" / "libOXBAppSafeguard.so");
  const fs::path taxpayers = vltest::TempDir() / "taxpayers.json";
  vltest::WriteFile(taxpayers, R"({"count":1,"taxpayers":[{"nsrsbh":"A1","nsrmc":"公司"}]})");
  oxbtest::SetEnvAnswers(lib, "OXBIsInsert=1\n"
                              "GetOXBVersion.answer=Version=5.3.1;\n"
                              "OXBRemovableDisk.answer=AppPath=/no;Path=/media/E;\n"
                              "GetOXBUserDataPath.answer=UserDataPath=/u&lim%1;\n"
                              "OXBAppMirrorPath.answer=Path=/m/app;\n"
                              "OXBExistApp=1\n"
                              "OXBExistApp.answer=AppId=x1;AppName=;AppPath=/apps/x1;\n"
                              "OXBGetTaxpayer.answer=taxpayerfile=" + taxpayers.string() + ";\n"
                              "OXBDelTaxpayer=3\n"
                              "OXBDelTaxpayer.answer=ResultMsgStr=no such taxpayer;\n"
                              "GetOXBLocalMirrorPath=-1\n");
  vlnative::TOXBMethods& oxb = vlnative::OXBMethods();
  EXPECT_TRUE(oxb.Inserted());
  EXPECT_EQ(oxb.GetVersion(), "5.3.1");
  // The item "Path", not the end of "AppPath".
  EXPECT_EQ(oxb.GetDriver(), "/media/E");
  EXPECT_EQ(oxb.UserDataPath("p1"), "/u;1");
  EXPECT_EQ(oxb.AppInstallPath("app=1"), "/m/app");
  EXPECT_EQ(json::parse(oxb.ExistApp("x1")), json::parse(R"({"appId":"x1","appPath":"/apps/x1"})"));
  EXPECT_EQ(oxb.ExistApp("x1", "s1").front(), '{');
  EXPECT_TRUE(oxb.ModifyTaxpayer("A", R"({"nsrsbh":"B"})"));
  EXPECT_TRUE(oxb.AddTaxpayer(R"({"nsrsbh":"C","nsrmc":"a=b;c","zonecode":4403,"other":"x"})"));
  EXPECT_EQ(json::parse(oxb.GetTaxpayers("A1")), json::parse(R"([{"nsrsbh":"A1","nsrmc":"公司"}])"));
  EXPECT_FALSE(fs::exists(taxpayers));
  // The file named is gone now.
  EXPECT_EQ(oxb.GetTaxpayers(), "[]");
  EXPECT_FALSE(oxb.DelTaxpayer("Z"));
  EXPECT_EQ(oxb.GetLocalMirrorPath(), "");
  EXPECT_TRUE(oxb.ShowPanel());
  EXPECT_TRUE(oxb.PullOut());

  const std::vector<std::string> expected = {
      "OXBIsInsert ",
      "GetOXBVersion ",
      "OXBRemovableDisk ",
      "GetOXBUserDataPath p1 ",
      "OXBAppMirrorPath AppID=app&eq%1;",
      "OXBExistApp x1  ",
      "OXBExistApp x1 s1 ",
      "OXBModifyTaxpayer oldnsrsbh=A;newnsrsbh=B;nsrmc=;zcbm=;zonecode=;yxq=;",
      "OXBAddTaxpayer nsrsbh=C;nsrmc=a&eq%b&lim%c;zcbm=;zonecode=4403;yxq=;",
      "OXBGetTaxpayer nsrsbh=A1;",
      "OXBGetTaxpayer nsrsbh=;",
      "OXBDelTaxpayer nsrsbh=Z;",
      "GetOXBLocalMirrorPath ",
      "OXBControlShowNew ",
      "OXBPullOut 0 ",
  };
  EXPECT_EQ(oxbtest::EnvCalls(lib), expected);
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("[TOXBMethods.DelTaxpayer]no such taxpayer"), std::string::npos);
  EXPECT_NE(trace.find("[TOXBMethods.GetLocalMirrorPath]"), std::string::npos);
  EXPECT_NE(trace.find("[TOXBMethods.GetTaxpayers][" + taxpayers.string() + "]文件不存在"), std::string::npos);

  // Answers other than 1 and 0: an application that is not there, and a
  // failure below 0.
  oxbtest::SetEnvAnswers(lib, "OXBIsInsert=2\nOXBExistApp=0\nOXBExistApp.answer=AppId=x1;\n");
  EXPECT_FALSE(oxb.Inserted());
  EXPECT_EQ(oxb.ExistApp("x1"), "");
  oxbtest::SetEnvAnswers(lib, "OXBExistApp=-2\nOXBExistApp.answer=ResultMsgStr=broken;\n");
  EXPECT_EQ(oxb.ExistApp("x1"), "");
  EXPECT_NE(TraceText().find("[TOXBMethods.ExistApp]broken"), std::string::npos);
}

TEST_F(OXB, WithoutTheLibrary) {
  vlnative::TOXBMethods& oxb = vlnative::OXBMethods();
  EXPECT_FALSE(oxb.Inserted());
  EXPECT_EQ(oxb.GetVersion(), "");
  EXPECT_EQ(oxb.ExistApp("x"), "");
  EXPECT_EQ(oxb.GetTaxpayers("x"), "[]");
  EXPECT_FALSE(oxb.AddTaxpayer("{}"));
  EXPECT_NE(TraceText().find("[TOXBMethods.GetVersion]\n"), std::string::npos);
}

TEST_F(OXB, DeviceIdentity) {
  oxbtest::UseDrives({{'E', DriveType::Removable}});
  const fs::path device = oxbtest::InstallDeviceAccess('E');
  // No identity file on the device: empty; a stale copy is removed first.
  vltest::WriteFile(plugin_ / "OXBID.DAT", "[OXB]\nGUID=stale\n");
  EXPECT_EQ(vlnative::OXBMethods().ID(), "");
  EXPECT_FALSE(fs::exists(plugin_ / "OXBID.DAT"));

  vltest::WriteFile(device / "OXBID.DAT", "[OXB]\nGUID={6A1E-77}\n");
  EXPECT_EQ(vlnative::OXBMethods().ID(), "{6A1E-77}");
  EXPECT_FALSE(fs::exists(plugin_ / "OXBID.DAT"));
  const std::vector<std::string> calls = oxbtest::DeviceCalls('E');
  const std::vector<std::string> second(calls.end() - 5, calls.end());
  EXPECT_EQ(second, (std::vector<std::string>{"Kqms_Init ", "Kqms_SelectDevice 0", "Kqms_FileIsExist OXBID.DAT",
                                              "Kqms_ReadFile OXBID.DAT " + (plugin_ / "OXBID.DAT").string(),
                                              "Kqms_Free"}));
}

TEST_F(OXB, VerbsThroughThePlugin) {
  // The plug-in lies in <temp>/host; its walk finds the library one up.
  const fs::path lib = Install(vltest::TempDir() / "Oxbrindle" / "libOXBAppSafeguard.so");
  oxbtest::SetEnvAnswers(lib, "OXBIsInsert=1\nGetOXBVersion.answer=Version=5.3.1;\nOXBExistApp=1\n"
                              "OXBExistApp.answer=AppId=x&eq%1;Tag=\xE6\xA0\x87;\n");
  vltest::VLNativeHost host;
  struct Case {
    const char* verb;
    vltest::Headers headers;
    const char* mime;
    const char* body;
  };
  const Case cases[] = {
      {"OXBInserted", {}, "application/boolean", "true"},
      {"OXBVersion", {}, "text/plain", "5.3.1"},
      {"OXBExistApp", {{"appId", "x=1"}}, "application/json", R"({"appId":"x=1","tag":"标"})"},
      {"OXBModifyTaxpayer", {{"sh", "A"}, {"data", R"({"nsrsbh":"B"})"}}, "application/boolean", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const auto answer = host.Call(c.verb, c.headers);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.mimeType, c.mime);
    EXPECT_EQ(answer.body, c.body);
  }
  const std::vector<std::string> calls = oxbtest::EnvCalls(lib);
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "OXBModifyTaxpayer oldnsrsbh=A;newnsrsbh=B;nsrmc=;zcbm=;zonecode=;yxq=;"),
            calls.end());

  // An install job: the verb answers at once, the page functions get the
  // progress and the end as objects.
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char arg0[] = "host";
    static char* argv[] = {arg0, nullptr};
    new QCoreApplication(argc, argv);  // lives for the process, as the framework's
  }
  oxbtest::SetEnvAnswers(lib, "OXBInstallApp.progress=Msg=half;Pos=50;Tag=%TAG%\n");
  host.View()->ClearScripts();
  const auto started = host.Call("OXBInstallApp", {{"appId", "x9"}, {"onProgress", "p"}, {"onDone", "d"}});
  EXPECT_EQ(started.body, "true");
  const auto deadline = std::chrono::steady_clock::now() + vltest::kHangBound;
  platform::RunMainLoop(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return host.View()->Scripts().size() >= 2 || std::chrono::steady_clock::now() > deadline;
      },
      std::chrono::milliseconds(5));
  EXPECT_EQ(json::parse(vltest::RunPage(host.View()->Scripts(), {"p", "d"})),
            json::parse(R"([["p",{"appID":"x9","message":"half","progress":50,"progressMax":100}],
                            ["d",{"success":true,"message":"添加应用结束。","appId":"x9"}]])"));
  EXPECT_EQ(host.Call("OXBGetAllInstallApps").body, "[]");
}

// A host that returns from main while an install job's library call runs
// and the library reports from a thread of its own as the process ends:
// the job tables outlive the unload's join, so a report that comes after the
// unload's cancel (past the progress gate's 500 ms) still finds them (in the
// sanitizer build: no report), and the host ends with 0.
TEST_F(OXB, AHostThatEndsWhileTheLibraryReportsFromItsThreadEndsCleanly) {
  const fs::path lib = Install(vltest::TempDir() / "Oxbrindle" / "libOXBAppSafeguard.so");
  oxbtest::SetEnvAnswers(lib, "OXBInstallApp.thread=1\nOXBInstallApp.atexit=1\nOXBInstallApp.every=600\n"
                              "OXBInstallApp.progress=Msg=a;Pos=10;Tag=%TAG%|Msg=b;Pos=20;Tag=%TAG%\n");
  const fs::path plugin = vltest::TempDir() / "exiting";
  fs::create_directories(plugin);
  fs::copy_file(vltest::BinDir() / "libVLNative.so", plugin / "libVLNative.so");
  const fs::path end = vltest::TempDir() / "end";
  platform::Command command;
  command.program = (vltest::BinDir() / "vlnative-exit-host").string();
  command.args = {(plugin / "libVLNative.so").string(), "OXBInstallApp", "appId=x9", "onProgress=p", "onDone=d",
                  "--end-when=" + end.string()};
  std::error_code ec;
  platform::ChildProcess host = platform::ChildProcess::Start(command, ec);
  ASSERT_TRUE(host.valid()) << ec.message();
  // The host ends once the library's call has begun.
  const auto inCall = [&] {
    for (const std::string& call : oxbtest::EnvCalls(lib))
      if (call.rfind("OXBInstallApp ", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(vltest::WaitUntil(inCall, vltest::kHangBound));
  vltest::WriteFile(end, "");
  const std::optional<int> code = host.Wait(vltest::kHangBound);
  if (!code) host.Kill();
  EXPECT_EQ(code, std::optional<int>(0));
  // The call ended, after both reports.
  const std::vector<std::string> calls = oxbtest::EnvCalls(lib);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "OXBInstallApp.end "), calls.end());
}

// A callable of native code that records the texts it gets.
class TRecorder final : public vlnative::TAnonymousFunction {
 public:
  explicit TRecorder(std::string name) : name_(std::move(name)) {}
  void Invoke(const vlnative::TWebValues& args) override {
    std::lock_guard guard(lock_);
    calls_.push_back(name_ + " " + vltest::U8(args.at(0).AsText()));
  }
  static std::vector<std::string> Calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  static void Clear() {
    std::lock_guard guard(lock_);
    calls_.clear();
  }

 private:
  std::string name_;
  static inline std::mutex lock_;
  static inline std::vector<std::string> calls_;
};

vlnative::TWebValue Recorder(const std::string& name) {
  return vlnative::TWebValue(vlnative::CallablePtr(std::make_shared<TRecorder>(name)));
}

// Serves the main thread (also Qt's events when a Qt application exists)
// until `count` calls are recorded or `timeout` passes.
std::vector<std::string> WaitForCalls(size_t count, std::chrono::milliseconds timeout = vltest::kHangBound) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::RunMainLoop(
      [&] {
        if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return TRecorder::Calls().size() >= count || std::chrono::steady_clock::now() > deadline;
      },
      std::chrono::milliseconds(5));
  return TRecorder::Calls();
}

TEST_F(OXB, PullInAndPullOutUnderARunningMonitor) {
  TRecorder::Clear();
  oxbtest::UseDrives({{'A', DriveType::Removable}, {'C', DriveType::Fixed}});
  // A disk's access library on A: (never looked at) and on the fixed C:.
  oxbtest::InstallDeviceAccess('A');
  oxbtest::InstallDeviceAccess('C');
  vlnative::TOXBMethods& oxb = vlnative::OXBMethods();
  EXPECT_TRUE(oxb.OnPullIn(Recorder("first")));
  EXPECT_TRUE(oxb.OnPullIn(Recorder("in")));
  EXPECT_TRUE(oxb.OnPullOut(Recorder("out")));
  vlnative::TBackgroundWorkerList& list = vlnative::DefaultWorkerList();
  int monitors = 0;
  for (int i = 0; i < list.GetCount(); ++i) monitors += list.GetItem(i)->GetName() == vlnative::kPullInOutWorker;
  EXPECT_EQ(monitors, 1);

  // The disk comes as E: (the drive table is edited under the monitor).
  oxbtest::InstallDeviceAccess('E');
  vltest::WriteFile(oxbtest::DriveFolder('E') / "Oxbrindle" / "OXBStatic.cfg",
                    "[OXBInfo]\nZoneCode=4403\nCpbm=07040100030000\nMainAppCpbm=\n");
  oxbtest::WriteLauncher(oxbtest::DriveFolder('E') / "Oxbrindle" / "OXBLauncher");
  oxbtest::UseDrives({{'A', DriveType::Removable}, {'C', DriveType::Fixed}, {'E', DriveType::Removable}});
  std::vector<std::string> calls = WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  const std::string in = calls[0];
  ASSERT_EQ(in.rfind("in ", 0), 0u) << in;
  EXPECT_EQ(json::parse(in.substr(3)),
            json::parse(R"({"driver":"E:","areacode":"4403","productCode":"07040100030000","mainProductCode":"",
                            "mainfile":")" + (oxbtest::DriveFolder('E') / "Oxbrindle" / "OXBLauncher").string() + R"("})"));

  // Pulled out: the drive leaves the table.
  oxbtest::UseDrives({{'A', DriveType::Removable}, {'C', DriveType::Fixed}});
  calls = WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], R"(out {"driver":"E:"})");

  // Without a pull-out callback the next pull-out reaches nobody; the
  // pull-in after it does.
  EXPECT_TRUE(oxb.OnPullOut(vlnative::TWebValue::ParamNotFound()));
  oxbtest::UseDrives({{'E', DriveType::Removable}});
  calls = WaitForCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].rfind("in {\"driver\":\"E:\"", 0), 0u) << calls[2];
  fs::remove(oxbtest::DriveFolder('E') / "Oxbrindle" / "libSorbanik.so");
  oxbtest::UseDrives({{'F', DriveType::Removable}});
  // A few polls with nothing to report: a short look, since no call must come.
  WaitForCalls(4, std::chrono::milliseconds(2500));
  EXPECT_EQ(TRecorder::Calls().size(), 3u);

  vlnative::IBackgroundWorker monitor = list.FindByName(vlnative::kPullInOutWorker);
  ASSERT_TRUE(monitor);
  monitor->Cancel();
  monitor->WaitFor();
}

// The calls of the stand-in that begin with `prefix`.
std::vector<std::string> CallsOf(const fs::path& lib, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : oxbtest::EnvCalls(lib)) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

TEST_F(OXB, AddJobFromTheLibrarysThreadWithGateTagsAndRebinding) {
  TRecorder::Clear();
  const fs::path lib = Install(plugin_ / "Oxbrindle" / "libOXBAppSafeguard.so");
  const fs::path go = vltest::TempDir() / "go";
  oxbtest::SetEnvAnswers(lib, "OXBAddApp.thread=1\nOXBAddApp.wait=" + go.string() +
                                  "\nOXBAddApp.progress=Msg=m1;Pos=10;Tag=%TAG%|Msg=m2;Pos=20;Tag=%TAG%|"
                                  "Msg=m3;Pos=-1;Tag=%TAG%|Msg=m4;Pos=40;Tag=999|Msg=m&eq%5;Pos=50;Tag=%TAG%\n");
  // The gate's clock: one reading per report. m2 comes 200 ms after m1.
  auto times = std::make_shared<std::vector<int64_t>>(std::vector<int64_t>{1000, 1200, 1700, 2300, 2900});
  auto next = std::make_shared<std::atomic<size_t>>(0);
  vlnative::SetOXBJobClock([times, next] { return times->at(std::min(next->fetch_add(1), times->size() - 1)); });

  const std::string app = R"({"appId":"a1","appName":"N","appPath":"/p","appVersion":"1"})";
  EXPECT_TRUE(vlnative::OXBAddApp(app, Recorder("p1"), Recorder("d1")));
  EXPECT_EQ(vlnative::OXBGetAllAddApps(), R"(["a1"])");
  // The same application again: the callbacks move to the new page call;
  // another path is refused.
  EXPECT_TRUE(vlnative::OXBAddApp(app, Recorder("p2"), Recorder("d2")));
  EXPECT_FALSE(vlnative::OXBAddApp(R"({"appId":"a1","appPath":"/other"})", Recorder("p3"), Recorder("d3")));
  EXPECT_FALSE(vlnative::OXBAddApp(R"({"appName":"no id"})", Recorder("p4"), Recorder("d4")));
  EXPECT_EQ(vlnative::OXBGetAllAddApps(), R"(["a1"])");
  vltest::WriteFile(go, "");

  const std::vector<std::string> calls = WaitForCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], R"(p2 {"appId":"a1","appName":"N","appPath":"/p","appVersion":"1","message":"m1","progress":10,"progressMax":100})");
  EXPECT_EQ(calls[1], R"(p2 {"appId":"a1","appName":"N","appPath":"/p","appVersion":"1","message":"m=5","progress":50,"progressMax":100})");
  EXPECT_EQ(calls[2], R"(d2 {"success":true,"message":"添加应用结束。","appId":"a1","appName":"N","appPath":"/p"})");
  EXPECT_EQ(vlnative::OXBGetAllAddApps(), "[]");
  const std::vector<std::string> library = CallsOf(lib, "OXBAddApp 0 0 AppId=a1;AppName=N;AppPath=/p;AppVersion=1;Tag=");
  EXPECT_EQ(library.size(), 1u);
  vlnative::SetOXBJobClock({});
}

TEST_F(OXB, TwoAddJobsAtOnceAndAgainAfterTheEnd) {
  TRecorder::Clear();
  const fs::path lib = Install(plugin_ / "Oxbrindle" / "libOXBAppSafeguard.so");
  const fs::path go = vltest::TempDir() / "go2";
  oxbtest::SetEnvAnswers(lib, "OXBAddApp.wait=" + go.string() + "\n");
  EXPECT_TRUE(vlnative::OXBAddApp(R"({"appId":"a1"})", Recorder("p"), Recorder("d1")));
  EXPECT_TRUE(vlnative::OXBAddApp(R"({"appId":"a2"})", Recorder("p"), Recorder("d2")));
  EXPECT_EQ(vlnative::OXBGetAllAddApps(), R"(["a1","a2"])");
  vltest::WriteFile(go, "");
  std::vector<std::string> calls = WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls[0], R"(d1 {"success":true,"message":"添加应用结束。","appId":"a1","appName":"","appPath":""})");
  EXPECT_EQ(calls[1], R"(d2 {"success":true,"message":"添加应用结束。","appId":"a2","appName":"","appPath":""})");
  EXPECT_EQ(vlnative::OXBGetAllAddApps(), "[]");
  // After the end a start of the same id is a new job: the library is
  // called again.
  vlnative::IBackgroundWorker first = vlnative::DefaultWorkerList().FindByName("addapp:a1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(vltest::WaitUntil([&] { return first->GetDone(); }));
  const fs::path go3 = vltest::TempDir() / "go3";
  oxbtest::SetEnvAnswers(lib, "OXBAddApp.wait=" + go3.string() + "\n");
  EXPECT_TRUE(vlnative::OXBAddApp(R"({"appId":"a1"})", Recorder("p"), Recorder("d3")));
  // The new job is found behind the finished worker of the same name: a
  // start while it runs rebinds it.
  EXPECT_TRUE(vlnative::OXBAddApp(R"({"appId":"a1"})", Recorder("p"), Recorder("d4")));
  vltest::WriteFile(go3, "");
  calls = WaitForCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].rfind("d4 {\"success\":true", 0), 0u);
  EXPECT_EQ(CallsOf(lib, "OXBAddApp 0 0 AppId=a1;").size(), 2u);
  EXPECT_EQ(CallsOf(lib, "OXBAddApp 0 0 AppId=a2;").size(), 1u);
}

TEST_F(OXB, InstallAndRunJobsEndTexts) {
  TRecorder::Clear();
  const fs::path lib = Install(plugin_ / "Oxbrindle" / "libOXBAppSafeguard.so");
  oxbtest::SetEnvAnswers(lib, "OXBInstallApp.progress=Msg=i;Pos=5;Tag=%TAG%\n"
                              "OXBAppRuning=2\nOXBAppRuning.end.answer=ResultMsgStr=no disk;\n");
  EXPECT_TRUE(vlnative::OXBInstallApp("x1", Recorder("ip"), Recorder("id")));
  EXPECT_EQ(vlnative::OXBGetAllInstallApps(), R"(["x1"])");
  std::vector<std::string> calls = WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], R"(ip {"appID":"x1","message":"i","progress":5,"progressMax":100})");
  EXPECT_EQ(calls[1], R"(id {"success":true,"message":"添加应用结束。","appId":"x1"})");
  EXPECT_EQ(vlnative::OXBGetAllInstallApps(), "[]");

  EXPECT_TRUE(vlnative::OXBRunBsSoft("s1", R"({"cmdline":"-s 1;x"})", Recorder("rp"), Recorder("rd")));
  calls = WaitForCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], R"(rd {"success":false,"message":"运行办税软件失败:no disk","oxbSoftId":"s1"})");
  EXPECT_EQ(CallsOf(lib, "OXBAppRuning 0 SoftName=s1;RunExtParam=-s 1&lim%x;Tag=").size(), 1u);
  EXPECT_NE(TraceText().find("[TOXBMethods.DoRunBsSoft]no disk"), std::string::npos);
}

}  // namespace
