/*
 * Replaces installed update-service files with those of a package, keeping the old ones so that a
 * failed swap can be undone. The three folders are set first; PrepareUpdateFiles() then turns the
 * package tree into pairs of destination and source, StopAffectedServices() reads that list to end
 * what uses the files, and UpdateQPServiceFiles() swaps them one by one. UpdateImportantFiles()
 * stands apart: it treats the pre-download folder by its own version check and a plain tree copy,
 * without the list or the undo.
 */
#include "Installer/Tendrix/DaemonUpdateFilesMgr.h"

#include <fmt/format.h>

#include "Installer/Tendrix/DaemonInstallService.h"
#include "Installer/common/DaemonLog.h"
#include "Installer/common/InstallerUtils.h"
#include "Installer/common/Services.h"
#include "platform/DateTime.h"
#include "platform/FileOps.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

std::string TimeStamp() { return platform::FormatDateTime(".yyyymmddhhnnsszzz", platform::Now()); }

// Paths here are built by adding "/..." to a folder, so the slash has to go: "/a//" becomes "/a".
// The size test keeps the root "/" from turning into an empty text.
std::string WithoutSlash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool Exists(const fs::path& path) {
  // symlink_status does not follow links, so a link whose target is gone still counts as existing
  // and gets parked or removed like a file.
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void RemoveFile(const fs::path& file) {
  platform::fileop::MakeWritable(file);
  platform::fileop::DeleteFile(file);
}

// Keeps a parking copy of `file` in `deletedDir` while the file itself stays
// in place: a hard link, or a copy where no link can be made. True for a
// missing file; `parkedAs` receives the parking copy.
bool ParkCopyInDeletedDir(const fs::path& file, const fs::path& deletedDir, fs::path* parkedAs, uint32_t* error) {
  parkedAs->clear();
  *error = 0;
  if (!Exists(file)) return true;
  ForceFolder(deletedDir);
  // The doubled stamp and suffix give the same form of name as the two moves of
  // MoveFileToDeletedDir().
  const fs::path parked = deletedDir / (file.filename().string() + TimeStamp() + ".delete" + TimeStamp() + ".delete");
  std::error_code ec;
  // A hard link is a second name for the same data. When the new file is later renamed over the
  // first name, the old content lives on under this one without having been copied.
  fs::create_hard_link(file, parked, ec);
  if (ec) {
    if (const uint32_t code = platform::fileop::CopyFile(file, parked); code != 0) {
      DaemonLog().LogFmt("MoveFile Fail, [src:{},dest:{}]", file.string(), parked.string());
      *error = code;
      return false;
    }
  }
  *parkedAs = parked;
  return true;
}

}  // namespace

bool MoveFileToDeletedDir(const fs::path& file, const fs::path& deletedDir, fs::path* parkedAs, uint32_t* error) {
  if (parkedAs != nullptr) parkedAs->clear();
  if (error != nullptr) *error = 0;
  if (!Exists(file)) return true;
  ForceFolder(deletedDir);
  // Renaming within the folder frees the original name first; the move into the parking folder is
  // a separate step that can fail on its own.
  const fs::path renamed = file.string() + TimeStamp() + ".delete";
  if (const uint32_t code = platform::fileop::MoveFile(file, renamed, false); code != 0) {
    DaemonLog().LogFmt("RenameFile Fail, [src:{},dest:{},LastError: {}]", file.string(), renamed.string(), code);
    if (error != nullptr) *error = code;
    return false;
  }
  // Updated after each step, so that on a failure of the second move the caller still learns where
  // the file is now.
  if (parkedAs != nullptr) *parkedAs = renamed;
  const fs::path moved = deletedDir / (renamed.filename().string() + TimeStamp() + ".delete");
  if (const uint32_t code = platform::fileop::MoveFile(renamed, moved, false); code != 0) {
    DaemonLog().LogFmt("MoveFile Fail, [src:{},dest:{}]", renamed.string(), moved.string());
    if (error != nullptr) *error = code;
    return false;
  }
  if (parkedAs != nullptr) *parkedAs = moved;
  return true;
}

void TDaemonUpdateFilesMgr::SetSourceFolder(std::string folder) { sourceFolder_ = WithoutSlash(std::move(folder)); }
void TDaemonUpdateFilesMgr::SetInstallerFolder(std::string folder) {
  installerFolder_ = WithoutSlash(std::move(folder));
}
void TDaemonUpdateFilesMgr::SetUpdateRoot(std::string folder) { updateRoot_ = WithoutSlash(std::move(folder)); }

// The second step reads the candidates the first one collects, so they cannot be swapped.
bool TDaemonUpdateFilesMgr::PrepareUpdateFiles() {
  InitFiles();
  return InitMD5DiffFiles();
}

