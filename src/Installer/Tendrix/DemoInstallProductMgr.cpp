#include "Installer/Tendrix/DemoInstallProductMgr.h"

#include <fmt/format.h>

#include <set>
#include <thread>

#include "Installer/Tendrix/DaemonInstallService.h"
#include "Installer/Tendrix/ForgeUnZip.h"
#include "Installer/common/DaemonLog.h"
#include "Installer/common/InstallerUtils.h"
#include "Installer/common/OutsideLibraries.h"
#include "Installer/common/ReplaceOnRestart.h"
#include "platform/DateTime.h"
#include "platform/File.h"
#include "platform/FileOps.h"
#include "platform/Paths.h"
#include "platform/RestartReplace.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

std::string WithSlash(std::string text) {
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

std::string WithoutSlash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

fs::file_status StatusOf(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec);
}

bool Exists(const fs::path& path) { return fs::exists(StatusOf(path)); }

// Lets the owner write the file whose status was just read (see
// platform::fileop::MakeWritable), without reading it again when it is
// writable already.
void MakeWritable(const fs::path& path, const fs::file_status& status) {
  if (fs::is_symlink(status) || (status.permissions() & fs::perms::owner_write) != fs::perms::none) return;
  platform::fileop::MakeWritable(path);
}

// Makes a batch of unsynced copies under `folder` durable; false (logged)
// when the flush fails.
bool SyncCopies(const fs::path& folder) {
  if (const uint32_t error = platform::fileop::SyncFileSystem(folder); error != 0) {
    DaemonLog().LogFmt("sync failed [{}] LastErr:{}", folder.string(), error);
    return false;
  }
  return true;
}

std::string TimeStamp() { return platform::FormatDateTime(".yyyymmddhhnnsszzz", platform::Now()); }

// Creates the folder; 0 or the error code of the failure.
int MakeFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (fs::is_directory(folder)) return 0;
  return ec ? ec.value() : 20;  // ENOTDIR: something else stands there
}

// Package folders are deleted after use; the installer's own folder never.
void DeletePackageFolder(const std::string& folder) {
  if (platform::SameText(WithSlash(folder), InstallerFolder())) return;
  if (!fs::is_directory(folder)) return;
  DaemonLog().Log("delete package folder [" + folder + "]");
  DeleteFolderTree(folder);
}

// Removes `folder` and its parents up to (not including) `stop` while empty.
void RemoveEmptyParents(fs::path folder, const fs::path& stop) {
  std::error_code ec;
  const fs::path end = fs::path(WithoutSlash(stop.string()));
  while (folder.string().size() > end.string().size() && fs::is_empty(folder, ec) && !ec) {
    if (!fs::remove(folder, ec)) break;
    folder = folder.parent_path();
  }
}

// Whether `path` lies below `folder`.
bool LiesIn(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

// Clears the restart staging root of what no waiting restart operation
// still names; staged files that wait for the restart stay.
void ClearNeedReboot(const fs::path& root) {
  std::set<std::string> waiting;
  for (const platform::PendingFileOperation& op : platform::PendingRestartOperations()) {
    waiting.insert(op.source.lexically_normal().string());
  }
  std::function<bool(const fs::path&)> clear = [&](const fs::path& folder) {
    bool empty = true;
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const fs::path& entry : entries) {
      if (fs::is_directory(fs::symlink_status(entry, ec))) {
        if (clear(entry)) {
          fs::remove(entry, ec);
        } else {
          empty = false;
        }
      } else if (waiting.count(entry.lexically_normal().string()) != 0) {
        empty = false;
      } else {
        platform::fileop::MakeWritable(entry);
        if (platform::fileop::DeleteFile(entry) != 0) empty = false;
      }
    }
    return empty;
  };
  if (fs::is_directory(root)) clear(root);
}

}  // namespace

// ---- TInstallProduct ---------------------------------------------------------------------

TInstallProduct::TInstallProduct(TJsonInstalledPackageType entry, std::string installFolder)
    : entry_(std::move(entry)), installFolder_(WithSlash(std::move(installFolder))) {
  backupFolder_ = WithoutSlash(installFolder_) + "_Backup/";
}

