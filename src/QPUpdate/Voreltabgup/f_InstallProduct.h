// One update package on its way into one install folder: the archive (7z or
// ZIP) is extracted into "<package>_Source/", its update.xml read, one file
// step prepared per entry, the steps executed in order with backups in
// "<package>_Backup/", and the manifest saved as the install record. A
// failed run is restored step by step in reverse.
//
// Crash safety: before the first file changes, the product starts the
// journal "<package>_Backup/install.journal". The steps go in batches: a
// batch's step lines and backups are made durable by one sync of the file
// system and a synced "sealed" line before any of its targets changes. The
// journal says which targets existed, which backups the steps own and which
// folders they create, so that after a crash RecoverInstallJournal puts the
// old files back. A journal ends as
// "installed" (still undone by a crash recovery, since the run may yet be
// rolled back), "rolledback" or "finished".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QPUpdate/Voreltabgup/f_InstallFile.h"
#include "QPUpdate/Voreltabgup/f_UpdateXml.h"
#include "QPUpdate/common/f_InstallJournal.h"

namespace voreltabgup {

class TInstallProduct;
using IInstallProduct = std::shared_ptr<TInstallProduct>;
class TInstallProducts;
using IInstallProducts = std::shared_ptr<TInstallProducts>;

// Notification codes of an install run.
enum TInstallNotify : int {
  inRunStart = 0, inProductStart = 1, inProductEnd = 2, inStepStart = 3, inStepEnd = 4, inRunEnd = 5,
  inRollbackStart = 6, inProductRollbackStart = 7, inProductRollbackEnd = 8, inStepRestoreStart = 9,
  inStepRestoreEnd = 10, inRollbackEnd = 11, inCleanupStart = 12, inCleanupEnd = 13, inError = 14,
};
using TInstallNotifyEvent = std::function<void(int code, TInstallProduct* product, TInstallFile* step)>;

inline constexpr const char* kJournalName = qpupdate::kInstallJournalName;
inline constexpr const char* kCancelledText = "用户取消操作。";

class TInstallProducts {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  bool HasContainer() const;
  int CurrentIndex() const { return current_; }
  void SetCurrentIndex(int index) { current_ = index; }
  IInstallProduct Items(int index) const { return items_.at(static_cast<size_t>(index)); }
  IInstallProduct Find(const std::string& name) const;
  void Put(int index, IInstallProduct product) { items_.at(static_cast<size_t>(index)) = std::move(product); }
  void PutByName(const std::string& name, IInstallProduct product);
  int Add(IInstallProduct product);
  void Clear() { items_.clear(); }
  // Orders by SortKey without regard to case, a trailing "_<n>" by its
  // number, and renumbers OrderNo.
  void Sort();
  void Delete(int index) { items_.erase(items_.begin() + index); }
  void Insert(int index, IInstallProduct product) { items_.insert(items_.begin() + index, std::move(product)); }
  int IndexOf(const IInstallProduct& product) const;
  int IndexOfName(const std::string& name) const;

 private:
  std::vector<IInstallProduct> items_;
  int current_ = -1;
};

class TInstallProduct {
 public:
  TInstallProduct(const std::string& productName, const std::string& installPath, const std::string& packageFile,
                  TInstallProduct* parent, bool isContainer);

  const std::string& ErrorMsg() const { return FErrorMsg; }
  TInstallProduct* Parent() const { return FParent; }
  const std::string& ProductName() const { return FProductName; }
  const std::string& SortKey() const { return FSortKey; }
  int32_t OrderNo() const { return FOrderNo; }
  const std::string& PackageFile() const { return FPackageFile; }
  int32_t CurrentFile() const { return FCurrentFile; }
  const IInstallFiles& Files() const { return FFiles; }
  const std::string& InstallPath() const { return FInstallPath; }
  bool IsContainer() const { return FIsContainer; }
  const std::string& NewVersion() const { return FNewVersion; }
  const std::string& OldVersion() const { return FOldVersion; }
  const IInstallProducts& SubProducts() const { return FSubProducts; }
  int32_t State() const { return FState; }
  const TInstallNotifyEvent& OnNotify() const { return FOnNotify; }
  const std::string& RecordFile() const { return FRecordFile; }
  const std::string& SourceDir() const { return FSourceDir; }
  const std::string& BackupDir() const { return FBackupDir; }
  // The package's MD5 (hex) that the download checked; empty: not checked.
  const std::string& ExpectedMd5() const { return FExpectedMd5; }