void TDaemonUpdateFilesMgr::InitFiles() {
  candidates_.clear();
  if (!fs::is_directory(sourceFolder_)) return;
  // The closing slash limits the match to files inside the "QPEnvUpdate" subfolder; whatever else
  // the package holds, such as the pre-download folder, stays out of the list.
  const std::string part = platform::LowerCase(sourceFolder_ + "/QPEnvUpdate/");
  for (const std::string& file : ListFiles(sourceFolder_, "*", -1)) {
    if (platform::LowerCase(file).find(part) != std::string::npos) candidates_.push_back(file);
  }
}

// No hash is compared: each candidate enters the list, apart from the two settings files when they
// are already installed.
bool TDaemonUpdateFilesMgr::InitMD5DiffFiles() {
  copyList_.clear();
  const std::string from = platform::LowerCase(sourceFolder_ + "/QPEnvUpdate");
  for (const std::string& source : candidates_) {
    std::string dest;
    try {
      // The part up to "QPEnvUpdate" is exchanged for the update root. With source folder "/t" and
      // root "/V/U", "/t/QPEnvUpdate/a/b.dll" is found at 0 and becomes "/V/U/a/b.dll". The search
      // uses lower case, but the pieces are cut from the original text and keep their spelling.
      const size_t at = platform::LowerCase(source).find(from);
      dest = source.substr(0, at) + updateRoot_ + source.substr(at + from.size());
      // A new file copied beside its destination by a run that was cut off.
      if (Exists(dest + kStagedCopySuffix)) RemoveFile(dest + kStagedCopySuffix);
      const std::string name = fs::path(dest).filename().string();
      // Installed settings survive an update; the package's versions serve only where none exist
      // yet.
      if (Exists(dest) && (platform::SameText(name, "QPService.cfg") || platform::SameText(name, "VLService.cfg"))) {
        continue;
      }
      // The folder must exist before the swap, which writes its staged copy right beside the
      // destination.
      if (!ForceFolder(fs::path(dest).parent_path())) throw std::runtime_error("no folder");
      copyList_.emplace_back(dest, source);
    } catch (const std::exception&) {
      DaemonLog().LogFmt("initMD5DiffFiles Fail, [src:{},dest:{}]", source, dest);
      return false;
    }
  }
  return true;
}

// Compares the full destination text, so a caller has to build its path from the same update root
// as the list.
bool TDaemonUpdateFilesMgr::IsInUpdateList(const fs::path& path) const {
  for (const auto& [dest, source] : copyList_) {
    if (platform::SameText(dest, path.string())) return true;
  }
  return false;
}

bool TDaemonUpdateFilesMgr::UpdateQPServiceFiles() {
  const fs::path loader = PlatformFile(updateRoot_, "QPEnvPluginloader.exe");
  // The result goes only to the log; a running loader does not hold up the update.
  if (FindProcessByPath(loader)) {
    DaemonLog().LogFmt("Process {} Exist. ", loader.string());
  } else {
    DaemonLog().LogFmt("Process {} Not Exist. ", loader.string());
  }
  const fs::path deletedDir = updateRoot_ + "/_DeleteFiles";
  // Files of this entry parked so far: destination -> where it went.
  std::vector<std::pair<fs::path, fs::path>> parked;
  const auto putBack = [&] {
    // Undoes the swaps in reverse order, the latest first; each parked file is moved over whatever
    // now has its name.
    for (auto it = parked.rbegin(); it != parked.rend(); ++it) {
      const uint32_t code = platform::fileop::MoveFile(it->second, it->first, true);
      DaemonLog().LogFmt("put back [{}] -> [{}] {}", it->second.string(), it->first.string(), code);
    }
  };
  for (const auto& [dest, source] : copyList_) {
    // Staged in the destination's own folder, so that the final rename stays on one file system
    // and replaces the file in a single step.
    const std::string staged = dest + kStagedCopySuffix;
    // The copy is renamed over the destination: it takes the destination's
    // bits now (a new file keeps the package's).
    const std::optional<unsigned> mode = platform::fileop::ModeOfReplacedFile(dest);
    if (const uint32_t code = platform::fileop::CopyFileWithMode(source, staged, mode); code != 0) {
      DaemonLog().LogFmt("UpdateQPServiceFiles Fail, [ src:{},dest:{} ,LastError:{} ]", source, dest, code);
      // This entry's destination has not been touched yet; only the partial copy and the earlier
      // entries need undoing.
      RemoveFile(staged);
      putBack();
      return false;
    }
    // The old file stays in place until the new one is renamed over it, so
    // a kill never leaves the destination missing.
    fs::path parkedAt;
    uint32_t code = 0;
    const bool moved = ParkCopyInDeletedDir(dest, deletedDir, &parkedAt, &code);
    // Recorded before the rename, so the undo covers this entry too: if the third rename fails,
    // entries 3, 2 and 1 are put back. A destination that did not exist leaves parkedAt empty and
    // adds nothing.
    if (!parkedAt.empty()) parked.emplace_back(dest, parkedAt);
    if (!moved) {
      DaemonLog().LogFmt("MoveFileToDeletedDir Fail, [ destFile:{},sDeletFileDir:{} ,LastError:{} ]", dest,
                         deletedDir.string(), code);
      RemoveFile(staged);
      putBack();
      return false;
    }
    if (code = platform::fileop::MoveFile(staged, dest, true); code != 0) {
      DaemonLog().LogFmt("UpdateQPServiceFiles Fail, [ src:{},dest:{} ,LastError:{} ]", source, dest, code);
      RemoveFile(staged);
      putBack();
      return false;
    }
  }
  return true;
}

