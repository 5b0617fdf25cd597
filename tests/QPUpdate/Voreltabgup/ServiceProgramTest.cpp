// The real Voreltabgup program in private program folders: single instance,
// the start-up hand-shake, the clean-up of old temporary files, and the
// command window driven by this (second) process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "QPUpdate/Voreltabgup/f_QPMessageMgr.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/Voreltabgup/f_ServiceMain.h"
#include "ServiceFolder.h"
#include "platform/AtomicFile.h"
#include "platform/DateTime.h"
#include "platform/KernelObjectFile.h"
#include "platform/LocalPipe.h"
#include "platform/MessageWindow.h"
#include "platform/Process.h"
#include "platform/NamedEvent.h"
#include "support/TestSupport.h"

namespace {

// A sent WM_COPYDATA as the window's wire carries it: its header, then its
// data.
struct WireHeader {
  uint32_t magic, kind, message;
  int32_t senderPid;
  uint64_t wParam;
  int64_t lParam;
  uint64_t dwData, size;
};

// The header of another sender's command announcing 64 MiB of data (this
// process's own commands are not held behind it).
WireHeader StalledAnnouncement() {
  return {0x564C574D, 1, platform::WM_COPYDATA, 1, 0, 0, voreltabgup::WM_SHOWUI, 64u << 20};
}

// The line the timed task writes at the end of every run.
constexpr const char* kTaskRunLine = "退出DoStartSubProcess。";

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vltest::ServiceFolder;
using vltest::SendCommand;

// A running service whose start-up event was seen and whose window was found.
struct RunningService {
  platform::ChildProcess process;
  platform::WindowHandle window = 0;
};

std::unique_ptr<platform::NamedEvent> StartedEvent() {
  return platform::NamedEvent::Create(voreltabgup::kStartedEventName, platform::EventReset::Manual, false);
}

RunningService StartAndHandshake(const ServiceFolder& folder, const std::string& params) {
  auto event = StartedEvent();
  event->Reset();
  RunningService service;
  service.process = folder.Start({params});
  EXPECT_TRUE(event->Wait(vltest::kHangBound)) << "the service did not set the start-up event";
  // As the upgrade library looks for it: by the service's process id.
  service.window = qpupdate::FindProcessWindowByClass(service.process.pid(), voreltabgup::kWindowClass);
  EXPECT_NE(service.window, 0u);
  return service;
}

// The start-up left the task alone: the log says so and no run ended.
void ExpectNoRunAtStart(const ServiceFolder& folder) {
  EXPECT_TRUE(folder.WaitForLog("启动进程后，不启动升级任务"));
  EXPECT_EQ(folder.Log().find(kTaskRunLine), std::string::npos);
}

// A client process that runs its own main (a sanitizer runtime may start a
// program over once before that).
vltest::Child StartClient() {
  static int n = 0;
  const fs::path ready = vltest::TempDir() / ("client-ready-" + std::to_string(n++));
  vltest::Child client = vltest::SpawnChild("sleeper", {ready.string()});
  EXPECT_TRUE(vltest::WaitUntil([&] { return fs::exists(ready); }));
  return client;
}

class ServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { vltest::EnableServiceLog(); }
};

