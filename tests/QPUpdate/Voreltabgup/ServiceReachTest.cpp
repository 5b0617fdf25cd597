// Several clients and one update service, all real programs: drivers that
// load the real upgrade library hand their upgrades to the real service in
// one program folder, against the fake upgrade server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "FakeUpgradeServer.h"
#include "QPUpdate/Voreltabgup/f_QPMessageMgr.h"
#include "QPUpdate/Voreltabgup/f_ServiceMain.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "ServiceFolder.h"
#include "platform/NamedEvent.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The line the timed task writes at the end of every run.
constexpr const char* kTaskRunLine = "退出DoStartSubProcess。";

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ServiceReach : public ::testing::Test {
 protected:
  void SetUp() override {
    vltest::EnableServiceLog();
    fs::create_directories(vltest::DriveDir() / "Vorelta" / "QPEnvUpdate");
    port_ = server_.Start();
    NewHost("host");
    server_.AddFile("/p/a.dat", std::string(256 * 1024, 'a'));
    fakeupgrade::PackageItem item;
    item.code = "1001";
    item.hasUpdate = "1";
    item.updateUrl = "http://127.0.0.1:" + std::to_string(port_) + "/p/a.dat";
    item.startVersion = "V01.0.001";
    item.endVersion = "V01.0.002";
    item.bytes = std::string(256 * 1024, 'a');
    offer_.items = fakeupgrade::PackageItemXml(item);
  }

  // The clients' requests (one each) are offered the package: each hands
  // it to the service. The service's own requests come later and hear
  // "0001" (nothing to update), after `serviceDelayMs`: its runs end
  // without an install that would stop the clients.
  void OfferToClients(size_t clients, int serviceDelayMs = 0) {
    std::vector<fakeupgrade::Reply> replies(clients, fakeupgrade::BodyReply(offer_));
    fakeupgrade::ReplyDocument none;
    none.code = "0001";
    replies.push_back(fakeupgrade::BodyReply(none));
    replies.back().delayMs = serviceDelayMs;
    server_.QueueReplies(std::move(replies));
  }
  // A fresh client folder (a registration of its own, nothing downloaded
  // for it yet) with the driver, the library and the service.
  void NewHost(const std::string& name) {
    EndService();
    host_ = vltest::TempDir() / name;
    for (const char* program : {"QPGrantDriver", "Voreltabgup"}) vltest::PlaceProgram(host_, program);
    fs::copy_file(vltest::BinDir() / "libQPGrant.so", host_ / "libQPGrant.so");
    vltest::WriteFile(host_ / "MainCommunication.ncc", fakeupgrade::CommunicationFileXml(port_));
  }

  void TearDown() override {
    EndService();
    server_.Stop();
  }

  void EndService() {
    platform::ProcessId pid = 0;
    if (qpupdate::FindProcessByPath(Service(), pid)) platform::EndProcess(pid, Service(), 2000ms);
  }
  fs::path Service() const { return host_ / "Voreltabgup"; }
  bool ServiceRuns() const {
    platform::ProcessId pid = 0;
    return qpupdate::FindProcessByPath(Service(), pid);
  }
  // Everything the service logged (its log files, in name order).
  std::string ServiceLog() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(host_ / "Log", ec), end; !ec && it != end; it.increment(ec))
      files.push_back(it->path());
    std::sort(files.begin(), files.end());
    std::string all;
    for (const fs::path& file : files) all += vltest::ReadFile(file);
    return all;
  }

  // Starts one driver per script at once; each writes out-<n>.txt.
  std::vector<platform::ChildProcess> StartClients(const std::vector<std::string>& scripts) {
    std::vector<platform::ChildProcess> clients;
    for (size_t n = 0; n < scripts.size(); ++n) clients.push_back(StartClient(n, scripts[n]));
    return clients;
  }
  // Starts driver n, which runs `script` and writes out-<n>.txt.
  platform::ChildProcess StartClient(size_t n, const std::string& script) {
    const std::string tag = std::to_string(n);
    vltest::WriteFile(host_ / ("script-" + tag + ".txt"), script);
    fs::remove(host_ / ("out-" + tag + ".txt"));
    platform::Command command;
    command.program = host_ / "QPGrantDriver";
    command.args = {(host_ / "libQPGrant.so").string(), (host_ / ("script-" + tag + ".txt")).string(),
                    (host_ / ("out-" + tag + ".txt")).string()};
    command.workingDir = host_;
    command.env = {"QT_QPA_PLATFORM=offscreen"};
    std::error_code error;
    platform::ChildProcess client = platform::ChildProcess::Start(command, error);
    EXPECT_TRUE(client.valid()) << error.message();
    return client;
  }
  // HEAD requests of the package the server has taken.
  size_t Heads() {
    const std::vector<fakeupgrade::FileRequest> requests = server_.FileRequests();
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                             [](const fakeupgrade::FileRequest& r) { return r.method == "HEAD"; }));
  }
  // The result of the call `command` in client n's output; "" when absent.
  std::string Result(size_t n, const std::string& command) const {
    for (const std::string& line : Lines(host_ / ("out-" + std::to_string(n) + ".txt")))
      if (line.rfind(command + "\t", 0) == 0) {
        const size_t from = command.size() + 1;
        return line.substr(from, line.find('\t', from) - from);
      }
    return {};
  }

  // A background registration of the host folder whose client library is
  // the ini form, with nothing cached for it yet: a run asks the server.
  void WriteRegistration(const std::string& regId) {
    vltest::WriteFile(host_ / "client.ini", "[INFO]\r\nPRODUCTINFO=1001=V01.0.001\r\nNSRSBH=9132\r\nFUNCPARAMS=\r\n");
    vltest::WriteFile(host_ / "QPUpdate.ini",
                      "[ClientInfo]\r\n" + regId + "=path=" + host_.string() + "/;exeLst=client-app;libPath=" +
                          (host_ / "client.ini").string() +
                          ";regTime=2026-12-14 00:00:00;autoUpdate=1;autoInstall=1;ProductName=P;nsrsbhlist=;"
                          "ShowUpdateUI=0;\r\n[UpgradeStatus_" + regId +
                          "]\r\n1001=curVer=V01.0.001;upgradeVer=V01.0.001;path=;status=0;md5=;"
                          "lastUpdateTime=2026-12-14 00:00:00;\r\n");
  }

  // Starts the folder's service with `args` as a client would (offscreen)
  // and waits for its start-up event; its window in `window` when asked.
  platform::ChildProcess StartService(const std::vector<std::string>& args, platform::WindowHandle* window = nullptr) {
    auto started = platform::NamedEvent::Create(voreltabgup::kStartedEventName, platform::EventReset::Manual, false);
    started->Reset();
    platform::Command command;
    command.program = Service();
    command.args = args;
    command.env = {"QT_QPA_PLATFORM=offscreen"};
    std::error_code error;
    platform::ChildProcess service = platform::ChildProcess::Start(command, error);
    EXPECT_TRUE(service.valid()) << error.message();
    services_.Add(service);
    EXPECT_TRUE(started->Wait(vltest::kHangBound)) << "the service did not set the start-up event";
    if (window != nullptr) {
      *window = platform::FindProcessWindow(voreltabgup::kWindowClass, service.pid());
      EXPECT_NE(*window, 0u);
    }
    return service;
  }

  std::string OnlineScript() const {
    return "init\t\nonline\t9132\t1001=V01.0.001\tQPGrantDriver\tSilentMode=1;SWJG_DM=13201;AppCMDParams=-s;\nfinal\n";
  }

  fakeupgrade::FakeUpgradeServer server_;
  fakeupgrade::ReplyDocument offer_;
  int port_ = 0;
  fs::path host_;
  // Declared last: the services still running end before the server goes.
  vltest::EndsWhatStillRuns services_;
};

