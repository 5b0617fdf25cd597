// Product installation by the real Tendrix program over packages made by
// `zip`: which products install, user files, restart mode, running and held
// targets, restore after a failed copy, refused archive entries and install
// paths (runs killed at each phase: TendrixCrashTest.cpp).
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Installer/common/InstallerUtils.h"
#include "TendrixFixture.h"
#include "platform/FileOps.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/RestartReplace.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installertest::CopyPeer;
using installertest::ExitCodeOf;
using installertest::Tree;

// Tests drop a package into Inst(), run the program as a process of its own with Run(), and judge
// it by what it leaves behind: the product folder under App(), the records in VLAppRepo.txt, the
// run's log and the list of pending restart operations. Disk state carries over from one Run() to
// the next within a test, so a first run often installs the version that a later one updates, and
// table tests reset what their next row depends on. A restart is played by running vlstartup,
// which carries out the pending operations. Targets in use are played by child processes that hold
// a file until they are killed.
platform::RunResult RunStartup() {
  platform::Command command;
  command.program = vltest::BinDir() / "vlstartup";
  return platform::RunAndWait(command, vltest::kHangBound);
}

// Holds `args[0]` denying `args[1]` (a FileDeny number) until killed.
VLTEST_CHILD_MAIN(hold_file) {
  uint32_t error = 0;
  auto hold = platform::FileHold::Hold(args.at(0), static_cast<unsigned>(std::stoul(args.at(1))), error);
  // Leaving before the marker is written means that a parent waiting for the ".held" file does not
  // go on as if the hold were in place.
  if (error != 0) return 3;
  // Written after the hold is taken, so its presence tells the parent that the denial is in force.
  // It lies beside the held file, inside the product folder, which is why the tests delete it
  // before they install.
  vltest::WriteFile(args.at(0) + ".held", "");
  // `hold` lives as long as this scope, so the child must not return; the parent ends it with
  // SIGKILL.
  for (;;) std::this_thread::sleep_for(1s);
}

// Fixture that adds the two shared libraries to the base set-up. They land outside Inst(), since
// the exact folder content expected by NoPackageDoesNothing does not list them.
class TendrixProducts : public installertest::TendrixRun {
 protected:
  void SetUp() override {
    TendrixRun::SetUp();
    CopyPeer("libVLAppRepo.so");
    CopyPeer("libVLService.so");
  }
  // A store that was not created yet reads as an empty string, so a search for a product's record
  // gives npos both when the file is missing and when the record is.
  static std::string Repository() {
    const fs::path store = installertest::Update() / "VLAppRepo.txt";
    return fs::exists(store) ? vltest::ReadFile(store) : std::string();
  }
};

TEST_F(TendrixProducts, NoPackageDoesNothing) {
  const platform::RunResult run = Run();
  EXPECT_TRUE(RunLogged(run, "end TDemoInstallProductMgr.DoInstallProducs"));
  EXPECT_FALSE(RunLogged(run, "执行 DoProductInstall 失败,请检查."));
  // Compares the whole folder, so one stray file or folder fails the test. The log's name carries
  // the run's process id, and its text is compared with itself: its presence counts here, not its
  // content.
  EXPECT_EQ((Tree(Inst())), (std::map<std::string, std::string>{
                                {"Tendrix", vltest::ReadFile(vltest::BinDir() / "Tendrix")},
                                {"Log/", ""},
                                {"Log/Tendrix_" + std::to_string(run.pid) + ".log",
                                 vltest::ReadFile(Inst() / "Log" / ("Tendrix_" + std::to_string(run.pid) + ".log"))}}));
}

TEST_F(TendrixProducts, InstallsRegistersAndKeepsTheManifestInTheProductFolder) {
  const std::string manifest = Manifest("Reg", R"(,"svc":{"id":"SvcA","bin":"svc.exe","eventplan":"daily"})");
  // The second name goes into the archive as GBK bytes and is looked for below under its UTF-8
  // name, so the unpacking has to convert it.
  MakePackage("demo", manifest, {{"bin/demo.exe", "main"}, {platform::Utf8ToGbk("数据.txt"), "gbk"}});
  Run();
  EXPECT_EQ(vltest::ReadFile(App("Reg") / "bin" / "demo.exe"), "main");
  EXPECT_EQ(vltest::ReadFile(App("Reg") / "数据.txt"), "gbk");
  EXPECT_EQ(vltest::ReadFile(App("Reg") / "InstallManifest.json"), manifest);
  // One record is the pid, the version and the folder with a closing slash, parted by tabs, then
  // the key=value list. The main file keeps the manifest's backslash, and exccmd, which this
  // manifest does not set, still appears with an empty value.
  EXPECT_NE(Repository().find("P-Reg\tV1.0.1\t" + App("Reg").string() +
                              "/\tName=Demo;main=bin\\demo.exe;exccmd=;SvcID=SvcA;SvcBin=svc.exe;EventPlan=daily;"),
            std::string::npos)
      << Repository();
  // The service entry starts with the manifest's svc id, and its SvcVer is the version of the
  // product, V1.0.1.
  EXPECT_NE(vltest::ReadFile(installertest::Update() / "VLService.added").find("SvcA|SvcBin=svc.exe;EventPlan=daily;SvcVer=V1.0.1;"),
            std::string::npos);
  // The archive stays, its unpacked folder and the backup are gone.
  EXPECT_TRUE(fs::exists(Inst() / "demo.dat"));
  EXPECT_FALSE(fs::exists(Inst() / "demoTmp"));
  EXPECT_FALSE(fs::exists(App("Reg").string() + "_Backup"));
}

