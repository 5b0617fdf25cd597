// The installer's run: the folders it works with, the command line's keys,
// the daemon install (self-copy, service steps, clean-up) and the product
// install that always follows it.
//
// The folders the installer builds lie under the drive root (the system
// drive); existing names are found without regard to case.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Tendrix/ParseParamService.h"

namespace installer {

inline constexpr const char* kTendrixMutexName = "{0975E5C7-80CE-4D3E-A16B-DA3FA0FAE025}";
inline constexpr const char* kDefaultPredownPath = "Vorelta重要升级文件";

// The name of the pre-download folder below the Vorelta folder; one setting
// for the whole process.
std::string PredownPath();
void SetPredownPath(const std::string& name);

// Folders, each with a trailing slash.
std::string InstallerFolder();        // folder of the running program
std::string VoreltaFolder();          // <drive>/Vorelta (no trailing slash)
std::string CommonInstallerFolder();  // <drive>/Vorelta/CommonFiles/Tendrix/
std::string PredownFolder();          // <drive>/Vorelta/<PredownPath>/
// The installer folder's "DaemoInstalltemp/", else <drive>/Vorelta/qpservicetemp/, created.
std::string UnpackFolder();

// Copies `file` over the same name in the common installer folder, parking
// a target that cannot be overwritten in its "_DeleteFiles/". Nothing (and
// true) when the file already lies there. True when the copy is in place.
bool CopyToCommonInstallerFolder(const std::filesystem::path& file);

// Makes the path under `key` absolute against `basePath` ("[PID]" replaced
// by `pid` without regard to case when `replacePid`) and writes it back;
// an empty value stays as it is.
void ConvertPathToAbsolut(const std::filesystem::path& file, const std::string& section, const std::string& key,
                          const std::string& basePath, const std::string& pid, bool replacePid);

class TDaemonInstallService {
 public:
  // Parses the command line and reads its keys.
  explicit TDaemonInstallService(const std::vector<std::string>& arguments);

  void Run();
  void DaemonInstall();
  void SelfCopy();
  // The update-service files (see DaemonUpdateFilesMgr.h); false when the
  // last entry processed failed.
  bool UpdateServiceFiles();
  // The pre-download registration ("1") or unregistration ("2") of the
  // pre-download update service, after the update-service stage.
  void WriteQpServiceCfg();
  void Cleanup();

  bool DaemonInstallFlag() const { return daemonInstall_; }
  const std::string& PredownInstall() const { return predownInstall_; }
  const std::string& PredownloadRunAtOnce() const { return predownloadRunAtOnce_; }
  std::chrono::system_clock::time_point NetTime() const { return netTime_; }
  const std::string& PackageSourceFolder() const { return packageSourceFolder_; }

 private:
  // The update-service stage: UpdateServiceFiles when a package is there;
  // it always counts as successful.
  void UpdateServiceStage();
  // "QPEnvUpdate.dat" unpacked into the unpack folder, else the installer
  // folder's "QPEnvUpdate"; sets the package source folder.
  bool UnpackUpdateServicePackage();

  TParseParamService params_;
  bool daemonInstall_ = false;
  std::string predownInstall_;
  std::string predownloadRunAtOnce_;
  std::chrono::system_clock::time_point netTime_;
  std::string packageSourceFolder_;
};

// The program: single instance, the run, exit code 0.
int TendrixMain(const std::vector<std::string>& arguments);

}  // namespace installer
