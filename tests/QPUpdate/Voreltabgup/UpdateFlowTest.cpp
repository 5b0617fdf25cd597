// The update flow of the upgrade window with its real partners: the
// scheduler over a real client registry, packages made by the 7zz and zip
// tools installed by the real install thread, the command window replying
// to a window of another process, copies of a client program stopped and
// started again, the update cache, the statistics and the end of the
// service. The window draws on the recording view.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "QPUpdate/Voreltabgup/doubles/ServiceDoubles.h"
#include "QPUpdate/Voreltabgup/f_ProcessMgr.h"
#include "QPUpdate/Voreltabgup/f_QPEnvUpgradeScheduler.h"
#include "QPUpdate/Voreltabgup/f_QPMessageMgr.h"
#include "QPUpdate/Voreltabgup/f_ServiceExit.h"
#include "QPUpdate/Voreltabgup/f_UpdateCheck.h"
#include "QPUpdate/Voreltabgup/f_UpdateForm.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "QPUpdate/common/f_UpdateGather.h"
#include "ServiceFolder.h"
#include "base/codecs/MD5.h"
#include "platform/DateTime.h"
#include "platform/FileOps.h"
#include "platform/IniFile.h"
#include "platform/MainThread.h"
#include "platform/NamedEvent.h"
#include "platform/Process.h"
#include "FakeUpgradeServer.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace voreltabgup;

constexpr const char* kRegId = "0123456789abcdef0123456789abcdef";
constexpr const char* kClientProgram = "VoreltabgupTestClient";

// The service's loop on the test's main thread: notices of the workers are
// run there while the loop is pumped.
class MainLoop : public IServiceLoop {
 public:
  void RunAfter(std::chrono::milliseconds, std::function<void()> task) override { later.push_back(std::move(task)); }
  void PumpEvents(std::chrono::milliseconds duration) override {
    const auto end = std::chrono::steady_clock::now() + duration;
    platform::RunMainLoop([end] { return std::chrono::steady_clock::now() >= end; }, 5ms);
  }
  void RunOnMainAndWait(std::function<void()> task) override {
    platform::RunOnMainThread([&] {
      if (beforeNotice) beforeNotice();
      task();
      if (afterNotice) afterNotice();
    });
  }
  void Quit() override { ++quits; }
  // Run on the main thread around each notice of a worker.
  std::function<void()> beforeNotice, afterNotice;
  platform::MessagePoster Poster() override { return platform::MainThreadPoster(); }
  std::vector<std::function<void()>> later;
  int quits = 0;
};

class CountingTask : public TPendingTask {
 public:
  int ExecuteTask() override {
    ++executed;
    return 0;
  }
  int executed = 0;
};

class ScriptedDialogs : public IDialogService {
 public:
  DialogResult ShowMessage(MessageKind, const std::string& text) override {
    shown.push_back(text);
    return answer;
  }
  void CloseOpenMessage() override {}
  std::vector<std::string> shown;
  DialogResult answer = DialogResult::Cancel;
};

void RunTool(const std::string& tool, const std::vector<std::string>& args, const fs::path& dir) {
  const platform::RunResult r = platform::RunAndWait({tool, args, dir, {}}, vltest::kHangBound);
  ASSERT_FALSE(r.error) << tool << ": " << r.error.message();
  ASSERT_EQ(r.exitCode, 0) << tool;
}

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A package of the given kind, made by the real tool, that replaces
// `bin/app.txt`, adds `data/new.txt` and replaces each of `replaced` (path
// in the client folder -> new bytes).
void MakePackage(const std::string& kind, const fs::path& package,
                 const std::map<std::string, std::string>& replaced = {}) {
  const fs::path staging = package.string() + ".staging";
  fs::remove_all(staging);
  std::string entries =
      "<UPDATE_FILE_MXXX><XH>1</XH><SOURCEFILE>bin\\app.txt</SOURCEFILE><NEWFILE>bin\\app.txt</NEWFILE>"
      "<ACTION>Replace</ACTION><UPDATEBZ>0</UPDATEBZ></UPDATE_FILE_MXXX>"
      "<UPDATE_FILE_MXXX><XH>2</XH><SOURCEFILE>data\\new.txt</SOURCEFILE><NEWFILE>data/new.txt</NEWFILE>"
      "<ACTION>add</ACTION><UPDATEBZ>0</UPDATEBZ></UPDATE_FILE_MXXX>";
  int number = 2;
  for (const auto& [name, bytes] : replaced) {
    entries += "<UPDATE_FILE_MXXX><XH>" + std::to_string(++number) + "</XH><SOURCEFILE>" + name +
               "</SOURCEFILE><NEWFILE>" + name + "</NEWFILE><ACTION>Replace</ACTION><UPDATEBZ>0</UPDATEBZ>"
               "</UPDATE_FILE_MXXX>";
    vltest::WriteFile(staging / name, bytes);
  }
  vltest::WriteFile(staging / "update.xml",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UPDATE><UPDATE_FILE_BTXX><NSRSBH>91440000</NSRSBH>"
                    "<OLDVERSION>V1.0.001</OLDVERSION><NEWVERSION>V1.0.002</NEWVERSION><FILECOUNT>" +
                        std::to_string(number) + "</FILECOUNT></UPDATE_FILE_BTXX>" + entries + "</UPDATE>\n");
  vltest::WriteFile(staging / "bin" / "app.txt", "new app");
  vltest::WriteFile(staging / "data" / "new.txt", std::string(200000, 'n'));
  fs::create_directories(package.parent_path());
  fs::remove(package);
  if (kind == "7z")
    RunTool("7zz", {"a", "-bd", "-bso0", "-bsp0", "-y", package.string(), "."}, staging);
  else
    RunTool("zip", {"-r", "-q", "-y", package.string(), "."}, staging);
  fs::remove_all(staging);
}

