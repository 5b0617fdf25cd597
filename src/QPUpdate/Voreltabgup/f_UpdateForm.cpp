/*
 * Turns the notices of the download and install workers into a progress record, texts and a bar,
 * and answers the scheduler's questions on whether an environment may download, install and
 * finish. Attach hooks the handlers into the scheduler; each handled notice updates FProgInfo, and
 * UpdateProgress then draws it through the view. A failure code in that record outlives the
 * individual notices and blocks normal finishing until ResetProgress clears it. FInstallRuns holds
 * the environments whose install was started here, so that every begin reported to the service
 * exit gets one end. FinishUpdate closes a run once, guarded by FFinished, which the scheduler's
 * work-begin event resets.
 */
#include "QPUpdate/Voreltabgup/f_UpdateForm.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "QPUpdate/Voreltabgup/f_InstallFile.h"
#include "QPUpdate/Voreltabgup/f_InstallProduct.h"
#include "QPUpdate/Voreltabgup/f_ProcessMgr.h"
#include "QPUpdate/Voreltabgup/f_QPEnvDownloadMgr.h"
#include "QPUpdate/Voreltabgup/f_QPEnvUpgradeScheduler.h"
#include "QPUpdate/Voreltabgup/f_QPMessageMgr.h"
#include "QPUpdate/Voreltabgup/f_ServiceExit.h"
#include "QPUpdate/Voreltabgup/f_StartupMgr.h"
#include "QPUpdate/Voreltabgup/f_UpdateCheck.h"
#include "QPUpdate/Voreltabgup/f_VLUtils.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_QPEnvUpdate.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"

