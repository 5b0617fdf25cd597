/*
 * Drops program lines from the service configuration when their `updateTime` lies too far from the
 * server time. Removals are made on the loaded file and saved once at the end, so an unreadable
 * time discards the whole pass. One instance per process is kept behind a mutex.
 */
#include "QPUpdate/common/f_QPServiceConfig.h"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_QPEnvPublic.h"

namespace qpupdate {
namespace fs = std::filesystem;

namespace {
constexpr const char* kSection = "QPUpdateInfo";
constexpr double kDaysPerMonth = 30.4375;
constexpr int kMaxIdleMonths = 2;
}  // namespace

TServiceCfg::TServiceCfg(const fs::path& updateRoot, platform::TDateTime serverTime) : serverTime_(serverTime) {
  std::error_code ec;
  fs::create_directories(updateRoot, ec);
  WriteDebugLog("-->Path: TServiceCfg.Create: " + updateRoot.string());
  const fs::path file = updateRoot / kServiceCfgFileName;
  if (fs::is_regular_file(file, ec)) file_.emplace(file);
}

void TServiceCfg::RemoveStaleRegistrations() {
  if (!file_) return;
  try {
    for (const auto& [program, value] : file_->ReadSectionValues(kSection)) {
      const platform::TDateTime updated = ParseDateTime(GetParamValueTrimmed(value, "updateTime"));
      // Only whole months count, in either direction: 91 days / 30.4375 is 2.99, cut to 2, and the
      // line stays; 92 days give 3.02, so 3, and it goes.
      const auto months = static_cast<long long>(std::trunc(std::fabs(serverTime_ - updated) / kDaysPerMonth));
      if (months > kMaxIdleMonths) file_->DeleteKey(kSection, program);
    }
  } catch (...) {
    file_->Load();  // forget the removals of this pass: every line stays
    throw;
  }
  if (!file_->Save()) throw std::runtime_error(file_->LastError());
}

namespace {
std::mutex& ServiceCfgLock() {
  static std::mutex lock;
  return lock;
}
std::unique_ptr<TServiceCfg>& ServiceCfgInstance() {
  static std::unique_ptr<TServiceCfg> instance;
  return instance;
}
}  // namespace

void ReleaseServiceCfg() {
  // Declared before the guard, so the instance is destroyed after the mutex has been released.
  std::unique_ptr<TServiceCfg> released;
  std::lock_guard guard(ServiceCfgLock());
  released = std::move(ServiceCfgInstance());
}

TServiceCfg& GetServiceCfg(platform::TDateTime serverTime) {
  std::lock_guard guard(ServiceCfgLock());
  std::unique_ptr<TServiceCfg>& instance = ServiceCfgInstance();
  if (!instance) instance = std::make_unique<TServiceCfg>(fs::path(GetUpdateRootPath()), serverTime);
  return *instance;
}

}  // namespace qpupdate
