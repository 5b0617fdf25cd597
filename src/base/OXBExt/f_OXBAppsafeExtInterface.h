// The portable-disk device interface: finds the environment library of a
// portable tax disk (or of its local mirror on a fixed disk), binds its
// exports by name and offers one method per export. The shell, the chooser
// Dorv and the plug-in's device methods link this library.
//
// The device
//   A removable partition holds a folder `Oxbrindle/` (letter case free) with
//   the static configuration `OXBStatic.cfg`, the device-access library
//   `libSorbanik.so` and the launcher program `OXBLauncher`. A CD-ROM
//   partition of the same device holds the marker `libFerrowen.so` and an
//   `AUTORUN.INF` whose [AutoRun] `open` names the launcher relative to that
//   partition's root. Drives are the lettered drives of platform/Drives.h.
//
// The environment library is searched in this order; the first existing
// file is loaded:
//   1. <drive>/Vorelta/CommonFiles/Tendrix/libOXBAppAPI.so
//   2. for P (the folder of the running program, or of the module holding
//      this unit) and up to 10 of its parents: Oxbrindle/libOXBAppSafeguard.so
//      below the folder, then libOXBAppSafeguard.so in it;
//   3. the same two below the local mirror of the device;
//   4. nothing: the device's launcher is started and the load fails.
//   A candidate that another user could have written (the file or its folder
//   group- or world-writable, or owned by a user other than root and us) is
//   skipped and the search goes on.
//
// ABI of the outside libraries (environment library, device-access library)
//   - plain `extern "C"` functions with the default calling convention, each
//     answering a 32-bit signed int;
//   - texts are zero-terminated UTF-8 (`const char*`);
//   - "var aFuncParams" is a `char**` pointing at the caller's variable, which
//     points at a zero-filled buffer of kFuncParamsBufferSize bytes: the
//     library reads the parameter list from it and may write its answer items
//     into it, at most kFuncParamsBufferSize bytes including the closing NUL;
//   - callbacks are C function pointers taking UTF-8 texts; a text that a
//     TDataMgrCallback returns stays valid until that callback's next call;
//   - window handles are the platform's native window ids (OXBWindowHandle);
//     `pParentForm` is an opaque pointer the library hands back unread;
//   - the device-access library's context is a zero-filled block of
//     kDeviceContextSize bytes owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/Module.h"

namespace oxbext {

inline constexpr std::size_t kFuncParamsBufferSize = 1048576;
inline constexpr std::size_t kDeviceContextSize = 1024;

using OXBWindowHandle = std::uintptr_t;
extern "C" {
using TCallBack = void (*)(const char* aShowPosStr);
using TCallUDiskMonit = void (*)(const char* aMsg);
using TDataMgrCallback = const char* (*)(const char* aParams);
}

// The exports, grouped by signature: X(method, export name).
// int (char** aFuncParams), unavailable -1
#define OXB_EXPORTS_VARPARAMS(X)                         \
  X(GetOXBSetAppRun, "OXBSetAppRun")                     \
  X(GetOXBAppsInfo, "OXBAppsInfo")                       \
  X(GetOXBAppsDBList, "OXBAppsDBList")                   \
  X(GetOXBAppWireless, "OXBAppWireless")                 \
  X(GetOXBAppWIFI, "OXBAppWIFI")                         \
  X(GetOXBNeedBaseSync, "OXBNeedBaseSync")               \
  X(GetOXBSTARZipUpdate, "OXBSTARZipUpdate")             \
  X(GetOXBRunBsSoft, "OXBRunBsSoft")                     \
  X(GetOXBVersion, "GetOXBVersion")                      \
  X(GetOXBLocalMirrorPath, "GetOXBLocalMirrorPath")      \
  X(ChangOXBCompanyInfo, "ChangOXBCompanyInfo")          \
  X(GetOXBCBSDevice, "GetOXBCBSDevice")                  \
  X(GetOXBLocalDBFileIndexAdd, "OXBAddLocalDBFileIndex") \
  X(GetOXBDBRunMode, "OXBDataBaseRunMode")               \
  X(GetOXBRunRepairTool, "OXBRunRepairTool")
// int (OXBWindowHandle hAppHandle, char** aFuncParams), unavailable -1
#define OXB_EXPORTS_WND_VARPARAMS(X)         \
  X(GetOXBAppDataBack, "OXBAppDataBack")       \
  X(GetOXBAppDataRecover, "OXBAppDataRecover") \
  X(GetOXBPullOut, "OXBPullOut")               \
  X(GetOXBAppCABack, "OXBAppCABack")
// int (OXBWindowHandle hAppHandle, TCallBack aCallBack, char** aFuncParams), -1
#define OXB_EXPORTS_WND_CALLBACK_VARPARAMS(X)  \
  X(GetOXBAppInitToLocal, "OXBAppInitToLocal") \
  X(GetOXBAppRuning, "OXBAppRuning")           \
  X(GetOXBAppReset, "OXBAppReset")             \
  X(GetOXBAppCARecover, "OXBAppCARecover")
// int (const char* aFuncParams), unavailable -1
#define OXB_EXPORTS_TEXT(X)                  \
  X(GetOXBRemovableDisk, "OXBRemovableDisk") \
  X(GetOXBAppMirrorPath, "OXBAppMirrorPath") \
  X(GetOXBAddTaxpayer, "OXBAddTaxpayer")     \
  X(GetOXBDelTaxpayer, "OXBDelTaxpayer")     \
  X(GetOXBGetTaxpayer, "OXBGetTaxpayer")     \
  X(GetOXBModifyTaxpayer, "OXBModifyTaxpayer") \
  X(GetOXBControlShowNew, "OXBControlShowNew")
// int (const char* pCpbm, char** aFuncParams), unavailable -1
#define OXB_EXPORTS_TEXT_VARPARAMS(X)          \
  X(GetOXBUserDataPath, "GetOXBUserDataPath") \
  X(GetOXBLocalAppPath, "GetOXBLocalAppPath")
// int (void), unavailable -1
#define OXB_EXPORTS_NONE(X)     \
  X(GetOXB5Sign, "GetOXB5Sign") \
  X(GetOXBStartup, "OXBStartup") \
  X(GetOXBInsertUpdateEvent, "OXBInsertUpdateEvent")

class TOXBExtInterface {
 public:
  // Runs the search and load at once.
  TOXBExtInterface();
  ~TOXBExtInterface();  // Destroy
  TOXBExtInterface(const TOXBExtInterface&) = delete;
  TOXBExtInterface& operator=(const TOXBExtInterface&) = delete;

