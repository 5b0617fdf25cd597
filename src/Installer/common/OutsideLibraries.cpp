/*
 * Binds three outside libraries at run time and wraps their C-style functions in helper classes. A
 * helper's constructor loads its library and looks up the functions; its methods convert texts,
 * fill fixed-size buffers and turn a missing function or an exception into a return value. The
 * accessors at the end create each helper on first use from the update folder and keep it in one
 * shared, locked state. The release functions destroy the helpers, so a reference obtained earlier
 * must not be used after them.
 */
#include "Installer/common/OutsideLibraries.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "Installer/common/DaemonLog.h"
#include "Installer/common/InstallerUtils.h"
#include "platform/TextConv.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

// `lock` guards the three pointers, not the calls made through the helpers they own.
struct Bindings {
  std::mutex lock;
  std::unique_ptr<TVLSvcAPIHelper> service;
  std::unique_ptr<TVLAppRepoAPIHelper> repository;
  std::unique_ptr<TVLbgupKeeperHelper> keeper;
};

Bindings& State() {
  static Bindings bindings;
  return bindings;
}

template <typename T>
T& Get(std::unique_ptr<T>& slot) {
  std::lock_guard guard(State().lock);
  // A helper whose library failed to load is kept as well, so loading is not tried again until the
  // slot is released. The constructor runs under the lock and must not call one of the accessors,
  // since std::mutex cannot be locked twice by one thread.
  if (!slot) slot = std::make_unique<T>(UpdateFolder());
  return *slot;
}

platform::Module LoadFrom(const fs::path& folder, const char* windowsName) {
  platform::Module module = platform::Module::Load(PlatformFile(folder, windowsName));
  if (!module) DaemonLog().LogFmt("Load {} Fail: {}", windowsName, module.error());
  return module;
}

}  // namespace