// Decides by version first and by digest second. No row restores the registered version, so the
// newer one must stay last: once V1.0.3 is registered, the V1.0.2 rows would count as older.
TEST_F(TendrixProducts, NeedInstallTable) {
  // Installed: V1.0.2 whose main file is "main".
  MakePackage("demo", Manifest("Need", "", "V1.0.2"), {{"bin/demo.exe", "main"}, {"data.txt", "installed"}});
  Run();
  ASSERT_EQ(vltest::ReadFile(App("Need") / "data.txt"), "installed");
  // Taken from the installed main file, so the first row compares equal content; its lower-cased
  // form must match as well.
  const std::string digest = installer::FileMD5(App("Need") / "bin" / "demo.exe");
  struct Case {
    const char* name;
    std::string version;
    std::string mainmd5;
    bool installs;
  };
  // The digest matters at equal versions: V1.0.2 with a different digest installs again, while
  // V1.0.1 with that same digest does not. V1.0.3 needs no digest.
  const std::vector<Case> cases = {
      {"same version, same digest (lower case)", "V1.0.2", platform::LowerCase(digest), false},
      {"same version, no digest", "V1.0.2", "", false},
      {"same version, another digest", "V1.0.2", "0123456789ABCDEF0123456789ABCDEF", true},
      {"older version", "V1.0.1", "0123456789ABCDEF0123456789ABCDEF", false},
      {"newer version", "V1.0.3", "", true},
  };
  for (const Case& c : cases) {
    // Puts back what an earlier row may have replaced. After the "another digest" row data.txt
    // reads "new", and the "older version" row, which expects "installed", would fail without
    // this.
    vltest::WriteFile(App("Need") / "data.txt", "installed");
    vltest::WriteFile(App("Need") / "bin" / "demo.exe", "main");
    // The empty usercfg is what makes data.txt a usable sign. Without the key existing files are
    // kept, so the file would read "installed" whether or not the product was installed.
    const std::string extra = R"(,"usercfg":[])" + (c.mainmd5.empty() ? "" : R"(,"mainmd5":")" + c.mainmd5 + "\"");
    MakePackage("demo", Manifest("Need", extra, c.version), {{"bin/demo.exe", "main"}, {"data.txt", "new"}});
    Run();
    EXPECT_EQ(vltest::ReadFile(App("Need") / "data.txt"), c.installs ? "new" : "installed") << c.name;
    // Checked for the rows that install nothing too: the unpacked folder must go even when the
    // package turns out not to be needed.
    EXPECT_FALSE(fs::exists(Inst() / "demoTmp")) << c.name;
  }
}

// Shows the three meanings of usercfg: a missing key protects files that already exist, an empty
// list protects none, and a list protects the files it names.
TEST_F(TendrixProducts, UserFileTable) {
  struct Case {
    const char* name;
    const char* usercfg;
    const char* userIni;
    const char* other;
  };
  const std::vector<Case> cases = {
      {"absent keeps every existing file", "", "old", "old"},
      {"empty overwrites all", R"(,"usercfg":[])", "new", "new"},
      {"one file kept", R"(,"usercfg":["conf\\user.ini"])", "old", "new"},
  };
  for (const Case& c : cases) {
    fs::remove_all(App("User"));
    fs::create_directories(App("User") / "conf");
    vltest::WriteFile(App("User") / "conf" / "user.ini", "old");
    vltest::WriteFile(App("User") / "other.txt", "old");
    MakePackage("demo", Manifest("User", c.usercfg),
                {{"bin/demo.exe", "main"}, {"conf/user.ini", "new"}, {"other.txt", "new"}, {"added.txt", "new"}});
    // The rows install the same version without a digest. With the record of the row before still
    // there, the product would count as installed and the package would be skipped.
    fs::remove(installertest::Update() / "VLAppRepo.txt");
    Run();
    EXPECT_EQ(vltest::ReadFile(App("User") / "conf" / "user.ini"), c.userIni) << c.name;
    EXPECT_EQ(vltest::ReadFile(App("User") / "other.txt"), c.other) << c.name;
    // added.txt has no older copy to protect, so it arrives even in the row that keeps existing
    // files.
    EXPECT_EQ(vltest::ReadFile(App("User") / "added.txt"), "new") << c.name;
  }
}