bool TInstallProduct::ForceInstallFolder() {
  if (fs::is_directory(installFolder_)) return true;
  const int error = MakeFolder(installFolder_);
  if (error == 0) return true;
  DaemonLog().LogFmt("创建安装目录失败..path:{} LastErr:{}", installFolder_, error);
  return false;
}

std::string TInstallProduct::TargetOf(const std::string& file) const {
  const fs::path relative = fs::path(file).lexically_relative(packageFolder_);
  return (fs::path(installFolder_) / relative).lexically_normal().string();
}

bool TInstallProduct::NeedInstall() {
  std::string version, text600, text1024;
  if (VLAppRepoAPIHelper().QueryAppRepo(entry_.GetPid(), version, text600, text1024) != 0) return true;
  const std::string offered = entry_.GetVersion();
  // The version offered is recorded and the product's restart operations
  // still wait: what they install is that version (every install while they
  // wait stages behind them), so it is left to the restart. Staging it again
  // would only schedule another full batch.
  if (IsSameVersion(version, offered) && OwnRestartOperationsWait()) {
    DaemonLog().LogFmt("{} {} waits for the restart [{}]", entry_.GetPid(), offered, installFolder_);
    return false;
  }
  std::string digest;
  const std::string main = entry_.GetMain();
  if (!main.empty()) {
    const fs::path mainFile = fs::path(installFolder_) / platform::ToSlashes(main);
    if (!Exists(mainFile)) return true;
    digest = FileMD5(mainFile);
  }
  if (IsNewer(version, offered)) return true;
  const std::string wanted = entry_.GetMainmd5();
  return IsSameVersion(version, offered) && !wanted.empty() && !platform::SameText(wanted, digest);
}

bool TInstallProduct::RecoverInterruptedInstall() {
  const std::string aside = WithoutSlash(backupFolder_) + ".old";
  if (fs::is_directory(backupFolder_)) {
    DaemonLog().LogFmt("restore interrupted install [{}]", backupFolder_);
    // The run may have scheduled its held files before it was cut off: the
    // restart would put them over the old files. Only the direct copy, which
    // backs up, stages there, and only while no earlier operation of the
    // product waits, so every operation staged there is that run's. While
    // they cannot be withdrawn the install stays as it is, backup and all.
    const fs::path held = fs::path(installFolder_) / "Update" / "need_reboot" / "default";
    const uint32_t withdrawn = platform::WithdrawRestartOperations(
        [&held](const platform::PendingFileOperation& op) { return LiesIn(op.source, held); });
    if (withdrawn != 0) {
      DaemonLog().LogFmt("restart operations not withdrawn [{}] LastErr:{}", held.string(), withdrawn);
      return false;
    }
    // Copies cut off by the kill left their temporary files.
    std::error_code ec;
    std::vector<fs::path> temporaries;
    for (fs::recursive_directory_iterator it(installFolder_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && platform::fileop::IsCopyTemporary(it->path())) temporaries.push_back(it->path());
    }
    for (const fs::path& file : temporaries) fs::remove(file, ec);
    RestoreFiles();
    RemoveBackup();
  }
  DeleteFolderTree(aside);
  // Files staged for the restart by a run that ended before it scheduled
  // them; what waits for the restart stays.
  const fs::path root = fs::path(installFolder_) / "Update" / "need_reboot";
  if (fs::is_directory(root)) ClearNeedReboot(root);
  return true;
}

void TInstallProduct::RemoveBackup() {
  if (!fs::is_directory(backupFolder_)) return;
  // Renamed first: a backup folder of that name always means an install
  // that did not end.
  const std::string aside = WithoutSlash(backupFolder_) + ".old";
  DeleteFolderTree(aside);
  if (platform::fileop::MoveFile(WithoutSlash(backupFolder_), aside, false) == 0) {
    // The new name is on disk before the product is registered: a backup
    // that came back after a crash would put the old files back under the
    // new version's entry.
    platform::SyncFolderOf(aside);
    DaemonLog().Log("backup removed [" + backupFolder_ + "]");
    DeleteFolderTree(aside);
  } else {
    DeleteFolderTree(backupFolder_);
    DaemonLog().Log("backup removed [" + backupFolder_ + "]");
  }
}