namespace voreltabgup {

// The error code is carried over the reset, so a failure survives the clearing done at the start
// of each later notice. ResetProgress is what takes it back to peNone.
void TProgressInfo::Clear() {
  const int32_t error = errCode;
  *this = TProgressInfo{};
  errCode = error;
}

void TRecordingUpdateView::ShowWindow() {
  Visible = true;
  Minimised = false;
  Events.emplace_back("show");
}

// Minimised is left as it was; the next ShowWindow clears it.
void TRecordingUpdateView::HideWindow() {
  Visible = false;
  Events.emplace_back("hide");
}

std::string ServiceTel() {
  return platform::ini::ReadString(qpupdate::QPConfigPath(), "system", "serviceTel", "");
}

// Only the install failure uses the telephone number, and an empty number drops that line's call
// request. Any code other than the two known ones gets the text for an unknown cause.
std::string FailureText(int32_t errCode, const std::string& serviceTel) {
  if (errCode == peDownload) return "下载失败，请检查网络连接后重试。\r\n如果问题仍然存在，请联系软件开发商。";
  if (errCode == peInstall) {
    if (serviceTel.empty()) return "安装失败\r\n请联系软件开发商。";
    return "安装失败\r\n请致电(" + serviceTel + ")联系软件开发商。";
  }
  return "未知原因导致升级失败. \r\n请联系软件开发商。";
}

// Applying an empty set of parts puts the default functions and the program folder in place, so
// handlers can run even if SetParts is not called again.
TfrmUpdate::TfrmUpdate(IUpdateView& view, std::function<bool()> showUI) : FView(view), FShowUI(std::move(showUI)) {
  SetParts(TUpdateFormParts{});
}

namespace {

namespace fs = std::filesystem;
using qpupdate::WriteUpgradeLog;


// The count is cut to 32 bits and wraps after about 49.7 days. Differences must therefore be taken
// in uint32_t: from 4294967000 to 704 gives 1000 ms.
uint32_t TickCount() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Runs `finally` when the scope ends, however it ends.
template <typename F>
struct TAtEnd {
  // It runs inside a destructor, which is noexcept by default, so an exception leaving it would
  // terminate the process.
  F finally;
  ~TAtEnd() { finally(); }
};
// The deduction guide lets an aggregate be written as TAtEnd name{lambda} without spelling the
// lambda's type.
template <typename F>
TAtEnd(F) -> TAtEnd<F>;

}  // namespace

// The whole record is replaced, so a pointer given in an earlier call is lost unless it is passed
// again. Defaults fill only the folder and functions left empty; null pointers stay null and are
// checked where they are used.
void TfrmUpdate::SetParts(TUpdateFormParts parts) {
  FParts = std::move(parts);
  if (FParts.programFolder.empty()) FParts.programFolder = GetProgramFolder();
  if (!FParts.trackingFinished) FParts.trackingFinished = [] { return qpupdate::GetQPEnvUpdate().IsFinished(); };
  if (!FParts.gatherSender) FParts.gatherSender = qpupdate::HotGatherSender();
  if (!FParts.runStartups) FParts.runStartups = [] { GetStartupMgr().DoStartup(); };
}

// The handlers capture this window by its address, so it must outlive every call the scheduler
// makes through these events.
void TfrmUpdate::Attach(TQPEnvUpgradeScheduler& scheduler) {
  TSchedulerEvents events;
  // Each run ends in its own FinishUpdate.
  events.OnWorkBegin = [this] { FFinished = false; };
  // The client and the fetchFirst flag are passed on unchanged; the answer tells the scheduler
  // whether there is something to fetch.
  events.OnCheckCanUpgrade = [this](TQPEnvClientState& client, bool fetchFirst) {
    return DoCheckCanUpgradeNotify(client, fetchFirst);
  };
  events.OnStartUpgrade = [this](TQPEnvClientState& client, bool) { return DoStartUpgradeNotify(client); };
  events.OnStartInstall = [this](TQPEnvClientState& client) { return DoStartInstallNotify(client); };
  // Only a foreground run reports an install held back as its failure.
  events.OnInstallHeldBack = [this](TQPEnvClientState&) { return FForeground; };
  events.OnWorkCheck = [this](TQPEnvClientState& client, int&) { return DoWorkCheckNotify(client); };
  // The client argument is ignored: finishing is decided for the run as a whole, not per
  // environment.
  events.OnCheckCanFinish = [this](bool canFinish, qpupdate::TQPEnvClientInfo*) {
    return DoCheckCanFinishScheduler(canFinish);
  };
  scheduler.SetEvents(std::move(events));
  scheduler.SetNotifyWindow(this);
}

// The foreground flag is cleared directly because the window has just been hidden here. Install
// runs in work and the automatic-install flag are not touched.
void TfrmUpdate::Recreate() {
  if (FView.IsVisible()) FView.HideWindow();
  FForeground = false;
  FormShow();
}

void TfrmUpdate::FormShow() {
  ResetProgress();
  FView.SetStatusText("");
  FView.SetCurProgText("");
  FView.SetCountText("");
  // One pixel rather than zero is the resting width of the bar, the same value the recording view
  // starts with.
  FView.SetBarWidth(1);
  FView.SetCancelVisible(false);
}

// Clear keeps the error code on purpose, so it has to be reset separately. Without the second line
// a failed run would block the download notices of the next one.
void TfrmUpdate::ResetProgress() {
  FProgInfo.Clear();
  FProgInfo.errCode = peNone;
}

// The flag changes even when the UI is not allowed to show, so foreground means how the run
// behaves, not that a window is visible. Setting the same value again does nothing and does not
// bring back a window hidden in the meantime.
void TfrmUpdate::SetForeground(bool value) {
  if (value == FForeground) return;
  FForeground = value;
  if (value) {
    if (!FView.IsVisible() && FShowUI && FShowUI()) FView.ShowWindow();
  } else if (FView.IsVisible()) {
    FView.HideWindow();
  }
}

// A failure comes before any progress: its text stays and the bar is left where it was. With 2
// packages, one done and the second half loaded, Percent is 75 of 100, so p is 75 and the bar is
// 75 * 556 / 100 = 417 pixels on the default track.
void TfrmUpdate::UpdateProgress() {
  if (FProgInfo.errCode != peNone) {
    FView.SetStatusText(FailureText(FProgInfo.errCode, FProgInfo.errCode == peInstall ? ServiceTel() : ""));
    FView.SetCancelVisible(true);
    return;
  }
  // A Total of 0 would divide by zero; it also marks a notice with nothing to draw, so the texts
  // and bar keep their last state.
  if (FProgInfo.Total == 0) return;
  const double x = FProgInfo.Percent / FProgInfo.Total * 100.0;
  // The record's values stay within 0..Total; a stray value must not make
  // the bar leave its track.
  const int p = static_cast<int>(std::clamp(std::nearbyint(x), 0.0, 100.0));
  if (FProgInfo.Step > psDownloadedInstallFollows) {
    FView.SetCountText("正在安装升级包...");
    FView.SetCurProgText(fmt::format("安装进度 {}%", p));
  } else {
    FView.SetCountText("正在下载升级包...");
    FView.SetCurProgText(fmt::format("下载进度 {}% ", p));
  }
  // Multiplying before dividing keeps the integer arithmetic from dropping every share below 100 %
  // to zero.
  FView.SetBarWidth(p * FView.TrackWidth() / 100);
  FPercent = p;
}

// After a failure the answer is false, and DoDownloadNotify then returns before it touches the
// view, so late notices cannot replace the failure text.
bool TfrmUpdate::BeginDownloadNotice() {
  FProgInfo.Clear();
  return FProgInfo.errCode == peNone;
}

// Every package has an equal share of the bar whatever its size. With 4 packages, 1 done and 30 of
// 60 bytes loaded, the share is 25 and Percent is 25 + 12.5 = 37.5; Current is 2.
void TfrmUpdate::DownloadProgress(TSQInfos& list, int32_t position, int32_t fileTotal) {
  const int n = list.PackageCount();
  const int done = std::clamp(list.DoneCount(), 0, n);
  FProgInfo.Step = psDownloading;
  FProgInfo.Current = done + 1;
  FProgInfo.Count = n;
  // Without packages there is no share to form: nothing to show.
  if (n <= 0) return;
  FProgInfo.Total = 100;
  // A file of unknown size (0) counts as not begun; a position past the end
  // as the whole file.
  const double part = fileTotal > 0 ? std::clamp(static_cast<double>(position) / fileTotal, 0.0, 1.0) : 0.0;
  const double share = 100.0 / n;
  // Once all packages are counted as done, the part of a last position would be added on top of
  // 100, so the sum is capped.
  FProgInfo.Percent = std::min(100.0, done * share + share * part);
}

// Percent and Total get the same value, which draws as 100 % whatever the file size. If fileTotal
// is 0, UpdateProgress finds Total at 0 and leaves the view as it is.
void TfrmUpdate::DownloadFinished(TSQInfos& list, int32_t fileTotal, bool install) {
  const int n = list.PackageCount();
  FProgInfo.Step = install ? psDownloadedInstallFollows : psDownloadedNoInstall;
  FProgInfo.Percent = fileTotal;
  FProgInfo.Total = fileTotal;
  FProgInfo.Current = std::clamp(list.DoneCount(), 0, n) + 1;
  FProgInfo.Count = n;
}

// Products share the bar equally, and the files of a product share its part. For OrderNo 1 of 4
// products at file index 5 of 10, the share is 25 and Percent is 25 + 12.5 = 37.5. Without a
// product Total stays 0 after the clearing, so the bar does not move.
void TfrmUpdate::InstallProgress(uint8_t state, int productCount, const TInstallProgressProduct* product) {
  FProgInfo.Clear();
  FProgInfo.Step = psInstalling;
  if (productCount >= 0) FProgInfo.Count = productCount;
  if (product != nullptr) {
    FProgInfo.Total = 100;
    FProgInfo.Current = product->OrderNo + 1;
    // A product the list does not count is still one of the run.
    const int count = std::max(FProgInfo.Count, product->OrderNo + 1);
    const double share = static_cast<double>(FProgInfo.Total) / count;
    FProgInfo.Percent = product->OrderNo * share;
    if (product->FileIndex >= 0 && product->FileCount > 0)
      FProgInfo.Percent += std::min(1.0, static_cast<double>(product->FileIndex) / product->FileCount) * share;
  }
  switch (state) {
    // During this state Current counts files of the product instead of products, if a file step is
    // named.
    case 0:
      if (product != nullptr && product->FileIndex >= 0) FProgInfo.Current = product->FileIndex + 1;
      break;
    // These codes fill the record to its end. Total is 100 only if a product was named; otherwise
    // both values are 0 and nothing is redrawn.
    case 5:
    case 11:
    case 12:
    case 13:
      FProgInfo.Step = psInstallEnded;
      FProgInfo.Current = FProgInfo.Count;
      FProgInfo.Percent = FProgInfo.Total;
      break;
    // The code stays in the record through later notices, so the failure text remains and
    // DoCheckCanFinishScheduler does not end the run as a success.
    case 14:
      FProgInfo.errCode = peInstall;
      qpupdate::WriteUpgradeLog("安装失败.");
      break;
    default:
      break;
  }
}

// ---- The update flow ------------------------------------------------------

bool TfrmUpdate::IsClientRunning(const qpupdate::TQPEnvClientInfo& client) const {
  // The folder and program name are joined with nothing between them, so client.path has to bring
  // its own trailing separator. One running program is enough for true; an empty list gives false.
  for (const std::string& program : client.exeLst) {
    ProcessId running = 0;
    if (qpupdate::FindProcessByPath(client.path + program, running)) return true;
  }
  return false;
}

void TfrmUpdate::DoDownloadNotify(const TDownloadRec& record) {
  if (!BeginDownloadNotice()) return;
  // Declared after the failure gate, so the view is refreshed on every way out below, including
  // the early breaks and a caught exception, but not for a notice that the gate rejects.
  TAtEnd refresh{[this] { UpdateProgress(); }};
  try {
    // The permission is asked again at every notice, so a window already open disappears once the
    // UI is no longer allowed.
    if (!ShowUI()) {
      if (FView.IsVisible()) FView.HideWindow();
    } else if (FForeground && !FView.IsVisible()) {
      FView.ShowWindow();
      WriteUpgradeLog("【TfrmUpdate.DoDownloadNotify】【ShowUI】");
    }
    TQPEnvClientState* state = record.Client;
    // The environment's own setting is combined with the manager's by AND: this line can switch
    // the manager's UI off but not on again.
    if (state != nullptr && FParts.messages != nullptr)
      FParts.messages->SetShowUI(FParts.messages->ShowUI() && state->Client().showUpdateUI);
    switch (record.Step) {
      case dsWorking:
        if (state != nullptr) DownloadProgress(state->DownloadManager().SQInfos(), record.Position, record.FileTotal);
        break;
      case dsEnd: {
        // An end notice counts only with a client, a completed download and no failed package.
        // Otherwise nothing here is recorded as downloaded.
        if (state == nullptr || !record.Downloaded || state->DownloadManager().DownloadFailed()) break;
        qpupdate::TQPEnvClientInfo& client = state->Client();
        TSQInfos& list = state->DownloadManager().SQInfos();
        // Bytes per millisecond, which the report shows as kilobytes per
        // second; a run of no measurable length has no rate.
        qpupdate::GetUpdateGather().SetDownloadRate(
            record.Elapsed != 0 ? static_cast<double>(record.TotalSize) / record.Elapsed : 0.0);
        WriteUpgradeLog(fmt::format("下载完成,并且没有出错. 升级数 {}", client.queue.Count()));
        bool any = false;
        bool install = false;
        // Only queue entries with status 1 count. The install decision rests on the client and the
        // run's flags, not on the entry, so several such entries reach the same result; with none,
        // install stays false.
        for (size_t k = 0; k < client.queue.Count(); ++k) {
          if (client.queue[k].status != 1) continue;
          any = true;
          if (FForeground) {
            // In the foreground the programs are asked to stop at once. In the background they are
            // left running, and a hint is prepared only if the UI may show and a program is
            // running.
            if (FParts.messages != nullptr) FParts.messages->StopClientPrograms();
          } else {
            const bool running = IsClientRunning(client);
            WriteUpgradeLog(fmt::format(
                "isAppRunnint: {}, AClient.AutoInstall: {}, AClient.DownloadManager.SQInfos.Forced: {}", BoolText(running),
                BoolText(client.autoInstall), BoolText(list.Forced())));
            if (FParts.messages != nullptr) {
              FParts.messages->SetProductName(client.productName);
              FParts.messages->SetHintDownloaded(ShowUI() && running);
              FParts.messages->WriteDownloadFlag(1);
              WriteUpgradeLog(fmt::format("QPMessageMgr.HintDownloaded = {}", BoolText(FParts.messages->HintDownloaded())));
            }
          }
          FPreDeploy = FParts.check != nullptr && FParts.check->PreDeploy();
          // A background run continues to the install only with the pre-deploy flag set; a
          // foreground run needs just the client's automatic install.
          install = client.autoInstall && (FPreDeploy || FForeground);
        }
        DownloadFinished(list, record.FileTotal, install);
        // This has to follow DownloadFinished, which sets the step itself. Percent and Total are
        // kept, so the bar still shows full.
        if (!any) FProgInfo.Step = psNone;
        break;
      }
      case dsError: {
        // The error is recorded before the reporting, so the closing refresh shows it even if a
        // later step throws.
        DownloadFailed();
        if (state != nullptr) GatherDownloadFailedInfo(*state, record.SQInfo, record.Message);
        WriteUpgradeLog("下载失败.");
        if (state != nullptr && ShowUI() && (IsClientRunning(state->Client()) || FView.IsVisible()) &&
            FParts.messages != nullptr) {
          // Without a check part the text is the same key with an empty list.
          const std::string versions =
              FParts.check != nullptr ? FParts.check->BuildFailedVersionList(state->Client()) : "version=";
          FParts.messages->NotifyDownloadFailed(versions);
        }
        // FinishUpdate hides the window. A foreground run is therefore left open, so that the user
        // can read the failure text.
        if (!FForeground) FinishUpdate(true);
        break;
      }
      default:
        break;
    }
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TfrmUpdate.DoDownloadNotify]") + e.what());
  }
}

