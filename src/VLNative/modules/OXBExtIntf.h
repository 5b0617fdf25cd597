// The plug-in's binding of the portable tax disk's environment library,
// beside the device interface of base/OXBExt (whose device files, mirror
// rule, launcher and export shapes it uses). It differs in where it looks
// and in when it forgets the library:
//
//   1. <drive>/Vorelta/CommonFiles/Tendrix/libOXBAppAPI.so, unless its
//      FileVersion is exactly "5.2.0.003";
//   2. the plug-in's own folder and its parents, at most 11 folders (the
//      root ends the walk and is not tried): Oxbrindle/libOXBAppSafeguard.so
//      below each, then libOXBAppSafeguard.so in it;
//   3. only when the walk reached the root: the same two below the local
//      mirror of the device; when nothing is found there, the device's
//      launcher is started in its own folder.
//   A candidate another user could have written is skipped.
//
// The library is looked for at the first call and kept; the device-change
// message (537) of the worker factory's handler chain makes the next call
// search again (the library in use is kept loaded: a job may still be in
// it). The instance watches the drive table (platform/Drives.h: the mount
// table and the drive file) and posts that message to the worker factory
// when it changes. The handle and the entry pointers are guarded by one
// lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/OXBExt/f_OXBAppsafeExtInterface.h"

namespace vlnative {

inline constexpr uint32_t kDeviceChangeMessage = 537;

class TOXBExtInterface {
 public:
  // Registers the device-change handler; loads nothing.
  TOXBExtInterface();
  // Removes the handler and releases the libraries.
  ~TOXBExtInterface();
  TOXBExtInterface(const TOXBExtInterface&) = delete;
  TOXBExtInterface& operator=(const TOXBExtInterface&) = delete;

  // The library in use (searched for when there is none); empty when none.
  std::filesystem::path LibraryPath();
  // Forgets the library: the next call searches again.
  void Forget();

  // Each answers -1 without the library or the export (OXBIsInsert and
  // OXBExistApp 0). `params` is the caller's 1 MiB buffer.
  int OXBIsInsert();
  int OXBExistApp(const std::string& appId, const std::string& softId, char* params);
  int OXBRemovableDisk(char* params);
  int OXBAppMirrorPath(char* params);
  int OXBAddTaxpayer(char* params);
  int OXBDelTaxpayer(char* params);
  int OXBGetTaxpayer(char* params);
  int OXBModifyTaxpayer(char* params);
  int OXBControlShowNew(char* params);
  int OXBPullOut(char* params);
  int GetOXBVersion(char* params);
  int GetOXBLocalMirrorPath(char* params);
  int GetOXBUserDataPath(const std::string& productCode, char* params);
  int GetOXBLocalAppPath(const std::string& productCode, char* params);
  // The jobs' calls: window 0, no progress window of the library's own.
  int OXBAddApp(oxbext::TCallBack progress, char* params);
  int OXBInstallApp(const std::string& appId, oxbext::TCallBack progress, char* params);
  int OXBAppRuning(oxbext::TCallBack progress, char* params);
  // Stops the drive watcher and waits for its end (once is enough; the
  // destructor does it too).
  void StopWatcher();

 private:
  struct State;
  void* Entry(const char* exportName);
  State* state_;
  int handler_ = -1;
};

// The process's instance (made on first use) and its release.
TOXBExtInterface& OXBExtInterface();
void ReleaseOXBExtInterface();
// Stops the drive watcher of the instance, when there is one (the unload's
// first step: the watcher posts to the worker factory).
void StopOXBWatcher();

// Where the walk of step 2 starts: the folder of the module holding this
// code, unless a test put another in place.
std::filesystem::path OXBSearchStart();
void SetOXBSearchStart(const std::filesystem::path& folder);

// The device's identity: [OXB] GUID of OXBID.DAT, read off the device
// through its access library; empty on any failure. The copy is made in
// `folder` (the plug-in's when it may write there, else a private one) and
// deleted afterwards.
std::string ReadDeviceID();

}  // namespace vlnative
