// The program's export NewEnvUpdateTask, and the registration of its update
// tasks and period kinds when the program starts. Compiled into the program itself (a static
// library's unused object would never be linked in).
#include <exception>
#include <string>

#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod0.h"
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod1.h"
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod2.h"
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod3.h"
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod4.h"
#include "QPUpdate/Voreltabgup/f_QPEnvTaskBase.h"
#include "QPUpdate/Voreltabgup/f_QPEnvUpdateTask.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "platform/Export.h"

namespace {

struct BuiltInTasks {
  BuiltInTasks() {
    try {
      voreltabgup::RegisterBuiltInUpdateTasks();
      voreltabgup::RegisterExecPeriod0();
      voreltabgup::RegisterExecPeriod1();
      voreltabgup::RegisterExecPeriod2();
      voreltabgup::RegisterExecPeriod3();
      voreltabgup::RegisterExecPeriod4();
    } catch (const std::exception& e) {
      qpupdate::WriteUpgradeLog(e.what());
    }
  }
  ~BuiltInTasks() {
    try {
      voreltabgup::UnregisterBuiltInUpdateTasks();
    } catch (...) {
    }
  }
};

const BuiltInTasks builtInTasks;

}  // namespace

// Creates the update task registered as `taskName`. No exception leaves the
// program: on an error *task stays null and the error text is logged.
VL_EXPORT void NewEnvUpdateTask(voreltabgup::IEnvUpdateTask** task, const char* taskName) {
  if (task == nullptr) return;
  *task = nullptr;
  try {
    intf::IntfPtr<voreltabgup::IEnvUpdateTask> created =
        voreltabgup::CreateEnvUpdateTask(taskName != nullptr ? taskName : "");
    created->AddRef();  // the caller's reference
    *task = created.get();
  } catch (const std::exception& e) {
    qpupdate::WriteUpgradeLog(e.what());
  } catch (...) {
    qpupdate::WriteUpgradeLog("[NewEnvUpdateTask]unknown error");
  }
}
