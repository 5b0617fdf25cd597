#include "Hostara/core/UpgradeStart.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "Hostara/core/FrameLog.h"
#include "Hostara/core/MachineTextUtils.h"
#include "Hostara/core/ParamList.h"
#include "Hostara/core/ValueText.h"
#include "Hostara/core/f_QPEnvAuthorInterface.h"
#include "Hostara/core/f_orlath.h"
#include "platform/KnownPaths.h"
#include "platform/Module.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace fs = std::filesystem;

namespace hostara {

namespace {

// Owns the QPGrant bindings and the upgrade threads. The exit guard (made
// right after it) waits a bounded time for the threads when the library is
// unloaded or the process ends, and frees the runner only when none was left
// running: such a thread still uses it when its call returns.
//
// The runner's lock is never held while a library is loaded or unloaded, nor
// during a call into one: the exit guard takes it while the loader is busy
// unloading this library, so a thread loading QPGrant under the lock would
// wait for the loader while the loader waits for the lock.
class UpgradeRunner {
 public:
  // One binding per program folder; a process has one host program, test
  // programs start hosts in several folders. The library is loaded outside
  // the lock and published under it; a binding another thread published
  // first wins.
  TQPAuthorize& Authorize(const fs::path& programFolder) {
    {
      std::lock_guard guard(lock_);
      const auto found = bindings_.find(programFolder);
      if (found != bindings_.end() && found->second) return *found->second;
    }
    auto loaded = std::make_unique<TQPAuthorize>(programFolder);
    TQPAuthorize* binding = nullptr;
    {
      std::lock_guard guard(lock_);
      std::unique_ptr<TQPAuthorize>& slot = bindings_[programFolder];
      if (!slot) slot = std::move(loaded);
      binding = slot.get();
    }
    return *binding;  // an unused `loaded` is unloaded here, outside the lock
  }

  // The binding is made on the caller's thread, before the run starts: a
  // run never loads the library, so a host unloading this library right
  // after starting one finds no run waiting for the loader.
  void Start(std::unique_ptr<TAsyUpdate> update) {
    Authorize(update->ProgramFolder());
    // A host may unload this library while a run still waits in the upgrade
    // library: from the first run on, the library stays mapped until the
    // process ends, so that the run returns into code that is still there.
    // Its exit then waits the bounded time for the runs.
    static const bool kept = platform::Module::KeepLoaded(platform::ModulePath(&kept));
    (void)kept;
    std::lock_guard guard(lock_);
    auto done = std::make_shared<bool>(false);
    update->SetStopSignal(stop_);
    threads_.push_back({std::thread([this, done, update = std::move(update)] {
                          update->Execute();
                          {
                            std::lock_guard finished(lock_);
                            *done = true;
                          }
                          changed_.notify_all();
                        }),
                        done});
  }

  // Waits for the threads started so far, at most `bound`. Threads still
  // running then are left behind (detached) and, with `stop`, told to skip
  // their remaining steps; the bindings stay loaded, since those threads
  // may be inside the library. Returns their number.
  size_t Join(std::chrono::milliseconds bound, bool stop) {
    std::unique_lock guard(lock_);
    std::vector<Thread> threads;
    threads.swap(threads_);
    // The runs waited for share one signal; runs started later get another.
    const std::shared_ptr<std::atomic<bool>> signal = stop_;
    stop_ = std::make_shared<std::atomic<bool>>(false);
    const auto allDone = [&] {
      for (const Thread& t : threads)
        if (!*t.done) return false;
      return true;
    };
    if (bound == std::chrono::milliseconds::max()) {
      changed_.wait(guard, allDone);
    } else {
      changed_.wait_for(guard, bound, allDone);
    }
    size_t left = 0;
    for (Thread& t : threads) {
      if (*t.done) continue;
      t.thread.detach();
      ++left;
    }
    if (stop && left > 0) *signal = true;
    leftBehind_ += left;
    std::vector<std::unique_ptr<TQPAuthorize>> unload;
    if (stop && IdleLocked()) {
      for (auto& [folder, binding] : bindings_) unload.push_back(std::move(binding));
      bindings_.clear();
    }
    guard.unlock();
    for (Thread& t : threads)
      if (t.thread.joinable()) t.thread.join();
    unload.clear();
    return left;
  }

  // No thread left behind and none running.
  bool Idle() {
    std::lock_guard guard(lock_);
    return IdleLocked();
  }

 private:
  bool IdleLocked() const { return leftBehind_ == 0 && threads_.empty(); }

