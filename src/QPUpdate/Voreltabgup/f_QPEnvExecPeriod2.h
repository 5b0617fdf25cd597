// Period kind 2: kind 1's lists with a number of runs per period
// (`execCount`) drawn at random or evenly spread (`randExec`).
#pragma once

#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod1.h"

namespace voreltabgup {

class TExecPeriod2 final : public TExecPeriod1 {
 public:
  explicit TExecPeriod2(const std::string& taskId) : TExecPeriod1(taskId, 2) {}
  int32_t ExecCount() const { return execCount_; }
  bool RandExec() const { return randExec_; }

 protected:
  bool DoParsePeriodFromJson(const std::string& json, std::string& error) override;
  bool DoArrivalExecYear() override;
  bool DoArrivalExecMonth() override;
  bool DoArrivalExecDate() override;
  void DoSavePersist(platform::IniFile& ini) override;
  void DoLoadPersist(const platform::IniFile& ini) override;
  void DrawDates() override;
  void DrawMonths() override;
  void DrawYears() override;
  std::string KeyPrefix() const override { return "Period2_"; }

 private:
  enum class Field { Dates, Months, Years };
  void Draw(Field field, std::vector<int>& drawn);

  int32_t execCount_ = -1;
  bool randExec_ = true;
};

void RegisterExecPeriod2();

}  // namespace voreltabgup
