/*
 * Moves the clients' upgrade lines through the statuses 0 to 4 until nothing is downloading or
 * installing. Work repeats passes under FLock; in a pass DoWork checks for an upgrade at 0,
 * downloads at 1, installs at 2 or 3 and closes at 4, while the FEvents hooks do the actual
 * checking and starting. Progress comes back through DoDownloadNotify and DoInstallNotify, which
 * tell the window and save new statuses under the same lock. Initialize has to run before Work,
 * because it collects the client pointers and drops the states of the last task.
 */
#include "QPUpdate/Voreltabgup/f_QPEnvUpgradeScheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "QPUpdate/Voreltabgup/f_InstallFile.h"
#include "QPUpdate/Voreltabgup/f_InstallProduct.h"
#include "QPUpdate/Voreltabgup/f_VLUtils.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_InstallJournal.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "base/codecs/MD5.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Process.h"
#include "QPUpdate/common/f_QPEnvPublic.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace voreltabgup {

namespace fs = std::filesystem;

using qpupdate::TQPEnvClientInfo;
using qpupdate::TQPEnvUpgradeStatusInfo;
using qpupdate::WriteUpgradeLog;

namespace {

// The cast keeps the low 32 bits, so the value wraps after about 49.7 days. Here it only goes into
// log lines.
uint32_t TickCount() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Empty items in the middle are kept, so file and digest lists stay paired by index: "a, ,b" gives
// a, an empty item and b. Empty text gives no items, a single blank gives one empty item, and a
// trailing comma adds nothing.
std::vector<std::string> CommaList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) items.push_back(platform::Trim(item));
  return items;
}

// "code=version" pairs of a product list split at ";" and blanks.
std::string VersionOf(const std::string& productInfo, const std::string& code) {
  // The code is matched without regard to case and the first match wins: "A=1.0;B=2.0" with code b
  // gives 2.0. An unknown code gives an empty text, which DoStartInstall takes as a failure.
  qpupdate::TStringList pairs;
  qpupdate::SplitTrimmed(productInfo, pairs, ';');
  for (const std::string& pair : pairs) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    if (platform::LowerCase(platform::Trim(pair.substr(0, eq))) == platform::LowerCase(code)) return platform::Trim(pair.substr(eq + 1));
  }
  return {};
}

// The package files the status line names: the download manager knows
// only the packages of its own list, and a process that resumes an entry
// left at 2 or 3 has none.
void RemoveEntryFiles(const TQPEnvUpgradeStatusInfo& entry) {
  // The error code is ignored on purpose of the loop going on: a file that is gone or held does
  // not throw and does not keep the other files of the line from being removed.
  for (const std::string& file : CommaList(entry.path)) {
    std::error_code ec;
    if (!file.empty()) fs::remove(qpupdate::LocalPath(file), ec);
  }
}

}  // namespace

// The registry is held by reference and has to outlive the scheduler. The loop may be null; then
// notices run on the thread that raises them and Work sleeps between passes.
TQPEnvUpgradeScheduler::TQPEnvUpgradeScheduler(qpupdate::TQPEnvUpgradeRegMgr& registry, IServiceLoop* loop)
    : FRegistry(registry), FLoop(loop) {}

TQPEnvUpgradeScheduler::~TQPEnvUpgradeScheduler() = default;

// Collects plain pointers into the registry, so they hold only until the registry is cleared. The
// first queue that does not load ends the loop with the registry's message as the result text; an
// exception is only logged and leaves that text as it was.
bool TQPEnvUpgradeScheduler::Initialize(const std::string& taskText) {
  WriteUpgradeLog("begin TQPEnvUpgradeScheduler.Initialize");
  bool ok = true;
  try {
    FTaskText = taskText;
    FResultText.clear();
    FEnvironments.clear();
    // A task's client states live as long as its registry: the registry is
    // cleared at every task's end, and the next task's entries are new
    // objects (possibly at the old ones' addresses).
    FStates.Clear();
    FRollingBack.clear();
    for (size_t i = 0; i < FRegistry.ClientCount(); ++i) {
      TQPEnvClientInfo& client = FRegistry.Client(i);
      FEnvironments.push_back(&client);
      if (FRegistry.LoadUpgradeQueue(client) != 0) {
        FResultText = FRegistry.MessageText();
        ok = false;
        break;
      }
    }
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TQPEnvUpgradeScheduler.Initialize]") + e.what());
    ok = false;
  }
  WriteUpgradeLog("end TQPEnvUpgradeScheduler.Initialize");
  return ok;
}