bool TInstallProduct::RestartMode() const {
  const std::string main = entry_.GetMain();
  return !main.empty() && Exists(fs::path(installFolder_) / platform::ToSlashes(main)) &&
         entry_.GetUpdatemode() == "reboot";
}

bool TInstallProduct::OwnRestartOperationsWait() const {
  const fs::path root = fs::path(installFolder_) / "Update" / "need_reboot";
  for (const platform::PendingFileOperation& op : platform::PendingRestartOperations()) {
    if (LiesIn(op.source, root)) return true;
  }
  return false;
}

bool TInstallProduct::RestartOperationsWait() const {
  const fs::path root = fs::path(installFolder_) / "Update" / "need_reboot";
  for (const platform::PendingFileOperation& op : platform::PendingRestartOperations()) {
    if (LiesIn(op.source, root) || LiesIn(op.target, installFolder_)) return true;
  }
  return false;
}

bool TInstallProduct::RealInstall(const std::string& packageFolder) {
  packageFolder_ = WithSlash(packageFolder);
  if (!ForceInstallFolder()) return false;
  // Decided once: restart mode changes no installed file before its
  // schedule, so it makes no backup (a backup that outlived a kill would be
  // put back over what the restart installs). Its direct-copy fall-back
  // backs up for itself. While restart operations an earlier install staged
  // for the product, or for a product in a folder inside or around its
  // own, still wait, every install stages behind them, whatever its mode:
  // the restart applies them in order, so a direct copy now would be undone
  // by the older files.
  const bool waiting = RestartOperationsWait();
  if (waiting) DaemonLog().LogFmt("restart operations wait [{}], staged behind them", installFolder_);
  const bool restartMode = waiting || RestartMode();
  bool installed = false;
  held_.clear();
  try {
    if (!restartMode && !BackUpFiles(packageFolder_)) {
      DaemonLog().LogFmt("备份未完成,不安装[{}]", installFolder_);
    } else {
      DeleteFolderTree(fs::path(installFolder_) / "temp" / "_delete");
      installed = InstallFiles(restartMode);
      // Held files take the new version at the restart only when the rest
      // of it is in place, and are scheduled while the backup stands: a
      // refused schedule puts the old version back whole.
      if (installed) installed = ScheduleHeldFiles();
      if (!installed) RestoreFiles();
    }
  } catch (const std::exception& e) {
    DaemonLog().LogFmt("end TInstallProduct.RealInstall err:{}", e.what());
  }
  if (!installed) DropHeldFiles();
  // The commit point: while the backup exists, the next run puts it back
  // (and withdraws the held files' schedule). The caller registers the
  // product and deletes the package folder after it, so a kill in either
  // leaves a package to install from again.
  RemoveBackup();
  return installed;
}

bool TInstallProduct::ScheduleHeldFiles() {
  if (held_.empty()) return true;
  try {
    ScheduleReplacesOnRestart(held_);
    DaemonLog().LogFmt("restart operations scheduled [{}]", held_.size());
    held_.clear();
    return true;
  } catch (const std::exception& e) {
    DaemonLog().Log(e.what());
  }
  DropHeldFiles();
  return false;
}

void TInstallProduct::DropHeldFiles() {
  for (const auto& [staged, target] : held_) {
    DaemonLog().Log("the existing file[" + target.string() + "] stays: the install did not complete.");
    platform::fileop::DeleteFile(staged);
  }
  held_.clear();
}