// Fills the process-wide failure report and sends it, but only if the client can give its request
// data. A null sqInfo leaves the product and URL already in the report unchanged.
void TfrmUpdate::GatherDownloadFailedInfo(TQPEnvClientState& state, const TSQInfo* sqInfo, const std::string& text) {
  WriteUpgradeLog("before GatherDownloadFailedInfo");
  try {
    qpupdate::TQPEnvClientInfo& client = state.Client();
    qpupdate::TUpdateRequestInfo info;
    if (client.GetUpdateRequestInfo("", info)) {
      WriteUpgradeLog("AClient.GetUpdateRequestInfo");
      qpupdate::TUpdateGatherFailed& report = qpupdate::GetUpdateGatherFailed();
      report.SetNsrsbh(info.nsrsbh);
      report.SetSwjgdm(info.swjgdm);
      report.SetRootPath(client.path);
      if (sqInfo != nullptr) {
        report.SetProduct(sqInfo->ProductCode + "=" + sqInfo->StartVer);
        // The URL text grows by each package; it is not emptied first.
        std::string urls = report.Url();
        // The separator is added only when text is already there: a report holding "a" and
        // packages "b" and "c" gives "a,b,c".
        for (size_t n = 0; n < sqInfo->Packages.size(); ++n)
          urls += (urls.empty() ? "" : ",") + sqInfo->Packages[n]->Url;
        report.SetUrl(urls);
      }
      report.SetErrorType(1);
      report.SetErrorInfo(text.empty() ? "下载失败" : text);
      report.SendReport(FParts.gatherSender);
      // The report object is shared by the process, so the text is emptied after sending and not
      // carried into the next report.
      report.SetErrorInfo("");
    }
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TfrmUpdate.GatherDownloadFailedInfo]") + e.what());
  }
  WriteUpgradeLog("end GatherDownloadFailedInfo");
}

