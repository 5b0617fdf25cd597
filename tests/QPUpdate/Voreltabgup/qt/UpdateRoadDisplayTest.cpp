// The update road in the foreground on a virtual display: the upgrade
// library hands an online update over to the real service, which shows its
// upgrade window for the run (kept as a screenshot while the slow package
// comes in, held half-way until then), installs the package and ends
// through FinishUpdate.
#include <gtest/gtest.h>

#include <QImage>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "FakeUpgradeServer.h"
#include "QPUpdate/Voreltabgup/f_UpdateForm.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/NamedEvent.h"
#include "platform/Process.h"
#include "support/DisplayGrab.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

void Place(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::create_hard_link(vltest::BinDir() / name, folder / name, ec);
  if (ec) fs::copy_file(vltest::BinDir() / name, folder / name, fs::copy_options::overwrite_existing);
}

// A 7z package that raises the client to V01.0.002, with a megabyte that
// does not compress, so that it comes in slowly from a slow server.
std::string MakeSlowPackage(const fs::path& staging) {
  std::string blob(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : blob) c = static_cast<char>(random());
  vltest::WriteFile(staging / "update.xml",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UPDATE><UPDATE_FILE_BTXX><NSRSBH>91440000</NSRSBH>"
                    "<OLDVERSION>V1.0.001</OLDVERSION><NEWVERSION>V1.0.002</NEWVERSION><FILECOUNT>3</FILECOUNT>"
                    "</UPDATE_FILE_BTXX>"
                    "<UPDATE_FILE_MXXX><XH>1</XH><SOURCEFILE>bin\\app.txt</SOURCEFILE><NEWFILE>bin\\app.txt</NEWFILE>"
                    "<ACTION>Replace</ACTION><UPDATEBZ>0</UPDATEBZ></UPDATE_FILE_MXXX>"
                    "<UPDATE_FILE_MXXX><XH>2</XH><SOURCEFILE>data\\blob.bin</SOURCEFILE><NEWFILE>data/blob.bin"
                    "</NEWFILE><ACTION>add</ACTION><UPDATEBZ>0</UPDATEBZ></UPDATE_FILE_MXXX>"
                    "<UPDATE_FILE_MXXX><XH>3</XH><SOURCEFILE>client.ini</SOURCEFILE><NEWFILE>client.ini</NEWFILE>"
                    "<ACTION>Replace</ACTION><UPDATEBZ>0</UPDATEBZ></UPDATE_FILE_MXXX></UPDATE>\n");
  vltest::WriteFile(staging / "bin" / "app.txt", "new app");
  vltest::WriteFile(staging / "data" / "blob.bin", blob);
  vltest::WriteFile(staging / "client.ini", "[INFO]\r\nPRODUCTINFO=1001=V01.0.002\r\nNSRSBH=9132\r\nFUNCPARAMS=\r\n");
  vltest::WriteFile(staging / "script.txt", "init\t\nfinal\n");
  const fs::path package = staging.parent_path() / "p.7z";
  const auto made = platform::RunAndWait(
      {"7zz", {"a", "-bd", "-bso0", "-bsp0", "-y", package.string(), "."}, staging, {}}, vltest::kHangBound);
  EXPECT_EQ(made.exitCode, 0);
  return vltest::ReadFile(package);
}

