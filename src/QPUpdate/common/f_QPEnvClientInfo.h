// One registration of the client registry (QPUpdate.ini) and its upgrade
// queue, and the call of the client library's GetUpdateRequestInfo.
#pragma once

#include "base/intf/QPGrantIntf.h"

#include <memory>
#include <string>
#include <vector>

#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/DateTime.h"
#include "platform/Module.h"

namespace qpupdate {

class TQPEnvClientInfo;

// One product's line of a registration's status section.
struct TQPEnvUpgradeStatusInfo {
  std::string regId;
  std::string productCode;
  std::string curVer;
  std::string upgradeVer;
  std::string path;      // package files, comma list
  std::string filesize;  // their sizes, comma list (kept by every writer)
  int status = 0;    // 0 = nothing pending
  bool pending = false;  // active: part of the current update (status > 0 at load)
  platform::TDateTime lastUpdateTime = 0;
  std::string md5;  // their digests, comma list
  TQPEnvClientInfo* owner = nullptr;  // the registration the line belongs to
};

// The queue of a registration; owns its entries.
class TQPEnvUpgradeQueue {
 public:
  TQPEnvUpgradeStatusInfo* Find(std::string_view productCode) const;  // without regard to case
  TQPEnvUpgradeStatusInfo* FindByProduct(std::string_view productCode) const { return Find(productCode); }
  // No entry is part of the current update any more.
  void ClearActive();
  // Over the active entries: the first of 0, 1, 2, 3, 4 that any of them
  // has; 0 when none is active.
  int GetQueueStatus() const;
  // The statuses of the active entries, "1, 2".
  std::string GetQueueStatusText() const;
  TQPEnvUpgradeStatusInfo* Add(std::unique_ptr<TQPEnvUpgradeStatusInfo> item);
  void Clear() { items_.clear(); }
  size_t Count() const { return items_.size(); }
  TQPEnvUpgradeStatusInfo& operator[](size_t i) const { return *items_[i]; }

 private:
  std::vector<std::unique_ptr<TQPEnvUpgradeStatusInfo>> items_;
};

// What a client library answers about its client.
struct TUpdateRequestInfo {
  std::string nsrsbh;       // taxpayer id
  std::string productInfo;  // product list "code=version;..."
  std::string swjgdm;       // tax-office code
  std::string funcParams;   // parameter list, possibly changed by the library
};

// The client library's export: four addresses of pointers to caller-owned
// buffers of kExportBufferSize bytes (the last preloaded with the parameter
// list).
using GetUpdateRequestInfoFn = intf::GetUpdateRequestInfoFn;

class TQPEnvClientInfo {
 public:
  std::string regId;
  std::string path;     // client folder, with trailing "/"
  std::string libPath;  // client library (or an .ini with section INFO); empty for foreground clients
  TStringList exeLst;   // entry programs
  platform::TDateTime regTime = 0;
  bool autoInstall = true;
  bool autoUpdate = true;
  bool preDeploy = false;
  bool showUpdateUI = false;
  std::string nsrsbh;       // taxpayer id
  std::string productList;  // product list
  std::string nsrsbhList;   // taxpayer-id list (first line of ~nsrsbh.txt)
  std::string productName;
  TQPEnvUpgradeQueue queue;

  // Copies the registration's values into `target` (not the queue).
  void Assign(TQPEnvClientInfo& target) const;

  // Asks the client library (or the .ini named by libPath) for the request
  // information. `funcParams` is the parameter list handed to the library.
  // False on failure (logged).
  bool GetUpdateRequestInfo(const std::string& funcParams, TUpdateRequestInfo& info);

  // The client library stays loaded between requests; after an installation
  // it is unloaded so that its file can be replaced.
  bool LibraryLoaded() const { return library_.loaded(); }
  void UnloadLibrary() { library_.Unload(); }

 private:
  bool FromIni(const std::string& funcParams, TUpdateRequestInfo& info) const;
  bool FromLibrary(const std::string& funcParams, TUpdateRequestInfo& info);

  platform::Module library_;  // loaded once per registration
};

// Company settings of VLCommon.ini: QYXX/QYSBH (taxpayer id) and QYXX/SWJGDM.
struct TVLCommonMgr {
  static std::string TaxpayerId();
  static std::string TaxOfficeCode();
  // The four-character area code: characters 2 to 5 of the trimmed tax-office
  // code when it has at least six characters, else Common/Areacode
  // (trimmed); "0000" and false when neither gives one or the file is
  // missing. Creates the settings folder when it is missing.
  static bool ReadAreaCode(std::string& code);
};

}  // namespace qpupdate