void TfrmUpdate::DoInstallNotify(const TInstallRec& record) {
  // Any install notice sets this, also one without a client. FinishUpdate sends the statistics
  // only when it is set.
  FInstallStarted = true;
  TAtEnd refresh{[this] { UpdateProgress(); }};
  TQPEnvClientState* state = record.Client;
  bool runEnded = false;
  try {
    // The client's programs are stopped only for an install run this window
    // started: a notice of a run that never started (a package that fails
    // its check, an install held back) stops nothing.
    const bool runStarted =
        state != nullptr && std::find(FInstallRuns.begin(), FInstallRuns.end(), state) != FInstallRuns.end();
    if (runStarted && IsClientRunning(state->Client())) {
      const qpupdate::TQPEnvClientInfo& client = state->Client();
      if (FParts.processes != nullptr) {
        // The running programs are registered before KillAll, because their process ids can no
        // longer be looked up afterwards.
        for (const std::string& program : client.exeLst) {
          ProcessId running = 0;
          if (qpupdate::FindProcessByPath(client.path + program, running)) FParts.processes->RegisterProcess(running);
        }
      }
      qpupdate::GetUpdateGather().SetIsForeInstall(true);
      if (FParts.processes != nullptr) FParts.processes->KillAll();
      // FinishUpdate restarts the stopped programs only when both the foreground and the
      // automatic-install flag are set, so both are raised here, even for a run that began in the
      // background.
      SetForeground(true);
      SetAutoInstall(true);
    }
    // A count of -1 tells InstallProgress that the number of products is unknown; it then leaves
    // Count at 0.
    int count = -1;
    if (state != nullptr && state->HasInstaller()) count = state->Installer().Products()->Count();
    TInstallProgressProduct product;
    if (record.Product != nullptr) {
      product.OrderNo = record.Product->OrderNo();
      product.FileCount = record.Product->Files()->Count();
      // An index of -1 means that the notice names no file, so only the finished products count
      // towards the bar.
      product.FileIndex = record.FileStep != nullptr ? record.FileStep->Index() : -1;
    }
    InstallProgress(record.State, count, record.Product != nullptr ? &product : nullptr);
    if (record.State == 0) {
      if (FParts.messages != nullptr) FParts.messages->NotifyInstall(false);
    } else if (record.State == 13) {
      if (FParts.messages != nullptr) FParts.messages->NotifyInstall(true);
    } else if (record.State == 5) {
      // Set before the follow-up work, so that an exception in it still leads to InstallRunEnded
      // below the catch. Otherwise the service exit would go on waiting for this run.
      runEnded = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Only a run without errors withdraws the download hint, clears the cached products and runs
      // the start-up programs. After an error the cache entries stay.
      if (state != nullptr && !state->Installer().HadError()) {
        if (FParts.messages != nullptr) {
          FParts.messages->SetHintDownloaded(false);
          FParts.messages->WriteDownloadFlag(0);
        }
        qpupdate::TQPEnvClientInfo& client = state->Client();
        if (FParts.cache != nullptr && FParts.cache->FindRegInfo(client.regId) != nullptr) {
          std::vector<std::string> codes;
          // Every entry of the queue is listed, whatever its status.
          for (size_t k = 0; k < client.queue.Count(); ++k) codes.push_back(client.queue[k].productCode);
          // Re-read and written back whole under the cache's lock: what the
          // upgrade library wrote meanwhile stays.
          FParts.cache->RemoveProducts(client.regId, codes);
        }
        if (FParts.runStartups) FParts.runStartups();
      }
    }
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TfrmUpdate.DoInstallNotify]") + e.what());
  }
  if (runEnded && state != nullptr) InstallRunEnded(*state);
}

