// The upgrade scheduler: carries every registered client environment
// through the statuses of its upgrade queue (0 check, 1 download,
// 2 downloaded, 3 installing, 4 installed) in passes on the main thread.
// Each pass runs under the scheduler's lock; between passes the program's
// loop serves its events for 100 ms, which is when the workers' notices and
// the clients' commands are handled.
//
// The upgrade window answers the scheduler's events and receives the
// notices of the download and install threads; those reach it as blocking
// calls on the main thread, after which the worker updates the statuses
// under the lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QPUpdate/Voreltabgup/ServiceInterfaces.h"
#include "QPUpdate/Voreltabgup/f_QPEnvClientState.h"
#include "QPUpdate/Voreltabgup/f_UpgradeSchedulerIntf.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"

namespace voreltabgup {

struct TSchedulerEvents {
  // A run (one Work) begins.
  std::function<void()> OnWorkBegin;
  // True to go on with the environment; may change the loop index.
  std::function<bool(TQPEnvClientState& client, int& index)> OnWorkCheck;
  // True when the environment's queue was (re)built and must be examined
  // again.
  std::function<bool(TQPEnvClientState& client, bool fetchFirst)> OnCheckCanUpgrade;
  // True when the download started.
  std::function<bool(TQPEnvClientState& client, bool fetchFirst)> OnStartUpgrade;
  // True when the installation started or nothing is to be installed.
  std::function<bool(TQPEnvClientState& client)> OnStartInstall;
  // The environment's install cannot go ahead yet (an earlier install of it
  // is not recovered): true when that fails the run (a run the user asked
  // for, whose window shows the failure), false when the run leaves it to a
  // later one without a word. Unset: it fails the run.
  std::function<bool(TQPEnvClientState& client)> OnInstallHeldBack;
  // The final verdict on the end of the run.
  std::function<bool(bool canFinish, qpupdate::TQPEnvClientInfo* filter)> OnCheckCanFinish;
};

class TQPEnvUpgradeScheduler : public IUpgradeScheduler {
 public:
  // `loop` (may be null: notices are then handled on the calling thread and
  // the pause between passes only sleeps).
  TQPEnvUpgradeScheduler(qpupdate::TQPEnvUpgradeRegMgr& registry, IServiceLoop* loop);
  ~TQPEnvUpgradeScheduler() override;

  bool Initialize(const std::string& taskText) override;
  bool Work(qpupdate::TQPEnvClientInfo* filter, bool check) override;
  std::string ResultText() const override { return FResultText; }
  void SetIsDeleteFile(bool value) override { FIsDeleteFile = value; }
  bool IsDeleteFile() const override { return FIsDeleteFile; }

  void SetEvents(TSchedulerEvents events) { FEvents = std::move(events); }
  void SetNotifyWindow(IUpgradeNotifyWindow* window) { FNotifyWindow = window; }
  TQPEnvClientStates& States() { return FStates; }
  int Passes() const { return FPasses; }

  bool DoWork(qpupdate::TQPEnvClientInfo* filter, bool checkFlag);
  bool CheckCanFinishScheduler(qpupdate::TQPEnvClientInfo* filter);
  bool DoCheckCanUpgrade(TQPEnvClientState& client, bool flag);
  bool DoStartUpgrade(TQPEnvClientState& client, bool fetch);
  bool DoStartInstall(TQPEnvClientState& client);

  // The environment's notices (download thread, install thread).
  void DoDownloadNotify(TQPEnvClientState& client, TSQInfo* sqInfo, uint8_t step, int32_t position,
                        int32_t fileTotal, bool downloaded, int64_t totalSize, uint32_t tick,
                        const std::string& message);
  void DoInstallNotify(TQPEnvClientState& client, int state, TInstallProduct* product, TInstallFile* fileStep);

 private:
  bool WorkCheck(TQPEnvClientState& client, int& index);
  void SaveStatuses(qpupdate::TQPEnvClientInfo& client, int from, int to);
  // A package check failed: status 0, the text logged, notice 14.
  bool FailEntry(TQPEnvClientState& client, qpupdate::TQPEnvUpgradeStatusInfo& entry, const std::string& text);
  void Deliver(const std::function<void()>& task);
  // The scheduler's own handling of an install notice.
  void HandleInstallNotice(TQPEnvClientState& client, int state, TInstallProduct* product, TInstallFile* fileStep);
  // The entries at 3 of a run that went through get their new version.
  void RecordInstalledEntries(qpupdate::TQPEnvClientInfo& info);

  qpupdate::TQPEnvUpgradeRegMgr& FRegistry;
  IServiceLoop* FLoop;
  TSchedulerEvents FEvents;
  IUpgradeNotifyWindow* FNotifyWindow = nullptr;
  TQPEnvClientStates FStates;
  std::vector<qpupdate::TQPEnvClientInfo*> FEnvironments;
  std::string FResultText;
  std::string FTaskText;
  bool FIsDeleteFile = true;
  int FPasses = 0;
  // Environments whose current install run is being rolled back.
  std::vector<TQPEnvClientState*> FRollingBack;
  // Recursive: a check failing inside a pass notifies (and locks) again,
  // and a work check serves pending notices while the pass holds it.
  std::recursive_mutex FLock;
};

}  // namespace voreltabgup