std::string Md5Of(const fs::path& file) {
  std::string digest;
  codecs::Md5OfFile(file, digest);
  return codecs::Md5Hex(digest, codecs::HexCase::Upper);
}

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    qpupdate::ConfigureUpgradeLog(vltest::TempDir() / "log", "Voreltabgup", true);
    host = vltest::TempDir() / "host";
    client = vltest::TempDir() / "client";
    packages = qpupdate::PackageFolder(kRegId);
    fs::create_directories(host);
    fs::create_directories(client / "bin");
    fs::create_directories(packages);
    vltest::WriteFile(client / "bin" / "app.txt", "old app");
    vltest::WriteFile(client / "client.ini", "[INFO]\r\nPRODUCTINFO=P1=V01.0.001\r\nFUNCPARAMS=\r\nNSRSBH=91440000\r\n");
    // The statistics file of the service's folder.
    qpupdate::ResetUpdateGather(host.string() + "/");
    qpupdate::GetUpdateGatherFailed().SetUrl("");
  }

  void TearDown() override {
    for (const fs::path& program : programs)
      for (const auto& p : platform::FindProcessesByName(program.filename().string()))
        if (p.exePath == program) platform::EndProcess(p.pid, program, 2000ms);
    scheduler.reset();
    messages.reset();
    form.reset();
    registry.reset();
    qpupdate::ResetUpdateGather();
    qpupdate::ResetUpgradeLog();
  }

  // The registry with P1 at `status` over `package`, and the whole service
  // around it.
  void Service(int status, const fs::path& package, const std::string& md5, const std::string& exe = "client") {
    scheduler.reset();
    messages.reset();
    form.reset();
    check.reset();
    registry.reset();
    serviceExit = std::make_unique<TServiceExit>([this] { loop.Quit(); });
    loop.quits = 0;
    reports.clear();
    trackingAsked = 0;
    startups = 0;
    vltest::WriteFile(host / "QPUpdate.ini",
                      "[ClientInfo]\r\n" + std::string(kRegId) + "=path=" + client.string() + "/;exeLst=" + exe +
                          ";libPath=" + (client / "client.ini").string() +
                          ";regTime=2026-01-02 03:04:05;autoUpdate=1;autoInstall=1;ShowUpdateUI=1;ProductName=Demo;"
                          "\r\n[UpgradeStatus_" + kRegId + "]\r\nP1=curVer=V01.0.001;upgradeVer=V01.0.002;path=" +
                          package.string() + ";status=" + std::to_string(status) + ";md5=" + md5 + ";\r\n");
    registry = std::make_unique<qpupdate::TQPEnvUpgradeRegMgr>(host / "QPUpdate.ini");
    ASSERT_TRUE(registry->Initialize());
    check = std::make_unique<TUpdateCheck>(cache, *registry,
                                           [this](const std::string&, const std::string&, const std::string&,
                                                  const std::string&, const std::string&) -> std::optional<int> {
                                             ++requests;
                                             return std::nullopt;
                                           });
    form = std::make_unique<TfrmUpdate>(view, [this] { return messages && messages->ShowUI(); });
    TMessageMgrParts mgr;
    mgr.loop = &loop;
    mgr.task = &task;
    mgr.upgradeWindow = form.get();
    mgr.dialogs = &dialogs;
    mgr.processes = &processes;
    mgr.serviceExit = serviceExit.get();
    mgr.programFolder = client.string() + "/";
    mgr.entryPrograms = [exe](const std::string&) { return std::vector<std::string>{exe}; };
    messages = std::make_unique<TQPMessageMgr>(std::move(mgr));

    TUpdateFormParts parts;
    parts.messages = messages.get();
    parts.processes = &processes;
    parts.serviceExit = serviceExit.get();
    parts.check = check.get();
    parts.registry = registry.get();
    parts.cache = &cache;
    parts.loop = &loop;
    parts.programFolder = host.string() + "/";
    parts.trackingFinished = [this] { return ++trackingAsked >= 3; };
    parts.gatherSender = [this](const std::string&, const std::string&, const std::string& tag, std::string&,
                                const std::string& json) { reports.emplace_back(tag, json); };
    parts.runStartups = [this] { ++startups; };
    form->SetParts(std::move(parts));

    scheduler = std::make_unique<TQPEnvUpgradeScheduler>(*registry, &loop);
    form->Attach(*scheduler);
    ASSERT_TRUE(scheduler->Initialize(""));
  }

  // A cache entry of the registration with P1 and P2.
  // This process unregisters with AUTOEXIT=1, as a client that ends does.
  void UnregisterWithAutoExit() {
    platform::WindowMessage m;
    m.message = platform::WM_COPYDATA;
    m.dwData = WM_UNREGISTERCLIENT;
    m.data = "PROCESSID=" + std::to_string(platform::CurrentProcessId()) + ";AUTOEXIT=1;" + std::string(1, '\0');
    messages->WndProc(m);
  }

  void CacheWithProducts() {
    qpupdate::TRegInfo info;
    info.regId = kRegId;
    info.needRequest = "1";
    info.lastUpdateTime = platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now());
    for (const char* code : {"P1", "P2"})
      info.ProductByCode(code).urlInfos.push_back(
          qpupdate::TUrlInfo{std::string("http://127.0.0.1/") + code, "V01.0.001", "V01.0.002", "10",
                             "0123456789abcdef0123456789abcdef", "0", "0"});
    ASSERT_TRUE(qpupdate::TUpdateCacheMgr(qpupdate::UpdateCacheFile()).StoreRegInfo(info));
  }

  std::vector<std::string> CachedProducts() {
    qpupdate::TUpdateCacheMgr reader(qpupdate::UpdateCacheFile());
    std::vector<std::string> codes;
    if (!reader.LoadFromFile()) return codes;
    if (const qpupdate::TRegInfo* info = reader.FindRegInfo(kRegId))
      for (const auto& product : info->productInfos) codes.push_back(product.code);
    return codes;
  }

  std::string StatusLine(const std::string& key) const {
    const std::string line =
        platform::ini::ReadString(host / "QPUpdate.ini", std::string("UpgradeStatus_") + kRegId, "P1", "");
    return qpupdate::GetParamValueTrimmed(line, key);
  }

  // A window of another process recording the replies in `file`.
  platform::WindowHandle Receiver(vltest::Child& child, const fs::path& file) {
    child = vltest::SpawnChild("receiver", {file.string()});
    platform::WindowHandle handle = 0;
    EXPECT_TRUE(
        vltest::WaitUntil([&] { return (handle = platform::FindProcessWindow("TestReplyWindow", child.pid())) != 0; }));
    return handle;
  }

  fs::path PlaceClient() {
    if (programs.empty()) programs.push_back(vltest::PlaceProgram(client, kClientProgram));
    return programs.back();
  }

  platform::ChildProcess StartClient(const fs::path& program, std::vector<std::string> args) {
    std::error_code error;
    platform::ChildProcess child = platform::ChildProcess::Start({program, std::move(args), {}, {}}, error);
    EXPECT_TRUE(child.valid()) << error.message();
    EXPECT_TRUE(vltest::WaitUntil([&] { return fs::exists(client / ("started-" + std::to_string(child.pid()))); }));
    return child;
  }

  std::multiset<std::vector<std::string>> RunningArgs(const fs::path& program) {
    std::multiset<std::vector<std::string>> all;
    for (const auto& p : platform::FindProcessesByName(program.filename().string())) {
      if (p.exePath != program) continue;
      std::vector<std::string> args = platform::ProcessCommandLine(p.pid);
      if (!args.empty()) args.erase(args.begin());
      all.insert(args);
    }
    return all;
  }

  bool HasReport(const char* tag) const {
    return std::any_of(reports.begin(), reports.end(), [tag](const auto& r) { return r.first == tag; });
  }

  fs::path host, client, packages;
  std::vector<fs::path> programs;
  MainLoop loop;
  CountingTask task;
  ScriptedDialogs dialogs;
  TProcessMgr processes;
  std::unique_ptr<TServiceExit> serviceExit;
  qpupdate::TUpdateCacheMgr cache{qpupdate::UpdateCacheFile()};
  TRecordingUpdateView view;
  std::unique_ptr<qpupdate::TQPEnvUpgradeRegMgr> registry;
  std::unique_ptr<TUpdateCheck> check;
  std::unique_ptr<TfrmUpdate> form;
  std::unique_ptr<TQPMessageMgr> messages;
  std::unique_ptr<TQPEnvUpgradeScheduler> scheduler;
  int requests = 0;
  int trackingAsked = 0;
  int startups = 0;
  std::vector<std::pair<std::string, std::string>> reports;
};

