// The update-service stage of the real Tendrix program: the update-service
// package ("QPEnvUpdate.dat" made by `zip`, or the installer folder's
// "QPEnvUpdate"), which entries are processed, the files copied into the
// update folder with the old ones parked, the important folder, a failed
// copy putting parked files back, and the repository loaded afresh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Tendrix/DaemonUpdateFilesMgr.h"
#include "Installer/common/InstallerUtils.h"
#include "Installer/common/Services.h"
#include "TendrixFixture.h"
#include "platform/FileOps.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installertest::CopyPeer;
using installertest::ExitCodeOf;
using installertest::Update;

// Holds `args[0]` denying `args[1]` (a FileDeny number) until killed.
VLTEST_CHILD_MAIN(hold_update_source) {
  uint32_t error = 0;
  auto hold = platform::FileHold::Hold(args.at(0), static_cast<unsigned>(std::stoul(args.at(1))), error);
  if (error != 0) return 3;
  vltest::WriteFile(args.at(0) + ".held", "");
  for (;;) std::this_thread::sleep_for(1s);
}

constexpr const char* kImportant = "Vorelta重要升级文件";

class TendrixUpdateStage : public installertest::TendrixRun {
 protected:
  void SetUp() override {
    TendrixRun::SetUp();
    for (const std::string& name : platform::EnumServices()) platform::DeleteService(name);
  }

  // The package's tree: QPEnvUpdate/ with the manifest, the peers, two
  // configuration files and a sub-folder; the important folder, named in
  // GBK as packages made on the ANSI code page name it (by MakeDat).
  static fs::path Pkg() { return vltest::TempDir() / "envpkg"; }
  static void WritePackageTree(const std::string& importantVersion = "V1.0.3") {
    fs::remove_all(Pkg());
    const fs::path env = Pkg() / "QPEnvUpdate";
    vltest::WriteFile(env / "InstallManifest.json",
                      R"({"apps":[{"name":"QPEnvUpdate","pid":"P-ENV","version":"V1.0.2",)"
                      R"("path":"%WinDrive%\\Vorelta\\QPEnvUpdate","main":"QPService.exe"}]})");
    CopyPeer("QPService", env);
    CopyPeer("QPIPCService", env);
    CopyPeer("libVLService.so", env);
    CopyPeer("libVLAppRepoMarked.so", env, "libVLAppRepo.so");
    vltest::WriteFile(env / "QPService.cfg", "new qpservice cfg");
    vltest::WriteFile(env / "VLService.cfg", "new vlservice cfg");
    vltest::WriteFile(env / "sub" / "data.txt", "data v2");
    vltest::WriteFile(Pkg() / kImportant / "VlImportVer.ini", "[Update]\r\nVersion=" + importantVersion + "\r\n");
    vltest::WriteFile(Pkg() / kImportant / "marker.txt", "important v2");
  }
  static void MakeDat() {
    const fs::path gbk = Pkg() / platform::Utf8ToGbk(kImportant);
    fs::rename(Pkg() / kImportant, gbk);
    Zip(Pkg(), Inst() / "QPEnvUpdate.dat");
    fs::rename(gbk, Pkg() / kImportant);
  }
  static fs::path Predown() { return vltest::DriveDir() / "Vorelta" / kImportant; }
  // An empty Vorelta folder with the logs on.
  static void ResetVorelta() {
    fs::remove_all(vltest::DriveDir() / "Vorelta");
    installertest::WriteDebugSwitch("1");
  }
  static std::string Peer(const std::string& name) { return vltest::ReadFile(vltest::BinDir() / name); }
  static std::vector<std::string> StagedLeftovers() {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(Update())) {
      const std::string name = e.path().filename().string();
      if (name.size() > 7 && name.substr(name.size() - 7) == installer::kStagedCopySuffix) left.push_back(name);
    }
    return left;
  }
};

