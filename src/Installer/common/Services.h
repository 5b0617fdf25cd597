// The installer's services over the platform's service manager: state
// queries, start, stop, creation, and the three services the installer
// makes sure of (QPUpdateService, VoreltaMaintSvc, ServiceQPIPC), all with
// their files in the update folder.
//
// A service here runs as the user that starts it (there is no system
// account); creating one needs elevation (ServiceAdminGranted).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/ServiceManager.h"

namespace installer {

inline constexpr const char* kQPUpdateService = "QPUpdateService";
inline constexpr const char* kQPUpdateServiceDisplay = "Vorelta软件升级服务";
inline constexpr const char* kQPServiceProgram = "QPService.exe";
inline constexpr const char* kQPIPCService = "ServiceQPIPC";
inline constexpr const char* kQPIPCServiceDisplay = "Vorelta进程间通信服务";
inline constexpr const char* kQPIPCServiceProgram = "QPIPCService.exe";
inline constexpr const char* kMaintService = "VoreltaMaintSvc";
inline constexpr const char* kVLServiceLibrary = "VLService.dll";

// States 1-7 of the service; 11 when the machine's service store cannot be
// read, 12 when there is no such service, 13 when the query fails.
int QueryServiceState(std::string_view name);
bool IsServiceRunning(std::string_view name);
bool ServiceExists(std::string_view name);
// Starts it; "already running" counts as success.
bool StartNamedService(std::string_view name);
// Asks it to stop (a program that does not end within `grace` is ended),
// then waits while another stop keeps it stop pending, at most 30 s; true
// when the state read last is stopped.
bool StopNamedService(std::string_view name, std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
// Creates an own-process service of `program` (a platform name or an
// ".exe" name); false for an empty program or when it cannot be created.
// The description goes into the service's Description value.
bool CreateNamedService(std::string_view name, std::string_view program, std::string_view displayName,
                        platform::ServiceStartType startType, std::string_view description);
// An existing service is left as it is, except that an automatic one that
// does not run is started; a missing one is created and, when automatic,
// started. Failures are logged.
bool EnsureService(std::string_view name, std::string_view program, platform::ServiceStartType startType,
                   std::string_view displayName, std::string_view description);
// Stops the service when it runs; one that does not run counts as stopped.
bool StopServies(std::string_view name);

// The installer's steps.
bool InstallQpEnvUpdate();
bool InstallVLService();
bool InstallQPIPCService();

}  // namespace installer
