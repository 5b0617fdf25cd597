// The real boot program TendrixBoot in the common installer folder, beside
// a recording stand-in of the upgrade library (its texts and how much of
// the buffer it may fill) and a recording stand-in of the installer (its
// arguments and working folder): staged updates, when the installer is
// started, the online upgrade's texts, the exit code and the single
// instance.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Boot/TendrixBootMain.h"
#include "Installer/common/Services.h"
#include "InstallerFixture.h"
#include "platform/FileOps.h"
#include "platform/KnownPaths.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installertest::CopyPeer;
using installertest::Lines;

// Holds `args[0]` denying `args[1]` (a FileDeny number) until killed.
VLTEST_CHILD_MAIN(hold_boot_file) {
  uint32_t error = 0;
  // `hold` has to stay in scope for the whole life of the process: the loop below never returns,
  // so the denial lasts until the parent kills this child.
  auto hold = platform::FileHold::Hold(args.at(0), static_cast<unsigned>(std::stoul(args.at(1))), error);
  if (error != 0) return 3;
  // Written only once the hold is in force; the parent waits for this marker before it starts the
  // boot program, so the run cannot get ahead of the hold.
  vltest::WriteFile(args.at(0) + ".held", "");
  for (;;) std::this_thread::sleep_for(1s);
}

// Lays out the boot folder for each test: the real program, the recording library under the name
// libQPGrant.so and a shell script as the installer. A test then writes the Version files, calls
// RunBoot and reads back the program's log and the ".calls" records.
class TendrixBootRun : public installertest::InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    fs::create_directories(Boot());
    CopyPeer("TendrixBoot", Boot());
    CopyPeer("libQPGrantRecorder.so", Boot(), "libQPGrant.so");
    // The installer's stand-in records its arguments and working folder.
    vltest::WriteFile(Boot() / "Tendrix", "#!/bin/sh\necho \"$*|$(pwd)\" >> \"$(dirname \"$0\")/Tendrix.calls\"\n");
    fs::permissions(Boot() / "Tendrix", fs::perms::owner_all);
  }
  static fs::path Boot() { return vltest::DriveDir() / "Vorelta" / "CommonFiles" / "Tendrix"; }
  // An empty `pid` leaves the PID line out altogether instead of writing "PID=", which is how a
  // test gets the program's default product number.
  static void WriteVersion(const fs::path& folder, const std::string& ver, const std::string& pid = "P-BOOT") {
    fs::create_directories(folder);
    vltest::WriteFile(folder / "Version",
                      "[Tendrix]\r\n" + (pid.empty() ? std::string() : "PID=" + pid + "\r\n") + "Ver=" + ver + "\r\n");
  }
  static fs::path Staged() { return Boot() / "DMUpgradeFiles"; }
  // Runs the boot program; its exit code.
  static int RunBoot() {
    const platform::RunResult run = platform::RunAndWait({Boot() / "TendrixBoot", {}, Boot(), {}}, vltest::kHangBound);
    EXPECT_FALSE(run.error);
    return run.exitCode;
  }
  static std::vector<std::string> BootLog() { return Lines(Boot() / "Log" / "TendrixBoot.log"); }
  // Compares with the end of each line, so whatever a logged line begins with does not matter. For
  // "NeedDMUpdate." a line ending in "not NeedDMUpdate V01.2.004 > V01.2.003" does not match,
  // though it contains the word.
  static bool BootLogged(const std::string& text) {
    for (const std::string& line : BootLog()) {
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
    }
    return false;
  }
  static std::vector<std::string> Calls(const std::string& file) { return Lines(Boot() / file); }
};

