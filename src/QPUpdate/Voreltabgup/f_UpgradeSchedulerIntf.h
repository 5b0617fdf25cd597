// The upgrade scheduler as the background-upgrade task drives it: one
// process-wide object that runs an upgrade round over the registered
// clients. The service sets its scheduler (TQPEnvUpgradeScheduler) at
// start; without one the task's run fails.
#pragma once

#include <string>

namespace qpupdate {
class TQPEnvClientInfo;
}

namespace voreltabgup {

class IUpgradeScheduler {
 public:
  virtual ~IUpgradeScheduler() = default;
  // Prepares a round; `taskText` is the task's root folder. False with
  // ResultText set when it cannot.
  virtual bool Initialize(const std::string& taskText) = 0;
  // One round over `filter` (nullptr = every registered client).
  virtual bool Work(qpupdate::TQPEnvClientInfo* filter, bool check) = 0;
  virtual std::string ResultText() const = 0;
  // Whether a client's download folder goes after a successful installation.
  virtual void SetIsDeleteFile(bool value) = 0;
  virtual bool IsDeleteFile() const = 0;
};

// The scheduler of this process; std::logic_error when none is set.
IUpgradeScheduler& GetUpgradeScheduler();
// Sets the scheduler (nullptr: none). The caller keeps ownership.
void SetUpgradeScheduler(IUpgradeScheduler* scheduler);

}  // namespace voreltabgup