bool TInstallProduct::BackUpFiles(const std::string& packageFolder) {
  packageFolder_ = WithSlash(packageFolder);
  DaemonLog().Log("begin TInstallProduct.BackUpFiles ");
  bool complete = true;
  try {
    DeleteFolderTree(backupFolder_);
    if (MakeFolder(backupFolder_) != 0) throw std::runtime_error("cannot create " + backupFolder_);
    // The package's manifest is installed like any file, so it is backed up
    // like any file: a restore must not leave it behind.
    fs::path made;  // the last folder made: the files come folder by folder
    for (const std::string& file : ListFiles(packageFolder_, "*", -1)) {
      const fs::path relative = fs::path(file).lexically_relative(packageFolder_);
      const std::string target = TargetOf(file);
      fs::path backup = fs::path(backupFolder_) / relative;
      if (backup.parent_path() != made) {
        if (const int error = MakeFolder(backup.parent_path()); error != 0) {
          DaemonLog().LogFmt("创建目录[{}]失败,请检查,LastErr:{}", backup.parent_path().string(), error);
          complete = false;
          break;
        }
        made = backup.parent_path();
      }
      // The backup is a second name of the installed file: the install
      // replaces files by renaming a new copy over them and never writes
      // into them, so that name keeps the old content. A copy where no
      // link can be made (another file system, a held file).
      const auto save = [](const fs::path& from, const fs::path& to) {
        if (platform::fileop::LinkFile(from, to) == 0) return uint32_t{0};
        return platform::fileop::CopyFile(from, to, false, false);
      };
      uint32_t error = 0;
      if (const fs::file_status status = StatusOf(target); fs::exists(status)) {
        MakeWritable(target, status);
        error = save(target, backup);
      } else {
        backup += ".del";
        error = save(file, backup);
      }
      if (error != 0) {
        DaemonLog().LogFmt("拷贝文件失败,请检查[src:{},dest:{}],请检查,LastErr:{}", target, backup.string(), error);
        complete = false;
        break;
      }
    }
    // The backup is on disk before the first installed file replaces what
    // it saved: one flush for all its copies.
    if (complete && !SyncCopies(backupFolder_)) complete = false;
  } catch (const std::exception& e) {
    DaemonLog().LogFmt("TInstallProduct.BackUpFiles err :{}", e.what());
    complete = false;
  }
  DaemonLog().Log("end TInstallProduct.BackUpFiles");
  return complete;
}

bool TInstallProduct::ParkFile(const std::string& target) {
  const std::string renamed = target + TimeStamp() + ".delete";
  if (const uint32_t error = platform::fileop::MoveFile(target, renamed, false); error != 0) {
    DaemonLog().LogFmt("RenameFile failed, [src:{},dest:{},LastError: {}]", target, renamed, error);
    return false;
  }
  const fs::path parking = fs::path(installFolder_) / "temp" / "_delete";
  ForceFolder(parking);
  const fs::path parked = parking / (fs::path(target).filename().string() + TimeStamp() + ".delete");
  if (const uint32_t error = platform::fileop::MoveFile(renamed, parked, false); error != 0) {
    DaemonLog().LogFmt("MoveFile failed, [src:{},dest:{}] LastErr:{}", renamed, parked.string(), error);
  }
  return true;
}

bool TInstallProduct::ReplaceLockedFile(const std::string& file, const std::string& target,
                                        std::optional<unsigned> mode) {
  int counter = 4;
  while (true) {
    const uint32_t deleted = platform::fileop::DeleteFile(target);
    if (deleted == 0 || deleted == 2) {
      if (const uint32_t error = platform::fileop::CopyFileWithMode(file, target, mode); error != 0) {
        DaemonLog().LogFmt("CopyFile failed[src:{},dest:{}],请检查,LastErr:{}", file, target, error);
        return false;
      }
      return true;
    }
    // Every failed attempt counts, whatever the code.
    if (counter > 0) {
      --counter;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ParkFile(target);
      const uint32_t error = platform::fileop::CopyFileWithMode(file, target, mode);
      if (error == 0) return true;
      DaemonLog().LogFmt("CopyFile failed[src:{},dest:{}],请检查,LastErr:{}", file, target, error);
      continue;
    }
    DaemonLog().Log("the existing file[" + target + "] Will replace on restart.");
    const fs::path staging = fs::path(installFolder_) / "Update" / "need_reboot" / "default";
    ForceFolder(staging);
    try {
      const std::string staged = MakeUniqueName(WithSlash(staging.string()), ".tmp", false);
      // The restart renames the copy over the target: it has the target's
      // bits already.
      if (const uint32_t error = platform::fileop::CopyFileWithMode(file, staged, mode); error != 0) {
        DaemonLog().LogFmt("CopyFile failed[src:{},dest:{}],请检查,LastErr:{}", file, staged, error);
        return false;
      }
      // Scheduled once every file is in place (see RealInstall).
      held_.emplace_back(staged, target);
    } catch (const std::exception& e) {
      DaemonLog().Log(e.what());
      return false;
    }
    return true;
  }
}

