// The background-upgrade task: the update task the timed task runs for every
// upgrade round. Initialize loads the client registry QPUpdate.ini of the
// program folder and prepares the upgrade scheduler, Work runs the scheduler
// for one registered client (parameter CLIENTREGID) or for all of them, and
// Finalize drops the loaded registry so the next round reads it afresh.
#pragma once

#include <filesystem>

#include "QPUpdate/Voreltabgup/f_QPEnvTaskBase.h"

namespace voreltabgup {

inline constexpr const char* kQPEnvUpdateTaskId = "{EB68B55F-F219-4698-BCA3-F7672AAC8DC1}";

class TQPEnvUpdateTask final : public TEnvTaskBase {
 public:
  TQPEnvUpdateTask() = default;

 protected:
  int32_t DoInitialize(void* appHandle, std::string& paramText) override;
  void DoFinalize() override;
  int32_t DoWork(const std::string& data) override;
};

// The folder of QPUpdate.ini and of the program's settings file
// (<program name>.ini, section [common], key IsDeleteFile): the program's
// folder unless set (an empty path puts it back).
std::filesystem::path UpdateTaskFolder();
void SetUpdateTaskFolder(std::filesystem::path folder);
std::filesystem::path UpdateTaskSettingsFile();

// Registers TQPEnvUpdateTask under its task id (done when the program starts).
void RegisterBuiltInUpdateTasks();
void UnregisterBuiltInUpdateTasks();

}  // namespace voreltabgup