// Does nothing for a client that is not listed, so a second end notice or one for a run not
// started here cannot call EndInstallRun without its matching BeginInstallRun.
void TfrmUpdate::InstallRunEnded(TQPEnvClientState& client) {
  const auto it = std::find(FInstallRuns.begin(), FInstallRuns.end(), &client);
  if (it == FInstallRuns.end()) return;
  FInstallRuns.erase(it);
  if (FParts.serviceExit != nullptr) FParts.serviceExit->EndInstallRun();
}

// Without a check part the answer is false and nothing is upgraded. The pre-deploy flag is copied
// after the check has run, so it belongs to the same answer.
bool TfrmUpdate::DoCheckCanUpgradeNotify(TQPEnvClientState& client, bool fetchFirst) {
  if (FParts.check == nullptr) return false;
  const bool result = FParts.check->DoCheckCanUpgradeNotify(client.Client(), client.DownloadManager(), fetchFirst);
  FPreDeploy = FParts.check->PreDeploy();
  return result;
}

bool TfrmUpdate::DoStartUpgradeNotify(TQPEnvClientState& client) {
  try {
    WriteUpgradeLog(fmt::format("注册环境[{}]开始启动下载。", client.Client().regId));
    // The receiver is set before the download starts, so that the first notice already finds this
    // window.
    client.SetNotifyWindow(this);
    return client.DownloadManager().DownLoad(client.Client().regId);
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TfrmUpdate.DoStartUpgradeNotify]") + e.what());
    return false;
  }
}

