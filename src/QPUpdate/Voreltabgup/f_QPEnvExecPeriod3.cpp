/*
 * Runs a task once and remembers it in one flag that closes the date and time checks after the
 * run.
 */
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod3.h"

#include "QPUpdate/Voreltabgup/f_QPEnvTaskMgrImpl.h"
#include "platform/TextConv.h"

namespace voreltabgup {

bool TExecPeriod3::DoArrivalExecDate() {
  CurrentTimePeriod()->SetExecTimeCount(1);
  return !hasExecute_;
}

bool TExecPeriod3::DoArrivalExecTime() {
  // With run-once-on-active set, the time windows are not asked.
  if (GetRunOnceOnActive()) return !hasExecute_;
  return CurrentTimePeriod()->IsArrival(GetDetectInterval()) && !hasExecute_;
}

void TExecPeriod3::DoOnArrival() {
  TExecPeriodBase::DoOnArrival();
  // The base call catches what the task throws, so the flag is set after a failed run too; the
  // tick then saves it.
  hasExecute_ = true;
}

void TExecPeriod3::DoSavePersist(platform::IniFile& ini) {
  ini.WriteString(Section(), "Period3_HasExecute", hasExecute_ ? "True" : "False");
}

void TExecPeriod3::DoLoadPersist(const platform::IniFile& ini) {
  if (!SectionHasKeys(ini)) return;
  const std::string value = ini.ReadString(Section(), "Period3_HasExecute", "False");
  hasExecute_ = platform::SameText(value, "True") || value == "1" || value == "-1";
}

void RegisterExecPeriod3() {
  RegisterExecPeriodKind(3, [](const std::string& id) { return intf::IntfPtr<IExecPeriod>(new TExecPeriod3(id)); });
}

}  // namespace voreltabgup