  void SetParent(TInstallProduct* parent) { FParent = parent; }
  void SetProductName(const std::string& v) { FProductName = v; }
  void SetSortKey(const std::string& v) { FSortKey = v; }
  void SetOrderNo(int32_t v) { FOrderNo = v; }
  void SetPackageFile(const std::string& v) { FPackageFile = v; }
  void SetInstallPath(const std::string& v) { FInstallPath = v; }
  void SetIsContainer(bool v) { FIsContainer = v; }
  void SetNewVersion(const std::string& v) { FNewVersion = v; }
  void SetOldVersion(const std::string& v) { FOldVersion = v; }
  void SetState(int32_t v) { FState = v; }
  void SetOnNotify(TInstallNotifyEvent handler) { FOnNotify = std::move(handler); }
  void SetExpectedMd5(const std::string& v) { FExpectedMd5 = v; }
  // The run this install belongs to: its id (ordered by time), the
  // install's position in it and the backup folders of all its installs in
  // order. Written into the journal, so that a recovery undoes a whole run.
  void SetRun(const std::string& runId, int32_t position, std::vector<std::string> runBackups) {
    FRunId = runId;
    FRunPosition = position;
    FRunBackups = std::move(runBackups);
  }
  const std::string& RunId() const { return FRunId; }
  int32_t RunPosition() const { return FRunPosition; }

  void Reset();
  int PrepareUpdate();
  int ExecuteUpdate();
  // 3 when there was nothing to undo.
  int RestoreUpdate();
  // Marks the journal of an installed product "finished": the run holds.
  void CommitUpdate();
  // Leaves an installed product as it is, its journal open and its backups
  // kept, for a recovery that undoes the run newest first: a later product
  // of the run could not be undone.
  void KeepForRecovery();
  int FinishUpdate(bool deleteWorkFolders, bool deletePackage);
  void Cancel() { FCancelled = true; }
  int AddSubProduct(const IInstallProduct& product);

 private:
  void Notify(int code, TInstallFile* step);
  bool Cancelled();
  int Fail(const std::string& message);
  // `systemError`: the system's error code of a failed write, or 0.
  bool Extract(int* systemError);
  // Appends a journal line; `sync` makes it durable before returning.
  bool JournalAppend(const std::string& line, bool sync = true);

  std::string FErrorMsg;
  TInstallProduct* FParent = nullptr;
  std::string FProductName;
  std::string FSortKey;
  std::string FPackageFile;
  std::string FRecordFile;
  std::string FSourceDir;
  std::string FBackupDir;
  int32_t FCurrentFile = -1;
  IInstallFiles FFiles;
  std::string FInstallPath;
  bool FIsContainer = false;
  std::string FNewVersion;
  std::string FOldVersion;
  IInstallProducts FSubProducts;
  int32_t FState = 0;
  std::atomic<bool> FCancelled{false};
  bool FUntouched = true;
  IXMLUPDATEType FManifest;
  TInstallNotifyEvent FOnNotify;
  int32_t FOrderNo = -1;
  std::string FExpectedMd5;
  std::string FRunId;
  int32_t FRunPosition = -1;
  std::vector<std::string> FRunBackups;
};

// Extracts a 7z or ZIP archive read from `fd` into `folder`: every entry
// stays inside it ("\" read as "/"); absolute names, drive prefixes, ".."
// components, links, devices and FIFOs are refused. Files get 0644, or 0755
// when the entry is executable. False with `error` set on any failure, and
// `systemError` (when given) set to the system's error code of a failed
// write or create (0 when the archive itself failed).
bool ExtractPackage(int fd, const std::string& folder, std::string& error, int* systemError = nullptr);

// "<package without extension>_Backup/": the backup folder (and journal
// folder) of a package.
std::string BackupFolderOf(const std::string& packageFile);

// Rolls back an unfinished journal in `backupDir` (status running or
// installed) together with the other installs of its run: every started
// step's target gets its old bytes back, new targets and folders the run
// created go, and the install record is removed; the newest install is
// undone first. A run one of whose journals says "finished" holds: its
// open journals are only marked finished. True when there was nothing to
// do or the roll-back succeeded.
bool RecoverInstallJournal(const std::string& backupDir, std::string& error);
// Recovers every journal in a "*_Backup" folder below `root`.
void RecoverInstallJournals(const std::string& root);
// Recovers the journals of every package of every registration in the
// client registry `qpUpdateIni` (sections "UpgradeStatus_<id>", the
// packages in each product line's `path`, joined by commas, and every
// "*_Backup" folder below the registration's package folder), and of the
// runs they belong to. A run whose install a product line already records
// (status 4, or 0 with curVer equal to upgradeVer) holds; the lines of a
// run that holds and still say 2, 3 or 4 get curVer := upgradeVer and
// status 0. The service calls it at start-up, before its first update run,
// and the scheduler for one registration (`regId`) before it installs for
// it. True unless an install stays open (a journal that does not read is
// logged and left, and stops nothing).
bool RecoverRegisteredInstalls(const std::string& qpUpdateIni, const std::string& regId = {});

}  // namespace voreltabgup