// Whether process `pid` still runs (a zombie has ended).
bool StillRuns(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A test that fails between a service's start and its end leaves the
// service's handle without a Kill: the folder ends the service when the
// test's scope ends, so it does not hold the test's output open.
TEST_F(ServiceProgramTest, AServiceStillRunningWhenItsFolderGoesIsEnded) {
  int pid = 0;
  {
    ServiceFolder folder("left-running");
    RunningService service = StartAndHandshake(folder, "DONTSTARTTASK=1");
    ASSERT_NE(service.window, 0u);
    pid = service.process.pid();
    ASSERT_TRUE(StillRuns(pid));
  }
  EXPECT_TRUE(vltest::WaitUntil([&] { return !StillRuns(pid); })) << "the service still runs";
}

TEST_F(ServiceProgramTest, OneInstancePerFolderAndTheHandshake) {
  ServiceFolder first("first"), other("other");
  vltest::Child client = StartClient();
  RunningService a = StartAndHandshake(first, "PROCESSID=" + std::to_string(client.pid()) + ";DONTSTARTTASK=1");
  ASSERT_NE(a.window, 0u);
  EXPECT_TRUE(first.WaitForLog("启动进程后，不启动升级任务"));
  EXPECT_EQ(first.Log().find(kTaskRunLine), std::string::npos);

  // A second start in the same folder gives way: status 0, no event.
  auto event = StartedEvent();
  event->Reset();
  platform::ChildProcess second = first.Start({"DONTSTARTTASK=1"});
  EXPECT_EQ(second.Wait(vltest::kHangBound), std::optional<int>(0));
  EXPECT_FALSE(event->Wait(0ms));
  EXPECT_EQ(platform::EnumWindows().size(), 1u);

  // Another folder runs its own instance.
  RunningService b = StartAndHandshake(other, "DONTSTARTTASK=1");
  EXPECT_NE(b.window, 0u);
  EXPECT_NE(b.window, a.window);
  ASSERT_TRUE(SendCommand(b.window, voreltabgup::WM_TESTUPDATING, "").ok());
  ExpectNoRunAtStart(other);

  // The first instance still serves; its client is registered once.
  EXPECT_TRUE(SendCommand(a.window, voreltabgup::WM_REGISTERCLIENT, "PROCESSID=" + std::to_string(client.pid())).ok());
  const size_t mark = first.Log().size();
  EXPECT_TRUE(SendCommand(a.window, voreltabgup::WM_UNREGISTERCLIENT, "PROCESSID=" + std::to_string(client.pid()))
                  .ok());
  EXPECT_TRUE(first.WaitForLog("已注册进程数1", mark));
  a.process.Kill();
  b.process.Kill();
}

VLTEST_CHILD_MAIN(sleeper) {
  vltest::WriteFile(args.at(0), "");
  std::this_thread::sleep_for(60s);
  return 0;
}

TEST_F(ServiceProgramTest, WithoutDontStartTaskTheTaskRunsBeforeTheLoop) {
  struct Case {
    std::string params;
    bool runs;
  };
  const Case cases[] = {{"PROCESSID=1;DONTSTARTTASK=0", true},
                        {"PROCESSID=x", true},
                        {"PROCESSID=1;DONTSTARTTASK=1", false},
                        // The key as the first (or only) item of the line.
                        {"DONTSTARTTASK=1", false},
                        {"DONTSTARTTASK=1;PROCESSID=1", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    ServiceFolder folder("task" + std::to_string(n++));
    auto event = StartedEvent();
    event->Reset();
    platform::ChildProcess process = folder.Start({c.params});
    ASSERT_TRUE(event->Wait(vltest::kHangBound));
    if (c.runs) {
      // The run (nothing registered to update) ends in FinishUpdate, which
      // ends the service before its loop would start.
      EXPECT_EQ(process.Wait(vltest::kHangBound), std::optional<int>(255));
      const std::string log = folder.Log();
      const size_t run = log.find(kTaskRunLine);
      ASSERT_NE(run, std::string::npos);
      EXPECT_NE(log.find("退出强制杀掉进程！", run), std::string::npos);
    } else {
      const auto window = qpupdate::FindProcessWindowByClass(process.pid(), voreltabgup::kWindowClass);
      ASSERT_TRUE(SendCommand(window, voreltabgup::WM_TESTUPDATING, "").ok());
      ExpectNoRunAtStart(folder);
      process.Kill();
    }
  }
}

// Sixteen connections to the command window that each announce a 64 MiB
// command and then send nothing: the service's memory follows the bytes
// that arrive, not the sizes announced (16 x 64 MiB would be 1 GiB). Each
// connection ends at the data limit and the window answers throughout.
TEST_F(ServiceProgramTest, StalledAnnouncementsHoldNoMemory) {
  ServiceFolder folder("stalled");
  RunningService service = StartAndHandshake(folder, "DONTSTARTTASK=1");
  ASSERT_TRUE(SendCommand(service.window, voreltabgup::WM_TESTUPDATING, "").ok());
  const uint64_t before = vltest::PeakResidentKiB(service.process.pid());

  const WireHeader header = StalledAnnouncement();
  std::vector<std::unique_ptr<platform::LocalPipe>> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(platform::LocalPipe::Connect("VLWindow\\" + std::to_string(service.window), vltest::kHangBound));
    ASSERT_NE(stalled.back(), nullptr);
    ASSERT_EQ(stalled.back()->WriteExact(&header, sizeof header, vltest::kHangBound), platform::PipeStatus::Ok);
    ASSERT_EQ(stalled.back()->WriteExact("x", 1, vltest::kHangBound), platform::PipeStatus::Ok);
  }
  // The service gives every one of them up (it never answers them, so
  // anything to read is their end); the commands in between are answered.
  const auto allEnded = [&] {
    std::this_thread::sleep_for(100ms);  // a command every 100 ms, not every poll
    EXPECT_TRUE(SendCommand(service.window, voreltabgup::WM_TESTUPDATING, "").ok());
    for (const auto& pipe : stalled) {
      if (pipe->WaitReadable(0ms) != platform::PipeWait::Readable) return false;
      char byte = 0;
      if (pipe->ReadExact(&byte, 1, 0ms) != platform::PipeStatus::Closed) return false;
    }
    return true;
  };
  ASSERT_TRUE(vltest::WaitUntil(allEnded, vltest::kHangBound));
  const uint64_t peak = vltest::PeakResidentKiB(service.process.pid());
  EXPECT_LT(peak - before, 128u * 1024) << "peak " << peak << " KiB, " << before << " KiB before";
  EXPECT_FALSE(service.process.Wait(0ms).has_value());
  service.process.Kill();
}

// A connection to the window `window` over a socket of this test's own, so
// that it can tell how much of what it wrote the service has not read yet.
int ConnectToWindow(platform::WindowHandle window) {
  const fs::path path = platform::detail::KernelObjectPath("pipe", "VLWindow\\" + std::to_string(window), 80);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A folder too deep for an address is reached through a descriptor of it.
  const int folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::string text = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string();
  if (folder < 0 || text.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(folder);
  if (connected != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A command that announces 64 MiB, sends one byte and stalls holds up no
// end of the service: the client that unregisters with AUTOEXIT=1 ends it
// at once, long before the stalled read would give up (5 s), and the next
// start in the folder is the new instance.
TEST_F(ServiceProgramTest, AStalledCommandDoesNotHoldTheEndingService) {
  ServiceFolder folder("stalled-end");
  RunningService service = StartAndHandshake(folder, "DONTSTARTTASK=1");
  ASSERT_TRUE(SendCommand(service.window, voreltabgup::WM_TESTUPDATING, "").ok());
  const WireHeader header = StalledAnnouncement();
  const int stalled = ConnectToWindow(service.window);
  ASSERT_GE(stalled, 0) << std::strerror(errno);
  ASSERT_EQ(::send(stalled, &header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
  ASSERT_EQ(::send(stalled, "x", 1, MSG_NOSIGNAL), 1);
  // The service has read the header and the byte: it waits for the rest.
  const bool waiting = vltest::WaitUntil([&] {
    int unread = -1;
    return ::ioctl(stalled, SIOCOUTQ, &unread) == 0 && unread == 0;
  });
  ASSERT_TRUE(waiting);
  const platform::SendResult reply =
      SendCommand(service.window, voreltabgup::WM_UNREGISTERCLIENT, "PROCESSID=9;AUTOEXIT=1");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.result, 0);
  // Not the hang bound: the end must come before the stalled read's own
  // limit of 5 s (the service's), so the bound stays below it.
  const std::optional<int> code = service.process.Wait(3s);
  EXPECT_TRUE(code.has_value()) << "the service still runs";
  if (!code) service.process.Kill();
  ::close(stalled);
  // Gone for good: the next start in this folder is the instance.
  RunningService next = StartAndHandshake(folder, "DONTSTARTTASK=1");
  ASSERT_NE(next.window, 0u);
  EXPECT_TRUE(SendCommand(next.window, voreltabgup::WM_TESTUPDATING, "").ok());
  EXPECT_FALSE(next.process.Wait(0ms).has_value());
  next.process.Kill();
}

TEST_F(ServiceProgramTest, WithoutADisplayItRunsOffscreenAndSaysSo) {
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM"))
    GTEST_SKIP() << "a display (or a Qt platform) is set for this test run";
  ServiceFolder folder("headless");
  auto event = StartedEvent();
  platform::ChildProcess service = folder.Start({"DONTSTARTTASK=1"}, true);
  ASSERT_TRUE(event->Wait(vltest::kHangBound));
  const auto window = qpupdate::FindProcessWindowByClass(service.pid(), voreltabgup::kWindowClass);
  ASSERT_TRUE(SendCommand(window, voreltabgup::WM_TESTUPDATING, "").ok());
  EXPECT_NE(folder.Log().find("没有可用的显示器"), std::string::npos);
  ExpectNoRunAtStart(folder);
  service.Kill();
}

// Seeds the clean-up places and checks what one start removed.
TEST_F(ServiceProgramTest, StartRemovesOldRequestFilesAndOneMonthFolder) {
  const fs::path drive = vltest::DriveDir();
  const fs::path requests = drive / "Vorelta" / "mrtqvdtemp" / "mrtqtemp";
  const fs::path systemTemp = drive / "Vorelta" / "Temp";
  const fs::path sharedTemp = drive / "Vorelta" / "mrtqvdtemp" / "Temp";
  fs::create_directories(requests);
  const double now = platform::Now();
  const std::string current = platform::FormatDateTime("yyyymm", now);
  const long long month = std::stoll(current);
  // Month numbers one and two below the current one (plain arithmetic).
  const std::string prev1 = std::to_string(month - 1), prev2 = std::to_string(month - 2);
  for (int i = 0; i < 11; ++i) vltest::WriteFile(requests / ("request" + prev2 + "_" + std::to_string(i) + ".xml"), "x");
  vltest::WriteFile(requests / ("request" + prev1 + "_keep.xml"), "x");
  vltest::WriteFile(requests / ("request" + current + "_keep.xml"), "x");
  vltest::WriteFile(requests / "requestABCDEF.xml", "x");
  fs::create_directories(systemTemp / prev2 / "inner");
  vltest::WriteFile(systemTemp / prev2 / "inner" / "f", "x");
  fs::create_directories(systemTemp / prev1);
  fs::create_directories(sharedTemp / prev2);
  // A link named like an old month is never followed.
  fs::create_directories(drive / "outside");
  vltest::WriteFile(drive / "outside" / "precious", "x");

  const auto countOld = [&] {
    int count = 0;
    for (const auto& e : fs::directory_iterator(requests))
      if (e.path().filename().string().rfind("request" + prev2, 0) == 0) ++count;
    return count;
  };

  ServiceFolder folder("svc");
  {
    RunningService service = StartAndHandshake(folder, "DONTSTARTTASK=1");
    ASSERT_TRUE(SendCommand(service.window, voreltabgup::WM_TESTUPDATING, "").ok());
    ExpectNoRunAtStart(folder);
    service.process.Kill();
  }
  EXPECT_EQ(countOld(), 1);
  EXPECT_TRUE(fs::exists(requests / ("request" + prev1 + "_keep.xml")));
  EXPECT_TRUE(fs::exists(requests / ("request" + current + "_keep.xml")));
  EXPECT_TRUE(fs::exists(requests / "requestABCDEF.xml"));
  EXPECT_FALSE(fs::exists(systemTemp / prev2));
  EXPECT_TRUE(fs::exists(systemTemp / prev1));
  EXPECT_TRUE(fs::exists(sharedTemp / prev2)) << "only one month folder per start";

  {
    RunningService service = StartAndHandshake(folder, "DONTSTARTTASK=1");
    ASSERT_TRUE(SendCommand(service.window, voreltabgup::WM_TESTUPDATING, "").ok());
    service.process.Kill();
  }
  EXPECT_EQ(countOld(), 0);
  EXPECT_FALSE(fs::exists(sharedTemp / prev2));
  EXPECT_TRUE(fs::exists(drive / "outside" / "precious"));
}

// Saves the file args[0] as every ini save does, up to its temporary file
// (lock taken, temporary file written), and then is killed (args[1] "kill")
// or stays, the lock held, until it is killed (any other args[1], the name
// of a file written once the temporary file exists).
VLTEST_CHILD_MAIN(cut_save) {
  const fs::path file = args.at(0);
  platform::FileLock lock;
  std::string error;
  if (!lock.Acquire(file, error)) return 2;
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0 || ::write(fd, "[updateinfo]\r\n", 14) != 14) return 3;
  if (args.at(1) == "kill") ::kill(::getpid(), SIGKILL);
  vltest::WriteFile(args.at(1), temp);
  std::this_thread::sleep_for(120s);
  return 0;
}

// A save killed between its temporary file and the rename leaves the
// temporary file beside the file; the next start removes it, except while
// another process's save of the same file runs.
TEST_F(ServiceProgramTest, StartRemovesWhatKilledSavesLeftUnlessASaveRuns) {
  ServiceFolder folder("svc-saves");
  const fs::path settings = folder.dir() / "QPUpdate.ini";
  const fs::path statistics = folder.dir() / "~updategather.ini";
  vltest::WriteFile(settings, "[ClientInfo]\r\n");
  // Names that only look alike stay.
  const std::vector<fs::path> others = {folder.dir() / ".QPUpdate.ini.1234567", folder.dir() / ".QPUpdate.ini.12345",
                                        folder.dir() / ".other.ini.abcdef", folder.dir() / "QPUpdate.ini.abcdef"};
  for (const fs::path& other : others) vltest::WriteFile(other, "x");
  const auto temporariesOf = [&](const fs::path& file) {
    std::set<std::string> names;
    const std::string prefix = "." + file.filename().string() + ".";
    for (const auto& e : fs::directory_iterator(folder.dir())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && name.size() == prefix.size() + 6) names.insert(name);
    }
    return names;
  };
  const auto killedSave = [&](const fs::path& file) {
    vltest::Child save = vltest::SpawnChild("cut_save", {file.string(), "kill"});
    EXPECT_EQ(save.Wait(vltest::kHangBound), 128 + SIGKILL);
  };
  const auto start = [&] {
    const size_t mark = folder.Log().size();
    RunningService service = StartAndHandshake(folder, "DONTSTARTTASK=1");
    EXPECT_TRUE(folder.WaitForLog("启动进程后，不启动升级任务", mark));
    service.process.Kill();
  };

  for (const fs::path& file : {settings, statistics}) {
    killedSave(file);
    killedSave(file);
    EXPECT_EQ(temporariesOf(file).size(), 2u) << file;
  }
  start();
  EXPECT_TRUE(temporariesOf(settings).empty());
  EXPECT_TRUE(temporariesOf(statistics).empty());
  for (const fs::path& other : others) EXPECT_TRUE(fs::exists(other)) << other;

  // A client's save of QPUpdate.ini runs while the service starts.
  killedSave(settings);
  killedSave(statistics);
  const fs::path saving = vltest::TempDir() / "save-running";
  vltest::Child running = vltest::SpawnChild("cut_save", {settings.string(), saving.string()});
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(saving); }, vltest::kHangBound));
  const std::set<std::string> held = temporariesOf(settings);
  EXPECT_EQ(held.size(), 2u);
  start();
  EXPECT_EQ(temporariesOf(settings), held);
  EXPECT_TRUE(temporariesOf(statistics).empty());

  // The save is killed as well: the next start removes both.
  running.Kill(SIGKILL);
  start();
  EXPECT_TRUE(temporariesOf(settings).empty());
  EXPECT_TRUE(fs::exists(settings));
}

