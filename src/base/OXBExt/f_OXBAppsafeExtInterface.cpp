/*
 * Locates the environment library of a portable disk and forwards calls to its exports, which are
 * looked up by name at call time. The search tries a fixed folder, then the program's folder and
 * its parents, then a local mirror whose folder name is a digest of codes read from the device;
 * when nothing fits, the device's launcher is started instead. The drive scans serve both the file
 * finders and the device-access session, which supplies the former codes. Those codes and the
 * single interface object are function-local statics, and FreeOXBExtInterface resets them
 * together.
 */
#include "base/OXBExt/f_OXBAppsafeExtInterface.h"

#include <cctype>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "base/codecs/MD5.h"
#include "platform/Drives.h"
#include "platform/File.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/TextConv.h"

namespace oxbext {
namespace {
namespace fs = std::filesystem;
using platform::DriveInfo;
using platform::DriveType;

constexpr const char* kDeviceDir = "Oxbrindle";
// Stands in for the device's own code when FindLocalMirror retries. It is digest input, so a
// change of one character leads to a different mirror folder.
constexpr const char* kPortalCpbm = "07040100030000";
constexpr const char* kPortalZoneCode = "130013";

// Every export's signature, by group.
using FnVarParams = int(char**);
using FnWndVarParams = int(OXBWindowHandle, char**);
using FnWndCallbackVarParams = int(OXBWindowHandle, TCallBack, char**);
using FnText = int(const char*);
using FnTextVarParams = int(const char*, char**);
using FnNone = int();

// ---- the former codes, cached for the process ------------------------------

std::string& OldZoneCode() {
  // Empty doubles as "not read yet": as long as the text is empty, ReadOldZoneCode goes to the
  // device again.
  static std::string value;
  return value;
}
std::string& OldMainAppCpbm() {
  static std::string value;
  return value;
}

// ---- files ------------------------------------------------------------------

bool IsFile(const fs::path& path) {
  // The error_code overload turns a missing or unreadable path into false; the other overload
  // would throw in the middle of a drive scan.
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

bool IsDir(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// `folder`/`name` with the folder's components found without regard to case
// and the file name as given (module and program names are exact here).
fs::path ExactIn(const fs::path& folder, const std::string& name) {
  return platform::ResolveCaseInsensitive(folder) / name;
}

// A file or folder that only we or root can have written.
bool OnlyOursOrRoots(const fs::path& path) { return platform::OnlyOwnerOrAdminMayChange(path); }

// A library candidate that is safe to load: the file and its folder.
bool SafeToLoad(const fs::path& file) {
  // The folder counts as well as the file: whoever may write to the folder could put another file
  // under the same name.
  return OnlyOursOrRoots(file) && OnlyOursOrRoots(file.parent_path());
}

// The folder of this module (the program, or the library this unit is
// built into), with a trailing slash.
std::string ProgramFolder() {
  // The address of this variable lies inside the module this unit is linked into, which is how
  // ModuleDir tells a library's folder from that of the program that loaded it.
  static const char anchor = 0;
  std::string dir = platform::ModuleDir(&anchor).string();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// ---- drive scans -------------------------------------------------------------

bool IsFloppyRoot(const std::string& root) {
  return platform::SameText(root, "A:\\") || platform::SameText(root, "B:\\");
}

// The first drive, in the system's order, of `type` that is ready, not
// skipped, and passes `test`.
std::optional<DriveInfo> ScanDrives(DriveType type, bool skipFloppies,
                                    const std::function<bool(const DriveInfo&)>& test) {
  // The cheap checks come first, and readiness comes before `test`, because the tests look for
  // files on the drive. A test may also hand results out through its captures; answering true ends
  // the scan.
  for (const DriveInfo& drive : platform::ListDrives()) {
    const std::string root = drive.root();
    if (platform::GetDriveType(root) != type) continue;
    if (skipFloppies && IsFloppyRoot(root)) continue;
    if (!platform::IsDriveReady(root)) continue;
    if (test(drive)) return drive;
  }
  return std::nullopt;
}

fs::path DeviceFile(const DriveInfo& drive, const std::string& name) {
  return ExactIn(drive.folder / kDeviceDir, name);
}

std::optional<DriveInfo> LauncherDrive() {
  const std::string launcher = platform::PlatformModuleName("OXBLauncher.exe");
  // Floppy letters are not skipped here, unlike in the scans for the static configuration and the
  // device-access library.
  return ScanDrives(DriveType::Removable, false,
                    [&](const DriveInfo& d) { return IsFile(DeviceFile(d, launcher)); });
}

std::optional<DriveInfo> CdRomPartition() {
  const std::string marker = platform::PlatformModuleName("Ferrowen.dll");
  // The marker only identifies the partition by its presence in the root; it is never loaded here.
  return ScanDrives(DriveType::CdRom, false, [&](const DriveInfo& d) { return IsFile(ExactIn(d.folder, marker)); });
}

fs::path DeviceAccessLibrary() {
  const std::string name = platform::PlatformModuleName("Sorbanik.dll");
  const auto drive =
      ScanDrives(DriveType::Removable, true, [&](const DriveInfo& d) { return IsFile(DeviceFile(d, name)); });
  // The scan hands back just the drive, so the path is built again with the same DeviceFile call
  // that the test used.
  return drive ? DeviceFile(*drive, name) : fs::path();
}

// The mirror folder of the triple on the first fixed, ready drive holding it.
fs::path MirrorFor(const std::string& cpbm, const std::string& zoneCode, const std::string& mainAppCpbm) {
  // The three codes are joined in this order with nothing between them: "07", "13" and "9" give
  // the digest of "07139". The order, the lower-case hex and the braces are all part of the folder
  // name.
  const std::string name =
      "{" + codecs::Md5Hex(codecs::Md5OfText(cpbm + zoneCode + mainAppCpbm), codecs::HexCase::Lower) + "}";
  fs::path found;
  // The scan's own result is not needed: the resolved folder leaves through `found`, which stays
  // empty when no drive matches.
  ScanDrives(DriveType::Fixed, false, [&](const DriveInfo& d) {
    const fs::path candidate = platform::ResolveCaseInsensitive(d.folder / "OXBLocalMirror" / name);
    if (!IsDir(candidate)) return false;
    found = candidate;
    return true;
  });
  return found;
}

// Only builds <mirror>/Apps/<appFolder>; whether that folder exists is not checked, so callers
// have to test the files they look for below it.
fs::path WithApps(const fs::path& mirror, const char* appFolder) {
  return platform::ResolveCaseInsensitive(mirror / "Apps" / appFolder);
}

// ---- the device-access library ------------------------------------------------

// One use of the device-access library: loaded, context allocated, the
// common functions bound; Kqms_Free and the release at the end, always.
class DeviceSession {
 public:
  // Each early return leaves the function pointers null, so a missing library shows up later as
  // Open() answering false and Find() answering null, not as an exception.
  DeviceSession() : context_(kDeviceContextSize, 0) {
    const fs::path path = DeviceAccessLibrary();
    if (path.empty()) return;
    module_ = platform::Module::Load(path);
    if (!module_) return;
    init_ = module_.Find<int(const char*, void*)>("Kqms_Init");
    free_ = module_.Find<int(void*)>("Kqms_Free");
    select_ = module_.Find<int(int, void*)>("Kqms_SelectDevice");
  }
  ~DeviceSession() {
    // The destructor's body runs before the members are destroyed, so the library is still loaded
    // and the context block still allocated during this call.
    if (free_ != nullptr) free_(context_.data());
  }
  // A copy would lead to two Kqms_Free calls for a single Kqms_Init.
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // Init answered 0; the device is then selected.
  bool Open() {
    // A missing Kqms_Init counts as a failure, while a missing Kqms_SelectDevice is tolerated and
    // its answer is not looked at.
    if (init_ == nullptr || init_("", context_.data()) != 0) return false;
    if (select_ != nullptr) select_(0, context_.data());
    return true;
  }
  template <typename Fn>
  Fn* Find(const char* name) {
    // Needs only the loaded module, so callers may look up exports before Open(). They must test
    // the result for null and must not use it after the session ends.
    return module_ ? module_.Find<Fn>(name) : nullptr;
  }
  void* context() { return context_.data(); }

 private:
  // Declared first and therefore destroyed last; the function pointers below point into this
  // module.
  platform::Module module_;
  // Sized once in the constructor and never resized, since the library is handed its address on
  // every call.
  std::vector<unsigned char> context_;
  int (*init_)(const char*, void*) = nullptr;
  int (*free_)(void*) = nullptr;
  int (*select_)(int, void*) = nullptr;
};

// Where the local copy of Up4t5.ini goes: the program's folder when we may
// write there, else a folder of our own.
fs::path Up4t5CopyFolder() {
  const std::string p = ProgramFolder();
  // The program's folder is preferred; the private folder is used only when writing there is not
  // permitted.
  if (platform::UserMay(p, platform::PathAccess::Write)) return p;
  const fs::path own = platform::RuntimeDir() / "OXBExt";
  std::error_code ec;
  fs::create_directories(own, ec);
  // Set on every call, so a folder left from an earlier run is also narrowed to its owner.
  fs::permissions(own, fs::perms::owner_all, ec);
  return own;
}

// Copies Up4t5.ini off the device and fills both caches; false when the
// device cannot be opened.
bool ReadFormerCodes() {
  DeviceSession session;
  auto* readFile = session.Find<int(const char*, const char*, void*)>("Kqms_ReadFile");
  if (!session.Open()) return false;
  const fs::path local = Up4t5CopyFolder() / "Up4t5.ini";
  // The copy has to be made before the IniFile below is built from the same path.
  if (readFile != nullptr) readFile("Up4t5.ini", local.c_str(), session.context());
  const platform::IniFile ini(local);
  // Both caches are filled from one copy, so reading one former code normally spares the other a
  // second device session.
  OldZoneCode() = ini.ReadString("info", "OldZoneCode", "");
  OldMainAppCpbm() = ini.ReadString("info", "OldMainAppCpbm", "");
  return true;
}

// ---- the launcher ----------------------------------------------------------------

// The [AutoRun] `open` program of a CD-ROM partition, when it stays inside.
fs::path AutoRunLauncher(const DriveInfo& cd) {
  // The file name is matched without regard to case too, so "autorun.inf" serves as well.
  const fs::path inf = platform::ResolveCaseInsensitive(cd.folder / "AUTORUN.INF");
  if (!IsFile(inf)) return {};
  const std::string open = platform::ini::ReadString(inf, "AutoRun", "open", "");
  if (open.empty()) return {};
  // Normalizing first folds inner steps: "bin/../run" becomes "run", while "bin/../../run" becomes
  // "../run". In a relative path any ".." that is left then stands at the front, so testing the
  // first component is enough.
  const fs::path relative = fs::path(platform::PlatformModuleName(open)).lexically_normal();
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() || *relative.begin() == "..") return {};
  const fs::path candidate = platform::ResolveCaseInsensitive(cd.folder / relative);
  // A link inside the partition may still lead out of it.
  std::error_code ec;
  // Both sides are resolved through their links, because comparing a resolved path with an
  // unresolved root would give a false mismatch when the mount point is itself reached by a link.
  const fs::path root = fs::weakly_canonical(cd.folder, ec);
  const fs::path real = fs::weakly_canonical(candidate, ec);
  if (ec) return {};
  // With root "/mnt/cd", "/mnt/cd/bin/run" gives "bin/run" and is accepted; a link to "/usr/run"
  // gives "../../usr/run" and is refused.
  const fs::path inside = real.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") return {};
  return candidate;
}

// ---- the process's instance ----------------------------------------------------

std::unique_ptr<TOXBExtInterface>& Instance() {
  static struct Holder {
    std::unique_ptr<TOXBExtInterface> instance;
    ~Holder() {
      instance.reset();
      OldZoneCode().clear();
      OldMainAppCpbm().clear();
    }
  } holder;
  return holder.instance;
}

}  // namespace

// ---- device files ------------------------------------------------------------------

fs::path FindStaticConfig() {
  const auto drive =
      ScanDrives(DriveType::Removable, true, [](const DriveInfo& d) {
        // Unlike module and program names, which go through ExactIn, the configuration's own file
        // name is also found without regard to case.
        return IsFile(platform::ResolveCaseInsensitive(d.folder / kDeviceDir / "OXBStatic.cfg"));
      });
  return drive ? platform::ResolveCaseInsensitive(drive->folder / kDeviceDir / "OXBStatic.cfg") : fs::path();
}

bool Up4t5Exists() {
  DeviceSession session;
  auto* fileIsExist = session.Find<int(const char*, unsigned char*, void*)>("Kqms_FileIsExist");
  // Open() must come before the call below, as it initializes the context and selects the device.
  if (!session.Open() || fileIsExist == nullptr) return false;
  // The answer comes back through this byte; starting at 0 makes "not there" the result when the
  // library leaves it untouched.
  unsigned char exists = 0;
  fileIsExist("Up4t5.ini", &exists, session.context());
  return exists != 0;
}

std::string ReadOldZoneCode() {
  // A failed read is not reported: the caller gets an empty text, and the next call tries the
  // device again.
  if (OldZoneCode().empty()) ReadFormerCodes();
  return OldZoneCode();
}

std::string ReadOldMainAppCpbm() {
  if (OldMainAppCpbm().empty()) ReadFormerCodes();
  return OldMainAppCpbm();
}

// Tries mirror names from the most to the least specific: the device's present codes, then portal
// codes, then the former codes. The first hit returns the mirror's root; later hits return an
// application folder inside it, and LoadAppsDLL searches below whichever it gets.
fs::path FindLocalMirror() {
  const fs::path config = FindStaticConfig();
  if (config.empty()) return {};
  const platform::IniFile ini(config);
  const std::string cpbm = ini.ReadString("OXBInfo", "Cpbm", "");
  const std::string zoneCode = ini.ReadString("OXBInfo", "ZoneCode", "");
  const std::string mainAppCpbm = ini.ReadString("OXBInfo", "MainAppCpbm", "");

  fs::path mirror = MirrorFor(cpbm, zoneCode, mainAppCpbm);
  if (!mirror.empty()) return mirror;
  // Asked only after the direct lookup has missed, since it loads the access library and opens a
  // device session.
  const bool up4t5 = Up4t5Exists();
  if (!up4t5) return {};
  // For zone "130200" the portal code is tried with "130200" and then with "130013". When both
  // miss, control goes on to the former codes below.
  if (zoneCode.starts_with("13")) {
    mirror = MirrorFor(kPortalCpbm, zoneCode, mainAppCpbm);
    if (mirror.empty()) mirror = MirrorFor(kPortalCpbm, kPortalZoneCode, mainAppCpbm);
    if (!mirror.empty()) return WithApps(mirror, "DEVUROZU1.2_USB");
  }
  const std::string oldZoneCode = ReadOldZoneCode();
  const std::string oldMainAppCpbm = ReadOldMainAppCpbm();
  mirror = MirrorFor(kPortalCpbm, oldZoneCode, oldMainAppCpbm);
  if (mirror.empty()) return {};
  // Uses the present zone code, although the mirror was found with the former one: "440100"
  // selects DEVUROZUGD_USB, while "440300" and "310000" select DEVUROZU3.0_USB.
  const bool guangdong = zoneCode.starts_with("44") && !zoneCode.starts_with("4403");
  return WithApps(mirror, guangdong ? "DEVUROZUGD_USB" : "DEVUROZU3.0_USB");
}

fs::path FindLauncher() {
  const std::string launcher = platform::PlatformModuleName("OXBLauncher.exe");
  if (const auto drive = LauncherDrive()) return DeviceFile(*drive, launcher);
  // The first partition with the marker decides: when its AUTORUN.INF names no usable program, no
  // other CD-ROM drive is tried.
  if (const auto cd = CdRomPartition()) return AutoRunLauncher(*cd);
  return {};
}

bool StartLauncher() {
  const fs::path launcher = FindLauncher();
  // Covers both an empty path and an AUTORUN.INF entry whose program does not exist.
  if (!IsFile(launcher)) return false;
  std::error_code ec;
  platform::StartDetached({launcher, {}, launcher.parent_path(), {}}, ec);
  return !ec;
}

// ---- TOXBExtInterface ---------------------------------------------------------------

TOXBExtInterface::TOXBExtInterface() { LoadAppsDLL(); }

// Exports are looked up anew for each call and no pointer is stored in the object, so none of its
// members is left pointing into the unloaded library.
TOXBExtInterface::~TOXBExtInterface() { FAppsDLLHandle.Unload(); }

fs::path TOXBExtInterface::LoadedLibraryPath() const {
  return FAppsDLLHandle ? FAppsDLLHandle.path() : fs::path();
}

bool TOXBExtInterface::AppsDLLLoaded() {
  if (FAppsDLLHandle) return true;
  LoadAppsDLL();
  // LoadAppsDLL returns nothing, so the handle is the only sign of whether the new attempt worked.
  return FAppsDLLHandle.loaded();
}

// Collects the candidates in order of preference, takes the first that exists and passes
// SafeToLoad, and loads it. On failure the handle stays unloaded, which makes a later
// AppsDLLLoaded() search again.
void TOXBExtInterface::LoadAppsDLL() {
  if (FAppsDLLHandle) return;
  const std::string safeguard = platform::PlatformModuleName("OXBAppSafeguard.dll");
  std::vector<fs::path> candidates;
  candidates.push_back(ExactIn(platform::known::VoreltaRoot() / platform::known::kCommonFilesDir / "Tendrix",
                               platform::PlatformModuleName("OXBAppAPI.dll")));
  const std::string p = ProgramFolder();
  // Level 0 is the program's own folder. For "/opt/a/" the levels give "/opt/a/", "/opt/" and "/";
  // from there on "/" just repeats, which costs extra checks but does not change the result.
  for (int up = 0; up <= 10; ++up) {
    const fs::path folder = getDirParent(p, up);
    candidates.push_back(ExactIn(folder / kDeviceDir, safeguard));
    candidates.push_back(folder / safeguard);
  }

  fs::path found;
  for (const fs::path& candidate : candidates) {
    if (IsFile(candidate) && SafeToLoad(candidate)) {
      found = candidate;
      break;
    }
  }
  // The mirror comes last because finding it scans the drives and may open a device session.
  if (found.empty()) {
    const fs::path mirror = FindLocalMirror();
    if (!mirror.empty()) {
      for (const fs::path& candidate : {ExactIn(mirror / kDeviceDir, safeguard), mirror / safeguard}) {
        if (IsFile(candidate) && SafeToLoad(candidate)) {
          found = candidate;
          break;
        }
      }
    }
  }
  if (found.empty()) {
    // The launcher's result is not awaited or used; this attempt ends without a library either
    // way.
    StartLauncher();
    return;
  }
  // Only this one file is tried: if loading it fails, the remaining candidates are not taken up.
  FAppsDLLHandle = platform::Module::Load(found);
}

// Null means that no library could be loaded or that it lacks this export; callers turn both into
// their "unavailable" answer. The symbol has no type, so the cast at the call site must match the
// export's real signature. While no library is loaded, each call runs the whole search again.
void* TOXBExtInterface::Bound(const char* exportName) {
  if (!AppsDLLLoaded()) return nullptr;
  return FAppsDLLHandle.FindSymbol(exportName);
}

std::string TOXBExtInterface::getDirParent(const std::string& aDir, int aUpTag) {
  if (aUpTag <= 0) return aDir;
  // One backslash anywhere in aDir selects '\' for the result, although both kinds are accepted as
  // separators while climbing.
  const char sep = aDir.find('\\') != std::string::npos ? '\\' : '/';
  std::string dir = aDir;
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  // "C:\" shrinks to "C:" and is returned as it came, and so is "/", which shrinks to nothing.
  // "/a" is just as short but has a parent, so it goes on.
  if (dir.size() <= 2 && !(aDir.starts_with("/") && !dir.empty())) return aDir;
  // The root: "C:" (then "C:\") or "" (then "/").
  const bool letterRoot = dir.size() >= 2 && dir[1] == ':' && std::isalpha(static_cast<unsigned char>(dir[0])) != 0;
  // The part that the climb must not cut: the letter and colon of a drive path, or nothing for
  // "/".
  const size_t rootLength = letterRoot ? 2 : 0;
  // "C:\a\b\" goes to "C:\a" after one step and to "C:" after two, where the loop stops; a count
  // of 5 therefore also gives "C:\".
  for (int i = 0; i < aUpTag; ++i) {
    const size_t cut = dir.find_last_of("\\/");
    // A relative path runs out of separators: "x/y" with a count of 3 stops at "x" and gives "x/".
    if (cut == std::string::npos || cut < rootLength) break;
    dir.erase(cut < rootLength ? rootLength : cut);
    if (dir.size() <= rootLength) break;
  }
  // The separators were stripped above, so exactly one is added back, even when aDir had none.
  return dir + sep;
}

// Each block below turns one table of the header into method bodies: the row for GetOXBAppsInfo
// becomes a method that looks up "OXBAppsInfo" and calls it, or answers -1 without it. The macro
// is undefined after each table because the next one needs the same name with another signature. A
// new export of a known signature needs only a row in its table.
#define OXB_DEFINE(method, exportName)                                                         \
  int TOXBExtInterface::method(char** aFuncParams) {                                           \
    auto* fn = reinterpret_cast<FnVarParams*>(Bound(exportName));                              \
    return fn != nullptr ? fn(aFuncParams) : -1;                                               \
  }
OXB_EXPORTS_VARPARAMS(OXB_DEFINE)
#undef OXB_DEFINE
#define OXB_DEFINE(method, exportName)                                                         \
  int TOXBExtInterface::method(OXBWindowHandle hAppHandle, char** aFuncParams) {               \
    auto* fn = reinterpret_cast<FnWndVarParams*>(Bound(exportName));                           \
    return fn != nullptr ? fn(hAppHandle, aFuncParams) : -1;                                   \
  }
OXB_EXPORTS_WND_VARPARAMS(OXB_DEFINE)
#undef OXB_DEFINE
#define OXB_DEFINE(method, exportName)                                                          \
  int TOXBExtInterface::method(OXBWindowHandle hAppHandle, TCallBack aCallBack, char** aFuncParams) { \
    auto* fn = reinterpret_cast<FnWndCallbackVarParams*>(Bound(exportName));                    \
    return fn != nullptr ? fn(hAppHandle, aCallBack, aFuncParams) : -1;                         \
  }
OXB_EXPORTS_WND_CALLBACK_VARPARAMS(OXB_DEFINE)
#undef OXB_DEFINE
#define OXB_DEFINE(method, exportName)                                                         \
  int TOXBExtInterface::method(const char* aFuncParams) {                                      \
    auto* fn = reinterpret_cast<FnText*>(Bound(exportName));                                   \
    return fn != nullptr ? fn(aFuncParams) : -1;                                               \
  }
OXB_EXPORTS_TEXT(OXB_DEFINE)
#undef OXB_DEFINE
#define OXB_DEFINE(method, exportName)                                                         \
  int TOXBExtInterface::method(const char* pCpbm, char** aFuncParams) {                        \
    auto* fn = reinterpret_cast<FnTextVarParams*>(Bound(exportName));                          \
    return fn != nullptr ? fn(pCpbm, aFuncParams) : -1;                                        \
  }
OXB_EXPORTS_TEXT_VARPARAMS(OXB_DEFINE)
#undef OXB_DEFINE
#define OXB_DEFINE(method, exportName)                                                         \
  int TOXBExtInterface::method() {                                                             \
    auto* fn = reinterpret_cast<FnNone*>(Bound(exportName));                                   \
    return fn != nullptr ? fn() : -1;                                                          \
  }
OXB_EXPORTS_NONE(OXB_DEFINE)
#undef OXB_DEFINE

int TOXBExtInterface::GetOXBControlShow(OXBWindowHandle hAppHandle, void* pParentForm, char** aFuncParams) {
  // This and the following methods are written out because their signature or their "unavailable"
  // answer fits none of the tables.
  auto* fn = reinterpret_cast<int (*)(OXBWindowHandle, void*, char**)>(Bound("OXBControlShow"));
  return fn != nullptr ? fn(hAppHandle, pParentForm, aFuncParams) : -1;
}

int TOXBExtInterface::GetOXBUDiskMonit(OXBWindowHandle hAppHandle, TCallUDiskMonit aCallbackEvent,
                                       char** aFuncParams) {
  auto* fn = reinterpret_cast<int (*)(OXBWindowHandle, TCallUDiskMonit, char**)>(Bound("OXBUDiskMonit"));
  return fn != nullptr ? fn(hAppHandle, aCallbackEvent, aFuncParams) : -1;
}

int TOXBExtInterface::GetOXBSpecBaseSynLoaclMirror(char** aFuncParams, TCallBack aCallBack) {
  // The callback comes after the parameters here, the reverse of the table methods that take one;
  // the cast has to keep that order.
  auto* fn = reinterpret_cast<int (*)(char**, TCallBack)>(Bound("OXBSpecBaseSynLoaclMirror"));
  return fn != nullptr ? fn(aFuncParams, aCallBack) : -1;
}

int TOXBExtInterface::GetOXBDataSyncToPub(TDataMgrCallback ACallBack, char** aFuncParams) {
  // The export's name differs from the method's, so a search for one does not find the other.
  auto* fn = reinterpret_cast<int (*)(TDataMgrCallback, char**)>(Bound("OXBSyncLocalDataToPub"));
  return fn != nullptr ? fn(ACallBack, aFuncParams) : -1;
}

int TOXBExtInterface::GetOXBIsInsert() {
  auto* fn = reinterpret_cast<FnNone*>(Bound("OXBIsInsert"));
  // Answers 0 where most methods give -1: in a plain truth test, -1 would pass for an inserted
  // device.
  return fn != nullptr ? fn() : 0;
}

int TOXBExtInterface::GetOXBExistApp(const char* aAppID, const char* aOxbSoftID, const char* aFuncParams) {
  auto* fn = reinterpret_cast<int (*)(const char*, const char*, const char*)>(Bound("OXBExistApp"));
  // 0 for the same reason: without a library, no application may appear to exist.
  return fn != nullptr ? fn(aAppID, aOxbSoftID, aFuncParams) : 0;
}

int TOXBExtInterface::GetOXBAddApp(OXBWindowHandle hAppHandle, int32_t aIsDisplayProgress, TCallBack aCallBack,
                                   const char* aFuncParams) {
  // aFuncParams is a plain text here and not a char**, so the library is given no caller's buffer
  // to write answers into.
  auto* fn = reinterpret_cast<int (*)(OXBWindowHandle, int32_t, TCallBack, const char*)>(Bound("OXBAddApp"));
  return fn != nullptr ? fn(hAppHandle, aIsDisplayProgress, aCallBack, aFuncParams) : -1;
}

int TOXBExtInterface::GetOXBInstallApp(OXBWindowHandle hAppHandle, const char* aAppID, int32_t aIsDisplayProgress,
                                       TCallBack aCallBack, const char* aFuncParams) {
  auto* fn = reinterpret_cast<int (*)(OXBWindowHandle, const char*, int32_t, TCallBack, const char*)>(
      Bound("OXBInstallApp"));
  return fn != nullptr ? fn(hAppHandle, aAppID, aIsDisplayProgress, aCallBack, aFuncParams) : -1;
}

// ---- the process's instance ----------------------------------------------------------

TOXBExtInterface* GetOXBExtInterface() {
  auto& instance = Instance();
  // The object is created even when its load attempt fails, so the result is never null; callers
  // learn about the library from AppsDLLLoaded() or from the methods' answers.
  if (!instance) instance = std::make_unique<TOXBExtInterface>();
  return instance.get();
}

void FreeOXBExtInterface() {
  // Pointers obtained earlier from GetOXBExtInterface() are invalid from here on; the next call
  // creates a new object and searches afresh. Clearing the codes as well makes the next reader ask
  // the device again, which matters when another disk has been plugged in.
  Instance().reset();
  OldZoneCode().clear();
  OldMainAppCpbm().clear();
}

}  // namespace oxbext
