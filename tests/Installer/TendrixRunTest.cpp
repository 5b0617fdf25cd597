// The real Tendrix program: command line, self-copy, single instance, the
// daemon install's services and clean-up.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Tendrix/DaemonInstallService.h"
#include "Installer/common/Services.h"
#include "TendrixFixture.h"
#include "platform/FileOps.h"
#include "platform/NamedMutex.h"
#include "platform/ServiceManager.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installertest::CopyPeer;
using installertest::Tree;

// Runs args[0] with the remaining arguments as an ordinary user without the
// service elevation setting: under root it becomes the owner of args[0].
VLTEST_CHILD_MAIN(run_unelevated) {
  ::unsetenv("VORELTA_SERVICE_ADMIN");
  // The order of the three calls matters. Clearing the supplementary groups and changing the group
  // need root's rights, which setuid gives up for good, so the user id goes last. The new ids are
  // those of the owner of args[0], so a caller picks the user by changing the owner of the program
  // file. When the tests themselves run as an ordinary user, the block is skipped.
  if (::geteuid() == 0) {
    struct stat st {};
    if (::stat(args.at(0).c_str(), &st) != 0) return 200;
    if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0) return 201;
  }
  // execv wants a null-terminated array of writable char pointers, so the pointers refer to a
  // local copy of the strings, which must stay alive until the call. A successful execv replaces
  // the process but keeps its pid, which lets the parent find the log named after that pid.
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  // Reached only when execv fails. The codes 200, 201 and 202 tell the parent whether the stat,
  // the change of user or the start went wrong.
  return 202;
}

// Adds the installed side to the inherited fixture: the common folder that the self-copy writes
// to, its Version file, and the folders a successful daemon install removes.
class TendrixProgram : public installertest::TendrixRun {
 protected:
  static fs::path Common() { return vltest::DriveDir() / "Vorelta" / "CommonFiles" / "Tendrix"; }
  // An empty ver still produces the file, with a bare "Ver=" line. SelfCopyTable uses that for an
  // installer without a version of its own.
  static void WriteVersion(const fs::path& folder, const std::string& ver) {
    fs::create_directories(folder);
    vltest::WriteFile(folder / "Version", "[Tendrix]\r\nVer=" + ver + "\r\n");
  }
  // The tests use these folders as a witness. They fill them before a run, and afterwards the
  // folders are gone if the daemon install ran and both service steps succeeded, and otherwise
  // still there.
  static std::vector<fs::path> ParkingFolders() {
    const fs::path v = vltest::DriveDir() / "Vorelta";
    return {Common() / "_DeleteFiles", Common() / "TEMP",           v / "QPEnvUpdate_delete",
            v / "QPEnvUpdate" / "_DeleteFiles", v / "EnvUpdate_delete", v / "OXBSvcBoot_delete",
            v / "VLAppCenter_delete",           v / "VLPNS_delete"};
  }
  // The file sits one level down, so a removal that handles only empty or flat folders would leave
  // something behind and be noticed.
  static void FillParkingFolders() {
    for (const fs::path& folder : ParkingFolders()) {
      fs::create_directories(folder / "sub");
      vltest::WriteFile(folder / "sub" / "old.delete", "x");
    }
  }
};