TEST_F(TendrixProducts, RestartModeStagesEverythingForTheRestart) {
  MakePackage("demo", Manifest("Boot", "", "V1.0.1"), {{"bin/demo.exe", "v1"}, {"lib/a.so", "v1"}});
  Run();
  // Taken after V1.0.1 is in place; the restart-mode run must leave this state as it is.
  const auto before = Tree(App("Boot"));
  MakePackage("demo", Manifest("Boot", R"(,"updatemode":"REBOOT","usercfg":[])", "V1.0.2"),
              {{"bin/demo.exe", "v2"}, {"lib/a.so", "v2"}});
  Run();
  auto now = Tree(App("Boot"));
  std::vector<std::string> staged;
  // Splits the tree in two: what lies below Update/ is staging and is taken out of the comparison,
  // the rest must equal the earlier tree. Folder keys end in a slash and are not counted as staged
  // files.
  for (auto it = now.begin(); it != now.end();) {
    if (it->first.rfind("Update/", 0) == 0) {
      if (it->first.back() != '/') staged.push_back(it->first);
      it = now.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(now, before);  // nothing in the install folder changed now
  EXPECT_EQ(staged.size(), 3u);  // the two files and the manifest
  // One operation for each staged file: bin/demo.exe, lib/a.so and the manifest.
  EXPECT_EQ(platform::PendingRestartOperations().size(), 3u);
  // Plays the restart. After it the new content must be in place and the list empty, so that a
  // further start has nothing to repeat.
  ASSERT_EQ(RunStartup().exitCode, 0);
  EXPECT_EQ(vltest::ReadFile(App("Boot") / "bin" / "demo.exe"), "v2");
  EXPECT_EQ(vltest::ReadFile(App("Boot") / "lib" / "a.so"), "v2");
  EXPECT_TRUE(platform::PendingRestartOperations().empty());
}

// The start-up command run with its output kept (standard output in `out`,
// standard error in `err`); with `killAt`, the command is killed right after
// its `killAt`-th move onto the file `killName` of `killFolder` (the test
// shim, preloaded).
platform::RunResult RunStartupInto(const fs::path& out, const fs::path& err, const fs::path& killFolder = {},
                                   const std::string& killName = {}, int killAt = 0) {
  platform::Command command;
  command.program = "/bin/sh";
  // The paths travel as arguments and not as part of the script, so the shell does not interpret
  // their characters. exec puts the start-up command in the shell's place, so a signal that ends
  // it ends the very process RunAndWait waits for.
  command.args = {"-c", "exec \"$0\" >\"$1\" 2>\"$2\"", (vltest::BinDir() / "vlstartup").string(), out.string(),
                  err.string()};
  if (killAt > 0) {
    // AddressSanitizer refuses to start when another library is loaded ahead of its runtime, as a
    // preloaded one is. The check is switched off by an option appended to the caller's own
    // options after a colon, so those stay in force.
    const char* asan = std::getenv("ASAN_OPTIONS");
    command.env = {"LD_PRELOAD=" + (vltest::BinDir() / "libVltestKillShim.so").string(),
                   std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                       "verify_asan_link_order=0",
                   "VLTEST_KILL_PROGRAM=vlstartup", "VLTEST_KILL_FOLDER=" + killFolder.string(),
                   "VLTEST_KILL_NAME=" + killName, "VLTEST_KILL_AT=" + std::to_string(killAt), "VLTEST_KILL_AFTER=1"};
  }
  return platform::RunAndWait(command, vltest::kHangBound);
}

// A restart-mode install staged behind one that still waits for the
// restart: the list moves the first one's staged files onto the targets,
// then the second one's onto the same targets. The restart is killed right
// after the second move onto the program; the next start finishes the list,
// exits 0 and reports nothing as failed, and the tree is the second one's.
TEST_F(TendrixProducts, AnInstallStagedBehindAWaitingOneSurvivesAKilledRestart) {
  MakePackage("demo", Manifest("Boot", "", "V1.0.1"), {{"bin/demo.exe", "v1"}, {"lib/a.so", "v1"}});
  Run();
  // Both updates are installed with no start-up run between them, so the operations of V1.0.2 are
  // still waiting when those of V1.0.3 are added.
  for (const std::string version : {"2", "3"}) {
    MakePackage("demo", Manifest("Boot", R"(,"updatemode":"REBOOT","usercfg":[])", "V1.0." + version),
                {{"bin/demo.exe", "v" + version}, {"lib/a.so", "v" + version}});
    Run();
  }
  const fs::path program = App("Boot") / "bin" / "demo.exe";
  const auto pending = platform::PendingRestartOperations();
  // Makes sure that the program is the target of two moves; with fewer, the kill at the second
  // move below would not take place.
  ASSERT_EQ(std::count_if(pending.begin(), pending.end(), [&](const auto& op) { return op.target == program; }), 2)
      << "both versions wait for the restart";
  EXPECT_EQ(vltest::ReadFile(program), "v1");

  const fs::path out = vltest::TempDir() / "startup.out", err = vltest::TempDir() / "startup.err";
  // The first move onto demo.exe brings v2 and the second v3. The kill follows the second at once,
  // before the command can finish its work and exit.
  const platform::RunResult killed = RunStartupInto(out, err, program.parent_path(), "demo.exe", 2);
  ASSERT_FALSE(killed.error) << killed.error.message();
  ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << "not killed at the second move onto the program";
  // Reading v3 proves that the kill came after the second move and not before it.
  ASSERT_EQ(vltest::ReadFile(program), "v3");

  const platform::RunResult next = RunStartupInto(out, err);
  ASSERT_FALSE(next.error) << next.error.message();
  // Moves done before the kill have used up their staged files. A start that took such a missing
  // file for an error would show it here or in the exit code.
  const std::string failed = vltest::ReadFile(err);
  EXPECT_EQ(next.exitCode, 0) << failed;
  EXPECT_EQ(failed.find("failed"), std::string::npos) << failed;
  EXPECT_EQ(vltest::ReadFile(program), "v3");
  EXPECT_EQ(vltest::ReadFile(App("Boot") / "lib" / "a.so"), "v3");
  EXPECT_TRUE(platform::PendingRestartOperations().empty());
}

TEST_F(TendrixProducts, ARunningTargetProgramIsEndedAndReplaced) {
  // A program of this platform: an ELF file without extension.
  fs::create_directories(App("Run") / "bin");
  // The copy is a real program that can be started, and it leaves a ".starts" file beside itself
  // once it runs.
  const fs::path program = CopyPeer("QPService", App("Run") / "bin", "demo");
  std::error_code error;
  platform::ChildProcess child = platform::ChildProcess::Start({program, {}, {}, {}}, error);
  ASSERT_TRUE(child.valid());
  // Without this wait the install could come before the program is up, and the test would replace
  // a file that is not in use.
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(program.string() + ".starts"); }));
  MakePackage("demo", Manifest("Run", R"(,"usercfg":[])"), {{"bin/demo", "new program"}});
  const platform::RunResult run = Run();
  EXPECT_TRUE(child.Wait(vltest::kHangBound).has_value());  // ended as TerminateProcess ends a program
  EXPECT_EQ(vltest::ReadFile(program), "new program");
  EXPECT_TRUE(RunLogged(run, "KillAllProcessByFileName[" + program.string() + "] success."));
}