TEST_F(TendrixUpdateStage, PackageSourceTable) {
  struct Case {
    const char* name;
    bool dat;
    fs::path source;  // the package source folder, removed by the clean-up
  };
  const std::vector<Case> cases = {
      {"QPEnvUpdate.dat unpacked", true, Inst() / "DaemoInstalltemp"},
      {"the installer folder's QPEnvUpdate", false, Inst() / "QPEnvUpdate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetVorelta();
    fs::remove(Inst() / "QPEnvUpdate.dat");
    WritePackageTree();
    if (c.dat) {
      MakeDat();
    } else {
      fs::copy(Pkg(), Inst() / "QPEnvUpdate", fs::copy_options::recursive);
    }
    fs::create_directories(Update());
    vltest::WriteFile(Update() / "QPService.cfg", "kept cfg");
    // A new file a killed run left beside its destination.
    vltest::WriteFile(Update() / (std::string("QPService.cfg") + installer::kStagedCopySuffix), "cut off");
    const platform::RunResult run = Run({"daemonInstall=1"});
    EXPECT_EQ(vltest::ReadFile(Update() / "QPService"), Peer("QPService"));
    EXPECT_EQ(vltest::ReadFile(Update() / "sub" / "data.txt"), "data v2");
    EXPECT_EQ(vltest::ReadFile(Update() / "QPService.cfg"), "kept cfg");  // an existing one is never overwritten
    EXPECT_EQ(vltest::ReadFile(Update() / "VLService.cfg"), "new vlservice cfg");
    EXPECT_EQ(vltest::ReadFile(Predown() / "marker.txt"), "important v2");
    EXPECT_FALSE(RunLogged(run, "dat not Found"));
    EXPECT_FALSE(RunLogged(run, "stopAllServices False"));
    // The services came up from the copied files, so the clean-up removed
    // the package source folder.
    EXPECT_TRUE(installer::IsServiceRunning(installer::kQPUpdateService));
    EXPECT_FALSE(fs::exists(c.source));
    EXPECT_TRUE(StagedLeftovers().empty());
    for (const std::string& name : platform::EnumServices()) {
      platform::StopService(name, 200ms);
      platform::DeleteService(name);
    }
  }
}

TEST_F(TendrixUpdateStage, WhichEntriesAreProcessed) {
  struct Case {
    const char* name;
    bool registered;
    const char* registeredVersion;
    bool mainPresent;
    const char* serviceHost;  // the peer standing as libVLService.so (its file version decides)
    bool processed;
  };
  const std::vector<Case> cases = {
      {"registered, same version", true, "V1.0.2", true, "libVLService.so", false},
      {"registered, newer version installed", true, "V1.0.3", true, "libVLService.so", false},
      {"service host at 1.0.0.5", true, "V1.0.2", true, "QPService", true},
      {"service host without version", true, "V1.0.2", true, "-", false},
      {"registered, older version", true, "V1.0.1", true, "libVLService.so", true},
      {"main missing", true, "V1.0.2", false, "libVLService.so", true},
      {"not registered", false, "", true, "libVLService.so", true},
  };
  WritePackageTree();
  MakeDat();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetVorelta();
    CopyPeer("libVLAppRepo.so");
    if (std::string(c.serviceHost) == "-") {
      vltest::WriteFile(Update() / "libVLService.so", "no version resource");
    } else {
      CopyPeer(c.serviceHost, Update(), "libVLService.so");
    }
    if (c.mainPresent) vltest::WriteFile(Update() / "QPService", "old main");
    if (c.registered) {
      vltest::WriteFile(Update() / "VLAppRepo.txt",
                        std::string("P-ENV\t") + c.registeredVersion + "\t" + installer::UpdateFolder() + "\t\n");
    }
    Run({"daemonInstall=1"});
    EXPECT_EQ(fs::exists(Update() / "sub" / "data.txt"), c.processed);
    const std::string repository = vltest::ReadFile(Update() / "VLAppRepo.txt");
    EXPECT_EQ(repository.find("P-ENV\tV1.0.2\t" + installer::UpdateFolder() + "\t[new]") != std::string::npos,
              c.processed)
        << repository;
    for (const std::string& name : platform::EnumServices()) {
      platform::StopService(name, 200ms);
      platform::DeleteService(name);
    }
  }
}

TEST_F(TendrixUpdateStage, ImportantFolderByItsVersion) {
  struct Case {
    const char* name;
    const char* present;  // VlImportVer.ini of the pre-download folder; nullptr: none
    bool copied;
  };
  const std::vector<Case> cases = {
      {"equal version", "V1.0.3", false},
      {"no version file", nullptr, true},
      {"older version", "V1.0.2", true},
      {"newer version", "V1.0.4", false},
  };
  WritePackageTree("V1.0.3");
  // The pre-download client's request info comes with the package too, but
  // the local one stays.
  vltest::WriteFile(Pkg() / kImportant / "123" / "Req.ini", "package req");
  MakeDat();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetVorelta();
    if (c.present != nullptr) {
      vltest::WriteFile(Predown() / "VlImportVer.ini", std::string("[Update]\r\nVersion=") + c.present + "\r\n");
    }
    vltest::WriteFile(Predown() / "123" / "Req.ini", "local req");
    vltest::WriteFile(Update() / "PreDownload.cfg",
                      "[PreDownload]\r\nPID=123\r\nPreDownloadVer=..\\" + std::string(kImportant) + "\\[pid]\\Req.ini\r\n");
    const platform::RunResult run = Run({"daemonInstall=1"});
    EXPECT_EQ(fs::exists(Predown() / "marker.txt"), c.copied);
    EXPECT_EQ(RunLogged(run, "当前需要更新Vorelta重要目录成功..."), c.copied);
    EXPECT_EQ(vltest::ReadFile(Predown() / "123" / "Req.ini"), "local req");
    EXPECT_FALSE(fs::exists(Predown() / "123" / "Req.~tmp"));
    for (const std::string& name : platform::EnumServices()) {
      platform::StopService(name, 200ms);
      platform::DeleteService(name);
    }
  }
}