bool TInstallProduct::CopyOneFile(const std::string& file, const std::string& target) {
  if (const fs::file_status status = StatusOf(target); fs::exists(status)) {
    if (entry_.IsUserFile(file, packageFolder_)) return true;
    if (IsProgramFile(target)) {
      const auto [ended, text] = KillAllProcessByFileName(target);
      if (!text.empty()) DaemonLog().Log(text);
    }
    MakeWritable(target, status);
    // The file that takes the target's name gets its bits, read before
    // anything deletes or parks it.
    const std::optional<unsigned> mode = platform::fileop::ModeOfReplacedFile(target);
    if (PlaceFile(file, target, mode) == 0) return true;
    return ReplaceLockedFile(file, target, mode);
  }
  const fs::path folder = fs::path(target).parent_path();
  if (!fs::is_directory(folder)) {
    if (const int error = MakeFolder(folder); error != 0) {
      DaemonLog().LogFmt("创建目录[{}]失败,请检查,LastErr:{}", folder.string(), error);
      return false;
    }
  }
  if (const uint32_t error = PlaceFile(file, target, std::nullopt); error != 0) {
    DaemonLog().LogFmt("拷贝文件失败,请检查[src:{},dest:{}],请检查,LastErr:{}", file, target, error);
    return false;
  }
  return true;
}

uint32_t TInstallProduct::PlaceFile(const std::string& file, const std::string& target, std::optional<unsigned> mode) {
  // The package file moves with its own bits: it gets the target's before
  // the move, so the name never holds it with the entry's.
  if (moveFiles_ && (!mode || platform::fileop::SetPermissionBits(file, *mode) == 0)) {
    // A rename replaces the target whole, as the copy's own rename would.
    // A target held against deletion refuses it (32), and the caller goes
    // on as after a refused copy. Across file systems, or whatever else
    // keeps the rename from working, the copy decides.
    const uint32_t error = platform::fileop::MoveFile(file, target, true);
    if (error == 0 || error == platform::winerror::ERROR_SHARING_VIOLATION) return error;
  }
  return platform::fileop::CopyFileWithMode(file, target, mode, false, false);
}

bool TInstallProduct::InstallFiles(bool restartMode) {
  DaemonLog().Log("begin TInstallProduct.InstallFiles ");
  try {
    if (restartMode) {
      // This run's staging folder: no operation names a file of it until its
      // schedule is written, so a failed staging or schedule deletes it (a
      // full disk would otherwise stay full until the next run stages again).
      std::string staging;
      try {
        const fs::path root = fs::path(installFolder_) / "Update" / "need_reboot";
        ClearNeedReboot(root);
        ForceFolder(root);
        staging = WithSlash(MakeUniqueName(WithSlash(root.string()), "", false));
        ForceFolder(staging);
        // Every file is staged first, then all are scheduled in one write:
        // a kill while staging leaves nothing scheduled.
        replacements_.clear();
        ReplaceOnRestartCopy(packageFolder_, staging);
        // The staged copies are on disk before the schedule names them.
        if (!SyncCopies(staging)) throw EInstallerError("staged files not synced [" + staging + "]");
        // Folders the installed version lacks: the restart moves files into
        // them. An empty new folder does not disturb the running product.
        std::set<std::string> folders;
        for (const auto& [staged, target] : replacements_) folders.insert(target.parent_path().string());
        for (const std::string& folder : folders) {
          if (fs::is_directory(folder)) continue;
          if (const int error = MakeFolder(folder); error != 0) {
            throw EInstallerError(fmt::format("创建目录[{}]失败,请检查,LastErr:{}", folder, error));
          }
        }
        ScheduleReplacesOnRestart(replacements_);
        DaemonLog().LogFmt("restart operations scheduled [{}]", replacements_.size());
        replacements_.clear();
        DaemonLog().Log("end TInstallProduct.InstallFiles");
        return true;
      } catch (const std::exception& e) {
        DaemonLog().LogFmt("replace on restart Exception:{}", e.what());
        replacements_.clear();
        if (!staging.empty()) DeleteFolderTree(WithoutSlash(staging));
      }
      // Operations an earlier run staged still wait (the product's own, or
      // another's whose targets lie in its folder): the restart would put
      // them over a direct copy, and outdate the backup a kill in that copy
      // leaves. The product is left to the restart.
      if (RestartOperationsWait()) {
        DaemonLog().LogFmt("restart operations still wait [{}], no direct copy", installFolder_);
        DaemonLog().Log("end TInstallProduct.InstallFiles");
        return false;
      }
      // The direct copy below replaces installed files: a complete, flushed
      // backup first.
      if (!BackUpFiles(packageFolder_)) {
        DaemonLog().Log("end TInstallProduct.InstallFiles");
        return false;
      }
    }
    for (const std::string& file : ListFiles(packageFolder_, "*", -1)) {
      if (!CopyOneFile(file, TargetOf(file))) {
        DaemonLog().Log("end TInstallProduct.InstallFiles");
        return false;
      }
    }
    // The installed files are on disk before the backup goes.
    if (!SyncCopies(installFolder_)) {
      DaemonLog().Log("end TInstallProduct.InstallFiles");
      return false;
    }
  } catch (const std::exception& e) {
    DaemonLog().LogFmt("TInstallProduct.InstallFiles exception:{}", e.what());
    return false;
  }
  DaemonLog().Log("end TInstallProduct.InstallFiles");
  return true;
}

