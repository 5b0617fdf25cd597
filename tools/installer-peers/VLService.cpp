// The service host library: InstallService defines the service
// VoreltaMaintSvc (automatic) through the platform's service manager, run by
// the QPIPCService program of the given root folder with "--maint";
// AddService records "<id>|<data>" lines in VLService.added beside itself.
// Built without DeleteService (VL_PEER_NO_DELETE) for the tests of an
// incomplete library.
#include <cstring>
#include <fstream>
#include <string>

#include "platform/Export.h"
#include "platform/Paths.h"
#include "platform/ServiceManager.h"

namespace {

std::filesystem::path Beside(const char* name) {
  return platform::ModuleDir(reinterpret_cast<const void*>(&Beside)) / name;
}

void Record(const char* file, const std::string& line) {
  std::ofstream out(Beside(file), std::ios::app);
  out << line << "\n";
}

}  // namespace

VL_EXPORT int InstallService(const char* rootFolder, const char* libraryPath, const char* options) {
  Record("VLService.installed", std::string(rootFolder) + "|" + libraryPath + "|" + options);
  platform::ServiceConfig config;
  config.name = "VoreltaMaintSvc";
  config.displayName = "Vorelta维护服务";
  config.description = "Vorelta维护服务";
  config.binaryPath = "\"" + std::string(rootFolder) + "QPIPCService\" --maint";
  config.startType = platform::ServiceStartType::Automatic;
  return static_cast<int>(platform::CreateService(config));
}

VL_EXPORT int UninstallService(const char* /*rootFolder*/) {
  return static_cast<int>(platform::DeleteService("VoreltaMaintSvc"));
}

VL_EXPORT int AddService(const char* serviceId, char* data) {
  // The caller's buffer is 1024 bytes and NUL-terminated.
  Record("VLService.added", std::string(serviceId) + "|" + std::string(data, ::strnlen(data, 1024)));
  return 0;
}

#ifndef VL_PEER_NO_DELETE
VL_EXPORT int DeleteService(const char* serviceId) {
  Record("VLService.deleted", serviceId);
  return 0;
}
#endif
