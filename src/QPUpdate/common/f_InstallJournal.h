// The install journal of an update package, as far as the registry needs
// it: the service writes "<package without extension>_Backup/install.journal"
// while it installs the package, one JSON object a line, and ends it with a
// status line "installed", "rolledback" or "finished". Until it says
// "rolledback" or "finished" a crash recovery may still put the old files
// back or hold the new ones, and it decides by the package's product line.
#pragma once

#include <string>

namespace qpupdate {

inline constexpr const char* kInstallJournalName = "install.journal";

// "<package without extension>_Backup/": the backup (and journal) folder of
// a package.
std::string InstallBackupFolder(const std::string& packageFile);

// True when the journal in `backupDir` exists and no status line has
// settled it ("rolledback" or "finished").
bool InstallJournalOpen(const std::string& backupDir);

}  // namespace qpupdate