TEST_F(TendrixUpdateStage, AFailedCopyPutsBackTheFilesParkedForTheEntry) {
  WritePackageTree();
  fs::copy(Pkg(), Inst() / "QPEnvUpdate", fs::copy_options::recursive);
  const fs::path held = Inst() / "QPEnvUpdate" / "QPEnvUpdate" / "sub" / "data.txt";
  fs::create_directories(Update() / "sub");
  vltest::WriteFile(Update() / "QPService", "old program");
  vltest::WriteFile(Update() / "libVLService.so", "old library");
  vltest::WriteFile(Update() / "sub" / "data.txt", "data v1");
  const auto before = installertest::Tree(Update());
  vltest::Child holder = vltest::SpawnChild("hold_update_source", {held.string(), std::to_string(platform::kDenyRead)});
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(held.string() + ".held"); }));
  fs::remove(held.string() + ".held");
  const platform::RunResult run = Run({"daemonInstall=1"});
  holder.Kill(SIGKILL);
  EXPECT_TRUE(RunLogged(run, "UpdateQPServiceFiles Fail, [ src:" + held.string()));
  EXPECT_TRUE(RunLogged(run, "stopAllServices False [  ]"));
  EXPECT_TRUE(RunLogged(run, "UpdateServiceFiles Faile :[]"));
  // The top files were parked and replaced before the held one failed; all
  // old files are back. New files the package added may stay.
  auto after = installertest::Tree(Update());
  for (auto it = after.begin(); it != after.end();) {
    it = before.count(it->first) == 0 ? after.erase(it) : std::next(it);
  }
  EXPECT_EQ(installertest::TreeDiff(before, after), "");
  EXPECT_TRUE(StagedLeftovers().empty());
  EXPECT_TRUE(fs::is_empty(Update() / "_DeleteFiles"));
}

// An update-service package whose entries carry no execute bit (stored by
// Python's writestr): the service program, a script and a program of the
// important folder that it replaces keep their 0755 and run as the new
// version (the service comes up from its new file); files at new names keep
// their entries' modes.
TEST_F(TendrixUpdateStage, ReplacedServiceFilesKeepTheirModes) {
  const std::string env = "QPEnvUpdate/";
  MakeWritestrZip(Inst() / "QPEnvUpdate.dat", "",
                  {{env + "InstallManifest.json",
                    R"({"apps":[{"name":"QPEnvUpdate","pid":"P-ENV","version":"V1.0.2",)"
                    R"("path":"%WinDrive%\\Vorelta\\QPEnvUpdate","main":"QPService.exe"}]})"},
                   {env + "QPService", Peer("QPService")},
                   {env + "libVLService.so", Peer("libVLService.so")},
                   {env + "libVLAppRepo.so", Peer("libVLAppRepoMarked.so")},
                   {env + "run.sh", "#!/bin/sh\nexit 42\n"},
                   {env + "sub/tool.sh", "#!/bin/sh\nexit 43\n"},
                   {env + "sub/data.txt", "data v2"},
                   {"Imp/VlImportVer.ini", "[Update]\r\nVersion=V1.0.3\r\n"},
                   {"Imp/imp.sh", "#!/bin/sh\nexit 52\n"}},
                  {env + "sub/tool.sh"});
  CopyPeer("libVLAppRepo.so");
  vltest::WriteFile(Update() / "QPService", Peer("QPService") + "old build");
  vltest::WriteFile(Update() / "run.sh", "#!/bin/sh\nexit 41\n");
  const fs::path imp = vltest::DriveDir() / "Vorelta" / "Imp";
  vltest::WriteFile(imp / "imp.sh", "#!/bin/sh\nexit 51\n");
  for (const fs::path& file : {Update() / "QPService", Update() / "run.sh", imp / "imp.sh"}) {
    fs::permissions(file, fs::perms(0755));
  }

  const platform::RunResult run = Run({"daemonInstall=1", "PredownPath=Imp"});
  EXPECT_FALSE(RunLogged(run, "stopAllServices False"));
  EXPECT_EQ(vltest::ReadFile(Update() / "QPService"), Peer("QPService"));
  EXPECT_EQ(vltest::ReadFile(imp / "imp.sh"), "#!/bin/sh\nexit 52\n");
  EXPECT_TRUE(StagedLeftovers().empty());
  const struct {
    fs::path file;
    unsigned mode;
  } modes[] = {{Update() / "QPService", 0755},    {Update() / "run.sh", 0755},        {Update() / "sub" / "tool.sh", 0755},
               {Update() / "sub" / "data.txt", 0644}, {imp / "imp.sh", 0755}, {imp / "VlImportVer.ini", 0644}};
  for (const auto& m : modes) {
    EXPECT_EQ(static_cast<unsigned>(fs::symlink_status(m.file).permissions()), m.mode) << m.file;
  }
  EXPECT_EQ(ExitCodeOf(Update() / "run.sh"), 42);
  EXPECT_EQ(ExitCodeOf(Update() / "sub" / "tool.sh"), 43);
  EXPECT_EQ(ExitCodeOf(imp / "imp.sh"), 52);
  // The service step started the service from the new program.
  EXPECT_TRUE(installer::IsServiceRunning(installer::kQPUpdateService));
  ASSERT_TRUE(vltest::WaitUntil([] { return installertest::Lines(Update() / "QPService.starts").size() == 1; }))
      << "the start of the new service program";
  const int pid = std::stoi(installertest::Lines(Update() / "QPService.starts")[0]);
  EXPECT_EQ(platform::ProcessExePath(pid), Update() / "QPService");
  for (const std::string& name : platform::EnumServices()) {
    platform::StopService(name, 200ms);
    platform::DeleteService(name);
  }
}

