/*
 * Binds the exports of an optional tracking library by name and passes parameter texts through
 * fixed-size buffers that the library may rewrite. A binding object tries to load its library on
 * construction, and again at initialisation while none is loaded. Calls go out only through export
 * pointers that were found; a missing one gives a default result. The free functions at the end
 * share one binding behind a lock and can add gather data to a report's parameter list before
 * sending it.
 */
#include "QPUpdate/common/f_QPEnvUpdate.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "platform/Paths.h"

namespace qpupdate {

namespace fs = std::filesystem;

namespace {

// The export names, in binding order.
constexpr const char* kExportNames[] = {
    "InitializeQPEnvUpdate", "FinalizaQPEnvUpdate", "TrackAppStart",     "TrackAppEnd",        "TrackPageStart",
    "TrackPageEnd",          "TrackEvent",          "ReportAppState",    "TrackCustomData",    "setTrackDebugMode",
    "SendTaskData",          "SetGatherSwitchOn",   "SetGatherSwitchOff", "SetProxy",          "PlugInInstall",
    "Install",               "RepairInstall",       "UnInstall",         "isFinished"};

// A zeroed buffer holding `text` cut to fit with its NUL.
std::unique_ptr<char[]> MakeBuffer(std::string_view text) {
  auto buffer = std::make_unique<char[]>(kTrackBufferSize);
  std::memset(buffer.get(), 0, kTrackBufferSize);
  std::memcpy(buffer.get(), text.data(), std::min(text.size(), kTrackBufferSize - 1));
  return buffer;
}

// The text the library left: up to its NUL, the last byte counting as one.
std::string ReadBuffer(char* buffer) {
  // The string constructor scans for a NUL, so this byte stops it inside the buffer even when the
  // library filled all 10,240 bytes; the text is then 10,239 bytes long.
  buffer[kTrackBufferSize - 1] = '\0';
  return std::string(buffer);
}

}  // namespace

TQPEnvUpdate::TQPEnvUpdate(fs::path libraryPath) : path_(std::move(libraryPath)) { Load(); }

TQPEnvUpdate::~TQPEnvUpdate() {
  // The stored pointers lead into the library's code and would dangle after the unload, so they
  // are cleared first.
  UnbindExports();
  library_.Unload();
}

fs::path TQPEnvUpdate::DefaultLibraryPath() {
  return platform::ProgramDir() / platform::PlatformModuleName(kTrackingLibraryName);
}

bool TQPEnvUpdate::IsBound() const {
  return initialize_ != nullptr || trackCustomData_ != nullptr || isFinished_ != nullptr || otherBound_ > 0;
}

void TQPEnvUpdate::Load() {
  // A loaded library is kept and its exports are not bound again. After a failed initialisation
  // this object therefore goes on answering -1, and a changed path_ has no effect.
  if (library_.loaded()) return;
  std::error_code ec;
  if (path_.empty() || !fs::is_regular_file(path_, ec)) return;
  try {
    library_ = platform::Module::Load(path_);
    if (library_.loaded()) BindExports();
  } catch (const std::exception&) {
    // A library that cannot be loaded is simply not there.
  }
}

// Three exports become typed pointers, null when missing, which the calling methods test. The
// other sixteen are only counted: with two of them found and the three missing, otherBound_ is 2
// and IsBound is true.
void TQPEnvUpdate::BindExports() {
  otherBound_ = 0;
  for (const char* name : kExportNames) {
    void* symbol = library_.FindSymbol(name);
    if (std::strcmp(name, "InitializeQPEnvUpdate") == 0)
      initialize_ = reinterpret_cast<InitializeFn*>(symbol);
    else if (std::strcmp(name, "TrackCustomData") == 0)
      trackCustomData_ = reinterpret_cast<TrackCustomDataFn*>(symbol);
    else if (std::strcmp(name, "isFinished") == 0)
      isFinished_ = reinterpret_cast<IsFinishedFn*>(symbol);
    else if (symbol != nullptr)
      ++otherBound_;
  }
}

void TQPEnvUpdate::UnbindExports() {
  initialize_ = nullptr;
  trackCustomData_ = nullptr;
  isFinished_ = nullptr;
  otherBound_ = 0;
}

// Without the export, params stays untouched. Once the library was called, params takes the
// buffer's text, even after -1 or an exception, which counts as -1 and so also unbinds the
// exports.
int TQPEnvUpdate::InitializeTracking(std::string& params, const fs::path& libPath) {
  std::error_code ec;
  if (!libPath.empty() && fs::is_regular_file(libPath, ec)) path_ = libPath;
  Load();
  if (initialize_ == nullptr) return -1;
  auto buffer = MakeBuffer(params);
  int result = -1;
  try {
    result = initialize_(buffer.get());
  } catch (...) {
    result = -1;
  }
  params = ReadBuffer(buffer.get());
  if (result == -1) UnbindExports();
  return result;
}

void TQPEnvUpdate::TrackCustomData(const std::string& a, const std::string& b, const std::string& c,
                                   std::string& data) {
  if (trackCustomData_ == nullptr) return;
  auto buffer = MakeBuffer(data);
  char* pointer = buffer.get();
  try {
    trackCustomData_(a.c_str(), b.c_str(), c.c_str(), &pointer);
  } catch (...) {
  }
  // Only the buffer handed over is read back, whatever the library did with
  // the pointer variable.
  data = ReadBuffer(buffer.get());
}

bool TQPEnvUpdate::IsFinished() {
  if (isFinished_ == nullptr) return true;
  try {
    return isFinished_();
  } catch (...) {
    return true;
  }
}

void TQPEnvUpdate::SendAreaCode(const std::string& areaCode) {
  std::string params = "AreaCode=" + areaCode + ";";
  InitializeTracking(params);
}

namespace {
std::mutex gBindingLock;
std::unique_ptr<TQPEnvUpdate> gBinding;
}  // namespace

// The lock covers creation and lookup, not the use of the returned reference. ResetQPEnvUpdate and
// ReleaseQPEnvUpdate destroy the object behind it, so neither may run while a caller still uses
// it.
TQPEnvUpdate& GetQPEnvUpdate() {
  std::lock_guard lock(gBindingLock);
  if (!gBinding) gBinding = std::make_unique<TQPEnvUpdate>();
  return *gBinding;
}

void ResetQPEnvUpdate(const fs::path& libraryPath) {
  auto binding = std::make_unique<TQPEnvUpdate>(libraryPath.empty() ? TQPEnvUpdate::DefaultLibraryPath() : libraryPath);
  std::lock_guard lock(gBindingLock);
  binding.swap(gBinding);  // the old binding is freed once the lock is left
}

void ReleaseQPEnvUpdate() {
  // Declared before the lock guard and so destroyed after it: the library is unloaded with the
  // lock already released.
  std::unique_ptr<TQPEnvUpdate> binding;
  std::lock_guard lock(gBindingLock);
  binding.swap(gBinding);
}

void TrackGatherData(TQPEnvUpdate& binding, const std::string& a, const std::string& b, const std::string& c,
                     std::string& params, const std::string& gatherData) {
  // This tests the library, not the export. After a failed initialisation the list is still
  // extended, logged and returned in params, but nothing is sent.
  if (!binding.IsLoaded()) return;
  std::string text = params;
  if (!gatherData.empty()) text = SetParamValue(text, "gatherData", gatherData);
  WriteUpgradeLog("QPEnvUpdate.TrackCustomData:" + text);
  binding.TrackCustomData(a, b, c, text);
  params = text;
}

void HotGather(const std::string& a, const std::string& b, const std::string& c, std::string& params,
               const std::string& gatherData) {
  TrackGatherData(GetQPEnvUpdate(), a, b, c, params, gatherData);
}

}  // namespace qpupdate
