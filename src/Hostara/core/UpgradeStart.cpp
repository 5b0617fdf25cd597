#include "Hostara/core/UpgradeStart.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Hostara/core/FrameLog.h"
#include "Hostara/core/MachineTextUtils.h"
#include "Hostara/core/ParamList.h"
#include "Hostara/core/ValueText.h"
#include "Hostara/core/f_QPEnvAuthorInterface.h"
#include "Hostara/core/f_orlath.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace fs = std::filesystem;

namespace hostara {

namespace {

// Owns the QPGrant binding and the upgrade threads. Going away (at unload)
// it first waits for the threads, which use the binding.
class UpgradeRunner {
 public:
  ~UpgradeRunner() {
    Join();
    authorize_.reset();
  }

  TQPAuthorize& Authorize(const fs::path& programFolder) {
    std::lock_guard guard(lock_);
    if (!authorize_) authorize_ = std::make_unique<TQPAuthorize>(programFolder);
    return *authorize_;
  }

  void Start(std::unique_ptr<TAsyUpdate> update) {
    std::lock_guard guard(lock_);
    threads_.emplace_back([update = std::move(update)] { update->Execute(); });
  }

  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(lock_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }

 private:
  std::mutex lock_;
  std::unique_ptr<TQPAuthorize> authorize_;
  std::vector<std::thread> threads_;
};

UpgradeRunner& Runner() {
  // The log is made first so that it is still there while the runner waits
  // for its threads at exit or unload.
  LogFolder();
  static UpgradeRunner runner;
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

void TAsyUpdate::Execute() {
  try {
    WriteLogText("线程调用升级：sGlobalTitle=" + FsGlobalTitle + ", swjgdm=" + Fswjgdm +
                 ", sProductCode=" + FsProductCode + ", sversion=" + Fsversion);
    // The boot program runs on its own; nothing waits for it.
    const fs::path boot = TendrixBootPath();
    std::error_code error;
    if (fs::is_regular_file(boot, error)) platform::StartDetached({boot, {}, {}, {}}, error);

    const fs::path programFolder = programPath_.parent_path();
    TQPAuthorize& authorize = Runner().Authorize(programFolder);
    std::string params = "ShowUpdateUI=1;";
    authorize.Initialize(params);

    params = SetParamA("ShowUpdateUI=1;", "ProductName", FsGlobalTitle);
    authorize.RegBackgroundUpdate(WithSlash(programFolder), programPath_.filename().string(), params,
                                  (programFolder / platform::PlatformModuleName("Hostara.dll")).string());

    params = fmt::format("mainProductID={};SWJG_DM={};", FsProductCode, Fswjgdm);
    const int result = authorize.UpgradeOnline(FsProductCode, ProductList(FsProductCode, Fsversion), params, "");
    WriteLogText(result == 0 ? "线程升级调用成功!" : "线程升级调用失败!");
  } catch (...) {
    // An error outside the library's calls ends this run quietly.
  }
}

void StartUpdate() {
  const TOrlath& orlath = GetOrlath();
  const TControlParams& p = orlath.ControlParams;
  Runner().Start(std::make_unique<TAsyUpdate>(p.sGlobalTitle, GetTaxOfficeCode(p.AreaCode), p.ProductCode,
                                              p.version, orlath.Env().programPath));
}

void WaitForUpdates() { Runner().Join(); }

void FillUpdateRequestInfo(char** pNsrsbh, char** pProductInfo, char** pSwjgdm, char** /*pFuncParams*/) {
  TOrlath& orlath = GetOrlath();
  const TControlParams& p = orlath.ControlParams;
  if (p.ProductCode.empty() || p.version.empty()) {
    orlath.LoadFromMainFest();
    SetLogEnabled(true);
    WriteLogText("LoadFromMainFest End");
  } else {
    WriteLogText("LoadFromMainFest 跳过");
  }
  CopyToRef(pNsrsbh, p.ProductCode);
  const std::string productList = ProductList(p.ProductCode, p.version);
  WriteLogText(productList);
  CopyToRef(pProductInfo, productList);
  CopyToRef(pSwjgdm, GetTaxOfficeCode(p.AreaCode));
}

}  // namespace hostara