  struct Thread {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by lock_
  };
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<fs::path, std::unique_ptr<TQPAuthorize>> bindings_;
  std::vector<Thread> threads_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  size_t leftBehind_ = 0;
};

// At unload or exit: stop the runs and wait a bounded time for them.
struct RunnerExitGuard {
  explicit RunnerExitGuard(UpgradeRunner& runner) : runner_(runner) {}
  ~RunnerExitGuard() {
    runner_.Join(kUpdateStopLimit, true);
    if (runner_.Idle()) {
      delete &runner_;
    } else {
      KeepLogForLeftThreads();
    }
  }
  UpgradeRunner& runner_;
};

UpgradeRunner& Runner() {
  // The log is made first so that it is still there while the runner waits
  // for its threads at exit or unload. So is the crypto library's exit
  // clean-up (registered by its first full initialisation; a base-only one
  // registers none): the runs use the library through the upgrade library,
  // and a clean-up that ran before the wait would free the per-thread state
  // of a run still going, which its thread then frees again at its end.
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  LogFolder();
  static UpgradeRunner& runner = *new UpgradeRunner;
  static RunnerExitGuard guard(runner);
  return runner;
}

void CopyToRef(char** ref, const std::string& text) {
  if (ref != nullptr) CopyToBuffer(text, *ref, TQPAuthorize::kParamBufferSize);
}

}  // namespace

std::string GetTaxOfficeCode(const std::string& areaCode) {
  return ("1" + areaCode + std::string(30, '0')).substr(0, 11);
}

std::string ProductList(const std::string& productCode, const std::string& version) {
  return productCode + "=V" + version;
}

fs::path TendrixBootPath() {
  return platform::known::VoreltaRoot() / platform::known::kCommonFilesDir / "Tendrix" /
         platform::PlatformModuleName("TendrixBoot.exe");
}

TAsyUpdate::TAsyUpdate(std::string title, std::string swjgdm, std::string productCode, std::string version,
                       fs::path programPath)
    : FsGlobalTitle(std::move(title)),
      Fswjgdm(std::move(swjgdm)),
      FsProductCode(std::move(productCode)),
      Fsversion(std::move(version)),
      programPath_(std::move(programPath)) {}

void TAsyUpdate::SetStopSignal(std::shared_ptr<const std::atomic<bool>> stop) { stop_ = std::move(stop); }

bool TAsyUpdate::Stopping() const {
  if (!stop_ || !*stop_) return false;
  WriteLogText("线程升级已停止");
  return true;
}

void TAsyUpdate::Execute() {
  try {
    WriteLogText("线程调用升级：sGlobalTitle=" + FsGlobalTitle + ", swjgdm=" + Fswjgdm +
                 ", sProductCode=" + FsProductCode + ", sversion=" + Fsversion);
    // The boot program runs on its own; nothing waits for it.
    const fs::path boot = TendrixBootPath();
    std::error_code error;
    if (fs::is_regular_file(boot, error)) platform::StartDetached({boot, {}, {}, {}}, error);

    const fs::path programFolder = programPath_.parent_path();
    if (Stopping()) return;
    TQPAuthorize& authorize = Runner().Authorize(programFolder);
    std::string params = "ShowUpdateUI=1;";
    authorize.Initialize(params);
    if (Stopping()) return;

    params = SetParamA("ShowUpdateUI=1;", "ProductName", FsGlobalTitle);
    authorize.RegBackgroundUpdate(WithSlash(programFolder), programPath_.filename().string(), params,
                                  (programFolder / platform::PlatformModuleName("Hostara.dll")).string());
    if (Stopping()) return;

    params = fmt::format("mainProductID={};SWJG_DM={};", FsProductCode, Fswjgdm);
    const int result = authorize.UpgradeOnline(FsProductCode, ProductList(FsProductCode, Fsversion), params, "");
    if (Stopping()) return;
    WriteLogText(result == 0 ? "线程升级调用成功!" : "线程升级调用失败!");
  } catch (...) {
    // An error outside the library's calls ends this run quietly.
  }
}

void StartUpdate() {
  const TOrlath& orlath = GetOrlath();
  std::shared_lock settings(orlath.SettingsLock());
  const TControlParams& p = orlath.ControlParams;
  Runner().Start(std::make_unique<TAsyUpdate>(p.sGlobalTitle, GetTaxOfficeCode(p.AreaCode), p.ProductCode,
                                              p.version, orlath.Env().programPath));
}

void WaitForUpdates() { Runner().Join(std::chrono::milliseconds::max(), false); }

size_t StopUpdates(std::chrono::milliseconds bound) { return Runner().Join(bound, true); }

bool FillUpdateRequestInfo(char** pNsrsbh, char** pProductInfo, char** pSwjgdm, char** pFuncParams) {
  TOrlath& orlath = GetOrlath();
  std::string productCode, productList, taxOfficeCode;
  {
    // Loading the manifest rewrites the settings other threads read.
    std::unique_lock settings(orlath.SettingsLock());
    const TControlParams& p = orlath.ControlParams;
    if (p.ProductCode.empty() || p.version.empty()) {
      std::string error;
      const bool loaded = orlath.TryLoadFromMainFest(error);
      SetLogEnabled(true);
      if (!loaded) {
        WriteLogText(std::string(kManifestError) + error);
        CopyToRef(pNsrsbh, "");
        CopyToRef(pProductInfo, "");
        CopyToRef(pSwjgdm, "");
        if (pFuncParams != nullptr && *pFuncParams != nullptr) {
          const std::string list(*pFuncParams, strnlen(*pFuncParams, TQPAuthorize::kParamBufferSize));
          CopyToRef(pFuncParams, SetParamA(SetParamA(list, "ErrorCode", "-1"), "ErrorMsg", kManifestError));
        }
        return false;
      }
      WriteLogText("LoadFromMainFest End");
    } else {
      WriteLogText("LoadFromMainFest 跳过");
    }
    productCode = p.ProductCode;
    productList = ProductList(p.ProductCode, p.version);
    taxOfficeCode = GetTaxOfficeCode(p.AreaCode);
  }
  CopyToRef(pNsrsbh, productCode);
  WriteLogText(productList);
  CopyToRef(pProductInfo, productList);
  CopyToRef(pSwjgdm, taxOfficeCode);
  return true;
}

}  // namespace hostara