// Runs passes until CheckCanFinishScheduler agrees, which gives true, or until a pass fails, which
// gives false. A null filter covers all clients. FLock is held for a whole pass, and a failure
// inside it reaches HandleInstallNotice on the same thread, which locks FLock again, so the mutex
// has to allow recursive locking.
bool TQPEnvUpgradeScheduler::Work(TQPEnvClientInfo* filter, bool /*check*/) {
  WriteUpgradeLog("begin TQPEnvUpgradeScheduler.Work");
  bool result = false;
  try {
    if (FEvents.OnWorkBegin) FEvents.OnWorkBegin();
    WriteUpgradeLog(fmt::format("当前主线程:{}", platform::CurrentThreadId()));
    int pass = 0;
    for (;;) {
      {
        std::unique_lock lock(FLock);
        ++pass;
        ++FPasses;
        WriteUpgradeLog(fmt::format("开始：执行第[{}]次下载/安装校验。", pass));
        if (!DoWork(filter, true)) break;
        if (CheckCanFinishScheduler(filter)) {
          WriteUpgradeLog("结束下载/安装任务。");
          result = true;
          break;
        }
        WriteUpgradeLog(fmt::format("结束：执行第[{}]次下载/安装校验。", pass));
      }
      // The lock is released by now, so notices from download and install threads can take it and
      // move statuses before the next pass. With a loop and a window the wait pumps events, which
      // keeps the window answering.
      if (FLoop != nullptr && FNotifyWindow != nullptr)
        FLoop->PumpEvents(std::chrono::milliseconds(100));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TQPEnvUpgradeScheduler.Work]") + e.what());
    result = false;
  }
  WriteUpgradeLog("end TQPEnvUpgradeScheduler.Work");
  return result;
}

// The built-in verdict is true when no selected client downloads or installs, and a client without
// a state counts as idle. The hook gets that verdict and may overrule it either way. An exception
// is thrown on, so Work ends with false instead of starting another pass.
bool TQPEnvUpgradeScheduler::CheckCanFinishScheduler(TQPEnvClientInfo* filter) {
  try {
    bool verdict = true;
    for (TQPEnvClientInfo* client : FEnvironments) {
      if (filter != nullptr && client != filter) continue;
      TQPEnvClientState* state = FStates.Find(*client);
      if (state == nullptr) continue;
      if ((state->HasDownloadManager() && state->DownloadManager().DownLoading()) ||
          (state->HasInstaller() && state->Installer().Installing())) {
        verdict = false;
        break;
      }
    }
    if (FEvents.OnCheckCanFinish) verdict = FEvents.OnCheckCanFinish(verdict, filter);
    return verdict;
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TQPEnvUpgradeScheduler.CheckCanFinishScheduler]") + e.what());
    throw std::runtime_error("CheckCanFinishScheduler exception.");
  }
}

// Without a hook each step goes ahead. On false, DoWork restarts its loop at the index as it then
// stands, without advancing it, so a hook that keeps refusing the same client has to see to it
// that the pass gets on.
bool TQPEnvUpgradeScheduler::WorkCheck(TQPEnvClientState& client, int& index) {
  return !FEvents.OnWorkCheck || FEvents.OnWorkCheck(client, index);
}

// Touches only lines that stand exactly at the from status: moving 1 to 2 leaves lines at 0 or 4
// alone.
void TQPEnvUpgradeScheduler::SaveStatuses(TQPEnvClientInfo& client, int from, int to) {
  for (size_t k = 0; k < client.queue.Count(); ++k) {
    TQPEnvUpgradeStatusInfo& entry = client.queue[k];
    if (entry.status == from) FRegistry.SaveUpgradeStatus(entry, to);
  }
}