TEST_F(ServiceProgramTest, CommandsAnswerAndActAsATable) {
  ServiceFolder folder("svc");
  vltest::Child client = StartClient();
  const std::string pid = std::to_string(client.pid());
  RunningService service = StartAndHandshake(folder, "PROCESSID=" + pid + ";DONTSTARTTASK=1");
  ASSERT_NE(service.window, 0u);

  struct Case {
    uint64_t command;
    std::string data;  // sent as is (add the NUL yourself)
    int64_t answer;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
  };
  const std::string z(1, '\0');
  const std::vector<Case> cases = {
      {1123, z, 0, {"cmdParams: \r\n", "【WM_HIDEUI】"}, {}},
      {1124, z, 0, {"【WM_SHOWUI】"}, {}},
      {1131, z, 0, {"【WM_INSTALLERRORNOTIFY】：[TQPMessageMgr.WndProc]升级包安装失败."}, {}},
      {1134, z, 0, {"【WM_TESTUPDATING】"}, {}},
      {1132, "PROCESSID=" + pid + ";AppCMDParams=a b" + z, 0, {"【WM_RETURNUPDATEFOREGROUND】：命令行参数:a b"},
       {"立即转到前台升级"}},
      {1136, "PROCESSID=" + pid + ";AppCMDParams=-x;ClientMsgHandle=77" + z, 0,
       {"【WM_MODIFYCMDLINES】： 命令行参数:-x. 进程ID:" + pid + ". ClientMsgHandle:77."}, {}},
      // Without a NUL the text ends with the bytes received; after a NUL
      // nothing more is read.
      {1229, "PROCESSID=" + pid, 0, {"cmdParams: PROCESSID=" + pid + "\r\n", "【WM_REGISTERCLIENT】：进程ID:" + pid}, {}},
      {1124, "AB" + z + "GARBAGE", 0, {"cmdParams: AB\r\n"}, {"GARBAGE"}},
      // 1126 without ISFOREUPDATE: a conversion error, no run.
      {1126, "PROCESSID=" + pid + ";ClientMsgHandle=5" + z, 0, {"[Application Exception]"}, {kTaskRunLine}},
      {9999, "PROCESSID=" + pid + z, 0, {"cmdParams: PROCESSID=" + pid}, {kTaskRunLine}},
  };
  for (const Case& c : cases) {
    const size_t mark = folder.Log().size();
    const platform::SendResult result = platform::SendCopyData(service.window, c.command, c.data, vltest::kHangBound);
    ASSERT_TRUE(result.ok()) << c.command;
    EXPECT_EQ(result.result, c.answer) << c.command;
    const std::string log = folder.Log().substr(mark);
    for (const std::string& text : c.logged) EXPECT_NE(log.find(text), std::string::npos) << c.command << ": " << text;
    for (const std::string& text : c.notLogged)
      EXPECT_EQ(log.find(text), std::string::npos) << c.command << ": " << text;
  }

  // A background update answers at once and runs about a second later;
  // commands are answered meanwhile. The run (nothing registered to update)
  // ends in FinishUpdate: CanCloseClientProcess is set and the service
  // ends with 255.
  auto canClose = platform::NamedEvent::Create(voreltabgup::kCanCloseClientEventName, platform::EventReset::Manual, false);
  size_t mark = folder.Log().size();
  ASSERT_TRUE(SendCommand(service.window, voreltabgup::WM_UPDATEONLINE, "PROCESSID=" + pid).ok());
  EXPECT_EQ(folder.Log().find(kTaskRunLine, mark), std::string::npos);
  ASSERT_TRUE(SendCommand(service.window, voreltabgup::WM_TESTUPDATING, "").ok());
  EXPECT_TRUE(folder.WaitForLog(kTaskRunLine, mark));
  EXPECT_EQ(service.process.Wait(vltest::kHangBound), std::optional<int>(255));
  EXPECT_TRUE(canClose->Wait(0ms));
  const std::string log = folder.Log().substr(mark);
  EXPECT_NE(log.find("是否前台升级: 0"), std::string::npos);
  EXPECT_NE(log.find("退出 FinishUpdate. 关闭Voreltabgup.exe。"), std::string::npos);
  EXPECT_TRUE(platform::IsProcessRunning(client.pid())) << "the end of the service never ends the client";
}

