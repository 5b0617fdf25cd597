// The real Tendrix program killed (SIGKILL) at each phase of a product
// install, then run again (direct mode) or followed by the restart
// (`vlstartup`, restart mode): the product folder holds exactly the old or
// exactly the new version, byte for byte, and the repository records the
// version that is there. In restart mode the tree is checked after the
// restart, after the next run (which never undoes what the restart put in
// place) and after the second restart. Folder and ".dat" packages, direct
// and restart mode, a product gaining a new sub-folder; the update-service
// stage killed halfway never leaves a destination file missing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Tendrix/DaemonUpdateFilesMgr.h"
#include "Installer/common/InstallerUtils.h"
#include "Installer/common/Services.h"
#include "TendrixFixture.h"
#include "platform/AtomicFile.h"
#include "platform/FileOps.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/RestartReplace.h"
#include "platform/ServiceManager.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installertest::CopyPeer;
using installertest::Tree;
using installertest::TreeDiff;
using installertest::Update;

using FileTree = std::map<std::string, std::string>;

constexpr int kFiles = 60;

std::string Index(int i) {
  std::string text = std::to_string(i);
  return std::string(3 - text.size(), '0') + text;
}

// The product's root files sort before "InstallManifest.json", so a package
// folder loses them before its manifest.
std::string DataName(int i) { return "A" + Index(i) + ".txt"; }

