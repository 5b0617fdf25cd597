// Period kind 1: listed years, months and dates (period members `years`,
// `months`, `dates`; items are numbers or ranges "a..b"). What is not listed
// is drawn at random: a month (when only years are listed) and a date (when
// no dates are listed).
#pragma once

#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriodBase.h"

namespace voreltabgup {

// Bounds of what a calendar period can hold: listed and drawn years, months
// and dates, and the runs a kind 2 period draws in one period (no more than
// the days of a month). Values beyond them, in a period item or stored, are
// taken as missing.
inline constexpr int kMaxListedYear = 9999;
inline constexpr int kMaxListedMonth = 12;
inline constexpr int kMaxListedDate = 31;
inline constexpr int32_t kMaxExecCount = 31;

class TExecPeriod1 : public TExecPeriodBase {
 public:
  explicit TExecPeriod1(const std::string& taskId, int execType = 1) : TExecPeriodBase(execType, taskId) {}

  const std::vector<std::string>& Years() const { return years_; }
  const std::vector<std::string>& Months() const { return months_; }
  const std::vector<std::string>& Dates() const { return dates_; }
  const std::vector<int>& DrawnYears() const { return drawnYears_; }
  const std::vector<int>& DrawnMonths() const { return drawnMonths_; }
  const std::vector<int>& DrawnDates() const { return drawnDates_; }

 protected:
  bool DoParsePeriodFromJson(const std::string& json, std::string& error) override;
  bool DoArrivalExecYear() override;
  bool DoArrivalExecMonth() override;
  bool DoArrivalExecDate() override;
  void DoSavePersist(platform::IniFile& ini) override;
  void DoLoadPersist(const platform::IniFile& ini) override;
  virtual void DrawDates();
  virtual void DrawMonths();
  virtual void DrawYears() {}
  virtual std::string KeyPrefix() const { return "Period1_"; }

  std::vector<std::string> years_, months_, dates_;
  std::vector<int> drawnYears_, drawnMonths_, drawnDates_;
};

void RegisterExecPeriod1();

// Days of the month of `when`.
int DaysInMonthOf(platform::TDateTime when);

}  // namespace voreltabgup