// The conditions run from cheapest reason to hold back to the actual start: automatic install,
// running programs, packages that need the foreground, an empty product list. False means the
// install did not start; an empty list returns true although no run is begun.
bool TfrmUpdate::DoStartInstallNotify(TQPEnvClientState& state) {
  try {
    qpupdate::TQPEnvClientInfo& client = state.Client();
    if (!client.autoInstall) {
      WriteUpgradeLog("AutoInstall = False，无需安装。");
      return false;
    }
    if (IsClientRunning(client)) {
      if (!FForeground) {
        WriteUpgradeLog("客户端运行中...");
        return false;
      }
      if (FParts.messages != nullptr) FParts.messages->StopClientPrograms();
    }
    // Forced packages are installed only in the foreground; in the background they are held back
    // even if no client program is running.
    if (!FForeground && state.DownloadManager().SQInfos().Forced()) {
      WriteUpgradeLog("非静默升级包，不能在后台安装。");
      return false;
    }
    TInstallManager& installer = state.Installer();
    if (installer.Products()->Count() == 0) {
      WriteUpgradeLog("AClient.InstallManager.UpdateProducts.Count:0");
      return true;
    }
    WriteUpgradeLog(fmt::format("启动注册环境[{}]的安装任务。 tickcount: {}", client.regId, TickCount()));
    state.SetNotifyWindow(this);
    // The run counts from before its thread starts, so that no end of the
    // service comes between.
    FInstallRuns.push_back(&state);
    if (FParts.serviceExit != nullptr) FParts.serviceExit->BeginInstallRun();
    if (installer.InstallProduct("") != 0) {
      WriteUpgradeLog("failed:[TInstallManager.InstallProduct]" + installer.ErrorMsg());
      // Takes back the entry and the begin made just above, since a run that failed to start sends
      // no end notice to do it.
      InstallRunEnded(state);
      return false;
    }
    // Reached only after a successful start: entries at status 2 move to 3, others are left alone.
    // With a registry the change goes through it; without one only the entry in memory changes.
    for (size_t k = 0; k < client.queue.Count(); ++k) {
      qpupdate::TQPEnvUpgradeStatusInfo& entry = client.queue[k];
      if (entry.status != 2) continue;
      if (FParts.registry != nullptr)
        FParts.registry->SaveUpgradeStatus(entry, 3);
      else
        entry.status = 3;
    }
    return true;
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TfrmUpdate.DoStartInstallNotify]") + e.what());
    return false;
  }
}

