/*
 * Runs one installer pass as a single instance: the constructor reads the command line, the
 * optional daemon install follows, and the product install comes last whatever result the daemon
 * install had. The daemon install copies the program to the common folder, brings the
 * update-service files up to date, writes the pre-download settings into the files now in place,
 * and installs two services. packageSourceFolder_ carries the package's place from the unpacking
 * to the clean-up, which needs both service installs to succeed. The pre-download folder name is
 * process-wide and must be set before a folder is built from it. Failures are mostly logged, and
 * the exit code stays 0.
 */
#include "Installer/Tendrix/DaemonInstallService.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "Installer/Tendrix/ClientInfoMgr.h"
#include "Installer/Tendrix/DaemonUpdateFilesMgr.h"
#include "Installer/Tendrix/DemoInstallProductMgr.h"
#include "Installer/Tendrix/ForgeUnZip.h"
#include "Installer/Tendrix/JsonDemoInstall.h"
#include "Installer/common/DaemonLog.h"
#include "Installer/common/InstallerUtils.h"
#include "Installer/common/OutsideLibraries.h"
#include "Installer/common/Services.h"
#include "platform/DateTime.h"
#include "platform/FileOps.h"
#include "platform/KnownPaths.h"
#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use, so the lock is ready even for a caller that runs
// during static initialisation.
std::mutex& PredownLock() {
  static std::mutex lock;
  return lock;
}

// The reference may be used only while PredownLock() is held; PredownPath() therefore hands out a
// copy.
std::string& PredownValue() {
  static std::string value = kDefaultPredownPath;
  return value;
}