// Four clients start the service at once and each hands in a begin-update:
// one service serves them all, and every client's upgrade either reaches
// it, with a run of the task after it, or the client's call fails. A few
// rounds, each in a fresh folder; in the last one the fourth client starts
// only once the service's run asks for the package.
//
// A client that finds the package already downloaded hands in a foreground
// install, which ends every client of the folder: the server answers the
// service's first look at the package only once all four clients have asked
// the server, which each does after its look at what is downloaded.
TEST_F(ServiceReach, FourClientsAtOnceEachRunHappensOrTheCallFails) {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    const bool lateClient = round == kRounds - 1;
    SCOPED_TRACE("round " + std::to_string(round) + (lateClient ? " (the fourth client late)" : ""));
    NewHost("round-" + std::to_string(round));
    OfferToClients(4);
    fakeupgrade::FileOptions gate;
    gate.headAfterExchanges = server_.Exchanges() + 4;
    server_.SetFileOptions("/p/a.dat", gate);
    const size_t headsBefore = Heads();

    std::vector<platform::ChildProcess> clients =
        StartClients(std::vector<std::string>(lateClient ? 3 : 4, OnlineScript()));
    if (lateClient) {
      ASSERT_TRUE(vltest::WaitUntil([&] { return Heads() > headsBefore; }, vltest::kHangBound))
          << "the service never asked for the package";
      clients.push_back(StartClient(3, OnlineScript()));
    }
    std::vector<platform::ProcessId> pids;
    for (const platform::ChildProcess& client : clients) pids.push_back(client.pid());
    for (platform::ChildProcess& client : clients) ASSERT_EQ(client.Wait(vltest::kHangBound), std::optional<int>(0));
    // The service ends once every run it was given is over.
    ASSERT_TRUE(vltest::WaitUntil([&] { return !ServiceRuns(); }, vltest::kHangBound));
    const std::string log = ServiceLog();
    int handedOver = 0;
    for (size_t n = 0; n < clients.size(); ++n) {
      const std::string online = Result(n, "online");
      ASSERT_FALSE(online.empty()) << "client " << n << " gave no answer";
      if (online != "0") continue;  // the call says that nothing was handed over
      ++handedOver;
      const size_t at = log.find("cmdParams: PROCESSID=" + std::to_string(pids[n]) + ";AppCMDParams=-s;");
      ASSERT_NE(at, std::string::npos) << "client " << n << " answered 0, but no service got its begin-update";
      EXPECT_NE(log.find(kTaskRunLine, at), std::string::npos) << "client " << n << ": no run after its begin-update";
    }
    EXPECT_GT(handedOver, 0);
  }
}

