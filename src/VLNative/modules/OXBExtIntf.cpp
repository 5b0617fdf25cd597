/*
 * Finds, loads and calls the disk's environment library, and reads the identity file off the
 * device. The wrapper methods go through Entry, which has LibraryPath search and load when no
 * library is held and then looks up the export; a null result makes the wrapper answer its
 * fallback. A watcher thread compares drive tables and posts a message on a change, which the
 * handler from the constructor answers with Forget, so the next call searches again. State keeps
 * one lock for the library and another for the watcher, and g_lock guards the process's instance.
 */
#include "VLNative/modules/OXBExtIntf.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "VLNative/core/BackWorker.h"
#include "platform/Drives.h"
#include "platform/File.h"
#include "platform/FileVersion.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Module.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;

namespace vlnative {

using oxbext::OXBWindowHandle;

namespace {

constexpr int kMaxFolders = 11;
constexpr const char* kPassedOverVersion = "5.2.0.003";

bool IsFile(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// A file or folder that only we or root can have written.
bool OnlyOursOrRoots(const fs::path& path) { return platform::OnlyOwnerOrAdminMayChange(path); }

// The folder is checked along with the file because whoever may write in it could put another file
// under the same name.
bool Loadable(const fs::path& file) {
  return IsFile(file) && OnlyOursOrRoots(file) && OnlyOursOrRoots(file.parent_path());
}

std::mutex g_startLock;
fs::path g_searchStart;

// Empty when the file has no version information. SearchLibrary then sees a text unlike
// kPassedOverVersion, so a library without a version is accepted.
std::string FileVersionText(const fs::path& file) {
  const auto info = platform::ReadFileVersionInfo(file);
  return info ? info->Value(platform::kVersionLanguageBlock, "FileVersion") : std::string();
}

// The first loadable of the two places of the environment library in or
// below `folder`.
fs::path SafeguardIn(const fs::path& folder) {
  const std::string name = platform::PlatformModuleName("OXBAppSafeguard.dll");
  for (const fs::path& candidate :
       {platform::ResolveCaseInsensitive(folder / "Oxbrindle") / name, platform::ResolveCaseInsensitive(folder) / name}) {
    if (Loadable(candidate)) return candidate;
  }
  return {};
}

fs::path SearchLibrary() {
  const fs::path common = platform::ResolveCaseInsensitive(platform::known::VoreltaRoot() / "CommonFiles" / "Tendrix") /
                          platform::PlatformModuleName("OXBAppAPI.dll");
  if (Loadable(common) && FileVersionText(common) != kPassedOverVersion) return common;

  fs::path folder = OXBSearchStart().lexically_normal();
  bool reachedRoot = false;
  // When nothing is found, a walk from /a/b tries /a/b and /a, then meets the root and stops. From
  // a folder 12 levels deep it tries 11 and ends one level below the root, so reachedRoot stays
  // false and neither the mirror nor the launcher is used.
  for (int tried = 0; tried < kMaxFolders; ++tried) {
    if (folder.empty() || folder == folder.root_path()) {
      reachedRoot = true;
      break;
    }
    if (fs::path found = SafeguardIn(folder); !found.empty()) return found;
    fs::path parent = folder.parent_path();
    if (parent == folder) parent = fs::path();
    folder = parent;
  }
  // A start exactly 11 levels deep uses up the loop just as the folder becomes the root, so the
  // check inside did not get to see it.
  if (!reachedRoot && (folder.empty() || folder == folder.root_path())) reachedRoot = true;
  if (!reachedRoot) return {};
  const fs::path mirror = oxbext::FindLocalMirror();
  if (!mirror.empty()) {
    if (fs::path found = SafeguardIn(mirror); !found.empty()) return found;
  }
  oxbext::StartLauncher();
  return {};
}

}  // namespace

// The drive table as the watcher compares it.
std::string DriveTableText() {
  std::string text;
  for (const platform::DriveInfo& drive : platform::ListDrives()) {
    text += std::string(1, drive.letter) + "|" + drive.folder.string() + "|" +
            std::to_string(static_cast<int>(drive.type)) + "\n";
  }
  return text;
}

struct TOXBExtInterface::State {
  std::mutex lock;
  platform::Module library;
  // Libraries forgotten at a device change: kept loaded, a job may still
  // run in them.
  std::vector<platform::Module> forgotten;
  // The drive watcher: posts the device-change message to the worker
  // factory when the drive table changes (polled twice a second).
  std::mutex watchLock;
  std::condition_variable watchWake;
  bool stopping = false;
  std::thread watcher;
};

TOXBExtInterface::TOXBExtInterface() : state_(new State) {
  handler_ = WorkerFactory().AddMessageHandler([this](TWorkerMessage& message, bool&) {
    if (message.Msg == kDeviceChangeMessage) Forget();  // not marked handled
  });
  // The first table is read on the constructing thread before the watcher starts, so a drive
  // change right after construction is still noticed. The thread works on the State pointer, which
  // therefore has to outlive it.
  state_->watcher = std::thread([s = state_, seen = DriveTableText()]() mutable {
    std::unique_lock guard(s->watchLock);
    while (!s->watchWake.wait_for(guard, std::chrono::milliseconds(500), [s] { return s->stopping; })) {
      // The lock is dropped while the table is read and the message posted, so StopWatcher can set
      // its flag meanwhile. The wait tests the flag before sleeping again, so that notification is
      // not lost.
      guard.unlock();
      std::string now = DriveTableText();
      if (now != seen) {
        seen = std::move(now);
        WorkerFactory().PostMessage(kDeviceChangeMessage, 0, 0);
      }
      guard.lock();
    }
  });
}

// Sets the flag under watchLock; otherwise the watcher could test it, miss the notification and
// sleep out its half second. Once joined, the thread is no longer joinable, which lets the
// destructor repeat the call.
void TOXBExtInterface::StopWatcher() {
  {
    std::lock_guard guard(state_->watchLock);
    state_->stopping = true;
  }
  state_->watchWake.notify_all();
  if (state_->watcher.joinable()) state_->watcher.join();
}

// The watcher stops first because its thread uses state_ and posts to the worker factory. The
// handler goes next because it calls Forget on this object.
TOXBExtInterface::~TOXBExtInterface() {
  StopWatcher();
  if (TBackgroundWorkerList* list = ExistingDefaultWorkerList(); list != nullptr && handler_ >= 0) {
    WorkerFactory().DeleteMessageHandler(handler_);
  }
  delete state_;
}

// Moving the module to `forgotten` keeps it loaded, so pointers handed out by Entry stay valid for
// calls already under way. The list is released with the State.
void TOXBExtInterface::Forget() {
  std::lock_guard guard(state_->lock);
  if (state_->library) state_->forgotten.push_back(std::move(state_->library));
  state_->library = platform::Module();
}

// Holds the lock through search and load, so threads calling at once do not load twice. A failed
// search is not remembered: the next call repeats it, launcher step included.
fs::path TOXBExtInterface::LibraryPath() {
  std::lock_guard guard(state_->lock);
  if (!state_->library) {
    const fs::path file = SearchLibrary();
    if (!file.empty()) state_->library = platform::Module::Load(file);
  }
  return state_->library ? state_->library.path() : fs::path();
}

// LibraryPath has released the lock before it is taken again here. Should a device change forget
// the library in between, the result is null and the wrapper gives its fallback for that call.
void* TOXBExtInterface::Entry(const char* exportName) {
  LibraryPath();
  std::lock_guard guard(state_->lock);
  return state_->library ? state_->library.FindSymbol(exportName) : nullptr;
}

int TOXBExtInterface::OXBIsInsert() {
  auto* fn = reinterpret_cast<int (*)()>(Entry("OXBIsInsert"));
  return fn ? fn() : 0;
}

int TOXBExtInterface::OXBExistApp(const std::string& appId, const std::string& softId, char* params) {
  auto* fn = reinterpret_cast<int (*)(const char*, const char*, const char*)>(Entry("OXBExistApp"));
  return fn ? fn(appId.c_str(), softId.c_str(), params) : 0;
}

#define VL_OXB_TEXT(method, exportName)                                              \
  int TOXBExtInterface::method(char* params) {                                       \
    auto* fn = reinterpret_cast<int (*)(const char*)>(Entry(exportName));            \
    return fn ? fn(params) : -1;                                                      \
  }
VL_OXB_TEXT(OXBRemovableDisk, "OXBRemovableDisk")
VL_OXB_TEXT(OXBAppMirrorPath, "OXBAppMirrorPath")
VL_OXB_TEXT(OXBAddTaxpayer, "OXBAddTaxpayer")
VL_OXB_TEXT(OXBDelTaxpayer, "OXBDelTaxpayer")
VL_OXB_TEXT(OXBGetTaxpayer, "OXBGetTaxpayer")
VL_OXB_TEXT(OXBModifyTaxpayer, "OXBModifyTaxpayer")
VL_OXB_TEXT(OXBControlShowNew, "OXBControlShowNew")
#undef VL_OXB_TEXT

int TOXBExtInterface::OXBPullOut(char* params) {
  // The address passed is that of this method's own parameter. A pointer the library stored there
  // would not reach the caller; what the caller can read is what gets written into the buffer
  // itself.
  auto* fn = reinterpret_cast<int (*)(OXBWindowHandle, char**)>(Entry("OXBPullOut"));
  return fn ? fn(0, &params) : -1;
}

int TOXBExtInterface::GetOXBVersion(char* params) {
  auto* fn = reinterpret_cast<int (*)(char**)>(Entry("GetOXBVersion"));
  return fn ? fn(&params) : -1;
}

int TOXBExtInterface::GetOXBLocalMirrorPath(char* params) {
  auto* fn = reinterpret_cast<int (*)(char**)>(Entry("GetOXBLocalMirrorPath"));
  return fn ? fn(&params) : -1;
}

int TOXBExtInterface::GetOXBUserDataPath(const std::string& productCode, char* params) {
  auto* fn = reinterpret_cast<int (*)(const char*, char**)>(Entry("GetOXBUserDataPath"));
  return fn ? fn(productCode.c_str(), &params) : -1;
}

int TOXBExtInterface::GetOXBLocalAppPath(const std::string& productCode, char* params) {
  auto* fn = reinterpret_cast<int (*)(const char*, char**)>(Entry("GetOXBLocalAppPath"));
  return fn ? fn(productCode.c_str(), &params) : -1;
}

int TOXBExtInterface::OXBAddApp(oxbext::TCallBack progress, char* params) {
  auto* fn = reinterpret_cast<int (*)(OXBWindowHandle, int32_t, oxbext::TCallBack, const char*)>(Entry("OXBAddApp"));
  return fn ? fn(0, 0, progress, params) : -1;
}

int TOXBExtInterface::OXBInstallApp(const std::string& appId, oxbext::TCallBack progress, char* params) {
  auto* fn = reinterpret_cast<int (*)(OXBWindowHandle, const char*, int32_t, oxbext::TCallBack, const char*)>(
      Entry("OXBInstallApp"));
  return fn ? fn(0, appId.c_str(), 0, progress, params) : -1;
}

int TOXBExtInterface::OXBAppRuning(oxbext::TCallBack progress, char* params) {
  auto* fn = reinterpret_cast<int (*)(OXBWindowHandle, oxbext::TCallBack, char**)>(Entry("OXBAppRuning"));
  return fn ? fn(0, progress, &params) : -1;
}

namespace {
std::mutex g_lock;
TOXBExtInterface* g_instance = nullptr;
}  // namespace

TOXBExtInterface& OXBExtInterface() {
  std::lock_guard guard(g_lock);
  if (g_instance == nullptr) g_instance = new TOXBExtInterface();
  return *g_instance;
}

void StopOXBWatcher() {
  std::lock_guard guard(g_lock);
  if (g_instance != nullptr) g_instance->StopWatcher();
}

// The destructor runs with g_lock held and joins the watcher there. References obtained earlier
// end here, and a later OXBExtInterface call would make a new instance.
void ReleaseOXBExtInterface() {
  std::lock_guard guard(g_lock);
  delete std::exchange(g_instance, nullptr);
}

fs::path OXBSearchStart() {
  std::lock_guard guard(g_startLock);
  if (!g_searchStart.empty()) return g_searchStart;
  // Its address lies within the module this code is linked into, which is how ModuleDir finds that
  // module's folder.
  static const char anchor = 0;
  return platform::ModuleDir(&anchor);
}

void SetOXBSearchStart(const fs::path& folder) {
  std::lock_guard guard(g_startLock);
  g_searchStart = folder;
}

// ---- the device's identity ---------------------------------------------------

namespace {

// The device-access library on the first ready removable drive (A: and B:
// aside) that holds it.
fs::path DeviceAccessLibrary() {
  const std::string name = platform::PlatformModuleName("Sorbanik.dll");
  for (const platform::DriveInfo& drive : platform::ListDrives()) {
    const std::string root = drive.root();
    if (platform::GetDriveType(root) != platform::DriveType::Removable) continue;
    if (platform::SameText(root, "A:\\") || platform::SameText(root, "B:\\")) continue;
    if (!platform::IsDriveReady(root)) continue;
    const fs::path file = platform::ResolveCaseInsensitive(drive.folder / "Oxbrindle") / name;
    if (IsFile(file)) return file;
  }
  return {};
}

// The plug-in's folder when it may write there, else a private one.
fs::path CopyFolder() {
  const fs::path own = OXBSearchStart();
  if (platform::UserMay(own, platform::PathAccess::Write)) return own;
  const fs::path mine = platform::RuntimeDir() / "VLNative";
  std::error_code ec;
  fs::create_directories(mine, ec);
  fs::permissions(mine, fs::perms::owner_all, ec);
  return mine;
}

}  // namespace

std::string ReadDeviceID() {
  try {
    const fs::path local = CopyFolder() / "OXBID.DAT";
    std::error_code ec;
    // A copy left from an earlier call goes first, as the file test after Kqms_ReadFile would take
    // it for the new one and yield an outdated identity.
    fs::remove(local, ec);
    const fs::path libraryFile = DeviceAccessLibrary();
    if (libraryFile.empty()) return {};
    // Kept loaded for the process once used.
    static std::mutex lock;
    static std::vector<platform::Module> kept;
    std::lock_guard guard(lock);
    platform::Module module = platform::Module::Load(libraryFile);
    if (!module) return {};
    // An export may be missing; its step is then skipped. Without Kqms_FileIsExist `present` stays
    // 0, so nothing is read and the id stays empty.
    auto* init = module.Find<int(const char*, void*)>("Kqms_Init");
    auto* select = module.Find<int(int, void*)>("Kqms_SelectDevice");
    auto* exists = module.Find<int(const char*, unsigned char*, void*)>("Kqms_FileIsExist");
    auto* read = module.Find<int(const char*, const char*, void*)>("Kqms_ReadFile");
    auto* free = module.Find<int(void*)>("Kqms_Free");
    std::vector<unsigned char> context(oxbext::kDeviceContextSize, 0);
    std::string id;
    if (init != nullptr) init("", context.data());
    if (select != nullptr) select(0, context.data());
    unsigned char present = 0;
    if (exists != nullptr) exists("OXBID.DAT", &present, context.data());
    if (present != 0 && read != nullptr) {
      read("OXBID.DAT", local.c_str(), context.data());
      if (IsFile(local)) id = platform::IniFile(local).ReadString("OXB", "GUID", "");
    }
    fs::remove(local, ec);
    if (free != nullptr) free(context.data());
    // Moved into the static list so that the module is not unloaded when this function returns.
    kept.push_back(std::move(module));
    return id;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace vlnative
