/*
 * Queries, starts, stops and creates services through the platform's service manager, and builds
 * the installer's three set-up steps on that. Each step first tests for its file in the update
 * folder or for the service itself, and creates only what is missing. Results come back as a bool
 * or a state number, with failures of the steps written to the daemon log. Stopping polls the
 * state until a pending stop has ended or a bound is reached.
 */
#include "Installer/common/Services.h"

#include <fstream>
#include <thread>

#include "Installer/common/DaemonLog.h"
#include "Installer/common/InstallerUtils.h"
#include "Installer/common/OutsideLibraries.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/WinError.h"

namespace installer {

namespace fs = std::filesystem;
using namespace platform::winerror;

namespace {

// Counts separately from the `grace` given to StopService; with a look every 250 ms it allows
// about 120 looks.
constexpr auto kStopPendingBound = std::chrono::seconds(30);
constexpr auto kStopPoll = std::chrono::milliseconds(250);

// The machine's store exists but cannot be read.
bool StoreUnreadable() {
  const fs::path hive = platform::RegistryHivePath(platform::RegHive::LocalMachine);
  std::error_code ec;
  // A store that does not exist is not unreadable, so the query goes on and gives its own answer.
  if (!fs::exists(hive, ec)) return false;
  std::ifstream in(hive, std::ios::binary);
  return !in;
}

std::string ProgramPath(std::string_view program) {
  return platform::PlatformModuleName(program);
}

}  // namespace

int QueryServiceState(std::string_view name) {
  // Tested first, so that 11 wins over whatever the query itself would report.
  if (StoreUnreadable()) return 11;
  platform::ServiceStatus status;
  const uint32_t error = platform::QueryServiceStatus(name, status);
  if (error == ERROR_SERVICE_DOES_NOT_EXIST) return 12;
  if (error != ERROR_SUCCESS) return 13;
  return static_cast<int>(status.state);
}

bool IsServiceRunning(std::string_view name) {
  return QueryServiceState(name) == static_cast<int>(platform::ServiceState::Running);
}

bool ServiceExists(std::string_view name) {
  platform::ServiceConfig config;
  // Any failed query counts as absent, not only a missing service.
  return platform::QueryServiceConfig(name, config) == ERROR_SUCCESS;
}

bool StartNamedService(std::string_view name) {
  EnableDebugPrivilege();
  const uint32_t error = platform::StartService(name);
  return error == ERROR_SUCCESS || error == ERROR_SERVICE_ALREADY_RUNNING;
}

bool StopNamedService(std::string_view name, std::chrono::milliseconds grace) {
  // When the stop call fails, the answer is false even for a service that is already stopped;
  // StopServies avoids this by testing for running first.
  if (platform::StopService(name, grace) != ERROR_SUCCESS) {
    // Another process may be stopping it: its stop counts when it ends.
    if (QueryServiceState(name) != static_cast<int>(platform::ServiceState::StopPending)) return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopPendingBound;
  int state = QueryServiceState(name);
  while (state == static_cast<int>(platform::ServiceState::StopPending)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      DaemonLog().LogFmt("StopNamedService [{}] still stop pending after {} s.", name, kStopPendingBound.count());
      return false;
    }
    std::this_thread::sleep_for(kStopPoll);
    if (platform::IsMainThread()) platform::ProcessMainThreadQueue();  // the program's work goes on meanwhile
    state = QueryServiceState(name);
  }
  // Codes 11 to 13 also end the loop and give false, since only a confirmed stop counts.
  return state == static_cast<int>(platform::ServiceState::Stopped);
}

bool CreateNamedService(std::string_view name, std::string_view program, std::string_view displayName,
                        platform::ServiceStartType startType, std::string_view description) {
  if (program.empty()) return false;
  EnableDebugPrivilege();
  platform::ServiceConfig config;
  config.name = std::string(name);
  config.displayName = std::string(displayName);
  // The quotes keep a path with blanks together as one program name.
  config.binaryPath = "\"" + ProgramPath(program) + "\"";
  config.startType = startType;
  if (platform::CreateService(config) != ERROR_SUCCESS) return false;
  // The outcome of this call is not looked at: the service counts as created even without its
  // description.
  platform::ChangeServiceDescription(name, description);
  return true;
}

bool EnsureService(std::string_view name, std::string_view program, platform::ServiceStartType startType,
                   std::string_view displayName, std::string_view description) {
  bool ok = true;
  if (ServiceExists(name)) {
    // Program and start type of the existing service are not compared with the arguments; an
    // on-demand request leaves it untouched.
    if (startType == platform::ServiceStartType::Automatic && !IsServiceRunning(name)) ok = StartNamedService(name);
  } else {
    ok = CreateNamedService(name, program, displayName, startType, description);
    if (ok && startType == platform::ServiceStartType::Automatic) ok = StartNamedService(name);
  }
  if (!ok) DaemonLog().LogFmt("InstallQpEnvUpdate Fail [SvrName:{},Path:{},Err:{}]", name, ProgramPath(program), "");
  return ok;
}

bool StopServies(std::string_view name) {
  DaemonLog().LogFmt("StopServies [{}].", name);
  if (QueryServiceState(name) != static_cast<int>(platform::ServiceState::Running)) return true;
  DaemonLog().LogFmt("  StopServies [{}] stop begin.", name);
  const bool ok = StopNamedService(name);
  DaemonLog().LogFmt("  StopServies [{}] stop end.", name);
  if (!ok) DaemonLog().LogFmt("StopServies [{}] Fail.", name);
  return ok;
}

bool InstallQpEnvUpdate() {
  const std::string folder = UpdateFolder();
  bool ok = true;
  const fs::path program = PlatformFile(folder, kQPServiceProgram);
  std::error_code ec;
  // A missing program is no failure: `ok` stays true and the library's step still follows.
  if (fs::exists(program, ec)) {
    ok = EnsureService(kQPUpdateService, program.string(), platform::ServiceStartType::Automatic,
                       kQPUpdateServiceDisplay, kQPUpdateServiceDisplay);
  } else {
    DaemonLog().LogFmt("InstallQpEnvUpdate No Need [{}]", program.string());
  }
  const fs::path library = PlatformFile(folder, kVLServiceLibrary);
  if (fs::exists(library, ec)) {
    InstallVLService();  // its outcome does not decide the step
  } else {
    DaemonLog().LogFmt("InstallQpEnvUpdate No Need [{}]", library.string());
  }
  return ok;
}

bool InstallVLService() {
  bool ok = false;
  // The library is bound only when the service is missing, as VLSvcAPIHelper() creates its binding
  // on first use.
  if (ServiceExists(kMaintService)) {
    ok = IsServiceRunning(kMaintService) || StartNamedService(kMaintService);
  } else {
    TVLSvcAPIHelper& helper = VLSvcAPIHelper();
    // True from InstallService means only that the call raised nothing, so the start that follows
    // is what shows whether the service is there.
    if (helper.InstallService(UpdateFolder(), helper.LibraryPath().string(), "")) ok = StartNamedService(kMaintService);
  }
  if (!ok) DaemonLog().LogFmt("InstallVLService Fail [SvrName:{}]", kMaintService);
  return ok;
}

bool InstallQPIPCService() {
  const fs::path program = PlatformFile(UpdateFolder(), kQPIPCServiceProgram);
  std::error_code ec;
  if (!fs::exists(program, ec)) {
    DaemonLog().LogFmt("InstallQPIPCService No Need [{}]", program.string());
    return true;
  }
  // On demand, so EnsureService creates the service but does not start it.
  return EnsureService(kQPIPCService, program.string(), platform::ServiceStartType::OnDemand, kQPIPCServiceDisplay,
                       kQPIPCServiceDisplay);
}

}  // namespace installer