// A background run over a downloaded package: the install thread's notices
// reach the window on the main thread, the client window gets 3025 and
// 3026, the queue goes 2 -> 3 -> 0 with the version raised, the product
// leaves the cache, the statistics go out, CanCloseClientProcess is set and
// the service ends once, after the run.
TEST_F(UpdateFlow, BackgroundInstallRunEndsTheService) {
  for (const std::string kind : {"7z", "zip"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(client / "data");
    vltest::WriteFile(client / "bin" / "app.txt", "old app");
    CacheWithProducts();
    const fs::path package = packages / ("P1_V01.0.001_V01.0.002_0." + kind);
    MakePackage(kind, package);
    Service(2, package, Md5Of(package));
    vltest::Child receiver;
    const fs::path replies = vltest::TempDir() / ("replies-" + kind);
    messages->SetClientMsgHandle(Receiver(receiver, replies));
    auto canClose = platform::NamedEvent::Create(kCanCloseClientEventName, platform::EventReset::Manual, false);

    EXPECT_TRUE(scheduler->Work(nullptr, true));

    EXPECT_EQ(vltest::ReadFile(client / "bin" / "app.txt"), "new app");
    EXPECT_EQ(vltest::ReadFile(client / "data" / "new.txt"), std::string(200000, 'n'));
    const std::string record =
        "update_P1_0_" + platform::FormatDateTime("yyyymmdd", platform::Now()) + "_V1.0.001_V1.0.002.xml";
    EXPECT_TRUE(fs::exists(client / record));
    EXPECT_EQ(StatusLine("status"), "0");
    EXPECT_EQ(StatusLine("curVer"), "V01.0.002");
    EXPECT_EQ(CachedProducts(), std::vector<std::string>{"P2"}) << "only the installed product leaves the cache";
    EXPECT_EQ(startups, 1);
    EXPECT_TRUE(form->Finished());
    EXPECT_EQ(loop.quits, 1);
    EXPECT_TRUE(canClose->Wait(0ms));
    EXPECT_TRUE(HasReport(qpupdate::kStatisticsTag));
    EXPECT_EQ(trackingAsked, 3) << "the end waits for the tracking library";
    EXPECT_EQ(platform::ini::ReadString(host / qpupdate::kUpdateGatherFile, "updateinfo", "installResult", ""), "0");
    EXPECT_FALSE(view.Visible) << "a background run shows nothing";
    EXPECT_EQ(view.CountText, "正在安装升级包...");
    EXPECT_EQ(view.CurProgText, "安装进度 100%");
    ASSERT_TRUE(vltest::WaitUntil([&] { return vltest::ReadFile(replies).find("3026") != std::string::npos; }));
    EXPECT_EQ(vltest::ReadFile(replies), "3025:\\0\n3026:\\0\n");
    EXPECT_TRUE(dialogs.shown.empty());
  }
}

// A package whose MD5 differs: the check inside the pass reports failure 14
// to the window while the pass holds the scheduler's lock; the entry goes
// back to 0, the package is deleted, the failure text shows and the service
// stays until the user cancels.
TEST_F(UpdateFlow, PackageWhoseMd5DiffersShowsTheFailureAndKeepsTheService) {
  const fs::path package = packages / "P1_V01.0.001_V01.0.002_0.7z";
  MakePackage("7z", package);
  Service(2, package, "00000000000000000000000000000000");

  EXPECT_TRUE(scheduler->Work(nullptr, true));
  EXPECT_EQ(StatusLine("status"), "0");
  EXPECT_FALSE(fs::exists(package));
  EXPECT_EQ(view.StatusText, "安装失败\r\n请联系软件开发商。");
  EXPECT_TRUE(view.CancelVisible);
  EXPECT_FALSE(form->Finished());
  EXPECT_EQ(loop.quits, 0);
  EXPECT_EQ(vltest::ReadFile(client / "bin" / "app.txt"), "old app");

  // Cancel ends the run and the service.
  form->FinishUpdate(true);
  EXPECT_EQ(loop.quits, 1);
}

// The same failure while the client program runs: the notice comes before
// any install run started, so the window stops no program (nothing would
// start it again) and the run stays a background one.
TEST_F(UpdateFlow, AFailureBeforeAnyInstallRunStopsNoClientProgram) {
  const fs::path program = PlaceClient();
  platform::ChildProcess copy = StartClient(program, {"kept"});
  const fs::path package = packages / "P1_V01.0.001_V01.0.002_0.7z";
  MakePackage("7z", package);
  Service(2, package, "00000000000000000000000000000000", kClientProgram);

  EXPECT_TRUE(scheduler->Work(nullptr, true));
  EXPECT_EQ(StatusLine("status"), "0");
  EXPECT_EQ(view.StatusText, "安装失败\r\n请联系软件开发商。");
  EXPECT_FALSE(form->Foreground());
  EXPECT_FALSE(copy.Wait(1s).has_value()) << "the client program was stopped";
}

// Each run ends in its own FinishUpdate: a second run of the flow, after a
// first one whose end has not ended the process yet, restarts, reports and
// sets CanCloseClientProcess again.
TEST_F(UpdateFlow, EachRunEndsInItsOwnFinishUpdate) {
  Service(0, "", "");
  auto canClose = platform::NamedEvent::Create(kCanCloseClientEventName, platform::EventReset::Manual, false);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    canClose->Reset();
    ASSERT_TRUE(scheduler->Initialize(""));
    EXPECT_TRUE(scheduler->Work(nullptr, true));
    EXPECT_TRUE(form->Finished());
    EXPECT_TRUE(canClose->Wait(0ms)) << "the run did not reach FinishUpdate";
  }
  EXPECT_EQ(loop.quits, 1) << "the loop is asked to end once";
}

// An entry at 2 that names no package file: nothing could be installed and
// the window would answer "nothing to install" for ever; the entry goes
// back to 0 and the run ends with the installation failure shown.
TEST_F(UpdateFlow, EntryWithoutPackageFilesEndsThePass) {
  Service(2, "", "");
  EXPECT_TRUE(scheduler->Work(nullptr, true));
  EXPECT_EQ(StatusLine("status"), "0");
  EXPECT_EQ(view.StatusText, "安装失败\r\n请联系软件开发商。");
  EXPECT_LE(scheduler->Passes(), 3);
}

// A foreground run while two copies of the client program run from the
// client folder: both are stopped before their files are replaced and
// started again afterwards with their argument vectors.
TEST_F(UpdateFlow, ForegroundInstallStopsAndRestartsTheClientPrograms) {
  const fs::path program = PlaceClient();
  platform::ChildProcess first = StartClient(program, {"--mode", "a b"});
  platform::ChildProcess second = StartClient(program, {"second"});
  const auto before = RunningArgs(program);
  ASSERT_EQ(before.size(), 2u);
  const fs::path package = packages / "P1_V01.0.001_V01.0.002_0.zip";
  MakePackage("zip", package);
  Service(2, package, Md5Of(package), kClientProgram);
  vltest::Child receiver;
  const fs::path replies = vltest::TempDir() / "replies";
  messages->SetClientMsgHandle(Receiver(receiver, replies));
  form->SetForeground(true);
  form->SetAutoInstall(true);
  EXPECT_TRUE(view.Visible);

  EXPECT_TRUE(scheduler->Work(nullptr, true));

  EXPECT_EQ(vltest::ReadFile(client / "bin" / "app.txt"), "new app");
  EXPECT_EQ(StatusLine("status"), "0");
  EXPECT_TRUE(first.Wait(vltest::kHangBound).has_value()) << "the first copy was stopped";
  EXPECT_TRUE(second.Wait(vltest::kHangBound).has_value()) << "the second copy was stopped";
  EXPECT_TRUE(vltest::WaitUntil([&] { return RunningArgs(program) == before; }))
      << "both copies run again with their arguments";
  EXPECT_FALSE(view.Visible) << "the window closes at the end";
  EXPECT_EQ(loop.quits, 1);
  ASSERT_TRUE(vltest::WaitUntil([&] { return vltest::ReadFile(replies).find("3026") != std::string::npos; }));
  EXPECT_EQ(vltest::ReadFile(replies), "3025:\\0\n3026:\\0\n");
}