// Two degrees of holding lead to two outcomes: write.dll, denied for writing alone, is replaced at
// once, while delete.dll, denied for deletion too, waits for the restart. Either way the install
// counts as a success.
TEST_F(TendrixProducts, HeldFilesAreReplacedOrStagedForTheRestart) {
  fs::create_directories(App("Held"));
  vltest::WriteFile(App("Held") / "write.dll", "old");
  vltest::WriteFile(App("Held") / "delete.dll", "old");
  vltest::Child denyWrite =
      vltest::SpawnChild("hold_file", {(App("Held") / "write.dll").string(), std::to_string(platform::kDenyWrite)});
  vltest::Child denyAll = vltest::SpawnChild(
      "hold_file", {(App("Held") / "delete.dll").string(), std::to_string(platform::kDenyWrite | platform::kDenyDelete)});
  // Both holds must be in force before the install starts; otherwise a file could be replaced
  // before its holder has it.
  ASSERT_TRUE(vltest::WaitUntil([&] {
    return fs::exists(App("Held") / "write.dll.held") && fs::exists(App("Held") / "delete.dll.held");
  }));
  fs::remove(App("Held") / "write.dll.held");
  fs::remove(App("Held") / "delete.dll.held");
  MakePackage("demo", Manifest("Held", R"(,"usercfg":[])"),
              {{"bin/demo.exe", "main"}, {"write.dll", "new"}, {"delete.dll", "new"}});
  const platform::RunResult run = Run();
  // Denied write only: the file can still be deleted, so it is replaced now.
  EXPECT_EQ(vltest::ReadFile(App("Held") / "write.dll"), "new");
  // Denied delete too: four tries, then staged for the restart.
  EXPECT_EQ(vltest::ReadFile(App("Held") / "delete.dll"), "old");
  EXPECT_TRUE(RunLogged(run, "the existing file[" + (App("Held") / "delete.dll").string() + "] Will replace on restart."));
  int renameFailures = 0;
  // Each log line that reports a failed rename adds one. The total of four belongs to delete.dll
  // alone, as write.dll is replaced without such a failure.
  for (const std::string& line : RunLog(run)) renameFailures += line.find("RenameFile failed") != std::string::npos;
  EXPECT_EQ(renameFailures, 4);
  const auto pending = platform::PendingRestartOperations();
  // A single operation also proves that write.dll was not staged on top of being replaced. The
  // assertion guards the uses of pending[0] that follow.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].target, App("Held") / "delete.dll");
  EXPECT_EQ(pending[0].source.parent_path(), App("Held") / "Update" / "need_reboot" / "default");
  EXPECT_EQ(pending[0].source.extension(), ".tmp");
  // A later install leaves the staged file that still waits for the restart.
  MakePackage("demo", Manifest("Held", R"(,"usercfg":[],"updatemode":"reboot")", "V1.0.2"), {{"bin/demo.exe", "main"}});
  Run();
  EXPECT_TRUE(fs::exists(pending[0].source));
  // The holder must be gone before the restart is played, as its denial would stand in the way of
  // the move onto delete.dll.
  denyAll.Kill(SIGKILL);
  denyAll.Wait();
  ASSERT_EQ(RunStartup().exitCode, 0);
  // The V1.0.2 package has no delete.dll, so the "new" found here can come from nothing but the
  // file staged by the first install.
  EXPECT_EQ(vltest::ReadFile(App("Held") / "delete.dll"), "new");
  // `run` is still the first install: leaving a file to the restart is logged as a normal end, not
  // as a failure.
  EXPECT_TRUE(RunLogged(run, "end TDemoInstallProductMgr.DoInstallProducs"));
  EXPECT_FALSE(RunLogged(run, "执行 DoProductInstall 失败,请检查."));
}

