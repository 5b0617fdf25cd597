// The pre-download client's registration in the client registry
// (QPUpdate.ini of the pre-download folder):
//
//   [ClientInfo]
//   <{GUID}>=path=<folder>;libPath=<request-info ini>;autoUpdate=1;autoInstall=1;preDeploy=1
//   [UpgradeStatus_<{GUID}>]
//   <product code>=curVer=..;upgradeVer=..;path=;status=0;md5=;lastUpdateTime=yyyy-mm-dd hh:nn:ss
//
// Every write goes through the platform's ini layer (locked merge, atomic
// replace), so the pre-download update service, which may read and write
// the file meanwhile, never sees a torn file and keeps its own keys.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace installer {

struct TClientInfo {
  std::string regId;
  std::string path;
  std::string exeLst;
  std::string libPath;
  std::string funcParams;
  bool autoUpdate = true;
  bool autoInstall = true;
  bool preDeploy = true;

  // The registry line's value.
  std::string Text() const;
  // Reads a line's value: Booleans "1", "0", "True", "False" or other
  // numbers (not zero: true); true when absent or unreadable.
  static TClientInfo FromText(const std::string& regId, const std::string& text);
};

class TClientInfoMgr {
 public:
  // Loads [ClientInfo] of the file (a missing file has no clients).
  explicit TClientInfoMgr(std::filesystem::path file);

  TClientInfo& Add(TClientInfo entry);
  // The first client whose path equals `path` without regard to case; -1.
  int IndexOfPath(const std::string& path) const;
  TClientInfo& Item(int index) { return clients_.at(static_cast<size_t>(index)); }
  int Count() const { return static_cast<int>(clients_.size()); }

  // Writes the entry's line (an empty id gets a new braced GUID first).
  bool SaveClient(TClientInfo& entry);
  bool HasUpgradeStatus(const TClientInfo& entry) const;
  // Rewrites the status section from the request-info ini named by libPath;
  // false when that is no existing ".ini" file. While an install journal of
  // the registration is open (see qpupdate::InstallUnderway) the lines stay
  // and only products without a line get one.
  bool RebuildUpgradeStatus(const TClientInfo& entry);

 private:
  std::filesystem::path file_;
  std::vector<TClientInfo> clients_;
};

// A new GUID as 38 characters: braces, upper-case hex digits and dashes.
std::string NewBracedGuid();

// Registers (or updates) the client of `path` in the registry `file`.
bool RegisterPreDownloadClient(const std::filesystem::path& file, const std::string& path, const std::string& libPath);

}  // namespace installer