// Queue status 4 withdraws the download hint. The zero wait serves what is pending without holding
// up the scheduler, but handlers may run inside this call.
bool TfrmUpdate::DoWorkCheckNotify(TQPEnvClientState& client) {
  try {
    if (client.Client().queue.GetQueueStatus() == 4 && FParts.messages != nullptr)
      FParts.messages->SetHintDownloaded(false);
    if (FParts.loop != nullptr) FParts.loop->PumpEvents(std::chrono::milliseconds(0));
    return true;
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TfrmUpdate.DoWorkCheckNotify]") + e.what());
    return false;
  }
}

// The scheduler's answer is returned unchanged on every path. With an error recorded, FinishUpdate
// is not called, so the window and its failure text stay.
bool TfrmUpdate::DoCheckCanFinishScheduler(bool canFinish) {
  try {
    WriteUpgradeLog("进入 DoCheckCanFinishScheduler.");
    WriteUpgradeLog(std::string("ACanFinish:") + TrueFalseText(canFinish));
    if (canFinish) {
      if (FProgInfo.errCode != peNone) {
        WriteUpgradeLog(fmt::format("升级失败. FProgInfo.errCode: {}", FProgInfo.errCode));
      } else {
        WriteUpgradeLog("FProgInfo.errCode = 0");
        FinishUpdate(false);
      }
    }
    WriteUpgradeLog("退出 DoCheckCanFinishScheduler.");
    return canFinish;
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("TfrmUpdate.DoCheckCanFinishScheduler异常. ") + e.what());
    if (FView.IsVisible()) FView.HideWindow();
    if (FParts.serviceExit != nullptr) FParts.serviceExit->RequestEnd();
    return canFinish;
  }
}