// Callers append names by plain concatenation, as in InstallerFolder() + "QPEnvUpdate", so the
// slash must be there. "/a" becomes "/a/", "/a/" stays, and an empty path becomes "/".
std::string WithSlash(const fs::path& folder) {
  std::string text = folder.string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

// "hh:nn[:ss]" as today's time, else the current date and time.
std::chrono::system_clock::time_point ParseNetTime(const std::string& text) {
  int hour = 0, minute = 0, second = 0;
  char tail = 0;
  // The number of fields read checks the format: "10:30" gives 2 and leaves the seconds at 0,
  // "10:30:15" gives 3, and "10:30:15x" also fills tail, gives 4 and is refused. An empty text
  // gives a negative count and so the current time.
  const int read = std::sscanf(text.c_str(), "%d:%d:%d%c", &hour, &minute, &second, &tail);
  const auto now = std::chrono::system_clock::now();
  if (read < 2 || read > 3 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return now;
  }
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // With -1 mktime works out itself whether daylight saving holds at the new time of day. The flag
  // from localtime_r belongs to the present moment and could put the result an hour off on a
  // changeover day.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// The leading dot lets the stamp be appended straight to a file name, where it keeps copies parked
// at different moments apart.
std::string TimeStamp() { return platform::FormatDateTime(".yyyymmddhhnnsszzz", platform::Now()); }

}  // namespace

std::string PredownPath() {
  std::lock_guard guard(PredownLock());
  return PredownValue();
}

void SetPredownPath(const std::string& name) {
  std::lock_guard guard(PredownLock());
  PredownValue() = name;
}

std::string InstallerFolder() { return WithSlash(platform::ProgramDir()); }

std::string VoreltaFolder() { return platform::ResolveCaseInsensitive(platform::known::VoreltaRoot()).string(); }

std::string CommonInstallerFolder() {
  return WithSlash(platform::ResolveCaseInsensitive(platform::known::VoreltaRoot() /
                                                    platform::known::kCommonFilesDir / "Tendrix"));
}

// The setting is read afresh on each call, so a folder string obtained before SetPredownPath()
// does not follow the change.
std::string PredownFolder() {
  return WithSlash(platform::ResolveCaseInsensitive(platform::known::VoreltaRoot() / PredownPath()));
}

std::string UnpackFolder() {
  // The folder beside the program is preferred; the one below the Vorelta root serves when it
  // cannot be created, for instance on a read-only medium.
  const fs::path local = fs::path(InstallerFolder()) / "DaemoInstalltemp";
  if (ForceFolder(local)) return WithSlash(local);
  const fs::path fallback = platform::ResolveCaseInsensitive(platform::known::VoreltaRoot() / "qpservicetemp");
  ForceFolder(fallback);
  return WithSlash(fallback);
}

bool CopyToCommonInstallerFolder(const fs::path& file) {
  const std::string common = CommonInstallerFolder();
  // Both sides end in a slash and are compared without regard to case, so a program started from
  // the common folder is not copied onto itself.
  if (platform::SameText(WithSlash(file.parent_path()), common)) return true;
  ForceFolder(common);
  const fs::path target = fs::path(common) / file.filename();
  // The copy that takes the place of a parked target gets its bits.
  const std::optional<unsigned> mode = platform::fileop::ModeOfReplacedFile(target);
  // A return of 0 means success, and then no parking is needed. The target's mode had to be read
  // before this point, because after the move below no target is left to read it from.
  if (platform::fileop::CopyFile(file, target) == 0) return true;
  // The old copy is in use: move it aside and copy again.
  platform::fileop::MakeWritable(target);
  ForceFolder(fs::path(common) / "_DeleteFiles");
  // The first move stays in the same folder and frees the name: "a.exe" becomes
  // "a.exe<stamp>.delete". The second only tidies the file away into "_DeleteFiles", so its
  // failure does not matter for the new copy.
  const fs::path renamed = target.string() + TimeStamp() + ".delete";
  if (platform::fileop::MoveFile(target, renamed, false) == 0) {
    platform::fileop::MoveFile(renamed, fs::path(common) / "_DeleteFiles" / (file.filename().string() + TimeStamp() + ".delete"),
                               false);
  }
  // The copy is tried even when the move failed, and its result alone decides what the caller
  // gets.
  return platform::fileop::CopyFileWithMode(file, target, mode) == 0;
}

// The flags are compared as text: only "1" turns the daemon install on, and a missing key leaves
// it off. PredownPath goes into the process-wide setting instead of a member, because the free
// folder functions read it there.
TDaemonInstallService::TDaemonInstallService(const std::vector<std::string>& arguments) : params_(arguments) {
  daemonInstall_ = params_.GetValue("daemonInstall", "") == "1";
  predownInstall_ = params_.GetValue("predownInstall", "0");
  predownloadRunAtOnce_ = params_.GetValue("PredownloadRunAtOnce", "0");
  SetPredownPath(params_.GetValue("PredownPath", kDefaultPredownPath));
  netTime_ = ParseNetTime(params_.GetValue("NetTime", ""));
}

void TDaemonInstallService::Run() {
  DaemonInstall();
  if (!DoProductInstall()) DaemonLog().Log("执行 DoProductInstall 失败,请检查.");
}

void TDaemonInstallService::DaemonInstall() {
  if (!daemonInstall_) return;
  SelfCopy();
  UpdateServiceStage();
  WriteQpServiceCfg();
  // Both installs run before either result is tested, so a failure of the first does not keep the
  // second from being tried. Unless both succeed, the package and the parked old files stay on
  // disk.
  const bool updateServices = InstallQpEnvUpdate();
  const bool ipcService = InstallQPIPCService();
  if (updateServices && ipcService) Cleanup();
}

void TDaemonInstallService::UpdateServiceStage() {
  const fs::path archive = fs::path(InstallerFolder()) / "QPEnvUpdate.dat";
  // The package comes either as an archive or as a folder already unpacked beside the program; the
  // library stands for the second form.
  const fs::path library = PlatformFile(fs::path(InstallerFolder()) / "QPEnvUpdate" / "QPEnvUpdate", kVLServiceLibrary);
  std::error_code ec;
  if (fs::exists(archive, ec) || fs::exists(library, ec)) {
    if (!UpdateServiceFiles()) DaemonLog().Log("UpdateServiceFiles Faile :[]");
    return;
  }
  DaemonLog().LogFmt("dat not Found:[ {} ]", archive.string());
}

bool TDaemonInstallService::UnpackUpdateServicePackage() {
  const fs::path archive = fs::path(InstallerFolder()) / "QPEnvUpdate.dat";
  std::error_code ec;
  if (!fs::exists(archive, ec)) {
    packageSourceFolder_ = InstallerFolder() + "QPEnvUpdate";
    return true;
  }
  const std::string folder = UnpackFolder();
  // The list of files to install is built from whatever lies in the source folder, so leftovers of
  // an earlier run would be taken for part of this package.
  DeleteFolderTree(folder);
  ForceFolder(folder);
  // Set before the unpacking, so that Cleanup() also finds a tree that was unpacked only in part.
  packageSourceFolder_ = folder;
  const UnZipResult unzipped = ForgeUnZipFile(archive, folder, "*.*");
  if (!unzipped.ok) {
    DaemonLog().LogFmt("ForgeUnZipFile Fail [src:{},Des:{},Err:{}]", archive.string(), folder, unzipped.error);
  }
  return unzipped.ok;
}

bool TDaemonInstallService::UpdateServiceFiles() {
  if (!UnpackUpdateServicePackage()) return true;
  const std::string update = UpdateFolder();
  TDaemonUpdateFilesMgr manager;
  manager.SetSourceFolder(packageSourceFolder_);
  manager.SetInstallerFolder(InstallerFolder());
  manager.SetUpdateRoot(update);
  fs::path manifest = fs::path(packageSourceFolder_) / kManifestName;
  // The manifest may lie at the top of the package or in its "QPEnvUpdate" subfolder; the top one
  // wins.
  if (!fs::is_regular_file(manifest)) manifest = fs::path(packageSourceFolder_) / "QPEnvUpdate" / kManifestName;
  const LoadJsonResult loaded = LoadJsonDemonInstall(manifest);
  if (!loaded.ok) return true;
  TJsonInstalledPackageTypeList apps = loaded.root->GetApps();
  bool result = true;
  for (int i = 0; i < apps.Count(); ++i) {
    TJsonInstalledPackageType entry = apps.Items(i);
    if (!entry.IsObject()) continue;
    std::string installed, text600, text1024;
    const bool registered = VLAppRepoAPIHelper().QueryAppRepo(entry.GetPid(), installed, text600, text1024) == 0;
    const std::string main = entry.GetMain();
    const fs::path mainFile = fs::path(update) / platform::PlatformModuleName(platform::ToSlashes(main));
    // An installed library with exactly this version forces the update even when the registered
    // version is current.
    const bool serviceHostAtFix =
        platform::UpperCase(GetFileVersionText(PlatformFile(update, kVLServiceLibrary))) == "V1.0.0.5";
    std::error_code ec;
    // An entry is skipped only when it is registered, its main file exists, the library is not at
    // the version above and the manifest offers nothing newer. With 2.1 registered and 2.1 offered
    // it is skipped; with 2.0 registered it goes on. A skip leaves the result of earlier entries
    // as it is.
    if (registered && fs::exists(mainFile, ec) && !serviceHostAtFix &&
        !IsNewer(installed, entry.GetVersion())) {
      continue;
    }
    // The order matters: the copy list decides which services are stopped, and they must be
    // stopped before their files are replaced. The lists are rebuilt here for each entry, as one
    // manager serves them all.
    manager.PrepareUpdateFiles();
    StopAffectedServices(manager);
    const bool ok = manager.UpdateQPServiceFiles() && manager.UpdateImportantFiles();
    if (ok) {
      // The repository library may have been replaced: load it afresh.
      ReleaseVLAppRepoAPIHelper();
      VLAppRepoAPIHelper().InstallAppToRepo(entry.GetPid(), entry.GetVersion(), update, "");
    } else {
      DaemonLog().Log("stopAllServices False [  ]");
    }
    result = ok;
  }
  return result;
}

void ConvertPathToAbsolut(const fs::path& file, const std::string& section, const std::string& key,
                          const std::string& basePath, const std::string& pid, bool replacePid) {
  // Errors end in the log, so the caller goes on with its next key. With pid "P1" the value
  // "[PID]/a.ini" first becomes "P1/a.ini" and is then resolved against the base path.
  try {
    std::string value = ReadIniString(file, section, key, "").first;
    if (value.empty()) return;
    if (replacePid) value = platform::ReplaceNoCase(value, "[PID]", pid);
    const std::string absolute = DataPathAgainst(basePath, value);
    // Thrown before the write, so the file keeps its old value.
    if (absolute.empty()) throw std::runtime_error("path too long");
    platform::fileop::MakeWritable(file);
    if (!WriteIniString(file, section, key, absolute)) throw std::runtime_error("cannot write");
  } catch (const std::exception& e) {
    DaemonLog().LogFmt("ConvertPathToAbsolut File: [aFile:{},aSection:{},akey:{},aBasePath:{},Err:{}]", file.string(),
                       section, key, basePath, e.what());
  }
}

void TDaemonInstallService::WriteQpServiceCfg() {
  try {
    const std::string update = UpdateFolder();
    const fs::path config = platform::ResolveCaseInsensitive(fs::path(update) / "PreDownload.cfg");
    const fs::path program = PlatformFile(PredownFolder(), "Voreltabgup.exe");
    // Without both the settings file and the program there is nothing to register, and the command
    // line's request is passed over silently.
    if (!fs::is_regular_file(config) || !fs::is_regular_file(program)) return;
    if (predownInstall_ == "1") {
      // A missing PID gives "PreDownloadID" for this registration, but an empty text for the path
      // replacement below.
      const std::string keeperId = ReadIniString(config, "PreDownload", "PID", "PreDownloadID").first;
      VLbgupKeeperHelper().RegisterVoreltabgupIntf(program.string(), keeperId);
      const std::string pid = ReadIniString(config, "PreDownload", "PID", "").first;
      // The paths are rewritten in the file first and read back for the client registration, which
      // thus gets them in their absolute form.
      ConvertPathToAbsolut(config, "PreDownload", "PreDownloadPath", update, pid, true);
      ConvertPathToAbsolut(config, "PreDownload", "PreDownloadVer", update, pid, true);
      ConvertPathToAbsolut(config, "PreDownload", "SevRegUpdatePath", update, pid, false);
      RegisterPreDownloadClient(platform::ResolveCaseInsensitive(fs::path(PredownFolder()) / platform::known::kQPUpdateIni),
                                ReadIniString(config, "PreDownload", "PreDownloadPath", "").first,
                                ReadIniString(config, "PreDownload", "PreDownloadVer", "").first);
      if (predownloadRunAtOnce_ == "1") {
        ForceFolder(PredownFolder());
        if (!WriteIniString(fs::path(PredownFolder()) / "UpdateTaskPersist.dat", "command", "ImmediateExecOnce", "1")) {
          throw std::runtime_error("cannot write UpdateTaskPersist.dat");
        }
      }
      platform::fileop::MakeWritable(config);
      // The switch is set last, so an exception from a step above leaves it as it was.
      if (!WriteIniString(config, "Task", "predownEnable", "1")) throw std::runtime_error("cannot write PreDownload.cfg");
    } else if (predownInstall_ == "2") {
      // Only the keeper registration and the switch are undone; the client's line in the registry
      // file stays.
      VLbgupKeeperHelper().UnregisterVoreltabgupIntf(program.string());
      platform::fileop::MakeWritable(config);
      if (!WriteIniString(config, "Task", "predownEnable", "0")) throw std::runtime_error("cannot write PreDownload.cfg");
    }
  } catch (const std::exception& e) {
    DaemonLog().LogFmt("WriteQpServiceCfg Faile err:{}", e.what());
  }
}

void TDaemonInstallService::SelfCopy() {
  // The versions are compared as text, hence both are normalized first. No local version means no
  // copy, no installed version means a copy, and equal versions leave the common folder alone.
  const std::string local = NormalizeVersion(ReadVersionVer(fs::path(InstallerFolder()) / kVersionFileName));
  const std::string installed = NormalizeVersion(ReadVersionVer(fs::path(CommonInstallerFolder()) / kVersionFileName));
  if (local.empty()) return;
  if (!installed.empty() && !(local > installed)) return;
  // The Version file claims the program only once the program is in place.
  if (CopyToCommonInstallerFolder(platform::ProgramPath())) {
    CopyToCommonInstallerFolder(fs::path(InstallerFolder()) / kVersionFileName);
  }
}

void TDaemonInstallService::Cleanup() {
  std::error_code ec;
  // This is the unpack folder, or the installer folder's own "QPEnvUpdate" when the package came
  // without an archive.
  if (!packageSourceFolder_.empty() && fs::exists(packageSourceFolder_, ec)) DeleteFolderTree(packageSourceFolder_);
  const std::string common = CommonInstallerFolder();
  const std::string vorelta = VoreltaFolder();
  // Folders that hold replaced files, among them the one CopyToCommonInstallerFolder() parks in.
  // After this step the old files cannot be brought back.
  const std::vector<fs::path> parking = {
      fs::path(common) / "_DeleteFiles",
      fs::path(common) / "TEMP",
      fs::path(vorelta) / "QPEnvUpdate_delete",
      fs::path(vorelta) / "QPEnvUpdate" / "_DeleteFiles",
      fs::path(vorelta) / "EnvUpdate_delete",
      fs::path(vorelta) / "OXBSvcBoot_delete",
      fs::path(vorelta) / "VLAppCenter_delete",
      fs::path(vorelta) / "VLPNS_delete",
  };
  for (const fs::path& folder : parking) DeleteFolderTree(platform::ResolveCaseInsensitive(folder));
}

int TendrixMain(const std::vector<std::string>& arguments) {
  bool existed = false;
  // Declared at function level so that the name stays taken until the libraries are released too.
  std::unique_ptr<platform::NamedMutex> mutex;
  try {
    mutex = platform::NamedMutex::Create(kTendrixMutexName, true, &existed);
  } catch (const std::exception& e) {
    DaemonLog().LogFmt("CreateMutex failed: {}", e.what());
    return 0;
  }
  // A second instance leaves the running one alone and ends with the same exit code as a complete
  // run.
  if (existed) {
    DaemonLog().Log("预部署器已经在运行，本次启动将取消。");
    return 0;
  }
  {
    // The inner scope destroys the service before the outside libraries are released.
    TDaemonInstallService service(arguments);
    service.Run();
  }
  ReleaseOutsideLibraries();
  return 0;
}

}  // namespace installer