void TInstallProduct::ReplaceOnRestartCopy(const std::string& sourceFolder, const std::string& stagingFolder) {
  const std::string targetFolder = WithSlash(TargetOf(sourceFolder));
  DaemonLog().Log("replace on restart[" + stagingFolder + "].");
  for (const std::string& file : ListFiles(sourceFolder, "*", 1)) {
    const fs::path name = fs::path(file).filename();
    const fs::path target = fs::path(targetFolder) / name;
    if (Exists(target) && entry_.IsUserFile(file, packageFolder_)) continue;
    ForceFolder(stagingFolder);
    const fs::path staged = fs::path(stagingFolder) / name;
    // The restart renames the copy over the target: it has the target's
    // bits already (a new file keeps the entry's).
    const std::optional<unsigned> mode = platform::fileop::ModeOfReplacedFile(target);
    if (const uint32_t error = platform::fileop::CopyFileWithMode(file, staged, mode, false, false); error != 0) {
      throw EInstallerError(fmt::format("拷贝文件失败,请检查[src:{},dest:{}],请检查,LastErr:{}", file, staged.string(), error));
    }
    replacements_.emplace_back(staged, target);
  }
  std::error_code ec;
  std::vector<std::string> subFolders;
  for (fs::directory_iterator it(sourceFolder, ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::is_directory(fs::symlink_status(it->path(), ec))) subFolders.push_back(it->path().filename().string());
  }
  std::sort(subFolders.begin(), subFolders.end());
  for (const std::string& sub : subFolders) {
    ReplaceOnRestartCopy(WithSlash(sourceFolder + sub), WithSlash(stagingFolder + sub));
  }
}

void TInstallProduct::RestoreFiles() {
  DaemonLog().Log("begin TInstallProduct.RestoreFiles ");
  try {
    for (const std::string& file : ListFiles(backupFolder_, "*", -1)) {
      if (platform::fileop::IsCopyTemporary(file)) continue;  // a backup copy cut off by a kill
      const fs::path relative = fs::path(file).lexically_relative(backupFolder_);
      const fs::path dest = fs::path(installFolder_) / relative;
      const bool marker = dest.extension() == ".del" && !Exists(dest);
      if (marker) {
        // The install added this file.
        fs::path added = dest;
        added.replace_extension();
        if (Exists(added)) {
          platform::fileop::MakeWritable(added);
          platform::fileop::DeleteFile(added);
          RemoveEmptyParents(added.parent_path(), installFolder_);
        }
        continue;
      }
      std::error_code same;
      if (fs::equivalent(file, dest, same)) continue;  // never replaced: the backup is its second name
      ForceFolder(dest.parent_path());
      // The old file comes back with its own bits.
      if (const uint32_t error = platform::fileop::CopyFileKeepingMode(file, dest, false, false); error != 0) {
        DaemonLog().LogFmt("RestoreFiles 拷贝文件失败,可能该文件正在被占用,可忽略[src:{},dest:{}],LastErr:{}", file,
                           dest.string(), error);
      }
    }
    // The restored files are on disk before the backup goes.
    SyncCopies(installFolder_);
  } catch (const std::exception& e) {
    DaemonLog().LogFmt("TInstallProduct.RestoreFiles err :{}", e.what());
  }
  DaemonLog().Log("end TInstallProduct.RestoreFiles");
}

