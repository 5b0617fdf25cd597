#include "QPUpdate/common/f_InstallJournal.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace qpupdate {

namespace fs = std::filesystem;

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
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    // A torn last line says nothing.
    if (!record.is_object() || !record.contains("op") || record["op"] != "status") continue;
    const auto it = record.find("status");
    status = it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  return status != "rolledback" && status != "finished";
}

}  // namespace qpupdate