// Makes one pass over the clients. A continue without ++i looks at the same client again with its
// status read anew, which lets one client go from check to download or install within a pass; ++i
// gives up on it until the next pass. Each path that stays on a client therefore needs something
// to have changed, or the loop would not end. False comes only from an exception, and Work then
// stops.
bool TQPEnvUpgradeScheduler::DoWork(TQPEnvClientInfo* filter, bool checkFlag) {
  try {
    FResultText.clear();
    // Goes to false once a check has answered true and stays so for the rest of the pass, also for
    // the clients that follow. DoStartUpgrade then starts the download without asking
    // OnCheckCanUpgrade a second time.
    bool fetch = checkFlag;
    int i = 0;
    while (i < static_cast<int>(FEnvironments.size())) {
      TQPEnvClientInfo& client = *FEnvironments[static_cast<size_t>(i)];
      if (filter != nullptr && &client != filter) {
        ++i;
        continue;
      }
      TQPEnvClientState& state = FStates.For(client);
      // Read through a call each time, because hooks and notices raised inside the pass can change
      // the queue; now below is the snapshot that picks the branch.
      const auto status = [&client] { return client.queue.GetQueueStatus(); };
      WriteUpgradeLog(fmt::format("注册环境：{} 升级包数量：{}", client.regId, client.queue.Count()));
      if (client.queue.Count() == 0) {
        ++i;
        continue;
      }
      // The mark is kept in the client state, which Initialize drops, so a client that is done is
      // passed over for the rest of the task.
      if (state.InstallEnded()) {
        WriteUpgradeLog(fmt::format("注册环境：{} 已经安装，跳过...", client.regId));
        ++i;
        continue;
      }
      WriteUpgradeLog(fmt::format("[{}][{}][status:{}]{}", client.path, client.libPath, status(),
                                  client.queue.GetQueueStatusText()));
      if (!client.autoUpdate) {
        ++i;
        continue;
      }
      const int now = status();
      // While an install of the registration is not settled, its lines keep
      // their versions and nothing new is fetched for it: only its own
      // packages may be installed, whose preparation finishes the undo.
      if (now != 2 && now != 3 && qpupdate::InstallUnderway(client)) {
        WriteUpgradeLog(fmt::format("注册环境：{} 的上次安装尚未恢复，跳过检查和下载。", client.regId));
        ++i;
        continue;
      }
      // After a successful check the same client is visited again, so its download can start in
      // this pass. Otherwise the client has nothing to do and the next one follows.
      if (now == 0) {
        if (!WorkCheck(state, i)) continue;
        if (DoCheckCanUpgrade(state, checkFlag)) {
          fetch = false;
          continue;
        }
        ++i;
        continue;
      }
      bool go = false;
      if (now == 1) {
        TQPEnvDownloadManager& downloads = state.DownloadManager();
        // A failed download is left alone while its flag stands, so it is not started again every
        // 100 ms.
        if (downloads.DownloadFailed()) {
          ++i;
          continue;
        }
        if (!WorkCheck(state, i) || status() != 1) continue;
        // When CheckBeforeDownload answers true, the lines go from 1 to 2 with no download
        // started, and the next visit takes the install branch.
        if (!downloads.DownLoading() && downloads.CheckBeforeDownload(client.regId)) {
          SaveStatuses(client, 1, 2);
          continue;
        }
        WriteUpgradeLog(fmt::format("[{}]LClient.DownloadManager.DownLoading:{}",
                                    reinterpret_cast<uintptr_t>(&downloads), TrueFalseText(downloads.DownLoading())));
        if (downloads.DownLoading() || !DoStartUpgrade(state, fetch)) {
          ++i;
          continue;
        }
        // If the status still reads 1 after the start, the test for 2 below sends the loop back to
        // this client, where DownLoading is then true and the pass moves on. If it already reads
        // 2, the install follows at once.
        go = true;
      }
      if (now == 2 || go) {
        if (!WorkCheck(state, i) || status() != 2) continue;
        // Packages that wait for an install by hand are checked again on each pass, so a newer
        // upgrade can take their place before anyone installs them.
        if (!client.autoInstall && DoCheckCanUpgrade(state, checkFlag)) {
          fetch = false;
          continue;
        }
        if (!DoStartInstall(state)) {
          // A status below 2 means DoStartInstall sent a line back, so the client is visited again
          // for a new check. At 2 or more nothing changed that another visit could use, and
          // staying would loop for ever.
          if (status() >= 2) ++i;
          continue;
        }
        go = true;
      }
      if (now == 3 || go) {
        if (!WorkCheck(state, i) || status() != 3) continue;
        if (!DoStartInstall(state)) {
          if (status() >= 3) ++i;
          continue;
        }
        go = true;
      }
      if (now == 4 || go) {
        state.NotifyInstallEnd();
        if (!WorkCheck(state, i)) continue;
        if (DoCheckCanUpgrade(state, checkFlag)) {
          fetch = false;
          continue;
        }
      }
      ++i;
    }
    return true;
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[exception][TQPEnvUpgradeScheduler.DoWork]:") + e.what());
    return false;
  }
}

