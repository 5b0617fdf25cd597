// Period kind 3: runs once; Period3_HasExecute keeps it from running again
// after a restart.
#pragma once

#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriodBase.h"

namespace voreltabgup {

// Each arrival hook tests the one flag, so after the run no check passes by itself. The
// immediate-run command is tested before the hooks and can still start the task.
class TExecPeriod3 final : public TExecPeriodBase {
 public:
  explicit TExecPeriod3(const std::string& taskId) : TExecPeriodBase(3, taskId) {}
  bool HasExecute() const { return hasExecute_; }

 protected:
  // The base class has already read the time windows, and this kind needs no period member.
  bool DoParsePeriodFromJson(const std::string&, std::string&) override { return true; }
  bool DoArrivalExecYear() override { return !hasExecute_; }
  bool DoArrivalExecMonth() override { return !hasExecute_; }
  bool DoArrivalExecDate() override;
  bool DoArrivalExecTime() override;
  void DoOnArrival() override;
  void DoSavePersist(platform::IniFile& ini) override;
  void DoLoadPersist(const platform::IniFile& ini) override;

 private:
  bool hasExecute_ = false;
};

void RegisterExecPeriod3();

}  // namespace voreltabgup