// A package whose entries carry no execute bit (stored by Python's
// writestr) replaces a 0755 program and script. By whichever road a file
// takes, it gets the bits of the file it replaces (also a private file whose
// entry is executable stays private) and the program and script run as the
// new version; a file at a new name keeps its entry's mode.
TEST_F(TendrixProducts, AReplacedFileHandsItsModeOnByEveryRoad) {
  // A road is a form of package together with an obstacle. kFolder and kHeldWrite use a folder
  // package and the others an archive; kRestart and kHeldDelete reach their final state after the
  // restart.
  enum Road { kArchive, kFolder, kRestart, kHeldWrite, kHeldDelete };
  struct Case {
    const char* name;
    Road road;
  };
  const std::vector<Case> cases = {
      {"moved from the unpacked archive", kArchive},
      {"copied from a folder package", kFolder},
      {"staged for the restart", kRestart},
      {"copied after the target held against writing was deleted", kHeldWrite},
      {"staged for the restart as the hold refuses deletion too", kHeldDelete},
  };
  // Programs of this platform: ELF files that end at once.
  const std::string oldProgram = vltest::ReadFile("/bin/false");
  const std::string newProgram = vltest::ReadFile("/bin/true");
  const std::map<std::string, std::string> files = {{"bin/demo.exe", newProgram},
                                                    {"run.sh", "#!/bin/sh\nexit 42\n"},
                                                    {"conf.txt", "new conf"},
                                                    {"new.txt", "new"},
                                                    {"tool.sh", "#!/bin/sh\nexit 43\n"}};
  // Chosen against the installed modes. conf.txt is executable in the package but 0600 on disk,
  // while demo.exe and run.sh are 0755 on disk but not executable in the package, so a mode taken
  // from the wrong side shows. tool.sh has no older copy and keeps its 0755.
  const std::vector<std::string> executables = {"conf.txt", "tool.sh"};
  const fs::path app = App("Modes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the product, both forms of package and the record. The roads share one version, so a
    // leftover record would make the next install be skipped, and a leftover package would be
    // installed alongside the new one.
    fs::remove_all(app);
    fs::remove_all(Inst() / "pkg");
    fs::remove(Inst() / "demo.dat");
    fs::remove(installertest::Update() / "VLAppRepo.txt");
    const std::map<std::string, std::pair<std::string, unsigned>> installed = {
        {"bin/demo.exe", {oldProgram, 0755}}, {"run.sh", {"#!/bin/sh\nexit 41\n", 0755}}, {"conf.txt", {"old conf", 0600}}};
    for (const auto& [path, file] : installed) {
      fs::create_directories((app / path).parent_path());
      vltest::WriteFile(app / path, file.first);
      // Sets the exact bits, whatever the process's umask made of the new file.
      fs::permissions(app / path, fs::perms(file.second));
    }
    const std::string manifest =
        Manifest("Modes", c.road == kRestart ? R"(,"usercfg":[],"updatemode":"reboot")" : R"(,"usercfg":[])");
    if (c.road == kFolder || c.road == kHeldWrite) {
      // A folder package: its files with the modes an unpacked entry gets.
      vltest::WriteFile(Inst() / "pkg" / "InstallManifest.json", manifest);
      for (const auto& [path, content] : files) {
        fs::create_directories((Inst() / "pkg" / path).parent_path());
        vltest::WriteFile(Inst() / "pkg" / path, content);
        const bool executable = std::find(executables.begin(), executables.end(), path) != executables.end();
        fs::permissions(Inst() / "pkg" / path, fs::perms(executable ? 0755 : 0644));
      }
    } else {
      MakeWritestrZip(Inst() / "demo.dat", manifest, files, executables);
    }
    std::vector<vltest::Child> holders;
    if (c.road == kHeldWrite || c.road == kHeldDelete) {
      // Denying writing leaves deletion open, so the target can be deleted and copied anew;
      // denying both forces the staging.
      const unsigned deny = c.road == kHeldWrite ? platform::kDenyWrite : platform::kDenyWrite | platform::kDenyDelete;
      for (const char* path : {"bin/demo.exe", "run.sh"}) {
        holders.push_back(vltest::SpawnChild("hold_file", {(app / path).string(), std::to_string(deny)}));
        const fs::path mark = (app / path).string() + ".held";
        ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(mark); })) << "the hold of " << path;
        // Removed before the install so that the marker is not taken for a file of the product.
        fs::remove(mark);
      }
    }
    Run();
    // Ended before the restart below, whose moves the holds would refuse; Wait() makes sure that
    // the process is really gone.
    for (vltest::Child& holder : holders) {
      holder.Kill(SIGKILL);
      holder.Wait();
    }
    if (c.road == kRestart || c.road == kHeldDelete) {
      EXPECT_EQ(vltest::ReadFile(app / "run.sh"), "#!/bin/sh\nexit 41\n");  // not before the restart
      ASSERT_EQ(RunStartup().exitCode, 0);
    }
    for (const auto& [path, content] : files) EXPECT_EQ(vltest::ReadFile(app / path), content) << path;
    // The lookups use at(), which throws for a file that is missing, so a lost file cannot pass as
    // one with mode 0.
    const std::map<std::string, unsigned> modes = installertest::Modes(app);
    EXPECT_EQ(modes.at("bin/demo.exe"), 0755u);
    EXPECT_EQ(modes.at("run.sh"), 0755u);
    EXPECT_EQ(modes.at("conf.txt"), 0600u);
    EXPECT_EQ(modes.at("new.txt"), 0644u);
    EXPECT_EQ(modes.at("tool.sh"), 0755u);
    // Running the files checks content and execute bit together: run.sh gives 42 in the new
    // version and 41 in the old, and the new tool.sh gives 43.
    EXPECT_EQ(ExitCodeOf(app / "bin" / "demo.exe"), 0);
    EXPECT_EQ(ExitCodeOf(app / "run.sh"), 42);
    EXPECT_EQ(ExitCodeOf(app / "tool.sh"), 43);
    // The roads share the restart list, so an operation left over here would be carried out in the
    // restart of a later road.
    EXPECT_TRUE(platform::PendingRestartOperations().empty());
  }
}