// A missing hook and an exception both count as no upgrade, so a failing check for one client does
// not end the pass for the others.
bool TQPEnvUpgradeScheduler::DoCheckCanUpgrade(TQPEnvClientState& client, bool flag) {
  try {
    return FEvents.OnCheckCanUpgrade && FEvents.OnCheckCanUpgrade(client, flag);
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TQPEnvUpgradeScheduler.DoCheckCanUpgrade]") + e.what());
    return false;
  }
}

// A download already running counts as started. Otherwise the start needs a clear failure flag
// and, when fetch is true, a positive check; the result is then that of OnStartUpgrade, or false
// without a hook.
bool TQPEnvUpgradeScheduler::DoStartUpgrade(TQPEnvClientState& client, bool fetch) {
  try {
    FResultText.clear();
    TQPEnvDownloadManager& downloads = client.DownloadManager();
    if (downloads.DownLoading()) return true;
    if (!downloads.DownloadFailed() && (!fetch || DoCheckCanUpgrade(client, fetch))) {
      // Set before OnStartUpgrade runs, so the first notice is not missed. The callback holds
      // this, so the scheduler has to outlive the download.
      client.SetOnDownloadNotify([this](TQPEnvClientState& sender, TSQInfo* sqInfo, uint8_t step, int32_t position,
                                        int32_t fileTotal, bool downloaded, int64_t totalSize, uint32_t tick,
                                        const std::string& message) {
        DoDownloadNotify(sender, sqInfo, step, position, fileTotal, downloaded, totalSize, tick, message);
      });
      client.SetNotifyWindow(FNotifyWindow);
      return FEvents.OnStartUpgrade && FEvents.OnStartUpgrade(client, fetch);
    }
    return false;
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TQPEnvUpgradeScheduler.DoStartUpgrade]") + e.what());
    return false;
  }
}

// Sends a line back to the check at status 0 and reports error 14 without a product. The result is
// always false, so callers can return it directly.
bool TQPEnvUpgradeScheduler::FailEntry(TQPEnvClientState& client, TQPEnvUpgradeStatusInfo& entry,
                                       const std::string& text) {
  WriteUpgradeLog(text);
  FRegistry.SaveUpgradeStatus(entry, 0);
  DoInstallNotify(client, 14, nullptr, nullptr);
  return false;
}

