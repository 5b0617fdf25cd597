// The upgrade window TfrmUpdate, free of any widget toolkit: the progress
// record of the current stage, the texts and the bar it gives, the failure
// texts, whether the window shows, and the update flow it drives as the
// scheduler's event sink and the receiver of the workers' notices, up to
// FinishUpdate, which ends the run and the service. The window draws through
// IUpdateView; TRecordingUpdateView keeps what it was told so the flow can
// run (and be checked) without a display.
//
// Main thread only: the workers' notices reach it as blocking calls on the
// main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QPUpdate/Voreltabgup/ServiceInterfaces.h"
#include "QPUpdate/Voreltabgup/f_QPEnvClientState.h"
#include "QPUpdate/common/f_UpdateGather.h"

namespace qpupdate {
class TQPEnvUpgradeRegMgr;
class TUpdateCacheMgr;
}  // namespace qpupdate

namespace voreltabgup {

class TSQInfos;
class TQPMessageMgr;
class TProcessMgr;
class TServiceExit;
class TUpdateCheck;
class TQPEnvUpgradeScheduler;

// The named event a waiting client created; set when a run ends.
inline constexpr const char* kCanCloseClientEventName = "CanCloseClientProcess";
// The longest wait for the tracking library at the end of a run.
inline constexpr int kTrackingWaitMs = 5000;

// The width of the progress track; the bar is a share of it.
inline constexpr int kProgressTrackWidth = 556;

enum TProgressStep : int32_t {
  psNone = 0,
  psDownloading = 1,
  psDownloadedInstallFollows = 2,
  psInstalling = 3,
  psInstallEnded = 4,
  psDownloadedNoInstall = 5,
};

enum TProgressError : int32_t { peNone = 0, peDownload = 1, peInstall = 2 };

struct TProgressInfo {
  int32_t Step = 0;
  double Percent = 0;  // measured against Total
  int32_t Total = 0;   // what counts as 100 %; 0: nothing to show
  int32_t Current = 0; // package or product in work, from 1
  int32_t Count = 0;
  int32_t errCode = 0;

  // Every field to zero except errCode.
  void Clear();
};

class IUpdateView {
 public:
  virtual ~IUpdateView() = default;
  virtual void SetCountText(const std::string& text) = 0;    // lblCount
  virtual void SetCurProgText(const std::string& text) = 0;  // lblCurProg
  virtual void SetStatusText(const std::string& text) = 0;   // lblStatus
  virtual void SetBarWidth(int width) = 0;                   // imgProgFore
  virtual int TrackWidth() const = 0;                        // imgProgBack
  virtual void SetCancelVisible(bool visible) = 0;           // btnCancel
  virtual bool IsVisible() const = 0;
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  virtual void MinimiseWindow() = 0;
};

class TRecordingUpdateView : public IUpdateView {
 public:
  void SetCountText(const std::string& text) override { CountText = text; }
  void SetCurProgText(const std::string& text) override { CurProgText = text; }
  void SetStatusText(const std::string& text) override { StatusText = text; }
  void SetBarWidth(int width) override { BarWidth = width; }
  int TrackWidth() const override { return kProgressTrackWidth; }
  void SetCancelVisible(bool visible) override { CancelVisible = visible; }
  // As the real window: a minimised window is still visible.
  bool IsVisible() const override { return Visible; }
  void ShowWindow() override;
  void HideWindow() override;
  void MinimiseWindow() override {
    Minimised = true;
    Events.emplace_back("minimise");
  }

  std::string CountText = "需要安装：";
  std::string CurProgText = "正在下载...";
  std::string StatusText;
  int BarWidth = 1;
  bool CancelVisible = false;
  bool Visible = false;
  bool Minimised = false;
  // "show" / "hide" in the order asked.
  std::vector<std::string> Events;
};

// A product of the install run as its notices name it.
struct TInstallProgressProduct {
  int OrderNo = 0;        // position in the sorted run, from 0
  int FileIndex = -1;     // the file step in work; -1: none named
  int FileCount = 0;      // file steps of the product
};

// The customer-service telephone number of the installation-failure text:
// `serviceTel` in QPConfig.ini [system], empty by default.
std::string ServiceTel();
// The failure text of lblStatus for an error code (not 0).
std::string FailureText(int32_t errCode, const std::string& serviceTel);

// What the flow's handlers reach besides the view. Every part may be left
// null where a handler does not need it; the functions have defaults.
struct TUpdateFormParts {
  TQPMessageMgr* messages = nullptr;
  TProcessMgr* processes = nullptr;
  // Ends the service; install runs begin and end here, so that no end cuts
  // an install short.
  TServiceExit* serviceExit = nullptr;
  TUpdateCheck* check = nullptr;
  qpupdate::TQPEnvUpgradeRegMgr* registry = nullptr;
  // The update cache whose products go after a successful install.
  qpupdate::TUpdateCacheMgr* cache = nullptr;
  // Serves pending events (between the waits for the tracking library and
  // in the scheduler's work check).
  IServiceLoop* loop = nullptr;
  // The service's program folder, with "/" (default: the running program's):
  // where the statistics file lives.
  std::string programFolder;
  // Whether the tracking library has sent what it holds (default: the
  // process-wide binding's IsFinished).
  std::function<bool()> trackingFinished;
  // Where the statistics and failure reports go (default: the process-wide
  // tracking binding).
  qpupdate::TGatherSender gatherSender;
  // Runs the start-up programs after a successful install (default: the
  // process's start-up manager).
  std::function<void()> runStartups;
};

class TfrmUpdate : public IUpgradeWindow, public IUpgradeNotifyWindow {
 public:
  // `showUI`: whether the message manager lets windows show.
  TfrmUpdate(IUpdateView& view, std::function<bool()> showUI);

