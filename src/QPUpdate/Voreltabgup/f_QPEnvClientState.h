// The update service's state of a client environment, beside the
// registration it shares with the upgrade library: the environment's
// download manager and installer (both made on first use), the window its
// notices go to, the two notification events the scheduler sets, and
// whether its installation ended in this update task. A state lasts one
// task: the next task's scheduler starts with new states.
//
// The download manager's notices arrive on the download thread and the
// installer's on the install thread; both are passed on unchanged with the
// environment as sender.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "QPUpdate/Voreltabgup/f_InstallManager.h"
#include "QPUpdate/Voreltabgup/f_QPEnvDownloadMgr.h"
#include "QPUpdate/common/f_QPEnvClientInfo.h"

namespace voreltabgup {

class TQPEnvClientState;

// The notices the scheduler hands to the upgrade window; a record stays
// valid while the window handles it.
struct TDownloadRec {
  TQPEnvClientState* Client = nullptr;
  TSQInfo* SQInfo = nullptr;
  uint8_t Step = 0;  // TDownloadStep
  int32_t Position = 0;
  int32_t FileTotal = 0;
  bool Downloaded = false;  // the final notice of a run
  int64_t TotalSize = 0;
  uint32_t Elapsed = 0;  // the run's milliseconds in the final notice
  std::string Message;
};

struct TInstallRec {
  TQPEnvClientState* Client = nullptr;
  uint8_t State = 0;  // the installer's notification code
  TInstallProduct* Product = nullptr;
  TInstallFile* FileStep = nullptr;
};

// The window the notices of an environment go to.
class IUpgradeNotifyWindow {
 public:
  virtual ~IUpgradeNotifyWindow() = default;
  virtual void DownloadNotify(const TDownloadRec& record) = 0;
  virtual void InstallNotify(const TInstallRec& record) = 0;
};

using TEnvDownloadNotifyEvent =
    std::function<void(TQPEnvClientState& sender, TSQInfo* sqInfo, uint8_t step, int32_t position, int32_t fileTotal,
                       bool downloaded, int64_t totalSize, uint32_t tick, const std::string& message)>;
using TEnvInstallNotifyEvent =
    std::function<void(TQPEnvClientState& sender, int code, TInstallProduct* product, TInstallFile* step)>;

class TQPEnvClientState {
 public:
  explicit TQPEnvClientState(qpupdate::TQPEnvClientInfo& client);
  ~TQPEnvClientState();
  TQPEnvClientState(const TQPEnvClientState&) = delete;
  TQPEnvClientState& operator=(const TQPEnvClientState&) = delete;

  qpupdate::TQPEnvClientInfo& Client() const { return FClient; }

  TQPEnvDownloadManager& DownloadManager();
  bool HasDownloadManager() const { return FDownloadManager != nullptr; }
  TInstallManager& Installer();
  bool HasInstaller() const { return FInstaller != nullptr; }

  IUpgradeNotifyWindow* NotifyWindow() const { return FNotifyWindow; }
  void SetNotifyWindow(IUpgradeNotifyWindow* window) { FNotifyWindow = window; }
  // Empties the installer's product list for a new run (keeping its
  // notices connected).
  void ClearInstaller();
  void SetOnDownloadNotify(TEnvDownloadNotifyEvent handler) { FOnDownloadNotify = std::move(handler); }
  void SetOnInstallNotify(TEnvInstallNotifyEvent handler) { FOnInstallNotify = std::move(handler); }

  void DoDownloadNotify(TSQInfo* sqInfo, uint8_t step, int32_t position, int32_t fileTotal, bool downloaded,
                        int64_t totalSize, uint32_t tick, const std::string& message);
  void DoInstallNotify(int code, TInstallProduct* product, TInstallFile* step);

  // The installation of this environment ended: it is skipped for the rest
  // of the task, and its client library is unloaded.
  void NotifyInstallEnd();
  bool InstallEnded() const { return FInstallEnded; }

  // The recovery of an install of this environment left open was tried in
  // this task and could not finish (a file another process holds, say): it
  // is not tried again before the next task.
  void SetRecoveryHeldBack() { FRecoveryHeldBack = true; }
  bool RecoveryHeldBack() const { return FRecoveryHeldBack; }

 private:
  qpupdate::TQPEnvClientInfo& FClient;
  IUpgradeNotifyWindow* FNotifyWindow = nullptr;
  TEnvDownloadNotifyEvent FOnDownloadNotify;
  TEnvInstallNotifyEvent FOnInstallNotify;
  bool FInstallEnded = false;
  bool FRecoveryHeldBack = false;
  // The installer goes after the download manager, whose thread is stopped
  // first.
  IInstallManager FInstaller;
  std::unique_ptr<TQPEnvDownloadManager> FDownloadManager;
};

// The states of the registry's environments, one per registration, made on
// first use and kept until the scheduler's next Initialize, that is for one
// task (the registry's environments, which the registry makes anew for
// every task, must outlive them).
class TQPEnvClientStates {
 public:
  TQPEnvClientState& For(qpupdate::TQPEnvClientInfo& client);
  TQPEnvClientState* Find(const qpupdate::TQPEnvClientInfo& client) const;
  void Clear() { FStates.clear(); }

 private:
  std::map<const qpupdate::TQPEnvClientInfo*, std::unique_ptr<TQPEnvClientState>> FStates;
};

}  // namespace voreltabgup