// The package replaces files, adds some at the top and in a new subfolder, and cannot be
// completed. Restoring must bring back the old content and modes and also remove what was added.
TEST_F(TendrixProducts, AFailedCopyRestoresTheTreeByteForByte) {
  fs::create_directories(App("Fail") / "keep");
  vltest::WriteFile(App("Fail") / "a.txt", "old a");
  vltest::WriteFile(App("Fail") / "keep" / "b.txt", "old b");
  // zdir/x.txt needs a folder named zdir, but a plain file has that name, so the copy cannot
  // succeed.
  vltest::WriteFile(App("Fail") / "zdir", "a file where the package needs a folder");
  vltest::WriteFile(App("Fail") / "run.sh", "#!/bin/sh\nexit 41\n");
  // The old files come back with their own bits, set-id included.
  fs::permissions(App("Fail") / "run.sh", fs::perms(0755));
  // Set-id bits are easily lost, as Linux clears them when an unprivileged process writes to a
  // file. A restore that brought back the content alone would leave this file without them.
  fs::permissions(App("Fail") / "a.txt", fs::perms(04755));
  fs::permissions(App("Fail") / "keep" / "b.txt", fs::perms(0600));
  const auto original = Tree(App("Fail"));
  // Tree() holds the content and this map the permission bits; both are needed to call the
  // restored product unchanged.
  const auto originalModes = installertest::Modes(App("Fail"));
  MakePackage("demo", Manifest("Fail", R"(,"usercfg":[])"),
              {{"a.txt", "new a"}, {"added.txt", "new"}, {"keep/b.txt", "new b"}, {"keep/new/c.txt", "new c"},
               {"run.sh", "#!/bin/sh\nexit 42\n"}, {"zdir/x.txt", "x"}});
  const platform::RunResult run = Run();
  EXPECT_EQ(installertest::TreeDiff(Tree(App("Fail")), original), "");
  EXPECT_EQ(installertest::Modes(App("Fail")), originalModes);
  EXPECT_EQ(ExitCodeOf(App("Fail") / "run.sh"), 41);
  EXPECT_FALSE(fs::exists(App("Fail").string() + "_Backup"));
  EXPECT_TRUE(RunLogged(run, "begin TInstallProduct.RestoreFiles "));
  EXPECT_TRUE(RunLogged(run, "安装产品[name:Demo,pid:P-Fail] 失败,请检查"));
  EXPECT_TRUE(RunLogged(run, "执行 DoProductInstall 失败,请检查."));
  // The old files were written by the test and not installed, so no record existed before, and the
  // failed install must not leave one.
  EXPECT_EQ(Repository().find("P-Fail"), std::string::npos);
}

// Restart mode whose schedule cannot be written falls back to the direct
// copy; the backup, given up before the schedule, is made again for it, so a
// copy that fails still restores the product byte for byte.
TEST_F(TendrixProducts, ARestartModeFallBackThatFailsRestoresTheTree) {
  MakePackage("demo", Manifest("Fall", R"(,"usercfg":[])", "V1.0.1"), {{"bin/demo.exe", "v1"}, {"a.txt", "old a"}});
  Run();
  // Placed after V1.0.1 is installed, so that install succeeds and the direct copy of V1.0.2 meets
  // the obstacle.
  vltest::WriteFile(App("Fall") / "zdir", "a file where the package needs a folder");
  const auto original = Tree(App("Fall"));
  MakePackage("demo", Manifest("Fall", R"(,"updatemode":"reboot","usercfg":[])", "V1.0.2"),
              {{"bin/demo.exe", "v2"}, {"a.txt", "new a"}, {"added.txt", "new"}, {"zdir/x.txt", "x"}});
  // The machine's list cannot be written: a folder stands where its file goes.
  const fs::path hive = platform::RegistryHivePath(platform::RegHive::LocalMachine);
  fs::remove(hive);
  fs::create_directories(hive);
  const platform::RunResult run = Run();
  // Takes the obstacle away before the checks; it was needed for this one run.
  fs::remove_all(hive);
  // Proves that scheduling was tried and failed, so that the restore checked below belongs to the
  // direct copy that follows it.
  EXPECT_TRUE(RunLogged(run, "replace on restart Exception:"));
  auto now = Tree(App("Fall"));
  // The attempt to schedule may leave staging below Update/, which is not part of the installed
  // files, so those entries are left out of the comparison.
  for (auto it = now.begin(); it != now.end();) it = it->first.rfind("Update/", 0) == 0 ? now.erase(it) : std::next(it);
  EXPECT_EQ(installertest::TreeDiff(now, original), "");
  EXPECT_FALSE(fs::exists(App("Fall").string() + "_Backup"));
  EXPECT_TRUE(RunLogged(run, "begin TInstallProduct.RestoreFiles "));
  // Unlike a first install that fails, this one has a record already, and it must go on naming
  // V1.0.1, the version that is on disk again.
  EXPECT_NE(Repository().find("P-Fall\tV1.0.1"), std::string::npos) << Repository();
}

