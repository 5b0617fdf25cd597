// The update service's main sequence: one instance per program folder, the
// start-up hand-shake with the client that started it, the clean-up of old
// temporary files, the first run of the update task, and the end.
//
// Start-up, in this order: the command window exists; the single-instance
// mutex named after the program folder (with a trailing "/") is taken and
// held for life, a second instance in the folder giving way silently; the
// client's PROCESSID is registered; the area code is read, kept for the task
// and handed to the tracking binding; the built-in task description is read;
// the event SIGNAL_VORELTABGUPSTARTED, which the waiting client created, is
// set (never created here); the area code goes to the tracking binding once
// more; old temporary files are removed; the task runs once unless
// DONTSTARTTASK is "1". The program's loop then runs until the service is
// asked to end (not at all when the start-up run already asked for it), and
// the process ends with status 255 without clean-up.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QPUpdate/Voreltabgup/ServiceInterfaces.h"
#include "QPUpdate/Voreltabgup/f_ProcessMgr.h"
#include "QPUpdate/Voreltabgup/f_QPMessageMgr.h"
#include "QPUpdate/Voreltabgup/f_ServiceExit.h"
#include "QPUpdate/Voreltabgup/f_UpdateForm.h"
#include "platform/DateTime.h"
#include "platform/NamedMutex.h"

namespace voreltabgup {

inline constexpr const char* kStartedEventName = "SIGNAL_VORELTABGUPSTARTED";
inline constexpr const char* kBackgroundTaskId = "{EB68B55F-F219-4698-BCA3-F7672AAC8DC1}";
inline constexpr int kExitSelfTerminated = 255;

// The built-in description of the background-upgrade task.
std::string BuiltInTaskJson();

// The single-instance name of a program folder: the folder with a trailing "/".
std::string InstanceMutexName(const std::filesystem::path& programDir);

// The parameter text of a command line (program, arguments): the arguments
// joined by blanks, or the program when there are none.
std::string CommandLineParams(const std::vector<std::string>& commandLine);
// The whole command line as one text, program first.
std::string WholeCommandLine(const std::vector<std::string>& commandLine);

// What the clean-up removed.
struct TCleanupResult {
  std::vector<std::filesystem::path> requestFiles;
  std::filesystem::path monthFolder;  // empty when none
};
// Removes at most 10 request files and one month folder older than the
// month before `now` (plain arithmetic on yyyymm numbers).
TCleanupResult RemoveOldTempFiles(platform::TDateTime now);

class TQPEnvUpgradeScheduler;
class TUpdateCheck;

// The parts of the service; each may be replaced before Start.
struct TServiceParts {
  std::unique_ptr<ITimedTask> task;  // required: the service does not start without it
  // Without one, the service's upgrade window is the update flow
  // (TfrmUpdate) drawing on `updateView`, plugged into the upgrade
  // scheduler of the process.
  std::unique_ptr<IUpgradeWindow> upgradeWindow;
  // What the update flow draws on (default: a view that only records).
  std::unique_ptr<IUpdateView> updateView;
  std::unique_ptr<IDialogService> dialogs;
  // Hands the area code to the usage-tracking binding.
  std::function<void(const std::string&)> sendAreaCode;
  // The application's handler of errors that escape a command.
  std::function<void(const std::exception&)> onError;
  std::function<void()> onForeInstall;
};

class TVoreltabgupService {
 public:
  TVoreltabgupService(IServiceLoop& loop, TServiceParts parts);
  ~TVoreltabgupService();

  // Runs the start-up sequence. False when another instance serves the
  // folder: the caller ends with status 0.
  bool Start(const std::vector<std::string>& commandLine);

  // After the loop: logs and ends the process with status 255 at once.
  [[noreturn]] void Terminate();

  TQPMessageMgr& MessageMgr() { return *messageMgr_; }
  // The update flow and its scheduler; null when a window was handed in.
  TfrmUpdate* UpdateFlow() { return flow_; }
  TQPEnvUpgradeScheduler* Scheduler() { return scheduler_.get(); }
  TServiceExit& ServiceExit() { return exit_; }
  ITimedTask& Task() { return *parts_.task; }

 private:
  IServiceLoop& loop_;
  TServiceParts parts_;
  TServiceExit exit_;
  std::unique_ptr<TQPMessageMgr> messageMgr_;
  TfrmUpdate* flow_ = nullptr;  // owned as parts_.upgradeWindow
  std::unique_ptr<TUpdateCheck> check_;
  std::unique_ptr<TQPEnvUpgradeScheduler> scheduler_;
  std::unique_ptr<platform::NamedMutex> instance_;
};

}  // namespace voreltabgup
