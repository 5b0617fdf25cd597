/*
 * Takes one package entry from its texts to a finished file change, and back again if needed.
 * PrepareUpdate turns the texts into full paths, ends a program running from the target and makes
 * the backup folder. BackupTarget then saves the old file, ReplaceTarget puts in or removes, and
 * RestoreUpdate undoes this from what the earlier calls left in FBackupFile, FCreatedDir and
 * FUntouched. The calls need this order, since each reads paths and flags set before it. The sleep
 * hook and the own program path are shared by the whole process under one mutex.
 */
#include "QPUpdate/Voreltabgup/f_InstallFile.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "platform/DateTime.h"
#include "platform/FileOps.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"

namespace fs = std::filesystem;

namespace voreltabgup {

using qpupdate::WriteUpgradeLog;

namespace {

// Guards g_sleep and g_ownProgram, and is never held during a wait.
std::mutex g_hooksMutex;
TInstallSleep g_sleep;
std::string g_ownProgram;

// An empty path stays empty instead of turning into "/", the root of the file system. "/app" gives
// "/app/", and "/app/" comes back unchanged.
std::string WithSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

std::string LastErrorText(uint32_t code) { return "[" + std::to_string(code) + "]" + platform::FormatMessage(code); }

std::string FileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

// Looks at the name itself, not at what a link points to: a dangling symbolic link counts as a
// file, and so does a link to a folder. A real folder or a failed query gives false.
bool FileExists(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

// Compares whole components: "a/../b" is caught, while a name such as "a..b" passes.
bool HasDotDot(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// Packages are written for a file system that ignores letter case: `path`
// as it exists on disk, or, when the file itself is missing, with its
// existing folders in their existing spelling.
std::string ResolveNoCase(const std::string& path) {
  std::error_code ec;
  const fs::path whole(path);
  if (fs::exists(whole, ec)) return path;
  // Climbs until some leading part resolves, then appends the names passed on the way in reverse.
  // With only /app/Bin on disk, /app/bin/sub/x.dll collects x.dll and sub, finds /app/Bin and
  // returns /app/Bin/sub/x.dll.
  std::vector<fs::path> tail;
  for (fs::path p = whole; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    const fs::path found = platform::ResolveCaseInsensitive(p);
    if (fs::exists(found, ec)) {
      fs::path result = found;
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) result /= *it;
      return result.string();
    }
    tail.push_back(p.filename());
  }
  // Nothing below the root resolved, so the text goes back as given.
  return path;
}

}  // namespace

// Looks for the deepest missing part that is already recorded and swaps in its spelling. After
// /app/New/a.txt was recorded with only /app on disk, /app/new/b.txt misses as a whole, matches at
// /app/new and becomes /app/New/b.txt.
std::string TNewPaths::Spell(const std::string& path) {
  std::string result = path;
  std::error_code ec;
  for (fs::path p(path); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    // From an existing folder upward the disk decides the spelling, so the climb ends here.
    if (fs::exists(p, ec)) break;
    const auto it = paths_.find(p.string());
    if (it != paths_.end()) {
      result = it->second + path.substr(p.string().size());
      break;
    }
  }
  // Records the missing parts up to the first existing folder. emplace leaves an entry that is
  // already there alone, which is what keeps the first spelling in force.
  for (fs::path p(result); !p.empty() && p != p.parent_path() && !fs::exists(p, ec); p = p.parent_path())
    paths_.emplace(p.string(), p.string());
  return result;
}

void SetInstallSleep(TInstallSleep sleep) {
  std::lock_guard lock(g_hooksMutex);
  g_sleep = std::move(sleep);
}

void InstallSleep(std::chrono::milliseconds duration) {
  TInstallSleep sleep;
  {
    // The function is copied out and the lock released before the wait, so a long sleep blocks no
    // other user of the mutex, and a replacement may itself call SetInstallSleep without a
    // deadlock.
    std::lock_guard lock(g_hooksMutex);
    sleep = g_sleep;
  }
  if (sleep) {
    sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void SetOwnProgramFile(const std::string& path) {
  std::lock_guard lock(g_hooksMutex);
  g_ownProgram = path;
}

std::string OwnProgramFile() {
  std::lock_guard lock(g_hooksMutex);
  return g_ownProgram.empty() ? platform::ProgramPath().string() : g_ownProgram;
}

std::unordered_set<std::string> RunningProgramFiles() {
  std::unordered_set<std::string> programs;
  const platform::ProcessId self = platform::CurrentProcessId();
  for (const platform::ProcessInfo& info : platform::EnumProcesses()) {
    // A process whose program path is unknown is left out, so absence from the set does not prove
    // that a program is not running.
    if (!info.exePath.empty() && info.pid != self) programs.insert(info.exePath.string());
  }
  return programs;
}

// Checks the text first and joins last, so a result is built only from a relative path that cannot
// climb. "bin\a.dll" under "/app" gives "/app/bin/a.dll".
std::string ContainedPath(const std::string& base, const std::string& relative) {
  const std::string text = platform::ToSlashes(relative);
  // A colon at any place refuses the text, not just one behind a drive letter.
  if (text.empty() || text.front() == '/' || text.find(':') != std::string::npos) return {};
  const fs::path rel(text);
  // A trailing slash leaves an empty filename: "bin/" is refused because it names no file.
  if (HasDotDot(rel) || rel.filename().empty()) return {};
  for (const fs::path& part : rel) {
    // Control characters never name a file of a package.
    for (unsigned char c : part.string()) {
      if (c < 0x20) return {};
    }
  }
  // Normalising drops "." parts and doubled slashes, so "./bin//a.dll" under "/app" also ends as
  // "/app/bin/a.dll".
  return WithSlash(base) + rel.lexically_normal().string();
}

// The folder gets its slash before the prefix is compared, so /app2/x does not count as inside
// /app. The strict size test leaves the folder itself outside too.
bool PathInside(const std::string& path, const std::string& folder) {
  const fs::path p = fs::path(path).lexically_normal();
  const fs::path f = fs::path(WithSlash(folder)).lexically_normal();
  // The test for an empty folder matters: its prefix would be empty and match every absolute path.
  if (!p.is_absolute() || HasDotDot(p) || f.empty()) return false;
  const std::string ps = p.string();
  const std::string fsx = WithSlash(f.string());
  return ps.size() > fsx.size() && ps.compare(0, fsx.size(), fsx) == 0;
}

TInstallFile::TInstallFile(const std::string& sourcePath, const std::string& targetPath,
                           const std::string& backupPath, const std::string& deletePath,
                           const TXMLUPDATE_FILE_MXXXType& item)
    : FSourcePath(WithSlash(sourcePath)),
      FTargetPath(WithSlash(targetPath)),
      FBackupPath(WithSlash(backupPath)),
      FDeletePath(WithSlash(deletePath)),
      FItem(item) {
  Reset();
}

// Drops what an earlier PrepareUpdate worked out. The four folders, the entry, FIndex and the
// values from SetRunningPrograms and SetOwnProgram survive, so the same object can be prepared
// again.
void TInstallFile::Reset() {
  FErrorMsg.clear();
  FFileNo = 0;
  FSourceFile.clear();
  FTargetFile.clear();
  FBackupFile.clear();
  FCreatedDir.clear();
  FAction = iaAdd;
  FState = 0;
  FUntouched = true;
  FSourceIsDrivePath = false;
}

std::string TInstallFile::OwnProgram() const { return FOwnProgram.empty() ? OwnProgramFile() : FOwnProgram; }

std::string TInstallFile::OperationWord() const {
  switch (FAction) {
    case iaAdd: return "新增";
    case iaReplace: return "更新";
    default: return "删除";
  }
}

// Climbs while folders are missing and keeps the last one seen. With /app on disk and the target
// /app/a/b/f.txt it passes /app/a/b, then /app/a, and returns /app/a.
std::string TInstallFile::FolderToCreate() const {
  fs::path folder = fs::path(FTargetFile).parent_path();
  std::error_code ec;
  std::string topmost;
  while (!folder.empty() && !fs::exists(folder, ec)) {
    topmost = folder.string();
    // The root is its own parent; if even that does not exist, the loop would not end without this
    // exit.
    if (folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  return topmost;
}

// Ends one process per try and then lists again, because several may run the same program and an
// ended one can take time to go. Ten tries with half a second after each give them about five
// seconds.
bool TInstallFile::StopTargetProgram() {
  if (FRunningPrograms && !FRunningPrograms->contains(FTargetFile)) return true;
  if (FTargetFile == OwnProgram()) return true;
  constexpr int kTries = 10;
  WriteUpgradeLog(fmt::format("准备杀进程[{}][{}]..", FTargetFile, 0));
  for (int attempt = 0; attempt < kTries; ++attempt) {
    platform::ProcessId found = 0;
    for (const platform::ProcessInfo& info : platform::EnumProcesses()) {
      if (!info.exePath.empty() && info.exePath.string() == FTargetFile &&
          info.pid != platform::CurrentProcessId()) {
        found = info.pid;
        break;
      }
    }
    if (found == 0) return true;
    WriteUpgradeLog(fmt::format("找到进程[{}][{}],准备杀掉该进程。", FTargetFile, found));
    platform::EndProcess(found, FTargetFile, std::chrono::milliseconds(0));
    InstallSleep(std::chrono::milliseconds(500));
  }
  // The tenth kill is not followed by a listing inside the loop, so this last one decides.
  for (const platform::ProcessInfo& info : platform::EnumProcesses()) {
    if (info.exePath.string() == FTargetFile) {
      FErrorMsg = fmt::format("无法结束正在运行的程序[{}]（进程{}）！", FTargetFile, info.pid);
      return false;
    }
  }
  return true;
}

// Text checks come before anything with an effect: an entry refused for its action or its paths
// has ended no process and made no folder.
int TInstallFile::PrepareUpdate() {
  try {
    Reset();
    FFileNo = FItem.XH();
    const std::string sourceText = FItem.SOURCEFILE();
    // Only the first NEWFILE of an entry is used.
    const std::string targetText = FItem.NEWFILE().Items(0);
    const std::string actionText = platform::LowerCase(FItem.ACTION());

    if (actionText == "add") {
      FAction = iaAdd;
    } else if (actionText == "replace") {
      FAction = iaReplace;
    } else if (actionText == "delete") {
      FAction = iaDelete;
    } else {
      FErrorMsg = fmt::format("不支持的文件操作类型[{}]！", FItem.ACTION());
      return -1;
    }

    if (sourceText.find(':') != std::string::npos) {
      // A Windows path: allowed for the new file of an add, but it names no
      // backup, so nothing that needs one.
      if (FAction != iaAdd) {
        FErrorMsg = fmt::format("安装文件[{}]不能用于更新或删除操作！", sourceText);
        return -1;
      }
      const fs::path mapped = platform::FromWindowsPath(sourceText);
      if (HasDotDot(mapped)) {
        FErrorMsg = fmt::format("安装文件路径[{}]无效！", sourceText);
        return -1;
      }
      FSourceFile = mapped.string();
      FSourceIsDrivePath = true;
    } else {
      FSourceFile = ContainedPath(FSourcePath, sourceText);
      if (FSourceFile.empty()) {
        FErrorMsg = fmt::format("安装文件路径[{}]无效！", sourceText);
        return -1;
      }
    }

    if (targetText.find(':') != std::string::npos) {
      const fs::path mapped = platform::FromWindowsPath(targetText).lexically_normal();
      const std::string mappedText = mapped.string();
      // The test for ".." needs the path before normalising, which would fold "a/../b" into "b"
      // and hide the component. The containment test needs the normalised one, since it compares
      // text.
      if (HasDotDot(platform::FromWindowsPath(targetText)) ||
          !(PathInside(mappedText, platform::DriveRoot().string()) || PathInside(mappedText, FTargetPath))) {
        FErrorMsg = fmt::format("目标文件路径[{}]无效！", targetText);
        return -1;
      }
      FTargetFile = mappedText;
    } else {
      FTargetFile = ContainedPath(FTargetPath, targetText);
      if (FTargetFile.empty()) {
        FErrorMsg = fmt::format("目标文件路径[{}]无效！", targetText);
        return -1;
      }
    }

    FSourceFile = ResolveNoCase(FSourceFile);
    // The target must have its spelling from the disk before StopTargetProgram, which compares
    // program paths letter by letter.
    FTargetFile = ResolveNoCase(FTargetFile);

    if (!StopTargetProgram()) return -1;

    if (!FSourceIsDrivePath) {
      // The same text already passed ContainedPath for FSourceFile, so the result needs no second
      // check for empty. The backup follows the source's relative path, wherever NEWFILE puts the
      // target.
      FBackupFile = ContainedPath(FBackupPath, sourceText);
      const fs::path folder = fs::path(FBackupFile).parent_path();
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec || !fs::is_directory(folder)) {
        FErrorMsg = fmt::format("创建[{}]文件的备份目录[{}]失败：{}！", FileNameOf(FSourceFile), folder.string(),
                                platform::winerror::FromErrno(ec.value()));
        // Cleared so that no later call takes the path for a usable backup place.
        FBackupFile.clear();
        return -1;
      }
    }

    // The state starts from the entry's flag, which ReplaceTarget sets to 1 and RestoreUpdate back
    // to 0.
    FState = FItem.UPDATEBZ();
    // A delete installs nothing, so its source need not exist; the text has served to name the
    // backup.
    if (FAction == iaDelete) return 0;
    if (!FileExists(FSourceFile)) {
      FErrorMsg = fmt::format("安装文件[{}]不存在，请检查！", FSourceFile);
      return -1;
    }
    return 0;
  } catch (const std::exception& e) {
    FErrorMsg = std::string("[TInstallFile.PrepareUpdate]") + e.what();
    return -1;
  }
}

// Moves the target into FDeletePath under its own name plus a time stamp and ".delete", so files
// of one name parked at different times do not collide. A failed move is tried once more after 10
// ms.
bool TInstallFile::ParkTarget() {
  const std::string stamp = platform::FormatDateTime(".yyyymmddhhnnsszzz", platform::Now());
  const std::string parked = FDeletePath + FileNameOf(FTargetFile) + stamp + ".delete";
  WriteUpgradeLog(fmt::format("尝试修改文件名 {} --> {}", FTargetFile, parked));
  uint32_t code = platform::fileop::MoveFile(FTargetFile, parked, false);
  if (code != 0) {
    InstallSleep(std::chrono::milliseconds(10));
    code = platform::fileop::MoveFile(FTargetFile, parked, false);
  }
  if (code == 0) return true;
  WriteUpgradeLog("FDeletePath: " + FDeletePath);
  WriteUpgradeLog("sDeleteFile: " + parked);
  WriteUpgradeLog("FTargetFile: " + FTargetFile);
  std::error_code ec;
  if (!fs::is_directory(FDeletePath, ec)) WriteUpgradeLog("FDeletePath 目录不存在.");
  FErrorMsg = fmt::format("处理[{}]文件时，删除/重命名旧文件失败:{}。", FileNameOf(FSourceFile), LastErrorText(code));
  // Kept apart from FErrorMsg because RemoveTarget writes its own message over that one and still
  // needs the code.
  lastParkError_ = code;
  return false;
}

// A failed backup ends the step before the old file is replaced. FUntouched is then still true
// from Reset, so a following RestoreUpdate returns at once.
int TInstallFile::ExecuteUpdate() { return BackupTarget(true) != 0 ? -1 : ReplaceTarget(true); }

int TInstallFile::BackupTarget(bool sync) {
  FErrorMsg.clear();
  if (FAction < iaAdd || FAction > iaDelete) {
    FErrorMsg = fmt::format("不支持的文件操作类型[{}]！", FAction);
    return -1;
  }
  const std::string op = OperationWord();
  const std::string targetName = FileNameOf(FTargetFile);
  try {
    const bool targetExists = FileExists(FTargetFile);
    // A drive path source has no backup name, so an add that would cover an existing file is
    // refused rather than losing it.
    if (targetExists && FSourceIsDrivePath) {
      FErrorMsg = fmt::format("{}时，[{}]文件已存在，无法备份旧文件。", op, targetName);
      return -1;
    }
    if (!FBackupFile.empty()) {
      if (targetExists) {
        uint32_t code = platform::fileop::MakeWritable(FTargetFile);
        if (code != 0) {
          FErrorMsg = fmt::format("{}时，设置[{}]文件属性失败:{}。", op, targetName, LastErrorText(code));
          return -1;
        }
        // Unsynced, the old file keeps its bytes under the backup's name
        // (a second name of the same file, nothing copied) where it can:
        // the replace below renames a new file over the target's name and
        // never writes into the old file.
        const auto save = [&] {
          if (!sync && platform::fileop::LinkSoleFile(FTargetFile, FBackupFile) == 0) return uint32_t{0};
          return platform::fileop::CopyFileKeepingMode(FTargetFile, FBackupFile, true, sync);
        };
        // A failure is tried once more after 10 ms. Each try goes through the whole choice again:
        // the link first when unsynced, then the copy.
        code = save();
        if (code != 0) {
          InstallSleep(std::chrono::milliseconds(10));
          code = save();
        }
        if (code != 0) {
          FErrorMsg = fmt::format("{}时，备份[{}]文件时，备份旧文件失败:{}。", op, targetName, LastErrorText(code));
          return -1;
        }
        WriteUpgradeLog(fmt::format("已备份[{}]文件到[{}]。", FTargetFile, FBackupFile));
      } else {
        // There was no old file. The empty name later tells RestoreUpdate to delete what it finds
        // at the target instead of looking for a backup.
        FBackupFile.clear();
      }
    }
    return 0;
  } catch (const std::exception& e) {
    FErrorMsg = std::string("[TInstallFile.ExecuteUpdate]") + e.what();
    WriteUpgradeLog(FErrorMsg);
    return -1;
  }
}

int TInstallFile::ReplaceTarget(bool sync) {
  FErrorMsg.clear();
  const std::string op = OperationWord();
  const std::string targetName = FileNameOf(FTargetFile);
  bool started = false;
  try {
    const bool targetExists = FileExists(FTargetFile);
    // The class sets 2 while the replace runs, 3 when it is done and 4 when it failed;
    // RestoreUpdate goes on with 5, 6 and 7 in the same sense.
    FState = 2;
    started = true;
    if (targetExists) {
      const uint32_t code = platform::fileop::MakeWritable(FTargetFile);
      // This does not end the step; the delete or rename below decides the result.
      if (code != 0) FErrorMsg = fmt::format("{}时，设置[{}]文件属性失败:{}。", op, targetName, LastErrorText(code));
    }
    if (FAction == iaDelete) {
      // A target that is already gone counts as deleted.
      if (targetExists && !RemoveTarget()) {
        FState = 4;
        return -1;
      }
      // Set only after the removal worked: a failed delete left the old file in place, and
      // RestoreUpdate must then find nothing to undo.
      FUntouched = false;
      FState = 3;
      FItem.SetUPDATEBZ(1);
      return 0;
    }
    // The new file takes the place of the old one in one rename, so the
    // name holds a whole file, old or new, at every instant: also the
    // running service program and a loaded library, which keep their old
    // bytes. A name another process holds refuses the rename: the step
    // fails at once, the old file in place.
    if (targetExists && (platform::FileHeldDenials(FTargetFile) & platform::kDenyDelete) != 0) {
      FErrorMsg = fmt::format("{}时，重命名[{}]文件失败:{}", op, targetName,
                              platform::FormatMessage(platform::winerror::ERROR_SHARING_VIOLATION));
      WriteUpgradeLog(FErrorMsg);
      FState = 4;
      return -1;
    }
    // From here on the step may change the disk, so even a failed copy has to let RestoreUpdate do
    // its work.
    FUntouched = false;
    const fs::path folder = fs::path(FTargetFile).parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      // Must be asked before create_directories; afterwards nothing is missing and the topmost new
      // folder can no longer be told.
      const std::string topmost = FolderToCreate();
      fs::create_directories(folder, ec);
      if (ec || !fs::is_directory(folder)) {
        FErrorMsg = fmt::format("{}[{}]文件时，创建目标目录[{}]失败:{}。", op, targetName, folder.string(),
                                platform::winerror::FromErrno(ec.value()));
        FState = 4;
        return -1;
      }
      FCreatedDir = topmost;
    }
    // The copy gets the bits of the file it replaces before it takes the
    // name (a new name keeps the extracted file's).
    const auto copy = [&] {
      return platform::fileop::CopyFileWithMode(FSourceFile, FTargetFile,
                                                platform::fileop::ModeOfReplacedFile(FTargetFile), false, sync);
    };
    uint32_t code = copy();
    // One try and up to 90 more, a second apart, so a passing obstacle is waited out for about a
    // minute and a half before the step fails.
    for (int retry = 0; code != 0 && retry < 90; ++retry) {
      InstallSleep(std::chrono::milliseconds(1000));
      code = copy();
    }
    if (code != 0) {
      FErrorMsg = fmt::format("{}时，复制[{}]文件失败:{}。", op, FileNameOf(FSourceFile), LastErrorText(code));
      FState = 4;
      return -1;
    }
    FState = 3;
    FItem.SetUPDATEBZ(1);
    return 0;
  } catch (const std::exception& e) {
    FErrorMsg = std::string("[TInstallFile.ExecuteUpdate]") + e.what();
    WriteUpgradeLog(FErrorMsg);
    // An exception before the state became 2 leaves the earlier state standing.
    if (started) FState = 4;
    return -1;
  }
}

bool TInstallFile::RemoveTarget() {
  const std::string targetName = FileNameOf(FTargetFile);
  bool deleted = false;
  if (FTargetFile != OwnProgram()) {
    uint32_t code = platform::fileop::DeleteFile(FTargetFile);
    if (code != 0) {
      InstallSleep(std::chrono::milliseconds(10));
      code = platform::fileop::DeleteFile(FTargetFile);
    }
    deleted = code == 0;
  }
  // Asks the disk as well as the result code: a file that is gone although the delete reported an
  // error is still a success. The own program skipped the delete, so it gets past this line only
  // while it exists, and is parked.
  if (deleted || !FileExists(FTargetFile)) return true;
  // A failed park leaves the old file where it was: nothing to undo.
  if (ParkTarget()) return true;
  FErrorMsg = fmt::format("{}时，重命名[{}]文件失败:{}", OperationWord(), targetName,
                          platform::FormatMessage(lastParkError_));
  WriteUpgradeLog(FErrorMsg);
  return false;
}

// Chooses by what BackupTarget left: a backup goes back over the target, and without one the file
// now at the target is deleted. Afterwards the folder the step made is removed.
int TInstallFile::RestoreUpdate() {
  FErrorMsg.clear();
  if (FUntouched) return 0;
  FState = 5;
  try {
    const std::string targetName = FileNameOf(FTargetFile);
    const bool targetExists = FileExists(FTargetFile);
    if (targetExists) {
      const uint32_t code = platform::fileop::MakeWritable(FTargetFile);
      if (code != 0) FErrorMsg = fmt::format("回滚时，设置[{}]文件属性失败:{}。", targetName, LastErrorText(code));
    }
    if (!FBackupFile.empty() && FileExists(FBackupFile)) {
      // The backup goes back over the name in one rename (a copy renamed
      // over it from another disk), with its own mode: the name never goes
      // empty, and a program running from the new file keeps running.
      const uint32_t code = platform::fileop::MoveFile(FBackupFile, FTargetFile, true);
      if (code != 0) {
        FErrorMsg = code == platform::winerror::ERROR_SHARING_VIOLATION
                        ? fmt::format("回滚时，删除[{}]文件失败:{}。", targetName, LastErrorText(code))
                        : fmt::format("回滚时，复制[{}]文件失败:{}。", FileNameOf(FBackupFile), LastErrorText(code));
        FState = 7;
        return -1;
      }
    } else if (targetExists) {
      // With FBackupFile cleared by BackupTarget, nothing stood at this name before, so the file
      // came from the step.
      const uint32_t code = platform::fileop::DeleteFile(FTargetFile);
      if (code != 0) {
        FErrorMsg = fmt::format("回滚时，删除[{}]文件失败:{}。", targetName, LastErrorText(code));
        FState = 7;
        return -1;
      }
    }
    // Comes after the file is dealt with. Clearing the name keeps a later restore from removing a
    // folder that someone else has made there since.
    if (!FCreatedDir.empty()) {
      qpupdate::RemoveFolder(FCreatedDir);
      FCreatedDir.clear();
    }
    // Makes a repeated call return 0 at once. The failure exits leave it false, so the undo can be
    // tried again.
    FUntouched = true;
    FState = 6;
    FItem.SetUPDATEBZ(0);
    return 0;
  } catch (const std::exception& e) {
    FErrorMsg = std::string("[TInstallFile.ExecuteUpdate]") + e.what();
    WriteUpgradeLog(FErrorMsg);
    FState = 7;
    return -1;
  }
}

IInstallFile TInstallFiles::FindByFileNo(int32_t fileNo) const {
  const int index = IndexOfFileNo(fileNo);
  return index < 0 ? nullptr : items_[static_cast<size_t>(index)];
}

// With an unknown number the list stays as it is and the item is not stored.
void TInstallFiles::PutByFileNo(int32_t fileNo, IInstallFile item) {
  const int index = IndexOfFileNo(fileNo);
  if (index >= 0) items_[static_cast<size_t>(index)] = std::move(item);
}

int TInstallFiles::Add(IInstallFile item) {
  items_.push_back(std::move(item));
  return Count() - 1;
}

// The index must lie within 0 and Count() - 1: erase does not check it, unlike the at() in Items
// and Put.
void TInstallFiles::Delete(int index) { items_.erase(items_.begin() + static_cast<ptrdiff_t>(index)); }

void TInstallFiles::Insert(int index, IInstallFile item) {
  // An index equal to Count() appends; anything beyond is not allowed.
  items_.insert(items_.begin() + static_cast<ptrdiff_t>(index), std::move(item));
}

// Compares pointers, so another step with the same content is not found.
int TInstallFiles::IndexOf(const IInstallFile& item) const {
  const auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

// The first match wins. Steps carry number 0 until PrepareUpdate or SetFileNo gives them one, so a
// search makes sense only after that. Entries must not be null.
int TInstallFiles::IndexOfFileNo(int32_t fileNo) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->FileNo() == fileNo) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace voreltabgup