// A failed download of a background run: the failure report goes out; with
// a client program running, its window gets 3024 with the version list;
// without one, nothing is shown or sent. Either way the service ends.
TEST_F(UpdateFlow, BackgroundDownloadFailureReportsAndEnds) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "client running" : "no client running");
    CacheWithProducts();
    const fs::path program = PlaceClient();
    platform::ChildProcess copy;
    if (running) copy = StartClient(program, {"x"});
    Service(1, packages / "P1.dat", "", kClientProgram);
    vltest::Child receiver;
    const fs::path replies = vltest::TempDir() / (running ? "replies-running" : "replies-idle");
    messages->SetClientMsgHandle(Receiver(receiver, replies));
    TQPEnvClientState& state = scheduler->States().For(registry->Client(0));
    TSQInfo& info = state.DownloadManager().SQInfos().Add(kRegId, "P1");
    info.AddPackage("http://127.0.0.1/a.7z", "", "10", "V01.0.001", "V01.0.002");
    info.AddPackage("http://127.0.0.1/b.7z", "", "10", "V01.0.002", "V01.0.003");

    TDownloadRec record;
    record.Client = &state;
    record.SQInfo = &info;
    record.Step = dsError;
    record.Message = "connection refused";
    form->DoDownloadNotify(record);

    EXPECT_EQ(form->ProgInfo().errCode, peDownload);
    EXPECT_EQ(view.StatusText, "下载失败，请检查网络连接后重试。\r\n如果问题仍然存在，请联系软件开发商。");
    EXPECT_TRUE(form->Finished());
    EXPECT_EQ(loop.quits, 1);
    EXPECT_FALSE(view.Visible);
    EXPECT_TRUE(dialogs.shown.empty());
    ASSERT_TRUE(HasReport(qpupdate::kFailureTag));
    const qpupdate::TReportItems items = qpupdate::GetUpdateGatherFailed().LastItems();
    const std::map<std::string, std::string> fields(items.begin(), items.end());
    EXPECT_EQ(fields.at("product"), "P1=V01.0.001");
    EXPECT_EQ(fields.at("url"), "http://127.0.0.1/a.7z,http://127.0.0.1/b.7z");
    EXPECT_EQ(fields.at("errorInfo"), "connection refused");
    EXPECT_EQ(fields.at("nsrsbh"), "91440000");
    if (running) {
      ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(replies); }));
      EXPECT_EQ(vltest::ReadFile(replies), "3024:" + check->BuildFailedVersionList(registry->Client(0)) + "\\0\n");
      EXPECT_NE(vltest::ReadFile(replies).find("version=P1"), std::string::npos);
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(fs::exists(replies)) << "nothing is sent";
    }
    // A second failure notice of the run changes nothing.
    const std::string text = view.StatusText;
    form->DoDownloadNotify(record);
    EXPECT_EQ(view.StatusText, text);
    EXPECT_EQ(loop.quits, 1);
    qpupdate::GetUpdateGatherFailed().SetUrl("");
    if (copy.valid()) {
      copy.Kill();
      copy.Wait(vltest::kHangBound);
    }
  }
}

// The end of a background download while a client program runs puts the
// save-work prompt up: OK installs at once in the foreground; a refusal
// stops prompts until the client registers again (1229).
TEST_F(UpdateFlow, SaveWorkPromptAfterABackgroundDownload) {
  const fs::path program = PlaceClient();
  platform::ChildProcess copy = StartClient(program, {"y"});
  for (const DialogResult answer : {DialogResult::Cancel, DialogResult::Ok}) {
    SCOPED_TRACE(answer == DialogResult::Ok ? "OK" : "refused");
    dialogs.shown.clear();
    dialogs.answer = answer;
    task.executed = 0;
    Service(1, packages / "P1.dat", "", kClientProgram);
    form->ResetProgress();
    TQPEnvClientState& state = scheduler->States().For(registry->Client(0));
    state.DownloadManager().SQInfos().Add(kRegId, "P1").AddPackage("http://127.0.0.1/a.7z", "", "10", "V01.0.001",
                                                                    "V01.0.002");
    TDownloadRec record;
    record.Client = &state;
    record.Step = dsEnd;
    record.Downloaded = true;
    record.FileTotal = 10;
    record.TotalSize = 2048;
    record.Elapsed = 2;
    form->DoDownloadNotify(record);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_NE(dialogs.shown[0].find("Demo"), std::string::npos) << dialogs.shown[0];
    if (answer == DialogResult::Ok) {
      // Confirmed: the run became a foreground one and the install follows.
      EXPECT_EQ(view.CurProgText, "下载进度 100% ");
      EXPECT_EQ(task.executed, 1) << "OK installs at once";
      EXPECT_TRUE(form->Foreground());
      EXPECT_TRUE(copy.Wait(vltest::kHangBound).has_value()) << "the client program was stopped for the install";
      continue;
    }
    EXPECT_EQ(view.CurProgText, "安装进度 100%") << "no install follows in a background run";
    EXPECT_EQ(task.executed, 0);
    EXPECT_TRUE(messages->PromptDeclined());
    form->ResetProgress();
    form->DoDownloadNotify(record);
    EXPECT_EQ(dialogs.shown.size(), 1u) << "no second prompt after a refusal";
    platform::WindowMessage m;
    m.message = platform::WM_COPYDATA;
    m.dwData = WM_REGISTERCLIENT;
    m.data = "PROCESSID=" + std::to_string(copy.pid()) + ";" + std::string(1, '\0');
    messages->WndProc(m);
    form->ResetProgress();
    form->DoDownloadNotify(record);
    EXPECT_EQ(dialogs.shown.size(), 2u) << "1229 allows the prompt again";
  }
}

// 1230 with AUTOEXIT=1 while an install runs: the service ends only after
// the install's end notice, with the install folder whole.
TEST_F(UpdateFlow, AutoExitDuringAnInstallEndsAfterTheRun) {
  const fs::path package = packages / "P1_V01.0.001_V01.0.002_0.7z";
  MakePackage("7z", package);
  Service(2, package, Md5Of(package));
  TQPEnvClientState& state = scheduler->States().For(registry->Client(0));
  // The client unregisters as the first notice of the install arrives; each
  // notice notes whether the service ended while it was handled.
  int notices = 0;
  int endedInNotice = 0;
  std::string appWhenEnded;
  loop.beforeNotice = [&] {
    if (++notices != 1) return;
    UnregisterWithAutoExit();
  };
  loop.afterNotice = [&] {
    if (loop.quits == 1 && endedInNotice == 0) {
      endedInNotice = notices;
      appWhenEnded = vltest::ReadFile(client / "bin" / "app.txt");
    }
  };
  TSchedulerEvents events;
  events.OnStartInstall = [&](TQPEnvClientState& s) { return form->DoStartInstallNotify(s); };
  scheduler->SetEvents(events);
  ASSERT_TRUE(scheduler->DoStartInstall(state));
  EXPECT_EQ(StatusLine("status"), "3");

  ASSERT_TRUE(vltest::WaitUntil([&] {
    loop.PumpEvents(5ms);
    return !state.Installer().Installing() && loop.quits > 0;
  }));
  EXPECT_TRUE(serviceExit->EndRequested());
  EXPECT_GT(notices, 2);
  EXPECT_EQ(endedInNotice, notices) << "the service ended in the install's end notice, not before";
  EXPECT_EQ(appWhenEnded, "new app");
  EXPECT_EQ(loop.quits, 1);
  EXPECT_EQ(vltest::ReadFile(client / "data" / "new.txt"), std::string(200000, 'n'));
  EXPECT_EQ(StatusLine("status"), "0");
}

// The same run in a process that ends as the program does: the loop's quit
// is followed, once the notice's handler has returned, by std::_Exit. The
// child writes its service folder into args[0] first.
class ExitingFlow : public UpdateFlow {
 public:
  void TestBody() override {}
  int Run(const fs::path& hostFile) {
    SetUp();
    vltest::WriteFile(hostFile, host.string());
    const fs::path package = packages / "P1_V01.0.001_V01.0.002_0.7z";
    MakePackage("7z", package);
    Service(2, package, Md5Of(package));
    TQPEnvClientState& state = scheduler->States().For(registry->Client(0));
    int notices = 0;
    loop.beforeNotice = [&] {
      if (++notices != 1) return;
      UnregisterWithAutoExit();
    };
    loop.afterNotice = [&] {
      if (loop.quits > 0) std::_Exit(255);
    };
    TSchedulerEvents events;
    events.OnStartInstall = [&](TQPEnvClientState& s) { return form->DoStartInstallNotify(s); };
    scheduler->SetEvents(events);
    if (!scheduler->DoStartInstall(state)) return 2;
    vltest::WaitUntil([&] {
      loop.PumpEvents(5ms);
      return loop.quits > 0;
    });
    return 3;  // the run ended without ending the process
  }
};

VLTEST_CHILD_MAIN(exiting_flow) {
  ExitingFlow flow;
  return flow.Run(args.at(0));
}

