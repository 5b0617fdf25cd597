// The client registry QPUpdate.ini in the host program's folder, and its
// manager.
//
//   [ClientInfo]
//   <registration id>=path=<folder/>;exeLst=<a,b>;libPath=<lib>;regTime=<time>;
//                     autoUpdate=1;autoInstall=1;ProductName=<name>;
//                     nsrsbhlist=<folder/>~nsrsbh.txt;ShowUpdateUI=0;
//   [UpgradeStatus_<registration id>]
//   <product code>=curVer=..;upgradeVer=..;path=..;status=0;md5=..;lastUpdateTime=..;
//
// Registration ids are 32 hex digits when this library makes them and GUID
// texts in braces when the installer does; both are read as they are.
// Several processes write the file without a common lock; each write
// replaces single lines (atomically, through the platform's ini layer).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QPUpdate/common/f_QPEnvClientInfo.h"

namespace qpupdate {

inline constexpr const char* kClientInfoSection = "ClientInfo";
inline constexpr const char* kUpgradeStatusPrefix = "UpgradeStatus_";
inline constexpr const char* kNsrsbhFileName = "~nsrsbh.txt";

class TQPEnvUpgradeRegMgr {
 public:
  explicit TQPEnvUpgradeRegMgr(std::filesystem::path iniFile);
  ~TQPEnvUpgradeRegMgr();
  TQPEnvUpgradeRegMgr(const TQPEnvUpgradeRegMgr&) = delete;
  TQPEnvUpgradeRegMgr& operator=(const TQPEnvUpgradeRegMgr&) = delete;

  const std::filesystem::path& FileName() const { return file_; }
  // Points the manager at another file; it counts as not loaded.
  void SetFileName(std::filesystem::path iniFile);

  // Forgets the clients, queues and messages; the manager counts as not
  // loaded until the next successful Initialize.
  void Clear();
  bool Loaded() const { return loaded_; }

  // Clears the messages and loads the registrations; true on success.
  bool Initialize();
  // 0, or -1 after an error. Registrations whose folder is gone are removed
  // from the file; a line that cannot be read adds a message and is skipped.
  int LoadClientInfos();
  int LoadUpgradeQueue(TQPEnvClientInfo& client);

  // A new entry with a new registration id and both auto flags on.
  std::unique_ptr<TQPEnvClientInfo> NewClientInfo() const;
  // A new status entry bound to the loaded registration `regId` (time now);
  // null when no loaded registration has that id.
  std::unique_ptr<TQPEnvUpgradeStatusInfo> NewUpgradeStatus(std::string_view regId, std::string_view productCode);

  // Registers `entry` (see the file format above); 0 or -1 (Messages tell
  // why). `funcParams` goes to the client library after "KVTGUID=<id>;".
  int RegBackgroundUpdate(std::unique_ptr<TQPEnvClientInfo> entry, const std::string& funcParams, bool background);
  // Writes the product's status line with `newStatus`; 0 or -1.
  int SaveUpgradeStatus(TQPEnvUpgradeStatusInfo& entry, int newStatus);

  size_t ClientCount() const { return clients_.size(); }
  TQPEnvClientInfo& Client(size_t i) const { return *clients_[i]; }
  TQPEnvClientInfo* FindByPath(std::string_view path) const;
  TQPEnvClientInfo* FindByRegId(std::string_view regId) const;
  const std::vector<std::string>& Messages() const { return messages_; }
  std::string MessageText() const;
  const std::string& LastRegId() const { return lastRegId_; }

 private:
  void WriteClientLine(const TQPEnvClientInfo& entry);

  std::filesystem::path file_;
  std::vector<std::unique_ptr<TQPEnvClientInfo>> clients_;
  std::vector<std::string> messages_;
  std::string lastRegId_;
  bool loaded_ = false;
};

// The manager of this process for <host program folder>/QPUpdate.ini,
// created and initialised on first use; throws std::runtime_error with the
// messages when it cannot be initialised.
TQPEnvUpgradeRegMgr& GetUpgradeRegMgr();
// The manager of this process as it is, created (not loaded) on first use.
TQPEnvUpgradeRegMgr& UpgradeRegMgrObject();
// Frees the manager; the next use creates it again. Only while no call uses
// it (the module's unload).
void ReleaseUpgradeRegMgr();

// Start-up clean-up of a registry left by an old version: true when the file
// was removed. The file counts as old only on a positive sign: a status line
// whose package path lies outside both package folders of the current
// format (<drive>/Vorelta/mrtqvdtemp/Temp/ of the library and
// <drive>/Vorelta/Temp/ of the update service).
bool RemoveOldQPUpdateIni(const std::filesystem::path& iniFile);

// True while an install journal of the registration is open: in the backup
// folder of a package one of its product lines names, or anywhere below its
// package folder (a line may have been rewritten since; searched only for
// an id IsSafeRegId accepts). The client's files may then be half new, half
// old, and its request file may name either version: nothing may take that
// version for the registration's lines, and nothing may be installed for it
// before the journals are settled.
bool InstallUnderway(const TQPEnvClientInfo& client);
// The same for registration `regId` whose product lines name the packages
// `packagePaths` (each a line's `path`: package files joined by commas).
bool InstallUnderway(std::string_view regId, const std::vector<std::string>& packagePaths);

}  // namespace qpupdate