// Whether process `pid` waits for the flock of `lockFile` (/proc/locks marks
// a waiter "->").
bool WaitsForFlock(int pid, const fs::path& lockFile) {
  struct stat st {};
  if (::stat(lockFile.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, access, owner, device;
    fields >> number >> arrow >> kind >> advisory >> access >> owner >> device;
    if (arrow != "->" || kind != "FLOCK" || owner != std::to_string(pid)) continue;
    const size_t colon = device.rfind(':');
    if (colon != std::string::npos && device.substr(colon + 1) == std::to_string(st.st_ino)) return true;
  }
  return false;
}

// Holds `args[0]` denying write and delete until killed; "<args[0]>.held"
// says it holds.
VLTEST_CHILD_MAIN(hold_against_delete) {
  uint32_t error = 0;
  auto hold = platform::FileHold::Hold(args.at(0), platform::kDenyWrite | platform::kDenyDelete, error);
  if (error != 0) return 3;
  vltest::WriteFile(args.at(0) + ".held", "");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// In a mount namespace of its own, mounts a 5 MiB tmpfs on args[0] (the
// folder the products install into) and runs the installer of folder
// args[2] once for each package args[3..] (copied there as "pkg.dat"). Per
// run a line goes into args[1]: "<exit code>\t<KiB the disk holds>\t<restart
// staging folders of args[0]/Crash>\t<waiting operations whose staged file
// is missing>". 77: no file system of its own to be had.
VLTEST_CHILD_MAIN(tendrix_on_small_disk) {
  const fs::path disk = args.at(0);
  const fs::path inst = args.at(2);
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  fs::create_directories(disk);
  if (::mount("vltest", disk.c_str(), "tmpfs", 0, "size=5m") != 0) return 77;
  std::string outcome;
  for (size_t i = 3; i < args.size(); ++i) {
    fs::copy_file(args[i], inst / "pkg.dat", fs::copy_options::overwrite_existing);
    const platform::RunResult run = platform::RunAndWait({inst / "Tendrix", {}, inst, {}}, vltest::kHangBound);
    struct statvfs space {};
    ::statvfs(disk.c_str(), &space);
    const uint64_t held = (space.f_blocks - space.f_bfree) * space.f_frsize / 1024;
    int staging = 0;
    std::error_code ec;
    for (fs::directory_iterator it(disk / "Crash" / "Update" / "need_reboot", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++staging;
    }
    int missing = 0;
    for (const platform::PendingFileOperation& op : platform::PendingRestartOperations()) {
      missing += !fs::exists(op.source);
    }
    outcome += std::to_string(run.exitCode) + "\t" + std::to_string(held) + "\t" + std::to_string(staging) + "\t" +
               std::to_string(missing) + "\n";
  }
  vltest::WriteFile(args.at(1), outcome);
  return 0;
}

platform::RunResult RunStartup() {
  platform::Command command;
  command.program = vltest::BinDir() / "vlstartup";
  return platform::RunAndWait(command, vltest::kHangBound);
}

enum class Package { Dat, Folder };
enum class Mode { Direct, Restart };
enum class Phase {
  BackupBegun,
  BackupDone,
  InstallBegun,
  CopiedHalfway,
  Copied,
  BackupRemoved,
  PackageDeletedHalfway,
  StagingHalfway,
  ScheduleWritten,
};

class TendrixCrash : public installertest::TendrixRun {
 protected:
  void SetUp() override {
    TendrixRun::SetUp();
    CopyPeer("libVLAppRepo.so");
    CopyPeer("libVLService.so");
  }

  static fs::path Product() { return App("Crash"); }

  // The version the repository records for the product ("" when none).
  static std::string RecordedVersion() {
    std::string version;
    for (const std::string& line : installertest::Lines(Update() / "VLAppRepo.txt")) {
      if (line.rfind("P-Crash\t", 0) != 0) continue;
      const size_t end = line.find('\t', 8);
      version = line.substr(8, end == std::string::npos ? std::string::npos : end - 8);
    }
    return version;
  }

  // The product folder without the installer's own staging and parking
  // folders.
  static FileTree ProductTree() {
    FileTree tree = Tree(Product());
    for (auto it = tree.begin(); it != tree.end();) {
      const bool own = it->first.rfind("Update/", 0) == 0 || it->first.rfind("temp/", 0) == 0 ||
                       it->first == "Update/" || it->first == "temp/";
      it = own ? tree.erase(it) : std::next(it);
    }
    return tree;
  }

  static std::string ManifestOf(const std::string& version, Mode mode) {
    const std::string extra = mode == Mode::Restart ? R"(,"usercfg":[],"updatemode":"reboot")" : R"(,"usercfg":[])";
    return Manifest("Crash", extra, version);
  }

  // The files of a version (without the manifest).
  static FileTree Files(const std::string& tag, bool newSubFolder) {
    FileTree files;
    for (int i = 0; i < kFiles; ++i) files[DataName(i)] = tag + " " + std::to_string(i) + std::string(200, 'x');
    files["bin/demo.exe"] = "main " + tag;
    if (tag == "old") files["keep/old-only.txt"] = "a file the new version does not bring";
    if (newSubFolder) files["plugins/new/x.txt"] = "in a folder the old version lacks";
    return files;
  }

  // The old tree with the new version's files and manifest.
  static FileTree NewTree(const FileTree& oldTree, const FileTree& newFiles, const std::string& manifest) {
    FileTree newTree = oldTree;
    for (const auto& [name, content] : newFiles) {
      newTree[name] = content;
      for (fs::path folder = fs::path(name).parent_path(); !folder.empty(); folder = folder.parent_path()) {
        newTree[folder.string() + "/"] = "";
      }
    }
    newTree["InstallManifest.json"] = manifest;
    return newTree;
  }

  // Installs the old version by a real run and saves its product folder and
  // repository in `saved`; answers the product's tree.
  FileTree InstallOldVersion(const fs::path& saved) {
    const FileTree oldFiles = Files("old", false);
    MakePackage("old", ManifestOf("V1.0.1", Mode::Direct), oldFiles);
    Run();
    fs::remove(Inst() / "old.dat");
    EXPECT_EQ(RecordedVersion(), "V1.0.1");
    EXPECT_EQ(vltest::ReadFile(Product() / DataName(0)), oldFiles.at(DataName(0)));
    fs::create_directories(saved);
    fs::copy(Product(), saved / "product", fs::copy_options::recursive);
    fs::copy_file(Update() / "VLAppRepo.txt", saved / "VLAppRepo.txt");
    return ProductTree();
  }

  // Back to the saved old version, nothing waiting for the restart, no
  // package.
  static void ResetToOldVersion(const fs::path& saved) {
    platform::ApplyRestartOperations();
    fs::remove_all(Product());
    fs::remove_all(Product().string() + "_Backup");
    fs::remove_all(Product().string() + "_Backup.old");
    fs::copy(saved / "product", Product(), fs::copy_options::recursive);
    fs::copy_file(saved / "VLAppRepo.txt", Update() / "VLAppRepo.txt", fs::copy_options::overwrite_existing);
    fs::remove_all(Inst() / "pkg");
    fs::remove_all(Inst() / "pkgTmp");
    fs::remove(Inst() / "pkg.dat");
  }

  // The staging folders of restart-mode installs.
  static std::set<fs::path> StagingFolders() {
    std::set<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(Product() / "Update" / "need_reboot", ec), end; !ec && it != end; it.increment(ec)) {
      folders.insert(it->path());
    }
    return folders;
  }

  // The lock file of the writes of the machine's list of restart operations.
  static fs::path ListLock() {
    return platform::RegistryHivePath(platform::RegHive::LocalMachine).string() + ".lock";
  }

  // A folder where that lock file goes: every write of the list fails until
  // the folder is removed.
  static void RefuseTheList() {
    fs::remove(ListLock());
    fs::create_directories(ListLock());
  }

  // Takes the lock of the list's writes: a run then waits right at its
  // write. Null (a failure added) when it cannot.
  static std::unique_ptr<platform::FileLock> HoldTheList() {
    const fs::path hive = platform::RegistryHivePath(platform::RegHive::LocalMachine);
    fs::create_directories(hive.parent_path());
    auto lock = std::make_unique<platform::FileLock>();
    std::string error;
    if (lock->Acquire(hive, error)) return lock;
    ADD_FAILURE() << "the list's lock: " << error;
    return nullptr;
  }

  static void WriteFolderPackage(const std::string& manifest, const FileTree& files) {
    const fs::path folder = Inst() / "pkg";
    fs::remove_all(folder);
    vltest::WriteFile(folder / "InstallManifest.json", manifest);
    for (const auto& [name, content] : files) vltest::WriteFile(folder / name, content);
  }
};

// Restart mode: the version the restart leaves the product at.
enum class After { Direct, Old, New };

struct Row {
  const char* name;
  Package package;
  Mode mode;
  bool newSubFolder;
  Phase phase;
  After restart = After::Direct;
};

TEST_F(TendrixCrash, AKillAtEveryPhaseLeavesTheOldOrTheNewProductAndItsRepositoryEntry) {
  const std::vector<Row> rows = {
      {"dat, direct: backup begun", Package::Dat, Mode::Direct, false, Phase::BackupBegun},
      {"dat, direct: backup done", Package::Dat, Mode::Direct, false, Phase::BackupDone},
      {"dat, direct, new sub-folder: files copied halfway", Package::Dat, Mode::Direct, true, Phase::CopiedHalfway},
      {"dat, direct: files copied", Package::Dat, Mode::Direct, false, Phase::Copied},
      {"dat, direct: backup removed", Package::Dat, Mode::Direct, false, Phase::BackupRemoved},
      {"folder, direct: backup done", Package::Folder, Mode::Direct, false, Phase::BackupDone},
      {"folder, direct: files copied halfway", Package::Folder, Mode::Direct, false, Phase::CopiedHalfway},
      {"folder, direct: backup removed", Package::Folder, Mode::Direct, false, Phase::BackupRemoved},
      {"folder, direct: package deleted halfway", Package::Folder, Mode::Direct, false, Phase::PackageDeletedHalfway},
      {"folder, direct, new sub-folder: package deleted halfway", Package::Folder, Mode::Direct, true,
       Phase::PackageDeletedHalfway},
      {"dat, restart: install begun", Package::Dat, Mode::Restart, false, Phase::InstallBegun, After::Old},
      {"dat, restart, new sub-folder: staging halfway", Package::Dat, Mode::Restart, true, Phase::StagingHalfway,
       After::Old},
      {"dat, restart, new sub-folder: schedule written", Package::Dat, Mode::Restart, true, Phase::ScheduleWritten,
       After::New},
      {"dat, restart, new sub-folder: files copied", Package::Dat, Mode::Restart, true, Phase::Copied, After::New},
      {"folder, restart: staging halfway", Package::Folder, Mode::Restart, false, Phase::StagingHalfway, After::Old},
      {"folder, restart, new sub-folder: schedule written", Package::Folder, Mode::Restart, true,
       Phase::ScheduleWritten, After::New},
      {"folder, restart: package deleted halfway", Package::Folder, Mode::Restart, false,
       Phase::PackageDeletedHalfway, After::New},
  };

  // The old version, installed once by a real run; each row starts from a
  // copy of that product folder and repository.
  const fs::path saved = vltest::TempDir() / "saved";
  const FileTree oldTree = InstallOldVersion(saved);
  ASSERT_FALSE(HasFailure());

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FileTree newFiles = Files("new", row.newSubFolder);
    const std::string manifest = ManifestOf("V1.0.2", row.mode);
    const FileTree newTree = NewTree(oldTree, newFiles, manifest);
    const std::string half = DataName(kFiles / 2);
    const std::string newHalf = newFiles.at(half);
    fs::path halfStaged;  // restart mode: the staged copy of `half`
    // The files of the package with their manifest: what restart mode stages.
    const size_t packageFiles = newFiles.size() + 1;

    // Tries the row until the kill lands in its phase: on a busy machine a
    // run can end the phase (or the whole install) before the kill reaches
    // it.
    constexpr int kAttempts = 8;
    bool landed = false, seen = true;
    for (int attempt = 0; attempt < kAttempts && seen && !landed; ++attempt) {
      // What an earlier row left for the restart would spoil this one; an
      // earlier attempt of this row may have scheduled its own before the
      // kill came too late.
      if (attempt == 0) {
        EXPECT_TRUE(platform::PendingRestartOperations().empty());
      }
      ResetToOldVersion(saved);
      if (row.package == Package::Dat) {
        MakePackage("pkg", manifest, newFiles);
      } else {
        WriteFolderPackage(manifest, newFiles);
      }
      const fs::path packageFolder = Inst() / (row.package == Package::Dat ? "pkgTmp" : "pkg");

      // Deleting is quick: the package folder (a folder package's, which
      // exists before the run) is watched for the deletion of `half`.
      int watch = -1;
      if (row.phase == Phase::PackageDeletedHalfway) {
        ASSERT_EQ(row.package, Package::Folder);
        watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, packageFolder.c_str(), IN_DELETE), 0);
      }
      // The schedule's write is one locked update of the machine's list: this
      // test holds the lock, so the run waits right at the write, everything
      // before it done.
      std::unique_ptr<platform::FileLock> held;
      if (row.phase == Phase::ScheduleWritten) {
        held = HoldTheList();
        ASSERT_TRUE(held);
      }
      std::vector<platform::PendingFileOperation> staged;  // what the held run was writing
      std::error_code error;
      platform::ChildProcess child = platform::ChildProcess::Start({Inst() / "Tendrix", {}, Inst(), {}}, error);
      ASSERT_TRUE(child.valid()) << error.message();
      const fs::path log = Inst() / "Log" / ("Tendrix_" + std::to_string(child.pid()) + ".log");
      // The log is read again only when it grew.
      std::uintmax_t logSize = 0;
      std::string logText;
      const auto logged = [&](const std::string& text) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(log, ec);
        if (!ec && size != logSize) {
          logSize = size;
          logText = vltest::ReadFile(log);
        }
        return logText.find(text) != std::string::npos;
      };
      std::function<bool()> reached;
      switch (row.phase) {
        case Phase::BackupBegun:
          reached = [&] { return logged("begin TInstallProduct.BackUpFiles "); };
          break;
        case Phase::BackupDone:
          reached = [&] { return logged("end TInstallProduct.BackUpFiles"); };
          break;
        case Phase::InstallBegun:
          reached = [&] { return logged("begin TInstallProduct.InstallFiles "); };
          break;
        case Phase::CopiedHalfway:
          reached = [&] {
            std::error_code ec;
            return fs::file_size(Product() / half, ec) == newHalf.size() && vltest::ReadFile(Product() / half) == newHalf;
          };
          break;
        case Phase::Copied:
          reached = [&] { return logged("end TInstallProduct.InstallFiles"); };
          break;
        case Phase::BackupRemoved:
          reached = [&] { return logged("backup removed ["); };
          break;
        case Phase::PackageDeletedHalfway:
          reached = [&] {
            alignas(inotify_event) char events[4096];
            pollfd ready{watch, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) return false;
            bool deleted = false;
            for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
              for (char* at = events; at < events + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                deleted = deleted || (event->len > 0 && half == event->name);
                at += sizeof(inotify_event) + event->len;
              }
            }
            return deleted;
          };
          break;
        case Phase::StagingHalfway:
          reached = [&] {
            std::error_code ec;
            for (fs::directory_iterator it(Product() / "Update" / "need_reboot", ec), end; !ec && it != end;
                 it.increment(ec)) {
              if (fs::exists(it->path() / half)) {
                halfStaged = it->path() / half;
                return true;
              }
            }
            return false;
          };
          break;
        case Phase::ScheduleWritten:
          reached = [&] {
            if (!WaitsForFlock(child.pid(), ListLock())) return false;
            // Held at the list's lock with every file staged: at the schedule.
            staged.clear();
            std::error_code ec;
            for (fs::directory_iterator it(Product() / "Update" / "need_reboot", ec), end; !ec && it != end;
                 it.increment(ec)) {
              for (fs::recursive_directory_iterator file(it->path(), ec), last; !ec && file != last;
                   file.increment(ec)) {
                if (!file->is_regular_file(ec)) continue;
                staged.push_back({file->path(), Product() / file->path().lexically_relative(it->path())});
              }
            }
            return staged.size() == packageFiles;
          };
          break;
      }
      if (watch >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + vltest::kHangBound;
        while (!(seen = reached()) && std::chrono::steady_clock::now() < deadline) {
        }
      } else {
        seen = vltest::WaitUntil(reached, vltest::kHangBound);
      }
      child.Kill();
      if (watch >= 0) ::close(watch);
      if (held) {
        // The kill came just after the write: the list as the run wrote it.
        held.reset();
        if (seen) {
          ASSERT_EQ(platform::ScheduleMovesAtRestart(staged), 0u);
        }
      }
      // Whether the kill came before the run left the phase.
      switch (row.phase) {
        case Phase::CopiedHalfway:
          landed = !logged("end TInstallProduct.InstallFiles");
          break;
        case Phase::PackageDeletedHalfway:
          landed = fs::exists(packageFolder / DataName(kFiles - 1));
          break;
        case Phase::StagingHalfway:
          // The schedule is written whole or not at all; its log line comes
          // after it, so the line alone cannot tell.
          landed = platform::PendingRestartOperations().empty();
          break;
        case Phase::BackupDone:
        case Phase::InstallBegun:
          landed = row.mode == Mode::Restart ? platform::PendingRestartOperations().empty()
                                             : !logged("end TDemoInstallProductMgr.DoInstallProducs");
          break;
        case Phase::ScheduleWritten:
          landed = true;  // held there
          break;
        default:
          landed = !logged("end TDemoInstallProductMgr.DoInstallProducs");
          break;
      }
    }
    if (!seen || !landed) {
      ADD_FAILURE() << (seen ? "every run ended its phase before the kill" : "the phase never came");
      continue;
    }

    if (row.mode == Mode::Restart) {
      // The machine restarts before the installer runs again.
      const platform::RunResult startup = RunStartup();
      EXPECT_EQ(startup.exitCode, 0);
      const FileTree& expected = row.restart == After::New ? newTree : oldTree;
      const FileTree restarted = ProductTree();
      EXPECT_EQ(TreeDiff(restarted, expected), "") << "after the restart";
      if (row.phase == Phase::StagingHalfway) {
        EXPECT_EQ(RecordedVersion(), "V1.0.1");
        ASSERT_FALSE(halfStaged.empty());
      }
      // A version recorded is one that is there or one the next run installs.
      if (RecordedVersion() == "V1.0.2") {
        EXPECT_EQ(row.restart, After::New);
      }

      // The next run installs again what is not recorded yet: it never puts
      // old files back over those the restart put in place, and a product
      // still old waits for the next restart.
      Run();
      // An old product waiting for the restart has the new version's
      // folders already, empty.
      FileTree waiting = expected;
      for (const auto& [name, content] : newTree) {
        if (name.back() == '/') waiting[name] = content;
      }
      EXPECT_EQ(TreeDiff(ProductTree(), waiting), "") << "after the next run";
      EXPECT_EQ(RecordedVersion(), "V1.0.2");
      EXPECT_EQ(RunStartup().exitCode, 0);
    } else {
      // The next run of the installer.
      Run();
    }
    EXPECT_EQ(TreeDiff(ProductTree(), newTree), "");
    EXPECT_EQ(RecordedVersion(), "V1.0.2");
    EXPECT_TRUE(platform::PendingRestartOperations().empty());
    EXPECT_FALSE(fs::exists(Product().string() + "_Backup"));
    EXPECT_FALSE(fs::exists(Product().string() + "_Backup.old"));
    if (!halfStaged.empty()) {
      EXPECT_FALSE(fs::exists(halfStaged)) << "the cut-off staging was dropped";
    }
    EXPECT_FALSE(fs::exists(Inst() / "pkgTmp"));
    if (row.package == Package::Folder && fs::exists(Inst() / "pkg")) {
      // Only a package that lost its manifest to the kill is left behind;
      // no later run installs from it.
      EXPECT_FALSE(fs::exists(Inst() / "pkg" / "InstallManifest.json"));
    }
  }
}

