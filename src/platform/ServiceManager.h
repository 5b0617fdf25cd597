// A stand-in for the Windows service control manager.
//
// The database is the local-machine registry (Registry.h), as on Windows:
// each service is the key `SYSTEM\CurrentControlSet\Services\<name>` with
// the values `DisplayName`, `ImagePath` (program path and arguments, one
// command line), `Start` (2 automatic, 3 on demand, 4 disabled), `Type` and
// `Description`; a running service adds `ProcessId` and `ProcessPath`.
//
// A service is a plain program. Starting it runs the program detached (its
// folder as working folder) and records its pid; it counts as running while
// that pid still runs that program, so a program that ended or crashed reads
// as stopped and a recycled pid is never taken for it. Stopping asks the
// program to end (SIGTERM), waits, then ends it (SIGKILL); meanwhile the
// service reads as stop pending. Starting and stopping are serialised
// between processes by a lock beside the database.
//
// ImagePath is split like a Windows command line (double quotes group, no
// shell). A program path written for Windows (`C:\...`, backslashes) maps
// through FromWindowsPath, and a program name `X.exe` to `X`.
//
// Creating, deleting and reconfiguring services needs elevation: running as
// root, or the setting VORELTA_SERVICE_ADMIN=1 in the environment (for tests
// and development machines). Starting, stopping and queries do not.
//
// Every operation answers a Windows error code (WinError.h): 0 on success.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.h"

namespace platform {

enum class ServiceStartType : uint32_t { Automatic = 2, OnDemand = 3, Disabled = 4 };

// The state numbers are those of Windows.
enum class ServiceState : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string binaryPath;  // program path with arguments
  ServiceStartType startType = ServiceStartType::OnDemand;
  std::string description;
};

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  ProcessId pid = 0;  // while running or stop pending
};

// True when this process may create, delete and reconfigure services.
bool ServiceAdminGranted();

// 0; 5 without elevation; 123 for an empty name or one with '\' or '/';
// 87 for an empty program; 1073 when the service exists.
uint32_t CreateService(const ServiceConfig& config);
// 0; 5 without elevation; 1060 when it does not exist. A running program is
// left running (Windows deletes such a service once it stops; here it is
// gone at once).
uint32_t DeleteService(std::string_view name);
// Changes what is given. 0; 5 without elevation; 1060; 87 for an empty program.
uint32_t ChangeServiceConfig(std::string_view name, std::optional<ServiceStartType> startType,
                             std::optional<std::string> binaryPath, std::optional<std::string> displayName);
uint32_t ChangeServiceDescription(std::string_view name, std::string_view description);

// 0 or 1060.
uint32_t QueryServiceConfig(std::string_view name, ServiceConfig& config);
uint32_t QueryServiceStatus(std::string_view name, ServiceStatus& status);
// The program path (as in ImagePath, without arguments) of a service; 0 or 1060.
uint32_t QueryServiceProgram(std::string_view name, std::string& program);

// 0; 1060; 1058 disabled; 1056 already running; 2 when the program is
// missing or cannot be started.
uint32_t StartService(std::string_view name);
// 0 once the program has ended; 1060; 1062 when it is not running; 1053
// when it survived both requests to end.
uint32_t StopService(std::string_view name, std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

// Names of all services, in name order.
std::vector<std::string> EnumServices();

// A command line split into its words as the system splits one for a
// program's arguments (used for a service's binary path, the parameters of
// a started program and of an installer, and an application's command
// line):
//   - blanks and tabs outside double quotes separate words; a run of them
//     counts once; "" makes an empty word;
//   - a double quote starts or ends a quoted part and is removed; inside
//     quotes, "" is one literal quote and the part goes on;
//   - 2n backslashes before a double quote give n backslashes, and the
//     quote then starts or ends a quoted part; 2n+1 give n backslashes and a
//     literal quote;
//   - every other backslash is literal ("\\server\share" stays as it is).
// So `a "x\"y" \\server\share "" end` gives a, x"y, \\server\share, an empty
// word and end. The inverse for a list of arguments is the quoting of
// voreltabgup::QuoteArguments (src/QPUpdate/Voreltabgup/f_ProcessMgr.h).
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

}  // namespace platform
