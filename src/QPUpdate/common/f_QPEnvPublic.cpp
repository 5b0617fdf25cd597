#include "QPUpdate/common/f_QPEnvPublic.h"

#include <mutex>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/TextEdit.h"

namespace qpupdate {
namespace fs = std::filesystem;

namespace {


bool IsFolder(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

struct RootState {
  std::mutex lock;
  UpdateRootSources sources = PlatformUpdateRootSources();
  bool computed = false;
  std::string root;
};

RootState& State() {
  static RootState* const state = new RootState;
  return *state;
}

}  // namespace

UpdateRootSources PlatformUpdateRootSources() {
  UpdateRootSources s;
  // The program of the service without its arguments and quotes: a quoted
  // command line names the same program as an unquoted one.
  s.serviceProgramPath = [](const std::string& serviceName) {
    std::string program;
    return platform::QueryServiceProgram(serviceName, program) == 0 ? program : std::string();
  };
  s.userAppPath = [](const std::string& productKey, const std::string& valueName) {
    const auto key = platform::RegistryKey::Open(platform::RegHive::CurrentUser, "Software\\Vorelta\\" + productKey);
    if (!key) return std::string();
    return key->ReadString(valueName).value_or(std::string());
  };
  return s;
}

fs::path LocalPath(std::string_view stored) {
  if (stored.empty()) return {};
  // A native absolute path, possibly with a Windows-style tail such as a
  // macro expansion "<folder>\\Prog": separators become "/".
  if (stored.front() == '/') return fs::path(platform::ToSlashes(stored));
  return platform::FromWindowsPath(stored);
}

std::string ComputeUpdateRootPath(const UpdateRootSources& sources, const fs::path& moduleDir) {
  fs::path candidate;
  // 1. The service's program folder. A path stored in quotes is taken as it
  //    stands and so names no existing folder.
  if (sources.serviceProgramPath) {
    const std::string program = sources.serviceProgramPath(kUpdateServiceName);
    if (!program.empty()) candidate = LocalPath(program).parent_path();
  }
  // 2. The user's product key.
  if (!IsFolder(candidate) && sources.userAppPath) candidate = LocalPath(sources.userAppPath(kProductKey, "AppPath"));
  // 3. installpath.ini, read only when it exists.
  if (!IsFolder(candidate)) {
    const fs::path ini = platform::known::CommonFile(platform::known::kInstallPathIni);
    std::error_code ec;
    if (fs::is_regular_file(ini, ec)) candidate = LocalPath(platform::ini::ReadString(ini, kProductKey, "Apppath", ""));
  }
  // 4. The machine-wide folder.
  if (!IsFolder(candidate))
    candidate = platform::ResolveCaseInsensitive(platform::known::VoreltaRoot() / platform::known::kQPEnvUpdateDir);
  // 5. The module's folder.
  if (!IsFolder(candidate)) candidate = moduleDir;
  return IncludeTrailingSlash(platform::Trim(candidate.string()));
}

void SetUpdateRootSources(UpdateRootSources sources) {
  RootState& s = State();
  std::lock_guard guard(s.lock);
  s.sources = std::move(sources);
  s.computed = false;
}

std::string GetUpdateRootPath() {
  RootState& s = State();
  std::lock_guard guard(s.lock);
  if (!s.computed) {
    s.root = ComputeUpdateRootPath(s.sources, GetModuleDir());
    s.computed = true;
  }
  return s.root;
}

}  // namespace qpupdate