// While the service works, its command window answers: a 1134 and another
// client's 1229 sent while a run (started by a foreground or a background
// begin-update) waits in a slow server exchange are answered within their
// time-out. The exchange (given up by the library after its own 5 s) is
// not shorter than the time-outs. The foreground run keeps its sender
// waiting meanwhile.
TEST_F(ServiceReach, CommandsAreAnsweredDuringARunAndASlowExchange) {
  struct Case {
    const char* name;
    bool foreground;
  };
  const Case cases[] = {{"foreground", true}, {"background", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewHost(c.name);
    // The run asks the server, which takes 8 s.
    WriteRegistration(std::string("5EA0C0DE0000000000000000000000") + (c.foreground ? "01" : "02"));
    fakeupgrade::Reply slow = fakeupgrade::HeadOnlyReply("0001", "无更新");
    slow.delayMs = 8000;
    server_.SetReply(slow);
    const size_t exchanges = server_.Requests().size();

    platform::WindowHandle window = 0;
    platform::ChildProcess service = StartService({"DONTSTARTTASK=1"}, &window);
    ASSERT_NE(window, 0u);

    platform::SendResult begin;
    std::thread starter([&] {
      std::string text = std::string("PROCESSID=1;ISFOREUPDATE=") + (c.foreground ? "1" : "0");
      text.push_back('\0');
      begin = platform::SendCopyData(window, voreltabgup::WM_UPDATEONLINE, text, vltest::kHangBound);
    });
    // The run's exchange is under way.
    ASSERT_TRUE(vltest::WaitUntil([&] { return server_.Requests().size() > exchanges; }, vltest::kHangBound));
    // Not the hang bound: both are answered while the run waits for the
    // server's reply (8 s), so their bound stays below that.
    platform::SendResult testing, registering;
    std::thread tester([&] {
      testing = platform::SendCopyData(window, voreltabgup::WM_TESTUPDATING, std::string(1, '\0'), 5000ms);
    });
    std::thread other([&] {
      std::string text = "PROCESSID=" + std::to_string(platform::CurrentProcessId()) + ";";
      text.push_back('\0');
      registering = platform::SendCopyData(window, voreltabgup::WM_REGISTERCLIENT, text, 5000ms);
    });
    tester.join();
    other.join();
    EXPECT_EQ(testing.status, platform::SendStatus::Ok);
    EXPECT_EQ(testing.result, 0);
    EXPECT_EQ(registering.status, platform::SendStatus::Ok);
    starter.join();
    EXPECT_EQ(begin.status, platform::SendStatus::Ok);
    // The run ends (nothing to update) and with it the service.
    EXPECT_TRUE(service.Wait(vltest::kHangBound).has_value());
    EXPECT_NE(ServiceLog().find(kTaskRunLine), std::string::npos);
  }
}

// Started from outside without DONTSTARTTASK (as the daemon installer's
// watched pre-download service is): the start-up run asks the server,
// finishes, and the service ends with 255; a second start in the folder is
// a service of its own whose run ends it again. A client that unregisters
// with AUTOEXIT=1 while a start-up run waits for the server is answered at
// once, and the service ends once that run is over.
TEST_F(ServiceReach, StartedWithoutTheFlagItEndsAfterItsStartupRun) {
  NewHost("startup-run");
  WriteRegistration("5EA0C0DE000000000000000000000003");
  server_.SetReply(fakeupgrade::HeadOnlyReply("0001", "无更新"));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const size_t mark = ServiceLog().size();
    platform::ChildProcess service = StartService({"PROCESSID=1"});
    EXPECT_EQ(service.Wait(vltest::kHangBound), std::optional<int>(255));
    const std::string log = ServiceLog().substr(mark);
    const size_t run = log.find("启动进程后，立即启动升级任务");
    ASSERT_NE(run, std::string::npos) << "this start gave way instead of running";
    const size_t finish = log.find("进入 FinishUpdate.", run);
    ASSERT_NE(finish, std::string::npos) << "the run skipped FinishUpdate";
    EXPECT_NE(log.find("退出 FinishUpdate. 关闭Voreltabgup.exe。", finish), std::string::npos);
    EXPECT_NE(log.find("退出强制杀掉进程！", finish), std::string::npos);
  }
  EXPECT_GE(server_.Exchanges(), 1);

  // The run waits for the server's answer until the test lets it go.
  NewHost("startup-autoexit");
  WriteRegistration("5EA0C0DE000000000000000000000004");
  fakeupgrade::Reply held = fakeupgrade::HeadOnlyReply("0001", "无更新");
  held.held = true;
  server_.SetReply(held);
  const int exchanges = server_.Exchanges();
  platform::WindowHandle window = 0;
  platform::ChildProcess service = StartService({"PROCESSID=1"}, &window);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(vltest::WaitUntil([&] { return server_.Exchanges() > exchanges; }, vltest::kHangBound));
  const platform::SendResult unregister =
      platform::SendCopyData(window, voreltabgup::WM_UNREGISTERCLIENT, std::string("PROCESSID=1;AUTOEXIT=1;") + '\0', vltest::kHangBound);
  ASSERT_EQ(unregister.status, platform::SendStatus::Ok);
  EXPECT_EQ(unregister.result, 0);
  EXPECT_FALSE(service.Wait(0ms).has_value()) << "the run was cut off";
  server_.Release();
  EXPECT_EQ(service.Wait(vltest::kHangBound), std::optional<int>(255));
  const std::string log = ServiceLog();
  const size_t asked = log.find("【WM_UNREGISTERCLIENT】：移除进程ID: 1");
  ASSERT_NE(asked, std::string::npos);
  const size_t run = log.find(kTaskRunLine, asked);
  ASSERT_NE(run, std::string::npos) << "the run did not end after the unregistration";
  EXPECT_NE(log.find("退出强制杀掉进程！", run), std::string::npos);
}

}  // namespace