// Only a piece that reads exactly daemonInstall=1 switches the daemon install on. The name counts
// letter case, "true" is not accepted, and of repeated values the last one wins, even across
// separate arguments.
TEST_F(TendrixProgram, CommandLineTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool daemonInstall;
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, false},
      {"another letter case", {"DaemonInstall=1"}, false},
      {"true instead of 1", {"daemonInstall=true"}, false},
      {"one combined argument", {"daemonInstall=1;predownInstall=2"}, true},
      {"two separate arguments", {"daemonInstall=1", "predownInstall=2"}, true},
      {"given twice, last is 0", {"daemonInstall=1;", "daemonInstall=0"}, false},
      {"given twice, last is 1", {"daemonInstall=0", "daemonInstall=1"}, true},
  };
  // The self-copy needs a local version. With one here and none in the common folder, each run
  // that enters the daemon install has a reason to copy, so the copied program shows which branch
  // was taken.
  WriteVersion(Inst(), "V1.2.3");
  MakePackage("demo", Manifest("Cmd"), {{"bin/demo.exe", "main"}});
  for (const Case& c : cases) {
    // Both results of the previous case are removed. Otherwise a copy left by a case with the
    // daemon install on would make a following case with it off look wrong.
    fs::remove_all(vltest::DriveDir() / "Vorelta" / "CommonFiles");
    fs::remove_all(App("Cmd"));
    FillParkingFolders();
    const platform::RunResult run = Run(c.args);
    // The product install runs in every case.
    EXPECT_EQ(vltest::ReadFile(App("Cmd") / "bin" / "demo.exe"), "main") << c.name;
    EXPECT_TRUE(RunLogged(run, "end TDemoInstallProductMgr.DoInstallProducs")) << c.name;
    EXPECT_EQ(fs::exists(Common() / "Tendrix"), c.daemonInstall) << c.name;
    // No QPEnvUpdate.dat is set up here, so the daemon install reports it as not found. The
    // message serves as a second sign, independent of the self-copy, that the branch ran.
    EXPECT_EQ(RunLogged(run, "dat not Found:[ " + (Inst() / "QPEnvUpdate.dat").string() + " ]"), c.daemonInstall)
        << c.name;
    // Without service programs both service steps succeed, so the daemon
    // install clears the parking folders.
    for (const fs::path& folder : ParkingFolders()) EXPECT_NE(fs::exists(folder), c.daemonInstall) << c.name << folder;
  }
}

// The copy happens only when the local version is readable and newer than the installed one, or
// when no installed version can be read. V1.2.10 counts as newer than V1.2.3, although as plain
// text it would sort before it. V1.10.3 does not parse as a version, so V1.2.3 is copied over it.
TEST_F(TendrixProgram, SelfCopyTable) {
  struct Case {
    const char* name;
    const char* local;
    const char* installed;  // nullptr: no installed Version file
    bool copies;
  };
  const std::vector<Case> cases = {
      {"nothing installed", "V1.2.3", nullptr, true},
      {"two-digit minor installed is no version", "V1.2.3", "V1.10.3", true},
      {"newer build installed", "V1.2.3", "V1.2.10", false},
      {"equal", "V1.2.3", "V1.2.3", false},
      {"local newer", "V1.2.4", "V1.2.3", true},
      {"no local version", "", "V1.2.3", false},
  };
  for (const Case& c : cases) {
    fs::remove_all(vltest::DriveDir() / "Vorelta" / "CommonFiles");
    WriteVersion(Inst(), c.local);
    if (c.installed != nullptr) WriteVersion(Common(), c.installed);
    // Read before the run, because a copy would replace the file. The value is compared only in
    // cases that have an installed version and expect no copy.
    const std::string before = fs::exists(Common() / "Version") ? vltest::ReadFile(Common() / "Version") : "";
    Run({"daemonInstall=1"});
    // No case puts a program into the common folder, only a Version file at most, so a Tendrix
    // there can only come from the run.
    EXPECT_EQ(fs::exists(Common() / "Tendrix"), c.copies) << c.name;
    if (c.copies) {
      EXPECT_EQ(vltest::ReadFile(Common() / "Tendrix"), vltest::ReadFile(Inst() / "Tendrix")) << c.name;
      EXPECT_EQ(vltest::ReadFile(Common() / "Version"), vltest::ReadFile(Inst() / "Version")) << c.name;
    } else if (c.installed != nullptr) {
      EXPECT_EQ(vltest::ReadFile(Common() / "Version"), before) << c.name;
    }
  }
}

