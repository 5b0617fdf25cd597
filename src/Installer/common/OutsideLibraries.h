// Bindings of the three outside libraries that lie in the update folder:
// the service host library VLService.dll, the application repository
// VLAppRepo.dll and the watched-program registry VLbgupKeeper.dll (here
// libVLService.so, libVLAppRepo.so, libVLbgupKeeper.so).
//
// The libraries' exports, C linkage; ANSI texts are UTF-8, "wide" texts
// UTF-16 (char16_t). Buffers the installer hands in are NUL-terminated and
// of the fixed sizes below; a library writes at most that many units,
// and the installer reads an answer only within its buffer.
#pragma once

#include "base/intf/QPGrantIntf.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Module.h"

extern "C" {
// VLService
using VLInstallServiceFn = int(const char* rootFolder, const char* libraryPath, const char* options);
using VLUninstallServiceFn = int(const char* rootFolder);
using VLAddServiceFn = int(const char* serviceId, char* data);  // data: kAddServiceBufferSize bytes
using VLDeleteServiceFn = int(const char* serviceId);
// VLAppRepo
using VLInstallAppToRepoFn = int(const char16_t* pid, const char16_t* version, const char16_t* installFolder,
                                 char16_t* repositoryText);  // kRepoTextUnits
using VLQueryAppRepoFn = int(const char16_t* pid, char16_t* version, char16_t* text600, char16_t* text1024);
// VLbgupKeeper
using VLRegisterVoreltabgupIntfFn = intf::RegisterVoreltabgupIntfFn;
using VLUnregisterVoreltabgupIntfFn = intf::UnregisterVoreltabgupIntfFn;
}

namespace installer {

inline constexpr size_t kAddServiceBufferSize = 1024;  // bytes, NUL included
inline constexpr size_t kRepoVersionUnits = 255;        // UTF-16 units, NUL included
inline constexpr size_t kRepoText600Units = 600;
inline constexpr size_t kRepoTextUnits = 1024;

// VLService.dll: usable when all four exports were found (the look-up stops
// at the first one missing).
class TVLSvcAPIHelper {
 public:
  explicit TVLSvcAPIHelper(const std::filesystem::path& folder);
  bool Usable() const { return usable_; }
  const std::filesystem::path& LibraryPath() const { return libraryPath_; }
  // True when the binding is usable and the call raised nothing.
  bool InstallService(const std::string& rootFolder, const std::string& libraryPath, const std::string& options);
  // Hands "SvcBin=<program>;EventPlan=<plan>;SvcVer=<version>;" to the
  // library. 0 when the binding is unusable; -1 when the text does not fit
  // its buffer (logged) or the call raised; else the library's answer.
  int AddService(const std::string& serviceId, const std::string& program, const std::string& plan,
                 const std::string& version);

 private:
  platform::Module module_;
  std::filesystem::path libraryPath_;
  bool usable_ = false;
  VLInstallServiceFn* installService_ = nullptr;
  VLUninstallServiceFn* uninstallService_ = nullptr;
  VLAddServiceFn* addService_ = nullptr;
  VLDeleteServiceFn* deleteService_ = nullptr;
};

// VLAppRepo.dll: usable when it loaded; each export is optional, and one
// that is missing is never called (its call answers -1).
class TVLAppRepoAPIHelper {
 public:
  explicit TVLAppRepoAPIHelper(const std::filesystem::path& folder);
  bool Loaded() const { return module_.loaded(); }
  // 0 with the version when the product is registered; -1 when the library
  // or export is missing, or the call raised; else the library's answer.
  int QueryAppRepo(const std::string& pid, std::string& version, std::string& text600, std::string& text1024);
  // -1 when the library or export is missing, a text does not fit its
  // buffer (logged) or the call raised; else the library's answer.
  int InstallAppToRepo(const std::string& pid, const std::string& version, const std::string& installFolder,
                       const std::string& repositoryText);

 private:
  platform::Module module_;
  VLInstallAppToRepoFn* installAppToRepo_ = nullptr;
  void* updateAppRepo_ = nullptr;
  void* deleteAppRepo_ = nullptr;
  VLQueryAppRepoFn* queryAppRepo_ = nullptr;
  void* getAppRepoPIDList_ = nullptr;
  void* setAppRepoExt_ = nullptr;
  void* getAppRepoExt_ = nullptr;
  void* getAppRepoExtA_ = nullptr;
  void* getAppRepoExtCount_ = nullptr;
  void* deleteAppRepoExt_ = nullptr;
};

// VLbgupKeeper.dll: usable when both exports were found.
class TVLbgupKeeperHelper {
 public:
  explicit TVLbgupKeeperHelper(const std::filesystem::path& folder);
  bool Usable() const { return usable_; }
  // False when unusable or the call raised; else the library's answer.
  bool RegisterVoreltabgupIntf(const std::string& exePath, const std::string& productId);
  bool UnregisterVoreltabgupIntf(const std::string& exePath);

 private:
  platform::Module module_;
  bool usable_ = false;
  VLRegisterVoreltabgupIntfFn* register_ = nullptr;
  VLUnregisterVoreltabgupIntfFn* unregister_ = nullptr;
};

// The process's bindings over the update folder, created on first use.
TVLSvcAPIHelper& VLSvcAPIHelper();
TVLAppRepoAPIHelper& VLAppRepoAPIHelper();
TVLbgupKeeperHelper& VLbgupKeeperHelper();
// Frees the repository binding (after files of the update folder were
// replaced); the next use loads it again.
void ReleaseVLAppRepoAPIHelper();
// Frees all three (program end, between test cases).
void ReleaseOutsideLibraries();

// Copies `text` into a buffer of `units` (NUL included); false, leaving an
// empty text, when it does not fit. Never cuts inside a character.
bool CopyToBuffer(std::string_view text, char* buffer, size_t units);
bool CopyToBuffer(std::u16string_view text, char16_t* buffer, size_t units);
// The text in a buffer, up to its NUL or its end.
std::string ReadBuffer(const char* buffer, size_t units);
std::string ReadBuffer(const char16_t* buffer, size_t units);

}  // namespace installer