TEST_F(ServiceProgramTest, ForegroundLoginRunsInsideTheCommandAndEnds) {
  ServiceFolder folder("svc");
  vltest::Child client = StartClient();
  const std::string pid = std::to_string(client.pid());
  RunningService service = StartAndHandshake(folder, "PROCESSID=" + pid + ";DONTSTARTTASK=1");
  const size_t mark = folder.Log().size();
  // The run inside the command ends the service; the answer still arrives.
  const platform::SendResult result = SendCommand(
      service.window, voreltabgup::WM_LOGIN, "PROCESSID=" + pid + ";ISFOREUPDATE=True;ClientMsgHandle=0");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.result, 0);
  EXPECT_EQ(service.process.Wait(vltest::kHangBound), std::optional<int>(255));
  const std::string log = folder.Log().substr(mark);
  EXPECT_NE(log.find(kTaskRunLine), std::string::npos);
  EXPECT_NE(log.find("是否前台升级: 1"), std::string::npos);
}

TEST_F(ServiceProgramTest, UnregisterWithAutoExitEnds) {
  ServiceFolder folder("svc");
  vltest::Child client = StartClient();
  const std::string pid = std::to_string(client.pid());
  RunningService service = StartAndHandshake(folder, "PROCESSID=" + pid + ";DONTSTARTTASK=1");
  // Unregistering with AUTOEXIT=1 ends the service with 255.
  const size_t mark = folder.Log().size();
  ASSERT_TRUE(SendCommand(service.window, voreltabgup::WM_UNREGISTERCLIENT, "PROCESSID=" + pid + ";AUTOEXIT=1").ok());
  EXPECT_EQ(service.process.Wait(vltest::kHangBound), std::optional<int>(255));
  const std::string log = folder.Log().substr(mark);
  EXPECT_NE(log.find("已注册进程数1"), std::string::npos);
  EXPECT_NE(log.find("退出强制杀掉进程！"), std::string::npos);
  EXPECT_TRUE(platform::IsProcessRunning(client.pid())) << "unregistering never ends the client";
}

