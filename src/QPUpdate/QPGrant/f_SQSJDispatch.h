// The upgrade dispatcher behind the library's exports: start-up
// housekeeping of the host folder (old or foreign registry entries, a staged
// new service program, the parking folder), background and foreground
// registration, the online upgrade (foreground and silent roads) handed to
// the update service, and the update check answered as JSON.
//
// Results are internal codes (see f_SQXXEx.h); the exports map them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "QPUpdate/QPGrant/f_SQDispatch.h"
#include "QPUpdate/QPGrant/f_VoreltabgupCtrl.h"
#include "QPUpdate/common/f_PubFunc.h"

namespace qpupdate {

inline constexpr const char* kDeleteFilesFolder = "_DeleteFiles";

class TSQSJ_Dispatch {
 public:
  // `hostFolder` with "/"; the client registry is its QPUpdate.ini.
  explicit TSQSJ_Dispatch(std::string hostFolder = getCurAppPath());
  ~TSQSJ_Dispatch();
  TSQSJ_Dispatch(const TSQSJ_Dispatch&) = delete;
  TSQSJ_Dispatch& operator=(const TSQSJ_Dispatch&) = delete;

  int InitializeAuthorize(const std::string& params);
  int RegBackgroundUpdate(std::string_view clientFolder, std::string_view entryNames, std::string& params,
                          std::string_view libPath);
  int RegForegroundUpdate(std::string_view regId, std::string_view nsrsbh, const std::string& params,
                          bool autoInstall, std::string_view entryNames, std::string_view productList);
  int UpgradeOnline(std::string_view nsrsbh, std::string_view productList, std::string& params,
                    std::string_view entryNames);
  int UpgradeOnlineSilent(std::string_view nsrsbh, std::string_view productList, std::string& params,
                          std::string_view entryNames);
  int CheckUpdateInfo(std::string_view nsrsbh, std::string_view productList, std::string& params,
                      std::string& json);
  // Sends the unregister command to a service this process started.
  void FinalizaAuthorize();
  // Ends every wait of a running call early (the library is going away).
  void Abort() { service_.Abort(); }

  std::string getRegIDByPath(std::string_view folder);
  bool hasRegBackgroundUpdate(std::string_view folder);
  std::filesystem::path GetVoreltabgupPath() const;
  bool IsPackageReady(std::string_view regId, std::string_view productList);

  // Start-up steps.
  void DeleteInvalidClientInfoFromQPUpdateIni();
  int InstallNewVoreltabgup();

  const std::string& HostFolder() const { return hostFolder_; }
  TVoreltabgupClient& Service() { return service_; }
  TSQ_Dispatch& UrlDispatch() { return urlDispatch_; }

 private:
  std::filesystem::path RegistryFile() const;
  void ReadCallParams(const std::string& params);
  void CallClientCallback(const std::string& params);
  // Steps 1 to 7 of the foreground road; `silent` changes step 7.
  int RunRoad(std::string_view nsrsbh, std::string_view productList, std::string& params,
              std::string_view entryNames, bool silent);

  std::string hostFolder_;
  TSQ_Dispatch urlDispatch_;
  TVoreltabgupClient service_;
  std::string appCmdParams_;
  int64_t clientMsgHandle_ = 0;
};

// The code a caller of the exports sees for an internal code.
int MapResultCode(int internal);

// The JSON of CheckUpdateInfo for one cache entry: {"urls":[{startVer, endVer,
// isSilent, md5, productId, url, size}...]} without white space.
std::string UpdateInfoJson(const TRegInfo* info);

}  // namespace qpupdate