TEST_F(TendrixUpdateStage, ARunningServiceIsStoppedItsProgramParkedAndTheNewOneStarted) {
  WritePackageTree();
  MakeDat();
  const std::string oldProgram = Peer("QPService") + "old build";
  vltest::WriteFile(Update() / "QPService", oldProgram);
  fs::permissions(Update() / "QPService", fs::perms::owner_all);
  CopyPeer("libVLAppRepo.so");
  vltest::WriteFile(Update() / "QPService.cfg", "kept cfg");
  platform::ServiceConfig config;
  config.name = installer::kQPUpdateService;
  config.binaryPath = "\"" + (Update() / "QPService").string() + "\"";
  config.startType = platform::ServiceStartType::Automatic;
  ASSERT_EQ(platform::CreateService(config), 0u);
  ASSERT_EQ(platform::StartService(installer::kQPUpdateService), 0u);
  ASSERT_TRUE(vltest::WaitUntil([] { return installertest::Lines(Update() / "QPService.starts").size() == 1; }));
  // The clean-up after the service steps deletes the parking folder, so
  // the test watches what is moved into it.
  fs::create_directories(Update() / "_DeleteFiles");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (Update() / "_DeleteFiles").c_str(), IN_MOVED_TO | IN_CREATE), 0);

  const platform::RunResult run = Run({"daemonInstall=1"});
  EXPECT_TRUE(RunLogged(run, "  StopServies [QPUpdateService] stop begin."));
  std::vector<std::string> parked;
  alignas(inotify_event) char events[16384];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // The old repository library is parked too.
      if (event->len > 0 && std::string(event->name).rfind("QPService.", 0) == 0) parked.emplace_back(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_TRUE(std::regex_match(parked[0], std::regex(R"(QPService\.\d{17}\.delete\.\d{17}\.delete)"))) << parked[0];
  EXPECT_EQ(vltest::ReadFile(Update() / "QPService"), Peer("QPService"));
  EXPECT_EQ(vltest::ReadFile(Update() / "QPService.cfg"), "kept cfg");
  // Started again by the service step, from the new file.
  EXPECT_TRUE(installer::IsServiceRunning(installer::kQPUpdateService));
  const auto starts = installertest::Lines(Update() / "QPService.starts");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_FALSE(platform::IsProcessRunning(std::stoi(starts[0])));
  EXPECT_EQ(platform::ProcessExePath(std::stoi(starts[1])), Update() / "QPService");
  // Recorded by the repository library the package brought, loaded afresh.
  EXPECT_NE(vltest::ReadFile(Update() / "VLAppRepo.txt")
                .find("P-ENV\tV1.0.2\t" + installer::UpdateFolder() + "\t[new]"),
            std::string::npos);
}

}  // namespace