// A restart-mode install, then a second run of the installer before the
// restart (the main file is still old): the second run killed early or
// halfway through its staging, or taking the direct-copy fall-back because
// the schedule cannot be written, never leaves anything that puts old files
// back over those the restart puts in place. When the first run completed,
// V1.0.2 is recorded and its batch waits: the second run stages and
// schedules nothing again, even with a "mainmd5" that the old main file
// fails, and even where the schedule could not be written; it is no
// failure. When the first was killed just after the schedule's write
// (V1.0.1 recorded until the next run), the second run installs again. The
// tree is checked after the second run, the restart, the next run and the
// second restart.
enum class FirstRun { Completed, KilledAfterSchedule };
enum class SecondRun { Completes, KilledEarly, KilledStagingHalfway, ScheduleUnwritable };

struct TwoRunsRow {
  const char* name;
  bool mainmd5;
  bool newSubFolder;
  FirstRun first;
  SecondRun second;
};

std::vector<std::pair<std::string, std::string>> Operations(const std::vector<platform::PendingFileOperation>& ops) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const platform::PendingFileOperation& op : ops) pairs.emplace_back(op.source.string(), op.target.string());
  return pairs;
}

TEST_F(TendrixCrash, ASecondRunBeforeTheRestartNeverLeavesABackupThatUndoesTheRestart) {
  const std::vector<TwoRunsRow> rows = {
      {"mainmd5: the second run stages nothing again", true, false, FirstRun::Completed, SecondRun::Completes},
      {"mainmd5, new sub-folder: the second run stages nothing again", true, true, FirstRun::Completed,
       SecondRun::Completes},
      {"mainmd5: schedule unwritable in the second run", true, false, FirstRun::Completed,
       SecondRun::ScheduleUnwritable},
      {"first killed after the schedule: second run killed early", false, false, FirstRun::KilledAfterSchedule,
       SecondRun::KilledEarly},
      {"first killed after the schedule, new sub-folder: second run killed halfway through its staging", false, true,
       FirstRun::KilledAfterSchedule, SecondRun::KilledStagingHalfway},
      {"first killed after the schedule: schedule unwritable in the second run", false, false,
       FirstRun::KilledAfterSchedule, SecondRun::ScheduleUnwritable},
  };

  const fs::path saved = vltest::TempDir() / "saved";
  const FileTree oldTree = InstallOldVersion(saved);
  ASSERT_FALSE(HasFailure());
  const fs::path hiveLock = ListLock();

  for (const TwoRunsRow& row : rows) {
    SCOPED_TRACE(row.name);
    const FileTree newFiles = Files("new", row.newSubFolder);
    std::string extra = R"(,"usercfg":[],"updatemode":"reboot")";
    if (row.mainmd5) {
      const fs::path main = vltest::TempDir() / "main-new";
      vltest::WriteFile(main, newFiles.at("bin/demo.exe"));
      extra += R"(,"mainmd5":")" + installer::FileMD5(main) + "\"";
    }
    const std::string manifest = Manifest("Crash", extra, "V1.0.2");
    const FileTree newTree = NewTree(oldTree, newFiles, manifest);
    // Before the restart: the old files, and the new version's folders,
    // empty.
    FileTree waiting = oldTree;
    for (const auto& [name, content] : newTree) {
      if (name.back() == '/') waiting[name] = content;
    }
    const size_t packageFiles = newFiles.size() + 1;
    const std::string third = DataName(kFiles / 3);
    const std::string half = DataName(kFiles / 2);
    fs::path cutStaging;  // the second run's staging folder, cut off by the kill

    constexpr int kAttempts = 8;
    bool landed = false;
    for (int attempt = 0; attempt < kAttempts && !landed; ++attempt) {
      if (attempt == 0) {
        EXPECT_TRUE(platform::PendingRestartOperations().empty());
      }
      ResetToOldVersion(saved);
      MakePackage("pkg", manifest, newFiles);

      // The first run.
      if (row.first == FirstRun::Completed) {
        Run();
        ASSERT_EQ(RecordedVersion(), "V1.0.2");
      } else {
        // Held at the schedule's locked write with every file staged, killed
        // there; the list is then written as the run would have.
        std::unique_ptr<platform::FileLock> held = HoldTheList();
        ASSERT_TRUE(held);
        std::error_code error;
        platform::ChildProcess child = platform::ChildProcess::Start({Inst() / "Tendrix", {}, Inst(), {}}, error);
        ASSERT_TRUE(child.valid()) << error.message();
        std::vector<platform::PendingFileOperation> staged;
        const bool atSchedule = vltest::WaitUntil([&] {
          if (!WaitsForFlock(child.pid(), hiveLock)) return false;
          staged.clear();
          std::error_code ec;
          for (const fs::path& folder : StagingFolders()) {
            for (fs::recursive_directory_iterator file(folder, ec), last; !ec && file != last; file.increment(ec)) {
              if (!file->is_regular_file(ec)) continue;
              staged.push_back({file->path(), Product() / file->path().lexically_relative(folder)});
            }
          }
          return staged.size() == packageFiles;
        });
        child.Kill();
        held.reset();
        ASSERT_TRUE(atSchedule) << "the first run never came to its schedule";
        ASSERT_EQ(platform::ScheduleMovesAtRestart(staged), 0u);
        ASSERT_EQ(RecordedVersion(), "V1.0.1");
      }
      const auto firstBatch = Operations(platform::PendingRestartOperations());
      ASSERT_FALSE(firstBatch.empty());
      const std::set<fs::path> firstStaging = StagingFolders();
      EXPECT_EQ(TreeDiff(ProductTree(), waiting), "") << "after the first run";

      // The second run, before any restart.
      if (row.first == FirstRun::Completed) {
        if (row.second == SecondRun::ScheduleUnwritable) RefuseTheList();
        const platform::RunResult run = Run();
        if (row.second == SecondRun::ScheduleUnwritable) fs::remove_all(hiveLock);
        EXPECT_FALSE(RunLogged(run, "replace on restart Exception:"));
        EXPECT_FALSE(RunLogged(run, "安装产品[name:Demo,pid:P-Crash] 失败,请检查"));
        EXPECT_EQ(StagingFolders(), firstStaging) << "the second run staged again";
        EXPECT_EQ(Operations(platform::PendingRestartOperations()), firstBatch) << "the second run scheduled again";
        EXPECT_EQ(TreeDiff(ProductTree(), waiting), "") << "after the second run";
        EXPECT_FALSE(fs::exists(Product().string() + "_Backup"));
        EXPECT_EQ(RecordedVersion(), "V1.0.2");
        landed = true;
        continue;
      }
      if (row.second == SecondRun::ScheduleUnwritable) {
        // The machine's list is still read, but its lock cannot be taken:
        // a folder stands where the lock file goes.
        RefuseTheList();
        const platform::RunResult run = Run();
        fs::remove_all(hiveLock);
        EXPECT_TRUE(RunLogged(run, "replace on restart Exception:"));
        // No direct copy while the first run's operations wait: the product
        // fails and is left to the restart.
        EXPECT_EQ(TreeDiff(ProductTree(), waiting), "") << "after the second run";
        EXPECT_TRUE(RunLogged(run, "安装产品[name:Demo,pid:P-Crash] 失败,请检查"));
        EXPECT_FALSE(fs::exists(Product().string() + "_Backup"));
        EXPECT_EQ(Operations(platform::PendingRestartOperations()), firstBatch);
        landed = true;
        continue;
      }
      const std::string& mark = row.second == SecondRun::KilledEarly ? third : half;
      std::error_code error;
      platform::ChildProcess child = platform::ChildProcess::Start({Inst() / "Tendrix", {}, Inst(), {}}, error);
      ASSERT_TRUE(child.valid()) << error.message();
      // Early: a third of the files in the backup, or, when the run makes
      // none, in its staging. Halfway: half of them staged.
      const bool seen = vltest::WaitUntil([&] {
        if (row.second == SecondRun::KilledEarly && fs::exists(fs::path(Product().string() + "_Backup") / mark)) {
          return true;
        }
        for (const fs::path& folder : StagingFolders()) {
          if (firstStaging.count(folder) == 0 && fs::exists(folder / mark)) {
            cutStaging = folder;
            return true;
          }
        }
        return false;
      });
      child.Kill();
      ASSERT_TRUE(seen) << "the second run never came to its phase";
      // Landed when the run had not written its own schedule yet.
      landed = Operations(platform::PendingRestartOperations()) == firstBatch;
    }
    if (!landed) {
      ADD_FAILURE() << "every second run ended its phase before the kill";
      continue;
    }

    // The restart applies the first run's batch.
    EXPECT_EQ(RunStartup().exitCode, 0);
    EXPECT_EQ(TreeDiff(ProductTree(), newTree), "") << "after the restart";
    EXPECT_EQ(RecordedVersion(), row.first == FirstRun::Completed ? "V1.0.2" : "V1.0.1");
    // The next run never puts old files back.
    Run();
    EXPECT_EQ(TreeDiff(ProductTree(), newTree), "") << "after the next run";
    EXPECT_EQ(RecordedVersion(), "V1.0.2");
    EXPECT_EQ(RunStartup().exitCode, 0);
    EXPECT_EQ(TreeDiff(ProductTree(), newTree), "") << "after the second restart";
    EXPECT_EQ(RecordedVersion(), "V1.0.2");
    EXPECT_TRUE(platform::PendingRestartOperations().empty());
    EXPECT_FALSE(fs::exists(Product().string() + "_Backup"));
    EXPECT_FALSE(fs::exists(Product().string() + "_Backup.old"));
    if (!cutStaging.empty()) {
      EXPECT_FALSE(fs::exists(cutStaging / half)) << "the cut-off staging was dropped";
    }
  }
}

