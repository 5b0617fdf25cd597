/*
 * Binds the usage-tracking library at run time and passes texts to its two exports through
 * fixed-size buffers. The one instance, created under g_lock on first use, locates the library,
 * loads it and initialises it with the area code read from VLCommon.ini. A library or export that
 * cannot be bound leaves a null function pointer, which Initialize reports as -1 and
 * TrackCustomData as false.
 */
#include "VLNative/modules/f_QPEnvUpdate.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "VLNative/core/NativeHost.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/File.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/TextEdit.h"

namespace fs = std::filesystem;

namespace vlnative {
namespace {

constexpr const char* kLibraryName = "QPEnvUpdateSDK.dll";

// A file or folder that only we or root can have written.
bool OnlyOursOrRoots(const fs::path& path) { return platform::OnlyOwnerOrAdminMayChange(path); }

// The folder is checked as well, because write access to a folder is enough to swap a file inside
// it.
bool SafeToLoad(const fs::path& file) { return OnlyOursOrRoots(file) && OnlyOursOrRoots(file.parent_path()); }

// Copies `text` into a zero-filled buffer (cut to leave room for the NUL).
std::vector<char> Buffer(const std::string& text) {
  // The copy takes at most 10,239 of the 10,240 bytes, so the last one stays NUL: a text of 12,000
  // bytes loses its final 1,761.
  std::vector<char> buffer(kEnvUpdateBufferSize, '\0');
  std::memcpy(buffer.data(), text.data(), std::min(text.size(), kEnvUpdateBufferSize - 1));
  return buffer;
}

// The text a buffer holds: up to its NUL or its end.
std::string Read(const char* buffer) {
  if (buffer == nullptr) return {};
  return std::string(buffer, strnlen(buffer, kEnvUpdateBufferSize));
}

std::mutex g_lock;
std::unique_ptr<TQPEnvUpdate> g_instance;

}  // namespace

fs::path TQPEnvUpdate::LibraryPath() {
  const std::string file = platform::PlatformModuleName(kLibraryName);
  const fs::path common = platform::ResolveCaseInsensitive(platform::known::VoreltaRoot() / "EnvUpdate") / file;
  std::error_code ec;
  if (fs::is_regular_file(common, ec)) return common;
  return HostFolder() / file;
}

TQPEnvUpdate::TQPEnvUpdate() {
  Load(LibraryPath());
  if (Loaded()) {
    std::string params;
    Initialize(params);
  }
}

void TQPEnvUpdate::Load(const fs::path& path) {
  // The function pointers point into the loaded library, so they are cleared before it is dropped;
  // a failed load then leaves both null.
  initialize_ = nullptr;
  trackCustomData_ = nullptr;
  library_ = platform::Module();
  path_ = path;
  std::error_code ec;
  if (!path.is_absolute() || !fs::is_regular_file(path, ec) || !SafeToLoad(path)) return;
  library_ = platform::Module::Load(path);
  if (!library_) return;
  initialize_ = library_.Find<InitializeFn>("InitializeQPEnvUpdate");
  trackCustomData_ = library_.Find<TrackCustomDataFn>("TrackCustomData");
}

int TQPEnvUpdate::Initialize(std::string& params, const fs::path& newPath) {
  if (!newPath.empty()) Load(newPath);
  if (initialize_ == nullptr) return -1;
  const std::string area = EnvUpdateAreaCode();
  // "A=1" with area 1101 becomes "A=1;AreaCode=1101;", and an empty list becomes "AreaCode=1101;".
  params = params.empty() ? "AreaCode=" + area + ";" : params + ";AreaCode=" + area + ";";
  std::vector<char> buffer = Buffer(params);
  const int result = initialize_(buffer.data());
  params = Read(buffer.data());
  return result;
}

bool TQPEnvUpdate::TrackCustomData(const std::string& uid, const std::string& pid, const std::string& theme,
                                   const std::string& record) {
  if (trackCustomData_ == nullptr) return false;
  std::vector<char> buffer = Buffer(record);
  char* data = buffer.data();
  trackCustomData_(uid.c_str(), pid.c_str(), theme.c_str(), &data);
  // The answer is not used; a pointer the library put in place of ours is
  // its own and is left to it.
  return true;
}

std::string EnvUpdateAreaCode() {
  const fs::path file = platform::known::CommonFile(platform::known::kVLCommonIni);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return "0000";
  const std::string office = platform::Trim(platform::ini::ReadString(file, "QYXX", "SWJGDM", ""));
  // substr(1, 4) skips the first character: "132058" gives "3205", whereas "13205" is too short
  // and the Areacode key decides.
  if (office.size() >= 6) return office.substr(1, 4);
  const std::string area = platform::Trim(platform::ini::ReadString(file, "Common", "Areacode", ""));
  return area.empty() ? "0000" : area;
}

TQPEnvUpdate& QPEnvUpdate() {
  std::lock_guard guard(g_lock);
  if (!g_instance) g_instance = std::make_unique<TQPEnvUpdate>();
  return *g_instance;
}

void ReleaseQPEnvUpdate() {
  // The lock covers only the pointer, not calls made through a reference from QPEnvUpdate(), so
  // those must have ended before this runs.
  std::lock_guard guard(g_lock);
  g_instance.reset();
}

}  // namespace vlnative