// Prepares and starts the install of one client: it settles an install left open, asks the
// client's library for the installed versions, verifies the packages of each pending line, turns
// them into products and then calls OnStartInstall. One bad package stops the whole client, so
// nothing is installed from a half-verified queue. True means an install is running or was
// started; after false, DoWork reads the queue status to choose between going on and checking
// again.
bool TQPEnvUpgradeScheduler::DoStartInstall(TQPEnvClientState& state) {
  try {
    FResultText.clear();
    TQPEnvClientInfo& client = state.Client();
    TInstallManager& installer = state.Installer();
    if (installer.Installing()) return true;
    // An error of an earlier attempt holds the install back, so the passes do not repeat it over
    // and over.
    if (installer.HadError()) return false;
    // An attempt that broke off halfway may have added products already, and the loop below adds
    // one for each package again. The installer reference is used after this call, so
    // ClearInstaller has to empty the manager and not replace it.
    state.ClearInstaller();
    installer.SetDeleteWorkFiles(FIsDeleteFile);
    state.SetNotifyWindow(FNotifyWindow);
    state.SetOnInstallNotify([this](TQPEnvClientState& sender, int code, TInstallProduct* product,
                                    TInstallFile* step) { DoInstallNotify(sender, code, product, step); });

    // An install of the registration left open (a recovery at start-up
    // stopped at a held file, say) is settled first, as at start-up: until
    // then the client folder and its request file may be half new, half old,
    // and a package installed over them would be undone with them. While
    // one stays open nothing is installed; lines, packages and journals
    // stay for the next attempt. A recovery that could not finish is tried
    // once per task: the passes that follow (every 100 ms while another
    // environment downloads or installs) hold the install back without it.
    if (qpupdate::InstallUnderway(client)) {
      if (state.RecoveryHeldBack() || !RecoverRegisteredInstalls(FRegistry.FileName().string(), client.regId)) {
        // An install that cannot go ahead: in a run the user asked for, the
        // run's install fails (the window shows it), not a run that had
        // nothing to do. A background run leaves it to a later run: no
        // error, no notice, nothing shown or stopped.
        if (!state.RecoveryHeldBack())
          WriteUpgradeLog(fmt::format("注册环境[{}]的上次安装尚未恢复，暂不安装。", client.regId));
        state.SetRecoveryHeldBack();
        if (!FEvents.OnInstallHeldBack || FEvents.OnInstallHeldBack(state)) {
          installer.SetHadError(true);
          DoInstallNotify(state, 14, nullptr, nullptr);
        }
        return false;
      }
      // The recovery may have recorded or reopened lines.
      FRegistry.LoadUpgradeQueue(client);
    }

    qpupdate::TUpdateRequestInfo info;
    // Without a library path there is no version to compare: the version checks are skipped, and
    // info stays empty, so the packages go to client.path.
    const bool hasLibrary = !client.libPath.empty();
    if (hasLibrary) {
      if (!client.GetUpdateRequestInfo("KVTGUID=" + client.regId + ";", info)) {
        // The error flag makes later passes stop at the HadError test above instead of asking the
        // library again.
        installer.SetHadError(true);
        WriteUpgradeLog(fmt::format("failed:访问注册环境[{}]的LibPath组件[{}]出错，所以不能给它升级。", client.regId,
                                    client.libPath));
        DoInstallNotify(state, 14, nullptr, nullptr);
        return false;
      }
      WriteUpgradeLog("AClient.GetUpdateRequestInfo: true");
      WriteUpgradeLog("sProductInfo: " + info.productInfo);
      WriteUpgradeLog("sParams: " + info.funcParams);
    }

    // A journal that does not read stays open through any recovery: the
    // request file may then name a version its install left, and the
    // install of the lines' own packages goes ahead without that check.
    const bool underway = hasLibrary && qpupdate::InstallUnderway(client);
    TQPEnvDownloadManager& downloads = state.DownloadManager();
    for (size_t k = 0; k < client.queue.Count(); ++k) {
      TQPEnvUpgradeStatusInfo& entry = client.queue[k];
      // Lines that are not pending, or stand at a status other than 2 or 3, have no package to
      // install now.
      if (!entry.pending || (entry.status != 2 && entry.status != 3)) continue;
      const std::string& code = entry.productCode;
      if (underway)
        WriteUpgradeLog(fmt::format("[{}]的上次安装尚未恢复，不按客户端的版本[{}]判断，先恢复再安装。", code,
                                    VersionOf(info.productInfo, code)));
      if (hasLibrary && !underway) {
        // The comparisons below are by text, so they follow the order of versions only when both
        // sides are written with the same digit widths: as text, 10 sorts before 9.
        const std::string version = qpupdate::NormalizeVersion(VersionOf(info.productInfo, code));
        if (version.empty()) {
          FRegistry.SaveUpgradeStatus(entry, 0);
          WriteUpgradeLog(fmt::format("failed:在本地环境中未找到[{}]产品的版本信息。", code));
          downloads.DeleteProductFiles(client.regId, code);
          RemoveEntryFiles(entry);
          DoInstallNotify(state, 14, nullptr, nullptr);
          return false;
        }
        // For a package from 1.2 to 1.3, a client at 1.1 is too old and the package is dropped, a
        // client at 1.2 goes on to the install, and a client at 1.3 is done already.
        if (platform::LowerCase(version) < platform::LowerCase(entry.curVer)) {
          FRegistry.SaveUpgradeStatus(entry, 0);
          WriteUpgradeLog(fmt::format(
              "failed:因[{}]的当前版本[{}]小于升级包的当前版本[{}]，所以该升级包有问题，删除掉，重新下载。", code,
              version, entry.curVer));
          downloads.DeleteProductFiles(client.regId, code);
          RemoveEntryFiles(entry);
          DoInstallNotify(state, 14, nullptr, nullptr);
          return false;
        }
        // The client has this version, so the line is closed at 4 and its files go. Unlike the
        // failures above this does not stop the client: the other lines are still prepared.
        if (platform::LowerCase(version) >= platform::LowerCase(entry.upgradeVer)) {
          FRegistry.SaveUpgradeStatus(entry, 4);
          WriteUpgradeLog(fmt::format("因[{}]的当前版本[{}]已大于升级包的升级版本[{}]，所以无需升级该升级包。", code,
                                      version, entry.upgradeVer));
          downloads.DeleteProductFiles(client.regId, code);
          RemoveEntryFiles(entry);
          continue;
        }
      }

      const std::vector<std::string> files = CommaList(entry.path);
      const std::vector<std::string> digests = CommaList(entry.md5);
      // An entry that names no package has nothing to install: as a missing
      // package it goes back to the check, so the pass cannot come back to
      // it at 2 for ever.
      if (files.empty() || (files.size() == 1 && files[0].empty()))
        return FailEntry(state, entry, fmt::format("failed:因[{}]的安装包文件[]丢失，导致安装失败。", code));
      for (size_t n = 0; n < files.size(); ++n) {
        const fs::path file = qpupdate::LocalPath(files[n]);
        std::error_code ec;
        // A missing file sets ec and an empty one has size 0; both count as lost.
        const auto size = fs::file_size(file, ec);
        if (ec || size == 0) {
          fs::remove(file, ec);
          return FailEntry(state, entry,
                           fmt::format("failed:因[{}]的安装包文件[{}]丢失，导致安装失败。", code, files[n]));
        }
        // Digests pair with files by position: two files with one digest fail at the second. No
        // package is installed without a digest to compare.
        if (n >= digests.size() || digests[n].empty()) {
          fs::remove(file, ec);
          return FailEntry(state, entry,
                           fmt::format("failed:因[{}]的安装包文件[{}]没有MD5码信息，导致安装失败。", code, files[n]));
        }
        std::string digest;
        codecs::Md5OfFile(file, digest);
        const std::string computed = codecs::Md5Hex(digest, codecs::HexCase::Upper);
        if (platform::LowerCase(computed) != platform::LowerCase(digests[n])) {
          WriteUpgradeLog(fmt::format("failed:因[{}]的安装包文件[{}]的MD5码[{}]与记录值[{}]不一致，取消安装。", code,
                                      files[n], computed, digests[n]));
          if (IsFileInUse(file)) WriteUpgradeLog(fmt::format("failed:文件[{}]正在被使用。", files[n]));
          // Only the package at position n is dropped from the download manager, so the other
          // packages of the line need not be fetched again.
          downloads.DeletePackageFiles(client.regId, code, static_cast<int>(n));
          fs::remove(file, ec);
          // The line gives up the version it offered before it is saved at 0, so it names no newer
          // version until a check sets one.
          entry.upgradeVer = entry.curVer;
          FRegistry.SaveUpgradeStatus(entry, 0);
          DoInstallNotify(state, 14, nullptr, nullptr);
          return false;
        }
      }

      // The client can name a folder for each product: code ABC looks up ABC_InstallPath, and an
      // empty answer falls back to the client's own folder.
      std::string installFolder = qpupdate::GetParamValue(info.funcParams, code + "_InstallPath");
      WriteUpgradeLog("InstallPath: " + installFolder);
      if (installFolder.empty()) installFolder = client.path;
      const bool frame =
          platform::ini::ReadString(platform::known::CommonFile(platform::known::kInstallPathIni), code, "Frame",
                                    "0") == "1";
      // Starts only after all packages of the line passed the checks above, which also guarantees
      // a digest for each index. Two packages of ABC become the products ABC_0 and ABC_1.
      for (size_t n = 0; n < files.size(); ++n) {
        const std::string name = code + "_" + std::to_string(n);
        IInstallProduct product;
        if (installer.CreateProduct(name, files[n], installFolder, frame, nullptr, product) != 0)
          return FailEntry(state, entry, "failed:[TInstallManager.CreateProduct]" + installer.ErrorMsg());
        // In ASCII "!" comes before ".", so in ascending text order the key "!.ABC_0" of a frame
        // package precedes ".AAA_0" of any other.
        product->SetSortKey((frame ? "!." : ".") + name);
        product->SetExpectedMd5(digests[n]);
        if (installer.AddProduct(product) < 0)
          return FailEntry(state, entry, "failed:[TInstallManager.AddProduct]" + installer.ErrorMsg());
      }
    }

    // Read again because the loop may have closed lines at 4, which can leave nothing to install.
    const int status = client.queue.GetQueueStatus();
    WriteUpgradeLog(fmt::format("检查后注册环境[{}]的升级状态为[{}][{}]。", client.regId, status,
                                client.queue.GetQueueStatusText()));
    if (status == 2 || status == 3) {
      // Tested only after the preparation, so damaged or outdated packages are found and dropped
      // even for a client that is not installed automatically.
      if (!client.autoInstall) {
        WriteUpgradeLog("AutoInstall为Flase，无需安装。");
        return false;
      }
      if (!FEvents.OnStartInstall) return false;
      WriteUpgradeLog("开始 调用FOnStartInstall事件");
      const bool started = FEvents.OnStartInstall(state);
      WriteUpgradeLog(std::string("结束 调用FOnStartInstall事件：") + TrueFalseText(started));
      return started;
    }
    if (status == 4) {
      WriteUpgradeLog(fmt::format("failed:检查到注册环境[{}]状态为[{}], 非[{}, {}]，不能安装。", client.regId, 4, 2, 3));
      return false;
    }
    WriteUpgradeLog(fmt::format("检查到注册环境[{}]状态为[{}]，需要重新检查下载。", client.regId, status));
    return false;
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TQPEnvUpgradeScheduler.DoStartInstall]") + e.what());
    return false;
  }
}