// A later install of the product while the restart operations of an
// earlier restart-mode install (V1.0.2) still wait: the restart never puts
// the older files over it. V1.0.3 installs directly by its manifest, either
// (a) without "updatemode" "reboot" or (b) with it but with a main program
// not installed yet; it brings every file of V1.0.2, changed, and files of
// its own in a new folder. Its run completes, or is killed once a third of
// its files are backed up or staged, or halfway through its copy or staging
// (then the restart puts V1.0.2 in place and the next run installs V1.0.3).
// A further run before the restart stages and schedules nothing again. The
// tree is checked after the restart, the next run and the second restart.
enum class LaterRun { Completes, KilledEarly, KilledHalfway };

struct LaterRow {
  const char* name;
  bool reboot;       // V1.0.3's manifest asks for "reboot"
  const char* main;  // V1.0.3's main program, in "bin"
  LaterRun run;
};

TEST_F(TendrixCrash, ALaterInstallIsNeverUndoneByTheOlderVersionsWaitingRestartOperations) {
  const std::vector<LaterRow> rows = {
      {"(a) no reboot mode: completes", false, "demo.exe", LaterRun::Completes},
      {"(b) reboot, main program not installed: completes", true, "demo2.exe", LaterRun::Completes},
      {"(a) no reboot mode: killed early", false, "demo.exe", LaterRun::KilledEarly},
      {"(b) reboot, main program not installed: killed halfway", true, "demo2.exe", LaterRun::KilledHalfway},
  };

  const fs::path saved = vltest::TempDir() / "saved";
  const FileTree oldTree = InstallOldVersion(saved);
  ASSERT_FALSE(HasFailure());

  // V1.0.2, restart mode, with a new sub-folder.
  const FileTree v2Files = Files("new", true);
  const std::string v2Manifest = ManifestOf("V1.0.2", Mode::Restart);
  const FileTree v2Tree = NewTree(oldTree, v2Files, v2Manifest);
  // V1.0.3: every file of V1.0.2 changed, a second main program and a file
  // in a folder of its own.
  FileTree v3Files = Files("newer", true);
  v3Files["plugins/new/x.txt"] = "V1.0.3's file in the folder V1.0.2 added";
  v3Files["bin/demo2.exe"] = "main 2 newer";
  v3Files["extra/v3.txt"] = "in a folder only V1.0.3 brings";
  for (const auto& [name, content] : v2Files) ASSERT_NE(v3Files.at(name), content) << name;
  const std::string third = DataName(kFiles / 3);
  const std::string half = DataName(kFiles / 2);

  for (const LaterRow& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path main = vltest::TempDir() / "main-v3";
    vltest::WriteFile(main, v3Files.at(std::string("bin/") + row.main));
    std::string extra = R"(,"usercfg":[],"mainmd5":")" + installer::FileMD5(main) + "\"";
    if (row.reboot) extra += R"(,"updatemode":"reboot")";
    std::string v3Manifest = Manifest("Crash", extra, "V1.0.3");
    const std::string mainField = R"("main":"bin\\demo.exe")";
    v3Manifest.replace(v3Manifest.find(mainField), mainField.size(), R"("main":"bin\\)" + std::string(row.main) + "\"");
    const FileTree v3Tree = NewTree(v2Tree, v3Files, v3Manifest);
    // Before the restart: the old files, and the new versions' folders,
    // empty.
    FileTree waiting = oldTree;
    for (const auto& [name, content] : v3Tree) {
      if (name.back() == '/') waiting[name] = content;
    }
    fs::path cutStaging;  // the V1.0.3 run's staging folder, cut off by the kill
    const std::string& mark = row.run == LaterRun::KilledEarly ? third : half;

    constexpr int kAttempts = 8;
    bool landed = false;
    for (int attempt = 0; attempt < kAttempts && !landed; ++attempt) {
      if (attempt == 0) {
        EXPECT_TRUE(platform::PendingRestartOperations().empty());
      }
      ResetToOldVersion(saved);
      // V1.0.2 staged and scheduled; its batch waits.
      MakePackage("pkg", v2Manifest, v2Files);
      Run();
      ASSERT_EQ(RecordedVersion(), "V1.0.2");
      const auto v2Batch = Operations(platform::PendingRestartOperations());
      ASSERT_EQ(v2Batch.size(), v2Files.size() + 1);
      const std::set<fs::path> v2Staging = StagingFolders();

      MakePackage("pkg", v3Manifest, v3Files);
      if (row.run == LaterRun::Completes) {
        const platform::RunResult run = Run();
        EXPECT_FALSE(RunLogged(run, "安装产品[name:Demo,pid:P-Crash] 失败,请检查"));
        EXPECT_EQ(RecordedVersion(), "V1.0.3");
        // Staged behind V1.0.2's batch; nothing installed changed yet.
        EXPECT_EQ(TreeDiff(ProductTree(), waiting), "") << "after the V1.0.3 run";
        const auto batches = Operations(platform::PendingRestartOperations());
        EXPECT_EQ(batches.size(), v2Batch.size() + v3Files.size() + 1);
        EXPECT_TRUE(batches.size() >= v2Batch.size() && std::equal(v2Batch.begin(), v2Batch.end(), batches.begin()))
            << "V1.0.2's batch comes first";
        const std::set<fs::path> staging = StagingFolders();
        // A further run before the restart: V1.0.3 is recorded and waits
        // (in (b) its main program is not there yet).
        const platform::RunResult again = Run();
        EXPECT_FALSE(RunLogged(again, "安装产品[name:Demo,pid:P-Crash] 失败,请检查"));
        EXPECT_EQ(StagingFolders(), staging) << "the further run staged again";
        EXPECT_EQ(Operations(platform::PendingRestartOperations()), batches) << "the further run scheduled again";
        EXPECT_EQ(TreeDiff(ProductTree(), waiting), "") << "after the further run";
        landed = true;
        continue;
      }
      std::error_code error;
      platform::ChildProcess child = platform::ChildProcess::Start({Inst() / "Tendrix", {}, Inst(), {}}, error);
      ASSERT_TRUE(child.valid()) << error.message();
      // The mark among the files backed up, staged or copied.
      const bool seen = vltest::WaitUntil([&] {
        if (fs::exists(fs::path(Product().string() + "_Backup") / mark)) return true;
        if (vltest::ReadFile(Product() / mark) == v3Files.at(mark)) return true;
        for (const fs::path& folder : StagingFolders()) {
          if (v2Staging.count(folder) == 0 && fs::exists(folder / mark)) {
            cutStaging = folder;
            return true;
          }
        }
        return false;
      });
      child.Kill();
      ASSERT_TRUE(seen) << "the V1.0.3 run never came to its phase";
      // Landed when the run had neither scheduled nor registered V1.0.3.
      landed = Operations(platform::PendingRestartOperations()) == v2Batch && RecordedVersion() == "V1.0.2";
    }
    if (!landed) {
      ADD_FAILURE() << "every V1.0.3 run ended its phase before the kill";
      continue;
    }

    EXPECT_EQ(RunStartup().exitCode, 0);
    if (row.run == LaterRun::Completes) {
      EXPECT_EQ(TreeDiff(ProductTree(), v3Tree), "") << "after the restart";
      EXPECT_EQ(RecordedVersion(), "V1.0.3");
    } else {
      // V1.0.2, with V1.0.3's new folders, empty, when the kill came after
      // the run made them for its schedule.
      FileTree restarted = ProductTree();
      for (const auto& [name, content] : v3Tree) {
        if (name.back() == '/' && v2Tree.count(name) == 0) restarted.erase(name);
      }
      EXPECT_EQ(TreeDiff(restarted, v2Tree), "") << "after the restart";
      EXPECT_EQ(RecordedVersion(), "V1.0.2");
    }
    Run();
    EXPECT_EQ(TreeDiff(ProductTree(), v3Tree), "") << "after the next run";
    EXPECT_EQ(RecordedVersion(), "V1.0.3");
    EXPECT_EQ(RunStartup().exitCode, 0);
    EXPECT_EQ(TreeDiff(ProductTree(), v3Tree), "") << "after the second restart";
    EXPECT_EQ(RecordedVersion(), "V1.0.3");
    EXPECT_TRUE(platform::PendingRestartOperations().empty());
    EXPECT_FALSE(fs::exists(Product().string() + "_Backup"));
    EXPECT_FALSE(fs::exists(Product().string() + "_Backup.old"));
    if (!cutStaging.empty()) {
      EXPECT_FALSE(fs::exists(cutStaging / mark)) << "the cut-off staging was dropped";
    }
  }
}

