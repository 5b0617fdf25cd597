// The programs the background updater watches: VLbgupKeeper.cfg in the
// update root, a JSON array of
//   {"exe": <full path, the key, compared without case>, "exccmd": <kept>,
//    "productID": <id>, "lastUpdateTime": "yyyy-mm-dd hh:nn:ss",
//    "statInfos": [{"date": "yyyymm", "times": <uses that month>}]}
// At every load the list also takes in the keepers that installed products
// declare in <drive>/Vorelta/<product>/InstallManifest.json; programs that
// are gone and entries idle for 14 months are dropped.
//
// Every process that loaded the upgrade library (and the plug-in) keeps its
// own instance, so the file is shared: a change is never written from the
// instance's copy. Each change is recorded, and a save takes the lock of
// the file ("<file>.lock"), reads what is on disk, applies this instance's
// recorded changes to it and replaces the file atomically; the instance then
// holds that merged list. Entries other processes added or changed stay. An
// instance that changed nothing never writes (also not at exit). One
// instance may be used from several threads: its methods hold its lock.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DateTime.h"

namespace qpupdate {

inline constexpr const char* kKeeperFileName = "VLbgupKeeper.cfg";
inline constexpr int kKeeperIdleMonths = 14;

struct TStatInfo {
  int times = 0;
  std::string date;  // yyyymm
};
using TStatInfoList = std::vector<TStatInfo>;

struct TRunningInfo {
  std::string productID;
  std::string exe;
  platform::TDateTime lastUpdateTime = 0;
  TStatInfoList statInfos;
  std::string exccmd;
};
using TRunningInfoList = std::vector<std::unique_ptr<TRunningInfo>>;

// Replaces the keeper macros (without regard to case) for a manifest in
// `manifestDir`; `now` gives the months and %now%.
std::string ExpandKeeperMacros(std::string_view text, const std::filesystem::path& manifestDir,
                               platform::TDateTime now);

// The month `months` before (negative: after) `now` as "yyyymm".
std::string MonthText(platform::TDateTime now, int monthsBack = 0);

class TVoreltabgupDispatch {
 public:
  // `fileName`: the list; `manifestRoot`: the folder whose sub-folders hold
  // InstallManifest.json files.
  TVoreltabgupDispatch(std::filesystem::path fileName, std::filesystem::path manifestRoot);
  ~TVoreltabgupDispatch();  // saves changes not written yet
  TVoreltabgupDispatch(const TVoreltabgupDispatch&) = delete;
  TVoreltabgupDispatch& operator=(const TVoreltabgupDispatch&) = delete;

  bool RegisterVoreltabgup(const std::string& exe, const std::string& productID);
  // RegisterVoreltabgup and EncreaseTimes in one save, as the export does
  // them: another process's load never sees the entry before its count (an
  // entry without counts is idle and would be dropped).
  bool RegisterAndCount(const std::string& exe, const std::string& productID);
  bool UnregisterVoreltabgup(const std::string& exe);
  void EncreaseTimes(const std::string& exe, const std::string& productID);
  bool LoadRegisterInfoFromFile();
  // Writes the changes not written yet, merged with the file (see above);
  // true when there was nothing to write.
  bool SaveRegisterInfoToFile();
  // Appends the keepers of the manifests below `root` that are not in
  // `array` yet; true when something was appended.
  bool FindVLKeeperConfigRegs(const std::filesystem::path& root, nlohmann::json& array) const;

  // Copies of the list as last loaded or saved, and of one entry.
  std::vector<TRunningInfo> Items() const;
  std::optional<TRunningInfo> Find(std::string_view exe) const;

 private:
  using Change = std::function<void(TRunningInfoList&)>;
  static Change RegisterChange(const std::string& exe, const std::string& productID);
  static Change CountChange(const std::string& exe);
  // Records `change`, applies it to the list held and saves.
  bool Apply(Change change);
  bool SaveLocked();

  std::filesystem::path fileName_;
  std::filesystem::path manifestRoot_;
  mutable std::mutex lock_;
  TRunningInfoList items_;
  std::vector<Change> pending_;  // changes not written yet, in order
};

// The instance of the process, for <update root>/VLbgupKeeper.cfg and the
// manifests below <drive>/Vorelta; created and loaded on first use.
TVoreltabgupDispatch& GetVoreltabgupDispatch();
// Frees the instance (writing changes not written yet); the next use creates
// and loads a new one. Only while no call uses it (the module's unload).
void ReleaseVoreltabgupDispatch();

// The two operations the upgrade library exports.
bool RegisterVoreltabgupIntf(const std::string& exe, const std::string& productID);
bool UnregisterVoreltabgupIntf(const std::string& exe);

// The file's bytes; "" (logged) when it is missing or unreadable.
std::string ReadRuleFile(const std::filesystem::path& path);
// Creates or replaces the file with `text`; false (logged) on an error.
bool WriteRuleFile(const std::filesystem::path& path, std::string_view text);
// "yyyy-MM-dd hh:mm:ss"; throws std::invalid_argument.
platform::TDateTime ParseRuleTime(std::string_view text);

}  // namespace qpupdate