// The starter's unregister with AUTOEXIT=1 while another client's run is
// queued: the run still happens, and the service ends after it.
TEST_F(ServiceProgramTest, UnregisterWithAutoExitWaitsForTheRunsHandedIn) {
  ServiceFolder folder("svc");
  vltest::Child starter = StartClient();
  vltest::Child other = StartClient();
  const std::string starterPid = std::to_string(starter.pid());
  const std::string otherPid = std::to_string(other.pid());
  RunningService service = StartAndHandshake(folder, "PROCESSID=" + starterPid + ";DONTSTARTTASK=1");
  ASSERT_TRUE(SendCommand(service.window, voreltabgup::WM_REGISTERCLIENT, "PROCESSID=" + otherPid).ok());
  const size_t mark = folder.Log().size();
  ASSERT_TRUE(SendCommand(service.window, voreltabgup::WM_UPDATEONLINE, "PROCESSID=" + otherPid).ok());
  ASSERT_TRUE(
      SendCommand(service.window, voreltabgup::WM_UNREGISTERCLIENT, "PROCESSID=" + starterPid + ";AUTOEXIT=1").ok());
  EXPECT_EQ(service.process.Wait(vltest::kHangBound), std::optional<int>(255));
  const std::string log = folder.Log().substr(mark);
  const size_t run = log.find(kTaskRunLine);
  ASSERT_NE(run, std::string::npos) << "the queued run was cut off";
  EXPECT_NE(log.find("退出强制杀掉进程！", run), std::string::npos) << "the service ended after the run";
}