// A product's restart batch waits while a newer package is staged behind it
// on a disk too small for it: the staging fails for space and the run,
// refusing the direct copy, deletes its own staging folder before it ends.
// The disk holds what it held before the run, after this run and the next.
TEST_F(TendrixCrash, AStagingThatRunsOutOfSpaceIsDeletedByItsOwnRun) {
  const auto package = [&](const std::string& name, const std::string& version, Mode mode, const FileTree& files) {
    const fs::path made = MakePackage(name, ManifestOf(version, mode), files);
    const fs::path kept = vltest::TempDir() / "packages" / (name + ".dat");
    fs::create_directories(kept.parent_path());
    fs::rename(made, kept);
    return kept.string();
  };
  FileTree newer = Files("newer", false);
  for (int i = 0; i < 5; ++i) newer["big" + std::to_string(i) + ".bin"] = std::string(1200 * 1024, 'b');
  const std::vector<std::string> packages = {
      package("old", "V1.0.1", Mode::Direct, Files("old", false)),
      package("new", "V1.0.2", Mode::Restart, Files("new", false)),
      package("newer", "V1.0.3", Mode::Restart, newer),
      package("newer", "V1.0.3", Mode::Restart, newer),
  };
  const fs::path outcome = vltest::TempDir() / "outcome";
  std::vector<std::string> args = {Product().parent_path().string(), outcome.string(), Inst().string()};
  args.insert(args.end(), packages.begin(), packages.end());
  vltest::Child child = vltest::SpawnChild("tendrix_on_small_disk", args);
  const int status = child.Wait(vltest::kHangBound);
  if (status == 77) GTEST_SKIP() << "no mount namespace with a tmpfs of its own can be had here";
  ASSERT_EQ(status, 0);
  const std::vector<std::string> lines = installertest::Lines(outcome);
  ASSERT_EQ(lines.size(), 4u);
  const auto field = [&](size_t run, int index) {
    std::istringstream fields(lines[run]);
    std::string value;
    for (int i = 0; i <= index; ++i) std::getline(fields, value, '\t');
    return value;
  };
  for (size_t run = 0; run < lines.size(); ++run) EXPECT_EQ(field(run, 0), "0") << lines[run];
  // V1.0.2 waits for the restart: one staging folder, every staged file there.
  EXPECT_EQ(field(1, 2), "1") << lines[1];
  EXPECT_EQ(field(1, 3), "0") << lines[1];
  for (size_t run = 2; run < lines.size(); ++run) {
    SCOPED_TRACE("V1.0.3, run " + std::to_string(run - 1));
    EXPECT_EQ(field(run, 2), "1") << "the refused staging folder stayed";
    EXPECT_EQ(field(run, 1), field(1, 1)) << "KiB the disk holds";
    EXPECT_EQ(field(run, 3), "0") << "V1.0.2's staged files are all there";
  }
  EXPECT_EQ(RecordedVersion(), "V1.0.2");
}