  void SetParts(TUpdateFormParts parts);
  // Registers the handlers with the scheduler's events and makes this
  // window its notification window.
  void Attach(TQPEnvUpgradeScheduler& scheduler);

  // The window comes up: progress cleared, texts emptied, bar at 1 pixel,
  // cancel button hidden.
  void FormShow();
  // Progress cleared, errCode back to 0.
  void ResetProgress() override;
  void SetForeground(bool value) override;
  void SetAutoInstall(bool value) override { FAutoInstall = value; }
  bool IsVisible() const override { return FView.IsVisible(); }
  // A new hidden window in place of this one: hidden, progress cleared.
  void Recreate() override;
  // Ends the run: restarts the client programs stopped for a foreground
  // automatic install, hands the statistics to the tracking library (and
  // waits for it up to 5000 ms while events are served), sets
  // CanCloseClientProcess and ends the service (after the install run in
  // work, if any). Once per run of the scheduler.
  void FinishUpdate(bool failed) override;
  bool Finished() const { return FFinished; }
  bool InstallStarted() const { return FInstallStarted; }

  // The notices of the download and install threads.
  void DownloadNotify(const TDownloadRec& record) override { DoDownloadNotify(record); }
  void InstallNotify(const TInstallRec& record) override { DoInstallNotify(record); }
  void DoDownloadNotify(const TDownloadRec& record);
  void DoInstallNotify(const TInstallRec& record);

  // Whether an entry program of the environment runs from its folder.
  bool IsClientRunning(const qpupdate::TQPEnvClientInfo& client) const;
  // Fills and sends the failure report of a download.
  void GatherDownloadFailedInfo(TQPEnvClientState& client, const TSQInfo* sqInfo, const std::string& text);

  // The scheduler's events.
  bool DoCheckCanUpgradeNotify(TQPEnvClientState& client, bool fetchFirst);
  bool DoStartUpgradeNotify(TQPEnvClientState& client);
  bool DoStartInstallNotify(TQPEnvClientState& client);
  bool DoWorkCheckNotify(TQPEnvClientState& client);
  bool DoCheckCanFinishScheduler(bool canFinish);
  bool Foreground() const { return FForeground; }
  bool AutoInstall() const { return FAutoInstall; }
  const TProgressInfo& ProgInfo() const { return FProgInfo; }
  int Percent() const { return FPercent; }

  // Texts and bar from the record; after a failure the failure text and the
  // cancel button.
  void UpdateProgress();

  // Progress parts of a download notice. Each clears the record first and
  // does nothing more (false) after a failure of this run; the caller runs
  // UpdateProgress at the end of its handling.
  bool BeginDownloadNotice();
  // Step 1: `position` of `fileTotal` bytes of the package in work.
  void DownloadProgress(TSQInfos& list, int32_t position, int32_t fileTotal);
  // Step 2 of the final notice: the bar full; `install` when the install
  // follows in this run.
  void DownloadFinished(TSQInfos& list, int32_t fileTotal, bool install);
  // Step 3.
  void DownloadFailed() { FProgInfo.errCode = peDownload; }

  // Progress part of an install notice with the installer's code `state`;
  // `productCount` < 0 when the notice names no environment, `product`
  // null when it names no product.
  void InstallProgress(uint8_t state, int productCount, const TInstallProgressProduct* product);

 private:
  bool ShowUI() const { return FShowUI && FShowUI(); }
  // The install run of `client` ended (notice 5): the service may end.
  void InstallRunEnded(TQPEnvClientState& client);

  IUpdateView& FView;
  std::function<bool()> FShowUI;
  TUpdateFormParts FParts;
  TProgressInfo FProgInfo;
  bool FForeground = false;
  bool FAutoInstall = false;
  bool FPreDeploy = false;
  bool FInstallStarted = false;
  bool FFinished = false;
  int FPercent = 0;
  // Environments whose install run was started here and has not ended.
  std::vector<TQPEnvClientState*> FInstallRuns;
};

}  // namespace voreltabgup
