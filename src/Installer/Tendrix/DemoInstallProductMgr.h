// Installing the products of the packages beside the installer: each
// package (a "*.dat" archive, or a folder holding InstallManifest.json) is
// unpacked, and each product of its manifest that needs it is installed
// into its folder with a backup, restored when the copy fails, and then
// registered with the service host and the application repository.
//
// Crash safety: every file is written by temporary file and rename (or,
// from an unpacked archive, renamed into place itself); a
// backup folder found at a product's start was left by a run killed before
// it committed and is restored first. Removing the backup (renamed aside
// first) is the commit point: the product is registered and its package
// folder deleted only after it. Restart mode stages every file before it
// schedules them all in one write and makes no backup: nothing installed
// changes before the restart, and a recovery never copies old files over
// what the restart put in place. Only its direct-copy fall-back backs up,
// and only while no operation staged for the restart still waits. Staged
// files that no waiting operation names are dropped at the next start. A
// held file that the direct copy leaves to the restart is scheduled before
// the commit point, while the backup still stands: a refused schedule puts
// the backup back and fails the install, which drops its staged copies. A
// backup found at the next start first withdraws what its install
// scheduled, so that the restart leaves the old version whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Tendrix/JsonDemoInstall.h"

namespace installer {

inline constexpr const char* kManifestName = "InstallManifest.json";

class TInstallProduct {
 public:
  TInstallProduct(TJsonInstalledPackageType entry, std::string installFolder);

  const std::string& InstallFolder() const { return installFolder_; }
  const std::string& BackupFolder() const { return backupFolder_; }
  // Creates the install folder when absent; false (logged) when it can't.
  bool ForceInstallFolder();
  // Whether the product is to be installed (see the repository, the main
  // file's digest and the versions).
  bool NeedInstall();
  bool RealInstall(const std::string& packageFolder);
  // The package folder is a copy unpacked for this run (made again from
  // its archive by the next run): its files are moved into place rather
  // than copied. A folder package is copied from and left whole until its
  // install has ended.
  void MoveFilesFromPackage(bool move) { moveFiles_ = move; }
  // False when the backup could not be completed.
  bool BackUpFiles(const std::string& packageFolder);
  // `restartMode`: stage the files for the restart (RestartMode, or restart
  // operations of the product still wait; decided before the backup); the
  // direct copy that stands in when that fails backs up first.
  bool InstallFiles(bool restartMode);
  void ReplaceOnRestartCopy(const std::string& sourceFolder, const std::string& stagingFolder);
  void RestoreFiles();
  // Restores and removes a backup that a killed run left behind, after
  // withdrawing the restart operations of the held files that run staged.
  // False (logged, the backup kept) when they cannot be withdrawn: the
  // product is not to be installed then.
  bool RecoverInterruptedInstall();

 private:
  // The target of a file of the package folder.
  std::string TargetOf(const std::string& file) const;
  bool CopyOneFile(const std::string& file, const std::string& target);
  // Puts the package file at `target` (moved or copied, see
  // MoveFilesFromPackage) with the permission bits `mode` of the file it
  // replaces (none for a new file: the entry's); 0 or the error code of
  // the copy.
  uint32_t PlaceFile(const std::string& file, const std::string& target, std::optional<unsigned> mode);
  // The same where the target cannot be overwritten: deleted or parked
  // first, or staged for the restart; `mode` as for PlaceFile.
  bool ReplaceLockedFile(const std::string& file, const std::string& target, std::optional<unsigned> mode);
  bool ParkFile(const std::string& target);
  void RemoveBackup();
  // Schedules the held files the direct copy staged; false (logged, the
  // staged copies deleted) when the schedule cannot be written.
  bool ScheduleHeldFiles();
  // Deletes the held files' staged copies: their install failed.
  void DropHeldFiles();
  // Whether the manifest asks for the files to be staged for the restart
  // rather than copied now (and the main program is installed).
  bool RestartMode() const;
  // Whether a restart operation waits whose source lies in the product's
  // restart staging folders.
  bool OwnRestartOperationsWait() const;
  // The same, or one whose target lies in the install folder (another
  // product's, installed into a folder of this one or around it): the
  // restart would put its file over what this install copies now.
  bool RestartOperationsWait() const;

  TJsonInstalledPackageType entry_;
  std::string installFolder_;
  std::string packageFolder_;
  std::string backupFolder_;
  bool moveFiles_ = false;
  // Restart mode: (staged copy, target) of every file staged so far.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> replacements_;
  // Direct copy: (staged copy, target) of every held file left to the
  // restart, scheduled once every other file is in place, before the
  // install commits.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> held_;
};

class TDemoInstallProductMgr {
 public:
  bool DoInstallProducs();
  const std::string& ErrorText() const { return error_; }

 private:
  // `unpacked`: the folder was unpacked from an archive by this run.
  void InstallPackage(const std::string& packageFolder, bool unpacked);
  std::string error_;
  bool result_ = true;
};

// The packages beside the installer: its "*.dat" files, else the folders
// (the installer folder and its direct sub-folders) holding a manifest.
std::vector<std::string> FindPackages(const std::string& installerFolder);

// Runs the product install; false when a product failed.
bool DoProductInstall();

}  // namespace installer
