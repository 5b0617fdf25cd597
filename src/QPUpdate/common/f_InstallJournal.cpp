/*
 * Finds the backup folders whose install journal is still unsettled and deletes work trees around
 * them. The tree search collects backup folders by name, and InstallJournalOpen then reads the
 * journal in each one. Nothing is cached: the removal asks again at each level it descends, so it
 * acts on what the journals say at that moment.
 */
#include "QPUpdate/common/f_InstallJournal.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "QPUpdate/common/f_PubFunc.h"

namespace qpupdate {

namespace fs = std::filesystem;

// Only the last extension is dropped: "/p/a.zip" gives "/p/a_Backup/" and "/p/a.tar.gz" gives
// "/p/a.tar_Backup/".
std::string InstallBackupFolder(const std::string& packageFile) {
  fs::path folder(packageFile);
  folder.replace_extension();
  return folder.string() + "_Backup/";
}

bool InstallJournalOpen(const std::string& backupDir) {
  std::ifstream in(fs::path(backupDir) / kInstallJournalName);
  if (!in) return false;
  std::string status;
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a broken line parses to a discarded value, which is no object and is
    // skipped below.
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    // A torn last line says nothing.
    if (!record.is_object() || !record.contains("op") || record["op"] != "status") continue;
    const auto it = record.find("status");
    status = it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  // The last status line decides. A journal with no status line leaves the text empty and so
  // counts as open, as does "installed".
  return status != "rolledback" && status != "finished";
}

void FindBackupFolders(const std::string& root, std::vector<std::string>& dirs) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_directory(typeError)) continue;
    const std::string name = it->path().filename().string();
    if (name.ends_with("_Backup")) dirs.push_back(it->path().string());
    if (name.ends_with("_Backup") || name.ends_with("_Source") || name.find(kWorkFolderAsideMark) != std::string::npos)
      it.disable_recursion_pending();
  }
}

bool OpenJournalBelow(const std::string& root) {
  std::vector<std::string> dirs;
  FindBackupFolders(root, dirs);
  for (const std::string& dir : dirs)
    if (InstallJournalOpen(dir)) return true;
  return false;
}

bool RemoveFolderKeepingOpenJournals(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return RemoveFolder(folder);
  const std::string name = folder.filename().string();
  // A kept backup reports true, so keeping it does not make the parent's result a failure.
  if (name.ends_with("_Backup") && InstallJournalOpen(folder.string())) return true;
  if (!OpenJournalBelow(folder.string())) return RemoveFolder(folder);
  bool removed = true;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError) && !it->is_symlink(typeError)) {
      // The call stands left of && so that it still runs after an earlier entry has failed.
      removed = RemoveFolderKeepingOpenJournals(it->path()) && removed;
    } else {
      std::error_code removeError;
      fs::remove(it->path(), removeError);
      removed = !removeError && removed;
    }
  }
  return removed && !ec;
}

}  // namespace qpupdate
