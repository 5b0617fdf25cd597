// The update-service files: the files under "QPEnvUpdate/" of the unpacked
// update-service package are copied into the update folder (an existing
// QPService.cfg or VLService.cfg is kept), each old file parked in the
// update folder's "_DeleteFiles/" first; then the important folder (the
// pre-download folder) is refreshed when the package brings a newer one.
//
// Crash safety: each new file is first copied to a temporary name beside
// its destination, then a parking copy of the old file (a hard link) is
// made while the old file stays in place, and the new one is renamed over
// it, so a killed run leaves the old or the new file, never none; the next
// run removes the temporaries. A copy that fails puts back every file
// parked for the entry before it fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace installer {

// The suffix of a new file copied beside its destination.
inline constexpr const char* kStagedCopySuffix = ".~dmnew";

// Parks `file` as "<name>.<stamp>.delete" moved into `deletedDir` with a
// second stamp. True for a missing file. `parkedAs` receives where the file
// went (also when only the first rename succeeded), `error` the system
// code of a failure.
bool MoveFileToDeletedDir(const std::filesystem::path& file, const std::filesystem::path& deletedDir,
                          std::filesystem::path* parkedAs = nullptr, uint32_t* error = nullptr);

class TDaemonUpdateFilesMgr {
 public:
  // Folders without a trailing slash.
  void SetSourceFolder(std::string folder);
  void SetInstallerFolder(std::string folder);
  void SetUpdateRoot(std::string folder);

  // Builds the candidate and copy lists; false when a destination could
  // not be prepared.
  bool PrepareUpdateFiles();
  bool IsInUpdateList(const std::filesystem::path& path) const;
  bool UpdateQPServiceFiles();
  bool UpdateImportantFiles();
  bool CopyUpdateFiles() { return UpdateQPServiceFiles() && UpdateImportantFiles(); }

  // destination -> source, in order.
  const std::vector<std::pair<std::string, std::string>>& CopyList() const { return copyList_; }

 private:
  void InitFiles();
  bool InitMD5DiffFiles();

  std::string sourceFolder_;
  std::string installerFolder_;
  std::string updateRoot_;
  std::vector<std::string> candidates_;
  std::vector<std::pair<std::string, std::string>> copyList_;
};

// Stops the services and ends the programs whose files the copy list
// replaces (always succeeds).
void StopAffectedServices(const TDaemonUpdateFilesMgr& manager);

}  // namespace installer