// A client folder with the upgrade library, its driver, the service and a
// client in the ini form; the fake upgrade server offers one slow package.
// The driver registers the client and asks for an online update with the
// window, on a virtual display of the test's own.
class UpdateRoadDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display.ok());
    env = "DISPLAY=" + display.name() + " ";
    fs::create_directories(vltest::DriveDir() / "Vorelta" / "QPEnvUpdate");
    vltest::WriteFile(qpupdate::QPConfigPath(), "[system]\r\ndebugswitch=1\r\n");
  }

  void TearDown() override {
    // A service left running by a failure goes with the test, and so does
    // the client program the service restarts once a foreground install is
    // over: the driver again, with its script, which would otherwise ask
    // for the update once more and outlive the test (a run of its retries
    // that keeps the test's output open), with any service it started.
    // Each is ended and waited for until none is left.
    for (int round = 0; round < 10 && !host.empty(); ++round) {
      bool found = false;
      for (const char* program : {"QPGrantDriver", "Voreltabgup"}) {
        platform::ProcessId pid = 0;
        if (!qpupdate::FindProcessByPath(host / program, pid)) continue;
        found = true;
        platform::EndProcess(pid, host / program, vltest::kHangBound);
      }
      if (!found) break;
    }
    server.Stop();
  }

  // `md5Differs`: the offer names another MD5 than the package has.
  void StartRoad(const std::string& name, bool md5Differs) {
    host = vltest::TempDir() / name;
    fs::create_directories(host / "bin");
    for (const char* program : {"QPGrantDriver", "Voreltabgup"}) Place(host, program);
    fs::copy_file(vltest::BinDir() / "libQPGrant.so", host / "libQPGrant.so");
    fs::copy_file(vltest::BinDir() / "libQPEnvUpdateSDKRecorder.so", host / "libQPEnvUpdateSDK.so");
    vltest::WriteFile(host / "bin" / "app.txt", "old app");
    vltest::WriteFile(host / "client.ini", "[INFO]\r\nPRODUCTINFO=1001=V01.0.001\r\nNSRSBH=9132\r\nFUNCPARAMS=\r\n");

    const std::string bytes = MakeSlowPackage(vltest::TempDir() / (name + "-offer") / "staging");
    ASSERT_GT(bytes.size(), 1000000u);
    const int port = server.Start();
    fakeupgrade::FileOptions slow;
    slow.chunkDelayMs = 250;  // about four seconds for the package
    // Half of it comes, then a byte at a time until the test lets the rest
    // go: the window shows the bar part of the way however slowly the
    // machine draws it.
    slow.holdAt = static_cast<long long>(bytes.size() / 2);
    server.AddFile("/p/p.7z", bytes, slow);
    fakeupgrade::PackageItem item;
    item.code = "1001";
    item.updateUrl = "http://127.0.0.1:" + std::to_string(port) + "/p/p.7z";
    item.startVersion = "V01.0.001";
    item.endVersion = "V01.0.002";
    item.bytes = bytes;
    // Same size, another last byte: another MD5.
    if (md5Differs) item.bytes.back() = static_cast<char>(item.bytes.back() ^ 0x5A);
    fakeupgrade::ReplyDocument document;
    document.items = fakeupgrade::PackageItemXml(item);
    document.mapItems = "<I KEY=\"BGU_PROPERTIES\">interval=60</I>";
    server.SetReply(fakeupgrade::BodyReply(document));
    vltest::WriteFile(host / "MainCommunication.ncc", fakeupgrade::CommunicationFileXml(port));
    // The online update asks for the window.
    const std::string hostText = host.string() + "/";
    vltest::WriteFile(host / "script.txt",
                      "init\t\n"
                      "regbg\t" + hostText + "\tclient-app\t" + (host / "client.ini").string() + "\t\n"
                      "online\t9132\t1001=V01.0.001\tclient-app\tSWJG_DM=13201;ShowUpdateUI=1;mainProductID=1001;\n"
                      "final\n");
    canClose = platform::NamedEvent::Create(voreltabgup::kCanCloseClientEventName, platform::EventReset::Manual,
                                            false);
    const fs::path suppressions = vltest::TempDir() / "road-lsan.supp";
    vltest::WriteFile(suppressions, "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libxcb\n");
    platform::Command command;
    command.program = host / "QPGrantDriver";
    command.args = {(host / "libQPGrant.so").string(), (host / "script.txt").string(), (host / "out.txt").string()};
    command.workingDir = host;
    command.env = {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb",
                   "LSAN_OPTIONS=suppressions=" + suppressions.string()};
    std::error_code ec;
    driver = platform::ChildProcess::Start(command, ec);
    ASSERT_TRUE(driver.valid()) << ec.message();

    // The window comes up for the foreground run, centred.
    std::string window;
    ASSERT_TRUE(vltest::WaitUntil(
        [&] {
          window = Capture(env + "xdotool search --onlyvisible --name '下载升级文件' 2>/dev/null | head -1");
          return !window.empty();
        },
        vltest::kHangBound))
        << vltest::ReadFile(host / "out.txt");
    window.erase(window.find_last_not_of("\n") + 1);
    const std::string geometry = Capture(env + "xdotool getwindowgeometry --shell " + window);
    EXPECT_NE(geometry.find("\nWIDTH=593\n"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("\nHEIGHT=396\n"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("\nX=" + std::to_string(x) + "\n"), std::string::npos) << geometry;
  }

  // Takes screens until `wanted` holds for one (true) or 30 s passed; the
  // last is kept as <name>.png with the test output.
  bool ScreenUntil(const std::string& name, const std::function<bool(const QImage&)>& wanted) {
    return vltest::WaitUntil(
        [&] {
          screen = vltest::GrabDisplay(display.name(), name);
          return !screen.isNull() && wanted(screen);
        },
        vltest::kHangBound);
  }

  // Waits for the service to end; returns its log.
  std::string ServiceEnded() {
    EXPECT_TRUE(vltest::WaitUntil(
        [&] {
          platform::ProcessId pid = 0;
          return !qpupdate::FindProcessByPath(host / "Voreltabgup", pid);
        },
        vltest::kHangBound));
    std::error_code ec;
    std::string log;
    for (const auto& entry : fs::recursive_directory_iterator(host / "Log", ec)) log += vltest::ReadFile(entry.path());
    return log;
  }

  static constexpr int x = (1024 - 593) / 2, y = (768 - 396) / 2;
  vltest::VirtualDisplay display{{"-screen", "0", "1024x768x24", "-wr", "-nolisten", "tcp"}};
  std::string env;
  fs::path host;
  fakeupgrade::FakeUpgradeServer server;
  std::unique_ptr<platform::NamedEvent> canClose;
  platform::ChildProcess driver;
  QImage screen;
};

TEST_F(UpdateRoadDisplay, ForegroundRunShowsTheWindowAndEndsThroughFinishUpdate) {
  StartRoad("road-installed", false);
  if (HasFatalFailure()) return;
  // While the package comes in: the window on the screen, its bar part of
  // the way along the track.
  const QRgb barColour = QImage(":/voreltabgup/progress-bar.png").pixel(0, 9) | 0xff000000;
  const QRgb trackColour = QImage(":/voreltabgup/progress-track.png").pixel(0, 9);
  EXPECT_TRUE(ScreenUntil("update-road-foreground", [&](const QImage& shot) {
    return shot.pixel(x + 18 + 20, y + 329) == barColour && shot.pixel(x + 18 + 555, y + 329) == trackColour;
  })) << "a bar part of the way was on the screen";
  ASSERT_FALSE(screen.isNull());
  EXPECT_EQ(screen.pixel(x - 20, y + 100), qRgb(255, 255, 255)) << "the root around the window";
  EXPECT_NE(screen.pixel(x + 100, y + 100), qRgb(255, 255, 255)) << "the window's picture";
  server.Release();

  // The run ends through FinishUpdate: the client gets its signal, the
  // service ends, the update is in place.
  EXPECT_TRUE(driver.Wait(vltest::kHangBound).has_value()) << "the driver ended";
  EXPECT_TRUE(vltest::WaitUntil([&] { return canClose->Wait(0ms); }, vltest::kHangBound));
  const std::string log = ServiceEnded();
  EXPECT_NE(log.find("退出 FinishUpdate. 关闭Voreltabgup.exe。"), std::string::npos) << log;
  EXPECT_EQ(vltest::ReadFile(host / "bin" / "app.txt"), "new app");
  std::error_code ec;
  EXPECT_EQ(fs::file_size(host / "data" / "blob.bin", ec), 1u << 20);
}

// A package whose MD5 differs from the offer's: the download fails, the
// warning box comes up over the window and, answered by the pointer, lets
// the run end through FinishUpdate with nothing installed.
TEST_F(UpdateRoadDisplay, DownloadFailureBoxAnsweredByThePointerEndsTheRun) {
  StartRoad("road-failed", true);
  if (HasFatalFailure()) return;
  server.Release();  // no screenshot of the bar: the package comes whole
  std::string box;
  ASSERT_TRUE(vltest::WaitUntil(
      [&] {
        box = Capture(env + "xdotool search --onlyvisible --name '警告信息' 2>/dev/null | head -1");
        return !box.empty();
      },
      vltest::kHangBound));
  box.erase(box.find_last_not_of("\n") + 1);
  const std::string geometry = Capture(env + "xdotool getwindowgeometry --shell " + box);
  int bx = -1, by = -1, bw = 0, bh = 0;
  for (const char* key : {"X=", "Y=", "WIDTH=", "HEIGHT="}) {
    const size_t at = geometry.find(std::string("\n") + key);
    const int value = at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + 1 + std::strlen(key));
    if (key[0] == 'X') bx = value;
    if (key[0] == 'Y') by = value;
    if (key[0] == 'W') bw = value;
    if (key[0] == 'H') bh = value;
  }
  ASSERT_GT(bw, 0) << geometry;
  // The box's OK button (blue, at its lower right) on the screen.
  const QPoint ok(bx + bw - 16 - 33, by + bh - 23);
  EXPECT_TRUE(ScreenUntil("update-road-download-failed", [&](const QImage& shot) {
    const QRgb p = shot.pixel(ok.x() - 25, ok.y());
    return qBlue(p) > 150 && qRed(p) < 100;
  })) << "the box with its OK button was on the screen";
  platform::ProcessId pid = 0;
  ASSERT_TRUE(qpupdate::FindProcessByPath(host / "Voreltabgup", pid)) << "the service waits for the answer";
  EXPECT_FALSE(canClose->Wait(0ms));

  // A click before the box takes input is lost: clicked again while the
  // service is up.
  bool ended = false;
  const auto clicking = std::chrono::steady_clock::now();
  while (!ended && std::chrono::steady_clock::now() - clicking < vltest::kHangBound) {
    Capture(env + "xdotool mousemove " + std::to_string(ok.x()) + " " + std::to_string(ok.y()) + " sleep 0.2 click 1");
    // Not the bound of the wait (the loop's is): a lost click is given again.
    ended = vltest::WaitUntil([&] { return !qpupdate::FindProcessByPath(host / "Voreltabgup", pid); }, 5s);
  }
  EXPECT_TRUE(ended) << Capture(env + "xdotool search --onlyvisible --name '.' getwindowname %@ 2>&1");
  const std::string log = ServiceEnded();
  EXPECT_NE(log.find("退出 FinishUpdate. 关闭Voreltabgup.exe。"), std::string::npos) << log;
  EXPECT_TRUE(canClose->Wait(0ms));
  EXPECT_EQ(vltest::ReadFile(host / "bin" / "app.txt"), "old app");
  EXPECT_TRUE(driver.Wait(vltest::kHangBound).has_value()) << "the driver ended";
}

}  // namespace