void TfrmUpdate::FinishUpdate(bool failed) {
  // The first call of a run ends it; what follows in the same run has
  // nothing more to end.
  if (FFinished) return;
  // Set before any work, because events served during the wait below may call back into this
  // method; such a call returns at once.
  FFinished = true;
  try {
    WriteUpgradeLog("进入 FinishUpdate.");
    WriteUpgradeLog(std::string("是否前台升级: ") + BoolText(FForeground));
    if (FForeground) {
      WriteUpgradeLog(std::string("是否自动安装: ") + BoolText(FAutoInstall));
      // Programs are restarted before the statistics are sent, so the user does not wait for the
      // tracking library to get them back.
      if (FAutoInstall && FParts.processes != nullptr) FParts.processes->RestartProcess();
      FForeground = false;
    }
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing. Without an
    // install notice in this run or without the file, no report is sent and there is no wait.
    if (FInstallStarted && fs::exists(fs::path(FParts.programFolder) / qpupdate::kUpdateGatherFile, ec)) {
      qpupdate::TUpdateGather& gather = qpupdate::GetUpdateGather();
      gather.SetInstallTime(platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now()));
      // "1" stands for a failed run and "0" for a successful one; both this and the time must be
      // set before SendReport.
      gather.SetInstallResult(failed ? "1" : "0");
      gather.SendReport(FParts.gatherSender);
      gather.SetIsBackDownloaded(true);
      gather.SetIsForeInstall(false);
      // The unsigned difference stays right when the tick count wraps. The loop ends at the first
      // of two events: the tracking library is done or 5000 ms have passed, so a library that
      // never finishes cannot block the end.
      const uint32_t start = TickCount();
      while (TickCount() - start < static_cast<uint32_t>(kTrackingWaitMs) &&
             !(FParts.trackingFinished && FParts.trackingFinished())) {
        if (FParts.loop != nullptr)
          FParts.loop->PumpEvents(std::chrono::milliseconds(10));
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Cleared so that a later run without an install does not send these statistics again.
    FInstallStarted = false;
    // If the event cannot be opened, the signal is skipped and the run ends as usual.
    if (auto event = platform::NamedEvent::Open(kCanCloseClientEventName)) event->Set();
    WriteUpgradeLog("退出 FinishUpdate. 关闭Voreltabgup.exe。");
    if (FView.IsVisible()) FView.HideWindow();
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("TfrmUpdate.FinishUpdate 异常. ") + e.what());
  }
  // The service ends after the loop's current turn, or, while an install
  // runs, after that run's end.
  if (FParts.serviceExit != nullptr) FParts.serviceExit->RequestEnd();
}

}  // namespace voreltabgup