bool CopyToBuffer(std::string_view text, char* buffer, size_t units) {
  if (units == 0) return false;
  // One unit is reserved for the terminator: with `units` 4, "abc" fits, while "abcd" leaves an
  // empty buffer and false. Text is never cut short, and an embedded NUL is refused because a
  // reader would stop there.
  if (text.size() >= units || text.find('\0') != std::string_view::npos) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

bool CopyToBuffer(std::u16string_view text, char16_t* buffer, size_t units) {
  if (units == 0) return false;
  if (text.size() >= units || text.find(u'\0') != std::u16string_view::npos) {
    buffer[0] = u'\0';
    return false;
  }
  // `units` counts UTF-16 units, not bytes, and a character beyond U+FFFF takes two of them.
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
  return true;
}

std::string ReadBuffer(const char* buffer, size_t units) {
  // The search stops at `units`, so a buffer filled to the end without a terminator is returned
  // whole and nothing beyond it is read.
  const char* end = std::find(buffer, buffer + units, '\0');
  return std::string(buffer, end);
}

std::string ReadBuffer(const char16_t* buffer, size_t units) {
  const char16_t* end = std::find(buffer, buffer + units, u'\0');
  return platform::Utf16ToUtf8(std::u16string_view(buffer, static_cast<size_t>(end - buffer)));
}

// ---- VLService ----------------------------------------------------------------------

TVLSvcAPIHelper::TVLSvcAPIHelper(const fs::path& folder)
    : module_(LoadFrom(folder, "VLService.dll")), libraryPath_(PlatformFile(folder, "VLService.dll")) {
  if (!module_) return;
  // The chain stops at the first function not found, so the methods test `usable_` rather than
  // single pointers. UninstallService and DeleteService are required too, although the methods
  // below do not call them.
  usable_ = (installService_ = module_.Find<VLInstallServiceFn>("InstallService")) != nullptr &&
            (uninstallService_ = module_.Find<VLUninstallServiceFn>("UninstallService")) != nullptr &&
            (addService_ = module_.Find<VLAddServiceFn>("AddService")) != nullptr &&
            (deleteService_ = module_.Find<VLDeleteServiceFn>("DeleteService")) != nullptr;
  if (!usable_) DaemonLog().LogFmt("VLService.dll unusable: {}", module_.error());
}

bool TVLSvcAPIHelper::InstallService(const std::string& rootFolder, const std::string& libraryPath,
                                     const std::string& options) {
  if (!usable_) return false;
  try {
    // True afterwards says only that the call returned without an exception.
    installService_(rootFolder.c_str(), libraryPath.c_str(), options.c_str());
    return true;
  } catch (...) {
    DaemonLog().Log("InstallService raised an exception.");
    return false;
  }
}

int TVLSvcAPIHelper::AddService(const std::string& serviceId, const std::string& program, const std::string& plan,
                                const std::string& version) {
  // 0 stands for a library that is not usable, -1 for a refused text or an exception; any other
  // outcome is the library's own result.
  if (!usable_) return 0;
  const std::string text = "SvcBin=" + program + ";EventPlan=" + plan + ";SvcVer=" + version + ";";
  // The library gets a writable, zero-filled buffer of fixed size instead of the string's own
  // memory.
  std::vector<char> buffer(kAddServiceBufferSize, '\0');
  if (!CopyToBuffer(text, buffer.data(), buffer.size())) {
    DaemonLog().LogFmt("AddService [{}] refused: {} bytes do not fit {}.", serviceId, text.size(),
                       kAddServiceBufferSize);
    return -1;
  }
  try {
    return addService_(serviceId.c_str(), buffer.data());
  } catch (...) {
    DaemonLog().Log("AddService raised an exception.");
    return -1;
  }
}

// ---- VLAppRepo ------------------------------------------------------------------------

TVLAppRepoAPIHelper::TVLAppRepoAPIHelper(const fs::path& folder) : module_(LoadFrom(folder, "VLAppRepo.dll")) {
  if (!module_) return;
  // There is no common `usable_` flag here: each method tests its own pointer, so a library
  // lacking one function can still serve the other.
  installAppToRepo_ = module_.Find<VLInstallAppToRepoFn>("InstallAppToRepo");
  updateAppRepo_ = module_.FindSymbol("UpdateAppRepo");
  deleteAppRepo_ = module_.FindSymbol("DeleteAppRepo");
  queryAppRepo_ = module_.Find<VLQueryAppRepoFn>("QueryAppRepo");
  getAppRepoPIDList_ = module_.FindSymbol("GetAppRepoPIDList");
  setAppRepoExt_ = module_.FindSymbol("SetAppRepoExt");
  getAppRepoExt_ = module_.FindSymbol("GetAppRepoExt");
  getAppRepoExtA_ = module_.FindSymbol("GetAppRepoExtA");
  getAppRepoExtCount_ = module_.FindSymbol("GetAppRepoExtCount");
  deleteAppRepoExt_ = module_.FindSymbol("DeleteAppRepoExt");
}

int TVLAppRepoAPIHelper::QueryAppRepo(const std::string& pid, std::string& version, std::string& text600,
                                      std::string& text1024) {
  // Cleared before anything can fail, so that no earlier values remain on an early return. `pid`
  // must therefore not be the same string as one of the outputs.
  version.clear();
  text600.clear();
  text1024.clear();
  if (queryAppRepo_ == nullptr) return -1;
  // The call passes no sizes, so these constants have to cover what the library writes. The zero
  // fill makes a buffer it leaves untouched read as "".
  std::vector<char16_t> v(kRepoVersionUnits, u'\0'), a(kRepoText600Units, u'\0'), b(kRepoTextUnits, u'\0');
  try {
    const std::u16string id = platform::Utf8ToUtf16(pid);
    const int result = queryAppRepo_(id.c_str(), v.data(), a.data(), b.data());
    // The texts are taken over whatever `result` says; the caller has to check it.
    version = ReadBuffer(v.data(), v.size());
    text600 = ReadBuffer(a.data(), a.size());
    text1024 = ReadBuffer(b.data(), b.size());
    return result;
  } catch (...) {
    DaemonLog().Log("QueryAppRepo raised an exception.");
    return -1;
  }
}

int TVLAppRepoAPIHelper::InstallAppToRepo(const std::string& pid, const std::string& version,
                                          const std::string& installFolder, const std::string& repositoryText) {
  if (installAppToRepo_ == nullptr) return -1;
  std::vector<char16_t> text(kRepoTextUnits, u'\0');
  // The limit applies after the conversion to UTF-16, and a text that is too long is refused
  // before the library is called.
  if (!CopyToBuffer(platform::Utf8ToUtf16(repositoryText), text.data(), text.size())) {
    DaemonLog().LogFmt("InstallAppToRepo [{}] refused: the repository text does not fit {} characters.", pid,
                       kRepoTextUnits);
    return -1;
  }
  try {
    // Named variables keep the converted texts alive until the call has returned.
    const std::u16string id = platform::Utf8ToUtf16(pid), ver = platform::Utf8ToUtf16(version),
                         folder = platform::Utf8ToUtf16(installFolder);
    return installAppToRepo_(id.c_str(), ver.c_str(), folder.c_str(), text.data());
  } catch (...) {
    DaemonLog().Log("InstallAppToRepo raised an exception.");
    return -1;
  }
}

// ---- VLbgupKeeper -------------------------------------------------------------------------

TVLbgupKeeperHelper::TVLbgupKeeperHelper(const fs::path& folder) : module_(LoadFrom(folder, "VLbgupKeeper.dll")) {
  if (!module_) return;
  usable_ = (register_ = module_.Find<VLRegisterVoreltabgupIntfFn>("RegisterVoreltabgupIntf")) != nullptr &&
            (unregister_ = module_.Find<VLUnregisterVoreltabgupIntfFn>("UnregisterVoreltabgupIntf")) != nullptr;
}

// False covers a missing library, an exception and the library's own refusal alike; an exception
// is not logged here.
bool TVLbgupKeeperHelper::RegisterVoreltabgupIntf(const std::string& exePath, const std::string& productId) {
  if (!usable_) return false;
  try {
    return register_(exePath.c_str(), productId.c_str());
  } catch (...) {
    return false;
  }
}

bool TVLbgupKeeperHelper::UnregisterVoreltabgupIntf(const std::string& exePath) {
  if (!usable_) return false;
  try {
    return unregister_(exePath.c_str());
  } catch (...) {
    return false;
  }
}

TVLSvcAPIHelper& VLSvcAPIHelper() { return Get(State().service); }
TVLAppRepoAPIHelper& VLAppRepoAPIHelper() { return Get(State().repository); }
TVLbgupKeeperHelper& VLbgupKeeperHelper() { return Get(State().keeper); }

void ReleaseVLAppRepoAPIHelper() {
  std::lock_guard guard(State().lock);
  // The next VLAppRepoAPIHelper() builds a new helper and so loads the library again; the other
  // two stay as they are.
  State().repository.reset();
}

void ReleaseOutsideLibraries() {
  std::lock_guard guard(State().lock);
  State().service.reset();
  State().repository.reset();
  State().keeper.reset();
}

}  // namespace installer
