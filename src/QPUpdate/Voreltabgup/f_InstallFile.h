// One file step of a package install: carries out one UPDATE_FILE_MXXX
// entry of update.xml (add, replace or delete one file), backs the old file
// up first and can undo what it did.
//
// Paths stay where they belong: a relative SOURCEFILE inside the extraction
// folder (its backup inside the backup folder), a relative NEWFILE inside
// the install folder; a text with ":" is a Windows path mapped through the
// drive root and must stay inside the drive root or the install folder. No
// ".." component is taken anywhere.
//
// Results are 0 for success and -1 for failure with ErrorMsg() telling why.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "QPUpdate/Voreltabgup/f_UpdateXml.h"
#include "platform/TextConv.h"

namespace voreltabgup {

// How the install steps wait between tries (tests replace it).
using TInstallSleep = std::function<void(std::chrono::milliseconds)>;
void SetInstallSleep(TInstallSleep sleep);  // empty: the real sleep
void InstallSleep(std::chrono::milliseconds duration);

// The program file whose running processes are never ended and which a
// delete step never deletes, only parks (the service's own program; tests
// replace it). A replace step renames the new file over it as over any.
void SetOwnProgramFile(const std::string& path);  // empty: the running program
std::string OwnProgramFile();

// The program files of the running processes other than this one.
std::unordered_set<std::string> RunningProgramFiles();

enum TInstallAction : int32_t { iaAdd = 0, iaReplace = 1, iaDelete = 2 };

class TInstallFile {
 public:
  TInstallFile(const std::string& sourcePath, const std::string& targetPath, const std::string& backupPath,
               const std::string& deletePath, const TXMLUPDATE_FILE_MXXXType& item);

  const std::string& ErrorMsg() const { return FErrorMsg; }
  int32_t FileNo() const { return FFileNo; }
  int32_t Index() const { return FIndex; }
  const std::string& SourceFile() const { return FSourceFile; }
  const std::string& TargetFile() const { return FTargetFile; }
  const std::string& BackupFile() const { return FBackupFile; }
  int32_t Action() const { return FAction; }
  int32_t State() const { return FState; }
  bool Untouched() const { return FUntouched; }
  const std::string& CreatedDir() const { return FCreatedDir; }
  void SetFileNo(int32_t v) { FFileNo = v; }
  void SetIndex(int32_t v) { FIndex = v; }
  void SetSourceFile(const std::string& v) { FSourceFile = v; }
  void SetTargetFile(const std::string& v) { FTargetFile = v; }
  void SetBackupFile(const std::string& v) { FBackupFile = v; }
  void SetAction(int32_t v) { FAction = v; }
  void SetState(int32_t v) { FState = v; }

  // The program files running when the install was prepared: a step whose
  // target is not among them looks no further for a process to end. Unset,
  // each step lists the running processes itself.
  void SetRunningPrograms(std::shared_ptr<const std::unordered_set<std::string>> programs) {
    FRunningPrograms = std::move(programs);
  }
  // The service's own program file as the install found it when preparing;
  // unset (empty), each step asks for it itself.
  void SetOwnProgram(std::string path) { FOwnProgram = std::move(path); }

  void Reset();
  int PrepareUpdate();
  int ExecuteUpdate();  // BackupTarget, then ReplaceTarget, each synced
  // The two halves of ExecuteUpdate: the old file copied to the backup
  // folder, then the new one put in its place: a whole copy beside it,
  // with the old file's permission bits, renamed over its name. Without `sync` the copies
  // are not synced: the caller makes them durable; and an old file that no
  // other name shares is kept under the backup's name as a second name of
  // itself instead of a copy (the replace never writes into the old file).
  int BackupTarget(bool sync);
  int ReplaceTarget(bool sync);
  int RestoreUpdate();

  // The folder that executing the step would create for its target (the
  // topmost missing one), empty when the folder exists; for the journal.
  std::string FolderToCreate() const;

 private:
  std::string OperationWord() const;
  std::string OwnProgram() const;
  bool ParkTarget();
  // The delete step's removal of the target: deleted, or (the service's
  // own program, a file that cannot be deleted) parked.
  bool RemoveTarget();
  bool StopTargetProgram();

  std::string FErrorMsg;
  int32_t FFileNo = 0;
  int32_t FIndex = -1;
  std::string FSourcePath;
  std::string FTargetPath;
  std::string FBackupPath;
  std::string FDeletePath;
  std::string FSourceFile;
  std::string FTargetFile;
  std::string FBackupFile;
  std::string FCreatedDir;
  int32_t FAction = iaAdd;
  int32_t FState = 0;
  bool FUntouched = true;
  bool FSourceIsDrivePath = false;
  uint32_t lastParkError_ = 0;
  std::shared_ptr<const std::unordered_set<std::string>> FRunningPrograms;
  std::string FOwnProgram;
  TXMLUPDATE_FILE_MXXXType FItem;
};
using IInstallFile = std::shared_ptr<TInstallFile>;

class TInstallFiles {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  IInstallFile Items(int index) const { return items_.at(static_cast<size_t>(index)); }
  IInstallFile FindByFileNo(int32_t fileNo) const;
  void Put(int index, IInstallFile item) { items_.at(static_cast<size_t>(index)) = std::move(item); }
  void PutByFileNo(int32_t fileNo, IInstallFile item);
  int Add(IInstallFile item);
  void Clear() { items_.clear(); }
  void Delete(int index);
  void Insert(int index, IInstallFile item);
  int IndexOf(const IInstallFile& item) const;
  int IndexOfFileNo(int32_t fileNo) const;

 private:
  std::vector<IInstallFile> items_;
};
using IInstallFiles = std::shared_ptr<TInstallFiles>;

// The paths a package's steps will create (missing folders and files), so
// that a later step that names one of them in another letter case uses the
// spelling of the first: nothing exists yet while the steps are prepared.
class TNewPaths {
 public:
  // `path` (already resolved against what exists) with its missing part
  // spelled as an earlier path spelled it; the missing parts are recorded.
  std::string Spell(const std::string& path);

 private:
  std::map<std::string, std::string, platform::TextLess> paths_;
};

// Path helpers shared by the steps and the package.
// "\" to "/", then `relative` under `base` (ending with "/"); empty when
// the text is empty, absolute, carries a drive or has a ".." component.
std::string ContainedPath(const std::string& base, const std::string& relative);
// True when `path` (absolute, free of "..") lies inside `folder`.
bool PathInside(const std::string& path, const std::string& folder);

}  // namespace voreltabgup
