// Clean-up of the service configuration QPService.cfg in the update root:
// section `QPUpdateInfo` holds one line per program registered for
// background updates (key = program path, value = a parameter list with
// `updateTime`). Lines not refreshed for more than two whole months
// (days / 30.4375) before the server time are removed. Other programs write
// the lines; this unit only removes them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/DateTime.h"
#include "platform/IniFile.h"

namespace qpupdate {

inline constexpr const char* kServiceCfgFileName = "QPService.cfg";

class TServiceCfg {
 public:
  // Creates the update root folder; opens QPService.cfg only when it exists.
  TServiceCfg(const std::filesystem::path& updateRoot, platform::TDateTime serverTime);

  // Removes the stale lines and writes the file back. Throws
  // std::invalid_argument on a time that cannot be read (nothing is written
  // then). Nothing happens when the file did not exist.
  void RemoveStaleRegistrations();

  platform::TDateTime ServerTime() const { return serverTime_; }

 private:
  platform::TDateTime serverTime_;
  std::optional<platform::IniFile> file_;
};

// The instance of the process, made with the server time of its first
// caller; later callers get it with that first time.
TServiceCfg& GetServiceCfg(platform::TDateTime serverTime);
// Frees the instance; the next use creates it again. Only while no call uses
// it (the module's unload).
void ReleaseServiceCfg();

}  // namespace qpupdate