// The client unregisters with automatic exit during an install; the
// process ends as soon as the window has handled the run's end. By then
// QPUpdate.ini records the new version with status 0, every time.
TEST(UpdateFlowExit, AutoExitDuringAnInstallRecordsTheVersionBeforeTheProcessEnds) {
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    const fs::path hostFile = vltest::TempDir() / ("exiting-host-" + std::to_string(run));
    vltest::Child child = vltest::SpawnChild("exiting_flow", {hostFile.string()});
    EXPECT_EQ(child.Wait(), 255);
    const fs::path host = vltest::ReadFile(hostFile);
    const std::string line =
        platform::ini::ReadString(host / "QPUpdate.ini", std::string("UpgradeStatus_") + kRegId, "P1", "");
    EXPECT_EQ(qpupdate::GetParamValueTrimmed(line, "status"), "0") << line;
    EXPECT_EQ(qpupdate::GetParamValueTrimmed(line, "curVer"), "V01.0.002") << line;
    EXPECT_EQ(vltest::ReadFile(host.parent_path() / "client" / "bin" / "app.txt"), "new app");
  }
}

// ---- The update road with the real programs --------------------------------

// A client folder of the update road: the upgrade library, its driver, the
// real service and the recording usage-tracking library, with the upgrade
// log on. A service left running by a failure is ended with the test.
class RoadHost {
 public:
  explicit RoadHost(fs::path dir) : dir_(std::move(dir)) {
    qpupdate::ConfigureUpgradeLog(vltest::TempDir() / "log", "road", true);
    fs::create_directories(vltest::DriveDir() / "Vorelta" / "QPEnvUpdate");
    vltest::WriteFile(qpupdate::QPConfigPath(), "[system]\r\ndebugswitch=1\r\n");
    fs::create_directories(dir_ / "bin");
    for (const char* program : {"QPGrantDriver", "Voreltabgup"}) vltest::PlaceProgram(dir_, program);
    fs::copy_file(vltest::BinDir() / "libQPGrant.so", dir_ / "libQPGrant.so");
    fs::copy_file(vltest::BinDir() / "libQPEnvUpdateSDKRecorder.so", dir_ / "libQPEnvUpdateSDK.so");
  }
  ~RoadHost() {
    platform::ProcessId pid = 0;
    if (qpupdate::FindProcessByPath(dir_ / "Voreltabgup", pid)) platform::EndProcess(pid, dir_ / "Voreltabgup", 2000ms);
  }
  RoadHost(const RoadHost&) = delete;
  RoadHost& operator=(const RoadHost&) = delete;
  const fs::path& dir() const { return dir_; }
  // Runs the client: the driver runs script.txt of the folder, its output
  // goes to out.txt.
  platform::RunResult RunClient(const std::vector<std::string>& env = {}) const {
    platform::Command command;
    command.env = env;
    command.program = dir_ / "QPGrantDriver";
    command.args = {(dir_ / "libQPGrant.so").string(), (dir_ / "script.txt").string(), (dir_ / "out.txt").string()};
    command.workingDir = dir_;
    return platform::RunAndWait(command, vltest::kHangBound);
  }
  // The id of the registration the folder holds (one) and the upgrade
  // status line of its product `code`.
  std::string RegId() const {
    const auto ids = platform::IniFile(dir_ / "QPUpdate.ini").ReadSection("ClientInfo");
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? std::string() : ids[0];
  }
  std::string ProductLine(const std::string& code) const {
    return platform::IniFile(dir_ / "QPUpdate.ini").ReadString("UpgradeStatus_" + RegId(), code, "");
  }

 private:
  fs::path dir_;
};

// The upgrade server's answer that offers product 1001 from V01.0.001 to
// V01.0.002: the package `bytes`, served at `path` by the server on `port`.
fakeupgrade::ReplyDocument OfferOfV2(int port, const std::string& path, const std::string& bytes) {
  fakeupgrade::PackageItem item;
  item.updateUrl = "http://127.0.0.1:" + std::to_string(port) + path;
  item.startVersion = "V01.0.001";
  item.endVersion = "V01.0.002";
  item.bytes = bytes;
  fakeupgrade::ReplyDocument document;
  document.items = fakeupgrade::PackageItemXml(item);
  document.mapItems = "<I KEY=\"BGU_PROPERTIES\">interval=60</I>";
  return document;
}

// A client folder holds the upgrade library, its driver, the real service
// and a client whose request information is the ini form; the fake upgrade
// server on 127.0.0.1 offers one package made by 7zz. The driver registers
// the client and asks for an update; the library hands over to the service,
// which downloads and installs the package and ends.
TEST(UpdateRoad, LibraryHandsOverAndTheServiceInstalls) {
  std::error_code ec;
  const RoadHost road(vltest::TempDir() / "host");
  const fs::path& host = road.dir();
  vltest::WriteFile(host / "bin" / "app.txt", "old app");
  vltest::WriteFile(host / "client.ini", "[INFO]\r\nPRODUCTINFO=1001=V01.0.001\r\nNSRSBH=9132\r\nFUNCPARAMS=\r\n");

  // The update raises the client's version and changes what the client
  // does when it is started again: it only logs in and out.
  const fs::path package = vltest::TempDir() / "offer" / "p.7z";
  MakePackage("7z", package,
              {{"client.ini", "[INFO]\r\nPRODUCTINFO=1001=V01.0.002\r\nNSRSBH=9132\r\nFUNCPARAMS=\r\n"},
               {"script.txt", "init\t\nfinal\n"}});
  fakeupgrade::FakeUpgradeServer server;
  const int port = server.Start();
  server.AddFile("/p/p.7z", vltest::ReadFile(package));
  server.SetReply(fakeupgrade::BodyReply(OfferOfV2(port, "/p/p.7z", vltest::ReadFile(package))));
  vltest::WriteFile(host / "MainCommunication.ncc", fakeupgrade::CommunicationFileXml(port));

  // The client's entry program is not running: nothing is stopped.
  const std::string hostText = host.string() + "/";
  vltest::WriteFile(host / "script.txt",
                    "init\t\n"
                    "regbg\t" + hostText + "\tclient-app\t" + (host / "client.ini").string() + "\t\n"
                    "online\t9132\t1001=V01.0.001\tclient-app\tSWJG_DM=13201;ShowUpdateUI=0;mainProductID=1001;\n"
                    "final\n");
  auto canClose = platform::NamedEvent::Create(kCanCloseClientEventName, platform::EventReset::Manual, false);
  const auto result = road.RunClient();
  ASSERT_FALSE(result.timedOut);
  // The update asked for online runs in the foreground: the client is
  // stopped for the install (after its request was answered)...
  EXPECT_NE(result.exitCode, 0) << "the client was stopped for the install";
  // ...and started again with its arguments once the service is done: the
  // updated client logs in and out.
  ASSERT_TRUE(vltest::WaitUntil([&] { return vltest::ReadFile(host / "out.txt").find("final\t0") != std::string::npos; },
                                vltest::kHangBound))
      << vltest::ReadFile(host / "out.txt");
  const std::vector<std::string> out = Lines(host / "out.txt");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].rfind("init\t0", 0), 0u);
  EXPECT_EQ(out[1].rfind("regbg\t0", 0), 0u);
  EXPECT_EQ(out[2].rfind("init\t0", 0), 0u) << "the second start runs the updated script";

  // The service ends once the update is installed.
  ASSERT_TRUE(vltest::WaitUntil(
      [&] {
        platform::ProcessId pid = 0;
        return !qpupdate::FindProcessByPath(host / "Voreltabgup", pid);
      },
      vltest::kHangBound));
  std::string log;
  for (const auto& entry : fs::recursive_directory_iterator(host / "Log", ec)) log += vltest::ReadFile(entry.path());
  EXPECT_NE(log.find("退出 FinishUpdate. 关闭Voreltabgup.exe。"), std::string::npos) << log;
  EXPECT_NE(log.find("退出强制杀掉进程！"), std::string::npos);

  EXPECT_EQ(vltest::ReadFile(host / "bin" / "app.txt"), "new app");
  EXPECT_EQ(vltest::ReadFile(host / "data" / "new.txt"), std::string(200000, 'n'));
  const std::string record =
      "update_1001_0_" + platform::FormatDateTime("yyyymmdd", platform::Now()) + "_V1.0.001_V1.0.002.xml";
  EXPECT_TRUE(fs::exists(host / record));
  const std::string line = road.ProductLine("1001");
  EXPECT_EQ(qpupdate::GetParamValueTrimmed(line, "status"), "0") << line;
  EXPECT_EQ(qpupdate::GetParamValueTrimmed(line, "curVer"), "V01.0.002") << line;
  qpupdate::TUpdateCacheMgr cache(qpupdate::UpdateCacheFile());
  ASSERT_TRUE(cache.LoadFromFile());
  if (const qpupdate::TRegInfo* info = cache.FindRegInfo(road.RegId())) {
    for (const auto& product : info->productInfos) EXPECT_NE(product.code, "1001") << "the product left the cache";
  }
  EXPECT_EQ(platform::ini::ReadString(host / qpupdate::kUpdateGatherFile, "updateinfo", "installResult", ""), "0");
  EXPECT_NE(vltest::ReadFile(host / "track-record.txt").find(qpupdate::kStatisticsTag), std::string::npos);
  EXPECT_TRUE(canClose->Wait(0ms));
  EXPECT_EQ(server.FileRequests().empty(), false) << "the package came from the server";
  server.Stop();
  qpupdate::ResetUpgradeLog();
}