// The table separates two decisions. The installer is started when an update was applied or the
// maintenance service is not running; the online upgrade is asked for when an update was applied
// or nothing was staged. So "staged older" with the service stopped starts the installer but calls
// no library function.
TEST_F(TendrixBootRun, StagedUpdatesAndTheInstallerStart) {
  struct Case {
    const char* name;
    const char* staged;  // staged Version; nullptr: no staged folder
    bool maintRunning;
    bool applied;
    bool installerStarted;
    bool online;
    const char* logged;
  };
  // The log shows versions in padded form, the installed one first and the staged one second:
  // V1.2.4 appears as V01.2.004.
  const std::vector<Case> cases = {
      {"staged older", "V1.2.3", false, false, true, false, "not NeedDMUpdate V01.2.004 > V01.2.003"},
      {"staged equal", "V1.2.4", true, false, false, false, "not NeedDMUpdate V01.2.004 > V01.2.004"},
      {"staged newer", "V1.2.5", true, true, true, true, "NeedDMUpdate."},
      {"nothing staged, service running", nullptr, true, false, false, true, "not NeedDMUpdate verUp=''."},
      {"nothing staged, service stopped", nullptr, false, false, true, true, "not IsVLSvcRun."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one boot folder, so records, copied files and the log of the case before
    // must go, or its lines could satisfy this case's checks.
    for (const char* file : {"Tendrix.calls", "QPGrant.calls", "new.bin"}) fs::remove(Boot() / file);
    fs::remove_all(Boot() / "Log");
    fs::remove_all(Staged());
    // A maintenance service left running by the case before would keep the installer from being
    // started in "nothing staged, service stopped".
    for (const std::string& name : platform::EnumServices()) {
      platform::StopService(name, 200ms);
      platform::DeleteService(name);
    }
    WriteVersion(Boot(), "V1.2.4");
    if (c.staged != nullptr) {
      WriteVersion(Staged(), c.staged);
      vltest::WriteFile(Staged() / "new.bin", "staged file");
      vltest::WriteFile(Staged() / "sub" / "deep.bin", "not copied");
    }
    if (c.maintRunning) {
      platform::ServiceConfig config;
      config.name = installer::kMaintService;
      config.binaryPath = "\"" + CopyPeer("QPIPCService").string() + "\" --maint";
      ASSERT_EQ(platform::CreateService(config), 0u);
      ASSERT_EQ(platform::StartService(installer::kMaintService), 0u);
    }
    // 255 is the code of a run that goes through to its end, whether or not an update was applied;
    // a second instance ends with 0.
    EXPECT_EQ(RunBoot(), 255);
    EXPECT_TRUE(BootLogged(c.logged));
    EXPECT_TRUE(BootLogged("MainProc end."));
    EXPECT_EQ(fs::exists(Boot() / "new.bin"), c.applied);
    EXPECT_FALSE(fs::exists(Boot() / "deep.bin"));
    // The staged folder outlives the run only when it held nothing newer; applying the update
    // removes it.
    EXPECT_EQ(fs::exists(Staged()), c.staged != nullptr && !c.applied);
    EXPECT_EQ(vltest::ReadFile(Boot() / "Version").find(c.applied ? "V1.2.5" : "V1.2.4") != std::string::npos, true);
    EXPECT_EQ(BootLogged("ExcTendrix begin."), c.installerStarted);
    if (c.installerStarted) {
      // The boot program can end before the installer's script has written its line, so the record
      // is awaited.
      ASSERT_TRUE(vltest::WaitUntil([] { return Calls("Tendrix.calls").size() == 1; }));
      EXPECT_EQ(Calls("Tendrix.calls")[0], "daemonInstall=1;|" + Boot().string());
    }
    const auto grant = Calls("QPGrant.calls");
    if (c.online) {
      // Two calls in this order: the client library is registered before the upgrade is requested.
      ASSERT_EQ(grant.size(), 2u);
      EXPECT_EQ(grant[0], "RegBackgroundUpdate|" + Boot().string() + "/|TendrixBoot|" + Boot().string() +
                              "/libTendrixBootBgUp.so|ShowUpdateUI=0;ResultMsgStr=;");
      // The version sent is the one in place after the staged files were applied: V1.2.5 in
      // "staged newer", otherwise V1.2.4.
      const std::string ver = c.applied ? "V1.2.5" : "V1.2.4";
      EXPECT_EQ(grant[1], "UpgradeOnline|999999000000000|P-BOOT=" + ver +
                              ";|TendrixBoot|ShowUpdateUI=0;SWJG_DM=1000000000;mainProductID=P-BOOT");
      // The answer filled the whole buffer and was read back within it.
      EXPECT_TRUE(BootLogged("QPAuthorize.UpgradeOnline ok:" + std::string(102399, 'r')));
    } else {
      // Not even the registration is made when a staged folder is left standing.
      EXPECT_TRUE(grant.empty());
    }
  }
}

TEST_F(TendrixBootRun, OnlineUpgradeTextsFromTheCompanySettingsAndTheVersionFile) {
  struct Case {
    const char* name;
    const char* company;  // VLCommon.ini; nullptr: none
    std::string pid;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"settings present", "[QYXX]\r\nQYSBH=91110000ABC\r\nSWJGDM=1440300\r\n", "P-1",
       "UpgradeOnline|91110000ABC|P-1=v1.2.4;|TendrixBoot|ShowUpdateUI=0;SWJG_DM=1440300;mainProductID=P-1"},
      {"no settings, no PID", nullptr, "",
       "UpgradeOnline|999999000000000|07380100010000=v1.2.4;|TendrixBoot|"
       "ShowUpdateUI=0;SWJG_DM=1000000000;mainProductID=07380100010000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Boot() / "QPGrant.calls");
    // Without this file the program falls back to 999999000000000 and SWJG_DM=1000000000, as the
    // second case expects; a file left by the first case would hide that.
    fs::remove(platform::known::CommonDir() / "VLCommon.ini");
    if (c.company != nullptr) vltest::WriteFile(platform::known::CommonDir() / "VLCommon.ini", c.company);
    WriteVersion(Boot(), "v1.2.4", c.pid);  // sent as written
    EXPECT_EQ(RunBoot(), 255);
    const auto grant = Calls("QPGrant.calls");
    ASSERT_EQ(grant.size(), 2u);
    EXPECT_EQ(grant[1], c.expected);
  }
}

TEST_F(TendrixBootRun, AHeldBootFileKeepsTheStagedUpdate) {
  WriteVersion(Boot(), "V1.2.4");
  vltest::WriteFile(Boot() / "held.bin", "old held");
  WriteVersion(Staged(), "V1.2.5");
  vltest::WriteFile(Staged() / "held.bin", "new held");
  // Denying both writing and deletion leaves the boot program no way to overwrite held.bin or to
  // move it aside.
  vltest::Child holder = vltest::SpawnChild(
      "hold_boot_file", {(Boot() / "held.bin").string(), std::to_string(platform::kDenyWrite | platform::kDenyDelete)});
  ASSERT_TRUE(vltest::WaitUntil([] { return fs::exists(Boot() / "held.bin.held"); }));
  fs::remove(Boot() / "held.bin.held");
  EXPECT_EQ(RunBoot(), 255);
  holder.Kill(SIGKILL);
  EXPECT_FALSE(BootLogged("NeedDMUpdate."));
  EXPECT_EQ(vltest::ReadFile(Boot() / "held.bin"), "old held");
  // Version must not move ahead of the files: V1.2.5 here beside the old held.bin would compare as
  // equal to the staged version, and the update would not be tried again.
  EXPECT_NE(vltest::ReadFile(Boot() / "Version").find("V1.2.4"), std::string::npos);
  EXPECT_EQ(vltest::ReadFile(Staged() / "held.bin"), "new held");
  EXPECT_TRUE(fs::exists(Staged() / "Version"));
  // The staged Version still stands, so no online upgrade is asked for.
  EXPECT_TRUE(Calls("QPGrant.calls").empty());
}

// A staged installer without its execute bit (as an entry without one
// unpacks) replaces the 0755 installer: it keeps 0755 and is started as the
// new version, also when a hold against writing makes the boot program park
// the old one first. A staged file at a new name keeps its own mode.
TEST_F(TendrixBootRun, AStagedInstallerTakesTheModeOfTheOneItReplaces) {
  struct Case {
    const char* name;
    bool held;
  };
  const std::vector<Case> cases = {
      {"copied over the installer", false},
      {"copied after the held installer was parked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* file : {"Tendrix.calls", "tool.sh", "notes.txt"}) fs::remove(Boot() / file);
    fs::remove_all(Boot() / "_DeleteFiles");
    fs::remove_all(Boot() / "Log");
    WriteVersion(Boot(), "V1.2.4");
    fs::permissions(Boot() / "Tendrix", fs::perms(0755));
    WriteVersion(Staged(), "V1.2.5");
    vltest::WriteFile(Staged() / "Tendrix",
                      "#!/bin/sh\necho \"new $*|$(pwd)\" >> \"$(dirname \"$0\")/Tendrix.calls\"\n");
    // The mode is 0644 on purpose: if it were carried over, the new installer could not be
    // started.
    fs::permissions(Staged() / "Tendrix", fs::perms(0644));
    vltest::WriteFile(Staged() / "tool.sh", "#!/bin/sh\nexit 43\n");
    fs::permissions(Staged() / "tool.sh", fs::perms(0750));
    vltest::WriteFile(Staged() / "notes.txt", "notes");
    fs::permissions(Staged() / "notes.txt", fs::perms(0640));
    vltest::Child holder;
    if (c.held) {
      // Only writing is denied here, unlike in the held.bin test, so the old installer can still
      // be moved out of the way.
      holder = vltest::SpawnChild("hold_boot_file", {(Boot() / "Tendrix").string(), std::to_string(platform::kDenyWrite)});
      ASSERT_TRUE(vltest::WaitUntil([] { return fs::exists(Boot() / "Tendrix.held"); })) << "the hold of the installer";
      fs::remove(Boot() / "Tendrix.held");
    }
    EXPECT_EQ(RunBoot(), 255);
    if (c.held) {
      holder.Kill(SIGKILL);
      holder.Wait();
      EXPECT_FALSE(fs::is_empty(Boot() / "_DeleteFiles"));
    }
    EXPECT_TRUE(BootLogged("NeedDMUpdate."));
    EXPECT_FALSE(fs::exists(Staged()));
    EXPECT_EQ(fs::status(Boot() / "Tendrix").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(Boot() / "tool.sh").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(Boot() / "notes.txt").permissions(), fs::perms(0640));
    for (const std::string& line : BootLog()) EXPECT_EQ(line.find("ShellExecute failed"), std::string::npos) << line;
    ASSERT_TRUE(vltest::WaitUntil([] { return Calls("Tendrix.calls").size() == 1; })) << "the start of the new installer";
    // The leading "new" is echoed only by the staged script, which proves that the replacement ran
    // and not the old installer.
    EXPECT_EQ(Calls("Tendrix.calls")[0], "new daemonInstall=1;|" + Boot().string());
  }
}

TEST_F(TendrixBootRun, ASecondInstanceEndsAtOnce) {
  WriteVersion(Boot(), "V1.2.4");
  bool existed = true;
  auto mutex = platform::NamedMutex::Create(installer::kTendrixBootMutexName, true, &existed);
  ASSERT_FALSE(existed);
  EXPECT_EQ(RunBoot(), 0);
  EXPECT_TRUE(BootLog().empty());
  EXPECT_TRUE(Calls("QPGrant.calls").empty());
  // Releasing the mutex is the only change between the two runs, so the 255 of the second shows
  // that the mutex alone held the first back.
  mutex.reset();
  EXPECT_EQ(RunBoot(), 255);
  EXPECT_TRUE(BootLogged("MainProc end."));
}

}  // namespace
