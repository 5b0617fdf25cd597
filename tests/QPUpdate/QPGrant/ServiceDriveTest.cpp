// Driving the update service: a stand-in service program (a second real
// process) is copied into a host folder, started, signals, serves its window
// and records every command it receives.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ExchangeFixture.h"
#include "QPUpdate/QPGrant/f_VoreltabgupCtrl.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;

namespace {

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string AllLogText() {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(qptest::LibDir(), ec))
    if (entry.path().extension() == ".log") text += vltest::ReadFile(entry.path());
  return text;
}

class ServiceDrive : public qptest::UpgradeExchange {
 protected:
  void SetUp() override {
    UpgradeExchange::SetUp();
    qptest::SetDebugSwitch(true);
    host_ = vltest::TempDir() / "host";
    fs::remove_all(host_);
    fs::create_directories(host_);
    fs::copy_file(vltest::BinDir() / "FakeVoreltabgup", Program());
    pid_ = std::to_string(platform::CurrentProcessId());
  }
  void TearDown() override {
    vltest::WriteFile(host_ / "quit", "");
    vltest::WriteFile(host_ / "release", "");
    ProcessId running = 0;
    vltest::WaitUntil([&] { return !FindProcessByPath(Program(), running); });
    UpgradeExchange::TearDown();
  }
  fs::path Program() const { return host_ / "Voreltabgup"; }
  std::vector<std::string> Received() const { return Lines(host_ / "received.txt"); }
  bool WaitReceived(size_t count) const {
    return vltest::WaitUntil([&] { return Received().size() >= count; });
  }
  std::unique_ptr<TVoreltabgupClient> Client() const {
    auto client = std::make_unique<TVoreltabgupClient>(Program());
    client->retryPauseMs = 20;
    return client;
  }

  fs::path host_;
  std::string pid_;
};

}  // namespace

TEST(ServiceCommands, Texts) {
  EXPECT_EQ(TVoreltabgupClient::RegisterText(4711), "PROCESSID=4711;");
  EXPECT_EQ(TVoreltabgupClient::UnregisterText(4711), "PROCESSID=4711;AUTOEXIT=1");
  EXPECT_EQ(TVoreltabgupClient::BeginUpdateText(4711, "-a=1;b", 99, true, false),
            "PROCESSID=4711;AppCMDParams=-a&eq%1&lim%b;ISFOREUPDATE=0;ISAUTOINSTALL=-1;ClientMsgHandle=99");
  EXPECT_EQ(TVoreltabgupClient::BeginUpdateText(1, "", 0, false, true),
            "PROCESSID=1;AppCMDParams=;ISFOREUPDATE=-1;ISAUTOINSTALL=0;ClientMsgHandle=0");
  EXPECT_EQ(GetVoreltabgupPath().filename(), "Voreltabgup");
}

// Start, handshake, the commands with their exact texts (each with its NUL),
// and the unregister command that ends the service.
TEST_F(ServiceDrive, StartHandshakeAndCommands) {
  auto client = Client();
  client->WaitForVoreltabgupStarted();
  ASSERT_NE(client->UIProcessID(), 0);
  EXPECT_TRUE(client->StartedByUs());
  EXPECT_EQ(Lines(host_ / "args.txt"), (std::vector<std::string>{"PROCESSID=" + pid_ + ";DONTSTARTTASK=1"}));

  EXPECT_EQ(client->HideUI(), 0);
  EXPECT_EQ(client->SendBeginUpdateMsg(WM_UPDATEONLINE, "/s:x", 321, true, true), 0);
  EXPECT_EQ(client->UnregisterClient(), 0);
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(host_ / "exit.txt"); }));
  EXPECT_EQ(Received(), (std::vector<std::string>{
                            "1229|PROCESSID=" + pid_ + ";|1",
                            "1123||1",
                            "1127|PROCESSID=" + pid_ + ";AppCMDParams=/s:x;ISFOREUPDATE=-1;ISAUTOINSTALL=-1;"
                            "ClientMsgHandle=321|1",
                            "1230|PROCESSID=" + pid_ + ";AUTOEXIT=1|1",
                        }));
  const std::string log = AllLogText();
  EXPECT_NE(log.find("CreateProcess_KQMS 创建进程 " + Program().string() + " 的进程ID： "), std::string::npos);
  EXPECT_NE(log.find("发送进程注册消息成功"), std::string::npos);
  EXPECT_NE(log.find("发送进程注销消息成功"), std::string::npos);
}