// The fall-back copies nothing while an operation staged for the product's
// restart still waits: the restart would put that file over the copy, and
// outdate the backup a kill in the copy leaves. The product fails and is
// left to the restart. Operations staged elsewhere do not hold it back.
TEST_F(TendrixProducts, ARestartModeFallBackCopiesNothingWhileTheProductsRestartOperationsWait) {
  // Takes the tree by value, so the caller's snapshot stays whole while the staging entries are
  // erased from the copy.
  const auto WithoutUpdate = [](std::map<std::string, std::string> tree) {
    for (auto it = tree.begin(); it != tree.end();) it = it->first.rfind("Update/", 0) == 0 ? tree.erase(it) : std::next(it);
    return tree;
  };
  struct Case {
    const char* name;
    std::string product;
    std::string waitingIn;  // below the drive's Apps folder
    bool copied;
  };
  // The last two rows mark the limits of the rule. Staging below another product does not count,
  // and neither does need_reboot2: its path begins with the text "WaitD/Update/need_reboot" but is
  // not inside that folder, so the match has to be made by whole path parts.
  const std::vector<Case> cases = {
      {"the product's locked-file staging", "WaitA", "WaitA/Update/need_reboot/default", false},
      {"an earlier restart-mode install's staging", "WaitB", "WaitB/Update/need_reboot/dm-00001", false},
      {"another product's staging", "WaitC", "Other/Update/need_reboot/default", true},
      {"a folder beside the staging root, its name begun alike", "WaitD", "WaitD/Update/need_reboot2", true},
  };
  const fs::path hive = platform::RegistryHivePath(platform::RegHive::LocalMachine);
  // The lock is blocked and the list file itself is left alone, because the run has to find the
  // waiting operation in it.
  const fs::path hiveLock = hive.string() + ".lock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakePackage("demo", Manifest(c.product, R"(,"usercfg":[])", "V1.0.1"), {{"bin/demo.exe", "v1"}, {"a.txt", "old a"}});
    Run();
    const fs::path staged = App("") / c.waitingIn / "dm-00000.tmp";
    vltest::WriteFile(staged, "waits for the restart");
    // The waiting file's target lies outside the product, so carrying out the operation does not
    // disturb the product's tree.
    fs::create_directories(vltest::TempDir() / "applied");
    // A return of 0 means that the operation is on the list; without it the row would not test a
    // waiting operation at all.
    ASSERT_EQ(platform::ScheduleMoveAtRestart(staged, vltest::TempDir() / "applied" / c.product), 0u);
    const auto original = Tree(App(c.product));
    MakePackage("demo", Manifest(c.product, R"(,"updatemode":"reboot","usercfg":[])", "V1.0.2"),
                {{"bin/demo.exe", "v2"}, {"a.txt", "new a"}, {"added.txt", "new"}});
    // The machine's list is read, but its lock cannot be taken: a folder
    // stands where the lock file goes.
    fs::remove(hiveLock);
    fs::create_directories(hiveLock);
    const platform::RunResult run = Run();
    // The lock must be free again for the start-up run below and for the scheduling in the next
    // row.
    fs::remove_all(hiveLock);
    EXPECT_TRUE(RunLogged(run, "replace on restart Exception:"));
    EXPECT_FALSE(fs::exists(App(c.product).string() + "_Backup"));
    // A copied product has the new files and the new record. One held back keeps its files and its
    // V1.0.1 record and is logged as failed, so a later run can still see that the update is due.
    if (c.copied) {
      EXPECT_EQ(vltest::ReadFile(App(c.product) / "a.txt"), "new a");
      EXPECT_EQ(vltest::ReadFile(App(c.product) / "added.txt"), "new");
      EXPECT_NE(Repository().find("P-" + c.product + "\tV1.0.2"), std::string::npos) << Repository();
    } else {
      // Nothing installed changed (the run's own staging aside).
      EXPECT_EQ(installertest::TreeDiff(WithoutUpdate(Tree(App(c.product))), WithoutUpdate(original)), "");
      EXPECT_TRUE(RunLogged(run, "安装产品[name:Demo,pid:P-" + c.product + "] 失败,请检查"));
      EXPECT_NE(Repository().find("P-" + c.product + "\tV1.0.1"), std::string::npos) << Repository();
    }
    // Whichever way the row went, the waiting file must be untouched and its operation still on
    // the list, which the restart shows by moving it to its target. That also empties the list for
    // the next row.
    EXPECT_EQ(vltest::ReadFile(staged), "waits for the restart");
    ASSERT_EQ(RunStartup().exitCode, 0);
    EXPECT_EQ(vltest::ReadFile(vltest::TempDir() / "applied" / c.product), "waits for the restart");
  }
}

