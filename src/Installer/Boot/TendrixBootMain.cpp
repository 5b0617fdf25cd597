/*
 * Control runs from TendrixBootMain, which takes the named mutex, into MainProc, which never
 * returns. NeedDMUpdate compares two version texts and copies file by file through CopyIntoFolder;
 * its result decides whether the service is checked at all. UpgradeDaemonOnline comes last because
 * it looks at what the staged folder still holds. Calls to the upgrade library go through the
 * single TQPAuthorize instance, which keeps the two export addresses and exchanges parameter text
 * by way of CallWithBuffer.
 */
#include "Installer/Boot/TendrixBootMain.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "Installer/Boot/BootLog.h"
#include "Installer/common/InstallerUtils.h"
#include "Installer/common/OutsideLibraries.h"
#include "Installer/common/Services.h"
#include "base/intf/QPGrantIntf.h"
#include "platform/FileOps.h"
#include "platform/KnownPaths.h"
#include "platform/Module.h"
#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/TextConv.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

// Gives folders one spelling, so that "/a/b" and "/a/b/" compare equal; an empty path becomes "/".
std::string WithSlash(const fs::path& folder) {
  std::string text = folder.string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

fs::path Installer() { return fs::path(BootFolder()) / platform::PlatformModuleName("Tendrix.exe"); }
fs::path Staged() { return fs::path(BootFolder()) / kStagedFolderName; }

// Looks at the link itself, so a symlink whose target is missing still counts as existing.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string RandomNumber() {
  static std::mt19937 random(std::random_device{}());
  return std::to_string(std::uniform_int_distribution<int>(0, 9999998)(random));
}

// Copies `file` into `folder`, parking a target that cannot be overwritten
// in its "_DeleteFiles/"; true when the copy is in place.
bool CopyIntoFolder(const fs::path& file, const fs::path& folder) {
  // A file that already lies in the target folder counts as copied; the comparison ignores case.
  if (platform::UpperCase(WithSlash(file.parent_path())) == platform::UpperCase(WithSlash(folder))) return true;
  ForceFolder(folder);
  const fs::path target = folder / file.filename();
  // The copy that takes the place of a parked target gets its bits.
  const std::optional<unsigned> mode = platform::fileop::ModeOfReplacedFile(target);
  if (platform::fileop::CopyFile(file, target) == 0) return true;
  platform::fileop::MakeWritable(target);
  ForceFolder(folder / "_DeleteFiles");
  const fs::path renamed = target.string() + "." + RandomNumber() + ".delete";
  // Frees the target's name in two steps: "a.so" is renamed to something like "a.so.123.delete"
  // beside itself, then moved into "_DeleteFiles/" under a newly drawn number. Only the first step
  // matters for the copy below, so the result of the second is not checked.
  if (platform::fileop::MoveFile(target, renamed, false) == 0) {
    platform::fileop::MoveFile(renamed, folder / "_DeleteFiles" / (file.filename().string() + "." + RandomNumber() + ".delete"),
                               false);
  }
  // Tried even when the rename failed, since MakeWritable alone may have been enough; this copy
  // decides the result.
  return platform::fileop::CopyFileWithMode(file, target, mode) == 0;
}

// The company settings of VLCommon.ini.
std::string Company(const char* key, const char* defaultValue) {
  return ReadIniString(platform::known::CommonFile("VLCommon.ini"), "QYXX", key, defaultValue).first;
}

}  // namespace

// ---- TQPAuthorize ---------------------------------------------------------------------

TQPAuthorize& TQPAuthorize::Instance() {
  static TQPAuthorize* instance = new TQPAuthorize();  // never unloaded
  return *instance;
}

// Each early return leaves both export pointers null, and the two call methods test them before
// use.
TQPAuthorize::TQPAuthorize() {
  const fs::path library = fs::path(BootFolder()) / platform::PlatformModuleName("QPGrant.dll");
  if (!Exists(library)) return;
  auto* module = new platform::Module(platform::Module::Load(library));  // stays loaded for the process
  if (!module->loaded()) return;
  registerBackground_ = module->FindSymbol("RegBackgroundUpdate");
  upgradeOnline_ = module->FindSymbol("UpgradeOnline");
}

namespace {

// Passes the library the address of a pointer to a zero-filled buffer holding the text. When the
// text does not fit or the call throws, funcParams keeps its old content. The caller cannot tell
// these cases from a library that itself returns -1.
template <typename Call>
int CallWithBuffer(std::string& funcParams, const Call& call) {
  std::vector<char> buffer(intf::kQPGrantBufferSize, '\0');
  if (!CopyToBuffer(funcParams, buffer.data(), buffer.size())) {
    BootLog("QPAuthorize: the parameter text does not fit its buffer.");
    return -1;
  }
  char* pointer = buffer.data();
  int result = -1;
  try {
    result = call(&pointer);
  } catch (...) {
    return -1;
  }
  // Read from the buffer and not through `pointer`, so a library that changes the pointer does not
  // affect what comes back.
  funcParams = ReadBuffer(buffer.data(), buffer.size());
  return result;
}

}  // namespace

int TQPAuthorize::RegBackgroundUpdate(const std::string& runningPath, const std::string& entryNames,
                                      const std::string& libPath, std::string& funcParams) {
  if (registerBackground_ == nullptr) return -1;
  auto* fn = reinterpret_cast<intf::RegBackgroundUpdateFn*>(registerBackground_);
  return CallWithBuffer(funcParams, [&](char** params) {
    return fn(runningPath.c_str(), entryNames.c_str(), libPath.c_str(), params);
  });
}