// A ZIP written by Python's zipfile.writestr from `files` (name -> bytes):
// its entries carry no execute bit, as a package made where files have
// none.
void MakeZipWithoutModes(const fs::path& package, const std::map<std::string, std::string>& files) {
  const fs::path staging = package.string() + ".staging";
  fs::remove_all(staging);
  for (const auto& [name, bytes] : files) vltest::WriteFile(staging / name, bytes);
  fs::create_directories(package.parent_path());
  fs::remove(package);
  RunTool("python3",
          {"-c",
           "import os, sys, zipfile\n"
           "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
           "for root, dirs, names in os.walk('.'):\n"
           "  for n in names:\n"
           "    p = os.path.join(root, n)[2:]\n"
           "    z.writestr(p, open(p, 'rb').read())\n"
           "z.close()\n",
           package.string()},
          staging);
  fs::remove_all(staging);
}

// The manifest of a package that takes product 1001 from `from` to `to` and
// replaces (or, named in `added`, adds) each file of `files`.
std::string RoadManifest(const std::string& from, const std::string& to, const std::map<std::string, std::string>& files,
                         const std::set<std::string>& added = {}) {
  std::string entries;
  int number = 0;
  for (const auto& [name, bytes] : files) {
    if (name == "update.xml") continue;
    entries += "<UPDATE_FILE_MXXX><XH>" + std::to_string(++number) + "</XH><SOURCEFILE>" + name +
               "</SOURCEFILE><NEWFILE>" + name + "</NEWFILE><ACTION>" + (added.count(name) ? "add" : "Replace") +
               "</ACTION><UPDATEBZ>0</UPDATEBZ></UPDATE_FILE_MXXX>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UPDATE><UPDATE_FILE_BTXX><NSRSBH>91440000</NSRSBH><OLDVERSION>" +
         from + "</OLDVERSION><NEWVERSION>" + to + "</NEWVERSION><FILECOUNT>" + std::to_string(number) +
         "</FILECOUNT></UPDATE_FILE_BTXX>" + entries + "</UPDATE>\n";
}

unsigned ModeOf(const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 07777; }

// Runs `program` and answers its exit code (-1 when it does not start).
int ExitCodeOf(const fs::path& program) {
  const platform::RunResult run = platform::RunAndWait({program, {}, program.parent_path(), {}}, vltest::kHangBound);
  return run.error || run.timedOut ? -1 : run.exitCode;
}

struct ModeRoadRow {
  const char* name;
  // The package delivers the new service program as VoreltabgupNew (its
  // entry without execute bit), which the library's next start-up puts in
  // place; otherwise the package replaces Voreltabgup itself.
  bool stagesTheService;
  // The service program lies in the folder without its execute bit (a copy
  // or an update cut off before its mode was set), so that only the
  // library's start can make it run.
  bool serviceNotRunnable = false;
};

class ModeRoad : public testing::TestWithParam<ModeRoadRow> {};

// As UpdateRoad.LibraryHandsOverAndTheServiceInstalls, with packages written
// by Python's zipfile, whose entries carry no execute bit, over a client
// folder holding programs (a script and a program file) and the service:
// the files installed over them keep their modes and run, and so does the
// service the package brought, which installs the next package on the next
// online upgrade.
TEST_P(ModeRoad, PackagesWithoutModesLeaveTheProgramsAndTheServiceRunnable) {
  const ModeRoadRow& row = GetParam();
  const RoadHost road(vltest::TempDir() / (std::string("modes-") + row.name));
  const fs::path& host = road.dir();
  const auto request = [](const std::string& version) {
    return "[INFO]\r\nPRODUCTINFO=1001=" + version + "\r\nNSRSBH=9132\r\nFUNCPARAMS=\r\n";
  };
  vltest::WriteFile(host / "client.ini", request("V01.0.001"));
  vltest::WriteFile(host / "client-app", "#!/bin/sh\nexit 41\n");
  fs::copy_file("/bin/true", host / "bin" / "tool");
  for (const char* program : {"client-app", "bin/tool"}) fs::permissions(host / program, fs::perms(0755));
  if (row.serviceNotRunnable) {
    // A copy of its own: the folder's program is a second name of the build's.
    fs::remove(host / "Voreltabgup");
    fs::copy_file(vltest::BinDir() / "Voreltabgup", host / "Voreltabgup");
    fs::permissions(host / "Voreltabgup", fs::perms(0644));
  }
  // The library lets the owner run a program without execute bit: the
  // owner's bit only, which the installed program takes on.
  const unsigned serviceMode = row.serviceNotRunnable ? 0744u : 0755u;
  const std::string service = vltest::ReadFile(vltest::BinDir() / "Voreltabgup") + "new service";
  const std::string newTool = vltest::ReadFile("/bin/true") + "new tool";

  // The client starts again after each install and only logs in and out.
  const std::string restart = "init\t\nfinal\n";
  std::map<std::string, std::string> first{{"client.ini", request("V01.0.002")},
                                           {"script.txt", restart},
                                           {"client-app", "#!/bin/sh\nexit 42\n"},
                                           {"bin/tool", newTool}};
  first[row.stagesTheService ? "VoreltabgupNew" : "Voreltabgup"] = service;
  first["update.xml"] = RoadManifest("V1.0.001", "V1.0.002", first, {"VoreltabgupNew"});
  std::map<std::string, std::string> second{{"client.ini", request("V01.0.003")}, {"script.txt", restart}};
  second["update.xml"] = RoadManifest("V1.0.002", "V1.0.003", second);
  fakeupgrade::FakeUpgradeServer server;
  const int port = server.Start();
  std::map<std::string, fakeupgrade::Reply> offers;
  for (const auto& [from, to, files] :
       {std::tuple{"V01.0.001", "V01.0.002", first}, std::tuple{"V01.0.002", "V01.0.003", second}}) {
    const fs::path package = vltest::TempDir() / "offer" / (std::string(from) + ".zip");
    MakeZipWithoutModes(package, files);
    const std::string path = "/p/" + package.filename().string();
    server.AddFile(path, vltest::ReadFile(package));
    fakeupgrade::PackageItem item;
    item.updateUrl = "http://127.0.0.1:" + std::to_string(port) + path;
    item.startVersion = from;
    item.endVersion = to;
    item.bytes = vltest::ReadFile(package);
    fakeupgrade::ReplyDocument document;
    document.items = fakeupgrade::PackageItemXml(item);
    document.mapItems = "<I KEY=\"BGU_PROPERTIES\">interval=60</I>";
    offers.emplace(from, fakeupgrade::BodyReply(document));
  }
  const fakeupgrade::Reply nothing = fakeupgrade::BodyReply(fakeupgrade::ReplyDocument{});
  server.SetReplyFunction([offers, nothing](const fakeupgrade::ReceivedRequest& received) {
    const std::string text = fakeupgrade::GbkToUtf8(received.document);
    for (const auto& [from, reply] : offers)
      if (text.find(from) != std::string::npos) return reply;
    return nothing;
  });
  vltest::WriteFile(host / "MainCommunication.ncc", fakeupgrade::CommunicationFileXml(port));

  // One run of the client: its script, then the service's install, the
  // client's start with the updated script and the service's end.
  const auto runClient = [&](const std::string& script, int finals) {
    vltest::WriteFile(host / "script.txt", script);
    ASSERT_FALSE(road.RunClient().timedOut);
    const auto finalsLogged = [&] {
      const std::vector<std::string> lines = Lines(host / "out.txt");
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("final\t0", 0) == 0; });
    };
    ASSERT_TRUE(vltest::WaitUntil([&] { return finalsLogged() == finals; }, vltest::kHangBound))
        << "the updated client's run\n" << vltest::ReadFile(host / "out.txt");
    ASSERT_TRUE(vltest::WaitUntil(
        [&] {
          platform::ProcessId pid = 0;
          return !qpupdate::FindProcessByPath(host / "Voreltabgup", pid);
        },
        vltest::kHangBound))
        << "the service's end";
  };
  const std::string online = "online\t9132\t1001=%s\tclient-app\tSWJG_DM=13201;ShowUpdateUI=0;mainProductID=1001;\n";
  const auto onlineFrom = [&](const std::string& version) {
    std::string line = online;
    line.replace(line.find("%s"), 2, version);
    return line;
  };
  runClient("init\t\nregbg\t" + host.string() + "/\tclient-app\t" + (host / "client.ini").string() + "\t\n" +
                onlineFrom("V01.0.001") + "final\n",
            1);
  if (HasFatalFailure()) return;
  EXPECT_EQ(vltest::ReadFile(host / "client.ini"), request("V01.0.002"));
  EXPECT_EQ(vltest::ReadFile(host / "client-app"), "#!/bin/sh\nexit 42\n");
  EXPECT_EQ(ModeOf(host / "client-app"), 0755u);
  EXPECT_EQ(ExitCodeOf(host / "client-app"), 42);
  EXPECT_EQ(vltest::ReadFile(host / "bin" / "tool"), newTool);
  EXPECT_EQ(ModeOf(host / "bin" / "tool"), 0755u);
  EXPECT_EQ(ExitCodeOf(host / "bin" / "tool"), 0);
  // A staged service program is put in place by the library's start-up in
  // the client's start after the install.
  EXPECT_EQ(vltest::ReadFile(host / "Voreltabgup"), service);
  EXPECT_EQ(ModeOf(host / "Voreltabgup"), serviceMode);
  EXPECT_FALSE(fs::exists(host / "VoreltabgupNew"));

  // The client's next online upgrade: the service the package brought
  // starts and installs the next package.
  runClient("init\t\n" + onlineFrom("V01.0.002") + "final\n", 2);
  if (HasFatalFailure()) return;
  EXPECT_EQ(vltest::ReadFile(host / "Voreltabgup"), service);
  EXPECT_EQ(ModeOf(host / "Voreltabgup"), serviceMode);
  EXPECT_FALSE(fs::exists(host / "VoreltabgupNew"));
  EXPECT_EQ(vltest::ReadFile(host / "client.ini"), request("V01.0.003"));
  const std::string line = road.ProductLine("1001");
  EXPECT_EQ(qpupdate::GetParamValueTrimmed(line, "status"), "0") << line;
  EXPECT_EQ(qpupdate::GetParamValueTrimmed(line, "curVer"), "V01.0.003") << line;
  server.Stop();
  qpupdate::ResetUpgradeLog();
}