// A service another process started: no event, no start, no 1229; the
// commands reach it through the kept process id; 1230 (which would end it)
// is not sent.
TEST_F(ServiceDrive, RunningServiceIsUsedButNotEnded) {
  auto starter = Client();
  starter->WaitForVoreltabgupStarted();
  ASSERT_TRUE(WaitReceived(1));

  auto client = Client();
  client->WaitForVoreltabgupStarted();
  EXPECT_EQ(client->UIProcessID(), starter->UIProcessID());
  EXPECT_FALSE(client->StartedByUs());
  EXPECT_EQ(client->HideUI(), 0);
  EXPECT_EQ(client->UnregisterClient(), -1);
  EXPECT_EQ(Received(), (std::vector<std::string>{"1229|PROCESSID=" + pid_ + ";|1", "1123||1"}));
  EXPECT_EQ(Lines(host_ / "args.txt").size(), 1u);
  EXPECT_NE(AllLogText().find("检查到进程" + Program().string() + "的PID: "), std::string::npos);
}

// A service that never signals (another client may have reset the event
// it set): its window stands for the signal, and 1229 is sent.
TEST_F(ServiceDrive, ServiceThatNeverSignals) {
  vltest::WriteFile(host_ / "nosignal", "");
  auto client = Client();
  client->WaitForVoreltabgupStarted();
  EXPECT_EQ(Received(), (std::vector<std::string>{"1229|PROCESSID=" + pid_ + ";|1"}));
  EXPECT_EQ(AllLogText().find("等待Voreltabgup.exe启动超时."), std::string::npos);
}

// No service program: logged, nothing started, the commands fail.
TEST_F(ServiceDrive, MissingServiceProgram) {
  fs::remove(Program());
  auto client = Client();
  client->WaitForVoreltabgupStarted();
  EXPECT_EQ(client->UIProcessID(), 0);
  EXPECT_EQ(client->HideUI(), -1);
  EXPECT_EQ(client->SendBeginUpdateMsg(WM_UPDATEONLINE, "", 0, true, true), -1);
  EXPECT_EQ(client->UnregisterClient(), -1);
  const std::string log = AllLogText();
  EXPECT_NE(log.find("创建Voreltabgup进程失败."), std::string::npos);
  EXPECT_NE(log.find("GetUIWnd失败，第15次重试."), std::string::npos);
  // The failed begin-update says why it failed, not what errno last held.
  EXPECT_NE(log.find("发送进程间消息出错. 错误信息：找不到Voreltabgup的窗口. 消息ID：1127"), std::string::npos);
  EXPECT_FALSE(fs::exists(host_ / "args.txt"));
}

// A begin-update the service takes long over is abandoned when the client
// is told to stop; the unregister command still goes out afterwards.
TEST_F(ServiceDrive, AbortEndsTheLongSend) {
  vltest::WriteFile(host_ / "slow1127", "");
  auto client = Client();
  client->WaitForVoreltabgupStarted();
  int result = 0;
  std::thread sender([&] { result = client->SendBeginUpdateMsg(WM_UPDATEONLINE, "", 0, true, false); });
  ASSERT_TRUE(WaitReceived(2));
  client->Abort();
  sender.join();
  EXPECT_EQ(result, -1);
  EXPECT_NE(AllLogText().find("发送进程间消息出错. 错误信息：发送已中止. 消息ID：1127"), std::string::npos);
  // Aborted: the window search gives up without its retries.
  EXPECT_EQ(client->HideUI(), -1);
  vltest::WriteFile(host_ / "release", "");
  EXPECT_EQ(client->UnregisterClient(), 0);
  ASSERT_TRUE(WaitReceived(3));
  EXPECT_EQ(Received().back(), "1230|PROCESSID=" + pid_ + ";AUTOEXIT=1|1");
}
