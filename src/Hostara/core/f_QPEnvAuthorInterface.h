// TQPAuthorize: the framework's binding of the upgrade client library
// QPGrant (libQPGrant.so beside the host program).
//
// Every export takes 8-bit texts; a parameter list the library may change
// travels as the address of a variable holding the address of a
// caller-owned buffer of kParamBufferSize bytes, into which the library
// copies the changed list.
#pragma once

#include <filesystem>
#include <string>

#include "base/intf/QPGrantIntf.h"
#include "platform/Module.h"

namespace hostara {

class TQPAuthorize {
 public:
  static constexpr size_t kParamBufferSize = intf::kQPGrantBufferSize;

  using TInitializeAuthorize = intf::InitializeAuthorizeFn;
  using TFinalizaAuthorize = intf::FinalizaAuthorizeFn;
  using TRegBackgroundUpdate = intf::RegBackgroundUpdateFn;
  using TUpgradeOnline = intf::UpgradeOnlineFn;
  using TKvtUpgrade = intf::KvtUpgradeFn;
  using TCheckUpdateInfo = intf::CheckUpdateInfoFn;

  // Binds the library in `programFolder` when it is there; a library that
  // fails to load or lacks an export leaves that binding empty.
  explicit TQPAuthorize(const std::filesystem::path& programFolder);
  TQPAuthorize(const TQPAuthorize&) = delete;
  TQPAuthorize& operator=(const TQPAuthorize&) = delete;
  ~TQPAuthorize();

  // Each returns the export's result and replaces `params` by the list the
  // library left in the buffer. Unbound: Initialize 0 (99 when neither the
  // library nor the update program is installed), the others -1.
  int Initialize(std::string& params);
  int RegBackgroundUpdate(const std::string& runningPath, const std::string& entryNames, std::string& params,
                          const std::string& libPath);
  int UpgradeOnline(const std::string& nsrsbh, const std::string& productList, std::string& params,
                    const std::string& entryNames);
  int kvtUpgrade(const std::string& nsrsbh, const std::string& productList, std::string& params);
  int CheckUpdateInfo(const std::string& nsrsbh, const std::string& productList, std::string& params,
                      std::string& updateInfo);
  void Finaliza();

  bool Bound() const { return FDLLHandle.loaded(); }
  const std::filesystem::path& SdkFile() const { return FSDKDllFile; }

 private:
  // 0 when the update program or the library is there, else 99.
  int Availability() const;

  std::filesystem::path FSDKDllFile;
  std::filesystem::path FDaemonExeFile;
  platform::Module FDLLHandle;
  TInitializeAuthorize* FInitializeAuthorize = nullptr;
  TFinalizaAuthorize* FFinalizaAuthorize = nullptr;
  TRegBackgroundUpdate* FRegBackgroundUpdate = nullptr;
  TUpgradeOnline* FUpgradeOnline = nullptr;
  TKvtUpgrade* FKvtUpgrade = nullptr;
  TCheckUpdateInfo* FCheckUpdateInfo = nullptr;
};

}  // namespace hostara