INSTANTIATE_TEST_SUITE_P(UpdateRoad, ModeRoad,
                         testing::Values(ModeRoadRow{"ServiceReplaced", false}, ModeRoadRow{"ServiceStaged", true},
                                         ModeRoadRow{"ServiceNotRunnable", false, true}),
                         [](const testing::TestParamInfo<ModeRoadRow>& row) { return std::string(row.param.name); });

// ---- Kills and failures on the update road ---------------------------------

// A client folder on the update road with a package V1.0.001 -> V1.0.002
// offered by a fake upgrade server: written by Python's zipfile (no modes),
// it replaces client.ini, client-app, data.txt, the script the client runs
// when it is started again, the service program and the upgrade library.
class ServiceRoad {
 public:
  explicit ServiceRoad(const std::string& name) : road_(vltest::TempDir() / name) {
    const fs::path& host = road_.dir();
    vltest::WriteFile(host / "client.ini", Request("V01.0.001"));
    vltest::WriteFile(host / "client-app", "#!/bin/sh\nexit 41\n");
    fs::permissions(host / "client-app", fs::perms(0755));
    vltest::WriteFile(host / "data.txt", "old data");
    // A file of its own (the folder's program is a second name of the
    // build's), as an installed service program is.
    fs::remove(host / "Voreltabgup");
    fs::copy_file(vltest::BinDir() / "Voreltabgup", host / "Voreltabgup");
    v2_ = {{"client.ini", Request("V01.0.002")},
           {"client-app", "#!/bin/sh\nexit 42\n"},
           {"data.txt", "new data"},
           {"script.txt", "init\t\nfinal\n"},
           {"Voreltabgup", vltest::ReadFile(vltest::BinDir() / "Voreltabgup") + "new service"},
           {"libQPGrant.so", vltest::ReadFile(vltest::BinDir() / "libQPGrant.so") + "new library"}};
    std::map<std::string, std::string> files = v2_;
    files["update.xml"] = RoadManifest("V1.0.001", "V1.0.002", v2_);
    const fs::path package = vltest::TempDir() / (name + "-offer") / "v2.zip";
    MakeZipWithoutModes(package, files);
    const int port = server_.Start();
    server_.AddFile("/p/v2.zip", vltest::ReadFile(package));
    const fakeupgrade::Reply offer = fakeupgrade::BodyReply(OfferOfV2(port, "/p/v2.zip", vltest::ReadFile(package)));
    const fakeupgrade::Reply nothing = fakeupgrade::BodyReply(fakeupgrade::ReplyDocument{});
    server_.SetReplyFunction([offer, nothing](const fakeupgrade::ReceivedRequest& received) {
      return fakeupgrade::GbkToUtf8(received.document).find("V01.0.001") != std::string::npos ? offer : nothing;
    });
    vltest::WriteFile(host / "MainCommunication.ncc", fakeupgrade::CommunicationFileXml(port));
  }
  ~ServiceRoad() {
    server_.Stop();
    qpupdate::ResetUpgradeLog();
  }

  static std::string Request(const std::string& version) {
    return "[INFO]\r\nPRODUCTINFO=1001=" + version + "\r\nNSRSBH=9132\r\nFUNCPARAMS=\r\n";
  }
  const fs::path& host() const { return road_.dir(); }
  const RoadHost& road() const { return road_; }