  // Whether an environment library is loaded; while none is, every call
  // repeats the whole search (the launcher's start included).
  bool AppsDLLLoaded();
  // The file of the loaded environment library; empty when none is loaded.
  std::filesystem::path LoadedLibraryPath() const;

  // The folder aUpTag levels above aDir with a trailing separator ('\' for
  // "C:\a\b\", '/' for "/a/b/"); a count of 0 gives aDir itself, aDir of at
  // most 2 characters (its trailing separator aside) comes back unchanged,
  // and the climb stops at the root.
  static std::string getDirParent(const std::string& aDir, int aUpTag);

#define OXB_DECLARE(method, exportName) int method(char** aFuncParams);
  OXB_EXPORTS_VARPARAMS(OXB_DECLARE)
#undef OXB_DECLARE
#define OXB_DECLARE(method, exportName) int method(OXBWindowHandle hAppHandle, char** aFuncParams);
  OXB_EXPORTS_WND_VARPARAMS(OXB_DECLARE)
#undef OXB_DECLARE
#define OXB_DECLARE(method, exportName) \
  int method(OXBWindowHandle hAppHandle, TCallBack aCallBack, char** aFuncParams);
  OXB_EXPORTS_WND_CALLBACK_VARPARAMS(OXB_DECLARE)
#undef OXB_DECLARE
#define OXB_DECLARE(method, exportName) int method(const char* aFuncParams);
  OXB_EXPORTS_TEXT(OXB_DECLARE)
#undef OXB_DECLARE
#define OXB_DECLARE(method, exportName) int method(const char* pCpbm, char** aFuncParams);
  OXB_EXPORTS_TEXT_VARPARAMS(OXB_DECLARE)
#undef OXB_DECLARE
#define OXB_DECLARE(method, exportName) int method();
  OXB_EXPORTS_NONE(OXB_DECLARE)
#undef OXB_DECLARE

  // export "OXBControlShow"
  int GetOXBControlShow(OXBWindowHandle hAppHandle, void* pParentForm, char** aFuncParams);
  // export "OXBUDiskMonit"
  int GetOXBUDiskMonit(OXBWindowHandle hAppHandle, TCallUDiskMonit aCallbackEvent, char** aFuncParams);
  // export "OXBSpecBaseSynLoaclMirror"
  int GetOXBSpecBaseSynLoaclMirror(char** aFuncParams, TCallBack aCallBack);
  // export "OXBSyncLocalDataToPub"
  int GetOXBDataSyncToPub(TDataMgrCallback ACallBack, char** aFuncParams);
  // export "OXBIsInsert"; unavailable 0
  int GetOXBIsInsert();
  // export "OXBExistApp"; unavailable 0
  int GetOXBExistApp(const char* aAppID, const char* aOxbSoftID, const char* aFuncParams);
  // export "OXBAddApp"; aIsDisplayProgress 0 or 1
  int GetOXBAddApp(OXBWindowHandle hAppHandle, int32_t aIsDisplayProgress, TCallBack aCallBack,
                   const char* aFuncParams);
  // export "OXBInstallApp"; aIsDisplayProgress 0 or 1
  int GetOXBInstallApp(OXBWindowHandle hAppHandle, const char* aAppID, int32_t aIsDisplayProgress,
                       TCallBack aCallBack, const char* aFuncParams);

 private:
  void LoadAppsDLL();
  void* Bound(const char* exportName);

  platform::Module FAppsDLLHandle;
};

// The process's instance, created (with a load attempt) on the first call.
TOXBExtInterface* GetOXBExtInterface();
// Frees the instance and forgets the former codes (done at exit as well).
void FreeOXBExtInterface();

// The device's files, as the interface finds them. Exposed for the callers
// that reuse them (the plug-in) and for tests.

// `Oxbrindle/OXBStatic.cfg` on the first ready removable drive other than
// A: and B:, or empty.
std::filesystem::path FindStaticConfig();
// The launcher to start: `Oxbrindle/OXBLauncher` on the first ready
// removable drive holding it, else the [AutoRun] `open` program of the
// device's CD-ROM partition when it stays inside that partition; empty when
// there is none.
std::filesystem::path FindLauncher();
// Starts FindLauncher() detached in its own folder; false when there is none.
bool StartLauncher();
// The local mirror of the device's environment, with the application folder
// appended where the former portal codes lead to it; empty when none.
std::filesystem::path FindLocalMirror();
// Whether the device holds Up4t5.ini (asked through its access library).
bool Up4t5Exists();
// The former codes of the device, read once per process from its Up4t5.ini.
std::string ReadOldZoneCode();
std::string ReadOldMainAppCpbm();

}  // namespace oxbext
