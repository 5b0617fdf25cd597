// Period kind 4: days of the month from a tax-levy calendar, each day with a
// number of runs and its window set (period member `taxLevy`).
#pragma once

#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriodBase.h"

namespace voreltabgup {

class TExecPeriod4 final : public TExecPeriodBase {
 public:
  explicit TExecPeriod4(const std::string& taskId) : TExecPeriodBase(4, taskId) {}

  struct DayEntry {
    int day;
    int freq;
    intf::IntfPtr<ITimePeriod> set;
  };
  const std::vector<DayEntry>& Days() const { return days_; }
  bool RandExec() const { return randExec_; }

 protected:
  intf::IntfPtr<ITimePeriod> GetTimePeriod() override;
  bool DoParsePeriodFromJson(const std::string& json, std::string& error) override;
  bool DoArrivalExecDate() override;
  void DoSavePersist(platform::IniFile& ini) override;
  void DoLoadPersist(const platform::IniFile& ini) override;

 private:
  const DayEntry* Today() const;

  std::vector<DayEntry> days_;
  bool randExec_ = true;
};

void RegisterExecPeriod4();

}  // namespace voreltabgup