// With a loop the calling thread waits until the main thread has run the task. That wait is what
// lets the notify methods capture their local record by reference.
void TQPEnvUpgradeScheduler::Deliver(const std::function<void()>& task) {
  if (FLoop != nullptr)
    FLoop->RunOnMainAndWait(task);
  else
    task();
}

// Tells the window first and then saves the status. The two have separate handlers, so a window
// that throws does not keep a finished download from being recorded.
void TQPEnvUpgradeScheduler::DoDownloadNotify(TQPEnvClientState& client, TSQInfo* sqInfo, uint8_t step,
                                              int32_t position, int32_t fileTotal, bool downloaded, int64_t totalSize,
                                              uint32_t tick, const std::string& message) {
  if (IUpgradeNotifyWindow* window = client.NotifyWindow()) {
    try {
      const TDownloadRec record{&client, sqInfo, step, position, fileTotal, downloaded, totalSize, tick, message};
      Deliver([window, &record] { window->DownloadNotify(record); });
    } catch (const std::exception& e) {
      WriteUpgradeLog(std::string("[SendMessage:UPM_DownloadNotify]") + e.what());
    }
  }
  try {
    // Taken only after the window was told, so this method does not wait for the main thread while
    // holding a lock it took itself.
    std::lock_guard lock(FLock);
    const std::string& regId = client.Client().regId;
    if (step == dsBegin) {
      WriteUpgradeLog(fmt::format("注册环境[{}]开始下载。", regId));
    } else if (step == dsEnd && downloaded && !client.DownloadManager().DownloadFailed()) {
      // Needs the end step, the downloaded flag and no failure together. The lines then stand at
      // 2, and the next pass of Work takes them to the install.
      SaveStatuses(client.Client(), 1, 2);
      WriteUpgradeLog(fmt::format("注册环境[{}]结束下载。", regId));
    } else if (step == dsError) {
      WriteUpgradeLog(fmt::format("注册环境[{}]下载出错。", regId));
      // The download manager sets its failure flag once this notice is
      // handled.
    }
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("下载中异常") + e.what());
  }
}