  // The client's start: it registers (the first time) and asks for an
  // online upgrade from V1.0.001 in the foreground; the service stops it for
  // the install and starts it again when done. Returns once the client has
  // run and no service runs from the folder.
  void RunClient(bool registers, const std::vector<std::string>& env = {}) const {
    const fs::path& host = road_.dir();
    std::string script = "init\t\n";
    if (registers) script += "regbg\t" + host.string() + "/\tclient-app\t" + (host / "client.ini").string() + "\t\n";
    script += "online\t9132\t1001=V01.0.001\tclient-app\tSWJG_DM=13201;ShowUpdateUI=0;mainProductID=1001;\nfinal\n";
    vltest::WriteFile(host / "script.txt", script);
    ASSERT_FALSE(road_.RunClient(env).timedOut);
    ASSERT_TRUE(vltest::WaitUntil([&] { return !ServiceRuns(); }, vltest::kHangBound)) << "the service's end";
  }
  bool ServiceRuns() const {
    platform::ProcessId pid = 0;
    return qpupdate::FindProcessByPath(road_.dir() / "Voreltabgup", pid);
  }
  // The number of the client's runs that logged in and out to the end.
  long Finals() const {
    const std::vector<std::string> lines = Lines(road_.dir() / "out.txt");
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("final\t0", 0) == 0; });
  }

  // The folder holds V1.0.002 whole: every file of the package byte for
  // byte, the programs runnable, no copy left on its way, the version
  // recorded; the service program starts.
  void ExpectV2() const {
    const fs::path& host = road_.dir();
    for (const auto& [name, bytes] : v2_)
      EXPECT_TRUE(fs::exists(host / name) && vltest::ReadFile(host / name) == bytes) << name;
    for (const char* program : {"client-app", "Voreltabgup"}) EXPECT_EQ(ModeOf(host / program), 0755u) << program;
    EXPECT_EQ(ExitCodeOf(host / "client-app"), 42);
    for (const auto& entry : fs::directory_iterator(host))
      EXPECT_FALSE(platform::fileop::IsCopyTemporary(entry.path())) << entry.path();
    const std::string line = road_.ProductLine("1001");
    EXPECT_EQ(qpupdate::GetParamValueTrimmed(line, "status"), "0") << line;
    EXPECT_EQ(qpupdate::GetParamValueTrimmed(line, "curVer"), "V01.0.002") << line;
    std::error_code error;
    platform::ChildProcess service = platform::ChildProcess::Start(
        {host / "Voreltabgup", {"PROCESSID=" + std::to_string(platform::CurrentProcessId()) + ";DONTSTARTTASK=1"},
         host, {"QT_QPA_PLATFORM=offscreen"}},
        error);
    ASSERT_TRUE(service.valid()) << error.message();
    EXPECT_TRUE(vltest::WaitUntil(
        [&] { return qpupdate::FindProcessWindowByClass(service.pid(), kWindowClass) != 0; }, vltest::kHangBound))
        << "the installed service does not run";
    service.Kill();
    service.Wait(vltest::kHangBound);
  }

 private:
  RoadHost road_;
  fakeupgrade::FakeUpgradeServer server_;
  std::map<std::string, std::string> v2_;
};

// The environment that makes the service (started by the library the
// client loads) die at the `at`-th call that changes the folder's file
// `name` (before it, or with `after` right after it), recording the calls
// in `trace`.
std::vector<std::string> KillEnv(const fs::path& folder, const std::string& name, long at, bool after,
                                 const fs::path& trace) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD=" + (vltest::BinDir() / "libVltestKillShim.so").string(),
          // The shim is loaded before a sanitizer runtime.
          std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0",
          "VLTEST_KILL_PROGRAM=Voreltabgup",
          "VLTEST_KILL_FOLDER=" + folder.string(),
          "VLTEST_KILL_NAME=" + name,
          "VLTEST_KILL_AT=" + std::to_string(at),
          std::string("VLTEST_KILL_AFTER=") + (after ? "1" : "0"),
          "VLTEST_KILL_TRACE=" + trace.string()};
}

// A row of the kills: the file whose replace is cut off, and the call of
// its step the service dies at (before it, or right after it).
struct KillRow {
  const char* name;
  const char* file;
  long at;
  bool after;
  const char* call;  // the call it is, as the shim records it
};

class ServiceKill : public testing::TestWithParam<KillRow> {};

// The service is killed at each call that changes the service program (or
// the upgrade library) while it installs a package that replaces it, once
// its backup (a second name of the old file, call 1) is made: before the
// copy gets its name beside it, before its rename over the name and right
// after. The client's next
// start and online upgrade through the library find a program that runs
// under the name, recover the install and install the package: V1.0.002
// whole, its programs runnable.
TEST_P(ServiceKill, TheNextStartRecoversAndInstalls) {
  const KillRow& row = GetParam();
  const ServiceRoad road(std::string("kill-") + row.name);
  const fs::path trace = vltest::TempDir() / (std::string("kill-trace-") + row.name);
  road.RunClient(true, KillEnv(road.host(), row.file, row.at, row.after, trace));
  if (HasFatalFailure()) return;
  // The service died at the row's call, which is the call named.
  const std::vector<std::string> calls = Lines(trace);
  std::string called;
  for (const std::string& line : calls) called += line + "\n";
  ASSERT_EQ(static_cast<long>(calls.size()), row.at) << called;
  EXPECT_EQ(calls.back().rfind(std::to_string(row.at) + " " + row.call + " ", 0), 0u) << called;
  EXPECT_EQ(road.Finals(), 0) << "the killed run restarted the client";

  road.RunClient(false);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(vltest::WaitUntil([&] { return road.Finals() == 1; }, vltest::kHangBound))
      << "the updated client's run\n" << vltest::ReadFile(road.host() / "out.txt");
  road.ExpectV2();
}

INSTANTIATE_TEST_SUITE_P(
    UpdateRoad, ServiceKill,
    testing::Values(KillRow{"ServiceBeforeItsCopyIsNamed", "Voreltabgup", 2, false, "linkat"},
                    KillRow{"ServiceBeforeTheRename", "Voreltabgup", 3, false, "renameat"},
                    KillRow{"ServiceAfterTheRename", "Voreltabgup", 3, true, "renameat"},
                    KillRow{"LibraryBeforeItsCopyIsNamed", "libQPGrant.so", 2, false, "linkat"},
                    KillRow{"LibraryBeforeTheRename", "libQPGrant.so", 3, false, "renameat"},
                    KillRow{"LibraryAfterTheRename", "libQPGrant.so", 3, true, "renameat"}),
    [](const testing::TestParamInfo<KillRow>& row) { return std::string(row.param.name); });

// A foreground install that fails on a file another process holds rolls
// back the service program too; the service goes on serving. Once the file
// is free, the client's next online upgrade through the library reaches
// that same service, and it installs the package.
TEST(UpdateRoad, AServiceRolledBackOverItsOwnProgramIsReachedByTheNextOnlineUpgrade) {
  const ServiceRoad road("rolled-back");
  {
    uint32_t error = 0;
    platform::FileHold hold = platform::FileHold::Hold(road.host() / "data.txt", platform::kDenyDelete, error);
    ASSERT_TRUE(hold.held()) << error;
    const fs::path& host = road.host();
    vltest::WriteFile(host / "script.txt",
                      "init\t\nregbg\t" + host.string() + "/\tclient-app\t" + (host / "client.ini").string() +
                          "\t\nonline\t9132\t1001=V01.0.001\tclient-app\tSWJG_DM=13201;ShowUpdateUI=0;mainProductID="
                          "1001;\nfinal\n");
    ASSERT_FALSE(road.road().RunClient().timedOut);
    // The install failed and was rolled back; the service waits on.
    ASSERT_TRUE(vltest::WaitUntil(
        [&] {
          std::string log;
          std::error_code ec;
          for (const auto& entry : fs::recursive_directory_iterator(host / "Log", ec))
            if (entry.path().filename().string().starts_with("Voreltabgup")) log += vltest::ReadFile(entry.path());
          return log.find("安装结束，安装过程中是否出错：-1") != std::string::npos;
        },
        vltest::kHangBound));
  }
  EXPECT_EQ(vltest::ReadFile(road.host() / "client.ini"), ServiceRoad::Request("V01.0.001"));
  EXPECT_EQ(vltest::ReadFile(road.host() / "Voreltabgup"), vltest::ReadFile(vltest::BinDir() / "Voreltabgup"));
  platform::ProcessId before = 0;
  ASSERT_TRUE(qpupdate::FindProcessByPath(road.host() / "Voreltabgup", before)) << "the rolled-back service is not found";

  EXPECT_EQ(road.Finals(), 0) << "the client stopped for the install was started again";
  road.RunClient(false);
  if (HasFatalFailure()) return;
  // The updated client logged in and out.
  EXPECT_TRUE(vltest::WaitUntil([&] { return road.Finals() >= 1; }, vltest::kHangBound))
      << "the updated client's run\n" << vltest::ReadFile(road.host() / "out.txt");
  // The service restarted the client, then finishes and ends by itself;
  // the client may log out first.
  EXPECT_TRUE(vltest::WaitUntil([&] { return !platform::IsProcessRunning(before); }, vltest::kHangBound))
      << "the rolled-back service did not end";
  road.ExpectV2();
}

}  // namespace