TEST_F(ServiceProgramTest, UnregisterWithoutProcessIdOrAutoExitKeepsRunning) {
  ServiceFolder folder("svc");
  RunningService service = StartAndHandshake(folder, "DONTSTARTTASK=1");
  ASSERT_TRUE(SendCommand(service.window, voreltabgup::WM_TESTUPDATING, "").ok());
  ExpectNoRunAtStart(folder);
  ASSERT_TRUE(SendCommand(service.window, voreltabgup::WM_UNREGISTERCLIENT, "PROCESSID=0;AUTOEXIT=1").ok());
  ASSERT_TRUE(SendCommand(service.window, voreltabgup::WM_UNREGISTERCLIENT, "PROCESSID=12;AUTOEXIT=0").ok());
  ASSERT_TRUE(SendCommand(service.window, voreltabgup::WM_UNREGISTERCLIENT, "PROCESSID=12;AUTOEXIT=true").ok());
  EXPECT_FALSE(service.process.Wait(1500ms).has_value());  // a short look: the service must not end
  EXPECT_TRUE(SendCommand(service.window, voreltabgup::WM_TESTUPDATING, "").ok());
  service.process.Kill();
}

}  // namespace

namespace {

// The real service binds the log service library beside it and frames its
// timed task's run with the library's marks.
TEST_F(ServiceProgramTest, LogServiceBesideTheProgramGetsStartUpAndRunEntries) {
  ServiceFolder folder("tessaly");
  fs::copy_file(vltest::BinDir() / "libTessalyRecorder.so", folder.dir() / "libTessaly.so");
  auto event = StartedEvent();
  event->Reset();
  platform::ChildProcess service = folder.Start({"DONTSTARTTASK=0"});
  ASSERT_TRUE(event->Wait(vltest::kHangBound));
  // The start-up run ends the service.
  EXPECT_EQ(service.Wait(vltest::kHangBound), std::optional<int>(255));
  const std::string record = vltest::ReadFile(folder.dir() / "tessaly-record.txt");
  EXPECT_NE(record.find("Formatted|读取区域码完毕["), std::string::npos) << record;
  EXPECT_NE(record.find("Begin|TQPEnvUpdateTask.DoInitialize|RecorderTag[Voreltabgup]"), std::string::npos) << record;
  EXPECT_NE(record.find("End|TQPEnvUpdateTask.DoInitialize|RecorderTag[Voreltabgup]"), std::string::npos) << record;
}

}  // namespace
