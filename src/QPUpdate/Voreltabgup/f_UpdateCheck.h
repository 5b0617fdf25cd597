// The update check of a client environment: its package list built from the
// update cache while the cache entry is fresh, or after asking the upgrade
// library to query the upgrade server (which rewrites the cache); the
// reconciliation of that list with the environment's upgrade queue; and the
// version list a client receives when a download fails.
//
// The upgrade library is libQPGrant.so in the service's program folder,
// loaded at the first request and kept; its GetUpdateUrlInfos is bound by
// name at every request. Tests hand in their own requester.
//
// Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "QPUpdate/Voreltabgup/f_QPEnvDownloadMgr.h"
#include "QPUpdate/common/f_QPEnvClientInfo.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"

namespace voreltabgup {

// GetUpdateUrlInfos(regId, taxpayer number, product list, tax-office code,
// parameter text); nothing when the library or its export is missing.
using TUpdateUrlRequester =
    std::function<std::optional<int>(const std::string& regId, const std::string& nsrsbh,
                                     const std::string& productList, const std::string& swjgdm,
                                     const std::string& params)>;

// The requester over libQPGrant.so of the program folder (the 102,400-byte
// zero-filled buffer; a longer text is cut to fit with its NUL, logged).
TUpdateUrlRequester QPGrantRequester();

class TUpdateCheck {
 public:
  TUpdateCheck(qpupdate::TUpdateCacheMgr& cache, qpupdate::TQPEnvUpgradeRegMgr& registry,
               TUpdateUrlRequester requester);

  // The scheduler's check: true when the environment has packages to fetch.
  bool DoCheckCanUpgradeNotify(qpupdate::TQPEnvClientInfo& client, TQPEnvDownloadManager& downloads,
                               bool fetchFirst);
  bool GetUpdateDownloadInfo(qpupdate::TQPEnvClientInfo& client, TSQInfos& list);
  bool LoadSQInfosFromCache(const std::string& regId, TSQInfos& list);
  void RequestUpdateUrlInfos(qpupdate::TQPEnvClientInfo& client, TSQInfos& list);
  void KeepMatchingStartVersions(qpupdate::TQPEnvClientInfo& client, TSQInfos& list);
  bool CacheMatchesClientVersions(qpupdate::TQPEnvClientInfo& client);
  bool CacheNeedsRequest(const qpupdate::TQPEnvClientInfo& client);
  // "version=" + the escaped list "P1=V01.0.001_V01.0.002;P2=...".
  std::string BuildFailedVersionList(const qpupdate::TQPEnvClientInfo& client);

  bool PreDeploy() const { return FPreDeploy; }

 private:
  qpupdate::TUpdateCacheMgr& FCache;
  qpupdate::TQPEnvUpgradeRegMgr& FRegistry;
  TUpdateUrlRequester FRequester;
  bool FPreDeploy = false;
};

}  // namespace voreltabgup