// Two products whose folders nest: A in Apps/Suite brings addon/shared.txt,
// B in Apps/Suite/addon brings shared.txt. The first one's V1.0.2 waits for
// the restart; the other's V1.0.2 installs directly by its manifest. The
// later install stages behind the waiting batch, so after the restart (and
// after the next run and restart) its file is the one in place.
struct NestedRow {
  const char* name;
  bool productAFirst;  // A's V1.0.2 waits for the restart, B's comes later
};

TEST_F(TendrixCrash, NestedProductFoldersTheLaterInstallWinsAfterTheRestart) {
  const std::vector<NestedRow> rows = {
      {"A waits, B later", true},
      {"B waits, A later", false},
  };
  const fs::path suite = App("Suite");
  const auto manifest = [](bool a, const std::string& version, bool reboot) {
    const std::string path = a ? R"(%WinDrive%\\Apps\\Suite)" : R"(%WinDrive%\\Apps\\Suite\\addon)";
    return std::string(R"({"apps":[{"name":")") + (a ? "A" : "B") + R"(","pid":"P-Suite)" + (a ? "A" : "B") +
           R"(","version":")" + version + R"(","path":")" + path + R"(","main":")" + (a ? R"(bin\\a.exe)" : "b.exe") +
           R"(","usercfg":[])" + (reboot ? R"(,"updatemode":"reboot")" : "") + "}]}";
  };
  const auto files = [](bool a, const std::string& tag) {
    if (a) return FileTree{{"bin/a.exe", "a " + tag}, {"a.txt", "a " + tag}, {"addon/shared.txt", "A " + tag}};
    return FileTree{{"b.exe", "b " + tag}, {"b.txt", "b " + tag}, {"shared.txt", "B " + tag}};
  };
  for (const NestedRow& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ApplyRestartOperations();
    fs::remove_all(suite);
    fs::remove(Update() / "VLAppRepo.txt");
    for (bool a : {true, false}) {
      MakePackage("pkg", manifest(a, "V1.0.1", false), files(a, "1"));
      Run();
    }
    const bool first = row.productAFirst;
    MakePackage("pkg", manifest(first, "V1.0.2", true), files(first, "2"));
    Run();
    ASSERT_FALSE(platform::PendingRestartOperations().empty()) << "the first V1.0.2 waits for the restart";
    MakePackage("pkg", manifest(!first, "V1.0.2", false), files(!first, "2"));
    const platform::RunResult later = Run();
    EXPECT_FALSE(RunLogged(later, "失败,请检查"));
    fs::remove(Inst() / "pkg.dat");

    const std::string winner = first ? "B 2" : "A 2";
    const auto check = [&](const std::string& when) {
      SCOPED_TRACE(when);
      EXPECT_EQ(vltest::ReadFile(suite / "addon" / "shared.txt"), winner);
      EXPECT_EQ(vltest::ReadFile(suite / "a.txt"), "a 2");
      EXPECT_EQ(vltest::ReadFile(suite / "bin" / "a.exe"), "a 2");
      EXPECT_EQ(vltest::ReadFile(suite / "addon" / "b.txt"), "b 2");
      EXPECT_EQ(vltest::ReadFile(suite / "addon" / "b.exe"), "b 2");
      EXPECT_TRUE(platform::PendingRestartOperations().empty());
    };
    EXPECT_EQ(RunStartup().exitCode, 0);
    check("after the restart");
    Run();
    EXPECT_EQ(RunStartup().exitCode, 0);
    check("after the next run and restart");
  }
}