// The installer copied over the one in the common folder gets that one's
// permission bits, also when a hold against writing makes it park the old
// program first.
TEST_F(TendrixProgram, TheSelfCopyTakesTheModeOfTheInstalledProgram) {
  struct Case {
    const char* name;
    // True when another process holds the installed program against writing during the run, which
    // forces the path that parks the old file first.
    bool held;
  };
  const std::vector<Case> cases = {
      {"copied over the installed program", false},
      {"copied after the held program was parked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vltest::DriveDir() / "Vorelta" / "CommonFiles");
    // The local version is one step newer than the installed one, so the self-copy is due in both
    // cases.
    WriteVersion(Inst(), "V1.2.4");
    WriteVersion(Common(), "V1.2.3");
    // The old program's text differs from the real installer's and its mode is set explicitly. The
    // checks below can then tell the two apart: the content must come from the new file, the mode
    // from the old one.
    vltest::WriteFile(Common() / "Tendrix", "#!/bin/sh\nexit 0\n");
    fs::permissions(Common() / "Tendrix", fs::perms(0750));
    vltest::Child holder;
    if (c.held) {
      // The product test's role: holds the file until killed.
      holder = vltest::SpawnChild("hold_file", {(Common() / "Tendrix").string(), std::to_string(platform::kDenyWrite)});
      // The child takes its hold some time after it is spawned. Without waiting for the marker
      // file, the installer could start first and overwrite the program in place, and the parking
      // path would go untested.
      ASSERT_TRUE(vltest::WaitUntil([] { return fs::exists(Common() / "Tendrix.held"); })) << "the hold of the program";
      fs::remove(Common() / "Tendrix.held");
    }
    Run({"daemonInstall=1"});
    if (c.held) {
      // The hold lasts as long as the child lives. Wait collects the killed process before the
      // next case deletes and rebuilds the folder.
      holder.Kill(SIGKILL);
      holder.Wait();
    }
    EXPECT_EQ(vltest::ReadFile(Common() / "Tendrix"), vltest::ReadFile(Inst() / "Tendrix"));
    EXPECT_EQ(fs::status(Common() / "Tendrix").permissions(), fs::perms(0750));
    EXPECT_EQ(vltest::ReadFile(Common() / "Version"), vltest::ReadFile(Inst() / "Version"));
  }
}

// Here source and target of the self-copy are the same folder, so the installer must neither park
// nor replace its own program file.
TEST_F(TendrixProgram, StartedFromTheCommonInstallerFolderCopiesNothing) {
  WriteVersion(Common(), "V1.2.3");
  fs::copy_file(Inst() / "Tendrix", Common() / "Tendrix");
  // The program is started by its path in the common folder, with that folder as its working
  // folder, because the test depends on where the installer runs from.
  platform::RunResult run = platform::RunAndWait({Common() / "Tendrix", {"daemonInstall=1"}, Common(), {}}, vltest::kHangBound);
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_FALSE(fs::exists(Common() / "_DeleteFiles" / "Tendrix"));
  // Listing the whole folder also catches leftovers the test could not name in advance. Directory
  // order is unspecified, so the names are sorted before the comparison. Log is the one entry the
  // run itself adds.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Common())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Log", "Tendrix", "Version"}));
}

TEST_F(TendrixProgram, AnInstalledProgramInUseIsParkedAndReplaced) {
  WriteVersion(Inst(), "V1.2.4");
  WriteVersion(Common(), "V1.2.3");
  vltest::WriteFile(Common() / "Tendrix", "old program");
  uint32_t error = 0;
  // The test process itself keeps this hold until the end of the test, so it is in force for the
  // whole run. The old file cannot be written over and has to be moved aside for the new one to
  // take its name.
  auto hold = platform::FileHold::Hold(Common() / "Tendrix", platform::kDenyWrite, error);
  ASSERT_EQ(error, 0u);
  Run({"daemonInstall=1"});
  // The parking folder was cleared after the services succeeded, but the
  // new program and its version are in place.
  EXPECT_EQ(vltest::ReadFile(Common() / "Tendrix"), vltest::ReadFile(Inst() / "Tendrix"));
  EXPECT_EQ(vltest::ReadFile(Common() / "Version"), vltest::ReadFile(Inst() / "Version"));
}

TEST_F(TendrixProgram, ASecondInstanceEndsAtOnceWhileTheFirstRuns) {
  // The first instance is stopped while it installs a package, holding the
  // single-instance mutex.
  MakePackage("demo", Manifest("Single"), {{"bin/demo.exe", "main"}, {"big.bin", std::string(50 << 20, 'z')}});
  std::error_code error;
  platform::ChildProcess first = platform::ChildProcess::Start({Inst() / "Tendrix", {}, Inst(), {}}, error);
  ASSERT_TRUE(first.valid());
  // Each process logs to a file with its own pid in the name, so the lines of the two instances
  // never mix.
  const fs::path firstLog = Inst() / "Log" / ("Tendrix_" + std::to_string(first.pid()) + ".log");
  // The first instance must be past taking the mutex before it is stopped. The line that opens the
  // product install proves that, whereas stopping it earlier could let the second instance run in
  // full.
  ASSERT_TRUE(vltest::WaitUntil([&] {
    for (const std::string& line : installertest::Lines(firstLog)) {
      if (line.find("begin TDemoInstallProductMgr.DoInstallProducs") != std::string::npos) return true;
    }
    return false;
  }, vltest::kHangBound));
  ::kill(first.pid(), SIGSTOP);
  const platform::RunResult second = Run({"daemonInstall=1"});
  // The refusal is the only line the second instance writes, so it ended before any install step.
  EXPECT_EQ(installertest::Lines(Inst() / "Log" / ("Tendrix_" + std::to_string(second.pid) + ".log")).size(), 1u);
  EXPECT_TRUE(RunLogged(second, "预部署器已经在运行，本次启动将取消。"));
  // The first instance was started without daemonInstall and the second asked for it, so a common
  // folder could only come from the second one getting too far.
  EXPECT_FALSE(fs::exists(Common()));
  ::kill(first.pid(), SIGCONT);
  // After SIGCONT the first instance has to finish its package normally; the refused start must
  // not have disturbed it.
  EXPECT_EQ(first.Wait(vltest::kHangBound), 0);
  EXPECT_EQ(vltest::ReadFile(App("Single") / "bin" / "demo.exe"), "main");
  // Once the first has ended, a new instance runs.
  EXPECT_TRUE(RunLogged(Run(), "begin TDemoInstallProductMgr.DoInstallProducs"));
}

TEST_F(TendrixProgram, TheTestHoldingTheMutexStopsTheRun) {
  // Starts as true so that the assertion below passes only if Create reports that the mutex is
  // new. A mutex left by another process would make the test meaningless.
  bool existed = true;
  auto mutex = platform::NamedMutex::Create(installer::kTendrixMutexName, true, &existed);
  ASSERT_FALSE(existed);
  MakePackage("demo", Manifest("Held"), {{"bin/demo.exe", "main"}});
  const platform::RunResult run = Run({"daemonInstall=1"});
  EXPECT_EQ(RunLog(run).size(), 1u);
  EXPECT_TRUE(RunLogged(run, "预部署器已经在运行，本次启动将取消。"));
  // The product install, which otherwise runs for any command line, is blocked as well.
  EXPECT_FALSE(fs::exists(App("Held")));
}

TEST_F(TendrixProgram, DaemonInstallCreatesTheServicesFromThePeersAndCleansUp) {
  CopyPeer("QPService");
  CopyPeer("QPIPCService");
  CopyPeer("libVLService.so");
  FillParkingFolders();
  Run({"daemonInstall=1"});
  // The update service must be running after the install, while for the other two only their
  // existence is checked.
  EXPECT_TRUE(installer::ServiceExists(installer::kQPUpdateService));
  EXPECT_TRUE(installer::IsServiceRunning(installer::kQPUpdateService));
  EXPECT_TRUE(installer::ServiceExists(installer::kQPIPCService));
  EXPECT_TRUE(installer::ServiceExists(installer::kMaintService));
  for (const fs::path& folder : ParkingFolders()) EXPECT_FALSE(fs::exists(folder)) << folder;
}

// Creating services needs elevation; starting existing ones does not. The
// parking folders are cleared only when both service steps succeed.
TEST_F(TendrixProgram, WithoutElevationTheServiceStepsFailAndTheParkingAndPackageFoldersStay) {
  struct Case {
    const char* name;
    std::vector<const char*> existing;  // services the test creates beforehand (elevated)
    // The update step covers two services, the update service and the maintenance service, and the
    // IPC step covers one. That is why the second case passes one step and fails the other.
    bool updateStepOk;
    bool ipcStepOk;
  };
  const std::vector<Case> cases = {
      {"no service exists", {}, false, false},
      {"only the update services exist", {installer::kQPUpdateService, installer::kMaintService}, true, false},
      {"all three exist", {installer::kQPUpdateService, installer::kMaintService, installer::kQPIPCService}, true,
       true},
  };
  constexpr uid_t kNobody = 65534;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Services outlive a case, and one left over would turn a step that should fail into a
    // success. Each is stopped before it is deleted.
    for (const std::string& name : platform::EnumServices()) {
      platform::StopService(name, 200ms);
      platform::DeleteService(name);
    }
    const fs::path qpService = CopyPeer("QPService");
    const fs::path ipcService = CopyPeer("QPIPCService");
    CopyPeer("libVLService.so");
    for (const char* name : c.existing) {
      platform::ServiceConfig config;
      config.name = name;
      // The names are const char*, so one side is turned into a std::string to compare text
      // instead of addresses. Only the update service gets QPService; the maintenance service
      // shares the IPC program.
      config.binaryPath = "\"" + (name == std::string(installer::kQPUpdateService) ? qpService : ipcService).string() + "\"";
      config.startType = name == std::string(installer::kQPIPCService) ? platform::ServiceStartType::OnDemand
                                                                       : platform::ServiceStartType::Automatic;
      ASSERT_EQ(platform::CreateService(config), 0u) << name;
    }
    FillParkingFolders();
    // An update-service package folder beside the installer (its files
    // touch no service).
    const fs::path packageSource = Inst() / "QPEnvUpdate";
    vltest::WriteFile(packageSource / "QPEnvUpdate" / "InstallManifest.json",
                      R"({"apps":[{"name":"Env","pid":"P-ENV","version":"V1.0.2","main":"env.txt"}]})");
    vltest::WriteFile(packageSource / "QPEnvUpdate" / "env.txt", "env");
    CopyPeer("libVLService.so", packageSource / "QPEnvUpdate");
    if (::geteuid() == 0) {
      // The whole case folder (drive root, service store, runtime folder,
      // installer folder) belongs to the ordinary user.
      vltest::LetOtherUsersReach(vltest::TempDir());
      // The recursive iterator below does not visit its own root, so the root is changed here.
      // lchown acts on a symbolic link itself, not on its target. run_unelevated later takes its
      // user id from the installer's owner, so this step also decides who runs it.
      ASSERT_EQ(::lchown(vltest::TempDir().c_str(), kNobody, kNobody), 0);
      for (const auto& entry : fs::recursive_directory_iterator(vltest::TempDir())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
      }
    }
    vltest::Child child = vltest::SpawnChild("run_unelevated", {(Inst() / "Tendrix").string(), "daemonInstall=1"});
    const int pid = child.pid();
    // The program ends with 0 even in the cases where service steps fail; failures show only in
    // its log.
    ASSERT_EQ(child.Wait(), 0);
    const fs::path log = Inst() / "Log" / ("Tendrix_" + std::to_string(pid) + ".log");
    // The child was not started through Run, so there is no RunResult to hand to RunLogged, and
    // the log is searched by pid instead.
    const auto logged = [&](const std::string& text) {
      for (const std::string& line : installertest::Lines(log)) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(logged("end TDemoInstallProductMgr.DoInstallProducs"));
    // Nothing was created without elevation.
    for (const char* name : {installer::kQPUpdateService, installer::kMaintService, installer::kQPIPCService}) {
      const bool existed = std::find_if(c.existing.begin(), c.existing.end(), [&](const char* e) {
                             return std::string(e) == name;
                           }) != c.existing.end();
      EXPECT_EQ(installer::ServiceExists(name), existed) << name;
    }
    EXPECT_EQ(logged("InstallQpEnvUpdate Fail [SvrName:QPUpdateService"), !c.updateStepOk);
    EXPECT_EQ(logged("InstallVLService Fail [SvrName:VoreltaMaintSvc]"), !c.updateStepOk);
    EXPECT_EQ(logged("InstallQpEnvUpdate Fail [SvrName:ServiceQPIPC"), !c.ipcStepOk);
    // An automatic service that existed was started by the ordinary user.
    EXPECT_EQ(installer::IsServiceRunning(installer::kQPUpdateService), c.updateStepOk);
    // True only in the last case. One failed step is enough to keep all the parking folders.
    const bool cleared = c.updateStepOk && c.ipcStepOk;
    for (const fs::path& folder : ParkingFolders()) EXPECT_NE(fs::exists(folder), cleared) << folder;
    // The package's files are installed in all three cases, whatever the service steps do. Only
    // the removal of its source folder depends on both of them succeeding.
    EXPECT_EQ(vltest::ReadFile(installertest::Update() / "env.txt"), "env");
    EXPECT_NE(fs::exists(packageSource), cleared);
  }
}

}  // namespace