// Writes a ZIP whose entries have the given names (content "evil").
void WriteZip(const fs::path& file, const std::vector<std::string>& names) {
  // Uses libarchive directly because the entry names must go in as given, parent steps and drive
  // letters included, without files of such names on disk.
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  // A fatal assertion returns from this function alone, which is why it returns void; the calling
  // test goes on.
  ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
  for (const std::string& name : names) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size belongs to the header, so it is set before the header is written and must equal the
    // four bytes that follow.
    archive_entry_set_size(entry, 4);
    archive_write_header(writer, entry);
    archive_write_data(writer, "evil", 4);
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

TEST_F(TendrixProducts, EntriesLeavingTheirFolderFailTheirPackage) {
  const std::string manifest = Manifest("Slip");
  // A well-formed package folder, used for the symbolic link case at the end; the table rows build
  // their archives from names alone.
  const fs::path source = vltest::TempDir() / "src" / "slip";
  fs::create_directories(source);
  vltest::WriteFile(source / "InstallManifest.json", manifest);
  vltest::WriteFile(source / "bin" / "demo.exe", "main");
  struct Case {
    const char* name;
    std::string entry;
    fs::path outside;  // where the entry would land
  };
  // The archive unpacks into slipTmp below Inst(), so "../x" would land at Inst()/x, and
  // "bin/../../y" goes down one level and up two, to Inst()/y. A drive name leads to the folder
  // that stands for the drive.
  const std::vector<Case> cases = {
      {"parent", "../x", Inst() / "x"},
      {"parent in the middle", "bin/../../y", Inst() / "y"},
      {"absolute", (vltest::TempDir() / "abs").string(), vltest::TempDir() / "abs"},
      {"drive", "C:\\z", vltest::DriveDir() / "z"},
      {"backslashes", "..\\w", Inst() / "w"},
  };
  for (const Case& c : cases) {
    fs::remove(Inst() / "slip.dat");
    WriteZip(Inst() / "slip.dat", {"InstallManifest.json", c.entry});
    const platform::RunResult run = Run();
    EXPECT_FALSE(fs::exists(c.outside)) << c.name;
    EXPECT_FALSE(fs::exists(App("Slip"))) << c.name;
    EXPECT_FALSE(fs::exists(Inst() / "slipTmp")) << c.name;
    // The manifest entry of these archives holds "evil" and not JSON, so a missing product folder
    // does not prove the refusal by itself; this line does. Names are logged with forward slashes,
    // so "..\w" appears as "../w".
    EXPECT_TRUE(RunLogged(run, "refused entry [" + platform::ToSlashes(c.entry) + "]")) << c.name;
  }
  // A symbolic link stored by zip -y.
  fs::remove(Inst() / "slip.dat");
  fs::create_directory_symlink("/etc", source / "link");
  // With -y zip stores the link itself and not what it points to. The manifest is a proper one
  // here, so a missing product folder is due to the refused link.
  Zip(source, Inst() / "slip.dat", {"-y"});
  const platform::RunResult run = Run();
  EXPECT_TRUE(RunLogged(run, "refused entry [link]"));
  EXPECT_FALSE(fs::exists(App("Slip")));
}

// Checks refused paths by comparing the case folder before and after the run, so a write to an
// unexpected place below it is found too. A sound product in the same manifest shows that one
// refusal does not stop the others.
TEST_F(TendrixProducts, AnInstallPathOutsideTheDriveRootFailsItsProductAndWritesNothing) {
  struct Case {
    const char* name;
    std::string path;  // as the manifest's JSON text writes it
  };
  // Backslashes are doubled for JSON. The row with Apps\..\..\escaped enters one folder and leaves
  // two, ending beside the drive folder. Paths that name the drive root itself are refused as
  // well, not just those that leave it.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"relative", R"(rel\\dir)"},
      {"relative parent", R"(..\\up)"},
      {"beside the drive root", R"(%WinDrive%\\..\\escaped)"},
      {"parent in the middle", R"(%WinDrive%\\Apps\\..\\..\\escaped)"},
      {"the drive root", "%WinDrive%"},
      {"the drive root with a separator", R"(%WinDrive%\\)"},
      {"the drive root by WINDIR", "%WINDIR%"},
      {"the drive root by a parent", R"(C:\\Apps\\..)"},
      {"a root slash", R"(\\)"},
      {"a dot", R"(%WinDrive%\\.)"},
  };
  const auto outside = [] {
    // Every entry of the case folder (size and time of each file) apart
    // from the installer's logs and named objects.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(vltest::TempDir())) {
      const std::string name = entry.path().lexically_relative(vltest::TempDir()).string();
      if (name.rfind("inst/Log", 0) == 0 || name.rfind("run/", 0) == 0) continue;
      if (entry.is_directory()) {
        // Folders are recorded by name alone; a time would change whenever an entry is added to
        // them.
        tree[name + "/"] = "";
      } else {
        // The time shows a file that was rewritten with the same content, which a comparison of
        // size alone would miss.
        tree[name] = std::to_string(entry.file_size()) + "@" +
                     std::to_string(entry.last_write_time().time_since_epoch().count());
      }
    }
    return tree;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A hostile product first, then a sound one in the same manifest.
    const std::string manifest =
        R"({"apps":[{"name":"Evil","pid":"P-Evil","version":"V1.0.1","path":")" + c.path +
        R"(","main":"bin\\demo.exe","usercfg":[]},)"
        R"({"name":"Good","pid":"P-Good","version":"V1.0.1","path":"%WinDrive%\\Apps\\Good","main":"bin\\demo.exe"}]})";
    // Every row installs the same version of the sound product, so its folder and record must go,
    // or the install would be skipped as not needed.
    fs::remove_all(App("Good"));
    fs::remove(installertest::Update() / "VLAppRepo.txt");
    MakePackage("demo", manifest, {{"bin/demo.exe", "main"}, {"data.txt", "data"}});
    // Taken after the package is made, so that demo.dat is in both snapshots and does not count as
    // a change.
    auto before = outside();
    const platform::RunResult run = Run();
    auto after = outside();
    // The sound product installed, and nothing else changed.
    EXPECT_EQ(vltest::ReadFile(App("Good") / "data.txt"), "data");
    // Takes the expected changes out of the later snapshot: the Apps folder, the sound product
    // below it and the files named after the repository. What is left must match the earlier
    // snapshot.
    for (auto it = after.begin(); it != after.end();) {
      const bool good = it->first.rfind("drive/Apps/", 0) == 0 &&
                        (it->first == "drive/Apps/" || it->first.rfind("drive/Apps/Good", 0) == 0);
      const bool repository = it->first.find("VLAppRepo.txt") != std::string::npos;
      it = good || repository ? after.erase(it) : std::next(it);
    }
    // The Apps folder is missing before the first row's run and present from then on, so it is
    // dropped from both sides.
    before.erase("drive/Apps/");
    EXPECT_EQ(installertest::TreeDiff(before, after), "");
    EXPECT_FALSE(fs::exists(vltest::DriveDir().parent_path() / "escaped"));
    EXPECT_FALSE(fs::exists(vltest::DriveDir().string() + "_Backup"));
    // A backup is named by adding _Backup to the install path, so the root slash would lead to
    // this name, which lies outside the compared folder and needs a check of its own.
    EXPECT_FALSE(fs::exists("/_Backup"));
    EXPECT_TRUE(RunLogged(run, "install path refused ["));
    EXPECT_TRUE(RunLogged(run, "安装产品[name:Evil,pid:P-Evil] 失败,请检查"));
    EXPECT_TRUE(RunLogged(run, "执行 DoProductInstall 失败,请检查."));
    EXPECT_EQ(Repository().find("P-Evil"), std::string::npos);
    // The good product is registered although the run as a whole is logged as failed, so the
    // outcome is kept for each product separately.
    EXPECT_NE(Repository().find("P-Good\tV1.0.1"), std::string::npos);
  }
}

}  // namespace
