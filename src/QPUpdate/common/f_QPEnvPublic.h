// The update root: the folder the update service, its configuration files
// and the watched-program list live in. The upgrade library and the update
// service must agree on it; the installer installs into it.
//
// The first candidate that names an existing folder wins:
//   1. the folder of the program of the service "QPUpdateService";
//   2. the value `AppPath` under the product key of the current user's store
//      (product 07380100010000);
//   3. `Apppath` in section 07380100010000 of <drive>/Vorelta/common/installpath.ini;
//   4. <drive>/Vorelta/QPEnvUpdate/;
//   5. the module's own folder (not tested for existence).
// The result is trimmed and ends with "/".
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace qpupdate {

inline constexpr const char* kUpdateServiceName = "QPUpdateService";
inline constexpr const char* kProductKey = "07380100010000";

// The two sources that belong to the system's service manager and user
// settings store. Each answers the stored text or "" when there is none
// (no service, no access, no key). An empty function counts as "none".
struct UpdateRootSources {
  // Program path of the service `kUpdateServiceName` as its configuration
  // stores it (the caller passes the name).
  std::function<std::string(const std::string& serviceName)> serviceProgramPath;
  // Value `valueName` under the current user's key "Software\Vorelta\<product>".
  std::function<std::string(const std::string& productKey, const std::string& valueName)> userAppPath;
};

// Runs the chain with the given sources; `moduleDir` is the last resort.
std::string ComputeUpdateRootPath(const UpdateRootSources& sources, const std::filesystem::path& moduleDir);

// The sources on the platform's service manager and registry.
UpdateRootSources PlatformUpdateRootSources();

// Replaces the sources the process uses (PlatformUpdateRootSources by
// default); the next GetUpdateRootPath computes the root again.
void SetUpdateRootSources(UpdateRootSources sources);

// The update root of this process: computed on the first call (after the
// sources are set) and kept for the process's life.
std::string GetUpdateRootPath();

// A stored path text as a path of this machine: a native absolute path
// stays as it is, a Windows path ("C:\...", "\Vorelta\...") is mapped onto
// the drive root.
std::filesystem::path LocalPath(std::string_view stored);

}  // namespace qpupdate
