// Period kind 0: every N days (period member `date`).
#pragma once

#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriodBase.h"

namespace voreltabgup {

class TExecPeriod0 final : public TExecPeriodBase {
 public:
  explicit TExecPeriod0(const std::string& taskId) : TExecPeriodBase(0, taskId) {}
  int32_t DayInterval() const { return dayInterval_; }

 protected:
  bool DoParsePeriodFromJson(const std::string& json, std::string& error) override;
  bool DoArrivalExecDate() override;
  void DoSavePersist(platform::IniFile& ini) override;

 private:
  // Stays at 1, a daily run, until a parse succeeds. A parse that fails leaves the former value,
  // and one that succeeds stores only values above 0.
  int32_t dayInterval_ = 1;
};

void RegisterExecPeriod0();

}  // namespace voreltabgup