// A direct install of V1.0.2 from a folder package while one file is held
// against deletion all the run: the held file is staged for the restart.
// What goes wrong in the run, and the version the product is at, whole and
// recorded, after the next run and the restart.
enum class HeldFault {
  // A later file cannot be placed (a file stands where its folder goes).
  Unplaceable,
  // The machine's list of restart operations cannot be written (a folder
  // stands where its lock file goes).
  ScheduleRefused,
  // Killed right after the schedule's write, before the backup's removal.
  KilledAtSchedule,
  // The same, and the next run finds the list cannot be written: it leaves
  // the product and its package to the run after it.
  KilledAtScheduleThenRefused,
};

struct HeldRow {
  const char* name;
  HeldFault fault;
  const char* version;  // after the next run and the restart
};

TEST_F(TendrixCrash, AHeldFileStagedForTheRestartLeavesOneVersionWhole) {
  const std::vector<HeldRow> rows = {
      {"a later file cannot be placed", HeldFault::Unplaceable, "V1.0.1"},
      {"the schedule is refused", HeldFault::ScheduleRefused, "V1.0.1"},
      {"killed between the schedule and the backup's removal", HeldFault::KilledAtSchedule, "V1.0.2"},
      {"killed there, the list refused to the next run", HeldFault::KilledAtScheduleThenRefused, "V1.0.2"},
  };
  const fs::path saved = vltest::TempDir() / "saved";
  const FileTree installedTree = InstallOldVersion(saved);
  ASSERT_FALSE(HasFailure());
  const fs::path heldFile = Product() / DataName(1);
  const fs::path hiveLock = ListLock();
  const std::string manifest = ManifestOf("V1.0.2", Mode::Direct);
  const auto stagedFiles = [] {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(Product() / "Update", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    return files;
  };

  for (const HeldRow& row : rows) {
    SCOPED_TRACE(row.name);
    ResetToOldVersion(saved);
    FileTree oldTree = installedTree;
    FileTree newFiles = Files("new", false);
    if (row.fault == HeldFault::Unplaceable) {
      vltest::WriteFile(Product() / "zdir", "a file where the package needs a folder");
      oldTree["zdir"] = "a file where the package needs a folder";
      newFiles["zdir/x.txt"] = "cannot be placed";
    }
    const FileTree newTree = NewTree(oldTree, newFiles, manifest);
    WriteFolderPackage(manifest, newFiles);
    vltest::Child holder = vltest::SpawnChild("hold_against_delete", {heldFile.string()});
    ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(heldFile.string() + ".held"); }, vltest::kHangBound))
        << "the holder never held " << heldFile;
    fs::remove(heldFile.string() + ".held");

    if (row.fault == HeldFault::Unplaceable || row.fault == HeldFault::ScheduleRefused) {
      if (row.fault == HeldFault::ScheduleRefused) RefuseTheList();
      const platform::RunResult run = Run();
      fs::remove_all(hiveLock);
      EXPECT_TRUE(RunLogged(run, "the existing file[" + heldFile.string() + "] Will replace on restart."));
      if (row.fault == HeldFault::ScheduleRefused) {
        EXPECT_TRUE(RunLogged(run, "MoveFileEx 失败，错误码[29]"));
      }
      EXPECT_TRUE(RunLogged(run, "安装产品[name:Demo,pid:P-Crash] 失败,请检查"));
      EXPECT_EQ(TreeDiff(ProductTree(), oldTree), "") << "after the failed run";
      EXPECT_EQ(RecordedVersion(), "V1.0.1");
      EXPECT_TRUE(platform::PendingRestartOperations().empty());
      EXPECT_EQ(stagedFiles(), std::vector<fs::path>{}) << "a staged copy stayed";
      EXPECT_FALSE(fs::exists(Inst() / "pkg")) << "the folder package is used up";
    } else {
      // The schedule's write is one locked update of the machine's list:
      // this test holds the lock, so the run waits right at the write with
      // every file in place.
      std::unique_ptr<platform::FileLock> lock = HoldTheList();
      ASSERT_TRUE(lock);
      std::error_code error;
      platform::ChildProcess child = platform::ChildProcess::Start({Inst() / "Tendrix", {}, Inst(), {}}, error);
      ASSERT_TRUE(child.valid()) << error.message();
      const fs::path log = Inst() / "Log" / ("Tendrix_" + std::to_string(child.pid()) + ".log");
      std::vector<fs::path> staged;
      const bool atSchedule = vltest::WaitUntil([&] {
        if (!WaitsForFlock(child.pid(), hiveLock)) return false;
        staged = stagedFiles();
        return staged.size() == 1 && vltest::ReadFile(log).find("end TInstallProduct.InstallFiles") != std::string::npos;
      }, vltest::kHangBound);
      child.Kill();
      lock.reset();
      ASSERT_TRUE(atSchedule) << "the run never waited at the schedule of its held file";
      // The kill came just after the write: the list as the run wrote it.
      ASSERT_EQ(platform::ScheduleMovesAtRestart({{staged.front(), heldFile}}), 0u);
      EXPECT_TRUE(fs::exists(Product().string() + "_Backup")) << "the backup went before the schedule";
      EXPECT_EQ(RecordedVersion(), "V1.0.1");
      if (row.fault == HeldFault::KilledAtScheduleThenRefused) {
        // The backup cannot be put back while the operation that would undo
        // it at the restart cannot be taken: all stays as the kill left it.
        RefuseTheList();
        const platform::RunResult refused = Run();
        fs::remove_all(hiveLock);
        EXPECT_TRUE(RunLogged(refused, "安装产品[name:Demo,pid:P-Crash] 失败,请检查"));
        EXPECT_TRUE(fs::exists(Product().string() + "_Backup"));
        EXPECT_TRUE(fs::exists(Inst() / "pkg" / "InstallManifest.json")) << "the package was used up";
        EXPECT_EQ(platform::PendingRestartOperations().size(), 1u);
        EXPECT_EQ(RecordedVersion(), "V1.0.1");
      }
      // The next run, the file still held: the old version is put back, the
      // kill's schedule withdrawn, and the new version installed again.
      const platform::RunResult next = Run();
      EXPECT_FALSE(RunLogged(next, "失败,请检查"));
      EXPECT_FALSE(fs::exists(staged.front())) << "the kill's staged copy stayed";
      const std::vector<platform::PendingFileOperation> waiting = platform::PendingRestartOperations();
      ASSERT_EQ(waiting.size(), 1u) << "the kill's schedule was not withdrawn";
      EXPECT_EQ(waiting.front().target, heldFile);
      EXPECT_TRUE(fs::exists(waiting.front().source));
    }

    holder.Kill(SIGKILL);
    holder.Wait();
    EXPECT_EQ(RunStartup().exitCode, 0);
    const bool isNew = std::string(row.version) == "V1.0.2";
    EXPECT_EQ(TreeDiff(ProductTree(), isNew ? newTree : oldTree), "") << "after the restart";
    EXPECT_EQ(RecordedVersion(), row.version);
    EXPECT_TRUE(platform::PendingRestartOperations().empty());
    EXPECT_FALSE(fs::exists(Product().string() + "_Backup"));
  }
}