int TQPAuthorize::UpgradeOnline(const std::string& nsrsbh, const std::string& productList,
                                const std::string& entryNames, std::string& funcParams) {
  if (upgradeOnline_ == nullptr) return -1;
  auto* fn = reinterpret_cast<intf::UpgradeOnlineFn*>(upgradeOnline_);
  return CallWithBuffer(funcParams, [&](char** params) {
    return fn(nsrsbh.c_str(), productList.c_str(), entryNames.c_str(), params);
  });
}

// ---- The pass ---------------------------------------------------------------------------

std::string BootFolder() { return WithSlash(platform::ProgramDir()); }

bool NeedDMUpdate() {
  BootLog("NeedDMUpdate begin.");
  const std::string offered = NormalizeVersion(ReadVersionVer(Staged() / kVersionFileName));
  if (offered.empty()) {
    BootLog("not NeedDMUpdate verUp=''.");
    return false;
  }
  const std::string current = NormalizeVersion(ReadVersionVer(fs::path(BootFolder()) / kVersionFileName));
  // This is a plain text comparison, in which "10" sorts before "9", so the order depends on the
  // form NormalizeVersion gives both sides. An empty current version sorts below any offered one,
  // and the staged update is then applied.
  if (current >= offered) {
    BootLog("not NeedDMUpdate " + current + " > " + offered);
    return false;
  }
  // The staged Version goes last: it claims the files copied before it.
  std::vector<std::string> files = ListFiles(Staged(), "*", 1);
  // The other files keep their listed order: a, Version, b becomes a, b, Version.
  std::stable_partition(files.begin(), files.end(), [](const std::string& file) {
    return fs::path(file).filename() != kVersionFileName;
  });
  for (const std::string& file : files) {
    if (!CopyIntoFolder(file, BootFolder())) {
      BootLog("NeedDMUpdate copy failed [" + file + "], " + kStagedFolderName + " kept.");
      // The old Version is still beside the program at this point, so the next run finds the
      // offered one newer again and repeats the whole copy.
      return false;
    }
  }
  BootLog("CopyDirectory " + WithSlash(Staged()) + " to " + BootFolder());
  DeleteFolderTree(Staged());
  BootLog("NeedDMUpdate end.");
  return true;
}

bool IsVLSvcRun() { return IsServiceRunning(kMaintService); }

// A missing installer or a failed start is not reported to the caller, and the pass goes on.
void ExcTendrix() {
  BootLog("ExcTendrix begin.");
  const fs::path program = Installer();
  if (!Exists(program)) return;
  BootLog("ShellExecute:" + program.string());
  std::error_code error;
  platform::StartDetached({program, {"daemonInstall=1;"}, BootFolder(), {}}, error);
  if (error) BootLog("ShellExecute failed: " + error.message());
}

void UpgradeDaemonOnline() {
  BootLog("UpgradeDaemonOnline begin.");
  const fs::path version = fs::path(BootFolder()) / kVersionFileName;
  // NeedDMUpdate has run before this, so a Version still in the staged folder belongs to an update
  // that was not applied; no online upgrade is requested while it waits.
  if (!Exists(Installer()) || !Exists(version) || Exists(Staged() / kVersionFileName)) return;
  BootLog("DoRegBackgroundUpdate begin.");
  std::string params = "ShowUpdateUI=0;ResultMsgStr=;";
  TQPAuthorize::Instance().RegBackgroundUpdate(WithSlash(platform::ProgramDir()), platform::ProgramPath().filename().string(),
                                               BootFolder() + platform::PlatformModuleName(kBootClientLibrary), params);
  BootLog("DoRegBackgroundUpdate end.");
  const std::string taxpayer = Company("QYSBH", kDefaultTaxpayerId);
  const std::string pid = ReadVersionPID(version);
  // Product "P1" at version "2.0" gives "P1=2.0;".
  const std::string products = pid + "=" + ReadVersionVer(version) + ";";
  const std::string office = Company("SWJGDM", kDefaultTaxOfficeCode);
  // The registration call may have replaced the text with the library's answer, so it is set
  // afresh. The result of that call is not looked at, and the upgrade is requested either way.
  params = "ShowUpdateUI=0;SWJG_DM=" + office + ";mainProductID=" + pid;
  BootLog("QPAuthorize.UpgradeOnline :" + products);
  if (TQPAuthorize::Instance().UpgradeOnline(taxpayer, products, platform::ProgramPath().filename().string(), params) ==
      0) {
    BootLog("QPAuthorize.UpgradeOnline ok:" + params);
  }
}

void MainProc() {
  BootLog("MainProc begin.");
  // The service is checked only when no update was applied, so the installer is started at most
  // once per pass.
  if (NeedDMUpdate()) {
    BootLog("NeedDMUpdate.");
    ExcTendrix();
  } else if (!IsVLSvcRun()) {
    BootLog("not IsVLSvcRun.");
    ExcTendrix();
  }
  UpgradeDaemonOnline();
  BootLog("MainProc end.");
  // Skips static destructors and exit handlers, so no cleanup code runs while the upgrade library
  // is still loaded.
  std::_Exit(255);
}

int TendrixBootMain() {
  bool existed = false;
  std::unique_ptr<platform::NamedMutex> mutex;
  try {
    // The mutex object lives in this frame for the whole pass, because MainProc does not return. A
    // failed creation and an instance that is already running both end with 0 and no work done.
    mutex = platform::NamedMutex::Create(kTendrixBootMutexName, true, &existed);
  } catch (const std::exception&) {
    return 0;
  }
  if (existed) return 0;
  MainProc();
}

}  // namespace installer