// For all codes but 5 the window hears first and the log and statuses follow. An exception from
// the window is logged and does not stop the bookkeeping.
void TQPEnvUpgradeScheduler::DoInstallNotify(TQPEnvClientState& client, int state, TInstallProduct* product,
                                             TInstallFile* fileStep) {
  // The end of a run is recorded before the window hears of it: the window
  // may end the service as it handles the notice.
  if (state == 5) HandleInstallNotice(client, state, product, fileStep);
  if (IUpgradeNotifyWindow* window = client.NotifyWindow()) {
    try {
      const TInstallRec record{&client, static_cast<uint8_t>(state), product, fileStep};
      Deliver([window, &record] { window->InstallNotify(record); });
    } catch (const std::exception& e) {
      WriteUpgradeLog(std::string("[SendMessage:UPM_InstallNotify]") + e.what());
    }
  }
  if (state != 5) HandleInstallNotice(client, state, product, fileStep);
}

// Closes a line in two saves: a line at 3 from 1.2 to 1.3 is saved at 4, then takes 1.3 as its
// current version and is saved at 0, ready for the next check. Notices 12 and 5 can both call
// this; the second call finds no line at 3 and changes nothing.
void TQPEnvUpgradeScheduler::RecordInstalledEntries(TQPEnvClientInfo& info) {
  for (size_t k = 0; k < info.queue.Count(); ++k) {
    TQPEnvUpgradeStatusInfo& entry = info.queue[k];
    if (entry.status != 3) continue;
    FRegistry.SaveUpgradeStatus(entry, 4);
    entry.curVer = entry.upgradeVer;
    FRegistry.SaveUpgradeStatus(entry, 0);
  }
}

