/*
 * Decides whether a task that runs every N days is due. Parsing takes N from the JSON `period`
 * object, the date check compares it with the full days since the last run, and saving writes it
 * to the INI section. In parsing and in the date check an exception is logged and turned into
 * false.
 */
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod0.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "QPUpdate/Voreltabgup/f_QPEnvTaskMgrImpl.h"
#include "QPUpdate/common/UpgradeLog.h"

namespace voreltabgup {

bool TExecPeriod0::DoParsePeriodFromJson(const std::string& json, std::string& error) {
  try {
    const nlohmann::json data = nlohmann::json::parse(json);
    const auto period = data.find("period");
    if (period == data.end() || !period->is_object()) {
      error = fmt::format("未找到周期类型为[{}]的周期信息。", GetExecType());
      return false;
    }
    const int32_t days = period->at("date").get<int32_t>();
    if (days <= 0) {
      error = "日期执行间隔不能小于等于0。";
      return false;
    }
    dayInterval_ = days;
    SetExecLevel(0);
    return true;
  } catch (const std::exception& e) {
    error = std::string("[TExecPeriod0.DoParsePeriodFromJson]") + e.what();
    qpupdate::WriteUpgradeLog(error);
    return false;
  }
}

bool TExecPeriod0::DoArrivalExecDate() {
  try {
    ApplyClockBackRule();
    if (dayInterval_ == 0 || NeverExecuted()) return true;
    // Whole days between now and the last run.
    const double days = std::floor(PeriodEnvironment().now() - LastExecTime() + 1e-9);
    // Times count in days, so with an interval of 2 and a last run at 10.75, the time 12.5 gives
    // 1.75, floored to 1: not due. At 12.75 it is due; the added 1e-9 keeps rounding from turning
    // 2 into 1.
    return days >= dayInterval_;
  } catch (const std::exception& e) {
    qpupdate::WriteUpgradeLog(std::string("[TExecPeriod0.DoArrivalExecDate]") + e.what());
    return false;
  }
}

void TExecPeriod0::DoSavePersist(platform::IniFile& ini) { ini.WriteInteger(Section(), "Period0_Date", dayInterval_); }

void RegisterExecPeriod0() {
  RegisterExecPeriodKind(0, [](const std::string& id) { return intf::IntfPtr<IExecPeriod>(new TExecPeriod0(id)); });
}

}  // namespace voreltabgup