// ---- TDemoInstallProductMgr --------------------------------------------------------------

std::vector<std::string> FindPackages(const std::string& installerFolder) {
  std::vector<std::string> packages = ListFiles(installerFolder, "*.dat", 1);
  if (packages.empty()) packages = ListFoldersHolding(installerFolder, kManifestName, 2);
  return packages;
}

void TDemoInstallProductMgr::InstallPackage(const std::string& packageFolder, bool unpacked) {
  LoadJsonResult manifest = LoadJsonDemonInstall(packageFolder + kManifestName);
  if (manifest.ok) {
    TJsonInstalledPackageTypeList apps = manifest.root->GetApps();
    for (int i = 0; i < apps.Count(); ++i) {
      TJsonInstalledPackageType entry = apps.Items(i);
      if (!entry.IsObject()) continue;
      const auto failed = [&] {
        result_ = false;
        error_ = fmt::format("安装产品[name:{},pid:{}] 失败,请检查", entry.GetName(), entry.GetPid());
        DaemonLog().Log(error_);
      };
      const fs::path installFolder = ReplacePathMacros(entry.GetPath());
      if (!IsConfinedInstallFolder(installFolder)) {
        DaemonLog().LogFmt("install path refused [{}] -> [{}]", entry.GetPath(), installFolder.string());
        failed();
        continue;
      }
      TInstallProduct product(entry, installFolder.string());
      product.MoveFilesFromPackage(unpacked);
      product.ForceInstallFolder();
      // An interrupted install that cannot be settled now keeps its backup,
      // and the package its files, for a later run: the recovery is made
      // only for a product of a package.
      if (!product.RecoverInterruptedInstall()) {
        failed();
        return;
      }
      if (!product.NeedInstall()) continue;
      if (product.RealInstall(packageFolder)) {
        TJsonSvcType svc = entry.GetSvc();
        if (!svc.GetId().empty()) {
          VLSvcAPIHelper().AddService(svc.GetId(), svc.GetBin(), svc.GetEventplan(), entry.GetVersion());
        }
        const std::string text = fmt::format("Name={};main={};exccmd={};SvcID={};SvcBin={};EventPlan={};",
                                             entry.GetName(), entry.GetMain(), "", svc.GetId(), svc.GetBin(),
                                             svc.GetEventplan());
        VLAppRepoAPIHelper().InstallAppToRepo(entry.GetPid(), entry.GetVersion(), product.InstallFolder(), text);
      } else {
        failed();
      }
      // The files go to the first product that installs; later products of
      // the manifest find none.
      DeletePackageFolder(packageFolder);
    }
  }
  DeletePackageFolder(packageFolder);
}

bool TDemoInstallProductMgr::DoInstallProducs() {
  DaemonLog().Log("begin TDemoInstallProductMgr.DoInstallProducs ");
  for (const std::string& package : FindPackages(InstallerFolder())) {
    try {
      std::string packageFolder = package;
      const bool unpacked = !fs::is_directory(package);
      if (unpacked) {
        packageFolder = fs::path(package).replace_extension().string() + "Tmp/";
        DeleteFolderTree(packageFolder);  // left by a run that did not end
        const UnZipResult unzipped = ForgeUnZipFile(package, packageFolder, "*.*");
        if (!unzipped.ok) {
          DaemonLog().Log(unzipped.error);
          DeleteFolderTree(packageFolder);
          continue;
        }
      }
      InstallPackage(WithSlash(packageFolder), unpacked);
    } catch (const std::exception& e) {
      error_ = std::string("TDemoInstallProductMgr.DoInstallProducs err :") + e.what();
      DaemonLog().Log(error_);
      result_ = false;
      break;
    }
  }
  DaemonLog().Log("end TDemoInstallProductMgr.DoInstallProducs");
  return result_;
}

bool DoProductInstall() {
  TDemoInstallProductMgr manager;
  return manager.DoInstallProducs();
}

}  // namespace installer