// Keeps the log and the saved statuses in step with the installer. Only the codes 12 and 5 record
// new versions, and only when the run did not fail.
void TQPEnvUpgradeScheduler::HandleInstallNotice(TQPEnvClientState& client, int state, TInstallProduct* product,
                                                 TInstallFile* fileStep) {
  try {
    std::lock_guard lock(FLock);
    TQPEnvClientInfo& info = client.Client();
    const std::string productName = product != nullptr ? product->ProductName() : std::string();
    // A client is listed from the start of its rollback (6) until its next install starts (0), so
    // the notices that follow a rollback, 5 among them, still count as failed.
    const auto rolling = std::find(FRollingBack.begin(), FRollingBack.end(), &client);
    // A run that failed or was cancelled is rolled back; it records nothing.
    const bool failed = client.Installer().HadError() || rolling != FRollingBack.end();
    switch (state) {
      case 0:
        // The erase makes the iterator invalid; the code after the switch uses only failed, which
        // was worked out before.
        if (rolling != FRollingBack.end()) FRollingBack.erase(rolling);
        WriteUpgradeLog(fmt::format("注册环境[{}]开始安装... tickCount: {}", info.regId, TickCount()));
        break;
      case 1: WriteUpgradeLog(fmt::format("注册环境[{}]安装产品[{}]。tickCount: {}", info.regId, productName, TickCount())); break;
      case 2: WriteUpgradeLog(fmt::format("注册环境[{}]结束安装产品[{}]。tickCount: {}", info.regId, productName, TickCount())); break;
      case 6:
        if (rolling == FRollingBack.end()) FRollingBack.push_back(&client);
        WriteUpgradeLog(fmt::format("注册环境[{}]安装开始回滚。", info.regId));
        break;
      case 7: WriteUpgradeLog(fmt::format("注册环境[{}]开始回滚产品[{}]。", info.regId, productName)); break;
      case 8: WriteUpgradeLog(fmt::format("注册环境[{}]结束回滚产品[{}]。", info.regId, productName)); break;
      case 11: WriteUpgradeLog(fmt::format("注册环境[{}]结束回滚。", info.regId)); break;
      case 12:
        // Every product is in: the new versions are recorded before the
        // clean-up removes the backups a recovery would need.
        if (!failed) RecordInstalledEntries(info);
        WriteUpgradeLog(fmt::format("注册环境[{}]开始清理产品[{}]。", info.regId, productName));
        break;
      case 13: WriteUpgradeLog(fmt::format("注册环境[{}]结束安装。", info.regId)); break;
      default: break;
    }
    if (state == 5) {
      WriteUpgradeLog(fmt::format("升级结束。 tickcount: {}", TickCount()));
      // Lines that notice 12 did not record are recorded here. After a failure the lines keep
      // their status and the downloaded files stay.
      if (!failed) {
        RecordInstalledEntries(info);
        client.NotifyInstallEnd();
        if (FIsDeleteFile) {
          const std::string ini = TQPEnvDownloadManager::SQInfosIniPath(info.regId);
          // Without this test an empty path would still be turned into a folder to clear.
          if (!ini.empty()) {
            // The backups of an install still open elsewhere in the folder
            // (one a recovery could not finish) are the only old copies.
            const fs::path folder = qpupdate::LocalPath(ini).parent_path();
            WriteUpgradeLog(fmt::format("删除[{}]目录剩余的文件。", folder.string()));
            qpupdate::RemoveFolderKeepingOpenJournals(folder);
          }
        }
      }
      WriteUpgradeLog(fmt::format("注册环境[{}]安装结束，安装过程中是否出错：{}。", info.regId, failed ? "-1" : "0"));
    } else if (state == 14) {
      // Logs the most exact cause at hand: the text of the file step, then that of the product,
      // then a plain line, as for the calls that pass neither.
      if (fileStep != nullptr && !fileStep->ErrorMsg().empty())
        WriteUpgradeLog(fmt::format("注册环境[{}]的[{}]产品[{}]文件安装出现错误: {}", info.regId, productName,
                                    fileStep->SourceFile(), fileStep->ErrorMsg()));
      else if (product != nullptr && !product->ErrorMsg().empty())
        WriteUpgradeLog(fmt::format("注册环境[{}]的[{}]产品安装出现错误: {}", info.regId, productName, product->ErrorMsg()));
      else
        WriteUpgradeLog(fmt::format("注册环境[{}]安装出现错误。", info.regId));
    }
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TQPEnvUpgradeScheduler.DoInstallNotify]") + e.what());
  }
}

}  // namespace voreltabgup