// The update-service stage: each new file is renamed over its destination,
// so a kill halfway leaves every destination file in place, old or new, and
// the next run finishes the stage. The run is killed right after the rename
// of the new file over the middle destination (the test shim, preloaded):
// the second change of that name, after its hard link into the folder of
// deleted files.
TEST_F(TendrixCrash, AnUpdateServiceStageKilledHalfwayLeavesEveryFileInPlace) {
  const auto dropServices = [] {
    for (const std::string& name : platform::EnumServices()) {
      platform::StopService(name, 200ms);
      platform::DeleteService(name);
    }
  };
  dropServices();
  const fs::path package = vltest::TempDir() / "envpkg";
  const fs::path env = package / "QPEnvUpdate";
  vltest::WriteFile(env / "InstallManifest.json",
                    R"({"apps":[{"name":"QPEnvUpdate","pid":"P-ENV","version":"V1.0.2",)"
                    R"("path":"%WinDrive%\\Vorelta\\QPEnvUpdate","main":"QPService.exe"}]})");
  CopyPeer("QPService", env);
  CopyPeer("QPIPCService", env);
  FileTree oldFiles, newFiles;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "data/" + DataName(i);
    oldFiles[name] = "old " + std::to_string(i);
    newFiles[name] = "new " + std::to_string(i) + std::string(200, 'x');
    vltest::WriteFile(env / name, newFiles[name]);
  }
  Zip(package, Inst() / "QPEnvUpdate.dat");
  for (const auto& [name, content] : oldFiles) vltest::WriteFile(Update() / name, content);

  const fs::path trace = vltest::TempDir() / "kill.trace";
  const char* asan = std::getenv("ASAN_OPTIONS");
  const platform::Command killed{
      Inst() / "Tendrix",
      {"daemonInstall=1"},
      Inst(),
      {"LD_PRELOAD=" + (vltest::BinDir() / "libVltestKillShim.so").string(),
       // The shim is loaded before a sanitizer runtime.
       std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0",
       "VLTEST_KILL_PROGRAM=Tendrix", "VLTEST_KILL_FOLDER=" + (Update() / "data").string(),
       "VLTEST_KILL_NAME=" + DataName(kFiles / 2), "VLTEST_KILL_AT=2", "VLTEST_KILL_AFTER=1",
       "VLTEST_KILL_TRACE=" + trace.string()}};
  const platform::RunResult run = platform::RunAndWait(killed, vltest::kHangBound);
  ASSERT_FALSE(run.error) << run.error.message();
  ASSERT_EQ(run.exitCode, 128 + SIGKILL) << "not killed at the middle file; its changes: " << vltest::ReadFile(trace);
  EXPECT_NE(vltest::ReadFile(trace).find("2 rename"), std::string::npos) << vltest::ReadFile(trace);
  // Every destination is there: the ones up to the middle one new, the
  // rest old.
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "data/" + DataName(i);
    ASSERT_TRUE(fs::exists(Update() / name)) << name;
    EXPECT_EQ(vltest::ReadFile(Update() / name), i <= kFiles / 2 ? newFiles[name] : oldFiles[name]) << name;
  }

  // The next run finishes the stage. No destination is ever moved away or
  // deleted: each is only replaced by a rename over it.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (Update() / "data").c_str(), IN_MOVED_FROM | IN_DELETE), 0);
  Run({"daemonInstall=1"});
  std::vector<std::string> gone;
  alignas(inotify_event) char events[16384];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && oldFiles.count("data/" + std::string(event->name)) != 0) gone.emplace_back(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_TRUE(gone.empty()) << gone.size() << " destinations left their place, the first " << gone.front();
  for (const auto& [name, content] : newFiles) EXPECT_EQ(vltest::ReadFile(Update() / name), content) << name;
  std::vector<std::string> staged;
  for (const auto& entry : fs::recursive_directory_iterator(Update())) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 7 && name.substr(name.size() - 7) == installer::kStagedCopySuffix) staged.push_back(name);
  }
  EXPECT_TRUE(staged.empty());
  EXPECT_TRUE(installer::IsServiceRunning(installer::kQPUpdateService));
  dropServices();
}

}  // namespace