bool TDaemonUpdateFilesMgr::UpdateImportantFiles() {
  DaemonLog().Log("开始进入 UpdateImportantFiles ...");
  const fs::path source = sourceFolder_ + "/" + PredownPath();
  const fs::path dest = WithoutSlash(PredownFolder());
  // A package without this folder, or below without a version in it, has nothing to offer, which
  // counts as success.
  if (!fs::is_directory(source)) return true;
  DaemonLog().Log("当前判断是否需要更新Vorelta重要目录...");
  const std::string offered = ReadIniString(source / "VlImportVer.ini", "Update", "Version", "").first;
  if (offered.empty()) return true;
  const std::string present =
      NormalizeVersion(ReadIniString(dest / "VlImportVer.ini", "Update", "Version", "").first);
  // A missing installed version means an update; an equal or higher one leaves the folder as it
  // is.
  if (!present.empty() && !(NormalizeVersion(offered) > present)) return true;
  DaemonLog().Log("当前需要更新Vorelta重要目录成功...");
  // The program must have ended before its folder is overwritten. If it cannot be ended, the
  // method stops before any file has changed.
  const auto [ended, text] = KillAllProcessByFileName(PlatformFile(dest, "Voreltabgup.exe"));
  if (!ended) {
    DaemonLog().Log(text);
    return false;
  }
  // The pre-download client's version file stays as it is here.
  fs::path kept;
  const fs::path config = fs::path(updateRoot_) / "PreDownload.cfg";
  if (fs::is_regular_file(config)) {
    const std::string pid = ReadIniString(config, "PreDownload", "PID", "").first;
    const std::string ver = ReadIniString(config, "PreDownload", "PreDownloadVer", "").first;
    // The settings may still hold a relative path with "[PID]" at this point, because
    // WriteQpServiceCfg() makes it absolute only after this stage; the path is therefore resolved
    // here in the same way.
    const std::string path =
        ver.empty() ? "" : DataPathAgainst(updateRoot_ + "/", platform::ReplaceNoCase(ver, "[PID]", pid));
    if (!path.empty() && fs::is_regular_file(path)) {
      // Under another extension the file is out of the way of the tree copy: "v.ini" waits as
      // "v.~tmp". If the rename fails, kept stays empty and nothing is restored afterwards.
      const fs::path tmp = fs::path(path).replace_extension(".~tmp");
      if (Exists(tmp)) RemoveFile(tmp);
      if (platform::fileop::MoveFile(path, tmp, false) == 0) kept = tmp;
    }
  }
  CopyFolderTree(source.string(), dest.string());
  if (!kept.empty()) {
    const fs::path back = fs::path(kept).replace_extension(".ini");
    // The tree copy may have brought a file of this name, and the move below does not overwrite,
    // so that file goes first.
    if (Exists(back)) RemoveFile(back);
    platform::fileop::MoveFile(kept, back, false);
  }
  DaemonLog().Log("结束进入 UpdateImportantFiles ...");
  return true;
}

// Needs the list from PrepareUpdateFiles(); a service whose file is not in it keeps running.
void StopAffectedServices(const TDaemonUpdateFilesMgr& manager) {
  const std::string update = UpdateFolder();
  if (manager.IsInUpdateList(PlatformFile(update, kQPIPCServiceProgram))) StopServies(kQPIPCService);
  if (manager.IsInUpdateList(PlatformFile(update, kQPServiceProgram))) StopServies(kQPUpdateService);
  if (manager.IsInUpdateList(PlatformFile(update, kVLServiceLibrary))) StopServies(kMaintService);
  const fs::path loader = PlatformFile(update, "QPEnvPluginloader.exe");
  if (manager.IsInUpdateList(loader)) {
    DaemonLog().Log(" Need update QPEnvPluginloader.exe ");
    const auto [ended, text] = KillAllProcessByFileName(loader);
    // A loader that cannot be ended is only logged; the update goes on, and a swap that then fails
    // is undone there.
    if (!ended) DaemonLog().Log(text);
  } else {
    DaemonLog().Log("No Need update QPEnvPluginloader.exe ");
  }
}

}  // namespace installer
