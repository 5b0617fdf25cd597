// Several clients and one update service, all real programs: drivers that
// load the real upgrade library hand their upgrades to the real service in
// one program folder, against the fake upgrade server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>

#include "FakeUpgradeServer.h"
#include "QPUpdate/Voreltabgup/f_QPMessageMgr.h"
#include "QPUpdate/Voreltabgup/f_ServiceMain.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "ServiceFolder.h"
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
    for (size_t n = 0; n < scripts.size(); ++n) {
      const std::string tag = std::to_string(n);
      vltest::WriteFile(host_ / ("script-" + tag + ".txt"), scripts[n]);
      fs::remove(host_ / ("out-" + tag + ".txt"));
      platform::Command command;
      command.program = host_ / "QPGrantDriver";
      command.args = {(host_ / "libQPGrant.so").string(), (host_ / ("script-" + tag + ".txt")).string(),
                      (host_ / ("out-" + tag + ".txt")).string()};
      command.workingDir = host_;
      command.env = {"QT_QPA_PLATFORM=offscreen"};
      std::error_code error;
      clients.push_back(platform::ChildProcess::Start(command, error));
      EXPECT_TRUE(clients.back().valid()) << error.message();
    }
    return clients;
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

  std::string OnlineScript() const {
    return "init\t\nonline\t9132\t1001=V01.0.001\tQPGrantDriver\tSilentMode=1;SWJG_DM=13201;AppCMDParams=-s;\nfinal\n";
  }

  fakeupgrade::FakeUpgradeServer server_;
  fakeupgrade::ReplyDocument offer_;
  int port_ = 0;
  fs::path host_;
};

// Four clients start the service at once and each hands in a begin-update:
// one service serves them all, and every client's upgrade either reaches
// it, with a run of the task after it, or the client's call fails. A few
// rounds, each in a fresh folder.
TEST_F(ServiceReach, FourClientsAtOnceEachRunHappensOrTheCallFails) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    NewHost("round-" + std::to_string(round));
    OfferToClients(4);
    std::vector<platform::ChildProcess> clients = StartClients(std::vector<std::string>(4, OnlineScript()));
    std::vector<platform::ProcessId> pids;
    for (const platform::ChildProcess& client : clients) pids.push_back(client.pid());
    for (platform::ChildProcess& client : clients) ASSERT_EQ(client.Wait(90s), std::optional<int>(0));
    // The service ends once every run it was given is over.
    ASSERT_TRUE(vltest::WaitUntil([&] { return !ServiceRuns(); }, 60s));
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

}  // namespace
